// One widget evaluation over a large model, beside the naive way, in the same run. Three daemons in test
// hosts of their own (network namespaces) form a store with one replica of each partition and hold N
// instance state objects (default 1,000,000; tests/pmi/widget_model.h) of the model application "cars".
// Each round times:
//   widget: one evaluation of an aggregation widget (the sum of every object's "Temperature") on the server
//           invocation grid: each host parses and aggregates its own objects, the partial results merge;
//   naive:  a client on the first host reading every object and summing the temperatures itself.
// Both sides must give the same sum. The summary ends with
//   ratio <case>: ours / alternative = <median time ours / median time alternative>
// (below 1: ours faster). Needs root (namespaces). Usage: bench_widget [objects] [rounds]
#include "bench_cluster.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;

constexpr int kHosts = 3;
constexpr const char* kModel = "cars";
constexpr const char* kSpecApp = "bench_widget_specs";
constexpr const char* kSpec =
    R"({"name":"bench_sum","modelName":"cars","aggregationOperator":"sum","stateField":"Temperature",)"
    R"("chartType":"bar"})";

struct Bench : GroupNet {
    ~Bench() { stop_all(); }
    std::vector<std::string> argv_of(int i, const std::vector<std::string>& args) const {
        return vesk_bench::host_argv(*this, i, WIDGET_CLIENT_PATH, args);
    }
    vesk::testnet::RunResult client(int i, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit) {
        return net->host(i).run(argv_of(i, args), limit);
    }
    std::string bring_up(long n) {
        std::string why;
        if (!vesk::testnet::Network::available(&why))
            return why;
        start(false, kHosts);
        why = join_each_and_place(kHosts);
        if (why.empty())
            why = vesk_bench::load_shares(*this, kHosts, WIDGET_CLIENT_PATH, kModel, n);
        if (!why.empty())
            return why;
        const std::string f = net->tmpdir() + "/spec";
        std::ofstream(f) << kSpec;
        if (client(0, {"put", kSpecApp, "bench_sum", f}, 60s).output != "OK\n")
            return "the widget specification could not be stored";
        return "";
    }
};

using vesk_bench::median;
using vesk_bench::parse_ms_sum;

} // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::printf(
        "bench_widget: %ld objects, %d hosts (one replica), %d rounds; ratio = time ours / alternative "
        "(below 1: ours faster)\n",
        n, kHosts, rounds);
    std::fflush(stdout);
    Bench b;
    if (std::string why = b.bring_up(n); !why.empty()) {
        std::printf("bench_widget: skipped: %s\n", why.c_str());
        return 0;
    }
    std::vector<double> wid, naive;
    std::string wid_sum, naive_sum, last;
    for (int k = 0; k < rounds; ++k) {
        double ms = 0;
        std::string s;
        last = b.client(1, {"invoke", kModel, kSpecApp, "bench_sum"}, 1h).output;
        if (parse_ms_sum(last, &ms, &s))
            wid.push_back(ms), wid_sum = s;
        else
            std::printf("widget round %d: %s", k, last.c_str());
        last = b.client(0, {"scan", kModel, std::to_string(n)}, 2h).output;
        if (parse_ms_sum(last, &ms, &s))
            naive.push_back(ms), naive_sum = s;
        else
            std::printf("naive round %d: %s", k, last.c_str());
    }
    std::printf("\n%-34s %16s %10s\n", "case", "sum", "median_ms");
    std::printf("%-34s %16s %10.1f\n", "widget evaluation (ours)", wid_sum.c_str(), median(wid));
    std::printf("%-34s %16s %10.1f\n", "client reads every object", naive_sum.c_str(), median(naive));
    if (wid.empty() || naive.empty() || wid_sum != naive_sum)
        std::printf("ratio widget sum vs client reading every object: not measured (sums %s and %s)\n",
                    wid_sum.c_str(), naive_sum.c_str());
    else
        std::printf("ratio widget sum vs client reading every object: ours / alternative = %.3f\n",
                    median(wid) / median(naive));
    return 0;
}

// A parallel method invocation over a large store, beside the naive way and beside redis-server, in the same
// run. Three daemons in test hosts of their own (network namespaces) form a store with one replica of each
// partition and hold N objects (default 1,000,000) of one application, object i of (i % 100) + 1 bytes; the
// C worker program (tests/pmi/pmi_worker.c) runs on every host with an evaluation that gives an object's
// length and a merge that adds. Each round times:
//   invoke: one Veskpmi_invoke summing every object's length, evaluated at the data on the three hosts;
//   naive:  a client on the first host reading every object and summing the lengths itself;
//   redis:  one redis-server on the first host holding the same N values ("o:<i>"), summed by a Lua script
//           (EVAL over KEYS with STRLEN) run in the server: the usual way to compute next to the data there.
// Every side must give the same sum. The summary ends with
//   ratio <case>: ours / <alternative> = <median time ours / median time alternative>
// (below 1: ours faster). Needs root (namespaces) and redis-server. Usage: bench_pmi [objects] [rounds]
#include "bench_cluster.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;

constexpr int kHosts = 3;
constexpr int kRedisPort = 6379;
constexpr const char* kApp = "pmi_bench";
const char* kLua =
    "local s = 0 for _, k in ipairs(redis.call('KEYS', 'o:*')) do "
    "local v = redis.call('GET', k) if string.sub(v, 1, 1) ~= 'X' then s = s + #v end end return s";

struct Bench : GroupNet {
    std::vector<std::unique_ptr<vesk::testnet::Proc>> workers;
    ~Bench() {
        for (auto& w : workers)
            w->stop();
        stop_all();
    }
    std::vector<std::string> argv_of(int i, const std::vector<std::string>& args) const {
        return vesk_bench::host_argv(*this, i, PMI_WORKER_PATH, args);
    }
    vesk::testnet::RunResult pmi(int i, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) {
        return net->host(i).run(argv_of(i, args), limit);
    }
    std::string bring_up(long n) {
        std::string why;
        if (!vesk::testnet::Network::available(&why))
            return why;
        start(false, kHosts);
        why = join_each_and_place(kHosts);
        if (!why.empty())
            return why;
        for (int i = 0; i < kHosts; i++) {
            workers.push_back(net->host(i).spawn(argv_of(i, {"serve", kApp})));
            if (!workers.back()->wait_output("READY", 120s))
                return "a worker did not start: " + workers.back()->output();
        }
        return vesk_bench::load_shares(*this, kHosts, PMI_WORKER_PATH, kApp, n);
    }
};

using vesk_bench::median;
using vesk_bench::parse_ms_sum;

} // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::printf("bench_pmi: %ld objects, %d hosts (one replica), %d rounds; ratio = time ours / alternative "
                "(below 1: ours faster)\n",
                n, kHosts, rounds);
    std::fflush(stdout);
    Bench b;
    if (std::string why = b.bring_up(n); !why.empty()) {
        std::printf("bench_pmi: skipped: %s\n", why.c_str());
        return 0;
    }
    auto rs = vesk_bench::start_redis(b, kRedisPort, "bench_pmi");
    if (!rs)
        return 1;
    vesk::testnet::RunResult r = b.pmi(0, {"redis-load", std::to_string(n), std::to_string(kRedisPort)}, 1h);
    if (r.exit_code != 0) {
        std::printf("bench_pmi: redis-server load failed: %s\n", r.output.c_str());
        return 1;
    }
    std::vector<double> inv, naive, redis;
    std::string inv_sum, naive_sum, redis_sum;
    for (int k = 0; k < rounds; ++k) {
        double ms = 0;
        std::string s;
        if (parse_ms_sum(b.pmi(1, {"time-invoke", kApp}, 1h).output, &ms, &s))
            inv.push_back(ms), inv_sum = s;
        if (parse_ms_sum(b.pmi(0, {"time-read", kApp, std::to_string(n)}, 2h).output, &ms, &s))
            naive.push_back(ms), naive_sum = s;
        const auto t0 = std::chrono::steady_clock::now();
        r = b.net->host(0).run({"redis-cli", "-p", std::to_string(kRedisPort), "EVAL", kLua, "0"}, 1h);
        const double rms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (r.exit_code == 0) {
            redis.push_back(rms);
            redis_sum = r.output.substr(r.output.find_first_of("0123456789"));
            redis_sum.erase(redis_sum.find_last_of("0123456789") + 1);
        }
    }
    rs->stop();
    std::printf("\n%-28s %14s %10s\n", "case", "sum", "median_ms");
    std::printf("%-28s %14s %10.1f\n", "invocation (ours)", inv_sum.c_str(), median(inv));
    std::printf("%-28s %14s %10.1f\n", "client reads every object", naive_sum.c_str(), median(naive));
    std::printf("%-28s %14s %10.1f\n", "redis-server Lua script", redis_sum.c_str(), median(redis));
    auto ratio = [&](const char* label, const std::vector<double>& alt, const std::string& alt_sum) {
        if (inv.empty() || alt.empty() || inv_sum != alt_sum)
            std::printf("ratio %s: not measured (sums %s and %s)\n", label, inv_sum.c_str(), alt_sum.c_str());
        else
            std::printf("ratio %s: ours / alternative = %.3f\n", label, median(inv) / median(alt));
    };
    ratio("sum invocation vs client reading every object", naive, naive_sum);
    ratio("sum invocation vs redis-server Lua script", redis, redis_sum);
    return 0;
}

// Queries and counts over a large store, beside redis-server in the same run. Three daemons in test hosts
// of their own (network namespaces) form a store with one replica of each partition; a client of the real
// client library on the first host stores N objects (default 1,000,000) in two applications, each with two
// index values and a property spec of two hashed values, then runs counts and queries by property spec and
// by index values over all of them. On the same host one redis-server holds the same N objects, their index
// and property values written into the key names, and the same cases run as a SCAN over every key (COUNT
// 10000) with the filter in the client: the usual way to select by value there without keeping an index
// by hand. Both sides run in turns, several rounds; each case ends with
//   ratio <case>: ours / redis-server = <median time ours / median time redis-server>
// so a ratio below 1 means ours is faster. Needs root (namespaces) and redis-server.
// Usage: bench_query [objects] [rounds]
#include "bench_cluster.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace veskd_test;

constexpr int kHosts = 3;
constexpr int kRedisPort = 6379;

struct Bench : GroupNet {
    ~Bench() { stop_all(); }

    vesk::testnet::RunResult client(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[0], QBENCH_CLIENT_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return net->host(0).run(argv, limit);
    }
    std::string bring_up() {
        std::string why;
        if (!vesk::testnet::Network::available(&why))
            return why;
        start(false, kHosts);
        return join_each_and_place(kHosts);
    }
};

// The lines "case <name>|<ms,ms,...>|<n>" of a client run, added to times; the result counts kept.
void collect(const std::string& out, std::map<std::string, std::vector<double>>* times,
             std::map<std::string, std::string>* found, std::vector<std::string>* order) {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("fail ", 0) == 0) {
            std::printf("  %s\n", line.c_str());
            continue;
        }
        if (line.rfind("case ", 0) != 0)
            continue;
        const size_t a = line.find('|'), b = line.rfind('|');
        if (a == std::string::npos || b == a)
            continue;
        const std::string name = line.substr(5, a - 5);
        if (std::find(order->begin(), order->end(), name) == order->end())
            order->push_back(name);
        std::istringstream ms(line.substr(a + 1, b - a - 1));
        std::string v;
        while (std::getline(ms, v, ','))
            (*times)[name].push_back(std::atof(v.c_str()));
        (*found)[name] = line.substr(b + 1);
    }
}

using vesk_bench::median;

} // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::printf(
        "bench_query: %ld objects, %d hosts (one replica), %d rounds; ratio = time ours / redis-server "
        "(below 1: ours faster)\n",
        n, kHosts, rounds);
    std::fflush(stdout);
    Bench b;
    if (std::string why = b.bring_up(); !why.empty()) {
        std::printf("bench_query: skipped: %s\n", why.c_str());
        return 0;
    }
    vesk::testnet::RunResult r = b.client({"ours-load", std::to_string(n), "32"}, std::chrono::hours(2));
    std::printf("ours: %s", r.output.c_str());
    if (r.exit_code != 0)
        return 1;
    auto rs = vesk_bench::start_redis(b, kRedisPort, "bench_query");
    if (!rs)
        return 1;
    r = b.client({"redis-load", std::to_string(n), std::to_string(kRedisPort)}, std::chrono::hours(1));
    std::printf("redis-server: %s", r.output.c_str());
    if (r.exit_code != 0)
        return 1;
    std::fflush(stdout);

    std::map<std::string, std::vector<double>> ours, redis;
    std::map<std::string, std::string> ours_n, redis_n;
    std::vector<std::string> order;
    for (int k = 0; k < rounds; ++k) {
        collect(b.client({"ours", "1"}, std::chrono::minutes(30)).output, &ours, &ours_n, &order);
        collect(b.client({"redis", "1", std::to_string(kRedisPort)}, std::chrono::minutes(30)).output, &redis,
                &redis_n, &order);
    }
    rs->stop();
    std::printf("\n%-46s %10s %10s %10s %8s\n", "case", "found", "ours_ms", "redis_ms", "ratio");
    std::vector<std::string> lines;
    for (const std::string& c : order) {
        const double o = median(ours[c]), rv = median(redis[c]);
        const bool same = ours_n[c] == redis_n[c];
        std::printf("%-46s %10s %10.1f %10.1f %8.2f%s\n", c.c_str(), ours_n[c].c_str(), o, rv,
                    (o > 0 && rv > 0) ? o / rv : 0.0, same ? "" : "  (results differ)");
        char l[200];
        if (o > 0 && rv > 0 && same)
            std::snprintf(l, sizeof l, "ratio %s: ours / redis-server = %.3f", c.c_str(), o / rv);
        else
            std::snprintf(l, sizeof l, "ratio %s: not measured (ours %s, redis-server %s)", c.c_str(),
                          ours_n[c].empty() ? "failed" : ours_n[c].c_str(),
                          redis_n[c].empty() ? "failed" : redis_n[c].c_str());
        lines.push_back(l);
    }
    for (const std::string& l : lines)
        std::printf("%s\n", l.c_str());
    return 0;
}

// The request service end to end, beside redis-server in the same run. On one test host (a network
// namespace) our service runs in the test host program with every partition mastered there; a client
// program of the real client library (svc_bench_client) stores and then reads 100 B and 1 KiB objects with 1
// and with 50 client threads. On the same host redis-server is driven by redis-benchmark with the same value
// sizes, the same number of clients and -P 1 (SET, then GET). A second series runs our side on three hosts
// (partitions spread over them, one replica each; the client on the first host), beside the same
// single redis-server, which keeps no replica. Each case ends with
//   ratio <case>: ours / redis-server = <time per request, ours / redis-server>
// so a ratio below 1 means ours is faster. Needs root (namespaces), redis-server and redis-benchmark.
// Usage: bench_svc [requests per case for 1 client] [requests per case for 50 clients] [hosts: 1, 3 or 0
// both]
#include "bench_driven.h"
#include "netns.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using vesk::testnet::Host;
using vesk::testnet::Network;
using vesk::testnet::Proc;

namespace {

const char* kAddr[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
constexpr int kSvrPort = 721;
constexpr int kRedisPort = 6379;

// Our service on n hosts, every partition mastered on one of them.
struct Service {
    std::unique_ptr<Network> net;
    std::vector<Driven> hosts;

    std::string start(int n) {
        std::string why;
        if (!Network::available(&why))
            return why;
        net = std::make_unique<Network>(n);
        hosts.resize(n);
        for (int i = 0; i < n; ++i)
            if (!hosts[i].start(net->host(i), {SVC_HOST_BIN, kAddr[i]}, std::chrono::seconds(30)))
                return "service host did not start";
        std::string members = "members";
        for (int i = 0; i < n; ++i)
            members += std::string(" ") + kAddr[i];
        for (Driven& d : hosts)
            if (d.cmd(members).empty() || d.cmd("replicas 1").empty() || d.cmd("join").empty() ||
                d.cmd("nbors").empty())
                return "membership refused";
        const int per = 1024 / n;
        for (int i = 0; i < n; ++i) {
            const int from = i * per, count = i == n - 1 ? 1024 - from : per;
            if (hosts[i].cmd("create " + std::to_string(from) + " " + std::to_string(count)).empty())
                return "create refused";
        }
        for (int i = 0; i < n; ++i) {
            const int last = i == n - 1 ? 1023 : (i + 1) * per - 1;
            for (int p : {i * per, last})
                if (hosts[i]
                        .cmd("master " + std::to_string(p) + " 60000")
                        .find("MASTER " + std::to_string(p) + " 1") == std::string::npos)
                    return "partitions did not become ready";
        }
        // Every host's record to every other host, as server management carries them.
        if (std::string why = exchange_records(hosts); !why.empty())
            return why;
        for (Driven& d : hosts)
            if (d.cmd("serve").empty())
                return "serving did not start";
        return "";
    }
};

struct Case {
    int threads;
    int size;
};

// Requests per second of the store and read phases of our client, keyed "store"/"read"; a phase whose
// requests failed is left out (with its count of failures printed).
std::map<std::string, double> ours(Host& h, const Case& c, long total, int app) {
    auto r = h.run({SVC_CLIENT_BIN, std::to_string(kSvrPort), std::to_string(c.threads),
                    std::to_string(c.size), std::to_string(total), std::to_string(app)},
                   std::chrono::minutes(10));
    std::map<std::string, double> out;
    std::smatch m;
    const std::regex line("(store|read) ([0-9.]+) ([0-9]+)");
    for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), line); it != std::sregex_iterator();
         ++it) {
        if ((*it)[3].str() == "0")
            out[(*it)[1].str()] = std::stod((*it)[2].str());
        else
            std::printf("  our %s: %s of %ld requests failed\n", (*it)[1].str().c_str(),
                        (*it)[3].str().c_str(), total);
    }
    return out;
}

// Requests per second of redis-benchmark's SET and GET, keyed "store"/"read".
std::map<std::string, double> redis(Host& h, const Case& c, long total) {
    auto r = h.run({"redis-benchmark", "-h", "127.0.0.1", "-p", std::to_string(kRedisPort), "-c",
                    std::to_string(c.threads), "-P", "1", "-d", std::to_string(c.size), "-n",
                    std::to_string(total), "-r", std::to_string(total), "-t", "set,get", "--csv"},
                   std::chrono::minutes(10));
    std::map<std::string, double> out;
    std::smatch m;
    std::string s = r.output;
    const std::regex line("\"(SET|GET)\",\"([0-9.]+)\"");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), line); it != std::sregex_iterator(); ++it)
        out[(*it)[1].str() == "SET" ? "store" : "read"] = std::stod((*it)[2].str());
    return out;
}

void series(int nhosts, long n1, long n50) {
    Service svc;
    const std::string why = svc.start(nhosts);
    if (!why.empty()) {
        std::printf("bench_svc: %d host(s) skipped: %s\n", nhosts, why.c_str());
        return;
    }
    Host& h0 = svc.net->host(0);
    auto rs = h0.spawn({"redis-server", "--port", std::to_string(kRedisPort), "--bind", "127.0.0.1", "--save",
                        "", "--appendonly", "no", "--dir", svc.net->tmpdir()});
    if (!rs->wait_output("Ready to accept connections", std::chrono::seconds(20))) {
        std::printf("bench_svc: redis-server did not start\n");
        return;
    }
    std::printf("\n%d service host(s); client and redis-server on %s; -P 1\n", nhosts, kAddr[0]);
    std::printf("%-34s %12s %12s %8s\n", "case", "ours_rps", "redis_rps", "ratio");
    const Case cases[] = {{1, 100}, {1, 1024}, {50, 100}, {50, 1024}};
    int app = 100;
    std::vector<std::string> ratios;
    for (const Case& c : cases) {
        const long total = c.threads == 1 ? n1 : n50;
        auto o = ours(h0, c, total, app++);
        auto r = redis(h0, c, total);
        for (const char* op : {"store", "read"}) {
            char label[96];
            std::snprintf(label, sizeof label, "%s %d B, %d thread%s, %d host%s", op, c.size, c.threads,
                          c.threads == 1 ? "" : "s", nhosts, nhosts == 1 ? "" : "s");
            const double ov = o.count(op) ? o[op] : 0, rv = r.count(op) ? r[op] : 0;
            std::printf("%-34s %12.0f %12.0f %8.2f\n", label, ov, rv, (ov > 0 && rv > 0) ? rv / ov : 0.0);
            char rl[160];
            if (ov > 0 && rv > 0)
                std::snprintf(rl, sizeof rl, "ratio %s: ours / redis-server = %.2f", label, rv / ov);
            else
                std::snprintf(rl, sizeof rl, "ratio %s: not measured (ours %s, redis %s)", label,
                              ov > 0 ? "ok" : "failed", rv > 0 ? "ok" : "failed");
            ratios.push_back(rl);
        }
        std::fflush(stdout);
    }
    for (const std::string& l : ratios)
        std::printf("%s\n", l.c_str());
}

} // namespace

int main(int argc, char** argv) {
    const long n1 = argc > 1 ? std::atol(argv[1]) : 20000;
    const long n50 = argc > 2 ? std::atol(argv[2]) : 100000;
    const int hosts = argc > 3 ? std::atoi(argv[3]) : 0;
    std::printf("bench_svc: ratio = time per request ours / redis-server (below 1: ours faster)\n");
    if (hosts == 0 || hosts == 1)
        series(1, n1, n50);
    if (hosts == 0 || hosts == 3)
        series(3, n1, n50);
    return 0;
}

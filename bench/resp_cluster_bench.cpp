// Throughput of three hosts presented as one Redis cluster against a Redis Cluster of three masters with one
// replica each, in the same three namespace hosts (each host runs one daemon, one redis-server master and one
// redis-server replica of another host's master), with the same redis-benchmark --cluster flags from the
// first host: SET, GET, INCR, LPUSH, LPOP and HSET, 100-byte values, 50 clients, without pipelining and with
// 16 requests per pipeline. Each case runs three times, the two clusters taking turns in random order; the
// medians are compared. Ends with one line per case: "ratio <case>: <ours> / <redis cluster> = <r>" (above 1:
// ours is faster). Needs root (namespaces). Usage: bench_resp_cluster [requests per test, default 100000]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"

namespace {

using namespace std::chrono_literals;
using vesk::testnet::Network;
using vesk::testnet::Proc;

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(200ms); // polling interval of the set-up waits
    }
    return false;
}

struct Bench {
    Network net{3};
    std::vector<std::string> homes;
    std::vector<std::unique_ptr<Proc>> procs;

    std::string cli(int i, const std::vector<std::string>& args, int port = 721) {
        std::vector<std::string> argv = {"redis-cli", "-h", net.host(i).addr(), "-p", std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        return net.host(i).run(argv, 60s).output;
    }

    bool start_store() {
        std::string peers = "use_multicast     0\n";
        for (int i = 0; i < 3; i++)
            peers += "group_host        " + net.host(i).addr() + "\n";
        for (int i = 0; i < 3; i++) {
            std::string home = net.tmpdir() + "/home" + std::to_string(i);
            mkdir(home.c_str(), 0755);
            symlink(VESKD_PATH, (home + "/veskd").c_str());
            std::ofstream(home + "/vesk_params.txt")
                << "net_interface     192.0.2.0\nsubnet_mask       255.255.255.0\n"
                   "startup_delay     0\n"
                << peers;
            homes.push_back(home);
            procs.push_back(net.host(i).spawn({home + "/veskd", "-d"}, {"VESK_HOME=" + home}));
        }
        for (int i = 0; i < 3; i++)
            if (!wait_until(
                    [&] {
                        return slurp(homes[i] + "/vesk_tlog0.txt").find("Membership check completed.") !=
                               std::string::npos;
                    },
                    120s))
                return false;
        net.host(0).run({"env", "VESK_HOME=" + homes[0], VESK_TOOL_PATH, "join", "all"}, 60s);
        // Placed when every host's map names three masters with a fair share each.
        return wait_until(
            [&] {
                std::string nodes = cli(0, {"CLUSTER", "NODES"});
                std::istringstream in(nodes);
                std::string line;
                int masters = 0;
                while (std::getline(in, line)) {
                    int slots = 0;
                    std::istringstream w(line);
                    std::string tok;
                    int n = 0;
                    while (w >> tok)
                        if (++n > 8) {
                            size_t dash = tok.find('-');
                            slots += dash == std::string::npos ? 1
                                                               : std::stoi(tok.substr(dash + 1)) -
                                                                     std::stoi(tok.substr(0, dash)) + 1;
                        }
                    masters += slots > 16 * 300 ? 1 : 0;
                }
                return masters == 3;
            },
            240s);
    }

    bool start_redis_cluster() {
        for (int i = 0; i < 3; i++)
            for (int port : {7000, 7001}) {
                std::string dir = net.tmpdir() + "/redis" + std::to_string(i) + "_" + std::to_string(port);
                mkdir(dir.c_str(), 0755);
                procs.push_back(net.host(i).spawn(
                    {"redis-server", "--port", std::to_string(port), "--bind", net.host(i).addr(),
                     "--protected-mode", "no", "--save", "", "--appendonly", "no", "--cluster-enabled", "yes",
                     "--cluster-config-file", dir + "/nodes.conf", "--dir", dir, "--loglevel", "warning"}));
            }
        for (int i = 0; i < 3; i++)
            for (int port : {7000, 7001})
                if (!wait_until([&] { return cli(i, {"PING"}, port).find("PONG") != std::string::npos; },
                                30s))
                    return false;
        std::vector<std::string> create = {"redis-cli", "--cluster", "create"};
        for (int port : {7000, 7001})
            for (int i = 0; i < 3; i++)
                create.push_back(net.host(i).addr() + ":" + std::to_string(port));
        create.insert(create.end(), {"--cluster-replicas", "1", "--cluster-yes"});
        net.host(0).run(create, 120s);
        return wait_until(
            [&] {
                return cli(0, {"CLUSTER", "INFO"}, 7000).find("cluster_state:ok") != std::string::npos;
            },
            60s);
    }

    // requests per second of each test of one redis-benchmark --cluster run against a node of host 0.
    std::map<std::string, double> run(int port, int pipeline, long n) {
        std::vector<std::string> argv = {"redis-benchmark",
                                         "--cluster",
                                         "-h",
                                         net.host(0).addr(),
                                         "-p",
                                         std::to_string(port),
                                         "-c",
                                         "50",
                                         "-P",
                                         std::to_string(pipeline),
                                         "-d",
                                         "100",
                                         "-n",
                                         std::to_string(n),
                                         "-r",
                                         "100000",
                                         "-t",
                                         "set,get,incr,lpush,lpop,hset",
                                         "--csv"};
        std::string out = net.host(0).run(argv, 600s).output;
        std::map<std::string, double> r;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            if (line.size() < 5 || line[0] != '"' || line.find("rps") != std::string::npos)
                continue;
            size_t a = line.find("\",\"");
            if (a == std::string::npos)
                continue;
            std::string test = line.substr(1, a - 1);
            size_t b = line.find('"', a + 3);
            r[test] = std::stod(line.substr(a + 3, b - a - 3));
        }
        return r;
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    std::string why;
    if (!Network::available(&why)) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    const long n = argc > 1 ? std::atol(argv[1]) : 100000;
    Bench b;
    if (!b.start_store()) {
        std::printf("the store of three daemons did not settle\n");
        return 1;
    }
    if (!b.start_redis_cluster()) {
        std::printf("the Redis Cluster did not form\n");
        return 1;
    }
    std::printf("redis-benchmark --cluster -c 50 -d 100 -n %ld -r 100000 from host 0; ours = three daemons "
                "(one replica of each partition), peer = Redis Cluster of three masters and three replicas\n",
                n);
    std::mt19937 rng(std::random_device{}());
    std::vector<std::string> ratios;
    for (int pipeline : {1, 16}) {
        std::map<std::string, std::vector<double>> ours, peer;
        for (int rep = 0; rep < 3; rep++) {
            const bool ours_first = rng() % 2 == 0;
            for (int k = 0; k < 2; k++) {
                const bool o = (k == 0) == ours_first;
                for (auto& [t, v] : b.run(o ? 721 : 7000, pipeline, n))
                    (o ? ours : peer)[t].push_back(v);
            }
        }
        std::printf("\n-P %d (medians of 3)\n%-24s %12s %12s %8s\n", pipeline, "test", "ours_rps", "peer_rps",
                    "ratio");
        for (auto& [t, v] : ours) {
            const double o = median(v), p = median(peer[t]);
            std::printf("%-24s %12.0f %12.0f %8.2f\n", t.c_str(), o, p, p > 0 ? o / p : 0);
            char line[256];
            std::snprintf(line, sizeof line, "ratio cluster-P%d-%s: %.0f / %.0f = %.2f", pipeline, t.c_str(),
                          o, p, p > 0 ? o / p : 0);
            ratios.push_back(line);
        }
    }
    std::printf("\n");
    for (const std::string& r : ratios)
        std::printf("%s\n", r.c_str());
    return 0;
}

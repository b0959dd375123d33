// Site replication beside a Redis replica, on namespace hosts of one link: a one-host store "siteA"
// replicating to a one-host store "siteB", and redis-server with a replica (replicaof) on two further hosts.
// Each side takes a burst of TOTAL writes of 100 B from 50 client connections on its first host; measured are
// the replicated writes per second (TOTAL over the time from the first write until the remote side holds
// the last one) and the lag (from the last write acknowledged until the remote side holds it). Three
// repetitions, interleaved at random; medians; a ratio below 1 means ours is faster or lags less.
//   bench_site_repl [TOTAL]     (root; redis-server and redis-cli; default 100000)
#include "store_hosts.h"

#include <random>

namespace {

using namespace store_bench;

constexpr int kRedisPort = 6379;
constexpr int kThreads = 50;

std::mt19937& rng() {
    static std::mt19937 r{std::random_device{}()};
    return r;
}

std::vector<std::string> summary;

void row(const std::string& label, double ours, double theirs, const std::string& unit,
         const std::string& goal) {
    char line[512];
    if (ours > 0 && theirs > 0)
        std::snprintf(line, sizeof line,
                      "ratio %s: ours / redis replica = %.2f (ours %.4g %s, redis %.4g %s; goal %s)",
                      label.c_str(), ours / theirs, ours, unit.c_str(), theirs, unit.c_str(), goal.c_str());
    else
        std::snprintf(line, sizeof line, "ratio %s: not measured (ours %.4g %s, redis %.4g %s; goal %s)",
                      label.c_str(), ours, unit.c_str(), theirs, unit.c_str(), goal.c_str());
    std::printf("  %s\n", line);
    std::fflush(stdout);
    summary.push_back(line);
}

// The two one-host stores: siteA (host 0) names siteB (host 1) as its remote store, started at join;
// siteB names siteA so that it takes siteA's replication.
struct Sites {
    Network& net;
    std::vector<std::string> homes;
    std::vector<std::unique_ptr<Proc>> procs;

    explicit Sites(Network& n) : net(n) {}
    ~Sites() {
        for (auto& p : procs)
            if (p)
                p->stop();
    }
    RunResult tool(int i, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[size_t(i)], VESK_TOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return net.host(i).run(argv, 60s);
    }
    RunResult client(int i, const std::vector<std::string>& args, std::chrono::milliseconds limit = 1200s) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[size_t(i)] + "/", STORE_CLIENT_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return net.host(i).run(argv, limit);
    }
    std::string start() {
        for (int i = 0; i < 2; i++) {
            const std::string home = net.tmpdir() + "/site" + std::to_string(i);
            mkdir(home.c_str(), 0755);
            symlink(VESKD_PATH, (home + "/veskd").c_str());
            std::ofstream(home + "/vesk_params.txt")
                << "net_interface     192.0.2.0\nsubnet_mask       255.255.255.0\nstartup_delay     0\n"
                << "use_multicast     0\ngroup_host        " << net.host(i).addr() << "\n"
                << "lorn_local_name   " << (i == 0 ? "siteA" : "siteB") << "\n";
            const char* other = i == 0 ? "siteB" : "siteA";
            std::ofstream(home + "/vesk_client_params.txt")
                << "rem_gw            " << other << ", 720, " << net.host(1 - i).addr() << ", 721\n"
                << "access_mode       " << other << ", push\n"
                << "auto_start        " << other << ", " << (i == 0 ? 1 : 0) << "\n";
            homes.push_back(home);
            procs.push_back(net.host(i).spawn({VESKD_PATH, "-d"}, {"VESK_HOME=" + home}));
        }
        for (int i = 0; i < 2; i++) {
            if (!wait_for(
                    [&] {
                        return count_of(slurp(homes[size_t(i)] + "/vesk_tlog0.txt"),
                                        "Membership check completed.") > 0;
                    },
                    120s))
                return "a daemon did not start";
            if (tool(i, {"join"}).exit_code != 0)
                return "join refused";
            if (!wait_for([&] { return count_of(tool(i, {"query"}).output, "  status: ACTIVE") == 1; }, 180s))
                return "a host did not become active";
        }
        if (!wait_for(
                [&] {
                    return count_of(slurp(homes[0] + "/vesk_tlog0.txt"),
                                    "replication for remote store siteB") > 0;
                },
                120s))
            return "replication did not start";
        return "";
    }
    // Objects siteB holds (its store information).
    long held() {
        std::istringstream in(client(1, {"count"}, 120s).output);
        std::string tag;
        long n = -1;
        in >> tag >> n;
        return tag == "N" ? n : -1;
    }
};

long redis_info(Host& h, const std::string& addr, const std::string& field) {
    const std::string out =
        h.run({"redis-cli", "-h", addr, "-p", std::to_string(kRedisPort), "info", "replication"}, 30s).output;
    const size_t at = out.find(field + ":");
    if (at == std::string::npos)
        return -1;
    return std::atol(out.c_str() + at + field.size() + 1);
}

struct Figures {
    double rate = 0; // replicated writes per second
    double lag_s = 0;
};

Figures run_ours(Sites& s, long total, uint32_t app) {
    const long before = s.held();
    const int64_t t0 = now_us();
    RunResult r = s.client(0, {"run", "721", "store", std::to_string(kThreads), "100", std::to_string(total),
                               std::to_string(app)});
    const int64_t t1 = now_us();
    // "store <requests/s> <failed> <median> <99th>": refused writes are retried by nobody, so they are not
    // waited for at siteB.
    std::istringstream in(r.output);
    std::string phase;
    double rps = 0;
    long failed = -1;
    in >> phase >> rps >> failed;
    if (phase != "store" || failed < 0) {
        std::printf("  our client failed: %s\n", r.output.substr(0, 300).c_str());
        return {};
    }
    if (failed > 0)
        std::printf("  %ld writes were refused at siteA\n", failed);
    const long want = total / kThreads * kThreads - failed;
    if (before < 0 || !wait_for([&] { return s.held() >= before + want; }, 1200s, 50ms)) {
        std::printf("  siteB did not receive every object\n");
        return {};
    }
    const int64_t t2 = now_us();
    return {double(want) / (double(t2 - t0) / 1e6), double(t2 - t1) / 1e6};
}

Figures run_redis(Network& net, long total) {
    Host& m = net.host(2);
    Host& rep = net.host(3);
    const int64_t t0 = now_us();
    RunResult r = m.run({"redis-benchmark",
                         "-h",
                         m.addr(),
                         "-p",
                         std::to_string(kRedisPort),
                         "--threads",
                         "4",
                         "-c",
                         std::to_string(kThreads),
                         "-P",
                         "1",
                         "-d",
                         "100",
                         "-n",
                         std::to_string(total),
                         "-r",
                         std::to_string(total),
                         "-t",
                         "set",
                         "-q"},
                        std::chrono::minutes(20));
    const int64_t t1 = now_us();
    const long offset = redis_info(m, m.addr(), "master_repl_offset");
    if (offset <= 0) {
        std::printf("  redis-benchmark: %s\n", r.output.substr(0, 300).c_str());
        return {};
    }
    if (!wait_for([&] { return redis_info(rep, rep.addr(), "slave_repl_offset") >= offset; }, 600s, 5ms)) {
        std::printf("  the replica did not catch up\n");
        return {};
    }
    const int64_t t2 = now_us();
    return {double(total) / (double(t2 - t0) / 1e6), double(t2 - t1) / 1e6};
}

} // namespace

int main(int argc, char** argv) {
    const long total = argc > 1 ? std::atol(argv[1]) : 100000;
    if (geteuid() != 0) {
        std::printf("bench_site_repl needs root (network namespaces); skipped\n");
        return 0;
    }
    Network net(4);
    Sites sites(net);
    if (std::string e = sites.start(); !e.empty()) {
        std::printf("our stores did not start: %s\n", e.c_str());
        return 1;
    }
    Redis_server master(net.host(2), net.tmpdir() + "/redis-m", kRedisPort);
    Redis_server replica(net.host(3), net.tmpdir() + "/redis-r", kRedisPort,
                         {"--replicaof", net.host(2).addr(), std::to_string(kRedisPort)});
    if (!master.ready() || !replica.ready() ||
        !wait_for(
            [&] {
                return redis_info(net.host(3), net.host(3).addr(), "master_link_status") >= 0 &&
                       net.host(3)
                               .run({"redis-cli", "-h", net.host(3).addr(), "info", "replication"}, 30s)
                               .output.find("master_link_status:up") != std::string::npos;
            },
            60s)) {
        std::printf("the Redis replica did not start\n");
        return 1;
    }
    std::printf("== site replication: %ld writes of 100 B from %d connections, across one namespace link\n",
                total, kThreads);
    std::vector<double> ours_rate, ours_lag, redis_rate, redis_lag;
    uint32_t app = 400;
    for (int rep = 0; rep < 3; rep++) {
        const bool ours_first = rng()() % 2 == 0;
        for (int k = 0; k < 2; k++) {
            if ((k == 0) == ours_first) {
                Figures f = run_ours(sites, total, app++);
                std::printf("  ours: %.0f replicated writes/s, lag %.2f s\n", f.rate, f.lag_s);
                if (f.rate > 0) {
                    ours_rate.push_back(f.rate);
                    ours_lag.push_back(f.lag_s);
                }
            } else {
                Figures f = run_redis(net, total);
                std::printf("  redis replica: %.0f replicated writes/s, lag %.3f s\n", f.rate, f.lag_s);
                if (f.rate > 0) {
                    redis_rate.push_back(f.rate);
                    redis_lag.push_back(f.lag_s);
                }
            }
        }
    }
    std::printf("\n");
    // Time per replicated write, so that below 1 means ours is faster, like the lag.
    const double ours_per = median(ours_rate) > 0 ? 1e6 / median(ours_rate) : 0;
    const double redis_per = median(redis_rate) > 0 ? 1e6 / median(redis_rate) : 0;
    row("time per replicated write", ours_per, redis_per, "µs", "as low as the write path allows");
    row("replication lag after the last write", median(ours_lag), median(redis_lag), "s",
        "seconds, not minutes");
    std::printf("\n");
    for (const std::string& l : summary)
        std::printf("%s\n", l.c_str());
    return 0;
}

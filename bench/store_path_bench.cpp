// The store's data path end to end, beside Redis in the same run: real veskd daemons on namespace hosts,
// driven by the client library (store_bench_client), and redis-server driven by redis-benchmark or by a
// pipelined connection of our own, on the same hosts with the same value sizes and concurrency.
//
//   one host     a daemon mastering every partition beside one redis-server (redis-benchmark --threads 4):
//                50 client threads storing and reading 100 B objects, server processor time per request
//                (from /proc/<pid>/stat); system calls and context switches per request of the server and of
//                the client program (perf stat).
//   memory       on the same host: the resident size of an idle daemon; resident bytes per object with
//                1,000,000 objects of 100 B; the share of that memory given back right after every object was
//                removed, 10 s and 60 s later.
//   three hosts  three daemons, one replica per partition, beside a Redis Cluster of three masters with a
//                replica each on the same hosts (redis-benchmark --cluster --threads 4), the client library
//                in its default mode (each request to the gateway of its key's master, as a cluster client
//                of Redis does): median time per put of 100 B from one client thread, beside plain sockets
//                relaying 100 B client -> master -> replica -> master -> client (relay_floor.h; as threads of
//                one process and as a process per host) and beside the same puts with every daemon held to
//                one processor (what wake-ups across processors cost on this machine); time per
//                request of 50 threads storing and reading 100 B and 1 KiB; processor time per replicated
//                put of all daemons (all servers), and system calls and context switches per put from perf
//                stat (context switches from /proc without it). The same cases with the legacy local client
//                (its own daemon forwards each request to the master: two hops more for two keys in three)
//                follow as extra rows, labelled so.
//   failover     50 client threads store without pause while a daemon is killed with SIGKILL: the time until
//                the first store into one of its partitions succeeds, until every one of its partitions took
//                a store, and until the write rate is back at 80% of the rate before; then the daemon is
//                started again and joins, and the time until the partitions are spread over three hosts again
//                and the lowest write rate meanwhile. Beside: a Redis Cluster master killed the same way
//                (cluster-node-timeout 5000) until a write to one of its slots succeeds (its replica takes
//                every slot at once). The times are printed beside the failure-detection bound computed from
//                the heartbeat figures the daemons run with (see detect). Per phase (after the kill, during
//                the rejoin) it prints which partitions held their writers: the longest store into each, for
//                the partitions that moved and for those that stayed with their master, and for the 20 s
//                after the kill, per half second, the write rate and the share of the writers' time held in
//                stores of 50 ms or more, by those groups. VESK_BENCH_STACKS=dir takes every daemon's thread
//                stacks there during the rejoin; VESK_BENCH_TRACES=dir keeps the daemons' traces there.
//
// Each throughput case runs three times, ours and Redis's interleaved at random, and keeps the medians; a
// memory or failover case runs once. Ends with one line per case:
//   ratio <case>: ours / <alternative> = <ours / alternative> (ours <figure>, <alternative> <figure>; goal
//   ...)
// so a ratio below 1 means ours is faster or smaller. Needs root (namespaces), redis-server, redis-cli and
// redis-benchmark; perf for system calls.
//   detect       three hosts, one killed with SIGKILL per round and started again between rounds, the first
//                rounds right after the store formed, in two stores: the time until the survivors' group no
//                longer holds it and the path on which they noticed, beside the bound computed from the
//                heartbeat figures the daemons run with (interval, missed beats allowed, tree depth).
//   probe        ours only, three hosts, for comparing daemon builds (VESKD_PROBE, PROBE_REPS): one-thread
//                median put and the fifty-thread put's processor time, system calls and switches per put,
//                with the client in its default mode (PROBE_ROUTE=local: the legacy local client);
//                PROBE_SYSCALLS=1 also counts the daemons' system calls per put by call; PROBE_HOSTS=1
//                runs one host (every partition mastered there) instead of three; PROBE_RECORD=dir keeps a
//                perf record (call graphs; PROBE_CALLGRAPH) of the daemons during the one-thread put and each
//                fifty-thread put and get in dir. The one-thread put also prints the daemons' processor
//                time, system calls, switches and TCP segments per put. Each put line also gives the
//                fifty-thread put's median and 99th percentile, the TCP segments the daemons' hosts sent and
//                the time the daemons' threads waited for a processor (schedstat) per put.
// Usage: bench_store_path [one,memory,three,failover,detect,probe] [objects] [requests per 50-thread case]
#include "relay_floor.h"
#include "store_hosts.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>

using namespace store_bench;

namespace {

constexpr int kThreads = 50;
constexpr int kRedisPort = 6379;
constexpr int kClusterBase = 7000;
constexpr int kRelayPort = 7400; // Relay_floor: this port and the next three (two relays)
// The membership tree's heartbeat interval: fixed in the daemon (it is no parameter).
constexpr double kHeartbeatS = 0.25;
// The missed beats the tree allows at net_perf_factor 100, and their bounds: the daemon scales the count by
// 100 / net_perf_factor within them.
constexpr int kMinMissing = 10, kMaxMissing = 100;

std::mt19937 rng{std::random_device{}()};
std::vector<std::string> summary;

void row(const std::string& label, const std::string& alt, double ours, double theirs,
         const std::string& unit, const std::string& goal, double ratio = -1) {
    char line[512];
    if (ratio < 0 && ours > 0 && theirs > 0)
        ratio = ours / theirs;
    if (ratio >= 0)
        std::snprintf(line, sizeof line, "ratio %s: ours / %s = %.2f (ours %.4g %s, %s %.4g %s; goal %s)",
                      label.c_str(), alt.c_str(), ratio, ours, unit.c_str(), alt.c_str(), theirs,
                      unit.c_str(), goal.c_str());
    else
        std::snprintf(line, sizeof line, "ratio %s: not measured (ours %.4g %s, %s %.4g %s; goal %s)",
                      label.c_str(), ours, unit.c_str(), alt.c_str(), theirs, unit.c_str(), goal.c_str());
    std::printf("  %s\n", line);
    std::fflush(stdout);
    summary.push_back(line);
}

// One phase of our client: requests per second, failures, median and 99th percentile in µs.
struct Phase {
    double rps = 0;
    long failed = -1;
    double p50_us = 0;
    double p99_us = 0;
};

// A phase counts when at most 1% of its requests failed (they are printed): the client library shares at
// most 32 connections among the 50 threads, and one that is reset under load fails its request in flight.
bool few_failed(const Phase& p, long total) {
    return p.failed >= 0 && p.failed <= total / 100;
}

// env: further settings of the client program (STORE_BENCH_ROUTE=master: each request to its master's
// gateway, the library's default mode; without it the legacy local client, whose daemon forwards to the
// master).
std::map<std::string, Phase> ours_run(Vesk_hosts& v, const std::string& phases, int threads, int size,
                                      long total, int app, const std::vector<std::string>& env = {},
                                      const std::vector<std::string>& wrap = {}) {
    const RunResult r = v.client(0,
                                 {"run", std::to_string(kSvrPort), phases, std::to_string(threads),
                                  std::to_string(size), std::to_string(total), std::to_string(app)},
                                 std::chrono::minutes(20), env, wrap);
    std::map<std::string, Phase> out;
    const std::regex line("(store|read|remove) ([0-9.]+) ([0-9]+) ([0-9.]+) ([0-9.]+)");
    for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), line); it != std::sregex_iterator();
         ++it) {
        Phase p{std::stod((*it)[2].str()), std::stol((*it)[3].str()), std::stod((*it)[4].str()),
                std::stod((*it)[5].str())};
        if (p.failed != 0)
            std::printf("  our %s: %ld of %ld requests failed\n", (*it)[1].str().c_str(), p.failed, total);
        out[(*it)[1].str()] = p;
    }
    if (out.empty())
        std::printf("  our client failed: %s\n", r.output.substr(0, 400).c_str());
    return out;
}

std::map<std::string, Redis_result> redis_benchmark(Host& h, const std::string& addr, int port, bool cluster,
                                                    const std::string& test, int clients, int size,
                                                    long total, const std::vector<std::string>& wrap = {}) {
    std::vector<std::string> argv = wrap;
    argv.insert(argv.end(), {"redis-benchmark", "-h", addr, "-p", std::to_string(port)});
    if (cluster)
        argv.push_back("--cluster");
    argv.insert(argv.end(),
                {"--threads", "4", "-c", std::to_string(clients), "-P", "1", "-d", std::to_string(size), "-n",
                 std::to_string(total), "-r", std::to_string(total), "-t", test, "--csv"});
    return parse_redis_benchmark(h.run(argv, std::chrono::minutes(20)).output);
}

// ---- one host ---------------------------------------------------------------------------------------------

struct One_host {
    Network net{1};
    // VESKD_ONE names another daemon build for the one-host phases (to compare builds beside Redis).
    Vesk_hosts v{net, 1, std::getenv("VESKD_ONE") ? std::getenv("VESKD_ONE") : VESKD_PATH, VESK_TOOL_PATH,
                 STORE_CLIENT_BIN};
    std::unique_ptr<Redis_server> redis;

    std::string start() {
        if (std::string e = v.start(); !e.empty())
            return "our store did not start: " + e;
        redis = std::make_unique<Redis_server>(net.host(0), net.tmpdir() + "/redis", kRedisPort);
        if (!redis->ready())
            return "redis-server did not start";
        return "";
    }
};

void one_host_cpu(One_host& o, long total) {
    std::printf("\n== one host: 50 client threads, 100 B, server processor time per request\n");
    std::map<std::string, std::vector<double>> ours, theirs, ours_rps, theirs_rps;
    // System calls and context switches per request: of the server, and of the client program.
    std::map<std::string, std::vector<double>> ours_sys, theirs_sys, ours_ctx, theirs_ctx;
    std::map<std::string, std::vector<double>> ours_csys, theirs_csys, ours_cctx, theirs_cctx;
    auto per = [&](long long n) { return double(n) / double(total); };
    int app = 300;
    for (int rep = 0; rep < 3; rep++) {
        const bool ours_first = rng() % 2 == 0;
        for (int k = 0; k < 2; k++) {
            if ((k == 0) == ours_first) {
                const int a = app++;
                for (const char* op : {"store", "read"}) {
                    Client_counter cc;
                    Cost_meter m({o.v.pid(0)});
                    auto r = ours_run(o.v, op, kThreads, 100, total, a, {}, cc.wrap());
                    const Cost c = m.stop();
                    if (r.count(op) && few_failed(r[op], total)) {
                        ours[op].push_back(c.cpu * 1e6 / double(total));
                        ours_rps[op].push_back(r[op].rps);
                        const Cost cl = cc.read();
                        if (c.syscalls >= 0)
                            ours_sys[op].push_back(per(c.syscalls));
                        ours_ctx[op].push_back(per(c.ctxsw));
                        if (cl.syscalls >= 0) {
                            ours_csys[op].push_back(per(cl.syscalls));
                            ours_cctx[op].push_back(per(cl.ctxsw));
                        }
                    }
                }
            } else {
                for (const char* op : {"set", "get"}) {
                    Client_counter cc;
                    Cost_meter m({o.redis->pid()});
                    auto r = redis_benchmark(o.net.host(0), "127.0.0.1", kRedisPort, false, op, kThreads, 100,
                                             total, cc.wrap());
                    const Cost c = m.stop();
                    const std::string key = std::string(op) == "set" ? "SET" : "GET";
                    const std::string ours_op = op == std::string("set") ? "store" : "read";
                    if (r.count(key)) {
                        theirs[ours_op].push_back(c.cpu * 1e6 / double(total));
                        theirs_rps[ours_op].push_back(r[key].rps);
                        const Cost cl = cc.read();
                        if (c.syscalls >= 0)
                            theirs_sys[ours_op].push_back(per(c.syscalls));
                        theirs_ctx[ours_op].push_back(per(c.ctxsw));
                        if (cl.syscalls >= 0) {
                            theirs_csys[ours_op].push_back(per(cl.syscalls));
                            theirs_cctx[ours_op].push_back(per(cl.ctxsw));
                        }
                    }
                }
            }
        }
    }
    for (const char* op : {"store", "read"}) {
        std::printf("  %s: ours %.0f requests/s, redis-server %.0f requests/s\n", op, median(ours_rps[op]),
                    median(theirs_rps[op]));
        const std::string what =
            std::string("one host, 50 threads, ") + (op == std::string("store") ? "put" : "get") + " 100 B, ";
        row(what + "server CPU per request", "redis-server", median(ours[op]), median(theirs[op]), "µs",
            "≤ 1 (≤ redis-server)");
        if (!ours_sys[op].empty())
            row(what + "server system calls per request", "redis-server", median(ours_sys[op]),
                median(theirs_sys[op]), "calls", "none (where the processor time goes)");
        row(what + "server context switches per request", "redis-server", median(ours_ctx[op]),
            median(theirs_ctx[op]), "switches", "none (where the processor time goes)");
        if (!ours_csys[op].empty()) {
            row(what + "client system calls per request", "redis-benchmark", median(ours_csys[op]),
                median(theirs_csys[op]), "calls", "none (our client library's share)");
            row(what + "client context switches per request", "redis-benchmark", median(ours_cctx[op]),
                median(theirs_cctx[op]), "switches", "none (our client library's share)");
        }
    }
}

void one_host_memory(One_host& o, long objects) {
    std::printf("\n== one host: memory\n");
    // The idle daemon: partitions placed, nothing stored, its start-up work done.
    std::this_thread::sleep_for(5s);
    const long long ours_empty = rss_bytes(o.v.pid(0)), redis_empty = rss_bytes(o.redis->pid());
    row("an empty veskd, resident", "redis-server", double(ours_empty) / 1e6, double(redis_empty) / 1e6, "MB",
        "≤ 64 MB");

    // 1,000,000 objects of 100 B.
    const int app = 200;
    auto r = ours_run(o.v, "store", kThreads, 100, objects, app);
    // A few requests may fail (the client library's connections are reset under load); the figure is per
    // object stored.
    const long ours_stored = r.count("store") && r["store"].failed >= 0 ? objects - r["store"].failed : 0;
    const bool ours_ok = ours_stored > objects / 2;
    std::this_thread::sleep_for(2s);
    const long long ours_full = rss_bytes(o.v.pid(0));
    Resp_conn c(o.net.host(0).ns(), "127.0.0.1", kRedisPort);
    const std::string value(100, 'v');
    long stored = 0;
    for (long i = 0; i < objects && c.ok(); i += 1000) {
        std::vector<std::vector<std::string>> cmds;
        for (long j = i; j < std::min(objects, i + 1000); j++)
            cmds.push_back({"SET", "key:" + std::to_string(j), value});
        stored += std::max(0L, c.run(cmds));
    }
    std::this_thread::sleep_for(2s);
    const long long redis_full = rss_bytes(o.redis->pid());
    const double ours_per = ours_ok ? double(ours_full - ours_empty) / double(ours_stored) : 0;
    const double redis_per = stored == objects ? double(redis_full - redis_empty) / double(objects) : 0;
    row("1,000,000 objects of 100 B, resident bytes per object", "redis-server", ours_per, redis_per, "B",
        "≤ 900 B");

    // Every object removed: the share of the memory the objects took that is given back.
    const int64_t ours_t0 = now_us();
    auto rm = ours_run(o.v, "remove", kThreads, 100, objects, app);
    const int64_t ours_t1 = now_us();
    const long long ours_at_once = rss_bytes(o.v.pid(0));
    const int64_t redis_t0 = now_us();
    long removed = 0;
    for (long i = 0; i < objects && c.ok(); i += 1000) {
        std::vector<std::vector<std::string>> cmds;
        for (long j = i; j < std::min(objects, i + 1000); j++)
            cmds.push_back({"DEL", "key:" + std::to_string(j)});
        removed += std::max(0L, c.run(cmds));
    }
    const int64_t redis_t1 = now_us();
    const long long redis_at_once = rss_bytes(o.redis->pid());
    auto back = [](long long full, long long empty, long long now) {
        return full > empty ? 100.0 * double(full - now) / double(full - empty) : 0.0;
    };
    std::map<int, std::pair<double, double>> given; // seconds after the removal -> ours, redis (percent)
    given[0] = {back(ours_full, ours_empty, ours_at_once), back(redis_full, redis_empty, redis_at_once)};
    for (int s : {10, 60}) {
        while (now_us() < ours_t1 + int64_t(s) * 1000000)
            std::this_thread::sleep_for(50ms);
        given[s].first = back(ours_full, ours_empty, rss_bytes(o.v.pid(0)));
        while (now_us() < redis_t1 + int64_t(s) * 1000000)
            std::this_thread::sleep_for(50ms);
        given[s].second = back(redis_full, redis_empty, rss_bytes(o.redis->pid()));
    }
    std::printf("  removing took: ours %.1f s, redis-server %.1f s (%ld of %ld keys)\n",
                double(ours_t1 - ours_t0) / 1e6, double(redis_t1 - redis_t0) / 1e6, removed, objects);
    const bool rm_ok = ours_ok && rm.count("remove") && rm["remove"].failed >= 0 &&
                       rm["remove"].failed <= objects - ours_stored + objects / 100;
    for (int s : {0, 10, 60}) {
        const std::string when = s == 0 ? "at once" : "after " + std::to_string(s) + " s";
        // A ratio of what Redis gives back to what we give back: below 1 when we give back more.
        row("memory given back after removing every object, " + when, "redis-server",
            rm_ok ? given[s].first : 0, given[s].second, "%", "≥ 90% within 10 s",
            rm_ok && given[s].first > 0 ? given[s].second / given[s].first : -1);
    }
}

// ---- three hosts ------------------------------------------------------------------------------------------

// Holds every thread of the processes to one processor (the first the first process may use) while it
// lives, and gives them back the set they had; no processes: nothing.
class Held_to_one {
public:
    explicit Held_to_one(std::vector<pid_t> pids) : pids_(std::move(pids)) {
        if (pids_.empty())
            return;
        CPU_ZERO(&before_);
        if (sched_getaffinity(pids_[0], sizeof before_, &before_) != 0) {
            ok_ = false;
            return;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &before_)) {
                CPU_SET(c, &one);
                break;
            }
        ok_ = apply(one);
    }
    ~Held_to_one() {
        if (!pids_.empty())
            apply(before_);
    }
    Held_to_one(const Held_to_one&) = delete;
    Held_to_one& operator=(const Held_to_one&) = delete;
    bool ok() const { return ok_; }

private:
    // Every thread of every process; threads started meanwhile take their creator's set.
    bool apply(const cpu_set_t& set) {
        bool all = true;
        for (pid_t p : pids_) {
            std::error_code ec;
            for (const auto& e :
                 std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec))
                if (sched_setaffinity(pid_t(std::atoi(e.path().filename().c_str())), sizeof set, &set) != 0)
                    all = false;
            if (ec)
                all = false;
        }
        return all;
    }

    std::vector<pid_t> pids_;
    cpu_set_t before_{};
    bool ok_ = true;
};

void three_hosts(long total) {
    std::printf("\n== three hosts, one replica per partition; Redis Cluster of 3 masters + 3 replicas\n");
    Network net(3);
    Vesk_hosts v(net, 3, VESKD_PATH, VESK_TOOL_PATH, STORE_CLIENT_BIN);
    if (std::string e = v.start(); !e.empty()) {
        std::printf("  our store did not start: %s\n", e.c_str());
        return;
    }
    Redis_cluster rc(net, 3, kClusterBase);
    if (std::string e = rc.start(); !e.empty()) {
        std::printf("  Redis Cluster did not start: %s\n", e.c_str());
        return;
    }
    const std::string caddr = net.host(0).addr();
    int app = 400;
    // The client library's default mode sends each request to its master's gateway; the legacy local client
    // (extra rows) sends every request to its own daemon, which forwards it to the master.
    const std::vector<std::string> to_master = {"STORE_BENCH_ROUTE=master"};
    const std::string legacy = ", legacy local client (its daemon forwards)";
    // One client thread: median time per put, beside the floor of any put acknowledged after its replica took
    // it (Relay_floor: as threads of one process, and as a process per host as the daemons are), and ours
    // again with every daemon held to one processor, where no wake-up has to reach another processor.
    {
        const long n1 = std::max(1000L, total / 20);
        Relay_floor floor(net, 0, 1, 2, kRelayPort);
        Relay_floor floor_p(net, 0, 1, 2, kRelayPort + 2, true);
        std::vector<double> om, ol, t, f, fp, pinned;
        for (int rep = 0; rep < 3; rep++) {
            std::vector<int> order = {0, 1, 2, 3, 4, 5};
            std::shuffle(order.begin(), order.end(), rng);
            for (int k : order)
                if (k == 0 || k == 1 || k == 5) {
                    Held_to_one held(k == 5 ? v.pids() : std::vector<pid_t>{});
                    auto r = ours_run(v, "store", 1, 100, n1, app++,
                                      k == 1 ? std::vector<std::string>{} : to_master);
                    if (r.count("store") && few_failed(r["store"], n1) && held.ok())
                        (k == 0 ? om : k == 1 ? ol : pinned).push_back(r["store"].p50_us);
                } else if (k == 2) {
                    auto r = redis_benchmark(net.host(0), caddr, kClusterBase, true, "set", 1, 100, n1);
                    if (r.count("SET"))
                        t.push_back(r["SET"].p50_us);
                } else if (const double us = (k == 3 ? floor : floor_p).median_us(n1); us > 0) {
                    (k == 3 ? f : fp).push_back(us);
                }
        }
        row("three hosts, put 100 B, 1 thread, median time per request", "redis-cluster", median(om),
            median(t), "µs", "≤ 1.5");
        row("three hosts, 100 B relayed client -> master -> replica -> master -> client over plain sockets, "
            "1 thread, median (floor of a put acknowledged after its replica)",
            "redis-cluster", median(f), median(t), "µs",
            "none (shows the acknowledgement order's round trip)");
        row("three hosts, 100 B relayed as above by a process on each host, 1 thread, median",
            "redis-cluster", median(fp), median(t), "µs",
            "none (the same floor with switches between processes, as ours has)");
        row("three hosts, put 100 B, 1 thread, median time per request, every daemon held to one processor",
            "the same daemons unheld", median(pinned), median(om), "µs",
            "none (the share of the time that wake-ups across processors cost on this machine)");
        row("three hosts, put 100 B, 1 thread, median time per request" + legacy, "redis-cluster", median(ol),
            median(t), "µs", "none (the extra hops of forwarding)");
    }
    // Fifty client threads: time per request, and what the servers spent per put.
    struct Case {
        const char* ours_op;
        const char* redis_op;
        int size;
        bool legacy; // the legacy local client (its daemon forwards); else the default mode
        int alt;     // the Redis case it is compared with (Redis runs only the cases that are their own)
        const char* label;
        const char* goal;
    };
    // The 1 KiB read reads what the 1 KiB store wrote (same application); each client's reads read what its
    // own puts wrote.
    const Case cases[] = {
        {"store", "set", 100, false, 0, "three hosts, put 100 B, 50 threads, time per request", "≤ 1.5"},
        {"read", "get", 100, false, 1, "three hosts, get 100 B, 50 threads, time per request", "≤ 1.0"},
        {"store", "set", 1024, false, 2, "three hosts, put 1 KiB, 50 threads, time per request", "≤ 1.5"},
        {"read", "get", 1024, false, 3, "three hosts, get 1 KiB, 50 threads, time per request", "≤ 1.0"},
        {"store", "set", 100, true, 0, "three hosts, put 100 B, 50 threads, time per request", "none"},
        {"read", "get", 100, true, 1, "three hosts, get 100 B, 50 threads, time per request", "none"},
        {"store", "set", 1024, true, 2, "three hosts, put 1 KiB, 50 threads, time per request", "none"},
        {"read", "get", 1024, true, 3, "three hosts, get 1 KiB, 50 threads, time per request", "none"},
    };
    constexpr int kCases = int(std::size(cases));
    // Processor time, system calls and switches per put: [0] the default mode, [1] the legacy client.
    struct Costs {
        std::vector<double> cpu, sys, ctx;
        void add(const Cost& c, long total) {
            cpu.push_back(c.cpu * 1e6 / double(total));
            ctx.push_back(double(c.ctxsw) / double(total));
            if (c.syscalls >= 0)
                sys.push_back(double(c.syscalls) / double(total));
        }
    };
    std::map<int, std::vector<double>> o_rps, t_rps;
    Costs o_cost[2], t_cost;
    for (int rep = 0; rep < 3; rep++) {
        const bool ours_first = rng() % 2 == 0;
        for (int k = 0; k < 2; k++) {
            if ((k == 0) == ours_first) {
                int a = app;
                for (int ci = 0; ci < kCases; ci++) {
                    const Case& c = cases[ci];
                    // A store starts an application of its own, which the read after it reads.
                    if (std::string(c.ours_op) == "store")
                        a = app++;
                    Cost_meter m(v.pids());
                    auto r = ours_run(v, c.ours_op, kThreads, c.size, total, a,
                                      c.legacy ? std::vector<std::string>{} : to_master);
                    const Cost cost = m.stop();
                    if (!r.count(c.ours_op) || !few_failed(r[c.ours_op], total))
                        continue;
                    o_rps[ci].push_back(r[c.ours_op].rps);
                    if (c.size == 100 && std::string(c.ours_op) == "store")
                        o_cost[c.legacy ? 1 : 0].add(cost, total);
                }
            } else {
                for (int ci = 0; ci < kCases; ci++) {
                    const Case& c = cases[ci];
                    if (c.alt != ci)
                        continue;
                    Cost_meter m(rc.pids());
                    auto r = redis_benchmark(net.host(0), caddr, kClusterBase, true, c.redis_op, kThreads,
                                             c.size, total);
                    const Cost cost = m.stop();
                    const std::string key = c.redis_op == std::string("set") ? "SET" : "GET";
                    if (!r.count(key))
                        continue;
                    t_rps[ci].push_back(r[key].rps);
                    if (ci == 0)
                        t_cost.add(cost, total);
                }
            }
        }
    }
    auto cost_rows = [&](int w) {
        const std::string how = w == 0 ? "" : legacy;
        const bool goals = w == 0;
        row("three hosts, server CPU per replicated put (all daemons)" + how, "redis-cluster",
            median(o_cost[w].cpu), median(t_cost.cpu), "µs", goals ? "≤ 100 µs" : "none");
        if (!o_cost[w].sys.empty())
            row("three hosts, system calls per replicated put (all daemons)" + how, "redis-cluster",
                median(o_cost[w].sys), median(t_cost.sys), "calls", goals ? "≤ 6" : "none");
        row("three hosts, context switches per replicated put (all daemons)" + how, "redis-cluster",
            median(o_cost[w].ctx), median(t_cost.ctx), "switches", goals ? "≤ 3" : "none");
    };
    for (int ci = 0; ci < kCases; ci++) {
        const Case& c = cases[ci];
        if (ci == 4) {
            cost_rows(0);
            std::printf("  extra rows%s:\n", legacy.c_str());
        }
        const std::string label = std::string(c.label) + (c.legacy ? legacy : "");
        const double o = median(o_rps[ci]), t = median(t_rps[c.alt]);
        std::printf("  %s: ours %.0f requests/s, redis-cluster %.0f requests/s\n", label.c_str(), o, t);
        row(label, "redis-cluster", o > 0 ? 1e6 / o : 0, t > 0 ? 1e6 / t : 0, "µs", c.goal);
    }
    cost_rows(1);
}

// ---- failover ---------------------------------------------------------------------------------------------

struct Longest {
    int64_t us = 0;    // the longest store into the partition
    int64_t at_us = 0; // when it started, from the mark
    long stores = 0;   // stores into it between the mark and the next
};

struct Slow {
    unsigned partno;
    int64_t at_us; // its start, from the mark
    int64_t us;
};

struct Timeline {
    std::map<int64_t, std::pair<long, long>> tenths;        // tenth of a second -> stored, failed
    std::map<int, std::map<unsigned, int64_t>> first_after; // mark -> partition -> µs to its first store
    std::map<int, std::map<unsigned, Longest>> longest;     // mark -> partition -> its longest store
    std::map<int, std::vector<Slow>> slow;                  // mark -> the stores of 50 ms or more after it
};

Timeline parse_load(const std::string& out) {
    Timeline t;
    std::istringstream in(out);
    std::string tag;
    while (in >> tag) {
        if (tag == "T") {
            long long tenth;
            long ok, failed;
            in >> tenth >> ok >> failed;
            t.tenths[tenth] = {ok, failed};
        } else if (tag == "F") {
            int m;
            unsigned p;
            long long us;
            in >> m >> p >> us;
            t.first_after[m][p] = us;
        } else if (tag == "L") {
            int m;
            unsigned p;
            Longest l;
            in >> m >> p >> l.us >> l.at_us >> l.stores;
            t.longest[m][p] = l;
        } else if (tag == "S") {
            int m;
            Slow w;
            in >> m >> w.partno >> w.at_us >> w.us;
            t.slow[m].push_back(w);
        } else {
            std::string rest;
            std::getline(in, rest);
        }
    }
    return t;
}

// Stores per second over [from, to) µs of the monotonic clock.
double rate(const Timeline& t, int64_t from, int64_t to) {
    long n = 0;
    for (auto it = t.tenths.lower_bound(from / 100000); it != t.tenths.end() && it->first < to / 100000; ++it)
        n += it->second.first;
    return double(n) / (double(to - from) / 1e6);
}

// ---- failure detection -------------------------------------------------------------------------------

// How long the membership tree takes to drop a host, from the heartbeat figures the daemons run with: the
// interval h, the missed beats M a host allows (from its net_perf_factor; the largest of the hosts counts)
// and the tree depth D = floor(log2 n) of n hosts. The root waits M x D ticks with a host missing before it
// forms the new membership. A kill -9 closes the victim's connections at once:
//   a leaf (no successors): its predecessor finds the victim's status connection closed and counts it
//     missing at its next silent tick, at most two ticks after the kill (one for the tick's phase); the root
//     then waits M x D ticks and decides on the next: M x D + 3 ticks;
//   an inner host (the root among them): its successors' status writes and connects fail, every failed tick
//     counting at least one missed beat, so they lose it within M + 1 ticks; the one left without a
//     predecessor acts as root from its next tick and decides after M x D ticks: M + M x D + 3 ticks.
// A host that falls silent without closing its connections (cut off, not killed) is missing only on its
// predecessor's (2M + 2)th silent tick: 2M + 3 + M x D ticks.
struct Detection_bound {
    int n = 0, D = 0, M = kMinMissing, npf = 100;
    double leaf_s() const { return (M * D + 3) * kHeartbeatS; }
    double inner_s() const { return (M + M * D + 3) * kHeartbeatS; }
    double silent_s() const { return (2 * M + 3 + M * D) * kHeartbeatS; }
    double kill_s() const { return std::max(leaf_s(), inner_s()); }
    std::string text() const {
        char t[320];
        std::snprintf(t, sizeof t,
                      "heartbeat %.0f ms, %d missed beats allowed (net_perf_factor %d), tree depth %d for %d "
                      "hosts: kill -9 of a leaf within %.2f s, of an inner host within %.2f s; a silent host "
                      "within %.2f s",
                      kHeartbeatS * 1000, M, npf, D, n, leaf_s(), inner_s(), silent_s());
        return t;
    }
};

// The missed beats a daemon allows at a net_perf_factor, as the membership tree scales them.
int missing_for(int npf) {
    if (npf < 10)
        return kMaxMissing;
    return std::clamp(kMinMissing * 100 / npf, kMinMissing, kMaxMissing);
}

// The bound of the store the hosts run: each daemon's net_perf_factor as it reports it (`vesk show`).
Detection_bound detection_bound(Vesk_hosts& v) {
    Detection_bound b;
    b.n = v.size();
    while ((2 << b.D) <= b.n)
        b.D++;
    b.npf = 100;
    for (int i = 0; i < v.size(); i++) {
        const std::string out = v.tool(i, {"show"}).output;
        const size_t at = out.find("net_perf_factor:");
        if (at == std::string::npos)
            continue;
        const int npf = std::atoi(out.c_str() + at + std::strlen("net_perf_factor:"));
        if (missing_for(npf) > b.M || i == 0) {
            b.M = missing_for(npf);
            b.npf = npf;
        }
    }
    return b;
}

// What host i traced from byte `from` of its trace on.
std::string trace_from(Vesk_hosts& v, int i, size_t from) {
    std::ifstream f(v.home(i) + "/vesk_tlog0.txt");
    f.seekg(std::streamoff(from));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The end of every host's trace now.
std::vector<size_t> trace_ends(Vesk_hosts& v) {
    std::vector<size_t> ends;
    for (int i = 0; i < v.size(); i++) {
        std::ifstream f(v.home(i) + "/vesk_tlog0.txt", std::ios::ate);
        ends.push_back(f ? size_t(f.tellg()) : 0);
    }
    return ends;
}

// Seconds from kill_at (µs) until a survivor traced that the victim was removed from the store (its new
// membership arrived), watched in the survivors' traces every 10 ms; -1 when not within a minute. path gets
// the way the survivors noticed it: its status connection closed, a missing successor, a missing
// predecessor.
double removed_after(Vesk_hosts& v, int victim, const std::string& addr, const std::vector<size_t>& from,
                     int64_t kill_at, std::string* path) {
    double at = -1;
    wait_for(
        [&] {
            for (int i = 0; i < v.size(); i++)
                if (i != victim &&
                    trace_from(v, i, from[size_t(i)]).find("Remote host " + addr + " was removed") !=
                        std::string::npos) {
                    at = double(now_us() - kill_at) / 1e6;
                    return true;
                }
            return false;
        },
        60s, 10ms);
    path->clear();
    for (int i = 0; i < v.size(); i++) {
        if (i == victim)
            continue;
        const std::string tr = trace_from(v, i, from[size_t(i)]);
        if (tr.find("Tr [mtr-rce 0] " + addr) != std::string::npos)
            *path += " status connection closed;";
        if (tr.find("Tr [mtr-tim 2s] " + addr) != std::string::npos)
            *path += " successor missing;";
        if (tr.find("Tr [mtr-tim 2p] " + addr) != std::string::npos)
            *path += " predecessor missing;";
    }
    return at;
}

// Kills of one host after another, the victim started again and joined between them, rounds right after
// the store formed among them: the time from each kill -9 until a survivor has the new membership without
// the victim, and the path on which they noticed it.
void detection(int stores, int rounds) {
    std::printf(
        "\n== failure detection: kill -9 of one host per round, %d stores of three hosts, %d rounds each\n",
        stores, rounds);
    std::vector<double> times;
    double bound = 0;
    for (int s = 0; s < stores; s++) {
        Network net(3);
        Vesk_hosts v(net, 3, VESKD_PATH, VESK_TOOL_PATH, STORE_CLIENT_BIN);
        if (std::string e = v.start(); !e.empty()) {
            std::printf("  our store did not start: %s\n", e.c_str());
            continue;
        }
        const Detection_bound b = detection_bound(v);
        bound = b.kill_s();
        if (s == 0)
            std::printf("  bound: %s\n", b.text().c_str());
        for (int r = 0; r < rounds; r++) {
            const int victim = (s + r) % 3;
            const std::vector<size_t> from = trace_ends(v);
            const int64_t k = now_us();
            v.kill(victim);
            std::string path;
            const double t = removed_after(v, victim, net.host(victim).addr(), from, k, &path);
            const bool gone = t >= 0;
            if (gone)
                times.push_back(t);
            std::printf("  store %d round %d: host %d removed after %s s (bound %.2f s);%s\n", s, r, victim,
                        gone ? std::to_string(t).substr(0, 5).c_str() : "NOT within 60", b.kill_s(),
                        path.c_str());
            if (r + 1 == rounds)
                break;
            if (std::string e = v.restart_and_join(victim); !e.empty() || !v.placed(0, 3, 600s)) {
                std::printf("  host %d did not come back: %s\n", victim,
                            e.empty() ? "not placed" : e.c_str());
                break;
            }
        }
    }
    if (times.empty())
        return;
    std::sort(times.begin(), times.end());
    const size_t over =
        size_t(std::count_if(times.begin(), times.end(), [&](double t) { return t > bound; }));
    std::printf("  %zu kills: fastest %.2f s, median %.2f s, slowest %.2f s; %zu above the bound\n",
                times.size(), times.front(), times[times.size() / 2], times.back(), over);
    char goal[64];
    std::snprintf(goal, sizeof goal, "≤ %.2f s (detection bound), every kill", bound);
    row("kill -9 of a host: slowest detection of " + std::to_string(times.size()) + " kills", "bound",
        times.back(), bound, "s", goal);
}

// Which partitions held their writers during a phase: the longest store into each, for the partitions whose
// master changed in the phase and for those whose master stayed. A partition that stays with its master may
// still take a new replica (a state transfer), which the master map does not show; those are listed by host.
void held_writes(const Timeline& t, int mark, const std::map<unsigned, std::string>& before,
                 const std::map<unsigned, std::string>& after) {
    if (!t.longest.count(mark))
        return;
    struct Group {
        std::vector<std::pair<int64_t, unsigned>> longest;
    };
    std::map<std::string, Group> groups;
    for (const auto& [p, l] : t.longest.at(mark)) {
        const std::string was = before.count(p) ? before.at(p) : "?";
        const std::string is = after.count(p) ? after.at(p) : "?";
        groups[was == is ? "stayed on " + is : "moved from " + was + " to " + is].longest.push_back(
            {l.us, p});
    }
    for (auto& [name, g] : groups) {
        std::sort(g.longest.rbegin(), g.longest.rend());
        long over1 = 0, over100ms = 0;
        for (const auto& [us, p] : g.longest) {
            over1 += us > 1000000;
            over100ms += us > 100000;
        }
        std::string top;
        for (size_t i = 0; i < std::min<size_t>(5, g.longest.size()); i++)
            top += " " + std::to_string(g.longest[i].second) + ":" +
                   std::to_string(g.longest[i].first / 1000) + "ms@" +
                   std::to_string(t.longest.at(mark).at(g.longest[i].second).at_us / 1000);
        std::printf("  held writes, %s: %zu partitions, longest store median %.0f ms; %ld above 100 ms, %ld "
                    "above 1 s; longest:%s\n",
                    name.c_str(), g.longest.size(),
                    g.longest.empty() ? 0.0 : double(g.longest[g.longest.size() / 2].first) / 1000, over100ms,
                    over1, top.c_str());
    }
}

// Where the writers waited after a mark, half a second at a time: the write rate against `before`, and per
// group of partitions (as held_writes groups them) the share of the writers' time spent in stores of 50 ms or
// more within that half second, with the number of partitions such stores went to.
void held_timeline(const Timeline& t, int mark, int64_t mark_us, double before, int64_t until_s,
                   const std::map<unsigned, std::string>& was, const std::map<unsigned, std::string>& is) {
    if (!t.slow.count(mark))
        return;
    constexpr int64_t kStep = 500000;
    auto group = [&](unsigned p) {
        const std::string a = was.count(p) ? was.at(p) : "?", b = is.count(p) ? is.at(p) : "?";
        return a == b ? "stayed " + a : "moved " + a + ">" + b;
    };
    for (int64_t from = 0; from < until_s * 1000000; from += kStep) {
        std::map<std::string, std::pair<double, std::set<unsigned>>> g; // group -> thread-µs, partitions
        for (const Slow& w : t.slow.at(mark)) {
            const int64_t a = std::max(w.at_us, from), b = std::min(w.at_us + w.us, from + kStep);
            if (a >= b)
                continue;
            auto& e = g[group(w.partno)];
            e.first += double(b - a);
            e.second.insert(w.partno);
        }
        std::string line;
        for (const auto& [name, e] : g) {
            char c[160];
            std::snprintf(c, sizeof c, " %s %.0f%% (%zu)", name.c_str(), 100.0 * e.first / (kThreads * kStep),
                          e.second.size());
            line += c;
        }
        const double r = rate(t, mark_us + from, mark_us + from + kStep);
        std::printf("    %5.1f s: rate %3.0f%%; writers held:%s\n", double(from) / 1e6,
                    before > 0 ? 100.0 * r / before : 0.0, line.empty() ? " -" : line.c_str());
    }
}

// With VESK_BENCH_TRACES naming a directory, the daemons' traces are kept there, and the load's report with
// its marks first ("M <mark> <µs of the monotonic clock>"; the load's times count from them).
void keep_traces(Vesk_hosts& v, const std::string& dir, const std::vector<int64_t>& marks,
                 const std::string& load_report) {
    for (int i = 0; i < v.size(); i++)
        std::system(
            ("cp " + v.home(i) + "/vesk_tlog0.txt " + dir + "/trace-" + std::to_string(i) + ".txt").c_str());
    std::ofstream f(dir + "/load.txt");
    for (size_t m = 0; m < marks.size(); m++)
        f << "M " << m << " " << marks[m] << "\n";
    f << load_report;
}

void failover() {
    std::printf("\n== failover: kill -9 of a host under 50 writing client threads\n");
    Network net(3);
    Vesk_hosts v(net, 3, VESKD_PATH, VESK_TOOL_PATH, STORE_CLIENT_BIN);
    if (std::string e = v.start(); !e.empty()) {
        std::printf("  our store did not start: %s\n", e.c_str());
        return;
    }
    const int victim = 1;
    const Detection_bound hb = detection_bound(v);
    std::printf("  detection bound: %s\n", hb.text().c_str());
    std::set<unsigned> parts;
    for (const auto& [p, h] : v.masters(0))
        if (h == net.host(victim).addr())
            parts.insert(p);
    const std::map<unsigned, std::string> at_start = v.masters(0);
    auto load = v.spawn_client(0, {"load", std::to_string(kSvrPort), std::to_string(kThreads), "100", "500"});
    std::this_thread::sleep_for(15s);
    const std::vector<size_t> ends = trace_ends(v);
    const int64_t kill_at = now_us();
    v.kill(victim);
    load->write_line("mark " + std::to_string(kill_at));
    std::string path;
    const double detected = removed_after(v, victim, net.host(victim).addr(), ends, kill_at, &path);
    const bool dropped = detected >= 0;
    std::printf("  ours: host %d removed from the store after %s s (bound %.2f s);%s\n", victim,
                dropped ? std::to_string(detected).substr(0, 5).c_str() : "NOT within 60", hb.kill_s(),
                path.c_str());
    std::this_thread::sleep_for(dropped ? 60s - std::chrono::microseconds(now_us() - kill_at) : 0s);
    const bool two_placed = v.placed(0, 2, 120s);
    const std::map<unsigned, std::string> on_two = v.masters(0);
    const int64_t rejoin_at = now_us();
    load->write_line("mark " + std::to_string(rejoin_at));
    const std::string rj = v.restart_and_join(victim);
    // With VESK_BENCH_STACKS naming a directory, every daemon's thread stacks are taken there every two
    // seconds while the partitions spread again (gdb stops a daemon while it reads it: figures of such a run
    // are not comparable).
    std::atomic<bool> rejoined{false};
    std::thread stacks;
    if (const char* dir = std::getenv("VESK_BENCH_STACKS"))
        stacks = std::thread([&, dir = std::string(dir)] {
            for (int n = 0; !rejoined.load(); n++) {
                for (int i = 0; i < v.size(); i++)
                    if (v.pid(i) > 0)
                        std::system(("gdb -batch -p " + std::to_string(v.pid(i)) +
                                     " -ex 'thread apply all bt 14' >" + dir + "/stacks-" +
                                     std::to_string(i) + "-" + std::to_string(n) + ".txt 2>/dev/null")
                                        .c_str());
                std::this_thread::sleep_for(2s);
            }
        });
    const bool three_placed = rj.empty() && v.placed(0, 3, 600s);
    const int64_t placed_at = now_us();
    rejoined = true;
    if (stacks.joinable())
        stacks.join();
    load->write_line("mark " + std::to_string(placed_at));
    const std::map<unsigned, std::string> on_three = v.masters(0);
    std::this_thread::sleep_for(5s);
    load->write_line("stop");
    load->wait(120s);
    const Timeline t = parse_load(load->output());
    const double before = rate(t, kill_at - 10000000, kill_at);
    double first = -1, all = 0, back = -1;
    if (t.first_after.count(0))
        for (unsigned p : parts) {
            const int64_t us = t.first_after.at(0).at(p);
            if (us < 0) {
                all = -1;
                continue;
            }
            first = first < 0 ? double(us) / 1e6 : std::min(first, double(us) / 1e6);
            if (all >= 0)
                all = std::max(all, double(us) / 1e6);
        }
    for (int64_t s = kill_at; s + 1000000 <= rejoin_at; s += 100000)
        if (rate(t, s, s + 1000000) >= 0.8 * before) {
            back = double(s - kill_at) / 1e6;
            break;
        }
    double low = before;
    for (int64_t s = rejoin_at; s + 1000000 <= placed_at; s += 100000)
        low = std::min(low, rate(t, s, s + 1000000));
    std::printf("  ours: %.0f stores/s before the kill; %zu partitions on the killed host; on two hosts %s\n",
                before, parts.size(), two_placed ? "placed again" : "NOT placed within 60 s + 120 s");
    std::printf(
        "  ours: rejoin %s, spread over three hosts again after %.1f s, lowest write rate meanwhile %.0f/s "
        "(%.0f%% of before)\n",
        rj.empty() ? "ok" : rj.c_str(), three_placed ? double(placed_at - rejoin_at) / 1e6 : -1.0, low,
        before > 0 ? 100.0 * low / before : 0.0);
    std::printf("  after the kill:\n");
    held_writes(t, 0, at_start, on_two);
    held_timeline(t, 0, kill_at, before, 20, at_start, on_two);
    std::printf("  during the rejoin:\n");
    held_writes(t, 1, on_two, on_three);
    if (const char* dir = std::getenv("VESK_BENCH_TRACES"))
        keep_traces(v, dir, {kill_at, rejoin_at, placed_at}, load->output());
    v.stop();

    // Redis Cluster on the same hosts: a master killed the same way.
    Redis_cluster rc(net, 3, kClusterBase);
    double redis_s = -1;
    if (std::string e = rc.start(); !e.empty())
        std::printf("  Redis Cluster did not start: %s\n", e.c_str());
    else if (Redis_server* nd = rc.master_on(victim)) {
        const std::string key = rc.key_on(*nd);
        const int other = (victim + 1) % 3;
        const int64_t k = now_us();
        nd->kill();
        std::string last;
        while (now_us() < k + 120 * 1000000LL) {
            auto r = rc.cli(
                other,
                {"-c", "-h", net.host(other).addr(), "-p", std::to_string(kClusterBase), "set", key, "v"},
                10s);
            if (r.output.find("OK") != std::string::npos) {
                redis_s = double(now_us() - k) / 1e6;
                break;
            }
            last = r.output;
            std::this_thread::sleep_for(20ms);
        }
        if (redis_s < 0) {
            std::printf("  Redis Cluster: no write to key %s succeeded within 120 s; last answer: %s\n",
                        key.c_str(), last.substr(0, 300).c_str());
            // What the survivors think of each other and of their replication links, for the reason.
            std::printf("  cluster nodes:\n%s\n",
                        rc.cli(other, {"-h", net.host(other).addr(), "-p", std::to_string(kClusterBase),
                                       "cluster", "nodes"})
                            .output.c_str());
            for (int h = 0; h < 3; h++)
                for (int port : {kClusterBase, kClusterBase + 1})
                    if (h != victim || port != nd->port()) {
                        const std::string info = rc.cli(h, {"-h", net.host(h).addr(), "-p",
                                                            std::to_string(port), "info", "replication"})
                                                     .output;
                        const size_t at = info.find("master_link_status");
                        if (at != std::string::npos)
                            std::printf("  %s:%d %s\n", net.host(h).addr().c_str(), port,
                                        info.substr(at, info.find('\n', at) - at).c_str());
                    }
        }
    } else {
        std::printf("  Redis Cluster: no master found on host %d\n", victim);
    }
    char bound[64], plus[64];
    std::snprintf(bound, sizeof bound, "≤ %.2f s (detection bound)", hb.kill_s());
    std::snprintf(plus, sizeof plus, "≤ %.2f s (bound + 1 s)", hb.kill_s() + 1);
    row("kill -9 of a host: first write to its partitions succeeds", "redis-cluster", first, redis_s, "s",
        bound);
    row("kill -9 of a host: every partition writable", "redis-cluster", all, redis_s, "s", plus);
    row("kill -9 of a host: write rate back to 80%", "redis-cluster", back, redis_s, "s", plus);
}

// Voluntary and involuntary context switches of the daemons' threads, summed by thread name.
std::map<std::string, long long> thread_switches(const std::vector<pid_t>& pids) {
    std::map<std::string, long long> out;
    for (pid_t p : pids) {
        const std::string dir = "/proc/" + std::to_string(p) + "/task";
        std::error_code ec;
        for (const auto& t : std::filesystem::directory_iterator(dir, ec)) {
            std::string name = slurp(t.path().string() + "/comm");
            while (!name.empty() && name.back() == '\n')
                name.pop_back();
            std::istringstream in(slurp(t.path().string() + "/status"));
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                    line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    out[name] += std::atoll(line.substr(line.find(':') + 1).c_str());
        }
    }
    return out;
}

// perf with argv (from its command word on) attached to the daemons, given half a second to attach; -1
// without perf.
pid_t spawn_perf(const std::vector<pid_t>& pids, std::vector<std::string> argv) {
    if (access("/usr/bin/perf", X_OK) != 0)
        return -1;
    std::string list;
    for (pid_t p : pids)
        list += (list.empty() ? "" : ",") + std::to_string(p);
    argv.insert(argv.begin(), "perf");
    argv.insert(argv.end(), {"-p", list});
    std::vector<char*> av;
    for (auto& a : argv)
        av.push_back(a.data());
    av.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/usr/bin/perf", nullptr, nullptr, av.data(), environ) != 0)
        return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return pid;
}

// perf trace's summary of the daemons' system calls into path, until the returned process is interrupted.
pid_t start_syscall_trace(const std::vector<pid_t>& pids, const std::string& path) {
    return spawn_perf(pids, {"trace", "-s", "-o", path});
}

// Time the daemons' threads spent runnable but waiting for a processor (schedstat), in seconds.
double runq_wait_s(const std::vector<pid_t>& pids) {
    double s = 0;
    for (pid_t p : pids) {
        std::error_code ec;
        for (const auto& t :
             std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
            std::istringstream in(slurp(t.path().string() + "/schedstat"));
            unsigned long long run = 0, wait = 0;
            if (in >> run >> wait)
                s += double(wait) * 1e-9;
        }
    }
    return s;
}

// perf record of the daemons (call graphs) into path until stop_record; nothing without a path or perf.
pid_t start_record(const std::vector<pid_t>& pids, const std::string& path) {
    if (path.empty())
        return -1;
    // PROBE_CALLGRAPH=dwarf for a daemon built without frame pointers (larger records).
    const char* cg = std::getenv("PROBE_CALLGRAPH");
    std::vector<std::string> argv = {"record", "-q", "--call-graph", cg && *cg ? cg : "fp", "-o", path};
    // PROBE_RECORD_EVENT: what to sample (e.g. syscalls:sys_enter_futex) instead of processor time.
    if (const char* ev = std::getenv("PROBE_RECORD_EVENT"); ev && *ev)
        argv.insert(argv.end(), {"-e", ev});
    return spawn_perf(pids, std::move(argv));
}

void stop_record(pid_t pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGINT);
    int st = 0;
    waitpid(pid, &st, 0);
}

// Ours only, for comparing daemon builds on a shared machine: each repetition starts the hosts (three, or
// PROBE_HOSTS) once per build named in VESKD_PROBE (comma-separated paths; default the build beside this
// bench), in a random order, and measures the one-thread median put, and the fifty-thread put's (then get's)
// processor time, system calls and context switches per request of all daemons. No Redis, no ratio: the lines
// are to be compared between builds.
// TCP segments sent from the daemons' hosts (each daemon's network namespace, its /proc/<pid>/net/snmp),
// summed: with the system calls, what the peer transport puts on the wire per request (data and bare
// acknowledgements alike).
long long out_segments(const std::vector<pid_t>& pids) {
    long long sum = 0;
    for (pid_t p : pids) {
        std::istringstream in(slurp("/proc/" + std::to_string(p) + "/net/snmp"));
        std::string line, names;
        while (std::getline(in, line)) {
            if (line.rfind("Tcp:", 0) != 0)
                continue;
            if (names.empty()) {
                names = line;
                continue;
            }
            std::istringstream n(names), v(line);
            std::string name, value;
            while (n >> name && v >> value)
                if (name == "OutSegs")
                    sum += std::atoll(value.c_str());
            break;
        }
    }
    return sum;
}

void probe(long total) {
    std::vector<std::string> bins;
    const char* env = std::getenv("VESKD_PROBE");
    std::string list = env && *env ? env : VESKD_PATH;
    for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at)
            bins.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    const char* reps_env = std::getenv("PROBE_REPS");
    const int reps = reps_env ? std::atoi(reps_env) : 3;
    const char* route = std::getenv("PROBE_ROUTE");
    const std::vector<std::string> route_env = route && std::string(route) == "local"
                                                   ? std::vector<std::string>{}
                                                   : std::vector<std::string>{"STORE_BENCH_ROUTE=master"};
    // The calls counted one by one with PROBE_SYSCALLS: what a put costs, by call.
    std::vector<std::string> calls;
    if (std::getenv("PROBE_SYSCALLS"))
        for (const char* c : {"sendto", "recvfrom", "sendmsg", "recvmsg", "writev", "readv", "write", "read",
                              "futex", "sched_yield", "clone3", "nanosleep", "clock_nanosleep", "poll",
                              "epoll_wait", "mmap", "munmap", "madvise"})
            calls.push_back(std::string("syscalls:sys_enter_") + c);
    // PROBE_EVENTS: further perf events (comma-separated, e.g. page-faults,task-clock) printed per request.
    std::vector<std::string> extra_events;
    if (const char* ev = std::getenv("PROBE_EVENTS"))
        for (std::string list = ev; !list.empty();) {
            const size_t comma = std::min(list.find(','), list.size());
            if (comma > 0)
                extra_events.push_back(list.substr(0, comma));
            list.erase(0, std::min(comma + 1, list.size()));
        }
    calls.insert(calls.end(), extra_events.begin(), extra_events.end());
    auto print_events = [&](const Cost& c, int rep, const std::string& bin, const char* what) {
        if (extra_events.empty())
            return;
        std::string by;
        for (const std::string& e : extra_events) {
            char one[120];
            std::snprintf(one, sizeof one, " %s %.3f", e.c_str(),
                          c.events.count(e) ? double(c.events.at(e)) / double(total) : -1.0);
            by += one;
        }
        std::printf("probe rep %d %s: per %s:%s\n", rep, bin.c_str(), what, by.c_str());
    };
    const char* hosts_env = std::getenv("PROBE_HOSTS");
    const int hosts = hosts_env && std::atoi(hosts_env) == 1 ? 1 : 3;
    const char* record_dir = std::getenv("PROBE_RECORD");
    int app = 500;
    for (int rep = 0; rep < reps; rep++) {
        std::vector<size_t> order(bins.size());
        for (size_t i = 0; i < order.size(); i++)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t bi : order) {
            Network net(hosts);
            Vesk_hosts v(net, hosts, bins[bi], VESK_TOOL_PATH, STORE_CLIENT_BIN);
            if (std::string e = v.start(); !e.empty()) {
                std::printf("probe %s: did not start: %s\n", bins[bi].c_str(), e.c_str());
                continue;
            }
            const long n1 = std::max(1000L, total / 20);
            auto record_name = [&](const char* op) {
                return record_dir ? std::string(record_dir) + "/probe-" + std::to_string(rep) + "-" +
                                        std::to_string(bi) + "-" + op + ".data"
                                  : std::string();
            };
            // The one-thread put: what the daemons spend on one put when nothing overlaps it.
            const long long seg1 = out_segments(v.pids());
            Cost_meter m1(v.pids(), calls);
            pid_t recorder1 = start_record(v.pids(), record_name("put1"));
            auto r1 = ours_run(v, "store", 1, 100, n1, app++, route_env);
            stop_record(recorder1);
            const Cost c1 = m1.stop();
            std::printf(
                "probe rep %d %s: 1 thread, per put: cpu %.1f us, calls %.2f, switches %.2f, TCP segments "
                "%.2f\n",
                rep, bins[bi].c_str(), c1.cpu * 1e6 / double(n1),
                c1.syscalls >= 0 ? double(c1.syscalls) / double(n1) : -1.0, double(c1.ctxsw) / double(n1),
                double(out_segments(v.pids()) - seg1) / double(n1));
            const bool trace = std::getenv("PROBE_TRACE") != nullptr;
            const auto sw0 = trace ? thread_switches(v.pids()) : std::map<std::string, long long>{};
            pid_t tracer = trace ? start_syscall_trace(v.pids(), "/tmp/vesk-probe-trace.txt") : -1;
            const double rq0 = runq_wait_s(v.pids());
            Cost_meter m(v.pids(), calls);
            const long long seg0 = out_segments(v.pids());
            pid_t recorder = start_record(v.pids(), record_name("put"));
            const int put_app = app++;
            auto r = ours_run(v, "store", kThreads, 100, total, put_app, route_env);
            stop_record(recorder);
            const Cost c = m.stop();
            const double segs = double(out_segments(v.pids()) - seg0) / double(total);
            const double rq = runq_wait_s(v.pids()) - rq0;
            if (trace) {
                if (tracer > 0) {
                    kill(tracer, SIGINT);
                    int st = 0;
                    waitpid(tracer, &st, 0);
                    std::printf("%s\n", slurp("/tmp/vesk-probe-trace.txt").c_str());
                }
                // Switches per put by thread name, all daemons together.
                const auto sw1 = thread_switches(v.pids());
                for (const auto& [name, n] : sw1) {
                    const long long d = n - (sw0.count(name) ? sw0.at(name) : 0);
                    if (d * 100 >= total)
                        std::printf("  switches %-16s %.3f per put\n", name.c_str(),
                                    double(d) / double(total));
                }
            }
            std::printf(
                "probe rep %d %s: 1-thread p50 %.0f us; 50 threads %.0f puts/s, cpu %.1f us, calls %.2f, "
                "switches %.2f, TCP segments %.2f, waiting for a processor %.1f us per put; p50 %.0f us, p99 "
                "%.0f us\n",
                rep, bins[bi].c_str(), r1.count("store") ? r1["store"].p50_us : -1.0,
                r.count("store") ? r["store"].rps : -1.0, c.cpu * 1e6 / double(total),
                c.syscalls >= 0 ? double(c.syscalls) / double(total) : -1.0, double(c.ctxsw) / double(total),
                segs, rq * 1e6 / double(total), r.count("store") ? r["store"].p50_us : -1.0,
                r.count("store") ? r["store"].p99_us : -1.0);
            print_events(c, rep, bins[bi], "put");
            if (!calls.empty()) {
                std::string by;
                for (const auto& [ev, n] : c.events)
                    if (ev.rfind("syscalls:sys_enter_", 0) == 0 && n * 1000 >= total) {
                        char one[80];
                        std::snprintf(one, sizeof one, " %s %.3f", ev.substr(19).c_str(),
                                      double(n) / double(total));
                        by += one;
                    }
                std::printf("probe rep %d %s: calls per put:%s\n", rep, bins[bi].c_str(), by.c_str());
            }
            // The fifty-thread get of what the put stored.
            Cost_meter mg(v.pids(), extra_events);
            recorder = start_record(v.pids(), record_name("get"));
            auto g = ours_run(v, "read", kThreads, 100, total, put_app, route_env);
            stop_record(recorder);
            const Cost cg = mg.stop();
            std::printf(
                "probe rep %d %s: 50 threads %.0f gets/s, cpu %.1f us, calls %.2f, switches %.2f per get\n",
                rep, bins[bi].c_str(), g.count("read") ? g["read"].rps : -1.0, cg.cpu * 1e6 / double(total),
                cg.syscalls >= 0 ? double(cg.syscalls) / double(total) : -1.0,
                double(cg.ctxsw) / double(total));
            print_events(cg, rep, bins[bi], "get");
            std::fflush(stdout);
            v.stop();
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "one,memory,three,failover,detect";
    const long objects = argc > 2 ? std::atol(argv[2]) : 1000000;
    const long total = argc > 3 ? std::atol(argv[3]) : 200000;
    std::printf(
        "bench_store_path: ratio = ours / Redis (below 1: ours faster or smaller; for memory given back, "
        "Redis's share / ours)\n");
    std::string why;
    if (!Network::available(&why)) {
        std::printf("bench_store_path skipped: %s\n", why.c_str());
        return 0;
    }
    auto has = [&](const char* w) {
        return ("," + which + ",").find(std::string(",") + w + ",") != std::string::npos;
    };
    if (has("one") || has("memory")) {
        One_host o;
        if (std::string e = o.start(); !e.empty())
            std::printf("one host: %s\n", e.c_str());
        else {
            if (has("memory"))
                one_host_memory(o, objects);
            if (has("one"))
                one_host_cpu(o, total);
        }
    }
    if (has("three"))
        three_hosts(total);
    if (has("failover"))
        failover();
    if (has("detect"))
        detection(2, 3);
    if (has("probe"))
        probe(total);
    std::printf("\n");
    for (const std::string& l : summary)
        std::printf("%s\n", l.c_str());
    return 0;
}

// The store's data path end to end, beside Redis in the same run: real veskd daemons on namespace hosts,
// driven by the client library (store_bench_client), and redis-server driven by redis-benchmark or by a
// pipelined connection of our own, on the same hosts with the same value sizes and concurrency.
//
//   one host     a daemon mastering every partition beside one redis-server (redis-benchmark --threads 4):
//                50 client threads storing and reading 100 B objects, server processor time per request
//                (from /proc/<pid>/stat).
//   memory       on the same host: the resident size of an idle daemon; resident bytes per object with
//                1,000,000 objects of 100 B; the share of that memory given back right after every object was
//                removed, 10 s and 60 s later.
//   three hosts  three daemons, one replica per partition, beside a Redis Cluster of three masters with a
//                replica each on the same hosts (redis-benchmark --cluster --threads 4): median time per put
//                of 100 B from one client thread; time per request of 50 threads storing and reading 100 B
//                and 1 KiB; processor time per replicated put of all daemons (all servers), and system
//                calls and context switches per put from perf stat (context switches from /proc without it).
//   failover     50 client threads store without pause while a daemon is killed with SIGKILL: the time until
//                the first store into one of its partitions succeeds, until every one of its partitions took
//                a store, and until the write rate is back at 80% of the rate before; then the daemon is
//                started again and joins, and the time until the partitions are spread over three hosts again
//                and the lowest write rate meanwhile. Beside: a Redis Cluster master killed the same way
//                (cluster-node-timeout 5000) until a write to one of its slots succeeds (its replica takes
//                every slot at once).
//
// Each throughput case runs three times, ours and Redis's interleaved at random, and keeps the medians; a
// memory or failover case runs once. Ends with one line per case:
//   ratio <case>: ours / <alternative> = <ours / alternative> (ours <figure>, <alternative> <figure>; goal
//   ...)
// so a ratio below 1 means ours is faster or smaller. Needs root (namespaces), redis-server, redis-cli and
// redis-benchmark; perf for system calls.
// Usage: bench_store_path [one,memory,three,failover] [objects] [requests per 50-thread case]
#include "store_hosts.h"

#include <cmath>
#include <cstdlib>
#include <random>

using namespace store_bench;

namespace {

constexpr int kThreads = 50;
constexpr int kRedisPort = 6379;
constexpr int kClusterBase = 7000;
// The failure detection of the membership tree with its default heartbeat parameters: the bound within
// which the first store into a killed host's partitions is to succeed; every partition and the write rate
// are to follow within a second of it.
constexpr double kHeartbeatBoundS = 8.3;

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

std::map<std::string, Phase> ours_run(Vesk_hosts& v, const std::string& phases, int threads, int size,
                                      long total, int app) {
    const RunResult r = v.client(0,
                                 {"run", std::to_string(kSvrPort), phases, std::to_string(threads),
                                  std::to_string(size), std::to_string(total), std::to_string(app)},
                                 std::chrono::minutes(20));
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
                                                    long total) {
    std::vector<std::string> argv = {"redis-benchmark", "-h", addr, "-p", std::to_string(port)};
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
    Vesk_hosts v{net, 1, VESKD_PATH, VESK_TOOL_PATH, STORE_CLIENT_BIN};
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
    int app = 300;
    for (int rep = 0; rep < 3; rep++) {
        const bool ours_first = rng() % 2 == 0;
        for (int k = 0; k < 2; k++) {
            if ((k == 0) == ours_first) {
                const int a = app++;
                for (const char* op : {"store", "read"}) {
                    Cost_meter m({o.v.pid(0)});
                    auto r = ours_run(o.v, op, kThreads, 100, total, a);
                    const Cost c = m.stop();
                    if (r.count(op) && few_failed(r[op], total)) {
                        ours[op].push_back(c.cpu * 1e6 / double(total));
                        ours_rps[op].push_back(r[op].rps);
                    }
                }
            } else {
                for (const char* op : {"set", "get"}) {
                    Cost_meter m({o.redis->pid()});
                    auto r = redis_benchmark(o.net.host(0), "127.0.0.1", kRedisPort, false, op, kThreads, 100,
                                             total);
                    const Cost c = m.stop();
                    const std::string key = std::string(op) == "set" ? "SET" : "GET";
                    if (r.count(key)) {
                        theirs[op == std::string("set") ? "store" : "read"].push_back(c.cpu * 1e6 /
                                                                                      double(total));
                        theirs_rps[op == std::string("set") ? "store" : "read"].push_back(r[key].rps);
                    }
                }
            }
        }
    }
    for (const char* op : {"store", "read"}) {
        std::printf("  %s: ours %.0f requests/s, redis-server %.0f requests/s\n", op, median(ours_rps[op]),
                    median(theirs_rps[op]));
        row(std::string("one host, 50 threads, ") + (op == std::string("store") ? "put" : "get") +
                " 100 B, server CPU per request",
            "redis-server", median(ours[op]), median(theirs[op]), "µs", "≤ 1 (≤ redis-server)");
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
    // One client thread: median time per put.
    {
        const long n1 = std::max(1000L, total / 20);
        std::vector<double> o, t;
        for (int rep = 0; rep < 3; rep++) {
            const bool ours_first = rng() % 2 == 0;
            for (int k = 0; k < 2; k++)
                if ((k == 0) == ours_first) {
                    auto r = ours_run(v, "store", 1, 100, n1, app++);
                    if (r.count("store") && few_failed(r["store"], n1))
                        o.push_back(r["store"].p50_us);
                } else {
                    auto r = redis_benchmark(net.host(0), caddr, kClusterBase, true, "set", 1, 100, n1);
                    if (r.count("SET"))
                        t.push_back(r["SET"].p50_us);
                }
        }
        row("three hosts, put 100 B, 1 thread, median time per request", "redis-cluster", median(o),
            median(t), "µs", "≤ 1.5");
    }
    // Fifty client threads: time per request, and what the servers spent per put.
    struct Case {
        const char* ours_op;
        const char* redis_op;
        int size;
    };
    // The 1 KiB read reads what the 1 KiB store wrote (same application).
    const Case cases[] = {
        {"store", "set", 100}, {"read", "get", 100}, {"store", "set", 1024}, {"read", "get", 1024}};
    constexpr int kCases = int(std::size(cases));
    std::map<int, std::vector<double>> o_rps, t_rps;
    std::vector<double> o_cpu, t_cpu, o_sys, t_sys, o_ctx, t_ctx;
    for (int rep = 0; rep < 3; rep++) {
        const bool ours_first = rng() % 2 == 0;
        for (int k = 0; k < 2; k++) {
            if ((k == 0) == ours_first) {
                int a = app++;
                for (int ci = 0; ci < kCases; ci++) {
                    const Case& c = cases[ci];
                    if (ci == 2)
                        a = app++;
                    Cost_meter m(v.pids());
                    auto r = ours_run(v, c.ours_op, kThreads, c.size, total, a);
                    const Cost cost = m.stop();
                    if (!r.count(c.ours_op) || !few_failed(r[c.ours_op], total))
                        continue;
                    o_rps[ci].push_back(r[c.ours_op].rps);
                    if (ci == 0) {
                        o_cpu.push_back(cost.cpu * 1e6 / double(total));
                        o_ctx.push_back(double(cost.ctxsw) / double(total));
                        if (cost.syscalls >= 0)
                            o_sys.push_back(double(cost.syscalls) / double(total));
                    }
                }
            } else {
                for (int ci = 0; ci < kCases; ci++) {
                    const Case& c = cases[ci];
                    Cost_meter m(rc.pids());
                    auto r = redis_benchmark(net.host(0), caddr, kClusterBase, true, c.redis_op, kThreads,
                                             c.size, total);
                    const Cost cost = m.stop();
                    const std::string key = c.redis_op == std::string("set") ? "SET" : "GET";
                    if (!r.count(key))
                        continue;
                    t_rps[ci].push_back(r[key].rps);
                    if (ci == 0) {
                        t_cpu.push_back(cost.cpu * 1e6 / double(total));
                        t_ctx.push_back(double(cost.ctxsw) / double(total));
                        if (cost.syscalls >= 0)
                            t_sys.push_back(double(cost.syscalls) / double(total));
                    }
                }
            }
        }
    }
    const char* labels[] = {"three hosts, put 100 B, 50 threads, time per request",
                            "three hosts, get 100 B, 50 threads, time per request",
                            "three hosts, put 1 KiB, 50 threads, time per request",
                            "three hosts, get 1 KiB, 50 threads, time per request"};
    const char* goals[] = {"≤ 1.5", "≤ 1.0", "≤ 1.5", "≤ 1.0"};
    for (int ci = 0; ci < kCases; ci++) {
        const double o = median(o_rps[ci]), t = median(t_rps[ci]);
        std::printf("  %s: ours %.0f requests/s, redis-cluster %.0f requests/s\n", labels[ci], o, t);
        row(labels[ci], "redis-cluster", o > 0 ? 1e6 / o : 0, t > 0 ? 1e6 / t : 0, "µs", goals[ci]);
    }
    row("three hosts, server CPU per replicated put (all daemons)", "redis-cluster", median(o_cpu),
        median(t_cpu), "µs", "≤ 100 µs");
    if (!o_sys.empty())
        row("three hosts, system calls per replicated put (all daemons)", "redis-cluster", median(o_sys),
            median(t_sys), "calls", "≤ 6");
    row("three hosts, context switches per replicated put (all daemons)", "redis-cluster", median(o_ctx),
        median(t_ctx), "switches", "≤ 3");
}

// ---- failover ---------------------------------------------------------------------------------------------

struct Timeline {
    std::map<int64_t, std::pair<long, long>> tenths;        // tenth of a second -> stored, failed
    std::map<int, std::map<unsigned, int64_t>> first_after; // mark -> partition -> µs to its first store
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

void failover() {
    std::printf("\n== failover: kill -9 of a host under 50 writing client threads\n");
    Network net(3);
    Vesk_hosts v(net, 3, VESKD_PATH, VESK_TOOL_PATH, STORE_CLIENT_BIN);
    if (std::string e = v.start(); !e.empty()) {
        std::printf("  our store did not start: %s\n", e.c_str());
        return;
    }
    const int victim = 1;
    std::set<unsigned> parts;
    for (const auto& [p, h] : v.masters(0))
        if (h == net.host(victim).addr())
            parts.insert(p);
    auto load = v.spawn_client(0, {"load", std::to_string(kSvrPort), std::to_string(kThreads), "100", "500"});
    std::this_thread::sleep_for(15s);
    const int64_t kill_at = now_us();
    v.kill(victim);
    load->write_line("mark " + std::to_string(kill_at));
    std::this_thread::sleep_for(60s);
    const bool two_placed = v.placed(0, 2, 120s);
    const int64_t rejoin_at = now_us();
    load->write_line("mark " + std::to_string(rejoin_at));
    const std::string rj = v.restart_and_join(victim);
    const bool three_placed = rj.empty() && v.placed(0, 3, 600s);
    const int64_t placed_at = now_us();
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
    std::snprintf(bound, sizeof bound, "≤ %.1f s (heartbeat bound)", kHeartbeatBoundS);
    std::snprintf(plus, sizeof plus, "≤ %.1f s (bound + 1 s)", kHeartbeatBoundS + 1);
    row("kill -9 of a host: first write to its partitions succeeds", "redis-cluster", first, redis_s, "s",
        bound);
    row("kill -9 of a host: every partition writable", "redis-cluster", all, redis_s, "s", plus);
    row("kill -9 of a host: write rate back to 80%", "redis-cluster", back, redis_s, "s", plus);
}

} // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "one,memory,three,failover";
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
    std::printf("\n");
    for (const std::string& l : summary)
        std::printf("%s\n", l.c_str());
    return 0;
}

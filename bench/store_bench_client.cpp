// The client side of the store benchmark (bench_store_path): threads of the real client library, each with
// its own handle, as a local client of the service on 127.0.0.1:PORT.
//
//   store_bench_client run PORT PHASES THREADS SIZE TOTAL APP
//       PHASES is a comma list of store, read and remove. Each phase has every thread work through
//       TOTAL / THREADS keys of its own (the same keys in every phase: read and remove find what store made)
//       and prints one line:
//           <phase> <requests per second> <failed requests> <median µs> <99th percentile µs>
//   store_bench_client load PORT THREADS SIZE APP
//       Stores SIZE-byte objects under fresh keys without pause until a line "stop" arrives on standard
//       input; a line "mark <µs>" (the monotonic clock, as the benchmark read it) names a moment to report
//       on. At the end it prints, per 100 ms of the monotonic clock, "T <tenth of a second> <stored>
//       <failed>", and for every mark and every partition "F <mark> <partition> <µs from the mark to the
//       first store into it that started at or after the mark, -1 for none>" and "L <mark> <partition>
//       <longest store in µs> <its start, µs from the mark> <stores>" over the stores that started between
//       that mark and the next, and "S <mark> <partition> <start, µs from the mark> <µs>" for each of those
//       stores that took 50 ms or more.
//       With STORE_BENCH_ROUTE=master in the environment each request goes to its master's gateway.
//   store_bench_client count
//       Prints "N <objects>", the objects of the store as the daemon whose home VESK_HOME names reports them.
//   store_bench_client masters
//       Prints "P <partition> <address of its master>" for every partition, from the region map of the
//       daemon whose home VESK_HOME names (management library).
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk/climgt.h"
#include "vesk/vesklib.h"

namespace {

int64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int masters() {
    static MGTI_HMP_ENTRY map[MGTI_MAX_NPART];
    if (Climgt_init() != 1 || Climgt_get_hmp_status(map) != 1) {
        std::printf("ERR map\n");
        return 1;
    }
    for (unsigned p = 0; p < MGTI_MAX_NPART; p++) {
        in_addr a{htonl(map[p].master)};
        std::printf("P %u %s\n", p, inet_ntoa(a));
    }
    return 0;
}

// A home of our own naming the service port; the library is a local client of that daemon.
std::string start_library(unsigned port) {
    char tmpl[] = "/tmp/vesk-store-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return "";
    const std::string dir = tmpl;
    std::ofstream(dir + "/vesk_params.txt") << "svr_port          " << port << "\n";
    // The legacy local client sends every request to the daemon of its own host, which forwards it to the
    // partition's master; with STORE_BENCH_ROUTE=master the library runs in its default mode and sends each
    // request to the gateway of the key's master itself, as a cluster client of Redis does.
    const char* route = std::getenv("STORE_BENCH_ROUTE");
    const bool to_master = route != nullptr && std::strcmp(route, "master") == 0;
    std::ofstream(dir + "/vesk_client_params.txt")
        << (to_master ? "runas_remcli      0\n" : "runas_remcli      2\n")
        << "stats_interval    0\nmax_svr_conn      32\n";
    setenv("VESK_HOME", (dir + "/").c_str(), 1);
    if (Vesklib_init() != 1) {
        std::filesystem::remove_all(dir);
        return "";
    }
    return dir;
}

VESK_OBJKEY key_of(uint32_t app, uint32_t thread, uint32_t i) {
    VESK_OBJKEY k{};
    k.app_id = app;
    k.obj_id.u32_comp[0] = thread;
    k.obj_id.u32_comp[1] = i;
    return k;
}

// The load's keys: every thread goes through the partitions in an order of its own. With key_of the
// partition follows thread ^ i, so all threads wrote the same partitions at about the same time: one
// partition that was held stopped every thread at once, and a partition was written again only when that wave
// came round to it (seconds later), which is what a partition's first write after a failover then measured.
VESK_OBJKEY load_key_of(uint32_t app, uint32_t thread, uint32_t i) {
    return key_of(app, thread, i * 0x9E3779B1u + thread * 0x85EBCA6Bu);
}

int op_store(VESKLIB_HANDLE h, const VESK_OBJKEY& k, std::vector<char>& buf) {
    return Vesklib_store_obj(h, 0, buf.data(), uint32_t(buf.size()), 0, k);
}

int op_read(VESKLIB_HANDLE h, const VESK_OBJKEY& k, std::vector<char>& buf) {
    uint32_t len = 0;
    const int rc = Vesklib_read_obj(h, 0, &len, k);
    if (rc != 1)
        return rc;
    if (len != buf.size())
        return -1;
    return len == 0 ? 1 : Vesklib_get_read_data(h, buf.data(), len);
}

int op_remove(VESKLIB_HANDLE h, const VESK_OBJKEY& k, std::vector<char>&) {
    return Vesklib_remove_obj(h, 0, k);
}

int run(unsigned port, const std::string& phases, int threads, uint32_t size, long total, uint32_t app) {
    const std::string dir = start_library(port);
    if (dir.empty()) {
        std::fprintf(stderr, "client library did not start\n");
        return 1;
    }
    const std::map<std::string, int (*)(VESKLIB_HANDLE, const VESK_OBJKEY&, std::vector<char>&)> ops = {
        {"store", op_store}, {"read", op_read}, {"remove", op_remove}};
    const long per = total / threads;
    long all_errors = 0;
    size_t from = 0;
    while (from <= phases.size()) {
        size_t to = phases.find(',', from);
        if (to == std::string::npos)
            to = phases.size();
        const std::string name = phases.substr(from, to - from);
        from = to + 1;
        auto op = ops.find(name);
        if (op == ops.end()) {
            std::fprintf(stderr, "unknown phase %s\n", name.c_str());
            return 2;
        }
        std::atomic<long> errors{0};
        std::vector<std::vector<float>> lat(static_cast<size_t>(threads));
        std::vector<std::thread> ts;
        // The threads wait for the start asleep: a start spun out in yields would be counted as the client's
        // system calls and switches (the benchmark counts those of the whole client program).
        std::latch ready(threads), go(1);
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&, t] {
                VESKLIB_HANDLE h = Vesklib_open();
                std::vector<char> buf(size, char('a' + t % 26));
                std::vector<float>& mine = lat[size_t(t)];
                mine.reserve(size_t(per));
                ready.count_down();
                go.wait();
                for (long i = 0; i < per; ++i) {
                    const VESK_OBJKEY k = key_of(app, uint32_t(t), uint32_t(i));
                    const int64_t t0 = now_us();
                    if (op->second(h, k, buf) != 1)
                        errors++;
                    mine.push_back(float(now_us() - t0));
                }
                Vesklib_close(h);
            });
        ready.wait();
        const int64_t start = now_us();
        go.count_down();
        for (auto& th : ts)
            th.join();
        const double secs = double(now_us() - start) / 1e6;
        std::vector<float> all;
        for (auto& v : lat)
            all.insert(all.end(), v.begin(), v.end());
        std::sort(all.begin(), all.end());
        const double p50 = all.empty() ? 0 : all[all.size() / 2];
        const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
        std::printf("%s %.0f %ld %.0f %.0f\n", name.c_str(), double(per * threads) / secs, errors.load(), p50,
                    p99);
        std::fflush(stdout);
        all_errors += errors.load();
    }
    std::filesystem::remove_all(dir);
    return all_errors == 0 ? 0 : 1;
}

int load(unsigned port, int threads, uint32_t size, uint32_t app) {
    const std::string dir = start_library(port);
    if (dir.empty()) {
        std::fprintf(stderr, "client library did not start\n");
        return 1;
    }
    struct Done {
        int64_t start;
        int64_t end;
        uint16_t partno;
        bool ok;
    };
    std::vector<std::vector<Done>> done(static_cast<size_t>(threads));
    std::atomic<bool> stop{false};
    std::vector<int64_t> marks;
    std::mutex marks_mu;
    std::thread input([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.rfind("mark ", 0) == 0) {
                std::lock_guard<std::mutex> g(marks_mu);
                marks.push_back(std::stoll(line.substr(5)));
            } else if (line == "stop")
                break;
        }
        stop = true;
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            VESKLIB_HANDLE h = Vesklib_open();
            std::vector<char> buf(size, char('a' + t % 26));
            for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                const VESK_OBJKEY k = load_key_of(app, uint32_t(t), i);
                const int64_t t0 = now_us();
                const bool ok = Vesklib_store_obj(h, 0, buf.data(), size, 0, k) == 1;
                done[size_t(t)].push_back({t0, now_us(), uint16_t(Vesklib_get_partno(k)), ok});
            }
            Vesklib_close(h);
        });
    for (auto& th : ts)
        th.join();
    input.join();
    std::map<int64_t, std::pair<long, long>> tenths;
    for (const auto& v : done)
        for (const Done& d : v) {
            auto& c = tenths[d.end / 100000];
            (d.ok ? c.first : c.second)++;
        }
    for (const auto& [tenth, c] : tenths)
        std::printf("T %lld %ld %ld\n", (long long)tenth, c.first, c.second);
    for (size_t m = 0; m < marks.size(); m++) {
        std::vector<int64_t> first(MGTI_MAX_NPART, -1);
        for (const auto& v : done)
            for (const Done& d : v)
                if (d.ok && d.start >= marks[m] &&
                    (first[d.partno] < 0 || d.end - marks[m] < first[d.partno]))
                    first[d.partno] = d.end - marks[m];
        for (unsigned p = 0; p < MGTI_MAX_NPART; p++)
            std::printf("F %zu %u %lld\n", m, p, (long long)first[p]);
        // The longest store into each partition that started between this mark and the next: which
        // partitions held their writers, and for how long.
        const int64_t until = m + 1 < marks.size() ? marks[m + 1] : INT64_MAX;
        std::vector<int64_t> longest(MGTI_MAX_NPART, 0), at(MGTI_MAX_NPART, 0);
        std::vector<long> stores(MGTI_MAX_NPART, 0);
        for (const auto& v : done)
            for (const Done& d : v)
                if (d.start >= marks[m] && d.start < until) {
                    stores[d.partno]++;
                    if (d.end - d.start > longest[d.partno]) {
                        longest[d.partno] = d.end - d.start;
                        at[d.partno] = d.start - marks[m];
                    }
                }
        for (unsigned p = 0; p < MGTI_MAX_NPART; p++)
            std::printf("L %zu %u %lld %lld %ld\n", m, p, (long long)longest[p], (long long)at[p], stores[p]);
        // Every store of 50 ms or more that started between this mark and the next: when writers were held,
        // where, and for how long.
        for (const auto& v : done)
            for (const Done& d : v)
                if (d.start >= marks[m] && d.start < until && d.end - d.start >= 50000)
                    std::printf("S %zu %u %lld %lld\n", m, unsigned(d.partno), (long long)(d.start - marks[m]),
                                (long long)(d.end - d.start));
    }
    std::fflush(stdout);
    std::filesystem::remove_all(dir);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "masters" && argc == 2)
        return masters();
    if (cmd == "count" && argc == 2) {
        MGTI_STOR_INFO si{};
        if (Climgt_init() != 1 || Climgt_get_storinfo(&si) != 1) {
            std::printf("ERR store\n");
            return 1;
        }
        std::printf("N %u\n", si.num_objects);
        return 0;
    }
    if (cmd == "run" && argc == 8)
        return run(unsigned(std::atoi(argv[2])), argv[3], std::atoi(argv[4]), uint32_t(std::atoi(argv[5])),
                   std::atol(argv[6]), uint32_t(std::atoi(argv[7])));
    if (cmd == "load" && argc == 6)
        return load(unsigned(std::atoi(argv[2])), std::atoi(argv[3]), uint32_t(std::atoi(argv[4])),
                    uint32_t(std::atoi(argv[5])));
    std::fprintf(stderr,
                 "usage: %s run PORT PHASES THREADS SIZE TOTAL APP | load PORT THREADS SIZE APP | masters\n",
                 argv[0]);
    return 2;
}

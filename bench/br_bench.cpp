// Backup and restore throughput, beside copying the same bytes and beside redis-server, in the same run.
// Three daemons in test hosts of their own (network namespaces) form a store with one replica of each
// partition and hold N objects (default 300,000) of one application, object i of (i % 100) + 1 bytes (the
// invocation worker program's load, tests/pmi/pmi_worker.c). Each round times:
//   backup:  `vesk backup` of the whole store; every host writes its part into its backup root;
//   cp:      cp of one host's backup files (the same bytes) into another directory of the same file system;
//   rdb:     `redis-cli --rdb` of one redis-server holding the same N values ("o:<i>"): the usual way to take
//            a snapshot of it, written to a file;
//   restore: `vesk clear all`, then `vesk restore` of the backup.
// Throughput is per host: the bytes of one host's backup files (a third of the whole) over the time; for
// redis the snapshot's bytes over its time. The summary ends with lines
//   ratio <case>: ours / alternative = <time per MB ours / time per MB alternative>
// (below 1: ours faster). Needs root (namespaces) and redis-server. Usage: bench_br [objects] [rounds]
#include "bench_cluster.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kHosts = 3;
constexpr int kRedisPort = 6379;
constexpr const char* kApp = "br_bench";

struct Bench : GroupNet {
    ~Bench() { stop_all(); }
    std::vector<std::string> worker_argv(int i, const std::vector<std::string>& args) const {
        return vesk_bench::host_argv(*this, i, PMI_WORKER_PATH, args);
    }
    std::string bring_up(long n) {
        std::string why;
        if (!vesk::testnet::Network::available(&why))
            return why;
        start(false, kHosts);
        why = join_each_and_place(kHosts);
        if (!why.empty())
            return why;
        for (int i = 0; i < kHosts; i++)
            if (!trace_has(i, "Backup/restore module started.", 120s))
                return "the backup/restore worker did not start";
        return vesk_bench::load_shares(*this, kHosts, PMI_WORKER_PATH, kApp, n);
    }
    vesk::testnet::RunResult tool(int i, const std::vector<std::string>& args) {
        return net->host(i).run(vesk_argv(i, args), std::chrono::hours(2));
    }
};

double seconds_of(const std::function<bool()>& f, bool* ok) {
    const auto t0 = std::chrono::steady_clock::now();
    *ok = f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

uint64_t bytes_in(const std::string& dir) {
    uint64_t n = 0;
    if (fs::is_directory(dir))
        for (const auto& e : fs::directory_iterator(dir))
            if (e.is_regular_file())
                n += e.file_size();
    return n;
}

using vesk_bench::median;

} // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 300000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::printf(
        "bench_br: %ld objects, %d hosts (one replica), %d rounds; throughput per host in MB/s; ratio = "
        "time per MB ours / alternative (below 1: ours faster)\n",
        n, kHosts, rounds);
    std::fflush(stdout);
    Bench b;
    if (std::string why = b.bring_up(n); !why.empty()) {
        std::printf("bench_br: skipped: %s\n", why.c_str());
        return 0;
    }
    auto rs = vesk_bench::start_redis(b, kRedisPort, "bench_br");
    if (!rs)
        return 1;
    if (b.net->host(0)
            .run(b.worker_argv(0, {"redis-load", std::to_string(n), std::to_string(kRedisPort)}), 1h)
            .exit_code != 0) {
        std::printf("bench_br: redis-server load failed\n");
        return 1;
    }
    std::vector<double> backup, cp, rdb, restore;   // MB/s
    std::vector<double> backup_s, rdb_s, restore_s; // seconds for the whole data
    const std::string copy_dir = b.net->tmpdir() + "/copy";
    const std::string rdb_file = b.net->tmpdir() + "/dump.rdb";
    for (int k = 0; k < rounds; ++k) {
        const std::string id = "bench" + std::to_string(k);
        bool ok = false;
        const double tb = seconds_of([&] { return b.tool(0, {"backup", "id=" + id}).exit_code == 0; }, &ok);
        const std::string root0 = b.homes[0] + "/backup";
        const double host_mb = double(bytes_in(root0)) / 1048576.0;
        if (!ok || host_mb == 0) {
            std::printf("bench_br: backup failed\n");
            return 1;
        }
        backup.push_back(host_mb / tb);
        backup_s.push_back(tb);
        fs::remove_all(copy_dir);
        const double tc = seconds_of(
            [&] {
                return vesk::testnet::run_cmd({"cp", "-r", root0, copy_dir}, 1h).exit_code == 0;
            },
            &ok);
        if (ok)
            cp.push_back(host_mb / tc);
        fs::remove(rdb_file);
        const double tr = seconds_of(
            [&] {
                return b.net->host(0)
                           .run({"redis-cli", "-p", std::to_string(kRedisPort), "--rdb", rdb_file}, 1h)
                           .exit_code == 0;
            },
            &ok);
        if (ok && fs::exists(rdb_file)) {
            rdb.push_back(double(fs::file_size(rdb_file)) / 1048576.0 / tr);
            rdb_s.push_back(tr);
        }
        if (b.tool(0, {"clear", "all"}).exit_code != 0) {
            std::printf("bench_br: clear failed\n");
            return 1;
        }
        const double ts = seconds_of([&] { return b.tool(1, {"restore", "id=" + id}).exit_code == 0; }, &ok);
        if (!ok) {
            std::printf("bench_br: restore failed\n");
            return 1;
        }
        restore.push_back(host_mb / ts);
        restore_s.push_back(ts);
        for (int i = 0; i < kHosts; i++)
            fs::remove_all(b.homes[i] + "/backup");
        std::printf("round %d: host part %.1f MB, backup %.2f s, cp %.2f s, rdb %.2f s, restore %.2f s\n", k,
                    host_mb, tb, tc, tr, ts);
        std::fflush(stdout);
    }
    rs->stop();
    std::printf("\n%-36s %12s\n", "case", "MB/s");
    std::printf("%-36s %12.1f\n", "backup per host (ours)", median(backup));
    std::printf("%-36s %12.1f\n", "restore per host (ours)", median(restore));
    std::printf("%-36s %12.1f\n", "cp of one host's backup files", median(cp));
    std::printf("%-36s %12.1f\n", "redis-cli --rdb of redis-server", median(rdb));
    auto ratio = [](const char* label, double ours, double alt) {
        if (ours <= 0 || alt <= 0)
            std::printf("ratio %s: not measured\n", label);
        else
            std::printf("ratio %s: ours / alternative = %.3f\n", label, alt / ours);
    };
    ratio("backup vs cp of the same bytes", median(backup), median(cp));
    ratio("backup vs redis-cli --rdb", median(backup), median(rdb));
    ratio("restore vs cp of the same bytes", median(restore), median(cp));
    ratio("restore vs redis-cli --rdb", median(restore), median(rdb));
    // The snapshot of redis-server is far more compact than our records: the same N objects compared by time.
    ratio("backup vs redis-cli --rdb, same objects by time", 1.0 / median(backup_s), 1.0 / median(rdb_s));
    ratio("restore vs redis-cli --rdb, same objects by time", 1.0 / median(restore_s), 1.0 / median(rdb_s));
    return 0;
}

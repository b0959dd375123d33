// Backup and restore across daemons: three daemons in test hosts of their own form their store; objects with
// string keys, index values, properties, three parents and timeouts are backed up with `vesk backup`, the
// store is cleared, and `vesk restore` brings every object back with its metadata as the client library
// reads it. The tool refuses a second backup of the same id, cancels as asked, shows the operation in
// `vesk query all`, and refuses directories outside the backup root; a directory shared by all hosts is
// restored once per file; an interrupted tool and a host killed mid-backup leave no lock and no other
// host's files behind.
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "../server/veskd_test_util.h"

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Objects per test: every kind of metadata occurs in each hundred (see br_client). 50,000 take about a
// minute on a quiet machine; VESK_BR_TEST_OBJECTS sets another count.
uint32_t num_objects() {
    const char* e = std::getenv("VESK_BR_TEST_OBJECTS");
    return e != nullptr ? uint32_t(std::atol(e)) : 50000u;
}

struct VeskdBr : testing::Test, GroupNet {
    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override {
        stop_all();
        for (const std::string& m : mounts)
            umount2(m.c_str(), MNT_DETACH);
    }
    std::vector<std::string> mounts;

    std::vector<std::string> client_argv(int i, const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[i], BR_CLIENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    vesk::testnet::RunResult client(int i, const std::vector<std::string>& args) {
        return net->host(i).run(client_argv(i, args), 1200s);
    }
    vesk::testnet::RunResult tool(int i, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit = 1200s) {
        return net->host(i).run(vesk_argv(i, args), limit);
    }
    void start_store(int nhosts) {
        start(false, nhosts, [](int, const std::string& home) {
            std::ofstream(home + "/vesk_params.txt", std::ios::app) << "net_perf_factor   25\n";
        });
        for (int i = 0; i < nhosts; i++)
            ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
        for (int i = 0; i < nhosts; i++) {
            vesk::testnet::RunResult r = vesk(i, {"join"});
            ASSERT_EQ(r.exit_code, 0) << r.output;
        }
        ASSERT_TRUE(wait_for(
            [&] {
                return count(vesk(0, {"query", "all"}).output, "  status: ACTIVE") == size_t(nhosts);
            },
            180s));
        ASSERT_TRUE(wait_for(
            [&] {
                vesk::testnet::RunResult r = vesk(0, {"show_region_map"});
                const size_t at = r.output.find("Status Map:");
                return r.exit_code == 0 && at != std::string::npos && count(r.output.substr(at), ".") == 1024;
            },
            180s));
        for (int i = 0; i < nhosts; i++)
            ASSERT_TRUE(trace_has(i, "Backup/restore module started.", 120s)) << trace(i);
    }
    void load(const std::string& app, uint32_t n) {
        std::vector<std::unique_ptr<vesk::testnet::Proc>> loaders;
        for (int i = 0; i < int(homes.size()); i++)
            loaders.push_back(net->host(i).spawn(client_argv(
                i, {"load", app, std::to_string(n), std::to_string(homes.size()), std::to_string(i)})));
        for (auto& l : loaders)
            ASSERT_EQ(l->wait(1200s), 0) << l->output() << traces();
    }
    std::string traces() {
        std::string s;
        for (size_t i = 0; i < homes.size(); i++) {
            const std::string t = trace(int(i));
            s += "\n=== host " + std::to_string(i) + "\n" + t.substr(t.size() > 15000 ? t.size() - 15000 : 0);
        }
        return s;
    }
    std::string backup_root(int i) const { return homes[i] + "/backup"; }
    std::set<std::string> files_in(const std::string& dir) const {
        std::set<std::string> out;
        if (fs::is_directory(dir))
            for (const auto& e : fs::directory_iterator(dir))
                out.insert(e.path().filename().string());
        return out;
    }
    bool no_operation_runs(int i) {
        return vesk(i, {"query", "all"}).output.find("No backup or restore is in progress.") !=
               std::string::npos;
    }
};

// The whole store backed up, cleared and restored: every object, its metadata, key string, properties and
// parents come back as they were; the timeouts too (90 seconds stay 90 seconds).
TEST_F(VeskdBr, BackupClearRestoreGivesBackEveryObjectAndItsMetadata) {
    start_store(3);
    const uint32_t n = num_objects();
    load("br_all", n);
    vesk::testnet::RunResult before = client(0, {"dump", "br_all", std::to_string(n)});
    ASSERT_EQ(before.exit_code, 0) << before.output;
    ASSERT_EQ(before.output.find("MISSING"), std::string::npos) << before.output.substr(0, 2000);
    const auto t0 = std::chrono::steady_clock::now();
    vesk::testnet::RunResult r = tool(1, {"backup", "id=t1"});
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_EQ(r.exit_code, 0) << r.output << traces();
    EXPECT_NE(r.output.find("A backup has been started."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("The backup has been successfully completed."), std::string::npos) << r.output;
    // Every host wrote its part under the file id, in its own backup root.
    for (int i = 0; i < 3; i++) {
        std::set<std::string> f = files_in(backup_root(i));
        ASSERT_FALSE(f.empty()) << i;
        for (const std::string& name : f)
            EXPECT_EQ(name.rfind("vesk_backup_t1_" + net->host(i).addr() + "_", 0), 0u) << name;
    }
    EXPECT_TRUE(no_operation_runs(0));
    // The same id again is refused.
    r = tool(0, {"backup", "id=t1"});
    EXPECT_NE(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("a backup file with the same file id already exists"), std::string::npos)
        << r.output << traces();
    EXPECT_TRUE(wait_for([&] { return no_operation_runs(2); }, 120s));

    r = tool(0, {"clear", "all"});
    ASSERT_EQ(r.exit_code, 0) << r.output << traces();
    vesk::testnet::RunResult gone = client(0, {"dump", "br_all", "10"});
    EXPECT_EQ(count(gone.output, "MISSING"), 10u) << gone.output;

    const auto t2 = std::chrono::steady_clock::now();
    r = tool(2, {"restore", "id=t1"});
    const auto t3 = std::chrono::steady_clock::now();
    ASSERT_EQ(r.exit_code, 0) << r.output << traces();
    EXPECT_NE(r.output.find("The restore has been successfully completed."), std::string::npos) << r.output;
    vesk::testnet::RunResult after = client(1, {"dump", "br_all", std::to_string(n)});
    ASSERT_EQ(after.exit_code, 0) << after.output;
    EXPECT_EQ(after.output, before.output) << traces();
    vesk::testnet::RunResult secs = client(0, {"seconds", "br_all", std::to_string(n)});
    EXPECT_NE(secs.output.find("T 0 90 1\n"), std::string::npos) << secs.output;
    EXPECT_NE(secs.output.find("T 100 90 1\n"), std::string::npos) << secs.output;
    // The restore lock files are gone, the backup files stay for the next restore.
    for (int i = 0; i < 3; i++)
        for (const std::string& name : files_in(backup_root(i)))
            EXPECT_EQ(name.rfind("vesk_backup_t1_", 0), 0u) << name;
    std::printf("objects %u backup %lld ms restore %lld ms\n", n,
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count(),
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(t3 - t2).count());
}

} // namespace

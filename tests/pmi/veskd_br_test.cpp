// Backup and restore across daemons: three daemons in test hosts of their own form their store; objects with
// string keys, index values, properties, three parents and timeouts are backed up with `vesk backup`, the
// store is cleared, and `vesk restore` brings every object back with its metadata as the client library
// reads it. The tool refuses a second backup of the same id, cancels as asked, shows the operation in
// `vesk query all`, and refuses directories outside the backup root; a directory shared by all hosts is
// restored once per file, also when one host comes late to the restore's completion; an interrupted tool and
// a host killed mid-backup leave no lock and no other host's files behind.
#include <sys/mount.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>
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
    // prepare, when given, runs for each host before its daemon starts.
    void start_store(int nhosts, const std::function<void(int, const std::string&)>& prepare = {}) {
        start(false, nhosts, [&](int i, const std::string& home) {
            std::ofstream(home + "/vesk_params.txt", std::ios::app) << "net_perf_factor   25\n";
            if (prepare)
                prepare(i, home);
        });
        for (int i = 0; i < nhosts; i++)
            ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
        for (int i = 0; i < nhosts; i++) {
            vesk::testnet::RunResult r = vesk(i, {"join"});
            ASSERT_EQ(r.exit_code, 0) << r.output;
        }
        ASSERT_TRUE(active(0, nhosts, 180s));
        ASSERT_TRUE(placed(0, 180s));
        // A backup's main stage is an invocation over the objects, which a store whose partitions still move
        // rightly answers as not ready: the operations begin once the joins' balancing has ended.
        ASSERT_TRUE(balanced()) << traces();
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
    // A store whose hosts all see one directory, "shared" in their backup roots; returns its path. The
    // daemons see the mounts made before they start (each test host has a mount namespace of its own).
    std::string start_shared_store(int nhosts) {
        std::string shared;
        start_store(nhosts, [&](int, const std::string& home) {
            if (shared.empty()) { // the test network exists from the first host's start on
                shared = net->tmpdir() + "/shared";
                fs::create_directories(shared);
            }
            const std::string at = home + "/backup/shared";
            fs::create_directories(at);
            ASSERT_EQ(mount(shared.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << at;
            mounts.push_back(at);
        });
        return shared;
    }
    bool no_operation_runs(int i) {
        return vesk(i, {"query", "all"}).output.find("No backup or restore is in progress.") !=
               std::string::npos;
    }
};

// The whole store backed up, cleared and restored: every object, its metadata, key string, properties and
// parents come back as they were; the timeouts too (an hour in seconds stays an hour in seconds: long
// enough that no object expires while a loaded machine takes minutes to load, back up and restore).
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
    EXPECT_NE(secs.output.find("T 0 3600 1\n"), std::string::npos) << secs.output;
    EXPECT_NE(secs.output.find("T 100 3600 1\n"), std::string::npos) << secs.output;
    // The restore lock files are gone, the backup files stay for the next restore.
    for (int i = 0; i < 3; i++)
        for (const std::string& name : files_in(backup_root(i)))
            EXPECT_EQ(name.rfind("vesk_backup_t1_", 0), 0u) << name;
    std::printf("objects %u backup %lld ms restore %lld ms\n", n,
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count(),
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(t3 - t2).count());
}

// While a backup runs, `vesk query all` shows it with its progress; `cancel_br` cancels it, says that it was
// cancelled already at the second request and frees the store at the third; the backup ends as cancelled and
// leaves no file of its id.
TEST_F(VeskdBr, ProgressInQueryAndThreeCancels) {
    start_store(3);
    const uint32_t n = num_objects();
    load("br_c", n);
    auto run = net->host(0).spawn(vesk_argv(0, {"backup", "id=c1"}));
    std::string q;
    ASSERT_TRUE(wait_for(
        [&] {
            q = vesk(1, {"query", "all"}).output;
            return q.find("A backup is in progress;") != std::string::npos;
        },
        300s))
        << run->output() << traces();
    EXPECT_NE(q.find("started by client:   " + net->host(0).addr()), std::string::npos) << q;
    EXPECT_NE(q.find("with file id:        'c1'"), std::string::npos) << q;
    EXPECT_NE(q.find("Successful  Successful     Skipped      Status"), std::string::npos) << q;
    vesk::testnet::RunResult r = vesk(2, {"cancel_br"});
    EXPECT_NE(r.output.find("The current backup or restore has been successfully cancelled."),
              std::string::npos)
        << r.output;
    r = vesk(1, {"cancel_br"});
    EXPECT_NE(r.output.find("The current backup or restore was already cancelled."), std::string::npos)
        << r.output;
    ASSERT_GE(run->wait(600s), 0);
    const std::string out = run->output();
    EXPECT_NE(out.find("Cancelled"), std::string::npos) << out;
    EXPECT_EQ(out.find("successfully completed"), std::string::npos) << out;
    EXPECT_NE(out.find("The backup was cancelled."), std::string::npos) << out;
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(files_in(backup_root(i)).empty()) << i;
    EXPECT_TRUE(no_operation_runs(0));
    r = vesk(0, {"cancel_br"});
    EXPECT_NE(r.output.find("No backup or restore is in progress."), std::string::npos) << r.output;

    // The third request deletes the lock object at once, also while the operation still runs; a fourth finds
    // none. The invoking process is held meanwhile: once cancelled, the operation ends on its own and its
    // invoker deletes the lock object, which could otherwise come before the second or third request.
    auto second = net->host(1).spawn(vesk_argv(1, {"backup", "id=c2"}));
    ASSERT_TRUE(wait_for([&] { return !no_operation_runs(0); }, 300s)) << second->output();
    second->pause();
    for (const char* want : {"successfully cancelled", "already cancelled", "already cancelled"}) {
        r = vesk(2, {"cancel_br"});
        EXPECT_NE(r.output.find(want), std::string::npos) << r.output;
    }
    EXPECT_TRUE(no_operation_runs(0));
    r = vesk(2, {"cancel_br"});
    EXPECT_NE(r.output.find("No backup or restore is in progress."), std::string::npos) << r.output;
    second->resume();
    ASSERT_GE(second->wait(600s), 0);
    EXPECT_EQ(second->output().find("successfully completed"), std::string::npos) << second->output();
}

// Directories outside the backup root are refused on every host: a path with "..", an absolute path
// elsewhere, and a symbolic link inside the root that leads out of it. Nothing is written outside.
TEST_F(VeskdBr, PathsOutsideTheBackupRootAreRefused) {
    start_store(3);
    load("br_p", 300);
    const std::string outside = net->tmpdir() + "/outside";
    fs::create_directories(outside);
    fs::create_directories(backup_root(0));
    fs::create_directory_symlink(outside, backup_root(0) + "/out");
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"backup", "path=../../etc", "id=p1"},
                                               {"backup", "path=/etc", "id=p2"},
                                               {"backup", "path=out", "id=p3"},
                                               {"restore", "path=../..", "id=p1"}}) {
        vesk::testnet::RunResult r = tool(0, args);
        EXPECT_EQ(r.exit_code, 255) << args[1] << r.output;
        EXPECT_NE(r.output.find("invalid value for directory path"), std::string::npos)
            << args[1] << r.output;
        EXPECT_TRUE(wait_for([&] { return no_operation_runs(1); }, 120s));
    }
    EXPECT_TRUE(files_in(outside).empty());
    for (int i = 0; i < 3; i++)
        for (const std::string& name : files_in(backup_root(i)))
            EXPECT_EQ(name.rfind("vesk_backup_", 0), std::string::npos) << i << " " << name;
    // A relative directory inside the root works.
    vesk::testnet::RunResult r = tool(0, {"backup", "path=nightly/a", "id=p4"});
    EXPECT_EQ(r.exit_code, 0) << r.output << traces();
    EXPECT_FALSE(files_in(backup_root(2) + "/nightly/a").empty());
}

// A directory mounted into every host's backup root: the three hosts back up into it side by side, and a
// restore from it reads each file exactly once, each host taking the files it wrote first; no restore lock
// file stays behind.
TEST_F(VeskdBr, ASharedDirectoryIsRestoredOncePerFile) {
    const std::string shared = start_shared_store(3);
    const uint32_t n = num_objects() / 5;
    load("br_s", n);
    vesk::testnet::RunResult before = client(0, {"dump", "br_s", std::to_string(n)});
    // Small files: several per host.
    vesk::testnet::RunResult r = tool(1, {"backup", "path=shared", "id=s1", "max_len=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output << traces();
    std::set<std::string> files = files_in(shared);
    ASSERT_GT(files.size(), 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const std::string& f) {
            return f.rfind("vesk_backup_s1_" + net->host(i).addr() + "_", 0) == 0;
        })) << i;
    ASSERT_EQ(tool(0, {"clear", "all"}).exit_code, 0);
    r = tool(2, {"restore_ext", "path=shared", "id=s1"});
    ASSERT_EQ(r.exit_code, 0) << r.output << traces();
    EXPECT_EQ(client(1, {"dump", "br_s", std::to_string(n)}).output, before.output);
    // Each file restored once, by one host; each host's first file its own.
    std::map<std::string, int> restored;
    for (int i = 0; i < 3; i++) {
        // Both trace files: the log may have turned over meanwhile.
        const std::string t = slurp(homes[i] + "/vesk_tlog1.txt") + trace(i);
        const std::string mark = "Backup/restore worker: restoring file ";
        bool first = true;
        for (size_t at = t.find(mark); at != std::string::npos; at = t.find(mark, at + 1)) {
            const std::string name = t.substr(at + mark.size(), t.find(".\n", at) - at - mark.size());
            restored[name]++;
            if (first)
                EXPECT_EQ(name.rfind("vesk_backup_s1_" + net->host(i).addr() + "_", 0), 0u)
                    << i << " " << name;
            first = false;
        }
    }
    EXPECT_EQ(restored.size(), files.size());
    for (const auto& [name, times] : restored) {
        EXPECT_EQ(times, 1) << name;
        EXPECT_EQ(files.count(name), 1u) << name;
    }
    EXPECT_EQ(files_in(shared), files) << "no restore lock file stays";
}

// The hosts of a shared directory end a restore one after another: the first completion removes the
// directory's file list while another host, its own files done, has not yet come to its completion. That
// host's part was done and stays successful: the operation ends OK, with no host in error. The test drives
// the stages itself and holds one host (its daemon stopped) between the main stage and the completion.
TEST_F(VeskdBr, AHostLateToTheCompletionOfASharedRestoreStaysSuccessful) {
    start_shared_store(3);
    const uint32_t n = 3000;
    load("br_l", n);
    vesk::testnet::RunResult before = client(0, {"dump", "br_l", std::to_string(n)});
    vesk::testnet::RunResult r = tool(1, {"backup", "path=shared", "id=l1"});
    ASSERT_EQ(r.exit_code, 0) << r.output << traces();
    ASSERT_EQ(tool(0, {"clear", "all"}).exit_code, 0);
    auto stages = net->host(0).spawn(client_argv(0, {"restore-stages", "shared", "l1"}), {}, true);
    ASSERT_TRUE(stages->wait_output("MAIN 1", 600s)) << stages->output() << traces();
    // Every host has ended its main stage. Host 2 stops; the completion reaches hosts 0 and 1 first, and
    // their removal of the list precedes anything host 2 does after it goes on.
    const int late = 2;
    const auto finished = [&](int i) { return trace_has(i, "restore operation finished", 0s); };
    procs[late]->pause();
    ASSERT_TRUE(stages->write_line("completion"));
    const auto paused_at = std::chrono::steady_clock::now();
    // Host 2's statistics round comes due while it stands (one round is half a second); the other hosts
    // finish unless they need a partition of host 2, in which case they go on when it does. The pause stays
    // well below the time after which the store would drop host 2.
    wait_for([&] { return finished(0) && finished(1); }, 3s);
    std::this_thread::sleep_until(paused_at + 1s);
    procs[late]->resume();
    ASSERT_EQ(stages->wait(600s), 0) << stages->output() << traces();
    const std::string out = stages->output();
    EXPECT_NE(out.find("POST 1"), std::string::npos) << out;
    EXPECT_NE(out.find("STATUS 0 "), std::string::npos) << out << traces();
    for (int i = 0; i < 3; i++) {
        const std::string t = trace(i);
        EXPECT_NE(t.find("restore operation finished successfully"), std::string::npos) << i << traces();
        EXPECT_EQ(t.find("terminated due to remote error"), std::string::npos) << i << traces();
    }
    EXPECT_EQ(client(1, {"dump", "br_l", std::to_string(n)}).output, before.output);
}

// Ctrl-C of `vesk backup` cancels the operation and waits for the hosts: the tool reports it, the lock object
// is gone and the backup leaves no file.
TEST_F(VeskdBr, AnInterruptedToolLeavesNoLockAndNoFiles) {
    start_store(3);
    load("br_i", num_objects());
    auto run = net->host(0).spawn(vesk_argv(0, {"backup", "id=i1"}));
    ASSERT_TRUE(run->wait_output("A backup has been started.", 120s)) << run->output();
    ASSERT_TRUE(wait_for([&] { return !no_operation_runs(1); }, 120s));
    kill(run->pid(), SIGINT);
    ASSERT_GE(run->wait(600s), 0) << run->output();
    const std::string out = run->output();
    EXPECT_NE(out.find("Interrupted"), std::string::npos) << out;
    EXPECT_EQ(out.find("successfully completed"), std::string::npos) << out;
    EXPECT_TRUE(no_operation_runs(2));
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(files_in(backup_root(i)).empty()) << i << traces();
}

// A host killed in the middle of a backup: the tool reports the error, the lock object is gone, the other
// hosts remove only what they wrote for this backup, and an earlier backup's files (the killed host's too)
// stay.
TEST_F(VeskdBr, AHostKilledMidBackupLeavesOtherBackupsAlone) {
    start_store(3);
    load("br_k", num_objects());
    vesk::testnet::RunResult r = tool(0, {"backup", "id=g1"});
    ASSERT_EQ(r.exit_code, 0) << r.output << traces();
    std::set<std::string> good[3];
    for (int i = 0; i < 3; i++)
        good[i] = files_in(backup_root(i));
    // The stages of the backup the kill interrupts get one minute at most, so that the host's death ends it
    // soon (the undisturbed backup above keeps the default limit: a loaded machine may need more).
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(vesk(i, {"set_cli", "br_timeout=1"}).exit_code, 0);
    auto run = net->host(0).spawn(vesk_argv(0, {"backup", "id=k1"}));
    ASSERT_TRUE(wait_for(
        [&] {
            const std::string q = vesk(1, {"query", "all"}).output;
            return q.find("A backup is in progress;") != std::string::npos &&
                   q.find("         0           0           0") == std::string::npos;
        },
        300s))
        << run->output();
    procs[2]->kill_now();
    ASSERT_GE(run->wait(900s), 0) << run->output();
    const std::string out = run->output();
    EXPECT_EQ(run->wait(0ms), 255) << out;
    EXPECT_NE(out.find("Error: "), std::string::npos) << out;
    std::printf("%s\n", out.c_str());
    EXPECT_TRUE(wait_for([&] { return no_operation_runs(1); }, 300s));
    // A host whose completion did not come before the tool gave up removes its files of the failed backup
    // when it sees the operation gone, at its next statistics round after the tool ended.
    auto k1_files = [&](int i) {
        size_t n = 0;
        for (const std::string& f : files_in(backup_root(i)))
            n += f.rfind("vesk_backup_k1_", 0) == 0;
        return n;
    };
    wait_for([&] { return k1_files(0) == 0 && k1_files(1) == 0; }, 120s);
    for (int i = 0; i < 3; i++) {
        std::set<std::string> now = files_in(backup_root(i));
        for (const std::string& f : good[i])
            EXPECT_EQ(now.count(f), 1u) << i << " " << f;
        if (i != 2)
            for (const std::string& f : now)
                EXPECT_EQ(f.rfind("vesk_backup_k1_", 0), std::string::npos) << i << " " << f << traces();
    }
}

// The Redis-protocol data: keys written by redis-cli are backed up with `name=redis-only`, removed, and come
// back with the restore.
TEST_F(VeskdBr, RedisProtocolKeysComeBack) {
    start_store(1);
    const std::string addr = net->host(0).addr();
    auto redis = [&](const std::string& script) { return net->host(0).run({"sh", "-c", script}, 120s); };
    vesk::testnet::RunResult r =
        redis("for i in $(seq 1 300); do echo SET rk$i value-$i; done | redis-cli -h " + addr +
              " -p 721 > /dev/null && redis-cli -h " + addr + " -p 721 DBSIZE");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_NE(r.output.find("300"), std::string::npos) << r.output;
    r = tool(0, {"backup_ext", "name=redis-only", "id=r1"});
    ASSERT_EQ(r.exit_code, 0) << r.output << traces();
    std::printf("%s\n", r.output.c_str());
    r = redis("redis-cli -h " + addr + " -p 721 FLUSHALL && redis-cli -h " + addr + " -p 721 DBSIZE");
    ASSERT_NE(r.output.find("0"), std::string::npos) << r.output;
    r = tool(0, {"restore", "name=redis-only", "id=r1"});
    ASSERT_EQ(r.exit_code, 0) << r.output << traces();
    r = redis("redis-cli -h " + addr + " -p 721 DBSIZE; redis-cli -h " + addr + " -p 721 GET rk77");
    EXPECT_NE(r.output.find("300"), std::string::npos) << r.output << traces();
    EXPECT_NE(r.output.find("value-77"), std::string::npos) << r.output;
}

} // namespace

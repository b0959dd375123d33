// Invocation grids across daemons: three daemons in test hosts of their own form their store, each with the
// project's C grid worker installed in its installation directory (its VESK_HOME). A grid of C workers
// starts one worker on every host, a child of that host's daemon; invocations addressed to the grid run on
// its workers; `vesk show_ig` lists the grid; a worker killed is started again, once; a host killed and
// started again gets its worker back, once; `vesk stop_ig` ends every worker. A Java grid under a JAVA_HOME
// of the test's own (a stub "java" that records its command line) shows the command line the daemon builds,
// and grid objects whose worker arguments hold options or paths start nothing.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <map>
#include <set>

#include "../server/veskd_test_util.h"

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;

struct VeskdIg : testing::Test, GroupNet {
    std::vector<std::string> installed; // each host's worker program
    std::string scratch;                // a directory of the test's own, outside the test network
    int stub_pid = 0;                   // the stub Java worker's process

    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override {
        stop_all();
        // Workers the daemons left (none should be left) go by their own ids.
        for (const std::string& p : installed)
            for (auto [pid, ppid] : processes_of(p))
                kill(pid, SIGKILL);
        if (stub_pid > 0 && slurp("/proc/" + std::to_string(stub_pid) + "/cmdline").find("sleep") == 0)
            kill(stub_pid, SIGKILL);
        if (!scratch.empty())
            std::filesystem::remove_all(scratch);
    }

    std::vector<std::string> client_argv(int i, const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[i], IG_CLIENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    vesk::testnet::RunResult client(int i, const std::vector<std::string>& args) {
        return net->host(i).run(client_argv(i, args), 300s);
    }
    void join_all(int nhosts) {
        for (int i = 0; i < nhosts; i++)
            ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
        for (int i = 0; i < nhosts; i++) {
            vesk::testnet::RunResult r = vesk(i, {"join"});
            ASSERT_EQ(r.exit_code, 0) << r.output;
        }
        ASSERT_TRUE(active(0, nhosts, 180s));
        ASSERT_TRUE(placed(0));
    }
    // Three hosts, each with a copy of the C grid worker in its installation directory.
    void start_store(int nhosts) {
        start(false, nhosts, [this](int, const std::string& home) {
            std::ofstream(home + "/vesk_params.txt", std::ios::app) << "net_perf_factor   25\n";
            const std::string to = home + "/vesk_c_ig_wkr";
            std::ifstream src(C_IG_WKR_PATH, std::ios::binary);
            std::ofstream(to, std::ios::binary) << src.rdbuf();
            chmod(to.c_str(), 0755);
            installed.push_back(real_path(to));
        });
        join_all(nhosts);
    }
    // The worker processes of host i (pid -> parent pid).
    std::map<int, int> workers(int i) const { return processes_of(installed[i]); }
    // Waits until host i runs exactly one worker, a child of its daemon; its pid, or 0.
    int one_worker(int i) {
        int pid = 0;
        wait_for(
            [&] {
                const auto w = workers(i);
                pid = w.size() == 1 && w.begin()->second == procs[i]->pid() ? w.begin()->first : 0;
                return pid != 0;
            },
            180s);
        return pid;
    }
    std::string traces() {
        std::string s;
        for (size_t i = 0; i < homes.size(); i++) {
            const std::string t = trace(int(i));
            s += "\n=== host " + std::to_string(i) + "\n" + t.substr(t.size() > 20000 ? t.size() - 20000 : 0);
        }
        return s;
    }
};

// A grid whose workers on a host are several processes: every one of them is given the host's keys, and the
// host answers once, when each has reported, with their counts summed.
TEST_F(VeskdIg, EveryWorkerOfAGridOnAHostEvaluatesAndTheHostAnswersOnce) {
    start_store(1);
    vesk::testnet::RunResult r = net->host(0).run(
        {"env", "VESK_HOME=" + homes[0], IG_WORKERS_PATH, "ig_fanout", "300", "3", "4242"}, 600s);
    ASSERT_EQ(r.exit_code, 0) << r.output << traces();
    for (const char* line : {"W 0 KEYS 300 SHARE 100\n", "W 1 KEYS 300 SHARE 100\n",
                             "W 2 KEYS 300 SHARE 100\n", "OK 300 FAIL 0\n"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << r.output;
}

// The whole life of a C grid on three hosts.
TEST_F(VeskdIg, CGridRunsOnceOnEveryHostAndStopsEverywhere) {
    start_store(3);
    vesk::testnet::RunResult r = client(0, {"start", "sums"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string grid = r.output.substr(5, r.output.find(' ', 5) - 5);
    std::vector<int> pids;
    for (int i = 0; i < 3; i++) {
        pids.push_back(one_worker(i));
        ASSERT_NE(pids.back(), 0) << i << traces();
    }
    // Starting it again changes nothing: no second worker anywhere.
    r = client(1, {"start", "sums"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    r = vesk(1, {"show_ig"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("1 invocation grids found:"), std::string::npos) << r.output;
    char line[128];
    std::snprintf(line, sizeof line, "\tInvocation grid ID: %12u -- Name: sums", unsigned(std::stoul(grid)));
    EXPECT_NE(r.output.find(line), std::string::npos) << r.output;

    // Invocations addressed to the grid run on its workers: the object count and the byte sum are exact.
    r = client(2, {"load", "ig_app", "2000"});
    ASSERT_EQ(r.output, "OK 2000\n");
    uint64_t bytes = 0;
    for (int i = 0; i < 2000; i++)
        bytes += uint64_t(i % 100) + 1;
    r = client(0, {"invoke", "ig_app", "2000", grid, "2"});
    EXPECT_EQ(r.output, "SUM 2000 OK 2000 FAIL 0\n") << traces();
    r = client(1, {"invoke", "ig_app", "2000", grid, "1"});
    EXPECT_EQ(r.output, "SUM " + std::to_string(bytes) + " OK 2000 FAIL 0\n") << traces();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(workers(i).size(), 1u) << i;

    // A worker killed is started again, alone: its host has one new worker and keeps one.
    kill(pids[1], SIGKILL);
    int again = 0;
    ASSERT_TRUE(wait_for([&] { return (again = one_worker(1)) != 0 && again != pids[1]; }, 180s)) << traces();
    ASSERT_TRUE(trace_has(1, "(" + std::to_string(pids[1]) + ") ended; restarting the worker"));
    // Its lost connection must not start a second one: the worker count stays one while the host notices.
    ASSERT_TRUE(trace_has(1, "Communications error with IG worker " + grid));
    for (int n = 0; n < 20; n++) {
        EXPECT_EQ(workers(1).size(), 1u);
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(workers(0), (std::map<int, int>{{pids[0], procs[0]->pid()}}));
    EXPECT_EQ(workers(2), (std::map<int, int>{{pids[2], procs[2]->pid()}}));
    r = client(0, {"invoke", "ig_app", "2000", grid, "2"});
    EXPECT_EQ(r.output, "SUM 2000 OK 2000 FAIL 0\n") << traces();

    // A host killed and started again: its old worker ends with the lost daemon, and the new daemon starts
    // the grid's worker again once it serves.
    procs[2]->kill_now();
    EXPECT_TRUE(wait_for([&] { return workers(2).empty(); }, 120s));
    procs[2] = spawn_daemon(2);
    ASSERT_TRUE(wait_for([&] { return vesk(2, {"join"}).exit_code == 0; }, 180s));
    const int back = one_worker(2);
    ASSERT_NE(back, 0) << traces();
    EXPECT_NE(back, pids[2]);
    for (int n = 0; n < 20; n++) {
        EXPECT_EQ(workers(2).size(), 1u);
        std::this_thread::sleep_for(250ms);
    }

    // stop_ig all: every worker on every host ends and the grid is gone from the list.
    r = vesk(0, {"stop_ig", "all"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("\tStopped invocation grid ID:"), std::string::npos) << r.output;
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(wait_for([&] { return workers(i).empty(); }, 120s)) << i << traces();
    r = vesk(1, {"show_ig"});
    EXPECT_NE(r.output.find("No invocation grids found"), std::string::npos) << r.output;
    r = vesk(1, {"stop_ig", "12345"});
    EXPECT_NE(r.output.find("Stop inovation grid 12345"), std::string::npos) << r.output;
}

// A Java grid's worker command line, from a stub "java" under a JAVA_HOME of the test's own; grid objects
// that would put options or paths on it start nothing; a grid of a worker program that is not installed
// and a grid object too short to be one are refused with an error.
TEST_F(VeskdIg, JavaGridCommandLineAndRefusedGridObjects) {
    char tmpl[] = "/tmp/veskd_ig_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch = tmpl;
    const std::string jhome = scratch + "/jdk";
    const std::string out = scratch + "/argv";
    mkdir(jhome.c_str(), 0755);
    mkdir((jhome + "/bin").c_str(), 0755);
    mkdir(out.c_str(), 0755);
    {
        std::ofstream s(jhome + "/bin/java");
        // Written aside and renamed, so that the test never reads a file the stub has only begun.
        s << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << out << "/part.$$\" && mv \"" << out << "/part.$$\" \""
          << out << "/argv.$$\"\nexec sleep 600\n";
    }
    chmod((jhome + "/bin/java").c_str(), 0755);
    setenv("JAVA_HOME", jhome.c_str(), 1);
    start(false, 1);
    unsetenv("JAVA_HOME");
    join_all(1);

    auto recorded = [&] {
        std::map<int, std::string> files;
        if (DIR* d = opendir(out.c_str())) {
            while (dirent* e = readdir(d))
                if (std::strncmp(e->d_name, "argv.", 5) == 0)
                    files[std::atoi(e->d_name + 5)] = slurp(out + "/" + e->d_name);
            closedir(d);
        }
        return files;
    };
    vesk::testnet::RunResult r = client(0, {"store-grid", "2", "javagrid", "0x2", "mylib", "-Xmx64m"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string grid = r.output.substr(5, r.output.find(' ', 5) - 5);
    ASSERT_TRUE(wait_for([&] { return recorded().size() == 1; }, 120s)) << trace(0);
    const std::string home = real_path(homes[0]);
    const std::string api = home + "/java_api/";
    const std::string want = "-Xmx64m\n-cp\n" + api + "*:" + api + ".:" + api + "lib/*:" + api +
                             "lib/mylib/*\n" + "-DVESK_HOME=" + home +
                             "\ncom.orvellanworks.vesk.client.pmi.InvocationWorker\n" +
                             std::to_string(int32_t(std::stoul(grid))) + "\n1\n0\n";
    EXPECT_EQ(recorded().begin()->second, want);
    const int stub = stub_pid = recorded().begin()->first;

    // Options and paths in the worker arguments, a JAR directory that leaves its place: nothing starts.
    struct Bad {
        const char* name;
        const char* jar;
        const char* args;
    };
    const Bad bad[] = {{"bad1", "", "-XX:OnOutOfMemoryError=/bin/sh"},
                       {"bad2", "", "/etc/passwd"},
                       {"bad3", "", "-Djava.class.path=/tmp"},
                       {"bad4", "../../tmp", ""}};
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        r = client(0, {"store-grid", "2", b.name, "0", b.jar, b.args});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        const std::string id = std::to_string(int32_t(std::stoul(r.output.substr(5))));
        EXPECT_TRUE(trace_has(0, "; cannot create invocation grid " + id)) << trace(0);
    }
    EXPECT_EQ(recorded().size(), 1u);

    // A C grid on a host without the C worker installed: a clear error, nothing started.
    r = client(0, {"start", "nowkr"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(trace_has(0, "vesk_c_ig_wkr is not installed; cannot create invocation grid"));
    // A grid object too short to describe a grid is refused at the put.
    r = client(0, {"store-short", "shorty"});
    EXPECT_EQ(r.output.rfind("RC -", 0), 0u) << r.output;

    // Stopping the Java grid ends its worker, which never registered: the daemon ends it itself.
    r = vesk(0, {"stop_ig", grid});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(wait_for([&] { return kill(stub, 0) != 0; }, 120s)) << trace(0);
}

} // namespace

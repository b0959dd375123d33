// Parallel method invocation across daemons: three daemons in test hosts of their own form their store;
// the C worker program (pmi_worker, the public interface of libvesk_svccli only) runs on each host and
// registers an evaluation (the object's length) and a merge (the sum). An invocation over every object
// gives the exact sum, the exact counts and exactly the exceptions of the objects the evaluation fails on
// purpose, with 32 bytes of parameters (inline) and 33 (in a parameters object). A worker killed in the
// middle of an invocation gives the invoker an error within the invocation's time limit. The store's own
// test and clear run as invocations: `vesk test` and `vesk clear` succeed, and the objects are gone after
// the clear. Event connections: a registered client receives its objects' expiry events.
#include <gtest/gtest.h>

#include "../server/veskd_test_util.h"

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;

struct VeskdPmi : testing::Test, GroupNet {
    std::vector<std::unique_ptr<vesk::testnet::Proc>> workers;

    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override {
        for (auto& w : workers)
            if (w)
                w->stop();
        stop_all();
    }

    std::vector<std::string> pmi_argv(int i, const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[i], PMI_WORKER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    vesk::testnet::RunResult pmi(int i, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit = 600s) {
        return net->host(i).run(pmi_argv(i, args), limit);
    }
    void start_store(int nhosts, const std::string& extra = "") {
        start(false, nhosts, [&extra](int, const std::string& home) {
            std::ofstream(home + "/vesk_params.txt", std::ios::app) << "net_perf_factor   25\n" << extra;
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
        ASSERT_TRUE(placed(0));
    }
    bool placed(int i) {
        return wait_for(
            [&] {
                vesk::testnet::RunResult r = vesk(i, {"show_region_map"});
                const size_t at = r.output.find("Status Map:");
                return r.exit_code == 0 && at != std::string::npos && count(r.output.substr(at), ".") == 1024;
            },
            180s);
    }
    void start_workers(const char* mode, const std::string& app) {
        for (size_t i = 0; i < homes.size(); i++) {
            workers.push_back(net->host(int(i)).spawn(pmi_argv(int(i), {mode, app})));
            ASSERT_TRUE(workers.back()->wait_output("READY", 120s)) << workers.back()->output() << traces();
        }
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

// 100,000 objects on three hosts: the invocation's sum, counts and exceptions are exact, with inline and
// object parameters; the store test and a clear of one application and of all run as invocations too.
TEST_F(VeskdPmi, ExactSumsOverThreeHostsThenTestAndClear) {
    start_store(3);
    start_workers("serve", "pmi_sum");
    constexpr int kN = 100000;
    {
        // Each host loads a third.
        std::vector<std::unique_ptr<vesk::testnet::Proc>> loaders;
        for (int i = 0; i < 3; i++)
            loaders.push_back(net->host(i).spawn(
                pmi_argv(i, {"load", "pmi_sum", std::to_string(kN), "3", std::to_string(i)})));
        for (auto& l : loaders) {
            ASSERT_EQ(l->wait(900s), 0) << l->output() << traces();
            ASSERT_EQ(l->output(), "OK " + std::to_string(kN) + "\n");
        }
    }
    vesk::testnet::RunResult r;
    for (const char* plen : {"32", "33", "0"}) {
        SCOPED_TRACE(plen);
        r = pmi(1, {"invoke", "pmi_sum", std::to_string(kN), plen, "300"});
        EXPECT_EQ(r.exit_code, 0) << r.output << traces();
        EXPECT_NE(r.output.find("EXACT"), std::string::npos) << r.output;
    }
    r = vesk(0, {"test"});
    EXPECT_EQ(r.exit_code, 0) << r.output << traces();
    r = vesk(2, {"test", "all"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // A clear asked of one host, then of all: the objects are gone from every host.
    r = vesk(1, {"clear"});
    EXPECT_EQ(r.exit_code, 0) << r.output << traces();
    r = pmi(1, {"invoke", "pmi_sum", "0", "0", "120"});
    EXPECT_EQ(r.output, "SUM 0 OK 0 FAIL 0 EXC 0 EXACT\n") << traces();
    r = pmi(0, {"load", "pmi_sum", "3000"});
    ASSERT_EQ(r.output, "OK 3000\n");
    r = pmi(1, {"invoke", "pmi_sum", "3000", "0", "120"});
    EXPECT_NE(r.output.find("EXACT"), std::string::npos) << r.output;
    r = vesk(0, {"clear", "all"});
    EXPECT_EQ(r.exit_code, 0) << r.output << traces();
    r = pmi(2, {"invoke", "pmi_sum", "0", "0", "120"});
    EXPECT_EQ(r.output, "SUM 0 OK 0 FAIL 0 EXC 0 EXACT\n") << traces();
}

// A worker killed while it evaluates: the invoker gets an error within the invocation's time limit.
TEST_F(VeskdPmi, AWorkerKilledMidInvocationGivesAnErrorInTime) {
    start_store(3);
    start_workers("slow", "pmi_slow");
    vesk::testnet::RunResult r = pmi(0, {"load", "pmi_slow", "3000"});
    ASSERT_EQ(r.output, "OK 3000\n") << traces();
    auto inv = net->host(0).spawn(pmi_argv(0, {"invoke", "pmi_slow", "3000", "0", "20"}));
    // Evaluations run on every host (each takes 50 ms per key in the slow worker) when the kill comes.
    ASSERT_TRUE(
        wait_for([&] { return trace(1).find("Received new service connection") != std::string::npos; }, 30s));
    std::this_thread::sleep_for(2s);
    workers[1]->kill_now();
    ASSERT_GE(inv->wait(120s), 0) << "the invoker hangs: " << inv->output();
    EXPECT_EQ(inv->output().rfind("ERR ", 0), 0u) << inv->output();
    // The store serves the next invocation once the dead worker's host has a worker again.
    workers[1] = net->host(1).spawn(pmi_argv(1, {"serve", "pmi_slow"}));
    ASSERT_TRUE(workers[1]->wait_output("READY", 120s));
}

// A registered client receives the expiry events of its objects, and the write-behind requests, and
// answers them.
TEST_F(VeskdPmi, RegisteredClientsReceiveTheirObjectsEvents) {
    // One host: a client's registration is with its own host, which offers the events of the partitions it
    // masters.
    start_store(1, "max_event_tries   3\n");
    vesk::testnet::RunResult r = pmi(0, {"events", "pmi_ev", "expiry"}, 300s);
    EXPECT_EQ(r.output, "EVENTS 20\n") << traces();
    r = pmi(0, {"events", "pmi_wb", "writebehind"}, 300s);
    EXPECT_EQ(r.output, "EVENTS 20\n") << traces();
}

// The argument checks of the invoker.
TEST_F(VeskdPmi, InvokerArgumentChecks) {
    start_store(1);
    vesk::testnet::RunResult r = pmi(0, {"args"});
    EXPECT_EQ(r.output, "ARGS OK\n") << traces();
}

} // namespace

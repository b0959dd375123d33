// The README's first command on a test host of its own: scripts/run-local.sh sets up and starts a one-host
// store in a temporary VESK_HOME, `--stop` stops it and the next run brings the store back from the
// parameters file the daemon wrote meanwhile. The store serves the client library after every run, on a
// host whose only interface is the loopback and on one with a network card, and no start-up waits for an
// interface or falls back to the loopback with an error.
#include <gtest/gtest.h>

#include "veskd_test_util.h"

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;

struct RunLocal : testing::TestWithParam<bool> {
    std::unique_ptr<vesk::testnet::Network> net;
    std::string home;

    void SetUp() override {
        VESK_REQUIRE_NETNS();
        net = std::make_unique<vesk::testnet::Network>(1);
        if (!GetParam()) { // no network card: the host keeps its loopback alone
            vesk::testnet::RunResult r =
                vesk::testnet::run_cmd({"ip", "-n", net->host(0).ns(), "link", "del", "eth0"});
            ASSERT_EQ(r.exit_code, 0) << r.output;
        }
        home = net->tmpdir() + "/home";
    }
    void TearDown() override {
        if (net)
            script({"--stop"});
    }

    vesk::testnet::RunResult script(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {
            "env",  "VESK_HOME=" + home, "VESK_BUILD_DIR=" VESK_BUILD_DIR, "VESK_SKIP_BUILD=1",
            "bash", RUN_LOCAL_SCRIPT};
        argv.insert(argv.end(), args.begin(), args.end());
        return net->host(0).run(argv, 600s);
    }
    vesk::testnet::RunResult client(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + home, VESKD_CLIENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return net->host(0).run(argv, 120s);
    }
    std::string trace() const { return slurp(home + "/vesk_tlog0.txt"); }
};

TEST_P(RunLocal, StoreServesAfterEveryRunAndStop) {
    for (int run = 1; run <= 2; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        vesk::testnet::RunResult r = script({});
        ASSERT_EQ(r.exit_code, 0) << r.output << trace();
        EXPECT_NE(r.output.find("vesk: serving clients on port 721; management port 720"), std::string::npos)
            << r.output;
        const std::string tag = "run" + std::to_string(run);
        EXPECT_EQ(client({"put", tag, "100"}).output, "OK 100\n") << trace();
        EXPECT_EQ(client({"get", tag, "100"}).output, "OK 100\n") << trace();
        // The parameters file keeps the loopback address itself, whatever the daemon wrote back.
        EXPECT_NE(slurp(home + "/vesk_params.txt").find("net_interface     127.0.0.1\n"), std::string::npos)
            << slurp(home + "/vesk_params.txt");
        r = script({"--stop"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_NE(r.output.find("stopped"), std::string::npos) << r.output;
    }
    const std::string t = trace();
    EXPECT_EQ(count(t, "Loopback address selected; only a single host store will be created."), 2u) << t;
    EXPECT_EQ(t.find("No network interfaces are available"), std::string::npos) << t;
    EXPECT_EQ(t.find("A network interface cannot be selected"), std::string::npos) << t;
}

INSTANTIATE_TEST_SUITE_P(Hosts, RunLocal, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                             return p.param ? std::string("WithNetworkCard") : std::string("LoopbackOnly");
                         });

} // namespace

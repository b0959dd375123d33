// Daemons asking each other: three veskd in test hosts of their own, driven by the real `vesk` tool. A
// parameter changed on one host reaches the other hosts' parameter files; another host's parameters and
// host commands travel as inter-host requests; every host measures its latency to the others; store clear
// and store test, which a group of current builds runs as a parallel method invocation, answer that the
// invocation is unavailable.
#include <gtest/gtest.h>

#include <regex>

#include "veskd_test_util.h"

using namespace veskd_test;

namespace {

struct VeskdInter : testing::Test, GroupNet {
    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override { stop_all(); }

    std::string params(int i) const { return slurp(homes[i] + "/vesk_params.txt"); }

    // The host that created the group: it holds the group's parameters (the first management time).
    int creator() {
        for (int i = 0; i < 3; i++)
            if (trace(i).find("Created a new host group") != std::string::npos)
                return i;
        return -1;
    }

    // The fewest ping samples any other host shows in host i's latest statistics.
    int fewest_samples(int i) {
        const std::string t = trace(i);
        static const std::regex line(
            R"(rem host (\S+): ping latency \(ms\): last \S+ ave \S+ max \S+ ns (\d+))");
        std::map<std::string, int> latest;
        for (std::sregex_iterator it(t.begin(), t.end(), line), end; it != end; ++it)
            latest[(*it)[1]] = std::stoi((*it)[2]);
        if (latest.size() < 2)
            return 0;
        int fewest = 1 << 30;
        for (auto& [host, n] : latest)
            fewest = std::min(fewest, n);
        return fewest;
    }
};

TEST_F(VeskdInter, ParametersCommandsPingsAndStoreWideRequests) {
    start(false);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
    const int c = creator();
    ASSERT_GE(c, 0);
    const int o1 = (c + 1) % 3, o2 = (c + 2) % 3;

    // A synchronised parameter set on the host that holds the group's parameters reaches every host's file.
    vesk::testnet::RunResult r = vesk(c, {"set", "lock_timeout=61"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (int i : {o1, o2}) {
        EXPECT_TRUE(
            wait_for([&] { return params(i).find("lock_timeout      61\n") != std::string::npos; }, 30s))
            << params(i) << trace(i);
        EXPECT_TRUE(trace_has(i, "Updating host parameters from host " + net->host(c).addr())) << trace(i);
    }
    // Another host's record is read from that host: it shows the value it took.
    r = vesk(o1, {"show", net->host(o2).addr()});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("lock_timeout:         61\n"), std::string::npos) << r.output;

    // Host commands for one other host are carried out by that host.
    for (int i : {0, 1, 2}) {
        r = vesk(o1, {"join", net->host(i).addr()});
        EXPECT_EQ(r.exit_code, 0) << r.output;
    }
    EXPECT_TRUE(trace_has(c, "Received remote join command from host " + net->host(o1).addr())) << trace(c);
    EXPECT_TRUE(wait_for(
        [&] {
            r = vesk(o2, {"query", "all"});
            return count(r.output, "  status: ACTIVE") == 3;
        },
        60s))
        << r.output;
    // A second join of an active host is refused by that host.
    r = vesk(o1, {"join", net->host(o2).addr()});
    EXPECT_NE(r.exit_code, 0) << r.output;

    // Every host pings the others in turn and reports the figures with its statistics.
    EXPECT_TRUE(wait_for(
        [&] {
            vesk(0, {"log_stats"});
            return fewest_samples(0) >= 1;
        },
        90s))
        << trace(0);

    // Clear and test run as an invocation in a group of current builds: unavailable in this build.
    r = vesk(o2, {"clear"});
    EXPECT_NE(r.output.find("Error: Cannot access one or more specified remote hosts."), std::string::npos)
        << r.output;
    EXPECT_TRUE(
        trace_has(o2, "Store clear could not be executed: parallel method invocation is not available."))
        << trace(o2);
    r = vesk(o2, {"test"});
    EXPECT_NE(
        r.output.find("Error: The server did not successfully complete this command: the test could not be "
                      "started; run from an active host."),
        std::string::npos)
        << r.output;
    EXPECT_TRUE(
        trace_has(o2, "Store test could not be executed: parallel method invocation is not available."))
        << trace(o2);
}

} // namespace

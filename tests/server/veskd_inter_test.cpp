// Daemons asking each other: three veskd in test hosts of their own, driven by the real `vesk` tool. The
// newest client information and host parameters of the group reach every host's parameter files, and the
// run-time switches take effect there (statistics logging, the TLS management listener); another host's
// parameters and host commands travel as inter-host requests; every host measures its latency to the
// others; store clear and store test, which a group of current builds runs as a parallel method invocation,
// succeed, also when an inactive host has an active one run them.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "veskd_test_util.h"

using namespace veskd_test;

namespace {

const std::string kNoAccess = "Error: Cannot access one or more specified remote hosts.";
const std::string kTestFailed = "Error: The server did not successfully complete this command: ";
const std::string kTestPassed = "Store test on all active hosts completed successfully.";

struct VeskdInter : testing::Test, GroupNet {
    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override { stop_all(HasFailure()); }

    std::string params(int i) const { return slurp(homes[i] + "/vesk_params.txt"); }
    std::string cli_params(int i) const { return slurp(homes[i] + "/vesk_client_params.txt"); }
    std::string stats_log(int i) const { return slurp(homes[i] + "/vesk_stats_log0.txt"); }
    const std::string addr(int i) const { return net->host(i).addr(); }

    // The host that created the group: it holds the group's parameters (the first management time).
    int creator() {
        for (int i = 0; i < 3; i++)
            if (trace(i).find("Created a new host group") != std::string::npos)
                return i;
        return -1;
    }

    // Whether host i serves clients: a member opens its service port once its join is committed, a moment
    // after the others see it active, and the store-wide requests it runs go through that port.
    bool serving(int i) {
        int fd = ns_connect(net->host(i).ns(), net->host(i).host_id(), MGTI_DEF_SVR_PORT);
        if (fd < 0)
            return false;
        close(fd);
        return true;
    }
    int active_hosts(int i) {
        vesk::testnet::RunResult r = vesk(i, {"query", "all"});
        return int(count(r.output, "  status: ACTIVE"));
    }

    struct Ping {
        double last, ave, max;
        int n;
    };
    // The latest ping figures of every other host in host i's trace.
    std::map<std::string, Ping> pings(int i) {
        const std::string t = trace(i);
        static const std::regex line(
            R"(rem host (\S+): ping latency \(ms\): last (\S+) ave (\S+) max (\S+) ns (\d+))");
        std::map<std::string, Ping> latest;
        for (std::sregex_iterator it(t.begin(), t.end(), line), end; it != end; ++it)
            latest[(*it)[1]] = {std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4]),
                                std::stoi((*it)[5])};
        return latest;
    }
};

TEST_F(VeskdInter, ParametersCommandsPingsAndStoreWideRequests) {
    // Host 1 starts with the newest client information of the group: a remote store and a general setting.
    const long newer = long(time(nullptr)) - 60;
    std::string gw_line;
    start(false, 3, [&](int i, const std::string& home) {
        gw_line = "rem_gw            siteB, 720, " + net->host(2).addr() + ", 7721\n";
        if (i == 1)
            std::ofstream(home + "/vesk_client_params.txt")
                << "update_time       " << newer << "\nmax_lcl_retries   7\n"
                << gw_line << "access_mode       siteB, push\nauto_start        siteB, 0\n";
    });
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
    const int c = creator();
    ASSERT_GE(c, 0);
    const int o1 = (c + 1) % 3, o2 = (c + 2) % 3;

    // No host is a member of a store yet: there is nothing to test.
    vesk::testnet::RunResult r = vesk(o1, {"test"});
    EXPECT_NE(r.output.find(kTestFailed + "the store is not active."), std::string::npos) << r.output;

    // The newer client information is fetched from host 1 and written into the other hosts' files, general
    // settings included: the group converges on the newest file.
    for (int i : {0, 2}) {
        EXPECT_TRUE(wait_for(
            [&] {
                const std::string f = cli_params(i);
                return f.find("update_time       " + std::to_string(newer) + "\n") != std::string::npos &&
                       f.find("max_lcl_retries   7\n") != std::string::npos &&
                       f.find(gw_line) != std::string::npos;
            },
            kSettle))
            << cli_params(i) << trace(i);
        // Named by the group's status: host 1, or a host that already took the same version from it.
        EXPECT_TRUE(trace_has(i, " with newer version " + std::to_string(newer) + " local version 0"))
            << trace(i);
    }

    // Host parameters set on the host that holds the group's parameters reach every host's file, and a
    // run-time switch among them takes effect there.
    r = vesk(c, {"set", "lock_timeout=61", "enable_statslog=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (int i : {o1, o2}) {
        EXPECT_TRUE(
            wait_for([&] { return params(i).find("lock_timeout      61\n") != std::string::npos; }, kSettle))
            << params(i) << trace(i);
        EXPECT_TRUE(trace_has(i, "Updating host parameters from host " + addr(c))) << trace(i);
        EXPECT_TRUE(trace_has(i, "Enabling stats logging based on parameter change")) << trace(i);
    }
    // TLS for management switched on where the group's parameters are held: every other host starts its
    // TLS management listener once it has taken the record, and stops it when TLS is switched off again.
    auto tls_listening = [&](int i) {
        int fd = ns_connect(net->host(i).ns(), net->host(i).host_id(), MGTI_DEF_SSL_MGT_PORT);
        if (fd < 0)
            return false;
        close(fd);
        return true;
    };
    for (const char* setting : {"accept_secure=1", "accept_secure=0"}) {
        const bool on = setting[14] == '1';
        r = vesk(c, {"set", setting});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        for (int i : {o1, o2})
            EXPECT_TRUE(wait_for([&] { return tls_listening(i) == on; }, kSettle)) << setting << "\n"
                                                                                   << trace(i);
    }

    // Another host's record is read from that host: it shows the value it took.
    r = vesk(o1, {"show", addr(o2)});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("lock_timeout:         61\n"), std::string::npos) << r.output;

    // Host commands for one other host are carried out by that host. o2 stays inactive for now.
    for (int i : {c, o1}) {
        r = vesk(o1, {"join", addr(i)});
        EXPECT_EQ(r.exit_code, 0) << r.output;
    }
    EXPECT_TRUE(trace_has(c, "Received remote join command from host " + addr(o1))) << trace(c);
    // A join waits for the membership exchanges and the commit: up to the 180 s the tool's join_wait allows.
    EXPECT_TRUE(wait_for([&] { return active_hosts(o2) == 2; }, 180s))
        << vesk(o2, {"query", "all"}).output << trace(c) << trace(o1);
    for (int i : {c, o1})
        EXPECT_TRUE(wait_for([&] { return serving(i); }, kSettle)) << trace(i);
    // A second join of an active host is refused by that host.
    r = vesk(o1, {"join", addr(c)});
    EXPECT_NE(r.exit_code, 0) << r.output;

    // An inactive host has an active host run the store test and the clear, each one invocation over the
    // active hosts' partitions. An active host refuses them while it is not ready (partitions still moving
    // to the new members), so they are asked again until they run.
    EXPECT_TRUE(wait_for([&] { return (r = vesk(o2, {"test"})).exit_code == 0; }, kSettle))
        << r.output << trace(c) << trace(o1);
    EXPECT_NE(r.output.find(kTestPassed), std::string::npos) << r.output;
    EXPECT_TRUE(wait_for([&] { return (r = vesk(o2, {"clear"})).exit_code == 0; }, kSettle))
        << r.output << trace(c) << trace(o1);
    auto asked = [&](const std::string& text) {
        return trace(c).find(text) != std::string::npos || trace(o1).find(text) != std::string::npos;
    };
    EXPECT_TRUE(asked("Store test invocation requested by inactive remote host " + addr(o2)))
        << trace(c) << trace(o1);
    EXPECT_TRUE(asked("Store test completed successfully.")) << trace(c) << trace(o1);
    EXPECT_TRUE(asked("Clear store requested for app_id -1 by remote inactive host " + addr(o2)))
        << trace(c) << trace(o1);
    EXPECT_TRUE(asked("Store clear completed successfully.")) << trace(c) << trace(o1);

    r = vesk(o1, {"join", addr(o2)});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(wait_for([&] { return active_hosts(o2) == 3; }, 180s))
        << vesk(o2, {"query", "all"}).output << trace(o2);
    EXPECT_TRUE(wait_for([&] { return serving(o2); }, kSettle)) << trace(o2);
    // The other hosts learn of the third member a moment later: host information about it comes from them.
    for (int i : {c, o1})
        EXPECT_TRUE(wait_for([&] { return active_hosts(i) == 3; }, kSettle))
            << vesk(i, {"query", "all"}).output;

    // A change that needs a restart is refused by an active host, and nothing of it is applied.
    const std::string before = params(o2);
    r = vesk(o1, {"set", addr(o2), "svr_port=7721", "lock_timeout=70"});
    EXPECT_NE(r.exit_code, 0) << r.output;
    EXPECT_NE(
        r.output.find("Error: Cannot change network interface, subnet mask, multicast usage, multicast IP "
                      "address, or ports unless host is inactive."),
        std::string::npos)
        << r.output;
    EXPECT_EQ(params(o2), before);

    // Every host pings the others in turn and reports the figures with its statistics; with statistics
    // logging switched on each ping is also written to the statistics log.
    std::map<std::string, Ping> p;
    EXPECT_TRUE(wait_for(
        [&] {
            vesk(0, {"log_stats"});
            p = pings(0);
            return p.size() == 2 && p.begin()->second.n >= 1 && std::next(p.begin())->second.n >= 1;
        },
        90s))
        << trace(0);
    for (auto& [host, f] : p) {
        EXPECT_NE(host, addr(0));
        EXPECT_GT(f.last, 0) << host;
        EXPECT_GT(f.ave, 0) << host;
        EXPECT_GE(f.max, f.last) << host;
        EXPECT_GE(f.max, f.ave) << host;
    }
    EXPECT_TRUE(wait_for([&] { return stats_log(0).find("Ping to host ") != std::string::npos; }, kSettle))
        << stats_log(0);

    // Clear and test of an active host run as invocations over all three hosts. A host is not ready for a
    // while whenever partitions move (the third host's join moves a third of them); then both are refused
    // before any invocation, and are asked again.
    EXPECT_TRUE(wait_for([&] { return (r = vesk(o2, {"clear"})).exit_code == 0; }, kSettle))
        << r.output << trace(o2);
    EXPECT_TRUE(trace_has(o2, "Store clear completed successfully.")) << trace(o2);
    EXPECT_TRUE(wait_for([&] { return (r = vesk(o2, {"test"})).exit_code == 0; }, kSettle))
        << r.output << trace(o2);
    EXPECT_NE(r.output.find(kTestPassed), std::string::npos) << r.output;
    EXPECT_TRUE(trace_has(o2, "Store test completed successfully.")) << trace(o2);
}

} // namespace

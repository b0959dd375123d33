// The vesk program against the scripted management peer, and against the daemon veskd in test hosts of its
// own: what an administrator sees (standard output against golden files written from the tool's texts, error
// lines on standard error) and the exit statuses.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mgt_env.h"
#include "mgt_peer.h"
#include "tool/vesk_cli.h"
#include "tool_run.h"
#include "veskd_test_util.h"

using namespace std::chrono_literals;
using vesk_test::MgtPeer;
using vesk_test::PeerReply;
using vesk_test::PeerRequest;
using vesk_test::ToolResult;

namespace {

const std::string kVesk = std::string(VESK_BINARY_DIR) + "/src/tool/vesk";

std::string golden(const std::string& name, unsigned mgt_port = 0) {
    std::ifstream f(std::string(VESK_SOURCE_DIR) + "/tests/tool/golden/" + name);
    std::stringstream s;
    s << f.rdbuf();
    std::string text = s.str();
    const std::string mark = "@MGT_PORT@";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
        text.replace(at, mark.size(), std::to_string(mgt_port));
    return text;
}

// The lines the tool prints before a command's own output.
const std::string kPrefix =
    "\nOrvellan Control Program, ver. 5.15.2.385\n\nConnecting to the local Orvellan service...\n"
    "Management library ver. 5.15.2.385\n\n";

class VeskTool : public ::testing::Test {
protected:
    void SetUp() override { home.write_host_params(peer.port()); }

    ToolResult vesk(std::vector<std::string> args, std::chrono::milliseconds limit = 60s) {
        return vesk_test::run_tool(kVesk, args, home.home(), limit);
    }

    vesk_test::TempHome home;
    MgtPeer peer;
};

// ---- Usage, help and the checks made before anything is sent ----------------------------------------------

TEST_F(VeskTool, UsageForNoWordHelpAndUnknownWords) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{},
                                                                               {"frobnicate"},
                                                                               {"HELP,"},
                                                                               {"?"},
                                                                               {"help", "all", "more"},
                                                                               {"db"},
                                                                               {"db", "x"},
                                                                               {"db", "h", "H"}}) {
        ToolResult r = vesk(args);
        std::string shown = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(r.exit_code, 0) << shown;
        EXPECT_EQ(r.out, golden("usage.txt")) << shown;
        EXPECT_EQ(r.err, "") << shown;
    }
    EXPECT_EQ(peer.connections(), 0) << "usage needs no daemon";
}

TEST_F(VeskTool, HelpAll) {
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"help_all"}, {"help_all", "all"}}) {
        ToolResult r = vesk(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, golden("help_all.txt"));
    }
    ToolResult r = vesk({"help_all", "nohost"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, "Error: The specified IP address has an invalid format.\n");
}

// Argument and option errors end with their error line and status 255 before the banner, without a
// connection.
TEST_F(VeskTool, ArgumentErrorsEndBeforeTheBanner) {
    std::vector<std::string> many{"set"};
    for (int i = 0; i < 31; ++i)
        many.push_back("store_weight=" + std::to_string(i));
    struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"set", "mgt_port=70000"},
         "Error: An invalid parameter was supplied: invalid value for mgt_port.\n"},
        {{"set", "lock_timeout=9"},
         "Error: An invalid parameter was supplied: invalid value for lock_timeout; should be 10...120.\n"},
        {{"set", "auto_join=2"},
         "Error: An invalid parameter was supplied: invalid value for auto_join; should be 0 or 1.\n"},
        {{"set", "factory_param=1"},
         "Error: An invalid parameter was supplied: invalid value for factory_param.\n"},
        {{"set", "subnet_mask=255.255.255.256"},
         "Error: An invalid parameter was supplied: invalid value for subnet_mask.\n"},
        {{"set", "hash_tbl_factor="},
         "Error: An invalid parameter was supplied: invalid value for hash_tbl_factor; should be 1...4.\n"},
        {{"set", "frob=1"}, "Error: The following parameter is not recognized: frob\n"},
        {{"set", "="}, "Error: An invalid argument for this command was entered.\n"},
        {many, "Error: too many parameters\n"},
        {{"query", "All"}, "Error: The specified IP address has an invalid format.\n"},
        {{"query", "255.255.255.255"}, "Error: The specified IP address has an invalid format.\n"},
        {{"query", "0.0.0.0"}, "Error: The specified IP address has an invalid format.\n"},
        {{"query", "10.0.0.1", "extra"}, "Error: An invalid argument for this command was entered.\n"},
        {{"connect", "x"}, "Error: An invalid argument for this command was entered.\n"},
        {{"show_region_map", "all"}, "Error: An invalid argument for this command was entered.\n"},
        {{"add_host", "1.2.3"}, "Error: The specified IP address has an invalid format.\n"},
        {{"add_host", "1.2.3.4", "5.6.7.8"}, "Error: An invalid argument for this command was entered.\n"},
        {{"start_ig"}, "Error: missing parameter(s)\n"},
        {{"start_ig", "java", "m", "r"},
         "Error: unsupport invocation-grid type; must be \"node\"; user supplied \"java\"\n"},
        {{"start_ig", "node", "m"}, "Error: missing parameter(s)\n"},
        {{"start_ig", "node", "m", "r", "p", "x"}, "Error: too many parameters\n"},
        {{"post_dt", "m", "i"}, "Error: missing parameter(s)\n"},
        {{"post_dt", "m", "i", "msg", "x"}, "Error: too many parameters\n"},
        {{"backup", "all_names=false"},
         "Error: An invalid parameter was supplied: invalid value for all names\n"},
        {{"set_user_auth", "permissions=x"},
         "Error: An invalid parameter was supplied: invalid permissions\n"},
        {{"remove_ds", "1", "2"}, "Error: An invalid argument for this command was entered.\n"},
    };
    for (auto& c : cases) {
        ToolResult r = vesk(c.args);
        EXPECT_EQ(r.exit_code, 255) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(r.err, c.err) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(r.out, "\n") << c.args[0];
    }
    EXPECT_EQ(peer.connections(), 0);
}

// remove_ds and stop_ig take one id or "all". A word that is no number (an empty one included, which must not
// read as 0, every item) is refused on standard error before the store is asked for its list.
TEST_F(VeskTool, ItemCommandsRefuseAWordThatIsNoNumber) {
    const std::string refused = "Error: An invalid argument for this command was entered.\n";
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"remove_ds", "x"},
                                                                               {"remove_ds", ""},
                                                                               {"remove_datasets", ","},
                                                                               {"remove_datasets", "7x"},
                                                                               {"stop_ig", "7x"},
                                                                               {"stop_ig", ""},
                                                                               {"stop_ig", ","},
                                                                               {"stop_ig", "-"},
                                                                               {"stop_ig"}}) {
        ToolResult r = vesk(args);
        const std::string shown = args[0] + " '" + (args.size() > 1 ? args[1] : "(none)") + "'";
        EXPECT_EQ(r.exit_code, 255) << shown;
        EXPECT_EQ(r.out, kPrefix) << shown;
        EXPECT_EQ(r.err, refused) << shown;
    }
}

TEST_F(VeskTool, NoDaemonToConnectTo) {
    vesk_test::TempHome nodaemon;
    nodaemon.write_host_params(MgtPeer::free_port());
    ToolResult r = vesk_test::run_tool(kVesk, {"query"}, nodaemon.home());
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out,
              "\nOrvellan Control Program, ver. 5.15.2.385\n\nConnecting to the local Orvellan service...\n");
    EXPECT_EQ(r.err, "Error: Cannot connect to the local Orvellan Amberkeeper service.\n");
}

// A remote-client installation without configured access may only run the client configuration commands.
TEST_F(VeskTool, RemoteClientWithoutAccessRunsNoStoreCommand) {
    vesk_test::TempHome remote; // no host parameters file
    ToolResult r = vesk_test::run_tool(kVesk, {"query"}, remote.home());
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, kPrefix + "(Remote client access not yet configured)\n");
    EXPECT_EQ(r.err, "");
}

// ---- Store status and host reports
// ----------------------------------------------------------------------------

TEST_F(VeskTool, QueryOfAFreshDaemon) {
    ToolResult r = vesk({"query"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, golden("query_fresh.txt"));
    EXPECT_EQ(r.err, "");
}

TEST_F(VeskTool, CreateGroupJoinWaitThenActive) {
    ToolResult r = vesk({"create_group"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, golden("create_group.txt"));
    r = vesk({"join_wait"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, golden("join_wait.txt"));
    EXPECT_EQ(r.err, "");
    r = vesk({"query"});
    EXPECT_EQ(r.out, golden("query_active.txt"));
    r = vesk({"show_region_map"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, golden("region_map.txt"));
}

TEST_F(VeskTool, ShowTheLocalHost) {
    ToolResult r = vesk({"show"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, golden("show_local.txt", peer.port()));
    EXPECT_EQ(r.err, "");
}

TEST_F(VeskTool, ShowInterfacesThreeToALine) {
    MGTI_HOST_INFO h = peer.local_record();
    h.num_if = 4;
    h.if_list[1] = 0xC0000202;
    h.if_list[2] = 0x0A000001;
    h.if_list[3] = 0x0A000002;
    h.param_flags |= MGTI_PFLAG_THROTTLE_LOADBAL;
    peer.set_local_record(h);
    ToolResult r = vesk({"show"});
    EXPECT_NE(r.out.find("\nHost interfaces:      127.1.0.2        192.0.2.2        10.0.0.1       \n"
                         "                      10.0.0.2       \n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nthrottle_loadbal:     1\n"), std::string::npos) << "printed only when set";
}

TEST_F(VeskTool, QueryTargets) {
    peer.form_group();
    peer.add_host(0x7F000001, MGTI_HOST_ACTIVE); // a host whose address is 127.0.0.1 is not the local one
    peer.add_host(0xC0000203, MGTI_HOST_ACTIVE);
    ToolResult r = vesk({"query", "127.0.0.1"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.ends_with("\nhost: 127.1.0.2  status: INACTIVE  (local host)\n")) << r.out;

    r = vesk({"query", "192.0.2.3"});
    EXPECT_TRUE(r.out.ends_with("\nhost: 192.0.2.3  status: ACTIVE\n")) << r.out;

    r = vesk({"query", "10.9.9.9"});
    EXPECT_EQ(r.exit_code, 255) << "reporting an error is no success";
    EXPECT_TRUE(r.out.ends_with("Host status list:  (Please wait...)\n\n")) << r.out;
    EXPECT_EQ(r.err, "Error: The specified host's IP address was not found.\n");

    r = vesk({"query", "ALL"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(
        r.out.ends_with("\nhost: 127.0.0.1  status: ACTIVE\nhost: 127.1.0.2  status: INACTIVE  (local host)\n"
                        "host: 192.0.2.3  status: ACTIVE\n"))
        << "no backup section while the local host is not active: " << r.out;

    // With the local host active the backup section asks the store's service port, which this management
    // peer does not serve: the failure is reported (a store's answer is shown by the backup tests).
    peer.set_status(peer.local_id(), MGTI_HOST_ACTIVE);
    r = vesk({"query", "all"});
    EXPECT_TRUE(r.out.ends_with("(local host)\nhost: 192.0.2.3  status: ACTIVE\n\n")) << r.out;
    EXPECT_EQ(r.exit_code, 255) << r.out;
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
}

// ---- Parameter changes
// ---------------------------------------------------------------------------------------

TEST_F(VeskTool, PortChangeRefusedOnAnActiveHost) {
    peer.form_group();
    peer.set_status(peer.local_id(), MGTI_HOST_ACTIVE);
    ToolResult r = vesk({"set", "svr_port=7000"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(
        r.err,
        "Error: Cannot change network interface, subnet mask, multicast usage, multicast IP address, or "
        "ports unless host is inactive.\n");
    EXPECT_EQ(peer.requests_of_type(MGTMSG_HINFO_SET_MSG).size(), 0u);
    r = vesk({"set", "gateway_ip=10.0.0.9"});
    EXPECT_EQ(r.err, "Error: Cannot change gateway IP address or port unless host is inactive.\n");
}

TEST_F(VeskTool, PortChangeOnAnInactiveHostIsWrittenWithTheRestartNote) {
    peer.form_group();
    ToolResult r = vesk({"set", "svr_port=7000"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kPrefix + "Note: Changing these parameters will cause the service to be restarted.\n");
    EXPECT_EQ(peer.local_record().svr_port, 7000u);
}

TEST_F(VeskTool, SetOptionsAndTheirRules) {
    peer.form_group();
    // Every option word loses one trailing comma before it is split.
    ToolResult r =
        vesk({"set", "store_weight=1,", "auto_join=1,", "disable_lstats=true", "net_perf_factor=80"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    MGTI_HOST_INFO h = peer.local_record();
    EXPECT_EQ(h.store_weight, 1u);
    EXPECT_EQ(h.auto_join, 1);
    EXPECT_EQ(h.net_perf_factor, 80);
    EXPECT_TRUE(h.param_flags & MGTI_PFLAG_DISABLE_LSTATS);
    EXPECT_EQ(r.out, kPrefix) << "no note without a restart option";

    // No options: the record goes back unchanged.
    peer.clear_requests();
    r = vesk({"set"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(peer.requests_of_type(MGTMSG_HINFO_SET_MSG).size(), 1u);

    struct {
        std::vector<std::string> args;
        const char* err;
    } refused[] = {
        {{"set", "max_lcl_retries=3"}, "Error: This is not a parameter for the set command.\n"},
        {{"set", "net_perf_factor=256"},
         "Error: The value for net_perf_factor exceeds the maximum allowed value.\n"},
        {{"set", "mcast_ip=0.0.0.0"}, "Error: Specified IP address or subnet address must not be zero.\n"},
        {{"set", "subnet_mask=0.0.0.0"}, "Error: Subnet mask must not be zero.\n"},
        {{"set", "int_port=0"}, "Error: Specified network port must not be zero.\n"},
        {{"set", "int_port=721"},
         "Error: Management port, server port, and interconnect port must have different values.\n"},
        {{"set", "net_interface=10.0.0.5", "subnet_mask=255.255.255.0"},
         "Error: The host's IP address or subnet was not found in the interface list\n"},
        {{"set", "max_event_tries=70000"},
         "Error: An invalid parameter was supplied: invalid value for max_event_tries.\n"},
    };
    for (auto& c : refused) {
        peer.clear_requests();
        r = vesk(c.args);
        EXPECT_EQ(r.exit_code, 255) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
        EXPECT_EQ(peer.requests_of_type(MGTMSG_HINFO_SET_MSG).size(), 0u)
            << c.args[1] << ": refused before sending";
    }

    // The extended flags cannot be set while the record holds 254 interfaces; the rest goes through.
    h = peer.local_record();
    h.num_if = MGTI_MAX_HOSTIF;
    peer.set_local_record(h);
    r = vesk({"set", "disable_pings=1", "store_weight=3"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "Error: cannot set extended flags; too many network interfaces\n");
    EXPECT_EQ(peer.local_record().store_weight, 3u);
}

TEST_F(VeskTool, SetAllStopsAtTheFirstHostThatRefuses) {
    peer.form_group();
    peer.add_host(0x0A000001, MGTI_HOST_INACTIVE); // listed first
    peer.add_host(0xC0000203, MGTI_HOST_INACTIVE);
    peer.set_status(peer.local_id(), MGTI_HOST_ACTIVE);
    ToolResult r = vesk({"set", "all", "svr_port=7000"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out,
              kPrefix +
                  "Note: Changing these parameters will cause the service to be restarted. (10.0.0.1)\n");
    EXPECT_EQ(
        r.err,
        "Error: Cannot change network interface, subnet mask, multicast usage, multicast IP address, or "
        "ports unless host is inactive. (127.1.0.2)\n");

    r = vesk({"set", "all", "mgt_port=800"});
    EXPECT_EQ(r.err, "error: disc_port Error: The specified parameter cannot be set on a remote host.\n");
    r = vesk({"set", "all", "gateway_ip=10.0.0.1"});
    EXPECT_EQ(r.err, "Error: Can only globally change gateway IP address to default value of tracking local "
                     "IP address.\n");
}

TEST_F(VeskTool, GroupHosts) {
    ToolResult r = vesk({"add_host", "192.0.2.7"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = vesk({"add_host", "192.0.2.8"});
    EXPECT_EQ(peer.local_record().num_peers, 2u);
    peer.clear_requests();
    r = vesk({"add_host", "192.0.2.7"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(peer.requests_of_type(MGTMSG_HINFO_SET_MSG).size(), 0u) << "already a group host: nothing sent";
    r = vesk({"remove_host", "192.0.2.7"});
    MGTI_HOST_INFO h = peer.local_record();
    ASSERT_EQ(h.num_peers, 1u);
    EXPECT_EQ(h.peers[0], 0xC0000208u);
    EXPECT_EQ(h.peers[1], 0u);
    r = vesk({"remove_host"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, "Error: Must provide IP address for new group host.\n");
}

// ---- Host commands and waiting
// -------------------------------------------------------------------------------

TEST_F(VeskTool, HostCommandsAndTheirErrors) {
    struct {
        std::vector<std::string> args;
        int exit_code;
        const char* err;
    } cases[] = {
        {{"join"},
         255,
         "Error: The server did not successfully complete this command: host is already disconnected from a "
         "group\n"},
        {{"leave"},
         255,
         "Error: The server did not successfully complete this command: the specified host is not active.\n"},
        {{"test"},
         255,
         "Error: The server did not successfully complete this command: the store is not active.\n"},
        {{"disconnect"},
         255,
         "Error: The server did not successfully complete this command: host is already disconnected from a "
         "group\n"},
        {{"join", "10.1.1.1"}, 255, "Error: An invalid argument for this command was entered.\n"},
        {{"restart_now"}, 0, ""},
        {{"log_stats", "10.0.0.1"}, 0, ""},
        {{"free_mem"}, 0, ""},
        {{"clear", "10.0.0.1"}, 0, ""},
    };
    for (auto& c : cases) {
        ToolResult r = vesk(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    // log_stats goes to every host whatever the target, clear to the whole store.
    auto cmds = peer.requests_of_type(MGTMSG_HOST_CMD_MSG);
    ASSERT_GE(cmds.size(), 2u);
    bool log_all = false;
    for (auto& q : cmds)
        log_all = log_all || (q.hdr.param2 == MGTI_CMD_LOG_STATS && uint32_t(q.hdr.param) == MGTI_ALL_HOSTS);
    EXPECT_TRUE(log_all);

    peer.set_handler(MgtPeer::reply_to(MGTMSG_STORE_CLEAR_MSG,
                                       vesk_test::header_bytes(MGTMSG_STORE_CLEAR_RPY_MSG, -3, 0)));
    ToolResult r = vesk({"clear"});
    EXPECT_EQ(r.exit_code, 255) << "a failed clear is a failure";
    EXPECT_EQ(r.err, "Error: Cannot access one or more specified remote hosts.\n");

    r = vesk({"db", "m"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kPrefix + "Current server epoch = 24301\n");
    auto db = peer.requests_of_type(MGTMSG_MGT_CMD_MSG);
    ASSERT_EQ(db.size(), 1u);
    EXPECT_EQ(db[0].hdr.param, 3);
    EXPECT_EQ(db[0].hdr.param2, 16u) << "m is mode 16";
}

TEST_F(VeskTool, JoinWaitPrintsADotPerPollWhileJoining) {
    peer.form_group();
    peer.set_transition_polls(2);
    ToolResult r = vesk({"join_wait"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(
        r.out,
        kPrefix +
            "Waiting for join to complete.....done\nLocal host is no longer joining; status = ACTIVE\n");
}

TEST_F(VeskTool, JoinWaitRetriesWhileTheStoreIsNotReady) {
    peer.form_group();
    int refusals = 2;
    peer.set_handler([&refusals](const PeerRequest& rq) {
        PeerReply r;
        if (rq.hdr.msg_type == MGTMSG_HOST_CMD_MSG && refusals > 0) {
            --refusals;
            r.action = PeerReply::kBytes;
            r.bytes = vesk_test::header_bytes(MGTMSG_HOST_CMD_RPY_MSG, -2, MGTI_ERR_VAL_NOT_READY);
        }
        return r;
    });
    ToolResult r = vesk({"join_wait"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(peer.requests_of_type(MGTMSG_HOST_CMD_MSG).size(), 3u);
    EXPECT_EQ(peer.status_of(peer.local_id()), uint32_t(MGTI_HOST_ACTIVE));
}

TEST_F(VeskTool, JoinWaitForAllHostsEndsWhenAHostStaysBehind) {
    peer.form_group();
    peer.add_host(0xC0000203, MGTI_HOST_LEAVING); // neither joining nor active: the wait cannot succeed
    ToolResult r = vesk({"join_wait", "all"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out,
              kPrefix +
                  "Waiting for join to complete...not done!\nAt least one host is no longer joining but not "
                  "active.\n");
}

TEST_F(VeskTool, LeaveWaitOfOneHost) {
    peer.form_group();
    peer.add_host(0xC0000203, MGTI_HOST_ACTIVE);
    ToolResult r = vesk({"leave_wait", "192.0.2.3"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kPrefix + "Waiting for leave to complete...done\nRemote host 192.0.2.3 is no longer "
                               "leaving; status = INACTIVE\n");
}

TEST_F(VeskTool, WaitAllReportsAHostThatStoppedReporting) {
    peer.form_group();
    peer.add_host(0xC0000202, MGTI_HOST_ACTIVE);
    peer.add_host(0xC0000203, MGTI_HOST_ACTIVE);
    peer.set_status(peer.local_id(), MGTI_HOST_ACTIVE);
    vesk_test::ToolProc p(kVesk, {"wait", "all"}, home.home());
    ASSERT_TRUE(peer.wait_for(MGTMSG_AWAIT_CHG_MSG, 1, 30s));
    peer.remove_host(0xC0000203); // as after kill -9 of that host
    ToolResult r = p.finish(60s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kPrefix + "host id:              192.0.2.3 (not reporting)\n");
    // The waiting connection is closed before the end.
    EXPECT_TRUE(peer.wait_for(MGTMSG_CLOSE_MSG, 2, 10s));
}

TEST_F(VeskTool, WaitForTheLocalHostReportsItsNewStatus) {
    peer.form_group();
    peer.add_host(0xC0000209, MGTI_HOST_INACTIVE);
    vesk_test::ToolProc p(kVesk, {"wait"}, home.home());
    ASSERT_TRUE(peer.wait_for(MGTMSG_AWAIT_CHG_MSG, 1, 30s));
    peer.set_status(0xC0000209, MGTI_HOST_ACTIVE); // another host: the local wait goes on
    ASSERT_TRUE(peer.wait_for(MGTMSG_AWAIT_CHG_MSG, 2, 30s));
    peer.add_host(0xC0000205, MGTI_HOST_INACTIVE);
    peer.set_status(peer.local_id(), MGTI_HOST_ACTIVE);
    ToolResult r = p.finish(60s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kPrefix + "host id:              127.1.0.2 status:  ACTIVE (local host)\n"
                               "host id:              192.0.2.5 status:  INACTIVE (new host)\n"
                               "host id:              192.0.2.9 status:  ACTIVE\n");
}

// ---- Against the daemon veskd, in test hosts of their own
// ------------------------------------------------------------------------

vesk_test::ToolResult vesk_in(veskd_test::DaemonNet& d, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env", "VESK_HOME=" + d.home(), kVesk};
    argv.insert(argv.end(), args.begin(), args.end());
    vesk::testnet::RunResult r = d.net().host(0).run(argv, veskd_test::kSettle);
    ToolResult t;
    t.exit_code = r.exit_code;
    t.out = r.output; // standard output and error together
    return t;
}

// A daemon found through configured host lists (no multicast), held before networking by its long start-up
// delay: connected to no host group, in no store.
struct VeskToolVeskd : testing::Test {
    std::unique_ptr<veskd_test::DaemonNet> d;
    void SetUp() override {
        VESK_REQUIRE_NETNS();
        d = std::make_unique<veskd_test::DaemonNet>(std::vector<std::string>{"-d"}, false,
                                                    "use_multicast     0\nstartup_delay     120\n");
        ASSERT_TRUE(d->wait_listening()) << d->trace();
    }
    void TearDown() override {
        if (d)
            d->proc().stop();
    }
};

TEST_F(VeskToolVeskd, QueryOfAFreshVeskd) {
    ToolResult r = vesk_in(*d, {"query"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::string want = golden("query_fresh.txt");
    want.replace(want.find("127.1.0.2"), 9, "192.0.2.1"); // the daemon's own address in its test host
    EXPECT_EQ(r.out, want);
}

TEST_F(VeskToolVeskd, DaemonServesOnItsNewPortAfterSetSvrPort) {
    // The start-up delay goes too, so that the restarted daemon forms its group and can join.
    ToolResult r = vesk_in(*d, {"set", "svr_port=7000", "startup_delay=0"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, kPrefix + "Note: Changing these parameters will cause the service to be restarted.\n");
    // The daemon writes the new port to its parameters file and starts again with it.
    EXPECT_TRUE(veskd_test::wait_for([&] {
        return veskd_test::slurp(d->home() + "/vesk_params.txt").find("7000") != std::string::npos;
    })) << veskd_test::slurp(d->home() + "/vesk_params.txt");
    EXPECT_TRUE(d->trace_has("svr_port = 7000")) << d->trace();
    EXPECT_TRUE(d->wait_listening());
    // Once the host has joined, the client library (which reads svr_port from the same parameters file)
    // stores and reads objects through the new port.
    // A daemon with no configured hosts and no multicast forms its one-host group when told to.
    ASSERT_TRUE(d->trace_has("The service is awaiting connection to a host group.")) << d->trace();
    r = vesk_in(*d, {"create_group"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    ASSERT_TRUE(d->trace_has("Membership check completed.")) << d->trace();
    r = vesk_in(*d, {"join"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    ASSERT_TRUE(veskd_test::wait_for(
        [&] { return vesk_in(*d, {"query"}).out.find("status: ACTIVE  (local host)") != std::string::npos; },
        veskd_test::kSettle))
        << d->trace();
    auto client = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + d->home(), VESKD_CLIENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return d->net().host(0).run(argv, 120s).output;
    };
    EXPECT_TRUE(veskd_test::wait_for(
        [&] {
            return client({"put", "p", "50"}) == "OK 50\n";
        },
        veskd_test::kSettle))
        << d->trace();
    EXPECT_EQ(client({"get", "p", "50"}), "OK 50\n");
    EXPECT_NE(d->trace().find("Received new service connection"), std::string::npos);
}

// A daemon that has formed its one-host group (no configured hosts, no multicast, no start-up delay), started
// from the program given: the build's own, or a copy the test may take away.
struct VeskToolVeskdFormed : testing::Test {
    std::unique_ptr<vesk::testnet::Network> net;
    std::unique_ptr<vesk::testnet::Proc> proc;
    std::string home, program;

    void start(bool own_copy, bool link_in_home) {
        net = std::make_unique<vesk::testnet::Network>(1);
        home = net->tmpdir() + "/home";
        mkdir(home.c_str(), 0755);
        std::ofstream(home + "/vesk_params.txt") << "use_multicast     0\nstartup_delay     0\n";
        program = VESKD_PATH;
        if (own_copy) {
            program = net->tmpdir() + "/veskd";
            std::ifstream from(VESKD_PATH, std::ios::binary);
            std::ofstream(program, std::ios::binary) << from.rdbuf();
            chmod(program.c_str(), 0755);
        }
        if (link_in_home)
            symlink(program.c_str(), (home + "/veskd").c_str());
        proc = net->host(0).spawn({program, "-d"}, {"VESK_HOME=" + home});
        ASSERT_TRUE(veskd_test::wait_for(
            [&] { return trace().find("awaiting connection to a host group") != std::string::npos; },
            veskd_test::kSettle))
            << trace();
        ASSERT_EQ(vesk({"create_group"}).exit_code, 0);
        ASSERT_TRUE(veskd_test::wait_for(
            [&] { return trace().find("Membership check completed.") != std::string::npos; },
            veskd_test::kSettle))
            << trace();
    }
    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override {
        if (proc)
            proc->stop();
    }
    std::string trace() const { return veskd_test::slurp(home + "/vesk_tlog0.txt"); }
    ToolResult vesk(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + home, kVesk};
        argv.insert(argv.end(), args.begin(), args.end());
        vesk::testnet::RunResult r = net->host(0).run(argv, 120s);
        return ToolResult{r.exit_code, r.output, ""};
    }
};

// Host commands the daemon does not carry out for all hosts are refused with an error value the library
// takes: the tool reports the refusal, not a connection failure.
TEST_F(VeskToolVeskdFormed, DisconnectOfAllHostsIsRefusedAsNotDone) {
    start(false, true);
    ToolResult r = vesk({"disconnect", "all"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, kPrefix + "Error: The server did not successfully complete this command: unknown error "
                               "condition encountered. (14)\n");
    // The connection stayed sound: the host is still in its group and answers.
    r = vesk({"query"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("status: INACTIVE  (local host)"), std::string::npos) << r.out;
}

// An installation directory without the program: the daemon restarts from the program it runs.
TEST_F(VeskToolVeskdFormed, RestartWithoutTheProgramInItsHomeRestartsFromItsOwn) {
    start(false, false);
    ToolResult r = vesk({"restart"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::string done = "command-line daemon initialization completed";
    EXPECT_TRUE(
        veskd_test::wait_for([&] { return veskd_test::count(trace(), done) == 2; }, veskd_test::kSettle))
        << trace();
    EXPECT_EQ(proc->wait(veskd_test::kSettle), 0) << "the first daemon ends once its successor runs";
    EXPECT_TRUE(veskd_test::wait_for([&] { return vesk({"query"}).exit_code == 0; }, veskd_test::kSettle))
        << trace();
}

// No program to restart from at all (the one it runs was removed): the restart is refused and the daemon
// goes on serving.
TEST_F(VeskToolVeskdFormed, RestartWithNoProgramIsRefusedAndTheDaemonStays) {
    start(true, false);
    ASSERT_EQ(unlink(program.c_str()), 0);
    ToolResult r = vesk({"restart"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.out, kPrefix + "Error: The server did not successfully complete this command: unknown error "
                               "condition encountered. (14)\n");
    EXPECT_NE(trace().find("Restart refused: no daemon program to restart from."), std::string::npos)
        << trace();
    EXPECT_TRUE(proc->running());
    r = vesk({"query"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(veskd_test::count(trace(), "command-line daemon initialization completed"), 1u);
}

struct VeskToolVeskdGroup : testing::Test, veskd_test::GroupNet {
    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override { stop_all(HasFailure()); }
};

TEST_F(VeskToolVeskdGroup, ThreeNamespaceHostsJoinQueryAndWait) {
    start(false);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
    ASSERT_TRUE(one_group(0, 3)) << vesk(0, {"query", "all"}).output;
    vesk::testnet::RunResult r = vesk(0, {"join", "all"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    ASSERT_TRUE(veskd_test::wait_for(
        [&] {
            r = vesk(1, {"query", "all"});
            return veskd_test::count(r.output, "  status: ACTIVE") == 3;
        },
        veskd_test::kSettle))
        << r.output;
    for (int i = 0; i < 3; i++)
        EXPECT_NE(r.output.find("host: " + net->host(i).addr() + "  status: ACTIVE"), std::string::npos)
            << r.output;

    // A host killed outright stops reporting: the waiting tool names it.
    std::unique_ptr<vesk::testnet::Proc> wait = net->host(0).spawn(vesk_argv(0, {"wait", "all"}), {});
    ASSERT_TRUE(wait->wait_output("Management library ver.", veskd_test::kSettle)) << wait->output();
    procs[2]->kill_now();
    EXPECT_EQ(wait->wait(120s), 0) << wait->output();
    EXPECT_NE(wait->output().find("host id:              " + net->host(2).addr() + " (not reporting)"),
              std::string::npos)
        << wait->output() << trace(0);
}

// ---- The error reporter
// ----------------------------------------------------------------------------------------

// Every line of the error reporter's tables, written from the tool's texts.
TEST(VeskErrorReporter, EveryRowPrintsItsLine) {
    std::ifstream f(std::string(VESK_SOURCE_DIR) + "/tests/tool/golden/error_lines.txt");
    std::string line;
    int rows = 0;
    while (std::getline(f, line)) {
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos);
        int rc = 0;
        unsigned ev = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%d %u", &rc, &ev), 2);
        testing::internal::CaptureStderr();
        Cli_print_error(rc, ev);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line.substr(tab + 1) + "\n") << rc << " " << ev;
        ++rows;
    }
    EXPECT_GT(rows, 0);
}

// The last line of a completed backup or restore follows its status: an operation that ended with an error
// (a host failed its part) is reported as such, not as cancelled, and neither is a success.
TEST(VeskBrEnd, TheLastLineFollowsTheStatus) {
    struct Case {
        bool is_backup;
        uint32_t status;
        const char* text;
    } cases[] = {
        {true, 0, "The backup has been successfully completed."},
        {false, 0, "The restore has been successfully completed."},
        {true, 1, "The backup was cancelled."},
        {false, 1, "The restore was cancelled."},
        {true, 2, "The backup ended with an error."},
        {false, 2, "The restore ended with an error."},
        {false, 7, "The restore ended with an error."},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(Cli_br_end_text(c.is_backup, c.status), c.text) << c.is_backup << " " << c.status;
}

// ---- Authorization commands ------------------------------------------------------------------------------

// Each command tests its options in its own order; the first refusal is reported and the tool ends 255
// without sending a request.
TEST_F(VeskTool, AuthorizationCommandsRefuseOptionsInTheirOrder) {
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"set_ns_auth", "method=default"}, "missing namespace"},
        {{"set_ns_auth", "name=o", "user=u", "method=default"}, "invalid user name"},
        {{"set_ns_auth", "name=o"}, "missing authorization method"},
        {{"set_ns_auth", "name=o", "method=default", "permissions=r"}, "invalid permissions"},
        {{"set_ns_auth", "name=o", "method=default", "timeout=5"}, "invalid timeout"},
        {{"set_ns_auth", "name=o", "method=custom"}, "missing custom authorization provider path"},
        {{"set_ns_auth", "name=o", "method=default", "path=/x"},
         "invalid custom authorization provider path"},
        {{"clear_ns_auth", "name=o", "method=default"}, "invalid authorization method"},
        {{"show_ns_auth", "user=u"}, "invalid user name"},
        {{"set_user_auth", "name=o", "permissions=r"}, "missing user name"},
        {{"set_user_auth", "name=o", "user=u"}, "missing permissions"},
        {{"set_user_auth", "name=o", "user=u", "path=/x", "permissions=r"},
         "invalid custom authorization provider path"},
        {{"clear_user_auth", "name=o"}, "missing user name"},
        {{"show_user_auth", "timeout=5"}, "invalid timeout"},
        {{"login_ext", "user=u"}, "missing namespace"},
        {{"force_relogin", "user=u"}, "missing namespace"},
        {{"show_logins", "permissions=rw"}, "invalid permissions"},
        {{"clear_ns_auth", "user=u"}, "missing namespace"},
        {{"clear_ns_auth", "name=o", "user=u"}, "invalid user name"},
        {{"clear_ns_auth", "name=o", "path=/x"}, "invalid custom authorization provider path"},
        {{"clear_ns_auth", "all_names", "permissions=r"}, "invalid permissions"},
        {{"clear_ns_auth", "name=o", "timeout=5"}, "invalid timeout"},
        {{"show_ns_auth", "method=default"}, "invalid authorization method"},
        {{"show_ns_auth", "path=/x"}, "invalid custom authorization provider path"},
        {{"show_ns_auth", "permissions=r"}, "invalid permissions"},
        {{"set_user_auth", "user=u", "permissions=r"}, "missing namespace"},
        {{"set_user_auth", "name=o", "user=u", "method=default", "permissions=r"},
         "invalid authorization method"},
        {{"clear_user_auth", "name=o", "user=u", "method=custom"}, "invalid authorization method"},
        {{"clear_user_auth", "name=o", "user=u", "permissions=r"}, "invalid permissions"},
        {{"clear_user_auth", "name=o", "user=u", "timeout=5"}, "invalid timeout"},
        {{"show_user_auth", "method=default"}, "invalid authorization method"},
        {{"show_user_auth", "path=/x"}, "invalid custom authorization provider path"},
        {{"show_user_auth", "permissions=r"}, "invalid permissions"},
        {{"login_ext", "name=o"}, "missing user name"},
        {{"login_ext", "name=o", "user=u", "path=/x"}, "invalid custom authorization provider path"},
        {{"login_ext", "name=o", "user=u", "timeout=5"}, "invalid timeout"},
        {{"force_relogin", "name=o", "method=default"}, "invalid authorization method"},
        {{"force_relogin", "name=o", "timeout=5"}, "invalid timeout"},
        {{"show_logins", "method=default"}, "invalid authorization method"},
        {{"show_logins", "path=/x"}, "invalid custom authorization provider path"},
        {{"show_logins", "timeout=5"}, "invalid timeout"},
        {{"set_user_auth", "name=o", "user=u", "permissions=r", "timeout=0"}, "invalid timeout"},
        {{"set_user_auth", "name=o", "user=u", "permissions=r", "timeout=65536"}, "invalid timeout"},
        {{"set_user_auth", "name=o", "user=u", "permissions=w"}, "invalid permissions"},
        {{"set_ns_auth", "name=o", "method=mixed"}, "invalid authorization method"},
    };
    for (const Case& c : cases) {
        ToolResult r = vesk(c.args);
        EXPECT_EQ(r.exit_code, 255) << c.args[0] << " " << c.args[1];
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.args[0] << " " << c.args[1] << ": " << r.err;
    }
    for (uint32_t t = MGTMSG_AUTH_NAME_MSG; t <= MGTMSG_AUTH_CLEAR_L_MSG; t += 2)
        EXPECT_TRUE(peer.requests_of_type(t).empty()) << t;
}

// What the commands ask of the daemon: the namespace words stand for their names, a clear of one namespace
// sets its method to none, the clear of all namespaces is a request of its own, timeouts go in seconds.
TEST_F(VeskTool, AuthorizationCommandsSendTheRequestTheyMean) {
    struct Case {
        std::vector<std::string> args;
        uint32_t type;
        const char* name;
        uint32_t method, permissions, timeout_s;
        const char* path;
    } cases[] = {
        {{"set_ns_auth", "def_name", "method=default"},
         MGTMSG_AUTH_NAME_MSG,
         "__VESK_appname_default",
         1,
         0,
         0,
         ""},
        {{"set_ns_auth", "global_name", "method=custom", "path=/opt/p"},
         MGTMSG_AUTH_NAME_MSG,
         "__VESK_appname_all",
         2,
         0,
         0,
         "/opt/p"},
        {{"clear_ns_auth", "name=orders"}, MGTMSG_AUTH_NAME_MSG, "orders", 0, 0, 0, ""},
        {{"set_user_auth", "name=orders", "user=ann", "permissions=r", "timeout=5"},
         MGTMSG_AUTH_USER_MSG,
         "orders",
         0,
         1,
         300,
         ""},
        {{"clear_ns_auth", "all_names"}, MGTMSG_AUTH_CLEAR_MSG, nullptr, 0, 0, 0, ""},
    };
    peer.set_handler([](const PeerRequest& rq) {
        PeerReply r;
        if (rq.hdr.msg_type >= MGTMSG_AUTH_NAME_MSG && rq.hdr.msg_type <= MGTMSG_AUTH_CLEAR_L_MSG) {
            r.action = PeerReply::kBytes;
            r.bytes = vesk_test::header_bytes(rq.hdr.msg_type + 1, 1, 0);
        }
        return r;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        peer.clear_requests();
        ToolResult r = vesk(c.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<PeerRequest> sent = peer.requests_of_type(c.type);
        ASSERT_EQ(sent.size(), 1u);
        if (c.name == nullptr)
            continue;
        ASSERT_EQ(sent[0].body.size(), sizeof(MGTMSG_AUTH_INFO));
        MGTMSG_AUTH_INFO b;
        std::memcpy(&b, sent[0].body.data(), sizeof b);
        EXPECT_STREQ(b.app_name, c.name);
        EXPECT_EQ(b.method, c.method);
        EXPECT_EQ(b.permissions, c.permissions);
        EXPECT_EQ(b.login_timeout, c.timeout_s);
        EXPECT_STREQ(b.provider_path, c.path);
    }
    ToolResult r = vesk({"clear_ns_auth", "global_name=maybe"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_NE(r.err.find("invalid value for all names"), std::string::npos) << r.err;
}

// Listings as the daemon sends them: records of 820 bytes, printed in the tool's columns.
TEST_F(VeskTool, AuthorizationListingsArePrintedInColumns) {
    auto rec = [](uint32_t app, uint8_t type, uint32_t method, uint32_t perms, uint32_t timeout,
                  const char* name, const char* path, const char* user) {
        MGTI_AUTH_LIST e{};
        e.app_id = app;
        e.entry_type = type;
        e.auth_method = method;
        e.permissions = perms;
        e.timeout_s = timeout;
        std::snprintf(e.app_name, sizeof e.app_name, "%s", name);
        std::snprintf(e.prov_path, sizeof e.prov_path, "%s", path);
        std::snprintf(e.user_name, sizeof e.user_name, "%s", user);
        return e;
    };
    const std::vector<MGTI_AUTH_LIST> names = {rec(5, 0, 1, 0, 0, "orders", "", ""),
                                               rec(6, 0, 2, 0, 0, "billing", "/opt/p", ""),
                                               rec(0, 0, 1, 0, 0, "__VESK_appname_default", "", "")};
    const std::vector<MGTI_AUTH_LIST> users = {rec(5, 1, 1, 3, 7200, "orders", "", "ann"),
                                               rec(7, 1, 1, 1, 60, "a_name_of_25_characters__", "", "bob")};
    std::vector<MGTI_AUTH_LIST> answer;
    peer.set_handler([&answer](const PeerRequest& rq) {
        PeerReply r;
        if (rq.hdr.msg_type == MGTMSG_AUTH_LIST_MSG) {
            r.action = PeerReply::kBytes;
            r.bytes = vesk_test::header_bytes(MGTMSG_AUTH_LIST_RPY_MSG, 1, 0);
            const uint32_t len = uint32_t(answer.size() * sizeof(MGTI_AUTH_LIST));
            std::memcpy(r.bytes.data() + 44, &len, 4);
            const auto* p = reinterpret_cast<const uint8_t*>(answer.data());
            r.bytes.insert(r.bytes.end(), p, p + len);
        }
        return r;
    });
    answer = names;
    ToolResult r = vesk({"show_ns_auth"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kPrefix + "Namespace                  Method   Custom Provider Path\n"
                               "-------------------------  -------  -------------------------\n"
                               "'orders'                   default\n"
                               "'billing'                  custom   '/opt/p'\n"
                               "(default)                  default\n");
    answer = users;
    r = vesk({"show_user_auth"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, kPrefix +
                         "Namespace                  User Name                  Permissions  Timeout (s)\n"
                         "-------------------------  -------------------------  -----------  -----------\n"
                         "'orders'                   'ann'                      rw           7200\n"
                         "'a_name_of_25_characters__'  'bob'                    r-           60\n");
    answer.clear();
    r = vesk({"show_ns_auth"});
    EXPECT_EQ(r.out, kPrefix + "Authorization is not in use.\n");
    r = vesk({"show_ns_auth", "name=orders"});
    EXPECT_EQ(r.out, kPrefix + "No matching authorizations were found.\n");
    // A request the daemon refuses: its reason, exit 255.
    peer.set_handler([](const PeerRequest& rq) {
        PeerReply r;
        if (rq.hdr.msg_type == MGTMSG_AUTH_USER_MSG) {
            r.action = PeerReply::kBytes;
            r.bytes = vesk_test::header_bytes(MGTMSG_AUTH_USER_RPY_MSG, -1506, 0);
        }
        return r;
    });
    r = vesk({"set_user_auth", "name=orders", "user=ann", "permissions=rw"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_NE(r.err.find("cannot authorize users for this name"), std::string::npos) << r.err;
    std::vector<PeerRequest> sent = peer.requests_of_type(MGTMSG_AUTH_USER_MSG);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].body.size(), sizeof(MGTMSG_AUTH_INFO));
    MGTMSG_AUTH_INFO b;
    std::memcpy(&b, sent[0].body.data(), sizeof b);
    EXPECT_EQ(b.permissions, 3u);
    EXPECT_EQ(b.login_timeout, 7200u); // 120 minutes unless given
    EXPECT_STREQ(b.app_name, "orders");
    EXPECT_STREQ(b.user_name, "ann");
}

} // namespace

// The management library as a remote client: an installation without a host parameters file whose client
// parameters name the scripted management peer as the store's gateway. The library starts once per process;
// each test leaves the client parameters file as it found it. Covered here: the store access descriptors and
// their selection, the run of the selected store's provider (which fields of its lines name the gateway, how
// its output ends), the daemon's remote stores and gateways changed one at a time (the whole record goes
// back), and client parameters files the library must not lose or rewrite.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mgt_env.h"
#include "mgt_peer.h"
#include "mgtcli/mgt_cli_int.h"

using vesk_test::header_bytes;
using vesk_test::MgtPeer;
using vesk_test::PeerReply;
using vesk_test::PeerRequest;

namespace {

MgtPeer* g_peer = nullptr;
vesk_test::TempHome* g_home = nullptr;
std::string g_params; // the client parameters file every test starts from

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        g_home = new vesk_test::TempHome();
        g_peer = new MgtPeer();
        g_home->write("vesk_client_params.txt", "rem_gw            __VESK_remote_client_access, " +
                                                    std::to_string(g_peer->port()) + ", 127.1.0.2, 721\n");
        setenv("VESK_HOME", g_home->home().c_str(), 1);
        ASSERT_EQ(Climgt_init(), 1);
        ASSERT_TRUE(climgt.is_remcli);
        ASSERT_TRUE(climgt.remcli_config);
        // A gateway that refuses is given up at once.
        ASSERT_EQ(Climgt_set_retry_params(1, 0), 1);
        g_params = slurp(g_home->path("vesk_client_params.txt"));
    }
    void TearDown() override {
        Climgt_cleanup();
        delete g_peer;
        delete g_home;
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Env);

class RemcliLib : public ::testing::Test {
protected:
    void SetUp() override { g_peer->reset(); }
    void TearDown() override {
        // Back to the file every test starts from, with no store selected.
        g_home->write("vesk_client_params.txt", g_params);
        Lock_enter(&climgt.rc_lock, -1);
        climgt.selected_store = false;
        climgt.sel_store_index = CLIMGT_NO_STORE_INDEX;
        std::memset(climgt.sel_store_name, 0, sizeof climgt.sel_store_name);
        Lock_exit(&climgt.rc_lock);
        Climgt_refresh_parameters(true);
    }
    MgtPeer& peer() { return *g_peer; }
    std::string params() { return slurp(g_home->path("vesk_client_params.txt")); }
    // A stand-in provider program in the installation directory: it counts its runs and prints the lines.
    void write_provider(const std::string& name, const std::vector<std::string>& lines) {
        std::string body = "#!/bin/sh\necho run >> \"" + g_home->path(name + ".runs") + "\"\n";
        for (const std::string& l : lines)
            body += "printf '%s\\n' '" + l + "'\n";
        g_home->write(name, body);
        chmod(g_home->path(name).c_str(), 0755);
    }
    int runs(const std::string& name) {
        const std::string t = slurp(g_home->path(name + ".runs"));
        int n = 0;
        for (char c : t)
            n += c == '\n';
        return n;
    }
};

MGTI_STORE_ACC descriptor(const char* store, uint8_t kind, const char* program) {
    MGTI_STORE_ACC d{};
    d.kind = kind;
    std::snprintf(d.store_name, sizeof d.store_name, "%s", store);
    std::snprintf(d.win_svc, sizeof d.win_svc, "%s", "vesk_aws_adapter.exe");
    std::snprintf(d.linux_svc, sizeof d.linux_svc, "%s", program);
    for (int k = 0; k < MGTI_NUM_SVC_PARMS; k++)
        std::snprintf(d.svc_parm[k], sizeof d.svc_parm[k], "p%d", k);
    return d;
}

// The gateway entry of the configuration in force.
MGTI_REM_INFO in_force() {
    Lock_enter(&climgt.rc_lock, -1);
    MGTI_REM_INFO e = climgt.rc_cliinfo.rem_info[0];
    Lock_exit(&climgt.rc_lock);
    return e;
}

// ---- Store access descriptors
// ------------------------------------------------------------------------------

TEST_F(RemcliLib, StoreAccessDescriptorsAndTheirRefusals) {
    MGTI_STORE_ACC d = descriptor("s", MGTI_STORE_ACC_PRIVATE, "none");
    const std::string name80(80, 'n');
    struct {
        const char* what;
        const char* name;
        int op;
        int rc;
        uint32_t errval;
    } refused[] = {
        {"name of 80 characters", name80.c_str(), MGTI_STORE_ACC_OP_ADD, -110, 99},
        {"no such operation", "s", 6, -110, 102},
        {"select an unknown store", "nosuch", MGTI_STORE_ACC_OP_SELECT, -104, 100},
        {"remove an unknown store", "nosuch", MGTI_STORE_ACC_OP_REMOVE, -104, 100},
        {"deselect an unknown store", "nosuch", MGTI_STORE_ACC_OP_DESELECT, -104, 100},
    };
    for (auto& c : refused) {
        EXPECT_EQ(Climgt_set_store_acc_info(c.name, &d, c.op), c.rc) << c.what;
        EXPECT_EQ(Climgt_get_last_errval(), c.errval) << c.what;
    }
    EXPECT_EQ(params(), g_params) << "nothing written for a refusal";

    for (int i = 0; i < MGTI_MAX_STORE_ACC_DESCR; i++) {
        const std::string n = "d" + std::to_string(i);
        d = descriptor(n.c_str(), MGTI_STORE_ACC_PRIVATE, "none");
        ASSERT_EQ(Climgt_set_store_acc_info(n.c_str(), &d, MGTI_STORE_ACC_OP_ADD), 1) << i;
    }
    d = descriptor("d32", MGTI_STORE_ACC_PRIVATE, "none");
    EXPECT_EQ(Climgt_set_store_acc_info("d32", &d, MGTI_STORE_ACC_OP_ADD), -115);
    EXPECT_EQ(Climgt_get_last_errval(), 101u);
    // Updating one of the 32 is still possible.
    d = descriptor("d5", MGTI_STORE_ACC_PUBLIC, "other");
    EXPECT_EQ(Climgt_set_store_acc_info("d5", &d, MGTI_STORE_ACC_OP_ADD), 1);
    auto all = std::make_unique<MGTI_STORE_ACC[]>(MGTI_MAX_STORE_ACC_DESCR);
    ASSERT_EQ(Climgt_get_store_acc_info(all.get()), 32);
    EXPECT_STREQ(all[5].linux_svc, "other");
    EXPECT_EQ(all[5].kind, MGTI_STORE_ACC_PUBLIC);

    EXPECT_EQ(Climgt_set_store_acc_info("d3", nullptr, MGTI_STORE_ACC_OP_DESELECT), -114) << "not selected";
    EXPECT_EQ(Climgt_get_last_errval(), 21u);
    // Removing the first moves the others down, in order.
    EXPECT_EQ(Climgt_set_store_acc_info("d0", nullptr, MGTI_STORE_ACC_OP_REMOVE), 1);
    ASSERT_EQ(Climgt_get_store_acc_info(all.get()), 31);
    EXPECT_STREQ(all[0].store_name, "d1");
    EXPECT_STREQ(all[30].store_name, "d31");
}

// ---- The selected store's provider
// ---------------------------------------------------------------------------

TEST_F(RemcliLib, ProviderFieldsFollowTheAccessKind) {
    // Fields: secure management port, public address, secure server port, management port, private address,
    // server port.
    write_provider("fieldprov", {"723, 127.1.2.3, 724, 720, 127.0.9.9, 721"});
    MGTI_STORE_ACC priv = descriptor("priv", MGTI_STORE_ACC_PRIVATE, "fieldprov");
    MGTI_STORE_ACC pub = descriptor("pub", MGTI_STORE_ACC_PUBLIC_SECURE, "fieldprov");
    MGTI_STORE_ACC plain = descriptor("plain", MGTI_STORE_ACC_PUBLIC, "fieldprov");
    ASSERT_EQ(Climgt_set_store_acc_info("priv", &priv, MGTI_STORE_ACC_OP_ADD), 1);
    ASSERT_EQ(Climgt_set_store_acc_info("pub", &pub, MGTI_STORE_ACC_OP_ADD), 1);
    ASSERT_EQ(Climgt_set_store_acc_info("plain", &plain, MGTI_STORE_ACC_OP_ADD), 1);

    struct {
        const char* store;
        uint32_t mgt_port, ip, svr_port, secure;
    } cases[] = {
        {"priv", 720, 0x7F000909u, 721, 0},
        {"pub", 723, 0x7F010203u, 724, 1},
        {"plain", 720, 0x7F010203u, 721, 0},
    };
    int expected_runs = 0;
    for (auto& c : cases) {
        ASSERT_EQ(Climgt_set_store_acc_info(c.store, nullptr, MGTI_STORE_ACC_OP_SELECT), 1) << c.store;
        EXPECT_EQ(runs("fieldprov"), ++expected_runs) << c.store;
        MGTI_REM_INFO e = in_force();
        EXPECT_STREQ(e.name, MGTI_REMCLI_STORE_NAME);
        EXPECT_EQ(e.mgt_port, c.mgt_port) << c.store;
        ASSERT_EQ(e.num_gateways, 1u) << c.store;
        EXPECT_EQ(e.gateways[0].ip, c.ip) << c.store;
        EXPECT_EQ(e.gateways[0].svr_port, c.svr_port) << c.store;
        EXPECT_EQ(e.use_secure_conn, c.secure) << c.store;
        EXPECT_TRUE(climgt.selected_store);
        EXPECT_STREQ(climgt.sel_store_name, c.store);
        // Selecting it again changes nothing and runs nothing.
        EXPECT_EQ(Climgt_set_store_acc_info(c.store, nullptr, MGTI_STORE_ACC_OP_SELECT), 1);
        EXPECT_EQ(runs("fieldprov"), expected_runs) << c.store;
        ASSERT_EQ(Climgt_set_store_acc_info(c.store, nullptr, MGTI_STORE_ACC_OP_DESELECT), 1) << c.store;
        // Deselected: the file's own gateway is in force again.
        e = in_force();
        ASSERT_EQ(e.num_gateways, 1u);
        EXPECT_EQ(e.gateways[0].ip, 0x7F010002u) << c.store;
        EXPECT_FALSE(climgt.selected_store);
    }
    EXPECT_EQ(params().find("selected_store"), std::string::npos) << params();
}

TEST_F(RemcliLib, ProviderOutputEndsAtAnErrorAndStopsCountingAtSixtyFour) {
    // A first line that starts with a letter ends the reading: no gateway, yet the store counts as selected.
    write_provider("errprov", {"error: no credentials", "1, 127.1.2.3, 2, 720, 127.0.9.9, 721"});
    MGTI_STORE_ACC d = descriptor("erring", MGTI_STORE_ACC_PRIVATE, "errprov");
    ASSERT_EQ(Climgt_set_store_acc_info("erring", &d, MGTI_STORE_ACC_OP_ADD), 1);
    ASSERT_EQ(Climgt_set_store_acc_info("erring", nullptr, MGTI_STORE_ACC_OP_SELECT), 1);
    EXPECT_TRUE(climgt.selected_store);
    EXPECT_STREQ(climgt.sel_store_name, "erring");
    MGTI_REM_INFO e = in_force();
    ASSERT_EQ(e.num_gateways, 1u) << "the file's gateway stays in force";
    EXPECT_EQ(e.gateways[0].ip, 0x7F010002u);
    ASSERT_EQ(Climgt_set_store_acc_info("erring", nullptr, MGTI_STORE_ACC_OP_DESELECT), 1);

    // Seventy gateway lines give 64 gateways and one trace line. A line whose management port differs from
    // the first one's, and a gateway without address, are left out.
    std::vector<std::string> lines;
    lines.push_back("1, 127.0.0.9, 2, 720, 0.0.0.0, 721");
    for (int i = 0; i < 70; i++)
        lines.push_back("1, 127.0.0.9, 2, 720, 127.0.5." + std::to_string(i + 1) + ", 721");
    lines.insert(lines.begin() + 3, "1, 127.0.0.9, 2, 730, 127.0.6.1, 721");
    write_provider("manyprov", lines);
    d = descriptor("many", MGTI_STORE_ACC_PRIVATE, "manyprov");
    ASSERT_EQ(Climgt_set_store_acc_info("many", &d, MGTI_STORE_ACC_OP_ADD), 1);
    const std::string trace_before = slurp(g_home->path("vesk_tlog0.txt"));
    ASSERT_EQ(Climgt_set_store_acc_info("many", nullptr, MGTI_STORE_ACC_OP_SELECT), 1);
    e = in_force();
    ASSERT_EQ(e.num_gateways, 64u);
    EXPECT_EQ(e.mgt_port, 720u);
    EXPECT_EQ(e.gateways[0].ip, 0x7F000501u);
    EXPECT_EQ(e.gateways[1].ip, 0x7F000502u) << "the line with another management port is left out";
    EXPECT_EQ(e.gateways[63].ip, 0x7F000540u);
    const std::string trace = slurp(g_home->path("vesk_tlog0.txt")).substr(trace_before.size());
    const std::string full = "max # gateways received from access provider.";
    const size_t at = trace.find(full);
    EXPECT_NE(at, std::string::npos) << trace;
    EXPECT_EQ(trace.find(full, at + 1), std::string::npos) << "traced once";
    EXPECT_NE(trace.find("Different mgt port for gateway"), std::string::npos);
    EXPECT_NE(trace.find("Invalid private gateway"), std::string::npos);
}

// ---- The daemon's remote stores, one at a time
// ---------------------------------------------------------------

// A daemon record of three remote stores; site2 has two gateways.
std::vector<uint8_t> three_stores_reply() {
    auto ci = std::make_unique<MGTI_CLI_INFO>();
    MGTI_EXTRA_CLI_INFO x;
    Params_cli_init(ci.get(), &x);
    ci->num_rem_stores = 3;
    for (int i = 0; i < 3; i++) {
        MGTI_REM_INFO& r = ci->rem_info[i];
        std::snprintf(r.name, sizeof r.name, "site%d", i);
        r.mgt_port = 720;
        r.num_gateways = 1;
        r.gateways[0].ip = 0x0A000010u + uint32_t(i);
        r.gateways[0].svr_port = 721;
    }
    ci->rem_info[2].num_gateways = 2;
    ci->rem_info[2].gateways[1].ip = 0x0A000020u;
    ci->rem_info[2].gateways[1].svr_port = 721;
    std::vector<uint8_t> b = header_bytes(MGTMSG_CLIINFO_GET_RPY_MSG, 1, 0);
    const auto* p = reinterpret_cast<const uint8_t*>(ci.get());
    b.insert(b.end(), p, p + sizeof *ci);
    return b;
}

TEST_F(RemcliLib, DaemonRemoteStoresChangeTheWholeRecord) {
    const std::vector<uint8_t> rec = three_stores_reply();
    peer().set_handler([rec](const PeerRequest& rq) {
        PeerReply r;
        if (rq.hdr.msg_type == MGTMSG_CLIINFO_GET_MSG) {
            r.action = PeerReply::kBytes;
            r.bytes = rec;
        } else if (rq.hdr.msg_type == MGTMSG_CLIINFO_SET_MSG) {
            r.action = PeerReply::kBytes;
            r.bytes = header_bytes(MGTMSG_CLIINFO_SET_RPY_MSG, 1, 0);
        }
        return r;
    });
    auto stored = [&]() {
        auto sent = peer().requests_of_type(MGTMSG_CLIINFO_SET_MSG);
        auto out = std::make_unique<MGTI_CLI_INFO>();
        if (!sent.empty() && sent.back().body.size() >= sizeof *out)
            std::memcpy(out.get(), sent.back().body.data(), sizeof *out);
        return out;
    };

    // Removing the second of three stores moves the third into its place.
    ASSERT_EQ(Climgt_set_remstore_info("site1", nullptr, 1), 1);
    auto r = stored();
    ASSERT_EQ(r->num_rem_stores, 2);
    EXPECT_STREQ(r->rem_info[0].name, "site0");
    EXPECT_STREQ(r->rem_info[1].name, "site2");
    EXPECT_EQ(r->rem_info[1].num_gateways, 2u);

    struct {
        const char* what;
        const char* store;
        uint32_t ip;
        int remove;
        int rc;
        uint32_t errval;
    } gateway_cases[] = {
        {"the only gateway of a store", "site0", 0x0A000010u, 1, -130, 0},
        {"a gateway the store does not list", "site2", 0x0A0000FFu, 1, -122, 0},
        {"a gateway already listed", "site2", 0x0A000020u, 0, -115, 34},
        {"a store the daemon does not have", "site9", 0x0A000010u, 0, -122, 0},
    };
    for (auto& c : gateway_cases) {
        const size_t before = peer().requests_of_type(MGTMSG_CLIINFO_SET_MSG).size();
        MGTI_REM_GATEWAY g{};
        g.ip = c.ip;
        g.svr_port = 721;
        EXPECT_EQ(Climgt_set_gateway_info(c.store, &g, c.remove), c.rc) << c.what;
        EXPECT_EQ(Climgt_get_last_errval(), c.errval) << c.what;
        EXPECT_EQ(peer().requests_of_type(MGTMSG_CLIINFO_SET_MSG).size(), before)
            << c.what << ": nothing stored";
    }
    MGTI_REM_GATEWAY g{};
    g.ip = 0x0A000020u;
    g.svr_port = 721;
    ASSERT_EQ(Climgt_set_gateway_info("site2", &g, 1), 1);
    r = stored();
    ASSERT_EQ(r->num_rem_stores, 3);
    ASSERT_EQ(r->rem_info[2].num_gateways, 1u);
    EXPECT_EQ(r->rem_info[2].gateways[0].ip, 0x0A000012u);

    // Populating the gateways of all stores names no store.
    EXPECT_EQ(Climgt_cli_cmd(MGTI_CLI_CMD_POPULATE, ""), -104);
    EXPECT_EQ(Climgt_get_last_errval(), 35u);

    // A remote client that cannot get the daemon's record is told so; it gets no record of defaults.
    peer().set_handler([](const PeerRequest& rq) {
        PeerReply r;
        if (rq.hdr.msg_type == MGTMSG_CLIINFO_GET_MSG)
            r.action = PeerReply::kClose;
        return r;
    });
    auto ci = std::make_unique<MGTI_CLI_INFO>();
    ci->max_lcl_retries = 77;
    EXPECT_EQ(Climgt_get_client_info(ci.get()), -112);
    EXPECT_EQ(ci->max_lcl_retries, 77) << "the caller's record is left alone";
}

// ---- Client parameters files the library must not lose
// -----------------------------------------------------

// A file copied from a daemon's host: its remote stores are the daemon's half of the file, which a client
// neither reads nor drops when it writes its own half.
TEST_F(RemcliLib, CopiedFileKeepsTheDaemonsRemoteStores) {
    g_home->write("vesk_client_params.txt",
                  "max_rem_retries   7\nrem_gw            siteX, 720, 10.0.0.1, 721\n");
    MGTI_REM_GATEWAY g{};
    g.ip = 0x0A000009u;
    g.svr_port = 721;
    ASSERT_EQ(Climgt_set_gateway_info(MGTI_REMCLI_STORE_NAME, &g, 0), 1);
    const std::string p = params();
    EXPECT_NE(p.find("rem_gw            siteX, 720, 10.0.0.1, 721\n"), std::string::npos) << p;
    EXPECT_NE(p.find("rem_gw            __VESK_remote_client_access, 720, 10.0.0.9, 721\n"),
              std::string::npos)
        << p;
    EXPECT_NE(p.find("max_rem_retries   7\n"), std::string::npos) << p;
}

// A file that reads only with corrections is never written back: every change is refused and the file stays
// as the administrator wrote it; the configuration of the last good read stays in force.
TEST_F(RemcliLib, FileThatNeedsCorrectionsIsLeftAsItIs) {
    const std::string bad = "max_rem_retries   7\nmax_svr_conn      banana\n"
                            "rem_gw            __VESK_remote_client_access, 720, 10.0.0.8, 721\n";
    g_home->write("vesk_client_params.txt", bad);
    MGTI_REM_GATEWAY g{};
    g.ip = 0x0A000009u;
    g.svr_port = 721;
    EXPECT_EQ(Climgt_set_gateway_info(MGTI_REMCLI_STORE_NAME, &g, 0), -119);
    MGTI_STORE_ACC d = descriptor("s", MGTI_STORE_ACC_PRIVATE, "none");
    EXPECT_EQ(Climgt_set_store_acc_info("s", &d, MGTI_STORE_ACC_OP_ADD), -119);
    auto ci = std::make_unique<MGTI_CLI_INFO>();
    MGTI_EXTRA_CLI_INFO x;
    EXPECT_EQ(Climgt_get_rem_client_info(ci.get(), &x), -114);
    // Populating fetches the store's gateways first, then finds the file unreadable.
    std::vector<uint8_t> gw = header_bytes(MGTMSG_LCLGWY_GET_RPY_MSG, 1, 0);
    gw.resize(gw.size() + sizeof(MGTI_REM_INFO), 0);
    peer().set_handler(MgtPeer::reply_to(MGTMSG_LCLGWY_GET_MSG, gw));
    EXPECT_EQ(Climgt_cli_cmd(MGTI_CLI_CMD_POPULATE, MGTI_REMCLI_STORE_NAME), -119);
    EXPECT_EQ(params(), bad) << "never replaced by defaults";
    MGTI_REM_INFO e = in_force();
    ASSERT_EQ(e.num_gateways, 1u);
    EXPECT_EQ(e.gateways[0].ip, 0x7F010002u);
}

} // namespace

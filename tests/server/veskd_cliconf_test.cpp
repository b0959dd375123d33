// Client configuration across a store: three veskd in test hosts of their own and a fourth host without a
// daemon. Client information stored on one host reaches the others (their client parameters files converge,
// the service-account text of a provider store travels with the record); a sender the management port does
// not trust sees that text masked; a remote-client installation on the fourth host finds its gateway
// through a store access provider, then reaches the store with the vesk tool and with the client library; and
// the local key hashing bit outlives the daemon's write of stored client information.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "veskd_test_util.h"

using namespace veskd_test;

namespace {

struct VeskdCliconf : testing::Test, GroupNet {
    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override { stop_all(HasFailure()); }

    std::string cli_params(int i) const { return slurp(homes[i] + "/vesk_client_params.txt"); }
    vesk::testnet::RunResult client(int host, const std::string& home, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + home, VESKD_CLIENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return net->host(host).run(argv, 120s);
    }
    vesk::testnet::RunResult tool(int host, const std::string& home, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + home, VESK_TOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return net->host(host).run(argv, 120s);
    }
    bool all_files_have(const std::string& text) {
        return wait_for(
            [&] {
                for (int i = 0; i < 3; i++)
                    if (cli_params(i).find(text) == std::string::npos)
                        return false;
                return true;
            },
            60s);
    }
};

TEST_F(VeskdCliconf, ClientInformationConvergesAndRemoteClientsFindTheirGateway) {
    start(false, 3, {}, 1);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);

    // A remote store added on host 0 reaches every host's client parameters file.
    vesk::testnet::RunResult r = client(0, homes[0], {"setrem", "siteB", "10.9.9.9", "7721"});
    ASSERT_EQ(r.exit_code, 0) << r.output << trace(0);
    EXPECT_EQ(r.output, "SET 1 0\n");
    EXPECT_TRUE(all_files_have("rem_gw            siteB, 720, 10.9.9.9, 7721\n"))
        << cli_params(0) << cli_params(1) << cli_params(2) << trace(1);

    // A provider store added on host 1: the record and its service-account text reach hosts 0 and 2.
    r = client(1, homes[1], {"setgcp", "cloud", "saf-secret-text"});
    ASSERT_EQ(r.exit_code, 0) << r.output << trace(1);
    EXPECT_TRUE(all_files_have("gcp_saf           cloud, ")) << cli_params(0) << cli_params(2) << trace(0);
    EXPECT_TRUE(all_files_have("rem_gw            siteB, 720, 10.9.9.9, 7721\n"))
        << "the earlier store stays";
    for (int i : {0, 2}) {
        r = client(i, homes[i], {"getcli"});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_NE(r.output.find("REM siteB 1\nREM cloud 1\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("SAF cloud saf-secret-text\n"), std::string::npos) << r.output;
    }
    // The files were written from the same record: the same update time everywhere.
    auto update_line = [&](int i) { return cli_params(i).substr(0, cli_params(i).find('\n')); };
    EXPECT_EQ(update_line(0), update_line(1));
    EXPECT_EQ(update_line(2), update_line(1));

    // A host outside the store reads the client information with the service-account text masked.
    int fd = ns_connect(net->host(3).ns(), net->host(0).host_id(), MGTI_DEF_MGT_PORT);
    ASSERT_GE(fd, 0);
    MGTMSG_HDR rq = request(MGTMSG_CLIINFO_GET_MSG);
    ASSERT_TRUE(send_all(fd, &rq, sizeof rq));
    std::vector<unsigned char> rec(sizeof(MGTMSG_CLIINFO));
    ASSERT_TRUE(recv_exact(fd, rec.data(), rec.size()));
    EXPECT_EQ(word_at(rec, 28), 1u);
    MGTMSG_GCPSAF_HDR h;
    ASSERT_TRUE(recv_exact(fd, &h, sizeof h));
    EXPECT_EQ(h.code, MGTMSG_GCPSAF_CODE);
    std::string text(h.len, '\0');
    ASSERT_TRUE(recv_exact(fd, text.data(), h.len));
    EXPECT_EQ(text.rfind("<hidden: 15 bytes, sha256 ", 0), 0u) << text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.data()), rec.size()).find("saf-secret"),
              std::string::npos);
    close(fd);

    // The store's hosts join (one group-wide operation), so that clients can be served.
    ASSERT_TRUE(one_group(0, 3)) << vesk(0, {"query", "all"}).output;
    ASSERT_EQ(vesk(0, {"join", "all"}).exit_code, 0);
    ASSERT_TRUE(wait_for(
        [&] {
            return count(vesk(0, {"query", "all"}).output, "  status: ACTIVE") == 3;
        },
        150s))
        << vesk(0, {"query", "all"}).output;

    // A remote-client installation on the fourth host: no host parameters file, and a stand-in provider that
    // names host 0 as the store's gateway.
    const std::string rhome = net->tmpdir() + "/remote/";
    mkdir(rhome.c_str(), 0755);
    const std::string gw = net->host(0).addr();
    {
        std::ofstream p(rhome + "vesk_aws_adapter.py");
        p << "#!/bin/sh\nprintf '%s\\n' '723, " << gw << ", 724, 720, " << gw << ", 721'\n";
    }
    chmod((rhome + "vesk_aws_adapter.py").c_str(), 0755);
    r = tool(3, rhome, {"add_prov", "cloudA,private,AWS,key,secret,region,extra"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    r = tool(3, rhome, {"select", "cloudA"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("selected store:         cloudA\n"), std::string::npos) << r.output;
    r = tool(3, rhome, {"query"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("(Using remote client access)\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("status: ACTIVE"), std::string::npos) << r.output;
    // An application on the same installation stores and reads through the gateway the provider named.
    // Partitions may still move to the hosts that joined last: the application tries until its objects are
    // stored, each time under a tag of its own (objects that exist are not stored again).
    int attempt = 0;
    std::string tag;
    EXPECT_TRUE(wait_for(
        [&] {
            tag = "remote" + std::to_string(++attempt);
            return (r = client(3, rhome, {"put", tag, "60"})).output == "OK 60\n";
        },
        60s))
        << r.output << slurp(rhome + "vesk_tlog0.txt");
    r = client(3, rhome, {"get", tag, "60"});
    EXPECT_EQ(r.output, "OK 60\n");
    // The objects are in the store: a local client of host 2 reads them too.
    r = client(2, homes[2], {"get", tag, "60"});
    EXPECT_EQ(r.output, "OK 60\n");
}

// Client information a management client stores is written with its own settings, but the optimized key
// hashing bit stays as the local client parameters have it (the daemon's switch keeps it there).
TEST_F(VeskdCliconf, StoredClientInformationKeepsTheLocalKeyHashingBit) {
    start(false, 1);
    ASSERT_TRUE(trace_has(0, "Membership check completed.")) << trace(0);
    const std::string before = cli_params(0);
    const size_t at = before.find("max_lcl_retries ");
    ASSERT_NE(at, std::string::npos) << before;
    const std::string retries_line = before.substr(at, before.find('\n', at) + 1 - at);
    vesk::testnet::RunResult r = vesk(0, {"set_cli", "max_lcl_retries=7", "ignore_key_appid=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_NE(cli_params(0).find("max_lcl_retries   7\n"), std::string::npos) << cli_params(0);

    r = client(0, homes[0], {"setrem", "siteB", "10.9.9.9", "7721"});
    ASSERT_EQ(r.exit_code, 0) << r.output << trace(0);
    EXPECT_EQ(r.output, "SET 1 0\n");
    const std::string t = cli_params(0);
    EXPECT_NE(t.find("rem_gw            siteB, 720, 10.9.9.9, 7721\n"), std::string::npos) << t;
    EXPECT_NE(t.find(retries_line), std::string::npos) << "the stored record's setting\n" << t;
    EXPECT_NE(t.find("ignore_key_appid  1\n"), std::string::npos) << t;
}

// The local gateways (request 37) name every host of the group that has a gateway, whatever its membership
// status: by the gateway address it configured, or by its own address when it configured none; a host whose
// gateway address is 0.0.0.0 is no gateway.
TEST_F(VeskdCliconf, LocalGatewaysNameEveryHostWithAGateway) {
    start(false, 3, [](int i, const std::string& home) {
        std::ofstream p(home + "/vesk_params.txt", std::ios::app);
        if (i == 1)
            p << "gateway_ip        10.7.7.7\n";
        if (i == 2)
            p << "gateway_ip        0.0.0.0\n";
    });
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
    auto ask = [&]() {
        std::vector<unsigned char> g(sizeof(MGTMSG_HDR) + sizeof(MGTI_REM_INFO));
        int fd = ns_connect(net->host(0).ns(), net->host(0).host_id(), MGTI_DEF_MGT_PORT);
        if (fd < 0)
            return std::vector<unsigned char>();
        MGTMSG_HDR rq = request(MGTMSG_LCLGWY_GET_MSG);
        std::vector<unsigned char> name(MGTI_MAX_STORE_NAME, 0);
        if (!send_all(fd, &rq, sizeof rq) || !send_all(fd, name.data(), name.size()) ||
            !recv_exact(fd, g.data(), g.size()))
            g.clear();
        close(fd);
        return g;
    };
    std::vector<unsigned char> g;
    // The other hosts' records (with their gateway addresses) arrive with the membership exchanges.
    EXPECT_TRUE(wait_for(
        [&] {
            g = ask();
            return g.size() > 48 + 84 && word_at(g, 48 + 84) == 2;
        },
        60s));
    ASSERT_EQ(g.size(), 48 + sizeof(MGTI_REM_INFO));
    EXPECT_EQ(word_at(g, 28), 1u); // param
    std::set<std::pair<ULONG, ULONG>> got;
    for (int k = 0; k < 2; k++)
        got.insert({word_at(g, 48 + 112 + 16 * k + 8), word_at(g, 48 + 112 + 16 * k + 12)});
    const std::set<std::pair<ULONG, ULONG>> want = {{net->host(0).host_id(), 721u}, {0x0A070707u, 721u}};
    EXPECT_EQ(got, want);
}

} // namespace

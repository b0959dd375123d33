// The client library's default mode on a server host: a local client acting as a remote client, whose
// single gateway is the local server on 127.0.0.1. It learns its host id, asks for the servers' second
// addresses, marks every request, and drops to plain local mode for good when the local server is too
// old for gateway access.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "clmsg_fixture.h"
#include "vesk/vesklib.h"

using namespace vesk_test;

namespace {

constexpr uint32_t kHostId = 0xC000020A; // 192.0.2.10: the address the server knows this host by
ClmsgFixture* g_fx = nullptr;
std::string g_home; // VESK_HOME of this process: parameter files and trace logs

FixtureReply local_gateway(const FixtureRequest& rq) {
    FixtureReply r = ClmsgFixture::reply_to(rq, 1);
    r.hdr.param2 = 3; // gateway-list id
    if (rq.hdr.msg_type == CLMSG_REPL_GWY_REQ_MSG) {
        r.data = ClmsgFixture::whole_store_gateway_list(kHostId, g_fx->port());
        r.hdr.param1 = 1;
    }
    return r;
}

class LclRemoteEnv : public ::testing::Environment {
public:
    void SetUp() override {
        g_fx = new ClmsgFixture();
        g_fx->set_host_id(kHostId);
        g_fx->set_handler(local_gateway);
        char tmpl[] = "/tmp/vesk-client-lclrem-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        g_home = dir_;
        std::ofstream(dir_ + "/vesk_params.txt") << "svr_port          " << g_fx->port() << "\n";
        // No client parameters file: start-up writes one with the defaults (runas_remcli 0).
        setenv("VESK_HOME", (dir_ + "/").c_str(), 1);
        ASSERT_EQ(Vesklib_init(), 1);
        EXPECT_TRUE(std::filesystem::exists(dir_ + "/vesk_client_params.txt"));
    }
    void TearDown() override {
        delete g_fx;
        g_fx = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
};

auto* const g_env = ::testing::AddGlobalTestEnvironment(new LclRemoteEnv);

TEST(ClientLocalAsRemote, StartsThroughTheLocalGatewayAndMarksRequests) {
    // Start-up: the host id, then the gateway list asked for the second addresses.
    ASSERT_GE(g_fx->requests_of_type(CLMSG_HOST_IP_REQ_MSG).size(), 1u);
    auto lists = g_fx->requests_of_type(CLMSG_REPL_GWY_REQ_MSG);
    ASSERT_GE(lists.size(), 1u);
    EXPECT_EQ(lists[0].hdr.param1, 1u);
    EXPECT_EQ(lists[0].hdr.cli_flags, 4u);

    g_fx->clear();
    VESKLIB_HANDLE h = Vesklib_open();
    VESK_OBJKEY k{};
    k.app_id = 3;
    k.obj_id.u32_comp[0] = 77;
    char d[8] = {};
    ASSERT_EQ(Vesklib_store_obj(h, 0, d, sizeof d, 0, k), 1);
    auto puts = g_fx->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].hdr.cli_flags, 4u) << "every request of a local client acting as a remote client";
    EXPECT_EQ(g_fx->requests_of_type(CLMSG_REPL_GWY_REQ_MSG).size(), 0u) << "same list id: no refetch";

    // A local server too old for gateway access: from then on the library is a plain local client.
    g_fx->set_handler([](const FixtureRequest& rq) {
        FixtureReply r = local_gateway(rq);
        r.hdr.reserved4 = 200;
        return r;
    });
    ASSERT_EQ(Vesklib_store_obj(h, 0, d, sizeof d, 0, k), 1);
    g_fx->set_handler(local_gateway);
    g_fx->clear();
    ASSERT_EQ(Vesklib_store_obj(h, 0, d, sizeof d, 0, k), 1);
    puts = g_fx->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].hdr.cli_flags, 0u);
    Vesklib_close(h);
}

// Start-up learnt the host id on a connection made with the connection layer's own timed connect, and
// traced it so.
TEST(ClientLocalAsRemote, HostIdLearntAtStartUpIsTraced) {
    std::ifstream f(g_home + "/vesk_tlog0.txt");
    ASSERT_TRUE(f.good());
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("VESK client lib: local host id = 192.0.2.10 (2)"), std::string::npos) << all;
    EXPECT_NE(all.find("VESK client lib: local host id = 192.0.2.10\n"), std::string::npos) << all;
    EXPECT_NE(all.find("VESK client lib: starting as a local client."), std::string::npos);
}

// With the local server down, a local client acting as a remote client through its single local gateway
// reports it at once instead of pausing between connection tries.
TEST(ClientLocalAsRemote, LocalServerDownIsReportedAtOnce) {
    VESKLIB_HANDLE h = Vesklib_open();
    ASSERT_NE(h, VESKLIB_NULL_HANDLE);
    VESK_OBJKEY k{};
    k.app_id = 3;
    k.obj_id.u32_comp[0] = 78;
    char d[8] = {};
    ASSERT_EQ(Vesklib_store_obj(h, 0, d, sizeof d, 0, k), 1);
    delete g_fx; // the server stops; its port refuses connections from now on
    g_fx = nullptr;
    // Three connection tries with two 500 ms pauses between them would take a second.
    for (int i = 0; i < 2; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(Vesklib_store_obj(h, 0, d, sizeof d, 0, k), -104) << i;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900)) << i;
    }
    Vesklib_close(h);
}

} // namespace

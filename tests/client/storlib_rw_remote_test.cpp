// Store and read results of a remote client against one scripted gateway: the status words tell the
// caller when a reply names a gateway-list id other than the one its connection slot was taken under.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "clmsg_fixture.h"
#include "vesk/vesklib.h"

using namespace vesk_test;

namespace {

ClmsgFixture* g_gwy = nullptr;
std::atomic<uint32_t> g_list_id{10};

FixtureReply gateway_reply(const FixtureRequest& rq) {
    FixtureReply r = ClmsgFixture::reply_to(rq, 1);
    r.hdr.param2 = g_list_id.load();
    r.hdr.param3 = 0;
    if (rq.hdr.msg_type == CLMSG_REPL_GWY_REQ_MSG) {
        r.data = ClmsgFixture::whole_store_gateway_list(g_gwy->addr(), g_gwy->port());
        r.hdr.param1 = 1;
    }
    if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG) {
        r.hdr.data_len = 4;
        r.data = {1, 2, 3, 4};
    }
    return r;
}

class RemoteEnv : public ::testing::Environment {
public:
    void SetUp() override {
        g_gwy = new ClmsgFixture(0x7F000004);
        g_gwy->set_handler(gateway_reply);
        char tmpl[] = "/tmp/vesk-client-rwremote-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // No host parameters file: this process is a remote client.
        std::ofstream f(dir_ + "/vesk_client_params.txt");
        f << "max_access_time   1\n"
          << "max_rem_retries   1\n"
          << "rem_gw            __VESK_remote_client_access 720 127.0.0.4 " << g_gwy->port() << "\n";
        f.close();
        setenv("VESK_HOME", (dir_ + "/").c_str(), 1);
        ASSERT_EQ(Vesklib_init(), 1);
    }
    void TearDown() override {
        delete g_gwy;
        g_gwy = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
};

auto* const g_env = ::testing::AddGlobalTestEnvironment(new RemoteEnv);

TEST(ClientRwRemote, StatusWordsReportAChangedGatewayList) {
    VESKLIB_HANDLE h = Vesklib_open();
    ASSERT_NE(h, VESKLIB_NULL_HANDLE);
    VESK_OBJKEY key{};
    key.app_id = 7;
    key.obj_id.u32_comp[0] = 1;
    char d[4] = {};
    uint8_t got[4];
    struct Step {
        uint32_t list_id;
        bool changed;
    } steps[] = {{10, false}, {11, true}, {11, false}};
    for (const auto& s : steps) {
        g_list_id = s.list_id;
        uint32_t status = 0;
        ASSERT_EQ(Vesklib_put_obj_ext_opt(h, 0, 0, d, sizeof d, VESKLIB_PUT_UPDATE, key, nullptr, nullptr,
                                          &status, nullptr),
                  1)
            << s.list_id;
        EXPECT_EQ(status, VESKLIB_PUT_STATUS_UPDATED | (s.changed ? VESKLIB_PUT_STATUS_GWY_CHANGED : 0u))
            << s.list_id;
    }
    Step read_steps[] = {{11, false}, {12, true}, {12, false}};
    for (const auto& s : read_steps) {
        g_list_id = s.list_id;
        uint32_t len = 0, status = 0;
        ASSERT_EQ(Vesklib_read_obj_ext_opt(h, 0, 0, &len, 0, nullptr, key, 0, &status), 1) << s.list_id;
        EXPECT_EQ(status, s.changed ? uint32_t(VESKLIB_READ_STATUS_GWY_CHANGED) : 0u) << s.list_id;
        ASSERT_EQ(len, 4u);
        ASSERT_EQ(Vesklib_get_read_data(h, got, 4), 1);
        EXPECT_EQ(got[3], 4);
    }
    Vesklib_close(h);
}

} // namespace

// Two scripted gateways for the remote-client suites (test support, never installed): A on 127.0.0.2 and B
// on 127.0.0.3. Every reply names the gateway-list id of the moment (g_list_id); a gateway-list request is
// answered with both gateways and the partition map of g_layout. The test environment starts both and the
// library as a remote client of them (no host parameters file), and stops them at the end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clmsg_fixture.h"
#include "vesk/vesklib.h"

namespace vesk_test {

inline ClmsgFixture* g_a = nullptr;
inline ClmsgFixture* g_b = nullptr;
inline std::atomic<uint32_t> g_list_id{10};
// Which gateway masters a partition in the list: 0 even ones to A and odd ones to B; 1 all to A.
inline std::atomic<int> g_layout{0};

// The list body: both gateways (a stopped one keeps its place with a port nothing listens on).
inline std::vector<uint8_t> gateway_list() {
    CLMSG_GINFO e[2]{};
    for (int i = 0; i < 2; ++i) {
        ClmsgFixture* f = i == 0 ? g_a : g_b;
        e[i].code = CLMSG_GINFO_CODE;
        e[i].host = f != nullptr ? f->addr() : 0x7F000002u + uint32_t(i);
        e[i].port = f != nullptr ? f->port() : 1;
    }
    for (uint32_t p = 0; p < 1024; ++p) {
        int owner = g_layout == 1 ? 0 : int(p % 2);
        e[owner].part_map[p / 32] |= 1u << (p % 32);
    }
    std::vector<uint8_t> out(sizeof e);
    std::memcpy(out.data(), e, sizeof e);
    return out;
}

// A gateway's answer with result code: the list id of the moment, and the list when it was asked for.
inline FixtureReply gateway_answer(const FixtureRequest& rq, int32_t code) {
    FixtureReply r = ClmsgFixture::reply_to(rq, code);
    r.hdr.param2 = g_list_id.load();
    if (rq.hdr.msg_type == CLMSG_REPL_GWY_REQ_MSG) {
        r.data = gateway_list();
        r.hdr.param1 = uint32_t(r.data.size() / sizeof(CLMSG_GINFO));
    }
    return r;
}

class RemoteGatewaysEnv : public ::testing::Environment {
public:
    // dir_prefix names the temporary home; params are the client parameter lines before the gateways'.
    RemoteGatewaysEnv(std::string dir_prefix, std::string params, ClmsgFixture::Handler reply)
        : prefix_(std::move(dir_prefix)), params_(std::move(params)), reply_(std::move(reply)) {}

    void SetUp() override {
        g_a = new ClmsgFixture(0x7F000002);
        g_b = new ClmsgFixture(0x7F000003);
        g_a->set_handler(reply_);
        g_b->set_handler(reply_);
        std::string tmpl = "/tmp/" + prefix_ + "-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        // No host parameters file: this process is a remote client.
        std::ofstream f(dir_ + "/vesk_client_params.txt");
        f << params_ << "rem_gw            __VESK_remote_client_access 720 127.0.0.2 " << g_a->port() << "\n"
          << "rem_gw            __VESK_remote_client_access 720 127.0.0.3 " << g_b->port() << "\n";
        f.close();
        setenv("VESK_HOME", (dir_ + "/").c_str(), 1);
        ASSERT_EQ(Vesklib_init(), 1);
    }
    void TearDown() override {
        delete g_a;
        delete g_b;
        g_a = g_b = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string prefix_, params_;
    ClmsgFixture::Handler reply_;
    std::string dir_;
};

} // namespace vesk_test

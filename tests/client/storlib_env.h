// Test environment of the client library tests: one scripted request service per test program and a
// VESK_HOME of its own whose parameter files point the library at it (legacy local mode, 1 s access
// time, two retries, 1 s not-ready wait). The library starts once per process, so every test shares them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "clmsg_fixture.h"
#include "vesk/vesklib.h"

namespace vesk_test {

inline ClmsgFixture* g_fixture = nullptr;

class LibEnv : public ::testing::Environment {
public:
    explicit LibEnv(std::string client_params) : client_params_(std::move(client_params)) {}

    void SetUp() override {
        g_fixture = new ClmsgFixture();
        char tmpl[] = "/tmp/vesk-client-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        {
            std::ofstream f(dir_ + "/vesk_params.txt");
            f << "svr_port          " << g_fixture->port() << "\n";
        }
        {
            std::ofstream f(dir_ + "/vesk_client_params.txt");
            f << client_params_;
        }
        setenv("VESK_HOME", (dir_ + "/").c_str(), 1);
        ASSERT_EQ(Vesklib_init(), 1);
    }

    void TearDown() override {
        delete g_fixture;
        g_fixture = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string client_params_;
    std::string dir_;
};

inline const char* kDefaultClientParams = "runas_remcli      2\n"
                                          "max_access_time   1\n"
                                          "max_lcl_retries   2\n"
                                          "not_ready_timeout 1\n";

inline VESK_OBJKEY mkkey(uint32_t app, uint32_t o0, uint32_t o1 = 0) {
    VESK_OBJKEY k{};
    k.app_id = app;
    k.obj_id.u32_comp[0] = o0;
    k.obj_id.u32_comp[1] = o1;
    return k;
}

// A test on one open handle against the scripted service, which answers every request with success until
// the test says otherwise; the requests of earlier tests are forgotten.
class FixtureHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_fixture->set_handler([](const FixtureRequest& rq) { return ClmsgFixture::reply_to(rq, 1); });
        g_fixture->clear();
        hdl_ = Vesklib_open();
        ASSERT_NE(hdl_, VESKLIB_NULL_HANDLE);
    }
    void TearDown() override { Vesklib_close(hdl_); }

    VESKLIB_HANDLE hdl_ = VESKLIB_NULL_HANDLE;
};

} // namespace vesk_test

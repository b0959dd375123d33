// The client library against the service port: the library's connection handshake (the host-address
// request) is answered by the service, and object requests whose families are not served yet come back to
// the application as "not implemented", never as a success or a hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "filt_client_util.h"
#include "service/filt.h"
#include "vesk/vesklib.h"

namespace {

using filt_test::free_port;

class ServiceEnv : public ::testing::Environment {
public:
    void SetUp() override {
        Sys_util_init();
        std::memset(static_cast<void*>(&filt_), 0, sizeof filt_);
        Comm_init(&comm_, 0x7F000001);
        Filt_state_init(&filt_, 2, 0x7F000001, nullptr);
        port_ = free_port();
        Filt_serve_init(&filt_, &comm_, port_, 0, 64);
        Filt_start_server(&filt_);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                Sys_spin_guard g(&filt_.slock);
                if (filt_.listen_hdl != NULL_COMM_HDL)
                    break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), end);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        char tmpl[] = "/tmp/vesk-svc-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ofstream(dir_ + "/vesk_params.txt") << "svr_port          " << port_ << "\n";
        std::ofstream(dir_ + "/vesk_client_params.txt") << "runas_remcli      2\n"
                                                           "max_access_time   5\n"
                                                           "max_lcl_retries   2\n"
                                                           "not_ready_timeout 1\n";
        setenv("VESK_HOME", (dir_ + "/").c_str(), 1);
        ASSERT_EQ(Vesklib_init(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    static inline FILT_STATE filt_;
    static inline COMM_STATE comm_{};
    uint16_t port_ = 0;
    std::string dir_;
};

TEST(FiltSvccli, LibraryConnectsAndUnservedRequestsSaySo) {
    VESKLIB_HANDLE h = Vesklib_open();
    ASSERT_NE(h, VESKLIB_NULL_HANDLE);
    VESK_OBJKEY key{};
    key.app_id = 7;
    key.obj_id.u32_comp[0] = 11;
    char data[40] = "forty bytes of object data";
    uint32_t len = 0;
    EXPECT_EQ(Vesklib_read_obj(h, 0, &len, key), -129);
    EXPECT_EQ(Vesklib_remove_obj(h, 0, key), -129);
    // The connection stayed in step: the same handle is served again.
    EXPECT_EQ(Vesklib_read_obj(h, 0, &len, key), -129);
    // A put's answers do not include "not implemented": the library reports a failed operation.
    EXPECT_EQ(Vesklib_store_obj(h, 0, data, sizeof data, 0, key), -115);
    EXPECT_EQ(Vesklib_read_obj(h, 0, &len, key), -129);
    Vesklib_close(h);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ServiceEnv);
    return RUN_ALL_TESTS();
}

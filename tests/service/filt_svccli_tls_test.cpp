// The client library as a remote client over TLS against the service: its configured gateway is the TLS
// service port; the gateway list it fetches from the service names this host with its public address and
// TLS port and the partitions it masters; the clear of an application (on this host, or through server
// management on every host) and the client cache size are answered over the encrypted connections.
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
#include <mutex>
#include <thread>
#include <vector>

#include "filt_client_util.h"
#include "service/filt.h"
#include "vesk/vesklib.h"

namespace {

constexpr ULONG kGateway = 0x7F000002; // 127.0.0.2: a remote client's gateway may not be 127.0.0.1
constexpr ULONG kListId = 0x00020007;
constexpr ULONG kClientCache = 12345;

// What server management was asked to do.
struct MgtCall {
    ULONG code, param2, len;
};
std::mutex g_mu;
std::vector<MgtCall> g_calls;
int mgt_cb(void*, void*, int code, ULONG param2, void*, ULONG len) {
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.push_back(MgtCall{static_cast<ULONG>(code), param2, len});
    return 1;
}

class TlsEnv : public ::testing::Environment {
public:
    void SetUp() override {
        Sys_util_init();
        char tmpl[] = "/tmp/vesk-svc-tls-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        Comm_SSL_set_cert_store((dir_ + "/").c_str());
        std::memset(static_cast<void*>(&filt_), 0, sizeof filt_);
        Comm_init(&comm_, 0x7F000001);
        ASSERT_EQ(Comm_SSL_init(&comm_, COMM_SSL_SERVER), 1);
        ASSERT_EQ(Comm_SSL_generate_keypair(&comm_, "127.0.0.2", 9), 1);
        Filt_state_init(&filt_, 2, 0x7F000001, nullptr);
        port_ = filt_test::unbound_port();
        ssl_port_ = filt_test::unbound_port();
        Filt_serve_init(&filt_, &comm_, port_, ssl_port_, 64);
        Filt_settings_init(&filt_, kClientCache);
        // This host, mastering every partition: public address and TLS port, private address and port.
        CLMSG_GINFO pub{CLMSG_GINFO_CODE, kGateway, ssl_port_, {}};
        CLMSG_GINFO prv{CLMSG_GINFO_CODE, 0x7F000001, port_, {}};
        for (uint32_t& w : prv.part_map)
            w = 0xFFFFFFFFu;
        Filt_set_gateway_list(&filt_, kListId, 1, &pub, &prv);
        Filt_start_server(&filt_);
        ASSERT_EQ(Filt_SSL_start(&filt_), 1);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!listens(ssl_port_)) {
            ASSERT_LT(std::chrono::steady_clock::now(), end);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::ofstream(dir_ + "/vesk_client_params.txt")
            << "max_access_time   5\n"
            << "max_rem_retries   1\n"
            << "rem_gw            __VESK_remote_client_access 720 127.0.0.2 " << ssl_port_ << "\n"
            << "use_secure_conn   __VESK_remote_client_access 1\n";
        setenv("VESK_HOME", (dir_ + "/").c_str(), 1);
        ASSERT_EQ(Vesklib_init(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    static bool listens(uint16_t port) {
        std::ifstream f("/proc/net/tcp");
        std::string line;
        char want[8];
        std::snprintf(want, sizeof want, ":%04X", unsigned(port));
        while (std::getline(f, line))
            if (line.find(want) != std::string::npos && line.find(" 0A ") != std::string::npos)
                return true;
        return false;
    }

    static inline FILT_STATE filt_;
    static inline COMM_STATE comm_{};
    static inline uint16_t port_ = 0, ssl_port_ = 0;
    std::string dir_;
};

// Every open service connection came in over TLS.
void expect_all_tls() {
    Sys_spin_guard g(&TlsEnv::filt_.slock);
    ULONG n = 0;
    for (LINK* l = Queue_front(&TlsEnv::filt_.active_connq); l != nullptr;
         l = Queue_next(&TlsEnv::filt_.active_connq, l), ++n)
        EXPECT_EQ(reinterpret_cast<FILT_CDESCR*>(l)->ssl, 1);
    EXPECT_GT(n, 0u);
}

TEST(FiltSvccliTls, GatewayListComesOverTls) {
    std::vector<uint32_t> hosts(1024);
    ASSERT_EQ(Vesklib_get_partmap(hosts.data()), 1);
    for (uint32_t p : {0u, 511u, 1023u})
        EXPECT_EQ(hosts[p], kGateway) << "partition " << p;
    EXPECT_GT(Vesklib_get_remcli_gwy_verno(), 0u);
    VESKLIB_HANDLE h = Vesklib_open();
    ASSERT_NE(h, VESKLIB_NULL_HANDLE);
    EXPECT_EQ(Vesklib_get_max_client_cache_sz(h), int(kClientCache));
    expect_all_tls();
    Vesklib_close(h);
}

TEST(FiltSvccliTls, ClearOnThisHostOrThroughServerManagement) {
    VESKLIB_HANDLE h = Vesklib_open();
    ASSERT_NE(h, VESKLIB_NULL_HANDLE);
    // Without server management the clear stays on this host.
    EXPECT_EQ(Vesklib_clear_objects(h, 7), 1);
    {
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_TRUE(g_calls.empty());
    }
    TlsEnv::filt_.evt_cb_funcp = mgt_cb;
    EXPECT_EQ(Vesklib_clear_objects(h, 7), 1);
    EXPECT_EQ(Vesklib_clear_objects(h, MGTI_ALL_APP_IDS), 1);
    {
        std::lock_guard<std::mutex> g(g_mu);
        ASSERT_EQ(g_calls.size(), 2u);
        EXPECT_EQ(g_calls[0].code, ULONG(FILT_MGT_EVT_CLEAR));
        EXPECT_EQ(g_calls[0].param2, 7u);
        EXPECT_EQ(g_calls[0].len, FILT_LOCALHOST) << "the requesting client's address";
        EXPECT_EQ(g_calls[1].param2, MGTI_ALL_APP_IDS);
    }
    // A reserved application is refused by the library before it reaches the service.
    EXPECT_EQ(Vesklib_clear_objects(h, 0x30000003), VESKLIB_ERR_BAD_ARGS);
    // The connection stayed in step.
    EXPECT_EQ(Vesklib_get_max_client_cache_sz(h), int(kClientCache));
    expect_all_tls();
    TlsEnv::filt_.evt_cb_funcp = nullptr;
    Vesklib_close(h);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new TlsEnv);
    return RUN_ALL_TESTS();
}

// The TLS service listener over loopback: an outside TLS client (openssl s_client) is served the protocol
// like a plain client, under the host's key pair; the refusals of a start that cannot be made; a stop that
// refuses new TLS clients and a start that serves them again; and a client that fails its handshake, which
// leaves the listener serving the next one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "filt_client_util.h"
#include "service/filt.h"

namespace {

using filt_test::request;

using Clock = std::chrono::steady_clock;
constexpr ULONG kHostId = 0x0A0B0C0D;

template <typename F> bool wait_for(F cond, int seconds = 20) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// True while a socket listens on the port (read from the kernel's table, so that looking makes no
// connection: a connection to the TLS port that fails its handshake costs the listener a retry pause).
bool port_listens(uint16_t port) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", unsigned(port));
    while (std::getline(f, line)) {
        char local[64], remote[64], state[8];
        if (std::sscanf(line.c_str(), "%*s %63s %63s %7s", local, remote, state) == 3 &&
            std::string(local).find(want) != std::string::npos && std::string(state) == "0A")
            return true;
    }
    return false;
}

bool port_accepts(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

class FiltSsl : public ::testing::Test {
protected:
    static constexpr int kLimit = 16; // connections served at once
    static void SetUpTestSuite() {
        Sys_util_init();
        char tmpl[] = "/tmp/vesk-ssl-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        Comm_SSL_set_cert_store((dir_ + "/").c_str());
        Comm_init(&comm_, 0x7F000001);
        ASSERT_EQ(Comm_SSL_init(&comm_, COMM_SSL_SERVER), 1);
        ASSERT_EQ(Comm_SSL_generate_keypair(&comm_, "127.0.0.1", 77), 1);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void SetUp() override {
        std::memset(static_cast<void*>(&filt_), 0, sizeof filt_);
        Filt_state_init(&filt_, 2, 0x7F000001, nullptr);
        port_ = filt_test::unbound_port();
        ssl_port_ = filt_test::unbound_port();
        Filt_serve_init(&filt_, &comm_, port_, ssl_port_, kLimit);
        Filt_start_server(&filt_);
        ASSERT_TRUE(wait_for([&] { return port_accepts(port_); }));
    }
    void TearDown() override {
        Filt_SSL_stop(&filt_);
        Filt_stop_server(&filt_);
        port_accepts(port_); // the plain listener leaves on the next connection it accepts
        // A receiver gives its connection's permit back after its connection stopped counting as in use:
        // only then has it done with the state, which the next test initialises again.
        ASSERT_TRUE(wait_for([&] {
            Sys_spin_guard g(&filt_.slock);
            return filt_.thrd_listener == THREADID{} && filt_.thrd_ssl_listener == THREADID{} &&
                   filt_.ncdescr == 0 && __atomic_load_n(&filt_.conn_sem.count, __ATOMIC_ACQUIRE) == kLimit;
        }));
    }
    bool ssl_listener_gone() {
        Sys_spin_guard g(&filt_.slock);
        return filt_.thrd_ssl_listener == THREADID{};
    }

    // Runs openssl s_client against the TLS port with the given request bytes on its input; the bytes the
    // service sent back. The last request is malformed, so the service closes the connection and the
    // client ends by itself.
    void start_tls() {
        ASSERT_EQ(Filt_SSL_start(&filt_), 1);
        ASSERT_TRUE(wait_for([&] { return port_listens(ssl_port_); }));
    }
    std::string s_client(const std::string& input) {
        std::string in = dir_ + "/in.bin", out = dir_ + "/out.bin";
        std::ofstream(in, std::ios::binary).write(input.data(), std::streamsize(input.size()));
        std::string cmd =
            "timeout 30 openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(ssl_port_) + " < " +
            in + " > " + out + " 2>/dev/null";
        int rc = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) != 124) << "s_client did not end: " << cmd;
        std::ifstream f(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    static std::string bytes(const CLMSG_HDR& h) {
        return std::string(reinterpret_cast<const char*>(&h), sizeof h);
    }
    std::string host_ip_then_bad() {
        CLMSG_HDR bad = request(CLMSG_HOST_IP_REQ_MSG);
        bad.code = 0x12345678;
        return bytes(request(CLMSG_HOST_IP_REQ_MSG)) + bytes(bad);
    }
    void expect_host_ip_reply(const std::string& got) {
        ASSERT_EQ(got.size(), sizeof(CLMSG_HDR));
        CLMSG_HDR r;
        std::memcpy(&r, got.data(), sizeof r);
        EXPECT_EQ(r.msg_type, uint32_t(CLMSG_HOST_IP_RPY_MSG));
        EXPECT_EQ(r.param1, 0x7F000001u);
        EXPECT_EQ(r.cookie, 0x1122334455667788ull);
    }

    static inline std::string dir_;
    static inline COMM_STATE comm_{};
    static inline FILT_STATE filt_;
    uint16_t port_ = 0, ssl_port_ = 0;
};

TEST_F(FiltSsl, OutsideTlsClientIsServedTheProtocol) {
    start_tls();
    expect_host_ip_reply(s_client(host_ip_then_bad()));
    // The listener's connection counts under the same limit as plain ones and is given back at its close.
    EXPECT_TRUE(wait_for([&] {
        Sys_spin_guard g(&filt_.slock);
        return filt_.ncdescr == 0;
    }));
}

TEST_F(FiltSsl, StartAndStopRefusals) {
    struct Case {
        const char* what;
        bool equal_ports;
        bool started_before;
        int start_rc;
    };
    const Case cases[] = {
        {"public port equal to the private one", true, false, -1},
        {"already running", false, true, -1},
        {"first start", false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ULONG keep = filt_.ssl_svr_port;
        if (c.equal_ports)
            filt_.ssl_svr_port = filt_.svr_port;
        if (c.started_before) {
            ASSERT_EQ(Filt_SSL_start(&filt_), 1);
        }
        EXPECT_EQ(Filt_SSL_start(&filt_), c.start_rc);
        filt_.ssl_svr_port = keep;
        const bool running = c.started_before || c.start_rc == 1;
        EXPECT_EQ(Filt_SSL_stop(&filt_), running ? 1 : -1);
        EXPECT_TRUE(wait_for([&] { return ssl_listener_gone(); }));
        // Nothing was left accepting on the TLS port.
        EXPECT_TRUE(wait_for([&] { return !port_listens(ssl_port_); }));
    }
    EXPECT_EQ(Filt_SSL_stop(&filt_), -1) << "stop without a running TLS listener";
}

TEST_F(FiltSsl, StopRefusesNewClientsAndStartServesAgain) {
    start_tls();
    expect_host_ip_reply(s_client(host_ip_then_bad()));
    ASSERT_EQ(Filt_SSL_stop(&filt_), 1);
    // The stop wakes the listener itself: it leaves and closes the port without another client.
    ASSERT_TRUE(wait_for([&] { return ssl_listener_gone(); }, 5));
    EXPECT_FALSE(port_listens(ssl_port_));
    // The plain service is untouched.
    EXPECT_TRUE(port_accepts(port_));
    // A start right after a stop takes the port again and serves.
    ASSERT_EQ(Filt_SSL_start(&filt_), 1);
    ASSERT_EQ(Filt_SSL_stop(&filt_), 1);
    start_tls();
    expect_host_ip_reply(s_client(host_ip_then_bad()));
}

TEST_F(FiltSsl, FailedHandshakeLeavesTheListenerServing) {
    start_tls();
    {
        // A plain client on the TLS port: its protocol bytes are no handshake, so it is never served.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(ssl_port_);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        CLMSG_HDR h = request(CLMSG_HOST_IP_REQ_MSG);
        ASSERT_EQ(send(s, &h, sizeof h, MSG_NOSIGNAL), ssize_t(sizeof h));
        // Whatever comes back before the close (at most a TLS alert) is no reply header.
        char buf[sizeof h];
        size_t got = 0;
        for (ssize_t n; got < sizeof buf && (n = recv(s, buf + got, sizeof buf - got, 0)) > 0;)
            got += size_t(n);
        EXPECT_LT(got, sizeof buf) << "a plain client got an answer on the TLS port";
        close(s);
    }
    expect_host_ip_reply(s_client(host_ip_then_bad()));
}

} // namespace

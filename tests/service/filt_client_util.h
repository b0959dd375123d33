// A client of the service port speaking raw protocol bytes over loopback (test support).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "client/storlib_proto.h"
#include "../harness/test_ports.h"

namespace filt_test {

using Clock = std::chrono::steady_clock;

// A port for a test listener (see test_ports.h).
inline uint16_t free_port() { return vesk_test::unbound_port(); }

// A port no socket is bound to, from below the kernel's ephemeral range.
inline uint16_t unbound_port() { return vesk_test::unbound_port(); }

// A client connection speaking raw protocol bytes.
struct Client {
    int fd = -1;
    explicit Client(uint16_t port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Client() {
        if (fd >= 0)
            close(fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    void send_bytes(const void* p, size_t n) { ASSERT_EQ(::send(fd, p, n, MSG_NOSIGNAL), ssize_t(n)); }
    // Reads exactly n bytes within ms: 1, 0 when the peer closed first, -1 when they did not come.
    int read_some(void* out, size_t n, int ms) {
        size_t got = 0;
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (got < n) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return -1;
            ssize_t k = recv(fd, static_cast<char*>(out) + got, n - got, 0);
            if (k <= 0)
                return 0;
            got += size_t(k);
        }
        return 1;
    }
    bool read_exact(void* out, size_t n, int ms) { return read_some(out, n, ms) == 1; }
    // Waits up to ms for the peer's answer: 1 with a whole reply header, 0 when the peer closed, -1 when
    // nothing came.
    int reply(CLMSG_HDR* out, int ms) { return read_some(out, sizeof *out, ms); }
};

inline CLMSG_HDR request(uint32_t type, uint32_t app = 7) {
    CLMSG_HDR h{};
    h.code = CLMSG_HDR_CODE;
    h.version = CLMSG_VERSION;
    h.pid = 4242;
    h.msg_type = type;
    h.key.app_id = app;
    h.key.obj_id.u32_comp[0] = 1;
    h.client_build = VESKLIB_CLIENT_BUILD;
    h.cookie = 0x1122334455667788ull;
    return h;
}

} // namespace filt_test

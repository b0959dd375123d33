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

namespace filt_test {

using Clock = std::chrono::steady_clock;

// A port the kernel has just handed out on loopback, free again.
inline uint16_t free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// A port no socket is bound to, from below the kernel's ephemeral range: ports handed out for outgoing
// connections (many, while other suites run beside this one) cannot take it between this pick and the
// service's own bind.
inline uint16_t unbound_port() {
    static unsigned next = 20000 + unsigned(getpid()) % 9000;
    for (int tries = 0; tries < 9000; ++tries) {
        const uint16_t port = uint16_t(20000 + (next++ - 20000) % 9000);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (ok)
            return port;
    }
    return 0;
}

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

// Ports for test listeners. A port the kernel hands out for a moment (bind to 0, read it, close) lies in the
// ephemeral range, where any outgoing connection made meanwhile by a suite running beside this one can take
// it before the listener binds. These come from below that range instead, each process starting at its own
// place so that processes started together do not walk over the same ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace vesk_test {

inline bool port_is_free(uint16_t port, int type, uint32_t addr) {
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    a.sin_port = htons(port);
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A port in 20000-28999 that no socket is bound to right now, for TCP (and UDP too when asked); 0 when none.
inline uint16_t unbound_port(bool udp_too = false) {
    constexpr unsigned kLow = 20000, kCount = 9000;
    static std::atomic<unsigned> next{unsigned(getpid()) * 97u % kCount};
    for (unsigned tries = 0; tries < kCount; ++tries) {
        const uint16_t port = uint16_t(kLow + next.fetch_add(1) % kCount);
        if (port_is_free(port, SOCK_STREAM, INADDR_ANY) && (!udp_too || port_is_free(port, SOCK_DGRAM, INADDR_ANY)))
            return port;
    }
    return 0;
}

} // namespace vesk_test

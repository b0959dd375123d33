// Plain socket helpers of the test client programs that speak the service protocol byte by byte (malformed
// requests, event connections): the local service port from the host's parameter file, whole sends, and
// whole reads within a time limit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace raw_conn {

// svr_port of $VESK_HOME/vesk_params.txt, else the default 721.
inline uint16_t svr_port() {
    const char* home = std::getenv("VESK_HOME");
    std::ifstream f(std::string(home != nullptr ? home : ".") + "/vesk_params.txt");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string k;
        unsigned v = 0;
        if (in >> k >> v && k == "svr_port")
            return uint16_t(v);
    }
    return 721;
}

// A connection to this host's service port, or -1.
inline int connect_local() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(svr_port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline bool send_all(int s, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = send(s, c, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        c += w;
        n -= size_t(w);
    }
    return true;
}

// Reads n bytes, waiting at most ms for each piece; false when the connection ended or nothing came.
inline bool recv_all(int s, void* p, size_t n, int ms) {
    char* c = static_cast<char*>(p);
    while (n > 0) {
        pollfd pf{s, POLLIN, 0};
        if (poll(&pf, 1, ms) <= 0)
            return false;
        ssize_t r = recv(s, c, n, 0);
        if (r <= 0)
            return false;
        c += r;
        n -= size_t(r);
    }
    return true;
}

} // namespace raw_conn

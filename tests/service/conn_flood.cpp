// A crowd of service connections from one process (test support, run inside a test host): plain sockets
// speaking the host-address request, one thread for all of them. Commands on standard input, one per line,
// each answered by one line:
//   open N        opens N more connections and asks each for the host address; "OPEN <answered> <open>"
//   extra         opens one connection beyond them and sends the request; "EXTRA <1 answered, 0 closed,
//                 -1 nothing yet, -2 refused>" after a short look
//   wait MS       waits up to MS for the extra connection's answer; "WAIT <same codes>"
//   check         asks every open connection again; "CHECK <answered> <closed>"
//   close N       closes the N oldest connections; "CLOSE <open>"
//   closeall      closes every connection (the extra one too); "CLOSEALL"
//   probe MS      a new connection with one request, closed afterwards; "PROBE <same codes as extra>"
//   quit
// Usage: conn_flood ADDR PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "client/storlib_proto.h"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in g_to{};
std::deque<int> g_open;
int g_extra = -1;

CLMSG_HDR host_ip_request() {
    CLMSG_HDR h{};
    h.code = CLMSG_HDR_CODE;
    h.version = CLMSG_VERSION;
    h.pid = static_cast<uint32_t>(getpid());
    h.msg_type = CLMSG_HOST_IP_REQ_MSG;
    h.key.app_id = 7;
    h.key.obj_id.u32_comp[0] = 1;
    h.client_build = VESKLIB_CLIENT_BUILD;
    h.cookie = 0x1122334455667788ull;
    return h;
}

// A connected socket, or -1 when the connection was refused.
int connect_one() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&g_to), sizeof g_to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_request(int fd) {
    CLMSG_HDR h = host_ip_request();
    return send(fd, &h, sizeof h, MSG_NOSIGNAL) == ssize_t(sizeof h);
}

// Reads one reply header: 1 read, 0 closed (or broken), -1 not complete by the deadline.
int read_reply(int fd, Clock::time_point end) {
    CLMSG_HDR r{};
    size_t got = 0;
    while (got < sizeof r) {
        const int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return -1;
        const ssize_t k = recv(fd, reinterpret_cast<char*>(&r) + got, sizeof r - got, 0);
        if (k <= 0)
            return 0;
        got += size_t(k);
    }
    return r.msg_type == CLMSG_HOST_IP_RPY_MSG ? 1 : 0;
}

// Sends the request on every connection of a batch, then reads every answer; counts answers and closes.
void ask_all(const std::vector<int>& fds, int* answered, int* closed) {
    for (int fd : fds)
        if (!send_request(fd))
            ++*closed;
    // Each answer comes from a receiver thread started for its connection: minutes for the crowd on a busy
    // machine.
    const auto end = Clock::now() + std::chrono::seconds(600);
    for (int fd : fds) {
        const int rc = read_reply(fd, end);
        if (rc == 1)
            ++*answered;
        else if (rc == 0)
            ++*closed;
    }
}

std::string cmd_open(int n) {
    int answered = 0, closed = 0;
    // In batches: the listener takes connections one by one, the kernel's backlog holds the rest.
    const int kBatch = 500;
    for (int done = 0; done < n;) {
        std::vector<int> batch;
        for (int i = 0; i < kBatch && done < n; ++i, ++done) {
            const int fd = connect_one();
            if (fd < 0)
                break;
            batch.push_back(fd);
        }
        if (batch.empty())
            break;
        ask_all(batch, &answered, &closed);
        g_open.insert(g_open.end(), batch.begin(), batch.end());
    }
    return "OPEN " + std::to_string(answered) + " " + std::to_string(g_open.size());
}

int look(int fd, int ms) {
    return read_reply(fd, Clock::now() + std::chrono::milliseconds(ms));
}

std::string cmd_extra() {
    g_extra = connect_one();
    if (g_extra < 0)
        return "EXTRA -2";
    send_request(g_extra);
    return "EXTRA " + std::to_string(look(g_extra, 300));
}

std::string cmd_check() {
    int answered = 0, closed = 0;
    ask_all(std::vector<int>(g_open.begin(), g_open.end()), &answered, &closed);
    return "CHECK " + std::to_string(answered) + " " + std::to_string(closed);
}

std::string cmd_close(size_t n) {
    while (n-- > 0 && !g_open.empty()) {
        close(g_open.front());
        g_open.pop_front();
    }
    return "CLOSE " + std::to_string(g_open.size());
}

std::string cmd_probe(int ms) {
    const int fd = connect_one();
    if (fd < 0)
        return "PROBE -2";
    int rc = send_request(fd) ? look(fd, ms) : 0;
    close(fd);
    return "PROBE " + std::to_string(rc);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: conn_flood ADDR PORT\n";
        return 2;
    }
    g_to.sin_family = AF_INET;
    g_to.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &g_to.sin_addr) != 1) {
        std::cerr << "bad address\n";
        return 2;
    }
    // Room for the crowd: ten thousand connections and a few more.
    rlimit rl{20000, 20000};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
        std::perror("setrlimit");
    std::cout << "READY" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string c;
        long n = 0;
        in >> c >> n;
        std::string out;
        if (c == "quit")
            break;
        if (c == "open")
            out = cmd_open(int(n));
        else if (c == "extra")
            out = cmd_extra();
        else if (c == "wait")
            out = "WAIT " + std::to_string(g_extra < 0 ? -2 : look(g_extra, int(n)));
        else if (c == "check")
            out = cmd_check();
        else if (c == "close")
            out = cmd_close(size_t(n));
        else if (c == "closeall") {
            cmd_close(g_open.size());
            if (g_extra >= 0)
                close(g_extra);
            g_extra = -1;
            out = "CLOSEALL";
        } else if (c == "probe")
            out = cmd_probe(int(n));
        else
            out = "ERR unknown";
        std::cout << out << std::endl;
    }
    return 0;
}

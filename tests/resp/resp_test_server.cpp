// Test support: a single-threaded server that puts the Redis-protocol support library behind a TCP port on
// 127.0.0.1, so real clients (redis-cli, redis-benchmark) can check it. One database holds every slot and
// this node owns all of them. Not installed.
//
// Usage: resp_test_server [--port N]   (N = 0 picks a free port; the port is printed as "PORT <n>")
#include "resp/ra.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace {

struct Conn {
    int fd = -1;
    RaClient* client = nullptr;
    std::string out;
    size_t out_pos = 0;
    bool closing = false;
    bool want_out = false;
};

int g_ep = -1;
RaDb* g_db = nullptr;
std::unordered_map<int, Conn*> g_conns;
std::unordered_set<Conn*> g_dirty;
volatile sig_atomic_t g_stop = 0;

Conn* conn_of(RaClient* c) {
    return static_cast<Conn*>(RaGetClientCookie(c));
}

long writer_cb(RaClient* c, const char* bytes, size_t len) {
    Conn* k = conn_of(c);
    if (!k)
        return (long)len;
    k->out.append(bytes, len);
    return (long)len;
}

int hashslot_cb(RaClient* c, int slot, int is_write, int kind) {
    if (kind == RA_CMD_CHECKLOCAL)
        return 1;
    RaSetClientDb(c, g_db);
    if (kind == RA_CMD_SERVER || kind == RA_CMD_EXEC_DISCARD || kind == RA_CMD_IGNORED_WRITE)
        return 0;
    return RaFinishCommand(c, 1);
}

int block_cb(RaClient* c, int signal) {
    Conn* k = conn_of(c);
    if (signal == RA_SIGNAL_TIMEDOUT)
        RaUnblockTimedOutClient(c, 1, 0);
    if (k && signal != RA_SIGNAL_BLOCK)
        g_dirty.insert(k);
    return 1;
}

int pubsub_cb(RaClient* c, int, int signal, const char*, size_t, const char*, size_t) {
    Conn* k = conn_of(c);
    if (k && signal)
        g_dirty.insert(k);
    return 1;
}

void close_conn(Conn* k) {
    epoll_ctl(g_ep, EPOLL_CTL_DEL, k->fd, nullptr);
    close(k->fd);
    g_conns.erase(k->fd);
    g_dirty.erase(k);
    RaFreeClient(k->client);
    delete k;
}

// Sends what the socket takes; returns false when the connection is gone.
bool flush_conn(Conn* k) {
    if (RaWriteToClient(k->client) == 0)
        k->closing = true;
    while (k->out_pos < k->out.size()) {
        ssize_t n = write(k->fd, k->out.data() + k->out_pos, k->out.size() - k->out_pos);
        if (n > 0) {
            k->out_pos += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return false;
    }
    if (k->out_pos == k->out.size()) {
        k->out.clear();
        k->out_pos = 0;
        if (k->closing)
            return false;
    } else if (k->out_pos > (1u << 20)) {
        k->out.erase(0, k->out_pos);
        k->out_pos = 0;
    }
    bool want = !k->out.empty();
    if (want != k->want_out) {
        epoll_event ev{};
        ev.events = want ? (uint32_t)(EPOLLIN | EPOLLOUT) : (uint32_t)EPOLLIN;
        ev.data.fd = k->fd;
        epoll_ctl(g_ep, EPOLL_CTL_MOD, k->fd, &ev);
        k->want_out = want;
    }
    return true;
}

bool read_conn(Conn* k) {
    for (;;) {
        char* buf;
        size_t room;
        void* arg;
        RaPrepareClientRead(k->client, &buf, &room, &arg);
        ssize_t n = read(k->fd, buf, room);
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        RaProcessClientRead(k->client, (size_t)n, arg);
        // Replies go out after every read; the library's close request (QUIT, protocol error) shows there.
        if (!flush_conn(k))
            return false;
        if (k->closing)
            return true;
        if ((size_t)n < room)
            return true;
    }
}

void on_signal(int) {
    g_stop = 1;
}

} // namespace

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--port") && i + 1 < argc)
            port = atoi(argv[++i]);
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)port);
    if (bind(lfd, (sockaddr*)&sa, sizeof sa) != 0 || listen(lfd, 512) != 0) {
        perror("bind/listen");
        return 1;
    }
    socklen_t sl = sizeof sa;
    getsockname(lfd, (sockaddr*)&sa, &sl);
    port = ntohs(sa.sin_port);

    RaInit();
    RaNode* me = RaClusterAddNode("127.0.0.1", port, 1, 0);
    for (int s = 0; s < RA_CLUSTER_SLOTS; s++)
        RaClusterAddSlot(me, s);
    g_db = RaCreateDb();
    RaInstallWriterCallback(writer_cb);
    RaInstallCmdHashslotCallback(hashslot_cb);
    RaInstallBlockCallback(block_cb);
    RaInstallPubsubCallback(pubsub_cb);

    g_ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(g_ep, EPOLL_CTL_ADD, lfd, &ev);
    printf("PORT %d\n", port);
    fflush(stdout);

    epoll_event evs[256];
    while (!g_stop) {
        int n = epoll_wait(g_ep, evs, 256, 20);
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == lfd) {
                for (;;) {
                    int cfd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
                    if (cfd < 0)
                        break;
                    setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    Conn* k = new Conn;
                    k->fd = cfd;
                    k->client = RaCreateClient();
                    RaSetClientCookie(k->client, k);
                    g_conns[cfd] = k;
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = cfd;
                    epoll_ctl(g_ep, EPOLL_CTL_ADD, cfd, &cev);
                }
                continue;
            }
            auto it = g_conns.find(fd);
            if (it == g_conns.end())
                continue;
            Conn* k = it->second;
            bool alive = true;
            if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                alive = read_conn(k);
            if (alive)
                alive = flush_conn(k);
            if (!alive)
                close_conn(k);
        }
        RaCheckTimedOutClients();
        RaExpireCycle(g_db, 200);
        // Clients released or sent messages by others' commands: write their replies and run input they
        // pipelined while blocked.
        while (!g_dirty.empty()) {
            Conn* k = *g_dirty.begin();
            g_dirty.erase(g_dirty.begin());
            if (!RaClientIsBlocked(k->client))
                RaProcessClientRead(k->client, 0, nullptr);
            if (!flush_conn(k))
                close_conn(k);
        }
    }
    for (auto it = g_conns.begin(); it != g_conns.end();) {
        Conn* k = it->second;
        ++it;
        close_conn(k);
    }
    RaFreeDb(g_db);
    close(lfd);
    return 0;
}

// The floor of a synchronously replicated put over plain sockets, on the same namespace hosts as the store:
// a client thread on one host sends a 100-byte request to a "master" on a second host, whose connection
// thread passes it on to a "replica" on a third host; the replica answers the master, where a second thread
// (the one reading the replica's link) writes the answer back to the client. Blocking threads and the thread
// model of the store's own path (the request's receiver sends to the replica; the reply to the client comes
// from the thread that reads the replica's answer), nothing else: no headers, no store, no copies kept. What
// separates this from a cluster that acknowledges before its replica has the write is the extra round trip
// the acknowledgement order costs. The master and the replica run either as threads of this process or as
// processes of their own, one per host as the daemons are: a switch between threads of one process is
// cheaper than one between processes.
#pragma once

#include "store_hosts.h"

#include <netinet/tcp.h>
#include <sys/wait.h>

#include <csignal>

namespace store_bench {

class Relay_floor {
public:
    static constexpr int kMsg = 100;

    // Client on host c, master on host m, replica on host r; TCP ports port and port + 1. processes: the
    // master and the replica each in a process of its own.
    Relay_floor(Network& net, int c, int m, int r, int port, bool processes = false)
        : net_(net), c_(c), m_(m), r_(r), port_(port), processes_(processes) {}
    ~Relay_floor() { stop(); }

    // Median µs of n round trips of one client thread (0 when the relay did not come up or failed).
    double median_us(long n) {
        if (!start())
            return 0;
        std::vector<double> lat;
        in_ns(net_.host(c_).ns(), [&] {
            const int s = connect_to(net_.host(m_).addr(), port_);
            if (s < 0)
                return;
            char buf[kMsg];
            std::memset(buf, 'v', sizeof buf);
            lat.reserve(size_t(n));
            for (long i = 0; i < n; i++) {
                const int64_t t0 = now_us();
                if (!write_all(s, buf, kMsg) || !read_all(s, buf, kMsg))
                    break;
                lat.push_back(double(now_us() - t0));
            }
            close(s);
        });
        return lat.size() == size_t(n) ? middle(lat) : 0;
    }

private:
    static double middle(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    static bool write_all(int s, const char* p, size_t n) {
        while (n > 0) {
            const ssize_t w = send(s, p, n, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    }
    static bool read_all(int s, char* p, size_t n) {
        while (n > 0) {
            const ssize_t r = recv(s, p, n, 0);
            if (r <= 0)
                return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    static void nodelay(int s) {
        const int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    static int connect_to(const std::string& addr, int port) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            if (s >= 0)
                close(s);
            return -1;
        }
        nodelay(s);
        return s;
    }
    static int listen_on(const std::string& addr, int port) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 8) != 0) {
            if (s >= 0)
                close(s);
            return -1;
        }
        return s;
    }

    // The replica and master listeners, each serving its accepted connections on threads of its own.
    bool start() {
        if (started_)
            return ok_;
        started_ = true;
        in_ns(net_.host(r_).ns(), [&] { rl_ = listen_on(net_.host(r_).addr(), port_ + 1); });
        in_ns(net_.host(m_).ns(), [&] { ml_ = listen_on(net_.host(m_).addr(), port_); });
        if (rl_ < 0 || ml_ < 0)
            return false;
        if (processes_) {
            for (bool rep : {true, false}) {
                const pid_t p = fork();
                if (p == 0) {
                    rep ? replica() : master();
                    _exit(0);
                }
                if (p < 0)
                    return false;
                kids_.push_back(p);
            }
        } else {
            threads_.emplace_back([this] { replica(); });
            threads_.emplace_back([this] { master(); });
        }
        ok_ = true;
        return true;
    }
    void stop() {
        for (int* s : {&rl_, &ml_})
            if (*s >= 0)
                shutdown(*s, SHUT_RDWR);
        for (std::thread& t : threads_)
            t.join();
        threads_.clear();
        // A process serving a connection the client left open does not see the listener's shutdown.
        for (pid_t p : kids_) {
            kill(p, SIGKILL);
            int st = 0;
            waitpid(p, &st, 0);
        }
        kids_.clear();
        for (int* s : {&rl_, &ml_})
            if (*s >= 0) {
                close(*s);
                *s = -1;
            }
    }
    // Each connection of the replica: every request answered at once.
    void replica() {
        std::vector<std::thread> conns;
        for (;;) {
            const int s = accept4(rl_, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0)
                break;
            nodelay(s);
            conns.emplace_back([s] {
                char buf[kMsg];
                while (read_all(s, buf, kMsg) && write_all(s, buf, kMsg)) {
                }
                close(s);
            });
        }
        for (std::thread& t : conns)
            t.join();
    }
    // Each client connection of the master: its receiver passes requests to a link of its own to the
    // replica, whose reader writes the answers back to the client.
    void master() {
        std::vector<std::thread> conns;
        for (;;) {
            const int c = accept4(ml_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                break;
            nodelay(c);
            int link = -1;
            in_ns(net_.host(m_).ns(), [&] { link = connect_to(net_.host(r_).addr(), port_ + 1); });
            if (link < 0) {
                close(c);
                continue;
            }
            conns.emplace_back([c, link] {
                std::thread answers([c, link] {
                    char buf[kMsg];
                    while (read_all(link, buf, kMsg) && write_all(c, buf, kMsg)) {
                    }
                });
                char buf[kMsg];
                while (read_all(c, buf, kMsg) && write_all(link, buf, kMsg)) {
                }
                shutdown(link, SHUT_RDWR);
                answers.join();
                close(link);
                close(c);
            });
        }
        for (std::thread& t : conns)
            t.join();
    }

    Network& net_;
    int c_, m_, r_, port_;
    int rl_ = -1, ml_ = -1;
    bool processes_;
    bool started_ = false, ok_ = false;
    std::vector<std::thread> threads_;
    std::vector<pid_t> kids_;
};

} // namespace store_bench

// Helpers of the communication module's tests: runtime start-up, a fresh state per test, free loopback
// ports, waiting for a condition with a deadline, outside programs ended by their process id, and network
// namespaces made (and always removed) by the test itself.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../harness/private_net.h"
#include "../harness/thread_state.h"
#include "common/comm.h"
#include "../harness/test_ports.h"

namespace commtest {

constexpr COMM_HOST_ID kLoopback = 0x7F000001u;

inline void runtime_init() {
    Sys_util_init();
}

// With root the whole test program runs in a network namespace of its own (private_net.h), so the
// listeners it opens on every address are reachable from nowhere else and tests of several programs never
// compete for ports.

// A zero-filled, initialised communication state. States are never torn down (their pools only grow),
// so each test leaks its own; that is how the module is used in a process too.
inline COMM_STATE* new_state(COMM_HOST_ID host = kLoopback) {
    runtime_init();
    auto* p = static_cast<COMM_STATE*>(calloc(1, sizeof(COMM_STATE)));
    EXPECT_EQ(Comm_init(p, host), 1);
    return p;
}

// A port that nothing is bound to right now (for UDP too when asked; see test_ports.h).
inline ULONG free_port(int type = SOCK_STREAM) { return vesk_test::unbound_port(type == SOCK_DGRAM); }

// A listener of the state on a free port (retries when another test takes the port meanwhile).
inline COMM_HDL listen_on_free_port(COMM_STATE* pcomm, ULONG* pport) {
    for (int i = 0; i < 50; i++) {
        ULONG port = free_port();
        COMM_HDL h = Comm_create_endpoint(pcomm, TRUE, FALSE, port, FALSE);
        if (h != NULL_COMM_HDL) {
            *pport = port;
            return h;
        }
    }
    ADD_FAILURE() << "no free port for a listener";
    return NULL_COMM_HDL;
}

inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

using vesk_test::thread_sleeps;

// A connected pair inside one state: client handle (connected) and the accepted handle.
struct ConnPair {
    COMM_HDL listener = NULL_COMM_HDL;
    COMM_HDL client = NULL_COMM_HDL;
    COMM_HDL server = NULL_COMM_HDL;
    ULONG port = 0;
};

inline ConnPair make_pair(COMM_STATE* pcomm, BOOLEAN use_ssl = FALSE, COMM_STATE* pclient = nullptr) {
    ConnPair cp;
    if (pclient == nullptr)
        pclient = pcomm;
    cp.listener = listen_on_free_port(pcomm, &cp.port);
    cp.client = Comm_create_endpoint(pclient, TRUE, FALSE, 0, FALSE);
    std::atomic<COMM_HDL> accepted{NULL_COMM_HDL};
    std::thread t([&] { accepted = Comm_accept(pcomm, cp.listener, use_ssl); });
    int rc = Comm_connect(pclient, cp.client, kLoopback, cp.port, use_ssl);
    t.join();
    EXPECT_EQ(rc, 1);
    cp.server = accepted;
    EXPECT_NE(cp.server, NULL_COMM_HDL);
    return cp;
}

// A plain socket connected to a listener of ours (the outside peer of a connection).
inline int raw_connect(ULONG port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(kLoopback);
    if (connect(s, (sockaddr*)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A plain listening socket on loopback; *pport receives its port.
inline int raw_listen(ULONG* pport) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    bind(s, (sockaddr*)&a, sizeof a);
    listen(s, 16);
    socklen_t l = sizeof a;
    getsockname(s, (sockaddr*)&a, &l);
    *pport = ntohs(a.sin_port);
    return s;
}

// Reads from a plain socket until EOF or error, waiting at most limit; returns the recv result that
// ended it (0 EOF, -1 error with *perr set), or -2 when the time ran out.
inline int raw_read_until_end(int s, std::string* out, int* perr, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = (long)(limit.count() / 1000);
    tv.tv_usec = (long)((limit.count() % 1000) * 1000);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[4096];
    for (;;) {
        ssize_t r = recv(s, b, sizeof b, 0);
        if (r > 0) {
            if (out)
                out->append(b, (size_t)r);
            continue;
        }
        if (r == 0)
            return 0;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return -2;
        *perr = errno;
        return -1;
    }
}

// A private temporary directory, removed with its files at the end of the scope.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/vesk_comm_XXXXXX";
        char* p = mkdtemp(tmpl);
        EXPECT_NE(p, nullptr);
        path = p ? p : "";
    }
    ~TempDir() {
        if (!path.empty()) {
            std::string cmd = "rm -rf '" + path + "'";
            (void)!system(cmd.c_str());
        }
    }
};

// An outside program with pipes to its standard input and from its standard output and error; ended by
// its process id when the scope ends, whatever happened.
struct Child {
    pid_t pid = -1;
    int in_fd = -1;
    int out_fd = -1;
    explicit Child(const std::vector<std::string>& argv) {
        int pin[2], pout[2];
        if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(pin[0], 0);
            dup2(pout[1], 1);
            dup2(pout[1], 2);
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(pin[0]);
        close(pout[1]);
        in_fd = pin[1];
        out_fd = pout[0];
    }
    void close_input() {
        if (in_fd >= 0)
            close(in_fd);
        in_fd = -1;
    }
    // Everything the program writes until it exits (or limit passes); returns its exit status or -1.
    int wait_output(std::string* out, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        fcntl(out_fd, F_SETFL, O_NONBLOCK);
        char b[4096];
        int status = -1;
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            ssize_t r = read(out_fd, b, sizeof b);
            if (r > 0) {
                out->append(b, (size_t)r);
                continue;
            }
            if (!exited) {
                pid_t w = waitpid(pid, &status, WNOHANG);
                if (w == pid) {
                    exited = true;
                    pid = -1;
                    continue; // drain what is left
                }
            } else if (r == 0 || (r < 0 && errno != EAGAIN)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Child() {
        close_input();
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out_fd >= 0)
            close(out_fd);
    }
};

inline bool have_root() {
    return geteuid() == 0;
}

// A network namespace of the test's own, removed when the scope ends (also when the test fails).
struct NetNs {
    std::string name;
    bool ok = false;
    NetNs() {
        static std::atomic<int> seq{0};
        name = "vesk_comm_" + std::to_string(getpid()) + "_" + std::to_string(seq++);
        ok = run("ip netns add " + name) && run("ip netns exec " + name + " ip link set lo up");
    }
    ~NetNs() {
        if (!name.empty())
            (void)run("ip netns del " + name + " 2>/dev/null");
    }
    static bool run(const std::string& cmd) { return system(cmd.c_str()) == 0; }
    bool exec(const std::string& cmd) const { return run("ip netns exec " + name + " " + cmd); }
    // Runs fn on a thread that has entered the namespace; sockets made there belong to it.
    bool run_inside(const std::function<void()>& fn) const {
        std::string path = "/run/netns/" + name;
        bool entered = false;
        std::thread t([&] {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            if (setns(fd, CLONE_NEWNET) == 0) {
                entered = true;
                fn();
            }
            close(fd);
        });
        t.join();
        return entered;
    }
};

} // namespace commtest

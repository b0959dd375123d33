// Test helpers for the Redis-protocol library: child processes that are always ended, loopback connections
// that read one whole reply at a time, request encoding and a reply parser for comparing replies.
#pragma once

#include "../harness/test_ports.h"
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace resp_test {

inline std::string encode(const std::vector<std::string>& args) {
    std::string s = "*" + std::to_string(args.size()) + "\r\n";
    for (auto& a : args)
        s += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return s;
}

// Length of the first complete reply in s, or 0 when s does not hold one yet.
inline size_t reply_len(const std::string& s, size_t pos = 0) {
    if (pos >= s.size())
        return 0;
    size_t cr = s.find("\r\n", pos);
    if (cr == std::string::npos)
        return 0;
    char t = s[pos];
    if (t == '+' || t == '-' || t == ':')
        return cr + 2 - pos;
    long long n = atoll(s.substr(pos + 1, cr - pos - 1).c_str());
    if (t == '$') {
        if (n < 0)
            return cr + 2 - pos;
        size_t end = cr + 2 + (size_t)n + 2;
        return end <= s.size() ? end - pos : 0;
    }
    if (t == '*') {
        size_t p = cr + 2;
        for (long long i = 0; i < n; i++) {
            size_t l = reply_len(s, p);
            if (!l)
                return 0;
            p += l;
        }
        return p - pos;
    }
    return cr + 2 - pos; // unknown type: a line
}

// Splits a buffer of concatenated replies.
inline std::vector<std::string> split_replies(const std::string& s) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < s.size()) {
        size_t l = reply_len(s, p);
        if (!l)
            break;
        out.push_back(s.substr(p, l));
        p += l;
    }
    return out;
}

// Parsed reply, for order-insensitive comparison.
struct Reply {
    char type = 0;
    std::string str;
    std::vector<Reply> elems;
    std::string dump() const {
        if (type != '*')
            return std::string(1, type) + str;
        std::string s = "*[";
        for (auto& e : elems)
            s += e.dump() + ",";
        return s + "]";
    }
};

inline Reply parse_reply(const std::string& s, size_t& pos) {
    Reply r;
    r.type = s[pos];
    size_t cr = s.find("\r\n", pos);
    std::string line = s.substr(pos + 1, cr - pos - 1);
    pos = cr + 2;
    if (r.type == '$') {
        long long n = atoll(line.c_str());
        if (n < 0) {
            r.str = "(nil)";
            return r;
        }
        r.str = s.substr(pos, (size_t)n);
        pos += (size_t)n + 2;
    } else if (r.type == '*') {
        long long n = atoll(line.c_str());
        if (n < 0)
            r.str = "(nil)";
        for (long long i = 0; i < n; i++)
            r.elems.push_back(parse_reply(s, pos));
    } else {
        r.str = line;
    }
    return r;
}

inline Reply parse_reply(const std::string& s) {
    size_t p = 0;
    return parse_reply(s, p);
}

class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }
    // Starts argv[0]; with capture, the child's stdout is readable through out_fd. env: one "NAME=value"
    // setting added to the child's environment.
    bool start(const std::vector<std::string>& argv, bool capture, const std::string& env = "") {
        int fds[2] = {-1, -1};
        if (capture && pipe(fds) != 0)
            return false;
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            if (capture) {
                dup2(fds[1], 1);
                close(fds[0]);
                close(fds[1]);
            } else {
                int dn = open("/dev/null", O_WRONLY);
                dup2(dn, 1);
            }
            if (!env.empty())
                putenv(const_cast<char*>(env.c_str()));
            std::vector<char*> a;
            for (auto& s : argv)
                a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        if (capture) {
            close(fds[1]);
            out_fd_ = fds[0];
        }
        return true;
    }
    // Reads a line from the child's stdout within the deadline.
    std::string read_line(int timeout_ms) {
        std::string line;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out_fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char ch;
            if (read(out_fd_, &ch, 1) != 1)
                break;
            if (ch == '\n')
                return line;
            line.push_back(ch);
        }
        return line;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 100; i++) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                usleep(20000);
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                pid_ = -1;
            }
        }
        if (out_fd_ >= 0) {
            close(out_fd_);
            out_fd_ = -1;
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
};

inline int free_port() {
    return vesk_test::unbound_port();
}

class Conn {
public:
    ~Conn() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool connect_to(int port, int timeout_ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            fd_ = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons((uint16_t)port);
            if (connect(fd_, (sockaddr*)&sa, sizeof sa) == 0) {
                int one = 1;
                setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                return true;
            }
            close(fd_);
            fd_ = -1;
            usleep(20000);
        }
        return false;
    }
    bool send_raw(const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = write(fd_, s.data() + off, s.size() - off);
            if (n <= 0)
                return false;
            off += (size_t)n;
        }
        return true;
    }
    // Reads until count whole replies arrived (or the deadline passed); returns their bytes.
    std::string read_replies(size_t count, int timeout_ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            size_t p = 0, got = 0;
            while (got < count) {
                size_t l = reply_len(buf_, p);
                if (!l)
                    break;
                p += l;
                got++;
            }
            if (got == count) {
                std::string r = buf_.substr(0, p);
                buf_.erase(0, p);
                return r;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "<timeout:" + buf_ + ">";
            pollfd pf{fd_, POLLIN, 0};
            if (poll(&pf, 1, (int)left.count()) <= 0)
                continue;
            char tmp[65536];
            ssize_t n = read(fd_, tmp, sizeof tmp);
            if (n <= 0)
                return "<closed:" + buf_ + ">";
            buf_.append(tmp, (size_t)n);
        }
    }
    std::string cmd(const std::vector<std::string>& args, int timeout_ms = 5000) {
        if (!send_raw(encode(args)))
            return "<send failed>";
        return read_replies(1, timeout_ms);
    }
    // True when the peer closed the connection within the deadline.
    bool closed_within(int timeout_ms) {
        pollfd pf{fd_, POLLIN, 0};
        if (poll(&pf, 1, timeout_ms) <= 0)
            return false;
        char tmp[4096];
        ssize_t n = read(fd_, tmp, sizeof tmp);
        if (n > 0)
            buf_.append(tmp, (size_t)n);
        return n == 0;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string buf_;
};

// The loopback test server, started on a free port and ended with the object.
class TestServer {
public:
    bool start() {
        std::string bin = std::string(VESK_BINARY_DIR) + "/tests/resp/resp_test_server";
        if (!child_.start({bin, "--port", "0"}, true))
            return false;
        std::string line = child_.read_line(10000);
        if (line.rfind("PORT ", 0) != 0)
            return false;
        port_ = atoi(line.c_str() + 5);
        return port_ > 0;
    }
    int port() const { return port_; }
    Child& child() { return child_; }

private:
    Child child_;
    int port_ = 0;
};

} // namespace resp_test

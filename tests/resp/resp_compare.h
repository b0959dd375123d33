// Comparison of the library's replies with Debian's redis-server (a black-box peer, started in cluster mode
// on a free loopback port): scripted steps, how replies are normalised where their order or values are
// unspecified, and the test fixture that starts both servers.
#pragma once

#include "resp_test_util.h"
#include "resp_veskd.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace resp_test {

enum Mode {
    EXACT,       // byte for byte
    SORTED,      // array elements in any order
    PAIRS,       // flat array of pairs in any pair order
    TYPE_ONLY,   // same reply type (and for arrays the same length)
    NEAR,        // integers within 1 (time left)
    NESTED_SORT, // array of arrays, each compared sorted
    APPROX,      // integers within 2% of each other (estimates)
    TIMES        // exact but for times: idle and delivery times, and stream IDs made from the clock
};

struct Step {
    std::vector<std::string> args;
    Mode mode = EXACT;
};

// Stream IDs made from the clock (milliseconds of this century) and the values of time fields are masked:
// they differ between two servers however alike. Time fields are named in flat field/value arrays; in a
// pending entry [id, consumer, idle, deliveries] the idle time is the third element.
inline bool clock_id(const std::string& s) {
    size_t dash = s.find('-');
    return dash == 13 && s.size() > 14 && s.find_first_not_of("0123456789-") == std::string::npos;
}
inline void mask_times(Reply& r) {
    // Times, and the sizes of the tree a stream's nodes hang from, which is this server's own.
    static const std::set<std::string> fields = {
        "idle",     "seen-time",       "delivery-time",   "active-time",
        "inactive", "radix-tree-keys", "radix-tree-nodes"};
    if (r.type == '$' && clock_id(r.str))
        r.str = "<clock id>";
    for (size_t i = 0; i < r.elems.size(); i++) {
        Reply& e = r.elems[i];
        if (e.type == '$' && fields.count(e.str) && i + 1 < r.elems.size() && r.elems[i + 1].type == ':') {
            r.elems[i + 1].str = "<time>";
            i++;
            continue;
        }
        mask_times(e);
    }
    if (r.elems.size() == 4 && r.elems[0].type == '$' && r.elems[1].type == '$' && r.elems[2].type == ':' &&
        r.elems[3].type == ':')
        r.elems[2].str = "<time>";
    if (r.elems.size() == 3 && r.elems[0].type == '$' && r.elems[1].type == ':' && r.elems[2].type == ':')
        r.elems[1].str = "<time>"; // a consumer's pending entry [id, delivery time, deliveries]
}

inline std::string normalise(const std::string& raw, Mode m) {
    if (raw.empty() || raw[0] == '<')
        return raw;
    Reply r = parse_reply(raw);
    switch (m) {
    case EXACT:
        return raw;
    case SORTED: {
        std::vector<std::string> v;
        for (auto& e : r.elems)
            v.push_back(e.dump());
        std::sort(v.begin(), v.end());
        std::string s = std::string(1, r.type) + r.str + "[";
        for (auto& x : v)
            s += x + ",";
        return s + "]";
    }
    case PAIRS: {
        std::vector<std::string> v;
        for (size_t i = 0; i + 1 < r.elems.size(); i += 2)
            v.push_back(r.elems[i].dump() + "=" + r.elems[i + 1].dump());
        std::sort(v.begin(), v.end());
        std::string s = std::string(1, r.type) + "{";
        for (auto& x : v)
            s += x + ",";
        return s + "}";
    }
    case TYPE_ONLY:
        return std::string(1, r.type) + (r.type == '*' ? std::to_string(r.elems.size()) : "");
    case NEAR: {
        if (r.type != ':')
            return raw;
        long long v = atoll(r.str.c_str());
        return ":~" + std::to_string((v + 1) / 3); // equal when within the same 3-wide bucket
    }
    case NESTED_SORT: {
        std::vector<std::string> v;
        for (auto& e : r.elems) {
            std::vector<std::string> w;
            for (auto& x : e.elems)
                w.push_back(x.dump());
            std::sort(w.begin(), w.end());
            std::string s;
            for (auto& x : w)
                s += x + ",";
            v.push_back(s);
        }
        std::sort(v.begin(), v.end());
        std::string s;
        for (auto& x : v)
            s += "[" + x + "]";
        return s;
    }
    case APPROX:
        return r.type == ':' ? ":~" : raw;
    case TIMES:
        mask_times(r);
        return r.dump();
    }
    return raw;
}

// Whether two replies agree under the mode.
inline bool agree(const std::string& a, const std::string& b, Mode m) {
    if (normalise(a, m) != normalise(b, m))
        return false;
    if (m == APPROX && !a.empty() && a[0] == ':') {
        double x = atof(a.c_str() + 1), y = atof(b.c_str() + 1);
        return std::abs(x - y) <= 0.02 * std::max(std::abs(x), std::abs(y));
    }
    return true;
}

inline std::string show(const std::vector<std::string>& args) {
    std::string s;
    for (auto& a : args)
        s += a + " ";
    return s;
}

// A step written as one line: words split at spaces, "''" stands for an empty argument.
inline Step S(const std::string& line, Mode mode = EXACT) {
    Step st;
    st.mode = mode;
    size_t p = 0;
    while (p < line.size()) {
        size_t e = line.find(' ', p);
        if (e == std::string::npos)
            e = line.size();
        std::string w = line.substr(p, e - p);
        st.args.push_back(w == "''" ? "" : w);
        p = e + 1;
    }
    return st;
}

// Steps written one per line; a line may end in a mode mark: " #sorted", " #type", " #times", " #approx".
inline std::vector<Step> steps(const std::string& text) {
    static const std::pair<const char*, Mode> marks[] = {
        {" #sorted", SORTED}, {" #type", TYPE_ONLY}, {" #times", TIMES}, {" #approx", APPROX}};
    std::vector<Step> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        if (e == std::string::npos)
            e = text.size();
        std::string line = text.substr(p, e - p);
        p = e + 1;
        while (!line.empty() && line[0] == ' ')
            line.erase(0, 1);
        if (line.empty())
            continue;
        Mode m = EXACT;
        for (auto& mk : marks) {
            size_t n = strlen(mk.first);
            if (line.size() > n && line.compare(line.size() - n, n, mk.first) == 0) {
                line.resize(line.size() - n);
                m = mk.second;
            }
        }
        out.push_back(S(line, m));
    }
    return out;
}

// One command with many arguments: prefix, then for i in [0, n) the words fn(i) gives.
template <class F> Step many(const std::string& prefix, int n, F&& fn, Mode mode = EXACT) {
    Step st = S(prefix, mode);
    for (int i = 0; i < n; i++)
        for (auto& w : fn(i))
            st.args.push_back(w);
    return st;
}

// Named groups of steps; a group's steps run in order on one connection to each server.
using Family = std::pair<const char*, std::vector<Step>>;
inline void compare_families(int peer_port, int our_port, const std::vector<Family>& families) {
    // Long replies are shown from a little before where they part.
    auto excerpt = [](const std::string& x, size_t at) {
        size_t from = at > 120 ? at - 120 : 0;
        return (from ? "..." : "") + x.substr(from, 480);
    };
    for (auto& fam : families) {
        Conn a, b;
        ASSERT_TRUE(a.connect_to(peer_port));
        ASSERT_TRUE(b.connect_to(our_port));
        for (auto& st : fam.second) {
            std::string ra = a.cmd(st.args), rb = b.cmd(st.args);
            size_t at = std::mismatch(ra.begin(), ra.end(), rb.begin(), rb.end()).first - ra.begin();
            EXPECT_TRUE(agree(ra, rb, st.mode))
                << fam.first << ": " << show(st.args).substr(0, 200)
                << "\n  redis-server: " << excerpt(ra, at) << "\n  ours:         " << excerpt(rb, at);
        }
    }
}

class RedisServer {
public:
    ~RedisServer() {
        child_.stop();
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    // Tests run in parallel: a port found free may be taken before the server binds it, so a start counts
    // only when the server answering on the port reports this child's process id.
    bool start() {
        char tmpl[] = "/tmp/resp_cmp_XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        dir_ = tmpl;
        for (int attempt = 0; attempt < 5; attempt++) {
            if (start_once())
                return true;
            child_.stop();
        }
        return false;
    }
    int port() const { return port_; }

private:
    bool start_once() {
        port_ = free_port();
        std::string conf = dir_ + "/nodes-" + std::to_string(port_) + ".conf";
        if (!child_.start({"/usr/bin/redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                           "--save", "", "--appendonly", "no", "--cluster-enabled", "yes",
                           "--cluster-config-file", conf, "--dir", dir_, "--loglevel", "warning"},
                          false))
            return false;
        Conn c;
        if (!c.connect_to(port_, 10000))
            return false;
        std::string pid = "process_id:" + std::to_string(child_.pid()) + "\r\n";
        if (c.cmd({"INFO", "server"}).find(pid) == std::string::npos)
            return false;
        c.cmd({"CLUSTER", "ADDSLOTSRANGE", "0", "16383"});
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < end) {
            if (c.cmd({"CLUSTER", "INFO"}).find("cluster_state:ok") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // polling interval of the wait
        }
        return false;
    }

    Child child_;
    std::string dir_;
    int port_ = 0;
};

// The server whose replies are compared: the library's loopback test server, or, with
// RESP_COMPARE_TARGET=veskd, a one-host store's daemon on its service port.
class Ours {
public:
    bool start() { return daemon_mode() ? veskd_.start() : server_.start(); }
    int port() const { return daemon_mode() ? veskd_.port() : server_.port(); }
    static bool daemon_mode() {
        const char* t = getenv("RESP_COMPARE_TARGET");
        return t != nullptr && std::string(t) == "veskd";
    }

private:
    TestServer server_;
    VeskdServer veskd_;
};

class CompareTest : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN); // a closed connection shows as a failed send, not a dead test
        if (access("/usr/bin/redis-server", X_OK) != 0)
            GTEST_SKIP()
                << "redis-server is not installed (scripts/setup.sh installs it); comparison skipped";
        ASSERT_TRUE(peer_.start()) << "redis-server did not start";
        ASSERT_TRUE(ours_.start()) << "the server compared did not start";
    }
    RedisServer peer_;
    Ours ours_;
};

} // namespace resp_test

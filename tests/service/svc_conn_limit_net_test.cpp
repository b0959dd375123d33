// The connection limit of the service port with real processes: a host program serving on a test host and a
// crowd of ten thousand plain connections from another process (conn_flood). The connection beyond the limit
// waits in the listener until another one ends (the warning given once), the service keeps serving the
// connections it has, and a stopped service refuses new connections until it is started again.
#include "svc_net.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// The crowd process: one command, its one answer line.
class Flood {
public:
    explicit Flood(Network& net) {
        proc_ = net.host(0).spawn({CONN_FLOOD_BIN, kAddr[0], "721"}, {}, true);
        EXPECT_TRUE(proc_->wait_output("READY\n", 20s)) << proc_->output();
        from_ = proc_->output().size();
    }
    ~Flood() {
        if (proc_->write_line("quit"))
            proc_->wait(10s);
    }
    // The numbers of the answer to a command. The crowd's commands make ten thousand connections or
    // requests, each served by a receiver thread of its own: on a busy machine that takes minutes, and only
    // the answer counts.
    std::vector<long> cmd(const std::string& c, std::chrono::milliseconds limit = 600s) {
        EXPECT_TRUE(proc_->write_line(c)) << c;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::string out = proc_->output();
            const size_t nl = out.find('\n', from_);
            if (nl != std::string::npos) {
                std::istringstream in(out.substr(from_, nl - from_));
                from_ = nl + 1;
                std::string word;
                in >> word;
                std::vector<long> v;
                for (long x; in >> x;)
                    v.push_back(x);
                EXPECT_NE(word, "ERR") << c;
                v.resize(2, -99);
                return v;
            }
            if (!proc_->running() || std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no answer to " << c << ": " << out.substr(from_);
                return {-99, -99};
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    long one(const std::string& c) { return cmd(c)[0]; }

private:
    std::unique_ptr<Proc> proc_;
    size_t from_ = 0;
};

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

size_t occurrences(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// What the service traced besides the connections it served and closed: why a connection was not served.
std::string service_trace(const std::string& all) {
    std::istringstream in(all);
    std::string line, out;
    while (std::getline(in, line))
        if (line.find("service connection from") == std::string::npos)
            out += line + "\n";
    return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
}

TEST(SvcConnLimitNet, ConnectionBeyondTheLimitWaitsAndStopRefuses) {
    VESK_REQUIRE_NETNS();
    char tmpl[] = "/tmp/vesk-conn-limit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/";
    const std::string warning = "Warning: maximum number of service connections reached (10000)";
    auto traces = [&] { return slurp(dir + "vesk_tlog1.txt") + slurp(dir + "vesk_tlog0.txt"); };
    {
        SvcNet sn(1, {"VESK_TRACE_DIR=" + dir, "VESK_TRACE_LEVEL=0"});
        sn.start({0, 1024});
        ASSERT_EQ(sn.num(0, "store 1 1 before", "RC"), 1);
        // The client library of the host holds connections of its own.
        const long own = sn.num(0, "conns", "CONNS");
        ASSERT_GT(own, 0);
        ASSERT_LT(own, 100);
        Flood flood(sn.net());
        const long crowd = 10000 - own;
        EXPECT_EQ(flood.cmd("open " + std::to_string(crowd)), (std::vector<long>{crowd, crowd}));
        EXPECT_EQ(sn.num(0, "conns", "CONNS"), 10000);
        EXPECT_EQ(occurrences(traces(), warning), 1u);

        // One more: accepted by the kernel, held by the listener, not served.
        EXPECT_EQ(flood.one("extra"), -1);
        EXPECT_EQ(flood.one("wait 1000"), -1) << "served beyond the limit";
        // The connections the service has are served meanwhile: the host's client library and the crowd.
        EXPECT_EQ(sn.num(0, "store 1 2 during", "RC"), 1);
        EXPECT_EQ(sn.text(0, "read 1 1", "READ"), "before");
        EXPECT_EQ(flood.cmd("check"), (std::vector<long>{crowd, 0}));
        EXPECT_EQ(flood.one("wait 100"), -1) << "served beyond the limit";
        EXPECT_EQ(sn.num(0, "conns", "CONNS"), 10000);

        // A connection ends: the waiting one is served.
        EXPECT_EQ(flood.one("close 1"), crowd - 1);
        EXPECT_EQ(flood.one("wait 120000"), 1);
        EXPECT_EQ(sn.num(0, "conns", "CONNS"), 10000);
        EXPECT_EQ(occurrences(traces(), warning), 1u) << "the warning is given once per peak";

        // The crowd leaves.
        flood.cmd("closeall");
        const auto deadline = std::chrono::steady_clock::now() + 300s;
        while (sn.num(0, "conns", "CONNS") != own && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(sn.num(0, "conns", "CONNS"), own);
        EXPECT_EQ(sn.text(0, "read 1 2", "READ"), "during");
        EXPECT_EQ(flood.one("probe 60000"), 1) << service_trace(traces());

        // Stopped: the next connection is closed at once, later ones are refused.
        sn.cmd(0, "stop");
        EXPECT_EQ(flood.one("probe 60000"), 0);
        long probe = 0;
        const auto refused_by = std::chrono::steady_clock::now() + 120s;
        while ((probe = flood.one("probe 10000")) != -2 && std::chrono::steady_clock::now() < refused_by)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(probe, -2) << "a stopped service refuses connections";

        // Started again: served, by the library too.
        sn.cmd(0, "serve");
        EXPECT_EQ(flood.one("probe 60000"), 1) << service_trace(traces());
        EXPECT_EQ(sn.text(0, "read 1 2", "READ"), "during");
        EXPECT_EQ(sn.num(0, "store 1 3 after", "RC"), 1);
        EXPECT_EQ(sn.text(0, "read 1 3", "READ"), "after");
    }
    EXPECT_EQ(occurrences(traces(), warning), 1u);
    std::system(("rm -rf " + std::string(tmpl)).c_str());
}

} // namespace

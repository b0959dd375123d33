// A one-host store for Redis-protocol tests: veskd started as a command-line daemon in a temporary
// installation directory, on the loopback address with ports no socket holds, joined to its own one-host
// store, its partitions placed; Redis-protocol clients reach it on its service port. Stopped (and its
// directory removed) with the object.
#pragma once

#include "resp_test_util.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace resp_test {

class VeskdServer {
public:
    ~VeskdServer() { stop(); }
    bool start() {
        char tmpl[] = "/tmp/resp_veskd_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return false;
        home_ = tmpl;
        port_ = vesk_test::unbound_port(true);
        const int mgt = vesk_test::unbound_port(true), inter = vesk_test::unbound_port(true);
        const int smgt = vesk_test::unbound_port(true), ssvr = vesk_test::unbound_port(true);
        if (port_ == 0 || mgt == 0 || inter == 0 || smgt == 0 || ssvr == 0)
            return false;
        std::ofstream(home_ + "/vesk_params.txt")
            << "net_interface     127.0.0.1\nsubnet_mask       255.0.0.0\nuse_multicast     0\n"
            << "startup_delay     0\nmgt_port          " << mgt << "\nsvr_port          " << port_
            << "\nint_port          " << inter << "\nsecure_mgt_port   " << smgt << "\nsecure_svr_port   "
            << ssvr << "\n";
        if (symlink(VESKD_PATH, (home_ + "/veskd").c_str()) != 0)
            return false;
        if (!daemon_.start({home_ + "/veskd", "-d"}, false, "VESK_HOME=" + home_))
            return false;
        if (!wait_trace("Membership check completed.", 60))
            return false;
        const std::string join = "VESK_HOME=" + home_ + " " + VESK_TOOL_PATH + " join >/dev/null 2>&1";
        if (system(join.c_str()) != 0)
            return false;
        if (!wait_trace("Load bal done signalled", 120))
            return false;
        // Serving once every partition has its master: a write answers without redirection, and the cluster
        // map shows all slots in one range (a partition whose master is not settled yet leaves a hole).
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            Conn c;
            if (c.connect_to(port_, 1000) && c.cmd({"SET", "__start", "1"}) == "+OK\r\n" &&
                c.cmd({"DEL", "__start"}) == ":1\r\n" &&
                c.cmd({"CLUSTER", "SLOTS"}).rfind("*1\r\n*3\r\n:0\r\n:16383\r\n", 0) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // polling interval of the wait
        }
        return false;
    }
    int port() const { return port_; }
    const std::string& home() const { return home_; }
    std::string trace() const {
        std::ifstream f(home_ + "/vesk_tlog0.txt");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    pid_t pid() const { return daemon_.pid(); }
    void stop() {
        daemon_.stop();
        if (!home_.empty()) {
            std::string cmd = "rm -rf '" + home_ + "'";
            if (system(cmd.c_str()) != 0) {
            }
            home_.clear();
        }
    }

private:
    bool wait_trace(const std::string& text, int secs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
        while (std::chrono::steady_clock::now() < end) {
            if (trace().find(text) != std::string::npos)
                return true;
            if (daemon_.pid() <= 0 || waitpid(daemon_.pid(), nullptr, WNOHANG) != 0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // polling interval of the wait
        }
        return false;
    }
    Child daemon_;
    std::string home_;
    int port_ = 0;
};

} // namespace resp_test

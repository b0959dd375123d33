// The request service on test hosts (network namespaces): svc_host processes, one per host, driven one
// command at a time (tests/service/svc_host.cpp lists the commands).
#pragma once

#include "netns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "vesk/vesklib.h"

using namespace std::chrono_literals;
using vesk::testnet::Network;
using vesk::testnet::Proc;

inline const char* const kAddr[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};

class SvcNet {
public:
    // env: settings of the hosts' environment ("NAME=value"), as svc_host reads them.
    explicit SvcNet(int n, const std::vector<std::string>& env = {}) : net_(n), procs_(n) {
        for (int i = 0; i < n; ++i) {
            procs_[i] = net_.host(i).spawn({SVC_HOST_BIN, kAddr[i]}, env, true);
            EXPECT_TRUE(procs_[i]->wait_output("READY", 30s)) << procs_[i]->output();
        }
    }
    ~SvcNet() {
        for (auto& p : procs_)
            if (p && p->running() && p->write_line("quit"))
                p->wait(5s);
        for (auto& p : procs_)
            if (p)
                p->stop(3s);
    }

    // Sends a command and returns what the host printed for it (up to its "OK <word>").
    std::string cmd(int i, const std::string& c, std::chrono::milliseconds limit = 60s) {
        Proc& p = *procs_[i];
        const std::string word = c.substr(0, c.find(' '));
        const size_t from = offset_[i];
        EXPECT_TRUE(p.write_line(c)) << c;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::string out = p.output();
            const std::string seg = out.size() > from ? out.substr(from) : "";
            const size_t ok = seg.find("OK " + word + "\n");
            const size_t err = seg.find("ERR ");
            if (ok != std::string::npos || err != std::string::npos) {
                const size_t end = ok != std::string::npos ? ok + 4 + word.size() : seg.find('\n', err) + 1;
                offset_[i] = from + end;
                EXPECT_EQ(err, std::string::npos) << "host " << i << ": " << c << "\n" << seg;
                return seg.substr(0, end);
            }
            if (!p.running() || std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "host " << i << " gave no answer to '" << c << "':\n" << seg;
                return seg;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    // The numbers after a tag in a command's output.
    std::vector<long> nums(int i, const std::string& c, const std::string& tag, int count = 1) {
        const std::string out = cmd(i, c);
        std::smatch m;
        std::string re = tag;
        for (int k = 0; k < count; ++k)
            re += " (-?\\d+)";
        std::vector<long> v(count, -99999);
        if (std::regex_search(out, m, std::regex(re)))
            for (int k = 0; k < count; ++k)
                v[k] = std::stol(m[k + 1]);
        return v;
    }
    long num(int i, const std::string& c, const std::string& tag) { return nums(i, c, tag)[0]; }
    // The text after a tag and a number ("PEEK 1 value").
    std::string text(int i, const std::string& c, const std::string& tag) {
        const std::string out = cmd(i, c);
        std::smatch m;
        if (!std::regex_search(out, m, std::regex(tag + " -?\\d+ (\\S+)")))
            return "?";
        return m[1].str();
    }

    // Members, replicas and ring neighbours; partitions [from[i], from[i+1]) created at host i.
    void start(const std::vector<int>& from) {
        const int n = static_cast<int>(procs_.size());
        std::string m = "members";
        for (int k = 0; k < n; ++k)
            m += std::string(" ") + kAddr[k];
        for (int k = 0; k < n; ++k) {
            cmd(k, m);
            cmd(k, "replicas 1");
            cmd(k, "join");
            cmd(k, "nbors");
        }
        for (int k = 0; k < n; ++k)
            cmd(k, "create " + std::to_string(from[k]) + " " + std::to_string(from[k + 1] - from[k]));
        for (int k = 0; k < n; ++k)
            for (int p = from[k]; p < from[k + 1]; p += 37)
                ASSERT_EQ(num(k, "master " + std::to_string(p) + " 30000", "MASTER " + std::to_string(p)), 1);
        exchange();
        for (int k = 0; k < n; ++k)
            cmd(k, "serve");
        from_ = from;
    }
    // Every host's record to every other host, as server management carries them.
    void exchange() {
        std::vector<int> all(procs_.size());
        for (size_t k = 0; k < all.size(); ++k)
            all[k] = static_cast<int>(k);
        exchange(all);
    }
    // The same among some of the hosts (the survivors of a failure).
    void exchange(const std::vector<int>& idx) {
        std::map<int, std::string> rec;
        for (int k : idx) {
            const std::string out = cmd(k, "hinfo");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(out, m, std::regex("HINFO (\\S+) ([0-9a-f]+)")));
            rec[k] = m[1].str() + " " + m[2].str();
        }
        for (int k : idx)
            for (int j : idx)
                if (j != k)
                    cmd(j, "peer " + rec[k]);
    }
    // Host i dies (kill -9, its link down); the survivors agree on the membership without it, and the
    // first of them computes the placement that every survivor applies (a replica of each of its
    // partitions takes over as master).
    void fail_host(int i) {
        procs_[i]->kill_now();
        net_.host(i).link_down();
        std::vector<int> rest;
        std::string m = "members";
        for (int k = 0; k < static_cast<int>(procs_.size()); ++k)
            if (k != i) {
                rest.push_back(k);
                m += std::string(" ") + kAddr[k];
            }
        for (int k : rest) {
            cmd(k, std::string("fail ") + kAddr[i]);
            cmd(k, m);
            cmd(k, "nbors");
        }
        exchange(rest);
        const std::string out = cmd(rest[0], "place");
        std::smatch sm;
        ASSERT_TRUE(std::regex_search(out, sm, std::regex("PLACEMENT ([0-9a-f]+)")));
        for (int k : rest)
            cmd(k, "apply " + sm[1].str());
    }
    bool running(int i) { return procs_[i]->running(); }
    // Waits until a host's store holds a key with a value (a replica applies an update after its master).
    bool wait_peek(int i, const std::string& k, const std::string& value,
                   std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (text(i, "peek " + k, "PEEK") != value)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
        return true;
    }
    // The host that masters the partition of a key.
    int master_of(int app, int id) {
        const long p = num(0, "partno " + std::to_string(app) + " " + std::to_string(id), "PARTNO");
        for (size_t k = 0; k + 1 < from_.size(); ++k)
            if (p >= from_[k] && p < from_[k + 1])
                return static_cast<int>(k);
        return -1;
    }

    Network& net() { return net_; }

private:
    Network net_;
    std::vector<std::unique_ptr<Proc>> procs_;
    std::map<int, size_t> offset_;
    std::vector<int> from_;
};

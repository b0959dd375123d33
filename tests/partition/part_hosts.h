// Test hosts (network namespaces) each running a host program of the partition layer's line protocol
// (part_host, svc_host: part_host_util.h), driven one command at a time, with the membership steps server
// management would take between them (records exchanged, the root's placement applied).
#pragma once

#include "netns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace part_test {

class PartHosts {
public:
    // argv(i): the program and arguments host i runs; env: its environment ("NAME=value"). Each host is
    // ready once it printed "READY", within `ready`.
    PartHosts(int n, const std::function<std::vector<std::string>(int)>& argv,
              const std::vector<std::string>& env, std::chrono::milliseconds ready)
        : net_(n), procs_(n), argv_(argv), env_(env), ready_(ready) {
        for (int i = 0; i < n; ++i)
            start(i);
    }
    // Starts host i's program (again, after it was killed: a new run with nothing of the last).
    void start(int i) {
        procs_[i] = net_.host(i).spawn(argv_(i), env_, true);
        offset_[i] = 0;
        EXPECT_TRUE(procs_[i]->wait_output("READY", ready_)) << procs_[i]->output();
    }
    ~PartHosts() {
        using namespace std::chrono_literals;
        for (auto& p : procs_)
            if (p && p->running() && p->write_line("quit"))
                p->wait(5s);
        for (auto& p : procs_)
            if (p)
                p->stop(3s);
    }
    PartHosts(const PartHosts&) = delete;
    PartHosts& operator=(const PartHosts&) = delete;

    vesk::testnet::Network& net() { return net_; }
    vesk::testnet::Proc& proc(int i) { return *procs_[i]; }

    // Sends a command and returns what the host printed for it (up to its "OK <word>"). The limit is above
    // the waits the hosts' commands make of their own (up to two minutes): on a loaded machine only the
    // answer counts.
    std::string cmd(int i, const std::string& c,
                    std::chrono::milliseconds limit = std::chrono::seconds(180)) {
        vesk::testnet::Proc& p = *procs_[i];
        const std::string word = c.substr(0, c.find(' '));
        const size_t from = offset_[i];
        EXPECT_TRUE(p.write_line(c)) << c;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::string seg = p.output_from(from);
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
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The `count` numbers after a tag in a command's output (-99999 where there are none).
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
    // The `which`-th number after a tag in a command's output.
    long num(int i, const std::string& c, const std::string& tag, int which = 1) {
        return nums(i, c, tag, which)[which - 1];
    }

    // Every host's record to every other host of `idx`, as server management carries them.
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
    // The root computes the placement of the records it holds and every host of `idx` applies it.
    void place(int root, const std::vector<int>& idx) {
        const std::string out = cmd(root, "place");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex("PLACEMENT ([0-9a-f]+)")));
        for (int k : idx)
            cmd(k, "apply " + m[1].str());
    }

protected:
    vesk::testnet::Network net_;
    std::vector<std::unique_ptr<vesk::testnet::Proc>> procs_;
    std::map<int, size_t> offset_;
    std::function<std::vector<std::string>(int)> argv_;
    std::vector<std::string> env_;
    std::chrono::milliseconds ready_;
};

} // namespace part_test

// The request service on test hosts (network namespaces): svc_host processes, one per host, driven one
// command at a time (tests/service/svc_host.cpp lists the commands).
#pragma once

#include "../partition/part_hosts.h"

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

class SvcNet : public part_test::PartHosts {
public:
    // env: settings of the hosts' environment ("NAME=value"), as svc_host reads them.
    explicit SvcNet(int n, const std::vector<std::string>& env = {})
        : PartHosts(
              n,
              [](int i) {
                  return std::vector<std::string>{SVC_HOST_BIN, kAddr[i]};
              },
              env, 120s) {}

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
                ASSERT_EQ(num(k, "master " + std::to_string(p) + " 120000", "MASTER " + std::to_string(p)),
                          1);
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
    using PartHosts::exchange;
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
        place(rest[0], rest);
    }
    // Host 0 alone masters partition p (one replica wanted); host 1 stands by as a member of nothing yet.
    void master_alone(long p) {
        const std::string part = std::to_string(p);
        cmd(0, "members " + std::string(kAddr[0]));
        for (int k : {0, 1})
            cmd(k, "replicas 1");
        cmd(0, "join");
        cmd(0, "nbors");
        cmd(0, "create " + part + " 1");
        ASSERT_EQ(num(0, "master " + part + " 20000", "MASTER " + part), 1);
    }
    // Host 1 joins the ring after master_alone: it becomes the replica of host 0's partitions, which start
    // their state transfer.
    void add_replica() {
        const std::string m = "members " + std::string(kAddr[0]) + " " + kAddr[1];
        cmd(0, m);
        cmd(1, m);
        cmd(1, "join");
        cmd(1, "nbors");
        cmd(0, "nbors");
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

private:
    std::vector<int> from_;
};

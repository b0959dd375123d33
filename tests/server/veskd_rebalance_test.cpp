// Writes while the store spreads over a host that joins: a partition that does not move is not held up by
// the partitions that take a new replica or move. Two daemons hold the store, objects in every partition;
// a third joins, and the moment a survivor names it as its ring successor (every partition of that survivor
// then changes its replica to the new host) the new host is stopped with SIGSTOP, so that every transfer to
// it stays where it is for as long as the test writes. The survivors allow a silent host long enough
// (net_perf_factor 5) that they do not drop it meanwhile. Once a round of stores met a partition that waits
// for its transfer, one store into every partition must complete for most partitions of each survivor: only
// the partitions whose own transfer runs (a few, bounded by the transfers run at once) and those that move
// may wait. Once the new host runs again the store spreads over
// three hosts with nothing lost and every partition writable.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <sstream>

#include "veskd_test_util.h"

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;

constexpr unsigned kFill = 20000;

struct VeskdRebalance : testing::Test, GroupNet {
    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override {
        if (stopped > 0)
            kill(stopped, SIGCONT);
        stop_all(HasFailure());
    }
    pid_t stopped = -1;

    vesk::testnet::RunResult client(int i, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[i], VESKD_CLIENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return net->host(i).run(argv, 300s);
    }
    // Partition -> the address of its master, as host i's region map has it.
    std::map<unsigned, std::string> masters(int i) {
        std::istringstream in(client(i, {"pmap"}).output);
        std::map<unsigned, std::string> m;
        std::string tag, addr;
        unsigned p;
        while (in >> tag >> p >> addr)
            if (tag == "P")
                m[p] = addr;
        return m;
    }
    // Partition -> the result of its store, from one store into every partition through host i.
    std::map<unsigned, int> write_each(int i, const std::string& tag, unsigned access_ms) {
        const vesk::testnet::RunResult r = client(i, {"parts", tag, std::to_string(access_ms)});
        std::istringstream in(r.output);
        std::map<unsigned, int> m;
        std::string w;
        unsigned p;
        int rc;
        while (in >> w >> p >> rc)
            if (w == "W")
                m[p] = rc;
        EXPECT_EQ(m.size(), 1024u) << r.output.substr(0, 400);
        return m;
    }
};

TEST_F(VeskdRebalance, PartitionsThatStayTakeWritesWhileTransfersToAJoiningHostHang) {
    start(false, 3, [](int, const std::string& home) {
        std::ofstream(home + "/vesk_params.txt", std::ios::app) << "net_perf_factor   5\n";
    });
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(trace_has(i, "Membership check completed.", 120s)) << trace(i);
    ASSERT_TRUE(one_group(0, 3));
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(vesk(i, {"join"}).exit_code, 0);
    ASSERT_TRUE(active(0, 2));
    ASSERT_TRUE(placed(0));
    vesk::testnet::RunResult r = client(0, {"pput", "fill", std::to_string(kFill)});
    ASSERT_EQ(r.output, "OK " + std::to_string(kFill) + "\n");
    const std::map<unsigned, std::string> before = masters(0);
    ASSERT_EQ(before.size(), 1024u);

    // The new host joins; it is stopped as soon as a survivor takes it for its successor.
    const std::string joiner = net->host(2).addr();
    const std::string successor = "Tr [rep-rsn 0] " + joiner + " ";
    ASSERT_EQ(vesk(2, {"join"}).exit_code, 0);
    ASSERT_TRUE(wait_for(
        [&] {
            return trace(0).find(successor) != std::string::npos ||
                   trace(1).find(successor) != std::string::npos;
        },
        120s))
        << "no survivor took the new host for its successor";
    stopped = procs[2]->pid();
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);

    // Rounds of one store into every partition, until one round met a held partition (the changes of the
    // survivor's replicas have begun) and one more round ran after it.
    std::map<unsigned, int> held;
    bool saw_held = false;
    for (int round = 0; round < 10; round++) {
        held = write_each(0, "w" + std::to_string(round), 4000);
        if (saw_held)
            break;
        for (const auto& [p, rc] : held)
            saw_held = saw_held || rc != 1;
    }
    ASSERT_TRUE(saw_held) << "no partition waited for a transfer to the stopped host";
    std::map<std::string, std::pair<int, int>> per_master; // master -> partitions, of them written
    for (const auto& [p, host] : before) {
        per_master[host].first++;
        per_master[host].second += held.count(p) && held.at(p) == 1;
    }
    for (int i = 0; i < 2; i++) {
        const auto& [n, ok] = per_master[net->host(i).addr()];
        EXPECT_GT(ok * 2, n) << "of the " << n << " partitions of host " << i << " only " << ok
                             << " took a store while the new host was stopped";
    }

    ASSERT_EQ(kill(stopped, SIGCONT), 0);
    stopped = -1;
    ASSERT_TRUE(wait_for(
        [&] {
            std::map<std::string, int> n;
            for (const auto& [p, host] : masters(0))
                n[host]++;
            return n.size() == 3 && !n.count("0.0.0.0");
        },
        300s))
        << "the store did not spread over the new host";
    for (const auto& [p, rc] : write_each(0, "after", 0))
        EXPECT_EQ(rc, 1) << "partition " << p;
    r = client(0, {"get", "fill", std::to_string(kFill)});
    EXPECT_EQ(r.output, "OK " + std::to_string(kFill) + "\n");
}

} // namespace

// The partition and replication layers between real processes on test hosts (network namespaces), each with
// the recording stand-in of the request service: requests reach the master of their partition and their
// replies come back, one update at a time per partition; a request waiting for a master is re-routed when it
// appears, and a reply from the master it was taken away from is dropped; a lock request the master refuses
// reaches no replica; updates reach two replicas on the ring neighbours; new replicas receive their
// partition's state; a replica takes over when its master's host is killed, and settles a lagging replica
// through the probe and sync exchange; a master moves to a host that held no replica (add, clean replica,
// move), and hands its master-map entry on even when the move's reply is handled before the rebalance pass
// that sent the request goes on; a partition that reaches a host after its rebalance pass ended moves on to
// the host the plan names.
#include "part_hosts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using vesk::testnet::Network;
using vesk::testnet::Proc;

namespace {

const char* kAddr[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"};

class PartNet : public part_test::PartHosts {
public:
    explicit PartNet(int n)
        : PartHosts(
              n,
              [](int i) {
                  return std::vector<std::string>{PART_HOST_BIN, kAddr[i], "722"};
              },
              {}, 120s) {}

    void members(const std::vector<int>& idx) {
        std::string m = "members";
        for (int k : idx)
            m += std::string(" ") + kAddr[k];
        for (int k : idx)
            cmd(k, m);
    }
    void setup(const std::vector<int>& idx, int replicas) {
        members(idx);
        for (int k : idx) {
            cmd(k, "replicas " + std::to_string(replicas));
            cmd(k, "join");
            cmd(k, "nbors");
        }
    }
    // Three hosts, one replica each: host 0 masters partition 4 with n updates, which host 1 (its ring
    // successor) holds as its replica. The partition's update id (none when it did not get there).
    std::optional<long> partition4_on_host0(int n) {
        setup({0, 1, 2}, 1);
        cmd(0, "create 4 1");
        if (num(0, "master 4 20000", "MASTER 4") != 1)
            return std::nullopt;
        for (int i = 0; i < n; ++i)
            cmd(0, "upd 4 k" + std::to_string(i) + " v");
        const long u = num(0, "store 4", "STORE 4", 2);
        if (num(1, "waitstore 4 " + std::to_string(n) + " " + std::to_string(u) + " 20000", "WAITSTORE") != 1)
            return std::nullopt;
        return u;
    }
    // Host h's count of partition 4's replica removals ("events 2 4"), once it is not zero or 30 s passed:
    // a host hears of its removal on its own connection thread, which may come after the move it follows.
    long removals_of_partition4(int h) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        long n;
        while ((n = num(h, "events 2 4", "EVENTS")) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return n;
    }
};

} // namespace

TEST(PartNet, RequestsReachTheirMasterAndWaitForOneThatAppears) {
    VESK_REQUIRE_NETNS();
    PartNet pn(3);
    pn.setup({0, 1, 2}, 1);
    pn.cmd(0, "create 0 8");
    pn.cmd(1, "create 8 8");
    ASSERT_EQ(pn.num(0, "master 7 10000", "MASTER 7"), 1);
    ASSERT_EQ(pn.num(1, "master 15 10000", "MASTER 15"), 1);
    pn.exchange({0, 1, 2});

    // Host 2 masters nothing: its updates and reads go to 0 and 1 and their replies come back.
    EXPECT_EQ(pn.num(2, "upd 3 k v3", "UPD"), 1);
    EXPECT_EQ(pn.num(2, "upd 12 k v12", "UPD"), 1);
    EXPECT_NE(pn.cmd(2, "read 3 k").find("READ 1 v3"), std::string::npos);
    EXPECT_NE(pn.cmd(0, "read 12 k").find("READ 1 v12"), std::string::npos);
    EXPECT_NE(pn.cmd(2, "read 3 nothing").find("READ -203"), std::string::npos);
    EXPECT_EQ(pn.num(0, "store 3", "STORE 3", 1), 1) << "stored at the master";

    // A burst of updates to one partition runs one at a time, in the order sent, with consecutive ids.
    EXPECT_EQ(pn.num(2, "burst 5 100", "BURST"), 1);
    const std::string log = pn.cmd(0, "log 5");
    std::regex item("(-?\\d+):(\\d+)");
    long last_u = 0, n = 0, last_v = -1;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), item); it != std::sregex_iterator();
         ++it, ++n) {
        const long u = std::stol((*it)[1]), v = std::stol((*it)[2]);
        if (n > 0)
            EXPECT_EQ(u, last_u + 1) << log;
        EXPECT_EQ(v, last_v + 1) << log;
        last_u = u;
        last_v = v;
    }
    EXPECT_EQ(n, 100);

    // Partition 20 has no master yet: host 2's request waits, and is re-routed when host 1 takes it.
    pn.cmd(2, "upda 20 late v"); // parked on the timer queue when the command returns
    pn.cmd(1, "create 20 1");
    ASSERT_EQ(pn.num(1, "master 20 10000", "MASTER 20"), 1);
    pn.exchange({1, 2});
    EXPECT_EQ(pn.num(2, "waitall 20000", "WAITALL"), 1);
    EXPECT_NE(pn.cmd(1, "read 20 late").find("READ 1 v"), std::string::npos);
}

// A read from another host holds its partition's queue at the master until the service answers it. The
// service answers during the read's event (or on another thread before the queue looks again): an update that
// arrived meanwhile waits behind the read and must run once the read is answered, not when the next request
// happens to come.
TEST(PartNet, AnUpdateQueuedBehindARemoteReadRunsOnceTheReadIsAnswered) {
    VESK_REQUIRE_NETNS();
    PartNet pn(2);
    pn.setup({0, 1}, 1);
    pn.cmd(0, "create 0 4");
    ASSERT_EQ(pn.num(0, "master 3 10000", "MASTER 3"), 1);
    pn.exchange({0, 1});
    ASSERT_EQ(pn.num(0, "upd 3 k v1", "UPD"), 1);
    pn.cmd(0, "behind 3 k2 v2");
    EXPECT_NE(pn.cmd(1, "read 3 k").find("READ 1 v1"), std::string::npos);
    EXPECT_EQ(pn.num(0, "waitall 5000", "WAITALL"), 1) << "the update behind the read never ran";
    EXPECT_NE(pn.cmd(1, "read 3 k2").find("READ 1 v2"), std::string::npos);
}

// A lock request its master refuses is answered from the master and reaches no replica, even when the
// requester is that replica: a replica, whose copy of an earlier lock lapses on its own clock, takes every
// lock request it receives as granted. A lock the master grants reaches the replica like any update.
TEST(PartNet, ALockTheMasterRefusesNeverReachesItsReplica) {
    VESK_REQUIRE_NETNS();
    PartNet pn(2);
    pn.setup({0, 1}, 1);
    pn.cmd(0, "create 0 4");
    ASSERT_EQ(pn.num(0, "master 3 10000", "MASTER 3"), 1);
    pn.exchange({0, 1});
    const long u = pn.num(0, "upd 3 k v1", "UPD", 2);
    ASSERT_EQ(pn.num(1, "waitstore 3 1 " + std::to_string(u) + " 10000", "WAITSTORE"), 1);
    pn.cmd(0, "verdict -202");
    for (int requester : {1, 0})
        EXPECT_EQ(pn.nums(requester, "lock 3 k refused 1010005", "LOCK", 2), (std::vector<long>{-202, u}))
            << "requester " << requester;
    pn.cmd(0, "verdict 1");
    const std::vector<long> granted = pn.nums(1, "lock 3 k granted 1020005", "LOCK", 2);
    EXPECT_EQ(granted, (std::vector<long>{1, u + 1}));
    EXPECT_EQ(pn.num(1, "waitstore 3 1 " + std::to_string(u + 1) + " 10000", "WAITSTORE"), 1);
    for (int host : {0, 1}) {
        const std::string log = pn.cmd(host, "log 3");
        EXPECT_EQ(log.find("refused"), std::string::npos) << "host " << host << ": " << log;
        EXPECT_NE(log.find("granted"), std::string::npos) << "host " << host << ": " << log;
    }
}

TEST(PartNet, UpdatesReachTwoReplicasOnTheRingNeighbours) {
    VESK_REQUIRE_NETNS();
    PartNet pn(3);
    pn.setup({0, 1, 2}, 2);
    pn.cmd(0, "create 0 4");
    ASSERT_EQ(pn.num(0, "master 2 20000", "MASTER 2"), 1) << "ready once both replicas answered";
    pn.exchange({0, 1, 2});
    EXPECT_EQ(pn.num(0, "upd 2 a 1", "UPD"), 1);
    const long u = pn.num(0, "upd 2 b 2", "UPD", 2);
    // Both neighbours hold the partition with the master's update id.
    for (int r : {1, 2})
        EXPECT_EQ(pn.num(r, "waitstore 2 2 " + std::to_string(u) + " 10000", "WAITSTORE"), 1) << "host " << r;
    // Host 2 is a replica and a requester: its own update reaches it back as a replica.
    const long u2 = pn.num(2, "upd 2 c 3", "UPD", 2);
    EXPECT_EQ(u2, u + 1);
    EXPECT_EQ(pn.num(2, "waitstore 2 3 " + std::to_string(u2) + " 10000", "WAITSTORE"), 1);
    // Without waiting for replies the master still reaches both.
    pn.cmd(0, "nowait 1");
    const long u3 = pn.num(0, "upd 2 d 4", "UPD", 2);
    for (int r : {1, 2})
        EXPECT_EQ(pn.num(r, "waitstore 2 4 " + std::to_string(u3) + " 10000", "WAITSTORE"), 1)
            << "host " << r;
}

TEST(PartNet, NewReplicasReceiveStateAndAReplicaTakesOverFromAKilledMaster) {
    VESK_REQUIRE_NETNS();
    PartNet pn(3);
    pn.setup({0, 1, 2}, 2);
    // Host 0 masters partition 9 alone and takes updates before it has neighbours to replicate to.
    pn.members({0});
    pn.cmd(0, "nbors");
    pn.cmd(0, "create 9 1");
    ASSERT_EQ(pn.num(0, "master 9 10000", "MASTER 9"), 1);
    for (int i = 0; i < 30; ++i)
        pn.cmd(0, "upd 9 k" + std::to_string(i) + " v" + std::to_string(i));
    const long u = pn.num(0, "store 9", "STORE 9", 2);
    // The neighbours appear: both get the partition's whole state and become its replicas.
    pn.members({0, 1, 2});
    for (int k : {0, 1, 2})
        pn.cmd(k, "nbors");
    for (int r : {1, 2})
        EXPECT_EQ(pn.num(r, "waitstore 9 30 " + std::to_string(u) + " 20000", "WAITSTORE"), 1)
            << "host " << r;
    ASSERT_EQ(pn.num(0, "master 9 20000", "MASTER 9"), 1);
    pn.exchange({0, 1, 2});
    // Host 2 falls silent; the next update completes on host 1's answer alone.
    pn.net().host(2).set_loss(100);
    EXPECT_EQ(pn.num(1, "upd 9 late x", "UPD"), 1);
    const long u2 = pn.num(0, "store 9", "STORE 9", 2);
    EXPECT_EQ(u2, u + 1);
    // Host 0 dies before host 2 caught up (and nothing it still had queued reaches anyone); the survivors
    // agree that host 1 promotes its replica.
    const long before = pn.num(2, "events 11 9", "EVENTS");
    pn.proc(0).kill_now();
    pn.net().host(0).link_down();
    for (int k : {1, 2}) {
        pn.cmd(k, std::string("fail ") + kAddr[0]);
        pn.members({1, 2});
        pn.cmd(k, "nbors");
    }
    pn.net().host(2).set_loss(0);
    pn.exchange({1, 2});
    pn.place(1, {1, 2});
    ASSERT_TRUE(pn.proc(2).running()) << pn.proc(2).output();
    ASSERT_TRUE(pn.proc(1).running()) << pn.proc(1).output();
    ASSERT_EQ(pn.num(1, "master 9 20000", "MASTER 9"), 1);
    EXPECT_EQ(pn.num(1, "store 9", "STORE 9", 2), u2) << "the new master keeps the update id";
    // The lagging replica is brought up to date by the probe and sync exchange: state objects again.
    EXPECT_EQ(pn.num(2, "waitstore 9 31 " + std::to_string(u2) + " 20000", "WAITSTORE"), 1);
    EXPECT_GT(pn.num(2, "events 11 9", "EVENTS"), before);
    pn.exchange({1, 2});
    EXPECT_EQ(pn.num(2, "upd 9 after y", "UPD", 2), u2 + 1);
    EXPECT_EQ(pn.num(2, "waitstore 9 32 " + std::to_string(u2 + 1) + " 20000", "WAITSTORE"), 1);
}

TEST(PartNet, AMasterMovesToAHostThatHeldNoReplica) {
    VESK_REQUIRE_NETNS();
    PartNet pn(3);
    const std::optional<long> seeded = pn.partition4_on_host0(10);
    ASSERT_TRUE(seeded) << "host 0 masters partition 4 with host 1 as its replica";
    const long u = *seeded;
    // The placement wants host 2: it is added as the replica in host 1's place, then takes the master role.
    pn.cmd(0, std::string("target 4 ") + kAddr[2]);
    ASSERT_EQ(pn.num(2, "master 4 30000", "MASTER 4"), 1);
    EXPECT_EQ(pn.num(2, "store 4", "STORE 4", 2), u);
    EXPECT_EQ(pn.num(2, "events 1 4", "EVENTS"), 1) << "host 2 was created as a replica first";
    EXPECT_EQ(pn.removals_of_partition4(1), 1) << "host 1's replica was removed";
    EXPECT_EQ(pn.num(0, "store 4", "STORE 4", 3), 0) << "host 0 is a replica now";
    pn.exchange({0, 1, 2});
    EXPECT_EQ(pn.num(0, "upd 4 moved x", "UPD", 2), u + 1);
    EXPECT_EQ(pn.num(0, "waitstore 4 11 " + std::to_string(u + 1) + " 20000", "WAITSTORE"), 1);
}

TEST(PartNet, AMoveWhoseReplyIsHandledBeforeTheRebalancePassGoesOnLeavesNoLocalMasterBehind) {
    VESK_REQUIRE_NETNS();
    PartNet pn(3);
    const std::optional<long> seeded = pn.partition4_on_host0(3);
    ASSERT_TRUE(seeded) << "host 0 masters partition 4 with host 1 as its replica";
    const long u = *seeded;
    // Host 1 is a clean replica, so the move request goes out at once; host 0's rebalance pass stays in that
    // call until the move reply has made host 1 the master, as under heavy load.
    pn.cmd(0, "holdmove");
    pn.cmd(0, std::string("target 4 ") + kAddr[1]);
    ASSERT_EQ(pn.num(1, "master 4 30000", "MASTER 4"), 1);
    // Host 1 takes host 2 as its replica in place of host 0, whose copy goes.
    EXPECT_EQ(pn.removals_of_partition4(0), 1) << "host 0's replica was removed";
    // Host 0 keeps no master-map entry of its own for the partition: its requests reach host 1.
    EXPECT_EQ(pn.cmd(0, "masters").find(" 4\n"), std::string::npos) << pn.cmd(0, "masters");
    pn.exchange({0, 1, 2});
    EXPECT_EQ(pn.num(0, "upd 4 moved x", "UPD", 2), u + 1);
    EXPECT_EQ(pn.num(1, "waitstore 4 4 " + std::to_string(u + 1) + " 20000", "WAITSTORE"), 1);
}

// Host 1 applied a plan that puts partition 4 on host 2 and, mastering nothing to move, ended its rebalance
// pass; a move host 0 started under the earlier plan then brings the partition to host 1. Host 1 passes it on
// to host 2, where the store's balancing can complete, instead of keeping it for good.
TEST(PartNet, APartitionThatArrivesAfterTheRebalancePassEndedMovesOnToItsPlannedHost) {
    VESK_REQUIRE_NETNS();
    PartNet pn(3);
    const std::optional<long> seeded = pn.partition4_on_host0(3);
    ASSERT_TRUE(seeded) << "host 0 masters partition 4 with host 1 as its replica";
    const long u = *seeded;
    pn.cmd(1, std::string("target 4 ") + kAddr[2]);
    ASSERT_EQ(pn.num(1, "idle 30000", "IDLE"), 1) << "host 1's pass ends: it masters nothing";
    pn.cmd(0, std::string("target 4 ") + kAddr[1]);
    ASSERT_EQ(pn.num(2, "master 4 60000", "MASTER 4"), 1) << pn.cmd(1, "masters");
    EXPECT_EQ(pn.num(2, "store 4", "STORE 4", 2), u);
    EXPECT_EQ(pn.cmd(1, "masters").find(" 4\n"), std::string::npos) << pn.cmd(1, "masters");
    pn.exchange({0, 1, 2});
    EXPECT_EQ(pn.num(0, "upd 4 moved x", "UPD", 2), u + 1);
    EXPECT_EQ(pn.num(2, "waitstore 4 4 " + std::to_string(u + 1) + " 20000", "WAITSTORE"), 1);
}

// While a move is under way its partition's requests go to the target at once; those that reach it before
// its move request (here sent late) are kept there and run once it took over, in the order they came. When
// the move request comes later than the target keeps them (four ticks), the target drops them and the
// requester sends them again. Either way every update completes and is applied once.
static void requests_ahead_of_a_move(int delay_ms, bool kept_until_master) {
    PartNet pn(3);
    pn.setup({0, 1, 2}, 1);
    pn.cmd(0, "create 4 1");
    ASSERT_EQ(pn.num(0, "master 4 20000", "MASTER 4"), 1);
    ASSERT_EQ(pn.num(0, "upd 4 k0 v0", "UPD"), 1);
    const long u = pn.num(0, "store 4", "STORE 4", 2);
    ASSERT_EQ(pn.num(1, "waitstore 4 1 " + std::to_string(u) + " 20000", "WAITSTORE"), 1) << "host 1 is s0";
    pn.exchange({0, 1, 2});
    pn.cmd(0, "delaymove " + std::to_string(delay_ms));
    pn.cmd(0, std::string("target 4 ") + kAddr[1]);
    // The master-map entry went to host 1 when the move started.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (pn.cmd(0, "masters").find(" 4\n") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    for (int i = 1; i <= 3; ++i)
        pn.cmd(0, "upda 4 k" + std::to_string(i) + " v" + std::to_string(i));
    EXPECT_EQ(pn.cmd(0, "sentto 4").find(std::string("SENTTO ") + kAddr[1]) != std::string::npos ||
                  pn.num(0, "waitall 0", "WAITALL") == 1,
              true)
        << "sent to the target, not left waiting for a master";
    if (kept_until_master) {
        while (pn.num(1, "kept 4", "KEPT") < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(pn.num(1, "kept 4", "KEPT"), 3) << "kept by the target until it masters the partition";
    }
    EXPECT_EQ(pn.num(0, "waitall 30000", "WAITALL"), 1);
    EXPECT_EQ(pn.num(1, "master 4 20000", "MASTER 4"), 1);
    EXPECT_EQ(pn.num(1, "kept 4", "KEPT"), 0);
    const std::string log = pn.cmd(1, "log 4");
    for (int i = 1; i <= 3; ++i) {
        const std::string v = ":v" + std::to_string(i);
        const size_t at = log.find(v);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(v, at + 1), std::string::npos) << "applied once: " << log;
    }
    if (kept_until_master)
        EXPECT_LT(log.find(":v1"), log.find(":v3")) << "in the order they came: " << log;
    EXPECT_EQ(pn.num(1, "store 4", "STORE 4"), 4);
}

TEST(PartNet, RequestsThatReachAMovesTargetBeforeItTookOverRunThereOnce) {
    VESK_REQUIRE_NETNS();
    requests_ahead_of_a_move(700, true);
}

TEST(PartNet, RequestsKeptLongerThanTheirTimeAtAMovesTargetAreSentAgainAndRunOnce) {
    VESK_REQUIRE_NETNS();
    requests_ahead_of_a_move(4000, false);
}

// A host killed and started again joins before the survivors' connections to its last run were freed
// (they close, and are freed after the close delay): its neighbour links, its new replicas and the moves
// towards it use connections of its own. A partition placed on it moves there, and its updates reach the
// replica on its successor.
TEST(PartNet, AHostBackBeforeItsOldConnectionsWereFreedTakesAMoveAndReplicas) {
    VESK_REQUIRE_NETNS();
    PartNet pn(3);
    pn.setup({0, 1, 2}, 1);
    pn.exchange({0, 1, 2});
    pn.cmd(0, "create 4 1");
    ASSERT_EQ(pn.num(0, "master 4 20000", "MASTER 4"), 1);
    for (int i = 0; i < 5; ++i)
        pn.cmd(0, "upd 4 k" + std::to_string(i) + " v");
    const long u = pn.num(0, "store 4", "STORE 4", 2);
    // Host 2 dies; the survivors drop it (its connections close) and it comes back at once.
    pn.proc(2).kill_now();
    for (int k : {0, 1}) {
        pn.cmd(k, std::string("fail ") + kAddr[2]);
        pn.members({0, 1});
        pn.cmd(k, "nbors");
    }
    pn.start(2);
    pn.members({0, 1, 2});
    pn.cmd(2, "replicas 1");
    pn.cmd(2, "join");
    for (int k : {0, 1, 2})
        pn.cmd(k, "nbors");
    pn.exchange({0, 1, 2});
    // Host 0's partition goes to host 2 (host 0's predecessor now, a link made while the old one closed).
    pn.cmd(0, std::string("target 4 ") + kAddr[2]);
    ASSERT_EQ(pn.num(2, "master 4 30000", "MASTER 4"), 1) << pn.proc(0).output();
    EXPECT_EQ(pn.num(2, "store 4", "STORE 4", 2), u);
    pn.exchange({0, 1, 2});
    EXPECT_EQ(pn.num(1, "upd 4 back x", "UPD", 2), u + 1);
    EXPECT_EQ(pn.num(0, "waitstore 4 6 " + std::to_string(u + 1) + " 20000", "WAITSTORE"), 1)
        << "host 2's successor (host 0) holds the update";
}

TEST(PartNet, AReplyFromAMasterTheRequestWasReroutedAwayFromIsDropped) {
    VESK_REQUIRE_NETNS();
    PartNet pn(3);
    pn.members({0, 1, 2});
    for (int k : {0, 1, 2}) {
        pn.cmd(k, "replicas 1");
        pn.cmd(k, "join"); // no ring neighbours: no replicas
    }
    pn.cmd(0, "create 30 1");
    ASSERT_EQ(pn.num(0, "master 30 10000", "MASTER 30"), 1);
    pn.exchange({0, 2});
    // Host 0 stops before it reads host 2's request.
    pn.proc(0).pause();
    pn.cmd(2, "upda 30 k v");
    // Host 1 claims the partition and stops too; host 2's timer takes the request back and sends it there.
    pn.cmd(1, "create 30 1");
    ASSERT_EQ(pn.num(1, "master 30 10000", "MASTER 30"), 1);
    std::smatch m;
    const std::string rec = pn.cmd(1, "hinfo");
    ASSERT_TRUE(std::regex_search(rec, m, std::regex("HINFO (\\S+) ([0-9a-f]+)")));
    pn.proc(1).pause();
    pn.cmd(2, "peer " + m[1].str() + " " + m[2].str());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (pn.cmd(2, "sentto 30").find(std::string("SENTTO ") + kAddr[1]) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_NE(pn.cmd(2, "sentto 30").find(std::string("SENTTO ") + kAddr[1]), std::string::npos);
    // Host 0 resumes, applies the request it still had and answers: host 2 now waits for host 1 and drops
    // that reply; host 1's answer completes the request, once.
    pn.proc(0).resume();
    auto stale = [&] {
        return pn.proc(2).output().find("stale upd/read reply ignored") != std::string::npos;
    };
    while (!(stale() && pn.num(0, "store 30", "STORE 30") == 1) &&
           std::chrono::steady_clock::now() < deadline)
        pn.cmd(2, "events 15 30"); // each answer also flushes what the host printed before it
    EXPECT_EQ(pn.num(0, "store 30", "STORE 30"), 1) << "host 0 applied it";
    EXPECT_TRUE(stale()) << pn.proc(2).output();
    EXPECT_EQ(pn.num(2, "events 15 30", "EVENTS"), 0) << "the stale reply completed nothing";
    pn.proc(1).resume();
    EXPECT_EQ(pn.num(2, "waitall 20000", "WAITALL"), 1);
    EXPECT_EQ(pn.num(2, "events 15 30", "EVENTS"), 1) << "the request completed once";
    EXPECT_EQ(pn.num(1, "store 30", "STORE 30"), 1) << "host 1 applied it";
}

// The requester's timer sends a request again while its master has not answered. A master slowed down (here
// stopped) finds every copy on its connection when it goes on: it applies each update once and answers the
// copies from that one run, so that a copy never runs after later updates of the same object and undoes them.
TEST(PartNet, AnUpdateSentAgainToASlowMasterIsAppliedOnce) {
    VESK_REQUIRE_NETNS();
    PartNet pn(3);
    pn.setup({0, 1, 2}, 1);
    pn.cmd(0, "create 0 8");
    ASSERT_EQ(pn.num(0, "master 6 10000", "MASTER 6"), 1);
    pn.exchange({0, 1, 2});
    ASSERT_EQ(pn.num(2, "upd 6 k v-first", "UPD"), 1);
    const long u0 = pn.num(0, "store 6", "STORE 6", 2);

    const int kUpdates = 40;
    pn.proc(0).pause();
    for (int i = 0; i < kUpdates; ++i)
        pn.cmd(2, "upda 6 k v" + std::to_string(i));
    // Sixty ticks of the requester's timer: each request is sent again every few ticks meanwhile.
    const long t0 = pn.num(2, "tick", "TICK");
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (pn.num(2, "tick", "TICK") < t0 + 60 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    pn.proc(0).resume();
    EXPECT_EQ(pn.num(2, "waitall 60000", "WAITALL"), 1);
    EXPECT_EQ(pn.num(2, "events 15 6", "EVENTS"), kUpdates + 1) << "each update completed once";

    EXPECT_GT(pn.num(0, "events 18 6", "EVENTS"), kUpdates + 1) << "copies reached the master";
    const std::string log = pn.cmd(0, "log 6");
    std::regex item("(-?\\d+):(\\S+)");
    std::vector<std::string> values;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), item); it != std::sregex_iterator(); ++it)
        values.push_back((*it)[2]);
    ASSERT_EQ(values.size(), static_cast<size_t>(kUpdates + 1)) << log;
    for (int i = 0; i < kUpdates; ++i)
        EXPECT_EQ(values[i + 1], "v" + std::to_string(i)) << log;
    EXPECT_EQ(pn.num(0, "store 6", "STORE 6", 2), u0 + kUpdates);
    EXPECT_NE(pn.cmd(2, "read 6 k").find("READ 1 v" + std::to_string(kUpdates - 1)), std::string::npos);
}

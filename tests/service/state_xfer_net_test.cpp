// State transfer between real processes on test hosts (network namespaces): a partition mastered on one host
// gets a replica on a second host, which receives the partition's store while the master goes on taking
// updates, and ends with the master's objects, update ids, LRU order, remaining timeouts and locks; large
// partitions (a hundred thousand small objects and twenty 5 MB ones; built with STATE_XFER_MILLION, a million
// small ones) go across with flow control, the memory of both hosts staying bounded.
#include "svc_net.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace {

const int kPart = 77;

// A host command about the test's partition, with its numbers.
std::string part_cmd(const char* c, std::initializer_list<long> args = {}) {
    std::string s = std::string(c) + " " + std::to_string(kPart);
    for (long x : args)
        s += " " + std::to_string(x);
    return s;
}

std::vector<long> digest(SvcNet& sn, int k, int p) {
    return sn.nums(k, "digest " + std::to_string(p), "DIGEST", 5);
}

// Waits until the replica's store is the master's (objects, update id, contents, LRU order, locks). The
// digest walks the whole store under its lock: it is asked only once the cheap counts agree, so that the
// waiting does not hold up the transfer it waits for. With `while_gaining`, the limit is how long the
// replica may go without gaining anything (its counts unchanged): a transfer that stalls fails as soon,
// one that a busy machine makes slow may take what it needs.
bool wait_equal(SvcNet& sn, std::chrono::seconds limit, std::vector<long>* last, int p = kPart,
                bool while_gaining = false) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string ustat = "ustat " + std::to_string(p);
    std::vector<long> seen;
    for (;;) {
        const std::vector<long> replica = sn.nums(1, ustat, "USTAT", 2);
        const bool counts_agree = sn.nums(0, ustat, "USTAT", 2) == replica;
        if (while_gaining && replica != seen) {
            seen = replica;
            deadline = std::chrono::steady_clock::now() + limit;
        }
        const bool late = std::chrono::steady_clock::now() > deadline;
        if (counts_agree || late) {
            std::vector<long> a = digest(sn, 0, p), b = digest(sn, 1, p);
            *last = b;
            if (a == b)
                return true;
            if (late) {
                ADD_FAILURE() << "master " << ::testing::PrintToString(a) << " replica "
                              << ::testing::PrintToString(b) << "\nmaster "
                              << sn.cmd(0, "lru " + std::to_string(p) + " 40") << "replica "
                              << sn.cmd(1, "lru " + std::to_string(p) + " 40");
                return false;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
}

long field(const std::vector<long>& v, size_t i) {
    return i < v.size() ? v[i] : -1;
}

// Small objects over several partitions (a partition applies its updates one at a time, so they are loaded
// side by side) and twenty 5 MB objects go to a new replica: every transfer completes, the master never holds
// more than its streams' few copies beyond its store, and the replica no more than the store it receives.
void large_transfer(long small, int nparts, std::chrono::seconds limit) {
    SvcNet sn(2);
    sn.cmd(0, "members " + std::string(kAddr[0]));
    for (int k : {0, 1})
        sn.cmd(k, "replicas 1");
    sn.cmd(0, "join");
    sn.cmd(0, "nbors");
    sn.cmd(0, part_cmd("create", {nparts}));
    for (int q = 0; q < nparts; ++q)
        ASSERT_EQ(sn.num(0, "master " + std::to_string(kPart + q) + " 20000",
                         "MASTER " + std::to_string(kPart + q)),
                  1);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(sn.num(0, part_cmd("load", {0, small / nparts, 16, 0, 0, 2, nparts}), "LOAD"), 0);
    ASSERT_EQ(sn.num(0, part_cmd("load", {2000000, 20, 5 << 20, 0, 0, 2, 1}), "LOAD"), 0);
    const std::vector<long> m0 = sn.nums(0, "mem", "MEM", 3);
    const std::vector<long> r0 = sn.nums(1, "mem", "MEM", 3);
    auto t1 = std::chrono::steady_clock::now();
    sn.add_replica();
    long objs = 0;
    for (int q = 0; q < nparts; ++q) {
        std::vector<long> d;
        ASSERT_TRUE(wait_equal(sn, limit, &d, kPart + q, true)) << "partition " << kPart + q;
        objs += d[0];
    }
    auto t2 = std::chrono::steady_clock::now();
    EXPECT_EQ(objs, small + 20);
    const std::vector<long> m1 = sn.nums(0, "mem", "MEM", 3);
    const std::vector<long> r1 = sn.nums(1, "mem", "MEM", 3);
    const long store_kb = field(m1, 0) / 1024;
    // The master's peak grows by no more than a bounded amount over what it held before the transfer.
    EXPECT_LT(field(m1, 2) - field(m0, 2), 256 * 1024)
        << "master peak kB " << field(m0, 2) << " -> " << field(m1, 2);
    // The replica's peak stays within what the master itself needs for the same store and a bounded
    // overhead (not a second copy of it).
    EXPECT_LT(field(r1, 2), field(r0, 2) + std::max(field(m0, 1), store_kb + store_kb / 2) + 256 * 1024)
        << "replica peak kB " << field(r1, 2) << ", master kB " << field(m0, 1) << ", store kB " << store_kb;
    using secs = std::chrono::duration<double>;
    std::cerr << "objects " << objs << " in " << nparts << " partitions: load " << secs(t1 - t0).count()
              << " s, transfer " << secs(t2 - t1).count() << " s; master kB " << field(m0, 1) << "/"
              << field(m0, 2) << " -> " << field(m1, 1) << "/" << field(m1, 2) << "; replica kB "
              << field(r0, 2) << " -> " << field(r1, 1) << "/" << field(r1, 2) << "; store kB " << store_kb
              << "\n";
}

#ifndef STATE_XFER_MILLION

// Ten thousand objects (some with timeouts, one locked) go to a new replica while the master updates and
// creates objects; the replica ends with the master's store, its remaining timeouts and its lock.
TEST(StateXferNet, NewReplicaReceivesAPartitionWhileUpdatesGoOn) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(2);
    sn.master_alone(kPart);
    // Objects 0..9999, 16 bytes; 9000..9999 with a 600 s timeout.
    ASSERT_EQ(sn.num(0, part_cmd("load", {0, 9000, 16, 0, 0, 4}), "LOAD"), 0);
    ASSERT_EQ(sn.num(0, part_cmd("load", {9000, 1000, 100, 600, 0, 4}), "LOAD"), 0);
    // Reads at the master move objects in its LRU order (not in its update order).
    sn.cmd(0, part_cmd("touch", {5000, 1000}));
    const long tkt = 0x01070005; // lock request, request id 7, client 5
    ASSERT_GT(sn.num(0, part_cmd("lockobj", {42, tkt}), "LOCK"), 0);
    sn.add_replica();
    // Updates and creates while the transfer runs.
    ASSERT_EQ(sn.num(0, part_cmd("load", {0, 3000, 24, 0, 1, 4}), "LOAD"), 0);
    ASSERT_EQ(sn.num(0, part_cmd("load", {10000, 500, 16, 0, 0, 4}), "LOAD"), 0);
    std::vector<long> d;
    ASSERT_TRUE(wait_equal(sn, 20s, &d));
    EXPECT_EQ(d[0], 10500);
    EXPECT_EQ(d[4], 1) << "the locked object";
    // The lock with its ticket and owner.
    const std::string li0 = sn.cmd(0, part_cmd("lockinfo", {42}));
    const std::string li1 = sn.cmd(1, part_cmd("lockinfo", {42}));
    EXPECT_EQ(li0.substr(0, li0.find('\n')), li1.substr(0, li1.find('\n')));
    EXPECT_NE(li1.find("LOCKINFO 1 "), std::string::npos) << li1;
    // Remaining timeouts: the two hosts' wheels tick on their own clocks, so the replica's remaining ticks
    // are those of the master within the few ticks that pass between the two questions (a seconds-only
    // transfer would be up to ten ticks off; the store-level tests show the tick itself).
    for (long id : {9000L, 9001L, 9333L, 9998L}) {
        const long t0 = sn.num(0, part_cmd("tmo", {id}), "TMO");
        const long t1 = sn.num(1, part_cmd("tmo", {id}), "TMO");
        const long t0b = sn.num(0, part_cmd("tmo", {id}), "TMO");
        EXPECT_GT(t0, 5000) << id;
        EXPECT_LE(t1, t0 + 5) << id;
        EXPECT_GE(t1, t0b - 5) << id;
    }
    // After the transfer the replica follows by replication.
    ASSERT_EQ(sn.num(0, part_cmd("load", {3000, 10, 16, 0, 2, 1}), "LOAD"), 0);
    ASSERT_TRUE(wait_equal(sn, 30s, &d));
}

// A copy that cannot be allocated, at the sender (the master) or at the receiver (the new replica), fails
// the transfer without stopping either daemon; the replica is created again and ends with the master's
// store.
TEST(StateXferNet, ACopyThatCannotBeAllocatedFailsTheTransferWhichIsTriedAgain) {
    VESK_REQUIRE_NETNS();
    for (int side : {0, 1}) {
        SCOPED_TRACE(side == 0 ? "sender" : "receiver");
        SvcNet sn(2);
        sn.master_alone(kPart);
        ASSERT_EQ(sn.num(0, part_cmd("load", {0, 2000, 16, 0, 0, 4}), "LOAD"), 0);
        sn.cmd(side, "failalloc 3");
        sn.add_replica();
        std::vector<long> d;
        ASSERT_TRUE(wait_equal(sn, 60s, &d));
        EXPECT_EQ(d[0], 2000);
        EXPECT_TRUE(sn.running(0));
        EXPECT_TRUE(sn.running(1));
    }
}

// A locked object whose lock block the new replica cannot make: the store refuses the object. The replica
// stays up (the message the object was built in is still the transfer's), and the copy does not count as the
// master's store (the replica would report itself in step without the object): the transfer fails and is
// made again, the replica ending with every object and the lock.
TEST(StateXferNet, ALockedObjectTheReplicaCannotKeepFailsTheTransfer) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(2);
    sn.master_alone(kPart);
    ASSERT_EQ(sn.num(0, part_cmd("load", {0, 2000, 16, 0, 0, 4}), "LOAD"), 0);
    const long tkt = 0x01070005; // lock request, request id 7, client 5
    ASSERT_GT(sn.num(0, part_cmd("lockobj", {42, tkt}), "LOCK"), 0);
    sn.cmd(1, "failxt 1");
    sn.add_replica();
    std::vector<long> d;
    ASSERT_TRUE(wait_equal(sn, 60s, &d));
    EXPECT_EQ(d[0], 2000);
    EXPECT_EQ(d[4], 1) << "the locked object";
    EXPECT_TRUE(sn.running(1));
}

TEST(StateXferNet, LargePartitionsTransferWithBoundedMemory) {
    VESK_REQUIRE_NETNS();
    large_transfer(100000, 8, 90s);
}

#else

// A million small objects and twenty 5 MB objects (its own program, so that it runs beside the others).
TEST(StateXferNet, AMillionObjectsTransferWithBoundedMemory) {
    VESK_REQUIRE_NETNS();
    const int nparts = getenv("VESK_XFER_PARTS") ? atoi(getenv("VESK_XFER_PARTS")) : 64;
    large_transfer(1000000, nparts, 240s);
}

#endif

} // namespace

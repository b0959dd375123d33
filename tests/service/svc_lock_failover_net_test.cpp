// A lock across a failover, with real processes on three test hosts: an object is locked through the client
// library of one host while another host masters its partition; the master is killed (kill -9) and the
// partition's replica takes over. The lock survives there with its ticket and owner: the owner still
// updates and unlocks the object with its ticket, another client still finds it locked until then, and a
// lock nobody releases lapses after the lock timeout on the new master as it would have on the old one.
// (Locks hold against other lock requests and locked updates; a plain update does not ask about locks.)
// A lock taken before the partition had a replica reaches the replica by state transfer, and holds across a
// failover just the same.
#include "svc_net.h"

namespace {

const long kLocked = -112; // VESKLIB_ERR_OBJ_LOCKED

// Host 2 then host 1 (the owner and another client), neither the master of the key's partition.
long key_mastered_by(SvcNet& sn, int host, long from) {
    for (long id = from;; ++id)
        if (sn.master_of(1, int(id)) == host)
            return id;
}

// The survivor that masters partition p once the placement has been applied.
int new_master(SvcNet& sn, long p) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline)
        for (int k : {1, 2})
            if (sn.num(k, "master " + std::to_string(p) + " 200", "MASTER " + std::to_string(p)) == 1)
                return k;
    return -1;
}

// A lock that must still hold after a failover is taken under the longest lock timeout (120 s): what comes
// between (the master's death, the replica taking over) may take long on a loaded machine, and a lock that
// lapsed meanwhile would be right to go.
const std::string kLongLocks = "VESK_SVC_LOCK_TIMEOUT=120";

TEST(SvcLockFailover, ALockSurvivesItsMastersDeathWithItsOwner) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(3, {kLongLocks});
    sn.start({0, 342, 683, 1024});
    // An object of a partition mastered by host 0, locked by host 2's client.
    const long a = key_mastered_by(sn, 0, 1);
    const std::string ka = "1 " + std::to_string(a);
    ASSERT_EQ(sn.num(2, "store " + ka + " v0", "RC"), 1);
    const long tkt = sn.num(2, "lock 0 " + ka, "LOCK");
    ASSERT_GT(tkt, 0);
    EXPECT_EQ(sn.num(1, "lock 0 " + ka, "LOCK"), kLocked);

    const long pa = sn.num(0, "partno " + ka, "PARTNO");
    sn.fail_host(0);
    ASSERT_TRUE(sn.running(1) && sn.running(2));
    ASSERT_GE(new_master(sn, pa), 1);
    // The survivors' records, now with the partitions their replicas took over, as server management
    // carries them.
    sn.exchange({1, 2});
    // Still locked for another client (a lock and a locked update under another ticket are refused);
    // readable by everyone.
    EXPECT_EQ(sn.num(1, "lock 0 " + ka, "LOCK"), kLocked);
    EXPECT_EQ(sn.num(1, "updlk " + std::to_string(tkt ^ 0x3) + " 0 " + ka + " other", "RC"), kLocked);
    EXPECT_EQ(sn.text(1, "read " + ka, "READ"), "v0");
    // The owner updates under its ticket, keeping the lock, then releases it.
    EXPECT_EQ(sn.num(2, "updlk " + std::to_string(tkt) + " 0 " + ka + " v1", "RC"), 1);
    EXPECT_EQ(sn.num(1, "lock 0 " + ka, "LOCK"), kLocked);
    EXPECT_EQ(sn.num(2, "unlock " + std::to_string(tkt) + " " + ka, "RC"), 1);
    EXPECT_EQ(sn.text(1, "read " + ka, "READ"), "v1");
    const long tkt1 = sn.num(1, "lock 0 " + ka, "LOCK");
    EXPECT_GT(tkt1, 0) << "released by its owner on the new master";
    EXPECT_EQ(sn.num(1, "unlock " + std::to_string(tkt1) + " " + ka, "RC"), 1);
}

// A lock nobody releases lapses after the lock timeout (10 s from when it was taken) on the partition's new
// master too: then another client gets it.
TEST(SvcLockFailover, AnUnreleasedLockLapsesOnTheNewMaster) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(3, {"VESK_SVC_LOCK_TIMEOUT=10"});
    sn.start({0, 342, 683, 1024});
    const long b = key_mastered_by(sn, 0, 1);
    const std::string kb = "1 " + std::to_string(b);
    ASSERT_EQ(sn.num(2, "store " + kb + " w0", "RC"), 1);
    ASSERT_GT(sn.num(2, "lock 0 " + kb, "LOCK"), 0);
    const auto locked_at = std::chrono::steady_clock::now();
    const long pb = sn.num(0, "partno " + kb, "PARTNO");
    sn.fail_host(0);
    ASSERT_TRUE(sn.running(1) && sn.running(2));
    ASSERT_GE(new_master(sn, pb), 1);
    sn.exchange({1, 2});
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    long rc = kLocked;
    while ((rc = sn.num(1, "lock 0 " + kb, "LOCK")) == kLocked && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(200ms);
    EXPECT_GT(rc, 0) << "the lock lapses on the new master";
    EXPECT_GT(std::chrono::steady_clock::now() - locked_at, 9s) << "not before the lock timeout";
    EXPECT_EQ(sn.num(1, "updlk " + std::to_string(rc) + " 1 " + kb + " w1", "RC"), 1);
    EXPECT_EQ(sn.text(2, "read " + kb, "READ"), "w1");
}

// The lock travels in the state transfer that builds the replica: taken while the partition's master was
// alone, held on at the replica after the master's death, released by whoever holds its ticket.
TEST(SvcLockFailover, ALockTransferredToANewReplicaSurvivesTheMastersDeath) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(2, {kLongLocks});
    const long p = sn.num(0, "partno 1 5", "PARTNO");
    const std::string key = "1 5", part = std::to_string(p);
    ASSERT_NO_FATAL_FAILURE(sn.master_alone(p));
    sn.cmd(0, "serve");
    ASSERT_EQ(sn.num(0, "store " + key + " v0", "RC"), 1);
    // A ticket of the test's own making (client 7, request 0x42): whoever holds it owns the lock.
    const long tkt = sn.num(0, "lock " + std::to_string(0x00420007) + " " + key, "LOCK");
    ASSERT_GT(tkt, 0);

    // Host 1 joins the ring and receives the partition, the lock with it.
    sn.add_replica();
    ASSERT_TRUE(sn.wait_peek(1, key, "v0", 120s));
    sn.exchange();
    sn.cmd(1, "serve");

    sn.fail_host(0);
    ASSERT_EQ(sn.num(1, "master " + part + " 120000", "MASTER " + part), 1);
    EXPECT_EQ(sn.num(1, "lock 0 " + key, "LOCK"), kLocked) << "the lock came with the transfer";
    EXPECT_EQ(sn.num(1, "updlk " + std::to_string(tkt) + " 0 " + key + " v1", "RC"), 1);
    EXPECT_EQ(sn.num(1, "lock 0 " + key, "LOCK"), kLocked);
    EXPECT_EQ(sn.num(1, "unlock " + std::to_string(tkt) + " " + key, "RC"), 1);
    EXPECT_GT(sn.num(1, "lock 0 " + key, "LOCK"), 0);
    EXPECT_EQ(sn.text(1, "read " + key, "READ"), "v1");
}

// An update without a ticket keeps an object's lock (with a fresh expiry) as long as the lock has not lapsed;
// a put that locks (a lock ticket with the owner check) passes a lock only once it has lapsed. Each host lets
// a lock lapse on its own lock clock, at moments a little apart: the replica follows what its master decided
// for the update, not what its own copy says at that moment. Otherwise it keeps a lock its master let go (and
// every later such update keeps it again: after a failover the object stays locked for as long as they
// come), loses one its master still holds, or applies a put its master refused (or refuses one its master
// applied), which a failover would then bring to light.
TEST(SvcLockFailover, AnUpdateMeetsTheReplicasLockAsItsMasters) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(2, {kLongLocks});
    sn.start({0, 512, 1024});
    const long p = 77; // mastered by host 0, its replica on host 1
    auto obj_cmd = [&](const char* c, long id, std::initializer_list<long> more = {}) {
        std::string s = std::string(c) + " " + std::to_string(p) + " " + std::to_string(id);
        for (long x : more)
            s += " " + std::to_string(x);
        return s;
    };
    // "<locked> <ticket>" of a host's copy ("?" while it has none).
    auto lock_of = [&](int host, long id) {
        const std::string out = sn.cmd(host, obj_cmd("lockinfo", id));
        std::smatch m;
        return std::regex_search(out, m, std::regex("LOCKINFO (\\d+) (\\d+)")) ? m[1].str() + " " + m[2].str()
                                                                               : std::string("?");
    };
    const long tkt = 0x01070005;            // lock request, request id 7, client 5
    const long put_lock = tkt | 0x40000000; // the same ticket with the owner check, as a put that locks
    const long kLockedRc = -202;            // the store's answer for a lock that holds
    const struct {
        const char* what;
        long id;
        int lapses_at; // the host whose copy's lock lapses first
        long ticket;   // of the update
        bool applied;
        const char* locked_after;
    } cases[] = {
        {"no ticket, lapsed at the master first", 1, 0, 0, true, "0"},
        {"no ticket, lapsed at the replica first", 2, 1, 0, true, "1"},
        {"a put that locks, lapsed at the master first", 3, 0, put_lock, true, "1"},
        {"a put that locks, lapsed at the replica first", 4, 1, put_lock, false, "1"},
    };
    const std::string ustat = "ustat " + std::to_string(p), digest = "digest " + std::to_string(p);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(sn.num(0, "load " + std::to_string(p) + " " + std::to_string(c.id) + " 1 16 0 0 1", "LOAD"),
                  0);
        ASSERT_GT(sn.num(1, obj_cmd("lockobj", c.id, {tkt}), "LOCK"), 0);
        const std::string locked = "1 " + std::to_string(tkt & 0x80FFFFFF);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (lock_of(1, c.id) != locked && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(lock_of(0, c.id), locked);
        ASSERT_EQ(lock_of(1, c.id), locked) << "the replica took the lock";
        sn.cmd(c.lapses_at, obj_cmd("lapse", c.id));
        // The update, from the replica's host.
        const long rc = sn.num(1, obj_cmd("updobj", c.id, {c.ticket, 2}), "UPDOBJ");
        if (c.applied)
            EXPECT_GT(rc, 0);
        else
            EXPECT_EQ(rc, kLockedRc);
        const auto applied = std::chrono::steady_clock::now() + 30s;
        while (sn.nums(0, ustat, "USTAT", 2) != sn.nums(1, ustat, "USTAT", 2) &&
               std::chrono::steady_clock::now() < applied)
            std::this_thread::sleep_for(20ms);
        const std::string want = std::string(c.locked_after) + " " + std::to_string(tkt & 0x80FFFFFF);
        EXPECT_EQ(lock_of(0, c.id), want) << "the master";
        if (c.applied)
            EXPECT_EQ(lock_of(1, c.id), want) << "the replica";
        else // refused everywhere: each copy's lock as its own clock left it
            EXPECT_EQ(lock_of(1, c.id), "0 " + std::to_string(tkt & 0x80FFFFFF)) << "the replica";
        // The two copies of the partition hold the same objects with the same data and update ids.
        const std::vector<long> d0 = sn.nums(0, digest, "DIGEST", 3), d1 = sn.nums(1, digest, "DIGEST", 3);
        EXPECT_EQ(d0, d1) << "the replica's store is not its master's";
    }
}

} // namespace

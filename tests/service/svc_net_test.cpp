// The request service between real processes on test hosts (network namespaces): each host runs the service
// with its partition layer and store (svc_host), and the real client library in remote mode sends requests
// through its service port. Puts are applied at their partition's master and at its replica; every answer of
// the puts' table that a client can provoke reaches the library's interface as the library's own code.
#include "svc_net.h"

namespace {

std::string key(int app, int id) {
    return std::to_string(app) + " " + std::to_string(id);
}

// Flags of the general put.
const std::string kCreate = "1", kUpdate = "2", kLockOnCreate = "5", kLockedUpd = "a", kUnlockUpd = "1a",
                  kCheckVersion = "22", kCreateOrReplace = "0";

} // namespace

// One host masters every partition: each answer of the puts' table that a client can provoke, as the client
// library reports it, and what the store holds afterwards.
TEST(SvcNet, PutAnswersOnOneHost) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(1);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 1024}));

    // Creates, and a create of an existing key.
    EXPECT_EQ(sn.num(0, "store " + key(7, 1) + " first", "RC"), 1);
    EXPECT_EQ(sn.text(0, "peek " + key(7, 1), "PEEK"), "first");
    EXPECT_EQ(sn.num(0, "store " + key(7, 1) + " again", "RC"), VESKLIB_ERR_OBJ_EXISTS);
    EXPECT_EQ(sn.text(0, "peek " + key(7, 1), "PEEK"), "first");
    // Updates of an existing and of a missing object.
    EXPECT_EQ(sn.num(0, "update " + key(7, 1) + " second", "RC"), 1);
    EXPECT_EQ(sn.text(0, "peek " + key(7, 1), "PEEK"), "second");
    EXPECT_EQ(sn.num(0, "update " + key(7, 2) + " none", "RC"), VESKLIB_ERR_OBJ_NOT_FOUND);
    EXPECT_EQ(sn.num(0, "peek " + key(7, 2), "PEEK"), 0);

    // The general put: create-or-replace says which it did; create and update alone keep to their kind.
    struct Case {
        std::string flags, tkt, ver, key, value;
        long rc, status;
    };
    const Case cases[] = {
        {kCreateOrReplace, "0", "0", key(7, 3), "p1", 1, VESKLIB_PUT_STATUS_CREATED},
        {kCreateOrReplace, "0", "0", key(7, 3), "p2", 1, VESKLIB_PUT_STATUS_UPDATED},
        {kCreate, "0", "0", key(7, 3), "p3", VESKLIB_ERR_OBJ_EXISTS, 0},
        {kUpdate, "0", "0", key(7, 4), "p4", VESKLIB_ERR_OBJ_NOT_FOUND, 0},
        {kUpdate, "0", "0", key(7, 3), "p5", 1, VESKLIB_PUT_STATUS_UPDATED},
    };
    for (const Case& c : cases) {
        auto v =
            sn.nums(0, "put " + c.flags + " " + c.tkt + " " + c.ver + " " + c.key + " " + c.value, "PUT", 2);
        EXPECT_EQ(v[0], c.rc) << c.flags << " " << c.key << " " << c.value;
        if (c.rc == 1) {
            EXPECT_EQ(v[1] & 3, c.status) << c.flags << " " << c.key;
        }
    }
    EXPECT_EQ(sn.text(0, "peek " + key(7, 3), "PEEK"), "p5");
    EXPECT_EQ(sn.num(0, "peek " + key(7, 4), "PEEK"), 0);
}

// Locks taken by a put, updates under the lock, and version checks.
TEST(SvcNet, LockedAndConditionalPuts) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(1);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 1024}));

    auto created = sn.nums(0, "put " + kLockOnCreate + " 0 0 " + key(9, 1) + " locked", "PUT", 3);
    const long tkt = created[0];
    ASSERT_GT(tkt, 1) << "a put that locks answers its ticket";
    // Held: an update under another ticket is refused; the holder's update goes through and releases it.
    const long other = (tkt & ~0xFFFFL) | ((tkt + 1) & 0xFFFF);
    EXPECT_EQ(
        sn.nums(0, "put " + kLockedUpd + " " + std::to_string(other) + " 0 " + key(9, 1) + " x", "PUT")[0],
        VESKLIB_ERR_OBJ_LOCKED);
    EXPECT_EQ(sn.text(0, "peek " + key(9, 1), "PEEK"), "locked");
    EXPECT_EQ(
        sn.nums(0, "put " + kUnlockUpd + " " + std::to_string(tkt) + " 0 " + key(9, 1) + " mine", "PUT")[0],
        1);
    EXPECT_EQ(sn.text(0, "peek " + key(9, 1), "PEEK"), "mine");
    // Released: the last lock's ticket no longer holds anything, another ticket may update again.
    EXPECT_EQ(
        sn.nums(0, "put " + kLockedUpd + " " + std::to_string(other) + " 0 " + key(9, 1) + " free", "PUT")[0],
        VESKLIB_ERR_OBJ_LOCKED);
    EXPECT_EQ(sn.num(0, "update " + key(9, 1) + " free", "RC"), 1);
    EXPECT_EQ(sn.text(0, "peek " + key(9, 1), "PEEK"), "free");

    // A conditional update holds only against the version the client read.
    auto v = sn.nums(0, "put " + kCreateOrReplace + " 0 0 " + key(9, 2) + " v1", "PUT", 3);
    ASSERT_EQ(v[0], 1);
    const long version = v[2];
    EXPECT_EQ(sn.nums(0,
                      "put " + kCheckVersion + " 0 " + std::to_string(version + 5) + " " + key(9, 2) + " v2",
                      "PUT")[0],
              VESKLIB_ERR_VERSION_MISMATCH);
    EXPECT_EQ(sn.text(0, "peek " + key(9, 2), "PEEK"), "v1");
    EXPECT_EQ(sn.nums(0, "put " + kCheckVersion + " 0 " + std::to_string(version) + " " + key(9, 2) + " v3",
                      "PUT")[0],
              1);
    EXPECT_EQ(sn.text(0, "peek " + key(9, 2), "PEEK"), "v3");
}

// Answers of features this store has no configuration for: a put whose master copy lives in a remote store,
// and an application's information record while the store has no site name.
TEST(SvcNet, PutsNeedingSiteConfiguration) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(1);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 1024}));
    EXPECT_EQ(sn.nums(0, "put " + kCreateOrReplace + " 0 0 " + key(11, 1) + " notify 2", "PUT")[0],
              VESKLIB_ERR_NO_REMOTE_STORE);
    EXPECT_EQ(sn.num(0, "store " + key(0x30000004, 5) + " " + std::string(652, 'a'), "RC"),
              VESKLIB_ERR_NO_LOCAL_NAME);
    EXPECT_EQ(sn.num(0, "peek " + key(0x30000004, 5), "PEEK"), 0);
}

// Partitions mastered on three hosts: objects stored, updated, put, read and removed through any host reach
// their master and its replica.
TEST(SvcNet, PutsThroughAnyOfThreeHosts) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(3);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 342, 684, 1024}));
    int per_master[3] = {};
    for (int id = 1; id <= 24; ++id) {
        const int m = sn.master_of(5, id);
        ASSERT_GE(m, 0);
        per_master[m]++;
        const int via = id % 3, via2 = (id + 1) % 3;
        EXPECT_EQ(sn.num(via, "store " + key(5, id) + " s" + std::to_string(id), "RC"), 1) << id;
        EXPECT_EQ(sn.num(via2, "update " + key(5, id) + " u" + std::to_string(id), "RC"), 1) << id;
        EXPECT_EQ(sn.text(m, "peek " + key(5, id), "PEEK"), "u" + std::to_string(id)) << id;
        // One of the two other hosts holds the partition's replica, which gets the update too.
        const int a = (m + 1) % 3, b = (m + 2) % 3;
        const int replica = sn.num(a, "peek " + key(5, id), "PEEK") == 1 ? a : b;
        EXPECT_TRUE(sn.wait_peek(replica, key(5, id), "u" + std::to_string(id))) << id;
        EXPECT_EQ(sn.num(replica == a ? b : a, "peek " + key(5, id), "PEEK"), 0) << id;
        auto v =
            sn.nums((id + 2) % 3,
                    "put " + kCreateOrReplace + " 0 0 " + key(5, id) + " p" + std::to_string(id), "PUT", 2);
        EXPECT_EQ(v[0], 1) << id;
        EXPECT_EQ(v[1] & 3, VESKLIB_PUT_STATUS_UPDATED) << id;
        EXPECT_EQ(sn.text(m, "peek " + key(5, id), "PEEK"), "p" + std::to_string(id)) << id;
        // Read and removed through the other hosts.
        EXPECT_EQ(sn.text(via2, "read " + key(5, id), "READ"), "p" + std::to_string(id)) << id;
        EXPECT_EQ(sn.num(via, "remove " + key(5, id), "RC"), 1) << id;
        EXPECT_EQ(sn.num(m, "peek " + key(5, id), "PEEK"), 0) << id;
        EXPECT_TRUE(sn.wait_peek(replica, key(5, id), "-")) << id;
        EXPECT_EQ(sn.num(via2, "read " + key(5, id), "READ"), VESKLIB_ERR_OBJ_NOT_FOUND) << id;
    }
    for (int m = 0; m < 3; ++m)
        EXPECT_GT(per_master[m], 0) << "host " << m << " masters none of the keys";
}

// Communication state: handle numbering and reuse order of the descriptor pool, handle counts, the
// connection timeout from the network performance factor, and the handle that the slot timer reset.
#include <chrono>

#include "comm_test_util.h"

using namespace commtest;

TEST(CommState, InitIsIdempotentAndKeepsTheFirstHostId) {
    COMM_STATE* p = new_state(0x0A000005u);
    EXPECT_EQ(Comm_init(p, 0x0A000009u), 1);
    EXPECT_EQ(p->host_id, 0x0A000005u);
    ULONG expect = 2 * Sys_get_num_lprocs();
    if (expect > MGTI_MAX_SLOTS)
        expect = MGTI_MAX_SLOTS;
    EXPECT_EQ(p->nslr, expect);
    EXPECT_EQ(Comm_get_timeout(p), 500u);
    EXPECT_EQ(p->epfd, -1);
    EXPECT_EQ(p->poller_tid, NULLTHREADID);
    // No timed operation yet: no slot has a timer thread.
    for (ULONG i = 0; i < p->nslr; i++) {
        EXPECT_FALSE(p->pslres[i].timer_init);
        EXPECT_EQ(Queue_count(&p->pslres[i].free_q), (ULONG)COMM_TIMED_HANDLES_INIT);
    }
    Comm_chg_host(p, 0x0A000007u);
    EXPECT_EQ(p->host_id, 0x0A000007u);
}

TEST(CommState, HandleNumberingAcrossTables) {
    COMM_STATE* p = new_state();
    std::vector<COMM_HDL> got;
    for (int i = 0; i < 1025; i++) {
        COMM_HDLDSC* d = Comm_hdldsc_get(p);
        ASSERT_NE(d, nullptr);
        got.push_back(d->comm_hdl);
    }
    EXPECT_EQ(got[0], 1u);          // handle 0 is never handed out
    EXPECT_EQ(got[1022], 1023u);    // the 1023rd
    EXPECT_EQ(got[1023], 0x10000u); // the 1024th starts table 1 with its place 0
    EXPECT_EQ(got[1024], 0x10001u);
    EXPECT_EQ(Comm_get_hdl_count(p), 1025);
    EXPECT_EQ(p->ntables, 2u);

    // Place 1024 of table 0 and a table not yet made name no descriptor.
    for (COMM_HDL bad : {COMM_HDL(1024), COMM_HDL(0x20000), COMM_HDL(0xFFFF)}) {
        EXPECT_EQ(Comm_hdldsc_lookup(p, bad), nullptr) << bad;
        EXPECT_EQ(Comm_hdl_is_valid(p, bad), 0) << bad;
        EXPECT_EQ(Comm_close(p, bad), -1) << bad;
        char b[4];
        ULONG n = 0;
        EXPECT_EQ(Comm_conn_read(p, bad, b, 4, 4, &n), -1) << bad;
        EXPECT_EQ(Comm_conn_write(p, bad, b, 4), -1) << bad;
        EXPECT_EQ(Comm_set_blocking_mode(p, bad, TRUE), -1) << bad;
    }
    EXPECT_EQ(Comm_hdldsc_lookup(p, NULL_COMM_HDL), nullptr);
}

TEST(CommState, ReleasedHandleComesBackOnlyAfterEveryOtherFreeOne) {
    COMM_STATE* p = new_state();
    std::vector<COMM_HDLDSC*> taken;
    for (int i = 0; i < 10; i++)
        taken.push_back(Comm_hdldsc_get(p)); // handles 1..10; 1013 stay free
    COMM_HDLDSC* five = taken[4];
    ASSERT_EQ(five->comm_hdl, 5u);
    Comm_hdldsc_free(p, five);
    EXPECT_EQ(Comm_get_hdl_count(p), 9);
    Comm_hdldsc_free(p, five); // already free: nothing changes
    EXPECT_EQ(Comm_get_hdl_count(p), 9);

    for (int i = 0; i < 1013; i++) {
        COMM_HDLDSC* d = Comm_hdldsc_get(p);
        ASSERT_NE(d->comm_hdl, 5u) << "handle 5 came back after only " << i << " others";
        EXPECT_EQ(d->comm_hdl, 11u + i);
    }
    EXPECT_EQ(Comm_hdldsc_get(p)->comm_hdl, 5u);
    EXPECT_EQ(Comm_get_hdl_count(p), 1023);
}

TEST(CommState, HandleCountFollowsEndpointsAndCloses) {
    COMM_STATE* p = new_state();
    int base = Comm_get_hdl_count(p);
    COMM_HDL a = Comm_create_endpoint(p, TRUE, FALSE, 0, TRUE);
    COMM_HDL b = Comm_create_endpoint(p, FALSE, TRUE, 0, FALSE);
    ASSERT_NE(a, NULL_COMM_HDL);
    ASSERT_NE(b, NULL_COMM_HDL);
    EXPECT_EQ(Comm_get_hdl_count(p), base + 2);
    EXPECT_EQ(Comm_hdl_is_valid(p, a), 1);
    EXPECT_EQ(Comm_close(p, a), 1);
    EXPECT_EQ(Comm_hdl_is_valid(p, a), 0);
    EXPECT_EQ(Comm_get_hdl_count(p), base + 1);
    EXPECT_EQ(Comm_close(p, a), -1); // released already
    EXPECT_EQ(Comm_close(p, NULL_COMM_HDL), 1);
    EXPECT_EQ(Comm_close(p, b), 1);
    EXPECT_EQ(Comm_get_hdl_count(p), base);
}

TEST(CommState, TimeoutFromNetworkPerformanceFactor) {
    COMM_STATE* p = new_state();
    const struct {
        ULONG factor, ms;
    } cases[] = {{0, 5000},  {5, 5000}, {9, 5000},  {10, 5000}, {20, 2500}, {25, 2000},
                 {50, 1000}, {99, 505}, {100, 500}, {200, 500}, {255, 500}};
    for (auto& c : cases) {
        Comm_set_timeout(p, c.factor);
        EXPECT_EQ(Comm_get_timeout(p), c.ms) << "factor " << c.factor;
    }
}

TEST(CommState, TimingFactorOnlyOnHandlesInUse) {
    COMM_STATE* p = new_state();
    COMM_HDL h = Comm_create_endpoint(p, TRUE, FALSE, 0, FALSE);
    EXPECT_EQ(Comm_set_timing_factor(p, h, 10), 1);
    EXPECT_EQ(Comm_hdldsc_lookup(p, h)->timing_factor, 10u);
    EXPECT_EQ(Comm_close(p, h), 1);
    EXPECT_EQ(Comm_set_timing_factor(p, h, 3), -1);
    // A released descriptor is handed out again with factor 0.
    EXPECT_EQ(Comm_hdldsc_lookup(p, h)->timing_factor, 0u);
}

// The slot timer resets a connection whose read outlives its time. Its owner still holds the handle and
// will close it later; until then the descriptor must not serve another connection, or that late close
// would end somebody else's connection.
TEST(CommState, HandleResetByTimerIsNotReusedBeforeItsOwnerCloses) {
    COMM_STATE* p = new_state();
    ConnPair cp = make_pair(p);
    ASSERT_NE(cp.server, NULL_COMM_HDL);

    // Take every other free descriptor, so that the next one handed out would be whatever is released.
    std::vector<COMM_HDLDSC*> filler;
    while (!Queue_empty(&p->free_q))
        filler.push_back(Comm_hdldsc_get(p));

    char buf[16];
    ULONG n = 0;
    int rc = Comm_timed_conn_read(p, cp.client, buf, sizeof buf, sizeof buf, &n); // the peer stays silent
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Comm_hdl_is_valid(p, cp.client), 0);

    // New connections get fresh descriptors, never the one still held by its owner.
    ConnPair other = make_pair(p);
    for (COMM_HDL h : {other.listener, other.client, other.server})
        EXPECT_NE(h, cp.client);

    // The owner's late close gives its handle back and touches nothing else.
    int before = Comm_get_hdl_count(p);
    EXPECT_EQ(Comm_close(p, cp.client), 1);
    EXPECT_EQ(Comm_get_hdl_count(p), before - 1);
    const char msg[] = "still here";
    EXPECT_EQ(Comm_conn_write(p, other.client, msg, sizeof msg), 1);
    char in[sizeof msg] = {};
    EXPECT_EQ(Comm_conn_read(p, other.server, in, sizeof in, sizeof in, &n), 1);
    EXPECT_STREQ(in, msg);
    EXPECT_EQ(Comm_close(p, cp.client), -1); // released: a second close acts on nothing

    // Only now is the descriptor back in the pool.
    EXPECT_TRUE(Queue_in_q(&p->free_q, &Comm_hdldsc_lookup(p, cp.client)->link));
    // The timer is idle again: all timed handles are back in their pools.
    EXPECT_EQ(p->ntimed, 0u);
}

// Timed handles come from per-slot pools of 512 that grow by 256 when a slot runs dry, and all go back.
TEST(CommState, TimedHandlePoolsGrowByBlocksAndTakeEverythingBack) {
    COMM_STATE* p = new_state();
    const ULONG n = 600 * p->nslr; // on average 600 per slot: some slots must grow
    std::vector<COMM_TIMED_HANDLE*> taken;
    std::vector<ULONG> per_slot(p->nslr, 0);
    for (ULONG i = 0; i < n; i++) {
        COMM_TIMED_HANDLE* th = Comm_get_timedhdl(p);
        ASSERT_LT(th->slri, p->nslr);
        EXPECT_FALSE(Link_inuse(&th->link));
        per_slot[th->slri]++;
        taken.push_back(th);
    }
    EXPECT_EQ(p->ntimed, n);
    bool grew = false;
    for (ULONG s = 0; s < p->nslr; s++) {
        ULONG t = per_slot[s], f = Queue_count(&p->pslres[s].free_q);
        ULONG blocks = t > COMM_TIMED_HANDLES_INIT ? (t - COMM_TIMED_HANDLES_INIT + 255) / 256 : 0;
        EXPECT_EQ(t + f, (ULONG)COMM_TIMED_HANDLES_INIT + 256 * blocks) << "slot " << s;
        grew = grew || blocks > 0;
    }
    EXPECT_TRUE(grew);
    for (auto* th : taken)
        Comm_free_timedhdl(p, th);
    EXPECT_EQ(p->ntimed, 0u);
}

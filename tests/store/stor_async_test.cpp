// Companion timer objects on the test clock: refresh-ahead, write-behind and polling companions run out at
// their back-store timeout, the read-through touch companion every quarter of its object's timeout; each is
// created once, armed only when it should run, and goes with its object.
#include "stor_test_util.h"

namespace {

using namespace stor_test;

// Ticks until a timeout of t seconds runs out: 10 << j + 1 ticks for each set bit j.
uint64_t wheel_ticks(ULONG t) {
    uint64_t n = 0;
    for (ULONG j = 0; j < 22; ++j)
        if (t & (1u << j))
            n += (10ull << j) + 1;
    return n;
}

std::vector<Ev> events(STOR_STATE* ps, ULONG code) {
    std::vector<Ev> r;
    for (const Ev& e : Events::get().of(ps))
        if (e.code == code)
            r.push_back(e);
    return r;
}

// A stored object with a 40-second timeout and the given back-store timeout and flags.
STOR_OBJDSC* with_backstore(STOR_STATE* ps, ULONG n, ULONG bs, ULONG flags) {
    STOR_OBJDSC* d = obj(pkey(ps->store_id, n), STOR_TOUT_SECS(40));
    d->phdr->bs_timeout = bs;
    d->phdr->obj_flags |= flags;
    EXPECT_TRUE(put(ps, d));
    return d;
}

// Refresh-ahead and write-behind companions expire at their back-store timeout with their codes, under
// their own key; a write-behind companion runs again only when its object changed while it was written.
TEST(StorAsync, BackStoreCompanionsExpireAtTheirTime) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(340);
    Events::get().clear();
    struct Case {
        ULONG flags, bs, code;
    } cases[] = {{STOR_OBJFLAGS_REFRESHA, 3, STOR_EXP_REFRESHA},
                 {STOR_OBJFLAGS_WRITEBEH, 2, STOR_EXP_WRITEBEH}};
    ULONG n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Events::get().clear();
        STOR_OBJDSC* d = with_backstore(ps, ++n, c.bs, c.flags);
        ASSERT_EQ(Stor_create_async(ps, d), 1);
        STOR_OBJDSC* a = d->xt->pdsc_async;
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->xt->pdsc_async, d);
        EXPECT_EQ(a->phdr->obj_flags & (STOR_OBJFLAGS_ISASYNC | c.flags), STOR_OBJFLAGS_ISASYNC | c.flags);
        EXPECT_EQ(a->phdr->key.app_id, d->phdr->key.app_id | STOR_APPID_SPACE_BACKSTORE);
        EXPECT_EQ(a->slri, d->slri);
        EXPECT_EQ(a->ref_count, 1);
        EXPECT_EQ(a->xt->wb_running, c.code == STOR_EXP_WRITEBEH);
        ticks(wheel_ticks(c.bs) - 1);
        EXPECT_TRUE(events(ps, STOR_EVT_EXPIRED).empty());
        ticks(1);
        std::vector<Ev> ev = events(ps, STOR_EVT_EXPIRED);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].subcode, c.code);
        EXPECT_TRUE(VESK_OBJKEY_IS_EQ(ev[0].key, a->phdr->key));
        EXPECT_EQ(a->xt->wb_pending, 0);
        if (c.code == STOR_EXP_WRITEBEH) {
            // Handled with no change meanwhile: it stops. Handled after a change: it runs again.
            Stor_deq_expiredq_by_key(ps, &a->phdr->key);
            EXPECT_EQ(a->tqindex, STOR_NULL_TQINDEX);
            EXPECT_EQ(a->xt->wb_running, 0);
            Stor_timer_insert(m, a, STOR_DEF_NTIMERQ, 0);
            ticks(wheel_ticks(c.bs));
            ASSERT_EQ(events(ps, STOR_EVT_EXPIRED).size(), 2u);
            Stor_objdsc_xt_if(a)->wb_pending = 1;
            Stor_deq_expiredq_by_key(ps, &a->phdr->key);
            EXPECT_LT(a->tqindex, STOR_DEF_NTIMERQ);
            EXPECT_EQ(a->xt->wb_running, 1);
            ticks(wheel_ticks(c.bs));
            EXPECT_EQ(events(ps, STOR_EVT_EXPIRED).size(), 3u);
        }
        EXPECT_EQ(remove(ps, d->phdr->key), 1);
    }
}

// A polling companion runs out at its interval and runs again: an object that is not a proxy forgets its
// master store each time; a proxy asks for its master store, which no remote-store replication knows, so
// no poll is raised.
TEST(StorAsync, PollingCompanionsRunAtTheirInterval) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(341);
    Events::get().clear();
    STOR_OBJDSC* d = with_backstore(ps, 1, 2, STOR_OBJFLAGS_REM_POLL);
    ASSERT_EQ(Stor_create_async(ps, d), 1);
    STOR_OBJDSC* a = d->xt->pdsc_async;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        strcpy(d->phdr->mst_name, "east");
        d->phdr->mst_index = 3;
        ticks(wheel_ticks(2) - 1);
        EXPECT_STREQ(d->phdr->mst_name, "east");
        ticks(1);
        EXPECT_STREQ(d->phdr->mst_name, "");
        EXPECT_EQ(d->phdr->mst_index, STOR_NULL_REM_INDEX);
        EXPECT_LT(a->tqindex, STOR_DEF_NTIMERQ); // running again
    }
    EXPECT_TRUE(events(ps, STOR_EVT_EXPIRED).empty());

    STOR_OBJDSC* p = with_backstore(ps, 2, 2, STOR_OBJFLAGS_REM_POLL);
    p->phdr->is_proxy = 1;
    strcpy(p->phdr->mst_name, "east");
    ASSERT_EQ(Stor_create_async(ps, p), 1);
    STOR_OBJDSC* pa = p->xt->pdsc_async;
    EXPECT_EQ(pa->tqindex, STOR_NULL_TQINDEX); // a proxy's companion is armed by whoever makes it poll
    Stor_timer_insert(m, pa, STOR_DEF_NTIMERQ, 0);
    ticks(2 * wheel_ticks(2));
    EXPECT_LT(pa->tqindex, STOR_DEF_NTIMERQ);
    EXPECT_EQ(p->phdr->rem_refresh_pend, 0);
    EXPECT_STREQ(p->phdr->mst_name, "east");
    EXPECT_TRUE(events(ps, STOR_EVT_REM_POLL).empty());
    EXPECT_TRUE(events(ps, STOR_EVT_REM_POLL_VALID).empty());
    EXPECT_EQ(remove(ps, d->phdr->key), 1);
    EXPECT_EQ(remove(ps, p->phdr->key), 1);
}

TEST(StorAsync, OneCompanionPerObjectTimedOnlyWithATimeout) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(342);
    ULONG nobjdsc = m->nobjdsc;
    ULONGLONG cur = m->cur_mem;
    STOR_OBJDSC* d = with_backstore(ps, 1, 0, STOR_OBJFLAGS_REFRESHA);
    ASSERT_EQ(Stor_create_async(ps, d), 1);
    STOR_OBJDSC* a = d->xt->pdsc_async;
    ASSERT_EQ(Stor_create_async(ps, d), 1);
    EXPECT_EQ(d->xt->pdsc_async, a);
    EXPECT_EQ(a->tqindex, STOR_NULL_TQINDEX);
    EXPECT_TRUE(STOR_TOUT_IS_INFINITE(a->phdr->timeout));
    EXPECT_EQ(m->nobjdsc, nobjdsc + 2);
    // Write-behind on an object whose companion exists: the companion takes it.
    ASSERT_EQ(Stor_set_writebeh(ps, d), 1);
    EXPECT_EQ(d->xt->pdsc_async, a);
    EXPECT_TRUE(a->phdr->obj_flags & STOR_OBJFLAGS_WRITEBEH);
    EXPECT_EQ(a->xt->wb_running + a->xt->wb_pending, 2);
    // ... and on one without, it makes one.
    STOR_OBJDSC* w = with_backstore(ps, 2, 4, 0);
    ASSERT_EQ(Stor_set_writebeh(ps, w), 1);
    ASSERT_NE(w->xt->pdsc_async, nullptr);
    EXPECT_TRUE(w->xt->pdsc_async->phdr->obj_flags & STOR_OBJFLAGS_WRITEBEH);
    EXPECT_LT(w->xt->pdsc_async->tqindex, STOR_DEF_NTIMERQ);
    EXPECT_EQ(remove(ps, d->phdr->key), 1);
    EXPECT_EQ(remove(ps, w->phdr->key), 1);
    EXPECT_EQ(m->nobjdsc, nobjdsc);
    EXPECT_EQ(m->cur_mem, cur);
}

// The touch companion runs every quarter of its object's timeout (one second below four) and passes on a
// touch of its object once.
TEST(StorAsync, TouchCompanionRunsAtAQuarterOfTheTimeout) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(343);
    ULONG nobjdsc = m->nobjdsc;
    struct Case {
        ULONG t, quarter;
    } cases[] = {{40, 10}, {2, 1}, {7, 1}};
    ULONG n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        STOR_OBJDSC* d = obj(pkey(343, ++n), STOR_TOUT_SECS(c.t));
        ASSERT_TRUE(put(ps, d));
        ASSERT_EQ(Stor_create_rdtch(ps, d), 1);
        ASSERT_EQ(Stor_create_rdtch(ps, d), 1);
        STOR_OBJDSC* t = d->xt->pdsc_rdtch;
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->xt->pdsc_rdtch, d);
        EXPECT_EQ(t->phdr->timeout, STOR_TOUT_SECS(c.quarter));
        EXPECT_EQ(t->phdr->key.app_id, d->phdr->key.app_id | STOR_APPID_SPACE_RDTCH);
        EXPECT_TRUE(t->phdr->obj_flags & STOR_OBJFLAGS_ISRDTCH);
        d->touched = 1;
        ticks(wheel_ticks(c.quarter) - 1);
        EXPECT_EQ(d->touched, 1);
        ticks(1);
        EXPECT_EQ(d->touched, 0);
        EXPECT_LT(t->tqindex, STOR_DEF_NTIMERQ);
        EXPECT_EQ(remove(ps, d->phdr->key), 1);
    }
    EXPECT_EQ(m->nobjdsc, nobjdsc);
}

} // namespace

// Holding and letting go of stored objects, walking a store in update order on the iteration streams, and
// clearing a store by application.
#include "stor_test_util.h"

namespace {

using namespace stor_test;

TEST(StorAccess, ReferencesKeepARemovedObjectUntilTheLastRelease) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(90);
    ULONG nobjdsc = m->nobjdsc;
    VESK_OBJKEY k = pkey(90, 1);
    STOR_OBJDSC* d = obj(k, STOR_TOUT_SECS(60), 100, 3);
    ASSERT_TRUE(put(ps, d));
    STOR_OBJDSC* r = nullptr;
    ULONG len = 0;
    ASSERT_EQ(Stor_acquire_obj_by_key(ps, &r, &len, &k), 1);
    EXPECT_EQ(r, d);
    EXPECT_EQ(len, d->obj_len);
    EXPECT_EQ(d->ref_count, 2);
    VESK_OBJKEY absent = pkey(90, 2);
    EXPECT_EQ(Stor_acquire_obj_by_key(ps, &r, &len, &absent), STOR_ERR_NOT_FOUND);

    EXPECT_EQ(remove(ps, k), 1);
    EXPECT_EQ(d->status, STOR_ZOMB);
    EXPECT_EQ(d->ref_count, 1);
    EXPECT_EQ(d->tqindex, STOR_NULL_TQINDEX);
    EXPECT_EQ(ps->nobj, 0u);
    EXPECT_EQ(ps->ntimed, 0u);
    EXPECT_EQ(ps->nremoved, 1u);
    EXPECT_EQ(ps->nmem, 0u);
    UCHAR byte = 0;
    stor_obj_read(d, STOR_HDR_LEN + 5, &byte, 1);
    EXPECT_EQ(byte, 8);
    {
        Sys_spin_guard g(&ps->st_slock);
        EXPECT_EQ(Stor_find_obj(ps, &k), nullptr);
    }
    Stor_release_obj(m, d);
    EXPECT_EQ(m->nobjdsc, nobjdsc);
}

TEST(StorAccess, IterationStreamsWalkInUpdateOrder) {
    STOR_STATE* ps = store(91);
    std::vector<VESK_OBJKEY> keys;
    std::vector<REPL_UID> uids;
    for (ULONG i = 1; i <= 4; ++i) {
        keys.push_back(pkey(91, i));
        ASSERT_TRUE(put(ps, obj(keys.back(), 0)));
        uids.push_back(ps->update_id);
    }
    UCHAR last = 0;
    STOR_OBJDSC* d = Stor_read_first_obj(ps, 0, &last);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->update_id, uids[0]);
    EXPECT_EQ(last, 0);
    Stor_release_store_obj(ps, d);

    // The next object at or after an update id; the object being walked may go away in between.
    EXPECT_EQ(remove(ps, keys[1]), 1);
    d = Stor_read_next_obj(ps, 0, uids[0] + 1, &last);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->update_id, uids[2]);
    Stor_release_store_obj(ps, d);
    d = Stor_read_next_obj(ps, 0, uids[3], &last);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->update_id, uids[3]);
    EXPECT_EQ(last, 0); // the remove advanced the store's update id past the last object
    Stor_release_store_obj(ps, d);
    ASSERT_TRUE(put(ps, obj(pkey(91, 5), 0)));
    d = Stor_read_next_obj(ps, 0, ps->update_id, &last);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(last, 1);
    Stor_release_store_obj(ps, d);
    EXPECT_EQ(Stor_read_next_obj(ps, 0, ps->update_id + 1, &last), nullptr);
    EXPECT_EQ(last, 1);

    // The second stream walks on its own; removing its last object moves it back to the predecessor.
    d = Stor_read_next_obj(ps, 1, uids[2], &last);
    Stor_release_store_obj(ps, d);
    EXPECT_EQ(remove(ps, keys[2]), 1);
    EXPECT_EQ(ps->stream[1].plast->update_id, uids[0]);
    d = Stor_read_next_obj(ps, 1, uids[2], &last);
    EXPECT_EQ(d->update_id, uids[3]);
    Stor_release_store_obj(ps, d);
    for (size_t i : {0u, 3u})
        EXPECT_EQ(remove(ps, keys[i]), 1);
    EXPECT_EQ(remove(ps, pkey(91, 5)), 1);
    EXPECT_EQ(Stor_read_first_obj(ps, 0, &last), nullptr);
    EXPECT_EQ(last, 1);
}

// A clear of application 5 takes its objects and those of its spaces 0x2, 0x5 and 0xC, records their
// removal, and leaves other applications and the protected system objects.
TEST(StorAccess, ClearByApplication) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(92);
    ULONG nobjdsc = m->nobjdsc;
    struct Obj {
        ULONG app;
        bool cleared_by_5;
    } objs[] = {{5, true},           {0x20000005, true}, {0x50000005, true},  {0xC0000005, true},
                {0x60000005, false}, {6, false},         {0x30000001, false}, {0x40000000, false}};
    ULONG n = 0;
    for (const Obj& o : objs)
        ASSERT_TRUE(put(ps, obj(pkey(92, ++n, o.app), STOR_TOUT_SECS(30))));
    ps->ev_id = STOR_INITIAL_EV_ID;
    Stor_clear(ps, 5, 0);
    n = 0;
    for (const Obj& o : objs) {
        VESK_OBJKEY k = pkey(92, ++n, o.app);
        Sys_spin_guard g(&ps->st_slock);
        EXPECT_EQ(Stor_find_obj(ps, &k) == nullptr, o.cleared_by_5) << std::hex << o.app;
    }
    EXPECT_EQ(ps->nobj, 4u);
    // One removal event per cleared user object (the others are not user objects).
    EXPECT_EQ(ps->ev_id, STOR_INITIAL_EV_ID + 1);

    Stor_clear(ps, MGTI_ALL_APP_IDS, 1);
    EXPECT_EQ(ps->nobj, 2u); // the application-name record and the invocation object stay
    EXPECT_EQ(ps->ev_id, STOR_INITIAL_EV_ID + 1);
    n = 0;
    for (const Obj& o : objs) {
        ++n;
        if (o.app >= 0x30000000 && o.app < 0x50000000) {
            EXPECT_EQ(remove(ps, pkey(92, n, o.app)), 1);
        }
    }
    EXPECT_EQ(ps->nobj, 0u);
    EXPECT_EQ(m->nobjdsc, nobjdsc);
}

// Companions go with their object when its last reference goes.
TEST(StorAccess, CompanionsGoWithTheirObject) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(93);
    ULONG nobjdsc = m->nobjdsc;
    ULONGLONG cur = m->cur_mem;
    VESK_OBJKEY k = pkey(93, 1);
    STOR_OBJDSC* d = obj(k, STOR_TOUT_SECS(40));
    ASSERT_TRUE(put(ps, d));
    VESK_OBJKEY ka = stor_key_in_space(k, STOR_APPID_SPACE_BACKSTORE);
    VESK_OBJKEY kt = stor_key_in_space(k, STOR_APPID_SPACE_RDTCH);
    STOR_OBJDSC* a = obj(ka, STOR_TOUT_SECS(5), 0);
    STOR_OBJDSC* t = obj(kt, STOR_TOUT_SECS(10), 0);
    a->phdr->obj_flags |= STOR_OBJFLAGS_ISASYNC | STOR_OBJFLAGS_WRITEBEH;
    t->phdr->obj_flags |= STOR_OBJFLAGS_ISRDTCH;
    for (STOR_OBJDSC* c : {a, t}) {
        c->pstor = ps;
        c->ref_count = 1;
        Stor_timer_insert(m, c, STOR_DEF_NTIMERQ, 0);
    }
    Stor_objdsc_xt(d)->pdsc_async = a;
    Stor_objdsc_xt(a)->pdsc_async = d;
    Stor_objdsc_xt(d)->pdsc_rdtch = t;
    Stor_objdsc_xt(t)->pdsc_rdtch = d;
    EXPECT_EQ(a->slri, d->slri);
    EXPECT_EQ(a->tqindex, 0u);
    EXPECT_EQ(t->tqindex, 1u);
    EXPECT_EQ(remove(ps, k), 1);
    EXPECT_EQ(m->nobjdsc, nobjdsc);
    EXPECT_EQ(m->cur_mem, cur);
}

} // namespace

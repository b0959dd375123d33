// Removals: the answers of the removal table, the parents the request service is told to unlink, a
// parent's dependency record that keeps the children added during its expiry, a write-behind object whose
// companion becomes the erase-behind object, and a removal that cannot make its erase-behind companion.
#include "stor_test_util.h"

namespace {

using namespace stor_test;

STOR_OBJDSC* stored(STOR_STATE* ps, const VESK_OBJKEY& k, ULONG timeout = 0, ULONG tkt_ = 0) {
    STOR_OBJDSC* d = obj(k, timeout);
    Sys_spin_guard g(&ps->st_slock);
    EXPECT_GT(Stor_store_obj(ps, next_uid(ps), d, tkt_), 0);
    return d;
}

int rm(STOR_STATE* ps, const VESK_OBJKEY& k, ULONG flags = 0, ULONG tkt_ = 0, ULONG version = 0,
       VESK_OBJKEY parent = {}) {
    Sys_spin_guard g(&ps->st_slock);
    return Stor_remove_obj(ps, next_uid(ps), version, tkt_, 0, flags, k, parent, 0);
}

std::vector<Ev> of_code(STOR_STATE* ps, ULONG code) {
    std::vector<Ev> r;
    for (const Ev& e : Events::get().of(ps))
        if (e.code == code)
            r.push_back(e);
    return r;
}

// Each refusal changes nothing but the store's update id; the removal then takes the object out with its
// counters and its removal event.
TEST(StorRemove, RemovalTable) {
    STOR_STATE* ps = store(430);
    VESK_OBJKEY k = pkey(430, 1);
    ULONG lock = tkt(6, 1, 1);
    STOR_OBJDSC* d = stored(ps, k, STOR_TOUT_SECS(50), lock);
    struct Case {
        const char* what;
        VESK_OBJKEY key;
        ULONG flags, tkt, version;
        int rc;
    } cases[] = {
        {"missing key", pkey(430, 2), 0, 0, 0, -203},
        {"another request's ticket", k, 0, tkt(7, 1, 1), 0, -202},
        {"stale version", k, STOR_RM_CONDITIONAL, 0, d->update_id - 1, -209},
        {"only a proxy", k, STOR_RM_PROXY, 0, 0, -210},
        {"only a pending master", k, STOR_RM_PEND_MST, 0, 0, -210},
        {"ticket of no kind", k, 0, 0x3F000001u, 0, -201},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        REPL_UID uid = ps->update_id;
        EXPECT_EQ(rm(ps, c.key, c.flags, c.tkt, c.version), c.rc);
        EXPECT_EQ(Stor_find_obj(ps, &k), d);
        EXPECT_EQ(ps->update_id, c.rc == -201 ? uid : uid + 1);
    }
    ULONG ev = ps->ev_id;
    EXPECT_EQ(ps->ntimed, 1u);
    // A removal without a ticket is not stopped by the lock; a conditional one naming the version removes.
    EXPECT_EQ(rm(ps, k, STOR_RM_CONDITIONAL, 0, d->update_id), 1);
    EXPECT_EQ(Stor_find_obj(ps, &k), nullptr);
    EXPECT_EQ(ps->nobj, 0u);
    EXPECT_EQ(ps->nmem, 0u);
    EXPECT_EQ(ps->ntimed, 0u);
    EXPECT_EQ(ps->ev_id, ev + 1);
}

// A child with two parents, removed because its first parent expired, tells the second parent only; the
// parents of its extra-parents object are told as well, and that object goes with it.
TEST(StorRemove, ParentsAreToldExceptTheExpiringOne) {
    STOR_STATE* ps = store(431);
    VESK_OBJKEY child = pkey(431, 1), p0 = pkey(431, 10), p1 = pkey(431, 11), p2 = pkey(431, 12);
    STOR_OBJDSC* d = obj(child, 0);
    Stor_set_obj_params(d, 0, 1, 0, 0, &p0, &p1);
    ASSERT_TRUE(put(ps, d));
    VESK_OBJKEY xk = stor_key_in_space(child, STOR_APPID_SPACE_PARENTS);
    STOR_OBJDSC* x = Stor_alloc_obj(mgr(), 0, &p2, sizeof p2, 0, 0, &xk, 0, 0);
    ASSERT_TRUE(put(ps, x));
    Events::get().clear();
    EXPECT_EQ(rm(ps, child, 0, 0, 0, p0), 1);
    std::vector<Ev> told = of_code(ps, STOR_EVT_PARENT_UNLINK);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(told[0].key, child));
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(told[0].key2, p1));
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(told[1].key2, p2));
    EXPECT_EQ(Stor_find_obj(ps, &xk), nullptr);
    EXPECT_EQ(ps->nobj, 0u);
}

// A parent's dependency record: emptied by its removal, unless children were added while its parent was
// expiring (the record inactive): those stay, flag cleared, the record active again.
TEST(StorRemove, DependencyRecordKeepsLateChildren) {
    STOR_STATE* ps = store(432);
    VESK_OBJKEY parent = pkey(432, 1);
    STOR_OBJDSC* pd = stored(ps, parent);
    VESK_OBJKEY c1 = pkey(432, 2), c2 = pkey(432, 3);
    ASSERT_EQ(Stor_depend_add(ps, next_uid(ps), &parent, &c1), 1);
    EXPECT_TRUE(pd->has_depend);
    VESK_OBJKEY dep = stor_key_in_space(parent, STOR_APPID_SPACE_DEPEND);
    STOR_OBJDSC* rec = Stor_find_obj(ps, &dep);
    ASSERT_NE(rec, nullptr);
    // The parent's expiry reads the record with key flag 0x4, which deactivates it.
    VESK_OBJKEY dep4 = dep;
    dep4.flags |= 0x4;
    ASSERT_EQ(Stor_touch_obj(ps, 0, 0, 0, nullptr, dep4), 1);
    ASSERT_EQ(Stor_depend_add(ps, next_uid(ps), &parent, &c2), 1);
    auto entry = [&](ULONG j) {
        VESK_OBJKEY e;
        stor_obj_read(rec, stor_dep_slot_off(0, j), &e, sizeof e);
        return e;
    };
    EXPECT_EQ(entry(1).flags & 0x4, 0x4);

    EXPECT_EQ(rm(ps, dep), 1);
    ASSERT_EQ(Stor_find_obj(ps, &dep), rec); // kept, with only the late child
    STOR_DEPHDR h;
    stor_obj_read(rec, STOR_OLD_HDR_LEN, &h, sizeof h);
    EXPECT_EQ(h.active, 1);
    EXPECT_TRUE(VESK_OBJKEY_IS_NULL(entry(0)));
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(entry(1), c2));
    EXPECT_EQ(entry(1).flags & 0x4, 0);
    EXPECT_TRUE(pd->has_depend);

    EXPECT_EQ(rm(ps, dep), 1);
    EXPECT_EQ(Stor_find_obj(ps, &dep), nullptr);
    EXPECT_FALSE(pd->has_depend);
    EXPECT_EQ(rm(ps, parent), 1);
}

// Removing a write-behind object turns its companion into the erase-behind object: stored, untimed, in the
// erase-behind space, expired at once with code 9 so that the backing store erases the object.
TEST(StorRemove, WriteBehindCompanionBecomesEraseBehind) {
    STOR_STATE* ps = store(433);
    VESK_OBJKEY k = pkey(433, 1);
    STOR_OBJDSC* d = obj(k, STOR_TOUT_SECS(60));
    d->phdr->obj_flags |= STOR_OBJFLAGS_WRITEBEH;
    d->phdr->bs_timeout = 5;
    ASSERT_TRUE(put(ps, d));
    STOR_OBJDSC* c = d->xt->pdsc_async;
    ASSERT_NE(c, nullptr);
    Events::get().clear();
    EXPECT_EQ(rm(ps, k), 1);
    VESK_OBJKEY ek = stor_key_in_space(k, STOR_APPID_SPACE_ERASEBEH);
    ASSERT_EQ(Stor_find_obj(ps, &ek), c);
    EXPECT_EQ(c->status, ULONG(STOR_OBJ_STORED));
    EXPECT_EQ(c->phdr->obj_flags &
                  (STOR_OBJFLAGS_KEEP_EXPIRED | STOR_OBJFLAGS_ISASYNC | STOR_OBJFLAGS_WRITEBEH),
              STOR_OBJFLAGS_KEEP_EXPIRED);
    EXPECT_EQ(c->xt->pdsc_async, nullptr);
    EXPECT_TRUE(STOR_TOUT_IS_INFINITE(c->phdr->timeout));
    EXPECT_EQ(ps->nobj, 1u);
    EXPECT_EQ(ps->nuntimed, 1u);
    std::vector<Ev> ex = of_code(ps, STOR_EVT_EXPIRED);
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].subcode, STOR_EXP_ERASEBEH);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(ex[0].key, ek));
    EXPECT_EQ(rm(ps, ek), 1);
    EXPECT_EQ(ps->nobj, 0u);
}

// A removal that writes through to the backing store needs an erase-behind companion; when it cannot be
// made the object stays whole and the answer says so (no reference, remote remove or event is lost); the
// next attempt completes.
TEST(StorRemove, EraseBehindWithoutMemoryLeavesTheObject) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(434);
    VESK_OBJKEY k = pkey(434, 1);
    STOR_OBJDSC* d = stored(ps, k, STOR_TOUT_SECS(60));
    ULONG flags = d->phdr->obj_flags, ev = ps->ev_id, nobjdsc = m->nobjdsc;
    Events::get().clear();
    stor_fail_allocs = 1;
    EXPECT_EQ(rm(ps, k, STOR_RM_ERASEBEH), -204);
    stor_fail_allocs = 0;
    EXPECT_EQ(Stor_find_obj(ps, &k), d);
    EXPECT_EQ(d->status, ULONG(STOR_OBJ_STORED));
    EXPECT_EQ(d->ref_count, 1);
    EXPECT_EQ(d->phdr->obj_flags, flags);
    EXPECT_EQ(d->xt->pdsc_async, nullptr);
    EXPECT_EQ(ps->nobj, 1u);
    EXPECT_EQ(ps->ev_id, ev);
    EXPECT_EQ(m->nobjdsc, nobjdsc);
    EXPECT_TRUE(Events::get().of(ps).empty());

    EXPECT_EQ(rm(ps, k, STOR_RM_ERASEBEH), 1);
    VESK_OBJKEY ek = stor_key_in_space(k, STOR_APPID_SPACE_ERASEBEH);
    ASSERT_NE(Stor_find_obj(ps, &ek), nullptr);
    std::vector<Ev> ex = of_code(ps, STOR_EVT_EXPIRED);
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].subcode, STOR_EXP_ERASEBEH);
    EXPECT_EQ(rm(ps, ek), 1);
}

} // namespace

// A key that says it was made from a string names a key-string object; a client may create the object
// without one. Its removal looks for that object after the removed object has been given back, and must
// not read the removed object's header for it.
TEST(StorRemove, StringKeyWithoutItsKeyStringObject) {
    STOR_STATE* ps = store(435);
    VESK_OBJKEY k = pkey(435, 1);
    k.flags |= VESK_OBJKEY_FLAG_STRING;
    stored(ps, k, STOR_TOUT_SECS(60));
    EXPECT_EQ(rm(ps, k), 1);
    EXPECT_EQ(Stor_find_obj(ps, &k), nullptr);
    EXPECT_EQ(ps->nobj, 0u);
    // With its key-string object, both go.
    stored(ps, k, STOR_TOUT_SECS(60));
    VESK_OBJKEY kk = stor_key_in_space(k, STOR_APPID_SPACE_KSTR);
    STOR_OBJDSC* ks = Stor_alloc_obj(mgr(), 0, "name", 4, 0, 0, &kk, 0, 0);
    ASSERT_TRUE(put(ps, ks));
    EXPECT_EQ(rm(ps, k), 1);
    EXPECT_EQ(Stor_find_obj(ps, &kk), nullptr);
    EXPECT_EQ(ps->nobj, 0u);
}

// A companion's key is its object's in another key space, and the store finds the object again by the key's
// low 28 bits: an object outside the user applications (here the store test's space) takes no companion,
// so neither write-behind nor an erase-behind removal, and stays whole.
TEST(StorRemove, NoCompanionOutsideTheUserApplications) {
    STOR_STATE* ps = store(436);
    const VESK_OBJKEY k = pkey(436, 1, 0x10000309);
    STOR_OBJDSC* d = stored(ps, k, STOR_TOUT_SECS(60));
    EXPECT_EQ(Stor_set_writebeh(ps, d), -201);
    EXPECT_EQ(d->xt->pdsc_async, nullptr);
    EXPECT_EQ(rm(ps, k, STOR_RM_ERASEBEH), -201);
    EXPECT_EQ(Stor_find_obj(ps, &k), d);
    EXPECT_EQ(rm(ps, k), 1);
    // A user object's companion is in the backing-store space, its own key otherwise.
    const VESK_OBJKEY u = pkey(436, 2);
    STOR_OBJDSC* e = stored(ps, u, STOR_TOUT_SECS(60));
    ASSERT_EQ(Stor_set_writebeh(ps, e), 1);
    ASSERT_NE(e->xt->pdsc_async, nullptr);
    EXPECT_TRUE(
        VESK_OBJKEY_IS_EQ(e->xt->pdsc_async->phdr->key, stor_key_in_space(u, STOR_APPID_SPACE_BACKSTORE)));
    EXPECT_EQ(rm(ps, u), 1);
}

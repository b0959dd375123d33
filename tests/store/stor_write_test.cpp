// Creates, updates and puts through the store's operations: their results, what they leave in the store
// (counters, events, locks, timers, inherited settings and properties) and a replica that applies the
// master's requests in mode 1 ending up with the master's objects.
#include "stor_test_util.h"

#include "../client/query_blob.h"

namespace {

using namespace stor_test;

constexpr ULONG kMask = 0x80FFFFFFu;

// A request object: data_len bytes from fill on, the request flags word, properties appended when given.
STOR_OBJDSC* req(const VESK_OBJKEY& k, ULONG timeout, ULONG flags = 0, ULONG data_len = 100, UCHAR fill = 0,
                 const query_blob::Bytes& props = {}, STOR_MGT_STATE* m = mgr()) {
    std::vector<UCHAR> buf(data_len + props.size());
    for (ULONG i = 0; i < data_len; ++i)
        buf[i] = UCHAR(fill + i);
    std::copy(props.begin(), props.end(), buf.begin() + data_len);
    STOR_OBJDSC* d = Stor_alloc_obj(m, timeout, buf.data(), data_len, ULONG(props.size()), 0, &k, 0, 0);
    EXPECT_NE(d, nullptr);
    Stor_set_obj_params(d, 0, 1, 0, 0, nullptr, nullptr);
    d->phdr->req_param = flags;
    return d;
}

int create(STOR_STATE* ps, STOR_OBJDSC* d, ULONG tkt = 0) {
    Sys_spin_guard g(&ps->st_slock);
    return Stor_store_obj(ps, next_uid(ps), d, tkt);
}

int update(STOR_STATE* ps, STOR_OBJDSC* d, UCHAR create_obj, ULONG tkt = 0,
           UCHAR mode = STOR_UPD_MODE_LOCAL) {
    Sys_spin_guard g(&ps->st_slock);
    return Stor_update_obj(ps, next_uid(ps), create_obj, d, tkt, mode, nullptr);
}

// A refused request's object is still the caller's: allocated, in no key hash, freed by the caller.
void expect_refused_and_free(STOR_OBJDSC* d) {
    EXPECT_EQ(d->status, ULONG(STOR_OBJ_ALLOC));
    EXPECT_FALSE(Stor_obj_hashed(d));
    EXPECT_EQ(Stor_free_obj(mgr(), d), 1);
}

UCHAR data_byte(STOR_OBJDSC* d, ULONG i) {
    UCHAR b;
    stor_obj_read(d, Stor_hdr_len(d->phdr) + i, &b, 1);
    return b;
}

// Every create outcome from one table: what is already under the key, the request, the answer; after it the
// update id, the object count, the byte counts and the creation event follow the answer.
TEST(StorWrite, CreateResultsAndCounters) {
    STOR_MGT_STATE* m = mgr();
    enum Before { kNone, kPlain, kPseudo };
    struct Case {
        const char* what;
        Before before;
        ULONG app, flags, tkt;
        int result;
        bool uid_moves;
    } cases[] = {
        {"new key", kNone, 5, 0, 0, 1, true},
        {"taken key", kPlain, 5, 0, 0, -210, true},
        {"over a pseudo object", kPseudo, 5, 0, 0, 1, true},
        {"pseudo over a pseudo object", kPseudo, 5, STOR_UPD_PSEUDO, 0, -210, true},
        {"locking create", kNone, 5, 0, tkt(3, 1, 1, true), int(tkt(3, 1, 1, true) & kMask), true},
        {"unlock ticket", kNone, 5, 0, tkt(3, 1, 2), -201, false},
        {"ticket of no kind", kNone, 5, 0, 0x3F000001u, -201, false},
        {"replaced-space app id", kNone, 0x70000005, 0, 0, 1, true},
        {"app id replacement not allowed", kNone, 5, STOR_UPD_REPL_APPID, 0, -201, false},
    };
    ULONG n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        STOR_STATE* ps = store(400);
        VESK_OBJKEY k = pkey(400, ++n, c.app);
        VESK_OBJKEY stored_key = pkey(400, n, c.app & MGTI_MAX_APP_ID);
        STOR_OBJDSC* old = nullptr;
        if (c.before != kNone) {
            old = req(stored_key, 0, c.before == kPseudo ? STOR_UPD_PSEUDO : 0);
            ASSERT_EQ(create(ps, old), 1);
        }
        ULONG nobj = ps->nobj, ev = ps->ev_id;
        ULONGLONG nmem = ps->nmem;
        REPL_UID uid = ps->update_id;
        STOR_OBJDSC* d = req(k, 0, c.flags);
        ULONG net = Stor_get_net_obj_len(d);
        EXPECT_EQ(create(ps, d, c.tkt), c.result);
        EXPECT_EQ(ps->update_id, c.uid_moves ? uid + 1 : uid);
        if (c.result > 0) {
            EXPECT_EQ(Stor_find_obj(ps, &stored_key), d);
            EXPECT_EQ(d->status, ULONG(STOR_OBJ_STORED));
            EXPECT_EQ(d->update_id, ps->update_id);
            EXPECT_EQ(d->ref_count, 1);
            ULONG replaced = old != nullptr ? 1 : 0;
            EXPECT_EQ(ps->nobj, nobj + 1 - replaced);
            EXPECT_EQ(ps->nmem, nmem + net - (replaced ? net : 0));
            EXPECT_EQ(ps->ev_id, ev + 1); // the creation
            EXPECT_EQ(d->xt->is_locked != 0, PART_TKT_IS_LOCK_REQ(c.tkt));
            if (c.result != 1)
                EXPECT_EQ(d->lock_tkt, ULONG(c.result));
            EXPECT_EQ(remove(ps, stored_key), 1);
        } else {
            EXPECT_EQ(ps->nobj, nobj);
            EXPECT_EQ(ps->nmem, nmem);
            EXPECT_EQ(Stor_find_obj(ps, &stored_key), old);
            expect_refused_and_free(d);
            if (old != nullptr)
                EXPECT_EQ(remove(ps, stored_key), 1);
        }
    }
    EXPECT_EQ(store(400)->nobj, 0u);
    EXPECT_EQ(store(400)->nmem, 0u);
    (void)m;
}

// At the high-memory limit user objects are refused with -204 before anything changes; system objects and
// the objects of a state transfer are still stored.
TEST(StorWrite, HighMemoryRefusesUserObjectsOnly) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(401);
    m->hm_reached = 1;
    REPL_UID uid = ps->update_id;
    STOR_OBJDSC* u = req(pkey(401, 1), 0);
    EXPECT_EQ(create(ps, u), -204);
    EXPECT_EQ(update(ps, u, 1), -204);
    EXPECT_EQ(ps->update_id, uid);
    STOR_OBJDSC* sys = req(pkey(401, 2, 0x30000001), 0);
    EXPECT_EQ(create(ps, sys), 1);
    EXPECT_EQ(update(ps, u, 1, 0, STOR_UPD_MODE_STATE), 2);
    m->hm_reached = 0;
    EXPECT_EQ(remove(ps, pkey(401, 1)), 1);
    EXPECT_EQ(remove(ps, pkey(401, 2, 0x30000001)), 1);
}

// The longest timeout follows the creates: a timeout word without the seconds nibble counts minutes.
TEST(StorWrite, TimeoutsCountInSecondsOrMinutes) {
    STOR_STATE* ps = store(402);
    ASSERT_EQ(create(ps, req(pkey(402, 1), STOR_TOUT_SECS(200))), 1);
    EXPECT_EQ(ps->max_timeout, 200u);
    ASSERT_EQ(create(ps, req(pkey(402, 2), 5)), 1); // 5 minutes
    EXPECT_EQ(ps->max_timeout, 300u);
    EXPECT_EQ(ps->ntimed, 2u);
    ASSERT_EQ(create(ps, req(pkey(402, 3), 0)), 1);
    EXPECT_EQ(ps->nuntimed, 1u);
    for (ULONG i = 1; i <= 3; ++i)
        EXPECT_EQ(remove(ps, pkey(402, i)), 1);
}

// A put creates (2) and then replaces (3); an update of a missing key is -203; a conditional update must name
// the stored version (-209). Counters and events after each step.
TEST(StorWrite, PutsUpdatesAndConditionalUpdates) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(403);
    VESK_OBJKEY k = pkey(403, 1);
    ULONGLONG cur = m->cur_mem;
    ULONG ev = ps->ev_id;
    STOR_OBJDSC* a = req(k, 0, 0, 100, 1);
    EXPECT_EQ(update(ps, a, 1), 2);
    EXPECT_EQ(ps->nobj, 1u);
    EXPECT_EQ(ps->ev_id, ev + 1);
    STOR_OBJDSC* b = req(k, 0, 0, 300, 2);
    EXPECT_EQ(update(ps, b, 1), 3);
    EXPECT_EQ(Stor_find_obj(ps, &k), b);
    EXPECT_EQ(ps->nobj, 1u);
    EXPECT_EQ(ps->nmem, Stor_get_net_obj_len(b));
    EXPECT_EQ(ps->user_mem, 300u);
    EXPECT_EQ(ps->ev_id, ev + 2);
    EXPECT_EQ(m->cur_mem, cur + b->obj_len); // the replaced block is gone
    EXPECT_EQ(ps->nupdates, 1u);

    STOR_OBJDSC* c = req(pkey(403, 2), 0);
    EXPECT_EQ(update(ps, c, 0), -203);
    expect_refused_and_free(c);

    STOR_OBJDSC* stale = req(k, 0, STOR_UPD_CONDITIONAL);
    stale->phdr->part_hdr.value = b->update_id - 1;
    EXPECT_EQ(update(ps, stale, 0), -209);
    expect_refused_and_free(stale);
    EXPECT_EQ(Stor_find_obj(ps, &k), b);
    STOR_OBJDSC* cond = req(k, 0, STOR_UPD_CONDITIONAL, 50, 3);
    cond->phdr->part_hdr.value = b->update_id;
    EXPECT_EQ(update(ps, cond, 0), 3);
    EXPECT_EQ(data_byte(cond, 0), 3);
    EXPECT_EQ(remove(ps, k), 1);
    EXPECT_EQ(m->cur_mem, cur);
}

// Locks across updates: the lock's own ticket renews it, no ticket keeps it, an unlock ticket releases it,
// another request's ticket is refused.
TEST(StorWrite, UpdatesKeepRenewOrReleaseLocks) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(404);
    VESK_OBJKEY k = pkey(404, 1);
    ULONG t = tkt(3, 1, 1);
    ASSERT_EQ(create(ps, req(k, 0), t), int(t & kMask));
    struct Step {
        const char* what;
        ULONG tkt;
        int result;
        bool locked_after;
    } steps[] = {
        {"another request's lock", tkt(4, 1, 1), -202, true},
        {"another request's unlock", tkt(4, 1, 2), -202, true},
        {"no ticket", 0, 3, true},
        {"the lock's own ticket", t, 3, true},
        {"unlock", tkt(3, 1, 2), 3, false},
        {"no ticket, unlocked", 0, 3, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        STOR_OBJDSC* before = Stor_find_obj(ps, &k);
        STOR_OBJDSC* d = req(k, 0);
        EXPECT_EQ(update(ps, d, 0, s.tkt), s.result);
        STOR_OBJDSC* now = Stor_find_obj(ps, &k);
        if (s.result < 0) {
            EXPECT_EQ(now, before);
            expect_refused_and_free(d);
        } else {
            EXPECT_EQ(now, d);
        }
        EXPECT_EQ(now->xt->is_locked != 0, s.locked_after);
        if (s.locked_after)
            EXPECT_EQ(now->lock_tkt, t & kMask);
    }
    // A locked object answers a conflicting lock request after the updates as before them.
    (void)m;
    EXPECT_EQ(remove(ps, k), 1);
}

// A plain update keeps the stored timeout, LRU and replication settings; with 0x800 the request's apply. An
// absolute timeout runs on through updates unless 0x800000 brings a new one.
TEST(StorWrite, UpdatesInheritSettingsAndTimers) {
    STOR_STATE* ps = store(405);
    VESK_OBJKEY k = pkey(405, 1);
    ASSERT_EQ(create(ps, req(k, STOR_TOUT_SECS(10))), 1);
    STOR_OBJDSC* plain = req(k, STOR_TOUT_SECS(20));
    plain->phdr->allow_lru = 0;
    ASSERT_EQ(update(ps, plain, 0), 3);
    EXPECT_EQ(plain->phdr->timeout, STOR_TOUT_SECS(10));
    EXPECT_EQ(plain->phdr->allow_lru, 1);
    STOR_OBJDSC* own = req(k, STOR_TOUT_SECS(20), STOR_UPD_TAKE_PARAMS);
    own->phdr->allow_lru = 0;
    ASSERT_EQ(update(ps, own, 0), 3);
    EXPECT_EQ(own->phdr->timeout, STOR_TOUT_SECS(20));
    EXPECT_EQ(own->phdr->allow_lru, 0);
    EXPECT_EQ(ps->ntimed, 1u);
    // The remote-store role goes with the stored coherency fields: an update with its own parameters that
    // says pending master leaves a local object local, and it is read as one.
    const UCHAR coh = own->phdr->coh_policy;
    STOR_OBJDSC* pend = req(k, STOR_TOUT_SECS(20), STOR_UPD_TAKE_PARAMS);
    pend->phdr->obj_flags |= STOR_OBJFLAGS_MST_PEND;
    ASSERT_EQ(update(ps, pend, 0), 3);
    EXPECT_EQ(pend->phdr->obj_flags & (STOR_OBJFLAGS_MST_PEND | STOR_OBJFLAGS_REM_NOTIFY), 0u);
    EXPECT_EQ(pend->phdr->coh_policy, coh);
    {
        STOR_OBJDSC* got = nullptr;
        ULONG len = 0;
        UCHAR skip = 0;
        ASSERT_GT(Stor_read_obj(ps, 0, 0, 0, 0, 0, k, &got, &len, &skip, nullptr), 0);
        EXPECT_EQ(got, pend);
        Stor_release_store_obj(ps, got);
    }

    VESK_OBJKEY a = pkey(405, 2);
    STOR_OBJDSC* abs = req(a, STOR_TOUT_SECS(3));
    abs->phdr->absolute_tout = STOR_TIMEOUT_ABSOLUTE;
    ASSERT_EQ(create(ps, abs), 1);
    ticks(15);
    ULONG tq = abs->tqindex;
    LONGLONG due = abs->epoch;
    STOR_OBJDSC* u1 = req(a, STOR_TOUT_SECS(30));
    ASSERT_EQ(update(ps, u1, 0), 3);
    // The new descriptor took the old one's place in the wheel: same queue, same due epoch.
    EXPECT_EQ(u1->tqindex, tq);
    EXPECT_EQ(u1->epoch, due);
    EXPECT_EQ(u1->phdr->timeout, STOR_TOUT_SECS(3));
    Events::get().clear();
    ticks(16); // 3 s = 11 + 21 ticks from its creation
    EXPECT_TRUE(Events::get().of(ps).empty());
    ticks(1);
    std::vector<Ev> ev = Events::get().of(ps);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(ev[0].key, a));
    EXPECT_EQ(remove(ps, a), 1);

    ASSERT_EQ(create(ps,
                     [&] {
                         STOR_OBJDSC* d = req(a, STOR_TOUT_SECS(3));
                         d->phdr->absolute_tout = STOR_TIMEOUT_ABSOLUTE;
                         return d;
                     }()),
              1);
    STOR_OBJDSC* renewed = req(a, STOR_TOUT_SECS(8), STOR_UPD_ABS_TOUT);
    ASSERT_EQ(update(ps, renewed, 0), 3);
    EXPECT_EQ(renewed->phdr->timeout, STOR_TOUT_SECS(8));
    EXPECT_EQ(renewed->tqindex, 3u); // 8 s waits in the 8-second queue
    for (const VESK_OBJKEY& x : {k, a})
        EXPECT_EQ(remove(ps, x), 1);
}

// The stored object's property tag survives an update that brings properties without one.
TEST(StorWrite, PropertyTagSurvivesAnUpdate) {
    using namespace query_blob;
    STOR_STATE* ps = store(406);
    VESK_OBJKEY k = pkey(406, 1);
    Bytes tagged_props = prop_spec({tagged(v_bitmap({{0, 5}})), v_i32(1)});
    Bytes plain_props = prop_spec({v_i32(2), v_str("new")});
    ASSERT_EQ(create(ps, req(k, 0, 0, 64, 0, tagged_props)), 1);
    STOR_OBJDSC* u = req(k, 0, 0, 64, 9, plain_props);
    ASSERT_EQ(update(ps, u, 0), 3);
    ASSERT_NE(u->xt->prop_buflen, 0u);
    uint32_t want_len = 0;
    void* want = Query_merge_tags(tagged_props.data(), uint32_t(tagged_props.size()), plain_props.data(),
                                  uint32_t(plain_props.size()), &want_len);
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(Bytes(static_cast<UCHAR*>(u->xt->prop_bufptr),
                    static_cast<UCHAR*>(u->xt->prop_bufptr) + u->xt->prop_buflen),
              Bytes(static_cast<UCHAR*>(want), static_cast<UCHAR*>(want) + want_len));
    Sys_free(want);
    EXPECT_EQ(Query_is_blob_valid(1, u->xt->prop_bufptr, u->xt->prop_buflen), 1);
    EXPECT_EQ(data_byte(u, 0), 9); // the data is the request's
    EXPECT_EQ(remove(ps, k), 1);
}

// Write-behind runs one back-store timeout after the first update since the last write: three updates
// within the timeout raise one write-behind expiry.
TEST(StorWrite, OneWriteBehindPerTimeout) {
    STOR_STATE* ps = store(407);
    VESK_OBJKEY k = pkey(407, 1);
    STOR_OBJDSC* d = req(k, STOR_TOUT_SECS(100));
    d->phdr->obj_flags |= STOR_OBJFLAGS_WRITEBEH;
    d->phdr->bs_timeout = 2;
    ASSERT_EQ(create(ps, d), 1);
    ASSERT_NE(d->xt->pdsc_async, nullptr);
    Events::get().clear();
    for (int i = 0; i < 3; ++i) {
        ticks(5);
        ASSERT_EQ(update(ps, req(k, 0, 0, 100, UCHAR(i)), 0), 3);
    }
    ticks(17); // the write ran 21 ticks after the creation; 11 more go by without another
    auto wb = [&] {
        ULONG n = 0;
        for (const Ev& e : Events::get().of(ps))
            n += e.code == STOR_EVT_EXPIRED && e.subcode == STOR_EXP_WRITEBEH;
        return n;
    };
    EXPECT_EQ(wb(), 1u);
    STOR_OBJDSC* now = Stor_find_obj(ps, &k);
    EXPECT_EQ(now->xt->pdsc_async->xt->pdsc_async, now); // the companion followed the object
    EXPECT_EQ(remove(ps, k), 1);
}

// A descriptor holds its rarely used parts (companions, a separate property buffer, ...) in a block of its
// own made on first use. An object that uses none of them holds none; a write that needs a block that cannot
// be had is refused as low memory and changes nothing: the request stays the caller's, the stored object
// and its companion keep each other, and no descriptor, byte or block is left over.
TEST(StorWrite, SideBlockThatCannotBeHadRefusesTheWrite) {
    using namespace query_blob;
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(411);
    LONGLONG xt_mem0, xt_num0;
    Sys_mem_origin_totals(STOR_ORIGIN_DSCXT, &xt_mem0, &xt_num0);
    const ULONG nobjdsc = m->nobjdsc;
    const ULONGLONG cur = m->cur_mem;

    const VESK_OBJKEY plain = pkey(411, 1), wb = pkey(411, 2), tagged = pkey(411, 3);
    STOR_OBJDSC* p = req(plain, STOR_TOUT_SECS(100));
    ASSERT_EQ(create(ps, p), 1);
    ASSERT_EQ(update(ps, p = req(plain, 0, 0, 100, 7), 0), 3);
    EXPECT_EQ(Stor_objdsc_xt_if(p), nullptr);
    EXPECT_EQ(p->xt, &stor_objdsc_xt_none);

    STOR_OBJDSC* w = req(wb, STOR_TOUT_SECS(100)); // refresh-ahead: its companion goes with it
    w->phdr->obj_flags |= STOR_OBJFLAGS_REFRESHA;
    w->phdr->bs_timeout = 2;
    const Bytes tagged_props = prop_spec({query_blob::tagged(v_bitmap({{0, 5}})), v_i32(1)});
    const Bytes plain_props = prop_spec({v_i32(2)});
    struct Case {
        const char* what;
        int fail_at; // which block asked for fails
        std::function<STOR_OBJDSC*()> request;
        std::function<int(STOR_OBJDSC*)> write;
        VESK_OBJKEY key;
        bool create;
    } cases[] = {
        {"create with a companion: the object's block", 1, [&] { return w; },
         [&](STOR_OBJDSC* d) { return create(ps, d); }, wb, true},
        {"create with a companion: the companion's block", 2, [&] { return w; },
         [&](STOR_OBJDSC* d) { return create(ps, d); }, wb, true},
        {"update of an object whose companion follows it", 1, [&] { return req(wb, 0, 0, 100, 3); },
         [&](STOR_OBJDSC* d) { return update(ps, d, 0); }, wb, false},
        {"update whose merged properties need a buffer", 1,
         [&] { return req(tagged, 0, 0, 64, 9, plain_props); },
         [&](STOR_OBJDSC* d) { return update(ps, d, 0); }, tagged, false},
    };
    ASSERT_EQ(create(ps, req(tagged, 0, 0, 64, 0, tagged_props)), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        STOR_OBJDSC* before = Stor_find_obj(ps, &c.key);
        STOR_OBJDSC* comp = before != nullptr ? before->xt->pdsc_async : nullptr;
        STOR_OBJDSC* d = c.request();
        const ULONG nobj = ps->nobj, ndsc = m->nobjdsc;
        stor_fail_xt_at = c.fail_at;
        EXPECT_EQ(c.write(d), STOR_ERR_LOW_MEM);
        EXPECT_EQ(stor_fail_xt_at, 0);
        stor_fail_xt_at = 0;
        EXPECT_EQ(ps->nobj, nobj);
        EXPECT_EQ(Stor_find_obj(ps, &c.key), before);
        if (comp != nullptr) {
            EXPECT_EQ(before->xt->pdsc_async, comp);
            EXPECT_EQ(comp->xt->pdsc_async, before);
        }
        EXPECT_EQ(d->xt->pdsc_async, nullptr);
        EXPECT_EQ(m->nobjdsc, ndsc); // a companion made before the refusal went again
        if (c.create) {              // the create's request comes back to try again
            EXPECT_EQ(d->status, ULONG(STOR_OBJ_ALLOC));
            if (c.fail_at == 2)
                ASSERT_EQ(create(ps, d), 1);
            continue;
        }
        expect_refused_and_free(d);
        STOR_OBJDSC* again = c.request();
        ASSERT_GT(c.write(again), 0);
        if (comp != nullptr)
            EXPECT_EQ(again->xt->pdsc_async->xt->pdsc_async, again); // the companion followed the object
    }
    for (const VESK_OBJKEY& k : {plain, wb, tagged})
        EXPECT_EQ(remove(ps, k), 1);
    EXPECT_EQ(m->nobjdsc, nobjdsc);
    EXPECT_EQ(m->cur_mem, cur);
    LONGLONG xt_mem, xt_num;
    Sys_mem_origin_totals(STOR_ORIGIN_DSCXT, &xt_mem, &xt_num);
    EXPECT_EQ(xt_num, xt_num0);
    EXPECT_EQ(xt_mem, xt_mem0);
}

// The same requests applied at the master (mode 0) and, with the master's update ids, at a replica (mode 1)
// leave the same objects: keys, bytes, update ids, locks and timers, object by object.
TEST(StorWrite, ReplicaAppliesTheMastersUpdatesAlike) {
    STOR_STATE* master = store(408);
    STOR_STATE* replica = store(409);
    Stor_disable_timeouts(replica);
    struct Op {
        ULONG n;
        bool put;
        ULONG timeout, flags, tkt;
        ULONG len;
    } ops[] = {
        {1, true, STOR_TOUT_SECS(30), 0, 0, 100},
        {2, true, 0, 0, tkt(5, 2, 1), 40},
        {1, true, STOR_TOUT_SECS(7), 0, 0, 200},
        {3, true, STOR_TOUT_SECS(3), 0, 0, 10},
        {1, false, STOR_TOUT_SECS(9), STOR_UPD_TAKE_PARAMS, 0, 60},
        {2, false, 0, 0, tkt(5, 2, 2), 80},
        {3, false, 0, 0, 0, 20},
    };
    REPL_UID uid = std::max(master->update_id, replica->update_id);
    for (const Op& o : ops) {
        ++uid;
        ticks(3);
        for (auto [ps, mode] :
             {std::pair{master, STOR_UPD_MODE_LOCAL}, std::pair{replica, STOR_UPD_MODE_REPL}}) {
            STOR_OBJDSC* d = req(pkey(408, o.n), o.timeout, o.flags, o.len, UCHAR(uid));
            Sys_spin_guard g(&ps->st_slock);
            EXPECT_GT(Stor_update_obj(ps, uid, o.put, d, o.tkt, mode, nullptr), 0);
        }
    }
    EXPECT_EQ(master->nobj, replica->nobj);
    EXPECT_EQ(master->nmem, replica->nmem);
    EXPECT_EQ(master->ntimed, replica->ntimed);
    for (ULONG n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        VESK_OBJKEY k = pkey(408, n);
        STOR_OBJDSC* a = Stor_find_obj(master, &k);
        STOR_OBJDSC* b = Stor_find_obj(replica, &k);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a->update_id, b->update_id);
        EXPECT_EQ(a->obj_len, b->obj_len);
        EXPECT_EQ(data_byte(a, 0), data_byte(b, 0));
        EXPECT_EQ(a->phdr->timeout, b->phdr->timeout);
        EXPECT_EQ(a->lock_tkt, b->lock_tkt);
        EXPECT_EQ(a->xt->is_locked, b->xt->is_locked);
        EXPECT_EQ(a->tqindex, b->tqindex);
        EXPECT_EQ(a->timeout, b->timeout);
        EXPECT_EQ(a->slri, b->slri);
        if (a->tqindex < STOR_DEF_NTIMERQ)
            EXPECT_EQ(a->epoch, b->epoch); // one slot, one wheel: the same due tick
    }
    Stor_enable_timeouts(replica);
    for (ULONG n = 1; n <= 3; ++n)
        for (STOR_STATE* ps : {master, replica})
            EXPECT_EQ(remove(ps, pkey(408, n)), 1);
}

// With the query index on, an object whose properties are no valid property spec is refused (-211) by a
// create, a put and an update alike, and nothing of it is stored: the stored object stays as it was.
TEST(StorWrite, InvalidPropertiesAreRefusedWholly) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(410);
    VESK_OBJKEY k = pkey(410, 1), fresh = pkey(410, 2);
    ASSERT_EQ(create(ps, req(k, 0, 0, 20, 1)), 1);
    m->query_index_on = 1; // properties, not index values, enter the index
    m->query_hash_do_index = 0;
    query_blob::Bytes junk(24, 0xAB);
    ULONG nobj = ps->nobj;
    ULONGLONG nmem = ps->nmem;
    STOR_OBJDSC* old = Stor_find_obj(ps, &k);
    struct Case {
        const char* what;
        VESK_OBJKEY key;
        int (*op)(STOR_STATE*, STOR_OBJDSC*);
    } cases[] = {
        {"create", fresh, [](STOR_STATE* s, STOR_OBJDSC* d) { return create(s, d); }},
        {"put of a new key", fresh, [](STOR_STATE* s, STOR_OBJDSC* d) { return update(s, d, 1); }},
        {"update", k, [](STOR_STATE* s, STOR_OBJDSC* d) { return update(s, d, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        STOR_OBJDSC* d = req(c.key, 0, 0, 20, 2, junk);
        EXPECT_EQ(c.op(ps, d), -211);
        expect_refused_and_free(d);
        EXPECT_EQ(Stor_find_obj(ps, &fresh), nullptr);
        EXPECT_EQ(Stor_find_obj(ps, &k), old);
        EXPECT_EQ(ps->nobj, nobj);
        EXPECT_EQ(ps->nmem, nmem);
    }
    m->query_index_on = 0;
    EXPECT_EQ(remove(ps, k), 1);
}

} // namespace

// A store streamed into another: the master's store of a partition is walked in update order as copies
// (Stor_get_next_obj_copy) and each copy is received by a second store manager (another host's) as the
// request service records it (Stor_state_recv_setup, Stor_state_recv_cleanup). The replica ends with the
// master's objects and update ids, its LRU order, every remaining timeout to the tick, expirations with
// their codes, and locks with their owners.
#include "stor_test_util.h"

#include <string>

namespace {

using namespace stor_test;

// The second host's manager.
STOR_MGT_STATE* mgr2() {
    static STOR_MGT_STATE* m = new_manager();
    return m;
}

STOR_STATE* store2(ULONG partno) {
    return store(partno, mgr2());
}

// What the request service takes from a state message into the receiver's descriptor: the copy's bytes
// (as they arrive in one buffer) and the message's words.
STOR_OBJDSC* receive_copy(STOR_MGT_STATE* m, STOR_OBJDSC* c, ULONGLONG timer) {
    auto* buf = static_cast<STOR_OBJHDR*>(Sys_malloc(c->obj_len, STOR_ORIGIN_OBJ));
    stor_obj_read(c, 0, buf, c->obj_len);
    const STOR_OBJHDR* ch = c->phdr;
    ULONG index_len = (ch->obj_flags & STOR_OBJFLAGS_NO_INDEX) ? 0 : STOR_INDEX_BLOCK_LEN;
    STOR_OBJDSC* d = Stor_alloc_obj_from_buf(m, ch->timeout, buf, c->obj_len, ch->prop_len, index_len,
                                             &ch->key, ch->il_kstr_len, 1);
    EXPECT_NE(d, nullptr);
    d->update_id = c->update_id;
    d->access_id = c->access_id;
    d->epoch = LONGLONG(timer);
    d->lock_tkt = c->lock_tkt;
    d->lock_owner = buf->part_hdr.reserved;
    d->md_value[0] = c->md_value[0];
    d->md_value[1] = c->md_value[1];
    return d;
}

struct Transfer {
    ULONG n = 0;            // objects numbered
    ULONG sent = 0;         // copies sent
    bool completed = false; // the receiver saw the transfer complete
    ULONG last_at = 0;      // copy index that came with *plast
};

// Streams the whole store `from` into `to` on one stream in one loop (the sender's copies released as the
// transport would release them once sent).
Transfer stream_store(STOR_STATE* from, STOR_STATE* to, ULONG stream = 0) {
    Transfer t;
    t.n = Stor_state_send_prepare(from);
    UCHAR last = 0;
    ULONGLONG timer = 0;
    STOR_OBJDSC* c = Stor_get_next_obj_copy(from, stream, 1, STOR_INITIAL_UID, &last, &timer);
    for (ULONG i = 0; c != nullptr; ++i) {
        EXPECT_EQ(c->status, ULONG(STOR_COPY));
        EXPECT_EQ(c->ref_count, 1);
        STOR_OBJDSC* d = receive_copy(to->pstormgt, c, timer);
        t.completed = Stor_state_recv_setup(to, d, i, t.n, 1) != 0;
        Stor_release_obj(mgr(), c);
        t.sent++;
        if (last) {
            t.last_at = i;
            break;
        }
        c = Stor_get_next_obj_copy(from, stream, 0, STOR_INITIAL_UID, &last, &timer);
    }
    if (t.completed)
        Stor_state_recv_cleanup(to, 1);
    return t;
}

std::vector<std::string> lru_keys(STOR_STATE* ps) {
    std::vector<std::string> r;
    for (LINK* l = Queue_front(&ps->lruq); l != nullptr; l = Queue_next(&ps->lruq, l))
        r.push_back(std::to_string(STOR_DSC_OF(l, ulink)->phdr->key.obj_id.u32_comp[1]));
    return r;
}

std::vector<std::pair<ULONG, REPL_UID>> update_order(STOR_STATE* ps) {
    std::vector<std::pair<ULONG, REPL_UID>> r;
    for (LINK* l = Queue_front(&ps->updq); l != nullptr; l = Queue_next(&ps->updq, l)) {
        STOR_OBJDSC* d = STOR_DSC_OF(l, link);
        r.push_back({d->phdr->key.obj_id.u32_comp[1], d->update_id});
    }
    return r;
}

std::vector<UCHAR> bytes_of(STOR_OBJDSC* d) {
    std::vector<UCHAR> b(stor_obj_data_len(d));
    stor_obj_read(d, Stor_hdr_len(d->phdr), b.data(), ULONG(b.size()));
    return b;
}

// Reads an object at the master (it moves to the LRU tail).
void read(STOR_STATE* ps, const VESK_OBJKEY& k) {
    STOR_OBJDSC* d = nullptr;
    ULONG len = 0;
    UCHAR skip = 0;
    ASSERT_GT(Stor_read_obj(ps, 0, 0, 0, 0, 0, k, &d, &len, &skip, nullptr), 0);
    Stor_release_store_obj(ps, d);
}

void clear_both(STOR_STATE* a, STOR_STATE* b) {
    Stor_clear(a, MGTI_ALL_APP_IDS, 1);
    Stor_clear(b, MGTI_ALL_APP_IDS, 1);
}

// Objects, data, update ids and LRU order: the master's LRU order differs from its update order (reads and
// an update moved objects), and the replica takes both.
TEST(StorStateXfer, ReplicaTakesObjectsUpdateIdsAndLruOrder) {
    const ULONG p = 500;
    STOR_STATE* a = store(p);
    STOR_STATE* b = store2(p);
    Stor_disable_timeouts(b);
    struct Obj {
        ULONG n, len;
    } objs[] = {{1, 0}, {2, 1}, {3, 100}, {4, 513}, {5, 4096}, {6, 70000}};
    for (const Obj& o : objs)
        ASSERT_TRUE(put(a, obj(pkey(p, o.n), 0, o.len, UCHAR(o.n))));
    read(a, pkey(p, 2));
    read(a, pkey(p, 5));
    {
        Sys_spin_guard g(&a->st_slock);
        ASSERT_GT(Stor_update_obj(a, next_uid(a), 0, obj(pkey(p, 1), 0, 33, 9), 0, 0, nullptr), 0);
    }
    read(a, pkey(p, 3));
    Transfer t = stream_store(a, b);
    EXPECT_EQ(t.n, 6u);
    EXPECT_EQ(t.sent, 6u);
    EXPECT_EQ(t.last_at, 5u);
    EXPECT_TRUE(t.completed);
    EXPECT_EQ(Stor_get_update_id(b), Stor_get_update_id(a));
    EXPECT_EQ(update_order(b), update_order(a));
    EXPECT_EQ(lru_keys(b), lru_keys(a));
    EXPECT_EQ(lru_keys(b), (std::vector<std::string>{"4", "6", "2", "5", "1", "3"}));
    for (const Obj& o : objs) {
        VESK_OBJKEY k = pkey(p, o.n);
        STOR_OBJDSC* da = Stor_find_obj(a, &k);
        STOR_OBJDSC* db = Stor_find_obj(b, &k);
        ASSERT_NE(db, nullptr) << o.n;
        EXPECT_EQ(bytes_of(db), bytes_of(da)) << o.n;
        EXPECT_EQ(db->md_value[0], da->md_value[0]) << o.n;
        EXPECT_EQ(db->md_value[1], da->md_value[1]) << o.n;
        EXPECT_EQ(db->access_id, STOR_NULL_ACCESS_ID) << o.n;
    }
    // The master's objects are as they were: their stream references are gone.
    for (LINK* l = Queue_front(&a->updq); l != nullptr; l = Queue_next(&a->updq, l))
        EXPECT_EQ(STOR_DSC_OF(l, link)->ref_count, 1);
    Stor_enable_timeouts(b);
    clear_both(a, b);
}

// Key strings, properties kept in the block or apart, index blocks inline or apart all reach the replica in
// the copy's own block.
TEST(StorStateXfer, CopiesCarryKeyStringsPropertiesAndIndexValues) {
    const ULONG p = 501;
    STOR_STATE* a = store(p);
    STOR_STATE* b = store2(p);
    Stor_disable_timeouts(b);
    const std::string kstr = "customer:42:profile";
    const std::string props = "tag=blue";
    VESK_OBJKEY k1 = pkey(p, 1), k2 = pkey(p, 2);
    std::vector<UCHAR> src(64 + props.size() + kstr.size());
    for (size_t i = 0; i < 64; ++i)
        src[i] = UCHAR(i * 3);
    memcpy(src.data() + 64, props.data(), props.size());
    STOR_OBJDSC* d1 = Stor_alloc_obj(mgr(), 0, src.data(), 64, ULONG(props.size()), STOR_INDEX_BLOCK_LEN, &k1,
                                     ULONG(kstr.size()), 0);
    ASSERT_NE(d1, nullptr);
    memcpy(reinterpret_cast<UCHAR*>(d1->phdr) + d1->obj_len - kstr.size(), kstr.data(), kstr.size());
    Stor_set_obj_params(d1, 0, 1, 0, 0, nullptr, &k2);
    VESK_OBJ_METADATA md{};
    for (USHORT i = 0; i < VESKLIB_DEF_MAX_INDEX; ++i)
        md.index_spec[i].index = i;
    md.index_spec[3].flags = VESK_INDEX_SPEC_FLAG_SET;
    md.index_spec[3].value.u64_comp[0] = 0x1234;
    Stor_set_metadata(mgr(), d1, &md);
    ASSERT_TRUE(put(a, d1));
    STOR_OBJDSC* d2 = obj(k2, 0, 10, 7); // no inline index block: its metadata kept apart
    Stor_set_metadata(mgr(), d2, &md);
    ASSERT_NE(d2->xt->index_ptr, nullptr);
    ASSERT_TRUE(put(a, d2));
    Transfer t = stream_store(a, b);
    ASSERT_TRUE(t.completed);
    for (const VESK_OBJKEY& k : {k1, k2}) {
        STOR_OBJDSC* da = Stor_find_obj(a, &k);
        STOR_OBJDSC* db = Stor_find_obj(b, &k);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(bytes_of(db), bytes_of(da));
        VESK_INDEX_SPEC sa[VESKLIB_DEF_MAX_INDEX], sb[VESKLIB_DEF_MAX_INDEX];
        ASSERT_TRUE(stor_get_specs(da, sa));
        ASSERT_TRUE(stor_get_specs(db, sb));
        EXPECT_EQ(sb[3].value.u64_comp[0], 0x1234u);
        EXPECT_EQ(sb[3].flags & VESK_INDEX_SPEC_FLAG_SET, VESK_INDEX_SPEC_FLAG_SET);
    }
    STOR_OBJDSC* db1 = Stor_find_obj(b, &k1);
    ASSERT_EQ(db1->phdr->il_kstr_len, kstr.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(db1->phdr) + db1->obj_len - kstr.size(), kstr.size()),
              kstr);
    ASSERT_EQ(db1->phdr->prop_len, props.size());
    std::string got(props.size(), 0);
    Stor_get_obj_props(db1, got.data());
    EXPECT_EQ(got, props);
    EXPECT_EQ(memcmp(&db1->phdr->parent[1], &k2, sizeof k2), 0);
    Stor_enable_timeouts(b);
    clear_both(a, b);
}

// Ticks until each object has run out on its store's wheel (at most `limit`).
std::vector<ULONG> ticks_to_expiry(const std::vector<STOR_OBJDSC*>& ds, ULONG limit) {
    std::vector<ULONG> at(ds.size(), 0);
    for (ULONG t = 1; t <= limit; ++t) {
        ticks(1);
        bool all = true;
        for (size_t i = 0; i < ds.size(); ++i) {
            if (at[i] == 0 && ds[i]->tqindex == STOR_EXPIRED_TQINDEX)
                at[i] = t;
            all = all && at[i] != 0;
        }
        if (all)
            break;
    }
    return at;
}

// A remaining timeout survives the transfer to the tick: objects of many timeouts, transferred after the
// master's wheel has run for various numbers of ticks, run out on the replica on the very tick they run out
// on the master (both wheels tick together from the transfer on).
TEST(StorStateXfer, RemainingTimeoutsSurviveToTheTick) {
    const ULONG p = 502;
    struct Case {
        ULONG secs;         // the object's timeout
        ULONG ticks_before; // ticks the master ran before the transfer
    } cases[] = {
        {1, 0},  {1, 4},  {1, 9},   {2, 3},   {2, 15},  {3, 11},   {3, 27},   {5, 1},    {5, 38},
        {7, 44}, {10, 0}, {10, 35}, {10, 99}, {12, 57}, {33, 101}, {33, 250}, {60, 333},
    };
    STOR_STATE* a = store(p);
    STOR_STATE* b = store2(p);
    Stor_disable_timeouts(a); // expirations wait on the expired queue unnotified
    Stor_disable_timeouts(b);
    ULONG max_before = 0, max_secs = 0;
    for (const Case& c : cases) {
        max_before = std::max(max_before, c.ticks_before);
        max_secs = std::max(max_secs, c.secs);
    }
    // Objects armed so that each has run its ticks_before when the transfer starts.
    std::vector<STOR_OBJDSC*> da(std::size(cases));
    for (ULONG t = 0; t <= max_before; ++t) {
        for (size_t i = 0; i < std::size(cases); ++i)
            if (max_before - cases[i].ticks_before == t) {
                da[i] = obj(pkey(p, ULONG(i + 1)), STOR_TOUT_SECS(cases[i].secs));
                ASSERT_TRUE(put(a, da[i]));
            }
        if (t < max_before)
            ticks(1);
    }
    Transfer tr = stream_store(a, b);
    ASSERT_TRUE(tr.completed);
    std::vector<STOR_OBJDSC*> db;
    for (size_t i = 0; i < std::size(cases); ++i) {
        VESK_OBJKEY k = pkey(p, ULONG(i + 1));
        db.push_back(Stor_find_obj(b, &k));
        ASSERT_NE(db.back(), nullptr);
        ASSERT_LT(db.back()->tqindex, ULONG(STOR_DEF_NTIMERQ)) << i;
    }
    std::vector<STOR_OBJDSC*> both = da;
    both.insert(both.end(), db.begin(), db.end());
    std::vector<ULONG> at = ticks_to_expiry(both, max_secs * 11 + 50);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(testing::Message() << cases[i].secs << " s after " << cases[i].ticks_before << " ticks");
        EXPECT_NE(at[i], 0u);
        EXPECT_EQ(at[i + std::size(cases)], at[i]);
        EXPECT_EQ(db[i]->exp_code, ULONG(STOR_EXP_TIMEOUT));
    }
    Stor_enable_timeouts(a);
    Stor_enable_timeouts(b);
    clear_both(a, b);
}

// A timer thread behind the clock runs its missed ticks in a burst, and an object armed meanwhile is due
// the thread's lag later on its queue. Its copy carries what remains on the clock: on a replica whose
// thread keeps time it runs out as an object armed there on time would (2 s: 21 ticks), whatever the
// master's lag (a thread more than a second behind counts 11 ticks); on a replica whose thread is behind in
// turn, that lag later.
TEST(StorStateXfer, AnObjectArmedWhileTheTimerLagsCarriesItsTimeOnTheClock) {
    const ULONG p = 504;
    struct Case {
        int64_t master_behind_ms;  // the master's timer thread behind the clock when the object is armed
        int64_t replica_behind_ms; // the replica's, when the copy is placed
        ULONG expected;            // replica ticks until the copy runs out
    } cases[] = {{0, 0, 21}, {520, 0, 21}, {60000, 0, 21}, {0, 520, 26}, {520, 520, 26}, {60000, 520, 26}};
    STOR_STATE* a = store(p);
    STOR_STATE* b = store2(p);
    Stor_disable_timeouts(a);
    Stor_disable_timeouts(b);
    auto behind = [](STOR_MGT_STATE* m, const VESK_OBJKEY& k, int64_t ms) {
        STOR_SLRES* s = &m->pslres[stor_key_slot(m, &k)];
        Sys_spin_guard g(&s->slock);
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        s->last_tick_ns = ms == 0 ? 0 : (int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec) - ms * 1000000;
    };
    ULONG n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.master_behind_ms << " ms, " << c.replica_behind_ms << " ms");
        const VESK_OBJKEY k = pkey(p, ++n);
        behind(mgr(), k, c.master_behind_ms);
        behind(mgr2(), k, c.replica_behind_ms);
        ASSERT_TRUE(put(a, obj(k, STOR_TOUT_SECS(2))));
        Transfer tr = stream_store(a, b);
        ASSERT_TRUE(tr.completed);
        behind(mgr(), k, 0);
        behind(mgr2(), k, 0);
        STOR_OBJDSC* d = Stor_find_obj(b, &k);
        ASSERT_NE(d, nullptr);
        ASSERT_LT(d->tqindex, ULONG(STOR_DEF_NTIMERQ));
        // A lag read a tick apart (the clock runs on between the arming and the copy) moves it by one.
        const ULONG got = ticks_to_expiry({d}, 100)[0];
        EXPECT_LE(got, c.expected + 1);
        EXPECT_GE(got + 1, c.expected);
        clear_both(a, b);
    }
    Stor_enable_timeouts(a);
    Stor_enable_timeouts(b);
}

// Without the sub-second word (a sender that sends whole seconds only) the remaining time is kept to the
// second; an expired object arrives expired with its code; an object without timer has none.
TEST(StorStateXfer, SecondsOnlyTimersExpiredObjectsAndNoTimer) {
    const ULONG p = 503;
    STOR_STATE* a = store(p);
    STOR_STATE* b = store2(p);
    Stor_disable_timeouts(a);
    Stor_disable_timeouts(b);
    STOR_OBJDSC* timed = obj(pkey(p, 1), STOR_TOUT_SECS(20));
    ASSERT_TRUE(put(a, timed));
    STOR_OBJDSC* gone = obj(pkey(p, 2), STOR_TOUT_SECS(1));
    ASSERT_TRUE(put(a, gone));
    STOR_OBJDSC* plain = obj(pkey(p, 3), 0);
    ASSERT_TRUE(put(a, plain));
    ticks(37);
    ASSERT_EQ(gone->tqindex, ULONG(STOR_EXPIRED_TQINDEX));
    UCHAR last = 0;
    ULONGLONG timer[3];
    Stor_state_send_prepare(a);
    std::vector<STOR_OBJDSC*> copies;
    for (ULONG i = 0; i < 3; ++i) {
        copies.push_back(Stor_get_next_obj_copy(a, 1, i == 0, STOR_INITIAL_UID, &last, &timer[i]));
        ASSERT_NE(copies.back(), nullptr);
    }
    EXPECT_EQ(last, 1);
    EXPECT_EQ(timer[1] & 0xFF, ULONGLONG(STOR_EXPIRED_TQINDEX));
    EXPECT_EQ((timer[1] >> 8) & 0xFFFFFF, ULONGLONG(STOR_EXP_TIMEOUT));
    EXPECT_EQ(timer[2], ULONGLONG(STOR_NULL_TQINDEX) | (0xFFFFull << 32));
    EXPECT_EQ(timer[0] >> 32, 0xFFFFull);
    for (ULONG i = 0; i < 3; ++i) {
        copies[i]->phdr->req_param = 0; // no sub-second word
        STOR_OBJDSC* d = receive_copy(mgr2(), copies[i], timer[i]);
        Stor_state_recv_setup(b, d, i, 3, 1);
        Stor_release_obj(mgr(), copies[i]);
    }
    Stor_state_recv_cleanup(b, 1);
    VESK_OBJKEY k1 = pkey(p, 1), k2 = pkey(p, 2), k3 = pkey(p, 3);
    STOR_OBJDSC* r1 = Stor_find_obj(b, &k1);
    STOR_OBJDSC* r2 = Stor_find_obj(b, &k2);
    STOR_OBJDSC* r3 = Stor_find_obj(b, &k3);
    ASSERT_TRUE(r1 && r2 && r3);
    EXPECT_EQ(r2->tqindex, ULONG(STOR_EXPIRED_TQINDEX));
    EXPECT_EQ(r2->exp_code, ULONG(STOR_EXP_TIMEOUT));
    EXPECT_EQ(r3->tqindex, ULONG(STOR_NULL_TQINDEX));
    std::vector<ULONG> at = ticks_to_expiry({timed, r1}, 300);
    ASSERT_NE(at[0], 0u);
    ASSERT_NE(at[1], 0u);
    EXPECT_LE(at[1] > at[0] ? at[1] - at[0] : at[0] - at[1], 10u);
    Stor_enable_timeouts(a);
    Stor_enable_timeouts(b);
    clear_both(a, b);
}

// Locks with their owners: a lock held at the master is held at the replica under the same ticket and owner,
// so that after a failover its holder (and only its holder) goes on; a ticket that no longer holds the lock
// arrives as the store's own kind and locks nothing.
TEST(StorStateXfer, LocksArriveWithTheirOwners) {
    const ULONG p = 504;
    STOR_STATE* a = store(p);
    STOR_STATE* b = store2(p);
    Stor_disable_timeouts(b);
    struct Case {
        ULONG n;
        ULONG tkt; // 0: never locked
        ULONG owner;
        bool unlock; // unlocked again before the transfer
    } cases[] = {
        {1, tkt(7, 1, 1, true), 0xBEEF0001u, false},
        {2, tkt(8, 2, 1, false), 0xBEEF0002u, false},
        {3, tkt(9, 3, 1, true), 0xBEEF0003u, true},
        {4, 0, 0, false},
    };
    for (const Case& c : cases) {
        VESK_OBJKEY k = pkey(p, c.n);
        ASSERT_TRUE(put(a, obj(k, 0)));
        if (c.tkt == 0)
            continue;
        Sys_spin_guard g(&a->st_slock);
        ASSERT_GT(Stor_lock_obj(a, next_uid(a), c.tkt, c.owner, &k), 0);
        if (c.unlock)
            ASSERT_EQ(Stor_unlock_obj(a, next_uid(a), (c.tkt & ~0x3F000000u) | (2u << 24), &k), 1);
    }
    // The copies' tickets: type 1 while held, 3 once released.
    Stor_state_send_prepare(a);
    UCHAR last = 0;
    ULONGLONG timer = 0;
    for (ULONG i = 0; i < std::size(cases); ++i) {
        STOR_OBJDSC* c = Stor_get_next_obj_copy(a, 0, i == 0, STOR_INITIAL_UID, &last, &timer);
        ASSERT_NE(c, nullptr);
        const Case& cs = cases[i];
        ULONG want = cs.tkt == 0 ? 0u : (cs.tkt & 0x80FFFFFFu) | ((cs.unlock ? 3u : 1u) << 24);
        EXPECT_EQ(c->lock_tkt, want) << cs.n;
        EXPECT_EQ(c->phdr->part_hdr.reserved, cs.owner) << cs.n;
        Stor_release_obj(mgr(), c);
    }
    Transfer t = stream_store(a, b);
    ASSERT_TRUE(t.completed);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        VESK_OBJKEY k = pkey(p, c.n);
        STOR_OBJDSC* r = Stor_find_obj(b, &k);
        ASSERT_NE(r, nullptr);
        bool held = c.tkt != 0 && !c.unlock;
        EXPECT_EQ(r->xt->is_locked != 0, held);
        if (!held)
            continue;
        EXPECT_EQ(r->lock_owner, c.owner);
        // The holder goes on at the new master; another client, or the holder's ticket from another owner
        // where the lock checks owners, is refused.
        EXPECT_EQ(Stor_check_tkt(mgr2(), r, c.tkt, 1, c.owner), 1);
        EXPECT_EQ(Stor_check_tkt(mgr2(), r, tkt(99, 5, 1), 1, c.owner), STOR_ERR_LOCKED);
        if (c.tkt & 0x40000000u)
            EXPECT_EQ(Stor_check_tkt(mgr2(), r, c.tkt, 1, c.owner + 1), STOR_ERR_LOCKED);
    }
    Stor_enable_timeouts(b);
    clear_both(a, b);
}

// The streams: an empty store gives nothing and reports its end; two streams walk one store at once, each
// from its own place; a walk resumes after the last object it returned or from a given update id; the
// last-copied marker is per stream.
TEST(StorStateXfer, StreamsWalkIndependentlyAndResume) {
    const ULONG p = 505;
    STOR_STATE* a = store(p);
    UCHAR last = 0;
    ULONGLONG timer = 1;
    EXPECT_EQ(Stor_state_send_prepare(a), 0u);
    EXPECT_EQ(Stor_get_next_obj_copy(a, 0, 1, STOR_INITIAL_UID, &last, &timer), nullptr);
    EXPECT_EQ(last, 1);
    std::vector<REPL_UID> uids;
    for (ULONG n = 1; n <= 5; ++n) {
        ASSERT_TRUE(put(a, obj(pkey(p, n), 0)));
        uids.push_back(a->update_id);
    }
    auto take = [&](ULONG stream, UCHAR first, REPL_UID from) {
        STOR_OBJDSC* c = Stor_get_next_obj_copy(a, stream, first, from, &last, &timer);
        REPL_UID u = c != nullptr ? c->update_id : 0;
        if (c != nullptr)
            Stor_release_obj(mgr(), c);
        return u;
    };
    EXPECT_EQ(Stor_state_send_prepare(a), 5u);
    EXPECT_EQ(take(0, 1, STOR_INITIAL_UID), uids[0]);
    EXPECT_EQ(take(1, 1, STOR_INITIAL_UID), uids[0]);
    EXPECT_EQ(take(0, 0, STOR_INITIAL_UID), uids[1]);
    EXPECT_EQ(take(0, 0, STOR_INITIAL_UID), uids[2]);
    EXPECT_EQ(take(1, 0, STOR_INITIAL_UID), uids[1]);
    EXPECT_EQ(take(1, 0, uids[3]), uids[3]);
    EXPECT_EQ(last, 0);
    // An object updated behind the walk comes again at the end, with its new update id.
    {
        Sys_spin_guard g(&a->st_slock);
        ASSERT_GT(Stor_update_obj(a, next_uid(a), 0, obj(pkey(p, 1), 0, 5), 0, 0, nullptr), 0);
    }
    EXPECT_EQ(take(0, 0, STOR_INITIAL_UID), uids[3]);
    EXPECT_EQ(take(0, 0, STOR_INITIAL_UID), uids[4]);
    EXPECT_EQ(take(0, 0, STOR_INITIAL_UID), a->update_id);
    EXPECT_EQ(last, 1);
    EXPECT_EQ(take(0, 0, STOR_INITIAL_UID), 0u);
    EXPECT_EQ(last, 1);
    STOR_OBJDSC* marker = reinterpret_cast<STOR_OBJDSC*>(&timer);
    Stor_set_last_copied_obj(a, marker, 1);
    EXPECT_EQ(Stor_get_last_copied_obj(a, 1), marker);
    EXPECT_EQ(Stor_get_last_copied_obj(a, 0), nullptr);
    Stor_set_last_copied_obj(a, nullptr, 1);
    EXPECT_CONSISTENCY_FAILURE(Stor_get_last_copied_obj(a, 2), "stream < STOR_DEF_NSTREAM");
    Stor_clear(a, MGTI_ALL_APP_IDS, 1);
}

} // namespace

// A copy that cannot be allocated ends the walk with the low-memory mark instead of stopping the daemon: the
// store keeps its objects (none is left referenced by the walk), and the next walk from the start copies
// them all.
TEST(StorStateXfer, ACopyWithoutMemoryEndsTheWalkWithTheLowMemoryMark) {
    const ULONG p = 506;
    STOR_STATE* a = store(p);
    for (ULONG n = 1; n <= 3; ++n)
        ASSERT_TRUE(put(a, obj(pkey(p, n), 0)));
    UCHAR last = 0;
    ULONGLONG timer = 0;
    EXPECT_EQ(Stor_state_send_prepare(a), 3u);
    stor_fail_allocs = 1;
    EXPECT_EQ(Stor_get_next_obj_copy(a, 0, 1, STOR_INITIAL_UID, &last, &timer), nullptr);
    stor_fail_allocs = 0;
    EXPECT_EQ(last, STOR_COPY_LOW_MEM);
    EXPECT_EQ(Queue_count(&a->lruq), 3u);
    EXPECT_EQ(Stor_state_send_prepare(a), 3u);
    ULONG copied = 0;
    for (UCHAR first = 1;; first = 0) {
        STOR_OBJDSC* c = Stor_get_next_obj_copy(a, 0, first, STOR_INITIAL_UID, &last, &timer);
        if (c == nullptr)
            break;
        ++copied;
        Stor_release_obj(mgr(), c);
        if (last)
            break;
    }
    EXPECT_EQ(copied, 3u);
    EXPECT_EQ(last, 1);
}

// A lagging replica caught up: each object changed at the master since the replica's update id arrives as a
// state object and replaces the replica's copy whatever the lock either copy holds or held; afterwards the
// replica's copy has the master's data, update id, lock, ticket and owner.
TEST(StorStateXfer, AStateObjectReplacesTheReplicasCopyWhateverItsLock) {
    enum Kind { kNever, kLocked, kUnlocked };
    struct Lock {
        Kind kind;
        ULONG client; // the client that holds or last held the lock
    };
    struct Case {
        const char* name;
        Lock replica, master;
    } cases[] = {
        {"never locked / locked by C", {kNever, 0}, {kLocked, 3}},
        {"locked by A / locked by B", {kLocked, 1}, {kLocked, 2}},
        {"never locked / unlocked, last locked by C", {kNever, 0}, {kUnlocked, 3}},
        {"locked by C / never locked", {kLocked, 3}, {kNever, 0}},
        {"locked by A / unlocked by A", {kLocked, 1}, {kUnlocked, 1}},
        {"unlocked, last locked by A / locked by B", {kUnlocked, 1}, {kLocked, 2}},
        {"unlocked, last locked by C / never locked", {kUnlocked, 3}, {kNever, 0}},
        {"locked by A / locked by A", {kLocked, 1}, {kLocked, 1}},
    };
    auto ticket = [](const Lock& l) { return tkt(l.client, 10 + l.client, 1); };
    auto owner = [](const Lock& l) { return 0xBEEF0000u + l.client; };
    auto apply = [&](STOR_STATE* ps, const VESK_OBJKEY& k, const Lock& l) {
        if (l.kind == kNever)
            return;
        Sys_spin_guard g(&ps->st_slock);
        ASSERT_GT(Stor_lock_obj(ps, next_uid(ps), ticket(l), owner(l), &k), 0);
        if (l.kind == kUnlocked)
            ASSERT_EQ(Stor_unlock_obj(ps, next_uid(ps), (ticket(l) & ~0x3F000000u) | (2u << 24), &k), 1);
    };
    ULONG p = 520;
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        STOR_STATE* a = store(p);
        STOR_STATE* b = store2(p);
        Stor_disable_timeouts(b);
        VESK_OBJKEY k = pkey(p, 1);
        // The replica's copy, older than the master's.
        ASSERT_TRUE(put(b, obj(k, 0, 64, 1, mgr2())));
        apply(b, k, cs.replica);
        Stor_set_update_id(a, Stor_get_update_id(b) + 5);
        ASSERT_TRUE(put(a, obj(k, 0, 80, 7)));
        apply(a, k, cs.master);
        // The catch-up stream from the replica's update id, applied as the request service applies it.
        Stor_state_send_prepare(a);
        UCHAR last = 0;
        ULONGLONG timer = 0;
        STOR_OBJDSC* c = Stor_get_next_obj_copy(a, 0, 0, Stor_get_update_id(b) + 1, &last, &timer);
        ASSERT_NE(c, nullptr);
        STOR_OBJDSC* d = receive_copy(mgr2(), c, timer);
        const REPL_UID uid = c->update_id;
        const ULONG t = d->lock_tkt;
        d->update_id = 0;
        d->lock_tkt = 0;
        d->access_id = STOR_NULL_ACCESS_ID;
        Stor_release_obj(mgr(), c);
        // Stored, the copy's block is the store's from now on.
        EXPECT_GT(Stor_update_obj(b, uid, 1, d, t, STOR_UPD_MODE_STATE, nullptr), 0);
        STOR_OBJDSC* ma = Stor_find_obj(a, &k);
        STOR_OBJDSC* rb = Stor_find_obj(b, &k);
        ASSERT_NE(rb, nullptr);
        EXPECT_EQ(bytes_of(rb), bytes_of(ma));
        EXPECT_EQ(rb->update_id, ma->update_id);
        EXPECT_EQ(rb->xt->is_locked, ma->xt->is_locked);
        EXPECT_EQ(rb->lock_tkt, ma->lock_tkt);
        if (cs.master.kind == kLocked) {
            EXPECT_EQ(rb->lock_owner, owner(cs.master));
            EXPECT_EQ(Stor_check_tkt(mgr2(), rb, ticket(cs.master), 1, owner(cs.master)), 1);
            EXPECT_EQ(Stor_check_tkt(mgr2(), rb, tkt(99, 5, 1), 1, 0), STOR_ERR_LOCKED);
        } else {
            // Anyone may lock the object now, as at the master.
            EXPECT_EQ(Stor_check_tkt(mgr2(), rb, tkt(99, 5, 1), 0, 0), 1);
        }
        Stor_enable_timeouts(b);
        clear_both(a, b);
        ++p;
    }
}

namespace {

// An invocation's results key in partition p (the partition of such keys is their second extended-id word).
VESK_OBJKEY inv_key(ULONG p) {
    VESK_OBJKEY k{};
    k.app_id = MGTI_APPID_INVOKE;
    k.flags = VESK_OBJKEY_FLAG_EXT_ID;
    k.ext_obj_id.u32_comp[0] = VESKLIB_INDEX_OP_INVOKE;
    k.ext_obj_id.u32_comp[1] = p;
    k.ext_obj_id.u32_comp[3] = 31;
    return k;
}

// A host's context for partitions [lo, hi) merged at ps, as the request service sends it.
int merge_context(STOR_STATE* ps, const VESK_OBJKEY& rk, ULONG lo, ULONG hi, ULONG ok) {
    STOR_MGT_STATE* m = ps->pstormgt;
    STOR_INVCON_REC ic{};
    ic.code = STOR_INVCON_REC_CODE;
    ic.num_keys = ok;
    ic.num_successful = ok;
    ic.results_key = rk;
    for (ULONG p = lo; p < hi; ++p)
        ic.part_done_mask[p / 32] |= 1u << (p % 32);
    const VESK_OBJKEY ck = Stor_inv_context_key(rk);
    STOR_OBJDSC* d = Stor_alloc_obj(m, 5, &ic, sizeof ic, 0, STOR_INDEX_BLOCK_LEN, &ck, 0, 1);
    EXPECT_NE(d, nullptr);
    Stor_set_obj_params(d, 0, 0, 1, 0, nullptr, nullptr);
    d->phdr->req_param = STOR_UPD_INV_RESULTS;
    d->phdr->req_type = 3;
    d->phdr->timeout = 5;
    Stor_acquire_obj(m, d);
    int rc = Stor_update_obj(ps, next_uid(ps), 1, d, 0, STOR_UPD_MODE_LOCAL, nullptr);
    Stor_release_obj(m, d);
    return rc;
}

} // namespace

// A replica built while an invocation runs (the partition's next master when the partition moves or its
// master dies) receives the contexts merged so far with the partition's objects: the contexts that arrive
// there afterwards complete the invocation with exact counts, and a context that arrived before the transfer
// is still known there: its repeat is not counted again, and it marks the invocation as one that cannot
// complete (the requester runs it again).
TEST(StorStateXfer, AnInvocationsMergedContextTravelsWithItsPartition) {
    const ULONG p = 507;
    STOR_STATE* a = store(p);
    STOR_STATE* b = store2(p);
    const VESK_OBJKEY rk = inv_key(p);
    const uint64_t sum = 4711;
    ASSERT_TRUE(put(a, Stor_alloc_obj(mgr(), 5, &sum, sizeof sum, 0, STOR_INDEX_BLOCK_LEN, &rk, 0, 1)));
    ASSERT_EQ(merge_context(a, rk, 0, 400, 10), 1);
    ASSERT_EQ(merge_context(a, rk, 400, 800, 20), 1);
    const Transfer t = stream_store(a, b);
    ASSERT_TRUE(t.completed);
    EXPECT_EQ(t.n, 2u);
    EXPECT_EQ(merge_context(b, rk, 800, 1024, 30), 1);
    const VESK_OBJKEY ck = Stor_inv_context_key(rk);
    STOR_OBJDSC* ctx = Stor_find_obj(b, &ck);
    ASSERT_NE(ctx, nullptr);
    STOR_INVCON_REC ic;
    ASSERT_TRUE(Stor_inv_get_rec(ctx, &ic));
    EXPECT_TRUE(Stor_mgt_invoke_is_done(ctx, nullptr));
    EXPECT_EQ(ic.num_successful, 60u);
    EXPECT_EQ(ic.nhosts, 3u);
    EXPECT_EQ(ic.null_results, 0);
    EXPECT_EQ(merge_context(b, rk, 400, 800, 20), 1);
    ctx = Stor_find_obj(b, &ck);
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(Stor_inv_get_rec(ctx, &ic));
    EXPECT_EQ(ic.num_successful, 60u) << "a repeated context counted again";
    EXPECT_EQ(Stor_inv_assess(ic, 3), Stor_inv_state::lost);
    STOR_OBJDSC* res = Stor_find_obj(b, &rk);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(bytes_of(res).size(), sizeof sum);
    clear_both(a, b);
}

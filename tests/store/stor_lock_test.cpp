// Locks under partition lock tickets: locking, refusal of another ticket, unlocking only by the owner, the
// owner check, lock expiry in lock epochs and the update id that every lock and unlock advances; the master's
// decision on a lock request and a replica's copy following its master's new lock.
#include "stor_test_util.h"

namespace {

using namespace stor_test;

constexpr ULONG kLock = 1, kUnlock = 2;

TEST(StorLock, TicketsDecideWhoMayLockAndUnlock) {
    STOR_STATE* ps = store(80);
    VESK_OBJKEY k = pkey(80, 1);
    STOR_OBJDSC* d = obj(k, 0);
    ASSERT_TRUE(put(ps, d));
    const ULONG a = tkt(7, 1, kLock) | 0x80000000u, b = tkt(8, 1, kLock);

    REPL_UID u = next_uid(ps);
    EXPECT_EQ(ULONG(Stor_lock_obj(ps, u, a, 0, &k)), (a & 0x80FFFFFFu));
    EXPECT_EQ(Stor_get_update_id(ps), u);
    EXPECT_TRUE(d->xt->is_locked);
    EXPECT_EQ(d->lock_tkt, a & 0x80FFFFFFu);

    struct Step {
        const char* what;
        ULONG ticket;
        bool lock;
        int expected;
    } steps[] = {
        {"another ticket cannot lock", b, true, STOR_ERR_LOCKED},
        {"another ticket cannot unlock", tkt(8, 1, kUnlock), false, STOR_ERR_LOCKED},
        {"the same ticket locks again", a, true, int(a & 0x80FFFFFFu)},
        {"the owner unlocks", tkt(7, 1, kUnlock), false, 1},
        {"an unlock with the last lock's ticket succeeds again", tkt(7, 1, kUnlock), false, 1},
        {"an unlock with another ticket is refused on an unlocked object", tkt(9, 1, kUnlock), false,
         STOR_ERR_LOCKED},
        {"another ticket locks the unlocked object", b, true, int(b & 0x80FFFFFFu)},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        REPL_UID uid = next_uid(ps);
        int rc = s.lock ? Stor_lock_obj(ps, uid, s.ticket, 0, &k) : Stor_unlock_obj(ps, uid, s.ticket, &k);
        EXPECT_EQ(rc, s.expected);
        // The update id moves whether or not the request succeeds.
        EXPECT_EQ(Stor_get_update_id(ps), uid);
    }
    EXPECT_TRUE(d->xt->is_locked);

    // Requests of other kinds: a write must carry the last lock's ticket, a read without a ticket passes.
    STOR_MGT_STATE* m = mgr();
    EXPECT_EQ(Stor_check_tkt(m, d, 0, 1, 0), 1);
    EXPECT_EQ(Stor_check_tkt(m, d, tkt(8, 1, 3), 1, 0), 1);
    EXPECT_EQ(Stor_check_tkt(m, d, tkt(7, 1, 3), 0, 0), STOR_ERR_LOCKED);

    VESK_OBJKEY absent = pkey(80, 99);
    EXPECT_EQ(Stor_lock_obj(ps, next_uid(ps), a, 0, &absent), STOR_ERR_NO_OBJ);
    EXPECT_EQ(Stor_unlock_obj(ps, next_uid(ps), tkt(7, 1, kUnlock), &absent), STOR_ERR_NO_OBJ);
    EXPECT_EQ(remove(ps, k), 1);
}

TEST(StorLock, OwnerCheckedLocks) {
    STOR_STATE* ps = store(81);
    VESK_OBJKEY k = pkey(81, 1);
    ASSERT_TRUE(put(ps, obj(k, 0)));
    ASSERT_GT(Stor_lock_obj(ps, next_uid(ps), tkt(3, 2, kLock), 0x55, &k), 0);
    EXPECT_EQ(Stor_lock_obj(ps, next_uid(ps), tkt(3, 2, kLock, true), 0x55, &k), int(tkt(3, 2, 0)));
    EXPECT_EQ(Stor_lock_obj(ps, next_uid(ps), tkt(3, 2, kLock, true), 0x56, &k), STOR_ERR_LOCKED);
    EXPECT_EQ(Stor_lock_obj(ps, next_uid(ps), tkt(3, 2, kLock, true), 0, &k), STOR_ERR_LOCKED);
    EXPECT_EQ(remove(ps, k), 1);
}

TEST(StorLock, UpdateIdsWrapAndNeverGoBack) {
    STOR_STATE* ps = store(82);
    VESK_OBJKEY k = pkey(82, 1);
    ASSERT_TRUE(put(ps, obj(k, 0)));
    Stor_set_update_id(ps, 0xFFFFFFFF);
    EXPECT_GT(Stor_lock_obj(ps, 0, tkt(1, 1, kLock), 0, &k), 0);
    EXPECT_EQ(Stor_get_update_id(ps), 0u);
    EXPECT_CONSISTENCY_FAILURE(Stor_unlock_obj(ps, 0, tkt(1, 1, kUnlock), &k), "REPL_UID_LT");
    EXPECT_EQ(remove(ps, k), 1);
}

// With a lock timeout of 10 seconds the slot's lock epoch advances every 5 ticks; a lock lapses when the
// epoch reaches the 21st after the one it was taken in, 10.1 to 10.5 seconds later. Locking again starts
// the count again; a lapsed lock keeps its ticket for the next unlock.
TEST(StorLock, LocksLapseAfter21LockEpochs) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(83);
    VESK_OBJKEY k = pkey(83, 1);
    STOR_OBJDSC* d = obj(k, 0);
    ASSERT_TRUE(put(ps, d));
    STOR_SLRES* s = &m->pslres[d->slri];
    ASSERT_EQ(s->lock_ival, 500u);
    const ULONG t = tkt(4, 9, kLock);

    ASSERT_GT(Stor_lock_obj(ps, next_uid(ps), t, 0, &k), 0);
    EXPECT_EQ(d->xt->lock_exp_epoch, s->lock_epoch + 21);
    ticks(50);
    ASSERT_GT(Stor_lock_obj(ps, next_uid(ps), t, 0, &k), 0); // renewed
    uint64_t expected = 5 - s->lock_ticks + 20 * 5;
    EXPECT_GE(expected, 101u);
    EXPECT_LE(expected, 105u);
    ticks(expected - 1);
    EXPECT_TRUE(d->xt->is_locked);
    ticks(1);
    EXPECT_FALSE(d->xt->is_locked);
    EXPECT_FALSE(Stor_lock_linked(d));
    EXPECT_EQ(d->lock_tkt, t & 0x80FFFFFFu);
    EXPECT_EQ(Stor_lock_obj(ps, next_uid(ps), tkt(5, 1, kLock), 0, &k), int(tkt(5, 1, 0)));
    EXPECT_EQ(remove(ps, k), 1);
}

// A replica's copy still locked under the previous ticket (its lapse runs on its own clock) follows the
// master's new lock: the previous lock is let go, so the new lock and the write under it are taken. A copy
// unlocked, or locked under the same ticket, or an absent object is left as it is.
TEST(StorLock, AReplicaCopyFollowsTheMastersNewLock) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(85);
    VESK_OBJKEY k = pkey(85, 1), absent = pkey(85, 2);
    STOR_OBJDSC* d = obj(k, 0);
    ASSERT_TRUE(put(ps, d));
    const ULONG old_lock = tkt(4, 1, kLock), new_lock = tkt(6, 1, kLock);
    ASSERT_GT(Stor_lock_obj(ps, next_uid(ps), old_lock, 0, &k), 0);
    // Without it the copy refuses both the master's lock and the write that carries it.
    EXPECT_EQ(Stor_lock_obj(ps, next_uid(ps), new_lock, 0, &k), STOR_ERR_LOCKED);
    EXPECT_EQ(Stor_check_tkt(m, d, tkt(6, 1, 3), 1, 0), STOR_ERR_LOCKED);
    EXPECT_EQ(Stor_follow_master_lock(ps, tkt(4, 1, kLock), 0, &k), 0); // the same ticket: kept
    EXPECT_EQ(Stor_follow_master_lock(ps, new_lock, 0, &absent), 0);
    EXPECT_EQ(Stor_follow_master_lock(ps, tkt(6, 1, kUnlock), 0, &k), 0); // only a lock replaces a lock
    EXPECT_TRUE(d->xt->is_locked);
    EXPECT_EQ(Stor_follow_master_lock(ps, new_lock, 0, &k), 1);
    EXPECT_FALSE(d->xt->is_locked);
    EXPECT_FALSE(Stor_lock_linked(d));
    EXPECT_EQ(Stor_lock_obj(ps, next_uid(ps), new_lock, 0, &k), int(tkt(6, 1, 0)));
    EXPECT_EQ(Stor_check_tkt(m, d, tkt(6, 1, 3), 1, 0), 1);
    EXPECT_EQ(Stor_follow_master_lock(ps, new_lock, 0, &k), 0); // already the master's lock
    EXPECT_TRUE(d->xt->is_locked);
    EXPECT_EQ(remove(ps, k), 1);
}

// The master decides a lock request with its own copy's ticket check, changing nothing, and grants exactly
// the locks the lock itself grants there. A replica's copy whose earlier lock has not lapsed yet follows a
// lock its master granted: the lock it holds gives way whenever it would refuse the master's.
TEST(StorLock, TheMasterDecidesALockAndAReplicaCopyFollowsIt) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(86);
    const ULONG held = tkt(4, 1, kLock), owner = 0x55;
    struct Case {
        const char* what;
        bool lapsed; // the held lock has lapsed at the master
        ULONG ticket, owner;
        int master;
    } cases[] = {
        {"another ticket while held", false, tkt(6, 1, kLock), 0, STOR_ERR_LOCKED},
        {"another ticket once lapsed", true, tkt(6, 1, kLock), 0, 1},
        {"the held ticket", false, held, 0, 1},
        {"owner checked by another owner while held", false, tkt(4, 1, kLock, true), 0x56, STOR_ERR_LOCKED},
        {"owner checked by another owner once lapsed", true, tkt(4, 1, kLock, true), 0x56, 1},
        {"owner checked by the owner", false, tkt(4, 1, kLock, true), owner, 1},
    };
    ULONG i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++i;
        const VESK_OBJKEY k = pkey(86, i), copy = pkey(86, 100 + i);
        STOR_OBJDSC* d = obj(k, 0);
        STOR_OBJDSC* r = obj(copy, 0);
        ASSERT_TRUE(put(ps, d));
        ASSERT_TRUE(put(ps, r));
        ASSERT_GT(Stor_lock_obj(ps, next_uid(ps), held, owner, &k), 0);
        ASSERT_GT(Stor_lock_obj(ps, next_uid(ps), held, owner, &copy), 0);
        if (c.lapsed)
            Stor_disarm_lock_expiry(m, d); // as the master's lock clock lets it go
        const REPL_UID uid = Stor_get_update_id(ps);
        const UCHAR was_locked = d->xt->is_locked;
        EXPECT_EQ(Stor_check_lock(ps, c.ticket, c.owner, &k), c.master);
        EXPECT_EQ(Stor_get_update_id(ps), uid);
        EXPECT_EQ(d->xt->is_locked, was_locked);
        EXPECT_EQ(d->lock_tkt, held & 0x80FFFFFFu);
        const int at_master = Stor_lock_obj(ps, next_uid(ps), c.ticket, c.owner, &k);
        EXPECT_EQ(at_master > 0 ? 1 : at_master, c.master) << "the decision is the lock's own";
        if (at_master > 0) {
            // The replica's copy, still locked, follows the lock its master granted.
            Stor_follow_master_lock(ps, c.ticket, c.owner, &copy);
            EXPECT_EQ(Stor_lock_obj(ps, next_uid(ps), c.ticket, c.owner, &copy), at_master);
            EXPECT_TRUE(r->xt->is_locked);
            EXPECT_EQ(r->lock_owner, c.owner);
        }
        EXPECT_EQ(remove(ps, k), 1);
        EXPECT_EQ(remove(ps, copy), 1);
    }
    VESK_OBJKEY absent = pkey(86, 99);
    EXPECT_EQ(Stor_check_lock(ps, held, 0, &absent), 1) << "left to the lock, which finds no object";
}

// What an object's lock means for an update is decided on the master's copy as the update leaves the
// master's queue, and every copy follows that answer. An update without a ticket keeps the lock with a fresh
// expiry while it holds: a replica whose copy of the lock has not lapsed yet lets it go with the master's,
// one whose copy lapsed first keeps it as the master does. An update under an owner-checked lock ticket (a
// put that locks) passes the lock only once it has lapsed: the replica applies it, or refuses it, as the
// master does. Left to each copy's own lock clock, the replica would keep a lock the master let go (and every
// later update would keep it again), lose one the master holds, or apply an update the master refuses.
TEST(StorLock, AnUpdateMeetsTheLockAsTheMasterDecided) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* at_master = store(88);
    STOR_STATE* at_replica = store(89);
    const ULONG held = tkt(4, 1, kLock), put_lock = tkt(4, 1, kLock, true);
    struct Case {
        const char* what;
        bool master_locked, replica_locked; // whether each copy's lock has not lapsed yet
        ULONG ticket, flags;                // the update's ticket and its own request flags
    } cases[] = {
        {"both locked, new block", true, true, 0, 0},
        {"lapsed at the master only, new block", false, true, 0, 0},
        {"lapsed at the replica only, new block", true, false, 0, 0},
        {"lapsed at both, new block", false, false, 0, 0},
        {"lapsed at the master only, metadata only", false, true, 0, STOR_UPD_METADATA},
        {"lapsed at the replica only, metadata only", true, false, 0, STOR_UPD_METADATA},
        {"put that locks, lapsed at the master only", false, true, put_lock, 0},
        {"put that locks, lapsed at the replica only", true, false, put_lock, 0},
    };
    ULONG i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++i;
        const VESK_OBJKEY km = pkey(88, i), kr = pkey(89, i);
        const VESK_OBJKEY keys[2] = {km, kr};
        STOR_OBJDSC* copies[2] = {obj(km, STOR_TOUT_SECS(100)), obj(kr, STOR_TOUT_SECS(100))};
        STOR_STATE* stores[2] = {at_master, at_replica};
        const bool locked[2] = {c.master_locked, c.replica_locked};
        for (int h = 0; h < 2; ++h) {
            ASSERT_TRUE(put(stores[h], copies[h]));
            ASSERT_GT(Stor_lock_obj(stores[h], next_uid(stores[h]), held, 0, &keys[h]), 0);
            if (!locked[h])
                Stor_disarm_lock_expiry(m, copies[h]); // as that host's lock clock lets it go
        }
        // The master's answer, recorded in the request it sends on.
        STOR_OBJDSC* reqs[2] = {obj(km, STOR_TOUT_SECS(100), 100, 7), obj(kr, STOR_TOUT_SECS(100), 100, 7)};
        reqs[0]->phdr->part_hdr.lock_tkt.ulong_val = c.ticket;
        reqs[0]->phdr->req_param = c.flags | STOR_UPD_LOCK_GRANTED; // whatever came in is not the answer
        Stor_decide_update_lock(at_master, reqs[0]->phdr);
        // Without a ticket: the lock is kept while it holds; the put passes it once it has lapsed.
        const bool yes = c.ticket == 0 ? c.master_locked : !c.master_locked;
        const ULONG answer = reqs[0]->phdr->req_param & (STOR_UPD_LOCK_DECIDED | STOR_UPD_LOCK_GRANTED);
        EXPECT_EQ(answer, STOR_UPD_LOCK_DECIDED | (yes ? STOR_UPD_LOCK_GRANTED : 0u));
        EXPECT_EQ(reqs[0]->phdr->req_param & ~answer, c.flags);
        reqs[1]->phdr->req_param = reqs[0]->phdr->req_param;
        const bool applied = c.ticket == 0 || yes;
        for (int h = 0; h < 2; ++h) {
            SCOPED_TRACE(h == 0 ? "at the master" : "at the replica");
            STOR_SLRES* s = &m->pslres[copies[h]->slri];
            int rc;
            {
                Sys_spin_guard g(&stores[h]->st_slock);
                rc = Stor_update_obj(stores[h], next_uid(stores[h]), 0, reqs[h], c.ticket,
                                     STOR_UPD_MODE_LOCAL, nullptr);
            }
            STOR_OBJDSC* now = Stor_find_obj(stores[h], &keys[h]);
            ASSERT_NE(now, nullptr);
            if (applied) {
                EXPECT_GT(rc, 0);
                const bool locked_after = c.ticket != 0 || c.master_locked;
                EXPECT_EQ(bool(now->xt->is_locked), locked_after);
                EXPECT_EQ(Stor_lock_linked(now), locked_after);
                if (locked_after) {
                    EXPECT_EQ(now->xt->lock_exp_epoch, s->lock_epoch + 21) << "a fresh expiry";
                }
            } else {
                EXPECT_EQ(rc, STOR_ERR_LOCKED);
                EXPECT_EQ(now, copies[h]) << "refused: the stored object stays";
            }
            EXPECT_EQ(now->lock_tkt, held & 0x80FFFFFFu) << "a lapse or a let-go lock keeps its ticket";
            if (now != reqs[h]) {
                EXPECT_EQ(Stor_free_obj(m, reqs[h]), 1); // a request not stored stays its caller's
            }
            EXPECT_EQ(remove(stores[h], keys[h]), 1);
        }
    }
    // Unlocks, writes under a ticket (checked alike on every copy, lapsed or not), requests whose object
    // the update settles elsewhere and creates under a ticket carry no answer; an update without one (a
    // state transfer, another site's copy) goes by the copy's own lock.
    const VESK_OBJKEY k = pkey(88, 50), absent = pkey(88, 51);
    ASSERT_TRUE(put(at_master, obj(k, 0)));
    ASSERT_GT(Stor_lock_obj(at_master, next_uid(at_master), held, 0, &k), 0);
    STOR_OBJDSC* r = obj(k, 0);
    const struct {
        VESK_OBJKEY key;
        ULONG tkt, flags;
    } undecided[] = {{k, tkt(4, 1, kUnlock), 0},
                     {k, tkt(4, 1, 3), 0},
                     {k, 0, STOR_UPD_QRY_MERGE},
                     {k, 0, STOR_UPD_REPL_APPID},
                     {absent, held, 0}};
    for (const auto& u : undecided) {
        r->phdr->key = u.key;
        r->phdr->part_hdr.lock_tkt.ulong_val = u.tkt;
        r->phdr->req_param = u.flags | STOR_UPD_LOCK_DECIDED;
        Stor_decide_update_lock(at_master, r->phdr);
        EXPECT_EQ(r->phdr->req_param, u.flags) << std::hex << u.tkt;
    }
    r->phdr->key = k;
    r->phdr->part_hdr.lock_tkt.ulong_val = 0;
    r->phdr->req_param = 0;
    {
        Sys_spin_guard g(&at_master->st_slock);
        EXPECT_GT(Stor_update_obj(at_master, next_uid(at_master), 0, r, 0, STOR_UPD_MODE_LOCAL, nullptr), 0);
    }
    EXPECT_TRUE(Stor_find_obj(at_master, &k)->xt->is_locked);
    EXPECT_EQ(remove(at_master, k), 1);
}

// A lock's expiry lives in the descriptor's block of rarely used parts, made by the first lock. Every path
// that takes a lock refuses it as low memory when that block cannot be had, before it changes anything: the
// object stays unlocked and untouched, the request's own object comes back to its caller, and the same
// request succeeds once memory is there.
TEST(StorLock, ALockWhoseExpiryCannotBeKeptIsRefused) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(87);
    const ULONG t = tkt(7, 3, kLock), stored = t & 0x80FFFFFFu;
    struct Case {
        const char* what;
        bool stored_before; // an object is under the key before the request
        ULONG tkt_before;   // its last lock's ticket (an object a state transfer brought keeps one)
        bool brings_new;    // the request brings an object of its own
        std::function<int(const VESK_OBJKEY&, STOR_OBJDSC*)> request;
    } cases[] = {
        {"lock", true, 0, false,
         [&](const VESK_OBJKEY& k, STOR_OBJDSC*) { return Stor_lock_obj(ps, next_uid(ps), t, 0, &k); }},
        {"locking read", true, 0, false,
         [&](const VESK_OBJKEY& k, STOR_OBJDSC*) {
             STOR_OBJDSC* got = nullptr;
             ULONG len = 0;
             const int rc = Stor_read_obj(ps, t, 0, 0, 0, 0, k, &got, &len, nullptr, nullptr);
             if (got != nullptr)
                 Stor_release_store_obj(ps, got);
             return rc;
         }},
        {"locking touch", true, 0, false,
         [&](const VESK_OBJKEY& k, STOR_OBJDSC*) { return Stor_touch_obj(ps, t, 0, 0, nullptr, k); }},
        {"create that locks", false, 0, true,
         [&](const VESK_OBJKEY&, STOR_OBJDSC* d) {
             Sys_spin_guard g(&ps->st_slock);
             return Stor_store_obj(ps, next_uid(ps), d, t);
         }},
        {"put that creates and locks", false, 0, true,
         [&](const VESK_OBJKEY&, STOR_OBJDSC* d) {
             Sys_spin_guard g(&ps->st_slock);
             return Stor_update_obj(ps, next_uid(ps), 1, d, t, STOR_UPD_MODE_LOCAL, nullptr);
         }},
        {"update that renews the last lock", true, stored, true,
         [&](const VESK_OBJKEY&, STOR_OBJDSC* d) {
             Sys_spin_guard g(&ps->st_slock);
             return Stor_update_obj(ps, next_uid(ps), 0, d, t, STOR_UPD_MODE_LOCAL, nullptr);
         }},
    };
    ULONG i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VESK_OBJKEY k = pkey(87, ++i);
        STOR_OBJDSC* before = nullptr;
        if (c.stored_before) {
            ASSERT_TRUE(put(ps, before = obj(k, STOR_TOUT_SECS(100))));
            before->lock_tkt = c.tkt_before;
        }
        STOR_SLRES* s = &m->pslres[k.obj_id.u32_comp[0] % m->nslr];
        const ULONG locks = Queue_count(&s->lockq), nobj = ps->nobj;
        STOR_OBJDSC* d = c.brings_new ? obj(k, 0) : nullptr;
        stor_fail_xt_at = 1;
        EXPECT_EQ(c.request(k, d), STOR_ERR_LOW_MEM);
        EXPECT_EQ(stor_fail_xt_at, 0) << "the block was asked for";
        stor_fail_xt_at = 0;
        EXPECT_EQ(Stor_find_obj(ps, &k), before);
        EXPECT_EQ(ps->nobj, nobj);
        EXPECT_EQ(Queue_count(&s->lockq), locks);
        if (before != nullptr) {
            EXPECT_EQ(Stor_objdsc_xt_if(before), nullptr);
            EXPECT_FALSE(before->xt->is_locked);
            EXPECT_EQ(before->lock_tkt, c.tkt_before);
        }
        if (d != nullptr) {
            EXPECT_EQ(d->status, ULONG(STOR_OBJ_ALLOC)); // the caller's, to try again
            EXPECT_FALSE(Stor_obj_hashed(d));
        }
        const int again = c.request(k, d);
        EXPECT_GT(again, 0);
        STOR_OBJDSC* now = Stor_find_obj(ps, &k);
        ASSERT_NE(now, nullptr);
        EXPECT_TRUE(now->xt->is_locked);
        EXPECT_TRUE(Stor_lock_linked(now));
        EXPECT_EQ(now->lock_tkt, stored);
        EXPECT_EQ(Queue_count(&s->lockq), locks + 1);
        EXPECT_EQ(remove(ps, k), 1);
        EXPECT_EQ(Queue_count(&s->lockq), locks);
    }
}

TEST(StorLock, RemovalDropsTheLock) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(84);
    VESK_OBJKEY k = pkey(84, 1);
    STOR_OBJDSC* d = obj(k, 0);
    ASSERT_TRUE(put(ps, d));
    ASSERT_GT(Stor_lock_obj(ps, next_uid(ps), tkt(1, 1, kLock), 0, &k), 0);
    ULONG locked = Queue_count(&m->pslres[d->slri].lockq);
    EXPECT_EQ(remove(ps, k), 1);
    EXPECT_EQ(Queue_count(&m->pslres[pkey(84, 1).obj_id.u32_comp[0] % m->nslr].lockq), locked - 1);
}

// A proxy is locked only after its master copy is fetched: the first lock starts the synchronisation.
TEST(StorLock, ProxiesSynchroniseBeforeTheyLock) {
    STOR_STATE* ps = store(85);
    VESK_OBJKEY k = pkey(85, 1);
    STOR_OBJDSC* d = obj(k, 0);
    d->phdr->is_proxy = 1;
    ASSERT_TRUE(put(ps, d));
    EXPECT_EQ(Stor_lock_obj(ps, next_uid(ps), tkt(1, 1, kLock), 0, &k), STOR_ERR_PROXY_SYNC);
    EXPECT_EQ(d->phdr->rem_sync_pend, 1);
    EXPECT_EQ(Stor_lock_obj(ps, next_uid(ps), tkt(1, 1, kLock), 0, &k), STOR_ERR_PROXY_PENDING);
    EXPECT_FALSE(d->xt->is_locked);
    EXPECT_EQ(remove(ps, k), 1);
}

} // namespace

// The timer wheel on a clock the test drives: the tick on which timeouts run out, moves between queues,
// restarts of sliding timeouts, the longest timeout, notifications and their repetition, replica stores,
// packed timer state and LRU recycling.
#include "stor_test_util.h"

#include <atomic>
#include <set>

namespace {

using namespace stor_test;

std::vector<Ev> expirations(STOR_STATE* ps) {
    std::vector<Ev> r;
    for (const Ev& e : Events::get().of(ps))
        if (e.code == STOR_EVT_EXPIRED)
            r.push_back(e);
    return r;
}

// Ticks one at a time until pred holds; the number of ticks, or limit + 1.
uint64_t ticks_until(const std::function<bool()>& pred, uint64_t limit) {
    for (uint64_t n = 1; n <= limit; ++n) {
        ticks(1);
        if (pred())
            return n;
    }
    return limit + 1;
}

// A timeout of T seconds runs through the queues of its set bits, smallest first, each waited for its
// period of 10 << j ticks and one tick more.
uint64_t wheel_ticks(ULONG t) {
    uint64_t n = 0;
    for (ULONG j = 0; j < 22; ++j)
        if (t & (1u << j))
            n += (10ull << j) + 1;
    return n;
}

TEST(StorTimer, TimeoutsRunOutOnTheirTick) {
    struct Case {
        ULONG secs;
        uint64_t expected;
    } cases[] = {{1, 11}, {2, 21}, {3, 32}, {6, 62}, {10, 102}, {5, 52}};
    STOR_STATE* ps = store(60);
    ULONG n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secs);
        EXPECT_EQ(wheel_ticks(c.secs), c.expected);
        Events::get().clear();
        VESK_OBJKEY k = pkey(60, ++n);
        STOR_OBJDSC* d = obj(k, STOR_TOUT_SECS(c.secs));
        ASSERT_TRUE(put(ps, d));
        EXPECT_EQ(d->tqindex, __builtin_ctz(c.secs));
        uint64_t got = ticks_until([&] { return !expirations(ps).empty(); }, 200);
        EXPECT_EQ(got, c.expected);
        std::vector<Ev> ev = expirations(ps);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].subcode, STOR_EXP_TIMEOUT);
        EXPECT_EQ(ev[0].value, 0u);
        EXPECT_TRUE(VESK_OBJKEY_IS_EQ(ev[0].key, k));
        EXPECT_TRUE(VESK_OBJKEY_IS_NULL(ev[0].key2));
        EXPECT_EQ(d->tqindex, STOR_EXPIRED_TQINDEX);
        EXPECT_EQ(d->exp_code, STOR_EXP_TIMEOUT);
        EXPECT_EQ(d->hdld, 1);
        EXPECT_EQ(remove(ps, k), 1);
    }
}

// One timer thread ticks every slot: objects of partitions that fall in each slot, armed together, run out
// together on their tick, and every slot's tick count moves with each tick.
TEST(StorTimer, EverySlotRunsOutOnTheSameTick) {
    STOR_MGT_STATE* m = mgr();
    ASSERT_GT(m->nslr, 1u);
    std::vector<STOR_STATE*> stores;
    std::vector<VESK_OBJKEY> keys;
    std::vector<ULONGLONG> base;
    std::set<ULONG> slots;
    Events::get().clear();
    for (ULONG i = 0; i < m->nslr; ++i) {
        STOR_STATE* ps = store(700 + i);
        VESK_OBJKEY k = pkey(700 + i, 1);
        STOR_OBJDSC* d = obj(k, STOR_TOUT_SECS(1));
        ASSERT_TRUE(put(ps, d));
        slots.insert(stor_slot(m, d)->slri);
        stores.push_back(ps);
        keys.push_back(k);
        base.push_back(__atomic_load_n(&m->pslres[i].nticks, __ATOMIC_ACQUIRE));
    }
    EXPECT_EQ(slots.size(), size_t(m->nslr));
    auto expired = [&] {
        size_t n = 0;
        for (STOR_STATE* ps : stores)
            n += expirations(ps).size();
        return n;
    };
    ticks(wheel_ticks(1) - 1);
    EXPECT_EQ(expired(), 0u);
    ticks(1);
    EXPECT_EQ(expired(), size_t(m->nslr));
    for (ULONG i = 0; i < m->nslr; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expirations(stores[i]).size(), 1u);
        EXPECT_EQ(__atomic_load_n(&m->pslres[i].nticks, __ATOMIC_ACQUIRE), base[i] + wheel_ticks(1));
        EXPECT_EQ(remove(stores[i], keys[i]), 1);
    }
}

// A 6-second timeout waits 21 ticks in the 2-second queue, then 41 in the 4-second queue: the tick that
// moves it up has already advanced the 4-second queue, so it waits that queue's full period and one tick,
// as a freshly armed entry does.
TEST(StorTimer, SixSecondsMoveUpAfter21TicksAndRunOutAfter62) {
    STOR_STATE* ps = store(61);
    Events::get().clear();
    VESK_OBJKEY k = pkey(61, 1);
    STOR_OBJDSC* d = obj(k, STOR_TOUT_SECS(6));
    ASSERT_TRUE(put(ps, d));
    EXPECT_EQ(d->tqindex, 1u);
    ticks(20);
    EXPECT_EQ(d->tqindex, 1u);
    ticks(1);
    EXPECT_EQ(d->tqindex, 2u);
    EXPECT_EQ(d->timeout, 6u);
    ticks(40);
    EXPECT_EQ(d->tqindex, 2u);
    EXPECT_TRUE(expirations(ps).empty());
    ticks(1);
    EXPECT_EQ(d->tqindex, STOR_EXPIRED_TQINDEX);
    EXPECT_EQ(expirations(ps).size(), 1u);
    EXPECT_EQ(remove(ps, k), 1);
}

// A timer thread that fell behind the clock runs its missed ticks in a burst. An object armed while it is
// behind must still wait its whole timeout on the clock: it is due the thread's lag in whole ticks later
// than one armed on time, and never earlier.
TEST(StorTimer, AnObjectArmedWhileTheTimerLagsWaitsTheLagMore) {
    struct Case {
        int64_t behind_ms; // how far the last tick's deadline lies behind the clock when the object is armed
        uint64_t expected; // ticks until it runs out (2 s: 21 on time)
    } cases[] = {{0, 21}, {50, 21}, {550, 26}, {980, 30}, {60000, 32}};
    STOR_STATE* ps = store(62);
    ULONG n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behind_ms);
        Events::get().clear();
        VESK_OBJKEY k = pkey(62, ++n);
        STOR_OBJDSC* d = obj(k, STOR_TOUT_SECS(2));
        STOR_SLRES* s = stor_slot(mgr(), d);
        {
            // As the wall clock's tick would leave it; the test clock's next tick records no deadline again.
            Sys_spin_guard g(&s->slock);
            timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            s->last_tick_ns =
                c.behind_ms == 0 ? 0 : (int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec) - c.behind_ms * 1000000;
        }
        ASSERT_TRUE(put(ps, d));
        uint64_t got = ticks_until([&] { return !expirations(ps).empty(); }, 200);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(remove(ps, k), 1);
    }
}

// A lock (or an unlock) restarts a sliding timeout from its full length; an absolute timeout runs on.
TEST(StorTimer, SlidingTimeoutsRestartOnAccess) {
    STOR_STATE* ps = store(62);
    Events::get().clear();
    VESK_OBJKEY ks = pkey(62, 1), ka = pkey(62, 2);
    STOR_OBJDSC* ds = obj(ks, STOR_TOUT_SECS(2));
    STOR_OBJDSC* da = obj(ka, STOR_TOUT_SECS(2));
    Stor_set_obj_params(da, STOR_TIMEOUT_ABSOLUTE, 1, 0, 0, nullptr, nullptr);
    ASSERT_TRUE(put(ps, ds));
    ASSERT_TRUE(put(ps, da));
    ticks(15);
    for (const VESK_OBJKEY& k : {ks, ka})
        ASSERT_GT(Stor_lock_obj(ps, next_uid(ps), tkt(1, 1, 1), 0, &k), 0);
    ticks(6);
    std::vector<Ev> ev = expirations(ps);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(ev[0].key, ka));
    ticks(14);
    EXPECT_EQ(expirations(ps).size(), 1u);
    ticks(1); // 21 ticks after the lock
    EXPECT_EQ(expirations(ps).size(), 2u);
    EXPECT_EQ(remove(ps, ks), 1);
    EXPECT_EQ(remove(ps, ka), 1);
}

// The longest timeout visits every queue. Ticks in which nothing of the slot is due only move the queue
// epochs, so the test moves them in one step up to the tick before each move.
TEST(StorTimer, LongestTimeoutVisitsAll22Queues) {
    STOR_MGT_STATE* m = new_manager();
    STOR_STATE* ps = store(63, m);
    STOR_SLRES* s = &m->pslres[63 % m->nslr];
    Events::get().clear();
    VESK_OBJKEY k = pkey(63, 1);
    STOR_OBJDSC* d = obj(k, STOR_TOUT_SECS(STOR_DEF_MAX_TIMEOUT), 10, 0, m);
    ASSERT_TRUE(put(ps, d));
    uint64_t total = 0;
    for (ULONG j = 0; j < STOR_DEF_NTIMERQ; ++j) {
        SCOPED_TRACE(j);
        ASSERT_EQ(d->tqindex, j);
        LONGLONG wait = d->epoch - s->timerq[j].cur_epoch;
        EXPECT_EQ(wait, (10ll << j) + 1);
        {
            Sys_spin_guard g(&s->slock);
            for (STOR_TIMERQ& tq : s->timerq)
                tq.cur_epoch += wait - 1;
        }
        ticks(1);
        total += uint64_t(wait);
    }
    EXPECT_EQ(d->tqindex, STOR_EXPIRED_TQINDEX);
    EXPECT_EQ(total, wheel_ticks(STOR_DEF_MAX_TIMEOUT));
    EXPECT_EQ(total, 41943052u);
    EXPECT_EQ(expirations(ps).size(), 1u);
}

TEST(StorTimer, ExpiringTwiceChangesNothing) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(64);
    VESK_OBJKEY k = pkey(64, 1);
    STOR_OBJDSC* d = obj(k, STOR_TOUT_SECS(8));
    ASSERT_TRUE(put(ps, d));
    ULONG nexp = m->nexpired;
    EXPECT_EQ(Stor_expire_enq(m, d, STOR_EXP_REQUEST), 1);
    EXPECT_EQ(Link_qp(&d->tlink), &m->pslres[d->slri].expired_pendq);
    EXPECT_EQ(Stor_expire_enq(m, d, STOR_EXP_LRU), 0);
    EXPECT_EQ(d->exp_code, STOR_EXP_REQUEST);
    EXPECT_EQ(m->nexpired, nexp + 1);
    EXPECT_EQ(remove(ps, k), 1);
    EXPECT_EQ(m->nexpired, nexp);
}

// Notifications: counts, a placeholder's 100, the repetition asked for by Stor_reexpire_by_key at the next
// walk of the expired queue, and the handled expiration re-armed.
TEST(StorTimer, NotificationsAndTheirRepetition) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(65);
    Events::get().clear();
    VESK_OBJKEY kp = pkey(65, 1), kr = pkey(65, 2), kh = pkey(65, 3);
    STOR_OBJDSC* dp = obj(kp, STOR_TOUT_SECS(1));
    dp->phdr->obj_flags |= STOR_OBJFLAGS_PLACEHOLDER;
    STOR_OBJDSC* dr = obj(kr, STOR_TOUT_SECS(1));
    STOR_OBJDSC* dh = obj(kh, STOR_TOUT_SECS(1));
    for (STOR_OBJDSC* d : {dp, dr, dh})
        ASSERT_TRUE(put(ps, d));
    ticks(11);
    std::vector<Ev> ev = expirations(ps);
    ASSERT_EQ(ev.size(), 3u);
    for (const Ev& e : ev)
        EXPECT_EQ(e.value, VESK_OBJKEY_IS_EQ(e.key, kp) ? 100u : 0u);

    Events::get().clear();
    Stor_reexpire_by_key(ps, &kr);
    Stor_reexpire_by_key(ps, &kp);
    Stor_deq_expiredq_by_key(ps, &kh);
    EXPECT_EQ(dh->tqindex, 0u);
    EXPECT_EQ(dr->hdld, 0);
    auto count_of = [&](const VESK_OBJKEY& k) {
        std::vector<ULONG> v;
        for (const Ev& e : expirations(ps))
            if (VESK_OBJKEY_IS_EQ(e.key, k))
                v.push_back(e.value);
        return v;
    };
    uint64_t n = ticks_until([&] { return !count_of(kr).empty() && !count_of(kp).empty(); }, 700);
    EXPECT_LE(n, STOR_RENOTIFY_TICKS);
    EXPECT_EQ(count_of(kr), std::vector<ULONG>{1});
    EXPECT_EQ(count_of(kp), std::vector<ULONG>{100});
    // The handled one was back on its own timer and ran out again, a new expiration.
    EXPECT_EQ(count_of(kh), std::vector<ULONG>{0});
    EXPECT_EQ(dh->tqindex, STOR_EXPIRED_TQINDEX);
    for (const VESK_OBJKEY& k : {kp, kr, kh})
        EXPECT_EQ(remove(ps, k), 1);
    EXPECT_EQ(m->nexpired, 0u);
}

// An object with dependents is reported with its own key as the second key.
TEST(StorTimer, ExpirationNamesDependents) {
    STOR_STATE* ps = store(66);
    Events::get().clear();
    VESK_OBJKEY k = pkey(66, 1);
    VESK_OBJKEY dep = stor_key_in_space(k, STOR_APPID_SPACE_DEPEND);
    ASSERT_TRUE(put(ps, obj(k, STOR_TOUT_SECS(1))));
    VESK_OBJKEY child = pkey(66, 2);
    ASSERT_EQ(Stor_depend_add(ps, next_uid(ps), &k, &child), 1);
    ASSERT_NE(Stor_find_obj(ps, &dep), nullptr);
    ticks(11);
    std::vector<Ev> ev = expirations(ps);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(ev[0].key2, k));
    EXPECT_EQ(remove(ps, k), 1);
    EXPECT_EQ(remove(ps, dep), 1);
}

// On a replica store an object expired by LRU is not notified; the next walk of the expired queue puts it
// back on its timer.
TEST(StorTimer, ReplicaStoresRearmLruExpirationsSilently) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(67);
    Stor_disable_timeouts(ps);
    Events::get().clear();
    VESK_OBJKEY k = pkey(67, 1);
    STOR_OBJDSC* d = obj(k, STOR_TOUT_SECS(200));
    ASSERT_TRUE(put(ps, d));
    EXPECT_EQ(
        Stor_update_timeout_and_expired_state(ps, d, Stor_pack_timer_state(23, STOR_EXP_LRU, 0xFF, 0xFF)), 1);
    Stor_notify_expired(m, d->slri);
    EXPECT_EQ(Link_qp(&d->tlink), &m->pslres[d->slri].expiredq);
    uint64_t n = ticks_until([&] { return d->tqindex != STOR_EXPIRED_TQINDEX; }, 700);
    EXPECT_LE(n, STOR_RENOTIFY_TICKS);
    EXPECT_EQ(d->tqindex, 3u); // 200 = 8 + 64 + 128
    EXPECT_EQ(d->timeout, 200u);
    EXPECT_TRUE(expirations(ps).empty());
    EXPECT_EQ(remove(ps, k), 1);
    Stor_enable_timeouts(ps);
}

// The packed timer state carries an object's place in the wheel to another store: the copy runs out within
// a second of the original, and an expiration arrives with its code.
TEST(StorTimer, PackedStateRoundTripThroughTheWheel) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* master = store(68);
    STOR_STATE* replica = store(69);
    Stor_disable_timeouts(replica);
    Events::get().clear();
    VESK_OBJKEY k = pkey(68, 1), kr = pkey(69, 1);
    STOR_OBJDSC* d = obj(k, STOR_TOUT_SECS(10));
    ASSERT_TRUE(put(master, d));
    ticks(35);
    ASSERT_EQ(d->tqindex, 3u); // 10 = 2 + 8: 21 ticks in queue 1, now in queue 3
    STOR_SLRES* s = &m->pslres[d->slri];
    // Residual: epochs still to wait in the queue in whole seconds, plus the bits above the queue.
    ULONG residual =
        ULONG((d->epoch - s->timerq[d->tqindex].cur_epoch) / 10) + (d->timeout & ~((2u << d->tqindex) - 1));
    EXPECT_EQ(residual, 6u);
    ULONGLONG state = Stor_pack_timer_state(d->tqindex, residual, 0xFF, 0xFF);
    EXPECT_EQ(state & 0xFF, 3u);
    EXPECT_EQ((state >> 8) & 0xFFFFFF, 6u);

    STOR_OBJDSC* r = obj(kr, STOR_TOUT_SECS(10));
    ASSERT_TRUE(put(replica, r));
    EXPECT_EQ(Stor_update_timeout_and_expired_state(replica, r, state), 0);
    EXPECT_EQ(r->timeout, 6u);
    Stor_enable_timeouts(replica);
    uint64_t t_master = ticks_until([&] { return !expirations(master).empty(); }, 200);
    uint64_t t_replica = t_master + ticks_until([&] { return !expirations(replica).empty(); }, 200);
    EXPECT_LE(t_replica > t_master ? t_replica - t_master : t_master - t_replica, 10u);

    // An expired state arrives as an expiration with the same code.
    VESK_OBJKEY k2 = pkey(69, 2);
    STOR_OBJDSC* r2 = obj(k2, STOR_TOUT_SECS(30));
    ASSERT_TRUE(put(replica, r2));
    EXPECT_EQ(Stor_update_timeout_and_expired_state(replica, r2, Stor_pack_timer_state(23, 3, 0xFF, 0xFF)),
              1);
    EXPECT_EQ(r2->exp_code, STOR_EXP_REQUEST);

    // A remaining time beyond the header's timeout is cut to it.
    VESK_OBJKEY k3 = pkey(69, 3);
    STOR_OBJDSC* r3 = obj(k3, STOR_TOUT_SECS(30));
    ASSERT_TRUE(put(replica, r3));
    EXPECT_EQ(Stor_update_timeout_and_expired_state(replica, r3, Stor_pack_timer_state(5, 100, 0xFF, 0xFF)),
              0);
    EXPECT_EQ(r3->timeout, 30u);
    EXPECT_EQ(r3->tqindex, 1u);
    for (const VESK_OBJKEY& x : {kr, k2, k3})
        EXPECT_EQ(remove(replica, x), 1);
    EXPECT_EQ(remove(master, k), 1);
}

TEST(StorTimer, ReceivedTimerStatesAreCheckedBeforeUse) {
    struct Case {
        ULONG i, v, ic, vc;
        bool valid;
    } cases[] = {
        {0, 1, 0xFF, 0xFF, true},   {21, 0x3FFFFF, 0xFF, 0xFF, true},
        {22, 0, 0xFF, 0xFF, true},  {23, 19, 0xFF, 0xFF, true},
        {3, 5, 2, 7, true},         {3, 5, 23, 8, true},
        {0, 0, 0xFF, 0xFF, false},  {5, 0x400000, 0xFF, 0xFF, false},
        {23, 0, 0xFF, 0xFF, false}, {23, 20, 0xFF, 0xFF, false},
        {24, 1, 0xFF, 0xFF, false}, {0xFF, 1, 0xFF, 0xFF, false},
        {3, 5, 4, 0, false},        {3, 5, 23, 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.i << " " << c.v << " " << c.ic << " " << c.vc);
        EXPECT_EQ(Stor_timer_state_valid(Stor_pack_timer_state(c.i, c.v, c.ic, c.vc)), c.valid);
    }
}

// Crossing the LRU threshold asks for recycling; once it is on, the store expires the least recently used
// objects that allow it, in LRU order, until the memory asked for is freed.
TEST(StorTimer, LruRecyclingWhenTheThresholdIsCrossed) {
    MgtArgs a;
    a.high_limit = 4 << 20;
    a.lru_threshold = 50;
    STOR_MGT_STATE* m = new_manager(a);
    STOR_STATE* ps = store(70, m);
    Events::get().clear();
    // Recycling starts once the store is filled: with it on, every create would already recycle.
    std::atomic<bool> crossed{false};
    Events::get().set_hook([&crossed](const Ev& e) {
        if (e.code == STOR_EVT_LRU_START)
            crossed = true;
    });
    std::vector<VESK_OBJKEY> keys;
    const ULONG size = 16000;
    while (!crossed) {
        VESK_OBJKEY k = pkey(70, ULONG(keys.size()) + 1);
        STOR_OBJDSC* d = obj(k, STOR_TOUT_SECS(600), size, 0, m);
        if (keys.size() == 1)
            d->phdr->allow_lru = 0; // never recycled
        ASSERT_TRUE(put(ps, d));
        keys.push_back(k);
        ASSERT_LT(keys.size(), 1000u);
    }
    Events::get().set_hook(nullptr);
    Stor_mgt_start_lru_recycling(m);
    EXPECT_GE(m->cur_mem + 1184ull * m->nobjdsc, m->lru_mem);
    // Using the first object moves it to the LRU tail.
    ASSERT_GT(Stor_lock_obj(ps, next_uid(ps), tkt(2, 1, 1), 0, &keys[0]), 0);
    {
        Sys_spin_guard g(&ps->st_slock);
        Stor_expire_LRU(ps, 3 * size);
    }
    std::vector<Ev> ev = expirations(ps);
    ASSERT_EQ(ev.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ev[i].subcode, STOR_EXP_LRU);
        EXPECT_TRUE(VESK_OBJKEY_IS_EQ(ev[i].key, keys[i + 2])) << i;
    }
    for (const VESK_OBJKEY& k : keys)
        EXPECT_EQ(remove(ps, k), 1);
}

// Slot 0 compares the wall clock every 10 ticks: a second that took more than 4 is recorded as a delay and
// raised as STOR_EVT 15; 4 seconds, or a clock that went back, are not.
TEST(StorTimer, ClockJumpsOnSlotZeroRaiseTheirEvent) {
    STOR_MGT_STATE* m = new_manager();
    ticks(10); // the first check only remembers the clock
    auto jumps = [] {
        ULONG n = 0;
        for (const Ev& e : Events::get().of(nullptr))
            n += e.code == STOR_EVT_TIMER_DELAY;
        return n;
    };
    Events::get().clear();
    struct Step {
        LONG secs;
        ULONG ndelays;
    } steps[] = {{0, 0}, {4, 0}, {5, 1}, {-3, 1}, {30, 2}};
    ULONG before = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.secs);
        ManualClock::get().add_secs(ULONG(s.secs));
        ticks(9);
        EXPECT_EQ(m->ndelays, before); // seen on the tenth tick only
        ticks(1);
        EXPECT_EQ(m->ndelays, s.ndelays);
        before = s.ndelays;
    }
    EXPECT_EQ(m->max_tmr_delay, 30u);
    EXPECT_GE(jumps(), 2u);
}

// Waits with a deadline until pred holds.
template <typename P> bool eventually(P pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// In simulation mode the timer thread runs one tick of every slot per signal and none without; when the mode
// ends it goes back to the clock's pace.
TEST(StorTimer, SimulationModeTicksOncePerSignal) {
    STOR_MGT_STATE* m = new_manager();
    std::vector<ULONGLONG> base(m->nslr);
    for (ULONG i = 0; i < m->nslr; ++i)
        base[i] = m->pslres[i].nticks;
    auto all_at = [&](ULONGLONG d) {
        return [&, d] {
            for (ULONG i = 0; i < m->nslr; ++i)
                if (__atomic_load_n(&m->pslres[i].nticks, __ATOMIC_ACQUIRE) != base[i] + d)
                    return false;
            return true;
        };
    };
    Stor_mgt_set_sim_state(m, 1);
    ManualClock::get().release(1); // the tick each thread waited for; then each waits for a signal
    ASSERT_TRUE(eventually(all_at(1)));
    for (ULONGLONG k = 2; k <= 4; ++k) {
        EXPECT_TRUE(all_at(k - 1)()); // nothing ran without a signal
        EXPECT_EQ(Stor_mgt_signal_sim_interval(m), 1);
        ASSERT_TRUE(eventually(all_at(k)));
    }
    Stor_mgt_set_sim_state(m, 0);
    ASSERT_TRUE(eventually(all_at(5)));
    ticks(1); // paced by the clock again
    EXPECT_TRUE(all_at(6)());
}

} // namespace

// Many threads create, read, lock, update and remove objects of a few partitions while the timer threads
// expire objects and lapse locks and the request service's stand-in removes what expired. Afterwards every
// counter of memory and descriptors is back where it started and every queue is empty: nothing leaked,
// nothing was freed twice, and no reader saw another object's bytes.
#include "stor_test_util.h"

#include <random>

namespace {

using namespace stor_test;

constexpr ULONG kParts = 8, kFirstPart = 200, kKeys = 64, kThreads = 8, kOps = 20000;
// At most this many operations per worker and tick: an object then outlives a few ticks before the next
// operation on its key replaces or removes it, so timeouts run out however the machine shares its
// processors between the workers and the ticker.
constexpr ULONG kOpsPerTick = 20;

// The object of key number n carries bytes n, n + 1, ... so a reader can tell it is the right one.
UCHAR fill_of(const VESK_OBJKEY& k) {
    return UCHAR(k.obj_id.u32_comp[1] * 7);
}

struct Worker {
    STOR_MGT_STATE* m;
    ULONG id;
    std::mt19937 rng;
    ULONG bad_reads = 0;

    STOR_STATE* ps(ULONG p) { return &m->store[kFirstPart + p]; }
    ULONG pick(ULONG n) { return rng() % n; }

    ULONG timeout() {
        ULONG r = pick(4);
        return r == 0 ? 0 : STOR_TOUT_SECS(r);
    }

    void create(STOR_STATE* s, const VESK_OBJKEY& k) {
        STOR_OBJDSC* d = obj(k, timeout(), 50 + pick(2000), fill_of(k), m);
        if (!put(s, d)) {
            EXPECT_EQ(Stor_free_obj(m, d), 1);
        }
    }

    void read(STOR_STATE* s, const VESK_OBJKEY& k) {
        STOR_OBJDSC* d = nullptr;
        ULONG len = 0;
        if (Stor_acquire_obj_by_key(s, &d, &len, &k) != 1)
            return;
        UCHAR b[2];
        stor_obj_read(d, STOR_HDR_LEN + 1, b, 2);
        if (!VESK_OBJKEY_IS_EQ(d->phdr->key, k) || b[0] != UCHAR(fill_of(k) + 1) ||
            b[1] != UCHAR(fill_of(k) + 2) || len != d->obj_len)
            bad_reads++;
        Stor_release_store_obj(s, d);
    }

    void lock(STOR_STATE* s, const VESK_OBJKEY& k) {
        Sys_spin_guard g(&s->st_slock);
        int rc = Stor_lock_obj(s, next_uid(s), tkt(id + 1, 1, 1), 0, &k);
        if (rc > 0 && pick(2) == 0) {
            EXPECT_EQ(Stor_unlock_obj(s, next_uid(s), tkt(id + 1, 1, 2), &k), 1);
        }
    }

    // An update replaces the stored object by a new one when the lock allows it.
    void update(STOR_STATE* s, const VESK_OBJKEY& k) {
        STOR_OBJDSC* d = obj(k, timeout(), 50 + pick(2000), fill_of(k), m);
        Sys_spin_guard g(&s->st_slock);
        STOR_OBJDSC* old = Stor_find_obj(s, &k);
        if (old == nullptr || Stor_check_tkt(m, old, tkt(id + 1, 1, 3), 1, 0) != 1) {
            EXPECT_EQ(Stor_free_obj(m, d), 1);
            return;
        }
        Stor_unstore_obj(s, old, 1);
        EXPECT_TRUE(put(s, d));
    }

    // kOps operations, and on until the timer threads have run min_ticks ticks meanwhile, so that
    // expirations and lapsing locks always interleave with the operations.
    void run(const std::atomic<uint64_t>& ticks_run, uint64_t min_ticks) {
        for (ULONG i = 0; i < kOps || ticks_run.load() < min_ticks; ++i) {
            while (i > ticks_run.load() * kOpsPerTick)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            STOR_STATE* s = ps(pick(kParts));
            VESK_OBJKEY k = pkey(s->store_id, pick(kKeys));
            switch (pick(6)) {
            case 0:
            case 1:
                create(s, k);
                break;
            case 2:
                read(s, k);
                break;
            case 3:
                lock(s, k);
                break;
            case 4:
                update(s, k);
                break;
            case 5:
                remove(s, k);
                break;
            }
        }
    }
};

// The request service's answer to an expiration: remove the object when it is still the expired one.
void remove_expired(const Ev& e) {
    if (e.code != STOR_EVT_EXPIRED)
        return;
    STOR_STATE* s = e.pstor;
    Sys_spin_guard g(&s->st_slock);
    STOR_OBJDSC* d = Stor_find_obj(s, &e.key);
    if (d == nullptr)
        return;
    bool expired;
    {
        Sys_spin_guard gs(&s->pstormgt->pslres[d->slri].slock);
        expired = d->tqindex == STOR_EXPIRED_TQINDEX;
    }
    if (expired)
        Stor_unstore_obj(s, d, 1);
}

TEST(StorStress, ConcurrentOperationsLeaveNothingBehind) {
    STOR_MGT_STATE* m = new_manager();
    for (ULONG p = 0; p < kParts; ++p)
        store(kFirstPart + p, m);
    const ULONG nalloc = m->nalloc, nobjdsc = m->nobjdsc, nrcv = m->nrcv_frames;
    const ULONGLONG cur_mem = m->cur_mem, obj_space = m->obj_space;
    Events::get().clear();
    std::atomic<ULONG> expirations{0};
    Events::get().set_hook([&](const Ev& e) {
        if (e.code == STOR_EVT_EXPIRED)
            expirations++;
        remove_expired(e);
    });

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> nticks{0};
    std::thread ticker([&] {
        while (!stop) {
            ticks(1);
            nticks++;
        }
    });
    std::vector<Worker> workers;
    for (ULONG t = 0; t < kThreads; ++t)
        workers.push_back(Worker{m, t, std::mt19937(t + 1)});
    std::vector<std::thread> th;
    for (Worker& w : workers)
        th.emplace_back([&w, &nticks] { w.run(nticks, 150); });
    for (auto& x : th)
        x.join();
    stop = true;
    ticker.join();
    Events::get().set_hook(nullptr);
    EXPECT_GT(nticks.load(), 100u);
    EXPECT_GT(expirations.load(), 0u);
    for (const Worker& w : workers)
        EXPECT_EQ(w.bad_reads, 0u);

    for (ULONG p = 0; p < kParts; ++p) {
        STOR_STATE* s = &m->store[kFirstPart + p];
        Stor_clear(s, MGTI_ALL_APP_IDS, 1);
        EXPECT_EQ(s->nobj, 0u);
        EXPECT_EQ(s->ntimed, 0u);
        EXPECT_EQ(s->nuntimed, 0u);
        EXPECT_EQ(s->nmem, 0u);
        EXPECT_TRUE(Queue_empty(&s->updq));
        EXPECT_TRUE(Queue_empty(&s->lruq));
    }
    EXPECT_EQ(m->nalloc, nalloc);
    EXPECT_EQ(m->nobjdsc, nobjdsc);
    EXPECT_EQ(m->nrcv_frames, nrcv);
    EXPECT_EQ(m->cur_mem, cur_mem);
    EXPECT_EQ(m->obj_space, obj_space);
    EXPECT_EQ(m->nexpired, 0u);
    for (ULONG i = 0; i < m->nslr; ++i) {
        STOR_SLRES* s = &m->pslres[i];
        for (STOR_TIMERQ& tq : s->timerq)
            EXPECT_TRUE(Queue_empty(&tq.q));
        EXPECT_TRUE(Queue_empty(&s->expiredq));
        EXPECT_TRUE(Queue_empty(&s->expired_pendq));
        EXPECT_TRUE(Queue_empty(&s->lockq));
        EXPECT_TRUE(Queue_empty(&s->objq));
    }
}

} // namespace

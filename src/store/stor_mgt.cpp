// stor_mgt: the store manager. Owns the slot resources and their descriptor pools, the memory accounting of
// every object block and the four memory thresholds with their events, and the manager's statistics. An
// object belongs to the slot of its partition; descriptors come from per-slot blocks of 4096, so requests of
// different partitions take different slot locks, and an idle block stays at least 30 seconds so that bursts
// of removes and creates do not churn memory. A slot takes its first block with its first object: a block is
// 4.8 MB, and an empty daemon holds no descriptors.
#include "store/stor_int.h"
#include "store/stor_repl.h"

#include "common/mgt_params.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

volatile ULONG stor_mem_objdsc = 0;
UCHAR stor_ignore_key_appid = 0;

const char* const stor_status_str[5] = {"NUL", "ALLOC", "STOR", "ZOMB", "COPY"};

namespace {

// Queue and lock ids.
constexpr ULONG kMgtLockId = 814, kSlotLockId = 804, kSlotLock2Id = 815;
constexpr ULONG kCacheqId = 807, kStorqId = 809, kKcmFreeqId = 814, kKcmUsedqId = 815, kSpareqId = 826;
constexpr ULONG kFreeDscqId = 818, kExpiredqId = 805, kExpiredPendqId = 811, kLockqId = 806, kObjqId = 812;
constexpr ULONG kFreeMmfqId = 816, kFreeMbqId = 819, kMmfHashqId = 817, kTimerqId = 810;
constexpr LONGLONG kTimerEpochStart = -256;
constexpr unsigned kMaxSlots = 512;

} // namespace

// Descriptor block: the memory-block header, then the descriptors. A block comes from the heap as zeroed
// pages it has not touched; its descriptors are made ready one at a time as they are first handed out, from
// `fresh` on, so that a slot's block costs memory only as far as the slot uses it (a slot makes its first
// with its first object).
struct STOR_DSCBLOCK {
    SYS_MEMBLOCK mb;
    ULONG fresh; // descriptors from here on have never been handed out
    STOR_OBJDSC dsc[STOR_DEF_INCROBJDSC];
};

namespace {

STOR_DSCBLOCK* dscblock_of(STOR_OBJDSC* pdsc) {
    SYS_ASSERT(pdsc->membi < STOR_DEF_INCROBJDSC);
    STOR_OBJDSC* first = pdsc - pdsc->membi;
    auto* pblk =
        reinterpret_cast<STOR_DSCBLOCK*>(reinterpret_cast<char*>(first) - offsetof(STOR_DSCBLOCK, dsc));
    SYS_ASSERT(pblk->mb.code == SYS_MEMBLOCK_CODE);
    return pblk;
}

// A new descriptor block for the slot, none of its descriptors handed out yet; it becomes the slot's fresh
// block. Null when memory is short. Caller holds the slot lock (or is the start-up).
STOR_DSCBLOCK* dscblock_new(STOR_SLRES* pslr) {
    auto* pblk = static_cast<STOR_DSCBLOCK*>(Sys_malloc(sizeof(STOR_DSCBLOCK), STOR_ORIGIN_DSCBLOCK));
    if (pblk == nullptr)
        return nullptr;
    Link_init(&pblk->mb.link);
    pblk->mb.code = SYS_MEMBLOCK_CODE;
    pblk->mb.alloc = 1;
    pblk->mb.free_after = stor_clock->time_secs() + STOR_DSCBLOCK_IDLE_SECS;
    pblk->mb.num = 0;
    pblk->fresh = 0;
    pslr->fresh_blk = pblk;
    Sys_atomic_add_ulong(&stor_mem_objdsc, STOR_DSCBLOCK_ACCT_LEN);
    return pblk;
}

// The next never-used descriptor of the slot's fresh block, and its block; null when the slot has none left.
// Caller holds the slot lock. The descriptor is made ready by dscblock_ready once the lock is given up: the
// first touch of its page faults it in, and other requests of the slot must not wait for that.
STOR_OBJDSC* dscblock_take_fresh(STOR_SLRES* pslr, STOR_DSCBLOCK** ppblk) {
    STOR_DSCBLOCK* pblk = pslr->fresh_blk;
    if (pblk == nullptr)
        return nullptr;
    STOR_OBJDSC* pdsc = &pblk->dsc[pblk->fresh];
    if (++pblk->fresh == STOR_DEF_INCROBJDSC)
        pslr->fresh_blk = nullptr;
    *ppblk = pblk;
    return pdsc;
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Fresh descriptors are handed out in order; the stretch of the block they reach next is faulted in by one
// call per kPrefaultLen, not one fault per page (a fault costs far more than its share of one call,
// markedly so in a virtual machine), and no more than that stretch is made resident ahead of use.
constexpr size_t kPrefaultLen = 64 * 1024;

void dscblock_prefault(STOR_DSCBLOCK* pblk, STOR_OBJDSC* pdsc) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(pblk);
    const uintptr_t at = reinterpret_cast<uintptr_t>(pdsc);
    const uintptr_t end = base + sizeof *pblk;
    // The descriptor that first reaches a new stretch faults it in (and the rest of the stretch it starts in).
    if (pdsc != pblk->dsc && (at - base) / kPrefaultLen == (at - sizeof *pdsc - base) / kPrefaultLen)
        return;
    const uintptr_t ps = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t from = at & ~(ps - 1);
    const uintptr_t to = std::min(end, base + ((at - base) / kPrefaultLen + 1) * kPrefaultLen) & ~(ps - 1);
    // Older systems lack the call: the pages then fault in one by one as before.
    if (to > from)
        (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

// Resets and numbers a descriptor dscblock_take_fresh handed out. No lock needed: nothing else reaches the
// descriptor, and its block, which counts it in use, is not made idle meanwhile.
void dscblock_ready(STOR_SLRES* pslr, STOR_DSCBLOCK* pblk, STOR_OBJDSC* pdsc) {
    dscblock_prefault(pblk, pdsc);
    // A never-used descriptor is all zeros or given up (code 0, its other bytes no longer read). Writing
    // it before anything reads it makes the first touch of a fresh page a write: a read first would map
    // the shared zero page, and the write after it would copy that page and flush the translation of every
    // processor running one of the daemon's threads.
    std::memset(static_cast<void*>(pdsc), 0, sizeof *pdsc);
    Stor_objdsc_reset(pdsc);
    pdsc->membi = ULONG(pdsc - pblk->dsc);
    pdsc->slri = pslr->slri;
}

// A block none of whose descriptors is in use gives the pages of those it handed out back at once: they
// leave the free list and the block hands out from its start again (code 0 makes each ready anew, where
// the pages went as zeros and where they stayed), so that removed objects' descriptors do not hold memory
// until the block's own release. Caller holds the slot lock.
void dscblock_idle(STOR_SLRES* pslr, STOR_DSCBLOCK* pblk) {
    const ULONG used = pblk->fresh;
    for (ULONG d = 0; d < used; ++d) {
        Link_unlink(&pblk->dsc[d].link);
        pblk->dsc[d].code = 0;
    }
    pblk->fresh = 0;
    if (pslr->fresh_blk == nullptr)
        pslr->fresh_blk = pblk;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(&pblk->dsc[0]) + page - 1) & ~(page - 1);
    const uintptr_t to = reinterpret_cast<uintptr_t>(&pblk->dsc[used]) & ~(page - 1);
    if (to > from)
        madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

UCHAR sw_get(const UCHAR* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
void sw_set(UCHAR* p, UCHAR v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// Memory that drives the thresholds: the object bytes and what the store counts per descriptor, so that many
// small objects cannot outgrow the limits unseen.
ULONGLONG mem_used(STOR_MGT_STATE* m) {
    return Sys_atomic_load_ulonglong(&m->cur_mem) +
           ULONGLONG(Sys_atomic_load_ulong(&m->nobjdsc)) * STOR_OBJDSC_ACCT_LEN;
}

ULONGLONG pct_of(ULONGLONG high, ULONG pct) {
    return high / 100 * std::max<ULONG>(pct, STOR_MIN_THRESHOLD_PCT);
}

// Rising memory: the high limit (2), the LRU threshold (4), the replication-suspension threshold (7), each
// raised once per crossing; the switches change under the manager lock so that concurrent allocations
// agree on who crossed. The notices due, as bits 1 << STOR_EVT.
ULONG rising_notices(STOR_MGT_STATE* m) {
    ULONGLONG used = mem_used(m);
    bool hm = used >= Sys_atomic_load_ulonglong(&m->high_limit) && !sw_get(&m->hm_reached);
    bool lru = m->lru_threshold <= 99 && used >= Sys_atomic_load_ulonglong(&m->lru_mem) &&
               !sw_get(&m->lru_on) && !sw_get(&m->lru_start_req);
    bool repl = used >= Sys_atomic_load_ulonglong(&m->repl_mem) && !sw_get(&m->repl_susp_on) &&
                !sw_get(&m->repl_susp_start_req);
    if (!hm && !lru && !repl)
        return 0;
    {
        Sys_spin_guard g(&m->mgt_slock);
        if (hm && !m->hm_reached)
            sw_set(&m->hm_reached, 1);
        else
            hm = false;
        if (lru && !m->lru_on && !m->lru_start_req) {
            sw_set(&m->lru_start_req, 1);
            sw_set(&m->lru_stop_req, 0);
        } else {
            lru = false;
        }
        if (repl && !m->repl_susp_on && !m->repl_susp_start_req) {
            sw_set(&m->repl_susp_start_req, 1);
            sw_set(&m->repl_susp_stop_req, 0);
        } else {
            repl = false;
        }
    }
    return (hm ? 1u << STOR_EVT_HIGH_MEM : 0u) | (lru ? 1u << STOR_EVT_LRU_START : 0u) |
           (repl ? 1u << STOR_EVT_REPL_SUSP_START : 0u);
}

void thresholds_rising(STOR_MGT_STATE* m) {
    stor_raise_notices(m, rising_notices(m));
}

// Falling memory: the low limit (3), below the LRU threshold (5), below the suspension threshold (8). The
// notices due, as bits 1 << STOR_EVT.
ULONG falling_notices(STOR_MGT_STATE* m) {
    ULONGLONG used = mem_used(m);
    bool low = sw_get(&m->hm_reached) && used <= Sys_atomic_load_ulonglong(&m->low_limit);
    bool lru = m->lru_threshold <= 99 && used < Sys_atomic_load_ulonglong(&m->lru_mem) &&
               !sw_get(&m->lru_stop_req) && sw_get(&m->lru_on);
    bool repl = used < Sys_atomic_load_ulonglong(&m->repl_mem) && !sw_get(&m->repl_susp_stop_req) &&
                sw_get(&m->repl_susp_on);
    if (!low && !lru && !repl)
        return 0;
    {
        Sys_spin_guard g(&m->mgt_slock);
        if (low && m->hm_reached)
            sw_set(&m->hm_reached, 0);
        else
            low = false;
        if (lru && !m->lru_stop_req && m->lru_on) {
            sw_set(&m->lru_start_req, 0);
            sw_set(&m->lru_stop_req, 1);
        } else {
            lru = false;
        }
        if (repl && !m->repl_susp_stop_req && m->repl_susp_on) {
            sw_set(&m->repl_susp_start_req, 0);
            sw_set(&m->repl_susp_stop_req, 1);
        } else {
            repl = false;
        }
    }
    return (low ? 1u << STOR_EVT_LOW_MEM : 0u) | (lru ? 1u << STOR_EVT_LRU_STOP : 0u) |
           (repl ? 1u << STOR_EVT_REPL_SUSP_STOP : 0u);
}

void thresholds_falling(STOR_MGT_STATE* m) {
    stor_raise_notices(m, falling_notices(m));
}

// ---- initialisation steps
// --------------------------------------------------------------------------------------

void init_check_args(STOR_MGT_STATE* m, PROT_STATE* pprot, ULONG host_id, ULONG lru_threshold,
                     ULONG repl_threshold, UCHAR hash_tbl_factor, UCHAR lock_timeout) {
    SYS_ASSERT(m != nullptr);
    SYS_ASSERT(pprot != nullptr);
    SYS_ASSERT(host_id != 0);
    SYS_ASSERT(lru_threshold <= 100);
    SYS_ASSERT(repl_threshold <= 100);
    SYS_ASSERT(hash_tbl_factor >= MGTI_MIN_HASH_TBL_FACTOR && hash_tbl_factor <= MGTI_MAX_HASH_TBL_FACTOR);
    SYS_ASSERT(lock_timeout >= MGTI_MIN_LOCK_TIMEOUT && lock_timeout <= MGTI_MAX_LOCK_TIMEOUT);
}

void init_thresholds(STOR_MGT_STATE* m, ULONGLONG high_limit) {
    ULONGLONG high = high_limit != 0 ? high_limit : STOR_DEF_HIGH_LIMIT;
    Sys_atomic_store_ulonglong(&m->high_limit, high);
    Sys_atomic_store_ulonglong(&m->low_limit, high / 100 * STOR_LOW_LIMIT_PCT);
    Sys_atomic_store_ulonglong(&m->lru_mem, pct_of(high, m->lru_threshold));
    Sys_atomic_store_ulonglong(&m->repl_mem, pct_of(high, m->repl_threshold));
    Sys_trace(0, "Local store's high memory limit %lld B, low memory threshold %lld (%d %%)\n",
              (long long)high, (long long)m->low_limit, (int)STOR_LOW_LIMIT_PCT);
    Sys_trace(0, "Local store's LRU threshold memory: %lld B (%d %%)\n", (long long)m->lru_mem,
              (int)m->lru_threshold);
    Sys_trace(0, "Local store's threshold memory for replication suspension: %lld B (%d %%)\n",
              (long long)m->repl_mem, (int)m->repl_threshold);
}

void init_slot(STOR_MGT_STATE* m, STOR_SLRES* s, ULONG slri) {
    s->code = STOR_SLRES_CODE;
    s->slri = slri;
    s->lock_epoch = STOR_LOCK_EPOCH_START;
    s->lock_ival = ULONG(m->lock_timeout) * 1000 / STOR_LOCK_EPOCHS_PER_TIMEOUT;
    s->expiredq_next = nullptr;
    s->pstormgt = m;
    Spinlock_inits(&s->slock, slri, kSlotLockId, nullptr);
    Spinlock_inits(&s->slock2, slri, kSlotLock2Id, nullptr);
    Queue_inits(&s->free_dscq, slri, kFreeDscqId);
    Queue_inits(&s->expiredq, slri, kExpiredqId);
    Queue_inits(&s->expired_pendq, slri, kExpiredPendqId);
    Queue_inits(&s->lockq, slri, kLockqId);
    Queue_inits(&s->objq, slri, kObjqId);
    Queue_inits(&s->free_mmfq, slri, kFreeMmfqId);
    Queue_inits(&s->free_mbq, slri, kFreeMbqId);
    for (ULONG i = 0; i < STOR_NUM_MMF_HASHQ; ++i)
        Queue_inits(&s->mmf_hashq[i], slri, kMmfHashqId + i);
    Sem_init(&s->sim_sem, 0);
    for (ULONG j = 0; j < STOR_DEF_NTIMERQ; ++j) {
        STOR_TIMERQ* tq = &s->timerq[j];
        tq->index = j;
        tq->cur_epoch = kTimerEpochStart;
        tq->period = LONGLONG(STOR_DEF_TIMEOUT_IVAL / 10) << j;
        Queue_inits(&tq->q, slri, kTimerqId);
    }
    s->renotify_ticks = 0;
    s->lock_ticks = 0;
    s->next_tick_ns = 0;
    s->last_tick_ns = 0;
}

void init_slots(STOR_MGT_STATE* m) {
    m->pslres = static_cast<STOR_SLRES*>(Sys_malloc(sizeof(STOR_SLRES) * m->nslr, STOR_ORIGIN_SLRES));
    SYS_ASSERT(m->pslres != nullptr);
    bool fresh = false;
    for (ULONG i = 0; i < m->nslr; ++i) {
        STOR_SLRES* s = &m->pslres[i];
        if (s->code != 0)
            continue;
        init_slot(m, s, i);
        s->thrd_timer = NULLTHREADID;
        fresh = true;
    }
    // One timer thread ticks every slot; it starts once they all are set up.
    if (fresh && m->nslr > 0) {
        m->pslres[0].thrd_timer = Thread_fork(Stor_tout_handler, &m->pslres[0]);
        SYS_ASSERT(m->pslres[0].thrd_timer != NULLTHREADID);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Initialisation

int Stor_mgt_init(STOR_MGT_STATE* m, PROT_STATE* pprot, ULONG host_id, STOR_EVT_CB cb_funcp, void* cookie,
                  ULONG lru_threshold, ULONG repl_threshold, UCHAR hash_tbl_factor, UCHAR lock_timeout,
                  ULONGLONG max_memory, ULONGLONG high_limit, ULONGLONG cac_max) {
    init_check_args(m, pprot, host_id, lru_threshold, repl_threshold, hash_tbl_factor, lock_timeout);
    if (m->code == STOR_MGT_STATE_CODE)
        return 1;
    m->code = STOR_MGT_STATE_CODE;
    m->cb_funcp = cb_funcp;
    m->cookie = cookie;
    m->nalloc = 0;
    m->nobjdsc = 0;
    m->nexpired = 0;
    m->nstor = m->ndelays = m->max_tmr_delay = 0;
    m->nsb = 0;
    m->nrcv_frames = 0;
    m->cur_mem = 0;
    m->obj_space = 0;
    m->cac_curmem = 0;
    m->host_id = host_id;
    m->lru_threshold = lru_threshold;
    m->repl_threshold = repl_threshold;
    m->max_memory = max_memory;
    m->cac_max = cac_max;
    m->logq_appid = m->msgq_appid = m->ra_appid = STOR_APPID_UNSET;

    unsigned nslr = 2 * Sys_get_num_lprocs();
    m->nslr = std::min(nslr, kMaxSlots);
    SYS_ASSERT(m->nslr != 0);

    init_thresholds(m, high_limit);

    m->hm_reached = m->lru_on = m->lru_start_req = m->lru_stop_req = 0;
    m->repl_susp_on = m->repl_susp_start_req = m->repl_susp_stop_req = 0;
    m->query_index_on = m->query_hash_do_index = m->track_events = m->use_old_hdr = 0;
    m->lornopt = 1;
    m->use_repl_acks = 1;
    m->delay_warned = m->ra_tmo_on = m->sim_mode = 0;
    m->pprot = pprot;
    m->hash_tbl_factor = hash_tbl_factor;
    m->lock_timeout = lock_timeout;
    Queue_init(&m->cacheq, kCacheqId);
    Queue_init(&m->storq, kStorqId);
    Queue_init(&m->kcm_freeq, kKcmFreeqId);
    Queue_init(&m->kcm_usedq, kKcmUsedqId);
    Stor_kcm_mgt_init(m);
    Queue_init(&m->spareq, kSpareqId);
    Spinlock_init(&m->mgt_slock, kMgtLockId, nullptr);
    Lock_init(&m->mgt_lock);

    for (ULONG i = 0; i < STOR_DEF_NPART; ++i) {
        m->store[i].store_id = i;
        Stor_init_store(m, &m->store[i]);
    }
    Stor_ra_install(m);
    Qhash_init(&m->qhash, Stor_mgt_query_cb, m, hash_tbl_factor, m->nslr);
    init_slots(m);
    stor_repl_init_slots(m);
    m->initialized = 1;
    return 1;
}

void Stor_mgt_cleanup(STOR_MGT_STATE* m) {
    Sys_trace(6, "Tr [sto-cln 0]\n");
    if (m != nullptr && m->code == STOR_MGT_STATE_CODE) {
        Sys_trace(6, "Tr [sto-cln 1]\n");
        if (m->pslres != nullptr)
            Stor_mmf_release_all(m); // the segments this daemon handed out go with it
        stor_repl_cleanup_slots(m);
    }
}

ULONG Stor_get_mem_in_use(STOR_MGT_STATE* m) {
    STOR_CHECK_MGT(m);
    ULONGLONG in_use = Sys_atomic_load_ulonglong(&m->cur_mem) +
                       ULONGLONG(STOR_OBJDSC_ACCT_LEN) * Sys_atomic_load_ulong(&m->nobjdsc);
    return ULONG(in_use >> 20);
}

// ---------------------------------------------------------------------------------------------------------------
// Descriptor pool and memory accounting

STOR_OBJDSC* Stor_objdsc_alloc(STOR_MGT_STATE* m, ULONG timeout, REPL_UID update_id, ULONG data_len,
                               ULONG prop_len, ULONG index_len, const VESK_OBJKEY* pkey, ULONG kstr_len,
                               UCHAR is_alloc, STOR_OBJHDR* phdr) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(pkey != nullptr);
    SYS_ASSERT(phdr != nullptr);
    ULONGLONG len = ULONGLONG(index_len) + kstr_len + prop_len + data_len + STOR_HDR_LEN;
    SYS_ASSERT(len <= 0xFFFFFFFFull);
    STOR_SLRES* s = &m->pslres[stor_key_slot(m, pkey)];

    STOR_OBJDSC* pdsc;
    STOR_DSCBLOCK* fresh = nullptr; // the block of a never-used descriptor, made ready below
    {
        Sys_spin_guard g(&s->slock);
        // Descriptors given back first, then the fresh block's, then a new block.
        LINK* l = Queue_deq(&s->free_dscq);
        if (l != nullptr) {
            pdsc = reinterpret_cast<STOR_OBJDSC*>(l);
            SYS_ASSERT(pdsc->slri == s->slri && pdsc->membi < STOR_DEF_INCROBJDSC);
        } else {
            pdsc = dscblock_take_fresh(s, &fresh);
            if (pdsc == nullptr && !Queue_empty(&s->free_mbq)) {
                // An idle block waiting for its release hands out from its start before a new one is made.
                s->fresh_blk = reinterpret_cast<STOR_DSCBLOCK*>(Queue_front(&s->free_mbq));
                pdsc = dscblock_take_fresh(s, &fresh);
            }
            if (pdsc == nullptr) {
                if (dscblock_new(s) == nullptr) {
                    Sys_trace(0, "Tr [sto-oda 0] %u\n", (unsigned)s->slri);
                    return nullptr;
                }
                pdsc = dscblock_take_fresh(s, &fresh);
            }
        }
        STOR_DSCBLOCK* pblk = fresh != nullptr ? fresh : dscblock_of(pdsc);
        if (pblk->mb.num == 0)
            Link_unlink(&pblk->mb.link);
        pblk->mb.num++;
    }
    if (fresh != nullptr)
        dscblock_ready(s, fresh, pdsc);

    pdsc->update_id = update_id;
    pdsc->is_alloc = is_alloc;
    pdsc->phdr = phdr;
    pdsc->obj_len = ULONG(len);

    phdr->key = *pkey;
    phdr->prop_len = prop_len;
    phdr->timeout = pkey->app_id == MGTI_APPID_TEST ? STOR_INFINITE_TIMEOUT : timeout;
    phdr->il_kstr_len = kstr_len;
    if (index_len == 0)
        phdr->obj_flags |= STOR_OBJFLAGS_NO_INDEX;
    else
        phdr->obj_flags &= ~STOR_OBJFLAGS_NO_INDEX;
    if (kstr_len != 0)
        phdr->obj_flags |= STOR_OBJFLAGS_IL_KSTR;
    else
        phdr->obj_flags &= ~STOR_OBJFLAGS_IL_KSTR;
    phdr->upd_byte = 0;
    phdr->rem_refresh_pend = 0;
    phdr->rem_sync_pend = 0;
    phdr->rem_flag = 0;
    phdr->nsb_mark = 0;
    phdr->pdsc = pdsc;

    Sys_atomic_increment_ulong(&m->nobjdsc);
    stor_add_u64(&m->cur_mem, LONGLONG(len));
    thresholds_rising(m);
    return pdsc;
}

void Stor_objdsc_free(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    STOR_SLRES* s = stor_slot(m, pdsc);
    {
        Sys_spin_guard g(&s->slock);
        // A query callback may still hold the descriptor: removed while the callback was pending, or
        // replaced by a new descriptor (whose entry took its place) before the callback ran. The callback
        // frees it when it lets go.
        if (pdsc->qhash_busy || __atomic_load_n(&pdsc->qdsc.in_callback, __ATOMIC_ACQUIRE)) {
            pdsc->qhash_busy = 1;
            pdsc->free_pending = 1;
            return;
        }
        Link_unlink(&pdsc->link);
        SYS_ASSERT(pdsc->xt->index_ptr == nullptr && pdsc->xt->kstr_ptr == nullptr);
        ULONG obj_len = pdsc->obj_len;
        Stor_objdsc_reset(pdsc);
        // At the front: the next allocation of the slot takes the descriptor most recently given back,
        // whose lines are still in a cache, and descriptors of lightly used blocks are left to go idle.
        Queue_push(&s->free_dscq, &pdsc->link);
        Sys_atomic_decrement_ulong(&m->nobjdsc);

        SYS_ASSERT(obj_len > 0 && obj_len <= Sys_atomic_load_ulonglong(&m->cur_mem));
        stor_add_u64(&m->cur_mem, -LONGLONG(obj_len));

        STOR_DSCBLOCK* pblk = dscblock_of(pdsc);
        SYS_ASSERT(pblk->mb.num > 0);
        if (--pblk->mb.num == 0) {
            ULONG now = stor_clock->time_secs();
            pblk->mb.free_after = std::max(pblk->mb.free_after, now) + STOR_DSCBLOCK_IDLE_SECS;
            Queue_enq(&s->free_mbq, &pblk->mb.link);
            dscblock_idle(s, pblk);
        }
    }
    thresholds_falling(m);
}

ULONG stor_mem_grown(STOR_MGT_STATE* m, ULONG bytes) {
    STOR_CHECK_MGT(m);
    stor_add_u64(&m->cur_mem, bytes);
    return rising_notices(m);
}

ULONG stor_mem_shrunk(STOR_MGT_STATE* m, ULONG bytes) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(Sys_atomic_load_ulonglong(&m->cur_mem) >= bytes);
    stor_add_u64(&m->cur_mem, -LONGLONG(bytes));
    return falling_notices(m);
}

ULONG stor_mem_notices(STOR_MGT_STATE* m) {
    STOR_CHECK_MGT(m);
    return rising_notices(m) | falling_notices(m);
}

void stor_raise_notices(STOR_MGT_STATE* m, ULONG mask) {
    for (ULONG code : {STOR_EVT_HIGH_MEM, STOR_EVT_LRU_START, STOR_EVT_REPL_SUSP_START, STOR_EVT_LOW_MEM,
                       STOR_EVT_LRU_STOP, STOR_EVT_REPL_SUSP_STOP})
        if (mask & (1u << code))
            stor_raise_event(m, code, 0, nullptr, 0, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// LRU recycling switches

void Stor_mgt_start_lru_recycling(STOR_MGT_STATE* m) {
    STOR_CHECK_MGT(m);
    Sys_trace(0, "Local store starts LRU recycling.\n");
    Sys_spin_guard g(&m->mgt_slock);
    sw_set(&m->lru_on, 1);
    sw_set(&m->lru_start_req, 0);
}

void Stor_mgt_stop_lru_recycling(STOR_MGT_STATE* m) {
    STOR_CHECK_MGT(m);
    Sys_trace(0, "Local store stops LRU recycling.\n");
    Sys_spin_guard g(&m->mgt_slock);
    sw_set(&m->lru_on, 0);
    sw_set(&m->lru_stop_req, 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Events

void stor_raise_event(STOR_MGT_STATE* m, ULONG code, ULONG subcode, STOR_STATE* pstor, ULONG value,
                      const VESK_OBJKEY* pkey, const VESK_OBJKEY* pkey2) {
    if (m->cb_funcp == nullptr)
        return;
    VESK_OBJKEY k1{}, k2{};
    if (pkey != nullptr)
        k1 = *pkey;
    if (pkey2 != nullptr)
        k2 = *pkey2;
    m->cb_funcp(m->cookie, code, subcode, pstor, value, k1, k2);
}

// ---------------------------------------------------------------------------------------------------------------
// Settings made at start-up and on parameter changes: single bytes and words, read without locks.

void Stor_mgt_use_old_header(STOR_MGT_STATE* m, UCHAR on) {
    STOR_CHECK_MGT(m);
    sw_set(&m->use_old_hdr, on);
}

void Stor_mgt_use_lornopt(STOR_MGT_STATE* m, UCHAR on) {
    STOR_CHECK_MGT(m);
    sw_set(&m->lornopt, on);
}

void Stor_mgt_ignore_key_appid(STOR_MGT_STATE* m, UCHAR on) {
    STOR_CHECK_MGT(m);
    sw_set(&stor_ignore_key_appid, on);
}

void Stor_mgt_use_repl_acks(STOR_MGT_STATE* m, UCHAR on) {
    STOR_CHECK_MGT(m);
    sw_set(&m->use_repl_acks, on);
}

void Stor_mgt_set_svrsmi_appids(STOR_MGT_STATE* m, ULONG logq_appid, ULONG msgq_appid) {
    STOR_CHECK_MGT(m);
    __atomic_store_n(&m->logq_appid, logq_appid, __ATOMIC_RELEASE);
    __atomic_store_n(&m->msgq_appid, msgq_appid, __ATOMIC_RELEASE);
}

void Stor_mgt_set_ra_appid(STOR_MGT_STATE* m, ULONG ra_appid) {
    STOR_CHECK_MGT(m);
    __atomic_store_n(&m->ra_appid, ra_appid, __ATOMIC_RELEASE);
}

void Stor_update_lcl_lorn_name_hash(STOR_MGT_STATE* m, ULONG hash) {
    STOR_CHECK_MGT(m);
    __atomic_store_n(&m->lorn_name_hash, hash, __ATOMIC_RELEASE);
}

// The limits follow the memory the host can give the store: 90 % of what is free, in buffers and already
// the store's, capped by max_memory; the low limit 90 % of the high one, the LRU and suspension thresholds
// their percentages of it. A change that crosses a threshold raises its notice as an allocation would.
void Stor_update_maxmem(STOR_MGT_STATE* m, ULONGLONG phys_mem, ULONGLONG buf_mem) {
    STOR_CHECK_MGT(m);
    ULONGLONG cur = Sys_atomic_load_ulonglong(&m->cur_mem);
    ULONGLONG high = (phys_mem + buf_mem + cur) / 100 * STOR_LOW_LIMIT_PCT;
    if (m->max_memory != 0 && m->max_memory <= high)
        high = m->max_memory;
    Sys_atomic_store_ulonglong(&m->high_limit, high);
    Sys_atomic_store_ulonglong(&m->low_limit, high / 100 * STOR_LOW_LIMIT_PCT);
    Sys_atomic_store_ulonglong(&m->lru_mem, pct_of(high, m->lru_threshold));
    Sys_atomic_store_ulonglong(&m->repl_mem, pct_of(high, m->repl_threshold));
    Sys_trace(6, "Local store's high memory limit %lld B, low memory limit %lld (%d %%)\n", (long long)high,
              (long long)m->low_limit, (int)STOR_LOW_LIMIT_PCT);
    Sys_trace(6, "high %lld (phys %lld buf %lld cur %lld) repl %lld\n", (long long)high, (long long)phys_mem,
              (long long)buf_mem, (long long)cur, (long long)m->repl_mem);
    thresholds_rising(m);
    thresholds_falling(m);
}

// Descriptor blocks whose descriptors have all been free since their release time go back to the heap.
void Stor_check_free_memblock(STOR_MGT_STATE* m) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(m->nslr >= 1 && m->nslr <= kMaxSlots);
    ULONG now = stor_clock->time_secs();
    for (ULONG i = 0; i < m->nslr; ++i) {
        STOR_SLRES* s = &m->pslres[i];
        std::vector<STOR_DSCBLOCK*> gone;
        {
            Sys_spin_guard g(&s->slock);
            LINK* l = Queue_front(&s->free_mbq);
            while (l != nullptr) {
                auto* pblk = reinterpret_cast<STOR_DSCBLOCK*>(l);
                l = Queue_next(&s->free_mbq, l);
                SYS_ASSERT(pblk->mb.code == SYS_MEMBLOCK_CODE && pblk->mb.alloc && pblk->mb.num == 0);
                if (LONG(now - pblk->mb.free_after) < 0)
                    continue;
                Link_unlink(&pblk->mb.link);
                for (ULONG d = 0; d < pblk->fresh; ++d)
                    Link_unlink(&pblk->dsc[d].link);
                if (s->fresh_blk == pblk)
                    s->fresh_blk = nullptr;
                gone.push_back(pblk);
            }
        }
        for (STOR_DSCBLOCK* pblk : gone) {
            Sys_free(pblk);
            Sys_atomic_add_ulong(&stor_mem_objdsc, ULONG(-LONG(STOR_DSCBLOCK_ACCT_LEN)));
        }
    }
}

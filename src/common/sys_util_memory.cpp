// sys_util_memory: statistics of memory blocks (process totals and one entry per allocation origin), the
// accounting that both allocation builds share, and the atomic family on 32-bit and 64-bit counters.
//
// Every allocation and release changes four counters. Shared by all threads, those counters would bounce
// between the cores on every block, so each thread counts into a shard of its own (plain stores of values
// only it writes, no locked instruction), and the shard is folded into the process-wide counters every
// SYS_MEM_FOLD_OPS operations and when the thread ends. A shard whose thread ended holds nothing and serves
// the next new thread.
//
// Readers add the shards to the process-wide counters under the shard mutex, which folding also takes.
// A shard keeps what it added and what it took away as two growing values, and a reader reads every
// taken-away value before any added one: a block is counted before any thread can release it, so a
// release the reader sees has its allocation seen too, and a sum is never below the true total of some
// moment during the read. That makes the below-zero check of a release sound: it traces only a block
// that was never counted. The release looks at the process-wide counter plus its own shard first; only
// when that is negative does it add up every shard (after a sum that showed the look wrong, only once in
// kExactCheckRounds such releases of the thread), so the check costs nothing in the normal case.
#include "common/sys_util_memory.h"

#include <pthread.h>
#include <stdlib.h>

#include "common/sys_util_process.h"
#include "common/sys_util_trace.h"

volatile LONGLONG sys_stat_alloc_mem = 0;
volatile LONGLONG sys_stat_num_allocs = 0;
volatile LONGLONG sys_stat_num_thrds = 0;
SYS_MEM_ORIGIN_STATS sys_stat_mem_origin[SYS_MEM_ORIGIN_ID_MAX];

namespace {

constexpr unsigned kExactCheckRounds = 64;

pthread_mutex_t sys_shard_mutex = PTHREAD_MUTEX_INITIALIZER;
SYS_MEM_SHARD* sys_shards = nullptr;
// The shards no live thread owns: a new thread takes one from here at once. Looking for one along the list
// of every shard would cost each new thread a walk past the shards of all live ones, under the mutex that
// every ending thread and every fold takes too: with thousands of connection receivers alive, starting
// the next one waited on that walk.
SYS_MEM_SHARD* sys_free_shards = nullptr;
pthread_once_t sys_shard_once = PTHREAD_ONCE_INIT;
pthread_key_t sys_shard_key; // its destructor folds and frees a thread's shard when the thread ends

inline ULONGLONG ld(const ULONGLONG* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
inline LONGLONG ld(const volatile LONGLONG* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

// Moves a shard's pair into the process-wide bytes and blocks; caller holds sys_shard_mutex.
void fold_pair(SYS_MEM_COUNT_PAIR* c, volatile LONGLONG* gmem, volatile LONGLONG* gnum) {
    ULONGLONG add = ld(&c->add), sub = ld(&c->sub);
    if (add == 0 && sub == 0)
        return;
    __atomic_add_fetch(gmem, Sys_mem_bytes_of(add) - Sys_mem_bytes_of(sub), __ATOMIC_RELAXED);
    __atomic_add_fetch(gnum, Sys_mem_blocks_of(add) - Sys_mem_blocks_of(sub), __ATOMIC_RELAXED);
    __atomic_store_n(&c->add, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&c->sub, 0, __ATOMIC_RELEASE);
}

// Folds the total and the origins the shard counted since its last fold (a thread uses a handful of the
// table's origins, so a fold costs a few pairs, not the whole table).
void fold_locked(SYS_MEM_SHARD* sh) {
    fold_pair(&sh->total, &sys_stat_alloc_mem, &sys_stat_num_allocs);
    for (unsigned k = 0; k < SYS_MEM_DIRTY_WORDS; k++) {
        for (ULONGLONG w = sh->dirty[k]; w != 0; w &= w - 1) {
            unsigned i = k * 64 + (unsigned)__builtin_ctzll(w);
            fold_pair(&sh->origin[i], &sys_stat_mem_origin[i].alloc_mem, &sys_stat_mem_origin[i].num_allocs);
        }
        sh->dirty[k] = 0;
    }
    sh->ops = 0;
}

void shard_thread_end(void* p) {
    SYS_MEM_SHARD* sh = static_cast<SYS_MEM_SHARD*>(p);
    pthread_mutex_lock(&sys_shard_mutex);
    fold_locked(sh);
    sh->in_use = false;
    sh->next_free = sys_free_shards;
    sys_free_shards = sh;
    pthread_mutex_unlock(&sys_shard_mutex);
    sys_mem_my_shard = nullptr;
}

// A child made by fork() has only the forking thread: the mutex must not stay taken by another one.
void shard_prefork() {
    pthread_mutex_lock(&sys_shard_mutex);
}
void shard_postfork() {
    pthread_mutex_unlock(&sys_shard_mutex);
}

void shard_once() {
    if (pthread_key_create(&sys_shard_key, shard_thread_end) != 0)
        abort();
    pthread_atfork(shard_prefork, shard_postfork, shard_postfork);
}

} // namespace

__thread SYS_MEM_SHARD* sys_mem_my_shard = nullptr;

SYS_MEM_SHARD* Sys_mem_shard_acquire() {
    pthread_once(&sys_shard_once, shard_once);
    pthread_mutex_lock(&sys_shard_mutex);
    SYS_MEM_SHARD* sh = sys_free_shards;
    if (sh != nullptr) {
        sys_free_shards = sh->next_free;
        sh->next_free = nullptr;
    } else {
        // Made with the system allocator: a shard outlives its thread and is never freed.
        sh = static_cast<SYS_MEM_SHARD*>(aligned_alloc(alignof(SYS_MEM_SHARD), sizeof(SYS_MEM_SHARD)));
        if (sh == nullptr)
            abort();
        memset(static_cast<void*>(sh), 0, sizeof *sh);
        sh->next = sys_shards;
        sys_shards = sh;
    }
    sh->in_use = true;
    pthread_mutex_unlock(&sys_shard_mutex);
    pthread_setspecific(sys_shard_key, sh);
    sys_mem_my_shard = sh;
    return sh;
}

void Sys_mem_shard_fold(SYS_MEM_SHARD* sh) {
    pthread_mutex_lock(&sys_shard_mutex);
    fold_locked(sh);
    pthread_mutex_unlock(&sys_shard_mutex);
}

namespace {

// Bytes and blocks for a total: the process-wide counters and the pair of each shard.
struct Sys_count_sum {
    LONGLONG mem = 0;
    LONGLONG num = 0;
    void start(const volatile LONGLONG* gmem, const volatile LONGLONG* gnum) {
        mem = ld(gmem);
        num = ld(gnum);
    }
    void take_away(const SYS_MEM_COUNT_PAIR& c) {
        ULONGLONG w = ld(&c.sub);
        mem -= Sys_mem_bytes_of(w);
        num -= Sys_mem_blocks_of(w);
    }
    void add(const SYS_MEM_COUNT_PAIR& c) {
        ULONGLONG w = ld(&c.add);
        mem += Sys_mem_bytes_of(w);
        num += Sys_mem_blocks_of(w);
    }
};

// Process totals, and one origin's when po is not null; caller holds sys_shard_mutex. Every taken-away
// value is read before any added one (see the head of the file).
void totals_locked(Sys_count_sum* total, int origin_id, Sys_count_sum* po) {
    total->start(&sys_stat_alloc_mem, &sys_stat_num_allocs);
    if (po != nullptr)
        po->start(&sys_stat_mem_origin[origin_id].alloc_mem, &sys_stat_mem_origin[origin_id].num_allocs);
    for (SYS_MEM_SHARD* sh = sys_shards; sh != nullptr; sh = sh->next) {
        total->take_away(sh->total);
        if (po != nullptr)
            po->take_away(sh->origin[origin_id]);
    }
    for (SYS_MEM_SHARD* sh = sys_shards; sh != nullptr; sh = sh->next) {
        total->add(sh->total);
        if (po != nullptr)
            po->add(sh->origin[origin_id]);
    }
}

} // namespace

void Sys_mem_origin_init() {
    for (unsigned i = 0; i < SYS_MEM_ORIGIN_ID_MAX; i++) {
        sys_stat_mem_origin[i].origin_id = i;
        sys_stat_mem_origin[i].num_allocs = 0;
        sys_stat_mem_origin[i].alloc_mem = 0;
    }
}

void Sys_mem_count_check(SYS_MEM_SHARD* sh, unsigned origin_id, ULONGLONG real_size, char site) {
    if (sh->exact_round != 0 && ++sh->exact_round < kExactCheckRounds)
        return;
    Sys_count_sum total, origin;
    pthread_mutex_lock(&sys_shard_mutex);
    totals_locked(&total, (int)origin_id, &origin);
    pthread_mutex_unlock(&sys_shard_mutex);
    bool total_bad = total.mem < 0 || total.num < 0, origin_bad = origin.mem < 0 || origin.num < 0;
    // Only a false alarm (other threads' shards make up for this one) waits for the next exact check.
    sh->exact_round = total_bad || origin_bad ? 0 : 1;
    if (total_bad && sys_trace_level >= 0)
        Sys_trace_int("Tr [sys-%c 1] alcm %lld nalc %lld sz %llu\n", site, (long long)total.mem,
                      (long long)total.num, (unsigned long long)real_size);
    if (origin_bad && sys_trace_level >= 0)
        Sys_trace_int("Tr [sys-%c 2] oi %u alcm %lld nalc %lld sz %llu\n", site, origin_id,
                      (long long)origin.mem, (long long)origin.num, (unsigned long long)real_size);
}

void Sys_mem_totals(LONGLONG* pmem, LONGLONG* pnum) {
    Sys_count_sum total;
    pthread_mutex_lock(&sys_shard_mutex);
    totals_locked(&total, -1, nullptr);
    pthread_mutex_unlock(&sys_shard_mutex);
    *pmem = total.mem;
    *pnum = total.num;
}

void Sys_mem_origin_totals(unsigned origin_id, LONGLONG* pmem, LONGLONG* pnum) {
    SYS_ASSERT(origin_id < SYS_MEM_ORIGIN_ID_MAX);
    Sys_count_sum total, origin;
    pthread_mutex_lock(&sys_shard_mutex);
    totals_locked(&total, (int)origin_id, &origin);
    pthread_mutex_unlock(&sys_shard_mutex);
    *pmem = origin.mem;
    *pnum = origin.num;
}

void Sys_mem_origin_snapshot(LONGLONG* pmem, LONGLONG* pnum) {
    static Sys_count_sum sums[SYS_MEM_ORIGIN_ID_MAX]; // under sys_shard_mutex
    pthread_mutex_lock(&sys_shard_mutex);
    for (unsigned i = 0; i < SYS_MEM_ORIGIN_ID_MAX; i++)
        sums[i].start(&sys_stat_mem_origin[i].alloc_mem, &sys_stat_mem_origin[i].num_allocs);
    for (SYS_MEM_SHARD* sh = sys_shards; sh != nullptr; sh = sh->next)
        for (unsigned i = 0; i < SYS_MEM_ORIGIN_ID_MAX; i++)
            sums[i].take_away(sh->origin[i]);
    for (SYS_MEM_SHARD* sh = sys_shards; sh != nullptr; sh = sh->next)
        for (unsigned i = 0; i < SYS_MEM_ORIGIN_ID_MAX; i++)
            sums[i].add(sh->origin[i]);
    for (unsigned i = 0; i < SYS_MEM_ORIGIN_ID_MAX; i++) {
        pmem[i] = sums[i].mem;
        pnum[i] = sums[i].num;
    }
    pthread_mutex_unlock(&sys_shard_mutex);
}

void Sys_get_stats(ULONGLONG* pavail_mem, ULONGLONG* palloc_mem, ULONGLONG* pnum_thrds) {
    SYS_ASSERT(pavail_mem != NULL);
    SYS_ASSERT(palloc_mem != NULL);
    SYS_ASSERT(pnum_thrds != NULL);
    *pavail_mem = Sys_get_avail_pmem();
    LONGLONG mem, num;
    Sys_mem_totals(&mem, &num);
    LONGLONG thr = __atomic_load_n(&sys_stat_num_thrds, __ATOMIC_ACQUIRE);
    *palloc_mem = mem < 0 ? 0 : (ULONGLONG)mem;
    *pnum_thrds = thr < 0 ? 0 : (ULONGLONG)thr;
}

// --- Atomics ------------------------------------------------------------------------------------------

ULONG Sys_atomic_increment_ulong(volatile ULONG* dst) {
    SYS_ASSERT(dst != NULL);
    return __atomic_add_fetch(dst, 1u, __ATOMIC_SEQ_CST);
}

ULONGLONG Sys_atomic_increment_ulonglong(volatile ULONGLONG* dst) {
    SYS_ASSERT(dst != NULL);
    return __atomic_add_fetch(dst, 1u, __ATOMIC_SEQ_CST);
}

ULONG Sys_atomic_decrement_ulong(volatile ULONG* dst) {
    SYS_ASSERT(dst != NULL);
    return __atomic_sub_fetch(dst, 1u, __ATOMIC_SEQ_CST);
}

ULONGLONG Sys_atomic_decrement_ulonglong(volatile ULONGLONG* dst) {
    SYS_ASSERT(dst != NULL);
    return __atomic_sub_fetch(dst, 1u, __ATOMIC_SEQ_CST);
}

ULONG Sys_atomic_add_ulong(volatile ULONG* dst, ULONG amount) {
    SYS_ASSERT(dst != NULL);
    return __atomic_add_fetch(dst, amount, __ATOMIC_SEQ_CST);
}

ULONGLONG Sys_atomic_add_ulonglong(volatile ULONGLONG* dst, ULONGLONG amount) {
    SYS_ASSERT(dst != NULL);
    return __atomic_add_fetch(dst, amount, __ATOMIC_SEQ_CST);
}

ULONG Sys_atomic_swap_ulong(volatile ULONG* dst, ULONG value) {
    SYS_ASSERT(dst != NULL);
    return __atomic_exchange_n(dst, value, __ATOMIC_SEQ_CST);
}

ULONGLONG Sys_atomic_swap_ulonglong(volatile ULONGLONG* dst, ULONGLONG value) {
    SYS_ASSERT(dst != NULL);
    return __atomic_exchange_n(dst, value, __ATOMIC_SEQ_CST);
}

BOOLEAN Sys_atomic_compare_exchange_ulong(volatile ULONG* dst, ULONG new_value, ULONG expected) {
    SYS_ASSERT(dst != NULL);
    return __atomic_compare_exchange_n(dst, &expected, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
               ? TRUE
               : FALSE;
}

BOOLEAN Sys_atomic_compare_exchange_ulonglong(volatile ULONGLONG* dst, ULONGLONG new_value,
                                              ULONGLONG expected) {
    SYS_ASSERT(dst != NULL);
    return __atomic_compare_exchange_n(dst, &expected, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
               ? TRUE
               : FALSE;
}

void Sys_atomic_store_ulong(volatile ULONG* dst, ULONG value) {
    SYS_ASSERT(dst != NULL);
    (void)__atomic_exchange_n(dst, value, __ATOMIC_SEQ_CST);
}

void Sys_atomic_store_ulonglong(volatile ULONGLONG* dst, ULONGLONG value) {
    SYS_ASSERT(dst != NULL);
    (void)__atomic_exchange_n(dst, value, __ATOMIC_SEQ_CST);
}

ULONG Sys_atomic_load_ulong(const volatile ULONG* src) {
    SYS_ASSERT(src != NULL);
    return __atomic_load_n(src, __ATOMIC_ACQUIRE);
}

ULONGLONG Sys_atomic_load_ulonglong(const volatile ULONGLONG* src) {
    SYS_ASSERT(src != NULL);
    return __atomic_load_n(src, __ATOMIC_ACQUIRE);
}

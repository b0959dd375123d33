// sys_util_memory: guarded memory blocks with per-origin statistics, and the atomic family on 32-bit and
// 64-bit counters. The allocation functions themselves (Sys_malloc .. Sys_free_mem) are built twice: the
// client build over the system allocator (sys_util_alloc.cpp) and the daemon's build over memory spaces;
// both use the block helpers and the statistics declared here.
#pragma once

#include <string.h>
#include "common/sys_common.h"
#include "common/sys_util_assert.h"
#include "common/sys_util_list.h"

#define SYS_MEM_HDR_CODE 0xA5A50009u
#define SYS_MEM_FTR_CODE 0xA5A55A5Au
#define SYS_MEM_ORIGIN_ID_MAX 352

// Client-build block header (16 bytes); the caller's bytes follow, then a 4-byte footer code.
typedef struct SYS_MEM_HDR {
    ULONG code;
    ULONG origin_id;
    ULONGLONG size; // whole block: header, caller's bytes and footer
} SYS_MEM_HDR;
static_assert(sizeof(SYS_MEM_HDR) == 16);
static_assert(offsetof(SYS_MEM_HDR, code) == 0 && offsetof(SYS_MEM_HDR, origin_id) == 4 &&
              offsetof(SYS_MEM_HDR, size) == 8);
#define SYS_MEM_FTR_SIZE ((size_t)sizeof(ULONG))

typedef struct SYS_MEM_ORIGIN_STATS {
    ULONG origin_id;
    volatile LONGLONG num_allocs;
    volatile LONGLONG alloc_mem;
} SYS_MEM_ORIGIN_STATS;

extern volatile LONGLONG sys_stat_alloc_mem;
extern volatile LONGLONG sys_stat_num_allocs;
extern volatile LONGLONG sys_stat_num_thrds;
extern SYS_MEM_ORIGIN_STATS sys_stat_mem_origin[SYS_MEM_ORIGIN_ID_MAX];

// Allocation functions (swappable build).
void* Sys_malloc(size_t size, unsigned origin_id);
void* Sys_realloc(void* p, size_t size, unsigned origin_id);
void Sys_free(void* p);
int Sys_test_alloc(void* p);
BOOLEAN Sys_is_alloc(void* p);
size_t Sys_alloc_sz(void* p);
int Sys_free_mem();
// Whole pages inside large free heap areas given back to the system; the bytes given back (0 in the client
// build, whose system allocator does its own).
size_t Sys_release_free_pages();

void Sys_get_stats(ULONGLONG* pavail_mem, ULONGLONG* palloc_mem, ULONGLONG* pnum_thrds);

// The bytes and blocks held in memory blocks: of the process, of one origin, or of every origin (arrays
// of SYS_MEM_ORIGIN_ID_MAX entries). sys_stat_alloc_mem, sys_stat_num_allocs and the counts of
// sys_stat_mem_origin hold only what the threads' shards have folded in; these add the shards.
void Sys_mem_totals(LONGLONG* pmem, LONGLONG* pnum);
void Sys_mem_origin_totals(unsigned origin_id, LONGLONG* pmem, LONGLONG* pnum);
void Sys_mem_origin_snapshot(LONGLONG* pmem, LONGLONG* pnum);

// Start-up: zero the origin table, entry i holding id i.
void Sys_mem_origin_init();

// --- Block helpers shared by both allocation builds -------------------------------------------------

// Footer word of a block whose whole size is real_size, counted from the block's start.
// Block sizes need not be multiples of four, so the footer is read and written bytewise.
inline void* Sys_mem_ftr(void* block, ULONGLONG real_size) {
    return ((char*)block) + real_size - sizeof(ULONG);
}
inline ULONG Sys_mem_ftr_get(void* block, ULONGLONG real_size) {
    ULONG v;
    memcpy(&v, Sys_mem_ftr(block, real_size), sizeof(v));
    return v;
}
inline void Sys_mem_ftr_set(void* block, ULONGLONG real_size, ULONG v) {
    memcpy(Sys_mem_ftr(block, real_size), &v, sizeof(v));
}
// --- Counting (both allocation builds, every block) ---------------------------------------------------
// Each thread counts into a shard of its own, folded into the process-wide counters now and then
// (sys_util_memory.cpp explains why and how readers add the shards in). A shard keeps bytes and blocks of
// one counter packed in one word, blocks in the low SYS_MEM_NUM_BITS bits and bytes above them, so that
// counting a block is one plain store per counter.
#define SYS_MEM_NUM_BITS 12
#define SYS_MEM_FOLD_OPS 2048          // blocks in a word stay below 1 << SYS_MEM_NUM_BITS
#define SYS_MEM_BIG_BLOCK (1ull << 30) // folds at once: bytes stay far below 1 << 52
static_assert(SYS_MEM_FOLD_OPS < (1u << SYS_MEM_NUM_BITS));

// What one thread added to and took from a counter since its shard was last folded, packed.
typedef struct SYS_MEM_COUNT_PAIR {
    ULONGLONG add;
    ULONGLONG sub;
} SYS_MEM_COUNT_PAIR;

// Words of the bitmap of origins a shard has counted since its last fold.
#define SYS_MEM_DIRTY_WORDS ((SYS_MEM_ORIGIN_ID_MAX + 63) / 64)

// One thread's counts not yet folded in. Values are written by the owning thread only (release stores)
// and read by readers (acquire loads).
typedef struct alignas(64) SYS_MEM_SHARD {
    SYS_MEM_COUNT_PAIR total;
    unsigned ops;               // since the last fold (owner only)
    unsigned exact_round;       // releases that looked below zero since the last exact check (owner only)
    // Origins counted since the last fold (owner only): a fold visits these, not the whole table.
    ULONGLONG dirty[SYS_MEM_DIRTY_WORDS];
    struct SYS_MEM_SHARD* next;      // every shard ever made, under the shard mutex
    struct SYS_MEM_SHARD* next_free; // the shards whose threads ended, under the shard mutex
    bool in_use;                     // owned by a live thread, under the shard mutex
    SYS_MEM_COUNT_PAIR origin[SYS_MEM_ORIGIN_ID_MAX];
} SYS_MEM_SHARD;

extern __thread SYS_MEM_SHARD* sys_mem_my_shard;
SYS_MEM_SHARD* Sys_mem_shard_acquire();
void Sys_mem_shard_fold(SYS_MEM_SHARD* sh);
// The release path once the cheap look found a total below zero: adds up every shard and traces.
void Sys_mem_count_check(SYS_MEM_SHARD* sh, unsigned origin_id, ULONGLONG real_size, char site);

inline ULONGLONG Sys_mem_packed(ULONGLONG real_size) {
    return (real_size << SYS_MEM_NUM_BITS) | 1;
}
inline LONGLONG Sys_mem_bytes_of(ULONGLONG w) {
    return (LONGLONG)(w >> SYS_MEM_NUM_BITS);
}
inline LONGLONG Sys_mem_blocks_of(ULONGLONG w) {
    return (LONGLONG)(w & ((1u << SYS_MEM_NUM_BITS) - 1));
}
// Grows a value only this thread writes: no locked instruction.
inline void Sys_mem_own_add(ULONGLONG* p, ULONGLONG v) {
    __atomic_store_n(p, __atomic_load_n(p, __ATOMIC_RELAXED) + v, __ATOMIC_RELEASE);
}
inline SYS_MEM_SHARD* Sys_mem_my_shard() {
    SYS_MEM_SHARD* sh = sys_mem_my_shard;
    return sh != nullptr ? sh : Sys_mem_shard_acquire();
}
inline void Sys_mem_mark_origin(SYS_MEM_SHARD* sh, unsigned origin_id) {
    ULONGLONG bit = 1ull << (origin_id % 64);
    ULONGLONG* w = &sh->dirty[origin_id / 64];
    if ((*w & bit) == 0)
        *w |= bit;
}
inline void Sys_mem_after_count(SYS_MEM_SHARD* sh, ULONGLONG real_size) {
    if (++sh->ops >= SYS_MEM_FOLD_OPS || real_size >= SYS_MEM_BIG_BLOCK)
        Sys_mem_shard_fold(sh);
}
// Whether a process-wide pair of counters plus this thread's share of them is at or above zero.
inline bool Sys_mem_sound_look(const SYS_MEM_COUNT_PAIR* own, const volatile LONGLONG* gmem,
                               const volatile LONGLONG* gnum) {
    ULONGLONG add = __atomic_load_n(&own->add, __ATOMIC_RELAXED);
    ULONGLONG sub = __atomic_load_n(&own->sub, __ATOMIC_RELAXED);
    return __atomic_load_n(gmem, __ATOMIC_RELAXED) + Sys_mem_bytes_of(add) - Sys_mem_bytes_of(sub) >= 0 &&
           __atomic_load_n(gnum, __ATOMIC_RELAXED) + Sys_mem_blocks_of(add) - Sys_mem_blocks_of(sub) >= 0;
}

// Counts a block of real_size bytes under its origin (process and origin counters).
inline void Sys_mem_count_add(unsigned origin_id, ULONGLONG real_size) {
    SYS_MEM_SHARD* sh = Sys_mem_my_shard();
    ULONGLONG w = Sys_mem_packed(real_size);
    Sys_mem_own_add(&sh->total.add, w);
    Sys_mem_own_add(&sh->origin[origin_id].add, w);
    Sys_mem_mark_origin(sh, origin_id);
    Sys_mem_after_count(sh, real_size);
}

// Takes a block out of the counters; a total that goes below zero is traced with the site letter
// ('f' for a release, 'r' for a resize): "Tr [sys-f 1] ..." / "Tr [sys-f 2] ...".
inline void Sys_mem_count_sub(unsigned origin_id, ULONGLONG real_size, char site) {
    SYS_MEM_SHARD* sh = Sys_mem_my_shard();
    ULONGLONG w = Sys_mem_packed(real_size);
    Sys_mem_own_add(&sh->total.sub, w);
    Sys_mem_own_add(&sh->origin[origin_id].sub, w);
    Sys_mem_mark_origin(sh, origin_id);
    Sys_mem_after_count(sh, real_size);
    if (!Sys_mem_sound_look(&sh->total, &sys_stat_alloc_mem, &sys_stat_num_allocs) ||
        !Sys_mem_sound_look(&sh->origin[origin_id], &sys_stat_mem_origin[origin_id].alloc_mem,
                            &sys_stat_mem_origin[origin_id].num_allocs))
        Sys_mem_count_check(sh, origin_id, real_size, site);
}

// --- Atomics (full-barrier read-modify-write; loads are single aligned reads) ----------------------
ULONG Sys_atomic_increment_ulong(volatile ULONG* dst);
ULONGLONG Sys_atomic_increment_ulonglong(volatile ULONGLONG* dst);
ULONG Sys_atomic_decrement_ulong(volatile ULONG* dst);
ULONGLONG Sys_atomic_decrement_ulonglong(volatile ULONGLONG* dst);
ULONG Sys_atomic_add_ulong(volatile ULONG* dst, ULONG amount);
ULONGLONG Sys_atomic_add_ulonglong(volatile ULONGLONG* dst, ULONGLONG amount);
ULONG Sys_atomic_swap_ulong(volatile ULONG* dst, ULONG value);
ULONGLONG Sys_atomic_swap_ulonglong(volatile ULONGLONG* dst, ULONGLONG value);
BOOLEAN Sys_atomic_compare_exchange_ulong(volatile ULONG* dst, ULONG new_value, ULONG expected);
BOOLEAN Sys_atomic_compare_exchange_ulonglong(volatile ULONGLONG* dst, ULONGLONG new_value,
                                              ULONGLONG expected);
void Sys_atomic_store_ulong(volatile ULONG* dst, ULONG value);
void Sys_atomic_store_ulonglong(volatile ULONGLONG* dst, ULONGLONG value);
ULONG Sys_atomic_load_ulong(const volatile ULONG* src);
ULONGLONG Sys_atomic_load_ulonglong(const volatile ULONGLONG* src);

// Hot-path pools (peer transport, object store) take fixed-size entries from blocks like this one rather
// than from the allocator; a block whose entries are all idle goes back after a delay.
#define SYS_MEMBLOCK_CODE 0xA5A50008u
typedef struct SYS_MEMBLOCK {
    LINK link;
    ULONG code;
    UCHAR alloc;      // 0: the slot's initial block, never freed
    ULONG free_after; // seconds clock after which an idle block may be freed
    ULONG num;        // entries in use
} SYS_MEMBLOCK;

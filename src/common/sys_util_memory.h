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

void Sys_get_stats(ULONGLONG* pavail_mem, ULONGLONG* palloc_mem, ULONGLONG* pnum_thrds);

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
// Counts a block of real_size bytes under its origin (process and origin counters, atomic adds).
void Sys_mem_count_add(unsigned origin_id, ULONGLONG real_size);
// Takes a block out of the counters; a total that goes negative is traced with the site letter
// ('f' for a release, 'r' for a resize): "Tr [sys-f 1] ..." / "Tr [sys-f 2] ...".
void Sys_mem_count_sub(unsigned origin_id, ULONGLONG real_size, char site);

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

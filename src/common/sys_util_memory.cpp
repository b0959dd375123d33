// sys_util_memory: statistics of memory blocks (process totals and one entry per allocation origin), the
// accounting that both allocation builds share, and the atomic family on 32-bit and 64-bit counters.
// The counters change only by atomic adds and are read one by one, so readers may see them momentarily
// out of step with each other.
#include "common/sys_util_memory.h"

#include "common/sys_util_process.h"
#include "common/sys_util_trace.h"

volatile LONGLONG sys_stat_alloc_mem = 0;
volatile LONGLONG sys_stat_num_allocs = 0;
volatile LONGLONG sys_stat_num_thrds = 0;
SYS_MEM_ORIGIN_STATS sys_stat_mem_origin[SYS_MEM_ORIGIN_ID_MAX];

void Sys_mem_origin_init() {
    for (unsigned i = 0; i < SYS_MEM_ORIGIN_ID_MAX; i++) {
        sys_stat_mem_origin[i].origin_id = i;
        sys_stat_mem_origin[i].num_allocs = 0;
        sys_stat_mem_origin[i].alloc_mem = 0;
    }
}

void Sys_mem_count_add(unsigned origin_id, ULONGLONG real_size) {
    SYS_MEM_ORIGIN_STATS* porigin_stats = &sys_stat_mem_origin[origin_id];
    __atomic_add_fetch(&sys_stat_alloc_mem, (LONGLONG)real_size, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&sys_stat_num_allocs, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&porigin_stats->alloc_mem, (LONGLONG)real_size, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&porigin_stats->num_allocs, 1, __ATOMIC_SEQ_CST);
}

void Sys_mem_count_sub(unsigned origin_id, ULONGLONG real_size, char site) {
    SYS_MEM_ORIGIN_STATS* porigin_stats = &sys_stat_mem_origin[origin_id];
    LONGLONG mem = __atomic_sub_fetch(&sys_stat_alloc_mem, (LONGLONG)real_size, __ATOMIC_SEQ_CST);
    LONGLONG num = __atomic_sub_fetch(&sys_stat_num_allocs, 1, __ATOMIC_SEQ_CST);
    if ((mem < 0 || num < 0) && sys_trace_level >= 0)
        Sys_trace_int("Tr [sys-%c 1] alcm %lld nalc %lld sz %llu\n", site, (long long)mem, (long long)num,
                      (unsigned long long)real_size);
    mem = __atomic_sub_fetch(&porigin_stats->alloc_mem, (LONGLONG)real_size, __ATOMIC_SEQ_CST);
    num = __atomic_sub_fetch(&porigin_stats->num_allocs, 1, __ATOMIC_SEQ_CST);
    if ((mem < 0 || num < 0) && sys_trace_level >= 0)
        Sys_trace_int("Tr [sys-%c 2] oi %u alcm %lld nalc %lld sz %llu\n", site, origin_id, (long long)mem,
                      (long long)num, (unsigned long long)real_size);
}

void Sys_get_stats(ULONGLONG* pavail_mem, ULONGLONG* palloc_mem, ULONGLONG* pnum_thrds) {
    SYS_ASSERT(pavail_mem != NULL);
    SYS_ASSERT(palloc_mem != NULL);
    SYS_ASSERT(pnum_thrds != NULL);
    *pavail_mem = Sys_get_avail_pmem();
    LONGLONG mem = __atomic_load_n(&sys_stat_alloc_mem, __ATOMIC_ACQUIRE);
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

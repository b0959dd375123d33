// sys_util_alloc: the client build of the allocation functions, over the system allocator. Every block is
// a 16-byte header (code, origin id, whole size), the caller's bytes and a 4-byte footer code; it is
// zero-filled when handed out and when given back, and counted under its origin. The daemon links its own
// build of exactly these functions over its memory spaces instead of this file.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/sys_util_alloc_block.h"
#include "common/sys_util_lock.h"
#include "common/sys_util_memory.h"
#include "common/sys_util_trace.h"

namespace {

constexpr size_t kOverhead = sizeof(SYS_MEM_HDR) + SYS_MEM_FTR_SIZE; // 20 bytes

inline SYS_MEM_HDR* sys_hdr_of(void* p) {
    return (SYS_MEM_HDR*)((char*)p - sizeof(SYS_MEM_HDR));
}

// Writes header and footer of a block of real_size bytes, checks the origin entry and counts the block.
void* sys_finish_block(SYS_MEM_HDR* pmem_hdr, ULONGLONG real_size, unsigned origin_id) {
    pmem_hdr->code = SYS_MEM_HDR_CODE;
    pmem_hdr->origin_id = origin_id;
    pmem_hdr->size = real_size;
    SYS_MEM_ORIGIN_STATS* porigin_stats = &sys_stat_mem_origin[origin_id];
    if (porigin_stats->origin_id != origin_id)
        Sys_util_core_init(); // the origin table is set up by the runtime's start-up
    SYS_ASSERT(porigin_stats->origin_id == origin_id);
    Sys_mem_ftr_set(pmem_hdr, real_size, SYS_MEM_FTR_CODE);
    Sys_mem_count_add(origin_id, real_size);
    return (char*)pmem_hdr + sizeof(SYS_MEM_HDR);
}

void* sys_alloc_new(size_t size, unsigned origin_id) {
    if (size > SIZE_MAX - kOverhead) {
        sys_trace_alloc_failure(size, ENOMEM);
        return nullptr;
    }
    ULONGLONG real_size = size + kOverhead;
    // malloc and a fill of our own rather than calloc: the C library's calloc skips its per-thread cache
    // and so costs about twice as much for the small blocks that dominate here.
    SYS_MEM_HDR* pmem_hdr = (SYS_MEM_HDR*)malloc(real_size);
    if (pmem_hdr == nullptr) {
        sys_trace_alloc_failure(size, errno);
        return nullptr;
    }
    memset((char*)pmem_hdr + sizeof(SYS_MEM_HDR), 0, size);
    return sys_finish_block(pmem_hdr, real_size, origin_id);
}

} // namespace

void* Sys_malloc(size_t size, unsigned origin_id) {
    SYS_ASSERT(origin_id < SYS_MEM_ORIGIN_ID_MAX);
    if (size == 0 && sys_trace_level >= 0)
        Sys_trace_int("Tr [sys-m 0]\n");
    return sys_alloc_new(size, origin_id);
}

void Sys_free(void* p) {
    if (p == nullptr) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-f 0]\n");
        return;
    }
    SYS_MEM_HDR* pmem_hdr = sys_hdr_of(p);
    SYS_ASSERT(pmem_hdr->code == SYS_MEM_HDR_CODE);
    ULONG origin_id_old = pmem_hdr->origin_id;
    SYS_ASSERT(origin_id_old < SYS_MEM_ORIGIN_ID_MAX);
    SYS_MEM_ORIGIN_STATS* porigin_stats = &sys_stat_mem_origin[origin_id_old];
    SYS_ASSERT(porigin_stats->origin_id == origin_id_old);
    ULONGLONG real_size_old = pmem_hdr->size;
    // A damaged size would send the footer check outside the block.
    SYS_ASSERT(real_size_old >= sizeof(SYS_MEM_HDR) + sizeof(ULONG));
    SYS_ASSERT_TEXT(Sys_mem_ftr_get(pmem_hdr, real_size_old) == SYS_MEM_FTR_CODE,
                    "*(ULONG *)(((char *)pmem_hdr) + real_size_old - sizeof(ULONG)) == SYS_MEM_FTR_CODE");
    Sys_mem_count_sub(origin_id_old, real_size_old, 'f');
    memset(pmem_hdr, 0, real_size_old);
    free(pmem_hdr);
}

void* Sys_realloc(void* p, size_t size, unsigned origin_id) {
    SYS_ASSERT(origin_id < SYS_MEM_ORIGIN_ID_MAX);
    if (p == nullptr) {
        if (size == 0 && sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-r 0]\n");
        return sys_alloc_new(size, origin_id);
    }
    SYS_MEM_HDR* pmem_hdr_old = sys_hdr_of(p);
    SYS_ASSERT(pmem_hdr_old->code == SYS_MEM_HDR_CODE);
    ULONG origin_id_old = pmem_hdr_old->origin_id;
    SYS_ASSERT(origin_id_old < SYS_MEM_ORIGIN_ID_MAX);
    SYS_MEM_ORIGIN_STATS* porigin_stats = &sys_stat_mem_origin[origin_id_old];
    SYS_ASSERT(porigin_stats->origin_id == origin_id_old);
    ULONGLONG real_size_old = pmem_hdr_old->size;
    SYS_ASSERT(real_size_old >= sizeof(SYS_MEM_HDR) + sizeof(ULONG));
    SYS_ASSERT_TEXT(Sys_mem_ftr_get(pmem_hdr_old, real_size_old) == SYS_MEM_FTR_CODE,
                    "*(ULONG *)(((char *)pmem_hdr_old) + real_size_old - sizeof(ULONG)) == SYS_MEM_FTR_CODE");
    if (size > SIZE_MAX - kOverhead) {
        sys_trace_realloc_failure(size, ENOMEM);
        return nullptr;
    }
    ULONGLONG real_size = size + kOverhead;
    Sys_mem_count_sub(origin_id_old, real_size_old, 'r');
    if (real_size < real_size_old)
        memset((char*)pmem_hdr_old + real_size, 0, real_size_old - real_size);
    SYS_MEM_HDR* pmem_hdr = (SYS_MEM_HDR*)realloc(pmem_hdr_old, real_size);
    if (pmem_hdr == nullptr) {
        int err = errno;
        if (real_size < real_size_old) {
            // A shrink the allocator refused: the old allocation serves as the smaller block.
            pmem_hdr = pmem_hdr_old;
        } else {
            // The caller keeps its old block, untouched and still counted.
            Sys_mem_count_add(origin_id_old, real_size_old);
            sys_trace_realloc_failure(size, err);
            return nullptr;
        }
    }
    if (real_size > real_size_old) // the old footer and everything after it become zero caller's bytes
        memset((char*)pmem_hdr + real_size_old - sizeof(ULONG), 0, real_size - real_size_old + sizeof(ULONG));
    return sys_finish_block(pmem_hdr, real_size, origin_id);
}

int Sys_test_alloc(void* p) {
    return Sys_mem_test_block<SYS_MEM_HDR>(p);
}

BOOLEAN Sys_is_alloc(void* p) {
    return p != nullptr && sys_hdr_of(p)->code == SYS_MEM_HDR_CODE ? TRUE : FALSE;
}

size_t Sys_alloc_sz(void* p) {
    if (p == nullptr)
        return 0;
    SYS_MEM_HDR* pmem_hdr = sys_hdr_of(p);
    if (pmem_hdr->code != SYS_MEM_HDR_CODE)
        return 0;
    SYS_ASSERT((size_t)(pmem_hdr->size) >= (size_t)sizeof(SYS_MEM_HDR));
    return (size_t)pmem_hdr->size - sizeof(SYS_MEM_HDR);
}

int Sys_free_mem() {
    return 1;
}

size_t Sys_release_free_pages() {
    return 0;
}

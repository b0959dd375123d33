// sys_util_alloc_block: what both allocation builds share: the guard-code test on a block and the traces of
// a failed allocation. The client build and the daemon's build lay out different headers (the daemon's also
// names its memory space), but both start with the header code and the whole block size and end with the
// footer code, so one test serves either header.
#pragma once

#include "common/sys_util_memory.h"
#include "common/sys_util_trace.h"

// Sys_test_alloc for blocks with header type Hdr: 1 when the caller's bytes at p sit in a block with intact
// header and footer codes, else 0 with a trace naming what is wrong.
template <typename Hdr> int Sys_mem_test_block(void* p) {
    if (p == nullptr) {
        if (sys_trace_level >= 0)
            Sys_trace_int("!!Tr [sys-sta 0]\n");
        return 0;
    }
    Hdr* pmem_hdr = (Hdr*)((char*)p - sizeof(Hdr));
    if (pmem_hdr->code != SYS_MEM_HDR_CODE) {
        if (sys_trace_level >= 0)
            Sys_trace_int("!!Tr [sys-sta 1] %d %d\n", (int)pmem_hdr->code, (int)SYS_MEM_HDR_CODE);
        return 0;
    }
    // A size too small to hold header and footer would read the footer outside the block.
    ULONG ftr =
        pmem_hdr->size >= sizeof(Hdr) + SYS_MEM_FTR_SIZE ? Sys_mem_ftr_get(pmem_hdr, pmem_hdr->size) : 0;
    if (ftr != SYS_MEM_FTR_CODE) {
        if (sys_trace_level >= 0)
            Sys_trace_int("!!Tr [sys-sta 2] %d %d\n", (int)ftr, (int)SYS_MEM_FTR_CODE);
        return 0;
    }
    return 1;
}

// An allocation or a resize that found no memory: a warning with the size asked for and the error, then the
// memory statistics.
inline void sys_trace_alloc_failure(size_t size, int err) {
    if (sys_trace_level >= 0)
        Sys_trace_int("Warning: dynamic memory allocation (%llu B) failed due to insufficient memory (%d).\n",
                      (unsigned long long)size, err);
    Sys_log_stats();
}

inline void sys_trace_realloc_failure(size_t size, int err) {
    if (sys_trace_level >= 0)
        Sys_trace_int(
            "Warning: dynamic memory reallocation (%llu B) failed due to insufficient memory (%d).\n",
            (unsigned long long)size, err);
    Sys_log_stats();
}

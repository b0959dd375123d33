// The daemon's build of the allocation functions (Sys_malloc, Sys_free, Sys_realloc, Sys_is_alloc,
// Sys_test_alloc, Sys_alloc_sz, Sys_free_mem; declared in common/sys_util_memory.h) over one memory space
// per slot. This header gives the daemon's block layout and the start-up of the spaces.
#pragma once

#include <cstddef>

#include "common/sys_common.h"

// Daemon block header: 24 bytes, then the caller's bytes, then the 4-byte footer code. The caller's
// pointer lies 8 bytes past a 16-byte boundary. Blocks never leave the process, so the layout is the
// daemon's own.
typedef struct SYS_MEM_SVR_HDR {
    ULONG code;      // SYS_MEM_HDR_CODE
    ULONG origin_id; // below SYS_MEM_ORIGIN_ID_MAX
    ULONGLONG size;  // whole block: header, caller's bytes and footer (requested size + 28)
    void* mspace;    // the memory space that owns the block; never null in a live block
} SYS_MEM_SVR_HDR;
static_assert(sizeof(SYS_MEM_SVR_HDR) == 24);
static_assert(offsetof(SYS_MEM_SVR_HDR, origin_id) == 4);
static_assert(offsetof(SYS_MEM_SVR_HDR, size) == 8);
static_assert(offsetof(SYS_MEM_SVR_HDR, mspace) == 16);

#define SYS_MEM_SVR_OVERHEAD (sizeof(SYS_MEM_SVR_HDR) + sizeof(ULONG)) // 28 bytes

// The allocation counter: every Sys_malloc takes slot (new value) mod nslr. Starts at 0xFFFFFFF0 so that
// the 16th allocation of the process lands on slot 0.
#define SYS_ALLOC_COUNTER_START 0xFFFFFFF0u
extern volatile ULONG sys_alloc_counter;

// Creates the memory space of every slot in use (capacity 0, locked); runs once. The end of the runtime's
// start-up calls it in the daemon; the first allocation calls it when start-up has not.
void Sys_alloc_spaces_init();

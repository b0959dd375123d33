// The daemon's allocation functions over per-slot memory spaces.
//
// The daemon does not take its memory blocks from the process heap: every slot of the runtime owns a
// memory space with its own lock, and consecutive allocations, on one thread or many, rotate over the
// slots through one atomic counter, so threads that allocate at the same moment seldom meet on a lock.
// A block records its space in its header, so it is freed or resized in that space from any thread.
// Free memory at the top of every space can be handed back to the system on request (Sys_free_mem).
//
// Blocks carry the same guard codes, zero fill, per-origin statistics and traces as the client build;
// only the header is larger (it names the space). Damage or a null pointer handed to Sys_free or
// Sys_realloc is a consistency failure: the daemon does not carry on over a damaged heap.
#include "util/util_alloc_server.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "common/sys_util_alloc_block.h"
#include "common/sys_util_assert.h"
#include "common/sys_util_lock.h"
#include "common/sys_util_memory.h"
#include "common/sys_util_startup.h"
#include "common/sys_util_trace.h"
#include "util/util_mspace.h"

volatile ULONG sys_alloc_counter = SYS_ALLOC_COUNTER_START;

namespace {

constexpr size_t kOverhead = SYS_MEM_SVR_OVERHEAD;
static_assert(kOverhead == 28);

std::atomic<bool> sys_spaces_ready{false};
std::once_flag sys_spaces_once;

inline SYS_MEM_SVR_HDR* sys_svr_hdr_of(void* p) {
    return (SYS_MEM_SVR_HDR*)((char*)p - sizeof(SYS_MEM_SVR_HDR));
}

inline void sys_check_slots() {
    SYS_ASSERT_TEXT(nslr > 0 && nslr <= SYS_MAX_SLOTS, "nslr > 0 && nslr <= SYS_MAX_SLOTS");
}

inline void sys_ensure_spaces() {
    if (!sys_spaces_ready.load(std::memory_order_acquire))
        Sys_alloc_spaces_init();
}

inline SYS_MEM_ORIGIN_STATS* sys_origin_entry(unsigned origin_id) {
    SYS_MEM_ORIGIN_STATS* porigin_stats = &sys_stat_mem_origin[origin_id];
    if (porigin_stats->origin_id != origin_id)
        Sys_util_core_init(); // the origin table is filled by the runtime's start-up
    return porigin_stats;
}

// Writes header and footer of a block of real_size bytes in space msp and counts it.
void* sys_finish_block(SYS_MEM_SVR_HDR* pmem_hdr, ULONGLONG real_size, unsigned origin_id, void* msp) {
    pmem_hdr->code = SYS_MEM_HDR_CODE;
    pmem_hdr->origin_id = origin_id;
    pmem_hdr->size = real_size;
    pmem_hdr->mspace = msp;
    SYS_MEM_ORIGIN_STATS* porigin_stats = sys_origin_entry(origin_id);
    SYS_ASSERT(porigin_stats->origin_id == origin_id);
    Sys_mem_ftr_set(pmem_hdr, real_size, SYS_MEM_FTR_CODE);
    Sys_mem_count_add(origin_id, real_size);
    return (char*)pmem_hdr + sizeof(SYS_MEM_SVR_HDR);
}

} // namespace

void Sys_alloc_spaces_init() {
    if (nslr == 0)
        Sys_util_init(); // sets the slot count; its end may come back here, which is fine
    std::call_once(sys_spaces_once, [] {
        sys_check_slots();
        for (unsigned i = 0; i < nslr; i++) {
            slres[i].code = SYS_SLRES_CODE;
            slres[i].slot = i;
            slres[i].mspace = create_mspace(0, 1);
            SYS_ASSERT_TEXT(slres[i].mspace != NULL, "slres[i].mspace != NULL");
        }
        sys_spaces_ready.store(true, std::memory_order_release);
    });
}

void* Sys_malloc(size_t size, unsigned origin_id) {
    SYS_ASSERT(origin_id < SYS_MEM_ORIGIN_ID_MAX);
    if (size == 0 && sys_trace_level >= 0)
        Sys_trace_int("Tr [sys-m 0]\n");
    sys_ensure_spaces();
    sys_check_slots();
    ULONG slot = Sys_atomic_increment_ulong(&sys_alloc_counter) % nslr;
    void* mspace = slres[slot].mspace;
    SYS_ASSERT(mspace != NULL);
    if (size > SIZE_MAX - kOverhead) {
        sys_trace_alloc_failure(size, ENOMEM);
        return nullptr;
    }
    ULONGLONG real_size = size + kOverhead;
    SYS_MEM_SVR_HDR* pmem_hdr = (SYS_MEM_SVR_HDR*)mspace_malloc(mspace, real_size);
    if (pmem_hdr == nullptr) {
        sys_trace_alloc_failure(size, errno);
        return nullptr;
    }
    // A large block comes straight from a mapping of its own, already zero: writing its zeros again would
    // fault in every page of the pools and tables the daemon builds at start-up, most of them long before
    // use.
    if (!mspace_is_own_mapping(pmem_hdr))
        memset(pmem_hdr, 0, real_size);
    return sys_finish_block(pmem_hdr, real_size, origin_id, mspace);
}

void Sys_free(void* p) {
    if (p == nullptr) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-f 0]\n");
        void* mspace = nullptr;
        SYS_ASSERT(mspace != NULL);
    }
    SYS_MEM_SVR_HDR* pmem_hdr = sys_svr_hdr_of(p);
    void* mspace = pmem_hdr->mspace;
    SYS_ASSERT(mspace != NULL);
    SYS_ASSERT(pmem_hdr->code == SYS_MEM_HDR_CODE);
    ULONG origin_id_old = pmem_hdr->origin_id;
    SYS_ASSERT(origin_id_old < SYS_MEM_ORIGIN_ID_MAX);
    SYS_MEM_ORIGIN_STATS* porigin_stats = sys_origin_entry(origin_id_old);
    SYS_ASSERT(porigin_stats->origin_id == origin_id_old);
    ULONGLONG real_size_old = pmem_hdr->size;
    // A damaged size would send the footer check outside the block.
    SYS_ASSERT(real_size_old >= kOverhead);
    SYS_ASSERT_TEXT(Sys_mem_ftr_get(pmem_hdr, real_size_old) == SYS_MEM_FTR_CODE,
                    "*(ULONG *)(((char *)pmem_hdr) + real_size_old - sizeof(ULONG)) == SYS_MEM_FTR_CODE");
    Sys_mem_count_sub(origin_id_old, real_size_old, 'f');
    // A block with a mapping of its own goes back to the system whole: only its header is cleared.
    memset(pmem_hdr, 0, mspace_is_own_mapping(pmem_hdr) ? sizeof(SYS_MEM_SVR_HDR) : real_size_old);
    mspace_free(mspace, pmem_hdr);
}

void* Sys_realloc(void* p, size_t size, unsigned origin_id) {
    SYS_ASSERT(origin_id < SYS_MEM_ORIGIN_ID_MAX);
    if (p == nullptr) {
        if (size == 0 && sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-r 0]\n");
        void* mspace = nullptr;
        SYS_ASSERT(mspace != NULL);
    }
    SYS_MEM_SVR_HDR* pmem_hdr_old = sys_svr_hdr_of(p);
    SYS_ASSERT(pmem_hdr_old->code == SYS_MEM_HDR_CODE);
    void* mspace = pmem_hdr_old->mspace;
    SYS_ASSERT(mspace != NULL);
    ULONG origin_id_old = pmem_hdr_old->origin_id;
    SYS_ASSERT(origin_id_old < SYS_MEM_ORIGIN_ID_MAX);
    SYS_MEM_ORIGIN_STATS* porigin_stats = sys_origin_entry(origin_id_old);
    SYS_ASSERT(porigin_stats->origin_id == origin_id_old);
    ULONGLONG real_size_old = pmem_hdr_old->size;
    SYS_ASSERT(real_size_old >= kOverhead);
    SYS_ASSERT_TEXT(Sys_mem_ftr_get(pmem_hdr_old, real_size_old) == SYS_MEM_FTR_CODE,
                    "*(ULONG *)(((char *)pmem_hdr_old) + real_size_old - sizeof(ULONG)) == SYS_MEM_FTR_CODE");
    if (size > SIZE_MAX - kOverhead) {
        sys_trace_realloc_failure(size, ENOMEM);
        return nullptr;
    }
    // A new size of 0 makes a block with no caller's bytes, like Sys_malloc(0): header and footer fit.
    ULONGLONG real_size = size + kOverhead;
    Sys_mem_count_sub(origin_id_old, real_size_old, 'r');
    if (real_size < real_size_old)
        memset((char*)pmem_hdr_old + real_size, 0, real_size_old - real_size);
    SYS_MEM_SVR_HDR* pmem_hdr = (SYS_MEM_SVR_HDR*)mspace_realloc(mspace, pmem_hdr_old, real_size);
    if (pmem_hdr == nullptr) {
        int err = errno;
        if (real_size < real_size_old) {
            // A shrink the space could not serve: the old block serves as the smaller one (its old footer
            // is already gone).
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
    return sys_finish_block(pmem_hdr, real_size, origin_id, mspace);
}

int Sys_test_alloc(void* p) {
    return Sys_mem_test_block<SYS_MEM_SVR_HDR>(p);
}

BOOLEAN Sys_is_alloc(void* p) {
    return p != nullptr && sys_svr_hdr_of(p)->code == SYS_MEM_HDR_CODE ? TRUE : FALSE;
}

size_t Sys_alloc_sz(void* p) {
    if (p == nullptr)
        return 0;
    SYS_MEM_SVR_HDR* pmem_hdr = sys_svr_hdr_of(p);
    if (pmem_hdr->code != SYS_MEM_HDR_CODE)
        return 0;
    SYS_ASSERT_TEXT((size_t)(pmem_hdr->size) >= (size_t)sizeof(SYS_MEM_SVR_HDR),
                    "(size_t)(pmem_hdr->size) >= (size_t)sizeof(SYS_MEM_HDR)");
    return (size_t)pmem_hdr->size - sizeof(SYS_MEM_SVR_HDR);
}

// The daemon's checker calls this every second: memory freed by removes leaves the process within seconds,
// also where live blocks keep a segment mapped.
size_t Sys_release_free_pages() {
    if (!sys_spaces_ready.load(std::memory_order_acquire))
        return 0;
    size_t released = 0;
    for (unsigned i = 0; i < nslr; i++)
        if (slres[i].mspace != nullptr)
            released += mspace_release_free_pages(slres[i].mspace);
    return released;
}

int Sys_free_mem() {
    if (!sys_spaces_ready.load(std::memory_order_acquire))
        return FALSE;
    sys_check_slots();
    int released = FALSE;
    for (unsigned i = 0; i < nslr; i++) {
        if (slres[i].mspace != nullptr && mspace_trim(slres[i].mspace, 0) != 0)
            released = TRUE;
    }
    return released;
}

// The daemon's allocation functions: slot rotation, the 24-byte header naming the space, block sizes,
// statistics, resizing within the block's own space, frees from other threads, giving memory back, and the
// consistency failures on damaged or null blocks.
#include "util/util_alloc_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../common/sys_util_a_helpers.h"
#include "common/sys_util.h"
#include "util/util_mspace.h"

namespace {

// The counter as the process started, before any test allocated.
const ULONG counter_at_start = sys_alloc_counter;

class SvrAlloc : public rta::TracedSuite<SvrAlloc> {};

SYS_MEM_SVR_HDR* hdr_of(void* p) {
    return (SYS_MEM_SVR_HDR*)((char*)p - sizeof(SYS_MEM_SVR_HDR));
}
ULONG footer_of(void* p, size_t n) {
    ULONG f;
    memcpy(&f, (char*)p + n, sizeof f);
    return f;
}
unsigned slot_of(void* p) {
    void* m = hdr_of(p)->mspace;
    for (unsigned i = 0; i < nslr; i++)
        if (slres[i].mspace == m)
            return i;
    return ~0u;
}
bool all_zero(const void* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (((const unsigned char*)p)[i] != 0)
            return false;
    return true;
}

TEST(SvrAllocLayout, HeaderMatchesTheDaemonLayout) {
    // Hand-written header bytes: code, origin 17, size 128, space pointer.
    unsigned char raw[24] = {0x09, 0x00, 0xA5, 0xA5, 17, 0, 0, 0, 128, 0, 0, 0, 0, 0, 0, 0};
    uintptr_t space = 0x1122334455667788ull;
    memcpy(raw + 16, &space, sizeof space);
    SYS_MEM_SVR_HDR h;
    memcpy(&h, raw, sizeof h);
    EXPECT_EQ(h.code, SYS_MEM_HDR_CODE);
    EXPECT_EQ(h.origin_id, 17u);
    EXPECT_EQ(h.size, 128u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h.mspace), space);
    EXPECT_EQ(SYS_MEM_SVR_OVERHEAD, 28u);
}

TEST_F(SvrAlloc, SlotsFollowTheCounter) {
    EXPECT_EQ(counter_at_start, SYS_ALLOC_COUNTER_START);
    unsigned procs = static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(nslr, procs * 32 > SYS_MAX_SLOTS ? SYS_MAX_SLOTS : procs * 32);
    // Allocation n of the process (from 1) takes slot (0xFFFFFFF0 + n) mod nslr: the first one
    // 0xFFFFFFF1 mod nslr (497 with 512 slots), the 16th slot 0, the 17th slot 1.
    ULONG before = sys_alloc_counter;
    std::vector<void*> blocks;
    for (int n = 0; n < 40; ++n) {
        void* p = Sys_malloc(16, 5);
        ASSERT_NE(p, nullptr);
        blocks.push_back(p);
        ULONG value = before + 1 + n;
        EXPECT_EQ(slot_of(p), value % nslr) << "allocation " << n;
        if (value == 0xFFFFFFF1u) {
            EXPECT_EQ(slot_of(p), 0xFFFFFFF1u % nslr);
        }
        if (value == 0) {
            EXPECT_EQ(slot_of(p), 0u);
        }
    }
    // Every slot in use has its own space (made at start-up, at the latest by the first allocation).
    for (unsigned i = 0; i < nslr; i++) {
        ASSERT_NE(slres[i].mspace, nullptr) << i;
        EXPECT_EQ(slres[i].code, SYS_SLRES_CODE);
        EXPECT_EQ(slres[i].slot, i);
        for (unsigned j = 0; j < i; j++)
            ASSERT_NE(slres[i].mspace, slres[j].mspace);
    }
    EXPECT_NE(hdr_of(blocks[0])->mspace, hdr_of(blocks[1])->mspace); // consecutive blocks, different spaces
    for (void* p : blocks)
        Sys_free(p);
}

TEST_F(SvrAlloc, BlockSizesAndOverhead) {
    for (size_t n : {size_t(0), size_t(1), size_t(10), size_t(100), size_t(4096), size_t(300000)}) {
        SCOPED_TRACE(n);
        LONGLONG mem0 = rta::mem_total(), num0 = rta::num_total();
        LONGLONG omem0 = rta::origin_mem(17);
        void* p = Sys_malloc(n, 17);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 8u); // 8 bytes past a 16-byte boundary
        SYS_MEM_SVR_HDR* h = hdr_of(p);
        EXPECT_EQ(h->code, SYS_MEM_HDR_CODE);
        EXPECT_EQ(h->origin_id, 17u);
        EXPECT_EQ(h->size, n + 28);
        EXPECT_EQ(footer_of(p, n), SYS_MEM_FTR_CODE);
        EXPECT_EQ(Sys_alloc_sz(p), n + 4);
        EXPECT_TRUE(all_zero(p, n));
        EXPECT_TRUE(Sys_is_alloc(p));
        EXPECT_EQ(Sys_test_alloc(p), 1);
        EXPECT_GE(mspace_usable_size(h), n + 28);
        EXPECT_EQ(rta::mem_total() - mem0, (LONGLONG)(n + 28));
        EXPECT_EQ(rta::num_total() - num0, 1);
        EXPECT_EQ(rta::origin_mem(17) - omem0, (LONGLONG)(n + 28));
        memset(p, 0xEE, n);
        Sys_free(p);
        EXPECT_EQ(rta::mem_total(), mem0);
        EXPECT_EQ(rta::num_total(), num0);
        EXPECT_EQ(rta::origin_mem(17), omem0);
    }
    EXPECT_NE(new_trace().find("Tr [sys-m 0]\n"), std::string::npos);
    void* p = Sys_malloc(100, 3);
    EXPECT_EQ(Sys_alloc_sz(p), 104u);
    alignas(16) char plain[64] = {};
    EXPECT_EQ(Sys_alloc_sz(plain + 32), 0u); // no header code before it
    EXPECT_EQ(Sys_alloc_sz(nullptr), 0u);
    Sys_free(p);
}

// A block comes zero-filled whether its memory is reused from a freed block (filled here) or a mapping of
// its own (zero from the system, not filled again, so its untouched pages stay out of memory).
TEST_F(SvrAlloc, BlocksAreZeroAlsoWhereTheirMemoryWasUsedBefore) {
    for (size_t n : {size_t(100), size_t(4096), size_t(200000), size_t(300000), size_t(4 << 20)}) {
        SCOPED_TRACE(n);
        for (int round = 0; round < 3; ++round) {
            std::vector<char*> ps;
            for (int i = 0; i < 4; ++i) {
                ps.push_back(static_cast<char*>(Sys_malloc(n, 17)));
                ASSERT_NE(ps.back(), nullptr);
                EXPECT_TRUE(all_zero(ps.back(), n));
                EXPECT_EQ(Sys_test_alloc(ps.back()), 1);
            }
            for (char* p : ps) {
                memset(p, 0xEE, n);
                Sys_free(p);
            }
        }
    }
}

TEST_F(SvrAlloc, DamageIsTestedWithoutEndingTheThread) {
    char* p = (char*)Sys_malloc(24, 9);
    p[24] = 'X';
    EXPECT_EQ(Sys_test_alloc(p), 0);
    char expect[80];
    snprintf(expect, sizeof expect, "!!Tr [sys-sta 2] %d %d\n", (int)footer_of(p, 24), (int)SYS_MEM_FTR_CODE);
    EXPECT_NE(new_trace().find(expect), std::string::npos);
    *(ULONG*)(p + 24) = SYS_MEM_FTR_CODE;
    EXPECT_EQ(Sys_test_alloc(nullptr), 0);
    EXPECT_FALSE(Sys_is_alloc(nullptr));
    Sys_free(p);
}

TEST_F(SvrAlloc, ReallocStaysInItsSpace) {
    char* p = (char*)Sys_malloc(10, 20);
    void* space = hdr_of(p)->mspace;
    memcpy(p, "0123456789", 10);
    LONGLONG o20 = rta::origin_mem(20), o21 = rta::origin_mem(21);
    char* q = (char*)Sys_realloc(p, 30, 21);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(hdr_of(q)->mspace, space);
    EXPECT_EQ(memcmp(q, "0123456789", 10), 0);
    EXPECT_TRUE(all_zero(q + 10, 20));
    EXPECT_EQ(hdr_of(q)->origin_id, 21u);
    EXPECT_EQ(hdr_of(q)->size, 58u);
    EXPECT_EQ(footer_of(q, 30), SYS_MEM_FTR_CODE);
    EXPECT_EQ(rta::origin_mem(20) - o20, -38);
    EXPECT_EQ(rta::origin_mem(21) - o21, 58);

    // Growing far (a mapping of its own) and shrinking again keep the space and the bytes.
    char* r = (char*)Sys_realloc(q, 1 << 20, 21);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(hdr_of(r)->mspace, space);
    EXPECT_EQ(memcmp(r, "0123456789", 10), 0);
    EXPECT_TRUE(all_zero(r + 10, (1 << 20) - 10));
    r[(1 << 20) - 1] = 'z';
    char* s = (char*)Sys_realloc(r, 5, 21);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(hdr_of(s)->mspace, space);
    EXPECT_EQ(memcmp(s, "01234", 5), 0);
    EXPECT_EQ(footer_of(s, 5), SYS_MEM_FTR_CODE);
    EXPECT_EQ(Sys_alloc_sz(s), 9u);

    // A resize to 0 leaves a valid empty block.
    char* z = (char*)Sys_realloc(s, 0, 21);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(hdr_of(z)->size, 28u);
    EXPECT_EQ(footer_of(z, 0), SYS_MEM_FTR_CODE);
    Sys_free(z);
    EXPECT_EQ(rta::origin_mem(21), o21);

    // A resize the space cannot serve leaves the old block as it was, still counted.
    char* keep = (char*)Sys_malloc(40, 22);
    memset(keep, 'k', 40);
    LONGLONG mem0 = rta::mem_total();
    EXPECT_EQ(Sys_realloc(keep, (size_t)1 << 60, 22), nullptr);
    EXPECT_EQ(rta::mem_total(), mem0);
    EXPECT_EQ(Sys_test_alloc(keep), 1);
    EXPECT_EQ(keep[39], 'k');
    EXPECT_NE(new_trace().find("Warning: dynamic memory reallocation (1152921504606846976 B) failed"),
              std::string::npos);
    Sys_free(keep);
    EXPECT_EQ(Sys_malloc((size_t)1 << 60, 22), nullptr);
    EXPECT_NE(new_trace().find("Warning: dynamic memory allocation (1152921504606846976 B) failed"),
              std::string::npos);
}

TEST_F(SvrAlloc, BlocksFreedOnAnotherThreadGoBackToTheirSpace) {
    constexpr int kBlocks = 64;
    std::vector<void*> blocks(kBlocks);
    std::vector<void*> spaces(kBlocks);
    std::thread maker([&] {
        for (int i = 0; i < kBlocks; ++i) {
            blocks[i] = Sys_malloc(3000, 30);
            spaces[i] = hdr_of(blocks[i])->mspace;
        }
    });
    maker.join();
    std::vector<size_t> used_before(kBlocks);
    for (int i = 0; i < kBlocks; ++i)
        used_before[i] = mspace_mallinfo(spaces[i]).uordblks;
    std::thread freer([&] {
        for (int i = 0; i < kBlocks; ++i)
            Sys_free(blocks[i]);
    });
    freer.join();
    for (int i = 0; i < kBlocks; ++i)
        EXPECT_LT(mspace_mallinfo(spaces[i]).uordblks, used_before[i]) << i;
}

// Eight threads allocate, resize and free small blocks over the slots, a third of them freed by another
// thread than the one that made them, while every block's bytes and guard codes are checked. Afterwards
// the counts of the process and of each origin are back where they were, no count went below zero, and
// every space's statistics still add up to what it maps.
TEST_F(SvrAlloc, StressKeepsBlocksIntactAndCountsExact) {
    constexpr int kThreads = 8;
    LONGLONG mem0 = rta::mem_total(), num0 = rta::num_total();
    std::mutex mu;
    std::vector<std::pair<unsigned char*, size_t>> handed;
    std::atomic<bool> damaged{false};
    auto fill = [](unsigned char* p, size_t n) {
        for (size_t k = 0; k < n; k++)
            p[k] = static_cast<unsigned char>(n + k);
    };
    auto intact = [](const unsigned char* p, size_t n) {
        for (size_t k = 0; k < n; k++)
            if (p[k] != static_cast<unsigned char>(n + k))
                return false;
        return Sys_test_alloc(const_cast<unsigned char*>(p)) == 1;
    };
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            std::vector<std::pair<unsigned char*, size_t>> mine;
            for (int i = 0; i < 20000; i++) {
                size_t n = 8 + (i * 7 + t) % 600;
                auto* p = static_cast<unsigned char*>(Sys_malloc(n, 60 + t));
                fill(p, n);
                if (i % 11 == 0) {
                    size_t m = 8 + (i * 13) % 900;
                    p = static_cast<unsigned char*>(Sys_realloc(p, m, 60 + (t + 1) % kThreads));
                    for (size_t k = 0; k < std::min(n, m); k++) // the common prefix survives
                        if (p[k] != static_cast<unsigned char>(n + k))
                            damaged = true;
                    n = m;
                    fill(p, n);
                }
                if (i % 3 == 0) {
                    std::lock_guard<std::mutex> g(mu);
                    handed.emplace_back(p, n);
                } else {
                    mine.emplace_back(p, n);
                }
                if (i % 4 == 0) {
                    std::pair<unsigned char*, size_t> b{nullptr, 0};
                    {
                        std::lock_guard<std::mutex> g(mu);
                        if (!handed.empty()) {
                            b = handed.back();
                            handed.pop_back();
                        }
                    }
                    if (b.first != nullptr) {
                        if (!intact(b.first, b.second))
                            damaged = true;
                        Sys_free(b.first);
                    }
                }
                if (mine.size() > 64) {
                    if (!intact(mine.front().first, mine.front().second))
                        damaged = true;
                    Sys_free(mine.front().first);
                    mine.erase(mine.begin());
                }
            }
            for (auto& b : mine) {
                if (!intact(b.first, b.second))
                    damaged = true;
                Sys_free(b.first);
            }
        });
    for (auto& th : ts)
        th.join();
    for (auto& b : handed) {
        EXPECT_TRUE(intact(b.first, b.second));
        Sys_free(b.first);
    }
    EXPECT_FALSE(damaged.load());
    EXPECT_EQ(rta::mem_total(), mem0);
    EXPECT_EQ(rta::num_total(), num0);
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(rta::origin_num(60 + t), 0);
        EXPECT_EQ(rta::origin_mem(60 + t), 0);
    }
    EXPECT_EQ(new_trace().find("Tr [sys-f"), std::string::npos) << "no count went below zero";
    Sys_free_mem();
    for (unsigned i = 0; i < nslr; i++) {
        MSPACE_MALLINFO mi = mspace_mallinfo(slres[i].mspace);
        EXPECT_EQ(mi.uordblks + mi.fordblks, mspace_footprint(slres[i].mspace)) << "slot " << i;
    }
}

TEST_F(SvrAlloc, FreeMemGivesBackTopsOnlyOnce) {
    Sys_free_mem(); // start from trimmed spaces
    EXPECT_EQ(Sys_free_mem(), FALSE);
    std::vector<void*> blocks;
    for (unsigned i = 0; i < nslr; ++i)
        blocks.push_back(Sys_malloc(200000, 31)); // grows every space past its first granule
    for (void* p : blocks)
        Sys_free(p);
    EXPECT_EQ(Sys_free_mem(), TRUE);
    EXPECT_EQ(Sys_free_mem(), FALSE);
}

// Consistency failures: the interactive form stops the process with the condition's text.
TEST(SvrAllocFailures, BadBlocksAreConsistencyFailures) {
    struct BadCase {
        const char* name;
        void (*act)();
        const char* expect;
    };
    const BadCase cases[] = {
        {"free of null", [] { Sys_free(nullptr); }, "mspace != NULL"},
        {"resize of null", [] { Sys_realloc(nullptr, 8, 1); }, "mspace != NULL"},
        {"damaged footer",
         [] {
             char* p = (char*)Sys_malloc(24, 9);
             p[25] = 1;
             Sys_free(p);
         },
         "*(ULONG *)(((char *)pmem_hdr) + real_size_old - sizeof(ULONG)) == SYS_MEM_FTR_CODE"},
        {"damaged footer on resize",
         [] {
             char* p = (char*)Sys_malloc(24, 9);
             p[24] = 1;
             Sys_realloc(p, 50, 9);
         },
         "*(ULONG *)(((char *)pmem_hdr_old) + real_size_old - sizeof(ULONG)) == SYS_MEM_FTR_CODE"},
        {"damaged code",
         [] {
             char* p = (char*)Sys_malloc(24, 9);
             p[-24] = 0;
             Sys_free(p);
         },
         "pmem_hdr->code == SYS_MEM_HDR_CODE"},
        {"space cleared",
         [] {
             char* p = (char*)Sys_malloc(24, 9);
             memset(p - 8, 0, 8);
             Sys_free(p);
         },
         "mspace != NULL"},
        {"size below the header",
         [] {
             char* p = (char*)Sys_malloc(24, 9);
             ((SYS_MEM_SVR_HDR*)(p - 24))->size = 10;
             Sys_alloc_sz(p);
         },
         "(size_t)(pmem_hdr->size) >= (size_t)sizeof(SYS_MEM_HDR)"},
        {"origin 352", [] { Sys_malloc(8, SYS_MEM_ORIGIN_ID_MAX); }, "origin_id < SYS_MEM_ORIGIN_ID_MAX"},
    };
    rta::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = rta::run_interactive_child(dir, [&] { c.act(); });
        EXPECT_EQ(r.exit_code(), 255);
        EXPECT_NE(r.err.find(std::string("Assert (") + c.expect + ") failed"), std::string::npos) << r.err;
    }
}

} // namespace

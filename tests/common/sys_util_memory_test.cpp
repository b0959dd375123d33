// Memory blocks (guard codes, zero fill, per-origin statistics, damage detection) and the atomic family.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sys_util.h"
#include "sys_util_a_helpers.h"

namespace {

// The process's trace goes to files in a directory of its own; a test reads what was added since it began.
class SysMemTest : public rta::TracedSuite<SysMemTest> {};

SYS_MEM_HDR* hdr_of(void* p) {
    return (SYS_MEM_HDR*)((char*)p - sizeof(SYS_MEM_HDR));
}
ULONG footer_of(void* p, size_t n) {
    ULONG f;
    memcpy(&f, (char*)p + n, sizeof(f));
    return f;
}
bool all_zero(const void* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (((const unsigned char*)p)[i] != 0)
            return false;
    return true;
}

TEST_F(SysMemTest, BlockLayoutAndZeroFill) {
    for (size_t n : {size_t(1), size_t(10), size_t(100), size_t(4096), size_t(100000)}) {
        SCOPED_TRACE(n);
        // Leave dirty memory of the block's size with the system allocator, which hands it out next.
        void* dirty = malloc(n + 20);
        ASSERT_NE(dirty, nullptr);
        memset(dirty, 0xCD, n + 20);
        free(dirty);
        void* p = Sys_malloc(n, 17);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(all_zero(p, n));
        SYS_MEM_HDR* h = hdr_of(p);
        EXPECT_EQ(h->code, SYS_MEM_HDR_CODE);
        EXPECT_EQ(h->origin_id, 17u);
        EXPECT_EQ(h->size, n + 20);
        EXPECT_EQ(footer_of(p, n), SYS_MEM_FTR_CODE);
        EXPECT_EQ(Sys_alloc_sz(p), n + 4);
        EXPECT_TRUE(Sys_is_alloc(p));
        EXPECT_EQ(Sys_test_alloc(p), 1);
        memset(p, 0xAB, n);
        EXPECT_EQ(Sys_test_alloc(p), 1);
        Sys_free(p);
    }
}

// The block as bytes: code, origin id and whole size (little-endian), the caller's bytes, the footer code.
TEST_F(SysMemTest, BlockBytesAsDocumented) {
    unsigned char* p = (unsigned char*)Sys_malloc(10, 17);
    ASSERT_NE(p, nullptr);
    const unsigned char hdr[16] = {0x09, 0x00, 0xA5, 0xA5, 0x11, 0x00, 0x00, 0x00,
                                   0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const unsigned char ftr[4] = {0x5A, 0x5A, 0xA5, 0xA5};
    EXPECT_EQ(memcmp(p - 16, hdr, sizeof(hdr)), 0);
    EXPECT_EQ(memcmp(p + 10, ftr, sizeof(ftr)), 0);
    Sys_free(p);
}

TEST_F(SysMemTest, ZeroSizeAndNullPointer) {
    void* p = Sys_malloc(0, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hdr_of(p)->size, 20u);
    EXPECT_EQ(footer_of(p, 0), SYS_MEM_FTR_CODE); // the footer follows the header directly
    EXPECT_EQ(Sys_alloc_sz(p), 4u);
    Sys_free(p);
    Sys_free(nullptr);
    EXPECT_EQ(Sys_test_alloc(nullptr), 0);
    EXPECT_FALSE(Sys_is_alloc(nullptr));
    EXPECT_EQ(Sys_alloc_sz(nullptr), 0u);
    std::string t = new_trace();
    EXPECT_NE(t.find(" - Tr [sys-m 0]\n"), std::string::npos) << t;
    EXPECT_NE(t.find(" - Tr [sys-f 0]\n"), std::string::npos) << t;
    EXPECT_NE(t.find(" - !!Tr [sys-sta 0]\n"), std::string::npos) << t;
}

TEST_F(SysMemTest, ForeignPointer) {
    alignas(16) unsigned char buf[64] = {};
    EXPECT_FALSE(Sys_is_alloc(buf + 32));
    EXPECT_EQ(Sys_alloc_sz(buf + 32), 0u);
    EXPECT_EQ(Sys_test_alloc(buf + 32), 0);
    char expect[80];
    snprintf(expect, sizeof(expect), "!!Tr [sys-sta 1] %d %d\n", 0, (int)SYS_MEM_HDR_CODE);
    EXPECT_NE(new_trace().find(expect), std::string::npos);
}

TEST_F(SysMemTest, CountsPerOrigin) {
    LONGLONG mem0 = rta::mem_total(), num0 = rta::num_total();
    LONGLONG omem0 = rta::origin_mem(17), onum0 = rta::origin_num(17);
    void* p = Sys_malloc(100, 17);
    EXPECT_EQ(rta::mem_total() - mem0, 120);
    EXPECT_EQ(rta::num_total() - num0, 1);
    EXPECT_EQ(rta::origin_mem(17) - omem0, 120);
    EXPECT_EQ(rta::origin_num(17) - onum0, 1);
    void* q = Sys_malloc(5, SYS_MEM_ORIGIN_ID_MAX - 1); // the last origin is accepted
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(rta::origin_num(SYS_MEM_ORIGIN_ID_MAX - 1), 1);
    Sys_free(q);
    Sys_free(p);
    EXPECT_EQ(rta::mem_total(), mem0);
    EXPECT_EQ(rta::num_total(), num0);
    EXPECT_EQ(rta::origin_mem(17), omem0);
    EXPECT_EQ(rta::origin_num(17), onum0);
    for (unsigned i = 0; i < SYS_MEM_ORIGIN_ID_MAX; i++)
        ASSERT_EQ(sys_stat_mem_origin[i].origin_id, i);
}

// Eight threads allocate, resize and free, and a third of the blocks are freed by another thread than the
// one that made them (so one thread's counts go up and another's down). Every count is exact afterwards,
// whether the threads have ended (their counts folded in) or not. Each thread counts thousands of blocks
// under an origin of the table's first part and one of its last (far more than a thread's share of a
// counter holds between two folds, so an origin that a fold skipped would come out wrong), and now and
// then one of origins spread over the whole table.
TEST_F(SysMemTest, CountsStayExactUnderConcurrency) {
    LONGLONG mem0 = rta::mem_total(), num0 = rta::num_total();
    constexpr unsigned kSpreadFirst = 60, kSpreadCount = 290; // origins 60 .. 349
    std::vector<LONGLONG> spread_mem0(kSpreadCount), spread_num0(kSpreadCount);
    for (unsigned o = 0; o < kSpreadCount; o++) {
        spread_mem0[o] = rta::origin_mem(kSpreadFirst + o);
        spread_num0[o] = rta::origin_num(kSpreadFirst + o);
    }
    constexpr int kThreads = 8;
    std::mutex mu;
    std::vector<void*> handed; // made on one thread, freed on another
    std::atomic<int> finished{0};
    std::atomic<bool> check_done{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
        ts.emplace_back([&, t] {
            std::vector<void*> mine;
            for (int i = 0; i < 20000; i++) {
                unsigned origin = i % 11 == 0 ? kSpreadFirst + (i * 7 + t) % kSpreadCount
                                  : i % 2 == 0  ? 40 + t
                                                : 300 + t;
                void* p = Sys_malloc(16 + (i % 50), origin);
                if (i % 7 == 0)
                    p = Sys_realloc(p, 100 + (i % 300), 40 + (t + 1) % kThreads);
                if (i % 3 == 0) {
                    std::lock_guard<std::mutex> g(mu);
                    handed.push_back(p);
                } else {
                    mine.push_back(p);
                }
                if (i % 5 == 0) {
                    void* q = nullptr;
                    {
                        std::lock_guard<std::mutex> g(mu);
                        if (!handed.empty()) {
                            q = handed.back();
                            handed.pop_back();
                        }
                    }
                    if (q != nullptr)
                        Sys_free(q);
                }
            }
            for (void* p : mine)
                Sys_free(p);
            finished++;
            while (!check_done) // stay alive: the counts must add up with the shards still live
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    ASSERT_TRUE(rta::wait_until([&] { return finished == kThreads; }, 60000));
    for (void* p : handed)
        Sys_free(p);
    EXPECT_EQ(rta::mem_total(), mem0);
    EXPECT_EQ(rta::num_total(), num0);
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(rta::origin_num(40 + t), 0);
        EXPECT_EQ(rta::origin_mem(40 + t), 0);
    }
    for (unsigned o = 0; o < kSpreadCount; o++) {
        EXPECT_EQ(rta::origin_num(kSpreadFirst + o), spread_num0[o]) << "origin " << kSpreadFirst + o;
        EXPECT_EQ(rta::origin_mem(kSpreadFirst + o), spread_mem0[o]) << "origin " << kSpreadFirst + o;
    }
    check_done = true;
    for (auto& th : ts)
        th.join();
    EXPECT_EQ(rta::mem_total(), mem0);
    EXPECT_EQ(rta::num_total(), num0);
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(rta::origin_num(40 + t), 0);
    for (unsigned o = 0; o < kSpreadCount; o++)
        EXPECT_EQ(rta::origin_mem(kSpreadFirst + o), spread_mem0[o]) << "origin " << kSpreadFirst + o;
    EXPECT_EQ(new_trace().find("Tr [sys-f"), std::string::npos) << "no count went below zero";
}

TEST_F(SysMemTest, ReallocKeepsBytesZeroesGrowthAndMovesOrigin) {
    char* p = (char*)Sys_malloc(10, 20);
    memcpy(p, "0123456789", 10);
    LONGLONG o20 = rta::origin_num(20), o21 = rta::origin_num(21);
    LONGLONG mem0 = rta::mem_total();
    char* q = (char*)Sys_realloc(p, 30, 21);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(memcmp(q, "0123456789", 10), 0);
    EXPECT_TRUE(all_zero(q + 10, 20)); // the old footer did not survive as data
    EXPECT_EQ(Sys_alloc_sz(q), 34u);
    EXPECT_EQ(footer_of(q, 30), SYS_MEM_FTR_CODE);
    EXPECT_EQ(hdr_of(q)->origin_id, 21u);
    EXPECT_EQ(rta::origin_num(20), o20 - 1);
    EXPECT_EQ(rta::origin_num(21), o21 + 1);
    EXPECT_EQ(rta::mem_total() - mem0, 20);
    // Shrinking keeps the first bytes and writes a new footer.
    memset(q + 10, 'z', 20);
    char* r = (char*)Sys_realloc(q, 4, 21);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(memcmp(r, "0123", 4), 0);
    EXPECT_EQ(footer_of(r, 4), SYS_MEM_FTR_CODE);
    EXPECT_EQ(Sys_test_alloc(r), 1);
    EXPECT_EQ(rta::mem_total() - mem0, -6);
    // Growing again: the bytes past the old end are zero.
    char* s = (char*)Sys_realloc(r, 64, 21);
    EXPECT_EQ(memcmp(s, "0123", 4), 0);
    EXPECT_TRUE(all_zero(s + 4, 60));
    Sys_free(s);
    EXPECT_EQ(rta::mem_total(), mem0 - 30);
    // A null pointer allocates.
    void* t = Sys_realloc(nullptr, 8, 22);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(all_zero(t, 8));
    EXPECT_EQ(Sys_alloc_sz(t), 12u);
    Sys_free(t);
}

TEST_F(SysMemTest, FailedAllocationReturnsNull) {
    LONGLONG mem0 = rta::mem_total();
    EXPECT_EQ(Sys_malloc(SIZE_MAX - 8, 5), nullptr);
    EXPECT_EQ(Sys_malloc((size_t)1 << 60, 5), nullptr);
    void* p = Sys_malloc(16, 5);
    memset(p, 7, 16);
    EXPECT_EQ(Sys_realloc(p, (size_t)1 << 60, 5), nullptr);
    // The caller keeps its old block, intact and counted.
    EXPECT_EQ(Sys_test_alloc(p), 1);
    EXPECT_EQ(((unsigned char*)p)[15], 7);
    EXPECT_EQ(rta::mem_total() - mem0, 36);
    Sys_free(p);
    EXPECT_EQ(rta::mem_total(), mem0);
    std::string t = new_trace();
    EXPECT_NE(
        t.find(
            "Warning: dynamic memory allocation (1152921504606846976 B) failed due to insufficient memory"),
        std::string::npos)
        << t;
    EXPECT_NE(t.find("Warning: dynamic memory reallocation (1152921504606846976 B) failed"),
              std::string::npos);
    EXPECT_NE(t.find("Tr [sys-ls 0]"), std::string::npos);
}

TEST_F(SysMemTest, DamagedFooterIsDetected) {
    char* p = (char*)Sys_malloc(24, 9);
    p[24] = 'X'; // one byte past the end
    EXPECT_EQ(Sys_test_alloc(p), 0);
    ULONG damaged = footer_of(p, 24);
    char expect[80];
    snprintf(expect, sizeof(expect), "!!Tr [sys-sta 2] %d %d\n", (int)damaged, (int)SYS_MEM_FTR_CODE);
    EXPECT_NE(new_trace().find(expect), std::string::npos);
    // Repair it so the process's own accounting stays sound; the release of a damaged block is tested in
    // a child process below.
    *(ULONG*)(p + 24) = SYS_MEM_FTR_CODE;
    Sys_free(p);
}

TEST_F(SysMemTest, StatsNeverReportNegative) {
    ULONGLONG avail = 0, alloc = 0, thr = 0;
    LONGLONG saved = sys_stat_alloc_mem;
    sys_stat_alloc_mem = -(1LL << 40); // far below anything the threads' shards hold
    Sys_get_stats(&avail, &alloc, &thr);
    sys_stat_alloc_mem = saved;
    EXPECT_EQ(alloc, 0u);
    EXPECT_GT(avail, 0u);
    Sys_get_stats(&avail, &alloc, &thr);
    EXPECT_EQ(alloc, (ULONGLONG)rta::mem_total());
}

// A release that takes the process's or the origin's count below zero (a block that was never counted)
// is traced, with the new totals and the block's size.
TEST_F(SysMemTest, ReleaseBelowZeroIsTraced) {
    struct Case {
        const char* name;
        volatile LONGLONG* counter;
        const char* trace;
    } cases[] = {
        {"process bytes", &sys_stat_alloc_mem, "Tr [sys-f 1] alcm "},
        {"process blocks", &sys_stat_num_allocs, "Tr [sys-f 1] alcm "},
        {"origin bytes", &sys_stat_mem_origin[23].alloc_mem, "Tr [sys-f 2] oi 23 alcm "},
        {"origin blocks", &sys_stat_mem_origin[23].num_allocs, "Tr [sys-f 2] oi 23 alcm "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* p = Sys_malloc(40, 23);
        size_t at = new_trace().size();
        LONGLONG saved = *c.counter;
        *c.counter = saved - (1LL << 40);
        Sys_free(p);
        *c.counter = saved;
        std::string t = new_trace().substr(at);
        EXPECT_NE(t.find(c.trace), std::string::npos) << t;
        EXPECT_NE(t.find(" sz 60\n"), std::string::npos) << t;
    }
    // Sound counts trace nothing.
    void* p = Sys_malloc(40, 23);
    size_t at = new_trace().size();
    Sys_free(p);
    std::string t = new_trace().substr(at);
    EXPECT_EQ(t.find("Tr [sys-f"), std::string::npos) << t;
}

TEST_F(SysMemTest, FreeMemHasNothingToGiveBack) {
    EXPECT_EQ(Sys_free_mem(), 1);
}

// Consistency failures of the allocation functions, each in a client-mode child: the failing thread ends
// and the process goes on.
struct BadCase {
    const char* name;
    void (*act)();
    const char* expect; // text of the failed check
};

void* run_act(void* a) {
    ((void (*)())a)();
    return nullptr;
}

TEST(SysMemFailures, DamageAndBadOriginsEndTheThread) {
    const BadCase cases[] = {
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
        {"damaged header",
         [] {
             char* p = (char*)Sys_malloc(24, 9);
             p[-16] = 0;
             Sys_free(p);
         },
         "pmem_hdr->code == SYS_MEM_HDR_CODE"},
        {"origin 352 in malloc", [] { Sys_malloc(8, SYS_MEM_ORIGIN_ID_MAX); },
         "origin_id < SYS_MEM_ORIGIN_ID_MAX"},
        {"origin 352 in realloc", [] { Sys_realloc(nullptr, 8, SYS_MEM_ORIGIN_ID_MAX); },
         "origin_id < SYS_MEM_ORIGIN_ID_MAX"},
        {"null atomic", [] { Sys_atomic_increment_ulong(nullptr); }, "dst != NULL"},
        {"null atomic load", [] { Sys_atomic_load_ulonglong(nullptr); }, "src != NULL"},
        {"null stats output", [] { Sys_get_stats(nullptr, nullptr, nullptr); }, "pavail_mem != NULL"},
    };
    rta::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = rta::run_child(dir, [&] {
            Sys_util_init();
            Sys_buildno_init(SYS_BUILDNO);
            Sys_start_client();
            LONGLONG before = sys_stat_num_thrds;
            if (Thread_fork(run_act, (void*)c.act) == NULLTHREADID)
                return 1;
            // The thread ends without taking the process along.
            if (!rta::wait_until([&] { return sys_stat_num_thrds == before; }))
                return 2;
            return 0;
        });
        ASSERT_TRUE(r.exited()) << "status " << r.status;
        EXPECT_EQ(r.exit_code(), 0);
        EXPECT_NE(r.err.find("Client: internal consistency check: 385 sys"), std::string::npos) << r.err;
        // The report names the check; the consistency event's trace lines go to standard error before
        // the trace is set up, the condition itself only to the interactive console, so check the line.
        EXPECT_EQ(r.err.find("Assert ("), std::string::npos);
    }
    // The interactive form prints the condition text exactly as written.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = rta::run_interactive_child(dir, [&] { c.act(); });
        EXPECT_EQ(r.exit_code(), 255);
        EXPECT_NE(r.err.find(std::string("Assert (") + c.expect + ") failed: build 385 file sys_util_"),
                  std::string::npos)
            << r.err;
    }
}

// --- Atomics ---------------------------------------------------------------------------------------

TEST(SysAtomic, Operations) {
    volatile ULONG u = 5;
    EXPECT_TRUE(Sys_atomic_compare_exchange_ulong(&u, 7, 5));
    EXPECT_EQ(u, 7u);
    EXPECT_FALSE(Sys_atomic_compare_exchange_ulong(&u, 9, 6));
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(Sys_atomic_increment_ulong(&u), 8u);
    EXPECT_EQ(Sys_atomic_decrement_ulong(&u), 7u);
    EXPECT_EQ(Sys_atomic_add_ulong(&u, 10), 17u);
    EXPECT_EQ(Sys_atomic_swap_ulong(&u, 3), 17u);
    Sys_atomic_store_ulong(&u, 0xFFFFFFFFu);
    EXPECT_EQ(Sys_atomic_increment_ulong(&u), 0u); // wraps
    EXPECT_EQ(Sys_atomic_decrement_ulong(&u), 0xFFFFFFFFu);
    EXPECT_EQ(Sys_atomic_load_ulong(&u), 0xFFFFFFFFu);

    volatile ULONGLONG w = 1ull << 40;
    EXPECT_TRUE(Sys_atomic_compare_exchange_ulonglong(&w, 5, 1ull << 40));
    EXPECT_FALSE(Sys_atomic_compare_exchange_ulonglong(&w, 9, 1ull << 40));
    EXPECT_EQ(Sys_atomic_load_ulonglong(&w), 5u);
    EXPECT_EQ(Sys_atomic_increment_ulonglong(&w), 6u);
    EXPECT_EQ(Sys_atomic_decrement_ulonglong(&w), 5u);
    EXPECT_EQ(Sys_atomic_add_ulonglong(&w, 1ull << 33), (1ull << 33) + 5);
    EXPECT_EQ(Sys_atomic_swap_ulonglong(&w, 1), (1ull << 33) + 5);
    Sys_atomic_store_ulonglong(&w, 42);
    EXPECT_EQ(w, 42u);
}

TEST(SysAtomic, NoLostUpdatesUnderContention) {
    volatile ULONG u = 0;
    volatile ULONGLONG w = 0;
    volatile ULONG cas = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++) {
        ts.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                Sys_atomic_increment_ulong(&u);
                Sys_atomic_add_ulonglong(&w, 3);
                for (;;) {
                    ULONG v = Sys_atomic_load_ulong(&cas);
                    if (Sys_atomic_compare_exchange_ulong(&cas, v + 1, v))
                        break;
                }
            }
        });
    }
    for (auto& th : ts)
        th.join();
    EXPECT_EQ(u, 160000u);
    EXPECT_EQ(w, 480000u);
    EXPECT_EQ(cas, 160000u);
}

} // namespace

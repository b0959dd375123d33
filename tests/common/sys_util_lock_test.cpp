// Critical sections, ordered spin locks (recursion, ownership, the order checks) and plain locks
// (try, timed and unbounded entry).
#include <atomic>
#include <chrono>
#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "common/sys_util.h"
#include "sys_util_a_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

class SysLockTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Sys_util_init(); }
};

TEST_F(SysLockTest, SpinLockIsRecursiveForItsOwner) {
    THREADSPINL sl = {};
    Spinlock_init(&sl, 1201, nullptr);
    Spinlock_enter(&sl);
    Spinlock_enter(&sl);
    Spinlock_enter(&sl);
    EXPECT_TRUE(Spinlock_set(&sl));
    std::atomic<bool> got{false};
    std::atomic<bool> other_saw_owner{true};
    std::thread other([&] {
        other_saw_owner = Spinlock_set(&sl);
        Spinlock_enter(&sl);
        got = true;
        Spinlock_exit(&sl);
    });
    Spinlock_exit(&sl);
    Spinlock_exit(&sl);
    // Still owned after two of three exits: the other thread must not get in.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    EXPECT_TRUE(Spinlock_set(&sl));
    Spinlock_exit(&sl);
    EXPECT_TRUE(rta::wait_until([&] { return got.load(); }));
    other.join();
    EXPECT_FALSE(other_saw_owner.load());
    EXPECT_FALSE(Spinlock_set(&sl));
    EXPECT_EQ(sl.depth, 0);
    EXPECT_EQ(sl.tid, NULLTHREADID);
}

TEST_F(SysLockTest, CurrentLockIdFollowsNesting) {
    THREADSPINL outer = {}, inner = {};
    Spinlock_init(&outer, 501, nullptr);
    Spinlock_inits(&inner, 511, 502, nullptr); // the last pool entry is accepted
    EXPECT_EQ(Sys_thread_cur_lock_id(), 0u);
    Spinlock_enter(&outer);
    EXPECT_EQ(Sys_thread_cur_lock_id(), 501u);
    Spinlock_enter(&inner);
    EXPECT_EQ(Sys_thread_cur_lock_id(), 502u);
    Spinlock_enter(&outer); // recursion does not change the innermost lock
    EXPECT_EQ(Sys_thread_cur_lock_id(), 502u);
    Spinlock_exit(&outer);
    Spinlock_exit(&inner);
    EXPECT_EQ(Sys_thread_cur_lock_id(), 501u);
    Spinlock_exit(&outer);
    EXPECT_EQ(Sys_thread_cur_lock_id(), 0u);
}

TEST_F(SysLockTest, UpdateParentLetsTheParentLeaveFirst) {
    THREADSPINL parent = {}, lock = {};
    Spinlock_init(&parent, 801, nullptr);
    Spinlock_init(&lock, 802, nullptr);
    Spinlock_enter(&parent);
    Spinlock_enter(&lock);
    Spinlock_update_parent(&lock, &parent);
    Spinlock_exit(&parent);
    Spinlock_exit(&lock);
    EXPECT_EQ(Sys_thread_cur_lock_id(), 0u);
}

TEST_F(SysLockTest, ParentThenChildIsAllowed) {
    THREADSPINL child = {}, parent = {};
    Spinlock_init(&child, 814, nullptr);
    Spinlock_init(&parent, 803, &child);
    Spinlock_set_child_id(&parent, 802);
    Spinlock_enter(&parent);
    Spinlock_enter(&child);
    Spinlock_enter(&parent); // the owner may enter again while holding the child
    Spinlock_exit(&parent);
    Spinlock_exit(&child);
    Spinlock_exit(&parent);
    // ch_id 802 forbids only entry directly under lock 802.
    THREADSPINL other = {};
    Spinlock_init(&other, 700, nullptr);
    Spinlock_enter(&other);
    Spinlock_enter(&parent);
    Spinlock_exit(&parent);
    Spinlock_exit(&other);
}

TEST_F(SysLockTest, ExclusionUnderContention) {
    THREADSPINL sl = {};
    Spinlock_init(&sl, 1202, nullptr);
    long counter = 0; // deliberately not atomic: only the lock protects it
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) {
        ts.emplace_back([&] {
            for (int i = 0; i < 50000; i++) {
                Sys_spin_guard g(&sl);
                counter = counter + 1;
            }
        });
    }
    for (auto& th : ts)
        th.join();
    EXPECT_EQ(counter, 200000);
}

// Eight threads take a parent lock (twice, it is recursive) and then its child, or the child alone, many
// times over: the lock excludes, each thread's current lock id follows its nesting, ownership is seen by
// the owner only, and the locks end free.
TEST_F(SysLockTest, StressKeepsExclusionRecursionAndNesting) {
    THREADSPINL child = {}, parent = {};
    Spinlock_init(&child, 1206, nullptr);
    Spinlock_init(&parent, 1205, &child);
    long in_parent = 0, in_child = 0; // deliberately not atomic: only the locks protect them
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 20000; i++) {
                if ((i + t) % 4 == 0) {
                    Spinlock_enter(&child);
                    if (Sys_thread_cur_lock_id() != 1206 || Spinlock_set(&parent))
                        bad++;
                    in_child++;
                    Spinlock_exit(&child);
                } else {
                    Spinlock_enter(&parent);
                    Spinlock_enter(&parent);
                    in_parent++;
                    Spinlock_enter(&child);
                    if (Sys_thread_cur_lock_id() != 1206 || !Spinlock_set(&parent) || !Spinlock_set(&child))
                        bad++;
                    in_child++;
                    Spinlock_exit(&child);
                    if (Sys_thread_cur_lock_id() != 1205)
                        bad++;
                    Spinlock_exit(&parent);
                    Spinlock_exit(&parent);
                }
                if (Sys_thread_cur_lock_id() != 0)
                    bad++;
            }
        });
    }
    for (auto& th : ts)
        th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(in_parent, 8 * 15000);
    EXPECT_EQ(in_child, 8 * 20000);
    EXPECT_EQ(parent.depth, 0);
    EXPECT_EQ(parent.tid, NULLTHREADID);
    EXPECT_EQ(child.depth, 0);
    EXPECT_EQ(child.tid, NULLTHREADID);
}

// Links and queues made at the same moment on many threads draw their pool entries from generators of
// their own threads: every draw within the pool, each thread spread over the pool, and no two threads
// drawing the same sequence (which would put every link they make on the same entries).
TEST_F(SysLockTest, PoolDrawsSpreadPerThread) {
    constexpr unsigned kThreads = 8, kDraws = 4096;
    std::vector<std::vector<unsigned>> seq(kThreads);
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            for (unsigned i = 0; i < kDraws; i++)
                seq[t].push_back(Sys_lpool_draw(t % 2 == 0 ? SYS_DEF_NPOOL2_LOCKS : SYS_DEF_NPOOL1_LOCKS));
        });
    for (auto& t : ts)
        t.join();
    for (unsigned t = 0; t < kThreads; t++) {
        const unsigned n = t % 2 == 0 ? SYS_DEF_NPOOL2_LOCKS : SYS_DEF_NPOOL1_LOCKS;
        std::vector<unsigned> hits(n, 0);
        for (unsigned v : seq[t]) {
            ASSERT_LT(v, n);
            hits[v]++;
        }
        unsigned used = 0;
        for (unsigned h : hits)
            used += h != 0;
        EXPECT_GT(used, n * 9 / 10) << "thread " << t;
        for (unsigned u = t + 2; u < kThreads; u += 2)
            EXPECT_NE(seq[t], seq[u]) << "threads " << t << " and " << u;
    }
    // The assignments of both pools stay within them from any thread.
    LINK l;
    Link_init(&l);
    bool in_pool2 = false;
    for (auto& e : sys_lock_pool2)
        in_pool2 = in_pool2 || Link_csp(&l) == &e.cs;
    EXPECT_TRUE(in_pool2);
}

TEST_F(SysLockTest, CriticalSectionsAndProcessSection) {
    SYS_CSECT cs = {};
    EXPECT_EQ(Sys_csect_init(&cs), 0);
    EXPECT_EQ(cs.code, SYS_CSECT_CODE);
    EXPECT_EQ(Sys_csect_enter(&cs), 0);
    EXPECT_EQ(Sys_csect_enter(&cs), 0); // recursive
    std::atomic<bool> got{false};
    std::thread other([&] {
        Sys_csect_guard g(&cs);
        got = true;
    });
    EXPECT_EQ(Sys_csect_exit(&cs), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got.load());
    EXPECT_EQ(Sys_csect_exit(&cs), 0);
    other.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(Enter_cs(), 0);
    EXPECT_EQ(Enter_cs(), 0);
    EXPECT_EQ(Exit_cs(), 0);
    EXPECT_EQ(Exit_cs(), 0);
}

TEST_F(SysLockTest, PlainLockTryTimedAndUnbounded) {
    THREADLOCK lk;
    EXPECT_EQ(Lock_init(&lk), 0);
    EXPECT_EQ(Lock_enter(&lk, 0), 1);
    EXPECT_EQ(Lock_enter(&lk, 50), 1); // the owner gets in again at once
    EXPECT_EQ(Lock_exit(&lk), 1);

    std::atomic<int> try_result{-9}, timed_result{-9}, wait_result{-9};
    std::atomic<long> try_ms{-1}, timed_ms{-1};
    std::atomic<bool> waiting{false};
    std::thread other([&] {
        auto t0 = Clock::now();
        try_result = Lock_enter(&lk, 0);
        try_ms = ms_since(t0);
        t0 = Clock::now();
        timed_result = Lock_enter(&lk, 50);
        timed_ms = ms_since(t0);
        waiting = true;
        wait_result = Lock_enter(&lk, -1);
        Lock_exit(&lk);
    });
    ASSERT_TRUE(rta::wait_until([&] { return waiting.load(); }));
    EXPECT_EQ(try_result.load(), 0);
    EXPECT_LT(try_ms.load(), 40);
    EXPECT_EQ(timed_result.load(), 0);
    EXPECT_GE(timed_ms.load(), 49);
    EXPECT_LT(timed_ms.load(), 5000);
    EXPECT_EQ(wait_result.load(), -9); // still waiting
    EXPECT_EQ(Lock_exit(&lk), 1);
    other.join();
    EXPECT_EQ(wait_result.load(), 1);

    // Leaving a lock the caller does not own fails.
    EXPECT_EQ(Lock_exit(&lk), -1);
    // A timed wait that the owner ends in time succeeds.
    EXPECT_EQ(Lock_enter(&lk, -1), 1);
    std::atomic<int> late{-9};
    std::thread waiter([&] {
        late = Lock_enter(&lk, 5000);
        Lock_exit(&lk);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Lock_exit(&lk), 1);
    waiter.join();
    EXPECT_EQ(late.load(), 1);
    EXPECT_EQ(Lock_cleanup(&lk), 0);
}

// A negative wait other than -1 is a bad argument: refused at once, free lock or held, and the lock stays
// free for others (read as unsigned, such a wait would last about 49 days).
TEST_F(SysLockTest, PlainLockRefusesNegativeWaitsOtherThanForever) {
    THREADLOCK lk;
    ASSERT_EQ(Lock_init(&lk), 0);
    for (int ms : {-2, -1000, INT_MIN}) {
        SCOPED_TRACE(ms);
        EXPECT_EQ(Lock_enter(&lk, ms), -1);
        std::thread([&] {
            EXPECT_EQ(Lock_enter(&lk, 0), 1) << "the refused call must not have taken the lock";
            Lock_exit(&lk);
        }).join();
    }
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        Lock_enter(&lk, -1);
        held = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Lock_exit(&lk);
    });
    ASSERT_TRUE(rta::wait_until([&] { return held.load(); }));
    auto t0 = Clock::now();
    EXPECT_EQ(Lock_enter(&lk, -5), -1);
    EXPECT_LT(ms_since(t0), 1000);
    release = true;
    holder.join();
    EXPECT_EQ(Lock_cleanup(&lk), 0);
}

// --- Order and ownership violations: consistency failures, in client-mode children ------------------

struct Violation {
    const char* name;
    void (*act)();
    const char* trace; // site trace the failure writes first, or nullptr
    const char* cond;  // failed check text
};

THREADSPINL g_p, g_c, g_l, g_802;

void* run_violation(void* a) {
    ((void (*)())a)();
    return nullptr;
}

TEST(SysLockOrder, ViolationsAreConsistencyFailures) {
    const Violation cases[] = {
        {"parent entered while holding its child",
         [] {
             Spinlock_init(&g_c, 814, nullptr);
             Spinlock_init(&g_p, 803, &g_c);
             Spinlock_enter(&g_c);
             Spinlock_enter(&g_p);
         },
         "Tr [sys-slen 0] 803 814\n", "FALSE"},
        {"entered directly under the forbidden lock",
         [] {
             Spinlock_init(&g_802, 802, nullptr);
             Spinlock_init(&g_l, 803, nullptr);
             Spinlock_set_child_id(&g_l, 802);
             Spinlock_enter(&g_802);
             Spinlock_enter(&g_l);
         },
         "Tr [sys-slen 1] 803 802\n", "FALSE"},
        {"forbidden id checked on recursion too",
         [] {
             Spinlock_init(&g_802, 802, nullptr);
             Spinlock_init(&g_l, 803, nullptr);
             Spinlock_set_child_id(&g_l, 802);
             Spinlock_enter(&g_l);
             Spinlock_enter(&g_802);
             Spinlock_enter(&g_l);
         },
         "Tr [sys-slen 1] 803 802\n", "FALSE"},
        {"exit more often than entered",
         [] {
             Spinlock_init(&g_l, 1203, nullptr);
             Spinlock_enter(&g_l);
             Spinlock_exit(&g_l);
             Spinlock_exit(&g_l);
         },
         "Tr [sys-slex 0] 1203\n", "FALSE"},
        {"exit of a lock another thread owns",
         [] {
             Spinlock_init(&g_l, 1204, nullptr);
             std::thread([] { Spinlock_enter(&g_l); }).join(); // owned by a thread that is gone
             Spinlock_exit(&g_l);
         },
         nullptr, "slp->tid == Thread_myid()"},
        {"pool slot 512", [] { Spinlock_inits(&g_l, 512, 1, nullptr); }, nullptr,
         "slot < SYS_DEF_NPOOL1_LOCKS"},
        {"uninitialised spin lock",
         [] {
             static THREADSPINL zero = {};
             Spinlock_enter(&zero);
         },
         nullptr, "slp != NULL && slp->code == SYS_SLOCK_CODE"},
        {"null plain lock", [] { Lock_enter(nullptr, 0); }, nullptr, "lockp != (THREADLOCK *)((void *)0)"},
        {"uninitialised critical section",
         [] {
             static SYS_CSECT zero = {};
             Sys_csect_enter(&zero);
         },
         nullptr, "csp != NULL && csp->code == SYS_CSECT_CODE"},
    };
    rta::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Client mode: the failing thread ends, the process goes on and can still take other locks.
        auto r = rta::run_child(dir, [&] {
            Sys_util_init();
            Sys_buildno_init(SYS_BUILDNO);
            Sys_start_client();
            LONGLONG before = sys_stat_num_thrds;
            if (Thread_fork(run_violation, (void*)c.act) == NULLTHREADID)
                return 1;
            if (!rta::wait_until([&] { return sys_stat_num_thrds == before; }))
                return 2;
            THREADSPINL fresh = {};
            Spinlock_init(&fresh, 42, nullptr);
            Spinlock_enter(&fresh);
            Spinlock_exit(&fresh);
            return 0;
        });
        ASSERT_TRUE(r.exited()) << r.status;
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_NE(r.err.find("Client: internal consistency check: 385 sys"), std::string::npos) << r.err;
        if (c.trace) {
            EXPECT_NE(r.err.find(c.trace), std::string::npos) << r.err;
        }
        // Interactive: the condition text is printed as written.
        auto r2 = rta::run_interactive_child(dir, [&] { c.act(); });
        EXPECT_EQ(r2.exit_code(), 255);
        EXPECT_NE(r2.err.find(std::string("Assert (") + c.cond +
                              ") failed: build 385 file sys_util_lock.cpp line "),
                  std::string::npos)
            << r2.err;
    }
}

// While four threads hammer a parent lock (recursively), a fifth enters it while holding its child and
// then, on a second lock, directly under that lock's forbidden id: both are still caught at once as
// consistency failures, the failing threads end (keeping the child and the forbidden lock, which the
// others never use), and the four finish their work.
TEST(SysLockOrder, ViolationsCaughtUnderContention) {
    struct Case {
        const char* name;
        void* (*violate)(void*);
        const char* trace;
    };
    static THREADSPINL c, p, x, l;
    static std::atomic<int> done{0};
    const Case cases[] = {
        {"parent under its child",
         [](void*) -> void* {
             Spinlock_enter(&c);
             Spinlock_enter(&p);
             return nullptr;
         },
         "Tr [sys-slen 0] 803 814\n"},
        {"directly under the forbidden id",
         [](void*) -> void* {
             Spinlock_enter(&x);
             Spinlock_enter(&l);
             return nullptr;
         },
         "Tr [sys-slen 1] 804 802\n"},
    };
    rta::TempDir dir;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = rta::run_child(
            dir,
            [&] {
                Sys_util_init();
                Sys_buildno_init(SYS_BUILDNO);
                Sys_start_client();
                Spinlock_init(&c, 814, nullptr);
                Spinlock_init(&p, 803, &c);
                Spinlock_init(&x, 802, nullptr);
                Spinlock_init(&l, 804, nullptr);
                Spinlock_set_child_id(&l, 802);
                LONGLONG before = sys_stat_num_thrds;
                for (int t = 0; t < 4; t++)
                    Thread_fork(
                        [](void*) -> void* {
                            for (int i = 0; i < 50000; i++) {
                                Spinlock_enter(&p);
                                Spinlock_enter(&l);
                                Spinlock_enter(&p);
                                Spinlock_exit(&p);
                                Spinlock_exit(&l);
                                Spinlock_exit(&p);
                            }
                            done++;
                            Thread_end();
                        },
                        nullptr);
                Thread_fork(k.violate, nullptr);
                if (!rta::wait_until([&] { return sys_stat_num_thrds == before && done == 4; }, 30000))
                    return 2;
                return 0;
            },
            60);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_NE(r.err.find(k.trace), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Client: internal consistency check: 385 sys"), std::string::npos) << r.err;
    }
}

// A failing thread leaves the pool entry of the lock it failed on: other locks sharing that entry still
// work (the process would hang here otherwise).
TEST(SysLockOrder, FailureLeavesThePoolEntryFree) {
    rta::TempDir dir;
    auto r = rta::run_child(
        dir,
        [&] {
            Sys_util_init();
            Sys_start_client();
            static THREADSPINL c, p, neighbour;
            Spinlock_inits(&c, 7, 1, nullptr);
            Spinlock_inits(&p, 7, 2, &c);
            Spinlock_inits(&neighbour, 7, 3, nullptr);
            LONGLONG before = sys_stat_num_thrds;
            Thread_fork(
                [](void*) -> void* {
                    Spinlock_enter(&c);
                    Spinlock_enter(&p);
                    return nullptr;
                },
                nullptr);
            if (!rta::wait_until([&] { return sys_stat_num_thrds == before; }))
                return 2;
            Spinlock_enter(&neighbour);
            Spinlock_exit(&neighbour);
            return 0;
        },
        20);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
}

} // namespace

// Threads: start, count and end, the per-thread slots and module data with its release callbacks,
// sleeping, cancelling and scheduling.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/resource.h>

#include "common/sys_util.h"
#include "sys_util_a_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

class SysThreadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Sys_util_init(); }
};

struct Probe {
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::atomic<bool> slots_empty{false};
    std::atomic<int> policy{-1};
    void* seen_mod = reinterpret_cast<void*>(1);
};

void* slot_probe(void* arg) {
    auto* p = static_cast<Probe*>(arg);
    p->slots_empty = Thread_datap_get() == nullptr && Thread_datap2_get() == nullptr &&
                     Thread_datap3_get() == 0 && Sys_get_mod_data(3) == nullptr &&
                     Sys_thread_cur_lock_id() == 0;
    int policy = -1;
    struct sched_param sp;
    pthread_getschedparam(pthread_self(), &policy, &sp);
    p->policy = policy;
    rta::wait_until([p] { return p->go.load(); });
    p->done = true;
    Thread_end();
}

TEST_F(SysThreadTest, ForkCountsAndEndUncounts) {
    // The starting thread's slots are not handed on, and the new thread is counted while it runs.
    Thread_datap_set(reinterpret_cast<void*>(0x11));
    Thread_datap3_set(24);
    ASSERT_EQ(Sys_set_mod_data(3, reinterpret_cast<void*>(0x33)), 1);
    LONGLONG before = sys_stat_num_thrds;
    Probe p;
    THREADID tid = Thread_fork(slot_probe, &p);
    ASSERT_NE(tid, NULLTHREADID);
    EXPECT_EQ(sys_stat_num_thrds, before + 1);
    p.go = true;
    ASSERT_TRUE(rta::wait_until([&] { return p.done.load() && sys_stat_num_thrds == before; }));
    EXPECT_TRUE(p.slots_empty.load());
    EXPECT_EQ(p.policy.load(), SCHED_OTHER);
    // The starter keeps its own data.
    EXPECT_EQ(Thread_datap_get(), reinterpret_cast<void*>(0x11));
    EXPECT_EQ(Thread_datap3_get(), 24u);
    EXPECT_EQ(Sys_get_mod_data(3), reinterpret_cast<void*>(0x33));
    Sys_set_mod_data(3, nullptr);
    Thread_datap3_set(0);
    Thread_datap_set(nullptr);
}

TEST_F(SysThreadTest, SlotsAreSeparatePerThread) {
    EXPECT_EQ(Thread_datap_set(reinterpret_cast<void*>(1)), 1);
    EXPECT_EQ(Thread_datap2_set(reinterpret_cast<void*>(2)), 1);
    EXPECT_EQ(Thread_datap3_set(3), 1);
    EXPECT_EQ(Thread_datap_get(), reinterpret_cast<void*>(1));
    EXPECT_EQ(Thread_datap2_get(), reinterpret_cast<void*>(2));
    EXPECT_EQ(Thread_datap3_get(), 3u);
    EXPECT_EQ(Thread_myid(), pthread_self());
    EXPECT_EQ(Thread_get_id(Thread_myid()), pthread_self());
    Thread_datap_set(nullptr);
    Thread_datap2_set(nullptr);
    Thread_datap3_set(0);
}

TEST_F(SysThreadTest, ModuleDataIsPerModule) {
    EXPECT_EQ(Sys_get_mod_data(3), nullptr);
    EXPECT_EQ(Sys_set_mod_data(3, reinterpret_cast<void*>(0xAB)), 1);
    EXPECT_EQ(Sys_get_mod_data(4), nullptr);
    EXPECT_EQ(Sys_get_mod_data(3), reinterpret_cast<void*>(0xAB));
    EXPECT_EQ(Sys_set_mod_data(SYS_MAX_MODNO - 1, reinterpret_cast<void*>(0xCD)), 1);
    EXPECT_EQ(Sys_get_mod_data(SYS_MAX_MODNO - 1), reinterpret_cast<void*>(0xCD));
    Sys_set_mod_data(3, nullptr);
    Sys_set_mod_data(SYS_MAX_MODNO - 1, nullptr);
    // Nothing set: releasing calls no callback and frees the block.
    LONGLONG blocks = rta::origin_num(0);
    EXPECT_EQ(Sys_free_mod_data(), 1);
    EXPECT_EQ(rta::origin_num(0), blocks - 1);
    EXPECT_EQ(Sys_free_mod_data(), 1);
}

struct Released {
    std::atomic<int> calls{0};
    void* ctx = nullptr;
    void* value = nullptr;
    unsigned modno = 99;
};
Released g_rel;

void release_cb(void* ctx, void* value, unsigned modno) {
    g_rel.calls++;
    g_rel.ctx = ctx;
    g_rel.value = value;
    g_rel.modno = modno;
}

void* set_mod5_and_end(void*) {
    Sys_set_mod_data(5, reinterpret_cast<void*>(0x55));
    Thread_end();
}

TEST_F(SysThreadTest, EndReleasesModuleDataThroughCallback) {
    int ctx = 0;
    Sys_register_tlsfree_cb(release_cb, 5, &ctx);
    LONGLONG before = sys_stat_num_thrds;
    LONGLONG blocks = rta::origin_num(0);
    ASSERT_NE(Thread_fork(set_mod5_and_end, nullptr), NULLTHREADID);
    ASSERT_TRUE(rta::wait_until([&] { return g_rel.calls.load() == 1 && sys_stat_num_thrds == before; }));
    EXPECT_EQ(g_rel.ctx, &ctx);
    EXPECT_EQ(g_rel.value, reinterpret_cast<void*>(0x55));
    EXPECT_EQ(g_rel.modno, 5u);
    EXPECT_TRUE(rta::wait_until([&] { return rta::origin_num(0) == blocks; }));
    Sys_register_tlsfree_cb(nullptr, 5, nullptr);
}

TEST_F(SysThreadTest, SleepTimes) {
    EXPECT_EQ(Thread_sleep(0), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(Thread_sleep(1500), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_GE(ms, 1499);
    EXPECT_LT(ms, 10000);
}

void on_usr1(int) {}

// A sleep that a signal interrupts goes on for the rest of its time.
TEST_F(SysThreadTest, SleepContinuesAfterASignal) {
    struct sigaction sa = {};
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, nullptr);
    std::atomic<bool> started{false};
    std::atomic<long> slept{0};
    std::atomic<int> rc{-9};
    pthread_t th;
    std::thread t([&] {
        th = pthread_self();
        started = true;
        auto t0 = Clock::now();
        rc = Thread_sleep(300);
        slept = (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    });
    ASSERT_TRUE(rta::wait_until([&] { return started.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_kill(th, SIGUSR1);
    t.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_GE(slept.load(), 299);
}

void* block_forever(void* arg) {
    static_cast<std::atomic<bool>*>(arg)->store(true);
    for (;;)
        Thread_sleep(SYS_WAIT_FOREVER);
}

TEST_F(SysThreadTest, KillCancelsAndClearsTheVariable) {
    THREADID none = NULLTHREADID;
    Thread_kill(&none);
    EXPECT_EQ(none, NULLTHREADID);
    std::atomic<bool> running{false};
    LONGLONG before = sys_stat_num_thrds;
    THREADID tid = Thread_fork(block_forever, &running);
    ASSERT_NE(tid, NULLTHREADID);
    ASSERT_TRUE(rta::wait_until([&] { return running.load(); }));
    Thread_kill(&tid);
    EXPECT_EQ(tid, NULLTHREADID);
    // A cancelled thread does not pass through Thread_end: it stays counted.
    EXPECT_EQ(sys_stat_num_thrds, before + 1);
    __atomic_sub_fetch(&sys_stat_num_thrds, 1, __ATOMIC_SEQ_CST);
}

void* end_at_once(void*) {
    Thread_end();
}

// A thread that has already ended: cancelling it is reported with "no such thread" and the variable is
// cleared; asking to change its scheduling answers 0.
TEST(SysThreadKill, EndedThreadIsTracedAndCleared) {
    rta::TempDir dir;
    auto r = rta::run_child(dir, [&] {
        Sys_util_init();
        Sys_start_client();
        if (Sys_trace_init(dir.path().c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0) != 1)
            return 1;
        LONGLONG before = sys_stat_num_thrds;
        THREADID tid = Thread_fork(end_at_once, nullptr);
        if (tid == NULLTHREADID)
            return 2;
        THREADID copy = tid;
        // Gone on the kernel's side too, not only uncounted.
        if (!rta::wait_until([&] {
                int policy;
                struct sched_param sp;
                return sys_stat_num_thrds == before && pthread_getschedparam(copy, &policy, &sp) == ESRCH;
            }))
            return 3;
        if (Thread_priority_set(copy, SYS_THREAD_PRIO_NORMAL) != 0)
            return 4;
        printf("id %p\n", (void*)copy);
        Thread_kill(&tid);
        return tid == NULLTHREADID ? 0 : 5;
    });
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    size_t at = r.out.find("id ");
    ASSERT_NE(at, std::string::npos);
    std::string id = r.out.substr(at + 3, r.out.find('\n', at) - at - 3);
    std::string trace = rta::read_file(dir.file("vesk_tlog0.txt"));
    EXPECT_NE(trace.find(" - Tr [sys-tps 3] " + std::to_string(ESRCH) + "\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" - Tr [sys-tk 0] " + std::to_string(ESRCH) + " " + id + "\n"), std::string::npos)
        << trace;
}

void* return_at_once(void*) {
    return nullptr;
}

// Callers raise a thread's priority or cancel it some time after starting it; a thread that has ended by
// then must be answered as ended, never acted on through a stale id whose descriptor a newer thread may be
// using. Many short-lived threads, each named right after its start and again after it ended.
TEST(SysThreadKill, ShortLivedThreadsNamedAfterTheyEndAreLeftAlone) {
    rta::TempDir dir;
    auto r = rta::run_child(dir, [&] {
        Sys_util_init();
        Sys_start_client();
        LONGLONG before = sys_stat_num_thrds;
        int ended = 0;
        for (int i = 0; i < 3000; ++i) {
            THREADID tid = Thread_fork(i % 2 ? end_at_once : return_at_once, nullptr);
            if (tid == NULLTHREADID)
                return 1;
            int rc = Thread_priority_set(tid, SYS_THREAD_PRIO_NORMAL);
            if (rc != 1 && rc != 0)
                return 2;
            ended += rc == 0;
            if (i % 3 == 0)
                Thread_kill(&tid);
        }
        // Threads that returned from their function are not uncounted (only Thread_end does that).
        __atomic_store_n(&sys_stat_num_thrds, before, __ATOMIC_SEQ_CST);
        printf("ended before named: %d\n", ended);
        return 0;
    });
    ASSERT_EQ(r.exit_code(), 0) << r.err << r.out;
}

struct RtProbe {
    std::atomic<int> set_rc{-9};
    std::atomic<int> own_prio{-1};
    std::atomic<int> child_policy{-1};
    std::atomic<bool> done{false};
};

void* rt_child(void* arg) {
    auto* p = static_cast<RtProbe*>(arg);
    int policy = -1;
    struct sched_param sp;
    pthread_getschedparam(pthread_self(), &policy, &sp);
    p->child_policy = policy;
    Thread_end();
}

void* rt_parent(void* arg) {
    auto* p = static_cast<RtProbe*>(arg);
    p->set_rc = Thread_priority_set(Thread_myid(), SYS_THREAD_PRIO_RT);
    p->own_prio = Thread_priority_get(Thread_myid());
    Thread_fork(rt_child, p);
    rta::wait_until([p] { return p->child_policy.load() != -1; });
    p->done = true;
    Thread_end();
}

TEST_F(SysThreadTest, RealTimePriorityAndNormalChildren) {
    RtProbe p;
    ASSERT_NE(Thread_fork(rt_parent, &p), NULLTHREADID);
    ASSERT_TRUE(rta::wait_until([&] { return p.done.load(); }));
    // Without the privilege the request still answers 1 and the thread stays at normal scheduling.
    EXPECT_EQ(p.set_rc.load(), 1);
    EXPECT_TRUE(p.own_prio.load() == 1 || p.own_prio.load() == 0);
    // A thread started by a real-time thread runs at normal scheduling.
    EXPECT_EQ(p.child_policy.load(), SCHED_OTHER);
    EXPECT_EQ(Thread_priority_get(Thread_myid()), 0);
    EXPECT_EQ(Thread_priority_set(Thread_myid(), 0), 1);
}

// Without the privilege a real-time request answers 1 with a trace and the thread stays at normal
// scheduling.
TEST(SysThreadPriority, RealTimeRefusedWithoutPrivilege) {
    rta::TempDir dir;
    auto r = rta::run_child(dir, [] {
        Sys_util_init();
        struct rlimit rl = {0, 0};
        setrlimit(RLIMIT_RTPRIO, &rl);
        if (geteuid() == 0 && setuid(65534) != 0)
            return 1;
        if (Thread_priority_set(Thread_myid(), SYS_THREAD_PRIO_RT) != 1)
            return 2;
        return Thread_priority_get(Thread_myid()) == 0 ? 0 : 3;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_NE(r.err.find(" - Insufficient privileges to elevate thread to real-time priority; continuing.\n"),
              std::string::npos)
        << r.err;
}

// Consistency failures of this module, each in an interactive child (the condition text is printed).
struct BadCase {
    const char* name;
    void (*act)();
    const char* cond;
};

std::atomic<bool> g_unwound{false};
struct UnwindMarker {
    ~UnwindMarker() { g_unwound = true; }
};

void* end_with_unclaimed_mod9(void*) {
    UnwindMarker m;
    Sys_set_mod_data(9, reinterpret_cast<void*>(1));
    Thread_end();
}

TEST(SysThreadFailures, ChecksOfThisModule) {
    const BadCase cases[] = {
        {"null start function", [] { Thread_fork(nullptr, nullptr); }, "procp != NULL"},
        {"module number 20", [] { Sys_set_mod_data(SYS_MAX_MODNO, nullptr); }, "modno < SYS_MAX_MODNO"},
        {"module number 20 read", [] { Sys_get_mod_data(SYS_MAX_MODNO); }, "modno < SYS_MAX_MODNO"},
        {"module data without a callback",
         [] {
             Sys_set_mod_data(9, reinterpret_cast<void*>(1));
             Sys_free_mod_data();
         },
         "sys_tlsfree_cb[i] != NULL"},
        {"null kill variable", [] { Thread_kill(nullptr); }, "pid != NULL"},
    };
    rta::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = rta::run_interactive_child(dir, [&] { c.act(); });
        EXPECT_EQ(r.exit_code(), 255);
        EXPECT_NE(r.err.find(std::string("Assert (") + c.cond +
                             ") failed: build 385 file sys_util_thread.cpp line "),
                  std::string::npos)
            << r.err;
    }
    // The same failure at the end of a client's thread ends only that thread.
    auto r = rta::run_child(dir, [&] {
        Sys_util_init();
        Sys_start_client();
        LONGLONG before = sys_stat_num_thrds;
        Thread_fork(end_with_unclaimed_mod9, nullptr);
        if (!rta::wait_until([&] { return g_unwound.load(); }))
            return 1;
        // Counted out once, although the thread passed through its end twice.
        return sys_stat_num_thrds == before ? 0 : 2;
    });
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_NE(r.err.find("Client: internal consistency check: 0 sys"), std::string::npos) << r.err;
}

} // namespace

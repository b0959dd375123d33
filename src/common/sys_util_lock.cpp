// sys_util_lock: critical sections, the process critical section, the lock pools, ordered spin locks and
// plain locks, and the runtime's one-time core set-up.
//
// An ordered spin lock blocks on its own mutex (nothing busy-waits). Its bookkeeping (owner, depth, the
// owner's previous lock id) is written only by the owner while it holds that mutex; the owner counts its
// own re-entries, so the mutex is taken once per outermost entry. The forbidden id is set under the lock's
// pool entry and read atomically. The lock order is checked on entry: entering a lock while owning its
// declared child, or directly under the lock whose id it forbids, is reported as a consistency failure at
// once, before it can deadlock. The thread's current lock id is a thread-local value.
#include "common/sys_util_lock.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/sys_util_assert.h"
#include "common/sys_util_memory.h"
#include "common/sys_util_thread.h"
#include "common/sys_util_trace.h"

pthread_mutexattr_t sys_mutex_attr;
pthread_condattr_t sys_cond_attr;
SYS_CSECT_POOL_ENTRY sys_lock_pool1[SYS_DEF_NPOOL1_LOCKS];
SYS_CSECT_POOL_ENTRY sys_lock_pool2[SYS_DEF_NPOOL2_LOCKS];
volatile ULONGLONG sys_lpool1_total = 0;
volatile ULONGLONG sys_lpool2_total = 0;

namespace {

pthread_once_t sys_core_once = PTHREAD_ONCE_INIT;
pthread_mutex_t sys_process_cs;

[[noreturn]] void sys_init_error(const char* what) {
    printf("Initialization error: %s\n", what);
    fflush(stdout);
    exit(-1);
}

bool sys_csect_make(SYS_CSECT* csp) {
    if (pthread_mutex_init(&csp->cs, &sys_mutex_attr) != 0)
        return false;
    csp->code = SYS_CSECT_CODE;
    return true;
}

// How many times a thread that finds a spin lock taken looks again (a processor pause between looks, a few
// microseconds in all) before it sleeps. The sections these locks guard are short: a sleep and the wake
// that ends it cost both threads a system call and the sleeper a thread switch, many times the wait.
constexpr int kSpinLooks = 200;

inline void sys_cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// A spin lock's own mutex: taken once per outermost entry (the lock counts its owner's re-entries
// itself), so it never needs to recognise its owner. Uncontended, taking and leaving it is one atomic
// instruction each, inline; a thread that finds it taken looks again for a short while, then marks it
// contended and sleeps on the futex until the owner's release wakes one sleeper. Taken during the looks,
// it is left marked uncontended even when threads sleep on it: a sleeper woken by the release that came
// before marks it contended again as it goes back to sleep, so its wake is never lost.
inline void sys_spin_mutex_lock(SYS_SPIN_MUTEX* m) {
    int c = 0;
    if (__atomic_compare_exchange_n(&m->word, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return;
    for (int i = 0; i < kSpinLooks && c != 2; ++i) {
        sys_cpu_pause();
        c = __atomic_load_n(&m->word, __ATOMIC_RELAXED);
        if (c == 0 &&
            __atomic_compare_exchange_n(&m->word, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
    }
    if (c != 2)
        c = __atomic_exchange_n(&m->word, 2, __ATOMIC_ACQUIRE);
    while (c != 0) {
        syscall(SYS_futex, &m->word, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
        c = __atomic_exchange_n(&m->word, 2, __ATOMIC_ACQUIRE);
    }
}

inline void sys_spin_mutex_unlock(SYS_SPIN_MUTEX* m) {
    if (__atomic_exchange_n(&m->word, 0, __ATOMIC_RELEASE) == 2)
        syscall(SYS_futex, &m->word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Runs once per process; uses raw calls only (everything else of the runtime may call back into here).
void sys_core_init_once() {
    if (pthread_attr_init(&sys_thread_attr) != 0)
        sys_init_error("error initializing thread attr");
    // Explicit normal scheduling, policy and priority both: a thread started by a real-time thread must
    // not inherit either.
    struct sched_param normal = {};
    normal.sched_priority = 0;
    if (pthread_attr_setinheritsched(&sys_thread_attr, PTHREAD_EXPLICIT_SCHED) != 0 ||
        pthread_attr_setschedpolicy(&sys_thread_attr, SCHED_OTHER) != 0 ||
        pthread_attr_setschedparam(&sys_thread_attr, &normal) != 0)
        sys_init_error("error initializing thread attr sched policy");
    if (pthread_mutexattr_init(&sys_mutex_attr) != 0)
        sys_init_error("error initializing mutex attr");
    if (pthread_mutexattr_settype(&sys_mutex_attr, PTHREAD_MUTEX_RECURSIVE) != 0 ||
        pthread_mutexattr_setpshared(&sys_mutex_attr, PTHREAD_PROCESS_PRIVATE) != 0)
        sys_init_error("error setting mutex type");
    if (pthread_mutex_init(&sys_process_cs, &sys_mutex_attr) != 0)
        sys_init_error("error initializing csect");
    if (pthread_condattr_init(&sys_cond_attr) != 0 ||
        pthread_condattr_setpshared(&sys_cond_attr, PTHREAD_PROCESS_PRIVATE) != 0)
        sys_init_error("error initializing cond attr");
    if (const char* err = Sys_thread_core_init())
        sys_init_error(err);

    for (auto& e : sys_lock_pool1)
        if (!sys_csect_make(&e.cs))
            sys_init_error("error initializing csect");
    for (auto& e : sys_lock_pool2)
        if (!sys_csect_make(&e.cs))
            sys_init_error("error initializing csect");

    // The trace lock: id 1, free, no child.
    THREADSPINL* slp = &sys_trace_slock;
    slp->code = SYS_SLOCK_CODE;
    slp->id = SYS_TRACE_LOCK_ID;
    slp->depth = 0;
    slp->cur_id = 0;
    slp->ch_id = 0;
    slp->tid = NULLTHREADID;
    slp->child = nullptr;
    slp->cs.word = 0;
    slp->csp = &sys_lock_pool1[(unsigned)rand() % SYS_DEF_NPOOL1_LOCKS].cs;
    __atomic_add_fetch(&sys_lpool1_total, 1, __ATOMIC_RELAXED);

    Sys_mem_origin_init();
    for (unsigned i = 0; i < SYS_MAX_ROLES; i++)
        sys_last_call[i] = 0;
}

// Deadline now + ms on the real-time clock.
void sys_deadline(struct timespec* ts, unsigned ms) {
    clock_gettime(CLOCK_REALTIME, ts);
    ts->tv_sec += ms / 1000;
    ts->tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_sec += 1;
        ts->tv_nsec -= 1000000000L;
    }
}

#define SYS_SLOCK_CHECK(slp) SYS_ASSERT(slp != NULL && slp->code == SYS_SLOCK_CODE)

#define SYS_LOCKP_CHECK(lockp)                                                                               \
    do {                                                                                                     \
        if ((lockp) == nullptr)                                                                              \
            Sys_log_assert(__FILE__, __LINE__, "lockp != (THREADLOCK *)((void *)0)");                        \
    } while (0)

} // namespace

void Sys_util_core_init() {
    pthread_once(&sys_core_once, sys_core_init_once);
}

unsigned Sys_lpool_draw(unsigned n) {
    // rand() serialises every caller on the C library's one lock, and links and queues are made on the
    // request paths of every thread (an object's descriptor makes several). Each thread draws from a
    // generator of its own, seeded once from the runtime's generator (seeded with the time at start-up).
    thread_local uint64_t state = 0;
    if (state == 0)
        state = (uint64_t(unsigned(rand())) << 32 | unsigned(rand())) | 1;
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return unsigned(state >> 32) % n;
}

namespace {

// The assignment totals are statistics only, while links and queues are made on the request paths of every
// thread (a stored object's descriptor makes several): one shared counter raised on each would bounce its
// cache line between the processors on every request. Each thread counts its own assignments and adds them
// to the totals in batches, and what is left when the thread ends.
constexpr unsigned kAssignBatch = 64;

struct Assign_counts {
    unsigned pool1 = 0, pool2 = 0;
    ~Assign_counts() {
        __atomic_add_fetch(&sys_lpool1_total, pool1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&sys_lpool2_total, pool2, __ATOMIC_RELAXED);
    }
};
thread_local Assign_counts assign_counts;

void count_assignment(unsigned& pending, volatile ULONGLONG* total) {
    if (++pending == kAssignBatch) {
        __atomic_add_fetch(total, pending, __ATOMIC_RELAXED);
        pending = 0;
    }
}

} // namespace

SYS_CSECT* Sys_lpool1_assign(int slot) {
    Sys_util_core_init();
    unsigned i;
    if (slot < 0) {
        i = Sys_lpool_draw(SYS_DEF_NPOOL1_LOCKS);
    } else {
        SYS_ASSERT(slot < SYS_DEF_NPOOL1_LOCKS);
        i = (unsigned)slot;
    }
    count_assignment(assign_counts.pool1, &sys_lpool1_total);
    return &sys_lock_pool1[i].cs;
}

SYS_CSECT* Sys_lpool2_assign(int slot) {
    Sys_util_core_init();
    unsigned i;
    if (slot < 0) {
        i = Sys_lpool_draw(SYS_DEF_NPOOL2_LOCKS);
    } else {
        SYS_ASSERT(slot < SYS_DEF_NPOOL2_LOCKS);
        i = (unsigned)slot;
    }
    count_assignment(assign_counts.pool2, &sys_lpool2_total);
    return &sys_lock_pool2[i].cs;
}

// --- Critical sections --------------------------------------------------------------------------------

int Sys_csect_init(SYS_CSECT* csp) {
    SYS_ASSERT(csp != NULL);
    Sys_util_core_init();
    int ret = pthread_mutex_init(&csp->cs, &sys_mutex_attr);
    if (ret != 0) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-csi 0] %d\n", ret);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    csp->code = SYS_CSECT_CODE;
    return 0;
}

int Sys_csect_enter(SYS_CSECT* csp) {
    SYS_ASSERT(csp != NULL && csp->code == SYS_CSECT_CODE);
    int ret = pthread_mutex_lock(&csp->cs);
    if (ret != 0) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-csn 0] %d\n", ret);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    return 0;
}

int Sys_csect_exit(SYS_CSECT* csp) {
    SYS_ASSERT(csp != NULL && csp->code == SYS_CSECT_CODE);
    int ret = pthread_mutex_unlock(&csp->cs);
    if (ret != 0) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-csx 0] %d\n", ret);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    return 0;
}

int Enter_cs() {
    Sys_util_core_init();
    int ret = pthread_mutex_lock(&sys_process_cs);
    SYS_ASSERT(ret == 0);
    return 0;
}

int Exit_cs() {
    int ret = pthread_mutex_unlock(&sys_process_cs);
    SYS_ASSERT(ret == 0);
    return 0;
}

// --- Ordered spin locks -------------------------------------------------------------------------------

namespace {

void sys_spinlock_setup(THREADSPINL* slp, SYS_CSECT* csp, ULONG id, THREADSPINL* child) {
    slp->code = SYS_SLOCK_CODE;
    slp->id = id;
    slp->child = child;
    slp->depth = 0;
    slp->cur_id = 0;
    slp->ch_id = 0;
    slp->tid = NULLTHREADID;
    slp->cs.word = 0;
    slp->csp = csp;
}

} // namespace

void Spinlock_init(THREADSPINL* slp, ULONG id, THREADSPINL* child) {
    SYS_ASSERT(slp != NULL);
    sys_spinlock_setup(slp, Sys_lpool1_assign(-1), id, child);
}

void Spinlock_inits(THREADSPINL* slp, unsigned slot, ULONG id, THREADSPINL* child) {
    SYS_ASSERT(slp != NULL);
    SYS_ASSERT(slot < SYS_DEF_NPOOL1_LOCKS);
    sys_spinlock_setup(slp, Sys_lpool1_assign((int)slot), id, child);
}

void Spinlock_set_child_id(THREADSPINL* slp, ULONG id) {
    SYS_SLOCK_CHECK(slp);
    Sys_csect_enter(slp->csp);
    __atomic_store_n(&slp->ch_id, id, __ATOMIC_RELAXED);
    Sys_csect_exit(slp->csp);
}

namespace {

[[noreturn]] void sys_slen_child_failure(THREADSPINL* slp, THREADSPINL* child) {
    if (sys_trace_level >= 0)
        Sys_trace_int("Tr [sys-slen 0] %d %d\n", (int)slp->id, (int)child->id);
    Sys_log_assert(__FILE__, __LINE__, "FALSE");
}

[[noreturn]] void sys_slen_order_failure(THREADSPINL* slp, ULONG cur) {
    if (sys_trace_level >= 0)
        Sys_trace_int("Tr [sys-slen 1] %d %d\n", (int)slp->id, (int)cur);
    Sys_log_assert(__FILE__, __LINE__, "FALSE");
}

// The calling thread's id, kept at hand: every entry compares it with owners.
__thread THREADID sys_self_id = NULLTHREADID;
inline THREADID sys_self() {
    THREADID t = sys_self_id;
    if (t == NULLTHREADID)
        sys_self_id = t = pthread_self();
    return t;
}

inline THREADID sys_owner(const THREADSPINL* slp) {
    return __atomic_load_n(&slp->tid, __ATOMIC_RELAXED);
}

} // namespace

// The owner's fields (owner, depth, the owner's previous lock id) are written only by the thread that
// holds the lock's own mutex, so they need no further lock. Another thread reads the owner only to
// compare it with itself, and that comparison cannot change under it: only the thread itself could make
// itself the owner. The forbidden id is read atomically. So neither entry nor exit touches the shared pool
// entry, which would otherwise be a second and third lock per operation, shared with unrelated objects.
void Spinlock_enter(THREADSPINL* slp) {
    SYS_SLOCK_CHECK(slp);
    THREADID me = sys_self();
    ULONG cur = sys_thread_cur_lock;
    ULONG ch_id = __atomic_load_n(&slp->ch_id, __ATOMIC_RELAXED);

    if (sys_owner(slp) == me) { // recursion: the forbidden id is checked on every entry
        if (cur != 0 && cur == ch_id)
            sys_slen_order_failure(slp, cur);
        __atomic_store_n(&slp->depth, slp->depth + 1, __ATOMIC_RELAXED);
        return;
    }
    THREADSPINL* child = slp->child;
    if (child != nullptr && sys_owner(child) == me)
        sys_slen_child_failure(slp, child);
    if (cur != 0 && cur == ch_id)
        sys_slen_order_failure(slp, cur);

    sys_spin_mutex_lock(&slp->cs); // the lock proper; sleeps while another thread owns it
    __atomic_store_n(&slp->tid, me, __ATOMIC_RELAXED);
    slp->cur_id = cur;
    __atomic_store_n(&slp->depth, 1, __ATOMIC_RELAXED);
    sys_thread_cur_lock = slp->id;
}

void Spinlock_exit(THREADSPINL* slp) {
    SYS_SLOCK_CHECK(slp);
    int depth = __atomic_load_n(&slp->depth, __ATOMIC_RELAXED);
    if (depth <= 0) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-slex 0] %d\n", (int)slp->id);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    if (slp->tid != sys_self())
        Sys_log_assert(__FILE__, __LINE__, "slp->tid == Thread_myid()");
    if (depth > 1) {
        __atomic_store_n(&slp->depth, depth - 1, __ATOMIC_RELAXED);
        return;
    }
    // cur_id keeps its stale value: only an owner reads it, and the next owner writes it first.
    sys_thread_cur_lock = slp->cur_id;
    __atomic_store_n(&slp->depth, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&slp->tid, NULLTHREADID, __ATOMIC_RELAXED);
    sys_spin_mutex_unlock(&slp->cs);
}

BOOLEAN Spinlock_set(THREADSPINL* slp) {
    SYS_SLOCK_CHECK(slp);
    if (sys_owner(slp) != sys_self())
        return FALSE;
    SYS_ASSERT(slp->depth > 0);
    return TRUE;
}

void Spinlock_update_parent(THREADSPINL* slp, THREADSPINL* slp_parent) {
    SYS_SLOCK_CHECK(slp);
    SYS_SLOCK_CHECK(slp_parent);
    SYS_ASSERT(slp->tid == Thread_myid());
    SYS_ASSERT(slp_parent->tid == Thread_myid());
    SYS_ASSERT(slp->cur_id == slp_parent->id);
    slp->cur_id = slp_parent->cur_id;
}

// --- Plain locks --------------------------------------------------------------------------------------

int Lock_init(THREADLOCK* lockp) {
    SYS_LOCKP_CHECK(lockp);
    Sys_util_core_init();
    int ret = pthread_mutex_init(&lockp->mutex, &sys_mutex_attr);
    if (ret != 0) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-li 0] %d\n", ret);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    return 0;
}

int Lock_cleanup(THREADLOCK* lockp) {
    SYS_LOCKP_CHECK(lockp);
    int ret = pthread_mutex_destroy(&lockp->mutex);
    if (ret != 0) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-lc 0] %d\n", ret);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    return 0;
}

int Lock_enter(THREADLOCK* lockp, int ms) {
    SYS_LOCKP_CHECK(lockp);
    int ret;
    if (ms < 0 && ms != -1) {
        // A bad argument, not a wait: read as unsigned it would wait about 49 days.
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-len 3] %d\n", ms);
        return -1;
    }
    if (ms == 0) {
        ret = pthread_mutex_trylock(&lockp->mutex);
        if (ret == 0)
            return 1;
        if (ret == EBUSY)
            return 0;
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-len 0] %d\n", ret);
        return -1;
    }
    if (ms == -1) {
        ret = pthread_mutex_lock(&lockp->mutex);
        if (ret == 0)
            return 1;
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-len 1] %d\n", ret);
        return -1;
    }
    struct timespec deadline;
    sys_deadline(&deadline, (unsigned)ms);
    ret = pthread_mutex_timedlock(&lockp->mutex, &deadline);
    if (ret == 0)
        return 1;
    if (ret == ETIMEDOUT)
        return 0;
    if (sys_trace_level >= 0)
        Sys_trace_int("Tr [sys-len 2] %d\n", ret);
    return -1;
}

int Lock_exit(THREADLOCK* lockp) {
    SYS_LOCKP_CHECK(lockp);
    int ret = pthread_mutex_unlock(&lockp->mutex);
    if (ret != 0) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-lex 0] %d\n", ret);
        return -1;
    }
    return 1;
}

// sys_util_lock: critical sections, the process critical section, the lock pools, ordered spin locks and
// plain locks, and the runtime's one-time core set-up.
//
// An ordered spin lock blocks on its own recursive mutex (nothing busy-waits); its bookkeeping (owner,
// depth, the owner's previous lock id, the forbidden id) is guarded by a shared pool entry that is held
// only around field updates, never while waiting. The lock order is checked on entry: entering a lock
// while owning its declared child, or directly under the lock whose id it forbids, is reported as a
// consistency failure at once, before it can deadlock. Reports leave the pool entry first: the failing
// thread ends, and an entry it kept would stall every unrelated object that shares it.
#include "common/sys_util_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/sys_util_assert.h"
#include "common/sys_util_memory.h"
#include "common/sys_util_thread.h"
#include "common/sys_util_trace.h"

pthread_mutexattr_t sys_mutex_attr;
pthread_condattr_t sys_cond_attr;
SYS_CSECT sys_lock_pool1[SYS_DEF_NPOOL1_LOCKS];
SYS_CSECT sys_lock_pool2[SYS_DEF_NPOOL2_LOCKS];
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

    for (auto& cs : sys_lock_pool1)
        if (!sys_csect_make(&cs))
            sys_init_error("error initializing csect");
    for (auto& cs : sys_lock_pool2)
        if (!sys_csect_make(&cs))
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
    if (!sys_csect_make(&slp->cs))
        sys_init_error("error initializing csect");
    slp->csp = &sys_lock_pool1[(unsigned)rand() % SYS_DEF_NPOOL1_LOCKS];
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

// A check made while holding a spin lock's pool entry: the entry is left before the report.
#define SYS_ASSERT_CS(cond, csp)                                                                             \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            Sys_csect_exit(csp);                                                                             \
            Sys_log_assert(__FILE__, __LINE__, #cond);                                                       \
        }                                                                                                    \
    } while (0)

#define SYS_LOCKP_CHECK(lockp)                                                                               \
    do {                                                                                                     \
        if ((lockp) == nullptr)                                                                              \
            Sys_log_assert(__FILE__, __LINE__, "lockp != (THREADLOCK *)((void *)0)");                        \
    } while (0)

} // namespace

void Sys_util_core_init() {
    pthread_once(&sys_core_once, sys_core_init_once);
}

SYS_CSECT* Sys_lpool1_assign(int slot) {
    Sys_util_core_init();
    unsigned i;
    if (slot < 0) {
        i = (unsigned)rand() % SYS_DEF_NPOOL1_LOCKS;
    } else {
        SYS_ASSERT(slot < SYS_DEF_NPOOL1_LOCKS);
        i = (unsigned)slot;
    }
    __atomic_add_fetch(&sys_lpool1_total, 1, __ATOMIC_RELAXED);
    return &sys_lock_pool1[i];
}

SYS_CSECT* Sys_lpool2_assign(int slot) {
    Sys_util_core_init();
    unsigned i;
    if (slot < 0) {
        i = (unsigned)rand() % SYS_DEF_NPOOL2_LOCKS;
    } else {
        SYS_ASSERT(slot < SYS_DEF_NPOOL2_LOCKS);
        i = (unsigned)slot;
    }
    __atomic_add_fetch(&sys_lpool2_total, 1, __ATOMIC_RELAXED);
    return &sys_lock_pool2[i];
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
    Sys_csect_init(&slp->cs);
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
    slp->ch_id = id;
    Sys_csect_exit(slp->csp);
}

void Spinlock_enter(THREADSPINL* slp) {
    SYS_SLOCK_CHECK(slp);
    THREADID me = pthread_self();
    ULONG cur = Sys_thread_cur_lock_id();

    Sys_csect_enter(slp->csp);
    if (slp->tid != me && slp->child != nullptr && slp->child->tid == me) {
        ULONG child_id = slp->child->id;
        Sys_csect_exit(slp->csp);
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-slen 0] %d %d\n", (int)slp->id, (int)child_id);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    if (cur != 0 && cur == slp->ch_id) {
        Sys_csect_exit(slp->csp);
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-slen 1] %d %d\n", (int)slp->id, (int)cur);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    Sys_csect_exit(slp->csp);

    Sys_csect_enter(&slp->cs); // the lock proper; may block, with no pool entry held

    Sys_csect_enter(slp->csp);
    if (slp->depth == 0) {
        slp->tid = me;
        slp->cur_id = cur;
        if (Sys_thread_set_cur_lock_id(slp->id) != 1) {
            Sys_csect_exit(slp->csp);
            if (sys_trace_level >= 0)
                Sys_trace_int("Tr [sys-slen 3] %d\n", (int)slp->id);
            Sys_log_assert(__FILE__, __LINE__, "FALSE");
        }
    }
    slp->depth++;
    Sys_csect_exit(slp->csp);
}

void Spinlock_exit(THREADSPINL* slp) {
    SYS_SLOCK_CHECK(slp);
    Sys_csect_enter(slp->csp);
    if (slp->depth <= 0) {
        Sys_csect_exit(slp->csp);
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-slex 0] %d\n", (int)slp->id);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    SYS_ASSERT_CS(slp->tid == Thread_myid(), slp->csp);
    if (--slp->depth == 0) {
        slp->tid = NULLTHREADID;
        if (Sys_thread_set_cur_lock_id(slp->cur_id) != 1) {
            Sys_csect_exit(slp->csp);
            if (sys_trace_level >= 0)
                Sys_trace_int("Tr [sys-slex 1] %d\n", (int)slp->id);
            Sys_log_assert(__FILE__, __LINE__, "FALSE");
        }
        slp->cur_id = 0;
    }
    Sys_csect_exit(slp->csp);
    Sys_csect_exit(&slp->cs);
}

BOOLEAN Spinlock_set(THREADSPINL* slp) {
    SYS_SLOCK_CHECK(slp);
    Sys_csect_enter(slp->csp);
    BOOLEAN owned = slp->tid == Thread_myid() ? TRUE : FALSE;
    if (owned)
        SYS_ASSERT_CS(slp->depth > 0, slp->csp);
    Sys_csect_exit(slp->csp);
    return owned;
}

void Spinlock_update_parent(THREADSPINL* slp, THREADSPINL* slp_parent) {
    SYS_SLOCK_CHECK(slp);
    SYS_SLOCK_CHECK(slp_parent);
    Sys_csect_enter(slp->csp);
    SYS_ASSERT_CS(slp->tid == Thread_myid(), slp->csp);
    SYS_ASSERT_CS(slp_parent->tid == Thread_myid(), slp->csp);
    SYS_ASSERT_CS(slp->cur_id == slp_parent->id, slp->csp);
    slp->cur_id = slp_parent->cur_id;
    Sys_csect_exit(slp->csp);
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

// sys_util_thread: threads and their slots. Every thread but a process's main thread is started detached
// and at normal scheduling by Thread_fork and counted; one that ends on its own ends with Thread_end,
// which uncounts it and releases its per-thread module data through the modules' callbacks. Each thread
// has five slots: two data pointers, its role (named in consistency reports), its current spin-lock id
// (for the lock-order checks) and its module-data block.
#include "common/sys_util_thread.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <new>
#include <sched.h>
#include <unordered_set>

#include "common/sys_util_assert.h"
#include "common/sys_util_block.h"
#include "common/sys_util_lock.h"
#include "common/sys_util_memory.h"
#include "common/sys_util_trace.h"

pthread_attr_t sys_thread_attr;
SYS_TLSFREE_CB sys_tlsfree_cb[SYS_MAX_MODNO];
void* sys_tlsfree_ck[SYS_MAX_MODNO];

namespace {

pthread_key_t key_datap;
pthread_key_t key_datap2;
pthread_key_t key_role;
pthread_key_t key_mod_data;

// A thread's module data: one value per module number.
struct SYS_MOD_DATA {
    ULONG code;
    void* value[SYS_MAX_MODNO];
};

SYS_MOD_DATA* sys_mod_block() {
    SYS_MOD_DATA* pmd = (SYS_MOD_DATA*)pthread_getspecific(key_mod_data);
    if (pmd != nullptr)
        SYS_ASSERT(pmd->code == SYS_MOD_DATA_CODE);
    return pmd;
}

// Threads started by Thread_fork that have not ended yet. A detached thread's id stays valid only while
// the thread lives, and callers name other threads (to set their priority, to cancel them) some time after
// starting them, when a short-lived one may be gone and its descriptor reused. Such calls look the id up
// here and act while holding the registry lock; a thread on its way out removes itself under that lock, so
// the id they act on is still a live thread. Never freed: detached threads may still end during exit.
std::unordered_set<pthread_t>& live_threads() {
    static auto* s = new std::unordered_set<pthread_t>;
    return *s;
}

std::mutex& live_lock();

// A child made by fork() has only the forking thread: the lock must not stay taken by another one, and the
// parent's other threads are not the child's.
void live_prefork() {
    live_lock().lock();
}
void live_postfork_parent() {
    live_lock().unlock();
}
void live_postfork_child() {
    live_threads().clear();
    live_lock().unlock();
}

std::mutex& live_lock() {
    static auto* m = [] {
        auto* lock = new std::mutex;
        pthread_atfork(live_prefork, live_postfork_parent, live_postfork_child);
        return lock;
    }();
    return *m;
}

// Removes its thread from the registry when the thread ends, however it ends (return, Thread_end, cancel).
struct Live_mark {
    pthread_t self = 0;
    bool marked = false;
    ~Live_mark() {
        if (marked) {
            std::lock_guard<std::mutex> g(live_lock());
            live_threads().erase(self);
        }
    }
};
thread_local Live_mark live_mark;

struct Thread_start_args {
    SYS_THREAD_FUNCP procp;
    void* arg;
};

void* thread_start(void* p) {
    Thread_start_args a = *static_cast<Thread_start_args*>(p);
    delete static_cast<Thread_start_args*>(p);
    live_mark.self = pthread_self();
    live_mark.marked = true;
    return a.procp(a.arg);
}

// Runs `act` on another live thread started by Thread_fork, with the thread kept from ending meanwhile;
// ESRCH when it has ended (or was not started here).
template <class Act>
int with_live_thread(THREADID tid, Act act) {
    if (pthread_equal(tid, pthread_self()))
        return act();
    std::lock_guard<std::mutex> g(live_lock());
    if (live_threads().count(tid) == 0)
        return ESRCH;
    return act();
}

} // namespace

const char* Sys_thread_core_init() {
    if (pthread_key_create(&key_datap, nullptr) != 0 || pthread_key_create(&key_datap2, nullptr) != 0 ||
        pthread_key_create(&key_role, nullptr) != 0 || pthread_key_create(&key_mod_data, nullptr) != 0)
        return "error allocating tlsi";
    for (unsigned i = 0; i < SYS_MAX_MODNO; i++) {
        sys_tlsfree_cb[i] = nullptr;
        sys_tlsfree_ck[i] = nullptr;
    }
    return nullptr;
}

THREADID Thread_fork(SYS_THREAD_FUNCP procp, void* arg) {
    SYS_ASSERT(procp != NULL);
    Sys_util_core_init();
    // Counted before it exists: a thread that ends at once must not take the count below zero.
    LONGLONG lcl_sys_stat_num_thrds = __atomic_add_fetch(&sys_stat_num_thrds, 1, __ATOMIC_SEQ_CST);
    THREADID tid = 0;
    int ret = ENOMEM;
    auto* start = new (std::nothrow) Thread_start_args{procp, arg};
    if (start != nullptr) {
        // Entered before the thread can end: its exit waits for this lock, so it never leaves an entry behind.
        std::lock_guard<std::mutex> g(live_lock());
        ret = pthread_create(&tid, &sys_thread_attr, thread_start, start);
        if (ret == 0)
            live_threads().insert(tid);
        else
            delete start;
    }
    if (ret != 0) {
        __atomic_sub_fetch(&sys_stat_num_thrds, 1, __ATOMIC_SEQ_CST);
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-tf 0] %d\n", ret);
        Sys_log_stats();
        return NULLTHREADID;
    }
    ret = Thread_priority_set(tid, SYS_THREAD_PRIO_NORMAL);
    if (ret != 1) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-tf 1] %d\n", ret);
        Sys_log_stats();
        SYS_ASSERT(ret == 0);
    }
    ret = pthread_detach(tid);
    if (ret != 0) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-tf 2] %d\n", ret);
        Sys_log_stats();
        SYS_ASSERT(ret == ESRCH);
    }
    SYS_ASSERT(lcl_sys_stat_num_thrds >= 0);
    return tid;
}

THREADID Thread_myid() {
    return pthread_self();
}

THREADID Thread_get_id(THREADID tid) {
    return tid;
}

int Thread_datap_set(void* value) {
    Sys_util_core_init();
    return pthread_setspecific(key_datap, value) == 0 ? 1 : -1;
}

void* Thread_datap_get() {
    Sys_util_core_init();
    return pthread_getspecific(key_datap);
}

int Thread_datap2_set(void* value) {
    Sys_util_core_init();
    return pthread_setspecific(key_datap2, value) == 0 ? 1 : -1;
}

void* Thread_datap2_get() {
    Sys_util_core_init();
    return pthread_getspecific(key_datap2);
}

int Thread_datap3_set(uintptr_t role) {
    Sys_util_core_init();
    return pthread_setspecific(key_role, (void*)role) == 0 ? 1 : -1;
}

uintptr_t Thread_datap3_get() {
    Sys_util_core_init();
    return (uintptr_t)pthread_getspecific(key_role);
}

// Read and written on every spin-lock entry and exit, so it is a plain thread-local value rather than a
// thread-specific key (a library call each way).
__thread ULONG sys_thread_cur_lock = 0;

ULONG Sys_thread_cur_lock_id() {
    return sys_thread_cur_lock;
}

int Sys_thread_set_cur_lock_id(ULONG id) {
    sys_thread_cur_lock = id;
    return 1;
}

__thread void (*sys_before_block)() = nullptr;

int Thread_sleep(unsigned ms) {
    if (ms == 0) {
        sched_yield();
        return 0;
    }
    Sys_before_block();
    struct timespec req;
    if (ms == SYS_WAIT_FOREVER) {
        req.tv_sec = 864000; // ten days
        req.tv_nsec = 0;
    } else {
        req.tv_sec = ms / 1000;
        req.tv_nsec = (long)(ms % 1000) * 1000000L;
    }
    for (int attempt = 0; attempt < 10; attempt++) {
        struct timespec rem;
        if (nanosleep(&req, &rem) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
        req = rem;
    }
    return -1;
}

void Thread_end() {
    // A release callback that fails a check ends the thread through here again: count and release once.
    static thread_local bool ending = false;
    if (ending)
        pthread_exit(nullptr);
    ending = true;
    LONGLONG n = __atomic_sub_fetch(&sys_stat_num_thrds, 1, __ATOMIC_SEQ_CST);
    if (n < 0 && sys_trace_level >= 0)
        Sys_trace_int("Tr [sys-te 0] %lld\n", (long long)n);
    Sys_free_mod_data();
    pthread_exit(nullptr);
}

void Thread_kill(THREADID* pid) {
    SYS_ASSERT(pid != NULL);
    THREADID tid = *pid;
    *pid = NULLTHREADID;
    if (tid == NULLTHREADID)
        return;
    // Cancelling a thread that has already ended succeeds silently here, so ask for its scheduling first:
    // that answers "no such thread" for an ended one, which is reported like a failed cancel.
    int policy = 0;
    struct sched_param param = {};
    int ret = with_live_thread(tid, [&] {
        return pthread_getschedparam(tid, &policy, &param) == ESRCH ? ESRCH : pthread_cancel(tid);
    });
    if (ret != 0) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-tk 0] %d %p\n", ret, (void*)tid);
        SYS_ASSERT(ret == ESRCH);
    }
}

int Thread_priority_set(THREADID tid, unsigned priority) {
    int policy = priority == SYS_THREAD_PRIO_RT ? SCHED_RR : SCHED_OTHER;
    int value = priority == SYS_THREAD_PRIO_RT ? 1 : 0;
    int lo = sched_get_priority_min(policy);
    if (lo == -1) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-tps 0] %d\n", errno);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    int hi = sched_get_priority_max(policy);
    if (hi == -1) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-tps 1] %d\n", errno);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    if (value < lo || value > hi) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-tps 2] %d %d %d\n", lo, value, hi);
        return -1;
    }
    struct sched_param param = {};
    param.sched_priority = value;
    int ret = with_live_thread(tid, [&] { return pthread_setschedparam(tid, policy, &param); });
    if (ret == 0)
        return 1;
    if (ret == EPERM && priority == SYS_THREAD_PRIO_RT) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Insufficient privileges to elevate thread to real-time priority; continuing.\n");
        return 1;
    }
    if (ret == ESRCH) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-tps 3] %d\n", ret);
        return 0;
    }
    if (sys_trace_level >= 0)
        Sys_trace_int("Tr [sys-tps 4] %d %d\n", value, ret);
    return -1;
}

int Thread_priority_get(THREADID tid) {
    int policy = 0;
    struct sched_param param = {};
    int ret = pthread_getschedparam(tid, &policy, &param);
    SYS_ASSERT(ret == 0);
    return param.sched_priority;
}

int Sys_set_mod_data(unsigned modno, void* value) {
    SYS_ASSERT(modno < SYS_MAX_MODNO);
    Sys_util_core_init();
    SYS_MOD_DATA* pmd = sys_mod_block();
    if (pmd != nullptr) {
        pmd->value[modno] = value;
        return 1;
    }
    pmd = (SYS_MOD_DATA*)Sys_malloc(sizeof(SYS_MOD_DATA), 0);
    if (pmd == nullptr) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-smd 1]\n");
        return -1;
    }
    pmd->code = SYS_MOD_DATA_CODE;
    pmd->value[modno] = value;
    int ret = pthread_setspecific(key_mod_data, pmd);
    if (ret != 0) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-smd 2] %d\n", ret);
        Sys_free(pmd);
        return -1;
    }
    return 1;
}

void* Sys_get_mod_data(unsigned modno) {
    SYS_ASSERT(modno < SYS_MAX_MODNO);
    Sys_util_core_init();
    SYS_MOD_DATA* pmd = sys_mod_block();
    return pmd != nullptr ? pmd->value[modno] : nullptr;
}

int Sys_free_mod_data() {
    Sys_util_core_init();
    SYS_MOD_DATA* pmd = sys_mod_block();
    if (pmd == nullptr)
        return 1;
    for (unsigned i = 0; i < SYS_MAX_MODNO; i++) {
        if (pmd->value[i] == nullptr)
            continue;
        SYS_ASSERT(sys_tlsfree_cb[i] != NULL);
        sys_tlsfree_cb[i](sys_tlsfree_ck[i], pmd->value[i], i);
    }
    // The slot is cleared before the block goes back, so the thread never holds a freed block.
    int ret = pthread_setspecific(key_mod_data, nullptr);
    if (ret != 0) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [sys-cmd 1] %d\n", ret);
        return -1;
    }
    Sys_free(pmd);
    return 1;
}

void Sys_register_tlsfree_cb(SYS_TLSFREE_CB cb, unsigned modno, void* ctx) {
    SYS_ASSERT(modno < SYS_MAX_MODNO);
    sys_tlsfree_ck[modno] = ctx;
    sys_tlsfree_cb[modno] = cb;
}

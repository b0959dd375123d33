// sys_util_event: events, semaphores, gates and blocking queues, and the deadline computation that every
// timed wait of the runtime uses. Owns nothing beyond the objects it is handed. Gate mutexes are held
// through a guard while waiting, and an event's sleeper withdraws from its word through one, so a waiting
// thread that is cancelled (Thread_kill) or ended by a consistency failure leaves the object usable for every
// other thread. An event wakes a request's waiter on every request the daemon serves: a signal and a wait
// that need not sleep stay out of the kernel, and a wake-up is one system call on each side (with a mutex
// and a condition, a waiter woken while its signaller still held the mutex slept again on the mutex).
#include "common/sys_util_event.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/sys_util_assert.h"
#include "common/sys_util_block.h"
#include "common/sys_util_list_int.h"
#include "common/sys_util_trace.h"

namespace {

#define EV_CHECK(cond, text)                                                                                 \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            Sys_log_assert(__FILE__, __LINE__, text);                                                        \
    } while (0)

constexpr int kForever = -1;

// Holds an event's or gate's mutex; unlocks on every way out, unwinding included. Each explicit unlock
// reports its own site trace when the mutex refuses.
class Mutex_hold {
public:
    Mutex_hold(pthread_mutex_t* m, const char* lock_trace) : m_(m) {
        int ret = pthread_mutex_lock(m_);
        if (ret != 0) {
            if (lock_trace != nullptr)
                Sys_trace(0, lock_trace, ret);
            Sys_log_assert(__FILE__, __LINE__, lock_trace != nullptr ? "FALSE" : "ret == 0");
        }
        held_ = true;
    }
    ~Mutex_hold() noexcept(false) {
        if (held_)
            pthread_mutex_unlock(m_);
    }
    void unlock(const char* unlock_trace) {
        held_ = false;
        int ret = pthread_mutex_unlock(m_);
        if (ret != 0) {
            if (unlock_trace != nullptr)
                Sys_trace(0, unlock_trace, ret);
            Sys_log_assert(__FILE__, __LINE__, unlock_trace != nullptr ? "FALSE" : "ret == 0");
        }
    }
    Mutex_hold(const Mutex_hold&) = delete;
    Mutex_hold& operator=(const Mutex_hold&) = delete;

private:
    pthread_mutex_t* m_;
    bool held_ = false;
};

void make_mutex_cond(pthread_mutex_t* m, pthread_cond_t* c) {
    int ret = pthread_mutex_init(m, &sys_mutex_attr);
    EV_CHECK(ret == 0, "ret == 0");
    ret = pthread_cond_init(c, &sys_cond_attr);
    EV_CHECK(ret == 0, "ret == 0");
}

void destroy_mutex_cond(pthread_mutex_t* m, pthread_cond_t* c) {
    int ret = pthread_cond_destroy(c);
    EV_CHECK(ret == 0, "ret == 0");
    ret = pthread_mutex_destroy(m);
    EV_CHECK(ret == 0, "ret == 0");
}

inline void check_event(THREADEVENT* eventp) {
    EV_CHECK(eventp != nullptr, "eventp != (THREADEVENT *)((void *)0)");
    EV_CHECK(eventp->code == SYS_EVENT_CODE, "eventp->code == 0xA5A50005");
}

inline void check_barr(THREADBARRIER* barrp) {
    EV_CHECK(barrp != nullptr, "barrp != (THREADBARRIER *)((void *)0)");
    EV_CHECK(barrp->code == SYS_BARRIER_CODE, "barrp->code == 0xA5A50006");
}

inline void check_sem(THREADSEM* semp) {
    EV_CHECK(semp != nullptr, "semp != (THREADSEM *)((void *)0)");
    EV_CHECK(semp->code == SYS_SEM_CODE, "semp->code == 0xA5A50007");
}

inline void check_bq(BLOCKQ* pbq) {
    EV_CHECK(pbq != nullptr && pbq->code == SYS_BLOCKQ_CODE,
             "pbq != (BLOCKQ *)((void *)0) && pbq->code == 0xA5A50003");
}

// Takes a count without waiting: 1 taken, 0 none available.
int sem_try(THREADSEM* semp) {
    int c = __atomic_load_n(&semp->count, __ATOMIC_RELAXED);
    while (c > 0)
        if (__atomic_compare_exchange_n(&semp->count, &c, c - 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return 1;
    return 0;
}

// A waiter that gives up withdraws from the count. When a signal has already counted it in (the count is
// no longer below zero), that signal's post of the kernel semaphore is on its way to this waiter, which
// takes it and has the count after all: 1. Otherwise 0.
int sem_withdraw(THREADSEM* semp) {
    int c = __atomic_load_n(&semp->count, __ATOMIC_RELAXED);
    while (c < 0)
        if (__atomic_compare_exchange_n(&semp->count, &c, c + 1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return 0;
    while (sem_wait(&semp->sem) != 0) {
    }
    return 1;
}

// Takes a count, waiting up to ms (-1 without limit); 0 only tries. A count that is available costs one
// atomic instruction; only a waiter enters the kernel. 1 taken, 0 not within ms, -1 error (errno set;
// EINTR when a signal handler interrupted the wait and keep_on_signal is false).
int sem_take(THREADSEM* semp, unsigned ms, bool keep_on_signal) {
    if (ms == 0)
        return sem_try(semp);
    if (__atomic_fetch_sub(&semp->count, 1, __ATOMIC_ACQUIRE) > 0)
        return 1;
    Sys_before_block();
    struct timespec deadline;
    if (ms != SYS_WAIT_FOREVER)
        Sys_set_timeout_tm(&deadline, ms);
    for (;;) {
        int r = ms == SYS_WAIT_FOREVER ? sem_wait(&semp->sem) : sem_timedwait(&semp->sem, &deadline);
        if (r == 0)
            return 1;
        int err = errno;
        if (err == EINTR && keep_on_signal)
            continue;
        if (sem_withdraw(semp) == 1)
            return 1;
        if (err == ETIMEDOUT)
            return 0;
        errno = err;
        return -1;
    }
}

// Events: the signal bit and one waiter's share of the word.
constexpr int kEventSignal = 1;
constexpr int kEventWaiter = 2;

// A deadline now + ms on the monotonic clock, which the kernel's timed futex wait below uses.
void event_deadline(struct timespec* pts, unsigned ms) {
    int ret = clock_gettime(CLOCK_MONOTONIC, pts);
    EV_CHECK(ret == 0, "ret == 0");
    pts->tv_sec += ms / 1000;
    pts->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (pts->tv_nsec >= 1000000000L) {
        pts->tv_sec += 1;
        pts->tv_nsec -= 1000000000L;
    }
}

// Withdraws a waiter's share of the word on every way out of its sleep, also when the thread is cancelled
// there (cancellation unwinds through this frame).
class Event_waiter {
public:
    explicit Event_waiter(THREADEVENT* e) : e_(e) {}
    ~Event_waiter() { __atomic_fetch_sub(&e_->word, kEventWaiter, __ATOMIC_RELAXED); }
    Event_waiter(const Event_waiter&) = delete;
    Event_waiter& operator=(const Event_waiter&) = delete;

private:
    THREADEVENT* e_;
};

// Sleeps while the word is still expected (0 woken or the word changed, else the errno: ETIMEDOUT at the
// absolute monotonic deadline when one is given, EINTR). The caller's share of the word was added; it is
// withdrawn here. The sleep is a cancellation point, as the condition wait it replaces was: cancellation is
// asynchronous for the one system call only.
int event_sleep(THREADEVENT* e, int expected, const struct timespec* deadline) {
    Event_waiter w(e);
    int old_type = 0;
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &old_type);
    const long r = syscall(SYS_futex, &e->word, FUTEX_WAIT_BITSET_PRIVATE, expected, deadline, nullptr,
                           FUTEX_BITSET_MATCH_ANY);
    const int err = r == 0 ? 0 : errno;
    pthread_setcanceltype(old_type, nullptr);
    return err == EAGAIN ? 0 : err;
}

void event_wake_one(int* word) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Deadlines

void Sys_set_timeout_tm(struct timespec* pts, unsigned ms) {
    int ret = clock_gettime(CLOCK_REALTIME, pts);
    EV_CHECK(ret == 0, "ret == 0");
    pts->tv_sec += ms / 1000;
    pts->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (pts->tv_nsec >= 1000000000L) {
        pts->tv_sec += 1;
        pts->tv_nsec -= 1000000000L;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Events

int Event_init(THREADEVENT* eventp) {
    EV_CHECK(eventp != nullptr, "eventp != (THREADEVENT *)((void *)0)");
    EV_CHECK(eventp->code != SYS_EVENT_CODE, "eventp->code != 0xA5A50005");
    __atomic_store_n(&eventp->word, 0, __ATOMIC_RELAXED);
    eventp->code = SYS_EVENT_CODE;
    return 0;
}

int Event_cleanup(THREADEVENT* eventp) {
    check_event(eventp);
    eventp->code = 0;
    __atomic_store_n(&eventp->word, 0, __ATOMIC_RELAXED);
    return 0;
}

int Event_wait(THREADEVENT* eventp, int ms) {
    check_event(eventp);
    struct timespec deadline {};
    if (ms != kForever && ms != 0)
        event_deadline(&deadline, static_cast<unsigned>(ms));
    int w = __atomic_load_n(&eventp->word, __ATOMIC_RELAXED);
    for (;;) {
        if (w & kEventSignal) {
            // Consume the signal; the waiters' count stays as it is.
            if (__atomic_compare_exchange_n(&eventp->word, &w, w & ~kEventSignal, false, __ATOMIC_ACQUIRE,
                                            __ATOMIC_RELAXED))
                return 1;
            continue;
        }
        if (ms == 0)
            return 0;
        if (!__atomic_compare_exchange_n(&eventp->word, &w, w + kEventWaiter, false, __ATOMIC_SEQ_CST,
                                         __ATOMIC_RELAXED))
            continue;
        Sys_before_block();
        const int rc = event_sleep(eventp, w + kEventWaiter, ms == kForever ? nullptr : &deadline);
        w = __atomic_load_n(&eventp->word, __ATOMIC_RELAXED);
        if (rc == ETIMEDOUT && !(w & kEventSignal))
            return 0;
        if (rc != 0 && rc != ETIMEDOUT && rc != EAGAIN && rc != EINTR) {
            Sys_trace(0, "Tr [sys-ew 4] %d %p\n", rc, (void*)eventp);
            return -1;
        }
    }
}

int Event_signal(THREADEVENT* eventp) {
    check_event(eventp);
    // Signals do not accumulate. After the bit is set the event may already be consumed and cleaned up by
    // its waiter: only the kernel's wake, which merely names the address, may follow.
    const int w = __atomic_fetch_or(&eventp->word, kEventSignal, __ATOMIC_SEQ_CST);
    if (!(w & kEventSignal) && w >= kEventWaiter)
        event_wake_one(&eventp->word);
    return 1;
}

// ---------------------------------------------------------------------------------------------------------
// Semaphores

int Sem_init(THREADSEM* semp, int count) {
    EV_CHECK(semp != nullptr, "semp != (THREADSEM *)((void *)0)");
    EV_CHECK(semp->code != SYS_SEM_CODE, "semp->code != 0xA5A50007");
    if (count < 0 || sem_init(&semp->sem, 0, 0) != 0) {
        Sys_trace(0, "Tr [sys-si 0] %d\n", count < 0 ? EINVAL : errno);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    semp->count = count;
    semp->code = SYS_SEM_CODE;
    return 0;
}

int Sem_cleanup(THREADSEM* semp) {
    check_sem(semp);
    semp->code = 0;
    if (sem_destroy(&semp->sem) != 0) {
        Sys_trace(0, "Tr [sys-sc 0] %d\n", errno);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    return 0;
}

int Sem_wait(THREADSEM* semp, int ms) {
    check_sem(semp);
    int r = sem_take(semp, static_cast<unsigned>(ms), false);
    if (r >= 0)
        return r;
    if (ms == kForever)
        Sys_trace(0, "Tr [sys-sw 3] %d\n", errno);
    else
        Sys_trace(0, "Tr [sys-sw 2] %d %d\n", -1, errno);
    return -1;
}

int Sem_signal(THREADSEM* semp) {
    check_sem(semp);
    // A count handed to a waiter (the count was below zero) wakes it through the kernel semaphore.
    if (__atomic_fetch_add(&semp->count, 1, __ATOMIC_RELEASE) < 0 && sem_post(&semp->sem) != 0) {
        Sys_trace(0, "Tr [sys-ss 0] %d\n", errno);
        return -1;
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------------------
// Gates

int Barr_init(THREADBARRIER* barrp) {
    EV_CHECK(barrp != nullptr, "barrp != (THREADBARRIER *)((void *)0)");
    EV_CHECK(barrp->code != SYS_BARRIER_CODE, "barrp->code != 0xA5A50006");
    barrp->open = FALSE;
    make_mutex_cond(&barrp->mtx, &barrp->cond);
    barrp->code = SYS_BARRIER_CODE;
    return 0;
}

int Barr_cleanup(THREADBARRIER* barrp) {
    check_barr(barrp);
    barrp->code = 0;
    barrp->open = FALSE;
    destroy_mutex_cond(&barrp->mtx, &barrp->cond);
    return 0;
}

int Barr_wait(THREADBARRIER* barrp, int ms) {
    check_barr(barrp);
    Mutex_hold hold(&barrp->mtx, nullptr);
    while (!barrp->open) {
        int ret;
        if (ms == kForever) {
            ret = pthread_cond_wait(&barrp->cond, &barrp->mtx);
        } else {
            struct timespec deadline;
            Sys_set_timeout_tm(&deadline, static_cast<unsigned>(ms));
            ret = pthread_cond_timedwait(&barrp->cond, &barrp->mtx, &deadline);
        }
        if (ret == 0)
            continue;
        if (ret == ETIMEDOUT) {
            if (barrp->open)
                break;
            hold.unlock(nullptr);
            return 0;
        }
        hold.unlock(nullptr);
        return -1;
    }
    // Passing does not close the gate.
    hold.unlock(nullptr);
    return 1;
}

int Barr_release(THREADBARRIER* barrp) {
    check_barr(barrp);
    Mutex_hold hold(&barrp->mtx, nullptr);
    if (barrp->open) {
        hold.unlock(nullptr);
        return -1;
    }
    barrp->open = TRUE;
    int ret = pthread_cond_broadcast(&barrp->cond);
    hold.unlock(nullptr);
    return ret == 0 ? 1 : -1;
}

int Barr_reset(THREADBARRIER* barrp) {
    check_barr(barrp);
    Mutex_hold hold(&barrp->mtx, nullptr);
    barrp->open = FALSE;
    hold.unlock(nullptr);
    return 1;
}

// ---------------------------------------------------------------------------------------------------------
// Blocking queues
//
// A blocking queue keeps its count of unclaimed links (sem.count) under the queue's own section: the
// producer appends its link and raises the count in one hold of that section, and a consumer that finds a
// count takes it and dequeues in one hold. So a hand-off costs what appending and dequeueing cost and no
// further atomic instruction. Below zero the count is minus the number of consumers waiting (or about to);
// a producer that raises it from below zero hands its count to a waiter by posting the kernel semaphore
// (sem.sem), after leaving the section, and only then: nobody waits, nobody is woken. A waiter woken that
// way holds a count and dequeues the front link. The count is written with atomic stores so that code
// outside the section may glance at it.

namespace {

inline void bq_set_count(BLOCKQ* pbq, int c) {
    __atomic_store_n(&pbq->sem.count, c, __ATOMIC_RELAXED);
}

// A consumer whose wait ended without a post withdraws from the count, under the section. When a producer
// has already counted it in (the count is no longer below zero), that producer's post is on its way to
// this consumer, which takes it and holds a count after all: 1. Otherwise 0.
int bq_withdraw(BLOCKQ* pbq) {
    {
        Sys_csect_guard g(pbq->q.csp);
        int c = pbq->sem.count;
        if (c < 0) {
            bq_set_count(pbq, c + 1);
            return 0;
        }
    }
    while (sem_wait(&pbq->sem.sem) != 0) {
    }
    return 1;
}

// A registered consumer waits for a producer's post, up to ms (-1 without limit). An interruption by a
// signal handler continues the wait towards the same deadline: a worker blocked on its queue must not
// fail because a signal landed on its thread. 1 the consumer holds a count, 0 not within ms, -1 error
// (errno set).
int bq_sleep(BLOCKQ* pbq, unsigned ms) {
    Sys_before_block();
    struct timespec deadline;
    if (ms != SYS_WAIT_FOREVER)
        Sys_set_timeout_tm(&deadline, ms);
    for (;;) {
        int r = ms == SYS_WAIT_FOREVER ? sem_wait(&pbq->sem.sem) : sem_timedwait(&pbq->sem.sem, &deadline);
        if (r == 0)
            return 1;
        int err = errno;
        if (err == EINTR)
            continue;
        if (bq_withdraw(pbq) == 1)
            return 1;
        if (err == ETIMEDOUT)
            return 0;
        errno = err;
        return -1;
    }
}

// The front link for a consumer that holds a count; a count without a link is a consistency failure.
LINK* bq_take_front(BLOCKQ* pbq, unsigned ms) {
    LINK* plink = sys_list::queue_deq_held(&pbq->q);
    if (plink == nullptr) {
        Sys_trace(0, "Tr [sys-bqd 1] %d %d\n", (int)pbq->id, (int)ms);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    return plink;
}

} // namespace

void Blockq_init(BLOCKQ* pbq, ULONG id) {
    EV_CHECK(pbq != nullptr, "pbq != (BLOCKQ *)((void *)0)");
    Queue_init(&pbq->q, SYS_BLOCKQ_QUEUE_ID);
    pbq->sem.code = 0;
    Sem_init(&pbq->sem, 0);
    // Removals of given links are serialised on the queue's own section, which also guards the count:
    // taking a second, randomly chosen pool-1 entry around the queue's section could nest two entries in
    // opposite orders for two blocking queues and deadlock.
    pbq->csp = pbq->q.csp;
    pbq->id = id;
    pbq->code = SYS_BLOCKQ_CODE;
}

int Blockq_cleanup(BLOCKQ* pbq) {
    check_bq(pbq);
    pbq->code = 0;
    Sem_cleanup(&pbq->sem);
    return 0;
}

int Blockq_enq(BLOCKQ* pbq, LINK* plink) {
    check_bq(pbq);
    EV_CHECK(plink != nullptr && plink->code == SYS_LINK_CODE,
             "plink != (LINK *)((void *)0) && plink->code == 0xA5A50001");
    int c;
    {
        // The link is queued before its count is raised, so a consumer that takes a count always finds
        // a link.
        Sys_csect_guard g(pbq->q.csp);
        sys_list::queue_put_held(&pbq->q, plink, false);
        c = pbq->sem.count;
        bq_set_count(pbq, c + 1);
    }
    if (c < 0 && sem_post(&pbq->sem.sem) != 0) {
        Sys_trace(0, "Tr [sys-bqe 0] %d %d\n", (int)pbq->id, -1);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    return 1;
}

LINK* Blockq_deq(BLOCKQ* pbq, unsigned ms) {
    check_bq(pbq);
    {
        Sys_csect_guard g(pbq->q.csp);
        int c = pbq->sem.count;
        if (c > 0) {
            bq_set_count(pbq, c - 1);
            return bq_take_front(pbq, ms);
        }
        if (ms == 0)
            return nullptr;
        bq_set_count(pbq, c - 1); // wait for a producer to hand over its count
    }
    int ret = bq_sleep(pbq, ms);
    if (ret < 0) {
        Sys_trace(0, "Tr [sys-bqd 0] %d %d\n", (int)pbq->id, (int)ms);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    if (ret == 0)
        return nullptr;
    Sys_csect_guard g(pbq->q.csp);
    return bq_take_front(pbq, ms);
}

int Blockq_unlink(BLOCKQ* pbq, LINK* plink) {
    check_bq(pbq);
    EV_CHECK(plink != nullptr && plink->code == SYS_LINK_CODE,
             "plink != (LINK *)((void *)0) && plink->code == 0xA5A50001");
    // Count and ring change together under the section, so the link is removed exactly when a count can
    // go with it. No count left: every queued link is already claimed by a consumer and is left to it.
    Sys_csect_guard g(pbq->csp);
    int c = pbq->sem.count;
    if (c <= 0 || sys_list::unlink_from_q_held(plink, &pbq->q) != 1)
        return 0;
    bq_set_count(pbq, c - 1);
    return 1;
}

// sys_util_event: events, semaphores, gates and blocking queues, and the deadline computation that every
// timed wait of the runtime uses. Owns nothing beyond the objects it is handed. Event and gate mutexes are
// held through a guard while waiting, so a waiting thread that is cancelled (Thread_kill) or ended by a
// consistency failure does not leave the object's mutex locked for every other thread.
#include "common/sys_util_event.h"

#include <errno.h>

#include "common/sys_util_assert.h"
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

// Takes a count for a blocking queue. Unlike Sem_wait, an interruption by a signal handler continues the
// wait towards the same deadline: a worker blocked on its queue must not fail because a signal landed on
// its thread. 1 taken, 0 not within ms, -1 error (errno set).
int bq_take(THREADSEM* semp, unsigned ms) {
    return sem_take(semp, ms, true);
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
    eventp->signalled = FALSE;
    make_mutex_cond(&eventp->mtx, &eventp->cond);
    eventp->code = SYS_EVENT_CODE;
    return 0;
}

int Event_cleanup(THREADEVENT* eventp) {
    check_event(eventp);
    eventp->code = 0;
    eventp->signalled = FALSE;
    destroy_mutex_cond(&eventp->mtx, &eventp->cond);
    return 0;
}

int Event_wait(THREADEVENT* eventp, int ms) {
    check_event(eventp);
    Mutex_hold hold(&eventp->mtx, "Tr [sys-ew 0] %d\n");
    while (!eventp->signalled) {
        if (ms == kForever) {
            int ret = pthread_cond_wait(&eventp->cond, &eventp->mtx);
            if (ret != 0) {
                Sys_trace(0, "Tr [sys-ew 6] %d\n", ret);
                Sys_log_assert(__FILE__, __LINE__, "FALSE");
            }
            continue;
        }
        if (ms == 0) {
            hold.unlock("Tr [sys-ew 1] %d\n");
            return 0;
        }
        // A wake-up that finds no signal restarts the full wait.
        struct timespec deadline;
        Sys_set_timeout_tm(&deadline, static_cast<unsigned>(ms));
        int ret = pthread_cond_timedwait(&eventp->cond, &eventp->mtx, &deadline);
        if (ret == 0)
            continue;
        if (ret == EINVAL)
            Sys_trace(0, "Tr [sys-ew 2] %d %p %p %p %llu %llu\n", ret, (void*)&eventp->cond,
                      (void*)&eventp->mtx, (void*)&deadline, (unsigned long long)deadline.tv_sec,
                      (unsigned long long)deadline.tv_nsec);
        if (ret == ETIMEDOUT || ret == EINVAL) {
            if (eventp->signalled)
                break;
            hold.unlock("Tr [sys-ew 3] %d\n");
            return 0;
        }
        Sys_trace(0, "Tr [sys-ew 4] %d %p %p %p %llu %llu\n", ret, (void*)&eventp->cond, (void*)&eventp->mtx,
                  (void*)&deadline, (unsigned long long)deadline.tv_sec,
                  (unsigned long long)deadline.tv_nsec);
        hold.unlock("Tr [sys-ew 5] %d\n");
        return -1;
    }
    eventp->signalled = FALSE;
    hold.unlock("Tr [sys-ew 7] %d\n");
    return 1;
}

int Event_signal(THREADEVENT* eventp) {
    check_event(eventp);
    Mutex_hold hold(&eventp->mtx, "Tr [sys-es 0] %d\n");
    if (eventp->signalled) {
        // Signals do not accumulate.
        hold.unlock("Tr [sys-es 1] %d\n");
        return 1;
    }
    eventp->signalled = TRUE;
    int ret = pthread_cond_signal(&eventp->cond);
    if (ret != 0) {
        Sys_trace(0, "Tr [sys-es 2] %d\n", ret);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    hold.unlock("Tr [sys-es 3] %d\n");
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

void Blockq_init(BLOCKQ* pbq, ULONG id) {
    EV_CHECK(pbq != nullptr, "pbq != (BLOCKQ *)((void *)0)");
    Queue_init(&pbq->q, SYS_BLOCKQ_QUEUE_ID);
    pbq->sem.code = 0;
    Sem_init(&pbq->sem, 0);
    // Removals of given links are serialised on the queue's own pool entry: taking a second, randomly
    // chosen pool-1 entry around the queue's section could nest two entries in opposite orders for two
    // blocking queues and deadlock.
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
    // The link is queued before its count is raised, so a consumer that takes a count always finds a link.
    Queue_enq(&pbq->q, plink);
    int ret = Sem_signal(&pbq->sem);
    if (ret != 1) {
        Sys_trace(0, "Tr [sys-bqe 0] %d %d\n", (int)pbq->id, ret);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    return 1;
}

LINK* Blockq_deq(BLOCKQ* pbq, unsigned ms) {
    check_bq(pbq);
    int ret = bq_take(&pbq->sem, ms);
    if (ret < 0) {
        Sys_trace(0, "Tr [sys-bqd 0] %d %d\n", (int)pbq->id, (int)ms);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    if (ret == 0)
        return nullptr;
    LINK* plink = Queue_deq(&pbq->q);
    if (plink == nullptr) {
        Sys_trace(0, "Tr [sys-bqd 1] %d %d\n", (int)pbq->id, (int)ms);
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    }
    return plink;
}

int Blockq_unlink(BLOCKQ* pbq, LINK* plink) {
    check_bq(pbq);
    EV_CHECK(plink != nullptr && plink->code == SYS_LINK_CODE,
             "plink != (LINK *)((void *)0) && plink->code == 0xA5A50001");
    Sys_csect_guard g(pbq->csp);
    if (Queue_in_q(&pbq->q, plink)) {
        int ret = bq_take(&pbq->sem, 0);
        if (ret < 0) {
            Sys_trace(0, "Tr [sys-bqu 1] %d\n", (int)pbq->id);
            Sys_log_assert(__FILE__, __LINE__, "FALSE");
        }
        if (ret == 1) {
            if (Link_unlink_from_q(plink, &pbq->q) == 1)
                return 1;
            // A consumer that already held its count took this link meanwhile: give the count back.
            int sret = Sem_signal(&pbq->sem);
            if (sret != 1) {
                Sys_trace(0, "Tr [sys-bqu 0] %d %d\n", (int)pbq->id, sret);
                Sys_log_assert(__FILE__, __LINE__, "FALSE");
            }
        }
        // No count left: every queued link is already claimed by a consumer and is left to it.
    }
    return 0;
}

// sys_util_event: the waiting primitives of every thread of the system. An event (THREADEVENT) wakes one
// waiter per signal and remembers a signal until a wait consumes it; a semaphore (THREADSEM) counts; a
// gate (THREADBARRIER) once opened lets every waiter through until it is closed again; a blocking queue
// (BLOCKQ) is a QUEUE with a semaphore counting the links that consumers may still take. Waits take
// milliseconds: -1 (0xFFFFFFFF) waits without limit, any other value at most that long, and for
// semaphores and blocking queues 0 only tries. Deadlines are absolute times on the real-time clock.
// Events, gates and semaphores are initialised in zeroed memory; initialising one twice without a cleanup
// is a consistency failure.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include "common/sys_common.h"
#include "common/sys_util_list.h"

#define SYS_BLOCKQ_CODE 0xA5A50003u
#define SYS_EVENT_CODE 0xA5A50005u
#define SYS_BARRIER_CODE 0xA5A50006u
#define SYS_SEM_CODE 0xA5A50007u

// Own id of the QUEUE inside every blocking queue.
#define SYS_BLOCKQ_QUEUE_ID 3u

// An event is one word that a signal and a wait change with atomic instructions; the kernel is entered only
// by a waiter that must sleep and by a signal that finds one sleeping (a private futex on the word). Bit 0 is
// the signal waiting to be consumed, the bits above it count the waiters that are (about to be) asleep.
typedef struct THREADEVENT {
    ULONG code; // SYS_EVENT_CODE
    int word;   // signal bit | waiters << 1
} THREADEVENT;

typedef struct THREADBARRIER {
    ULONG code; // SYS_BARRIER_CODE
    BOOLEAN open;
    pthread_mutex_t mtx;
    pthread_cond_t cond;
} THREADBARRIER;

// A counting semaphore that enters the kernel only to sleep or to wake a sleeper. count is the number of
// takes available; below zero it is minus the number of threads waiting (or about to). sem, a
// process-private kernel semaphore, is posted once for each waiter a signal hands a count to.
typedef struct THREADSEM {
    ULONG code; // SYS_SEM_CODE
    int count;
    sem_t sem;
} THREADSEM;

typedef struct BLOCKQ {
    QUEUE q;        // the links; its own id is SYS_BLOCKQ_QUEUE_ID
    THREADSEM sem;  // links no consumer has claimed yet; its count changes under the queue's section
    SYS_CSECT* csp; // serialises removals of given links (Blockq_unlink)
    ULONG code;     // SYS_BLOCKQ_CODE
    ULONG id;       // module number * 100 + count, shown in traces
} BLOCKQ;

// Deadline now + ms on the real-time clock.
void Sys_set_timeout_tm(struct timespec* pts, unsigned ms);

// Events (auto-reset).
int Event_init(THREADEVENT* eventp);
int Event_cleanup(THREADEVENT* eventp);
int Event_wait(THREADEVENT* eventp, int ms);
int Event_signal(THREADEVENT* eventp);

// Counting semaphores.
int Sem_init(THREADSEM* semp, int count);
int Sem_cleanup(THREADSEM* semp);
int Sem_wait(THREADSEM* semp, int ms);
int Sem_signal(THREADSEM* semp);

// Gates (manual reset).
int Barr_init(THREADBARRIER* barrp);
int Barr_cleanup(THREADBARRIER* barrp);
int Barr_wait(THREADBARRIER* barrp, int ms);
int Barr_release(THREADBARRIER* barrp);
int Barr_reset(THREADBARRIER* barrp);

// Blocking queues.
void Blockq_init(BLOCKQ* pbq, ULONG id);
int Blockq_cleanup(BLOCKQ* pbq);
int Blockq_enq(BLOCKQ* pbq, LINK* plink);
// Puts the link in front of every link queued: the next Blockq_deq takes it.
int Blockq_enq_first(BLOCKQ* pbq, LINK* plink);
LINK* Blockq_deq(BLOCKQ* pbq, unsigned ms);
int Blockq_unlink(BLOCKQ* pbq, LINK* plink);

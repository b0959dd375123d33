// sys_util_list: intrusive circular doubly linked queues. A record that waits somewhere embeds a LINK for
// each queue it can be in; a QUEUE is the ring's head. A link knows its queue, so a record is removed from
// whatever queue holds it in constant time, and queueing a link twice is caught at once as a consistency
// failure. Each operation is thread-safe on its own: a queue's ring and count are guarded by a critical
// section from lock pool 1; a link's queue pointer changes atomically under the section of the queue it
// enters or leaves. Callers that walk a queue hold their own lock over the walk and over every change to
// that queue.
#pragma once

#include "common/sys_common.h"
#include "common/sys_util_lock.h"

#define SYS_LINK_CODE 0xA5A50001u
#define SYS_QUEUE_CODE 0xA5A50002u

// Most links appended by Queue_enq_list under one hold of the queue's section.
#define SYS_DEF_QUEUE_ENQ_BATCH 1000u

struct QUEUE;

typedef struct LINK {
    struct LINK* forw; // next link, towards the rear; itself when free
    struct LINK* back; // previous link; itself when free
    struct QUEUE* qp;  // queue holding the link; null when free
    ULONG code;        // SYS_LINK_CODE
    // Index of the pool-2 entry taken at initialisation (Link_csp gives the section; qp itself changes
    // atomically). An index rather than a pointer: a link is 32 bytes, and records that wait in several
    // queues (a stored object waits in five) carry one link per queue.
    ULONG csi;
} LINK;
static_assert(sizeof(LINK) == 32);

typedef struct QUEUE {
    LINK link;      // ring head: forw is the front, back the rear; code SYS_QUEUE_CODE; qp the queue itself
    ULONG id;       // module number * 100 + count, shown in traces
    ULONG count;    // links in the ring
    SYS_CSECT* csp; // pool-1 section guarding the ring and count
} QUEUE;

// Links.
void Link_init(LINK* plink);
SYS_CSECT* Link_csp(const LINK* plink);
BOOLEAN Link_inuse(LINK* plink);
QUEUE* Link_qp(LINK* plink);
void Link_unlink(LINK* plink);
int Link_unlink_from_q(LINK* plink, QUEUE* pq);
void Link_insert_before(LINK* pqlink, LINK* plink);
void Link_insert_after(LINK* pqlink, LINK* plink);

// Queues.
void Queue_init(QUEUE* pql, ULONG id);
void Queue_inits(QUEUE* pql, unsigned slot, ULONG id);
void Queue_enq(QUEUE* pq, LINK* plink);
void Queue_push(QUEUE* pq, LINK* plink);
void Queue_enq_first(QUEUE* pq);
void Queue_enq_list(QUEUE* pq, unsigned n, LINK** pplinks);
LINK* Queue_deq(QUEUE* pq);
LINK* Queue_front(QUEUE* pq);
LINK* Queue_rear(QUEUE* pq);
LINK* Queue_next(QUEUE* pq, LINK* plink);
LINK* Queue_prev(QUEUE* pq, LINK* plink);
BOOLEAN Queue_empty(QUEUE* pq);
ULONG Queue_count(QUEUE* pq);
BOOLEAN Queue_in_q(QUEUE* pq, LINK* plink);

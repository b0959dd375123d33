// sys_util_list_int: the ring operations of the intrusive queues, inline, for the runtime's own queue code
// (sys_util_list.cpp and the blocking queues of sys_util_event.cpp). Not for other modules: the public
// operations in sys_util_list.h take the queue's section themselves.
#pragma once

#include "common/sys_util_assert.h"
#include "common/sys_util_list.h"
#include "common/sys_util_trace.h"

namespace sys_list {

// Condition texts are passed verbatim: they are what a failure report shows.
#define LIST_CHECK(cond, text)                                                                               \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            Sys_log_assert(__FILE__, __LINE__, text);                                                        \
    } while (0)

inline void check_link(LINK* plink) {
    LIST_CHECK(plink != nullptr && plink->code == SYS_LINK_CODE,
               "plink != (LINK *)((void *)0) && plink->code == 0xA5A50001");
}

inline void check_queue(QUEUE* pq) {
    LIST_CHECK(pq != nullptr, "pq != ((void *)0)");
    LIST_CHECK(pq->link.code == SYS_QUEUE_CODE, "pql->code == 0xA5A50002");
}

inline LINK* head(QUEUE* pq) {
    return &pq->link;
}

inline QUEUE* qp_of(const LINK* plink) {
    return __atomic_load_n(&plink->qp, __ATOMIC_ACQUIRE);
}

// Claims a free link for pq (caller holds pq's section); on failure the link's current queue is in *held.
inline bool claim(LINK* plink, QUEUE* pq, QUEUE** held) {
    *held = nullptr;
    return __atomic_compare_exchange_n(&plink->qp, held, pq, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Links a link claimed for pq between prev and next of pq's ring; caller holds the queue's section.
inline void link_between(QUEUE* pq, LINK* prev, LINK* next, LINK* plink) {
    plink->back = prev;
    plink->forw = next;
    prev->forw = plink;
    next->back = plink;
    pq->count++;
}

// Takes a queued link out of pq's ring and makes it free; caller holds the queue's section. The link's
// own pointers are reset before it is released, so whoever claims it next finds it in order.
inline void unlink_from_ring(QUEUE* pq, LINK* plink) {
    LIST_CHECK(pq->count > 0, "pq->count > 0");
    plink->back->forw = plink->forw;
    plink->forw->back = plink->back;
    plink->forw = plink;
    plink->back = plink;
    __atomic_store_n(&plink->qp, (QUEUE*)nullptr, __ATOMIC_RELEASE);
    pq->count--;
}

// Appends (at the rear) or pushes (at the front) a free link; caller holds the queue's section.
inline void queue_put_held(QUEUE* pq, LINK* plink, bool at_front) {
    QUEUE* held;
    if (!claim(plink, pq, &held)) {
        Sys_trace(0, "Tr [sys-qen] %u %u\n", held->id, pq->id);
        Sys_log_assert(__FILE__, __LINE__, "0");
    }
    if (at_front)
        link_between(pq, head(pq), head(pq)->forw, plink);
    else
        link_between(pq, head(pq)->back, head(pq), plink);
}

// Removes the front link; caller holds the queue's section.
inline LINK* queue_deq_held(QUEUE* pq) {
    LINK* plink = head(pq)->forw;
    if (plink == head(pq))
        return nullptr;
    LIST_CHECK(plink->code == SYS_LINK_CODE, "plink->code == 0xA5A50001");
    unlink_from_ring(pq, plink);
    return plink;
}

// Removes the link when pq holds it; caller holds the queue's section.
inline int unlink_from_q_held(LINK* plink, QUEUE* pq) {
    QUEUE* lqp = qp_of(plink);
    if (lqp != pq)
        return 0;
    LIST_CHECK(lqp->link.code == SYS_QUEUE_CODE, "lqp->link.code == 0xA5A50002");
    unlink_from_ring(pq, plink);
    return 1;
}

} // namespace sys_list

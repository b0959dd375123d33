// sys_util_list: intrusive circular doubly linked queues (LINK, QUEUE). Owns nothing but the rings it is
// handed. A queue's ring and count are guarded by its pool-1 section. A link's queue pointer changes only
// under the section of the queue it enters or leaves, and only atomically: a free link is claimed for a
// queue with one compare-and-swap from null, so two threads that queue the same free link at once cannot
// both succeed (the loser reports the double insertion), and a thread that reads the pointer to find the
// link's queue takes that queue's section and looks again. So no operation needs a second lock for the
// link; the link's pool-2 entry stays assigned but guards nothing on these paths. Sections are held
// through guards, so a consistency failure (which ends the thread by unwinding) does not leave a shared
// pool entry locked for the unrelated objects that share it.
#include "common/sys_util_list.h"
#include "common/sys_util_list_int.h"

#include "common/sys_util_assert.h"
#include "common/sys_util_trace.h"

using namespace sys_list;

static_assert(offsetof(SYS_CSECT_POOL_ENTRY, cs) == 0);

namespace {

void queue_init_with(QUEUE* pql, ULONG id, SYS_CSECT* csp) {
    pql->link.forw = &pql->link;
    pql->link.back = &pql->link;
    pql->link.qp = pql;
    pql->link.code = SYS_QUEUE_CODE;
    pql->link.csi = 0; // a head's pool entry is not used
    pql->id = id;
    pql->count = 0;
    pql->csp = csp;
}

void queue_put(QUEUE* pq, LINK* plink, bool at_front) {
    check_queue(pq);
    check_link(plink);
    Sys_csect_guard gq(pq->csp);
    queue_put_held(pq, plink, at_front);
}

void link_insert(LINK* pqlink, LINK* plink, bool before) {
    LIST_CHECK(pqlink != nullptr && pqlink->code == SYS_LINK_CODE,
               "pqlink != (LINK *)((void *)0) && pqlink->code == 0xA5A50001");
    check_link(plink);
    QUEUE* qhp = qp_of(pqlink);
    LIST_CHECK(qhp != nullptr, "qhp != ((void *)0)");
    LIST_CHECK(qhp->link.code == SYS_QUEUE_CODE, "qhp->code == 0xA5A50002");
    Sys_csect_guard gq(qhp->csp);
    LIST_CHECK(qhp == qp_of(pqlink), "qhp == pqlink->qp");
    LIST_CHECK(pqlink->back != pqlink, "pqlink->back != pqlink");
    QUEUE* held;
    LIST_CHECK(claim(plink, qhp, &held), "plink->forw == plink"); // the new link must be free
    if (before)
        link_between(qhp, pqlink->back, pqlink, plink);
    else
        link_between(qhp, pqlink, pqlink->forw, plink);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Links

void Link_init(LINK* plink) {
    LIST_CHECK(plink != nullptr, "plink != (LINK *)((void *)0)");
    plink->forw = plink;
    plink->back = plink;
    plink->qp = nullptr;
    plink->code = SYS_LINK_CODE;
    plink->csi = ULONG(reinterpret_cast<SYS_CSECT_POOL_ENTRY*>(Sys_lpool2_assign(-1)) - sys_lock_pool2);
}

SYS_CSECT* Link_csp(const LINK* plink) {
    return &sys_lock_pool2[plink->csi].cs;
}

BOOLEAN Link_inuse(LINK* plink) {
    check_link(plink);
    return qp_of(plink) != nullptr ? TRUE : FALSE;
}

QUEUE* Link_qp(LINK* plink) {
    check_link(plink);
    return qp_of(plink);
}

void Link_unlink(LINK* plink) {
    check_link(plink);
    for (;;) {
        QUEUE* qhp = qp_of(plink);
        if (qhp == nullptr)
            return;
        LIST_CHECK(qhp->link.code == SYS_QUEUE_CODE, "qhp->code == 0xA5A50002");
        // The link may move while no section is held, so look again under the queue's.
        Sys_csect_guard gq(qhp->csp);
        if (qp_of(plink) != qhp)
            continue;
        unlink_from_ring(qhp, plink);
        return;
    }
}

int Link_unlink_from_q(LINK* plink, QUEUE* pq) {
    check_link(plink);
    check_queue(pq);
    Sys_csect_guard gq(pq->csp);
    return unlink_from_q_held(plink, pq);
}

void Link_insert_before(LINK* pqlink, LINK* plink) {
    link_insert(pqlink, plink, true);
}

void Link_insert_after(LINK* pqlink, LINK* plink) {
    link_insert(pqlink, plink, false);
}

// ---------------------------------------------------------------------------------------------------------
// Queues

void Queue_init(QUEUE* pql, ULONG id) {
    LIST_CHECK(pql != nullptr, "pql != ((void *)0)");
    queue_init_with(pql, id, Sys_lpool1_assign(-1));
}

void Queue_inits(QUEUE* pql, unsigned slot, ULONG id) {
    LIST_CHECK(pql != nullptr, "pql != ((void *)0)");
    LIST_CHECK(slot < SYS_DEF_NPOOL1_LOCKS, "slot < SYS_DEF_NPOOL1_LOCKS");
    queue_init_with(pql, id, Sys_lpool1_assign(static_cast<int>(slot)));
}

void Queue_enq(QUEUE* pq, LINK* plink) {
    queue_put(pq, plink, false);
}

void Queue_push(QUEUE* pq, LINK* plink) {
    queue_put(pq, plink, true);
}

void Queue_enq_first(QUEUE* pq) {
    check_queue(pq);
    Sys_csect_guard gq(pq->csp);
    if (pq->count < 2)
        return;
    // Queued links' pointers are guarded by the queue's section; no link's queue changes here.
    LINK* front = head(pq)->forw;
    front->back->forw = front->forw;
    front->forw->back = front->back;
    LINK* rear = head(pq)->back;
    front->back = rear;
    front->forw = head(pq);
    rear->forw = front;
    head(pq)->back = front;
}

void Queue_enq_list(QUEUE* pq, unsigned n, LINK** pplinks) {
    if (n == 0) {
        LIST_CHECK(pplinks == nullptr, "pplinks == ((void *)0)");
        return;
    }
    if (n == 1) {
        LIST_CHECK(pplinks != nullptr, "pplinks != ((void *)0)");
        LIST_CHECK(pplinks[0] != nullptr, "pplinks[0] != ((void *)0)");
        Queue_enq(pq, pplinks[0]);
        return;
    }
    LIST_CHECK(pplinks != nullptr, "pplinks != ((void *)0)");
    check_queue(pq);
    // Batches give other threads the queue between them.
    for (unsigned start = 0; start < n; start += SYS_DEF_QUEUE_ENQ_BATCH) {
        unsigned end = n - start > SYS_DEF_QUEUE_ENQ_BATCH ? start + SYS_DEF_QUEUE_ENQ_BATCH : n;
        Sys_csect_guard gq(pq->csp);
        for (unsigned i = start; i < end; i++) {
            LINK* plink = pplinks[i];
            if (plink == nullptr)
                continue;
            LIST_CHECK(plink->code == SYS_LINK_CODE, "plink->code == 0xA5A50001");
            QUEUE* held;
            if (claim(plink, pq, &held)) {
                link_between(pq, head(pq)->back, head(pq), plink);
            } else if (held != pq) {
                Sys_trace(0, "Tr [sys-qel 0] %u %u %u\n", i, held->id, pq->id);
                Sys_log_assert(__FILE__, __LINE__, "0");
            }
        }
    }
}

LINK* Queue_deq(QUEUE* pq) {
    check_queue(pq);
    Sys_csect_guard gq(pq->csp);
    return queue_deq_held(pq);
}

LINK* Queue_front(QUEUE* pq) {
    check_queue(pq);
    Sys_csect_guard gq(pq->csp);
    LINK* plink = head(pq)->forw;
    return plink == head(pq) ? nullptr : plink;
}

LINK* Queue_rear(QUEUE* pq) {
    check_queue(pq);
    Sys_csect_guard gq(pq->csp);
    LINK* plink = head(pq)->back;
    return plink == head(pq) ? nullptr : plink;
}

LINK* Queue_next(QUEUE* pq, LINK* plink) {
    check_queue(pq);
    check_link(plink);
    Sys_csect_guard gq(pq->csp);
    QUEUE* lqp = qp_of(plink);
    if (lqp == pq) {
        LINK* pnext = plink->forw;
        LIST_CHECK(pnext != plink, "pnext != plink");
        return pnext == head(pq) ? nullptr : pnext;
    }
    if (lqp != nullptr)
        Sys_trace(0, "Tr [sys-qn 0] %d %d\n", (int)pq->id, (int)lqp->id);
    else
        Sys_trace(0, "Tr [sys-qn 1] %d\n", (int)pq->id);
    Sys_log_assert(__FILE__, __LINE__, "0");
}

LINK* Queue_prev(QUEUE* pq, LINK* plink) {
    check_queue(pq);
    check_link(plink);
    Sys_csect_guard gq(pq->csp);
    QUEUE* lqp = qp_of(plink);
    if (lqp == pq) {
        LINK* pprev = plink->back;
        return pprev == head(pq) ? nullptr : pprev;
    }
    if (lqp != nullptr)
        Sys_trace(0, "Tr [sys-qp 0] %d %d\n", (int)pq->id, (int)lqp->id);
    else
        Sys_trace(0, "Tr [sys-qp 1] %d\n", (int)pq->id);
    Sys_log_assert(__FILE__, __LINE__, "0");
}

BOOLEAN Queue_empty(QUEUE* pq) {
    check_queue(pq);
    Sys_csect_guard gq(pq->csp);
    return head(pq)->forw == head(pq) ? TRUE : FALSE;
}

ULONG Queue_count(QUEUE* pq) {
    check_queue(pq);
    Sys_csect_guard gq(pq->csp);
    return pq->count;
}

BOOLEAN Queue_in_q(QUEUE* pq, LINK* plink) {
    check_queue(pq);
    check_link(plink);
    return qp_of(plink) == pq ? TRUE : FALSE;
}

// part_route: carrying an object request to its partition's master and back. A request at a local master is
// queued on its partition and run one at a time (updates through the partition's quorum, reads by the request
// service); a request for a remote master is sent on the partition's connection slot and waits on the timer
// queue for its reply; one without a reachable master waits there to be retried. Also the senders of read
// replies, state objects, touches and signals, the receive and send-completion callbacks of modules 3, 4 and
// 5, and the re-routing of a partition's queue when it stops being master here.
#include "partition/part_int.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Pending_evt {
    PART_PDESCR* ppd;
    int code;
    ULONG partno;
    REPL_UID value;
    PART_USER_HDR* hdr;
    ULONG len;
};

void raise_all(PART_STATE* ppart, std::vector<Pending_evt>& evts) {
    for (auto& e : evts)
        Part_raise(ppart, e.ppd, e.code, e.partno, e.value, e.hdr, e.len);
    evts.clear();
}

bool is_update(const PART_USER_HDR* h) {
    return h->msg_type == PART_MSG_UPD_REQ;
}

PROT_SNDMSG* part_sndmsg(PART_STATE* ppart, PROT_CONN* c, void* buf, ULONG len, UCHAR modno, void* cookie) {
    PROT_SNDMSG* m = Prot_get_sndmsg(ppart->pprot);
    SYS_ASSERT(m != NULL);
    m->pconn = c;
    m->bufp = buf;
    m->buflen = len;
    m->modno = modno;
    m->req_ack = 1;
    m->buf_sh = 0;
    m->user = cookie;
    return m;
}

} // namespace

PART_RCV_ACTION Part_rcv_check(const PART_USER_HDR* h, ULONG len, bool has_conn) {
    if (h == nullptr || len < PART_USER_HDR_LEN)
        return PART_RCV_DROP;
    switch (h->msg_type) {
    case PART_MSG_UPD_REQ:
    case PART_MSG_READ_REQ: {
        const ULONG t = h->lock_tkt.ulong_val;
        if (h->partno < PART_DEF_MAXPART && h->msg_len == len && PART_TKT_IS_VALID(t) &&
            !PART_TKT_IS_BLANK_LOCK_REQ(t))
            return PART_RCV_REQUEST;
        return h->partno < PART_DEF_MAXPART && has_conn ? PART_RCV_REFUSE : PART_RCV_DROP;
    }
    case PART_MSG_UPD_RPY:
    case PART_MSG_READ_RPY:
        return h->partno < PART_DEF_MAXPART && has_conn && h->msg_len == len ? PART_RCV_REPLY : PART_RCV_DROP;
    case PART_MSG_SIGNAL:
        return PART_RCV_SIGNAL;
    default:
        return PART_RCV_DROP;
    }
}

PROT_RCVMSG* Part_hdr_rcvmsg(PART_USER_HDR* phdr) {
    PROT_MSGHDR* h = &phdr->repl_hdr.prot_hdr;
    SYS_ASSERT(h->flags & PROT_MSG_IN_RCVMSG);
    return (h->flags & PROT_MSG_IS_CONTIG) ? PROT_CONTIG_HDR_TO_RCVMSG(h) : PROT_HDR_TO_RCVMSG(h);
}

void Part_free_rcvd(PART_STATE* ppart, PART_USER_HDR* phdr) {
    Prot_free_rcvmsg(ppart->pprot, Part_hdr_rcvmsg(phdr), 80);
}

void Part_end_local_req(PART_STATE* ppart, PART_PDESCR* ppd, PART_USER_HDR* phdr) {
    // The wake-up reads the waiter's handle and request id from the header, so the caller's reference holds
    // it until then. Dropped first, it could be the send still in flight that holds the last one: its
    // completion on a connection thread would end the header meanwhile, and the wake-up would name another
    // request's waiter or none.
    Part_raise(ppart, ppd, phdr->msg_type == PART_MSG_UPD_REQ ? PART_EVT_UPD_DONE : PART_EVT_READ_REINIT,
               phdr->partno, phdr->value, phdr, phdr->msg_len);
    const ULONG partno = phdr->partno;
    const REPL_UID value = phdr->value;
    const ULONG len = phdr->msg_len;
    if (Part_ref_dec(phdr) == 0)
        Part_raise(ppart, ppd, PART_EVT_HDR_RELEASED, partno, value, phdr, len);
}

// ---- the timer queue ----------------------------------------------------------------------------------

void Part_timerq_add(PART_STATE* ppart, PART_RDESCR* prd) {
    // Deadline and place in the queue under one hold of the state lock, so the queue stays in deadline order.
    Part_guard g(&ppart->slock);
    prd->deadline = ppart->tick + PART_REQ_DEADLINE_TICKS;
    SYS_ASSERT(!Link_inuse(&prd->link));
    Queue_enq(&ppart->timerq, &prd->link);
}

void Part_make_pending(PART_STATE* ppart, PART_RDESCR* prd) {
    PART_USER_HDR* h = prd->preq;
    prd->status = PART_REQ_PENDING;
    prd->targ_host = 0;
    h->targ_host = 0;
    prd->need_reply = prd->need_update = 0;
    h->req_ref = Part_rdescr_ref(prd);
    h->rpepoch = ppart->epoch;
    prd->last_act = PART_ACT_PEND;
    Part_timerq_add(ppart, prd);
}

bool Part_send_req(PART_STATE* ppart, PART_RDESCR* prd, PART_HDESCR* phd, ULONG partno) {
    PROT_CONN* c = Part_host_conn(ppart, phd, partno);
    if (!c)
        return false;
    PART_USER_HDR* h = prd->preq;
    Part_ref_inc(h);
    prd->status = PART_REQ_SENDING;
    {
        Part_guard hl(&phd->slock);
        prd->targ_host = phd->info.rem_host;
        prd->targ_epoch = phd->info.flush_epoch;
    }
    h->targ_host = prd->targ_host;
    prd->need_reply = 1;
    prd->need_update = 0;
    prd->psndmsg = part_sndmsg(ppart, c, h, h->msg_len, is_update(h) ? PART_UPD_MODNO : PART_READ_MODNO, prd);
    return true;
}

// ---- routing ------------------------------------------------------------------------------------------

int Part_access_ext(PART_STATE* ppart, ULONG partno, UCHAR lcl_only, UCHAR is_upd, UCHAR option,
                    uintptr_t cookie, PART_USER_HDR* preq, ULONG len) {
    PART_CHECK_STATE(ppart);
    SYS_ASSERT(preq != NULL);
    const ULONG t = preq->lock_tkt.ulong_val;
    if (partno >= PART_DEF_MAXPART || len < PART_USER_HDR_LEN || (lcl_only && !is_upd) ||
        !PART_TKT_IS_VALID(t) || PART_TKT_IS_BLANK_LOCK_REQ(t))
        return PART_ACCESS_BAD;
    if (ppart->stopping)
        return PART_ACCESS_OK;
    preq->msg_type = is_upd ? PART_MSG_UPD_REQ : PART_MSG_READ_REQ;
    preq->partno = partno;
    preq->src_host = preq->targ_host = ppart->host_id;
    preq->src_port = ppart->svr_port;
    preq->msg_len = len;
    preq->ref_count = 0;
    preq->result = option ? static_cast<LONG>(preq->msg_type) : 0;
    preq->cookie = cookie;
    preq->rpepoch = 0;
    preq->req_ref = 0;
    if (PART_PDESCR* ppd = Part_mm_local(Part_mm_get(ppart, partno)))
        if (Part_local_access(ppart, ppd, preq, 0, lcl_only) == 1)
            return PART_ACCESS_OK;
    if (lcl_only)
        return PART_ACCESS_NOT_LOCAL;
    PART_RDESCR* prd = Part_rdescr_get(ppart, partno, preq);
    Part_ref_inc(preq);
    prd->received = 0;
    prd->need_reply = 0;
    prd->req_id = preq->req_id;
    preq->req_ref = Part_rdescr_ref(prd);
    preq->rpepoch = ppart->epoch;
    PART_HDESCR* phd = Part_mm_remote(Part_mm_get(ppart, partno));
    Part_guard r(&prd->slock);
    if (phd && Part_send_req(ppart, prd, phd, partno)) {
        prd->last_act = PART_ACT_SEND;
        PROT_SNDMSG* m = prd->psndmsg;
        Part_timerq_add(ppart, prd);
        r.unlock();
        SYS_ASSERT(Prot_send_msg(ppart->pprot, m) == 1);
        return PART_ACCESS_OK;
    }
    prd->status = PART_REQ_PENDING;
    prd->targ_host = 0;
    prd->last_act = PART_ACT_PEND;
    Part_timerq_add(ppart, prd);
    return PART_ACCESS_OK;
}

void Part_abandon_req(PART_USER_HDR* h) {
    SYS_ASSERT(h != nullptr);
    __atomic_or_fetch(&h->reserved, PART_REQ_ABANDONED, __ATOMIC_RELEASE);
}

int Part_access(PART_STATE* ppart, ULONG partno, UCHAR is_upd, UCHAR option, uintptr_t cookie,
                PART_USER_HDR* preq, ULONG len) {
    return Part_access_ext(ppart, partno, 0, is_upd, option, cookie, preq, len);
}

namespace {

bool same_request(const PART_USER_HDR* h, ULONG src_host, ULONG rpepoch, ULONG req_id, ULONGLONG req_ref) {
    return h->src_host == src_host && h->rpepoch == rpepoch && h->req_id == req_id && h->req_ref == req_ref;
}

// A received update whose requester sent it again while the first copy was on its way (its timer resends a
// request its master has not answered): a copy of a request still queued here is dropped, the queued one
// answers it; a copy of one completed here lately is answered with that run's result and update id. Either
// way the update is not applied a second time (it would undo later updates of the same objects). Descriptor
// locked.
enum class Copy { NONE, QUEUED, DONE };

Copy find_copy(PART_PDESCR* ppd, const PART_USER_HDR* h, PART_DONE_REC* rec) {
    for (LINK* l = Queue_front(&ppd->reqq); l; l = Queue_next(&ppd->reqq, l)) {
        auto* prd = reinterpret_cast<PART_RDESCR*>(l);
        if (prd->received && prd->preq && prd->preq->msg_type == PART_MSG_UPD_REQ &&
            same_request(h, prd->rq_src_host, prd->rq_rpepoch, prd->req_id, prd->rq_ref))
            return Copy::QUEUED;
    }
    const ULONG n = ppd->done != nullptr ? std::min(ppd->done->n, PART_NDONE) : 0;
    for (ULONG k = 0; k < n; ++k) {
        const PART_DONE_REC& d = ppd->done->rec[k];
        if (same_request(h, d.src_host, d.rpepoch, d.req_id, d.req_ref)) {
            *rec = d;
            return Copy::DONE;
        }
    }
    return Copy::NONE;
}

} // namespace

void Part_record_done(PART_PDESCR* ppd, ULONG src_host, ULONG rpepoch, ULONG req_id, ULONGLONG req_ref,
                      LONG result, REPL_UID update_id) {
    if (ppd->done == nullptr) {
        ppd->done = static_cast<PART_DONE_RING*>(Sys_malloc(sizeof(PART_DONE_RING), PART_ORIGIN_PDESCR));
        if (ppd->done == nullptr) {
            PART_TRACE(0, "Tr [par-rd 0]\n");
            return;
        }
        ppd->done->n = 0;
    }
    PART_DONE_RING& r = *ppd->done;
    r.rec[r.n % PART_NDONE] = {src_host, rpepoch, req_id, req_ref, result, update_id};
    r.n++;
}

int Part_local_access(PART_STATE* ppart, PART_PDESCR* ppd, PART_USER_HDR* preq, UCHAR received,
                      UCHAR lcl_only) {
    bool run = false;
    Copy copy = Copy::NONE;
    PART_DONE_REC rec{};
    {
        Part_guard d(&ppd->slock);
        if (!ppd->master || Part_mm_local(Part_mm_get(ppart, ppd->partno)) != ppd)
            return -1;
        if (received && preq->msg_type == PART_MSG_UPD_REQ)
            copy = find_copy(ppd, preq, &rec);
        if (copy == Copy::NONE) {
            const bool was_empty = Queue_empty(&ppd->reqq);
            PART_RDESCR* prd = Part_rdescr_get(ppart, ppd->partno, preq);
            prd->received = received;
            prd->req_id = preq->req_id;
            prd->rq_rpepoch = preq->rpepoch;
            prd->rq_partno = preq->partno;
            prd->rq_src_host = preq->src_host;
            prd->rq_ref = preq->req_ref;
            prd->lcl_only = lcl_only;
            prd->last_act = PART_ACT_LOCAL;
            Part_ref_inc(preq);
            prd->status = PART_REQ_QUEUED;
            Queue_enq(&ppd->reqq, &prd->link);
            if (was_empty && ppd->ready && !ppd->paused && !ppd->read_busy && !ppd->part_busy) {
                SYS_ASSERT(!ppd->busy);
                run = true;
            }
        }
    }
    if (copy != Copy::NONE) {
        PART_DTRACE("Part: copy of a received update dropped p %d h %x req %d (%s)\n",
                    static_cast<int>(ppd->partno), preq->src_host, static_cast<int>(preq->req_id),
                    copy == Copy::DONE ? "answered" : "queued");
        if (copy == Copy::DONE)
            Part_send_upd_reply(ppart, ppd, Part_hdr_rcvmsg(preq)->pconn, rec.src_host, rec.rpepoch,
                                rec.req_id, rec.req_ref, rec.result, rec.update_id);
        Part_free_rcvd(ppart, preq);
        return 1;
    }
    if (run)
        Part_run_queue(ppart, ppd);
    return 1;
}

// ---- the queue of a local master ----------------------------------------------------------------------

namespace {

enum class Step { NEXT, STOP };

Step run_refused(PART_STATE* ppart, PART_PDESCR* ppd, PART_RDESCR* prd, Part_guard& d);

// Step 4: a read. From this host it is answered during the event; from another host the partition waits for
// the request service's answer.
Step run_read(PART_STATE* ppart, PART_PDESCR* ppd, PART_RDESCR* prd, Part_guard& d) {
    PART_USER_HDR* h = prd->preq;
    const bool opt = h->result == static_cast<LONG>(PART_MSG_READ_REQ);
    const ULONG p = ppd->partno;
    if (h->src_host == ppart->host_id && !prd->received) {
        d.unlock();
        Part_raise(ppart, ppd, opt ? PART_EVT_READ_LOCAL_OPT : PART_EVT_READ_LOCAL, p, ppd->update_id, h,
                   h->msg_len);
        d.lock();
        Link_unlink(&prd->link);
        prd->preq = nullptr;
        const LONG left = Part_ref_dec(h);
        d.unlock();
        if (left == 0)
            Part_raise(ppart, ppd, PART_EVT_HDR_RELEASED, p, ppd->update_id, h, h->msg_len);
        Part_rdescr_free(ppart, prd);
        d.lock();
        return Step::NEXT;
    }
    ppd->pread_req = prd;
    ppd->read_busy = 1;
    Part_ref_inc(h);
    d.unlock();
    Part_raise(ppart, ppd, opt ? PART_EVT_READ_REMOTE_OPT : PART_EVT_READ_REMOTE, p, ppd->update_id, h,
               h->msg_len);
    d.lock();
    // The service usually supplies the answer during the event, or on another thread before we get here:
    // the supplier then saw the queue busy and left it to us, so the requests queued behind the read run
    // now. Only a read still unanswered holds the queue; its answer restarts it.
    return ppd->read_busy ? Step::STOP : Step::NEXT;
}

// Step 5: an update goes through the partition's quorum; its events finish it.
Step run_update(PART_STATE* ppart, PART_PDESCR* ppd, PART_RDESCR* prd, Part_guard& d) {
    PART_USER_HDR* h = prd->preq;
    const LONG rc = h->ref_count;
    SYS_ASSERT(rc >= 1 && rc <= 3);
    if (rc >= 3)
        PART_TRACE(0, "Tr [par-snr 0] %d\n", static_cast<int>(rc));
    Part_ref_inc(h);
    ppd->busy = 1;
    ppd->ready = 0;
    ppd->pupd_req = prd;
    REPL_QDESCR* pqd = ppd->pqd;
    const ULONG p = ppd->partno;
    d.unlock();
    const int ret = Repl_quorum_update(&ppart->repl, pqd, &h->repl_hdr, h->msg_len, part_cslot_map[p]);
    d.lock();
    if (ret == 1) {
        if (ppd->busy || ppd->read_busy)
            return Step::STOP;
        SYS_ASSERT(ppd->pupd_req == nullptr);
        return Step::NEXT;
    }
    ppd->busy = 0;
    ppd->pupd_req = nullptr;
    ppd->not_rdy_ct = 0;
    Part_ref_dec(h);
    if (ppd->ready_late) {
        // The quorum became ready while it refused the call: the update is tried again.
        ppd->ready_late = 0;
        ppd->ready = 1;
        return Step::NEXT;
    }
    return Step::STOP;
}

// A lock request is decided on the master's own copy before it goes to the replicas: each host lets a lock
// lapse on its own lock clock, so a replica deciding it would take a lock the master refuses or refuse one
// the master grants (and then the update under it), and a failover would bring that copy back. No other
// update of the partition runs before the master's own apply, and a lapse there only frees the object, so
// a lock granted now is granted then. The refusal is the request's answer; it changes nothing anywhere.
// An update without a ticket is asked the same way whether it keeps the lock of the object it updates (the
// request service records the master's answer in the request, which every host then applies).
Step run_lock_decision(PART_STATE* ppart, PART_PDESCR* ppd, PART_RDESCR* prd, Part_guard& d) {
    PART_USER_HDR* h = prd->preq;
    const REPL_UID uid = ppd->update_id;
    d.unlock();
    const int verdict = Part_raise(ppart, ppd, PART_EVT_DECIDE_LOCK, ppd->partno, uid, h, h->msg_len);
    d.lock();
    if (verdict >= 0)
        return run_update(ppart, ppd, prd, d);
    // Refused: answered at once, the quorum untouched. Meanwhile a move may have taken the partition away;
    // the request then waits in front for the re-routing, never sent on.
    if (!ppd->master)
        return Step::STOP;
    const REPL_UID now = ppd->update_id;
    const Part_done done = Part_front_done(ppart, ppd, h, verdict, 0);
    d.unlock();
    Part_answer_done(ppart, ppd, h, done, now, now);
    d.lock();
    return Step::NEXT;
}

} // namespace

void Part_run_queue(PART_STATE* ppart, PART_PDESCR* ppd) {
    Part_guard d(&ppd->slock);
    for (ULONG n = 0;; ++n) {
        SYS_ASSERT(n <= PART_LOOP_MAX);
        if (!ppd->master || !ppd->ready || ppd->paused || ppd->read_busy || ppd->part_busy || ppd->flushing)
            break;
        auto* prd = reinterpret_cast<PART_RDESCR*>(Queue_front(&ppd->reqq));
        if (!prd)
            break;
        SYS_ASSERT(!ppd->busy);
        ppd->part_busy = 1;
        prd->was_term = 0;
        PART_USER_HDR* h = prd->preq;
        SYS_ASSERT(h != NULL && (h->msg_type == PART_MSG_UPD_REQ || h->msg_type == PART_MSG_READ_REQ) &&
                   h->msg_len >= PART_USER_HDR_LEN);
        SYS_ASSERT(ppd->pqd != NULL);
        SYS_ASSERT(PART_TKT_IS_VALID(h->lock_tkt.ulong_val) &&
                   !PART_TKT_IS_BLANK_LOCK_REQ(h->lock_tkt.ulong_val));
        Step s;
        if (ppart->joined && ppart->create_disabled && h->result == static_cast<LONG>(PART_MSG_UPD_REQ))
            s = run_refused(ppart, ppd, prd, d);
        else if (h->msg_type == PART_MSG_READ_REQ)
            s = run_read(ppart, ppd, prd, d);
        else if (PART_TKT_IS_LOCK_REQ(h->lock_tkt.ulong_val) || PART_TKT_IS_NULL(h->lock_tkt.ulong_val))
            s = run_lock_decision(ppart, ppd, prd, d);
        else
            s = run_update(ppart, ppd, prd, d);
        ppd->part_busy = 0;
        if (s == Step::STOP)
            break;
    }
}

// ---- re-routing ---------------------------------------------------------------------------------------

namespace {

// A local request leaves its partition's queue here for the partition's master as the master map now names
// it: sent at once (its new master keeps it until it takes over, see Part_keep_early), or pending on the
// timer queue while no master is known. No lock held.
void route_now(PART_STATE* ppart, PART_RDESCR* prd) {
    PART_USER_HDR* h = prd->preq;
    PART_HDESCR* phd = Part_mm_remote(Part_mm_get(ppart, h->partno));
    if (phd) {
        Part_guard r(&prd->slock);
        prd->received = 0;
        prd->need_reply = prd->need_update = 0;
        h->req_ref = Part_rdescr_ref(prd);
        h->rpepoch = ppart->epoch;
        if (Part_send_req(ppart, prd, phd, h->partno)) {
            prd->last_act = PART_ACT_SEND;
            PROT_SNDMSG* m = prd->psndmsg;
            Part_timerq_add(ppart, prd);
            r.unlock();
            SYS_ASSERT(Prot_send_msg(ppart->pprot, m) == 1);
            return;
        }
    }
    Part_make_pending(ppart, prd);
}

} // namespace

void Part_reroute(PART_STATE* ppart, PART_PDESCR* ppd, bool local_stay) {
    ppd->flushing = 1;
    SYS_ASSERT(ppd->worker_req == nullptr);
    std::vector<Pending_evt> evts;
    std::vector<PART_RDESCR*> freed, resend;
    std::vector<PART_USER_HDR*> ended;
    LINK* front = Queue_front(&ppd->reqq);
    for (LINK* l = front; l;) {
        LINK* next = Queue_next(&ppd->reqq, l);
        auto* prd = reinterpret_cast<PART_RDESCR*>(l);
        PART_USER_HDR* h = prd->preq;
        if (prd == ppd->pupd_req || prd == ppd->pread_req || (l == front && ppd->part_busy)) {
            prd->reroute = 1;
        } else if (prd->received) {
            Link_unlink(l);
            prd->preq = nullptr;
            if (Part_ref_dec(h) == 0)
                evts.push_back({ppd, PART_EVT_HDR_RELEASED, ppd->partno, h->value, h, h->msg_len});
            freed.push_back(prd);
        } else if (prd->lcl_only) {
            Link_unlink(l);
            prd->preq = nullptr;
            h->result = PART_RES_LOST;
            h->req_id = prd->req_id;
            ended.push_back(h);
            freed.push_back(prd);
        } else if (!local_stay) {
            Link_unlink(l);
            resend.push_back(prd);
        }
        l = next;
    }
    if (!evts.empty() || !freed.empty() || !resend.empty()) {
        Part_unlock(&ppd->slock);
        raise_all(ppart, evts);
        for (PART_USER_HDR* h : ended)
            Part_end_local_req(ppart, ppd, h);
        for (PART_RDESCR* prd : freed)
            Part_rdescr_free(ppart, prd);
        for (PART_RDESCR* prd : resend)
            route_now(ppart, prd);
        Part_lock(&ppd->slock);
    }
    ppd->flushing = 0;
}

// ---- requests ahead of this host's mastership ---------------------------------------------------------

namespace {

// A kept request runs as if it arrived now (event 18, then the partition's queue); dropped when the
// partition is no longer master here after all. No lock held.
void run_early(PART_STATE* ppart, PART_PDESCR* ppd, PART_USER_HDR* h) {
    h->ref_count = 0;
    Part_raise(ppart, nullptr, PART_EVT_REQ_ARRIVED, h->partno, h->value, h, h->msg_len);
    if (Part_local_access(ppart, ppd, h, 1, 0) != 1)
        Part_free_rcvd(ppart, h);
}

} // namespace

bool Part_keep_early(PART_STATE* ppart, PART_USER_HDR* h) {
    PART_PDESCR* ppd = Part_pdescr_lookup(ppart, h->partno);
    if (!ppd || h->targ_host != ppart->host_id)
        return false;
    {
        Part_guard d(&ppd->slock);
        if (ppd->partno != h->partno || ppd->remove_pending || !ppd->pqd)
            return false;
        if (!ppd->master) {
            ULONG tick, moved_to;
            {
                Part_guard g(&ppart->slock);
                tick = ppart->tick;
                moved_to = ppart->move_host[h->partno];
            }
            // A host that moved the partition away itself gets requests of requesters that have not heard
            // yet: they are the new master's (their requesters send them there), and run here they could
            // run a second time should the partition come back soon.
            if (ppd->nearly >= PART_MAX_EARLY || moved_to != 0)
                return false;
            PART_DTRACE("Part: request for p %d kept until master here (%d)\n", static_cast<int>(h->partno),
                        static_cast<int>(ppd->nearly));
            ppd->early[ppd->nearly] = h;
            ppd->early_tick[ppd->nearly] = tick;
            ppd->nearly++;
            __atomic_add_fetch(&ppart->nearly, 1, __ATOMIC_ACQ_REL);
            return true;
        }
    }
    // Master here by now.
    run_early(ppart, ppd, h);
    return true;
}

ULONG Part_take_early(PART_STATE* ppart, PART_PDESCR* ppd, PART_USER_HDR** out) {
    const ULONG n = ppd->nearly;
    for (ULONG k = 0; k < n; ++k) {
        out[k] = ppd->early[k];
        ppd->early[k] = nullptr;
    }
    ppd->nearly = 0;
    if (n)
        __atomic_sub_fetch(&ppart->nearly, n, __ATOMIC_ACQ_REL);
    return n;
}

void Part_run_early(PART_STATE* ppart, PART_PDESCR* ppd, PART_USER_HDR** msgs, ULONG n) {
    for (ULONG k = 0; k < n; ++k)
        run_early(ppart, ppd, msgs[k]);
}

void Part_expire_early(PART_STATE* ppart, ULONG tick) {
    if (__atomic_load_n(&ppart->nearly, __ATOMIC_ACQUIRE) == 0)
        return;
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        PART_PDESCR* ppd = Part_pdescr_lookup(ppart, p);
        if (!ppd)
            continue;
        PART_USER_HDR* gone[PART_MAX_EARLY];
        ULONG ngone = 0;
        {
            Part_guard d(&ppd->slock);
            ULONG kept = 0;
            for (ULONG k = 0; k < ppd->nearly; ++k) {
                if (tick - ppd->early_tick[k] >= PART_EARLY_TICKS) {
                    gone[ngone++] = ppd->early[k];
                } else {
                    ppd->early_tick[kept] = ppd->early_tick[k];
                    ppd->early[kept++] = ppd->early[k];
                }
            }
            for (ULONG k = kept; k < ppd->nearly; ++k)
                ppd->early[k] = nullptr;
            ppd->nearly = kept;
        }
        if (ngone) {
            PART_TRACE(0, "Tr [par-ke 0] %d %d\n", static_cast<int>(p), static_cast<int>(ngone));
            __atomic_sub_fetch(&ppart->nearly, ngone, __ATOMIC_ACQ_REL);
            for (ULONG k = 0; k < ngone; ++k)
                Part_free_rcvd(ppart, gone[k]);
        }
    }
}

// ---- updates that end (quorum kinds 11, 12 and 14) ----------------------------------------------------

void Part_send_upd_reply(PART_STATE* ppart, PART_PDESCR* ppd, PROT_CONN* c, ULONG rq_src_host,
                         ULONG rq_rpepoch, ULONG rq_req_id, ULONGLONG rq_ref, LONG result,
                         REPL_UID update_id) {
    if (!c || Prot_get_host(c, nullptr) != rq_src_host)
        return;
    PART_MSGBUF* pmb = Part_msgbuf_get(ppart);
    PART_USER_HDR* r = &pmb->hdr;
    r->msg_type = PART_MSG_UPD_RPY;
    r->src_host = ppart->host_id;
    r->src_port = ppart->svr_port;
    r->targ_host = rq_src_host;
    r->msg_len = PART_USER_HDR_LEN;
    r->partno = ppd->partno;
    r->value = update_id;
    r->result = result;
    r->rpepoch = rq_rpepoch;
    r->req_id = rq_req_id;
    r->req_ref = rq_ref;
    r->ref_count = 0;
    PROT_SNDMSG* m = part_sndmsg(ppart, c, r, PART_USER_HDR_LEN, PART_READ_MODNO, ppd);
    SYS_ASSERT(Prot_send_msg(ppart->pprot, m) == 1);
}

namespace {

// The refusal of an update made with the option flag while create requests are disabled: the requester is
// answered with -102 as if the quorum had ended it, and the partition stays ready.
Step run_refused(PART_STATE* ppart, PART_PDESCR* ppd, PART_RDESCR* prd, Part_guard& d) {
    PART_USER_HDR* h = prd->preq;
    h->result = PART_RES_REFUSED;
    prd->apply_result = PART_RES_REFUSED;
    ppd->busy = 1;
    ppd->ready = 0;
    ppd->pupd_req = prd;
    REPL_QDESCR* pqd = ppd->pqd;
    d.unlock();
    Part_hdl_q_cb(ppart, pqd, REPL_CB_UPD_REFUSED, ppd->update_id, h, h->msg_len, nullptr);
    d.lock();
    ppd->ready = 1;
    ppd->not_rdy_ct = 0;
    return ppd->busy || ppd->read_busy ? Step::STOP : Step::NEXT;
}

} // namespace

// ---- read replies, state, touches, signals ------------------------------------------------------------

void Part_supply_read_data(PART_STATE* ppart, PART_PDESCR* ppd, REPL_UID value, LONG result,
                           PART_USER_HDR* pdata, ULONG len) {
    PART_CHECK_STATE(ppart);
    PART_CHECK_PD(ppd);
    SYS_ASSERT(pdata != NULL && len >= PART_USER_HDR_LEN);
    if (ppart->stopping)
        return;
    PART_USER_HDR* preq;
    PROT_CONN* c;
    bool reroute, run;
    LONG left;
    ULONG requester;
    {
        Part_guard d(&ppd->slock);
        PART_RDESCR* prd = ppd->pread_req;
        SYS_ASSERT(ppd->read_busy && prd != NULL && prd->preq != NULL);
        preq = prd->preq;
        SYS_ASSERT(preq->msg_type == PART_MSG_READ_REQ && prd->received);
        ppd->read_busy = 0;
        ppd->pread_req = nullptr;
        requester = prd->rq_src_host;
        pdata->msg_type = PART_MSG_READ_RPY;
        pdata->src_host = ppart->host_id;
        pdata->src_port = ppart->svr_port;
        pdata->targ_host = requester;
        pdata->msg_len = len;
        pdata->partno = ppd->partno;
        pdata->value = value;
        pdata->result = result;
        pdata->ref_count = 1;
        pdata->rpepoch = prd->rq_rpepoch;
        pdata->req_ref = prd->rq_ref;
        pdata->cookie = preq->cookie;
        c = Part_hdr_rcvmsg(preq)->pconn;
        SYS_ASSERT(c != NULL);
        Part_ref_dec(preq);
        SYS_ASSERT(reinterpret_cast<PART_RDESCR*>(Queue_front(&ppd->reqq)) == prd);
        pdata->req_id = prd->req_id;
        reroute = prd->reroute != 0;
        prd->req_id = 0;
        Link_unlink(&prd->link);
        left = Part_ref_dec(preq);
        prd->preq = nullptr;
        d.unlock();
        Part_rdescr_free(ppart, prd);
        run = false;
    }
    SYS_ASSERT(requester != 0 && pdata->partno == ppd->partno);
    if (reroute || Prot_get_host(c, nullptr) != requester) {
        pdata->ref_count = 0;
        Part_raise(ppart, ppd, PART_EVT_HDR_RELEASED, ppd->partno, value, pdata, len);
    } else {
        PROT_SNDMSG* m = part_sndmsg(ppart, c, pdata, len, PART_RPY_MODNO, ppd);
        SYS_ASSERT(Prot_send_msg_async(ppart->pprot, m, 0) == 1);
    }
    if (left == 0)
        Part_free_rcvd(ppart, preq);
    {
        Part_guard d(&ppd->slock);
        run = !ppd->part_busy;
    }
    if (run)
        Part_run_queue(ppart, ppd);
}

int Part_supply_state(PART_STATE* ppart, PART_PDESCR* ppd, ULONG stream, REPL_UID update_id, ULONG access_id,
                      ULONGLONG update_index, ULONG num_objs, ULONG extra, ULONG meta2, UCHAR last,
                      PART_USER_HDR* phdr, ULONG len, ULONGLONG timer_info, UCHAR final) {
    PART_CHECK_STATE(ppart);
    PART_CHECK_PD(ppd);
    if (ppart->stopping)
        return 1;
    SYS_ASSERT(ppd->pqd != NULL && phdr != NULL && len >= PART_USER_HDR_LEN);
    PART_DTRACE("Part supply state: partno %d aid %d max %d\n", static_cast<int>(ppd->partno),
                static_cast<int>(access_id), static_cast<int>(num_objs));
    phdr->msg_type = PART_MSG_STATE;
    phdr->src_host = ppart->host_id;
    phdr->src_port = ppart->svr_port;
    phdr->targ_host = 0;
    phdr->msg_len = len;
    phdr->partno = ppd->partno;
    phdr->access_id = access_id;
    phdr->lock_tkt.ulong_val = num_objs;
    phdr->value = update_id;
    phdr->req_ref = timer_info;
    phdr->ref_count = 1;
    phdr->cookie = update_index;
    phdr->result = static_cast<LONG>(stream);
    phdr->req_id = meta2;
    return Repl_quorum_send_state(&ppart->repl, ppd->pqd, stream, update_id, last, &phdr->repl_hdr, len,
                                  extra, final);
}

int Part_touch_replicas(PART_STATE* ppart, PART_PDESCR* ppd, PART_USER_HDR* phdr, ULONG len) {
    PART_CHECK_STATE(ppart);
    PART_CHECK_PD(ppd);
    if (ppart->stopping)
        return 1;
    REPL_QDESCR* pqd;
    {
        Part_guard d(&ppd->slock);
        if (!ppd->master || !ppd->pqd)
            return -1;
        pqd = ppd->pqd;
    }
    phdr->msg_type = PART_MSG_TOUCH_REQ;
    phdr->src_host = ppart->host_id;
    phdr->src_port = ppart->svr_port;
    phdr->targ_host = 0;
    phdr->msg_len = len;
    phdr->partno = ppd->partno;
    phdr->value = 0;
    phdr->ref_count = 1;
    phdr->result = 0;
    phdr->req_ref = 0;
    phdr->cookie = 0;
    return Repl_quorum_touch_replicas(&ppart->repl, pqd, &phdr->repl_hdr, len, part_cslot_map[ppd->partno]);
}

int Part_notify_state_received(PART_STATE* ppart, PART_PDESCR* ppd, REPL_UID update_id) {
    PART_CHECK_STATE(ppart);
    PART_CHECK_PD(ppd);
    if (ppart->stopping)
        return 1;
    SYS_ASSERT(ppd->pqd != NULL);
    Repl_quorum_notify_obj_received(&ppart->repl, ppd->pqd, update_id);
    return 1;
}

int Part_state_supply_failed(PART_STATE* ppart, PART_PDESCR* ppd, ULONG stream) {
    PART_CHECK_STATE(ppart);
    PART_CHECK_PD(ppd);
    if (ppart->stopping || ppd->pqd == nullptr)
        return 1;
    Repl_quorum_stream_failed(&ppart->repl, ppd->pqd, stream);
    return 1;
}

int Part_notify_state_failed(PART_STATE* ppart, PART_PDESCR* ppd, bool kept_all) {
    PART_CHECK_STATE(ppart);
    PART_CHECK_PD(ppd);
    if (ppart->stopping || ppd->pqd == nullptr)
        return 1;
    Repl_quorum_notify_obj_failed(&ppart->repl, ppd->pqd, kept_all);
    return 1;
}

int Part_signal_host(PART_STATE* ppart, ULONG host_id, PART_USER_HDR* puser_hdr) {
    PART_CHECK_STATE(ppart);
    SYS_ASSERT(host_id != 0 && puser_hdr != NULL);
    if (ppart->stopping)
        return 1;
    if (host_id == ppart->host_id) {
        PART_DTRACE("Part_signal_host: signal local host\n");
        Part_raise(ppart, nullptr, PART_EVT_SIGNAL, PART_DEF_MAXPART, 0, puser_hdr, PART_USER_HDR_LEN);
        return 1;
    }
    PART_MSGBUF* pmb = Part_msgbuf_get(ppart);
    PART_USER_HDR* s = &pmb->hdr;
    s->msg_type = PART_MSG_SIGNAL;
    s->src_host = ppart->host_id;
    s->src_port = ppart->svr_port;
    s->targ_host = host_id;
    s->msg_len = PART_USER_HDR_LEN;
    s->partno = PART_DEF_MAXPART;
    s->req_id = puser_hdr->req_id;
    s->result = puser_hdr->result;
    s->cookie = puser_hdr->cookie;
    s->req_ref = 0;
    s->rpepoch = 0;
    PART_HDESCR* phd = Part_hdescr_lookup(ppart, host_id);
    if (!phd) {
        Part_msgbuf_free(ppart, pmb);
        return -1;
    }
    PROT_CONN* c;
    {
        Part_guard h(&phd->slock);
        if (!phd->pconn[0])
            phd->pconn[0] = Prot_setup_conn(ppart->pprot, host_id, phd->info.port, nullptr);
        c = phd->pconn[0];
    }
    if (!c) {
        Part_msgbuf_free(ppart, pmb);
        return -1;
    }
    PART_DTRACE("Part_signal_host: send msg to host %s\n", Sys_ipstr(host_id));
    SYS_ASSERT(Prot_send_msg(ppart->pprot,
                             part_sndmsg(ppart, c, s, PART_USER_HDR_LEN, PART_READ_MODNO, nullptr)) == 1);
    return 1;
}

void Part_disable_create_req(PART_STATE* ppart) {
    ppart->create_disabled = 1;
}

void Part_enable_create_req(PART_STATE* ppart) {
    ppart->create_disabled = 0;
}

// ---- the receive callback -----------------------------------------------------------------------------

namespace {

// A request a peer sent that this layer cannot carry is answered with -104 (and never reaches the store).
void refuse_received(PART_STATE* ppart, PROT_RCVMSG* pmsg, PART_USER_HDR* h) {
    if (!pmsg->pconn || h->partno >= PART_DEF_MAXPART)
        return;
    PART_MSGBUF* pmb = Part_msgbuf_get(ppart);
    PART_USER_HDR* r = &pmb->hdr;
    const bool upd = is_update(h);
    r->msg_type = upd ? PART_MSG_UPD_RPY : PART_MSG_READ_RPY;
    r->src_host = ppart->host_id;
    r->src_port = ppart->svr_port;
    r->targ_host = h->src_host;
    r->msg_len = PART_USER_HDR_LEN;
    r->partno = h->partno;
    r->result = PART_RES_BAD_REQ;
    r->rpepoch = h->rpepoch;
    r->req_id = h->req_id;
    r->req_ref = h->req_ref;
    r->cookie = h->cookie;
    PROT_SNDMSG* m =
        part_sndmsg(ppart, pmsg->pconn, r, PART_USER_HDR_LEN, upd ? PART_READ_MODNO : PART_RPY_MODNO, ppart);
    SYS_ASSERT(Prot_send_msg(ppart->pprot, m) == 1);
}

void rcv_request(PART_STATE* ppart, PROT_RCVMSG* pmsg, PART_USER_HDR* h, ULONG len) {
    PART_PDESCR* ppd = Part_mm_local(Part_mm_get(ppart, h->partno));
    if (ppd && h->targ_host == ppart->host_id) {
        h->ref_count = 0;
        Part_raise(ppart, nullptr, PART_EVT_REQ_ARRIVED, h->partno, h->value, h, h->msg_len);
        if (Part_local_access(ppart, ppd, h, 1, 0) == 1)
            return;
    } else if (Part_keep_early(ppart, h)) {
        return;
    }
    Prot_free_rcvmsg(ppart->pprot, pmsg, 82);
}

// The stale-reply rule: the reply answers this run's request, from the host it is now sent to, with the id
// it was sent with. Returns the descriptor locked, or null.
PART_RDESCR* reply_target(PART_STATE* ppart, PROT_RCVMSG* pmsg, PART_USER_HDR* h) {
    if (h->rpepoch != ppart->epoch) {
        printf("Part_hdl_rcv_cb: *** stale upd/read reply ignored *** prd %p\n",
               reinterpret_cast<void*>(static_cast<uintptr_t>(h->req_ref)));
        return nullptr;
    }
    PART_RDESCR* prd = Part_rdescr_from_ref(ppart, h->req_ref);
    const ULONG conn_host = Prot_get_host(pmsg->pconn, nullptr);
    if (prd) {
        Part_lock(&prd->slock);
        if (Part_rdescr_ref(prd) == h->req_ref && prd->status != 0 && prd->targ_host == conn_host &&
            prd->req_id == h->req_id && prd->preq && prd->preq->src_host == ppart->host_id && prd->need_reply)
            return prd;
        printf("Part_hdl_rcv_cb: *** stale upd/read reply ignored *** prd %p\n",
               reinterpret_cast<void*>(static_cast<uintptr_t>(h->req_ref)));
        printf("msg_type %d prd code %x status %d target host %x rem h %x\n", static_cast<int>(h->msg_type),
               prd->code, static_cast<int>(prd->status), prd->targ_host, conn_host);
        Part_unlock(&prd->slock);
        return nullptr;
    }
    printf("Part_hdl_rcv_cb: *** stale upd/read reply ignored *** prd %p\n",
           reinterpret_cast<void*>(static_cast<uintptr_t>(h->req_ref)));
    return nullptr;
}

// The answer ends the request, so a copy the timer sent to the same master and whose frames are still in the
// transport has nothing left to do (descriptor locked). Withdrawn, its frames are skipped if they were lost on
// the way; left there, they would be sent until the master takes them, perhaps long after the run this answer
// reports and behind many later updates of the partition, when the master no longer remembers that run: it
// would run the request again, after updates acknowledged since, and undo them.
void withdraw_copy(PART_STATE* ppart, PART_RDESCR* prd) {
    if (prd->status != PART_REQ_SENDING || !prd->psndmsg)
        return;
    PROT_SNDMSG* m = prd->psndmsg;
    prd->psndmsg = nullptr;
    // 0 when the transport completed it meanwhile (its completion waits for this lock) or has not taken it
    // yet (the timer sends it right after naming it): it then goes its way as before.
    SYS_ASSERT(Prot_cancel_msg(ppart->pprot, m, FALSE) != -1);
}

void rcv_reply(PART_STATE* ppart, PROT_RCVMSG* pmsg, PART_USER_HDR* h, ULONG len) {
    PART_RDESCR* prd = reply_target(ppart, pmsg, h);
    if (!prd) {
        Prot_free_rcvmsg(ppart->pprot, pmsg, 84);
        return;
    }
    withdraw_copy(ppart, prd);
    PART_USER_HDR* preq = prd->preq;
    const ULONG req_id = prd->req_id;
    prd->req_id = 0;
    {
        Part_guard g(&ppart->slock);
        if (Link_inuse(&prd->link))
            Link_unlink(&prd->link);
    }
    const bool need_update = prd->need_update != 0;
    prd->need_reply = 0;
    Part_unlock(&prd->slock);
    const bool upd = h->msg_type == PART_MSG_UPD_RPY;
    if (upd) {
        preq->req_id = req_id;
        preq->result = h->result;
        Part_raise(ppart, prd->ppd, PART_EVT_UPD_DONE, h->partno, h->value, preq, preq->msg_len);
        Prot_free_rcvmsg(ppart->pprot, pmsg, 85);
        if (need_update)
            return;
    } else {
        SYS_ASSERT(!need_update);
        h->ref_count = 0;
        Part_raise(ppart, nullptr, PART_EVT_READ_RPY, h->partno, h->value, h, len);
    }
    LONG left;
    PART_PDESCR* rec;
    {
        Part_guard r(&prd->slock);
        left = Part_ref_dec(preq);
        rec = prd->ppd;
        if (rec)
            PART_CHECK_PD(rec);
        prd->preq = nullptr;
    }
    if (left == 0)
        Part_raise(ppart, rec, PART_EVT_REQ_ENDED, preq->partno, 0, preq, preq->msg_len);
    Part_rdescr_free(ppart, prd);
}

} // namespace

void Part_hdl_rcv_cb(void* user, PROT_RCVMSG* pmsg) {
    auto* ppart = static_cast<PART_STATE*>(user);
    PART_CHECK_STATE(ppart);
    SYS_ASSERT(pmsg != NULL);
    auto* h = reinterpret_cast<PART_USER_HDR*>(
        (pmsg->prot_hdr.flags & PROT_MSG_IS_CONTIG) ? PROT_RCVMSG_TO_CONTIG_HDR(pmsg) : &pmsg->prot_hdr);
    const ULONG len = pmsg->count;
    const PART_RCV_ACTION act = Part_rcv_check(h, len, pmsg->pconn != nullptr);
    if (!ppart->joined) {
        PART_TRACE(0, "Tr [par-rcb] %d\n", len >= PART_USER_HDR_LEN ? static_cast<int>(h->msg_type) : -1);
        Prot_free_rcvmsg(ppart->pprot, pmsg, 87);
        return;
    }
    switch (act) {
    case PART_RCV_REQUEST:
        rcv_request(ppart, pmsg, h, len);
        break;
    case PART_RCV_REPLY:
        rcv_reply(ppart, pmsg, h, len);
        break;
    case PART_RCV_SIGNAL:
        PART_DTRACE("Part_hdl_rcv_cb: received signal msg\n");
        Part_raise(ppart, nullptr, PART_EVT_SIGNAL, PART_DEF_MAXPART, 0, h, PART_USER_HDR_LEN);
        Prot_free_rcvmsg(ppart->pprot, pmsg, 88);
        break;
    case PART_RCV_REFUSE:
        PART_TRACE(0, "Tr [par-rcb 1] %d %d %d %x\n", static_cast<int>(h->partno),
                   static_cast<int>(h->msg_len), static_cast<int>(len), h->src_host);
        refuse_received(ppart, pmsg, h);
        Prot_free_rcvmsg(ppart->pprot, pmsg, 81);
        break;
    case PART_RCV_DROP:
        // Malformed, of a type no host sends, or a reply that cannot be one.
        PART_TRACE(0, "Tr [par-rcb 3] %d %d %x\n",
                   len >= PART_USER_HDR_LEN ? static_cast<int>(h->msg_type) : -1, static_cast<int>(len),
                   pmsg->prot_hdr.comm_hdr.src_host);
        Prot_free_rcvmsg(ppart->pprot, pmsg, 89);
        break;
    }
}

// ---- send completion ----------------------------------------------------------------------------------

void Part_hdl_snd_cb(void* user, PROT_SNDMSG* psndmsg) {
    auto* ppart = static_cast<PART_STATE*>(user);
    PART_CHECK_STATE(ppart);
    auto* h = static_cast<PART_USER_HDR*>(psndmsg->bufp);
    if (psndmsg->status == PROT_MSG_FAILED)
        PART_DTRACE("Tr [par-scb 0] %d\n", static_cast<int>(h->msg_type));
    switch (h->msg_type) {
    case PART_MSG_UPD_REQ:
    case PART_MSG_READ_REQ: {
        SYS_ASSERT(h->rpepoch == ppart->epoch);
        auto* prd = static_cast<PART_RDESCR*>(psndmsg->user);
        PART_CHECK_RD(prd);
        LONG left;
        PART_PDESCR* rec = nullptr;
        bool changed = false;
        {
            Part_guard r(&prd->slock);
            if (prd->preq == h && prd->status == PART_REQ_SENDING && prd->psndmsg == psndmsg) {
                prd->status = PART_REQ_SEND_DONE;
                prd->psndmsg = nullptr;
                changed = true;
                if (psndmsg->status != PROT_MSG_ACKED) {
                    prd->targ_host = 0;
                    prd->targ_epoch = 0;
                }
                rec = prd->ppd;
            } else if (prd->psndmsg == psndmsg) {
                prd->psndmsg = nullptr;
            }
            left = Part_ref_dec(h);
        }
        if (left == 0) {
            if (is_update(h) && !changed)
                rec = Part_mm_local(Part_mm_get(ppart, h->partno));
            Part_raise(ppart, is_update(h) ? rec : nullptr, PART_EVT_HDR_RELEASED, h->partno, h->value, h,
                       h->msg_len);
        }
        break;
    }
    case PART_MSG_UPD_RPY:
    case PART_MSG_SIGNAL:
        Part_msgbuf_free(ppart, Part_msgbuf_of(h));
        break;
    case PART_MSG_READ_RPY: {
        if (psndmsg->user == ppart) {
            Part_msgbuf_free(ppart, Part_msgbuf_of(h));
            break;
        }
        PART_PDESCR* ppd = Part_pdescr_lookup(ppart, h->partno);
        if (!ppd)
            ppd = static_cast<PART_PDESCR*>(psndmsg->user);
        LONG left;
        {
            Part_guard d(&ppd->slock);
            left = Part_ref_dec(h);
        }
        if (left == 0)
            Part_raise(ppart, ppd, PART_EVT_HDR_RELEASED, h->partno, h->value, h, h->msg_len);
        break;
    }
    default:
        SYS_ASSERT(FALSE);
    }
    Prot_free_sndmsg(ppart->pprot, psndmsg);
}

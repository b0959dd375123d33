// part_evt: how the replication layer's quorum events change the partition descriptors and become partition
// events for the request service: a quorum created here, mastership gained or given up, updates applied,
// completed or ended, state streams started and ended, state objects and touches arriving, readiness.
#include "partition/part_int.h"

namespace {

PART_PDESCR* pd_of(REPL_QDESCR* pqd) {
    auto* ppd = static_cast<PART_PDESCR*>(pqd ? pqd->ppd : nullptr);
    if (ppd)
        PART_CHECK_PD(ppd);
    return ppd;
}

// The descriptor of the partition a header names.
PART_PDESCR* pd_of_hdr(PART_STATE* ppart, const PART_USER_HDR* h) {
    SYS_ASSERT(h->partno < PART_DEF_MAXPART);
    return Part_pdescr_lookup(ppart, h->partno);
}

// Kind 1: a replica quorum was created here by its master's create request.
int quorum_created(PART_STATE* ppart, REPL_QDESCR* pqd, REPL_UID value) {
    SYS_ASSERT(pd_of(pqd) == nullptr);
    const ULONG p = pqd->qid0;
    PART_PDESCR* ppd = Part_pdescr_get(ppart, p);
    {
        Part_guard g(&ppart->slock);
        Part_mark_held(ppart, p, ppd);
        Part_clear_move(ppart, p);
        Queue_enq(&ppart->pdescr_inuse, &ppd->link);
    }
    Repl_quorum_set_cookie(pqd, ppd);
    {
        Part_guard d(&ppd->slock);
        ppd->pqd = pqd;
    }
    return Part_raise(ppart, ppd, PART_EVT_STORE_CREATED, p, value, nullptr, 0);
}

// Takes the ready event kept while the update that ends now was under way (descriptor lock held).
bool take_ready_late(PART_PDESCR* ppd) {
    const bool late = ppd->ready_late != 0;
    ppd->ready_late = 0;
    return late;
}

// Kind 7: the quorum is ready; a partition that became master through its quorum catches up first.
int quorum_ready(PART_STATE* ppart, REPL_QDESCR* pqd, PART_PDESCR* ppd) {
    PART_DTRACE("Part_hdl_q_cb: quorum ready; partno %d ppd %x\n", static_cast<int>(pqd->qid0),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(ppd)));
    bool report = false, run = false;
    {
        Part_guard d(&ppd->slock);
        if (!ppd->pqd)
            ppd->pqd = pqd;
        if (!ppd->master && Repl_quorum_master(pqd)) {
            PART_DTRACE("SYNC MASTER: READY sets master for part %d\n", static_cast<int>(ppd->partno));
            Part_become_master(ppart, ppd);
        }
        if (!ppd->master)
            return 0;
        // The quorum raises its events after releasing its lock, on the thread that made the change, so
        // this one can come in while an update is under way: one started on a ready flag that an earlier
        // event left set, or one whose first replica's reply (kind 11) is still on its way here while the
        // other's has made the quorum ready. Set now, ready would let the next update start beside this
        // one; dropped, the partition could wait for an event that has come already. It is kept and applied
        // when the update ends, unless a not-ready event comes after it.
        if (ppd->busy) {
            PART_TRACE(0, "Tr [par-qrd 0] %d\n", static_cast<int>(ppd->partno));
            ppd->ready_late = 1;
            return 0;
        }
        ppd->ready = 1;
        ppd->not_rdy_ct = 0;
        if (ppd->not_rdy_reported) {
            ppd->not_rdy_reported = 0;
            report = true;
        }
        run = !ppd->part_busy;
    }
    int r = 0;
    if (report)
        r = Part_raise(ppart, ppd, PART_EVT_READY, ppd->partno, 0, nullptr, 0);
    if (run)
        Part_run_queue(ppart, ppd);
    return r;
}

int quorum_not_ready(PART_STATE* ppart, REPL_QDESCR* pqd, PART_PDESCR* ppd) {
    PART_DTRACE("Part_hdl_q_cb: quorum not ready; partno %d\n", static_cast<int>(pqd->qid0));
    bool report = false;
    {
        Part_guard d(&ppd->slock);
        ppd->ready_late = 0;
        if (!ppd->master)
            return 0;
        ppd->ready = 0;
        if (!ppd->not_rdy_reported) {
            ppd->not_rdy_reported = 1;
            report = true;
        }
    }
    return report ? Part_raise(ppart, ppd, PART_EVT_NOT_READY, ppd->partno, 0, nullptr, 0) : 0;
}

// Kind 5: a state object arrived; the stream's own checks were made by the replication layer.
int state_object(PART_STATE* ppart, PART_USER_HDR* h, ULONG len) {
    PART_PDESCR* ppd = pd_of_hdr(ppart, h);
    if (!ppd || h->msg_len != len || h->msg_type != PART_MSG_STATE) {
        PART_TRACE(0, "Tr [par-qcb 2] %d %d %d\n", static_cast<int>(h->partno), static_cast<int>(h->msg_len),
                   static_cast<int>(len));
        Part_free_rcvd(ppart, h);
        return 0;
    }
    SYS_ASSERT(h->repl_hdr.prot_hdr.flags & PROT_MSG_IN_RCVMSG);
    const REPL_UID v = h->value;
    {
        Part_guard d(&ppd->slock);
        if (!(h->repl_hdr.prot_hdr.flags & PROT_MSG_TPOOL_FLAG) || REPL_UID_LT(ppd->update_id, v))
            ppd->update_id = v;
    }
    Part_raise(ppart, ppd, PART_EVT_STATE_OBJ, h->partno, v, h, h->msg_len);
    return Part_raise(ppart, ppd, PART_EVT_STATE_DONE, h->partno, v, h, h->msg_len);
}

// Kind 6: the replication layer holds the header no more.
int released(PART_STATE* ppart, PART_USER_HDR* h, REPL_UID value, ULONG len) {
    PART_PDESCR* ppd = pd_of_hdr(ppart, h);
    LONG left;
    if (!ppd) {
        left = Part_ref_dec(h);
    } else {
        Part_guard d(&ppd->slock);
        auto* front = reinterpret_cast<PART_RDESCR*>(Queue_front(&ppd->reqq));
        left = Part_ref_dec(h);
        if (front && front->preq == h)
            SYS_ASSERT(left >= 1);
    }
    return left == 0 ? Part_raise(ppart, ppd, PART_EVT_HDR_RELEASED, h->partno, value, h, len) : 0;
}

// Kind 9: the master applies the update it sends its replicas.
int apply_master(PART_STATE* ppart, PART_USER_HDR* h, REPL_UID value, ULONG len, void* pout) {
    SYS_ASSERT(h->msg_type == PART_MSG_UPD_REQ && len >= REPL_DATA_LEN && h->msg_len == len);
    PART_PDESCR* ppd = pd_of_hdr(ppart, h);
    PART_CHECK_PD(ppd);
    PART_RDESCR* prd;
    {
        Part_guard d(&ppd->slock);
        prd = reinterpret_cast<PART_RDESCR*>(Queue_front(&ppd->reqq));
        SYS_ASSERT(prd != NULL && prd->preq == h);
    }
    int r;
    if (!prd->received) {
        SYS_ASSERT(h->ref_count > 0);
        r = Part_raise(ppart, ppd, PART_EVT_APPLY_LOCAL, h->partno, value, h, len,
                       reinterpret_cast<uintptr_t>(&prd->apply_extra));
    } else {
        r = Part_raise(ppart, ppd, PART_EVT_APPLY_REMOTE, h->partno, value, h, len);
    }
    Part_guard d(&ppd->slock);
    prd->apply_result = r;
    if (pout)
        *static_cast<void**>(pout) = reinterpret_cast<void*>(prd->apply_extra);
    return r;
}

// Kind 10: a replica applies a replicated update; the message is the request service's after event 12. An
// update its store could not take is answered REPL_APPLY_NOT_HELD, and the partition's id stays where it was.
int apply_replica(PART_STATE* ppart, PART_USER_HDR* h, REPL_UID value, ULONG len) {
    PART_PDESCR* ppd = pd_of_hdr(ppart, h);
    if (!ppd || h->msg_type != PART_MSG_UPD_REQ || len < REPL_DATA_LEN || h->msg_len != len) {
        PART_TRACE(0, "Tr [par-qcb 3] %d %d %d\n", static_cast<int>(h->partno), static_cast<int>(h->msg_len),
                   static_cast<int>(len));
        Part_free_rcvd(ppart, h);
        return 0;
    }
    REPL_UID before;
    {
        Part_guard d(&ppd->slock);
        before = ppd->update_id;
        ppd->update_id = value;
    }
    h->ref_count = 0;
    const bool held =
        Part_raise(ppart, ppd, PART_EVT_APPLY_REPLICA, h->partno, value, h, len) != PART_APPLY_NOT_HELD;
    if (!held) {
        PART_TRACE(0, "Tr [par-qcb 4] %d %d\n", static_cast<int>(h->partno), static_cast<int>(value));
        Part_guard d(&ppd->slock);
        if (ppd->update_id == value)
            ppd->update_id = before;
    }
    Part_raise(ppart, ppd, PART_EVT_HDR_RELEASED, h->partno, value, h, len);
    return held ? 0 : REPL_APPLY_NOT_HELD;
}

// Kinds 11 and 12: the update is complete (or refused before it reached the quorum).
int update_done(PART_STATE* ppart, int kind, PART_USER_HDR* h, REPL_UID value, uintptr_t extra) {
    SYS_ASSERT(h->msg_type == PART_MSG_UPD_REQ);
    PART_PDESCR* ppd = pd_of_hdr(ppart, h);
    PART_CHECK_PD(ppd);
    Part_done done;
    bool late;
    {
        Part_guard d(&ppd->slock);
        SYS_ASSERT(ppd->master);
        if (kind == REPL_CB_UPD_DONE)
            ppd->update_id = value;
        ppd->busy = 0;
        ppd->pupd_req = nullptr;
        late = take_ready_late(ppd);
        auto* prd = reinterpret_cast<PART_RDESCR*>(Queue_front(&ppd->reqq));
        SYS_ASSERT(prd != NULL);
        LONG result;
        if (kind == REPL_CB_UPD_DONE)
            result = prd->apply_result;
        else
            result = prd->apply_result == PART_RES_REFUSED ? PART_RES_REFUSED : PART_RES_REINIT;
        done = Part_front_done(ppart, ppd, h, result, extra);
    }
    Part_answer_done(ppart, ppd, h, done, value, kind == REPL_CB_UPD_DONE ? value : ppd->update_id);
    if (late)
        quorum_ready(ppart, ppd->pqd, ppd);
    return 0;
}

// Kind 14: a replica refused the update; it stays in front and runs again when the quorum is ready.
int update_ended(PART_STATE* ppart, PART_USER_HDR* h, REPL_UID value) {
    SYS_ASSERT(h->msg_type == PART_MSG_UPD_REQ && h->ref_count > 0);
    PART_PDESCR* ppd = pd_of_hdr(ppart, h);
    PART_CHECK_PD(ppd);
    LONG left = 1;
    PART_RDESCR* freed = nullptr;
    bool late;
    {
        Part_guard d(&ppd->slock);
        SYS_ASSERT(ppd->master && ppd->busy);
        ppd->busy = 0;
        ppd->pupd_req = nullptr;
        late = take_ready_late(ppd);
        auto* prd = reinterpret_cast<PART_RDESCR*>(Queue_front(&ppd->reqq));
        SYS_ASSERT(prd != NULL && prd->preq == h);
        prd->was_term = 1;
        if (prd->reroute) {
            prd->reroute = 0;
            Link_unlink(&prd->link);
            if (!prd->received) {
                Part_make_pending(ppart, prd);
            } else {
                left = Part_ref_dec(h);
                prd->preq = nullptr;
                freed = prd;
            }
        }
        SYS_ASSERT(!ppd->ready);
    }
    if (freed)
        Part_rdescr_free(ppart, freed);
    const int r =
        left == 0 ? Part_raise(ppart, ppd, PART_EVT_HDR_RELEASED, h->partno, value, h, h->msg_len) : 0;
    if (late)
        quorum_ready(ppart, ppd->pqd, ppd);
    return r;
}

// Kind 15: the move completed; this host masters the partition no more.
int move_done(PART_STATE* ppart, PART_PDESCR* ppd) {
    Part_guard d(&ppd->slock);
    SYS_ASSERT(ppd->master && ppd->moving && !ppd->ready);
    ppd->master = 0;
    ppd->moving = 0;
    ppd->not_rdy_ct = 0;
    Part_guard g(&ppart->slock);
    SYS_ASSERT(ppart->nmoving > 0);
    ppart->nmoving--;
    Part_count_master(ppart, -1);
    return 0;
}

// Kind 16: the move ended without completing; this host stays the master.
int move_failed(PART_STATE* ppart, PART_PDESCR* ppd, REPL_UID value) {
    PART_DTRACE("Part_hdl_q_cb: move failed; partno %d\n", static_cast<int>(ppd->partno));
    {
        Part_guard d(&ppd->slock);
        if (!ppd->master || !ppd->moving)
            return 0; // the move never reached the partition layer (a target dropped before it started)
        ppd->moving = 0;
        if (ppd->work_req) {
            SYS_ASSERT(ppd->work_req == PART_PREQ_FLUSHALL);
            ppd->work_req = 0;
        }
        {
            Part_guard g(&ppart->slock);
            SYS_ASSERT(ppart->nmoving > 0);
            ppart->nmoving--;
        }
        Part_update_mastmap(ppart, ppd, true, 0);
    }
    return Part_raise(ppart, ppd, PART_EVT_MASTER, ppd->partno, value, nullptr, 0);
}

// Kind 17: the quorum was removed here.
int quorum_removed(PART_STATE* ppart, REPL_QDESCR* pqd, PART_PDESCR* ppd, REPL_UID value) {
    if (!ppd) {
        PART_TRACE(0, "Tr [par qcb 0] %d\n", static_cast<int>(pqd->qid0));
        return 0;
    }
    {
        Part_guard d(&ppd->slock);
        if (ppd->pqd != pqd || ppd->remove_pending) {
            PART_TRACE(0, "Tr [par qcb 1] %d %x %x %d\n", static_cast<int>(pqd->qid0),
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(pqd)),
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(ppd->pqd)), ppd->remove_pending);
            return 0;
        }
        ppd->remove_pending = 1;
        {
            Part_guard g(&ppart->slock);
            if (ppd->moving) {
                ppd->moving = 0;
                SYS_ASSERT(ppart->nmoving > 0);
                ppart->nmoving--;
            }
            Part_mark_held(ppart, ppd->partno, nullptr);
            Part_clear_move(ppart, ppd->partno);
        }
        SYS_ASSERT(!ppd->master);
        if (!Queue_empty(&ppd->reqq)) {
            PART_TRACE(0, "Tr [par qcb 1] %x %x\n",
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(ppd->pupd_req)),
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(ppd->pread_req)));
            ppd->pupd_req = nullptr;
            ppd->pread_req = nullptr;
            Part_reroute(ppart, ppd, false);
        }
        SYS_ASSERT(Queue_empty(&ppd->reqq));
    }
    Part_raise(ppart, ppd, PART_EVT_STORE_REMOVED, ppd->partno, value, nullptr, 0);
    Part_pdescr_release(ppart, ppd);
    return 0;
}

int stream_event(PART_STATE* ppart, REPL_QDESCR* pqd, PART_PDESCR* ppd, int code, REPL_UID value,
                 ULONG stream) {
    {
        Part_guard d(&ppd->slock);
        if (!ppd->pqd)
            ppd->pqd = pqd;
    }
    return Part_raise(ppart, ppd, code, ppd->partno, value, nullptr, stream);
}

int touch(PART_STATE* ppart, PART_USER_HDR* h, REPL_UID value, ULONG len) {
    PART_PDESCR* ppd = pd_of_hdr(ppart, h);
    if (!ppd || h->msg_type != PART_MSG_TOUCH_REQ || h->msg_len != len)
        return 0;
    return Part_raise(ppart, ppd, PART_EVT_TOUCH, h->partno, value, h, len);
}

} // namespace

int Part_hdl_q_cb(void* user, REPL_QDESCR* pqd, int kind, REPL_UID value, void* phdr, ULONG len, void* pout) {
    auto* ppart = static_cast<PART_STATE*>(user);
    PART_CHECK_STATE(ppart);
    if (!ppart->joined && kind != REPL_CB_UPD_REFUSED) {
        // Nothing happens before this host has joined; what the layer hands over goes back.
        if (kind == REPL_CB_STATE_OBJ || kind == REPL_CB_APPLY_REPLICA)
            Part_free_rcvd(ppart, static_cast<PART_USER_HDR*>(phdr));
        return 0;
    }
    auto* h = static_cast<PART_USER_HDR*>(phdr);
    PART_PDESCR* ppd = pd_of(pqd);
    switch (kind) {
    case REPL_CB_CREATED:
        return quorum_created(ppart, pqd, value);
    case REPL_CB_MASTER_CREATED: {
        PART_CHECK_PD(ppd);
        Part_guard d(&ppd->slock);
        if (!ppd->pqd)
            ppd->pqd = pqd;
        Part_become_master(ppart, ppd);
        return 0;
    }
    case REPL_CB_SUPPLY_STATE:
        PART_CHECK_PD(ppd);
        return stream_event(ppart, pqd, ppd, PART_EVT_SUPPLY_STATE, value, len);
    case REPL_CB_SUPPLY_FULL:
        PART_CHECK_PD(ppd);
        return stream_event(ppart, pqd, ppd, PART_EVT_SUPPLY_FULL, value, len);
    case REPL_CB_STATE_OBJ:
        return state_object(ppart, h, len);
    case REPL_CB_RELEASE:
        return released(ppart, h, value, len);
    case REPL_CB_READY:
        PART_CHECK_PD(ppd);
        return quorum_ready(ppart, pqd, ppd);
    case REPL_CB_NOT_READY:
        PART_CHECK_PD(ppd);
        return quorum_not_ready(ppart, pqd, ppd);
    case REPL_CB_APPLY_MASTER:
        return apply_master(ppart, h, value, len, pout);
    case REPL_CB_APPLY_REPLICA:
        return apply_replica(ppart, h, value, len);
    case REPL_CB_UPD_DONE:
    case REPL_CB_UPD_REFUSED:
        return update_done(ppart, kind, h, value, reinterpret_cast<uintptr_t>(pout));
    case REPL_CB_UPD_ENDED:
        return update_ended(ppart, h, value);
    case REPL_CB_MOVE_DONE:
        PART_CHECK_PD(ppd);
        return move_done(ppart, ppd);
    case REPL_CB_MOVE_FAILED:
        PART_CHECK_PD(ppd);
        return move_failed(ppart, ppd, value);
    case REPL_CB_REMOVED:
        return quorum_removed(ppart, pqd, ppd, value);
    case REPL_CB_PROMOTED: {
        PART_CHECK_PD(ppd);
        Part_guard d(&ppd->slock);
        Part_become_master(ppart, ppd);
        return 0;
    }
    case REPL_CB_STREAM_END:
        PART_CHECK_PD(ppd);
        return stream_event(ppart, pqd, ppd, PART_EVT_STREAM_END, value, len);
    case REPL_CB_TOUCH:
        return touch(ppart, h, value, len);
    default:
        SYS_ASSERT(FALSE);
        return 0;
    }
}

void Part_hdl_evt_cb(void* user, void* unused, int kind) {
    auto* ppart = static_cast<PART_STATE*>(user);
    PART_CHECK_STATE(ppart);
    if (kind != 30)
        return;
    Part_reinit(ppart);
    Part_mgt_notify(ppart, PART_MGT_LEAVE_DONE);
}

Part_done Part_front_done(PART_STATE* ppart, PART_PDESCR* ppd, PART_USER_HDR* h, LONG result,
                          uintptr_t extra) {
    auto* prd = reinterpret_cast<PART_RDESCR*>(Queue_front(&ppd->reqq));
    SYS_ASSERT(prd != NULL && prd->preq == h);
    SYS_ASSERT(prd->received || h->src_host == ppart->host_id);
    SYS_ASSERT(prd->rq_partno == ppd->partno);
    Part_done f;
    f.prd = prd;
    f.req_id = prd->req_id;
    f.rpepoch = prd->rq_rpepoch;
    f.src = prd->rq_src_host;
    f.ref = prd->rq_ref;
    f.received = prd->received != 0;
    f.result = result;
    f.extra = extra ? extra : prd->apply_extra;
    prd->req_id = 0;
    Link_unlink(&prd->link);
    prd->preq = nullptr;
    if (f.received)
        Part_record_done(ppd, f.src, f.rpepoch, f.req_id, f.ref, result, ppd->update_id);
    return f;
}

void Part_answer_done(PART_STATE* ppart, PART_PDESCR* ppd, PART_USER_HDR* h, const Part_done& f,
                      REPL_UID value, REPL_UID reply_value) {
    Part_rdescr_free(ppart, f.prd);
    const ULONG p = ppd->partno;
    if (!f.received) {
        h->result = f.result;
        h->req_id = f.req_id;
        Part_raise(ppart, ppd, PART_EVT_UPD_DONE, p, value, h, h->msg_len, f.extra);
    } else {
        SYS_ASSERT(f.src != ppart->host_id);
        Part_send_upd_reply(ppart, ppd, Part_hdr_rcvmsg(h)->pconn, f.src, f.rpepoch, f.req_id, f.ref,
                            f.result, reply_value);
    }
    // The queue's reference goes only now: the answer reads the requester's waiter, or the connection the
    // request came on, from the header. Dropped first, the quorum's release on another connection thread
    // (the last replica's reply) could end the header or give its message back meanwhile.
    const ULONG len = h->msg_len;
    if (Part_ref_dec(h) == 0)
        Part_raise(ppart, ppd, PART_EVT_HDR_RELEASED, p, ppd->update_id, h, len);
}

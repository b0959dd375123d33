// repl_rcvr: the replication receiver thread. The receive callback hands it every message that needs
// quorum-level work: create replies, refused update replies, remove requests, the probe exchange that decides
// which side of a quorum holds more (probe, probe reply), the three messages of a resynchronisation (sync
// request, sync ready, sync reply) and move requests. Each is checked against the partition's descriptor, and
// the decisions of the probe exchange are tables. What a peer sends that no exchange of ours produces is
// dropped with a trace; a consistency failure is kept for our own state.
#include "partition/repl_int.h"
#include "partition/repl_rcv.h"

// ---- the decision tables ------------------------------------------------------------------------------

REPL_ORDER Repl_order(REPL_UID a, REPL_UID b) {
    if (a == b)
        return REPL_ORD_EQUAL;
    return REPL_UID_LT(b, a) ? REPL_ORD_AHEAD : REPL_ORD_BEHIND;
}

namespace {

constexpr REPL_PROBE_ROW kPending{REPL_SYNC_PENDING, 0, 1};
constexpr REPL_PROBE_ROW kNormal{REPL_SYNC_NORMAL, 0, 1};
constexpr REPL_PROBE_ROW kSync{REPL_SYNC_SYNC, 1, 1};
constexpr REPL_PROBE_ROW kInvalid{REPL_SYNC_NULL, 0, 0};

// [epoch: replica against prober][update id: replica against prober]
constexpr REPL_PROBE_ROW kProbeTable[3][3] = {
    /* the prober's epoch is newer: it sends   */ {kPending, kPending, kPending},
    /* equal epochs: the update ids decide     */ {kPending, kNormal, kSync},
    /* this replica's epoch is newer           */ {kInvalid, kSync, kSync},
};

// [update id: reply against master][epoch: reply against master]. A reply with more updates under an older
// epoch comes from a replica that answered "waiting" (its prober's epoch is newer): the master sends.
constexpr REPL_PRBRPY_ACTION kReplyTable[3][3] = {
    /* reply behind  */ {REPL_PRB_SEND, REPL_PRB_SEND, REPL_PRB_RECEIVE},
    /* reply equal   */ {REPL_PRB_SEND, REPL_PRB_IN_STEP, REPL_PRB_RECEIVE},
    /* reply ahead   */ {REPL_PRB_SEND, REPL_PRB_RECEIVE, REPL_PRB_RECEIVE},
};

} // namespace

REPL_PROBE_ROW Repl_probe_answer(REPL_UID E, REPL_UID U, REPL_UID e, REPL_UID u) {
    return kProbeTable[Repl_order(E, e)][Repl_order(U, u)];
}

REPL_PRBRPY_ACTION Repl_probe_reply_action(REPL_UID E, REPL_UID C, REPL_UID e, REPL_UID r) {
    return kReplyTable[Repl_order(r, C)][Repl_order(e, E)];
}

// ---- common helpers -----------------------------------------------------------------------------------

namespace {

ULONG sender_host(PROT_RCVMSG* pmsg, const REPL_OBJ_HDR* h) {
    return pmsg->pconn ? Repl_conn_host(pmsg->pconn) : h->prot_hdr.comm_hdr.src_host;
}

void record_last(REPL_QDESCR* pqd, PROT_RCVMSG* pmsg, const REPL_OBJ_HDR* h) {
    pqd->last_msg_type = h->msg_type;
    pqd->last_msg_host = pmsg->pconn ? Repl_conn_host(pmsg->pconn) : 0;
}

// Reply layout: the descriptor the message names, its epoch and quorum checks. Returns the descriptor locked
// (through the guard), or null when the message is stale.
REPL_QDESCR* rpy_target(REPL_STATE* prepl, const REPL_OBJ_HDR* h, const char* stale, const char* stale_q,
                        bool check_qid1) {
    REPL_QDESCR* pqd = Repl_rcv_target(prepl, h->qid0, h->rpy.rem_pqdescr);
    if (!pqd || h->rpy.rem_rpepoch != prepl->epoch) {
        if (stale)
            REPL_DTRACE("%s\n", stale);
        return nullptr;
    }
    Repl_lock(&pqd->slock);
    if (pqd->qid0 != h->qid0 || (check_qid1 && pqd->qid1 != h->qid1) || pqd->qepoch != h->rpy.rem_qepoch) {
        if (stale_q)
            REPL_DTRACE("%s %d %d\n", stale_q, static_cast<int>(pqd->qepoch),
                        static_cast<int>(h->rpy.rem_qepoch));
        Repl_unlock(&pqd->slock);
        return nullptr;
    }
    return pqd;
}

// Data layout addressed through slot i: the same checks on the slot's echoes.
REPL_QDESCR* data_target(REPL_STATE* prepl, const REPL_OBJ_HDR* h, ULONG i, bool qepoch_may_be_0,
                         const char* stale, const char* stale_q) {
    REPL_QDESCR* pqd = Repl_rcv_target(prepl, h->qid0, h->data.slv_pqdescr[i]);
    if (!pqd || h->data.slv_rpepoch[i] != prepl->epoch) {
        if (stale)
            REPL_DTRACE("%s\n", stale);
        return nullptr;
    }
    Repl_lock(&pqd->slock);
    const ULONG qe = h->data.slv_qepoch[i];
    if (pqd->qid0 != h->qid0 || pqd->qid1 != h->qid1 ||
        !(qe == pqd->qepoch || (qepoch_may_be_0 && qe == 0))) {
        if (stale_q)
            REPL_DTRACE("%s %d %d\n", stale_q, static_cast<int>(pqd->qepoch), static_cast<int>(qe));
        Repl_unlock(&pqd->slock);
        return nullptr;
    }
    return pqd;
}

void send_now(REPL_STATE* prepl, REPL_MSGBUF* pmb, ULONG len, PROT_CONN* c, REPL_RSTATE* cookie) {
    Repl_send_ctl(prepl, pmb, len, c, cookie);
}

// A probe (reply layout) to a replica record.
REPL_MSGBUF* probe_msg(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_RSTATE* prs, UCHAR accepted) {
    REPL_MSGBUF* pmb = Repl_build_rpy(prepl, pqd, REPL_QPROBE, prs, 1, accepted, pqd->cur_upd_id);
    pmb->hdr.rpy.slv_index = prs->index;
    prs->msg_state = 16;
    return pmb;
}

// ---- create reply (master) ----------------------------------------------------------------------------

void rcv_create_rpy(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h) {
    REPL_QDESCR* pqd = rpy_target(prepl, h, nullptr, nullptr, true);
    if (!pqd)
        return;
    REPL_DTRACE("Repl_rcvr: create reply for q %d from h %s slv index %d qstat %d moving %d move_req %d\n",
                static_cast<int>(pqd->qid0), Sys_ipstr(sender_host(pmsg, h)),
                static_cast<int>(h->rpy.slv_index), static_cast<int>(pqd->status), pqd->moving,
                pqd->move_req);
    Repl_guard q(&pqd->slock);
    Repl_unlock(&pqd->slock); // the guard holds it now
    const ULONG i = h->rpy.slv_index;
    if (pqd->read_only || pqd->status == REPL_QUORUM_NULL || !pqd->master || i >= prepl->max_replicas)
        return;
    REPL_RSTATE* prs = &pqd->rem_state[i];
    if (prs->status != REPL_REPLICA_CREATE) {
        REPL_TRACE(0, "Tr [rep-cr0] %d\n", static_cast<int>(prs->status));
        return;
    }
    // A failed transfer names no quorum of the replica's: one that had not joined has none.
    const bool failed = h->rpy.accepted == REPL_XFER_FAILED;
    if (!prs->pconn || prs->sync_status != REPL_SYNC_SYNC || !h->rpy.src_rpepoch ||
        (!failed && (!h->rpy.src_pqdescr || !h->rpy.src_qepoch)) ||
        Repl_conn_host(prs->pconn) != sender_host(pmsg, h)) {
        REPL_TRACE(0, "Tr [rep-cr1] %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(i));
        return;
    }
    if (failed) {
        // The new replica could not take the whole state: it is dropped and added again later.
        REPL_TRACE(0, "Tr [rep-cr3] %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(i));
        Repl_quorum_clear_replica(prepl, pqd, i);
        q.unlock();
        Repl_queue_work(prepl, pqd);
        return;
    }
    prs->rem_rpepoch = h->rpy.src_rpepoch;
    prs->rem_pqdescr = h->rpy.src_pqdescr;
    prs->rem_qepoch = h->rpy.src_qepoch;
    prs->msg_state = 9;
    if (REPL_UID_LT(h->rpy.update_id, pqd->update_id))
        REPL_TRACE(0, "Tr [rep-cr2] %d %d %d\n", static_cast<int>(pqd->qid0),
                   static_cast<int>(h->rpy.update_id), static_cast<int>(pqd->update_id));
    prs->last_update_id = h->rpy.update_id;
    prs->out_of_date = 0;
    prs->sending_state = 0;
    prs->sync_status = REPL_SYNC_NORMAL;
    prs->sending_for_add = 0;
    if (prs->add_permit) {
        prs->add_permit = 0;
        Sem_signal(&prepl->add_sem);
    }
    const bool paused = !prs->pending;
    if (prs->pending) {
        prs->status = REPL_REPLICA_PENDING;
        // Activated once the replica it replaces is gone, or at once when that one keeps its copy until
        // this one is active.
        if ((pqd->zomb_state[i].status == REPL_REPLICA_NULL || pqd->chg_hold) &&
            pqd->status != REPL_QUORUM_CREATE && pqd->status == REPL_QUORUM_PENDING)
            Repl_quorum_activate_replica(prepl, pqd, i);
    } else {
        prs->status = REPL_REPLICA_PAUSED;
    }
    bool k2 = false, k7 = false;
    if (pqd->status == REPL_QUORUM_CREATE) {
        SYS_ASSERT(pqd->pupdate == nullptr);
        pqd->status = REPL_QUORUM_PENDING;
        k2 = true;
    }
    const REPL_UID u = pqd->update_id;
    if (!paused) {
        q.unlock();
        if (k2)
            Repl_raise(prepl, pqd, REPL_CB_MASTER_CREATED, u, nullptr, 0, nullptr);
        return;
    }
    REPL_DTRACE("Create_reply for q %d: make repl ready; nready %d nactive %d pqd stat %d\n",
                static_cast<int>(pqd->qid0), static_cast<int>(pqd->nready), static_cast<int>(pqd->nactive),
                static_cast<int>(pqd->status));
    SYS_ASSERT(!prs->out_of_date && pqd->nready < prepl->max_replicas && pqd->nready < pqd->nactive);
    prs->status = REPL_REPLICA_READY;
    pqd->nready++;
    if (pqd->nready == pqd->nactive && pqd->status != REPL_QUORUM_READY && pqd->pupdate == nullptr &&
        pqd->update_id == pqd->cur_upd_id) {
        pqd->status = REPL_QUORUM_READY;
        k7 = true;
    }
    q.unlock();
    if (k2)
        Repl_raise(prepl, pqd, REPL_CB_MASTER_CREATED, u, nullptr, 0, nullptr);
    if (k7) {
        REPL_DTRACE("Create replica done; for q %d; now rdy\n", static_cast<int>(pqd->qid0));
        Repl_raise(prepl, pqd, REPL_CB_READY, u, nullptr, 0, nullptr);
    }
    REPL_DTRACE("Create rpy for q %d: enq work req\n", static_cast<int>(pqd->qid0));
    Repl_queue_work(prepl, pqd);
}

// ---- refused update reply (master) --------------------------------------------------------------------

void rcv_update_rpy(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h) {
    REPL_QDESCR* pqd = rpy_target(prepl, h, "Discard stale update rpy", "Discard stale update rpy", false);
    if (!pqd)
        return;
    Repl_guard q(&pqd->slock);
    Repl_unlock(&pqd->slock);
    const ULONG i = h->rpy.slv_index;
    if (pqd->status == REPL_QUORUM_NULL || !pqd->master || i >= prepl->max_replicas)
        return;
    REPL_RSTATE* prs = &pqd->rem_state[i];
    if (!prs->pconn || prs->sync_status != REPL_SYNC_PROBE)
        return;
    if (pqd->status != REPL_QUORUM_PENDING || prs->status != REPL_REPLICA_PAUSED || h->rpy.accepted == 1) {
        REPL_TRACE(0, "Tr [rep-rvr 1] %d %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(pqd->status),
                   static_cast<int>(prs->status));
        return;
    }
    REPL_MSGBUF* pmb = probe_msg(prepl, pqd, prs, 0);
    PROT_CONN* c = prs->pconn;
    q.unlock();
    send_now(prepl, pmb, REPL_RPY_LEN, c, prs);
}

// ---- remove request (replica) -------------------------------------------------------------------------

void rcv_remove_req(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h) {
    REPL_QDESCR* pqd = Repl_rcv_target(prepl, h->qid0, h->shrt.rem_pqdescr);
    if (!pqd || h->shrt.rem_rpepoch != prepl->epoch) {
        REPL_DTRACE("Discard stale remove req %d %d\n", static_cast<int>(h->shrt.rem_rpepoch),
                    static_cast<int>(prepl->epoch));
        return;
    }
    Repl_guard q(&pqd->slock);
    if (pqd->qid0 != h->qid0 || pqd->qid1 != h->qid1 || pqd->qepoch != h->shrt.rem_qepoch) {
        REPL_DTRACE("Discard stale remove req %d %d\n", static_cast<int>(pqd->qepoch),
                    static_cast<int>(h->shrt.rem_qepoch));
        return;
    }
    if (!pqd->remove_rcvd) {
        REPL_TRACE(0, "Tr [rep-rvr 0] %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(pqd->status));
        return;
    }
    pqd->remove_rcvd = 0;
    if (pqd->master) {
        REPL_TRACE(0, "Tr [rep-rvr 2] %d\n", static_cast<int>(pqd->qid0));
        return;
    }
    pqd->remove_pending = 1;
    Repl_q_unlink(prepl, pqd, &prepl->qdescr_slaveq);
    const REPL_UID u = pqd->update_id;
    q.unlock();
    Repl_raise(prepl, pqd, REPL_CB_REMOVED, u, nullptr, 0, nullptr);
    Repl_qdescr_free(prepl, pqd);
    if (prepl->src_lv)
        REPL_DTRACE("Remove req: check leave ready: started %d empty %d leaving %d\n", 1,
                    Queue_empty(&prepl->qdescr_slaveq) ? 1 : 0, prepl->src_lv);
    Repl_check_leave_done(prepl);
}

// ---- probe --------------------------------------------------------------------------------------------

// The prober is this replica's master from now on; false when the probe contradicts what this replica knows.
bool adopt_prober(REPL_STATE* prepl, REPL_QDESCR* pqd, PROT_RCVMSG* pmsg, const REPL_OBJ_HDR* h, ULONG i) {
    ULONG j = pqd->mst_index;
    if (j == NULL_REPL_INDEX || j != i) {
        if (j != NULL_REPL_INDEX) {
            if (i != 0)
                return false;
            Repl_replica_reset(prepl, &pqd->rem_state[j]);
        }
        pqd->mst_index = i;
        REPL_RSTATE* m = &pqd->rem_state[i];
        m->master = 1;
        m->status = REPL_REPLICA_READY;
        m->sync_status = REPL_SYNC_PENDING;
        m->pconn = nullptr;
        j = i;
    }
    REPL_RSTATE* m = &pqd->rem_state[j];
    if (m->status == REPL_REPLICA_NULL || !m->master)
        return false;
    if (m->pconn && m->pconn == pmsg->pconn) {
        if (pqd->mst_index != i || pqd->rem_index != j || m->status != REPL_REPLICA_READY ||
            pqd->status == REPL_QUORUM_UPDATE) {
            REPL_TRACE(0, "Probe: not from master! fm h %x q %d i %d\n", sender_host(pmsg, h),
                       static_cast<int>(pqd->qid0), static_cast<int>(i));
            Repl_qd_print(prepl, pqd->qid0, pqd->qid1);
            return false;
        }
        return true;
    }
    if (h->rpy.slv_index != j)
        return false;
    m->pconn = pmsg->pconn;
    m->rem_rpepoch = h->rpy.src_rpepoch;
    m->rem_pqdescr = h->rpy.src_pqdescr;
    m->rem_qepoch = h->rpy.src_qepoch;
    pqd->rem_index = j;
    return true;
}

// The probe reply (data layout) with the prober's coordinates echoed in slot j.
REPL_MSGBUF* probe_reply_msg(REPL_STATE* prepl, REPL_QDESCR* pqd, const REPL_OBJ_HDR* h, ULONG j,
                             UCHAR master, UCHAR has_data, ULONG sender) {
    REPL_MSGBUF* pmb = Repl_msgbuf_get(prepl);
    REPL_OBJ_HDR* r = &pmb->hdr;
    Repl_fill_data_src(prepl, pqd, r, REPL_QPROBE_RPY, pqd->update_id);
    r->data.master_req = master;
    r->data.has_data = has_data;
    r->data.slv_index = j;
    r->data.slv_host[j] = sender;
    r->data.slv_rpepoch[j] = h->rpy.src_rpepoch;
    r->data.slv_qepoch[j] = h->rpy.src_qepoch;
    r->data.slv_pqdescr[j] = h->rpy.src_pqdescr;
    return pmb;
}

void probe_at_replica(REPL_STATE* prepl, REPL_QDESCR* pqd, PROT_RCVMSG* pmsg, const REPL_OBJ_HDR* h,
                      Repl_guard& q) {
    const ULONG i = h->rpy.slv_index;
    const REPL_PROBE_ROW row = Repl_probe_answer(pqd->epoch, pqd->update_id, h->rpy.epoch, h->rpy.update_id);
    if (i >= prepl->max_replicas || !row.valid || (h->rpy.src_pqdescr && !h->rpy.src_qepoch) ||
        pqd->update_id != pqd->cur_upd_id) {
        // A replica whose epoch is newer than its prober's while holding fewer updates: no exchange of ours
        // leads here. The probe is dropped; the prober's record of this replica stays paused.
        REPL_TRACE(0, "Tr [rep-prb 0] %d %d %d %d %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(i),
                   static_cast<int>(pqd->epoch), static_cast<int>(pqd->update_id),
                   static_cast<int>(h->rpy.epoch), static_cast<int>(h->rpy.update_id));
        return;
    }
    if (!adopt_prober(prepl, pqd, pmsg, h, i)) {
        REPL_TRACE(0, "Tr [rep-prb 1] %d %d %x\n", static_cast<int>(pqd->qid0), static_cast<int>(i),
                   sender_host(pmsg, h));
        return;
    }
    const ULONG j = pqd->mst_index;
    REPL_RSTATE* m = &pqd->rem_state[j];
    m->last_update_id = h->rpy.update_id;
    pqd->status = REPL_SLAVE_READY;
    // The master learns from this answer what this replica holds: it takes updates again after it.
    pqd->upd_hold = 0;
    m->sync_status = row.master_sync;
    if (row.master_sync == REPL_SYNC_SYNC) {
        m->out_of_date = 1;
        m->sending_state = 1;
    }
    pqd->rem_state[i].msg_state = 5;
    REPL_MSGBUF* pmb = probe_reply_msg(prepl, pqd, h, j, 0, row.has_data, sender_host(pmsg, h));
    q.unlock();
    send_now(prepl, pmb, REPL_DATA_LEN, pmsg->pconn, &pqd->rem_state[i]);
}

void probe_at_master(REPL_STATE* prepl, REPL_QDESCR* pqd, PROT_RCVMSG* pmsg, const REPL_OBJ_HDR* h,
                     Repl_guard& q) {
    REPL_DTRACE("Repl_rcvr: q %d h %x; probed master\n", static_cast<int>(pqd->qid0), prepl->host_id);
    REPL_TRACE(0, "Tr [rep rvr4]: %d %d %x %x %x\n", static_cast<int>(pqd->qid0),
               static_cast<int>(h->rpy.accepted), Repl_conn_host(pqd->rem_state[0].pconn),
               Repl_conn_host(pqd->rem_state[1].pconn), sender_host(pmsg, h));
    REPL_RSTATE* prs = Repl_slot_of_conn(pqd, pmsg->pconn, prepl->max_replicas);
    if (!prs) {
        const ULONG host = sender_host(pmsg, h);
        for (ULONG k = 0; k < prepl->max_replicas && !prs; ++k)
            if (pqd->rem_state[k].status != REPL_REPLICA_NULL &&
                Repl_conn_host(pqd->rem_state[k].pconn) == host)
                prs = &pqd->rem_state[k];
    }
    if (!prs || h->rpy.accepted != 5) {
        // A master probed by a host that is none of its replicas: the prober learns nothing from us.
        REPL_TRACE(0, "Tr [rep-prb 2] %d %x %d\n", static_cast<int>(pqd->qid0), sender_host(pmsg, h),
                   static_cast<int>(h->rpy.accepted));
        return;
    }
    REPL_MSGBUF* pmb = probe_reply_msg(prepl, pqd, h, prs->index, 1, 0, sender_host(pmsg, h));
    q.unlock();
    send_now(prepl, pmb, REPL_DATA_LEN, pmsg->pconn, nullptr);
}

void rcv_probe(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h) {
    if (!h->rpy.master_req || !pmsg->pconn) {
        REPL_TRACE(0, "Tr [rep-prb 3] %d\n", static_cast<int>(h->qid0));
        return;
    }
    REPL_QDESCR* pqd = Repl_rcv_target(prepl, h->qid0, h->rpy.rem_pqdescr);
    bool checked = pqd && h->rpy.rem_rpepoch == prepl->epoch;
    if (!checked) {
        // A prober that does not know this replica yet (a new master) names nothing: the partition's
        // descriptor is the one meant.
        pqd = Repl_qdescr_lookup(prepl, h->qid0);
        if (!pqd)
            return;
        REPL_CHECK_QD(pqd);
    }
    Repl_guard q(&pqd->slock);
    if (checked && (pqd->qid0 != h->qid0 || pqd->qid1 != h->qid1 || pqd->qepoch != h->rpy.rem_qepoch)) {
        REPL_DTRACE("Discard stale probe req %d %d\n", static_cast<int>(pqd->qepoch),
                    static_cast<int>(h->rpy.rem_qepoch));
        return;
    }
    if (pqd->qid0 != h->qid0 || pqd->status == REPL_QUORUM_NULL)
        return;
    record_last(pqd, pmsg, h);
    if (!pqd->master)
        probe_at_replica(prepl, pqd, pmsg, h, q);
    else
        probe_at_master(prepl, pqd, pmsg, h, q);
}

// ---- probe reply (master) -----------------------------------------------------------------------------

struct Prb_due {
    bool k7 = false, work = false;
    REPL_MSGBUF* msg = nullptr;
    ULONG len = 0;
    PROT_CONN* conn = nullptr;
    REPL_RSTATE* cookie = nullptr;
};

// The reply came from another master: this host steps down and becomes its replica.
void step_down(REPL_STATE* prepl, REPL_QDESCR* pqd, PROT_RCVMSG* pmsg, const REPL_OBJ_HDR* h, ULONG k) {
    REPL_TRACE(0, "Tr [rep rvr5] %d %x\n", static_cast<int>(pqd->qid0), sender_host(pmsg, h));
    REPL_RSTATE* l = Repl_slot_of_conn(pqd, pmsg->pconn, prepl->max_replicas);
    SYS_ASSERT(l != NULL);
    REPL_RSTATE* kr = &pqd->rem_state[k];
    if (l != kr) {
        *kr = *l;
        kr->index = k;
        kr->psndmsg = nullptr;
        for (auto& sm : kr->state_psndmsg)
            sm = nullptr;
        kr->first_index = kr->last_index = 0;
        kr->nslots = REPL_DEF_MAX_STATE_MSG;
        kr->add_permit = 0;
        kr->aw_index = REPL_DEF_MAX_ADD_WRKRS;
        Repl_replica_reset(prepl, l);
    }
    kr->master = 1;
    kr->status = REPL_REPLICA_READY;
    Repl_q_move(prepl, pqd, &prepl->qdescr_masterq, &prepl->qdescr_slaveq);
    pqd->status = REPL_SLAVE_READY;
    pqd->nslaves = pqd->nactive = pqd->nready = 0;
    pqd->mst_index = pqd->rem_index = k;
    pqd->chg_index = pqd->act_index = pqd->rmv_index = NULL_REPL_INDEX;
    pqd->authoritative = pqd->read_only = pqd->master = pqd->add_req = 0;
    pqd->act_req = pqd->remove_req = pqd->remove_done = pqd->move_req = 0;
    __atomic_store_n(&pqd->rcv_retry_wait, 0u, __ATOMIC_RELEASE);
    pqd->rcv_retries = 0;
}

// The replica holds more: this master takes its epoch and receives its state.
void prb_receive(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_RSTATE* prs, const REPL_OBJ_HDR* h, Prb_due* d) {
    const bool was_ready = prs->status == REPL_REPLICA_READY;
    // Taken back if this host cannot keep what it receives: the replica then still looks ahead of it.
    pqd->rcv_epoch = pqd->epoch;
    pqd->rcv_uid = pqd->cur_upd_id;
    pqd->epoch = h->data.epoch;
    prs->sync_status = REPL_SYNC_RECEIVE;
    prs->msg_state = 2;
    pqd->receiving_state = 1;
    if (was_ready)
        Repl_make_ready_if_all(prepl, pqd, &d->k7);
    d->msg = Repl_build_rpy(prepl, pqd, REPL_QSYNC_READY, prs, 0, 0, pqd->cur_upd_id);
    d->msg->hdr.rpy.slv_index = prs->index;
    d->len = REPL_RPY_LEN;
    d->conn = prs->pconn;
    d->cookie = prs;
    d->work = was_ready;
}

// Both hold the same: the replica is ready again; a second replica waiting for its turn is probed.
void prb_in_step(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_RSTATE* prs, Prb_due* d) {
    prs->sync_status = REPL_SYNC_NORMAL;
    if (prs->status == REPL_REPLICA_PAUSED && pqd->status != REPL_QUORUM_UPDATE && !prs->out_of_date &&
        pqd->nready < prepl->max_replicas) {
        prs->status = REPL_REPLICA_READY;
        pqd->nready++;
        pqd->status = REPL_QUORUM_PENDING;
    } else if (prs->status == REPL_REPLICA_PENDING && pqd->act_req && prs->index == pqd->act_index) {
        Repl_quorum_activate_replica(prepl, pqd, prs->index);
    }
    REPL_RSTATE* t =
        prepl->max_replicas == 2 && pqd->nactive == 2 ? &pqd->rem_state[1 - prs->index] : nullptr;
    if (t && t->status != REPL_REPLICA_NULL && t->sync_status == REPL_SYNC_PENDING && t->pconn) {
        pqd->status = REPL_QUORUM_PENDING;
        t->sync_status = REPL_SYNC_PROBE;
        d->msg = probe_msg(prepl, pqd, t, 1);
        d->len = REPL_RPY_LEN;
        d->conn = t->pconn;
        d->cookie = t;
    }
    if (prs->status == REPL_REPLICA_READY) {
        Repl_make_ready_if_all(prepl, pqd, &d->k7);
        d->work = true;
    }
}

// The replica is behind: a sync request asks it to receive this master's state.
void prb_send(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_RSTATE* prs, Prb_due* d) {
    if (prs->status == REPL_REPLICA_READY)
        pqd->nready--;
    prs->status = REPL_REPLICA_PAUSED;
    prs->sync_status = REPL_SYNC_SYNC;
    prs->out_of_date = 1;
    prs->sending_state = 1;
    prs->msg_state = 12;
    REPL_MSGBUF* pmb = Repl_msgbuf_get(prepl);
    REPL_OBJ_HDR* r = &pmb->hdr;
    Repl_fill_data_src(prepl, pqd, r, REPL_QSYNC_REQ, pqd->update_id);
    r->data.master_req = 1;
    r->data.has_data = 1;
    r->data.slv_index = prs->index;
    Repl_fill_data_slot(r, prs->index, prs);
    REPL_DTRACE("send qsync3 to h %x q %d i %d u %d rem qe %d pqd %llx rpe %d\n", Repl_conn_host(prs->pconn),
                static_cast<int>(pqd->qid0), static_cast<int>(prs->index), static_cast<int>(pqd->update_id),
                static_cast<int>(prs->rem_qepoch), static_cast<unsigned long long>(prs->rem_pqdescr),
                static_cast<int>(prs->rem_rpepoch));
    d->msg = pmb;
    d->len = REPL_DATA_LEN;
    d->conn = prs->pconn;
    d->cookie = prs;
}

void rcv_probe_rpy(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h) {
    const ULONG i = h->data.slv_index;
    if (i >= prepl->max_replicas)
        return;
    REPL_QDESCR* pqd =
        data_target(prepl, h, i, false, "Discard stale qprobe rpy", "Discard stale qprobe rpy");
    if (!pqd)
        return;
    Repl_guard q(&pqd->slock);
    Repl_unlock(&pqd->slock);
    record_last(pqd, pmsg, h);
    REPL_RSTATE* prs = &pqd->rem_state[i];
    if (!pqd->master || prs->master || prs->status == REPL_REPLICA_NULL)
        return;
    if (prs->sync_status != REPL_SYNC_PROBE) {
        REPL_DTRACE("Repl_rcvr: prb rpy to mst; wrong sync state %d; ignore\n",
                    static_cast<int>(prs->sync_status));
        return;
    }
    if (h->data.master_req) {
        if (!Repl_slot_of_conn(pqd, pmsg->pconn, prepl->max_replicas))
            return;
        prs->sync_status = REPL_SYNC_NORMAL;
        step_down(prepl, pqd, pmsg, h, i);
        return;
    }
    const REPL_PRBRPY_ACTION act =
        Repl_probe_reply_action(pqd->epoch, pqd->cur_upd_id, h->data.epoch, h->data.update_id);
    const bool creating = pqd->status == REPL_QUORUM_CREATE || pqd->status == REPL_QUORUM_UPDATE;
    if (!h->data.mst_rpepoch || !h->data.mst_pqdescr || !h->data.mst_qepoch ||
        pqd->update_id != pqd->cur_upd_id || (act == REPL_PRB_RECEIVE && (!h->data.has_data || creating)) ||
        (act == REPL_PRB_IN_STEP && h->data.has_data)) {
        REPL_TRACE(0, "Tr [rep-prb 4] %d %d %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(act),
                   h->data.has_data, static_cast<int>(pqd->status));
        return;
    }
    prs->sync_status = REPL_SYNC_NORMAL;
    prs->last_update_id = h->data.update_id;
    prs->rem_rpepoch = h->data.mst_rpepoch;
    prs->rem_pqdescr = h->data.mst_pqdescr;
    prs->rem_qepoch = h->data.mst_qepoch;
    Prb_due d;
    if (act == REPL_PRB_RECEIVE)
        prb_receive(prepl, pqd, prs, h, &d);
    else if (act == REPL_PRB_IN_STEP)
        prb_in_step(prepl, pqd, prs, &d);
    else
        prb_send(prepl, pqd, prs, &d);
    const REPL_UID u = pqd->update_id;
    q.unlock();
    if (d.msg)
        send_now(prepl, d.msg, d.len, d.conn, d.cookie);
    if (d.k7)
        Repl_raise(prepl, pqd, REPL_CB_READY, u, nullptr, 0, nullptr);
    if (d.work)
        Repl_queue_work(prepl, pqd);
}

// ---- sync request (replica) ---------------------------------------------------------------------------

void rcv_sync_req(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h) {
    const ULONG i = h->data.slv_index;
    if (i >= prepl->max_replicas || !pmsg->pconn)
        return;
    if (!Repl_qdescr_lookup(prepl, h->qid0)) {
        // The sender thinks this host holds the partition; it does not any more.
        REPL_TRACE(0, "Tr [rep-syn 0] %d %x\n", static_cast<int>(h->qid0), sender_host(pmsg, h));
        return;
    }
    REPL_QDESCR* pqd = data_target(prepl, h, i, true, "Discard stale qprobe rpy / sync req",
                                   "Discard stale qepoch sync req");
    if (!pqd)
        return;
    Repl_guard q(&pqd->slock);
    Repl_unlock(&pqd->slock);
    record_last(pqd, pmsg, h);
    REPL_DTRACE("recv sync req for q %d pqd %x rpe %x qe %d fm h %x i %d\n", static_cast<int>(pqd->qid0),
                static_cast<unsigned>(Repl_qdescr_ref(pqd)), prepl->epoch, static_cast<int>(pqd->qepoch),
                sender_host(pmsg, h), static_cast<int>(i));
    if (pqd->master || pqd->mst_index >= prepl->max_replicas ||
        Repl_conn_host(pqd->rem_state[i].pconn) != sender_host(pmsg, h))
        return;
    pqd->rem_state[i].msg_state = 1;
    const ULONG j = pqd->mst_index;
    if (pqd->rem_index == j && j != i)
        return;
    REPL_RSTATE* m = &pqd->rem_state[j];
    if (m->status == REPL_REPLICA_NULL || !m->master)
        return;
    if (h->data.master_req && m->pconn != pmsg->pconn) {
        if (j != i)
            return;
        REPL_DTRACE("Repl_rcvr: h %x; sync - new mst (index %d)\n", prepl->host_id, static_cast<int>(j));
        m->pconn = pmsg->pconn;
        m->rem_rpepoch = h->data.mst_rpepoch;
        m->rem_pqdescr = h->data.mst_pqdescr;
        m->rem_qepoch = h->data.mst_qepoch;
        pqd->rem_index = j;
    }
    const bool newer =
        REPL_UID_LT(pqd->cur_upd_id, h->data.update_id) || REPL_UID_LT(pqd->epoch, h->data.epoch);
    if (pqd->update_id != pqd->cur_upd_id || !h->data.has_data || !newer ||
        REPL_UID_LT(h->data.epoch, pqd->epoch)) {
        REPL_TRACE(0, "Tr [rep-syn 1] %d %d %d %d %d\n", static_cast<int>(pqd->qid0),
                   static_cast<int>(pqd->update_id), static_cast<int>(h->data.update_id),
                   static_cast<int>(pqd->epoch), static_cast<int>(h->data.epoch));
        return;
    }
    REPL_RSTATE* prs = &pqd->rem_state[i];
    prs->last_update_id = h->data.update_id;
    if (pqd->status != REPL_SLAVE_RECEIVE)
        pqd->status = REPL_SLAVE_PENDING;
    pqd->epoch = h->data.epoch;
    prs->sync_status = REPL_SYNC_RECEIVE;
    prs->msg_state = 3;
    pqd->receiving_state = 1;
    REPL_MSGBUF* pmb = Repl_build_rpy(prepl, pqd, REPL_QSYNC_READY, prs, 0, 0, pqd->cur_upd_id);
    pmb->hdr.rpy.slv_index = prs->index;
    PROT_CONN* c = prs->pconn;
    q.unlock();
    send_now(prepl, pmb, REPL_RPY_LEN, c, prs);
}

// ---- sync ready (the side that sends state) -----------------------------------------------------------

void rcv_sync_ready(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h) {
    REPL_QDESCR* pqd = rpy_target(prepl, h, "Discard stale qsync rdy", "Discard stale qsync rdy", true);
    if (!pqd)
        return;
    Repl_guard q(&pqd->slock);
    Repl_unlock(&pqd->slock);
    record_last(pqd, pmsg, h);
    const ULONG i = h->rpy.slv_index;
    if (i >= prepl->max_replicas)
        return;
    REPL_RSTATE* prs = &pqd->rem_state[i];
    if (Repl_conn_host(prs->pconn) != sender_host(pmsg, h))
        return;
    if (prs->sync_status != REPL_SYNC_SYNC || !prs->sending_state)
        return;
    prs->msg_state = 4;
    const REPL_UID from = prs->last_update_id + 1;
    q.unlock();
    Repl_raise(prepl, pqd, REPL_CB_SUPPLY_STATE, from, nullptr, i, nullptr);
}

// ---- sync reply (the side that sent state) ------------------------------------------------------------

void rcv_sync_rpy(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h) {
    REPL_QDESCR* pqd = rpy_target(prepl, h, "Discard stale qsync rpy", "Discard stale qsync rpy", true);
    if (!pqd)
        return;
    Repl_guard q(&pqd->slock);
    Repl_unlock(&pqd->slock);
    record_last(pqd, pmsg, h);
    const ULONG i = h->rpy.slv_index;
    if (pqd->status == REPL_QUORUM_NULL || i >= prepl->max_replicas)
        return;
    REPL_RSTATE* prs = &pqd->rem_state[i];
    if (Repl_conn_host(prs->pconn) != sender_host(pmsg, h))
        return;
    if (prs->status == REPL_REPLICA_NULL || !prs->sending_state || prs->sync_status != REPL_SYNC_SYNC) {
        REPL_DTRACE("Repl_rcvr: h %x not sending state - ignore sync rpy\n", prepl->host_id);
        return;
    }
    if (h->rpy.accepted == REPL_XFER_FAILED) {
        // The receiver could not take the state: a master drops that replica and adds it again later.
        REPL_TRACE(0, "Tr [rep-syn 3] %d %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(i),
                   static_cast<int>(pqd->master));
        if (!pqd->master) {
            prs->sending_state = 0;
            return;
        }
        Repl_quorum_clear_replica(prepl, pqd, i);
        q.unlock();
        Repl_queue_work(prepl, pqd);
        return;
    }
    if (REPL_UID_LT(h->rpy.update_id, pqd->update_id))
        REPL_TRACE(0, "Tr [rep-syn 2] %d %d %d\n", static_cast<int>(pqd->qid0),
                   static_cast<int>(h->rpy.update_id), static_cast<int>(pqd->update_id));
    prs->last_update_id = h->rpy.update_id;
    prs->msg_state = 10;
    prs->sync_status = REPL_SYNC_NORMAL;
    prs->out_of_date = 0;
    prs->sending_state = 0;
    if (!pqd->master)
        return;
    bool k7 = false, work = false;
    if (prs->status == REPL_REPLICA_PENDING && pqd->act_req && prs->index == pqd->act_index)
        Repl_quorum_activate_replica(prepl, pqd, prs->index);
    if (prs->status == REPL_REPLICA_PAUSED) {
        SYS_ASSERT(pqd->nready < prepl->max_replicas);
        prs->status = REPL_REPLICA_READY;
        pqd->nready++;
        work = true;
        Repl_make_ready_if_all(prepl, pqd, &k7);
    }
    const REPL_UID u = pqd->update_id;
    q.unlock();
    if (k7)
        Repl_raise(prepl, pqd, REPL_CB_READY, u, nullptr, 0, nullptr);
    if (work)
        Repl_queue_work(prepl, pqd);
}

// ---- move request (the replica that becomes master) ---------------------------------------------------

// The other replica the old master names joins this quorum and is probed.
REPL_MSGBUF* take_other_replica(REPL_STATE* prepl, REPL_QDESCR* pqd, const REPL_OBJ_HDR* h, ULONG j) {
    if (prepl->max_replicas != 2 || !h->data.slv_host[j] || !h->data.slv_rpepoch[j] ||
        !h->data.slv_pqdescr[j] || !h->data.slv_qepoch[j])
        return nullptr;
    PROT_CONN* c = Prot_setup_conn(prepl->pprot, h->data.slv_host[j], h->data.slv_port[j], nullptr);
    if (!c || pqd->nslaves >= prepl->max_replicas)
        return nullptr;
    REPL_RSTATE* t = &pqd->rem_state[j];
    t->pconn = c;
    t->master = 0;
    t->pending = 0;
    t->out_of_date = 0;
    t->rem_rpepoch = h->data.slv_rpepoch[j];
    t->rem_pqdescr = h->data.slv_pqdescr[j];
    t->rem_qepoch = h->data.slv_qepoch[j];
    REPL_RSTATE* z = &pqd->zomb_state[j];
    z->status = REPL_REPLICA_NULL;
    z->sync_status = REPL_SYNC_NULL;
    z->pconn = nullptr;
    pqd->nslaves++;
    pqd->nactive++;
    t->status = REPL_REPLICA_PAUSED;
    t->sync_status = REPL_SYNC_PROBE;
    t->last_update_id = h->data.update_id;
    return probe_msg(prepl, pqd, t, 3);
}

// The answer to a move request this host does not take: the old master's record of this replica is
// addressed through the coordinates the request carries, so that it ends the move and takes updates again at
// once instead of holding the partition not ready until its not-ready limit.
void refuse_move(REPL_STATE* prepl, PROT_RCVMSG* pmsg, const REPL_OBJ_HDR* h, ULONG i, REPL_QDESCR* pqd) {
    REPL_MSGBUF* pmb = Repl_msgbuf_get(prepl);
    REPL_OBJ_HDR* r = &pmb->hdr;
    r->msg_type = REPL_QMOVE_RPY;
    r->qid0 = h->qid0;
    r->qid1 = h->qid1;
    r->rpy.master_req = 0;
    r->rpy.accepted = 0;
    r->rpy.update_id = pqd ? pqd->cur_upd_id : h->data.update_id;
    r->rpy.epoch = pqd ? pqd->epoch : h->data.epoch;
    r->rpy.slv_index = i;
    r->rpy.rem_rpepoch = h->data.mst_rpepoch;
    r->rpy.rem_qepoch = h->data.mst_qepoch;
    r->rpy.rem_pqdescr = h->data.mst_pqdescr;
    r->rpy.src_rpepoch = prepl->epoch;
    r->rpy.src_qepoch = pqd ? pqd->qepoch : 0;
    r->rpy.src_pqdescr = pqd ? Repl_qdescr_ref(pqd) : 0;
    send_now(prepl, pmb, REPL_RPY_LEN, pmsg->pconn, nullptr);
}

void rcv_move_req(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h) {
    const ULONG i = h->data.slv_index;
    if (i >= prepl->max_replicas || !pmsg->pconn)
        return;
    REPL_QDESCR* pqd = data_target(prepl, h, i, false, nullptr, nullptr);
    if (!pqd) {
        // This host holds no replica the request names (it was removed or made again meanwhile).
        REPL_TRACE(0, "Tr [rep-mrq2] %d %x\n", static_cast<int>(h->qid0), sender_host(pmsg, h));
        refuse_move(prepl, pmsg, h, i, nullptr);
        return;
    }
    REPL_DTRACE("Receive move req for q %d from rem h %x\n", static_cast<int>(pqd->qid0),
                sender_host(pmsg, h));
    Repl_guard q(&pqd->slock);
    Repl_unlock(&pqd->slock);
    if (pqd->mst_index == NULL_REPL_INDEX) {
        if (!pqd->master)
            REPL_TRACE(0, "Tr [rep-mrq0] %x\n", sender_host(pmsg, h));
        q.unlock();
        refuse_move(prepl, pmsg, h, i, pqd);
        return;
    }
    REPL_RSTATE* old = &pqd->rem_state[i];
    if (pqd->mst_index != i || !old->master || !old->pconn || h->data.update_id != pqd->update_id ||
        old->last_update_id != pqd->update_id || pqd->master) {
        REPL_TRACE(0, "Tr [rep-mrq1] %d %d %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(i),
                   static_cast<int>(h->data.update_id), static_cast<int>(pqd->update_id));
        q.unlock();
        refuse_move(prepl, pmsg, h, i, pqd);
        return;
    }
    const ULONG j = 1 - i;
    if (prepl->max_replicas == 2 && h->data.slv_host[j] && pqd->rem_state[j].status != REPL_REPLICA_NULL)
        Repl_replica_reset(prepl, &pqd->rem_state[j]);
    pqd->authoritative = 1;
    pqd->master = 1;
    pqd->epoch = h->data.epoch;
    pqd->status = REPL_QUORUM_PENDING;
    pqd->nslaves = pqd->nactive = 1;
    pqd->nready = 0;
    pqd->mst_index = pqd->rem_index = NULL_REPL_INDEX;
    REPL_DTRACE("@@@: q %d promote replica to master fm h %s\n", static_cast<int>(pqd->qid0),
                Sys_ipstr(sender_host(pmsg, h)));
    old->master = 0;
    old->status = REPL_REPLICA_PAUSED;
    old->sync_status = REPL_SYNC_NORMAL;
    old->out_of_date = 0;
    REPL_MSGBUF* probe = take_other_replica(prepl, pqd, h, j);
    Repl_q_move(prepl, pqd, &prepl->qdescr_slaveq, &prepl->qdescr_masterq);
    REPL_MSGBUF* rpy = Repl_build_rpy(prepl, pqd, REPL_QMOVE_RPY, old, 0, 1, pqd->cur_upd_id);
    rpy->hdr.rpy.slv_index = i;
    PROT_CONN* oc = old->pconn;
    PROT_CONN* tc = probe ? pqd->rem_state[j].pconn : nullptr;
    q.unlock();
    send_now(prepl, rpy, REPL_RPY_LEN, oc, old);
    REPL_DTRACE("Move req accepted for q %d\n", static_cast<int>(pqd->qid0));
    if (probe)
        send_now(prepl, probe, REPL_RPY_LEN, tc, &pqd->rem_state[j]);
    Repl_raise(prepl, pqd, REPL_CB_PROMOTED, pqd->update_id, nullptr, 0, nullptr);
    bool k7 = false;
    REPL_UID u;
    {
        Repl_guard q2(&pqd->slock);
        if (old->status == REPL_REPLICA_PAUSED && pqd->master) {
            old->status = REPL_REPLICA_READY;
            pqd->nready++;
        }
        if (pqd->master && pqd->nready == pqd->nactive && pqd->status != REPL_QUORUM_READY &&
            pqd->pupdate == nullptr) {
            pqd->status = REPL_QUORUM_READY;
            k7 = true;
        }
        u = pqd->update_id;
    }
    if (k7)
        Repl_raise(prepl, pqd, REPL_CB_READY, u, nullptr, 0, nullptr);
    Repl_queue_work(prepl, pqd);
}

} // namespace

// ---- the thread ---------------------------------------------------------------------------------------

void Repl_handle_rcvr_msg(REPL_STATE* prepl, PROT_RCVMSG* pmsg) {
    SYS_ASSERT(Repl_lock_depth() == 0);
    REPL_OBJ_HDR* h = Repl_rcv_hdr(pmsg);
    switch (h->msg_type) {
    case REPL_QCREATE_RPY:
        rcv_create_rpy(prepl, pmsg, h);
        break;
    case REPL_QUPDATE_RPY:
        rcv_update_rpy(prepl, pmsg, h);
        break;
    case REPL_QREMOVE_REQ:
        rcv_remove_req(prepl, pmsg, h);
        break;
    case REPL_QPROBE:
        rcv_probe(prepl, pmsg, h);
        break;
    case REPL_QPROBE_RPY:
        rcv_probe_rpy(prepl, pmsg, h);
        break;
    case REPL_QSYNC_REQ:
        rcv_sync_req(prepl, pmsg, h);
        break;
    case REPL_QSYNC_READY:
        rcv_sync_ready(prepl, pmsg, h);
        break;
    case REPL_QSYNC_RPY:
        rcv_sync_rpy(prepl, pmsg, h);
        break;
    case REPL_QMOVE_REQ:
        rcv_move_req(prepl, pmsg, h);
        break;
    default:
        // The receive callback lets nothing else through.
        SYS_ASSERT(FALSE);
    }
    SYS_ASSERT(Repl_lock_depth() == 0);
    SYS_ASSERT(!Link_inuse(&pmsg->link));
    Prot_free_rcvmsg(prepl->pprot, pmsg, 71);
}

void* Repl_rcvr(void* arg) {
    auto* prepl = static_cast<REPL_STATE*>(arg);
    Thread_datap3_set(REPL_ROLE_RCVR);
    sys_last_call[REPL_ROLE_RCVR] = 0;
    REPL_CHECK_STATE(prepl);
    SYS_ASSERT(prepl->pprot != NULL);
    for (;;) {
        LINK* l = Blockq_deq(&prepl->rcvrq, SYS_WAIT_FOREVER);
        SYS_ASSERT(l != NULL);
        __atomic_sub_fetch(&prepl->nrcvr, 1, __ATOMIC_RELAXED);
        Repl_handle_rcvr_msg(prepl, reinterpret_cast<PROT_RCVMSG*>(l));
    }
    return nullptr;
}

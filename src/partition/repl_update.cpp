// repl_update: forwarding an update from a partition's master to its replicas and completing it on the first
// accepted reply; the replica's side of an update request; the receive callback of modules 1 and 2 (its
// entry, the boundary check of what a peer sent, and dispatch) and the send-completion callback of every
// type.
#include "partition/repl_int.h"
#include "partition/repl_rcv.h"

namespace {

void free_msg(REPL_STATE* prepl, PROT_RCVMSG* pmsg) {
    Prot_free_rcvmsg(prepl->pprot, pmsg, 70);
}

// The connection of the partition's slot to a replica, set up on first use; its own connection otherwise.
PROT_CONN* slot_conn(REPL_STATE* prepl, REPL_RSTATE* prs, ULONG cslot) {
    if (prs->pconn_cslot)
        return prs->pconn_cslot;
    ULONG port = 0;
    ULONG host = Prot_get_host(prs->pconn, &port);
    PROT_CONN* c = Prot_setup_cslot_conn(prepl->pprot, host, port, cslot, nullptr);
    if (!c)
        return prs->pconn;
    SYS_ASSERT(Prot_get_host(c, nullptr) == host);
    prs->pconn_cslot = c;
    return c;
}

} // namespace

// The connection of the partition's slot to a replica, as its updates use it.
PROT_CONN* Repl_slot_conn(REPL_STATE* prepl, REPL_RSTATE* prs, ULONG cslot) {
    return slot_conn(prepl, prs, cslot);
}
namespace {

struct Upd_plan {
    PROT_SNDMSG* msgs[REPL_DEF_MAXREPLICAS] = {};
    REPL_RSTATE* recs[REPL_DEF_MAXREPLICAS] = {};
    ULONG nsends = 0;
};

// Step 5: a send message for every ready replica, the slot fields of the sent header.
void plan_sends(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_OBJ_HDR* sent, ULONG sent_len, bool hdr_only,
                bool no_reply, ULONG cslot, Upd_plan* plan) {
    for (ULONG i = 0; i < prepl->max_replicas; ++i) {
        REPL_RSTATE* prs = &pqd->rem_state[i];
        if (prs->status == REPL_REPLICA_NULL) {
            sent->data.slv_host[i] = 0;
            continue;
        }
        SYS_ASSERT(prs->status == REPL_REPLICA_READY);
        SYS_ASSERT(prs->sync_status == REPL_SYNC_NORMAL && !prs->out_of_date && !prs->master &&
                   !prs->pending);
        PROT_CONN* c = slot_conn(prepl, prs, cslot);
        PROT_SNDMSG* m = Repl_sndmsg(prepl, sent, sent_len, c, prs, REPL_MODNO);
        m->buf_sh = prepl->max_replicas == 2 ? 1 : 0;
        if (!no_reply) {
            prs->status = REPL_REPLICA_UPDATE;
            SYS_ASSERT(pqd->nready > 0);
            pqd->nready--;
            prs->psndmsg = m;
        } else {
            prs->nowait_out++;
        }
        prs->dirty = hdr_only ? 1 : 0;
        Repl_fill_data_slot(sent, i, prs);
        plan->msgs[plan->nsends] = m;
        plan->recs[plan->nsends] = prs;
        plan->nsends++;
    }
}

// Step 6: the update's header fields (in the sent header, and the id also in the update's own).
void stamp_update(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_OBJ_HDR* sent, REPL_OBJ_HDR* pupdate,
                  ULONG sent_len) {
    ULONG slv_host[2] = {sent->data.slv_host[0], sent->data.slv_host[1]};
    Repl_fill_data_src(prepl, pqd, sent, REPL_QUPDATE_REQ, pqd->cur_upd_id);
    sent->data.slv_host[0] = slv_host[0];
    sent->data.slv_host[1] = slv_host[1];
    sent->data.master_req = 1;
    sent->data.more = 0;
    sent->data.has_data = 1;
    sent->data.data_len = sent_len;
    pupdate->data.update_id = pqd->cur_upd_id;
    pupdate->unused = 0;
}

// Step 9: the update completes without waiting for replies.
void complete_now(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_OBJ_HDR* pupdate, ULONG upd_len, bool no_reply,
                  ULONG nready0, Repl_guard& q) {
    SYS_ASSERT(pqd->cur_upd_id == pqd->update_id + 1);
    if (pqd->status != REPL_QUORUM_UPDATE)
        return;
    SYS_ASSERT(pqd->pupdate == pupdate);
    pqd->status = REPL_QUORUM_PENDING;
    q.unlock();
    void* out = nullptr;
    Repl_raise(prepl, pqd, REPL_CB_APPLY_MASTER, pqd->cur_upd_id, pupdate, upd_len, &out);
    q.lock();
    pqd->update_id = pqd->cur_upd_id;
    SYS_ASSERT(no_reply ? pupdate->data.ref_count > 0 : pupdate->data.ref_count == 1);
    const bool release = --pupdate->data.ref_count == 0;
    pqd->pupdate = nullptr;
    // A replica that refused an unanswered update while it was applied here is paused: the quorum is ready
    // again once its probe has brought it up to date.
    const bool ready = !no_reply || pqd->nready >= nready0;
    if (ready)
        pqd->status = REPL_QUORUM_READY;
    const REPL_UID u = pqd->update_id;
    const bool work = ready && (pqd->add_req || pqd->move_req);
    q.unlock();
    Repl_raise(prepl, pqd, REPL_CB_UPD_DONE, u, pupdate, upd_len, out);
    if (release)
        Repl_raise(prepl, pqd, REPL_CB_RELEASE, u, pupdate, upd_len, nullptr);
    if (ready)
        Repl_raise(prepl, pqd, REPL_CB_READY, u, nullptr, 0, nullptr);
    if (work)
        Repl_queue_work(prepl, pqd);
    q.lock();
}

} // namespace

// ---- forwarding (master) ------------------------------------------------------------------------------

int Repl_quorum_update(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_OBJ_HDR* pupdate, ULONG upd_len,
                       ULONG cslot) {
    REPL_CHECK_STATE(prepl);
    REPL_CHECK_QD(pqd);
    SYS_ASSERT(pupdate != NULL && upd_len >= REPL_DATA_LEN && cslot < PROT_DEF_NUM_CSLOTS);
    if (prepl->lcl_stopping)
        return 1;
    Repl_guard q(&pqd->slock);
    if (pqd->read_only || pqd->status != REPL_QUORUM_READY || !pqd->master)
        return -1;
    pupdate->data.ref_count = 1;
    bool no_send = pqd->nslaves == 0 || (pqd->nslaves == 1 && pqd->nactive == 0) || pqd->nready == 0;
    const bool hdr_only = !no_send && (pupdate->prot_hdr.flags & REPL_HDR_ONLY) != 0;
    REPL_OBJ_HDR* sent = pupdate;
    ULONG sent_len = upd_len;
    REPL_MSGBUF* pmb = nullptr;
    if (hdr_only) {
        pmb = Repl_msgbuf_get(prepl);
        sent = &pmb->hdr;
        sent->prot_hdr.flags |= REPL_HDR_ONLY;
        sent->data.ref_count = 0;
        sent_len = REPL_DATA_LEN;
        // The replicas see the partition fields too: the header-only buffer carries the update's header.
    }
    bool no_reply;
    if (prepl->nowait) {
        sent->prot_hdr.flags |= REPL_NO_REPLY;
        no_reply = true;
    } else {
        no_reply = (sent->prot_hdr.flags & REPL_NO_REPLY) != 0;
    }
    pqd->cur_upd_id = pqd->update_id + 1;
    const ULONG nready0 = pqd->nready;
    Upd_plan plan;
    if (!no_send)
        plan_sends(prepl, pqd, sent, sent_len, hdr_only, no_reply, cslot, &plan);
    if (plan.nsends == 0) {
        no_send = true;
        if (pmb)
            Repl_msgbuf_free(prepl, pmb);
        pmb = nullptr;
        sent = pupdate;
    }
    pqd->status = REPL_QUORUM_UPDATE;
    pqd->pupdate = pupdate;
    pqd->upd_len = upd_len;
    pqd->upd_hdr_only = hdr_only && !no_send ? 1 : 0;
    pqd->upd_no_reply = no_reply ? 1 : 0;
    pqd->upd_sent = sent;
    pqd->upd_out = nullptr;
    if (!no_send && !pqd->authoritative) {
        pqd->epoch++;
        pqd->epoch_bumped = 1;
    }
    stamp_update(prepl, pqd, sent, pupdate, no_send ? upd_len : sent_len);
    if (pmb)
        sent->data.ref_count = plan.nsends;
    else
        pupdate->data.ref_count += plan.nsends;
    if (pqd->upd_hdr_only && !no_reply) {
        // The replicas answer a header-only update without applying it: the master applies it first.
        const REPL_UID id = pqd->cur_upd_id;
        q.unlock();
        void* out = nullptr;
        Repl_raise(prepl, pqd, REPL_CB_APPLY_MASTER, id, pupdate, upd_len, &out);
        Repl_raise(prepl, pqd, REPL_CB_UPD_DONE, id, pupdate, upd_len, out);
        q.lock();
    }
    for (ULONG k = 0; k < plan.nsends; ++k) {
        SYS_ASSERT(Repl_send(prepl, plan.msgs[k], 1, no_reply ? 1 : 0) == 1);
        plan.recs[k]->msg_state = 17;
    }
    if (no_send || no_reply)
        complete_now(prepl, pqd, pupdate, upd_len, no_reply && !no_send, nready0, q);
    return 1;
}

// ---- update request (replica) -------------------------------------------------------------------------

namespace {

// What an update reply echoes of its update, taken before the update is handed on (kind 10 owns it then).
struct Upd_echo {
    ULONG qid0, qid1;
    REPL_UID update_id, epoch;
    ULONG mst_rpepoch, mst_qepoch;
    ULONGLONG mst_pqdescr;
    bool hdr_only, no_reply;
    PROT_CONN* pconn;
};

Upd_echo echo_of(const REPL_OBJ_HDR* h, PROT_CONN* pconn) {
    return {h->qid0,
            h->qid1,
            h->data.update_id,
            h->data.epoch,
            h->data.mst_rpepoch,
            h->data.mst_qepoch,
            h->data.mst_pqdescr,
            (h->prot_hdr.flags & REPL_HDR_ONLY) != 0,
            (h->prot_hdr.flags & REPL_NO_REPLY) != 0,
            pconn};
}

// The update reply (under the quorum lock). An answer to an update sent without asking for one (a refusal)
// carries REPL_NO_REPLY, so that its master knows it answers an update it completed already.
PROT_SNDMSG* update_reply(REPL_STATE* prepl, REPL_QDESCR* pqd, const Upd_echo& e, ULONG i, UCHAR master_req,
                          UCHAR accepted) {
    REPL_MSGBUF* pmb = Repl_msgbuf_get(prepl);
    REPL_OBJ_HDR* r = &pmb->hdr;
    r->msg_type = REPL_QUPDATE_RPY;
    r->qid0 = e.qid0;
    r->qid1 = e.qid1;
    r->rpy.master_req = master_req;
    r->rpy.accepted = accepted;
    r->rpy.update_id = e.update_id;
    r->rpy.epoch = e.epoch;
    r->rpy.slv_index = i;
    r->rpy.rem_rpepoch = e.mst_rpepoch;
    r->rpy.rem_qepoch = e.mst_qepoch;
    r->rpy.rem_pqdescr = e.mst_pqdescr;
    r->rpy.src_rpepoch = prepl->epoch;
    r->rpy.src_qepoch = pqd->qepoch;
    r->rpy.src_pqdescr = Repl_qdescr_ref(pqd);
    if (e.hdr_only)
        r->prot_hdr.flags |= REPL_HDR_ONLY;
    if (e.no_reply)
        r->prot_hdr.flags |= REPL_NO_REPLY;
    PROT_SNDMSG* m = Repl_sndmsg(prepl, r, REPL_RPY_LEN, e.pconn, &pqd->rem_state[i], REPL_RPY_MODNO);
    m->ack_refresh = 1;
    return m;
}

// Where the replica's ids stood before it took an update.
struct Upd_before {
    REPL_UID update_id, epoch, last_update_id;
};

// Kind 10 answered that this host's store could not hold the update: the replica does not claim it. Its ids
// go back, it takes no later update until its master probes it, and its master hears so (in the reply it
// waits for, or in a refusal of an update it did not ask an answer for).
void not_held(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG i, const Upd_echo& e, const Upd_before& b,
              PROT_SNDMSG** prpy) {
    Repl_guard q(&pqd->slock);
    REPL_TRACE(0, "Tr [rep-rcb6] %d %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(e.update_id),
               static_cast<int>(b.update_id));
    if (pqd->qid0 != e.qid0 || pqd->master || pqd->update_id != e.update_id)
        return; // the quorum changed meanwhile (removed, promoted or resynchronised): nothing to set back
    pqd->update_id = pqd->cur_upd_id = b.update_id;
    pqd->epoch = b.epoch;
    pqd->rem_state[i].last_update_id = b.last_update_id;
    pqd->upd_hold = 1;
    if (*prpy)
        static_cast<REPL_OBJ_HDR*>((*prpy)->bufp)->rpy.accepted = REPL_UPD_NOT_HELD;
    else
        *prpy = update_reply(prepl, pqd, e, i, 0, REPL_UPD_NOT_HELD);
}

} // namespace

namespace {

// An update of the target of this master's move: the target took over and sent it before its move reply
// (on another connection) got here. Answered now it would be dropped unanswered and its new master would
// wait for the answer for good; it is kept until the reply is in (quorum lock held).
bool keep_early(REPL_STATE* prepl, REPL_QDESCR* pqd, PROT_RCVMSG* pmsg, ULONG i) {
    if (!pqd->master || !pqd->moving || i >= prepl->max_replicas || !pmsg->pconn)
        return false;
    const REPL_RSTATE* prs = &pqd->rem_state[i];
    if (prs->status != REPL_REPLICA_PROMOTE || Repl_conn_host(prs->pconn) != Repl_conn_host(pmsg->pconn) ||
        pqd->nearly_upd >= REPL_MAX_EARLY_UPD)
        return false;
    REPL_TRACE(0, "Tr [rep-rcb7] %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(pqd->nearly_upd));
    pqd->early_upd[pqd->nearly_upd++] = pmsg;
    return true;
}

// While kept updates are being taken in, a later one waits behind them (quorum lock held).
bool behind_early(PROT_RCVMSG* pmsg, REPL_QDESCR* pqd) {
    if (pqd->master || (pqd->nearly_upd == 0 && !pqd->early_drain) || pqd->nearly_upd >= REPL_MAX_EARLY_UPD)
        return false;
    pqd->early_upd[pqd->nearly_upd++] = pmsg;
    return true;
}

void rcv_update_req(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h, bool drained);

} // namespace

ULONG Repl_early_take(REPL_QDESCR* pqd, PROT_RCVMSG** out) {
    const ULONG n = pqd->nearly_upd;
    for (ULONG k = 0; k < n; ++k) {
        out[k] = pqd->early_upd[k];
        pqd->early_upd[k] = nullptr;
    }
    pqd->nearly_upd = 0;
    return n;
}

void Repl_early_drain(REPL_STATE* prepl, REPL_QDESCR* pqd) {
    for (;;) {
        PROT_RCVMSG* m = nullptr;
        bool take_in;
        {
            Repl_guard q(&pqd->slock);
            if (pqd->nearly_upd == 0) {
                pqd->early_drain = 0;
                return;
            }
            m = pqd->early_upd[0];
            for (ULONG k = 1; k < pqd->nearly_upd; ++k)
                pqd->early_upd[k - 1] = pqd->early_upd[k];
            pqd->early_upd[--pqd->nearly_upd] = nullptr;
            take_in = !pqd->master;
            pqd->early_drain = take_in ? 1 : 0;
        }
        if (take_in)
            rcv_update_req(prepl, m, Repl_rcv_hdr(m), true);
        else
            free_msg(prepl, m);
    }
}

void Repl_rcv_update_req(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h) {
    rcv_update_req(prepl, pmsg, h, false);
}

namespace {

void rcv_update_req(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h, bool drained) {
    const ULONG len = Repl_rcv_len(pmsg);
    ULONG i;
    if (!Repl_rcv_own_slot(h, prepl->host_id, prepl->max_replicas, &i) || !h->data.has_data ||
        h->data.data_len != len) {
        REPL_TRACE(0, "Tr [rep-rcb4] %d %d %d\n", static_cast<int>(h->qid0),
                   static_cast<int>(h->data.data_len), static_cast<int>(len));
        free_msg(prepl, pmsg);
        return;
    }
    REPL_QDESCR* pqd = Repl_rcv_target(prepl, h->qid0, h->data.slv_pqdescr[i]);
    if (!pqd || h->data.slv_rpepoch[i] != prepl->epoch) {
        REPL_DTRACE("Repl_hdl_rcv_cb: Discard stale update req %d %d %x\n", static_cast<int>(h->qid0),
                    static_cast<int>(h->data.slv_rpepoch[i]), prepl->epoch);
        free_msg(prepl, pmsg);
        return;
    }
    Repl_guard q(&pqd->slock);
    if (pqd->qid0 != h->qid0 || pqd->qepoch != h->data.slv_qepoch[i]) {
        REPL_DTRACE("Repl_hdl_rcv_cb: Discard stale update req %d %d %d %d %d %d\n",
                    static_cast<int>(h->qid0), static_cast<int>(pqd->qid0), static_cast<int>(pqd->qepoch),
                    static_cast<int>(h->data.slv_qepoch[i]), static_cast<int>(h->data.update_id),
                    static_cast<int>(pqd->update_id));
        q.unlock();
        free_msg(prepl, pmsg);
        return;
    }
    if (!drained && (keep_early(prepl, pqd, pmsg, i) || behind_early(pmsg, pqd)))
        return;
    if (pqd->master) {
        REPL_TRACE(0, "Tr [rep-rcb0] %d %d %d %x\n", static_cast<int>(pqd->qid0),
                   static_cast<int>(pqd->status), static_cast<int>(h->data.update_id),
                   h->prot_hdr.comm_hdr.src_host);
        q.unlock();
        free_msg(prepl, pmsg);
        return;
    }
    if (pqd->rem_index == NULL_REPL_INDEX) {
        REPL_DTRACE("Repl_hdl_rcv_cb: Update from stale master dropped %d %d %d (mst %d src %d sstat %d\n",
                    static_cast<int>(pqd->qid0), static_cast<int>(h->data.update_id),
                    static_cast<int>(pqd->update_id), static_cast<int>(pqd->mst_index), static_cast<int>(i),
                    static_cast<int>(pqd->rem_state[i].sync_status));
        q.unlock();
        free_msg(prepl, pmsg);
        return;
    }
    REPL_RSTATE* prs = &pqd->rem_state[i];
    prs->msg_state = 18;
    UCHAR master_req = 0, accepted = 0;
    const Upd_echo e = echo_of(h, pmsg->pconn);
    const Upd_before before{pqd->update_id, pqd->epoch, prs->last_update_id};
    if (pqd->rem_index != i) {
        REPL_DTRACE("Repl_hdl_rcv_cb: h %x update not from cur master\n", prepl->host_id);
        master_req = 1;
    } else {
        const REPL_UID u = pqd->update_id, E = pqd->epoch;
        const REPL_UID id = h->data.update_id, ep = h->data.epoch;
        const bool id_ok = id == u + 1 || id == u + 2;
        const bool ep_ok = ep == E || ep == E + 1;
        if (!id_ok)
            REPL_DTRACE("Repl_hdl_rcv_cb: h %x stale update id %d %d %d\n", prepl->host_id,
                        static_cast<int>(id), static_cast<int>(u), static_cast<int>(pqd->qid0));
        else if (!ep_ok)
            REPL_DTRACE("Repl_hdl_rcv_cb: h %x stale update epoch %d %d %d\n", prepl->host_id,
                        static_cast<int>(ep), static_cast<int>(E), static_cast<int>(pqd->qid0));
        if (id_ok && ep_ok &&
            (pqd->read_only || pqd->status != REPL_SLAVE_READY || prs->status != REPL_REPLICA_READY)) {
            // The master holds this replica ready while it is not: refuse, the probe that follows settles it.
            REPL_TRACE(0, "Tr [rep-rcb1]: %d %d %d %d %x %x %d\n", static_cast<int>(pqd->qid0),
                       static_cast<int>(pqd->status), pqd->read_only, static_cast<int>(prs->status),
                       prepl->host_id, h->prot_hdr.comm_hdr.src_host, static_cast<int>(id));
        } else if (id_ok && ep_ok && pqd->upd_hold) {
            REPL_DTRACE("Repl_hdl_rcv_cb: h %x update %d refused until probed %d\n", prepl->host_id,
                        static_cast<int>(id), static_cast<int>(pqd->qid0));
        } else if (id_ok && ep_ok) {
            accepted = 1;
            if (ep == E + 1)
                pqd->epoch = ep;
            pqd->update_id = pqd->cur_upd_id = prs->last_update_id = id;
        }
    }
    const bool apply = accepted && !e.hdr_only;
    // An update sent without asking for an answer gets one only when this replica, which its sender counts
    // as holding every update, does not take it.
    PROT_SNDMSG* rpy = nullptr;
    if (!e.no_reply || (!accepted && !master_req))
        rpy = update_reply(prepl, pqd, e, i, master_req, accepted);
    prs->msg_state = 19;
    q.unlock();
    if (apply) {
        if (Repl_raise(prepl, pqd, REPL_CB_APPLY_REPLICA, e.update_id, h, h->data.data_len, nullptr) ==
            REPL_APPLY_NOT_HELD)
            not_held(prepl, pqd, i, e, before, &rpy);
    } else {
        free_msg(prepl, pmsg);
    }
    if (rpy)
        SYS_ASSERT(Repl_send(prepl, rpy, 0, 0) == 1);
}

} // namespace

// ---- update reply (master) ----------------------------------------------------------------------------

namespace {

struct Rpy_due {
    bool k6 = false, k7 = false, k11 = false, k14 = false, work = false, to_rcvr = false;
    REPL_OBJ_HDR* pupdate = nullptr;
    ULONG len = 0;
    void* out = nullptr;
    REPL_UID u = 0;
};

void slot_back_from_update(REPL_QDESCR* pqd, REPL_RSTATE* prs) {
    if (prs->status != REPL_REPLICA_UPDATE)
        return;
    if (prs->sync_status == REPL_SYNC_NORMAL) {
        prs->status = REPL_REPLICA_READY;
        pqd->nready++;
    } else {
        prs->status = REPL_REPLICA_PAUSED;
    }
}

// Steps 5 and 6: the first answer settles the update. A replica that took the update but could not hold it
// (REPL_UPD_NOT_HELD) leaves the update to the master: it completes here as if no replica were ready, and the
// replica is brought up to date through the probe (settle_slot) instead of holding the partition's updates
// back until its store has room.
void settle_update(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_RSTATE* prs, UCHAR answer, Repl_guard& q,
                   Rpy_due* due) {
    due->pupdate = pqd->pupdate;
    due->len = pqd->upd_len;
    const bool hdr_only = pqd->upd_hdr_only != 0;
    const bool accepted = answer == 1;
    if (accepted || answer == REPL_UPD_NOT_HELD || hdr_only) {
        // A header-only update was applied at the master before it was sent: it stays, whatever the answer.
        pqd->status = REPL_QUORUM_PENDING;
        if (!hdr_only) {
            q.unlock();
            Repl_raise(prepl, pqd, REPL_CB_APPLY_MASTER, pqd->cur_upd_id, due->pupdate, due->len,
                       &pqd->upd_out);
            q.lock();
        }
        if (pqd->epoch_bumped) {
            if (accepted) {
                SYS_ASSERT(!pqd->authoritative);
                pqd->authoritative = 1;
            }
            pqd->epoch_bumped = 0;
        }
        pqd->pupdate = nullptr;
        pqd->update_id = pqd->cur_upd_id;
        due->k11 = !hdr_only;
        due->out = pqd->upd_out;
    } else {
        pqd->status = REPL_QUORUM_PENDING;
        if (pqd->epoch_bumped)
            pqd->epoch--;
        pqd->epoch_bumped = 0;
        pqd->cur_upd_id = pqd->update_id;
        pqd->pupdate = nullptr;
        due->k14 = true;
        for (ULONG j = 0; j < prepl->max_replicas; ++j)
            if (&pqd->rem_state[j] != prs)
                slot_back_from_update(pqd, &pqd->rem_state[j]);
    }
    SYS_ASSERT(due->pupdate->data.ref_count > 0);
    due->k6 = --due->pupdate->data.ref_count == 0;
}

// Steps 7 and 8: the answering replica's record and the quorum's readiness.
void settle_slot(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_RSTATE* prs, const REPL_OBJ_HDR* h, Rpy_due* due) {
    if (h->rpy.accepted == 1) {
        prs->last_update_id = h->rpy.update_id;
        if (prs->sync_status == REPL_SYNC_NORMAL) {
            SYS_ASSERT(!prs->out_of_date);
            prs->status = REPL_REPLICA_READY;
            pqd->nready++;
        } else {
            prs->status = REPL_REPLICA_PAUSED;
        }
    } else {
        if (h->rpy.master_req) {
            prs->status = REPL_REPLICA_PENDING;
        } else {
            prs->status = REPL_REPLICA_PAUSED;
            prs->sync_status = REPL_SYNC_PROBE;
            due->to_rcvr = true;
        }
        if (pqd->status == REPL_QUORUM_READY)
            pqd->status = REPL_QUORUM_PENDING;
    }
    if (prs->sync_status != REPL_SYNC_NORMAL) {
        if (prs->status == REPL_REPLICA_READY) {
            pqd->nready--;
        }
        if (prs->status == REPL_REPLICA_READY || prs->status == REPL_REPLICA_UPDATE)
            prs->status = REPL_REPLICA_PAUSED;
        return;
    }
    // While the first answer applies the update (lock released), a second answer leaves readiness to it.
    if (prs->status == REPL_REPLICA_READY && pqd->master && pqd->nready == pqd->nactive &&
        pqd->status != REPL_QUORUM_READY && pqd->pupdate == nullptr) {
        pqd->status = REPL_QUORUM_READY;
        due->k7 = true;
        due->u = pqd->update_id;
        if (pqd->nactive < prepl->nnbor && !pqd->add_req) {
            pqd->add_req = 1;
            pqd->add_pconn = nullptr;
            pqd->add_index = NULL_REPL_INDEX;
        }
        due->work = (pqd->add_req || pqd->remove_req || pqd->move_req) && !pqd->moving;
    }
}

// A replica refused an update sent without asking for an answer (it could not hold it, or holds back after
// one it could not): this master completed that update already and counted the replica as holding it. A
// replica still ready is paused (no update goes to it) and probed, which brings it up to date; the quorum is
// not ready until then. True when the answer goes on to the receiver thread for the probe.
bool unanswered_refused(REPL_QDESCR* pqd, REPL_RSTATE* prs, const REPL_OBJ_HDR* h) {
    if (h->rpy.accepted == 1 || h->rpy.master_req || prs->status != REPL_REPLICA_READY ||
        prs->sync_status != REPL_SYNC_NORMAL || prs->master)
        return false; // paused already, or being brought up to date: the probe under way settles it
    REPL_DTRACE("Repl_hdl_rcv_cb: q %d unanswered update %d refused by slot %d\n",
                static_cast<int>(pqd->qid0), static_cast<int>(h->rpy.update_id),
                static_cast<int>(prs->index));
    prs->status = REPL_REPLICA_PAUSED;
    prs->sync_status = REPL_SYNC_PROBE;
    SYS_ASSERT(pqd->nready > 0);
    pqd->nready--;
    if (pqd->status == REPL_QUORUM_READY)
        pqd->status = REPL_QUORUM_PENDING;
    return true;
}

} // namespace

void Repl_rcv_update_rpy(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h) {
    REPL_QDESCR* pqd = Repl_rcv_target(prepl, h->qid0, h->rpy.rem_pqdescr);
    if (!pqd || h->rpy.rem_rpepoch != prepl->epoch) {
        REPL_DTRACE("Repl_hdl_rcv_cb: Discard stale update rpy\n");
        free_msg(prepl, pmsg);
        return;
    }
    Repl_guard q(&pqd->slock);
    if (pqd->qid0 != h->qid0 || pqd->qepoch != h->rpy.rem_qepoch || pqd->status == REPL_QUORUM_NULL) {
        REPL_DTRACE("Repl_hdl_rcv_cb: Discard stale update rpy %d %d\n", static_cast<int>(pqd->qepoch),
                    static_cast<int>(h->rpy.rem_qepoch));
        q.unlock();
        free_msg(prepl, pmsg);
        return;
    }
    const ULONG i = h->rpy.slv_index;
    const char* why = nullptr;
    if (!pqd->master)
        why = "Repl_hdl_rcv_cb: h %x not master; ignore upd rpy\n";
    else if (i >= prepl->max_replicas || pqd->rem_state[i].status == REPL_REPLICA_NULL)
        why = "Repl_hdl_rcv_cb: h %x reply from stale host ignored\n";
    else if (Repl_conn_host(pqd->rem_state[i].pconn) != h->prot_hdr.comm_hdr.src_host)
        why = "Repl_hdl_rcv_cb: h %x overwritten reply to act mst ignored\n";
    if (why) {
        REPL_DTRACE(why, prepl->host_id);
        q.unlock();
        free_msg(prepl, pmsg);
        return;
    }
    REPL_RSTATE* prs = &pqd->rem_state[i];
    prs->msg_state = 20;
    if (h->prot_hdr.flags & REPL_NO_REPLY) {
        const bool probe = unanswered_refused(pqd, prs, h);
        q.unlock();
        if (probe) {
            __atomic_add_fetch(&prepl->nrcvr, 1, __ATOMIC_RELAXED);
            Blockq_enq(&prepl->rcvrq, &pmsg->link);
        } else {
            free_msg(prepl, pmsg);
        }
        return;
    }
    Rpy_due due;
    if (h->rpy.update_id != pqd->cur_upd_id || h->rpy.epoch != pqd->epoch) {
        REPL_DTRACE("Repl_hdl_rcv_cb: h %x stale or overwritten reply ignored %d %d\n", prepl->host_id,
                    static_cast<int>(h->rpy.update_id), static_cast<int>(pqd->cur_upd_id));
        slot_back_from_update(pqd, prs);
        Repl_make_ready_if_all(prepl, pqd, &due.k7);
        due.u = pqd->update_id;
        q.unlock();
        if (due.k7)
            Repl_raise(prepl, pqd, REPL_CB_READY, due.u, nullptr, 0, nullptr);
        free_msg(prepl, pmsg);
        return;
    }
    if (prs->status != REPL_REPLICA_UPDATE) {
        REPL_DTRACE("Repl_hdl_rcv_cb: h %x replica is not updating; reply ignored\n", prepl->host_id);
        q.unlock();
        free_msg(prepl, pmsg);
        return;
    }
    prs->psndmsg = nullptr;
    prs->msg_state = 21;
    if (pqd->status == REPL_QUORUM_UPDATE)
        settle_update(prepl, pqd, prs, h->rpy.accepted, q, &due);
    settle_slot(prepl, pqd, prs, h, &due);
    q.unlock();
    const REPL_UID u = pqd->update_id;
    if (due.k11)
        Repl_raise(prepl, pqd, REPL_CB_UPD_DONE, u, due.pupdate, due.len, due.out);
    if (due.k14)
        Repl_raise(prepl, pqd, REPL_CB_UPD_ENDED, u, due.pupdate, due.len, nullptr);
    if (due.k6)
        Repl_raise(prepl, pqd, REPL_CB_RELEASE, u, due.pupdate, due.len, nullptr);
    if (due.k7)
        Repl_raise(prepl, pqd, REPL_CB_READY, due.u, nullptr, 0, nullptr);
    if (due.work)
        Repl_queue_work(prepl, pqd);
    if (due.to_rcvr) {
        __atomic_add_fetch(&prepl->nrcvr, 1, __ATOMIC_RELAXED);
        Blockq_enq(&prepl->rcvrq, &pmsg->link);
    } else {
        free_msg(prepl, pmsg);
    }
}

void Repl_make_ready_if_all(REPL_STATE* prepl, REPL_QDESCR* pqd, bool* kind7) {
    if (pqd->master && pqd->nready == pqd->nactive && pqd->status == REPL_QUORUM_PENDING &&
        pqd->pupdate == nullptr && pqd->update_id == pqd->cur_upd_id && !pqd->moving && !pqd->chg_hold) {
        pqd->status = REPL_QUORUM_READY;
        *kind7 = true;
    }
}

// ---- the receive callback -----------------------------------------------------------------------------

namespace {

// A create request reaching a host that has not joined (yet) is answered as a transfer this host could not
// take: dropped silently, its master would count the new replica as created for good, stream the state into
// nothing and wait for a create reply that never comes, its quorum pending and no move of it ever starting.
// The master drops the replica and adds one again later (by then this host has joined, or is no neighbour).
void refuse_create(REPL_STATE* prepl, PROT_RCVMSG* pmsg, const REPL_OBJ_HDR* h) {
    ULONG slot = NULL_REPL_INDEX;
    for (ULONG i = 0; i < REPL_DEF_MAXREPLICAS; ++i)
        if (h->data.slv_host[i] == prepl->host_id)
            slot = i;
    if (slot == NULL_REPL_INDEX || !pmsg->pconn || !h->data.mst_rpepoch || !h->data.mst_pqdescr ||
        !h->data.mst_qepoch)
        return;
    REPL_TRACE(0, "Tr [rep-rcb2a] %d %x\n", static_cast<int>(h->qid0), pmsg->prot_hdr.comm_hdr.src_host);
    REPL_MSGBUF* pmb = Repl_msgbuf_get(prepl);
    REPL_OBJ_HDR* r = &pmb->hdr;
    r->msg_type = REPL_QCREATE_RPY;
    r->qid0 = h->qid0;
    r->qid1 = h->qid1;
    r->rpy.accepted = REPL_XFER_FAILED;
    r->rpy.update_id = h->data.update_id;
    r->rpy.epoch = h->data.epoch;
    r->rpy.slv_index = slot;
    r->rpy.rem_rpepoch = h->data.mst_rpepoch;
    r->rpy.rem_qepoch = h->data.mst_qepoch;
    r->rpy.rem_pqdescr = h->data.mst_pqdescr;
    r->rpy.src_rpepoch = prepl->epoch;
    Repl_send_ctl(prepl, pmb, REPL_RPY_LEN, pmsg->pconn, nullptr);
}

} // namespace

void Repl_hdl_rcv_cb(void* user, PROT_RCVMSG* pmsg) {
    auto* prepl = static_cast<REPL_STATE*>(user);
    REPL_CHECK_STATE(prepl);
    SYS_ASSERT(pmsg != NULL && (pmsg->pconn != nullptr || (pmsg->prot_hdr.flags & PROT_MSG_TPOOL_FLAG)));
    REPL_OBJ_HDR* h = Repl_rcv_hdr(pmsg);
    const ULONG len = Repl_rcv_len(pmsg);
    const REPL_RCV_ACTION act = Repl_rcv_check(h, len, pmsg->pconn != nullptr);
    if (!prepl->joined) {
        REPL_DTRACE("Tr [rep-rcb2] %d\n", len >= REPL_DIAG_LEN ? static_cast<int>(h->msg_type) : -1);
        if (act == REPL_RCV_HERE && h->msg_type == REPL_QCREATE_REQ && !prepl->lcl_stopping)
            refuse_create(prepl, pmsg, h);
        free_msg(prepl, pmsg);
        return;
    }
    switch (act) {
    case REPL_RCV_DROP:
        REPL_TRACE(0, "Tr [rep-rcb5] %d %d %x\n", len >= REPL_DIAG_LEN ? static_cast<int>(h->msg_type) : -1,
                   static_cast<int>(len), pmsg->prot_hdr.comm_hdr.src_host);
        free_msg(prepl, pmsg);
        return;
    case REPL_RCV_RCVR:
        __atomic_add_fetch(&prepl->nrcvr, 1, __ATOMIC_RELAXED);
        Blockq_enq(&prepl->rcvrq, &pmsg->link);
        return;
    case REPL_RCV_HERE:
        break;
    }
    switch (h->msg_type) {
    case REPL_QCREATE_REQ:
        Repl_rcv_create_req(prepl, pmsg, h);
        break;
    case REPL_QUPDATE_REQ:
        Repl_rcv_update_req(prepl, pmsg, h);
        break;
    case REPL_QUPDATE_RPY:
        Repl_rcv_update_rpy(prepl, pmsg, h);
        break;
    case REPL_QREMOVE_REQ:
        Repl_rcv_remove_req(prepl, pmsg, h);
        break;
    case REPL_QACTIVATE:
        Repl_rcv_activate(prepl, pmsg, h);
        break;
    case REPL_QMOVE_RPY:
        Repl_rcv_move_rpy(prepl, pmsg, h);
        break;
    case REPL_QSTATE_OBJ:
        Repl_rcv_state_obj(prepl, pmsg, h);
        break;
    case REPL_QTOUCH:
        Repl_rcv_touch(prepl, pmsg, h);
        break;
    default:
        Repl_rcv_diag(prepl, pmsg, h);
        break;
    }
}

// ---- send completion ----------------------------------------------------------------------------------

namespace {

void snd_create(REPL_STATE* prepl, PROT_SNDMSG* m, REPL_RSTATE* prs) {
    REPL_QDESCR* pqd = prs->pqdescr;
    bool kind4 = false, work = false;
    ULONG index = prs->index;
    {
        Repl_guard q(&pqd->slock);
        const bool mine = prs->psndmsg == m;
        if (mine)
            prs->psndmsg = nullptr;
        if (m->status != PROT_MSG_ACKED) {
            REPL_TRACE(0, "Tr [rep-scb 7] %d %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(index),
                       static_cast<int>(m->status));
            if (mine) {
                prs->sending_for_add = 0;
                if (prs->add_permit) {
                    prs->add_permit = 0;
                    Sem_signal(&prepl->add_sem);
                }
                // A failed request is not always a failed host: a peer that replaces its connection to this
                // host (it had closed it when it dropped this host, which then came back and joined again)
                // resets this side's connection, and what was in flight on it fails while both hosts stay
                // members. No answer comes then, and nothing but the failed-host handling would clear the
                // record: the partition would stay not ready for good. The worker drops it and adds the
                // replica again, as the failed-host handling would. (A request this host cancelled belongs
                // to a record that is being reset already.)
                if (m->status == PROT_MSG_FAILED && prs->status == REPL_REPLICA_CREATE && pqd->master &&
                    !prepl->lcl_stopping) {
                    prs->create_failed = 1;
                    work = true;
                }
            }
        } else if (!mine) {
            // The record was reset after this request went out: its completion names nobody now.
            REPL_DTRACE("Tr [rep-scb 8] %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(index));
        } else if (prs->aw_index >= REPL_DEF_MAX_ADD_WRKRS) {
            if (prs->status != REPL_REPLICA_CREATE || prs->add_notified) {
                REPL_TRACE(0, "Tr [rep-scb 6] %d %d %d %d\n", static_cast<int>(pqd->qid0),
                           static_cast<int>(index), static_cast<int>(prs->status), prs->add_notified);
                SYS_ASSERT(FALSE);
            }
            prs->add_notified = 1;
            kind4 = true;
        }
        if (mine && prs->aw_index < REPL_DEF_MAX_ADD_WRKRS) {
            ULONG aw = prs->aw_index;
            prs->aw_index = REPL_DEF_MAX_ADD_WRKRS;
            SYS_ASSERT(Event_signal(&prepl->aw_info[aw].event) == 1);
        }
    }
    Repl_msgbuf_free(prepl, Repl_msgbuf_of(static_cast<REPL_OBJ_HDR*>(m->bufp)));
    if (kind4)
        Repl_raise(prepl, pqd, REPL_CB_SUPPLY_FULL, REPL_NULL_UID, nullptr, index, nullptr);
    if (work)
        Repl_queue_work(prepl, pqd);
}

// A no-reply update the transport reports on: the replica record it was sent to (still the same replica)
// learns what the replica holds. An update delivered right after the last one known moves the record on; a
// failed one leaves it behind for good, so that a move to that replica first gives it the whole state again.
// True when a postponed move may go on now.
bool nowait_reported(REPL_QDESCR* pqd, REPL_RSTATE* prs, const REPL_OBJ_HDR* h, ULONG status) {
    if (!(h->prot_hdr.flags & REPL_NO_REPLY) || prs->index >= REPL_DEF_MAXREPLICAS)
        return false;
    const ULONG i = prs->index;
    if (prs->status == REPL_REPLICA_NULL || prs->rem_pqdescr != h->data.slv_pqdescr[i] ||
        prs->rem_rpepoch != h->data.slv_rpepoch[i] || prs->rem_qepoch != h->data.slv_qepoch[i] ||
        prs->nowait_out == 0)
        return false;
    prs->nowait_out--;
    // A record paused for a refusal waits for its probe to say what the replica holds.
    if (status == PROT_MSG_ACKED && prs->status == REPL_REPLICA_READY &&
        h->data.update_id == prs->last_update_id + 1)
        prs->last_update_id = h->data.update_id;
    return prs->nowait_out == 0 && pqd->move_req && pqd->move_host != 0;
}

void snd_update(REPL_STATE* prepl, PROT_SNDMSG* m, REPL_RSTATE* prs) {
    REPL_QDESCR* pqd = prs->pqdescr;
    auto* h = static_cast<REPL_OBJ_HDR*>(m->bufp);
    bool release = false, free_buf = false, move_on = false;
    {
        Repl_guard q(&pqd->slock);
        if (prs->psndmsg == m)
            prs->psndmsg = nullptr;
        move_on = nowait_reported(pqd, prs, h, m->status);
        if (h->data.ref_count > 0) {
            SYS_ASSERT(h->data.ref_count <= prepl->max_replicas + 1);
            if (--h->data.ref_count == 0) {
                SYS_ASSERT(pqd->pupdate != h);
                if (h->prot_hdr.flags & REPL_HDR_ONLY && pqd->pupdate != h && Repl_msgbuf_is(h))
                    free_buf = true;
                else
                    release = true;
            }
        }
    }
    if (free_buf)
        Repl_msgbuf_free(prepl, Repl_msgbuf_of(h));
    if (release)
        Repl_raise(prepl, pqd, REPL_CB_RELEASE, pqd->update_id, h, m->buflen, nullptr);
    if (move_on)
        Repl_queue_work(prepl, pqd);
}

// The transport failed a one-off message of record prs (its quorum's lock held): the partition timer's next
// check has the membership thread send it again (Repl_resend_failed). why: the trace's number.
void mark_resend(REPL_STATE* prepl, REPL_RSTATE* prs, int why) {
    REPL_TRACE(0, "Tr [rep-scb %d] %d %d\n", why, static_cast<int>(prs->pqdescr->qid0),
               static_cast<int>(prs->index));
    prs->resend = 1;
    __atomic_store_n(&prepl->resend_pending, 1, __ATOMIC_RELEASE);
}

void snd_remove(REPL_STATE* prepl, PROT_SNDMSG* m, REPL_RSTATE* zprs) {
    REPL_QDESCR* pqd = zprs->pqdescr;
    bool work = false;
    if (m->status == PROT_MSG_ACKED) {
        Repl_guard q(&pqd->slock);
        if (zprs->status == REPL_REPLICA_REMOVE && zprs->psndmsg == m) {
            const ULONG index = zprs->index;
            zprs->psndmsg = nullptr;
            zprs->status = REPL_REPLICA_NULL;
            zprs->sync_status = REPL_SYNC_NULL;
            zprs->rem_rpepoch = zprs->rem_qepoch = 0;
            zprs->rem_pqdescr = 0;
            zprs->pconn = nullptr;
            if (index != pqd->chg_index) {
                REPL_TRACE(0, "Tr [rep-scb 4]: %d %d %d\n", static_cast<int>(pqd->qid0),
                           static_cast<int>(index), static_cast<int>(pqd->chg_index));
                SYS_ASSERT(FALSE);
            }
            SYS_ASSERT(!pqd->remove_done);
            pqd->remove_done = 1;
            pqd->chg_hold = 0;
            work = true;
        }
    } else {
        Repl_guard q(&pqd->slock);
        const bool mine = zprs->psndmsg == m;
        if (mine)
            zprs->psndmsg = nullptr;
        // Lost with a connection the peer reset while both hosts stay members: the replaced replica would
        // keep its copy, the change would never end and the quorum never be ready again, and a leaving host
        // would wait for good for the removal of its copy. The replica takes a repeated one as a no-op.
        if (mine && m->status == PROT_MSG_FAILED && zprs->status == REPL_REPLICA_REMOVE && pqd->master &&
            !prepl->lcl_stopping) {
            mark_resend(prepl, zprs, 12);
        }
    }
    Repl_msgbuf_free(prepl, Repl_msgbuf_of(static_cast<REPL_OBJ_HDR*>(m->bufp)));
    if (work)
        Repl_queue_work(prepl, pqd);
}

// A replica's create reply (its master waits for it without a limit: the replica is not ready until it
// comes). Lost with a connection the peer reset while both hosts stay members, it is sent again, as long as
// the record still names the master it went to; the master takes a repeated one as a no-op.
void snd_create_rpy(REPL_STATE* prepl, PROT_SNDMSG* m, REPL_RSTATE* prs) {
    auto* h = static_cast<REPL_OBJ_HDR*>(m->bufp);
    if (prs && m->status == PROT_MSG_FAILED && !prepl->lcl_stopping) {
        REPL_QDESCR* pqd = prs->pqdescr;
        Repl_guard q(&pqd->slock);
        if (!pqd->master && pqd->status != REPL_QUORUM_NULL && pqd->qid0 == h->qid0 && pqd->qid1 == h->qid1 &&
            pqd->qepoch == h->rpy.src_qepoch && prs->status != REPL_REPLICA_NULL &&
            prs->rem_rpepoch == h->rpy.rem_rpepoch && prs->rem_qepoch == h->rpy.rem_qepoch &&
            prs->rem_pqdescr == h->rpy.rem_pqdescr) {
            mark_resend(prepl, prs, 11);
        }
    }
    if (Repl_msgbuf_is(h))
        Repl_msgbuf_free(prepl, Repl_msgbuf_of(h));
}

void snd_activate(REPL_STATE* prepl, PROT_SNDMSG* m, REPL_RSTATE* prs) {
    REPL_QDESCR* pqd = prs->pqdescr;
    bool k7 = false;
    REPL_UID u = 0;
    {
        Repl_guard q(&pqd->slock);
        const bool mine = prs->psndmsg == m;
        if (mine)
            prs->psndmsg = nullptr;
        if (m->status == PROT_MSG_FAILED && mine && prs->status == REPL_REPLICA_ACTIVATE && pqd->master &&
            !prepl->lcl_stopping) {
            // Lost with a connection the peer reset while both hosts stay members: the record would stay in
            // activation and the quorum not ready for good. The replica takes a repeated one as a no-op.
            mark_resend(prepl, prs, 10);
        }
        if (m->status == PROT_MSG_ACKED && mine && prs->status == REPL_REPLICA_ACTIVATE) {
            REPL_DTRACE("Activate msg sent for q %d\n", static_cast<int>(pqd->qid0));
            SYS_ASSERT(pqd->status == REPL_QUORUM_PENDING && !pqd->read_only);
            if (prs->sync_status == REPL_SYNC_NORMAL) {
                SYS_ASSERT(!prs->out_of_date && pqd->nready < prepl->max_replicas &&
                           pqd->nready < pqd->nactive);
                prs->status = REPL_REPLICA_READY;
                pqd->nready++;
                Repl_make_ready_if_all(prepl, pqd, &k7);
                u = pqd->update_id;
            } else {
                prs->status = REPL_REPLICA_PAUSED;
            }
            // The replica it replaces held the partition until now: its copy goes, and the quorum is ready
            // once that removal is done.
            REPL_RSTATE* z = &pqd->zomb_state[prs->index];
            if (pqd->chg_hold && z->status == REPL_REPLICA_REMOVE && z->psndmsg == nullptr)
                Repl_send_remove(prepl, pqd, prs->index);
        }
    }
    Repl_msgbuf_free(prepl, Repl_msgbuf_of(static_cast<REPL_OBJ_HDR*>(m->bufp)));
    if (k7) {
        Repl_raise(prepl, pqd, REPL_CB_READY, u, nullptr, 0, nullptr);
        Repl_queue_work(prepl, pqd);
    }
}

void snd_state(REPL_STATE* prepl, PROT_SNDMSG* m, REPL_RSTATE* prs) {
    REPL_QDESCR* pqd = prs->pqdescr;
    auto* h = static_cast<REPL_OBJ_HDR*>(m->bufp);
    const bool tport = m->tport != 0;
    bool work = false;
    {
        Repl_guard q(&pqd->slock);
        if (!tport) {
            ULONG k = prs->first_index;
            bool found = false;
            for (ULONG n = 0; n < REPL_DEF_MAX_STATE_MSG; ++n, k = (k + 1) % REPL_DEF_MAX_STATE_MSG) {
                if (prs->state_psndmsg[k] == m) {
                    prs->state_psndmsg[k] = nullptr;
                    found = true;
                    break;
                }
            }
            if (found) {
                while (prs->first_index != prs->last_index && prs->state_psndmsg[prs->first_index] == nullptr)
                    prs->first_index = (prs->first_index + 1) % REPL_DEF_MAX_STATE_MSG;
                if (prs->nslots >= REPL_DEF_MAX_STATE_MSG)
                    REPL_TRACE(0, "Tr [rep scb 5]\n");
                else
                    prs->nslots++;
                // A lost object of a replica being created is a lost transfer: the replica waits for the
                // rest, the create reply never comes, and the partition would stay not ready for good. As
                // for a failed create request (the connection was reset under both members), the worker
                // drops the record and adds the replica again.
                if (m->status == PROT_MSG_FAILED && prs->status == REPL_REPLICA_CREATE && pqd->master &&
                    !prepl->lcl_stopping && !prs->create_failed) {
                    REPL_TRACE(0, "Tr [rep-scb 9] %d %d\n", static_cast<int>(pqd->qid0),
                               static_cast<int>(prs->index));
                    prs->create_failed = 1;
                    work = true;
                }
            }
        }
        if (m->status == PROT_MSG_ACKED && prs->sending_state &&
            REPL_UID_LT(prs->last_update_id, h->data.update_id))
            prs->last_update_id = h->data.update_id;
    }
    Repl_raise(prepl, pqd, REPL_CB_RELEASE, h->data.update_id, h, m->buflen, nullptr);
    if (work)
        Repl_queue_work(prepl, pqd);
}

void snd_touch(REPL_STATE* prepl, PROT_SNDMSG* m, REPL_RSTATE* prs) {
    REPL_QDESCR* pqd = prs->pqdescr;
    auto* h = static_cast<REPL_OBJ_HDR*>(m->bufp);
    bool release = false;
    {
        Repl_guard q(&pqd->slock);
        if (h->data.ref_count > 0)
            release = --h->data.ref_count == 0;
    }
    if (release)
        Repl_raise(prepl, pqd, REPL_CB_RELEASE, pqd->update_id, h, m->buflen, nullptr);
}

} // namespace

void Repl_hdl_snd_cb(void* user, PROT_SNDMSG* psndmsg) {
    auto* prepl = static_cast<REPL_STATE*>(user);
    REPL_CHECK_STATE(prepl);
    SYS_ASSERT(psndmsg != NULL && psndmsg->bufp != NULL);
    auto* h = static_cast<REPL_OBJ_HDR*>(psndmsg->bufp);
    const ULONG type = h->msg_type;
    if (psndmsg->status != PROT_MSG_ACKED)
        REPL_DTRACE(type == REPL_QCREATE_REQ || type == REPL_QSTATE_OBJ ? "Tr [rep-scb 0] %d\n"
                                                                        : "Tr [rep-scb 1] %d\n",
                    static_cast<int>(type));
    auto* prs = static_cast<REPL_RSTATE*>(psndmsg->user);
    switch (type) {
    case REPL_QCREATE_REQ:
        snd_create(prepl, psndmsg, prs);
        break;
    case REPL_QUPDATE_REQ:
        snd_update(prepl, psndmsg, prs);
        break;
    case REPL_QREMOVE_REQ:
        snd_remove(prepl, psndmsg, prs);
        break;
    case REPL_QCREATE_RPY:
        snd_create_rpy(prepl, psndmsg, prs);
        break;
    case REPL_QACTIVATE:
        snd_activate(prepl, psndmsg, prs);
        break;
    case REPL_QSTATE_OBJ:
        snd_state(prepl, psndmsg, prs);
        break;
    case REPL_QTOUCH:
        snd_touch(prepl, psndmsg, prs);
        break;
    case 0:
    case 8:
    case 13:
        REPL_TRACE(0, "Tr [rep-rsc] %x %d\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(psndmsg)),
                   static_cast<int>(type));
        SYS_ASSERT(FALSE);
        break;
    default:
        if (type <= REPL_MSG_TYPE_MAX && Repl_msgbuf_is(h))
            Repl_msgbuf_free(prepl, Repl_msgbuf_of(h));
        break;
    }
    Prot_free_sndmsg(prepl->pprot, psndmsg);
}

// repl_change: changes of who holds a partition. Promotion of a replica whose master failed, the hand-over of
// the master role to another host (move request and reply), removal of a replica, dropping a replica whose
// host failed or stops, replacing a replica by another host; and the small quorum operations of the partition
// layer: removal of a quorum, checks, touches, and the ping and transport-test diagnostics.
#include "partition/repl_int.h"
#include "partition/repl_rcv.h"

#include <cstdio>

namespace {

void free_msg(REPL_STATE* prepl, PROT_RCVMSG* pmsg) {
    Prot_free_rcvmsg(prepl->pprot, pmsg, 70);
}

bool slot_active(const REPL_RSTATE* prs) {
    return prs->status != REPL_REPLICA_NULL;
}

} // namespace

// ---- promotion ----------------------------------------------------------------------------------------

namespace {

// Step 5: the surviving replica is probed; the exchange that follows decides who holds more.
PROT_SNDMSG* probe_survivor(REPL_STATE* prepl, REPL_QDESCR* pqd, PROT_CONN* pconn) {
    REPL_DTRACE("Repl_quorum_promote_replica: q %d probe replica on h %x\n", static_cast<int>(pqd->qid0),
                Repl_conn_host(pconn));
    REPL_RSTATE* prs = &pqd->rem_state[0];
    SYS_ASSERT(prs->status == REPL_REPLICA_NULL);
    prs->pconn = pconn;
    prs->status = REPL_REPLICA_PAUSED;
    prs->sync_status = REPL_SYNC_PROBE;
    prs->last_update_id = REPL_NULL_UID;
    prs->out_of_date = 0;
    prs->sending_state = 0;
    prs->msg_state = 16;
    pqd->authoritative = 1;
    pqd->nslaves = pqd->nactive = 1;
    REPL_MSGBUF* pmb = Repl_build_rpy(prepl, pqd, REPL_QPROBE, prs, 1, 5, pqd->cur_upd_id);
    pmb->hdr.rpy.slv_index = 0;
    return Repl_sndmsg(prepl, &pmb->hdr, REPL_RPY_LEN, pconn, prs, REPL_MODNO);
}

} // namespace

int Repl_quorum_promote_replica(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG host, USHORT port) {
    REPL_CHECK_STATE(prepl);
    REPL_CHECK_QD(pqd);
    if (prepl->lcl_stopping)
        return 1;
    REPL_DTRACE("Repl_quorum_promote_replica: start for q %d\n", static_cast<int>(pqd->qid0));
    {
        Repl_guard g(&prepl->repl_slock); // earlier neighbour changes are complete
    }
    Repl_guard q(&pqd->slock);
    if (pqd->master) {
        REPL_DTRACE("Repl_quorum_promote_replica: q %d already is a master\n", static_cast<int>(pqd->qid0));
        printf("Repl_quorum_promote_replica: q %d already is a master\n", static_cast<int>(pqd->qid0));
        return -1;
    }
    PROT_CONN* c = nullptr;
    if (host) {
        c = Prot_setup_conn(prepl->pprot, host, port, nullptr);
        if (!c)
            REPL_TRACE(0, "Tr [rep-rqp 0] %d h %s %d\n", static_cast<int>(pqd->qid0), Sys_ipstr(host),
                       static_cast<int>(port));
    }
    bool ended[REPL_DEF_MAXREPLICAS] = {};
    for (ULONG i = 0; i < REPL_DEF_MAXREPLICAS; ++i) {
        REPL_RSTATE* prs = &pqd->rem_state[i];
        if (!slot_active(prs))
            continue;
        SYS_ASSERT(!(prs->master && c && prs->pconn == c));
        ended[i] = prs->sending_state != 0;
        Repl_replica_reset(prepl, prs);
    }
    pqd->status = REPL_QUORUM_PENDING;
    pqd->nslaves = pqd->nactive = pqd->nready = 0;
    pqd->mst_index = pqd->rem_index = NULL_REPL_INDEX;
    pqd->authoritative = pqd->inactive = pqd->receiving_state = pqd->read_only = 0;
    __atomic_store_n(&pqd->rcv_retry_wait, 0u, __ATOMIC_RELEASE);
    pqd->rcv_retries = 0;
    pqd->master = 1;
    Repl_q_move(prepl, pqd, &prepl->qdescr_slaveq, &prepl->qdescr_masterq);
    for (ULONG i = 0; i < REPL_DEF_MAXREPLICAS; ++i) {
        if (ended[i]) {
            q.unlock();
            Repl_raise(prepl, pqd, REPL_CB_STREAM_END, pqd->update_id, nullptr, i, nullptr);
            q.lock();
        }
    }
    if (c)
        SYS_ASSERT(Repl_send(prepl, probe_survivor(prepl, pqd, c), 0, 0) == 1);
    bool k7 = false;
    if (pqd->nactive == pqd->nready && pqd->status != REPL_QUORUM_READY) {
        pqd->status = REPL_QUORUM_READY;
        k7 = true;
    }
    const REPL_UID u = pqd->update_id;
    q.unlock();
    Repl_raise(prepl, pqd, REPL_CB_PROMOTED, u, nullptr, 0, nullptr);
    if (k7)
        Repl_raise(prepl, pqd, REPL_CB_READY, u, nullptr, 0, nullptr);
    Repl_queue_work(prepl, pqd);
    return 1;
}

// ---- master moves -------------------------------------------------------------------------------------

int Repl_quorum_move(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG rem_host, USHORT int_port, ULONG nbor_host) {
    REPL_CHECK_STATE(prepl);
    REPL_CHECK_QD(pqd);
    SYS_ASSERT(rem_host != 0 && int_port != 0);
    if (prepl->lcl_stopping)
        return 1;
    Repl_guard q(&pqd->slock);
    if (!pqd->master) {
        REPL_DTRACE("Repl_q_move: %d not master\n", static_cast<int>(pqd->qid0));
        return -1;
    }
    if (pqd->moving) {
        REPL_DTRACE("Repl_q_move: %d already moving\n", static_cast<int>(pqd->qid0));
        return 1;
    }
    if (pqd->move_host) {
        REPL_DTRACE("Repl_q_move: %d already preparing to move\n", static_cast<int>(pqd->qid0));
        return 1;
    }
    pqd->move_host = rem_host;
    pqd->move_port = int_port;
    pqd->move_nbor = nbor_host;
    pqd->mv_chk_ct = pqd->mv_wait_ct = 0;
    REPL_DTRACE("Repl_quorum_move: start for q %d and rem h %s nbor h %x\n", static_cast<int>(pqd->qid0),
                Sys_ipstr(rem_host), nbor_host);
    Repl_quorum_check_move(prepl, pqd);
    return 1;
}

namespace {

// The move request to a clean, ready replica: it becomes the master when it accepts.
int start_handover(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG t) {
    REPL_RSTATE* prs = &pqd->rem_state[t];
    REPL_DTRACE("Repl_quorum_check_move: (q %d) now start move to h %s (i %d nbor %d)\n",
                static_cast<int>(pqd->qid0), Sys_ipstr(pqd->move_host), static_cast<int>(t),
                pqd->move_nbor ? 1 : 0);
    SYS_ASSERT(prs->status == REPL_REPLICA_READY && prs->sync_status == REPL_SYNC_NORMAL &&
               prs->last_update_id == pqd->update_id);
    REPL_MSGBUF* pmb = Repl_msgbuf_get(prepl);
    REPL_OBJ_HDR* h = &pmb->hdr;
    Repl_fill_data_src(prepl, pqd, h, REPL_QMOVE_REQ, pqd->update_id);
    for (ULONG j = 0; j < REPL_DEF_MAXREPLICAS; ++j) {
        REPL_RSTATE* r = &pqd->rem_state[j];
        if (j < prepl->max_replicas && slot_active(r)) {
            SYS_ASSERT(r->status == REPL_REPLICA_READY && r->sync_status == REPL_SYNC_NORMAL && !r->master &&
                       r->pconn);
            Repl_fill_data_slot(h, j, r);
        } else {
            h->data.slv_host[j] = 0;
        }
    }
    h->data.master_req = 1;
    h->data.has_data = 0;
    h->data.slv_index = t;
    prs->status = REPL_REPLICA_PROMOTE;
    pqd->nready--;
    pqd->status = REPL_QUORUM_PENDING;
    SYS_ASSERT(!pqd->moving);
    pqd->moving = 1;
    pqd->move_req = 0;
    PROT_SNDMSG* m = Repl_sndmsg(prepl, h, REPL_DATA_LEN, prs->pconn, prs, REPL_MODNO);
    const REPL_UID u = pqd->update_id;
    Repl_unlock(&pqd->slock);
    Repl_raise(prepl, pqd, REPL_CB_NOT_READY, u, nullptr, 0, nullptr);
    SYS_ASSERT(Repl_send(prepl, m, 0, 0) == 1);
    Repl_lock(&pqd->slock);
    return 1;
}

// The target holds no replica yet: add it, or change a slot to it.
int bring_target_in(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG cand, ULONG nbor_index) {
    PROT_CONN* c = Prot_setup_conn(prepl->pprot, pqd->move_host, pqd->move_port, nullptr);
    if (!c) {
        REPL_DTRACE("Repl_quorum_check_move: q %d; cannot create conn to %s; abort move\n",
                    static_cast<int>(pqd->qid0), Sys_ipstr(pqd->move_host));
        pqd->move_req = 0;
        pqd->move_port = 0;
        pqd->move_host = 0;
        pqd->move_nbor = 0;
        const REPL_UID u = pqd->update_id;
        Repl_unlock(&pqd->slock);
        Repl_raise(prepl, pqd, REPL_CB_MOVE_FAILED, u, nullptr, 0, nullptr);
        Repl_lock(&pqd->slock);
        return -1;
    }
    if (pqd->nslaves < prepl->max_replicas) {
        Repl_enq_add_req(prepl, pqd, NULL_REPL_INDEX, c);
    } else {
        REPL_DTRACE("Repl_quorum_check_move: q %d; change replica; index %d nbor_index %d\n",
                    static_cast<int>(pqd->qid0), static_cast<int>(cand), static_cast<int>(nbor_index));
        SYS_ASSERT(cand < prepl->max_replicas);
        SYS_ASSERT(Repl_quorum_change_replica(prepl, pqd, cand, c) == 1);
    }
    pqd->move_req = 1;
    return 1;
}

} // namespace

int Repl_quorum_check_move(REPL_STATE* prepl, REPL_QDESCR* pqd) {
    REPL_DTRACE("Repl_quorum_check_move: start for q %d and rem h %s nbor h %x\n",
                static_cast<int>(pqd->qid0), Sys_ipstr(pqd->move_host), pqd->move_nbor);
    if (!pqd->master) {
        REPL_DTRACE("Repl_q_move: %d not master\n", static_cast<int>(pqd->qid0));
        return 1;
    }
    if (!pqd->move_host)
        return -1;
    pqd->mv_chk_ct++;
    if (pqd->moving)
        return 1;
    if (pqd->status != REPL_QUORUM_READY || pqd->in_workq || pqd->add_req || pqd->remove_req) {
        pqd->move_req = 1;
        return -1;
    }
    ULONG t = NULL_REPL_INDEX, cand = NULL_REPL_INDEX, nbor_index = NULL_REPL_INDEX;
    for (ULONG j = 0; j < prepl->max_replicas; ++j) {
        REPL_RSTATE* r = &pqd->rem_state[j];
        if (!slot_active(r))
            continue;
        const ULONG host = Repl_conn_host(r->pconn);
        if (host == pqd->move_host)
            t = j;
        if (pqd->move_nbor && host == pqd->move_nbor)
            nbor_index = j;
        if (cand == NULL_REPL_INDEX)
            cand = j;
    }
    if (cand != NULL_REPL_INDEX && cand == nbor_index) {
        const ULONG other = 1 - cand;
        if (other < prepl->max_replicas && slot_active(&pqd->rem_state[other]))
            cand = other;
    }
    if (t != NULL_REPL_INDEX) {
        const REPL_RSTATE* tr = &pqd->rem_state[t];
        if (tr->last_update_id != pqd->update_id && tr->nowait_out > 0) {
            // No-reply updates to the target are still on their way: the hand-over waits for their delivery
            // (the report queues the quorum for the worker again).
            pqd->move_req = 1;
            return -1;
        }
        // A target that holds header-only updates, or that missed a no-reply update, is given the whole
        // state again before it can take over.
        if (tr->dirty || tr->last_update_id != pqd->update_id) {
            Repl_quorum_remove_replica(prepl, pqd, t);
            pqd->move_rem_dirty = 1;
            pqd->move_req = 1;
            return 1;
        }
        return start_handover(prepl, pqd, t);
    }
    return bring_target_in(prepl, pqd, cand, nbor_index);
}

void Repl_rcv_move_rpy(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h) {
    REPL_QDESCR* pqd = Repl_rcv_target(prepl, h->qid0, h->rpy.rem_pqdescr);
    if (!pqd || h->rpy.rem_rpepoch != prepl->epoch) {
        REPL_DTRACE("Discard stale qmove rpy\n");
        free_msg(prepl, pmsg);
        return;
    }
    Repl_guard q(&pqd->slock);
    if (pqd->qid0 != h->qid0 || pqd->qid1 != h->qid1 || pqd->qepoch != h->rpy.rem_qepoch) {
        REPL_DTRACE("Discard stale move rpy %d %d\n", static_cast<int>(pqd->qepoch),
                    static_cast<int>(h->rpy.rem_qepoch));
        q.unlock();
        free_msg(prepl, pmsg);
        return;
    }
    REPL_DTRACE("Recv move rpy for q %d\n", static_cast<int>(pqd->qid0));
    const ULONG i = h->rpy.slv_index;
    REPL_RSTATE* prs = i < prepl->max_replicas ? &pqd->rem_state[i] : nullptr;
    if (!pqd->master || !prs || Repl_conn_host(prs->pconn) != Repl_conn_host(pmsg->pconn) ||
        prs->status != REPL_REPLICA_PROMOTE || !pqd->moving) {
        REPL_TRACE(0, "Tr [rep-mvr 0] %d %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(i),
                   pqd->moving);
        q.unlock();
        free_msg(prepl, pmsg);
        return;
    }
    pqd->moving = 0;
    const bool accepted = h->rpy.accepted != 0;
    if (accepted || Repl_conn_host(prs->pconn) == pqd->move_host) {
        pqd->move_req = 0;
        pqd->move_host = 0;
        pqd->move_port = 0;
    } else {
        SYS_ASSERT(pqd->move_host != 0);
        pqd->move_req = 1;
    }
    SYS_ASSERT(pqd->status == REPL_QUORUM_PENDING);
    bool k7 = false;
    if (accepted) {
        prs->status = REPL_REPLICA_READY;
        prs->master = 1;
        prs->sync_status = REPL_SYNC_NORMAL;
        Repl_q_move(prepl, pqd, &prepl->qdescr_masterq, &prepl->qdescr_slaveq);
        if (Queue_empty(&prepl->qdescr_masterq))
            REPL_DTRACE("Move_reply: masterq is now empty.\n");
        REPL_DTRACE("@@@: q %d demote replica fm master fm h %s\n", static_cast<int>(pqd->qid0),
                    Sys_ipstr(Repl_conn_host(prs->pconn)));
        pqd->status = REPL_SLAVE_READY;
        pqd->nslaves = pqd->nactive = pqd->nready = 0;
        pqd->mst_index = pqd->rem_index = prs->index;
        pqd->chg_index = pqd->rmv_index = pqd->act_index = NULL_REPL_INDEX;
        pqd->mv_chk_ct = pqd->mv_wait_ct = 0;
        pqd->authoritative = pqd->read_only = pqd->master = pqd->add_req = pqd->act_req = 0;
        pqd->remove_req = pqd->remove_done = pqd->move_rem_dirty = 0;
        pqd->add_pconn = nullptr;
        for (ULONG j = 0; j < REPL_DEF_MAXREPLICAS; ++j)
            if (j != i && slot_active(&pqd->rem_state[j]))
                Repl_replica_reset(prepl, &pqd->rem_state[j]);
    } else {
        if (prs->sync_status == REPL_SYNC_NORMAL) {
            prs->status = REPL_REPLICA_READY;
            pqd->nready++;
        } else {
            prs->status = REPL_REPLICA_PAUSED;
        }
        Repl_make_ready_if_all(prepl, pqd, &k7);
    }
    const bool again = pqd->move_req != 0;
    const REPL_UID u = pqd->update_id;
    q.unlock();
    Repl_raise(prepl, pqd, accepted ? REPL_CB_MOVE_DONE : REPL_CB_MOVE_FAILED, u, nullptr, 0, nullptr);
    if (k7)
        Repl_raise(prepl, pqd, REPL_CB_READY, u, nullptr, 0, nullptr);
    Repl_early_drain(prepl, pqd);
    if (again) {
        REPL_DTRACE("Repl_rcvr: h %x; move reply (not accepted) - enq add/rem req\n", prepl->host_id);
        Repl_queue_work(prepl, pqd);
    }
    free_msg(prepl, pmsg);
}

// ---- removal of a replica -----------------------------------------------------------------------------

void Repl_quorum_remove_replica(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG index) {
    SYS_ASSERT(index < prepl->max_replicas);
    REPL_RSTATE* prs = &pqd->rem_state[index];
    if (!slot_active(prs))
        return;
    SYS_ASSERT(prs->sync_status != REPL_SYNC_NULL && prs->pconn != nullptr);
    REPL_RSTATE* zprs = &pqd->zomb_state[index];
    if (zprs->status == REPL_REPLICA_REMOVE) {
        REPL_DTRACE("Repl_quorum_remove_replica: already removing for q %d\n", static_cast<int>(pqd->qid0));
        return;
    }
    SYS_ASSERT(zprs->status == REPL_REPLICA_NULL);
    REPL_DTRACE("Repl_quorum_remove_replica: start - q %d index %d h %s\n", static_cast<int>(pqd->qid0),
                static_cast<int>(index), Sys_ipstr(Repl_conn_host(prs->pconn)));
    if (pqd->remove_req) {
        SYS_ASSERT(pqd->rmv_index < REPL_DEF_MAXREPLICAS);
        if (pqd->rmv_index != index)
            REPL_TRACE(0, "Tr [rep qrr 0] %d %d\n", static_cast<int>(pqd->rmv_index),
                       static_cast<int>(index));
        pqd->zomb_state[pqd->rmv_index].pending = 0;
        pqd->remove_req = 0;
        pqd->rmv_index = NULL_REPL_INDEX;
    }
    const bool now = pqd->status != REPL_QUORUM_CREATE && pqd->status != REPL_QUORUM_UPDATE &&
                     prs->status == REPL_REPLICA_READY && prs->sync_status == REPL_SYNC_NORMAL &&
                     !pqd->moving && pqd->chg_index == NULL_REPL_INDEX;
    if (!now) {
        pqd->remove_req = 1;
        pqd->rmv_index = index;
        zprs->pending = 1;
        REPL_DTRACE("Repl_quorum_remove_replica: (q %d) i %d rem h %x postponed; st %d %d sst %d mv %d\n",
                    static_cast<int>(pqd->qid0), static_cast<int>(index), Repl_conn_host(prs->pconn),
                    static_cast<int>(pqd->status), static_cast<int>(prs->status),
                    static_cast<int>(prs->sync_status), pqd->moving);
        return;
    }
    REPL_DTRACE("Repl_quorum_remove_replica: (q %d) i %d h %x completing\n", static_cast<int>(pqd->qid0),
                static_cast<int>(index), Repl_conn_host(prs->pconn));
    pqd->chg_index = index;
    SYS_ASSERT(pqd->nactive > 0 && pqd->nslaves > 0 && pqd->nready > 0);
    pqd->nactive--;
    pqd->nslaves--;
    pqd->nready--;
    bool k8 = false, k7 = false;
    if (prepl->nnbor >= 2 && pqd->nactive == 0 && prepl->max_replicas >= 2) {
        pqd->read_only = 1;
        if (pqd->status == REPL_QUORUM_READY) {
            pqd->status = REPL_QUORUM_PENDING;
            k8 = true;
        }
    } else if (pqd->nactive == pqd->nready && pqd->status != REPL_QUORUM_READY && pqd->pupdate == nullptr) {
        pqd->status = REPL_QUORUM_READY;
        k7 = true;
    }
    zprs->status = REPL_REPLICA_REMOVE;
    zprs->resend = 0; // only a failed send of this removal marks it (one held back is not sent here)
    zprs->sync_status = prs->sync_status;
    zprs->pconn = prs->pconn;
    zprs->rem_rpepoch = prs->rem_rpepoch;
    zprs->rem_pqdescr = prs->rem_pqdescr;
    zprs->rem_qepoch = prs->rem_qepoch;
    REPL_DTRACE("Set zombie status for pqd %d index %d\n", static_cast<int>(pqd->qid0),
                static_cast<int>(index));
    Repl_replica_reset(prepl, prs);
    if (pqd->chg_defer) {
        // The replica is being replaced: its copy stays until the new replica is active, and the quorum
        // takes no update meanwhile, so that every acknowledged update is held by a replica all along.
        pqd->chg_hold = 1;
        k7 = false;
        if (pqd->status == REPL_QUORUM_READY) {
            pqd->status = REPL_QUORUM_PENDING;
            k8 = true;
        }
        REPL_DTRACE("@@@: q %d remove of replica on h %s held until its successor is active\n",
                    static_cast<int>(pqd->qid0), Sys_ipstr(Repl_conn_host(zprs->pconn)));
    } else {
        Repl_send_remove(prepl, pqd, index);
    }
    if (k8 || k7) {
        const REPL_UID u = pqd->update_id;
        Repl_unlock(&pqd->slock);
        Repl_raise(prepl, pqd, k8 ? REPL_CB_NOT_READY : REPL_CB_READY, u, nullptr, 0, nullptr);
        Repl_lock(&pqd->slock);
    }
}

bool Repl_change_undo(REPL_STATE* prepl, REPL_QDESCR* pqd) {
    const ULONG i = pqd->chg_index;
    if (!pqd->chg_hold || i >= prepl->max_replicas || pqd->add_enq || pqd->add_req)
        return false;
    REPL_RSTATE* prs = &pqd->rem_state[i];
    REPL_RSTATE* z = &pqd->zomb_state[i];
    if (prs->status != REPL_REPLICA_NULL || z->status != REPL_REPLICA_REMOVE || z->psndmsg != nullptr)
        return false;
    REPL_TRACE(0, "Tr [rep-chu 0] %d %s\n", static_cast<int>(pqd->qid0), Sys_ipstr(Repl_conn_host(z->pconn)));
    prs->status = REPL_REPLICA_READY;
    prs->sync_status = REPL_SYNC_NORMAL;
    prs->pconn = z->pconn;
    prs->rem_rpepoch = z->rem_rpepoch;
    prs->rem_pqdescr = z->rem_pqdescr;
    prs->rem_qepoch = z->rem_qepoch;
    prs->last_update_id = pqd->update_id;
    z->status = REPL_REPLICA_NULL;
    z->sync_status = REPL_SYNC_NULL;
    z->pconn = nullptr;
    z->rem_rpepoch = z->rem_qepoch = 0;
    z->rem_pqdescr = 0;
    z->pending = 0;
    z->resend = 0;
    pqd->nslaves++;
    pqd->nactive++;
    pqd->nready++;
    pqd->read_only = 0;
    pqd->chg_hold = 0;
    pqd->chg_index = NULL_REPL_INDEX;
    return true;
}

void Repl_send_remove(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG index) {
    REPL_RSTATE* zprs = &pqd->zomb_state[index];
    SYS_ASSERT(zprs->status == REPL_REPLICA_REMOVE && zprs->psndmsg == nullptr);
    PROT_SNDMSG* m = Repl_short_msg(prepl, pqd, zprs, REPL_QREMOVE_REQ);
    REPL_DTRACE("@@@: q %d send remove replica to h %s index %d; zprs->status %d\n",
                static_cast<int>(pqd->qid0), Sys_ipstr(Repl_conn_host(zprs->pconn)), static_cast<int>(index),
                static_cast<int>(zprs->status));
    SYS_ASSERT(Repl_send(prepl, m, 0, 0) == 1);
}

void Repl_rcv_remove_req(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h) {
    REPL_QDESCR* pqd = Repl_rcv_target(prepl, h->qid0, h->shrt.rem_pqdescr);
    if (!pqd || h->shrt.rem_rpepoch != prepl->epoch) {
        REPL_DTRACE("Discard stale remove req %d %d\n", static_cast<int>(h->shrt.rem_rpepoch),
                    static_cast<int>(prepl->epoch));
        free_msg(prepl, pmsg);
        return;
    }
    Repl_guard q(&pqd->slock);
    if (pqd->qid0 != h->qid0 || pqd->qid1 != h->qid1 || pqd->qepoch != h->shrt.rem_qepoch) {
        REPL_DTRACE("Discard stale remove req %d %d\n", static_cast<int>(pqd->qepoch),
                    static_cast<int>(h->shrt.rem_qepoch));
        q.unlock();
        free_msg(prepl, pmsg);
        return;
    }
    REPL_DTRACE("Remove req received for q %d\n", static_cast<int>(pqd->qid0));
    if (!pqd->remove_pending) {
        pqd->remove_rcvd = 1;
        q.unlock();
        __atomic_add_fetch(&prepl->nrcvr, 1, __ATOMIC_RELAXED);
        Blockq_enq(&prepl->rcvrq, &pmsg->link);
        return;
    }
    const REPL_RSTATE* mst =
        pqd->mst_index < REPL_DEF_MAXREPLICAS ? &pqd->rem_state[pqd->mst_index] : nullptr;
    REPL_TRACE(0, "Tr [rep-rcb 3] %x %d %d %d %d %d %d %d %s\n", static_cast<unsigned>(Repl_qdescr_ref(pqd)),
               static_cast<int>(pqd->qid0), pqd->remove_rcvd, static_cast<int>(pqd->status),
               static_cast<int>(pqd->nslaves), static_cast<int>(pqd->mst_index),
               static_cast<int>(pqd->rem_index), mst ? static_cast<int>(mst->status) : -1,
               Sys_ipstr(h->prot_hdr.comm_hdr.src_host));
    if (pqd->status == REPL_SLAVE_READY && mst && mst->pconn)
        REPL_TRACE(0, "Tr [rep-rcb 3a] %x %x\n", static_cast<unsigned>(Repl_qdescr_ref(pqd)),
                   Repl_conn_host(mst->pconn));
    q.unlock();
    free_msg(prepl, pmsg);
}

// ---- dropping a replica of a failed or stopping host --------------------------------------------------

void Repl_quorum_clear_replica(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG index) {
    SYS_ASSERT(index < prepl->max_replicas);
    REPL_RSTATE* prs = &pqd->rem_state[index];
    SYS_ASSERT(slot_active(prs));
    REPL_DTRACE("Repl_quorum_clear_replica: start for pqd %x index %d\n",
                static_cast<unsigned>(Repl_qdescr_ref(pqd)), static_cast<int>(index));
    bool k2 = false, k6 = false, k7 = false, k8 = false, k11 = false, k16 = false;
    SYS_ASSERT(pqd->nslaves > 0);
    pqd->nslaves--;
    switch (prs->status) {
    case REPL_REPLICA_READY:
        SYS_ASSERT(pqd->nready > 0);
        pqd->nready--;
        break;
    case REPL_REPLICA_UPDATE:
        prs->status = REPL_REPLICA_PAUSED;
        if (prs->psndmsg && Repl_cancel(prepl, prs->psndmsg) == 1)
            SYS_ASSERT(prs->psndmsg == nullptr);
        break;
    case REPL_REPLICA_PROMOTE: {
        SYS_ASSERT(pqd->master);
        prs->status = REPL_REPLICA_PAUSED;
        pqd->moving = 0;
        pqd->move_host = 0;
        pqd->move_port = 0;
        k16 = true;
        // The target's updates as the new master it no longer is.
        PROT_RCVMSG* early[REPL_MAX_EARLY_UPD];
        for (ULONG k = 0, n = Repl_early_take(pqd, early); k < n; ++k)
            free_msg(prepl, early[k]);
        break;
    }
    case REPL_REPLICA_CREATE:
        if (pqd->status == REPL_QUORUM_CREATE && prepl->max_replicas == 2 &&
            pqd->rem_state[1 - index].status != REPL_REPLICA_CREATE) {
            pqd->status = REPL_QUORUM_PENDING;
            k2 = true;
        }
        break;
    default:
        break;
    }
    const bool was_sending = prs->sending_state != 0;
    Repl_replica_reset(prepl, prs);
    SYS_ASSERT(pqd->nactive > 0);
    pqd->nactive--;
    Repl_change_undo(prepl, pqd);
    REPL_OBJ_HDR* pupdate = nullptr;
    ULONG upd_len = 0;
    auto settle = [&]() {
        if (pqd->status != REPL_QUORUM_UPDATE)
            return;
        pqd->status = REPL_QUORUM_PENDING;
        pupdate = pqd->pupdate;
        upd_len = pqd->upd_len;
        // A header-only update that awaited replies was applied and completed at the master before it was
        // sent: it is only taken off the quorum here, never applied or completed a second time.
        const bool done_before = pqd->upd_hdr_only && !pqd->upd_no_reply;
        if (!done_before) {
            Repl_unlock(&pqd->slock);
            Repl_raise(prepl, pqd, REPL_CB_APPLY_MASTER, pqd->cur_upd_id, pupdate, upd_len, &pqd->upd_out);
            Repl_lock(&pqd->slock);
        }
        pqd->pupdate = nullptr;
        pqd->update_id = pqd->cur_upd_id;
        pqd->epoch_bumped = 0;
        SYS_ASSERT(pupdate->data.ref_count > 0);
        k6 = --pupdate->data.ref_count == 0;
        k11 = !done_before;
    };
    const bool last_of_two = prepl->nnbor >= 2 && pqd->nactive == 0 && prepl->max_replicas >= 2;
    if (last_of_two) {
        SYS_ASSERT(pqd->nready == 0);
        pqd->read_only = 1;
        if (pqd->status == REPL_QUORUM_READY) {
            pqd->status = REPL_QUORUM_PENDING;
            k8 = true;
        }
        settle();
    } else if (!(pqd->nactive != pqd->nready || pqd->status == REPL_QUORUM_READY)) {
        settle();
        if ((prepl->nnbor == 0 || pqd->nactive > 0) && pqd->pupdate == nullptr) {
            pqd->status = REPL_QUORUM_READY;
            k7 = true;
        }
    }
    const REPL_UID u = pqd->update_id;
    void* out = pqd->upd_out;
    Repl_unlock(&pqd->slock);
    if (was_sending)
        Repl_raise(prepl, pqd, REPL_CB_STREAM_END, u, nullptr, index, nullptr);
    if (k11)
        Repl_raise(prepl, pqd, REPL_CB_UPD_DONE, u, pupdate, upd_len, out);
    if (k16)
        Repl_raise(prepl, pqd, REPL_CB_MOVE_FAILED, u, nullptr, 0, nullptr);
    if (k2)
        Repl_raise(prepl, pqd, REPL_CB_MASTER_CREATED, u, nullptr, 0, nullptr);
    if (k6)
        Repl_raise(prepl, pqd, REPL_CB_RELEASE, u, pupdate, upd_len, nullptr);
    if (k7)
        Repl_raise(prepl, pqd, REPL_CB_READY, u, nullptr, 0, nullptr);
    else if (k8)
        Repl_raise(prepl, pqd, REPL_CB_NOT_READY, u, nullptr, 0, nullptr);
    Repl_lock(&pqd->slock);
}

int Repl_quorum_change_replica(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG index, PROT_CONN* pconn) {
    SYS_ASSERT(index < prepl->max_replicas);
    REPL_RSTATE* prs = &pqd->rem_state[index];
    if (!slot_active(prs) || prs->pconn == pconn)
        return -1;
    REPL_DTRACE("Repl_quorum_change_replica: start index %d h %x\n", static_cast<int>(index),
                Repl_conn_host(pconn));
    if (pqd->nactive == 1) {
        // The last replica's copy goes only once the new one holds the partition (a kill of this host in
        // between would otherwise leave the partition's acknowledged updates nowhere), and the quorum takes
        // no update from the removal on. So the removal is left to the add worker that creates the new
        // replica: until a worker and a permit are free the replica stays and the partition takes updates.
        pqd->chg_wait = 1;
        pqd->chg_wait_index = index;
        Repl_enq_add_req(prepl, pqd, index, pconn);
        return 1;
    }
    pqd->changing = 1;
    Repl_quorum_remove_replica(prepl, pqd, index);
    Repl_enq_add_req(prepl, pqd, index, pconn);
    pqd->changing = 0;
    return 1;
}

bool Repl_start_waiting_change(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG index, PROT_CONN* pconn) {
    if (!pqd->chg_wait)
        return true;
    const ULONG i = pqd->chg_wait_index;
    REPL_RSTATE* prs = i < prepl->max_replicas ? &pqd->rem_state[i] : nullptr;
    const bool still = pqd->status != REPL_QUORUM_NULL && pqd->master && !pqd->moving && index == i &&
                       pconn && prs && slot_active(prs) && prs->pconn != pconn && pqd->nactive == 1 &&
                       pqd->zomb_state[i].status == REPL_REPLICA_NULL && pqd->chg_index == NULL_REPL_INDEX &&
                       !pqd->remove_req && (!pqd->move_host || Repl_conn_host(pconn) == pqd->move_host);
    if (!still) {
        // The replica went (or the quorum changed otherwise) while the change waited: what is left of it is
        // a plain add, or nothing.
        pqd->chg_wait = 0;
        pqd->chg_wait_index = NULL_REPL_INDEX;
        return true;
    }
    if (pqd->status != REPL_QUORUM_READY || prs->status != REPL_REPLICA_READY ||
        prs->sync_status != REPL_SYNC_NORMAL)
        return false;
    REPL_DTRACE("Repl_quorum_change_replica: q %d index %d now replaced\n", static_cast<int>(pqd->qid0),
                static_cast<int>(i));
    pqd->chg_wait = 0;
    pqd->chg_wait_index = NULL_REPL_INDEX;
    pqd->changing = 1;
    pqd->chg_defer = 1;
    Repl_quorum_remove_replica(prepl, pqd, i);
    pqd->chg_defer = 0;
    pqd->changing = 0;
    return true;
}

// ---- quorum utilities ---------------------------------------------------------------------------------

void Repl_quorum_remove(REPL_STATE* prepl, REPL_QDESCR* pqd) {
    REPL_CHECK_STATE(prepl);
    REPL_CHECK_QD(pqd);
    // Outstanding messages name this descriptor's records: they are withdrawn before it is reused, and no
    // other thread starts a new one on it before it is released.
    Repl_guard q(&pqd->slock);
    for (auto& rs : pqd->rem_state)
        Repl_replica_reset(prepl, &rs);
    Repl_qdescr_free(prepl, pqd);
}

void Repl_quorum_check(REPL_STATE* prepl, REPL_QDESCR* pqd) {
    REPL_CHECK_QD(pqd);
    if (prepl->lcl_stopping)
        return;
    Repl_guard q(&pqd->slock);
    if (pqd->status == REPL_QUORUM_NULL || !pqd->master || pqd->in_workq)
        return;
    pqd->in_workq = 1;
    Blockq_enq(&prepl->workq, &pqd->work_link);
}

void Repl_quorum_status(REPL_STATE* prepl, REPL_QDESCR* pqd) {
    REPL_CHECK_QD(pqd);
    if (sys_trace_level < 6)
        return;
    Repl_guard q(&pqd->slock);
    PROT_CONN *s0, *p0;
    ULONG nnbor;
    {
        Repl_guard g(&prepl->repl_slock);
        s0 = prepl->s0_pconn;
        p0 = prepl->p0_pconn;
        nnbor = prepl->nnbor;
    }
    if (pqd->nslaves < nnbor && pqd->nslaves < prepl->max_replicas && !pqd->changing && !pqd->move_host) {
        Sys_trace_int("Tr [rep-qs1] %d %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(pqd->nactive),
                      static_cast<int>(nnbor));
        return;
    }
    if (pqd->move_host)
        return;
    for (auto& rs : pqd->rem_state)
        if (slot_active(&rs) && rs.pconn != s0 && rs.pconn != p0)
            Sys_trace_int("Tr [rep-qs2] %d %x\n", static_cast<int>(pqd->qid0), Repl_conn_host(rs.pconn));
}

// ---- touches ------------------------------------------------------------------------------------------

int Repl_quorum_touch_replicas(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_OBJ_HDR* ptouch, ULONG len,
                               ULONG cslot) {
    REPL_CHECK_STATE(prepl);
    REPL_CHECK_QD(pqd);
    SYS_ASSERT(ptouch != NULL && len >= REPL_DATA_LEN);
    if (prepl->lcl_stopping)
        return 1;
    Repl_guard q(&pqd->slock);
    if (!pqd->master || pqd->nslaves == 0 || prepl->max_replicas == 0)
        return -1;
    PROT_SNDMSG* sends[REPL_DEF_MAXREPLICAS] = {};
    ULONG n = 0;
    for (ULONG j = 0; j < REPL_DEF_MAXREPLICAS; ++j) {
        REPL_RSTATE* r = &pqd->rem_state[j];
        if (j < prepl->max_replicas && r->status == REPL_REPLICA_READY && !r->master && r->pconn &&
            r->rem_rpepoch && r->rem_pqdescr) {
            Repl_fill_data_slot(ptouch, j, r);
            // On the connection of the partition's updates: a touch that carries a lock must reach the replica
            // before the update that releases it, else the replica refuses that update and keeps a lock no
            // update releases, and its copy falls behind the master's unnoticed.
            PROT_SNDMSG* m = Repl_sndmsg(prepl, ptouch, len, Repl_slot_conn(prepl, r, cslot), r, REPL_MODNO);
            m->buf_sh = prepl->max_replicas == 2 ? 1 : 0;
            sends[n++] = m;
        } else {
            ptouch->data.slv_host[j] = 0;
        }
    }
    if (n == 0)
        return -1;
    const ULONG slv_host[2] = {ptouch->data.slv_host[0], ptouch->data.slv_host[1]};
    Repl_fill_data_src(prepl, pqd, ptouch, REPL_QTOUCH, pqd->update_id);
    ptouch->data.slv_host[0] = slv_host[0];
    ptouch->data.slv_host[1] = slv_host[1];
    ptouch->unused = 0;
    ptouch->data.master_req = 1;
    ptouch->data.has_data = 0;
    ptouch->data.ref_count = n;
    ptouch->data.data_len = len;
    q.unlock();
    for (ULONG k = 0; k < n; ++k)
        SYS_ASSERT(Repl_send(prepl, sends[k], 0, 0) == 1);
    return 1;
}

void Repl_rcv_touch(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h) {
    ULONG i = 0;
    if (!Repl_rcv_own_slot(h, prepl->host_id, prepl->max_replicas, &i) || h->data.slv_pqdescr[i] == 0 ||
        h->data.data_len != Repl_rcv_len(pmsg)) {
        free_msg(prepl, pmsg);
        return;
    }
    REPL_QDESCR* pqd = Repl_rcv_target(prepl, h->qid0, h->data.slv_pqdescr[i]);
    if (!pqd || h->data.slv_rpepoch[i] != prepl->epoch) {
        REPL_DTRACE("Discard stale touch req\n");
        free_msg(prepl, pmsg);
        return;
    }
    Repl_guard q(&pqd->slock);
    if (pqd->qid0 != h->qid0 || pqd->qid1 != h->qid1 || pqd->qepoch != h->data.slv_qepoch[i]) {
        REPL_DTRACE("Discard stale touch req %d %d\n", static_cast<int>(pqd->qepoch),
                    static_cast<int>(h->data.slv_qepoch[i]));
        q.unlock();
        free_msg(prepl, pmsg);
        return;
    }
    if (pqd->master) {
        q.unlock();
        free_msg(prepl, pmsg);
        return;
    }
    q.unlock();
    Repl_raise(prepl, pqd, REPL_CB_TOUCH, h->data.update_id, h, h->data.data_len, nullptr);
    free_msg(prepl, pmsg);
}

// ---- diagnostics: ping and the transport test ---------------------------------------------------------

namespace {

// Process-wide: one status per connection slot (0 no answer, 1 no connection, 3 answered) and the static
// buffers the diagnostics send without acknowledgement.
volatile ULONG prot_test_stat[PROT_DEF_NUM_CSLOTS];
REPL_OBJ_HDR prot_test_buf[PROT_DEF_NUM_CSLOTS];
REPL_OBJ_HDR prot_test_rpy_buf[PROT_DEF_NUM_CSLOTS];
REPL_OBJ_HDR ping_buf;

void send_diag(REPL_STATE* prepl, REPL_OBJ_HDR* buf, ULONG type, ULONG qid0, PROT_CONN* pconn, UCHAR flags) {
    memset(buf, 0, sizeof *buf);
    Prot_msghdr_init(&buf->prot_hdr);
    buf->prot_hdr.flags |= flags;
    buf->msg_type = type;
    buf->qid0 = qid0;
    PROT_SNDMSG* m = Repl_sndmsg(prepl, buf, REPL_DIAG_LEN, pconn, nullptr, REPL_MODNO);
    m->req_ack = 0;
    SYS_ASSERT(Repl_send(prepl, m, 1, 0) == 1);
}

} // namespace

int Repl_quorum_ping(REPL_STATE* prepl, REPL_QDESCR* pqd) {
    REPL_CHECK_QD(pqd);
    Repl_guard q(&pqd->slock);
    REPL_RSTATE* prs = &pqd->rem_state[0];
    if (pqd->status != REPL_QUORUM_UPDATE || prs->status != REPL_REPLICA_UPDATE || !prs->pconn_cslot)
        return 1;
    REPL_TRACE(0, "@@@### Ping msg starting for q %d\n", static_cast<int>(pqd->qid0));
    send_diag(prepl, &ping_buf, REPL_QPING, pqd->qid0, prs->pconn_cslot, 0);
    REPL_TRACE(0, "@@@### Ping msg sent for q %d\n", static_cast<int>(pqd->qid0));
    return 1;
}

int Repl_prot_test(REPL_STATE* prepl, ULONG rem_host, USHORT rem_svr_port) {
    REPL_CHECK_STATE(prepl);
    REPL_TRACE(0, "@@@### Start repl prot test\n");
    ULONG nsent = 0, nerr = 0;
    for (ULONG s = 0; s < PROT_DEF_NUM_CSLOTS; ++s) {
        prot_test_stat[s] = 0;
        PROT_CONN* c = Prot_cslot_conn_lookup(prepl->pprot, rem_host, rem_svr_port, s);
        if (!c) {
            prot_test_stat[s] = 1;
            ++nerr;
            continue;
        }
        send_diag(prepl, &prot_test_buf[s], REPL_PROT_TEST, s, c, PROT_MSG_MULTI_LAST);
        ++nsent;
    }
    REPL_TRACE(0, "@@@### Ping msg sent to rem host %x nerr %d\n", rem_host, static_cast<int>(nerr));
    if (nsent > 0)
        Thread_sleep(5000);
    for (ULONG s = 0; s < PROT_DEF_NUM_CSLOTS; ++s)
        REPL_TRACE(0, "---> cslot %d stat %d\n", static_cast<int>(s), static_cast<int>(prot_test_stat[s]));
    return 1;
}

void Repl_rcv_diag(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h) {
    switch (h->msg_type) {
    case REPL_QPING:
        REPL_TRACE(0, "@@@### Ping req received for q %d\n", static_cast<int>(h->qid0));
        Repl_qd_print(prepl, h->qid0, h->qid1);
        Prot_debug(prepl->pprot, 0);
        break;
    case REPL_PROT_TEST:
        REPL_TRACE(0, "@@@### Prot test msg received for cslot %d\n", static_cast<int>(h->qid0));
        send_diag(prepl, &prot_test_rpy_buf[h->qid0], REPL_PROT_TEST_RPY, h->qid0, pmsg->pconn,
                  PROT_MSG_MULTI_LAST);
        REPL_TRACE(0, "@@@### Prot test reply sent for cslot %d\n", static_cast<int>(h->qid0));
        break;
    case REPL_PROT_TEST_RPY:
        REPL_TRACE(0, "@@@### Prot test reply msg received for cslot %d\n", static_cast<int>(h->qid0));
        prot_test_stat[h->qid0] = 3;
        break;
    default:
        break;
    }
    free_msg(prepl, pmsg);
}

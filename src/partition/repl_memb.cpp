// repl_memb: membership changes in replication. The partition layer's membership hooks call the entry points,
// which only touch the state lock's data and queue a request; the membership thread carries the requests out
// quorum by quorum (failed and stopping hosts are dropped, a local leave completes), and the quorum worker
// retries postponed work and keeps each master quorum's replicas on the ring neighbours.
#include "partition/repl_int.h"

namespace {

void queue_req(REPL_STATE* prepl, ULONG type, ULONG host, USHORT port) {
    REPL_MEMBREQ* r = Repl_membreq_get(prepl);
    r->type = type;
    r->host_id = host;
    r->port = port;
    Blockq_enq(&prepl->membq, &r->link);
}

// Walks a quorum queue with the scan cursor: fn runs for each descriptor with repl_slock released.
template <typename Fn> void scan(REPL_STATE* prepl, QUEUE* q, Fn fn) {
    Repl_lock(&prepl->repl_slock);
    SYS_ASSERT(prepl->pqd_curq == nullptr);
    prepl->pqd_curq = q;
    prepl->pqd_next = reinterpret_cast<REPL_QDESCR*>(Queue_front(q));
    for (ULONG n = 0; prepl->pqd_next; ++n) {
        SYS_ASSERT(n <= REPL_LOOP_MAX);
        REPL_QDESCR* pqd = prepl->pqd_next;
        prepl->pqd_next = reinterpret_cast<REPL_QDESCR*>(Queue_next(q, &pqd->link));
        Repl_unlock(&prepl->repl_slock);
        fn(pqd);
        Repl_lock(&prepl->repl_slock);
    }
    prepl->pqd_curq = nullptr;
    prepl->pqd_next = nullptr;
    Repl_unlock(&prepl->repl_slock);
}

ULONG count_nbors(REPL_STATE* prepl) {
    return (prepl->s0_pconn ? 1u : 0u) + (prepl->p0_pconn ? 1u : 0u);
}

} // namespace

// ---- entry points -------------------------------------------------------------------------------------

void Repl_set_nbors(REPL_STATE* prepl, ULONG s0_host, USHORT s0_port, ULONG p0_host, USHORT p0_port) {
    REPL_CHECK_STATE(prepl);
    SYS_ASSERT((s0_host == 0 || s0_port != 0) && (p0_host == 0 || p0_port != 0));
    REPL_DTRACE("Repl_set_nbors: start with s0 %s port %d\n", Sys_ipstr(s0_host), static_cast<int>(s0_port));
    REPL_DTRACE("Repl_set_nbors: start with p0 %s port %d\n", Sys_ipstr(p0_host), static_cast<int>(p0_port));
    REPL_TRACE(0, "Tr [rep-rsn 0] %s %d\n", Sys_ipstr(s0_host), static_cast<int>(s0_port));
    REPL_TRACE(0, "Tr [rep-rsn 1] %s %d\n", Sys_ipstr(p0_host), static_cast<int>(p0_port));
    // In a ring of two the predecessor is the successor: one host never holds two replicas of a partition.
    if (p0_host == s0_host)
        p0_host = 0;
    Repl_guard g(&prepl->repl_slock);
    // While the neighbours were invalid (a neighbour failed) the worker left every master quorum's replicas
    // as they were; once they are valid again each quorum must be checked, even when the links handed over
    // now are those the failure left (a replica on a host that is no neighbour any more is removed).
    const bool were_valid = prepl->nbors_valid != 0;
    prepl->nbors_valid = 1;
    prepl->nnbor = (s0_host ? 1u : 0u) + (p0_host && prepl->max_replicas > 1 ? 1u : 0u);
    const bool s0_same = Repl_conn_host(prepl->s0_pconn) == s0_host;
    const bool p0_same = Repl_conn_host(prepl->p0_pconn) == p0_host;
    if (s0_same && p0_same && were_valid)
        return;
    if (!s0_same) {
        prepl->s0_pconn = s0_host ? Prot_setup_conn(prepl->pprot, s0_host, s0_port, nullptr) : nullptr;
        if (s0_host && !prepl->s0_pconn)
            REPL_TRACE(0, "Tr [rep-rsn 2] %s\n", Sys_ipstr(s0_host));
    }
    if (!p0_same) {
        prepl->p0_pconn = p0_host ? Prot_setup_conn(prepl->pprot, p0_host, p0_port, nullptr) : nullptr;
        if (p0_host && !prepl->p0_pconn)
            REPL_TRACE(0, "Tr [rep-rsn 3] %s\n", Sys_ipstr(p0_host));
    }
    queue_req(prepl, REPL_MEMB_NBOR, 0, 0);
}

void Repl_fail_host(REPL_STATE* prepl, ULONG host_id, USHORT svr_port) {
    REPL_CHECK_STATE(prepl);
    SYS_ASSERT(host_id != 0 && svr_port != 0);
    REPL_DTRACE("Repl_fail_host: start for h %s\n", Sys_ipstr(host_id));
    REPL_TRACE(0, "Tr [rep-rfh 0] %s\n", Sys_ipstr(host_id));
    Repl_guard g(&prepl->repl_slock);
    // Both neighbour pointers are checked: the failed host may have been both (a ring of two), and a dead
    // host must stop being a neighbour and a replica target wherever it stood.
    for (PROT_CONN** pp : {&prepl->s0_pconn, &prepl->p0_pconn}) {
        if (*pp && Repl_conn_host(*pp) == host_id) {
            PROT_CONN* c = *pp;
            *pp = nullptr;
            prepl->nbors_valid = 0;
            REPL_TRACE(0, "Disable sending to failed host %s\n", Sys_ipstr(host_id));
            Prot_disable_conn(prepl->pprot, c);
        }
    }
    prepl->nnbor = count_nbors(prepl);
    prepl->heal_pending++;
    queue_req(prepl, REPL_MEMB_FAIL, host_id, svr_port);
}

void Repl_leave_host(REPL_STATE* prepl, ULONG host_id, USHORT svr_port) {
    REPL_CHECK_STATE(prepl);
    SYS_ASSERT(host_id != 0);
    REPL_DTRACE("Repl_leave_host: start for h %s\n", Sys_ipstr(host_id));
    REPL_TRACE(0, "Tr [rep-rlh 0] %s\n", Sys_ipstr(host_id));
    queue_req(prepl, REPL_MEMB_LEAVE, host_id, svr_port);
}

void Repl_leave_local(REPL_STATE* prepl) {
    REPL_CHECK_STATE(prepl);
    REPL_DTRACE("Repl_leave_local: start\n");
    REPL_TRACE(0, "Tr [rep-rll 0]\n");
    queue_req(prepl, REPL_MEMB_LCL_LEAVE, 0, 0);
}

void Repl_resend_failed(REPL_STATE* prepl) {
    REPL_CHECK_STATE(prepl);
    if (__atomic_load_n(&prepl->resend_pending, __ATOMIC_ACQUIRE) == 0 ||
        __atomic_exchange_n(&prepl->resend_pending, 0, __ATOMIC_ACQ_REL) == 0)
        return;
    queue_req(prepl, REPL_MEMB_RESEND, 0, 0);
}

void Repl_notify_stopping(REPL_STATE* prepl, ULONG host_id, USHORT svr_port) {
    REPL_CHECK_STATE(prepl);
    REPL_TRACE(0, "Tr [rep-rns 0] %s\n", Sys_ipstr(host_id));
    if (host_id == 0) {
        prepl->lcl_stopping = 1;
        return;
    }
    SYS_ASSERT(svr_port != 0);
    queue_req(prepl, REPL_MEMB_STOP, host_id, svr_port);
}

int Repl_join_local(REPL_STATE* prepl) {
    REPL_CHECK_STATE(prepl);
    REPL_DTRACE("Repl_join_local: start\n");
    REPL_TRACE(0, "Tr [rep-rjl 0]\n");
    prepl->joined = 1;
    return 1;
}

BOOLEAN Repl_heal_pending(REPL_STATE* prepl) {
    Repl_guard g(&prepl->repl_slock);
    SYS_ASSERT(prepl->heal_pending >= 0);
    return prepl->heal_pending > 0 ? TRUE : FALSE;
}

// ---- membership thread --------------------------------------------------------------------------------

void Repl_quorum_clear_zomb_replica(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG index) {
    REPL_DTRACE("Repl_quorum_clear_zomb_replica: start for pqd %x index %d\n",
                static_cast<unsigned>(Repl_qdescr_ref(pqd)), static_cast<int>(index));
    REPL_RSTATE* z = &pqd->zomb_state[index];
    if (z->status == REPL_REPLICA_REMOVE) {
        if (z->psndmsg)
            Repl_cancel(prepl, z->psndmsg);
        z->psndmsg = nullptr;
        z->status = REPL_REPLICA_NULL;
        z->sync_status = REPL_SYNC_NULL;
        z->rem_rpepoch = z->rem_qepoch = 0;
        z->rem_pqdescr = 0;
        z->pconn = nullptr;
        z->resend = 0;
    }
    REPL_RSTATE* prs = &pqd->rem_state[index];
    if (pqd->chg_hold && z->status == REPL_REPLICA_NULL) {
        // The replica being replaced is gone: the change holds nothing back any more. A successor already
        // active makes the quorum ready through the worker.
        pqd->chg_hold = 0;
        if (prs->status == REPL_REPLICA_READY && !pqd->remove_done) {
            pqd->chg_index = index;
            pqd->remove_done = 1;
            if (!pqd->in_workq) {
                pqd->in_workq = 1;
                Blockq_enq(&prepl->workq, &pqd->work_link);
            }
        }
    }
    if (pqd->status == REPL_QUORUM_PENDING && prs->status == REPL_REPLICA_PENDING && prs->pending) {
        if (prs->pconn)
            REPL_DTRACE("Repl_quorum_clear_zomb_replica for q %d needs to activate replica on h %s\n",
                        static_cast<int>(pqd->qid0), Sys_ipstr(Repl_conn_host(prs->pconn)));
        else
            REPL_DTRACE("Repl_quorum_clear_zomb_replica for q %d needs to activate replica on NULL HOST!\n",
                        static_cast<int>(pqd->qid0));
        pqd->chg_index = index;
        pqd->remove_done = 1;
        if (!pqd->in_workq) {
            pqd->in_workq = 1;
            Blockq_enq(&prepl->workq, &pqd->work_link);
        }
    }
}

namespace {

// A failed host leaves a master quorum: its move target, its replica slot, its removal states.
void mst_hdl_rem_fail(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG host, ULONG port) {
    Repl_guard q(&pqd->slock);
    if (pqd->status == REPL_QUORUM_NULL || !pqd->master)
        return;
    if (pqd->move_host == host && !pqd->moving) {
        REPL_DTRACE("Repl_mst_hdl_rem_fail: id %d move h %s: moving %d Prot_get_host %x\n",
                    static_cast<int>(pqd->qid0), Sys_ipstr(host), pqd->moving, host);
        pqd->move_req = 0;
        pqd->move_port = 0;
        pqd->move_host = 0;
        pqd->move_nbor = 0;
        const REPL_UID u = pqd->update_id;
        q.unlock();
        Repl_raise(prepl, pqd, REPL_CB_MOVE_FAILED, u, nullptr, 0, nullptr);
        q.lock();
    }
    for (ULONG i = 0; i < prepl->max_replicas; ++i) {
        REPL_RSTATE* prs = &pqd->rem_state[i];
        if (prs->status != REPL_REPLICA_NULL && Repl_conn_host(prs->pconn) == host) {
            Repl_quorum_clear_replica(prepl, pqd, i);
            break;
        }
    }
    for (ULONG i = 0; i < prepl->max_replicas; ++i)
        if (pqd->zomb_state[i].status != REPL_REPLICA_NULL &&
            Repl_conn_host(pqd->zomb_state[i].pconn) == host)
            Repl_quorum_clear_zomb_replica(prepl, pqd, i);
    bool any = false;
    for (ULONG i = 0; i < prepl->max_replicas; ++i)
        any = any || pqd->rem_state[i].status != REPL_REPLICA_NULL;
    if (prepl->nnbor && !any && prepl->max_replicas && pqd->status == REPL_QUORUM_PENDING &&
        pqd->pupdate == nullptr && pqd->update_id == pqd->cur_upd_id) {
        pqd->status = REPL_QUORUM_READY;
        if (!pqd->add_req && !pqd->in_workq && !pqd->add_enq) {
            pqd->add_req = 1;
            pqd->add_pconn = nullptr;
            pqd->add_index = NULL_REPL_INDEX;
            pqd->in_workq = 1;
            Blockq_enq(&prepl->workq, &pqd->work_link);
        }
        const REPL_UID u = pqd->update_id;
        q.unlock();
        Repl_raise(prepl, pqd, REPL_CB_READY, u, nullptr, 0, nullptr);
    }
}

// A replica quorum whose master failed waits for promotion; one never activated is removed.
void slv_hdl_rem_fail(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG host) {
    REPL_DTRACE("Repl_slv_hdl_rem_fail: start for q %d pconn %llx\n", static_cast<int>(pqd->qid0),
                static_cast<unsigned long long>(host));
    Repl_guard q(&pqd->slock);
    if (pqd->status == REPL_QUORUM_NULL || pqd->master)
        return;
    ULONG slot = NULL_REPL_INDEX;
    for (ULONG i = 0; i < prepl->max_replicas; ++i)
        if (pqd->rem_state[i].status != REPL_REPLICA_NULL && Repl_conn_host(pqd->rem_state[i].pconn) == host)
            slot = i;
    if (slot == NULL_REPL_INDEX)
        return;
    REPL_DTRACE("Repl_slv_hdl_rem_fail: q %d remove replica %d\n", static_cast<int>(pqd->qid0),
                static_cast<int>(slot));
    REPL_RSTATE* prs = &pqd->rem_state[slot];
    const bool was_sending = prs->sending_state != 0;
    Repl_replica_reset(prepl, prs);
    pqd->mst_index = pqd->rem_index = NULL_REPL_INDEX;
    const REPL_UID u = pqd->update_id;
    if (was_sending) {
        q.unlock();
        Repl_raise(prepl, pqd, REPL_CB_STREAM_END, u, nullptr, slot, nullptr);
        q.lock();
    }
    if (!pqd->inactive)
        return;
    REPL_TRACE(0, "Tr [rep-shf 0] %d\n", static_cast<int>(pqd->qid0));
    pqd->remove_pending = 1;
    Repl_q_unlink(prepl, pqd, &prepl->qdescr_slaveq);
    q.unlock();
    Repl_raise(prepl, pqd, REPL_CB_REMOVED, u, nullptr, 0, nullptr);
    Repl_qdescr_free(prepl, pqd);
    Repl_check_leave_done(prepl);
}

void handle_failed(REPL_STATE* prepl, ULONG host, ULONG port) {
    REPL_DTRACE("Repl_memb_hdlr: handle failed host %s port %d\n", Sys_ipstr(host), static_cast<int>(port));
    PROT_CONN* c = Prot_conn_lookup(prepl->pprot, host, port);
    if (c) {
        scan(prepl, &prepl->qdescr_masterq,
             [&](REPL_QDESCR* pqd) { mst_hdl_rem_fail(prepl, pqd, host, port); });
        scan(prepl, &prepl->qdescr_slaveq, [&](REPL_QDESCR* pqd) { slv_hdl_rem_fail(prepl, pqd, host); });
        REPL_TRACE(0, "Closing connection(s) to failed host %s\n", Sys_ipstr(host));
        Prot_remove_conn(prepl->pprot, c);
    }
    Repl_guard g(&prepl->repl_slock);
    SYS_ASSERT(prepl->heal_pending > 0);
    prepl->heal_pending--;
}

void handle_stopping(REPL_STATE* prepl, ULONG host, ULONG port) {
    REPL_DTRACE("Repl_memb_hdlr: handle stopping host %s\n", Sys_ipstr(host));
    if (!Prot_conn_lookup(prepl->pprot, host, port))
        return;
    scan(prepl, &prepl->qdescr_masterq, [&](REPL_QDESCR* pqd) {
        Repl_guard q(&pqd->slock);
        if (pqd->status == REPL_QUORUM_NULL || !pqd->master)
            return;
        for (ULONG i = 0; i < prepl->max_replicas; ++i)
            if (pqd->rem_state[i].status != REPL_REPLICA_NULL &&
                Repl_conn_host(pqd->rem_state[i].pconn) == host) {
                Repl_quorum_clear_replica(prepl, pqd, i);
                break;
            }
    });
    if (prepl->nnbor == 0)
        return;
    scan(prepl, &prepl->qdescr_slaveq, [&](REPL_QDESCR* pqd) {
        Repl_guard q(&pqd->slock);
        if (pqd->status == REPL_QUORUM_NULL || pqd->master)
            return;
        for (ULONG i = 0; i < prepl->max_replicas; ++i) {
            REPL_RSTATE* prs = &pqd->rem_state[i];
            if (prs->status != REPL_REPLICA_NULL && Repl_conn_host(prs->pconn) == host && prs->master &&
                i == pqd->mst_index) {
                Repl_replica_reset(prepl, prs);
                pqd->mst_index = pqd->rem_index = NULL_REPL_INDEX;
            }
        }
    });
}

// A replica's create reply the transport failed, sent again to the master its record still names: the
// transfer's outcome as it stands now (ended, or failed here).
void resend_create_rpy(REPL_STATE* prepl, REPL_QDESCR* pqd) {
    Repl_guard q(&pqd->slock);
    REPL_RSTATE* prs = nullptr;
    for (ULONG i = 0; i < prepl->max_replicas; ++i) {
        if (pqd->rem_state[i].resend && i == pqd->rem_index)
            prs = &pqd->rem_state[i];
        pqd->rem_state[i].resend = 0;
    }
    if (!prs || pqd->master)
        return;
    const bool ended = pqd->status == REPL_SLAVE_READY || pqd->status == REPL_SLAVE_INACTIVE;
    const bool failed = pqd->status == REPL_SLAVE_RECEIVE && !pqd->receiving_state;
    if ((!ended && !failed) || prs->status == REPL_REPLICA_NULL || !prs->pconn || !prs->rem_pqdescr) {
        REPL_TRACE(0, "Tr [rep-rsd 1] %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(pqd->status));
        return;
    }
    REPL_TRACE(0, "Tr [rep-rsd 0] %d %d\n", static_cast<int>(pqd->qid0), failed ? 1 : 0);
    PROT_SNDMSG* m = Repl_create_rpy_msg(prepl, pqd, prs, failed ? REPL_XFER_FAILED : 0);
    q.unlock();
    SYS_ASSERT(Repl_send(prepl, m, 0, 0) == 1);
}

// A master's activate and remove messages the transport failed, sent again while their records still wait
// for them: a replica in activation, a replaced replica whose removal went out (one held back until its
// successor is active was never sent, and is not marked).
void resend_activate_remove(REPL_STATE* prepl, REPL_QDESCR* pqd) {
    PROT_SNDMSG* out[2 * REPL_DEF_MAXREPLICAS] = {};
    ULONG n = 0;
    {
        Repl_guard q(&pqd->slock);
        for (ULONG i = 0; i < 2 * prepl->max_replicas; ++i) {
            const bool zomb = i >= prepl->max_replicas;
            REPL_RSTATE* prs = zomb ? &pqd->zomb_state[i - prepl->max_replicas] : &pqd->rem_state[i];
            if (!prs->resend)
                continue;
            prs->resend = 0;
            const bool waits =
                zomb ? prs->status == REPL_REPLICA_REMOVE
                     : pqd->status == REPL_QUORUM_PENDING && prs->status == REPL_REPLICA_ACTIVATE;
            if (!pqd->master || !waits || prs->psndmsg || !prs->pconn) {
                REPL_TRACE(0, "Tr [rep-rsd 3] %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(i));
                continue;
            }
            REPL_TRACE(0, "Tr [rep-rsd 2] %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(i));
            out[n++] = Repl_short_msg(prepl, pqd, prs, zomb ? REPL_QREMOVE_REQ : REPL_QACTIVATE);
        }
    }
    for (ULONG k = 0; k < n; ++k)
        SYS_ASSERT(Repl_send(prepl, out[k], 0, 0) == 1);
}

// Runs in this thread, after any failed-host request queued before it: a record that host's failure cleared
// is no longer marked.
void handle_resend(REPL_STATE* prepl) {
    scan(prepl, &prepl->qdescr_slaveq, [&](REPL_QDESCR* pqd) { resend_create_rpy(prepl, pqd); });
    scan(prepl, &prepl->qdescr_masterq, [&](REPL_QDESCR* pqd) { resend_activate_remove(prepl, pqd); });
}

} // namespace

void Repl_memb_one(REPL_STATE* prepl, REPL_MEMBREQ* preq) {
    REPL_TRACE(0, "Tr [rep-rmh 0] %d\n", static_cast<int>(preq->type));
    switch (preq->type) {
    case REPL_MEMB_NBOR:
        REPL_DTRACE("Repl_memb_hdlr: handle nbor change\n");
        scan(prepl, &prepl->qdescr_masterq, [&](REPL_QDESCR* pqd) { Repl_queue_work(prepl, pqd); });
        break;
    case REPL_MEMB_FAIL:
        handle_failed(prepl, preq->host_id, preq->port);
        break;
    case REPL_MEMB_LEAVE:
        break;
    case REPL_MEMB_LCL_LEAVE:
        REPL_DTRACE("Repl_memb_hdlr: handle local host leaving\n");
        {
            Repl_guard g(&prepl->repl_slock);
            prepl->src_lv = 1;
        }
        Repl_check_leave_done(prepl);
        break;
    case REPL_MEMB_STOP:
        handle_stopping(prepl, preq->host_id, preq->port);
        break;
    case REPL_MEMB_RESEND:
        handle_resend(prepl);
        break;
    default:
        REPL_TRACE(0, "Tr [rep-rmh 1] %d\n", static_cast<int>(preq->type));
        SYS_ASSERT(FALSE);
    }
}

void* Repl_memb_hdlr(void* arg) {
    auto* prepl = static_cast<REPL_STATE*>(arg);
    Thread_datap3_set(REPL_ROLE_MEMB);
    for (;;) {
        LINK* l = Blockq_deq(&prepl->membq, SYS_WAIT_FOREVER);
        SYS_ASSERT(l != NULL);
        auto* preq = reinterpret_cast<REPL_MEMBREQ*>(l);
        SYS_ASSERT(preq->code == REPL_MEMBREQ_CODE);
        Repl_memb_one(prepl, preq);
        Repl_membreq_free(prepl, preq);
    }
    return nullptr;
}

// ---- quorum worker ------------------------------------------------------------------------------------

namespace {

struct Nbors {
    PROT_CONN* s0;
    PROT_CONN* p0;
    ULONG maxrep;
};

ULONG slot_on(REPL_QDESCR* pqd, PROT_CONN* c, ULONG maxrep) {
    if (!c)
        return NULL_REPL_INDEX;
    const ULONG host = Repl_conn_host(c);
    for (ULONG i = 0; i < maxrep; ++i)
        if (pqd->rem_state[i].status != REPL_REPLICA_NULL && Repl_conn_host(pqd->rem_state[i].pconn) == host)
            return i;
    return NULL_REPL_INDEX;
}

// The first row of the neighbour table that applies is carried out. Quorum lock held.
void hdl_rem_nborchg(REPL_STATE* prepl, REPL_QDESCR* pqd, const Nbors& nb) {
    const ULONG q = pqd->qid0;
    const ULONG s0_i = slot_on(pqd, nb.s0, nb.maxrep), p0_i = slot_on(pqd, nb.p0, nb.maxrep);
    const bool free_slot = pqd->nslaves < nb.maxrep;
    bool in_use[2] = {pqd->rem_state[0].status != REPL_REPLICA_NULL,
                      nb.maxrep == 2 && pqd->rem_state[1].status != REPL_REPLICA_NULL};
    if (nb.s0 && s0_i == NULL_REPL_INDEX) {
        if (free_slot) {
            REPL_DTRACE("Repl_hdl_rem_nborchg: q %d - enq add for s0\n", static_cast<int>(q));
            Repl_enq_add_req(prepl, pqd, NULL_REPL_INDEX, nb.s0);
        } else if (p0_i == NULL_REPL_INDEX) {
            REPL_DTRACE("Repl_hdl_rem_nborchg: q %d - enq chg for s0\n", static_cast<int>(q));
            Repl_quorum_change_replica(prepl, pqd, 0, nb.s0);
        } else if (nb.maxrep == 1) {
            SYS_ASSERT(p0_i == 0);
            REPL_DTRACE("Repl_hdl_rem_nborchg: q %d - enq chg (2) for s0\n", static_cast<int>(q));
            Repl_quorum_change_replica(prepl, pqd, 0, nb.s0);
        } else {
            REPL_DTRACE("Repl_hdl_rem_nborchg: q %d - enq chg (3) for s0\n", static_cast<int>(q));
            Repl_quorum_change_replica(prepl, pqd, 1 - p0_i, nb.s0);
        }
        return;
    }
    if (nb.maxrep == 2 && nb.p0 && p0_i == NULL_REPL_INDEX) {
        if (s0_i == NULL_REPL_INDEX)
            return; // s0 is not yet a replica (its add is still out): the next check places p0
        if (free_slot) {
            REPL_DTRACE("Repl_hdl_rem_nborchg: q %d - enq add for p0\n", static_cast<int>(q));
            Repl_enq_add_req(prepl, pqd, 1 - s0_i, nb.p0);
        } else {
            REPL_DTRACE("Repl_hdl_rem_nborchg: q %d - enq chg for p0\n", static_cast<int>(q));
            Repl_quorum_change_replica(prepl, pqd, 1 - s0_i, nb.p0);
        }
        return;
    }
    if (nb.p0 && !nb.s0 && (in_use[0] || in_use[1])) {
        REPL_DTRACE("Repl_hdl_rem_nborchg: q %d - remove (2) for s0\n", static_cast<int>(q));
        Repl_quorum_remove_replica(prepl, pqd, in_use[0] ? 0 : 1);
        return;
    }
    if (!nb.p0) {
        for (ULONG i = 0; i < nb.maxrep; ++i) {
            if (in_use[i] && i != s0_i) {
                REPL_DTRACE("Repl_hdl_rem_nborchg: q %d - remove for s0\n", static_cast<int>(q));
                Repl_quorum_remove_replica(prepl, pqd, i);
                return;
            }
        }
    }
}

// A replica whose create request the transport failed leaves the master quorum as the failed-host handling
// would drop it: its record is cleared, a move to its host is checked again, a quorum still being created is
// created without it, and a quorum left with no replica is ready and adds one; the worker then adds the
// replica again. Quorum lock held; released around the callbacks, the descriptor held meanwhile.
void drop_one_failed_create(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG i, Repl_guard& q) {
    const ULONG host = Repl_conn_host(pqd->rem_state[i].pconn);
    REPL_TRACE(0, "Tr [rep-wcf 0] %d %d %s\n", static_cast<int>(pqd->qid0), static_cast<int>(i),
               Sys_ipstr(host));
    Repl_quorum_clear_replica(prepl, pqd, i);
    if (pqd->status == REPL_QUORUM_NULL)
        return;
    if (pqd->move_host == host && !pqd->moving)
        pqd->move_req = 1;
    bool any = false, creating = false;
    for (ULONG j = 0; j < prepl->max_replicas; ++j) {
        any = any || pqd->rem_state[j].status != REPL_REPLICA_NULL;
        creating = creating || pqd->rem_state[j].status == REPL_REPLICA_CREATE;
    }
    bool k2 = false, k7 = false;
    if (pqd->status == REPL_QUORUM_CREATE && !creating) {
        pqd->status = REPL_QUORUM_PENDING;
        k2 = true;
    }
    if (prepl->nnbor && !any && pqd->status == REPL_QUORUM_PENDING && pqd->pupdate == nullptr &&
        pqd->update_id == pqd->cur_upd_id) {
        pqd->status = REPL_QUORUM_READY;
        k7 = true;
        if (!pqd->add_req && !pqd->add_enq) {
            pqd->add_req = 1;
            pqd->add_pconn = nullptr;
            pqd->add_index = NULL_REPL_INDEX;
        }
    }
    if (!k2 && !k7)
        return;
    const REPL_UID u = pqd->update_id;
    q.unlock();
    if (k2)
        Repl_raise(prepl, pqd, REPL_CB_MASTER_CREATED, u, nullptr, 0, nullptr);
    if (k7)
        Repl_raise(prepl, pqd, REPL_CB_READY, u, nullptr, 0, nullptr);
    q.lock();
}

// False when the quorum was released meanwhile (and let go here).
bool drop_failed_creates(REPL_STATE* prepl, REPL_QDESCR* pqd, Repl_guard& q) {
    auto failed = [&](ULONG i) {
        const REPL_RSTATE* prs = &pqd->rem_state[i];
        return pqd->master && prs->status == REPL_REPLICA_CREATE && prs->create_failed && !prs->psndmsg;
    };
    bool some = false;
    for (ULONG i = 0; i < prepl->max_replicas; ++i)
        some = some || failed(i);
    if (!some)
        return true;
    pqd->nhold++;
    for (ULONG i = 0; i < prepl->max_replicas && pqd->status != REPL_QUORUM_NULL; ++i)
        if (failed(i))
            drop_one_failed_create(prepl, pqd, i, q);
    SYS_ASSERT(pqd->nhold > 0);
    pqd->nhold--;
    if (pqd->status != REPL_QUORUM_NULL)
        return true;
    Repl_qdescr_let_go(prepl, pqd);
    return false;
}

} // namespace

void Repl_worker_one(REPL_STATE* prepl, REPL_QDESCR* pqd) {
    Repl_guard q(&pqd->slock);
    if (pqd->status == REPL_QUORUM_NULL) {
        // Released while it waited for this worker.
        pqd->in_workq = 0;
        Repl_qdescr_let_go(prepl, pqd);
        return;
    }
    SYS_ASSERT(pqd->in_workq);
    pqd->in_workq = 0;
    if (!drop_failed_creates(prepl, pqd, q))
        return;
    if (pqd->remove_done) {
        SYS_ASSERT(pqd->chg_index < prepl->max_replicas);
        const ULONG i = pqd->chg_index;
        pqd->remove_done = 0;
        pqd->chg_index = NULL_REPL_INDEX;
        REPL_DTRACE("Repl_worker: remove done signalled for i %d.\n", static_cast<int>(i));
        if (pqd->rem_state[i].status == REPL_REPLICA_PENDING) {
            SYS_ASSERT(pqd->status == REPL_QUORUM_PENDING);
            REPL_DTRACE("Repl_worker: activate message sent for i %d.\n", static_cast<int>(i));
            Repl_quorum_activate_replica(prepl, pqd, i);
            return;
        }
        // A replica activated before the one it replaced was gone: the quorum is ready now.
        bool k7 = false;
        Repl_make_ready_if_all(prepl, pqd, &k7);
        if (k7) {
            const REPL_UID u = pqd->update_id;
            q.unlock();
            Repl_raise(prepl, pqd, REPL_CB_READY, u, nullptr, 0, nullptr);
            Repl_queue_work(prepl, pqd);
            return;
        }
    }
    if (pqd->remove_req) {
        SYS_ASSERT(pqd->rmv_index < prepl->max_replicas);
        const ULONG i = pqd->rmv_index;
        REPL_DTRACE("Repl_worker: handle move req for index %d\n", static_cast<int>(i));
        pqd->remove_req = 0;
        pqd->rmv_index = NULL_REPL_INDEX;
        pqd->zomb_state[i].pending = 0;
        if (pqd->rem_state[i].status != REPL_REPLICA_NULL) {
            Repl_quorum_remove_replica(prepl, pqd, i);
            return;
        }
    }
    if (pqd->move_req) {
        REPL_DTRACE("Repl_worker: handle move req for qid %d; check move\n", static_cast<int>(pqd->qid0));
        pqd->move_req = 0;
        if (pqd->move_host) {
            if (pqd->add_req && Repl_conn_host(pqd->add_pconn) != pqd->move_host) {
                pqd->add_req = 0;
                pqd->add_pconn = nullptr;
                pqd->add_index = NULL_REPL_INDEX;
            }
            if (Repl_quorum_check_move(prepl, pqd) == 1) {
                pqd->mv_wait_ct++;
                return;
            }
        }
    }
    if (pqd->add_req) {
        REPL_DTRACE("Repl_worker: q %d; handle add req; index %d pconn %llx\n", static_cast<int>(pqd->qid0),
                    static_cast<int>(pqd->add_index),
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pqd->add_pconn)));
        pqd->add_req = 0;
        PROT_CONN* c = pqd->add_pconn;
        const ULONG idx = pqd->add_index;
        pqd->add_pconn = nullptr;
        pqd->add_index = NULL_REPL_INDEX;
        if (pqd->nslaves < prepl->max_replicas || pqd->chg_wait) {
            Repl_enq_add_req(prepl, pqd, idx, c);
            return;
        }
    }
    if (!pqd->master || pqd->move_host || pqd->move_req || pqd->moving)
        return;
    Nbors nb;
    {
        Repl_guard g(&prepl->repl_slock);
        if (!prepl->nbors_valid)
            return;
        nb = {prepl->s0_pconn, prepl->p0_pconn, prepl->max_replicas};
    }
    SYS_ASSERT(nb.maxrep == 1 || nb.maxrep == 2);
    hdl_rem_nborchg(prepl, pqd, nb);
}

void* Repl_worker(void* arg) {
    auto* prepl = static_cast<REPL_STATE*>(arg);
    Thread_datap3_set(REPL_ROLE_WORKER);
    for (;;) {
        LINK* l = Blockq_deq(&prepl->workq, SYS_WAIT_FOREVER);
        SYS_ASSERT(l != NULL);
        auto* pqd =
            reinterpret_cast<REPL_QDESCR*>(reinterpret_cast<UCHAR*>(l) - offsetof(REPL_QDESCR, work_link));
        SYS_ASSERT(pqd->code == REPL_QDESCR_CODE);
        Repl_worker_one(prepl, pqd);
    }
    return nullptr;
}

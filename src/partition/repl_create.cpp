// repl_create: replica creation. A master quorum is created with create requests to its ring neighbours;
// further replicas are added by four add-replica workers; a create request makes a replica quorum on the new
// host; the partition's objects flow to it as state objects through streams of at most 10 outstanding
// messages; the receiver ends a transfer with the create reply or the sync reply; a replica that had to wait
// for the removal of its slot's former replica is activated.
#include "partition/repl_int.h"
#include "partition/repl_rcv.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr ULONG kNFences = 2 * REPL_DEF_MAXREPLICAS;

// Where the last state object of partition qid0 to c's host went: that host's fence, else one whose objects
// are all in, else the stream's own. Quorum lock held: whoever takes the quorum over next (a removal, a reset
// of the stream's record, then a create request) finds the object fenced, and the fences of a partition
// change only under its lock (waiters just read them).
void set_xfer_fence(REPL_STATE* prepl, ULONG qid0, ULONG stream, PROT_CONN* c) {
    PROT_FENCE f;
    Prot_fence_take(c, REPL_MODNO, &f);
    auto& x = prepl->xfer_fence[qid0 % REPL_NQSLOTS];
    PROT_FENCE cur[kNFences];
    {
        Sys_spin_guard g(&x.slock);
        std::copy(std::begin(x.fence), std::end(x.fence), cur);
    }
    const ULONG host = Repl_conn_host(c);
    ULONG at = kNFences;
    for (ULONG i = 0; i < kNFences && at == kNFences; ++i)
        if (cur[i].pconn != nullptr && Repl_conn_host(cur[i].pconn) == host)
            at = i;
    for (ULONG i = 0; i < kNFences && at == kNFences; ++i)
        if (cur[i].pconn == nullptr || Prot_fence_passed(&cur[i]))
            at = i;
    if (at == kNFences)
        at = stream % kNFences;
    Sys_spin_guard g(&x.slock);
    x.fence[at] = f;
}

// How long a create request waits for an earlier stream's objects to be taken in (ms). Normally a round
// trip; a peer that does not answer for this long is being dropped, and the request goes anyway.
constexpr ULONG kFenceWaitMs = 3000;

// Before a create request of partition qid0 goes to target's host: the objects of a stream this host sent
// there earlier are taken in (or can no longer arrive). No lock held.
void await_xfer_fence(REPL_STATE* prepl, ULONG qid0, PROT_CONN* target) {
    auto& x = prepl->xfer_fence[qid0 % REPL_NQSLOTS];
    const ULONG host = Repl_conn_host(target);
    for (ULONG ms = 0;; ++ms) {
        PROT_FENCE f[kNFences];
        {
            Sys_spin_guard g(&x.slock);
            std::copy(std::begin(x.fence), std::end(x.fence), f);
        }
        bool in = true;
        for (const PROT_FENCE& e : f)
            in = in && (e.pconn == nullptr || Prot_fence_passed(&e) || Repl_conn_host(e.pconn) != host);
        if (in)
            return;
        if (ms == kFenceWaitMs) {
            REPL_TRACE(0, "Tr [rep-xf 0] %d %x\n", static_cast<int>(qid0), host);
            return;
        }
        Thread_sleep(1);
    }
}

// Sends a create request after the fence wait, unless its record was reset meanwhile (a failed host, a
// removal): the reset could not cancel a request not yet handed to the transport, and sent now it would
// make a replica quorum on the target that no master finishes. No lock held.
void send_create(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_RSTATE* prs, PROT_SNDMSG* m) {
    bool mine;
    {
        Repl_guard q(&pqd->slock);
        mine = prs->psndmsg == m;
    }
    if (mine) {
        SYS_ASSERT(Repl_send(prepl, m, 0, 0) == 1);
        return;
    }
    REPL_TRACE(0, "Tr [rep-xf 1] %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(prs->index));
    auto* h = static_cast<REPL_OBJ_HDR*>(m->bufp);
    Prot_free_sndmsg(prepl->pprot, m);
    Repl_msgbuf_free(prepl, Repl_msgbuf_of(h));
}

void free_msg(REPL_STATE* prepl, PROT_RCVMSG* pmsg) {
    Prot_free_rcvmsg(prepl->pprot, pmsg, 70);
}

// A create request from a message buffer: the sender's coordinates, the master's update id.
REPL_MSGBUF* create_msg(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_UID update_id, UCHAR pending) {
    REPL_MSGBUF* pmb = Repl_msgbuf_get(prepl);
    REPL_OBJ_HDR* h = &pmb->hdr;
    Repl_fill_data_src(prepl, pqd, h, REPL_QCREATE_REQ, update_id);
    h->data.master_req = 1;
    h->data.more = pending;
    h->data.has_data = 1;
    return pmb;
}

void name_new_replica(REPL_OBJ_HDR* h, ULONG j, PROT_CONN* pconn) {
    ULONG port = 0;
    h->data.slv_host[j] = Prot_get_host(pconn, &port);
    h->data.slv_port[j] = static_cast<USHORT>(port);
    h->data.slv_rpepoch[j] = 0;
    h->data.slv_qepoch[j] = 0;
    h->data.slv_pqdescr[j] = 0;
}

// A replica record that starts receiving the partition's state.
PROT_SNDMSG* start_creating(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_RSTATE* prs, PROT_CONN* pconn,
                            REPL_MSGBUF* pmb, ULONG aw_index, UCHAR permit, UCHAR pending) {
    Repl_replica_reset(prepl, prs);
    prs->status = REPL_REPLICA_CREATE;
    prs->sync_status = REPL_SYNC_SYNC;
    prs->pconn = pconn;
    prs->out_of_date = aw_index < REPL_DEF_MAX_ADD_WRKRS ? 1 : 0;
    prs->sending_state = 1;
    prs->sending_for_add = aw_index < REPL_DEF_MAX_ADD_WRKRS ? 1 : 0;
    prs->add_permit = permit;
    prs->add_notified = 0;
    prs->pending = pending;
    prs->aw_index = aw_index;
    prs->msg_state = 6;
    PROT_SNDMSG* m = Repl_sndmsg(prepl, &pmb->hdr, REPL_DATA_LEN, pconn, prs, REPL_MODNO);
    prs->psndmsg = m;
    return m;
}

bool is_replica_host(REPL_QDESCR* pqd, ULONG host, ULONG max_replicas) {
    for (ULONG i = 0; i < max_replicas; ++i)
        if (pqd->rem_state[i].status != REPL_REPLICA_NULL && Repl_conn_host(pqd->rem_state[i].pconn) == host)
            return true;
    return false;
}

} // namespace

// ---- master quorum creation ---------------------------------------------------------------------------

REPL_QDESCR* Repl_quorum_create(REPL_STATE* prepl, void* ppd, ULONG qid0, ULONG qid1) {
    REPL_CHECK_STATE(prepl);
    SYS_ASSERT(qid0 < REPL_NQSLOTS);
    if (prepl->lcl_stopping)
        return nullptr;
    REPL_QDESCR* pqd;
    {
        Repl_guard d(&prepl->qd_slock);
        if (Repl_qdescr_lookup(prepl, qid0) != nullptr) {
            REPL_TRACE(0, "Tr [rep-qcr0] %x %x %x\n", prepl->host_id, qid0, qid1);
            return nullptr;
        }
        pqd = Repl_qdescr_alloc(prepl, qid0, qid1);
    }
    Repl_guard q(&pqd->slock);
    PROT_SNDMSG* sends[REPL_DEF_MAXREPLICAS] = {};
    ULONG nsends = 0;
    {
        Repl_guard g(&prepl->repl_slock);
        pqd->authoritative = 0;
        pqd->ppd = ppd;
        PROT_CONN* targets[REPL_DEF_MAXREPLICAS] = {prepl->s0_pconn,
                                                    prepl->max_replicas == 2 ? prepl->p0_pconn : nullptr};
        REPL_MSGBUF* msgs[REPL_DEF_MAXREPLICAS] = {};
        for (ULONG i = 0; i < REPL_DEF_MAXREPLICAS; ++i) {
            if (!targets[i])
                continue;
            msgs[i] = create_msg(prepl, pqd, REPL_NULL_UID, 0);
            for (ULONG j = 0; j < REPL_DEF_MAXREPLICAS; ++j) {
                if (targets[j])
                    name_new_replica(&msgs[i]->hdr, j, targets[j]);
                else
                    msgs[i]->hdr.data.slv_host[j] = 0;
            }
        }
        for (ULONG i = 0; i < REPL_DEF_MAXREPLICAS; ++i) {
            if (!targets[i]) {
                Repl_replica_reset(prepl, &pqd->rem_state[i]);
                continue;
            }
            pqd->nslaves++;
            pqd->nactive++;
            sends[nsends++] = start_creating(prepl, pqd, &pqd->rem_state[i], targets[i], msgs[i],
                                             REPL_DEF_MAX_ADD_WRKRS, 0, 0);
        }
        pqd->master = 1;
        Repl_q_append(prepl, &prepl->qdescr_masterq, pqd);
    }
    pqd->read_only = 0;
    if (nsends > 0) {
        pqd->status = REPL_QUORUM_CREATE;
        q.unlock();
        for (ULONG k = 0; k < nsends; ++k) {
            await_xfer_fence(prepl, qid0, sends[k]->pconn);
            send_create(prepl, pqd, static_cast<REPL_RSTATE*>(sends[k]->user), sends[k]);
        }
        return pqd;
    }
    pqd->status = REPL_QUORUM_READY;
    const REPL_UID u = pqd->update_id;
    q.unlock();
    Repl_raise(prepl, pqd, REPL_CB_MASTER_CREATED, u, nullptr, 0, nullptr);
    Repl_raise(prepl, pqd, REPL_CB_READY, u, nullptr, 0, nullptr);
    return pqd;
}

// ---- add requests and the add-replica workers ---------------------------------------------------------

void Repl_enq_add_req(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG index, PROT_CONN* pconn) {
    REPL_CHECK_QD(pqd);
    SYS_ASSERT(index <= prepl->max_replicas || index == NULL_REPL_INDEX);
    Repl_guard q(&pqd->slock);
    if (pqd->status == REPL_QUORUM_NULL)
        return;
    pqd->enq_add_index = index;
    pqd->enq_add_pconn = pconn;
    // A partition that prepares a move already sends its requests to the target, which takes them only once
    // it is master: its add goes before the adds of partitions that keep taking updates meanwhile, also when
    // an add of its own (a change of its replica) was already queued behind them.
    if (pqd->add_enq && pqd->move_host && Blockq_unlink(&prepl->addq, &pqd->add_link) == 1)
        pqd->add_enq = 0;
    if (!pqd->add_enq) {
        pqd->add_enq = 1;
        if (pqd->move_host)
            Blockq_enq_first(&prepl->addq, &pqd->add_link);
        else
            Blockq_enq(&prepl->addq, &pqd->add_link);
    }
}

namespace {

struct Add_req {
    REPL_AWINFO* aw;
    REPL_QDESCR* pqd;
    ULONG index;
    PROT_CONN* pconn;
    bool permit;
};

void give_up(REPL_STATE* prepl, Add_req& r) {
    if (r.permit) {
        Sem_signal(&prepl->add_sem);
        r.permit = false;
    }
}

// Steps 3 and 4: reasons to give up or to postpone; true when the add goes on. Quorum lock held.
bool add_may_go_on(REPL_STATE* prepl, Add_req& r) {
    REPL_QDESCR* pqd = r.pqd;
    const ULONG q = pqd->qid0;
    if (pqd->status == REPL_QUORUM_NULL || (r.pconn && Prot_conn_disabled(prepl->pprot, r.pconn)) ||
        !pqd->master || pqd->moving) {
        give_up(prepl, r);
        return false;
    }
    if (pqd->nslaves >= prepl->max_replicas) {
        REPL_DTRACE("Repl_quorum_add_replica: q %d no slots available\n", static_cast<int>(q));
        give_up(prepl, r);
        return false;
    }
    if (pqd->move_host && (!r.pconn || Repl_conn_host(r.pconn) != pqd->move_host)) {
        REPL_TRACE(0, "Tr [rep-qad 0] %s\n", Sys_ipstr(pqd->move_host));
        give_up(prepl, r);
        return false;
    }
    bool promoting = false;
    for (ULONG i = 0; i < prepl->max_replicas; ++i)
        promoting = promoting || pqd->rem_state[i].status == REPL_REPLICA_PROMOTE;
    const bool busy = pqd->status == REPL_QUORUM_CREATE || pqd->status == REPL_QUORUM_UPDATE ||
                      (pqd->status == REPL_QUORUM_PENDING && pqd->update_id != pqd->cur_upd_id);
    if (busy || promoting) {
        if (busy)
            REPL_DTRACE("Repl_quorum_add_replica: h %x postponed due to create/update; stat = %d\n",
                        prepl->host_id, static_cast<int>(pqd->status));
        else
            REPL_DTRACE("Repl_quorum_add_replica: h %x postponed due to promoting\n", prepl->host_id);
        pqd->add_req = 1;
        pqd->add_pconn = r.pconn;
        pqd->add_index = r.index;
        give_up(prepl, r);
        return false;
    }
    return true;
}

// Step 5: the target, the given connection or a neighbour that holds no replica yet.
PROT_CONN* add_target(REPL_STATE* prepl, Add_req& r) {
    REPL_QDESCR* pqd = r.pqd;
    PROT_CONN* c = r.pconn;
    if (!c) {
        Repl_guard g(&prepl->repl_slock);
        if (prepl->s0_pconn && !is_replica_host(pqd, Repl_conn_host(prepl->s0_pconn), prepl->max_replicas))
            c = prepl->s0_pconn;
        else if (prepl->max_replicas == 2 && prepl->p0_pconn &&
                 !is_replica_host(pqd, Repl_conn_host(prepl->p0_pconn), prepl->max_replicas))
            c = prepl->p0_pconn;
    }
    if (!c) {
        REPL_DTRACE("Repl_quorum_add_replica: q %d no replicas needed\n", static_cast<int>(pqd->qid0));
        return nullptr;
    }
    if (is_replica_host(pqd, Repl_conn_host(c), prepl->max_replicas) ||
        (pqd->move_host && is_replica_host(pqd, pqd->move_host, prepl->max_replicas)))
        return nullptr;
    return c;
}

ULONG add_slot(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG index) {
    if (index != NULL_REPL_INDEX)
        return index < prepl->max_replicas && pqd->rem_state[index].status == REPL_REPLICA_NULL
                   ? index
                   : NULL_REPL_INDEX;
    for (ULONG i = 0; i < prepl->max_replicas; ++i)
        if (pqd->rem_state[i].status == REPL_REPLICA_NULL)
            return i;
    return NULL_REPL_INDEX;
}

// Step 8: the worker waits until the create request was delivered or failed, or gives the replica up.
void await_create(REPL_STATE* prepl, Add_req& r, REPL_RSTATE* prs, PROT_CONN* target) {
    REPL_QDESCR* pqd = r.pqd;
    const ULONG me = r.aw->index;
    bool done = false;
    for (int round = 0; round < 10 && !done; ++round) {
        if (Event_wait(&r.aw->event, static_cast<int>(prepl->aw_round_ms)) == 1)
            done = true;
        Repl_guard q(&pqd->slock);
        done = done || prs->aw_index != me;
    }
    bool kind4 = false;
    {
        Repl_guard q(&pqd->slock);
        if (!done && prs->aw_index == me) {
            REPL_TRACE(0, "Tr [rep-aw 0] %d\n", static_cast<int>(pqd->qid0));
            prs->aw_index = REPL_DEF_MAX_ADD_WRKRS;
            // The replica never answered: it leaves the quorum's counts with its record.
            Repl_quorum_clear_replica(prepl, pqd, prs->index);
            return;
        }
        if (prs->sending_for_add && !prs->add_notified && prs->status == REPL_REPLICA_CREATE &&
            prs->pconn == target) {
            prs->add_notified = 1;
            kind4 = true;
        }
    }
    if (kind4)
        Repl_raise(prepl, pqd, REPL_CB_SUPPLY_FULL, REPL_NULL_UID, nullptr, prs->index, nullptr);
}

// Quorum lock held on entry; released on every path.
// An add that gives up while it was to replace a replica that keeps its copy meanwhile puts that replica
// back (and the quorum is ready again).
void add_given_up(REPL_STATE* prepl, REPL_QDESCR* pqd, Repl_guard& q) {
    if (pqd->status == REPL_QUORUM_NULL || !pqd->master || !Repl_change_undo(prepl, pqd))
        return;
    bool k7 = false;
    Repl_make_ready_if_all(prepl, pqd, &k7);
    const REPL_UID u = pqd->update_id;
    q.unlock();
    if (k7)
        Repl_raise(prepl, pqd, REPL_CB_READY, u, nullptr, 0, nullptr);
    Repl_queue_work(prepl, pqd);
}

void Repl_quorum_add_replica(REPL_STATE* prepl, Add_req& r, Repl_guard& q) {
    REPL_QDESCR* pqd = r.pqd;
    if (!Repl_start_waiting_change(prepl, pqd, r.index, r.pconn)) {
        REPL_DTRACE("Repl_quorum_add_replica: q %d change postponed; stat = %d\n",
                    static_cast<int>(pqd->qid0), static_cast<int>(pqd->status));
        pqd->add_req = 1;
        pqd->add_pconn = r.pconn;
        pqd->add_index = r.index;
        give_up(prepl, r);
        return;
    }
    if (!add_may_go_on(prepl, r)) {
        add_given_up(prepl, pqd, q);
        return;
    }
    PROT_CONN* target = add_target(prepl, r);
    const ULONG slot = target ? add_slot(prepl, pqd, r.index) : NULL_REPL_INDEX;
    if (!target || slot == NULL_REPL_INDEX) {
        if (target)
            REPL_DTRACE("Repl_quorum_add_replica: q %d no slots available\n", static_cast<int>(pqd->qid0));
        give_up(prepl, r);
        add_given_up(prepl, pqd, q);
        return;
    }
    UCHAR pending = pqd->zomb_state[slot].status == REPL_REPLICA_REMOVE ? 1 : 0;
    if (pending)
        REPL_DTRACE("Repl_quorum_add_replica: q %d make new host pending; index = %d\n",
                    static_cast<int>(pqd->qid0), static_cast<int>(slot));
    REPL_MSGBUF* pmb = create_msg(prepl, pqd, pqd->update_id, pending);
    for (ULONG j = 0; j < REPL_DEF_MAXREPLICAS; ++j) {
        if (j < prepl->max_replicas && pqd->rem_state[j].status != REPL_REPLICA_NULL)
            Repl_fill_data_slot(&pmb->hdr, j, &pqd->rem_state[j]);
        else
            pmb->hdr.data.slv_host[j] = 0;
    }
    name_new_replica(&pmb->hdr, slot, target);
    if (pqd->nactive == 0)
        pqd->read_only = 0;
    pqd->nslaves++;
    pqd->nactive++;
    REPL_RSTATE* prs = &pqd->rem_state[slot];
    // A signal left over from an earlier request must not end this wait early.
    Event_wait(&r.aw->event, 0);
    PROT_SNDMSG* m = start_creating(prepl, pqd, prs, target, pmb, r.aw->index, r.permit ? 1 : 0, pending);
    r.permit = false; // held by the record from now on
    REPL_DTRACE("Repl_quorum_add_replica: q %d add replica to h %s\n", static_cast<int>(pqd->qid0),
                Sys_ipstr(Repl_conn_host(target)));
    pqd->add_req = 0;
    pqd->add_pconn = nullptr;
    pqd->add_index = NULL_REPL_INDEX;
    SYS_ASSERT(pqd->nactive > 0 && pqd->nready < pqd->nactive);
    const bool was_ready = pqd->status == REPL_QUORUM_READY;
    pqd->status = REPL_QUORUM_PENDING;
    const REPL_UID u = pqd->update_id;
    // Held until the wait for the create request is over: released meanwhile, it is not reused before.
    pqd->nhold++;
    q.unlock();
    if (was_ready)
        Repl_raise(prepl, pqd, REPL_CB_NOT_READY, u, nullptr, 0, nullptr);
    REPL_DTRACE("Repl_quorum_add_replica %d: send create msg to h %s\n", static_cast<int>(pqd->qid0),
                Sys_ipstr(Repl_conn_host(target)));
    await_xfer_fence(prepl, pqd->qid0, target);
    send_create(prepl, pqd, prs, m);
    await_create(prepl, r, prs, target);
    q.lock();
    SYS_ASSERT(pqd->nhold > 0);
    pqd->nhold--;
    Repl_qdescr_let_go(prepl, pqd);
}

} // namespace

void* Repl_add_worker(void* arg) {
    auto* aw = static_cast<REPL_AWINFO*>(arg);
    REPL_STATE* prepl = aw->prepl;
    Thread_datap3_set(REPL_ROLE_WORKER);
    for (;;) {
        LINK* l = Blockq_deq(&prepl->addq, SYS_WAIT_FOREVER);
        SYS_ASSERT(l != NULL);
        auto* pqd =
            reinterpret_cast<REPL_QDESCR*>(reinterpret_cast<UCHAR*>(l) - offsetof(REPL_QDESCR, add_link));
        REPL_CHECK_QD(pqd);
        Add_req r{aw, pqd, NULL_REPL_INDEX, nullptr, false};
        // Only a permit that was taken is given back later: a wait that ends without one goes on without it.
        r.permit = Sem_wait(&prepl->add_sem, static_cast<int>(prepl->aw_permit_ms)) == 1;
        Repl_guard q(&pqd->slock);
        r.index = pqd->enq_add_index;
        r.pconn = pqd->enq_add_pconn;
        pqd->add_enq = 0;
        pqd->enq_add_index = NULL_REPL_INDEX;
        pqd->enq_add_pconn = nullptr;
        if (pqd->status == REPL_QUORUM_NULL) {
            // Released while it waited for this worker.
            give_up(prepl, r);
            Repl_qdescr_let_go(prepl, pqd);
            continue;
        }
        Repl_quorum_add_replica(prepl, r, q);
    }
    return nullptr;
}

// ---- create request (new replica) ---------------------------------------------------------------------

namespace {

// A create request names this host in exactly one slot.
bool create_slot(const REPL_OBJ_HDR* h, ULONG host, ULONG max_replicas, ULONG* pi) {
    ULONG n = 0;
    for (ULONG j = 0; j < max_replicas; ++j)
        if (h->data.slv_host[j] == host) {
            *pi = j;
            ++n;
        }
    return n == 1;
}

// The partition's former replica quorum is replaced, or its removal by the receiver thread awaited. ref:
// the quorum's reference when it was looked up. Another thread may have released it before its lock was
// taken here: it is then no longer the partition's, and nothing is left to replace (taking it off the
// replica queue again would find it on none).
void replace_old(REPL_STATE* prepl, REPL_QDESCR* old, ULONGLONG ref, const REPL_OBJ_HDR* h) {
    Repl_guard q(&old->slock);
    if (Repl_qdescr_ref(old) != ref || Repl_qdescr_lookup(prepl, h->qid0) != old) {
        REPL_TRACE(0, "Tr [rep-rcb 0b] %d\n", static_cast<int>(h->qid0));
        return;
    }
    const REPL_RSTATE* mst =
        old->mst_index < REPL_DEF_MAXREPLICAS ? &old->rem_state[old->mst_index] : nullptr;
    REPL_TRACE(0, "Tr [rep-rcb 0] %x %d %d %d %d %d %d %d h %s\n",
               static_cast<unsigned>(Repl_qdescr_ref(old)), static_cast<int>(old->qid0), old->remove_rcvd,
               static_cast<int>(old->status), static_cast<int>(old->nslaves),
               static_cast<int>(old->mst_index), static_cast<int>(old->rem_index),
               mst ? static_cast<int>(mst->status) : -1, Sys_ipstr(h->prot_hdr.comm_hdr.src_host));
    if (old->status == REPL_SLAVE_READY && mst && mst->pconn)
        REPL_TRACE(0, "Tr [rep-rcb 1] %x %x\n", static_cast<unsigned>(Repl_qdescr_ref(old)),
                   Repl_conn_host(mst->pconn));
    if (old->remove_rcvd || !old->remove_pending) {
        old->remove_rcvd = 0;
        old->remove_pending = 1;
        SYS_ASSERT(!old->master);
        Repl_q_unlink(prepl, old, &prepl->qdescr_slaveq);
        const REPL_UID u = old->update_id;
        q.unlock();
        Repl_raise(prepl, old, REPL_CB_REMOVED, u, nullptr, 0, nullptr);
        Repl_qdescr_free(prepl, old);
        if (prepl->src_lv)
            REPL_DTRACE("Remove req on create: check leave ready: started %d empty %d leaving %d\n", 1,
                        Queue_empty(&prepl->qdescr_slaveq) ? 1 : 0, prepl->src_lv);
        Repl_check_leave_done(prepl);
    } else {
        REPL_TRACE(0, "Tr [rep-rcb 2a] %x\n", static_cast<unsigned>(Repl_qdescr_ref(old)));
        const ULONGLONG ref = Repl_qdescr_ref(old);
        for (ULONG n = 0; old->remove_pending && Repl_qdescr_ref(old) == ref; ++n) {
            SYS_ASSERT(n <= REPL_LOOP_MAX);
            q.unlock();
            Thread_sleep(10);
            q.lock();
        }
    }
}

} // namespace

void Repl_rcv_create_req(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h) {
    ULONG i = 0;
    if (!h->data.master_req || !h->data.has_data || h->data.data_len < REPL_DATA_LEN ||
        !h->data.mst_rpepoch || !h->data.mst_pqdescr || !h->data.mst_qepoch ||
        !create_slot(h, prepl->host_id, prepl->max_replicas, &i)) {
        REPL_TRACE(0, "Tr [rep-rcb6] %d %x\n", static_cast<int>(h->qid0), h->prot_hdr.comm_hdr.src_host);
        free_msg(prepl, pmsg);
        return;
    }
    REPL_DTRACE("Repl_hdl_rcv_cb: create req  for q %d from h %s\n", static_cast<int>(h->qid0),
                Sys_ipstr(h->prot_hdr.comm_hdr.src_host));
    Repl_lock(&prepl->qd_slock);
    REPL_QDESCR* old = Repl_qdescr_lookup(prepl, h->qid0);
    if (old) {
        if (old->master) {
            // This host masters the partition: a create request for it comes from a host that lost track.
            Repl_unlock(&prepl->qd_slock);
            REPL_TRACE(0, "Tr [rep-rcb7] %d %x\n", static_cast<int>(h->qid0), h->prot_hdr.comm_hdr.src_host);
            free_msg(prepl, pmsg);
            return;
        }
        const ULONGLONG ref = Repl_qdescr_ref(old);
        Repl_unlock(&prepl->qd_slock);
        replace_old(prepl, old, ref, h);
        Repl_lock(&prepl->qd_slock);
        if (Repl_qdescr_lookup(prepl, h->qid0) != nullptr) {
            Repl_unlock(&prepl->qd_slock);
            REPL_TRACE(0, "Tr [rep-rcb7] %d %x\n", static_cast<int>(h->qid0), h->prot_hdr.comm_hdr.src_host);
            free_msg(prepl, pmsg);
            return;
        }
    }
    REPL_QDESCR* pqd = Repl_qdescr_alloc(prepl, h->qid0, h->qid1);
    Repl_unlock(&prepl->qd_slock);
    {
        Repl_guard q(&pqd->slock);
        pqd->update_id = pqd->cur_upd_id = REPL_NULL_UID;
        pqd->epoch = h->data.epoch;
        pqd->status = REPL_SLAVE_RECEIVE;
        pqd->inactive = h->data.more;
        pqd->nslaves = pqd->nactive = 0;
        pqd->authoritative = 0;
        pqd->receiving_state = 1;
        pqd->read_only = 0;
        Repl_guard g(&prepl->repl_slock);
        pqd->mst_index = pqd->rem_index = i;
        for (ULONG j = 0; j < REPL_DEF_MAXREPLICAS; ++j)
            if (j != i)
                pqd->rem_state[j].status = REPL_REPLICA_NULL;
        REPL_RSTATE* prs = &pqd->rem_state[i];
        prs->status = REPL_REPLICA_READY;
        prs->master = 1;
        prs->pconn = pmsg->pconn;
        prs->rem_rpepoch = h->data.mst_rpepoch;
        prs->rem_pqdescr = h->data.mst_pqdescr;
        prs->rem_qepoch = h->data.mst_qepoch;
        prs->sync_status = REPL_SYNC_RECEIVE;
        prs->last_update_id = h->data.update_id;
        Repl_q_append(prepl, &prepl->qdescr_slaveq, pqd);
    }
    Repl_raise(prepl, pqd, REPL_CB_CREATED, 0, nullptr, 0, nullptr);
    free_msg(prepl, pmsg);
}

// ---- state objects ------------------------------------------------------------------------------------

namespace {

REPL_RSTATE* receiving_record(REPL_QDESCR* pqd) {
    for (auto& rs : pqd->rem_state)
        if (rs.status != REPL_REPLICA_NULL && rs.sync_status == REPL_SYNC_RECEIVE)
            return &rs;
    return nullptr;
}

// The host that sent a received message: its connection's, or, over a state-transfer channel, the source the
// transport took from the channel's TCP peer.
ULONG sender_of(PROT_RCVMSG* pmsg, const REPL_OBJ_HDR* h) {
    return pmsg->pconn ? Repl_conn_host(pmsg->pconn) : h->prot_hdr.comm_hdr.src_host;
}

} // namespace

void Repl_rcv_state_obj(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h) {
    const ULONG len = Repl_rcv_len(pmsg);
    ULONG i = h->data.slv_index;
    if (!h->data.has_data || h->data.data_len != len ||
        (i >= prepl->max_replicas && !Repl_rcv_own_slot(h, prepl->host_id, prepl->max_replicas, &i))) {
        REPL_TRACE(0, "Tr [rep-rcb8] %d %d %d\n", static_cast<int>(h->qid0),
                   static_cast<int>(h->data.data_len), static_cast<int>(len));
        free_msg(prepl, pmsg);
        return;
    }
    REPL_QDESCR* pqd;
    const bool named = h->data.slv_pqdescr[i] != 0;
    if (named) {
        pqd = Repl_qdescr_from_ref(prepl, h->data.slv_pqdescr[i]);
        if (!pqd) {
            REPL_DTRACE("Discard stale qstate req (2)\n");
            free_msg(prepl, pmsg);
            return;
        }
    } else {
        pqd = Repl_qdescr_lookup(prepl, h->qid0);
        if (!pqd) {
            REPL_DTRACE("Discard stale qstate req\n");
            free_msg(prepl, pmsg);
            return;
        }
        REPL_CHECK_QD(pqd);
    }
    Repl_guard q(&pqd->slock);
    if (named &&
        (pqd->qid0 != h->qid0 || (h->data.slv_qepoch[i] != 0 && h->data.slv_qepoch[i] != pqd->qepoch))) {
        REPL_DTRACE("Discard stale qstate req %d %d\n", static_cast<int>(pqd->qepoch),
                    static_cast<int>(h->data.slv_qepoch[i]));
        q.unlock();
        free_msg(prepl, pmsg);
        return;
    }
    REPL_RSTATE* prs = receiving_record(pqd);
    if (!pqd->receiving_state || !prs) {
        q.unlock();
        free_msg(prepl, pmsg);
        return;
    }
    // A state stream is taken only from the host this quorum receives from.
    const ULONG src = sender_of(pmsg, h);
    if (src == 0 || Repl_conn_host(prs->pconn) != src) {
        REPL_TRACE(0, "Tr [rep-rcb9] %d %x %x\n", static_cast<int>(pqd->qid0), src,
                   Repl_conn_host(prs->pconn));
        q.unlock();
        free_msg(prepl, pmsg);
        return;
    }
    const REPL_UID u = h->data.update_id;
    const bool tport = (pmsg->prot_hdr.flags & PROT_MSG_TPOOL_FLAG) != 0;
    // An older id is a repeat and goes; the same id passes: the chunks of a partition's Redis-protocol data
    // follow its support object under that object's id (applying an object twice changes nothing).
    if (!(tport || REPL_UID_LE(pqd->update_id, u) || !h->data.more)) {
        q.unlock();
        free_msg(prepl, pmsg);
        return;
    }
    pqd->update_id = pqd->cur_upd_id = u;
    prs->last_update_id = u;
    q.unlock();
    Repl_raise(prepl, pqd, REPL_CB_STATE_OBJ, u, h, h->data.data_len, nullptr);
}

int Repl_quorum_send_state(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG stream, REPL_UID update_id, UCHAR last,
                           REPL_OBJ_HDR* pstate, ULONG len, ULONG extra, UCHAR use_tpool) {
    REPL_CHECK_STATE(prepl);
    REPL_CHECK_QD(pqd);
    if (prepl->lcl_stopping)
        return 1;
    SYS_ASSERT(stream < prepl->max_replicas && len >= REPL_DATA_LEN && pstate != NULL);
    Repl_guard q(&pqd->slock);
    REPL_RSTATE* prs = &pqd->rem_state[stream];
    if (!prs->sending_state) {
        if (!use_tpool && prs->nslots < REPL_DEF_MAX_STATE_MSG)
            prs->nslots++;
        return -1;
    }
    ULONG k = REPL_DEF_MAX_STATE_MSG;
    if (!use_tpool) {
        SYS_ASSERT(prs->nslots < REPL_DEF_MAX_STATE_MSG);
        for (ULONG n = 0, j = prs->last_index; n < REPL_DEF_MAX_STATE_MSG;
             ++n, j = (j + 1) % REPL_DEF_MAX_STATE_MSG)
            if (prs->state_psndmsg[j] == nullptr) {
                k = j;
                break;
            }
        SYS_ASSERT(k < REPL_DEF_MAX_STATE_MSG);
    }
    SYS_ASSERT(prs->status != REPL_REPLICA_NULL && prs->sync_status == REPL_SYNC_SYNC &&
               prs->pconn != nullptr);
    REPL_UID uid = update_id;
    const bool later = REPL_UID_LT(update_id, pqd->update_id);
    if (last) {
        SYS_ASSERT(REPL_UID_LE(update_id, pqd->update_id));
        uid = later ? pqd->update_id : update_id;
    }
    REPL_DTRACE("Repl send state: last %d uid %d pqd uid %d LT %d\n", last, static_cast<int>(uid),
                static_cast<int>(pqd->update_id), later ? 1 : 0);
    Repl_fill_data_src(prepl, pqd, pstate, REPL_QSTATE_OBJ, uid);
    for (ULONG j = 0; j < REPL_DEF_MAXREPLICAS; ++j)
        pstate->data.slv_host[j] = 0;
    Repl_fill_data_slot(pstate, stream, prs);
    if (prepl->extra_state)
        pstate->qid1 = extra;
    pstate->unused = 0;
    pstate->data.slv_index = stream;
    pstate->data.master_req = 1;
    pstate->data.more = last ? 0 : 1;
    pstate->data.has_data = 1;
    pstate->data.ref_count = 1;
    pstate->data.data_len = len;
    // A stream takes the partition's connection slot, as its updates do afterwards: the replica takes them
    // in order on one connection thread, and the streams of different partitions spread over the slots'
    // threads instead of queueing behind each other on the neighbour's own connection. The create request
    // that opens the stream is acknowledged only once the replica has taken it in (Repl_init), so no state
    // object can get there first.
    PROT_CONN* c = use_tpool || !prepl->cslot_map
                       ? prs->pconn
                       : Repl_slot_conn(prepl, prs, prepl->cslot_map[pqd->qid0 % REPL_NQSLOTS]);
    PROT_SNDMSG* m = Repl_sndmsg(prepl, pstate, len, c, prs, REPL_MODNO);
    if (use_tpool) {
        // The channel carries its own flow control: the slot reserved for this object is given back at once,
        // or a stream of more than ten objects would wait for slots that never come back.
        if (prs->nslots < REPL_DEF_MAX_STATE_MSG)
            prs->nslots++;
        m->tport = 1;
        m->status = pqd->qid0 % PROT_DEF_NTPSENDERS;
        m->flush = last;
        if (REPL_UID_LT(prs->last_sent, uid))
            prs->last_sent = uid;
        if (Repl_send(prepl, m, 0, 0) != 1) {
            Prot_free_sndmsg(prepl->pprot, m);
            return -1;
        }
        return 1;
    }
    prs->state_psndmsg[k] = m;
    prs->last_sent = uid;
    if (Repl_send(prepl, m, 0, 0) != 1) {
        prs->state_psndmsg[k] = nullptr;
        prs->nslots++;
        Prot_free_sndmsg(prepl->pprot, m);
        return -1;
    }
    prs->last_index = (k + 1) % REPL_DEF_MAX_STATE_MSG;
    set_xfer_fence(prepl, pqd->qid0, stream, c);
    return 1;
}

int Repl_quorum_stream_reserve(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG stream) {
    REPL_CHECK_QD(pqd);
    SYS_ASSERT(stream < prepl->max_replicas);
    Repl_guard q(&pqd->slock);
    REPL_RSTATE* prs = &pqd->rem_state[stream];
    if (!prs->sending_state)
        return 0;
    if (prs->nslots == 0) {
        REPL_TRACE(0, "Tr [rep-qsr]\n");
        SYS_ASSERT(FALSE);
    }
    prs->nslots--;
    return 1;
}

ULONG Repl_quorum_stream_num_avail(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG stream) {
    REPL_CHECK_QD(pqd);
    SYS_ASSERT(stream < prepl->max_replicas);
    Repl_guard q(&pqd->slock);
    REPL_RSTATE* prs = &pqd->rem_state[stream];
    return prs->sending_state ? prs->nslots : 0;
}

// ---- end of a transfer (receiver) ---------------------------------------------------------------------

PROT_SNDMSG* Repl_create_rpy_msg(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_RSTATE* prs, UCHAR accepted) {
    REPL_MSGBUF* pmb = Repl_build_rpy(prepl, pqd, REPL_QCREATE_RPY, prs, 0, accepted, pqd->update_id);
    pmb->hdr.rpy.slv_index = pqd->rem_index;
    return Repl_sndmsg(prepl, &pmb->hdr, REPL_RPY_LEN, prs->pconn, prs, REPL_MODNO);
}

namespace {

PROT_SNDMSG* end_first_transfer(REPL_STATE* prepl, REPL_QDESCR* pqd) {
    pqd->status = pqd->inactive ? REPL_SLAVE_INACTIVE : REPL_SLAVE_READY;
    SYS_ASSERT(!pqd->master && pqd->rem_index < prepl->max_replicas);
    REPL_RSTATE* prs = &pqd->rem_state[pqd->rem_index];
    SYS_ASSERT(prs->status != REPL_REPLICA_NULL && prs->pconn && prs->rem_rpepoch && prs->rem_pqdescr &&
               prs->rem_qepoch && prs->sync_status == REPL_SYNC_RECEIVE);
    if (prs->last_update_id != pqd->update_id)
        REPL_TRACE(0, "Tr [rep-nor 0] %d %d %d\n", static_cast<int>(pqd->qid0),
                   static_cast<int>(prs->last_update_id), static_cast<int>(pqd->update_id));
    prs->sync_status = REPL_SYNC_NORMAL;
    prs->out_of_date = 0;
    prs->msg_state = 7;
    REPL_DTRACE("Repl_quorum_notify_obj_rcv: send create reply with uid %d\n",
                static_cast<int>(pqd->update_id));
    return Repl_create_rpy_msg(prepl, pqd, prs, 0);
}

PROT_SNDMSG* end_resync(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_UID update_id, bool* k7) {
    const ULONG st = pqd->status;
    SYS_ASSERT(st == REPL_QUORUM_PENDING || st == REPL_SLAVE_INACTIVE || st == REPL_SLAVE_READY ||
               st == REPL_SLAVE_PENDING);
    REPL_RSTATE* prs = receiving_record(pqd);
    if (!prs)
        return nullptr;
    if (REPL_UID_LT(update_id, prs->last_update_id))
        REPL_TRACE(0, "Tr [rep-nor 1] %d %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(update_id),
                   static_cast<int>(prs->last_update_id));
    prs->last_update_id = update_id;
    prs->sync_status = REPL_SYNC_NORMAL;
    prs->out_of_date = 0;
    prs->msg_state = 8;
    if (prs->status == REPL_REPLICA_PAUSED) {
        prs->status = REPL_REPLICA_READY;
        pqd->nready++;
    }
    if (!pqd->master) {
        if (pqd->status == REPL_SLAVE_PENDING)
            pqd->status = pqd->inactive ? REPL_SLAVE_INACTIVE : REPL_SLAVE_READY;
    } else {
        pqd->rcv_retries = 0;
        if (prs->status == REPL_REPLICA_READY)
            Repl_make_ready_if_all(prepl, pqd, k7);
    }
    REPL_DTRACE("Repl_quorum_notify_obj_rcv: send qsync reply with uid %d\n",
                static_cast<int>(pqd->update_id));
    REPL_MSGBUF* pmb = Repl_build_rpy(prepl, pqd, REPL_QSYNC_RPY, prs, 0, 0, pqd->update_id);
    return Repl_sndmsg(prepl, &pmb->hdr, REPL_RPY_LEN, prs->pconn, prs, REPL_MODNO);
}

} // namespace

void Repl_quorum_notify_obj_received(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_UID update_id) {
    REPL_CHECK_STATE(prepl);
    REPL_CHECK_QD(pqd);
    REPL_DTRACE("Repl_quorum_notify_obj_received: h %x; start, pqd %x id %d u %d q: u %d stat %s\n",
                prepl->host_id, static_cast<unsigned>(Repl_qdescr_ref(pqd)), static_cast<int>(pqd->qid0),
                static_cast<int>(update_id), static_cast<int>(pqd->update_id),
                pqd->status < 9 ? repl_q_str[pqd->status] : "?");
    Repl_guard q(&pqd->slock);
    if (!pqd->receiving_state)
        return; // the transfer was ended meanwhile (the quorum was replaced or promoted)
    pqd->receiving_state = 0;
    bool k7 = false;
    PROT_SNDMSG* m = pqd->status == REPL_SLAVE_RECEIVE ? end_first_transfer(prepl, pqd)
                                                       : end_resync(prepl, pqd, update_id, &k7);
    const REPL_UID u = pqd->update_id;
    q.unlock();
    if (m)
        SYS_ASSERT(Repl_send(prepl, m, 0, 0) == 1);
    if (k7) {
        Repl_raise(prepl, pqd, REPL_CB_READY, u, nullptr, 0, nullptr);
        Repl_queue_work(prepl, pqd);
    }
}

namespace {

// A master that could not keep an object its replica sent: the replica alone holds that object, so it is
// neither dropped nor made ready. The master takes back the epoch and update id it had before it took the
// replica's (the replica then still looks ahead of it, and the objects it sends again are no repeats here),
// and asks the replica again after a pause, in which a shortage of room may pass. Once the retries are
// spent it waits as before: the partition stays not ready until its host restarts and the replica, which
// holds everything, takes the partition over. Quorum lock held.
void retry_later(REPL_QDESCR* pqd, REPL_RSTATE* prs) {
    if (pqd->status != REPL_QUORUM_PENDING || pqd->pupdate != nullptr || prs->status != REPL_REPLICA_PAUSED)
        return;
    pqd->epoch = pqd->rcv_epoch;
    pqd->update_id = pqd->cur_upd_id = pqd->rcv_uid;
    const bool again = pqd->rcv_retries < REPL_RCV_MAX_RETRIES;
    REPL_TRACE(0, "Tr [rep-nof 2] %d %d %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(prs->index),
               static_cast<int>(pqd->rcv_retries), again ? 1 : 0);
    if (again)
        __atomic_store_n(&pqd->rcv_retry_wait, REPL_RCV_RETRY_CHECKS, __ATOMIC_RELEASE);
}

} // namespace

void Repl_quorum_notify_obj_failed(REPL_STATE* prepl, REPL_QDESCR* pqd, bool kept_all) {
    REPL_CHECK_STATE(prepl);
    REPL_CHECK_QD(pqd);
    Repl_guard q(&pqd->slock);
    if (!pqd->receiving_state)
        return;
    pqd->receiving_state = 0;
    REPL_TRACE(0, "Tr [rep-nof 0] %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(pqd->status));
    const bool first = pqd->status == REPL_SLAVE_RECEIVE;
    REPL_RSTATE* prs = nullptr;
    if (first)
        prs = pqd->rem_index < prepl->max_replicas ? &pqd->rem_state[pqd->rem_index] : nullptr;
    else
        prs = receiving_record(pqd);
    if (!prs || !prs->pconn || !prs->rem_pqdescr)
        return;
    // The sender learns that this copy is incomplete: a replica that holds it never counts as ready.
    // A master that took a replica's state after its promotion and kept all of it, but still holds objects
    // the replica does not (the replica removed them, or never had them): that replica's record would stay
    // receiving for good and the partition not ready until its host restarts. The master drops it and adds
    // it again, made anew from the master's whole store, as a replica that could not take a master's state
    // is. A master that could not keep an object keeps the replica, the only holder of that object, and asks
    // it again later.
    const bool drop = pqd->master && !first && kept_all;
    PROT_SNDMSG* m = nullptr;
    if (first) {
        m = Repl_create_rpy_msg(prepl, pqd, prs, REPL_XFER_FAILED);
    } else {
        REPL_MSGBUF* pmb =
            Repl_build_rpy(prepl, pqd, REPL_QSYNC_RPY, prs, 0, REPL_XFER_FAILED, pqd->update_id);
        m = Repl_sndmsg(prepl, &pmb->hdr, REPL_RPY_LEN, prs->pconn, drop ? nullptr : prs, REPL_MODNO);
    }
    if (drop) {
        const ULONG i = prs->index;
        REPL_TRACE(0, "Tr [rep-nof 1] %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(i));
        Repl_quorum_clear_replica(prepl, pqd, i);
    } else if (pqd->master && !first) {
        retry_later(pqd, prs);
    }
    q.unlock();
    SYS_ASSERT(Repl_send(prepl, m, 0, 0) == 1);
    if (drop)
        Repl_queue_work(prepl, pqd);
}

void Repl_quorum_retry_receive(REPL_STATE* prepl, REPL_QDESCR* pqd) {
    REPL_CHECK_STATE(prepl);
    REPL_CHECK_QD(pqd);
    if (prepl->lcl_stopping || __atomic_load_n(&pqd->rcv_retry_wait, __ATOMIC_ACQUIRE) == 0)
        return;
    Repl_guard q(&pqd->slock);
    const ULONG wait = pqd->rcv_retry_wait;
    if (wait == 0)
        return;
    __atomic_store_n(&pqd->rcv_retry_wait, wait - 1, __ATOMIC_RELEASE);
    if (wait > 1)
        return;
    // What the pause may have changed: the replica dropped (its host failed), the quorum no longer this
    // host's, or a receive or an update under way.
    REPL_RSTATE* prs = receiving_record(pqd);
    if (!pqd->master || pqd->status != REPL_QUORUM_PENDING || pqd->receiving_state || pqd->pupdate ||
        pqd->update_id != pqd->cur_upd_id || !prs || prs->status != REPL_REPLICA_PAUSED || !prs->pconn ||
        !prs->rem_pqdescr) {
        REPL_TRACE(0, "Tr [rep-rtr 1] %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(pqd->status));
        return;
    }
    pqd->rcv_retries++;
    REPL_TRACE(0, "Tr [rep-rtr 0] %d %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(prs->index),
               static_cast<int>(pqd->rcv_retries));
    // The probe of a promotion again: the replica compares, answers that it holds more, and the sync ready
    // that answer brings starts its stream anew.
    prs->sync_status = REPL_SYNC_PROBE;
    prs->msg_state = 16;
    REPL_MSGBUF* pmb = Repl_build_rpy(prepl, pqd, REPL_QPROBE, prs, 1, 5, pqd->cur_upd_id);
    pmb->hdr.rpy.slv_index = prs->index;
    PROT_CONN* c = prs->pconn;
    q.unlock();
    Repl_send_ctl(prepl, pmb, REPL_RPY_LEN, c, prs);
}

void Repl_quorum_stream_failed(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG stream) {
    REPL_CHECK_STATE(prepl);
    REPL_CHECK_QD(pqd);
    if (stream >= prepl->max_replicas)
        return;
    bool work = false;
    {
        Repl_guard q(&pqd->slock);
        REPL_RSTATE* prs = &pqd->rem_state[stream];
        if (prs->status == REPL_REPLICA_NULL || !prs->sending_state)
            return;
        REPL_TRACE(0, "Tr [rep-qsf 0] %d %d %d\n", static_cast<int>(pqd->qid0), static_cast<int>(stream),
                   static_cast<int>(pqd->master));
        if (pqd->master) {
            // The replica is dropped and, once the worker finds the slot free, created anew.
            Repl_quorum_clear_replica(prepl, pqd, stream);
            work = true;
        } else {
            prs->sending_state = 0;
        }
    }
    if (work)
        Repl_queue_work(prepl, pqd);
}

// ---- activation ---------------------------------------------------------------------------------------

PROT_SNDMSG* Repl_short_msg(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_RSTATE* prs, ULONG type) {
    REPL_MSGBUF* pmb = Repl_msgbuf_get(prepl);
    pmb->hdr.msg_type = type;
    pmb->hdr.qid0 = pqd->qid0;
    pmb->hdr.qid1 = pqd->qid1;
    pmb->hdr.shrt.rem_rpepoch = prs->rem_rpepoch;
    pmb->hdr.shrt.rem_qepoch = prs->rem_qepoch;
    pmb->hdr.shrt.rem_pqdescr = prs->rem_pqdescr;
    PROT_SNDMSG* m = Repl_sndmsg(prepl, &pmb->hdr, REPL_SHORT_LEN, prs->pconn, prs, REPL_MODNO);
    prs->psndmsg = m;
    return m;
}

void Repl_quorum_activate_replica(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG index) {
    SYS_ASSERT(index < prepl->max_replicas && pqd->status == REPL_QUORUM_PENDING);
    REPL_RSTATE* prs = &pqd->rem_state[index];
    SYS_ASSERT(prs->status == REPL_REPLICA_PENDING && prs->pending && prs->sync_status != REPL_SYNC_NULL &&
               prs->pconn);
    REPL_DTRACE("Repl_quorum_activate_replica: start index %d h %s\n", static_cast<int>(index),
                Sys_ipstr(Repl_conn_host(prs->pconn)));
    if (prs->sync_status != REPL_SYNC_NORMAL) {
        SYS_ASSERT((pqd->act_index == NULL_REPL_INDEX || pqd->act_index == index));
        pqd->act_req = 1;
        pqd->act_index = index;
        REPL_DTRACE("Repl_quorum_activate_replica for q %d: postponed due to sync status\n",
                    static_cast<int>(pqd->qid0));
        return;
    }
    if (pqd->act_index == index) {
        pqd->act_req = 0;
        pqd->act_index = NULL_REPL_INDEX;
    }
    prs->pending = 0;
    prs->status = REPL_REPLICA_ACTIVATE;
    PROT_SNDMSG* m = Repl_short_msg(prepl, pqd, prs, REPL_QACTIVATE);
    Repl_unlock(&pqd->slock);
    SYS_ASSERT(Repl_send(prepl, m, 0, 0) == 1);
    Repl_lock(&pqd->slock);
}

void Repl_rcv_activate(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h) {
    REPL_QDESCR* pqd = Repl_rcv_target(prepl, h->qid0, h->shrt.rem_pqdescr);
    if (!pqd || h->shrt.rem_rpepoch != prepl->epoch) {
        REPL_DTRACE("Discard stale activate req\n");
        free_msg(prepl, pmsg);
        return;
    }
    {
        Repl_guard q(&pqd->slock);
        if (pqd->qid0 != h->qid0 || pqd->qid1 != h->qid1 || pqd->qepoch != h->shrt.rem_qepoch) {
            REPL_DTRACE("Discard stale activate req %d %d\n", static_cast<int>(pqd->qepoch),
                        static_cast<int>(h->shrt.rem_qepoch));
        } else if (pqd->master || pqd->status != REPL_SLAVE_INACTIVE || !pqd->inactive) {
            REPL_TRACE(0, "Tr [rep-act 0] %d %d %d\n", static_cast<int>(pqd->qid0),
                       static_cast<int>(pqd->status), pqd->inactive);
        } else {
            pqd->status = REPL_SLAVE_READY;
            pqd->inactive = 0;
        }
    }
    free_msg(prepl, pmsg);
}

// repl_state: the replication layer's state: start-up and shut-down, the pools of quorum descriptors,
// message buffers and membership requests, descriptor references, the lock helpers, small accessors and
// switches, and the diagnostics.
#include "partition/repl_int.h"

#include <cstdio>
#include <vector>

const char* const repl_q_str[9] = {"nul", "cre", "upd", "rdy", "pnd", "s-ina", "s-rdy", "s-pnd", "s-rcv"};
const char* const repl_repl_str[9] = {"nul", "cre", "pnd", "act", "rdy", "upd", "rmv", "psd", "prm"};
const char* const repl_sync_str[6] = {"nul", "nrm", "prb", "syn", "rcv", "pnd"};
const char* const repl_msg_str[REPL_MSG_MAX + 1] = {
    "nul",          "qsync_rcv",    "qsync_rdy_snt", "qsync_rdy_snt2", "qrdy_rcv",     "prbrpy_snt",
    "cre_snt",      "cre_rpy_snt",  "qsyn_rpy_snt",  "cre_rpy_rcv",    "qsyn_rpy_rcv", "qsync_snt2",
    "qsync_snt3",   "unused",       "qsync_snt4",    "qsync_ready",    "prb_sent",     "upd_req_sent",
    "upd_req_rcvd", "upd_rpy_sent", "upd_rpy_rcvd",  "upd_rpy_done"};

namespace {

// ---- locks and deferred callbacks ---------------------------------------------------------------------
struct Deferred {
    REPL_STATE* prepl;
    REPL_QDESCR* pqd;
    int kind;
    REPL_UID value;
    void* phdr;
    ULONG len;
};
thread_local int tl_depth = 0;
thread_local std::vector<Deferred>* tl_deferred = nullptr;

void flush_deferred() {
    while (tl_depth == 0 && tl_deferred && !tl_deferred->empty()) {
        std::vector<Deferred> calls;
        calls.swap(*tl_deferred);
        for (auto& d : calls)
            d.prepl->upd_funcp(d.prepl->user, d.pqd, d.kind, d.value, d.phdr, d.len, nullptr);
    }
}

int default_send(PROT_STATE* pprot, PROT_SNDMSG* m, int async, UCHAR force) {
    return async ? Prot_send_msg_async(pprot, m, force) : Prot_send_msg(pprot, m);
}
int default_cancel(PROT_STATE* pprot, PROT_SNDMSG* m) {
    return Prot_cancel_msg(pprot, m, FALSE);
}

const char* q_name(ULONG s) {
    return s < 9 ? repl_q_str[s] : "?";
}
const char* r_name(ULONG s) {
    return s < 9 ? repl_repl_str[s] : "?";
}
const char* sync_name(ULONG s) {
    return s < 6 ? repl_sync_str[s] : "?";
}

void rstate_clear(REPL_RSTATE* prs, ULONG index, REPL_QDESCR* pqd) {
    memset(prs, 0, sizeof *prs);
    prs->index = index;
    prs->pqdescr = pqd;
    prs->last_update_id = REPL_NULL_UID;
    prs->last_sent = REPL_NULL_UID;
    prs->nslots = REPL_DEF_MAX_STATE_MSG;
    prs->aw_index = REPL_DEF_MAX_ADD_WRKRS;
}

void register_qdescr(REPL_STATE* prepl, REPL_QDESCR* pqd) {
    memset(pqd, 0, sizeof *pqd);
    bool ok = prepl->qd_tbl->add(pqd, &pqd->tbl_index);
    SYS_ASSERT(ok);
    Repl_qdescr_init(prepl, pqd);
}

void grow_qdescrs(REPL_STATE* prepl) {
    auto* blk = static_cast<REPL_QDESCR*>(Sys_malloc(16 * sizeof(REPL_QDESCR), REPL_ORIGIN_QDESCR));
    SYS_ASSERT(blk != NULL);
    for (int i = 0; i < 16; ++i) {
        register_qdescr(prepl, &blk[i]);
        Queue_enq(&prepl->free_qdq, &blk[i].link);
    }
}

void init_msgbuf(REPL_MSGBUF* pmb) {
    Link_init(&pmb->link);
    pmb->code = REPL_MSGBUF_CODE;
    memset(&pmb->hdr, 0, sizeof pmb->hdr);
    Prot_msghdr_init(&pmb->hdr.prot_hdr);
    pmb->hdr.unused = REPL_MSGBUF_CODE;
}

void grow_msgbufs(REPL_STATE* prepl) {
    auto* blk = static_cast<REPL_MSGBUF*>(Sys_malloc(64 * sizeof(REPL_MSGBUF), REPL_ORIGIN_MSGBUF));
    SYS_ASSERT(blk != NULL);
    for (int i = 0; i < 64; ++i) {
        init_msgbuf(&blk[i]);
        Queue_enq(&prepl->free_msgbufq, &blk[i].link);
    }
}

void init_membreq(REPL_MEMBREQ* p) {
    Link_init(&p->link);
    p->code = REPL_MEMBREQ_CODE;
    p->type = 0;
    p->host_id = 0;
    p->port = 0;
}

void grow_membreqs(REPL_STATE* prepl) {
    auto* blk = static_cast<REPL_MEMBREQ*>(Sys_malloc(16 * sizeof(REPL_MEMBREQ), REPL_ORIGIN_MEMBREQ));
    SYS_ASSERT(blk != NULL);
    for (int i = 0; i < 16; ++i) {
        init_membreq(&blk[i]);
        Queue_enq(&prepl->free_membq, &blk[i].link);
    }
}

void start_threads(REPL_STATE* prepl) {
    prepl->thrd_receiver = Thread_fork(Repl_rcvr, prepl);
    SYS_ASSERT(prepl->thrd_receiver != NULLTHREADID);
    prepl->thrd_worker = Thread_fork(Repl_worker, prepl);
    SYS_ASSERT(prepl->thrd_worker != NULLTHREADID);
    prepl->thrd_memb_hdlr = Thread_fork(Repl_memb_hdlr, prepl);
    SYS_ASSERT(prepl->thrd_memb_hdlr != NULLTHREADID);
    for (ULONG i = 0; i < REPL_DEF_MAX_ADD_WRKRS; ++i) {
        REPL_AWINFO* aw = &prepl->aw_info[i];
        aw->tid = Thread_fork(Repl_add_worker, aw);
        SYS_ASSERT(aw->tid != NULLTHREADID);
    }
}

} // namespace

// ---- lock helpers -------------------------------------------------------------------------------------

void Repl_lock(THREADSPINL* l) {
    Spinlock_enter(l);
    ++tl_depth;
}

void Repl_unlock(THREADSPINL* l) {
    SYS_ASSERT(tl_depth > 0);
    Spinlock_exit(l);
    if (--tl_depth == 0)
        flush_deferred();
}

int Repl_lock_depth() {
    return tl_depth;
}

int Repl_raise(REPL_STATE* prepl, REPL_QDESCR* pqd, int kind, REPL_UID value, void* phdr, ULONG len,
               void* pout) {
    if (tl_depth > 0) {
        // Only a release may arrive here under a lock (a send completed on the sending thread).
        SYS_ASSERT(kind == REPL_CB_RELEASE || kind == REPL_CB_STREAM_END);
        if (!tl_deferred)
            tl_deferred = new std::vector<Deferred>();
        tl_deferred->push_back({prepl, pqd, kind, value, phdr, len});
        return 0;
    }
    return prepl->upd_funcp(prepl->user, pqd, kind, value, phdr, len, pout);
}

// ---- start-up and shut-down ---------------------------------------------------------------------------

namespace {

// A master starts a new replica's state stream once its create request is acknowledged, and the stream
// travels on the partition's connection slot, not the request's: the request is acknowledged only once the
// replica has built the quorum that takes the stream. A state object is acknowledged once it is stored, so
// that an acknowledged stream has nothing left that could reach a later transfer (the create fence).
bool taken_in_first(const PROT_RCVMSG* f) {
    if (f->count < offsetof(REPL_OBJ_HDR, msg_type) + 4)
        return false;
    const void* h = &f->prot_hdr;
    if (f->prot_hdr.flags & PROT_MSG_IS_CONTIG)
        h = f->pcontig; // a stored object travels as one buffer
    if (h == nullptr)
        return false;
    const ULONG t = static_cast<const REPL_OBJ_HDR*>(h)->msg_type;
    return t == REPL_QCREATE_REQ || t == REPL_QSTATE_OBJ;
}

} // namespace

int Repl_init(REPL_STATE* prepl, COMM_STATE* pcomm, ULONG host_id, USHORT svr_port, REPL_EVT_FUNCP evt_funcp,
              REPL_UPD_FUNCP upd_funcp, void* user) {
    SYS_ASSERT(prepl != NULL);
    if (prepl->code == REPL_STATE_CODE)
        return 1;
    SYS_ASSERT(svr_port != 0 && evt_funcp != NULL && upd_funcp != NULL);
    prepl->host_id = host_id;
    prepl->svr_port = svr_port;
    prepl->qepoch_ctr = 0;
    prepl->nqdescr = prepl->nmsgbuf = prepl->nmembreq = 0;
    prepl->nnbor = 0;
    prepl->max_replicas = 1;
    prepl->evt_funcp = evt_funcp;
    prepl->upd_funcp = upd_funcp;
    prepl->user = user;
    prepl->src_lv = 0;
    prepl->lcl_stopping = 0;
    prepl->joined = 0;
    prepl->nbors_valid = 0;
    prepl->extra_state = 1;
    prepl->nowait = 0;
    prepl->heal_pending = 0;
    prepl->nrcvr = 0;
    prepl->s0_pconn = prepl->p0_pconn = nullptr;
    prepl->pqd_curq = nullptr;
    prepl->pqd_next = nullptr;
    Spinlock_init(&prepl->qd_slock, 501, nullptr);
    Spinlock_init(&prepl->repl_slock, 502, nullptr);
    prepl->cslot_map = nullptr;
    for (auto& f : prepl->xfer_fence) {
        Spinlock_init(&f.slock, 504, nullptr);
        for (PROT_FENCE& e : f.fence)
            e = {};
    }
    Sem_init(&prepl->add_sem, REPL_ADD_PERMITS);
    Blockq_init(&prepl->rcvrq, 501);
    Blockq_init(&prepl->workq, 502);
    Blockq_init(&prepl->membq, 503);
    Blockq_init(&prepl->addq, 504);
    Queue_init(&prepl->free_qdq, 501);
    Queue_init(&prepl->qdescr_masterq, 502);
    Queue_init(&prepl->qdescr_slaveq, 503);
    Queue_init(&prepl->free_msgbufq, 504);
    Queue_init(&prepl->free_membq, 505);
    for (auto& s : prepl->qd_list)
        Sys_atomic_store_ulonglong(&s, 0);
    prepl->qd_tbl = new Part_handle_table<REPL_QDESCR>();
    for (auto& qd : prepl->qd_pool) {
        register_qdescr(prepl, &qd);
        Queue_enq(&prepl->free_qdq, &qd.link);
    }
    for (auto& mb : prepl->msgbuf_pool) {
        init_msgbuf(&mb);
        Queue_enq(&prepl->free_msgbufq, &mb.link);
    }
    for (auto& mr : prepl->membreq_pool) {
        init_membreq(&mr);
        Queue_enq(&prepl->free_membq, &mr.link);
    }
    for (ULONG i = 0; i < REPL_DEF_MAX_ADD_WRKRS; ++i) {
        REPL_AWINFO* aw = &prepl->aw_info[i];
        aw->index = i;
        aw->prepl = prepl;
        Event_init(&aw->event);
    }
    prepl->aw_round_ms = 60000;
    prepl->aw_permit_ms = 20000;
    if (!prepl->send_fn)
        prepl->send_fn = default_send;
    if (!prepl->cancel_fn)
        prepl->cancel_fn = default_cancel;
    prepl->pprot = &prepl->prot;
    if (Prot_init(prepl->pprot, pcomm, host_id, svr_port, Repl_hdl_prot_cb, prepl) != 1)
        return -1;
    Prot_register_module(prepl->pprot, REPL_MODNO, Repl_hdl_rcv_cb, Repl_hdl_snd_cb, prepl);
    Prot_register_module(prepl->pprot, REPL_RPY_MODNO, Repl_hdl_rcv_cb, Repl_hdl_snd_cb, prepl);
    Prot_set_ack_after_delivery(prepl->pprot, REPL_MODNO, taken_in_first);
    prepl->epoch = prepl->pprot->epoch;
    SYS_ASSERT(prepl->epoch != 0);
    prepl->code = REPL_STATE_CODE;
    start_threads(prepl);
    return 1;
}

void Repl_cleanup(REPL_STATE* prepl) {
    if (prepl == nullptr || prepl->code != REPL_STATE_CODE)
        return;
    REPL_DTRACE("Tr [rep-cln 0]\n");
    Prot_cleanup(prepl->pprot);
    REPL_DTRACE("Tr [rep-cln 1]\n");
}

void Repl_set_transport(REPL_STATE* prepl, REPL_SEND_FUNCP send_fn, REPL_CANCEL_FUNCP cancel_fn) {
    prepl->send_fn = send_fn ? send_fn : default_send;
    prepl->cancel_fn = cancel_fn ? cancel_fn : default_cancel;
}

namespace {

// Whether the descriptor is still the one of reference ref and still on a quorum queue (quorum lock held;
// whoever takes a descriptor off its quorum queue under that lock releases it).
bool still_queued(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONGLONG ref) {
    if (Repl_qdescr_ref(pqd) != ref)
        return false;
    Repl_guard g(&prepl->repl_slock);
    QUEUE* on = Link_qp(&pqd->link);
    return on == &prepl->qdescr_masterq || on == &prepl->qdescr_slaveq;
}

// The first descriptor on a quorum queue, locked, with its reference: the queue is read under repl_slock,
// which may not be held while a quorum lock is taken, so another thread may take the descriptor off the
// queue and release it in between. Null when the queue is empty.
REPL_QDESCR* lock_front(REPL_STATE* prepl, QUEUE* q, ULONGLONG* pref) {
    for (ULONG n = 0;; ++n) {
        SYS_ASSERT(n <= REPL_LOOP_MAX);
        REPL_QDESCR* pqd;
        {
            Repl_guard g(&prepl->repl_slock);
            pqd = reinterpret_cast<REPL_QDESCR*>(Queue_front(q));
            if (!pqd)
                return nullptr;
            *pref = Repl_qdescr_ref(pqd);
        }
        REPL_CHECK_QD(pqd);
        Repl_lock(&pqd->slock);
        if (still_queued(prepl, pqd, *pref))
            return pqd;
        Repl_unlock(&pqd->slock);
    }
}

} // namespace

// Drops every quorum: a master quorum's streams end (kind 19 per sending slot) and its messages are
// cancelled before it is released; replica quorums are released by the check that follows. A quorum that
// another thread released meanwhile is left to that thread.
void Repl_reinit(REPL_STATE* prepl) {
    REPL_CHECK_STATE(prepl);
    for (ULONG n = 0;; ++n) {
        SYS_ASSERT(n <= REPL_LOOP_MAX);
        ULONGLONG ref;
        REPL_QDESCR* pqd = lock_front(prepl, &prepl->qdescr_masterq, &ref);
        if (!pqd)
            break;
        bool ended[REPL_DEF_MAXREPLICAS] = {};
        for (ULONG i = 0; i < REPL_DEF_MAXREPLICAS; ++i) {
            REPL_RSTATE* prs = &pqd->rem_state[i];
            prs->sending_for_add = 0;
            if (prs->add_permit) {
                prs->add_permit = 0;
                Sem_signal(&prepl->add_sem);
            }
            if (prs->aw_index < REPL_DEF_MAX_ADD_WRKRS) {
                ULONG aw = prs->aw_index;
                prs->aw_index = REPL_DEF_MAX_ADD_WRKRS;
                SYS_ASSERT(Event_signal(&prepl->aw_info[aw].event) == 1);
            }
            if (prs->sending_state) {
                prs->sending_state = 0;
                ended[i] = true;
            }
            if (prs->psndmsg)
                SYS_ASSERT(Repl_cancel(prepl, prs->psndmsg) != -1);
            for (auto& sm : prs->state_psndmsg)
                if (sm)
                    SYS_ASSERT(Repl_cancel(prepl, sm) != -1);
            prs->first_index = prs->last_index = 0;
        }
        Repl_unlock(&pqd->slock);
        for (ULONG i = 0; i < REPL_DEF_MAXREPLICAS; ++i)
            if (ended[i])
                Repl_raise(prepl, pqd, REPL_CB_STREAM_END, pqd->update_id, nullptr, i, nullptr);
        Repl_guard q(&pqd->slock);
        if (still_queued(prepl, pqd, ref))
            Repl_qdescr_free(prepl, pqd);
    }
    Repl_check_qdescr_cleaned(prepl);
    Repl_guard g(&prepl->repl_slock);
    SYS_ASSERT(prepl->nqdescr == 0);
    prepl->s0_pconn = prepl->p0_pconn = nullptr;
    prepl->nnbor = 0;
    prepl->src_lv = 0;
    prepl->lcl_stopping = 0;
    prepl->nbors_valid = 0;
    prepl->heal_pending = 0;
    prepl->nrcvr = 0;
    prepl->pqd_curq = nullptr;
    prepl->pqd_next = nullptr;
}

void Repl_check_qdescr_cleaned(REPL_STATE* prepl) {
    REPL_CHECK_STATE(prepl);
    ULONG nm, ns;
    {
        Repl_guard g(&prepl->repl_slock);
        nm = Queue_count(&prepl->qdescr_masterq);
        ns = Queue_count(&prepl->qdescr_slaveq);
    }
    REPL_DTRACE("Repl_check_qdescr_cleaned: mst %d slv %d\n", static_cast<int>(nm), static_cast<int>(ns));
    SYS_ASSERT(nm == 0);
    for (ULONG n = 0;; ++n) {
        SYS_ASSERT(n <= REPL_LOOP_MAX);
        ULONGLONG ref;
        REPL_QDESCR* pqd = lock_front(prepl, &prepl->qdescr_slaveq, &ref);
        if (!pqd)
            break;
        Repl_qdescr_free(prepl, pqd);
        Repl_unlock(&pqd->slock);
    }
}

void Repl_chg_host(REPL_STATE* prepl, ULONG host_id, USHORT svr_port) {
    REPL_CHECK_STATE(prepl);
    SYS_ASSERT(host_id != 0 && svr_port != 0);
    Repl_guard g(&prepl->repl_slock);
    prepl->host_id = host_id;
    prepl->svr_port = svr_port;
}

REPL_QDESCR* Repl_qdescr_lookup(REPL_STATE* prepl, ULONG qid0) {
    SYS_ASSERT(qid0 < REPL_NQSLOTS);
    return reinterpret_cast<REPL_QDESCR*>(Sys_atomic_load_ulonglong(&prepl->qd_list[qid0]));
}

int Repl_set_max_replicas(REPL_STATE* prepl, ULONG n) {
    REPL_CHECK_STATE(prepl);
    if (n != 1 && n != 2)
        return 0;
    Repl_guard g(&prepl->repl_slock);
    if (prepl->nqdescr != 0)
        return 0;
    prepl->max_replicas = n;
    return 1;
}

void Repl_enable_extra_state(REPL_STATE* prepl, UCHAR on) {
    prepl->extra_state = on ? 1 : 0;
}

void Repl_set_cslot_map(REPL_STATE* prepl, const UCHAR* map) {
    REPL_CHECK_STATE(prepl);
    prepl->cslot_map = map;
}

void Repl_enable_nowait(REPL_STATE* prepl, UCHAR on) {
    prepl->nowait = on ? 1 : 0;
}

ULONG Repl_get_num_nbors(REPL_STATE* prepl) {
    Repl_guard g(&prepl->repl_slock);
    return prepl->nnbor;
}

BOOLEAN Repl_quorum_master(REPL_QDESCR* pqd) {
    REPL_CHECK_QD(pqd);
    Repl_guard q(&pqd->slock);
    return (pqd->status != REPL_QUORUM_NULL && pqd->master) ? TRUE : FALSE;
}

void Repl_quorum_set_cookie(REPL_QDESCR* pqd, void* ppd) {
    REPL_CHECK_QD(pqd);
    Repl_guard q(&pqd->slock);
    pqd->ppd = ppd;
}

void Repl_hdl_prot_cb(void* user, PROT_CONN* pconn, int event) {
    SYS_ASSERT(event == PROT_CONN_EVT_RESET);
    REPL_DTRACE("Repl_hdl_prot_cb: conn reset %x\n", Repl_conn_host(pconn));
}

// ---- references ---------------------------------------------------------------------------------------

ULONGLONG Repl_qdescr_ref(const REPL_QDESCR* pqd) {
    return Part_handle_make(pqd->tbl_index, __atomic_load_n(&pqd->tbl_gen, __ATOMIC_ACQUIRE));
}

REPL_QDESCR* Repl_qdescr_from_ref(REPL_STATE* prepl, ULONGLONG ref) {
    ULONG index, gen;
    if (!Part_handle_split(ref, &index, &gen))
        return nullptr;
    REPL_QDESCR* pqd = prepl->qd_tbl->at(index);
    if (!pqd || __atomic_load_n(&pqd->tbl_gen, __ATOMIC_ACQUIRE) != gen)
        return nullptr;
    return pqd;
}

// ---- descriptors --------------------------------------------------------------------------------------

namespace {

// Every field of a free descriptor; its links, lock and code stay as they are.
void qdescr_clear(REPL_QDESCR* pqd) {
    pqd->qid0 = REPL_NQSLOTS;
    pqd->qid1 = 0;
    pqd->qepoch = 0;
    pqd->update_id = pqd->cur_upd_id = REPL_NULL_UID;
    pqd->epoch = 0;
    pqd->status = REPL_QUORUM_NULL;
    pqd->nslaves = pqd->nactive = pqd->nready = 0;
    pqd->mst_index = pqd->rem_index = NULL_REPL_INDEX;
    pqd->chg_index = pqd->rmv_index = pqd->act_index = NULL_REPL_INDEX;
    pqd->last_msg_type = pqd->last_msg_host = 0;
    pqd->add_pconn = pqd->enq_add_pconn = nullptr;
    pqd->add_index = pqd->enq_add_index = NULL_REPL_INDEX;
    pqd->move_host = 0;
    pqd->move_port = 0;
    pqd->move_nbor = 0;
    pqd->mv_chk_ct = pqd->mv_wait_ct = 0;
    pqd->authoritative = pqd->inactive = pqd->receiving_state = pqd->read_only = pqd->master = 0;
    pqd->add_req = pqd->act_req = pqd->remove_req = pqd->remove_done = pqd->move_req = pqd->in_workq = 0;
    pqd->epoch_bumped = pqd->moving = pqd->changing = pqd->remove_rcvd = pqd->remove_pending = 0;
    pqd->add_enq = pqd->move_rem_dirty = 0;
    pqd->chg_wait = 0;
    pqd->chg_wait_index = NULL_REPL_INDEX;
    pqd->ppd = nullptr;
    pqd->pupdate = nullptr;
    pqd->upd_sent = nullptr;
    pqd->upd_len = 0;
    pqd->upd_hdr_only = pqd->upd_no_reply = pqd->upd_hold = pqd->chg_hold = pqd->chg_defer = 0;
    pqd->upd_out = nullptr;
    SYS_ASSERT(pqd->nearly_upd == 0);
    pqd->early_drain = 0;
    pqd->rcv_epoch = 0;
    pqd->rcv_uid = REPL_NULL_UID;
    pqd->rcv_retry_wait = 0;
    pqd->rcv_retries = 0;
    pqd->nhold = 0;
    pqd->free_held = 0;
    for (ULONG i = 0; i < REPL_DEF_MAXREPLICAS; ++i) {
        rstate_clear(&pqd->rem_state[i], i, pqd);
        rstate_clear(&pqd->zomb_state[i], i, pqd);
    }
}

// Whether a worker still holds the descriptor (quorum lock held).
bool qdescr_held(const REPL_QDESCR* pqd) {
    return pqd->in_workq || pqd->add_enq || pqd->nhold != 0;
}

} // namespace

void Repl_qdescr_init(REPL_STATE* prepl, REPL_QDESCR* pqd) {
    if (pqd->code != REPL_QDESCR_CODE) {
        Link_init(&pqd->link);
        Link_init(&pqd->work_link);
        Link_init(&pqd->link2);
        Link_init(&pqd->link3);
        Link_init(&pqd->add_link);
        Spinlock_init(&pqd->slock, 503, &prepl->repl_slock);
        pqd->code = REPL_QDESCR_CODE;
    } else {
        SYS_ASSERT(!Link_inuse(&pqd->link) && !Link_inuse(&pqd->work_link) && !Link_inuse(&pqd->link2) &&
                   !Link_inuse(&pqd->link3) && !Link_inuse(&pqd->add_link));
    }
    qdescr_clear(pqd);
}

REPL_QDESCR* Repl_qdescr_alloc(REPL_STATE* prepl, ULONG qid0, ULONG qid1) {
    SYS_ASSERT(qid0 < REPL_NQSLOTS);
    REPL_QDESCR* pqd;
    {
        Repl_guard g(&prepl->repl_slock);
        LINK* l = Queue_deq(&prepl->free_qdq);
        if (!l) {
            grow_qdescrs(prepl);
            l = Queue_deq(&prepl->free_qdq);
        }
        pqd = reinterpret_cast<REPL_QDESCR*>(l);
        REPL_CHECK_QD(pqd);
        pqd->qid0 = qid0;
        pqd->qid1 = qid1;
        __atomic_add_fetch(&pqd->tbl_gen, 1, __ATOMIC_ACQ_REL);
        prepl->nqdescr++;
        ULONG next = static_cast<ULONG>(prepl->qepoch_ctr) + 1;
        if (next == 0)
            next = 1;
        prepl->qepoch_ctr = static_cast<LONG>(next);
        pqd->qepoch = next;
    }
    SYS_ASSERT(Sys_atomic_load_ulonglong(&prepl->qd_list[qid0]) == 0);
    Sys_atomic_store_ulonglong(&prepl->qd_list[qid0], reinterpret_cast<ULONGLONG>(pqd));
    return pqd;
}

// The descriptor leaves its partition at once: lookups, references and queues no longer find it. A worker
// that took it off the work queue or the add queue (or claimed its link there: the blocking queue then
// cannot give it back) still looks at it once more under the quorum lock, so it returns to the free list
// only when the last worker lets go; until then nobody can take it for another partition.
void Repl_qdescr_free(REPL_STATE* prepl, REPL_QDESCR* pqd) {
    REPL_CHECK_QD(pqd);
    ULONG qid0 = pqd->qid0;
    SYS_ASSERT(qid0 < REPL_NQSLOTS);
    if (Sys_atomic_load_ulonglong(&prepl->qd_list[qid0]) == reinterpret_cast<ULONGLONG>(pqd))
        Sys_atomic_store_ulonglong(&prepl->qd_list[qid0], 0);
    bool to_pool;
    PROT_RCVMSG* early[REPL_MAX_EARLY_UPD];
    ULONG nearly;
    {
        Repl_guard q(&pqd->slock);
        nearly = Repl_early_take(pqd, early);
        // A reference of this use no longer names the descriptor.
        __atomic_add_fetch(&pqd->tbl_gen, 1, __ATOMIC_ACQ_REL);
        {
            Repl_guard g(&prepl->repl_slock);
            if (Link_inuse(&pqd->link))
                Repl_q_unlink(prepl, pqd, Link_qp(&pqd->link));
        }
        if (Link_inuse(&pqd->work_link) && Blockq_unlink(&prepl->workq, &pqd->work_link) == 1)
            pqd->in_workq = 0;
        if (Link_inuse(&pqd->add_link) && Blockq_unlink(&prepl->addq, &pqd->add_link) == 1)
            pqd->add_enq = 0;
        to_pool = !qdescr_held(pqd);
        if (to_pool) {
            Repl_qdescr_init(prepl, pqd);
        } else {
            const UCHAR in_workq = pqd->in_workq, add_enq = pqd->add_enq;
            const ULONG nhold = pqd->nhold;
            qdescr_clear(pqd);
            pqd->in_workq = in_workq;
            pqd->add_enq = add_enq;
            pqd->nhold = nhold;
            pqd->free_held = 1;
        }
    }
    for (ULONG k = 0; k < nearly; ++k)
        Prot_free_rcvmsg(prepl->pprot, early[k], 70);
    Repl_guard g(&prepl->repl_slock);
    if (to_pool)
        Queue_enq(&prepl->free_qdq, &pqd->link);
    SYS_ASSERT(prepl->nqdescr > 0);
    prepl->nqdescr--;
}

void Repl_qdescr_let_go(REPL_STATE* prepl, REPL_QDESCR* pqd) {
    if (!pqd->free_held || qdescr_held(pqd))
        return;
    Repl_qdescr_init(prepl, pqd);
    Repl_guard g(&prepl->repl_slock);
    Queue_enq(&prepl->free_qdq, &pqd->link);
}

void Repl_replica_reset(REPL_STATE* prepl, REPL_RSTATE* prs) {
    if (prs->psndmsg) {
        REPL_TRACE(0, "Tr [rep-rcr 0] %d\n", static_cast<int>(prs->status));
        SYS_ASSERT(Repl_cancel(prepl, prs->psndmsg) != -1);
    }
    for (auto& sm : prs->state_psndmsg)
        if (sm)
            SYS_ASSERT(Repl_cancel(prepl, sm) != -1);
    const bool permit = prs->add_permit != 0;
    const ULONG aw = prs->aw_index;
    const ULONG index = prs->index;
    REPL_QDESCR* pqd = prs->pqdescr;
    rstate_clear(prs, index, pqd);
    if (permit)
        Sem_signal(&prepl->add_sem);
    if (aw < REPL_DEF_MAX_ADD_WRKRS)
        SYS_ASSERT(Event_signal(&prepl->aw_info[aw].event) == 1);
}

// ---- message buffers and membership requests ----------------------------------------------------------

REPL_MSGBUF* Repl_msgbuf_get(REPL_STATE* prepl) {
    Repl_guard g(&prepl->repl_slock);
    LINK* l = Queue_deq(&prepl->free_msgbufq);
    if (!l) {
        grow_msgbufs(prepl);
        l = Queue_deq(&prepl->free_msgbufq);
    }
    auto* pmb = reinterpret_cast<REPL_MSGBUF*>(l);
    SYS_ASSERT(pmb != NULL && pmb->code == REPL_MSGBUF_CODE);
    memset(&pmb->hdr, 0, sizeof pmb->hdr);
    Prot_msghdr_init(&pmb->hdr.prot_hdr);
    pmb->hdr.unused = REPL_MSGBUF_CODE;
    prepl->nmsgbuf++;
    return pmb;
}

void Repl_msgbuf_free(REPL_STATE* prepl, REPL_MSGBUF* pmb) {
    SYS_ASSERT(pmb != NULL && pmb->code == REPL_MSGBUF_CODE);
    Repl_guard g(&prepl->repl_slock);
    if (Link_inuse(&pmb->link))
        Link_unlink(&pmb->link);
    init_msgbuf(pmb);
    Queue_enq(&prepl->free_msgbufq, &pmb->link);
    SYS_ASSERT(prepl->nmsgbuf > 0);
    prepl->nmsgbuf--;
}

REPL_MSGBUF* Repl_msgbuf_of(REPL_OBJ_HDR* phdr) {
    SYS_ASSERT(Repl_msgbuf_is(phdr));
    auto* pmb = reinterpret_cast<REPL_MSGBUF*>(reinterpret_cast<UCHAR*>(phdr) - offsetof(REPL_MSGBUF, hdr));
    SYS_ASSERT(pmb->code == REPL_MSGBUF_CODE);
    return pmb;
}

REPL_MEMBREQ* Repl_membreq_get(REPL_STATE* prepl) {
    Repl_guard g(&prepl->repl_slock);
    LINK* l = Queue_deq(&prepl->free_membq);
    if (!l) {
        grow_membreqs(prepl);
        l = Queue_deq(&prepl->free_membq);
    }
    auto* p = reinterpret_cast<REPL_MEMBREQ*>(l);
    SYS_ASSERT(p != NULL && p->code == REPL_MEMBREQ_CODE);
    prepl->nmembreq++;
    return p;
}

void Repl_membreq_free(REPL_STATE* prepl, REPL_MEMBREQ* preq) {
    SYS_ASSERT(preq != NULL && preq->code == REPL_MEMBREQ_CODE);
    Repl_guard g(&prepl->repl_slock);
    init_membreq(preq);
    Queue_enq(&prepl->free_membq, &preq->link);
    SYS_ASSERT(prepl->nmembreq > 0);
    prepl->nmembreq--;
}

void Repl_check_leave_done(REPL_STATE* prepl) {
    {
        Repl_guard g(&prepl->repl_slock);
        if (!prepl->src_lv || !Queue_empty(&prepl->qdescr_slaveq))
            return;
        if (!((prepl->s0_pconn == nullptr && prepl->p0_pconn == nullptr) ||
              Queue_empty(&prepl->qdescr_masterq)))
            return;
        prepl->joined = 0;
        prepl->src_lv = 0;
    }
    prepl->evt_funcp(prepl->user, nullptr, 30);
}

// ---- queue moves under the scan cursor ----------------------------------------------------------------

void Repl_q_append(REPL_STATE* prepl, QUEUE* q, REPL_QDESCR* pqd) {
    Repl_guard g(&prepl->repl_slock);
    Queue_enq(q, &pqd->link);
    if (prepl->pqd_curq == q && prepl->pqd_next == nullptr)
        prepl->pqd_next = pqd;
}

void Repl_q_unlink(REPL_STATE* prepl, REPL_QDESCR* pqd, QUEUE* from) {
    Repl_guard g(&prepl->repl_slock);
    if (prepl->pqd_next == pqd) {
        SYS_ASSERT(prepl->pqd_curq == from);
        prepl->pqd_next = reinterpret_cast<REPL_QDESCR*>(Queue_next(from, &pqd->link));
    }
    SYS_ASSERT(Link_unlink_from_q(&pqd->link, from) == 1);
}

void Repl_q_move(REPL_STATE* prepl, REPL_QDESCR* pqd, QUEUE* from, QUEUE* to) {
    Repl_guard g(&prepl->repl_slock);
    Repl_q_unlink(prepl, pqd, from);
    Repl_q_append(prepl, to, pqd);
}

void Repl_queue_work(REPL_STATE* prepl, REPL_QDESCR* pqd) {
    Repl_guard q(&pqd->slock);
    if (pqd->in_workq || pqd->status == REPL_QUORUM_NULL)
        return;
    pqd->in_workq = 1;
    Blockq_enq(&prepl->workq, &pqd->work_link);
}

// ---- messages -----------------------------------------------------------------------------------------

REPL_OBJ_HDR* Repl_rcv_hdr(PROT_RCVMSG* pmsg) {
    if (pmsg->prot_hdr.flags & PROT_MSG_IS_CONTIG) {
        PROT_MSGHDR* h = PROT_RCVMSG_TO_CONTIG_HDR(pmsg);
        SYS_ASSERT(h != NULL);
        return reinterpret_cast<REPL_OBJ_HDR*>(h);
    }
    return reinterpret_cast<REPL_OBJ_HDR*>(&pmsg->prot_hdr);
}

ULONG Repl_rcv_len(PROT_RCVMSG* pmsg) {
    return pmsg->count;
}

ULONG Repl_conn_host(PROT_CONN* pconn) {
    return pconn ? Prot_get_host(pconn, nullptr) : 0;
}

int Repl_send(REPL_STATE* prepl, PROT_SNDMSG* psndmsg, int async, UCHAR force) {
    return prepl->send_fn(prepl->pprot, psndmsg, async, force);
}

int Repl_cancel(REPL_STATE* prepl, PROT_SNDMSG* psndmsg) {
    return prepl->cancel_fn(prepl->pprot, psndmsg);
}

PROT_SNDMSG* Repl_sndmsg(REPL_STATE* prepl, void* buf, ULONG len, PROT_CONN* pconn, void* cookie,
                         UCHAR modno) {
    PROT_SNDMSG* m = Prot_get_sndmsg(prepl->pprot);
    SYS_ASSERT(m != NULL);
    m->modno = modno;
    m->req_ack = 1;
    m->bufp = buf;
    m->buflen = len;
    m->pconn = pconn;
    m->user = cookie;
    return m;
}

void Repl_send_ctl(REPL_STATE* prepl, REPL_MSGBUF* pmb, ULONG len, PROT_CONN* pconn, REPL_RSTATE* cookie) {
    PROT_SNDMSG* m = Repl_sndmsg(prepl, &pmb->hdr, len, pconn, cookie,
                                 static_cast<UCHAR>(Repl_msg_modno(pmb->hdr.msg_type)));
    SYS_ASSERT(Repl_send(prepl, m, 0, 0) == 1);
}

REPL_MSGBUF* Repl_build_rpy(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG type, REPL_RSTATE* prs,
                            UCHAR master_req, UCHAR accepted, REPL_UID update_id) {
    REPL_MSGBUF* pmb = Repl_msgbuf_get(prepl);
    REPL_OBJ_HDR* h = &pmb->hdr;
    h->msg_type = type;
    h->qid0 = pqd->qid0;
    h->qid1 = pqd->qid1;
    h->rpy.master_req = master_req;
    h->rpy.accepted = accepted;
    h->rpy.update_id = update_id;
    h->rpy.epoch = pqd->epoch;
    h->rpy.slv_index = prs->index;
    h->rpy.rem_rpepoch = prs->rem_rpepoch;
    h->rpy.rem_qepoch = prs->rem_qepoch;
    h->rpy.rem_pqdescr = prs->rem_pqdescr;
    h->rpy.src_rpepoch = prepl->epoch;
    SYS_ASSERT(pqd->qepoch != 0);
    h->rpy.src_qepoch = pqd->qepoch;
    h->rpy.src_pqdescr = Repl_qdescr_ref(pqd);
    return pmb;
}

void Repl_fill_data_src(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_OBJ_HDR* h, ULONG type,
                        REPL_UID update_id) {
    h->msg_type = type;
    h->qid0 = pqd->qid0;
    h->qid1 = pqd->qid1;
    h->data.update_id = update_id;
    h->data.epoch = pqd->epoch;
    h->data.mst_rpepoch = prepl->epoch;
    h->data.mst_qepoch = pqd->qepoch;
    h->data.mst_pqdescr = Repl_qdescr_ref(pqd);
    h->data.data_len = REPL_DATA_LEN;
}

void Repl_fill_data_slot(REPL_OBJ_HDR* h, ULONG j, REPL_RSTATE* prs) {
    ULONG port = 0;
    h->data.slv_host[j] = prs->pconn ? Prot_get_host(prs->pconn, &port) : 0;
    h->data.slv_port[j] = static_cast<USHORT>(port);
    h->data.slv_rpepoch[j] = prs->rem_rpepoch;
    h->data.slv_qepoch[j] = prs->rem_qepoch;
    h->data.slv_pqdescr[j] = prs->rem_pqdescr;
}

REPL_RSTATE* Repl_slot_of_conn(REPL_QDESCR* pqd, PROT_CONN* pconn, ULONG max_replicas) {
    if (!pconn)
        return nullptr;
    for (ULONG i = 0; i < max_replicas; ++i)
        if (pqd->rem_state[i].status != REPL_REPLICA_NULL && pqd->rem_state[i].pconn == pconn)
            return &pqd->rem_state[i];
    return nullptr;
}

// ---- diagnostics --------------------------------------------------------------------------------------

void Repl_info(REPL_STATE* prepl) {
    REPL_CHECK_STATE(prepl);
    ULONG nm, ns;
    {
        Repl_guard g(&prepl->repl_slock);
        Sys_trace_int("Repl_info: e %d nqdescr %d nmsgbuf %d nmembreq %d nnbor %d; rcvrq empty %d nrcvr %d\n",
                      static_cast<int>(prepl->epoch), static_cast<int>(prepl->nqdescr),
                      static_cast<int>(prepl->nmsgbuf), static_cast<int>(prepl->nmembreq),
                      static_cast<int>(prepl->nnbor), Queue_empty(&prepl->rcvrq.q) ? 1 : 0,
                      static_cast<int>(prepl->nrcvr));
        Sys_trace_int("joined %d src_lv %d\n", prepl->joined, prepl->src_lv);
        nm = Queue_count(&prepl->qdescr_masterq);
        ns = Queue_count(&prepl->qdescr_slaveq);
    }
    if (nm == 0)
        Sys_trace_int("Masterq is empty.\n");
    Sys_trace_int("# masters %d # replicas %d\n", static_cast<int>(nm), static_cast<int>(ns));
}

namespace {

void debug_queue(REPL_STATE* prepl, QUEUE* q, bool slaves) {
    for (LINK* l = Queue_front(q); l; l = Queue_next(q, l)) {
        auto* pqd = reinterpret_cast<REPL_QDESCR*>(l);
        // One trace call per quorum: each call is a line of its own in the trace.
        char inact[24] = "";
        if (slaves)
            std::snprintf(inact, sizeof inact, " inact %d", pqd->inactive);
        Sys_trace_int(
            "\tqid %d %d pqd %x cookie %x state %s cu %d u %d e %d nslv %d mst %d auth %d mvg %d wq %d "
            "add %d rem %d%s\n",
            static_cast<int>(pqd->qid0), static_cast<int>(pqd->qid1),
            static_cast<unsigned>(Repl_qdescr_ref(pqd)),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(pqd->ppd)), q_name(pqd->status),
            static_cast<int>(pqd->cur_upd_id), static_cast<int>(pqd->update_id), static_cast<int>(pqd->epoch),
            static_cast<int>(pqd->nslaves), pqd->master, pqd->authoritative, pqd->moving, pqd->in_workq,
            pqd->add_req, pqd->remove_req, inact);
        bool found_master = false;
        for (ULONG i = 0; i < REPL_DEF_MAXREPLICAS; ++i) {
            REPL_RSTATE* prs = &pqd->rem_state[i];
            if (prs->status == REPL_REPLICA_NULL)
                continue;
            found_master = found_master || prs->master;
            Sys_trace_int("\t rem_state[%d] rem_host = %s\n", static_cast<int>(i),
                          Sys_ipstr(Repl_conn_host(prs->pconn)));
        }
        if (slaves && !found_master)
            Sys_trace_int("\t ### No master found!\n");
    }
}

} // namespace

void Repl_debug(REPL_STATE* prepl) {
    REPL_CHECK_STATE(prepl);
    Repl_guard g(&prepl->repl_slock);
    Sys_trace_int("Repl_info: e %d nqdescr %d nmsgbuf %d nmembreq %d nnbor %d; rcvrq empty %d nrcvr %d\n",
                  static_cast<int>(prepl->epoch), static_cast<int>(prepl->nqdescr),
                  static_cast<int>(prepl->nmsgbuf), static_cast<int>(prepl->nmembreq),
                  static_cast<int>(prepl->nnbor), Queue_empty(&prepl->rcvrq.q) ? 1 : 0,
                  static_cast<int>(prepl->nrcvr));
    Sys_trace_int("joined %d src_lv %d lcl_stopping %d\n", prepl->joined, prepl->src_lv, prepl->lcl_stopping);
    debug_queue(prepl, &prepl->qdescr_masterq, false);
    debug_queue(prepl, &prepl->qdescr_slaveq, true);
    Sys_trace_int("# masters %d # slaves %d\n", static_cast<int>(Queue_count(&prepl->qdescr_masterq)),
                  static_cast<int>(Queue_count(&prepl->qdescr_slaveq)));
}

void Repl_qd_print(REPL_STATE* prepl, ULONG qid0, ULONG qid1) {
    REPL_CHECK_STATE(prepl);
    if (qid0 >= REPL_NQSLOTS)
        return;
    REPL_QDESCR* pqd = Repl_qdescr_lookup(prepl, qid0);
    if (!pqd)
        return;
    Sys_trace_int("Qdescr state for h %x e %d qid %d %d pqd %x qe %d last msg %d last h %x\n", prepl->host_id,
                  static_cast<int>(prepl->epoch), static_cast<int>(pqd->qid0), static_cast<int>(pqd->qid1),
                  static_cast<unsigned>(Repl_qdescr_ref(pqd)), static_cast<int>(pqd->qepoch),
                  static_cast<int>(pqd->last_msg_type), pqd->last_msg_host);
    Sys_trace_int(
        "\tstat %s u %d cu %d e %d nslv %d nact %d nrdy %d mst_i %d rem_i %d chg_i %d rmv_i %d act_i %d\n",
        q_name(pqd->status), static_cast<int>(pqd->update_id), static_cast<int>(pqd->cur_upd_id),
        static_cast<int>(pqd->epoch), static_cast<int>(pqd->nslaves), static_cast<int>(pqd->nactive),
        static_cast<int>(pqd->nready), static_cast<int>(pqd->mst_index), static_cast<int>(pqd->rem_index),
        static_cast<int>(pqd->chg_index), static_cast<int>(pqd->rmv_index), static_cast<int>(pqd->act_index));
    Sys_trace_int("\tmst %d auth %d ro %d inact %d rcv %d mvg %d mv_h %x add %d act %d rmv %d mvq %d wq %d\n",
                  pqd->master, pqd->authoritative, pqd->read_only, pqd->inactive, pqd->receiving_state,
                  pqd->moving, pqd->move_host, pqd->add_req, pqd->act_req, pqd->remove_req, pqd->move_req,
                  pqd->in_workq);
    for (ULONG i = 0; i < REPL_DEF_MAXREPLICAS; ++i) {
        for (REPL_RSTATE* prs : {&pqd->rem_state[i], &pqd->zomb_state[i]}) {
            SYS_ASSERT(prs->msg_state <= REPL_MSG_MAX);
            Sys_trace_int(
                "\t%s[%d] h %s stat %s sync %s msg %s lu %d mst %d pnd %d ood %d snd %d add %d rpe %d "
                "rqe %d\n",
                prs == &pqd->rem_state[i] ? "rem" : "zomb", static_cast<int>(i),
                Sys_ipstr(Repl_conn_host(prs->pconn)), r_name(prs->status), sync_name(prs->sync_status),
                repl_msg_str[prs->msg_state], static_cast<int>(prs->last_update_id), prs->master,
                prs->pending, prs->out_of_date, prs->sending_state, prs->sending_for_add,
                static_cast<int>(prs->rem_rpepoch), static_cast<int>(prs->rem_qepoch));
        }
    }
    Sys_trace_int("Grab lock for pqd...\n");
    {
        Repl_guard q(&pqd->slock);
        Repl_guard g(&prepl->repl_slock);
        Sys_trace_int("Within lock; now exit\n");
    }
}

void Repl_quorum_info(REPL_QDESCR* pqd) {
    REPL_CHECK_QD(pqd);
    Repl_guard q(&pqd->slock);
    Sys_trace_int("last update = %d, %d replicas, replica hosts: ", static_cast<int>(pqd->update_id),
                  static_cast<int>(pqd->nslaves));
    for (auto& rs : pqd->rem_state)
        if (rs.status != REPL_REPLICA_NULL)
            Sys_trace_int("%s ", Sys_ipstr(Repl_conn_host(rs.pconn)));
    Sys_trace_int("\n");
}

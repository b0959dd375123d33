// part_state: the partition layer's state: start-up, shut-down and re-initialisation, the pools of partition
// and request descriptors and message buffers, partition creation, the connection-slot map, the worker
// thread, the lock helpers and the diagnostics.
#include "partition/part_int.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

UCHAR part_cslot_map[PART_DEF_MAXPART];
const char* const part_act_str[5] = {"nul", "local", "pend", "send", "wait"};

namespace {

thread_local int tl_part_depth = 0;
bool cslot_map_built = false;

// Each of the four connection slots carries exactly 256 partitions, drawn at random once per process.
void build_cslot_map() {
    if (cslot_map_built)
        return;
    ULONG count[PROT_DEF_NUM_CSLOTS] = {};
    const ULONG max = PART_DEF_MAXPART / PROT_DEF_NUM_CSLOTS;
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        ULONG s;
        do {
            s = static_cast<ULONG>(rand()) % PROT_DEF_NUM_CSLOTS;
        } while (count[s] >= max);
        count[s]++;
        part_cslot_map[p] = static_cast<UCHAR>(s);
    }
    for (ULONG i = 0; i < PROT_DEF_NUM_CSLOTS; ++i)
        SYS_ASSERT(count[i] == max);
    cslot_map_built = true;
}

void init_pdescr(PART_STATE* ppart, PART_PDESCR* ppd) {
    if (ppd->code != PART_PDESCR_CODE) {
        memset(ppd, 0, sizeof *ppd);
        Link_init(&ppd->link);
        Link_init(&ppd->wlink);
        Spinlock_init(&ppd->slock, 604, &ppart->slock);
        Queue_init(&ppd->reqq, 601);
        ppd->code = PART_PDESCR_CODE;
    } else {
        SYS_ASSERT(Queue_empty(&ppd->reqq) && ppd->nearly == 0);
    }
    ppd->partno = PART_DEF_MAXPART;
    ppd->update_id = REPL_NULL_UID;
    ppd->work_req = 0;
    ppd->master = ppd->paused = ppd->moving = ppd->ready = ppd->busy = ppd->read_busy = 0;
    ppd->part_busy = ppd->flushing = ppd->in_mastmap = ppd->remove_pending = 0;
    ppd->not_rdy_reported = 1;
    ppd->ready_late = 0;
    ppd->not_rdy_ct = 0;
    ppd->worker_req = nullptr;
    ppd->pqd = nullptr;
    ppd->pread_req = ppd->pupd_req = nullptr;
    ppd->cookie = nullptr;
    if (ppd->done != nullptr)
        ppd->done->n = 0;
}

void init_rdescr(PART_STATE* ppart, PART_RDESCR* prd, ULONG slri) {
    if (prd->code != PART_RDESCR_CODE) {
        memset(prd, 0, sizeof *prd);
        Link_init(&prd->link);
        Spinlock_init(&prd->slock, 603, &ppart->slock);
        prd->code = PART_RDESCR_CODE;
        bool ok = ppart->rd_tbl->add(prd, &prd->tbl_index);
        SYS_ASSERT(ok);
    }
    prd->preq = nullptr;
    prd->ppd = nullptr;
    prd->psndmsg = nullptr;
    prd->received = prd->need_reply = prd->need_update = prd->reroute = prd->was_term = prd->lcl_only = 0;
    prd->status = 0;
    prd->targ_host = 0;
    prd->targ_epoch = 0;
    prd->deadline = 0;
    prd->instance_id = 0;
    prd->last_act = PART_ACT_NUL;
    prd->last_tick = 0;
    prd->wait_ct = 0;
    prd->req_id = 0;
    prd->rq_rpepoch = 0;
    prd->rq_partno = PART_DEF_MAXPART;
    prd->rq_src_host = 0;
    prd->rq_ref = 0;
    prd->apply_result = 0;
    prd->apply_extra = 0;
    prd->slri = slri;
}

void grow_rdescrs(PART_STATE* ppart, PART_SLRES* s) {
    auto* blk = static_cast<PART_RDESCR*>(Sys_malloc(64 * sizeof(PART_RDESCR), PART_ORIGIN_RDESCR));
    SYS_ASSERT(blk != NULL);
    memset(blk, 0, 64 * sizeof(PART_RDESCR));
    for (int i = 0; i < 64; ++i) {
        init_rdescr(ppart, &blk[i], s->index);
        Queue_enq(&s->freeq, &blk[i].link);
    }
}

void init_msgbuf(PART_MSGBUF* pmb, bool first) {
    if (first) {
        memset(pmb, 0, sizeof *pmb);
        Link_init(&pmb->link);
        pmb->code = PART_MSGBUF_CODE;
    } else {
        SYS_ASSERT(!Link_inuse(&pmb->link));
    }
    pmb->hdr.msg_type = 0;
    pmb->hdr.rpepoch = 0;
    pmb->hdr.req_ref = 0;
}

void start_threads(PART_STATE* ppart);

} // namespace

// ---- lock helpers -------------------------------------------------------------------------------------

void Part_lock(THREADSPINL* l) {
    Spinlock_enter(l);
    ++tl_part_depth;
}

void Part_unlock(THREADSPINL* l) {
    SYS_ASSERT(tl_part_depth > 0);
    --tl_part_depth;
    Spinlock_exit(l);
}

int Part_lock_depth() {
    return tl_part_depth;
}

int Part_raise(PART_STATE* ppart, PART_PDESCR* ppd, int code, ULONG partno, REPL_UID value,
               PART_USER_HDR* phdr, ULONG len, uintptr_t extra) {
    SYS_ASSERT(tl_part_depth == 0);
    return ppart->evt_cb_funcp(ppart->evt_user, ppd, code, partno, value, phdr, len, extra);
}

void Part_mgt_notify(PART_STATE* ppart, int code) {
    PART_MGT_FUNCP f;
    void* u;
    {
        Part_guard g(&ppart->slock);
        f = ppart->mgt_cb_funcp;
        u = ppart->mgt_user;
    }
    if (f)
        f(u, code, 0, 0);
}

// ---- start-up -----------------------------------------------------------------------------------------

int Part_init(PART_STATE* ppart, COMM_STATE* pcomm, ULONG host_id, ULONG svr_port, PART_EVT_FUNCP evt_funcp,
              void* user, ULONG rebal_max) {
    SYS_ASSERT(ppart != NULL);
    if (ppart->code == PART_STATE_CODE)
        return 1;
    SYS_ASSERT(pcomm != NULL && svr_port != 0 && evt_funcp != NULL);
    SYS_ASSERT(rebal_max >= MGTI_MIN_REBAL_MAX && rebal_max <= MGTI_MAX_REBAL_MAX);
    ppart->initialised = 1;
    ppart->host_id = host_id;
    ppart->svr_port = svr_port;
    ppart->tick = 0;
    ppart->nmsgbuf = ppart->npdescr = ppart->nrdescr = ppart->nmoving = ppart->totpart = 0;
    ppart->instance_ctr = ppart->access_retries = 0;
    ppart->nhdescr = 1;
    ppart->totcap = 100;
    ppart->nrebal_epoch = 1;
    ppart->rebal_max = rebal_max;
    ppart->evt_cb_funcp = evt_funcp;
    ppart->evt_user = user;
    ppart->mgt_cb_funcp = nullptr;
    ppart->mgt_user = nullptr;
    ppart->joined = ppart->leaving = ppart->lcl_chg = ppart->rebal_actv = 0;
    ppart->create_disabled = ppart->all_ready = ppart->stopping = ppart->rebal_throttle = 0;
    ppart->rebal_permitted = 1;
    ppart->mem_in_use = 0;
    ppart->s0_host = ppart->p0_host = 0;
    ppart->s0_port = ppart->p0_port = 0;
    ppart->nreplicas = 1;
    ppart->tick_ms = PART_TICK_MS;
    ppart->max_not_rdy_ct = 0;
    ppart->max_not_rdy_part = PART_DEF_MAXPART;
    ppart->pcomm = pcomm;
    ULONG nslr = 2 * Sys_get_num_lprocs();
    if (nslr > MGTI_MAX_SLOTS)
        nslr = MGTI_MAX_SLOTS;
    SYS_ASSERT(nslr != 0);
    ppart->nslr = nslr;
    Spinlock_init(&ppart->slock, 601, nullptr);
    Spinlock_init(&ppart->hslock, 602, nullptr);
    Queue_init(&ppart->timerq, 602);
    Queue_init(&ppart->pdescr_inuse, 603);
    Queue_init(&ppart->free_pdescrq, 604);
    Queue_init(&ppart->hostq, 606);
    Queue_init(&ppart->free_hdescrq, 607);
    Queue_init(&ppart->unusedq, 608);
    Queue_init(&ppart->free_msgbufq, 609);
    for (auto& b : ppart->hhash)
        Queue_init(&b, 614);
    Blockq_init(&ppart->workq, 601);
    Part_hdescr_init(ppart, &ppart->lcl_hdescr);
    PART_HINFO* li = &ppart->lcl_hdescr.info;
    li->cur_cap = 100;
    li->rem_host = host_id;
    li->port = svr_port;
    li->flush_epoch = static_cast<USHORT>(time(nullptr) & 0xFFFF);
    if (li->flush_epoch == 0)
        li->flush_epoch = 1;
    for (auto& mb : ppart->mb_pool) {
        init_msgbuf(&mb, true);
        Queue_enq(&ppart->free_msgbufq, &mb.link);
    }
    for (auto& pd : ppart->pd_pool) {
        pd.code = 0;
        init_pdescr(ppart, &pd);
        Queue_enq(&ppart->free_pdescrq, &pd.link);
    }
    for (auto& hd : ppart->hd_pool) {
        hd.code = 0;
        Part_hdescr_init(ppart, &hd);
        Queue_enq(&ppart->free_hdescrq, &hd.link);
    }
    Queue_enq(&ppart->hostq, &ppart->lcl_hdescr.link);
    if (host_id != 0)
        Part_hash_enter(ppart, &ppart->lcl_hdescr);
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        Sys_atomic_store_ulonglong(&ppart->pdescr_tbl[p], 0);
        Part_mm_set(ppart, p, 0);
        ppart->claims[p] = nullptr;
        ppart->targhost[p] = ppart->nbor_host[p] = ppart->move_host[p] = ppart->nomst_ct[p] = 0;
        ppart->targ_port[p] = 0;
    }
    build_cslot_map();
    ppart->rd_tbl = new Part_handle_table<PART_RDESCR>();
    ppart->pslres = static_cast<PART_SLRES*>(Sys_malloc(nslr * sizeof(PART_SLRES), PART_ORIGIN_SLRES));
    SYS_ASSERT(ppart->pslres != NULL);
    memset(ppart->pslres, 0, nslr * sizeof(PART_SLRES));
    for (ULONG i = 0; i < nslr; ++i) {
        PART_SLRES* s = &ppart->pslres[i];
        s->code = PART_SLRES_CODE;
        s->index = i;
        s->ppart = ppart;
        Spinlock_init(&s->slock, 606, nullptr);
        Queue_init(&s->freeq, 605);
        grow_rdescrs(ppart, s);
    }
    if (Repl_init(&ppart->repl, pcomm, host_id, static_cast<USHORT>(svr_port), Part_hdl_evt_cb, Part_hdl_q_cb,
                  ppart) != 1)
        return -1;
    ppart->pprot = ppart->repl.pprot;
    SYS_ASSERT(ppart->pprot != NULL);
    static_assert(PART_DEF_MAXPART == REPL_NQSLOTS);
    Repl_set_cslot_map(&ppart->repl, part_cslot_map);
    for (ULONG m = PART_UPD_MODNO; m <= PART_RPY_MODNO; ++m)
        Prot_register_module(ppart->pprot, m, Part_hdl_rcv_cb, Part_hdl_snd_cb, ppart);
    ppart->epoch = ppart->pprot->epoch;
    SYS_ASSERT(ppart->epoch != 0);
    ppart->code = PART_STATE_CODE;
    start_threads(ppart);
    return 1;
}

void Part_cleanup(PART_STATE* ppart) {
    PART_DTRACE("Tr [par-cln 0]\n");
    if (!ppart || ppart->code != PART_STATE_CODE)
        return;
    PART_DTRACE("Tr [par-cln 1]\n");
    Repl_cleanup(&ppart->repl);
}

void Part_chg_host(PART_STATE* ppart, ULONG host_id, ULONG svr_port) {
    PART_CHECK_STATE(ppart);
    SYS_ASSERT(host_id != 0 && svr_port != 0);
    {
        Part_guard g(&ppart->slock);
        ppart->host_id = host_id;
        ppart->svr_port = svr_port;
        ppart->lcl_hdescr.info.rem_host = host_id;
        ppart->lcl_hdescr.info.port = svr_port;
    }
    Part_hash_remove(ppart, &ppart->lcl_hdescr);
    Part_hash_enter(ppart, &ppart->lcl_hdescr);
    Repl_chg_host(&ppart->repl, host_id, static_cast<USHORT>(svr_port));
}

void Part_mgt_cb_init(PART_STATE* ppart, PART_MGT_FUNCP func, void* user) {
    PART_CHECK_STATE(ppart);
    Part_guard g(&ppart->slock);
    ppart->mgt_cb_funcp = func;
    ppart->mgt_user = user;
}

int Part_set_part_cookie(PART_STATE* ppart, PART_PDESCR* ppd, void* cookie) {
    PART_CHECK_PD(ppd);
    Part_guard g(&ppd->slock);
    ppd->cookie = cookie;
    return 1;
}

PART_PDESCR* Part_pdescr_lookup(PART_STATE* ppart, ULONG partno) {
    if (partno >= PART_DEF_MAXPART)
        return nullptr;
    return reinterpret_cast<PART_PDESCR*>(Sys_atomic_load_ulonglong(&ppart->pdescr_tbl[partno]));
}

// ---- tables -------------------------------------------------------------------------------------------

void Part_mark_held(PART_STATE* ppart, ULONG partno, PART_PDESCR* ppd) {
    SYS_ASSERT(partno < PART_DEF_MAXPART);
    if (ppd)
        Part_map_set(ppart->lcl_hdescr.info.part_map, partno);
    else
        Part_map_clear(ppart->lcl_hdescr.info.part_map, partno);
    Sys_atomic_store_ulonglong(&ppart->pdescr_tbl[partno], reinterpret_cast<ULONGLONG>(ppd));
}

void Part_count_master(PART_STATE* ppart, int delta) {
    PART_HINFO* li = &ppart->lcl_hdescr.info;
    if (delta > 0) {
        SYS_ASSERT(li->npart < PART_DEF_MAXPART);
        li->npart++;
        ppart->totpart++;
    } else {
        SYS_ASSERT(li->npart > 0 && ppart->totpart > 0);
        li->npart--;
        ppart->totpart--;
    }
    ppart->lcl_chg = 1;
}

void Part_clear_move(PART_STATE* ppart, ULONG partno) {
    Part_map_clear(ppart->lcl_hdescr.info.moving_map, partno);
    ppart->move_host[partno] = 0;
}

// ---- pools --------------------------------------------------------------------------------------------

PART_PDESCR* Part_pdescr_get(PART_STATE* ppart, ULONG partno) {
    SYS_ASSERT(partno < PART_DEF_MAXPART);
    Part_guard g(&ppart->slock);
    LINK* l = Queue_deq(&ppart->free_pdescrq);
    if (!l) {
        auto* blk = static_cast<PART_PDESCR*>(Sys_malloc(32 * sizeof(PART_PDESCR), PART_ORIGIN_PDESCR));
        SYS_ASSERT(blk != NULL);
        memset(blk, 0, 32 * sizeof(PART_PDESCR));
        for (int i = 0; i < 32; ++i) {
            init_pdescr(ppart, &blk[i]);
            if (i > 0)
                Queue_enq(&ppart->free_pdescrq, &blk[i].link);
        }
        l = &blk[0].link;
    }
    auto* ppd = reinterpret_cast<PART_PDESCR*>(l);
    PART_CHECK_PD(ppd);
    ppd->partno = partno;
    ppart->npdescr++;
    if (!ppart->joined)
        PART_TRACE(0, "Tr [par-pgd 0] %d\n", static_cast<int>(ppart->npdescr));
    return ppd;
}

void Part_pdescr_release(PART_STATE* ppart, PART_PDESCR* ppd) {
    PART_CHECK_PD(ppd);
    std::vector<PART_RDESCR*> freed;
    PART_USER_HDR* early[PART_MAX_EARLY];
    ULONG nearly;
    {
        Part_guard d(&ppd->slock);
        nearly = Part_take_early(ppart, ppd, early);
        {
            Part_guard g(&ppart->slock);
            if (Link_inuse(&ppd->link))
                Link_unlink(&ppd->link);
        }
        while (LINK* l = Queue_deq(&ppd->reqq)) {
            auto* prd = reinterpret_cast<PART_RDESCR*>(l);
            if (prd->received && prd->preq)
                Part_free_rcvd(ppart, prd->preq);
            prd->preq = nullptr;
            freed.push_back(prd);
        }
        init_pdescr(ppart, ppd);
    }
    for (PART_RDESCR* prd : freed)
        Part_rdescr_free(ppart, prd);
    for (ULONG k = 0; k < nearly; ++k)
        Part_free_rcvd(ppart, early[k]);
    Part_guard g(&ppart->slock);
    SYS_ASSERT(ppart->npdescr > 0);
    ppart->npdescr--;
    Queue_enq(&ppart->free_pdescrq, &ppd->link);
}

PART_RDESCR* Part_rdescr_get(PART_STATE* ppart, ULONG partno, PART_USER_HDR* preq) {
    PART_SLRES* s = &ppart->pslres[partno % ppart->nslr];
    PART_RDESCR* prd;
    {
        Part_guard g(&s->slock);
        LINK* l = Queue_deq(&s->freeq);
        if (!l) {
            grow_rdescrs(ppart, s);
            l = Queue_deq(&s->freeq);
        }
        prd = reinterpret_cast<PART_RDESCR*>(l);
    }
    PART_CHECK_RD(prd);
    prd->preq = preq;
    prd->instance_id = __atomic_add_fetch(&ppart->instance_ctr, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&prd->tbl_gen, 1, __ATOMIC_ACQ_REL);
    __atomic_add_fetch(&ppart->nrdescr, 1, __ATOMIC_RELAXED);
    return prd;
}

void Part_rdescr_free(PART_STATE* ppart, PART_RDESCR* prd) {
    PART_CHECK_RD(prd);
    SYS_ASSERT(prd->preq == nullptr && !Link_inuse(&prd->link));
    // A reference a peer still holds no longer names this descriptor.
    __atomic_add_fetch(&prd->tbl_gen, 1, __ATOMIC_ACQ_REL);
    PART_SLRES* s = &ppart->pslres[prd->slri];
    init_rdescr(ppart, prd, prd->slri);
    __atomic_sub_fetch(&ppart->nrdescr, 1, __ATOMIC_RELAXED);
    Part_guard g(&s->slock);
    // At the front: the slot's next request takes the descriptor most recently given back, still in a
    // cache (a reference a peer kept is refused by the generation whatever the order of reuse).
    Queue_push(&s->freeq, &prd->link);
}

ULONGLONG Part_rdescr_ref(const PART_RDESCR* prd) {
    return Part_handle_make(prd->tbl_index, __atomic_load_n(&prd->tbl_gen, __ATOMIC_ACQUIRE));
}

PART_RDESCR* Part_rdescr_from_ref(PART_STATE* ppart, ULONGLONG ref) {
    ULONG index, gen;
    if (!Part_handle_split(ref, &index, &gen))
        return nullptr;
    PART_RDESCR* prd = ppart->rd_tbl->at(index);
    if (!prd || prd->code != PART_RDESCR_CODE || __atomic_load_n(&prd->tbl_gen, __ATOMIC_ACQUIRE) != gen)
        return nullptr;
    return prd;
}

PART_MSGBUF* Part_msgbuf_get(PART_STATE* ppart) {
    Part_guard g(&ppart->slock);
    LINK* l = Queue_deq(&ppart->free_msgbufq);
    if (!l) {
        auto* blk = static_cast<PART_MSGBUF*>(Sys_malloc(32 * sizeof(PART_MSGBUF), PART_ORIGIN_MSGBUF));
        SYS_ASSERT(blk != NULL);
        for (int i = 0; i < 32; ++i) {
            init_msgbuf(&blk[i], true);
            if (i > 0)
                Queue_enq(&ppart->free_msgbufq, &blk[i].link);
        }
        l = &blk[0].link;
    }
    auto* pmb = reinterpret_cast<PART_MSGBUF*>(l);
    SYS_ASSERT(pmb->code == PART_MSGBUF_CODE);
    memset(&pmb->hdr, 0, sizeof pmb->hdr);
    Prot_msghdr_init(&pmb->hdr.repl_hdr.prot_hdr);
    ppart->nmsgbuf++;
    return pmb;
}

void Part_msgbuf_free(PART_STATE* ppart, PART_MSGBUF* pmb) {
    SYS_ASSERT(pmb != NULL && pmb->code == PART_MSGBUF_CODE);
    init_msgbuf(pmb, false);
    Part_guard g(&ppart->slock);
    Queue_enq(&ppart->free_msgbufq, &pmb->link);
    SYS_ASSERT(ppart->nmsgbuf > 0);
    ppart->nmsgbuf--;
}

PART_MSGBUF* Part_msgbuf_of(PART_USER_HDR* phdr) {
    auto* pmb = reinterpret_cast<PART_MSGBUF*>(reinterpret_cast<UCHAR*>(phdr) - offsetof(PART_MSGBUF, hdr));
    SYS_ASSERT(pmb->code == PART_MSGBUF_CODE);
    return pmb;
}

// ---- partition creation -------------------------------------------------------------------------------

void Part_create_part(PART_STATE* ppart, ULONG start_part, ULONG npart) {
    PART_CHECK_STATE(ppart);
    SYS_ASSERT(start_part + npart <= PART_DEF_MAXPART);
    if (ppart->stopping)
        return;
    for (ULONG p = start_part; p < start_part + npart; ++p) {
        if (Part_pdescr_lookup(ppart, p)) {
            PART_TRACE(0, "Tr [par-cpp 0] %d\n", static_cast<int>(p));
            continue;
        }
        PART_PDESCR* ppd = Part_pdescr_get(ppart, p);
        {
            Part_guard g(&ppart->slock);
            Part_mark_held(ppart, p, ppd);
            Queue_enq(&ppart->pdescr_inuse, &ppd->link);
        }
        Part_raise(ppart, ppd, PART_EVT_STORE_CREATED, p, 0, nullptr, 0);
        REPL_QDESCR* pqd = Repl_quorum_create(&ppart->repl, ppd, p, 0);
        SYS_ASSERT(pqd != NULL);
        Part_guard d(&ppd->slock);
        ppd->pqd = pqd;
    }
}

// ---- re-initialisation --------------------------------------------------------------------------------

namespace {

// Step 2: requests waiting on the timer queue end with -101.
void drop_timer_queue(PART_STATE* ppart) {
    PART_DTRACE("Part_free_all_pdescrs: start\n");
    for (ULONG n = 0;; ++n) {
        SYS_ASSERT(n <= PART_LOOP_MAX);
        PART_RDESCR* prd;
        {
            Part_guard g(&ppart->slock);
            prd = reinterpret_cast<PART_RDESCR*>(Queue_deq(&ppart->timerq));
        }
        if (!prd)
            break;
        PART_USER_HDR* h;
        {
            Part_guard r(&prd->slock);
            SYS_ASSERT(!prd->received);
            if (prd->psndmsg)
                Prot_cancel_msg(ppart->pprot, prd->psndmsg, FALSE);
            h = prd->preq;
            prd->preq = nullptr;
        }
        if (!h) {
            PART_TRACE(0, "Tr [par-fap 0]\n");
        } else {
            h->result = PART_RES_REINIT;
            h->req_id = prd->req_id;
            Part_end_local_req(ppart, nullptr, h);
        }
        Part_rdescr_free(ppart, prd);
    }
}

// Step 3: every partition's queue ends, its quorum is removed and its store dropped.
void drop_partitions(PART_STATE* ppart) {
    for (ULONG n = 0;; ++n) {
        SYS_ASSERT(n <= PART_LOOP_MAX);
        PART_PDESCR* ppd;
        {
            Part_guard g(&ppart->slock);
            ppd = reinterpret_cast<PART_PDESCR*>(Queue_deq(&ppart->pdescr_inuse));
        }
        if (!ppd)
            break;
        if (ppd->remove_pending)
            continue;
        for (;;) {
            PART_RDESCR* prd;
            {
                Part_guard d(&ppd->slock);
                prd = reinterpret_cast<PART_RDESCR*>(Queue_deq(&ppd->reqq));
            }
            if (!prd)
                break;
            PART_USER_HDR* h = prd->preq;
            prd->preq = nullptr;
            if (h && prd->received) {
                const LONG left = Part_ref_dec(h);
                if (left == 0) {
                    if (h->msg_type == PART_MSG_UPD_REQ)
                        Part_raise(ppart, ppd, PART_EVT_HDR_RELEASED, h->partno, h->value, h, h->msg_len);
                    else
                        Part_free_rcvd(ppart, h);
                }
            } else if (h) {
                h->result = PART_RES_REINIT;
                h->req_id = prd->req_id;
                Part_end_local_req(ppart, ppd, h);
            }
            Part_rdescr_free(ppart, prd);
        }
        SYS_ASSERT(ppd->pqd != NULL);
        Repl_quorum_remove(&ppart->repl, ppd->pqd);
        ppd->pqd = nullptr;
        Part_raise(ppart, ppd, PART_EVT_STORE_REMOVED, ppd->partno, ppd->update_id, nullptr, 0);
        {
            Part_guard g(&ppart->slock);
            Part_mark_held(ppart, ppd->partno, nullptr);
        }
        Part_pdescr_release(ppart, ppd);
    }
}

} // namespace

void Part_reinit(PART_STATE* ppart) {
    PART_CHECK_STATE(ppart);
    ppart->joined = 0;
    drop_timer_queue(ppart);
    drop_partitions(ppart);
    std::vector<PART_HDESCR*> hosts;
    {
        Part_guard g(&ppart->slock);
        for (LINK* l = Queue_front(&ppart->hostq); l; l = Queue_next(&ppart->hostq, l))
            if (reinterpret_cast<PART_HDESCR*>(l) != &ppart->lcl_hdescr)
                hosts.push_back(reinterpret_cast<PART_HDESCR*>(l));
    }
    for (PART_HDESCR* phd : hosts)
        Part_free_hdescr(ppart, phd);
    Part_guard g(&ppart->slock);
    // The leave is over once the layer is re-initialised: a host still marked leaving would hand back the
    // freed descriptors its callers keep when it joins again, and never learn the other hosts' partitions.
    ppart->joined = ppart->leaving = ppart->lcl_chg = ppart->rebal_actv = ppart->all_ready = 0;
    ppart->nmoving = ppart->totpart = ppart->instance_ctr = 0;
    ppart->s0_host = ppart->p0_host = 0;
    ppart->s0_port = ppart->p0_port = 0;
    PART_HINFO* li = &ppart->lcl_hdescr.info;
    li->npart = 0;
    memset(li->part_map, 0, sizeof li->part_map);
    memset(li->mast_list, 0, sizeof li->mast_list);
    memset(li->moving_map, 0, sizeof li->moving_map);
    ppart->totcap = li->cur_cap;
    ppart->rebal_permitted = 1;
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        Sys_atomic_store_ulonglong(&ppart->pdescr_tbl[p], 0);
        Part_mm_set(ppart, p, 0);
        ppart->claims[p] = nullptr;
        ppart->targhost[p] = ppart->nbor_host[p] = ppart->move_host[p] = ppart->nomst_ct[p] = 0;
        ppart->targ_port[p] = 0;
    }
}

// ---- worker -------------------------------------------------------------------------------------------

namespace {

void* Part_worker(void* arg) {
    auto* ppart = static_cast<PART_STATE*>(arg);
    Thread_datap3_set(PART_ROLE_WORKER);
    for (;;) {
        LINK* l = Blockq_deq(&ppart->workq, SYS_WAIT_FOREVER);
        SYS_ASSERT(l != NULL);
        auto* ppd =
            reinterpret_cast<PART_PDESCR*>(reinterpret_cast<UCHAR*>(l) - offsetof(PART_PDESCR, wlink));
        PART_CHECK_PD(ppd);
        Part_guard d(&ppd->slock);
        const ULONG req = ppd->work_req;
        ppd->work_req = 0;
        if (req == 0)
            continue;
        SYS_ASSERT(req == PART_PREQ_REROUTE || req == PART_PREQ_FLUSHALL);
        Part_reroute(ppart, ppd, req == PART_PREQ_REROUTE);
    }
    return nullptr;
}

void start_threads(PART_STATE* ppart) {
    Event_init(&ppart->due_event);
    ppart->thrd_timer = Thread_fork(Part_timer, ppart);
    SYS_ASSERT(ppart->thrd_timer != NULLTHREADID);
    ppart->thrd_worker = Thread_fork(Part_worker, ppart);
    SYS_ASSERT(ppart->thrd_worker != NULLTHREADID);
}

std::string part_list(PART_STATE* ppart, bool (*pick)(PART_PDESCR*)) {
    std::string s;
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        PART_PDESCR* ppd = Part_mm_local(Part_mm_get(ppart, p));
        if (ppd && pick(ppd))
            s += " " + std::to_string(p);
    }
    return s;
}

} // namespace

// ---- diagnostics --------------------------------------------------------------------------------------

void Part_disp_msg(PART_USER_HDR* phdr) {
    SYS_ASSERT(phdr != NULL);
    Sys_trace_int("part disp msg for phdr %x; msg type %d\n",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(phdr)), static_cast<int>(phdr->msg_type));
    Sys_trace_int("part user: src h %x rem h %x len %d partno %d ref %d ret %d\n", phdr->src_host,
                  phdr->targ_host, static_cast<int>(phdr->msg_len), static_cast<int>(phdr->partno),
                  static_cast<int>(phdr->ref_count), static_cast<int>(phdr->result));
    Sys_trace_int("repl type %d qid %d %d\n", static_cast<int>(phdr->repl_hdr.msg_type),
                  static_cast<int>(phdr->repl_hdr.qid0), static_cast<int>(phdr->repl_hdr.qid1));
}

void Part_info(PART_STATE* ppart) {
    PART_CHECK_STATE(ppart);
    Part_guard g(&ppart->slock);
    const PART_HINFO* li = &ppart->lcl_hdescr.info;
    Sys_trace_int("Partition info: %d local partitions, %d total partions, %d storage hosts\n",
                  static_cast<int>(li->npart), static_cast<int>(ppart->totpart),
                  static_cast<int>(ppart->nhdescr));
    Sys_trace_int("Load bal. info: local capacity %d, total capacity %d\n", static_cast<int>(li->cur_cap),
                  static_cast<int>(ppart->totcap));
    Sys_trace_int(ppart->rebal_actv ? ", load bal. active\n" : ", load bal. inactive\n");
    Sys_trace_int("Global partition-host map: ");
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        const ULONGLONG e = Part_mm_get(ppart, p);
        if (Part_mm_local(e))
            Sys_trace_int("%d (lcl)\n", static_cast<int>(p));
        else if (PART_HDESCR* h = Part_mm_remote(e))
            Sys_trace_int("%d (%s)\n", static_cast<int>(p), Sys_ipstr(h->info.rem_host));
    }
    Sys_trace_int("Local master partitions: \n");
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p)
        if (PART_PDESCR* ppd = Part_mm_local(Part_mm_get(ppart, p)))
            Sys_trace_int("id %d ready %d, busy %d, paused %d, moving %d\n", static_cast<int>(p), ppd->ready,
                          ppd->busy, ppd->paused, ppd->moving);
}

void Part_log_stats(PART_STATE* ppart) {
    PART_CHECK_STATE(ppart);
    ULONG nlocal = 0, nmissing = 0, nbad = 0, notrdy = 0, busy = 0, rbusy = 0, pbusy = 0;
    std::string masters;
    Part_guard g(&ppart->slock);
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        const ULONGLONG e = Part_mm_get(ppart, p);
        if (PART_PDESCR* ppd = Part_mm_local(e)) {
            ++nlocal;
            notrdy += ppd->ready ? 0 : 1;
            busy += ppd->busy;
            rbusy += ppd->read_busy;
            pbusy += ppd->part_busy;
            masters += " " + std::to_string(p);
        } else if (e == 0) {
            ++nmissing;
        } else if (!Part_mm_remote(e)) {
            ++nbad;
        }
    }
    const PART_HINFO* li = &ppart->lcl_hdescr.info;
    Sys_trace_int("Tr [par-lst 0] %d %d - %d %d - %d %d\n", static_cast<int>(li->cur_cap),
                  static_cast<int>(ppart->totcap), static_cast<int>(li->npart),
                  static_cast<int>(ppart->totpart), ppart->rebal_actv, static_cast<int>(ppart->nmoving));
    Sys_trace_int("Tr [par-lst 1] %d %d - %d %d - %d - %d %d %d\n", static_cast<int>(nlocal),
                  static_cast<int>(nmissing), 0, static_cast<int>(nbad), static_cast<int>(notrdy),
                  static_cast<int>(busy), static_cast<int>(rbusy), static_cast<int>(pbusy));
    Sys_trace_int("Tr [par-lst 2] %d %d\n", static_cast<int>(li->flush_epoch),
                  Queue_empty(&ppart->timerq) ? 1 : 0);
    PART_DTRACE("Tr [par-lst 3] %s\n", masters.c_str());
}

void Part_print_hosts(PART_STATE* ppart) {
    PART_CHECK_STATE(ppart);
    Part_guard g(&ppart->slock);
    for (LINK* l = Queue_front(&ppart->hostq); l; l = Queue_next(&ppart->hostq, l)) {
        auto* phd = reinterpret_cast<PART_HDESCR*>(l);
        Sys_trace_int("h %s pconn %x cap %d npart %d epoch %d\n", Sys_ipstr(phd->info.rem_host),
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(phd->pconn[0])),
                      static_cast<int>(phd->info.cur_cap), static_cast<int>(phd->info.npart),
                      static_cast<int>(phd->info.flush_epoch));
        std::string pm = "partmap:", mm = "mastmap:";
        char w[12];
        for (ULONG i = 0; i < PART_DEF_MAPVECSZ; ++i) {
            snprintf(w, sizeof w, " %08x", phd->info.part_map[i]);
            pm += w;
            snprintf(w, sizeof w, " %08x", phd->info.mast_list[i]);
            mm += w;
        }
        Sys_trace_int("%s\n%s\n", pm.c_str(), mm.c_str());
    }
}

void Part_debug(PART_STATE* ppart, UCHAR verbose) {
    PART_CHECK_STATE(ppart);
    Sys_trace_int("Grab lock for ppart...\n");
    {
        Part_guard g(&ppart->slock);
        const PART_HINFO* li = &ppart->lcl_hdescr.info;
        Sys_trace_int("Part_debug: epoch %d npdescr %d nrdescr %d nhdescr %d nmv %d join %d lv %d prd %d\n",
                      static_cast<int>(ppart->epoch), static_cast<int>(ppart->npdescr),
                      static_cast<int>(ppart->nrdescr), static_cast<int>(ppart->nhdescr),
                      static_cast<int>(ppart->nmoving), ppart->joined, ppart->leaving, 0);
        Sys_trace_int("\tlcl_chg %d cap %d totcap %d rebal_actv %d flush_epoch %d npart %d totpart %d\n",
                      ppart->lcl_chg, static_cast<int>(li->cur_cap), static_cast<int>(ppart->totcap),
                      ppart->rebal_actv, static_cast<int>(li->flush_epoch), static_cast<int>(li->npart),
                      static_cast<int>(ppart->totpart));
        Sys_trace_int("\t# access retries %d\n", static_cast<int>(ppart->access_retries));
        const double capp = ppart->totcap ? 100.0 * li->cur_cap / ppart->totcap : 0.0;
        const double loadp = ppart->totpart ? 100.0 * li->npart / ppart->totpart : 0.0;
        Sys_trace_int("\tload bal summary: %g%% cap & %g%% load\n", capp, loadp);
        Sys_trace_int("\tmax_not_rdy_ct = %d max_not_rdy_part = %d\n",
                      static_cast<int>(ppart->max_not_rdy_ct), static_cast<int>(ppart->max_not_rdy_part));
    }
    Sys_trace_int("master partitions:%s\n", part_list(ppart, [](PART_PDESCR*) { return true; }).c_str());
    const std::string notrdy = part_list(ppart, [](PART_PDESCR* p) { return !p->ready; });
    if (notrdy.empty()) {
        Sys_trace_int("All master partitions are ready\n");
    } else {
        Sys_trace_int("master non-ready partitions:%s\n", notrdy.c_str());
        Sys_trace_int("master busy partitions:%s\n",
                      part_list(ppart, [](PART_PDESCR* p) { return p->busy != 0; }).c_str());
        Sys_trace_int("master read-busy partitions:%s\n",
                      part_list(ppart, [](PART_PDESCR* p) { return p->read_busy != 0; }).c_str());
        Sys_trace_int("master part-busy partitions:%s\n",
                      part_list(ppart, [](PART_PDESCR* p) { return p->part_busy != 0; }).c_str());
    }
    std::string missing;
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p)
        if (Part_mm_get(ppart, p) == 0)
            missing += " " + std::to_string(p);
    if (!missing.empty()) {
        Sys_trace_int("\t!!map check err: nmissing %d nmap err %d nhost err %d\n",
                      static_cast<int>(std::count(missing.begin(), missing.end(), ' ')), 0, 0);
        Sys_trace_int("missing partitions:%s\n", missing.c_str());
    }
    if (verbose) {
        Part_guard g(&ppart->slock);
        for (LINK* l = Queue_front(&ppart->pdescr_inuse); l; l = Queue_next(&ppart->pdescr_inuse, l)) {
            auto* ppd = reinterpret_cast<PART_PDESCR*>(l);
            Sys_trace_int(
                "\t  part %d ppd %x pqd %x cookie %x rdy %d bsy %d rd %d pbsy %d u %d mst %d psd %d mv %d\n",
                static_cast<int>(ppd->partno), static_cast<unsigned>(reinterpret_cast<uintptr_t>(ppd)),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(ppd->pqd)),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(ppd->cookie)), ppd->ready, ppd->busy,
                ppd->read_busy, ppd->part_busy, static_cast<int>(ppd->update_id), ppd->master, ppd->paused,
                ppd->moving);
            Sys_trace_int("reqq empty %d not_rdy %d\n", Queue_empty(&ppd->reqq) ? 1 : 0,
                          static_cast<int>(ppd->not_rdy_ct));
        }
    }
    ULONG map[PART_DEF_MAPVECSZ];
    if (Part_get_host_part_map(ppart, map) == 1) {
        Sys_trace_int("Host-partition mapping is complete:\n");
        for (ULONG w : map)
            Sys_trace_int("%08x\n", w);
    } else {
        Sys_trace_int("Host-partition mapping is NOT complete.\n");
    }
    Part_guard g(&ppart->slock);
    Sys_trace_int("rdescr freeq %x timerq %x tmrq empty %d\n", 0u,
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(&ppart->timerq)),
                  Queue_empty(&ppart->timerq) ? 1 : 0);
    if (auto* prd = reinterpret_cast<PART_RDESCR*>(Queue_front(&ppart->timerq))) {
        Sys_trace_int(
            "1st tmrq req: prd %x instance %d last tm %d last act %s wait ct %d tout %d target %x epoch %d "
            "partno %d\n",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(prd)), static_cast<int>(prd->instance_id),
            static_cast<int>(prd->last_tick), part_act_str[prd->last_act < 5 ? prd->last_act : 0],
            static_cast<int>(prd->wait_ct), static_cast<int>(prd->deadline), prd->targ_host,
            static_cast<int>(prd->targ_epoch), prd->preq ? static_cast<int>(prd->preq->partno) : -1);
        if (prd->last_act == PART_ACT_WAIT)
            if (PART_HDESCR* h = Part_hdescr_lookup(ppart, prd->targ_host))
                Sys_trace_int("Target host %s has flush epoch %d\n", Sys_ipstr(prd->targ_host),
                              static_cast<int>(h->info.flush_epoch));
    }
}

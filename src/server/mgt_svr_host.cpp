// mgt_svr_host: host descriptors and the membership state. Server management keeps one descriptor for every
// host it knows of: the local host and every host of the membership tree's agreed list. The host queue holds
// them all in ascending host-id order; the membership ring holds the store's members in ring order.
// Descriptors come from a pool (4 embedded, then chunks of 4) and are never freed to the heap, so a pointer
// found by a lookup stays valid; everything here is guarded by the state's spin lock.
#include <cstring>

#include "server/mgt_svr_int.h"

namespace {

constexpr ULONG kAckInit = 0xFFFFFFF0u;

SVRMGT_HSDESCR* from_link(LINK* l) {
    return reinterpret_cast<SVRMGT_HSDESCR*>(l); // the host-queue link is the first member
}

SVRMGT_HSDESCR* from_nlink(LINK* l) {
    return reinterpret_cast<SVRMGT_HSDESCR*>(reinterpret_cast<char*>(l) - offsetof(SVRMGT_HSDESCR, nlink));
}

void check_descr(const SVRMGT_HSDESCR* p) {
    SYS_ASSERT_TEXT(p != NULL && p->code == SVRMGT_HSDESCR_CODE,
                    "phsdescr != NULL && phsdescr->code == SVRMGT_HSDESCR_CODE");
}

// A walk cursor that points at the descriptor moves on to the next one, so walkers skip a descriptor that
// leaves the queue under them.
void advance_cursors(SVRMGT_STATE* psvrmgt, SVRMGT_HSDESCR* p) {
    QUEUE* hq = Svrmgt_queue(psvrmgt, SVRMGT_Q_HOSTS);
    for (SVRMGT_HSDESCR*& c : psvrmgt->walk_cursor)
        if (c == p) {
            LINK* n = Link_inuse(&p->link) ? Queue_next(hq, &p->link) : nullptr;
            c = n ? from_link(n) : nullptr;
        }
}

} // namespace

void Svrmgt_init_hstat(SVRMGT_HSTAT* phstat) {
    phstat->code = SVRMGT_HSTAT_CODE;
    phstat->glob_op = 0;
    phstat->cur_leaver = 0;
    phstat->seeking = phstat->lv_seeking = phstat->rebal_done = phstat->lv_done = phstat->lvr_seen = 0;
    phstat->memb_status = SVRMGT_HOST_INACTIVE;
    phstat->store_time = 0;
    phstat->lru_req = phstat->lru_on = phstat->repl_susp_req = phstat->repl_suspended = 0;
    for (SVRMGT_RSTAT& r : phstat->rstat)
        r = SVRMGT_RSTAT{0, 3, 0, 0};
    phstat->cliparams_ver = 0;
}

void Svrmgt_init_hsdescr(SVRMGT_HSDESCR* p) {
    if (p->code != SVRMGT_HSDESCR_CODE) {
        p->code = SVRMGT_HSDESCR_CODE;
        Link_init(&p->link);
        Link_init(&p->nlink);
    }
    SYS_ASSERT_TEXT(!Link_inuse(&p->link) && !Link_inuse(&p->nlink),
                    "!Link_inuse(&(phsdescr->link)) && !Link_inuse(&(phsdescr->nlink))");
    Svrmgt_init_hstat(&p->hstat);
    std::memset(&p->hstat.pinfo, 0, sizeof p->hstat.pinfo);
    Params_init(&p->hstat.hinfo);
    p->phdescr = nullptr;
    p->marked = p->in_netq = p->stopping = 0;
    p->lpred_host = p->lsucc_host = 0;
    p->part_p0_host = p->part_s0_host = 0;
    p->part_p0_port = p->part_s0_port = 0;
    p->jid = SVRMGT_NHOSTS_NONE;
    p->pending_cmd = 0;
    p->last_displayed = SVRMGT_HOST_INACTIVE;
    p->last_ack[0] = p->last_ack[1] = kAckInit;
    p->mtree_index = MTREE_NULL_HINDEX;
    std::memset(&p->ping, 0, sizeof p->ping);
    std::memset(p->gwy_mast_map, 0, sizeof p->gwy_mast_map);
}

SVRMGT_HSDESCR* Svrmgt_alloc_hsdescr(SVRMGT_STATE* psvrmgt) {
    SVRMGT_CHECK(psvrmgt);
    Sys_spin_guard g(&psvrmgt->slock);
    QUEUE* fq = Svrmgt_queue(psvrmgt, SVRMGT_Q_FREE_HSDESCR);
    SVRMGT_HSDESCR* p = from_link(Queue_deq(fq));
    if (p != nullptr) {
        check_descr(p);
    } else {
        auto* block = static_cast<SVRMGT_HSDESCR*>(
            Sys_malloc(sizeof(SVRMGT_HSDESCR) * SVRMGT_INIT_HSDESCR, SVRMGT_ORIGIN_HSDESCR));
        SYS_ASSERT_TEXT(block != NULL, "phsdescr_block != NULL");
        for (ULONG i = 0; i < SVRMGT_INIT_HSDESCR; i++) {
            Svrmgt_init_hsdescr(&block[i]);
            if (i > 0)
                Queue_enq(fq, &block[i].link);
        }
        p = &block[0];
    }
    psvrmgt->nhsdescr++;
    return p;
}

void Svrmgt_free_hsdescr(SVRMGT_STATE* psvrmgt, SVRMGT_HSDESCR* p) {
    SVRMGT_CHECK(psvrmgt);
    check_descr(p);
    SYS_ASSERT_TEXT(p != psvrmgt->plocal, "phsdescr != psvrmgt->plocal");
    Sys_spin_guard g(&psvrmgt->slock);
    advance_cursors(psvrmgt, p);
    Link_unlink(&p->link);
    Link_unlink(&p->nlink);
    // The pinger's connection to the host is closed by the pinger when it sees the descriptor gone.
    Svrmgt_init_hsdescr(p);
    Queue_enq(Svrmgt_queue(psvrmgt, SVRMGT_Q_FREE_HSDESCR), &p->link);
    SYS_ASSERT(psvrmgt->nhsdescr > 0);
    psvrmgt->nhsdescr--;
}

SVRMGT_HSDESCR* Svrmgt_lookup_host(SVRMGT_STATE* psvrmgt, ULONG host_id) {
    SVRMGT_CHECK(psvrmgt);
    SYS_ASSERT(host_id != 0);
    Sys_spin_guard g(&psvrmgt->slock);
    QUEUE* hq = Svrmgt_queue(psvrmgt, SVRMGT_Q_HOSTS);
    ULONG n = 0;
    for (LINK* l = Queue_front(hq); l != nullptr; l = Queue_next(hq, l)) {
        SYS_ASSERT_TEXT(++n < SVRMGT_MAX_LOOP, "FALSE");
        SVRMGT_HSDESCR* p = from_link(l);
        check_descr(p);
        if (p->hstat.hinfo.host_id == host_id)
            return p;
    }
    return nullptr;
}

void Svrmgt_insert_host(SVRMGT_STATE* psvrmgt, SVRMGT_HSDESCR* p) {
    SVRMGT_CHECK(psvrmgt);
    check_descr(p);
    ULONG id = p->hstat.hinfo.host_id;
    SYS_ASSERT(id != 0);
    Sys_spin_guard g(&psvrmgt->slock);
    QUEUE* hq = Svrmgt_queue(psvrmgt, SVRMGT_Q_HOSTS);
    advance_cursors(psvrmgt, p);
    Link_unlink(&p->link);
    ULONG n = 0;
    for (LINK* l = Queue_front(hq); l != nullptr; l = Queue_next(hq, l)) {
        SYS_ASSERT_TEXT(++n < SVRMGT_MAX_LOOP, "FALSE");
        SVRMGT_HSDESCR* q = from_link(l);
        SYS_ASSERT_TEXT(q->hstat.hinfo.host_id != id, "phsdescr->hinfo.host_id != host_id");
        if (q->hstat.hinfo.host_id > id) {
            Link_insert_before(l, &p->link);
            for (SVRMGT_HSDESCR*& c : psvrmgt->walk_cursor)
                if (c == q)
                    c = p;
            return;
        }
    }
    Queue_enq(hq, &p->link);
    for (SVRMGT_HSDESCR*& c : psvrmgt->walk_cursor)
        if (c == nullptr)
            c = p;
}

void Svrmgt_update_status(SVRMGT_STATE* psvrmgt) {
    SVRMGT_CHECK(psvrmgt);
    Sys_spin_guard g(&psvrmgt->slock);
    psvrmgt->statver++;
    if (psvrmgt->stat_waiters) {
        psvrmgt->stat_waiters = 0;
        Sys_trace(6, "Svrmgt_update_status: signal barrier with statver %d\n", (int)psvrmgt->statver);
        SYS_ASSERT_TEXT(Barr_release(&psvrmgt->stat_barrier) == 1, "Barr_release(&psvrmgt->stat_barr) == 1");
    }
}

void Svrmgt_reset_membership(SVRMGT_STATE* psvrmgt) {
    SVRMGT_CHECK(psvrmgt);
    {
        Sys_spin_guard g(&psvrmgt->slock);
        QUEUE* rq = Svrmgt_queue(psvrmgt, SVRMGT_Q_NBORS);
        ULONG n = 0;
        while (LINK* l = Queue_deq(rq)) {
            SYS_ASSERT_TEXT(++n < SVRMGT_MAX_LOOP, "FALSE");
            SVRMGT_HSDESCR* p = from_nlink(l);
            check_descr(p);
            p->in_netq = 0;
            p->phdescr = nullptr;
            p->lpred_host = p->lsucc_host = 0;
            p->part_p0_host = p->part_s0_host = 0;
            p->part_p0_port = p->part_s0_port = 0;
            p->jid = SVRMGT_NHOSTS_NONE;
            p->hstat.memb_status = SVRMGT_HOST_INACTIVE;
            p->hstat.hinfo.status = SVRMGT_HOST_INACTIVE;
        }
        Svrmgt_init_hstat(&psvrmgt->plocal->hstat);
        psvrmgt->memb_id = 0;
        psvrmgt->memb_nhosts = 0;
        for (USHORT& r : psvrmgt->ring_index)
            r = SVRMGT_NHOSTS_NONE;
        for (USHORT& m : psvrmgt->mastlist)
            m = SVRMGT_NHOSTS_NONE;
    }
    if (psvrmgt->mtree_ok)
        Mtree_set_group_param(&psvrmgt->mtree, 0);
}

bool Svrmgt_is_member_addr(SVRMGT_STATE* psvrmgt, ULONG host_id) {
    SVRMGT_CHECK(psvrmgt);
    if (host_id == 0)
        return false;
    Sys_spin_guard g(&psvrmgt->slock);
    if (psvrmgt->plocal != nullptr && psvrmgt->plocal->hstat.hinfo.host_id == host_id)
        return true;
    SVRMGT_HSDESCR* p = Svrmgt_lookup_host(psvrmgt, host_id);
    return p != nullptr && (p->marked || p->in_netq);
}

// prot_conn: peer connections. A PROT_CONN is this daemon's end of the protocol towards one remote daemon
// (host and int_port) in one connection slot: the TCP connection it opened for sending, the per-module
// sequence and window state both ways, the queues of frames in flight and the acknowledgement header.
// Connections are found by host, port and slot in the slots' hash tables, created on demand, reset when the
// peer restarts and freed when closed. Peers name a connection by an opaque id (table index and generation);
// an id is only ever looked up in the table, never turned into an address. The watchdog thread bounds
// connects and writes and frees closed connections after a delay.
#include "peer/prot_int.h"

#include "peer/mtree.h"
#include "util/util_hash.h"

namespace {

ULONG bucket_of(ULONG host, ULONG port) {
    return Hash_hash(host, port) & 0xFF;
}

PROT_CSLRES* slot_res(PROT_STATE* pprot, ULONG cslot) {
    return &pprot->pcslres[cslot % pprot->ncslr];
}

// Connections are set up only to members of the agreed list (the tree's snapshot, no lock).
bool is_member(PROT_STATE* pprot, ULONG host) {
    MTREE_STATE* t = __atomic_load_n(&pprot->pmtree, __ATOMIC_ACQUIRE);
    MTREE_PEER e{};
    return t && Mtree_peer_lookup(t, host, &e) && e.member;
}

void check_conn(PROT_CONN* pconn) {
    SYS_ASSERT(pconn != NULL && pconn->code == PROT_CONN_CODE);
}

void init_mod(PROT_MOD* m) {
    m->nsending = 0;
    m->cur_winsz = PROT_WINSZ;
    m->seqno = m->proxy_seqno = m->sent_seqno = m->rem = m->ack_seqno = PROT_INIT_SEQNO;
    m->next_framei = 0;
    m->rcvd_bytes = 0;
    m->need_ack = m->need_proxy = m->cancel_req = 0;
    m->acks_owed = 0;
    m->timer_msg = m->rcvr_msg = m->clean_msg = nullptr;
    m->prcv_first = m->prcv_last = nullptr;
}

// One-time set-up of a descriptor's locks and queues (descriptors are never returned to the heap).
void make_conn(PROT_STATE* pprot, PROT_CONN* c) {
    Link_init(&c->link);
    Link_init(&c->timer_link);
    Link_init(&c->comm_tlink);
    Spinlock_init(&c->slock, PROT_LOCK_CONN, nullptr);
    Lock_init(&c->wlock);
    Spinlock_init(&c->ovlock, PROT_LOCK_CONNOV, nullptr);
    for (auto& m : c->mods) {
        Spinlock_init(&m.slock, PROT_LOCK_MOD, &c->slock);
        Queue_init(&m.sent_msgs, 317);
        Queue_init(&m.pend_msgs, 318);
        Queue_init(&m.rcvd_msgs, 319);
        Queue_init(&m.resendq, 320);
        Queue_init(&m.holdq, 321);
        Queue_init(&m.done_msgs, 326);
        init_mod(&m);
    }
    for (ULONG i = 0; i < PROT_DEF_NTPSENDERS; ++i) {
        PROT_CHANNEL& ch = c->channels[i];
        ch.channel = i;
        ch.pconn = c;
        ch.run = nullptr;
    }
    Queue_init(&c->next_frames, 327);
    c->next_n = 0;
    c->next_bytes = 0;
    Link_init(&c->ackmsg.link);
    c->ackmsg.code = 0;
    Prot_init_sndmsg(&c->ackmsg);
    c->pprot = pprot;
    c->code = PROT_CONN_CODE;
    c->rem_host = 0;
    c->cslot = PROT_NULL_CSLOT;
    Sys_spin_guard g(&pprot->mtree_lock);
    SYS_ASSERT(pprot->nconn_tbl < PROT_MAX_CONNS);
    c->tbl_index = pprot->nconn_tbl;
    // Ids of one run differ from those of the run before, so that a restarted peer is never taken for the
    // same connection.
    c->tbl_gen = pprot->epoch * 2654435761u + c->tbl_index * 40503u;
    pprot->conn_tbl[pprot->nconn_tbl] = c;
    Sys_atomic_increment_ulong(&pprot->nconn_tbl);
}

void grow_conns(PROT_STATE* pprot, ULONG n) {
    auto* arr = static_cast<PROT_CONN*>(Sys_malloc(sizeof(PROT_CONN) * n, PROT_ORIGIN_CONN));
    SYS_ASSERT(arr != NULL);
    for (ULONG i = 0; i < n; ++i) {
        make_conn(pprot, &arr[i]);
        Queue_enq(&pprot->free_connq, &arr[i].link);
    }
}

// Back to the idle values of a free descriptor (its locks and queues stay made).
void reinit_conn(PROT_CONN* c) {
    c->rem_host = 0;
    c->rem_svr_port = 0;
    c->rem_epoch = 0;
    c->totsending = 0;
    c->nconn_fail = 0;
    c->cslot = PROT_NULL_CSLOT;
    c->client_hdl = 0;
    c->watched_hdl = 0;
    c->user = nullptr;
    c->failed_msg = nullptr;
    c->rcvg = c->closing = c->freeing = c->cleaning = c->send_failed = c->free_conn = c->ready = 0;
    c->blkd = c->drop_exempt = c->recycle = c->on_timerq = c->late_ack = 0;
    c->ncork = 0;
    Prot_flag_set(&c->timed_out, 0);
    Prot_flag_set(&c->connected, 0);
    c->wdog_deadline = 0;
    c->enable_count = 0;
    c->busy_ct = 0;
    c->rem_pconn = 0;
    c->rdr = nullptr;
    c->rdr_gen = 0;
    if (!Queue_empty(&c->next_frames))
        Prot_drop_next_frames(c->pprot, c, nullptr, 0);
    c->next_n = 0;
    c->next_bytes = 0;
    for (auto& m : c->mods) {
        init_mod(&m);
        m.holding = 0;
    }
}

} // namespace

void Prot_init_conn_tables(PROT_STATE* pprot) {
    pprot->conn_tbl =
        static_cast<PROT_CONN**>(Sys_malloc(sizeof(PROT_CONN*) * PROT_MAX_CONNS, PROT_ORIGIN_CONN));
    SYS_ASSERT(pprot->conn_tbl != NULL);
    pprot->conn_tbl_cap = PROT_MAX_CONNS;
    grow_conns(pprot, PROT_STATIC_CONNS);
    auto* d =
        static_cast<PROT_CDESCR*>(Sys_malloc(sizeof(PROT_CDESCR) * PROT_STATIC_CDESCRS, PROT_ORIGIN_CDESCR));
    SYS_ASSERT(d != NULL);
    for (ULONG i = 0; i < PROT_STATIC_CDESCRS; ++i) {
        Link_init(&d[i].link);
        d[i].code = PROT_CDESCR_CODE;
        d[i].cslot = PROT_NULL_CSLOT;
        d[i].pprot = pprot;
        Queue_enq(&pprot->free_cdescrq, &d[i].link);
    }
}

BOOLEAN Prot_conn_room(PROT_STATE* pprot) {
    // Four slot handlers may each grow the pool by one block at once.
    const ULONG reserve = (PROT_DEF_NUM_CSLOTS + 1) * PROT_CONN_GROW;
    return Sys_atomic_load_ulong(&pprot->nconn_tbl) + reserve <= PROT_MAX_CONNS ? TRUE : FALSE;
}

PROT_CONN* Prot_conn_from_id(PROT_STATE* pprot, ULONGLONG id) {
    ULONG low = static_cast<ULONG>(id & 0xFFFFFFFFu);
    ULONG gen = static_cast<ULONG>(id >> 32);
    if (low == 0)
        return nullptr;
    ULONG idx = low - 1;
    if (idx >= Sys_atomic_load_ulong(&pprot->nconn_tbl))
        return nullptr;
    PROT_CONN* c = pprot->conn_tbl[idx];
    if (!c || c->code != PROT_CONN_CODE || c->tbl_gen != gen || c->rem_host == 0)
        return nullptr;
    return c;
}

void Prot_build_ackhdr(PROT_STATE* pprot, PROT_CONN* c, BOOLEAN addresses) {
    PROT_MSGHDR* h = &c->ackhdr;
    if (addresses) {
        Prot_msghdr_init(h);
        h->comm_hdr.dest_host = c->rem_host;
        h->comm_hdr.dest_port = static_cast<USHORT>(c->rem_svr_port);
        h->comm_hdr.src_host = pprot->host_id;
        h->comm_hdr.src_port = static_cast<USHORT>(pprot->svr_port);
    } else {
        for (auto& a : h->acks)
            a = PROT_INIT_SEQNO;
        h->seqno = h->proxy_seqno = PROT_INIT_SEQNO;
    }
    h->comm_hdr.code = COMM_HDR_CODE;
    h->comm_hdr.msg_type = PROT_MSGTYPE;
    h->comm_hdr.version = PROT_VERSION;
    h->modno = PROT_ACK_MODNO;
    h->src_epoch = pprot->epoch;
    h->dest_epoch = 0;
    h->dest_conn = 0;
    h->src_conn = Prot_conn_id(c);
    h->datalen = 0;
    h->nframes = 1;
    h->framei = 0;
    // Set here once: another thread may be writing the descriptor whenever the slot handler sends it.
    PROT_SNDMSG* a = &c->ackmsg;
    a->modno = PROT_ACK_MODNO;
    a->seqno = a->proxy_seqno = PROT_INIT_SEQNO;
    a->pconn = c;
    a->bufp = &c->ackwire;
    a->buflen = sizeof(PROT_MSGHDR);
    a->status = PROT_MSG_IDLE;
}

// ---- lookups and set-up ---------------------------------------------------------------------------------

PROT_CONN* Prot_cslot_conn_lookup(PROT_STATE* pprot, ULONG rem_host, ULONG rem_svr_port, ULONG cslot) {
    PROT_CHECK_STATE(pprot);
    SYS_ASSERT(rem_host != 0);
    cslot %= pprot->ncslr;
    PROT_CSLRES* c = slot_res(pprot, cslot);
    Sys_spin_guard g(&c->slock);
    QUEUE* q = &c->hash[bucket_of(rem_host, rem_svr_port)];
    ULONG n = 0;
    for (LINK* l = Queue_front(q); l; l = Queue_next(q, l)) {
        auto* pc = reinterpret_cast<PROT_CONN*>(l);
        SYS_ASSERT(++n <= PROT_MAX_CHAIN);
        if (pc->rem_host == rem_host && pc->rem_svr_port == rem_svr_port) {
            SYS_ASSERT(pc->cslot == cslot);
            return pc;
        }
    }
    return nullptr;
}

PROT_CONN* Prot_conn_lookup(PROT_STATE* pprot, ULONG rem_host, ULONG rem_svr_port) {
    return Prot_cslot_conn_lookup(pprot, rem_host, rem_svr_port, 0);
}

PROT_CONN* Prot_get_conn(PROT_STATE* pprot, ULONG rem_host, ULONG rem_svr_port, ULONG cslot) {
    PROT_CHECK_STATE(pprot);
    LINK* l = Queue_deq(&pprot->free_connq);
    if (!l) {
        grow_conns(pprot, PROT_CONN_GROW);
        l = Queue_deq(&pprot->free_connq);
    }
    auto* c = reinterpret_cast<PROT_CONN*>(l);
    check_conn(c);
    {
        Sys_spin_guard g(&c->slock);
        reinit_conn(c);
        c->tbl_gen++;
        c->rem_host = rem_host;
        c->rem_svr_port = rem_svr_port;
        c->cslot = cslot % pprot->ncslr;
        c->enable_count = 1;
        c->reset_gen++;
        Prot_build_ackhdr(pprot, c, TRUE);
        c->ready = 1;
    }
    PROT_CSLRES* cs = slot_res(pprot, cslot);
    SYS_ASSERT(!Link_inuse(&c->link));
    Queue_enq(&cs->hash[bucket_of(rem_host, rem_svr_port)], &c->link);
    PROT_TRACE(6, "Prot_get_conn: rem host %s cslot %d pconn %llx\n", Sys_ipstr(rem_host),
               static_cast<int>(c->cslot), static_cast<unsigned long long>(Prot_conn_id(c)));
    return c;
}

PROT_CONN* Prot_live_conn_lookup(PROT_STATE* pprot, ULONG rem_host, ULONG rem_svr_port, ULONG cslot) {
    PROT_CONN* c = Prot_cslot_conn_lookup(pprot, rem_host, rem_svr_port, cslot);
    if (!c)
        return nullptr;
    Sys_spin_guard gc(&c->slock);
    if (!c->closing && !c->freeing && !c->free_conn)
        return c;
    PROT_TRACE(0, "Tr [pro-scc 2] %s %d\n", Sys_ipstr(rem_host), static_cast<int>(c->cslot));
    Link_unlink(&c->link);
    return nullptr;
}

PROT_CONN* Prot_setup_cslot_conn(PROT_STATE* pprot, ULONG rem_host, ULONG rem_svr_port, ULONG cslot,
                                 void* user) {
    PROT_CHECK_STATE(pprot);
    if (rem_host == 0) {
        PROT_TRACE(0, "Tr [pro-scc 0] %u %u %p\n", rem_host, rem_svr_port, user);
        return nullptr;
    }
    if (!pprot->use_cslots)
        return nullptr;
    cslot %= pprot->ncslr;
    PROT_CSLRES* cs = slot_res(pprot, cslot);
    PROT_CONN* c;
    {
        Sys_spin_guard g(&cs->slock);
        c = Prot_live_conn_lookup(pprot, rem_host, rem_svr_port, cslot);
        if (!c) {
            if (!is_member(pprot, rem_host)) {
                PROT_TRACE(6, "Tr [pro-scc 1] %s\n", Sys_ipstr(rem_host));
                return nullptr;
            }
            c = Prot_get_conn(pprot, rem_host, rem_svr_port, cslot);
        }
    }
    Sys_spin_guard g(&c->slock);
    if (user)
        c->user = user;
    c->nconn_fail = 0;
    return c;
}

PROT_CONN* Prot_setup_conn(PROT_STATE* pprot, ULONG rem_host, ULONG rem_svr_port, void* user) {
    PROT_CHECK_STATE(pprot);
    if (rem_host == 0) {
        PROT_TRACE(0, "Tr [pro-psc 0] %u %u %p\n", rem_host, rem_svr_port, user);
        return nullptr;
    }
    PROT_CSLRES* cs = slot_res(pprot, 0);
    PROT_CONN* c;
    {
        Sys_spin_guard g(&cs->slock);
        c = Prot_live_conn_lookup(pprot, rem_host, rem_svr_port, 0);
        if (!c) {
            if (!is_member(pprot, rem_host)) {
                PROT_TRACE(6, "Tr [pro-osc 1] %s\n", Sys_ipstr(rem_host));
                return nullptr;
            }
            c = Prot_get_conn(pprot, rem_host, rem_svr_port, 0);
        }
    }
    Sys_spin_guard g(&c->slock);
    if (user)
        c->user = user;
    c->nconn_fail = 0;
    return c;
}

void Prot_fence_take(PROT_CONN* pconn, ULONG modno, PROT_FENCE* pfence) {
    check_conn(pconn);
    SYS_ASSERT(modno < PROT_MAX_NMOD && pfence != nullptr);
    Sys_spin_guard g(&pconn->slock);
    *pfence = {pconn, pconn->tbl_gen, pconn->reset_gen, pconn->mods[modno].seqno, static_cast<UCHAR>(modno)};
}

bool Prot_fence_passed(const PROT_FENCE* pfence) {
    PROT_CONN* c = pfence->pconn;
    if (c == nullptr)
        return true;
    Sys_spin_guard g(&c->slock);
    if (c->tbl_gen != pfence->tbl_gen || c->reset_gen != pfence->reset_gen || c->rem_host == 0)
        return true;
    const PROT_MOD& m = c->mods[pfence->modno];
    // Frames numbered then but given back by a cancellation never go out: only what was sent must be in.
    const ULONG upto = SEQNO_LT(m.sent_seqno, pfence->seqno) ? m.sent_seqno : pfence->seqno;
    return SEQNO_LE(upto, m.ack_seqno);
}

ULONG Prot_get_host(PROT_CONN* pconn, ULONG* pport) {
    check_conn(pconn);
    Sys_spin_guard g(&pconn->slock);
    if (pport)
        *pport = pconn->rem_svr_port;
    return pconn->rem_host;
}

// The connection and its siblings of the same host and port in the other slots.
static void for_siblings(PROT_STATE* pprot, PROT_CONN* pconn, void (*fn)(PROT_STATE*, PROT_CONN*)) {
    ULONG host, port;
    {
        Sys_spin_guard g(&pconn->slock);
        host = pconn->rem_host;
        port = pconn->rem_svr_port;
    }
    fn(pprot, pconn);
    if (!host)
        return;
    for (ULONG s = 1; s < pprot->ncslr; ++s) {
        PROT_CONN* o = Prot_cslot_conn_lookup(pprot, host, port, s);
        if (o && o != pconn)
            fn(pprot, o);
    }
}

void Prot_remove_conn(PROT_STATE* pprot, PROT_CONN* pconn) {
    PROT_CHECK_STATE(pprot);
    check_conn(pconn);
    PROT_TRACE(0, "Tr [pro-rc 0] %d\n", static_cast<int>(pconn->cslot));
    for_siblings(pprot, pconn, Prot_close_conn);
    PROT_TRACE(0, "Tr [pro-rc 1] %d\n", static_cast<int>(pconn->cslot));
}

void Prot_disable_conn(PROT_STATE* pprot, PROT_CONN* pconn) {
    PROT_CHECK_STATE(pprot);
    check_conn(pconn);
    for_siblings(pprot, pconn, [](PROT_STATE*, PROT_CONN* c) {
        Sys_spin_guard g(&c->slock);
        if (c->rem_host)
            c->enable_count--;
    });
}

BOOLEAN Prot_conn_disabled(PROT_STATE* pprot, PROT_CONN* pconn) {
    PROT_CHECK_STATE(pprot);
    check_conn(pconn);
    return pconn->enable_count <= 0 ? TRUE : FALSE;
}

void Prot_close_conn(PROT_STATE* pprot, PROT_CONN* pconn) {
    PROT_CHECK_STATE(pprot);
    check_conn(pconn);
    {
        Sys_spin_guard g(&pconn->slock);
        if (pconn->closing || pconn->rem_host == 0)
            return;
        pconn->closing = 1;
        PROT_TRACE(6, "Prot_close_conn: rem h %x cslot %d\n", pconn->rem_host,
                   static_cast<int>(pconn->cslot));
    }
    Prot_wdog_arm(pprot, pconn, 0);
}

// ---- completion of a descriptor that leaves a connection ------------------------------------------------

namespace {
constexpr ULONG kCompleteYields = 200; // yields before a completion waiting for a write sleeps
} // namespace

void Prot_complete_msg(PROT_STATE* pprot, PROT_SNDMSG* m, ULONG status) {
    SYS_ASSERT(m->code == PROT_SNDMSG_CODE);
    // A write of it may still be running on another thread (the completion took the frame out of its queue
    // while the write had the connection lock released): the descriptor and its buffer stay untouched until
    // that write has let go of them. A failure or cancellation reset the handle, so the wait is short; a
    // write that outlives its deadline is cut off by the watchdog. On a fast link the peer's acknowledgement
    // often arrives while the writer is still on its way out of the write: the wait first gives the
    // processor away (the writer needs only a few instructions more) and sleeps only when that does not do,
    // as a sleep of a millisecond here holds up every frame of this handler's slot.
    for (ULONG yields = 0; __atomic_load_n(&m->sending, __ATOMIC_ACQUIRE); ++yields)
        Thread_sleep(yields < kCompleteYields ? 0 : 1);
    if (m->mod_bufp) {
        // Last frame of a multi-frame message: the module gets its own buffer back.
        if (m->is_alloc)
            Prot_free_rcvmsg(pprot, PROT_HDR_TO_RCVMSG(static_cast<PROT_MSGHDR*>(m->bufp)), 30);
        m->is_alloc = 0;
        m->bufp = m->mod_bufp;
        m->buflen = m->mod_buflen;
        m->mod_bufp = nullptr;
        m->mod_buflen = 0;
    } else if (m->is_alloc) {
        Prot_free_rcvmsg(pprot, PROT_HDR_TO_RCVMSG(static_cast<PROT_MSGHDR*>(m->bufp)), 31);
        m->is_alloc = 0;
        m->bufp = nullptr;
    }
    m->status = status;
    UCHAR modno = m->modno;
    if (m->req_ack && modno < PROT_MAX_NMOD && pprot->sndmsg_cb_funcp[modno]) {
        if (status == PROT_MSG_ACKED)
            Sys_atomic_increment_ulong(&prot_ndeliver);
        pprot->sndmsg_cb_funcp[modno](pprot->user_data[modno], m);
        return;
    }
    SYS_ASSERT(!m->req_ack || status != PROT_MSG_ACKED);
    Prot_free_sndmsg(pprot, m);
}

bool Prot_done_pending(PROT_CONN* pconn) {
    for (PROT_MOD& m : pconn->mods)
        if (!Queue_empty(&m.done_msgs))
            return true;
    return false;
}

void Prot_complete_done(PROT_STATE* pprot, PROT_CONN* pconn, PROT_MOD* pm, bool wait) {
    ULONG guard = 0;
    while (LINK* l = Queue_front(&pm->done_msgs)) {
        SYS_ASSERT(++guard <= PROT_MAX_CHAIN);
        auto* m = reinterpret_cast<PROT_SNDMSG*>(l);
        if (!wait && __atomic_load_n(&m->sending, __ATOMIC_ACQUIRE))
            return; // its writer is still on its way out: it and those behind it complete later
        Link_unlink(l);
        Spinlock_exit(&pconn->slock);
        Prot_complete_msg(pprot, m, PROT_MSG_ACKED);
        Spinlock_enter(&pconn->slock);
    }
}

void Prot_complete_all_done(PROT_STATE* pprot, PROT_CONN* pconn, bool wait) {
    for (PROT_MOD& m : pconn->mods)
        if (!Queue_empty(&m.done_msgs))
            Prot_complete_done(pprot, pconn, &m, wait);
}

// ---- clean-up and freeing -------------------------------------------------------------------------------

void Prot_cleanup_conn(PROT_STATE* pprot, PROT_CONN* pconn, ULONG epoch, BOOLEAN cleanup_all) {
    PROT_CHECK_STATE(pprot);
    check_conn(pconn);
    if (pconn->cleaning)
        return;
    pconn->cleaning = 1;
    pconn->reset_gen++;
    Prot_uncork_all(pconn);
    PROT_TRACE(6, "Prot_cleanup_conn: pconn %x h %x p %u e %d cleanup_all %d\n",
               static_cast<unsigned>(Prot_conn_id(pconn)), pconn->rem_host, pconn->rem_svr_port,
               static_cast<int>(epoch), cleanup_all);
    PROT_TRACE(0, "Cleanup connection to host %s p %u e %d cs %d a %d\n", Sys_ipstr(pconn->rem_host),
               pconn->rem_svr_port, static_cast<int>(epoch), static_cast<int>(pconn->cslot), cleanup_all);
    pconn->enable_count--;

    if (cleanup_all)
        Prot_drop_next_frames(pprot, pconn, nullptr, 0);
    for (ULONG mi = 0; mi < PROT_MAX_NMOD; ++mi) {
        PROT_MOD* pm = &pconn->mods[mi];
        // What the peer acknowledged completes as acknowledged, before anything still in flight fails.
        Prot_complete_done(pprot, pconn, pm, true);
        while (LINK* l = Queue_deq(&pm->rcvd_msgs)) {
            Sys_atomic_decrement_ulong(&prot_cur_enqueued);
            Prot_free_rcvmsg(pprot, reinterpret_cast<PROT_RCVMSG*>(l), 40);
        }
        if (mi == 7 && !cleanup_all) {
            // Server management's messages survive a peer restart: renumbered from the start, still in the
            // window, resent by the timer.
            ULONG s = PROT_INIT_SEQNO;
            ULONG last_sent = PROT_INIT_SEQNO;
            for (LINK* l = Queue_front(&pm->sent_msgs); l; l = Queue_next(&pm->sent_msgs, l)) {
                auto* m = reinterpret_cast<PROT_SNDMSG*>(l);
                m->seqno = m->proxy_seqno = ++s;
                last_sent = s;
            }
            for (LINK* l = Queue_front(&pm->pend_msgs); l; l = Queue_next(&pm->pend_msgs, l)) {
                auto* m = reinterpret_cast<PROT_SNDMSG*>(l);
                m->seqno = m->proxy_seqno = ++s;
            }
            pm->seqno = pm->proxy_seqno = s;
            pm->sent_seqno = last_sent;
            pm->rem = pm->ack_seqno = PROT_INIT_SEQNO;
            pm->next_framei = 0;
            pm->rcvd_bytes = 0;
            pm->need_ack = pm->need_proxy = 0;
            pm->acks_owed = 0;
            pm->timer_msg = pm->rcvr_msg = pm->clean_msg = nullptr;
        } else {
            for (int pass = 0; pass < 2; ++pass) {
                QUEUE* q = pass == 0 ? &pm->sent_msgs : &pm->pend_msgs;
                ULONG guard = 0;
                while (LINK* l = Queue_deq(q)) {
                    SYS_ASSERT(++guard <= PROT_MAX_CHAIN);
                    auto* m = reinterpret_cast<PROT_SNDMSG*>(l);
                    if (pass == 0) {
                        pm->nsending--;
                        pm->cur_winsz++;
                        pconn->totsending--;
                        Sys_atomic_decrement_ulong(&pprot->nmsgs_inflight);
                    } else {
                        Sys_atomic_decrement_ulong(&pprot->nmsgs_inflight);
                    }
                    if (pm->timer_msg == m)
                        pm->timer_msg = nullptr;
                    if (pm->rcvr_msg == m)
                        pm->rcvr_msg = nullptr;
                    if (Prot_flag_get(&m->sending)) {
                        PROT_TRACE(6, "Prot_cleanup: close conn hdl %d for cslot %d\n",
                                   static_cast<int>(pconn->client_hdl), static_cast<int>(pconn->cslot));
                        if (pconn->client_hdl)
                            Comm_close_with_reset_for_timer(pprot->pcomm, pconn->client_hdl);
                        Prot_flag_set(&pconn->connected, 0);
                    }
                    m->status = PROT_MSG_FAILED;
                    if (m->req_ack) {
                        pconn->failed_msg = m;
                        Spinlock_exit(&pconn->slock);
                        Prot_complete_msg(pprot, m, PROT_MSG_FAILED);
                        Spinlock_enter(&pconn->slock);
                        pconn->failed_msg = nullptr;
                    } else {
                        Spinlock_exit(&pconn->slock);
                        Prot_complete_msg(pprot, m, PROT_MSG_FAILED);
                        Spinlock_enter(&pconn->slock);
                    }
                }
            }
            if (!Queue_empty(&pm->pend_msgs) && pconn->busy_ct == 0 && pconn->closing)
                PROT_TRACE(0, "Tr [pro-cc 4] %d: %d\n", static_cast<int>(mi),
                           static_cast<int>(Queue_count(&pm->pend_msgs)));
            SYS_ASSERT(pm->nsending == 0);
            UCHAR holding = pm->holding;
            init_mod(pm);
            pm->holding = holding;
        }
        if (pm->prcv_first) {
            Prot_free_rcvmsg(pprot, pm->prcv_first, 41);
            pm->prcv_first = pm->prcv_last = nullptr;
        }
        pm->next_framei = 0;
        pm->rcvd_bytes = 0;
    }
    pconn->rem_pconn = 0;
    pconn->rem_epoch = 0;
    for (auto& ch : pconn->channels) {
        if (ch.tid_ch != NULLTHREADID) {
            int waited = 0;
            while (!ch.tpsndr_started && waited < 10) {
                Spinlock_exit(&pconn->slock);
                Thread_sleep(1000);
                Spinlock_enter(&pconn->slock);
                ++waited;
            }
            if (!ch.tpsndr_started)
                PROT_TRACE(0, "Tr [pro-cc 3]\n");
            ch.gen++;
        }
    }
    if (cleanup_all && pconn->totsending)
        PROT_TRACE(0, "Tr [pro-cc 2] %d\n", static_cast<int>(pconn->totsending));
    pconn->rcvg = 0;
    pconn->send_failed = 0;
    pconn->free_conn = 0;
    pconn->drop_exempt = pconn->blkd ? 0 : 1;
    pconn->blkd = 0;
    Prot_build_ackhdr(pprot, pconn, cleanup_all ? FALSE : TRUE);
    pconn->enable_count++;
    pconn->nconn_fail = 0;
    pconn->cleaning = 0;
    PROT_TRACE(6, "Prot_cleanup_conn: done; totsend %d\n", static_cast<int>(pconn->totsending));
}

void Prot_free_conn(PROT_STATE* pprot, PROT_CONN* pconn) {
    PROT_CHECK_STATE(pprot);
    check_conn(pconn);
    ULONG gen;
    {
        Sys_spin_guard g(&pconn->slock);
        gen = pconn->tbl_gen;
    }
    Prot_free_conn_gen(pprot, pconn, gen);
}

void Prot_free_conn_gen(PROT_STATE* pprot, PROT_CONN* pconn, ULONG gen) {
    PROT_CHECK_STATE(pprot);
    check_conn(pconn);
    ULONG host, slot;
    {
        Sys_spin_guard g(&pconn->slock);
        if (pconn->tbl_gen != gen)
            return; // freed meanwhile and handed to another peer: not ours to free any more
        host = pconn->rem_host;
        slot = pconn->cslot;
    }
    if (host && slot < pprot->ncslr) {
        // Slot lock before connection lock; the connection must still be the one in this bucket, since a
        // concurrent free may already have put the descriptor on the free queue.
        PROT_CSLRES* cs = slot_res(pprot, slot);
        Sys_spin_guard g(&cs->slock);
        Sys_spin_guard gc(&pconn->slock);
        if (pconn->tbl_gen == gen && pconn->rem_host == host && pconn->cslot == slot && !pconn->freeing)
            Link_unlink(&pconn->link);
    }
    COMM_HDL hdl = 0;
    {
        Sys_spin_guard g(&pconn->slock);
        if (pconn->tbl_gen != gen || pconn->rem_host == 0 || pconn->freeing)
            return;
        pconn->ready = 0;
        if (pconn->rcvg || pconn->busy_ct > 0) {
            pconn->free_conn = 1;
            return;
        }
        pconn->freeing = 1;
        PROT_TRACE(6, "Prot_free_conn: rem h %x\n", pconn->rem_host);
        Prot_cleanup_conn(pprot, pconn, pconn->rem_epoch, TRUE);
        pconn->rem_host = 0;
        pconn->rem_svr_port = 0;
        pconn->user = nullptr;
        pconn->cslot = PROT_NULL_CSLOT;
        pconn->free_conn = 0;
        hdl = pconn->client_hdl;
        pconn->client_hdl = 0;
        Prot_flag_set(&pconn->connected, 0);
        // A running pair keeps its own run until it notices; the next pair of this descriptor gets a new one.
        for (auto& ch : pconn->channels) {
            ch.tid_ch = ch.tid_sn = NULLTHREADID;
            ch.run = nullptr;
        }
    }
    Prot_wdog_disarm(pprot, pconn);
    {
        Sys_spin_guard g(&pprot->wdog_lock);
        Link_unlink(&pconn->comm_tlink);
    }
    if (hdl) {
        // Writers use the client handle under the write lock only.
        Lock_enter(&pconn->wlock, -1);
        Comm_close(pprot->pcomm, hdl);
        Lock_exit(&pconn->wlock);
    }
    PROT_TRACE(6, "Prot_free_conn: free conn descr %x for h %s\n", static_cast<unsigned>(pconn->tbl_index),
               Sys_ipstr(host));
    // The timer queue belongs to the resend timer: a connection still on it is recycled by the timer.
    Sys_spin_guard g(&pconn->slock);
    if (pconn->on_timerq) {
        pconn->recycle = 1;
        PROT_TRACE(0, "Tr [pro-fc 0]\n");
        return;
    }
    PROT_TRACE(0, "Tr [pro-fc 1] %d\n", static_cast<int>(pconn->busy_ct));
    reinit_conn(pconn);
    Queue_enq(&pprot->free_connq, &pconn->link);
}

void Prot_free_conn_if_marked(PROT_STATE* pprot, PROT_CONN* pconn) {
    bool doit;
    ULONG gen;
    {
        Sys_spin_guard g(&pconn->slock);
        doit = pconn->free_conn && pconn->busy_ct == 0 && !pconn->rcvg;
        gen = pconn->tbl_gen;
    }
    if (doit)
        Prot_free_conn_gen(pprot, pconn, gen);
}

// ---- watchdog -------------------------------------------------------------------------------------------

void Prot_wdog_arm(PROT_STATE* pprot, PROT_CONN* pconn, ULONGLONG len) {
    Sys_spin_guard g(&pprot->wdog_lock);
    ULONG tick = Sys_atomic_load_ulong(&pprot->wdog_tick); // the watchdog counts it without this lock
    if (pconn->closing) {
        if (Link_inuse(&pconn->comm_tlink)) {
            if (pconn->wdog_deadline && pconn->watched_hdl == 0)
                return; // already armed for the close
            // A connect or write still watched is cut off now: a closing connection sends nothing more.
            Link_unlink(&pconn->comm_tlink);
            if (pconn->watched_hdl)
                Comm_close_with_reset_for_timer(pprot->pcomm, pconn->watched_hdl);
        }
        ULONG d = pprot->tcp_tout > PROT_CLOSE_DELAY_MS ? 5 : PROT_CLOSE_DELAY_MS / pprot->tcp_tout + 1;
        pconn->wdog_deadline = tick + d;
        pconn->watched_hdl = 0;
    } else {
        if (Link_inuse(&pconn->comm_tlink))
            return;
        ULONGLONG k = len / 20971520ull + 1;
        if (k > 20)
            k = 20;
        Prot_flag_set(&pconn->timed_out, 0);
        pconn->wdog_deadline = tick + static_cast<ULONG>(4 * k + 1);
        pconn->watched_hdl = pconn->client_hdl;
    }
    Queue_enq(&pprot->wdogq, &pconn->comm_tlink);
    if (pprot->wdog_waiting)
        Event_signal(&pprot->wdog_event);
}

void Prot_wdog_disarm(PROT_STATE* pprot, PROT_CONN* pconn) {
    Sys_spin_guard g(&pprot->wdog_lock);
    if (pconn->closing && pconn->rem_host)
        return; // a closing connection stays armed for its free
    Link_unlink(&pconn->comm_tlink);
    Prot_flag_set(&pconn->timed_out, 0);
    pconn->wdog_deadline = 0;
    pconn->watched_hdl = 0;
}

void* Prot_comm_tout(void* arg) {
    auto* pprot = static_cast<PROT_STATE*>(arg);
    Thread_datap3_set(4);
    for (;;) {
        bool empty;
        {
            Sys_spin_guard g(&pprot->wdog_lock);
            empty = Queue_empty(&pprot->wdogq);
            pprot->wdog_waiting = empty ? 1 : 0;
        }
        if (empty) {
            int r = Event_wait(&pprot->wdog_event, -1);
            SYS_ASSERT(r != -1);
            continue;
        }
        ULONG tout = pprot->tcp_tout;
        SYS_ASSERT(tout >= MGTI_MIN_TCP_TOUT && tout <= MGTI_MAX_TCP_TOUT);
        Thread_sleep(tout / 4);
        ULONG tick = Sys_atomic_increment_ulong(&pprot->wdog_tick);
        for (;;) {
            PROT_CONN* due = nullptr;
            bool free_it = false;
            ULONG due_gen = 0;
            {
                Sys_spin_guard g(&pprot->wdog_lock);
                LINK* l = Queue_front(&pprot->wdogq);
                if (!l)
                    break;
                PROT_CONN* c = reinterpret_cast<PROT_CONN*>(reinterpret_cast<UCHAR*>(l) -
                                                            offsetof(PROT_CONN, comm_tlink));
                if (!SEQNO_LE(c->wdog_deadline, tick))
                    break;
                Link_unlink(l);
                Prot_flag_set(&c->timed_out, 1);
                c->wdog_deadline = 0;
                if (c->watched_hdl) {
                    PROT_TRACE(6, "TCP connection to %s timed out (%d)\n", Sys_ipstr(c->rem_host),
                               static_cast<int>(c->watched_hdl));
                    Comm_close_with_reset_for_timer(pprot->pcomm, c->watched_hdl);
                    c->watched_hdl = 0;
                }
                due = c;
                // Stable while the entry is queued: a free takes it off this queue before the descriptor
                // can be handed out again.
                due_gen = c->tbl_gen;
                free_it = c->closing != 0;
            }
            if (due && free_it)
                Prot_free_conn_gen(pprot, due, due_gen);
        }
    }
    return nullptr;
}

void Prot_recycle_conn(PROT_STATE* pprot, PROT_CONN* pconn) {
    // Caller holds the connection lock; the connection has left the timer queue.
    reinit_conn(pconn);
    Queue_enq(&pprot->free_connq, &pconn->link);
}

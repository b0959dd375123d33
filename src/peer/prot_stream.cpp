// prot_stream: state-transfer channels. Bulk streams (a partition's objects on their way to a new replica) do
// not use the windowed, acknowledged path: each connection owns two channels, each with its own TCP
// connection to the peer's int_port, a chunker thread that packs queued messages into large buffers and a
// sender thread that writes them. The receiving daemon reads such a connection on its reader thread and
// hands each unit to a deliverer thread, which rebuilds every message as a received message (no connection,
// flag 0x08) and calls the module's receive callback. A message is complete for its sender once its bytes
// are written; a reset of the peer connection cancels whatever the channel still holds. Every message handed
// to a channel completes exactly once.
#include "peer/prot_int.h"

namespace {

constexpr ULONG TP_NOCHUNK = 30000;      // a message this long is never packed with others
constexpr ULONG TP_CHUNK_CLOSE = 120000; // a chunk is closed once it holds this much
constexpr ULONG TP_BUF_INIT = 150000;
constexpr ULONG TP_IN_WAIT_MS = 15000;
constexpr ULONG TP_FREEBUF_WAIT_MS = 20000;
constexpr int TP_FREEBUF_TRIES = 30;
constexpr ULONG TP_RETRY_MS = 500;
constexpr ULONG TP_MAX_PACKED = 4u << 20; // packed chunks stay near 150 KB; anything far beyond is malformed
constexpr ULONG TP_RCV_NDESCR = 4;

PROT_SNDMSG* msg_of(LINK* l) {
    return reinterpret_cast<PROT_SNDMSG*>(l);
}
PROT_TPBUF* buf_of(LINK* l) {
    return reinterpret_cast<PROT_TPBUF*>(l);
}

void complete_all(PROT_STATE* pprot, QUEUE* q, ULONG status) {
    while (LINK* l = Queue_deq(q))
        Prot_complete_msg(pprot, msg_of(l), status);
}

struct Chan_snap {
    PROT_TPRUN* run;
    ULONG gen;
};

Chan_snap snap(PROT_CHANNEL* ch) {
    Sys_spin_guard g(&ch->pconn->slock);
    return {ch->run, ch->gen};
}

// Ends one thread's share of a run. The last one out fails what is still queued in it (a buffer the chunker
// filled after the sender left, a message queued just before the run was detached) and frees it.
void release_run(PROT_STATE* pprot, PROT_TPRUN* r) {
    if (Sys_atomic_decrement_ulong(&r->refs) != 0)
        return;
    while (LINK* l = Blockq_deq(&r->fullq, 0))
        complete_all(pprot, &buf_of(l)->msgs, PROT_MSG_FAILED);
    while (LINK* l = Blockq_deq(&r->msgq, 0))
        Prot_complete_msg(pprot, msg_of(l), PROT_MSG_FAILED);
    for (auto& b : r->bufs) {
        complete_all(pprot, &b.msgs, PROT_MSG_FAILED);
        if (b.bufp)
            Sys_free(b.bufp);
    }
    Blockq_cleanup(&r->msgq);
    Blockq_cleanup(&r->freeq);
    Blockq_cleanup(&r->fullq);
    Sys_free(r);
}

// Detaches run r from its channel when it is still the current one (connection lock held).
void detach_run(PROT_CHANNEL* ch, PROT_TPRUN* r) {
    if (ch->run != r)
        return;
    ch->run = nullptr;
    ch->tid_ch = ch->tid_sn = NULLTHREADID;
}

// ---- chunker --------------------------------------------------------------------------------------------

// One chunker thread's state: its run and channel, the header template of its units, the chunk being
// filled (cur, t bytes so far), a message taken but not yet packed, and the counters its traces report.
struct Chunker {
    PROT_TPRUN* r;
    PROT_CHANNEL* ch;
    PROT_CONN* c;
    PROT_STATE* pprot;
    ULONG gen = 0;
    ULONG peer = 0, peer_port = 0;
    bool stale = false;   // the run was detached (connection freed) before this thread started
    bool no_bufs = false; // the channel has no buffers: its messages complete as failed at once
    PROT_TMHDR tmpl{};
    PROT_TPBUF* cur = nullptr;
    ULONG t = 0;
    PROT_SNDMSG* held = nullptr;
    ULONG nmsgs = 0, nchunks = 0, nlarge = 0, nflush = 0;
    ULONG idle_msgs = 0, idle_chunks = 0; // counters at the last idle period
    bool active = false;
};

void chunker_start(Chunker& k, PROT_TPRUN* r) {
    k.r = r;
    k.ch = r->ch;
    k.c = k.ch->pconn;
    k.pprot = k.c->pprot;
    {
        Sys_spin_guard g(&k.c->slock);
        k.stale = k.ch->run != r;
        k.gen = k.ch->gen;
        if (!k.stale) {
            SYS_ASSERT(!k.ch->tpsndr_started);
            k.ch->tpsndr_started = 1;
            SYS_ASSERT(k.ch->tid_ch != NULLTHREADID);
            k.peer = k.c->rem_host;
            k.peer_port = k.c->rem_svr_port;
        }
    }
    k.tmpl.code = PROT_TMHDR_CODE;
    k.tmpl.chunk_mark = k.pprot->chunking ? PROT_TMHDR_CHUNK_MARK : 0;
    k.tmpl.src_host = k.pprot->host_id;
    PROT_TRACE(0, "Tr [pro-tpc 0] %d %s %d\n", static_cast<int>(k.ch->channel), Sys_ipstr(k.peer),
               static_cast<int>(k.peer_port));
    // The channel's buffers are all put on the free queue before its threads start; a chunker that finds
    // none gives up at once (its messages complete as failed) rather than wait for buffers nobody returns.
    k.no_bufs = Queue_empty(&r->freeq.q);
    if (k.no_bufs)
        PROT_TRACE(0, "Tr [pro-tpc 0a] %d %s %d\n", static_cast<int>(k.ch->channel), Sys_ipstr(k.peer),
                   static_cast<int>(k.peer_port));
}

void send_buf(Chunker& k, PROT_TPBUF* b) {
    Blockq_enq(&k.r->fullq, &b->link);
    ++k.nchunks;
}

// The chunk being filled goes to the sender with its length in the first unit's header.
void close_chunk(Chunker& k) {
    if (!k.cur || k.t == 0)
        return;
    memcpy(k.cur->bufp + offsetof(PROT_TMHDR, reserved2), &k.t, sizeof k.t);
    k.cur->sendp = k.cur->bufp;
    k.cur->sendlen = k.t;
    k.cur->sep_hdr = 0;
    send_buf(k, k.cur);
    k.cur = nullptr;
    k.t = 0;
}

// Everything the chunker holds or the run still queues fails: the chunk being filled, the held message
// and the queued ones.
void cancel_held(Chunker& k) {
    if (k.cur) {
        complete_all(k.pprot, &k.cur->msgs, PROT_MSG_FAILED);
        Blockq_enq(&k.r->freeq, &k.cur->link);
        k.cur = nullptr;
        k.t = 0;
    }
    if (k.held) {
        Prot_complete_msg(k.pprot, k.held, PROT_MSG_FAILED);
        k.held = nullptr;
    }
    while (LINK* l = Blockq_deq(&k.r->msgq, 0))
        Prot_complete_msg(k.pprot, msg_of(l), PROT_MSG_FAILED);
}

// The next message: the held one, else one from the queue (nullptr after a quiet wait). The first idle
// period after a burst traces what the burst carried.
PROT_SNDMSG* next_msg(Chunker& k) {
    PROT_SNDMSG* m = k.held;
    k.held = nullptr;
    if (m || k.no_bufs || k.stale)
        return m;
    LINK* l = Blockq_deq(&k.r->msgq, TP_IN_WAIT_MS);
    m = l ? msg_of(l) : nullptr;
    if (!m && k.active) {
        k.active = false;
        PROT_TRACE(0, "Tr [pro-tpc 7] %s %d %d: %d %d %d - %d %d %d - %d %d\n", Sys_ipstr(k.peer),
                   static_cast<int>(k.ch->channel), static_cast<int>(k.peer_port),
                   static_cast<int>(k.nmsgs - k.idle_msgs), static_cast<int>(k.nchunks - k.idle_chunks),
                   static_cast<int>(k.t), static_cast<int>(k.nmsgs), static_cast<int>(k.nchunks),
                   static_cast<int>(k.nlarge), static_cast<int>(k.nflush), 0);
        k.idle_msgs = k.nmsgs;
        k.idle_chunks = k.nchunks;
    } else if (m) {
        k.active = true;
    }
    return m;
}

// The run ends (terminating, detached, or no buffers): detached first, so that nothing more is queued to
// this run; the sender leaves at its next look.
void chunker_leave(Chunker& k, PROT_SNDMSG* m) {
    {
        Sys_spin_guard g(&k.c->slock);
        detach_run(k.ch, k.r);
    }
    if (m)
        k.held = m;
    cancel_held(k);
    PROT_TRACE(0, "Tr [pro-tpc 5] %s %d: %d %d %d - %d %d %d\n", Sys_ipstr(k.peer),
               static_cast<int>(k.ch->channel), static_cast<int>(k.nmsgs), static_cast<int>(k.nchunks),
               static_cast<int>(k.nlarge), static_cast<int>(k.nflush), 0, 0);
    release_run(k.pprot, k.r);
}

// The peer connection was reset: what was filled for the earlier run fails, and a reset marker tells the
// sender where the new run's units begin.
void mark_reset(Chunker& k, PROT_SNDMSG* m, ULONG new_gen) {
    if (m)
        k.held = m;
    cancel_held(k);
    k.gen = new_gen;
    LINK* l = Blockq_deq(&k.r->freeq, SYS_WAIT_FOREVER);
    PROT_TPBUF* mk = buf_of(l);
    mk->sendp = nullptr;
    mk->sendlen = 0;
    mk->sep_hdr = 0;
    mk->reset_marker = 1;
    Blockq_enq(&k.r->fullq, &mk->link);
}

PROT_TPBUF* take_free_buf(Chunker& k) {
    LINK* l = nullptr;
    for (int i = 0; i < TP_FREEBUF_TRIES && !l; ++i) {
        l = Blockq_deq(&k.r->freeq, TP_FREEBUF_WAIT_MS);
        if (!l)
            PROT_TRACE(0, "Tr [pro-tpc 6] %d %d %d\n", static_cast<int>(k.ch->channel), i, 0);
    }
    SYS_ASSERT(l != NULL);
    PROT_TPBUF* b = buf_of(l);
    b->reset_marker = 0;
    b->sep_hdr = 0;
    return b;
}

// A buffer holds at least need bytes (allocated at the first use, grown for a unit that does not fit).
void make_room(PROT_TPBUF* b, ULONG need) {
    if (!b->bufp) {
        ULONG sz = need > TP_BUF_INIT ? need : TP_BUF_INIT;
        b->bufp = static_cast<UCHAR*>(Sys_malloc(sz, PROT_ORIGIN_TPORT));
        if (!b->bufp)
            PROT_TRACE(0, "Error: cannot allocate memory to transfer state\n");
        SYS_ASSERT(b->bufp != NULL);
        b->buflen = sz;
    } else if (b->buflen < need) {
        auto* nb = static_cast<UCHAR*>(Sys_realloc(b->bufp, need, PROT_ORIGIN_TPORT));
        if (!nb)
            PROT_TRACE(0, "Error: cannot allocate memory to transfer state\n");
        SYS_ASSERT(nb != NULL);
        b->bufp = nb;
        b->buflen = need;
    }
}

// Packs one message as a unit (header and data). A large message closes the chunk being filled first and
// goes alone; one the process built itself goes without a copy, its header inline and its data from the
// module's own buffer.
void pack_msg(Chunker& k, PROT_SNDMSG* m) {
    SYS_ASSERT(m->modno < PROT_MAX_NMOD && m->bufp != NULL && m->buflen > sizeof(PROT_MSGHDR));
    auto* h = static_cast<PROT_MSGHDR*>(m->bufp);
    const ULONG datalen = m->buflen - static_cast<ULONG>(sizeof(PROT_MSGHDR));
    SYS_ASSERT(datalen < PROT_MAX_MSGDATALEN);
    SYS_ASSERT(!((h->flags & PROT_MSG_IS_CONTIG) && (h->flags & PROT_MSG_IS_FRAMED)));
    PROT_TMHDR th = k.tmpl;
    th.modno = m->modno;
    th.datalen = datalen;
    th.flags = static_cast<UCHAR>(h->flags & 0x70);
    const bool large = datalen >= TP_NOCHUNK;
    if (large && k.cur && k.t > 0) {
        close_chunk(k);
        k.held = m;
        return;
    }
    if (!k.cur) {
        k.cur = take_free_buf(k);
        k.t = 0;
    }
    PROT_TPBUF* cur = k.cur;
    ++k.nmsgs;
    k.nlarge += large ? 1 : 0;
    k.nflush += m->flush ? 1 : 0;
    const bool in_rcvd = PROT_HDR_IN_RCVD_MSG(h);
    if (large && !in_rcvd) {
        cur->sep_hdr = 1;
        th.reserved2 = 0;
        cur->hdr = th;
        cur->sendp = static_cast<UCHAR*>(m->bufp) + sizeof(PROT_MSGHDR);
        cur->sendlen = datalen;
        Queue_enq(&cur->msgs, &m->link);
        send_buf(k, cur);
        k.cur = nullptr;
        return;
    }
    make_room(cur, k.t + datalen + static_cast<ULONG>(sizeof(PROT_TMHDR)));
    th.reserved2 = 0;
    memcpy(cur->bufp + k.t, &th, sizeof th);
    UCHAR* dst = cur->bufp + k.t + sizeof th;
    if (in_rcvd && !(h->flags & PROT_MSG_IS_CONTIG))
        Prot_copy_out_msg(PROT_HDR_TO_RCVMSG(h), dst, sizeof(PROT_MSGHDR), datalen);
    else
        memcpy(dst, static_cast<UCHAR*>(m->bufp) + sizeof(PROT_MSGHDR), datalen);
    k.t += static_cast<ULONG>(sizeof th) + datalen;
    Queue_enq(&cur->msgs, &m->link);
    if (large || !k.tmpl.chunk_mark) {
        SYS_ASSERT(!large || k.t == sizeof th + datalen);
        cur->sendp = cur->bufp;
        cur->sendlen = k.t;
        cur->sep_hdr = 0;
        send_buf(k, cur);
        k.cur = nullptr;
        k.t = 0;
    } else if (k.t >= TP_CHUNK_CLOSE || m->flush) {
        close_chunk(k);
    }
}

void* Prot_tport_chunker(void* arg) {
    Chunker k;
    chunker_start(k, static_cast<PROT_TPRUN*>(arg));
    for (;;) {
        PROT_SNDMSG* m = next_msg(k);
        Chan_snap s = snap(k.ch);
        if (k.no_bufs || k.pprot->terminating || s.run != k.r) {
            chunker_leave(k, m);
            return nullptr;
        }
        if (s.gen != k.gen) {
            mark_reset(k, m, s.gen);
            continue;
        }
        if (!m)
            close_chunk(k);
        else
            pack_msg(k, m);
    }
}

// ---- sender ---------------------------------------------------------------------------------------------

// One sender thread's state: its run and channel, the opening header of its connection to the peer, the
// connection (0 while closed), the buffer in hand, and whether it is draining the units of an earlier run of
// the peer up to the reset marker.
struct Sender {
    PROT_TPRUN* r;
    PROT_CHANNEL* ch;
    PROT_CONN* c;
    PROT_STATE* pprot;
    ULONG gen = 0;
    PROT_MSGHDR open;
    bool stale = false; // the run was detached before this thread started
    ULONG peer = 0, port = 0;
    COMM_HDL hdl = 0;
    bool idle_traced = false, streak = false;
    bool resetting = false;
    PROT_TPBUF* b = nullptr;
};

void sender_start(Sender& k, PROT_TPRUN* r) {
    k.r = r;
    k.ch = r->ch;
    k.c = k.ch->pconn;
    k.pprot = k.c->pprot;
    Prot_msghdr_init(&k.open);
    {
        Sys_spin_guard g(&k.c->slock);
        k.gen = k.ch->gen;
        k.stale = k.ch->run != r;
        if (!k.stale) {
            SYS_ASSERT(k.ch->tid_sn != NULLTHREADID);
            k.open.comm_hdr.dest_host = k.c->rem_host;
            k.open.comm_hdr.dest_port = static_cast<USHORT>(k.c->rem_svr_port);
        }
    }
    k.open.comm_hdr.src_host = k.pprot->host_id;
    k.open.comm_hdr.src_port = static_cast<USHORT>(k.pprot->svr_port);
    k.open.comm_hdr.msg_type = PROT_TPORT_MSGTYPE;
    k.open.comm_hdr.version = PROT_VERSION;
    k.peer = k.open.comm_hdr.dest_host;
    k.port = k.open.comm_hdr.dest_port;
    PROT_TRACE(0, "Tr [pro-tps 0] %d %s %d\n", static_cast<int>(k.ch->channel), Sys_ipstr(k.peer),
               static_cast<int>(k.port));
}

// A buffer's messages complete with status, and it goes back to the chunker.
void release_buf(Sender& k, PROT_TPBUF* x, ULONG status) {
    complete_all(k.pprot, &x->msgs, status);
    x->reset_marker = 0;
    Blockq_enq(&k.r->freeq, &x->link);
}

void close_hdl(Sender& k) {
    if (k.hdl) {
        Comm_close(k.pprot->pcomm, k.hdl);
        k.hdl = 0;
    }
}

// Waits for the next full buffer; a quiet wait closes the connection (the peer's reader ends with it).
void wait_buf(Sender& k) {
    if (k.b || k.stale)
        return;
    LINK* l = Blockq_deq(&k.r->fullq, TP_IN_WAIT_MS);
    k.b = l ? buf_of(l) : nullptr;
    if (k.b) {
        k.idle_traced = false;
        return;
    }
    if (!k.idle_traced) {
        k.idle_traced = true;
        PROT_TRACE(0, "Tr [pro-tps 7] %s %d %d: %d %d %d - %d %d %d\n", Sys_ipstr(k.peer),
                   static_cast<int>(k.ch->channel), 0, 0, 0, 0, 0, 0, 0);
    }
    close_hdl(k);
}

// The run ends: what the sender holds or finds queued fails.
void sender_leave(Sender& k) {
    if (k.b)
        release_buf(k, k.b, PROT_MSG_FAILED);
    while (LINK* l = Blockq_deq(&k.r->fullq, 0))
        release_buf(k, buf_of(l), PROT_MSG_FAILED);
    if (k.hdl)
        Comm_close(k.pprot->pcomm, k.hdl);
    PROT_TRACE(0, "Tr [pro-tps 5] %d: %d %d %d - %d %d %d\n", static_cast<int>(k.ch->channel), 0, 0, 0, 0, 0,
               0);
    release_run(k.pprot, k.r);
}

// The peer connection was reset: the connection is closed and everything up to the reset marker, filled for
// the earlier run of the peer, fails. Until the marker arrives the sender keeps draining.
void drain_to_reset(Sender& k, ULONG new_gen) {
    if (!k.resetting)
        PROT_TRACE(0, "Tr [pro-tps 3] %d %d %d %d %d %d\n", static_cast<int>(k.ch->channel),
                   static_cast<int>(k.gen), static_cast<int>(new_gen), 0, 0, 0);
    k.resetting = true;
    close_hdl(k);
    for (;;) {
        if (!k.b) {
            LINK* l = Blockq_deq(&k.r->fullq, 0);
            if (!l)
                break;
            k.b = buf_of(l);
        }
        if (k.b->reset_marker) {
            SYS_ASSERT(k.b->sendlen == 0);
            PROT_TRACE(0, "Tr [pro-tps 3a]\n");
            release_buf(k, k.b, PROT_MSG_FAILED);
            k.b = nullptr;
            k.resetting = false;
            k.gen = new_gen;
            break;
        }
        release_buf(k, k.b, PROT_MSG_FAILED);
        k.b = nullptr;
    }
    if (k.resetting)
        PROT_TRACE(0, "Tr [pro-tps 3b]\n");
}

// Writes the buffer in hand, connecting and sending the opening header first when no connection is open.
// nullptr when all is written, else the trace text of the failed step with *rc its result.
const char* write_buf(Sender& k, int* rc) {
    *rc = 1;
    PROT_STATE* pprot = k.pprot;
    if (!k.hdl) {
        PROT_TRACE(0, "Tr [pro-tps 2] %d %s %d\n", static_cast<int>(k.ch->channel), Sys_ipstr(k.peer),
                   static_cast<int>(k.port));
        k.hdl = Comm_create_endpoint(pprot->pcomm, TRUE, FALSE, 0, FALSE);
        if (!k.hdl) {
            PROT_TRACE(0, "Error: cannot create connection endpoint %s %d to transfer state\n",
                       Sys_ipstr(k.peer), static_cast<int>(k.port));
            SYS_ASSERT(k.hdl != 0);
        }
        *rc = Comm_timed_conn_connect(pprot->pcomm, k.hdl, k.peer, k.port, FALSE);
        if (*rc != 1)
            return "TCP error (%d) connecting to host %s for state transfer\n";
        if ((*rc = Comm_timed_conn_write(pprot->pcomm, k.hdl, &k.open, sizeof k.open)) != 1)
            return "TCP error (%d) writing to host %s for state transfer\n";
    }
    if (k.b->sep_hdr && (*rc = Comm_timed_conn_write(pprot->pcomm, k.hdl, &k.b->hdr, sizeof k.b->hdr)) != 1)
        return "TCP error (%d) writing to host %s for state transfer (2)\n";
    if ((*rc = Comm_timed_conn_write(pprot->pcomm, k.hdl, k.b->sendp, k.b->sendlen)) != 1)
        return "TCP error (%d) writing to host %s for state transfer (3)\n";
    return nullptr;
}

void* Prot_tport_sender(void* arg) {
    Sender k;
    sender_start(k, static_cast<PROT_TPRUN*>(arg));
    for (;;) {
        wait_buf(k);
        Chan_snap s = snap(k.ch);
        if (k.pprot->terminating || s.run != k.r) {
            sender_leave(k);
            return nullptr;
        }
        if (s.gen != k.gen || k.resetting) {
            drain_to_reset(k, s.gen);
            continue;
        }
        if (!k.b)
            continue;
        if (k.b->reset_marker) {
            release_buf(k, k.b, PROT_MSG_FAILED);
            k.b = nullptr;
            continue;
        }
        SYS_ASSERT(k.b->sendp != NULL && k.b->sendlen != 0);
        int rc = 1;
        const char* what = write_buf(k, &rc);
        if (!what) {
            k.streak = false;
            release_buf(k, k.b, PROT_MSG_ACKED);
            k.b = nullptr;
            continue;
        }
        // A failed write is traced once per streak; the buffer stays in hand and is written again on a new
        // connection after a pause.
        if (!k.streak)
            PROT_TRACE(0, what, rc, Sys_ipstr(k.peer));
        k.streak = true;
        Comm_close(k.pprot->pcomm, k.hdl);
        k.hdl = 0;
        Thread_sleep(TP_RETRY_MS);
    }
}

// ---- receiving side -------------------------------------------------------------------------------------

struct Tp_rdescr {
    LINK link;
    UCHAR* bufp; // contiguous message buffer being filled
    ULONG buflen;
    UCHAR* cbuf; // chunk buffer (reused, only grows)
    ULONG cbuflen;
    ULONG len; // data bytes of the unit
    UCHAR packed, single, contig, eos;
    PROT_TMHDR hdr;
};

struct Tp_instate {
    PROT_STATE* pprot;
    BLOCKQ freeq;
    BLOCKQ fullq;
    COMM_HOST_ID peer;
    volatile ULONG refs; // receiver and deliverer
    volatile ULONG dead; // the deliverer ended early: the receiver stops reading
    Tp_rdescr descr_list[TP_RCV_NDESCR];
};

void release_instate(Tp_instate* ps) {
    if (Sys_atomic_decrement_ulong(&ps->refs) != 0)
        return;
    for (auto& d : ps->descr_list) {
        if (d.bufp)
            Sys_free(d.bufp);
        if (d.cbuf)
            Sys_free(d.cbuf);
    }
    Blockq_cleanup(&ps->freeq);
    Blockq_cleanup(&ps->fullq);
    Sys_free(ps);
}

bool grow_cbuf(Tp_rdescr* d, ULONG len) {
    if (d->cbuf && d->cbuflen >= len)
        return true;
    auto* nb = static_cast<UCHAR*>(d->cbuf ? Sys_realloc(d->cbuf, len, PROT_ORIGIN_TPORT)
                                           : Sys_malloc(len, PROT_ORIGIN_TPORT));
    if (!nb)
        return false;
    d->cbuf = nb;
    d->cbuflen = len;
    return true;
}

// Builds one delivered message; false when memory ran out.
bool deliver_one(PROT_STATE* pprot, COMM_HOST_ID peer, const UCHAR* data, ULONG datalen, ULONG modno,
                 UCHAR wflags, bool contig_sw, UCHAR* ready_buf) {
    PROT_RCVMSG* msg = nullptr;
    if (ready_buf) {
        auto* h = reinterpret_cast<PROT_MSGHDR*>(ready_buf);
        Prot_msghdr_init(h);
        h->flags = static_cast<UCHAR>(h->flags | wflags | PROT_MSG_TPOOL_FLAG | PROT_MSG_IS_CONTIG);
        msg = Prot_get_and_attach_rcvmsg(pprot, h, datalen + static_cast<ULONG>(sizeof(PROT_MSGHDR)));
        if (!msg) {
            Sys_free(ready_buf);
            PROT_TRACE(0, "Tr [pro-tpd 2] h %s\n", Sys_ipstr(peer));
            return false;
        }
    } else if ((!contig_sw || (wflags & PROT_MSG_IS_FRAMED)) && !(wflags & PROT_MSG_IS_CONTIG)) {
        msg = Prot_copy_in_msg(pprot, data, datalen);
        if (!msg) {
            PROT_TRACE(0, "Tr [pro-tpd 1] h %s\n", Sys_ipstr(peer));
            return false;
        }
        msg->prot_hdr.flags |= static_cast<UCHAR>(wflags | PROT_MSG_IS_FRAMED);
    } else {
        auto* buf = static_cast<UCHAR*>(Sys_malloc(static_cast<size_t>(datalen) + 120, PROT_ORIGIN_TPORT));
        if (!buf) {
            PROT_TRACE(0, "Error: cannot allocate memory to receive state (4)\n");
            return false;
        }
        auto* h = reinterpret_cast<PROT_MSGHDR*>(buf);
        Prot_msghdr_init(h);
        memcpy(buf + sizeof(PROT_MSGHDR), data, datalen);
        h->flags = static_cast<UCHAR>(h->flags | wflags | PROT_MSG_IS_CONTIG | PROT_MSG_TPOOL_FLAG);
        msg = Prot_get_and_attach_rcvmsg(pprot, h, datalen + static_cast<ULONG>(sizeof(PROT_MSGHDR)));
        if (!msg) {
            Sys_free(buf);
            PROT_TRACE(0, "Tr [pro-tpd 2] h %s\n", Sys_ipstr(peer));
            return false;
        }
    }
    msg->prot_hdr.flags |= PROT_MSG_TPOOL_FLAG;
    msg->modno = static_cast<UCHAR>(modno);
    msg->pconn = nullptr;
    // Without a connection a module knows the sender only from here: the channel's checked TCP peer.
    msg->prot_hdr.comm_hdr.src_host = peer;
    if (msg->pcontig)
        static_cast<PROT_MSGHDR*>(msg->pcontig)->comm_hdr.src_host = peer;
    if (pprot->rcv_cb[modno])
        pprot->rcv_cb[modno](pprot->user_data[modno], msg);
    else
        Prot_free_rcvmsg(pprot, msg, 90);
    return true;
}

void* Prot_tport_deliverer(void* arg) {
    auto* ps = static_cast<Tp_instate*>(arg);
    PROT_STATE* pprot = ps->pprot;
    PROT_TRACE(0, "Tr [pro-tpd 0] h %s\n", Sys_ipstr(ps->peer));
    const bool contig_sw = pprot->contig != 0;
    ULONG nchunks = 0, nmsgs = 0, nsingle = 0, ncontig = 0;
    for (;;) {
        auto* d = reinterpret_cast<Tp_rdescr*>(Blockq_deq(&ps->fullq, SYS_WAIT_FOREVER));
        if (!d)
            continue;
        if (d->eos) {
            PROT_TRACE(0, "Tr [pro-tpd 3] h %s\n", Sys_ipstr(ps->peer));
            PROT_TRACE(0, "Tr [pro-tpd 4] h %s %d %d - %d %d\n", Sys_ipstr(ps->peer),
                       static_cast<int>(nchunks), static_cast<int>(nmsgs), static_cast<int>(nsingle),
                       static_cast<int>(ncontig));
            release_instate(ps);
            return nullptr;
        }
        bool ok = true;
        if (d->contig) {
            UCHAR* buf = d->bufp;
            d->bufp = nullptr;
            ++ncontig;
            ++nmsgs;
            ok = deliver_one(pprot, ps->peer, nullptr, d->hdr.datalen, d->hdr.modno, d->hdr.flags, contig_sw,
                             buf);
        } else if (d->single) {
            ++nsingle;
            ++nmsgs;
            ok = deliver_one(pprot, ps->peer, d->cbuf, d->hdr.datalen, d->hdr.modno, d->hdr.flags, contig_sw,
                             nullptr);
        } else {
            ++nchunks;
            ULONG off = 0;
            ULONG modno = d->hdr.modno, dl = d->hdr.datalen;
            UCHAR fl = d->hdr.flags;
            for (;;) {
                if (dl == 0 || static_cast<ULONGLONG>(off) + dl > d->len) {
                    PROT_TRACE(0, "Tr [pro-tpr 1] h %s %d\n", Sys_ipstr(ps->peer), -1);
                    break;
                }
                ++nmsgs;
                if (!(ok = deliver_one(pprot, ps->peer, d->cbuf + off, dl, modno, fl, contig_sw, nullptr)))
                    break;
                off += dl;
                if (off == d->len)
                    break;
                PROT_TMHDR nh;
                if (off + sizeof nh > d->len) {
                    PROT_TRACE(0, "Tr [pro-tpr 1] h %s %d\n", Sys_ipstr(ps->peer), -2);
                    break;
                }
                memcpy(&nh, d->cbuf + off, sizeof nh);
                off += static_cast<ULONG>(sizeof nh);
                if (nh.code != PROT_TMHDR_CODE || nh.reserved2 != 0 || nh.modno >= PROT_MAX_NMOD) {
                    PROT_TRACE(0, "Tr [pro-tpr 1] h %s %d\n", Sys_ipstr(ps->peer),
                               static_cast<int>(nh.chunk_mark));
                    break;
                }
                modno = nh.modno;
                dl = nh.datalen;
                fl = nh.flags;
            }
        }
        Blockq_enq(&ps->freeq, &d->link);
        if (!ok) {
            // Out of memory: stop; the receiver stops reading and closes the connection.
            Sys_atomic_store_ulong(&ps->dead, 1);
            release_instate(ps);
            return nullptr;
        }
    }
}

} // namespace

int Prot_tport_queue(PROT_STATE* pprot, PROT_CONN* c, PROT_SNDMSG* m) {
    const ULONG channel = m->status;
    SYS_ASSERT(channel < PROT_DEF_NTPSENDERS);
    m->status = PROT_MSG_IDLE;
    Sys_atomic_decrement_ulong(&prot_nalloc);
    PROT_CHANNEL* ch = &c->channels[channel];
    Sys_spin_guard g(&c->slock);
    if (c->rem_host == 0 || c->closing || c->freeing) {
        Spinlock_exit(&c->slock);
        Prot_complete_msg(pprot, m, PROT_MSG_FAILED);
        Spinlock_enter(&c->slock);
        return 1;
    }
    if (!ch->run) {
        // A new pair of threads with buffers of its own; a pair of an earlier run may still be ending.
        auto* r = static_cast<PROT_TPRUN*>(Sys_malloc(sizeof(PROT_TPRUN), PROT_ORIGIN_TPORT));
        if (!r) {
            PROT_TRACE(0, "Error: cannot allocate memory to transfer state\n");
            Spinlock_exit(&c->slock);
            Prot_complete_msg(pprot, m, PROT_MSG_FAILED);
            Spinlock_enter(&c->slock);
            return 1;
        }
        r->ch = ch;
        r->refs = 2;
        Blockq_init(&r->msgq, 322);
        Blockq_init(&r->freeq, 323);
        Blockq_init(&r->fullq, 324);
        for (auto& b : r->bufs) {
            Link_init(&b.link);
            Queue_init(&b.msgs, 325);
            b.bufp = nullptr;
            b.buflen = 0;
            b.sendp = nullptr;
            b.sendlen = 0;
            b.sep_hdr = b.reset_marker = 0;
            Blockq_enq(&r->freeq, &b.link);
        }
        ch->run = r;
        ch->tpsndr_started = 0;
        ch->tid_ch = Thread_fork(Prot_tport_chunker, r);
        SYS_ASSERT(ch->tid_ch != NULLTHREADID);
        ch->tid_sn = Thread_fork(Prot_tport_sender, r);
        SYS_ASSERT(ch->tid_sn != NULLTHREADID);
        Thread_priority_set(ch->tid_ch, 1);
        Thread_priority_set(ch->tid_sn, 1);
    }
    Blockq_enq(&ch->run->msgq, &m->link);
    return 1;
}

void Prot_tport_rcvr(PROT_STATE* pprot, COMM_HOST_ID src_host, COMM_HDL hdl) {
    SYS_ASSERT(src_host != 0 && hdl != 0);
    PROT_TRACE(0, "Tr [pro-tpr 0] h %s\n", Sys_ipstr(src_host));
    auto* ps = static_cast<Tp_instate*>(Sys_malloc(sizeof(Tp_instate), PROT_ORIGIN_TPORT));
    SYS_ASSERT(ps != NULL);
    ps->pprot = pprot;
    ps->peer = src_host;
    ps->refs = 2;
    Blockq_init(&ps->freeq, 305);
    Blockq_init(&ps->fullq, 306);
    for (auto& d : ps->descr_list) {
        Link_init(&d.link);
        Blockq_enq(&ps->freeq, &d.link);
    }
    THREADID tid = Thread_fork(Prot_tport_deliverer, ps);
    SYS_ASSERT(tid != NULLTHREADID);
    Thread_priority_set(tid, 1);
    int rc = 1;
    ULONG nhdrs = 0;
    for (;;) {
        PROT_TMHDR th;
        ULONG got = 0;
        rc = Comm_conn_read(pprot->pcomm, hdl, &th, sizeof th, sizeof th, &got);
        if (rc != 1 || got != sizeof th) {
            PROT_TRACE(0, "Tr [pro-tpr 3] h %s\n", Sys_ipstr(src_host));
            break;
        }
        ++nhdrs;
        if (th.code != PROT_TMHDR_CODE || (th.chunk_mark != 0 && th.chunk_mark != PROT_TMHDR_CHUNK_MARK) ||
            th.modno >= PROT_MAX_NMOD) {
            PROT_TRACE(0, "Tr [pro-tpr 1] h %s %d\n", Sys_ipstr(src_host), static_cast<int>(th.chunk_mark));
            break;
        }
        // Only the module, contiguous and framed bits travel; anything else a peer sets is not passed on.
        th.flags &= 0x70;
        Tp_rdescr* d = nullptr;
        while (!d && !Sys_atomic_load_ulong(&ps->dead)) {
            LINK* l = Blockq_deq(&ps->freeq, 1000);
            d = reinterpret_cast<Tp_rdescr*>(l);
        }
        if (!d)
            break;
        d->packed = d->single = d->contig = d->eos = 0;
        bool ok = true;
        if (th.chunk_mark == PROT_TMHDR_CHUNK_MARK && th.reserved2 != 0) {
            if (th.reserved2 <= sizeof th || th.reserved2 - sizeof th > TP_MAX_PACKED) {
                PROT_TRACE(0, "Tr [pro-tpr 1] h %s %d\n", Sys_ipstr(src_host),
                           static_cast<int>(th.reserved2));
                ok = false;
            } else {
                d->packed = 1;
                d->len = th.reserved2 - static_cast<ULONG>(sizeof th);
            }
        } else if (!(th.flags & PROT_MSG_IS_CONTIG)) {
            if (th.datalen == 0 || th.datalen > pprot->max_rcv_msglen) {
                PROT_TRACE(0, "Tr [pro-tpr 1] h %s %d\n", Sys_ipstr(src_host), static_cast<int>(th.datalen));
                ok = false;
            } else {
                d->single = 1;
                d->len = th.datalen;
            }
        } else {
            if (th.datalen == 0 || th.datalen > pprot->max_rcv_msglen) {
                PROT_TRACE(0, "Tr [pro-tpr 1] h %s %d\n", Sys_ipstr(src_host), static_cast<int>(th.datalen));
                ok = false;
            } else {
                d->contig = 1;
                d->len = th.datalen;
                d->bufp =
                    static_cast<UCHAR*>(Sys_malloc(static_cast<size_t>(th.datalen) + 120, PROT_ORIGIN_TPORT));
                if (!d->bufp) {
                    PROT_TRACE(0, "Error: cannot allocate memory to receive state (3)\n");
                    ok = false;
                } else {
                    d->buflen = th.datalen + 120;
                    rc = Comm_conn_read(pprot->pcomm, hdl, d->bufp + sizeof(PROT_MSGHDR), th.datalen,
                                        th.datalen, &got);
                    if (rc != 1 || got != th.datalen) {
                        PROT_TRACE(0, "Tr [pro-tpr 3b] h %s\n", Sys_ipstr(src_host));
                        Sys_free(d->bufp);
                        d->bufp = nullptr;
                        ok = false;
                    }
                }
            }
        }
        if (ok && !d->contig) {
            if (!grow_cbuf(d, d->len)) {
                PROT_TRACE(0, "Error: cannot allocate memory to receive state (%d)\n", d->cbuf ? 2 : 1);
                ok = false;
            } else {
                rc = Comm_conn_read(pprot->pcomm, hdl, d->cbuf, d->len, d->len, &got);
                if (rc != 1 || got != d->len) {
                    PROT_TRACE(0, "Tr [pro-tpr 3a] h %s\n", Sys_ipstr(src_host));
                    ok = false;
                }
            }
        }
        if (!ok) {
            Blockq_enq(&ps->freeq, &d->link);
            break;
        }
        d->hdr = th;
        Blockq_enq(&ps->fullq, &d->link);
    }
    // The handle stays open: the reader releases it once its descriptor has left the accepted list, so a
    // clean-up running meanwhile never resets a handle number another connection was given.
    if (!Sys_atomic_load_ulong(&ps->dead)) {
        Tp_rdescr* d = nullptr;
        while (!d && !Sys_atomic_load_ulong(&ps->dead))
            d = reinterpret_cast<Tp_rdescr*>(Blockq_deq(&ps->freeq, 1000));
        if (d) {
            d->eos = 1;
            Blockq_enq(&ps->fullq, &d->link);
        }
    }
    PROT_TRACE(0, "Tr [pro-tpr 4] h %s %d %d\n", Sys_ipstr(src_host), rc, static_cast<int>(nhdrs));
    release_instate(ps);
}

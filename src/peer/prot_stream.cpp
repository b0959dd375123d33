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

void* Prot_tport_chunker(void* arg) {
    auto* r = static_cast<PROT_TPRUN*>(arg);
    PROT_CHANNEL* ch = r->ch;
    PROT_CONN* c = ch->pconn;
    PROT_STATE* pprot = c->pprot;
    ULONG gen;
    ULONG peer = 0, peer_port = 0;
    bool stale; // the run was detached (connection freed) before this thread started
    {
        Sys_spin_guard g(&c->slock);
        stale = ch->run != r;
        gen = ch->gen;
        if (!stale) {
            SYS_ASSERT(!ch->tpsndr_started);
            ch->tpsndr_started = 1;
            SYS_ASSERT(ch->tid_ch != NULLTHREADID);
            peer = c->rem_host;
            peer_port = c->rem_svr_port;
        }
    }
    PROT_TMHDR tmpl{};
    tmpl.code = PROT_TMHDR_CODE;
    tmpl.chunk_mark = pprot->chunking ? PROT_TMHDR_CHUNK_MARK : 0;
    tmpl.src_host = pprot->host_id;
    PROT_TRACE(0, "Tr [pro-tpc 0] %d %s %d\n", static_cast<int>(ch->channel), Sys_ipstr(peer),
               static_cast<int>(peer_port));
    // The channel's buffers are all put on the free queue before its threads start; a chunker that finds
    // none gives up at once (its messages complete as failed) rather than wait for buffers nobody returns.
    const bool no_bufs = Queue_empty(&r->freeq.q);
    if (no_bufs)
        PROT_TRACE(0, "Tr [pro-tpc 0a] %d %s %d\n", static_cast<int>(ch->channel), Sys_ipstr(peer),
                   static_cast<int>(peer_port));
    PROT_TPBUF* cur = nullptr;
    ULONG t = 0;
    PROT_SNDMSG* held = nullptr;
    ULONG nmsgs = 0, nchunks = 0, nlarge = 0, nflush = 0;
    ULONG idle_msgs = 0, idle_chunks = 0; // counters at the last idle period
    bool active = false;

    auto send_buf = [&](PROT_TPBUF* b) {
        Blockq_enq(&r->fullq, &b->link);
        ++nchunks;
    };
    auto close_chunk = [&]() {
        if (!cur || t == 0)
            return;
        memcpy(cur->bufp + offsetof(PROT_TMHDR, reserved2), &t, sizeof t);
        cur->sendp = cur->bufp;
        cur->sendlen = t;
        cur->sep_hdr = 0;
        send_buf(cur);
        cur = nullptr;
        t = 0;
    };
    auto cancel_held = [&]() {
        if (cur) {
            complete_all(pprot, &cur->msgs, PROT_MSG_FAILED);
            Blockq_enq(&r->freeq, &cur->link);
            cur = nullptr;
            t = 0;
        }
        if (held) {
            Prot_complete_msg(pprot, held, PROT_MSG_FAILED);
            held = nullptr;
        }
        while (LINK* l = Blockq_deq(&r->msgq, 0))
            Prot_complete_msg(pprot, msg_of(l), PROT_MSG_FAILED);
    };

    for (;;) {
        PROT_SNDMSG* m = held;
        held = nullptr;
        if (!m && !no_bufs && !stale) {
            LINK* l = Blockq_deq(&r->msgq, TP_IN_WAIT_MS);
            m = l ? msg_of(l) : nullptr;
            if (!m && active) {
                // First idle period after a burst: what the burst carried.
                active = false;
                PROT_TRACE(0, "Tr [pro-tpc 7] %s %d %d: %d %d %d - %d %d %d - %d %d\n", Sys_ipstr(peer),
                           static_cast<int>(ch->channel), static_cast<int>(peer_port),
                           static_cast<int>(nmsgs - idle_msgs), static_cast<int>(nchunks - idle_chunks),
                           static_cast<int>(t), static_cast<int>(nmsgs), static_cast<int>(nchunks),
                           static_cast<int>(nlarge), static_cast<int>(nflush), 0);
                idle_msgs = nmsgs;
                idle_chunks = nchunks;
            } else if (m) {
                active = true;
            }
        }
        Chan_snap s = snap(ch);
        if (no_bufs || pprot->terminating || s.run != r) {
            // Detached first, so that nothing more is queued to this run; the sender leaves at its next look.
            {
                Sys_spin_guard g(&c->slock);
                detach_run(ch, r);
            }
            if (m)
                held = m;
            cancel_held();
            PROT_TRACE(0, "Tr [pro-tpc 5] %s %d: %d %d %d - %d %d %d\n", Sys_ipstr(peer),
                       static_cast<int>(ch->channel), static_cast<int>(nmsgs), static_cast<int>(nchunks),
                       static_cast<int>(nlarge), static_cast<int>(nflush), 0, 0);
            release_run(pprot, r);
            return nullptr;
        }
        if (s.gen != gen) {
            if (m)
                held = m;
            cancel_held();
            gen = s.gen;
            LINK* l = Blockq_deq(&r->freeq, SYS_WAIT_FOREVER);
            PROT_TPBUF* mk = buf_of(l);
            mk->sendp = nullptr;
            mk->sendlen = 0;
            mk->sep_hdr = 0;
            mk->reset_marker = 1;
            Blockq_enq(&r->fullq, &mk->link);
            continue;
        }
        if (!m) {
            close_chunk();
            continue;
        }
        SYS_ASSERT(m->modno < PROT_MAX_NMOD && m->bufp != NULL && m->buflen > sizeof(PROT_MSGHDR));
        auto* h = static_cast<PROT_MSGHDR*>(m->bufp);
        const ULONG datalen = m->buflen - static_cast<ULONG>(sizeof(PROT_MSGHDR));
        SYS_ASSERT(datalen < PROT_MAX_MSGDATALEN);
        SYS_ASSERT(!((h->flags & PROT_MSG_IS_CONTIG) && (h->flags & PROT_MSG_IS_FRAMED)));
        PROT_TMHDR th = tmpl;
        th.modno = m->modno;
        th.datalen = datalen;
        th.flags = static_cast<UCHAR>(h->flags & 0x70);
        const bool large = datalen >= TP_NOCHUNK;
        if (large && cur && t > 0) {
            close_chunk();
            held = m;
            continue;
        }
        if (!cur) {
            LINK* l = nullptr;
            for (int i = 0; i < TP_FREEBUF_TRIES && !l; ++i) {
                l = Blockq_deq(&r->freeq, TP_FREEBUF_WAIT_MS);
                if (!l)
                    PROT_TRACE(0, "Tr [pro-tpc 6] %d %d %d\n", static_cast<int>(ch->channel), i, 0);
            }
            SYS_ASSERT(l != NULL);
            cur = buf_of(l);
            cur->reset_marker = 0;
            cur->sep_hdr = 0;
            t = 0;
        }
        ++nmsgs;
        nlarge += large ? 1 : 0;
        nflush += m->flush ? 1 : 0;
        const bool in_rcvd = PROT_HDR_IN_RCVD_MSG(h);
        if (large && !in_rcvd) {
            // Zero copy: the inline header, then the module's own buffer.
            cur->sep_hdr = 1;
            th.reserved2 = 0;
            cur->hdr = th;
            cur->sendp = static_cast<UCHAR*>(m->bufp) + sizeof(PROT_MSGHDR);
            cur->sendlen = datalen;
            Queue_enq(&cur->msgs, &m->link);
            send_buf(cur);
            cur = nullptr;
            continue;
        }
        ULONG need = t + datalen + static_cast<ULONG>(sizeof(PROT_TMHDR));
        if (!cur->bufp) {
            ULONG sz = need > TP_BUF_INIT ? need : TP_BUF_INIT;
            cur->bufp = static_cast<UCHAR*>(Sys_malloc(sz, PROT_ORIGIN_TPORT));
            if (!cur->bufp)
                PROT_TRACE(0, "Error: cannot allocate memory to transfer state\n");
            SYS_ASSERT(cur->bufp != NULL);
            cur->buflen = sz;
        } else if (cur->buflen < need) {
            auto* nb = static_cast<UCHAR*>(Sys_realloc(cur->bufp, need, PROT_ORIGIN_TPORT));
            if (!nb)
                PROT_TRACE(0, "Error: cannot allocate memory to transfer state\n");
            SYS_ASSERT(nb != NULL);
            cur->bufp = nb;
            cur->buflen = need;
        }
        th.reserved2 = 0;
        memcpy(cur->bufp + t, &th, sizeof th);
        UCHAR* dst = cur->bufp + t + sizeof th;
        if (in_rcvd && !(h->flags & PROT_MSG_IS_CONTIG))
            Prot_copy_out_msg(PROT_HDR_TO_RCVMSG(h), dst, sizeof(PROT_MSGHDR), datalen);
        else
            memcpy(dst, static_cast<UCHAR*>(m->bufp) + sizeof(PROT_MSGHDR), datalen);
        t += static_cast<ULONG>(sizeof th) + datalen;
        Queue_enq(&cur->msgs, &m->link);
        if (large || !tmpl.chunk_mark) {
            SYS_ASSERT(!large || t == sizeof th + datalen);
            cur->sendp = cur->bufp;
            cur->sendlen = t;
            cur->sep_hdr = 0;
            send_buf(cur);
            cur = nullptr;
            t = 0;
        } else if (t >= TP_CHUNK_CLOSE || m->flush) {
            close_chunk();
        }
    }
}

// ---- sender ---------------------------------------------------------------------------------------------

void* Prot_tport_sender(void* arg) {
    auto* r = static_cast<PROT_TPRUN*>(arg);
    PROT_CHANNEL* ch = r->ch;
    PROT_CONN* c = ch->pconn;
    PROT_STATE* pprot = c->pprot;
    ULONG gen;
    PROT_MSGHDR open;
    Prot_msghdr_init(&open);
    bool stale; // the run was detached before this thread started
    {
        Sys_spin_guard g(&c->slock);
        gen = ch->gen;
        stale = ch->run != r;
        if (!stale) {
            SYS_ASSERT(ch->tid_sn != NULLTHREADID);
            open.comm_hdr.dest_host = c->rem_host;
            open.comm_hdr.dest_port = static_cast<USHORT>(c->rem_svr_port);
        }
    }
    open.comm_hdr.src_host = pprot->host_id;
    open.comm_hdr.src_port = static_cast<USHORT>(pprot->svr_port);
    open.comm_hdr.msg_type = PROT_TPORT_MSGTYPE;
    open.comm_hdr.version = PROT_VERSION;
    const ULONG peer = open.comm_hdr.dest_host, port = open.comm_hdr.dest_port;
    PROT_TRACE(0, "Tr [pro-tps 0] %d %s %d\n", static_cast<int>(ch->channel), Sys_ipstr(peer),
               static_cast<int>(port));
    COMM_HDL hdl = 0;
    bool idle_traced = false, streak = false;
    bool resetting = false;
    PROT_TPBUF* b = nullptr;
    auto release_buf = [&](PROT_TPBUF* x, ULONG status) {
        complete_all(pprot, &x->msgs, status);
        x->reset_marker = 0;
        Blockq_enq(&r->freeq, &x->link);
    };
    for (;;) {
        if (!b && !stale) {
            LINK* l = Blockq_deq(&r->fullq, TP_IN_WAIT_MS);
            b = l ? buf_of(l) : nullptr;
            if (!b) {
                if (!idle_traced) {
                    idle_traced = true;
                    PROT_TRACE(0, "Tr [pro-tps 7] %s %d %d: %d %d %d - %d %d %d\n", Sys_ipstr(peer),
                               static_cast<int>(ch->channel), 0, 0, 0, 0, 0, 0, 0);
                }
                if (hdl) {
                    Comm_close(pprot->pcomm, hdl);
                    hdl = 0;
                }
            } else {
                idle_traced = false;
            }
        }
        Chan_snap s = snap(ch);
        if (pprot->terminating || s.run != r) {
            if (b)
                release_buf(b, PROT_MSG_FAILED);
            while (LINK* l = Blockq_deq(&r->fullq, 0))
                release_buf(buf_of(l), PROT_MSG_FAILED);
            if (hdl)
                Comm_close(pprot->pcomm, hdl);
            PROT_TRACE(0, "Tr [pro-tps 5] %d: %d %d %d - %d %d %d\n", static_cast<int>(ch->channel), 0, 0, 0,
                       0, 0, 0);
            release_run(pprot, r);
            return nullptr;
        }
        if (s.gen != gen || resetting) {
            if (!resetting)
                PROT_TRACE(0, "Tr [pro-tps 3] %d %d %d %d %d %d\n", static_cast<int>(ch->channel),
                           static_cast<int>(gen), static_cast<int>(s.gen), 0, 0, 0);
            resetting = true;
            if (hdl) {
                Comm_close(pprot->pcomm, hdl);
                hdl = 0;
            }
            // Everything up to the reset marker was filled for the earlier run of the peer.
            for (;;) {
                if (!b) {
                    LINK* l = Blockq_deq(&r->fullq, 0);
                    if (!l)
                        break;
                    b = buf_of(l);
                }
                if (b->reset_marker) {
                    SYS_ASSERT(b->sendlen == 0);
                    PROT_TRACE(0, "Tr [pro-tps 3a]\n");
                    release_buf(b, PROT_MSG_FAILED);
                    b = nullptr;
                    resetting = false;
                    gen = s.gen;
                    break;
                }
                release_buf(b, PROT_MSG_FAILED);
                b = nullptr;
            }
            if (resetting)
                PROT_TRACE(0, "Tr [pro-tps 3b]\n");
            continue;
        }
        if (!b)
            continue;
        if (b->reset_marker) {
            release_buf(b, PROT_MSG_FAILED);
            b = nullptr;
            continue;
        }
        SYS_ASSERT(b->sendp != NULL && b->sendlen != 0);
        int rc = 1;
        const char* what = nullptr;
        if (!hdl) {
            PROT_TRACE(0, "Tr [pro-tps 2] %d %s %d\n", static_cast<int>(ch->channel), Sys_ipstr(peer),
                       static_cast<int>(port));
            hdl = Comm_create_endpoint(pprot->pcomm, TRUE, FALSE, 0, FALSE);
            if (!hdl) {
                PROT_TRACE(0, "Error: cannot create connection endpoint %s %d to transfer state\n",
                           Sys_ipstr(peer), static_cast<int>(port));
                SYS_ASSERT(hdl != 0);
            }
            rc = Comm_timed_conn_connect(pprot->pcomm, hdl, peer, port, FALSE);
            if (rc != 1)
                what = "TCP error (%d) connecting to host %s for state transfer\n";
            else if ((rc = Comm_timed_conn_write(pprot->pcomm, hdl, &open, sizeof open)) != 1)
                what = "TCP error (%d) writing to host %s for state transfer\n";
        }
        if (!what && b->sep_hdr &&
            (rc = Comm_timed_conn_write(pprot->pcomm, hdl, &b->hdr, sizeof b->hdr)) != 1)
            what = "TCP error (%d) writing to host %s for state transfer (2)\n";
        if (!what && (rc = Comm_timed_conn_write(pprot->pcomm, hdl, b->sendp, b->sendlen)) != 1)
            what = "TCP error (%d) writing to host %s for state transfer (3)\n";
        if (!what) {
            streak = false;
            release_buf(b, PROT_MSG_ACKED);
            b = nullptr;
            continue;
        }
        if (!streak)
            PROT_TRACE(0, what, rc, Sys_ipstr(peer));
        streak = true;
        Comm_close(pprot->pcomm, hdl);
        hdl = 0;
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

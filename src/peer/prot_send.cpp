// prot_send: sending and the window. A module's message is split into frames, every frame numbered in the
// module's sequence of its connection; frames go to the wire at once while the module's window of 16 has
// room and wait in the pending queue otherwise, so frames reach the wire in sequence order. A message
// completes through the module's send callback when its last frame is acknowledged. Prot_send_dgram puts one
// frame on the wire: it writes the per-transmission header fields, connects on demand and writes, bounded by
// the watchdog. Every use of a connection's client handle happens under its write lock.
#include "peer/prot_int.h"

#include "common/sys_util_block.h"

namespace {

ULONG resend_ticks(ULONGLONG len) {
    ULONGLONG k = len / 41943040ull + 1;
    if (k > 10)
        k = 10;
    return static_cast<ULONG>(5 * k + 1);
}

void fill_hdr(PROT_STATE* pprot, PROT_MSGHDR* h, UCHAR modno, ULONG nframes, ULONG framei) {
    h->comm_hdr.code = COMM_HDR_CODE;
    h->comm_hdr.src_host = pprot->host_id;
    h->comm_hdr.src_port = static_cast<USHORT>(pprot->svr_port);
    h->comm_hdr.msg_type = PROT_MSGTYPE;
    h->comm_hdr.version = PROT_VERSION;
    h->src_epoch = pprot->epoch;
    h->modno = modno;
    h->nframes = nframes;
    h->framei = framei;
}

void count_connect_failure(PROT_STATE* pprot, PROT_CONN* c, int result, bool endpoint) {
    if (c->nconn_fail < 10)
        c->nconn_fail++;
    if (c->nconn_fail == 9) {
        if (endpoint)
            PROT_TRACE(
                0,
                "Warning: TCP connect (create endpoint) to remote host %s:%u failed after %d attempts; "
                "retrying.\n",
                Sys_ipstr(c->rem_host), c->rem_svr_port, 10);
        else
            PROT_TRACE(0,
                       "Warning: TCP connect to remote host %s:%u failed after %d attempts (%d); retrying.\n",
                       Sys_ipstr(c->rem_host), c->rem_svr_port, 10, result);
        Prot_log_netstats(pprot);
    }
}

// Steps 1 to 4 of a transmission, conn lock held: the window and deadline of a first transmission or the
// resend mark, the acknowledgement this frame carries, and the sending mark.
void start_transmission(PROT_STATE* pprot, PROT_CONN* c, PROT_MOD* pmod, PROT_SNDMSG* m, PROT_MSGHDR* phdr,
                        BOOLEAN first) {
    Sys_atomic_increment_ulong(&prot_nsend_start);
    ULONGLONG len = (phdr->flags & PROT_MSG_IS_CONTIG) ? phdr->reserved1 : phdr->datalen;
    ULONG r = resend_ticks(len);
    if (first) {
        SYS_ASSERT(m->status == PROT_MSG_READY && pmod->nsending < PROT_WINSZ);
        SYS_ASSERT(pmod->cur_winsz >= 1 && pmod->cur_winsz <= PROT_WINSZ);
        m->deadline = Sys_atomic_load_ulong(&pprot->tick) + r;
        pmod->nsending++;
        pmod->cur_winsz--;
        c->totsending++;
        Queue_enq(&pmod->sent_msgs, &m->link);
        m->status = PROT_MSG_SENT;
        if (c->totsending == 1 && !c->on_timerq) {
            c->on_timerq = 1;
            Queue_enq(&pprot->timerq, &c->timer_link);
        }
    } else if (pmod) {
        Prot_flag_set(&m->resending, 1);
        m->deadline = Sys_atomic_load_ulong(&pprot->tick) + r;
    }
    // The frame carries every acknowledgement of the connection (copied below under this lock hold or a
    // later one, so never an older one): none of the modules owes a header of its own any more.
    Prot_acks_carried(c);
    if (pmod) {
        if (m->ack_refresh) {
            m->ack_refresh = 0;
            c->ackhdr.acks[m->modno] = pmod->rem;
        }
    }
    Prot_flag_set(&m->sending, 1);
}

// What the per-transmission header fields and the write need of the connection, read under its lock.
struct Wire_view {
    ULONG acks[PROT_MAX_NMOD];
    bool usable;
    ULONG slot;
    ULONGLONG rem_pconn;
    ULONG rem_epoch;
    ULONG host, port;
    ULONGLONG own_id;
};

Wire_view wire_view(PROT_CONN* c) {
    Wire_view v;
    memcpy(v.acks, c->ackhdr.acks, sizeof v.acks);
    v.usable = !c->send_failed && c->enable_count > 0 && !c->closing;
    v.slot = c->cslot;
    v.rem_pconn = c->rem_pconn;
    v.rem_epoch = c->rem_epoch;
    v.host = c->rem_host;
    v.port = c->rem_svr_port;
    v.own_id = Prot_conn_id(c);
    return v;
}

// Step 7, write lock held.
void stamp_hdr(PROT_MSGHDR* phdr, const PROT_SNDMSG* m, const Wire_view& v) {
    memcpy(phdr->acks, v.acks, sizeof v.acks);
    phdr->comm_hdr.dest_host = v.host;
    phdr->comm_hdr.dest_port = static_cast<USHORT>(v.port);
    phdr->flags |= PROT_MSG_HAS_CSLOT;
    phdr->reserved0 = static_cast<UCHAR>(v.slot < PROT_DEF_NUM_CSLOTS ? v.slot : 0);
    phdr->src_conn = v.own_id;
    phdr->dest_conn = v.rem_pconn;
    phdr->dest_epoch = v.rem_epoch;
    phdr->modno = m->modno;
    phdr->seqno = m->seqno;
    phdr->proxy_seqno = m->proxy_seqno;
}

// The client handle, connected on demand under the watchdog; 0 when it cannot be. Write lock held.
COMM_HDL connected_hdl(PROT_STATE* pprot, PROT_CONN* c, const Wire_view& v) {
    COMM_HDL h = c->client_hdl;
    if (Prot_flag_get(&c->connected))
        return h;
    if (h) {
        PROT_TRACE(6, "Prot_send_dgram: closing old hdl %d for pconn %llx cslot %d\n", static_cast<int>(h),
                   static_cast<unsigned long long>(v.own_id), static_cast<int>(v.slot));
        {
            // Clean-ups reset the client handle under the connection lock: they must never see a handle
            // number that was already given back.
            Sys_spin_guard g(&c->slock);
            c->client_hdl = 0;
        }
        Comm_close(pprot->pcomm, h);
    }
    h = Comm_create_endpoint(pprot->pcomm, TRUE, FALSE, 0, FALSE);
    if (!h) {
        Sys_atomic_increment_ulong(&prot_tcp_ce_err);
        count_connect_failure(pprot, c, 0, true);
        return 0;
    }
    PROT_TRACE(6, "Prot_send_dgram: new client hdl %d\n", static_cast<int>(h));
    {
        Sys_spin_guard g(&c->slock);
        c->client_hdl = h;
    }
    PROT_TRACE(6, "Prot_send_dgram: connect to h %s %d with hdl %d cslot %d pconn %llx\n", Sys_ipstr(v.host),
               static_cast<int>(v.port), static_cast<int>(h), static_cast<int>(v.slot),
               static_cast<unsigned long long>(v.own_id));
    Prot_wdog_arm(pprot, c, 0);
    int rc = Comm_connect(pprot->pcomm, h, v.host, v.port, FALSE);
    bool tout = Prot_flag_get(&c->timed_out) != 0;
    Prot_wdog_disarm(pprot, c);
    if (rc != 1 || tout) {
        Sys_atomic_increment_ulong(tout || rc == 0 ? &prot_tcp_conn_tout : &prot_tcp_conn_err);
        count_connect_failure(pprot, c, rc, false);
        return 0;
    }
    Prot_flag_set(&c->connected, 1);
    c->nconn_fail = 0;
    Sys_atomic_increment_ulong(&prot_tcp_conn_succ);
    PROT_TRACE(6, "TCP connected to remote host %s:%u\n", Sys_ipstr(v.host), v.port);
    return h;
}

// Step 8's write of nfr frames (one system call for several) under the watchdog: 1 written, 0 timed out,
// negative on a write error. Write lock held.
int write_frames(PROT_STATE* pprot, PROT_CONN* c, const Wire_view& v, COMM_HDL h, PROT_SNDMSG* const* ms,
                 ULONG nfr) {
    ULONGLONG total = 0;
    for (ULONG i = 0; i < nfr; ++i)
        total += ms[i]->buflen;
    prot_stat_send_last = 11;
    Sys_atomic_increment_ulong(&prot_nwrites);
    Prot_wdog_arm(pprot, c, total);
    int rc;
    if (nfr == 1) {
        rc = Comm_conn_write(pprot->pcomm, h, ms[0]->bufp, ms[0]->buflen);
    } else {
        iovec iov[COMM_MAX_WRITEV];
        for (ULONG i = 0; i < nfr; ++i)
            iov[i] = {ms[i]->bufp, ms[i]->buflen};
        rc = Comm_conn_writev(pprot->pcomm, h, iov, static_cast<int>(nfr));
    }
    bool tout = Prot_flag_get(&c->timed_out) != 0;
    Prot_wdog_disarm(pprot, c);
    prot_stat_send_last = 0;
    for (ULONG i = 0; i < nfr; ++i) {
        Sys_atomic_increment_ulong(&prot_nsent);
        Sys_atomic_increment_ulong(&prot_stat_nsent);
    }
    if (rc == 1 && !tout) {
        c->nconn_fail = 0;
        return 1;
    }
    if (tout || rc == 0) {
        Sys_atomic_increment_ulong(&prot_tcp_send_tout);
        PROT_TRACE(6, "TCP write to remote host %s:%u timed out; hdl %d\n", Sys_ipstr(v.host), v.port,
                   static_cast<int>(h));
        Prot_flag_set(&c->connected, 0);
        return 0;
    }
    Sys_atomic_increment_ulong(&prot_nsent_err);
    Sys_atomic_increment_ulong(&prot_stat_nsend_err);
    Prot_flag_set(&c->connected, 0);
    return rc < 0 ? rc : -1;
}

int put_on_wire(PROT_STATE* pprot, PROT_CONN* c, PROT_SNDMSG* const* own, PROT_MSGHDR* const* own_hdrs,
                ULONG nown, BOOLEAN do_send);

// How many of n frames (n > 0) one write takes from the front: what one gathered write may move, at most
// COMM_MAX_WRITEV pieces and COMM_MAX_STREAM_XFRLEN bytes. A frame larger than that (a contiguous message)
// goes in a write of its own, which moves it piece by piece.
ULONG frames_per_write(PROT_SNDMSG* const* ms, ULONG n) {
    ULONGLONG bytes = ms[0]->buflen;
    ULONG k = 1;
    while (k < n && k < COMM_MAX_WRITEV && bytes + ms[k]->buflen <= COMM_MAX_STREAM_XFRLEN)
        bytes += ms[k++]->buflen;
    return k;
}

// ---- the cork ---------------------------------------------------------------------------------------------
// A slot holder handling a run of received frames (a replica's run of updates, a master's run of replies)
// sends a frame or two for each: its frames to one peer wait in the connection's cork and leave in one write
// when the run ends, instead of one write each. A frame in the cork is numbered and in its window, but not
// marked as being written: whoever completes it (an acknowledgement, a cancellation, a clean-up) takes it out
// of the cork first, under the connection lock. Any other write on the connection takes the cork's frames
// along in front of its own, so the connection's frames still reach the wire in the order they were numbered.
// The frames wait at most until the run ends, the holder is about to block (the runtime calls
// Prot_cork_before_block before the thread sleeps in any of its waits: what the holder waits for may need
// them), the cork is full, or the resend timer's next tick.
#define PROT_CORK_CONNS 8u
struct Cork_set {
    bool on = false;
    ULONG n = 0;
    PROT_STATE* pprot = nullptr;
    PROT_CONN* c[PROT_CORK_CONNS];
    ULONG gen[PROT_CORK_CONNS];
};
thread_local Cork_set t_cork;
// Set while the thread writes: a wait inside a write (the write lock, a connect) leaves the corks of other
// connections alone, whose writes would take further write locks under the one held.
thread_local bool t_writing = false;

// Writes what waits in the corks this thread filled (those still of the connections they were) and forgets
// them. Any wait inside finds nothing to do.
void write_corks() {
    sys_before_block = nullptr;
    const bool on = t_cork.on;
    t_cork.on = false; // what a completion sends meanwhile goes at once, never into a cork passed over
    PROT_STATE* pprot = t_cork.pprot;
    for (ULONG k = 0; k < t_cork.n; ++k) {
        PROT_CONN* c = t_cork.c[k];
        Spinlock_enter(&c->slock);
        if (c->tbl_gen != t_cork.gen[k] || c->ncork == 0 || c->rem_host == 0) {
            Spinlock_exit(&c->slock);
            continue;
        }
        c->busy_ct++;
        put_on_wire(pprot, c, nullptr, nullptr, 0, TRUE);
        Spinlock_enter(&c->slock);
        c->busy_ct--;
        const bool free_now = c->busy_ct == 0 && !c->rcvg && c->free_conn;
        const ULONG gen_now = c->tbl_gen;
        Spinlock_exit(&c->slock);
        if (free_now)
            Prot_free_conn_gen(pprot, c, gen_now);
    }
    t_cork.n = 0;
    t_cork.on = on;
}

// Whether the frames may wait in c's cork (conn lock held): only partition and replication frames of the
// slot holder's current delivery, not shared buffers (their headers are rewritten per peer), not contiguous
// messages, while the cork has room.
bool corkable(PROT_CONN* c, PROT_SNDMSG* const* ms, PROT_MSGHDR* const* hdrs, ULONG nfr, BOOLEAN do_send) {
    if (!t_cork.on || !do_send || c->ncork + nfr > COMM_MAX_WRITEV)
        return false;
    for (ULONG i = 0; i < nfr; ++i) {
        const UCHAR mod = ms[i]->modno;
        if (mod < 1 || mod > 5 || ms[i]->buf_sh || (hdrs[i]->flags & PROT_MSG_IS_CONTIG) ||
            ms[i]->bufp != hdrs[i])
            return false;
    }
    ULONG k = 0;
    while (k < t_cork.n && !(t_cork.c[k] == c && t_cork.gen[k] == c->tbl_gen))
        ++k;
    if (k == t_cork.n) {
        if (k == PROT_CORK_CONNS)
            return false;
        t_cork.c[k] = c;
        t_cork.gen[k] = c->tbl_gen;
        t_cork.n++;
    }
    return true;
}

// A contiguous message up to this size goes in a gathered write with other frames (a stored object forwarded
// to a replica); a larger one is written on its own.
#define PROT_JOIN_CONTIG_MAX (64u * 1024u)

bool small_contig_or_framed(const PROT_SNDMSG* m, const PROT_MSGHDR* h) {
    return !(h->flags & PROT_MSG_IS_CONTIG) || m->buflen <= PROT_JOIN_CONTIG_MAX;
}

// ---- one writer per connection ----------------------------------------------------------------------------
// Frames whose turn to be written comes while another thread writes on their connection are left to that
// thread: they wait in the cork, in the order they were numbered, and the writer takes them before it lets
// go of the write lock (it looks under the connection lock, so nothing left there is missed). The sender
// returns at once instead of sleeping on the lock, and frames that pile up behind a write leave in one
// system call. The connection's acknowledgement-only header waits there too (once). Frames that cannot wait
// so (shared buffers, whose header is rewritten per peer under the shared-buffer lock; large contiguous
// messages, written on their own; resends; frames not to be written) take the write lock themselves.

// Whether frames may be left in the cork for the connection's writer: first transmissions of ordinary
// frames, while the cork has room. Conn lock held.
bool leavable(const PROT_CONN* c, PROT_SNDMSG* const* ms, PROT_MSGHDR* const* hdrs, ULONG n,
              BOOLEAN do_send) {
    if (!do_send || n == 0 || c->ncork + n > COMM_MAX_WRITEV)
        return false;
    for (ULONG i = 0; i < n; ++i)
        if (ms[i]->modno >= PROT_MAX_NMOD || ms[i]->buf_sh || ms[i]->corked || ms[i]->bufp != hdrs[i] ||
            Prot_flag_get(&ms[i]->resending) || !small_contig_or_framed(ms[i], hdrs[i]))
            return false;
    return true;
}

// Puts frames at the end of the cork (conn lock held). They are numbered and in their window but not being
// written: whoever completes one meanwhile takes it out of the cork first.
void to_cork(PROT_STATE* pprot, PROT_CONN* c, PROT_SNDMSG* const* ms, ULONG n) {
    if (c->ncork == 0)
        c->cork_tick = Sys_atomic_load_ulong(&pprot->tick);
    for (ULONG i = 0; i < n; ++i) {
        ms[i]->corked = 1;
        __atomic_store_n(&ms[i]->sending, static_cast<UCHAR>(0), __ATOMIC_RELEASE);
        c->cork[c->ncork++] = ms[i];
    }
}

// The header a frame is written from (conn lock held). The connection's acknowledgement-only header is its
// acknowledgement state, which the slot handler moves on under the conn lock while another thread may be
// writing the header: the writer stamps and writes a copy taken now, never the state itself. Stamped in
// place from the writer's earlier look, an acknowledgement that moved on meanwhile went back, and the peer's
// frame stayed unacknowledged (resent and answered with the same old acknowledgement) until the module's
// next frame came.
PROT_MSGHDR* wire_hdr(PROT_CONN* c, PROT_SNDMSG* m, PROT_MSGHDR* h) {
    if (m != &c->ackmsg)
        return h;
    c->ackwire = c->ackhdr;
    return &c->ackwire;
}

// Moves the cork's frames to the front of ms as being written (conn lock held); returns how many.
ULONG take_cork(PROT_CONN* c, PROT_SNDMSG** ms, PROT_MSGHDR** hdrs) {
    const ULONG n = c->ncork;
    for (ULONG i = 0; i < n; ++i) {
        PROT_SNDMSG* m = c->cork[i];
        m->corked = 0;
        Prot_flag_set(&m->sending, 1);
        ms[i] = m;
        hdrs[i] = wire_hdr(c, m, static_cast<PROT_MSGHDR*>(m->bufp));
    }
    c->ncork = 0;
    if (n > 0) {
        // The corked frames carry the acknowledgements too, read now.
        Prot_acks_carried(c);
    }
    return n;
}

// Steps 7 to 10 for nfr frames marked as being written, write lock held, conn lock not: their header
// fields, a connection on demand and the writes; the frames' marks are cleared before return.
int write_frames_locked(PROT_STATE* pprot, PROT_CONN* c, const Wire_view& v, PROT_SNDMSG* const* ms,
                        PROT_MSGHDR* const* hdrs, ULONG nfr, BOOLEAN do_send) {
    for (ULONG i = 0; i < nfr; ++i)
        stamp_hdr(hdrs[i], ms[i], v);
    int res = 1;
    if (pprot->enabled && do_send && v.usable && v.host) {
        for (ULONG i = 0; i < nfr; ++i)
            SYS_ASSERT(hdrs[i]->comm_hdr.msg_type != PROT_MSGTYPE || hdrs[i]->datalen <= PROT_MAX_FMDATALEN);
        COMM_HDL h = connected_hdl(pprot, c, v);
        res = h ? 1 : -1;
        for (ULONG at = 0, k = 0; h && at < nfr && res == 1; at += k) {
            k = frames_per_write(ms + at, nfr - at);
            res = write_frames(pprot, c, v, h, ms + at, k);
        }
    }
    // Last touch of the descriptors: a clean-up, cancellation or acknowledgement that took one out of its
    // queue meanwhile completes it (and may free it and its buffer) only once this mark is clear. It is
    // cleared before the locks are given back: a release may wake a thread that preempts this one.
    for (ULONG i = 0; i < nfr; ++i) {
        Prot_flag_set(&ms[i]->resending, 0);
        __atomic_store_n(&ms[i]->sending, static_cast<UCHAR>(0), __ATOMIC_RELEASE);
    }
    return res;
}

// The writer's part, entered with the write lock and the conn lock held (and the shared-buffer lock when
// shared): what waits in the cork, then its own frames, and then, round by round, whatever other threads
// left in the cork meanwhile, until a look under the conn lock finds it empty (or a write failed: what is
// left then waits for the next writer or the resend timer). Returns with the conn lock held and the write
// lock (and the shared-buffer lock) released.
int write_as_writer(PROT_STATE* pprot, PROT_CONN* c, PROT_SNDMSG* const* own, PROT_MSGHDR* const* own_hdrs,
                    ULONG nown, BOOLEAN do_send, bool shared) {
    const bool was_writing = t_writing;
    t_writing = true;
    int res = 1;
    for (bool first = true;; first = false) {
        PROT_SNDMSG* ms[2 * COMM_MAX_WRITEV];
        PROT_MSGHDR* hdrs[2 * COMM_MAX_WRITEV];
        ULONG nfr = take_cork(c, ms, hdrs);
        for (ULONG i = 0; first && i < nown; ++i) {
            SYS_ASSERT(!own[i]->corked);
            ms[nfr] = own[i];
            hdrs[nfr] = wire_hdr(c, own[i], own_hdrs[i]);
            ++nfr;
        }
        if (nfr == 0)
            break;
        const Wire_view v = wire_view(c);
        Spinlock_exit(&c->slock);
        const int r = write_frames_locked(pprot, c, v, ms, hdrs, nfr, first ? do_send : TRUE);
        if (first)
            res = r;
        Spinlock_enter(&c->slock);
        if (r < 1 || (first && !do_send))
            break;
    }
    Lock_exit(&c->wlock);
    if (shared)
        Lock_exit(&pprot->shbuf_wlock);
    t_writing = was_writing;
    return res;
}

// Writes what waits in c's cork unless another thread is writing on c, which then takes it. Conn lock held
// on entry and on return.
void drain_cork(PROT_STATE* pprot, PROT_CONN* c) {
    if (c->ncork == 0 || Lock_enter(&c->wlock, 0) != 1)
        return;
    write_as_writer(pprot, c, nullptr, nullptr, 0, TRUE, false);
}

// Steps 5 to 10 for nown frames whose transmissions started (conn lock held on entry, released on return):
// their header fields, a connection on demand and one write of all of them, after the frames waiting in the
// connection's cork; or, while another thread writes on the connection, the frames are left to it.
int put_on_wire(PROT_STATE* pprot, PROT_CONN* c, PROT_SNDMSG* const* own, PROT_MSGHDR* const* own_hdrs,
                ULONG nown, BOOLEAN do_send) {
    if (nown > 0 && corkable(c, own, own_hdrs, nown, do_send)) {
        to_cork(pprot, c, own, nown);
        t_cork.pprot = pprot;
        sys_before_block = Prot_cork_before_block;
        Spinlock_exit(&c->slock);
        return 1;
    }
    if (nown == 0 || leavable(c, own, own_hdrs, nown, do_send)) {
        to_cork(pprot, c, own, nown);
        drain_cork(pprot, c);
        Spinlock_exit(&c->slock);
        return 1;
    }
    if (nown == 1 && own[0] == &c->ackmsg && do_send && (own[0]->corked || c->ncork < COMM_MAX_WRITEV)) {
        // The acknowledgement-only header: its fields are written when it goes, so one waiting in the cork
        // already carries what this one would.
        if (own[0]->corked)
            __atomic_store_n(&own[0]->sending, static_cast<UCHAR>(0), __ATOMIC_RELEASE);
        else
            to_cork(pprot, c, own, 1);
        drain_cork(pprot, c);
        Spinlock_exit(&c->slock);
        return 1;
    }
    // A resend of a frame that waits in the cork goes there, in its place, with whoever takes the cork: taken
    // along here it could be written (and completed and freed) by a writer that empties the cork while this
    // thread waits for the write lock.
    PROT_SNDMSG* mine[COMM_MAX_WRITEV];
    PROT_MSGHDR* mine_hdrs[COMM_MAX_WRITEV];
    ULONG n = 0;
    bool shared = false;
    SYS_ASSERT(nown <= COMM_MAX_WRITEV);
    for (ULONG i = 0; i < nown; ++i) {
        if (own[i]->corked) {
            Prot_flag_set(&own[i]->resending, 0);
            __atomic_store_n(&own[i]->sending, static_cast<UCHAR>(0), __ATOMIC_RELEASE);
            continue;
        }
        shared = shared || own[i]->buf_sh != 0;
        mine[n] = own[i];
        mine_hdrs[n] = own_hdrs[i];
        ++n;
    }
    if (n == 0) {
        drain_cork(pprot, c);
        Spinlock_exit(&c->slock);
        return 1;
    }
    Spinlock_exit(&c->slock);
    if (shared)
        Lock_enter(&pprot->shbuf_wlock, -1);
    Lock_enter(&c->wlock, -1);
    Spinlock_enter(&c->slock);
    const int res = write_as_writer(pprot, c, mine, mine_hdrs, n, do_send, shared);
    Spinlock_exit(&c->slock);
    return res;
}

// One message on its way to frames: its header and length, its form (contiguous, a received chain of
// frames, or a flat buffer split here), the module's own buffer, and the next frame of a chain.
struct Msg_split {
    PROT_SNDMSG* m;
    PROT_MSGHDR* h0;
    ULONG n; // data bytes
    ULONG nframes;
    bool contig;
    bool chain;
    const UCHAR* flat;
    void* mod_bufp;
    ULONG mod_buflen;
    PROT_RCVMSG* f;
};

Msg_split split_of(PROT_SNDMSG* m) {
    Msg_split s;
    s.m = m;
    s.h0 = static_cast<PROT_MSGHDR*>(m->bufp);
    s.n = m->buflen - static_cast<ULONG>(sizeof(PROT_MSGHDR));
    s.contig = (s.h0->flags & PROT_MSG_IS_CONTIG) != 0;
    s.chain = !s.contig && PROT_HDR_IN_RCVD_MSG(s.h0);
    if (s.contig)
        SYS_ASSERT(Sys_is_alloc(m->bufp));
    s.nframes = s.contig ? 1 : static_cast<ULONG>(Prot_frame_count(s.n));
    s.flat = static_cast<const UCHAR*>(m->bufp) + sizeof(PROT_MSGHDR);
    s.mod_bufp = m->bufp;
    s.mod_buflen = m->buflen;
    s.f = s.chain ? PROT_HDR_TO_RCVMSG(s.h0) : nullptr;
    if (s.chain) {
        // A received message is forwarded in its own frames: they must be the frames this length makes.
        SYS_ASSERT(s.h0->nframes == s.nframes && s.h0->framei == 0);
        PROT_RCVMSG* f = s.f;
        for (ULONG i = 0; i < s.nframes; ++i, f = f->pnext) {
            SYS_ASSERT(f->code == PROT_RCVMSG_CODE && f->prot_hdr.nframes == s.nframes &&
                       f->prot_hdr.framei == i);
            SYS_ASSERT(f->prot_hdr.datalen ==
                       (i + 1 < s.nframes ? PROT_MAX_FMDATALEN : Prot_frame_residual(s.n)));
        }
    }
    return s;
}

// A message to a connection that is gone fails at once; one for a module that holds its sends waits in the
// hold queue (a message that failed before in the resend queue). True when m was dealt with so; both
// locks are then released.
bool fail_or_hold(PROT_STATE* pprot, PROT_CONN* c, PROT_MOD* pm, PROT_SNDMSG* m) {
    if (c->rem_host == 0 || c->closing || c->freeing) {
        Spinlock_exit(&c->slock);
        Spinlock_exit(&pm->slock);
        m->status = PROT_MSG_FAILED;
        if (pprot->sndmsg_cb_funcp[m->modno])
            pprot->sndmsg_cb_funcp[m->modno](pprot->user_data[m->modno], m);
        else
            Prot_free_sndmsg(pprot, m);
        return true;
    }
    if (pm->holding) {
        SYS_ASSERT(!Link_inuse(&m->link));
        Queue_enq(m == c->failed_msg ? &pm->resendq : &pm->holdq, &m->link);
        Spinlock_exit(&c->slock);
        Spinlock_exit(&pm->slock);
        return true;
    }
    return false;
}

// Step a: frame i's descriptor and buffer. The message's own descriptor carries its last frame; the others
// get descriptors of their own, and the frames of a flat buffer after the first are copied into frame
// buffers (a received chain is sent from its own frames).
PROT_SNDMSG* frame_desc(PROT_STATE* pprot, PROT_CONN* c, Msg_split& s, ULONG i, PROT_MSGHDR** ph) {
    PROT_SNDMSG* m = s.m;
    if (s.nframes == 1) {
        *ph = s.h0;
        return m;
    }
    const bool last = i + 1 == s.nframes;
    PROT_SNDMSG* d = last ? m : Prot_get_sndmsg(pprot);
    if (!last) {
        Sys_atomic_decrement_ulong(&prot_nalloc);
        d->modno = m->modno;
        d->pconn = c;
        d->buf_sh = m->buf_sh;
        d->req_ack = 0;
    }
    ULONG dl = last ? Prot_frame_residual(s.n) : PROT_MAX_FMDATALEN;
    PROT_MSGHDR* h;
    if (s.chain) {
        h = &s.f->prot_hdr;
        s.f = s.f->pnext;
    } else if (i == 0) {
        h = s.h0;
    } else {
        PROT_RCVMSG* pf = Prot_get_rcvmsg(pprot);
        SYS_ASSERT(pf != NULL);
        memcpy(&pf->prot_hdr, s.h0, sizeof(PROT_MSGHDR));
        memcpy(pf->data, s.flat + static_cast<size_t>(i) * PROT_MAX_FMDATALEN, dl);
        pf->count = static_cast<ULONG>(sizeof(PROT_MSGHDR)) + dl;
        h = &pf->prot_hdr;
        d->is_alloc = 1;
    }
    h->datalen = static_cast<USHORT>(dl);
    if (last) {
        m->mod_bufp = s.mod_bufp;
        m->mod_buflen = s.mod_buflen;
    }
    d->bufp = h;
    d->buflen = static_cast<ULONG>(sizeof(PROT_MSGHDR)) + dl;
    *ph = h;
    return d;
}

// Steps b and c: the frame's header, and its number in the module's sequence (with the proxy number the
// receiver acknowledges up to).
void number_frame(PROT_STATE* pprot, PROT_MOD* pm, const Msg_split& s, PROT_SNDMSG* d, PROT_MSGHDR* h,
                  ULONG i) {
    fill_hdr(pprot, h, s.m->modno, s.nframes, i);
    if (s.contig) {
        h->reserved1 = s.n;
        h->datalen = 0;
    } else if (s.nframes == 1) {
        h->datalen = static_cast<USHORT>(s.n);
        h->reserved1 = 0;
    }
    ULONG seq = ++pm->seqno;
    SYS_ASSERT(SEQNO_DIFF(pm->ack_seqno, seq) < PROT_MAX_WINSZ);
    d->seqno = seq;
    if (pm->need_proxy) {
        SYS_ASSERT(SEQNO_LT(pm->proxy_seqno, seq));
        d->proxy_seqno = pm->proxy_seqno;
        pm->need_proxy = 0;
    } else {
        pm->proxy_seqno = d->proxy_seqno = seq;
    }
    Sys_atomic_increment_ulong(&pprot->nmsgs_inflight);
}

// Frames of one message that go to the wire at once: they leave in one write, as the deferred sends do.
struct Wire_batch {
    PROT_SNDMSG* ms[COMM_MAX_WRITEV];
    PROT_MSGHDR* hdrs[COMM_MAX_WRITEV];
    ULONG n = 0;
};

// Writes the batch (conn lock held on entry and on return). *sw turns false after a failed write, so that
// the message's later frames wait for the resend rather than try the connection again.
void flush_batch(PROT_STATE* pprot, PROT_CONN* c, Wire_batch& b, BOOLEAN* sw) {
    if (b.n == 0)
        return;
    if (put_on_wire(pprot, c, b.ms, b.hdrs, b.n, *sw) < 1)
        *sw = FALSE;
    b.n = 0;
    Spinlock_enter(&c->slock);
    SYS_ASSERT(c->rem_host != 0);
}

// Step e: to the wire while the window has room and the frame is next in sequence (in the batch that
// leaves in one write), else to the pending queue. Conn lock held on entry and on return.
void send_or_pend(PROT_STATE* pprot, PROT_CONN* c, PROT_MOD* pm, PROT_SNDMSG* d, PROT_MSGHDR* h,
                  Wire_batch& b, BOOLEAN* sw) {
    if (pm->cur_winsz > 0 && d->seqno == pm->sent_seqno + 1) {
        // A large contiguous frame is written on its own.
        const bool contig = !small_contig_or_framed(d, h);
        if (b.n == COMM_MAX_WRITEV || (contig && b.n > 0))
            flush_batch(pprot, c, b, sw);
        pm->sent_seqno = d->seqno;
        d->status = PROT_MSG_READY;
        Sys_atomic_increment_ulong(&prot_nsent_immed);
        start_transmission(pprot, c, pm, d, h, TRUE);
        b.ms[b.n] = d;
        b.hdrs[b.n] = h;
        ++b.n;
        if (contig)
            flush_batch(pprot, c, b, sw);
    } else {
        d->status = PROT_MSG_PEND;
        d->ack_refresh = 0;
        Queue_enq(&pm->pend_msgs, &d->link);
        Sys_atomic_increment_ulong(&prot_npended);
    }
}

// The send is over: a cancellation asked for meanwhile runs now, and a connection freed while it was busy
// is freed at last. Both locks held on entry (the module lock only when holding_mod), released on return.
void end_send(PROT_STATE* pprot, PROT_CONN* c, PROT_MOD* pm, PROT_SNDMSG* m, bool cancel,
              bool holding_mod = true) {
    c->busy_ct--;
    SYS_ASSERT(c->busy_ct >= 0);
    const bool free_now = c->busy_ct == 0 && !c->rcvg && c->free_conn;
    const ULONG gen_now = c->tbl_gen;
    Spinlock_exit(&c->slock);
    if (holding_mod)
        Spinlock_exit(&pm->slock);
    if (cancel) {
        PROT_TRACE(0, "Tr [pro-sm0]\n");
        Prot_cancel_msg(pprot, m, FALSE);
    }
    if (free_now)
        Prot_free_conn_gen(pprot, c, gen_now);
}

// Reads and clears the module's cancel request (module lock held).
bool cancel_request(PROT_MOD* pm) {
    const bool cancel = pm->cancel_req != 0;
    pm->cancel_req = 0;
    return cancel;
}

// A message whose frames all went into the window at once (the batch) and may wait in the cork: they go
// there in the order they were numbered, the module lock goes (the module's next message may be numbered
// while these are written), and they are written by this thread, or left to the one writing on the
// connection. Both locks held on entry, released on return.
void send_numbered(PROT_STATE* pprot, PROT_CONN* c, PROT_MOD* pm, PROT_SNDMSG* m, Wire_batch& b) {
    to_cork(pprot, c, b.ms, b.n);
    b.n = 0;
    const bool cancel = cancel_request(pm);
    Spinlock_exit(&c->slock);
    Spinlock_exit(&pm->slock);
    Spinlock_enter(&c->slock);
    drain_cork(pprot, c);
    end_send(pprot, c, pm, m, cancel, false);
}

} // namespace

void Prot_cork_begin() {
    t_cork.on = true;
}

void Prot_cork_end() {
    t_cork.on = false;
}

void Prot_cork_flush(PROT_STATE* pprot) {
    t_cork.on = false;
    if (t_cork.n > 0)
        write_corks();
}

bool Prot_cork_held() {
    return t_cork.n > 0;
}

void Prot_cork_before_block() {
    if (!t_writing)
        write_corks();
}

void Prot_cork_drain(PROT_STATE* pprot, PROT_CONN* c, ULONG tick) {
    if (c->ncork == 0 || !SEQNO_LT(c->cork_tick + 1, tick))
        return;
    put_on_wire(pprot, c, nullptr, nullptr, 0, TRUE);
    Spinlock_enter(&c->slock);
}

void Prot_uncork(PROT_CONN* c, PROT_SNDMSG* m) {
    if (!m->corked)
        return;
    m->corked = 0;
    ULONG k = 0;
    for (ULONG i = 0; i < c->ncork; ++i)
        if (c->cork[i] != m)
            c->cork[k++] = c->cork[i];
    c->ncork = k;
}

void Prot_uncork_all(PROT_CONN* c) {
    for (ULONG i = 0; i < c->ncork; ++i)
        c->cork[i]->corked = 0;
    c->ncork = 0;
}

int Prot_complete_send(PROT_STATE* pprot, PROT_SNDMSG* psndmsg, BOOLEAN wait) {
    // Overlapped writes are never started (the overlapped-send limit stays 0): nothing is in progress, and
    // none may start on this descriptor any more.
    SYS_ASSERT(psndmsg != NULL && psndmsg->code == PROT_SNDMSG_CODE);
    psndmsg->ovl_cancelled = 1;
    return 1;
}

int Prot_send_dgram(PROT_STATE* pprot, PROT_CONN* c, PROT_MOD* pmod, PROT_SNDMSG* m, PROT_MSGHDR* phdr,
                    BOOLEAN first, BOOLEAN allow_ov, BOOLEAN do_send) {
    start_transmission(pprot, c, pmod, m, phdr, first);
    return put_on_wire(pprot, c, &m, &phdr, 1, do_send);
}

void Prot_send_deferred(PROT_STATE* pprot, PROT_CONN* c, ULONG modno) {
    PROT_MOD* pm = &c->mods[modno];
    BOOLEAN sw = TRUE;
    // The frames the window lets go leave in one write (a contiguous message on its own): the pending queue
    // is in sequence order, so they reach the wire in order.
    while (pm->cur_winsz > 0 && c->rem_host && !c->closing) {
        PROT_SNDMSG* batch[COMM_MAX_WRITEV];
        PROT_MSGHDR* hdrs[COMM_MAX_WRITEV];
        ULONG nfr = 0;
        while (nfr < COMM_MAX_WRITEV && pm->cur_winsz > 0) {
            LINK* l = Queue_front(&pm->pend_msgs);
            if (!l)
                break;
            auto* m = reinterpret_cast<PROT_SNDMSG*>(l);
            auto* h = static_cast<PROT_MSGHDR*>(m->bufp);
            const bool contig = (h->flags & PROT_MSG_IS_CONTIG) != 0;
            if (contig && nfr > 0)
                break;
            SYS_ASSERT(m->seqno == pm->sent_seqno + 1 && m->status == PROT_MSG_PEND);
            Link_unlink(l);
            pm->sent_seqno = m->seqno;
            m->status = PROT_MSG_READY;
            Sys_atomic_increment_ulong(&prot_nsent_defer);
            start_transmission(pprot, c, pm, m, h, TRUE);
            batch[nfr] = m;
            hdrs[nfr] = h;
            ++nfr;
            if (contig)
                break;
        }
        if (nfr == 0)
            break;
        int r = put_on_wire(pprot, c, batch, hdrs, nfr, sw);
        Spinlock_enter(&c->slock);
        if (r < 1)
            sw = FALSE;
    }
}

int Prot_send_msg(PROT_STATE* pprot, PROT_SNDMSG* m) {
    PROT_CHECK_STATE(pprot);
    SYS_ASSERT(m != NULL && m->code == PROT_SNDMSG_CODE);
    PROT_CONN* c = m->pconn;
    if (!c)
        return -1;
    SYS_ASSERT(c->code == PROT_CONN_CODE);
    SYS_ASSERT(m->modno < PROT_MAX_NMOD);
    SYS_ASSERT(m->bufp != NULL);
    SYS_ASSERT(m->buflen >= sizeof(PROT_MSGHDR) && m->buflen < 0x80000000u);
    if (m->tport)
        return Prot_tport_queue(pprot, c, m);
    Sys_atomic_decrement_ulong(&prot_nalloc);

    Msg_split s = split_of(m);
    PROT_MOD* pm = &c->mods[m->modno];
    Spinlock_enter(&pm->slock);
    Spinlock_enter(&c->slock);
    if (fail_or_hold(pprot, c, pm, m))
        return 1;
    c->busy_ct++;
    pm->cancel_req = 0;
    // The frames are made ready (descriptors, copies of a flat buffer) a window's worth at a time without
    // the connection lock, which the slot handler needs for every frame it receives from this peer; only
    // their numbering and the window are done under it.
    Spinlock_exit(&c->slock);
    BOOLEAN sw = TRUE;
    for (ULONG i0 = 0; i0 < s.nframes; i0 += PROT_WINSZ) {
        const ULONG k = s.nframes - i0 < PROT_WINSZ ? s.nframes - i0 : PROT_WINSZ;
        PROT_SNDMSG* ds[PROT_WINSZ];
        PROT_MSGHDR* hs[PROT_WINSZ];
        for (ULONG j = 0; j < k; ++j)
            ds[j] = frame_desc(pprot, c, s, i0 + j, &hs[j]);
        Spinlock_enter(&c->slock);
        SYS_ASSERT(c->rem_host != 0);
        Wire_batch b;
        for (ULONG j = 0; j < k; ++j) {
            number_frame(pprot, pm, s, ds[j], hs[j], i0 + j);
            send_or_pend(pprot, c, pm, ds[j], hs[j], b, &sw);
        }
        // The whole message numbered at once, outside a slot holder's run (whose frames wait for the run's
        // end): its module lock is not held across the write.
        if (k == s.nframes && !t_cork.on && leavable(c, b.ms, b.hdrs, b.n, sw)) {
            send_numbered(pprot, c, pm, m, b);
            return 1;
        }
        flush_batch(pprot, c, b, &sw);
        if (i0 + k < s.nframes)
            Spinlock_exit(&c->slock);
    }
    end_send(pprot, c, pm, m, cancel_request(pm));
    return 1;
}

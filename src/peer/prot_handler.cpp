// prot_handler: the connection-slot handler. One Conn_handler thread per connection slot takes the frames the
// connection readers queued for its slot and does everything a received frame means: header checks, finding
// or creating the connection, recognising peer restarts and stale senders by connection ids and epochs,
// applying the eight piggybacked acknowledgements (completing messages, reopening windows), accepting data
// frames in sequence order (holding early ones), reassembling multi-frame messages, delivering them to the
// module's receive callback, sending deferred frames and answering with acknowledgement-only headers.
// Malformed peer input is dropped and counted here; it never stops the thread or the daemon.
#include "peer/prot_int.h"

#include "peer/mtree.h"
#include "util/util_hash.h"

namespace {

thread_local bool t_version_warned = false;

void trace_hdr(const char* fmt, const PROT_MSGHDR* h) {
    PROT_TRACE(0, fmt, h->comm_hdr.code, h->comm_hdr.dest_host, h->comm_hdr.src_host, h->comm_hdr.dest_port,
               h->comm_hdr.src_port, h->comm_hdr.msg_type, h->comm_hdr.version, h->modno);
}

void drop(PROT_STATE* pprot, PROT_RCVMSG* f) {
    Prot_free_rcvmsg(pprot, f, 70);
}

// A reassembled chain that a peer built wrongly is dropped, not checked to a consistency failure.
bool chain_ok(PROT_RCVMSG* first) {
    if (first->prot_hdr.flags & PROT_MSG_IS_CONTIG)
        return first->prot_hdr.nframes == 1 && first->prot_hdr.framei == 0 && first->pcontig != nullptr;
    if (first->count < sizeof(PROT_MSGHDR))
        return false;
    ULONGLONG n = first->count - sizeof(PROT_MSGHDR);
    ULONG nframes = static_cast<ULONG>(Prot_frame_count(n));
    ULONG residual = Prot_frame_residual(n);
    PROT_RCVMSG* f = first;
    for (ULONG i = 0; i < nframes; ++i) {
        const PROT_MSGHDR& h = f->prot_hdr;
        if (h.nframes != nframes || h.framei != i)
            return false;
        if (h.datalen != (i + 1 < nframes ? PROT_MAX_FMDATALEN : residual))
            return false;
        if ((i + 1 < nframes) == (f->pnext == first))
            return false;
        f = f->pnext;
    }
    return true;
}

// Acknowledgement-only headers a handler still owes. While more frames wait in the slot's queue, the header
// a data frame calls for is left to the next frame that goes the other way (every frame carries all eight
// acknowledgements) or to one header for several frames: it goes out at the latest once the queue is empty,
// after PROT_ACK_COALESCE frames of its connection, or after PROT_ACK_COALESCE_ALL frames of the slot.
// A sender has at most a window (16 frames) of a module in flight and reads its frames' arrival as one run,
// so one header per run of frames reopens its window as soon as several would: each header held back saves
// a write and a wake-up on both sides, which is what a round trip of the window costs on a fast link.
#define PROT_ACK_COALESCE PROT_WINSZ
#define PROT_ACK_COALESCE_ALL (2 * PROT_WINSZ)
typedef PROT_ACKS_OWED Acks_owed;

// Where a frame being handled comes from. A frame read by a connection reader is counted off the bytes
// queued and put to the TCP-connection check; one that waited for the TCP connection before its own to end
// was counted when it came and meets the check again (it may now take the connection over). An early frame
// taken from the held queue passed both when it came: it stands in the module's sequence by its number now,
// whichever TCP connection carries the peer's frames meanwhile.
enum class Frame_from { reader, waited, held };

struct Frame_ctx {
    PROT_STATE* pprot;
    PROT_CSLRES* cs;
    Acks_owed* owed = nullptr;
    PROT_CONN* c = nullptr;
    bool created = false;
    bool dest_bad = false;
    UCHAR resume[PROT_MAX_NMOD] = {};
    BOOLEAN do_send = TRUE;
};

// Sends the connection's acknowledgement-only header; conn lock held on entry and exit. It carries the
// acknowledgements of all eight modules, so none of them owes one any more.
void send_ackhdr(Frame_ctx& x) {
    PROT_CONN* c = x.c;
    Prot_acks_carried(c);
    Sys_atomic_increment_ulong(&prot_nacks_sent);
    Prot_send_dgram(x.pprot, c, nullptr, &c->ackmsg, &c->ackhdr, FALSE, FALSE, x.do_send);
    Spinlock_enter(&c->slock);
}

// Whether the acknowledgement-only header the frame's connection needs may wait (it is then owed); conn
// lock held.
bool defer_ackhdr(Frame_ctx& x) {
    Acks_owed* o = x.owed;
    if (!o)
        return false;
    ULONG i = 0;
    while (i < o->n && o->e[i].c != x.c)
        ++i;
    const bool more = x.cs->hq_inline_left > 0 || __atomic_load_n(&x.cs->hq.count, __ATOMIC_RELAXED) > 0;
    if (i < o->n && (!more || o->e[i].frames + 1 >= PROT_ACK_COALESCE || o->e[i].gen != x.c->tbl_gen)) {
        o->e[i] = o->e[--o->n]; // goes out now
        return false;
    }
    if (!more)
        return false;
    if (i == o->n) {
        if (o->n == PROT_ACK_OWED_MAX)
            return false;
        if (o->n == 0)
            o->frames = 0;
        o->e[o->n++] = {x.c, x.c->tbl_gen, 0};
    }
    o->e[i].frames++;
    return true;
}

// Acknowledgements that may wait for a frame going the other way. An update or read request is answered on
// its own connection (once its replicas answered, or with the object), a replication reply is followed by
// the partition's next update to that replica, and a partition reply or read reply by the requester's next
// request: each of those frames carries every acknowledgement of its connection, so the header of its own
// would cost a write here and a wake-up at the peer for nothing. Such an acknowledgement waits at most
// until the resend timer's next tick (well within the peer's resend deadline of six ticks), and never while
// half a window of the module's frames waits for it, so the peer's window stays open (and a master holds
// at most that many read replies' objects for their acknowledgement). Replication requests (module 1) and
// server management (7) are acknowledged at once: state streams and management calls wait for their
// acknowledgements.
constexpr UCHAR kLateAckMods = (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5);
#define PROT_LATE_ACK_FRAMES (PROT_WINSZ / 2)

// Whether the acknowledgement the frame's module needs may wait for a frame going the other way (or the
// timer); the connection is then listed with the slot. Conn lock held.
bool late_ack(Frame_ctx& x, PROT_MOD* pm, UCHAR modno) {
    if (!(kLateAckMods & (1u << modno)) || pm->acks_owed >= PROT_LATE_ACK_FRAMES)
        return false;
    PROT_CONN* c = x.c;
    if (c->late_ack)
        return true;
    PROT_ACKS_LATE* l = &x.cs->late;
    if (l->n == PROT_ACK_LATE_MAX)
        return false;
    c->late_ack = 1;
    l->e[l->n++] = {c, c->tbl_gen, Sys_atomic_load_ulong(&x.pprot->tick)};
    __atomic_store_n(&x.cs->nlate, l->n, __ATOMIC_RELEASE);
    return true;
}

// Leaves the frame's connection: clears rcvg and frees it when it was marked meanwhile. Conn lock held.
// The generation is read under the lock: once it is released another thread may free the descriptor and
// hand it to another peer, and that connection must be left alone.
void leave(Frame_ctx& x) {
    PROT_CONN* c = x.c;
    c->rcvg = 0;
    bool free_now = c->free_conn && c->busy_ct == 0;
    const ULONG gen = c->tbl_gen;
    Spinlock_exit(&c->slock);
    if (free_now)
        Prot_free_conn_gen(x.pprot, c, gen);
}

void first_message(PROT_CONN* c, const PROT_MSGHDR* h) {
    PROT_TRACE(6, "Conn_handler: first message from remote host %x\n", h->comm_hdr.src_host);
    c->rem_pconn = h->src_conn;
    c->ackhdr.dest_conn = h->src_conn;
    c->rem_epoch = h->src_epoch;
    c->ackhdr.dest_epoch = h->src_epoch;
}

// The peer restarted: fail what was in flight to its earlier run (renumber server management's), then adopt
// its new identity. Conn lock held on entry and exit.
bool reset_conn(Frame_ctx& x, const PROT_MSGHDR* h) {
    PROT_STATE* pprot = x.pprot;
    PROT_CONN* c = x.c;
    PROT_TRACE(6, "Conn_handler: new rem epoch %d (old %d); pconn %x; cleanup conn\n",
               static_cast<int>(h->src_epoch), static_cast<int>(c->rem_epoch),
               static_cast<unsigned>(c->rem_pconn));
    PROT_TRACE(0, "Connection reset by remote host %s (%d-%x %d-%x)\n", Sys_ipstr(c->rem_host),
               static_cast<int>(h->src_epoch), static_cast<unsigned>(c->rem_pconn),
               static_cast<int>(c->rem_epoch), static_cast<unsigned>(h->src_conn));
    Spinlock_exit(&c->slock);
    for (auto& m : c->mods) {
        Sys_spin_guard g(&m.slock);
        m.holding = 1;
    }
    Spinlock_enter(&c->slock);
    c->ready = 0;
    Prot_cleanup_conn(pprot, c, h->src_epoch, FALSE);
    bool same = c->rem_host == h->comm_hdr.src_host && c->rem_svr_port == h->comm_hdr.src_port;
    c->ready = 1;
    c->rem_pconn = h->src_conn;
    c->ackhdr.dest_conn = h->src_conn;
    c->rem_epoch = h->src_epoch;
    c->ackhdr.dest_epoch = h->src_epoch;
    Spinlock_exit(&c->slock);
    Prot_release_held_msgs(pprot, c);
    if (pprot->prot_cb)
        pprot->prot_cb(pprot->prot_cb_user, c, PROT_CONN_EVT_RESET);
    Spinlock_enter(&c->slock);
    return same;
}

// Applies the piggybacked acknowledgements of a frame; true when one of them advanced a module's ack_seqno.
// Conn lock held on entry and exit.
bool apply_acks(Frame_ctx& x, const PROT_MSGHDR* h, bool same_epoch) {
    PROT_STATE* pprot = x.pprot;
    PROT_CONN* c = x.c;
    bool advanced = false;
    for (ULONG i = 0; i < PROT_MAX_NMOD; ++i) {
        if (!same_epoch && i != 7)
            continue;
        x.resume[i] = 0;
        PROT_MOD* pm = &c->mods[i];
        if (!Queue_empty(&pm->done_msgs))
            Prot_complete_done(pprot, c, pm, false);
        ULONG a = h->acks[i];
        if (!SEQNO_LT(pm->ack_seqno, a))
            continue;
        if (SEQNO_LT(pm->sent_seqno, a)) {
            PROT_TRACE(6, "Bad ack seqno %d %d for %d fm h %s\n", static_cast<int>(pm->sent_seqno),
                       static_cast<int>(a), static_cast<int>(i), Sys_ipstr(c->rem_host));
            Sys_atomic_increment_ulong(&prot_drop_bad_ack_seqno);
            continue;
        }
        pm->ack_seqno = a;
        advanced = true;
        ULONG completed = 0;
        for (;;) {
            LINK* l = Queue_front(&pm->sent_msgs);
            if (!l)
                break;
            auto* m = reinterpret_cast<PROT_SNDMSG*>(l);
            if (!SEQNO_LE(m->seqno, a))
                break;
            // A frame whose write still runs (its first, or a resend by the timer) is taken too: the peer
            // acknowledged it, so its bytes are out and the write is about to return. Leaving it for a later
            // acknowledgement instead would strand it: the timer skips frames at or before ack_seqno, so
            // when this acknowledgement already covers everything sent, no later one comes and the frame
            // holds its place in the window for good.
            Link_unlink(l);
            Prot_uncork(c, m);
            if (pm->timer_msg == m)
                pm->timer_msg = nullptr;
            m->status = PROT_MSG_ACKED;
            SYS_ASSERT(pm->nsending > 0 && c->totsending > 0);
            pm->nsending--;
            pm->cur_winsz++;
            c->totsending--;
            SYS_ASSERT(pm->cur_winsz <= PROT_WINSZ);
            Sys_atomic_decrement_ulong(&pprot->nmsgs_inflight);
            ++completed;
            // Its writer may not have let go of it yet: the sender of a frame is often preempted by the
            // peer's reader its write woke, and on a busy host the reply comes in before it runs again.
            // The frame leaves the window now; its completion (the module's callback, which may free the
            // buffer) waits in done_msgs, behind any earlier one of the module, until the writer is out.
            // Whoever handles a later frame of the connection, the end of this one, the resend timer or a
            // clean-up completes it: this slot's frames are not held up meanwhile.
            if (!Queue_empty(&pm->done_msgs) || __atomic_load_n(&m->sending, __ATOMIC_ACQUIRE)) {
                Queue_enq(&pm->done_msgs, l);
                continue;
            }
            Spinlock_exit(&c->slock);
            Prot_complete_msg(pprot, m, PROT_MSG_ACKED);
            Spinlock_enter(&c->slock);
        }
        SYS_ASSERT(completed <= PROT_WINSZ);
        if (pm->cur_winsz > 11)
            x.resume[i] = 1;
    }
    return advanced;
}

// Whether more frames of the slot are to be handled in this run (holder).
bool run_goes_on(const PROT_CSLRES* cs) {
    return cs->hq_inline_left > 0 || __atomic_load_n(&cs->hq.count, __ATOMIC_RELAXED) > 0;
}

// Partition and replication messages: what their callbacks send may wait for the end of the run (a callback
// that blocks has it written first). Server management's frames go at once, behind what waits.
bool may_cork(UCHAR modno) {
    return modno >= 1 && modno <= 5;
}

// Delivers a complete message to its module. Conn lock held on entry and exit. While more frames of the
// run follow, what a partition or replication callback sends waits in the cork for the end of the run;
// any other module first has what waits written.
void deliver(Frame_ctx& x, PROT_RCVMSG* first, UCHAR modno) {
    PROT_STATE* pprot = x.pprot;
    Spinlock_exit(&x.c->slock);
    if (!may_cork(modno))
        Prot_cork_flush(pprot);
    else if (run_goes_on(x.cs))
        Prot_cork_begin();
    if (!chain_ok(first)) {
        PROT_TRACE(0, "Tr [pro-cl 6] %d %u %s\n", static_cast<int>(modno), first->count,
                   Sys_ipstr(x.c->rem_host));
        Sys_atomic_increment_ulong(&prot_drop_refused);
        Prot_free_rcvmsg(pprot, first, 71);
    } else {
        rcv_cb = 1;
        cb_modno = modno;
        Prot_check_rcvmsg_list(first);
        if (pprot->rcv_cb[modno])
            pprot->rcv_cb[modno](pprot->user_data[modno], first);
        else
            Prot_free_rcvmsg(pprot, first, 72);
        rcv_cb = 0;
    }
    Prot_cork_end();
    Spinlock_enter(&x.c->slock);
}

// Step 1: takes the frame off the bytes-queued count (a frame that waited or was held was counted when it
// first came). False when it is dropped here.
bool account_frame(PROT_STATE* pprot, PROT_RCVMSG* f, Frame_from from) {
    if (from != Frame_from::reader)
        return true;
    const PROT_MSGHDR* h = &f->prot_hdr;
    ULONGLONG q = Sys_atomic_add_ulonglong(&pprot->hdlrq_bytes,
                                           static_cast<ULONGLONG>(-static_cast<LONGLONG>(f->count)));
    SYS_ASSERT(static_cast<LONGLONG>(q) >= 0);
    PROT_TRACE(6, "Conn_handler: h %x - rcvd msg fm h %x svr p %u type %d mod %d seq %d count %d\n",
               pprot->host_id, h->comm_hdr.src_host, h->comm_hdr.src_port, h->comm_hdr.msg_type, h->modno,
               static_cast<int>(h->seqno), static_cast<int>(f->count));
    if (f->count == 0) {
        Sys_atomic_increment_ulong(&prot_stat_nrecv_ov_abort);
        drop(pprot, f);
        return false;
    }
    Sys_atomic_increment_ulong(&pprot->nrcvd);
    return true;
}

// Step 2: packet sending switched off, and the header checks; false when the frame is dropped.
bool header_ok(PROT_STATE* pprot, PROT_RCVMSG* f) {
    prot_stat_list_last = 2;
    const PROT_MSGHDR* h = &f->prot_hdr;
    const int failed = pprot->enabled ? Prot_handler_check_hdr(h, pprot->host_id, pprot->svr_port) : 8;
    switch (failed) {
    case 0:
        return true;
    case 6:
        PROT_TRACE(0, "Warning: invalid packet ignored: %.8x-%.8x-%.8x %u-%u-%u-%u %u\n", h->comm_hdr.code,
                   h->comm_hdr.dest_host, h->comm_hdr.src_host, h->comm_hdr.dest_port, h->comm_hdr.src_port,
                   h->comm_hdr.msg_type, h->comm_hdr.version, h->modno);
        break;
    case 7:
        if (!t_version_warned) {
            t_version_warned = true;
            PROT_TRACE(0, "Warning: incoming packet with incompatible version %d from host %s ignored.\n",
                       h->comm_hdr.version, Sys_ipstr(h->comm_hdr.src_host));
        }
        break;
    case 8: // another host or port, or sending switched off: no trace
        break;
    case 9:
        trace_hdr("Tr [pro cl 1] %.8x-%.8x-%.8x %u-%u-%u-%u %u\n", h);
        break;
    case 10:
        PROT_TRACE(0, "Tr [pro cl 2] %.8x-%.8x-%.8x %u-%u-%u-%u %u %u\n", h->comm_hdr.code,
                   h->comm_hdr.dest_host, h->comm_hdr.src_host, h->comm_hdr.dest_port, h->comm_hdr.src_port,
                   h->comm_hdr.msg_type, h->comm_hdr.version, h->modno, h->flags);
        break;
    default:
        trace_hdr("Tr [pro cl 3] %.8x-%.8x-%.8x %u-%u-%u-%u %u\n", h);
        break;
    }
    drop(pprot, f);
    return false;
}

// Read without the connection's lock (every frame comes this way): the flags only turn on while the
// connection lasts, and step 4 looks at them again under the lock, dropping a frame a late read let in.
bool conn_closing(const PROT_CONN* c) {
    return __atomic_load_n(&c->closing, __ATOMIC_ACQUIRE) != 0 ||
           __atomic_load_n(&c->freeing, __ATOMIC_ACQUIRE) != 0;
}

// Step 3: the frame's connection, by the id the peer gave or by host, port and slot; created for the
// peer's first frame while the descriptor table has room. False when the frame is dropped.
bool find_conn(Frame_ctx& x, PROT_RCVMSG* f) {
    PROT_STATE* pprot = x.pprot;
    const PROT_MSGHDR* h = &f->prot_hdr;
    const ULONG hslot = (h->flags & PROT_MSG_HAS_CSLOT) ? h->reserved0 : 0;
    if (h->dest_conn) {
        PROT_CONN* c = Prot_conn_from_id(pprot, h->dest_conn);
        // A connection being closed drops every frame until the watchdog frees it: a peer that still sends
        // on it (its host was dropped as failed while a new run of its daemon already spoke on it) is told
        // the connection that takes its place, instead of losing seconds of frames and then, joined again
        // meanwhile, having what it sent failed by the late free.
        if (c && c->rem_host == h->comm_hdr.src_host && c->rem_svr_port == h->comm_hdr.src_port &&
            (!(h->flags & PROT_MSG_HAS_CSLOT) || c->cslot == hslot) && !conn_closing(c))
            x.c = c;
        else
            x.dest_bad = true;
    }
    if (x.c)
        return true;
    if (hslot != x.cs->index) {
        PROT_TRACE(0, "Tr [pro-cl 7] %d %d %s\n", static_cast<int>(hslot), static_cast<int>(x.cs->index),
                   Sys_ipstr(h->comm_hdr.src_host));
        Sys_atomic_increment_ulong(&prot_drop_refused);
        drop(pprot, f);
        return false;
    }
    Sys_spin_guard g(&x.cs->slock);
    x.c = Prot_live_conn_lookup(pprot, h->comm_hdr.src_host, h->comm_hdr.src_port, x.cs->index);
    if (x.c)
        return true;
    if (!Prot_conn_room(pprot)) {
        PROT_TRACE(0, "Tr [pro-cl 9] %s %u\n", Sys_ipstr(h->comm_hdr.src_host),
                   static_cast<unsigned>(h->comm_hdr.src_port));
        Sys_atomic_increment_ulong(&prot_drop_refused);
        drop(pprot, f);
        return false;
    }
    PROT_TRACE(6, "Conn_hdlr: create conn for src h %s cslot %d\n", Sys_ipstr(h->comm_hdr.src_host),
               static_cast<int>(x.cs->index));
    x.c = Prot_get_conn(pprot, h->comm_hdr.src_host, h->comm_hdr.src_port, x.cs->index);
    x.created = true;
    return true;
}

// Whether the frame comes from the run of its member that the agreed list names, or a later one. A host
// the snapshot does not know (the reader let it in a moment ago) is left to the identity checks.
bool epoch_ok(PROT_STATE* pprot, const PROT_CONN* c, const PROT_MSGHDR* h) {
    MTREE_STATE* t = __atomic_load_n(&pprot->pmtree, __ATOMIC_ACQUIRE);
    MTREE_PEER e{};
    if (!t || !Mtree_peer_lookup(t, h->comm_hdr.src_host, &e))
        return true;
    return Prot_epoch_admissible(e.epoch16, h->src_epoch, c->rem_epoch);
}

// Which TCP connection speaks for the peer. A peer's connection sends all its frames over one TCP connection
// of its own and, with that connection, one connection id and one run of its daemon; a peer that made its
// connection anew (its write was cut off, its daemon restarted) had closed the old TCP connection first, so
// every frame it wrote on the old one comes before every frame on the next. The first TCP connection whose
// frames reach a connection keeps it until its end has been handled here (the reader queues that end after
// the last frame it read): only then has every frame it carried been handled. Frames that arrive meanwhile
// over another TCP connection (the peer's next one, read while frames of the last were still waiting, or
// one opened in the peer's name) wait, in their order, and are handled once the keeping connection's end
// has been; a connection that ends before its turn loses its waiting frames, and what does not fit into the
// wait is dropped (the peer sends both again). A frame of the keeping TCP connection that names another
// sender is dropped. Only the frame goes; the connection and its traffic stay as they were. Frames not read
// from a TCP connection (none here) are not subject to it, nor are early frames taken from the held queue:
// they passed it when they came, and sending one of them to wait for the end of the TCP connection that
// carries the peer's frames now would keep it (and its receive buffer) from its module while the peer's
// resends filled the sequence past it, and hand the connection to a TCP connection long gone when that end
// came. Conn lock held; false when the frame was taken (and the connection left).
#define PROT_MAX_NEXT_FRAMES 1024u
#define PROT_MAX_NEXT_BYTES (64ull << 20)

void count_foreign(const PROT_MSGHDR* h, const char* why) {
    const ULONG n = Sys_atomic_increment_ulong(&prot_drop_foreign);
    if ((n & 1023u) == 1)
        PROT_TRACE(0, "Tr [pro-cl b] %s %u %s\n", Sys_ipstr(h->comm_hdr.src_host), static_cast<unsigned>(n),
                   why);
}

bool reader_owns(Frame_ctx& x, PROT_RCVMSG* f) {
    PROT_CONN* c = x.c;
    if (f->rdr == nullptr)
        return true;
    const PROT_MSGHDR* h = &f->prot_hdr;
    if (c->rdr == f->rdr && c->rdr_gen == f->rdr_gen) {
        if (c->rem_pconn == 0 || (h->src_conn == c->rem_pconn && h->src_epoch == c->rem_epoch))
            return true;
        count_foreign(h, "another sender on the same connection");
    } else if (c->rdr == nullptr) {
        c->rdr = f->rdr;
        c->rdr_gen = f->rdr_gen;
        return true;
    } else if (c->next_n < PROT_MAX_NEXT_FRAMES && c->next_bytes + f->count <= PROT_MAX_NEXT_BYTES) {
        Queue_enq(&c->next_frames, &f->link);
        c->next_n++;
        c->next_bytes += f->count;
        leave(x);
        return false;
    } else {
        count_foreign(h, "not the peer's connection");
    }
    leave(x);
    drop(x.pprot, f);
    return false;
}

// The end of a TCP connection, handled after every frame its reader read. The connection it kept goes to the
// frames that waited for it, handled now in their order (the first of them takes the connection over for its
// own TCP connection); waiting frames of a TCP connection that ended before its turn go. Slot holder.
PROT_RCVMSG* handle_frame(PROT_STATE* pprot, PROT_CSLRES* cs, Acks_owed* owed, PROT_RCVMSG* f,
                          Frame_from from);

void reader_ended(PROT_STATE* pprot, PROT_CSLRES* cs, Acks_owed* owed, PROT_RCVMSG* mark) {
    const PROT_MSGHDR* h = &mark->prot_hdr;
    PROT_CONN* c;
    {
        Sys_spin_guard g(&cs->slock);
        c = Prot_cslot_conn_lookup(pprot, h->comm_hdr.src_host, h->comm_hdr.src_port, cs->index);
    }
    if (!c) {
        drop(pprot, mark);
        return;
    }
    Frame_ctx x{pprot, cs, owed, c};
    QUEUE next;
    Queue_init(&next, 327);
    Spinlock_enter(&c->slock);
    if (c->cslot != cs->index || c->rem_host == 0) {
        Spinlock_exit(&c->slock);
        drop(pprot, mark);
        return;
    }
    c->rcvg = 1;
    if (c->rdr == mark->rdr && c->rdr_gen == mark->rdr_gen) {
        c->rdr = nullptr;
        c->rdr_gen = 0;
        while (LINK* l = Queue_deq(&c->next_frames))
            Queue_enq(&next, l);
        c->next_n = 0;
        c->next_bytes = 0;
    } else {
        Prot_drop_next_frames(pprot, c, mark->rdr, mark->rdr_gen);
    }
    leave(x);
    drop(pprot, mark);
    while (LINK* l = Queue_deq(&next)) {
        PROT_RCVMSG* f = handle_frame(pprot, cs, owed, reinterpret_cast<PROT_RCVMSG*>(l), Frame_from::waited);
        while (f)
            f = handle_frame(pprot, cs, owed, f, Frame_from::held);
    }
}

// Step 5: who sends, by the peer's connection id and epoch against what this connection knows: a first
// message, a restarted peer (reset), a stale sender, or a frame addressed to an earlier run of this daemon.
// Conn lock held; false when the frame was dropped (and the connection left).
bool identify_peer(Frame_ctx& x, PROT_RCVMSG* f) {
    PROT_STATE* pprot = x.pprot;
    PROT_CONN* c = x.c;
    const PROT_MSGHDR* h = &f->prot_hdr;
    const ULONGLONG C = c->rem_pconn, F = h->src_conn;
    const ULONG W = h->src_epoch, V = c->rem_epoch, D = h->dest_epoch, E = pprot->epoch;
    const bool mgt_or_ack = h->modno == 7 || h->modno == PROT_ACK_MODNO;
    bool dest_check = false;
    if (C == F) {
        if (W != V) {
            if (C == 0) {
                first_message(c, h);
            } else if (V < W) {
                if (!reset_conn(x, h)) {
                    leave(x);
                    drop(pprot, f);
                    return false;
                }
            } else {
                PROT_TRACE(6,
                           "Conn_handler: modno %d stale conn or epoch; drop msg: lcl %llx %d rem %llx %d\n",
                           h->modno, static_cast<unsigned long long>(C), static_cast<int>(V),
                           static_cast<unsigned long long>(F), static_cast<int>(W));
                Sys_atomic_increment_ulong(&prot_drop_stale);
                leave(x);
                drop(pprot, f);
                return false;
            }
        } else if (D != E || (c->blkd && !mgt_or_ack)) {
            if (C == 0)
                first_message(c, h);
            else
                dest_check = true;
        }
    } else if (C != 0) {
        if (!reset_conn(x, h)) {
            leave(x);
            drop(pprot, f);
            return false;
        }
    } else {
        first_message(c, h);
    }
    if (!dest_check || D == 0 || mgt_or_ack)
        return true;
    if (D == E) {
        PROT_TRACE(6, "Conn_handler: block message for same epoch\n");
        Sys_atomic_increment_ulong(&prot_drop_blocked);
        leave(x);
        drop(pprot, f);
        return false;
    }
    PROT_TRACE(6, "Conn_handler: drop message for earlier epoch and ping our restart\n");
    Sys_atomic_increment_ulong(&prot_drop_earlier);
    drop(pprot, f);
    if (!(c->free_conn && c->busy_ct == 0))
        send_ackhdr(x);
    leave(x);
    return false;
}

// Step 7: a data frame that is not accepted is counted and dropped, answered (a repeat) or held (early,
// within reach of the sender's window). Conn lock held; false when the frame went (and the connection was
// left).
bool admit_data(Frame_ctx& x, PROT_RCVMSG* f, PROT_MOD* pm) {
    PROT_STATE* pprot = x.pprot;
    PROT_CONN* c = x.c;
    const PROT_MSGHDR* h = &f->prot_hdr;
    const ULONG Q = h->seqno;
    const PROT_RCV_CLASS k = Prot_classify_frame(pm->rem, Q, h->proxy_seqno);
    if (k == PROT_RCV_ACCEPT)
        return true;
    Sys_atomic_increment_ulong(&prot_ndiscarded);
    Sys_atomic_increment_ulong(&prot_tdiscarded);
    switch (k) {
    case PROT_RCV_REPEAT:
        Sys_atomic_increment_ulong(&prot_nrepeated);
        drop(pprot, f);
        if (!(c->free_conn && c->busy_ct == 0))
            send_ackhdr(x);
        break;
    case PROT_RCV_EARLY: {
        Sys_atomic_increment_ulong(&prot_nhigher);
        LINK* at = nullptr;
        bool dup = false;
        for (LINK* l = Queue_front(&pm->rcvd_msgs); l; l = Queue_next(&pm->rcvd_msgs, l)) {
            auto* hf = reinterpret_cast<PROT_RCVMSG*>(l);
            if (hf->prot_hdr.seqno == Q) {
                dup = true;
                break;
            }
            if (SEQNO_LT(Q, hf->prot_hdr.seqno)) {
                at = l;
                break;
            }
        }
        if (dup) {
            drop(pprot, f);
        } else {
            if (at)
                Link_insert_before(at, &f->link);
            else
                Queue_enq(&pm->rcvd_msgs, &f->link);
            Sys_atomic_increment_ulong(&prot_nenqueued);
            Sys_atomic_increment_ulong(&prot_cur_enqueued);
        }
        break;
    }
    case PROT_RCV_TOO_EARLY:
        Sys_atomic_increment_ulong(&prot_nhigher);
        drop(pprot, f);
        break;
    default:
        Sys_atomic_increment_ulong(&prot_nlower);
        drop(pprot, f);
        break;
    }
    leave(x);
    return false;
}

// The module's frames up to Q are in: rem moves on and the connection owes their acknowledgement. Conn lock
// held.
void accept_ack(PROT_CONN* c, PROT_MOD* pm, UCHAR modno, ULONG Q) {
    pm->rem = Q;
    if (c->ackhdr.acks[modno] != Q) {
        c->ackhdr.acks[modno] = Q;
        pm->need_ack = 1;
        pm->acks_owed++;
    }
}

// Step 10: an accepted frame joins its message, which is delivered once complete; rem moves on, held frames
// behind it go, and the first held frame that became acceptable is returned to be handled next. Conn lock
// held.
PROT_RCVMSG* take_accepted(Frame_ctx& x, PROT_RCVMSG* f, PROT_MOD* pm) {
    PROT_STATE* pprot = x.pprot;
    PROT_CONN* c = x.c;
    PROT_MSGHDR* h = &f->prot_hdr;
    const UCHAR modno = h->modno;
    const ULONG Q = h->seqno;
    Sys_atomic_increment_ulong(&prot_stat_nuser);
    h->flags |= PROT_MSG_IN_RCVMSG;
    f->modno = modno;
    f->pconn = c;
    const ULONG nframes = h->nframes;
    const bool contig = (h->flags & PROT_MSG_IS_CONTIG) != 0;
    const ULONG maxframes = static_cast<ULONG>(Prot_frame_count(pprot->max_rcv_msglen));
    if (h->framei != pm->next_framei) {
        if (pm->prcv_first) {
            Prot_free_rcvmsg(pprot, pm->prcv_first, 73);
            pm->prcv_first = pm->prcv_last = nullptr;
        }
        pm->next_framei = 0;
        pm->rcvd_bytes = 0;
    }
    bool bad = nframes == 0 || nframes > maxframes || h->framei >= nframes || h->framei != pm->next_framei ||
               (contig && nframes != 1) || (pm->prcv_first && pm->prcv_first->prot_hdr.nframes != nframes);
    // The frame is accepted: rem and the acknowledgement move on before the message is delivered, so that a
    // frame its module sends back on this connection while handling it (a replica's update reply) carries
    // the acknowledgement and no header of its own is needed for it. A message its module wants taken in
    // first is acknowledged after its delivery: until then no frame of this connection, whichever thread
    // writes it, tells the sender it arrived. Of a longer message that is its last frame (the module is asked
    // with the first, which holds its header): the frames before it are acknowledged as they come, and the
    // sender sees the whole message acknowledged only once it was taken in.
    PROT_RCVMSG* const whole = nframes == 1 ? f : pm->prcv_first;
    const bool ack_after = !bad && h->framei + 1 == nframes && whole && pprot->ack_after_cb[modno] &&
                           pprot->ack_after_cb[modno](whole);
    if (!ack_after)
        accept_ack(c, pm, modno, Q);
    if (bad) {
        PROT_TRACE(0, "Tr [pro-cl 8] %d %u %u %s\n", static_cast<int>(modno), h->framei, nframes,
                   Sys_ipstr(c->rem_host));
        Sys_atomic_increment_ulong(&prot_drop_refused);
        if (pm->prcv_first) {
            Prot_free_rcvmsg(pprot, pm->prcv_first, 74);
            pm->prcv_first = pm->prcv_last = nullptr;
        }
        pm->next_framei = 0;
        pm->rcvd_bytes = 0;
        drop(pprot, f);
    } else if (nframes == 1) {
        const ULONG gen = c->reset_gen;
        deliver(x, f, modno);
        // A reset during the delivery started the module's numbering afresh: the frame is not acknowledged.
        if (ack_after && gen == c->reset_gen && c->rem_host != 0)
            accept_ack(c, pm, modno, Q);
    } else if (h->framei == 0) {
        f->pnext = f;
        pm->prcv_first = pm->prcv_last = f;
        pm->next_framei = 1;
        pm->rcvd_bytes = f->count;
    } else {
        pm->prcv_last->pnext = f;
        f->pnext = pm->prcv_first;
        pm->prcv_last = f;
        pm->rcvd_bytes += f->count - static_cast<ULONG>(sizeof(PROT_MSGHDR));
        pm->next_framei++;
        if (h->framei + 1 == nframes) {
            PROT_RCVMSG* first = pm->prcv_first;
            first->count = pm->rcvd_bytes;
            pm->prcv_first = pm->prcv_last = nullptr;
            pm->next_framei = 0;
            pm->rcvd_bytes = 0;
            const ULONG gen = c->reset_gen;
            deliver(x, first, modno);
            if (ack_after && gen == c->reset_gen && c->rem_host != 0)
                accept_ack(c, pm, modno, Q);
        }
    }
    PROT_RCVMSG* next = nullptr;
    for (;;) {
        LINK* l = Queue_front(&pm->rcvd_msgs);
        if (!l)
            break;
        auto* hf = reinterpret_cast<PROT_RCVMSG*>(l);
        const PROT_RCV_CLASS k = Prot_classify_frame(pm->rem, hf->prot_hdr.seqno, hf->prot_hdr.proxy_seqno);
        if (k == PROT_RCV_REPEAT) {
            Link_unlink(l);
            Sys_atomic_decrement_ulong(&prot_cur_enqueued);
            Prot_free_rcvmsg(pprot, hf, 75);
            continue;
        }
        if (k == PROT_RCV_ACCEPT) {
            Link_unlink(l);
            Sys_atomic_decrement_ulong(&prot_cur_enqueued);
            Sys_atomic_increment_ulong(&prot_nprev_hdld);
            next = hf;
        }
        break;
    }
    return next;
}

// Handles one frame; returns a held frame that became acceptable and is to be handled next.
PROT_RCVMSG* handle_frame(PROT_STATE* pprot, PROT_CSLRES* cs, Acks_owed* owed, PROT_RCVMSG* f,
                          Frame_from from) {
    if (f->rdr_end) {
        reader_ended(pprot, cs, owed, f);
        return nullptr;
    }
    if (!account_frame(pprot, f, from) || !header_ok(pprot, f))
        return nullptr;
    Frame_ctx x{pprot, cs, owed};
    if (!find_conn(x, f))
        return nullptr;
    PROT_CONN* c = x.c;
    const PROT_MSGHDR* h = &f->prot_hdr;
    // 4
    Spinlock_enter(&c->slock);
    if (c->cslot != cs->index || c->closing || c->rem_host == 0) {
        Spinlock_exit(&c->slock);
        drop(pprot, f);
        return nullptr;
    }
    c->rcvg = 1;
    prot_stat_list_last = 5;
    if (!epoch_ok(pprot, c, h)) {
        PROT_TRACE(6, "Conn_handler: frame of an earlier run of host %s (e %u) dropped\n",
                   Sys_ipstr(h->comm_hdr.src_host), static_cast<unsigned>(h->src_epoch));
        Sys_atomic_increment_ulong(&prot_drop_stale);
        leave(x);
        drop(pprot, f);
        return nullptr;
    }
    if (from != Frame_from::held && !reader_owns(x, f))
        return nullptr;
    // 5
    if (!identify_peer(x, f))
        return nullptr;
    // 6: a frame naming a connection id this daemon does not know is answered with the right one.
    if (x.dest_bad) {
        drop(pprot, f);
        send_ackhdr(x);
        leave(x);
        return nullptr;
    }
    // 7
    const UCHAR modno = h->modno;
    PROT_MOD* pm = nullptr;
    if (modno == PROT_ACK_MODNO) {
        Sys_atomic_increment_ulong(&prot_nacks_rcvd);
        Sys_atomic_increment_ulong(&prot_stat_nack);
    } else {
        pm = &c->mods[modno];
        if (!admit_data(x, f, pm))
            return nullptr;
    }
    // 9: acknowledgements, unless this frame made the connection.
    if (!x.created && apply_acks(x, h, h->dest_epoch == pprot->epoch) && modno == PROT_ACK_MODNO)
        Sys_atomic_increment_ulong(&prot_nacks_hdld);
    // 10
    PROT_RCVMSG* next = pm ? take_accepted(x, f, pm) : nullptr;
    // 11: deferred sends of modules whose window reopened.
    for (ULONG i = 0; i < PROT_MAX_NMOD; ++i) {
        if (x.resume[i] && c->mods[i].cur_winsz > 11)
            Prot_send_deferred(pprot, c, i);
    }
    // 12: an acknowledgement-only header when no frame of the module carried it (or one owed for later).
    if (pm && pm->need_ack && !late_ack(x, pm, modno) && !defer_ackhdr(x))
        send_ackhdr(x);
    if (modno == PROT_ACK_MODNO)
        drop(pprot, f);
    // Completions that waited for their writers during this frame's delivery.
    if (Prot_done_pending(c))
        Prot_complete_all_done(pprot, c, false);
    // 13
    leave(x);
    return next;
}

// Sends an acknowledgement-only header on c when need says one is still owed. Called with c's lock held,
// which the send (or, with nothing owed, this call) releases.
void send_ackhdr_if(PROT_STATE* pprot, PROT_CSLRES* cs, PROT_CONN* c, bool need) {
    if (!need) {
        Spinlock_exit(&c->slock);
        return;
    }
    Frame_ctx x{pprot, cs, nullptr, c};
    c->rcvg = 1;
    send_ackhdr(x);
    leave(x);
}

// Sends the acknowledgement-only headers still owed, to connections that still need them and are still the
// ones they were (a connection freed meanwhile, or handed to another peer, is left alone).
void pay_acks(PROT_STATE* pprot, PROT_CSLRES* cs, Acks_owed* o) {
    for (ULONG i = 0; i < o->n; ++i) {
        PROT_CONN* c = o->e[i].c;
        Spinlock_enter(&c->slock);
        bool need = false;
        if (c->tbl_gen == o->e[i].gen && c->rem_host != 0 && !c->closing && c->cslot == cs->index) {
            for (PROT_MOD& m : c->mods) {
                need = need || m.need_ack;
                m.need_ack = 0;
            }
        }
        send_ackhdr_if(pprot, cs, c, need);
    }
    o->n = 0;
    o->frames = 0;
}

// Sends the acknowledgement-only headers listed as late (those listed before the timer's current tick, or
// all of them) to connections that still need one and are still the ones they were. Holder only.
void pay_late(PROT_STATE* pprot, PROT_CSLRES* cs, bool all) {
    PROT_ACKS_LATE* l = &cs->late;
    const ULONG tick = Sys_atomic_load_ulong(&pprot->tick);
    ULONG kept = 0;
    for (ULONG i = 0; i < l->n; ++i) {
        const auto e = l->e[i];
        if (!all && e.tick == tick) {
            l->e[kept++] = e;
            continue;
        }
        PROT_CONN* c = e.c;
        Spinlock_enter(&c->slock);
        bool need = false;
        if (c->tbl_gen == e.gen) {
            c->late_ack = 0;
            if (c->rem_host != 0 && !c->closing && c->cslot == cs->index)
                for (const PROT_MOD& m : c->mods)
                    need = need || m.need_ack;
        }
        send_ackhdr_if(pprot, cs, c, need);
    }
    l->n = kept;
    __atomic_store_n(&cs->nlate, kept, __ATOMIC_RELEASE);
}

// ---- holding the slot ----------------------------------------------------------------------------------
// A frame is handled only by the thread that holds its slot, so the slot's frames are handled one at a
// time, and a connection's frames in the order its reader delivered them: a reader runs its frames itself
// only when the slot is idle and nothing of it waits, so everything it delivered before has been handled.
// A reader that finds the slot idle saves the hand-over to the handler thread (a wake-up and two context
// switches per run of frames); it gives the slot up after a few frames of other readers, so that its own
// connection is read again soon, and leaves the rest to the handler thread.
#define PROT_SLOT_RUN_OTHERS 16u

void handle_chain(PROT_STATE* pprot, PROT_CSLRES* cs, PROT_RCVMSG* f) {
    SYS_ASSERT(f->code == PROT_RCVMSG_CODE);
    Frame_from from = Frame_from::reader;
    while (f) {
        f = handle_frame(pprot, cs, &cs->owed, f, from);
        from = Frame_from::held;
    }
    if (!run_goes_on(cs))
        Prot_cork_flush(pprot);
    if (cs->owed.n && ++cs->owed.frames >= PROT_ACK_COALESCE_ALL)
        pay_acks(pprot, cs, &cs->owed);
}

// Handles queued frames (at most limit, 0 for no limit) and leaves the slot: the frames held in the corks and
// the acknowledgements still owed go out first; frames left over wake the handler thread.
void run_slot(PROT_STATE* pprot, PROT_CSLRES* cs, ULONG limit) {
    ULONG done = 0;
    for (;;) {
        LINK* l = nullptr;
        bool left = false, wake = false, late = false, corked = false;
        Spinlock_enter(&cs->hq_lock);
        if (limit == 0 || done < limit)
            l = Queue_deq(&cs->hq);
        if (!l && cs->late_due) {
            cs->late_due = 0; // the timer found the slot held: its late acknowledgements go now
            late = true;
        } else if (!l && Prot_cork_held()) {
            corked = true;
        } else if (!l && (cs->owed.n == 0 || !Queue_empty(&cs->hq))) {
            cs->hq_busy = 0;
            left = true;
            wake = !Queue_empty(&cs->hq) && cs->hq_sleeping;
            if (wake)
                cs->hq_sleeping = 0;
        }
        Spinlock_exit(&cs->hq_lock);
        if (l) {
            handle_chain(pprot, cs, reinterpret_cast<PROT_RCVMSG*>(l));
            ++done;
            continue;
        }
        if (late) {
            pay_late(pprot, cs, false);
            continue;
        }
        if (corked) {
            Prot_cork_flush(pprot);
            continue;
        }
        if (left) {
            if (wake)
                Event_signal(&cs->hq_event);
            return;
        }
        pay_acks(pprot, cs, &cs->owed); // nothing waits: the owed headers go now, then look again
    }
}

} // namespace

void Prot_drop_next_frames(PROT_STATE* pprot, PROT_CONN* c, const PROT_CDESCR* rdr, USHORT gen) {
    LINK* l = Queue_front(&c->next_frames);
    while (l) {
        LINK* ln = Queue_next(&c->next_frames, l);
        auto* f = reinterpret_cast<PROT_RCVMSG*>(l);
        if (rdr == nullptr || (f->rdr == rdr && f->rdr_gen == gen)) {
            Link_unlink(l);
            c->next_n--;
            c->next_bytes -= f->count;
            count_foreign(&f->prot_hdr, "not the peer's connection");
            drop(pprot, f);
        }
        l = ln;
    }
}

void Prot_slot_deliver(PROT_STATE* pprot, ULONG slot, PROT_RCVMSG* const* frames, ULONG n, bool may_run) {
    if (n == 0)
        return;
    SYS_ASSERT(slot < pprot->ncslr);
    PROT_CSLRES* cs = &pprot->pcslres[slot];
    bool run = false, wake = false;
    Spinlock_enter(&cs->hq_lock);
    if (may_run && !cs->hq_busy && Queue_empty(&cs->hq)) {
        cs->hq_busy = 1;
        run = true;
    } else {
        for (ULONG i = 0; i < n; ++i)
            Queue_enq(&cs->hq, &frames[i]->link);
        wake = !cs->hq_busy && cs->hq_sleeping;
        if (wake)
            cs->hq_sleeping = 0;
    }
    Spinlock_exit(&cs->hq_lock);
    if (wake)
        Event_signal(&cs->hq_event);
    if (!run)
        return;
    for (ULONG i = 0; i < n; ++i) {
        cs->hq_inline_left = n - 1 - i;
        handle_chain(pprot, cs, frames[i]);
    }
    cs->hq_inline_left = 0;
    run_slot(pprot, cs, PROT_SLOT_RUN_OTHERS);
}

void Prot_late_acks_tick(PROT_STATE* pprot) {
    for (ULONG i = 0; i < pprot->ncslr; ++i) {
        PROT_CSLRES* cs = &pprot->pcslres[i];
        if (__atomic_load_n(&cs->nlate, __ATOMIC_ACQUIRE) == 0)
            continue;
        Spinlock_enter(&cs->hq_lock);
        if (cs->hq_busy) {
            cs->late_due = 1; // its holder sends them before it leaves the slot
            Spinlock_exit(&cs->hq_lock);
            continue;
        }
        cs->hq_busy = 1;
        Spinlock_exit(&cs->hq_lock);
        pay_late(pprot, cs, false);
        // Frames queued meanwhile are the handler thread's (this thread runs no module callbacks).
        Spinlock_enter(&cs->hq_lock);
        cs->hq_busy = 0;
        const bool wake = !Queue_empty(&cs->hq) && cs->hq_sleeping;
        if (wake)
            cs->hq_sleeping = 0;
        Spinlock_exit(&cs->hq_lock);
        if (wake)
            Event_signal(&cs->hq_event);
    }
}

void* Conn_handler(void* arg) {
    auto* cs = static_cast<PROT_CSLRES*>(arg);
    SYS_ASSERT(cs->code == PROT_CSLRES_CODE);
    PROT_STATE* pprot = cs->pprot;
    Thread_datap3_set(0);
    for (;;) {
        Spinlock_enter(&cs->hq_lock);
        if (cs->hq_busy || Queue_empty(&cs->hq)) {
            cs->hq_sleeping = 1;
            Spinlock_exit(&cs->hq_lock);
            SYS_ASSERT(Event_wait(&cs->hq_event, -1) == 1);
            continue;
        }
        cs->hq_busy = 1;
        cs->hq_sleeping = 0;
        Spinlock_exit(&cs->hq_lock);
        run_slot(pprot, cs, 0);
    }
    return nullptr;
}

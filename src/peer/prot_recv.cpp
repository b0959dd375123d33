// prot_recv: incoming peer connections. Every daemon opens its own TCP connection to a peer for each slot it
// sends on and reads the connections its peers opened to it: the listener Prot_connrcvr accepts on int_port
// and starts one Prot_conn_reader per connection, which reads frames, answers pings, turns a connection
// into a state-transfer channel, and queues every frame to the handler of its connection slot.
//
// A peer is trusted only as far as the membership tree vouches for it: a frame or a state-transfer channel
// is read only when the TCP peer's address is the header's source host, that host is a member (or the host
// this daemon is joining through) and the header comes from its interconnect port, and a declared body
// length is checked against this daemon's limit before anything is allocated. Anything else closes that one
// connection. The tree is asked through its lock-free snapshot, so heartbeats and commits never hold up a
// frame.
#include "peer/prot_int.h"

#include "peer/mtree.h"

#include <cstdlib>

#define PROT_KEEPALIVE_IDLE_S 10
#define PROT_KEEPALIVE_INTVL_S 5
#define PROT_KEEPALIVE_COUNT 3

namespace {

PROT_CDESCR* get_cdescr(PROT_STATE* pprot) {
    LINK* l = Queue_deq(&pprot->free_cdescrq);
    if (!l) {
        auto* d =
            static_cast<PROT_CDESCR*>(Sys_malloc(sizeof(PROT_CDESCR) * PROT_CDESCR_GROW, PROT_ORIGIN_CDESCR));
        SYS_ASSERT(d != NULL);
        for (ULONG i = 0; i < PROT_CDESCR_GROW; ++i) {
            Link_init(&d[i].link);
            d[i].code = PROT_CDESCR_CODE;
            d[i].pprot = pprot;
            Queue_enq(&pprot->free_cdescrq, &d[i].link);
        }
        l = Queue_deq(&pprot->free_cdescrq);
    }
    auto* d = reinterpret_cast<PROT_CDESCR*>(l);
    SYS_ASSERT(d->code == PROT_CDESCR_CODE);
    Sys_spin_guard g(&pprot->cdescr_lock);
    pprot->ncdescr++;
    return d;
}

// Takes the descriptor off the accepted list (so that Prot_cleanup no longer resets its handle) and returns
// it to the pool; closes its handle first when close_hdl is set. The handle is released only after it left
// the list: once released its number may name another connection, which a clean-up must not reset.
void free_cdescr(PROT_STATE* pprot, PROT_CDESCR* d, bool close_hdl) {
    COMM_HDL hdl;
    {
        Sys_spin_guard g(&pprot->accepted_lock);
        Link_unlink(&d->link);
        hdl = d->hdl;
    }
    if (close_hdl && hdl)
        Comm_close(pprot->pcomm, hdl);
    // The connection is gone: frames it delivered no longer hold the peer's connection for it.
    __atomic_add_fetch(&d->gen, 1, __ATOMIC_RELEASE);
    d->hdl = 0;
    d->rem_host = 0;
    d->cslot = PROT_NULL_CSLOT;
    d->tid = NULLTHREADID;
    Queue_enq(&pprot->free_cdescrq, &d->link);
    Sys_spin_guard g(&pprot->cdescr_lock);
    pprot->ncdescr--;
}

// The source of a header read from tcp_peer: the address, the membership tree's snapshot (no lock) and the
// source port (Prot_source_ok).
bool source_allowed(PROT_STATE* pprot, COMM_HOST_ID tcp_peer, const PROT_MSGHDR* h) {
    MTREE_STATE* t = __atomic_load_n(&pprot->pmtree, __ATOMIC_ACQUIRE);
    MTREE_PEER e{};
    const bool known = t && Mtree_peer_lookup(t, h->comm_hdr.src_host, &e);
    return Prot_source_ok(tcp_peer, h->comm_hdr.src_host, h->comm_hdr.src_port, known, e.int_port);
}

// Whether a connection from addr may be read at all: only the store's members (and the hosts this daemon
// joins through) send frames or state, so any other address is closed at accept and holds no descriptor or
// reader thread.
bool peer_admitted(PROT_STATE* pprot, COMM_HOST_ID addr) {
    MTREE_STATE* t = __atomic_load_n(&pprot->pmtree, __ATOMIC_ACQUIRE);
    return t && Mtree_peer_lookup(t, addr, nullptr);
}

// A connection closed at accept: counted, and traced for the first one and then every 1024th, so that a
// flood does not flood the trace too.
void refuse_at_accept(PROT_STATE* pprot, COMM_HDL h, COMM_HOST_ID peer) {
    Comm_close(pprot->pcomm, h);
    const ULONG n = Sys_atomic_increment_ulong(&prot_drop_accept);
    if ((n & 1023u) == 1)
        PROT_TRACE(0, "Tr [pro-acc 0] %s %u\n", Sys_ipstr(peer), static_cast<unsigned>(n));
}

bool read_exact(PROT_STATE* pprot, COMM_HDL hdl, void* buf, ULONG len, int* prc) {
    ULONG got = 0;
    int rc = Comm_conn_read(pprot->pcomm, hdl, buf, len, len, &got);
    *prc = rc;
    return rc == 1 && got == len;
}

// The bytes of one accepted connection. Once the connection carries frames, each receive takes whatever has
// arrived (up to the buffer), so a run of frames costs one system call instead of two per frame; before
// that, and for bodies too large for the buffer, reads are exact, so that nothing meant for the
// state-transfer receiver is read ahead.
#define PROT_RDR_BUFSZ (64u * 1024u)
class Frame_source {
public:
    Frame_source(PROT_STATE* pprot, COMM_HDL hdl) : pprot_(pprot), hdl_(hdl) {}
    ~Frame_source() {
        if (buf_)
            Sys_free(buf_);
    }
    Frame_source(const Frame_source&) = delete;
    Frame_source& operator=(const Frame_source&) = delete;

    // Reads ahead from now on (when the buffer can be had).
    void read_ahead() {
        if (!buf_)
            buf_ = static_cast<UCHAR*>(Sys_malloc(PROT_RDR_BUFSZ, PROT_ORIGIN_CDESCR));
    }
    // Bytes read but not consumed yet.
    bool holds_bytes() const { return beg_ < end_; }
    // Whether the next len bytes are at hand, so that reading them cannot wait for the peer.
    bool holds(ULONGLONG len) const { return end_ - beg_ >= len; }

    bool read(void* dst, ULONG len, int* prc) {
        auto* out = static_cast<UCHAR*>(dst);
        ULONG have = end_ - beg_ < len ? end_ - beg_ : len;
        if (have) {
            memcpy(out, buf_ + beg_, have);
            beg_ += have;
            out += have;
            len -= have;
        }
        *prc = 1;
        if (len == 0)
            return true;
        if (!buf_ || len >= PROT_RDR_BUFSZ / 2)
            return read_exact(pprot_, hdl_, out, len, prc);
        ULONG got = 0;
        int rc = Comm_conn_read_some(pprot_->pcomm, hdl_, buf_, len, PROT_RDR_BUFSZ, &got);
        *prc = rc;
        if (rc != 1 || got < len)
            return false;
        memcpy(out, buf_, len);
        beg_ = len;
        end_ = got;
        return true;
    }

private:
    PROT_STATE* pprot_;
    COMM_HDL hdl_;
    UCHAR* buf_ = nullptr;
    ULONG beg_ = 0, end_ = 0;
};

// Frames read but not yet handed to their slot. The frames cut out of one receive are handed over together,
// just before the reader could wait for the peer again: the reader then handles them itself when the slot
// is idle (see Prot_slot_deliver), else the slot's holder or handler takes the whole run at once, and the
// shared counters move once per run. A run that holds a large message (which takes long to apply) is
// always left to the handler thread, so that this connection is read on meanwhile.
#define PROT_RDR_BATCH 32u
#define PROT_RDR_RUN_MAX (64u * 1024u)
class Frame_batch {
public:
    explicit Frame_batch(PROT_STATE* pprot) : pprot_(pprot) {}
    ~Frame_batch() { flush(false); }
    Frame_batch(const Frame_batch&) = delete;
    Frame_batch& operator=(const Frame_batch&) = delete;

    void add(ULONG slot, PROT_RCVMSG* f) {
        if (n_ && (slot != slot_ || n_ == PROT_RDR_BATCH))
            flush(false);
        slot_ = slot;
        big_ = big_ || f->count > PROT_RDR_RUN_MAX;
        f_[n_++] = f;
    }
    // may_run: the reader has nothing more at hand and may handle the run itself.
    void flush(bool may_run) {
        if (n_ == 0)
            return;
        ULONGLONG bytes = 0;
        for (ULONG i = 0; i < n_; ++i)
            bytes += f_[i]->count;
        Sys_atomic_add_ulong(&prot_nrcvd, n_);
        Sys_atomic_add_ulong(&prot_stat_nrecv_ov_done, n_);
        ULONGLONG qb = Sys_atomic_add_ulonglong(&pprot_->hdlrq_bytes, bytes);
        if (qb > pprot_->hdlrq_bytes_hi)
            pprot_->hdlrq_bytes_hi = qb;
        const ULONG n = n_;
        const bool run = may_run && !big_;
        n_ = 0;
        big_ = false;
        Prot_slot_deliver(pprot_, slot_, f_, n, run);
    }

private:
    PROT_STATE* pprot_;
    ULONG slot_ = 0;
    ULONG n_ = 0;
    bool big_ = false;
    PROT_RCVMSG* f_[PROT_RDR_BATCH];
};

// Why a header closed the connection, traced.
void trace_refused_header(const PROT_RDR_CHECK& chk, const PROT_MSGHDR* h) {
    switch (chk.why) {
    case PROT_RDR_BAD_TYPE:
        PROT_TRACE(0, "Tr [pro-rcv 0d] %d %d %d %d\n", chk.t_is_tport, chk.t_version, chk.t_host, chk.t_port);
        break;
    case PROT_RDR_BAD_CONTIG:
        PROT_TRACE(0, "Tr [pro-rcv 0a] %d %d\n", static_cast<int>(h->reserved1), static_cast<int>(h->modno));
        break;
    case PROT_RDR_BAD_DATALEN:
        PROT_TRACE(0, "Tr [pro-rcv 0c] %d %d\n", static_cast<int>(h->datalen), static_cast<int>(h->modno));
        break;
    default:
        PROT_TRACE(0, "Tr [pro-rcv 0f] %d %d\n", static_cast<int>(chk.why), static_cast<int>(h->reserved0));
        break;
    }
}

// The frame's body after its header: into a contiguous buffer of its own (a contiguous message is one frame
// whatever the peer wrote into its frame fields) or into the frame; false when the connection is to close.
bool read_body(Frame_source& src, PROT_RCVMSG* f, bool contig, ULONGLONG body) {
    PROT_MSGHDR* h = &f->prot_hdr;
    int rc;
    bool ok = true;
    if (contig) {
        auto* buf = static_cast<PROT_MSGHDR*>(
            Sys_malloc(static_cast<size_t>(body) + sizeof(PROT_MSGHDR) + sizeof(void*), PROT_ORIGIN_CONTIG));
        if (!buf) {
            PROT_TRACE(0, "Tr [pro-rcv 0b] %d\n", static_cast<int>(body));
            return false;
        }
        h->flags |= PROT_MSG_IN_RCVMSG;
        h->nframes = 1;
        h->framei = 0;
        *buf = *h;
        f->pcontig = buf;
        PROT_RCVMSG** slotp = PROT_CONTIG_RCVMSG_SLOT(buf);
        memcpy(slotp, &f, sizeof f);
        ok = src.read(reinterpret_cast<UCHAR*>(buf) + sizeof(PROT_MSGHDR), static_cast<ULONG>(body), &rc);
    } else if (body > 0) {
        ok = src.read(f->data, static_cast<ULONG>(body), &rc);
    }
    if (!ok)
        Sys_atomic_add_ulonglong(&prot_stat_nrecv_err_bytes, body);
    return ok;
}

// After the last frame, in each slot its frames went to: a connection this one kept for its peer goes to the
// peer's next TCP connection once everything read here has been handled. end_mark: the buffer taken with the
// first frame (null when none came).
void queue_end_marks(PROT_STATE* pprot, PROT_CDESCR* d, USHORT rdr_gen, COMM_HOST_ID peer, USHORT src_port,
                     ULONG slots_fed, PROT_RCVMSG* end_mark) {
    for (ULONG s = 0; end_mark && s < pprot->ncslr; ++s) {
        if (!(slots_fed & (1u << s)))
            continue;
        PROT_RCVMSG* m = end_mark;
        slots_fed &= ~(1u << s);
        end_mark = slots_fed ? Prot_get_rcvmsg(pprot) : nullptr;
        m->rdr_end = 1;
        m->rdr = d;
        m->rdr_gen = rdr_gen;
        m->count = 0;
        m->prot_hdr.comm_hdr.src_host = peer;
        m->prot_hdr.comm_hdr.src_port = src_port;
        Prot_slot_deliver(pprot, s, &m, 1, false);
    }
    if (end_mark)
        Prot_free_rcvmsg(pprot, end_mark, 83);
}

void* Prot_conn_reader(void* arg) {
    auto* d = static_cast<PROT_CDESCR*>(arg);
    SYS_ASSERT(d->code == PROT_CDESCR_CODE);
    PROT_STATE* pprot = d->pprot;
    Thread_datap3_set(0);
    const COMM_HDL hdl = d->hdl;
    const COMM_HOST_ID peer = d->rem_host;
    const USHORT rdr_gen = __atomic_load_n(&d->gen, __ATOMIC_ACQUIRE);
    PROT_TRACE(0, "Received TCP connection for host %s\n", Sys_ipstr(peer));
    ULONG slot = PROT_NULL_CSLOT;
    static volatile ULONG slotless_traced = 0;
    PROT_RCVMSG* f = nullptr;
    // Queued after the last frame once the connection ends; taken with the first frame, so that the end of
    // a connection that carried frames can always be told.
    PROT_RCVMSG* end_mark = nullptr;
    USHORT src_port = 0;
    ULONG slots_fed = 0; // the slots its frames went to (frames before the first naming a slot go to 0)
    Frame_source src(pprot, hdl);
    Frame_batch batch(pprot);
    for (;;) {
        f = Prot_get_rcvmsg(pprot);
        if (!f) {
            PROT_TRACE(0, "Tr [pro-rcv 0b] %d\n", 0);
            break;
        }
        int rc;
        if (!src.holds(sizeof(PROT_MSGHDR)))
            batch.flush(true);
        if (!src.read(&f->prot_hdr, sizeof(PROT_MSGHDR), &rc) || f->prot_hdr.comm_hdr.code != COMM_HDR_CODE) {
            break;
        }
        PROT_MSGHDR* h = &f->prot_hdr;
        PROT_RDR_CHECK chk = Prot_reader_check_hdr(h, sizeof(PROT_MSGHDR), pprot->host_id, pprot->svr_port,
                                                   pprot->max_rcv_msglen);
        if (chk.action == PROT_RDR_PING) {
            Comm_conn_write(pprot->pcomm, hdl, h, sizeof(PROT_MSGHDR));
            Prot_free_rcvmsg(pprot, f, 80);
            f = nullptr;
            continue;
        }
        if (chk.action == PROT_RDR_TPORT) {
            if (!source_allowed(pprot, peer, h)) {
                PROT_TRACE(0, "Tr [pro-rcv 0e] %s %s\n", Sys_ipstr(peer), "state transfer from a non-member");
                Sys_atomic_increment_ulong(&prot_drop_refused);
                break;
            }
            batch.flush(false);
            if (src.holds_bytes() || end_mark) {
                // Our senders open a connection of its own for a channel; its bytes were not to be read
                // ahead.
                PROT_TRACE(0, "Tr [pro-rcv 0e] %s %s\n", Sys_ipstr(peer), "state transfer after frames");
                Sys_atomic_increment_ulong(&prot_drop_refused);
                break;
            }
            Prot_free_rcvmsg(pprot, f, 81);
            f = nullptr;
            Prot_tport_rcvr(pprot, peer, hdl);
            free_cdescr(pprot, d, true);
            return nullptr;
        }
        if (chk.action == PROT_RDR_CLOSE) {
            trace_refused_header(chk, h);
            Sys_atomic_increment_ulong(&prot_drop_refused);
            break;
        }
        // A frame: only from a member's interconnect port, over a connection from the host it names.
        if (!source_allowed(pprot, peer, h)) {
            PROT_TRACE(0, "Tr [pro-rcv 0e] %s %x %u\n", Sys_ipstr(peer), h->comm_hdr.src_host,
                       static_cast<unsigned>(h->comm_hdr.src_port));
            Sys_atomic_increment_ulong(&prot_drop_refused);
            break;
        }
        if (h->comm_hdr.msg_type == PROT_MSGTYPE && slot == PROT_NULL_CSLOT &&
            (h->flags & PROT_MSG_HAS_CSLOT))
            slot = h->reserved0;
        ULONGLONG body = chk.bodylen;
        if (!src.holds(body))
            batch.flush(body <= PROT_RDR_RUN_MAX);
        if (!read_body(src, f, chk.action == PROT_RDR_CONTIG, body))
            break;
        if (!end_mark && !(end_mark = Prot_get_rcvmsg(pprot))) {
            PROT_TRACE(0, "Tr [pro-rcv 0b] %d\n", 1);
            break;
        }
        src_port = h->comm_hdr.src_port;
        f->count = static_cast<ULONG>(sizeof(PROT_MSGHDR) + body);
        f->rdr = d;
        f->rdr_gen = rdr_gen;
        ULONG s = slot;
        if (s == PROT_NULL_CSLOT) {
            s = 0;
            if (Sys_atomic_compare_exchange_ulong(&slotless_traced, 1, 0))
                PROT_TRACE(0, "Tr [pro-rcv 1]\n");
        }
        prot_stat_list_last = 1;
        src.read_ahead();
        slots_fed |= 1u << s;
        batch.add(s, f);
        f = nullptr;
    }
    batch.flush(false);
    queue_end_marks(pprot, d, rdr_gen, peer, src_port, slots_fed, end_mark);
    // Closing: every way out of the loop is a receive error of this connection.
    Sys_atomic_increment_ulong(&prot_stat_nrecv_err);
    if (f)
        Prot_free_rcvmsg(pprot, f, 82);
    free_cdescr(pprot, d, true);
    PROT_TRACE(6, "Server: unexpectedly closing connection to host %s\n", Sys_ipstr(peer));
    return nullptr;
}

} // namespace

void* Prot_connrcvr(void* arg) {
    auto* pprot = static_cast<PROT_STATE*>(arg);
    Thread_datap3_set(2);
    for (;;) {
        if (pprot->terminating)
            return nullptr;
        PROT_TRACE(6, "Prot: Create listener for port %d\n", static_cast<int>(pprot->svr_port));
        COMM_HDL lh = Comm_create_endpoint(pprot->pcomm, TRUE, FALSE, pprot->svr_port, FALSE);
        if (!lh) {
            Sys_log("prot", "[4] A network interface cannot be selected.", SYS_LOG_SEV_ERROR, 3, __LINE__,
                    "%s",
                    "Cannot open the network's TCP interconnect port (int_port). The service must exit.");
            if (!Sys_service_running())
                exit(-1);
            Sys_service_stop(FALSE);
            return nullptr;
        }
        {
            // A listener opened again after a failed accept while the transport was being cleaned up is
            // closed here: the clean-up, which resets the listener under this lock, found none, and a
            // restarting daemon's successor must be able to bind int_port.
            Sys_spin_guard g(&pprot->accepted_lock);
            if (pprot->terminating) {
                Comm_close(pprot->pcomm, lh);
                return nullptr;
            }
            pprot->listen_hdl = lh;
        }
        for (;;) {
            COMM_HOST_ID peer = 0;
            COMM_HDL h = Comm_accept_ext(pprot->pcomm, lh, FALSE, &peer);
            if (!h)
                break;
            if (pprot->terminating) {
                Comm_close(pprot->pcomm, h);
                break;
            }
            PROT_TRACE(6, "Accepted new hdl %d from h %s\n", static_cast<int>(h), Sys_ipstr(peer));
            SYS_ASSERT(peer != 0);
            if (!peer_admitted(pprot, peer)) {
                refuse_at_accept(pprot, h, peer);
                continue;
            }
            // A peer's connection is only ever read here: probes find one whose peer has gone without a
            // word, so that the peer's next connection is not kept waiting behind it (Conn_handler).
            Comm_set_keepalive(pprot->pcomm, h, PROT_KEEPALIVE_IDLE_S, PROT_KEEPALIVE_INTVL_S,
                               PROT_KEEPALIVE_COUNT);
            PROT_CDESCR* d = get_cdescr(pprot);
            d->pprot = pprot;
            d->hdl = h;
            d->rem_host = peer;
            d->cslot = PROT_NULL_CSLOT;
            bool started;
            {
                Sys_spin_guard g(&pprot->accepted_lock);
                d->tid = Thread_fork(Prot_conn_reader, d);
                started = d->tid != NULLTHREADID;
                if (started)
                    Queue_enq(&pprot->acceptedq, &d->link);
            }
            if (!started) {
                PROT_TRACE(0,
                           "Warning: low system resources: server temporarily cannot handle incoming server "
                           "connection.\n");
                free_cdescr(pprot, d, true);
                Thread_sleep(5000);
            }
        }
        if (pprot->terminating) {
            // Prot_cleanup only reset the listener; its handle is released here, by its owner.
            Sys_spin_guard g(&pprot->accepted_lock);
            Comm_close(pprot->pcomm, lh);
            pprot->listen_hdl = 0;
            return nullptr;
        }
        PROT_TRACE(0, "Network error: server temporarily cannot accept incoming server connection.\n");
        Thread_sleep(5000);
        Sys_spin_guard g(&pprot->accepted_lock);
        Comm_close(pprot->pcomm, lh);
        pprot->listen_hdl = 0;
    }
}

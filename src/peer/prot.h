// prot: the peer transport of one daemon. Reliable, ordered, acknowledged messages per registered module
// (0 to 7) between daemons over TCP on `int_port`, in frames of 2888 data bytes with a window of 16 frames
// per module and connection, four connection slots with one handler thread each, resends, cancellation,
// and state-transfer channels for bulk streams. This header owns the transport's records (state, slot
// resources, send descriptors, receive frames, connections) and the module interface; the frame header is in
// prot_hdr.h.
//
// Lock order: connection-slot table lock, then module lock, then connection lock; a connection's write lock
// and the shared-buffer send lock only after the connection lock is released. Callbacks into modules run with
// no transport lock held.
#pragma once

#include <cstring>

#include "common/comm.h"
#include "common/sys_util.h"
#include "peer/prot_hdr.h"

struct MTREE_STATE;
struct PROT_STATE;
struct PROT_CONN;
struct PROT_RCVMSG;
struct PROT_SNDMSG;

// ---- codes ----------------------------------------------------------------------------------------------
#define PROT_STATE_CODE 0xA5A50301u
#define PROT_CONN_CODE 0xA5A50302u
#define PROT_RCVMSG_CODE 0xA5A50303u
#define PROT_SNDMSG_CODE 0xA5A50304u
#define PROT_OVDATA_CODE 0xA5A50305u
#define PROT_CDESCR_CODE 0xA5A50306u
#define PROT_TMHDR_CODE 0xA5A50307u
#define PROT_SLRES_CODE 0xA5A50308u
#define PROT_CSLRES_CODE 0xA5A50309u

// ---- constants ------------------------------------------------------------------------------------------
#define PROT_WINSZ 16u         // send window per module and connection
#define PROT_DEF_NTPSENDERS 2u // state-transfer channels per connection
#define PROT_FRAMES_PER_BLOCK 1024u
#define PROT_BLOCK_IDLE_SECS 30u
#define PROT_SNDMSG_GROW 256u
#define PROT_OVDATA_GROW 32u
#define PROT_CONN_GROW 32u
#define PROT_CDESCR_GROW 64u
#define PROT_STATIC_CONNS 32u
#define PROT_STATIC_CDESCRS 128u
#define PROT_NHASH 256u
#define PROT_NULL_CSLOT 256u
#define PROT_TICK_MS 200u           // resend tick
#define PROT_MAX_CHAIN 249999999u   // loop guard of every walk
#define PROT_ASYNC_THRESHOLD 10000u // larger messages go through the asynchronous sender
// The largest object data the client protocol lets an application store (1 GiB), and what may travel with
// an object in one peer message beyond its data: the partition, replication and store headers, the index
// block, the key string and the property specification.
#define PROT_MAX_OBJ_DATALEN 0x40000000ull
#define PROT_RCV_HDR_ALLOWANCE (16ull << 20)

// Allocation origins.
#define PROT_ORIGIN_CDESCR 48
#define PROT_ORIGIN_OVDATA 49
#define PROT_ORIGIN_MEMBLOCK 50
#define PROT_ORIGIN_SNDMSG 51
#define PROT_ORIGIN_CONN 52
#define PROT_ORIGIN_TPORT 53
#define PROT_ORIGIN_SLOTS 54
#define PROT_ORIGIN_CONTIG 55

// Lock and queue ids (module 3).
#define PROT_LOCK_MTREE 301
#define PROT_LOCK_SHBUF 302
#define PROT_LOCK_OVSEND 303
#define PROT_LOCK_CDESCR 304
#define PROT_LOCK_MOD 306
#define PROT_LOCK_CONN 307
#define PROT_LOCK_SLRES 310
#define PROT_LOCK_CSLRES 311
#define PROT_LOCK_ACCEPTED 312
#define PROT_LOCK_WDOG 313
#define PROT_LOCK_TOUT 315
#define PROT_LOCK_CONNWR 316
#define PROT_LOCK_CONNOV 317
#define PROT_LOCK_SLOTQ 318

enum PROT_MSG_STATUS {
    PROT_MSG_IDLE = 0,
    PROT_MSG_PEND = 1,
    PROT_MSG_READY = 2,
    PROT_MSG_SENT = 3,
    PROT_MSG_RESENT = 4,
    PROT_MSG_ACKED = 5,
    PROT_MSG_FAILED = 6,
    PROT_MSG_CANCELLED = 7,
    PROT_MSG_ALLOCATED = 8,
};

// Event of the connection-event callback.
#define PROT_CONN_EVT_RESET 1

typedef void (*PROT_RCV_CB)(void* user_data, PROT_RCVMSG* prcvmsg);
// Whether a received message is acknowledged only once its receive callback has returned (see
// Prot_set_ack_after_delivery); asked with its first frame.
typedef bool (*PROT_ACK_AFTER_CB)(const PROT_RCVMSG* prcvmsg);
typedef void (*PROT_SND_CB)(void* user_data, PROT_SNDMSG* psndmsg);
typedef void (*PROT_CONN_CB)(void* user, PROT_CONN* pconn, int event);

// ---- send descriptor ------------------------------------------------------------------------------------
typedef struct PROT_SNDMSG {
    LINK link; // place in a module queue of a connection (or a channel queue)
    ULONG code;
    void* povdata; // overlapped send in progress (never: overlapped sends are off)
    UCHAR modno;
    ULONG seqno;
    ULONG proxy_seqno;
    ULONG deadline; // resend tick at which it is due
    ULONG count;    // incremented at every reuse
    ULONG slri;     // slot whose pool owns it
    PROT_CONN* pconn;
    UCHAR req_ack;     // back to the module's send callback with its final status
    UCHAR ack_refresh; // carry the module's newest receive acknowledgement
    UCHAR buf_sh;      // buffer shared by several sends
    UCHAR is_alloc;    // frame buffer taken from the receive-frame pool by the transport
    UCHAR sending;
    UCHAR ovl_cancelled;
    UCHAR tport; // send over the state-transfer channel in `status`
    UCHAR flush; // close the current state-transfer chunk after it
    UCHAR resending;
    UCHAR corked; // numbered and in its window, waiting in its connection's cork for one write of several
    void* user;   // the sending module's own use
    ULONG status; // PROT_MSG_STATUS (or the channel number on the way to a channel)
    void* bufp;   // PROT_MSGHDR followed by the data
    ULONG buflen; // at least 112
    // Multi-frame message sent from a flat buffer: the module's buffer, kept while frames are in flight.
    void* mod_bufp;
    ULONG mod_buflen;
} PROT_SNDMSG;

// ---- receive frame --------------------------------------------------------------------------------------
typedef struct PROT_RCVMSG {
    LINK link;
    ULONG code;
    ULONG slri;
    SYS_MEMBLOCK* pmb;
    void* povdata;
    struct PROT_RCVMSG* pnext; // next frame of the message (circular; a single frame points to itself)
    UCHAR modno;               // PROT_NULL_MODNO while free
    UCHAR free;
    USHORT rdr_gen;          // the generation of rdr when it read the frame
    ULONG count;             // header plus data bytes (first frame of a chain: of the whole message)
    PROT_CONN* pconn;        // connection it arrived on
    void* pcontig;           // contiguous buffer it is attached to
    struct PROT_CDESCR* rdr; // the accepted TCP connection the frame was read from (null: none)
    // Not a frame: the last thing rdr queued to its slot, saying that its TCP connection has ended. Every
    // frame rdr read is handled before it.
    UCHAR rdr_end;
    UCHAR spare[7]; // keeps the frame at its size and the header where it was
    PROT_MSGHDR prot_hdr;
    UCHAR data[PROT_MAX_FMDATALEN];
} PROT_RCVMSG;
static_assert(sizeof(PROT_RCVMSG) == 3104);
static_assert(offsetof(PROT_RCVMSG, data) == offsetof(PROT_RCVMSG, prot_hdr) + sizeof(PROT_MSGHDR));

// Contiguous message buffer: header, reserved1 body bytes, then the attached frame's address.
inline PROT_RCVMSG** PROT_CONTIG_RCVMSG_SLOT(PROT_MSGHDR* phdr) {
    return reinterpret_cast<PROT_RCVMSG**>(reinterpret_cast<UCHAR*>(phdr) + sizeof(PROT_MSGHDR) +
                                           phdr->reserved1);
}
inline PROT_RCVMSG* PROT_CONTIG_HDR_TO_RCVMSG(PROT_MSGHDR* phdr) {
    PROT_RCVMSG* p;
    memcpy(&p, PROT_CONTIG_RCVMSG_SLOT(phdr), sizeof p);
    return p;
}
inline PROT_MSGHDR* PROT_RCVMSG_TO_CONTIG_HDR(PROT_RCVMSG* prcvmsg) {
    return static_cast<PROT_MSGHDR*>(prcvmsg->pcontig);
}
inline PROT_RCVMSG* PROT_HDR_TO_RCVMSG(PROT_MSGHDR* phdr) {
    return reinterpret_cast<PROT_RCVMSG*>(reinterpret_cast<UCHAR*>(phdr) - offsetof(PROT_RCVMSG, prot_hdr));
}

// ---- slot resources -------------------------------------------------------------------------------------
typedef struct PROT_SLRES {
    ULONG code;
    ULONG index;
    PROT_STATE* pprot;
    THREADSPINL slock;
    QUEUE free_rcvq;        // free receive frames
    QUEUE free_sndq;        // free send descriptors
    QUEUE free_ovq;         // free overlapped-I/O descriptors
    QUEUE inuse_ovq;        // overlapped-I/O descriptors in use
    QUEUE idle_mbq;         // idle memory blocks
    SYS_MEMBLOCK* fresh_mb; // the block whose frames from `fresh` on were never handed out, or null
    ULONG fresh;
} PROT_SLRES;

// Acknowledgement-only headers the slot still owes (see the slot handling in prot_handler); kept by whoever
// handles the slot's frames at the time.
#define PROT_ACK_OWED_MAX 8u
typedef struct PROT_ACKS_OWED {
    struct {
        struct PROT_CONN* c;
        ULONG gen;
        ULONG frames;
    } e[PROT_ACK_OWED_MAX];
    ULONG n;
    ULONG frames; // frames handled since the oldest entry
} PROT_ACKS_OWED;

// Acknowledgements left to a frame going the other way (see the slot handling in prot_handler): the
// connections that owe one and the resend-timer tick at which each was listed; kept by the slot's holder.
#define PROT_ACK_LATE_MAX 32u
typedef struct PROT_ACKS_LATE {
    struct {
        struct PROT_CONN* c;
        ULONG gen;
        ULONG tick;
    } e[PROT_ACK_LATE_MAX];
    ULONG n;
} PROT_ACKS_LATE;

// A slot's received frames are handled one at a time, in the order each connection delivered them, by
// whichever thread holds the slot (`hq_busy`): the connection reader that read them, when the slot was idle
// and nothing of it waited, or else the slot's handler thread, which the readers queue frames for.
typedef struct PROT_CSLRES {
    ULONG code;
    ULONG index;
    PROT_STATE* pprot;
    THREADSPINL slock;      // guards the hash table
    QUEUE hash[PROT_NHASH]; // connections by (host, port)
    THREADID thrd_handler;
    THREADSPINL hq_lock; // guards hq, hq_busy and hq_sleeping
    QUEUE hq;            // frames waiting for the slot
    UCHAR hq_busy;       // a thread handles the slot's frames
    UCHAR hq_sleeping;   // the handler thread waits for frames (signal hq_event)
    THREADEVENT hq_event;
    ULONG hq_inline_left; // frames of the holder's own run still to be handled (holder only)
    PROT_ACKS_OWED owed;  // holder only
    PROT_ACKS_LATE late;  // holder only
    volatile ULONG nlate; // late.n as the timer may read it without holding the slot
    UCHAR late_due;       // the timer found the slot held with late acknowledgements (hq_lock)
} PROT_CSLRES;

// ---- connections ----------------------------------------------------------------------------------------
typedef struct PROT_MOD {
    ULONG nsending;  // frames in flight
    ULONG cur_winsz; // free window; nsending + cur_winsz = 16
    ULONG seqno;     // last assigned
    ULONG proxy_seqno;
    ULONG sent_seqno;  // last given to the wire
    ULONG rem;         // last in-order number accepted from the peer
    ULONG ack_seqno;   // last acknowledged by the peer
    ULONG next_framei; // progress of a multi-frame message being received
    ULONG rcvd_bytes;
    UCHAR need_ack;
    UCHAR need_proxy;
    ULONG acks_owed; // frames accepted since a frame last carried the acknowledgements
    UCHAR holding;
    UCHAR cancel_req;
    PROT_SNDMSG* timer_msg;
    PROT_SNDMSG* rcvr_msg;
    PROT_SNDMSG* clean_msg;
    PROT_RCVMSG* prcv_first;
    PROT_RCVMSG* prcv_last;
    THREADSPINL slock; // names the connection lock as its child
    QUEUE sent_msgs;
    QUEUE pend_msgs;
    QUEUE rcvd_msgs;
    QUEUE resendq;
    QUEUE holdq;
    // Acknowledged while the thread that wrote them had not yet let go of them: they complete, in the order
    // they were acknowledged, once it has (Prot_complete_done).
    QUEUE done_msgs;
} PROT_MOD;

// Send buffer of a state-transfer channel.
typedef struct PROT_TMHDR {
    ULONG code;       // PROT_TMHDR_CODE
    ULONG chunk_mark; // 0xED when the sender packs messages, else 0
    ULONG src_host;
    ULONG modno;
    ULONG datalen; // data bytes that follow
    UCHAR flags;   // header flags & 0x70
    UCHAR reserved[3];
    ULONG reserved2; // first header of a packed chunk: the chunk's length, this header included
} PROT_TMHDR;
static_assert(sizeof(PROT_TMHDR) == 28);
static_assert(offsetof(PROT_TMHDR, modno) == 12 && offsetof(PROT_TMHDR, datalen) == 16);
static_assert(offsetof(PROT_TMHDR, flags) == 20 && offsetof(PROT_TMHDR, reserved2) == 24);

#define PROT_TMHDR_CHUNK_MARK 0xEDu
#define PROT_TP_NBUFS 4u

typedef struct PROT_TPBUF {
    LINK link;
    UCHAR* bufp;
    ULONG buflen;
    UCHAR* sendp;
    ULONG sendlen;
    UCHAR sep_hdr;
    UCHAR reset_marker;
    PROT_TMHDR hdr;
    QUEUE msgs; // PROT_SNDMSG carried by this buffer
} PROT_TPBUF;

typedef struct PROT_CHANNEL {
    ULONG channel;
    ULONG gen;
    UCHAR tpsndr_started;
    PROT_CONN* pconn;
    THREADID tid_ch;
    THREADID tid_sn;
    struct PROT_TPRUN* run; // state of the running pair of threads; null when none runs
} PROT_CHANNEL;

// One run of a channel's chunker and sender. Its queues and send buffers belong to that pair alone: a pair
// still winding down after its connection was freed (it notices at its next wake-up) never touches what a
// later pair of the reused connection queued. The channel names its current run under the connection lock;
// the last of the two threads to end completes what the run still holds and frees it.
typedef struct PROT_TPRUN {
    PROT_CHANNEL* ch;
    volatile ULONG refs;
    BLOCKQ msgq;
    BLOCKQ freeq;
    BLOCKQ fullq;
    PROT_TPBUF bufs[PROT_TP_NBUFS];
} PROT_TPRUN;

typedef struct PROT_CONN {
    LINK link;       // hash bucket
    LINK timer_link; // timer queue
    LINK comm_tlink; // watchdog queue
    ULONG code;
    ULONG rem_host; // 0 while free
    ULONG rem_svr_port;
    ULONG rem_epoch;
    ULONG totsending;
    ULONG reset_gen;
    ULONG nconn_fail;
    ULONG cslot; // PROT_NULL_CSLOT while free
    COMM_HDL client_hdl;
    COMM_HDL watched_hdl;
    void* user;
    PROT_SNDMSG* failed_msg;
    THREADSPINL slock;
    THREADLOCK wlock;
    THREADSPINL ovlock;
    PROT_STATE* pprot;
    UCHAR rcvg, closing, freeing, cleaning, send_failed, free_conn, ready, blkd, drop_exempt, timed_out,
        connected, recycle, on_timerq;
    UCHAR late_ack; // listed with its slot for an acknowledgement that waits (slot holder)
    // Frames a slot holder produced while handling a run of received frames, written together (in this
    // order, before any later frame of the connection) when the run ends or another writer comes (conn lock).
    PROT_SNDMSG* cork[COMM_MAX_WRITEV];
    ULONG ncork;
    ULONG cork_tick; // resend tick at which the cork last began to fill
    ULONG wdog_deadline;
    LONG enable_count;
    LONG busy_ct;
    PROT_CHANNEL channels[PROT_DEF_NTPSENDERS];
    PROT_MSGHDR ackhdr;
    // What ackmsg writes: a copy of ackhdr taken under the conn lock by the thread that writes it (which may
    // be another thread than the slot handler), so that no write ever stores into the acknowledgement state.
    PROT_MSGHDR ackwire;
    PROT_SNDMSG ackmsg;
    PROT_MOD mods[PROT_MAX_NMOD];
    ULONGLONG rem_pconn;
    // The id peers carry in dest_conn: table index and generation (an opaque handle, never an address).
    ULONG tbl_index;
    ULONG tbl_gen;
    // The accepted TCP connection that carries the peer's frames of this connection (and that reader's
    // generation). It keeps the connection until its end has been handled, i.e. until every frame it read
    // has been: frames from any other TCP connection meanwhile wait in next_frames (the peer's next
    // connection, whose frames the peer wrote after all of these) or, beyond what may wait, are dropped
    // (slot holder, conn lock).
    struct PROT_CDESCR* rdr;
    USHORT rdr_gen;
    QUEUE next_frames;
    ULONG next_n;
    ULONGLONG next_bytes;
} PROT_CONN;

// Accepted peer connection being read.
typedef struct PROT_CDESCR {
    LINK link;
    ULONG code;
    COMM_HOST_ID rem_host;
    ULONG cslot;
    PROT_STATE* pprot;
    COMM_HDL hdl;
    THREADID tid;
    // Raised (atomically) whenever the descriptor goes back to its pool: a frame names its reader by the
    // descriptor and this generation, so a reader that ended is never taken for the next one.
    volatile USHORT gen;
} PROT_CDESCR;

// ---- state ----------------------------------------------------------------------------------------------
typedef struct PROT_STATE {
    ULONG code;
    UCHAR enabled; // packet sending
    UCHAR wdog_waiting;
    UCHAR terminating;
    UCHAR chunking;
    UCHAR contig;
    UCHAR use_cslots;
    COMM_STATE* pcomm;
    COMM_HOST_ID host_id;
    ULONG svr_port; // the local int_port
    ULONG epoch;
    ULONG tick_ms;
    ULONG tcp_tout;
    volatile ULONG tick;
    volatile ULONG nsnd_inuse, nrcv_inuse, novd_inuse, nrcvd, ntimer_passes, nmsgs_inflight, novsend;
    volatile ULONG nmemblocks;
    ULONG ovsend_cur, ovsend_max;
    volatile ULONG wdog_tick;
    ULONG nslr;
    ULONG ncslr;
    volatile ULONGLONG nfree_rcv;
    volatile ULONGLONG hdlrq_bytes;
    volatile ULONGLONG hdlrq_bytes_hi;
    ULONGLONG max_rcv_msglen; // largest message body accepted from a peer
    COMM_HDL dgram_hdl, listen_hdl, dgram2_hdl;
    THREADSPINL mtree_lock, shbuf_lock, ovsend_lock, cdescr_lock, accepted_lock, wdog_lock, tout_lock;
    THREADLOCK shbuf_wlock;
    ULONG ncdescr;
    THREADEVENT wdog_event;
    THREADID thrd_timeout, thrd_connrcvr, thrd_comm_tout, thrd_arecvr, thrd_sender;
    // Connection table: every PROT_CONN ever handed out, by table index (connection ids name entries).
    PROT_CONN** conn_tbl;
    ULONG nconn_tbl;
    ULONG conn_tbl_cap;
    PROT_CONN_CB prot_cb;
    void* prot_cb_user;
    PROT_RCV_CB rcv_cb[PROT_MAX_NMOD];
    PROT_ACK_AFTER_CB ack_after_cb[PROT_MAX_NMOD];
    PROT_SND_CB sndmsg_cb_funcp[PROT_MAX_NMOD];
    void* user_data[PROT_MAX_NMOD];
    MTREE_STATE* pmtree;
    SYS_MEMBLOCK rcvmsg_memblock;
    QUEUE free_connq, acceptedq, free_cdescrq, timerq, wdogq;
    BLOCKQ sendq;  // asynchronous sends
    BLOCKQ arecvq; // overlapped receives (nothing feeds it)
    PROT_SLRES* pslres;
    PROT_CSLRES* pcslres;
} PROT_STATE;

// ---- interface ------------------------------------------------------------------------------------------
int Prot_init(PROT_STATE* pprot, COMM_STATE* pcomm, COMM_HOST_ID host_id, ULONG svr_port,
              PROT_CONN_CB prot_cb, void* user);
void Prot_cleanup(PROT_STATE* pprot);
void Prot_chg_host(PROT_STATE* pprot, COMM_HOST_ID host_id, ULONG svr_port);
void Prot_register_module(PROT_STATE* pprot, ULONG modno, PROT_RCV_CB rcv_cb, PROT_SND_CB snd_cb,
                          void* user_data);
// A frame is acknowledged as soon as it is accepted, so that what its callback sends back on the connection
// carries the acknowledgement. A message for which ack_after returns true is acknowledged only after its
// callback returned (a message of several frames: its last frame): its sender may then rely on the message
// having been taken in before it sends anything that travels another way (another connection slot). Set
// before traffic starts.
void Prot_set_ack_after_delivery(PROT_STATE* pprot, ULONG modno, PROT_ACK_AFTER_CB ack_after);
// Where a module's frames on a connection had got to: Prot_fence_passed tells when every frame numbered up
// to then that went out has been acknowledged by the peer, or can no longer reach it (the connection was
// reset or handed to another peer since).
struct PROT_FENCE {
    PROT_CONN* pconn;
    ULONG tbl_gen, reset_gen, seqno;
    UCHAR modno;
};
void Prot_fence_take(PROT_CONN* pconn, ULONG modno, PROT_FENCE* pfence);
bool Prot_fence_passed(const PROT_FENCE* pfence);
PROT_SNDMSG* Prot_get_sndmsg(PROT_STATE* pprot);
void Prot_init_sndmsg(PROT_SNDMSG* psndmsg);
void Prot_free_sndmsg(PROT_STATE* pprot, PROT_SNDMSG* psndmsg);
void Prot_free_rcvmsg(PROT_STATE* pprot, PROT_RCVMSG* prcvmsg, int tracecode);
void Prot_check_free_memblock(PROT_STATE* pprot);
PROT_RCVMSG* Prot_get_and_attach_rcvmsg(PROT_STATE* pprot, PROT_MSGHDR* phdr, ULONG msglen);
void Prot_detach_and_free_rcvmsg(PROT_STATE* pprot, PROT_MSGHDR* phdr);
void Prot_transfer_rcvmsg(PROT_STATE* pprot, PROT_MSGHDR* phdr, ULONG msglen);

// Frame chains and message copies.
PROT_RCVMSG* Prot_alloc_rcvmsg_list(PROT_STATE* pprot, ULONG datalen);
void Prot_check_rcvmsg_list(PROT_RCVMSG* prcvmsg);
PROT_RCVMSG* Prot_clone_rcvmsg_list(PROT_STATE* pprot, PROT_RCVMSG* prcvmsg);
PROT_RCVMSG* Prot_clone_partial_rcvmsg_list(PROT_STATE* pprot, PROT_RCVMSG* prcvmsg, ULONG length);
int Prot_add_rcvmsg_frame(PROT_STATE* pprot, PROT_RCVMSG* pmsg, ULONG fdatalen);
int Prot_split_rcvmsg(PROT_STATE* pprot, PROT_RCVMSG* pmsg, PROT_RCVMSG* pframe);
int Prot_append_rcvmsg(PROT_STATE* pprot, PROT_RCVMSG* pmsg, PROT_RCVMSG* pframe);
int Prot_encode_multimsg(PROT_STATE* pprot, ULONG nmsgs, PROT_RCVMSG** msglist);
int Prot_decode_multimsg(PROT_STATE* pprot, ULONG* pnmsgs, PROT_RCVMSG** msglist);
void Prot_copy_out_msg(PROT_RCVMSG* pmsg, void* pbuf, ULONG offset, ULONG length);
PROT_RCVMSG* Prot_copy_in_msg(PROT_STATE* pprot, const void* bufp, ULONG len);

// Connections.
PROT_CONN* Prot_cslot_conn_lookup(PROT_STATE* pprot, ULONG rem_host, ULONG rem_svr_port, ULONG cslot);
PROT_CONN* Prot_conn_lookup(PROT_STATE* pprot, ULONG rem_host, ULONG rem_svr_port);
PROT_CONN* Prot_setup_cslot_conn(PROT_STATE* pprot, ULONG rem_host, ULONG rem_svr_port, ULONG cslot,
                                 void* user);
PROT_CONN* Prot_setup_conn(PROT_STATE* pprot, ULONG rem_host, ULONG rem_svr_port, void* user);
PROT_CONN* Prot_get_conn(PROT_STATE* pprot, ULONG rem_host, ULONG rem_svr_port, ULONG cslot);
ULONG Prot_get_host(PROT_CONN* pconn, ULONG* pport);
void Prot_remove_conn(PROT_STATE* pprot, PROT_CONN* pconn);
void Prot_disable_conn(PROT_STATE* pprot, PROT_CONN* pconn);
BOOLEAN Prot_conn_disabled(PROT_STATE* pprot, PROT_CONN* pconn);
void Prot_close_conn(PROT_STATE* pprot, PROT_CONN* pconn);
void Prot_free_conn(PROT_STATE* pprot, PROT_CONN* pconn);
void Prot_cleanup_conn(PROT_STATE* pprot, PROT_CONN* pconn, ULONG epoch, BOOLEAN cleanup_all);

// Sending, resends and cancellation.
int Prot_send_msg(PROT_STATE* pprot, PROT_SNDMSG* psndmsg);
int Prot_cancel_msg(PROT_STATE* pprot, PROT_SNDMSG* psndmsg, BOOLEAN no_resume);

// Control.
int Prot_send_msg_async(PROT_STATE* pprot, PROT_SNDMSG* pmsg, UCHAR force);
void Prot_release_held_msgs(PROT_STATE* pprot, PROT_CONN* pconn);
int Prot_cancel_all_msgs(PROT_STATE* pprot, PROT_CONN* pconn);
void Prot_drop_link(PROT_STATE* pprot, PROT_CONN* pconn);
void Prot_disable(PROT_STATE* pprot);
void Prot_enable(PROT_STATE* pprot);
void Prot_set_chunking(PROT_STATE* pprot, UCHAR value);
void Prot_set_contig(PROT_STATE* pprot, UCHAR value);
void Prot_set_cslots(PROT_STATE* pprot, UCHAR value);
void Prot_set_mtree(PROT_STATE* pprot, MTREE_STATE* pmtree);
void Prot_set_max_ovsend(PROT_STATE* pprot, ULONG value);
void Prot_push_max_ovsend(PROT_STATE* pprot, ULONG value);
void Prot_pop_max_ovsend(PROT_STATE* pprot);
ULONG Prot_get_hi_ovsend(PROT_STATE* pprot);
void Prot_set_timeout(PROT_STATE* pprot, ULONG perf_factor);
int Prot_remove_all_conn(PROT_STATE* pprot);
int Prot_ping_host(PROT_STATE* pprot, ULONG host, ULONG port, COMM_HDL* phdl, double* plat_ms);
// Largest message body this daemon accepts from a peer (a contiguous length above it closes the connection
// before anything is allocated; a framed message with more frames is dropped); at most PROT_MAX_MSGDATALEN.
// Prot_init starts with Prot_max_rcv_msglen_for(0); whoever initialises the transport with the host
// parameters sets it from the host's `max_memory`.
void Prot_set_max_rcv_msglen(PROT_STATE* pprot, ULONGLONG len);
// The largest peer message for a host parameter `max_memory` (KB of 1000 bytes, 0 = no limit): the largest
// object an application can store there (PROT_MAX_OBJ_DATALEN of data, or the host's memory limit when that
// is smaller) plus PROT_RCV_HDR_ALLOWANCE for the headers that travel with it.
ULONGLONG Prot_max_rcv_msglen_for(ULONG max_memory_kb);

// Statistics and diagnostics.
void Prot_debug(PROT_STATE* pprot, UCHAR show_all);
void Prot_show_conn(PROT_STATE* pprot);
void Prot_show_timerq(PROT_STATE* pprot);
void Prot_show_ovdata(PROT_STATE* pprot);
void Prot_debug_conn(PROT_CONN* pconn);
void Prot_log_stats(PROT_STATE* pprot);
void Prot_log_netstats(PROT_STATE* pprot);

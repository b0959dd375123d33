// repl: the replication layer. One quorum per partition held on this host: on the partition's master a master
// quorum that knows up to two replicas on its ring neighbours, on each replica a replica quorum that knows
// the master. Updates are forwarded to the replicas and complete on the first accepted reply; new replicas
// are created by streaming the partition's state to them; a replica is promoted when its master fails;
// masters move to other hosts; quorums follow membership changes. The layer embeds the peer transport
// (modules 1 and 2) and reports to its owner, the partition layer, through the quorum callback.
//
// Lock order: a quorum descriptor's lock, then the state lock `repl_slock`; `qd_slock` before `repl_slock`
// and never together with a quorum lock. Callbacks into the partition layer run with no replication lock
// held.
#pragma once

#include "partition/part_handle.h"
#include "partition/repl_msg.h"
#include "peer/prot.h"

// ---- codes and constants ------------------------------------------------------------------------------
#define REPL_STATE_CODE 0xA5A50501u
#define REPL_QDESCR_CODE 0xA5A50502u
#define REPL_MSGBUF_CODE 0xA5A50503u
#define REPL_MEMBREQ_CODE 0xA5A50504u

#define NULL_REPL_INDEX 2u         // no replica slot
#define REPL_DEF_MAX_ADD_WRKRS 4u  // add-replica workers; an index of 4 names none
#define REPL_DEF_MAX_STATE_MSG 10u // outstanding state messages per stream
#define REPL_MAX_EARLY_UPD 8u      // updates of a move's target kept until its move reply is in
#define REPL_ADD_PERMITS 16        // state transfers of add workers running at once
#define REPL_RCV_RETRY_CHECKS 5u   // partition timer checks (2 s each) before a failed receive is asked again
#define REPL_RCV_MAX_RETRIES 6u    // times a master asks a replica again for state it could not keep
#define REPL_MSG_MAX 21u
#define REPL_NQSLOTS 1024u       // qd_list slots, one per partition; a qid0 of 1024 marks a free descriptor
#define REPL_LOOP_MAX 249999999u // guard of every queue walk

#define REPL_ORIGIN_QDESCR 80
#define REPL_ORIGIN_MSGBUF 81
#define REPL_ORIGIN_MEMBREQ 82

// Thread roles.
#define REPL_ROLE_MEMB 5
#define REPL_ROLE_RCVR 6
#define REPL_ROLE_WORKER 7

// Quorum status.
enum : ULONG {
    REPL_QUORUM_NULL = 0,
    REPL_QUORUM_CREATE = 1,
    REPL_QUORUM_UPDATE = 2,
    REPL_QUORUM_READY = 3,
    REPL_QUORUM_PENDING = 4,
    REPL_SLAVE_INACTIVE = 5,
    REPL_SLAVE_READY = 6,
    REPL_SLAVE_PENDING = 7,
    REPL_SLAVE_RECEIVE = 8,
};
// Replica record status.
enum : ULONG {
    REPL_REPLICA_NULL = 0,
    REPL_REPLICA_CREATE = 1,
    REPL_REPLICA_PENDING = 2,
    REPL_REPLICA_ACTIVATE = 3,
    REPL_REPLICA_READY = 4,
    REPL_REPLICA_UPDATE = 5,
    REPL_REPLICA_REMOVE = 6,
    REPL_REPLICA_PAUSED = 7,
    REPL_REPLICA_PROMOTE = 8,
};
// Sync status.
enum : ULONG {
    REPL_SYNC_NULL = 0,
    REPL_SYNC_NORMAL = 1,
    REPL_SYNC_PROBE = 2,
    REPL_SYNC_SYNC = 3,
    REPL_SYNC_RECEIVE = 4,
    REPL_SYNC_PENDING = 5,
};

extern const char* const repl_q_str[9];
extern const char* const repl_repl_str[9];
extern const char* const repl_sync_str[6];
extern const char* const repl_msg_str[REPL_MSG_MAX + 1];

// Quorum callback kinds (kinds 12 and 13 are never raised).
enum REPL_CB_KIND {
    REPL_CB_CREATED = 1,
    REPL_CB_MASTER_CREATED = 2,
    REPL_CB_SUPPLY_STATE = 3,
    REPL_CB_SUPPLY_FULL = 4,
    REPL_CB_STATE_OBJ = 5,
    REPL_CB_RELEASE = 6,
    REPL_CB_READY = 7,
    REPL_CB_NOT_READY = 8,
    REPL_CB_APPLY_MASTER = 9,
    REPL_CB_APPLY_REPLICA = 10,
    REPL_CB_UPD_DONE = 11,
    REPL_CB_UPD_REFUSED = 12,
    REPL_CB_UPD_ENDED = 14,
    REPL_CB_MOVE_DONE = 15,
    REPL_CB_MOVE_FAILED = 16,
    REPL_CB_REMOVED = 17,
    REPL_CB_PROMOTED = 18,
    REPL_CB_STREAM_END = 19,
    REPL_CB_TOUCH = 20,
};

// What the owner answers to kind 10 when this host's store could not take the replicated update (it lacks the
// memory): the replica does not count as holding it.
#define REPL_APPLY_NOT_HELD (-1)

struct REPL_STATE;
struct REPL_QDESCR;

// (user data, descriptor, kind, value, header, length or stream index, out-pointer) -> the owner's result.
typedef int (*REPL_UPD_FUNCP)(void* user, REPL_QDESCR* pqd, int kind, REPL_UID value, void* phdr, ULONG len,
                              void* pout);
// (user data, unused, kind): kind 30 when the local leave is complete.
typedef void (*REPL_EVT_FUNCP)(void* user, void* unused, int kind);
// How messages reach the peer transport; tests put a scripted transport here.
typedef int (*REPL_SEND_FUNCP)(PROT_STATE* pprot, PROT_SNDMSG* psndmsg, int async, UCHAR force);
typedef int (*REPL_CANCEL_FUNCP)(PROT_STATE* pprot, PROT_SNDMSG* psndmsg);

// ---- records ------------------------------------------------------------------------------------------
struct REPL_RSTATE {
    ULONG status;
    ULONG sync_status;
    ULONG index; // the slot number, fixed
    REPL_UID last_update_id;
    ULONG rem_qepoch;
    UCHAR master, pending, out_of_date, sending_state, sending_for_add, add_notified, dirty;
    UCHAR
    add_permit; // the add worker's transfer holds one permit of add_sem (a worker may go on without one)
    // Master: the transport failed this record's create request (the worker drops the record and adds the
    // replica again).
    UCHAR create_failed;
    // The transport failed this record's last one-off message (a replica's create reply, a master's activate
    // or remove message) while both hosts stay members: nothing else would send it, and the quorum would wait
    // for good. The membership thread sends it again at the partition timer's next check
    // (Repl_resend_failed).
    UCHAR resend;
    PROT_CONN* pconn;
    PROT_CONN* pconn_cslot; // the peer's connection of the updating partition's slot
    PROT_SNDMSG* psndmsg;
    PROT_SNDMSG* state_psndmsg[REPL_DEF_MAX_STATE_MSG];
    REPL_QDESCR* pqdescr;
    ULONG rem_rpepoch;
    // No-reply updates sent to this replica whose delivery the transport has not reported yet: the master
    // knows what such a replica holds only from those reports.
    ULONG nowait_out;
    REPL_UID last_sent;
    ULONG msg_state;
    ULONG first_index, last_index, nslots;
    ULONG aw_index;
    ULONGLONG rem_pqdescr;
};

struct REPL_QDESCR {
    LINK link;      // free list, masterq or slaveq
    LINK work_link; // workq
    LINK link2, link3;
    LINK add_link; // addq
    ULONG code;
    ULONG qid0, qid1;
    ULONG qepoch;
    REPL_UID update_id, cur_upd_id, epoch;
    ULONG status;
    ULONG nslaves, nactive, nready;
    ULONG mst_index, rem_index;
    ULONG chg_index, rmv_index, act_index;
    ULONG last_msg_type, last_msg_host;
    PROT_CONN* add_pconn;
    ULONG add_index;
    PROT_CONN* enq_add_pconn;
    ULONG enq_add_index;
    ULONG move_host;
    USHORT move_port;
    ULONG move_nbor;
    ULONG mv_chk_ct, mv_wait_ct;
    UCHAR authoritative, inactive, receiving_state, read_only, master, add_req, act_req, remove_req,
        remove_done, move_req, in_workq, epoch_bumped, moving, changing, remove_rcvd, remove_pending, add_enq,
        move_rem_dirty;
    void* ppd; // the partition layer's descriptor (its cookie)
    REPL_OBJ_HDR* pupdate;
    ULONG upd_len;
    UCHAR upd_hdr_only, upd_no_reply;
    // Replica: an update it took in order could not be held here; it takes no later update (and refuses each,
    // answered or not) until its master probes it, so that it never holds a later update without that one.
    UCHAR upd_hold;
    // Master: the replica being replaced keeps its copy (its removal state holds the remove request back)
    // until the new replica of its slot is active; the quorum is not ready meanwhile. chg_defer is set only
    // inside the change.
    UCHAR chg_hold, chg_defer;
    // Master: a change of the last replica (slot chg_wait_index) waits for an add worker. The replica stays
    // ready and takes the updates until a worker with a permit starts the change, so that the quorum is not
    // ready only for its own transfer, never while the transfers of other partitions take every permit.
    UCHAR chg_wait;
    ULONG chg_wait_index;
    // Master: a receive from its replica that lost an object here (no room) is asked for again, once
    // rcv_retry_wait partition timer checks have passed, at most REPL_RCV_MAX_RETRIES times (rcv_retries);
    // rcv_epoch and rcv_uid are this quorum's epoch and update id from before it took the replica's epoch to
    // receive, which it takes back when the receive fails.
    REPL_UID rcv_epoch, rcv_uid;
    ULONG rcv_retry_wait;
    UCHAR rcv_retries;
    // Old master of a move: updates its target sent as the new master that overtook the move reply (they
    // travel on the partition's slot connection, the reply on another), kept in arrival order until the
    // reply has made this quorum the target's replica (early_drain while they are taken in).
    PROT_RCVMSG* early_upd[REPL_MAX_EARLY_UPD];
    UCHAR nearly_upd, early_drain;
    REPL_OBJ_HDR* upd_sent; // the header sent for the update in flight (its own buffer when header-only)
    void* upd_out;          // the out-value of kind 9, handed to kind 11
    THREADSPINL slock;      // id 503, names repl_slock as its child
    REPL_RSTATE rem_state[REPL_DEF_MAXREPLICAS];
    REPL_RSTATE zomb_state[REPL_DEF_MAXREPLICAS];
    // Reference peers echo: table index and generation (never an address).
    ULONG tbl_index;
    volatile ULONG tbl_gen;
    // A worker that took the descriptor off its queue (in_workq, add_enq) or waits for its create request
    // (nhold) uses it without the quorum lock until it looks again under the lock. A descriptor released
    // meanwhile (free_held) goes back to the free list only when the last of them lets go.
    ULONG nhold;
    UCHAR free_held;
};

struct REPL_MSGBUF {
    LINK link;
    ULONG code;
    REPL_OBJ_HDR hdr;
};

enum REPL_MEMBREQ_TYPE : ULONG {
    REPL_MEMB_NBOR = 1,
    REPL_MEMB_FAIL = 2,
    REPL_MEMB_LEAVE = 3,
    REPL_MEMB_LCL_LEAVE = 4,
    REPL_MEMB_STOP = 5,
    REPL_MEMB_RESEND = 6, // records marked resend (the partition timer asks)
};

struct REPL_MEMBREQ {
    LINK link;
    ULONG code;
    ULONG type;
    ULONG host_id;
    USHORT port;
};

struct REPL_AWINFO {
    ULONG index;
    REPL_STATE* prepl;
    THREADID tid;
    THREADEVENT event;
};

#define REPL_NPOOL_QDESCR 32u
#define REPL_NPOOL_MSGBUF 256u
#define REPL_NPOOL_MEMBREQ 32u

struct REPL_STATE {
    ULONG code;
    ULONG host_id;
    USHORT svr_port;
    ULONG epoch;
    LONG qepoch_ctr;
    ULONG nqdescr, nmsgbuf, nmembreq;
    ULONG nnbor;
    ULONG max_replicas;
    REPL_EVT_FUNCP evt_funcp;
    REPL_UPD_FUNCP upd_funcp;
    void* user;
    THREADSPINL qd_slock;   // id 501
    THREADSPINL repl_slock; // id 502
    THREADSEM add_sem;
    BLOCKQ rcvrq, workq, membq, addq;
    THREADID thrd_receiver, thrd_worker, thrd_memb_hdlr;
    volatile UCHAR src_lv, lcl_stopping, joined, nbors_valid, extra_state, nowait;
    LONG heal_pending;
    UCHAR resend_pending; // some record is marked resend (atomic)
    volatile ULONG nrcvr;
    PROT_CONN* s0_pconn;
    PROT_CONN* p0_pconn;
    QUEUE* pqd_curq;
    REPL_QDESCR* pqd_next;
    volatile ULONGLONG qd_list[REPL_NQSLOTS];
    QUEUE free_qdq, qdescr_masterq, qdescr_slaveq, free_msgbufq, free_membq;
    REPL_QDESCR qd_pool[REPL_NPOOL_QDESCR];
    REPL_MSGBUF msgbuf_pool[REPL_NPOOL_MSGBUF];
    REPL_MEMBREQ membreq_pool[REPL_NPOOL_MEMBREQ];
    REPL_AWINFO aw_info[REPL_DEF_MAX_ADD_WRKRS];
    ULONG aw_round_ms;  // an add worker waits for its create request in 10 rounds of this (60,000 ms)
    ULONG aw_permit_ms; // and for a permit at most this long (20,000 ms)
    Part_handle_table<REPL_QDESCR>* qd_tbl; // every descriptor ever made, by reference index
    REPL_SEND_FUNCP send_fn;
    REPL_CANCEL_FUNCP cancel_fn;
    // Per partition and host, the connection and place of the last state object sent there. State objects of
    // a new replica's transfer do not name its quorum, and they travel on the partition's connection slot
    // while the create request goes on the neighbour's own connection: a new create request to that host
    // waits until the objects of an earlier stream were taken in, or they would land in the new transfer.
    // The two streams of a partition run at once, to different hosts, and a stream pointed at another host
    // leaves objects behind at the one it left: each host keeps its own fence, in room for two per stream.
    struct {
        THREADSPINL slock; // id 504, taken last (under a quorum lock when the fence is stored)
        PROT_FENCE fence[2 * REPL_DEF_MAXREPLICAS];
    } xfer_fence[REPL_NQSLOTS];
    // The partition layer's map of partitions to connection slots (null: streams use the neighbour's own
    // connection).
    const UCHAR* cslot_map;
    PROT_STATE prot;
    PROT_STATE* pprot;
};

// ---- state, descriptors and diagnostics ---------------------------------------------------------------
int Repl_init(REPL_STATE* prepl, COMM_STATE* pcomm, ULONG host_id, USHORT svr_port, REPL_EVT_FUNCP evt_funcp,
              REPL_UPD_FUNCP upd_funcp, void* user);
void Repl_cleanup(REPL_STATE* prepl);
void Repl_reinit(REPL_STATE* prepl);
void Repl_check_qdescr_cleaned(REPL_STATE* prepl);
void Repl_chg_host(REPL_STATE* prepl, ULONG host_id, USHORT svr_port);
REPL_QDESCR* Repl_qdescr_lookup(REPL_STATE* prepl, ULONG qid0);
int Repl_set_max_replicas(REPL_STATE* prepl, ULONG n);
void Repl_enable_extra_state(REPL_STATE* prepl, UCHAR on);
void Repl_enable_nowait(REPL_STATE* prepl, UCHAR on);
// The partitions' connection slots (REPL_NQSLOTS entries), which state streams take as updates do.
void Repl_set_cslot_map(REPL_STATE* prepl, const UCHAR* map);
ULONG Repl_get_num_nbors(REPL_STATE* prepl);
BOOLEAN Repl_quorum_master(REPL_QDESCR* pqd);
void Repl_quorum_set_cookie(REPL_QDESCR* pqd, void* ppd);
void Repl_hdl_prot_cb(void* user, PROT_CONN* pconn, int event);
void Repl_info(REPL_STATE* prepl);
void Repl_debug(REPL_STATE* prepl);
void Repl_qd_print(REPL_STATE* prepl, ULONG qid0, ULONG qid1);
void Repl_quorum_info(REPL_QDESCR* pqd);
// The reference peers hold for a descriptor, and the descriptor a reference names (null when it names none).
ULONGLONG Repl_qdescr_ref(const REPL_QDESCR* pqd);
REPL_QDESCR* Repl_qdescr_from_ref(REPL_STATE* prepl, ULONGLONG ref);
// Replaces the way messages reach the transport (tests); null restores the transport.
void Repl_set_transport(REPL_STATE* prepl, REPL_SEND_FUNCP send_fn, REPL_CANCEL_FUNCP cancel_fn);

// ---- updates and the message callbacks ----------------------------------------------------------------
int Repl_quorum_update(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_OBJ_HDR* pupdate, ULONG upd_len,
                       ULONG cslot);
void Repl_hdl_rcv_cb(void* user, PROT_RCVMSG* pmsg);
void Repl_hdl_snd_cb(void* user, PROT_SNDMSG* psndmsg);

// ---- replica creation and state streams ---------------------------------------------------------------
REPL_QDESCR* Repl_quorum_create(REPL_STATE* prepl, void* ppd, ULONG qid0, ULONG qid1);
int Repl_quorum_send_state(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG stream, REPL_UID update_id, UCHAR last,
                           REPL_OBJ_HDR* pstate, ULONG len, ULONG extra, UCHAR use_tpool);
int Repl_quorum_stream_reserve(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG stream);
ULONG Repl_quorum_stream_num_avail(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG stream);
void Repl_quorum_notify_obj_received(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_UID update_id);
// The receiver of a state transfer could not take an object (no memory), or holds objects the sender does
// not (kept_all: every object sent was kept): the transfer ends unfinished and the sender hears so in the
// create or sync reply (REPL_XFER_FAILED), upon which a master drops the replica and adds it again. A master
// that received from its replica drops that replica itself when it kept all the replica sent; when it could
// not keep an object, the replica alone holds that object: the master takes back its former epoch and update
// id and asks the replica again later (Repl_quorum_retry_receive).
void Repl_quorum_notify_obj_failed(REPL_STATE* prepl, REPL_QDESCR* pqd, bool kept_all = false);
// Called by the partition timer at every check for each local master quorum: a master whose receive from its
// replica failed probes that replica again once its pause is over, and the exchange repeats the receive.
void Repl_quorum_retry_receive(REPL_STATE* prepl, REPL_QDESCR* pqd);
// The sender of stream could not copy an object (no memory): a master drops the replica it was creating or
// resynchronising and adds it again; a replica ends its stream.
void Repl_quorum_stream_failed(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG stream);
// The `accepted` value of a create or sync reply whose transfer failed at the receiver.
#define REPL_XFER_FAILED 2
// The `accepted` value of an update reply whose update the replica took in order but its store could not hold
// (kind 10 answered REPL_APPLY_NOT_HELD): the replica's ids stay where they were; its master completes the
// update without it and brings it up to date through the probe.
#define REPL_UPD_NOT_HELD 2
void Repl_quorum_activate_replica(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG index);
void Repl_enq_add_req(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG index, PROT_CONN* pconn);

// ---- promotion, moves, removal and quorum utilities ---------------------------------------------------
int Repl_quorum_promote_replica(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG host, USHORT port);
int Repl_quorum_move(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG rem_host, USHORT int_port, ULONG nbor_host);
int Repl_quorum_check_move(REPL_STATE* prepl, REPL_QDESCR* pqd);
void Repl_quorum_remove_replica(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG index);
// A change of the last replica whose successor is gone (it failed, its transfer failed, or its add gave up)
// while the replaced replica still holds its copy: that replica takes its slot back, ready. Quorum lock
// held; true when it did (the quorum may be ready again).
bool Repl_change_undo(REPL_STATE* prepl, REPL_QDESCR* pqd);
// An add worker about to add the replica of slot index on pconn: a change of the last replica that waited for
// it removes that replica now (it keeps its copy until the new one is active; the quorum is not ready
// meanwhile). False when the quorum is busy and the change must wait on; true when the add goes on. Quorum
// lock held (released and taken again around the events of the removal).
bool Repl_start_waiting_change(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG index, PROT_CONN* pconn);
// Sends the remove request of the removal state of slot index (quorum lock held).
void Repl_send_remove(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG index);
void Repl_quorum_clear_replica(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG index);
int Repl_quorum_change_replica(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG index, PROT_CONN* pconn);
void Repl_quorum_remove(REPL_STATE* prepl, REPL_QDESCR* pqd);
void Repl_quorum_check(REPL_STATE* prepl, REPL_QDESCR* pqd);
void Repl_quorum_status(REPL_STATE* prepl, REPL_QDESCR* pqd);
int Repl_quorum_touch_replicas(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_OBJ_HDR* ptouch, ULONG len,
                               ULONG cslot);
PROT_CONN* Repl_slot_conn(REPL_STATE* prepl, REPL_RSTATE* prs, ULONG cslot);
int Repl_quorum_ping(REPL_STATE* prepl, REPL_QDESCR* pqd);
int Repl_prot_test(REPL_STATE* prepl, ULONG rem_host, USHORT rem_svr_port);

// ---- membership ---------------------------------------------------------------------------------------
void Repl_set_nbors(REPL_STATE* prepl, ULONG s0_host, USHORT s0_port, ULONG p0_host, USHORT p0_port);
void Repl_fail_host(REPL_STATE* prepl, ULONG host_id, USHORT svr_port);
void Repl_leave_host(REPL_STATE* prepl, ULONG host_id, USHORT svr_port);
void Repl_leave_local(REPL_STATE* prepl);
void Repl_notify_stopping(REPL_STATE* prepl, ULONG host_id, USHORT svr_port);
int Repl_join_local(REPL_STATE* prepl);
BOOLEAN Repl_heal_pending(REPL_STATE* prepl);
// Called by the partition timer at every check: the create replies, activate and remove messages the
// transport failed (records marked resend) are sent again by the membership thread, after the failed-host
// requests queued before, so that a record a failure cleared is left alone.
void Repl_resend_failed(REPL_STATE* prepl);

// Thread entries.
void* Repl_rcvr(void* arg);
void* Repl_worker(void* arg);
void* Repl_memb_hdlr(void* arg);
void* Repl_add_worker(void* arg);

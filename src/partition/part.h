// part: the partition layer. It knows, for the 1024 partitions of the store, which host masters each one and
// which ones this host holds, carries every object request to its partition's master (locally or over the
// peer transport on modules 3, 4 and 5), runs the requests of a partition one update at a time at the master,
// keeps host descriptors with their host information and master claims, places partitions on hosts by
// capacity and applies the placement. It embeds the replication layer, which embeds the peer transport.
//
// The layers above fill two registrations: the partition event callback given to Part_init (the request
// service: it applies updates, answers reads, creates and drops partition stores, supplies state) and the
// management callback of Part_mgt_cb_init (server management: readiness, load balancing, leave).
//
// Lock order: a request descriptor's or a partition descriptor's lock before the state lock; the host-table
// lock alone. Events are raised with no partition-layer lock held.
#pragma once

#include "partition/part_hdr.h"
#include "partition/repl.h"

// ---- codes and constants ------------------------------------------------------------------------------
#define PART_STATE_CODE 0xA5A50601u
#define PART_PDESCR_CODE 0xA5A50602u
#define PART_HDESCR_CODE 0xA5A50604u
#define PART_RDESCR_CODE 0xA5A50605u
#define PART_MSGBUF_CODE 0xA5A50607u
#define PART_SLRES_CODE 0xA5A50608u

#define PART_DEF_MAXPART 1024u
#define PART_NHASH 256u
#define PART_TICK_MS 500u
#define PART_REQ_DEADLINE_TICKS 2u
#define PART_CHECK_TICKS 4u      // ready checks every fourth tick
#define PART_NOT_RDY_LIMIT 20u   // a local master counts as not ready after more checks than this
#define PART_NO_MASTER_LIMIT 40u // a partition counts as missing after more checks than this
#define PART_RESTART_CHECKS 60u  // failed checks before "not ready too long"
#define PART_MAX_MOVING 10u
// Requests a host keeps for a partition it is about to master (a move's target whose move request is still
// on its way), and for how many ticks at most.
#define PART_MAX_EARLY 32u
#define PART_EARLY_TICKS 4u
#define MGTI_MIN_REBAL_MAX 1u
#define MGTI_MAX_REBAL_MAX 255u

// Request results in the header's result word.
#define PART_RES_REINIT (-101)  // the partition layer was re-initialised
#define PART_RES_REFUSED (-102) // an update with the option flag met disabled create requests
#define PART_RES_LOST (-103)    // a local-only request lost its local master
#define PART_RES_BAD_REQ                                                                                     \
    (-104) // a request this layer cannot carry (partition, length or ticket out of range)

// A request whose requester gave up on it (its client's connection closed) and that this layer dropped
// instead of sending it again or running it later: run late, it would undo what the client did since.
#define PART_RES_ABANDONED (-106)

// The request header's reserved word, as the request service sets it once the client of a request has gone
// (PART_REQ_ABANDONED); it never leaves this host set, because an abandoned request is not sent again.
#define PART_REQ_ABANDONED 1u

// Marks the request of header h abandoned by its requester (any thread, no lock).
void Part_abandon_req(PART_USER_HDR* h);

// What the request service answers to event 6 when its store could not take a replicated update: this
// replica then does not count as holding it.
#define PART_APPLY_NOT_HELD (-105)

// Results of Part_access_ext.
#define PART_ACCESS_OK 1
#define PART_ACCESS_NOT_LOCAL (-2) // local-only request and no local master
#define PART_ACCESS_BAD (-3)       // partition at or above 1024, header too short, or an invalid ticket

// Request descriptor status.
#define PART_REQ_QUEUED 1u
#define PART_REQ_SENDING 2u
#define PART_REQ_SEND_DONE 3u
#define PART_REQ_PENDING 4u

// Worker requests.
#define PART_PREQ_REROUTE 1u
#define PART_PREQ_FLUSHALL 2u

// Partition events (PART_EVT codes).
enum PART_EVT_CODE {
    PART_EVT_STORE_CREATED = 1,
    PART_EVT_STORE_REMOVED = 2,
    PART_EVT_APPLY_LOCAL = 3,
    PART_EVT_APPLY_REQ_REPLICA = 4,
    PART_EVT_APPLY_REMOTE = 5,
    PART_EVT_APPLY_REPLICA = 6,
    PART_EVT_READ_LOCAL = 7,
    PART_EVT_READ_REMOTE = 8,
    PART_EVT_SUPPLY_STATE = 9,
    PART_EVT_SUPPLY_FULL = 10,
    PART_EVT_STATE_OBJ = 11,
    PART_EVT_HDR_RELEASED = 12,
    PART_EVT_UPD_DONE = 15,
    PART_EVT_READ_RPY = 16,
    PART_EVT_STREAM_END = 17,
    PART_EVT_REQ_ARRIVED = 18,
    PART_EVT_READ_REINIT = 19,
    PART_EVT_MASTER = 20,
    PART_EVT_MOVING = 21,
    PART_EVT_TOUCH = 22,
    PART_EVT_READ_REMOTE_OPT = 23,
    PART_EVT_READ_LOCAL_OPT = 24,
    PART_EVT_SIGNAL = 25,
    PART_EVT_STATE_DONE = 26,
    PART_EVT_REQ_ENDED = 27,
    PART_EVT_NOT_READY = 28,
    PART_EVT_READY = 29,
    // Before the master sends a lock request on to its replicas: the request service answers, from the
    // master's own copy, 1 when the lock may be taken (or the store decides it otherwise), or the refusal
    // (negative). A refused lock ends here with that result and never reaches the replicas, so every lock
    // request a replica receives is one its master grants: a replica, whose copy of an earlier lock lapses
    // on its own lock clock, follows it instead of deciding it again. Raised as well before an update
    // without a ticket goes on: the request service may record in the request, from the master's copy,
    // whether the update keeps the object's lock, for every host to apply.
    PART_EVT_DECIDE_LOCK = 30,
};

// Management notifications (PART_MGT_EVT).
enum PART_MGT_EVT {
    PART_MGT_LEAVE_DONE = 1,
    PART_MGT_REBAL_DONE = 2,
    PART_MGT_REBAL_DONE_NOCAP = 3,
    PART_MGT_NOT_READY = 4,
    PART_MGT_READY = 5,
    PART_MGT_NOT_READY_LONG = 6,
};

struct PART_STATE;
struct PART_PDESCR;
struct PART_RDESCR;

// The partition event callback (the request service's): (user, descriptor or null, code, partition, value,
// header or null, length (a stream number for events 9, 10 and 17), extra) -> the result of applying an
// update for events 3 and 5.
typedef int (*PART_EVT_FUNCP)(void* user, PART_PDESCR* ppd, int code, ULONG partno, REPL_UID value,
                              PART_USER_HDR* phdr, ULONG len, uintptr_t extra);
// The management callback (server management's): (user, PART_MGT_EVT code, 0, 0).
typedef void (*PART_MGT_FUNCP)(void* user, int code, int a, int b);

// ---- records ------------------------------------------------------------------------------------------
struct PART_HDESCR {
    LINK link; // host list or free queue
    ULONG code;
    LINK hlink; // hash chain
    UCHAR cleared;
    THREADSPINL slock; // id 605
    PROT_CONN* pconn[PROT_DEF_NUM_CSLOTS];
    PART_HINFO info;
};

// A received update this host completed as its partition's master: what a copy of the same request (sent
// again by the requester's timer while the first was on its way) is answered with.
struct PART_DONE_REC {
    ULONG src_host, rpepoch, req_id;
    ULONGLONG req_ref;
    LONG result;
    REPL_UID update_id;
};
// Copies of a request can reach a slowed master long after the first run, behind many later updates of the
// partition; what it remembers must reach back past those. Held apart from the descriptor, and only by a
// master that completes updates from other hosts.
#define PART_NDONE 512u
struct PART_DONE_RING {
    PART_DONE_REC rec[PART_NDONE]; // oldest overwritten first
    ULONG n;                       // completions recorded so far (the next goes to n % PART_NDONE)
};

struct PART_PDESCR {
    LINK link;  // list in use or free queue
    LINK wlink; // worker queue
    ULONG code;
    ULONG partno;
    REPL_UID update_id;
    ULONG work_req;
    UCHAR master, paused, moving, ready, busy, read_busy, part_busy, flushing, in_mastmap, remove_pending,
        not_rdy_reported;
    // A quorum-ready event came in while an update was under way (part_evt.cpp): applied when it ends.
    UCHAR ready_late;
    ULONG not_rdy_ct;
    PART_RDESCR* worker_req;
    REPL_QDESCR* pqd;
    THREADSPINL slock; // id 604, names the state lock as its child
    PART_RDESCR* pread_req;
    PART_RDESCR* pupd_req;
    QUEUE reqq;
    void* cookie;
    PART_DONE_RING* done; // the last received updates completed here (NULL until the first)
    // Requests that reached this host as the partition's master before it became master here (its move
    // request overtaken), in arrival order with the tick each came: run when the partition becomes master
    // here, dropped after PART_EARLY_TICKS (their requesters' timers send them again).
    PART_USER_HDR* early[PART_MAX_EARLY];
    ULONG early_tick[PART_MAX_EARLY];
    ULONG nearly;
};

struct PART_RDESCR {
    LINK link; // a partition's reqq or the timer queue
    ULONG code;
    PART_USER_HDR* preq;
    PART_PDESCR* ppd; // the partition descriptor an update ran under
    PROT_SNDMSG* psndmsg;
    UCHAR received, need_reply, need_update, reroute, was_term, lcl_only;
    ULONG status;
    ULONG targ_host;
    USHORT targ_epoch;
    ULONG deadline;
    ULONG instance_id;
    ULONG last_act;
    ULONG last_tick;
    ULONG wait_ct;
    ULONG req_id;
    ULONG rq_rpepoch, rq_partno, rq_src_host;
    ULONGLONG rq_ref;
    LONG apply_result;
    uintptr_t apply_extra;
    ULONG slri;
    THREADSPINL slock; // id 603, names the state lock as its child
    ULONG tbl_index;
    volatile ULONG tbl_gen;
};

struct PART_MSGBUF {
    LINK link;
    ULONG code;
    PART_USER_HDR hdr;
};

struct PART_SLRES {
    ULONG code;
    ULONG index;
    PART_STATE* ppart;
    THREADSPINL slock; // id 606
    QUEUE freeq;
};

#define PART_NPOOL_PDESCR 32u
#define PART_NPOOL_HDESCR 16u
#define PART_NPOOL_MSGBUF 32u

struct PART_STATE {
    ULONG code;
    UCHAR initialised;
    ULONG host_id;
    ULONG svr_port;
    ULONG epoch;
    ULONG tick;
    ULONG nmsgbuf;
    ULONG npdescr;
    ULONG nrdescr;
    ULONG nhdescr;
    ULONG nmoving;
    ULONG nearly; // requests kept by partition descriptors for their mastership (atomic)
    ULONG totpart;
    ULONG totcap;
    ULONG instance_ctr;
    ULONG access_retries;
    ULONG nrebal_epoch;
    ULONG rebal_max;
    ULONG nslr;
    PART_EVT_FUNCP evt_cb_funcp;
    void* evt_user;
    PART_MGT_FUNCP mgt_cb_funcp;
    void* mgt_user;
    UCHAR joined, leaving, lcl_chg, rebal_actv, rebal_permitted, create_disabled, all_ready, stopping,
        rebal_throttle;
    ULONG mem_in_use;
    ULONG s0_host;
    USHORT s0_port;
    ULONG p0_host;
    USHORT p0_port;
    ULONG nreplicas;
    PART_HDESCR lcl_hdescr;
    THREADSPINL slock;  // id 601
    THREADSPINL hslock; // id 602
    QUEUE timerq, pdescr_inuse, free_pdescrq, hostq, free_hdescrq, unusedq, free_msgbufq;
    QUEUE hhash[PART_NHASH];
    BLOCKQ workq;
    PART_PDESCR pd_pool[PART_NPOOL_PDESCR];
    PART_HDESCR hd_pool[PART_NPOOL_HDESCR];
    PART_MSGBUF mb_pool[PART_NPOOL_MSGBUF];
    // Per-partition tables.
    volatile ULONGLONG pdescr_tbl[PART_DEF_MAXPART];
    volatile ULONGLONG mastmap[PART_DEF_MAXPART]; // tagged: a local PART_PDESCR or a remote PART_HDESCR
    PART_HDESCR* claims[PART_DEF_MAXPART];
    ULONG targhost[PART_DEF_MAXPART];
    ULONG nbor_host[PART_DEF_MAXPART];
    USHORT targ_port[PART_DEF_MAXPART];
    ULONG move_host[PART_DEF_MAXPART];
    ULONG nomst_ct[PART_DEF_MAXPART];
    PART_SLRES* pslres;
    Part_handle_table<PART_RDESCR>* rd_tbl; // every request descriptor ever made, by reference index
    THREADID thrd_timer, thrd_worker;
    ULONG tick_ms; // PART_TICK_MS; tests shorten it
    // Partitions whose master became known or changed since the timer last looked (bits set atomically):
    // their waiting requests are retried at once rather than at their next look; due_event wakes the timer.
    ULONG due_map[PART_DEF_MAPVECSZ];
    THREADEVENT due_event;
    ULONG max_not_rdy_ct, max_not_rdy_part;
    REPL_STATE repl;
    PROT_STATE* pprot;
    COMM_STATE* pcomm;
};

// The connection slot of a partition (process-wide, drawn once).
extern UCHAR part_cslot_map[PART_DEF_MAXPART];

// ---- state and descriptors ----------------------------------------------------------------------------
int Part_init(PART_STATE* ppart, COMM_STATE* pcomm, ULONG host_id, ULONG svr_port, PART_EVT_FUNCP evt_funcp,
              void* user, ULONG rebal_max);
void Part_cleanup(PART_STATE* ppart);
void Part_reinit(PART_STATE* ppart);
void Part_chg_host(PART_STATE* ppart, ULONG host_id, ULONG svr_port);
void Part_mgt_cb_init(PART_STATE* ppart, PART_MGT_FUNCP func, void* user);
int Part_set_part_cookie(PART_STATE* ppart, PART_PDESCR* ppd, void* cookie);
void Part_create_part(PART_STATE* ppart, ULONG start_part, ULONG npart);
void Part_info(PART_STATE* ppart);
void Part_log_stats(PART_STATE* ppart);
void Part_print_hosts(PART_STATE* ppart);
void Part_debug(PART_STATE* ppart, UCHAR verbose);
void Part_disp_msg(PART_USER_HDR* phdr);
PART_PDESCR* Part_pdescr_lookup(PART_STATE* ppart, ULONG partno);

// ---- routing and delivery -----------------------------------------------------------------------------
int Part_access_ext(PART_STATE* ppart, ULONG partno, UCHAR lcl_only, UCHAR is_update, UCHAR option,
                    uintptr_t cookie, PART_USER_HDR* preq, ULONG len);
int Part_access(PART_STATE* ppart, ULONG partno, UCHAR is_update, UCHAR option, uintptr_t cookie,
                PART_USER_HDR* preq, ULONG len);
void Part_hdl_rcv_cb(void* user, PROT_RCVMSG* prcvmsg);
void Part_hdl_snd_cb(void* user, PROT_SNDMSG* psndmsg);
void Part_supply_read_data(PART_STATE* ppart, PART_PDESCR* ppd, REPL_UID value, LONG result,
                           PART_USER_HDR* pdata, ULONG len);
int Part_supply_state(PART_STATE* ppart, PART_PDESCR* ppd, ULONG stream, REPL_UID update_id, ULONG access_id,
                      ULONGLONG update_index, ULONG num_objs, ULONG extra, ULONG meta2, UCHAR last,
                      PART_USER_HDR* phdr, ULONG len, ULONGLONG timer_info, UCHAR final);
int Part_touch_replicas(PART_STATE* ppart, PART_PDESCR* ppd, PART_USER_HDR* phdr, ULONG len);
int Part_notify_state_received(PART_STATE* ppart, PART_PDESCR* ppd, REPL_UID update_id);
// A state transfer of the partition that cannot go on for lack of memory: as its sender on stream (a
// replica slot), or as its receiver (stream ignored). The transfer is failed and the replica is created
// again later.
int Part_state_supply_failed(PART_STATE* ppart, PART_PDESCR* ppd, ULONG stream);
int Part_notify_state_failed(PART_STATE* ppart, PART_PDESCR* ppd, bool kept_all = false);
int Part_signal_host(PART_STATE* ppart, ULONG host_id, PART_USER_HDR* puser_hdr);
void Part_disable_create_req(PART_STATE* ppart);
void Part_enable_create_req(PART_STATE* ppart);
// What the receive callback does with a partition message a peer sent (a pure check of the bytes).
enum PART_RCV_ACTION {
    PART_RCV_DROP = 0,    // malformed or of no known type
    PART_RCV_REQUEST = 1, // an update or read request to serve or queue
    PART_RCV_REPLY = 2,   // an update or read reply, subject to the stale-reply rule
    PART_RCV_SIGNAL = 3,
    PART_RCV_REFUSE = 4, // a request this layer cannot carry: answered with -104
};
PART_RCV_ACTION Part_rcv_check(const PART_USER_HDR* h, ULONG len, bool has_conn);
// The received peer message that carries a header (inline or behind its contiguous body).
PROT_RCVMSG* Part_hdr_rcvmsg(PART_USER_HDR* phdr);

// ---- events -------------------------------------------------------------------------------------------
int Part_hdl_q_cb(void* user, REPL_QDESCR* pqd, int kind, REPL_UID value, void* phdr, ULONG len, void* pout);
void Part_hdl_evt_cb(void* user, void* unused, int kind);

// ---- timer --------------------------------------------------------------------------------------------
void* Part_timer(void* arg);
void Part_set_mem_in_use(PART_STATE* ppart, ULONG mb);
void Part_set_nrebal_epoch(PART_STATE* ppart, ULONG n);
void Part_set_capacity(PART_STATE* ppart, ULONG cap);
ULONG Part_get_capacity(PART_STATE* ppart);
ULONG Part_get_load(PART_STATE* ppart);
UCHAR Part_all_ready(PART_STATE* ppart);
void Part_set_rebal_throttle(PART_STATE* ppart, UCHAR on);

// ---- hosts --------------------------------------------------------------------------------------------
void Part_get_lcl_hinfo(PART_STATE* ppart, PART_HINFO* phinfo, ULONG* movelist);
int Part_get_hinfo(PART_STATE* ppart, PART_HDESCR* phd_hint, ULONG rem_host, PART_HINFO* phinfo);
PART_HDESCR* Part_update_host(PART_STATE* ppart, PART_HDESCR* phd_hint, ULONG rem_host, ULONG int_port,
                              PART_HINFO* pinfo);
void Part_update_load_data(PART_STATE* ppart, PART_HDESCR* phd, ULONG rem_host, PART_HINFO* pinfo);
void Part_remove_host(PART_STATE* ppart, PART_HDESCR* phd, ULONG rem_host, UCHAR is_leaver);
void Part_clear_host(PART_STATE* ppart, PART_HDESCR* phd, ULONG rem_host);
PART_HDESCR* Part_hdescr_lookup(PART_STATE* ppart, ULONG host);
void Part_free_hdescr(PART_STATE* ppart, PART_HDESCR* phd);

// ---- host-part map ------------------------------------------------------------------------------------
typedef ULONG PART_HOST_MAP[PART_DEF_MAPVECSZ];
int Part_get_host_part_map(PART_STATE* ppart, ULONG* map);
ULONG Part_get_local_lowest_partno(PART_STATE* ppart);
ULONG Part_get_map_host_index(const ULONG* map, ULONG partno);
ULONG Part_get_map_partno(const ULONG* map, ULONG hindex);
ULONG Part_get_map_nhosts(const ULONG* map);
ULONG Part_get_lowest_partno(const ULONG* map);
ULONG Part_clear_lowest_partno(ULONG* map);
void Part_print_hostmap(const ULONG* map);
ULONG Part_get_pred_host_index(ULONG index);
ULONG Part_get_pred_host_mask(ULONG index);
ULONG Part_get_succ_host_mask(ULONG index, ULONG num_indexes);
ULONG Part_get_chunk_mask(PART_STATE* ppart);

// ---- placement ----------------------------------------------------------------------------------------
void Part_get_target_list(PART_STATE* ppart, const USHORT* mtree_hindex, const USHORT* mastlist,
                          const USHORT* r0list, const USHORT* r1list, const UCHAR* cap, const ULONG* misspart,
                          USHORT* targlist, USHORT* promlist, USHORT* buddylist, USHORT* nborlist,
                          ULONG* creatvec, ULONG maxrep, ULONG mtree_nhosts, ULONG nhosts);

// ---- applying the placement and membership hooks ------------------------------------------------------
ULONG Part_fix_and_rebalance(PART_STATE* ppart, const ULONG* creatvec, const USHORT* targlist,
                             const USHORT* promlist, const USHORT* buddylist, const USHORT* nborlist,
                             ULONG lcl_hindex);
void Part_notify_stopping(PART_STATE* ppart, ULONG host, ULONG port);
void Part_set_remote_master(PART_STATE* ppart, ULONG host, ULONG partno);
void Part_update_moving(PART_STATE* ppart, const ULONG* bitmap);
void Part_get_part_status(PART_STATE* ppart, ULONG* busymast, ULONG* notrdymast);
int Part_join_local(PART_STATE* ppart);
void Part_set_nbors(PART_STATE* ppart, ULONG s0_host, ULONG s0_port, ULONG p0_host, ULONG p0_port);
void Part_notify_fail_host(PART_STATE* ppart, ULONG host, ULONG port);
void Part_notify_leave_start(PART_STATE* ppart, ULONG host, ULONG port);
BOOLEAN Part_set_max_replicas(PART_STATE* ppart, ULONG count);
void Part_check_lcl_hinfo(PART_STATE* ppart);

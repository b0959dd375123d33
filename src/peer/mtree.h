// mtree: the membership tree. The daemons of one store agree on an ordered list of at most 256 member
// hosts under a membership id; index 0 is the root of a binomial spanning tree over the list indexes, along
// which heartbeats, global status, user messages and agreements travel as short messages on `mgt_port`
// (management message type 39). This header owns the tree's state, host entries, host vectors, the message
// header and subtypes, and the commit through which every change of the list is installed. The peer
// transport asks the tree which hosts are members before it talks to them.
#pragma once

#include "common/comm.h"
#include "common/sys_util.h"
#include "mgtcli/mgt_msg.h"

#define MTREE_STATE_CODE 0xA5A51101u
#define MTREE_MSG_CODE 0xA5A50C02u // management header code on membership-tree messages
#define MTREE_MSG_VERSION 200u
// The highest membership epoch an agreement may carry. Epochs are the root's clock in seconds (and one
// above the last when the clock stands still), so this is reached only in 2106; a peer naming a higher one
// would leave no newer epoch for the next membership and make the counter wrap to the invalid 0.
#define MTREE_MAX_EPOCH 0xFFFF0000u
#define MGTMSG_MTREE_MSG 39u

#define MTREE_MAX_HOSTS 256u
#define MTREE_NULL_HINDEX 256u
#define MTREE_MAX_SUCC 255u
#define MTREE_FREE_SUCC 255u // succ_hindex of a free successor slot
#define MTREE_MAX_MSGLEN 100000u
#define MTREE_MAX_TOUT 5000u
#define MTREE_MIN_MAX_NMISSING 10u
#define MTREE_MAX_MAX_NMISSING 100u
#define MTREE_DEF_HVECSZ 4u
#define MTREE_DEF_CONN_RETRIES 50u
#define MTREE_NULL_ID 0ull
#define MTREE_INIT_SEQNO 0xFFFFFFF0u
#ifndef MGTI_MAX_NET_PERF_FACTOR
#define MGTI_MAX_NET_PERF_FACTOR 255u
#endif

// Error values carried in management replies.
#define MGTI_ERR_MTREE_MIN 200
#define MTREE_ERR_NOT_IDLE 200
#define MTREE_ERR_NOT_CONNECTED 201
#define MTREE_ERR_DISABLED 202
#define MGTI_ERR_MTREE_COMM 203
#define MTREE_ERR_RETRIES 204
#define MTREE_ERR_NOMEM 206
#define MGTI_ERR_MTREE_MAX 206

// Tree states.
#define MTREE_IDLE 0u
#define MTREE_CONNECTING 1u
#define MTREE_CONNECTED 2u

// Message subtypes.
#define MTREE_MSG_NULL 0u
#define MTREE_MSG_AGMT 1u
#define MTREE_MSG_USER 3u
#define MTREE_MSG_MCAST_MAX 3u
#define MTREE_MSG_STATUS 11u
#define MTREE_MSG_GLOBSTAT 12u
#define MTREE_MSG_ROOT_REQ 14u
#define MTREE_MSG_ROOT_RPY 15u
#define MTREE_MSG_CONN_REQ 16u
#define MTREE_MSG_DISCONN_REQ 17u
#define MTREE_MSG_DISCONN_RPY 18u
#define MTREE_MSG_PROMOTE_REQ 19u
#define MTREE_MSG_PROMOTE_RPY 20u
#define MTREE_MSG_PING_REQ 21u
#define MTREE_MSG_PING_RPY 22u
#define MTREE_MSG_STATUS_LATE 23u
#define MTREE_MSG_MAX 23u

// Allocation origins.
#define MTREE_ORIGIN_MCAST 32
#define MTREE_ORIGIN_BOOTSTRAP 33
#define MTREE_ORIGIN_USERMSG 34
#define MTREE_ORIGIN_USERSTAT 35
#define MTREE_ORIGIN_GLOBSTAT 36
#define MTREE_ORIGIN_BOOTSTRAP2 37

// Events of the user callback.
enum MTREE_CB_EVENT {
    MTREE_CB_REQ_LOCAL_STAT = 1,
    MTREE_CB_MERGE_STAT = 2,
    MTREE_CB_REQ_GLOB_STAT = 3,
    MTREE_CB_GLOB_STAT = 4,
    MTREE_CB_AGMT = 5,
    MTREE_CB_USER_MSG = 6,
    MTREE_CB_OTHER_GROUP = 7,
    MTREE_CB_NPF_ADVICE = 8,
};
typedef void (*MTREE_CB_FUNCP)(void* user_data, int event, void* data, ULONG data_len, void* out_ptr,
                               void* out_len);

// ---- wire records ---------------------------------------------------------------------------------------
typedef struct MTREE_HOST_ENTRY {
    ULONG host_id;
    ULONG gateway_ip; // -1: the host's own id; 0: no gateway
    ULONG last_seqno; // last user-message sequence number accepted from this host
    USHORT int_port;
    USHORT svr_port;
    USHORT secure_svr_port;
    USHORT epoch16; // low 16 bits of the host's peer-transport epoch
} MTREE_HOST_ENTRY;
static_assert(sizeof(MTREE_HOST_ENTRY) == 20);
static_assert(offsetof(MTREE_HOST_ENTRY, gateway_ip) == 4 && offsetof(MTREE_HOST_ENTRY, last_seqno) == 8);
static_assert(offsetof(MTREE_HOST_ENTRY, int_port) == 12 && offsetof(MTREE_HOST_ENTRY, svr_port) == 14);
static_assert(offsetof(MTREE_HOST_ENTRY, secure_svr_port) == 16 && offsetof(MTREE_HOST_ENTRY, epoch16) == 18);

typedef struct MTREE_TREE_STATUS {
    ULONGLONG id;
    ULONGLONG hvec[MTREE_DEF_HVECSZ];
    ULONGLONG stable_hvec[MTREE_DEF_HVECSZ];
    ULONGLONG missing_hvec[MTREE_DEF_HVECSZ];
} MTREE_TREE_STATUS;
static_assert(sizeof(MTREE_TREE_STATUS) == 104);
static_assert(offsetof(MTREE_TREE_STATUS, hvec) == 8 && offsetof(MTREE_TREE_STATUS, stable_hvec) == 40);
static_assert(offsetof(MTREE_TREE_STATUS, missing_hvec) == 72);

typedef struct MTREE_GROUP_DESCR {
    ULONGLONG id;
    ULONG nhosts;
    ULONG group_param;
    UCHAR reserved[8];
} MTREE_GROUP_DESCR;
static_assert(sizeof(MTREE_GROUP_DESCR) == 24);
static_assert(offsetof(MTREE_GROUP_DESCR, nhosts) == 8 && offsetof(MTREE_GROUP_DESCR, group_param) == 12);

// The 48-byte management message header (mgtcli/mgt_msg.h); tree messages carry MTREE_MSG_CODE.
typedef MGTMSG_HDR MTREE_MSGHDR;
static_assert(sizeof(MTREE_MSGHDR) == 48);
static_assert(offsetof(MTREE_MSGHDR, src_host) == 8 && offsetof(MTREE_MSGHDR, reserved0) == 12);
static_assert(offsetof(MTREE_MSGHDR, word16) == 16 && offsetof(MTREE_MSGHDR, msg_type) == 20);
static_assert(offsetof(MTREE_MSGHDR, msg_subtype) == 24 && offsetof(MTREE_MSGHDR, param) == 28);
static_assert(offsetof(MTREE_MSGHDR, param2) == 32 && offsetof(MTREE_MSGHDR, word36) == 36);
static_assert(offsetof(MTREE_MSGHDR, word40) == 40 && offsetof(MTREE_MSGHDR, len) == 44);

// ---- state ----------------------------------------------------------------------------------------------
typedef struct MTREE_SUCC {
    ULONG succ_hindex; // list index of the successor; MTREE_FREE_SUCC when free
    ULONG succ_tick;
    ULONG succ_tick_limit; // always 1
    ULONG succ_ontime;
    ULONG succ_nmissing;
    ULONG succ_ustat_len;
    void* succ_puser_stat; // its last user status (the tree's)
    UCHAR succ_heard, succ_has_stat, succ_stable, succ_missing;
    COMM_HDL succ_hdl;  // global status to it
    COMM_HDL succ_mhdl; // multicast to it
    COMM_HDL succ_rhdl; // the connection its statuses last came on
    UCHAR succ_rlost;   // that connection ended and no status came since
    MTREE_TREE_STATUS succ_tstat;
} MTREE_SUCC;

// The peer transport's view of who may talk to it: every member of the agreed list and, while this host is
// joining, the bootstrap hosts it joins through. Rebuilt under state_lock at every change (mtree_peers.cpp)
// and read without a lock under a sequence counter, so that heartbeats and commits never stall the data path.
#define MTREE_PEER_SLOTS 512u // open addressing over at most 256 hosts: probes stay short
typedef struct MTREE_PEER {
    ULONG host_id;   // 0: free slot
    USHORT int_port; // the port its frames come from
    USHORT epoch16;  // low 16 bits of its daemon's start time; 0 when unknown
    UCHAR member;    // a member of the agreed list (else a bootstrap host of a joining host)
    UCHAR reserved[3];
} MTREE_PEER;

#define MTREE_MAX_DEPARTED 8u // hosts remembered after they left the list
typedef struct MTREE_STATE {
    ULONG code;
    UCHAR running, enabled, glob_stat_owned, is_root, pred_missing, stable, npf_advice;
    USHORT mgt_port;
    ULONG host_id;
    ULONG lowest_connector;
    ULONG state;
    ULONG local_hindex;
    ULONG pred_search_hindex;
    ULONG nhosts;
    ULONG nsucc;
    ULONG ntree_succ;
    ULONG nbootstrap;
    ULONG pred_hindex;
    ULONG pred_tick;
    ULONG pred_tick_limit;
    ULONG pred_nmissing;
    ULONG next_seqno;
    UCHAR pred_heard;
    COMM_HDL pred_hdl;
    COMM_HDL root_hdl;
    ULONG epoch;
    ULONG hb_tout;
    ULONG hb_tout_cur;
    ULONG user_stat_len;
    ULONG glob_stat_len;
    ULONG group_param;
    ULONG max_missing;
    ULONG max_delay;
    ULONG net_perf_factor;
    ULONG rec_npf;
    ULONG comm_tout;
    ULONG status_ticks;
    ULONG prot_epoch;
    MTREE_CB_FUNCP user_cb_funcp;
    void* user_data;
    void* puser_stat;
    void* pglob_stat;
    ULONG* pbootstrap_hlist;
    ULONGLONG id;
    ULONGLONG prev_id;
    ULONGLONG last_agmt_id;
    MTREE_HOST_ENTRY local_entry;
    THREADSPINL state_lock;
    THREADSPINL send_lock;
    THREADEVENT connect_event;
    THREADLOCK mcast_lock;
    THREADLOCK cb_lock;
    BLOCKQ treeq;
    BLOCKQ userq;
    THREADID tid_timeout, tid_checker, tid_mcast_sndr, tid_umcast_sndr;
    MTREE_HOST_ENTRY mast_hlist[MTREE_MAX_HOSTS];
    MTREE_SUCC succ[MTREE_MAX_SUCC];
    COMM_STATE* pcomm;
    ULONG peers_seq; // odd while the snapshot is being rebuilt
    MTREE_PEER peers[MTREE_PEER_SLOTS];
    // Heartbeat (mtree_heartbeat.cpp), all under state_lock.
    ULONG missing_ticks;        // ticks of an acting root with hosts missing
    ULONG search_ticks;         // ticks since the substitute search failed
    UCHAR search_failed;        // no substitute predecessor answered for membership search_failed_id
    ULONGLONG search_failed_id; // the membership the failed search was made for
    UCHAR pred_conn_failed;     // the last status did not reach the predecessor: the next tick starts at once
    UCHAR status_late;          // the next status goes as subtype 23
    UCHAR glob_busy;            // a global status is being computed at the root
    UCHAR hosts_missing;        // some host this host accounts for was missing at the last tick
    ULONG settle_ticks;         // ticks left after a stalled heartbeat before this host counts as stable
    ULONGLONG last_tick_ms;     // steady clock (ms) of the last tick; 0 before the first
    // Other-group detection (mtree_checker.cpp).
    ULONG chk_wakeups;                 // wake-ups since the last advice
    ULONG chk_pos;                     // bootstrap position probed last
    ULONGLONG chk_reported_id;         // the other group reported last
    ULONGLONG chk_reported_for;        // this group's membership when it was reported
    volatile ULONG umcast_given_up;    // user messages dropped because this host left the group
    volatile ULONG umcast_own_pending; // this host's own user messages queued and not yet sent or given up
    // Hosts that left the list lately, with the time they left (steady clock, ms), under state_lock: a
    // leaver's own user messages, written before it left, may be read here after the list has dropped it.
    struct {
        ULONG host_id;
        ULONGLONG left_ms;
    } departed[MTREE_MAX_DEPARTED];
    ULONG departed_next;
} MTREE_STATE;

// ---- interface ------------------------------------------------------------------------------------------
void Mtree_init(MTREE_STATE* ptree, ULONG host_id, ULONG gateway_ip, ULONG int_port, ULONG svr_port,
                ULONG mgt_port, ULONG secure_svr_port, BOOLEAN enabled, MTREE_CB_FUNCP user_cb,
                void* user_data, ULONG hb_tout, ULONG prot_epoch, COMM_STATE* pcomm);
void Mtree_cleanup(MTREE_STATE* ptree);
ULONG Mtree_get_host_info(MTREE_STATE* ptree, ULONG index, ULONG* psvr_port, ULONG* pint_port,
                          ULONG* pgateway_ip, ULONG* psecure_svr_port);
ULONG Mtree_get_host_index(MTREE_STATE* ptree, ULONG host_id);
int Mtree_update_hlist(MTREE_STATE* ptree, const ULONG* hlist, ULONG count);
void Mtree_set_group_param(MTREE_STATE* ptree, ULONG value);
void Mtree_set_params(MTREE_STATE* ptree, ULONG net_perf_factor);
void Mtree_log_stats(MTREE_STATE* ptree);
void Mtree_init_hdr(MTREE_STATE* ptree, MTREE_MSGHDR* phdr, ULONG subtype, ULONG len);
// Handles one membership-tree message whose 48-byte header the management listener has read from hdl (an
// accepted connection). A message sent straight to this host is taken only when the TCP peer's address is
// the header's src_host; an agreement only from this host's predecessor in the list it carries, a user
// message only from a member.
// 1: the connection stays open for the next message; anything else: the tree has closed the connection.
int Mtree_receive(MTREE_STATE* ptree, COMM_HDL hdl, MTREE_MSGHDR* phdr);
// The receiver of membership messages tells the tree that a connection it handed to Mtree_receive ended
// (read end or error), before it closes it: a successor whose statuses came on it is counted missing from
// the next silent tick on as fast as a predecessor that cannot be reached, not only after its missed
// intervals.
void Mtree_conn_ended(MTREE_STATE* ptree, COMM_HDL hdl);
BOOLEAN Mtree_host_bit_is_set(const ULONGLONG* hvec, ULONG index);
void Mtree_set_host_bit(ULONGLONG* hvec, ULONG index);
COMM_HDL Mtree_connect_host(MTREE_STATE* ptree, ULONG host_id);
int Mtree_send_request(MTREE_STATE* ptree, MTREE_MSGHDR* phdr, const void* body, COMM_HDL* phdl,
                       ULONG host_id);

// Commit and new memberships.
int Mtree_commit(MTREE_STATE* ptree, ULONG epoch, const MTREE_HOST_ENTRY* hlist, ULONG count);
void Mtree_create_new_membership(MTREE_STATE* ptree, const MTREE_HOST_ENTRY* hlist, ULONG count);
void Cleanup_hlist(MTREE_STATE* ptree);

// Joining and leaving (mtree_join.cpp). Mtree_connect: mode 1 join an existing group, 2 join or else create
// a group of one, 3 create one at once; 1 joined, 2 created, -1 with *perr 200, 202, 203 or 204.
#define MTREE_CONNECT_JOIN 1u
#define MTREE_CONNECT_OR_CREATE 2u
#define MTREE_CREATE 3u
int Mtree_connect(MTREE_STATE* ptree, const ULONG* hlist, ULONG count, ULONG mode, int* perr);
// 1 when this host has left (the tree is idle), -1 with *perr 201, 202 or 203.
int Mtree_disconnect(MTREE_STATE* ptree, int* perr);

// Tree multicast (mtree_mcast.cpp). Mtree_mcast_message: a user message (1 to 100,000 bytes) to every
// member; delivered here at once through event 6. 1, or -1 with *perr 202 or 206.
int Mtree_mcast_message(MTREE_STATE* ptree, const void* msg, ULONG len, int* perr);
int Mtree_queue_mcast(MTREE_STATE* ptree, ULONGLONG id, const MTREE_MSGHDR* phdr, const void* body,
                      UCHAR from_tree, int* perr);

// Heartbeat (mtree_heartbeat.cpp): the merged local status for membership id (event 1, then event 2 per
// successor status); 1, or -1 when the membership changed meanwhile.
int Mtree_get_local_status(MTREE_STATE* ptree, ULONGLONG id, void** pblock, ULONG* plen);

// ---- checks of received messages (mtree_msg.cpp) ---------------------------------------------------------
// Why a received header is refused before anything else is read (0: taken).
enum MTREE_HDR_FAULT {
    MTREE_HDR_OK = 0,
    MTREE_HDR_BAD = 1,     // code, version, type or a src_host of 0
    MTREE_HDR_SENDER = 2,  // a message sent straight to this host from another address than its src_host
    MTREE_HDR_SUBTYPE = 3, // a subtype no host sends
    MTREE_HDR_LEN = 4,     // a body longer than 100,000 bytes
};
MTREE_HDR_FAULT Mtree_check_hdr(const MTREE_MSGHDR* phdr, ULONG tcp_peer);
// A reply read by a requester: 48 bytes, the code, type 39, the subtype expected and version 200 or more.
BOOLEAN Mtree_reply_ok(const MTREE_MSGHDR* phdr, ULONG nread, ULONG subtype);
// An agreement's host list: 1 to 256 whole entries, no host id 0 and no host twice.
BOOLEAN Mtree_hlist_ok(const MTREE_HOST_ENTRY* hlist, ULONG len_bytes);
// Whether user message s from a sender whose last accepted number is last is a duplicate; run_known: the
// sender's list entry names the run of its daemon (a non-zero epoch16).
BOOLEAN Mtree_umsg_is_dup(ULONG last, ULONG s, BOOLEAN run_known);
// The sequence number after s: 0xFFFFFFF0 and 0xFFFFFFF1 are never used again after the first.
ULONG Mtree_next_seqno(ULONG s);

// Whether the peer transport may talk with a host: a member of the agreed list, or, while this host is
// joining, a host of its bootstrap list (through which it joins). Reads the snapshot, takes no lock.
BOOLEAN Mtree_peer_allowed(MTREE_STATE* ptree, ULONG host_id);
// The snapshot's entry of a host (a bootstrap host carries this host's own int_port, since every host of a
// store uses the same one, and no epoch); FALSE when the host is not there. Takes no lock.
BOOLEAN Mtree_peer_lookup(MTREE_STATE* ptree, ULONG host_id, MTREE_PEER* ppeer);
// Rebuilds the snapshot from the agreed list, the state and the bootstrap list; state_lock held.
void Mtree_publish_peers(MTREE_STATE* ptree);

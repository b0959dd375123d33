// mgt_svr_int: what the server-management files share among themselves: the descriptor pools, host
// descriptors, the listeners and the connection service's entry, and small helpers. Not for other modules.
#pragma once

#include <atomic>
#include <vector>

#include "server/mgt_svr.h"
#include "server/mgt_svr_event.h"

#define SVRMGT_CHECK(psvrmgt)                                                                                \
    SYS_ASSERT_TEXT((psvrmgt) != NULL && (psvrmgt)->code == SVRMGT_STATE_CODE,                               \
                    "psvrmgt != NULL && psvrmgt->code == SVRMGT_STATE_CODE")

// Queues by id (1001 to 1008).
inline QUEUE* Svrmgt_queue(SVRMGT_STATE* psvrmgt, ULONG id) {
    return &psvrmgt->queues[id - SVRMGT_Q_HOSTS];
}

// Stores a call-site number in the calling thread's progress entry and puts the previous one back at the
// end of the scope.
class Svrmgt_last_call {
public:
    explicit Svrmgt_last_call(ULONG site);
    ~Svrmgt_last_call();
    Svrmgt_last_call(const Svrmgt_last_call&) = delete;
    Svrmgt_last_call& operator=(const Svrmgt_last_call&) = delete;

private:
    uintptr_t role_;
    ULONG saved_;
};

// Sets the calling thread's role and clears its progress entry.
void Svrmgt_set_role(ULONG role);

// The first step of Svrmgt_init: the record's flags, locks, events, queues, tables and pools (no threads,
// no files, no network).
void Svrmgt_init_record(SVRMGT_STATE* psvrmgt, UCHAR networking_off, const char* path, UCHAR hypervisor);

// ---- descriptor pools (mgt_svr_pool.cpp) ----------------------------------------------------------------
void Svrmgt_pools_init(SVRMGT_STATE* psvrmgt);
SVRMGT_MSGBUF* Svrmgt_get_msgbuf(SVRMGT_STATE* psvrmgt);
void Svrmgt_free_msgbuf(SVRMGT_STATE* psvrmgt, SVRMGT_MSGBUF* pmsgbuf);
SVRMGT_CDESCR* Svrmgt_get_cdescr(SVRMGT_STATE* psvrmgt);
void Svrmgt_free_cdescr(SVRMGT_STATE* psvrmgt, SVRMGT_CDESCR* pcdescr);
// Requires arguments that name a results key or a request kind above the client library's last operation.
SVRMGT_IDESCR* Svrmgt_get_idescr(SVRMGT_STATE* psvrmgt, const void* pargs);
void Svrmgt_free_idescr(SVRMGT_STATE* psvrmgt, SVRMGT_IDESCR* pidescr);

// ---- host descriptors and membership state (mgt_svr_host.cpp) -------------------------------------------
SVRMGT_HSDESCR* Svrmgt_alloc_hsdescr(SVRMGT_STATE* psvrmgt);
void Svrmgt_init_hsdescr(SVRMGT_HSDESCR* phsdescr);
void Svrmgt_init_hstat(SVRMGT_HSTAT* phstat);
void Svrmgt_free_hsdescr(SVRMGT_STATE* psvrmgt, SVRMGT_HSDESCR* phsdescr);
SVRMGT_HSDESCR* Svrmgt_lookup_host(SVRMGT_STATE* psvrmgt, ULONG host_id);
void Svrmgt_insert_host(SVRMGT_STATE* psvrmgt, SVRMGT_HSDESCR* phsdescr);
void Svrmgt_update_status(SVRMGT_STATE* psvrmgt);
void Svrmgt_reset_membership(SVRMGT_STATE* psvrmgt);
// Whether a host is one of the store's hosts as this daemon knows them: the local host, or a host of the
// agreed host list or of the membership ring.
bool Svrmgt_is_member_addr(SVRMGT_STATE* psvrmgt, ULONG host_id);

// ---- the peer transport and inter-host requests (mgt_svr_req.cpp) ----------------------------------------
// Start-up: takes the transport's epoch, starting a transport of server management's own when the request
// service has not set psvrmgt->pprot (-1 when it cannot start); then registers module 7.
int Svrmgt_peer_init(SVRMGT_STATE* psvrmgt);
void Svrmgt_peer_register(SVRMGT_STATE* psvrmgt);
// Forks Worker, Request_sender and Pinger.
void Svrmgt_start_req_threads(SVRMGT_STATE* psvrmgt);
// Why a join (or leave) command cannot start now: a server error value, or 0 when it can. Under the lock.
ULONG Svrmgt_join_refusal(SVRMGT_STATE* psvrmgt);
ULONG Svrmgt_leave_refusal(SVRMGT_STATE* psvrmgt);
// Waits (bounded) while a Joiner runs; false when it still runs after max_ms. The trace is written once.
bool Svrmgt_wait_for_joiner(SVRMGT_STATE* psvrmgt, ULONG max_ms, const char* trace);

// ---- management listeners and TLS (mgt_svr_listen.cpp, mgt_svr_tls.cpp) ---------------------------------
void* Svr_mgt(void* popts);
int Svrmgt_ssl_start(SVRMGT_STATE* psvrmgt);
// Starts the TLS listener with the key pair already in place (start-up).
int Svrmgt_ssl_start_listener(SVRMGT_STATE* psvrmgt);
int Svrmgt_ssl_stop(SVRMGT_STATE* psvrmgt);
int Svrmgt_create_keypair(SVRMGT_STATE* psvrmgt);
// Loads the key pair files, or creates a key pair when there are none; true when one is in place.
bool Svrmgt_ensure_keypair(SVRMGT_STATE* psvrmgt);
void* Keypair_generator(void* arg);
// Closes the listening endpoints the clean-up owns (each at most once).
void Svrmgt_close_listeners(SVRMGT_STATE* psvrmgt);

// ---- host parameter records (mgt_svr_hrec.cpp) ----------------------------------------------------------
typedef struct SVRMGT_HREC_RESULT {
    int r;        // 1 applied, 2 applied and the daemon restarts after the reply, -1 refused or failed
    bool restart; // the restart follows the reply
} SVRMGT_HREC_RESULT;
// Applies a new record to the local host (the record's local-target flag is set); the record is updated
// with what was stored.
SVRMGT_HREC_RESULT Svrmgt_apply_local_hinfo(SVRMGT_STATE* psvrmgt, MGTI_HOST_INFO* precord);
// The settings that change while the daemon runs: multicast, the network performance factor, the flag byte
// and the second flag word. Under the state's lock.
void Svrmgt_apply_switches(SVRMGT_STATE* psvrmgt, const MGTI_HOST_INFO& L, const MGTI_HOST_INFO& R);
// Installs the local site name as at start-up (a changed lorn_local_name). Under the state's lock.
void Svrmgt_install_site_name(SVRMGT_STATE* psvrmgt, const char* name);

// ---- stop and restart (mgt_svr_stop.cpp) ------------------------------------------------------------------
// Completes a stop or restart that waited for a join or leave (called by the Joiner and the Leaver).
void Svrmgt_complete_stop(SVRMGT_STATE* psvrmgt);

// ---- management connection service (mgt_svr_conn.cpp) ---------------------------------------------------
void* Mgtconn_receiver(void* pcdescr);

// ---- membership (mgt_svr_memb.cpp, mgt_svr_commit.cpp, mgt_svr_status.cpp) --------------------------------
// The membership tree's callback (events MTREE_CB_EVENT 1 to 8), registered by start-up.
void Svrmgt_mtree_cb(void* user_data, int event, void* data, ULONG data_len, void* out_ptr, void* out_len);
// Events 1 to 4: the status exchange.
void Svrmgt_status_cb(SVRMGT_STATE* ps, int event, void* data, ULONG len, void* out_ptr, void* out_len);
// The root's global status from the merged status of the whole tree (status exchange event 3).
struct SVRMGT_MRGSTAT;
struct SVRMGT_GLOBSTAT;
SVRMGT_GLOBSTAT* Svrmgt_get_global_status(SVRMGT_STATE* ps, const SVRMGT_MRGSTAT* m);
// Runs for every agreed host list of the tree, and with none (mtree_id 0) after leaving the tree.
void Svrmgt_cleanup_inactive_descrs(SVRMGT_STATE* ps, ULONGLONG mtree_id, const MTREE_HOST_ENTRY* hl,
                                    ULONG n);
struct SVRMGT_MCAST_HDR;
void Svrmgt_init_mcast_hdr(SVRMGT_STATE* ps, SVRMGT_MCAST_HDR* h, ULONG msg_type);
// Multicasts a management message to every member (the sender receives it too); 1, or the tree's error
// value after the trace fail_trace (one %d).
int Svrmgt_mcast(SVRMGT_STATE* ps, const void* msg, ULONG len, const char* fail_trace);
// Whether a block the tree hands to the user-message callback is the one this thread is multicasting.
bool Svrmgt_is_own_mcast(const void* data);
// The root's agreement multicast (elsewhere traced and not sent).
void Svrmgt_send_agmt(SVRMGT_STATE* ps, UCHAR missing, ULONG last_lvr, ULONG njoin,
                      const ULONGLONG* join_vec);
// The commit: the same computation on every host for every change of the ring.
void Svrmgt_set_new_membership(SVRMGT_STATE* ps, UCHAR is_root, UCHAR missing, ULONG last_lvr,
                               const ULONGLONG* join_vec, bool* pchanged);
// The local host's partition neighbours once the leaver is off the ring, handed to the partition layer;
// set false when nothing is handed over (the leaver is no neighbour, or this host, and set_always is 0).
struct SVRMGT_NBORS {
    bool set;
    ULONG p0, s0;
    USHORT p0_port, s0_port;
};
SVRMGT_NBORS Svrmgt_set_nbors(SVRMGT_STATE* ps, ULONG leaver, UCHAR set_always);
// The same links, computed only (nothing handed over).
SVRMGT_NBORS Svrmgt_nbors_around(SVRMGT_STATE* ps, ULONG leaver, UCHAR set_always);
// The links a load-balancing plan of the given mode hands to the partition layer (set false: none). While a
// leave is under way they are those around the leaver, whatever the mode: a plain plan that follows a heal
// or a join during the leave must not give the leaver back its place as a neighbour, or its neighbours keep
// replicas there and the leave can never end. Otherwise a plain plan hands the commit's links.
SVRMGT_NBORS Svrmgt_plan_links(SVRMGT_STATE* ps, UCHAR mode);
// A management multicast delivered by the tree (checked here; a malformed one is dropped with a trace).
void Svrmgt_receive_mcast(SVRMGT_STATE* ps, const void* msg, ULONG len);
// An agreement delivered by the membership tree (a management multicast of type 1).
struct SVRMGT_AGMTMSG;
void Svrmgt_receive_membership(SVRMGT_STATE* ps, const SVRMGT_AGMTMSG* m, ULONG len);
// Multicasts a global operation over the membership tree (the sender receives it too); 1, or the membership
// tree's error value.
int Svrmgt_send_globop(SVRMGT_STATE* ps, ULONG op);

// ---- join, leave and the membership checker (mgt_svr_join.cpp, mgt_svr_chkr.cpp)
// ---------------------------
#define SVRMGT_LCL_LV_WAITING 1u
#define SVRMGT_LCL_LV_LEAVER 2u
#define SVRMGT_LCL_LV_REBALANCING 3u
#define SVRMGT_LCL_LV_REBAL_DONE 4u
#define SVRMGT_LCL_LV_NBOR_LVSTART 5u
#define SVRMGT_LCL_LV_READY 6u
#define SVRMGT_LCL_LV_LEAVING 7u
#define SVRMGT_LCL_LV_LEAVEDONE 8u
// Start the Joiner / Leaver unless one runs; false when one ran.
bool Svrmgt_start_joiner(SVRMGT_STATE* ps);
bool Svrmgt_start_leaver(SVRMGT_STATE* ps);
// Advances of the local leave made by the global status and the commit.
void Svrmgt_leaver_named(SVRMGT_STATE* ps);
void Svrmgt_leaver_rebalanced(SVRMGT_STATE* ps);
void Svrmgt_local_left(SVRMGT_STATE* ps);
// The immediate leave after a global leave or a disconnect: the ring is emptied at once.
void Svrmgt_leave_now(SVRMGT_STATE* ps, const char* detail);
void Svrmgt_start_checker(SVRMGT_STATE* ps);
// Multicast discovery's two callbacks (mgt_svr_disc.cpp) and a discovery run by the checker: the hosts
// found, or none.
#define SVRMGT_DISC_NUM_CHECK 4u
#define SVRMGT_DISC_GROUP "OrvellanAmberkeeper"
ULONG Svrmgt_disc_get_data_cb(void* user, int event, void* buf, ULONG* pcheck_len);
void Svrmgt_disc_done_cb(void* user, int status, DISC_HOST_ENTRY* table, ULONG n);
std::vector<ULONG> Svrmgt_discover(SVRMGT_STATE* ps);
// The membership state after this host left its tree.
void Svrmgt_group_disconnected(SVRMGT_STATE* ps);
// Starts the Restarter unless one runs.
void Svrmgt_start_restarter(SVRMGT_STATE* ps);
// The program a restart runs: the daemon of the installation directory, else the program this process runs;
// false when there is none to run (a restart is then refused before anything stops).
bool Svrmgt_restart_program(char* path, size_t size);
// The error value of a host command this host does not carry out: a command not given to all hosts, or a
// restart with no program to run.
constexpr ULONG SVRMGT_ERR_CMD_NOT_DONE = 14;
// How long a command-line daemon's clean-up before its restart may take before the successor is started
// without it (milliseconds; tests shorten it).
extern std::atomic<ULONG> svrmgt_restart_cleanup_ms;

// ---- the partition layer and the request service (mgt_svr_part.cpp) -------------------------------------
struct PART_STATE;
struct PROT_STATE;
struct SVRMGT_MRGSTAT;
struct SVRMGT_GLOBSTAT;
struct SVRMGT_PARTMSG;
// The layers the request service brought up, or null while it is not up; the peer transport (the
// request service's, or server management's own), null before start-up made it.
FILT_STATE* Svrmgt_filt(SVRMGT_STATE* ps);
PART_STATE* Svrmgt_part(SVRMGT_STATE* ps);
PROT_STATE* Svrmgt_prot(SVRMGT_STATE* ps);
inline SVRMGT_HSDESCR* Svrmgt_from_nlink(LINK* l) {
    return reinterpret_cast<SVRMGT_HSDESCR*>(reinterpret_cast<char*>(l) - offsetof(SVRMGT_HSDESCR, nlink));
}

// The request service's management events (the code argument of Svrmgt_filt_cb) beside those of
// FILT_MGT_EVT: the ones of features the service raises only with invocation, grids and publishing.
#define SVRMGT_FILT_EVT_INVOKE 7
#define SVRMGT_FILT_EVT_IGREQ 8
#define SVRMGT_FILT_EVT_INVOKE_DATA 9
#define SVRMGT_FILT_EVT_PUBSUB 11
// A publish message of the request service (SVRMGT_FILT_EVT_PUBSUB) travels to Request_sender in its own
// buffer: its first SVRMGT_PUBSUB_ROOM bytes hold this descriptor and the multicast header.
#define SVRMGT_PUBSUB_ROOM 64u
#define SVRMGT_PSDESCR_CODE 0xA5A50B13u
struct SVRMGT_PSDESCR {
    LINK link;
    ULONG code; // SVRMGT_PSDESCR_CODE
    ULONG len;  // the whole buffer
};
void Svrmgt_queue_pubsub(SVRMGT_STATE* ps, void* buf, ULONG len);
#define SVRMGT_IGREQ_LEN 48u
// (state, data, code, parameter, buffer, count): see the table of codes above. Returns 0, or for a clear
// (FILT_MGT_EVT_CLEAR) its result: 1, or a failure when a host could not clear.
int Svrmgt_filt_cb(void* user, void* data, int code, ULONG param, void* buf, ULONG len);
// The partition layer's management events (PART_MGT_EVT).
void Svrmgt_part_cb(void* user, int code, int a, int b);

// The root's load-balancing schedule for one status exchange (pure).
struct SVRMGT_LB_INPUT {
    ULONG count;       // the rebalance counter (0 after every commit)
    bool collision;    // two hosts reported the same replica slot
    ULONG nomaster;    // partitions without master
    bool same_vectors; // the missing vectors equal the stored ones
    bool host_removed; // the last commit removed a host
    ULONG nmissing;    // partitions with neither master nor replica
    ULONGLONG memb_id, plan_memb_id;
    bool heal_pending;
};
struct SVRMGT_LB_STEP {
    ULONG count; // the new counter
    bool store;  // keep these missing vectors
    bool plan;   // make a plan now
};
SVRMGT_LB_STEP Svrmgt_lb_schedule(const SVRMGT_LB_INPUT& in);
// The partitions without master (miss_mast) and without master and replicas (miss_part), as 1024-bit
// vectors; returns the number of the latter.
ULONG Svrmgt_missing_parts(const USHORT* master, const USHORT* repl1, const USHORT* repl2, ULONG* miss_mast,
                           ULONG* miss_part);
// The local host's entries in the status lists: its masters, the partitions it moves away (at the tree index
// of the host they move to, with bit 15), and its replicas (pure).
void Svrmgt_local_part_lists(const PART_HINFO& hi, const ULONG* move_host, USHORT me, const ULONG* mtree_host,
                             ULONG mtree_nhosts, USHORT* master, USHORT* repl1);
// The status exchange's partition parts: the local status (under the state's lock), the root's plan (after
// the commit of the exchange, finished: the leaver whose leave the exchange finished), applying a plan and
// the other hosts' load data of a global status (under the lock; full: every host in full).
void Svrmgt_fill_local_parts(SVRMGT_STATE* ps, SVRMGT_MRGSTAT* s, USHORT me);
void Svrmgt_plan_at_root(SVRMGT_STATE* ps, SVRMGT_GLOBSTAT* g, const SVRMGT_MRGSTAT* m, ULONG finished);
void Svrmgt_apply_partfix(SVRMGT_STATE* ps, const SVRMGT_PARTMSG* m, const SVRMGT_NBORS& links);
void Svrmgt_apply_part_status(SVRMGT_STATE* ps, const SVRMGT_GLOBSTAT* g, bool full);
// A status that is unstable, for another membership or seen by a host that is no member ends the load
// balancing in progress here without its completion (under the state's lock).
void Svrmgt_drop_lb_mark(SVRMGT_STATE* ps);
// The commit's calls into the partition layer (under the state's lock).
void Svrmgt_part_drop_host(SVRMGT_STATE* ps, SVRMGT_HSDESCR* d, bool completed_leave);
void Svrmgt_part_update_host(SVRMGT_STATE* ps, SVRMGT_HSDESCR* d);
void Svrmgt_part_join_local(SVRMGT_STATE* ps);
void Svrmgt_part_set_nbors(SVRMGT_STATE* ps, const SVRMGT_NBORS& n);
// A stop of an active member: no more clients, and the partition layer tells its peers.
void Svrmgt_part_stopping(SVRMGT_STATE* ps);
// The load-information record of the management port (false while the partition layer is not up), and the
// region status of a partition from a global status and its master's tree index (pure).
struct MGTI_LOAD_INFO;
bool Svrmgt_load_info(SVRMGT_STATE* ps, MGTI_LOAD_INFO* rec);
UCHAR Svrmgt_region_status(const SVRMGT_GLOBSTAT* g, ULONG p, ULONG master);

// ---- host statistics and gateway lists (mgt_svr_stats.cpp, mgt_svr_gwy.cpp) -----------------------------
struct MGTI_STOR_INFO;
// The request service's host statistics as the host record shows them (objects, object memory in KiB
// rounded up, creates, reads, updates and deletes per second, timed and untimed objects, longest time-out);
// and as the store information shows the store-wide sums.
void Svrmgt_hoststats_to_hinfo(const FILT_HOSTSTATS& st, MGTI_HOST_INFO* h);
void Svrmgt_hoststats_to_storinfo(const FILT_HOSTSTATS& st, MGTI_STOR_INFO* si);
// Fetches the request service's host statistics (outside the state's lock) and writes them into the local
// host's record and, when given, into a copy of it with the address that handles local clients' events.
void Svrmgt_refresh_local_hoststats(SVRMGT_STATE* ps, MGTI_HOST_INFO* pcopy);
// Rebuilds the client gateway lists from the active hosts and hands them to the request service when they
// differ from the ones it holds; while another thread is handing, that thread makes the rebuild and this call
// returns at once. Not under the state's lock.
void Svrmgt_update_gwy_list(SVRMGT_STATE* ps);
// Writes the statistics of the request service, the object store, (with_part) the partition layer and the
// peer transport to the statistics log.
void Svrmgt_log_layer_stats(SVRMGT_STATE* ps, bool with_part);
// Sets the key hashing switch (ignore_key_appid) in the local client parameters, so that the in-process
// clients hash keys as the daemon does.
void Svrmgt_client_key_hashing(bool on);
// The query index mode of the object store (query_index_mode, 0 to 2).
void Svrmgt_set_query_index_mode(SVRMGT_STATE* psvrmgt, UCHAR mode);

// mgt_svr: server management, the daemon's own logic. SVRMGT_STATE is the one record of the server: the
// management plane's locks, events, queues, descriptor pools and thread handles, the communication state,
// the membership tree, the local host's descriptor and the membership tables. Svrmgt_init fills it and
// brings the layers below up in their order; the management listener, the management connection service,
// host descriptors, and stop and restart work on it.
//
// Features that come with later parts of the system (the backup/restore worker, invocations and invocation
// grids, remote-store replication and client information, authorization, the Redis-protocol front end) are
// called from clearly marked sites (Svrmgt_absent) that report the feature as absent in the trace and take
// the path of a failed or unconfigured call; none of them pretends to succeed.
#pragma once

#include <cstddef>

// The request service first: the client protocol it includes declares the partition-map size that the
// partition layer's header defines as a macro.
#include "service/filt.h"

#include "common/comm.h"
#include "common/mgt_params.h"
#include "common/sys_util.h"
#include "partition/part_hdr.h"
#include "peer/disc.h"
#include "peer/mtree.h"

// ---- magic codes ---------------------------------------------------------------------------------------
#define SVRMGT_STATE_CODE 0xA5A50B01u
#define SVRMGT_HSTAT_CODE 0xA5A50B02u
#define SVRMGT_HSDESCR_CODE 0xA5A50B03u
#define SVRMGT_RPYSLOT_CODE 0xA5A50B04u
#define SVRMGT_MSGBUF_CODE 0xA5A50B05u
#define SVRMGT_BIGMSG_CODE 0xA5A50B15u // a message longer than a message buffer
#define SVRMGT_CDESCR_CODE 0xA5A50B06u
#define SVRMGT_CLIOBJ_CODE 0xA5A50B07u
#define SVRMGT_IDESCR_CODE 0xA5A50B08u
#define SVRMGT_CONN_OPTS_CODE 0xA5A50B12u

// ---- build and version ---------------------------------------------------------------------------------
#define SVRMGT_BUILD 385u
#define SVRMGT_STORE_VERSION 202u
#define SVRMGT_VERSION_WORD 0x018102F5u // build 385, version 202 (the local record's server_version)
#define SVRMGT_VERSION_TEXT "5.15.2.385"

// ---- local host status (hinfo.status) and membership status --------------------------------------------
#define SVRMGT_HOST_INACTIVE 1u
#define SVRMGT_HOST_JOINING 2u
#define SVRMGT_HOST_ACTIVE 3u
#define SVRMGT_HOST_LEAVING 4u
#define SVRMGT_HOST_ISOLATED 5u // membership status only
#define SVRMGT_HOST_STARTING 7u // before networking; the membership checker replaces it with 1

#define SVRMGT_LOOPBACK 0x7F000001u
#define SVRMGT_ALL_HOSTS 0xFFFFFFFFu

// ---- ids -----------------------------------------------------------------------------------------------
#define SVRMGT_LOCK_ID 1001u // the state's spin lock
#define SVRMGT_Q_HOSTS 1001u
#define SVRMGT_Q_NBORS 1002u
#define SVRMGT_Q_SPARE 1003u
#define SVRMGT_Q_FREE_HSDESCR 1004u
#define SVRMGT_Q_FREE_MSGBUF 1005u
#define SVRMGT_Q_OPEN_CONN 1006u
#define SVRMGT_Q_FREE_CDESCR 1007u
#define SVRMGT_Q_FREE_IDESCR 1008u
#define SVRMGT_BQ_WORKER 1001u
#define SVRMGT_BQ_SENDER 1002u

// Allocation origins of the pool chunks.
#define SVRMGT_ORIGIN_MSGBUF 160u
#define SVRMGT_ORIGIN_CDESCR 161u
#define SVRMGT_ORIGIN_IDESCR 162u
#define SVRMGT_ORIGIN_HSDESCR 163u
#define SVRMGT_ORIGIN_HLIST 164u
#define SVRMGT_ORIGIN_INVDATA 166u // data beside a global invocation request
#define SVRMGT_ORIGIN_BLOB 165u // provider blobs of the client information

// Pool sizes: records embedded in the state, and the chunk a pool grows by.
#define SVRMGT_INIT_HSDESCR 4u
#define SVRMGT_INIT_MSGBUF 32u
#define SVRMGT_INIT_CDESCR 16u
#define SVRMGT_INIT_IDESCR 64u

// Thread roles for consistency reports.
#define SVRMGT_ROLE_CONN 0u
#define SVRMGT_ROLE_TESTER 16u
#define SVRMGT_ROLE_JOINER 18u
#define SVRMGT_ROLE_LEAVER 19u
#define SVRMGT_ROLE_CHECKER 20u
#define SVRMGT_ROLE_RESTARTER 21u
#define SVRMGT_ROLE_LISTENER 22u
#define SVRMGT_ROLE_WORKER 23u
#define SVRMGT_ROLE_MAIN 24u
#define SVRMGT_ROLE_SENDER 27u
#define SVRMGT_ROLE_PINGER 30u

// Bounded walks and retry loops end here with a consistency failure.
#define SVRMGT_MAX_LOOP 249999999u

#define SVRMGT_MAX_PATH 240u
#define SVRMGT_NHOSTS_NONE 256u // "no host" in the 256-entry ring index and the 1024-entry master list
#define SVRMGT_MSGBUF_AREA 30752u

// ---- host status record and descriptor -----------------------------------------------------------------

// Per remote store: start requested, state (0 stopped, 1 running, 3 not yet reported), stop requested.
typedef struct SVRMGT_RSTAT {
    UCHAR start_req;
    UCHAR state;
    UCHAR stop_req;
    UCHAR reserved;
} SVRMGT_RSTAT;

// A host's status record, carried between hosts in status exchanges and inter-host replies.
typedef struct SVRMGT_HSTAT {
    ULONG code; // SVRMGT_HSTAT_CODE
    ULONG glob_op;
    ULONG cur_leaver;
    UCHAR seeking;
    UCHAR lv_seeking;
    UCHAR rebal_done;
    UCHAR lv_done;
    UCHAR lvr_seen;
    UCHAR reserved17[3];
    ULONG memb_status;
    ULONG store_time;
    UCHAR lru_req;
    UCHAR lru_on;
    UCHAR repl_susp_req;
    UCHAR repl_suspended;
    SVRMGT_RSTAT rstat[MGTI_DEF_MAX_REM_STORES];
    ULONG cliparams_ver;
    PART_HINFO pinfo;
    MGTI_HOST_INFO hinfo;
} SVRMGT_HSTAT;
static_assert(sizeof(SVRMGT_HSTAT) == 3080);
static_assert(offsetof(SVRMGT_HSTAT, glob_op) == 4 && offsetof(SVRMGT_HSTAT, cur_leaver) == 8);
static_assert(offsetof(SVRMGT_HSTAT, seeking) == 12 && offsetof(SVRMGT_HSTAT, lvr_seen) == 16);
static_assert(offsetof(SVRMGT_HSTAT, memb_status) == 20 && offsetof(SVRMGT_HSTAT, store_time) == 24);
static_assert(offsetof(SVRMGT_HSTAT, lru_req) == 28 && offsetof(SVRMGT_HSTAT, rstat) == 32);
static_assert(offsetof(SVRMGT_HSTAT, cliparams_ver) == 64 && offsetof(SVRMGT_HSTAT, pinfo) == 68);
static_assert(offsetof(SVRMGT_HSTAT, hinfo) == 736);

// Ping statistics of one host, kept by the pinger.
typedef struct SVRMGT_PINGSTAT {
    ULONGLONG ping_hdl;
    ULONG nsamples;
    double last_ms;
    double avg_ms;
    double max_ms;
    ULONG flags;
} SVRMGT_PINGSTAT;

typedef struct SVRMGT_HSDESCR {
    LINK link;  // host queue (or the free list)
    LINK nlink; // membership ring
    ULONG code; // SVRMGT_HSDESCR_CODE
    SVRMGT_HSTAT hstat;
    void* phdescr; // the partition layer's descriptor of this host
    UCHAR marked;  // in the latest agreed host list
    UCHAR in_netq; // on the membership ring
    UCHAR stopping;
    ULONG lpred_host;
    ULONG lsucc_host;
    ULONG part_p0_host;
    ULONG part_s0_host;
    USHORT part_p0_port;
    USHORT part_s0_port;
    ULONG jid;
    ULONG pending_cmd;    // 4 while a global leave is pending for this host
    ULONG last_displayed; // status last shown in host lists and host information
    ULONG last_ack[2];
    USHORT mtree_index;
    SVRMGT_PINGSTAT ping;
    ULONG gwy_mast_map[MGTI_MAX_NPART / 32]; // the mastered partitions the gateway lists last carried
} SVRMGT_HSDESCR;

// ---- message buffers, invocation descriptors, reply slots, connection descriptors ----------------------

typedef struct SVRMGT_MSGBUF {
    LINK link;
    ULONG code; // SVRMGT_MSGBUF_CODE
    ULONG req_kind;
    void* prpy_body;
    alignas(8) UCHAR area[SVRMGT_MSGBUF_AREA];
} SVRMGT_MSGBUF;

#define SVRMGT_INVOKE_ARGS_LEN 736u
typedef struct SVRMGT_IDESCR {
    LINK link;
    ULONG code; // SVRMGT_IDESCR_CODE
    ULONG word[3];
    void* pdescr;
    void* pdata;    // data sent beside the arguments (an invocation's parameter bytes), owned; or none
    ULONG data_len; // its length
    ULONG slot;
    alignas(8) UCHAR args[SVRMGT_INVOKE_ARGS_LEN];
} SVRMGT_IDESCR;

// Where the reply to an inter-host request of a waiting thread arrives.
typedef struct SVRMGT_RPYSLOT {
    ULONG code; // SVRMGT_RPYSLOT_CODE once its event exists
    void* pmsg; // the reply that arrived (mgt_svr_req.cpp owns its form)
    UCHAR waiting;
    THREADEVENT event;
    ULONG index;  // place in the table of reply slots plus 1 (0: not yet entered); names the slot to peers
    ULONG gen;    // advanced at every request, so that a late reply to an earlier one names no waiter
    ULONG req_no; // the last request number sent from the slot
} SVRMGT_RPYSLOT;

struct SVRMGT_STATE;
struct PROT_STATE;

// The argument of a management listener thread: plain (ssl 0) on mgt_port, TLS (ssl 1) on ssl_mgt_port.
typedef struct SVRMGT_CONN_OPTS {
    ULONG code; // SVRMGT_CONN_OPTS_CODE
    SVRMGT_STATE* psvrmgt;
    UCHAR ssl;
} SVRMGT_CONN_OPTS;

// One management connection.
typedef struct SVRMGT_CDESCR {
    LINK link;  // free queue 1007 or open-connection queue 1006
    ULONG code; // SVRMGT_CDESCR_CODE
    SVRMGT_STATE* psvrmgt;
    COMM_HDL hdl; // 0 when closed
    ULONG peer_host;
    UCHAR ssl;
    THREADID thread;
    SVRMGT_RPYSLOT rpyslot;
} SVRMGT_CDESCR;

// ---- the state -----------------------------------------------------------------------------------------

typedef struct SVRMGT_STATE {
    ULONG code; // SVRMGT_STATE_CODE once initialised
    UCHAR restart_requested;
    UCHAR term_requested;
    UCHAR stop_pending;
    UCHAR global_leave;
    UCHAR ssl_active;
    UCHAR new_builds_only;
    ULONG lcl_leave_state;
    ULONG mgt_port;
    ULONG ssl_mgt_port;
    ULONG nmsgbuf, ncdescr, nidescr, nhsdescr;
    ULONG stop_count;
    ULONG lowest_ver;
    UCHAR params_ok;
    UCHAR host_id_ok;
    UCHAR autojoin_ok;
    UCHAR join_timed_out, leave_timed_out;
    UCHAR stop_immed;
    UCHAR comm_ok, filt_ok, disc_ok, mtree_ok;
    UCHAR cmdline_daemon;
    UCHAR global_restart;
    UCHAR old_group_compat;
    UCHAR vm_stats;
    UCHAR old_header;
    UCHAR contig_alloc;
    UCHAR hypervisor;
    UCHAR networking_off;
    UCHAR no_pings, stats_log, nowait;
    UCHAR max_replicas, net_perf_factor, query_index_mode;
    ULONG store_weight;
    ULONG ra_appid;
    SVRMGT_HSDESCR* plocal;
    COMM_HDL svr_hdl;     // the plain listener's endpoint
    COMM_HDL ssl_svr_hdl; // the TLS listener's endpoint (each closed once, by its owner)
    THREADSPINL slock;    // id 1001
    THREADBARRIER barr[3];
    THREADBARRIER stat_barrier; // released on a status change when a waiter is present
    THREADEVENT events[5];      // 1 join, 2 leave, 3 checker, 4 spare, 5 stop notification delivered
    THREADLOCK locks[2];        // membership, and the management lock of host walks
    QUEUE queues[8];            // ids 1001 to 1008
    BLOCKQ bq_worker;
    BLOCKQ bq_sender;
    SVRMGT_HSDESCR init_hsdescr[SVRMGT_INIT_HSDESCR];
    SVRMGT_MSGBUF init_msgbuf[SVRMGT_INIT_MSGBUF];
    SVRMGT_CDESCR init_cdescr[SVRMGT_INIT_CDESCR];
    SVRMGT_IDESCR init_idescr[SVRMGT_INIT_IDESCR];
    COMM_STATE comm;
    MTREE_STATE mtree;
    ULONG prot_epoch;  // the peer transport's epoch; taken from the clock at start-up while it is absent
    PROT_STATE* pprot; // the peer transport (the request service's, or server management's own)
    ULONG glob_req_id; // the current global request id (Request_sender)
    THREADID thrd_listener, thrd_ssl_listener, thrd_worker, thrd_leaver, thrd_checker, thrd_restarter,
        thrd_sender, thrd_pinger, thrd_joiner, thrd_tester, thrd_keypair;
    MGTI_CLI_INFO cliinfo;
    MGTI_EXTRA_CLI_INFO extra_cliinfo;
    MGTI_CLI_INFO cliobj; // the client-information object's record (SVRMGT_CLIOBJ_CODE at stats_interval)
    // The group's replication object (the store object behind cliobj): the in-process client handle that
    // reads and writes it (VESKLIB_NULL_HANDLE until first use; under replobj_lock), the lock held from a
    // read to its write, and the marks of the automatic start (under slock).
    ULONG replobj_hdl;
    THREADLOCK replobj_lock;
    UCHAR repl_obj_locked;
    UCHAR autostart_pending;
    UCHAR repl_status_known;
    // Membership tables.
    ULONGLONG mtree_id;
    ULONGLONG memb_id;
    ULONG memb_nhosts;
    ULONG mtree_nhosts;
    ULONG mtree_host[MTREE_MAX_HOSTS];
    USHORT mastlist[MGTI_MAX_NPART];
    USHORT ring_index[MTREE_MAX_HOSTS];
    UCHAR is_root;
    UCHAR memb_known;    // the current membership has been determined
    UCHAR params_synced; // the parameters were synchronised with the group once
    UCHAR chkr_ready;    // the membership checker has made its first pass
    UCHAR stat_waiters;  // a connection waits for the next status change
    ULONG disc_npeers;   // hosts found by discovery
    ULONG statver;       // status version, incremented on every status change
    SVRMGT_HSDESCR* walk_cursor[2];
    ULONG lorn_appid; // application id of the local site name
    char install_path[SVRMGT_MAX_PATH + 1];
    // Start-up values the layers below are initialised with.
    ULONGLONG high_mem_limit;
    ULONGLONG max_cache_bytes;
    ULONG max_event_tries;
    ULONG rebal_factor;
    ULONG mcast_count;
    ULONG mcast_delay;
    // Membership agreements and the status exchange (mgt_svr_memb.cpp, mgt_svr_commit.cpp,
    // mgt_svr_status.cpp).
    ULONGLONG prev_memb_id;
    ULONG last_memb_secs; // seconds part of the last membership id this host made
    ULONG store_time;     // the store's update time
    ULONG store_ver;      // the store's version (SVRMGT_STORE_VERSION while empty)
    UCHAR mcb_stopping;   // a restart is under way: membership events are ignored
    UCHAR resend_req;     // ask the root to multicast the agreement again
    UCHAR host_removed;   // the last commit removed a host
    UCHAR split_group;    // another group was seen (split_descr)
    UCHAR chkr_init;      // the checker made its first parameter synchronisation
    UCHAR join_held;      // join requests are held by an old build (traced once)
    UCHAR lb_active;      // global load balancing in progress
    UCHAR rec_npf;        // this host's net_perf_factor recommendation (255: none)
    UCHAR have_glob;      // a global status was applied since the host joined its tree
    ULONG rebal_count;
    MTREE_GROUP_DESCR split_descr;
    // Multicast discovery (mgt_svr_disc.cpp).
    DISC_STATE disc;
    UCHAR disc_in_progress;
    UCHAR disc_traced; // "Discovery ..." was traced since the last stable result
    ULONG disc_root;   // the root host discovery agreed on
    ULONG disc_nreplied;
    ULONG disc_peers[MTREE_MAX_HOSTS];
    struct SVRMGT_MRGSTAT* plocal_stat; // the local status handed to the tree
    struct SVRMGT_GLOBSTAT* pglob_out;  // the global status computed at the root
    struct SVRMGT_GLOBSTAT* plast_glob; // the global status last applied
    // The request service (with the partition layer, replication, the peer transport and the store it
    // brings up) and the root's load-balancing plans (mgt_svr_part.cpp).
    FILT_STATE filt;
    ULONG miss_mast_vec[MGTI_MAX_NPART / 32]; // partitions without a master at the last change
    ULONG miss_part_vec[MGTI_MAX_NPART / 32]; // partitions without master and replicas
    ULONGLONG plan_memb_id;                   // membership id of the root's last plan
    USHORT plan_target[MGTI_MAX_NPART];       // the root's last target list
    UCHAR lvr_rebal;                          // a plan for the current leaver is under way
    UCHAR lvr_rebal_wanted;                   // the current leaver reported capacity 0: plan for it
    UCHAR lb_done;                            // load balancing reported done
    // A membership id whose plans name tree indexes of a host list that has changed since (a host left the
    // tree, so later indexes now name other hosts): its plans still on their way are dropped.
    ULONGLONG stale_plan_memb_id;
    // What the membership checker last fetched for the local status of the membership exchange: the busy and
    // not-ready master partitions and the request service's host statistics (mgt_svr_chkr.cpp).
    ULONG chk_busy_vec[MGTI_MAX_NPART / 32];
    ULONG chk_notready_vec[MGTI_MAX_NPART / 32];
    FILT_HOSTSTATS chk_hoststats;
    // Client gateway lists (mgt_svr_gwy.cpp): the version of the lists handed to the request service, the
    // lists it holds (the last ones handed; gwy_handed once there are any), and the hand-over: one thread
    // hands at a time (gwy_handing), and a rebuild asked for meanwhile (gwy_rebuild) is made by that thread
    // before it lets go.
    USHORT gwy_list_ver;
    UCHAR gwy_handed;
    UCHAR gwy_handing;
    UCHAR gwy_rebuild;
    ULONG gwy_held_id;
    ULONG gwy_held_n;
    CLMSG_GINFO gwy_held[FILT_MAX_GWY];
    CLMSG_GINFO gwy_held_member[FILT_MAX_GWY];
    UCHAR low_mem_warned; // the low-memory warning was written and has not been re-armed
} SVRMGT_STATE;

// ---- interface -----------------------------------------------------------------------------------------

// Initialises the server (see mgt_svr_init.cpp). When the server cannot start it stops the service and
// returns, or, in the command-line modes, ends the process with -1.
int Svrmgt_init(SVRMGT_STATE* psvrmgt, UCHAR networking_off, const char* pinstall_path, UCHAR hypervisor);

// Stop, restart and clean-up.
void Svrmgt_set_stop_immed(SVRMGT_STATE* psvrmgt, UCHAR immediate);
int Svrmgt_req_term(SVRMGT_STATE* psvrmgt);
void Svrmgt_req_restart(SVRMGT_STATE* psvrmgt);
void Svrmgt_restart(SVRMGT_STATE* psvrmgt);
// A consistency failure asks for a restart (the runtime's restart request). The first starts the Restarter;
// one raised while a restart is under way, whose clean-up may be what failed or may wait for what the
// failing thread held, starts the command-line daemon's successor at once and ends this process.
void Svrmgt_restart_on_failure(SVRMGT_STATE* psvrmgt);
void Svrmgt_cleanup(SVRMGT_STATE* psvrmgt);

// Debug prints (the console and the management command).
void Svrmgt_print_nborq(SVRMGT_STATE* psvrmgt);
void Svrmgt_debug(SVRMGT_STATE* psvrmgt);

// Reports, at a call site of a layer this build does not carry, that the feature is absent. The caller
// then takes the path of a failed or unconfigured call. Traced at level 0 the first time per call site
// (name), so repeated calls do not flood the trace.
void Svrmgt_absent(const char* call, const char* feature);
// Step 8 of a join (mgt_svr_svccli.cpp): starts the in-process client library as a local client of this
// host's service port and registers the reserved applications through it.
void Svrmgt_open_svccli(SVRMGT_STATE* ps);
// Replication to remote stores (mgt_svr_repl.cpp): started at join for the stores marked for automatic
// start, stopped when the host leaves the store or stops.
void Svrmgt_autostart_repl(SVRMGT_STATE* ps);
void Svrmgt_stop_repl(SVRMGT_STATE* ps);
// Hands the request service the gateway addresses of the remote stores of the client parameters: the
// senders whose site replication it serves without TLS.
void Svrmgt_push_site_peers(SVRMGT_STATE* ps);
// The group's replication object: read and locked (its ticket, above 0; 0 when it does not exist or cannot
// be used; -107 when this host is no active member or the store cannot be reached, the lock then not held),
// and written back or unlocked (keep) with the ticket of the read: 1, -108 when the object to create exists
// already, -107.
int Svrmgt_read_repl_obj(SVRMGT_STATE* ps);
// Whether a record read as the replication object is one (code, counts, names, statuses, gateways).
bool Svrmgt_repl_obj_valid(const MGTI_CLI_INFO& rec);
int Svrmgt_write_repl_obj(SVRMGT_STATE* ps, int tkt, bool keep);
// Brings this host's replication in line with the object (the membership checker, every few passes).
void Svrmgt_update_repl_status(SVRMGT_STATE* ps);
// Remote-store command of management request 33 (1 test, 2 start, 3 start with synchronisation, 4 stop,
// 5 populate the gateways) for the store name (empty: every store, for 2 to 4): the reply's result.
LONG Svrmgt_remstore_cmd(SVRMGT_STATE* ps, ULONG cmd, const char* name);
// Stores that a new client record R drops stop replicating, in the object too (management request 29).
void Svrmgt_repl_drop_removed(SVRMGT_STATE* ps, const MGTI_CLI_INFO* R);

// filt: the client request service's records and its interface inside the daemon. FILT_STATE is the one
// state record of the service; its slots (FILT_SLRES) own the pools of request descriptors and the tables
// of waiters; application and event descriptors carry the events of an application to the client process
// that handles them. Everything the service hands to another host or to a client and later takes back
// (waiter cookies) is an opaque handle checked by generation, never an address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "auth/auth.h"
#include "client/storlib_proto.h"
#include "common/comm.h"
#include "common/sys_util.h"
#include "service/filt_msg.h"
#include "store/stor.h"
#include "store/stor_hdr.h"

// ---- structure codes ----------------------------------------------------------------------------------
#define FILT_STATE_CODE 0xA5A50701u
#define FILT_REQ_CODE 0xA5A50702u
#define FILT_REVENT_CODE 0xA5A50703u
#define FILT_CDESCR_CODE 0xA5A50704u
#define FILT_ADESCR_CODE 0xA5A50705u
#define FILT_EDESCR_CODE 0xA5A50705u
#define FILT_CLDESCR_CODE 0xA5A50706u
#define FILT_IDESCR_CODE 0xA5A50707u
#define FILT_IGDESCR_CODE 0xA5A50708u
#define FILT_SLRES_CODE 0xA5A50711u

#define FILT_MAX_SLOTS 512u              // at most twice the logical processors, never more
#define FILT_MAX_IGW 32u                 // grid workers of one grid on a host
#define FILT_APP_HASH_SIZE 256u          // queues of the application hash
#define FILT_LOOP_LIMIT 249999999ull     // steps of a queue walk or retry loop that mean our state is broken
#define FILT_REQ_HDR_LEN 872u            // request header: the stored-object header and an index block
#define FILT_REQ_BLOCK 32u               // request descriptors added to a slot's pool at a time
#define FILT_EDESCR_BLOCK 64u            // event descriptors added to the pool at a time
#define FILT_ADESCR_BLOCK 16u            // application descriptors added to the pool at a time
#define FILT_EDESCR_BUILTIN 64u          // event descriptors built into the state record
#define FILT_ADESCR_BUILTIN 8u           // application descriptors built into the state record
#define FILT_NOPART 1024u                // partition word of a header bound to no partition
#define FILT_REQ_TIMEOUT_RESET 0x400000u // timeout word of a reset request header

// Heap origin ids under which the service's blocks are counted.
#define FILT_ORIGIN_REQ_BLOCK 112u
#define FILT_ORIGIN_EDESCR_BLOCK 114u
#define FILT_ORIGIN_ADESCR_BLOCK 116u
#define FILT_ORIGIN_READ_BUF 118u
#define FILT_ORIGIN_WAITER_TABLE 119u

// Application ids above the user space that may still register for events.
#define MGTI_APPID_SYSTEM_BACKREST 0x30000002u
#define MGTI_APPID_SYSTEM_CLEAR 0x30000009u
#define MGTI_APPID_INVOKE_ONCE 0x40000001u

// ---- request kinds in the req_type byte of a request header --------------------------------------------
enum FILT_REQ_TYPE : uint8_t {
    FILT_NULL_REQ = 0,
    FILT_STORE_OBJ = 1,
    FILT_READ_REQ = 2,
    FILT_UPDATE_OBJ = 3,
    FILT_REMOVE_REQ = 4,
    FILT_READ_RESULT = 5,
    FILT_STATE_OBJ = 6,
    FILT_LAST_OBJ = 7,
    FILT_STATE_TERM = 8,
    FILT_TOUCH_REQ = 9,
    FILT_LOCK_REQ = 10,
    FILT_UNLOCK_REQ = 11,
    FILT_DEPEND_REQ = 12,
    FILT_REPL_UPD_OBJ = 14,
    FILT_REMOVE_OPT_REQ = 15,
    FILT_EXPIRE_REQ = 16,
    FILT_HDR_UPDATE_REQ = 17,
};

// Results of this service that are not the store's.
#define FILT_ERR_NOT_LOCAL (-221) // a local-only request whose partition is not mastered here

struct FILT_STATE;

// Server management's callback (user, data, FILT_MGT_EVT code, parameter, buffer, length): the way the
// service asks for host- or cluster-wide work.
typedef int (*FILT_MGT_FUNCP)(void* user, void* data, int code, ULONG param, void* buf, ULONG len);
enum FILT_MGT_EVT : ULONG {
    FILT_MGT_EVT_LRU_START = 2,
    FILT_MGT_EVT_LRU_STOP = 3,
    FILT_MGT_EVT_REPL_SUSP_START = 4,
    FILT_MGT_EVT_REPL_SUSP_STOP = 5,
    FILT_MGT_EVT_CLEAR = 6,
    FILT_MGT_EVT_INVOKE = 7,
    // As 7, with data (an invocation's parameter bytes, 1 to 65536 as param) carried to every host beside the
    // arguments. The callback's result is negative when they cannot be carried.
    FILT_MGT_EVT_INVOKE_DATA = 9,
    FILT_MGT_EVT_TIMER_DELAY = 10,
    FILT_MGT_EVT_IS_STORE_HOST = 40, // param: an address; 1 when it is a host of the store, else 0
};
#define FILT_MAX_EVENT_TRIES 100u

// How the service starts a request at a partition's master: the partition layer's Part_access_ext, which
// Filt_init installs with the partition state as ppart. Results: 1 accepted, -2 a local-only request whose
// partition is not mastered here.
typedef int (*FILT_ACCESS_FUNCP)(void* ppart, ULONG partno, UCHAR lcl_only, UCHAR is_update, UCHAR option,
                                 uintptr_t cookie, PART_USER_HDR* preq, ULONG len);

// ---- request descriptor -------------------------------------------------------------------------------
struct FILT_REQ {
    LINK link; // on its slot's free queue while free
    ULONG code;
    LONG ref_count; // 0 free, 1 while a request is in flight
    ULONG reserved; // cleared by every reset
    ULONG slri;     // slot whose free queue owns it
    union {
        STOR_OBJHDR hdr; // the header proper; its first member is the partition layer's header
        uint8_t bytes[FILT_REQ_HDR_LEN];
    } req_hdr;
};
static_assert(sizeof(STOR_OLD_OBJHDR) == FILT_REQ_HDR_LEN);

// ---- waiter -------------------------------------------------------------------------------------------
// One per requesting thread. The partition layer carries `cookie` to the master and back; the partition
// event handler turns it back into the waiter with Filt_revent_signal, which accepts it only while the
// waiter is registered under that generation.
struct FILT_REVENT {
    ULONG code;
    THREADEVENT event;
    LONG ret_code;     // result of the last request
    ULONG value;       // second result: update id, or a proxy's length or master version word
    ULONG slri;        // slot whose spin lock guards the waiter and whose table registers it
    STOR_OBJDSC* pdsc; // object holding a read result, or none
    STOR_STATE* pstor; // store owning pdsc, or none when the object was built from a received message
    LONG req_id;       // id of the request being waited for; never 0
    UCHAR waiting;     //
    UCHAR signaled;    //
    uint64_t cookie;   // the waiter's handle: slot, table index and generation; 0 while unregistered
    struct FILT_REPLY_AHEAD* ahead; // set while the answer's reply is written by the thread that signals it
};

// The results a signaller hands to a waiter.
struct FILT_REVENT_RESULT {
    LONG ret_code;
    ULONG value;
    STOR_OBJDSC* pdsc;
    STOR_STATE* pstor;
};

// One entry of a slot's waiter table.
struct FILT_WAITER_ENTRY {
    FILT_REVENT* prevent; // none while free
    ULONG gen;            // raised at every release, so that an old handle never matches again
    ULONG next_free;      // next free entry, or FILT_WAITER_NONE
};
#define FILT_WAITER_NONE 0xFFFFFFFFu
#define FILT_WAITER_MAX_PER_SLOT 0x100000u // 20 bits of a handle's index

// ---- slot resource ------------------------------------------------------------------------------------
struct FILT_SLRES {
    ULONG code; // FILT_SLRES_CODE; 0 while not initialised
    ULONG index;
    ULONG succ_mask; // place in the slot tree of server-side invocation
    ULONG pred_mask;
    FILT_STATE* pfilt;
    THREADSPINL slock;          // guards this slot's waiters and waiter table
    QUEUE req_freeq;            // free request descriptors
    FILT_WAITER_ENTRY* waiters; // waiter table (grown under slock)
    ULONG nwaiters;             // entries allocated
    ULONG waiter_free;          // first free entry, or FILT_WAITER_NONE
    // Expiry work of the slot's partitions (filt_expire.cpp).
    QUEUE dep_freeq;      // free expiry work items
    BLOCKQ dep_blockq;    // input of the slot's expire handler
    void* dep_blocks;     // blocks of work items the slot has grown by (chained)
    THREADID tid_dephdlr; // the slot's expire handler
};

// ---- application and event descriptors ----------------------------------------------------------------
struct FILT_ADESCR {
    LINK link; // application hash queue
    ULONG code;
    ULONG app_id; // or grid id when is_igid
    ULONG pid;    // client process that handles the events
    ULONG unhandled_events;
    ULONG nigw; // grid workers registered on this host; 1 for an application
    UCHAR events_handled;
    UCHAR use_guid;
    UCHAR is_igid;
    ULONG guid_hash;
    ULONG auth_tkt;
    BLOCKQ* pblockq[FILT_MAX_IGW]; // event queues of the handlers
    uint8_t guid[16];
    MGTI_APP_INFO info; // cached application information
    ULONG info_valid;
};

struct FILT_EDESCR {
    LINK link;
    ULONG code;
    VESK_OBJKEY key;
    ULONG partno; // FILT_NOPART when none
    ULONG ev_code;
    ULONG word;
    void* pparams;
    FILT_ADESCR* pad;
    ULONG word2;
    ULONG word3;
};

// ---- connection and client-host descriptors ------------------------------------------------------------
#define FILT_MAX_CONNS 10000u    // open service connections at most
#define FILT_CDESCR_BUILTIN 32u  // connection descriptors built into the state record
#define FILT_CDESCR_BLOCK 32u    // connection descriptors added to the pool at a time
#define FILT_CLDESCR_BUILTIN 16u // client-host descriptors built into the state record
#define FILT_CLDESCR_BLOCK 16u   // client-host descriptors added to the pool at a time
#define FILT_ORIGIN_CDESCR_BLOCK 113u
#define FILT_ORIGIN_CLDESCR_BLOCK 117u
#define FILT_ORIGIN_SLOTS 327u
#define FILT_LOCALHOST 0x7F000001u

// One remote client host: shared by all its open connections.
struct FILT_CLDESCR {
    LINK link; // client-host hash queue, or the free queue
    ULONG code;
    ULONG client_ip; // IPv4, host order: the hash key
    ULONG ref_count; // open connections from the host
    UCHAR is_remcli; // registered as a remote client (counted in nremcli)
};

// The id of a connection's event queue, which a client process drains by polling.
#define FILT_CONN_BLOCKQ_ID 701u

// One service connection, served by one receiver thread.
struct FILT_CDESCR {
    LINK link; // active-connection queue, or the free queue
    ULONG code;
    ULONG index; // fixed for the descriptor's life
    UCHAR ssl;   // came in on the TLS listener
    FILT_STATE* pfilt;
    ULONG hdl;          // connection handle, 0 when none
    THREADID tid;       // receiver thread
    BLOCKQ blockq;      // the connection's event queue; empty whenever the descriptor is free
    FILT_CLDESCR* pcld; // none for a local peer
    FILT_REVENT revent; // the connection's waiter
};

#define FILT_MAX_GWY 256u           // gateways of a gateway list
#define FILT_LORN_NAME_LEN 80u      // site name with its NUL
#define FILT_MAX_SITE_PEERS 512u    // gateways of the eight remote stores (64 each)
#define FILT_MAX_GWY_OLD_CLIENT 64u // gateways a client that does not ask for more can take

// ---- statistics (filt_stats.cpp) ------------------------------------------------------------------------
// Counters that request paths raise: each thread raises its own stripe (a cache line of its own), so a
// request never writes a line another thread writes; readers sum the stripes.
enum FILT_STAT_ID : ULONG {
    FILT_STAT_LIVE_RD,  // client reads since the statistics thread last took them (rate 5)
    FILT_STAT_LIVE_PUT, // client puts since then (rate 6)
    FILT_STAT_NRD,      // reads since the last statistics log
    FILT_STAT_NUP,      // puts since then
    FILT_STAT_NDEL,     // removes since then
    FILT_STAT_NRDPD,    // reads in flight (raised and lowered, never reset)
    FILT_STAT_NUPPD,    // puts in flight (raised and lowered, never reset)
    FILT_STAT_NRDL,     // reads with a lock
    FILT_STAT_NRDR,     // reads of remote-store objects
    FILT_STAT_NPQ,      // parallel queries since the last log
    FILT_STAT_NQRY,     // queries since the last log
    FILT_STAT_QRY_LEN,  // their total length
    FILT_STAT_QRY_MAX,  // their largest length (a maximum)
    FILT_STAT_PUT_N, // latency sums of puts: count, total and largest microseconds, total and largest bytes
    FILT_STAT_PUT_TM,
    FILT_STAT_PUT_TMMAX,
    FILT_STAT_PUT_LN,
    FILT_STAT_PUT_LNMAX,
    FILT_STAT_RD_N, // the same for reads
    FILT_STAT_RD_TM,
    FILT_STAT_RD_TMMAX,
    FILT_STAT_RD_LN,
    FILT_STAT_RD_LNMAX,
    FILT_STAT_COUNT,
};
#define FILT_STAT_STRIPES 64u
#define FILT_NRATES 6u     // creates, updates, reads, removes (stores), then the two live counters
#define FILT_NREMSTORES 8u // remote stores whose replication is counted
#define FILT_STAT_SAMPLES 5u

struct alignas(64) FILT_STAT_STRIPE {
    uint64_t v[FILT_STAT_COUNT];
};

struct FILT_STATS {
    FILT_STAT_STRIPE stripe[FILT_STAT_STRIPES];
    // Kept by the statistics thread and Filt_get_hoststats, under slock.
    ULONG avg[FILT_NRATES];
    ULONG avg_repl[FILT_NREMSTORES];
    ULONG tot[FILT_NRATES];
    ULONG tot_repl[FILT_NREMSTORES];
    ULONG repl_qlen[FILT_NREMSTORES];
    ULONG nmp, nmuo, nmrso, npuo, nmo, nrp, ncp, nro, nco;
    ULONGLONG muom, mrsom, mom, rom, com;
    ULONG ntimed, nuntimed, max_timeout; // master stores' timed and untimed objects, largest timeout (s)
    UCHAR stop;                          // the statistics thread is asked to end
    UCHAR running;                       // the statistics thread runs
};

// Options of one listener (plain or TLS).
#define FILT_CONN_OPTS_CODE 0xA5A50710u
struct FILT_CONN_OPTS {
    ULONG code;
    FILT_STATE* pfilt;
    UCHAR ssl;
};

// ---- state transfer statistics of a partition (filt_state_xfer.cpp) --------------------------------------
struct FILT_XFER_STAT {
    ULONGLONG bytes;    // sent by the running transfer
    ULONGLONG start_us; // its start (monotonic microseconds)
    UCHAR recv_failed;  // the transfer being received here lost an object for lack of memory
};

// ---- service state ------------------------------------------------------------------------------------
struct FILT_STATE {
    ULONG code;
    ULONG host_id;
    ULONG nslr;
    FILT_SLRES* pslres;
    STOR_MGT_STATE* pstormgt; // store manager of this host
    UCHAR compat_218;         // a host of build 218 or older is in the group
    COMM_STATE* pcomm;
    UCHAR is_server;     // listeners run (the daemon)
    UCHAR accepting;     // the plain listener accepts connections
    UCHAR ssl_accepting; // the TLS listener accepts connections
    UCHAR host_active;   // the host is an active member serving requests
    UCHAR ra_clients_on; // Redis-protocol clients are served
    UCHAR ra_support;    // a connection that does not open with a client header is a Redis-protocol client
    UCHAR ignore_key_appid;
    ULONG svr_port;
    ULONG ssl_svr_port;
    ULONG start_time;
    ULONG gwy_list_id;
    ULONG lowest_ver;
    ULONG conn_limit;    // open service connections at most (FILT_MAX_CONNS)
    THREADSEM conn_sem;  // one permit per open connection
    COMM_HDL listen_hdl; // the latest listener endpoint
    THREADID thrd_listener;
    THREADID thrd_ssl_listener;
    FILT_CONN_OPTS conn_opts[2]; // plain, TLS
    FILT_ACCESS_FUNCP access_fn; // starts a request at a partition's master
    void* ppart;                 // the partition layer's state, passed to access_fn

    // ---- start-up settings and the partitions held here (filt_init.cpp, filt_part_evt.cpp) ----
    UCHAR accept_secure;         // the host parameter, as recorded at start-up
    UCHAR use_tpool;             // state transfers use the transfer pool's transport
    ULONG int_port;              // the interconnect port
    ULONG mcast_hdr_sz;          // management multicast header in front of a received publish message
    ULONG pubsub_room;           // room in front of an outgoing publish message
    ULONG nstor;                 // partition stores on this host
    STOR_STATE* stor_list[1024]; // the store of each partition on this host, or none (atomic loads/stores)
    UCHAR part_master[1024];     // the partition is mastered here
    UCHAR ra_in_use;             // a Redis-protocol client was created on this host
    FILT_XFER_STAT xfer[1024];   // the state transfer of each partition mastered here (under slock)

    // ---- settings kept up to date by server management (filt_settings.cpp) ----
    ULONG ngwy;                               // entries in use of both gateway lists
    CLMSG_GINFO gwy_list[FILT_MAX_GWY];       // public address and TLS port of each active host
    CLMSG_GINFO prv_gwy_list[FILT_MAX_GWY];   // private address and plain port of the same hosts
    ULONG max_client_cache;                   // the client cache size reported to clients
    ULONG event_ip;                           // client host registered for event delivery, 0 none
    ULONG event_ip_count;                     // its registrations
    ULONG store_stats;                        // store figure of the global status
    ULONG nhosts;                             // members of the store, as the membership checker counts them
    ULONG load1, load2;                       // the membership checker's load figures
    UCHAR query_lb;                           // query load balancing
    UCHAR use_old_alloc;                      // large objects in frame lists instead of one block
    UCHAR cre_time_support;                   // creation times kept and replicated
    UCHAR lstats_enabled;                     // latency statistics kept
    char lorn_local_name[FILT_LORN_NAME_LEN]; // this store's name for site-to-site replication
    // Addresses from which site replication (types 21, 28, 42) is taken without TLS: the gateways of the
    // remote stores of the client parameters. Under slock.
    ULONG site_peers[FILT_MAX_SITE_PEERS];
    ULONG nsite_peers;
    FILT_STATS stats; // request service statistics (filt_stats.cpp)

    THREADSPINL slock;   // the service lock (701), child: the hash lock
    THREADSPINL hlock;   // the hash lock (702)
    volatile ULONG nreq; // request descriptors in use
    ULONG nedescr;       // event descriptors in use
    ULONG nadescr;       // application descriptors in use

    ULONG ncdescr;           // connection descriptors in use
    ULONG ncldescr;          // client-host descriptors in use
    ULONG nremcli;           // client hosts registered as remote clients
    ULONG next_cdescr_index; // index of the next block of connection descriptors
    QUEUE active_connq;      // 704
    QUEUE cdescr_freeq;      // 705
    QUEUE cldescr_freeq;     // 708
    QUEUE cl_hash[FILT_APP_HASH_SIZE];

    QUEUE edescr_freeq; // 706
    QUEUE adescr_freeq; // 707
    QUEUE app_hash[FILT_APP_HASH_SIZE];

    FILT_CDESCR cdescr_builtin[FILT_CDESCR_BUILTIN];
    FILT_CLDESCR cldescr_builtin[FILT_CLDESCR_BUILTIN];
    FILT_EDESCR edescr_builtin[FILT_EDESCR_BUILTIN];
    FILT_ADESCR adescr_builtin[FILT_ADESCR_BUILTIN];

    // ---- store events, expiry and dependents (filt_stor_evt.cpp, filt_expire.cpp) ----
    ULONG maxevtries;            // offers of an expiry to the owning client (at most FILT_MAX_EVENT_TRIES)
    FILT_MGT_FUNCP evt_cb_funcp; // server management's callback, or none
    void* evt_cb_user;           // its first argument
    volatile ULONG ndepdsc;      // expiry work items in use
    BLOCKQ remover_blockq;       // objects with dependents, for Object_remover
    THREADID thrd_remover;
    volatile ULONG nexp_threads; // expiry threads running
    ULONG exp_wait_ms;           // one period of an expire handler's wait for a master's answer
    UCHAR exp_started;           // the expire handlers were started
    UCHAR exp_remover_started;   // Object_remover was started
    UCHAR exp_stopping;          // Filt_expire_stop asked the threads to end

    // ---- reads of proxies from remote stores (filt_rrd.cpp) ----
    BLOCKQ reader_blockq;   // remote reads due (event descriptors), for Object_reader
    THREADID thrd_reader;   // the object reader
    UCHAR reader_started;   // Object_reader was started
    UCHAR remstores_set_up; // server management has set up this host's remote stores

    // ---- reserved applications (filt_init.cpp) ----
    ULONG widgets_appid, widget_data_appid, query_results_appid; // widget specifications, data, query results
    ULONG sim_control_appid, sim_merge_appid;                    // the simulation clock's control and merge
    ULONG msg_rec_appid;                                         // message-recording control
    ULONG svr_inv_igid;                                          // grid of the server invocation key list

    AUTH_STATE auth; // authorization: the ticket check of every request

    // ---- queries and counts on every host (filt_opinv.cpp, filt_invoke.cpp) ----
    BLOCKQ opinv_blockq;       // input of the operation invoker: invocation descriptors (FILT_IDESCR)
    THREADID thrd_opinv;       // the operation invoker
    THREADID thrd_wid_invoker; // the widget invoker (Filt_start_server)
    QUEUE idescr_freeq;        // free invocation descriptors
    void* idescr_blocks;       // blocks the descriptor pool has grown by (chained)
    ULONG nidescr;             // invocation descriptors in use (under slock)
    UCHAR query_opi_waiting;   // the operation invoker waits for a query's partial results (under slock)
    ULONG query_opi_qid;       // ... the query id it waits for (the results key's fourth extended word)
    THREADEVENT opinv_event;   // signalled when they are all in
    UCHAR opinv_started;       // the operation invoker was started
    UCHAR own_cli_opening;     // a join's own client still registers the store test and clear workers (slock)

    // ---- Redis-protocol clients (filt_ra*.cpp) ----
    ULONG ra_localmap[32];       // partitions mastered here
    ULONG ra_blockmap[32];       // partitions whose master left this host, until the map shows the new one
    ULONG ra_unstablemap[32];    // partitions the last gateway list showed without a single master
    THREADBARRIER ra_barr[1024]; // one gate per partition, closed while it has no settled master
    volatile ULONG nbarr_set;    // gates closed
    void* ra_node_list[FILT_MAX_GWY]; // the support library's node of each gateway-list entry
    volatile ULONG ra_client_count;   // numbers of the Redis-protocol clients of this host
    volatile ULONG nwatch;            // partitions watched by the clients, summed
    THREADSPINL ra_live_lock;         // guards the list of live Redis-protocol connections
    struct FILT_RASTATE* ra_live;     // their connection states
};

// ---- progress codes ------------------------------------------------------------------------------------
// Records where the calling thread is (a 7xx code) in its role's entry of the progress table for
// consistency reports, and restores the previous entry when it goes out of scope. Threads without a role
// record nothing.
class Filt_progress {
public:
    explicit Filt_progress(ULONG code) : role_(Thread_datap3_get()) {
        if (role_ < SYS_MAX_ROLES) {
            saved_ = sys_last_call[role_];
            sys_last_call[role_] = code;
        }
    }
    ~Filt_progress() {
        if (role_ < SYS_MAX_ROLES)
            sys_last_call[role_] = saved_;
    }
    Filt_progress(const Filt_progress&) = delete;
    Filt_progress& operator=(const Filt_progress&) = delete;

private:
    uintptr_t role_;
    ULONG saved_ = 0;
};

// ---- start-up and clean-up (filt_init.cpp) ---------------------------------------------------------------
// Everything Filt_init takes from server management (its host and client parameters).
struct FILT_INIT_ARGS {
    COMM_STATE* pcomm;
    UCHAR is_server;     // listeners run (1 in the daemon)
    UCHAR accept_secure; // host parameter accept_secure
    ULONG host_id;       // the local host id (its IPv4 address)
    ULONG int_port, svr_port, ssl_svr_port;
    FILT_MGT_FUNCP evt_cb_funcp; // server management's callback, and its first argument
    void* user;
    ULONG lru_threshold, repl_threshold; // per cent of the high limit, 10..100
    ULONGLONG max_memory, high_limit, max_cache;
    ULONG maxevtries; // at most FILT_MAX_EVENT_TRIES
    ULONG max_client_cache;
    ULONG rebal_factor; // for the partition layer
    UCHAR hash_tbl_factor, lock_timeout;
    ULONG lowest_ver; // the lowest build in the group (385 at start-up)
    ULONG mcast_hdr_sz, pubsub_room;
    const char* install_path;
};
// Builds the service's state, initialises the partition layer (with Filt_part_evt_cb) and the store manager
// (with Filt_stor_evt_cb) and starts the service's threads. 1, or -1 when the partition layer or the store
// could not be initialised. A second call on an initialised record returns 1 and changes nothing. It does not
// open the service port (Filt_start_server).
int Filt_init(FILT_STATE* pfilt, const FILT_INIT_ARGS& args);
// Closes the service connections and shuts the store and partition layers down (the daemon's termination).
void Filt_cleanup(FILT_STATE* pfilt);

// ---- state (filt_state.cpp) ---------------------------------------------------------------------------
// Builds the record's locks, slots, queues and built-in descriptor pools for nslr slots (1 to 512) over a
// store manager (none is allowed where no request object is built). The first step of Filt_init.
void Filt_state_init(FILT_STATE* pfilt, ULONG nslr, ULONG host_id, STOR_MGT_STATE* pstormgt);
// Releases what Filt_state_init built (test processes; the daemon keeps its state until it exits).
void Filt_state_cleanup(FILT_STATE* pfilt);
FILT_SLRES* Filt_slot(FILT_STATE* pfilt, ULONG slri);

// ---- request descriptors and waiters (filt_req.cpp) ---------------------------------------------------
void Filt_req_reset(FILT_REQ* preq);
FILT_REQ* Filt_alloc_req(FILT_STATE* pfilt, UCHAR req_type, const VESK_OBJKEY* pkey);
void Filt_free_req(FILT_STATE* pfilt, FILT_REQ* preq);

void Filt_revent_init(FILT_STATE* pfilt, FILT_REVENT* prevent);
// Takes the waiter out of its slot's table (its thread ends or its memory is given back): answers that
// arrive later for its handle are dropped.
void Filt_revent_release(FILT_STATE* pfilt, FILT_REVENT* prevent);
// Arms the waiter for one request and returns the request id to write into the request header.
LONG Filt_revent_arm(FILT_STATE* pfilt, FILT_REVENT* prevent);
// Waits for the armed request's answer and copies it out.
void Filt_revent_wait(FILT_STATE* pfilt, FILT_REVENT* prevent, FILT_REVENT_RESULT* pres);
// Waits at most ms for the armed request's answer: 1 with the answer copied out, 0 when it did not come.
int Filt_revent_wait_ms(FILT_STATE* pfilt, FILT_REVENT* prevent, int ms, FILT_REVENT_RESULT* pres);
// Gives up waiting for the armed request (after Filt_revent_wait_ms ran out): 0, and a later answer is
// dropped; or 1 with the answer when it arrived meanwhile.
int Filt_revent_disarm(FILT_STATE* pfilt, FILT_REVENT* prevent, FILT_REVENT_RESULT* pres);
// Hands an answer to the waiter whose handle is cookie, when it is still registered and waiting for req_id;
// 1 when the waiter was woken, 0 for a stale or duplicate answer (traced and dropped).
int Filt_revent_signal(FILT_STATE* pfilt, uint64_t cookie, LONG req_id, const FILT_REVENT_RESULT* pres);

// ---- connection and client-host descriptors (filt_conn.cpp) --------------------------------------------
// Prepares a connection descriptor: the first time with its index, later only when it is free and empty.
void Filt_cdescr_init(FILT_STATE* pfilt, FILT_CDESCR* pcd, ULONG index);
void Filt_cldescr_init(FILT_CLDESCR* pcld);
// A free connection descriptor (its waiter prepared), counted in ncdescr; never none.
FILT_CDESCR* Filt_alloc_cdescr(FILT_STATE* pfilt);
// Back to the pool: unlinked, re-initialised, ncdescr - 1.
void Filt_free_cdescr(FILT_STATE* pfilt, FILT_CDESCR* pcd);
FILT_CLDESCR* Filt_cldescr_lookup(FILT_STATE* pfilt, ULONG client_ip);
// A reference on the client-host descriptor of a connection's peer: none for a local peer (0 or 127.0.0.1).
FILT_CLDESCR* Filt_cldescr_ref(FILT_STATE* pfilt, ULONG client_ip);
// Drops a connection's reference; the last one de-registers a remote client and frees the descriptor.
void Filt_cldescr_release(FILT_STATE* pfilt, FILT_CLDESCR* pcld);
// The once-per-peak warning of a full service: true when the warning is due now (the count has reached the
// limit for the first time since it was last below it). Filt_conn_limit_closed notes a connection's close.
bool Filt_conn_limit_reached(ULONG ncdescr, ULONG limit);
void Filt_conn_limit_closed(ULONG ncdescr, ULONG limit);

// ---- listeners and serving (filt_listen.cpp) -----------------------------------------------------------
// Prepares the serving part of the record: communication state, ports and the connection limit.
void Filt_serve_init(FILT_STATE* pfilt, COMM_STATE* pcomm, ULONG svr_port, ULONG ssl_svr_port,
                     ULONG conn_limit);
void Filt_start_server(FILT_STATE* pfilt);
// Set while a join opens the host to clients and the daemon's own client registers the workers of store test
// and store clear: an invocation of theirs that arrives meanwhile waits for them instead of failing here.
void Filt_set_own_client_opening(FILT_STATE* pfilt, bool opening);
void Filt_stop_server(FILT_STATE* pfilt);
void Filt_notify_inactive(FILT_STATE* pfilt);
void* Conn_listener(void* pconn_opts);

// ---- TLS listener (filt_ssl.cpp) -------------------------------------------------------------------------
// Starts the TLS listener on ssl_svr_port: 1 started; -1 when it already runs, TLS cannot be initialised or
// the two service ports are equal. The host's key pair must already be in the communication state.
int Filt_SSL_start(FILT_STATE* pfilt);
// Tells a running TLS listener to stop and wakes it: 1, or -1 when none was accepting.
int Filt_SSL_stop(FILT_STATE* pfilt);

// ---- statistics (filt_stats.cpp) --------------------------------------------------------------------------
// The host statistics record that server management keeps and shows (176 bytes).
struct FILT_HOSTSTATS {
    ULONG nmp;                        // master stores on this host
    ULONG nrp;                        // replica stores
    ULONG npuo;                       // master stores' objects that allow replication
    ULONG nmuo;                       // master stores' user objects
    ULONG nmo;                        // objects in master stores
    ULONG nro;                        // objects in replica stores
    ULONG rate6;                      // client puts per second
    ULONG rate1_4[4];                 // creates, updates, reads, removes per second
    ULONG repl_rate[FILT_NREMSTORES]; // replication rate per remote store
    ULONG tot1_4[4];                  // cumulative creates, updates, reads, removes
    ULONG tot_repl[FILT_NREMSTORES];  // cumulative replications per remote store
    ULONG ntimed;                     // timed objects in master stores (at most nmo)
    ULONG nuntimed;                   // untimed objects in master stores (at most nmo)
    ULONG max_timeout_min;            // largest object timeout in master stores, minutes
    ULONG reserved136;
    ULONG rate5;    // client reads per second
    ULONGLONG mom;  // bytes in master stores
    ULONGLONG rom;  // bytes in replica stores
    ULONGLONG muom; // user-object bytes in master stores
    ULONGLONG com;  // bytes in cache stores
};
static_assert(sizeof(FILT_HOSTSTATS) == 176);
static_assert(offsetof(FILT_HOSTSTATS, rate6) == 24 && offsetof(FILT_HOSTSTATS, rate1_4) == 28);
static_assert(offsetof(FILT_HOSTSTATS, repl_rate) == 44 && offsetof(FILT_HOSTSTATS, tot1_4) == 76);
static_assert(offsetof(FILT_HOSTSTATS, tot_repl) == 92 && offsetof(FILT_HOSTSTATS, ntimed) == 124);
static_assert(offsetof(FILT_HOSTSTATS, max_timeout_min) == 132 && offsetof(FILT_HOSTSTATS, rate5) == 140);
static_assert(offsetof(FILT_HOSTSTATS, mom) == 144 && offsetof(FILT_HOSTSTATS, com) == 168);

// Raises a counter on the calling thread's stripe (relaxed: readers only need each increment once).
inline void Filt_stat_add(FILT_STATE* pfilt, FILT_STAT_ID id, uint64_t n = 1);
// Lowers a gauge (in-flight counts) raised before.
inline void Filt_stat_sub(FILT_STATE* pfilt, FILT_STAT_ID id, uint64_t n = 1);
// Raises a maximum on the calling thread's stripe.
void Filt_stat_max(FILT_STATE* pfilt, FILT_STAT_ID id, uint64_t v);
// The sum of a counter over the stripes; Filt_stat_take also zeroes it (each increment is taken once).
uint64_t Filt_stat_sum(FILT_STATE* pfilt, FILT_STAT_ID id);
uint64_t Filt_stat_take(FILT_STATE* pfilt, FILT_STAT_ID id);
// The largest value over the stripes, zeroing them.
uint64_t Filt_stat_take_max(FILT_STATE* pfilt, FILT_STAT_ID id);
// Counts one put or read of len bytes that took usec microseconds, while latency statistics are on.
void Filt_stat_latency(FILT_STATE* pfilt, bool put, uint64_t usec, uint64_t len);

// Five one-second samples of the fourteen counts (six request counts, eight replication counts) and their
// rates: averages over the samples taken, at most the last five.
#define FILT_NCOUNTS (FILT_NRATES + FILT_NREMSTORES)
struct FILT_RATE_RING {
    ULONG sample[FILT_STAT_SAMPLES][FILT_NCOUNTS];
    ULONG sum[FILT_NCOUNTS];
    ULONG j; // the slot the next sample goes into
    ULONG n; // samples taken until the ring is full
    bool full;
};
// Adds one second's counts; writes the rates into rate.
void Filt_rate_ring_add(FILT_RATE_RING* pring, const ULONG counts[FILT_NCOUNTS], ULONG rate[FILT_NCOUNTS]);

void Filt_init_hoststats(FILT_HOSTSTATS* prec);
// Fills the record from the stores of this host and the latest rates; refreshes the store totals.
void Filt_get_hoststats(FILT_STATE* pfilt, FILT_HOSTSTATS* prec);
// Adds the replication rate and queue length of each remote store to a client statistics record.
struct MGTI_CLI_STATS;
void Filt_get_clistats(FILT_STATE* pfilt, MGTI_CLI_STATS* pclistats);
// Traces the statistics log lines and resets the per-operation counters.
void Filt_log_stats(FILT_STATE* pfilt);
void Filt_info(FILT_STATE* pfilt);
void Filt_debug(FILT_STATE* pfilt);
// One pass of the statistics thread: samples and zeroes the stores' and the service's counters.
void Filt_stats_sample(FILT_STATE* pfilt, FILT_RATE_RING* pring);
// The statistics thread (role 11), started by Filt_init with the service state; ends when
// Filt_stats_stop is called (by Filt_cleanup, before the stores' clean-up, or by a test).
void* Filt_stats_collector(void* pfilt);
void Filt_stats_stop(FILT_STATE* pfilt);

// ---- gateway list, clear and cache size (filt_gwy.cpp) ---------------------------------------------------
// The gateway entries a client gets: addresses public (addr_choice 0) or private (1), ports of the TLS or
// the plain service, the partitions each host masters; at most 64 unless want_all. Returns the count and
// the list's id in *pid.
ULONG Filt_gwy_entries(FILT_STATE* pfilt, ULONG addr_choice, bool want_all, bool ssl, CLMSG_GINFO* pout,
                       ULONG* pid);
// True for an application id a clear may name: a user application, all, or the Redis-protocol objects.
bool Filt_clear_app_id_ok(ULONG app_id, ULONG ra_appid);
// Removes an application's objects (MGTI_ALL_APP_IDS: every object) from every store of this host.
void Filt_clear(FILT_STATE* pfilt, ULONG app_id);

// ---- settings from server management (filt_settings.cpp) -------------------------------------------------
struct MGTI_REMCLI_CONFIG;
// Start-up values of the settings (gateway entries stamped, switches on where they start on); a step of
// Filt_init.
void Filt_settings_init(FILT_STATE* pfilt, ULONG max_client_cache);
// Installs both gateway lists (num_gwy at most FILT_MAX_GWY; entries past it keep what they held).
void Filt_set_gateway_list(FILT_STATE* pfilt, ULONG id, ULONG num_gwy, const CLMSG_GINFO* pgwy_info,
                           const CLMSG_GINFO* prv_pgwy_info);
// Keeps the first 79 characters of name.
void Filt_set_lorn_local_name(FILT_STATE* pfilt, const char* name);
// The addresses (host order) of the gateways of the configured remote stores: the only senders, besides
// TLS connections, whose site replication requests (write, remove, read) are served.
void Filt_set_site_peers(FILT_STATE* pfilt, const ULONG* addrs, ULONG n);

// ---- reads of proxies from remote stores (filt_rrd.cpp) ----------------------------------------------
// Reads an application's remote-store names (its information record) into *pinfo: true when it has one.
bool Filt_setup_app_remstore_list(FILT_STATE* pfilt, ULONG app_id, FILT_REVENT* prevent,
                                  MGTI_APP_INFO* pinfo);

// ---- the remote form of puts whose objects this store masters for other sites (filt_put_remote.cpp) ----
// The application's remote stores, when it has a record naming 1 to 7 of them.
bool Filt_put_remote_stores(FILT_STATE* pfilt, FILT_REVENT* prevent, ULONG app_id, MGTI_APP_INFO* pinfo);
// Names the first of them as the master store the request object's copies elsewhere follow.
void Filt_put_name_master_store(FILT_STATE* pfilt, STOR_OBJDSC* pdsc, const MGTI_APP_INFO& info);
// Creates the stored object (version: its new version) in that remote store and settles the local claim;
// returns the put's reply code as it then stands (code: the reply code so far).
int32_t Filt_create_remote(FILT_STATE* pfilt, FILT_REVENT* prevent, STOR_OBJDSC* pdsc, ULONG version,
                           const MGTI_APP_INFO& info, int32_t code);
// Fetches a proxy's object from the remote stores that may master it and refreshes the local copy through
// its partition master. mst_index: the known master store (0..7), 8 for none, or with bit 16 the packed
// form (bits 0-15 the index, bit 17 the version-valid switch, bit 18 the client-version check). A client
// read (is_synch 1) receives the object that holds the data in *ppdsc (released by the caller; *ppstor its
// store when it is a stored object of this host, else none) and its data
// length; a poll (0) only refreshes. Returns a client-protocol result: 1, or -1 .. -19 as the reply says.
int Filt_read_remote(FILT_STATE* pfilt, const VESK_OBJKEY* pkey, ULONG ver_valid, ULONG mst_verno,
                     ULONG mst_index, UCHAR is_synch, UCHAR req_lock, ULONG lock_tkt, ULONG cli_ver_valid,
                     ULONG* pcli_ver, STOR_OBJDSC** ppdsc, STOR_STATE** ppstor, ULONG* pdata_len,
                     FILT_REVENT* prevent);
// The object reader thread (polls of proxies), its start and its queue.
void* Object_reader(void* pfilt);
void Filt_reader_start(FILT_STATE* pfilt);
void Filt_reader_enq(FILT_STATE* pfilt, const VESK_OBJKEY& key, ULONG mst_verno, ULONG index, bool ver_valid);
// Server management has set up this host's remote stores (reads without any store answer -16, not -7).
void Filt_set_remstore_setup(FILT_STATE* pfilt);
// Whether a connection from addr (host order; TLS or not) may send site replication requests.
bool Filt_site_peer_ok(FILT_STATE* pfilt, ULONG addr, bool tls);
// Drops the cached application information of app_id, so that the next request reads it again.
void Filt_refresh_app_descr(FILT_STATE* pfilt, ULONG app_id);
// The client hosts registered as remote clients with their open connections: the number of entries (the
// array, which the caller frees, is set whenever a client host is known, even with 0 entries), 0 without
// any client host (array not set), -1 when the array cannot be allocated.
int Filt_get_remcli_config(FILT_STATE* pfilt, MGTI_REMCLI_CONFIG** pparray);
ULONG Filt_get_event_ip(FILT_STATE* pfilt);
void Filt_set_store_stats(FILT_STATE* pfilt, ULONG value);
void Filt_update_store_load_stats(FILT_STATE* pfilt, ULONG nhosts, ULONG load1, ULONG load2);
void Filt_set_query_lb(FILT_STATE* pfilt, UCHAR on);
void Filt_use_old_alloc(FILT_STATE* pfilt, UCHAR on);
void Filt_set_cre_time_support(FILT_STATE* pfilt, UCHAR on);
// Latency statistics on or off (the host parameter disable_lstats).
void Filt_set_lstats(FILT_STATE* pfilt, UCHAR on);

// ---- object interface for callers in the daemon's process (filt_local_obj.cpp) --------------------------
// Each starts one request at the key's partition master and returns 1 at once (or -1 for a null key, a key
// naming a partition out of range, or a timeout word of 0x400000 or more or beyond the store's timer wheel,
// 0x3FFFFF seconds); the answer reaches partition event
// handling with cookie, which must be a waiter's handle.
int Filt_store_obj(FILT_STATE* pfilt, ULONG timeout, uintptr_t cookie, const void* data, ULONG len,
                   const VESK_OBJKEY* pkey);
int Filt_update_obj(FILT_STATE* pfilt, uintptr_t cookie, const void* data, ULONG len,
                    const VESK_OBJKEY* pkey);
int Filt_read_obj(FILT_STATE* pfilt, uintptr_t cookie, const VESK_OBJKEY* pkey);
// Expires the object's dependents first (waiting for its dependency record), then starts the remove.
int Filt_remove_obj(FILT_STATE* pfilt, uintptr_t cookie, const VESK_OBJKEY* pkey);

// ---- connection receiver (filt_recv.cpp) ---------------------------------------------------------------
void* Conn_receiver(void* pcdescr);

// ---- blocking requests (filt_access.cpp) ----------------------------------------------------------------
// Reads one object through its partition's master into a new buffer (Sys_free it): 1 with the data (none and
// length 0 for an object without data), STOR_ERR_LOW_MEM when the buffer cannot be had, or the negative
// result of the read.
int Filt_read_sync(FILT_STATE* pfilt, ULONG lock_tkt, void** ppbuf, ULONG* plen, FILT_REVENT* prevent,
                   const VESK_OBJKEY* pkey);
// Sends a request object (not yet in a store) to its partition's master as an update and waits: the
// update's result; FILT_ERR_NOT_LOCAL for a local-only request whose partition is not (or no longer)
// mastered here. The request's own reference on the object is dropped when the request ends, on every path.
int Filt_access_ext_wait(FILT_STATE* pfilt, STOR_OBJDSC* pdsc, ULONG flags, ULONG lock_tkt, UCHAR unlock,
                         UCHAR lcl_only, ULONG* pvalue, FILT_REVENT* prevent);
// A request object of the given sizes outside any store, with neutral settings; none when memory is short.
STOR_OBJDSC* Filt_alloc_reqobj(FILT_STATE* pfilt, ULONG data_len, ULONG prop_len, ULONG index_len,
                               ULONG il_kstr_len, ULONG timeout, const VESK_OBJKEY* pkey, UCHAR use_alloc);

// ---- application and event descriptors (filt_adescr.cpp) ----------------------------------------------
void Filt_edescr_init(FILT_EDESCR* ped);
FILT_EDESCR* Filt_alloc_edescr(FILT_STATE* pfilt);
void Filt_free_edescr(FILT_STATE* pfilt, FILT_EDESCR* ped);
void Filt_adescr_init(FILT_ADESCR* pad);
FILT_ADESCR* Filt_alloc_adescr(FILT_STATE* pfilt);
void Filt_free_adescr(FILT_STATE* pfilt, FILT_ADESCR* pad);
FILT_ADESCR* Filt_adescr_lookup(FILT_STATE* pfilt, ULONG app_id, UCHAR is_igid);
void Filt_adescr_insert(FILT_STATE* pfilt, FILT_ADESCR* pad);
FILT_ADESCR* Filt_register_app_events(FILT_STATE* pfilt, ULONG app_id, ULONG pid, ULONG auth_tkt,
                                      UCHAR use_guid, ULONG guid_hash, const uint8_t* pguid, BLOCKQ* pblockq,
                                      UCHAR is_igid, ULONG nigw, ULONG index);
void Filt_adescr_purge(FILT_STATE* pfilt, BLOCKQ* pblockq);
// Stops the registration of an application when the requester is its handler; 1 when it was stopped.
int Filt_stop_app_events(FILT_STATE* pfilt, ULONG app_id, ULONG pid);
// True when an application id (not a grid id) may register for events.
bool Filt_app_id_may_register(ULONG app_id);

// ---- inline statistics counters ----------------------------------------------------------------------
ULONG Filt_stat_stripe_index();
inline void Filt_stat_add(FILT_STATE* pfilt, FILT_STAT_ID id, uint64_t n) {
    __atomic_fetch_add(&pfilt->stats.stripe[Filt_stat_stripe_index()].v[id], n, __ATOMIC_RELAXED);
}
inline void Filt_stat_sub(FILT_STATE* pfilt, FILT_STAT_ID id, uint64_t n) {
    __atomic_fetch_sub(&pfilt->stats.stripe[Filt_stat_stripe_index()].v[id], n, __ATOMIC_RELAXED);
}

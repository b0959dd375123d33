// storlib internals: the library's process-wide state (settings, handle tables, slot resources, its own
// communication state), the handle record and the request engine that every synchronous request uses.
// Nothing here crosses the library's C interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "client/storlib_appid.h"
#include "client/storlib_proto.h"
#include "common/comm.h"
#include "common/mgt_params.h"
#include "common/sys_util.h"

// ---------------------------------------------------------------------------------------------------------
// Codes, limits, ids
// ---------------------------------------------------------------------------------------------------------

inline constexpr ULONG VESKLIB_HANDLE_CODE = 0xA5A50C01;
inline constexpr ULONG VESKLIB_ADSC_CODE = 0xA5A50C02;
inline constexpr ULONG VESKLIB_SLRES_CODE = 0xA5A50C07;
inline constexpr ULONG VESKLIB_ASYNC_CODE = 0xA5A50C09;

inline constexpr ULONG VESKLIB_MAX_HDL_TABLES = 100;
inline constexpr ULONG VESKLIB_HDLS_PER_TABLE = 100;
inline constexpr ULONG VESKLIB_MAX_HDL_VALUE = 0x63FFFF;
inline constexpr ULONG VESKLIB_NO_GWY = 256;
inline constexpr ULONG VESKLIB_NO_SLOT = 128;
inline constexpr ULONG VESKLIB_MIN_TMR_TOUT = 50;
inline constexpr ULONG VESKLIB_TMR_TICKS = 5;
inline constexpr ULONG VESKLIB_TICK_START = 0xFFFFFF00;
inline constexpr ULONG VESKLIB_CONNECT_PAUSE_MS = 500;
inline constexpr ULONG VESKLIB_XFR1MAX = 2448;
inline constexpr ULONG VESKLIB_XFRMAX = 2888;
inline constexpr ULONG VESKLIB_MAX_DATA_LEN = 0x40000000;
inline constexpr ULONG VESKLIB_LOCALHOST = 0x7F000001;

// Timed operations of a handle.
inline constexpr ULONG VESKLIB_TMR_CONNECT = 1;
inline constexpr ULONG VESKLIB_TMR_FLUSH = 2;
inline constexpr ULONG VESKLIB_TMR_READ = 3;
inline constexpr ULONG VESKLIB_TMR_WRITE = 4;
inline constexpr ULONG VESKLIB_TMR_WRITE_MULT = 5;

// Lock and queue ids (module 3).
inline constexpr ULONG VESKLIB_LOCK_ID_CLI = 301;
inline constexpr ULONG VESKLIB_LOCK_ID_HDL = 302;
inline constexpr ULONG VESKLIB_LOCK_ID_SLOT_TMR = 303;
inline constexpr ULONG VESKLIB_LOCK_ID_HASH = 304;
inline constexpr ULONG VESKLIB_QUEUE_ID_FREE_HDL = 301;
inline constexpr ULONG VESKLIB_QUEUE_ID_SLOT_TMR = 302;
inline constexpr ULONG VESKLIB_QUEUE_ID_ADSC = 303;
inline constexpr ULONG VESKLIB_LOCK_ID_SLOT_IO = 307;
inline constexpr ULONG VESKLIB_QUEUE_ID_SLOT_IO = 305;

// Memory origins of the client library (192 to 207).
inline constexpr unsigned VESKLIB_ORIGIN_HDL_TABLE = 192;
inline constexpr unsigned VESKLIB_ORIGIN_SLRES = 193;
inline constexpr unsigned VESKLIB_ORIGIN_ADSC = 194;
inline constexpr unsigned VESKLIB_ORIGIN_GWY_LIST =
    196; // gateway entries received by an asynchronous operation

// ---------------------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------------------

// Asynchronous operations: the request and its reply as a list of transfer steps kept in the handle.
inline constexpr ULONG VESKLIB_MAX_XFRS = 16;
inline constexpr ULONG VESKLIB_ASYNC_COPY_MAX = 64; // body pieces this short are copied into the handle
enum : uint8_t {
    XFR_CONNECT = 1,
    XFR_WRITE_REQ = 2,
    XFR_WRITE_DATA = 3,
    XFR_READ_PUT_RPY = 4,
    XFR_READ_GET_RPY = 5,
    XFR_READ_DATA = 6,
    XFR_READ_GWY_RPY = 7,
    XFR_READ_REM_RPY = 8,
    XFR_READ_LOCK_RPY = 9,
    XFR_READ_UNLK_RPY = 10,
    XFR_READ_GWY_DATA = 11,
    XFR_READ_INVOKE_RPY = 12,
    XFR_READ_UPDMETA_RPY = 13,
    XFR_READ_RDMETA_RPY = 14,
    XFR_MIN_READ_OP = XFR_READ_PUT_RPY,
    XFR_MAX_READ_OP = XFR_READ_RDMETA_RPY,
};

struct VESKLIB_XFR {
    uint8_t xfr_type;
    ULONG len;    // bytes to move
    ULONG offset; // bytes moved so far
    void* bufp;
};

struct VESKLIB_ASYNC {
    ULONG code; // VESKLIB_ASYNC_CODE once the handle took its first operation
    ULONG ntries;
    ULONG nsteps;
    ULONG cur_step;
    ULONG req_flags; // the caller's option flags of put, read and read-metadata
    int32_t ret;
    ULONG len;
    ULONG tkt;
    ULONG ver;
    ULONG flgs;
    int32_t count; // bytes of the last completed piece
    uint8_t gwy_changed;
    uint8_t cancelled;
    uint8_t io_pending;
    CLMSG_GINFO* pgwy_list; // gateway entries being received (freed once merged)
    uint64_t cookie;
    uint64_t start_time;
    ULONG sent_tkt; // the lock ticket the request carries (0 none)
    CLMSG_HDR msg_hdr;
    CLMSG_EXTDATA_HDR ext_hdr;
    CLMSG_HDR rpy_hdr;
    CLMSG_HDR gwy_hdr; // a gateway-list request appended after a reply with a new list id
    uint8_t piece_copy[6][VESKLIB_ASYNC_COPY_MAX];
    VESKLIB_XFR xfr[VESKLIB_MAX_XFRS];
    COMM_OVD comm_ovdata;
};

struct VESKLIB_HDLREC {
    LINK link;      // free list
    LINK tmr_link;  // the slot's timer queue
    LINK wait_link; // a gateway's queue of handles waiting for a connection slot
    ULONG code;     // VESKLIB_HANDLE_CODE
    VESKLIB_HANDLE vesk_hdl;
    bool in_use;
    bool busy; // a request runs, or read data waits to be pulled
    bool async_in_progress;
    bool use_guid;
    uint8_t guid[16];
    ULONG guid_hash;
    COMM_HDL comm_hdl;
    // Gateway slot of remote mode (none in local mode).
    ULONG gwy_index;
    ULONG awt_gwy_index;
    ULONG hdl_index;
    ULONG gwy_id;
    ULONG gwy_gen; // generation of the gateway record when the slot was taken
    bool has_key;
    VESK_OBJKEY route_key;
    // Operation timer.
    ULONG tmr_op;
    ULONG tmr_deadline;
    COMM_HDL tmr_conn;
    volatile bool timed_out;
    // Pending read.
    VESK_OBJKEY read_key;
    ULONG read_data_len;
    ULONG read_gwy_id;
    bool read_recoverable;
    bool read_from_cache; // the pending read is a key string served from the key-string cache
    bool untimed_reply;   // the next invocation reply is read without the operation timer (listings)
    ULONG ev_thread_no;   // event threads: the thread's number, handed to it at its start
    THREADLOCK lock;      // held by a request from start to end
    THREADSPINL slock;    // short sections: flags, gateway fields
    THREADEVENT ev;       // wakes the handle when a gateway slot is handed to it
    // Asynchronous operations.
    bool async_reading; // an asynchronous operation's reply announced data that waits to be fetched
    bool awt_async;     // queued for a gateway slot by an asynchronous operation (no thread waits)
    LINK io_link;       // the slot's queue of work for its I/O waiter
    uint8_t io_req;     // what the waiter is to do with it
    int8_t io_result;
    VESKLIB_ASYNC async_state;
};

struct VESKLIB_SLRES {
    ULONG code; // VESKLIB_SLRES_CODE
    ULONG index;
    volatile ULONG tick;
    THREADID timer_tid;
    bool timer_waiting;
    THREADSPINL timer_lock; // tick, timer_waiting, timer_q, and the timer's resets
    THREADEVENT timer_ev;
    QUEUE timer_q;
    // The slot's I/O waiter: one thread, started by the slot's first outstanding piece, waits for every
    // outstanding piece of the slot's handles at once.
    THREADSPINL io_lock; // io_q, io_state, io_sleeping
    QUEUE io_q;          // handles with a new piece or a completion passed on
    uint8_t io_state;
    bool io_sleeping;
    COMM_IOSET ioset;
    THREADID io_tid;
    ULONG nios; // the waiter's own list (its thread only)
    ULONG io_cap;
    ULONG nios_waiting;
    VESKLIB_HDLREC** io_wait_list;
    COMM_OVD** io_ovds;
};

// Application-name descriptor: the names this process registered and their ids.
struct VESKLIB_ADSC {
    LINK link;
    ULONG code; // VESKLIB_ADSC_CODE
    ULONG app_id;
    ULONG name_len;
    char name[VESKLIB_DEF_MAX_APPNM_LEN + 1];
    ULONG norm_name_len;
    char norm_name[VESKLIB_DEF_MAX_APPNM_LEN + 1];
    // Settings of the application used by the store and read requests.
    bool read_through;
    bool remote_access;
    bool write_through;
    bool bs_setting3;
    // Events of the application (under eventreg_lock): wanted, and the identity of the handle that started
    // them, replayed when the registration is made again.
    bool events_on;
    bool ev_use_guid;
    ULONG ev_guid_hash;
    uint8_t ev_guid[16];
};

// Invocation descriptor: one per invocation delivered to this process, numbered by its context.
inline constexpr ULONG VESKLIB_INVDSC_CODE = 0xA5A50C04;
inline constexpr ULONG VESKLIB_DEF_MAX_INVDSCS = 1024;
inline constexpr ULONG VESKLIB_INVDSCS_PER_TABLE = 128;
inline constexpr ULONG STOR_INVCON_SIZE = 504;
inline constexpr ULONG MGTI_OBJID_INLINE_PARAMS = 0xBDBD2222;
inline constexpr ULONG MGTI_OBJID_INLINE_RESULTS = 0xBDBD2323;
inline constexpr unsigned VESKLIB_ORIGIN_INLINE_RESULTS = 304;
// The object store's invocation record as the client sees it: sent after every invocation event and sent
// back unchanged but for the two counts when the invocation completes.
inline constexpr ULONG STOR_INVCON_CODE = 0xA5A50807;
struct STOR_INVCON {
    uint32_t code; // STOR_INVCON_CODE
    uint32_t reserved4[3];
    uint32_t num_keys; // keys that follow the record on the event connection
    uint32_t num_successful;
    uint32_t num_failed;
    uint8_t report_counts; // the client reports its own counts
    uint8_t reserved29[3];
    uint32_t route_word; // object-id word 0 of the key a remote client routes a single-key completion by
    uint32_t reserved36[3];
    VESK_OBJKEY results_key;
    VESK_OBJKEY exceptions_key;
    VESK_INDEX_HDR req_hdr; // the request's header
    uint8_t server_part[STOR_INVCON_SIZE - 232];
};
static_assert(sizeof(STOR_INVCON) == STOR_INVCON_SIZE);
static_assert(offsetof(STOR_INVCON, num_keys) == 16 && offsetof(STOR_INVCON, num_successful) == 20 &&
              offsetof(STOR_INVCON, num_failed) == 24 && offsetof(STOR_INVCON, report_counts) == 28 &&
              offsetof(STOR_INVCON, route_word) == 32 && offsetof(STOR_INVCON, results_key) == 48 &&
              offsetof(STOR_INVCON, exceptions_key) == 88 && offsetof(STOR_INVCON, req_hdr) == 128);

struct VESKLIB_INVDSC {
    LINK link;
    ULONG code; // VESKLIB_INVDSC_CODE
    bool in_use;
    ULONG context;
    STOR_INVCON invcon; // the object store's invocation record, kept whole
    ULONG num_keys;
    ULONG nkeys_read;
    VESKLIB_HDLREC* pstorhdl;
    bool keys_done;
    bool handler_done;
    bool complete_done;
    ULONG exp_code;
    void* pparams_data; // heap blocks owned by the descriptor
    ULONG params_data_len;
    void* presults_data;
    ULONG results_data_len;
};

// Login descriptor: the login ticket of a user of an application, per handle identity.
inline constexpr ULONG VESKLIB_LDSC_CODE = 0xA5A50C06;
struct VESKLIB_LDSC {
    LINK link;
    ULONG code; // VESKLIB_LDSC_CODE
    ULONG app_id;
    bool use_guid;
    ULONG guid_hash;
    uint8_t guid[16];
    ULONG auth_tkt;
    void* penc_cred; // heap block owned by the descriptor
    ULONG enc_cred_len;
};

// Key-string descriptor: the string behind a string key, cached for reads of the key.
inline constexpr ULONG VESKLIB_KSDSC_CODE = 0xA5A50C05;
inline constexpr ULONG VESKLIB_KSDSC_INLINE = 128;
inline constexpr ULONG VESKLIB_KSDSC_MAX_LEN = 0x100000;
inline constexpr ULONG VESKLIB_KSDSC_BLOCK = 1024;
inline constexpr ULONG VESKLIB_KSDSC_MAX_BLOCKS = 100;
inline constexpr ULONG VESKLIB_KSDSC_BUCKETS = 8192;
struct VESKLIB_KSDSC {
    LINK link;     // hash bucket
    LINK lru_link; // least-recently-used queue
    ULONG code;    // VESKLIB_KSDSC_CODE
    VESK_OBJKEY key;
    ULONG len;
    char inline_str[VESKLIB_KSDSC_INLINE];
    char* heap_str; // strings longer than 128 bytes
};

// Statistics of one kind (stores or reads, groups 0 and 1), updated atomically.
struct VESKLIB_STATS_KIND {
    std::atomic<uint64_t> count;
    std::atomic<uint64_t> total_us;
    std::atomic<uint64_t> max_us;
    std::atomic<uint64_t> total_len;
    std::atomic<uint64_t> max_len;
};
enum : int { VESKLIB_STATS_PUT0 = 0, VESKLIB_STATS_PUT1 = 1, VESKLIB_STATS_RD0 = 2, VESKLIB_STATS_RD1 = 3 };

// The object store's per-application count record, as it returns them in arrays.
struct STOR_APPCT_DESCR {
    uint32_t app_id;
    uint32_t count;
    uint32_t min_len;
    uint32_t max_len;
    uint32_t reserved16[2];
    uint64_t total_bytes;
    uint32_t reserved32[2];
};
static_assert(sizeof(STOR_APPCT_DESCR) == 40);
static_assert(offsetof(STOR_APPCT_DESCR, max_len) == 12);
static_assert(offsetof(STOR_APPCT_DESCR, total_bytes) == 24);

// Process-wide state of the library.
struct VESKLIB_STATE {
    // Start-up.
    ULONG pid;
    std::atomic<ULONG> init_count;
    bool proc_init;
    bool data_init;
    bool file_init;
    std::atomic<bool> init;
    bool init_failed;
    ULONG init_flags;
    THREADLOCK reg_lock; // client registration lock: serialises start-up
    // Mode (a local client acting as a remote client may drop to plain local mode for good).
    std::atomic<bool> is_remcli;
    std::atomic<bool> is_lcl_remcli;
    // Settings.
    ULONG max_gwyhdl;
    ULONG max_lclcli_local_conn;
    ULONG max_open_tries;
    ULONG max_req_tries;
    ULONG max_rem_open_tries;
    ULONG max_rem_req_tries;
    ULONG max_access_time_ms;
    ULONG timer_tout;
    ULONG stats_interval_ms;
    bool stats_on;
    bool allow_stale_reads;
    bool ignore_key_appid;
    ULONG min_gwy_attempts;
    ULONG not_ready_timeout; // seconds
    COMM_HOST_ID svr_addr;
    ULONG svr_port;
    ULONG ra_appid;
    char lorn_local_name[80];
    COMM_HOST_ID host_addr;
    ULONG client_id;
    std::atomic<ULONG> my_host_id; // this client's host id as a server reported it; 0 = not known
    std::atomic<ULONG> min_svr_build;
    std::atomic<ULONG> req_counter; // behind lock tickets
    bool use_large_keys;
    bool check_read_through;
    bool check_write_thru_nobs;
    bool use_mgt_tkt;
    // Connections.
    COMM_STATE comm;
    // Handles.
    THREADSPINL cli_slock; // handle tables and free list
    QUEUE free_hdl_q;
    VESKLIB_HDLREC* hdl_tables[VESKLIB_MAX_HDL_TABLES];
    ULONG nhdl_tables;
    // Slots.
    ULONG nslr;
    VESKLIB_SLRES* pslres;
    // Application names.
    THREADSPINL hash_slock;
    QUEUE adsc_bucket[256];
    QUEUE adsc_free_q;
    // Invocation descriptors.
    THREADSPINL invdsc_slock;
    QUEUE invdsc_free_q;
    VESKLIB_INVDSC* invdsc_tables[VESKLIB_DEF_MAX_INVDSCS / VESKLIB_INVDSCS_PER_TABLE];
    ULONG ninvdsc_tables;
    // Logins.
    THREADSPINL ldsc_slock;
    QUEUE ldsc_bucket[256];
    QUEUE ldsc_free_q;
    ULONG num_ldsc;
    bool use_auth_tkts;
    // Key strings (under hash_slock).
    QUEUE* ksdsc_bucket; // VESKLIB_KSDSC_BUCKETS
    QUEUE ksdsc_free_q;
    QUEUE ksdsc_lru_q;
    ULONG nksdsc_blocks;
    // Statistics.
    VESKLIB_STATS_KIND stats[4];
    THREADID stats_tid;
    // Application-name listings: held by a listing until its results are copied out.
    THREADLOCK appname_lock;
    // Events and invocation callbacks (under eventreg_lock).
    THREADLOCK eventreg_lock;
    ULONG evt_cb_type;
    void (*evt_cb)();
    ULONG inv_cb_type;
    void (*inv_cb)();
    uint64_t evt_cookie;
    ULONG server_epoch;
    ULONG rc_event_gwy;
    bool remcli_ev_pend;
    ULONG pend_evt_cb_type;
    void (*pend_evt_cb)();
    std::atomic<ULONG> igid;
    // Asynchronous completion callback.
    VESKLIB_ASYNC_CB async_cb;
    // Management access code (setting VESK_ACCESS_CODE, 16 bytes; empty when the setting is malformed).
    char access_code[16];
    bool access_code_ok;
    // Notification entries of the client parameters (the kind-3 store-access descriptors).
    MGTI_STORE_ACC* notify_acc;
    ULONG num_notify_acc;
    // Where the search for digital-twin statistics starts (steers only; no lock).
    std::atomic<ULONG> dt_stats_part;
    // Time a store access provider program may take before it is stopped (milliseconds).
    ULONG provider_time_ms;
    // Override record.
    bool override_set;
    ULONG ovr_local_retries, ovr_remote_retries, ovr_access_time_ms, ovr_svr_conns;
};

extern VESKLIB_STATE vesklib;

// ---------------------------------------------------------------------------------------------------------
// Start-up and data (storlib_init.cpp)
// ---------------------------------------------------------------------------------------------------------

// Starts the library when it is not started; 1 or the start-up failure.
int Vesklib_ensure_init();
// Data initialisation: queues, locks, the first handle table, descriptor tables. 1 or -114.
int Vesklib_data_init();
// Allocates the first handle table. 1 or -114.
int Vesklib_hdl_tables_init();
// Starts the slots and their timer threads for the current settings (timer_tout, nslr).
int Vesklib_slots_init(ULONG nslr);
// Initialises the communication state with the host id of the host parameters.
int Vesklib_comm_init(COMM_HOST_ID host_id);

// ---------------------------------------------------------------------------------------------------------
// Descriptors (storlib_dsc.cpp)
// ---------------------------------------------------------------------------------------------------------

void Vesklib_adsc_tables_init();
VESKLIB_ADSC* Vesklib_adsc_lookup(ULONG app_id);
int Vesklib_adsc_setup(ULONG app_id, const char* name, ULONG name_len, const char* norm_name, ULONG norm_len,
                       VESKLIB_ADSC** ppadsc);
// Converts and records an application name (no start-up, no request). 1, -106, -111 or -114.
int Vesklib_register_appname_int(const char* name, uint32_t length, uint32_t* papp_id);
// Login ticket to put in a request for the key's application (none until a user logs in).
ULONG Vesklib_auth_get_tkt(ULONG app_id, VESKLIB_HDLREC* ph);
// Whether a ticket is a current login of this process for (app_id, identity).
bool Vesklib_auth_is_present(ULONG app_id, ULONG tkt, const uint8_t* pguid, ULONG guid_hash);
// Login table (caller holds ldsc_slock for lookups and frees).
VESKLIB_LDSC* Vesklib_ldsc_lookup_by_guid(ULONG app_id, bool use_guid, ULONG guid_hash, const uint8_t* pguid);
VESKLIB_LDSC* Vesklib_ldsc_lookup(ULONG app_id, VESKLIB_HDLREC* ph);
// Records a login of the handle's identity with its own copy of the credential (a heap block it takes
// over): a free descriptor (the table grows by 16) filled and inserted into its bucket, or an entry that
// appeared meanwhile updated. 1, -123 when that entry holds another credential, -114 without memory.
int Vesklib_ldsc_add(ULONG app_id, VESKLIB_HDLREC* ph, ULONG auth_tkt, void* penc_cred, ULONG enc_cred_len);
// Takes it out of its bucket and frees it; the last login switches login tickets off.
void Vesklib_ldsc_remove(VESKLIB_LDSC* pl);

// Invocation descriptors: the descriptor of a context (none above 1023 or not yet made), a free one, freeing.
VESKLIB_INVDSC* Vesklib_invdsc_lookup(ULONG context);
// The invocation whose inline parameters a key names, when it holds some; nullptr otherwise (the key comes
// from a caller).
VESKLIB_INVDSC* Vesklib_invdsc_params(const VESK_OBJKEY& key);
VESKLIB_INVDSC* Vesklib_invdsc_get();
void Vesklib_invdsc_free(VESKLIB_INVDSC* pi);

// Key-string cache. Lookup moves a hit to the back of the recycling order; the caller holds hash_slock
// while it uses the result.
VESKLIB_KSDSC* Vesklib_ksdsc_lookup(const VESK_OBJKEY* key);
VESKLIB_KSDSC* Vesklib_ksdsc_setup(const void* str, ULONG len, const VESK_OBJKEY* key);
inline const char* Vesklib_ksdsc_str(const VESKLIB_KSDSC* pk) {
    return pk->len > VESKLIB_KSDSC_INLINE ? pk->heap_str : pk->inline_str;
}
// The key under which a key string is cached: the object's key in application-id space 5.
inline VESK_OBJKEY Vesklib_keystring_key(VESK_OBJKEY key) {
    key.app_id = 0x50000000u | (key.app_id & MGTI_MAX_APP_ID);
    return key;
}
// Sets up the descriptor tables made at start-up (8 application names, 8 logins, 128 invocation
// descriptors, 1024 key strings). 1 or -114.
int Vesklib_dsc_tables_init();

// ---------------------------------------------------------------------------------------------------------
// Handles, timers and request I/O (storlib_handle.cpp)
// ---------------------------------------------------------------------------------------------------------

// The record of a valid open handle, or null.
VESKLIB_HDLREC* Vesklib_hdl_lookup(VESKLIB_HANDLE hdl);
// The first steps of every call on a handle: starts the library when it is not started and finds the
// handle's record. 1 with *pph set, the start-up failure, or VESKLIB_ERR_BAD_HANDLE.
int Vesklib_enter_hdl(VESKLIB_HANDLE hdl, VESKLIB_HDLREC** pph);
// The same for a call about an object: then the key rules (Vesklib_check_key), which may change *key.
int Vesklib_enter_hdl_key(VESKLIB_HANDLE hdl, VESK_OBJKEY* key, VESKLIB_HDLREC** pph);

void Vesklib_start_hdl_timer(VESKLIB_HDLREC* ph, ULONG op, COMM_HDL conn);
void Vesklib_stop_hdl_timer(VESKLIB_HDLREC* ph);
void* Vesklib_hdl_timer(void* pslr);

int Vesklib_timed_conn_read(VESKLIB_HDLREC* ph, void* buf, ULONG min, ULONG max, ULONG* pcount);
int Vesklib_timed_conn_write(VESKLIB_HDLREC* ph, const void* buf, ULONG len);
// Writes the pieces as one write (Comm_conn_writev), timed like Vesklib_timed_conn_write.
int Vesklib_timed_conn_writev(VESKLIB_HDLREC* ph, const struct iovec* iov, int iovcnt);
int Vesklib_timed_conn_write_mult(VESKLIB_HDLREC* ph, const void* buf, ULONG len);
int Vesklib_timed_conn_flush(VESKLIB_HDLREC* ph, ULONG len);

// Opens a connection with tries and pauses. With a remote-store descriptor that connects through an
// effective address, the connection goes there and must reach the wanted server.
struct VESKLIB_REMDSC;
int Vesklib_comm_open_ext(VESKLIB_HDLREC* ph, COMM_HDL* pconn, COMM_HOST_ID addr, ULONG port, ULONG tries,
                          bool use_ssl = false, const VESKLIB_REMDSC* pd = nullptr);
// Handle calls without starting the library (start-up itself uses them).
VESKLIB_HANDLE Vesklib_open_int(const uint8_t* pguid = nullptr);
int Vesklib_close_int(VESKLIB_HANDLE hdl);
// The host-id exchange on a connection, timed by the handle's operation timer (when one is given and the
// access time is set) or by the connection layer's timer: 1 with *pid set, 0 timed out, -1 failed.
int Vesklib_req_host_id_hdl(VESKLIB_HDLREC* ph, COMM_HDL conn, ULONG* pid);
int Vesklib_write_request(VESKLIB_HDLREC* ph, COMM_HDL* pconn, const CLMSG_HDR* hdr);
// The same with the header (iov[0]) followed by body pieces in the same write, the whole message written
// again after the one reconnection.
int Vesklib_write_request(VESKLIB_HDLREC* ph, COMM_HDL* pconn, const struct iovec* iov, int iovcnt);

// How a handle that finds every connection slot of its gateway in use waits: on its event, or (an
// asynchronous operation) queued, the call returning 0, its completion routine resumed once a slot is
// handed over.
inline constexpr int VESKLIB_WTR_SYNC = 0;
inline constexpr int VESKLIB_WTR_ASYNC = 1;
int Vesklib_storhdl_comm_open_int(VESKLIB_HDLREC* ph, bool local, int wtr = VESKLIB_WTR_SYNC);
void Vesklib_storhdl_comm_close_int(VESKLIB_HDLREC* ph, bool local);
int Vesklib_storhdl_comm_release_int(VESKLIB_HDLREC* ph, ULONG list_id, bool local, ULONG min_build);
int Vesklib_storhdl_write_request_int(VESKLIB_HDLREC* ph, const CLMSG_HDR* hdr, bool local);
// The header (iov[0]) and body pieces that go with it, in one write.
int Vesklib_storhdl_write_request_int(VESKLIB_HDLREC* ph, const struct iovec* iov, int iovcnt, bool local);

// Whether a request or an operation runs on the handle or an operation's data waits on it (caller holds
// the spin lock).
inline bool Vesklib_hdl_busy(const VESKLIB_HDLREC* ph) {
    return ph->busy || ph->async_in_progress || ph->async_reading;
}

// Builds the common fields of a request header.
void Vesklib_init_req(CLMSG_HDR* hdr, ULONG msg_type);

// A lock ticket of this process: client id in bits 0-15, a request byte that is never 0 in bits 16-23.
ULONG Vesklib_make_lock_tkt();
// Whether a caller's ticket is a ticket (bits 16-23 set).
inline bool Vesklib_tkt_valid(ULONG tkt) {
    return (tkt & 0x00FF0000) != 0;
}
// A caller's ticket as a lock or a locking read sends it: bit 30 cleared.
inline ULONG Vesklib_tkt_for_lock(ULONG tkt) {
    return tkt & ~0x40000000u;
}
// Whether a granted ticket is the one a request asked for: same client id and request byte.
inline bool Vesklib_tkt_matches(ULONG sent, ULONG granted) {
    return (sent & 0x00FFFFFF) == (granted & 0x00FFFFFF);
}
// Request bit 0x40 of reads, locks and metadata reads: the application asks for remote-store access.
bool Vesklib_remote_access_bit(ULONG app_id);
// Request bit 0x20 of puts and removes: the application writes through without the third setting.
bool Vesklib_write_through_bit(ULONG app_id);
// A valid timeout word: minutes up to 65535 or seconds up to 4194303.
bool Vesklib_timeout_valid(ULONG word);
// Entry i of the record's index specs has index i, for all eight.
bool Vesklib_index_specs_in_place(const VESK_OBJ_METADATA* pmetadata);
// The key of an application's record under a system application (flags 0x02, the id in every word).
VESK_OBJKEY Vesklib_app_record_key(ULONG record_app, ULONG app_id);
// Stores the application-name record of a descriptor through the handle (Vesklib_register_appname_hdl).
void Vesklib_store_appname(VESKLIB_HANDLE hdl, const VESKLIB_ADSC* pa);
// The lowest server build, learnt through a host-id request on the handle's connection (opened for it
// when the handle has none, and closed again). 1 with *pbuild, 0 when the request failed, or a failure to
// connect (negative).
int Vesklib_learn_min_build(VESKLIB_HDLREC* ph, ULONG* pbuild);

// Key rules every object request applies before anything is sent: bit 1 of flags cleared unless large keys
// are on or the key is an application-name record; -105 for a null key; -106 for a key that names a
// partition out of range. 1 when the key may be sent.
int Vesklib_check_key(VESK_OBJKEY* key);

// ---------------------------------------------------------------------------------------------------------
// Request engine (storlib_request.cpp)
// ---------------------------------------------------------------------------------------------------------

inline constexpr int VESKLIB_MAX_BODY_PARTS = 6;

struct VESKLIB_REQ {
    CLMSG_HDR hdr;
    CLMSG_HDR rpy;
    const void* part[VESKLIB_MAX_BODY_PARTS];
    ULONG part_len[VESKLIB_MAX_BODY_PARTS];
    int nparts;
    bool has_key;   // the request concerns hdr.key (routing and the echoed-key check)
    bool route_set; // remote mode routes by route_key instead (keyless requests aimed at a host)
    VESK_OBJKEY route_key;
    bool not_ready_wait;   // wait while the store is not ready (puts)
    bool local_no_retry;   // a local client does not retry a failed header or body write (reads)
    bool local;            // the request goes to the local host's server in remote mode
    ULONG expected_reply;  // reply type
    ULONG gwy_id_at_start; // gateway-list id the handle held when the reply arrived
    bool untimed_reply;    // the reply is awaited without the operation timer (the server bounds it)
    bool gwy_fixed;        // remote mode: the request goes to gateway gwy_fixed_index (event requests)
    ULONG gwy_fixed_index;
};

// Adds a body part (bytes written in order after the header).
inline void Vesklib_req_add(VESKLIB_REQ* rq, const void* p, ULONG len) {
    if (len == 0)
        return;
    rq->part[rq->nparts] = p;
    rq->part_len[rq->nparts] = len;
    rq->nparts++;
}

// Runs the attempt loop. Result 1: the reply is in rq->rpy and checked, the handle lock is still held,
// busy is still set and the connection is kept; the caller ends with Vesklib_req_finish or keeps the data
// pending. Negative: a client result; the lock is released, busy cleared, a failed connection closed.
int Vesklib_req_run(VESKLIB_HDLREC* ph, VESKLIB_REQ* rq);
// Ends a request whose reply needs no pulling: clears busy, gives the connection back, releases the lock.
void Vesklib_req_finish(VESKLIB_HDLREC* ph, const CLMSG_HDR* rpy);
// Vesklib_req_finish for a request that succeeds with any positive result: 1, or the failure the protocol's
// table gives the reply's code (a code it does not know is VESKLIB_ERR_OP_FAILED).
int Vesklib_req_finish_mapped(VESKLIB_HDLREC* ph, const CLMSG_HDR* rpy);
// Ends a request whose reply announced data: the handle stays busy with the connection, the lock is freed.
// A recoverable read (metadata) is marked so.
void Vesklib_req_keep_pending(VESKLIB_HDLREC* ph, const CLMSG_HDR* req, const CLMSG_HDR* rpy,
                              bool recoverable = false);
// A reply the request cannot receive (a result it does not know): a protocol error of the server, never a
// reason to end the application's thread. Traces it, closes the connection, clears busy, releases the
// lock and returns result (-107 or -115).
int Vesklib_req_protocol_error(VESKLIB_HDLREC* ph, const CLMSG_HDR* rpy, const char* site, int result);
// An asynchronous operation builds its request with the synchronous form: while a capture is set on the
// thread, Vesklib_req_run takes the built request (header, body pieces, routing) instead of running it and
// returns VESKLIB_REQ_CAPTURED.
inline constexpr int VESKLIB_REQ_CAPTURED = -1000;
void Vesklib_req_capture(VESKLIB_REQ* into);
// Statistics: the start of a call (0 when statistics are off) and the account of a call that got a reply.
uint64_t Vesklib_stats_start();
void Vesklib_stats_add(int kind, uint64_t start_us, uint64_t len);
void* Vesklib_stats_logger(void*);
// Ends the pending read of a handle (busy cleared, nothing pending).
void Vesklib_end_read(VESKLIB_HDLREC* ph);

// ---------------------------------------------------------------------------------------------------------
// Events and invocations (storlib_event.cpp, storlib_invoke.cpp)
// ---------------------------------------------------------------------------------------------------------

// The event thread of an event handle (its number in ev_thread_no: 0 the main one, 1 to 3 the additional
// ones of a local client).
void* Async_handler(void* evh);
// The ids of every application registered in the process.
void Vesklib_adsc_collect(std::vector<ULONG>* apps);
// The thread of a built-in invocation: copy holds the VESKLIB_INVOKE_PARAMS and the keys; freed here.
void* Vesklib_PMI_handler(void* copy);
// The gateway scanner retries a remote client's event registration that no gateway accepted yet.
void Vesklib_retry_pending_event_reg();
// The login check of an event or invocation for an application: the reply's ticket and identity.
bool Vesklib_event_login_ok(ULONG app_id, ULONG tkt, const uint8_t* pguid, ULONG guid_hash);
// Closes an event handle's connection (and, for a remote client, the gateway record's hold on it).
void Vesklib_event_conn_close(VESKLIB_HDLREC* evh);
// Delivers an invocation event (kinds 4, 5 and 6) that arrived on the event handle with the reply header:
// reads its record, parameters and keys, runs the callback or a built-in handler. The status for the next
// poll (4 to 7), or -1 when the event connection failed (it is then closed). refused_series is the
// event thread's note of a series of events refused for want of a login.
int Vesklib_deliver_invocation(VESKLIB_HDLREC* evh, const CLMSG_HDR& rpy, ULONG inv_cb_type, void (*inv_cb)(),
                               bool* refused_series);

// ---------------------------------------------------------------------------------------------------------
// Store and read (storlib_store.cpp, storlib_read.cpp)
// ---------------------------------------------------------------------------------------------------------

int Vesklib_put_obj_opt_int(VESKLIB_HANDLE hdl, ULONG lock_tkt, VESKLIB_COOKIE cookie, const void* data,
                            ULONG data_len, ULONG param3, VESK_OBJKEY key, ULONG aux_param1, ULONG flags,
                            const void* pparams, const VESK_OBJ_METADATA* pmetadata, ULONG* pstatus,
                            ULONG* pversion);
int Vesklib_read_obj_opt_int(VESKLIB_HANDLE hdl, ULONG lock_tkt, VESKLIB_COOKIE cookie, ULONG* plen,
                             ULONG version_opt, ULONG* pversion, VESK_OBJKEY key, VESK_OBJKEY key2,
                             ULONG extra_len, const void* extra_data, ULONG flags, ULONG* pstatus);

// ---------------------------------------------------------------------------------------------------------
// Asynchronous operations (storlib_async.cpp, storlib_async_ops.cpp, storlib_iowait.cpp)
// ---------------------------------------------------------------------------------------------------------

// What a reply tells the asynchronous operation that sent the request (pure; outside input).
struct VESKLIB_ASYNC_REPLY {
    uint8_t type; // the reply step, XFR_READ_PUT_RPY .. XFR_READ_RDMETA_RPY but XFR_READ_DATA and the gateway
                  // steps
    const CLMSG_HDR* req;
    ULONG req_flags;
    ULONG sent_tkt;
    const CLMSG_HDR* rpy; // 208 bytes as received
    bool remcli;
    ULONG gwy_id; // the gateway-list id the handle's connection was opened under
};
struct VESKLIB_ASYNC_OUTCOME {
    bool ok; // false: a reply the request cannot receive (ret is then -115)
    int32_t ret;
    ULONG len, tkt, ver, flgs;
    bool gwy_changed;
    bool data; // a read of len bytes becomes pending under read_key
    VESK_OBJKEY read_key;
};
VESKLIB_ASYNC_OUTCOME Vesklib_async_reply_outcome(const VESKLIB_ASYNC_REPLY& in);

// Start or continue the current step's pieces: 1 all moved at once (the last count not yet added), 0 a
// piece is outstanding, -1 failed or cancelled.
int Vesklib_start_write(VESKLIB_HDLREC* ph);
int Vesklib_start_read(VESKLIB_HDLREC* ph);
// The completion routine: op_ret 1 (count in async_state.count) or -1. Always 1.
int Vesklib_comm_async_cb(VESKLIB_HDLREC* ph, int op_ret);
// Runs the completion of a first piece that did not stay outstanding, here or (deep in nested callbacks)
// on the slot's I/O waiter.
void Vesklib_async_complete_now(VESKLIB_HDLREC* ph, int op_ret);
// Hands an outstanding piece to the slot's I/O waiter.
void Vesklib_add_active_io(VESKLIB_HDLREC* ph);
// Has the slot's I/O waiter run the handle's completion routine with op_ret.
void Vesklib_post_completion(VESKLIB_HDLREC* ph, int op_ret);
// A cancelled operation that waits (for a piece or a gateway slot) ends through the waiter.
void Vesklib_async_kick(VESKLIB_HDLREC* ph);
// Discards the data an asynchronous read left waiting: its connection is closed (when the data is on it)
// and nothing is pending any more. Spin lock held.
void Vesklib_async_discard_pending(VESKLIB_HDLREC* ph);
void* Vesklib_io_waiter(void* pslr);
// Takes a handle out of its gateway's slot queue; false when it was not queued.
bool Vesklib_cancel_slot_wait(VESKLIB_HDLREC* ph);

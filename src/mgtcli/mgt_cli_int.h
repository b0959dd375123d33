// mgt_cli: the management client library (the Climgt_ interface). This header is the module's own: the
// process-wide state, the table of 64 management handles and the internal operations the request files
// share. Files:
//   mgt_cli_init.cpp     start-up, clean-up, version, retry settings
//   mgt_cli_conn.cpp     handle slots, connecting (with retries and gateway rotation), writing with one
//                        reconnect, closing, reconnection after the active store changed
//   mgt_cli_xchg.cpp     the request/reply exchange on a handle, announced reply bodies, the reply checks
//   mgt_cli_host.cpp     host list, host records (read and change), partition, performance and load
//                        information, the region status map, local interfaces
//   mgt_cli_storinfo.cpp store information and its 5-second cache thread
//   mgt_cli_cmd.cpp      host commands, the host-change wait, management commands, store clear and test
//   mgt_cli_cli.cpp      client information and statistics, remote-store commands, gateway lists
//   mgt_cli_remstore.cpp remote-store entries and gateways (of the daemon or of this installation)
//   mgt_cli_remcli.cpp   this installation's client parameters file, the configuration in force, store access
//                        providers and their selection
//   mgt_cli_svccli.cpp   the pool of service-client handles and the mapping of their codes to error values
#pragma once

#include <atomic>
#include <vector>

#include "common/comm.h"
#include "common/mgt_params.h"
#include "common/sys_util.h"
#include "mgtcli/mgt_msg.h"
#include "vesk/climgt.h"

#define CLIMGT_LOCK_ID 1201 // cli_slock
#define CLIMGT_FREEQ_ID 1201
#define CLIMGT_HDLQ_ID 1202

#define CLIMGT_LOCALHOST 0x7F000001u
#define CLIMGT_GWY_HOST 0xFFFFFFFFu // connect through the remote store's gateways
#define CLIMGT_DEF_MGT_PORT 720u
#define CLIMGT_DEF_NTRIES 4
#define CLIMGT_DEF_RETRY_WAIT_MS 1000
#define CLIMGT_MAX_NTRIES 10
#define CLIMGT_MAX_RETRY_WAIT_S 30
#define CLIMGT_DEF_MASK 0xFFFFFF00u
#define CLIMGT_NO_STORE_INDEX 32u // sel_store_index: no store selected
#define CLIMGT_RESTART_WAIT_MS 2000
#define CLIMGT_REMCLI_WAIT_MS 5000 // a remote-client change wait that cannot reach the store
#define CLIMGT_STORINFO_PERIOD_MS 5000
#define CLIMGT_FLUSH_CHUNK 4096
#define CLIMGT_TRACE_MAXFLEN (20 * 1024 * 1024)

// Version word: bits 0-3 major, 4-7 minor, 8-15 patch, 16-31 build (5.15.2.385).
#define CLIMGT_VERSION_WORD ((385u << 16) | (2u << 8) | (15u << 4) | 5u)

// One management handle. The slot number is the handle value.
typedef struct CLIMGT_HDLSTATE {
    LINK link;           // on freeq or hdlq
    ULONG index;         // 0..63
    ULONG host_id;       // the daemon, CLIMGT_GWY_HOST through the gateways; 0 while free
    UCHAR in_use;        // allocated
    ULONG pending_len;   // announced reply bytes not yet read or discarded
    COMM_HDL conn;       // NULL_COMM_HDL: not connected
    THREADLOCK req_lock; // held for one request/reply exchange
} CLIMGT_HDLSTATE;

typedef struct CLIMGT_STATE {
    // Start-up.
    bool first_pass_done; // locks, queues and slots exist
    bool init;            // started
    bool init_failed;     // a start failed: final for the process
    bool params_read;     // the parameter files were read by an earlier pass
    bool open_handles;    // mgtcli_open_handles: reserved handles are connected at once
    std::atomic<bool> cleaned_up;

    // Mode and where connections go.
    std::atomic<bool> is_open;
    bool is_remcli;
    std::atomic<bool> remcli_config;
    std::atomic<bool> use_ssl;
    std::atomic<bool> is_disc;        // a connection was closed since the last change wait
    std::atomic<bool> wclihdl_closed; // reconnection closed the waiting handle
    std::atomic<ULONG> mgt_addr{CLIMGT_LOCALHOST};
    std::atomic<ULONG> mgt_port{CLIMGT_DEF_MGT_PORT};
    std::atomic<int> ntries{CLIMGT_DEF_NTRIES};
    std::atomic<int> retry_wait_ms{CLIMGT_DEF_RETRY_WAIT_MS};
    std::atomic<ULONG> gwy_index;
    std::atomic<ULONG> last_errval;

    // Cached identity of the local host.
    std::atomic<ULONG> cac_lcl_host_id{CLIMGT_LOCALHOST};
    std::atomic<ULONG> cac_lcl_netif{CLIMGT_DEF_MASK};
    std::atomic<ULONG> cac_lcl_mask{CLIMGT_DEF_MASK};

    // Remote-client configuration (guarded by rc_lock).
    MGTI_CLI_INFO rc_cliinfo;
    MGTI_EXTRA_CLI_INFO rc_extra_cliinfo;
    MGTI_CLI_INFO def_cliinfo_params;
    MGTI_EXTRA_CLI_INFO def_extra_cliinfo_params;
    bool selected_store;
    ULONG sel_store_index = CLIMGT_NO_STORE_INDEX;
    char sel_store_name[MGTI_MAX_STORE_NAME];
    std::atomic<bool> store_changed;
    std::atomic<bool> svccli_inuse;
    ULONG br_timeout_s; // backup/restore time-out handed to the backup/restore calls

    // Handles.
    CLIMGT_HANDLE rclihdl = CLIMGT_NULL_HANDLE; // reading handle
    CLIMGT_HANDLE wclihdl = CLIMGT_NULL_HANDLE; // waiting handle
    CLIMGT_HDLSTATE slots[CLIMGT_DEF_MAX_HANDLES];
    QUEUE freeq;
    QUEUE hdlq;

    // Locks.
    THREADSPINL cli_slock;
    THREADLOCK clireg_lock;
    THREADLOCK rc_lock;

    COMM_STATE comm;
} CLIMGT_STATE;

extern CLIMGT_STATE climgt;

// ---- Start-up and mode (mgt_cli_init.cpp) --------------------------------------------------------------

// Remote-client access is configured: exactly one remote store, the reserved one, with a management port
// and a usable first gateway.
bool Climgt_remcli_access_configured(const MGTI_CLI_INFO* pcli);
// Aims the library at the gateways of the configuration in force (mgt_addr, remcli_config, mgt_port,
// use_ssl).
void Climgt_aim_at_gateways();
// Closes the connections of mgt_addr and clears is_open and last_errval.
void Climgt_cleanup_handles();

// ---- Handles and connections (mgt_cli_conn.cpp) --------------------------------------------------------

void Climgt_slots_init();
int Climgt_setup_reserved_handles(bool open_handles);
// The slot of an open handle, connected; null with *open_failed set when connecting failed.
CLIMGT_HDLSTATE* Climgt_get_open_clihdl(CLIMGT_HANDLE hdl, ULONG* phost, bool* popen_failed);
int Climgt_open_comm(COMM_HDL* pconn, ULONG host);
int Climgt_write_request(COMM_HDL* pconn, ULONG host, const void* buf, ULONG len);
int Climgt_close_comm(COMM_HDL* pconn);
void Climgt_cleanup_host(ULONG host);
void Climgt_reconnect();

// ---- The exchange (mgt_cli_xchg.cpp) -------------------------------------------------------------------

// Where the bytes that follow a fixed reply come from: the connection of an exchange, or (for the checks run
// apart from any connection) a buffer.
class Climgt_reader {
public:
    virtual bool read(void* buf, ULONG len) = 0;

protected:
    ~Climgt_reader() = default;
};

// One request/reply exchange on a management handle: finds the handle's open slot (connecting it), takes
// its request lock, writes the request (one reconnect allowed), reads the fixed reply and checks it. The
// lock stays held after a successful exchange so that the caller can read what follows the fixed reply;
// the destructor releases it.
class Climgt_xchg final : public Climgt_reader {
public:
    enum Result { kOk, kBusy, kWriteFailed, kReadFailed };

    explicit Climgt_xchg(CLIMGT_HANDLE hdl);
    ~Climgt_xchg();
    Climgt_xchg(const Climgt_xchg&) = delete;
    Climgt_xchg& operator=(const Climgt_xchg&) = delete;

    bool has_slot() const { return slot_ != nullptr; }
    bool open_failed() const { return open_failed_; }
    ULONG host() const { return host_; }
    CLIMGT_HDLSTATE* slot() const { return slot_; }

    // Writes the request and reads rpy_len bytes of reply of type rpy_type. A reply that is short, or not of
    // the management code and the expected type, closes the connection and counts as a failed read.
    Result exchange(const void* req, ULONG req_len, void* rpy, ULONG rpy_len, ULONG rpy_type);
    // The same as a library result: 0 when the reply was read, CLIMGT_ERR_DATA_PENDING when the handle is
    // busy with an earlier request, otherwise unreachable (what the caller answers for a store it cannot reach).
    int ask(const void* req, ULONG req_len, void* rpy, ULONG rpy_len, ULONG rpy_type, int unreachable);
    // Writes a message that has no reply (the close message).
    bool send_only(const void* req, ULONG req_len);
    // Reads more of the reply under the request lock; a failure closes the connection.
    bool read(void* buf, ULONG len) override;
    // Drops the connection after a reply that broke the protocol.
    void close_conn();
    void set_pending(ULONG len);
    void release();

private:
    CLIMGT_HDLSTATE* slot_ = nullptr;
    ULONG host_ = 0;
    bool open_failed_ = false;
    bool locked_ = false;
};

// ---- Requests shared between files ---------------------------------------------------------------------

// Fetches the store information on a handle, bypassing the cache (the cache thread uses it).
int Climgt_fetch_storinfo(CLIMGT_HANDLE hdl, MGTI_STOR_INFO* prec);
// Marks the store-information cache invalid (host-status changes, reconnection).
void Climgt_storinfo_invalidate();

// ---- This installation's client parameters (mgt_cli_remcli.cpp) ---------------------------------------
// The working copy def_cliinfo_params owns the credential-file texts of its descriptors (Sys_malloc blocks);
// the configuration in force rc_cliinfo never holds any (its descriptors' text pointers are null), so that
// the two copies can be assigned without sharing a text.

// Re-reads the client parameters file into the working copy and re-aims remote-client access
// (check_selection: follow a change of the selected store). 1, or the failure of the read: the file is then
// left as it is and the working copy keeps what it held.
int Climgt_refresh_parameters(bool check_selection);
// Runs the access provider of the selected store, when one is selected.
void Climgt_remcli_setup_selected_store();
// Reads the client parameters file as a client into a record of the caller's (whose texts it then owns,
// Params_cli_free_tokens): 1, or a negative result for a file that is missing, cannot be read, holds entries
// that had to be corrected or credentials that could not be deciphered. After such a read nothing may be
// written back: it would lose what the file holds.
int Climgt_read_cli_file(MGTI_CLI_INFO* pcli, MGTI_EXTRA_CLI_INFO* pextra);
// Re-reads the file into the working copy (a missing file is written with the defaults first); after a failed
// read the working copy stays as it was. 1, or the failure.
int Climgt_reread_working_copy();
// Under rc_lock: the working copy becomes the configuration in force (without credential texts).
void Climgt_use_working_copy();
// Puts the default remote-client entry into a record.
void Climgt_set_default_remcli(MGTI_CLI_INFO* pcli);
// Copies a record with private copies of its credential-file texts: Sys_malloc blocks (library-kept records)
// or malloc blocks (records handed to callers).
void Climgt_copy_cli_record(MGTI_CLI_INFO* dst, const MGTI_CLI_INFO* src, bool for_caller);
// Frees the texts of a record made for a caller (malloc blocks).
void Climgt_free_caller_texts(MGTI_CLI_INFO* pcli);
// The store access descriptor is the credential-file provider's (its text replaces parameter 0).
bool Climgt_is_gcp_acc(const MGTI_STORE_ACC* pacc);
// The credential-file text of a descriptor, up to its first zero and at most 4096 bytes ("" for none).
size_t Climgt_saf_len(const MGTI_STORE_ACC* pacc);
// The name rule of remote stores: 1 to 79 characters, each printable, no blank and no comma.
bool Climgt_store_name_ok(const char* name);
// Writes the working copy to the file (as a client): 1, or -119 with the trace "(tag)".
int Climgt_write_working_copy(int tag);

// ---- Remote-store records (mgt_cli_remstore.cpp) ---------------------------------------------------------
// Checks a client information record before it is stored on a daemon (and stores use_store_access back as 0
// or 1): 1, or a negative result with the error value in *perrval.
int Climgt_check_cliinfo(MGTI_CLI_INFO* pcli, bool remcli_mode, ULONG* perrval);
// Checks one remote-store entry (and its descriptor) that is to be added or replaced: 1, or -104 with the
// error value.
int Climgt_check_remstore_entry(const MGTI_REM_INFO* e, const MGTI_STORE_ACC* acc, ULONG* perrval);
// Merges gateways into a remote-store entry in their order (a gateway present is kept once): the number of
// gateways of gws that were already present, or -1 when the list filled up (the gateways appended until then
// stay).
int Climgt_merge_gateways(MGTI_REM_INFO* e, const MGTI_REM_GATEWAY* gws, ULONG n);
// Checks the settings of a remote-client installation's record before it is written: 1, or -104 with the
// error value.
int Climgt_check_rem_client_info(const MGTI_CLI_INFO* pcli, const MGTI_EXTRA_CLI_INFO* pextra,
                                 ULONG* perrval);
// The request 29 message: header, record, and a credential-file header and text for each provider store of
// the credential-file provider; false (error value set) when such a store's descriptor has no text.
bool Climgt_cliinfo_set_msg(const MGTI_CLI_INFO* pcli, std::vector<UCHAR>* msg, ULONG* perrval);

// ---- The service-client pool (mgt_cli_svccli.cpp) ------------------------------------------------------

bool Climgt_svccli_pool_started();
void Climgt_svccli_close_shared();
int Climgt_svccli_init();
int Climgt_svccli_hdl_acquire(bool shared, ULONG* phdl);
int Climgt_svccli_hdl_release(bool shared, ULONG hdl);
// Switches the process's service-client requests to the management ticket (the access code of the setting
// VESK_ACCESS_CODE, else the default); the daemons take some objects only with it. true when on.
bool Climgt_svccli_mgt_access();
ULONG Climgt_svccli_get_val_from_err(int code);
// The last code given to the mapping, cleared.
int Climgt_svccli_take_last_err();

// ---- Reply decoding: pure functions over what a daemon sent (mgt_cli_xchg.cpp) -------------------------

// How a reply maps to a request's result. ok false: the reply breaks the protocol (the caller drops the
// connection and fails the request as after a failed read).
struct Climgt_decoded {
    bool ok;
    int result;
    ULONG errval; // 0 when the reply sets none
};

// The host count of a host-list reply, 0 when it is outside 1..256 or the result is not 1.
ULONG Climgt_decode_hlist(const MGTMSG_HLIST* rpy);
// Reads the entries that follow a host-list head into list (room for 256): their number, or 0 when the
// head or the entries break the protocol or the read fails.
ULONG Climgt_read_hlist(Climgt_reader& r, const MGTMSG_HLIST* head, MGTI_HLIST_ENTRY* list);
// Host-list entries as a daemon sends them: local flags 0 or 1, statuses 0..7.
bool Climgt_hlist_entries_ok(const MGTI_HLIST_ENTRY* entries, ULONG n);
// A host record as a daemon sends it: a status 0..7 and lists within their arrays.
bool Climgt_hinfo_ok(const MGTI_HOST_INFO* h);
// Host information reply to a request for the host requested.
Climgt_decoded Climgt_decode_hinfo_get(const MGTMSG_HINFO* rpy, ULONG requested);
// Set-host-information reply for a record of host_id; result 2 means the daemon restarts.
Climgt_decoded Climgt_decode_hinfo_set(const MGTMSG_HDR* rpy, ULONG host_id);
// Host command reply for a command on host_id.
Climgt_decoded Climgt_decode_host_cmd(const MGTMSG_HDR* rpy, ULONG host_id);
// Host-change wait reply; a result of 1 means the store-information cache must be refreshed.
Climgt_decoded Climgt_decode_await(const MGTMSG_HDR* rpy);
// Store-test reply.
Climgt_decoded Climgt_decode_store_test(const MGTMSG_HDR* rpy);
// A credential-file header that must name descriptor index.
bool Climgt_decode_gcpsaf_hdr(const MGTMSG_GCPSAF_HDR* phdr, ULONG index);
// The store access descriptor whose store name equals name (first 79 characters); -1 for none.
int Climgt_find_store_acc(const MGTI_CLI_INFO* pcli, const char* name);
// Consistency of a client information record received from a daemon.
bool Climgt_cliinfo_ok(const MGTI_CLI_INFO* pcli);
// Reads the credential-file texts that follow a (consistent) client information record into blocks the
// caller frees with free(). False, with no text left allocated, when a read fails or a header does not
// name the descriptor it must.
bool Climgt_read_saf_texts(Climgt_reader& r, MGTI_CLI_INFO* pcli);
// Frees the credential-file texts attached to a record.
void Climgt_free_saf_texts(MGTI_CLI_INFO* pcli);

// Checks a host parameter record before it is sent: 1, or -110 with the error value in *perrval.
int Climgt_check_hostinfo(const MGTI_HOST_INFO* prec, ULONG* perrval);

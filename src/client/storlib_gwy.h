// storlib gateways: remote-store descriptors with their gateway records and partition maps, the choice of
// a gateway for a key, gateway lists and their merging, and the connection slots that remote-mode
// handles borrow from a gateway for one request at a time.
#pragma once

#include <atomic>

#include "client/storlib_int.h"
#include "common/mgt_params.h"

inline constexpr ULONG VESKLIB_REMDSC_CODE = 0xA5A50C03;
inline constexpr ULONG VESK_DEF_INIT_REMDSC = 45;
inline constexpr ULONG MGTI_DEF_MAX_REM_GATEWAYS = 256;
inline constexpr ULONG VESKLIB_MAX_GWYHDL = 128;
inline constexpr ULONG VESKLIB_GWY_ATTEMPTS = 256;
inline constexpr ULONG VESKLIB_LOCK_ID_REMDSC = 305;
inline constexpr ULONG VESKLIB_LOCK_ID_GWY = 306;
inline constexpr ULONG VESKLIB_QUEUE_ID_WAITERS = 304;
inline constexpr unsigned VESKLIB_ORIGIN_REMDSC = 195;
inline constexpr ULONG VESKLIB_MIN_COMPAT_BUILD = 224; // servers up to this build have no gateway access

struct VESKLIB_GWYSLOT {
    COMM_HDL comm_hdl; // kept across requests
    bool in_use;
    bool marked;
    VESKLIB_HANDLE vesk_hdl; // holder, VESKLIB_NULL_HANDLE when none
};

struct VESKLIB_GWY {
    ULONG index;
    ULONG gen; // raised when the record is recycled for another gateway
    bool active;
    bool is_local;
    ULONG id; // gateway-list id the server reported through this gateway
    ULONG eff_max;
    ULONG ninuse;
    std::atomic<ULONG> nwaiting;
    ULONG inactive_since;
    COMM_HDL comm_hdl;
    CLMSG_GINFO ginfo;
    VESKLIB_GWYSLOT slots[VESKLIB_MAX_GWYHDL];
    QUEUE waiter_q; // handles waiting for a slot count, first in first out
    THREADSPINL lock;
};

// The pending data of a replicated read: the reply announced it and it waits on a gateway's own connection.
struct VESKLIB_REM_READ {
    bool pending;
    ULONG remaining; // bytes still to be read or flushed
    ULONG list_id;   // gateway-list id seen with the read
    ULONG gwy;       // gateway whose own connection carries the data
    ULONG mode;      // read mode and version of the request, for a re-read after a failure
    ULONG version;
    ULONG flags;
    VESK_OBJKEY key;
};

struct VESKLIB_REMDSC {
    LINK link;
    ULONG code; // VESKLIB_REMDSC_CODE
    ULONG index;
    bool in_use;
    bool use_ssl;
    bool uses_store_access; // the gateways came from a store access provider
    ULONG addr_choice;      // 0 first address, 1 second
    // Connections through an effective address (a load balancer's address in front of the gateways):
    // every connection goes there, and the reached server must be the wanted gateway.
    bool use_eff_addr;
    COMM_HOST_ID eff_addr;
    ULONG eff_port;
    ULONG ngwy;    // records in use
    ULONG nlisted; // gateways named by the last list
    ULONG last_gwy;
    std::atomic<ULONG> min_build;
    std::atomic<ULONG> gwy_verno;
    ULONG timing_factor;
    THREADLOCK lock;   // serialises the remote-store requests on the store (recursive)
    THREADSPINL slock; // ngwy, last_gwy, the count, record creation and replacement, map writers
    VESKLIB_REM_READ read;
    char store_name[MGTI_MAX_STORE_NAME]; // the provider's store, when the gateways came from one
    VESKLIB_GWY gwy[MGTI_DEF_MAX_REM_GATEWAYS];
    std::atomic<ULONG> partmap[PART_DEF_MAXPART];
};

// The library's own descriptor in the remote modes (null in local mode).
extern VESKLIB_REMDSC* vesklib_rc_remdsc;

VESKLIB_REMDSC* Vesklib_remdsc_get();
void Vesklib_remdsc_free(VESKLIB_REMDSC* pd);

ULONG Vesklib_get_mapped_gwy(VESKLIB_REMDSC* pd, const VESK_OBJKEY* key);
ULONG Vesklib_get_next_gwy(VESKLIB_REMDSC* pd);
void Vesklib_fail_gwy(VESKLIB_REMDSC* pd, ULONG index);
void Vesklib_fail_gwy_by_gwy(VESKLIB_REMDSC* pd, VESKLIB_GWY* pg);
// Merges a received list; returns whether an entry matched an existing record.
bool Vesklib_update_gwy_list(VESKLIB_REMDSC* pd, const CLMSG_GINFO* entries, ULONG count, ULONG answering,
                             ULONG list_id, ULONG min_build);
// Fetches the gateway list over the connection the handle holds (the caller holds the handle's lock).
int Vesklib_storhdl_get_gateways_int(VESKLIB_HDLREC* ph);

// Vesklib_get_partmap and Vesklib_get_remcli_gwy_verno (public, vesklib.h) read the descriptor's map and
// version.
// Fetches the gateway list over the gateway connection the handle holds: 1, -102, -103, or the failed
// step's result.
int Vesklib_storhdl_get_gateways(VESKLIB_HANDLE hdl);

// Connections to a given server without a handle: opening with the connection layer's timed connect,
// and writing a request header with one reconnection (the plain write returns -1 for any failure; the
// timed one 0 for a timed-out write).
int Vesklib_timed_comm_open_ext(COMM_HDL* pconn, VESKLIB_REMDSC* pd, COMM_HOST_ID addr, ULONG port,
                                ULONG tries);
// The opening behind it: the connection layer's timed connect, every try made.
int Vesklib_comm_open_remote_store(COMM_HDL* pconn, COMM_HOST_ID addr, ULONG port, ULONG tries, bool use_ssl,
                                   const VESKLIB_REMDSC* pd = nullptr);
int Vesklib_write_request_ext(COMM_HDL* pconn, VESKLIB_REMDSC* pd, const CLMSG_HDR* hdr, COMM_HOST_ID addr,
                              ULONG port, ULONG tries);
int Vesklib_timed_write_request_ext(COMM_HDL* pconn, VESKLIB_REMDSC* pd, const CLMSG_HDR* hdr,
                                    COMM_HOST_ID addr, ULONG port, ULONG tries);

// Takes a slot of a given gateway for the handle (event registration): 1, or -1 when the gateway is not
// active, or the failed open's result (the gateway is then marked failed).
int Vesklib_storhdl_comm_open_gwy_int(VESKLIB_HDLREC* ph, ULONG index);

// The event connection of a remote client: the connection of the slot the handle holds becomes the gateway
// record's kept connection (the slot is freed without it, the handle keeps using it).
void Vesklib_gwy_adopt_conn(VESKLIB_HDLREC* ph);
// A gateway record's address and port; false when the index names no record.
bool Vesklib_gwy_addr(ULONG index, COMM_HOST_ID* phost, ULONG* pport);
// Forgets a record's kept connection when it is conn (its user closed it).
void Vesklib_gwy_forget_conn(ULONG index, COMM_HDL conn);
// The gateway scanner of the remote modes: marks slots held by handles whose reply data nobody pulls and
// frees them a round later; revives the list when no gateway is active; retries a pending event
// registration.
void* Vesklib_gwy_scanner(void*);

// Remote-mode forms of the handle's connection steps.
int Vesklib_remote_comm_open(VESKLIB_HDLREC* ph, int wtr = VESKLIB_WTR_SYNC);
void Vesklib_remote_comm_close(VESKLIB_HDLREC* ph);
int Vesklib_remote_comm_release(VESKLIB_HDLREC* ph, ULONG list_id, ULONG min_build);
int Vesklib_remote_write_request(VESKLIB_HDLREC* ph, const struct iovec* iov, int iovcnt);

// Start-up of the remote modes: the library's descriptor with the configured gateways, then the first
// gateway list. 1, or -101 when no descriptor can be had.
// pd is the descriptor taken for it (null: one is taken here).
int Vesklib_remote_init(VESKLIB_REMDSC* pd, const ULONG* hosts, const ULONG* ports, ULONG n, bool use_ssl,
                        ULONG addr_choice);

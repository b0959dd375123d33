// mgt_svr_check: the decisions of server management that depend only on values, kept apart from threads,
// locks and sockets so that they can be tested as tables (and, for what arrives from outside, fuzzed): the
// factory code, the selection of the network interface, the memory limits of start-up.
#pragma once

#include "common/sys_common.h"

// ---- factory code --------------------------------------------------------------------------------------
#define SVRMGT_FACTORY_MARKER 0x5Bu
#define SVRMGT_DEF_MCAST_COUNT 5u
#define SVRMGT_DEF_MCAST_DELAY 2u
#define SVRMGT_DEF_REBAL_FACTOR 64u
#define SVRMGT_DEF_HB_COUNT 20u
#define SVRMGT_SMALL_MSGBUFLEN 1000u

typedef struct SVRMGT_FACTORY {
    bool coded;         // the code carries the marker (a 0 code or one without it gives the defaults)
    bool illegal;       // non-zero code without the marker
    ULONG mcast_count;  // in effect
    ULONG mcast_delay;  // in effect
    ULONG rebal_factor; // in effect
    ULONG count_field;  // the raw multicast-count field
    bool count_illegal; // field 1..4 or 31: reported and replaced by the default
    ULONG hb_field;     // the raw heartbeat-count field (reported only; nothing applies it)
    bool small_buffers;
} SVRMGT_FACTORY;

SVRMGT_FACTORY Svrmgt_decode_factory(ULONG code);

// ---- network interface selection -----------------------------------------------------------------------
enum class Svrmgt_ifsel_how {
    match,    // the first listed address on the wanted subnet
    loopback, // net_interface is 127.0.0.1: a single-host store on the loopback address
    only_one, // no match, one interface and an unconfigured (default) net_interface: that interface
    no_match, // no match otherwise: the loopback address
    none,     // no interface at all: the loopback address
};

typedef struct SVRMGT_IFSEL {
    Svrmgt_ifsel_how how;
    ULONG host_id;
    ULONG net_interface; // the value net_interface takes (changed only by only_one)
} SVRMGT_IFSEL;

// Chooses the host id from the listed interface addresses (n of them).
SVRMGT_IFSEL Svrmgt_select_interface(const ULONG* list, ULONG n, ULONG net_interface, ULONG subnet_mask);
// The host list keeps subnets: each address becomes address AND mask, and 127.0.0.1 is appended while
// fewer than max entries are in use. Returns the new count.
ULONG Svrmgt_subnet_list(ULONG* list, ULONG n, ULONG mask, ULONG max);

// ---- memory limits -------------------------------------------------------------------------------------
typedef struct SVRMGT_LIMITS {
    ULONGLONG high_mem;  // bytes: 90% of the available memory, or max_memory (units of 1000) when lower
    ULONGLONG max_mem;   // bytes of max_memory (0 when unset)
    ULONGLONG max_cache; // bytes
    ULONG max_event_tries;
    ULONG lru_threshold;  // percent, 10..100
    ULONG repl_threshold; // percent, 10..100
} SVRMGT_LIMITS;

SVRMGT_LIMITS Svrmgt_compute_limits(ULONGLONG avail_pmem, ULONG max_memory_k, ULONG max_cache_k,
                                    ULONG max_event_tries, ULONG lru_threshold, ULONG repl_threshold);

// ---- management requests -------------------------------------------------------------------------------
// What the management connection service checks of each request before it acts: the 48-byte header, then,
// per request type, the body it reads, whether the request changes the store (and so is served only to
// trusted senders), and the reply it writes.

enum class Svrmgt_hdr_verdict {
    ok,
    out_of_sync, // short read, wrong code or type outside 1..58: the connection is closed, nothing replied
    bad_version, // version other than 200: the connection is closed, nothing replied
};
// nread: bytes read into the header (48 on a whole read).
Svrmgt_hdr_verdict Svrmgt_check_mgt_hdr(const void* hdr, ULONG nread);

// Who may ask for a request type.
enum class Svrmgt_access {
    open,    // read-only: any sender
    trusted, // changes the store, or carries secrets: loopback, a host of the store, or the TLS port
};

#define SVRMGT_BODY_VARIABLE 0xFFFFFFFFu // the body's length follows from the request (header len, records)

typedef struct SVRMGT_REQ_SPEC {
    ULONG type;
    ULONG reply_type; // 0: no reply (close, membership-tree messages)
    ULONG reply_size; // bytes of the fixed reply (header and record); an announced body follows some
    ULONG body_len;   // bytes of the request body, or SVRMGT_BODY_VARIABLE
    Svrmgt_access access;
} SVRMGT_REQ_SPEC;

// The request types that have a handler; null for the others (reply types, 13, 16 and values beyond 58),
// which the service refuses by closing the connection.
const SVRMGT_REQ_SPEC* Svrmgt_req_spec(ULONG type);

// Whether a sender is trusted with state-changing requests.
inline bool Svrmgt_sender_trusted(ULONG peer, bool tls, bool member) {
    return tls || peer == 0x7F000001u || member;
}

// Authorization requests carry exactly one 848-byte body, announced in the header's len.
bool Svrmgt_auth_body_ok(ULONG type, ULONG len);

// The body a request carries: its length in *plen, or false when its length follows from records the
// service does not read here (client information, membership-tree messages) or when it announces a body of
// another length than its type carries; such a request's stream cannot be kept in step.
bool Svrmgt_request_body(ULONG type, ULONG announced_len, const SVRMGT_REQ_SPEC& spec, ULONG* plen);

// A remote-store name of a client command body: 1 to 79 characters, terminated within its 80 bytes.
bool Svrmgt_store_name_ok(const char* name80);

// A host record of a set-host-information request (type 5) that the daemon may act on: a target host, an
// interface and mask that name a subnet, distinct management and interconnect ports, a site name,
// and no more group hosts than a parameters file holds.
bool Svrmgt_hinfo_set_ok(ULONG target, const void* record2344);

// ---- display status of hosts ---------------------------------------------------------------------------
// The status management clients see for a host (host lists and host information).

typedef struct SVRMGT_DISP_IN {
    bool use_multicast;  // of the local record
    bool in_group;       // mtree_id != 0
    bool disc_found;     // discovery has found hosts
    bool local_loopback; // the local address is 127.0.0.1
    bool is_local;       // the descriptor is the local host's
    ULONG glob_op;       // the local host's global operation under way (1 join, 2 leave)
    ULONG status;        // the status the host reports for itself
    ULONG pending_cmd;   // 4: a global leave is pending for this host
    bool not_ready;      // the host's not-ready flag
} SVRMGT_DISP_IN;

typedef struct SVRMGT_DISP_OUT {
    ULONG status;
    bool clear_mark; // the pending-command mark is to be cleared
} SVRMGT_DISP_OUT;

// In a host list.
SVRMGT_DISP_OUT Svrmgt_display_in_list(const SVRMGT_DISP_IN& in);
// In the host information of the local host.
SVRMGT_DISP_OUT Svrmgt_display_local(const SVRMGT_DISP_IN& in);
// In the host information of another host, from the record it just sent.
SVRMGT_DISP_OUT Svrmgt_display_remote(const SVRMGT_DISP_IN& in);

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
    match,      // the first listed address on the wanted subnet
    loopback,   // net_interface is 127.0.0.1: a single-host store on the loopback address
    only_one,   // no match, one interface and an unconfigured (default) net_interface: that interface
    no_match,   // no match otherwise: the loopback address
    none,       // no interface at all: the loopback address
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
    ULONGLONG high_mem;   // bytes: 90% of the available memory, or max_memory (units of 1000) when lower
    ULONGLONG max_mem;    // bytes of max_memory (0 when unset)
    ULONGLONG max_cache;  // bytes
    ULONG max_event_tries;
    ULONG lru_threshold;  // percent, 10..100
    ULONG repl_threshold; // percent, 10..100
} SVRMGT_LIMITS;

SVRMGT_LIMITS Svrmgt_compute_limits(ULONGLONG avail_pmem, ULONG max_memory_k, ULONG max_cache_k,
                                    ULONG max_event_tries, ULONG lru_threshold, ULONG repl_threshold);

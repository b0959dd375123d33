// disc: multicast discovery. Before a daemon joins its store's host group it learns which daemons of the
// same store are on the network: while a discovery is active every taking part daemon multicasts a 592-byte
// announcement of itself once per tick and keeps a table of the hosts it hears; a table that stayed unchanged
// long enough is reported stable, and when all hosts carry the same agreement attributes the lowest host
// declares agreement, which the others adopt. Server management owns the one DISC_STATE, starts discoveries,
// supplies the attribute block and turns the reported table into the membership tree's bootstrap list.
// This header owns the datagram layout, the state, the host table and the two callback contracts.
#pragma once

#include "common/comm.h"
#include "common/sys_util.h"
#include "peer/prot_hdr.h"

#define DISC_STATE_CODE 0xA5A50901u
#define DISC_MAX_ATTRIBUTES 528u
#define DISC_MAX_REQLEN 528u
#define DISC_DGRAM_LEN 592u
#define DISC_VERSION 140u
#define DISC_MSGTYPE_ANNOUNCE 3u
#define DISC_MSGTYPE_REQUEST 4u
#define DISC_CLUSTER_NAME_LEN 24u // 23 characters and a NUL
#define DISC_LAST_ATTR_MARK 0x35u // byte 571 of an announcement

#ifndef MGTI_MAX_NHOSTS
#define MGTI_MAX_NHOSTS 256u
#endif
#define MGTI_MIN_MCAST_COUNT 5u
#define MGTI_MAX_MCAST_COUNT 30u
#define MGTI_MIN_MCAST_DELAY 1u
#define MGTI_MAX_MCAST_DELAY 60u
#define MGTI_TOUT_INTERVAL 50u // ms per unit of mcast_delay

#define DISC_TABLE_GROW 16u
#define DISC_TICK_LIMIT 100u // ticks without stability before a discovery times out
#define DISC_START_WAIT_MS 5000u
#define DISC_RECV_RETRY_MS 1000u
#define DISC_LOCK_ID 901
#define DISC_ORIGIN_TABLE 144
#define DISC_ORIGIN_TABLE_GROW 145

// ---- the datagram
// -------------------------------------------------------------------------------------------
typedef struct DISC_ANNOUNCE_TAIL {
    ULONG agree_id; // the sender's agreement number while agree is 1, else 0
    UCHAR stable;   // the sender's host table is stable
    UCHAR agree;    // the sender announces agreement
    UCHAR reserved;
    UCHAR resp_req; // the sender wants the others to answer (not agree)
    ULONG epoch;    // the sender's instance epoch (its daemon's start)
    ULONG reserved2;
} DISC_ANNOUNCE_TAIL;

typedef struct DISC_REQUEST_TAIL {
    ULONG value;    // the caller's value
    ULONG src_host; // the sender's host id again
    ULONG src_svr_port;
    ULONG reserved;
} DISC_REQUEST_TAIL;

typedef struct DISC_DGRAM {
    COMM_HDR hdr;                             // code, group, sender, ports, type 3 or 4, version 140
    char cluster_name[DISC_CLUSTER_NAME_LEN]; // NUL-padded
    UCHAR attributes[DISC_MAX_ATTRIBUTES];    // announcement: attribute block; request: request bytes
    ULONG attributes_len;                     // announcement: 0 to 528; request: 1 to 528
    union {
        DISC_ANNOUNCE_TAIL ann;
        DISC_REQUEST_TAIL req;
    };
} DISC_DGRAM;
static_assert(sizeof(DISC_DGRAM) == DISC_DGRAM_LEN);
static_assert(offsetof(DISC_DGRAM, cluster_name) == 20 && offsetof(DISC_DGRAM, attributes) == 44);
static_assert(offsetof(DISC_DGRAM, attributes_len) == 572 && offsetof(DISC_DGRAM, ann) == 576);
static_assert(offsetof(DISC_DGRAM, ann.stable) == 580 && offsetof(DISC_DGRAM, ann.agree) == 581);
static_assert(offsetof(DISC_DGRAM, ann.resp_req) == 583 && offsetof(DISC_DGRAM, ann.epoch) == 584);
static_assert(offsetof(DISC_DGRAM, req.src_host) == 580 && offsetof(DISC_DGRAM, req.src_svr_port) == 584);

// Why a received datagram is dropped (the checks in their order; 0: taken).
enum DISC_DROP {
    DISC_TAKE = 0,
    DISC_DROP_CODE = 1,     // "(1)": not a COMM_HDR code
    DISC_DROP_TYPE = 2,     // "(2)": neither an announcement nor a request
    DISC_DROP_NO_SRC = 3,   // "(3)": source host 0
    DISC_DROP_DEST = 4,     // another group or port (traced above level 5 only)
    DISC_DROP_VERSION = 5,  // not version 140
    DISC_DROP_ATTR_LEN = 6, // "(4)": announcement with more than 528 attribute bytes
    DISC_DROP_CLUSTER = 7,  // "(5)": another store's cluster name
    DISC_DROP_REQ_LEN = 8,  // "(6)": request with more than 528 bytes
    DISC_DROP_SENDER = 9,   // sent from another address than the host it announces
    DISC_DROP_SIZE = 10,    // not exactly 592 bytes
};
// The checks of a received datagram, from the address it came from.
DISC_DROP Disc_check_datagram(const void* buf, size_t len, ULONG from_addr, ULONG mcast_id, ULONG mcast_port,
                              const char* cluster_name);

// ---- host table and state
// -----------------------------------------------------------------------------------
typedef struct DISC_HOST_ENTRY {
    ULONG host_id; // 0 in a free slot
    ULONG epoch;   // the sender's instance epoch
    UCHAR attributes[DISC_MAX_ATTRIBUTES];
    ULONG attributes_len;
    ULONG stable_count; // consecutive ticks with an announcement, at most T
    ULONG missed_count; // consecutive ticks without one, at most T + 3
    UCHAR updated;      // an announcement arrived since the last tick
    UCHAR stable;       // stable_count reached T
    UCHAR lost;         // missed_count reached T + 3
    UCHAR reserved;
    ULONG nunstable;  // times the host became unstable
    ULONG nmismatch;  // times its checked attribute bytes changed
    LONG diff_offset; // first differing attribute byte of the last comparison, -1 when none
} DISC_HOST_ENTRY;
static_assert(sizeof(DISC_HOST_ENTRY) == 564);

enum DISC_STATUS {
    DISC_CANCELLED = 1,
    DISC_STABLE = 2,
    DISC_TIMED_OUT = 3,
    DISC_AGREEMENT = 4,
};

// Event 1 (timer thread): write the attribute block into buf (528 bytes), set *pcheck_len, return its length.
// Event 2 (receiver thread): a request datagram arrived (buf: the whole datagram, pcheck_len null).
#define DISC_GET_DATA_ATTRIBUTES 1
#define DISC_GET_DATA_REQUEST 2
typedef ULONG (*DISC_GET_DATA_CB)(void* user, int event, void* buf, ULONG* pcheck_len);
// status 1, 2, 3: without the discovery lock; 4: with it held (the lock is recursive). The table is valid
// only during the call; n is num_hosts, for status 4 the index of the agreed root's entry.
typedef void (*DISC_COMPLETION_CB)(void* user, int status, DISC_HOST_ENTRY* table, ULONG n);

typedef struct DISC_STATE {
    ULONG code;
    COMM_STATE* pcomm;
    THREADID thrd_receiver, thrd_timeout;
    THREADSPINL slock; // guards everything below
    COMM_HDL send_hdl, recv_hdl;
    ULONG host_id;
    ULONG epoch; // this daemon's instance epoch
    ULONG if_addr;
    ULONG mcast_id;
    USHORT mcast_port;
    ULONG num_agree, num_check;
    DISC_HOST_ENTRY* table;
    ULONG num_host_slots, num_hosts, grow;
    ULONG agree_num;                    // +1 each time this host declares agreement
    ULONG agreed_root, agreed_root_num; // the last agreement declared or received
    ULONG mcast_count;                  // T
    ULONG tout_ival;                    // ms per tick
    UCHAR responding, mcast_on, re_request, active, cancel, timer_idle, stable, agree, agree_rcvd,
        agree_confirmed, close_send, close_recv, disabled;
    ULONG tick_count, tick_limit;
    DISC_GET_DATA_CB get_data_cb_funcp;
    void* get_data_user;
    DISC_COMPLETION_CB completion_cb_funcp;
    void* completion_user;
    THREADEVENT event;
    char cluster_name[DISC_CLUSTER_NAME_LEN];
    // Counters of the timer thread.
    ULONG refresh_ctr, post_agree_ctr, settle_ctr, stable_ctr, agree_ctr, disagree_ctr, declared_ctr,
        rcvd_ctr;
    UCHAR refresh_due, declared_now, rcvd_now;
    DISC_DGRAM ann; // the announcement, whose attribute bytes persist between refreshes
    ULONG check_len;
} DISC_STATE;

// ---- interface -----------------------------------------------------------------------------------------
int Disc_init(DISC_STATE* pdisc, COMM_STATE* pcomm, ULONG host_id, ULONG if_addr, ULONG mcast_id,
              ULONG mcast_port, ULONG num_agree, ULONG num_check, const char* cluster_name,
              DISC_GET_DATA_CB get_data_cb_funcp, void* get_data_user, DISC_COMPLETION_CB completion_cb_funcp,
              void* completion_user, UCHAR mcast_off, ULONG mcast_count, ULONG mcast_delay, ULONG epoch);
void Disc_cleanup(DISC_STATE* pdisc);
void Disc_chg_host(DISC_STATE* pdisc, ULONG host_id);
void Disc_chg_multicast_id(DISC_STATE* pdisc, ULONG if_addr, ULONG mcast_id, ULONG mcast_port);
// 0 started, -111 one is active (it restarts after its agreement), -117 disabled or no endpoints.
int Disc_discover_hosts(DISC_STATE* pdisc);
void Disc_cancel_discovery(DISC_STATE* pdisc);
void Disc_enable(DISC_STATE* pdisc);
void Disc_disable(DISC_STATE* pdisc);
void Disc_set_timeout(DISC_STATE* pdisc, ULONG perf_factor);
int Disc_send_request(DISC_STATE* pdisc, const void* preq, ULONG req_len, ULONG value, ULONG src_svr_port);

// Builders of the two datagrams (disc_datagram.cpp).
void Disc_build_announcement(DISC_STATE* pdisc, DISC_DGRAM* pd);
void Disc_build_request(DISC_STATE* pdisc, DISC_DGRAM* pd, const void* preq, ULONG req_len, ULONG value,
                        ULONG src_svr_port);

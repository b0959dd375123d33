// mgt_svr_memb: the store's membership on top of the membership tree. The tree agrees on the host group;
// server management turns the group into the store's ring: the root commits every change of the ring (a
// join, the end of a leave, a heal) and multicasts it as a membership agreement that every other host
// applies with the same computation. The status exchange of the tree carries every host's status up
// (SVRMGT_MRGSTAT, merged subtree by subtree) and the root's global status down (SVRMGT_GLOBSTAT). Store-wide
// messages (agreements, global operations, invocations, partition fixes, grid requests, publishes) travel as
// management multicasts that begin with SVRMGT_MCAST_HDR. All records here are wire formats between hosts,
// in the hosts' native little-endian order.
#pragma once

#include <vector>

#include "server/mgt_svr.h"

#define SVRMGT_MRGSTAT_CODE 0xA5A50B09u
#define SVRMGT_GLOBSTAT_CODE 0xA5A50B10u
#define SVRMGT_MCAST_CODE 0xA5A50B11u
#define SVRMGT_MCAST_VERSION 50u
#define SVRMGT_MCAST_MAX_TYPE 7u

// Management multicast types.
#define SVRMGT_MCAST_AGMT 1u
#define SVRMGT_MCAST_GLOBOP 2u
#define SVRMGT_MCAST_INVOKE 3u
#define SVRMGT_MCAST_PARTFIX 4u
#define SVRMGT_MCAST_IGREQ 5u
#define SVRMGT_MCAST_PUBSUB 6u

// Global operations (type 2).
#define SVRMGT_GLOBOP_JOIN 1u
#define SVRMGT_GLOBOP_LEAVE 2u
#define SVRMGT_GLOBOP_RESTART 3u
#define SVRMGT_GLOBOP_LOG_STATS 4u
#define SVRMGT_GLOBOP_FREE_MEM 7u
#define SVRMGT_GLOBOP_KEYPAIR 8u

#define SVRMGT_NPART 1024u
#define SVRMGT_HOSTSTATS_LEN 176u
#define SVRMGT_LOWEST_JOIN_BUILD 310u // hosts of older builds hold join requests
#define SVRMGT_MCAST_INVOKE_LEN 756u
#define SVRMGT_MCAST_INVOKE_OLD_LEN 752u    // the layout of groups with hosts of builds 225 to 241: no data
#define SVRMGT_MCAST_INVOKE_MAX_DATA 65536u // data beside the arguments: an invocation's parameter bytes

typedef struct SVRMGT_MCAST_HDR {
    ULONG code; // SVRMGT_MCAST_CODE
    ULONG msg_type;
    ULONG src_host;
    ULONG version; // SVRMGT_MCAST_VERSION
} SVRMGT_MCAST_HDR;
static_assert(sizeof(SVRMGT_MCAST_HDR) == 16);
static_assert(offsetof(SVRMGT_MCAST_HDR, msg_type) == 4 && offsetof(SVRMGT_MCAST_HDR, src_host) == 8);

// Type 3, a global invoke: the header, a reserved word (0), the 736-byte arguments, then the data that travel
// with them (up to SVRMGT_MCAST_INVOKE_MAX_DATA bytes). In the old layout the arguments follow the header
// directly and no data can travel: false when data are asked for there (or more than the bound).
bool Svrmgt_build_invoke_msg(const SVRMGT_MCAST_HDR& h, const void* args, const void* data, ULONG len,
                             bool old_layout, std::vector<UCHAR>* out);
// A received type 3 message split into its arguments and data (none in the old layout); false for a length
// that is neither layout's or data above the bound.
bool Svrmgt_invoke_msg_parts(const UCHAR* msg, ULONG len, const UCHAR** pargs, const UCHAR** pdata,
                             ULONG* pdata_len);

// Type 1: the membership agreement, followed by nhosts member host ids in ring order.
typedef struct SVRMGT_AGMTMSG {
    SVRMGT_MCAST_HDR hdr;
    UCHAR missing; // the commit healed the store after missing hosts
    UCHAR reserved17[3];
    ULONG nhosts;
    ULONG njoin;
    ULONG last_lvr;
    ULONG store_time;
    ULONG store_ver;
    ULONG reserved40;
    USHORT unused_list[SVRMGT_NPART]; // every entry MTREE_NULL_HINDEX; receivers ignore it
    ULONG reserved2092;
    ULONGLONG mtree_id;
    ULONGLONG memb_id;
    ULONGLONG join_vec[4];
    ULONG hlist[];
} SVRMGT_AGMTMSG;
static_assert(sizeof(SVRMGT_AGMTMSG) == 2144);
static_assert(offsetof(SVRMGT_AGMTMSG, missing) == 16 && offsetof(SVRMGT_AGMTMSG, nhosts) == 20);
static_assert(offsetof(SVRMGT_AGMTMSG, njoin) == 24 && offsetof(SVRMGT_AGMTMSG, last_lvr) == 28);
static_assert(offsetof(SVRMGT_AGMTMSG, store_time) == 32 && offsetof(SVRMGT_AGMTMSG, store_ver) == 36);
static_assert(offsetof(SVRMGT_AGMTMSG, unused_list) == 44 && offsetof(SVRMGT_AGMTMSG, mtree_id) == 2096);
static_assert(offsetof(SVRMGT_AGMTMSG, memb_id) == 2104 && offsetof(SVRMGT_AGMTMSG, join_vec) == 2112);
static_assert(offsetof(SVRMGT_AGMTMSG, hlist) == 2144);

// Type 2: a global operation.
typedef struct SVRMGT_GLOBOPMSG {
    SVRMGT_MCAST_HDR hdr;
    ULONG op;
    ULONG zero;
} SVRMGT_GLOBOPMSG;
static_assert(sizeof(SVRMGT_GLOBOPMSG) == 24);

// Type 4: a load-balancing plan of the root for one membership id.
typedef struct SVRMGT_PARTMSG {
    SVRMGT_MCAST_HDR hdr;
    ULONGLONG memb_id;
    UCHAR mode; // 0 plain, 1 rebalancing for the current leaver, 2 issued while a leaver is rebalanced
    UCHAR reserved25;
    USHORT target[SVRMGT_NPART];
    USHORT promote[SVRMGT_NPART];
    USHORT buddy[SVRMGT_NPART];
    USHORT nbor[SVRMGT_NPART];
    USHORT reserved8218;
    ULONG create_vec[SVRMGT_NPART / 32];
    ULONG reserved8348;
} SVRMGT_PARTMSG;
static_assert(sizeof(SVRMGT_PARTMSG) == 8352);
static_assert(offsetof(SVRMGT_PARTMSG, memb_id) == 16 && offsetof(SVRMGT_PARTMSG, mode) == 24);
static_assert(offsetof(SVRMGT_PARTMSG, target) == 26 && offsetof(SVRMGT_PARTMSG, promote) == 2074);
static_assert(offsetof(SVRMGT_PARTMSG, buddy) == 4122 && offsetof(SVRMGT_PARTMSG, nbor) == 6170);
static_assert(offsetof(SVRMGT_PARTMSG, create_vec) == 8220);

// A remote store's state as merged: start requested, state (0 stopped, 1 running, 2 mixed, 3 not
// reported), stop requested.
typedef struct SVRMGT_MRG_RSTAT {
    UCHAR start_req, state, stop_req, zero;
} SVRMGT_MRG_RSTAT;

// The status of a subtree, merged on its way up to the root.
typedef struct SVRMGT_MRGSTAT {
    ULONG code; // SVRMGT_MRGSTAT_CODE
    ULONG zero4;
    ULONGLONG mtree_id;
    ULONGLONG memb_id;
    ULONGLONG active_vec[4];  // tree indexes of members
    ULONGLONG seeking_vec[4]; // tree indexes of hosts asking to join
    ULONG leaver;             // a host asking to leave (first non-zero)
    UCHAR active;             // at least one merged host is a member
    UCHAR mismatch;           // hosts reported different membership ids
    UCHAR resend_req;         // a host asks the root to multicast the agreement again
    UCHAR rebal_done, lv_done, lru_req, lru_on, repl_susp_req, repl_suspended, heal_pending;
    UCHAR lt_present;
    UCHAR collision;
    UCHAR max_replicas;     // 255: none
    UCHAR npf;              // lowest recommended net_perf_factor
    UCHAR query_index_mode; // 255: none
    UCHAR capacity[MTREE_MAX_HOSTS];
    UCHAR zero363;
    ULONG moving_vec[SVRMGT_NPART / 32];
    ULONG busy_vec[SVRMGT_NPART / 32];
    ULONG notready_vec[SVRMGT_NPART / 32];
    ULONG zero748;
    ULONG mgt_time, mgt_time_host;
    ULONG cliparams_ver, cliparams_host;
    ULONG al_ver, al_host;
    ULONG lt_ver;
    ULONG store_time;
    USHORT store_ver; // 0xFFFF: hosts differ
    USHORT lowest_build;
    int16_t npart[MTREE_MAX_HOSTS]; // 1025: not reported
    USHORT stamp[MTREE_MAX_HOSTS];
    USHORT master[SVRMGT_NPART]; // bit 15: the master moves the partition away
    USHORT repl1[SVRMGT_NPART];
    USHORT repl2[SVRMGT_NPART];
    ULONG zero7956;
    SVRMGT_MRG_RSTAT rstat[MGTI_DEF_MAX_REM_STORES];
    UCHAR hoststats[SVRMGT_HOSTSTATS_LEN];
} SVRMGT_MRGSTAT;
static_assert(sizeof(SVRMGT_MRGSTAT) == 8168);
static_assert(offsetof(SVRMGT_MRGSTAT, mtree_id) == 8 && offsetof(SVRMGT_MRGSTAT, memb_id) == 16);
static_assert(offsetof(SVRMGT_MRGSTAT, active_vec) == 24 && offsetof(SVRMGT_MRGSTAT, seeking_vec) == 56);
static_assert(offsetof(SVRMGT_MRGSTAT, leaver) == 88 && offsetof(SVRMGT_MRGSTAT, active) == 92);
static_assert(offsetof(SVRMGT_MRGSTAT, rebal_done) == 95 && offsetof(SVRMGT_MRGSTAT, heal_pending) == 101);
static_assert(offsetof(SVRMGT_MRGSTAT, max_replicas) == 104 && offsetof(SVRMGT_MRGSTAT, capacity) == 107);
static_assert(offsetof(SVRMGT_MRGSTAT, moving_vec) == 364 && offsetof(SVRMGT_MRGSTAT, busy_vec) == 492);
static_assert(offsetof(SVRMGT_MRGSTAT, notready_vec) == 620 && offsetof(SVRMGT_MRGSTAT, mgt_time) == 752);
static_assert(offsetof(SVRMGT_MRGSTAT, cliparams_ver) == 760 && offsetof(SVRMGT_MRGSTAT, al_ver) == 768);
static_assert(offsetof(SVRMGT_MRGSTAT, lt_ver) == 776 && offsetof(SVRMGT_MRGSTAT, store_time) == 780);
static_assert(offsetof(SVRMGT_MRGSTAT, store_ver) == 784 && offsetof(SVRMGT_MRGSTAT, npart) == 788);
static_assert(offsetof(SVRMGT_MRGSTAT, stamp) == 1300 && offsetof(SVRMGT_MRGSTAT, master) == 1812);
static_assert(offsetof(SVRMGT_MRGSTAT, repl1) == 3860 && offsetof(SVRMGT_MRGSTAT, repl2) == 5908);
static_assert(offsetof(SVRMGT_MRGSTAT, rstat) == 7960 && offsetof(SVRMGT_MRGSTAT, hoststats) == 7992);

// The root's global status, delivered to every host.
typedef struct SVRMGT_GLOBSTAT {
    ULONGLONG zero0;
    ULONG code; // SVRMGT_GLOBSTAT_CODE
    ULONG zero12;
    ULONGLONG mtree_id;
    ULONGLONG memb_id;
    ULONG cur_leaver;
    UCHAR invalid;  // computed by a non-root or for another tree
    UCHAR unstable; // the merged status does not match the membership
    UCHAR lvr_rebalanced, lru_on, repl_susp, zero41, lt_present;
    UCHAR rstate[MGTI_DEF_MAX_REM_STORES]; // 0 stopped, 1 running, 2 mixed, 3 not reported, 4 stop, 5 start
    UCHAR collision, max_replicas, npf, query_index_mode;
    UCHAR capacity[MTREE_MAX_HOSTS];
    UCHAR zero311;
    ULONG moving_vec[SVRMGT_NPART / 32];
    ULONG busy_vec[SVRMGT_NPART / 32];
    ULONG notready_vec[SVRMGT_NPART / 32];
    UCHAR zero696[128];
    ULONG mgt_time, mgt_time_host;
    ULONG cliparams_ver, cliparams_host;
    ULONGLONG zero840;
    ULONG store_time;
    ULONG al_ver, al_host;
    ULONG lt_ver;
    USHORT store_ver;
    USHORT lowest_build;
    int16_t npart[MTREE_MAX_HOSTS];
    USHORT stamp[MTREE_MAX_HOSTS];
    USHORT master[SVRMGT_NPART];
    USHORT repl1[SVRMGT_NPART];
    USHORT repl2[SVRMGT_NPART];
    USHORT target[SVRMGT_NPART];
    ULONG zero10084;
    UCHAR hoststats[SVRMGT_HOSTSTATS_LEN];
} SVRMGT_GLOBSTAT;
static_assert(sizeof(SVRMGT_GLOBSTAT) == 10264);
static_assert(offsetof(SVRMGT_GLOBSTAT, code) == 8 && offsetof(SVRMGT_GLOBSTAT, mtree_id) == 16);
static_assert(offsetof(SVRMGT_GLOBSTAT, cur_leaver) == 32 && offsetof(SVRMGT_GLOBSTAT, invalid) == 36);
static_assert(offsetof(SVRMGT_GLOBSTAT, lt_present) == 42 && offsetof(SVRMGT_GLOBSTAT, rstate) == 43);
static_assert(offsetof(SVRMGT_GLOBSTAT, collision) == 51 && offsetof(SVRMGT_GLOBSTAT, capacity) == 55);
static_assert(offsetof(SVRMGT_GLOBSTAT, moving_vec) == 312 && offsetof(SVRMGT_GLOBSTAT, zero696) == 696);
static_assert(offsetof(SVRMGT_GLOBSTAT, mgt_time) == 824 && offsetof(SVRMGT_GLOBSTAT, cliparams_ver) == 832);
static_assert(offsetof(SVRMGT_GLOBSTAT, store_time) == 848 && offsetof(SVRMGT_GLOBSTAT, al_ver) == 852);
static_assert(offsetof(SVRMGT_GLOBSTAT, lt_ver) == 860 && offsetof(SVRMGT_GLOBSTAT, store_ver) == 864);
static_assert(offsetof(SVRMGT_GLOBSTAT, npart) == 868 && offsetof(SVRMGT_GLOBSTAT, stamp) == 1380);
static_assert(offsetof(SVRMGT_GLOBSTAT, master) == 1892 && offsetof(SVRMGT_GLOBSTAT, target) == 8036);
static_assert(offsetof(SVRMGT_GLOBSTAT, hoststats) == 10088);

// ---- pure record operations (mgt_svr_status.cpp); tested on their own -----------------------------------
// The status record with every list empty, as produced before the local host fills it in.
void Svrmgt_init_mrgstat(SVRMGT_MRGSTAT* ps);
// The global status before any computation.
void Svrmgt_init_globstat(SVRMGT_GLOBSTAT* pg);
// Merges status n into the accumulated status a (nothing when they come from different trees).
void Svrmgt_merge_status(SVRMGT_MRGSTAT* a, const SVRMGT_MRGSTAT* n);
// The whole length a received agreement must have, or 0 when its counts are impossible.
ULONG Svrmgt_agmt_len_ok(const void* msg, ULONG len);
// Bit operations on the 256-bit host vectors.
inline bool Svrmgt_hvec_test(const ULONGLONG* v, ULONG i) {
    return (v[i / 64] >> (i % 64)) & 1u;
}
inline void Svrmgt_hvec_set(ULONGLONG* v, ULONG i) {
    v[i / 64] |= 1ull << (i % 64);
}

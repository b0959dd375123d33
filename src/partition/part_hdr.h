// part_hdr: the partition layer's wire records. PART_USER_HDR (288 bytes) begins every object request the
// request service hands to the partition layer, every partition message between hosts and every stored
// object: the replication header first (itself opening with the peer header), then the partition words. A
// request can so be sent to a peer unchanged and a received one handed to the store in place. PART_HINFO (664
// bytes) is a host's capacity and partition bitmaps as server management carries it between hosts. The lock
// ticket PART_TKT and its tests live here too. Needs nothing of the runtime.
#pragma once

#include "partition/repl_msg.h"

#include <cstddef>
#include <cstdint>

#define MGTI_MAX_NPART 1024   // partitions of a store; also "no partition" in every partition field
#define MGTI_MAX_NHOSTS 256   // hosts of a store (as in vesk/climgt.h, token for token)
#define PART_DEF_MAPVECSZ 32u // u32 words of a 1024-bit partition map
#define PART_USER_HDR_LEN 288u
#define PART_MSG_HDR_LEN 224u // replication header plus the partition type and reserved words

// ---- partition message types --------------------------------------------------------------------------
enum PART_MSG_TYPE : uint32_t {
    PART_MSG_NULL = 0,
    PART_MSG_UPD_REQ = 1,   // requester -> master, module 3
    PART_MSG_READ_REQ = 2,  // requester -> master, module 4
    PART_MSG_UPD_RPY = 3,   // master -> requester, module 4, header only
    PART_MSG_READ_RPY = 4,  // master -> requester, module 5
    PART_MSG_STATE = 5,     // inside a replication state message
    PART_MSG_TOUCH_REQ = 8, // master -> replicas, carried by the replication layer
    PART_MSG_SIGNAL = 9,    // any host -> any host, module 4, header only
};

#define PART_UPD_MODNO 3u
#define PART_READ_MODNO 4u // read requests, update replies and signals
#define PART_RPY_MODNO 5u  // read replies

// ---- lock tickets -------------------------------------------------------------------------------------
// bits 0-15 client id, 16-23 request id (never 0 in a request), 24-29 request type (0 none, 1 lock, 2 unlock,
// 3 store's own), bit 30 owner-checked lock, bit 31 kept by the store. Ownership is decided on bits 0-23.
union PART_TKT {
    uint32_t ulong_val;
    struct {
        uint32_t client_id : 16;
        uint32_t req_id : 8;
        uint32_t req_type : 6;
        uint32_t owner_chk : 1;
        uint32_t store_bit : 1;
    } comp_val;
};
static_assert(sizeof(PART_TKT) == 4);

#define PART_NULL_LOCK_TKT 0u
#define PART_TKT_OWNER_MASK 0x00FFFFFFu
#define PART_TKT_REQ_LOCK 1u
#define PART_TKT_REQ_UNLOCK 2u
#define PART_TKT_REQ_STORE 3u

inline constexpr uint32_t PART_TKT_REQ_TYPE(uint32_t t) {
    return (t >> 24) & 0x3Fu;
}
inline constexpr bool PART_TKT_IS_NULL(uint32_t t) {
    return t == PART_NULL_LOCK_TKT;
}
inline constexpr bool PART_TKT_IS_REQ(uint32_t t) {
    return PART_TKT_REQ_TYPE(t) >= PART_TKT_REQ_LOCK && PART_TKT_REQ_TYPE(t) <= PART_TKT_REQ_STORE;
}
inline constexpr bool PART_TKT_IS_LOCK_REQ(uint32_t t) {
    return PART_TKT_REQ_TYPE(t) == PART_TKT_REQ_LOCK;
}
inline constexpr bool PART_TKT_IS_UNLOCK_REQ(uint32_t t) {
    return PART_TKT_REQ_TYPE(t) == PART_TKT_REQ_UNLOCK;
}
inline constexpr bool PART_TKT_HAS_REQID(uint32_t t) {
    return ((t >> 16) & 0xFFu) != 0;
}
inline constexpr bool PART_TKT_IS_VALID(uint32_t t) {
    return PART_TKT_IS_NULL(t) || (PART_TKT_IS_REQ(t) && PART_TKT_HAS_REQID(t));
}
inline constexpr bool PART_TKT_IS_BLANK_LOCK_REQ(uint32_t t) {
    return (t & 0x3FFFFFFFu) == 0x01000000u;
}

// ---- request header -----------------------------------------------------------------------------------
struct PART_USER_HDR {
    REPL_OBJ_HDR repl_hdr; // 0: its first 112 bytes are the peer header
    uint32_t msg_type;     // 216: PART_MSG_TYPE
    uint32_t reserved;     // 220: not written by the partition layer
    uint32_t src_host;     // 224: requester of a request, master of a reply
    uint32_t src_port;     // 228
    uint32_t targ_host;    // 232: 0 when not addressed to one host
    uint32_t msg_len;      // 236: whole message, header included
    uint32_t partno;       // 240: 1024 when not bound to a partition
    REPL_UID value;        // 244: update id (reply, read reply, state message)
    uint32_t access_id;    // 248: state message: LRU position at the sender
    int32_t ref_count;     // 252: local references, meaningless between hosts
    int32_t result;        // 256: request: option word; reply: result; state: stream
    uint32_t rpepoch;      // 260: requester's partition epoch; state: the object's lock ticket
    uint32_t req_id;       // 264: state: second metadata value
    PART_TKT lock_tkt;     // 268: state: object count of the transfer
    uint64_t req_ref;      // 272: requester's request reference, echoed; state: timer information
    uint64_t cookie;       // 280: requester's waiter; state: index in update order
};
static_assert(sizeof(PART_USER_HDR) == PART_USER_HDR_LEN);
static_assert(offsetof(PART_USER_HDR, msg_type) == 216 && offsetof(PART_USER_HDR, reserved) == 220);
static_assert(offsetof(PART_USER_HDR, src_host) == 224 && offsetof(PART_USER_HDR, src_port) == 228);
static_assert(offsetof(PART_USER_HDR, targ_host) == 232 && offsetof(PART_USER_HDR, msg_len) == 236);
static_assert(offsetof(PART_USER_HDR, partno) == 240 && offsetof(PART_USER_HDR, value) == 244);
static_assert(offsetof(PART_USER_HDR, access_id) == 248 && offsetof(PART_USER_HDR, ref_count) == 252);
static_assert(offsetof(PART_USER_HDR, result) == 256 && offsetof(PART_USER_HDR, rpepoch) == 260);
static_assert(offsetof(PART_USER_HDR, req_id) == 264 && offsetof(PART_USER_HDR, lock_tkt) == 268);
static_assert(offsetof(PART_USER_HDR, req_ref) == 272 && offsetof(PART_USER_HDR, cookie) == 280);
static_assert(PART_MSG_HDR_LEN == offsetof(PART_USER_HDR, src_host));

// ---- host information ---------------------------------------------------------------------------------
#define PART_HINFO_CODE 0xA5A50603u

struct PART_HINFO {
    uint32_t code;                            // 0: PART_HINFO_CODE
    uint32_t rem_host;                        // 4
    uint32_t port;                            // 8: interconnect port
    uint32_t cur_cap;                         // 12: capacity
    uint32_t part_map[PART_DEF_MAPVECSZ];     // 16: held here as master or replica
    uint32_t mast_list[PART_DEF_MAPVECSZ];    // 144: master claims
    uint32_t moving_map[PART_DEF_MAPVECSZ];   // 272: masters given up to another host
    uint32_t targ_pending[PART_DEF_MAPVECSZ]; // 400
    uint32_t targ_map[PART_DEF_MAPVECSZ];     // 528
    uint32_t npart;                           // 656: partitions mastered
    uint16_t flush_epoch;                     // 660: never 0
    uint16_t pad;                             // 662
};
static_assert(sizeof(PART_HINFO) == 664);
static_assert(offsetof(PART_HINFO, rem_host) == 4 && offsetof(PART_HINFO, port) == 8);
static_assert(offsetof(PART_HINFO, cur_cap) == 12 && offsetof(PART_HINFO, part_map) == 16);
static_assert(offsetof(PART_HINFO, mast_list) == 144 && offsetof(PART_HINFO, moving_map) == 272);
static_assert(offsetof(PART_HINFO, targ_pending) == 400 && offsetof(PART_HINFO, targ_map) == 528);
static_assert(offsetof(PART_HINFO, npart) == 656 && offsetof(PART_HINFO, flush_epoch) == 660);

// Bit p of a 1024-bit partition map (word p / 32, bit p mod 32).
inline bool Part_map_test(const uint32_t* map, uint32_t p) {
    return (map[p >> 5] >> (p & 31u)) & 1u;
}
inline void Part_map_set(uint32_t* map, uint32_t p) {
    map[p >> 5] |= 1u << (p & 31u);
}
inline void Part_map_clear(uint32_t* map, uint32_t p) {
    map[p >> 5] &= ~(1u << (p & 31u));
}

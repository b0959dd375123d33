// repl_msg: the replication layer's wire header and update ids. Every replication message begins with the
// 216-byte REPL_OBJ_HDR or a prefix of it: the 112-byte peer header, the common replication words, then one
// of three layouts chosen by the message type (data 216 bytes, reply 176, short 144; the diagnostic messages
// are the 128-byte common part alone). The same header opens every partition request and every stored object,
// so an update or a state object travels exactly as it lies in memory. Needs nothing of the runtime.
#pragma once

#include "peer/prot_hdr.h"

#include <cstddef>
#include <cstdint>

// ---- update ids ---------------------------------------------------------------------------------------
// An update id (and a quorum's update epoch) is a u32 compared in serial order: ids wrap. A fresh id is -6 so
// that every partition passes through the wrap within its first few updates and the order is exercised early.
typedef uint32_t REPL_UID;
#define REPL_NULL_UID 0xFFFFFFFAu // -6: no update yet

// a at or before b: (b - a) as a signed 32-bit value is >= 0.
inline constexpr bool REPL_UID_LE(REPL_UID a, REPL_UID b) {
    return static_cast<int32_t>(b - a) >= 0;
}
// a strictly before b.
inline constexpr bool REPL_UID_LT(REPL_UID a, REPL_UID b) {
    return static_cast<int32_t>(b - a) > 0;
}

// ---- message types ------------------------------------------------------------------------------------
enum REPL_MSG_TYPE : uint32_t {
    REPL_MSG_NULL = 0,
    REPL_QCREATE_REQ = 1,
    REPL_QCREATE_RPY = 2,
    REPL_QUPDATE_REQ = 3,
    REPL_QUPDATE_RPY = 4,
    REPL_QREMOVE_REQ = 5,
    REPL_QACTIVATE = 6,
    REPL_QPROBE = 7,
    REPL_QPROBE_RPY = 9,
    REPL_QSYNC_REQ = 10,
    REPL_QSYNC_READY = 11,
    REPL_QSYNC_RPY = 12,
    REPL_QMOVE_REQ = 14,
    REPL_QMOVE_RPY = 15,
    REPL_QSTATE_OBJ = 16,
    REPL_QTOUCH = 17,
    REPL_QPING = 18,
    REPL_PROT_TEST = 19,
    REPL_PROT_TEST_RPY = 20,
    REPL_MSG_TYPE_MAX = 20,
};

// Peer modules of the replication layer: every type but the update reply goes on module 1.
#define REPL_MODNO 1u
#define REPL_RPY_MODNO 2u

// Bits of the peer header's flag byte (offset 41) that the replication layer gives a meaning.
#define REPL_NO_REPLY 0x02u // update request: apply, send no reply
#define REPL_HDR_ONLY 0x10u // update request: header only, do not apply, answer

// Lengths in which the header is sent.
#define REPL_DATA_LEN 216u  // types 1, 3, 9, 10, 14, 16, 17 (3, 16 and 17 followed by their object)
#define REPL_RPY_LEN 176u   // types 2, 4, 7, 11, 12, 15
#define REPL_SHORT_LEN 144u // types 5, 6
#define REPL_DIAG_LEN 128u  // types 18, 19, 20

#define REPL_DEF_MAXREPLICAS 2u
#define SYS_NULL_PORTPTR 0ull // no descriptor reference

// ---- layouts ------------------------------------------------------------------------------------------
// Bytes 128 to 215 of the data layout.
struct REPL_DATA_PART {
    REPL_UID update_id;                         // 128
    REPL_UID epoch;                             // 132: the sender quorum's update epoch
    uint8_t master_req;                         // 136: the sender is the quorum's master
    uint8_t more;                               // 137: create request: pending; state object: more follow
    uint8_t has_data;                           // 138
    uint8_t unused0;                            // 139
    uint32_t ref_count;                         // 140: the sender's outstanding sends of this buffer
    uint32_t mst_rpepoch;                       // 144
    uint32_t mst_qepoch;                        // 148
    uint32_t data_len;                          // 152: whole message, header included
    uint32_t slv_index;                         // 156
    uint32_t slv_host[REPL_DEF_MAXREPLICAS];    // 160
    uint16_t slv_port[REPL_DEF_MAXREPLICAS];    // 168
    uint32_t slv_rpepoch[REPL_DEF_MAXREPLICAS]; // 172
    uint32_t slv_qepoch[REPL_DEF_MAXREPLICAS];  // 180
    uint32_t unused1;                           // 188
    uint64_t mst_pqdescr;                       // 192
    uint64_t slv_pqdescr[REPL_DEF_MAXREPLICAS]; // 200
};

// Bytes 128 to 175 of the reply layout.
struct REPL_RPY_PART {
    uint8_t master_req;   // 128
    uint8_t accepted;     // 129
    uint16_t unused0;     // 130
    REPL_UID update_id;   // 132
    REPL_UID epoch;       // 136
    uint32_t slv_index;   // 140
    uint32_t rem_rpepoch; // 144: the receiver's, echoed
    uint32_t rem_qepoch;  // 148
    uint32_t src_rpepoch; // 152: the sender's own
    uint32_t src_qepoch;  // 156
    uint64_t rem_pqdescr; // 160
    uint64_t src_pqdescr; // 168
};

// Bytes 128 to 143 of the short layout.
struct REPL_SHORT_PART {
    uint32_t rem_rpepoch; // 128
    uint32_t rem_qepoch;  // 132
    uint64_t rem_pqdescr; // 136
};

struct REPL_OBJ_HDR {
    PROT_MSGHDR prot_hdr; // 0; flag byte at 41
    uint32_t msg_type;    // 112: REPL_MSG_TYPE
    uint32_t qid0;        // 116: partition, or the connection slot for types 19 and 20
    uint32_t qid1;        // 120
    uint32_t unused;      // 124
    union {
        REPL_DATA_PART data;
        REPL_RPY_PART rpy;
        REPL_SHORT_PART shrt;
    };
};

static_assert(sizeof(REPL_DATA_PART) == 88 && sizeof(REPL_RPY_PART) == 48 && sizeof(REPL_SHORT_PART) == 16);
static_assert(sizeof(REPL_OBJ_HDR) == REPL_DATA_LEN);
static_assert(offsetof(REPL_OBJ_HDR, msg_type) == 112 && offsetof(REPL_OBJ_HDR, qid0) == 116);
static_assert(offsetof(REPL_OBJ_HDR, qid1) == 120 && offsetof(REPL_OBJ_HDR, data) == 128);
static_assert(offsetof(REPL_OBJ_HDR, data.update_id) == 128 && offsetof(REPL_OBJ_HDR, data.epoch) == 132);
static_assert(offsetof(REPL_OBJ_HDR, data.master_req) == 136 && offsetof(REPL_OBJ_HDR, data.more) == 137);
static_assert(offsetof(REPL_OBJ_HDR, data.has_data) == 138 && offsetof(REPL_OBJ_HDR, data.ref_count) == 140);
static_assert(offsetof(REPL_OBJ_HDR, data.mst_rpepoch) == 144 &&
              offsetof(REPL_OBJ_HDR, data.mst_qepoch) == 148);
static_assert(offsetof(REPL_OBJ_HDR, data.data_len) == 152 && offsetof(REPL_OBJ_HDR, data.slv_index) == 156);
static_assert(offsetof(REPL_OBJ_HDR, data.slv_host) == 160 && offsetof(REPL_OBJ_HDR, data.slv_port) == 168);
static_assert(offsetof(REPL_OBJ_HDR, data.slv_rpepoch) == 172 &&
              offsetof(REPL_OBJ_HDR, data.slv_qepoch) == 180);
static_assert(offsetof(REPL_OBJ_HDR, data.mst_pqdescr) == 192 &&
              offsetof(REPL_OBJ_HDR, data.slv_pqdescr) == 200);
static_assert(offsetof(REPL_OBJ_HDR, rpy.master_req) == 128 && offsetof(REPL_OBJ_HDR, rpy.accepted) == 129);
static_assert(offsetof(REPL_OBJ_HDR, rpy.update_id) == 132 && offsetof(REPL_OBJ_HDR, rpy.epoch) == 136);
static_assert(offsetof(REPL_OBJ_HDR, rpy.slv_index) == 140 && offsetof(REPL_OBJ_HDR, rpy.rem_rpepoch) == 144);
static_assert(offsetof(REPL_OBJ_HDR, rpy.rem_qepoch) == 148 &&
              offsetof(REPL_OBJ_HDR, rpy.src_rpepoch) == 152);
static_assert(offsetof(REPL_OBJ_HDR, rpy.src_qepoch) == 156 &&
              offsetof(REPL_OBJ_HDR, rpy.rem_pqdescr) == 160);
static_assert(offsetof(REPL_OBJ_HDR, rpy.src_pqdescr) == 168 && REPL_RPY_LEN == 128 + sizeof(REPL_RPY_PART));
static_assert(offsetof(REPL_OBJ_HDR, shrt.rem_rpepoch) == 128 &&
              offsetof(REPL_OBJ_HDR, shrt.rem_qepoch) == 132);
static_assert(offsetof(REPL_OBJ_HDR, shrt.rem_pqdescr) == 136 &&
              REPL_SHORT_LEN == 128 + sizeof(REPL_SHORT_PART));

// The length a message of this type is sent with (the header part; types 3, 16 and 17 add their object
// through data_len); 0 for a type that is never sent.
inline constexpr uint32_t Repl_msg_hdr_len(uint32_t type) {
    switch (type) {
    case REPL_QCREATE_REQ:
    case REPL_QUPDATE_REQ:
    case REPL_QPROBE_RPY:
    case REPL_QSYNC_REQ:
    case REPL_QMOVE_REQ:
    case REPL_QSTATE_OBJ:
    case REPL_QTOUCH:
        return REPL_DATA_LEN;
    case REPL_QCREATE_RPY:
    case REPL_QUPDATE_RPY:
    case REPL_QPROBE:
    case REPL_QSYNC_READY:
    case REPL_QSYNC_RPY:
    case REPL_QMOVE_RPY:
        return REPL_RPY_LEN;
    case REPL_QREMOVE_REQ:
    case REPL_QACTIVATE:
        return REPL_SHORT_LEN;
    case REPL_QPING:
    case REPL_PROT_TEST:
    case REPL_PROT_TEST_RPY:
        return REPL_DIAG_LEN;
    default:
        return 0;
    }
}

// The peer module a message of this type travels on.
inline constexpr uint32_t Repl_msg_modno(uint32_t type) {
    return type == REPL_QUPDATE_RPY ? REPL_RPY_MODNO : REPL_MODNO;
}

// stor_hdr: the object store's records that leave the process or are read in place by other layers. A stored
// object is one block that opens with the 552-byte STOR_OBJHDR, itself opening with the partition request
// header (which opens with the replication header and the peer header), so the block is at once the stored
// value and a ready-to-send peer message. The event ring (STOR_EV_BUF) is the data of a partition's ring
// object that clients read; STOR_APPCT_DESCR is the per-application count record sent to the client library.
// Also the object flags, the timeout word, the store's result codes, event and expiration codes. Needs
// nothing of the runtime.
#pragma once

#include "partition/part_hdr.h"
#include "vesk/vesklib.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---- lengths --------------------------------------------------------------------------------------------
#define STOR_HDR_LEN 552u         // STOR_OBJHDR
#define STOR_INDEX_BLOCK_LEN 320u // eight VESK_INDEX_SPEC
#define STOR_OLD_HDR_LEN 872u     // STOR_OLD_OBJHDR: the header followed by the index block, always present

// ---- results ---------------------------------------------------------------------------------------------
#define STOR_ERR_NOT_FOUND (-201)     // not found or refused (acquire by key)
#define STOR_ERR_LOCKED (-202)        // locked, or lock ticket mismatch
#define STOR_ERR_NO_OBJ (-203)        // object not found (lock, unlock, expire by key)
#define STOR_ERR_LOW_MEM (-204)       // an object block cannot be had
#define STOR_ERR_BAD_REQ (-201)       // a request the store refuses (same code as STOR_ERR_NOT_FOUND)
#define STOR_ERR_IS_PSEUDO (-208)     // read of a pseudo (placeholder) object
#define STOR_ERR_UID_MISMATCH (-209)  // conditional update or removal: the object's version differs
#define STOR_ERR_KEY_EXISTS (-210)    // create of a key that is taken
#define STOR_ERR_BAD_PROP_SPEC (-211) // the object's property spec is not a valid property blob
#define STOR_ERR_REM_ROLE (-212)      // a remote-store role request that does not fit the object
#define STOR_ERR_PROXY_SYNC (-214)    // lock of a proxy: synchronisation with its master copy started
#define STOR_ERR_PROXY_PENDING (-215) // lock of a proxy: that synchronisation is still pending
#define STOR_ERR_REM_NOT_SET (-217)   // remote store not set, not configured or not pulled from
#define STOR_ERR_REM_PROXY (-218)     // a read for a remote store met a proxy
#define STOR_ERR_REM_SYNC_PEND (-220) // ... while a locking read of it is under way
#define STOR_RET_OBJ_CREATED 2
#define STOR_RET_OBJ_UPDATED 3
#define STOR_RET_TAKEOVER 4    // a remote takeover was applied
#define STOR_RET_REPL_STATUS 5 // read of a proxy whose replication status is 2

// ---- object flags (obj_flags, STOR_OBJFLAGS) -------------------------------------------------------------
#define STOR_OBJFLAGS_PLACEHOLDER 0x1u // replaceable by a later load; notified with count 100
#define STOR_OBJFLAGS_IMMUTABLE 0x2u
#define STOR_OBJFLAGS_REFRESHA 0x8u
#define STOR_OBJFLAGS_WRITEBEH 0x10u
#define STOR_OBJFLAGS_ISASYNC 0x20u      // back-store companion
#define STOR_OBJFLAGS_KEEP_EXPIRED 0x40u // stays on the expired queue when its expiration is handled
#define STOR_OBJFLAGS_REM_POLL 0x100u
#define STOR_OBJFLAGS_ISRDTCH 0x200u   // read-through touch companion
#define STOR_OBJFLAGS_DATASET 0x400u   // data-set object, not a user object
#define STOR_OBJFLAGS_COMP_UPD 0x1000u // set on a companion by updates
#define STOR_OBJFLAGS_ISMMFKEY 0x4000u
#define STOR_OBJFLAGS_NO_INDEX 0x10000u // no inline index block
#define STOR_OBJFLAGS_IL_KSTR 0x20000u  // an inline key string follows the properties
#define STOR_OBJFLAGS_MST_PEND 0x40000u
#define STOR_OBJFLAGS_REM_NOTIFY 0x80000u
#define STOR_OBJFLAGS_RA_SUPPORT 0x100000u // the partition's Redis-protocol support object
#define STOR_OBJFLAGS_RA_CHUNK 0x200000u   // a chunk of the partition's Redis-protocol data

// ---- request flags (req_param: the options the request service sets in a request's header) -------------
// The store reads them where the request reaches it; a stored object keeps the word of the request that
// created it, which means nothing afterwards. A bit may mean different things to creates and updates, to
// reads and to removals.
#define STOR_UPD_METADATA 0x1u        // update: the index specs only; create: refused
#define STOR_UPD_QRY_MERGE 0x2u       // first object-id word cleared; query-results merge
#define STOR_UPD_OWN_INDEX 0x4u       // the request's index values stand; remote update subtype 3
#define STOR_UPD_INV_RESULTS 0x8u     // invocation results merge
#define STOR_UPD_INVCON_RELEASE 0x20u // release the stored object's invocation context
#define STOR_UPD_PSEUDO 0x40u         // create a pseudo (placeholder) object
#define STOR_UPD_REFRESH_NOW 0x80u    // with 0x40: refresh-ahead at once
#define STOR_UPD_WRITEBEH_NOW 0x100u  // write-behind at once
#define STOR_UPD_CONDITIONAL 0x400u   // the request's version (partition header word 244) must match
#define STOR_UPD_TAKE_PARAMS 0x800u   // the request's timeout, allow_lru and allow_repl apply
#define STOR_UPD_REM_TAKEOVER 0x1000u // remote-store roles: 0x1000 .. 0x4000000 but these below
#define STOR_UPD_REM_POLL_RESULT 0x2000u
#define STOR_UPD_CREATE_PROXY 0x8000u
#define STOR_UPD_CLR_PEND_MST 0x10000u
#define STOR_UPD_PEND_MST_REQ1 0x20000u
#define STOR_UPD_PEND_MST_REQ2 0x40000u
#define STOR_UPD_PROXY_RESET 0x80000u
#define STOR_UPD_PROXY_LOCK 0x100000u // proxy update under lock: the lock check is not strict
#define STOR_UPD_ABS_TOUT 0x800000u   // an absolute timeout is replaced by the request's
#define STOR_UPD_COUNT_TAKEOVER 0x1000000u
#define STOR_UPD_SAVE_MST_VER 0x2000000u
#define STOR_UPD_OPT_TAKEOVER 0x4000000u
// Set by the partition's master on an update of a stored object as it leaves the master's queue, from the
// master's copy: for an update without a ticket, whether it keeps the object's lock (the copy held one then);
// for one under a ticket of the lock kind, whether that ticket passes the object's lock. Every host applies
// the master's answer instead of its own copy's lock state, which lapses on the host's own lock clock.
#define STOR_UPD_LOCK_DECIDED 0x8000000u
#define STOR_UPD_LOCK_GRANTED 0x10000000u
#define STOR_UPD_QUEUE_APPEND 0x40000000u // create or append to a message or log queue
#define STOR_UPD_REPL_APPID 0x80000000u   // the key's app id becomes the coherency-interval word
#define STOR_UPD_REM_ROLES                                                                                   \
    (STOR_UPD_REM_TAKEOVER | STOR_UPD_REM_POLL_RESULT | STOR_UPD_CREATE_PROXY | STOR_UPD_CLR_PEND_MST |      \
     STOR_UPD_PEND_MST_REQ1 | STOR_UPD_PEND_MST_REQ2 | STOR_UPD_PROXY_RESET | STOR_UPD_COUNT_TAKEOVER |      \
     STOR_UPD_SAVE_MST_VER | STOR_UPD_OPT_TAKEOVER)

#define STOR_RD_METADATA 0x1u
#define STOR_RD_INVCON 0x10u
#define STOR_RD_NO_RESTART 0x200u     // the sliding timeout is not restarted
#define STOR_RD_COUNT_TAKEOVER 0x800u // with 0x100000: count a takeover
#define STOR_RD_FOR_REMOTE 0x4000u    // on behalf of a remote store: properties and key string kept
#define STOR_RD_CLR_PENDING 0x80000u  // clear a proxy's pending-read counter
#define STOR_RD_PROMOTE 0x100000u     // a locking read promotes a proxy to a local master
#define STOR_RD_PROXY_REDIRECT 0x200000u
#define STOR_RD_PART_QUERY 0x800000u
#define STOR_RD_NOT_ACCESSED 0x1000000u // touch: the accessed flag stays as it is
#define STOR_RD_DS_KEYLIST 0x2000000u
#define STOR_RD_DS_KVPS 0x4000000u
#define STOR_RD_DS_KVP 0x8000000u
#define STOR_RD_DS_MMF 0x10000000u
#define STOR_RD_QUEUE 0x40000000u
// Reads that build an object of their own for the caller.
#define STOR_RD_SPECIAL                                                                                      \
    (STOR_RD_METADATA | STOR_RD_INVCON | STOR_RD_PART_QUERY | STOR_RD_DS_KEYLIST | STOR_RD_DS_KVPS |         \
     STOR_RD_DS_KVP | STOR_RD_QUEUE)

#define STOR_RM_ERASEBEH 0x100u    // write the removal through to the backing store
#define STOR_RM_CONDITIONAL 0x400u // only when the object's version matches
#define STOR_RM_PEND_MST 0x8000u   // only a pending master
#define STOR_RM_PROXY 0x10000u     // only a proxy, not told to the remote stores

// ---- timeout word ----------------------------------------------------------------------------------------
// Bits 0..27 the value, bits 28..31 the unit (1 seconds, 0 minutes); a value of 0 is no timeout.
#define STOR_INFINITE_TIMEOUT 0u
#define STOR_DEF_MAX_TIMEOUT 0x3FFFFFu // seconds (about 48.5 days)
#define STOR_TOUT_UNIT_SECS 1u
#define STOR_TIMEOUT_ABSOLUTE 1u

inline constexpr uint32_t STOR_TOUT_VALUE(uint32_t t) {
    return t & 0x0FFFFFFFu;
}
inline constexpr bool STOR_TOUT_IS_INFINITE(uint32_t t) {
    return STOR_TOUT_VALUE(t) == 0;
}
// Seconds of a timeout word (64-bit: a value in minutes may exceed 32 bits of seconds).
inline constexpr uint64_t STOR_TOUT_PARM_TO_SECS(uint32_t t) {
    return (t >> 28) == STOR_TOUT_UNIT_SECS ? uint64_t(STOR_TOUT_VALUE(t))
                                            : uint64_t(STOR_TOUT_VALUE(t)) * 60u;
}
inline constexpr uint32_t STOR_TOUT_SECS(uint32_t secs) {
    return (STOR_TOUT_UNIT_SECS << 28) | (secs & 0x0FFFFFFFu);
}

// ---- a state message's own words
// --------------------------------------------------------------------------- A state copy carries its lock
// owner in the partition header's reserved word (the update time takes the request-id word) and, in its
// request word (req_param, which means nothing to a stored object), the part of its timers that whole seconds
// leave out: for the object (bits 0..4) and its companion (bits 8..12) the ticks of the queue's due distance
// beyond whole seconds (0..9) and whether a remaining time under a second was raised to one second (bit 4 of
// each); bit 31 marks the word as present.
#define STOR_XFER_TICKS_PRESENT 0x80000000u
#define STOR_XFER_TICKS_RAISED 0x10u
inline constexpr uint32_t STOR_XFER_TICKS_HALF(uint32_t ticks, uint32_t half) {
    return (ticks >> (half * 8u)) & 0x1Fu;
}

// ---- application ids the store itself uses ---------------------------------------------------------------
#define STOR_APPID_SPACE_DEPEND 0x20000000u    // a parent's dependency record
#define STOR_APPID_SPACE_KSTR 0x50000000u      // key-string objects
#define STOR_APPID_SPACE_BACKSTORE 0x60000000u // back-store companions
#define STOR_APPID_SPACE_RDTCH 0xA0000000u     // read-through touch companions
#define STOR_APPID_SPACE_PARENTS 0xC0000000u   // extra-parents objects
#define STOR_APPID_SYSTEM 0x10000000u          // first id that is not a user application
#define STOR_APPID_APPNAME 0x30000001u         // application-name records
#define STOR_APPID_EVBUF 0x30000007u           // a partition's event ring
#define STOR_APPID_REGION_EVENT 0x30000008u    // region events: recorded in the ring, never stored
#define STOR_APPID_SPACE_ERASEBEH 0x80000000u  // erase-behind objects
#define STOR_APPID_SPACE_REPLACED 0x70000000u  // a create or update of app id A & 0x0FFFFFFF
#define STOR_APPID_SPACE_PROPS 0x90000000u     // a read of the object's properties

// ---- stored object header
// ----------------------------------------------------------------------------------
struct STOR_OBJDSC;

struct STOR_OBJHDR {
    PART_USER_HDR part_hdr;   // 0: lock_tkt at 268, partno at 240 (1024 in a block the store allocates)
    VESK_OBJKEY key;          // 288
    VESK_OBJKEY parent[2];    // 328, 368: all zero = none
    uint32_t timeout;         // 408: the timeout word
    uint32_t bs_timeout;      // 412: back-store companion's timeout in seconds (0 none)
    uint32_t coh_timeout;     // 416: coherency timeout of a remote-store copy
    uint32_t il_kstr_len;     // 420: inline key string (0 none)
    uint32_t poll_value;      // 424: remote-store polling value
    uint32_t req_param;       // 428: parameter word of the carrying request (0 in the store's own objects)
    uint32_t obj_flags;       // 432: STOR_OBJFLAGS_
    uint32_t prop_len;        // 436
    uint8_t req_type;         // 440: the request service's request type; 0 in blocks the store allocates
    uint8_t absolute_tout;    // 441: STOR_TIMEOUT_ABSOLUTE: runs from creation, not restarted by access
    uint8_t allow_lru;        // 442
    uint8_t allow_upd;        // 443: a store request for the key updates instead of failing
    uint8_t allow_repl;       // 444: replicated to remote stores
    uint8_t coh_policy;       // 445: 3 none, 2 notify
    uint8_t upd_byte;         // 446: used by updates; 0 at creation
    uint8_t is_proxy;         // 447
    uint8_t upd_repl_byte;    // 448: used by updates and remote-store replication
    uint8_t rem_refresh_pend; // 449: 0 at creation
    uint8_t rem_sync_pend;    // 450: 0 at creation
    uint8_t mst_ver_valid;    // 451
    uint8_t rem_flag;         // 452: reported in the metadata; 0 at creation
    uint8_t nsb_mark;         // 453: counted in the manager's nsb; 0 at creation
    uint8_t rem_notify_index; // 454: 0..7, 8 none
    char mst_name[80];        // 455: master store name
    uint8_t mst_index;        // 535: 0..7, 8 none
    uint32_t rem_uid;         // 536
    uint32_t notify_value;    // 540
    STOR_OBJDSC* pdsc;        // 544: valid only in the process that holds the block
};
static_assert(sizeof(STOR_OBJHDR) == STOR_HDR_LEN);
static_assert(offsetof(STOR_OBJHDR, key) == 288 && offsetof(STOR_OBJHDR, parent) == 328);
static_assert(offsetof(STOR_OBJHDR, parent[1]) == 368 && offsetof(STOR_OBJHDR, timeout) == 408);
static_assert(offsetof(STOR_OBJHDR, bs_timeout) == 412 && offsetof(STOR_OBJHDR, coh_timeout) == 416);
static_assert(offsetof(STOR_OBJHDR, il_kstr_len) == 420 && offsetof(STOR_OBJHDR, poll_value) == 424);
static_assert(offsetof(STOR_OBJHDR, req_param) == 428 && offsetof(STOR_OBJHDR, obj_flags) == 432);
static_assert(offsetof(STOR_OBJHDR, prop_len) == 436 && offsetof(STOR_OBJHDR, req_type) == 440);
static_assert(offsetof(STOR_OBJHDR, absolute_tout) == 441 && offsetof(STOR_OBJHDR, allow_lru) == 442);
static_assert(offsetof(STOR_OBJHDR, allow_upd) == 443 && offsetof(STOR_OBJHDR, allow_repl) == 444);
static_assert(offsetof(STOR_OBJHDR, coh_policy) == 445 && offsetof(STOR_OBJHDR, upd_byte) == 446);
static_assert(offsetof(STOR_OBJHDR, is_proxy) == 447 && offsetof(STOR_OBJHDR, upd_repl_byte) == 448);
static_assert(offsetof(STOR_OBJHDR, rem_refresh_pend) == 449 && offsetof(STOR_OBJHDR, rem_sync_pend) == 450);
static_assert(offsetof(STOR_OBJHDR, mst_ver_valid) == 451 && offsetof(STOR_OBJHDR, rem_flag) == 452);
static_assert(offsetof(STOR_OBJHDR, nsb_mark) == 453 && offsetof(STOR_OBJHDR, rem_notify_index) == 454);
static_assert(offsetof(STOR_OBJHDR, mst_name) == 455 && offsetof(STOR_OBJHDR, mst_index) == 535);
static_assert(offsetof(STOR_OBJHDR, rem_uid) == 536 && offsetof(STOR_OBJHDR, notify_value) == 540);
static_assert(offsetof(STOR_OBJHDR, pdsc) == 544);
static_assert(offsetof(STOR_OBJHDR, part_hdr.partno) == 240 &&
              offsetof(STOR_OBJHDR, part_hdr.lock_tkt) == 268);

// The 872-byte form: the header and the index block.
struct STOR_OLD_OBJHDR {
    STOR_OBJHDR hdr;
    VESK_INDEX_SPEC index_spec[VESKLIB_DEF_MAX_INDEX];
};
static_assert(sizeof(VESK_INDEX_SPEC) == 40);
static_assert(sizeof(STOR_OLD_OBJHDR) == STOR_OLD_HDR_LEN);

// Bytes of the header form a block uses: 872 with an inline index block, else 552.
inline uint32_t Stor_hdr_len(const STOR_OBJHDR* phdr) {
    return (phdr->obj_flags & STOR_OBJFLAGS_NO_INDEX) ? STOR_HDR_LEN : STOR_OLD_HDR_LEN;
}

// ---- Redis-protocol chunks and command properties ---------------------------------------------------------
// A chunk carries serialized keys of one partition's Redis-protocol database: the 552 bytes of a chunk
// object's header (room only, in the chunk the store builds), STOR_RA_CHKHDR, then nobj entries, each a
// STOR_RA_OBJHDR, the key, one zero byte and the serialized value. chunklen counts from the first byte of
// the room. next_seqno and next_pkd are the sending store's cursor: the change sequence number of the next
// key to send and its descriptor's index plus 1 (STOR_RA_NO_SEQ and STOR_RA_NO_CURSOR when none).
#define STOR_RA_CHKHDR_CODE 0xA5A50812u
#define STOR_RA_OBJHDR_CODE 0xA5A50814u
#define STOR_RAACTIONPROP_CODE 0xA5A50815u
#define STOR_RA_NO_SEQ 0xFFFFFFFAu
#define STOR_RA_NO_CURSOR 0ull
#define STOR_RA_CHUNK_OBJ 1u   // second object-id word of a chunk object
#define STOR_RA_SUPPORT_OBJ 2u // second object-id word of a support object being restored

struct STOR_RA_CHKHDR {
    uint32_t code;       // STOR_RA_CHKHDR_CODE
    uint32_t chunklen;   // the whole chunk, header room included
    uint32_t nobj;       // keys in the chunk
    uint32_t next_seqno; // the sender's cursor
    uint64_t next_pkd;
};
static_assert(sizeof(STOR_RA_CHKHDR) == 24);
static_assert(offsetof(STOR_RA_CHKHDR, chunklen) == 4 && offsetof(STOR_RA_CHKHDR, nobj) == 8);
static_assert(offsetof(STOR_RA_CHKHDR, next_seqno) == 12 && offsetof(STOR_RA_CHKHDR, next_pkd) == 16);

struct STOR_RA_OBJHDR {
    uint32_t code; // STOR_RA_OBJHDR_CODE
    uint32_t keylen;
    uint32_t objlen; // serialized value bytes after the key's zero byte
    uint32_t update_id;
};
static_assert(sizeof(STOR_RA_OBJHDR) == 16);
static_assert(offsetof(STOR_RA_OBJHDR, keylen) == 4 && offsetof(STOR_RA_OBJHDR, objlen) == 8);
static_assert(offsetof(STOR_RA_OBJHDR, update_id) == 12);

// The properties of a Redis-protocol command request: the client whose command it is (the host that holds
// the connection and its number there) and what the replicas do with the client around the command.
enum STOR_RA_ACTION : uint16_t {
    STOR_RA_ACT_PLAIN = 0,   // run the command; a client it leaves blocked is kept under its key
    STOR_RA_ACT_WATCH = 1,   // keep the client after the command
    STOR_RA_ACT_MULTI = 2,   // keep it, inside a transaction
    STOR_RA_ACT_EXEC = 3,    // the transaction's EXEC
    STOR_RA_ACT_END = 4,     // end the kept client (its transaction, watches or blocked command)
    STOR_RA_ACT_TIMEOUT = 6, // the client's blocked command timed out at the master
};
struct STOR_RA_XACT_PROP {
    uint32_t code;        // STOR_RAACTIONPROP_CODE
    uint32_t client_host; // IPv4 address of the host that holds the connection
    uint32_t client_id;   // the connection's number on that host
    uint16_t action;      // STOR_RA_ACTION
    uint8_t ignore;       // 1: the master applies the action only, not the command
    uint8_t reserved;
};
static_assert(sizeof(STOR_RA_XACT_PROP) == 16);
static_assert(offsetof(STOR_RA_XACT_PROP, client_host) == 4 && offsetof(STOR_RA_XACT_PROP, client_id) == 8);
static_assert(offsetof(STOR_RA_XACT_PROP, action) == 12 && offsetof(STOR_RA_XACT_PROP, ignore) == 14);

// ---- store events (STOR_EVT) and expiration codes (STOR_EXP)
// --------------------------------------------------
enum STOR_EVT : uint32_t {
    STOR_EVT_EXPIRED = 1,
    STOR_EVT_HIGH_MEM = 2,
    STOR_EVT_LOW_MEM = 3,
    STOR_EVT_LRU_START = 4,
    STOR_EVT_LRU_STOP = 5,
    STOR_EVT_PARENT_UNLINK = 6,
    STOR_EVT_REPL_SUSP_START = 7,
    STOR_EVT_REPL_SUSP_STOP = 8,
    STOR_EVT_MERGE_DONE = 9,
    STOR_EVT_MERGE_REQ = 10,
    STOR_EVT_LARGE_MERGE_DONE = 11,
    STOR_EVT_REM_POLL = 12,
    STOR_EVT_REM_POLL_VALID = 14,
    STOR_EVT_TIMER_DELAY = 15,
};

enum STOR_EXP : uint32_t {
    STOR_EXP_NULL = 0,
    STOR_EXP_TIMEOUT = 1,
    STOR_EXP_LRU = 2,
    STOR_EXP_REQUEST = 3,
    STOR_EXP_INV_EVAL = 4,
    STOR_EXP_INV_MERGE = 5,
    STOR_EXP_INV_EVAL_ONE_KEY = 6,
    STOR_EXP_REFRESHA = 7,
    STOR_EXP_WRITEBEH = 8,
    STOR_EXP_ERASEBEH = 9,
    STOR_EXP_PROXY = 10,
    STOR_EXP_MAX = 19,
};

// Notification count reported for a placeholder object.
#define STOR_PLACEHOLDER_NOTIFY_COUNT 100u

// ---- query and invocation results
// ----------------------------------------------------------------------------------- A results object
// (application MGTI_APPID_INVOKE, first extended-id word 1, first object-id word 0) carries STOR_QRYHDR at
// object offset 872 (after the header and the index block) and then its keys; the further results objects of
// one merge have the same key with first object-id words 1 .. num_result_objs.
#define STOR_QRYHDR_CODE 0xA5A50806u
#define STOR_QRYHDR_OFF STOR_OLD_HDR_LEN
#define STOR_DEF_MAX_NQRYOBJ 255u

struct STOR_QRYHDR {
    uint32_t source[4];     // 872: requesting host, parameter word, instance word
    VESK_INDEX_HDR req_hdr; // 888: the request's header; bytes 40 and 42..43 count the merges
    uint32_t code;          // 992: STOR_QRYHDR_CODE
    uint32_t part_map[32];  // 996: partitions searched
    // 1124: left to the merge. At the merged object: the keys still held by its partial results (moved in
    // when it is read), and the keys of partial results the merge could not keep. A list whose keys did
    // not all arrive is no answer.
    uint32_t part_keys;    // 1124
    uint32_t lost_keys;    // 1128
    uint32_t reserved[30]; // 1132
    uint32_t list_kind;    // 1252: 4 count, 1 otherwise
    uint32_t num_keys;     // 1256; the keys follow at 1260
};
// The keys follow num_keys directly (the record itself pads to 8 bytes).
#define STOR_QRYHDR_KEYS_OFF (offsetof(STOR_QRYHDR, num_keys) + 4u)
static_assert(offsetof(STOR_QRYHDR, req_hdr) == 16 && offsetof(STOR_QRYHDR, code) == 120);
static_assert(offsetof(STOR_QRYHDR, part_map) == 124 && offsetof(STOR_QRYHDR, num_keys) == 384);
static_assert(offsetof(STOR_QRYHDR, part_keys) == 252 && offsetof(STOR_QRYHDR, lost_keys) == 256);
// The merge counter of further results objects: u16 at byte 42 of the copied request header.
#define STOR_QRYHDR_NUM_RESULT_OBJS_OFF (STOR_QRYHDR_OFF + 16u + 42u)
#define STOR_QRYHDR_KEYS_AT                                                                                  \
    (STOR_QRYHDR_OFF + STOR_QRYHDR_KEYS_OFF)         // 1260: the first key of a results object
#define STOR_QRYHDR_LIST_AT (STOR_QRYHDR_OFF + 380u) // 1252: the key list a client gets (kind, count, keys)
static_assert(STOR_QRYHDR_KEYS_AT == 1260 && STOR_QRYHDR_LIST_AT == 1252);

// Keys of a results object in frames: 43 in its first frame (object bytes 1260 to 2979), 72 in every further
// frame (2880 of its 2888 data bytes). An invocation's key list is one block of at most 2,000,000 keys, with
// further blocks of the same key chained behind it (their keys right after the header and the index block).
#define STOR_QRY_NFIRST_KEYS 43u
#define STOR_QRY_NNEXT_KEYS 72u
#define STOR_QRY_INV_MAX_KEYS 2000000u
#define STOR_QRY_INV_KEYS_AT STOR_OLD_HDR_LEN // keys of a chained invocation block
#define STOR_QRY_LIST_KIND_KEYS 1u
#define STOR_QRY_LIST_KIND_COUNT 4u

// Merge counters in the copied request header: partial results arrived (u8 at byte 40) and expected (u16 at
// byte 42).
#define STOR_QRYHDR_ARRIVED_OFF 40u
#define STOR_QRYHDR_EXPECTED_OFF 42u
inline uint8_t Stor_qry_arrived(const VESK_INDEX_HDR& h) {
    return reinterpret_cast<const uint8_t*>(&h)[STOR_QRYHDR_ARRIVED_OFF];
}
inline void Stor_qry_set_arrived(VESK_INDEX_HDR& h, uint8_t n) {
    reinterpret_cast<uint8_t*>(&h)[STOR_QRYHDR_ARRIVED_OFF] = n;
}
inline uint16_t Stor_qry_expected(const VESK_INDEX_HDR& h) {
    uint16_t v;
    memcpy(&v, reinterpret_cast<const uint8_t*>(&h) + STOR_QRYHDR_EXPECTED_OFF, sizeof v);
    return v;
}
inline void Stor_qry_set_expected(VESK_INDEX_HDR& h, uint16_t n) {
    memcpy(reinterpret_cast<uint8_t*>(&h) + STOR_QRYHDR_EXPECTED_OFF, &n, sizeof n);
}

// An invocation context record (the data of an invocation context object): its length and its code.
inline constexpr uint32_t STOR_INVCON_LEN = 504;
inline constexpr uint32_t STOR_INVCON_REC_CODE = 0xA5A50807u;
// The merged context of an invocation is an object of its own beside the results object: the results key
// with this first object-id word (same partition). Being an ordinary object's data, it travels with the
// partition's state when a new replica is built or the partition moves, as the results object does.
inline constexpr uint32_t STOR_OBJID_INV_CONTEXT = 0xBDBD2525u;
inline VESK_OBJKEY Stor_inv_context_key(const VESK_OBJKEY& results_key) {
    VESK_OBJKEY k = results_key;
    k.obj_id.u32_comp[0] = STOR_OBJID_INV_CONTEXT;
    return k;
}

// The invocation context record as the store merges it: one per host that evaluated (or found nothing),
// folded into the one context a results object keeps while its invocation runs.
struct STOR_INVCON_REC {
    uint32_t code; // STOR_INVCON_REC_CODE
    uint32_t host_index;
    uint32_t merge_mask;  // hosts whose contexts this node expects
    uint32_t merged_mask; // ... and those merged in
    uint32_t num_keys;
    uint32_t num_successful;
    uint32_t num_failed;
    uint8_t is_local;     // from the host's own evaluation
    uint8_t null_results; // the results object holds no result data
    uint8_t nhosts;       // contexts merged in
    uint8_t node_flags;   // STOR_INVCON_NODE_*
    uint32_t src_host;    // the requester: host, request id, waiter handle
    uint32_t src_param;
    uint64_t src_inst;
    VESK_OBJKEY results_key;
    VESK_OBJKEY exceptions_key;
    VESK_INDEX_HDR req_hdr;
    uint32_t host_id;   // the host that built the context
    uint32_t held_keys; // a merge event's num_keys (which travels to the worker as 0)
    uint32_t reserved240;
    uint32_t part_done_mask[32]; // partitions whose keys were evaluated (or found to have none)
    uint32_t host_map[32];
    uint32_t reserved500;
};
static_assert(sizeof(STOR_INVCON_REC) == STOR_INVCON_LEN);
// The hosts' contexts merge along a tree of host indexes (parent: the index with its lowest set bit cleared).
// Each host's own context goes to the context object of its per-host results key (the results key with its
// lowest partition for the second extended-id word); a node is complete when its own context and those of
// all its successors are in, and its merged context (with the partitions of its whole subtree) then goes on
// to its predecessor's, and at last to the root's (host index 0, partition 0), which alone decides that the
// invocation is complete: when every partition is covered.
#define STOR_INVCON_NODE_FORWARDED 0x1u // the node's merge to its predecessor has been asked for
#define STOR_INVCON_NODE_MERGE 0x2u     // a merge event's context: a node's partial result merged upward
// A leaf's own context (a node without successors): its worker merges its result straight into the
// predecessor's per-host results object, where it knows the keys it answers for, and the context goes to the
// predecessor as a successor's (not as the predecessor's own).
#define STOR_INVCON_NODE_LEAF 0x4u
// A context arrived for partitions already in: two hosts answered for a partition that changed master between
// their searches (or one context came twice). Its host's result may already be merged into the results, so
// the results can no longer be trusted and the invocation never completes; the requester runs it again under
// a new results key once every host has answered. Carried up the tree with the node's context.
#define STOR_INVCON_NODE_CONFLICT 0x8u
// A successor's release of its predecessor: the successor found the host map changed (or not to be had) and
// sent its context straight to the root, so its predecessor is not to wait for it. Only its bit in
// merged_mask counts: it covers no partition, carries no keys and answers for no host (a node that waited
// for it for good would never send its own subtree on, and the invocation would hang to its time limit).
#define STOR_INVCON_NODE_RELEASE 0x10u
// A host's mark at the root that the host tree of the request's map no longer holds: as it searched, its view
// of the host map was not the request's (a host's lowest partition had changed, hosts had joined or left, or
// the map could not be had), so a node may wait for good for a host that now takes another place, or none,
// in that tree. Like a release it covers no partition, carries no keys and answers for no host; the
// invocation can no longer complete, and the requester runs it again at once on the current map (it would
// otherwise wait out its time limit for the node's subtree).
#define STOR_INVCON_NODE_ASTRAY 0x20u
static_assert(offsetof(STOR_INVCON_REC, num_keys) == 16 && offsetof(STOR_INVCON_REC, is_local) == 28 &&
              offsetof(STOR_INVCON_REC, src_host) == 32 && offsetof(STOR_INVCON_REC, src_inst) == 40 &&
              offsetof(STOR_INVCON_REC, results_key) == 48 &&
              offsetof(STOR_INVCON_REC, exceptions_key) == 88 && offsetof(STOR_INVCON_REC, req_hdr) == 128 &&
              offsetof(STOR_INVCON_REC, part_done_mask) == 244 && offsetof(STOR_INVCON_REC, host_map) == 372);

// Every partition answered by the contexts a record holds, and none twice.
inline bool Stor_inv_complete(const STOR_INVCON_REC& r) {
    for (uint32_t w : r.part_done_mask)
        if (w != 0xFFFFFFFFu)
            return false;
    return !(r.node_flags & (STOR_INVCON_NODE_CONFLICT | STOR_INVCON_NODE_ASTRAY));
}
// The hosts whose answers a record carries: one for a host's own context, more for a node's merged one.
inline uint32_t Stor_inv_hosts(const STOR_INVCON_REC& r) {
    return r.nhosts == 0 ? 1u : r.nhosts;
}
// What the requester makes of an invocation's merged context (map_hosts: the hosts of the map the invocation
// was sent with, 0 when there was none). Complete: every partition covered once. Lost: as many hosts as the
// map names have answered (a host's context counts once however it travelled up the tree), yet a partition
// is missing (it changed master between two hosts' searches, or while one searched) or two hosts answered
// for one; no later context can complete it, and its results may count keys twice or not at all. Running:
// neither yet (a host still evaluates, or a host that died never answers and the time limit decides).
// Marked astray by a host whose place in the tree no longer held: lost at once, whoever has answered, since
// the contexts held by a node that waits for good never reach the root.
enum class Stor_inv_state : uint8_t { running, complete, lost };
inline Stor_inv_state Stor_inv_assess(const STOR_INVCON_REC& r, uint32_t map_hosts) {
    if (r.code != STOR_INVCON_REC_CODE || r.host_index != 0)
        return Stor_inv_state::running;
    if (r.node_flags & STOR_INVCON_NODE_ASTRAY)
        return Stor_inv_state::lost;
    if (Stor_inv_complete(r))
        return Stor_inv_state::complete;
    const uint32_t want = map_hosts > 255 ? 255 : map_hosts; // the count is a byte
    return want != 0 && Stor_inv_hosts(r) >= want ? Stor_inv_state::lost : Stor_inv_state::running;
}

// Who asked for a query and where its answer goes: the requesting host, the request id its waiter waits
// for, and the waiter's handle on that host (opaque to every other host).
struct STOR_QRY_SOURCE {
    uint32_t host_id; // 0
    uint32_t param;   // 4
    uint64_t inst;    // 8
};
static_assert(sizeof(STOR_QRY_SOURCE) == 16 && offsetof(STOR_QRY_SOURCE, inst) == 8);

// The arguments of one host's query (608 bytes): the first 608 bytes of the invocation arguments that
// travel between hosts, so their layout is fixed.
struct STOR_QRY_ARGS {
    VESK_OBJKEY results_key;                      // 0: never all zero
    STOR_QRY_SOURCE source;                       // 40
    VESK_INDEX_HDR hdr;                           // 56: operation, application, selection
    VESK_INDEX_SPEC specs[VESKLIB_DEF_MAX_INDEX]; // 160: index specs, or an inline query spec
    uint32_t done_map[32];                        // 480: partitions answered elsewhere, to be skipped
};
static_assert(sizeof(VESK_INDEX_HDR) == 104);
static_assert(sizeof(STOR_QRY_ARGS) == 608);
static_assert(offsetof(STOR_QRY_ARGS, source) == 40 && offsetof(STOR_QRY_ARGS, hdr) == 56);
static_assert(offsetof(STOR_QRY_ARGS, specs) == 160 && offsetof(STOR_QRY_ARGS, done_map) == 480);

// ---- event ring
// ------------------------------------------------------------------------------------------------
#define STOR_EVBUF_CODE 0xA5A5080Bu
#define STOR_DEF_NUMSEVDESCR 1000u

// Event types written by the store.
#define STOR_EVTYPE_CREATED 1u
#define STOR_EVTYPE_UPDATED 2u
#define STOR_EVTYPE_REMOVED 4u

struct STOR_EV_ENTRY {
    uint32_t ev_id;      // 0
    uint8_t type;        // 4
    uint8_t reserved[3]; // 5
    REPL_UID update_id;  // 8
    uint32_t reserved2;  // 12
    VESK_OBJKEY key;     // 16
};
static_assert(sizeof(STOR_EV_ENTRY) == 56);
static_assert(offsetof(STOR_EV_ENTRY, type) == 4 && offsetof(STOR_EV_ENTRY, update_id) == 8);
static_assert(offsetof(STOR_EV_ENTRY, key) == 16);

struct STOR_EV_BUF {
    uint32_t code;     // 0: STOR_EVBUF_CODE
    uint32_t ev_puti;  // 4: next entry to write
    uint32_t ev_takei; // 8: oldest entry
    uint32_t ev_id;    // 12: id of the last event, never 0
    STOR_EV_ENTRY entry[STOR_DEF_NUMSEVDESCR];
};
static_assert(sizeof(STOR_EV_BUF) == 56016);
static_assert(offsetof(STOR_EV_BUF, ev_puti) == 4 && offsetof(STOR_EV_BUF, ev_takei) == 8);
static_assert(offsetof(STOR_EV_BUF, ev_id) == 12 && offsetof(STOR_EV_BUF, entry) == 16);

// Event retrieval: one buffer the request service fills from a client's request and the store answers in
// place: STOR_EV_REQ_HDR, n notification requests, STOR_EV_RPY_HDR, room for 1000 reply entries.
#define STOR_EV_SCOPE_APP1 1u
#define STOR_EV_SCOPE_APP2 2u
#define STOR_EV_SCOPE_KEY 3u
#define STOR_EVTYPE_REGION_MASK (8u | 16u | 32u) // region events: object-id word 3 is the region's app id
#define STOR_EV_MORE 0x2u                        // out flag: more events are waiting

struct STOR_EV_REQ_HDR {
    uint32_t nreq;    // 0: notification requests that follow
    uint32_t last_id; // 4: the last event the client saw; 0 none
};
struct STOR_EV_NOTIF_REQ {
    uint8_t scope;        // 0: 1 or 2 by app id, 3 by key
    uint8_t kinds;        // 1: event kinds wanted (bit mask)
    uint8_t reserved[2];  // 2
    uint32_t handle;      // 4: returned with every match
    uint8_t reserved2[8]; // 8
    VESK_OBJKEY key;      // 16: app id; key flags, extended and object ids for scope 3
};
struct STOR_EV_RPY_HDR {
    uint32_t nentries; // 0
    uint32_t last_id;  // 4: the last event delivered (or examined)
};
struct STOR_EV_RPY_ENTRY {
    uint8_t reserved;   // 0
    uint8_t kind;       // 1
    uint16_t zero;      // 2
    uint32_t handle;    // 4
    REPL_UID update_id; // 8
    uint32_t region;    // 12: region events: the region's app id
    VESK_OBJKEY key;    // 16
};
static_assert(sizeof(STOR_EV_REQ_HDR) == 8 && sizeof(STOR_EV_RPY_HDR) == 8);
static_assert(sizeof(STOR_EV_NOTIF_REQ) == 56 && offsetof(STOR_EV_NOTIF_REQ, handle) == 4);
static_assert(offsetof(STOR_EV_NOTIF_REQ, key) == 16);
static_assert(sizeof(STOR_EV_RPY_ENTRY) == 56 && offsetof(STOR_EV_RPY_ENTRY, kind) == 1);
static_assert(offsetof(STOR_EV_RPY_ENTRY, handle) == 4 && offsetof(STOR_EV_RPY_ENTRY, update_id) == 8);
static_assert(offsetof(STOR_EV_RPY_ENTRY, region) == 12 && offsetof(STOR_EV_RPY_ENTRY, key) == 16);
// The whole buffer for n requests.
inline constexpr uint64_t Stor_ev_buflen(uint32_t nreq) {
    return uint64_t(nreq) * sizeof(STOR_EV_NOTIF_REQ) + sizeof(STOR_EV_REQ_HDR) + sizeof(STOR_EV_RPY_HDR) +
           uint64_t(STOR_DEF_NUMSEVDESCR) * sizeof(STOR_EV_RPY_ENTRY);
}

// Key of a partition's ring object: pinned to the partition, object id word 0 = the partition.
inline VESK_OBJKEY Stor_evbuf_key(uint32_t partno) {
    VESK_OBJKEY k{};
    k.app_id = STOR_APPID_EVBUF;
    k.flags = VESK_OBJKEY_FLAG_PARTNO;
    k.obj_id.u32_comp[0] = partno;
    return k;
}

// ---- per-application counts
// --------------------------------------------------------------------------------
struct STOR_APPCT_DESCR {
    uint32_t app_id;    // 0
    uint32_t count;     // 4
    uint32_t min_len;   // 8: smallest object data length
    uint32_t max_len;   // 12: largest
    uint64_t reserved;  // 16: zero
    uint64_t total_len; // 24: total object data bytes
    uint64_t reserved2; // 32: zero
};
static_assert(sizeof(STOR_APPCT_DESCR) == 40);
static_assert(offsetof(STOR_APPCT_DESCR, count) == 4 && offsetof(STOR_APPCT_DESCR, min_len) == 8);
static_assert(offsetof(STOR_APPCT_DESCR, max_len) == 12 && offsetof(STOR_APPCT_DESCR, total_len) == 24);

// ---- dependency records
// ------------------------------------------------------------------------------------------------
// A parent's dependency record: an object in space 0x2 under the parent's key, kept in the frames of the
// message that carried it (872-byte header form), whose data is STOR_DEPHDR and then the children's keys: 52
// in the first frame, 72 from the start of the data of each further frame. A slot in use carries
// VESKLIB_OBJKEY_CODE in the key's reserved word; a removed child leaves an all-zero slot.
#define STOR_DEPHDR_CODE 0xA5A50804u
#ifndef VESKLIB_OBJKEY_CODE
#define VESKLIB_OBJKEY_CODE 0xA5A1u
#endif
#define STOR_DEP_NFIRST 52u // child slots in the first frame
#define STOR_DEP_NNEXT 72u  // child slots in each further frame

struct STOR_DEPHDR {
    uint32_t code;       // 0
    uint32_t count;      // 4: slots in use or once used
    uint8_t active;      // 8: 0 once a touch of the record cleared it
    uint8_t reserved[7]; // 9
};
static_assert(sizeof(STOR_DEPHDR) == 16);
static_assert(offsetof(STOR_DEPHDR, count) == 4 && offsetof(STOR_DEPHDR, active) == 8);

// ---- message and log queues
// --------------------------------------------------------------------------------------------
// Both keep their data in the object's data, after the header and the index block; applications read it.
// Each message or item is stored as a 12-byte STOR_QITEM_HDR and its payload; the application's own record
// is 4 bytes (two kept, two ignored) and the payload.
#define STOR_QITEM_CODE 0xA5A5u // STOR_MSGQMSG_CODE and STOR_LQMSG_CODE
#define STOR_MSGQMSG_CODE STOR_QITEM_CODE
#define STOR_LQMSG_CODE STOR_QITEM_CODE
#define STOR_QAPP_HDR_LEN 4u // the application's record header (STOR_MSGQMSG_HDR)

struct STOR_QITEM_HDR {
    uint8_t lead[2]; // 0: the application's first two bytes, unchanged
    uint16_t code;   // 2: STOR_QITEM_CODE
    uint32_t time;   // 4: seconds since the epoch when it was queued
    uint32_t length; // 8: payload bytes (the application's record length minus 4)
};
static_assert(sizeof(STOR_QITEM_HDR) == 12);
static_assert(offsetof(STOR_QITEM_HDR, code) == 2 && offsetof(STOR_QITEM_HDR, time) == 4);
static_assert(offsetof(STOR_QITEM_HDR, length) == 8);

// Message queue: STOR_MSGQ_HDR, then the messages back to back from offset 20.
#define STOR_MSGQHDR_CODE 0xA5A5080Fu
#define STOR_MSGQ_HDR_LEN 20u
#define STOR_MSGQ_MAX_MSGSZ 0x80000u  // 524,288: the longest application message
#define STOR_MSGQ_MAX_LEN 0x200000u   // 2 MiB: a queue grows up to this data length
#define STOR_MSGQ_MAX_EMPTY_READS 10u // empty reads in a row after which a queue shrinks to its header
#define STOR_MSGQ_MAX_READ (STOR_MSGQ_MAX_MSGSZ + 8u) // a read hands out at most this (one longest message)

struct STOR_MSGQ_HDR {
    uint32_t code;        // 0
    uint32_t alloc_len;   // 4: bytes of the object's data, this header included
    uint32_t empty_reads; // 8: reads that found the queue empty since the last append, at most 10
    uint32_t free_offset; // 12: where the next message goes; 20 when empty
    uint32_t read_offset; // 16: up to where a read handed messages out; 20 when none
};
static_assert(sizeof(STOR_MSGQ_HDR) == STOR_MSGQ_HDR_LEN);
static_assert(offsetof(STOR_MSGQ_HDR, free_offset) == 12 && offsetof(STOR_MSGQ_HDR, read_offset) == 16);

// A replicated purge: an update of a message queue whose data is this many bytes carries the extent the
// master purges (bytes of messages from offset 20), 24 bits little-endian. No application message is this
// short, so the two never mix.
#define STOR_MSGQ_PURGE_REC_LEN 3u

// Log queue: STOR_LQHDR, then a circle of items between offset 32 and alloc_len.
#define STOR_LQHDR_CODE 0xA5A5080Cu
#define STOR_LQHDR_LEN 32u
#define STOR_LOGQ_INITLEN 0x200000u // 2,097,152: a log's data, header included
#define STOR_LOGQ_MAX_PAYLOAD 4092u // items are at most 4096 bytes

struct STOR_LQHDR {
    uint32_t code;        // 0
    uint32_t alloc_len;   // 4: bytes of the log, header included
    uint32_t free_len;    // 8
    uint32_t num_items;   // 12
    uint32_t head_offset; // 16: the oldest item (32 with items; 0 when emptied)
    uint32_t free_offset; // 20: where the next item goes
    uint32_t rc_time;     // 24: read cache: time of an item an earlier read found (0 unset)
    uint32_t rc_offset;   // 28: and its offset
};
static_assert(sizeof(STOR_LQHDR) == STOR_LQHDR_LEN);
static_assert(offsetof(STOR_LQHDR, head_offset) == 16 && offsetof(STOR_LQHDR, rc_offset) == 28);

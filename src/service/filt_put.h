// filt_put: puts (type 37), metadata updates (32) and replication data from a remote store (21). The
// request's header and its extended-data header are outside input: Filt_put_plan turns them into what the
// service builds and sends (request kind, flags, lock ticket, object settings, the body's parts) or into the
// reply that refuses the request, as a pure function, so that nothing a client writes reaches a consistency
// check. Filt_put_reply_code maps the store's answer to the client's reply code.
#pragma once

#include <atomic>
#include <cstdint>

#include "client/storlib_proto.h"

// What one put request becomes.
struct FILT_PUT_PLAN {
    int32_t reject_code; // 0, or the reply of a refused request (its body is read past)
    uint8_t req_type;    // FILT_REQ_TYPE sent: 1 store, 3 update, 14 replicated update
    uint8_t put_switch;  // create or update
    uint8_t set_params;  // the object's parameters and parents come from the request
    uint8_t contiguous;  // the request object is one block
    uint8_t absolute_tout;
    uint8_t allow_lru;
    uint8_t allow_repl;
    uint8_t coh_policy;  // 3 none, 2 notify the master store, 1 / 0 remote access forms
    uint8_t lock_req;    // the ticket is a lock request (the answer is the new ticket)
    uint8_t no_reply;    // replication data whose sender expects no reply
    uint8_t dataset;     // a data-set chunk
    uint32_t flags;      // request flags word
    uint32_t obj_flags;  // STOR_OBJFLAGS_ bits the request sets
    uint32_t bs_timeout; // backing-store timeout (seconds)
    uint32_t timeout;    // the object's timeout word
    uint32_t update_id;  // the header's expected update id (conditional update)
    uint32_t lock_tkt;   // the ticket sent
    uint32_t coh_word;   // coherency word of a replaced application id
    // The body, in the order it is sent.
    uint32_t ext_len;     // extended-data header: 0, 32 or 40
    uint32_t name_len;    // remote store name (type 21)
    uint32_t meta_len;    // 0 or 448 (VESK_OBJ_METADATA)
    uint32_t data_len;    // object data
    uint32_t prop_len;    // properties (block type 2)
    uint32_t kstr_len;    // key string (block type 1)
    uint32_t parents_len; // parent key list (block type 3)
    uint32_t index_len;   // 0 or 320: the request object carries an index block
    uint32_t extra_len;   // a key/value put's room behind its data (its allocation length less data_len)
};

// Plans a request of type 21, 32 or 37 from its header and, when param1 bit 14 announces one, the extended
// data header as received (ext: its bytes, ext_len 0, 32 or 40). compat_218: a host of build 218 or older is
// in the group (no owner-checked locks); ignore_key_appid: the partition rule's switch, by which parent keys
// are placed. When the header announces an extended header and ext is none, the plan either refuses the
// request (a body too short to hold it) or only says how long the header's first part is (ext_len 32, and
// reject_code 0): the caller reads those bytes and plans again with them.
FILT_PUT_PLAN Filt_put_plan(const CLMSG_HDR* h, const void* ext, uint32_t ext_len, bool compat_218,
                            bool ignore_key_appid);

// Bytes of the extended-data header that follow its first 32 (the third block descriptor), from those 32.
uint32_t Filt_put_ext_more(const void* ext32);

// The reply code of a store's answer to a put. put_switch: the request was a create-or-update; lock_tkt: the
// ticket of a put that locks (its grant comes back as the answer), else 0. Sets *known false for an answer
// outside the mapping.
int32_t Filt_put_reply_code(int32_t answer, bool put_switch, uint32_t lock_tkt, bool* known);

// The high-memory period of a host as puts see it (process-wide; each change is traced once).
struct FILT_HIGHMEM {
    std::atomic<int64_t> start_ms{0}; // when puts were first refused for memory (monotonic ms), 0 none
    std::atomic<int> kind{0};         // 1 transient (the stores hold at most half the high limit), 2 high
};
// The reply of a put refused while the store's high-memory flag is set: CLMSG_NOT_READY while the stores
// hold at most half the high limit (the first such refusal traces the transient condition), else
// CLMSG_NO_MEMORY. store_bytes: the bytes of the host's stores as last counted.
int32_t Filt_put_high_memory(FILT_HIGHMEM* phm, uint64_t high_limit, uint64_t store_bytes, int64_t now_ms);
// A put's request object was allocated: ends a high-memory period with its trace (once).
void Filt_put_memory_available(FILT_HIGHMEM* phm, uint64_t high_limit, uint64_t store_bytes, int64_t now_ms);

// A put of an object whose master store is this one and whose copies at the application's remote store are
// proxies (coherency policy 2) is created there too once stored here. FILT_REMCR_PENDING: the remote store
// could not take it now (the reply then says the object has its remote form pending).
inline constexpr int32_t FILT_REMCR_PENDING = 6;
inline constexpr uint32_t FILT_REMCR_MARK_DONE = 0x10000u;      // the local claim is settled
inline constexpr uint32_t FILT_REMCR_MARK_PENDING = 0x1010000u; // ... and counted as taken over
struct FILT_REMCR_STEP {
    int32_t result;  // 1, FILT_REMCR_PENDING, or a reply code that replaces the put's
    uint32_t marker; // the update flags of the marker sent to the local object's master; 0 none
    bool remove;     // the remote store holds the key already: the local object is removed
    bool unexpected; // an answer the remote create should not give (traced)
};
// What the remote create's answer makes of the put. reachable: the remote store is replicated to in pull
// mode (else answer is ignored and the create is pending).
FILT_REMCR_STEP Filt_create_remote_step(bool reachable, int answer);
// The put's reply code after its remote create's result.
int32_t Filt_create_remote_code(int32_t reply_code, int32_t result);

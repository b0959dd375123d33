// qhash: the query hash index. It lets the object store answer queries without visiting every stored
// object: each object of a hashable application is entered under its application id and under up to eight
// 32-bit hashes of its index values or of the property values its property spec marks as hashed, and a
// query walks only the queues of objects that share a hash with it, handing each candidate to one callback
// that decides the match. Equal hashes only make an object a candidate; the index never decides a match.
//
// The index is split into the store manager's slots: an object is entered in the slot of its object
// descriptor, and each slot has its own hash table of hash-key descriptors (one per distinct key in use,
// each with nine queues), its own spin lock and its own pool of hash-key descriptors. Queries are
// serialised by one lock and walk one slot at a time, releasing the slot lock around each callback; a
// per-slot cursor that every unlink moves past keeps the walk valid while the callback runs, and a per-slot
// query id marked on each delivered descriptor delivers an object once even when several of its queues are
// walked.
//
// Client structures (index blocks, property specs, query index specs, hash filters) are checked here where
// they enter the index, by pure functions; a malformed one is refused with QHASH_ERR_BAD_PROP_SPEC and
// changes nothing. Consistency checks (Sys_log_assert) guard only the index's own state.
#pragma once

#include "client/query.h"
#include "common/sys_util.h"
#include "vesk/vesklib.h"

// ---- codes, results and limits
// ----------------------------------------------------------------------------------------------
#define QHASH_STATE_CODE SYS_MAKE_CODE(SYS_MODB_QHASH, 0x01)
#define QHASH_QDSC_CODE SYS_MAKE_CODE(SYS_MODB_QHASH, 0x02)
#define QHASH_HKDSC_CODE SYS_MAKE_CODE(SYS_MODB_QHASH, 0x03)
#define QHASH_SLRES_CODE SYS_MAKE_CODE(SYS_MODB_QHASH, 0x04)

#define QHASH_ERR_LOW_MEMORY (-1601)
#define QHASH_ERR_BAD_PROP_SPEC (-1602) // also every other malformed client structure

#define QHASH_NUM_SPEC_INDEXES 8  // hashed values per object
#define QHASH_NUM_HKDSC_QUEUES 9  // queues 0..7 the hashed values, 8 the application id
#define QHASH_APPID_QUEUE 8       // the queue (and link) of the application id
#define QHASH_NUM_QDSC_INDEXES 10 // links per query descriptor: 0..8 as the queues, 9 the slot's qdscq
#define QHASH_QDSCQ_LINK 9
#define QHASH_INVALID_QUERY_ID 0u
#define QHASH_NULL_SLOT 512u      // slot of a descriptor not entered
#define QHASH_DEF_NHKDSC 4096u    // hash-key descriptors per slot at start and per growth block
#define QHASH_HASH_TBL_SHIFT 15   // hash heads per slot: the table factor << 15
#define QHASH_MAX_SLOTS 512u      // MGTI_MAX_SLOTS
#define QHASH_MAX_LOOP 249999999u // longest walk of any index queue

// Allocation origins.
#define QHASH_ORIGIN_HKDSC 256u  // blocks of hash-key descriptors
#define QHASH_ORIGIN_KEYS 257u   // a query's keys
#define QHASH_ORIGIN_TABLE 258u  // a slot's hash table
#define QHASH_ORIGIN_SLRES 259u  // the slot array
#define QHASH_ORIGIN_KLINKS 260u // a descriptor's links of its hashed values
// The owner pointer that opens a descriptor's block of key links (a multiple of a link's alignment).
#define QHASH_KLINK_HDR 16u

// Lock and queue ids.
#define QHASH_SLOCK_ID 1601u
#define QHASH_FREEQ_ID 1602u
#define QHASH_SYS_QUEUE_ID_QDSC 1603u
#define QHASH_BUCKET_ID 1604u
#define QHASH_SYS_QUEUE_ID_HKDSC_HASH 1605u

// What a query walks (1..4 are valid; 0 and 5 are the bounds).
enum QHASH_MATCH_TYPE : ULONG {
    QHASH_MATCH_NO_HASH = 0,
    QHASH_MATCH_ALL_OBJS = 1,   // every entered descriptor
    QHASH_MATCH_APP_ID = 2,     // the descriptors of one application (all with MGTI_ALL_APP_IDS)
    QHASH_MATCH_HASH = 3,       // the queues of the query's keys; every descriptor found is a candidate
    QHASH_MATCH_HASH_CHECK = 4, // as 3, with the descriptor's keys checked against the query's first
    QHASH_MATCH_TYPE_NUM = 5,
};

// The query callback: (pcookie_init, pcookie_qry, pcookie_obj) -> 1 to go on; any other value ends the
// query and is its result. It runs with the index's query lock held and no slot lock, once per candidate,
// and must call Qhash_query_cb_done for the descriptor before it returns.
typedef int (*QHASH_QRY_CB)(void* pcookie_init, void* pcookie_qry, void* pcookie_obj);

// ---- records
// -------------------------------------------------------------------------------------------------------------

// A hash key of an object or a query.
struct QHASH_KEY {
    UCHAR is_valid;
    ULONG hash;
};

// Query descriptor: embedded in every object descriptor of the store. Its links are numbered as the queues
// (0..7 the hashed values, 8 the application id, 9 the slot's qdscq); see Qhash_qdsc_link.
struct QHASH_QDSC {
    ULONG code;
    ULONG app_id;      // MGTI_ALL_APP_IDS while not entered
    ULONG qry_id_mark; // the last query of its slot that delivered it; 0 when fresh
    ULONG slot;        // QHASH_NULL_SLOT while not entered
    UCHAR is_hashed;
    UCHAR is_index;      // keys made from index values rather than a property spec
    UCHAR has_hash_keys; // one of keys 0..7 is valid
    UCHAR in_callback;   // a query callback for it started and has not reported done
    void* pcookie_obj;   // the callback's third argument
    // Links 0..7 in a block of their own that opens with the descriptor's address (QHASH_KLINK_HDR), made
    // when the entry first has a hashed value and given back when it has none or leaves the index: most
    // objects are entered under their application only, and the eight links would be most of what the
    // index costs them.
    LINK* key_links;
    LINK app_link; // link 8
    LINK all_link; // link 9
};

// Hash-key descriptor: one per distinct key in use in a slot.
struct QHASH_HKDSC {
    LINK link; // its hash bucket, or the slot's free queue
    ULONG code;
    ULONG hash_key;
    QUEUE phashqs[QHASH_NUM_HKDSC_QUEUES]; // queue i holds link i of the descriptors whose key i is this key
};

struct QHASH_STATE;

struct QHASH_SLRES {
    ULONG code;
    ULONG index;
    ULONG qry_id; // the slot's current query id; never 0
    QHASH_STATE* pqhash;
    LINK* plink_qry_next; // the next link of the walk in progress, null when none runs
    THREADSPINL hash_slock;
    QUEUE free_hkdscq;
    QUEUE qdscq;            // link 9 of every entered descriptor, in order of entry
    QUEUE* phash_table;     // nhash buckets of hash-key descriptors
    ULONG nhkdsc_blocks;    // growth blocks of 4096 allocated (kept for reuse, never freed)
    QHASH_HKDSC* fresh_blk; // the last block (hkdsc or a growth block) while it has never-used descriptors
    ULONG fresh;            // its first never-used descriptor
    QHASH_HKDSC hkdsc[QHASH_DEF_NHKDSC];
};

struct QHASH_STATE {
    ULONG code;
    QHASH_QRY_CB qry_cb_funcp;
    void* pcookie_init;
    ULONG nhash; // hash heads per slot
    ULONG nslr;  // slots
    QHASH_SLRES* pslres;
    THREADLOCK qry_lock; // held for the whole of one query
};

// ---- the client structures the index reads, checked where they enter
// --------------------------------------------------------------------

// An object's nine keys: 0..7 from its index block (is_index: eight entries that must carry index numbers 0
// to 7 in order) or from the values its property spec marks as hashed, 8 its application id. A null spec
// or a spec length of 0 gives keys 0..7 invalid. 1, or QHASH_ERR_BAD_PROP_SPEC for an index block out of
// order or a property spec that is not a valid property blob. Pure: no lock, no state.
int Qhash_obj_hash_keys(ULONG app_id, BOOLEAN is_index, const void* spec, ULONG spec_len,
                        QHASH_KEY keys[QHASH_NUM_HKDSC_QUEUES]);

// The hash of one value: the 32-byte index form, or the property form of a blob value (its bytes, length
// and type code).
ULONG Qhash_value_hash(const VESK_INDEX_VALUE* pvalue);
ULONG Qhash_blob_value_hash(const BLOB_VALUE* pvalue);

// A query's walk: the keys, the terms whose queues are walked and, for the in-index check of a property
// query, the clauses of its hash filter. Built from the query's client structures by Qhash_qry_plan.
struct QHASH_QRY_OP {
    USHORT i_hash; // the object's hashed value (its queue number)
    USHORT i_val;  // the query key
};
struct QHASH_QRY_PLAN {
    BOOLEAN has_keys;
    BOOLEAN is_index;
    BOOLEAN match_all;
    ULONG nkeys;
    QHASH_KEY* keys; // nkeys
    ULONG nops;
    QHASH_QRY_OP* ops; // the operations of every clause, in order; an index query's terms
    ULONG nclauses;
    ULONG* clause_end; // nclauses: the end of each clause in ops
    ULONG nterms;      // the walked terms: the first nterms ops
};

// Plans a query: an index query from 1..8 index specs (each index number below 8), a property query from a
// query spec (already accepted by Query_is_blob_valid) whose hash filter is a list of clauses of one or
// more operations, MATCH_ALL only in the first. A query spec without values or without a filter plans no
// keys. 1; QHASH_ERR_BAD_PROP_SPEC for a malformed structure; QHASH_ERR_LOW_MEMORY. The plan's memory is
// freed with Qhash_qry_plan_free.
int Qhash_qry_plan(BOOLEAN is_index, const void* spec, ULONG num_qry_indexes_or_len, BOOLEAN match_all,
                   QHASH_QRY_PLAN* pplan);
void Qhash_qry_plan_free(QHASH_QRY_PLAN* pplan);

// ---- the index
// -----------------------------------------------------------------------------------------------------------
void Qhash_init(QHASH_STATE* pqhash, QHASH_QRY_CB qry_cb_funcp, void* pcookie_init, UCHAR hash_tbl_factor,
                ULONG nslres);
BOOLEAN Qhash_is_hashable_app_id(ULONG app_id);
void Qhash_qdsc_init(QHASH_QDSC* pqdsc);
int Qhash_qdsc_enter(QHASH_STATE* pqhash, QHASH_QDSC* pqdsc_new, void* pcookie_obj, ULONG app_id,
                     BOOLEAN is_index, const void* spec, ULONG spec_len, ULONG slot);
int Qhash_qdsc_update(QHASH_STATE* pqhash, QHASH_QDSC* pqdsc_old, QHASH_QDSC* pqdsc_new, void* pcookie_obj,
                      ULONG app_id, BOOLEAN is_index, const void* spec, ULONG spec_len, ULONG slot);
// Re-hashes the index values of an entered index descriptor. 1, or QHASH_ERR_BAD_PROP_SPEC for an index
// block out of order (nothing changes).
int Qhash_qdsc_update_metadata(QHASH_STATE* pqhash, QHASH_QDSC* pqdsc_old, ULONG app_id,
                               const VESK_INDEX_SPEC* pobj_index_spec);
UCHAR Qhash_qdsc_remove(QHASH_STATE* pqhash, QHASH_QDSC* pqdsc_old);
BOOLEAN Qhash_qdsc_is_hashed(QHASH_QDSC* pqdsc);
// Link i of a descriptor (0..9); null for a hashed value's link while the descriptor has no key links.
LINK* Qhash_qdsc_link(QHASH_QDSC* pqdsc, ULONG i);

int Qhash_query_app_id(QHASH_STATE* pqhash, void* pcookie_qry, ULONG match_type, ULONG app_id);
int Qhash_query_index(QHASH_STATE* pqhash, void* pcookie_qry, ULONG match_type, ULONG app_id,
                      const VESK_INDEX_SPEC* pqry_index_spec, ULONG num_qry_indexes, UCHAR match_all);
int Qhash_query_prop(QHASH_STATE* pqhash, void* pcookie_qry, ULONG match_type, ULONG app_id,
                     const void* pqry_prop_spec, ULONG qry_prop_spec_len);
int Qhash_query(QHASH_STATE* pqhash, void* pcookie_qry, ULONG match_type, ULONG app_id, BOOLEAN is_index,
                const void* spec, ULONG num_qry_indexes, UCHAR match_all, ULONG qry_prop_spec_len);
void Qhash_query_cb_done(QHASH_QDSC* pqdsc);

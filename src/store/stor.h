// stor: the object store core inside the daemon. The store manager (STOR_MGT_STATE) owns the 1024 partition
// stores (STOR_STATE), the per-slot resources (STOR_SLRES: descriptor pools, the 22-queue timer wheel,
// expired and lock queues, one timer thread each), the memory accounting of every object block with its four
// thresholds, and the callback through which the store reports events (STOR_EVT) to the request service.
// Every object the store knows is an object descriptor (STOR_OBJDSC) over an object block that begins with
// STOR_OBJHDR (stor_hdr.h); a block received from a peer stays in its frames, never copied.
//
// Lock order: the manager lock (814) may be taken inside a store lock (803, which names the manager lock as
// its child and is never entered while the manager lock is held); a store lock before the slot lock (804)
// of any of its objects. Store events are raised with no slot lock held. Results follow the system's
// convention (1 success, negative store errors of stor_hdr.h).
#pragma once

#include "common/sys_util.h"
#include "store/qhash.h"
#include "store/stor_hdr.h"
#include "vesk/mgti.h"

struct PROT_STATE;
struct STOR_STATE;
struct STOR_SLRES;
struct STOR_MGT_STATE;

// ---- codes and sizes
// ---------------------------------------------------------------------------------------
#define STOR_MGT_STATE_CODE SYS_MAKE_CODE(SYS_MODB_STOR, 0x01)
#define STOR_STATE_CODE SYS_MAKE_CODE(SYS_MODB_STOR, 0x02)
#define STOR_OBJDSC_CODE SYS_MAKE_CODE(SYS_MODB_STOR, 0x03)
#define STOR_SLRES_CODE SYS_MAKE_CODE(SYS_MODB_STOR, 0x0A)

#define STOR_DEF_NPART 1024u       // partition stores; store id = partition number
#define STOR_NULL_PARTNO 1024u     // "no partition" in a block's partition word
#define STOR_DEF_INCROBJDSC 4096u  // descriptors per descriptor block
#define STOR_OBJDSC_ACCT_LEN 1184u // bytes the store counts per descriptor
#define STOR_DSCBLOCK_ACCT_LEN (STOR_DEF_INCROBJDSC * STOR_OBJDSC_ACCT_LEN) // 4,849,664
#define STOR_DSCBLOCK_IDLE_SECS 30u // an idle descriptor block is kept at least this long
#define STOR_DEF_NTIMERQ 22u
#define STOR_NULL_TQINDEX 22u
#define STOR_EXPIRED_TQINDEX 23u
#define STOR_DEF_TIMEOUT_IVAL 100u // milliseconds per timer tick
#define STOR_RENOTIFY_TICKS 600u   // expired objects are looked at again every minute
#define STOR_LOCK_EPOCH_START 0xFFFFFF00u
#define STOR_LOCK_EXP_EPOCHS 21u // a lock lapses 20 to 21 lock epochs after it was taken
#define STOR_LOCK_EPOCHS_PER_TIMEOUT 20u
#define STOR_DEF_NSTREAM 2u
#define STOR_NULL_ACCESS_ID 0xFFFFFFFFu
#define STOR_DEF_HIGH_LIMIT 1000000000ull
#define STOR_LOW_LIMIT_PCT 90u
#define STOR_MIN_THRESHOLD_PCT 10u
#define STOR_DEF_HASHTBLSZ 2048u
#define STOR_MIN_HASHTBLSZ 16u // a store's key table when it is (nearly) empty
#define STOR_RA_HASHTBLSZ 2048u
#define STOR_DEF_NREMSTORES 8u // remote stores an object can replicate to
#define STOR_NULL_REM_INDEX 8u
#define STOR_NULL_REPL_THREAD 5u
#define STOR_NUM_MMF_HASHQ 256u
#define STOR_MAX_LOOP 249999999u // longest walk of any store queue
#define STOR_APPID_UNSET 0xAAAAAAAAu
#define STOR_INITIAL_UID 0xFFFFFFFAu   // -6
#define STOR_INITIAL_EV_ID 0xFFFFFFF0u // -16

// Allocation origins.
#define STOR_ORIGIN_DSCBLOCK 128u // descriptor blocks and separate index blocks
#define STOR_ORIGIN_OBJ 132u      // object blocks
#define STOR_ORIGIN_DATASET 132u  // data sets
#define STOR_ORIGIN_HASHTBL 136u  // a store's key hash table
#define STOR_ORIGIN_SLRES 137u    // the slot array
#define STOR_ORIGIN_APPCT 138u    // per-application counts
#define STOR_ORIGIN_RA_TBL 142u   // a store's Redis-protocol key table
#define STOR_ORIGIN_RLINKS 144u   // an object's remote-store replication links
#define STOR_ORIGIN_DSCXT 141u    // a descriptor's block of rarely used parts
// The owner pointer that opens a descriptor's block of replication links (a multiple of a link's alignment).
#define STOR_RLINK_HDR 16u

// Descriptor statuses.
enum STOR_OBJ_STATUS : uint32_t {
    STOR_OBJ_NULL = 0,   // free
    STOR_OBJ_ALLOC = 1,  // allocated, in no store
    STOR_OBJ_STORED = 2, // in a store
    STOR_ZOMB = 3,       // taken out of its store, still referenced
    STOR_COPY = 4,       // a copy made for sending
};
extern const char* const stor_status_str[5];

// The request service's event callback: (user data, STOR_EVT code, sub-code, store or null, value, key,
// second key). Its result is ignored; it may call back into the store.
typedef int (*STOR_EVT_CB)(void* user, ULONG code, ULONG subcode, STOR_STATE* pstor, ULONG value,
                           VESK_OBJKEY key, VESK_OBJKEY key2);

// ---- object descriptor
// ---------------------------------------------------------------------------------------
struct STOR_OBJDSC;

// The parts of a descriptor that most objects never use: the companions and the invocation context, the
// query pointer, the separately kept index block, key string and property buffer, a Redis-protocol client,
// a data set's chunk table, the remote-store replication links and the lock's expiry (its link in the
// slot's lockq, whether it is held, the epoch it lapses at). A descriptor that has none of them
// points at stor_objdsc_xt_none (read-only, all null), so that readers need no test; the first writer gives
// the descriptor a block of its own (Stor_objdsc_xt), which goes back when the descriptor is reset. Most
// objects have none, and these would be a fifth of what every descriptor costs.
typedef struct STOR_OBJDSC_XT {
    struct STOR_OBJDSC* pdsc_invcon; // invocation context object referenced
    struct STOR_OBJDSC* pdsc_async;  // back-store companion, or in a companion its object
    struct STOR_OBJDSC* pdsc_rdtch;  // read-through touch companion, or in a companion its object
    void* pqry;                      // used by queries
    VESK_INDEX_SPEC* index_ptr;      // separately allocated index block
    char* kstr_ptr;                  // separately stored key string
    void* prop_bufptr;               // separate property buffer
    void* ra_client;                 // a Redis-protocol command request at its master: the command's client
    void* pkdm;                      // chunk 0 of a data set: its chunk table on this host (stor_kdm.cpp)
    // Remote-store replication queues: STOR_DEF_NREMSTORES links made when the object first joins one
    // (Stor_objdsc_rlink), null before.
    LINK* rlink;
    ULONG saved_kstr_len; // separately stored key string
    ULONG prop_buflen;    // separate property buffer
    // The lock's expiry, armed and disarmed under the slot lock (Stor_arm_lock_expiry). A path that may
    // take a lock makes the block before it changes anything (Stor_objdsc_lockable), so that the arming
    // itself cannot fail. The ticket and owner of the last lock stay in the descriptor.
    LINK llink; // slot lockq while locked; initialised when the block is made
    ULONG lock_exp_epoch;
    UCHAR is_locked;
    // A write-behind companion's state (a companion has a block of its own from its making).
    UCHAR wb_pending; // updated since the last write
    UCHAR wb_running;
} STOR_OBJDSC_XT;
extern const STOR_OBJDSC_XT stor_objdsc_xt_none;

// Fields hold what their values need: the status, timer queue index and expiration code are bytes, the
// slot (below 512) and the index in the descriptor block (below 4096) 16 bits. What a walk of a key-table
// bucket reads of every entry (code, key hash, block, the next entry) shares the cache line of the first
// link. The key table chains its entries through hnext alone: every change of a bucket is made under the
// store's st_slock, so a bucket needs no queue of its own (48 bytes) nor an entry a full link (32).
typedef struct STOR_OBJDSC {
    LINK link; // slot objq while allocated, store updq while stored, slot free_dscq while free
    ULONG code;
    ULONG hkey;               // hash of the key while in its store's key table (Stor_hash_obj)
    STOR_OBJHDR* phdr;        // the object block
    STOR_STATE* pstor;        // null while not stored
    // Next entry of its key-table bucket (null at the end); the descriptor itself while in no key table
    // (Stor_obj_hashed).
    struct STOR_OBJDSC* hnext;
    LINK tlink;               // a timer queue, expired_pendq or expiredq of the slot
    LINK ulink;               // store lruq while stored, manager cacheq for a cached copy
    const STOR_OBJDSC_XT* xt; // the rarely used parts; stor_objdsc_xt_none while it has none
    ULONG timeout;            // seconds still to run in the timer queues
    ULONG access_id;          // position in a state transfer's list
    LONGLONG epoch;           // due timer epoch; for an expired object the count of its notifications so far
    ULONG lock_tkt; // of the last lock, kept after it ends (its expiry is in the block of rarely used parts)
    LONG ref_count; // changed under the slot lock
    REPL_UID update_id;
    ULONG obj_len; // the object block
    ULONG lock_owner;
    ULONG md_value[2]; // creation and update time (seconds), set by stores and updates
    USHORT slri;
    USHORT membi;     // index in the descriptor block
    UCHAR status;     // STOR_OBJ_STATUS
    UCHAR tqindex;    // 0..21 a timer queue, 22 none, 23 expired
    UCHAR exp_code;   // STOR_EXP of an expired object
    UCHAR is_alloc;   // the block is the store's (freed with Sys_free); 0: a received message
    UCHAR hdld;       // expiration notified
    UCHAR has_depend; // the object is its parent's dependency record
    UCHAR touched;    // read or touched since the last remote touch
    UCHAR qhash_busy; // the query index still uses the descriptor
    UCHAR free_pending;
    UCHAR repl_ref_count; // references of the remote-store replication
    UCHAR touch_pending;  // read counter of the replica touch protocol (1..49; 0 touch again)
    UCHAR parent_match;   // expired because of its first (1) or second (2) parent
    UCHAR rem_index;      // remote-store replication: store index, 8 none
    UCHAR repl_thread;    // remote-store replication: replicator thread, 5 none
    UCHAR repl_type;      // remote-store replication: pending kind (0 none, 1 create, 2 update, 3 remove)
    UCHAR repl_subtype;   // remote-store replication: what changed (merged while queued)
    QHASH_QDSC qdsc;      // its entry in the query hash index (every object while the index is on)
} STOR_OBJDSC;
static_assert(offsetof(STOR_OBJDSC, hnext) + sizeof(STOR_OBJDSC*) <= 64,
              "a bucket walk reads one line per entry");

// ---- partition store
// -----------------------------------------------------------------------------------------
typedef struct STOR_STREAM {
    UCHAR supplying_state;  // a state transfer runs on the stream (the request service's flag)
    UCHAR reading_ra_state; // the stream sends the partition's Redis-protocol data as chunks
    STOR_OBJDSC* plast;     // last object returned on the stream
    REPL_UID last_uid;      // update id of the last object the stream returned
    REPL_UID ra_first_uid;
    REPL_UID start_uid;        // the request service's starting update id of the running supply (-6 none)
    ULONG ra_seq;              // next change sequence number of the chunk cursor (-6 none)
    ULONGLONG ra_cursor;       // chunk cursor: descriptor index of the next key (STOR_RA_NO_CURSOR: start)
    STOR_OBJDSC* plast_copied; // the request service's marker: the copy whose done event resumes the supply
    VESK_OBJKEY ra_key;        // key of the partition's Redis-protocol support object met on the stream
} STOR_STREAM;

// The partition's Redis-protocol database and the store's record of its keys (stor_ra.cpp): one key
// descriptor per key, in a key table and in the change queue (the order of each key's last add or
// overwrite), from which chunks are built. Guarded by st_slock.
struct STOR_RAKEYDSC;
struct STOR_RA_CLIENTS;
typedef struct STOR_RA_STATE {
    STOR_RAKEYDSC** phash_table; // key table: hashtablesz chains; made with the database
    ULONG hashtablesz;           // a power of two, grown with the keys
    void* db;                    // the partition's Redis-protocol database
    REPL_UID update_id;          // update id of the command being applied: what changed keys record
    REPL_UID first_uid;
    ULONG seqno;              // change sequence counter (starts at -6)
    ULONG nkeydsc;            // key descriptors in use
    STOR_RAKEYDSC* chg_front; // change queue
    STOR_RAKEYDSC* chg_rear;
    STOR_RAKEYDSC* free_dsc; // free descriptors of the blocks
    STOR_RAKEYDSC** blocks;  // descriptor blocks; a chunk cursor is an index into them
    ULONG nblocks;
    STOR_RAKEYDSC* saved; // descriptor of the last add or overwrite, for the modify notice after it
    ULONG ncreated, noverwritten, ndeleted;
    STOR_RA_CLIENTS* clients; // replica-side clients kept between commands, blocked clients of the partition
} STOR_RA_STATE;

typedef struct STOR_STATE {
    LINK slink; // spare list link
    LINK mlink; // manager's storq
    ULONG code;
    UCHAR initialized;
    UCHAR in_use;
    UCHAR tmo_enabled; // mastered here: expirations are notified
    UCHAR is_cache;
    UCHAR clearing;
    ULONG master_epoch; // raised whenever tmo_enabled changes or the store is reset (under st_slock)
    void* cookie;       // the request service's partition descriptor
    ULONG store_id;
    REPL_UID update_id;
    ULONG nobj;
    ULONG nremoved;
    ULONG ntimed;
    ULONG nuntimed;
    ULONG nuser_obj;
    ULONG nrepl_objs;
    ULONG nra_obj;
    ULONG nstd_obj; // objects that are not Redis-protocol support objects
    ULONG max_timeout;
    ULONG ncreates;      // objects created (counted and zeroed by the statistics of the request service)
    ULONG nupdates;      // replacements by updates
    ULONG last_upd_size; // data length of the last replacement
    ULONG nreads;
    ULONG nread_bytes;
    ULONG create_time;
    ULONG nstor_objs;
    ULONG nrcvd_objs;
    ULONG ev_id;
    ULONG hashtablesz; // buckets now: grows with the objects up to hash_tbl_factor * STOR_DEF_HASHTBLSZ
    ULONG nhashed;     // objects in the key table
    ULONGLONG user_mem;
    ULONGLONG nmem;
    ULONGLONG ra_mem;
    THREADSPINL st_slock;
    STOR_OBJDSC** phash_table; // hashtablesz buckets: the first entry of each, chained through hnext
    QUEUE updq;         // store order, chained through link
    QUEUE lruq;         // least recently used first, chained through ulink
    STOR_OBJDSC* updq_next_query;
    STOR_OBJDSC* updq_next_clear;
    STOR_OBJDSC** pplist_lru; // a state transfer's objects by their place in the sender's LRU order
    STOR_OBJDSC** pplist_upd; // ... by their place in the sender's update order
    REPL_UID lru_uid;         // the update id when the objects were last numbered in LRU order
    STOR_OBJDSC* evbuf_dsc;
    STOR_STREAM stream[STOR_DEF_NSTREAM];
    STOR_MGT_STATE* pstormgt;
    STOR_RA_STATE ra_state;
} STOR_STATE;

// ---- slot resources
// ------------------------------------------------------------------------------------------
typedef struct STOR_TIMERQ {
    ULONG index;
    LONGLONG cur_epoch; // advanced every tick
    LONGLONG period;    // 10 << index ticks
    QUEUE q;            // due order
} STOR_TIMERQ;

typedef struct STOR_SLRES {
    ULONG code;
    ULONG slri;
    ULONG lock_epoch;
    ULONG lock_ival;            // milliseconds per lock epoch
    STOR_OBJDSC* expiredq_next; // the timer thread's position in expiredq
    STOR_MGT_STATE* pstormgt;
    THREADID thrd_timer; // slot 0: the manager's timer thread
    THREADSPINL slock;
    THREADSPINL slock2;
    QUEUE free_dscq;
    struct STOR_DSCBLOCK* fresh_blk; // the block whose descriptors from its `fresh` on were never handed out
    QUEUE expiredq;
    QUEUE expired_pendq;
    QUEUE lockq;
    QUEUE objq;
    QUEUE free_mmfq;
    QUEUE free_mbq;
    QUEUE mmf_hashq[STOR_NUM_MMF_HASHQ];
    THREADSEM sim_sem;
    STOR_TIMERQ timerq[STOR_DEF_NTIMERQ];
    // The timer thread's own counters.
    ULONG renotify_ticks;
    ULONG lock_ticks;
    ULONG ra_ticks;            // slot 0: Redis-protocol client time-outs
    ULONG clock_ticks;         // slot 0: the wall-clock check
    ULONG clock_prev;          // slot 0: time() at the last check
    volatile ULONGLONG nticks; // ticks run
    LONGLONG next_tick_ns;     // monotonic deadline of the next tick (wall-clock pacing)
    LONGLONG last_tick_ns;     // deadline of the tick the queues' epochs last moved for; under slock
} STOR_SLRES;

// ---- store manager
// -------------------------------------------------------------------------------------------
typedef struct STOR_MGT_STATE {
    ULONG code;
    UCHAR initialized;
    STOR_EVT_CB cb_funcp;
    void* cookie;
    volatile ULONG nexpired; // objects on expired queues
    ULONG nstor;             // stores allocated
    ULONG host_id;
    ULONG lru_threshold;  // percent of the high limit
    ULONG repl_threshold; // percent of the high limit
    ULONG ndelays;
    ULONG max_tmr_delay;
    ULONG logq_appid;
    ULONG msgq_appid;
    ULONG ra_appid;
    volatile ULONG nsb;
    volatile ULONGLONG high_limit;
    volatile ULONGLONG low_limit;
    volatile ULONGLONG lru_mem;
    volatile ULONGLONG repl_mem;
    volatile ULONG lorn_name_hash; // hash of the local store's name (remote-store roles)
    ULONG nslr;
    // Switches.
    UCHAR hm_reached;
    UCHAR lru_on;
    UCHAR lru_start_req;
    UCHAR lru_stop_req;
    UCHAR repl_susp_on;
    UCHAR repl_susp_start_req;
    UCHAR repl_susp_stop_req;
    UCHAR query_index_on;
    UCHAR query_hash_do_index;
    UCHAR track_events;
    UCHAR use_old_hdr;
    UCHAR lornopt;
    UCHAR use_repl_acks;
    UCHAR delay_warned;
    UCHAR ra_tmo_on;
    UCHAR sim_mode;
    UCHAR hash_tbl_factor;
    UCHAR lock_timeout;
    // The counters that every object allocation and release changes, from any thread, in a cache line of
    // their own: the settings, limits and switches above are read on the same paths, and sharing a line
    // with the counters would make each of those reads miss whenever another processor had just counted.
    alignas(
        64) volatile ULONGLONG cur_mem; // bytes of all object blocks, separate index blocks and key strings
    volatile ULONGLONG obj_space;
    volatile ULONG nalloc;      // object blocks allocated by the store
    volatile ULONG nobjdsc;     // descriptors in use
    volatile ULONG nrcv_frames; // receive frames that hold stored objects
    alignas(64) QUEUE cacheq;
    QUEUE storq;
    QUEUE kcm_freeq;
    QUEUE kcm_usedq;
    struct STOR_KCMDESCR* kcm_own; // the manager's own partition selection map
    volatile ULONG nmmf;           // shared-memory result segments in use
    volatile ULONG ntakeovers;     // objects whose takeover by this site was settled
    ULONG nkcm;                    // maps in use
    QUEUE spareq;
    ULONGLONG max_memory; // cap on the high limit; 0 none
    ULONGLONG cac_max;
    volatile ULONGLONG cac_curmem;
    THREADSPINL mgt_slock;
    THREADLOCK mgt_lock;
    STOR_STATE store[STOR_DEF_NPART];
    STOR_SLRES* pslres;
    PROT_STATE* pprot;
    QHASH_STATE qhash; // the query hash index over the objects of all stores
    // Remote-store replication: the eight slots (made at initialisation), the count of slots replicating.
    struct STOR_REPDSC* repdsc_list;
    volatile ULONG nrepl_active;
} STOR_MGT_STATE;

// ---- partition selection maps (stor_kcm.cpp)
// -----------------------------------------------------------------------------------------
#define STOR_KCMDESCR_CODE 0xA5A50810u
typedef struct STOR_KCMDESCR {
    LINK link; // the manager's free or in-use queue
    ULONG code;
    ULONG dsid;        // map id; 0 on a free map
    ULONG created;     // time() when it was taken
    ULONG last_part;   // partition handed out last; STOR_DEF_NPART none yet
    ULONG group_count; // rounds past partition 1023
    ULONG use_count[STOR_DEF_NPART];
    UCHAR have_master[STOR_DEF_NPART];
} STOR_KCMDESCR;
void Stor_kcm_init(STOR_KCMDESCR* pmap);
void Stor_kcm_mgt_init(STOR_MGT_STATE* pstormgt);
// 1 when the map exists or was made, -1 for id 0 (or no memory).
int Stor_mgt_kcm_alloc(STOR_MGT_STATE* pstormgt, ULONG id);
// 1 when freed, -1 for id 0 or an id without a map.
int Stor_mgt_kcm_free(STOR_MGT_STATE* pstormgt, ULONG id);
// The next partition of map id in the low 16 bits, its use count before in the high 16; 0xFFFF for id 0, an
// id without a map, or no partition mastered here.
ULONG Stor_mgt_kcm_get_bid(STOR_MGT_STATE* pstormgt, ULONG id);
// The next partition of the manager's own map, or 0xFFFF.
ULONG Stor_mgt_kcm_get_local_part(STOR_MGT_STATE* pstormgt);
// A partition became master here (enters every map) or stopped being master (leaves every map).
void Stor_kcm_enter_part(STOR_MGT_STATE* pstormgt, ULONG partno);
void Stor_kcm_clear_part(STOR_MGT_STATE* pstormgt, ULONG partno);

// Bytes of descriptor blocks of the process (4,849,664 per block).
extern volatile ULONG stor_mem_objdsc;
// Whether the partition of a key leaves the application id out (process-wide).
extern UCHAR stor_ignore_key_appid;

// ---- store manager, slots and memory thresholds
// ------------------------------------------------------------------
int Stor_mgt_init(STOR_MGT_STATE* pstormgt, PROT_STATE* pprot, ULONG host_id, STOR_EVT_CB cb_funcp,
                  void* cookie, ULONG lru_threshold, ULONG repl_threshold, UCHAR hash_tbl_factor,
                  UCHAR lock_timeout, ULONGLONG max_memory, ULONGLONG high_limit, ULONGLONG cac_max);
void Stor_mgt_cleanup(STOR_MGT_STATE* pstormgt);
ULONG Stor_get_mem_in_use(STOR_MGT_STATE* pstormgt);
int Stor_mgt_count_objs_by_appid(STOR_MGT_STATE* pstormgt, STOR_APPCT_DESCR** pparray, ULONG* pcount);
void Stor_mgt_log_stats(STOR_MGT_STATE* pstormgt);
void Stor_mgt_debug(STOR_MGT_STATE* pstormgt);
void Stor_mgt_start_lru_recycling(STOR_MGT_STATE* pstormgt);
void Stor_mgt_stop_lru_recycling(STOR_MGT_STATE* pstormgt);
// A descriptor from the key's slot pool over block phdr, with the header filled; null when no descriptor
// block can be had.
STOR_OBJDSC* Stor_objdsc_alloc(STOR_MGT_STATE* pstormgt, ULONG timeout, REPL_UID update_id, ULONG data_len,
                               ULONG prop_len, ULONG index_len, const VESK_OBJKEY* pkey, ULONG kstr_len,
                               UCHAR is_alloc, STOR_OBJHDR* phdr);
void Stor_objdsc_free(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc);

// ---- partition stores
// ---------------------------------------------------------------------------------------------
void Stor_init_store(STOR_MGT_STATE* pstormgt, STOR_STATE* pstor);
STOR_STATE* Stor_alloc_store(STOR_MGT_STATE* pstormgt, ULONG store_id, UCHAR is_cache, void* cookie);
ULONG Stor_get_partno(const VESK_OBJKEY* pkey);
REPL_UID Stor_get_update_id(STOR_STATE* pstor);
void Stor_set_update_id(STOR_STATE* pstor, REPL_UID update_id);
void Stor_enable_timeouts(STOR_STATE* pstor);
void Stor_disable_timeouts(STOR_STATE* pstor);
void Stor_info(STOR_STATE* pstor);
void Stor_debug(STOR_STATE* pstor);
STOR_OBJDSC* Stor_find_obj(STOR_STATE* pstor, const VESK_OBJKEY* pkey);
int Stor_hash_obj(STOR_STATE* pstor, STOR_OBJDSC* pdsc);
void Stor_unhash_obj(STOR_STATE* pstor, STOR_OBJDSC* pdsc);

// ---- stored object layout
// -------------------------------------------------------------------------------------------
void Stor_set_obj_params(STOR_OBJDSC* pdsc, UCHAR absolute_tout, UCHAR allow_lru, UCHAR allow_upd,
                         UCHAR allow_repl, const VESK_OBJKEY* pparent0, const VESK_OBJKEY* pparent1);
void Stor_set_metadata(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc, const VESK_OBJ_METADATA* pmetadata);
int Stor_check_metadata(const VESK_INDEX_SPEC* pspecs);
BOOLEAN Stor_has_valid_index(STOR_OBJDSC* pdsc);
void Stor_get_obj_props(STOR_OBJDSC* pdsc, void* pbuf);
ULONG Stor_get_net_obj_len(STOR_OBJDSC* pdsc);

// ---- object descriptors and allocation
// ------------------------------------------------------------------------------ The allocators return null
// when no object block or descriptor block can be had (callers answer -204).
STOR_OBJDSC* Stor_alloc_obj(STOR_MGT_STATE* pstormgt, ULONG timeout, const void* psrc, ULONG data_len,
                            ULONG prop_len, ULONG index_len, const VESK_OBJKEY* pkey, ULONG kstr_len,
                            UCHAR data_only);
STOR_OBJDSC* Stor_alloc_obj_from_buf(STOR_MGT_STATE* pstormgt, ULONG timeout, void* pbuf, ULONG buf_len,
                                     ULONG prop_len, ULONG index_len, const VESK_OBJKEY* pkey, ULONG kstr_len,
                                     UCHAR keep_hdr);
int Stor_free_obj_from_buf(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc);
STOR_OBJDSC* Stor_alloc_objref(STOR_MGT_STATE* pstormgt, ULONG timeout, STOR_OBJHDR* phdr, ULONG len,
                               ULONG prop_len, const VESK_OBJKEY* pkey);
int Stor_free_objref(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc);
int Stor_realloc_obj(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc, ULONG new_data_len);
int Stor_free_obj(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc);
void Stor_objdsc_reset(STOR_OBJDSC* pdsc);
// Link i of the descriptor's remote-store replication queues, the links made on first use; null when
// memory is short.
LINK* Stor_objdsc_rlink(STOR_OBJDSC* pdsc, ULONG i);
// The descriptor's own block of rarely used parts, made (all null) when it has none; null when memory is
// short. Every write to those parts goes through it (or through Stor_objdsc_xt_if).
STOR_OBJDSC_XT* Stor_objdsc_xt(STOR_OBJDSC* pdsc);
// The descriptor's own block, or null when it has none (a part that is only cleared needs no block).
inline STOR_OBJDSC_XT* Stor_objdsc_xt_if(STOR_OBJDSC* pdsc) {
    return pdsc->xt != &stor_objdsc_xt_none ? const_cast<STOR_OBJDSC_XT*>(pdsc->xt) : nullptr;
}
// Before a lock is taken on the descriptor (by a lock, a locking read or touch, a store or update that
// locks): 1 when it can be armed, STOR_ERR_LOW_MEM when the block for the lock's expiry cannot be had; the
// caller then refuses the request with nothing changed.
int Stor_objdsc_lockable(STOR_OBJDSC* pdsc);
// Whether the descriptor is in a store's key table (Stor_hash_obj).
inline bool Stor_obj_hashed(const STOR_OBJDSC* pdsc) {
    return pdsc->hnext != pdsc;
}
// A back-store companion's own block, where its write-behind state is kept: a companion linked to its
// object has one (the link itself is in it).
inline STOR_OBJDSC_XT* Stor_companion_xt(STOR_OBJDSC* pdsc) {
    STOR_OBJDSC_XT* xt = Stor_objdsc_xt_if(pdsc);
    SYS_ASSERT(xt != nullptr && (pdsc->phdr->obj_flags & STOR_OBJFLAGS_ISASYNC));
    return xt;
}
// Whether the lock's expiry link is in the slot's lockq.
inline bool Stor_lock_linked(STOR_OBJDSC* pdsc) {
    STOR_OBJDSC_XT* xt = Stor_objdsc_xt_if(pdsc);
    return xt != nullptr && Link_inuse(&xt->llink);
}

// ---- object access, release and locking
// ------------------------------------------------------------------------------
void Stor_acquire_obj(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc);
int Stor_acquire_obj_by_key(STOR_STATE* pstor, STOR_OBJDSC** ppdsc, ULONG* plen, const VESK_OBJKEY* pkey);
void Stor_release_store_obj(STOR_STATE* pstor, STOR_OBJDSC* pdsc);
void Stor_release_obj(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc);
void Stor_unstore_obj(STOR_STATE* pstor, STOR_OBJDSC* pdsc, UCHAR no_remote);
int Stor_lock_obj(STOR_STATE* pstor, REPL_UID update_id, ULONG lock_tkt, ULONG owner,
                  const VESK_OBJKEY* pkey);
int Stor_unlock_obj(STOR_STATE* pstor, REPL_UID update_id, ULONG lock_tkt, const VESK_OBJKEY* pkey);
int Stor_check_lock(STOR_STATE* pstor, ULONG lock_tkt, ULONG owner, const VESK_OBJKEY* pkey);
int Stor_follow_master_lock(STOR_STATE* pstor, ULONG lock_tkt, ULONG owner, const VESK_OBJKEY* pkey);
// At the partition's master, before an update request goes to its replicas: records in the request's flags
// (STOR_UPD_LOCK_DECIDED, with STOR_UPD_LOCK_GRANTED for yes) whether an update without a ticket keeps the
// lock of the object it updates, or whether one under a lock ticket passes the object's lock; requests of
// other kinds, or of no stored object, carry neither flag.
void Stor_decide_update_lock(STOR_STATE* pstor, STOR_OBJHDR* phdr);
int Stor_check_tkt(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc, ULONG lock_tkt, UCHAR write, ULONG owner);
void Stor_arm_lock_expiry(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc);
void Stor_disarm_lock_expiry(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc);
STOR_OBJDSC* Stor_read_first_obj(STOR_STATE* pstor, ULONG stream, UCHAR* plast);
STOR_OBJDSC* Stor_read_next_obj(STOR_STATE* pstor, ULONG stream, REPL_UID update_id, UCHAR* plast);
void Stor_clear(STOR_STATE* pstor, ULONG app_id, UCHAR no_event);

// ---- timers and expiration
// ---------------------------------------------------------------------------------------------
void Stor_timer_insert(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc, ULONG source, ULONG timeout);
void Stor_timer_remove(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc);
int Stor_expire_enq(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc, ULONG code);
void Stor_notify_expired(STOR_MGT_STATE* pstormgt, ULONG slri);
void Stor_expire_LRU(STOR_STATE* pstor, ULONG needed);
int Stor_expire_obj(STOR_STATE* pstor, const VESK_OBJKEY* pkey, const VESK_OBJKEY* pparent);
void Stor_deq_expiredq(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc);
void Stor_deq_expiredq_by_key(STOR_STATE* pstor, const VESK_OBJKEY* pkey);
void Stor_reexpire_by_key(STOR_STATE* pstor, const VESK_OBJKEY* pkey);
int Stor_update_timeout_and_expired_state(STOR_STATE* pstor, STOR_OBJDSC* pdsc, ULONGLONG state);
int Stor_clear_touch_pending(STOR_STATE* pstor, const VESK_OBJKEY* pkey);
// The manager's timer thread, which ticks every slot (argument: slot 0's STOR_SLRES); runs for the life of
// the process.
void* Stor_tout_handler(void* pslr);

// Packed timer state of an object and its back-store companion (the form replicas and state transfers get):
// bits 0..7 the object's queue index, 8..31 its value (remaining seconds for 0..21, the expiration code for
// 23), bits 32..39 and 40..63 the same for the companion.
inline constexpr ULONGLONG Stor_pack_timer_state(ULONG tqindex, ULONG value, ULONG comp_tqindex,
                                                 ULONG comp_value) {
    return ULONGLONG(tqindex & 0xFF) | (ULONGLONG(value & 0xFFFFFF) << 8) |
           (ULONGLONG(comp_tqindex & 0xFF) << 32) | (ULONGLONG(comp_value & 0xFFFFFF) << 40);
}

// Whether a packed timer state received from another host can be applied: each queue index 0..21 with a
// remaining time of 1..0x3FFFFF seconds, or 23 with an expiration code of 1..19, or 22 (no timer); for the
// companion also any other index (no companion). The receiver checks it before
// Stor_update_timeout_and_expired_state, which takes only valid states.
bool Stor_timer_state_valid(ULONGLONG state);

// ---- the query hash index, store side
// ------------------------------------------------------------------------------------------------
// What a query hands the query hash index as its cookie, as the store's per-candidate callback sees it: the
// partitions the query leaves out (32 words, one bit per partition; null for none) and its match of one
// stored object, called with the object's store lock held (1 to go on; any other result ends the query).
// The store's query executor embeds it in its query context.
#define STOR_QRY_VISIT_CODE SYS_MAKE_CODE(SYS_MODB_STOR, 0x20)
struct STOR_QRY_VISIT {
    ULONG code;
    const ULONG* part_mask;
    int (*match)(STOR_QRY_VISIT* pvisit, STOR_STATE* pstor, STOR_OBJDSC* pdsc);
};
// The query callback the manager gives the index (cookies: the manager, a STOR_QRY_VISIT, the descriptor):
// offers a candidate that is still stored in a store mastered here to the query's match; a descriptor that
// was removed while the callback was pending is released here once the index lets go of it.
int Stor_mgt_query_cb(void* pcookie_init, void* pcookie_qry, void* pcookie_obj);

// ---- queries and their results (stor_query.cpp, stor_merge.cpp)
// ------------------------------------------------------------------------------------------------------
// A query's context: built by the query executor for one query, handed to the index (as its visit) and to
// Stor_mgt_query_obj for every candidate. Matching keys go into the results object: frames of 2888 bytes
// for a query or count (43 keys in the first, 72 in each further one), blocks that grow as keys are found
// for an invocation's key list (2,000,000 keys each, chained through pqry).
#define STOR_QRY_CTX_CODE 0xA5A50809u
enum STOR_QRY_OP : UCHAR {
    STOR_QRY_OP_LIST = 0,   // list the keys (query)
    STOR_QRY_OP_COUNT = 1,  // count only
    STOR_QRY_OP_INVOKE = 2, // list the keys of an invocation
};
struct PROT_RCVMSG;
struct STOR_QRY_CTX {
    STOR_QRY_VISIT visit; // first: the index's cookie; its part_mask is the done-partitions map
    ULONG code;
    ULONG app_id;
    UCHAR all_apps;
    UCHAR is_pmi_inv_once;
    UCHAR is_appname_qry;
    UCHAR is_backup;
    const VESK_INDEX_SPEC* pqry_index_spec;
    ULONG num_index;
    UCHAR match_all;
    UCHAR qry_op; // STOR_QRY_OP
    const void* pqry_prop_data;
    ULONG qry_prop_data_len;
    STOR_MGT_STATE* m;
    STOR_OBJDSC* pdsc_qry;  // the results object
    STOR_OBJDSC* pdsc_tail; // invocation: the block keys go into now
    PROT_RCVMSG* prcvmsg;   // frames form: the results object's frame chain
    PROT_RCVMSG* pframe;    // ... and its frame being filled
    ULONG num_keys;         // keys (or objects) found
    ULONG fcount;           // keys in the current frame or block
    ULONG fcap;             // keys the current block has room for (invocation)
    UCHAR is_first_frame;
    ULONG notices; // memory thresholds a frame or block of this query crossed first (1 << STOR_EVT)
    LONG num_objs_checked;
    LONG num_objs_matched;
    ULONG part_hits[STOR_DEF_NPART]; // keys found per partition
};

// Matches one object (st_slock of pstor held) and records it: 1, or QHASH_ERR_LOW_MEMORY. is_test: the
// store-test application's evaluation, once per store, with no object.
int Stor_mgt_query_obj(STOR_MGT_STATE* pstormgt, STOR_STATE* pstor, STOR_QRY_CTX* pqry_ctx, STOR_OBJDSC* pdsc,
                       UCHAR is_test);
// The query executor over the stores mastered here (pstor null) or over one store. use_index allows the
// query hash index; the query spec (both null or both set) selects by properties. 1 with *ppdsc the results
// object (one reference, not in any store); -204 low memory; -211 a query spec the index refuses; -201 a
// request the executor cannot run (its operation, selection or lengths do not fit). A partition whose
// mastership changed while it was being searched is neither counted nor marked searched: another host (or
// a later attempt) answers for it.
int Stor_mgt_query_exec(STOR_MGT_STATE* pstormgt, UCHAR use_index, const STOR_QRY_ARGS* pargs,
                        const void* pqry_prop_data, ULONG qry_prop_data_len, STOR_STATE* pstor,
                        STOR_OBJDSC** ppdsc, LONG* pnum_objs, LONG* pnum_matched);
int Stor_mgt_query(STOR_MGT_STATE* pstormgt, const STOR_QRY_ARGS* pargs, const void* pqry_prop_data,
                   ULONG qry_prop_data_len, STOR_OBJDSC** ppdsc);
// Whether a request's selection may run: operation 1 to 4, selection 0 to 2, index specs 0 to 8 with index
// numbers below 8, a query spec of the stated length that is a valid query blob. The request service checks
// a client's request with it before anything travels; the executor checks again.
bool Stor_qry_request_ok(const VESK_INDEX_HDR* phdr, const void* pspec, ULONG spec_len);
// Gives back a results object with the invocation blocks chained behind it.
void Stor_free_query_results(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc);
// The results header of a results object (a copy), and its key i (0-based), wherever the object lives.
bool Stor_qry_get_hdr(STOR_OBJDSC* pdsc, STOR_QRYHDR* pqry);
void Stor_qry_get_key(STOR_OBJDSC* pdsc, ULONG i, VESK_OBJKEY* pkey);
// Object offset of key i in the frames form.
ULONG Stor_qry_key_off(ULONG i);

// Merges. What a completed merge hands back: the requester to signal.
typedef STOR_QRY_SOURCE STOR_MERGE_INFO;
// True when every partition's bit is set in the results header's partition map; *pinfo the requester.
bool Stor_mgt_merge_is_done(STOR_OBJDSC* pdsc_mrg, STOR_MERGE_INFO* pinfo);
// Invocations: folds an arriving context object (pdsc_inv) into a context object of its own allocated block
// (pdsc_res, in place; st_slock held). *plast_done when every partition's context is in (*pinfo the
// requester). 1, or -201 when the arrival repeats partitions already merged (nothing changes). The store's
// updates of an invocation's context object (request flag 0x8) fold the same way into a new block that
// replaces the stored one.
int Stor_mgt_merge_inv(STOR_STATE* pstor, STOR_OBJDSC* pdsc_res, STOR_OBJDSC* pdsc_inv, UCHAR* plast_done,
                       STOR_MERGE_INFO* pinfo);
// True when a context (an object whose data is the 504-byte record) covers every partition, no two of its
// contexts having answered for one.
bool Stor_mgt_invoke_is_done(STOR_OBJDSC* pdsc_invcon, STOR_MERGE_INFO* pinfo);
// The record of a context object (allocated or in received frames); false when it is none.
bool Stor_inv_get_rec(STOR_OBJDSC* pdsc_invcon, STOR_INVCON_REC* prec);
// Counts an arrived partial result of the query whose key (first object-id word its number) is given: 1
// when it completes the query's merges here at the master, 0 when not (yet), -1 when the merged object is
// missing or expects none. Takes st_slock.
int Stor_update_query_results_count(STOR_STATE* pstor, const VESK_OBJKEY* pkey);
// 1 when every partial result arrived and every partition merged, 0 when not yet, 255 when the merged object
// is not in the store. Takes st_slock.
int Stor_all_query_merges_completed(STOR_STATE* pstor, const VESK_OBJKEY* pkey);
// Folds the partial results (numbers 1 to n) into the merged object (st_slock held); 1, or -204 when a frame
// cannot be had: then the merged object holds what was moved so far and the partial being moved keeps its
// keys, and the read that asked must fail rather than answer a short list. *pnotices: the memory notices to
// raise once no store lock is held.
int Stor_mgt_combine_results(STOR_STATE* pstor, STOR_OBJDSC* pdsc_mrg, ULONG* pnotices);
// Whether a key is a query's merged results object (number 0) or one of its partial results.
bool Stor_is_qry_results_key(const VESK_OBJKEY& key);
// The metadata record of an object (its metadata read).
void Stor_get_metadata(VESK_OBJ_METADATA* pmetadata, STOR_OBJDSC* pdsc);

// ---- dependencies, cached copies, companions
// -----------------------------------------------------------------------------------------
// Takes a child out of its parent's dependency record: 1, or -201 when there is no record, it is inactive
// or it does not hold the child.
int Stor_depend_rem(STOR_STATE* pstor, REPL_UID update_id, const VESK_OBJKEY* pparent,
                    const VESK_OBJKEY* pchild);
// Cached copies in cache stores (Stor_alloc_store with is_cache): 1, or -201 refused or not found.
int Stor_cache_obj(STOR_STATE* pstor, STOR_OBJDSC* pdsc, REPL_UID update_id);
int Stor_uncache_obj(STOR_STATE* pstor, STOR_OBJDSC* pdsc);
int Stor_uncache_obj_by_key(STOR_STATE* pstor, const VESK_OBJKEY* pkey);
int Stor_lookup_cache_obj(STOR_STATE* pstor, STOR_OBJDSC** ppdsc, ULONG* plen, const VESK_OBJKEY* pkey);
void Stor_clear_cache(STOR_STATE* pstor, ULONG app_id);
// Companion timer objects: 1, or -204 when the companion cannot be allocated.
int Stor_create_async(STOR_STATE* pstor, STOR_OBJDSC* pdsc);
int Stor_set_writebeh(STOR_STATE* pstor, STOR_OBJDSC* pdsc);
int Stor_create_rdtch(STOR_STATE* pstor, STOR_OBJDSC* pdsc);

// ---- message and log queues
// ---------------------------------------------------------------------------------------------
// The store's create, update and read paths hand objects of the message-queue application to these.
int Stor_msgq_create(STOR_STATE* pstor, STOR_OBJDSC* pdsc_req, STOR_OBJDSC** ppdsc_new);
int Stor_msgq_update(STOR_STATE* pstor, STOR_OBJDSC* pdsc_queue, STOR_OBJDSC* pdsc_req);
int Stor_msgq_read(STOR_STATE* pstor, STOR_OBJDSC* pdsc_queue, STOR_OBJDSC** ppdsc_new);
// At the master, before an update of a message queue is forwarded to the replicas: an update without data
// (a purge) gets as its data the record of the extent this host's reads handed out, so that every host
// purges the same messages; the request's block may move (read pdsc_req->phdr again). An update of 1 to 3
// bytes is refused (-201): no application message is that short, and the record is the store's own. 1, or
// -204 when the request cannot grow.
int Stor_msgq_prepare_update(STOR_STATE* pstor, STOR_OBJDSC* pdsc_req);
// The queue primitives: append the request's data as a message (1, or -204 without room), and hand out the
// leading messages (1 with their length; -203 empty; -201 a buffer too short).
int Stor_msgq_enq(STOR_OBJDSC* pdsc_queue, STOR_OBJDSC* pdsc_req, ULONG msg_len, ULONG data_len);
int Stor_msgq_get_all(STOR_OBJDSC* pdsc_queue, void* pbuf, ULONG* plen, ULONG buf_len);
// Log queues (objects of the log-queue application, created with their log by the create path).
int Stor_logq_update(STOR_STATE* pstor, STOR_OBJDSC* pdsc_log, STOR_OBJDSC* pdsc_req);
int Stor_logq_get_since(STOR_OBJDSC* pdsc_log, ULONG since, void* pbuf, ULONG* plen, ULONG buf_len);
int Stor_logq_read_since(STOR_STATE* pstor, STOR_OBJDSC* pdsc_log, ULONG since, STOR_OBJDSC** ppdsc_new);

// ---- remote stores
// --------------------------------------------------------------------------------------------------
// The slot (0..7) of a remote store in use by name (active only: replicating), 8 when none; the remote
// parameters of a new object.
ULONG Stor_repl_get_index(STOR_MGT_STATE* pstormgt, ULONG cur_mst_index, const char* name, UCHAR active_only);
// Whether the remote store of that index is running and pulled from.
bool Stor_repl_pull_active(STOR_MGT_STATE* pstormgt, ULONG index);
// Replication to remote stores, driven by server management. Start in slot index: index, -205 when a slot
// already carries the name, -204 when a replicator thread cannot start, -206 for a malformed record (its
// name, gateways or access mode). Stop by name: 1, -201 when the threads did not end within 6 s, -207 when
// no slot in use carries it. Test and populate open a handle of their own: 1 or -206.
int Stor_mgt_start_repl(STOR_MGT_STATE* pstormgt, const MGTI_REM_INFO* premstore, const MGTI_STORE_ACC* pacc,
                        ULONG index);
int Stor_mgt_stop_repl(STOR_MGT_STATE* pstormgt, const char* name);
int Stor_mgt_test_rem(STOR_MGT_STATE* pstormgt, MGTI_REM_INFO* premstore, const MGTI_STORE_ACC* pacc);
int Stor_mgt_populate_rem(STOR_MGT_STATE* pstormgt, MGTI_REM_INFO* premstore, const MGTI_STORE_ACC* pacc);
// Fills the eight 100-byte remote-store entries that follow the 8-byte head of a statistics record.
void Stor_mgt_get_repl_status(STOR_MGT_STATE* pstormgt, void* pstats);
ULONG Stor_mgt_get_repl_tqlength(STOR_MGT_STATE* pstormgt);
ULONG Stor_mgt_get_repl_qlength(STOR_MGT_STATE* pstormgt, ULONG index);
// The objects remote store index has taken since the last call (the statistics' count of one second).
ULONG Stor_mgt_take_repl_count(STOR_MGT_STATE* pstormgt, ULONG index);
// Memory suspension of all replication. Resuming owes every replicating slot a synchronisation of what
// changed meanwhile (the removes remembered, then every replicable object mastered here).
void Stor_mgt_start_repl_suspension(STOR_MGT_STATE* pstormgt);
void Stor_mgt_stop_repl_suspension(STOR_MGT_STATE* pstormgt);
// A partition became mastered here: its objects are owed to every replicating remote store (the host that
// mastered it before may have failed with changes still queued).
void Stor_repl_partition_gained(STOR_STATE* pstor);
void Stor_set_obj_rem_params(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc, UCHAR coh_policy, ULONG coh_timeout,
                             ULONG obj_uid, ULONG notify_value, UCHAR is_proxy, const char* rem_store);
// Synchronous reads from a remote store on behalf of a client or a proxy's poll. Read the object under key
// from slot index: the remote read's positive result (1, or 2 when the remote store handed the object over)
// with the lengths of the data (metadata first), properties and key string left pending and the remote
// master version; -104 when the store cannot be reached, -126 when the slot does not replicate, another
// negative client-library result otherwise. Pending data belongs to the calling thread, which must fetch it
// (Stor_repl_read_data) or discard it (Stor_repl_flush_data) before another read of that store can start;
// a hold abandoned for longer than a read may take is taken over by the next reader.
int Stor_repl_read_indexed(STOR_MGT_STATE* pstormgt, ULONG index, ULONG* pdata_len, ULONG* pprop_len,
                           ULONG* pkstr_len, ULONG verno_valid, VESK_OBJKEY key, ULONG* pmst_verno,
                           ULONG flags);
// The same by store name: -126 when no remote store is active, -216 when no replicating slot carries the
// name; *pindex the slot used, 8 when none.
int Stor_repl_read(STOR_MGT_STATE* pstormgt, const char* store_name, ULONG* pdata_len, ULONG* pprop_len,
                   ULONG* pkstr_len, ULONG verno_valid, VESK_OBJKEY key, ULONG* pmst_verno, ULONG flags,
                   ULONG* pindex);
// Fetches len (> 0) pending bytes: positive, -104 when the store went away, -1 when this thread has no
// pending read of that store or asks for more than is pending. Discarding: 1 or a negative result; nothing
// is pending afterwards either way.
int Stor_repl_read_data(STOR_MGT_STATE* pstormgt, ULONG index, void* pbuf, ULONG len);
int Stor_repl_flush_data(STOR_MGT_STATE* pstormgt, ULONG index);
// Bytes of this thread's pending read of slot index (0 when it has none).
ULONG Stor_repl_read_pending(STOR_MGT_STATE* pstormgt, ULONG index);
// Creates the object in the remote store of slot index, which keeps it as a proxy of this store (the slot
// must replicate in pull mode): the remote write's result (1, 2 after a failover of its gateway; -108 when
// the remote store holds the key already), -104 when the store cannot be reached, -126 when the slot does
// not replicate in pull mode. The metadata (index specs) is sent when given.
int Stor_repl_create_indexed(STOR_MGT_STATE* pstormgt, ULONG index, const void* pdata, ULONG data_len,
                             ULONG prop_len, VESK_OBJKEY key, const VESKLIB_OBJ_PARAMS_EXT* pparams,
                             const VESK_OBJ_METADATA* pmeta, const void* pprops, const void* pkstr,
                             ULONG kstr_len);
// The same for an object as this store holds it (data, properties, key string, index specs, parameters),
// with version as its master version.
int Stor_repl_create_obj(STOR_MGT_STATE* pstormgt, ULONG index, STOR_OBJDSC* pdsc, ULONG version);

// ---- store events and the event ring
// --------------------------------------------------------------------------------------
void Stor_track_event(STOR_STATE* pstor, UCHAR type, REPL_UID update_id, const VESK_OBJKEY* pkey);

// ---- Redis-protocol keys, chunks and commands (stor_ra*.cpp)
// ----------------------------------------------------------------------------------------
struct RaDb;
struct RaClient;
// The support library's key-change notice: keeps the store's record of the partition's keys.
void Stor_key_change_cb(const char* key, size_t keylen, int change_type, RaDb* db);
// Empties the partition's database and the store's record of its keys (st_slock held or not).
int Stor_ra_flush_db(STOR_STATE* pstor);
// Builds the chunk of keys that follows the cursor (in change order, from the first key changed at or after
// first_update_id unless that is -6): 1 with a chunk (Sys_free it) and the cursor moved past it, 1 with no
// chunk (length 0) when no key is left, -1 when memory runs out or a value is too large. A cursor names a
// descriptor by its index and sequence number; a cursor whose key changed or went resumes by sequence
// number. st_slock held by the caller or not.
int Stor_ra_create_chunk(STOR_STATE* pstor, ULONGLONG* pcursor, ULONG* pnext_seqno, REPL_UID first_update_id,
                         void** ppchunk, ULONG* pchunklen);
// Whether a chunk of len bytes (header room included) is well formed: 1, or a negative reason (traced by the
// caller). Chunks come from other hosts and from files.
int Stor_ra_check_chunk(const void* chunk, ULONG len);
// Restores a chunk's keys into the partition's database (made when missing): 1 when every key was taken,
// -1 when the chunk is malformed (traced; nothing restored) or a key cannot be restored. from_update 0 leaves
// keys that exist alone.
int Stor_RA_receive_chunk(STOR_STATE* pstor, const void* chunk, ULONG len, UCHAR from_update);
// A keyed read of a Redis-protocol client on the partition's database, under the store lock: the result of
// RaFinishCommand, or 0 (nothing run) when the store has no database and is not the partition's master.
int Stor_ra_run_read(STOR_STATE* pstor, RaClient* c);
// The partition's database with the store lock held, for a database switch of a client: when the store is
// in use, mastered here and has a database; else none and the lock is not held.
RaDb* Stor_ra_lock_master_store(STOR_MGT_STATE* pstormgt, ULONG partno);
int Stor_ra_unlock_master_store(STOR_MGT_STATE* pstormgt, ULONG partno);
// Blocked connection clients of a partition mastered here, released when the partition goes.
void Stor_ra_track_blocked_master_client(STOR_STATE* pstor, RaClient* c);
void Stor_ra_untrack_master_client(STOR_STATE* pstor, RaClient* c);
// Releases every blocked client of the store: connection clients are unblocked (reset 1 with their
// time-out reply, 0 to run their command again), replica-side clients are freed.
void Stor_ra_cleanup_blocked_clients(STOR_STATE* pstor, UCHAR reset);
// Ends a replica-side client (one without connection state); unblock releases it first. requeue: the client
// timed out on a thread that cannot take its store's lock; replica-side clients are ended by their master,
// in the partition's order, so such a client is left as it is.
void Stor_ra_free_replica_client(RaClient* c, UCHAR requeue, UCHAR unblock);
// The slot-0 timer's part: time-outs of blocked clients.
void Stor_ra_timer(STOR_MGT_STATE* pstormgt);

// ---- the store operations
// ------------------------------------------------------------------------------------------------------
// What the request service runs on a partition's store, at the master and at every replica. Results: the
// store's convention (stor_hdr.h), positive on success. A descriptor handed in belongs to the caller until
// an operation stores it; the store then holds one reference of its own.

// Enters a new object (status STOR_OBJ_ALLOC); 1, or the lock ticket when the create also locks.
int Stor_store_obj(STOR_STATE* pstor, REPL_UID update_id, STOR_OBJDSC* pdsc, ULONG lock_tkt);
// Updates, puts (create_obj 1: create when missing), metadata-only updates and queue appends. mode 0 a
// request at the partition's master, 1 the same request applied at a replica (no remote-store replication,
// no dependency expiry), 2 an object of a state transfer (no memory gate, no request flags).
// 1 updated in place, 2 created, 3 replaced, 4 takeover; ppold: the stored object of a takeover.
#define STOR_UPD_MODE_LOCAL 0u
#define STOR_UPD_MODE_REPL 1u
#define STOR_UPD_MODE_STATE 2u
int Stor_update_obj(STOR_STATE* pstor, REPL_UID update_id, UCHAR create_obj, STOR_OBJDSC* pdsc,
                    ULONG lock_tkt, UCHAR mode, STOR_OBJDSC** ppold);
// Reads at the master: the stored object (Stor_read_obj, one more reference) or a copy fit to send
// (Stor_read_obj_copy); none for an optimized read of the current version. 1, the lock ticket of a
// locking read, or 5; with -214 *ppdsc carries the remote-store selector word.
int Stor_read_obj(STOR_STATE* pstor, ULONG lock_tkt, ULONG lock_owner, UCHAR optimize, ULONG flags,
                  REPL_UID update_id, VESK_OBJKEY key, STOR_OBJDSC** ppdsc, ULONG* pdsc_len,
                  UCHAR* pskip_touch, const char* pname);
int Stor_read_obj_copy(STOR_STATE* pstor, ULONG lock_tkt, ULONG lock_owner, UCHAR optimize, ULONG flags,
                       REPL_UID update_id, VESK_OBJKEY key, STOR_OBJDSC** ppdsc, ULONG* pdsc_len,
                       UCHAR* pskip_touch, const char* pname);
// The renewal every successful read makes of the stored object (st_slock held); *pret the read's result,
// *pskip_touch 0 when the replicas must be touched.
void Stor_complete_read(STOR_STATE* pstor, STOR_OBJDSC* pdsc, STOR_OBJHDR* phdr, ULONG lock_tkt,
                        ULONG lock_owner, ULONG flags, UCHAR no_stats, UCHAR* pskip_touch, ULONG* pret);
// The same renewal at a replica, or for a touch request: 1, -203 or -202.
int Stor_touch_obj(STOR_STATE* pstor, ULONG lock_tkt, ULONG lock_owner, ULONG flags, const char* pname,
                   VESK_OBJKEY key);
// Removes an object: 1, -203, -202, -209, -210, or the failure to make an erase-behind companion.
int Stor_remove_obj(STOR_STATE* pstor, REPL_UID update_id, ULONG version, ULONG lock_tkt, UCHAR is_repl,
                    ULONG flags, VESK_OBJKEY key, VESK_OBJKEY parent, ULONG rem_tag);
// Records a dependent in its parent's dependency record: 1, or -201.
int Stor_depend_add(STOR_STATE* pstor, REPL_UID update_id, const VESK_OBJKEY* pkey,
                    const VESK_OBJKEY* pchild);
// Builds a log-queue object from a create request (its data the first item): 1, -201 or -204.
int Stor_logq_create(STOR_STATE* pstor, STOR_OBJDSC* pdsc, STOR_OBJDSC** ppdsc_new);
// Enters an object into the query hash index, or moves the entry of the object it replaces: 1, -204 or -211.
int Stor_qhash_enter(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc_old, STOR_OBJDSC* pdsc_new);

// ---- state transfer and release
// -----------------------------------------------------------------------------------------------
// Records a received state object (its access_id its place in the sender's LRU order); true when it
// completes the transfer.
BOOLEAN Stor_state_recv_setup(STOR_STATE* pstor, STOR_OBJDSC* pdsc, ULONG upd_index, ULONG num_objs,
                              UCHAR use_tpool);
// Ends the reception: the received objects become stored in the sender's order (done) or are given up.
REPL_UID Stor_state_recv_cleanup(STOR_STATE* pstor, UCHAR done);
// The sending end: numbers the objects of the LRU queue from its front (least recently used first) in their
// access_id and returns their count.
ULONG Stor_state_send_prepare(STOR_STATE* pstor);
// The next object of a stream (0 or 1) as a copy ready to be sent (status STOR_COPY, one reference, its
// access_id its LRU number): with first the stream's first object in update order, else its next object with
// update id not before from_uid (-6: after the last one the stream returned). Null when there is none;
// *plast is set when the copy is the store's last object; *ptimer receives its timer information (bits 0..7
// the queue index 0..21, 22 none or 23 expired, 8..31 the remaining whole seconds or the expiration code;
// bits 32..63 the same for its back-store companion, 0xFFFF without one). The copy's own header carries
// what the timer information and the ticket leave out: its lock owner in the partition header's reserved
// word and the sub-second part of its timers in its request word (STOR_XFER_TICKS_*). Its lock ticket has
// request type 1 when the object is locked, 3 when not.
// No copy when memory for it cannot be had: null with *plast set to STOR_COPY_LOW_MEM (the walk is over; the
// caller fails the transfer).
#define STOR_COPY_LOW_MEM 2
STOR_OBJDSC* Stor_get_next_obj_copy(STOR_STATE* pstor, ULONG stream, UCHAR first, REPL_UID from_uid,
                                    UCHAR* plast, ULONGLONG* ptimer);
STOR_OBJDSC* Stor_get_last_copied_obj(STOR_STATE* pstor, ULONG stream);
void Stor_set_last_copied_obj(STOR_STATE* pstor, STOR_OBJDSC* pdsc, ULONG stream);
// Gives a received state object its timers back from the timer information and the sub-second word its
// header carried (0 when the sender sent none): on the same queue, due on the same tick as at the sender.
// 1 when the object (or its companion) arrived expired and waits on the expired queue, else 0.
int Stor_apply_state_timer(STOR_STATE* pstor, STOR_OBJDSC* pdsc, ULONGLONG timer, ULONG ticks);
// A streamed transfer (objects stored as they arrive): notes a stored object's place in the sender's LRU
// order (its LRU number at the sender's numbering), and at the end puts the noted objects that are still
// stored at the front of the LRU queue in that order, before those that changed since the numbering.
void Stor_state_recv_note_lru(STOR_STATE* pstor, STOR_OBJDSC* pdsc, ULONG lru_no);
void Stor_state_recv_lru_order(STOR_STATE* pstor);
// Empties and deactivates the store of a partition this host no longer holds.
void Stor_free_store(STOR_STATE* pstor);

// ---- manager settings, memory limits, lookups and events
// ---------------------------------------------------------------------------------
void Stor_mgt_use_old_header(STOR_MGT_STATE* pstormgt, UCHAR on);
void Stor_mgt_use_lornopt(STOR_MGT_STATE* pstormgt, UCHAR on);
void Stor_mgt_ignore_key_appid(STOR_MGT_STATE* pstormgt, UCHAR on);
// The query index mode, 0 to 2 (stor_qmode.cpp).
void Stor_mgt_set_query_index_mode(STOR_MGT_STATE* pstormgt, UCHAR mode);
void Stor_mgt_use_repl_acks(STOR_MGT_STATE* pstormgt, UCHAR on);
void Stor_mgt_set_svrsmi_appids(STOR_MGT_STATE* pstormgt, ULONG logq_appid, ULONG msgq_appid);
void Stor_mgt_set_ra_appid(STOR_MGT_STATE* pstormgt, ULONG ra_appid);
void Stor_update_lcl_lorn_name_hash(STOR_MGT_STATE* pstormgt, ULONG hash);
void Stor_update_maxmem(STOR_MGT_STATE* pstormgt, ULONGLONG phys_mem, ULONGLONG buf_mem);
void Stor_check_free_memblock(STOR_MGT_STATE* pstormgt);
// ---- shared-memory result segments (stor_mmf.cpp)
// The client a segment was made for: its user (as the kernel knows its connection) and its process.
struct STOR_MMF_OWNER {
    ULONG uid = 0xFFFFFFFFu;
    LONG pid = -1;
};
#define STOR_MMFDESCR_CODE 0xA5A50811u
#define STOR_APPID_MMF 0x30000006u
typedef struct STOR_MMFDESCR {
    LINK link; // a bucket of its slot, or the slot's free queue
    ULONG code;
    ULONG slri;
    SYS_MMF_HANDLE hdl;
    UCHAR in_use;
    STOR_MMF_OWNER owner;
} STOR_MMFDESCR;
STOR_MMFDESCR* Stor_mmfdescr_lookup(STOR_MGT_STATE* pstormgt, ULONGLONG id0, ULONGLONG id1);
// A new segment of size bytes, mapped, for owner; none when it cannot be made.
STOR_MMFDESCR* Stor_mmfdescr_create(STOR_MGT_STATE* pstormgt, ULONG size, const STOR_MMF_OWNER& owner);
void Stor_free_mmfdescr(STOR_MGT_STATE* pstormgt, STOR_MMFDESCR* pmd);
// Releases the segment of the two ids for its owner: 1, -1 when there is none, -2 when who is not its owner
// (nothing happens).
int Stor_free_mmf(STOR_MGT_STATE* pstormgt, ULONGLONG id0, ULONGLONG id1, const STOR_MMF_OWNER& who);
// Every segment of the manager, at its end.
void Stor_mmf_release_all(STOR_MGT_STATE* pstormgt);
// A stored object and its length without a reference: 1, or -201.
int Stor_lookup_obj(STOR_STATE* pstor, STOR_OBJDSC** ppdsc, ULONG* plen, const VESK_OBJKEY* pkey);
// Runs a callback over an object's data under the store lock: its result, or -203.
typedef int (*STOR_EVAL_CB)(void* pres, ULONG* pres_len, const void* pdata, ULONG data_len,
                            const void* pparams, ULONG params_len);
int Stor_eval_object(STOR_STATE* pstor, STOR_EVAL_CB cb, void* pres, ULONG* pres_len, const void* pparams,
                     ULONG params_len, const VESK_OBJKEY* pkey);
// Answers an event request in its buffer (stor_hdr.h): 1, 5 when events were lost, -201, -203.
int Stor_get_events(STOR_STATE* pstor, void* pbuf, ULONG buf_len, ULONG* pflags);
int Stor_set_mst_name(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc, ULONG rem_index);
void Stor_set_rem_notify(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc, const char* pname, ULONG len);

// ---- the timer thread's controls
// ---------------------------------------------------------------------------------------------------
void Store_enable_ra_timeouts(STOR_MGT_STATE* pstormgt);
void Stor_mgt_set_sim_state(STOR_MGT_STATE* pstormgt, UCHAR sim_state);
// Lets the timer thread run one tick of every slot in simulation mode; 0 when there are no slots, else 1.
int Stor_mgt_signal_sim_interval(STOR_MGT_STATE* pstormgt);

// stor_int: what the files of the object store share and the store's tests may reach: structure checks, the
// clock the timer thread runs on, counter helpers, the key's slot, the event helper, byte access to an object
// block that may lie in received frames, and the timer wheel's tick.
#pragma once

#include "store/stor.h"

// ---- checks
// ----------------------------------------------------------------------------------------------------
#define STOR_CHECK_MGT(p) SYS_ASSERT((p) != nullptr && (p)->code == STOR_MGT_STATE_CODE)
#define STOR_CHECK_STORE(p) SYS_ASSERT((p) != nullptr && (p)->code == STOR_STATE_CODE)
#define STOR_CHECK_DSC(p) SYS_ASSERT((p) != nullptr && (p)->code == STOR_OBJDSC_CODE)
#define STOR_CHECK_SLRES(p) SYS_ASSERT((p) != nullptr && (p)->code == STOR_SLRES_CODE)

// ---- clock
// ---------------------------------------------------------------------------------------------------------
// What the store asks of time. The manager's timer thread takes its 100 ms ticks from wait_tick (called with
// slot 0, which carries the pacing), which returns when the next tick of every slot is due; time_secs is the
// wall clock (block release times, creation times). Tests put in a clock of their own before Stor_mgt_init
// starts the timer thread.
struct STOR_CLOCK {
    ULONG (*time_secs)();
    void (*wait_tick)(STOR_SLRES* pslr);
};
extern const STOR_CLOCK stor_wall_clock;
extern const STOR_CLOCK* stor_clock;

// ---- counters
// --------------------------------------------------------------------------------------------------------
inline void stor_add_u64(volatile ULONGLONG* p, LONGLONG delta) {
    Sys_atomic_add_ulonglong(p, static_cast<ULONGLONG>(delta));
}
inline void stor_add_u32(volatile ULONG* p, LONG delta) {
    Sys_atomic_add_ulong(p, static_cast<ULONG>(delta));
}

// ---- keys
// ------------------------------------------------------------------------------------------------------------
inline bool stor_is_user_appid(ULONG app_id) {
    return app_id < STOR_APPID_SYSTEM;
}
inline ULONG stor_key_slot(STOR_MGT_STATE* pstormgt, const VESK_OBJKEY* pkey) {
    return Stor_get_partno(pkey) % pstormgt->nslr;
}
inline STOR_SLRES* stor_slot(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc) {
    SYS_ASSERT(pdsc->slri < pstormgt->nslr);
    return &pstormgt->pslres[pdsc->slri];
}
// The whole ticks by which a slot's timer thread is behind the monotonic clock (0 while it is paced by
// anything but the clock); slot lock held. An object armed meanwhile is due that much later on its queue.
ULONG stor_timer_lag_ticks(const STOR_SLRES* s);
// The same key in another application space (top four bits).
inline VESK_OBJKEY stor_key_in_space(const VESK_OBJKEY& key, ULONG space) {
    VESK_OBJKEY k = key;
    k.app_id = (k.app_id & MGTI_MAX_APP_ID) | space;
    return k;
}
inline bool stor_store_valid(STOR_STATE* pstor) {
    return pstor != nullptr && pstor->code == STOR_STATE_CODE && pstor->in_use;
}

// ---- events
// ----------------------------------------------------------------------------------------------------------
// Raises one store event through the manager's callback; null keys stand for all-zero keys.
void stor_raise_event(STOR_MGT_STATE* pstormgt, ULONG code, ULONG subcode, STOR_STATE* pstor, ULONG value,
                      const VESK_OBJKEY* pkey, const VESK_OBJKEY* pkey2);

// ---- memory
// Tests set it to make that many object allocations fail, to reach the store's low-memory answers.
extern int stor_fail_allocs;
// Tests set it to n to make the nth block of rarely used parts asked for from then on (1: the next) fail.
extern int stor_fail_xt_at;
// ----------------------------------------------------------------------------------------------------------
// Counts bytes an object gained outside the allocators (a frame added to a record); the memory thresholds
// crossed come back as notices (bits 1 << STOR_EVT) to raise once no lock is held.
ULONG stor_mem_grown(STOR_MGT_STATE* pstormgt, ULONG bytes);
// The same for bytes given back outside the allocators (a frame freed from a record), and the notices due
// after the allocators changed what is counted (a block resized).
ULONG stor_mem_shrunk(STOR_MGT_STATE* pstormgt, ULONG bytes);
ULONG stor_mem_notices(STOR_MGT_STATE* pstormgt);
void stor_raise_notices(STOR_MGT_STATE* pstormgt, ULONG mask);

// ---- object bytes
// ----------------------------------------------------------------------------------------------------- Reads
// or writes len bytes at offset off of an object block, whether the block is the store's own (contiguous) or
// a received message kept in its frames.
void stor_obj_read(STOR_OBJDSC* pdsc, ULONG off, void* pbuf, ULONG len);
void stor_obj_write(STOR_OBJDSC* pdsc, ULONG off, const void* pbuf, ULONG len);
// Copies len bytes from one block to another, moves len bytes of a block to a lower offset (the ranges may
// overlap), zeroes len bytes; each block contiguous or in frames.
void stor_obj_copy(STOR_OBJDSC* pdst, ULONG dst_off, STOR_OBJDSC* psrc, ULONG src_off, ULONG len);
void stor_obj_move_down(STOR_OBJDSC* pdsc, ULONG dst_off, ULONG src_off, ULONG len);
void stor_obj_zero(STOR_OBJDSC* pdsc, ULONG off, ULONG len);
// Data bytes of an object: its length without header, index block, properties and inline key string.
inline ULONG stor_obj_data_len(STOR_OBJDSC* pdsc) {
    const STOR_OBJHDR* phdr = pdsc->phdr;
    ULONGLONG fixed = ULONGLONG(Stor_hdr_len(phdr)) + phdr->prop_len + phdr->il_kstr_len;
    SYS_ASSERT(fixed <= pdsc->obj_len);
    return ULONG(pdsc->obj_len - fixed);
}

// ---- shared steps of the access paths
// ----------------------------------------------------------------------------------- Final release of a
// descriptor without references (object block, separate blocks, descriptor).
void stor_final_release(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc);
// Moves the store's cursors off a descriptor that leaves updq (query and clear cursors to the next object).
void stor_cursors_skip(STOR_STATE* pstor, STOR_OBJDSC* pdsc);
// Takes a stored object out of its store (queues, cursors, counters, key hash, query index, timer, lock);
// it becomes a zombie on its slot's object queue, the store's reference still held. st_slock held.
void stor_take_out(STOR_STATE* pstor, STOR_OBJDSC* pdsc);
// Takes a stored object off the update and LRU queues, moving the streams and cursors that name it.
void stor_leave_queues(STOR_STATE* pstor, STOR_OBJDSC* pdsc);
// Clears the descriptor's entry in a running state transfer's list.
void stor_clear_access_entry(STOR_STATE* pstor, STOR_OBJDSC* pdsc);
// Releases the companions an object holds when its last reference goes.
void stor_release_companions(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc, bool master);
// Restarts a finite sliding timeout with the header's timeout.
void stor_restart_sliding(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc);

// ---- timer wheel
// ---------------------------------------------------------------------------------------------------------
// One 100 ms tick of a slot: the 22 timer queues, expirations and their notification, the periodic walk of
// the expired queue and the slot's lock epochs. The timer thread runs it for every slot after each
// wait_tick.
void Stor_slot_tick(STOR_SLRES* pslr);

// ---- descriptors from their links
// ---------------------------------------------------------------------------------
#define STOR_DSC_OF(plink, member)                                                                           \
    reinterpret_cast<STOR_OBJDSC*>(reinterpret_cast<char*>(plink) - offsetof(STOR_OBJDSC, member))

// ---- a descriptor's rarely used parts
// ---------------------------------------------------------------------------------
// Clears one of them; a descriptor without a block of its own has nothing to clear.
template <class T> inline void stor_xt_clear(STOR_OBJDSC* pdsc, T STOR_OBJDSC_XT::*part) {
    if (STOR_OBJDSC_XT* xt = Stor_objdsc_xt_if(pdsc))
        xt->*part = T{};
}

// ---- Redis-protocol support library
// -------------------------------------------------------------------------------- Remembers the manager for
// the key-change callback and installs the callback in the library.
void Stor_ra_install(STOR_MGT_STATE* pstormgt);

// ---- companions
// ------------------------------------------------------------------------------------------------------
// Frees the object's read-through touch companion (timer off, links cut, its reference dropped).
void Stor_free_rdtch(STOR_STATE* pstor, STOR_OBJDSC* pdsc);
// The timer thread's part when a polling or read-through touch companion ran out (no lock held): the poll
// of a proxy's master store, the touch queued for remote stores.
void stor_poll_companion_ran_out(STOR_MGT_STATE* pstormgt, STOR_STATE* pstor, const VESK_OBJKEY* pkey);

// ---- the update queue
// ------------------------------------------------------------------------------------------------------
// Moves a stored object to the tail of its store's update queue with a new update id (streams and cursors
// moved off it first); st_slock held.
void stor_updq_to_tail(STOR_STATE* pstor, STOR_OBJDSC* pdsc, REPL_UID update_id);

// ---- the store operations' shared steps
// ----------------------------------------------------------------------------------------
inline ULONG stor_now() {
    return stor_clock->time_secs();
}
#define STOR_MD_CREATE_TM 0 // md_value index of the creation time
#define STOR_MD_UPDATE_TM 1 // ... and of the update time

// Client-controlled words checked where a request reaches the store: a lock ticket of a known form, a
// timeout the wheel can hold.
inline bool stor_tkt_form_ok(ULONG tkt) {
    return PART_TKT_IS_VALID(tkt);
}
inline bool stor_tout_ok(ULONG timeout) {
    return STOR_TOUT_PARM_TO_SECS(timeout) <= STOR_DEF_MAX_TIMEOUT;
}
// The data length a user object counts in user_mem, and whether it is counted as a user object.
inline bool stor_counts_as_user(const STOR_OBJHDR* phdr) {
    return stor_is_user_appid(phdr->key.app_id) && !(phdr->obj_flags & STOR_OBJFLAGS_DATASET);
}
// The creation tag of a notify object: the local store's name hash folded into the high half, the update
// id's low half below.
ULONG stor_creation_tag(STOR_MGT_STATE* pstormgt, REPL_UID update_id);

// A new object (a create, or an update that creates), while st_slock is held. The steps after the key hash:
// the object made from a queue request, its remote-store role, its companions, its query-index entry, and
// then, once nothing can fail any more, its entry into the store. A step that fails leaves the store as it
// was (stor_new_abandon), the request's descriptor with its caller.
struct STOR_NEWOBJ {
    STOR_STATE* pstor;
    STOR_MGT_STATE* m;
    STOR_OBJDSC* preq; // the request's descriptor
    STOR_OBJDSC* pdsc; // what is stored: preq, or the queue object made from it
    REPL_UID update_id;
    ULONG flags;          // the request flags word
    UCHAR mode;           // STOR_UPD_MODE_ of an update; 0 for a create
    bool from_update;     // the create path of Stor_update_obj (its traces)
    bool hashed;          // pdsc is in the key hash
    bool indexed;         // pdsc is in the query index
    bool replicate;       // the remote-store role lets it replicate
    STOR_OBJDSC* pexpire; // a companion expired after the store work
    ULONG exp_code;
};
int stor_new_queue_obj(STOR_NEWOBJ& n);
int stor_new_remote_role(STOR_NEWOBJ& n);
int stor_new_companions(STOR_NEWOBJ& n);
int stor_new_index(STOR_NEWOBJ& n);
void stor_new_abandon(STOR_NEWOBJ& n);
// Status, update and LRU queues, counters, times, the creation event and the store's reference.
void stor_new_enter(STOR_NEWOBJ& n, bool track_event);
// The object's timer and its counters.
void stor_arm_stored(STOR_STATE* pstor, STOR_OBJDSC* pdsc);
// Locks a new object for a lock ticket; its stored ticket.
ULONG stor_lock_new(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc, ULONG lock_tkt);
// The request flags of the backing store (pseudo, refresh-ahead now, write-behind now) and the remote
// replication of a new object.
void stor_new_finish(STOR_NEWOBJ& n);

// ---- remote stores (joined here by the remote-store replication)
// ----------------------------------------------------------------------------------------------------------
// Queues an object for the remote stores it replicates to (type 1 create, 2 update, 3 remove).
void Stor_repl_enq(STOR_OBJDSC* pdsc, ULONG type, ULONG subtype);

// ---- an update in progress (Stor_update_obj and its replacement step), st_slock held
// ----------------------------------------------------------------------------------------------------------
struct STOR_UPDREQ {
    STOR_STATE* pstor;
    STOR_MGT_STATE* m;
    STOR_OBJDSC* req; // the request's descriptor
    STOR_OBJDSC* old; // the stored object, none on the create path
    REPL_UID update_id;
    ULONG lock_tkt;
    ULONG flags; // the request flags word (none for a state-transfer object)
    UCHAR create_obj;
    UCHAR mode;
    bool was_replaced_space; // the app id came in the 0x70000000 space
    ULONG exp_slot[2];       // slots with expirations to deliver after the lock (STOR_NO_SLOT none)
    bool ra_cmd;             // a Redis-protocol command: run once its support object is stored
    bool ra_done;            // a Redis-protocol chunk: answered without storing
    void* ra_client;         // the command's client, at the partition's master
    ULONG merge_evt;         // a query merge completed here: the STOR_EVT to raise after the lock (0 none)
    STOR_MERGE_INFO merge_info;
    VESK_OBJKEY merge_key;
    bool signal_demote; // an accepted write from the other site goes back to it, which then yields
};
#define STOR_NO_SLOT 0xFFFFFFFFu
// Stores the request as a new object under its key (st_slock held): STOR_RET_OBJ_CREATED, or a refusal with
// nothing changed (-210 when the key is taken).
int stor_upd_store_new(STOR_UPDREQ& u, bool track_event);
// Query-results merges (stor_merge.cpp), st_slock held. A request that carries no results header of a query
// (or whose frames cannot take more) is refused; a merge onto the stored results object gives 1 or -201;
// the first results object, once stored, reports a completed merge.
bool stor_qry_request_ok(STOR_OBJDSC* req);
int stor_qry_merge(STOR_UPDREQ& u);
void stor_qry_first_stored(STOR_UPDREQ& u, STOR_OBJDSC* pdsc);
// Invocation contexts (stor_invmerge.cpp), st_slock held: a context merged into the results object (created
// empty when missing), or the results object's context released. 1, or a refusal with nothing changed.
int stor_inv_update(STOR_UPDREQ& u);
// Replaces the stored object by the request's (st_slock held): 3, or a refusal with nothing changed.
int stor_update_replace(STOR_UPDREQ& u);
// A polling proxy's companion starts its periodic polls (st_slock held); nothing when it has none or runs.
void stor_start_polling(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc);
// Remote-store roles of a stored object (stor_roles.cpp), st_slock held: 0 to go on with the update, else the
// answer. ppold receives the object of a takeover (with one more reference) when the caller asked for it.
int stor_upd_roles(STOR_UPDREQ& u, STOR_OBJDSC** ppold);
// The time a stored value was written: a replicated write carries its site's time (in the request word after
// the master store name); anything else is written now.
ULONG stor_upd_value_time(const STOR_UPDREQ& u);
// The hash by which two sites' claims on one object are settled: that of the store's name as an
// application name; 0 for no name.
ULONG Stor_remote_name_hash(const char* name);
// The lock a request's ticket asks of a stored object: checked first (1, -202, -201), applied after.
int stor_upd_lock_check(const STOR_UPDREQ& u, STOR_OBJDSC* pdsc);
void stor_upd_lock_apply(const STOR_UPDREQ& u, STOR_OBJDSC* pdsc);
// Whether an update without a ticket keeps the stored object's lock: as the partition's master decided, else
// as this copy holds it.
bool stor_upd_keeps_lock(const STOR_UPDREQ& u, const STOR_OBJDSC* pdsc);
// The ticket check of an update of the stored object u.old (1 or -202): for a ticket of the lock kind as the
// partition's master decided, else on this copy.
int stor_upd_ticket_check(const STOR_UPDREQ& u);
// The eight index specs of an object (inline, or its separate list): false when it has neither.
bool stor_get_specs(STOR_OBJDSC* pdsc, VESK_INDEX_SPEC* specs);
// Writes the eight specs (the object must have an inline block or a separate list).
void stor_put_specs(STOR_OBJDSC* pdsc, const VESK_INDEX_SPEC* specs);
// Gives an object without index block a separate list of eight empty specs (counted as memory); -204.
int stor_add_index_list(STOR_MGT_STATE* pstormgt, STOR_OBJDSC* pdsc);
// Remembers an object whose expiry was queued, so that its slot delivers it after the lock.
void stor_upd_expired(STOR_UPDREQ& u, STOR_OBJDSC* pdsc);

// ---- special reads (stor_special.cpp), st_slock held
// ----------------------------------------------------------------------------------------------------------
// A read that answers with an object built for the caller: metadata, queue items, properties, invocation
// context, key string (data-set reads are refused).
struct STOR_SPECIAL_RD {
    STOR_STATE* pstor;
    STOR_OBJDSC* pdsc; // the stored object
    STOR_OBJDSC* parg; // the argument object of a queue read, or none
    ULONG lock_tkt, lock_owner, flags;
    bool copy;  // Stor_read_obj_copy
    bool props; // the key named the properties space
    bool kstr;  // the key named the key-string space and found the object under its plain key
    UCHAR* pskip_touch;
};
// Data sets (stor_kdm.cpp), st_slock held: a chunk put (the request carries STOR_OBJFLAGS_DATASET) and its
// answer; a data-set read of chunk 0; the release of chunk 0's table.
int stor_kdm_put(STOR_UPDREQ& u);
int stor_kdm_read(const STOR_SPECIAL_RD& r, STOR_OBJDSC** ppdsc, ULONG* plen);
void stor_kdm_free(STOR_OBJDSC* pdsc);
// 0 when none applies (the read is a plain read), else its result with *ppdsc and *plen on success.
int stor_special_read(const STOR_SPECIAL_RD& r, STOR_OBJDSC** ppdsc, ULONG* plen);
// Tests set it to act while a query searches: called for every candidate with its store's lock held.
extern void (*stor_qry_visit_hook)(STOR_STATE* pstor);
// The per-partition query read: the keys of the key's application in this store (no store lock held).
int stor_part_query_read(STOR_STATE* pstor, const VESK_OBJKEY& key, STOR_OBJDSC** ppdsc, ULONG* plen);

// ---- dependency records
// ----------------------------------------------------------------------------------------------------------
// Message offset of child slot j of frame k of a dependency record (frame 0 after the header, the index
// block and STOR_DEPHDR; a further frame from the start of its data).
ULONG stor_dep_slot_off(ULONG k, ULONG j);
// Slots of frame k in a record of count slots in use, and the frames they take.
inline ULONG stor_dep_frame_slots(ULONG k) {
    return k == 0 ? STOR_DEP_NFIRST : STOR_DEP_NNEXT;
}

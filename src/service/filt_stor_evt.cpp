// filt_stor_evt: the object store's events at this host. The callback runs on the store thread that raises
// the event (a slot's timer thread or the thread of a store operation) and never does the work itself: an
// expiry is offered to the application's event connection, asked for again later, or handed to the expire
// handlers and the object remover; memory thresholds are reported; a removed child is taken out of its
// parent's dependency object at the parent's master; thresholds that need the host's management go to its
// callback. The service lock is held only from the application lookup to the hand-off of an expiry.
#include <cstring>
#include <mutex>
#include <set>
#include <string>

// The service's headers first: the client protocol's constants must precede the partition layer's macros.
#include "service/filt_expire.h"
#include "service/filt_invoke.h"

#include "partition/part.h"

namespace {

constexpr ULONG kSiteStorEvt = 703, kSiteUnlinkParent = 711;
constexpr ULONG kMaxUnhandled = 15; // offers an application may leave unanswered before it loses them
constexpr ULONG kAppSpaceAlt = 0x80000000u;
constexpr ULONG kMaxQueuedOffers = 4096; // events waiting on one event connection at most

void set_call_site(ULONG site) {
    const uintptr_t role = Thread_datap3_get();
    if (role < SYS_MAX_ROLES)
        sys_last_call[role] = site;
}

// Whether this host masters the partition of the store that raised the event.
bool is_master(STOR_STATE* pstor) {
    auto* ppd = pstor != nullptr ? static_cast<PART_PDESCR*>(pstor->cookie) : nullptr;
    SYS_ASSERT_TEXT(ppd != nullptr, "ppd != NULL");
    return ppd->master != 0;
}

// An event descriptor for an object of the store's partition, with the service lock held.
FILT_EDESCR* object_event(FILT_STATE* pfilt, const VESK_OBJKEY& key, STOR_STATE* pstor, ULONG ev_code,
                          FILT_ADESCR* pad) {
    FILT_EDESCR* ped = Filt_alloc_edescr(pfilt);
    SYS_ASSERT(ped != nullptr);
    ped->key = key;
    ped->partno = pstor->store_id;
    ped->ev_code = ev_code;
    ped->pad = pad;
    return ped;
}

// ---- expiry
// -------------------------------------------------------------------------------------------------

bool backing_store_code(ULONG subcode) {
    return subcode == STOR_EXP_REFRESHA || subcode == STOR_EXP_WRITEBEH || subcode == STOR_EXP_ERASEBEH;
}

// The offer of an expiry to the application's client; true when it was handed to the client's event
// queue. *ptries: how many offers the expiry gets.
bool offer_to_client(FILT_STATE* pfilt, FILT_ADESCR* pad, const VESK_OBJKEY& key, STOR_STATE* pstor,
                     ULONG subcode, ULONG value, ULONG* ptries) {
    if (pad == nullptr)
        return false;
    if (pad->unhandled_events > kMaxUnhandled) {
        // A client that never answered an event as handled loses its offers: its objects go at once.
        if (!pad->events_handled)
            *ptries = 1;
        return false;
    }
    if (value >= *ptries || pad->pblockq[0] == nullptr)
        return false;
    // A client that stops polling holds no more than this many offers: later expiries go on without it.
    if (__atomic_load_n(&pad->pblockq[0]->q.count, __ATOMIC_RELAXED) >= kMaxQueuedOffers)
        return false;
    Blockq_enq(pad->pblockq[0], &object_event(pfilt, key, pstor, subcode, pad)->link);
    return true;
}

void expired(FILT_STATE* pfilt, ULONG code, ULONG subcode, STOR_STATE* pstor, ULONG value,
             const VESK_OBJKEY& key, const VESK_OBJKEY& key2) {
    SYS_ASSERT(subcode >= STOR_EXP_TIMEOUT && subcode <= STOR_EXP_MAX);
    Sys_trace(6, "Filt_stor_evt_cb: app id %d key %d expired; key2 %d code %d subcode %d count %d\n",
              static_cast<int>(key.app_id), static_cast<int>(key.obj_id.u32_comp[0]),
              static_cast<int>(key2.obj_id.u32_comp[0]), static_cast<int>(code), static_cast<int>(subcode),
              static_cast<int>(value));
    if (!is_master(pstor))
        return;
    if (subcode == STOR_EXP_PROXY) {
        Filt_remove_by_key(pfilt, STOR_RM_PROXY, nullptr, &key);
        return;
    }
    const ULONG space = key.app_id & FILT_APPID_SPACE_MASK;
    ULONG app_id = key.app_id;
    if (space == STOR_APPID_SPACE_BACKSTORE || space == kAppSpaceAlt) {
        if (!backing_store_code(subcode)) {
            // The store's companions in these spaces expire with backing-store codes only. An object that
            // expires here by its own timeout is not one of them (a client's, written before keys were
            // checked where requests enter, or one a state transfer brought): it is removed, as an expired
            // object nobody is offered, and the host carries on.
            Sys_trace(0, "Tr [fil-scb 1] %d %x\n", static_cast<int>(subcode), key.app_id);
            Filt_enq_expire(pfilt, &key, nullptr);
            return;
        }
        app_id &= MGTI_MAX_APP_ID;
    }
    Spinlock_enter(&pfilt->slock);
    FILT_ADESCR* pad = Filt_adescr_lookup(pfilt, app_id, 0);
    if (space == STOR_APPID_SPACE_DEPEND) {
        Sys_trace(6, "Filt_stor_evt_cb: enqueue to remove dependency obj\n");
        Blockq_enq(&pfilt->remover_blockq, &object_event(pfilt, key, pstor, FILT_EV_EXPIRED, nullptr)->link);
        Spinlock_exit(&pfilt->slock);
        return;
    }
    ULONG tries = pfilt->maxevtries;
    if (offer_to_client(pfilt, pad, key, pstor, subcode, value, &tries)) {
        Spinlock_exit(&pfilt->slock);
        return;
    }
    if (value + 1 < tries) {
        Spinlock_exit(&pfilt->slock);
        Stor_reexpire_by_key(pstor, &key);
        return;
    }
    // A backing-store companion nobody took is only taken off the expired queue. The store names a key as
    // key2 when a dependency record exists under it, which for a companion is its object's: a write-behind
    // parent's companion is still not the parent, and its dependents stay.
    if (space == STOR_APPID_SPACE_BACKSTORE) {
        Spinlock_exit(&pfilt->slock);
        Stor_deq_expiredq_by_key(pstor, &key);
        return;
    }
    // The store names the object itself as key2 when it has dependents.
    if (VESK_OBJKEY_IS_EQ(key2, key)) {
        Blockq_enq(&pfilt->remover_blockq, &object_event(pfilt, key, pstor, FILT_EV_EXPIRED, nullptr)->link);
        Spinlock_exit(&pfilt->slock);
        return;
    }
    Spinlock_exit(&pfilt->slock);
    Sys_trace(6, "Filt_stor_evt_cb: is master host; remove object\n");
    Filt_enq_expire(pfilt, &key, nullptr);
}

// ---- a removed child's parent ----------------------------------------------------------------------------

// Takes the child out of the parent's dependency object at the parent's master; nobody waits for it.
void unlink_parent(FILT_STATE* pfilt, const VESK_OBJKEY& child, const VESK_OBJKEY& parent) {
    set_call_site(kSiteUnlinkParent);
    Sys_trace(6, "Filt_unlink_parent: start for key %d\n", static_cast<int>(child.obj_id.u32_comp[0]));
    SYS_ASSERT(!VESK_OBJKEY_IS_NULL(child) && !VESK_OBJKEY_IS_NULL(parent));
    Sys_trace(6, "Filt_unlink_parent: key %d; remove dep to parent %d\n",
              static_cast<int>(child.obj_id.u32_comp[0]), static_cast<int>(parent.obj_id.u32_comp[0]));
    FILT_REQ* preq = Filt_alloc_req(pfilt, FILT_DEPEND_REQ, &parent);
    STOR_OBJHDR& h = preq->req_hdr.hdr;
    h.timeout = FILT_DEPEND_REM;
    h.parent[0] = child;
    h.part_hdr.lock_tkt.ulong_val = 0;
    h.part_hdr.value = 0;
    h.part_hdr.req_id = 0;
    preq->ref_count += 1;
    SYS_ASSERT(pfilt->access_fn != nullptr);
    const VESK_OBJKEY dkey = Filt_dep_key(parent);
    const int rc =
        pfilt->access_fn(pfilt->ppart, Stor_get_partno(&dkey), 0, 1, 0, 0, &h.part_hdr, FILT_REQ_HDR_LEN);
    SYS_ASSERT_TEXT(rc == 1, "ret == 1");
}

void parent_unlink(FILT_STATE* pfilt, ULONG, ULONG, STOR_STATE* pstor, ULONG, const VESK_OBJKEY& key,
                   const VESK_OBJKEY& key2) {
    if (!is_master(pstor))
        return;
    Sys_trace(6, "Filt_stor_evt_cb: key %d %d %d %d unlink parent at master\n",
              static_cast<int>(key.obj_id.u32_comp[0]), static_cast<int>(key.obj_id.u32_comp[1]),
              static_cast<int>(key.obj_id.u32_comp[2]), static_cast<int>(key.obj_id.u32_comp[3]));
    SYS_ASSERT(!VESK_OBJKEY_IS_NULL(key2));
    unlink_parent(pfilt, key, key2);
}

// ---- memory and management ------------------------------------------------------------------------------

void log_stats(FILT_STATE* pfilt) {
    Filt_log_stats(pfilt);
    if (pfilt->pstormgt != nullptr)
        Stor_mgt_log_stats(pfilt->pstormgt);
    Sys_log_stats();
}

void memory_high(FILT_STATE* pfilt, ULONG, ULONG, STOR_STATE*, ULONG, const VESK_OBJKEY&,
                 const VESK_OBJKEY&) {
    Sys_trace(0, "Temporarily disable user object creation due to high memory usage.\n");
    log_stats(pfilt);
    Sys_trace(0, "Freeing unused memory (%d)\n", Sys_free_mem());
}

void memory_low(FILT_STATE* pfilt, ULONG, ULONG, STOR_STATE*, ULONG, const VESK_OBJKEY&, const VESK_OBJKEY&) {
    Sys_trace(0, "Re-enable user object creation.\n");
    log_stats(pfilt);
}

// The management event each threshold event stands for.
ULONG mgt_code_of(ULONG code) {
    switch (code) {
    case STOR_EVT_LRU_START:
        return FILT_MGT_EVT_LRU_START;
    case STOR_EVT_LRU_STOP:
        return FILT_MGT_EVT_LRU_STOP;
    case STOR_EVT_REPL_SUSP_START:
        return FILT_MGT_EVT_REPL_SUSP_START;
    case STOR_EVT_REPL_SUSP_STOP:
        return FILT_MGT_EVT_REPL_SUSP_STOP;
    default:
        return FILT_MGT_EVT_TIMER_DELAY;
    }
}

void to_management(FILT_STATE* pfilt, ULONG code, ULONG, STOR_STATE*, ULONG, const VESK_OBJKEY&,
                   const VESK_OBJKEY&) {
    if (code != STOR_EVT_TIMER_DELAY)
        SYS_ASSERT_TEXT(pfilt->evt_cb_funcp != nullptr, "pfilt->evt_cb_funcp != NULL");
    if (pfilt->evt_cb_funcp == nullptr) {
        // Without a management (a host program of the tests) a late clock has nobody to restart the service.
        Sys_trace(0, "Tr [fil-scb 2] %d\n", static_cast<int>(code));
        return;
    }
    pfilt->evt_cb_funcp(pfilt->evt_cb_user, 0, mgt_code_of(code), 0, nullptr, 0);
}

// A query's merge is complete at the master of its results key: the requester (host, request id, waiter
// handle, in the first key) is signalled at once (9), or once its partial results have finished their own
// updates (11, through the operation invoker). Merge requests (10) belong to invocations.
STOR_QRY_SOURCE source_of(const VESK_OBJKEY& who) {
    return STOR_QRY_SOURCE{who.app_id, who.obj_id.u32_comp[0], who.obj_id.u64_comp[1]};
}

void merge_done(FILT_STATE* pfilt, ULONG, ULONG, STOR_STATE*, ULONG value, const VESK_OBJKEY& who,
                const VESK_OBJKEY&) {
    const STOR_QRY_SOURCE src = source_of(who);
    Sys_trace(6, "Filt_stor_evt_cb: merge done from h %s  param %d inst %llx\n", Sys_ipstr(src.host_id),
              (int)src.param, (unsigned long long)src.inst);
    if (src.host_id == 0) {
        Sys_trace(0, "Tr [fil-scb] %d\n", 0);
        return;
    }
    PART_USER_HDR h{};
    h.req_id = src.param;
    h.cookie = src.inst;
    h.result = static_cast<LONG>(value);
    int rc = Part_signal_host(static_cast<PART_STATE*>(pfilt->ppart), src.host_id, &h);
    if (rc != 1)
        Sys_trace(0, "Tr [fil-scb] %d\n", rc);
}

void large_merge_done(FILT_STATE* pfilt, ULONG, ULONG, STOR_STATE* pstor, ULONG, const VESK_OBJKEY& who,
                      const VESK_OBJKEY& results_key) {
    SYS_ASSERT(pstor != nullptr);
    Filt_await_merges(pfilt, pstor, source_of(who), results_key);
}

// A node of an invocation's host tree has all its contexts: its merge into its predecessor is the operation
// invoker's.
void invocation_merge(FILT_STATE* pfilt, ULONG, ULONG, STOR_STATE*, ULONG, const VESK_OBJKEY&,
                      const VESK_OBJKEY& node_key) {
    Filt_inv_node_done(pfilt, node_key);
}

// A proxy's poll is due: the object reader asks its remote store (value: the master version, subcode: the
// master store's index).
void remote_read_due(FILT_STATE* pfilt, ULONG code, ULONG subcode, STOR_STATE*, ULONG value,
                     const VESK_OBJKEY& key, const VESK_OBJKEY&) {
    Filt_reader_enq(pfilt, key, value, subcode, code == STOR_EVT_REM_POLL_VALID);
}

typedef void (*EVT_HANDLER)(FILT_STATE* pfilt, ULONG code, ULONG subcode, STOR_STATE* pstor, ULONG value,
                            const VESK_OBJKEY& key, const VESK_OBJKEY& key2);

// Handler of each STOR_EVT code; none marks a code the store never raises.
const EVT_HANDLER kHandlers[] = {
    nullptr,          // 0
    expired,          // 1 an object expired
    memory_high,      // 2 memory use reached the high limit
    memory_low,       // 3 ... fell below the low limit
    to_management,    // 4 LRU recycling threshold reached
    to_management,    // 5 ... cleared
    parent_unlink,    // 6 a removed object has a parent
    to_management,    // 7 replication-suspension threshold reached
    to_management,    // 8 ... cleared
    merge_done,       // 9 a merge is done
    invocation_merge, // 10 an invocation merge is requested
    large_merge_done, // 11 a merge with partial results is done
    remote_read_due,  // 12 a remote-store read is due
    nullptr,          // 13
    remote_read_due,  // 14 ... with a valid master version
    to_management,    // 15 the store's clock ran late
};

} // namespace

void Filt_absent(const char* call, const char* feature) {
    static std::mutex m;
    static std::set<std::string> reported;
    {
        std::lock_guard<std::mutex> g(m);
        if (!reported.insert(call).second)
            return;
    }
    Sys_trace(0, "Tr [fil-abs] %s: %s is not part of this build\n", call, feature);
}

int Filt_stor_evt_cb(void* user, ULONG code, ULONG subcode, STOR_STATE* pstor, ULONG value, VESK_OBJKEY key,
                     VESK_OBJKEY key2) {
    set_call_site(kSiteStorEvt);
    auto* pfilt = static_cast<FILT_STATE*>(user);
    SYS_ASSERT_TEXT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE,
                    "pfilt != NULL && pfilt->code == FILT_STATE_CODE");
    SYS_ASSERT_TEXT(pfilt->maxevtries <= FILT_MAX_EVENT_TRIES,
                    "pfilt->maxevtries <= MGTI_MAX_MAX_EVENT_TRIES");
    if (code >= sizeof kHandlers / sizeof kHandlers[0] || kHandlers[code] == nullptr)
        Sys_log_assert(__FILE__, __LINE__, "FALSE");
    kHandlers[code](pfilt, code, subcode, pstor, value, key, key2);
    return 0;
}

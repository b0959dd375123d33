// stor_update: Stor_update_obj, every modifying request but a plain create and a removal: data updates and
// puts (create when missing), metadata-only updates, updates that lock or unlock, appends to message and
// log queues. It runs at the master and at every replica of the partition (mode 0), for updates replicated
// from another site (mode 1) and once per object at the end of a state transfer (mode 2).
//
// The driver settles which path a request takes: a stored object is updated in place (metadata, queue
// append), replaced by the request's block (stor_replace.cpp), or, missing, created (the create steps of
// stor_create.cpp). Every refusal comes before the store changes, so that the store's state and the reply
// agree at every host that applies the request; the store's update id advances once the request passes its
// first checks, as it does for creates.
//
// Query-results merges go to stor_merge.cpp; region events are only recorded in the partition's event ring.
// Data-set chunk puts go to stor_kdm.cpp. Requests that carry work of other kinds reach their paths here and
// are refused as not supported: invocation results. The remote-store roles of stored objects (proxies, notify
// and pending masters, takeovers, writes from the other site) are settled in stor_roles.cpp.
#include "store/stor_ra.h"
#include "store/stor_repl.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr ULONG kTktStoredMask = 0x80FFFFFFu;
constexpr ULONG kObjFlagNoLookup = 0x8000u; // request obj_flags: create without lookup, no creation event

bool is_lock(ULONG t) {
    return PART_TKT_IS_LOCK_REQ(t);
}

// Paths of requests the store does not handle in this daemon: the request is refused before anything
// changes, never answered as done.
int not_supported(const char* what, ULONG app_id) {
    Sys_trace(6, "Stor_update: %s not supported; app id %x\n", what, app_id);
    return STOR_ERR_BAD_REQ;
}

// A region event: recorded in the partition's event ring, never stored. 3, or -201 for a partition that is
// not this store's or a kind that is no region event.
int region_event(STOR_UPDREQ& u) {
    const VESK_OBJKEY& k = u.req->phdr->key;
    const ULONG partno = k.obj_id.u32_comp[0], kind = k.obj_id.u32_comp[2];
    if (partno != u.pstor->store_id || (kind != 8 && kind != 16 && kind != 32)) {
        Sys_trace(0, "Region event update failed: partno %d actual store id %d type %d\n", (int)partno,
                  (int)u.pstor->store_id, (int)kind);
        return STOR_ERR_BAD_REQ;
    }
    Sys_trace(0, "Region event: event type %d NC app_id %d region app_id %d\n", (int)kind,
              (int)k.obj_id.u32_comp[1], (int)k.obj_id.u32_comp[3]);
    VESK_OBJKEY ek{};
    ek.app_id = k.obj_id.u32_comp[1];
    ek.obj_id.u32_comp[3] = k.obj_id.u32_comp[3];
    Stor_track_event(u.pstor, UCHAR(kind), 0, &ek);
    return STOR_RET_OBJ_UPDATED;
}

// Region events (recorded) and the partition's Redis-protocol objects (stor_ra_support.cpp): 0 to go on,
// else the answer.
int special_keys(STOR_UPDREQ& u) {
    STOR_OBJHDR* rh = u.req->phdr;
    ULONG app_id = rh->key.app_id;
    if (app_id == STOR_APPID_REGION_EVENT && !(rh->obj_flags & kObjFlagNoLookup))
        return region_event(u);
    if (u.m->ra_appid != STOR_APPID_UNSET && app_id == u.m->ra_appid)
        return stor_ra_update_special(u);
    return 0;
}

// The stored object, or the create path: 0 to go on (u.old set, or none for a create), else the answer.
int lookup(STOR_UPDREQ& u) {
    STOR_OBJHDR* rh = u.req->phdr;
    if (rh->obj_flags & kObjFlagNoLookup)
        return 0;
    STOR_OBJDSC* old = Stor_find_obj(u.pstor, &rh->key);
    if (old == nullptr)
        return u.create_obj ? 0 : STOR_ERR_NO_OBJ;
    if (old->phdr->obj_flags & STOR_OBJFLAGS_PLACEHOLDER) {
        if (!u.create_obj)
            return STOR_ERR_NO_OBJ;
        Stor_unstore_obj(u.pstor, old, u.mode == STOR_UPD_MODE_REPL ? 1 : 0);
        return 0;
    }
    if (rh->obj_flags & STOR_OBJFLAGS_DATASET)
        return STOR_ERR_BAD_REQ; // chunks take their own path (stor_kdm.cpp)
    if (old->phdr->obj_flags & STOR_OBJFLAGS_DATASET)
        return STOR_ERR_BAD_REQ; // a chunk changes only through data-set puts
    SYS_ASSERT(REPL_UID_LE(old->update_id, u.update_id));
    SYS_ASSERT(old->pstor == u.pstor);
    u.old = old;
    return 0;
}

// Proxies, notify and pending masters, role requests and writes from another site: settled by the rules of
// the object's remote-store role.
bool remote_roles(const STOR_UPDREQ& u) {
    const STOR_OBJHDR* oh = u.old->phdr;
    bool notify = (oh->obj_flags & STOR_OBJFLAGS_REM_NOTIFY) != 0;
    Sys_trace(6, "Stor_update: pold %x tkt %x is_notify_obj %d is_proxy %d allow_repl %d\n",
              (unsigned)(uintptr_t)u.old, u.lock_tkt, (int)notify, (int)oh->is_proxy, (int)oh->allow_repl);
    return (u.flags & STOR_UPD_REM_ROLES) || oh->is_proxy || (oh->obj_flags & STOR_OBJFLAGS_MST_PEND) ||
           notify || u.mode == STOR_UPD_MODE_REPL;
}

void queue_remote_update(const STOR_UPDREQ& u, STOR_OBJDSC* pdsc, ULONG subtype) {
    const STOR_OBJHDR* phdr = pdsc->phdr;
    if (phdr->allow_repl && !phdr->is_proxy && u.mode != STOR_UPD_MODE_REPL)
        Stor_repl_enq(pdsc, 2, subtype);
}

// A stored object's timer after an update in place: a sliding timeout restarts; an absolute one runs on,
// unless the request brings a new one with STOR_UPD_ABS_TOUT.
void restart_in_place(STOR_UPDREQ& u, STOR_OBJDSC* pdsc) {
    STOR_OBJHDR* phdr = pdsc->phdr;
    if (STOR_TOUT_IS_INFINITE(phdr->timeout))
        return;
    if (phdr->absolute_tout != STOR_TIMEOUT_ABSOLUTE) {
        stor_restart_sliding(u.m, pdsc);
        return;
    }
    ULONG rt = u.req->phdr->timeout;
    if (!(u.flags & STOR_UPD_ABS_TOUT) || STOR_TOUT_IS_INFINITE(rt))
        return;
    phdr->timeout = rt;
    Stor_timer_remove(u.m, pdsc);
    Stor_timer_insert(u.m, pdsc, STOR_DEF_NTIMERQ, 0);
    u.pstor->max_timeout = std::max(u.pstor->max_timeout, ULONG(STOR_TOUT_PARM_TO_SECS(rt)));
}

// Metadata-only update: the request's index specs replace the stored object's; the data stays.
int metadata_only(STOR_UPDREQ& u) {
    STOR_OBJDSC* old = u.old;
    int rc = stor_upd_lock_check(u, old);
    if (rc != 1)
        return rc;
    VESK_INDEX_SPEC req_specs[VESKLIB_DEF_MAX_INDEX];
    if (!stor_get_specs(u.req, req_specs))
        memset(req_specs, 0, sizeof req_specs);
    VESK_INDEX_SPEC specs[VESKLIB_DEF_MAX_INDEX];
    if (!stor_get_specs(old, specs)) {
        if ((rc = stor_add_index_list(u.m, old)) != 1)
            return rc;
        u.pstor->nmem += STOR_INDEX_BLOCK_LEN;
        SYS_ASSERT(stor_get_specs(old, specs));
    }
    for (ULONG i = 0; i < VESKLIB_DEF_MAX_INDEX; ++i) {
        if (req_specs[i].flags & VESK_INDEX_SPEC_FLAG_SET) {
            specs[i].flags |= VESK_INDEX_SPEC_FLAG_SET;
            specs[i].value = req_specs[i].value;
        } else {
            specs[i].flags &= USHORT(~VESK_INDEX_SPEC_FLAG_SET);
            specs[i].value = VESK_INDEX_VALUE{};
        }
    }
    stor_put_specs(old, specs);
    ULONG app_id = old->phdr->key.app_id;
    if (u.m->query_index_on && u.m->query_hash_do_index && Qhash_is_hashable_app_id(app_id) &&
        Qhash_qdsc_is_hashed(&old->qdsc) && old->qdsc.is_index &&
        Qhash_qdsc_update_metadata(&u.m->qhash, &old->qdsc, app_id, specs) != 1)
        Sys_trace(0, "Tr [sto-uo 8] %x\n", app_id);
    stor_upd_lock_apply(u, old);
    stor_updq_to_tail(u.pstor, old, u.update_id);
    restart_in_place(u, old);
    queue_remote_update(u, old, 2);
    return 1;
}

// Queue append: the request's data is the message or log item; the request's block is not stored.
int queue_append(STOR_UPDREQ& u) {
    STOR_OBJDSC* old = u.old;
    int rc = stor_upd_lock_check(u, old);
    if (rc != 1)
        return rc;
    ULONG app_id = old->phdr->key.app_id;
    if (u.m->logq_appid != STOR_APPID_UNSET && app_id == u.m->logq_appid)
        rc = Stor_logq_update(u.pstor, old, u.req);
    else if (u.m->msgq_appid != STOR_APPID_UNSET && app_id == u.m->msgq_appid)
        rc = Stor_msgq_update(u.pstor, old, u.req);
    else
        rc = STOR_ERR_BAD_REQ; // the object is no queue
    if (rc != 1)
        return rc;
    stor_upd_lock_apply(u, old);
    stor_updq_to_tail(u.pstor, old, u.update_id);
    stor_restart_sliding(u.m, old);
    queue_remote_update(u, old, 2);
    return STOR_RET_OBJ_UPDATED;
}

// Requests that only keep a proxy's refresh state.
constexpr ULONG kProxyStateFlags = STOR_UPD_SAVE_MST_VER | STOR_UPD_PEND_MST_REQ1 | STOR_UPD_PEND_MST_REQ2;
// The role flags a proxy's refresh from its remote store sends (the rest of the roles are not served).
constexpr ULONG kProxyRefreshFlags =
    kProxyStateFlags | STOR_UPD_REM_POLL_RESULT | STOR_UPD_PROXY_RESET | STOR_UPD_PROXY_LOCK;

// A local request to a stored proxy, the refresh of its data from the remote store that masters it: 0 to go
// on with the update of its data, else the answer (nothing changed but the proxy's refresh state).
int proxy_refresh(STOR_UPDREQ& u) {
    STOR_OBJHDR* oh = u.old->phdr;
    const STOR_OBJHDR* rh = u.req->phdr;
    const ULONG f = u.flags;
    if (f & STOR_UPD_SAVE_MST_VER) {
        Sys_trace(6, "Stor_update: request to save mst verno; verno %d\n", (int)rh->poll_value);
        if (!rh->mst_ver_valid)
            return STOR_ERR_BAD_REQ;
        oh->poll_value = rh->poll_value;
        oh->mst_ver_valid = 1;
        return 1;
    }
    if (f & (STOR_UPD_PEND_MST_REQ1 | STOR_UPD_PEND_MST_REQ2)) {
        oh->rem_refresh_pend = 0;
        oh->rem_sync_pend = 0;
        oh->rem_flag = (f & STOR_UPD_PEND_MST_REQ2) ? 2 : 0;
        return 1;
    }
    if ((oh->obj_flags & STOR_OBJFLAGS_REM_NOTIFY) && !(f & STOR_UPD_REM_POLL_RESULT))
        return STOR_ERR_NO_OBJ; // a notify proxy changes only through its master store
    oh->rem_flag = 0;
    if ((f & STOR_UPD_REM_POLL_RESULT) && !(f & STOR_UPD_PROXY_RESET) && !oh->rem_refresh_pend)
        return STOR_ERR_REM_ROLE; // a poll result nobody waits for
    return 0;
}

// The refreshed proxy, now stored: promoted to a local master under the client's lock, or still a proxy
// whose refresh (and, for a client's read, synchronisation) is over.
void proxy_refreshed(const STOR_UPDREQ& u) {
    STOR_OBJHDR* nh = u.req->phdr;
    nh->rem_refresh_pend = 0;
    if (u.flags & STOR_UPD_PROXY_RESET)
        nh->rem_sync_pend = 0;
    if (u.flags & STOR_UPD_PROXY_LOCK) {
        Sys_trace(6, "Stor_update: promote and lock proxy! uid %d mst_verno valid %d verno %d\n",
                  (int)u.update_id, (int)nh->mst_ver_valid, (int)nh->poll_value);
        nh->is_proxy = 0;
        nh->mst_index = STOR_NULL_REM_INDEX;
        memset(nh->mst_name, 0, sizeof nh->mst_name);
    }
}

// A stored proxy under a local request (mode 0) with only the refresh's role flags: the answer, or 0 when
// the request is none of these.
int proxy_update(STOR_UPDREQ& u) {
    if (!u.old->phdr->is_proxy || u.mode != STOR_UPD_MODE_LOCAL ||
        (u.flags & STOR_UPD_REM_ROLES & ~kProxyRefreshFlags))
        return 0;
    int rc = proxy_refresh(u);
    if (rc != 0)
        return rc;
    rc = stor_upd_ticket_check(u);
    if (rc != 1) {
        if (u.flags & STOR_UPD_PROXY_RESET)
            u.old->phdr->rem_sync_pend = 0;
        return rc;
    }
    if (u.req == u.old)
        return 1;
    rc = stor_update_replace(u);
    if (rc > 0)
        proxy_refreshed(u);
    return rc;
}

// A proxy's refresh bookkeeping sent to an object that is no proxy (any more): a pending-state request, a
// saved master version, or a poll result nobody waits for. Taken as an update, the empty request of a saved
// version would wipe the object's data.
bool proxy_request_to_non_proxy(const STOR_UPDREQ& u) {
    const STOR_OBJHDR* oh = u.old->phdr;
    if (oh->is_proxy || u.mode != STOR_UPD_MODE_LOCAL)
        return false;
    if (u.flags & STOR_UPD_SAVE_MST_VER)
        return true;
    if ((u.flags & STOR_UPD_REM_POLL_RESULT) && !(u.flags & STOR_UPD_PROXY_RESET))
        return true;
    return (u.flags & (STOR_UPD_PEND_MST_REQ1 | STOR_UPD_PEND_MST_REQ2)) &&
           !(oh->obj_flags & STOR_OBJFLAGS_MST_PEND);
}

// The create path: no stored object under the key.
int create_path(STOR_UPDREQ& u) {
    STOR_OBJHDR* rh = u.req->phdr;
    // The bookkeeping of a proxy's refresh (its saved master version, the end of its pending state) is about
    // a stored proxy: the proxy being gone, there is nothing to do.
    if (u.flags & kProxyStateFlags)
        return STOR_ERR_NO_OBJ;
    if (u.flags & STOR_UPD_INV_RESULTS)
        return not_supported("invocation results merge", rh->key.app_id);
    if ((u.flags & STOR_UPD_QRY_MERGE) && !stor_qry_request_ok(u.req)) {
        Sys_trace(0, "Tr [sto-mrg 3] %x\n", rh->key.app_id);
        return STOR_ERR_BAD_REQ;
    }
    if (u.flags & STOR_UPD_METADATA)
        return STOR_ERR_NO_OBJ;
    if (rh->obj_flags & STOR_OBJFLAGS_DATASET)
        return STOR_ERR_BAD_REQ; // chunks take their own path (stor_kdm.cpp)
    bool no_lookup = (rh->obj_flags & kObjFlagNoLookup) != 0;
    rh->obj_flags &= ~kObjFlagNoLookup;
    int rc = stor_upd_store_new(u, !no_lookup);
    if (rc == STOR_RET_OBJ_CREATED && (u.flags & STOR_UPD_QRY_MERGE))
        stor_qry_first_stored(u, u.req);
    return rc;
}

// Everything after the first checks, under the store lock.
int update_locked(STOR_UPDREQ& u, ULONG repl_appid, STOR_OBJDSC** ppold) {
    STOR_OBJHDR* rh = u.req->phdr;
    SYS_ASSERT(u.pstor->in_use);
    if (u.flags & STOR_UPD_REPL_APPID) {
        VESK_OBJKEY k = rh->key;
        k.app_id = repl_appid;
        if (repl_appid != rh->key.app_id && Stor_find_obj(u.pstor, &k) != nullptr)
            return STOR_ERR_KEY_EXISTS;
    }
    SYS_ASSERT(REPL_UID_LE(u.pstor->update_id, u.update_id));
    u.pstor->update_id = u.update_id;
    if (rh->obj_flags & STOR_OBJFLAGS_DATASET)
        return stor_kdm_put(u);
    int rc = special_keys(u);
    if (rc == 0 && (u.flags & (STOR_UPD_INV_RESULTS | STOR_UPD_INVCON_RELEASE)) &&
        !(u.flags & STOR_UPD_CONDITIONAL)) {
        u.old = Stor_find_obj(u.pstor, &rh->key);
        return stor_inv_update(u);
    }
    if (rc == 0)
        rc = lookup(u);
    if (rc != 0)
        return rc;
    if (u.old == nullptr) {
        if (u.flags & STOR_UPD_REPL_APPID)
            rh->key.app_id = repl_appid;
        return create_path(u);
    }
    if (int prc = proxy_update(u); prc != 0)
        return prc;
    if (proxy_request_to_non_proxy(u))
        return STOR_ERR_REM_ROLE;
    if (remote_roles(u)) {
        rc = stor_upd_roles(u, ppold);
        if (rc != 0)
            return rc;
    }
    if ((u.flags & STOR_UPD_CONDITIONAL) && rh->part_hdr.value != u.old->update_id)
        return STOR_ERR_UID_MISMATCH;
    if (!(u.flags & STOR_UPD_CONDITIONAL) && (u.flags & STOR_UPD_QRY_MERGE))
        return stor_qry_merge(u);
    // Invocation results and context releases.
    if (!(u.flags & STOR_UPD_CONDITIONAL) &&
        (u.flags & (STOR_UPD_QRY_MERGE | STOR_UPD_INV_RESULTS | STOR_UPD_INVCON_RELEASE)))
        return not_supported("results merge", rh->key.app_id);
    // A state object is the master's copy: it replaces this one whatever lock this one holds or held, and
    // its own ticket says whether it is locked and by whom. Refusing it would leave this host holding an
    // older object while it reports itself in step with the master.
    if (u.mode != STOR_UPD_MODE_STATE) {
        rc = stor_upd_ticket_check(u);
        if (rc != 1)
            return rc;
    }
    if (u.flags & STOR_UPD_METADATA)
        return metadata_only(u);
    if (u.flags & STOR_UPD_QUEUE_APPEND)
        return queue_append(u);
    if (u.req == u.old)
        return 1;
    if (u.flags & STOR_UPD_REPL_APPID)
        rh->key.app_id = repl_appid;
    rc = stor_update_replace(u);
    if (rc > 0 && u.signal_demote)
        Stor_repl_enq(u.req, STOR_REPL_UPDATE, STOR_REPL_SUB_META);
    return rc;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Shared with the replacement and the merges

int stor_upd_store_new(STOR_UPDREQ& u, bool track_event) {
    if (is_lock(u.lock_tkt) && Stor_objdsc_lockable(u.req) != 1)
        return STOR_ERR_LOW_MEM;
    if (Stor_hash_obj(u.pstor, u.req) != 1)
        return STOR_ERR_KEY_EXISTS;
    STOR_NEWOBJ n{};
    n.pstor = u.pstor;
    n.m = u.m;
    n.preq = n.pdsc = u.req;
    n.update_id = u.update_id;
    n.flags = u.flags;
    n.mode = u.mode;
    n.from_update = true;
    n.hashed = true;
    n.replicate = true;
    int rc = 1;
    for (auto step : {stor_new_queue_obj, stor_new_remote_role, stor_new_companions, stor_new_index}) {
        if ((rc = step(n)) != 1) {
            stor_new_abandon(n);
            return rc;
        }
    }
    stor_new_enter(n, track_event);
    STOR_OBJDSC* pdsc = n.pdsc;
    if (is_lock(u.lock_tkt))
        stor_lock_new(u.m, pdsc, u.lock_tkt);
    else if (!PART_TKT_IS_NULL(u.lock_tkt))
        pdsc->lock_tkt = u.lock_tkt & kTktStoredMask;
    stor_arm_stored(u.pstor, pdsc);
    stor_ra_after_store(u, pdsc);
    stor_new_finish(n);
    if (n.pexpire != nullptr)
        stor_upd_expired(u, n.pexpire);
    if ((n.flags & STOR_UPD_WRITEBEH_NOW) && pdsc->xt->pdsc_async != nullptr &&
        (pdsc->xt->pdsc_async->phdr->obj_flags & STOR_OBJFLAGS_WRITEBEH) &&
        Stor_expire_enq(u.m, pdsc->xt->pdsc_async, STOR_EXP_WRITEBEH) == 1)
        stor_upd_expired(u, pdsc->xt->pdsc_async);
    Stor_expire_LRU(u.pstor, pdsc->obj_len);
    return STOR_RET_OBJ_CREATED;
}

bool stor_upd_keeps_lock(const STOR_UPDREQ& u, const STOR_OBJDSC* pdsc) {
    if (u.mode == STOR_UPD_MODE_LOCAL && (u.flags & STOR_UPD_LOCK_DECIDED))
        return (u.flags & STOR_UPD_LOCK_GRANTED) != 0;
    return pdsc->xt->is_locked != 0;
}

int stor_upd_ticket_check(const STOR_UPDREQ& u) {
    if (u.mode == STOR_UPD_MODE_LOCAL && (u.flags & STOR_UPD_LOCK_DECIDED) && is_lock(u.lock_tkt))
        return (u.flags & STOR_UPD_LOCK_GRANTED) ? 1 : STOR_ERR_LOCKED;
    return Stor_check_tkt(u.m, u.old, u.lock_tkt, (u.flags & STOR_UPD_PROXY_LOCK) ? 0 : 1, 0);
}

int stor_upd_lock_check(const STOR_UPDREQ& u, STOR_OBJDSC* pdsc) {
    ULONG t = u.lock_tkt;
    if (PART_TKT_IS_NULL(t))
        return stor_upd_keeps_lock(u, pdsc) ? Stor_objdsc_lockable(pdsc) : 1;
    if (PART_TKT_IS_UNLOCK_REQ(t))
        return 1;
    if (!is_lock(t))
        return STOR_ERR_BAD_REQ; // the store's own ticket kind is no client's
    // An update renews a lock it holds; it cannot take one another ticket holds or held last.
    if ((t & kTktStoredMask) != pdsc->lock_tkt)
        return STOR_ERR_LOCKED;
    return Stor_objdsc_lockable(pdsc);
}

void stor_upd_lock_apply(const STOR_UPDREQ& u, STOR_OBJDSC* pdsc) {
    ULONG t = u.lock_tkt;
    if (is_lock(t) || (PART_TKT_IS_NULL(t) && stor_upd_keeps_lock(u, pdsc)))
        Stor_arm_lock_expiry(u.m, pdsc);
    else if (PART_TKT_IS_UNLOCK_REQ(t) || PART_TKT_IS_NULL(t))
        Stor_disarm_lock_expiry(u.m, pdsc); // for a copy still locked where its master's lock lapsed
}

namespace {

// Requests whose object or lock is settled elsewhere: the master leaves them undecided.
constexpr ULONG kLockUndecided =
    STOR_UPD_QRY_MERGE | STOR_UPD_INV_RESULTS | STOR_UPD_INVCON_RELEASE | STOR_UPD_REPL_APPID;

} // namespace

void Stor_decide_update_lock(STOR_STATE* pstor, STOR_OBJHDR* rh) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(rh != nullptr);
    // An update without a ticket keeps the lock of the object it updates, with a fresh expiry; an update
    // under an owner-checked lock ticket passes a lock only once it has lapsed. Each host lets a lock lapse
    // on its own lock clock, at moments that differ between hosts: a replica deciding on its own copy would
    // keep a lock its master's copy had let go (and every later update without a ticket would keep it again:
    // after a failover the object would stay locked for as long as they come) or let go one the master
    // keeps, and would apply an update its master refuses, or refuse one its master applies. Decided here,
    // before the update leaves the master's queue, it is applied alike everywhere, at the master too:
    // nothing else runs on the partition before the master applies it. Every other check comes out alike
    // on every copy.
    rh->req_param &= ~(STOR_UPD_LOCK_DECIDED | STOR_UPD_LOCK_GRANTED);
    const ULONG t = rh->part_hdr.lock_tkt.ulong_val;
    if ((!PART_TKT_IS_NULL(t) && !is_lock(t)) || (rh->req_param & kLockUndecided))
        return; // an unlock or a write under a ticket is checked alike on every copy, lapsed or not
    VESK_OBJKEY k = rh->key;
    if ((k.app_id & MGTI_APPID_SPACE_MASK) == STOR_APPID_SPACE_REPLACED)
        k.app_id &= MGTI_MAX_APP_ID;
    bool yes;
    {
        Sys_spin_guard g(&pstor->st_slock);
        STOR_OBJDSC* d = Stor_find_obj(pstor, &k);
        if (d == nullptr) {
            if (!PART_TKT_IS_NULL(t))
                return; // a create: its ticket is checked on the new object
            yes = false;
        } else if (PART_TKT_IS_NULL(t)) {
            yes = d->xt->is_locked != 0;
        } else {
            const UCHAR write = (rh->req_param & STOR_UPD_PROXY_LOCK) ? 0 : 1;
            yes = Stor_check_tkt(pstor->pstormgt, d, t, write, 0) == 1;
        }
    }
    rh->req_param |= STOR_UPD_LOCK_DECIDED | (yes ? STOR_UPD_LOCK_GRANTED : 0u);
}

bool stor_get_specs(STOR_OBJDSC* pdsc, VESK_INDEX_SPEC* specs) {
    if (!(pdsc->phdr->obj_flags & STOR_OBJFLAGS_NO_INDEX)) {
        stor_obj_read(pdsc, STOR_HDR_LEN, specs, STOR_INDEX_BLOCK_LEN);
        return true;
    }
    if (pdsc->xt->index_ptr == nullptr)
        return false;
    memcpy(specs, pdsc->xt->index_ptr, STOR_INDEX_BLOCK_LEN);
    return true;
}

void stor_put_specs(STOR_OBJDSC* pdsc, const VESK_INDEX_SPEC* specs) {
    if (!(pdsc->phdr->obj_flags & STOR_OBJFLAGS_NO_INDEX)) {
        stor_obj_write(pdsc, STOR_HDR_LEN, specs, STOR_INDEX_BLOCK_LEN);
        return;
    }
    SYS_ASSERT(pdsc->xt->index_ptr != nullptr);
    memcpy(pdsc->xt->index_ptr, specs, STOR_INDEX_BLOCK_LEN);
}

int stor_add_index_list(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    SYS_ASSERT(pdsc->xt->index_ptr == nullptr && (pdsc->phdr->obj_flags & STOR_OBJFLAGS_NO_INDEX));
    STOR_OBJDSC_XT* xt = Stor_objdsc_xt(pdsc);
    if (xt == nullptr)
        return STOR_ERR_LOW_MEM;
    // Comes zeroed: only the positions are written.
    auto* list = static_cast<VESK_INDEX_SPEC*>(Sys_malloc(STOR_INDEX_BLOCK_LEN, STOR_ORIGIN_DSCBLOCK));
    if (list == nullptr)
        return STOR_ERR_LOW_MEM;
    for (USHORT i = 0; i < VESKLIB_DEF_MAX_INDEX; ++i)
        list[i].index = i;
    xt->index_ptr = list;
    stor_add_u64(&m->cur_mem, STOR_INDEX_BLOCK_LEN);
    stor_add_u64(&m->obj_space, STOR_INDEX_BLOCK_LEN);
    return 1;
}

void stor_upd_expired(STOR_UPDREQ& u, STOR_OBJDSC* pdsc) {
    for (ULONG& s : u.exp_slot)
        if (s == STOR_NO_SLOT || s == pdsc->slri) {
            s = pdsc->slri;
            return;
        }
    SYS_ASSERT(false);
}

// ---------------------------------------------------------------------------------------------------------------
// Stor_update_obj

int Stor_update_obj(STOR_STATE* pstor, REPL_UID update_id, UCHAR create_obj, STOR_OBJDSC* pdsc,
                    ULONG lock_tkt, UCHAR mode, STOR_OBJDSC** ppold) {
    STOR_CHECK_STORE(pstor);
    STOR_MGT_STATE* m = pstor->pstormgt;
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    SYS_ASSERT(pdsc->obj_len >= STOR_HDR_LEN && pdsc->phdr != nullptr && pdsc->slri < m->nslr);
    SYS_ASSERT(mode <= STOR_UPD_MODE_STATE);
    STOR_OBJHDR* rh = pdsc->phdr;
    if (ppold != nullptr)
        *ppold = nullptr;
    if (!(rh->obj_flags & STOR_OBJFLAGS_NO_INDEX))
        Stor_check_metadata(reinterpret_cast<STOR_OLD_OBJHDR*>(rh)->index_spec);
    if (!stor_tkt_form_ok(lock_tkt) || !stor_tout_ok(rh->timeout))
        return STOR_ERR_BAD_REQ;
    if (mode != STOR_UPD_MODE_STATE && __atomic_load_n(&m->hm_reached, __ATOMIC_ACQUIRE) &&
        stor_is_user_appid(rh->key.app_id))
        return STOR_ERR_LOW_MEM;
    STOR_UPDREQ u{};
    u.pstor = pstor;
    u.m = m;
    u.req = pdsc;
    u.update_id = update_id;
    u.lock_tkt = lock_tkt;
    u.create_obj = create_obj;
    u.mode = mode;
    u.exp_slot[0] = u.exp_slot[1] = STOR_NO_SLOT;
    // A state-transfer object is a stored object, not a request: the request word its header kept from its
    // own creation means nothing any more.
    u.flags = mode == STOR_UPD_MODE_STATE ? 0 : rh->req_param;
    if ((rh->key.app_id & MGTI_APPID_SPACE_MASK) == STOR_APPID_SPACE_REPLACED) {
        rh->key.app_id &= MGTI_MAX_APP_ID;
        u.was_replaced_space = true;
    }
    Sys_trace(6, "Stor_update: abs %d lru %d upd %d repl %d dep0 null %d dep1 null %d is_repl %d flags %x\n",
              (int)rh->absolute_tout, (int)rh->allow_lru, (int)rh->allow_upd, (int)rh->allow_repl,
              (int)VESK_OBJKEY_IS_NULL(rh->parent[0]), (int)VESK_OBJKEY_IS_NULL(rh->parent[1]),
              (int)(mode == STOR_UPD_MODE_REPL), u.flags);
    if (u.flags & STOR_UPD_QRY_MERGE)
        rh->key.obj_id.u32_comp[0] = 0;
    if ((u.flags & STOR_UPD_REPL_APPID) &&
        (!stor_ignore_key_appid || (rh->coh_timeout & MGTI_APPID_SPACE_MASK)))
        return STOR_ERR_BAD_REQ;
    int rc;
    {
        Sys_spin_guard g(&pstor->st_slock);
        rc = update_locked(u, rh->coh_timeout, ppold);
    }
    for (ULONG s : u.exp_slot)
        if (s != STOR_NO_SLOT)
            Stor_notify_expired(m, s);
    if (u.merge_evt != 0) {
        // The requester to signal travels in the event's first key: host, request id, waiter handle.
        VESK_OBJKEY who{};
        who.app_id = u.merge_info.host_id;
        who.obj_id.u32_comp[0] = u.merge_info.param;
        who.obj_id.u64_comp[1] = u.merge_info.inst;
        stor_raise_event(m, u.merge_evt, 0, pstor, 1, &who, &u.merge_key);
    }
    return rc;
}

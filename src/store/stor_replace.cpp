// stor_replace: an update that replaces a stored object by the request's block. The new descriptor takes
// the old one's place in the key hash, the queues, the query index, its timer and its lock, inherits what
// the request does not bring (timeout and parameters of a plain update, properties' tag, index values, key
// string, remote-store fields, companions, creation time), and the old descriptor is retired: a zombie that
// readers still holding it read consistently until their last reference goes.
//
// The replacement first decides everything that can refuse it (a kept absolute timer already gone, a lock
// ticket that does not match, memory for what the new descriptor inherits, the query index) and changes
// only the request's descriptor until then; from the retirement of the old descriptor on nothing fails.
#include "store/stor_ra.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr ULONG kLayoutFlags = STOR_OBJFLAGS_NO_INDEX | STOR_OBJFLAGS_IL_KSTR;
constexpr ULONG kRoleFlags = STOR_OBJFLAGS_MST_PEND | STOR_OBJFLAGS_REM_NOTIFY;
constexpr ULONG kTktStoredMask = 0x80FFFFFFu;
constexpr ULONG kOriginCopy = STOR_ORIGIN_OBJ; // property buffers and key strings the update keeps

// What the replacement decided before it changed anything.
struct Plan {
    bool keep_abs;     // the old absolute timer carries over to the new descriptor
    ULONG carried_tkt; // the lock ticket the new descriptor keeps
    bool keeps_lock;   // an update without a ticket keeps the lock (fresh expiry)
    ULONG lock_owner;
    STOR_OBJDSC* deprec; // the old object's dependency record, expired after the update
    bool reindexed;      // the query index moved the old entry to the new descriptor
};

bool timed(const STOR_OBJHDR* phdr) {
    return !STOR_TOUT_IS_INFINITE(phdr->timeout);
}

int plan(STOR_UPDREQ& u, Plan& p) {
    STOR_OBJDSC* old = u.old;
    const STOR_OBJHDR* oh = old->phdr;
    const STOR_OBJHDR* rh = u.req->phdr;
    SYS_ASSERT(old->slri == u.req->slri);
    bool new_abs = (u.flags & STOR_UPD_ABS_TOUT) && timed(rh);
    p.keep_abs = timed(oh) && oh->absolute_tout == STOR_TIMEOUT_ABSOLUTE && !new_abs;
    if (p.keep_abs && old->tqindex >= STOR_DEF_NTIMERQ) {
        // The absolute timeout ran out: an update finds nothing; a put starts the object afresh.
        if (!u.create_obj)
            return STOR_ERR_NO_OBJ;
        p.keep_abs = false;
    }
    if (u.mode == STOR_UPD_MODE_STATE) {
        // The master's copy brings its own lock: its ticket (locked when of the lock kind), its owner.
        p.carried_tkt = PART_TKT_IS_NULL(u.lock_tkt) ? 0 : u.lock_tkt & kTktStoredMask;
        p.keeps_lock = false;
        p.lock_owner = u.req->lock_owner;
    } else {
        p.carried_tkt = (u.flags & STOR_UPD_PROXY_LOCK) ? u.lock_tkt & kTktStoredMask : old->lock_tkt;
        if (PART_TKT_IS_LOCK_REQ(u.lock_tkt) && (u.lock_tkt & kTktStoredMask) != p.carried_tkt)
            return STOR_ERR_LOCKED;
        p.keeps_lock = stor_upd_keeps_lock(u, old);
        p.lock_owner = old->lock_owner;
    }
    p.deprec = nullptr;
    if (old->has_depend) {
        VESK_OBJKEY dk = stor_key_in_space(oh->key, STOR_APPID_SPACE_DEPEND);
        p.deprec = Stor_find_obj(u.pstor, &dk);
    }
    return 1;
}

// Parameters: a plain update keeps the stored timeout and settings; a put keeps its timeout; with
// STOR_UPD_TAKE_PARAMS the request's timeout, allow_lru and allow_repl apply. An absolute timeout stays
// unless STOR_UPD_ABS_TOUT brings another. The coherency fields are always the stored object's.
void take_params(STOR_UPDREQ& u) {
    STOR_OBJHDR* rh = u.req->phdr;
    const STOR_OBJHDR* oh = u.old->phdr;
    bool take = (u.flags & STOR_UPD_TAKE_PARAMS) != 0;
    ULONG timeout = (u.create_obj || take) ? rh->timeout : oh->timeout;
    if (oh->absolute_tout == STOR_TIMEOUT_ABSOLUTE)
        timeout = ((u.flags & STOR_UPD_ABS_TOUT) && timed(rh)) ? rh->timeout : oh->timeout;
    bool own_params = !u.create_obj && take && oh->absolute_tout != STOR_TIMEOUT_ABSOLUTE;
    if (!own_params) {
        rh->absolute_tout = oh->absolute_tout;
        rh->allow_upd = oh->allow_upd;
        rh->parent[0] = oh->parent[0];
        rh->parent[1] = oh->parent[1];
        rh->obj_flags = (oh->obj_flags & ~kLayoutFlags) | (rh->obj_flags & kLayoutFlags);
        rh->bs_timeout = oh->bs_timeout;
        if (!take) {
            rh->allow_lru = oh->allow_lru;
            rh->allow_repl = oh->allow_repl;
        }
    }
    rh->timeout = timeout;
    // The object's remote-store role (pending master, notify master) goes with its coherency fields: an
    // update that brings its own parameters does not make a local object a pending master, which only a
    // create under the notify policy may be.
    rh->obj_flags = (rh->obj_flags & ~kRoleFlags) | (oh->obj_flags & kRoleFlags);
    rh->coh_policy = oh->coh_policy;
    rh->coh_timeout = oh->coh_timeout;
    rh->is_proxy = oh->is_proxy;
    rh->rem_refresh_pend = oh->rem_refresh_pend;
    rh->rem_sync_pend = oh->rem_sync_pend;
    rh->rem_flag = oh->rem_flag;
    rh->nsb_mark = oh->nsb_mark;
    if (!rh->mst_ver_valid) {
        rh->poll_value = oh->poll_value;
        rh->mst_ver_valid = oh->mst_ver_valid;
    }
}

// The property blob of an object: its separate buffer, else its block's (copied out of frames).
const void* props_of(STOR_OBJDSC* pdsc, std::vector<UCHAR>& buf, ULONG* plen) {
    if (pdsc->xt->prop_buflen != 0) {
        *plen = pdsc->xt->prop_buflen;
        return pdsc->xt->prop_bufptr;
    }
    const STOR_OBJHDR* phdr = pdsc->phdr;
    *plen = phdr->prop_len;
    if (phdr->prop_len == 0)
        return nullptr;
    buf.resize(phdr->prop_len);
    stor_obj_read(pdsc, pdsc->obj_len - phdr->il_kstr_len - phdr->prop_len, buf.data(), phdr->prop_len);
    return buf.data();
}

// Properties: the stored object's tag survives an update that does not bring its own; the merged blob,
// when it is not the request's own, becomes the new descriptor's separate property buffer.
int take_props(STOR_UPDREQ& u) {
    STOR_OBJDSC* req = u.req;
    if (req->phdr->obj_flags & STOR_OBJFLAGS_RA_SUPPORT)
        return 1;
    std::vector<UCHAR> obuf, nbuf;
    ULONG olen = 0, nlen = 0;
    const void* ospec = props_of(u.old, obuf, &olen);
    const void* nspec = props_of(req, nbuf, &nlen);
    uint32_t mlen = 0;
    void* merged = Query_merge_tags(ospec, olen, nspec, nlen, &mlen);
    if (merged == nspec || (merged == nullptr && nspec == nullptr))
        return 1;
    if (merged == nullptr)
        return STOR_ERR_LOW_MEM;
    STOR_OBJDSC_XT* xt = Stor_objdsc_xt(req);
    if (xt == nullptr) {
        if (merged != ospec)
            Sys_free(merged);
        return STOR_ERR_LOW_MEM;
    }
    void* own = merged;
    if (merged == ospec) {
        own = Sys_malloc(mlen, kOriginCopy);
        if (own == nullptr)
            return STOR_ERR_LOW_MEM;
        memcpy(own, ospec, mlen);
    }
    if (xt->prop_bufptr != nullptr)
        Sys_free(xt->prop_bufptr);
    xt->prop_bufptr = own;
    xt->prop_buflen = mlen;
    return 1;
}

// Index values: without STOR_UPD_OWN_INDEX the stored object's stay, whatever the request carries.
int take_index(STOR_UPDREQ& u) {
    if (u.flags & STOR_UPD_OWN_INDEX)
        return 1;
    VESK_INDEX_SPEC os[VESKLIB_DEF_MAX_INDEX], ns[VESKLIB_DEF_MAX_INDEX];
    bool has_old = stor_get_specs(u.old, os);
    bool has_new = stor_get_specs(u.req, ns);
    if (!has_old && !has_new)
        return 1;
    if (!has_new) {
        int rc = stor_add_index_list(u.m, u.req);
        if (rc != 1)
            return rc;
        SYS_ASSERT(stor_get_specs(u.req, ns));
    }
    for (ULONG i = 0; i < VESKLIB_DEF_MAX_INDEX; ++i) {
        USHORT valid = has_old ? USHORT(os[i].flags & VESK_INDEX_SPEC_FLAG_SET) : USHORT(0);
        ns[i].flags = USHORT((ns[i].flags & ~VESK_INDEX_SPEC_FLAG_SET) | valid);
        ns[i].value = has_old ? os[i].value : VESK_INDEX_VALUE{};
    }
    stor_put_specs(u.req, ns);
    return 1;
}

// The key string: a new block without one keeps the stored object's as a saved copy.
int take_kstr(STOR_UPDREQ& u) {
    STOR_OBJDSC* old = u.old;
    STOR_OBJDSC* req = u.req;
    ULONG o_il = old->phdr->il_kstr_len, n_il = req->phdr->il_kstr_len;
    if (o_il != 0 && n_il != 0) {
        std::vector<UCHAR> a(o_il), b(n_il);
        stor_obj_read(old, old->obj_len - o_il, a.data(), o_il);
        stor_obj_read(req, req->obj_len - n_il, b.data(), n_il);
        if (o_il != n_il)
            Sys_trace(0, "Tr [sto-uo 5] ILKSTRU %d %d\n", (int)o_il, (int)n_il);
        else if (a != b)
            Sys_trace(0, "Tr [sto-uo 4] ILKSTRU %d %d %d %d %llx %llx %llx\n", (int)o_il, (int)n_il,
                      (int)u.pstor->store_id, (int)u.update_id, (unsigned long long)old->phdr->key.app_id,
                      (unsigned long long)old->phdr->key.obj_id.u64_comp[0],
                      (unsigned long long)old->phdr->key.obj_id.u64_comp[1]);
        return 1;
    }
    ULONG len = o_il != 0 ? o_il : old->xt->saved_kstr_len;
    if (n_il != 0 || len == 0 || req->xt->kstr_ptr != nullptr)
        return 1;
    STOR_OBJDSC_XT* xt = Stor_objdsc_xt(req);
    if (xt == nullptr)
        return STOR_ERR_LOW_MEM;
    auto* s = static_cast<char*>(Sys_malloc(len, kOriginCopy));
    if (s == nullptr)
        return STOR_ERR_LOW_MEM;
    if (o_il != 0)
        stor_obj_read(old, old->obj_len - o_il, s, len);
    else
        memcpy(s, old->xt->kstr_ptr, len);
    xt->kstr_ptr = s;
    xt->saved_kstr_len = len;
    stor_add_u64(&u.m->cur_mem, len);
    stor_add_u64(&u.m->obj_space, len);
    return 1;
}

// The companions, the invocation context and a lock follow the object (move_companions, store_new): the new
// descriptor needs its block of rarely used parts for them before anything changes.
int take_side_block(STOR_UPDREQ& u) {
    const STOR_OBJDSC_XT* o = u.old->xt;
    const bool locks =
        PART_TKT_IS_LOCK_REQ(u.lock_tkt) || (PART_TKT_IS_NULL(u.lock_tkt) && stor_upd_keeps_lock(u, u.old));
    if (o->pdsc_async == nullptr && o->pdsc_rdtch == nullptr && o->pdsc_invcon == nullptr && !locks)
        return 1;
    return Stor_objdsc_xt(u.req) != nullptr ? 1 : STOR_ERR_LOW_MEM;
}

void take_remote_fields(STOR_UPDREQ& u) {
    STOR_OBJHDR* rh = u.req->phdr;
    const STOR_OBJHDR* oh = u.old->phdr;
    rh->rem_notify_index = oh->rem_notify_index;
    rh->notify_value = oh->notify_value;
    if (!rh->is_proxy) {
        rh->mst_index = oh->mst_index;
        memcpy(rh->mst_name, oh->mst_name, sizeof rh->mst_name);
    }
}

// Everything the new descriptor inherits and that may still refuse the update.
int prepare(STOR_UPDREQ& u, Plan& p) {
    int rc = plan(u, p);
    if (rc != 1)
        return rc;
    take_params(u);
    for (auto step : {take_side_block, take_props, take_index, take_kstr})
        if ((rc = step(u)) != 1)
            return rc;
    take_remote_fields(u);
    p.reindexed = false;
    if (u.m->query_index_on && Qhash_is_hashable_app_id(u.req->phdr->key.app_id)) {
        if ((rc = Stor_qhash_enter(u.m, u.old, u.req)) != 1) {
            Sys_trace(0, "Tr [sto-uo 0]\n");
            return rc;
        }
        p.reindexed = true;
    }
    return 1;
}

// The new descriptor takes the old one's place in the same timer queue, with its due epoch; should the
// timeout have run out since the update looked, the place on the expired queue (and the expiration with it).
void hand_over_timer(STOR_MGT_STATE* m, STOR_OBJDSC* old, STOR_OBJDSC* pnew) {
    STOR_SLRES* s = stor_slot(m, old);
    Sys_spin_guard g(&s->slock);
    SYS_ASSERT(Link_inuse(&old->tlink) && pnew->tqindex == STOR_NULL_TQINDEX && !Link_inuse(&pnew->tlink));
    Link_insert_after(&old->tlink, &pnew->tlink);
    Link_unlink(&old->tlink);
    pnew->tqindex = old->tqindex;
    pnew->epoch = old->epoch;
    pnew->timeout = old->timeout;
    pnew->hdld = old->hdld;
    pnew->exp_code = old->exp_code;
    if (s->expiredq_next == old)
        s->expiredq_next = pnew;
    old->tqindex = STOR_NULL_TQINDEX;
    old->epoch = 0;
    old->timeout = 0;
    old->exp_code = STOR_EXP_NULL;
}

// The old descriptor leaves its timer (unless the new one takes it over), the queues, the key hash, the
// query index and its lock, and waits as a zombie for its last reference.
void retire_old(STOR_UPDREQ& u, const Plan& p) {
    STOR_STATE* pstor = u.pstor;
    STOR_OBJDSC* old = u.old;
    if (p.keep_abs) {
        // The timer thread may run the timer out any moment: the new descriptor belongs to the store first.
        u.req->pstor = pstor;
        hand_over_timer(u.m, old, u.req);
    } else if (timed(old->phdr)) {
        Stor_timer_remove(u.m, old);
        SYS_ASSERT(pstor->ntimed > 0);
        pstor->ntimed--;
    } else {
        Stor_timer_remove(u.m, old);
        SYS_ASSERT(pstor->nuntimed > 0);
        pstor->nuntimed--;
    }
    stor_leave_queues(pstor, old);
    old->status = STOR_ZOMB;
    Stor_unhash_obj(pstor, old);
    if (!p.reindexed && Qhash_qdsc_is_hashed(&old->qdsc))
        old->qhash_busy = Qhash_qdsc_remove(&u.m->qhash, &old->qdsc);
    if (old->xt->is_locked)
        Stor_disarm_lock_expiry(u.m, old);
    old->lock_tkt = 0;
    Queue_enq(&stor_slot(u.m, old)->objq, &old->link);
    const STOR_OBJHDR* rh = u.req->phdr;
    if (!(rh->obj_flags & (STOR_OBJFLAGS_RA_SUPPORT | STOR_OBJFLAGS_DATASET)))
        pstor->nupdates++;
    pstor->last_upd_size = stor_obj_data_len(u.req);
    Stor_track_event(pstor, STOR_EVTYPE_UPDATED, u.update_id, &rh->key);
}

// The companions follow the object. Write-behind runs one backing-store timeout after the first update
// since the last write: the companion is marked updated, and armed when its timer is not running.
void move_companions(STOR_UPDREQ& u) {
    STOR_OBJDSC* old = u.old;
    STOR_OBJDSC* req = u.req;
    STOR_OBJDSC* c;
    {
        Sys_spin_guard g(&stor_slot(u.m, old)->slock);
        STOR_OBJDSC_XT* ox = Stor_objdsc_xt_if(old);
        STOR_OBJDSC_XT* rx = Stor_objdsc_xt_if(req); // made by take_side_block when needed
        if ((c = old->xt->pdsc_async) != nullptr) {
            STOR_OBJDSC_XT* cx = Stor_objdsc_xt_if(c);
            SYS_ASSERT(rx != nullptr && cx != nullptr);
            rx->pdsc_async = c;
            cx->pdsc_async = req;
            ox->pdsc_async = nullptr;
        }
        if (STOR_OBJDSC* t = old->xt->pdsc_rdtch) {
            STOR_OBJDSC_XT* tx = Stor_objdsc_xt_if(t);
            SYS_ASSERT(rx != nullptr && tx != nullptr);
            rx->pdsc_rdtch = t;
            tx->pdsc_rdtch = req;
            ox->pdsc_rdtch = nullptr;
        }
    }
    if (c == nullptr || (c->phdr->obj_flags & (STOR_OBJFLAGS_ISASYNC | STOR_OBJFLAGS_WRITEBEH)) !=
                            (STOR_OBJFLAGS_ISASYNC | STOR_OBJFLAGS_WRITEBEH))
        return;
    Stor_companion_xt(c)->wb_pending = 1;
    if (c->tqindex == STOR_NULL_TQINDEX && !req->phdr->is_proxy) {
        Stor_timer_insert(u.m, c, STOR_DEF_NTIMERQ, 0);
        Stor_companion_xt(c)->wb_running = 1;
    }
}

void store_new(STOR_UPDREQ& u, const Plan& p) {
    STOR_STATE* pstor = u.pstor;
    STOR_OBJDSC* old = u.old;
    STOR_OBJDSC* d = u.req;
    d->md_value[STOR_MD_CREATE_TM] = old->md_value[STOR_MD_CREATE_TM];
    d->md_value[STOR_MD_UPDATE_TM] = stor_upd_value_time(u);
    if (STOR_OBJDSC* inv = old->xt->pdsc_invcon) {
        STOR_OBJDSC_XT* dx = Stor_objdsc_xt_if(d); // made by take_side_block
        SYS_ASSERT(dx != nullptr);
        dx->pdsc_invcon = inv;
        stor_xt_clear(old, &STOR_OBJDSC_XT::pdsc_invcon);
    }
    d->has_depend = old->has_depend;
    {
        Sys_spin_guard g(&stor_slot(u.m, d)->slock);
        SYS_ASSERT(d->status == STOR_OBJ_ALLOC);
        Link_unlink(&d->link);
        d->status = STOR_OBJ_STORED;
        d->ref_count++;
    }
    d->pstor = pstor;
    d->update_id = u.update_id;
    SYS_ASSERT(Stor_hash_obj(pstor, d) == 1);
    Queue_enq(&pstor->updq, &d->link);
    Queue_enq(&pstor->lruq, &d->ulink);
    if (!p.keep_abs)
        stor_arm_stored(pstor, d);
    d->lock_owner = p.lock_owner;
    d->lock_tkt = p.carried_tkt;
    if (PART_TKT_IS_LOCK_REQ(u.lock_tkt) || (PART_TKT_IS_NULL(u.lock_tkt) && p.keeps_lock))
        Stor_arm_lock_expiry(u.m, d);
}

// The store's byte counts follow the difference; the old descriptor loses the store's reference.
void account_and_release(STOR_UPDREQ& u) {
    STOR_STATE* pstor = u.pstor;
    STOR_OBJDSC* old = u.old;
    STOR_OBJDSC* d = u.req;
    LONGLONG dnet = LONGLONG(Stor_get_net_obj_len(d)) - LONGLONG(Stor_get_net_obj_len(old));
    SYS_ASSERT(LONGLONG(pstor->nmem) + dnet >= 0);
    pstor->nmem += ULONGLONG(dnet);
    const STOR_OBJHDR* nh = d->phdr;
    const STOR_OBJHDR* oh = old->phdr;
    if (stor_counts_as_user(nh) && stor_counts_as_user(oh)) {
        LONGLONG um = LONGLONG(pstor->user_mem) + LONGLONG(stor_obj_data_len(d)) - stor_obj_data_len(old);
        pstor->user_mem = um > 0 ? ULONGLONG(um) : 0;
        if (nh->allow_repl && !oh->allow_repl)
            pstor->nrepl_objs++;
        else if (!nh->allow_repl && oh->allow_repl && pstor->nrepl_objs > 0)
            pstor->nrepl_objs--;
    }
    ULONG old_len = old->obj_len;
    Stor_release_store_obj(pstor, old);
    if (d->obj_len > old_len)
        Stor_expire_LRU(pstor, d->obj_len - old_len);
}

// What follows the store work: the remote update, write-behind now, the dependents of the old version.
void after_store(STOR_UPDREQ& u, const Plan& p) {
    STOR_OBJDSC* d = u.req;
    const STOR_OBJHDR* nh = d->phdr;
    if (nh->allow_repl && !nh->is_proxy && u.mode != STOR_UPD_MODE_REPL &&
        !(u.flags & (STOR_UPD_QRY_MERGE | STOR_UPD_REM_POLL_RESULT)))
        Stor_repl_enq(d, 2, (u.flags & STOR_UPD_OWN_INDEX) ? 3 : 1);
    STOR_OBJDSC* c = d->xt->pdsc_async;
    if ((u.flags & STOR_UPD_WRITEBEH_NOW) && c != nullptr && (c->phdr->obj_flags & STOR_OBJFLAGS_WRITEBEH) &&
        Stor_expire_enq(u.m, c, STOR_EXP_WRITEBEH) == 1)
        stor_upd_expired(u, c);
    if (p.deprec != nullptr && u.mode != STOR_UPD_MODE_REPL && !u.was_replaced_space) {
        Sys_trace(6, "Stor_update_obj: expire depend obj %d\n", (int)p.deprec->phdr->key.obj_id.u32_comp[0]);
        if (Stor_expire_enq(u.m, p.deprec, STOR_EXP_REQUEST) == 1)
            stor_upd_expired(u, p.deprec);
    }
}

} // namespace

int stor_update_replace(STOR_UPDREQ& u) {
    Plan p{};
    int rc = prepare(u, p);
    if (rc != 1)
        return rc;
    retire_old(u, p);
    move_companions(u);
    store_new(u, p);
    stor_ra_after_store(u, u.req);
    account_and_release(u);
    after_store(u, p);
    return STOR_RET_OBJ_UPDATED;
}

// stor_access: holding and letting go of objects, taking them out of a store, locking them under partition
// lock tickets with lock expiry, walking a store in update order on the two iteration streams, and clearing
// a store. The store holds one reference on each stored object; requests add theirs. An object and its
// block are freed with the last reference once the object is no longer stored; a stored object is never
// released directly.
#include "store/stor_int.h"

#include "resp/ra.h"

namespace {

constexpr ULONG kTktLowMask = 0x00FFFFFFu;
constexpr ULONG kTktStoredMask = 0x80FFFFFFu; // a stored ticket loses its request type and owner-check bits
constexpr ULONG kTktOwnerCheckedLock = 0x41u; // bits 24..30: lock request with owner check

// Application ids a clear never removes.
bool clear_protected(ULONG app_id) {
    return app_id == 0xB0000000u || app_id == MGTI_APPID_INVOKE || app_id == 0x30000000u ||
           app_id == STOR_APPID_APPNAME || (app_id >= 0x30000003u && app_id <= STOR_APPID_EVBUF);
}

bool clear_matches(ULONG app_id, ULONG a) {
    if (clear_protected(app_id))
        return false;
    if (a == MGTI_ALL_APP_IDS)
        return true;
    return app_id == a || app_id == (a | STOR_APPID_SPACE_DEPEND) || app_id == (a | STOR_APPID_SPACE_KSTR) ||
           app_id == (a | STOR_APPID_SPACE_PARENTS);
}

STOR_OBJDSC* updq_next(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    LINK* l = Queue_next(&pstor->updq, &pdsc->link);
    return l != nullptr ? STOR_DSC_OF(l, link) : nullptr;
}

STOR_OBJDSC* updq_prev(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    LINK* l = Queue_prev(&pstor->updq, &pdsc->link);
    return l != nullptr ? STOR_DSC_OF(l, link) : nullptr;
}

void add_ref(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    Sys_spin_guard g(&stor_slot(m, pdsc)->slock);
    SYS_ASSERT(pdsc->ref_count > 0);
    pdsc->ref_count++;
}

void move_to_lru_tail(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    Link_unlink(&pdsc->ulink);
    Queue_enq(&pstor->lruq, &pdsc->ulink);
}

// A finite header timeout counts in ntimed, an infinite one in nuntimed; both must stay above 0.
void uncount_timeout(STOR_STATE* pstor, const STOR_OBJHDR* phdr) {
    ULONG* pcount = STOR_TOUT_IS_INFINITE(phdr->timeout) ? &pstor->nuntimed : &pstor->ntimed;
    SYS_ASSERT(*pcount > 0);
    (*pcount)--;
}

// Checks before the final release of a descriptor whose last reference went: off every queue it may not
// still be on, its object queue link dropped.
void unlink_for_release(STOR_STATE* pstor, STOR_OBJDSC* pdsc, const char* site) {
    SYS_ASSERT(!Link_inuse(&pdsc->tlink) && !Stor_obj_hashed(pdsc) && !Stor_lock_linked(pdsc));
    SYS_ASSERT(pdsc->status != STOR_OBJ_STORED);
    if (pdsc->status == STOR_OBJ_ALLOC || pdsc->status == STOR_ZOMB || pdsc->status == STOR_COPY) {
        if (pstor != nullptr) {
            stor_cursors_skip(pstor, pdsc);
            stor_clear_access_entry(pstor, pdsc);
        }
        Link_unlink(&pdsc->link);
        if (Link_inuse(&pdsc->ulink) && pstor == nullptr)
            Sys_trace(0, "Tr [sto-rlo 0]\n");
        Link_unlink(&pdsc->ulink);
    }
    QUEUE* q = Link_qp(&pdsc->link);
    if (q != nullptr)
        Sys_trace(0, "Tr [%s 1] %d %d %d\n", site, (int)pdsc->status, (int)q->id, 0);
    SYS_ASSERT(!Link_inuse(&pdsc->link) && !Link_inuse(&pdsc->ulink));
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Shared steps

// Takes a stored object out of its store, with st_slock held: queues, cursors, counters, key hash, timer,
// lock. The object becomes a zombie on its slot's object queue; the store's reference is still held.
void stor_take_out(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    STOR_MGT_STATE* m = pstor->pstormgt;
    STOR_OBJHDR* phdr = pdsc->phdr;
    SYS_ASSERT(pdsc->status == STOR_OBJ_STORED);
    stor_leave_queues(pstor, pdsc);
    pdsc->status = STOR_ZOMB;
    SYS_ASSERT(pstor->nobj > 0);
    pstor->nobj--;
    if (!(phdr->obj_flags & STOR_OBJFLAGS_RA_SUPPORT) && pstor->nstd_obj > 0)
        pstor->nstd_obj--;
    pstor->nremoved++;
    SYS_ASSERT(pdsc->obj_len >= STOR_HDR_LEN + phdr->prop_len);
    ULONG net = Stor_get_net_obj_len(pdsc);
    SYS_ASSERT(pstor->nmem >= net);
    pstor->nmem -= net;
    if (stor_is_user_appid(phdr->key.app_id) && !(phdr->obj_flags & STOR_OBJFLAGS_DATASET)) {
        if (pstor->nuser_obj > 0)
            pstor->nuser_obj--;
        if (phdr->allow_repl && pstor->nrepl_objs > 0)
            pstor->nrepl_objs--;
        ULONG data_len = pdsc->obj_len - phdr->prop_len - phdr->il_kstr_len - Stor_hdr_len(phdr);
        pstor->user_mem = pstor->user_mem > data_len ? pstor->user_mem - data_len : 0;
    }
    if (pstor->evbuf_dsc == pdsc)
        pstor->evbuf_dsc = nullptr;
    Stor_unhash_obj(pstor, pdsc);
    // A query callback may still hold the descriptor; its release then waits for the callback.
    if (Qhash_is_hashable_app_id(phdr->key.app_id))
        pdsc->qhash_busy = Qhash_qdsc_remove(&m->qhash, &pdsc->qdsc);
    uncount_timeout(pstor, phdr);
    Stor_timer_remove(m, pdsc);
    if (pdsc->xt->is_locked)
        Stor_disarm_lock_expiry(m, pdsc);
    pdsc->lock_tkt = 0;
    Queue_enq(&stor_slot(m, pdsc)->objq, &pdsc->link);
}

void stor_cursors_skip(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    if (pstor->updq_next_query == pdsc) {
        pstor->updq_next_query = updq_next(pstor, pdsc);
        SYS_ASSERT(pstor->updq_next_query == nullptr || pstor->updq_next_query->status == STOR_OBJ_STORED);
    }
    if (pstor->updq_next_clear == pdsc) {
        pstor->updq_next_clear = updq_next(pstor, pdsc);
        SYS_ASSERT(pstor->updq_next_clear == nullptr || pstor->updq_next_clear->status == STOR_OBJ_STORED);
    }
}

void stor_leave_queues(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    for (STOR_STREAM& st : pstor->stream)
        if (st.plast == pdsc)
            st.plast = updq_prev(pstor, pdsc);
    stor_cursors_skip(pstor, pdsc);
    Link_unlink(&pdsc->link);
    Link_unlink(&pdsc->ulink);
    stor_clear_access_entry(pstor, pdsc);
}

void stor_clear_access_entry(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    if (pdsc->access_id != STOR_NULL_ACCESS_ID && pdsc->access_id < pstor->nstor_objs &&
        pstor->pplist_lru != nullptr) {
        pstor->pplist_lru[pdsc->access_id] = nullptr;
        pdsc->access_id = STOR_NULL_ACCESS_ID;
    }
}

void Stor_free_rdtch(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    STOR_MGT_STATE* m = pstor->pstormgt;
    STOR_OBJDSC* pc = pdsc->xt->pdsc_rdtch;
    SYS_ASSERT(pc != nullptr && pc->phdr != nullptr && (pc->phdr->obj_flags & STOR_OBJFLAGS_ISRDTCH));
    Stor_timer_remove(m, pc);
    stor_xt_clear(pdsc, &STOR_OBJDSC_XT::pdsc_rdtch);
    stor_xt_clear(pc, &STOR_OBJDSC_XT::pdsc_rdtch);
    SYS_ASSERT(pc->ref_count == 1);
    pc->ref_count = 0;
    pc->phdr->obj_flags &= ~STOR_OBJFLAGS_ISRDTCH;
    SYS_ASSERT(Stor_free_obj(m, pc) == 1);
}

void stor_release_companions(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc, bool master) {
    if (STOR_OBJDSC* inv = pdsc->xt->pdsc_invcon) {
        if (master)
            Sys_trace(6, "Stor_release_store_obj: pdsc %x ref ct %d release invcon pdsc %x with ref ct %d\n",
                      (unsigned)(uintptr_t)pdsc, (int)pdsc->ref_count, (unsigned)(uintptr_t)inv,
                      (int)inv->ref_count);
        stor_xt_clear(pdsc, &STOR_OBJDSC_XT::pdsc_invcon);
        Stor_release_obj(m, inv);
    }
    STOR_OBJDSC* pc = pdsc->xt->pdsc_async;
    if (pc != nullptr && pc->phdr != nullptr &&
        (pc->phdr->obj_flags & (STOR_OBJFLAGS_ISASYNC | STOR_OBJFLAGS_COMP_UPD))) {
        SYS_ASSERT(pc->ref_count == 1);
        pc->ref_count = 0;
        if (pc->phdr->obj_flags & STOR_OBJFLAGS_ISASYNC)
            pc->phdr->obj_flags &= ~STOR_OBJFLAGS_ISASYNC;
        else
            pc->phdr->obj_flags &= ~STOR_OBJFLAGS_COMP_UPD;
        Stor_timer_remove(m, pc);
        stor_xt_clear(pc, &STOR_OBJDSC_XT::pdsc_async);
        stor_xt_clear(pdsc, &STOR_OBJDSC_XT::pdsc_async);
        SYS_ASSERT(Stor_free_obj(m, pc) == 1);
    }
    STOR_OBJDSC* pt = pdsc->xt->pdsc_rdtch;
    if (pt != nullptr && pt->phdr != nullptr && (pt->phdr->obj_flags & STOR_OBJFLAGS_ISRDTCH) &&
        pdsc->pstor != nullptr)
        Stor_free_rdtch(pdsc->pstor, pdsc);
}

void stor_restart_sliding(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    const STOR_OBJHDR* phdr = pdsc->phdr;
    if (STOR_TOUT_IS_INFINITE(phdr->timeout) || phdr->absolute_tout == STOR_TIMEOUT_ABSOLUTE)
        return;
    Stor_timer_remove(m, pdsc);
    Stor_timer_insert(m, pdsc, STOR_DEF_NTIMERQ, 0);
}

// ---------------------------------------------------------------------------------------------------------------
// References

void Stor_acquire_obj(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    Sys_spin_guard g(&stor_slot(m, pdsc)->slock);
    pdsc->ref_count++;
}

int Stor_acquire_obj_by_key(STOR_STATE* pstor, STOR_OBJDSC** ppdsc, ULONG* plen, const VESK_OBJKEY* pkey) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(pkey != nullptr && ppdsc != nullptr && plen != nullptr);
    SYS_ASSERT(!pstor->is_cache);
    Sys_spin_guard g(&pstor->st_slock);
    if (!pstor->in_use)
        return STOR_ERR_NOT_FOUND;
    STOR_OBJDSC* pdsc = Stor_find_obj(pstor, pkey);
    if (pdsc == nullptr)
        return STOR_ERR_NOT_FOUND;
    SYS_ASSERT(pdsc->pstor == pstor && pdsc->phdr != nullptr);
    add_ref(pstor->pstormgt, pdsc);
    *ppdsc = pdsc;
    *plen = pdsc->obj_len;
    return 1;
}

void Stor_release_store_obj(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(pdsc);
    STOR_MGT_STATE* m = pstor->pstormgt;
    Sys_spin_guard g(&pstor->st_slock);
    {
        Sys_spin_guard gs(&stor_slot(m, pdsc)->slock);
        SYS_ASSERT(pdsc->status != STOR_OBJ_NULL);
        SYS_ASSERT(pdsc->ref_count > 0);
        if (--pdsc->ref_count > 0)
            return;
    }
    stor_release_companions(m, pdsc, pstor->tmo_enabled != 0);
    if (Link_inuse(&pdsc->tlink)) {
        if (!(pdsc->phdr->obj_flags & STOR_OBJFLAGS_KEEP_EXPIRED))
            Sys_trace(0, "Tr [sto-rso 0] %d %d\n", (int)pdsc->phdr->key.app_id, (int)pdsc->phdr->obj_flags);
        Stor_timer_remove(m, pdsc);
    }
    unlink_for_release(pstor, pdsc, "sto-rso");
    if (pdsc->repl_ref_count > 0)
        return;
    if (pdsc->phdr->key.app_id == STOR_APPID_EVBUF && pstor->evbuf_dsc == pdsc)
        pstor->evbuf_dsc = nullptr;
    Sys_trace(6, "Stor_release_stor: release mem for pdsc %x phdr %x repl_ref_ct %d\n",
              (unsigned)(uintptr_t)pdsc, (unsigned)(uintptr_t)pdsc->phdr, (int)pdsc->repl_ref_count);
    stor_final_release(m, pdsc);
    Sys_trace(6, "Stor_release_stor: free pdsc %x\n", (unsigned)(uintptr_t)pdsc);
}

void Stor_release_obj(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    if (pdsc->pstor != nullptr) {
        Stor_release_store_obj(pdsc->pstor, pdsc);
        return;
    }
    {
        Sys_spin_guard g(&stor_slot(m, pdsc)->slock);
        SYS_ASSERT(pdsc->ref_count > 0);
        if (--pdsc->ref_count > 0)
            return;
        SYS_ASSERT(pdsc->repl_ref_count == 0);
        unlink_for_release(nullptr, pdsc, "sto-rlo");
    }
    stor_final_release(m, pdsc);
}

void Stor_unstore_obj(STOR_STATE* pstor, STOR_OBJDSC* pdsc, UCHAR no_remote) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(pdsc);
    Sys_spin_guard g(&pstor->st_slock);
    stor_take_out(pstor, pdsc);
    if (!no_remote && pdsc->phdr->allow_repl)
        Stor_repl_enq(pdsc, 3, 0);
    Stor_release_store_obj(pstor, pdsc);
}

// ---------------------------------------------------------------------------------------------------------------
// Locks

int Stor_check_tkt(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc, ULONG tkt, UCHAR write, ULONG owner) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    if (PART_TKT_IS_NULL(tkt))
        return 1;
    SYS_ASSERT(PART_TKT_HAS_REQID(tkt) && PART_TKT_IS_REQ(tkt));
    bool locked;
    ULONG stored, stored_owner;
    {
        Sys_spin_guard g(&stor_slot(m, pdsc)->slock);
        locked = pdsc->xt->is_locked != 0;
        stored = pdsc->lock_tkt;
        stored_owner = pdsc->lock_owner;
    }
    bool same = (tkt & kTktLowMask) == (stored & kTktLowMask);
    if (locked) {
        if (!same)
            return STOR_ERR_LOCKED;
        if (((tkt >> 24) & 0x7Fu) == kTktOwnerCheckedLock && (owner == 0 || owner != stored_owner))
            return STOR_ERR_LOCKED;
        return 1;
    }
    if ((PART_TKT_IS_UNLOCK_REQ(tkt) || write) && !same)
        return STOR_ERR_LOCKED;
    return 1;
}

void Stor_arm_lock_expiry(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    // Every path that takes a lock made the block first (Stor_objdsc_lockable) and refused when it could
    // not: a lock that cannot expire must not be held.
    STOR_OBJDSC_XT* xt = Stor_objdsc_xt(pdsc);
    SYS_ASSERT(xt != nullptr);
    STOR_SLRES* s = stor_slot(m, pdsc);
    Sys_spin_guard g(&s->slock);
    Link_unlink(&xt->llink);
    xt->is_locked = 1;
    xt->lock_exp_epoch = s->lock_epoch + STOR_LOCK_EXP_EPOCHS;
    Queue_enq(&s->lockq, &xt->llink);
}

void Stor_disarm_lock_expiry(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    Sys_spin_guard g(&stor_slot(m, pdsc)->slock);
    STOR_OBJDSC_XT* xt = Stor_objdsc_xt_if(pdsc);
    if (xt == nullptr || !xt->is_locked)
        return;
    Link_unlink(&xt->llink);
    xt->is_locked = 0;
    xt->lock_exp_epoch = 0;
}

namespace {

// Steps shared by lock and unlock: the update id moves forward whether or not the request succeeds; then
// the object and the ticket check.
int lock_common(STOR_STATE* pstor, REPL_UID update_id, ULONG tkt, ULONG owner, const VESK_OBJKEY* pkey,
                STOR_OBJDSC** ppdsc, bool is_lock) {
    SYS_ASSERT(REPL_UID_LT(pstor->update_id, update_id));
    pstor->update_id = update_id;
    STOR_OBJDSC* pdsc = Stor_find_obj(pstor, pkey);
    if (pdsc == nullptr)
        return STOR_ERR_NO_OBJ;
    if (is_lock && pdsc->phdr->is_proxy) {
        if (pdsc->phdr->rem_sync_pend == 0) {
            pdsc->phdr->rem_sync_pend = 1;
            return STOR_ERR_PROXY_SYNC;
        }
        return STOR_ERR_PROXY_PENDING;
    }
    int rc = Stor_check_tkt(pstor->pstormgt, pdsc, tkt, 0, owner);
    if (rc != 1 || (is_lock && (rc = Stor_objdsc_lockable(pdsc)) != 1))
        return rc;
    stor_restart_sliding(pstor->pstormgt, pdsc);
    move_to_lru_tail(pstor, pdsc);
    *ppdsc = pdsc;
    return 1;
}

} // namespace

int Stor_lock_obj(STOR_STATE* pstor, REPL_UID update_id, ULONG tkt, ULONG owner, const VESK_OBJKEY* pkey) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(PART_TKT_IS_LOCK_REQ(tkt) && pkey != nullptr);
    Sys_spin_guard g(&pstor->st_slock);
    STOR_OBJDSC* pdsc = nullptr;
    int rc = lock_common(pstor, update_id, tkt, owner, pkey, &pdsc, true);
    if (rc != 1)
        return rc;
    pdsc->lock_tkt = tkt & kTktStoredMask;
    pdsc->lock_owner = owner;
    Stor_arm_lock_expiry(pstor->pstormgt, pdsc);
    return int(pdsc->lock_tkt);
}

int Stor_unlock_obj(STOR_STATE* pstor, REPL_UID update_id, ULONG tkt, const VESK_OBJKEY* pkey) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(PART_TKT_IS_UNLOCK_REQ(tkt) && pkey != nullptr);
    Sys_spin_guard g(&pstor->st_slock);
    STOR_OBJDSC* pdsc = nullptr;
    int rc = lock_common(pstor, update_id, tkt, 0, pkey, &pdsc, false);
    if (rc != 1)
        return rc;
    Stor_disarm_lock_expiry(pstor->pstormgt, pdsc);
    pdsc->lock_tkt = tkt & kTktStoredMask;
    return 1;
}

// What a lock request's ticket check gives on this copy, changing nothing: STOR_ERR_LOCKED when the object is
// held under a ticket (or owner) that refuses the lock, else 1 (granted, or left to the lock itself: no such
// object, or a proxy whose master copy comes first). The master decides a lock request with it before its
// replicas see the request.
int Stor_check_lock(STOR_STATE* pstor, ULONG tkt, ULONG owner, const VESK_OBJKEY* pkey) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(PART_TKT_IS_LOCK_REQ(tkt) && pkey != nullptr);
    Sys_spin_guard g(&pstor->st_slock);
    STOR_OBJDSC* pdsc = Stor_find_obj(pstor, pkey);
    if (pdsc == nullptr || pdsc->phdr->is_proxy)
        return 1;
    return Stor_check_tkt(pstor->pstormgt, pdsc, tkt, 0, owner);
}

// A replica's copy follows a lock its master has already granted: the touch of a read that locked, or a
// lock request, which the master sends on only once its own copy grants it. The master grants a lock when
// the object's previous lock was released or had lapsed there; this copy's previous lock lapses on this
// host's lock clock, whose ticks fall at other moments than the master's, so it may still hold it. Refusing
// the master's new lock (and then the update that carries it) would leave this copy behind the master's
// unnoticed: the lock this copy holds is let go when it would refuse the new one. 1 when it was, else 0.
int Stor_follow_master_lock(STOR_STATE* pstor, ULONG tkt, ULONG owner, const VESK_OBJKEY* pkey) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(pkey != nullptr);
    if (!PART_TKT_IS_LOCK_REQ(tkt))
        return 0;
    Sys_spin_guard g(&pstor->st_slock);
    STOR_OBJDSC* pdsc = Stor_find_obj(pstor, pkey);
    if (pdsc == nullptr || pdsc->phdr->is_proxy)
        return 0;
    // A lock request is refused only by a lock still held (a lapsed one stays the last lock, which a lock
    // request does not need to match).
    if (Stor_check_tkt(pstor->pstormgt, pdsc, tkt, 0, owner) == 1)
        return 0;
    const ULONG held = pdsc->lock_tkt;
    Stor_disarm_lock_expiry(pstor->pstormgt, pdsc);
    Sys_trace(5, "Tr [sto-fml 0] %x %x\n", static_cast<unsigned>(held), static_cast<unsigned>(tkt));
    return 1;
}

// ---------------------------------------------------------------------------------------------------------------
// Iteration streams

namespace {

STOR_OBJDSC* stream_return(STOR_STATE* pstor, STOR_STREAM& st, STOR_OBJDSC* pdsc, UCHAR* plast) {
    *plast = (updq_next(pstor, pdsc) == nullptr && pstor->update_id == pdsc->update_id) ? 1 : 0;
    st.plast = pdsc;
    add_ref(pstor->pstormgt, pdsc);
    return pdsc;
}

} // namespace

STOR_OBJDSC* Stor_read_first_obj(STOR_STATE* pstor, ULONG stream, UCHAR* plast) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(stream < STOR_DEF_NSTREAM && plast != nullptr);
    Sys_spin_guard g(&pstor->st_slock);
    STOR_STREAM& st = pstor->stream[stream];
    st.plast = nullptr;
    st.reading_ra_state = 0;
    st.last_uid = STOR_INITIAL_UID;
    LINK* l = Queue_front(&pstor->updq);
    if (l == nullptr) {
        *plast = 1;
        return nullptr;
    }
    return stream_return(pstor, st, STOR_DSC_OF(l, link), plast);
}

STOR_OBJDSC* Stor_read_next_obj(STOR_STATE* pstor, ULONG stream, REPL_UID update_id, UCHAR* plast) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(stream < STOR_DEF_NSTREAM && plast != nullptr);
    Sys_spin_guard g(&pstor->st_slock);
    STOR_STREAM& st = pstor->stream[stream];
    STOR_OBJDSC* p;
    if (st.plast != nullptr && REPL_UID_LT(st.plast->update_id, update_id)) {
        p = updq_next(pstor, st.plast);
    } else {
        st.plast = nullptr;
        LINK* l = Queue_front(&pstor->updq);
        p = l != nullptr ? STOR_DSC_OF(l, link) : nullptr;
    }
    ULONG guard = 0;
    while (p != nullptr && REPL_UID_LT(p->update_id, update_id)) {
        SYS_ASSERT(++guard <= STOR_MAX_LOOP);
        p = updq_next(pstor, p);
    }
    if (p == nullptr) {
        *plast = 1;
        return nullptr;
    }
    return stream_return(pstor, st, p, plast);
}

// ---------------------------------------------------------------------------------------------------------------
// Clearing a store

namespace {

// Takes one cleared object out of its store (st_slock held) and drops the store's reference.
void clear_one(STOR_STATE* pstor, STOR_OBJDSC* pdsc, ULONG a, UCHAR no_event) {
    STOR_MGT_STATE* m = pstor->pstormgt;
    STOR_OBJHDR* phdr = pdsc->phdr;
    if ((a == MGTI_ALL_APP_IDS || a == m->ra_appid) && (phdr->obj_flags & STOR_OBJFLAGS_RA_SUPPORT)) {
        // The keys go; the database stays for the clients that use it (blocked commands go on waiting,
        // watches see their keys changed), and the next command's support object comes back with it.
        Sys_trace(6, "Clear RA objects for store %d\n", (int)pstor->store_id);
        Stor_ra_flush_db(pstor);
    }
    VESK_OBJKEY key = phdr->key;
    REPL_UID uid = pdsc->update_id;
    if (phdr->nsb_mark) {
        phdr->nsb_mark = 0;
        stor_add_u32(&m->nsb, -1);
    }
    if (pdsc->xt->pdsc_async != nullptr)
        Stor_timer_remove(m, pdsc->xt->pdsc_async);
    if (pstor->is_cache)
        stor_add_u64(&m->cac_curmem, -LONGLONG(pdsc->obj_len));
    stor_take_out(pstor, pdsc);
    if (!no_event)
        Stor_track_event(pstor, STOR_EVTYPE_REMOVED, uid, &key);
    Stor_release_store_obj(pstor, pdsc);
}

} // namespace

void Stor_clear(STOR_STATE* pstor, ULONG a, UCHAR no_event) {
    STOR_CHECK_STORE(pstor);
    STOR_MGT_STATE* m = pstor->pstormgt;
    SYS_ASSERT(a <= MGTI_MAX_APP_ID || a == MGTI_ALL_APP_IDS || a == m->ra_appid);
    Sys_trace(6, "Stor_clear: start for store id %d app_id %d\n", (int)pstor->store_id, (int)a);
    Spinlock_enter(&pstor->st_slock);
    if (pstor->clearing) {
        Spinlock_exit(&pstor->st_slock);
        return;
    }
    pstor->clearing = 1;
    LINK* l = Queue_front(&pstor->updq);
    STOR_OBJDSC* p = l != nullptr ? STOR_DSC_OF(l, link) : nullptr;
    ULONG guard = 0;
    while (p != nullptr) {
        SYS_ASSERT(++guard <= STOR_MAX_LOOP);
        // Whoever unlinks the object the cursor names moves the cursor on, so the walk survives the lock
        // being given up between objects.
        pstor->updq_next_clear = updq_next(pstor, p);
        if (clear_matches(p->phdr->key.app_id, a))
            clear_one(pstor, p, a, no_event);
        Spinlock_exit(&pstor->st_slock);
        Spinlock_enter(&pstor->st_slock);
        p = pstor->updq_next_clear;
    }
    if (a == MGTI_ALL_APP_IDS) {
        for (STOR_STREAM& st : pstor->stream) {
            st.plast = nullptr;
            st.last_uid = STOR_INITIAL_UID;
        }
        pstor->max_timeout = 0;
    }
    pstor->clearing = 0;
    pstor->updq_next_clear = nullptr;
    Spinlock_exit(&pstor->st_slock);
}

// stor_state: the receiving end of a state transfer and the release of a store. A new replica records the
// objects of its partition's state as they arrive (Stor_state_recv_setup) and stores them all when the
// transfer ends (Stor_state_recv_cleanup): in the sender's update order, with the sender's update ids,
// timers, expirations and locks, and the sender's LRU order. Stor_free_store empties and deactivates the
// store of a partition this host no longer holds.
//
// Before recording a received object the request service sets in its descriptor what the state message
// carried: access_id its place in the sender's LRU order, epoch its packed timer state
// (Stor_pack_timer_state), lock_tkt its lock ticket (kind 1 locked, 3 not locked), lock_owner its lock owner,
// update_id its update id; the block keeps the sub-second word of its timers in its request word.
#include "store/stor_ra.h"

#include "resp/ra.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr ULONG kOriginStateLists = 133;
constexpr ULONG kHugeTransfer = 4000000;
constexpr ULONG kObjFlagNoLookup = 0x8000u;

template <typename T> T* alloc_list(ULONG n) {
    auto* p = static_cast<T*>(Sys_malloc(sizeof(T) * n, kOriginStateLists));
    if (p != nullptr)
        memset(p, 0, sizeof(T) * n);
    return p;
}

void free_lists(STOR_STATE* pstor) {
    if (pstor->pplist_lru != nullptr)
        Sys_free(pstor->pplist_lru);
    if (pstor->pplist_upd != nullptr)
        Sys_free(pstor->pplist_upd);
    pstor->pplist_lru = pstor->pplist_upd = nullptr;
    pstor->nstor_objs = pstor->nrcvd_objs = 0;
}

// The lists of a transfer of n objects, made with its first object. Without memory for the LRU list the
// sender's LRU order is lost; the update-order list the transfer cannot do without.
void first_object(STOR_STATE* pstor, ULONG n) {
    SYS_ASSERT(pstor->nstor_objs == 0 && pstor->pplist_lru == nullptr && pstor->pplist_upd == nullptr);
    pstor->nstor_objs = n;
    if (n > kHugeTransfer)
        Sys_trace(0, "Tr [sto-lrs 0] %u %llu\n", (unsigned)n, (unsigned long long)n * sizeof(STOR_OBJDSC*));
    pstor->pplist_lru = alloc_list<STOR_OBJDSC*>(n);
    if (pstor->pplist_lru == nullptr)
        Sys_trace(0, "Warning: insufficient memory for state transfer; LRU information will be lost.\n");
    pstor->pplist_upd = alloc_list<STOR_OBJDSC*>(n);
    if (pstor->pplist_upd == nullptr)
        Sys_trace(0, "Error: insufficient memory for state transfer.\n");
    SYS_ASSERT(pstor->pplist_upd != nullptr);
}

// Appends the objects of the LRU list to the LRU queue in the list's order (the sender's).
void append_lru_order(STOR_STATE* pstor) {
    if (pstor->pplist_lru == nullptr)
        return;
    for (ULONG i = 0; i < pstor->nstor_objs; ++i) {
        STOR_OBJDSC* d = pstor->pplist_lru[i];
        if (d == nullptr)
            continue;
        Link_unlink(&d->ulink);
        Queue_enq(&pstor->lruq, &d->ulink);
    }
}

void forget_lru_entry(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    if (pstor->pplist_lru == nullptr)
        return;
    for (ULONG i = 0; i < pstor->nstor_objs; ++i)
        if (pstor->pplist_lru[i] == pdsc)
            pstor->pplist_lru[i] = nullptr;
}

// What the sender's copy carried beside its block, taken off the descriptor before it is stored.
struct Received {
    ULONGLONG timer_state;
    ULONG ticks; // the sub-second word (STOR_XFER_TICKS_*)
    ULONG lock_tkt;
    ULONG md[2];
};

// Stores one received object (mode 2: no memory gate, no request flags) and gives it its timer, expired
// state and times back; the transfer's reference goes. False when the object could not be stored.
bool store_received(STOR_STATE* pstor, STOR_OBJDSC* pdsc, REPL_UID uid, const Received& r, bool* pexpired) {
    STOR_MGT_STATE* m = pstor->pstormgt;
    pdsc->phdr->obj_flags |= kObjFlagNoLookup;
    int rc = Stor_update_obj(pstor, uid, 1, pdsc, r.lock_tkt, STOR_UPD_MODE_STATE, nullptr);
    if (rc != STOR_RET_OBJ_CREATED) {
        Sys_trace(0, "Tr [sto-rcu 1] %d %d\n", (int)uid, rc);
        forget_lru_entry(pstor, pdsc);
        Stor_release_obj(m, pdsc);
        return false;
    }
    const STOR_OBJHDR* phdr = pdsc->phdr;
    if (phdr->obj_flags & STOR_OBJFLAGS_KEEP_EXPIRED) {
        // An erase-behind object: its erase is still to be done by whoever masters the partition.
        SYS_ASSERT((phdr->key.app_id & MGTI_APPID_SPACE_MASK) == STOR_APPID_SPACE_ERASEBEH &&
                   STOR_TOUT_IS_INFINITE(phdr->timeout));
        SYS_ASSERT(Stor_expire_enq(m, pdsc, STOR_EXP_ERASEBEH) == 1);
        *pexpired = true;
    } else if (Stor_timer_state_valid(r.timer_state) &&
               Stor_apply_state_timer(pstor, pdsc, r.timer_state, r.ticks) == 1) {
        *pexpired = true;
    }
    pdsc->md_value[STOR_MD_CREATE_TM] = r.md[0];
    pdsc->md_value[STOR_MD_UPDATE_TM] = r.md[1];
    Link_unlink(&pdsc->ulink);
    SYS_ASSERT(pdsc->ref_count > 1);
    Stor_release_store_obj(pstor, pdsc);
    return true;
}

// The completed transfer: every received object stored in the sender's update order. The last update id.
REPL_UID store_all(STOR_STATE* pstor, std::vector<ULONG>* pslots) {
    ULONG n = pstor->nstor_objs;
    SYS_ASSERT(n > 0);
    if (n != pstor->nrcvd_objs)
        Sys_trace(0, "Tr [sto-rcu 0] %d %d %d\n", (int)pstor->store_id, (int)n, (int)pstor->nrcvd_objs);
    SYS_ASSERT(n >= pstor->nrcvd_objs);
    bool first = true;
    REPL_UID prev = pstor->update_id;
    for (ULONG i = 0; i < n; ++i) {
        STOR_OBJDSC* d = pstor->pplist_upd[i];
        if (d == nullptr)
            continue; // announced but never arrived
        STOR_CHECK_DSC(d);
        SYS_ASSERT(d->slri < pstor->pstormgt->nslr);
        REPL_UID uid = d->update_id;
        Received r{ULONGLONG(d->epoch), d->phdr->req_param, d->lock_tkt, {d->md_value[0], d->md_value[1]}};
        d->phdr->req_param = 0;
        d->epoch = 0;
        d->lock_tkt = 0;
        d->update_id = 0;
        if (first) {
            pstor->update_id = uid - 1;
            first = false;
        } else {
            SYS_ASSERT(REPL_UID_LT(prev, uid));
        }
        prev = uid;
        bool expired = false;
        store_received(pstor, d, uid, r, &expired);
        if (expired && std::find(pslots->begin(), pslots->end(), d->slri) == pslots->end())
            pslots->push_back(d->slri);
    }
    if (!first)
        pstor->update_id = prev;
    return pstor->update_id;
}

// An abandoned transfer: the objects received so far were never stored; they go with the lists.
void give_up(STOR_STATE* pstor) {
    STOR_MGT_STATE* m = pstor->pstormgt;
    SYS_ASSERT(pstor->pplist_lru == nullptr || pstor->nstor_objs > 0);
    if (pstor->pplist_upd != nullptr)
        for (ULONG i = 0; i < pstor->nstor_objs; ++i)
            if (STOR_OBJDSC* d = pstor->pplist_upd[i])
                Stor_release_obj(m, d);
}

} // namespace

BOOLEAN Stor_state_recv_setup(STOR_STATE* pstor, STOR_OBJDSC* pdsc, ULONG upd_index, ULONG num_objs,
                              UCHAR use_tpool) {
    STOR_CHECK_STORE(pstor);
    Sys_spin_guard g(&pstor->st_slock);
    if (!use_tpool) {
        if (num_objs != 0 && pstor->nstor_objs == 0)
            first_object(pstor, num_objs);
        return 0;
    }
    STOR_CHECK_DSC(pdsc);
    SYS_ASSERT(pdsc->is_alloc || pdsc->phdr != nullptr);
    SYS_ASSERT(num_objs > 0);
    if (pstor->nstor_objs == 0)
        first_object(pstor, num_objs);
    SYS_ASSERT(num_objs == pstor->nstor_objs && pstor->nrcvd_objs < num_objs);
    SYS_ASSERT(upd_index < num_objs && pdsc->access_id < num_objs && pstor->pplist_upd[upd_index] == nullptr);
    pstor->nrcvd_objs++;
    Sys_trace(6, "Recv obj: record obj for p %d with uindex %d aindex %d\n", (int)pstor->store_id,
              (int)upd_index, (int)pdsc->access_id);
    if (pstor->pplist_lru != nullptr)
        pstor->pplist_lru[pdsc->access_id] = pdsc;
    pstor->pplist_upd[upd_index] = pdsc;
    {
        Sys_spin_guard gs(&stor_slot(pstor->pstormgt, pdsc)->slock);
        pdsc->ref_count++;
    }
    pdsc->access_id = STOR_NULL_ACCESS_ID;
    return pstor->nrcvd_objs == num_objs && !(pdsc->phdr->obj_flags & STOR_OBJFLAGS_RA_SUPPORT);
}

REPL_UID Stor_state_recv_cleanup(STOR_STATE* pstor, UCHAR done) {
    STOR_CHECK_STORE(pstor);
    STOR_MGT_STATE* m = pstor->pstormgt;
    std::vector<ULONG> slots; // with expirations to deliver
    REPL_UID uid;
    {
        Sys_spin_guard g(&pstor->st_slock);
        if (done) {
            uid = store_all(pstor, &slots);
            append_lru_order(pstor);
        } else {
            give_up(pstor);
            uid = pstor->update_id;
        }
        free_lists(pstor);
    }
    for (ULONG s : slots)
        Stor_notify_expired(m, s);
    return uid;
}

void Stor_state_recv_note_lru(STOR_STATE* pstor, STOR_OBJDSC* pdsc, ULONG lru_no) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(pdsc);
    Sys_spin_guard g(&pstor->st_slock);
    // An object updated in place arrives again: its earlier place is no longer the sender's.
    stor_clear_access_entry(pstor, pdsc);
    if (pstor->pplist_lru == nullptr || lru_no >= pstor->nstor_objs || pdsc->pstor != pstor ||
        pdsc->status != STOR_OBJ_STORED)
        return;
    // An earlier object of the same place (updated since) gives it up; a removal clears the entry.
    if (STOR_OBJDSC* prev = pstor->pplist_lru[lru_no])
        prev->access_id = STOR_NULL_ACCESS_ID;
    pstor->pplist_lru[lru_no] = pdsc;
    pdsc->access_id = lru_no;
}

void Stor_state_recv_lru_order(STOR_STATE* pstor) {
    STOR_CHECK_STORE(pstor);
    Sys_spin_guard g(&pstor->st_slock);
    if (pstor->pplist_lru == nullptr)
        return;
    for (ULONG i = pstor->nstor_objs; i-- > 0;) {
        STOR_OBJDSC* d = pstor->pplist_lru[i];
        if (d == nullptr)
            continue;
        pstor->pplist_lru[i] = nullptr;
        d->access_id = STOR_NULL_ACCESS_ID;
        if (d->pstor != pstor || d->status != STOR_OBJ_STORED)
            continue;
        Link_unlink(&d->ulink);
        Queue_push(&pstor->lruq, &d->ulink);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Store release

namespace {

// Whatever the clear left on the update queue (objects it protects) leaves the store too.
void take_out_rest(STOR_STATE* pstor) {
    STOR_MGT_STATE* m = pstor->pstormgt;
    ULONG guard = 0;
    while (LINK* l = Queue_front(&pstor->updq)) {
        SYS_ASSERT(++guard <= STOR_MAX_LOOP);
        STOR_OBJDSC* d = STOR_DSC_OF(l, link);
        if (d->xt->pdsc_async != nullptr)
            Stor_timer_remove(m, d->xt->pdsc_async);
        if (pstor->is_cache) {
            // A cached copy is on the manager's cache queue through its LRU link.
            Sys_spin_guard gm(&m->mgt_slock);
            SYS_ASSERT(Sys_atomic_load_ulonglong(&m->cac_curmem) >= d->obj_len);
            stor_add_u64(&m->cac_curmem, -LONGLONG(d->obj_len));
            stor_take_out(pstor, d);
        } else {
            stor_take_out(pstor, d);
        }
        Stor_release_store_obj(pstor, d);
    }
}

} // namespace

void Stor_free_store(STOR_STATE* pstor) {
    STOR_CHECK_STORE(pstor);
    STOR_MGT_STATE* m = pstor->pstormgt;
    STOR_CHECK_MGT(m);
    if (!pstor->is_cache && pstor->store_id < STOR_DEF_NPART)
        Stor_kcm_clear_part(m, pstor->store_id);
    if (pstor->is_cache)
        Stor_clear_cache(pstor, MGTI_ALL_APP_IDS);
    else
        Stor_clear(pstor, MGTI_ALL_APP_IDS, 1);
    {
        Sys_spin_guard g(&pstor->st_slock);
        take_out_rest(pstor);
        give_up(pstor);
        free_lists(pstor);
        if (pstor->ra_state.db != nullptr)
            Sys_trace(6, "Cleanup RA objects for store %d\n", (int)pstor->store_id);
        stor_ra_release(pstor);
        if (pstor->phash_table != nullptr)
            Sys_free(pstor->phash_table);
        Stor_init_store(m, pstor);
    }
    Sys_spin_guard g(&m->mgt_slock);
    Link_unlink(&pstor->mlink);
    SYS_ASSERT(m->nstor > 0);
    m->nstor--;
    pstor->in_use = 0;
}

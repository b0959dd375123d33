// stor_cache: cached copies. A store allocated as a cache store holds copies of objects without timeouts,
// locks or replication, limited in total by the manager's cac_max and evicted least recently used first
// across all cache stores (the manager's cacheq, through the descriptors' ulink, under mgt_slock). Nothing
// in the daemon fills a cache store yet; the request service only clears them.
//
// Lock order: a store lock before the manager lock. Eviction takes copies of any cache store, so it runs
// with no store lock held and gives up the manager lock around each removal.
#include "store/stor_int.h"

#include <algorithm>

namespace {

bool is_cached_copy(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    return pdsc->code == STOR_OBJDSC_CODE && pdsc->pstor == pstor && pdsc->status == STOR_OBJ_STORED &&
           pstor->is_cache;
}

ULONG room(STOR_MGT_STATE* m) {
    ULONGLONG cur = Sys_atomic_load_ulonglong(&m->cac_curmem);
    SYS_ASSERT(cur <= m->cac_max);
    return ULONG(std::min<ULONGLONG>(m->cac_max - cur, 0xFFFFFFFFull));
}

// Removes least recently used copies until len bytes are free or no copy is left.
void make_room(STOR_MGT_STATE* m, ULONG len) {
    Spinlock_enter(&m->mgt_slock);
    if (room(m) < len)
        Sys_trace(6, "Cache size exceeded; releasing LRU objects.\n");
    for (ULONG guard = 0; room(m) < len; ++guard) {
        SYS_ASSERT(guard <= STOR_MAX_LOOP);
        LINK* l = Queue_front(&m->cacheq);
        if (l == nullptr)
            break;
        STOR_OBJDSC* c = STOR_DSC_OF(l, ulink);
        SYS_ASSERT(c->obj_len > STOR_HDR_LEN && c->pstor != nullptr);
        STOR_STATE* ps = c->pstor;
        Spinlock_exit(&m->mgt_slock);
        Stor_uncache_obj(ps, c);
        Spinlock_enter(&m->mgt_slock);
    }
    Spinlock_exit(&m->mgt_slock);
}

// Under st_slock: the allocated object becomes a cached copy of the store when its bytes still fit.
int take_copy(STOR_STATE* pstor, STOR_OBJDSC* pdsc, REPL_UID update_id) {
    STOR_MGT_STATE* m = pstor->pstormgt;
    if (pdsc->status != STOR_OBJ_ALLOC)
        return STOR_ERR_NOT_FOUND;
    {
        Sys_spin_guard g(&m->mgt_slock);
        if (room(m) < pdsc->obj_len) // taken by another copy meanwhile
            return STOR_ERR_NOT_FOUND;
        stor_add_u64(&m->cac_curmem, pdsc->obj_len);
    }
    if (Stor_hash_obj(pstor, pdsc) != 1) {
        Sys_spin_guard g(&m->mgt_slock);
        stor_add_u64(&m->cac_curmem, -LONGLONG(pdsc->obj_len));
        return STOR_ERR_NOT_FOUND;
    }
    pdsc->pstor = pstor;
    pdsc->update_id = update_id;
    {
        Sys_spin_guard g(&stor_slot(m, pdsc)->slock);
        pdsc->status = STOR_OBJ_STORED;
        Link_unlink(&pdsc->link);
        pdsc->ref_count++;
    }
    Queue_enq(&pstor->updq, &pdsc->link);
    {
        Sys_spin_guard g(&m->mgt_slock);
        Queue_enq(&m->cacheq, &pdsc->ulink);
    }
    pstor->nobj++;
    pstor->nmem += Stor_get_net_obj_len(pdsc);
    pstor->nuntimed++;
    STOR_OBJHDR* phdr = pdsc->phdr;
    phdr->timeout = STOR_INFINITE_TIMEOUT;
    phdr->allow_repl = 0;
    stor_xt_clear(pdsc, &STOR_OBJDSC_XT::pdsc_async);
    pdsc->lock_tkt = 0;
    return 1;
}

} // namespace

int Stor_cache_obj(STOR_STATE* pstor, STOR_OBJDSC* pdsc, REPL_UID update_id) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(pdsc);
    STOR_MGT_STATE* m = pstor->pstormgt;
    SYS_ASSERT(pdsc->obj_len >= STOR_HDR_LEN && pdsc->phdr != nullptr);
    Sys_trace(6, "Stor_cache_obj: start for id %d pdsc %x; cur %lld max %lld\n", (int)pstor->store_id,
              (unsigned)(uintptr_t)pdsc, (long long)m->cac_curmem, (long long)m->cac_max);
    const STOR_OBJHDR* phdr = pdsc->phdr;
    // The block must hold at least its header, properties and key string (the data may be any length).
    if (ULONGLONG(pdsc->obj_len) < ULONGLONG(Stor_hdr_len(phdr)) + phdr->prop_len + phdr->il_kstr_len)
        return STOR_ERR_NOT_FOUND;
    VESK_OBJKEY key = phdr->key;
    {
        Sys_spin_guard g(&pstor->st_slock);
        if (pdsc->status != STOR_OBJ_ALLOC || m->cac_max == 0 || !pstor->is_cache ||
            pdsc->obj_len > m->cac_max)
            return STOR_ERR_NOT_FOUND;
    }
    Stor_uncache_obj_by_key(pstor, &key);
    make_room(m, pdsc->obj_len);
    Sys_spin_guard g(&pstor->st_slock);
    return take_copy(pstor, pdsc, update_id);
}

int Stor_uncache_obj(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(pdsc != nullptr);
    STOR_MGT_STATE* m = pstor->pstormgt;
    Sys_trace(6, "Stor_uncache_obj: start for id %d pdsc %x\n", (int)pstor->store_id,
              (unsigned)(uintptr_t)pdsc);
    Sys_spin_guard g(&pstor->st_slock);
    if (!is_cached_copy(pstor, pdsc))
        return STOR_ERR_NOT_FOUND;
    {
        Sys_spin_guard gs(&stor_slot(m, pdsc)->slock);
        pdsc->status = STOR_ZOMB;
    }
    Stor_timer_remove(m, pdsc);
    stor_cursors_skip(pstor, pdsc);
    Link_unlink(&pdsc->link);
    {
        Sys_spin_guard gm(&m->mgt_slock);
        Link_unlink(&pdsc->ulink);
    }
    SYS_ASSERT(pstor->nobj > 0 && pstor->nuntimed > 0);
    pstor->nobj--;
    pstor->nuntimed--;
    pstor->nremoved++;
    ULONG net = Stor_get_net_obj_len(pdsc);
    SYS_ASSERT(pstor->nmem >= net);
    pstor->nmem -= net;
    Stor_unhash_obj(pstor, pdsc);
    ULONG obj_len = pdsc->obj_len;
    Queue_enq(&stor_slot(m, pdsc)->objq, &pdsc->link);
    Stor_release_store_obj(pstor, pdsc);
    Sys_spin_guard gm(&m->mgt_slock);
    SYS_ASSERT(Sys_atomic_load_ulonglong(&m->cac_curmem) >= obj_len);
    stor_add_u64(&m->cac_curmem, -LONGLONG(obj_len));
    return 1;
}

int Stor_uncache_obj_by_key(STOR_STATE* pstor, const VESK_OBJKEY* pkey) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(pkey != nullptr);
    Sys_trace(6, "Stor_uncache_obj_by_key: start for id %d\n", (int)pstor->store_id);
    Sys_spin_guard g(&pstor->st_slock);
    STOR_OBJDSC* pdsc = Stor_find_obj(pstor, pkey);
    if (pdsc == nullptr)
        return STOR_ERR_NOT_FOUND;
    return Stor_uncache_obj(pstor, pdsc);
}

int Stor_lookup_cache_obj(STOR_STATE* pstor, STOR_OBJDSC** ppdsc, ULONG* plen, const VESK_OBJKEY* pkey) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(ppdsc != nullptr && plen != nullptr && pkey != nullptr);
    STOR_MGT_STATE* m = pstor->pstormgt;
    Sys_trace(6, "Stor_lookup_cache_obj: start for id %d\n", (int)pstor->store_id);
    Sys_spin_guard g(&pstor->st_slock);
    STOR_OBJDSC* pdsc = Stor_find_obj(pstor, pkey);
    if (pdsc == nullptr || !is_cached_copy(pstor, pdsc))
        return STOR_ERR_NOT_FOUND;
    {
        Sys_spin_guard gs(&stor_slot(m, pdsc)->slock);
        SYS_ASSERT(pdsc->ref_count > 0);
        pdsc->ref_count++;
    }
    {
        Sys_spin_guard gm(&m->mgt_slock);
        Link_unlink(&pdsc->ulink);
        Queue_enq(&m->cacheq, &pdsc->ulink);
    }
    *ppdsc = pdsc;
    *plen = pdsc->obj_len;
    return 1;
}

void Stor_clear_cache(STOR_STATE* pstor, ULONG a) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(a <= MGTI_MAX_APP_ID || a == MGTI_ALL_APP_IDS);
    Sys_trace(6, "Stor_clear_cache: start for store id %d app_id %d\n", (int)pstor->store_id, (int)a);
    Sys_spin_guard g(&pstor->st_slock);
    if (!pstor->is_cache)
        return;
    LINK* l = Queue_front(&pstor->updq);
    STOR_OBJDSC* p = l != nullptr ? STOR_DSC_OF(l, link) : nullptr;
    for (ULONG guard = 0; p != nullptr; ++guard) {
        SYS_ASSERT(guard <= STOR_MAX_LOOP);
        LINK* nl = Queue_next(&pstor->updq, &p->link);
        pstor->updq_next_clear = nl != nullptr ? STOR_DSC_OF(nl, link) : nullptr;
        ULONG app = p->phdr->key.app_id;
        if (a == MGTI_ALL_APP_IDS || app == a || app == (a | STOR_APPID_SPACE_DEPEND))
            Stor_uncache_obj(pstor, p);
        p = pstor->updq_next_clear;
    }
    pstor->updq_next_clear = nullptr;
}

// What the store operations do with the core's calls to store an object and to remove one by key: shared
// by the store's tests and its benchmark until the operations themselves exist.
#pragma once

#include "store/stor_int.h"

namespace stor_test {

// The store's side of a create: into the key hash, the update and LRU queues, the counters, the store's
// reference and the timer. Takes the store's next update id. False when the key is taken.
inline bool put(STOR_STATE* ps, STOR_OBJDSC* d) {
    STOR_MGT_STATE* m = ps->pstormgt;
    Sys_spin_guard g(&ps->st_slock);
    if (Stor_hash_obj(ps, d) != 1)
        return false;
    ps->update_id++;
    {
        Sys_spin_guard gs(&m->pslres[d->slri].slock);
        Link_unlink(&d->link);
        d->status = STOR_OBJ_STORED;
        d->ref_count++;
    }
    d->pstor = ps;
    d->update_id = ps->update_id;
    Queue_enq(&ps->updq, &d->link);
    Queue_enq(&ps->lruq, &d->ulink);
    ps->nobj++;
    ps->nmem += Stor_get_net_obj_len(d);
    if (STOR_TOUT_IS_INFINITE(d->phdr->timeout)) {
        ps->nuntimed++;
    } else {
        ps->ntimed++;
        Stor_timer_insert(m, d, STOR_DEF_NTIMERQ, 0);
    }
    return true;
}

// The store's side of a remove by key: 1 removed, -203 absent.
inline int remove(STOR_STATE* ps, const VESK_OBJKEY& k) {
    Sys_spin_guard g(&ps->st_slock);
    STOR_OBJDSC* d = Stor_find_obj(ps, &k);
    if (d == nullptr)
        return STOR_ERR_NO_OBJ;
    Stor_unstore_obj(ps, d, 1);
    return 1;
}

} // namespace stor_test

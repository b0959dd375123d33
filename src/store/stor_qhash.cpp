// stor_qhash: the store's side of the query hash index. Every object descriptor embeds its query
// descriptor; a removal takes it out of the index (stor_access.cpp), and when a query callback for it is
// still pending the descriptor's release waits (qhash_busy, free_pending) until the callback here has run.
// The callback offers each candidate to the query's match with the object's store lock held.
#include "store/stor_int.h"

namespace {

bool masked(const STOR_QRY_VISIT* v, ULONG partno) {
    return v->part_mask != nullptr && (v->part_mask[partno / 32] & (1u << (partno % 32))) != 0;
}

// Lets go of a descriptor that was removed while its callback was pending: the index is done with it, so a
// release that waited for this frees it now.
void release_busy(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    Qhash_query_cb_done(&pdsc->qdsc);
    bool pending;
    {
        Sys_spin_guard g(&stor_slot(m, pdsc)->slock);
        if (!pdsc->qhash_busy)
            return;
        Sys_trace(6, "Tr [sto-qoc 0]\n");
        pdsc->qhash_busy = 0;
        pending = pdsc->free_pending != 0;
        pdsc->free_pending = 0;
    }
    if (pending)
        Stor_objdsc_free(m, pdsc);
}

} // namespace

int Stor_mgt_query_cb(void* pcookie_init, void* pcookie_qry, void* pcookie_obj) {
    auto* m = static_cast<STOR_MGT_STATE*>(pcookie_init);
    auto* v = static_cast<STOR_QRY_VISIT*>(pcookie_qry);
    auto* pdsc = static_cast<STOR_OBJDSC*>(pcookie_obj);
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    SYS_ASSERT(v != nullptr && v->code == STOR_QRY_VISIT_CODE && v->match != nullptr);
    SYS_ASSERT(pdsc->slri < m->nslr);
    STOR_STATE* pstor = pdsc->pstor;
    if (!stor_store_valid(pstor) || pstor->pstormgt != m) {
        release_busy(m, pdsc);
        return 1;
    }
    Sys_spin_guard g(&pstor->st_slock);
    if (pdsc->qhash_busy) {
        release_busy(m, pdsc);
        return 1;
    }
    int rc = 1;
    if (pstor->tmo_enabled && !pstor->is_cache && !masked(v, pstor->store_id) && pdsc->pstor == pstor &&
        pdsc->status == STOR_OBJ_STORED)
        rc = v->match(v, pstor, pdsc);
    release_busy(m, pdsc);
    return rc;
}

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

// ---------------------------------------------------------------------------------------------------------------
// Entering objects

namespace {

constexpr ULONG kOriginPropCopy = 129; // a property spec copied out of received frames

// Eight index entries numbered 0 to 7, none valid: the keys of an object without index values.
struct EmptySpecs {
    VESK_INDEX_SPEC s[VESKLIB_DEF_MAX_INDEX];
    EmptySpecs() : s{} {
        for (USHORT i = 0; i < VESKLIB_DEF_MAX_INDEX; ++i)
            s[i].index = i;
    }
};

} // namespace

int Stor_qhash_enter(STOR_MGT_STATE* m, STOR_OBJDSC* pold, STOR_OBJDSC* pdsc) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    SYS_ASSERT(pdsc->slri < m->nslr && pdsc->phdr != nullptr);
    SYS_ASSERT(pold == nullptr || pold->slri == pdsc->slri);
    static const EmptySpecs empty;
    const STOR_OBJHDR* phdr = pdsc->phdr;
    BOOLEAN is_index = __atomic_load_n(&m->query_hash_do_index, __ATOMIC_ACQUIRE) ? TRUE : FALSE;
    const void* spec = nullptr;
    ULONG len = 0;
    void* copy = nullptr;
    if (is_index) {
        if (!(phdr->obj_flags & STOR_OBJFLAGS_NO_INDEX))
            spec = reinterpret_cast<const STOR_OLD_OBJHDR*>(phdr)->index_spec;
        else
            spec = pdsc->xt->index_ptr != nullptr ? pdsc->xt->index_ptr : empty.s;
    } else {
        len = pdsc->xt->prop_buflen != 0 ? pdsc->xt->prop_buflen : phdr->prop_len;
        SYS_ASSERT(ULONGLONG(pdsc->obj_len) >= ULONGLONG(STOR_HDR_LEN) + len || pdsc->xt->prop_buflen != 0);
        if (pdsc->xt->prop_buflen != 0) {
            spec = pdsc->xt->prop_bufptr;
        } else if (len != 0 && pdsc->is_alloc) {
            spec = reinterpret_cast<const UCHAR*>(phdr) + pdsc->obj_len - phdr->il_kstr_len - len;
        } else if (len != 0) {
            copy = Sys_malloc(len, kOriginPropCopy);
            if (copy == nullptr) {
                Sys_trace(0, "Tr [sto-qe 0]\n");
                return STOR_ERR_LOW_MEM;
            }
            stor_obj_read(pdsc, pdsc->obj_len - phdr->il_kstr_len - len, copy, len);
            spec = copy;
        }
    }
    ULONG app_id = phdr->key.app_id;
    int rc = pold != nullptr
                 ? Qhash_qdsc_update(&m->qhash, &pold->qdsc, &pdsc->qdsc, pdsc, app_id, is_index, spec, len,
                                     pdsc->slri)
                 : Qhash_qdsc_enter(&m->qhash, &pdsc->qdsc, pdsc, app_id, is_index, spec, len, pdsc->slri);
    if (copy != nullptr)
        Sys_free(copy);
    if (rc == 1)
        return 1;
    Sys_trace(0, "Tr [sto-qe 1] %d %u %u\n", rc, (unsigned)app_id, (unsigned)len);
    if (rc == QHASH_ERR_LOW_MEMORY)
        return STOR_ERR_LOW_MEM;
    SYS_ASSERT(rc == QHASH_ERR_BAD_PROP_SPEC);
    return STOR_ERR_BAD_PROP_SPEC;
}

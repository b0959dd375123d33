// stor_lookup: the store's answers that need no request id: a plain lookup of an object, an evaluation
// callback run over an object's data under the store lock, and the remote-store name fields of an object.
#include "store/stor_int.h"
#include "store/stor_repl.h"

#include <cstring>
#include <vector>

namespace {
constexpr ULONG kMaxRemstNameLen = 640; // longest remote-store name list
} // namespace

int Stor_lookup_obj(STOR_STATE* pstor, STOR_OBJDSC** ppdsc, ULONG* plen, const VESK_OBJKEY* pkey) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(ppdsc != nullptr && plen != nullptr && pkey != nullptr);
    Sys_trace(6, "Stor_lookup_obj: start for id %d\n", (int)pkey->obj_id.u32_comp[0]);
    Sys_spin_guard g(&pstor->st_slock);
    STOR_OBJDSC* pdsc = Stor_find_obj(pstor, pkey);
    if (pdsc == nullptr)
        return STOR_ERR_NOT_FOUND;
    SYS_ASSERT(pdsc->pstor == pstor);
    *ppdsc = pdsc;
    *plen = pdsc->obj_len;
    return 1;
}

int Stor_eval_object(STOR_STATE* pstor, STOR_EVAL_CB cb, void* pres, ULONG* pres_len, const void* pparams,
                     ULONG params_len, const VESK_OBJKEY* pkey) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(cb != nullptr && pres != nullptr && pres_len != nullptr && pkey != nullptr);
    Sys_spin_guard g(&pstor->st_slock);
    STOR_OBJDSC* pdsc = Stor_find_obj(pstor, pkey);
    if (pdsc == nullptr)
        return STOR_ERR_NO_OBJ;
    ULONG len = stor_obj_data_len(pdsc);
    ULONG off = Stor_hdr_len(pdsc->phdr);
    if (pdsc->is_alloc)
        return cb(pres, pres_len, reinterpret_cast<const UCHAR*>(pdsc->phdr) + off, len, pparams, params_len);
    // An object kept in received frames hands the callback a contiguous copy of its data.
    std::vector<UCHAR> data(len);
    stor_obj_read(pdsc, off, data.data(), len);
    return cb(pres, pres_len, data.data(), len, pparams, params_len);
}

int Stor_set_mst_name(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc, ULONG rem_index) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    SYS_ASSERT(pdsc->phdr != nullptr && pdsc->phdr->pdsc == pdsc && rem_index < STOR_NULL_REM_INDEX);
    // The slot's name stays as it is while the manager lock is held: a stop empties it under that lock.
    Sys_spin_guard g(&m->mgt_slock);
    if (m->repdsc_list == nullptr)
        return -1;
    const STOR_REPDSC& r = m->repdsc_list[rem_index];
    if (!r.in_use || r.stats.name[0] == 0)
        return -1;
    STOR_OBJHDR* phdr = pdsc->phdr;
    memset(phdr->mst_name, 0, sizeof phdr->mst_name);
    memcpy(phdr->mst_name, r.stats.name, strnlen(r.stats.name, sizeof phdr->mst_name - 1));
    phdr->mst_index = UCHAR(rem_index);
    return 1;
}

void Stor_set_rem_notify(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc, const char* pname, ULONG len) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    SYS_ASSERT(pname != nullptr && len <= kMaxRemstNameLen && pdsc->phdr != nullptr);
}

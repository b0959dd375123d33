// stor_rem: the remote-store lookups the store's own objects need: the slot of a remote store by name and
// the remote parameters of a new object. Remote-store replication (its eight slots and replicator threads)
// is not part of this daemon yet, so no remote store is ever being replicated to: a lookup reports the
// remote store absent (8), and a new object's remote-notification index is 8. The slots join here.
#include "store/stor_int.h"

#include <cstring>

ULONG Stor_repl_get_index(STOR_MGT_STATE* m, ULONG cur_mst_index, const char* name, UCHAR active_only) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(cur_mst_index <= STOR_NULL_REM_INDEX);
    (void)active_only;
    if (name == nullptr || name[0] == 0 || strcmp(name, "NULL") == 0)
        return STOR_NULL_REM_INDEX;
    // No slot is in use: the named store is not being replicated to.
    return STOR_NULL_REM_INDEX;
}

void Stor_set_obj_rem_params(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc, UCHAR coh_policy, ULONG coh_timeout,
                             ULONG obj_uid, ULONG notify_value, UCHAR is_proxy, const char* rem_store) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    STOR_OBJHDR* phdr = pdsc->phdr;
    SYS_ASSERT(phdr != nullptr && rem_store != nullptr);
    size_t len = strnlen(rem_store, sizeof phdr->mst_name);
    SYS_ASSERT(len < sizeof phdr->mst_name);
    phdr->rem_uid = obj_uid;
    phdr->coh_policy = coh_policy;
    phdr->coh_timeout = coh_timeout;
    phdr->is_proxy = is_proxy;
    phdr->notify_value = notify_value;
    memset(phdr->mst_name, 0, sizeof phdr->mst_name);
    memcpy(phdr->mst_name, rem_store, len);
    phdr->rem_notify_index = UCHAR(Stor_repl_get_index(m, STOR_NULL_REM_INDEX, rem_store, 1));
}

bool Stor_repl_pull_active(STOR_MGT_STATE* m, ULONG index) {
    STOR_CHECK_MGT(m);
    // No remote store is configured in this daemon yet, so none runs or is pulled from.
    (void)index;
    return false;
}

void Stor_repl_enq(STOR_OBJDSC* pdsc, ULONG type, ULONG subtype) {
    STOR_CHECK_DSC(pdsc);
    SYS_ASSERT(type >= 1 && type <= 3);
    // Queueing an object for the remote stores it replicates to joins here with the remote-store
    // replication; with no remote store configured there is nobody to queue it for.
    Sys_trace(6, "Stor_repl_enq: type %d subtype %d app id %x\n", (int)type, (int)subtype,
              pdsc->phdr != nullptr ? pdsc->phdr->key.app_id : 0u);
}

// stor_async: companion timer objects. Work on an object that runs on a timer of its own, apart from the
// object's timeout, is carried by a data-less companion in another application space of the same key,
// linked to its object both ways, armed on the ordinary timer wheel and never hashed into the store: the
// back-store companion (space 0x6: refresh-ahead, write-behind, polling a remote store for a newer master
// copy) and the read-through touch companion (space 0xA: touches passed on to remote stores at most every
// quarter of the object's timeout). The companion lives in the object's slot (the key's space does not
// change its partition) and dies with the object's last reference (stor_access.cpp); the timer thread
// expires or re-arms it (stor_timer.cpp).
#include "store/stor_int.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr ULONG kLayoutFlags = STOR_OBJFLAGS_NO_INDEX | STOR_OBJFLAGS_IL_KSTR;

// A companion of pdsc in the given space: no data, no properties, no index block; its header's parameters,
// request word and remote-store fields cleared (the block comes zeroed), linked to no store yet.
//
// The companion's key is its object's with the space in place of the object's own, and the store finds the
// object again from a companion's key by the key's low 28 bits: only a user application's object (space 0)
// can have a companion. An object of another space with one would be taken for a different object.
bool companion_allowed(const STOR_OBJHDR* phdr) {
    if (stor_is_user_appid(phdr->key.app_id))
        return true;
    Sys_trace(6, "Stor_create_async: no companion for app id %x\n", phdr->key.app_id);
    return false;
}

//
// Object and companion point at each other from their blocks of rarely used parts: none is made when either
// block cannot be had.
STOR_OBJDSC* alloc_companion(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc, ULONG space, ULONG secs) {
    const VESK_OBJKEY k = stor_key_in_space(pdsc->phdr->key, space);
    ULONG timeout = secs == 0 ? STOR_INFINITE_TIMEOUT : STOR_TOUT_SECS(std::min(secs, STOR_DEF_MAX_TIMEOUT));
    if (Stor_objdsc_xt(pdsc) == nullptr)
        return nullptr;
    STOR_OBJDSC* c = Stor_alloc_obj(m, timeout, nullptr, 0, 0, 0, &k, 0, 0);
    if (c == nullptr) {
        Sys_trace(0, "Tr [sto-cac 0] %x\n", k.app_id);
        return nullptr;
    }
    if (Stor_objdsc_xt(c) == nullptr) {
        SYS_ASSERT(Stor_free_obj(m, c) == 1);
        return nullptr;
    }
    Stor_set_obj_params(c, 0, 0, 0, 0, nullptr, nullptr);
    STOR_OBJHDR* ch = c->phdr;
    ch->req_param = 0;
    ch->mst_ver_valid = 0;
    ch->mst_index = STOR_NULL_REM_INDEX;
    ch->rem_notify_index = STOR_NULL_REM_INDEX;
    Stor_set_metadata(m, c, nullptr);
    return c;
}

// The companion takes its reference (its object's) and its store; st_slock held.
void adopt(STOR_MGT_STATE* m, STOR_STATE* pstor, STOR_OBJDSC* c) {
    c->pstor = pstor;
    Sys_spin_guard g(&stor_slot(m, c)->slock);
    c->ref_count++;
}

void arm(STOR_MGT_STATE* m, STOR_OBJDSC* c) {
    Stor_timer_remove(m, c);
    Stor_timer_insert(m, c, STOR_DEF_NTIMERQ, 0);
}

} // namespace

int Stor_create_async(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(pdsc);
    STOR_MGT_STATE* m = pstor->pstormgt;
    Sys_spin_guard g(&pstor->st_slock);
    if (pdsc->xt->pdsc_async != nullptr)
        return 1;
    STOR_OBJHDR* phdr = pdsc->phdr;
    SYS_ASSERT(phdr != nullptr && !(phdr->obj_flags & (STOR_OBJFLAGS_ISASYNC | STOR_OBJFLAGS_ISRDTCH)));
    if (!companion_allowed(phdr))
        return STOR_ERR_BAD_REQ;
    STOR_OBJDSC* c = alloc_companion(m, pdsc, STOR_APPID_SPACE_BACKSTORE, phdr->bs_timeout);
    if (c == nullptr)
        return STOR_ERR_LOW_MEM;
    c->phdr->obj_flags =
        (phdr->obj_flags & ~kLayoutFlags) | (c->phdr->obj_flags & kLayoutFlags) | STOR_OBJFLAGS_ISASYNC;
    Stor_objdsc_xt_if(c)->pdsc_async = pdsc;
    Stor_objdsc_xt_if(pdsc)->pdsc_async = c;
    adopt(m, pstor, c);
    // A proxy's companion is armed by whoever makes it poll; any other runs from now on.
    if (phdr->bs_timeout != 0 && !phdr->is_proxy) {
        arm(m, c);
        if (phdr->obj_flags & STOR_OBJFLAGS_WRITEBEH)
            Stor_companion_xt(c)->wb_running = Stor_companion_xt(c)->wb_pending = 1;
    }
    Sys_trace(6, "Stor_create_async: key %d bs timeout %d\n", (int)phdr->key.obj_id.u32_comp[0],
              (int)phdr->bs_timeout);
    return 1;
}

void stor_start_polling(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    STOR_OBJDSC* c = pdsc->xt->pdsc_async;
    if (c != nullptr && (c->phdr->obj_flags & STOR_OBJFLAGS_REM_POLL) && c->tqindex == STOR_NULL_TQINDEX)
        arm(m, c);
}

int Stor_set_writebeh(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(pdsc);
    Sys_spin_guard g(&pstor->st_slock);
    int rc = Stor_create_async(pstor, pdsc);
    if (rc != 1)
        return rc;
    STOR_OBJDSC* c = pdsc->xt->pdsc_async;
    if (!(c->phdr->obj_flags & STOR_OBJFLAGS_WRITEBEH)) {
        c->phdr->obj_flags |= STOR_OBJFLAGS_WRITEBEH;
        Stor_companion_xt(c)->wb_running = Stor_companion_xt(c)->wb_pending = 1;
    }
    return 1;
}

int Stor_create_rdtch(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(pdsc);
    STOR_MGT_STATE* m = pstor->pstormgt;
    Sys_spin_guard g(&pstor->st_slock);
    if (pdsc->xt->pdsc_rdtch != nullptr)
        return 1;
    STOR_OBJHDR* phdr = pdsc->phdr;
    SYS_ASSERT(phdr != nullptr && !STOR_TOUT_IS_INFINITE(phdr->timeout));
    if (!companion_allowed(phdr))
        return STOR_ERR_BAD_REQ;
    SYS_ASSERT(phdr->absolute_tout != STOR_TIMEOUT_ABSOLUTE);
    ULONGLONG t = STOR_TOUT_PARM_TO_SECS(phdr->timeout);
    ULONG quarter = t > 3 ? ULONG(t / 4) : 1;
    STOR_OBJDSC* c = alloc_companion(m, pdsc, STOR_APPID_SPACE_RDTCH, quarter);
    if (c == nullptr)
        return STOR_ERR_LOW_MEM;
    c->phdr->obj_flags = (c->phdr->obj_flags & kLayoutFlags) | STOR_OBJFLAGS_ISRDTCH;
    Stor_objdsc_xt_if(c)->pdsc_rdtch = pdsc;
    Stor_objdsc_xt_if(pdsc)->pdsc_rdtch = c;
    adopt(m, pstor, c);
    arm(m, c);
    return 1;
}

void stor_poll_companion_ran_out(STOR_MGT_STATE* m, STOR_STATE* pstor, const VESK_OBJKEY* pkey) {
    if (!stor_store_valid(pstor))
        return;
    ULONG index, value;
    ULONG code;
    VESK_OBJKEY key;
    {
        Sys_spin_guard g(&pstor->st_slock);
        STOR_OBJDSC* pobj = Stor_find_obj(pstor, pkey);
        STOR_OBJDSC* c = pobj != nullptr ? pobj->xt->pdsc_async : nullptr;
        if (c == nullptr || c->phdr == nullptr || !(c->phdr->obj_flags & STOR_OBJFLAGS_REM_POLL))
            return;
        STOR_OBJHDR* phdr = pobj->phdr;
        if (!phdr->is_proxy) {
            // Only a proxy polls: an object that is none forgets its master store.
            phdr->mst_index = STOR_NULL_REM_INDEX;
            memset(phdr->mst_name, 0, sizeof phdr->mst_name);
            return;
        }
        if (!pstor->tmo_enabled || phdr->rem_refresh_pend || phdr->rem_sync_pend)
            return;
        char name[sizeof phdr->mst_name];
        memcpy(name, phdr->mst_name, sizeof name);
        name[sizeof name - 1] = 0;
        index = Stor_repl_get_index(m, std::min<ULONG>(phdr->mst_index, STOR_NULL_REM_INDEX), name, 0);
        if (index >= STOR_DEF_NREMSTORES)
            return;
        phdr->rem_refresh_pend = 1;
        code = phdr->mst_ver_valid ? STOR_EVT_REM_POLL_VALID : STOR_EVT_REM_POLL;
        value = phdr->poll_value;
        key = phdr->key;
    }
    stor_raise_event(m, code, index, pstor, value, &key, nullptr);
}

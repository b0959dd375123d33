// stor_roles: the remote-store roles of a stored object under an update. An object shared with other sites
// is a local object, a notify master (it owns the object and tells the other site), a pending master (its
// claim is not yet settled with the other site) or a proxy (a copy of an object mastered elsewhere). The
// requests here settle those roles: the end of a pending claim, a create-proxy request that meets a local
// claim (both sites created the key: the store whose name hashes higher yields), a takeover by the other
// site, and replicated updates from the other site, which are accepted by the time their value was written
// (the later write wins at both sites; the clocks of the sites must agree to within a second or so).
//
// Everything runs under the store lock, from the update path (stor_update.cpp), before the data is replaced.
#include "store/stor_int.h"
#include "store/stor_repl.h"

#include "client/storlib_appid.h"

#include <cstring>

namespace {

constexpr UCHAR kNotifyPolicy = 2; // VESKLIB_COH_NOTIFY
constexpr UCHAR kPollPolicy = 1;
constexpr ULONG kPendFlags = STOR_UPD_PEND_MST_REQ1 | STOR_UPD_PEND_MST_REQ2;

bool is_notify(const STOR_OBJHDR* h) {
    return (h->obj_flags & STOR_OBJFLAGS_REM_NOTIFY) != 0;
}
bool is_pending(const STOR_OBJHDR* h) {
    return (h->obj_flags & STOR_OBJFLAGS_MST_PEND) != 0;
}

struct Name {
    char s[80];
    explicit Name(const STOR_OBJHDR* h) {
        memcpy(s, h->mst_name, sizeof s - 1);
        s[sizeof s - 1] = 0;
    }
};

// The index of the remote store the request names, or 8 when it is unknown or not pulled from.
ULONG pulled_index(STOR_MGT_STATE* m, const char* name) {
    ULONG idx = Stor_repl_get_index(m, STOR_NULL_REM_INDEX, name, 1);
    return idx < STOR_NULL_REM_INDEX && Stor_repl_pull_active(m, idx) ? idx : STOR_NULL_REM_INDEX;
}

// Split brain that the names cannot settle: the stores must be renamed; said once per process.
int names_hash_alike(ULONG lcl, ULONG rem) {
    static bool warned = false;
    if (!__atomic_exchange_n(&warned, true, __ATOMIC_ACQ_REL))
        Sys_trace(0, "Warning: store names match; cannot resolve split-brain (%d %d)\n", (int)lcl, (int)rem);
    return STOR_ERR_BAD_REQ;
}

// The local claim yields to the other site: the object becomes a proxy of the store the request names,
// under its creation tag, unlocked.
void yield_to_remote(STOR_UPDREQ& u) {
    STOR_OBJDSC* old = u.old;
    STOR_OBJHDR* oh = old->phdr;
    oh->obj_flags &= ~STOR_OBJFLAGS_MST_PEND;
    oh->obj_flags |= STOR_OBJFLAGS_REM_NOTIFY;
    oh->is_proxy = 1;
    oh->coh_policy = kNotifyPolicy;
    oh->notify_value = u.req->phdr->notify_value;
    if (old->xt->is_locked)
        Stor_disarm_lock_expiry(u.m, old);
    old->lock_tkt = 0;
}

// Request flag 0x10000: the pending claim is settled; the data is not replaced.
int clear_pending(STOR_UPDREQ& u) {
    STOR_OBJHDR* oh = u.old->phdr;
    Sys_trace(6, "Stor_update: clear pend mst; update_id %d\n", (int)u.update_id);
    if (oh->is_proxy)
        return STOR_ERR_REM_ROLE; // a proxy holds no claim
    if (!is_notify(oh))
        Sys_trace(0, "Tr [sto-uo 7] %x %d\n", oh->key.app_id, (int)u.update_id);
    oh->obj_flags &= ~STOR_OBJFLAGS_MST_PEND;
    if ((u.flags & STOR_UPD_COUNT_TAKEOVER) && !oh->upd_repl_byte) {
        oh->upd_repl_byte = 1;
        __atomic_add_fetch(&u.m->ntakeovers, 1, __ATOMIC_ACQ_REL);
    }
    // Settled with its remote form still pending (the other store could not take it): it is owed to that
    // store, which makes its proxy from the replicated value once it is reached.
    if ((u.flags & STOR_UPD_COUNT_TAKEOVER) && is_notify(oh) && oh->allow_repl)
        Stor_repl_enq(u.old, STOR_REPL_CREATE, STOR_REPL_SUB_ALL);
    return 1;
}

// Request flag 0x8000 over a stored object (a replicated create): 0 to go on as the update of a proxy.
int create_proxy_race(STOR_UPDREQ& u) {
    STOR_OBJHDR* oh = u.old->phdr;
    Sys_trace(6, "Stor_update: create proxy request is an update\n");
    if (u.mode != STOR_UPD_MODE_REPL)
        return STOR_ERR_BAD_REQ;
    if (!is_pending(oh)) {
        Sys_trace(6, "Stor_update: attempting to create a proxy but a lcl master or normal obj exists\n");
        return STOR_ERR_KEY_EXISTS;
    }
    Name name(u.req->phdr);
    ULONG idx = pulled_index(u.m, name.s);
    if (idx >= STOR_NULL_REM_INDEX)
        return STOR_ERR_REM_NOT_SET;
    if (oh->rem_notify_index >= STOR_NULL_REM_INDEX)
        oh->rem_notify_index = UCHAR(idx);
    ULONG lcl = __atomic_load_n(&u.m->lorn_name_hash, __ATOMIC_ACQUIRE), rem = Stor_remote_name_hash(name.s);
    Sys_trace(6, "Stor_update: incoming create proxy hit race; lcl hash %d rem %d\n", (int)lcl, (int)rem);
    if (lcl < rem)
        return STOR_ERR_KEY_EXISTS; // the other site yields
    if (lcl == rem)
        return names_hash_alike(lcl, rem);
    Sys_trace(6, "Stor_update: demote lcl pending master to proxy and use rem tag %d instead of %d\n",
              (int)u.req->phdr->notify_value, (int)oh->notify_value);
    yield_to_remote(u);
    return 0;
}

// Request flag 0x1000: the other site takes the object over; this copy becomes its proxy.
int takeover(STOR_UPDREQ& u, STOR_OBJDSC** ppold) {
    STOR_OBJDSC* old = u.old;
    STOR_OBJHDR* oh = old->phdr;
    const STOR_OBJHDR* rh = u.req->phdr;
    if (oh->is_proxy && oh->rem_sync_pend) {
        Sys_trace(6, "Stor_update: handle remote takeover request to proxy\n");
        return STOR_ERR_REM_SYNC_PEND;
    }
    Sys_trace(6, "Stor_update: handle valid remote takeover request pret_pdsc %llx\n",
              (unsigned long long)(uintptr_t)ppold);
    if (old->xt->is_locked)
        return STOR_ERR_LOCKED;
    memcpy(oh->mst_name, rh->mst_name, sizeof oh->mst_name);
    oh->mst_name[sizeof oh->mst_name - 1] = 0;
    oh->mst_index = UCHAR(Stor_repl_get_index(u.m, STOR_NULL_REM_INDEX, oh->mst_name, 1));
    oh->is_proxy = 1;
    if (is_pending(oh)) {
        Sys_trace(6, "Clearing a pending master's status during a takeover\n");
        oh->obj_flags &= ~STOR_OBJFLAGS_MST_PEND;
    }
    if (oh->coh_policy == kPollPolicy && oh->coh_timeout != 0 && old->xt->pdsc_async == nullptr) {
        Sys_trace(6, "Stor_update: takeover creates polling object\n");
        oh->obj_flags |= STOR_OBJFLAGS_REM_POLL;
        oh->bs_timeout = oh->coh_timeout;
        int rc = Stor_create_async(u.pstor, old);
        if (rc < 0) {
            oh->obj_flags &= ~STOR_OBJFLAGS_REM_POLL;
            Sys_trace(0, "Tr [sto-upd-to 0] %d\n", rc);
        } else {
            stor_start_polling(u.m, old);
        }
    }
    if (ppold != nullptr) {
        if ((u.flags & STOR_UPD_OPT_TAKEOVER) && rh->rem_uid == old->update_id) {
            Sys_trace(6, "Stor_update: remote takeover has optimized req: uid %d obj uid %d\n",
                      (int)rh->rem_uid, (int)old->update_id);
        } else {
            Sys_spin_guard g(&stor_slot(u.m, old)->slock);
            old->ref_count++;
            Sys_trace(6, "Stor_update_obj: ref ct for %llx after to incr = %d\n",
                      (unsigned long long)(uintptr_t)old, (int)old->ref_count);
            *ppold = old;
        }
    }
    stor_updq_to_tail(u.pstor, old, u.update_id);
    Link_unlink(&old->ulink);
    Queue_enq(&u.pstor->lruq, &old->ulink);
    if (!STOR_TOUT_IS_INFINITE(oh->timeout) && oh->absolute_tout != STOR_TIMEOUT_ABSOLUTE)
        stor_restart_sliding(u.m, old);
    u.pstor->nreads++;
    u.pstor->nread_bytes += stor_obj_data_len(old);
    return STOR_RET_TAKEOVER;
}

// The remote write is older than the local one by more than the second the clocks may differ.
bool older_than_local(const STOR_UPDREQ& u) {
    ULONG rem = u.req->phdr->rem_uid, lcl = u.old->md_value[STOR_MD_UPDATE_TM];
    return rem != 0 && rem + 1 < lcl;
}

// A replicated update to a notify master: both sites hold the object as master (split brain). The store
// whose name hashes higher yields and becomes a proxy; the later write is kept at both.
int update_to_master(STOR_UPDREQ& u) {
    STOR_OBJDSC* old = u.old;
    STOR_OBJHDR* oh = old->phdr;
    const STOR_OBJHDR* rh = u.req->phdr;
    Name name(rh);
    Sys_trace(6, "Stor_update: incoming repl update from %s to a notify master\n", name.s);
    if (!rh->mst_ver_valid)
        return STOR_ERR_BAD_REQ;
    if (oh->mst_ver_valid && REPL_UID_LE(rh->poll_value, oh->poll_value)) {
        Sys_trace(6, "Stor_update: drop stale repl update to notify proxy %d %d\n", (int)rh->poll_value,
                  (int)oh->poll_value);
        return STOR_ERR_KEY_EXISTS;
    }
    ULONG lcl = __atomic_load_n(&u.m->lorn_name_hash, __ATOMIC_ACQUIRE), rem = Stor_remote_name_hash(name.s);
    const ULONG lcl_tm = old->md_value[STOR_MD_UPDATE_TM], rem_tm = rh->rem_uid;
    Sys_trace(6, "Stor_update: incoming notify update to a master: lcl hash %d rem %d\n", (int)lcl, (int)rem);
    Sys_trace(6, "Split brain detected: rem update_tm %d lcl_update_tm %d\n", (int)rem_tm, (int)lcl_tm);
    if (lcl == rem)
        return names_hash_alike(lcl, rem);
    if (lcl < rem) {
        if (lcl_tm < rem_tm) {
            // The other site's write is the later one: it is kept here, and this master tells the other
            // site, which yields on receiving it.
            Sys_trace(6, "Accept update and signal sender to demote\n");
            if (!oh->allow_repl)
                return STOR_ERR_BAD_REQ;
            u.signal_demote = true;
            return 0;
        }
        Sys_trace(6, "Reject incoming update\n");
        Sys_trace(6, "Stor_update_obj: send repl reply to demote sender\n");
        // The local value goes back whole: the other site yields to it and must hold its data.
        if (oh->allow_repl)
            Stor_repl_enq(old, STOR_REPL_UPDATE, STOR_REPL_SUB_ALL);
        return STOR_ERR_KEY_EXISTS;
    }
    if (pulled_index(u.m, name.s) >= STOR_NULL_REM_INDEX)
        return STOR_ERR_REM_NOT_SET;
    Sys_trace(0, "Tr [sto-uo 6] %d %d; %d %d %d\n", (int)lcl, (int)rem, (int)lcl_tm, (int)rem_tm,
              (int)old->xt->is_locked);
    yield_to_remote(u);
    if (lcl_tm < rem_tm || rem_tm == 0)
        return 0;
    Sys_trace(6, "Reject incoming update\n");
    return STOR_ERR_KEY_EXISTS;
}

// A local request to a notify master or pending master: 0 to go on, else the answer.
int local_to_master(STOR_UPDREQ& u) {
    STOR_OBJHDR* oh = u.old->phdr;
    if (!is_pending(oh))
        return 0;
    if (!(u.flags & kPendFlags)) {
        Sys_trace(6, "Stor_update_obj: pending master flag on a local update; return not found\n");
        return STOR_ERR_NO_OBJ;
    }
    if (oh->rem_notify_index < STOR_NULL_REM_INDEX)
        return STOR_ERR_REM_ROLE;
    Name name(oh);
    ULONG idx = pulled_index(u.m, name.s);
    if (idx < STOR_NULL_REM_INDEX) {
        oh->rem_notify_index = oh->mst_index = UCHAR(idx);
        Sys_trace(6, "Remote store now configured for pull: index %d name %s\n", (int)idx, name.s);
    }
    return STOR_ERR_REM_ROLE; // the claim itself is settled by its clear request
}

// Replicated updates (mode 1) to a stored object that is no notify master.
int replicated_update(STOR_UPDREQ& u) {
    if (!older_than_local(u))
        return 0;
    static bool traced = false;
    if (!__atomic_exchange_n(&traced, true, __ATOMIC_ACQ_REL))
        Sys_trace(0, "Stale WAN update to a proxy was ignored\n");
    Sys_trace(6, "Stor_update: replicated update older than the local one ignored: rem %d lcl %d\n",
              (int)u.req->phdr->rem_uid, (int)u.old->md_value[STOR_MD_UPDATE_TM]);
    return STOR_ERR_KEY_EXISTS;
}

} // namespace

ULONG Stor_remote_name_hash(const char* name) {
    uint32_t id = 0;
    size_t len = strnlen(name, MGTI_MAX_STORE_NAME_LEN + 1);
    if (len == 0 || Vesklib_convert_appname_to_app_id(name, uint32_t(len), &id) != 1)
        return 0;
    return id;
}

ULONG stor_upd_value_time(const STOR_UPDREQ& u) {
    ULONG t = u.mode == STOR_UPD_MODE_REPL ? u.req->phdr->rem_uid : 0;
    return t != 0 ? t : stor_now();
}

int stor_upd_roles(STOR_UPDREQ& u, STOR_OBJDSC** ppold) {
    STOR_OBJHDR* oh = u.old->phdr;
    if (u.flags & STOR_UPD_CLR_PEND_MST)
        return clear_pending(u);
    if (u.flags & STOR_UPD_CREATE_PROXY) {
        int rc = create_proxy_race(u);
        if (rc != 0)
            return rc;
        oh = u.old->phdr;
    }
    if (u.flags & STOR_UPD_REM_TAKEOVER)
        return takeover(u, ppold);
    if (u.mode != STOR_UPD_MODE_REPL)
        return is_notify(oh) && !oh->is_proxy ? local_to_master(u) : 0;
    if (is_notify(oh) && !oh->is_proxy) {
        if (oh->rem_notify_index >= STOR_NULL_REM_INDEX) {
            Name name(oh);
            oh->rem_notify_index = UCHAR(Stor_repl_get_index(u.m, STOR_NULL_REM_INDEX, name.s, 1));
        }
        return update_to_master(u);
    }
    return replicated_update(u);
}

// stor_create: a new object enters a partition's store. Stor_store_obj is the store half of every plain
// create, at the master and at every replica; the create path of Stor_update_obj (a put of a missing key)
// shares its later steps, the STOR_NEWOBJ steps here.
//
// A create either fails with the store as it was, the descriptor still the caller's, or succeeds whole.
// So every step that can fail runs before the object is stored: the key hash, the object a queue request
// turns into, the remote-store role, the companions (also those the request flags ask for later) and the
// query-index entry; a failure takes back what the earlier steps did. Only then does the object join the
// queues, the counters, its timer and its lock, none of which can fail. The store's update id advances with
// every create that passes the first checks, failed or not, as it does at every replica.
#include "store/stor_ra.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr ULONG kTktStoredMask = 0x80FFFFFFu;
constexpr ULONG kPollPolicy = 1;   // coherency by polling the master store
constexpr ULONG kNotifyPolicy = 2; // VESKLIB_COH_NOTIFY

ULONG app_space(ULONG app_id) {
    return app_id & MGTI_APPID_SPACE_MASK;
}

// The master store name of a header, terminated (79 characters are used).
struct MstName {
    char s[80];
    explicit MstName(const STOR_OBJHDR* phdr) {
        memcpy(s, phdr->mst_name, sizeof s - 1);
        s[sizeof s - 1] = 0;
    }
    bool empty() const { return s[0] == 0; }
};

// The words of a create request that come from the client, checked before anything changes: a lock ticket
// of a known form that is no unlock (a create can only lock), a timeout the wheel can hold.
int check_create_words(const STOR_OBJHDR* phdr, ULONG lock_tkt) {
    if (!stor_tkt_form_ok(lock_tkt) || (!PART_TKT_IS_NULL(lock_tkt) && !PART_TKT_IS_LOCK_REQ(lock_tkt)))
        return STOR_ERR_BAD_REQ;
    if (!stor_tout_ok(phdr->timeout))
        return STOR_ERR_BAD_REQ;
    return 1;
}

// The partition's Redis-protocol objects of a restore: a chunk restores keys into the partition's database
// (keys that exist are left alone) and is not stored; the support object makes the database when there is
// none (a restore into a partition that already has Redis-protocol data keeps it) and is then stored like
// any object. 0 to go on with the ordinary create, else the result.
int redis_object(STOR_STATE* pstor, STOR_OBJDSC* pdsc, REPL_UID update_id) {
    STOR_MGT_STATE* m = pstor->pstormgt;
    STOR_OBJHDR* phdr = pdsc->phdr;
    if (m->ra_appid == STOR_APPID_UNSET || phdr->key.app_id != m->ra_appid)
        return 0;
    ULONG kind = phdr->key.obj_id.u32_comp[1];
    if (kind == 0)
        return 0;
    if (kind == STOR_RA_CHUNK_OBJ) {
        Sys_trace(6, "Stor_store_obj: receive RA chunk for part %d during a restore\n", (int)pstor->store_id);
        pstor->ra_state.update_id = update_id;
        std::vector<UCHAR> buf(pdsc->obj_len);
        stor_obj_read(pdsc, 0, buf.data(), pdsc->obj_len);
        int rc = Stor_RA_receive_chunk(pstor, buf.data(), pdsc->obj_len, 0);
        if (rc == 1)
            return 1;
        Sys_trace(0, "Tr [sto-so 2] %d\n", rc);
        return STOR_ERR_BAD_REQ;
    }
    if (kind != STOR_RA_SUPPORT_OBJ)
        return STOR_ERR_BAD_REQ;
    Sys_trace(6, "Stor_store_obj: receive RA support obj for part %d to restore %d %lld\n",
              (int)pstor->store_id, (int)update_id, (long long)pdsc->obj_len);
    phdr->obj_flags |= STOR_OBJFLAGS_RA_SUPPORT;
    phdr->key.obj_id.u32_comp[1] = 0;
    if (Stor_find_obj(pstor, &phdr->key) != nullptr)
        return STOR_ERR_KEY_EXISTS;
    stor_ra_make_db(pstor);
    return 0;
}

// The key hash. A taken key may be replaced only when it holds a pseudo object and the request does not
// itself make one; the pseudo object goes, with its remote remove queued.
int hash_new(STOR_STATE* pstor, STOR_OBJDSC* pdsc, ULONG flags) {
    if (Stor_hash_obj(pstor, pdsc) == 1)
        return 1;
    if (flags & STOR_UPD_PSEUDO)
        return STOR_ERR_KEY_EXISTS;
    STOR_OBJDSC* old = Stor_find_obj(pstor, &pdsc->phdr->key);
    if (old == nullptr || !(old->phdr->obj_flags & STOR_OBJFLAGS_PLACEHOLDER))
        return STOR_ERR_KEY_EXISTS;
    Stor_unstore_obj(pstor, old, 0);
    return Stor_hash_obj(pstor, pdsc) == 1 ? 1 : STOR_ERR_KEY_EXISTS;
}

// The partition's event ring object: exactly one ring of data, set up empty with the store's event id.
int init_ring(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    if (pdsc->phdr->key.app_id != STOR_APPID_EVBUF)
        return 1;
    if (stor_obj_data_len(pdsc) != sizeof(STOR_EV_BUF))
        return STOR_ERR_BAD_REQ;
    SYS_ASSERT(pstor->ev_id != 0);
    const ULONG head[4] = {STOR_EVBUF_CODE, 0, 0, pstor->ev_id};
    static_assert(sizeof head == offsetof(STOR_EV_BUF, entry));
    stor_obj_write(pdsc, Stor_hdr_len(pdsc->phdr), head, sizeof head);
    return 1;
}

// What the create does under the store lock; the expiry of a companion is delivered after it.
struct Outcome {
    int result;
    STOR_OBJDSC* pnotify; // an object whose slot has expirations to deliver
};

Outcome create_locked(STOR_STATE* pstor, REPL_UID update_id, STOR_OBJDSC* pdsc, ULONG lock_tkt, bool replace,
                      ULONG repl_appid) {
    STOR_MGT_STATE* m = pstor->pstormgt;
    STOR_OBJHDR* phdr = pdsc->phdr;
    SYS_ASSERT(pstor->in_use);
    int rc;
    if (PART_TKT_IS_LOCK_REQ(lock_tkt) && (rc = Stor_objdsc_lockable(pdsc)) != 1)
        return {rc, nullptr};
    rc = redis_object(pstor, pdsc, update_id);
    if (rc != 0)
        return {rc, nullptr};
    Stor_expire_LRU(pstor, pdsc->obj_len);
    SYS_ASSERT(REPL_UID_LT(pstor->update_id, update_id));
    pstor->update_id = update_id;
    if ((rc = Stor_check_tkt(m, pdsc, lock_tkt, 0, 0)) != 1)
        return {rc, nullptr};
    if (replace)
        phdr->key.app_id = repl_appid;
    ULONG flags = phdr->req_param;
    if ((rc = hash_new(pstor, pdsc, flags)) != 1)
        return {rc, nullptr};

    STOR_NEWOBJ n{};
    n.pstor = pstor;
    n.m = m;
    n.preq = n.pdsc = pdsc;
    n.update_id = update_id;
    n.flags = flags;
    n.hashed = true;
    n.replicate = true;
    rc = init_ring(pstor, pdsc);
    for (auto step : {stor_new_queue_obj, stor_new_remote_role, stor_new_companions, stor_new_index}) {
        if (rc != 1)
            break;
        rc = step(n);
    }
    if (rc != 1) {
        stor_new_abandon(n);
        return {rc, nullptr};
    }
    stor_new_enter(n, true);
    ULONG result = 1;
    if (PART_TKT_IS_LOCK_REQ(lock_tkt))
        result = stor_lock_new(m, n.pdsc, lock_tkt);
    stor_arm_stored(pstor, n.pdsc);
    stor_new_finish(n);
    return {int(result), n.pexpire};
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Shared steps of a new object

ULONG stor_creation_tag(STOR_MGT_STATE* m, REPL_UID update_id) {
    ULONG h = __atomic_load_n(&m->lorn_name_hash, __ATOMIC_ACQUIRE);
    return (((h >> 16) ^ h) << 16) | (update_id & 0xFFFFu);
}

int stor_new_queue_obj(STOR_NEWOBJ& n) {
    if (!(n.flags & STOR_UPD_QUEUE_APPEND))
        return 1;
    STOR_MGT_STATE* m = n.m;
    ULONG app_id = n.pdsc->phdr->key.app_id;
    STOR_OBJDSC* pnew = nullptr;
    int rc;
    if (m->logq_appid != STOR_APPID_UNSET && app_id == m->logq_appid)
        rc = Stor_logq_create(n.pstor, n.pdsc, &pnew);
    else if (m->msgq_appid != STOR_APPID_UNSET && app_id == m->msgq_appid)
        rc = Stor_msgq_create(n.pstor, n.pdsc, &pnew);
    else
        rc = STOR_ERR_BAD_REQ; // no queue application has that id
    if (rc != 1)
        return rc;
    Stor_unhash_obj(n.pstor, n.pdsc);
    n.pdsc = pnew;
    SYS_ASSERT(Stor_hash_obj(n.pstor, pnew) == 1);
    return 1;
}

int stor_new_remote_role(STOR_NEWOBJ& n) {
    STOR_MGT_STATE* m = n.m;
    STOR_OBJHDR* phdr = n.pdsc->phdr;
    MstName name(phdr);
    if (phdr->obj_flags & STOR_OBJFLAGS_MST_PEND) {
        Sys_trace(6, n.from_update ? "Stor_update: create a new pend mst\n"
                                   : "Stor_store_obj: create a pending master\n");
        // A pending master notifies the other sites; only a master of the notify policy can be one.
        if (phdr->is_proxy || phdr->coh_policy != kNotifyPolicy)
            return STOR_ERR_BAD_REQ;
        phdr->obj_flags |= STOR_OBJFLAGS_REM_NOTIFY;
        if (name.empty()) {
            Sys_trace(0, n.from_update ? "Update: Remote store not set\n" : "Remote store not set\n");
            return STOR_ERR_REM_NOT_SET;
        }
        if (phdr->rem_notify_index >= STOR_NULL_REM_INDEX) {
            ULONG idx = Stor_repl_get_index(m, STOR_NULL_REM_INDEX, name.s, 1);
            phdr->mst_index = UCHAR(idx);
            if (idx >= STOR_NULL_REM_INDEX || !Stor_repl_pull_active(m, idx)) {
                Sys_trace(6, n.from_update ? "Update: Remote store not yet configured for pull; contiuing\n"
                                           : "Remote store not yet configured for pull; continuing\n");
                phdr->mst_index = phdr->rem_notify_index = STOR_NULL_REM_INDEX;
            }
        }
        n.replicate = false;
        return 1;
    }
    bool notify_proxy = n.from_update && n.mode == STOR_UPD_MODE_REPL && phdr->coh_policy == kNotifyPolicy;
    if ((n.flags & STOR_UPD_CREATE_PROXY) || notify_proxy) {
        if (n.from_update)
            Sys_trace(
                6,
                "Stor_update: repl update causes create of a notify proxy from remst %s with mst_verno %d\n",
                name.s, (int)phdr->poll_value);
        else
            Sys_trace(6, "Stor_store_obj: create a proxy from rem st %s with verno %d\n", name.s,
                      (int)phdr->poll_value);
        ULONG idx = Stor_repl_get_index(m, STOR_NULL_REM_INDEX, name.s, 1);
        if (idx >= STOR_NULL_REM_INDEX || !Stor_repl_pull_active(m, idx)) {
            Sys_trace(
                6, n.from_update
                       ? "Incoming repl update failed to create proxy bec not configured\n"
                       : "Stor_store_obj: Incoming repl create failed to create proxy bec not configured\n");
            return STOR_ERR_REM_NOT_SET;
        }
        if (!phdr->mst_ver_valid)
            return STOR_ERR_BAD_REQ; // a proxy carries the version of its master copy
        phdr->is_proxy = 1;
        phdr->allow_repl = 1;
        phdr->coh_policy = kNotifyPolicy;
        phdr->mst_index = phdr->rem_notify_index = UCHAR(idx);
        phdr->obj_flags |= STOR_OBJFLAGS_REM_NOTIFY;
        n.replicate = false;
        return 1;
    }
    if (phdr->is_proxy) {
        phdr->mst_index =
            UCHAR(Stor_repl_get_index(m, std::min<ULONG>(phdr->mst_index, STOR_NULL_REM_INDEX), name.s, 1));
        phdr->allow_repl = 0;
    }
    return 1;
}

int stor_new_companions(STOR_NEWOBJ& n) {
    STOR_STATE* pstor = n.pstor;
    STOR_OBJDSC* pdsc = n.pdsc;
    STOR_OBJHDR* phdr = pdsc->phdr;
    int rc;
    if ((phdr->obj_flags & (STOR_OBJFLAGS_REFRESHA | STOR_OBJFLAGS_WRITEBEH)) &&
        stor_is_user_appid(phdr->key.app_id) && (rc = Stor_create_async(pstor, pdsc)) < 0)
        return rc;
    if (phdr->is_proxy && phdr->coh_policy == kPollPolicy && phdr->coh_timeout != 0) {
        if (pdsc->xt->pdsc_async != nullptr)
            return STOR_ERR_BAD_REQ; // a polling proxy's companion polls; it cannot also refresh or write
        phdr->obj_flags |= STOR_OBJFLAGS_REM_POLL;
        phdr->bs_timeout = phdr->coh_timeout;
        if ((rc = Stor_create_async(pstor, pdsc)) < 0)
            return rc;
        // Nothing else starts a proxy's polls: without them its copy would never follow its master store.
        stor_start_polling(n.m, pdsc);
    }
    // The companions that the request's backing-store flags act on once the object is stored.
    if ((n.flags & STOR_UPD_PSEUDO) && (n.flags & STOR_UPD_REFRESH_NOW)) {
        if (pdsc->xt->pdsc_async == nullptr) {
            phdr->bs_timeout = 0;
            if ((rc = Stor_create_async(pstor, pdsc)) < 0)
                return rc;
        }
    } else if (!(n.flags & STOR_UPD_PSEUDO) && (n.flags & STOR_UPD_WRITEBEH_NOW)) {
        if (pdsc->xt->pdsc_async == nullptr)
            phdr->bs_timeout = 0;
        if ((rc = Stor_set_writebeh(pstor, pdsc)) < 0)
            return rc;
    }
    return 1;
}

int stor_new_index(STOR_NEWOBJ& n) {
    STOR_MGT_STATE* m = n.m;
    if (!__atomic_load_n(&m->query_index_on, __ATOMIC_ACQUIRE) ||
        !Qhash_is_hashable_app_id(n.pdsc->phdr->key.app_id))
        return 1;
    int rc = Stor_qhash_enter(m, nullptr, n.pdsc);
    if (rc != 1) {
        Sys_trace(0, n.from_update ? "Tr [sto-uo 3]\n" : "Tr [sto-so 0]\n");
        return rc;
    }
    n.indexed = true;
    return 1;
}

void stor_new_abandon(STOR_NEWOBJ& n) {
    STOR_MGT_STATE* m = n.m;
    STOR_OBJDSC* pdsc = n.pdsc;
    if (n.indexed) {
        pdsc->qhash_busy = Qhash_qdsc_remove(&m->qhash, &pdsc->qdsc);
        n.indexed = false;
    }
    if (pdsc->xt->pdsc_async != nullptr)
        stor_release_companions(m, pdsc, false);
    if (n.hashed) {
        Stor_unhash_obj(n.pstor, pdsc);
        n.hashed = false;
    }
    if (pdsc != n.preq) {
        SYS_ASSERT(Stor_free_obj(m, pdsc) == 1);
        n.pdsc = n.preq;
    }
}

void stor_new_enter(STOR_NEWOBJ& n, bool track_event) {
    STOR_STATE* pstor = n.pstor;
    STOR_MGT_STATE* m = n.m;
    STOR_OBJDSC* pdsc = n.pdsc;
    STOR_OBJHDR* phdr = pdsc->phdr;
    {
        Sys_spin_guard g(&stor_slot(m, pdsc)->slock);
        SYS_ASSERT(pdsc->status == STOR_OBJ_ALLOC);
        Link_unlink(&pdsc->link);
        pdsc->status = STOR_OBJ_STORED;
        pdsc->ref_count++;
    }
    pdsc->pstor = pstor;
    pdsc->update_id = n.update_id;
    pdsc->md_value[STOR_MD_CREATE_TM] = pdsc->md_value[STOR_MD_UPDATE_TM] = stor_now();
    // A value written at another site keeps that site's time, by which a later write from either site wins.
    if (n.from_update && n.mode == STOR_UPD_MODE_REPL && phdr->rem_uid != 0)
        pdsc->md_value[STOR_MD_UPDATE_TM] = phdr->rem_uid;
    if ((phdr->obj_flags & STOR_OBJFLAGS_REM_NOTIFY) &&
        (!n.from_update || (n.mode != STOR_UPD_MODE_REPL && phdr->notify_value == 0 && !phdr->is_proxy))) {
        phdr->notify_value = stor_creation_tag(m, n.update_id);
        Sys_trace(6,
                  n.from_update ? "Stor_upd_obj: create obj w tag %d\n"
                                : "Stor_store_obj: create obj w tag %d\n",
                  (int)phdr->notify_value);
    }
    Queue_enq(&pstor->updq, &pdsc->link);
    Queue_enq(&pstor->lruq, &pdsc->ulink);
    pstor->nobj++;
    pstor->ncreates++;
    if (!(phdr->obj_flags & STOR_OBJFLAGS_RA_SUPPORT))
        pstor->nstd_obj++;
    if (track_event)
        Stor_track_event(pstor, STOR_EVTYPE_CREATED, n.update_id, &phdr->key);
    pstor->nmem += Stor_get_net_obj_len(pdsc);
    if (stor_counts_as_user(phdr)) {
        pstor->nuser_obj++;
        pstor->user_mem += stor_obj_data_len(pdsc);
        if (phdr->allow_repl)
            pstor->nrepl_objs++;
    }
}

void stor_arm_stored(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    const STOR_OBJHDR* phdr = pdsc->phdr;
    if (STOR_TOUT_IS_INFINITE(phdr->timeout)) {
        pstor->nuntimed++;
        return;
    }
    Stor_timer_insert(pstor->pstormgt, pdsc, STOR_DEF_NTIMERQ, 0);
    pstor->ntimed++;
    pstor->max_timeout = std::max(pstor->max_timeout, ULONG(STOR_TOUT_PARM_TO_SECS(phdr->timeout)));
}

ULONG stor_lock_new(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc, ULONG lock_tkt) {
    pdsc->lock_tkt = lock_tkt & kTktStoredMask;
    Stor_arm_lock_expiry(m, pdsc);
    return pdsc->lock_tkt;
}

void stor_new_finish(STOR_NEWOBJ& n) {
    STOR_STATE* pstor = n.pstor;
    STOR_OBJDSC* pdsc = n.pdsc;
    STOR_OBJHDR* phdr = pdsc->phdr;
    if (n.flags & STOR_UPD_PSEUDO) {
        if (n.flags & STOR_UPD_REFRESH_NOW) {
            STOR_OBJDSC* c = pdsc->xt->pdsc_async;
            SYS_ASSERT(c != nullptr);
            c->phdr->obj_flags |= STOR_OBJFLAGS_REFRESHA;
            n.pexpire = c;
            n.exp_code = STOR_EXP_REFRESHA;
        }
        phdr->obj_flags |= STOR_OBJFLAGS_PLACEHOLDER;
    } else if (n.flags & STOR_UPD_WRITEBEH_NOW) {
        n.pexpire = pdsc->xt->pdsc_async;
        n.exp_code = STOR_EXP_WRITEBEH;
    }
    bool enq = phdr->allow_repl && n.replicate;
    if (n.from_update)
        enq = enq && !phdr->is_proxy && n.mode != STOR_UPD_MODE_REPL &&
              !(n.flags & (STOR_UPD_QRY_MERGE | STOR_UPD_REM_POLL_RESULT));
    if (enq) {
        if (!STOR_TOUT_IS_INFINITE(phdr->timeout) && phdr->absolute_tout != STOR_TIMEOUT_ABSOLUTE &&
            stor_is_user_appid(phdr->key.app_id)) {
            int rc = Stor_create_rdtch(pstor, pdsc);
            if (rc != 1)
                Sys_trace(0, n.from_update ? "Tr [stor-uo 2] %d\n" : "Tr [stor-so 1] %d\n", rc);
        }
        Stor_repl_enq(pdsc, 1, n.from_update && (n.flags & STOR_UPD_OWN_INDEX) ? 3 : 1);
    }
    if (n.pexpire != nullptr && Stor_expire_enq(n.m, n.pexpire, n.exp_code) != 1)
        n.pexpire = nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Stor_store_obj

int Stor_store_obj(STOR_STATE* pstor, REPL_UID update_id, STOR_OBJDSC* pdsc, ULONG lock_tkt) {
    STOR_CHECK_STORE(pstor);
    STOR_MGT_STATE* m = pstor->pstormgt;
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    SYS_ASSERT(pdsc->obj_len >= STOR_HDR_LEN && pdsc->phdr != nullptr && pdsc->slri < m->nslr);
    STOR_OBJHDR* phdr = pdsc->phdr;
    if (__atomic_load_n(&m->hm_reached, __ATOMIC_ACQUIRE) && stor_is_user_appid(phdr->key.app_id))
        return STOR_ERR_LOW_MEM;
    if (app_space(phdr->key.app_id) == STOR_APPID_SPACE_REPLACED)
        phdr->key.app_id &= MGTI_MAX_APP_ID;
    Sys_trace(6, "Stor_store_obj: start for stor id %d app id %d key %x u %d tout %d flags %x\n",
              (int)pstor->store_id, (int)phdr->key.app_id, phdr->key.obj_id.u32_comp[0], (int)update_id,
              (int)phdr->timeout, phdr->obj_flags);
    if (!(phdr->obj_flags & STOR_OBJFLAGS_NO_INDEX))
        Stor_check_metadata(reinterpret_cast<STOR_OLD_OBJHDR*>(phdr)->index_spec);
    int rc = check_create_words(phdr, lock_tkt);
    if (rc != 1)
        return rc;
    bool replace = (phdr->req_param & STOR_UPD_REPL_APPID) != 0;
    if (replace && (!stor_ignore_key_appid || (phdr->coh_timeout & MGTI_APPID_SPACE_MASK)))
        return STOR_ERR_BAD_REQ;
    Outcome out;
    {
        Sys_spin_guard g(&pstor->st_slock);
        out = create_locked(pstor, update_id, pdsc, lock_tkt, replace, phdr->coh_timeout);
    }
    if (out.pnotify != nullptr)
        Stor_notify_expired(m, out.pnotify->slri);
    return out.result;
}

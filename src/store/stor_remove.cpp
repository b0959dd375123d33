// stor_remove: Stor_remove_obj, the removal of one object at the master and at every replica, with what
// belongs to it: the entries of a dependency record (a record with entries added while its parent expired
// survives, active again), the numbered objects of a results object, the backing-store companion (which
// becomes an erase-behind object when the object wrote behind), the key-string and extra-parents objects,
// the remote remove, and the parents the request service must tell (STOR_EVT 6).
//
// A removal fails only before it changes anything. The erase-behind companion a removal may have to make
// is therefore made before the object is taken out: should it fail, the object stays, whole, and the
// answer says so; once the object is out, the removal completes.
#include "store/stor_int.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr ULONG kKeyLen = sizeof(VESK_OBJKEY);
constexpr ULONG kNotifyPolicy = 2;
constexpr UCHAR kFlagAddedInactive = 0x4;
constexpr ULONG kOriginParents = 135;

ULONG space(ULONG app_id) {
    return app_id & MGTI_APPID_SPACE_MASK;
}

struct Removal {
    STOR_STATE* pstor;
    STOR_MGT_STATE* m;
    STOR_OBJDSC* pdsc;
    VESK_OBJKEY key;
    REPL_UID update_id;
    ULONG flags;
    bool no_remote;                   // from a remote store, or a proxy's removal
    std::vector<VESK_OBJKEY> parents; // to be told, first parent first, then the extra parents
    STOR_OBJDSC* erasebeh = nullptr;  // the companion turned erase-behind object
    bool notify_erasebeh = false;
    bool placeholder = false; // the object was a placeholder (it has no key-string object to miss)
};

// The kind filters and the checks that may refuse the removal: 0 to go on, else the answer.
int refusals(Removal& r, ULONG version, ULONG lock_tkt, UCHAR is_repl, ULONG rem_tag) {
    const STOR_OBJHDR* phdr = r.pdsc->phdr;
    if (r.flags & STOR_RM_PEND_MST) {
        // Only a pending master of the notify policy is removed so; anything else is not of that kind.
        if (phdr->coh_policy != kNotifyPolicy)
            return STOR_ERR_KEY_EXISTS;
        if (phdr->is_proxy)
            return STOR_ERR_NO_OBJ;
        if (!(phdr->obj_flags & STOR_OBJFLAGS_MST_PEND))
            return STOR_ERR_KEY_EXISTS;
        // The claim lost to the other site's object: that object stays where it is.
        r.no_remote = true;
    } else if (r.flags & STOR_RM_PROXY) {
        if (!phdr->is_proxy)
            return STOR_ERR_KEY_EXISTS;
        r.no_remote = true;
    }
    Sys_trace(6, "Stor_remove: is_repl %d rem_tag %d hdr tag %d\n", (int)is_repl, (int)rem_tag,
              (int)phdr->notify_value);
    if (is_repl && rem_tag != 0 && (phdr->obj_flags & STOR_OBJFLAGS_REM_NOTIFY) && phdr->notify_value != 0 &&
        phdr->notify_value != rem_tag) {
        Sys_trace(6, "Stor_remove: mismatched create tag; ignoring remove %d %d\n", (int)rem_tag,
                  (int)phdr->notify_value);
        return STOR_ERR_NO_OBJ;
    }
    int rc = Stor_check_tkt(r.m, r.pdsc, lock_tkt, 0, 0);
    if (rc != 1)
        return rc;
    if ((r.flags & STOR_RM_CONDITIONAL) && r.pdsc->update_id != version)
        return STOR_ERR_UID_MISMATCH;
    return 0;
}

// A removal that writes through to the backing store needs the companion that carries it.
int erasebeh_companion(Removal& r) {
    STOR_OBJHDR* phdr = r.pdsc->phdr;
    if (!(r.flags & STOR_RM_ERASEBEH) || phdr->is_proxy || r.pdsc->xt->pdsc_async != nullptr ||
        space(phdr->key.app_id) == STOR_APPID_SPACE_DEPEND)
        return 1;
    ULONG saved_flags = phdr->obj_flags, saved_bs = phdr->bs_timeout;
    phdr->obj_flags |= STOR_OBJFLAGS_WRITEBEH;
    phdr->bs_timeout = 0;
    int rc = Stor_create_async(r.pstor, r.pdsc);
    if (rc < 0) {
        phdr->obj_flags = saved_flags;
        phdr->bs_timeout = saved_bs;
        return rc;
    }
    return 1;
}

// A dependency record's entries: those added while the parent expired stay (flag cleared) and keep the
// record, active again; all others go. True when the record stays.
bool depend_cleanup(Removal& r) {
    STOR_OBJDSC* rec = r.pdsc;
    STOR_DEPHDR h;
    stor_obj_read(rec, STOR_OLD_HDR_LEN, &h, sizeof h);
    SYS_ASSERT(h.code == STOR_DEPHDR_CODE && h.count > 0);
    Sys_trace(6, "Stor_depend_cleanup: count %d\n", (int)h.count);
    if (h.active)
        Sys_trace(6, "Tr [sto-dc 0]\n");
    bool kept = false;
    ULONG remaining = h.count;
    for (ULONG k = 0; remaining > 0; ++k) {
        ULONG n = std::min(remaining, stor_dep_frame_slots(k));
        SYS_ASSERT(ULONGLONG(stor_dep_slot_off(k, 0)) + ULONGLONG(n) * kKeyLen <= rec->obj_len);
        for (ULONG j = 0; j < n; ++j) {
            VESK_OBJKEY e;
            stor_obj_read(rec, stor_dep_slot_off(k, j), &e, kKeyLen);
            if (VESK_OBJKEY_IS_NULL(e))
                continue;
            SYS_ASSERT(e.reserved == VESKLIB_OBJKEY_CODE);
            if (e.flags & kFlagAddedInactive) {
                e.flags &= UCHAR(~kFlagAddedInactive);
                kept = true;
            } else {
                e = VESK_OBJKEY{};
            }
            stor_obj_write(rec, stor_dep_slot_off(k, j), &e, kKeyLen);
        }
        remaining -= n;
    }
    if (kept) {
        h.active = 1;
        stor_obj_write(rec, STOR_OLD_HDR_LEN, &h, sizeof h);
        return true;
    }
    VESK_OBJKEY pk = r.key;
    pk.app_id &= MGTI_MAX_APP_ID;
    if (STOR_OBJDSC* parent = Stor_find_obj(r.pstor, &pk))
        parent->has_depend = 0;
    return false;
}

bool is_results_object(const VESK_OBJKEY& k) {
    return k.app_id == MGTI_APPID_INVOKE && k.ext_obj_id.u32_comp[0] == 1 && k.obj_id.u32_comp[0] == 0;
}

// The numbered results objects of a merge go with their first.
void remove_results(Removal& r) {
    Sys_trace(6, "Stor_remove_obj: remove query results objects\n");
    STOR_OBJDSC* res = r.pdsc;
    if (res->obj_len < STOR_QRYHDR_OFF + STOR_QRYHDR_KEYS_OFF)
        return;
    ULONG code = 0;
    uint16_t n = 0;
    stor_obj_read(res, STOR_QRYHDR_OFF + offsetof(STOR_QRYHDR, code), &code, sizeof code);
    stor_obj_read(res, STOR_QRYHDR_NUM_RESULT_OBJS_OFF, &n, sizeof n);
    if (code != STOR_QRYHDR_CODE) {
        Sys_trace(0, "Tr [sto-rmr 0] %x\n", code); // not a results object the store made
        return;
    }
    for (ULONG i = 1; i <= std::min<ULONG>(n, STOR_DEF_MAX_NQRYOBJ); ++i) {
        VESK_OBJKEY k = r.key;
        k.obj_id.u32_comp[0] = i;
        STOR_OBJDSC* d = Stor_find_obj(r.pstor, &k);
        if (d == nullptr) {
            Sys_trace(6, "Stor_remove_results: qry object index %d NOT found\n", (int)i);
            continue;
        }
        Sys_trace(6, "Stor_remove_results: qry object index %d found; pdsc %x phdr %x\n", (int)i,
                  (unsigned)(uintptr_t)d, (unsigned)(uintptr_t)d->phdr);
        stor_take_out(r.pstor, d);
        Stor_release_store_obj(r.pstor, d);
    }
}

// The parents to tell: not the one whose expiry caused the removal, nor the one the expiry named.
void collect_parents(Removal& r, const VESK_OBJKEY& parent) {
    STOR_OBJHDR* phdr = r.pdsc->phdr;
    for (ULONG i = 0; i < 2; ++i) {
        const VESK_OBJKEY& p = phdr->parent[i];
        if (VESK_OBJKEY_IS_NULL(p))
            continue;
        if (VESK_OBJKEY_IS_EQ(p, parent))
            Sys_trace(6,
                      i == 0 ? "Stor_remove: ignore notification for parent0 %d\n"
                             : "Stor_remove: ignore notification for parent1 %d\n",
                      (int)p.obj_id.u32_comp[0]);
        else if (r.pdsc->parent_match == i + 1)
            Sys_trace(6, i == 0 ? "Stor_remove: avoid parent0\n" : "Stor_remove: avoid parent1\n");
        else
            r.parents.push_back(p);
    }
    phdr->parent[0] = phdr->parent[1] = VESK_OBJKEY{};
}

// What the store records of the removed object itself beyond the common take-out.
void take_out_removed(Removal& r) {
    STOR_OBJDSC* d = r.pdsc;
    STOR_OBJHDR* phdr = d->phdr;
    REPL_UID uid = d->update_id;
    stor_take_out(r.pstor, d);
    Stor_track_event(r.pstor, STOR_EVTYPE_REMOVED, uid, &r.key);
    if (phdr->nsb_mark) {
        phdr->nsb_mark = 0;
        stor_add_u32(&r.m->nsb, -1);
    }
    Sys_trace(6, "Stor_remove_obj: hdr allow repl %d allow_repl %d not proxy %d is_notify %d rem_index %d\n",
              (int)phdr->allow_repl, (int)phdr->allow_repl, (int)!phdr->is_proxy,
              (int)((phdr->obj_flags & STOR_OBJFLAGS_REM_NOTIFY) != 0), (int)phdr->rem_notify_index);
    if (phdr->allow_repl && !r.no_remote)
        Stor_repl_enq(d, 3, 0);
}

// The backing-store companion of a write-behind object becomes the erase-behind object: stored, untimed,
// under the key in the erase-behind space, so that the request service erases the object from the backing
// store when it expires. Slot lock held.
void make_erasebeh(Removal& r, STOR_OBJDSC* c) {
    STOR_STATE* pstor = r.pstor;
    Stor_timer_remove(r.m, c);
    stor_xt_clear(c, &STOR_OBJDSC_XT::pdsc_async);
    stor_xt_clear(r.pdsc, &STOR_OBJDSC_XT::pdsc_async);
    STOR_OBJHDR* ch = c->phdr;
    ch->key.app_id = (ch->key.app_id & MGTI_MAX_APP_ID) | STOR_APPID_SPACE_ERASEBEH;
    ch->obj_flags =
        (ch->obj_flags & ~(STOR_OBJFLAGS_WRITEBEH | STOR_OBJFLAGS_ISASYNC)) | STOR_OBJFLAGS_KEEP_EXPIRED;
    ch->timeout = STOR_INFINITE_TIMEOUT;
    Link_unlink(&c->link);
    c->status = STOR_OBJ_STORED;
    c->update_id = r.update_id;
    Queue_enq(&pstor->updq, &c->link);
    Queue_enq(&pstor->lruq, &c->ulink);
    pstor->nobj++;
    pstor->nstd_obj++;
    pstor->nuntimed++;
    pstor->nmem += Stor_get_net_obj_len(c);
    r.erasebeh = c;
}

void backing_store(Removal& r) {
    STOR_OBJDSC* d = r.pdsc;
    STOR_OBJDSC* c = d->xt->pdsc_async;
    if (c != nullptr && !(d->phdr->obj_flags & STOR_OBJFLAGS_PLACEHOLDER)) {
        SYS_ASSERT(space(c->phdr->key.app_id) == STOR_APPID_SPACE_BACKSTORE);
        VESK_OBJKEY ek = stor_key_in_space(c->phdr->key, STOR_APPID_SPACE_ERASEBEH);
        bool convert = (d->phdr->obj_flags & STOR_OBJFLAGS_WRITEBEH) && !d->phdr->is_proxy &&
                       Stor_find_obj(r.pstor, &ek) == nullptr;
        if (convert) {
            {
                Sys_spin_guard g(&stor_slot(r.m, d)->slock);
                make_erasebeh(r, c);
            }
            SYS_ASSERT(Stor_hash_obj(r.pstor, c) == 1);
        } else {
            Stor_timer_remove(r.m, c);
        }
    }
    Stor_release_store_obj(r.pstor, d);
    r.pdsc = nullptr;
}

// The key-string object (keys made from strings) and the extra-parents object go with the object; the
// extra parents are told as the parents are. The object itself has been given back already.
void companion_objects(Removal& r) {
    STOR_STATE* pstor = r.pstor;
    if (r.erasebeh == nullptr && (r.key.flags & VESK_OBJKEY_FLAG_STRING)) {
        VESK_OBJKEY kk = stor_key_in_space(r.key, STOR_APPID_SPACE_KSTR);
        if (STOR_OBJDSC* ks = Stor_find_obj(pstor, &kk)) {
            stor_take_out(pstor, ks);
            if (ks->phdr->allow_repl && !r.no_remote)
                Stor_repl_enq(ks, 3, 0);
            Stor_release_store_obj(pstor, ks);
        } else if (!r.placeholder) {
            Sys_trace(6, "Tr [sto-rmo 0] %d\n", (int)r.key.obj_id.u32_comp[0]);
        }
    }
    VESK_OBJKEY pk = stor_key_in_space(r.key, STOR_APPID_SPACE_PARENTS);
    if (STOR_OBJDSC* xp = Stor_find_obj(pstor, &pk)) {
        ULONG len = stor_obj_data_len(xp);
        if (len > 0 && len % kKeyLen == 0) {
            auto* keys = static_cast<VESK_OBJKEY*>(Sys_malloc(len, kOriginParents));
            if (keys != nullptr) {
                stor_obj_read(xp, Stor_hdr_len(xp->phdr), keys, len);
                r.parents.insert(r.parents.end(), keys, keys + len / kKeyLen);
                Sys_free(keys);
            } else {
                Sys_trace(0, "Tr [sto-rmo 2] %d\n", (int)len); // the extra parents are not told
            }
        }
        stor_take_out(pstor, xp);
        Stor_release_store_obj(pstor, xp);
    }
    if (r.erasebeh != nullptr) {
        r.notify_erasebeh = Stor_expire_enq(r.m, r.erasebeh, STOR_EXP_ERASEBEH) == 1;
        if (!r.notify_erasebeh)
            Sys_trace(0, "Tr [sto-rmo 1]\n");
    }
}

int remove_locked(Removal& r, ULONG version, ULONG lock_tkt, UCHAR is_repl, const VESK_OBJKEY& parent,
                  ULONG rem_tag) {
    STOR_STATE* pstor = r.pstor;
    SYS_ASSERT(REPL_UID_LT(pstor->update_id, r.update_id));
    pstor->update_id = r.update_id;
    r.pdsc = Stor_find_obj(pstor, &r.key);
    if (r.pdsc == nullptr)
        return STOR_ERR_NO_OBJ;
    SYS_ASSERT(r.pdsc->pstor == pstor);
    SYS_ASSERT(!r.pdsc->is_alloc || Sys_test_alloc(r.pdsc->phdr));
    int rc = refusals(r, version, lock_tkt, is_repl, rem_tag);
    if (rc == 0 && (rc = erasebeh_companion(r)) == 1)
        rc = 0;
    if (rc != 0)
        return rc;
    if (space(r.key.app_id) == STOR_APPID_SPACE_DEPEND && depend_cleanup(r))
        return 1;
    if (is_results_object(r.key))
        remove_results(r);
    collect_parents(r, parent);
    // The object is given back before its companions are looked for: what they need of it is noted now.
    r.placeholder = (r.pdsc->phdr->obj_flags & STOR_OBJFLAGS_PLACEHOLDER) != 0;
    take_out_removed(r);
    backing_store(r);
    companion_objects(r);
    return 1;
}

} // namespace

int Stor_remove_obj(STOR_STATE* pstor, REPL_UID update_id, ULONG version, ULONG lock_tkt, UCHAR is_repl,
                    ULONG flags, VESK_OBJKEY key, VESK_OBJKEY parent, ULONG rem_tag) {
    STOR_CHECK_STORE(pstor);
    STOR_MGT_STATE* m = pstor->pstormgt;
    STOR_CHECK_MGT(m);
    // The key and the ticket are the client's: a null key names no object, a ticket of no known form is
    // refused; neither changes anything.
    if (VESK_OBJKEY_IS_NULL(key))
        return STOR_ERR_NO_OBJ;
    if (!stor_tkt_form_ok(lock_tkt))
        return STOR_ERR_BAD_REQ;
    Removal r;
    r.pstor = pstor;
    r.m = m;
    r.key = key;
    r.update_id = update_id;
    r.flags = flags;
    r.no_remote = is_repl != 0;
    int rc;
    ULONG slot = STOR_NO_SLOT;
    {
        Sys_spin_guard g(&pstor->st_slock);
        rc = remove_locked(r, version, lock_tkt, is_repl, parent, rem_tag);
        if (r.notify_erasebeh)
            slot = r.erasebeh->slri;
    }
    if (slot != STOR_NO_SLOT)
        Stor_notify_expired(m, slot);
    for (const VESK_OBJKEY& p : r.parents)
        stor_raise_event(m, STOR_EVT_PARENT_UNLINK, 0, pstor, 0, &key, &p);
    return rc;
}

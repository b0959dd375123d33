// stor_read: reads at the partition master, and the renewal an access makes of an object. Stor_read_obj
// hands the stored object itself to a requester on this host; Stor_read_obj_copy hands out what the peer
// transport can send and free: the stored object when nobody else holds it, else a copy (a block of the
// store's own, or a clone of the received frames the object lives in).
//
// Every successful read completes on the stored object (Stor_complete_read): a locking read records its
// lock, a sliding timeout restarts, the object becomes the most recently used and is marked accessed, and
// the caller learns whether the partition's replicas need a touch: on the first read after a clear of the
// read counter and then every 49th, and on every locking read, so that sliding timeouts and locks at the
// replicas follow the master without a message per read. Stor_touch_obj is that renewal at a replica.
//
// Proxies of objects mastered at a remote store answer locking reads with the redirect to that store
// (-214) and count the locking reads that arrive while one is pending (-215). A Redis-protocol chunk read
// builds a chunk of the partition's keys. Special reads that build an object of their own (metadata,
// properties, key strings, queues, invocation contexts, per-partition queries) are in stor_special.cpp; a
// read of a query's merged results first folds in the partial results of the other hosts (stor_merge.cpp).
// Data-set reads are refused as not supported in this daemon.
#include "store/stor_ra.h"

#include "peer/prot.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr ULONG kTktStoredMask = 0x80FFFFFFu;
constexpr ULONG kNoRemoteAccess = 3; // coh_policy: the object is for local access only
constexpr ULONG kTouchEvery = 49;    // the read counter's cycle
constexpr ULONG kPendingWrap = 100;  // a proxy's pending-read counter starts over here
constexpr UCHAR kFlagDeactivate = 0x4;
constexpr ULONG kSelNotify = 0x10000u, kSelVerValid = 0x20000u, kSelCurrent = 0x40000u;

ULONG space(ULONG app_id) {
    return app_id & MGTI_APPID_SPACE_MASK;
}

struct MstName {
    char s[80];
    explicit MstName(const STOR_OBJHDR* phdr) {
        memcpy(s, phdr->mst_name, sizeof s - 1);
        s[sizeof s - 1] = 0;
    }
};

// The dependency record a read or touch of a key with flag 0x4 deactivates, so that dependents added
// during the parent's expiry are flagged and survive the record's removal.
void deactivate_record(STOR_OBJDSC* pdsc, const char* site) {
    if (pdsc->obj_len < STOR_OLD_HDR_LEN + sizeof(STOR_DEPHDR) ||
        Stor_hdr_len(pdsc->phdr) != STOR_OLD_HDR_LEN)
        return;
    STOR_DEPHDR h;
    stor_obj_read(pdsc, STOR_OLD_HDR_LEN, &h, sizeof h);
    if (h.code != STOR_DEPHDR_CODE)
        return; // an object of that space the store did not make
    Sys_trace(6, "%s: deactivate dependency object\n", site);
    h.active = 0;
    stor_obj_write(pdsc, STOR_OLD_HDR_LEN, &h, sizeof h);
}

bool deactivates(const VESK_OBJKEY& k) {
    return (k.flags & kFlagDeactivate) && space(k.app_id) == STOR_APPID_SPACE_DEPEND;
}

void restart_sliding(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    Stor_timer_remove(m, pdsc);
    Stor_timer_insert(m, pdsc, STOR_DEF_NTIMERQ, 0);
}

bool sliding(const STOR_OBJHDR* phdr) {
    return !STOR_TOUT_IS_INFINITE(phdr->timeout) && phdr->absolute_tout != STOR_TIMEOUT_ABSOLUTE;
}

void refresh_master_index(STOR_MGT_STATE* m, STOR_OBJHDR* phdr) {
    MstName name(phdr);
    phdr->mst_index =
        UCHAR(Stor_repl_get_index(m, std::min<ULONG>(phdr->mst_index, STOR_NULL_REM_INDEX), name.s, 1));
}

void count_takeover(STOR_MGT_STATE* m, STOR_OBJHDR* phdr) {
    if (phdr->nsb_mark)
        return;
    phdr->nsb_mark = 1;
    stor_add_u32(&m->nsb, 1);
}

// What one read asks, and what it hands out.
struct Read {
    STOR_STATE* pstor;
    STOR_MGT_STATE* m;
    bool copy; // Stor_read_obj_copy
    ULONG lock_tkt, lock_owner, flags;
    UCHAR optimize;
    REPL_UID update_id;
    VESK_OBJKEY key;
    STOR_OBJDSC** ppdsc;
    ULONG* plen;
    UCHAR* pskip_touch;
    STOR_OBJDSC* parg = nullptr; // the argument object of a queue read
    bool props_read = false;     // app id in the properties space
    bool kstr_read = false;      // found under the plain app id for a key-string read
    ULONG notices = 0;           // memory notices of a combine, raised after the store lock
};

// The redirect of a locking read of a proxy to the remote store that masters it: the selector word in
// *ppdsc and the master version in *plen.
int redirect(Read& r, STOR_OBJDSC* pdsc) {
    STOR_OBJHDR* phdr = pdsc->phdr;
    bool current = r.optimize && r.update_id == phdr->poll_value;
    Sys_trace(6,
              r.copy ? "Locking read (obj copy) to proxy: optimize %d uid %d\n"
                     : "Locking read to proxy: optimize %d uid %d\n",
              (int)r.optimize, (int)r.update_id);
    ULONG sel;
    if (!(phdr->obj_flags & STOR_OBJFLAGS_REM_NOTIFY)) {
        refresh_master_index(r.m, phdr);
        sel = current && phdr->mst_ver_valid ? phdr->mst_index : STOR_NULL_REM_INDEX;
    } else {
        SYS_ASSERT(phdr->rem_notify_index < STOR_NULL_REM_INDEX);
        Sys_trace(6, "Stor_read_obj: notify proxy needs sync read from store %s index %d verno %d valid %d\n",
                  MstName(phdr).s, (int)phdr->rem_notify_index, (int)phdr->poll_value,
                  (int)phdr->mst_ver_valid);
        sel = phdr->rem_notify_index | kSelNotify | (phdr->mst_ver_valid ? kSelVerValid : 0u) |
              (current ? kSelCurrent : 0u);
    }
    *r.ppdsc = reinterpret_cast<STOR_OBJDSC*>(uintptr_t(sel));
    if (sel != STOR_NULL_REM_INDEX)
        *r.plen = phdr->poll_value;
    return STOR_ERR_PROXY_SYNC;
}

// A proxy: 0 to serve it like a local object, else the answer.
int proxy(Read& r, STOR_OBJDSC* pdsc) {
    STOR_OBJHDR* phdr = pdsc->phdr;
    Sys_trace(6, r.copy ? "Stor_read_obj_copy: reading proxy\n" : "Stor_read: is proxy\n");
    if (r.flags & STOR_RD_FOR_REMOTE)
        return phdr->rem_sync_pend == 0 ? STOR_ERR_REM_PROXY : STOR_ERR_REM_SYNC_PEND;
    bool lock_req = PART_TKT_IS_LOCK_REQ(r.lock_tkt);
    bool redirect_all = (r.flags & STOR_RD_PROXY_REDIRECT) != 0;
    if (!redirect_all && (!lock_req || (r.flags & STOR_RD_PROMOTE)))
        return 0;
    if (lock_req) {
        if (phdr->rem_sync_pend != 0) {
            if (++phdr->rem_sync_pend >= kPendingWrap) {
                Sys_trace(0, r.copy ? "Tr [stor-roc 0a]\n" : "Tr [stor-ro 0a]\n");
                phdr->rem_sync_pend = 0;
            }
            return STOR_ERR_PROXY_PENDING;
        }
        phdr->rem_sync_pend = 1;
    }
    return redirect(r, pdsc);
}

// The stored object a read is about, and its kind: 0 with *ppdsc set to go on, else the answer.
int find(Read& r, STOR_OBJDSC** pp) {
    STOR_OBJDSC* pdsc = Stor_find_obj(r.pstor, &r.key);
    if (pdsc == nullptr && space(r.key.app_id) == STOR_APPID_SPACE_KSTR) {
        VESK_OBJKEY k = r.key;
        k.app_id &= 0xAFFFFFFFu;
        pdsc = Stor_find_obj(r.pstor, &k);
        if (pdsc == nullptr || (pdsc->phdr->il_kstr_len == 0 && pdsc->xt->saved_kstr_len == 0))
            return STOR_ERR_NO_OBJ;
        r.kstr_read = true;
    }
    if (pdsc == nullptr)
        return STOR_ERR_NO_OBJ;
    SYS_ASSERT(pdsc->pstor == r.pstor);
    if (pdsc->phdr->obj_flags & STOR_OBJFLAGS_PLACEHOLDER)
        return STOR_ERR_IS_PSEUDO;
    *pp = pdsc;
    return 0;
}

// The checks of an object that is served locally, and the reads that build an object of their own.
int ordinary(Read& r, STOR_OBJDSC* pdsc, bool as_proxy) {
    STOR_OBJHDR* phdr = pdsc->phdr;
    if (!as_proxy) {
        if ((r.flags & STOR_RD_FOR_REMOTE) && phdr->coh_policy == kNoRemoteAccess) {
            Sys_trace(6, "Stor_read: local only -- return not found\n");
            return STOR_ERR_NO_OBJ;
        }
        if (phdr->obj_flags & STOR_OBJFLAGS_MST_PEND) {
            SYS_ASSERT((phdr->obj_flags & STOR_OBJFLAGS_REM_NOTIFY) && !phdr->is_proxy);
            Sys_trace(6, "Stor_read: pending master -- return not found\n");
            return STOR_ERR_NO_OBJ;
        }
    }
    Sys_trace(6, "Stor_read_obj: check lock tkt\n");
    int rc = Stor_check_tkt(r.m, pdsc, r.lock_tkt, 0, r.lock_owner);
    if (rc != 1 || (PART_TKT_IS_LOCK_REQ(r.lock_tkt) && (rc = Stor_objdsc_lockable(pdsc)) != 1))
        return rc;
    const VESK_OBJKEY& k = phdr->key;
    if (k.app_id == MGTI_APPID_INVOKE && k.ext_obj_id.u32_comp[0] == VESKLIB_INDEX_OP_QUERY &&
        k.obj_id.u32_comp[0] == 0) {
        // The partial results of the other hosts join the merged list before anyone reads it; a list that
        // cannot take them all is no answer.
        rc = Stor_mgt_combine_results(r.pstor, pdsc, &r.notices);
        if (rc != 1)
            return rc;
    }
    if ((r.flags & STOR_RD_SPECIAL) || r.props_read || r.kstr_read) {
        STOR_SPECIAL_RD sr{r.pstor, pdsc,   r.parg,       r.lock_tkt,  r.lock_owner,
                           r.flags, r.copy, r.props_read, r.kstr_read, r.pskip_touch};
        rc = stor_special_read(sr, r.ppdsc, r.plen);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// A copy of a stored object in received frames: its frames cloned (without the properties unless the read
// is for a remote store) and wrapped without copying. Null when memory is short.
STOR_OBJDSC* clone_frames(Read& r, STOR_OBJDSC* pdsc) {
    STOR_MGT_STATE* m = r.m;
    STOR_OBJHDR* phdr = pdsc->phdr;
    PROT_RCVMSG* first = PROT_HDR_TO_RCVMSG(&phdr->part_hdr.repl_hdr.prot_hdr);
    SYS_ASSERT(first->count == pdsc->obj_len);
    bool whole = (r.flags & STOR_RD_FOR_REMOTE) != 0;
    ULONG len = whole ? pdsc->obj_len : pdsc->obj_len - phdr->prop_len;
    PROT_RCVMSG* clone = whole ? Prot_clone_rcvmsg_list(m->pprot, first)
                               : Prot_clone_partial_rcvmsg_list(m->pprot, first, len);
    if (clone == nullptr)
        return nullptr;
    Prot_check_rcvmsg_list(clone);
    auto* ch = reinterpret_cast<STOR_OBJHDR*>(&clone->prot_hdr);
    STOR_OBJDSC* c = Stor_alloc_objref(m, phdr->timeout, ch, len, whole ? phdr->prop_len : 0, &phdr->key);
    if (c == nullptr) {
        Prot_free_rcvmsg(m->pprot, clone, 0);
        return nullptr;
    }
    ch->part_hdr.partno = STOR_NULL_PARTNO;
    return c;
}

// A copy of a stored object in a block of the store's own: the data, with the properties, the key string
// and the index block when the read is for a remote store. Null when memory is short.
STOR_OBJDSC* copy_block(Read& r, STOR_OBJDSC* pdsc) {
    STOR_OBJHDR* phdr = pdsc->phdr;
    bool whole = (r.flags & STOR_RD_FOR_REMOTE) != 0;
    ULONG data_len = stor_obj_data_len(pdsc);
    ULONG kstr = phdr->il_kstr_len != 0 ? phdr->il_kstr_len : pdsc->xt->saved_kstr_len;
    const UCHAR* data = reinterpret_cast<const UCHAR*>(phdr) + Stor_hdr_len(phdr);
    STOR_OBJDSC* c = Stor_alloc_obj(r.m, phdr->timeout, data, data_len, whole ? phdr->prop_len : 0,
                                    whole ? STOR_INDEX_BLOCK_LEN : 0, &phdr->key, whole ? kstr : 0, !whole);
    if (c == nullptr)
        return nullptr;
    STOR_OBJHDR* ch = c->phdr;
    if (whole) {
        VESK_INDEX_SPEC specs[VESKLIB_DEF_MAX_INDEX];
        if (!stor_get_specs(pdsc, specs))
            memset(specs, 0, sizeof specs);
        if (!(ch->obj_flags & STOR_OBJFLAGS_NO_INDEX))
            stor_put_specs(c, specs);
        if (kstr != 0) {
            const UCHAR* src = phdr->il_kstr_len != 0
                                   ? reinterpret_cast<const UCHAR*>(phdr) + pdsc->obj_len - kstr
                                   : reinterpret_cast<const UCHAR*>(pdsc->xt->kstr_ptr);
            SYS_ASSERT(ch->il_kstr_len == kstr);
            memcpy(reinterpret_cast<UCHAR*>(ch) + c->obj_len - kstr, src, kstr);
        }
    }
    ch->absolute_tout = phdr->absolute_tout;
    ch->allow_lru = phdr->allow_lru;
    ch->allow_upd = phdr->allow_upd;
    ch->allow_repl = phdr->allow_repl;
    ch->parent[0] = phdr->parent[0];
    ch->parent[1] = phdr->parent[1];
    ch->il_kstr_len = 0;
    return c;
}

// What every handed-out copy takes from the stored header, and its identity as a copy.
void finish_copy(STOR_OBJDSC* c, STOR_OBJDSC* pdsc) {
    STOR_OBJHDR* ch = c->phdr;
    const STOR_OBJHDR* phdr = pdsc->phdr;
    ch->coh_policy = phdr->coh_policy;
    ch->upd_byte = phdr->upd_byte;
    ch->is_proxy = phdr->is_proxy;
    ch->upd_repl_byte = phdr->upd_repl_byte;
    ch->coh_timeout = phdr->coh_timeout;
    ch->nsb_mark = phdr->nsb_mark;
    ch->rem_notify_index = phdr->rem_notify_index;
    ch->mst_index = phdr->mst_index;
    memcpy(ch->mst_name, phdr->mst_name, sizeof ch->mst_name - 1);
    ch->mst_name[sizeof ch->mst_name - 1] = 0;
    ch->req_type = phdr->req_type;
    c->status = STOR_COPY;
    c->ref_count = 1;
    c->update_id = pdsc->update_id;
    SYS_ASSERT(!c->is_alloc || Sys_test_alloc(c->phdr));
}

int plain_read(Read& r, STOR_OBJDSC* pdsc) {
    STOR_OBJHDR* phdr = pdsc->phdr;
    bool current = r.optimize && pdsc->update_id == r.update_id;
    Sys_trace(6, "Stor_read_obj: optimize %d pdsc uid %d uid %d\n", (int)r.optimize, (int)pdsc->update_id,
              (int)r.update_id);
    STOR_OBJDSC* out = nullptr;
    if (!current && r.copy && pdsc->ref_count != 1) {
        out = pdsc->is_alloc ? copy_block(r, pdsc) : clone_frames(r, pdsc);
        if (out == nullptr)
            return STOR_ERR_LOW_MEM;
        finish_copy(out, pdsc);
    }
    ULONG ret = 0;
    Stor_complete_read(r.pstor, pdsc, phdr, r.lock_tkt, r.lock_owner, r.flags, 0, r.pskip_touch, &ret);
    if (current) {
        *r.ppdsc = nullptr;
        *r.plen = 0;
        return int(ret);
    }
    if (out == nullptr) {
        {
            Sys_spin_guard g(&stor_slot(r.m, pdsc)->slock);
            SYS_ASSERT(pdsc->ref_count >= 1);
            pdsc->ref_count++;
        }
        SYS_ASSERT(!pdsc->is_alloc || Sys_test_alloc(pdsc->phdr));
        out = pdsc;
    }
    *r.ppdsc = out;
    *r.plen = (r.copy || (r.flags & STOR_RD_FOR_REMOTE)) ? out->obj_len : out->obj_len - phdr->prop_len;
    return int(ret);
}

// One chunk of the partition's Redis-protocol keys (a backup's read): the cursor is the one the previous
// chunk ended with, named in the key (its first 8 extended-id bytes, 0 for the first chunk; the sequence
// number in the third object-id word), and the store checks it before it follows it.
int ra_chunk_read(Read& r) {
    ULONGLONG cursor = r.key.ext_obj_id.u64_comp[0];
    ULONG seq = cursor == STOR_RA_NO_CURSOR ? STOR_RA_NO_SEQ : r.key.obj_id.u32_comp[2];
    void* buf = nullptr;
    ULONG len = 0;
    int rc = Stor_ra_create_chunk(r.pstor, &cursor, &seq, STOR_INITIAL_UID, &buf, &len);
    if (rc != 1 || buf == nullptr || len == 0) {
        Sys_trace(0, "Tr [sto-roc 0b] %d %d %d\n", rc, buf == nullptr ? 1 : 0, (int)len);
        return STOR_ERR_NO_OBJ;
    }
    SYS_ASSERT(len > STOR_HDR_LEN);
    std::memset(buf, 0, STOR_HDR_LEN);
    STOR_OBJDSC* c = Stor_alloc_obj_from_buf(r.m, 0, buf, len, 0, 0, &r.key, 0, 0);
    if (c == nullptr) {
        Sys_free(buf);
        return STOR_ERR_LOW_MEM;
    }
    STOR_OBJHDR* h = c->phdr;
    h->req_type = 0;
    h->part_hdr.partno = STOR_NULL_PARTNO;
    if (!r.m->use_old_hdr)
        h->part_hdr.repl_hdr.prot_hdr.flags |= PROT_MSG_IS_CONTIG;
    h->obj_flags |= STOR_OBJFLAGS_RA_CHUNK;
    c->status = STOR_COPY;
    c->ref_count = 1;
    c->update_id = r.update_id;
    c->md_value[0] = c->md_value[1] = 0;
    Sys_trace(6, "Creating RA backup chunk with data length %d obj_len %d uid %d \n",
              (int)(len - STOR_HDR_LEN), (int)len, (int)r.update_id);
    *r.ppdsc = c;
    *r.plen = c->obj_len;
    return 1;
}

int read_locked(Read& r) {
    STOR_MGT_STATE* m = r.m;
    if (m->ra_appid != STOR_APPID_UNSET && r.key.app_id == m->ra_appid &&
        r.key.obj_id.u32_comp[1] == STOR_RA_CHUNK_OBJ)
        return ra_chunk_read(r);
    STOR_OBJDSC* pdsc = nullptr;
    int rc = find(r, &pdsc);
    if (rc != 0)
        return rc;
    bool as_proxy = pdsc->phdr->is_proxy != 0;
    if (as_proxy && (rc = proxy(r, pdsc)) != 0)
        return rc;
    if ((rc = ordinary(r, pdsc, as_proxy)) != 0)
        return rc;
    return plain_read(r, pdsc);
}

int read_obj(bool copy, STOR_STATE* pstor, ULONG lock_tkt, ULONG lock_owner, UCHAR optimize, ULONG flags,
             REPL_UID update_id, const VESK_OBJKEY& key, STOR_OBJDSC** ppdsc, ULONG* plen,
             UCHAR* pskip_touch) {
    STOR_CHECK_STORE(pstor);
    STOR_MGT_STATE* m = pstor->pstormgt;
    STOR_CHECK_MGT(m);
    SYS_ASSERT(ppdsc != nullptr && plen != nullptr);
    Sys_trace(6, "Stor_read_obj: start: optimize %d update_id %d\n", (int)optimize, (int)update_id);
    STOR_OBJDSC* arg = *ppdsc; // the argument object of a special read stays the caller's
    *ppdsc = nullptr;
    // The key and the ticket are the client's: a null key names nothing, and a read takes a lock or none.
    if (VESK_OBJKEY_IS_NULL(key))
        return STOR_ERR_NO_OBJ;
    if (!stor_tkt_form_ok(lock_tkt) || (!PART_TKT_IS_NULL(lock_tkt) && !PART_TKT_IS_LOCK_REQ(lock_tkt)))
        return STOR_ERR_BAD_REQ;
    Read r;
    r.pstor = pstor;
    r.m = m;
    r.copy = copy;
    r.lock_tkt = lock_tkt;
    r.lock_owner = lock_owner;
    r.flags = flags;
    r.optimize = optimize;
    r.update_id = update_id;
    r.key = key;
    r.ppdsc = ppdsc;
    r.plen = plen;
    r.pskip_touch = pskip_touch;
    r.parg =
        (flags & (STOR_RD_QUEUE | STOR_RD_DS_KEYLIST | STOR_RD_DS_KVPS | STOR_RD_DS_KVP)) ? arg : nullptr;
    if (flags & STOR_RD_PART_QUERY)
        return stor_part_query_read(pstor, r.key, ppdsc, plen);
    if (space(r.key.app_id) == STOR_APPID_SPACE_PROPS) {
        r.key.app_id &= 0x6FFFFFFFu;
        r.props_read = true;
    }
    int rc;
    {
        Sys_spin_guard g(&pstor->st_slock);
        rc = read_locked(r);
        if (rc < 0 && rc != STOR_ERR_PROXY_SYNC)
            *ppdsc = nullptr;
    }
    stor_raise_notices(m, r.notices);
    return rc;
}

} // namespace

int Stor_read_obj(STOR_STATE* pstor, ULONG lock_tkt, ULONG lock_owner, UCHAR optimize, ULONG flags,
                  REPL_UID update_id, VESK_OBJKEY key, STOR_OBJDSC** ppdsc, ULONG* pdsc_len,
                  UCHAR* pskip_touch, const char* pname) {
    (void)pname;
    return read_obj(false, pstor, lock_tkt, lock_owner, optimize, flags, update_id, key, ppdsc, pdsc_len,
                    pskip_touch);
}

int Stor_read_obj_copy(STOR_STATE* pstor, ULONG lock_tkt, ULONG lock_owner, UCHAR optimize, ULONG flags,
                       REPL_UID update_id, VESK_OBJKEY key, STOR_OBJDSC** ppdsc, ULONG* pdsc_len,
                       UCHAR* pskip_touch, const char* pname) {
    (void)pname;
    return read_obj(true, pstor, lock_tkt, lock_owner, optimize, flags, update_id, key, ppdsc, pdsc_len,
                    pskip_touch);
}

// ---------------------------------------------------------------------------------------------------------------
// Completion and touch

void Stor_complete_read(STOR_STATE* pstor, STOR_OBJDSC* pdsc, STOR_OBJHDR* phdr, ULONG lock_tkt,
                        ULONG lock_owner, ULONG flags, UCHAR no_stats, UCHAR* pskip_touch, ULONG* pret) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(pdsc);
    SYS_ASSERT(phdr != nullptr && pret != nullptr);
    STOR_MGT_STATE* m = pstor->pstormgt;
    bool was_proxy = phdr->is_proxy != 0;
    bool locked = PART_TKT_IS_LOCK_REQ(lock_tkt);
    if (locked) {
        pdsc->lock_tkt = lock_tkt & kTktStoredMask;
        pdsc->lock_owner = lock_owner;
        Stor_arm_lock_expiry(m, pdsc);
        *pret = pdsc->lock_tkt;
    } else {
        SYS_ASSERT_TEXT(PART_TKT_IS_NULL(lock_tkt), "PART_TKT_IS_NULL(lock_tkt)");
        *pret = (was_proxy && phdr->rem_flag == 2) ? STOR_RET_REPL_STATUS : 1;
    }
    bool restarted = sliding(phdr) && !(flags & STOR_RD_NO_RESTART);
    if (restarted)
        restart_sliding(m, pdsc);
    Link_unlink(&pdsc->ulink);
    Queue_enq(&pstor->lruq, &pdsc->ulink);
    pdsc->touched = 1;
    if (pskip_touch != nullptr) {
        ULONG c = pdsc->touch_pending + 1u;
        pdsc->touch_pending = UCHAR(c > kTouchEvery ? 1 : c);
        *pskip_touch = (locked || (pdsc->touch_pending == 1 && restarted)) ? 0 : 1;
    }
    if (was_proxy) {
        if (flags & STOR_RD_PROMOTE) {
            Sys_trace(6, "Stor_complete_read: promote and lock proxy!\n");
            phdr->is_proxy = 0;
            if (flags & STOR_RD_COUNT_TAKEOVER)
                count_takeover(m, phdr);
        }
        if (flags & STOR_RD_CLR_PENDING)
            phdr->rem_sync_pend = 0;
        refresh_master_index(m, phdr);
        if (pskip_touch != nullptr) {
            *pskip_touch = 0;
            pdsc->touch_pending = 1;
        }
    }
    if (no_stats)
        return;
    SYS_ASSERT(pdsc->obj_len >= STOR_HDR_LEN + phdr->prop_len);
    pstor->nreads++;
    pstor->nread_bytes += stor_obj_data_len(pdsc);
    if (deactivates(phdr->key))
        deactivate_record(pdsc, "Stor_read_obj_copy");
}

int Stor_touch_obj(STOR_STATE* pstor, ULONG lock_tkt, ULONG lock_owner, ULONG flags, const char* pname,
                   VESK_OBJKEY key) {
    STOR_CHECK_STORE(pstor);
    STOR_MGT_STATE* m = pstor->pstormgt;
    STOR_CHECK_MGT(m);
    (void)pname;
    Sys_trace(6, "Do a store touch; flags %x\n", flags);
    if (!stor_tkt_form_ok(lock_tkt) || (!PART_TKT_IS_NULL(lock_tkt) && !PART_TKT_IS_LOCK_REQ(lock_tkt)))
        return STOR_ERR_BAD_REQ;
    Sys_spin_guard g(&pstor->st_slock);
    STOR_OBJDSC* pdsc = Stor_find_obj(pstor, &key);
    if (pdsc == nullptr)
        return STOR_ERR_NO_OBJ;
    SYS_ASSERT(pdsc->pstor == pstor);
    int rc = Stor_check_tkt(m, pdsc, lock_tkt, 0, lock_owner);
    if (rc != 1 || (PART_TKT_IS_LOCK_REQ(lock_tkt) && (rc = Stor_objdsc_lockable(pdsc)) != 1))
        return rc;
    STOR_OBJHDR* phdr = pdsc->phdr;
    if (PART_TKT_IS_LOCK_REQ(lock_tkt)) {
        pdsc->lock_tkt = lock_tkt & kTktStoredMask;
        pdsc->lock_owner = lock_owner;
        Stor_arm_lock_expiry(m, pdsc);
    }
    if (sliding(phdr))
        restart_sliding(m, pdsc);
    Link_unlink(&pdsc->ulink);
    Queue_enq(&pstor->lruq, &pdsc->ulink);
    if (!(flags & STOR_RD_NOT_ACCESSED))
        pdsc->touched = 1;
    if (deactivates(key))
        deactivate_record(pdsc, "Stor_touch_obj");
    if (!phdr->is_proxy) {
        if (flags & STOR_RD_COUNT_TAKEOVER)
            count_takeover(m, phdr);
    } else {
        if (flags & STOR_RD_PROMOTE)
            phdr->is_proxy = 0;
        if (flags & STOR_RD_CLR_PENDING)
            phdr->rem_sync_pend = 0;
        refresh_master_index(m, phdr);
    }
    return 1;
}

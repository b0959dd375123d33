// stor_special: reads that answer with an object built for the caller rather than the stored object: an
// object's metadata (with the parents its extra-parents object lists), its property spec, its key string,
// its invocation context, the items of a log queue stamped after a time or the messages of a message queue,
// and the keys of one application in one partition. Each read runs under the store's lock taken by the read
// path, and all but the per-partition query complete on the stored object as a read does (lock, sliding
// timeout, LRU place), without counting as a read of the data.
#include "store/stor_int.h"

#include <cstring>

namespace {

constexpr ULONG kKeyLen = sizeof(VESK_OBJKEY);
constexpr ULONG kNoRemoteAccess = 3;         // coh_policy: the object is for local access only
constexpr ULONG kCohNotify = 2;              // coh_policy: the remote store notifies
constexpr ULONG kMaxExtraParents = 1u << 16; // more keys than a parents list of a put can carry

// A new object under the key holding len bytes of data (filled by the caller), handed out like a read's copy.
STOR_OBJDSC* result_obj(const STOR_SPECIAL_RD& r, const VESK_OBJKEY& key, ULONG len) {
    STOR_MGT_STATE* m = r.pstor->pstormgt;
    STOR_OBJDSC* out = Stor_alloc_obj(m, STOR_INFINITE_TIMEOUT, nullptr, len, 0, 0, &key, 0, 0);
    if (out == nullptr)
        return nullptr;
    out->phdr->req_type = r.pdsc->phdr->req_type;
    out->status = STOR_COPY;
    out->ref_count = 1;
    out->update_id = r.pdsc->update_id;
    return out;
}

UCHAR* data_of(STOR_OBJDSC* pdsc) {
    return reinterpret_cast<UCHAR*>(pdsc->phdr) + Stor_hdr_len(pdsc->phdr);
}

// The completion a special read makes on the stored object: its result (1, or the lock ticket).
int complete(const STOR_SPECIAL_RD& r, bool own_steps) {
    ULONG ret = 1;
    STOR_OBJHDR* phdr = r.pdsc->phdr;
    if (own_steps) {
        // The copy variant's properties and invocation-context reads renew the object without asking for
        // a touch of the replicas.
        Stor_complete_read(r.pstor, r.pdsc, phdr, r.lock_tkt, 0, r.flags, 1, nullptr, &ret);
        if (r.pskip_touch != nullptr)
            *r.pskip_touch = 1;
    } else {
        Stor_complete_read(r.pstor, r.pdsc, phdr, r.lock_tkt, r.lock_owner, r.flags, 1, r.pskip_touch, &ret);
    }
    return int(ret);
}

int hand_out(STOR_OBJDSC* out, STOR_OBJDSC** ppdsc, ULONG* plen, int result) {
    *ppdsc = out;
    *plen = out->obj_len;
    return result;
}

// ---- metadata
// ---------------------------------------------------------------------------------------------------------

// The keys of the extra-parents object (none when it is missing or not a whole list of keys).
ULONG extra_parents(const STOR_SPECIAL_RD& r, STOR_OBJDSC** pext) {
    *pext = nullptr;
    const STOR_OBJHDR* phdr = r.pdsc->phdr;
    if (VESK_OBJKEY_IS_NULL(phdr->parent[0]) || VESK_OBJKEY_IS_NULL(phdr->parent[1]))
        return 0;
    const VESK_OBJKEY ek = stor_key_in_space(phdr->key, STOR_APPID_SPACE_PARENTS);
    STOR_OBJDSC* ext = Stor_find_obj(r.pstor, &ek);
    if (ext == nullptr)
        return 0;
    const ULONG len = stor_obj_data_len(ext);
    if (len % kKeyLen != 0 || len / kKeyLen > kMaxExtraParents) {
        Sys_trace(0, "Tr [sto-rdm 0] %u\n", (unsigned)len);
        return 0;
    }
    *pext = ext;
    return len / kKeyLen;
}

int read_metadata(const STOR_SPECIAL_RD& r, STOR_OBJDSC** ppdsc, ULONG* plen) {
    STOR_OBJDSC* ext = nullptr;
    const ULONG nextra = extra_parents(r, &ext);
    STOR_OBJDSC* out = result_obj(r, r.pdsc->phdr->key, sizeof(VESK_OBJ_METADATA) + nextra * kKeyLen);
    if (out == nullptr)
        return STOR_ERR_LOW_MEM;
    VESK_OBJ_METADATA md{};
    Stor_get_metadata(&md, r.pdsc);
    md.num_parents = USHORT(md.num_parents + nextra);
    std::memcpy(data_of(out), &md, sizeof md);
    if (nextra != 0)
        stor_obj_read(ext, Stor_hdr_len(ext->phdr), data_of(out) + sizeof md, nextra * kKeyLen);
    Sys_trace(6,
              r.copy ? "Stor_read_obj_copy: read object's metadata %x\n"
                     : "Stor_read: read object's metadata %x valid %d\n",
              (unsigned)(uintptr_t)r.pdsc, 1);
    return hand_out(out, ppdsc, plen, complete(r, false));
}

// ---- queues
// ------------------------------------------------------------------------------------------------------------

int read_queue(const STOR_SPECIAL_RD& r, STOR_OBJDSC** ppdsc, ULONG* plen) {
    STOR_MGT_STATE* m = r.pstor->pstormgt;
    const ULONG app = r.pdsc->phdr->key.app_id;
    Sys_trace(6, "Stor_read_obj: do logq/msgq op\n");
    STOR_OBJDSC* out = nullptr;
    int rc;
    if (m->logq_appid != STOR_APPID_UNSET && app == m->logq_appid) {
        ULONG since = 0;
        if (r.parg != nullptr && stor_obj_data_len(r.parg) == sizeof since)
            stor_obj_read(r.parg, Stor_hdr_len(r.parg->phdr), &since, sizeof since);
        rc = Stor_logq_read_since(r.pstor, r.pdsc, since, &out);
    } else if (m->msgq_appid != STOR_APPID_UNSET && app == m->msgq_appid) {
        rc = Stor_msgq_read(r.pstor, r.pdsc, &out);
    } else {
        return STOR_ERR_BAD_REQ; // the object is no queue
    }
    if (rc != 1)
        return rc;
    out->phdr->req_type = r.pdsc->phdr->req_type;
    out->status = STOR_COPY;
    out->ref_count = 1;
    out->update_id = r.pdsc->update_id;
    return hand_out(out, ppdsc, plen, complete(r, false));
}

// ---- properties, key strings, invocation contexts
// ------------------------------------------------------------------------------------------------------

int read_props(const STOR_SPECIAL_RD& r, STOR_OBJDSC** ppdsc, ULONG* plen) {
    STOR_OBJDSC* pdsc = r.pdsc;
    const STOR_OBJHDR* phdr = pdsc->phdr;
    const ULONG len = pdsc->xt->prop_buflen != 0 ? pdsc->xt->prop_buflen : phdr->prop_len;
    if (len == 0)
        return STOR_ERR_NO_OBJ;
    VESK_OBJKEY k = phdr->key;
    k.app_id |= STOR_APPID_SPACE_PROPS;
    STOR_OBJDSC* out = result_obj(r, k, len);
    if (out == nullptr)
        return STOR_ERR_LOW_MEM;
    if (pdsc->xt->prop_buflen != 0)
        std::memcpy(data_of(out), pdsc->xt->prop_bufptr, len);
    else
        Stor_get_obj_props(pdsc, data_of(out));
    Sys_trace(6,
              r.copy ? "Stor_read_copy: read object's properties %x prop_len %d\n"
                     : "Stor read prop - return obj of len %d from prop len %d\n",
              (unsigned)out->obj_len, (int)len);
    return hand_out(out, ppdsc, plen, complete(r, r.copy));
}

int read_invcon(const STOR_SPECIAL_RD& r, STOR_OBJDSC** ppdsc, ULONG* plen) {
    STOR_OBJDSC* ic = r.pdsc->xt->pdsc_invcon;
    if (ic == nullptr)
        return STOR_ERR_NO_OBJ;
    if (r.copy && !PART_TKT_IS_NULL(r.lock_tkt))
        return STOR_ERR_BAD_REQ;
    ULONG code = 0;
    if (stor_obj_data_len(ic) < STOR_INVCON_LEN)
        return STOR_ERR_BAD_REQ;
    stor_obj_read(ic, Stor_hdr_len(ic->phdr), &code, sizeof code);
    if (code != STOR_INVCON_REC_CODE)
        return STOR_ERR_BAD_REQ;
    STOR_OBJDSC* out = result_obj(r, r.pdsc->phdr->key, STOR_INVCON_LEN);
    if (out == nullptr)
        return STOR_ERR_LOW_MEM;
    stor_obj_read(ic, Stor_hdr_len(ic->phdr), data_of(out), STOR_INVCON_LEN);
    Sys_trace(6, "Stor_read_obj: read object's invcon pdsc %x pdsc_invcon %x\n", (unsigned)(uintptr_t)r.pdsc,
              (unsigned)(uintptr_t)ic);
    return hand_out(out, ppdsc, plen, complete(r, r.copy));
}

int read_kstr(const STOR_SPECIAL_RD& r, STOR_OBJDSC** ppdsc, ULONG* plen) {
    STOR_OBJDSC* pdsc = r.pdsc;
    const STOR_OBJHDR* phdr = pdsc->phdr;
    if (r.pstor->pstormgt->use_old_hdr)
        return STOR_ERR_NO_OBJ; // the old layout keeps no key strings
    const ULONG len = phdr->il_kstr_len != 0 ? phdr->il_kstr_len : pdsc->xt->saved_kstr_len;
    if (len == 0)
        return STOR_ERR_NO_OBJ;
    VESK_OBJKEY k = phdr->key;
    k.app_id |= STOR_APPID_SPACE_KSTR;
    STOR_OBJDSC* out = result_obj(r, k, len);
    if (out == nullptr)
        return STOR_ERR_LOW_MEM;
    if (phdr->il_kstr_len != 0)
        stor_obj_read(pdsc, pdsc->obj_len - len, data_of(out), len);
    else
        std::memcpy(data_of(out), pdsc->xt->kstr_ptr, len);
    Sys_trace(6, "Stor_read: read object's optimized keystring of length %d\n", (int)len);
    return hand_out(out, ppdsc, plen, 1);
}

} // namespace

int stor_special_read(const STOR_SPECIAL_RD& r, STOR_OBJDSC** ppdsc, ULONG* plen) {
    if (r.flags & STOR_RD_METADATA)
        return read_metadata(r, ppdsc, plen);
    if (r.flags & STOR_RD_QUEUE)
        return read_queue(r, ppdsc, plen);
    if (r.props)
        return read_props(r, ppdsc, plen);
    if (r.flags & STOR_RD_INVCON)
        return read_invcon(r, ppdsc, plen);
    if (r.flags & (STOR_RD_DS_KEYLIST | STOR_RD_DS_KVPS | STOR_RD_DS_KVP))
        return stor_kdm_read(r, ppdsc, plen);
    if (r.kstr)
        return read_kstr(r, ppdsc, plen);
    return 0;
}

int stor_part_query_read(STOR_STATE* pstor, const VESK_OBJKEY& key, STOR_OBJDSC** ppdsc, ULONG* plen) {
    STOR_QRY_ARGS a{};
    a.results_key = key;
    a.hdr.reserved = VESKLIB_INDEX_OP_QUERY;
    a.hdr.app_id = key.app_id;
    a.hdr.reserved1 = VESKLIB_QUERY_INDEX_MATCH_ALL;
    a.hdr.event_app_id = key.app_id;
    STOR_OBJDSC* out = nullptr;
    int rc = Stor_mgt_query_exec(pstor->pstormgt, 0, &a, nullptr, 0, pstor, &out, nullptr, nullptr);
    if (rc != 1)
        return rc;
    SYS_ASSERT(out->phdr->prop_len == 0);
    return hand_out(out, ppdsc, plen, 1);
}

void Stor_get_metadata(VESK_OBJ_METADATA* md, STOR_OBJDSC* pdsc) {
    SYS_ASSERT(md != nullptr);
    STOR_CHECK_DSC(pdsc);
    const STOR_OBJHDR* phdr = pdsc->phdr;
    SYS_ASSERT(phdr != nullptr);
    const bool inline_index = !(phdr->obj_flags & STOR_OBJFLAGS_NO_INDEX);
    if (inline_index)
        stor_obj_read(pdsc, STOR_HDR_LEN, md->index_spec, STOR_INDEX_BLOCK_LEN);
    else if (pdsc->xt->index_ptr != nullptr)
        std::memcpy(md->index_spec, pdsc->xt->index_ptr, STOR_INDEX_BLOCK_LEN);
    else
        std::memset(md->index_spec, 0, sizeof md->index_spec);
    md->size = pdsc->obj_len - phdr->prop_len - phdr->il_kstr_len - STOR_HDR_LEN -
               (inline_index ? STOR_INDEX_BLOCK_LEN : 0);
    md->timeout = phdr->timeout & 0x0FFFFFFFu;
    md->timeout_granularity = UCHAR(phdr->timeout >> 28);
    md->absolute_timeout = phdr->absolute_tout;
    md->allow_lru = phdr->allow_lru;
    md->allow_repl = phdr->allow_repl;
    md->backstore_mode = (phdr->obj_flags & STOR_OBJFLAGS_REFRESHA)   ? 1
                         : (phdr->obj_flags & STOR_OBJFLAGS_WRITEBEH) ? 2
                                                                      : 0;
    md->immutable = (phdr->obj_flags & STOR_OBJFLAGS_IMMUTABLE) ? 1 : 0;
    md->num_parents = USHORT((VESK_OBJKEY_IS_NULL(phdr->parent[0]) ? 0 : 1) +
                             (VESK_OBJKEY_IS_NULL(phdr->parent[1]) ? 0 : 1));
    md->backstore_timeout = phdr->bs_timeout;
    md->parent_list[0] = phdr->parent[0];
    md->parent_list[1] = phdr->parent[1];
    if (phdr->coh_policy == kNoRemoteAccess) {
        md->coherency_policy = 0;
        md->allow_remote = 0;
        md->coherency_timeout = 0;
        md->takeover_count = 0;
    } else {
        md->allow_remote = 1;
        md->coherency_policy = phdr->coh_policy;
        md->coherency_timeout = phdr->coh_timeout;
        md->takeover_count = phdr->coh_policy == kCohNotify ? phdr->notify_value : 0;
    }
    md->replication_status = phdr->rem_flag;
    md->is_proxy = phdr->is_proxy;
    md->create_tm = pdsc->md_value[STOR_MD_CREATE_TM];
    md->update_tm = pdsc->md_value[STOR_MD_UPDATE_TM];
}

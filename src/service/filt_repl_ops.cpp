// filt_repl_ops: every update the partition layer carries is applied to the partition's store here, at the
// master before the update is acknowledged and at every replica. A header made on this host (events 3 and
// 4) is a request descriptor's or a request object's; a received one (events 5 and 6) begins a peer message
// from which the object is rebuilt: a contiguous message becomes the stored object's own buffer, a large
// body stays in its received frames, and only a small body is copied into a block of its own. The store's
// result is the operation's result, which the partition layer reports to the requester.
#include <cstddef>
#include <cstring>
#include <vector>

#include "peer/prot.h"
#include "service/filt_part.h"

namespace {

constexpr ULONG kIndexLen = VESKLIB_DEF_MAX_INDEX * sizeof(VESK_INDEX_SPEC); // 320
constexpr ULONG kSmallBody = 512; // bodies up to this many bytes are copied
constexpr ULONG kQueryResultsApp = 0x40000000u;
constexpr ULONG kFlagRestartTimer = 0x2u;   // request flag of an invocation's results update
constexpr ULONG kFlagTouchOnly = 0x400000u; // a replicated update that only touches the object
constexpr ULONG kTouchRemote = 0x1000000u;  // touch flags of a replicated touch
constexpr ULONG kDependAdd = 3, kDependRem = 4;
constexpr ULONG kMaxTimeout = 0x3FFFFFu; // seconds
constexpr ULONG kTimeoutSecondsForm = 0x10000000u;

STOR_OBJHDR* obj_hdr(PART_USER_HDR* h) {
    return reinterpret_cast<STOR_OBJHDR*>(h);
}

bool is_contig(const PART_USER_HDR* h) {
    return (h->repl_hdr.prot_hdr.flags & PROT_MSG_IS_CONTIG) != 0;
}

void check_ticket(ULONG tkt) {
    SYS_ASSERT_TEXT(tkt == 0 || PART_TKT_IS_VALID(tkt), "PART_TKT_IS_VALID(phdr->part_hdr.lock_tkt)");
}

FILT_REQ* req_of(PART_USER_HDR* h) {
    auto* preq = reinterpret_cast<FILT_REQ*>(reinterpret_cast<UCHAR*>(h) - offsetof(FILT_REQ, req_hdr));
    SYS_ASSERT_TEXT(preq->code == FILT_REQ_CODE, "preq->code == FILT_REQ_CODE");
    return preq;
}

// An invocation's results object keeps its query word at the master only: replicas store it under the
// query's general key. Applied to the header a replica is about to store, before any copy of it is made.
void results_key_rule(STOR_OBJHDR* h) {
    VESK_OBJKEY& k = h->key;
    if (k.app_id == kQueryResultsApp && k.ext_obj_id.u64_comp[0] == 1 && k.obj_id.u32_comp[0] != 0 &&
        (h->req_param & kFlagRestartTimer) != 0) {
        Sys_trace(0, "Tr [fil-pec 0]\n");
        k.obj_id.u32_comp[0] = 0;
    }
}

bool timeout_in_range(ULONG timeout) {
    const ULONG v = timeout & 0x0FFFFFFFu;
    return (timeout & kTimeoutSecondsForm) ? v <= kMaxTimeout : static_cast<ULONGLONG>(v) * 60 <= kMaxTimeout;
}

// ---- the operations every update kind comes down to
// ----------------------------------------------------------

int store_or_put(STOR_STATE* pstor, REPL_UID value, STOR_OBJDSC* pdsc, ULONG tkt) {
    if (!pdsc->phdr->allow_upd)
        return Stor_store_obj(pstor, value, pdsc, tkt);
    int rc = Stor_update_obj(pstor, value, 1, pdsc, tkt, STOR_UPD_MODE_LOCAL, nullptr);
    if (rc == 1)
        return STOR_RET_OBJ_UPDATED;
    SYS_ASSERT(rc < 0 || rc == STOR_RET_OBJ_CREATED || rc == STOR_RET_OBJ_UPDATED);
    return rc;
}

int repl_update(STOR_STATE* pstor, REPL_UID value, STOR_OBJDSC* pdsc, ULONG tkt) {
    STOR_OBJHDR* h = pdsc->phdr;
    if (h->req_param & kFlagTouchOnly)
        return Stor_touch_obj(pstor, 0, 0, kTouchRemote, nullptr, h->key);
    return Stor_update_obj(pstor, value, h->allow_upd, pdsc, tkt, STOR_UPD_MODE_REPL, nullptr);
}

// A header-only update (metadata, markers): the request descriptor's header is referenced as an object.
int header_update(FILT_STATE* pfilt, STOR_STATE* pstor, REPL_UID value, PART_USER_HDR* ph,
                  STOR_OBJDSC** ppresult) {
    STOR_OBJHDR* h = obj_hdr(ph);
    STOR_MGT_STATE* m = pfilt->pstormgt;
    // A header made on this host (a takeover at the master the requester reached) lives in a request
    // descriptor, not in received frames: it is referenced as a buffer, its transport header kept.
    const bool received = PROT_HDR_IN_RCVD_MSG(&ph->repl_hdr.prot_hdr);
    STOR_OBJDSC* pdsc =
        received ? Stor_alloc_objref(m, 0, h, FILT_REQ_HDR_LEN, 0, &h->key)
                 : Stor_alloc_obj_from_buf(m, 0, h, FILT_REQ_HDR_LEN, 0, STOR_INDEX_BLOCK_LEN, &h->key, 0, 1);
    if (pdsc == nullptr)
        return STOR_ERR_LOW_MEM;
    Stor_set_metadata(m, pdsc, nullptr);
    int rc = Stor_update_obj(pstor, value, 0, pdsc, ph->lock_tkt.ulong_val, STOR_UPD_MODE_LOCAL, ppresult);
    if (received)
        Stor_free_objref(m, pdsc);
    else
        Stor_free_obj_from_buf(m, pdsc);
    return rc;
}

// Requests without object data, by kind; the key and first parent as the caller has them.
int plain_request(STOR_STATE* pstor, int code, REPL_UID value, STOR_OBJHDR* h, const VESK_OBJKEY& key) {
    const ULONG tkt = h->part_hdr.lock_tkt.ulong_val;
    const REPL_UID version = h->part_hdr.value;
    const ULONG owner = static_cast<ULONG>(h->part_hdr.req_ref & 0xFFFFFFFFu);
    const VESK_OBJKEY& parent = h->parent[0];
    switch (h->req_type) {
    case FILT_REMOVE_REQ:
        return Stor_remove_obj(pstor, value, version, tkt, 0, h->req_param, key, parent, 0);
    case FILT_REMOVE_OPT_REQ:
        // The remove tag travels in the word in front of the header's descriptor field.
        return Stor_remove_obj(pstor, value, version, tkt, 1, h->req_param, key, parent, h->notify_value);
    case FILT_LOCK_REQ:
        // At a replica the lock is one its master grants (the master refuses a lock before sending it on):
        // a lock this copy still holds, lapsing on this host's own clock, gives way to it.
        if (code == PART_EVT_APPLY_REPLICA || code == PART_EVT_APPLY_REQ_REPLICA)
            Stor_follow_master_lock(pstor, tkt, owner, &key);
        return Stor_lock_obj(pstor, value, tkt, owner, &key);
    case FILT_UNLOCK_REQ:
        return Stor_unlock_obj(pstor, value, tkt, &key);
    case FILT_EXPIRE_REQ:
        return Stor_expire_obj(pstor, &key, &parent);
    default:
        break;
    }
    SYS_ASSERT_TEXT(h->req_type == FILT_DEPEND_REQ, "phdr->req_type == FILT_DEPEND_REQ");
    static const VESK_OBJKEY kNull{};
    SYS_ASSERT(std::memcmp(&parent, &kNull, sizeof kNull) != 0);
    if (h->timeout == kDependAdd) {
        if (key.app_id >= 0x10000000u)
            Sys_trace(
                0, code <= PART_EVT_APPLY_REQ_REPLICA ? "Tr [fil-ecb0 dke]: %x\n" : "Tr [fil-ecb1 dke]: %x\n",
                key.app_id);
        return Stor_depend_add(pstor, value, &key, &parent);
    }
    SYS_ASSERT(h->timeout == kDependRem);
    return Stor_depend_rem(pstor, value, &key, &parent);
}

// ---- a header made on this host (events 3 and 4)
// ------------------------------------------------------------------

int local_op(FILT_STATE* pfilt, STOR_STATE* pstor, int code, REPL_UID value, PART_USER_HDR* ph,
             uintptr_t extra) {
    STOR_OBJHDR* h = obj_hdr(ph);
    const ULONG tkt = ph->lock_tkt.ulong_val;
    switch (h->req_type) {
    case FILT_STORE_OBJ:
        return store_or_put(pstor, value, h->pdsc, tkt);
    case FILT_UPDATE_OBJ:
        if (code == PART_EVT_APPLY_REQ_REPLICA)
            results_key_rule(h);
        return Stor_update_obj(pstor, value, h->allow_upd, h->pdsc, tkt, STOR_UPD_MODE_LOCAL, nullptr);
    case FILT_REPL_UPD_OBJ:
        return repl_update(pstor, value, h->pdsc, tkt);
    case FILT_HDR_UPDATE_REQ:
        req_of(ph);
        return header_update(pfilt, pstor, value, ph,
                             code == PART_EVT_APPLY_LOCAL ? reinterpret_cast<STOR_OBJDSC**>(extra) : nullptr);
    default:
        req_of(ph);
        return plain_request(pstor, code, value, h, h->key);
    }
}

// ---- a received message (events 5 and 6)
// ------------------------------------------------------------------------

struct Layout {
    ULONG index_len;
    ULONG kstr_len;
    ULONG body; // data and properties
};

Layout layout_of(const STOR_OBJHDR* h, ULONG len) {
    Layout l{};
    l.index_len = (h->obj_flags & STOR_OBJFLAGS_NO_INDEX) ? 0 : kIndexLen;
    l.kstr_len = (h->obj_flags & STOR_OBJFLAGS_IL_KSTR) ? h->il_kstr_len : 0;
    const ULONGLONG need = ULONGLONG(STOR_HDR_LEN) + l.index_len + l.kstr_len;
    SYS_ASSERT(len >= need);
    l.body = static_cast<ULONG>(len - need);
    SYS_ASSERT(l.body >= h->prop_len);
    return l;
}

// Copies len bytes at off of the message out of its frames (or points at them when they are in one piece).
const UCHAR* message_bytes(PART_USER_HDR* ph, ULONG off, ULONG len, std::vector<UCHAR>* tmp) {
    PROT_RCVMSG* m = Part_hdr_rcvmsg(ph);
    if (is_contig(ph) || m->pnext == m)
        return reinterpret_cast<const UCHAR*>(ph) + off;
    tmp->resize(len);
    Prot_copy_out_msg(m, tmp->data(), off, len);
    return tmp->data();
}

// A small body becomes an object of its own; the received header keeps no descriptor.
STOR_OBJDSC* copy_object(FILT_STATE* pfilt, PART_USER_HDR* ph, ULONG len, const Layout& l) {
    STOR_MGT_STATE* m = pfilt->pstormgt;
    STOR_OBJHDR* h = obj_hdr(ph);
    std::vector<UCHAR> tmp;
    const ULONG off = STOR_HDR_LEN + l.index_len;
    const UCHAR* src = message_bytes(ph, off, len - off, &tmp);
    STOR_OBJDSC* pdsc = Stor_alloc_obj(m, h->timeout, src, l.body - h->prop_len, h->prop_len, l.index_len,
                                       &h->key, l.kstr_len, 0);
    if (pdsc == nullptr)
        return nullptr;
    SYS_ASSERT(pdsc->phdr != nullptr);
    h->pdsc = nullptr;
    STOR_OBJHDR* n = pdsc->phdr;
    Stor_set_obj_params(pdsc, h->absolute_tout, h->allow_lru, h->allow_upd, h->allow_repl, &h->parent[0],
                        &h->parent[1]);
    // The creation tag and the word after the master store name (the time a value from another site was
    // written there) decide as much at a replica as at the master.
    Stor_set_obj_rem_params(m, pdsc, h->coh_policy, h->coh_timeout, h->rem_uid, h->notify_value, h->is_proxy,
                            h->mst_name);
    n->poll_value = h->poll_value;
    n->mst_ver_valid = h->mst_ver_valid;
    n->part_hdr.value = h->part_hdr.value;
    n->req_param = h->req_param;
    constexpr ULONG kLayoutBits = STOR_OBJFLAGS_NO_INDEX | STOR_OBJFLAGS_IL_KSTR;
    n->obj_flags = (h->obj_flags & ~kLayoutBits) | (n->obj_flags & kLayoutBits);
    n->bs_timeout = h->bs_timeout;
    Stor_set_metadata(m, pdsc, nullptr);
    if (l.kstr_len != 0) {
        SYS_ASSERT((n->obj_flags & STOR_OBJFLAGS_IL_KSTR) && n->il_kstr_len != 0);
        std::memcpy(reinterpret_cast<UCHAR*>(n) + pdsc->obj_len - l.kstr_len, src + l.body, l.kstr_len);
    }
    // The index block: a create or put always takes it; an update only when it asks for new metadata.
    const bool creates = h->req_type == FILT_STORE_OBJ || h->allow_upd;
    const ULONG kind = h->req_param & ~(STOR_UPD_LOCK_DECIDED | STOR_UPD_LOCK_GRANTED);
    const bool meta_update = kind == 1 || kind == 4;
    if (creates || meta_update) {
        if (meta_update)
            SYS_ASSERT(l.index_len > 0);
        if (l.index_len > 0) {
            VESK_OBJ_METADATA md{};
            const UCHAR* idx = message_bytes(ph, STOR_HDR_LEN, kIndexLen, &tmp);
            std::memcpy(&md.index_spec, idx, kIndexLen);
            Stor_set_metadata(m, pdsc, &md);
        }
    }
    return pdsc;
}

STOR_OBJDSC* object_of(FILT_STATE* pfilt, PART_USER_HDR* ph, ULONG len, bool* pcopied) {
    STOR_OBJHDR* h = obj_hdr(ph);
    const Layout l = layout_of(h, len);
    STOR_MGT_STATE* m = pfilt->pstormgt;
    STOR_OBJDSC* pdsc;
    *pcopied = false;
    if (is_contig(ph)) {
        pdsc =
            Stor_alloc_obj_from_buf(m, h->timeout, h, len, h->prop_len, l.index_len, &h->key, l.kstr_len, 1);
        SYS_ASSERT(pdsc == nullptr || (pdsc->phdr == h && h->pdsc == pdsc));
    } else if (l.body > kSmallBody) {
        pdsc = Stor_alloc_objref(m, h->timeout, h, len - h->prop_len, h->prop_len, &h->key);
    } else {
        pdsc = copy_object(pfilt, ph, len, l);
        *pcopied = true;
    }
    return pdsc;
}

int message_op(FILT_STATE* pfilt, STOR_STATE* pstor, int code, REPL_UID value, PART_USER_HDR* ph, ULONG len) {
    STOR_OBJHDR* h = obj_hdr(ph);
    const ULONG tkt = ph->lock_tkt.ulong_val;
    check_ticket(tkt);
    const UCHAR t = h->req_type;
    if (t != FILT_STORE_OBJ && t != FILT_UPDATE_OBJ && t != FILT_REPL_UPD_OBJ) {
        if (t == FILT_HDR_UPDATE_REQ)
            return header_update(pfilt, pstor, value, ph, nullptr);
        const VESK_OBJKEY key = h->key;
        return plain_request(pstor, code, value, h, key);
    }
    // A replica stores an invocation's results under the key the master's replicas use: the rule comes
    // before any copy of the object is made.
    if (t == FILT_UPDATE_OBJ && code == PART_EVT_APPLY_REPLICA)
        results_key_rule(h);
    if (t == FILT_STORE_OBJ)
        SYS_ASSERT_TEXT(timeout_in_range(h->timeout), "timeout <= STOR_DEF_MAX_TIMEOUT");
    bool copied = false;
    STOR_OBJDSC* pdsc = object_of(pfilt, ph, len, &copied);
    if (pdsc == nullptr)
        return STOR_ERR_LOW_MEM;
    SYS_ASSERT(pdsc->code == STOR_OBJDSC_CODE && pdsc->phdr != nullptr);
    pdsc->ref_count += 1;
    pdsc->phdr->req_type = t;
    int rc;
    if (t == FILT_STORE_OBJ) {
        rc = store_or_put(pstor, value, pdsc, tkt);
    } else if (t == FILT_UPDATE_OBJ) {
        rc = Stor_update_obj(pstor, value, h->allow_upd, pdsc, tkt, STOR_UPD_MODE_LOCAL, nullptr);
        if (filt_display) {
            const auto& w = h->key.obj_id.u32_comp;
            Sys_trace(0, "VESK: updating object/replica with key %x %x %x %x\n", w[0], w[1], w[2], w[3]);
        }
    } else {
        rc = repl_update(pstor, value, pdsc, tkt);
    }
    // A copy is this call's own; an object in the received buffer or frames lives until the done event.
    if (copied)
        Stor_release_obj(pfilt->pstormgt, pdsc);
    return rc;
}

} // namespace

int Filt_repl_obj_op(FILT_STATE* pfilt, STOR_STATE* pstor, int code, REPL_UID value, PART_USER_HDR* phdr,
                     ULONG len, uintptr_t extra) {
    SYS_ASSERT(phdr != nullptr && pstor != nullptr);
    if (code == PART_EVT_APPLY_LOCAL || code == PART_EVT_APPLY_REQ_REPLICA) {
        check_ticket(phdr->lock_tkt.ulong_val);
        return local_op(pfilt, pstor, code, value, phdr, extra);
    }
    SYS_ASSERT(code == PART_EVT_APPLY_REMOTE || code == PART_EVT_APPLY_REPLICA);
    return message_op(pfilt, pstor, code, value, phdr, len);
}

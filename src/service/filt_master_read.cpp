// filt_master_read: a read at the partition's master. The partition layer delivers it on its own thread:
// for a requester on this host the answer goes straight into the requester's waiter (the stored object
// itself, with one more reference); for another host the answer goes back with Part_supply_read_data, as
// the store's sendable copy of the object or as a small read-result header when there is no object. A read
// that renewed the object (a lock taken, a sliding timeout restarted) is followed by a touch of the
// replicas, so that their timers and locks follow the master without a message per read.
#include <cstring>

// The service's headers first: the client protocol's constants must precede the partition layer's macros.
#include "service/filt.h"
#include "service/filt_read.h"

#include "partition/part.h"
#include "peer/prot.h"

namespace {

// Reads that start from an argument object of their own (data-set and queue reads).
constexpr ULONG kArgReads = STOR_RD_DS_KEYLIST | STOR_RD_DS_KVPS | STOR_RD_DS_KVP | STOR_RD_QUEUE;
constexpr ULONG kTouchCarriesName = 0x1000u;
constexpr ULONG kTouchTimeoutWord = 1; // a touch, not a take-off of the expired queue
constexpr ULONG kMmfKeyLen = sizeof(VESK_OBJKEY);

PART_STATE* part_of(FILT_STATE* pfilt) {
    return static_cast<PART_STATE*>(pfilt->ppart);
}

// What one read asks of the store, taken from its header before anything may change it.
struct ReadReq {
    ULONG lock_tkt;
    ULONG owner;
    UCHAR optimize;
    ULONG flags;
    REPL_UID update_id;
    VESK_OBJKEY key;
    char name[sizeof(STOR_OBJHDR::mst_name)];
};

ReadReq read_req(const STOR_OBJHDR* h, int code, int opt_code) {
    ReadReq r;
    r.lock_tkt = h->part_hdr.lock_tkt.ulong_val;
    r.owner = static_cast<ULONG>(h->part_hdr.req_ref);
    r.optimize = code == opt_code ? 1 : 0;
    r.flags = h->req_param;
    r.update_id = h->part_hdr.value;
    r.key = h->key;
    std::memcpy(r.name, h->mst_name, sizeof r.name - 1);
    r.name[sizeof r.name - 1] = 0;
    return r;
}

// Sends the touch of a read to the replicas. A touch the partition layer does not take (this host is no
// longer the master) is given back at once, and the object may be touched again.
void touch_replicas(FILT_STATE* pfilt, PART_PDESCR* ppd, STOR_STATE* pstor, const ReadReq& r) {
    FILT_REQ* t = Filt_alloc_req(pfilt, FILT_TOUCH_REQ, &r.key);
    STOR_OBJHDR& h = t->req_hdr.hdr;
    t->ref_count = 1;
    h.timeout = kTouchTimeoutWord;
    h.part_hdr.req_id = r.owner;
    h.part_hdr.lock_tkt.ulong_val = r.lock_tkt;
    h.req_param = r.flags;
    if (r.flags & kTouchCarriesName)
        std::memcpy(h.mst_name, r.name, sizeof r.name);
    if (Part_touch_replicas(part_of(pfilt), ppd, &h.part_hdr, FILT_REQ_HDR_LEN) != 1) {
        t->ref_count = 0;
        Filt_free_req(pfilt, t);
        Stor_clear_touch_pending(pstor, &r.key);
    }
}

// The header length of an object handed out by a read.
ULONG obj_hdr_len(const STOR_OBJDSC* pdsc) {
    return Stor_hdr_len(pdsc->phdr);
}

// An object whose read asked for a shared-memory result must hold exactly one segment key.
void check_mmf_result(const ReadReq& r, STOR_OBJDSC* pdsc, ULONG len) {
    if (!(r.flags & STOR_RD_DS_MMF) || !(pdsc->phdr->obj_flags & STOR_OBJFLAGS_ISMMFKEY))
        return;
    SYS_ASSERT(len == obj_hdr_len(pdsc) + kMmfKeyLen);
}

// A read-result header (no object) for a remote requester: it answers through the partition layer and
// comes back in the request-done event, which frees it.
void supply_result(FILT_STATE* pfilt, PART_PDESCR* ppd, REPL_UID value, LONG result, const VESK_OBJKEY& key,
                   ULONG sel, ULONG mst_ver) {
    FILT_REQ* q = Filt_alloc_req(pfilt, FILT_READ_RESULT, &key);
    STOR_OBJHDR& h = q->req_hdr.hdr;
    if (result == STOR_ERR_PROXY_SYNC) {
        h.mst_index = static_cast<UCHAR>(sel);
        h.poll_value = mst_ver;
    }
    q->ref_count = 1;
    h.timeout = 0;
    Part_supply_read_data(part_of(pfilt), ppd, value, result, &h.part_hdr, FILT_REQ_HDR_LEN);
}

} // namespace

int Filt_master_read_local(FILT_STATE* pfilt, PART_PDESCR* ppd, STOR_STATE* pstor, int code,
                           PART_USER_HDR* phdr, uint32_t len) {
    SYS_ASSERT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE && pstor != nullptr);
    SYS_ASSERT(code == PART_EVT_READ_LOCAL || code == PART_EVT_READ_LOCAL_OPT);
    SYS_ASSERT(phdr != nullptr);
    auto* h = reinterpret_cast<STOR_OBJHDR*>(phdr);
    SYS_ASSERT(h->req_type == FILT_READ_REQ);
    const ReadReq r = read_req(h, code, PART_EVT_READ_LOCAL_OPT);
    SYS_ASSERT(PART_TKT_IS_VALID(r.lock_tkt));
    STOR_OBJDSC* pdsc = nullptr;
    if (r.flags & kArgReads) {
        SYS_ASSERT(h->pdsc != nullptr && (phdr->repl_hdr.prot_hdr.flags & PROT_MSG_IS_CONTIG));
        pdsc = h->pdsc;
    }
    ULONG dlen = 0;
    UCHAR no_touch = 1;
    int rc = Stor_read_obj(pstor, r.lock_tkt, r.owner, r.optimize, r.flags, r.update_id, r.key, &pdsc, &dlen,
                           &no_touch, r.name);
    FILT_REVENT_RESULT res{};
    res.ret_code = rc;
    if (rc <= 0) {
        SYS_ASSERT(rc < 0);
        if (rc == STOR_ERR_PROXY_SYNC) {
            res.pdsc = pdsc; // the remote-store selector word
            res.value = dlen;
        }
        if (Filt_revent_signal(pfilt, phdr->cookie, static_cast<LONG>(phdr->req_id), &res) != 1) {
            Sys_trace(0, "Tr [fil-ecb 4]: %d %d\n", static_cast<int>(phdr->req_id), rc);
            Sys_trace(0, "Duplicate read reply signal (1)\n");
        }
        return rc;
    }
    if (pdsc == nullptr) {
        SYS_ASSERT_TEXT(r.optimize, "pdsc != NULL || optimize");
        res.value = r.update_id;
    } else {
        check_mmf_result(r, pdsc, dlen);
        SYS_ASSERT(dlen >= obj_hdr_len(pdsc));
        res.value = pdsc->update_id;
        res.pdsc = pdsc;
        res.pstor = pstor;
    }
    if (Filt_revent_signal(pfilt, phdr->cookie, static_cast<LONG>(phdr->req_id), &res) != 1) {
        Sys_trace(0, "Tr [fil-ecb 3]: %d %d\n", static_cast<int>(phdr->req_id), rc);
        std::printf("Duplicate read reply signal (0)\n");
        // Nobody takes the object any more: the reference the read handed out goes back to the store.
        if (pdsc != nullptr)
            Stor_release_store_obj(pstor, pdsc);
    }
    if (!no_touch)
        touch_replicas(pfilt, ppd, pstor, r);
    return rc;
}

namespace {

// The starting descriptor of an argument read that arrived from another host: its message itself. None
// when the message cannot be one (the read is then refused).
STOR_OBJDSC* arg_from_message(FILT_STATE* pfilt, STOR_OBJHDR* h, ULONG len) {
    if (!(h->part_hdr.repl_hdr.prot_hdr.flags & PROT_MSG_IS_CONTIG) || h->il_kstr_len != 0)
        return nullptr;
    const ULONG index_len = Stor_hdr_len(h) == STOR_OLD_HDR_LEN ? STOR_INDEX_BLOCK_LEN : 0;
    if (static_cast<uint64_t>(len) < uint64_t(STOR_HDR_LEN) + h->prop_len + index_len)
        return nullptr;
    return Stor_alloc_obj_from_buf(pfilt->pstormgt, h->timeout, h, len, h->prop_len, index_len, &h->key, 0,
                                   1);
}

} // namespace

int Filt_master_read_remote(FILT_STATE* pfilt, PART_PDESCR* ppd, STOR_STATE* pstor, int code, REPL_UID value,
                            PART_USER_HDR* phdr, uint32_t len) {
    SYS_ASSERT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE && pstor != nullptr);
    SYS_ASSERT(code == PART_EVT_READ_REMOTE || code == PART_EVT_READ_REMOTE_OPT);
    SYS_ASSERT(phdr != nullptr && len >= PART_USER_HDR_LEN);
    auto* h = reinterpret_cast<STOR_OBJHDR*>(phdr);
    // The header came from another host: a request the store cannot take is answered, never asserted.
    const bool whole = len >= STOR_HDR_LEN;
    if (!whole || h->req_type != FILT_READ_REQ || !PART_TKT_IS_VALID(h->part_hdr.lock_tkt.ulong_val)) {
        Sys_trace(0, "Tr [fil-pec 1] %d %d\n", static_cast<int>(len), whole ? h->req_type : -1);
        VESK_OBJKEY none{};
        supply_result(pfilt, ppd, value, STOR_ERR_BAD_REQ, whole ? h->key : none, 0, 0);
        return STOR_ERR_BAD_REQ;
    }
    h->req_param &= ~STOR_RD_DS_MMF;
    const ReadReq r = read_req(h, code, PART_EVT_READ_REMOTE_OPT);
    STOR_OBJDSC* arg = nullptr;
    if (r.flags & kArgReads) {
        arg = h->pdsc == nullptr ? arg_from_message(pfilt, h, len) : nullptr;
        if (arg == nullptr) {
            Sys_trace(0, "Tr [fil-pec 2] %x\n", r.flags);
            supply_result(pfilt, ppd, value, STOR_ERR_BAD_REQ, r.key, 0, 0);
            return STOR_ERR_BAD_REQ;
        }
    }
    STOR_OBJDSC* pdsc = arg;
    ULONG dlen = 0;
    UCHAR no_touch = 1;
    int rc = Stor_read_obj_copy(pstor, r.lock_tkt, r.owner, r.optimize, r.flags, r.update_id, r.key, &pdsc,
                                &dlen, &no_touch, r.name);
    if (arg != nullptr) {
        // The message stays the partition layer's (its done event frees it): only the descriptor over it
        // goes here. A read that handed the argument back as its result is refused rather than answered
        // with the request's own buffer.
        if (pdsc == arg) {
            Sys_trace(0, "Tr [fil-pec 0] %d %d\n", rc, static_cast<int>(dlen));
            pdsc = nullptr;
            rc = STOR_ERR_BAD_REQ;
        }
        Stor_free_obj_from_buf(pfilt->pstormgt, arg);
    }
    if (rc <= 0) {
        SYS_ASSERT(rc < 0);
        const ULONG sel =
            rc == STOR_ERR_PROXY_SYNC ? static_cast<ULONG>(reinterpret_cast<uintptr_t>(pdsc)) : 0;
        supply_result(pfilt, ppd, value, rc, r.key, sel, dlen);
        return rc;
    }
    if (pdsc != nullptr) {
        SYS_ASSERT(dlen >= STOR_HDR_LEN && pdsc->ref_count >= 1);
        pdsc->phdr->req_type = FILT_STORE_OBJ;
        // The copy itself is the reply message; the request-done event releases it.
        Part_supply_read_data(part_of(pfilt), ppd, pdsc->update_id, rc, &pdsc->phdr->part_hdr, dlen);
    } else {
        SYS_ASSERT(code == PART_EVT_READ_REMOTE_OPT);
        supply_result(pfilt, ppd, r.update_id, rc, r.key, 0, 0);
    }
    if (!no_touch)
        touch_replicas(pfilt, ppd, pstor, r);
    return rc;
}

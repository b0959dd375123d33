// filt_access: the two blocking requests other parts of the service build on, and request objects. A
// synchronous read takes a request descriptor, starts the read at the partition's master and copies the
// object's data out of whatever holds the answer (the local store's block or the received frames). A
// request object is an object built outside any store whose header is the request; it travels to the
// master with a reference of its own, which the request's end gives back.
#include <cstring>

#include "peer/prot.h"
#include "service/filt.h"

namespace {

constexpr ULONG kTktTypeShift = 24;
constexpr ULONG kTktTypeMask = 0x3Fu << kTktTypeShift;
constexpr ULONG kTktOwnerChk = 0x40000000u;
constexpr ULONG kSmallReqObj = 512; // data bytes up to which a request object is one block

// The lock ticket a read request carries: the caller's ticket made a lock request, owner-checked unless an
// old host in the group would not understand the check.
ULONG read_lock_tkt(FILT_STATE* pfilt, ULONG lock_tkt) {
    if (lock_tkt == 0)
        return 0;
    ULONG t = (lock_tkt & ~kTktTypeMask) | (PART_TKT_REQ_LOCK << kTktTypeShift);
    SYS_ASSERT(!PART_TKT_IS_BLANK_LOCK_REQ(t));
    SYS_ASSERT(PART_TKT_HAS_REQID(t));
    if (!pfilt->compat_218)
        t |= kTktOwnerChk;
    return t;
}

// Data bytes of an object handed back by a read, after its header, properties and key string.
LONG data_len_of(const STOR_OBJDSC* pdsc) {
    const STOR_OBJHDR* h = pdsc->phdr;
    return static_cast<LONG>(static_cast<long long>(pdsc->obj_len) - h->prop_len - h->il_kstr_len -
                             Stor_hdr_len(h));
}

void copy_data(STOR_OBJDSC* pdsc, void* pbuf, ULONG off, ULONG len) {
    if (pdsc->is_alloc) {
        std::memcpy(pbuf, reinterpret_cast<const UCHAR*>(pdsc->phdr) + off, len);
        return;
    }
    // The first frame holds the header and the start of the data, each further frame continues it.
    Prot_copy_out_msg(PROT_HDR_TO_RCVMSG(&pdsc->phdr->part_hdr.repl_hdr.prot_hdr), pbuf, off, len);
}

void release_result(FILT_STATE* pfilt, const FILT_REVENT_RESULT& r) {
    if (r.pstor != nullptr)
        Stor_release_store_obj(r.pstor, r.pdsc);
    else
        Stor_release_obj(pfilt->pstormgt, r.pdsc);
}

void check_waiter(FILT_STATE* pfilt, FILT_REVENT* prevent) {
    SYS_ASSERT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE && pfilt->access_fn != nullptr);
    SYS_ASSERT(prevent != nullptr && prevent->code == FILT_REVENT_CODE && prevent->slri < pfilt->nslr);
}

} // namespace

int Filt_read_sync(FILT_STATE* pfilt, ULONG lock_tkt, void** ppbuf, ULONG* plen, FILT_REVENT* prevent,
                   const VESK_OBJKEY* pkey) {
    check_waiter(pfilt, prevent);
    SYS_ASSERT(ppbuf != nullptr && plen != nullptr && pkey != nullptr);
    *ppbuf = nullptr;
    *plen = 0;
    const ULONG partno = Stor_get_partno(pkey);
    FILT_REQ* preq = Filt_alloc_req(pfilt, FILT_READ_REQ, pkey);
    STOR_OBJHDR& h = preq->req_hdr.hdr;
    h.part_hdr.lock_tkt.ulong_val = read_lock_tkt(pfilt, lock_tkt);
    preq->ref_count += 1;
    h.part_hdr.value = 0;
    h.part_hdr.req_id = static_cast<uint32_t>(Filt_revent_arm(pfilt, prevent));
    // The request descriptor belongs to the partition layer from here on; its done event frees it.
    int rc = pfilt->access_fn(pfilt->ppart, partno, 0, 0, 0, prevent->cookie, &h.part_hdr, FILT_REQ_HDR_LEN);
    SYS_ASSERT(rc == 1);
    FILT_REVENT_RESULT r{};
    Filt_revent_wait(pfilt, prevent, &r);
    if (r.ret_code < 0) {
        Sys_trace(0, "Tr [fil rso] %d\n", static_cast<int>(r.ret_code));
        return r.ret_code;
    }
    SYS_ASSERT(r.pdsc != nullptr);
    int result = 1;
    const LONG len = data_len_of(r.pdsc);
    if (len > 0) {
        void* pbuf = Sys_malloc(static_cast<size_t>(len), FILT_ORIGIN_READ_BUF);
        if (pbuf == nullptr) {
            // The caller must not take a missing buffer for an object without data.
            Sys_trace(0, "Tr [fil rso 1] %d\n", static_cast<int>(len));
            result = STOR_ERR_LOW_MEM;
        } else {
            copy_data(r.pdsc, pbuf, Stor_hdr_len(r.pdsc->phdr), static_cast<ULONG>(len));
            *ppbuf = pbuf;
            *plen = static_cast<ULONG>(len);
        }
    }
    release_result(pfilt, r);
    return result;
}

int Filt_access_ext_wait(FILT_STATE* pfilt, STOR_OBJDSC* pdsc, ULONG flags, ULONG lock_tkt, UCHAR unlock,
                         UCHAR lcl_only, ULONG* pvalue, FILT_REVENT* prevent) {
    check_waiter(pfilt, prevent);
    SYS_ASSERT(pdsc != nullptr && pdsc->code == STOR_OBJDSC_CODE && pdsc->phdr != nullptr);
    SYS_ASSERT(pdsc->status == STOR_OBJ_ALLOC);
    STOR_OBJHDR& h = *pdsc->phdr;
    const ULONG partno = Stor_get_partno(&h.key);
    // The reference the request holds until the partition layer is done with it.
    Stor_acquire_obj(pfilt->pstormgt, pdsc);
    h.req_type = FILT_UPDATE_OBJ;
    h.req_param = flags;
    h.part_hdr.value = 0;
    h.part_hdr.lock_tkt.ulong_val = lock_tkt;
    if (lock_tkt != 0) {
        SYS_ASSERT_TEXT(PART_TKT_HAS_REQID(lock_tkt), "phdr->part_hdr.lock_tkt.comp_val.req_id != 0");
        if (unlock)
            h.part_hdr.lock_tkt.ulong_val =
                (lock_tkt & ~(kTktTypeMask | kTktOwnerChk)) | (PART_TKT_REQ_UNLOCK << kTktTypeShift);
    }
    h.part_hdr.req_id = static_cast<uint32_t>(Filt_revent_arm(pfilt, prevent));
    int rc =
        pfilt->access_fn(pfilt->ppart, partno, lcl_only, 1, 0, prevent->cookie, &h.part_hdr, pdsc->obj_len);
    if (rc == -2) {
        // Refused before it was accepted: no done event will give the request's reference back.
        Stor_release_obj(pfilt->pstormgt, pdsc);
        return FILT_ERR_NOT_LOCAL;
    }
    SYS_ASSERT(rc == 1 || rc == -2);
    FILT_REVENT_RESULT r{};
    Filt_revent_wait(pfilt, prevent, &r);
    if (pvalue != nullptr)
        *pvalue = r.value;
    if (r.ret_code == -103 && lcl_only)
        return FILT_ERR_NOT_LOCAL;
    return r.ret_code;
}

STOR_OBJDSC* Filt_alloc_reqobj(FILT_STATE* pfilt, ULONG data_len, ULONG prop_len, ULONG index_len,
                               ULONG il_kstr_len, ULONG timeout, const VESK_OBJKEY* pkey, UCHAR use_alloc) {
    SYS_ASSERT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE && pfilt->pstormgt != nullptr);
    STOR_MGT_STATE* m = pfilt->pstormgt;
    STOR_OBJDSC* pdsc;
    if (use_alloc) {
        pdsc = Stor_alloc_obj(m, timeout, nullptr, data_len, prop_len, index_len, pkey, il_kstr_len, 0);
    } else if (data_len <= kSmallReqObj) {
        pdsc = Stor_alloc_obj(m, timeout, nullptr, data_len, prop_len, index_len, pkey, 0, 0);
    } else {
        // Larger objects live in frames from the start, so that the peer transport sends them as they are.
        const ULONG list_len = data_len + prop_len + FILT_REQ_HDR_LEN - sizeof(PROT_MSGHDR);
        PROT_RCVMSG* plist = Prot_alloc_rcvmsg_list(m->pprot, list_len);
        if (plist == nullptr)
            return nullptr;
        auto* phdr = reinterpret_cast<STOR_OBJHDR*>(&plist->prot_hdr);
        pdsc = Stor_alloc_objref(m, timeout, phdr, data_len + FILT_REQ_HDR_LEN, prop_len, pkey);
        if (pdsc == nullptr) {
            Prot_free_rcvmsg(m->pprot, plist, 0);
            return nullptr;
        }
        phdr->part_hdr.partno = FILT_NOPART;
    }
    if (pdsc == nullptr)
        return nullptr;
    Stor_set_obj_params(pdsc, 0, 0, 0, 0, nullptr, nullptr);
    pdsc->phdr->bs_timeout = 0;
    Stor_set_obj_rem_params(m, pdsc, 0, 0, 0, 0, 0, "NULL");
    pdsc->phdr->mst_ver_valid = 0;
    Stor_set_metadata(m, pdsc, nullptr);
    pdsc->phdr->obj_flags &= STOR_OBJFLAGS_NO_INDEX | STOR_OBJFLAGS_IL_KSTR;
    return pdsc;
}

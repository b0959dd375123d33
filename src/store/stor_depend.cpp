// stor_depend: removing a child from its parent's dependency record. When a parent goes away its children
// are expired, and the record (an object in space 0x2 under the parent's key) is how the store finds them;
// when a child with parents is removed first, the request service takes it out of each parent's record
// here. The record lives in the frames of the message that carried it, so its slots are read and cleared
// through the frames: 52 in the first frame, 72 from the start of each further frame's data.
#include "store/stor_int.h"

#include "peer/prot_hdr.h"

#include <algorithm>

namespace {

constexpr ULONG kKeyLen = sizeof(VESK_OBJKEY);

// Message offset of slot j of frame k (k 0: after the header and STOR_DEPHDR).
ULONG slot_offset(ULONG k, ULONG j) {
    if (k == 0)
        return STOR_OLD_HDR_LEN + sizeof(STOR_DEPHDR) + j * kKeyLen;
    return sizeof(PROT_MSGHDR) + k * PROT_MAX_FMDATALEN + j * kKeyLen;
}

// Looks for the child among n slots of frame k and clears its slot; true when found.
bool clear_in_frame(STOR_OBJDSC* rec, ULONG k, ULONG n, const VESK_OBJKEY& child) {
    SYS_ASSERT(ULONGLONG(slot_offset(k, 0)) + ULONGLONG(n) * kKeyLen <= rec->obj_len); // "pframe != NULL"
    for (ULONG j = 0; j < n; ++j) {
        VESK_OBJKEY e;
        stor_obj_read(rec, slot_offset(k, j), &e, kKeyLen);
        if (!VESK_OBJKEY_IS_EQ(e, child))
            continue;
        SYS_ASSERT(e.reserved == VESKLIB_OBJKEY_CODE);
        const VESK_OBJKEY zero{};
        stor_obj_write(rec, slot_offset(k, j), &zero, kKeyLen);
        Sys_trace(6, "Stor_depend_rem: found in frame %d slot %d\n", (int)k, (int)j);
        return true;
    }
    return false;
}

} // namespace

void stor_updq_to_tail(STOR_STATE* pstor, STOR_OBJDSC* pdsc, REPL_UID update_id) {
    SYS_ASSERT(pdsc->status == STOR_OBJ_STORED && pdsc->pstor == pstor);
    for (STOR_STREAM& st : pstor->stream)
        if (st.plast == pdsc) {
            LINK* l = Queue_prev(&pstor->updq, &pdsc->link);
            st.plast = l != nullptr ? STOR_DSC_OF(l, link) : nullptr;
        }
    stor_cursors_skip(pstor, pdsc);
    Link_unlink(&pdsc->link);
    Queue_enq(&pstor->updq, &pdsc->link);
    pdsc->update_id = update_id;
}

int Stor_depend_rem(STOR_STATE* pstor, REPL_UID update_id, const VESK_OBJKEY* pparent,
                    const VESK_OBJKEY* pchild) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(pparent != nullptr && pchild != nullptr);
    Sys_trace(6, "Stor_depend_rem: key %d child %d update_id %d\n", (int)pparent->obj_id.u32_comp[0],
              (int)pchild->obj_id.u32_comp[0], (int)update_id);
    Sys_spin_guard g(&pstor->st_slock);
    STOR_MGT_STATE* m = pstor->pstormgt;
    STOR_CHECK_MGT(m);
    SYS_ASSERT(m->pprot != nullptr);
    SYS_ASSERT(REPL_UID_LE(pstor->update_id, update_id));
    pstor->update_id = update_id;
    // An all-zero key is no child; it would otherwise match every emptied slot.
    if (VESK_OBJKEY_IS_NULL(*pchild))
        return STOR_ERR_NOT_FOUND;
    VESK_OBJKEY rk = stor_key_in_space(*pparent, STOR_APPID_SPACE_DEPEND);
    STOR_OBJDSC* rec = Stor_find_obj(pstor, &rk);
    if (rec == nullptr)
        return STOR_ERR_NOT_FOUND;
    // The record moves to the tail of the update queue with this update, so a state transfer sends it again.
    stor_updq_to_tail(pstor, rec, update_id);
    SYS_ASSERT(rec->phdr != nullptr && Stor_hdr_len(rec->phdr) == STOR_OLD_HDR_LEN);
    SYS_ASSERT(rec->obj_len >= STOR_OLD_HDR_LEN + sizeof(STOR_DEPHDR));
    STOR_DEPHDR h;
    stor_obj_read(rec, Stor_hdr_len(rec->phdr), &h, sizeof h);
    SYS_ASSERT(h.code == STOR_DEPHDR_CODE && h.count > 0);
    Sys_trace(6, "Stor_depend_rem: count %d\n", (int)h.count);
    if (!h.active) {
        Sys_trace(6, "Stor_depend_rem: not active\n");
        return STOR_ERR_NOT_FOUND;
    }
    ULONG n = std::min<ULONG>(h.count, STOR_DEP_NFIRST);
    if (clear_in_frame(rec, 0, n, *pchild))
        return 1;
    ULONG remaining = h.count - n;
    for (ULONG k = 1; remaining > 0; ++k) {
        n = std::min<ULONG>(remaining, STOR_DEP_NNEXT);
        if (clear_in_frame(rec, k, n, *pchild))
            return 1;
        remaining -= n;
    }
    Sys_trace(6, "Stor_depend_rem: key not found\n");
    return STOR_ERR_NOT_FOUND;
}

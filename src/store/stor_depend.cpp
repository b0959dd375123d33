// stor_depend: removing a child from its parent's dependency record. When a parent goes away its children
// are expired, and the record (an object in space 0x2 under the parent's key) is how the store finds them;
// when a child with parents is removed first, the request service takes it out of each parent's record
// here. The record lives in the frames of the message that carried it, so its slots are read and cleared
// through the frames: 52 in the first frame, 72 from the start of each further frame's data.
#include "store/stor_int.h"

#include "peer/prot.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr ULONG kKeyLen = sizeof(VESK_OBJKEY);

ULONG slot_offset(ULONG k, ULONG j) {
    return stor_dep_slot_off(k, j);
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

ULONG stor_dep_slot_off(ULONG k, ULONG j) {
    if (k == 0)
        return STOR_OLD_HDR_LEN + sizeof(STOR_DEPHDR) + j * kKeyLen;
    return sizeof(PROT_MSGHDR) + k * PROT_MAX_FMDATALEN + j * kKeyLen;
}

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

// ---------------------------------------------------------------------------------------------------------------
// Adding a dependent. The record is made by the first dependent of a parent, in one frame of its own (the
// form every host receives it in), and grows by a frame when all its slots are in use. Removed children
// leave empty slots that later children take; the record never shrinks.

namespace {

constexpr ULONG kFrameMsgLen = sizeof(PROT_MSGHDR) + PROT_MAX_FMDATALEN; // 3000: a record of one frame
constexpr UCHAR kRecordKeyFlags = VESK_OBJKEY_FLAG_EXT_ID | VESK_OBJKEY_FLAG_PARTNO;
constexpr UCHAR kFlagAddedInactive = 0x4; // a child added while its parent expires

VESK_OBJKEY record_key(const VESK_OBJKEY& parent) {
    VESK_OBJKEY k = parent;
    k.app_id |= STOR_APPID_SPACE_DEPEND;
    k.flags = UCHAR(parent.flags & kRecordKeyFlags);
    return k;
}

void mark_parent(STOR_STATE* pstor, const VESK_OBJKEY& parent) {
    if (STOR_OBJDSC* p = Stor_find_obj(pstor, &parent))
        p->has_depend = 1;
}

// A record of one frame holding the child, stored; -201 when no frame or descriptor can be had.
int create_record(STOR_STATE* pstor, REPL_UID update_id, const VESK_OBJKEY& parent, VESK_OBJKEY child) {
    STOR_MGT_STATE* m = pstor->pstormgt;
    Sys_trace(6, "Stor_depend_add: create object\n");
    PROT_RCVMSG* chain = Prot_alloc_rcvmsg_list(m->pprot, PROT_MAX_FMDATALEN);
    if (chain == nullptr)
        return STOR_ERR_BAD_REQ;
    // The store's header starts in the frame's peer header; everything after the peer header is ours.
    memset(chain->data, 0, sizeof chain->data);
    VESK_OBJKEY rk = record_key(parent);
    auto* phdr = reinterpret_cast<STOR_OBJHDR*>(&chain->prot_hdr);
    STOR_OBJDSC* rec = Stor_alloc_objref(m, STOR_INFINITE_TIMEOUT, phdr, kFrameMsgLen, 0, &rk);
    if (rec == nullptr) {
        Prot_free_rcvmsg(m->pprot, chain, 0);
        return STOR_ERR_BAD_REQ;
    }
    Stor_set_obj_params(rec, 0, 0, 0, 0, nullptr, nullptr);
    Stor_set_metadata(m, rec, nullptr);
    Stor_set_obj_rem_params(m, rec, 0, 0, 0, 0, 0, "NULL");
    phdr->mst_ver_valid = 0;
    phdr->part_hdr.partno = STOR_NULL_PARTNO;
    phdr->part_hdr.repl_hdr.prot_hdr.flags |= 0x40; // a frame chain the store built
    STOR_DEPHDR h{STOR_DEPHDR_CODE, 1, 1, {}};
    stor_obj_write(rec, STOR_OLD_HDR_LEN, &h, sizeof h);
    child.reserved = VESKLIB_OBJKEY_CODE;
    stor_obj_write(rec, stor_dep_slot_off(0, 0), &child, kKeyLen);
    rec->has_depend = 1;
    mark_parent(pstor, parent);
    SYS_ASSERT(Stor_hash_obj(pstor, rec) == 1);
    {
        Sys_spin_guard g(&stor_slot(m, rec)->slock);
        SYS_ASSERT(rec->status == STOR_OBJ_ALLOC);
        Link_unlink(&rec->link);
        rec->status = STOR_OBJ_STORED;
        rec->ref_count++;
    }
    rec->pstor = pstor;
    rec->update_id = update_id;
    rec->md_value[STOR_MD_CREATE_TM] = rec->md_value[STOR_MD_UPDATE_TM] = stor_now();
    Queue_enq(&pstor->updq, &rec->link);
    Queue_enq(&pstor->lruq, &rec->ulink);
    pstor->nobj++;
    pstor->nstd_obj++;
    pstor->nuntimed++;
    pstor->nmem += Stor_get_net_obj_len(rec);
    return 1;
}

// The first slot that is empty or already holds the child, in frame order; false when none.
bool place_in_slot(STOR_OBJDSC* rec, ULONG count, const VESK_OBJKEY& child) {
    ULONG remaining = count;
    for (ULONG k = 0; remaining > 0; ++k) {
        ULONG n = std::min(remaining, stor_dep_frame_slots(k));
        SYS_ASSERT(ULONGLONG(stor_dep_slot_off(k, 0)) + ULONGLONG(n) * kKeyLen <=
                   rec->obj_len); // "pframe != NULL"
        for (ULONG j = 0; j < n; ++j) {
            VESK_OBJKEY e;
            stor_obj_read(rec, stor_dep_slot_off(k, j), &e, kKeyLen);
            if (!VESK_OBJKEY_IS_NULL(e) && !VESK_OBJKEY_IS_EQ(e, child))
                continue;
            stor_obj_write(rec, stor_dep_slot_off(k, j), &child, kKeyLen);
            Sys_trace(6, "Stor_depend_add: used frame %d slot %d\n", (int)k, (int)j);
            return true;
        }
        remaining -= n;
    }
    return false;
}

// A slot after the count: in the first frame, the next of the last frame, or slot 0 of a frame appended
// when every frame is full. 1, or -201 when no frame can be had; *pnotices the memory notices due.
int append_slot(STOR_STATE* pstor, STOR_OBJDSC* rec, ULONG count, const VESK_OBJKEY& child, ULONG* pnotices) {
    STOR_MGT_STATE* m = pstor->pstormgt;
    ULONG k, j;
    if (count < STOR_DEP_NFIRST) {
        k = 0;
        j = count;
    } else {
        k = 1 + (count - STOR_DEP_NFIRST) / STOR_DEP_NNEXT;
        j = (count - STOR_DEP_NFIRST) % STOR_DEP_NNEXT;
    }
    if (stor_dep_slot_off(k, j) + kKeyLen > rec->obj_len) {
        SYS_ASSERT(j == 0 && stor_dep_slot_off(k, 0) == rec->obj_len);
        PROT_RCVMSG* first = PROT_HDR_TO_RCVMSG(&rec->phdr->part_hdr.repl_hdr.prot_hdr);
        if (Prot_add_rcvmsg_frame(m->pprot, first, PROT_MAX_FMDATALEN) != 1)
            return STOR_ERR_BAD_REQ;
        Prot_check_rcvmsg_list(first);
        rec->obj_len += PROT_MAX_FMDATALEN;
        pstor->nmem += PROT_MAX_FMDATALEN;
        stor_add_u32(&m->nrcv_frames, 1);
        *pnotices = stor_mem_grown(m, PROT_MAX_FMDATALEN);
        stor_obj_zero(rec, stor_dep_slot_off(k, 0), PROT_MAX_FMDATALEN);
        Sys_trace(6, "Stor_depend_add: used new frame %d slot %d\n", (int)k, (int)j);
    } else {
        Sys_trace(6, "Stor_depend_add: used frame %d new slot %d\n", (int)k, (int)j);
    }
    stor_obj_write(rec, stor_dep_slot_off(k, j), &child, kKeyLen);
    return 1;
}

int add_locked(STOR_STATE* pstor, REPL_UID update_id, const VESK_OBJKEY& parent, VESK_OBJKEY child,
               ULONG* pnotices) {
    STOR_MGT_STATE* m = pstor->pstormgt;
    STOR_CHECK_MGT(m);
    SYS_ASSERT(m->pprot != nullptr);
    SYS_ASSERT(REPL_UID_LE(pstor->update_id, update_id));
    pstor->update_id = update_id;
    VESK_OBJKEY rk = record_key(parent);
    STOR_OBJDSC* rec = Stor_find_obj(pstor, &rk);
    if (rec == nullptr)
        return create_record(pstor, update_id, parent, child);
    mark_parent(pstor, parent);
    stor_updq_to_tail(pstor, rec, update_id);
    SYS_ASSERT(rec->phdr != nullptr && Stor_hdr_len(rec->phdr) == STOR_OLD_HDR_LEN);
    STOR_DEPHDR h;
    stor_obj_read(rec, STOR_OLD_HDR_LEN, &h, sizeof h);
    SYS_ASSERT(h.code == STOR_DEPHDR_CODE && h.count > 0);
    Sys_trace(6, "Stor_depend_add: count %d (%d %d) pdep %x\n", (int)h.count, (int)STOR_DEP_NFIRST,
              (int)STOR_DEP_NNEXT, (unsigned)(uintptr_t)rec->phdr);
    child.reserved = VESKLIB_OBJKEY_CODE;
    if (!h.active)
        child.flags |= kFlagAddedInactive;
    if (place_in_slot(rec, h.count, child))
        return 1;
    int rc = append_slot(pstor, rec, h.count, child, pnotices);
    if (rc != 1)
        return rc;
    h.count++;
    stor_obj_write(rec, STOR_OLD_HDR_LEN, &h, sizeof h);
    return 1;
}

} // namespace

int Stor_depend_add(STOR_STATE* pstor, REPL_UID update_id, const VESK_OBJKEY* pkey,
                    const VESK_OBJKEY* pchild) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(pstor->pstormgt != nullptr && pkey != nullptr && pchild != nullptr);
    Sys_trace(6, "Stor_depend_add: store id %d key %d child %d udate_id %d\n", (int)pstor->store_id,
              (int)pkey->obj_id.u32_comp[0], (int)pchild->obj_id.u32_comp[0], (int)update_id);
    // Both keys come from the client: a null one names nothing, a parent outside the user applications
    // has no record space.
    if (VESK_OBJKEY_IS_NULL(*pkey) || VESK_OBJKEY_IS_NULL(*pchild))
        return STOR_ERR_BAD_REQ;
    VESK_OBJKEY child = *pchild;
    if ((child.app_id & MGTI_APPID_SPACE_MASK) == STOR_APPID_SPACE_REPLACED)
        child.app_id &= MGTI_MAX_APP_ID;
    if (pkey->app_id & MGTI_APPID_SPACE_MASK) {
        Sys_trace(0, "Tr [sto-da 0] %8.8x\n", pkey->app_id);
        return STOR_ERR_BAD_REQ;
    }
    ULONG notices = 0;
    int rc;
    {
        Sys_spin_guard g(&pstor->st_slock);
        rc = add_locked(pstor, update_id, *pkey, child, &notices);
    }
    stor_raise_notices(pstor->pstormgt, notices);
    return rc;
}

// filt_local_obj: the service's object interface for callers inside the daemon's process. Each entry starts
// a create, read, update or remove of one object at its partition's master and returns at once; the answer
// arrives at partition event handling with the caller's cookie, which must be a waiter's handle
// (FILT_REVENT.cookie) as for any request of the service. A key the caller got from outside is checked here:
// a null key, a key naming a partition out of range and a timeout beyond the store's wheel give -1.
#include "client/storlib_appid.h"
#include "service/filt.h"
#include "service/filt_expire.h"

namespace {

void check_state(FILT_STATE* pfilt) {
    SYS_ASSERT_TEXT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE,
                    "pfilt != NULL && pfilt->code == FILT_STATE_CODE");
    SYS_ASSERT(pfilt->access_fn != nullptr);
}

// The partition of a key a caller passed, or VESKLIB_PARTNO_INVALID for a null key or one out of range.
ULONG partno_of(FILT_STATE* pfilt, const VESK_OBJKEY* pkey) {
    if (pkey == nullptr || VESK_OBJKEY_IS_NULL(*pkey))
        return VESKLIB_PARTNO_INVALID;
    return Vesklib_key_partno(pkey, pfilt->ignore_key_appid != 0);
}

// A create or update: the object is built outside any store with the data copied in and goes to the master
// as an update carrying the object.
int put_obj(FILT_STATE* pfilt, UCHAR req_type, ULONG timeout, uintptr_t cookie, const void* data, ULONG len,
            const VESK_OBJKEY* pkey) {
    check_state(pfilt);
    const ULONG partno = partno_of(pfilt, pkey);
    // The store's timer wheel reaches 0x3FFFFF seconds: a timeout word below 0x400000 counts minutes, so
    // most of those would stop the store's consistency check.
    if (partno == VESKLIB_PARTNO_INVALID || timeout >= FILT_REQ_TIMEOUT_RESET ||
        STOR_TOUT_PARM_TO_SECS(timeout) > STOR_DEF_MAX_TIMEOUT)
        return -1;
    STOR_OBJDSC* pdsc = Stor_alloc_obj(pfilt->pstormgt, timeout, data, len, 0, 0, pkey, 0, 0);
    if (pdsc == nullptr)
        return -1;
    SYS_ASSERT(pdsc->code == STOR_OBJDSC_CODE && pdsc->phdr != nullptr);
    // The only reference: the partition layer's, given back by the request's done event.
    Stor_acquire_obj(pfilt->pstormgt, pdsc);
    STOR_OBJHDR& h = *pdsc->phdr;
    h.req_type = req_type;
    h.prop_len = 0;
    SYS_ASSERT(pdsc->obj_len >= sizeof(STOR_OBJHDR));
    int rc = pfilt->access_fn(pfilt->ppart, partno, 0, 1, 1, cookie, &h.part_hdr, pdsc->obj_len);
    SYS_ASSERT(rc == 1);
    return 1;
}

// A read or remove: a request descriptor carries the key to the master.
int key_request(FILT_STATE* pfilt, UCHAR req_type, UCHAR is_update, uintptr_t cookie,
                const VESK_OBJKEY* pkey) {
    const ULONG partno = partno_of(pfilt, pkey);
    if (partno == VESKLIB_PARTNO_INVALID)
        return -1;
    FILT_REQ* preq = Filt_alloc_req(pfilt, req_type, pkey);
    STOR_OBJHDR& h = preq->req_hdr.hdr;
    h.parent[0] = VESK_OBJKEY{};
    preq->ref_count += 1;
    int rc = pfilt->access_fn(pfilt->ppart, partno, 0, is_update, 0, cookie, &h.part_hdr, FILT_REQ_HDR_LEN);
    SYS_ASSERT(rc == 1);
    return 1;
}

} // namespace

int Filt_store_obj(FILT_STATE* pfilt, ULONG timeout, uintptr_t cookie, const void* data, ULONG len,
                   const VESK_OBJKEY* pkey) {
    return put_obj(pfilt, FILT_STORE_OBJ, timeout, cookie, data, len, pkey);
}

int Filt_update_obj(FILT_STATE* pfilt, uintptr_t cookie, const void* data, ULONG len,
                    const VESK_OBJKEY* pkey) {
    return put_obj(pfilt, FILT_UPDATE_OBJ, 0, cookie, data, len, pkey);
}

int Filt_read_obj(FILT_STATE* pfilt, uintptr_t cookie, const VESK_OBJKEY* pkey) {
    check_state(pfilt);
    return key_request(pfilt, FILT_READ_REQ, 0, cookie, pkey);
}

int Filt_remove_obj(FILT_STATE* pfilt, uintptr_t cookie, const VESK_OBJKEY* pkey) {
    check_state(pfilt);
    if (partno_of(pfilt, pkey) == VESKLIB_PARTNO_INVALID)
        return -1;
    // The object's dependents go first; reading its dependency record needs a waiter of this thread.
    FILT_REVENT ev{};
    Filt_revent_init(pfilt, &ev);
    Filt_expire_depend(pfilt, &ev, pkey);
    Filt_revent_release(pfilt, &ev);
    return key_request(pfilt, FILT_REMOVE_REQ, 1, cookie, pkey);
}

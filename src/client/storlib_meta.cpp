// storlib metadata: reading an object's 448-byte metadata record (request 31, the record then pulled like
// a read's data) and changing it (request 32, the record as the body).
#include <cstring>

#include "client/storlib_int.h"

namespace {

constexpr uint8_t kKeyFlagBit6 = 0x40; // keys of this form have no metadata of their own
constexpr ULONG kAppSpace7 = 0x70000000;

// Reply codes a metadata read maps; any other code of 0 or below is a protocol error of the server.
bool readmeta_failure_known(int32_t code) {
    switch (code) {
    case CLMSG_FAILED:
    case CLMSG_LOCKED:
    case CLMSG_NO_MEMORY:
    case CLMSG_NOT_FOUND:
    case CLMSG_NOT_READY:
    case CLMSG_TIMEOUT:
    case CLMSG_NOT_AUTHORIZED:
    case CLMSG_REMOTE_DENIED:
    case CLMSG_NO_REMOTE_STORE:
    case CLMSG_NO_LOCAL_NAME:
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" int Vesklib_read_metadata_ext(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie,
                                         uint32_t* plen, uint32_t options, uint32_t* pstatus,
                                         VESK_OBJKEY key) {
    VESKLIB_HDLREC* ph = nullptr;
    int rc = Vesklib_enter_hdl_key(hdl, &key, &ph);
    if (rc != 1)
        return rc;
    if (plen == nullptr || (lock_tkt != 0 && !Vesklib_tkt_valid(lock_tkt)) || (key.flags & kKeyFlagBit6))
        return VESKLIB_ERR_BAD_ARGS;
    const bool lock = options & VESKLIB_READMETA_LOCK;
    if (lock_tkt != 0 && !lock)
        return VESKLIB_ERR_BAD_ARGS;

    VESKLIB_REQ rq{};
    CLMSG_HDR& h = rq.hdr;
    Vesklib_init_req(&h, CLMSG_READMETA_REQ_MSG);
    ULONG bits = 0;
    ULONG sent_tkt = 0;
    if (lock) {
        bits |= 0x10;
        sent_tkt = lock_tkt != 0 ? Vesklib_tkt_for_lock(lock_tkt) : Vesklib_make_lock_tkt();
        if (lock_tkt == 0)
            bits |= 0x800;
    }
    if (options & VESKLIB_READMETA_OPT_10)
        bits |= 0x200;
    if (Vesklib_remote_access_bit(key.app_id))
        bits |= 0x40;
    ULONG auth = Vesklib_auth_get_tkt(key.app_id, ph);
    if ((key.app_id & MGTI_APPID_SPACE_MASK) == kAppSpace7) {
        key.app_id &= ~MGTI_APPID_SPACE_MASK;
        bits |= 0x8;
        auth = MGTI_MGT_AUTH_TKT;
    }
    h.param2 = bits;
    h.key = key;
    h.lock_tkt = sent_tkt;
    h.auth_tkt = auth;
    h.cookie = uint64_t(cookie);
    rq.has_key = true;
    rq.local_no_retry = true;
    rq.expected_reply = CLMSG_ACCESS_RPY_MSG;
    rc = Vesklib_req_run(ph, &rq);
    if (rc != 1)
        return rc;
    const CLMSG_HDR& r = rq.rpy;
    if (r.ret_code < 1 && !(lock && Vesklib_tkt_matches(sent_tkt, ULONG(r.ret_code)))) {
        *plen = 0;
        if (!readmeta_failure_known(r.ret_code))
            return Vesklib_req_protocol_error(ph, &r, "rmd 0", VESKLIB_ERR_OP_FAILED);
        Vesklib_req_finish(ph, &r);
        return Clmsg_map_ret_code(r.ret_code);
    }
    // The result before anything stays pending, so that an answer this read cannot receive is refused with
    // the connection closed, never left half-read.
    int result = r.ret_code;
    ULONG status = result == 5 ? 1 : 0;
    if (lock) {
        if (!Vesklib_tkt_matches(sent_tkt, r.lock_tkt))
            return Vesklib_req_protocol_error(ph, &r, "rmd 1", VESKLIB_ERR_OP_FAILED);
        if ((r.lock_tkt & 0x00FFFFFF) != (sent_tkt & 0x00FFFFFF) || r.lock_tkt != sent_tkt)
            Sys_trace(6, "Read metadata returns lock tkt = %x\n", r.lock_tkt);
        result = int(r.lock_tkt);
    } else if (result != 1) {
        return Vesklib_req_protocol_error(ph, &r, "rmd 2", VESKLIB_ERR_OP_FAILED);
    }
    if (r.data_len != 0) {
        *plen = r.data_len;
        Vesklib_req_keep_pending(ph, &h, &r);
        Sys_spin_guard g(&ph->slock);
        ph->read_recoverable = true;
    } else {
        *plen = 0;
        Vesklib_req_finish(ph, &r);
    }
    if (pstatus != nullptr)
        *pstatus = status;
    return result;
}

extern "C" int Vesklib_read_metadata(VESKLIB_HANDLE hdl, uint32_t lock_tkt, int lock, VESKLIB_COOKIE cookie,
                                     uint32_t* plen, VESK_OBJKEY key) {
    return Vesklib_read_metadata_ext(hdl, lock_tkt, cookie, plen, lock ? VESKLIB_READMETA_LOCK : 0, nullptr,
                                     key);
}

extern "C" int Vesklib_update_metadata_ext(VESKLIB_HANDLE hdl, uint32_t lock_tkt, int unlock,
                                           VESKLIB_COOKIE cookie, const VESK_OBJ_METADATA* pmetadata,
                                           uint32_t options, VESK_OBJKEY key, uint32_t* pstatus) {
    VESKLIB_HDLREC* ph = nullptr;
    int rc = Vesklib_enter_hdl_key(hdl, &key, &ph);
    if (rc != 1)
        return rc;
    if (pmetadata == nullptr || !Vesklib_index_specs_in_place(pmetadata))
        return VESKLIB_ERR_BAD_ARGS;
    if (lock_tkt != 0 && !Vesklib_tkt_valid(lock_tkt))
        return VESKLIB_ERR_BAD_ARGS;
    const bool with_timeout = options & VESKLIB_UPDATEMETA_TIMEOUT;
    if (with_timeout && !Vesklib_timeout_valid(pmetadata->timeout))
        return VESKLIB_ERR_BAD_ARGS;

    VESKLIB_REQ rq{};
    CLMSG_HDR& h = rq.hdr;
    Vesklib_init_req(&h, CLMSG_UPDATEMETA_REQ_MSG);
    if (with_timeout) {
        h.param1 |= 0x800000;
        h.ret_code = int32_t(pmetadata->timeout);
    }
    if (unlock)
        h.param1 |= 0x1000;
    h.lock_tkt = lock_tkt;
    h.key = key;
    h.auth_tkt = Vesklib_auth_get_tkt(key.app_id, ph);
    h.cookie = uint64_t(cookie);
    h.body_len = sizeof *pmetadata;
    Vesklib_req_add(&rq, pmetadata, sizeof *pmetadata);
    rq.has_key = true;
    rq.local_no_retry = true;
    rq.expected_reply = CLMSG_ACCESS_RPY_MSG;
    rc = Vesklib_req_run(ph, &rq);
    if (rc != 1)
        return rc;
    rc = Vesklib_req_finish_mapped(ph, &rq.rpy);
    if (rc == 1 && pstatus != nullptr)
        *pstatus = 0;
    return rc;
}

extern "C" int Vesklib_update_metadata(VESKLIB_HANDLE hdl, uint32_t lock_tkt, int unlock,
                                       VESKLIB_COOKIE cookie, const VESK_OBJ_METADATA* pmetadata,
                                       VESK_OBJKEY key) {
    return Vesklib_update_metadata_ext(hdl, lock_tkt, unlock, cookie, pmetadata, 0, key, nullptr);
}

// storlib reads and locks: the two-step read (request type 3, then pulling or flushing the data that
// waits on the handle's connection), locks (9), unlocks (10) and removes of locked objects (8), with the
// lock-ticket rules they share.
#include <cstring>

#include "client/storlib_int.h"

namespace {

constexpr ULONG kAppSpace7 = 0x70000000;
constexpr ULONG kTktCompMask = 0x00FFFFFF; // client id and request byte

// A read of an invocation's inline parameters is served from the process: the read becomes pending with
// their length and nothing is sent.
int read_inline_params(VESKLIB_HDLREC* ph, const VESK_OBJKEY& key, ULONG* plen) {
    Lock_enter(&ph->lock, -1);
    Sys_spin_guard g(&ph->slock);
    if (Vesklib_hdl_busy(ph)) {
        Lock_exit(&ph->lock);
        return VESKLIB_ERR_HANDLE_BUSY;
    }
    VESKLIB_INVDSC* pi = Vesklib_invdsc_params(key);
    if (pi == nullptr) {
        Lock_exit(&ph->lock);
        return VESKLIB_ERR_BAD_ARGS;
    }
    ph->busy = true;
    ph->read_key = key;
    ph->read_data_len = pi->params_data_len;
    ph->read_recoverable = false;
    *plen = pi->params_data_len;
    Lock_exit(&ph->lock);
    return 1;
}

// The bytes of the last pull of a read, where the library keeps something of them: key strings in the
// key-string cache, and an application's name from its application-name record.
void after_last_pull(const VESK_OBJKEY& key, const void* bytes, ULONG len) {
    if ((key.app_id & MGTI_APPID_SPACE_MASK) == 0x50000000) {
        Vesklib_ksdsc_setup(bytes, len, &key);
        return;
    }
    if (key.app_id != VESKLIB_APPID_APPNAME_RECORDS || len == 0)
        return;
    ULONG app = key.obj_id.u32_comp[0];
    if (app == MGTI_ALL_APP_IDS || Vesklib_adsc_lookup(app) != nullptr)
        return;
    uint32_t id = 0;
    const char* name = static_cast<const char*>(bytes);
    ULONG n = len;
    while (n > 0 && name[n - 1] == 0)
        --n; // a terminator is not part of the name
    // A name too long to convert is a mismatch, never a shortened name.
    if (n != 0 && Vesklib_convert_appname_to_app_id(name, n, &id) == 1 && id == app) {
        Vesklib_register_appname_int(name, n, &id);
        return;
    }
    Sys_trace(0, "VESK client lib: warning: registered appname %.*s does not match appid %d (%d)\n", int(n),
              name, int(app), int(len));
}

// The argument rules of a read. 1 or a negative error.
int check_read_args(ULONG lock_tkt, ULONG* plen, ULONG version_opt, const ULONG* pversion,
                    const VESK_OBJKEY& key2, ULONG extra_len, const void* extra_data, ULONG flags) {
    if (plen == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    if (lock_tkt != 0 && !Vesklib_tkt_valid(lock_tkt))
        return VESKLIB_ERR_BAD_ARGS;
    if (version_opt > 1 || (version_opt == 1 && pversion == nullptr))
        return VESKLIB_ERR_BAD_ARGS;
    if (extra_len != 0 && extra_data == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    if ((flags & 0x100) && VESK_OBJKEY_IS_NULL(key2))
        return VESKLIB_ERR_BAD_ARGS;
    if ((flags & 0x200) && extra_len == 0)
        return VESKLIB_ERR_BAD_ARGS;
    if (lock_tkt != 0 && !(flags & VESKLIB_READ_LOCK))
        return VESKLIB_ERR_BAD_ARGS;
    return 1;
}

// The read-through and remote-access bits the object's application asks for (or the caller forces with
// 0x20), added to *bits. 1 or -ERR_BAD_ARGS for a combination the server cannot serve.
int read_through_bits(const VESK_OBJKEY& key, ULONG flags, bool lock, ULONG* bits) {
    if (vesklib.check_read_through || (flags & 0x20)) {
        VESKLIB_ADSC* pa = Vesklib_adsc_lookup(key.app_id);
        if (pa != nullptr) {
            if (pa->read_through || (flags & 0x20)) {
                *bits |= 0x2;
                if (flags & 0x2)
                    *bits |= 0x20;
                if (!pa->bs_setting3 && !(flags & 0x20))
                    *bits |= 0x4;
            } else if (!pa->bs_setting3) {
                *bits |= 0x4;
            }
            if ((*bits & 0x2) && (*bits & 0x4) && lock)
                return VESKLIB_ERR_BAD_ARGS;
            if (pa->remote_access) {
                if (*bits & 0x2)
                    return VESKLIB_ERR_BAD_ARGS;
                *bits |= 0x40;
            }
        }
    }
    if ((flags & 0x2) && !(*bits & 0x20))
        return VESKLIB_ERR_BAD_ARGS;
    return 1;
}

// The option bits that map one to one from the caller's flags to the request's.
ULONG option_bits(ULONG flags) {
    static constexpr struct {
        ULONG flag, bit;
    } kMap[] = {{0x10, 0x200}, {0x40, 0x400}, {0x80, 0x1000}, {0x200, 0x8000}, {0x400, 0x10000}};
    ULONG bits = 0;
    for (const auto& m : kMap)
        if (flags & m.flag)
            bits |= m.bit;
    if ((flags & 0x80) && (flags & 0x100))
        bits |= 0x4000; // the second key travels with the request
    return bits;
}

// The lock ticket a locking read sends: a new one, or the caller's for a lock it already holds.
ULONG read_lock_tkt(ULONG lock_tkt, ULONG* bits) {
    *bits |= 0x10;
    if (lock_tkt != 0)
        return Vesklib_tkt_for_lock(lock_tkt);
    *bits |= 0x800;
    return Vesklib_make_lock_tkt();
}

// A refusal (ret_code below 1): the answers a read may receive map to their error, anything else is the
// server's fault and closes the connection.
int read_refused(VESKLIB_HDLREC* ph, const CLMSG_HDR& r, ULONG* plen) {
    int32_t code = r.ret_code;
    switch (code) {
    case CLMSG_FAILED:
    case CLMSG_LOCKED:
    case CLMSG_NO_MEMORY:
    case CLMSG_NOT_FOUND:
    case CLMSG_NOT_READY:
    case CLMSG_TIMEOUT:
    case CLMSG_READ_THROUGH:
    case CLMSG_NOT_AUTHORIZED:
    case CLMSG_REMOTE_DENIED:
    case CLMSG_NO_REMOTE_STORE:
    case CLMSG_NO_LOCAL_NAME:
    case CLMSG_NOT_IMPLEMENTED:
        break;
    case CLMSG_NOT_MASTER:
        // The partition moved away from the host asked (the partition map was behind): nothing to read
        // there, and the connection stays in step.
        *plen = 0;
        Vesklib_req_finish(ph, &r);
        return VESKLIB_ERR_OP_FAILED;
    default:
        Sys_trace(0, "Tr [stl-roo 0] %d\n", code);
        return Vesklib_req_protocol_error(ph, &r, "roo 1", VESKLIB_ERR_OP_FAILED);
    }
    *plen = 0;
    Vesklib_req_finish(ph, &r);
    return Clmsg_map_ret_code(code);
}

// The other forms of success (4, 5 and the result bits of param3) folded into the status word; only a
// caller that takes the status word can be told them, so without it they stay answers this read cannot
// receive.
int read_status(const VESKLIB_REQ& rq, ULONG flags, ULONG* status) {
    const CLMSG_HDR& r = rq.rpy;
    int result = r.ret_code;
    if (result == 5) {
        *status |= VESKLIB_READ_STATUS_RESULT5;
        result = 1;
    } else if (result == 4) {
        result = 1;
    }
    if ((flags & 0x200) && (r.param3 & 0x2)) {
        *status |= VESKLIB_READ_STATUS_PARAM3_BIT1;
        result = 1;
    }
    if (r.param3 & 0x1) {
        *status |= VESKLIB_READ_STATUS_PARAM3_BIT0;
        result = 1;
    }
    if (vesklib.is_remcli && r.param2 != rq.gwy_id_at_start)
        *status |= VESKLIB_READ_STATUS_GWY_CHANGED;
    return result;
}

// A successful answer. The result is worked out before deciding whether data stays pending, so that an
// answer this read cannot receive is refused with the connection closed, never left half-read.
int read_accepted(VESKLIB_HDLREC* ph, VESKLIB_REQ& rq, ULONG flags, bool lock, ULONG sent_tkt, ULONG* plen,
                  ULONG* pversion, ULONG* pstatus) {
    const CLMSG_HDR& r = rq.rpy;
    ULONG status = 0;
    int result = pstatus != nullptr ? read_status(rq, flags, &status) : r.ret_code;
    if (lock) {
        if (!Vesklib_tkt_matches(sent_tkt, r.lock_tkt)) {
            Sys_trace(0, "Tr [stl-roi 2] sent tkt %x granted %x\n", sent_tkt, r.lock_tkt);
            return Vesklib_req_protocol_error(ph, &r, "roi 3", VESKLIB_ERR_OP_FAILED);
        }
        if ((r.lock_tkt & kTktCompMask) != (sent_tkt & kTktCompMask) || r.lock_tkt != sent_tkt)
            Sys_trace(6, "Read obj ext opt returns lock tkt = %x\n", r.lock_tkt);
        result = int(r.lock_tkt);
    } else if (result != 1) {
        Sys_trace(0, "Tr [stl-roi 1] %x\n", unsigned(result));
        return Vesklib_req_protocol_error(ph, &r, "roi 1", VESKLIB_ERR_OP_FAILED);
    }
    if (r.data_len != 0) {
        *plen = r.data_len;
        Vesklib_req_keep_pending(ph, &rq.hdr, &r);
    } else {
        *plen = 0;
        Vesklib_req_finish(ph, &r);
    }
    if (pversion != nullptr)
        *pversion = r.param1;
    if (pstatus != nullptr)
        *pstatus = status;
    return result;
}

} // namespace

int Vesklib_read_obj_opt_int(VESKLIB_HANDLE hdl, ULONG lock_tkt, VESKLIB_COOKIE cookie, ULONG* plen,
                             ULONG version_opt, ULONG* pversion, VESK_OBJKEY key, VESK_OBJKEY key2,
                             ULONG extra_len, const void* extra_data, ULONG flags, ULONG* pstatus) {
    int rc = Vesklib_ensure_init();
    if (rc != 1)
        return rc;
    uint64_t t_start = Vesklib_stats_start();
    VESKLIB_HDLREC* ph = Vesklib_hdl_lookup(hdl);
    if (ph == nullptr)
        return VESKLIB_ERR_BAD_HANDLE;
    rc = Vesklib_check_key(&key);
    if (rc != 1)
        return rc;
    rc = check_read_args(lock_tkt, plen, version_opt, pversion, key2, extra_len, extra_data, flags);
    if (rc != 1)
        return rc;
    const bool lock = flags & VESKLIB_READ_LOCK;
    ULONG bits = version_opt == 1 ? 0x1 : 0;
    rc = read_through_bits(key, flags, lock, &bits);
    if (rc != 1)
        return rc;
    if (key.app_id == VESKLIB_APPID_INLINE_RESULTS)
        return read_inline_params(ph, key, plen);
    ULONG auth = Vesklib_auth_get_tkt(key.app_id, ph);
    if ((key.app_id & MGTI_APPID_SPACE_MASK) == kAppSpace7) {
        key.app_id &= ~MGTI_APPID_SPACE_MASK;
        bits |= 0x8;
        auth = MGTI_MGT_AUTH_TKT;
    }
    const ULONG sent_tkt = lock ? read_lock_tkt(lock_tkt, &bits) : 0;
    bits |= option_bits(flags);

    VESKLIB_REQ rq{};
    CLMSG_HDR& h = rq.hdr;
    Vesklib_init_req(&h, CLMSG_READ_REQ_MSG);
    if (version_opt == 1)
        h.param1 = *pversion;
    h.param2 = bits;
    h.param3 = extra_len;
    h.key = key;
    h.lock_tkt = sent_tkt;
    h.auth_tkt = auth;
    h.cookie = uint64_t(cookie);
    if (bits & 0x4000)
        Vesklib_req_add(&rq, &key2, sizeof key2);
    Vesklib_req_add(&rq, extra_data, extra_len);
    // The service reads exactly the body the header announces: the second key and the extra bytes.
    h.body_len = ((bits & 0x4000) ? ULONG(sizeof key2) : 0) + extra_len;
    rq.has_key = true;
    rq.local_no_retry = true;
    rq.expected_reply = CLMSG_ACCESS_RPY_MSG;

    rc = Vesklib_req_run(ph, &rq);
    if (rc == VESKLIB_ERR_TIMEOUT && vesklib.allow_stale_reads && version_opt == 1 && !lock) {
        *plen = 0;
        return 1;
    }
    if (rc != 1)
        return rc;
    const CLMSG_HDR& r = rq.rpy;
    Vesklib_stats_add(vesklib.is_remcli && r.param2 != rq.gwy_id_at_start ? VESKLIB_STATS_RD1
                                                                          : VESKLIB_STATS_RD0,
                      t_start, r.ret_code > 0 ? r.data_len : 0);
    if (r.ret_code < 1)
        return read_refused(ph, r, plen);
    return read_accepted(ph, rq, flags, lock, sent_tkt, plen, pversion, pstatus);
}

extern "C" int Vesklib_read_obj(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, uint32_t* plen, VESK_OBJKEY key) {
    VESK_OBJKEY none{};
    return Vesklib_read_obj_opt_int(hdl, 0, cookie, plen, 0, nullptr, key, none, 0, nullptr, 0, nullptr);
}

extern "C" int Vesklib_read_obj_opt(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, uint32_t* plen,
                                    uint32_t version_opt, uint32_t* pversion, VESK_OBJKEY key) {
    VESK_OBJKEY none{};
    return Vesklib_read_obj_opt_int(hdl, 0, cookie, plen, version_opt, pversion, key, none, 0, nullptr, 0,
                                    nullptr);
}

extern "C" int Vesklib_read_and_lock_obj(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie,
                                         uint32_t* plen, VESK_OBJKEY key) {
    VESK_OBJKEY none{};
    return Vesklib_read_obj_opt_int(hdl, lock_tkt, cookie, plen, 0, nullptr, key, none, 0, nullptr,
                                    VESKLIB_READ_LOCK, nullptr);
}

extern "C" int Vesklib_read_and_lock_obj_opt(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie,
                                             uint32_t* plen, uint32_t version_opt, uint32_t* pversion,
                                             VESK_OBJKEY key) {
    VESK_OBJKEY none{};
    return Vesklib_read_obj_opt_int(hdl, lock_tkt, cookie, plen, version_opt, pversion, key, none, 0, nullptr,
                                    VESKLIB_READ_LOCK, nullptr);
}

extern "C" int Vesklib_read_obj_ext_opt(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie,
                                        uint32_t* plen, uint32_t version_opt, uint32_t* pversion,
                                        VESK_OBJKEY key, uint32_t flags, uint32_t* pstatus) {
    VESK_OBJKEY none{};
    return Vesklib_read_obj_opt_int(hdl, lock_tkt, cookie, plen, version_opt, pversion, key, none, 0, nullptr,
                                    flags, pstatus);
}

extern "C" int Vesklib_read_ev_notif(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, uint32_t* plen,
                                     uint32_t extra_len, const void* extra_data, uint32_t flags,
                                     VESK_OBJKEY key, uint32_t* pstatus) {
    VESK_OBJKEY none{};
    return Vesklib_read_obj_opt_int(hdl, 0, cookie, plen, 0, nullptr, key, none, extra_len, extra_data, flags,
                                    pstatus);
}

// The read counterpart of the data-set put: the server interprets the second key and the extra bytes.
extern "C" int Vesklib_read_obj_cmap(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, uint32_t* plen,
                                     uint32_t extra_len, const void* extra_data, uint32_t flags,
                                     VESK_OBJKEY key, VESK_OBJKEY key2, uint32_t* pstatus) {
    return Vesklib_read_obj_opt_int(hdl, 0, cookie, plen, 0, nullptr, key, key2, extra_len, extra_data, flags,
                                    pstatus);
}

// ---------------------------------------------------------------------------------------------------------
// Pulling and flushing
// ---------------------------------------------------------------------------------------------------------

extern "C" int Vesklib_get_read_data(VESKLIB_HANDLE hdl, void* dst, uint32_t len) {
    VESKLIB_HDLREC* ph = nullptr;
    int rc = Vesklib_enter_hdl(hdl, &ph);
    if (rc != 1)
        return rc;
    if (dst == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    Lock_enter(&ph->lock, -1);
    if (!ph->busy || ph->read_data_len == 0) {
        Lock_exit(&ph->lock);
        return VESKLIB_ERR_NOT_READING;
    }
    if (len > ph->read_data_len) {
        Lock_exit(&ph->lock);
        return VESKLIB_ERR_BAD_ARGS;
    }
    if (len == 0) {
        Lock_exit(&ph->lock);
        return 1;
    }
    if (ph->read_from_cache) {
        // A key string served from the key-string cache: the whole string is copied, nothing is read.
        ULONG found = 0, found_len = 0;
        {
            Sys_spin_guard g(&vesklib.hash_slock);
            VESKLIB_KSDSC* pk = Vesklib_ksdsc_lookup(&ph->read_key);
            if (pk != nullptr) {
                found = 1;
                found_len = pk->len;
                if (pk->len == len)
                    std::memcpy(dst, Vesklib_ksdsc_str(pk), len);
            }
        }
        Vesklib_end_read(ph);
        Lock_exit(&ph->lock);
        if (found == 1 && found_len == len)
            return 1;
        Sys_trace(0, "Tr [stl-grd 0] %u %u %u\n", found, found_len, len);
        return VESKLIB_ERR_CANT_ACCESS;
    }
    if (ph->read_key.app_id == VESKLIB_APPID_INLINE_RESULTS) {
        VESKLIB_INVDSC* pi = Vesklib_invdsc_lookup(ph->read_key.obj_id.u32_comp[1]);
        int result = VESKLIB_ERR_BAD_ARGS;
        if (pi != nullptr && len == ph->read_data_len && len == pi->params_data_len &&
            pi->pparams_data != nullptr) {
            std::memcpy(dst, pi->pparams_data, len);
            result = 1;
        }
        Vesklib_end_read(ph);
        Lock_exit(&ph->lock);
        return result;
    }
    ULONG n = 0;
    rc = Vesklib_timed_conn_read(ph, dst, len, len, &n);
    if (rc != 1) {
        Vesklib_storhdl_comm_close_int(ph, false);
        Vesklib_end_read(ph);
        Lock_exit(&ph->lock);
        return rc == 0 ? VESKLIB_ERR_TIMEOUT : VESKLIB_ERR_CANT_ACCESS;
    }
    ULONG left;
    {
        Sys_spin_guard g(&ph->slock);
        ph->read_data_len -= len;
        left = ph->read_data_len;
    }
    if (left == 0) {
        ULONG gwy_id = ph->read_gwy_id;
        VESK_OBJKEY read_key = ph->read_key;
        Vesklib_end_read(ph);
        Vesklib_storhdl_comm_release_int(ph, gwy_id, false, 0);
        after_last_pull(read_key, dst, len);
    }
    Lock_exit(&ph->lock);
    return 1;
}

extern "C" int Vesklib_flush_read_data(VESKLIB_HANDLE hdl) {
    VESKLIB_HDLREC* ph = nullptr;
    int rc = Vesklib_enter_hdl(hdl, &ph);
    if (rc != 1)
        return rc;
    {
        // Data an asynchronous read left waiting is discarded here too, so that a caller that will not
        // fetch it gets its handle back; an operation that runs on the handle is left alone.
        Sys_spin_guard g(&ph->slock);
        if (!ph->busy && !ph->async_in_progress && ph->async_reading) {
            Vesklib_async_discard_pending(ph);
            return 1;
        }
    }
    Lock_enter(&ph->lock, -1);
    if (!ph->busy || ph->read_data_len == 0) {
        Lock_exit(&ph->lock);
        return VESKLIB_ERR_NOT_READING;
    }
    if (ph->read_key.app_id == VESKLIB_APPID_INLINE_RESULTS || ph->read_from_cache) {
        // Inline invocation parameters and cached key strings are served from the process: nothing of them
        // is on the connection.
        Vesklib_end_read(ph);
        Lock_exit(&ph->lock);
        return 1;
    }
    rc = Vesklib_timed_conn_flush(ph, ph->read_data_len);
    ULONG gwy_id = ph->read_gwy_id;
    Vesklib_end_read(ph);
    if (rc != 1) {
        Vesklib_storhdl_comm_close_int(ph, false);
        Lock_exit(&ph->lock);
        return rc == 0 ? VESKLIB_ERR_TIMEOUT : VESKLIB_ERR_CANT_ACCESS;
    }
    Vesklib_storhdl_comm_release_int(ph, gwy_id, false, 0);
    Lock_exit(&ph->lock);
    return 1;
}

// ---------------------------------------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------------------------------------

extern "C" int Vesklib_lock_obj(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie,
                                VESK_OBJKEY key) {
    VESKLIB_HDLREC* ph = nullptr;
    int rc = Vesklib_enter_hdl_key(hdl, &key, &ph);
    if (rc != 1)
        return rc;
    if (lock_tkt != 0 && !Vesklib_tkt_valid(lock_tkt))
        return VESKLIB_ERR_BAD_ARGS;
    VESKLIB_REQ rq{};
    Vesklib_init_req(&rq.hdr, CLMSG_LOCK_REQ_MSG);
    ULONG sent;
    if (lock_tkt == 0) {
        sent = Vesklib_make_lock_tkt();
        rq.hdr.param2 |= 0x800;
    } else {
        sent = Vesklib_tkt_for_lock(lock_tkt);
    }
    if (Vesklib_remote_access_bit(key.app_id))
        rq.hdr.param2 |= 0x40;
    rq.hdr.key = key;
    rq.hdr.lock_tkt = sent;
    rq.hdr.auth_tkt = Vesklib_auth_get_tkt(key.app_id, ph);
    rq.hdr.cookie = uint64_t(cookie);
    rq.has_key = true;
    rq.local_no_retry = true;
    rq.expected_reply = CLMSG_ACCESS_RPY_MSG;
    rc = Vesklib_req_run(ph, &rq);
    if (rc != 1)
        return rc;
    int32_t code = rq.rpy.ret_code;
    // A granted ticket may carry the partition layer's upper bits, so it can read as a negative number.
    if (code < 1 && !Vesklib_tkt_matches(sent, ULONG(code))) {
        switch (code) {
        case CLMSG_FAILED:
        case CLMSG_LOCKED:
        case CLMSG_NOT_FOUND:
        case CLMSG_NOT_READY:
        case CLMSG_TIMEOUT:
        case CLMSG_READ_THROUGH:
        case CLMSG_NOT_AUTHORIZED:
        case CLMSG_REMOTE_DENIED:
        case CLMSG_NO_REMOTE_STORE:
        case CLMSG_NO_LOCAL_NAME:
        case CLMSG_NOT_IMPLEMENTED:
            Vesklib_req_finish(ph, &rq.rpy);
            return Clmsg_map_ret_code(code);
        default:
            return Vesklib_req_protocol_error(ph, &rq.rpy, "lk 0", VESKLIB_ERR_OP_FAILED);
        }
    }
    ULONG granted = ULONG(code);
    if (!Vesklib_tkt_matches(sent, granted)) {
        Sys_trace(0, "Tr [stl-lk 1] sent tkt %x granted %x\n", sent, granted);
        return Vesklib_req_protocol_error(ph, &rq.rpy, "lk 2", VESKLIB_ERR_OP_FAILED);
    }
    if (granted != sent)
        Sys_trace(6, "Lock request returns lock tkt = %x\n", granted);
    Vesklib_req_finish(ph, &rq.rpy);
    return int(granted);
}

namespace {

// Unlock and remove-locked: both carry the caller's ticket as given and succeed with any positive result.
int ticket_request(VESKLIB_HANDLE hdl, ULONG msg_type, uint32_t lock_tkt, VESKLIB_COOKIE cookie,
                   VESK_OBJKEY key) {
    VESKLIB_HDLREC* ph = nullptr;
    int rc = Vesklib_enter_hdl_key(hdl, &key, &ph);
    if (rc != 1)
        return rc;
    if (!Vesklib_tkt_valid(lock_tkt))
        return VESKLIB_ERR_BAD_ARGS;
    VESKLIB_REQ rq{};
    Vesklib_init_req(&rq.hdr, msg_type);
    if (msg_type == CLMSG_REMOVE_LOCKED_REQ_MSG && Vesklib_write_through_bit(key.app_id))
        rq.hdr.param1 |= 0x20;
    rq.hdr.key = key;
    rq.hdr.lock_tkt = lock_tkt;
    rq.hdr.auth_tkt = Vesklib_auth_get_tkt(key.app_id, ph);
    rq.hdr.cookie = uint64_t(cookie);
    rq.has_key = true;
    rq.local_no_retry = true;
    rq.expected_reply = CLMSG_ACCESS_RPY_MSG;
    rc = Vesklib_req_run(ph, &rq);
    if (rc != 1)
        return rc;
    return Vesklib_req_finish_mapped(ph, &rq.rpy);
}

} // namespace

extern "C" int Vesklib_unlock_obj(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie,
                                  VESK_OBJKEY key) {
    return ticket_request(hdl, CLMSG_UNLOCK_REQ_MSG, lock_tkt, cookie, key);
}

extern "C" int Vesklib_remove_locked_obj(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESKLIB_COOKIE cookie,
                                         VESK_OBJKEY key) {
    return ticket_request(hdl, CLMSG_REMOVE_LOCKED_REQ_MSG, lock_tkt, cookie, key);
}

// ---------------------------------------------------------------------------------------------------------
// Merging per-application counts
// ---------------------------------------------------------------------------------------------------------

namespace {

constexpr unsigned kOriginAppct = 202;
constexpr ULONG kAppctGrow = 256;
constexpr int kMergeLockTries = 500;

} // namespace

extern "C" int Vesklib_merge_appct_result(VESKLIB_HANDLE hdl, const void* records, uint32_t count,
                                          VESK_OBJKEY results_key) {
    if (Vesklib_ensure_init() != 1 || Vesklib_hdl_lookup(hdl) == nullptr ||
        VESK_OBJKEY_IS_NULL(results_key) || count == 0 || records == nullptr) {
        Sys_trace(0, "Tr [stl-mar 0] %u\n", count);
        return -1;
    }
    int rc = Vesklib_store_obj(hdl, 0, records, count * sizeof(STOR_APPCT_DESCR), 0, results_key);
    if (rc == 1)
        return 1;
    if (rc != VESKLIB_ERR_OBJ_EXISTS) {
        Sys_trace(0, "Tr [stl-mar 1] %d\n", rc);
        return -1;
    }
    // Another merger may hold the object: wait for its lock a while.
    uint32_t len = 0;
    int tkt = VESKLIB_ERR_OBJ_LOCKED;
    for (int retries = 0;; ++retries) {
        tkt = Vesklib_read_and_lock_obj_opt(hdl, 0, 0, &len, 0, nullptr, results_key);
        if (tkt != VESKLIB_ERR_OBJ_LOCKED || retries == kMergeLockTries)
            break;
        Thread_sleep(10);
    }
    if (tkt >= VESKLIB_ERR_REMOTE_READ_FAILED && tkt <= VESKLIB_ERR_CANT_INIT) {
        Sys_trace(0, "Tr [stl-mar 2] %d\n", tkt);
        return -1;
    }
    auto unlock = [&](const char* site) {
        int u = Vesklib_unlock_obj(hdl, ULONG(tkt), 0, results_key);
        Sys_trace(0, site, u);
    };
    if (len % sizeof(STOR_APPCT_DESCR) != 0) {
        // Not an array of count records: leave the object as it is.
        Vesklib_flush_read_data(hdl);
        Sys_trace(0, "Tr [stl-mar 7] %u\n", len);
        unlock("Tr [stl-mar 7a] %d\n");
        return -1;
    }
    ULONG n = len / sizeof(STOR_APPCT_DESCR);
    ULONG cap = n != 0 ? n : kAppctGrow;
    auto* table = static_cast<STOR_APPCT_DESCR*>(Sys_malloc(cap * sizeof(STOR_APPCT_DESCR), kOriginAppct));
    if (table == nullptr) {
        Vesklib_flush_read_data(hdl);
        Sys_trace(0, "Tr [stl-mar 3] %d\n", -114);
        unlock("Tr [stl-mar 3a] %d\n");
        return -1;
    }
    if (len != 0) {
        rc = Vesklib_get_read_data(hdl, table, len);
        if (rc != 1) {
            Sys_free(table);
            Sys_trace(0, "Tr [stl-mar 4] %d\n", rc);
            unlock("Tr [stl-mar 4a] %d\n");
            return -1;
        }
    }
    const auto* in = static_cast<const uint8_t*>(records);
    for (uint32_t r = 0; r < count; ++r) {
        STOR_APPCT_DESCR rec;
        std::memcpy(&rec, in + r * sizeof rec, sizeof rec);
        STOR_APPCT_DESCR* have = nullptr;
        for (ULONG i = 0; i < n; ++i)
            if (table[i].app_id == rec.app_id) {
                have = &table[i];
                break;
            }
        if (have != nullptr) {
            if (rec.count == 0)
                continue;
            if (have->count != 0) {
                have->max_len = rec.max_len > have->max_len ? rec.max_len : have->max_len;
                have->min_len = rec.min_len < have->min_len ? rec.min_len : have->min_len;
            } else {
                have->max_len = rec.max_len;
                have->min_len = rec.min_len;
            }
            have->count += rec.count;
            have->total_bytes += rec.total_bytes;
            continue;
        }
        if (n == cap) {
            auto* grown = static_cast<STOR_APPCT_DESCR*>(
                Sys_realloc(table, (cap + kAppctGrow) * sizeof(STOR_APPCT_DESCR), kOriginAppct));
            if (grown == nullptr) {
                Sys_free(table);
                Sys_trace(0, "Tr [stl-mar 5] %d\n", -114);
                unlock("Tr [stl-mar 5a] %d\n");
                return -1;
            }
            table = grown;
            std::memset(table + cap, 0, kAppctGrow * sizeof(STOR_APPCT_DESCR));
            cap += kAppctGrow;
        }
        STOR_APPCT_DESCR& add = table[n++];
        std::memset(&add, 0, sizeof add);
        add.app_id = rec.app_id;
        add.count = rec.count;
        add.min_len = rec.min_len;
        add.max_len = rec.max_len;
        add.total_bytes = rec.total_bytes;
    }
    rc = Vesklib_update_locked_obj(hdl, ULONG(tkt), 1, 0, table, n * sizeof(STOR_APPCT_DESCR), results_key);
    Sys_free(table);
    if (rc != 1) {
        // The update did not release the lock: other mergers must not wait for it to time out.
        Sys_trace(0, "Tr [stl-mar 6] %d\n", rc);
        unlock("Tr [stl-mar 6a] %d\n");
        return -1;
    }
    return 1;
}

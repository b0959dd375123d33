// storlib asynchronous operations, the members: each starts the library, has its synchronous form check
// the arguments and build the request (taken before it is sent, Vesklib_req_capture), puts the caller's
// cookie in it, takes the handle, lays out the steps of its request and reply, and starts the first piece;
// the members served without a transfer (inline invocation results and parameters, cached key strings)
// complete at once. Fetching a read's data and cancelling an operation are here too.
#include <cstring>

#include "client/storlib_gwy.h"
#include "client/storlib_int.h"

namespace {

VESKLIB_ASYNC& st(VESKLIB_HDLREC* ph) {
    return ph->async_state;
}

// The handle's operation state, with its completion record made at the handle's first operation. Spin
// lock held.
VESKLIB_ASYNC& ready_st(VESKLIB_HDLREC* ph) {
    VESKLIB_ASYNC& as = st(ph);
    if (as.code != VESKLIB_ASYNC_CODE) {
        Comm_conn_ovdata_init(&vesklib.comm, &as.comm_ovdata, uintptr_t(ph));
        as.code = VESKLIB_ASYNC_CODE;
    }
    return as;
}

// Ends the read whose data waits on the handle: nothing is pending any more. Spin lock held.
void end_async_read(VESKLIB_HDLREC* ph) {
    ph->async_reading = false;
    ph->read_data_len = 0;
    ph->read_from_cache = false;
    std::memset(&ph->read_key, 0, sizeof ph->read_key);
    st(ph).cookie = 0;
}

void add_step(VESKLIB_HDLREC* ph, uint8_t type, const void* bufp, ULONG len) {
    VESKLIB_ASYNC& as = st(ph);
    if (len == 0 && type != XFR_CONNECT)
        return;
    SYS_ASSERT(as.nsteps < VESKLIB_MAX_XFRS);
    as.xfr[as.nsteps++] = VESKLIB_XFR{type, len, 0, const_cast<void*>(bufp)};
}

// A body piece of a built request: short pieces are copied into the handle (the building call's own
// pieces, such as an extended-data header or a second key, lived on its stack).
void add_piece(VESKLIB_HDLREC* ph, const void* bufp, ULONG len, ULONG i) {
    VESKLIB_ASYNC& as = st(ph);
    if (len != 0 && len <= VESKLIB_ASYNC_COPY_MAX) {
        SYS_ASSERT(i < sizeof as.piece_copy / sizeof as.piece_copy[0]);
        std::memcpy(as.piece_copy[i], bufp, len);
        bufp = as.piece_copy[i];
    }
    add_step(ph, XFR_WRITE_DATA, bufp, len);
}

// Steps 1 to 3 of every member: the library, the TLS refusal, the handle. 1 with *pph, or the refusal.
int enter_async(VESKLIB_HANDLE hdl, VESKLIB_HDLREC** pph) {
    int rc = Vesklib_ensure_init();
    if (rc != 1)
        return rc;
    // The asynchronous path moves bytes on plain connections only.
    if (vesklib.is_remcli && vesklib_rc_remdsc != nullptr && vesklib_rc_remdsc->use_ssl)
        return VESKLIB_ERR_NOT_IMPLEMENTED;
    *pph = Vesklib_hdl_lookup(hdl);
    return *pph == nullptr ? VESKLIB_ERR_BAD_HANDLE : 1;
}

// Takes the handle for an operation with the cookie: -103 when a synchronous request runs on it, it runs an
// operation, or a read's data is pending on it. The routing key goes to the handle of a remote client.
int take_handle(VESKLIB_HDLREC* ph, uint64_t cookie, const VESK_OBJKEY* route) {
    if (Lock_enter(&ph->lock, 0) != 1)
        return VESKLIB_ERR_HANDLE_BUSY;
    {
        Sys_spin_guard g(&ph->slock);
        if (Vesklib_hdl_busy(ph)) {
            Lock_exit(&ph->lock);
            return VESKLIB_ERR_HANDLE_BUSY;
        }
        ph->async_in_progress = true;
        VESKLIB_ASYNC& as = ready_st(ph);
        SYS_ASSERT(as.nsteps == 0 && !as.io_pending);
        as.cookie = cookie;
        as.ntries = 0;
        as.cur_step = 0;
        as.cancelled = as.gwy_changed = 0;
        as.ret = 0;
        as.len = as.tkt = as.ver = as.flgs = 0;
        as.count = 0;
        as.req_flags = 0;
        as.sent_tkt = 0;
        as.start_time = 0;
        if (vesklib.is_remcli) {
            ph->has_key = route != nullptr;
            if (route != nullptr)
                ph->route_key = *route;
        }
    }
    Lock_exit(&ph->lock);
    return 1;
}

// Gives the handle back after a start that could not get a connection.
void untake_handle(VESKLIB_HDLREC* ph) {
    Sys_spin_guard g(&ph->slock);
    VESKLIB_ASYNC& as = st(ph);
    ph->async_in_progress = false;
    as.cookie = 0;
    as.ntries = 0;
    as.nsteps = 0;
}

// Steps 9 and 10 of every member: the connection (or a queued wait for a gateway's slot), then the first
// piece; its completion runs now when it did not stay outstanding. 1, or -104 with the handle given back.
int start_operation(VESKLIB_HDLREC* ph) {
    VESKLIB_ASYNC& as = st(ph);
    if (ph->comm_hdl == NULL_COMM_HDL) {
        int rc = Vesklib_storhdl_comm_open_int(ph, false, VESKLIB_WTR_ASYNC);
        if (rc == 0)
            return 1; // waits at step 0 for a gateway connection slot
        if (rc != 1) {
            untake_handle(ph);
            return VESKLIB_ERR_CANT_CONNECT;
        }
    }
    as.cur_step = 1;
    int rc = Vesklib_start_write(ph);
    if (rc != 0)
        Vesklib_async_complete_now(ph, rc);
    return 1;
}

// The list every member begins with: the connection, then the request header.
void begin_steps(VESKLIB_HDLREC* ph) {
    VESKLIB_ASYNC& as = st(ph);
    as.nsteps = 0;
    add_step(ph, XFR_CONNECT, nullptr, 0);
    add_step(ph, XFR_WRITE_REQ, &as.msg_hdr, sizeof as.msg_hdr);
}

} // namespace

namespace {

// Has the synchronous form build the request into *rq. VESKLIB_REQ_CAPTURED when it did, else what the
// form returned before sending anything (a refusal, or 1 for a request it served itself).
template <class Build> int build_request(VESKLIB_REQ* rq, Build build) {
    Vesklib_req_capture(rq);
    int rc = build();
    Vesklib_req_capture(nullptr);
    return rc;
}

// The rest of every member once its request is built: the handle, the steps (header, body pieces, reply),
// the first piece.
int run_built(VESKLIB_HDLREC* ph, const VESKLIB_REQ& rq, uint8_t reply_step, ULONG req_flags,
              uint64_t cookie) {
    const VESK_OBJKEY* route = rq.route_set ? &rq.route_key : (rq.has_key ? &rq.hdr.key : nullptr);
    int rc = take_handle(ph, cookie, route);
    if (rc != 1)
        return rc;
    VESKLIB_ASYNC& as = st(ph);
    if (reply_step == XFR_READ_PUT_RPY || reply_step == XFR_READ_GET_RPY)
        as.start_time = Vesklib_stats_start();
    as.req_flags = req_flags;
    as.msg_hdr = rq.hdr;
    as.msg_hdr.cookie = cookie;
    as.sent_tkt = rq.hdr.lock_tkt;
    begin_steps(ph);
    for (int i = 0; i < rq.nparts; ++i)
        add_piece(ph, rq.part[i], rq.part_len[i], ULONG(i));
    add_step(ph, reply_step, &as.rpy_hdr, sizeof as.rpy_hdr);
    return start_operation(ph);
}

// A member that sends a request: the library and the handle, the request its synchronous form builds, then
// the steps and the first piece. served is what the member returns when the form served the call itself
// without sending (1 for a form that may, an error for one that must send).
template <class Build>
int run_member(VESKLIB_HANDLE hdl, uint8_t reply_step, ULONG req_flags, uint64_t cookie, Build build,
               int served = 1) {
    VESKLIB_HDLREC* ph = nullptr;
    int rc = enter_async(hdl, &ph);
    if (rc != 1)
        return rc;
    VESKLIB_REQ rq{};
    rc = build_request(&rq, build);
    if (rc == 1)
        return served;
    if (rc != VESKLIB_REQ_CAPTURED)
        return rc;
    return run_built(ph, rq, reply_step, req_flags, cookie);
}

// A read of inline invocation parameters: pending at once with their length, and reported at once.
int read_inline_async(VESKLIB_HDLREC* ph, const VESK_OBJKEY& key, uint64_t cookie) {
    ULONG len = 0;
    {
        Sys_spin_guard g(&ph->slock);
        if (Vesklib_hdl_busy(ph))
            return VESKLIB_ERR_HANDLE_BUSY;
        VESKLIB_INVDSC* pi = Vesklib_invdsc_params(key);
        if (pi == nullptr)
            return VESKLIB_ERR_BAD_ARGS;
        len = pi->params_data_len;
        ph->async_reading = true;
        ph->read_key = key;
        ph->read_data_len = len;
        ph->read_from_cache = false;
        ready_st(ph).cookie = cookie;
    }
    if (vesklib.async_cb != nullptr)
        vesklib.async_cb(ph->vesk_hdl, cookie, 1, len, 0, 0, 0);
    return 1;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The members
// ---------------------------------------------------------------------------------------------------------

extern "C" int Vesklib_put_obj_ext_opt_async(VESKLIB_HANDLE hdl, uint32_t lock_tkt, const void* data,
                                             uint32_t data_len, uint32_t flags, VESK_OBJKEY key,
                                             const void* params, const VESK_OBJ_METADATA* pmetadata,
                                             uint32_t version, uint64_t cookie) {
    // Inline invocation results are kept in the process (1, and no callback follows).
    return run_member(hdl, XFR_READ_PUT_RPY, flags, cookie, [&] {
        ULONG status = 0, ver = version;
        return Vesklib_put_obj_opt_int(hdl, lock_tkt, VESKLIB_COOKIE(cookie), data, data_len, 0, key, 0,
                                       flags, params, pmetadata, &status, &ver);
    });
}

extern "C" int Vesklib_read_obj_ext_opt_async(VESKLIB_HANDLE hdl, uint32_t lock_tkt, uint32_t version_opt,
                                              uint32_t version, VESK_OBJKEY key, VESK_OBJKEY key2,
                                              uint32_t extra_len, const void* extra_data, uint32_t flags,
                                              uint64_t cookie) {
    if (key.app_id == VESKLIB_APPID_INLINE_RESULTS) {
        VESKLIB_HDLREC* ph = nullptr;
        int rc = enter_async(hdl, &ph);
        return rc != 1 ? rc : read_inline_async(ph, key, cookie);
    }
    // A read the synchronous form answers without sending has nothing to report through the callback.
    return run_member(
        hdl, XFR_READ_GET_RPY, flags, cookie,
        [&] {
            ULONG len = 0, ver = version, status = 0;
            return Vesklib_read_obj_opt_int(hdl, lock_tkt, VESKLIB_COOKIE(cookie), &len, version_opt, &ver,
                                            key, key2, extra_len, extra_data, flags, &status);
        },
        VESKLIB_ERR_BAD_ARGS);
}

namespace {

// Data served from the process (a cached key string, inline invocation parameters): copied, the read ended,
// and the callback run now. 1, or -107 (key string) / -106 (parameters) with the read ended.
int data_from_process(VESKLIB_HDLREC* ph, void* dst, ULONG len, uint64_t cookie, bool cache) {
    bool ok = false;
    ULONG found = 0, found_len = 0;
    VESK_OBJKEY key;
    {
        Sys_spin_guard g(&ph->slock);
        key = ph->read_key;
    }
    if (cache) {
        Sys_spin_guard g(&vesklib.hash_slock);
        VESKLIB_KSDSC* pk = Vesklib_ksdsc_lookup(&key);
        if (pk != nullptr) {
            found = 1;
            found_len = pk->len;
            if (pk->len == len) {
                std::memcpy(dst, Vesklib_ksdsc_str(pk), len);
                ok = true;
            }
        }
    } else {
        VESKLIB_INVDSC* pi = Vesklib_invdsc_lookup(key.obj_id.u32_comp[1]);
        if (pi != nullptr && pi->pparams_data != nullptr && len == pi->params_data_len) {
            std::memcpy(dst, pi->pparams_data, len);
            ok = true;
        }
    }
    {
        Sys_spin_guard g(&ph->slock);
        ph->async_in_progress = false;
        end_async_read(ph);
    }
    if (!ok) {
        if (cache) {
            Sys_trace(0, "Tr [stl-grd 0] %u %u %u\n", found, found_len, len);
            return VESKLIB_ERR_CANT_ACCESS;
        }
        return VESKLIB_ERR_BAD_ARGS;
    }
    if (vesklib.async_cb != nullptr)
        vesklib.async_cb(ph->vesk_hdl, cookie, 1, 0, 0, 0, 0);
    return 1;
}

} // namespace

extern "C" int Vesklib_get_read_data_async(VESKLIB_HANDLE hdl, void* dst, uint64_t cookie, uint32_t len) {
    VESKLIB_HDLREC* ph = nullptr;
    int rc = enter_async(hdl, &ph);
    if (rc != 1)
        return rc;
    if (dst == nullptr || len == 0)
        return VESKLIB_ERR_BAD_ARGS;
    if (Lock_enter(&ph->lock, 0) != 1)
        return VESKLIB_ERR_HANDLE_BUSY;
    bool cache, inline_params;
    {
        Sys_spin_guard g(&ph->slock);
        int refuse = 0;
        if (ph->busy || ph->async_in_progress)
            refuse = VESKLIB_ERR_HANDLE_BUSY;
        else if (!ph->async_reading || ph->read_data_len == 0)
            refuse = VESKLIB_ERR_NOT_READING;
        else if (cookie != st(ph).cookie)
            refuse = VESKLIB_ERR_OP_FAILED;
        else if (len > ph->read_data_len)
            refuse = VESKLIB_ERR_BAD_ARGS;
        if (refuse != 0) {
            Lock_exit(&ph->lock);
            return refuse;
        }
        ph->async_in_progress = true;
        cache = ph->read_from_cache;
        inline_params = ph->read_key.app_id == VESKLIB_APPID_INLINE_RESULTS;
    }
    Lock_exit(&ph->lock);
    if (cache || inline_params)
        return data_from_process(ph, dst, len, cookie, cache);
    VESKLIB_ASYNC& as = st(ph);
    as.nsteps = 0;
    as.ntries = 0;
    as.cancelled = as.gwy_changed = 0;
    as.count = 0;
    add_step(ph, XFR_READ_DATA, dst, len);
    as.cur_step = 0;
    rc = Vesklib_start_read(ph);
    if (rc != 0)
        Vesklib_async_complete_now(ph, rc);
    return 1;
}

extern "C" int Vesklib_remove_obj_ext_async(VESKLIB_HANDLE hdl, uint32_t lock_tkt, uint32_t options,
                                            uint32_t param2, VESK_OBJKEY key, uint64_t cookie) {
    return run_member(hdl, XFR_READ_REM_RPY, 0, cookie, [&] {
        return lock_tkt != 0 ? Vesklib_remove_locked_obj(hdl, lock_tkt, VESKLIB_COOKIE(cookie), key)
                             : Vesklib_remove_obj_ext(hdl, options, param2, VESKLIB_COOKIE(cookie), key);
    });
}

extern "C" int Vesklib_lock_obj_async(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESK_OBJKEY key,
                                      uint64_t cookie) {
    return run_member(hdl, XFR_READ_LOCK_RPY, 0, cookie,
                      [&] { return Vesklib_lock_obj(hdl, lock_tkt, VESKLIB_COOKIE(cookie), key); });
}

extern "C" int Vesklib_unlock_obj_async(VESKLIB_HANDLE hdl, uint32_t lock_tkt, VESK_OBJKEY key,
                                        uint64_t cookie) {
    return run_member(hdl, XFR_READ_UNLK_RPY, 0, cookie,
                      [&] { return Vesklib_unlock_obj(hdl, lock_tkt, VESKLIB_COOKIE(cookie), key); });
}

extern "C" int Vesklib_invoke_async(VESKLIB_HANDLE hdl, VESK_INDEX_HDR* req, uint32_t req_len,
                                    uint64_t cookie) {
    return run_member(hdl, XFR_READ_INVOKE_RPY, 0, cookie, [&] {
        uint32_t reply_len = 0;
        return Vesklib_invoke(hdl, cookie, req, req_len, &reply_len);
    });
}

extern "C" int Vesklib_update_metadata_ext_async(VESKLIB_HANDLE hdl, uint32_t lock_tkt, int unlock,
                                                 const VESK_OBJ_METADATA* pmetadata, uint32_t options,
                                                 VESK_OBJKEY key, uint64_t cookie) {
    return run_member(hdl, XFR_READ_UPDMETA_RPY, 0, cookie, [&] {
        uint32_t status = 0;
        return Vesklib_update_metadata_ext(hdl, lock_tkt, unlock, VESKLIB_COOKIE(cookie), pmetadata, options,
                                           key, &status);
    });
}

extern "C" int Vesklib_read_metadata_ext_async(VESKLIB_HANDLE hdl, uint32_t lock_tkt, uint32_t options,
                                               VESK_OBJKEY key, uint64_t cookie) {
    return run_member(hdl, XFR_READ_RDMETA_RPY, options, cookie, [&] {
        uint32_t len = 0, status = 0;
        return Vesklib_read_metadata_ext(hdl, lock_tkt, VESKLIB_COOKIE(cookie), &len, options, &status, key);
    });
}

// ---------------------------------------------------------------------------------------------------------
// Cancelling
// ---------------------------------------------------------------------------------------------------------

void Vesklib_async_discard_pending(VESKLIB_HDLREC* ph) {
    // Data on the connection is not read: the connection goes, and the next request opens a new one.
    if (!ph->read_from_cache && ph->read_key.app_id != VESKLIB_APPID_INLINE_RESULTS)
        Vesklib_storhdl_comm_close_int(ph, false);
    end_async_read(ph);
}

extern "C" int Vesklib_cancel_async(VESKLIB_HANDLE hdl, uint64_t cookie) {
    VESKLIB_HDLREC* ph = nullptr;
    int rc = enter_async(hdl, &ph);
    if (rc != 1)
        return rc;
    bool kick = false;
    {
        Sys_spin_guard g(&ph->slock);
        VESKLIB_ASYNC& as = st(ph);
        if (ph->async_in_progress) {
            if (as.cookie != cookie)
                return VESKLIB_ERR_OP_FAILED;
            as.cancelled = 1;
            kick = true;
        } else if (ph->async_reading) {
            if (as.cookie != cookie)
                return VESKLIB_ERR_OP_FAILED;
            Vesklib_async_discard_pending(ph);
            return VESKLIB_ERR_DATA_CANCELLED;
        } else {
            return VESKLIB_ERR_BAD_HANDLE;
        }
    }
    // An operation waiting for its piece or for a gateway slot ends now rather than at its next completion.
    if (kick)
        Vesklib_async_kick(ph);
    return 1;
}

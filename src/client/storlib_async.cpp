// storlib asynchronous operations: an object operation started on a handle returns at once and its
// outcome reaches the process's completion callback with the caller's cookie. Each member sends the request
// of its synchronous form; the request and the reply become a list of transfer steps kept in the handle,
// which the completion routine advances piece by piece as the handle's connection takes or gives bytes
// (non-blocking pieces on the connection, their completions reported by the slot's I/O waiter thread,
// storlib_iowait.cpp), retrying the whole list after a broken connection, fetching a changed gateway list on
// the same connection, and reporting once at the end. No operation has a thread of its own.
#include <cstring>

#include "client/storlib_gwy.h"
#include "client/storlib_int.h"

namespace {

constexpr ULONG kMaxInlineDepth = 4; // completions run inside a callback's start on one thread at most

// Completion routines running on this thread (a callback that starts an operation that completes at once
// nests one deeper); past kMaxInlineDepth the completion goes to the slot's I/O waiter instead.
thread_local ULONG t_cb_depth = 0;

// What processing a step's completion leads to.
enum class StepEnd {
    kWait,   // another piece is outstanding, or the handle waits for a gateway connection slot
    kDone,   // the step is done: go to the next one
    kFailed, // the step failed: retry the whole list when tries are left
    kStop,   // the operation ends now with its results, and its connection is closed (no retry)
};

VESKLIB_ASYNC& st(VESKLIB_HDLREC* ph) {
    return ph->async_state;
}

VESKLIB_XFR& cur(VESKLIB_HDLREC* ph) {
    return st(ph).xfr[st(ph).cur_step];
}

bool cancelled(VESKLIB_HDLREC* ph) {
    Sys_spin_guard g(&ph->slock);
    SYS_ASSERT(ph->async_in_progress);
    return st(ph).cancelled;
}

void add_step(VESKLIB_HDLREC* ph, uint8_t type, void* bufp, ULONG len) {
    VESKLIB_ASYNC& as = st(ph);
    SYS_ASSERT(as.nsteps < VESKLIB_MAX_XFRS);
    as.xfr[as.nsteps++] = VESKLIB_XFR{type, len, 0, bufp};
}

bool is_write(uint8_t t) {
    return t == XFR_WRITE_REQ || t == XFR_WRITE_DATA;
}

bool is_read(uint8_t t) {
    return t >= XFR_MIN_READ_OP && t <= XFR_MAX_READ_OP;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Step I/O
// ---------------------------------------------------------------------------------------------------------

namespace {

// Starts or continues the pieces of the current step. 1 all its bytes moved at once (the last piece's count
// not yet added), 0 a piece is outstanding, -1 failed or cancelled.
int start_io(VESKLIB_HDLREC* ph, bool write) {
    VESKLIB_ASYNC& as = st(ph);
    SYS_ASSERT(as.code == VESKLIB_ASYNC_CODE && as.cur_step < as.nsteps);
    VESKLIB_XFR& x = cur(ph);
    SYS_ASSERT(write ? is_write(x.xfr_type) : is_read(x.xfr_type));
    SYS_ASSERT(x.len > 0 && x.bufp != nullptr && !as.comm_ovdata.started);
    if (x.offset == x.len)
        return 1;
    for (;;) {
        COMM_HDL conn;
        {
            Sys_spin_guard g(&ph->slock);
            if (as.cancelled)
                return -1;
            SYS_ASSERT(!as.io_pending && ph->comm_hdl != NULL_COMM_HDL);
            as.io_pending = true;
            conn = ph->comm_hdl;
        }
        ULONG piece = x.len - x.offset;
        if (piece > COMM_MAX_STREAM_XFRLEN)
            piece = COMM_MAX_STREAM_XFRLEN;
        auto* p = static_cast<uint8_t*>(x.bufp) + x.offset;
        int rc = write ? Comm_conn_start_send(&vesklib.comm, conn, &as.comm_ovdata, p, piece)
                       : Comm_conn_start_recv(&vesklib.comm, conn, &as.comm_ovdata, p, piece);
        if (rc == 0) {
            Vesklib_add_active_io(ph);
            return 0;
        }
        ULONG count = 0;
        if (rc == 1)
            rc = Comm_await_io_result(&vesklib.comm, conn, &as.comm_ovdata, &count, FALSE);
        {
            Sys_spin_guard g(&ph->slock);
            as.io_pending = false;
            if (as.cancelled)
                return -1;
        }
        if (rc != 1 || (!write && count == 0)) // a receive of 0 bytes: the peer closed the connection
            return -1;
        SYS_ASSERT(count != 0 && count <= piece && x.offset + count <= x.len);
        as.count = int32_t(count);
        if (x.offset + count == x.len)
            return 1;
        x.offset += count;
    }
}

// Adds the completed piece to the current step and moves its remaining pieces. kDone when all its bytes
// are in, kWait when a piece is outstanding, kFailed.
StepEnd finish_pieces(VESKLIB_HDLREC* ph, bool write) {
    VESKLIB_ASYNC& as = st(ph);
    VESKLIB_XFR& x = cur(ph);
    SYS_ASSERT(as.count >= 0 && x.offset + ULONG(as.count) <= x.len);
    x.offset += ULONG(as.count);
    as.count = 0;
    while (x.offset < x.len) {
        int rc = start_io(ph, write);
        if (rc == 0)
            return StepEnd::kWait;
        if (rc != 1)
            return StepEnd::kFailed;
        x.offset += ULONG(as.count);
        as.count = 0;
    }
    return StepEnd::kDone;
}

} // namespace

int Vesklib_start_write(VESKLIB_HDLREC* ph) {
    return start_io(ph, true);
}

int Vesklib_start_read(VESKLIB_HDLREC* ph) {
    return start_io(ph, false);
}

// ---------------------------------------------------------------------------------------------------------
// Replies
// ---------------------------------------------------------------------------------------------------------

namespace {

void record_pending_read(VESKLIB_HDLREC* ph, const VESK_OBJKEY& key, const CLMSG_HDR& r) {
    Sys_spin_guard g(&ph->slock);
    ph->async_reading = true;
    ph->read_key = key;
    ph->read_data_len = r.data_len;
    ph->read_gwy_id = r.param2;
    ph->read_recoverable = false;
    ph->read_from_cache = false;
}

bool read_pending(VESKLIB_HDLREC* ph) {
    Sys_spin_guard g(&ph->slock);
    return ph->async_reading;
}

void clear_pending_read(VESKLIB_HDLREC* ph) {
    Sys_spin_guard g(&ph->slock);
    ph->async_reading = false;
    ph->read_data_len = 0;
    ph->read_recoverable = false;
    ph->read_from_cache = false;
    std::memset(&ph->read_key, 0, sizeof ph->read_key);
}

// Appends the steps that fetch a remote client's gateway list on the operation's connection.
void append_gateway_steps(VESKLIB_HDLREC* ph) {
    if (!vesklib.is_remcli)
        return;
    VESKLIB_ASYNC& as = st(ph);
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    SYS_ASSERT(pd != nullptr);
    Vesklib_init_req(&as.gwy_hdr, CLMSG_REPL_GWY_REQ_MSG);
    as.gwy_hdr.param1 = pd->addr_choice;
    as.gwy_hdr.param2 = 0;
    add_step(ph, XFR_WRITE_REQ, &as.gwy_hdr, sizeof as.gwy_hdr);
    add_step(ph, XFR_READ_GWY_RPY, &as.rpy_hdr, sizeof as.rpy_hdr);
}

// The outcome of the operation's reply: its results into the state, a read that became pending, and the
// list refresh a changed gateway-list id asks for. A reply the request cannot receive ends the operation
// with -115 and its connection closed (the server is out of step; the application's threads go on).
StepEnd take_reply(VESKLIB_HDLREC* ph, uint8_t type) {
    VESKLIB_ASYNC& as = st(ph);
    const CLMSG_HDR& req = as.msg_hdr;
    const CLMSG_HDR& r = as.rpy_hdr;
    const VESKLIB_ASYNC_REPLY in{type,      &req, as.req_flags, as.sent_tkt, &r, bool(vesklib.is_remcli),
                                 ph->gwy_id};
    const VESKLIB_ASYNC_OUTCOME o = Vesklib_async_reply_outcome(in);
    as.ret = o.ret;
    as.len = o.len;
    as.tkt = o.tkt;
    as.ver = o.ver;
    as.flgs = o.flgs;
    as.gwy_changed = o.gwy_changed;
    if (!o.ok) {
        if (type == XFR_READ_PUT_RPY && r.ret_code <= 0)
            Sys_trace(0, "Tr [stl-hpr 0] %d\n", r.ret_code);
        Sys_trace(0, "Tr [stl-acb 1] unexpected reply result %d to request %u\n", r.ret_code, req.msg_type);
        return StepEnd::kStop;
    }
    if (type == XFR_READ_PUT_RPY)
        Vesklib_stats_add(as.gwy_changed ? VESKLIB_STATS_PUT1 : VESKLIB_STATS_PUT0, as.start_time,
                          req.body_len);
    else if (type == XFR_READ_GET_RPY)
        Vesklib_stats_add(as.gwy_changed ? VESKLIB_STATS_RD1 : VESKLIB_STATS_RD0, as.start_time,
                          o.data ? r.data_len : 0);
    if (o.data)
        record_pending_read(ph, o.read_key, r);
    else if (as.gwy_changed)
        append_gateway_steps(ph);
    return StepEnd::kDone;
}

StepEnd take_gateway_reply(VESKLIB_HDLREC* ph) {
    VESKLIB_ASYNC& as = st(ph);
    const CLMSG_HDR& r = as.rpy_hdr;
    if (r.code != CLMSG_HDR_CODE || r.msg_type != CLMSG_REPL_GWY_RPY_MSG ||
        r.param1 > MGTI_DEF_MAX_REM_GATEWAYS)
        return StepEnd::kStop;
    const ULONG n = r.param1;
    Sys_trace(6, "Reply from gwy req with %d gateways\n", int(n));
    if (n == 0)
        return StepEnd::kDone;
    auto* list = static_cast<CLMSG_GINFO*>(Sys_malloc(n * sizeof(CLMSG_GINFO), VESKLIB_ORIGIN_GWY_LIST));
    if (list == nullptr)
        return StepEnd::kStop;
    for (ULONG i = 0; i < n; ++i)
        list[i].code = list[i].host = list[i].port = 0;
    as.pgwy_list = list;
    add_step(ph, XFR_READ_GWY_DATA, list, n * ULONG(sizeof(CLMSG_GINFO)));
    return StepEnd::kDone;
}

void free_gateway_list(VESKLIB_HDLREC* ph) {
    if (st(ph).pgwy_list == nullptr)
        return;
    Sys_free(st(ph).pgwy_list);
    st(ph).pgwy_list = nullptr;
}

StepEnd take_gateway_data(VESKLIB_HDLREC* ph) {
    VESKLIB_ASYNC& as = st(ph);
    const CLMSG_HDR& r = as.rpy_hdr;
    Sys_trace(6, "received gateways with op_ret %d\n", 1);
    SYS_ASSERT(r.param1 >= 1 && r.param1 <= MGTI_DEF_MAX_REM_GATEWAYS);
    if (vesklib_rc_remdsc != nullptr)
        Vesklib_update_gwy_list(vesklib_rc_remdsc, as.pgwy_list, r.param1, ph->gwy_index, r.param2,
                                r.reserved4);
    free_gateway_list(ph);
    return StepEnd::kDone;
}

// The data of a pending read is in the caller's buffer. The read is over: the rest of its data, when the
// caller took less, is not on the connection's way any more only once the connection is gone.
StepEnd take_read_data(VESKLIB_HDLREC* ph) {
    ULONG pending, seen;
    {
        Sys_spin_guard g(&ph->slock);
        pending = ph->read_data_len;
        seen = ph->read_gwy_id;
    }
    const bool rest = cur(ph).len < pending;
    clear_pending_read(ph);
    if (rest)
        return StepEnd::kStop;
    if (vesklib.is_remcli && seen != ph->gwy_id)
        append_gateway_steps(ph);
    return StepEnd::kDone;
}

// A reply or data step failed. A failed gateway-list refresh leaves the operation's results as they are,
// and a failed data fetch is not tried again; other steps retry the whole list.
StepEnd read_failed(VESKLIB_HDLREC* ph, uint8_t type) {
    VESKLIB_ASYNC& as = st(ph);
    if (type == XFR_READ_GWY_DATA)
        free_gateway_list(ph);
    if (type == XFR_READ_GWY_RPY || type == XFR_READ_GWY_DATA)
        return StepEnd::kStop;
    as.ret = VESKLIB_ERR_CANT_ACCESS;
    if (type == XFR_READ_DATA) {
        clear_pending_read(ph);
        return StepEnd::kStop;
    }
    return StepEnd::kFailed;
}

// Processes the completion (op_ret) of the current step by its type.
StepEnd process_step(VESKLIB_HDLREC* ph, int op_ret) {
    VESKLIB_ASYNC& as = st(ph);
    const uint8_t type = cur(ph).xfr_type;
    switch (type) {
    case XFR_CONNECT: {
        if (op_ret != 1 && ph->comm_hdl != NULL_COMM_HDL) {
            as.ret = VESKLIB_ERR_CANT_CONNECT;
            return StepEnd::kFailed;
        }
        if (ph->comm_hdl != NULL_COMM_HDL)
            return StepEnd::kDone;
        int rc = Vesklib_storhdl_comm_open_int(ph, false, VESKLIB_WTR_ASYNC);
        if (rc == 0)
            return StepEnd::kWait;
        if (rc == 1)
            return StepEnd::kDone;
        as.ret = VESKLIB_ERR_CANT_CONNECT;
        return StepEnd::kFailed;
    }
    case XFR_WRITE_REQ:
    case XFR_WRITE_DATA:
        if (op_ret != 1) {
            as.ret = VESKLIB_ERR_CANT_ACCESS;
            return StepEnd::kFailed;
        }
        return finish_pieces(ph, true);
    default:
        break;
    }
    StepEnd e = op_ret == 1 ? finish_pieces(ph, false) : StepEnd::kFailed;
    if (e == StepEnd::kWait)
        return e;
    if (e == StepEnd::kFailed)
        return read_failed(ph, type);
    switch (type) {
    case XFR_READ_DATA:
        return take_read_data(ph);
    case XFR_READ_GWY_RPY:
        return take_gateway_reply(ph);
    case XFR_READ_GWY_DATA:
        return take_gateway_data(ph);
    default:
        return take_reply(ph, type);
    }
}

// Starts the I/O of the current step: 0 outstanding (or waiting for a slot), else the op_ret to process.
int start_step(VESKLIB_HDLREC* ph) {
    const uint8_t type = cur(ph).xfr_type;
    if (type == XFR_CONNECT)
        return 1; // the connection is opened when the step is processed
    if (is_write(type))
        return Vesklib_start_write(ph);
    if (is_read(type))
        return Vesklib_start_read(ph);
    Sys_trace(0, "Tr [stl-acb 0] %d %d\n", int(st(ph).cur_step), int(type));
    SYS_ASSERT(false);
    return -1;
}

// Whether the list may be tried again after a failed step; resets it for the next try.
bool retry(VESKLIB_HDLREC* ph) {
    VESKLIB_ASYNC& as = st(ph);
    if (as.cancelled || as.ntries >= vesklib.max_req_tries)
        return false;
    Sys_trace(6, "Async_cb will retry after error; ntries %d of %d\n", int(as.ntries),
              int(vesklib.max_req_tries));
    Vesklib_storhdl_comm_close_int(ph, false);
    for (ULONG i = 0; i <= as.cur_step && i < as.nsteps; ++i)
        as.xfr[i].offset = 0;
    as.ntries++;
    as.cur_step = 0;
    return true;
}

// Ends the operation: frees its state and calls the application's callback with its results. keep_conn:
// the operation completed on a connection that may serve again (kept for a read's data, else given back);
// otherwise the connection is closed and nothing stays pending on it.
int finish(VESKLIB_HDLREC* ph, bool keep_conn) {
    VESKLIB_ASYNC& as = st(ph);
    as.cur_step = as.nsteps;
    free_gateway_list(ph);
    bool was_cancelled;
    {
        Sys_spin_guard g(&ph->slock);
        was_cancelled = as.cancelled;
    }
    if (was_cancelled || !keep_conn) {
        Sys_trace(6, "Async_cb will terminate due to error or cancelled\n");
        clear_pending_read(ph);
        Vesklib_storhdl_comm_close_int(ph, false);
    }
    const bool data = read_pending(ph);
    if (!was_cancelled && keep_conn && !data)
        Vesklib_storhdl_comm_release_int(ph, ph->gwy_id, false, as.rpy_hdr.reserved4);
    const uint64_t cookie = as.cookie;
    const int32_t ret = was_cancelled ? VESKLIB_ERR_CANCELLED : as.ret;
    const ULONG len = as.len, tkt = as.tkt, ver = as.ver, flgs = as.flgs;
    {
        Sys_spin_guard g(&ph->slock);
        ph->async_in_progress = false;
        as.ntries = as.nsteps = 0;
        as.gwy_changed = as.cancelled = 0;
        if (!data)
            as.cookie = 0;
    }
    Sys_trace(6, "Async_cb calls user with hdl %d cookie %lld ret %d len %d tkt %x ver %d flgs %d\n",
              int(ph->vesk_hdl), (long long)cookie, ret, int(len), tkt, int(ver), int(flgs));
    VESKLIB_ASYNC_CB cb = vesklib.async_cb;
    if (cb != nullptr)
        cb(ph->vesk_hdl, cookie, ret, len, tkt, ver, flgs); // what it returns does not matter
    return 1;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The completion routine
// ---------------------------------------------------------------------------------------------------------

int Vesklib_comm_async_cb(VESKLIB_HDLREC* ph, int op_ret) {
    VESKLIB_ASYNC& as = st(ph);
    SYS_ASSERT(as.code == VESKLIB_ASYNC_CODE && (op_ret == 1 || op_ret == -1) && as.cur_step < as.nsteps);
    Sys_trace(6, "Async_cb start for hdl %d op_ret %d count %d step %d type %d\n", int(ph->vesk_hdl), op_ret,
              int(as.count), int(as.cur_step), int(cur(ph).xfr_type));
    struct Depth {
        Depth() { ++t_cb_depth; }
        ~Depth() { --t_cb_depth; }
    } depth;
    for (;;) {
        if (cancelled(ph))
            return finish(ph, false);
        StepEnd e = process_step(ph, op_ret);
        if (e == StepEnd::kWait)
            return 1;
        {
            Sys_spin_guard g(&ph->slock);
            SYS_ASSERT(ph->async_in_progress && !as.io_pending);
        }
        if (cancelled(ph) || e == StepEnd::kStop)
            return finish(ph, false);
        if (e == StepEnd::kFailed) {
            if (!retry(ph))
                return finish(ph, false);
        } else {
            as.cur_step++;
            Sys_trace(6, "Increment step to %d with type %d\n", int(as.cur_step),
                      as.cur_step < as.nsteps ? int(cur(ph).xfr_type) : 0);
            if (as.cur_step == as.nsteps)
                return finish(ph, true);
        }
        if (cancelled(ph))
            return finish(ph, false);
        op_ret = start_step(ph);
        if (op_ret == 0)
            return 1;
    }
}

// The first piece of an operation did not stay outstanding: its completion runs now on the starting thread,
// unless this thread is already deep in completions (a callback that starts operations that complete at
// once), in which case the slot's I/O waiter runs it.
void Vesklib_async_complete_now(VESKLIB_HDLREC* ph, int op_ret) {
    if (t_cb_depth >= kMaxInlineDepth)
        Vesklib_post_completion(ph, op_ret);
    else
        Vesklib_comm_async_cb(ph, op_ret);
}

ULONG Vesklib_async_depth() {
    return t_cb_depth;
}

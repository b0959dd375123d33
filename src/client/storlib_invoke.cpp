// storlib invocations: queries, counts and parallel method invocations sent with Vesklib_invoke (request
// 29, reply 30, the reply data then pulled like a read's), and the invocation work the server delivers on
// the event connection: each invocation event becomes an invocation descriptor handed to the registered
// callback or to a built-in handler (store test, store clear, per-application counts), whose keys the
// callee pulls and whose end is reported with Vesklib_complete_invoke (33 or 40).
#include <cstring>

#include "client/query.h"
#include "client/storlib_int.h"

namespace {

constexpr ULONG kIndexHdrLen = sizeof(VESK_INDEX_HDR);
constexpr ULONG kOneKeyReqLen = kIndexHdrLen + sizeof(VESK_OBJKEY);
constexpr ULONG kKeyLen = sizeof(VESK_OBJKEY);
constexpr unsigned kOriginInlineParams = 307;
constexpr unsigned kOriginHandlerBlock = 308;
constexpr unsigned kOriginAppct = 309;
constexpr ULONG kMaxInlineParams = VESKLIB_MAX_DATA_LEN;   // parameters behind an invocation record
constexpr ULONG kMaxEventKeys = VESKLIB_MAX_DATA_LEN / 40; // keys behind an invocation record
constexpr ULONG kMaxAppctBytes = 64u << 20;                // a host's per-application count records
constexpr int32_t CLMSG_INV_TOO_MANY = -3;

// Invocation statuses reported with the next poll.
enum : int { kInvAccepted = 4, kInvNoCallback = 5, kInvCallbackMinus3 = 6, kInvDropped = 7 };

bool system_app_for_ticket(ULONG app) {
    return app == MGTI_APPID_SYSTEM_BACKREST || app == MGTI_APPID_SYSTEM_CLEAR ||
           app == MGTI_APPID_INVOKE_ONCE;
}

ULONG params_len_of(const VESK_INDEX_HDR* q) {
    ULONG len;
    std::memcpy(&len, reinterpret_cast<const uint8_t*>(&q->params_key) + VESK_PARAMS_LEN_OFFSET, sizeof len);
    return len;
}

const void* params_addr_of(const VESK_INDEX_HDR* q) {
    const void* p;
    std::memcpy(&p, reinterpret_cast<const uint8_t*>(&q->params_key) + VESK_PARAMS_ADDR_OFFSET, sizeof p);
    return p;
}

// The checks of a request's selection and operation. 1 when it may be sent, else the result.
int check_invoke_request(const VESK_INDEX_HDR* q, ULONG req_len) {
    const ULONG op = q->reserved, app = q->app_id;
    if (q->immediate_params > VESKLIB_PARAMS_KEY_IS_POINTER)
        return VESKLIB_ERR_BAD_ARGS;
    switch (op) {
    case VESKLIB_INDEX_OP_QUERY:
    case VESKLIB_INDEX_OP_COUNT:
        if (!(app == VESKLIB_APPID_APPNAME_RECORDS || app <= MGTI_MAX_APP_ID || app == MGTI_ALL_APP_IDS) ||
            q->reserved1 > VESKLIB_QUERY_USE_QUERY_SPEC ||
            q->immediate_params == VESKLIB_PARAMS_KEY_IS_POINTER)
            return VESKLIB_ERR_BAD_ARGS;
        break;
    case VESKLIB_INDEX_OP_INVOKE:
        if (!(app == MGTI_APPID_INVOKE_ONCE || app <= MGTI_APPID_TEST || app == MGTI_ALL_APP_IDS ||
              app == MGTI_APPID_SYSTEM_CLEAR || (app & MGTI_APPID_SPACE_MASK) == 0xD0000000u) ||
            q->reserved1 > VESKLIB_QUERY_USE_QUERY_SPEC)
            return VESKLIB_ERR_BAD_ARGS;
        break;
    case VESKLIB_INDEX_OP_INVOKE_ONE_KEY: {
        if (req_len != kOneKeyReqLen || app > MGTI_MAX_APP_ID || q->num_index != 1)
            return VESKLIB_ERR_BAD_ARGS;
        VESK_OBJKEY k;
        std::memcpy(&k, reinterpret_cast<const uint8_t*>(q) + kIndexHdrLen, sizeof k);
        if (VESK_OBJKEY_IS_NULL(k))
            return VESKLIB_ERR_BAD_KEY;
        if (k.app_id != app)
            return VESKLIB_ERR_BAD_ARGS;
        break;
    }
    default:
        return VESKLIB_ERR_BAD_ARGS;
    }
    if (op != VESKLIB_INDEX_OP_INVOKE_ONE_KEY) {
        if (q->reserved1 == VESKLIB_QUERY_USE_QUERY_SPEC) {
            if (req_len != kIndexHdrLen + q->num_index)
                return VESKLIB_ERR_BAD_ARGS;
            if (!Query_is_blob_valid(0, reinterpret_cast<const uint8_t*>(q) + kIndexHdrLen, q->num_index))
                return VESKLIB_ERR_BAD_PROPERTIES;
        } else {
            if (q->num_index > VESKLIB_DEF_MAX_INDEX || req_len != kIndexHdrLen + 40 * q->num_index)
                return VESKLIB_ERR_BAD_ARGS;
            const auto* specs = reinterpret_cast<const uint8_t*>(q) + kIndexHdrLen;
            for (ULONG i = 0; i < q->num_index; ++i) {
                VESK_INDEX_SPEC sp;
                std::memcpy(&sp, specs + i * sizeof sp, sizeof sp);
                if (sp.index > 7)
                    return VESKLIB_ERR_BAD_ARGS;
            }
        }
    }
    if (op == VESKLIB_INDEX_OP_INVOKE || op == VESKLIB_INDEX_OP_INVOKE_ONE_KEY) {
        if (q->invoke_op == 0)
            return VESKLIB_ERR_BAD_ARGS;
        if (q->immediate_params == VESKLIB_PARAMS_KEY_IS_POINTER) {
            const ULONG plen = params_len_of(q);
            if ((plen == 0) != (params_addr_of(q) == nullptr))
                return VESKLIB_ERR_BAD_ARGS;
            if (op == VESKLIB_INDEX_OP_INVOKE && plen > VESKLIB_MAX_INLINE_PARAMS_LEN)
                return VESKLIB_ERR_BAD_ARGS;
        }
    }
    return 1;
}

// An invocation reply's result: the request's own table, then the result-code table (a code neither
// names is a failed operation).
int invoke_result(int32_t code) {
    if (code >= 1)
        return 1;
    if (code == CLMSG_FAILED || code == CLMSG_INV_TOO_MANY)
        return VESKLIB_ERR_OP_FAILED;
    int m = Clmsg_map_ret_code(code);
    return m == 0 ? VESKLIB_ERR_OP_FAILED : m;
}

} // namespace

extern "C" int Vesklib_invoke(VESKLIB_HANDLE hdl, uint64_t cookie, VESK_INDEX_HDR* req, uint32_t req_len,
                              uint32_t* preply_len) {
    VESKLIB_HDLREC* ph = nullptr;
    int rc = Vesklib_enter_hdl(hdl, &ph);
    if (rc != 1)
        return rc;
    if (req == nullptr || req_len < kIndexHdrLen || preply_len == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    rc = check_invoke_request(req, req_len);
    if (rc != 1)
        return rc;
    const ULONG op = req->reserved;
    const bool invocation = op == VESKLIB_INDEX_OP_INVOKE || op == VESKLIB_INDEX_OP_INVOKE_ONE_KEY;
    const ULONG plen = req->immediate_params == VESKLIB_PARAMS_KEY_IS_POINTER ? params_len_of(req) : 0;
    const ULONG hdr_part = op == VESKLIB_INDEX_OP_INVOKE_ONE_KEY ? kIndexHdrLen : req_len;
    const ULONG tkt_app = system_app_for_ticket(req->event_app_id) ? req->event_app_id : req->app_id;

    VESKLIB_REQ rq{};
    CLMSG_HDR& h = rq.hdr;
    Vesklib_init_req(&h, CLMSG_INVOKE_REQ_MSG);
    h.param1 = tkt_app;
    h.param3 = plen;
    h.body_len = h.data_len = hdr_part + plen;
    h.auth_tkt = Vesklib_auth_get_tkt(tkt_app, ph);
    h.cookie = cookie;
    if (op == VESKLIB_INDEX_OP_INVOKE_ONE_KEY) {
        std::memcpy(&h.key, reinterpret_cast<const uint8_t*>(req) + kIndexHdrLen, sizeof h.key);
        rq.has_key = true; // the gateway of the key's partition
    }
    Vesklib_req_add(&rq, req, hdr_part);
    if (plen != 0)
        Vesklib_req_add(&rq, params_addr_of(req), plen);
    rq.expected_reply = CLMSG_INVOKE_RPY_MSG;
    // An invocation is bounded by its own time limit in the server; a listing waits as long as it needs.
    rq.untimed_reply = invocation || ph->untimed_reply;
    rc = Vesklib_req_run(ph, &rq);
    if (rc != 1)
        return rc;
    const CLMSG_HDR& r = rq.rpy;
    if (r.ret_code >= 1 && r.data_len != 0) {
        *preply_len = r.data_len;
        Vesklib_req_keep_pending(ph, &h, &r);
    } else {
        *preply_len = 0;
        Vesklib_req_finish(ph, &r);
    }
    return invoke_result(r.ret_code);
}

// ---------------------------------------------------------------------------------------------------------
// Keys of a delivered invocation
// ---------------------------------------------------------------------------------------------------------

namespace {

// The first steps of every call about a delivered invocation: the library started, the context's
// descriptor in use. 1 with *ppi, the start-up failure, or -106.
int enter_invocation(ULONG context, VESKLIB_INVDSC** ppi) {
    int rc = Vesklib_ensure_init();
    if (rc != 1)
        return rc;
    VESKLIB_INVDSC* pi = Vesklib_invdsc_lookup(context);
    *ppi = pi != nullptr && pi->in_use ? pi : nullptr;
    return *ppi != nullptr ? 1 : VESKLIB_ERR_BAD_ARGS;
}

// A failed read of the event connection ends every key of the invocation.
int keys_failed(VESKLIB_INVDSC* pi, int rc) {
    Vesklib_event_conn_close(pi->pstorhdl);
    pi->keys_done = true;
    return rc == 0 ? VESKLIB_ERR_TIMEOUT : VESKLIB_ERR_CANT_ACCESS;
}

// Sets handler_done or complete_done; the second of the two frees the descriptor.
void invdsc_done(VESKLIB_INVDSC* pi, bool handler) {
    bool free_now;
    {
        Sys_spin_guard g(&vesklib.invdsc_slock);
        (handler ? pi->handler_done : pi->complete_done) = true;
        free_now = pi->handler_done && pi->complete_done;
    }
    if (free_now)
        Vesklib_invdsc_free(pi);
}

} // namespace

extern "C" int Vesklib_get_invoke_keys(uint32_t context, void* buffer, uint32_t nkeys) {
    VESKLIB_INVDSC* pi = nullptr;
    int rc = enter_invocation(context, &pi);
    if (rc != 1)
        return rc;
    if (pi->keys_done || nkeys == 0)
        return 1;
    if (buffer == nullptr || nkeys > pi->num_keys - pi->nkeys_read)
        return VESKLIB_ERR_BAD_ARGS;
    VESKLIB_HDLREC* evh = pi->pstorhdl;
    if (evh == nullptr || evh->comm_hdl == NULL_COMM_HDL)
        return VESKLIB_ERR_CANT_CONNECT;
    ULONG n = 0;
    rc = Vesklib_timed_conn_read(evh, buffer, nkeys * kKeyLen, nkeys * kKeyLen, &n);
    if (rc != 1)
        return keys_failed(pi, rc);
    pi->nkeys_read += nkeys;
    if (pi->nkeys_read == pi->num_keys)
        pi->keys_done = true;
    return 1;
}

extern "C" int Vesklib_flush_invoke_keys(uint32_t context) {
    VESKLIB_INVDSC* pi = nullptr;
    int rc = enter_invocation(context, &pi);
    if (rc != 1)
        return rc;
    if (pi->num_keys == 0 || pi->keys_done) {
        pi->keys_done = true;
        return 1;
    }
    VESKLIB_HDLREC* evh = pi->pstorhdl;
    if (evh == nullptr || evh->comm_hdl == NULL_COMM_HDL)
        return VESKLIB_ERR_CANT_CONNECT;
    rc = Vesklib_timed_conn_flush(evh, (pi->num_keys - pi->nkeys_read) * kKeyLen);
    if (rc != 1)
        return keys_failed(pi, rc);
    pi->keys_done = true;
    return 1;
}

extern "C" int Vesklib_flush_invoke(uint32_t context) {
    VESKLIB_INVDSC* pi = nullptr;
    int rc = enter_invocation(context, &pi);
    if (rc != 1)
        return rc;
    Vesklib_invdsc_free(pi);
    return 1;
}

// ---------------------------------------------------------------------------------------------------------
// Completing an invocation
// ---------------------------------------------------------------------------------------------------------

extern "C" int Vesklib_complete_invoke(VESKLIB_HANDLE hdl, uint32_t context, uint32_t successes,
                                       uint32_t failures) {
    VESKLIB_HDLREC* ph = nullptr;
    int rc = Vesklib_enter_hdl(hdl, &ph);
    if (rc != 1)
        return rc;
    VESKLIB_INVDSC* pi = Vesklib_invdsc_lookup(context);
    if (pi == nullptr || !pi->in_use)
        return VESKLIB_ERR_BAD_ARGS;
    const bool one_key = pi->exp_code == 6;
    // Results stored inline travel with a single-key completion only.
    if (!one_key && pi->results_data_len != 0)
        return VESKLIB_ERR_BAD_ARGS;
    STOR_INVCON& ic = pi->invcon;
    if (ic.report_counts) {
        ic.num_successful = successes;
        ic.num_failed = failures;
    } else if (successes == 0 && failures == 1) {
        ic.num_failed += ic.num_successful;
        ic.num_successful = 0;
    }
    VESKLIB_REQ rq{};
    CLMSG_HDR& h = rq.hdr;
    Vesklib_init_req(&h, one_key ? CLMSG_SMIDONE_REQ_MSG : CLMSG_INVDONE_REQ_MSG);
    h.param2 = vesklib.server_epoch;
    h.key = ic.results_key;
    h.body_len = h.data_len = STOR_INVCON_SIZE + pi->results_data_len;
    Vesklib_req_add(&rq, &ic, STOR_INVCON_SIZE);
    if (pi->results_data_len != 0)
        Vesklib_req_add(&rq, pi->presults_data, pi->results_data_len);
    rq.route_set = true;
    if (one_key) {
        rq.route_key.app_id = VESKLIB_APPID_INLINE_RESULTS;
        rq.route_key.obj_id.u32_comp[0] = ic.route_word;
    } else {
        rq.route_key = ic.results_key;
        rq.route_set = !VESK_OBJKEY_IS_NULL(ic.results_key);
    }
    rq.expected_reply = one_key ? CLMSG_SMIDONE_RPY_MSG : CLMSG_INVDONE_RPY_MSG;
    rc = Vesklib_req_run(ph, &rq);
    if (rc != 1)
        return rc;
    Vesklib_req_finish(ph, &rq.rpy);
    const int32_t code = rq.rpy.ret_code;
    if (code == CLMSG_FAILED)
        return VESKLIB_ERR_OP_FAILED; // the descriptor stays for the caller's Vesklib_flush_invoke
    invdsc_done(pi, false);
    return invoke_result(code);
}

// ---------------------------------------------------------------------------------------------------------
// Delivery on the event connection
// ---------------------------------------------------------------------------------------------------------

namespace {

// Reads len bytes of an invocation from the event connection, without a timer: the server sends them
// with the event.
bool event_read(VESKLIB_HDLREC* evh, void* buf, ULONG len) {
    ULONG n = 0;
    return len == 0 || Comm_conn_read(&vesklib.comm, evh->comm_hdl, buf, len, len, &n) == 1;
}

bool event_discard(VESKLIB_HDLREC* evh, uint64_t len) {
    while (len != 0) {
        const ULONG piece = len > VESKLIB_MAX_DATA_LEN ? VESKLIB_MAX_DATA_LEN : ULONG(len);
        if (Comm_conn_flush(&vesklib.comm, evh->comm_hdl, piece) != 1)
            return false;
        len -= piece;
    }
    return true;
}

// A failed read of the event connection: traced, the connection closed, the descriptor freed.
int delivery_failed(VESKLIB_HDLREC* evh, VESKLIB_INVDSC* pi, int site) {
    Sys_trace(0, "VESK client lib: event handling cannot access the store for read (%d %d).\n", site, -1);
    Vesklib_event_conn_close(evh);
    if (pi != nullptr)
        Vesklib_invdsc_free(pi);
    return -1;
}

bool builtin_operation(const VESKLIB_INVOKE_PARAMS& p) {
    return p.app_id == MGTI_APPID_TEST ||
           (p.app_id == MGTI_APPID_INVOKE_ONCE &&
            (p.invoke_op == VESKLIB_SYSOP_STORE_CLEAR || p.invoke_op == VESKLIB_SYSOP_APP_COUNTS ||
             p.invoke_op == VESKLIB_SYSOP_MERGE_APP_COUNTS));
}

// The parameters handed to the callee, from the invocation record.
VESKLIB_INVOKE_PARAMS build_params(const VESKLIB_INVDSC* pi, ULONG kind) {
    const STOR_INVCON& ic = pi->invcon;
    const VESK_INDEX_HDR& q = ic.req_hdr;
    VESKLIB_INVOKE_PARAMS p{};
    p.app_id = q.app_id;
    p.invoke_op = q.invoke_op;
    p.merge_op = q.merge_op;
    p.num_keys = ic.num_keys;
    p.context = pi->context;
    p.timeout_s = q.timeout_s;
    p.event_app_id = q.event_app_id;
    p.params_key = q.params_key;
    p.results_key = ic.results_key;
    p.exceptions_key = ic.exceptions_key;
    p.immediate_params = q.immediate_params;
    if (pi->params_data_len != 0) {
        std::memset(&p.params_key, 0, sizeof p.params_key);
        p.params_key.app_id = VESKLIB_APPID_INLINE_RESULTS;
        p.params_key.obj_id.u32_comp[0] = MGTI_OBJID_INLINE_PARAMS;
        p.params_key.obj_id.u32_comp[1] = pi->context;
    }
    if (kind == 4) {
        p.merge_request = VESKLIB_INV_REQ_EVAL;
        p.req_mode = q.mode_ext == 1 ? 2 : q.mode;
    } else if (kind == 5) {
        p.merge_request = VESKLIB_INV_REQ_MERGE;
    } else {
        p.merge_request = VESKLIB_INV_REQ_EVAL_ONE_KEY;
        p.req_mode = q.mode_ext == 2 ? 3 : 0;
        std::memset(&p.results_key, 0, sizeof p.results_key);
        p.results_key.app_id = VESKLIB_APPID_INLINE_RESULTS;
        p.results_key.obj_id.u32_comp[0] = MGTI_OBJID_INLINE_RESULTS;
        p.results_key.obj_id.u32_comp[1] = pi->context;
    }
    return p;
}

// Completes an invocation that no handler can take, reporting every object failed.
void complete_as_failed(ULONG context, ULONG num_keys) {
    VESKLIB_HANDLE h = Vesklib_open_int();
    if (h == VESKLIB_NULL_HANDLE)
        return;
    int rc = Vesklib_complete_invoke(h, context, 0, num_keys);
    if (rc != 1)
        Sys_trace(0, "Tr [stl-ah 4] %d\n", rc);
    Vesklib_close_int(h);
}

// Hands a built-in invocation to a handler thread of its own, with the parameters and all its keys. The
// event thread is done with the descriptor before the thread starts: the handler may complete and free it
// at once.
void start_builtin(VESKLIB_INVDSC* pi, const VESKLIB_INVOKE_PARAMS& p) {
    const size_t len = sizeof p + size_t(p.num_keys) * kKeyLen;
    auto* block = static_cast<uint8_t*>(Sys_malloc(len, kOriginHandlerBlock));
    bool keys_in = false;
    if (block != nullptr) {
        std::memcpy(block, &p, sizeof p);
        // Without all its keys the handler cannot run (they are gone with the connection).
        keys_in = Vesklib_get_invoke_keys(p.context, block + sizeof p, p.num_keys) == 1;
    } else {
        Vesklib_flush_invoke_keys(p.context);
    }
    pi->keys_done = true;
    invdsc_done(pi, true);
    if (keys_in && Thread_fork(Vesklib_PMI_handler, block) != NULLTHREADID)
        return;
    Sys_free(block);
    complete_as_failed(p.context, p.num_keys);
}

int run_callback(const VESKLIB_INVOKE_PARAMS& params, const uint8_t* guid, ULONG cb_type, void (*cb)()) {
    VESKLIB_INVOKE_PARAMS p = params;
    if (cb == nullptr)
        return kInvNoCallback;
    const int r = cb_type == VESKLIB_CB_TYPE_INVOKE_EXT
                      ? reinterpret_cast<VESKLIB_INVOKE_EXT_CB>(cb)(guid, &p)
                      : reinterpret_cast<VESKLIB_INVOKE_CB>(cb)(&p);
    return r == 3 ? kInvAccepted : r == -2 ? kInvNoCallback : r == -3 ? kInvCallbackMinus3 : kInvDropped;
}

// The record's own checks: its code, the application it names, and the keys its kind carries.
bool invcon_valid(const STOR_INVCON& ic, const CLMSG_HDR& r, ULONG kind) {
    const VESK_INDEX_HDR& q = ic.req_hdr;
    if (ic.code != STOR_INVCON_CODE || ic.num_keys > kMaxEventKeys)
        return false;
    if (!(r.param3 == q.app_id || q.invgrid_id != 0 || r.param3 == MGTI_APPID_SYSTEM_BACKREST ||
          r.param3 == MGTI_APPID_SYSTEM_CLEAR))
        return false;
    if (kind == 4)
        return ic.num_keys > 0 || q.app_id == MGTI_APPID_INVOKE_ONCE;
    if (kind == 5)
        return ic.num_keys == 0;
    return ic.num_keys == 1;
}

} // namespace

int Vesklib_deliver_invocation(VESKLIB_HDLREC* evh, const CLMSG_HDR& r, ULONG inv_cb_type, void (*inv_cb)(),
                               bool* refused_series) {
    const ULONG kind = r.key2.app_id;
    const bool has_guid = r.aux_key.flags == 1;
    const uint8_t* guid = has_guid ? r.aux_key.obj_id.u8_comp : nullptr;
    if (r.data_len < STOR_INVCON_SIZE || r.data_len - STOR_INVCON_SIZE > kMaxInlineParams)
        return delivery_failed(evh, nullptr, 1);
    const ULONG params_len = r.data_len - STOR_INVCON_SIZE;

    // Without a login, a free descriptor or memory for its parameters the invocation is consumed and
    // dropped (abort descriptor).
    VESKLIB_INVDSC abort_dsc{};
    VESKLIB_INVDSC* pi = nullptr;
    if (!Vesklib_event_login_ok(r.param3, r.auth_tkt, guid, has_guid ? r.aux_key.app_id : 0)) {
        if (!*refused_series)
            Sys_trace(
                0,
                "VESK client lib: Warning: event handling is not authorized for invocations on app id %d.\n",
                int(r.param3));
    } else if ((pi = Vesklib_invdsc_get()) == nullptr) {
        Sys_trace(
            0, "VESK client lib: Warning: event handling reports too many method invocations in process; new "
               "invocations will be ignored.\n");
    } else {
        pi->exp_code = kind;
        if (params_len != 0) {
            pi->pparams_data = Sys_malloc(params_len, kOriginInlineParams);
            if (pi->pparams_data == nullptr) {
                Sys_trace(0, "Tr [stl-ah 0] %u\n", params_len);
                Vesklib_invdsc_free(pi);
                pi = nullptr;
            } else {
                pi->params_data_len = params_len;
            }
        }
    }
    *refused_series = false;
    VESKLIB_INVDSC* d = pi != nullptr ? pi : &abort_dsc;
    if (!event_read(evh, &d->invcon, STOR_INVCON_SIZE))
        return delivery_failed(evh, pi, 1);
    if (!invcon_valid(d->invcon, r, kind)) {
        // A record that breaks its own rules puts the connection out of step: closed like a failed read.
        Sys_trace(0, "Tr [stl-ah 5] %x %u %u\n", d->invcon.code, d->invcon.num_keys, r.param3);
        return delivery_failed(evh, pi, 1);
    }
    if (pi == nullptr) {
        if (!event_discard(evh, params_len + uint64_t(d->invcon.num_keys) * kKeyLen))
            return delivery_failed(evh, nullptr, 2);
        return kInvDropped;
    }
    pi->num_keys = pi->invcon.num_keys;
    if (params_len != 0 && (pi->invcon.req_hdr.immediate_params != VESKLIB_PARAMS_KEY_IS_POINTER ||
                            !event_read(evh, pi->pparams_data, params_len)))
        return delivery_failed(evh, pi, 3);
    pi->pstorhdl = evh;
    const VESKLIB_INVOKE_PARAMS params = build_params(pi, kind);
    if (builtin_operation(params)) {
        start_builtin(pi, params);
        return kInvAccepted;
    }
    if (inv_cb == nullptr) {
        // A callback registered after the event thread started is used.
        Lock_enter(&vesklib.eventreg_lock, -1);
        inv_cb_type = vesklib.inv_cb_type;
        inv_cb = vesklib.inv_cb;
        Lock_exit(&vesklib.eventreg_lock);
    }
    const int status = run_callback(params, guid, inv_cb_type, inv_cb);
    // Keys the callee left are discarded before the next poll reads the connection.
    if (!pi->keys_done) {
        pi->keys_done = true;
        if (evh->comm_hdl != NULL_COMM_HDL &&
            !event_discard(evh, uint64_t(pi->num_keys - pi->nkeys_read) * kKeyLen)) {
            Sys_trace(0, "VESK client lib: event handling cannot access the store for read (4 %d).\n", -1);
            Vesklib_event_conn_close(evh);
            invdsc_done(pi, true);
            return -1;
        }
    }
    invdsc_done(pi, true);
    return status;
}

// ---------------------------------------------------------------------------------------------------------
// Built-in handler
// ---------------------------------------------------------------------------------------------------------

namespace {

constexpr uint32_t kTestPattern = 0xA5A5A5A5;
std::atomic<ULONG> g_test_tag{1};

// Reads an object of 4 bytes and checks that it holds the test pattern. 1, or the failing step: -1 read,
// -2 data.
int read_back_test(VESKLIB_HANDLE h, const VESK_OBJKEY& k, int* prc) {
    uint32_t len = 0, v = 0;
    *prc = Vesklib_read_obj(h, 0, &len, k);
    if (*prc != 1 || len != sizeof v) {
        if (*prc == 1) {
            if (len != 0)
                Vesklib_flush_read_data(h);
            *prc = VESKLIB_ERR_OP_FAILED;
        }
        return -1;
    }
    *prc = Vesklib_get_read_data(h, &v, sizeof v);
    return (*prc == 1 && v == kTestPattern) ? 1 : -2;
}

// One key of the store test: create, read back, update, read back, remove. 1 or the step that failed
// (traced).
int store_test_key(VESKLIB_HANDLE h, VESK_OBJKEY k) {
    static const char* const kStepText[] = {
        "Store test reported error in creating an object (%d).\n",
        "Store test reported error in reading an object (%d).\n",
        "Store test reported error in reading object data (%d).\n",
        "Store test reported error in updating an object (%d).\n",
        "Store test reported error in re-reading an object (%d).\n",
        "Store test reported error in re-reading object data (%d).\n",
        "Store test reported error in removing an object (%d).\n",
    };
    const uint32_t pattern = kTestPattern;
    VESKLIB_OBJ_PARAMS prm{};
    prm.timeout = 2;
    prm.absolute_timeout = 1;
    int rc = Vesklib_put_obj_opt_int(h, 0, 0, &pattern, sizeof pattern, 0, k, 0, VESKLIB_PUT_CREATE, &prm,
                                     nullptr, nullptr, nullptr);
    int step = -1;
    if (rc != 1 && rc != VESKLIB_ERR_OBJ_EXISTS) {
        Sys_trace(0, kStepText[0], rc);
        return 0;
    }
    int r = read_back_test(h, k, &rc);
    if (r != 1) {
        step = r == -1 ? 1 : 2;
    } else if ((rc = Vesklib_update_obj(h, 0, &pattern, sizeof pattern, k)) != 1) {
        step = 3;
    } else if ((r = read_back_test(h, k, &rc)) != 1) {
        step = r == -1 ? 4 : 5;
    } else if ((rc = Vesklib_remove_obj(h, 0, k)) != 1) {
        Sys_trace(0, kStepText[6], rc);
        return 0;
    } else {
        return 1;
    }
    Sys_trace(0, kStepText[step], rc);
    Vesklib_remove_obj(h, 0, k);
    return 0;
}

// The store test over the delivered keys; false when no handle can be had any more.
bool run_store_test(VESKLIB_HANDLE* ph, const VESKLIB_INVOKE_PARAMS& p, const VESK_OBJKEY* keys, ULONG* pok,
                    ULONG* pfail) {
    Sys_trace(0, "Store test started...\n");
    const ULONG tag = g_test_tag.fetch_add(1);
    for (ULONG i = 0; i < p.num_keys; ++i) {
        Sys_trace(6, "Test_hdlr: process key for part %d of %d keys\n", int(keys[i].obj_id.u32_comp[0]),
                  int(p.num_keys));
        VESK_OBJKEY k = keys[i];
        k.app_id = MGTI_APPID_TEST;
        k.flags = VESK_OBJKEY_FLAG_PARTNO;
        k.obj_id.u32_comp[1] = vesklib.client_id;
        k.obj_id.u32_comp[2] = tag;
        if (store_test_key(*ph, k) == 1) {
            ++*pok;
            continue;
        }
        ++*pfail;
        Vesklib_close(*ph);
        *ph = Vesklib_open_ext(nullptr);
        if (*ph == VESKLIB_NULL_HANDLE) {
            Sys_trace(0, "Store test cannot open a handle to the server; terminating (%d)\n",
                      i + 1 < p.num_keys ? 2 : 3);
            return false;
        }
    }
    return true;
}

// The per-application counts of this host's server (request 45), merged into the results object.
int app_counts(VESKLIB_HANDLE h, const VESKLIB_INVOKE_PARAMS& p) {
    VESKLIB_HDLREC* ph = Vesklib_hdl_lookup(h);
    if (ph == nullptr)
        return VESKLIB_ERR_BAD_HANDLE;
    VESKLIB_REQ rq{};
    Vesklib_init_req(&rq.hdr, CLMSG_APPCT_REQ_MSG);
    rq.route_set = true;
    rq.route_key.app_id = VESKLIB_APPID_INLINE_RESULTS;
    rq.route_key.obj_id.u32_comp[0] = vesklib.my_host_id.load();
    rq.expected_reply = CLMSG_APPCT_RPY_MSG;
    int rc = Vesklib_req_run(ph, &rq);
    if (rc != 1)
        return rc;
    const CLMSG_HDR& r = rq.rpy;
    if (r.ret_code == CLMSG_NOT_AUTHORIZED) {
        Vesklib_req_finish(ph, &r);
        return VESKLIB_ERR_NOT_AUTHORIZED;
    }
    if (r.data_len % sizeof(STOR_APPCT_DESCR) != 0 || r.data_len > kMaxAppctBytes)
        return Vesklib_req_protocol_error(ph, &r, "gac 1", VESKLIB_ERR_OP_FAILED);
    if (r.data_len == 0) {
        Vesklib_req_finish(ph, &r);
        return 1;
    }
    void* recs = Sys_malloc(r.data_len, kOriginAppct);
    if (recs == nullptr) {
        Sys_trace(0, "Tr [stl-gac 0] %d\n", int(r.data_len));
        return Vesklib_req_protocol_error(ph, &r, "gac 2", VESKLIB_ERR_NO_MEMORY);
    }
    ULONG n = 0;
    rc = Vesklib_timed_conn_read(ph, recs, r.data_len, r.data_len, &n);
    if (rc != 1) {
        Sys_free(recs);
        return Vesklib_req_protocol_error(ph, &r, "gac 3",
                                          rc == 0 ? VESKLIB_ERR_TIMEOUT : VESKLIB_ERR_CANT_ACCESS);
    }
    Vesklib_req_finish(ph, &r);
    rc = Vesklib_merge_appct_result(h, recs, r.data_len / sizeof(STOR_APPCT_DESCR), p.results_key);
    if (rc != 1)
        Sys_trace(0, "Tr [stl-pht 0] %d\n", rc);
    Sys_free(recs);
    return rc == 1 ? 1 : VESKLIB_ERR_OP_FAILED;
}

// The merge of per-application counts: the parameters object holds the records to merge.
void merge_app_counts(VESKLIB_HANDLE h, const VESKLIB_INVOKE_PARAMS& p) {
    Sys_trace(6, "PMI merge: got merge req for %d keys\n", int(p.num_keys));
    if (p.merge_op != VESKLIB_SYSOP_MERGE_APP_COUNTS)
        return;
    if (VESK_OBJKEY_IS_NULL(p.params_key)) {
        Sys_trace(0, "Tr [stl-pht 3]\n");
        return;
    }
    uint32_t len = 0;
    int rc = Vesklib_read_obj(h, 0, &len, p.params_key);
    if (rc != 1) {
        Sys_trace(0, "Tr [stl-pht 4] %d\n", rc);
        return;
    }
    if (len == 0)
        return;
    if (len % sizeof(STOR_APPCT_DESCR) != 0) {
        Sys_trace(0, "Tr [stl-pht 6] %d\n", int(len));
        Vesklib_flush_read_data(h);
        return;
    }
    void* recs = Sys_malloc(len, kOriginAppct);
    if (recs == nullptr) {
        Sys_trace(0, "Tr [stl-pht 5] %d\n", int(len));
        Vesklib_flush_read_data(h);
        return;
    }
    rc = Vesklib_get_read_data(h, recs, len);
    if (rc != 1)
        Sys_trace(0, "Tr [stl-pht 6] %d\n", rc);
    else if ((rc = Vesklib_merge_appct_result(h, recs, len / sizeof(STOR_APPCT_DESCR), p.results_key)) != 1)
        Sys_trace(0, "Tr [stl-pht 7] %d\n", rc);
    Sys_free(recs);
}

} // namespace

void* Vesklib_PMI_handler(void* copy) {
    const auto* block = static_cast<const uint8_t*>(copy);
    VESKLIB_INVOKE_PARAMS p;
    std::memcpy(&p, block, sizeof p);
    const auto* keys = reinterpret_cast<const VESK_OBJKEY*>(block + sizeof p);
    VESKLIB_HANDLE h = Vesklib_open_ext(nullptr);
    if (h == VESKLIB_NULL_HANDLE) {
        Sys_trace(0, "Client request handler cannot open a handle to the server; terminating\n");
        Sys_free(copy);
        return nullptr;
    }
    ULONG ok = 0, failed = 0;
    bool all_apps = false;
    if (p.merge_request == VESKLIB_INV_REQ_MERGE) {
        merge_app_counts(h, p);
    } else if (p.invoke_op == VESKLIB_SYSOP_STORE_TEST || p.app_id == MGTI_APPID_TEST) {
        if (!run_store_test(&h, p, keys, &ok, &failed)) {
            Sys_free(copy);
            return nullptr;
        }
    } else if (p.invoke_op == VESKLIB_SYSOP_STORE_CLEAR) {
        const ULONG app = p.params_key.app_id; // the first word of the inline parameters
        all_apps = app == MGTI_ALL_APP_IDS;
        if (all_apps)
            Sys_trace(0, "Store clear started...\n");
        (Vesklib_clear_objects_ext(h, app, 1) == 1 ? ok : failed)++;
        if (all_apps)
            Sys_trace(1, "Store clear returns nsucc %d nfail %d\n", int(ok), int(failed));
    } else if (p.invoke_op == VESKLIB_SYSOP_APP_COUNTS) {
        int rc = app_counts(h, p);
        if (rc != 1)
            Sys_trace(0, "Tr [stl-pht 1] %d\n", rc);
        (rc == 1 ? ok : failed)++;
    } else {
        Sys_trace(0, "Tr [stl-pht 2] %d\n", int(p.invoke_op & 0xFFFFFFFF));
    }
    int rc = Vesklib_complete_invoke(h, p.context, ok, failed);
    if (rc != 1)
        Vesklib_flush_invoke(p.context);
    if (p.invoke_op == VESKLIB_SYSOP_STORE_TEST || p.app_id == MGTI_APPID_TEST)
        Sys_trace(0, "Store test completed (%d %d)\n", int(ok), int(failed));
    else if (all_apps)
        Sys_trace(0, "Store clear completed (%d %d)\n", int(ok), int(failed));
    Vesklib_close(h);
    Sys_free(copy);
    return nullptr;
}

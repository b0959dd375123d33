// storlib events and callbacks: the process's event and invocation callbacks, the registration of its
// event connection with the server (request 15), switching an application's or an invocation grid's
// events on and off (17 and 19), the event threads (Async_handler) that long-poll the server (12, reply 14)
// and call the callbacks, re-registration after a server restart or a lost connection, and the
// per-application backing-store and remote-store settings.
//
// A local client (also one acting as a remote client) reaches the local server directly and runs four
// event threads that poll with one registration cookie; a remote client runs one, on a connection to one
// gateway (the event gateway) that the gateway record keeps outside its slots.
#include <cstring>
#include <vector>

#include "client/storlib_gwy.h"
#include "client/storlib_int.h"
#include "util/util_hash.h"

namespace {

constexpr int32_t CLMSG_EPOCH_CHANGED = -20;
constexpr ULONG kExtraEventThreads = 3;
constexpr ULONG kRegisterRetryMs = 500;
constexpr ULONG kMaxGwyAttempts = 256;

// Poll statuses of ordinary events.
enum : ULONG { kStatusNone = 0, kStatusCb1 = 1, kStatusCb2 = 2, kStatusRefused = 3 };

// The client modes as the event code sees them: a remote client proper reaches its events through one
// gateway; every other client through the local server.
bool remote_client() {
    return vesklib.is_remcli && !vesklib.is_lcl_remcli;
}

// Event codes by the server's kind (kinds 4 to 6 are invocations and never reach this table).
ULONG event_code(ULONG kind) {
    static constexpr uint8_t kCodes[20] = {0, 1, 2, 3, 0, 0, 0, 4, 5, 6, 0, 7, 8, 0, 0, 9, 10, 11, 12, 14};
    return kind < 20 ? kCodes[kind] : 0;
}

void clear_event_cb() {
    vesklib.evt_cb_type = VESKLIB_CB_TYPE_NONE;
    vesklib.evt_cb = nullptr;
    vesklib.evt_cookie = 0;
}

// The identity block of an event request or reply: aux_key carries the handle's GUID hash, a use flag and
// the GUID.
void put_identity(CLMSG_HDR* h, bool use_guid, ULONG guid_hash, const uint8_t* guid) {
    if (!use_guid)
        return;
    h->aux_key.app_id = guid_hash;
    h->aux_key.flags = 1;
    std::memcpy(h->aux_key.obj_id.u8_comp, guid, 16);
}

// ---- The event connection ------------------------------------------------------------------------------

// Connects an event handle: a local client to the local server, a remote client to its event gateway.
int event_connect(VESKLIB_HDLREC* ph, COMM_HOST_ID host, ULONG port) {
    if (ph->comm_hdl != NULL_COMM_HDL)
        return 1;
    if (!remote_client())
        return Vesklib_comm_open_ext(ph, &ph->comm_hdl, vesklib.svr_addr, vesklib.svr_port,
                                     vesklib.max_open_tries);
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    return Vesklib_comm_open_ext(ph, &ph->comm_hdl, host, port, vesklib.max_rem_open_tries,
                                 pd != nullptr && pd->use_ssl);
}

// One exchange on an event handle's own connection: the header out, the reply header in (untimed for the
// long poll, which the server answers when it has an event). 1 reply in and of the expected type; 0 timed
// out; -1 the connection failed or the reply was malformed (the connection is then closed).
int event_exchange(VESKLIB_HDLREC* ph, const CLMSG_HDR& req, CLMSG_HDR* rpy, ULONG expected, bool timed) {
    int rc = Vesklib_timed_conn_write(ph, &req, sizeof req);
    ULONG n = 0;
    if (rc == 1)
        rc = timed ? Vesklib_timed_conn_read(ph, rpy, sizeof *rpy, sizeof *rpy, &n)
                   : Comm_conn_read(&vesklib.comm, ph->comm_hdl, rpy, sizeof *rpy, sizeof *rpy, &n);
    if (rc == 1 && !Clmsg_check_reply(&req, rpy, n, expected, false))
        rc = -1;
    if (rc != 1)
        Vesklib_event_conn_close(ph);
    return rc == 1 ? 1 : (rc == 0 ? 0 : -1);
}

// The registration exchange of a remote client on the gateway slot the handle holds. As event_exchange.
int remote_exchange(VESKLIB_HDLREC* ph, const CLMSG_HDR& req, CLMSG_HDR* rpy, ULONG expected) {
    int r = Vesklib_storhdl_write_request_int(ph, &req, false);
    ULONG n = 0;
    if (r == 1)
        r = Vesklib_timed_conn_read(ph, rpy, sizeof *rpy, sizeof *rpy, &n);
    if (r == 1 && !Clmsg_check_reply(&req, rpy, n, expected, false))
        r = -1;
    if (r != 1)
        Vesklib_storhdl_comm_close_int(ph, false);
    return r == 1 ? 1 : (r == 0 ? 0 : -1);
}

// ---- Registration ---------------------------------------------------------------------------------------

// Starts the application events of every application whose events were on, after a registration with a
// new server instance, and stores the application-name records again. 1 or the failure that ends the
// registration (-104, -107, -118).
int restart_app_events() {
    VESKLIB_HANDLE h = Vesklib_open_int();
    VESKLIB_HDLREC* ph = h == VESKLIB_NULL_HANDLE ? nullptr : Vesklib_hdl_lookup(h);
    if (ph == nullptr)
        return VESKLIB_ERR_CANT_ACCESS;
    std::vector<ULONG> apps;
    Vesklib_adsc_collect(&apps);
    for (ULONG app : apps) {
        VESKLIB_ADSC* pa = Vesklib_adsc_lookup(app);
        if (pa == nullptr || !pa->events_on)
            continue;
        pa->events_on = false;
        ph->use_guid = pa->ev_use_guid;
        ph->guid_hash = pa->ev_guid_hash;
        std::memcpy(ph->guid, pa->ev_guid, 16);
        int rc = Vesklib_start_app_event_handling(h, app);
        if (rc == VESKLIB_ERR_CANT_CONNECT || rc == VESKLIB_ERR_CANT_ACCESS || rc == VESKLIB_ERR_TIMEOUT) {
            pa->events_on = true;
            Vesklib_close_int(h);
            return rc;
        }
        if (rc != 1)
            Sys_trace(0, "Tr [stl-rer 0] %d %u\n", rc, app);
    }
    ph->use_guid = false;
    ph->guid_hash = 0;
    for (ULONG app : apps) {
        VESKLIB_ADSC* pa = Vesklib_adsc_lookup(app);
        if (pa != nullptr && app != MGTI_DEF_APP_ID && app != MGTI_ALL_APP_IDS)
            Vesklib_store_appname(h, pa);
    }
    Vesklib_close_int(h);
    return 1;
}

// Starts an event thread on its handle; false when the thread cannot start.
bool start_event_thread(VESKLIB_HDLREC* ph, ULONG number) {
    ph->ev_thread_no = number;
    return Thread_fork(Async_handler, ph) != NULLTHREADID;
}

// The additional event threads of a local client, each on its own connection with the same registration.
void start_extra_event_threads() {
    for (ULONG i = 1; i <= kExtraEventThreads; ++i) {
        VESKLIB_HANDLE h = Vesklib_open_int();
        VESKLIB_HDLREC* ph = h == VESKLIB_NULL_HANDLE ? nullptr : Vesklib_hdl_lookup(h);
        int rc = VESKLIB_ERR_OP_FAILED;
        if (ph != nullptr && event_connect(ph, 0, 0) == 1) {
            CLMSG_HDR req, rpy;
            Vesklib_init_req(&req, CLMSG_REGEV_REQ_MSG);
            req.param1 = vesklib.server_epoch;
            req.cli_flags |= CLMSG_CLI_FLAG_ADD_EVCONN;
            req.cookie = vesklib.evt_cookie;
            rc = event_exchange(ph, req, &rpy, CLMSG_REGEV_RPY_MSG, true);
            if (rc == 1 && rpy.ret_code == CLMSG_SUCCESS && rpy.param1 == vesklib.server_epoch &&
                rpy.cookie == vesklib.evt_cookie && start_event_thread(ph, i))
                continue;
            rc = rc == 1 ? VESKLIB_ERR_OP_FAILED : rc;
        }
        Sys_trace(0, "Tr [stl-reh 0] %d %d\n", int(i), rc);
        if (h != VESKLIB_NULL_HANDLE)
            Vesklib_close_int(h);
    }
}

// Chooses the gateway a remote client begins its registration with: spread over the gateways by host.
void randomize_event_gwy(VESKLIB_REMDSC* pd) {
    Sys_spin_guard gd(&pd->slock);
    if (pd->ngwy == 0)
        return;
    pd->last_gwy = Hash_hash(vesklib.host_addr, vesklib.host_addr) % pd->ngwy;
    Sys_trace(6, "Vesklib_randomize_remdsc_gwy: new last_gwy %d num %d pid %d\n", int(pd->last_gwy),
              int(pd->ngwy), int(vesklib.pid));
}

// The event registration: request 15 on a fresh internal handle, then everything that makes events flow
// (steps after the reply under eventreg_lock). 1 (also for a pending registration of a remote client that
// no gateway took yet), or a failure.
int register_event_conn(ULONG cb_type, void (*cb)()) {
    const bool remote = remote_client();
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    if (remote && pd == nullptr) {
        Sys_trace(0, "Tr [stl-rec 0] %u %u\n", cb_type, 0u);
        return VESKLIB_ERR_OP_FAILED;
    }
    VESKLIB_HANDLE h = Vesklib_open_int();
    VESKLIB_HDLREC* ph = h == VESKLIB_NULL_HANDLE ? nullptr : Vesklib_hdl_lookup(h);
    if (ph == nullptr)
        return VESKLIB_ERR_OP_FAILED;
    if (remote) {
        ph->has_key = false;
        randomize_event_gwy(pd);
    }
    CLMSG_HDR rpy{};
    int last = -1;
    ULONG first_gwy = VESKLIB_NO_GWY, tried = 0;
    bool accepted = false;
    for (ULONG attempt = 0; attempt < vesklib.max_req_tries && !accepted;) {
        int rc = remote ? Vesklib_storhdl_comm_open_int(ph, false) : event_connect(ph, 0, 0);
        if (rc != 1) {
            Vesklib_close_int(h);
            return VESKLIB_ERR_CANT_CONNECT;
        }
        if (remote) {
            // Every gateway may refuse (another registration of this client): after a round the
            // registration waits for the gateway scanner.
            if (ph->gwy_index == first_gwy || ++tried > kMaxGwyAttempts) {
                Vesklib_storhdl_comm_close_int(ph, false);
                Vesklib_close_int(h);
                Lock_enter(&vesklib.eventreg_lock, -1);
                vesklib.remcli_ev_pend = true;
                vesklib.pend_evt_cb_type = cb_type;
                vesklib.pend_evt_cb = cb;
                Lock_exit(&vesklib.eventreg_lock);
                Sys_trace(6, "Pending event reg for event_cb %p; gwy index %d\n", reinterpret_cast<void*>(cb),
                          int(first_gwy));
                return 1;
            }
            if (first_gwy == VESKLIB_NO_GWY)
                first_gwy = ph->gwy_index;
            Sys_trace(6, "Attempt event reg for gwy index %d\n", int(ph->gwy_index));
        }
        CLMSG_HDR req;
        Vesklib_init_req(&req, CLMSG_REGEV_REQ_MSG);
        last = remote ? remote_exchange(ph, req, &rpy, CLMSG_REGEV_RPY_MSG)
                      : event_exchange(ph, req, &rpy, CLMSG_REGEV_RPY_MSG, true);
        if (last != 1) {
            ++attempt;
            continue;
        }
        if (rpy.ret_code == CLMSG_WRONG_CLIENT && remote) {
            // A refusal is not a failed attempt: the next gateway is asked.
            Sys_trace(6, "Server rejected event registration\n");
            Vesklib_storhdl_comm_release_int(ph, rpy.param2, false, rpy.reserved4);
            continue;
        }
        if (rpy.ret_code != CLMSG_SUCCESS || rpy.param1 == 0 || rpy.cookie == 0) {
            // Not an answer a registration can take: the server's fault, reported, never the application's.
            Sys_trace(0, "Tr [stl-rec 1] %d %u %llu\n", rpy.ret_code, rpy.param1,
                      (unsigned long long)rpy.cookie);
            if (remote)
                Vesklib_storhdl_comm_close_int(ph, false);
            else
                Vesklib_event_conn_close(ph);
            Vesklib_close_int(h);
            return VESKLIB_ERR_OP_FAILED;
        }
        accepted = true;
    }
    if (!accepted) {
        Vesklib_close_int(h);
        Lock_enter(&vesklib.eventreg_lock, -1);
        clear_event_cb();
        vesklib.rc_event_gwy = VESKLIB_NO_GWY;
        Lock_exit(&vesklib.eventreg_lock);
        return last == 0 ? VESKLIB_ERR_TIMEOUT : VESKLIB_ERR_CANT_ACCESS;
    }

    Lock_enter(&vesklib.eventreg_lock, -1);
    vesklib.evt_cb_type = cb_type;
    vesklib.evt_cb = cb;
    vesklib.evt_cookie = rpy.cookie;
    if (vesklib.is_remcli)
        vesklib.remcli_ev_pend = false;
    const bool new_epoch = rpy.param1 != vesklib.server_epoch;
    if (new_epoch) {
        Sys_trace(0, "VESK client lib: client has connected to a new server instance %d (%d)\n",
                  int(rpy.param1), int(vesklib.server_epoch));
        vesklib.server_epoch = rpy.param1;
    }
    vesklib.rc_event_gwy = remote ? ph->gwy_index : VESKLIB_NO_GWY;
    const int rc = (new_epoch || remote) ? restart_app_events() : 1;
    if (rc != 1) {
        clear_event_cb();
        if (remote)
            Vesklib_storhdl_comm_close_int(ph, false);
        Vesklib_event_conn_close(ph);
        Vesklib_close_int(h);
        vesklib.rc_event_gwy = VESKLIB_NO_GWY;
        Lock_exit(&vesklib.eventreg_lock);
        return rc;
    }
    if (remote)
        Vesklib_gwy_adopt_conn(ph); // the event connection stays with the event gateway's record
    Sys_trace(6, "VESK client lib: Start async handler thread\n");
    if (!start_event_thread(ph, 0)) {
        clear_event_cb();
        Sys_trace(0, "VESK client lib: cannot create event handler thread; exiting.\n");
        Vesklib_event_conn_close(ph);
        Vesklib_close_int(h);
        Lock_exit(&vesklib.eventreg_lock);
        return VESKLIB_ERR_OP_FAILED;
    }
    Sys_trace(0, "VESK client lib: event handling registered for this %s client.\n",
              remote ? "remote" : "local");
    if (!remote)
        start_extra_event_threads();
    Lock_exit(&vesklib.eventreg_lock);
    return 1;
}

// ---- Start and stop requests ---------------------------------------------------------------------------

// Maps the reply of a start or stop request: the epoch check, then the result-code table (a code it does
// not name is a failed operation).
int event_reply_result(const CLMSG_HDR& r, int32_t extra_fail, int extra_result) {
    if (r.param1 != vesklib.server_epoch || r.ret_code == CLMSG_EPOCH_CHANGED) {
        Sys_trace(0, "VESK_client: server epoch changed (%d %d %d)\n", int(vesklib.server_epoch),
                  int(r.param1), int(r.ret_code));
        return VESKLIB_ERR_CANT_CONNECT;
    }
    if (r.ret_code >= 1)
        return 1;
    if (r.ret_code == extra_fail)
        return extra_result;
    int m = Clmsg_map_ret_code(r.ret_code);
    return m == 0 ? VESKLIB_ERR_OP_FAILED : m;
}

// Sends a start (17) or stop (19) request of the registration to the event gateway (remote client) or the
// local server, and ends it. 1 with the reply in rq->rpy, or the request's failure.
int event_request(VESKLIB_HDLREC* ph, VESKLIB_REQ* rq) {
    if (remote_client()) {
        if (vesklib.rc_event_gwy >= VESKLIB_NO_GWY)
            return VESKLIB_ERR_CANT_CONNECT;
        rq->gwy_fixed = true;
        rq->gwy_fixed_index = vesklib.rc_event_gwy;
    }
    rq->local_no_retry = true;
    // The registration's queue is the local server's: a local client that reaches the store through its
    // gateways still starts and stops its events there.
    rq->local = vesklib.is_lcl_remcli;
    int rc = Vesklib_req_run(ph, rq);
    if (rc != 1)
        return rc;
    if (vesklib.is_lcl_remcli) {
        // The request's connection served this exchange only.
        Vesklib_storhdl_comm_close_int(ph, false);
        Sys_spin_guard g(&ph->slock);
        ph->busy = false;
        Lock_exit(&ph->lock);
        return 1;
    }
    Vesklib_req_finish(ph, &rq->rpy);
    return 1;
}

int app_event_args(VESKLIB_HANDLE hdl, uint32_t app_id, VESKLIB_HDLREC** pph, VESKLIB_ADSC** ppa) {
    int rc = Vesklib_enter_hdl(hdl, pph);
    if (rc != 1)
        return rc;
    if (app_id == MGTI_ALL_APP_IDS || (*ppa = Vesklib_adsc_lookup(app_id)) == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    return 1;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Callbacks
// ---------------------------------------------------------------------------------------------------------

extern "C" int Vesklib_register_cb(uint32_t cb_type, VESKLIB_CB callback) {
    // A type the event thread does not know must never be recorded.
    if (callback == nullptr || cb_type < VESKLIB_CB_TYPE_EVENT || cb_type > VESKLIB_CB_TYPE_INVOKE_EXT)
        return VESKLIB_ERR_BAD_ARGS;
    int rc = Vesklib_ensure_init();
    if (rc != 1)
        return rc;
    Lock_enter(&vesklib.eventreg_lock, -1);
    if (cb_type == VESKLIB_CB_TYPE_INVOKE || cb_type == VESKLIB_CB_TYPE_INVOKE_EXT) {
        if (vesklib.inv_cb == nullptr) {
            vesklib.inv_cb_type = cb_type;
            vesklib.inv_cb = callback;
        } else {
            Sys_trace(
                0, "VESK client lib: method invocation handling callback is already registered; ignored.\n");
        }
        Lock_exit(&vesklib.eventreg_lock);
        return 1;
    }
    if (vesklib.evt_cb != nullptr) {
        Sys_trace(0, "VESK client lib: event handling callback is already registered; ignored.\n");
        Lock_exit(&vesklib.eventreg_lock);
        return 1;
    }
    Lock_exit(&vesklib.eventreg_lock);
    return register_event_conn(cb_type, callback);
}

extern "C" int Vesklib_register_event_cb(VESKLIB_EVENT_CB callback) {
    return Vesklib_register_cb(VESKLIB_CB_TYPE_EVENT, reinterpret_cast<VESKLIB_CB>(callback));
}

extern "C" int Vesklib_register_invoke_cb(VESKLIB_INVOKE_CB callback) {
    return Vesklib_register_cb(VESKLIB_CB_TYPE_INVOKE, reinterpret_cast<VESKLIB_CB>(callback));
}

void Vesklib_retry_pending_event_reg() {
    if (!remote_client())
        return;
    Lock_enter(&vesklib.eventreg_lock, -1);
    const bool pending = vesklib.remcli_ev_pend && vesklib.evt_cb == nullptr;
    const ULONG type = vesklib.pend_evt_cb_type;
    void (*cb)() = vesklib.pend_evt_cb;
    Lock_exit(&vesklib.eventreg_lock);
    if (pending && cb != nullptr)
        Vesklib_register_cb(type, cb);
}

// ---------------------------------------------------------------------------------------------------------
// Starting and stopping events
// ---------------------------------------------------------------------------------------------------------

extern "C" int Vesklib_start_app_event_handling(VESKLIB_HANDLE hdl, uint32_t app_id) {
    VESKLIB_HDLREC* ph = nullptr;
    VESKLIB_ADSC* pa = nullptr;
    int rc = app_event_args(hdl, app_id, &ph, &pa);
    if (rc != 1)
        return rc;
    Lock_enter(&vesklib.eventreg_lock, -1);
    if (pa->events_on) {
        Lock_exit(&vesklib.eventreg_lock);
        return 1;
    }
    // The identity of the handle that asks is replayed when the registration is made again.
    pa->ev_use_guid = ph->use_guid;
    pa->ev_guid_hash = ph->use_guid ? ph->guid_hash : 0;
    std::memcpy(pa->ev_guid, ph->guid, 16);
    if ((vesklib.is_remcli && vesklib.remcli_ev_pend) || vesklib.evt_cb == nullptr) {
        // The events start when the registration is made.
        pa->events_on = true;
        Lock_exit(&vesklib.eventreg_lock);
        return 1;
    }
    VESKLIB_REQ rq{};
    Vesklib_init_req(&rq.hdr, CLMSG_STARTEV_REQ_MSG);
    rq.hdr.param1 = app_id;
    rq.hdr.param2 = vesklib.server_epoch;
    rq.hdr.auth_tkt = Vesklib_auth_get_tkt(app_id, ph);
    rq.hdr.cookie = vesklib.evt_cookie;
    put_identity(&rq.hdr, ph->use_guid, ph->guid_hash, ph->guid);
    rq.expected_reply = CLMSG_STARTEV_RPY_MSG;
    rc = event_request(ph, &rq);
    if (rc == 1) {
        rc = event_reply_result(rq.rpy, CLMSG_NOT_AUTHORIZED, VESKLIB_ERR_NOT_AUTHORIZED);
        if (rc == 1)
            pa->events_on = true;
    }
    Lock_exit(&vesklib.eventreg_lock);
    return rc;
}

extern "C" int Vesklib_stop_app_event_handling(VESKLIB_HANDLE hdl, uint32_t app_id) {
    VESKLIB_HDLREC* ph = nullptr;
    VESKLIB_ADSC* pa = nullptr;
    int rc = app_event_args(hdl, app_id, &ph, &pa);
    if (rc != 1)
        return rc;
    Lock_enter(&vesklib.eventreg_lock, -1);
    if (vesklib.is_remcli && vesklib.remcli_ev_pend) {
        pa->events_on = false;
        Lock_exit(&vesklib.eventreg_lock);
        return 1;
    }
    if (!pa->events_on) {
        Lock_exit(&vesklib.eventreg_lock);
        return VESKLIB_ERR_OP_FAILED;
    }
    if (vesklib.evt_cb == nullptr) {
        pa->events_on = false;
        Lock_exit(&vesklib.eventreg_lock);
        return 1;
    }
    VESKLIB_REQ rq{};
    Vesklib_init_req(&rq.hdr, CLMSG_STOPEV_REQ_MSG);
    rq.hdr.param1 = app_id;
    rq.expected_reply = CLMSG_STOPEV_RPY_MSG;
    rc = event_request(ph, &rq);
    if (rc == 1) {
        pa->events_on = false;
        rc = event_reply_result(rq.rpy, CLMSG_FAILED, VESKLIB_ERR_OP_FAILED);
    }
    Lock_exit(&vesklib.eventreg_lock);
    return rc;
}

extern "C" int Vesklib_start_ig_event_handling(VESKLIB_HANDLE hdl, VESK_OBJKEY key) {
    if (VESK_OBJKEY_IS_NULL(key))
        return VESKLIB_ERR_BAD_ARGS;
    VESKLIB_HDLREC* ph = nullptr;
    int rc = Vesklib_enter_hdl(hdl, &ph);
    if (rc != 1)
        return rc;
    Lock_enter(&vesklib.eventreg_lock, -1);
    if (remote_client() || vesklib.evt_cb == nullptr) {
        Lock_exit(&vesklib.eventreg_lock);
        return VESKLIB_ERR_OP_FAILED;
    }
    VESKLIB_REQ rq{};
    Vesklib_init_req(&rq.hdr, CLMSG_STARTEV_REQ_MSG);
    rq.hdr.param1 = key.obj_id.u32_comp[0];
    rq.hdr.param2 = vesklib.server_epoch;
    rq.hdr.param3 = 1; // a grid registration
    rq.hdr.key = key;
    rq.hdr.cookie = vesklib.evt_cookie;
    // The grid's invocations come back with the identity of the handle that registered, by which the
    // worker module knows them for its own.
    put_identity(&rq.hdr, ph->use_guid, ph->guid_hash, ph->guid);
    rq.expected_reply = CLMSG_STARTEV_RPY_MSG;
    rc = event_request(ph, &rq);
    if (rc == 1) {
        rc = event_reply_result(rq.rpy, CLMSG_NOT_AUTHORIZED, VESKLIB_ERR_NOT_AUTHORIZED);
        if (rc == 1)
            vesklib.igid.store(key.obj_id.u32_comp[0]);
    }
    Lock_exit(&vesklib.eventreg_lock);
    return rc;
}

// ---------------------------------------------------------------------------------------------------------
// Event threads
// ---------------------------------------------------------------------------------------------------------

void Vesklib_event_conn_close(VESKLIB_HDLREC* evh) {
    if (evh->comm_hdl == NULL_COMM_HDL)
        return;
    if (remote_client())
        Vesklib_gwy_forget_conn(vesklib.rc_event_gwy, evh->comm_hdl);
    Comm_close(&vesklib.comm, evh->comm_hdl);
    evh->comm_hdl = NULL_COMM_HDL;
    Sys_spin_guard g(&evh->slock);
    evh->busy = false;
}

bool Vesklib_event_login_ok(ULONG app_id, ULONG tkt, const uint8_t* pguid, ULONG guid_hash) {
    return Vesklib_auth_is_present(app_id, tkt, pguid, guid_hash);
}

namespace {

struct EventThread {
    VESKLIB_HDLREC* ph;
    ULONG number;
    ULONG evt_type;
    void (*evt_cb)();
    ULONG inv_type;
    void (*inv_cb)();
    uint64_t cookie;
    COMM_HOST_ID gwy_host = 0;
    ULONG gwy_port = 0;
    ULONG status = kStatusNone;
    ULONG failures = 0;
    bool refused_series = false;
    bool read_fail_traced = false;
    VESK_OBJKEY last_key{};
};

// An ordinary event: the login check, the code, the callback. The status for the next poll.
ULONG handle_event(EventThread& t, const CLMSG_HDR& r, const uint8_t* guid, ULONG guid_hash) {
    const ULONG kind = r.key2.app_id;
    if (r.param3 != r.key.app_id && r.key.app_id != MGTI_APPID_SYSTEM_INVGRID) {
        Sys_trace(0, "Tr [stl-ah 3] %u %u\n", r.param3, r.key.app_id);
        return kStatusRefused;
    }
    if (!Vesklib_event_login_ok(r.param3, r.auth_tkt, guid, guid_hash)) {
        if (!t.refused_series)
            Sys_trace(0,
                      "VESK client lib: Warning: event handling is not authorized for events on app id %d.\n",
                      int(r.param3));
        t.refused_series = true;
        return kStatusRefused;
    }
    t.refused_series = false;
    const ULONG code = event_code(kind);
    if (kind == 11)
        Sys_trace(0, "VESK client lib: stop signal received from server for IG %d\n",
                  int(r.key.obj_id.u32_comp[0]));
    int cr;
    if (t.evt_type == VESKLIB_CB_TYPE_EVENT_EXT)
        cr = reinterpret_cast<VESKLIB_EVENT_EXT_CB>(t.evt_cb)(guid, code, r.key);
    else
        cr = reinterpret_cast<VESKLIB_EVENT_CB>(t.evt_cb)(code, r.key);
    return cr == 1 ? kStatusCb1 : (cr == 2 ? kStatusCb2 : kStatusRefused);
}

// One round of the poll loop. false when the loop ends.
bool poll_round(EventThread& t) {
    VESKLIB_HDLREC* ph = t.ph;
    if (event_connect(ph, t.gwy_host, t.gwy_port) != 1) {
        Sys_trace(0, "VESK client lib: event handling cannot connect to the store (%d).\n", -1);
        return false;
    }
    CLMSG_HDR req, r;
    Vesklib_init_req(&req, CLMSG_ASYNC_REQ_MSG);
    req.param1 = t.status;
    req.cookie = t.cookie;
    {
        Sys_spin_guard g(&ph->slock);
        ph->busy = true;
    }
    int rc = Vesklib_timed_conn_write(ph, &req, sizeof req);
    if (rc != 1) {
        Sys_trace(0, "VESK client lib: event handling cannot access the store for write (%d).\n", rc);
        return false;
    }
    ULONG n = 0;
    rc = Comm_conn_read(&vesklib.comm, ph->comm_hdl, &r, sizeof r, sizeof r, &n);
    const bool reply_ok = rc == 1 && n == sizeof r && r.code == CLMSG_HDR_CODE;
    if (reply_ok && r.msg_type == CLMSG_ASYNC_RPY_MSG && r.ret_code == CLMSG_WRONG_CLIENT) {
        Sys_trace(0,
                  "VESK client lib: error: client was not registered to access the store; re-registering.\n");
        return false;
    }
    if (!reply_ok || r.msg_type != CLMSG_ASYNC_RPY_MSG) {
        t.failures++;
        if (!t.read_fail_traced)
            Sys_trace(0, "VESK client lib: event handling cannot access the store for read (0 %d %d).\n", rc,
                      int(t.failures));
        t.read_fail_traced = true;
        Vesklib_event_conn_close(ph);
        t.status = kStatusNone;
        if (vesklib.igid.load() != 0) {
            Sys_trace(0, "VESK client lib: IG worker cannot access server; must exit (%d)\n", rc);
            return false;
        }
        return t.failures < vesklib.max_req_tries;
    }
    {
        Sys_spin_guard g(&ph->slock);
        ph->busy = false;
    }
    if (r.param1 != vesklib.server_epoch) {
        Sys_trace(0, "VESK client lib: event handling detects that the server has restarted.\n");
        return false;
    }
    t.read_fail_traced = false;
    t.failures = 0;
    if (VESK_OBJKEY_IS_NULL(r.key)) {
        t.status = kStatusNone;
        return true;
    }
    t.last_key = r.key;
    const bool has_guid = r.aux_key.flags == 1;
    const uint8_t* guid = has_guid ? r.aux_key.obj_id.u8_comp : nullptr;
    const ULONG guid_hash = has_guid ? r.aux_key.app_id : 0;
    const ULONG kind = r.key2.app_id;
    if (kind >= 4 && kind <= 6) {
        const int st = Vesklib_deliver_invocation(ph, r, t.inv_type, t.inv_cb, &t.refused_series);
        if (st < 0) {
            t.failures++;
            t.status = kStatusNone;
            return vesklib.igid.load() == 0 && t.failures < vesklib.max_req_tries;
        }
        t.status = ULONG(st);
        return true;
    }
    t.status = handle_event(t, r, guid, guid_hash);
    return true;
}

// After the loop of the main event thread: a grid worker stops, any other process registers again.
void after_main_loop(EventThread& t) {
    Lock_enter(&vesklib.eventreg_lock, -1);
    vesklib.rc_event_gwy = VESKLIB_NO_GWY;
    Lock_exit(&vesklib.eventreg_lock);
    const ULONG igid = vesklib.igid.load();
    if (igid != 0) {
        Sys_trace(0, "VESK client lib: stopping IG worker %u due to communications failure with server\n",
                  igid);
        if (t.evt_type == VESKLIB_CB_TYPE_EVENT_EXT)
            reinterpret_cast<VESKLIB_EVENT_EXT_CB>(t.evt_cb)(nullptr, VESKLIB_EVENT_IG_STOP, t.last_key);
        else if (t.evt_cb != nullptr)
            reinterpret_cast<VESKLIB_EVENT_CB>(t.evt_cb)(VESKLIB_EVENT_IG_STOP, t.last_key);
        return;
    }
    Lock_enter(&vesklib.eventreg_lock, -1);
    if (vesklib.evt_cookie == t.cookie)
        clear_event_cb();
    Lock_exit(&vesklib.eventreg_lock);
    Sys_trace(0, "VESK client lib: event handling is reconnecting to server and re-registering.\n");
    for (;;) {
        int rc = Vesklib_register_cb(t.evt_type, t.evt_cb);
        if (rc == 1)
            return;
        if (rc != VESKLIB_ERR_CANT_CONNECT && rc != VESKLIB_ERR_CANT_ACCESS && rc != VESKLIB_ERR_TIMEOUT)
            Sys_trace(0, "Tr [stl-ah 2] %d\n", rc);
        Thread_sleep(kRegisterRetryMs);
    }
}

} // namespace

void* Async_handler(void* arg) {
    EventThread t{};
    t.ph = static_cast<VESKLIB_HDLREC*>(arg);
    SYS_ASSERT(t.ph != nullptr && t.ph->code == VESKLIB_HANDLE_CODE);
    t.number = t.ph->ev_thread_no;
    t.ph->ev_thread_no = 0;
    Sys_trace(0, "VESK client lib: event handling started (%d)\n", int(t.number));
    Lock_enter(&vesklib.eventreg_lock, -1);
    t.evt_type = vesklib.evt_cb_type;
    t.evt_cb = vesklib.evt_cb;
    t.inv_type = vesklib.inv_cb_type;
    t.inv_cb = vesklib.inv_cb;
    t.cookie = vesklib.evt_cookie;
    const ULONG gwy = vesklib.rc_event_gwy;
    Lock_exit(&vesklib.eventreg_lock);
    if (remote_client())
        Vesklib_gwy_addr(gwy, &t.gwy_host, &t.gwy_port);
    while (poll_round(t)) {
    }
    Vesklib_event_conn_close(t.ph);
    Vesklib_close_int(t.ph->vesk_hdl);
    if (t.number != 0) {
        Sys_trace(0, "Tr [stl-ah 1] %d\n", int(t.number));
        return nullptr;
    }
    after_main_loop(t);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Per-application settings
// ---------------------------------------------------------------------------------------------------------

extern "C" int Vesklib_set_app_backing_store_mode(uint32_t app_id, uint8_t read_through,
                                                  uint8_t write_through, uint8_t bs_setting3) {
    int rc = Vesklib_ensure_init();
    if (rc != 1)
        return rc;
    VESKLIB_ADSC* pa = app_id == MGTI_ALL_APP_IDS ? nullptr : Vesklib_adsc_lookup(app_id);
    if (pa == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    Lock_enter(&vesklib.eventreg_lock, -1);
    pa->read_through = read_through != 0;
    pa->write_through = write_through != 0;
    pa->bs_setting3 = bs_setting3 != 0;
    if (read_through)
        vesklib.check_read_through = true;
    if (write_through && !bs_setting3)
        vesklib.check_write_thru_nobs = true;
    Lock_exit(&vesklib.eventreg_lock);
    return 1;
}

namespace {
bool g_appinfo_save_failed = false;
} // namespace

extern "C" int Vesklib_set_app_remstore_access(VESKLIB_HANDLE hdl, uint32_t app_id, uint8_t remote_access,
                                               uint32_t count, const char* const* names) {
    int rc = Vesklib_ensure_init();
    if (rc != 1)
        return rc;
    if (app_id == MGTI_ALL_APP_IDS || count < 1 || count > MGTI_DEF_MAX_REM_STORES || names == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    VESKLIB_ADSC* pa = Vesklib_adsc_lookup(app_id);
    if (pa == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    MGTI_APP_INFO info{};
    info.num_stores = count;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t n = names[i] == nullptr ? 0 : strnlen(names[i], MGTI_MAX_STORE_NAME_LEN + 1);
        if (n == 0 || n > MGTI_MAX_STORE_NAME_LEN)
            return VESKLIB_ERR_BAD_ARGS;
        std::memcpy(info.store_names[i], names[i], n);
    }
    rc = Vesklib_put_obj_ext_opt(hdl, 0, 0, &info, sizeof info, 0,
                                 Vesklib_app_record_key(VESKLIB_APPID_APPINFO, app_id), nullptr, nullptr,
                                 nullptr, nullptr);
    if (rc != 1) {
        if (!g_appinfo_save_failed)
            Sys_trace(
                0,
                "VESK client lib: could not save application remote store information in VESK store (%d).\n",
                rc);
        g_appinfo_save_failed = true;
        return VESKLIB_ERR_CANT_ACCESS;
    }
    if (g_appinfo_save_failed)
        Sys_trace(0, "VESK client lib: saved application remote store information in VESK store.\n");
    g_appinfo_save_failed = false;
    Lock_enter(&vesklib.eventreg_lock, -1);
    pa->remote_access = remote_access != 0;
    if (remote_access)
        vesklib.check_read_through = true;
    Lock_exit(&vesklib.eventreg_lock);
    return 1;
}

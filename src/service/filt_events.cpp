// filt_events: event connections. A client process registers one connection for its events (type 15);
// its other connections switch an application's events on (17) and off (19), naming that connection's
// event queue by the token the registration handed out; the event connection then long-polls (12, reply
// 14): each poll answers the previous event, waits up to ten seconds for the next one on the queue and
// sends it: an expiry or backing-store request (the client answers it with its next poll), or an
// invocation's evaluation (the invocation context, the keys to evaluate) or a one-key invocation (the
// context, its parameters and the key), which take no answer here.
//
// The token is opaque to the client: a registry maps it to the connection whose queue it names, and a
// token of a connection that closed names nothing any more (tokens are never reused). Connections that ask
// to share another connection's queue are refused (-21): the client then polls on its one connection.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "service/filt_expire.h"
#include "service/filt_ig.h"
#include "service/filt_invoke.h"
#include "service/filt_part.h"
#include "service/filt_serve.h"

namespace {

constexpr int kPollWaitMs = 10000;
constexpr int32_t kRegFailed = -21;
constexpr int32_t kStartFailed = -20;
constexpr ULONG kAddEvconnFlag = 0x8;
constexpr ULONG kKeyLen = sizeof(VESK_OBJKEY);
constexpr ULONG kMaxUnhandled = 16;
constexpr ULONG kKeyChunk = 2048; // keys written at a time

// Answers a poll carries about the previous event.
enum : ULONG { kAnsNone = 0, kAnsHandled = 1, kAnsErased = 2, kAnsNotHandled = 3, kAnsMax = 7 };

struct Registry {
    std::mutex m;
    std::unordered_map<uint64_t, FILT_CDESCR*> live;
    uint64_t next = 0;
};

Registry& registry() {
    static Registry r;
    return r;
}

uint64_t new_token(FILT_CDESCR* pcd) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    if (r.next == 0)
        r.next = (uint64_t(time(nullptr)) << 20) | uint64_t(getpid() & 0xFFFFF);
    const uint64_t t = ++r.next;
    r.live[t] = pcd;
    return t;
}

} // namespace

// The per-connection state of an event connection.
struct FILT_EVCONN {
    ULONG pid = 0; // the registered client process
    bool remote_reg = false;
    uint64_t token = 0; // names this connection's queue
    bool has_last = false;
    bool skipped = false; // the last event was withheld
    bool warned = false;
    VESK_OBJKEY last_key{};
    ULONG last_code = 0;
    ULONG last_partno = FILT_NOPART;
    FILT_ADESCR* last_pad = nullptr;
    bool is_igw = false; // a grid worker's connection: its grid and the grid's start on this host
    VESK_OBJKEY ig_key{};
    uint32_t ig_seq = 0;
};

namespace {

FILT_EVCONN* evconn(FILT_SERVE_CTX* c) {
    if (c->pev == nullptr)
        c->pev = new FILT_EVCONN;
    return c->pev;
}

void set_event_reply(FILT_SERVE_CTX* c, int32_t code, ULONG data_len) {
    Filt_serve_set_reply(c, code, data_len, Filt_reply_fields::param2);
    c->hdr.param1 = c->pfilt->start_time;
}

// ---- type 15 ----------------------------------------------------------------------------------------------

bool serve_register(FILT_SERVE_CTX* c) {
    FILT_STATE* pfilt = c->pfilt;
    if (!Filt_serve_flush_body(c, c->hdr.body_len))
        return false;
    FILT_EVCONN* ev = evconn(c);
    const bool aux = (c->hdr.cli_flags & kAddEvconnFlag) != 0;
    int32_t code = CLMSG_SUCCESS;
    if (c->hdr.pid == 0)
        return Filt_serve_close(c, "Tr [fil-cr-re 0]\n");
    if (!c->own_host) {
        Sys_spin_guard g(&pfilt->slock);
        const ULONG ip = c->pcd->pcld != nullptr ? c->pcd->pcld->client_ip : 0;
        if (pfilt->event_ip != 0 && pfilt->event_ip != ip) {
            code = aux ? kRegFailed : CLMSG_WRONG_CLIENT;
        } else if (!ev->remote_reg) {
            pfilt->event_ip = ip;
            pfilt->event_ip_count += 1;
            ev->remote_reg = true;
            Sys_trace(0, "Event handling registered for %s pid %u (%u)\n", c->peer, c->hdr.pid,
                      pfilt->event_ip_count);
            if (aux)
                code = kRegFailed;
        }
    } else {
        Sys_trace(0, "Event handling registered for local client pid %u\n", c->hdr.pid);
        if (aux)
            code = kRegFailed; // one event connection per registration (see the file's head)
    }
    if (ev->token == 0)
        ev->token = new_token(c->pcd);
    ev->pid = c->hdr.pid;
    set_event_reply(c, code, 0);
    c->hdr.cookie = ev->token;
    return Filt_serve_send(c);
}

// ---- types 17 and 19 --------------------------------------------------------------------------------------

// Whether a start of event handling may register what it names. An application: one that may register. A
// grid worker: only a process of this host (the daemon starts the workers here; a client elsewhere that
// took a grid's registration over would receive its invocations), for its own grid, with a worker count and
// index the descriptor can hold.
bool start_args_ok(FILT_SERVE_CTX* c, bool is_igid) {
    const CLMSG_HDR& h = c->hdr;
    if (!is_igid)
        return Filt_app_id_may_register(h.param1);
    if (!c->own_host || h.param1 == 0 || h.param4 > FILT_MAX_IGW || (h.param4 != 0 && h.param5 >= h.param4) ||
        (h.param4 == 0 && h.param5 != 0) ||
        (Filt_is_grid_key(h.key) && h.key.obj_id.u32_comp[0] != h.param1)) {
        Sys_trace(0, "Warning: grid worker registration of pid %u for grid %u refused (%s %u %u)\n", h.pid,
                  h.param1, c->peer, h.param4, h.param5);
        return false;
    }
    return true;
}

// Tells the event connection which grid its process works for (the connection then restarts the grid's
// ended workers when it breaks).
void queue_grid_notice(FILT_STATE* pfilt, BLOCKQ* q, const VESK_OBJKEY& key) {
    FILT_EDESCR* ped = Filt_alloc_edescr(pfilt);
    SYS_ASSERT(ped != nullptr);
    ped->key = key;
    ped->partno = 0;
    ped->ev_code = FILT_IG_EV_REGISTERED;
    ped->pad = nullptr;
    Blockq_enq(q, &ped->link);
}

bool serve_start(FILT_SERVE_CTX* c) {
    FILT_STATE* pfilt = c->pfilt;
    if (!Filt_serve_flush_body(c, c->hdr.body_len))
        return false;
    const CLMSG_HDR& h = c->hdr;
    if (h.cookie == 0 || h.pid == 0)
        return Filt_serve_close(c, "Tr [fil-cr-se 0]\n");
    Sys_trace(0, "Start event handling for %s pid %u app id %u (%u)\n", c->peer, h.pid, h.param1, h.param3);
    int32_t code = CLMSG_SUCCESS;
    const bool is_igid = h.param3 != 0;
    if ((h.param2 != 0 && h.param2 != pfilt->start_time) || !start_args_ok(c, is_igid)) {
        code = kStartFailed;
    } else {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.m);
        auto it = r.live.find(h.cookie);
        if (it == r.live.end()) {
            code = kStartFailed;
        } else {
            const bool guid = h.aux_key.flags == 1;
            Filt_register_app_events(pfilt, h.param1, h.pid, h.auth_tkt, guid ? 1 : 0,
                                     guid ? h.aux_key.app_id : 0, guid ? h.aux_key.obj_id.u8_comp : nullptr,
                                     &it->second->blockq, is_igid ? 1 : 0, is_igid ? h.param4 : 0,
                                     is_igid ? h.param5 : 0);
            if (is_igid && Filt_is_grid_key(h.key))
                queue_grid_notice(pfilt, &it->second->blockq, h.key);
        }
    }
    if (code != CLMSG_SUCCESS)
        Sys_trace(0, "Warning: cannot start event handling for pid %u app id %d (%d %d %d)\n", h.pid,
                  (int)h.param1, (int)h.param2, (int)pfilt->start_time, 0);
    set_event_reply(c, code, 0);
    return Filt_serve_send(c);
}

bool serve_stop(FILT_SERVE_CTX* c) {
    if (!Filt_serve_flush_body(c, c->hdr.body_len))
        return false;
    const CLMSG_HDR& h = c->hdr;
    if (h.pid == 0)
        return Filt_serve_close(c, "Tr [fil-cr-st 0]\n");
    int32_t code = h.ret_code;
    if (Filt_stop_app_events(c->pfilt, h.param1, h.pid) == 1) {
        Sys_trace(0, "Stopped event handling requested for %s pid %u app id %d\n", c->peer, h.pid,
                  (int)h.param1);
        code = CLMSG_SUCCESS;
    }
    set_event_reply(c, code, 0);
    return Filt_serve_send(c);
}

// ---- type 12: answers
// ---------------------------------------------------------------------------------------

STOR_STATE* local_store(FILT_STATE* pfilt, ULONG partno) {
    return partno < STOR_DEF_NPART ? __atomic_load_n(&pfilt->stor_list[partno], __ATOMIC_ACQUIRE) : nullptr;
}

// An object's expiry or backing-store request offered to a client (queued by the store's callback with the
// application's registration), as opposed to invocation events and grid notices.
bool is_object_offer(const FILT_EDESCR* ped) {
    switch (ped->ev_code) {
    case STOR_EXP_TIMEOUT:
    case STOR_EXP_LRU:
    case STOR_EXP_REQUEST:
    case STOR_EXP_REFRESHA:
    case STOR_EXP_WRITEBEH:
    case STOR_EXP_ERASEBEH:
        return ped->pad != nullptr && ped->partno < STOR_DEF_NPART;
    default:
        return false;
    }
}

bool current_registration(FILT_STATE* pfilt, FILT_ADESCR* pad, const VESK_OBJKEY& k) {
    FILT_ADESCR* cur = Filt_adescr_lookup(pfilt, k.app_id & MGTI_MAX_APP_ID, 0);
    return cur != nullptr && cur == pad;
}

// Acts on the client's answer about the last event.
void take_answer(FILT_SERVE_CTX* c, ULONG answer) {
    FILT_STATE* pfilt = c->pfilt;
    FILT_EVCONN* ev = c->pev;
    if (!ev->has_last)
        return;
    VESK_OBJKEY k = ev->last_key;
    if (ev->skipped)
        answer = kAnsNotHandled;
    const ULONG space = k.app_id & FILT_APPID_SPACE_MASK;
    if (space == STOR_APPID_SPACE_BACKSTORE && answer != kAnsNotHandled)
        answer = kAnsHandled;
    else if (space == 0x80000000u && answer != kAnsNotHandled)
        answer = kAnsErased;
    ev->has_last = false;
    ev->skipped = false;
    if (answer == kAnsNone || answer > kAnsNotHandled)
        return;
    STOR_STATE* pstor = local_store(pfilt, ev->last_partno);
    if (answer == kAnsNotHandled) {
        {
            Sys_spin_guard g(&pfilt->slock);
            if (current_registration(pfilt, ev->last_pad, k) && !ev->last_pad->events_handled &&
                ev->last_pad->unhandled_events < kMaxUnhandled)
                ev->last_pad->unhandled_events += 1;
        }
        if (pstor != nullptr)
            Stor_reexpire_by_key(pstor, &k);
        return;
    }
    {
        Sys_spin_guard g(&pfilt->slock);
        if (current_registration(pfilt, ev->last_pad, k)) {
            ev->last_pad->unhandled_events = 0;
            ev->last_pad->events_handled = 1;
        }
    }
    if (pstor == nullptr)
        return;
    if (answer == kAnsHandled) {
        if (pfilt->part_master[ev->last_partno])
            Stor_deq_expiredq_by_key(pstor, &k);
        else
            Stor_reexpire_by_key(pstor, &k);
        return;
    }
    // The client erased the object behind: its dependents expire and it goes through its master.
    Filt_expire_depend(pfilt, nullptr, &k);
    Filt_remove_by_key(pfilt, 0, nullptr, &k);
}

// ---- type 12: delivery -----------------------------------------------------------------------------------

// Writes the keys of an evaluation: the results object's blocks one after the other.
bool write_keys(FILT_SERVE_CTX* c, STOR_OBJDSC* pdsc, ULONG nkeys) {
    ULONG left = nkeys;
    bool first = true;
    for (STOR_OBJDSC* blk = pdsc; blk != nullptr && left > 0;
         blk = static_cast<STOR_OBJDSC*>(blk->xt->pqry)) {
        const ULONG at = first ? STOR_QRYHDR_KEYS_AT : STOR_QRY_INV_KEYS_AT;
        first = false;
        SYS_ASSERT(blk->is_alloc && blk->obj_len >= at);
        ULONG n = std::min<ULONG>(left, (blk->obj_len - at) / kKeyLen);
        const UCHAR* p = reinterpret_cast<const UCHAR*>(blk->phdr) + at;
        for (ULONG done = 0; done < n;) {
            const ULONG m = std::min(kKeyChunk, n - done);
            if (!Filt_serve_write(c, p + ULONGLONG(done) * kKeyLen, m * kKeyLen))
                return false;
            done += m;
        }
        left -= n;
    }
    if (left != 0) {
        // Fewer keys than the results header counts: the rest go as null keys, which the worker counts as
        // gone objects; the connection stays in step.
        Sys_trace(0, "Tr [fil-cr-as 4] %u\n", (unsigned)left);
        static const VESK_OBJKEY kNull[16] = {};
        while (left > 0) {
            const ULONG m = std::min<ULONG>(left, 16);
            if (!Filt_serve_write(c, kNull, m * kKeyLen))
                return false;
            left -= m;
        }
    }
    return true;
}

// An evaluation: the context, the parameter bytes (when they travel behind the request), then the keys. The
// event's payload is given back either way.
bool send_evaluation(FILT_SERVE_CTX* c, FILT_EDESCR* ped) {
    FILT_STATE* pfilt = c->pfilt;
    auto* pev = static_cast<FILT_EVINV*>(ped->pparams);
    STOR_INVCON_REC ic;
    Filt_inv_context(pfilt, *pev, &ic);
    const bool inv_once = ic.req_hdr.app_id == MGTI_APPID_INVOKE_ONCE;
    Sys_trace(6,
              "Conn_rcvr: start client invocation; result partno %d partno %d hindex %d nkeys %d nhosts %d "
              "merge_mask %x\n",
              (int)Stor_get_partno(&ic.results_key), (int)pev->lowest, (int)ic.host_index, (int)ic.num_keys,
              (int)Part_get_map_nhosts(ic.host_map), 0u);
    bool ok = Filt_serve_send(c, &ic, sizeof ic);
    if (ok && pev->params_len != 0)
        ok = Filt_serve_write(c, pev->params.get(), pev->params_len);
    if (ok) {
        if (inv_once) {
            static const VESK_OBJKEY kNull{};
            ok = Filt_serve_write(c, &kNull, kKeyLen);
        } else {
            ok = write_keys(c, pev->pdsc, ic.num_keys);
        }
    }
    if (!ok)
        Sys_trace(0, "Tr [fil-cr-as 1] %d \n", -1);
    Filt_free_evinv(pfilt, pev);
    ped->pparams = nullptr;
    return ok;
}

// Events of a grid to its workers (stop, signals): they carry the grid key, not an application's object.
bool grid_event(ULONG code) {
    return code == FILT_IG_EV_STOP || code == FILT_IG_EV_SIGNAL || (code >= FILT_IG_EV_META && code <= 19);
}

// A grid worker's connection learns its grid: the notice its registration queued. The next event, if any.
FILT_EDESCR* take_grid_notice(FILT_SERVE_CTX* c, FILT_EDESCR* ped) {
    if (ped == nullptr || ped->ev_code != FILT_IG_EV_REGISTERED)
        return ped;
    FILT_EVCONN* ev = c->pev;
    if (Filt_is_grid_key(ped->key)) {
        ev->is_igw = true;
        ev->ig_key = ped->key;
        ev->ig_seq = Filt_ig_start_seq(c->pfilt, ped->key);
        if (ev->ig_seq == 0)
            Sys_trace(0, "Tr [fil-cr-ign 0]\n");
    }
    Filt_free_edescr(c->pfilt, ped);
    return reinterpret_cast<FILT_EDESCR*>(Blockq_deq(&c->pcd->blockq, kPollWaitMs));
}

// The registration's identity on the reply; false when the event is withheld for lack of permission.
bool fill_identity(FILT_SERVE_CTX* c, FILT_EDESCR* ped) {
    FILT_STATE* pfilt = c->pfilt;
    FILT_EVCONN* ev = c->pev;
    ULONG app = 0, tkt = 0, guid_hash = 0;
    bool use_guid = false;
    uint8_t guid[16] = {};
    {
        Sys_spin_guard g(&pfilt->slock);
        FILT_ADESCR* pad = ped->pad;
        if (pad == nullptr || pad->code != FILT_ADESCR_CODE)
            return false;
        app = pad->app_id;
        tkt = pad->auth_tkt;
        use_guid = pad->use_guid != 0;
        guid_hash = pad->guid_hash;
        std::memcpy(guid, pad->guid, sizeof guid);
    }
    CLMSG_HDR& h = c->hdr;
    h.param3 = app;
    h.auth_tkt = tkt;
    std::memset(&h.aux_key, 0, sizeof h.aux_key);
    if (use_guid) {
        h.aux_key.flags = 1;
        h.aux_key.app_id = guid_hash;
        std::memcpy(h.aux_key.obj_id.u8_comp, guid, sizeof guid);
    }
    const ULONG code = ped->ev_code;
    const bool invocation = code >= STOR_EXP_INV_EVAL && code <= 6;
    if (invocation || grid_event(code))
        return true;
    const ULONG key_app = ped->key.app_id & MGTI_MAX_APP_ID;
    const int rc = Filt_auth_check_tkt(c, app, tkt, 2);
    if (rc == 1 && app == key_app) {
        ev->warned = false;
        return true;
    }
    if (rc == -1511 || rc == -1510) {
        if (!ev->warned)
            Sys_trace(0, "Warning: event handling for app id %d is not authorized (%d %u).\n", (int)app, rc,
                      tkt);
        ev->warned = true;
    } else if (rc != 1) {
        Sys_trace(0, "Tr [fil-cr-as 0] %d\n", rc);
    }
    return false;
}

// A one-key invocation: the context (its key field cleared), the parameters, then the key. It takes no
// answer on this connection: the worker answers with type 40. An event that cannot reach the worker (the
// registration went, or the write failed) answers the invoker at once.
bool send_one_key(FILT_SERVE_CTX* c, FILT_EDESCR* ped, bool withheld) {
    FILT_STATE* pfilt = c->pfilt;
    std::unique_ptr<FILT_EVSMI> ev(static_cast<FILT_EVSMI*>(ped->pparams));
    ped->pparams = nullptr;
    Filt_free_edescr(pfilt, ped);
    CLMSG_HDR& h = c->hdr;
    if (withheld) {
        Filt_smi_worker_gone(ev->token);
        set_event_reply(c, CLMSG_SUCCESS, 0);
        return Filt_serve_send(c);
    }
    h.key = ev->key;
    h.key2.app_id = FILT_EV_SMI;
    set_event_reply(c, CLMSG_SUCCESS, ULONG(STOR_INVCON_LEN + ev->params.size()));
    STOR_INVCON_REC ic = ev->ic;
    std::memset(&ic.results_key, 0, sizeof ic.results_key);
    const bool ok = Filt_serve_send(c, &ic, sizeof ic) &&
                    Filt_serve_write(c, ev->params.data(), ULONG(ev->params.size())) &&
                    Filt_serve_write(c, &ev->key, kKeyLen);
    if (ok)
        Filt_smi_delivered(ev->token, c->pev->token);
    else
        Filt_smi_worker_gone(ev->token);
    return ok;
}

// A merge of a node's partial result into its predecessor's: the context alone (no keys). The worker
// answers with type 33. One that no worker can take goes on with the node's keys counted as failed.
bool send_merge(FILT_SERVE_CTX* c, FILT_EDESCR* ped, bool withheld) {
    FILT_STATE* pfilt = c->pfilt;
    std::unique_ptr<STOR_INVCON_REC> ic(static_cast<STOR_INVCON_REC*>(ped->pparams));
    ped->pparams = nullptr;
    CLMSG_HDR& h = c->hdr;
    h.key = ped->key;
    Filt_free_edescr(pfilt, ped);
    if (withheld) {
        Filt_inv_merge_lost(pfilt, &c->pcd->revent, *ic);
        set_event_reply(c, CLMSG_SUCCESS, 0);
        return Filt_serve_send(c);
    }
    h.key2.app_id = STOR_EXP_INV_MERGE;
    set_event_reply(c, CLMSG_SUCCESS, STOR_INVCON_LEN);
    Sys_trace(6, "Conn_rcvr: start client merge; pred partno %d hindex %d merge_succ %x null %d\n",
              (int)Stor_get_partno(&ic->results_key), (int)ic->host_index, ic->merged_mask,
              (int)ic->null_results);
    const bool ok = Filt_serve_send(c, ic.get(), sizeof *ic);
    if (!ok)
        Sys_trace(0, "Tr [fil-cr-as 1] %d \n", -2);
    return ok;
}

bool serve_poll(FILT_SERVE_CTX* c) {
    FILT_STATE* pfilt = c->pfilt;
    if (!Filt_serve_flush_body(c, c->hdr.body_len))
        return false;
    FILT_EVCONN* ev = evconn(c);
    Sys_trace(6, "Start async handling for key %d\n", (int)c->hdr.key.obj_id.u32_comp[0]);
    if (ev->pid == 0 || c->hdr.pid != ev->pid) {
        ev->has_last = false;
        std::memset(&c->hdr.key, 0, sizeof c->hdr.key);
        set_event_reply(c, CLMSG_WRONG_CLIENT, 0);
        return Filt_serve_send(c);
    }
    const ULONG answer = c->hdr.param1;
    if (answer > kAnsMax)
        return Filt_serve_close(c, "Tr [fil-cr-as 5] %u\n", (unsigned)answer);
    take_answer(c, answer);
    c->evconn = 1;
    LINK* l = Blockq_deq(&c->pcd->blockq, kPollWaitMs);
    auto* ped = take_grid_notice(c, reinterpret_cast<FILT_EDESCR*>(l));
    CLMSG_HDR& h = c->hdr;
    std::memset(&h.key, 0, sizeof h.key);
    std::memset(&h.key2, 0, sizeof h.key2);
    if (ped == nullptr) {
        set_event_reply(c, CLMSG_SUCCESS, 0);
        return Filt_serve_send(c);
    }
    SYS_ASSERT(ped->code == FILT_EDESCR_CODE);
    const ULONG code = ped->ev_code;
    const bool withheld = !fill_identity(c, ped);
    if (code == STOR_EXP_INV_EVAL) {
        if (withheld) {
            // The registration went meanwhile: the invocation's keys fail here rather than wait for a worker.
            auto* pev = static_cast<FILT_EVINV*>(ped->pparams);
            STOR_INVCON_REC ic;
            Filt_inv_context(pfilt, *pev, &ic);
            ic.num_failed = ic.num_keys;
            Filt_free_evinv(pfilt, pev);
            Filt_free_edescr(pfilt, ped);
            Filt_send_invcon(pfilt, &c->pcd->revent, ic);
            set_event_reply(c, CLMSG_SUCCESS, 0);
            return Filt_serve_send(c);
        }
        h.key = ped->key;
        h.key2.app_id = code;
        // The context, then the invocation's parameter bytes when they travel behind the request, then the
        // keys (which the context counts).
        const auto* pev = static_cast<const FILT_EVINV*>(ped->pparams);
        set_event_reply(c, CLMSG_SUCCESS, STOR_INVCON_LEN + pev->params_len);
        const bool ok = send_evaluation(c, ped);
        Filt_free_edescr(pfilt, ped);
        return ok;
    }
    if (code == FILT_EV_SMI)
        return send_one_key(c, ped, withheld);
    if (code == STOR_EXP_INV_MERGE)
        return send_merge(c, ped, withheld);
    // An expiry or backing-store request: the client answers it with its next poll. A grid's event takes no
    // answer.
    ev->has_last = !grid_event(code);
    ev->last_key = ped->key;
    ev->last_code = code;
    ev->last_partno = ped->partno;
    ev->last_pad = ped->pad;
    ev->skipped = withheld;
    if (!withheld) {
        h.key = ped->key;
        if (!grid_event(code))
            h.key.app_id &= MGTI_MAX_APP_ID;
        h.key2.app_id = code;
    }
    Filt_free_edescr(pfilt, ped);
    set_event_reply(c, CLMSG_SUCCESS, 0);
    return Filt_serve_send(c);
}

} // namespace

bool Filt_serve_events(FILT_SERVE_CTX* c) {
    switch (c->hdr.msg_type) {
    case CLMSG_REGEV_REQ_MSG:
        return serve_register(c);
    case CLMSG_STARTEV_REQ_MSG:
        return serve_start(c);
    case CLMSG_STOPEV_REQ_MSG:
        return serve_stop(c);
    default:
        return serve_poll(c);
    }
}

void Filt_events_close(FILT_SERVE_CTX* c) {
    FILT_STATE* pfilt = c->pfilt;
    FILT_EVCONN* ev = c->pev;
    if (ev == nullptr)
        return;
    if (ev->token != 0) {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.m);
        r.live.erase(ev->token);
    }
    if (ev->remote_reg) {
        Sys_spin_guard g(&pfilt->slock);
        if (pfilt->event_ip_count > 0 && --pfilt->event_ip_count == 0)
            pfilt->event_ip = 0;
    }
    // An event delivered and not yet answered is offered again.
    if (ev->has_last)
        if (STOR_STATE* pstor = local_store(pfilt, ev->last_partno))
            Stor_reexpire_by_key(pstor, &ev->last_key);
    Filt_adescr_purge(pfilt, &c->pcd->blockq);
    // Evaluations still queued give their keys back: the invocation fails there at its time limit.
    while (LINK* l = Blockq_deq(&c->pcd->blockq, 0)) {
        auto* ped = reinterpret_cast<FILT_EDESCR*>(l);
        if (ped->ev_code == STOR_EXP_INV_EVAL) {
            Filt_free_evinv(pfilt, static_cast<FILT_EVINV*>(ped->pparams));
            ped->pparams = nullptr;
        } else if (ped->ev_code == STOR_EXP_INV_MERGE) {
            // The node's merge is lost with the connection: the invocation fails at its time limit.
            delete static_cast<STOR_INVCON_REC*>(ped->pparams);
            ped->pparams = nullptr;
        } else if (ped->ev_code == FILT_EV_SMI) {
            // A one-key invocation no worker will see: its invoker is answered now.
            std::unique_ptr<FILT_EVSMI> smi(static_cast<FILT_EVSMI*>(ped->pparams));
            Filt_smi_worker_gone(smi->token);
            ped->pparams = nullptr;
        } else if (is_object_offer(ped)) {
            // An expiry or backing-store offer the client never took: its object is notified again (offered
            // to a later registration, or removed as unclaimed), where dropping the offer would leave the
            // object with its expiry spent, never to go.
            if (STOR_STATE* pstor = local_store(pfilt, ped->partno))
                Stor_reexpire_by_key(pstor, &ped->key);
        }
        Filt_free_edescr(pfilt, ped);
    }
    // One-key invocations delivered here and not answered: their worker is gone with the connection.
    Filt_smi_evconn_closed(ev->token);
    if (ev->is_igw)
        Filt_ig_worker_conn_lost(pfilt, ev->ig_key, ev->ig_seq);
    delete ev;
    c->pev = nullptr;
}

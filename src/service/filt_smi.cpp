// filt_smi: one-key invocations of a worker. The requesting connection builds the invocation context,
// queues an event of code 6 for the worker registered here for the key's application and waits (at most the
// invocation's time limit, and never without one); the worker's answer (type 40) arrives on any connection
// and is handed to the waiting invocation that its context names.
//
// Waiting invocations are kept by token. A token is a random 64-bit value that the service never hands out
// twice while it waits; it leaves this host only inside the worker's context. An answer is taken only when
// its token names an invocation still waiting, with the same request id and this host as the requester, so
// that a late answer (the invoker gave up), a second answer or one that names nothing is acknowledged and
// dropped. Type 40 carries no ticket: the token is what guards an invoker's answer.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>

#include "service/filt_invoke.h"
#include "service/filt_part.h"

namespace {

constexpr int32_t kWorkerGone = -1;

struct Pending {
    uint32_t req_id = 0;
    int32_t answer = 0;     // 0 waiting, 1 answered, kWorkerGone
    uint64_t evq_token = 0; // the event connection the event went out on, once delivered
    STOR_INVCON_REC ic{};   // the worker's context, once answered
    std::vector<UCHAR> data;
    std::condition_variable cv;
};

struct Registry {
    std::mutex m;
    std::unordered_map<uint64_t, std::shared_ptr<Pending>> live;
    std::mt19937_64 rng{std::random_device{}()};
    uint32_t next_req = 0;
};

Registry& registry() {
    static Registry r;
    return r;
}

// A new waiting invocation: its token and request id.
uint64_t add_pending(const std::shared_ptr<Pending>& p) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    uint64_t t;
    do
        t = r.rng();
    while (t == 0 || r.live.count(t) != 0);
    if (++r.next_req == 0)
        r.next_req = 1;
    p->req_id = r.next_req;
    r.live[t] = p;
    return t;
}

void drop_pending(uint64_t token) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    r.live.erase(token);
}

// Ends a waiting invocation with an answer (under the registry's lock).
void settle(Pending& p, int32_t answer) {
    if (p.answer != 0)
        return;
    p.answer = answer;
    p.cv.notify_all();
}

ULONG wait_limit_s(const VESK_INDEX_HDR& q) {
    return q.timeout_s == 0 || q.timeout_s > FILT_MAX_INVOKE_WAIT_S ? FILT_MAX_INVOKE_WAIT_S : q.timeout_s;
}

// The context the worker gets: one key, this host as the requester, the token and request id that name the
// waiting invocation. Parameter bytes travel after it; their address in the client's process does not.
STOR_INVCON_REC smi_context(FILT_STATE* pfilt, const VESK_INDEX_HDR& q, const VESK_OBJKEY& key,
                            uint32_t params_len, uint64_t token, uint32_t req_id) {
    STOR_INVCON_REC ic{};
    ic.code = STOR_INVCON_REC_CODE;
    ic.num_keys = 1;
    ic.is_local = 1; // the worker reports its own counts
    ic.src_host = pfilt->host_id;
    ic.src_param = req_id;
    ic.src_inst = token;
    ic.results_key = key;
    ic.req_hdr = q;
    if (q.immediate_params == VESKLIB_PARAMS_KEY_IS_POINTER) {
        std::memset(&ic.req_hdr.params_key, 0, sizeof ic.req_hdr.params_key);
        std::memcpy(&ic.req_hdr.params_key, &params_len, sizeof params_len);
    }
    ic.host_id = pfilt->host_id;
    return ic;
}

// Queues the event for the worker registered for the key's application; false when there is none.
bool queue_event(FILT_STATE* pfilt, FILT_EVSMI* ev) {
    Sys_spin_guard g(&pfilt->slock);
    FILT_ADESCR* pad = Filt_adescr_lookup(pfilt, ev->key.app_id, 0);
    if (pad == nullptr || pad->pblockq[0] == nullptr || !Filt_evq_takes_invocation(pad->pblockq[0]))
        return false;
    FILT_EDESCR* ped = Filt_alloc_edescr(pfilt);
    SYS_ASSERT(ped != nullptr);
    ped->key = ev->key;
    ped->partno = 0;
    ped->ev_code = FILT_EV_SMI;
    ped->pad = pad;
    ped->pparams = ev;
    Blockq_enq(pad->pblockq[0], &ped->link);
    return true;
}

bool reply_result(FILT_SERVE_CTX* c, const Pending& p) {
    VESK_INVOKE_RESULT res{};
    res.reserved = VESKLIB_INDEX_OP_INVOKE_ONE_KEY;
    res.num_successful = p.ic.num_successful;
    res.num_failed = p.ic.num_failed;
    if (p.ic.num_failed != 0)
        res.exceptions_key = p.ic.exceptions_key;
    Filt_serve_set_reply(c, CLMSG_SUCCESS, ULONG(sizeof res + p.data.size()));
    return Filt_serve_send(c, &res, sizeof res) && Filt_serve_write(c, p.data.data(), ULONG(p.data.size()));
}

} // namespace

bool Filt_serve_smi_invoke(FILT_SERVE_CTX* c, const FILT_INV_PLAN& plan, const UCHAR* part, ULONG consumed) {
    FILT_STATE* pfilt = c->pfilt;
    VESK_INDEX_HDR q;
    std::memcpy(&q, part, sizeof q);
    // The parameters' length was bounded by the plan before this buffer is made.
    auto ev = std::make_unique<FILT_EVSMI>();
    ev->params.resize(plan.params_len);
    if (!Filt_serve_read_body(c, ev->params.data(), plan.params_len))
        return false;
    consumed += plan.params_len;
    if (consumed != c->hdr.body_len && !Filt_serve_flush_body(c, c->hdr.body_len - consumed))
        return false;
    if (!Filt_serve_serving(c))
        return false;
    if (!Filt_smi_request_ok(&c->hdr, &q, plan.params_len)) {
        Sys_trace(0, "Tr [fil-cr-i 11] %x %x\n", c->hdr.key.app_id, q.app_id);
        return Filt_serve_reply(c, CLMSG_FAILED);
    }
    // One-key invocations of a grid's workers are not served here: one that names a grid finds no worker.
    if (q.invgrid_id != 0)
        return Filt_serve_reply(c, CLMSG_NOT_READY);
    ev->key = c->hdr.key;
    auto p = std::make_shared<Pending>();
    ev->token = add_pending(p);
    const uint64_t token = ev->token;
    ev->ic = smi_context(pfilt, q, ev->key, plan.params_len, token, p->req_id);
    Sys_trace(6, "Invoke timeout = %d secs.\n", (int)wait_limit_s(q));
    if (!queue_event(pfilt, ev.get())) {
        drop_pending(token);
        Sys_trace(0, "Warning: app id %d not registered for method invocation; invocation aborted.\n",
                  (int)ev->key.app_id);
        return Filt_serve_reply(c, CLMSG_NOT_READY);
    }
    ev.release(); // the event's now: freed when it is delivered or dropped
    Registry& r = registry();
    std::unique_lock<std::mutex> g(r.m);
    p->cv.wait_for(g, std::chrono::seconds(wait_limit_s(q)), [&] { return p->answer != 0; });
    r.live.erase(token);
    const int32_t answer = p->answer;
    g.unlock();
    if (answer == 1)
        return reply_result(c, *p);
    return Filt_serve_reply(c, answer == kWorkerGone ? CLMSG_NOT_READY : CLMSG_TIMEOUT);
}

bool Filt_serve_smi_done(FILT_SERVE_CTX* c) {
    FILT_STATE* pfilt = c->pfilt;
    const FILT_SMI_DONE_PLAN plan = Filt_smi_done_plan(&c->hdr, pfilt->start_time);
    if (!plan.ok) {
        Sys_trace(0, "Tr [fil-cr-id 1] %u %u\n", c->hdr.body_len, c->hdr.data_len);
        if (plan.close_after) {
            Filt_serve_set_reply(c, plan.reject_code, 0, Filt_reply_fields::param2);
            Filt_serve_send(c);
            return false;
        }
        if (c->hdr.body_len != 0 && !Filt_serve_flush_body(c, c->hdr.body_len))
            return false;
        Filt_serve_set_reply(c, plan.reject_code, 0, Filt_reply_fields::param2);
        return Filt_serve_send(c);
    }
    STOR_INVCON_REC ic;
    if (!Filt_serve_read_body(c, &ic, sizeof ic))
        return false;
    // The result is read only for an invocation still waiting here; anything else is read past.
    std::shared_ptr<Pending> p;
    if (plan.reply_code == CLMSG_SUCCESS && ic.code == STOR_INVCON_REC_CODE &&
        ic.src_host == pfilt->host_id) {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.m);
        auto it = r.live.find(ic.src_inst);
        if (it != r.live.end() && it->second->req_id == ic.src_param && it->second->answer == 0)
            p = it->second;
    }
    std::vector<UCHAR> data;
    if (p != nullptr) {
        data.resize(plan.result_len);
        if (!Filt_serve_read_body(c, data.data(), plan.result_len))
            return false;
    } else if (plan.result_len != 0 && !Filt_serve_flush_body(c, plan.result_len)) {
        return false;
    }
    Filt_serve_set_reply(c, plan.reply_code, 0, Filt_reply_fields::param2);
    const bool ok = Filt_serve_send(c);
    bool taken = false;
    if (p != nullptr) {
        std::lock_guard<std::mutex> g(registry().m);
        if (p->answer == 0) {
            p->ic = ic;
            p->data = std::move(data);
            settle(*p, 1);
            taken = true;
        }
    }
    if (!taken && plan.reply_code == CLMSG_SUCCESS)
        Sys_trace(0, "Tr [fil-cr-id 2]: %d %d %d %d\n", (int)(ic.src_host == pfilt->host_id),
                  (int)(p != nullptr), (int)ic.src_param, (int)(ic.code == STOR_INVCON_REC_CODE));
    return ok;
}

void Filt_smi_delivered(uint64_t token, uint64_t evq_token) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    auto it = r.live.find(token);
    if (it != r.live.end())
        it->second->evq_token = evq_token;
}

void Filt_smi_worker_gone(uint64_t token) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    auto it = r.live.find(token);
    if (it != r.live.end())
        settle(*it->second, kWorkerGone);
}

void Filt_smi_evconn_closed(uint64_t evq_token) {
    if (evq_token == 0)
        return;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    for (auto& [t, p] : r.live)
        if (p->evq_token == evq_token)
            settle(*p, kWorkerGone);
}

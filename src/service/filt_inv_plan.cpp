// filt_inv_plan: what the service makes of a type 29 request, decided from its bytes alone before anything is
// allocated or sent. Every length a client sends is bounded here; what the client library never sends (an
// operation it does not know, lengths that do not add up, specs out of range, a query spec that is no valid
// query blob) is refused with an error reply, and the request never reaches a consistency check.
#include <cstring>

#include "client/query.h"
#include "service/filt_invoke.h"

namespace {

constexpr uint32_t kIndexHdrLen = sizeof(VESK_INDEX_HDR);
constexpr uint32_t kSpecLen = sizeof(VESK_INDEX_SPEC);

FILT_INV_PLAN refuse(FILT_INV_PLAN p, int32_t code) {
    p.how = Filt_inv_how::refuse;
    p.reject_code = code;
    return p;
}

// The applications a query or count may select: a user application, all of them, the application names.
bool query_app_ok(uint32_t app) {
    return app <= MGTI_MAX_APP_ID || app == MGTI_ALL_APP_IDS || app == VESKLIB_APPID_APPNAME_RECORDS;
}

bool index_specs_ok(const VESK_INDEX_HDR& q, const uint8_t* specs, uint32_t part_len) {
    if (q.num_index > VESKLIB_DEF_MAX_INDEX || part_len != kIndexHdrLen + kSpecLen * q.num_index)
        return false;
    for (uint32_t i = 0; i < q.num_index; ++i) {
        VESK_INDEX_SPEC s;
        std::memcpy(&s, specs + i * kSpecLen, kSpecLen);
        if (s.index >= VESKLIB_DEF_MAX_INDEX)
            return false;
    }
    return true;
}

FILT_INV_PLAN check_query(FILT_INV_PLAN p, const VESK_INDEX_HDR& q, const uint8_t* part, uint32_t len) {
    if (p.params_len != 0 || !query_app_ok(q.app_id) || q.reserved1 > VESKLIB_QUERY_USE_QUERY_SPEC)
        return refuse(p, CLMSG_FAILED);
    const uint32_t rest = p.part_len - kIndexHdrLen;
    if (q.reserved1 == VESKLIB_QUERY_USE_QUERY_SPEC) {
        if (q.num_index != rest || rest == 0)
            return refuse(p, CLMSG_FAILED);
        // A spec read with the header is checked now; one that travels in its own object when it is read.
        if (!p.spec_object && (len < p.part_len || Query_is_blob_valid(0, part + kIndexHdrLen, rest) != 1))
            return refuse(p, CLMSG_FAILED);
    } else if (p.spec_object || len < p.part_len || !index_specs_ok(q, part + kIndexHdrLen, p.part_len)) {
        return refuse(p, CLMSG_FAILED);
    }
    p.how = Filt_inv_how::query;
    return p;
}

// The applications an invocation may run over: a user application, all of them, the invoke-once and
// store-test applications, and the databases of the Redis-protocol support.
bool invoke_app_ok(uint32_t app) {
    return app <= MGTI_MAX_APP_ID || app == MGTI_ALL_APP_IDS || app == MGTI_APPID_INVOKE_ONCE ||
           app == MGTI_APPID_TEST || (app & 0xF0000000u) == 0xD0000000u;
}

FILT_INV_PLAN check_invoke(FILT_INV_PLAN p, const VESK_INDEX_HDR& q, const uint8_t* part, uint32_t len) {
    if (!invoke_app_ok(q.app_id) || q.reserved1 > VESKLIB_QUERY_USE_QUERY_SPEC)
        return refuse(p, CLMSG_FAILED);
    // Parameters travel in the request header (inline, or as the key of their own object), or as bytes
    // after the request part: then the header says so and names their length, as the client library sends
    // them, and they are bounded (Filt_inv_check).
    if (!Filt_inv_params_ok(q, p.params_len))
        return refuse(p, CLMSG_FAILED);
    const uint32_t params = p.params_len;
    p.params_len = 0;
    // The selection is checked as a query's; the application was checked above.
    VESK_INDEX_HDR sel = q;
    sel.app_id = 0;
    FILT_INV_PLAN c = check_query(p, sel, part, len);
    c.params_len = params;
    if (c.how == Filt_inv_how::query)
        c.how = Filt_inv_how::invoke;
    return c;
}

} // namespace

FILT_INV_PLAN Filt_inv_plan(const CLMSG_HDR* h) {
    FILT_INV_PLAN p{};
    p.how = Filt_inv_how::refuse;
    p.reject_code = CLMSG_FAILED;
    // A body longer than any request can be is not read past: the connection closes after the reply.
    if (h->body_len > kIndexHdrLen + FILT_INV_MAX_SPEC + FILT_INV_MAX_SMI_PARAMS) {
        p.close_after = 1;
        return p;
    }
    if (h->body_len != h->data_len || h->data_len <= h->param3)
        return p;
    p.params_len = h->param3;
    p.part_len = h->data_len - h->param3;
    if (p.part_len > kIndexHdrLen + FILT_INV_MAX_SPEC || p.params_len > FILT_INV_MAX_SMI_PARAMS) {
        p.close_after = 1;
        return p;
    }
    if (p.part_len < kIndexHdrLen)
        return p;
    p.spec_object = p.part_len > FILT_INV_INLINE_PART;
    p.read_first = p.spec_object ? kIndexHdrLen : p.part_len;
    p.how = Filt_inv_how::query; // settled by Filt_inv_check
    p.reject_code = 0;
    return p;
}

FILT_INV_PLAN Filt_inv_check(const FILT_INV_PLAN& plan, const void* part, uint32_t len,
                             uint32_t svr_inv_igid) {
    FILT_INV_PLAN p = plan;
    if (p.how == Filt_inv_how::refuse || part == nullptr || len < kIndexHdrLen)
        return refuse(p, CLMSG_FAILED);
    VESK_INDEX_HDR q;
    std::memcpy(&q, part, sizeof q);
    p.op = q.reserved;
    switch (q.reserved) {
    case VESKLIB_INDEX_OP_QUERY:
    case VESKLIB_INDEX_OP_COUNT:
        return check_query(p, q, static_cast<const uint8_t*>(part), len);
    case VESKLIB_INDEX_OP_INVOKE_ONE_KEY:
        // The key travels in the request header; the part is the index header alone.
        if (p.part_len != kIndexHdrLen || q.num_index != 1)
            return refuse(p, CLMSG_FAILED);
        if (q.invgrid_id != 0 && q.invgrid_id == svr_inv_igid) {
            p.how = Filt_inv_how::one_key;
            return p;
        }
        // A worker's evaluation: its application, function and parameters' form as the client library
        // sends them.
        if (q.app_id > MGTI_MAX_APP_ID || q.invoke_op == 0 ||
            q.immediate_params > VESKLIB_PARAMS_KEY_IS_POINTER ||
            (p.params_len != 0 && q.immediate_params != VESKLIB_PARAMS_KEY_IS_POINTER))
            return refuse(p, CLMSG_FAILED);
        p.how = Filt_inv_how::one_key_worker;
        return p;
    case VESKLIB_INDEX_OP_INVOKE:
        if (p.params_len > FILT_INV_MAX_INVOKE_PARAMS) {
            p.close_after = 1;
            return refuse(p, CLMSG_FAILED);
        }
        return check_invoke(p, q, static_cast<const uint8_t*>(part), len);
    default:
        return refuse(p, CLMSG_FAILED);
    }
}

uint32_t Filt_inv_params_len_of(const VESK_INDEX_HDR& q) {
    uint32_t len;
    std::memcpy(&len, reinterpret_cast<const uint8_t*>(&q.params_key), sizeof len);
    return len;
}

bool Filt_inv_params_ok(const VESK_INDEX_HDR& q, uint32_t params_len) {
    if (q.immediate_params > VESKLIB_PARAMS_KEY_IS_POINTER || params_len > FILT_INV_MAX_INVOKE_PARAMS)
        return false;
    if (q.immediate_params != VESKLIB_PARAMS_KEY_IS_POINTER)
        return params_len == 0;
    return Filt_inv_params_len_of(q) == params_len;
}

bool Filt_smi_request_ok(const CLMSG_HDR* h, const VESK_INDEX_HDR* q, uint32_t params_len) {
    if (h == nullptr || q == nullptr || VESK_OBJKEY_IS_NULL(h->key))
        return false;
    // The ticket was checked for the application in param1: it must be the key's.
    if (h->key.app_id != q->app_id || h->param1 != q->app_id || q->app_id > MGTI_MAX_APP_ID)
        return false;
    return params_len == 0 || q->immediate_params == VESKLIB_PARAMS_KEY_IS_POINTER;
}

FILT_SMI_DONE_PLAN Filt_smi_done_plan(const CLMSG_HDR* h, uint32_t start_time) {
    FILT_SMI_DONE_PLAN p{};
    p.reject_code = CLMSG_FAILED;
    // A body longer than a context and the largest result is not read past: the connection closes.
    if (h->body_len > STOR_INVCON_LEN + FILT_SMI_MAX_RESULT ||
        h->data_len > STOR_INVCON_LEN + FILT_SMI_MAX_RESULT) {
        p.close_after = 1;
        return p;
    }
    if (h->body_len != h->data_len || h->data_len < STOR_INVCON_LEN)
        return p;
    p.ok = true;
    p.reject_code = 0;
    p.result_len = h->data_len - STOR_INVCON_LEN;
    p.reply_code = h->param2 == 0 || h->param2 == start_time ? CLMSG_SUCCESS : CLMSG_NOT_READY;
    return p;
}

VESK_OBJKEY Filt_inv_host_key(const VESK_OBJKEY& results_key, ULONG partno) {
    VESK_OBJKEY k = results_key;
    k.ext_obj_id.u32_comp[1] = partno;
    return k;
}

bool Filt_inv_is_merge(const STOR_INVCON_REC& ic) {
    if (!(ic.node_flags & STOR_INVCON_NODE_MERGE))
        return false;
    const VESK_OBJKEY& pk = ic.req_hdr.params_key;
    VESK_OBJKEY a = pk, b = ic.results_key;
    a.ext_obj_id.u32_comp[1] = b.ext_obj_id.u32_comp[1] = 0;
    return pk.app_id == MGTI_APPID_INVOKE && pk.obj_id.u32_comp[0] == 0 && VESK_OBJKEY_IS_EQ(a, b) &&
           !VESK_OBJKEY_IS_EQ(pk, ic.results_key) && pk.ext_obj_id.u32_comp[1] < STOR_DEF_NPART;
}

bool Filt_inv_release_context(const STOR_INVCON_REC& ic, ULONG pred_index, ULONG pred_mask, ULONG pred_partno,
                              STOR_INVCON_REC* pout) {
    if (pred_index == 0 || pred_index >= MGTI_MAX_NHOSTS || pred_mask == 0 || pred_partno == 0 ||
        pred_partno >= STOR_DEF_NPART)
        return false;
    STOR_INVCON_REC& r = *pout;
    std::memset(&r, 0, sizeof r);
    r.code = STOR_INVCON_REC_CODE;
    r.host_index = pred_index;
    r.merged_mask = pred_mask;
    r.node_flags = STOR_INVCON_NODE_RELEASE;
    r.results_key = Filt_inv_host_key(ic.results_key, pred_partno);
    r.exceptions_key = ic.exceptions_key;
    // The request header gives the context object its lifetime at the predecessor.
    r.req_hdr = ic.req_hdr;
    r.src_host = ic.src_host;
    r.src_param = ic.src_param;
    r.src_inst = ic.src_inst;
    r.host_id = ic.host_id;
    std::memcpy(r.host_map, ic.host_map, sizeof r.host_map);
    return true;
}

bool Filt_inv_place_holds(const uint32_t req_map[STOR_DEF_NPART / 32], ULONG lowest,
                          const uint32_t* cur_map) {
    if (cur_map == nullptr)
        return false;
    bool same = true;
    for (ULONG w = 0; w < STOR_DEF_NPART / 32; ++w) {
        if (req_map[w] & ~cur_map[w])
            return false; // a host of the request's map no longer has its lowest partition there
        same = same && req_map[w] == cur_map[w];
    }
    if (lowest >= STOR_DEF_NPART)
        return same;
    return (req_map[0] & 1u) != 0 && (req_map[lowest / 32] & (1u << (lowest % 32))) != 0;
}

void Filt_inv_astray_context(const STOR_INVOKE_ARGS& args, ULONG host_id, STOR_INVCON_REC* pout) {
    STOR_INVCON_REC& r = *pout;
    std::memset(&r, 0, sizeof r);
    r.code = STOR_INVCON_REC_CODE;
    r.node_flags = STOR_INVCON_NODE_ASTRAY;
    r.results_key = Filt_inv_host_key(args.q.results_key, 0);
    r.exceptions_key = args.q.results_key;
    r.exceptions_key.obj_id.u32_comp[0] = FILT_OBJID_INV_EXCEPTIONS;
    // The request header gives the context object its lifetime; the requester is the one to signal.
    r.req_hdr = args.q.hdr;
    r.src_host = args.q.source.host_id;
    r.src_param = args.q.source.param;
    r.src_inst = args.q.source.inst;
    r.host_id = host_id;
    std::memcpy(r.host_map, args.host_map, sizeof r.host_map);
}

bool Filt_inv_settle_share(STOR_INVCON_REC* pic, const uint32_t moved[STOR_DEF_NPART / 32]) {
    bool any = false;
    for (ULONG w = 0; w < STOR_DEF_NPART / 32; ++w)
        any = any || moved[w] != 0;
    if (!any)
        return true;
    std::memset(pic->part_done_mask, 0, sizeof pic->part_done_mask);
    pic->num_failed += pic->num_successful;
    pic->num_successful = 0;
    return false;
}

// ---- the contexts of a grid's workers on one host
// ----------------------------------------------------------

ULONG Filt_inv_context_workers(const STOR_INVCON_REC& ic) {
    return ic.req_hdr.reserved3 & 0xFFFFu;
}

void FILT_INV_GATHER::expire(uint64_t now_ms) {
    for (auto it = m_.begin(); it != m_.end();)
        it = it->second.deadline_ms <= now_ms ? m_.erase(it) : std::next(it);
}

Filt_gather_step FILT_INV_GATHER::add(const STOR_INVCON_REC& ic, uint32_t pid, uint64_t now_ms,
                                      STOR_INVCON_REC* pout) {
    const ULONG n = Filt_inv_context_workers(ic);
    if (n < 2 || n > FILT_MAX_IGW)
        return Filt_gather_step::single;
    const std::string id(reinterpret_cast<const char*>(&ic.results_key), sizeof ic.results_key);
    auto it = m_.find(id);
    if (it == m_.end()) {
        expire(now_ms);
        if (m_.size() >= FILT_INV_GATHER_MAX)
            return Filt_gather_step::refused;
        // Kept as long as the invocation may run, and a minute more: a worker that never reports leaves
        // its invocation to the requester's time limit, not this table.
        const ULONG t = ic.req_hdr.timeout_s;
        const uint64_t secs = (t == 0 || t > FILT_MAX_INVOKE_WAIT_S ? FILT_MAX_INVOKE_WAIT_S : t) + 60;
        m_.emplace(id, Entry{ic, {pid}, now_ms + secs * 1000});
        return Filt_gather_step::pending;
    }
    Entry& e = it->second;
    for (uint32_t p : e.pids)
        if (p == pid)
            return Filt_gather_step::repeated;
    e.pids.push_back(pid);
    e.sum.num_successful += ic.num_successful;
    e.sum.num_failed += ic.num_failed;
    // The first context's count of workers holds: a later one cannot stretch or cut the wait.
    if (e.pids.size() < Filt_inv_context_workers(e.sum))
        return Filt_gather_step::pending;
    *pout = e.sum;
    pout->req_hdr.reserved3 &= 0xFFFF0000u;
    m_.erase(it);
    return Filt_gather_step::complete;
}

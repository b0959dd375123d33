// filt_invoke: the requesting side of a type 29 request. A query or count gets a results key of this
// connection, goes to every host through server management and is waited for with its time limit; the
// merged results are then read from the master of the results key's partition and answered as a key list
// (or a count), and the results object is removed. An attempt that ends without every partition answered
// is tried again for the partitions still missing; what remains unanswered ends in an error reply, never a
// short list. An invocation goes to every host the same way; each host's context (its counts, the
// partitions it answers for) is merged at the results key, and the requester answers with the merged counts
// and the keys of the results and exceptions objects once every partition is in, or with an error (and
// nothing left behind) at the invocation's time limit. One-key operations of the server invocation grid
// append to and read log and message queues; one-key invocations of a worker are served in filt_smi.cpp.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "service/filt_expire.h"
#include "service/filt_invoke.h"
#include "service/filt_part.h"

#include "peer/prot.h"

namespace {

constexpr ULONG kIndexHdrLen = sizeof(VESK_INDEX_HDR);
constexpr ULONG kKeyLen = sizeof(VESK_OBJKEY);
constexpr int kQueryWaitMs = 60000;
constexpr int kQueryAttempts = 5;
constexpr long long kInvokePollMs = 5000; // how often a waiting invocation looks at its merged context
constexpr int kInvokeAttempts = 5; // runs of an invocation whose hosts answered for partitions unevenly
constexpr int kHostMapTries = 5;
constexpr ULONG kHostMapPauseMs = 5000;
// Before an invocation marked astray (a host's lowest partition moved as it searched) runs again: the hosts'
// views of the host map agree again a moment after a move, and a run on a map some host does not yet share
// would be marked astray in its turn.
constexpr ULONG kAstrayPauseMs = 1000;
constexpr ULONG kSpecObjTimeout = 5; // minutes
constexpr int32_t kSmiNoAnswer = -21;
constexpr ULONG kSmiQueueTimeout = 8640; // minutes: a queue a one-key operation creates
constexpr ULONG kResultsKeyFlags = VESK_OBJKEY_FLAG_EXT_ID;

FILT_STATE* filt(FILT_SERVE_CTX* c) {
    return c->pfilt;
}

bool read_past(FILT_SERVE_CTX* c, ULONG consumed) {
    const ULONG rest = c->hdr.body_len - consumed;
    if (rest != 0 && !Filt_serve_flush_body(c, rest))
        return false;
    return Filt_serve_serving(c);
}

bool reply_code(FILT_SERVE_CTX* c, ULONG consumed, int32_t code) {
    if (!read_past(c, consumed))
        return false;
    return Filt_serve_reply(c, code);
}

// ---- key lists --------------------------------------------------------------------------------------------

// Bytes of one frame's keys (or, for the first frame, the list head and its keys) and where they start.
struct Span {
    ULONG off; // object offset
    ULONG len;
};

Span list_span(ULONG frame, ULONG count) {
    if (frame == 0)
        return {STOR_QRYHDR_LIST_AT, 8 + std::min<ULONG>(count, STOR_QRY_NFIRST_KEYS) * kKeyLen};
    const ULONG first = STOR_QRY_NFIRST_KEYS + (frame - 1) * STOR_QRY_NNEXT_KEYS;
    return {Stor_qry_key_off(first), std::min<ULONG>(count - first, STOR_QRY_NNEXT_KEYS) * kKeyLen};
}

} // namespace

ULONG Filt_key_list_len(STOR_OBJDSC* pdsc, bool count_only) {
    STOR_QRYHDR q;
    if (!Stor_qry_get_hdr(pdsc, &q))
        return 0;
    if (count_only)
        return 8;
    const ULONGLONG want = 8ull + ULONGLONG(q.num_keys) * kKeyLen;
    const ULONGLONG have = pdsc->obj_len - STOR_QRYHDR_LIST_AT;
    return ULONG(std::min(want, have));
}

bool Filt_write_key_list(FILT_SERVE_CTX* c, STOR_OBJDSC* pdsc, ULONG data_len) {
    STOR_QRYHDR q;
    SYS_ASSERT(Stor_qry_get_hdr(pdsc, &q));
    ULONG left = data_len;
    const ULONG count = left <= 8 ? 0 : std::min<ULONG>(q.num_keys, (left - 8) / kKeyLen);
    const PROT_MSGHDR* ph = &pdsc->phdr->part_hdr.repl_hdr.prot_hdr;
    const bool chain =
        !pdsc->is_alloc && !(ph->flags & PROT_MSG_IS_CONTIG) && (ph->flags & PROT_MSG_IN_RCVMSG);
    PROT_RCVMSG* f = chain ? PROT_HDR_TO_RCVMSG(&pdsc->phdr->part_hdr.repl_hdr.prot_hdr) : nullptr;
    for (ULONG k = 0; left > 0; ++k) {
        Span s = list_span(k, count);
        s.len = std::min(s.len, left);
        SYS_ASSERT(s.len > 0 && ULONGLONG(s.off) + s.len <= pdsc->obj_len);
        const UCHAR* p;
        if (!chain)
            p = reinterpret_cast<const UCHAR*>(pdsc->phdr) + s.off;
        else if (k == 0)
            p = reinterpret_cast<const UCHAR*>(&f->prot_hdr) + s.off;
        else
            p = f->data + (s.off - sizeof(PROT_MSGHDR) - k * PROT_MAX_FMDATALEN);
        if (!Filt_serve_write(c, p, s.len))
            return false;
        left -= s.len;
        if (chain)
            f = f->pnext;
    }
    return true;
}

namespace {

// ---- one query or count
// --------------------------------------------------------------------------------------

struct Query {
    FILT_SERVE_CTX* c;
    FILT_INV_PLAN plan;
    VESK_INDEX_HDR hdr;
    STOR_INVOKE_ARGS args;
    VESK_OBJKEY spec_key{}; // the query spec's own object, when it travels in one
    bool spec_stored = false;
    bool count;
    std::vector<UCHAR> spec; // an invocation's query spec kept as an object: stored again for each attempt
    std::vector<UCHAR> params; // an invocation's parameter bytes: sent to the hosts with every attempt
};

// The connection's next operation id: from its start time in seconds on, never 0.
ULONG next_op_id(FILT_SERVE_CTX* c) {
    if (c->op_counter == 0)
        c->op_counter = filt(c)->start_time;
    if (++c->op_counter == 0)
        c->op_counter = 1;
    return c->op_counter;
}

VESK_OBJKEY results_key(FILT_SERVE_CTX* c, const VESK_INDEX_HDR& h) {
    FILT_STATE* pfilt = filt(c);
    VESK_OBJKEY k{};
    k.app_id = MGTI_APPID_INVOKE;
    k.flags = kResultsKeyFlags;
    k.ext_obj_id.u32_comp[0] = h.reserved;
    ULONG lowest = 0;
    if (pfilt->query_lb && pfilt->ppart != nullptr) {
        lowest = Part_get_local_lowest_partno(Filt_part_state(pfilt));
        if (lowest >= STOR_DEF_NPART)
            lowest = 0;
    }
    k.ext_obj_id.u32_comp[1] = lowest;
    k.ext_obj_id.u32_comp[2] = h.app_id;
    k.ext_obj_id.u32_comp[3] = next_op_id(c);
    k.obj_id.u32_comp[1] = pfilt->host_id;
    k.obj_id.u64_comp[1] = c->pcd->revent.cookie;
    return k;
}

void build_args(Query& qr, const UCHAR* part) {
    FILT_SERVE_CTX* c = qr.c;
    STOR_INVOKE_ARGS& a = qr.args;
    std::memset(&a, 0, sizeof a);
    a.q.results_key = results_key(c, qr.hdr);
    a.q.source.host_id = filt(c)->host_id;
    a.q.source.inst = c->pcd->revent.cookie;
    VESK_INDEX_HDR h = qr.hdr;
    h.event_app_id = c->hdr.param1;
    auto* hb = reinterpret_cast<UCHAR*>(&h);
    Stor_qry_set_arrived(h, 0);
    Stor_qry_set_expected(h, 0);
    hb[FILT_INVHDR_OPTION_OFF] = 0;
    hb[FILT_INVHDR_INLINE_SPEC_OFF] = qr.plan.spec_object ? 0 : 1;
    a.q.hdr = h;
    if (!qr.plan.spec_object)
        std::memcpy(a.q.specs, part + kIndexHdrLen, qr.plan.part_len - kIndexHdrLen);
    if (filt(c)->ppart != nullptr && Part_get_host_part_map(Filt_part_state(filt(c)), a.host_map) != 1)
        std::memset(a.host_map, 0, sizeof a.host_map);
}

// Sends the object holding the query's selection (d, its data in place) to the master of its key. *pcode
// the reply when it cannot be kept (the connection stays in step either way).
bool send_spec(Query& qr, STOR_OBJDSC* d, int32_t* pcode) {
    FILT_SERVE_CTX* c = qr.c;
    FILT_STATE* pfilt = filt(c);
    STOR_OBJHDR& h = *d->phdr;
    Stor_acquire_obj(pfilt->pstormgt, d); // the request's own, given back when it is done
    h.req_type = FILT_STORE_OBJ;
    h.req_param = 0;
    h.part_hdr.value = 0;
    h.part_hdr.lock_tkt.ulong_val = 0;
    FILT_REVENT_RESULT r{};
    int rc = Filt_serve_to_master(c, Stor_get_partno(&qr.spec_key), &h.part_hdr, d->obj_len, 0, 1, 0, &r);
    if (rc != 1 || r.ret_code < 1) {
        if (rc != 1)
            Stor_release_obj(pfilt->pstormgt, d);
        if (r.ret_code != STOR_ERR_LOW_MEM && r.ret_code != PART_RES_REFUSED)
            Sys_trace(0, "Tr [fil-cr-i 3] %d\n", rc != 1 ? rc : r.ret_code);
        *pcode = CLMSG_NOT_READY;
        return true;
    }
    qr.spec_stored = true;
    return true;
}

// A query spec longer than the arguments carry is stored beside the results key, where every host reads it.
// false: the connection must close; *pcode the reply when the query spec cannot be kept. An invocation's is
// kept in memory as well, for the attempts after the first.
bool store_spec(Query& qr, ULONG* pconsumed, int32_t* pcode) {
    FILT_SERVE_CTX* c = qr.c;
    FILT_STATE* pfilt = filt(c);
    const ULONG len = qr.plan.part_len - kIndexHdrLen;
    qr.spec_key = qr.args.q.results_key;
    qr.spec_key.obj_id.u32_comp[0] = FILT_OBJID_INLINE_PARAMS;
    STOR_OBJDSC* d = Filt_alloc_reqobj(pfilt, len, 0, 0, 0, kSpecObjTimeout, &qr.spec_key, 1);
    if (d == nullptr) {
        Sys_trace(0, "Tr [fil-cr-i 0]\n");
        return false;
    }
    UCHAR* data = reinterpret_cast<UCHAR*>(d->phdr) + Stor_hdr_len(d->phdr);
    if (!Filt_serve_read_body(c, data, len)) {
        Stor_free_obj(pfilt->pstormgt, d);
        return false;
    }
    *pconsumed += len;
    if (Query_is_blob_valid(0, data, len) != 1) {
        Stor_free_obj(pfilt->pstormgt, d);
        *pcode = CLMSG_FAILED;
        return true;
    }
    if (qr.hdr.reserved == VESKLIB_INDEX_OP_INVOKE)
        qr.spec.assign(data, data + len);
    return send_spec(qr, d, pcode);
}

// An invocation's query spec stored again beside the results key of its next attempt. false: it cannot be
// (*pcode the reply).
bool restore_spec(Query& qr, int32_t* pcode) {
    FILT_STATE* pfilt = filt(qr.c);
    qr.spec_stored = false;
    qr.spec_key = qr.args.q.results_key;
    qr.spec_key.obj_id.u32_comp[0] = FILT_OBJID_INLINE_PARAMS;
    const ULONG len = ULONG(qr.spec.size());
    STOR_OBJDSC* d = Filt_alloc_reqobj(pfilt, len, 0, 0, 0, kSpecObjTimeout, &qr.spec_key, 1);
    if (d == nullptr) {
        Sys_trace(0, "Tr [fil-cr-i 0]\n");
        *pcode = CLMSG_NO_MEMORY;
        return false;
    }
    std::memcpy(reinterpret_cast<UCHAR*>(d->phdr) + Stor_hdr_len(d->phdr), qr.spec.data(), len);
    return send_spec(qr, d, pcode) && qr.spec_stored;
}

// Sends the arguments, and an invocation's parameter bytes, to every host (this one included); hosts without
// management (test processes) run the operation here alone. false: server management cannot carry the
// parameters now (the attempt fails at once rather than at its time limit).
bool send_to_hosts(FILT_STATE* pfilt, STOR_INVOKE_ARGS* a, const std::vector<UCHAR>* params = nullptr) {
    const ULONG len = params != nullptr ? ULONG(params->size()) : 0;
    void* data = len != 0 ? const_cast<UCHAR*>(params->data()) : nullptr;
    if (pfilt->evt_cb_funcp == nullptr) {
        Filt_invoke_request(pfilt, a, data, len);
        return true;
    }
    if (len == 0) {
        pfilt->evt_cb_funcp(pfilt->evt_cb_user, nullptr, FILT_MGT_EVT_INVOKE, 0, a, FILT_INVOKE_ARGS_LEN);
        return true;
    }
    const int rc =
        pfilt->evt_cb_funcp(pfilt->evt_cb_user, data, FILT_MGT_EVT_INVOKE_DATA, len, a, FILT_INVOKE_ARGS_LEN);
    if (rc < 0)
        Sys_trace(0, "Tr [fil-cr-i 16] %d %u\n", rc, (unsigned)len);
    return rc >= 0;
}

// Reads an object of the operation at its master: the results object, or (key given) another of its
// objects.
FILT_REVENT_RESULT read_results(Query& qr, ULONG read_flags = 0, const VESK_OBJKEY* pkey = nullptr) {
    FILT_SERVE_CTX* c = qr.c;
    FILT_STATE* pfilt = filt(c);
    const VESK_OBJKEY& k = pkey != nullptr ? *pkey : qr.args.q.results_key;
    FILT_REQ* q = Filt_alloc_req(pfilt, FILT_READ_REQ, &k);
    STOR_OBJHDR& h = q->req_hdr.hdr;
    h.req_param = read_flags;
    h.part_hdr.value = 0;
    h.part_hdr.lock_tkt.ulong_val = 0;
    std::memset(h.parent, 0, sizeof h.parent);
    q->ref_count += 1;
    FILT_REVENT_RESULT r{};
    if (Filt_serve_to_master(c, Stor_get_partno(&k), &h.part_hdr, FILT_REQ_HDR_LEN, 0, 0, 0, &r) != 1) {
        q->ref_count = 0;
        Filt_free_req(pfilt, q);
        r = FILT_REVENT_RESULT{FILT_ERR_NOT_LOCAL, 0, nullptr, nullptr};
    }
    return r;
}

void release(FILT_STATE* pfilt, const FILT_REVENT_RESULT& r) {
    if (r.pdsc == nullptr)
        return;
    if (r.pstor != nullptr)
        Stor_release_store_obj(r.pstor, r.pdsc);
    else
        Stor_release_obj(pfilt->pstormgt, r.pdsc);
}

// One attempt: 1 with *pres holding the complete results, else the reply code it ends with (-7, -8, -3),
// with *pdone set when no further attempt can help.
int32_t attempt(Query& qr, FILT_REVENT_RESULT* pres, bool* pdone) {
    FILT_SERVE_CTX* c = qr.c;
    FILT_STATE* pfilt = filt(c);
    FILT_REVENT* w = &c->pcd->revent;
    qr.args.q.source.param = static_cast<uint32_t>(Filt_revent_arm(pfilt, w));
    send_to_hosts(pfilt, &qr.args);
    FILT_REVENT_RESULT sig{};
    int32_t code = CLMSG_NOT_READY;
    if (Filt_revent_wait_ms(pfilt, w, kQueryWaitMs, &sig) != 1 && Filt_revent_disarm(pfilt, w, &sig) != 1)
        code = CLMSG_TIMEOUT;
    FILT_REVENT_RESULT r = read_results(qr);
    if (r.ret_code == STOR_ERR_LOW_MEM) {
        // The merged list could not take every partial result: no answer rather than a short one.
        Sys_trace(0, "Tr [fil-cr-i 8] %d\n", r.ret_code);
        release(pfilt, r);
        *pdone = true;
        return CLMSG_NO_MEMORY;
    }
    if (r.ret_code >= 1 && r.pdsc != nullptr) {
        if (Stor_mgt_merge_is_done(r.pdsc, nullptr)) {
            *pres = r;
            return CLMSG_SUCCESS;
        }
        // The partitions answered so far stay answered: the next attempt asks only for the others.
        STOR_QRYHDR q;
        if (Stor_qry_get_hdr(r.pdsc, &q))
            std::memcpy(qr.args.q.done_map, q.part_map, sizeof q.part_map);
    }
    release(pfilt, r);
    return code;
}

bool send_results(Query& qr, const FILT_REVENT_RESULT& r) {
    FILT_SERVE_CTX* c = qr.c;
    FILT_STATE* pfilt = filt(c);
    const ULONG len = Filt_key_list_len(r.pdsc, qr.count);
    Filt_serve_set_reply(c, CLMSG_SUCCESS, len);
    bool ok = Filt_serve_send(c);
    if (ok && qr.count) {
        STOR_QRYHDR q;
        SYS_ASSERT(Stor_qry_get_hdr(r.pdsc, &q));
        const uint32_t head[2] = {VESKLIB_INDEX_OP_COUNT, q.num_keys};
        ok = Filt_serve_write(c, head, sizeof head);
    } else if (ok) {
        ok = Filt_write_key_list(c, r.pdsc, len);
    }
    Filt_stat_add(pfilt, FILT_STAT_NQRY);
    Filt_stat_add(pfilt, FILT_STAT_QRY_LEN, len);
    Filt_stat_max(pfilt, FILT_STAT_QRY_MAX, len);
    return ok;
}

// The results object and the stored query spec go once the operation is over.
int32_t clean_up(Query& qr, int32_t code) {
    FILT_STATE* pfilt = filt(qr.c);
    FILT_REVENT* w = &qr.c->pcd->revent;
    int rc = Filt_remove_by_key(pfilt, 0, w, &qr.args.q.results_key);
    if (code != CLMSG_SUCCESS && (rc == STOR_ERR_BAD_REQ || rc == PART_RES_REINIT || rc == STOR_ERR_LOW_MEM))
        code = CLMSG_FAILED;
    if (qr.spec_stored && (rc = Filt_remove_by_key(pfilt, 0, w, &qr.spec_key)) < 0 && rc != STOR_ERR_NO_OBJ)
        Sys_trace(0, "Tr [fil-cr-i 7] %d\n", rc);
    return code;
}

bool serve_query(FILT_SERVE_CTX* c, const FILT_INV_PLAN& plan, const UCHAR* part, ULONG consumed) {
    FILT_STATE* pfilt = filt(c);
    Query qr{c, plan, {}, {}, {}, false, false};
    std::memcpy(&qr.hdr, part, sizeof qr.hdr);
    qr.count = qr.hdr.reserved == VESKLIB_INDEX_OP_COUNT;
    build_args(qr, part);
    int32_t code = CLMSG_SUCCESS;
    if (plan.spec_object && !store_spec(qr, &consumed, &code))
        return false;
    if (!read_past(c, consumed))
        return false;
    if (code != CLMSG_SUCCESS)
        return Filt_serve_reply(c, code);
    if (pfilt->access_fn == nullptr)
        return Filt_serve_reply(c, CLMSG_NOT_READY);
    Filt_stat_add(pfilt, FILT_STAT_NPQ);
    FILT_REVENT_RESULT res{};
    bool done = false;
    code = CLMSG_NOT_READY;
    for (int i = 0; i < kQueryAttempts && !done; ++i) {
        if (i > 0)
            Sys_trace(0, "Retrying parallel operation (%d %u)\n", i,
                      (unsigned)qr.args.q.results_key.ext_obj_id.u32_comp[3]);
        code = attempt(qr, &res, &done);
        if (code == CLMSG_SUCCESS)
            break;
    }
    bool ok;
    if (code == CLMSG_SUCCESS) {
        ok = send_results(qr, res);
        release(pfilt, res);
        clean_up(qr, code);
    } else {
        code = clean_up(qr, code);
        ok = Filt_serve_reply(c, code);
    }
    return ok;
}

// ---- parallel method invocation ---------------------------------------------------------------------------

// The time an invocation may take: its own limit, or (none, or one beyond it) the service's bound, so that a
// host that never answers cannot hold the requester for good.
ULONG invoke_wait_s(const VESK_INDEX_HDR& h) {
    return h.timeout_s == 0 || h.timeout_s > FILT_MAX_INVOKE_WAIT_S ? FILT_MAX_INVOKE_WAIT_S : h.timeout_s;
}

// The invocation's merged context as the requester reads it at the master of its partition (*pic the
// context when there is one; *pread the answer of the read): complete, lost (every host answered, and the
// partitions are not each covered once) or still running.
Stor_inv_state invocation_state(Query& qr, STOR_INVCON_REC* pic, int* pread) {
    const VESK_OBJKEY ck = Stor_inv_context_key(qr.args.q.results_key);
    FILT_REVENT_RESULT r = read_results(qr, 0, &ck);
    *pread = r.ret_code;
    Stor_inv_state st = Stor_inv_state::running;
    if (r.ret_code >= 1 && r.pdsc != nullptr && Stor_inv_get_rec(r.pdsc, pic))
        st = Stor_inv_assess(*pic, Part_get_map_nhosts(qr.args.host_map));
    release(filt(qr.c), r);
    return st;
}

// An attempt whose hosts all answered without covering every partition once: run again (never an answer).
constexpr int32_t kAttemptLost = 2;

// Whether fewer hosts master the store's partitions now than when the attempt went out: a host of its map
// died or left, and what it had not answered yet it never will (nor does a node of the host tree that waits
// for it), so the attempt can no longer complete. Only a whole map counts: while partitions still have no
// master the survivors are taking over.
bool a_host_left(Query& qr) {
    FILT_STATE* pfilt = filt(qr.c);
    if (pfilt->ppart == nullptr)
        return false;
    ULONG now[32];
    if (Part_get_host_part_map(Filt_part_state(pfilt), now) != 1)
        return false;
    const ULONG was = Part_get_map_nhosts(qr.args.host_map), is = Part_get_map_nhosts(now);
    if (is >= was)
        return false;
    Sys_trace(0, "Tr [fil-cr-i 17] %u %u %u\n", (unsigned)qr.args.q.results_key.ext_obj_id.u32_comp[3],
              (unsigned)was, (unsigned)is);
    return true;
}

// One attempt of an invocation, until the deadline: CLMSG_SUCCESS with the merged context in *pic; the reply
// code it ends with; or kAttemptLost. The master of the context's partition signals the requester when the
// last context arrives; the requester also looks at the context every few seconds, so that a signal lost
// while hosts leave or partitions move (the partition's master changed between the merge and the signal)
// costs seconds, not the whole time limit, and so that an attempt that can no longer complete is known: a
// partition changed master between two hosts' searches (as soon as every host has answered), or a host of
// its map died or left before it answered (as soon as this host's map has dropped it).
int32_t await_invocation(Query& qr, STOR_INVCON_REC* pic, std::chrono::steady_clock::time_point deadline) {
    FILT_STATE* pfilt = filt(qr.c);
    // A waiter of its own for the signal: the connection's waiter serves the reads meanwhile.
    FILT_REVENT sw{};
    Filt_revent_init(pfilt, &sw);
    qr.args.q.source.inst = sw.cookie;
    qr.args.q.source.param = static_cast<uint32_t>(Filt_revent_arm(pfilt, &sw));
    if (!send_to_hosts(pfilt, &qr.args, &qr.params)) {
        FILT_REVENT_RESULT none{};
        Filt_revent_disarm(pfilt, &sw, &none);
        Filt_revent_release(pfilt, &sw);
        return CLMSG_NOT_READY;
    }
    FILT_REVENT_RESULT sig{};
    bool signalled = false;
    Stor_inv_state st = Stor_inv_state::running;
    int rd = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int slice = int(std::max<long long>(0, std::min<long long>(left.count(), kInvokePollMs)));
        if (Filt_revent_wait_ms(pfilt, &sw, slice, &sig) == 1) {
            signalled = true;
            break;
        }
        if (slice < kInvokePollMs || (st = invocation_state(qr, pic, &rd)) != Stor_inv_state::running)
            break;
        if (a_host_left(qr)) {
            st = Stor_inv_state::lost;
            break;
        }
    }
    if (!signalled && Filt_revent_disarm(pfilt, &sw, &sig) == 1)
        signalled = true;
    Filt_revent_release(pfilt, &sw);
    if (signalled || st == Stor_inv_state::running)
        st = invocation_state(qr, pic, &rd);
    if (st == Stor_inv_state::complete)
        return CLMSG_SUCCESS;
    if (st == Stor_inv_state::lost)
        return kAttemptLost;
    if (signalled && rd >= 1)
        Sys_trace(0, "Tr [fil-cr-i 5] %d %d\n", rd, (int)CLMSG_NOT_READY);
    // What the attempt had when it ended: the hosts that answered and the partitions they covered.
    ULONG covered = 0;
    for (uint32_t w : pic->part_done_mask)
        covered += ULONG(__builtin_popcount(w));
    Sys_trace(0, "Tr [fil-cr-i 15] %u %u %u %d\n", (unsigned)qr.args.q.results_key.ext_obj_id.u32_comp[3],
              (unsigned)pic->nhosts, (unsigned)covered, rd);
    return signalled ? CLMSG_NOT_READY : CLMSG_TIMEOUT;
}

// Every host answers for the partitions it masters, so an invocation sent while some partition has no master
// (the partitions settle after a membership change) would wait out its whole time limit for them. The map is
// asked for a few times before the request is refused as not ready.
bool settled_host_map(Query& qr) {
    FILT_STATE* pfilt = filt(qr.c);
    if (pfilt->ppart == nullptr)
        return true;
    int rc = -1;
    for (int i = 0; i < kHostMapTries; ++i) {
        if (i > 0)
            Thread_sleep(kHostMapPauseMs);
        rc = Part_get_host_part_map(Filt_part_state(pfilt), qr.args.host_map);
        if (rc == 1)
            return true;
    }
    Sys_trace(0, "Tr [fil-cr-i 2] %d \n", rc);
    return false;
}

// The invocation's merged context goes once the requester has read it (or given up on it).
void remove_context(Query& qr) {
    const VESK_OBJKEY ck = Stor_inv_context_key(qr.args.q.results_key);
    int rc = Filt_remove_by_key(filt(qr.c), 0, &qr.c->pcd->revent, &ck);
    if (rc < 0 && rc != STOR_ERR_NO_OBJ)
        Sys_trace(0, "Tr [fil-cr-i 12] %d\n", rc);
}

// The partial results and contexts of the other nodes of the host tree: merged away when the invocation
// completes, but left behind by a host that died or a merge that was lost; they go when the requester is
// done, whatever the outcome.
void remove_host_nodes(Query& qr) {
    FILT_STATE* pfilt = filt(qr.c);
    FILT_REVENT* w = &qr.c->pcd->revent;
    const ULONG* map = qr.args.host_map;
    for (ULONG p = 1; p < STOR_DEF_NPART; ++p) {
        if (!(map[p / 32] & (1u << (p % 32))))
            continue;
        const VESK_OBJKEY pk = Filt_inv_host_key(qr.args.q.results_key, p);
        const VESK_OBJKEY ck = Stor_inv_context_key(pk);
        for (const VESK_OBJKEY* k : {&pk, &ck}) {
            int rc = Filt_remove_by_key(pfilt, 0, w, k);
            if (rc < 0 && rc != STOR_ERR_NO_OBJ)
                Sys_trace(0, "Tr [fil-cr-i 13] %d %u\n", rc, (unsigned)p);
        }
    }
}

// What an invocation leaves in the store when it ends without an answer: its results, exceptions and
// context.
void invocation_clean_up(Query& qr) {
    FILT_STATE* pfilt = filt(qr.c);
    FILT_REVENT* w = &qr.c->pcd->revent;
    const VESK_OBJKEY ek = Filt_inv_exceptions_key(qr.args.q.results_key);
    int rc = Filt_remove_by_key(pfilt, 0, w, &qr.args.q.results_key);
    if (rc < 0 && rc != STOR_ERR_NO_OBJ)
        Sys_trace(0, "Tr [fil-cr-i 6] %d\n", rc);
    Filt_remove_by_key(pfilt, 0, w, &ek);
    remove_context(qr);
    remove_host_nodes(qr);
}

// The stored query spec of an attempt goes.
void remove_spec(Query& qr) {
    if (!qr.spec_stored)
        return;
    qr.spec_stored = false;
    int rc = Filt_remove_by_key(filt(qr.c), 0, &qr.c->pcd->revent, &qr.spec_key);
    if (rc < 0 && rc != STOR_ERR_NO_OBJ)
        Sys_trace(0, "Tr [fil-cr-i 7] %d\n", rc);
}

// Runs the invocation, within its time limit, until an attempt completes. An attempt that every host
// answered without covering each partition once (a partition changed master between two hosts' searches,
// as while the store balances its partitions after a host left) can never complete, and its results may
// count some keys twice or not at all: what it left goes, and the invocation runs again on the current
// map under a results key of its own, so that nothing the lost attempt's workers still write can reach the
// answer (a backup or restore stage is not run again). So does, at once, an attempt that a host marked
// astray (its host tree no longer held as that host searched), after a short pause. CLMSG_SUCCESS with the
// merged context in *pic, else the reply code.
int32_t run_invocation(Query& qr, STOR_INVCON_REC* pic) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(invoke_wait_s(qr.hdr));
    if (!settled_host_map(qr))
        return CLMSG_NOT_READY;
    for (int attempt = 1;; ++attempt) {
        *pic = STOR_INVCON_REC{};
        int32_t code = await_invocation(qr, pic, deadline);
        if (code != kAttemptLost)
            return code;
        Sys_trace(0, "Tr [fil-cr-i 14] %u %u %u\n", (unsigned)qr.args.q.results_key.ext_obj_id.u32_comp[3],
                  (unsigned)pic->nhosts, (unsigned)pic->node_flags);
        invocation_clean_up(qr);
        remove_spec(qr);
        // A backup or restore stage writes and reads its files as it goes: run again, it would write objects
        // twice. It ends now, in an error that the operation reports, instead of at its time limit.
        if (attempt >= kInvokeAttempts || std::chrono::steady_clock::now() >= deadline ||
            qr.args.q.hdr.event_app_id == MGTI_APPID_SYSTEM_BACKREST)
            return CLMSG_NOT_READY;
        if (pic->node_flags & STOR_INVCON_NODE_ASTRAY) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            Thread_sleep(ULONG(std::max<long long>(0, std::min<long long>(left.count(), kAstrayPauseMs))));
        }
        qr.args.q.results_key.ext_obj_id.u32_comp[3] = next_op_id(qr.c);
        Sys_trace(0, "Retrying parallel operation (%d %u)\n", attempt,
                  (unsigned)qr.args.q.results_key.ext_obj_id.u32_comp[3]);
        if (!settled_host_map(qr))
            return CLMSG_NOT_READY;
        code = CLMSG_SUCCESS;
        if (!qr.spec.empty() && !restore_spec(qr, &code))
            return code;
    }
}

bool serve_invocation(FILT_SERVE_CTX* c, const FILT_INV_PLAN& plan, const UCHAR* part, ULONG consumed) {
    FILT_STATE* pfilt = filt(c);
    Query qr{c, plan, {}, {}, {}, false, false};
    std::memcpy(&qr.hdr, part, sizeof qr.hdr);
    build_args(qr, part);
    // Every host's context goes to one results key, the same on every host.
    qr.args.q.results_key.ext_obj_id.u32_comp[1] = 0;
    // Bytes 40 to 47 of the header are the parameters' form here, not a query's merge counters.
    std::memcpy(reinterpret_cast<UCHAR*>(&qr.args.q.hdr) + 40, reinterpret_cast<const UCHAR*>(&qr.hdr) + 40,
                8);
    int32_t code = CLMSG_SUCCESS;
    if (plan.spec_object && !store_spec(qr, &consumed, &code))
        return false;
    // The parameter bytes follow the request part; the plan bounded their length.
    if (plan.params_len != 0) {
        qr.params.resize(plan.params_len);
        if (!Filt_serve_read_body(c, qr.params.data(), plan.params_len))
            return false;
        consumed += plan.params_len;
    }
    if (!read_past(c, consumed))
        return false;
    if (code != CLMSG_SUCCESS)
        return Filt_serve_reply(c, code);
    if (pfilt->access_fn == nullptr)
        return Filt_serve_reply(c, CLMSG_NOT_READY);
    const VESK_OBJKEY& rk = qr.args.q.results_key;
    Sys_trace(6, "Conn_rcvr: partno %d new results key = app %x obj %x %x revent %llx ext %d %d %d %d\n",
              (int)Stor_get_partno(&rk), rk.app_id, rk.obj_id.u32_comp[0], rk.obj_id.u32_comp[1],
              (unsigned long long)rk.obj_id.u64_comp[1], (int)rk.ext_obj_id.u32_comp[0],
              (int)rk.ext_obj_id.u32_comp[1], (int)rk.ext_obj_id.u32_comp[2], (int)rk.ext_obj_id.u32_comp[3]);
    STOR_INVCON_REC ic{};
    code = run_invocation(qr, &ic);
    remove_spec(qr);
    if (code != CLMSG_SUCCESS) {
        invocation_clean_up(qr);
        return Filt_serve_reply(c, code);
    }
    remove_context(qr);
    remove_host_nodes(qr);
    VESK_INVOKE_RESULT res{};
    res.reserved = VESKLIB_INDEX_OP_INVOKE;
    res.num_successful = ic.num_successful;
    res.num_failed = ic.num_failed;
    if (ic.null_results)
        Sys_trace(6, "Conn_rcvr: returning null results.\n");
    else
        res.results_key = rk;
    if (ic.num_failed != 0)
        res.exceptions_key = ic.exceptions_key;
    Filt_serve_set_reply(c, CLMSG_SUCCESS, sizeof res);
    const bool ok = Filt_serve_send(c, &res, sizeof res);
    if (ic.null_results) {
        Sys_trace(6, "Conn_rcvr: remove null results object\n");
        int rc = Filt_remove_by_key(pfilt, 0, &c->pcd->revent, &rk);
        if (rc < 0 && rc != STOR_ERR_NO_OBJ)
            Sys_trace(0, "Tr [fil-cr-i 6] %d\n", rc);
    }
    return ok;
}

// The contexts of the grid workers of this host that share an evaluation, until each has reported.
Filt_gather_step gather(STOR_INVCON_REC& ic, uint32_t pid) {
    static std::mutex m;
    static FILT_INV_GATHER table;
    const uint64_t now = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
    std::lock_guard<std::mutex> g(m);
    STOR_INVCON_REC sum;
    const Filt_gather_step step = table.add(ic, pid, now, &sum);
    if (step == Filt_gather_step::complete)
        ic = sum;
    return step;
}

// A worker's context of a completed evaluation (type 33): merged into the invocation's results key.
bool serve_invoke_done(FILT_SERVE_CTX* c) {
    FILT_STATE* pfilt = filt(c);
    Sys_trace(6, "Conn_rcvr: rcvd invoke done req for partno %d\n", (int)c->partno);
    if (c->hdr.body_len != STOR_INVCON_LEN || c->hdr.data_len != STOR_INVCON_LEN)
        return Filt_serve_close(c, "Tr [fil-cr-id 3] %u\n", c->hdr.body_len);
    STOR_INVCON_REC ic;
    if (!Filt_serve_read_body(c, &ic, sizeof ic))
        return false;
    const VESK_OBJKEY& k = c->hdr.key;
    // The context must be one the service handed out: its code, and the results key it names is the
    // request's, in the application of invocation results.
    if (ic.code != STOR_INVCON_REC_CODE || k.app_id != MGTI_APPID_INVOKE ||
        !VESK_OBJKEY_IS_EQ(ic.results_key, k))
        return Filt_serve_reply(c, CLMSG_FAILED);
    if (pfilt->access_fn == nullptr)
        return Filt_serve_reply(c, CLMSG_NOT_READY);
    // A merge event's context: the node's own key count, which travelled to the worker as 0, is back.
    const bool merge = Filt_inv_is_merge(ic);
    if (merge)
        ic.num_keys = ic.held_keys;
    ic.node_flags &= STOR_INVCON_NODE_MERGE | STOR_INVCON_NODE_LEAF | STOR_INVCON_NODE_CONFLICT;
    // An evaluation that went to several workers of a grid here goes on once all of them have reported.
    switch (merge ? Filt_gather_step::single : gather(ic, c->hdr.pid)) {
    case Filt_gather_step::single:
    case Filt_gather_step::complete:
        break;
    case Filt_gather_step::pending:
    case Filt_gather_step::repeated:
        Filt_serve_set_reply(c, CLMSG_SUCCESS, 0, Filt_reply_fields::param2);
        return Filt_serve_send(c);
    case Filt_gather_step::refused:
        Sys_trace(0, "Tr [fil-cr-id 4] %u\n", unsigned(FILT_INV_GATHER_MAX));
        Filt_serve_set_reply(c, CLMSG_FAILED, 0, Filt_reply_fields::param2);
        return Filt_serve_send(c);
    }
    const int rc = Filt_send_invcon(pfilt, &c->pcd->revent, ic);
    if (rc < 1)
        Sys_trace(0, "Tr [fil-cr-id 0] %d\n", rc);
    // A merged partial goes also when its context could not be sent: nothing can merge it any more, and the
    // invocation fails at its time limit.
    if (merge)
        Filt_inv_merged_away(pfilt, &c->pcd->revent, ic);
    Filt_serve_set_reply(c, rc >= 1 ? CLMSG_SUCCESS : CLMSG_FAILED, 0, Filt_reply_fields::param2);
    return Filt_serve_send(c);
}

// ---- one-key operations of the server invocation grid: log and message queues ----------------------------

enum SmiFn : ULONG { kAddLog = 1, kGetLog = 2, kAddMsg = 3, kGetMsgs = 4, kPurgeMsgs = 5 };

// The reply of a one-key operation: the result record (operation 3, one key done) and the data.
bool smi_reply(FILT_SERVE_CTX* c, int32_t code, const void* data, ULONG len) {
    if (code != CLMSG_SUCCESS) {
        Filt_serve_set_reply(c, code, 0);
        return Filt_serve_send(c);
    }
    VESK_INVOKE_RESULT res{};
    res.reserved = VESKLIB_INDEX_OP_INVOKE_ONE_KEY;
    res.num_successful = 1;
    Filt_serve_set_reply(c, code, sizeof res + len);
    return Filt_serve_send(c, &res, sizeof res) && Filt_serve_write(c, data, len);
}

// An answer of the queue's master as a reply code: 0 (no answer) is -21; the store's refusals as for reads.
int32_t smi_code(int32_t answer) {
    if (answer == 0)
        return kSmiNoAnswer;
    if (answer > 0)
        return CLMSG_SUCCESS;
    return Filt_rd_reply_code(answer);
}

// Appends the parameters to the queue (a purge without them), creating the queue when it is missing.
int32_t smi_append(FILT_SERVE_CTX* c, const std::vector<UCHAR>& params) {
    FILT_STATE* pfilt = filt(c);
    STOR_OBJDSC* d =
        Filt_alloc_reqobj(pfilt, ULONG(params.size()), 0, 0, 0, kSmiQueueTimeout, &c->hdr.key, 1);
    if (d == nullptr)
        return CLMSG_NO_MEMORY;
    STOR_OBJHDR& h = *d->phdr;
    if (!params.empty())
        std::memcpy(reinterpret_cast<UCHAR*>(&h) + Stor_hdr_len(&h), params.data(), params.size());
    Stor_set_obj_params(d, 0, 1, 1, 1, nullptr, nullptr);
    Stor_acquire_obj(pfilt->pstormgt, d); // the partition layer's, given back when the request is done
    h.req_type = FILT_UPDATE_OBJ;
    h.req_param = STOR_UPD_QUEUE_APPEND;
    h.part_hdr.value = 0;
    h.part_hdr.lock_tkt.ulong_val = 0;
    FILT_REVENT_RESULT r{};
    int rc = Filt_serve_to_master(c, c->partno, &h.part_hdr, d->obj_len, 0, 1, 0, &r);
    if (rc != 1) {
        Stor_release_obj(pfilt->pstormgt, d);
        return CLMSG_NOT_READY;
    }
    if (r.ret_code == 0)
        Sys_trace(0, "Tr [fi-ssm 0] %d\n", r.ret_code);
    return smi_code(r.ret_code);
}

// Reads the queue's items (a log's since the time in the parameters); *pout their bytes.
int32_t smi_read(FILT_SERVE_CTX* c, const std::vector<UCHAR>& params, std::vector<UCHAR>* pout) {
    FILT_STATE* pfilt = filt(c);
    STOR_OBJDSC* a = Stor_alloc_obj(pfilt->pstormgt, 0, params.data(), ULONG(params.size()), 0,
                                    STOR_INDEX_BLOCK_LEN, &c->hdr.key, 0, 0);
    if (a == nullptr)
        return CLMSG_NO_MEMORY;
    STOR_OBJHDR& h = *a->phdr;
    std::memset(reinterpret_cast<UCHAR*>(&h) + STOR_HDR_LEN, 0, STOR_INDEX_BLOCK_LEN);
    Stor_set_obj_params(a, 0, 0, 0, 0, nullptr, nullptr);
    h.req_type = FILT_READ_REQ;
    h.req_param = STOR_RD_QUEUE;
    h.part_hdr.value = 0;
    h.part_hdr.lock_tkt.ulong_val = 0;
    Stor_acquire_obj(pfilt->pstormgt, a); // the partition layer's, given back when the read is done
    FILT_REVENT_RESULT r{};
    int rc = Filt_serve_to_master(c, c->partno, &h.part_hdr, a->obj_len, 0, 0, 0, &r);
    if (rc != 1) {
        Stor_release_obj(pfilt->pstormgt, a);
        return CLMSG_NOT_READY;
    }
    if (r.ret_code == 0)
        Sys_trace(0, "Tr [fi-ssm 2] %d\n", r.ret_code);
    const int32_t code = smi_code(r.ret_code);
    if (code == CLMSG_SUCCESS && r.pdsc != nullptr) {
        const STOR_OBJHDR* oh = r.pdsc->phdr;
        const ULONG hl = Stor_hdr_len(oh);
        const ULONG len = r.pdsc->obj_len - hl - oh->prop_len - oh->il_kstr_len;
        pout->resize(len);
        if (len != 0) {
            if (r.pdsc->is_alloc)
                std::memcpy(pout->data(), reinterpret_cast<const UCHAR*>(oh) + hl, len);
            else
                Prot_copy_out_msg(PROT_HDR_TO_RCVMSG(&r.pdsc->phdr->part_hdr.repl_hdr.prot_hdr), pout->data(),
                                  hl, len);
        }
    }
    release(pfilt, r);
    return code;
}

bool serve_one_key(FILT_SERVE_CTX* c, const FILT_INV_PLAN& plan, const UCHAR* part, ULONG consumed) {
    FILT_STATE* pfilt = filt(c);
    VESK_INDEX_HDR q;
    std::memcpy(&q, part, sizeof q);
    std::vector<UCHAR> params(plan.params_len);
    if (!Filt_serve_read_body(c, params.data(), plan.params_len))
        return false;
    consumed += plan.params_len;
    if (!read_past(c, consumed))
        return false;
    Sys_trace(6, "Filt_run_svr_smi: start\n");
    const VESK_OBJKEY& k = c->hdr.key;
    STOR_MGT_STATE* m = pfilt->pstormgt;
    const bool queue =
        m != nullptr && !VESK_OBJKEY_IS_NULL(k) && (k.app_id == m->logq_appid || k.app_id == m->msgq_appid);
    if (!queue || pfilt->access_fn == nullptr)
        return smi_reply(c, queue ? CLMSG_NOT_READY : CLMSG_FAILED, nullptr, 0);
    const ULONG fn = ULONG(q.invoke_op & 0xFFFFFFFFu);
    std::vector<UCHAR> out;
    int32_t code;
    switch (fn) {
    case kAddLog:
    case kAddMsg:
    case kPurgeMsgs:
        Sys_trace(6, "Filt_run_svr_smi: add logentry or message\n");
        code = smi_append(c, fn == kPurgeMsgs ? std::vector<UCHAR>() : params);
        break;
    case kGetLog:
    case kGetMsgs:
        Sys_trace(6, "Filt_run_svr_smi: get logentries or all messages\n");
        code = smi_read(c, params, &out);
        break;
    default:
        Sys_trace(0, "Tr [fil-ssm 1] %d\n", (int)fn);
        code = CLMSG_NOT_IMPLEMENTED;
        break;
    }
    return smi_reply(c, code, out.data(), ULONG(out.size()));
}

} // namespace

bool Filt_serve_invoke(FILT_SERVE_CTX* c) {
    if (c->hdr.msg_type == CLMSG_INVDONE_REQ_MSG)
        return serve_invoke_done(c);
    if (c->hdr.msg_type == CLMSG_SMIDONE_REQ_MSG)
        return Filt_serve_smi_done(c);
    if (c->hdr.msg_type != CLMSG_INVOKE_REQ_MSG)
        return Filt_serve_not_served(c);
    FILT_STATE* pfilt = filt(c);
    Sys_trace(6, "Conn_rcvr: rcvd invoke req with length %d\n", (int)c->hdr.data_len);
    FILT_INV_PLAN p = Filt_inv_plan(&c->hdr);
    if (p.how == Filt_inv_how::refuse) {
        Sys_trace(0, "Tr [fil-cr-i 9] %u %u %u\n", c->hdr.body_len, c->hdr.data_len, c->hdr.param3);
        if (p.close_after) {
            Filt_serve_reply(c, p.reject_code);
            return false;
        }
        return reply_code(c, 0, p.reject_code);
    }
    UCHAR part[FILT_INV_INLINE_PART];
    if (!Filt_serve_read_body(c, part, p.read_first))
        return false;
    p = Filt_inv_check(p, part, p.read_first, pfilt->svr_inv_igid);
    switch (p.how) {
    case Filt_inv_how::refuse:
        Sys_trace(0, "Tr [fil-cr-i 10] %u %u\n", p.op, p.part_len);
        if (p.close_after) {
            Filt_serve_reply(c, p.reject_code);
            return false;
        }
        return reply_code(c, p.read_first, p.reject_code);
    case Filt_inv_how::one_key:
        return serve_one_key(c, p, part, p.read_first);
    case Filt_inv_how::one_key_worker:
        return Filt_serve_smi_invoke(c, p, part, p.read_first);
    case Filt_inv_how::invoke:
        return serve_invocation(c, p, part, p.read_first);
    case Filt_inv_how::query:
        break;
    }
    return serve_query(c, p, part, p.read_first);
}

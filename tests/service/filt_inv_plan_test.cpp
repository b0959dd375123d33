// What a client's type 29 request becomes before anything is allocated or sent: every length bounded, and
// what the client library never sends answered with an error reply (the body read past when it is within
// the bounds, the connection closed when it is not).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../client/query_blob.h"
#include "filt_client_util.h"
#include "service/filt_invoke.h"

namespace {

using namespace query_blob;
using filt_test::request;

constexpr uint32_t kGrid = 0x5151;

VESK_INDEX_HDR ihdr(uint32_t op, uint32_t app, uint32_t num, uint32_t kind) {
    VESK_INDEX_HDR q{};
    q.reserved = op;
    q.app_id = app;
    q.num_index = num;
    q.reserved1 = kind;
    return q;
}

VESK_INDEX_SPEC spec(uint16_t index, uint32_t v) {
    VESK_INDEX_SPEC s{};
    s.index = index;
    s.flags = VESK_INDEX_SPEC_FLAG_SET;
    s.value.u32_comp[0] = v;
    return s;
}

Bytes query_eq(int32_t v) {
    return query_spec({v_bytes(filter({{0, 0, 0, 1}})), v_i32(v),
                       v_bytes(cmp(QUERY_CMP_EQUAL, QUERY_CMPD_PROP_WITH_QUERY, 0, 1))},
                      2, 0);
}

// A request part (the index header and what follows it) and its header.
struct Req {
    CLMSG_HDR h;
    Bytes part;
};

// An invocation whose parameter bytes travel behind the request: the header's form and length say so.
VESK_INDEX_HDR by_pointer(VESK_INDEX_HDR q, uint32_t len) {
    q.immediate_params = VESKLIB_PARAMS_KEY_IS_POINTER;
    std::memcpy(&q.params_key, &len, sizeof len);
    return q;
}

Req req(const VESK_INDEX_HDR& q, const Bytes& rest = {}, uint32_t params = 0) {
    Req r{request(CLMSG_INVOKE_REQ_MSG), Bytes(sizeof q)};
    std::memcpy(r.part.data(), &q, sizeof q);
    r.part.insert(r.part.end(), rest.begin(), rest.end());
    r.h.param3 = params;
    r.h.data_len = r.h.body_len = uint32_t(r.part.size()) + params;
    return r;
}

template <class T> Bytes bytes_of(const std::vector<T>& v) {
    Bytes b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

FILT_INV_PLAN plan(const Req& r) {
    FILT_INV_PLAN p = Filt_inv_plan(&r.h);
    if (p.how == Filt_inv_how::refuse)
        return p;
    EXPECT_LE(p.read_first, r.part.size());
    return Filt_inv_check(p, r.part.data(), p.read_first, kGrid);
}

TEST(FiltInvPlan, RequestsAsTheClientLibrarySendsThem) {
    const Bytes qs = query_eq(7);
    VESK_INDEX_HDR one_key = ihdr(VESKLIB_INDEX_OP_INVOKE_ONE_KEY, 77, 1, 0);
    one_key.invgrid_id = kGrid;
    one_key.invoke_op = 2;
    one_key.immediate_params = VESKLIB_PARAMS_KEY_IS_POINTER;
    VESK_INDEX_HDR other_grid = one_key;
    other_grid.invgrid_id = kGrid + 1;
    VESK_INDEX_HDR worker_key = one_key;
    worker_key.invgrid_id = 0;
    VESK_INDEX_HDR worker_key_inline = worker_key;
    worker_key_inline.immediate_params = VESKLIB_PARAMS_IMMEDIATE;
    const Bytes big_spec = query_spec({v_bytes(filter({{0, 0, 0, 1}})), v_str(std::string(600, 'a')),
                                       v_bytes(cmp(QUERY_CMP_EQUAL, QUERY_CMPD_PROP_WITH_QUERY, 0, 1))},
                                      2, 0);
    struct Case {
        const char* name;
        Req r;
        Filt_inv_how how;
        bool spec_object;
    } cases[] = {
        {"query of an application", req(ihdr(1, 77, 0, 0)), Filt_inv_how::query, false},
        {"count of every application", req(ihdr(4, MGTI_ALL_APP_IDS, 0, 0)), Filt_inv_how::query, false},
        {"query of the application names", req(ihdr(1, 0x30000001, 0, 0)), Filt_inv_how::query, false},
        {"index specs, any", req(ihdr(1, 77, 2, 0), bytes_of(std::vector{spec(0, 1), spec(7, 2)})),
         Filt_inv_how::query, false},
        {"eight index specs, all",
         req(ihdr(4, 77, 8, 1), bytes_of(std::vector<VESK_INDEX_SPEC>(8, spec(3, 1)))), Filt_inv_how::query,
         false},
        {"an inline query spec", req(ihdr(1, 77, uint32_t(qs.size()), 2), qs), Filt_inv_how::query, false},
        {"a query spec in an object of its own", req(ihdr(1, 77, uint32_t(big_spec.size()), 2), big_spec),
         Filt_inv_how::query, true},
        {"one key of the server invocation grid", req(one_key, {}, 4), Filt_inv_how::one_key, false},
        {"one key of a worker's grid", req(other_grid, {}, 4), Filt_inv_how::one_key_worker, false},
        {"one key of a worker, parameter bytes", req(worker_key, {}, 4), Filt_inv_how::one_key_worker, false},
        {"one key of a worker, inline parameters", req(worker_key_inline), Filt_inv_how::one_key_worker,
         false},
        {"an invocation with parameter bytes", req(by_pointer(ihdr(2, 77, 0, 0), 100), {}, 100),
         Filt_inv_how::invoke, false},
        {"an invocation with 64 KiB of parameter bytes",
         req(by_pointer(ihdr(2, 77, 0, 0), FILT_INV_MAX_INVOKE_PARAMS), {}, FILT_INV_MAX_INVOKE_PARAMS),
         Filt_inv_how::invoke, false},
        {"an invocation by query spec with parameter bytes",
         req(by_pointer(ihdr(2, 77, uint32_t(qs.size()), 2), 5), qs, 5), Filt_inv_how::invoke, false},
        {"an invocation with its spec in an object and parameter bytes",
         req(by_pointer(ihdr(2, 77, uint32_t(big_spec.size()), 2), 9), big_spec, 9), Filt_inv_how::invoke,
         true},
        {"an invocation by pointer with no parameters", req(by_pointer(ihdr(2, 77, 0, 0), 0)),
         Filt_inv_how::invoke, false},
        {"an invocation of every object", req(ihdr(2, 77, 0, 0)), Filt_inv_how::invoke, false},
        {"an invocation by index specs", req(ihdr(2, 77, 1, 1), bytes_of(std::vector{spec(2, 1)})),
         Filt_inv_how::invoke, false},
        {"an invocation by query spec", req(ihdr(2, 77, uint32_t(qs.size()), 2), qs), Filt_inv_how::invoke,
         false},
        {"an invoke-once", req(ihdr(2, MGTI_APPID_INVOKE_ONCE, 0, 0)), Filt_inv_how::invoke, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILT_INV_PLAN p = plan(c.r);
        EXPECT_EQ(p.how, c.how);
        EXPECT_EQ(p.spec_object != 0, c.spec_object);
        EXPECT_EQ(p.part_len + p.params_len, c.r.h.data_len);
        EXPECT_FALSE(p.close_after);
    }
}

TEST(FiltInvPlan, WhatTheClientLibraryNeverSendsIsRefused) {
    const Bytes qs = query_eq(7);
    Bytes broken = qs;
    broken[SIZEOF_BLOB_COLLECTION_HEADER] ^= 0x7F; // a value offset that points nowhere
    Req short_part = req(ihdr(1, 77, 0, 0));
    short_part.h.data_len = short_part.h.body_len = 50;
    Req lengths_differ = req(ihdr(1, 77, 0, 0));
    lengths_differ.h.body_len += 4;
    Req params_eat_all = req(ihdr(1, 77, 0, 0));
    params_eat_all.h.param3 = params_eat_all.h.data_len;
    VESK_INDEX_HDR one_key_long = ihdr(3, 77, 1, 0);
    one_key_long.invgrid_id = kGrid;
    // One key of a worker: an invocation function, a user application, parameter bytes only behind a
    // header that says so.
    VESK_INDEX_HDR worker = ihdr(3, 77, 1, 0);
    worker.invoke_op = 1;
    VESK_INDEX_HDR worker_no_fn = worker;
    worker_no_fn.invoke_op = 0;
    VESK_INDEX_HDR worker_system_app = worker;
    worker_system_app.app_id = 0x30000005;
    VESK_INDEX_HDR worker_bad_form = worker;
    worker_bad_form.immediate_params = 3;
    VESK_INDEX_HDR worker_two_keys = worker;
    worker_two_keys.num_index = 2;
    struct Case {
        const char* name;
        Req r;
        bool close;
    } cases[] = {
        {"request part shorter than the index header", short_part, false},
        {"body and data lengths differ", lengths_differ, false},
        {"parameters longer than the data", params_eat_all, false},
        {"an unknown operation", req(ihdr(9, 77, 0, 0)), false},
        {"an unknown selection", req(ihdr(1, 77, 0, 3)), false},
        {"nine index specs", req(ihdr(1, 77, 9, 0), bytes_of(std::vector<VESK_INDEX_SPEC>(9, spec(0, 1)))),
         false},
        {"an index number beyond 7", req(ihdr(1, 77, 1, 0), bytes_of(std::vector{spec(8, 1)})), false},
        {"specs that do not fill the part",
         req(ihdr(1, 77, 1, 0), bytes_of(std::vector{spec(0, 1), spec(1, 1)})), false},
        {"a query spec of another length", req(ihdr(1, 77, uint32_t(qs.size()) - 4, 2), qs), false},
        {"a query spec that is no query blob", req(ihdr(1, 77, uint32_t(broken.size()), 2), broken), false},
        {"a query of a system application", req(ihdr(1, 0x30000005, 0, 0)), false},
        {"parameters of a query", req(ihdr(1, 77, 0, 0), {}, 8), false},
        {"an invocation of a system application", req(ihdr(2, 0x30000005, 0, 0)), false},
        {"an invocation by nine index specs",
         req(ihdr(2, 77, 9, 0), bytes_of(std::vector<VESK_INDEX_SPEC>(9, spec(0, 1)))), false},
        {"one key with a part longer than its header", req(one_key_long, Bytes(40, 1)), false},
        {"one key of a worker without a function", req(worker_no_fn), false},
        {"one key of a worker in a system application", req(worker_system_app), false},
        {"one key of a worker, an unknown parameters form", req(worker_bad_form), false},
        {"one key of a worker, parameter bytes behind a key form", req(worker, {}, 8), false},
        {"one key of a worker naming two keys", req(worker_two_keys), false},
        {"invocation parameters beyond 64 KiB",
         req(by_pointer(ihdr(2, 77, 0, 0), FILT_INV_MAX_INVOKE_PARAMS + 1), {}, FILT_INV_MAX_INVOKE_PARAMS + 1),
         true},
        // The parameter bytes of an invocation travel only behind a header that says so and names their
        // length: anything else would hand the workers bytes they read as something else, or cut short.
        {"invocation parameter bytes behind an inline form", req(ihdr(2, 77, 0, 0), {}, 100), false},
        {"invocation parameter bytes behind a parameters key",
         [&] {
             VESK_INDEX_HDR q = ihdr(2, 77, 0, 0);
             q.immediate_params = VESKLIB_PARAMS_KEY;
             return req(q, {}, 16);
         }(),
         false},
        {"invocation parameters longer than the header names", req(by_pointer(ihdr(2, 77, 0, 0), 99), {}, 100),
         false},
        {"invocation parameters shorter than the header names",
         req(by_pointer(ihdr(2, 77, 0, 0), 101), {}, 100), false},
        {"an invocation naming parameter bytes that do not come", req(by_pointer(ihdr(2, 77, 0, 0), 8)), false},
        {"an invocation with an unknown parameters form",
         [&] {
             VESK_INDEX_HDR q = ihdr(2, 77, 0, 0);
             q.immediate_params = 3;
             return req(q);
         }(),
         false},
        {"a query spec beyond 1 MiB",
         req(ihdr(1, 77, FILT_INV_MAX_SPEC + 1, 2), Bytes(FILT_INV_MAX_SPEC + 1)), true},
        {"parameters beyond 1 MiB", req(ihdr(3, 77, 1, 0), {}, FILT_INV_MAX_SMI_PARAMS + 1), true},
    };
    Req huge_body = req(ihdr(1, 77, 0, 0));
    huge_body.h.body_len = 0xFFFFFFF0u;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FILT_INV_PLAN p = plan(c.r);
        EXPECT_EQ(p.how, Filt_inv_how::refuse);
        EXPECT_EQ(p.reject_code, CLMSG_FAILED);
        EXPECT_EQ(p.close_after != 0, c.close);
    }
    FILT_INV_PLAN p = Filt_inv_plan(&huge_body.h);
    EXPECT_EQ(p.how, Filt_inv_how::refuse);
    EXPECT_TRUE(p.close_after) << "a body nobody can send is not read past";
}

// The other checks of a one-key invocation of a worker: the key is the request's application and the
// ticket's, and the parameters' form is the one the client library uses.
TEST(FiltInvPlan, OneKeyOfAWorkerNamesItsOwnApplication) {
    VESK_INDEX_HDR q = ihdr(3, 77, 1, 0);
    q.invoke_op = 1;
    q.immediate_params = VESKLIB_PARAMS_KEY_IS_POINTER;
    CLMSG_HDR h = request(CLMSG_INVOKE_REQ_MSG);
    h.key.app_id = 77;
    h.key.obj_id.u32_comp[0] = 5;
    h.param1 = 77;
    EXPECT_TRUE(Filt_smi_request_ok(&h, &q, 8));
    struct Case {
        const char* name;
        uint32_t key_app, ticket_app, form, params;
        bool null_key;
    } cases[] = {
        {"a null key", 77, 77, VESKLIB_PARAMS_KEY_IS_POINTER, 8, true},
        {"a key of another application", 78, 77, VESKLIB_PARAMS_KEY_IS_POINTER, 8, false},
        {"a ticket of another application", 77, 78, VESKLIB_PARAMS_KEY_IS_POINTER, 8, false},
        {"parameter bytes behind a parameters key", 77, 77, VESKLIB_PARAMS_KEY, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLMSG_HDR b = h;
        VESK_INDEX_HDR bq = q;
        b.key.app_id = c.key_app;
        b.param1 = c.ticket_app;
        bq.immediate_params = uint8_t(c.form);
        if (c.null_key)
            std::memset(&b.key, 0, sizeof b.key);
        EXPECT_FALSE(Filt_smi_request_ok(&b, &bq, c.params));
    }
}

// A worker's answer (type 40) before its body is read: a context and at most the largest result, body and
// data lengths equal; an answer for an earlier start of the service is acknowledged with -7.
TEST(FiltInvPlan, AWorkersAnswerIsBoundedBeforeItIsRead) {
    constexpr uint32_t kStart = 1700000000;
    struct Case {
        const char* name;
        uint32_t body, data, epoch;
        bool ok;
        bool close;
        uint32_t result_len;
        int32_t reply;
    } cases[] = {
        {"a context alone", 504, 504, 0, true, false, 0, CLMSG_SUCCESS},
        {"a context and a result", 604, 604, kStart, true, false, 100, CLMSG_SUCCESS},
        {"the largest result", 504 + FILT_SMI_MAX_RESULT, 504 + FILT_SMI_MAX_RESULT, 0, true, false,
         FILT_SMI_MAX_RESULT, CLMSG_SUCCESS},
        {"an earlier start of the service", 504, 504, kStart - 1, true, false, 0, CLMSG_NOT_READY},
        {"shorter than a context", 503, 503, 0, false, false, 0, 0},
        {"no body", 0, 0, 0, false, false, 0, 0},
        {"body and data lengths differ", 604, 600, 0, false, false, 0, 0},
        {"a result beyond the largest", 505 + FILT_SMI_MAX_RESULT, 505 + FILT_SMI_MAX_RESULT, 0, false, true,
         0, 0},
        {"a data length beyond the largest", 504, 0xFFFFFFFFu, 0, false, true, 0, 0},
        {"a body length nobody can send", 0xFFFFFFF0u, 0xFFFFFFF0u, 0, false, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLMSG_HDR h = request(CLMSG_SMIDONE_REQ_MSG);
        h.body_len = c.body;
        h.data_len = c.data;
        h.param2 = c.epoch;
        const FILT_SMI_DONE_PLAN p = Filt_smi_done_plan(&h, kStart);
        EXPECT_EQ(p.ok, c.ok);
        EXPECT_EQ(p.close_after != 0, c.close);
        if (c.ok) {
            EXPECT_EQ(p.result_len, c.result_len);
            EXPECT_EQ(p.reply_code, c.reply);
        } else {
            EXPECT_EQ(p.reject_code, CLMSG_FAILED);
        }
    }
}

// The contexts of several workers of a grid on one host that evaluated the same keys go on as one, once
// every worker has reported, with the counts summed; a worker reporting twice counts once; a context of a
// single worker passes at once; an invocation whose workers never all report is dropped after its time.
STOR_INVCON_REC worker_context(uint32_t qid, uint32_t nworkers, uint32_t ok, uint32_t failed) {
    STOR_INVCON_REC ic{};
    ic.code = STOR_INVCON_REC_CODE;
    ic.results_key.app_id = MGTI_APPID_INVOKE;
    ic.results_key.flags = 0x2;
    ic.results_key.ext_obj_id.u32_comp[3] = qid;
    ic.num_successful = ok;
    ic.num_failed = failed;
    ic.req_hdr.timeout_s = 10;
    ic.req_hdr.reserved3 = nworkers;
    return ic;
}

TEST(FiltInvGather, WorkersOfOneHostReportAsOne) {
    FILT_INV_GATHER g;
    STOR_INVCON_REC out{};
    // One worker, or a count no grid can have: not gathered.
    for (uint32_t n : {0u, 1u, 33u, 0x10000u})
        EXPECT_EQ(g.add(worker_context(1, n, 5, 0), 100, 0, &out), Filt_gather_step::single) << n;
    EXPECT_EQ(g.size(), 0u);

    // Two invocations of three workers, interleaved.
    EXPECT_EQ(g.add(worker_context(1, 3, 4, 1), 100, 0, &out), Filt_gather_step::pending);
    EXPECT_EQ(g.add(worker_context(2, 3, 7, 0), 100, 0, &out), Filt_gather_step::pending);
    EXPECT_EQ(g.add(worker_context(1, 3, 3, 0), 101, 1, &out), Filt_gather_step::pending);
    EXPECT_EQ(g.add(worker_context(1, 3, 9, 9), 101, 2, &out), Filt_gather_step::repeated);
    // A later context cannot change how many workers are awaited.
    EXPECT_EQ(g.add(worker_context(1, 2, 2, 2), 102, 3, &out), Filt_gather_step::complete);
    EXPECT_EQ(out.num_successful, 4u + 3u + 2u);
    EXPECT_EQ(out.num_failed, 1u + 0u + 2u);
    EXPECT_EQ(out.req_hdr.reserved3 & 0xFFFFu, 0u);
    EXPECT_EQ(out.results_key.ext_obj_id.u32_comp[3], 1u);
    EXPECT_EQ(g.size(), 1u);
    // The finished invocation starts afresh if one of its workers reports late.
    EXPECT_EQ(g.add(worker_context(1, 3, 1, 0), 103, 4, &out), Filt_gather_step::pending);
    EXPECT_EQ(g.size(), 2u);
}

TEST(FiltInvGather, TableIsBoundedAndForgetsWhatNeverCompletes) {
    FILT_INV_GATHER g;
    STOR_INVCON_REC out{};
    // A worker that never reports: its invocation is forgotten after its time limit and a minute.
    EXPECT_EQ(g.add(worker_context(7, 2, 1, 0), 100, 0, &out), Filt_gather_step::pending);
    EXPECT_EQ(g.add(worker_context(8, 2, 1, 0), 100, 70000, &out), Filt_gather_step::pending);
    EXPECT_EQ(g.size(), 1u);
    for (uint32_t q = 100; g.size() < FILT_INV_GATHER_MAX; ++q)
        ASSERT_EQ(g.add(worker_context(q, 2, 1, 0), 100, 70000, &out), Filt_gather_step::pending);
    EXPECT_EQ(g.add(worker_context(99999, 2, 1, 0), 100, 70001, &out), Filt_gather_step::refused);
    // Invocations already gathering still complete.
    EXPECT_EQ(g.add(worker_context(8, 2, 1, 0), 101, 70002, &out), Filt_gather_step::complete);
    EXPECT_EQ(out.num_successful, 2u);
    // Once they are past their time, room is made again.
    EXPECT_EQ(g.add(worker_context(99999, 2, 1, 0), 100, 70001 + 71000, &out), Filt_gather_step::pending);
    EXPECT_EQ(g.size(), 1u);
}

} // namespace

// A worker's report of a merge event names the node's partial result (its parameters key), which the service
// removes once the merge is in: only a per-host results key of the same invocation is taken for one, never
// another object a client names.
TEST(FiltInvPlan, AMergeReportNamesOnlyAPartialResultOfItsOwnInvocation) {
    VESK_OBJKEY rk{};
    rk.app_id = MGTI_APPID_INVOKE;
    rk.flags = VESK_OBJKEY_FLAG_EXT_ID;
    rk.ext_obj_id.u32_comp[0] = VESKLIB_INDEX_OP_INVOKE;
    rk.ext_obj_id.u32_comp[2] = 77;
    rk.ext_obj_id.u32_comp[3] = 5;
    rk.obj_id.u32_comp[1] = 0x0A000001;
    const VESK_OBJKEY node = Filt_inv_host_key(rk, 600);
    EXPECT_EQ(node.ext_obj_id.u32_comp[1], 600u);
    struct Case {
        const char* name;
        uint8_t flags;
        VESK_OBJKEY partial;
        bool merge;
    } cases[] = {
        {"a node's partial result", STOR_INVCON_NODE_MERGE, node, true},
        {"no merge mark", 0, node, false},
        {"a leaf's report", STOR_INVCON_NODE_LEAF, node, false},
        {"the results key itself", STOR_INVCON_NODE_MERGE, rk, false},
        {"the node's context", STOR_INVCON_NODE_MERGE, Stor_inv_context_key(node), false},
        {"another invocation", STOR_INVCON_NODE_MERGE,
         [&] {
             VESK_OBJKEY k = node;
             k.ext_obj_id.u32_comp[3] = 6;
             return k;
         }(),
         false},
        {"a user object", STOR_INVCON_NODE_MERGE,
         [&] {
             VESK_OBJKEY k = node;
             k.app_id = 77;
             return k;
         }(),
         false},
        {"a partition out of range", STOR_INVCON_NODE_MERGE, Filt_inv_host_key(rk, 5000), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        STOR_INVCON_REC ic{};
        ic.code = STOR_INVCON_REC_CODE;
        ic.results_key = rk;
        ic.node_flags = c.flags;
        ic.req_hdr.params_key = c.partial;
        EXPECT_EQ(Filt_inv_is_merge(ic), c.merge);
    }
}

// A host whose share of an invocation met keys of a partition it no longer masters (the partition moved away
// between the search and the evaluation) answers for no partition and carries no result: its successes
// count as failed, and the partitions it searched stay open for the hosts that master them, so the
// invocation never completes with a result short of the moved partition's objects.
TEST(FiltInvPlan, AShareWithAPartitionThatMovedAwayAnswersForNothing) {
    struct Case {
        const char* name;
        std::vector<ULONG> moved;
        bool stands;
    } cases[] = {
        {"nothing moved", {}, true},
        {"one searched partition moved", {577}, false},
        {"the first and the last partition", {0, 1023}, false},
        {"several partitions", {3, 64, 900}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        STOR_INVCON_REC ic{};
        for (ULONG p = 0; p < STOR_DEF_NPART; p += 3)
            ic.part_done_mask[p / 32] |= 1u << (p % 32);
        const STOR_INVCON_REC before = [&] {
            STOR_INVCON_REC b = ic;
            b.num_keys = 1700;
            b.num_successful = 1650;
            b.num_failed = 50;
            return b;
        }();
        ic = before;
        uint32_t moved[STOR_DEF_NPART / 32] = {};
        for (ULONG p : c.moved)
            moved[p / 32] |= 1u << (p % 32);
        EXPECT_EQ(Filt_inv_settle_share(&ic, moved), c.stands);
        EXPECT_EQ(ic.num_keys, 1700u);
        EXPECT_EQ(ic.num_successful + ic.num_failed, 1700u);
        if (c.stands) {
            EXPECT_EQ(std::memcmp(&ic, &before, sizeof ic), 0);
            continue;
        }
        EXPECT_EQ(ic.num_successful, 0u);
        for (uint32_t w : ic.part_done_mask)
            EXPECT_EQ(w, 0u);
    }
}

// A context that goes straight to the root while its predecessor in the host tree waits for it releases the
// predecessor: a context for the predecessor's per-host key that sets this node's bit there and nothing else
// (no partition, key, host or result), living as long as the invocation. None when the predecessor is the
// root (which waits for partitions only) or the map places it nowhere.
TEST(FiltInvPlan, AContextSentToTheRootReleasesItsPredecessor) {
    STOR_INVCON_REC ic{};
    ic.code = STOR_INVCON_REC_CODE;
    ic.host_index = 3;
    ic.is_local = 1;
    ic.num_keys = ic.num_successful = 1500;
    ic.node_flags = STOR_INVCON_NODE_LEAF;
    ic.src_host = 0x0A000001;
    ic.src_param = 17;
    ic.src_inst = 0x55AA;
    ic.host_id = 0x0A000004;
    ic.results_key.app_id = MGTI_APPID_INVOKE;
    ic.results_key.ext_obj_id.u32_comp[1] = 811;
    ic.results_key.ext_obj_id.u32_comp[3] = 42;
    ic.req_hdr.timeout_s = 300;
    for (ULONG p : {0u, 300u, 600u, 811u})
        ic.host_map[p / 32] |= 1u << (p % 32);
    for (ULONG p = 811; p < STOR_DEF_NPART; ++p)
        ic.part_done_mask[p / 32] |= 1u << (p % 32);
    struct Case {
        const char* name;
        ULONG index, mask, partno;
        bool released;
    } cases[] = {
        {"a node above the leaf", 2, 0x1, 600, true},
        {"a deeper node", 4, 0x4, 700, true},
        {"the root", 0, 0x2, 0, false},
        {"no partition for the predecessor", 2, 0x1, STOR_DEF_NPART, false},
        {"no host index", MGTI_MAX_NHOSTS, 0x1, 600, false},
        {"no bit to release", 2, 0, 600, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        STOR_INVCON_REC rel;
        std::memset(&rel, 0xEE, sizeof rel);
        ASSERT_EQ(Filt_inv_release_context(ic, c.index, c.mask, c.partno, &rel), c.released);
        if (!c.released)
            continue;
        EXPECT_EQ(rel.code, STOR_INVCON_REC_CODE);
        EXPECT_EQ(rel.host_index, c.index);
        EXPECT_EQ(rel.merged_mask, c.mask);
        EXPECT_EQ(rel.merge_mask, 0u);
        EXPECT_EQ(rel.node_flags, STOR_INVCON_NODE_RELEASE);
        EXPECT_EQ(rel.is_local, 0);
        EXPECT_EQ(rel.nhosts, 0);
        EXPECT_EQ(rel.num_keys + rel.num_successful + rel.num_failed + rel.held_keys, 0u);
        for (uint32_t w : rel.part_done_mask)
            EXPECT_EQ(w, 0u);
        VESK_OBJKEY want = ic.results_key;
        want.ext_obj_id.u32_comp[1] = c.partno;
        EXPECT_TRUE(VESK_OBJKEY_IS_EQ(rel.results_key, want)) << "not the predecessor's per-host key";
        EXPECT_EQ(rel.req_hdr.timeout_s, 300u) << "the release outlives its invocation or dies before it";
        EXPECT_EQ(std::memcmp(rel.host_map, ic.host_map, sizeof rel.host_map), 0);
        EXPECT_EQ(rel.src_param, 17u);
    }
}

namespace {

using Map = std::vector<ULONG>; // the lowest partitions of the hosts in a host map

void set_map(const Map& lowests, uint32_t* out) {
    std::memset(out, 0, sizeof(uint32_t) * STOR_DEF_NPART / 32);
    for (ULONG p : lowests)
        out[p / 32] |= 1u << (p % 32);
}

// A host's index in a map as the host tree numbers them (its bit's rank), or none (MGTI_MAX_NHOSTS).
ULONG index_in(const Map& map, ULONG lowest) {
    ULONG n = 0;
    for (ULONG p : map) {
        if (p == lowest)
            return n;
        ++n;
    }
    return MGTI_MAX_NHOSTS;
}

} // namespace

// Where each host of an invocation takes its place in the host tree of the request's map: by its own lowest
// partition as it searches. Four or five hosts; each case gives every host's lowest partition and its view of
// the host map as it searched. When a host's lowest partition changed between the request and its search,
// some index of the tree is taken by no host (or by two): its node then never has its own context, never
// sends its subtree on, and the invocation waited out its time limit. In every such case some host now finds
// that its place does not hold and marks the invocation astray (it runs again at once); in the cases where
// every index is taken once, none does, except the hosts that cannot tell (a host whose lowest partition is
// no bit of the request's map: it may have held one when the request started).
TEST(FiltInvPlan, AHostWhosePlaceInTheHostTreeMovedMarksTheInvocation) {
    constexpr ULONG kNone = STOR_DEF_NPART;
    const Map four = {0, 200, 500, 800};
    struct Host {
        ULONG lowest; // as it searched (kNone: it masters none)
        Map view;     // its host map then (empty: none to be had)
        bool holds;   // its place holds
    };
    struct Case {
        const char* name;
        Map request;
        std::vector<Host> hosts;
    } cases[] = {
        {"unchanged", four, {{0, four, true}, {200, four, true}, {500, four, true}, {800, four, true}}},
        {"index 2 took a lower partition as the store balanced, before its search",
         four,
         {{0, four, true}, {200, four, true}, {450, {0, 200, 450, 800}, false}, {800, four, true}}},
        {"... and a host that searched after it saw index 2's bit gone",
         four,
         {{0, four, true},
          {200, four, true},
          {450, {0, 200, 450, 800}, false},
          {800, {0, 200, 450, 800}, false}}},
        {"index 3 gave its lowest partition to a joining host that searched later",
         four,
         {{0, four, true},
          {200, four, true},
          {500, four, true},
          {900, {0, 200, 500, 800, 900}, false},
          {800, {0, 200, 500, 800, 900}, true}}},
        {"index 3 gave its lowest partition to a joining host that searched before it had it",
         four,
         {{0, four, true},
          {200, four, true},
          {500, four, true},
          {900, {0, 200, 500, 800, 900}, false},
          {950, {0, 200, 500, 800, 950}, false}}},
        {"the requester counted a joining host that does not master its partition yet",
         {0, 200, 500, 650, 800},
         {{0, four, false},
          {200, four, false},
          {500, four, false},
          {kNone, four, false},
          {800, four, false}}},
        {"index 2 took index 1's lowest partition after index 1 searched",
         four,
         {{0, four, true}, {200, four, true}, {200, {0, 200, 300, 800}, false}, {800, four, true}}},
        {"a partition without master as a host searched",
         four,
         {{0, four, true}, {200, {}, false}, {500, four, true}, {800, four, true}}},
        {"a host that masters none and was never in the map",
         four,
         {{0, four, true}, {200, four, true}, {500, four, true}, {800, four, true}, {kNone, four, true}}},
        {"a joining host, not in the map, that already masters partitions (it cannot tell)",
         four,
         {{0, four, true},
          {200, four, true},
          {500, four, true},
          {800, {0, 200, 500, 650, 800}, true},
          {650, {0, 200, 500, 650, 800}, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t req[STOR_DEF_NPART / 32];
        set_map(c.request, req);
        std::vector<int> taken(c.request.size(), 0);
        bool marked = false;
        for (size_t h = 0; h < c.hosts.size(); ++h) {
            const Host& host = c.hosts[h];
            SCOPED_TRACE(h);
            uint32_t cur[STOR_DEF_NPART / 32];
            set_map(host.view, cur);
            const bool holds = Filt_inv_place_holds(req, host.lowest, host.view.empty() ? nullptr : cur);
            EXPECT_EQ(holds, host.holds);
            marked = marked || !holds;
            const ULONG i = host.lowest < kNone ? index_in(c.request, host.lowest) : MGTI_MAX_NHOSTS;
            if (i < taken.size())
                taken[i]++;
        }
        bool each_once = true;
        for (int t : taken)
            each_once = each_once && t == 1;
        EXPECT_TRUE(each_once || marked) << "a node waits for good and nothing ends the invocation";
    }
}

// The mark a host sends to the root: the astray flag alone (no partition, key, host, result or bit), under
// the root's key, living as long as the invocation, naming the requester to signal.
TEST(FiltInvPlan, TheAstrayMarkSetsItsFlagAtTheRootAndNothingElse) {
    STOR_INVOKE_ARGS a{};
    a.q.results_key.app_id = MGTI_APPID_INVOKE;
    a.q.results_key.ext_obj_id.u32_comp[0] = VESKLIB_INDEX_OP_INVOKE;
    a.q.results_key.ext_obj_id.u32_comp[3] = 42;
    a.q.source.host_id = 0x0A000001;
    a.q.source.param = 17;
    a.q.source.inst = 0x55AA;
    a.q.hdr.timeout_s = 300;
    a.host_map[0] = 1;
    a.host_map[20] = 4;
    STOR_INVCON_REC r;
    std::memset(&r, 0xEE, sizeof r);
    Filt_inv_astray_context(a, 0x0A000004, &r);
    EXPECT_EQ(r.code, STOR_INVCON_REC_CODE);
    EXPECT_EQ(r.node_flags, STOR_INVCON_NODE_ASTRAY);
    EXPECT_EQ(r.host_index, 0u);
    EXPECT_EQ(r.merge_mask | r.merged_mask, 0u);
    EXPECT_EQ(r.is_local + r.nhosts + r.null_results, 0);
    EXPECT_EQ(r.num_keys + r.num_successful + r.num_failed + r.held_keys, 0u);
    for (uint32_t w : r.part_done_mask)
        EXPECT_EQ(w, 0u);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(r.results_key, a.q.results_key)) << "not the root's key";
    EXPECT_EQ(r.exceptions_key.obj_id.u32_comp[0], FILT_OBJID_INV_EXCEPTIONS);
    EXPECT_EQ(r.req_hdr.timeout_s, 300u);
    EXPECT_EQ(r.src_host, 0x0A000001u);
    EXPECT_EQ(r.src_param, 17u);
    EXPECT_EQ(r.src_inst, 0x55AAu);
    EXPECT_EQ(std::memcmp(r.host_map, a.host_map, sizeof r.host_map), 0);
}

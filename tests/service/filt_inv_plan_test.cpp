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
    VESK_INDEX_HDR other_grid = one_key;
    other_grid.invgrid_id = kGrid + 1;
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
        {"one key of a worker's grid", req(other_grid, {}, 4), Filt_inv_how::not_served, false},
        {"an invocation with parameter bytes", req(ihdr(2, 77, 0, 0), {}, 100), Filt_inv_how::not_served,
         false},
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
        {"invocation parameters beyond 64 KiB", req(ihdr(2, 77, 0, 0), {}, FILT_INV_MAX_INVOKE_PARAMS + 1),
         true},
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

} // namespace

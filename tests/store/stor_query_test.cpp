// Store queries and their results: the executor answers exactly what a brute-force filter over the stored
// objects answers, by scan and through the query hash index in each query index mode; partitions left out or
// not mastered here are neither searched nor marked; keys fill 43 and then 72 per frame; an invocation's key
// list grows and chains at 2,000,000 keys; a partition whose mastership changes during the search is dropped
// whole. Merges of several hosts' results at the results key's master, their completion and the combining of
// partial results on read.
#include "stor_test_util.h"

#include "../client/query_blob.h"
#include "peer/prot.h"

#include <algorithm>
#include <memory>
#include <set>

namespace {

using namespace stor_test;
using namespace query_blob;

constexpr ULONG kKeyLen = sizeof(VESK_OBJKEY);

VESK_INDEX_VALUE ival(uint32_t x) {
    VESK_INDEX_VALUE v{};
    v.u32_comp[0] = x;
    return v;
}

VESK_INDEX_SPEC qspec(USHORT index, uint32_t x) {
    VESK_INDEX_SPEC s{};
    s.index = index;
    s.flags = VESK_INDEX_SPEC_FLAG_SET;
    s.value = ival(x);
    return s;
}

Val hashable(Val v) {
    v.flags |= BLOB_VALUE_FLAG_HASHABLE;
    return v;
}

// An object as the test stored it: its key, its two index values and its property value.
struct TObj {
    VESK_OBJKEY key;
    uint32_t iv0, iv1;
    int32_t prop;
};

// The property spec of an object: one hashable value in slot 0.
Bytes props_of(int32_t v) {
    return prop_spec({hashable(v_i32(v))}, {0, NONE, NONE, NONE, NONE, NONE, NONE, NONE});
}

// A query spec selecting objects whose slot-0 value equals v, with the hash filter the index walks.
Bytes query_prop_eq(int32_t v) {
    Bytes f = filter({{0, 0, 0, 1}});
    return query_spec({v_bytes(f), v_i32(v), v_bytes(cmp(QUERY_CMP_EQUAL, QUERY_CMPD_PROP_WITH_QUERY, 0, 1))},
                      2, 0);
}

STOR_OBJDSC* make_obj(STOR_MGT_STATE* m, const TObj& o, bool with_props) {
    Bytes props = with_props ? props_of(o.prop) : Bytes{};
    std::vector<UCHAR> buf(16 + props.size(), 0x5A);
    std::copy(props.begin(), props.end(), buf.begin() + 16);
    STOR_OBJDSC* d =
        Stor_alloc_obj(m, 0, buf.data(), 16, ULONG(props.size()), STOR_INDEX_BLOCK_LEN, &o.key, 0, 0);
    EXPECT_NE(d, nullptr);
    VESK_OBJ_METADATA md{};
    for (USHORT i = 0; i < 8; ++i)
        md.index_spec[i].index = i;
    md.index_spec[0].flags = md.index_spec[1].flags = VESK_INDEX_SPEC_FLAG_SET;
    md.index_spec[0].value = ival(o.iv0);
    md.index_spec[1].value = ival(o.iv1);
    Stor_set_metadata(m, d, &md);
    Stor_set_obj_params(d, 0, 0, 0, 0, nullptr, nullptr);
    return d;
}

struct Results {
    int rc = 0;
    STOR_OBJDSC* d = nullptr;
    STOR_QRYHDR hdr{};
    std::set<std::pair<ULONG, ULONG>> keys; // (app, object id word 1)
    std::vector<VESK_OBJKEY> list;
};

Results run(STOR_MGT_STATE* m, const STOR_QRY_ARGS& a, const Bytes& spec = {}, UCHAR use_index = 4,
            STOR_STATE* one = nullptr) {
    Results r;
    r.rc = Stor_mgt_query_exec(m, use_index, &a, spec.empty() ? nullptr : spec.data(), ULONG(spec.size()),
                               one, &r.d, nullptr, nullptr);
    if (r.rc != 1)
        return r;
    EXPECT_TRUE(Stor_qry_get_hdr(r.d, &r.hdr));
    if (r.hdr.list_kind == STOR_QRY_LIST_KIND_KEYS) {
        for (ULONG i = 0; i < r.hdr.num_keys; ++i) {
            VESK_OBJKEY k;
            Stor_qry_get_key(r.d, i, &k);
            r.list.push_back(k);
            r.keys.insert({k.app_id, k.obj_id.u32_comp[1]});
        }
    }
    return r;
}

STOR_QRY_ARGS args(ULONG op, ULONG app, ULONG kind = VESKLIB_QUERY_INDEX_MATCH_ANY,
                   std::vector<VESK_INDEX_SPEC> specs = {}) {
    STOR_QRY_ARGS a{};
    a.results_key.app_id = MGTI_APPID_INVOKE;
    a.results_key.flags = VESK_OBJKEY_FLAG_EXT_ID;
    a.results_key.ext_obj_id.u32_comp[0] = op;
    a.results_key.obj_id.u32_comp[1] = 0x7F000001;
    a.results_key.obj_id.u64_comp[1] = 0x1234;
    a.source = STOR_QRY_SOURCE{0x0A000001, 7, 0xABCDEF};
    a.hdr.reserved = op;
    a.hdr.app_id = app;
    a.hdr.reserved1 = kind;
    a.hdr.num_index = ULONG(specs.size());
    std::copy(specs.begin(), specs.end(), a.specs);
    return a;
}

bool bit(const STOR_QRYHDR& h, ULONG p) {
    return (h.part_map[p / 32] >> (p % 32)) & 1;
}

// Objects of two applications over 16 partitions, index values and properties from a small range so that
// every query matches some and misses some.
std::vector<TObj> populate(STOR_MGT_STATE* m, ULONG first_part, bool with_props) {
    std::vector<TObj> objs;
    uint32_t x = 12345;
    auto next = [&] { return x = x * 1103515245u + 12345u, (x >> 16) & 0x7FFF; };
    for (ULONG i = 0; i < 400; ++i) {
        TObj o{pkey(first_part + i % 16, i + 1, i % 3 == 0 ? 81 : 82), next() % 4, next() % 3,
               int32_t(next() % 5)};
        STOR_OBJDSC* d = make_obj(m, o, with_props);
        EXPECT_TRUE(put(store(first_part + i % 16, m), d));
        objs.push_back(o);
    }
    return objs;
}

std::set<std::pair<ULONG, ULONG>> brute(const std::vector<TObj>& objs, ULONG app,
                                        const std::function<bool(const TObj&)>& keep) {
    std::set<std::pair<ULONG, ULONG>> s;
    for (const TObj& o : objs)
        if ((app == MGTI_ALL_APP_IDS || o.key.app_id == app) && keep(o))
            s.insert({o.key.app_id, o.key.obj_id.u32_comp[1]});
    return s;
}

// Every query form equals the brute-force filter, whether it runs by scan or through the index, in every
// query index mode; counts agree with the lists.
TEST(StorQuery, EveryModeAnswersWhatABruteForceFilterAnswers) {
    for (UCHAR mode : {0, 1, 2}) {
        SCOPED_TRACE(::testing::Message() << "query index mode " << int(mode));
        STOR_MGT_STATE* m = new_manager();
        Stor_mgt_set_query_index_mode(m, mode);
        const std::vector<TObj> objs = populate(m, 100, true);
        struct Case {
            const char* what;
            ULONG app, kind;
            std::vector<VESK_INDEX_SPEC> specs;
            Bytes spec;
            std::function<bool(const TObj&)> keep;
        } cases[] = {
            {"every object of an application", 81, 0, {}, {}, [](const TObj&) { return true; }},
            {"every application", MGTI_ALL_APP_IDS, 0, {}, {}, [](const TObj&) { return true; }},
            {"index ANY",
             82,
             0,
             {qspec(0, 1), qspec(1, 2)},
             {},
             [](const TObj& o) { return o.iv0 == 1 || o.iv1 == 2; }},
            {"index ALL",
             82,
             1,
             {qspec(0, 3), qspec(1, 0)},
             {},
             [](const TObj& o) { return o.iv0 == 3 && o.iv1 == 0; }},
            {"index ALL of one", 81, 1, {qspec(1, 1)}, {}, [](const TObj& o) { return o.iv1 == 1; }},
            {"property spec", 81, 2, {}, query_prop_eq(2), [](const TObj& o) { return o.prop == 2; }},
            {"property spec, all applications",
             MGTI_ALL_APP_IDS,
             2,
             {},
             query_prop_eq(4),
             [](const TObj& o) { return o.prop == 4; }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            STOR_QRY_ARGS a = args(VESKLIB_INDEX_OP_QUERY, c.app, c.kind, c.specs);
            if (!c.spec.empty())
                a.hdr.num_index = ULONG(c.spec.size());
            const auto want = brute(objs, c.app, c.keep);
            for (UCHAR use_index : {0, 4}) {
                Results r = run(m, a, c.spec, use_index);
                ASSERT_EQ(r.rc, 1);
                EXPECT_EQ(r.keys, want);
                EXPECT_EQ(r.list.size(), want.size()) << "a key listed twice";
                for (ULONG p = 100; p < 116; ++p)
                    EXPECT_TRUE(bit(r.hdr, p)) << p;
                EXPECT_FALSE(bit(r.hdr, 99));
                Stor_free_query_results(m, r.d);
                STOR_QRY_ARGS ca = a;
                ca.hdr.reserved = VESKLIB_INDEX_OP_COUNT;
                Results n = run(m, ca, c.spec, use_index);
                ASSERT_EQ(n.rc, 1);
                EXPECT_EQ(n.hdr.num_keys, want.size());
                EXPECT_EQ(n.hdr.list_kind, STOR_QRY_LIST_KIND_COUNT);
                EXPECT_EQ(n.d->obj_len, sizeof(PROT_MSGHDR) + PROT_MAX_FMDATALEN) << "a count holds no keys";
                Stor_free_query_results(m, n.d);
            }
        }
    }
}

// Partitions the request marks as answered elsewhere, replicas and cache stores are not searched and not
// marked; the results carry the requester and the request.
TEST(StorQuery, OnlyMasteredPartitionsNotAnsweredElsewhereAreSearched) {
    STOR_MGT_STATE* m = new_manager();
    Stor_mgt_set_query_index_mode(m, 0);
    const std::vector<TObj> objs = populate(m, 200, false);
    Stor_disable_timeouts(store(201, m));
    STOR_QRY_ARGS a = args(VESKLIB_INDEX_OP_QUERY, 81);
    a.done_map[202 / 32] |= 1u << (202 % 32);
    Results r = run(m, a);
    ASSERT_EQ(r.rc, 1);
    auto want = brute(objs, 81, [](const TObj& o) {
        const ULONG p = o.key.obj_id.u32_comp[0];
        return p != 201 && p != 202;
    });
    EXPECT_EQ(r.keys, want);
    EXPECT_FALSE(bit(r.hdr, 201));
    EXPECT_FALSE(bit(r.hdr, 202));
    EXPECT_TRUE(bit(r.hdr, 203));
    EXPECT_EQ(std::memcmp(r.hdr.source, &a.source, sizeof a.source), 0);
    EXPECT_EQ(r.hdr.req_hdr.app_id, 81u);
    EXPECT_EQ(r.hdr.code, STOR_QRYHDR_CODE);
    Stor_free_query_results(m, r.d);
    Stor_enable_timeouts(store(201, m));
}

// Keys fill the first frame with 43 and every later one with 72, at the documented offsets.
TEST(StorQuery, FramesHoldFortyThreeThenSeventyTwoKeys) {
    STOR_MGT_STATE* m = new_manager();
    Stor_mgt_set_query_index_mode(m, 0);
    STOR_STATE* ps = store(300, m);
    for (ULONG n : {43u, 44u, 115u, 116u}) {
        SCOPED_TRACE(n);
        const ULONG app = 90 + n;
        for (ULONG i = 0; i < n; ++i)
            ASSERT_TRUE(put(ps, make_obj(m, TObj{pkey(300, i + 1, app), 0, 0, 0}, false)));
        Results r = run(m, args(VESKLIB_INDEX_OP_QUERY, app));
        ASSERT_EQ(r.rc, 1);
        ASSERT_EQ(r.hdr.num_keys, n);
        const ULONG frames = n <= 43 ? 1 : 1 + (n - 43 + 71) / 72;
        EXPECT_EQ(r.d->phdr->part_hdr.repl_hdr.prot_hdr.nframes, frames);
        EXPECT_EQ(r.d->obj_len, 3000 + (frames - 1) * PROT_MAX_FMDATALEN);
        EXPECT_EQ(Stor_qry_key_off(42), 1260u + 42 * kKeyLen);
        EXPECT_EQ(Stor_qry_key_off(43), 3000u);
        EXPECT_EQ(Stor_qry_key_off(115), 3000u + PROT_MAX_FMDATALEN);
        // The store's update order is the list's order.
        for (ULONG i = 0; i < n; ++i)
            EXPECT_EQ(r.list[i].obj_id.u32_comp[1], i + 1);
        Stor_free_query_results(m, r.d);
    }
}

// An invocation's key list grows as keys come and goes on in a chained block after 2,000,000 keys.
TEST(StorQuery, InvocationKeysGrowAndChainAtTwoMillion) {
    STOR_MGT_STATE* m = new_manager();
    STOR_STATE* ps = store(310, m);
    STOR_OBJDSC* obj = make_obj(m, TObj{pkey(310, 1, 77), 0, 0, 0}, false);
    ASSERT_TRUE(put(ps, obj));
    const ULONG before = m->nalloc;
    VESK_OBJKEY rk = args(VESKLIB_INDEX_OP_INVOKE, 77).results_key;
    STOR_OBJDSC* res = Stor_alloc_obj(m, 0, nullptr, STOR_QRYHDR_KEYS_OFF + 1024 * kKeyLen, 0,
                                      STOR_INDEX_BLOCK_LEN, &rk, 0, 0);
    ASSERT_NE(res, nullptr);
    Stor_acquire_obj(m, res);
    auto c = std::make_unique<STOR_QRY_CTX>();
    c->visit = STOR_QRY_VISIT{STOR_QRY_VISIT_CODE, nullptr, nullptr};
    c->code = STOR_QRY_CTX_CODE;
    c->app_id = 77;
    c->qry_op = STOR_QRY_OP_INVOKE;
    c->m = m;
    c->pdsc_qry = c->pdsc_tail = res;
    c->fcap = 1024;
    {
        Sys_spin_guard g(&ps->st_slock);
        for (ULONG i = 0; i < STOR_QRY_INV_MAX_KEYS + 1; ++i)
            ASSERT_EQ(Stor_mgt_query_obj(m, ps, c.get(), obj, 0), 1);
    }
    EXPECT_EQ(c->num_keys, STOR_QRY_INV_MAX_KEYS + 1);
    EXPECT_EQ(res->obj_len, STOR_QRYHDR_KEYS_AT + STOR_QRY_INV_MAX_KEYS * kKeyLen);
    auto* tail = static_cast<STOR_OBJDSC*>(res->xt->pqry);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(c->pdsc_tail, tail);
    EXPECT_EQ(c->fcount, 1u);
    EXPECT_EQ(tail->xt->pqry, nullptr);
    VESK_OBJKEY last;
    std::memcpy(&last, reinterpret_cast<UCHAR*>(tail->phdr) + STOR_QRY_INV_KEYS_AT, kKeyLen);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(last, obj->phdr->key));
    Stor_free_query_results(m, res);
    EXPECT_EQ(m->nalloc, before) << "the chained blocks are given back with the first";
    EXPECT_EQ(remove(ps, pkey(310, 1, 77)), 1);
}

// An invoke-once answers one all-zero key without searching; a query that cannot run is refused.
TEST(StorQuery, InvokeOnceAndRefusedRequests) {
    STOR_MGT_STATE* m = new_manager();
    Results r = run(m, args(VESKLIB_INDEX_OP_INVOKE, MGTI_APPID_INVOKE_ONCE));
    ASSERT_EQ(r.rc, 1);
    VESK_OBJKEY k;
    STOR_QRYHDR q;
    ASSERT_TRUE(Stor_qry_get_hdr(r.d, &q));
    EXPECT_EQ(q.num_keys, 1u);
    std::memcpy(&k, reinterpret_cast<UCHAR*>(r.d->phdr) + STOR_QRYHDR_KEYS_AT, kKeyLen);
    EXPECT_TRUE(VESK_OBJKEY_IS_NULL(k));
    Stor_free_query_results(m, r.d);

    Bytes bad = query_prop_eq(1);
    bad[SIZEOF_BLOB_COLLECTION_HEADER] ^= 0xFF; // the first value's offset points nowhere
    struct Case {
        const char* what;
        STOR_QRY_ARGS a;
        Bytes spec;
    } cases[] = {
        {"an unknown operation", args(9, 81), {}},
        {"an unknown selection", args(VESKLIB_INDEX_OP_QUERY, 81, 3), {}},
        {"nine index specs",
         args(VESKLIB_INDEX_OP_QUERY, 81, 0, std::vector<VESK_INDEX_SPEC>(8, qspec(0, 1))),
         {}},
        {"an index beyond 7", args(VESKLIB_INDEX_OP_QUERY, 81, 0, {qspec(8, 1)}), {}},
        {"a spec that is no query blob", args(VESKLIB_INDEX_OP_QUERY, 81, 2), bad},
        {"a spec of another length", args(VESKLIB_INDEX_OP_QUERY, 81, 2), query_prop_eq(1)},
    };
    cases[2].a.hdr.num_index = 9;
    cases[4].a.hdr.num_index = ULONG(bad.size());
    cases[5].a.hdr.num_index = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(m, c.a, c.spec).rc, STOR_ERR_BAD_REQ);
    }
}

// A partition whose store stops (or starts) being mastered here while the query searches is neither counted
// nor marked: its keys already taken are dropped, in a list and in a count, by scan and through the index.
TEST(StorQuery, APartitionThatChangesHandsDuringTheSearchIsDroppedWhole) {
    for (UCHAR mode : {0, 2}) {
        SCOPED_TRACE(int(mode));
        STOR_MGT_STATE* m = new_manager();
        Stor_mgt_set_query_index_mode(m, mode);
        const std::vector<TObj> objs = populate(m, 400, false);
        static STOR_STATE* moving;
        static int seen;
        moving = store(405, m);
        for (ULONG op : {VESKLIB_INDEX_OP_QUERY, VESKLIB_INDEX_OP_COUNT}) {
            seen = 0;
            // After the first object of partition 405 was offered, the partition moves away.
            stor_qry_visit_hook = [](STOR_STATE* ps) {
                if (ps == moving && ++seen == 2)
                    Stor_disable_timeouts(ps);
            };
            Results r = run(m, args(op, 82));
            stor_qry_visit_hook = nullptr;
            Stor_enable_timeouts(moving);
            ASSERT_EQ(r.rc, 1);
            auto want = brute(objs, 82, [](const TObj& o) { return o.key.obj_id.u32_comp[0] != 405; });
            EXPECT_GE(seen, 2);
            EXPECT_FALSE(bit(r.hdr, 405));
            EXPECT_TRUE(bit(r.hdr, 404));
            if (op == VESKLIB_INDEX_OP_QUERY) {
                EXPECT_EQ(r.keys, want);
            }
            EXPECT_EQ(r.hdr.num_keys, want.size());
            Stor_free_query_results(m, r.d);
        }
    }
}

// ---- merges
// ------------------------------------------------------------------------------------------------------------

// The results of a "host": a query of partitions [lo, hi) of application app, the others marked as answered
// elsewhere; its key is the results key.
STOR_OBJDSC* host_results(STOR_MGT_STATE* m, ULONG op, ULONG app, ULONG lo, ULONG hi) {
    STOR_QRY_ARGS a = args(op, app);
    for (ULONG p = 0; p < 1024; ++p)
        if (p < lo || p >= hi)
            a.done_map[p / 32] |= 1u << (p % 32);
    STOR_OBJDSC* d = nullptr;
    EXPECT_EQ(Stor_mgt_query(m, &a, nullptr, 0, &d), 1);
    // The host answers for its whole range, stores or not (a test manager holds only the stores it uses).
    STOR_QRYHDR q;
    EXPECT_TRUE(Stor_qry_get_hdr(d, &q));
    for (ULONG p = lo; p < hi; ++p)
        q.part_map[p / 32] |= 1u << (p % 32);
    stor_obj_write(d, STOR_QRYHDR_OFF, &q, sizeof q);
    return d;
}

// A host's results as the merge update the operation invoker sends.
int merge(STOR_STATE* at, STOR_OBJDSC* d) {
    STOR_OBJHDR& h = *d->phdr;
    Stor_set_obj_params(d, 0, 0, 1, 0, nullptr, nullptr);
    h.req_param = STOR_UPD_QRY_MERGE;
    h.req_type = 3;
    h.timeout = 5;
    Sys_spin_guard g(&at->st_slock);
    return Stor_update_obj(at, next_uid(at), 1, d, 0, STOR_UPD_MODE_LOCAL, nullptr);
}

struct MergeFixture : testing::Test {
    static STOR_MGT_STATE* m;
    static void SetUpTestSuite() {
        m = new_manager();
        Stor_mgt_set_query_index_mode(m, 0);
    }
    // n objects of app in partition p (ids from id0 on).
    void objects(ULONG app, ULONG p, ULONG n, ULONG id0 = 1) {
        for (ULONG i = 0; i < n; ++i)
            ASSERT_TRUE(put(store(p, m), make_obj(m, TObj{pkey(p, id0 + i, app), 0, 0, 0}, false)));
    }
    std::set<ULONG> read_all(STOR_STATE* at, const VESK_OBJKEY& k, ULONG* pcount, int* prc) {
        STOR_OBJDSC* d = nullptr;
        ULONG len = 0;
        *prc = Stor_read_obj(at, 0, 0, 0, 0, 0, k, &d, &len, nullptr, nullptr);
        std::set<ULONG> s;
        if (*prc != 1)
            return s;
        STOR_QRYHDR q;
        EXPECT_TRUE(Stor_qry_get_hdr(d, &q));
        *pcount = q.num_keys;
        for (ULONG i = 0; i < q.num_keys; ++i) {
            VESK_OBJKEY key;
            Stor_qry_get_key(d, i, &key);
            s.insert(key.obj_id.u32_comp[1]);
        }
        if (!d->is_alloc)
            Prot_check_rcvmsg_list(PROT_HDR_TO_RCVMSG(&d->phdr->part_hdr.repl_hdr.prot_hdr));
        Stor_release_store_obj(at, d);
        return s;
    }
};
STOR_MGT_STATE* MergeFixture::m = nullptr;

// Two hosts' lists merge into one: the first becomes the merged object, the second a partial result folded in
// on the first read; the master reports the completed merge with the requester to signal; merging a partition
// twice is refused and changes nothing; a count adds counts.
TEST_F(MergeFixture, HostsResultsMergeOnceAndCombineOnRead) {
    struct Case {
        ULONG n_a, n_b; // keys of the two hosts
    } cases[] = {{10, 43}, {0, 43}, {43, 43}, {10, 120}, {43, 120}, {50, 115}, {115, 5}, {200, 300}, {5, 0}};
    ULONG app = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n_a << " + " << c.n_b);
        ++app;
        objects(app, 10, c.n_a);
        objects(app, 700, c.n_b, 10000);
        STOR_OBJDSC* a = host_results(m, VESKLIB_INDEX_OP_QUERY, app, 0, 512);
        STOR_OBJDSC* b = host_results(m, VESKLIB_INDEX_OP_QUERY, app, 512, 1024);
        STOR_OBJDSC* again = host_results(m, VESKLIB_INDEX_OP_QUERY, app, 0, 1);
        const VESK_OBJKEY rk = a->phdr->key;
        STOR_STATE* at = store(Stor_get_partno(&rk), m);
        Events::get().clear();
        EXPECT_EQ(merge(at, a), STOR_RET_OBJ_CREATED);
        EXPECT_TRUE(Events::get().codes(at).empty()) << "half the partitions are no complete merge";
        EXPECT_EQ(merge(at, b), 1);
        std::vector<Ev> evs = Events::get().of(at);
        ASSERT_EQ(evs.size(), 1u);
        EXPECT_EQ(evs[0].code, ULONG(STOR_EVT_LARGE_MERGE_DONE));
        EXPECT_EQ(evs[0].key.app_id, 0x0A000001u);
        EXPECT_EQ(evs[0].key.obj_id.u32_comp[0], 7u);
        EXPECT_EQ(evs[0].key.obj_id.u64_comp[1], 0xABCDEFull);
        EXPECT_EQ(merge(at, again), STOR_ERR_BAD_REQ) << "partition 0 twice";
        // The partial result's update is done: the merges are complete.
        VESK_OBJKEY pk = rk;
        pk.obj_id.u32_comp[0] = 1;
        if (c.n_b != 0) {
            EXPECT_EQ(Stor_all_query_merges_completed(at, &rk), 0);
            EXPECT_EQ(Stor_update_query_results_count(at, &pk), 1);
        }
        EXPECT_EQ(Stor_all_query_merges_completed(at, &rk), 1);
        ULONG count = 0;
        int rc = 0;
        std::set<ULONG> got = read_all(at, rk, &count, &rc);
        ASSERT_EQ(rc, 1);
        EXPECT_EQ(count, c.n_a + c.n_b);
        EXPECT_EQ(got.size(), c.n_a + c.n_b) << "a key twice";
        std::set<ULONG> want;
        for (ULONG i = 0; i < c.n_a; ++i)
            want.insert(1 + i);
        for (ULONG i = 0; i < c.n_b; ++i)
            want.insert(10000 + i);
        EXPECT_EQ(got, want);
        // A second read finds nothing more to fold in and answers the same.
        EXPECT_EQ(read_all(at, rk, &count, &rc), want);
        EXPECT_EQ(count, c.n_a + c.n_b);
        // The merged object and its partial go with one removal.
        EXPECT_EQ(remove(at, rk), 1);
        EXPECT_EQ(Stor_find_obj(at, &pk), nullptr);
        for (STOR_OBJDSC* d : {a, b, again})
            Stor_release_obj(m, d);
    }
}

TEST_F(MergeFixture, CountsAdd) {
    // Counts beyond what one frame of keys holds: a count's frame carries only the number.
    objects(600, 20, 70);
    objects(600, 900, 110, 100);
    STOR_OBJDSC* a = host_results(m, VESKLIB_INDEX_OP_COUNT, 600, 0, 512);
    STOR_OBJDSC* b = host_results(m, VESKLIB_INDEX_OP_COUNT, 600, 512, 1024);
    const VESK_OBJKEY rk = a->phdr->key;
    STOR_STATE* at = store(Stor_get_partno(&rk), m);
    Events::get().clear();
    EXPECT_EQ(merge(at, a), STOR_RET_OBJ_CREATED);
    EXPECT_EQ(merge(at, b), 1);
    EXPECT_EQ(Events::get().codes(at), std::vector<ULONG>{STOR_EVT_LARGE_MERGE_DONE});
    EXPECT_EQ(Stor_all_query_merges_completed(at, &rk), 1);
    STOR_OBJDSC* d = nullptr;
    ULONG len = 0;
    ASSERT_EQ(Stor_read_obj(at, 0, 0, 0, 0, 0, rk, &d, &len, nullptr, nullptr), 1);
    STOR_QRYHDR q;
    ASSERT_TRUE(Stor_qry_get_hdr(d, &q));
    EXPECT_EQ(q.num_keys, 180u);
    Stor_release_store_obj(at, d);
    EXPECT_EQ(remove(at, rk), 1);
    Stor_release_obj(m, a);
    Stor_release_obj(m, b);
}

// A merged list that did not get every host's keys is no answer: the read fails rather than answer a short
// list as complete. Beyond 254 partial results a host's keys are not kept (its partitions still count, so the
// merge completes); a partial result that went before its keys were moved in leaves the list short as well.
TEST_F(MergeFixture, AListThatLostKeysIsNoAnswer) {
    objects(620, 30, 2);
    // Host i's results: the two keys, answering partitions [lo, hi).
    auto host = [&](ULONG lo, ULONG hi) {
        STOR_OBJDSC* d = host_results(m, VESKLIB_INDEX_OP_QUERY, 620, 28, 32);
        STOR_QRYHDR q;
        EXPECT_TRUE(Stor_qry_get_hdr(d, &q));
        EXPECT_EQ(q.num_keys, 2u);
        std::memset(q.part_map, 0, sizeof q.part_map);
        for (ULONG p = lo; p < hi; ++p)
            q.part_map[p / 32] |= 1u << (p % 32);
        stor_obj_write(d, STOR_QRYHDR_OFF, &q, sizeof q);
        return d;
    };
    {
        SCOPED_TRACE("256 hosts");
        std::vector<STOR_OBJDSC*> hosts;
        for (ULONG i = 0; i < 256; ++i)
            hosts.push_back(host(4 * i, 4 * i + 4));
        const VESK_OBJKEY rk = hosts[0]->phdr->key;
        STOR_STATE* at = store(Stor_get_partno(&rk), m);
        Events::get().clear();
        EXPECT_EQ(merge(at, hosts[0]), STOR_RET_OBJ_CREATED);
        for (ULONG i = 1; i < 256; ++i)
            ASSERT_EQ(merge(at, hosts[i]), 1) << i;
        EXPECT_EQ(Events::get().codes(at), std::vector<ULONG>{STOR_EVT_LARGE_MERGE_DONE})
            << "the last host's partitions count although its keys were not kept";
        EXPECT_NE(Stor_find_obj(at, &rk), nullptr);
        VESK_OBJKEY pk = rk;
        pk.obj_id.u32_comp[0] = 254;
        EXPECT_NE(Stor_find_obj(at, &pk), nullptr);
        pk.obj_id.u32_comp[0] = 255;
        EXPECT_EQ(Stor_find_obj(at, &pk), nullptr) << "no 255th partial result";
        ULONG count = 0;
        int rc = 0;
        read_all(at, rk, &count, &rc);
        EXPECT_EQ(rc, STOR_ERR_LOW_MEM);
        EXPECT_EQ(remove(at, rk), 1);
        for (STOR_OBJDSC* d : hosts)
            Stor_release_obj(m, d);
    }
    {
        SCOPED_TRACE("a partial result gone");
        STOR_OBJDSC* a = host(0, 512);
        STOR_OBJDSC* b = host(512, 1024);
        const VESK_OBJKEY rk = a->phdr->key;
        STOR_STATE* at = store(Stor_get_partno(&rk), m);
        EXPECT_EQ(merge(at, a), STOR_RET_OBJ_CREATED);
        EXPECT_EQ(merge(at, b), 1);
        VESK_OBJKEY pk = rk;
        pk.obj_id.u32_comp[0] = 1;
        EXPECT_EQ(remove(at, pk), 1);
        ULONG count = 0;
        int rc = 0;
        read_all(at, rk, &count, &rc);
        EXPECT_EQ(rc, STOR_ERR_LOW_MEM);
        EXPECT_EQ(remove(at, rk), 1);
        Stor_release_obj(m, a);
        Stor_release_obj(m, b);
    }
}

// A merge that is no results object of a query is refused where it arrives.
TEST_F(MergeFixture, MalformedMergesAreRefused) {
    VESK_OBJKEY rk = args(VESKLIB_INDEX_OP_QUERY, 5).results_key;
    STOR_STATE* at = store(Stor_get_partno(&rk), m);
    STOR_OBJDSC* plain = Stor_alloc_obj(m, 0, nullptr, 2000, 0, STOR_INDEX_BLOCK_LEN, &rk, 0, 0);
    std::memset(reinterpret_cast<UCHAR*>(plain->phdr) + STOR_HDR_LEN, 0, STOR_INDEX_BLOCK_LEN + 2000);
    Stor_acquire_obj(m, plain);
    EXPECT_EQ(merge(at, plain), STOR_ERR_BAD_REQ);
    Stor_release_obj(m, plain);
    EXPECT_EQ(Stor_find_obj(at, &rk), nullptr);
}

} // namespace

namespace {

// A host's invocation context for partitions [lo, hi) as the service sends it: an update of the
// invocation's context object, beside the results key.
int inv_context(STOR_MGT_STATE* m, STOR_STATE* at, const VESK_OBJKEY& rk, ULONG lo, ULONG hi, ULONG ok,
                ULONG failed, const STOR_INVCON_REC* node = nullptr) {
    STOR_INVCON_REC ic{};
    if (node != nullptr)
        ic = *node;
    ic.code = STOR_INVCON_REC_CODE;
    ic.num_keys = ok + failed;
    ic.num_successful = ok;
    ic.num_failed = failed;
    ic.is_local = node != nullptr ? node->is_local : 1;
    ic.src_host = 0x0A000001;
    ic.src_param = 9;
    ic.src_inst = 0x1234;
    ic.results_key = rk;
    for (ULONG p = lo; p < hi; ++p)
        ic.part_done_mask[p / 32] |= 1u << (p % 32);
    const VESK_OBJKEY ck = Stor_inv_context_key(rk);
    STOR_OBJDSC* d = Stor_alloc_obj(m, 5, &ic, sizeof ic, 0, STOR_INDEX_BLOCK_LEN, &ck, 0, 1);
    EXPECT_NE(d, nullptr);
    STOR_OBJHDR& h = *d->phdr;
    Stor_set_obj_params(d, 0, 0, 1, 0, nullptr, nullptr);
    h.req_param = STOR_UPD_INV_RESULTS;
    h.req_type = 3;
    h.timeout = 5;
    Stor_acquire_obj(m, d);
    int rc;
    {
        Sys_spin_guard g(&at->st_slock);
        rc = Stor_update_obj(at, next_uid(at), 1, d, 0, STOR_UPD_MODE_LOCAL, nullptr);
    }
    Stor_release_obj(m, d);
    return rc;
}

VESK_OBJKEY inv_results_key(ULONG id) {
    VESK_OBJKEY k{};
    k.app_id = MGTI_APPID_INVOKE;
    k.flags = VESK_OBJKEY_FLAG_EXT_ID;
    k.ext_obj_id.u32_comp[0] = VESKLIB_INDEX_OP_INVOKE;
    k.ext_obj_id.u32_comp[2] = 77;
    k.ext_obj_id.u32_comp[3] = id;
    k.obj_id.u32_comp[1] = 0x0A000001;
    return k;
}

} // namespace

// The hosts' contexts of an invocation fold into one, the data of the context object beside the results key;
// the requester is signalled once, when every partition is in, never before (three hosts that answered with
// a partition missing are no complete invocation); a result a worker stored stays the results object's data
// and is not touched; an update of any other key with the invocation flag is refused.
TEST_F(MergeFixture, InvocationContextsCompleteWhenEveryPartitionIsIn) {
    struct Case {
        const char* name;
        bool worker_result; // a worker stored its result before the contexts came
        ULONG last_hi;      // the third host's range ends here (1024: everything covered)
    } cases[] = {{"no result data", false, 1024},
                 {"a stored result", true, 1024},
                 {"a partition missing", false, 1023}};
    ULONG id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VESK_OBJKEY rk = inv_results_key(id++);
        STOR_STATE* at = store(Stor_get_partno(&rk), m);
        if (c.worker_result) {
            const uint64_t sum = 4711;
            STOR_OBJDSC* d = Stor_alloc_obj(m, 5, &sum, sizeof sum, 0, STOR_INDEX_BLOCK_LEN, &rk, 0, 1);
            ASSERT_TRUE(put(at, d));
        }
        Events::get().clear();
        EXPECT_EQ(inv_context(m, at, rk, 0, 400, 10, 1), 1);
        EXPECT_EQ(inv_context(m, at, rk, 400, 800, 20, 0), 1);
        EXPECT_TRUE(Events::get().codes(at).empty());
        EXPECT_EQ(inv_context(m, at, rk, 800, c.last_hi, 30, 2), 1);
        const VESK_OBJKEY ck = Stor_inv_context_key(rk);
        STOR_OBJDSC* ctx = Stor_find_obj(at, &ck);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->xt->pdsc_invcon, nullptr) << "the record is the object's data";
        STOR_INVCON_REC ic;
        ASSERT_TRUE(Stor_inv_get_rec(ctx, &ic));
        EXPECT_EQ(ic.num_successful, 60u);
        EXPECT_EQ(ic.num_failed, 3u);
        EXPECT_EQ(ic.nhosts, 3u);
        const bool done = c.last_hi == 1024;
        EXPECT_EQ(Stor_mgt_invoke_is_done(ctx, nullptr), done);
        std::vector<Ev> evs = Events::get().of(at);
        if (!done) {
            EXPECT_TRUE(evs.empty()) << "incomplete, yet reported complete";
        } else {
            ASSERT_EQ(evs.size(), 1u);
            EXPECT_EQ(evs[0].code, ULONG(STOR_EVT_MERGE_DONE));
            EXPECT_EQ(evs[0].key.app_id, 0x0A000001u);
            EXPECT_EQ(evs[0].key.obj_id.u32_comp[0], 9u);
            EXPECT_EQ(evs[0].key.obj_id.u64_comp[1], 0x1234ull);
            EXPECT_EQ(ic.null_results, c.worker_result ? 0 : 1);
        }
        STOR_OBJDSC* res = Stor_find_obj(at, &rk);
        if (c.worker_result) {
            ASSERT_NE(res, nullptr);
            EXPECT_EQ(stor_obj_data_len(res), 8u);
            EXPECT_EQ(remove(at, rk), 1);
        } else {
            EXPECT_EQ(res, nullptr) << "the contexts made a results object of their own";
        }
        EXPECT_EQ(remove(at, ck), 1);
    }
    // The invocation flag on the results key itself (or any key but a context's) merges nothing.
    const VESK_OBJKEY rk = inv_results_key(id++);
    STOR_STATE* at = store(Stor_get_partno(&rk), m);
    STOR_INVCON_REC ic{};
    ic.code = STOR_INVCON_REC_CODE;
    ic.results_key = rk;
    STOR_OBJDSC* d = Stor_alloc_obj(m, 5, &ic, sizeof ic, 0, STOR_INDEX_BLOCK_LEN, &rk, 0, 1);
    d->phdr->req_param = STOR_UPD_INV_RESULTS;
    d->phdr->req_type = 3;
    Stor_acquire_obj(m, d);
    EXPECT_EQ(Stor_update_obj(at, next_uid(at), 1, d, 0, STOR_UPD_MODE_LOCAL, nullptr), STOR_ERR_BAD_REQ);
    Stor_release_obj(m, d);
    EXPECT_EQ(Stor_find_obj(at, &rk), nullptr);
}

// A node of the host tree (any host index but the root's) completes when its own context and every
// successor's are in, whatever their order, and then asks once for its merge into its predecessor (store
// event 10, naming its per-host results key), with whether a partial result is there to merge; it never
// signals the requester, even with every partition covered. A successor's context twice is not folded in; it
// marks the node's context as one that cannot complete, and the mark stays for the node's merge upward.
TEST_F(MergeFixture, AHostTreeNodeAsksForItsMergeOnceAllItsContextsAreIn) {
    struct Case {
        const char* name;
        bool own_first;
        bool partial; // a partial result is stored under the node's key
    } cases[] = {{"own context first", true, true},
                 {"successors first", false, true},
                 {"no partial result", true, false}};
    ULONG id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VESK_OBJKEY pk = inv_results_key(id++);
        pk.ext_obj_id.u32_comp[1] = 600; // host index 4's lowest partition
        STOR_STATE* at = store(Stor_get_partno(&pk), m);
        ASSERT_EQ(Stor_get_partno(&pk), 600u);
        if (c.partial) {
            const uint64_t sum = 99;
            ASSERT_TRUE(put(at, Stor_alloc_obj(m, 5, &sum, sizeof sum, 0, STOR_INDEX_BLOCK_LEN, &pk, 0, 1)));
        }
        STOR_INVCON_REC own{}, succ5{}, succ6{};
        own.host_index = succ5.host_index = succ6.host_index = 4;
        own.is_local = 1;
        own.merge_mask = 0x3; // successors 5 and 6
        succ5.merged_mask = 0x1;
        succ6.merged_mask = 0x2;
        Events::get().clear();
        auto send = [&](const STOR_INVCON_REC& r, ULONG lo, ULONG hi) {
            return inv_context(m, at, pk, lo, hi, hi - lo, 0, &r);
        };
        if (c.own_first) {
            EXPECT_EQ(send(own, 0, 400), 1);
            EXPECT_EQ(send(succ5, 400, 800), 1);
            EXPECT_TRUE(Events::get().of(at).empty()) << "complete without successor 6";
            EXPECT_EQ(send(succ6, 800, 1024), 1);
        } else {
            EXPECT_EQ(send(succ5, 400, 800), 1);
            EXPECT_EQ(send(succ6, 800, 1024), 1);
            EXPECT_TRUE(Events::get().of(at).empty()) << "complete without its own context";
            EXPECT_EQ(send(own, 0, 400), 1);
        }
        EXPECT_EQ(send(succ6, 800, 1024), 1);
        std::vector<Ev> evs = Events::get().of(at);
        ASSERT_EQ(evs.size(), 1u);
        EXPECT_EQ(evs[0].code, ULONG(STOR_EVT_MERGE_REQ));
        EXPECT_TRUE(VESK_OBJKEY_IS_EQ(evs[0].key2, pk));
        const VESK_OBJKEY ck = Stor_inv_context_key(pk);
        STOR_OBJDSC* ctx = Stor_find_obj(at, &ck);
        ASSERT_NE(ctx, nullptr);
        STOR_INVCON_REC ic;
        ASSERT_TRUE(Stor_inv_get_rec(ctx, &ic));
        EXPECT_EQ(ic.num_successful, 1024u) << "the repeated context counted";
        EXPECT_EQ(ic.nhosts, 4u);
        EXPECT_TRUE(ic.node_flags & STOR_INVCON_NODE_CONFLICT);
        EXPECT_EQ(ic.null_results, c.partial ? 0 : 1);
        EXPECT_FALSE(Stor_mgt_invoke_is_done(ctx, nullptr)) << "only the root completes an invocation";
        EXPECT_EQ(remove(at, ck), 1);
        if (c.partial)
            EXPECT_EQ(remove(at, pk), 1);
    }
}

// Four hosts: index 3, a leaf under index 2, found the host map changed and sent its context straight to the
// root, releasing index 2 from waiting for it. Index 2 then completes with its own context (the release
// before or after it, once or twice), asks once for its merge, and the release counts no host, key or
// partition there; index 2's merged context and index 3's direct one then complete the invocation at the root
// with each host counted once. A node left waiting for that successor never sent its subtree on, and the
// invocation waited out its time limit with three of four hosts in.
TEST_F(MergeFixture, ASuccessorThatWentStraightToTheRootReleasesItsNode) {
    struct Case {
        const char* name;
        bool release_first;
        int releases;
    } cases[] = {{"own context first", false, 1}, {"release first", true, 1}, {"release twice", true, 2}};
    ULONG id = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VESK_OBJKEY rk = inv_results_key(id++);
        VESK_OBJKEY pk = rk;
        pk.ext_obj_id.u32_comp[1] = 600; // index 2's lowest partition
        STOR_STATE* node_at = store(Stor_get_partno(&pk), m);
        STOR_STATE* root_at = store(Stor_get_partno(&rk), m);
        STOR_INVCON_REC own{}, rel{};
        own.host_index = rel.host_index = 2;
        own.is_local = 1;
        own.merge_mask = 0x1; // index 3
        rel.merged_mask = 0x1;
        rel.node_flags = STOR_INVCON_NODE_RELEASE;
        Events::get().clear();
        auto release = [&] {
            for (int i = 0; i < c.releases; ++i)
                EXPECT_EQ(inv_context(m, node_at, pk, 0, 0, 0, 0, &rel), 1);
        };
        if (c.release_first) {
            release();
            EXPECT_TRUE(Events::get().of(node_at).empty()) << "complete without its own context";
        }
        EXPECT_EQ(inv_context(m, node_at, pk, 500, 800, 300, 0, &own), 1);
        if (!c.release_first)
            release();
        std::vector<Ev> evs = Events::get().of(node_at);
        ASSERT_EQ(evs.size(), 1u) << "the node waits for a successor that answered at the root";
        EXPECT_EQ(evs[0].code, ULONG(STOR_EVT_MERGE_REQ));
        const VESK_OBJKEY ck = Stor_inv_context_key(pk);
        STOR_OBJDSC* ctx = Stor_find_obj(node_at, &ck);
        ASSERT_NE(ctx, nullptr);
        STOR_INVCON_REC node;
        ASSERT_TRUE(Stor_inv_get_rec(ctx, &node));
        EXPECT_EQ(node.nhosts, 1u) << "the release counted as a host";
        EXPECT_EQ(node.num_keys, 300u);
        EXPECT_EQ(node.num_successful, 300u);
        EXPECT_EQ(node.node_flags & (STOR_INVCON_NODE_RELEASE | STOR_INVCON_NODE_CONFLICT), 0);
        EXPECT_EQ(remove(node_at, ck), 1);

        // At the root, the node's context as its merge sends it (with the node's count of hosts) and index
        // 3's own, which came straight there.
        STOR_INVCON_REC root{}, leaf1{}, leaf3{}, merged = node;
        root.is_local = 1;
        leaf1.node_flags = leaf3.node_flags = STOR_INVCON_NODE_LEAF;
        merged.host_index = 0;
        merged.merge_mask = 0;
        merged.node_flags = STOR_INVCON_NODE_MERGE;
        merged.is_local = 0;
        std::memset(merged.part_done_mask, 0, sizeof merged.part_done_mask);
        const VESK_OBJKEY rck = Stor_inv_context_key(rk);
        const struct {
            const STOR_INVCON_REC* r;
            ULONG lo, hi;
            Stor_inv_state after;
        } arrivals[] = {{&root, 0, 300, Stor_inv_state::running},
                        {&leaf1, 300, 500, Stor_inv_state::running},
                        {&leaf3, 800, 1024, Stor_inv_state::running},
                        {&merged, 500, 800, Stor_inv_state::complete}};
        for (const auto& a : arrivals) {
            EXPECT_EQ(inv_context(m, root_at, rk, a.lo, a.hi, a.hi - a.lo, 0, a.r), 1);
            STOR_INVCON_REC ic;
            ASSERT_TRUE(Stor_inv_get_rec(Stor_find_obj(root_at, &rck), &ic));
            EXPECT_EQ(Stor_inv_assess(ic, 4), a.after) << a.lo;
        }
        STOR_INVCON_REC ic;
        ASSERT_TRUE(Stor_inv_get_rec(Stor_find_obj(root_at, &rck), &ic));
        EXPECT_EQ(ic.nhosts, 4u);
        EXPECT_EQ(ic.num_successful, 1024u);
        EXPECT_EQ(remove(root_at, rck), 1);
    }
}

// Four hosts (lowest partitions 0, 300, 500, 800). Index 2 took partition 450 as the store balanced, before
// its search: it found itself at no index of the request's map and sent its context straight to the root,
// while index 3, a leaf under it, had sent its own into index 2's node, which never gets its own context and
// never asks for its merge. Without more, the root stays running with three hosts in and index 3's partitions
// missing, and the requester waits out its time limit. A host whose place did not hold marks the root astray
// (before, between or after the contexts; one host or two): the invocation is lost at once, the requester is
// signalled once, and the mark counts no host, key or partition.
TEST_F(MergeFixture, AnInvocationMarkedAstrayIsLostAtOnce) {
    using S = Stor_inv_state;
    struct Case {
        const char* name;
        std::vector<int> marks_before; // a mark arrives before the arrival of that number (3: after all)
    } cases[] = {{"no mark", {}},
                 {"a mark after the contexts", {3}},
                 {"a mark first", {0}},
                 {"two hosts mark", {1, 3}}};
    ULONG id = 400;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VESK_OBJKEY rk = inv_results_key(id++);
        VESK_OBJKEY node2 = rk;
        node2.ext_obj_id.u32_comp[1] = 500;
        STOR_STATE* root_at = store(Stor_get_partno(&rk), m);
        STOR_STATE* node_at = store(Stor_get_partno(&node2), m);
        Events::get().clear();
        // Index 3's context waits at index 2's node for good.
        STOR_INVCON_REC leaf3{};
        leaf3.host_index = 2;
        leaf3.merged_mask = 0x1;
        leaf3.node_flags = STOR_INVCON_NODE_LEAF;
        EXPECT_EQ(inv_context(m, node_at, node2, 800, 1024, 224, 0, &leaf3), 1);
        EXPECT_TRUE(Events::get().of(node_at).empty())
            << "a node without its own context asked for its merge";
        STOR_INVCON_REC root{}, leaf1{}, direct2{}, mark{};
        root.is_local = 1;
        leaf1.node_flags = STOR_INVCON_NODE_LEAF;
        mark.node_flags = STOR_INVCON_NODE_ASTRAY;
        const struct {
            const STOR_INVCON_REC* r;
            ULONG lo, hi;
        } arrivals[] = {{&root, 0, 300}, {&leaf1, 300, 450}, {&direct2, 450, 800}};
        const VESK_OBJKEY ck = Stor_inv_context_key(rk);
        bool marked = false;
        size_t signals = 0;
        auto check = [&] {
            STOR_INVCON_REC ic;
            ASSERT_TRUE(Stor_inv_get_rec(Stor_find_obj(root_at, &ck), &ic));
            EXPECT_EQ(Stor_inv_assess(ic, 4), marked ? S::lost : S::running);
            EXPECT_FALSE(Stor_mgt_invoke_is_done(Stor_find_obj(root_at, &ck), nullptr));
            signals = 0;
            for (const Ev& e : Events::get().of(root_at))
                signals += e.code == ULONG(STOR_EVT_MERGE_DONE) ? 1 : 0;
            EXPECT_EQ(signals, marked ? 1u : 0u) << "the requester is not told once";
        };
        for (size_t i = 0; i <= 3; ++i) {
            SCOPED_TRACE(i);
            for (int at : c.marks_before)
                if (size_t(at) == i) {
                    EXPECT_EQ(inv_context(m, root_at, rk, 0, 0, 0, 0, &mark), 1);
                    marked = true;
                    check();
                }
            if (i < 3) {
                EXPECT_EQ(inv_context(m, root_at, rk, arrivals[i].lo, arrivals[i].hi,
                                      arrivals[i].hi - arrivals[i].lo, 0, arrivals[i].r),
                          1);
                check();
            }
        }
        STOR_INVCON_REC ic;
        ASSERT_TRUE(Stor_inv_get_rec(Stor_find_obj(root_at, &ck), &ic));
        EXPECT_EQ(ic.nhosts, 3u) << "a mark counted as a host";
        EXPECT_EQ(ic.num_successful, 800u);
        ULONG covered = 0;
        for (uint32_t w : ic.part_done_mask)
            covered += ULONG(__builtin_popcount(w));
        EXPECT_EQ(covered, 800u);
        EXPECT_EQ(remove(root_at, ck), 1);
        EXPECT_EQ(remove(node_at, Stor_inv_context_key(node2)), 1);
    }
}

// What the requester makes of an invocation's merged context while it waits, arrival by arrival: complete
// once every partition is answered once (the requester signalled then, and only then); lost once as many
// hosts as its map names have answered (a node's merged context counting every host in it) with a partition
// answered by nobody (it changed master between two hosts' searches) or by two hosts (a context for
// partitions already in, whose keys are not counted again); running before that, and always without a map.
TEST_F(MergeFixture, AnInvocationIsLostWhenEveryHostAnsweredWithoutCoveringEachPartitionOnce) {
    using S = Stor_inv_state;
    struct Arrival {
        ULONG lo, hi; // the partitions it answers for
        UCHAR nhosts; // hosts in it (0: a host's own context)
        UCHAR flags;  // node flags it brings
        S after;      // the merged context's state once it is in
    };
    struct Case {
        const char* name;
        ULONG map_hosts;
        std::vector<Arrival> arrivals;
        ULONG successful; // keys (one per partition) counted in the end
    } cases[] = {
        {"every partition once",
         3,
         {{0, 400, 0, 0, S::running}, {400, 800, 0, 0, S::running}, {800, 1024, 0, 0, S::complete}},
         1024},
        {"a partition answered by nobody",
         3,
         {{0, 400, 0, 0, S::running}, {401, 800, 0, 0, S::running}, {800, 1024, 0, 0, S::lost}},
         1023},
        {"a partition answered by two hosts",
         2,
         {{0, 513, 0, 0, S::running}, {512, 1024, 0, 0, S::lost}},
         513},
        {"a host's context twice",
         3,
         {{0, 400, 0, 0, S::running}, {0, 400, 0, 0, S::running}, {400, 1024, 0, 0, S::lost}},
         1024},
        {"a node's context counts its hosts",
         4,
         {{0, 300, 0, 0, S::running}, {300, 800, 2, 0, S::running}, {800, 1023, 0, 0, S::lost}},
         1023},
        {"a node's context through the tree",
         4,
         {{300, 800, 2, 0, S::running}, {0, 300, 0, 0, S::running}, {800, 1024, 0, 0, S::complete}},
         1024},
        {"a node that refused a context",
         4,
         {{0, 300, 0, 0, S::running}, {300, 800, 3, STOR_INVCON_NODE_CONFLICT, S::lost}},
         800},
        {"no map: only the time limit ends it",
         0,
         {{0, 400, 0, 0, S::running}, {401, 1024, 0, 0, S::running}},
         1023},
    };
    ULONG id = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VESK_OBJKEY rk = inv_results_key(id++);
        const VESK_OBJKEY ck = Stor_inv_context_key(rk);
        STOR_STATE* at = store(Stor_get_partno(&rk), m);
        Events::get().clear();
        for (size_t i = 0; i < c.arrivals.size(); ++i) {
            const Arrival& a = c.arrivals[i];
            SCOPED_TRACE(i);
            STOR_INVCON_REC r{};
            r.is_local = 1;
            r.nhosts = a.nhosts;
            r.node_flags = a.flags;
            EXPECT_EQ(inv_context(m, at, rk, a.lo, a.hi, a.hi - a.lo, 0, &r), 1);
            STOR_OBJDSC* ctx = Stor_find_obj(at, &ck);
            ASSERT_NE(ctx, nullptr);
            STOR_INVCON_REC ic;
            ASSERT_TRUE(Stor_inv_get_rec(ctx, &ic));
            EXPECT_EQ(Stor_inv_assess(ic, c.map_hosts), a.after);
            EXPECT_EQ(Stor_mgt_invoke_is_done(ctx, nullptr), a.after == S::complete);
            const std::vector<ULONG> want =
                a.after == S::complete ? std::vector<ULONG>{STOR_EVT_MERGE_DONE} : std::vector<ULONG>{};
            EXPECT_EQ(Events::get().codes(at), want) << "signalled with the invocation incomplete";
            if (i + 1 == c.arrivals.size()) {
                EXPECT_EQ(ic.num_successful, c.successful) << "a repeated partition's keys counted again";
            }
        }
        EXPECT_EQ(remove(at, ck), 1);
    }
}

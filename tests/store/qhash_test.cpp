// The query hash index on its own: the client structures it takes in (index blocks, property specs, query
// index specs and hash filters, from hand-written bytes), its match types and edge cases, and a
// differential run of random objects and queries against a full scan, also while the callback removes,
// replaces and re-hashes objects in the middle of the walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "../client/query_blob.h"
#include "store/qhash_int.h"
#include "util/util.h"

namespace {

using namespace query_blob;

// ---- objects and the index under test
// -----------------------------------------------------------------------------------------

// An index entry of a test object: the descriptor and the object it stands for. An object that is updated
// in place gets a new entry; old entries stay allocated until the end of the test, as a query may still
// hold them.
struct TObj;
struct Entry {
    QHASH_QDSC q{};
    TObj* obj;
};

struct TObj {
    int id;
    ULONG app;
    ULONG slot;
    std::array<VESK_INDEX_SPEC, 8> index{};
    Bytes props; // empty: none
    Entry* cur = nullptr;
};

VESK_INDEX_VALUE ival(uint32_t seed) {
    VESK_INDEX_VALUE v{};
    for (int w = 0; w < 8; ++w)
        v.u32_comp[w] = seed * 2654435761u + uint32_t(w);
    return v;
}

std::array<VESK_INDEX_SPEC, 8> index_block(const std::map<int, uint32_t>& set) {
    std::array<VESK_INDEX_SPEC, 8> b{};
    for (USHORT i = 0; i < 8; ++i) {
        b[i].index = i;
        auto it = set.find(i);
        if (it != set.end()) {
            b[i].flags = VESK_INDEX_SPEC_FLAG_SET;
            b[i].value = ival(it->second);
        }
    }
    return b;
}

VESK_INDEX_SPEC qspec(USHORT index, uint32_t seed) {
    VESK_INDEX_SPEC s{};
    s.index = index;
    s.flags = VESK_INDEX_SPEC_FLAG_SET;
    s.value = ival(seed);
    return s;
}

Val hashable(Val v) {
    v.flags |= BLOB_VALUE_FLAG_HASHABLE;
    return v;
}

// A property spec of four hashable values, hashed in slots 0..3.
Bytes props4(int32_t a, int32_t b, const std::string& c, int32_t d) {
    return prop_spec({hashable(v_i32(a)), hashable(v_i32(b)), hashable(v_str(c)), hashable(v_i32(d))},
                     {0, 1, 2, 3, NONE, NONE, NONE, NONE});
}

struct Query {
    Query(ULONG type, ULONG a, bool index = false, std::vector<VESK_INDEX_SPEC> s = {}, bool all = false,
          Bytes qs = {})
        : match_type(type), app(a), is_index(index), specs(std::move(s)), match_all(all),
          qspec(std::move(qs)) {}
    ULONG match_type;
    ULONG app;
    bool is_index;
    std::vector<VESK_INDEX_SPEC> specs;
    bool match_all;
    Bytes qspec; // a property query's spec; empty for none
};

// What a query hands the callback: the query, the deliveries, and what to do at each.
struct QRun {
    const Query* q;
    std::vector<int> delivered; // object ids, in order
    std::vector<int> matched;
    std::function<int(Entry*)> on_deliver;
};

bool app_ok(const Query& q, const TObj& o) {
    return q.app == MGTI_ALL_APP_IDS || o.app == q.app;
}

// The exact match the store's callback makes.
bool matches(const Query& q, const TObj& o) {
    if (!app_ok(q, o))
        return false;
    if (!q.qspec.empty())
        return !o.props.empty() &&
               Query_svr_match_properties(q.qspec.data(), uint32_t(q.qspec.size()), o.props.data()) != 0;
    if (q.specs.empty())
        return true;
    return Util_match_index_qry(q.match_all, ULONG(q.specs.size()), q.specs.data(), o.index.data()) != 0;
}

int callback(void* init, void* pqry, void* pobj) {
    EXPECT_EQ(init, reinterpret_cast<void*>(0x1234));
    auto* run = static_cast<QRun*>(pqry);
    auto* e = static_cast<Entry*>(pobj);
    EXPECT_EQ(e->q.in_callback, 1);
    run->delivered.push_back(e->obj->id);
    int rc = run->on_deliver ? run->on_deliver(e) : 1;
    if (e->obj->cur == e && e->q.is_hashed && matches(*run->q, *e->obj))
        run->matched.push_back(e->obj->id);
    Qhash_query_cb_done(&e->q);
    return rc;
}

class Index {
public:
    explicit Index(ULONG nslr = 4, bool is_index = true) : is_index_(is_index) {
        static bool started = [] {
            Sys_util_init();
            return true;
        }();
        (void)started;
        st_ = std::make_unique<QHASH_STATE>();
        *st_ = QHASH_STATE{};
        Qhash_init(st_.get(), callback, reinterpret_cast<void*>(0x1234), 1, nslr);
    }
    QHASH_STATE* st() { return st_.get(); }

    TObj* add(ULONG app, ULONG slot, const std::map<int, uint32_t>& idx, Bytes props = {}) {
        auto o = std::make_unique<TObj>();
        o->id = int(objs_.size());
        o->app = app;
        o->slot = slot;
        o->index = index_block(idx);
        o->props = std::move(props);
        o->cur = new_entry(o.get());
        EXPECT_EQ(enter(o->cur), 1);
        expect_key_links_follow_keys(o->cur);
        objs_.push_back(std::move(o));
        return objs_.back().get();
    }
    Entry* new_entry(TObj* o) {
        entries_.push_back(std::make_unique<Entry>());
        Entry* e = entries_.back().get();
        e->obj = o;
        Qhash_qdsc_init(&e->q);
        return e;
    }
    int enter(Entry* e) {
        TObj* o = e->obj;
        return Qhash_qdsc_enter(st(), &e->q, e, o->app, is_index_, spec(o), spec_len(o), o->slot);
    }
    // The object takes a new entry in the place of its current one.
    void replace(TObj* o) {
        Entry* n = new_entry(o);
        ASSERT_EQ(
            Qhash_qdsc_update(st(), &o->cur->q, &n->q, n, o->app, is_index_, spec(o), spec_len(o), o->slot),
            1);
        EXPECT_FALSE(o->cur->q.is_hashed);
        expect_key_links_follow_keys(o->cur);
        expect_key_links_follow_keys(n);
        o->cur = n;
    }
    void rehash(TObj* o, const std::map<int, uint32_t>& idx) {
        o->index = index_block(idx);
        ASSERT_EQ(Qhash_qdsc_update_metadata(st(), &o->cur->q, o->app, o->index.data()), 1);
        expect_key_links_follow_keys(o->cur);
    }
    UCHAR remove(TObj* o) {
        UCHAR busy = Qhash_qdsc_remove(st(), &o->cur->q);
        expect_key_links_follow_keys(o->cur);
        o->cur = nullptr;
        return busy;
    }
    bool live(const TObj* o) const { return o->cur != nullptr; }
    // An entry holds the block of its eight key links exactly while it is entered with a hashed value: one
    // kept past that is memory the object no longer uses (or, freed early, a link a query still walks).
    static void expect_key_links_follow_keys(Entry* e) {
        EXPECT_EQ(e->q.key_links != nullptr, e->q.is_hashed && e->q.has_hash_keys)
            << "hashed " << int(e->q.is_hashed) << " keys " << int(e->q.has_hash_keys);
    }
    const std::vector<std::unique_ptr<TObj>>& objs() const { return objs_; }

    int query(const Query& q, QRun& run) {
        run.q = &q;
        if (q.is_index && !q.specs.empty())
            return Qhash_query_index(st(), &run, q.match_type, q.app, q.specs.data(), ULONG(q.specs.size()),
                                     q.match_all);
        if (!q.qspec.empty())
            return Qhash_query_prop(st(), &run, q.match_type, q.app, q.qspec.data(), ULONG(q.qspec.size()));
        return Qhash_query_app_id(st(), &run, q.match_type, q.app);
    }
    std::vector<int> scan(const Query& q) const {
        std::vector<int> r;
        for (const auto& o : objs_)
            if (live(o.get()) && matches(q, *o))
                r.push_back(o->id);
        return r;
    }
    // Nothing of the index is left once every object is gone: every hash-key descriptor is free again.
    void expect_empty() {
        for (ULONG i = 0; i < st()->nslr; ++i) {
            QHASH_SLRES* s = &st()->pslres[i];
            EXPECT_TRUE(Queue_empty(&s->qdscq));
            const ULONG never_used = s->fresh_blk != nullptr ? QHASH_DEF_NHKDSC - s->fresh : 0;
            EXPECT_EQ(Queue_count(&s->free_hkdscq) + never_used, QHASH_DEF_NHKDSC * (1 + s->nhkdsc_blocks));
            EXPECT_EQ(s->plink_qry_next, nullptr);
        }
    }

private:
    const void* spec(const TObj* o) const {
        return is_index_ ? static_cast<const void*>(o->index.data())
                         : (o->props.empty() ? nullptr : o->props.data());
    }
    ULONG spec_len(const TObj* o) const { return is_index_ ? 0 : ULONG(o->props.size()); }

    bool is_index_;
    std::unique_ptr<QHASH_STATE> st_;
    std::vector<std::unique_ptr<TObj>> objs_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

std::vector<int> sorted(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// ---- the client structures
// --------------------------------------------------------------------------------------------------

TEST(QhashKeys, ObjectKeysFromIndexBlocksAndPropertySpecs) {
    Sys_util_init();
    auto block = index_block({{0, 7}, {3, 9}});
    auto out_of_order = block;
    std::swap(out_of_order[1].index, out_of_order[2].index);
    Bytes prop = prop_spec({hashable(v_i32(5)), v_str("plain"), hashable(v_str("x"))},
                           {0, 1, 2, 1, NONE, NONE, NONE, NONE});
    Bytes slot_beyond = prop_spec({hashable(v_i32(5))}, {3, NONE, NONE, NONE, NONE, NONE, NONE, NONE});
    Bytes truncated = prop;
    truncated.pop_back();
    struct Case {
        const char* name;
        BOOLEAN is_index;
        const void* spec;
        ULONG len;
        int rc;
        std::vector<int> valid; // keys 0..7 that are valid
    } cases[] = {
        {"index block", TRUE, block.data(), 0, 1, {0, 3}},
        {"index block out of order", TRUE, out_of_order.data(), 0, QHASH_ERR_BAD_PROP_SPEC, {}},
        {"no index block", TRUE, nullptr, 0, 1, {}},
        {"property spec: slot 1 names a value not hashable",
         FALSE,
         prop.data(),
         ULONG(prop.size()),
         1,
         {0, 2}},
        {"property spec: a slot beyond value_count",
         FALSE,
         slot_beyond.data(),
         ULONG(slot_beyond.size()),
         QHASH_ERR_BAD_PROP_SPEC,
         {}},
        {"property spec one byte short",
         FALSE,
         truncated.data(),
         ULONG(truncated.size()),
         QHASH_ERR_BAD_PROP_SPEC,
         {}},
        {"property spec of length 0", FALSE, prop.data(), 0, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QHASH_KEY k[QHASH_NUM_HKDSC_QUEUES];
        ASSERT_EQ(Qhash_obj_hash_keys(77, c.is_index, c.spec, c.len, k), c.rc);
        if (c.rc != 1)
            continue;
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(k[i].is_valid != 0, std::count(c.valid.begin(), c.valid.end(), i) == 1) << i;
        EXPECT_TRUE(k[8].is_valid);
        EXPECT_EQ(k[8].hash, 77u); // the application id itself, not hashed
    }
    // Equal values hash equal in both forms; the property form sees the type, not only the bytes.
    QHASH_KEY a[9], b[9];
    ASSERT_EQ(Qhash_obj_hash_keys(1, TRUE, block.data(), 0, a), 1);
    EXPECT_EQ(a[0].hash, Qhash_value_hash(&block[0].value));
    Bytes p1 = prop_spec({hashable(v_i32(5))}, {0, NONE, NONE, NONE, NONE, NONE, NONE, NONE});
    Bytes p2 = prop_spec({hashable(v_u32(5))}, {0, NONE, NONE, NONE, NONE, NONE, NONE, NONE});
    ASSERT_EQ(Qhash_obj_hash_keys(1, FALSE, p1.data(), ULONG(p1.size()), a), 1);
    ASSERT_EQ(Qhash_obj_hash_keys(1, FALSE, p2.data(), ULONG(p2.size()), b), 1);
    EXPECT_NE(a[0].hash, b[0].hash);
    EXPECT_EQ(a[0].hash, Qhash_blob_value_hash(reinterpret_cast<const BLOB_VALUE*>(p1.data() + 28)));
}

// A query spec whose value 0 is a hash filter over the object's slots, values 1.. the compared values.
Bytes filtered(const Bytes& f, std::vector<Val> vals = {v_i32(1), v_i32(2), v_str("x")}) {
    vals.insert(vals.begin(), v_bytes(f));
    Bytes expr = cmp(QUERY_CMP_EQUAL, QUERY_CMPD_PROP_WITH_QUERY, 0, 1);
    vals.push_back(v_bytes(expr));
    return query_spec(vals, uint16_t(vals.size() - 1), 0);
}

TEST(QhashKeys, QueryPlansFromIndexSpecsAndHashFilters) {
    Sys_util_init();
    std::vector<VESK_INDEX_SPEC> nine(9, qspec(0, 1));
    std::vector<VESK_INDEX_SPEC> bad_index{qspec(8, 1)};
    std::vector<VESK_INDEX_SPEC> two{qspec(2, 1), qspec(5, 2)};
    // Hand-written filter bytes: clause type, operation count, then (slot, unread word, query value).
    Bytes any_then_all = {0, 1, 1, 0, 0, 0, 1, 0, /**/ 1, 1, 2, 0, 0, 0, 2, 0};
    Bytes all_then_any = {1, 2, 1, 0, 0, 0, 1, 0, 2, 0, 0, 0, 3, 0, /**/ 0, 1, 0, 0, 0, 0, 2, 0};
    Bytes empty_clause = {0, 0};
    Bytes slot_8 = {0, 1, 8, 0, 0, 0, 1, 0};
    Bytes short_op = {0, 1, 1, 0, 0, 0, 1};
    Bytes no_clauses = {};
    Bytes qs_all_then_any = filtered(all_then_any);
    Bytes qs_no_filter =
        query_spec({v_i32(1), v_bytes(cmp(QUERY_CMP_EQUAL, QUERY_CMPD_PROP_WITH_QUERY, 0, 0))}, 1);
    struct Case {
        const char* name;
        BOOLEAN is_index;
        const void* spec;
        ULONG n;
        int rc;
        BOOLEAN has_keys;
        ULONG nterms;
    } cases[] = {
        {"two index specs", TRUE, two.data(), 2, 1, TRUE, 2},
        {"no index spec", TRUE, two.data(), 0, QHASH_ERR_BAD_PROP_SPEC, FALSE, 0},
        {"nine index specs", TRUE, nine.data(), 9, QHASH_ERR_BAD_PROP_SPEC, FALSE, 0},
        {"index number 8", TRUE, bad_index.data(), 1, QHASH_ERR_BAD_PROP_SPEC, FALSE, 0},
        {"match all, then any", FALSE, qs_all_then_any.data(), ULONG(qs_all_then_any.size()), 1, TRUE, 2},
        {"MATCH_ALL after the first clause", FALSE, nullptr, 0, QHASH_ERR_BAD_PROP_SPEC, FALSE, 0},
        {"a clause without operations", FALSE, nullptr, 0, QHASH_ERR_BAD_PROP_SPEC, FALSE, 0},
        {"slot 8", FALSE, nullptr, 0, QHASH_ERR_BAD_PROP_SPEC, FALSE, 0},
        {"an operation cut short", FALSE, nullptr, 0, QHASH_ERR_BAD_PROP_SPEC, FALSE, 0},
        {"a filter without clauses", FALSE, nullptr, 0, 1, FALSE, 0},
        {"no filter", FALSE, qs_no_filter.data(), ULONG(qs_no_filter.size()), 1, FALSE, 0},
    };
    std::vector<Bytes> keep;
    for (const Bytes* f : {&any_then_all, &empty_clause, &slot_8, &short_op, &no_clauses})
        keep.push_back(filtered(*f));
    for (int i = 0; i < 5; ++i) {
        cases[5 + i].spec = keep[i].data();
        cases[5 + i].n = ULONG(keep[i].size());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QHASH_QRY_PLAN p;
        ASSERT_EQ(Qhash_qry_plan(c.is_index, c.spec, c.n, TRUE, &p), c.rc);
        EXPECT_EQ(p.has_keys, c.has_keys);
        EXPECT_EQ(p.nterms, c.nterms);
        Qhash_qry_plan_free(&p);
    }
    // The terms of "match all, then any": the first clause's two operations; its type sets match all.
    QHASH_QRY_PLAN p;
    ASSERT_EQ(Qhash_qry_plan(FALSE, qs_all_then_any.data(), ULONG(qs_all_then_any.size()), FALSE, &p), 1);
    EXPECT_TRUE(p.match_all);
    ASSERT_EQ(p.nops, 3u);
    EXPECT_EQ(p.ops[0].i_hash, 1);
    EXPECT_EQ(p.ops[0].i_val, 1);
    EXPECT_EQ(p.ops[1].i_hash, 2);
    EXPECT_EQ(p.ops[2].i_val, 2);
    EXPECT_EQ(p.clause_end[0], 2u);
    EXPECT_EQ(p.clause_end[1], 3u);
    EXPECT_TRUE(p.keys[1].is_valid && p.keys[3].is_valid && !p.keys[0].is_valid);
    Qhash_qry_plan_free(&p);
}

TEST(QhashKeys, HashableApplicationIds) {
    struct Case {
        ULONG app;
        bool hashable;
    } cases[] = {{0, true},           {5, true},           {0x0FFFFFFF, true},  {0x30000001, true},
                 {0x10000000, false}, {0x30000002, false}, {0x20000005, false}, {MGTI_ALL_APP_IDS, false}};
    for (const Case& c : cases)
        EXPECT_EQ(Qhash_is_hashable_app_id(c.app) != 0, c.hashable) << std::hex << c.app;
}

// A malformed structure changes nothing: entering refuses it, a query refuses it before walking.
TEST(QhashKeys, MalformedStructuresLeaveTheIndexAlone) {
    Index ix(2);
    TObj* o = ix.add(5, 0, {{1, 1}});
    Entry* e = ix.new_entry(o);
    auto bad = index_block({{1, 1}});
    bad[4].index = 9;
    EXPECT_EQ(Qhash_qdsc_enter(ix.st(), &e->q, e, 5, TRUE, bad.data(), 0, 1), QHASH_ERR_BAD_PROP_SPEC);
    EXPECT_FALSE(e->q.is_hashed);
    EXPECT_TRUE(Queue_empty(&ix.st()->pslres[1].qdscq));
    EXPECT_EQ(Qhash_qdsc_update_metadata(ix.st(), &o->cur->q, 5, bad.data()), QHASH_ERR_BAD_PROP_SPEC);
    QRun run;
    Query q{QHASH_MATCH_HASH, 5, true, {qspec(1, 1)}};
    ASSERT_EQ(ix.query(q, run), 1);
    EXPECT_EQ(run.matched, std::vector<int>{0});
    Query nine{QHASH_MATCH_HASH, 5, true, std::vector<VESK_INDEX_SPEC>(9, qspec(1, 1))};
    QRun none;
    EXPECT_EQ(ix.query(nine, none), QHASH_ERR_BAD_PROP_SPEC);
    EXPECT_TRUE(none.delivered.empty());
    Bytes not_a_blob(40, 0);
    EXPECT_EQ(Qhash_query_prop(ix.st(), &none, QHASH_MATCH_HASH, 5, not_a_blob.data(), 40),
              QHASH_ERR_BAD_PROP_SPEC);
    EXPECT_TRUE(none.delivered.empty());
}

// ---- match types and edge cases
// ----------------------------------------------------------------------------------------------

TEST(QhashQuery, MatchTypesWalkWhatTheyName) {
    Index ix(3);
    ix.add(1, 0, {{0, 10}});
    ix.add(1, 1, {});
    ix.add(2, 2, {{0, 10}, {1, 11}});
    ix.add(VESKLIB_APPID_APPNAME_RECORDS, 0, {});
    struct Case {
        const char* name;
        Query q;
        std::vector<int> delivered;
    } cases[] = {
        {"all objects, whatever the application", {QHASH_MATCH_ALL_OBJS, 1}, {0, 1, 2, 3}},
        {"one application", {QHASH_MATCH_APP_ID, 1}, {0, 1}},
        {"every application", {QHASH_MATCH_APP_ID, MGTI_ALL_APP_IDS}, {0, 1, 2, 3}},
        {"application-name records", {QHASH_MATCH_APP_ID, VESKLIB_APPID_APPNAME_RECORDS}, {3}},
        {"by application ignores index specs", {QHASH_MATCH_APP_ID, 2, true, {qspec(5, 99)}}, {2}},
        {"the hash queue of a value, any application", {QHASH_MATCH_HASH, 1, true, {qspec(0, 10)}}, {0, 2}},
        {"a value hashed nowhere", {QHASH_MATCH_HASH, 1, true, {qspec(2, 10)}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QRun run;
        ASSERT_EQ(ix.query(c.q, run), 1);
        EXPECT_EQ(sorted(run.delivered), c.delivered);
    }
}

// An object without hashed values is reachable only through its application and the slot's queue of all.
TEST(QhashQuery, ObjectWithoutHashedValuesIsFoundByApplicationOnly) {
    Index ix(1);
    TObj* o = ix.add(4, 0, {});
    EXPECT_FALSE(o->cur->q.has_hash_keys);
    for (ULONG i = 0; i < 8; ++i)
        EXPECT_EQ(Qhash_qdsc_link(&o->cur->q, i), nullptr);
    EXPECT_TRUE(Link_inuse(Qhash_qdsc_link(&o->cur->q, QHASH_APPID_QUEUE)));
    EXPECT_TRUE(Link_inuse(Qhash_qdsc_link(&o->cur->q, QHASH_QDSCQ_LINK)));
    QRun by_app, by_all;
    ASSERT_EQ(ix.query(Query{QHASH_MATCH_APP_ID, 4}, by_app), 1);
    ASSERT_EQ(ix.query(Query{QHASH_MATCH_ALL_OBJS, 4}, by_all), 1);
    EXPECT_EQ(by_app.delivered, std::vector<int>{0});
    EXPECT_EQ(by_all.delivered, std::vector<int>{0});
    ix.remove(o);
    ix.expect_empty();
}

// Index values set, cleared and set again on an entered object: the object is found by a value exactly
// while it has it, by its application always, and its key links come and go with its values (checked by
// the fixture at every step).
TEST(QhashQuery, IndexValuesChangedInPlaceComeAndGoWithTheirLinks) {
    Index ix(1);
    TObj* o = ix.add(4, 0, {});
    const Query by_value{QHASH_MATCH_HASH, 4, true, {qspec(2, 7)}};
    const Query by_app{QHASH_MATCH_APP_ID, 4};
    const struct {
        std::map<int, uint32_t> values;
        std::vector<int> found_by_value;
    } steps[] = {
        {{{2, 7}}, {0}}, {{}, {}}, {{{2, 7}, {5, 1}}, {0}}, {{{5, 1}}, {}}, {{}, {}}, {{{2, 7}}, {0}},
    };
    for (const auto& st : steps) {
        ix.rehash(o, st.values);
        QRun v, a;
        ASSERT_EQ(ix.query(by_value, v), 1);
        ASSERT_EQ(ix.query(by_app, a), 1);
        EXPECT_EQ(v.delivered, st.found_by_value) << st.values.size() << " values";
        EXPECT_EQ(a.delivered, std::vector<int>{0});
    }
    ix.remove(o);
    ix.expect_empty();
}

// An index value whose hash is an application id shares that id's hash-key descriptor, in another queue: a
// query by the application finds only the application's objects.
TEST(QhashQuery, ValueHashEqualToAnApplicationIdSharesItsDescriptor) {
    Index ix(1);
    uint32_t seed = 0;
    VESK_INDEX_VALUE v = ival(seed);
    while (Qhash_value_hash(&v) > MGTI_MAX_APP_ID)
        v = ival(++seed);
    ULONG app = Qhash_value_hash(&v);
    ix.add(app, 0, {});
    ix.add(7, 0, {{2, seed}});
    QHASH_HKDSC* hk = Qhash_hkdsc_lookup(&ix.st()->pslres[0], app);
    ASSERT_NE(hk, nullptr);
    EXPECT_EQ(Queue_count(&hk->phashqs[QHASH_APPID_QUEUE]), 1u);
    EXPECT_EQ(Queue_count(&hk->phashqs[2]), 1u);
    QRun by_app, by_value;
    ASSERT_EQ(ix.query(Query{QHASH_MATCH_APP_ID, app}, by_app), 1);
    EXPECT_EQ(by_app.delivered, std::vector<int>{0});
    ASSERT_EQ(ix.query(Query{QHASH_MATCH_HASH, 7, true, {qspec(2, seed)}}, by_value), 1);
    EXPECT_EQ(by_value.delivered, std::vector<int>{1});
}

TEST(QhashQuery, MatchAllWalksTheShortestQueueAndSkipsSlotsMissingATerm) {
    Index ix(2);
    // Slot 0: three objects with value 1 at index 0, one of them also value 2 at index 1.
    ix.add(1, 0, {{0, 1}});
    ix.add(1, 0, {{0, 1}});
    ix.add(1, 0, {{0, 1}, {1, 2}});
    // Slot 1: value 1 only; the second term has no descriptor here.
    ix.add(1, 1, {{0, 1}});
    Query q{QHASH_MATCH_HASH, 1, true, {qspec(0, 1), qspec(1, 2)}, true};
    QRun run;
    ASSERT_EQ(ix.query(q, run), 1);
    EXPECT_EQ(run.delivered, std::vector<int>{2});
    // Match type 4 runs as 3 for index queries: the shortest queue is delivered unchecked.
    ix.add(1, 0, {{1, 2}});
    Query q4 = q;
    q4.match_type = QHASH_MATCH_HASH_CHECK;
    QRun run4;
    ASSERT_EQ(ix.query(q4, run4), 1);
    EXPECT_EQ(sorted(run4.delivered), (std::vector<int>{2, 4}));
    EXPECT_EQ(run4.matched, std::vector<int>{2});
}

TEST(QhashQuery, AnObjectFoundThroughTwoTermsIsDeliveredOnce) {
    Index ix(1);
    ix.add(1, 0, {{0, 1}, {1, 2}});
    ix.add(1, 0, {{1, 2}});
    Query q{QHASH_MATCH_HASH, 1, true, {qspec(0, 1), qspec(1, 2)}, false};
    QRun run;
    ASSERT_EQ(ix.query(q, run), 1);
    EXPECT_EQ(run.delivered, (std::vector<int>{0, 1}));
}

// Match type 4 checks a property query's keys in the index: a first clause of MATCH_ALL and the later
// clauses (one operation each must hold); match type 3 delivers every object of the walked queue.
TEST(QhashQuery, PropertyQueriesAreCheckedInTheIndexWithMatchType4) {
    Index ix(1, false);
    ix.add(1, 0, {}, props4(1, 2, "a", 9));
    ix.add(1, 0, {}, props4(1, 3, "a", 9));
    ix.add(1, 0, {}, props4(1, 2, "b", 9));
    ix.add(2, 0, {}, props4(1, 2, "a", 9));
    ix.add(1, 0, {}, props4(0, 2, "a", 9));
    ix.add(1, 0, {}, props4(1, 3, "b", 9));
    // Filter: all of (slot 0 = value 1, slot 1 = value 2), then any of (slot 2 = value 3).
    Bytes f = {1, 2, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 2, 0, /**/ 0, 1, 2, 0, 0, 0, 3, 0};
    Bytes expr = AND(AND(cmp(QUERY_CMP_EQUAL, QUERY_CMPD_PROP_WITH_QUERY, 0, 1),
                         cmp(QUERY_CMP_EQUAL, QUERY_CMPD_PROP_WITH_QUERY, 1, 2)),
                     cmp(QUERY_CMP_EQUAL, QUERY_CMPD_PROP_WITH_QUERY, 2, 3));
    Bytes qs = query_spec({v_bytes(f), v_i32(1), v_i32(2), v_str("a"), v_bytes(expr)}, 4, 0);
    QRun checked, unchecked;
    ASSERT_EQ(ix.query(Query{QHASH_MATCH_HASH_CHECK, 1, false, {}, false, qs}, checked), 1);
    EXPECT_EQ(checked.delivered, std::vector<int>{0});
    ASSERT_EQ(ix.query(Query{QHASH_MATCH_HASH, 1, false, {}, false, qs}, unchecked), 1);
    // Match type 3: the shortest queue of the MATCH_ALL clause (slot 1 = 2), every object in it.
    EXPECT_EQ(sorted(unchecked.delivered), (std::vector<int>{0, 2, 3, 4}));
    EXPECT_EQ(unchecked.matched, std::vector<int>{0});
}

// The entry that replaces an object's entry takes its place in every queue: a walk sees the same order.
TEST(QhashQuery, AReplacingEntryTakesTheOldOnesPlace) {
    Index ix(1);
    for (int i = 0; i < 3; ++i)
        ix.add(1, 0, {{0, 5}, {3, 6}});
    ix.replace(ix.objs()[1].get());
    for (const Query& q : {Query{QHASH_MATCH_HASH, 1, true, {qspec(0, 5)}}, Query{QHASH_MATCH_APP_ID, 1},
                           Query{QHASH_MATCH_ALL_OBJS, 1}}) {
        QRun run;
        ASSERT_EQ(ix.query(q, run), 1);
        EXPECT_EQ(run.delivered, (std::vector<int>{0, 1, 2}));
    }
}

TEST(QhashQuery, ACallbackResultOtherThanOneEndsTheQuery) {
    Index ix(2);
    ix.add(1, 0, {});
    ix.add(1, 0, {});
    ix.add(1, 1, {});
    QRun run;
    run.on_deliver = [](Entry*) { return QHASH_ERR_LOW_MEMORY; };
    EXPECT_EQ(ix.query(Query{QHASH_MATCH_ALL_OBJS, 1}, run), QHASH_ERR_LOW_MEMORY);
    EXPECT_EQ(run.delivered.size(), 1u);
    EXPECT_EQ(ix.st()->pslres[0].plink_qry_next, nullptr);
    // The next query starts afresh and delivers everything.
    QRun again;
    EXPECT_EQ(ix.query(Query{QHASH_MATCH_ALL_OBJS, 1}, again), 1);
    EXPECT_EQ(again.delivered.size(), 3u);
}

// Removing the descriptor the cursor names continues the walk with the next one; removing the descriptor
// whose callback runs tells the remover so (the store then keeps it until the callback is done).
TEST(QhashQuery, TheCursorSurvivesRemovals) {
    Index ix(1);
    for (int i = 0; i < 4; ++i)
        ix.add(1, 0, {{0, 5}});
    QRun run;
    std::vector<UCHAR> busy;
    run.on_deliver = [&](Entry* e) {
        if (e->obj->id == 0) {
            busy.push_back(ix.remove(ix.objs()[1].get())); // the cursor's descriptor
            busy.push_back(ix.remove(e->obj));             // the one being delivered
        }
        return 1;
    };
    ASSERT_EQ(ix.query(Query{QHASH_MATCH_HASH, 1, true, {qspec(0, 5)}}, run), 1);
    EXPECT_EQ(run.delivered, (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(busy, (std::vector<UCHAR>{0, 1}));
    for (int i = 2; i < 4; ++i)
        ix.remove(ix.objs()[i].get());
    ix.expect_empty();
}

TEST(QhashQuery, QueryIdsWrapToOneNeverZero) {
    Index ix(1);
    ix.add(1, 0, {});
    ix.st()->pslres[0].qry_id = 0xFFFFFFFE;
    for (ULONG expected : {0xFFFFFFFFu, 1u, 2u}) {
        QRun run;
        ASSERT_EQ(ix.query(Query{QHASH_MATCH_ALL_OBJS, 1}, run), 1);
        EXPECT_EQ(ix.st()->pslres[0].qry_id, expected);
        EXPECT_EQ(run.delivered.size(), 1u);
    }
}

// A slot's 4096 hash-key descriptors run out: the slot grows by a block and keeps it.
TEST(QhashQuery, HashKeyDescriptorsGrowInBlocks) {
    Index ix(1);
    for (uint32_t i = 0; i < QHASH_DEF_NHKDSC + 100; ++i)
        ix.add(1, 0, {{0, i}});
    EXPECT_EQ(ix.st()->pslres[0].nhkdsc_blocks, 1u);
    QRun run;
    ASSERT_EQ(ix.query(Query{QHASH_MATCH_HASH, 1, true, {qspec(0, 4100)}}, run), 1);
    EXPECT_EQ(run.delivered, std::vector<int>{4100});
    for (const auto& o : ix.objs())
        ix.remove(o.get());
    ix.expect_empty();
}

// ---- differential: the index's answer is a full scan's
// -------------------------------------------------------------------------------------

constexpr ULONG kApps[] = {1, 2, VESKLIB_APPID_APPNAME_RECORDS};

struct Gen {
    std::mt19937 rng;
    explicit Gen(uint32_t seed) : rng(seed) {}
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
    bool chance(uint32_t pct) { return below(100) < pct; }

    std::map<int, uint32_t> index_values() {
        std::map<int, uint32_t> m;
        for (int i = 0; i < 8; ++i)
            if (chance(60))
                m[i] = below(5);
        return m;
    }
    Bytes props() {
        if (chance(10))
            return {};
        return props4(int32_t(below(4)), int32_t(below(4)), std::string(1, char('a' + below(3))),
                      int32_t(below(3)));
    }
    ULONG app() { return kApps[below(3)]; }
    ULONG query_app() { return chance(20) ? MGTI_ALL_APP_IDS : app(); }

    Query index_query() {
        Query q{1 + below(4), query_app(), true};
        if (q.match_type >= QHASH_MATCH_HASH || chance(30)) {
            for (uint32_t n = 1 + below(3); n > 0; --n)
                q.specs.push_back(qspec(USHORT(below(8)), below(5)));
            q.match_all = chance(50);
        }
        return q;
    }
    // A query spec whose expression implies its hash filter: each clause compares slots with query values,
    // ANDed (a MATCH_ALL clause) or ORed (MATCH_ANY); the clauses are ANDed.
    Query prop_query() {
        Query q{1 + below(4), query_app(), false};
        std::vector<Val> vals{v_bytes({})};
        Bytes f, expr;
        uint32_t nclauses = 1 + below(3);
        for (uint32_t c = 0; c < nclauses; ++c) {
            bool all = c == 0 && chance(50);
            uint32_t nops = 1 + below(2);
            f.push_back(all ? 1 : 0);
            f.push_back(uint8_t(nops));
            Bytes ce;
            for (uint32_t k = 0; k < nops; ++k) {
                USHORT slot = USHORT(below(4));
                Val v = slot == 2 ? v_str(std::string(1, char('a' + below(3)))) : v_i32(int32_t(below(4)));
                vals.push_back(v);
                USHORT iv = USHORT(vals.size() - 1);
                put16(f, slot);
                put16(f, 0);
                put16(f, iv);
                Bytes e = cmp(QUERY_CMP_EQUAL, QUERY_CMPD_PROP_WITH_QUERY, slot, iv);
                ce = ce.empty() ? e : (all ? AND(ce, e) : OR(ce, e));
            }
            expr = expr.empty() ? ce : AND(expr, ce);
        }
        vals[0] = v_bytes(f);
        vals.push_back(v_bytes(expr));
        q.qspec = query_spec(vals, USHORT(vals.size() - 1), 0);
        return q;
    }
};

void differential(bool is_index, uint32_t seed) {
    Index ix(4, is_index);
    Gen g(seed);
    for (int i = 0; i < 600; ++i)
        ix.add(g.app(), g.below(4), g.index_values(), g.props());
    for (int round = 0; round < 300; ++round) {
        Query q = is_index ? g.index_query() : g.prop_query();
        SCOPED_TRACE(::testing::Message() << "round " << round << " match type " << q.match_type);
        QRun run;
        ASSERT_EQ(ix.query(q, run), 1);
        std::vector<int> d = sorted(run.delivered);
        EXPECT_EQ(std::adjacent_find(d.begin(), d.end()), d.end()) << "an object delivered twice";
        ASSERT_EQ(sorted(run.matched), ix.scan(q));
        // Between queries: objects are replaced, re-hashed and removed, and new ones come.
        for (int k = 0; k < 5; ++k) {
            TObj* o = ix.objs()[g.below(uint32_t(ix.objs().size()))].get();
            if (!ix.live(o))
                continue;
            switch (g.below(3)) {
            case 0:
                ix.replace(o);
                break;
            case 1:
                if (is_index)
                    ix.rehash(o, g.index_values());
                break;
            default:
                ix.remove(o);
                ix.add(g.app(), g.below(4), g.index_values(), g.props());
            }
        }
    }
    for (const auto& o : ix.objs())
        if (ix.live(o.get()))
            ix.remove(o.get());
    ix.expect_empty();
}

TEST(QhashDifferential, IndexValuesAgainstAFullScan) {
    differential(true, 11);
}

TEST(QhashDifferential, PropertyValuesAgainstAFullScan) {
    differential(false, 12);
}

// The callback changes the index in the middle of the walk: other objects and the delivered one are
// replaced (the new entry keeps the mark), re-hashed and removed. Every object that no callback touched
// is answered exactly as a full scan answers it; nothing is delivered twice; nothing is delivered after
// it left the index.
void differential_during_walk(bool is_index, uint32_t seed) {
    Index ix(3, is_index);
    Gen g(seed);
    for (int i = 0; i < 400; ++i)
        ix.add(g.app(), g.below(3), g.index_values(), g.props());
    for (int round = 0; round < 200; ++round) {
        Query q = is_index ? g.index_query() : g.prop_query();
        SCOPED_TRACE(::testing::Message() << "round " << round);
        std::vector<int> before = ix.scan(q);
        std::set<int> touched, removed;
        QRun run;
        run.on_deliver = [&](Entry* e) {
            EXPECT_TRUE(e->q.is_hashed) << "delivered after it left the index";
            EXPECT_EQ(removed.count(e->obj->id), 0u);
            for (int k = 0; k < 2; ++k) {
                TObj* o = g.chance(25) ? e->obj : ix.objs()[g.below(uint32_t(ix.objs().size()))].get();
                if (!ix.live(o) || !g.chance(30))
                    continue;
                touched.insert(o->id);
                switch (g.below(3)) {
                case 0:
                    ix.replace(o);
                    break;
                case 1:
                    if (is_index)
                        ix.rehash(o, g.index_values());
                    break;
                default:
                    removed.insert(o->id);
                    bool in_callback = o->cur == e;
                    EXPECT_EQ(ix.remove(o), in_callback ? 1 : 0);
                }
            }
            return 1;
        };
        ASSERT_EQ(ix.query(q, run), 1);
        std::vector<int> d = sorted(run.delivered);
        EXPECT_EQ(std::adjacent_find(d.begin(), d.end()), d.end()) << "an object delivered twice";
        std::vector<int> got, want;
        for (int id : run.matched)
            if (!touched.count(id))
                got.push_back(id);
        for (int id : before)
            if (!touched.count(id))
                want.push_back(id);
        ASSERT_EQ(sorted(got), want);
        for (int k = 0; k < int(removed.size()); ++k)
            ix.add(g.app(), g.below(3), g.index_values(), g.props());
    }
    for (const auto& o : ix.objs())
        if (ix.live(o.get()))
            ix.remove(o.get());
    ix.expect_empty();
}

TEST(QhashDifferential, IndexValuesWhileTheWalkChangesTheIndex) {
    differential_during_walk(true, 21);
}

TEST(QhashDifferential, PropertyValuesWhileTheWalkChangesTheIndex) {
    differential_during_walk(false, 22);
}

} // namespace

// Query property matching: blob validation, expression evaluation, value comparison across types and
// tag merging, each from a table of hand-built blobs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "client/query.h"
#include "common/sys_util.h"
#include "query_blob.h"

namespace {

using namespace query_blob;

const double NaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------------------------
// Validation
// ---------------------------------------------------------------------------------------------------------

struct ValidCase {
    const char* name;
    bool is_prop;
    Bytes blob;
    int expected;
};

Bytes with_len_mismatch() {
    Bytes b = prop_spec({v_i32(1)});
    b.push_back(0);
    return b;
}

std::vector<ValidCase> validation_cases() {
    std::vector<ValidCase> c;
    c.push_back(
        {"plain property spec", true, prop_spec({v_i32(5), v_str("abc"), v_absent(), v_null(17)}), 1});
    c.push_back({"length one byte longer than block_size", true, with_len_mismatch(), 0});
    {
        Bytes b = prop_spec({v_i32(1)});
        b.pop_back();
        c.push_back({"length one byte shorter than block_size", true, b, 0});
    }
    {
        Val v = v_i64(1);
        v.type = INT32_TC;
        c.push_back({"INT32 of length 8", true, prop_spec({v}), 0});
    }
    {
        Val v = v_null(INT32_TC);
        v.bytes = Bytes(4, 0);
        c.push_back({"null value of length 4", true, prop_spec({v}), 0});
    }
    {
        Val v = v_i32(1);
        v.flags = 0x8;
        c.push_back({"flag bit 3", true, prop_spec({v}), 0});
    }
    {
        Val v = v_i32(1);
        v.flags = 0x7 | 0x10;
        c.push_back({"flag bits 0-2 and 4 (null with length 0)", true,
                     prop_spec({v_null(INT32_TC), tagged(v_bitmap({})),
                                [] {
                                    Val x = v_i32(3);
                                    x.flags = 0x6;
                                    return x;
                                }()}),
                     1});
    }
    {
        Val v = v_i32(1);
        v.type = 17;
        c.push_back({"type 17", true, prop_spec({v}), 0});
        v.type = VESK_INDEX_VALUE_TC;
        c.push_back({"type 100", true, prop_spec({v}), 0});
    }
    {
        Val v = v_i32(1);
        v.reserved = 1;
        c.push_back({"value reserved byte", true, prop_spec({v}), 0});
    }
    {
        Val v = v_str("abcd");
        v.length_override = 1000;
        c.push_back({"value runs past the blob", true, prop_spec({v}), 0});
        v.length_override = -1;
        Bytes b = prop_spec({v});
        uint32_t off = uint32_t(b.size());
        std::memcpy(&b[24], &off, 4);
        c.push_back({"value offset at the blob's end", true, b, 0});
    }
    {
        Bytes b = prop_spec({v_i32(1)});
        b[6] = 1;
        c.push_back({"collection reserved", true, b, 0});
        Bytes z = prop_spec({v_i32(1)});
        z[4] = 0;
        c.push_back({"value_count 0", true, z, 0});
        Bytes big = prop_spec({v_i32(1)});
        big[4] = 200;
        c.push_back({"offset table beyond block_size", true, big, 0});
        c.push_back({"shorter than 28 bytes", true, Bytes(24, 0), 0});
    }
    c.push_back({"hashed slots: none then absent index", true,
                 prop_spec({v_i32(1), v_absent()}, {NONE, 1, NONE, NONE, NONE, NONE, NONE, NONE}), 0});
    c.push_back({"hashed slots: present index", true,
                 prop_spec({v_i32(1), v_i32(2)}, {NONE, 1, 0, NONE, NONE, NONE, NONE, NONE}), 1});
    c.push_back({"hashed slots: index beyond count", true,
                 prop_spec({v_i32(1)}, {5, NONE, NONE, NONE, NONE, NONE, NONE, NONE}), 0});

    // Query specs.
    c.push_back(
        {"query: compare prop with query", false, query_with({v_i32(5)}, cmp(QUERY_CMP_EQUAL, 0, 3, 0)), 1});
    c.push_back(
        {"query: compare comparands 2", false, query_with({v_i32(5)}, cmp(QUERY_CMP_EQUAL, 2, 0, 0)), 0});
    c.push_back({"query: compare operator 6", false, query_with({v_i32(5)}, cmp(6, 0, 0, 0)), 0});
    c.push_back({"query: compare prop with prop needs no query value", false,
                 query_with({}, cmp(QUERY_CMP_LESS_THAN, 1, 0, 7)), 1});
    c.push_back(
        {"query: compare index 0xFFFF", false, query_with({v_i32(5)}, cmp(QUERY_CMP_EQUAL, 1, NONE, 0)), 0});
    c.push_back({"query: compare query index absent", false,
                 query_with({v_absent()}, cmp(QUERY_CMP_EQUAL, 0, 0, 0)), 0});
    c.push_back({"query: compare query index beyond count", false,
                 query_with({v_i32(1)}, cmp(QUERY_CMP_EQUAL, 0, 0, 9)), 0});
    c.push_back({"query: contains case-sensitive", false, query_with({v_str("a")}, contains(0, 0, 0)), 1});
    c.push_back({"query: contains comparands 2 checks index 1", false,
                 query_with({v_str("a")}, contains(2, 0, 0)), 1});
    c.push_back({"query: contains comparands 2 with absent index 1", false,
                 query_with({v_absent()}, contains(2, 0, 3)), 0});
    c.push_back({"query: contains case-insensitive", false,
                 query_with({v_str("a")}, cmp(QUERY_CMP_CASE_INSENSITIVE, 0, 0, 0, QUERY_OP_STRING_CONTAINS)),
                 0});
    c.push_back({"query: contains with Equal", false,
                 query_with({v_str("a")}, cmp(QUERY_CMP_EQUAL, 0, 0, 0, QUERY_OP_STRING_CONTAINS)), 0});
    c.push_back({"query: has-any-tag on a bitmap", false,
                 query_with({v_bitmap({{0, 1}})}, tags2(QUERY_OP_HAS_ANY_TAG, 0, 0)), 1});
    c.push_back({"query: has-any-tag on a non-bitmap", false,
                 query_with({v_i32(1)}, tags2(QUERY_OP_HAS_ANY_TAG, 0, 0)), 0});
    c.push_back({"query: has-all-tags with property index 0xFFFF", false,
                 query_with({v_bitmap({})}, tags2(QUERY_OP_HAS_ALL_TAGS, NONE, 0)), 0});
    c.push_back({"query: has-tags mask and tags bitmaps", false,
                 query_with({v_bitmap({}), v_bitmap({})}, has_tags(0, 0, 1)), 1});
    c.push_back({"query: has-tags tags not a bitmap", false,
                 query_with({v_bitmap({}), v_str("x")}, has_tags(0, 0, 1)), 0});
    c.push_back({"query: operator 0", false, query_with({}, Bytes{0}), 0});
    c.push_back({"query: operator 10", false, query_with({}, Bytes{10}), 0});
    {
        Bytes e = cmp(QUERY_CMP_EQUAL, 1, 0, 1);
        e.pop_back();
        c.push_back({"query: truncated operand", false, query_with({}, e), 0});
        c.push_back({"query: And missing its second operand", false,
                     query_with({}, un(QUERY_OP_AND, cmp(QUERY_CMP_EQUAL, 1, 0, 1))), 0});
        Bytes tail = cmp(QUERY_CMP_EQUAL, 1, 0, 1);
        tail.push_back(0xEE);
        c.push_back({"query: bytes after the expression are not examined", false, query_with({}, tail), 1});
    }
    {
        Bytes deep = cmp(QUERY_CMP_EQUAL, 1, 0, 1);
        for (int i = 0; i < QUERY_MAX_EXPR_DEPTH - 1; ++i)
            deep = NOT(deep);
        c.push_back({"query: nesting at the limit", false, query_with({}, deep), 1});
        c.push_back({"query: nesting beyond the limit", false, query_with({}, NOT(deep)), 0});
        Bytes huge(100000, QUERY_OP_NOT);
        c.push_back({"query: a long chain of Not is refused, not recursed", false, query_with({}, huge), 0});
    }
    c.push_back({"query: expression names an absent value", false, query_spec({v_i32(1), v_absent()}, 1), 0});
    c.push_back({"query: expression beyond count", false, query_spec({v_i32(1)}, 4), 0});
    c.push_back({"query: no expression, no filter", false, query_spec({v_i32(1)}, NONE), 1});
    c.push_back({"query: merge operations below count", false, query_spec({v_i32(1)}, NONE, NONE, 0), 1});
    c.push_back({"query: merge operations beyond count", false, query_spec({v_i32(1)}, NONE, NONE, 1), 0});
    // Hashtable filters: value 0 is an int, value 1 the filter.
    auto fq = [](const Bytes& f) { return query_spec({v_i32(7), v_bytes(f)}, NONE, 1); };
    c.push_back({"filter: two complete groups around a group of count 0", false,
                 fq(filter({{0, 3, 44, 0}, {1}, {1, 0, 1, 0, 7, 2, 0}})), 1});
    {
        Bytes f = filter({{0, 3, 44, 0}});
        f.push_back(1);
        c.push_back({"filter: ends in a type byte without count", false, fq(f), 0});
        Bytes g = filter({{0, 3, 44, 0}});
        g.pop_back();
        c.push_back({"filter: group cut short", false, fq(g), 0});
    }
    c.push_back({"filter: type byte 2", false, fq(filter({{2, 3, 44, 0}})), 0});
    c.push_back({"filter: slot 8", false, fq(filter({{0, 8, 44, 0}})), 0});
    c.push_back({"filter: value 0xFFFF", false, fq(filter({{0, 3, NONE, 0}})), 0});
    c.push_back({"filter: query index beyond count", false, fq(filter({{0, 3, 44, 5}})), 0});
    c.push_back({"filter: empty filter value", false, fq(Bytes{}), 1});
    c.push_back({"filter: names an absent value", false, query_spec({v_i32(7), v_absent()}, NONE, 1), 0});
    return c;
}

TEST(QueryValidation, TableOfBlobs) {
    for (const auto& tc : validation_cases()) {
        EXPECT_EQ(Query_is_blob_valid(tc.is_prop, tc.blob.data(), uint32_t(tc.blob.size())), tc.expected)
            << tc.name;
    }
    EXPECT_EQ(Query_is_blob_valid(1, nullptr, 0), 0);
}

// Mutations of valid blobs must only ever give 0 or 1 (never crash or read outside the blob).
TEST(QueryValidation, MutatedBlobsNeverCrash) {
    std::mt19937 rng(12345);
    std::vector<Bytes> seeds = {
        prop_spec({v_i32(5), v_str("abcdef"), v_bitmap({{0, 1}, {32, 3}})},
                  {0, 1, NONE, NONE, NONE, NONE, NONE, NONE}),
        query_with(
            {v_str("abc"), v_bitmap({{0, 1}})},
            AND(contains(0, 1, 0), OR(tags2(QUERY_OP_HAS_ANY_TAG, 2, 1), cmp(QUERY_CMP_LESS_THAN, 1, 0, 3)))),
    };
    for (int round = 0; round < 20000; ++round) {
        Bytes b = seeds[round % seeds.size()];
        int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e)
            b[rng() % b.size()] = uint8_t(rng());
        if (rng() % 3 == 0)
            b.resize(rng() % (b.size() + 1));
        // Heap copy of exactly the blob's size so that an over-read lands outside the allocation.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[b.size() ? b.size() : 1]);
        if (!b.empty())
            std::memcpy(copy.get(), b.data(), b.size());
        for (int is_prop = 0; is_prop < 2; ++is_prop) {
            int r = Query_is_blob_valid(is_prop, copy.get(), uint32_t(b.size()));
            ASSERT_TRUE(r == 0 || r == 1);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Evaluation
// ---------------------------------------------------------------------------------------------------------

struct EvalCase {
    const char* name;
    std::vector<Val> prop; // empty with no_prop: no property spec at all
    std::vector<Val> query;
    Bytes expr;
    bool expected;
    bool no_prop = false;
};

std::vector<EvalCase> eval_cases() {
    using E = EvalCase;
    std::vector<E> c;
    // Compare across types.
    c.push_back(E{"int32 5 == int32 5", {v_i32(5)}, {v_i32(5)}, cmp(QUERY_CMP_EQUAL, 0, 0, 0), true});
    c.push_back(E{"int32 5 == int64 5 is false (types differ)",
                  {v_i32(5)},
                  {v_i64(5)},
                  cmp(QUERY_CMP_EQUAL, 0, 0, 0),
                  false});
    c.push_back(E{"int32 5 < int64 5 (type 9 below 11)",
                  {v_i32(5)},
                  {v_i64(5)},
                  cmp(QUERY_CMP_LESS_THAN, 0, 0, 0),
                  true});
    c.push_back(E{"int32 5 != int64 5", {v_i32(5)}, {v_i64(5)}, cmp(QUERY_CMP_NOT_EQUAL, 0, 0, 0), true});
    c.push_back(E{"int32 -1 < int32 1", {v_i32(-1)}, {v_i32(1)}, cmp(QUERY_CMP_LESS_THAN, 0, 0, 0), true});
    c.push_back(E{"uint32 0xFFFFFFFF > uint32 1",
                  {v_u32(0xFFFFFFFF)},
                  {v_u32(1)},
                  cmp(QUERY_CMP_GREATER_THAN, 0, 0, 0),
                  true});
    c.push_back(E{"int64 min < int64 max",
                  {v_i64(INT64_MIN)},
                  {v_i64(INT64_MAX)},
                  cmp(QUERY_CMP_LESS_THAN, 0, 0, 0),
                  true});
    c.push_back(E{"uint64 big >= uint64 big",
                  {v_u64(~0ull)},
                  {v_u64(~0ull)},
                  cmp(QUERY_CMP_GREATER_OR_EQUAL, 0, 0, 0),
                  true});
    c.push_back(
        E{"datetime <= later", {v_dt(100)}, {v_dt(200)}, cmp(QUERY_CMP_LESS_OR_EQUAL, 0, 0, 0), true});
    c.push_back(E{"NaN < 1.0", {v_dbl(NaN)}, {v_dbl(1.0)}, cmp(QUERY_CMP_LESS_THAN, 0, 0, 0), true});
    c.push_back(E{"NaN < -inf", {v_dbl(NaN)}, {v_dbl(-INFINITY)}, cmp(QUERY_CMP_LESS_THAN, 0, 0, 0), true});
    c.push_back(E{"NaN == NaN is false", {v_dbl(NaN)}, {}, cmp(QUERY_CMP_EQUAL, 1, 0, 0), false});
    c.push_back(E{"2.5 > 1.5", {v_dbl(2.5)}, {v_dbl(1.5)}, cmp(QUERY_CMP_GREATER_THAN, 0, 0, 0), true});
    c.push_back(E{"float 1.0 == 1.0", {v_flt(1.0f)}, {v_flt(1.0f)}, cmp(QUERY_CMP_EQUAL, 0, 0, 0), true});
    c.push_back(E{"short string equal", {v_str("abc")}, {v_str("abc")}, cmp(QUERY_CMP_EQUAL, 0, 0, 0), true});
    c.push_back(E{"long string equal",
                  {v_str("abcdefghij")},
                  {v_str("abcdefghij")},
                  cmp(QUERY_CMP_EQUAL, 0, 0, 0),
                  true});
    c.push_back(E{"long string differs in last byte",
                  {v_str("abcdefghij")},
                  {v_str("abcdefghik")},
                  cmp(QUERY_CMP_NOT_EQUAL, 0, 0, 0),
                  true});
    c.push_back(E{"long string vs long bytes: not equal",
                  {v_str("abcdefghij")},
                  {v_bytes(Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'})},
                  cmp(QUERY_CMP_EQUAL, 0, 0, 0),
                  false});
    c.push_back(
        E{"string prefix is less", {v_str("abc")}, {v_str("abcd")}, cmp(QUERY_CMP_LESS_THAN, 0, 0, 0), true});
    c.push_back(E{"guid compares first word first",
                  {v_guid(1, 9)},
                  {v_guid(2, 0)},
                  cmp(QUERY_CMP_LESS_THAN, 0, 0, 0),
                  true});
    c.push_back(E{"null equals null of its type",
                  {v_null(INT32_TC)},
                  {v_null(INT32_TC)},
                  cmp(QUERY_CMP_EQUAL, 0, 0, 0),
                  true});
    c.push_back(E{"null below any value",
                  {v_null(INT32_TC)},
                  {v_i32(INT32_MIN)},
                  cmp(QUERY_CMP_LESS_THAN, 0, 0, 0),
                  true});
    c.push_back(E{"prop with prop", {v_i32(3), v_i32(4)}, {}, cmp(QUERY_CMP_LESS_THAN, 1, 0, 1), true});
    c.push_back(E{"prop with missing prop", {v_i32(3)}, {}, cmp(QUERY_CMP_NOT_EQUAL, 1, 0, 5), false});
    c.push_back(E{"missing property", {v_i32(3)}, {v_i32(3)}, cmp(QUERY_CMP_NOT_EQUAL, 0, 4, 0), false});
    c.push_back(E{"absent property", {v_absent()}, {v_i32(3)}, cmp(QUERY_CMP_NOT_EQUAL, 0, 0, 0), false});
    c.push_back(E{"no property spec", {}, {v_i32(3)}, cmp(QUERY_CMP_NOT_EQUAL, 0, 0, 0), false, true});
    c.push_back(
        E{"Not of a missing property", {}, {v_i32(3)}, NOT(cmp(QUERY_CMP_EQUAL, 0, 0, 0)), true, true});

    // StringContains.
    auto sc = [](const char* n, const char* cont, const char* inner, bool r) {
        return E{n, {v_str(cont)}, {v_str(inner)}, contains(0, 0, 0), r};
    };
    c.push_back(sc("xabcx contains abc", "xabcx", "abc", true));
    c.push_back(sc("aab contains ab (backtracking)", "aab", "ab", true));
    c.push_back(sc("aaab contains aab", "aaab", "aab", true));
    c.push_back(sc("abababc contains ababc", "abababc", "ababc", true));
    c.push_back(sc("empty containee", "abc", "", true));
    c.push_back(sc("empty container, empty containee", "", "", true));
    c.push_back(sc("containee longer", "ab", "abc", false));
    c.push_back(sc("no occurrence", "abcabd", "abe", false));
    c.push_back(sc("case sensitive", "ABC", "abc", false));
    c.push_back(sc("match at the end", "xxab", "ab", true));
    c.push_back(sc("multi-byte character inside", "h\xC3\xA9llo", "\xC3\xA9l", true));
    c.push_back(
        sc("multi-byte after a failed partial match", "\xC3\xA9\xC3\xA9\xC3\xA8", "\xC3\xA9\xC3\xA8", true));
    c.push_back(sc("continuation byte is no character start", "\xC3\xA9", "\xA9", false));
    c.push_back(E{"contains: query container, property containee",
                  {v_str("bc")},
                  {v_str("abcd")},
                  contains(2, 0, 0),
                  true});
    c.push_back(E{"contains: prop with prop", {v_str("abcd"), v_str("cd")}, {}, contains(1, 0, 1), true});
    c.push_back(E{"contains: null container", {v_null(STRING_TC)}, {v_str("")}, contains(0, 0, 0), false});
    c.push_back(E{"contains: null containee", {v_str("a")}, {v_null(STRING_TC)}, contains(0, 0, 0), false});
    c.push_back(
        E{"contains: property not a string", {v_i32(0x61616161)}, {v_str("a")}, contains(0, 0, 0), false});
    c.push_back(
        E{"contains: query not a string", {v_str("abc")}, {v_bytes({'a'})}, contains(0, 0, 0), false});

    // Logic.
    Bytes t = cmp(QUERY_CMP_EQUAL, 0, 0, 0);     // prop 0 == query 0 (true below)
    Bytes f = cmp(QUERY_CMP_NOT_EQUAL, 0, 0, 0); // false below
    std::vector<Val> p1 = {v_i32(1)}, q1 = {v_i32(1)};
    c.push_back(E{"And true true", p1, q1, AND(t, t), true});
    c.push_back(E{"And true false", p1, q1, AND(t, f), false});
    c.push_back(E{"Or false true", p1, q1, OR(f, t), true});
    c.push_back(E{"Or false false", p1, q1, OR(f, f), false});
    c.push_back(E{"Equals false false", p1, q1, EQ(f, f), true});
    c.push_back(E{"Equals true false", p1, q1, EQ(t, f), false});
    c.push_back(E{"Not false", p1, q1, NOT(f), true});
    // A skipped operand still consumes its bytes: Or(And(false, <3 nested>), true) must read the final true.
    c.push_back(E{"skipped And operand consumes its bytes", p1, q1,
                  OR(AND(f, AND(t, OR(t, cmp(QUERY_CMP_GREATER_THAN, 1, 9, 9)))), t), true});
    c.push_back(E{"skipped Or operand consumes its bytes", p1, q1, AND(OR(t, AND(f, NOT(t))), t), true});
    c.push_back(
        E{"skipped Not does not turn true", p1, q1, AND(OR(t, NOT(f)), NOT(OR(f, AND(f, NOT(f))))), true});
    // Byte code written with the codes' own names: Equals(Not(3 < 2), StringContains("hello", "ell")).
    Bytes named{uint8_t(Equals),
                uint8_t(Not),
                uint8_t(Compare),
                uint8_t((PropertySpecWithPropertySpec << 4) | LessThan),
                0,
                0,
                1,
                0,
                uint8_t(StringContains),
                uint8_t((QuerySpecWithPropertySpec << 4) | CaseSensitive),
                0,
                0,
                2,
                0};
    c.push_back(E{"codes by name", {v_i32(3), v_i32(2), v_str("ell")}, {v_str("hello")}, named, true});

    // Tags.
    auto any = tags2(QUERY_OP_HAS_ANY_TAG, 0, 0);
    auto all = tags2(QUERY_OP_HAS_ALL_TAGS, 0, 0);
    c.push_back(E{
        "any: shared bit", {v_bitmap({{0, 0x1}, {64, 0x10}})}, {v_bitmap({{32, 1}, {64, 0x30}})}, any, true});
    c.push_back(E{"any: no shared bit",
                  {v_bitmap({{0, 0x1}, {64, 0x10}})},
                  {v_bitmap({{0, 2}, {96, 0x10}})},
                  any,
                  false});
    c.push_back(E{"any: empty query chunks", {v_bitmap({{0, 0x1}})}, {v_bitmap({{0, 0}})}, any, false});
    c.push_back(
        E{"any: null property, null query", {v_null(SPARSEBITMAP_TC)}, {v_null(SPARSEBITMAP_TC)}, any, true});
    c.push_back(E{"any: null property", {v_null(SPARSEBITMAP_TC)}, {v_bitmap({{0, 1}})}, any, false});
    c.push_back(E{"any: null query", {v_bitmap({{0, 1}})}, {v_null(SPARSEBITMAP_TC)}, any, false});
    c.push_back(E{"any: property not a bitmap", {v_i32(1)}, {v_bitmap({{0, 1}})}, any, false});
    c.push_back(
        E{"any: negative offsets", {v_bitmap({{-32, 0x4}, {0, 1}})}, {v_bitmap({{-32, 0x4}})}, any, true});
    c.push_back(E{
        "all: query chunks without bits", {v_bitmap({{0, 0x1}})}, {v_bitmap({{0, 0}, {32, 0}})}, all, true});
    c.push_back(
        E{"all: subset", {v_bitmap({{0, 0x3}, {32, 0xF0}})}, {v_bitmap({{0, 0x1}, {32, 0x30}})}, all, true});
    c.push_back(E{"all: a bit missing",
                  {v_bitmap({{0, 0x3}, {32, 0xF0}})},
                  {v_bitmap({{0, 0x1}, {32, 0x300}})},
                  all,
                  false});
    c.push_back(E{"all: query chunk before any property chunk",
                  {v_bitmap({{32, 1}})},
                  {v_bitmap({{0, 1}})},
                  all,
                  false});
    c.push_back(E{"all: query chunk after the property chunks",
                  {v_bitmap({{0, 1}})},
                  {v_bitmap({{0, 1}, {64, 1}})},
                  all,
                  false});
    c.push_back(E{"all: property chunks skipped",
                  {v_bitmap({{0, 1}, {32, 1}, {64, 5}})},
                  {v_bitmap({{64, 4}})},
                  all,
                  true});
    // HasTags: P restricted to M equals T restricted to M.
    auto ht = has_tags(0, 0, 1);
    c.push_back(E{"tags: selected positions equal",
                  {v_bitmap({{0, 0b1010}})},
                  {v_bitmap({{0, 0b0011}}), v_bitmap({{0, 0b0110}})},
                  ht,
                  true});
    c.push_back(E{"tags: selected position differs",
                  {v_bitmap({{0, 0b1010}})},
                  {v_bitmap({{0, 0b0011}}), v_bitmap({{0, 0b0001}})},
                  ht,
                  false});
    c.push_back(E{"tags: missing chunks count as zero",
                  {v_bitmap({{32, 1}})},
                  {v_bitmap({{0, 1}}), v_bitmap({})},
                  ht,
                  true});
    c.push_back(E{"tags: tag required but absent",
                  {v_bitmap({})},
                  {v_bitmap({{64, 1}}), v_bitmap({{64, 1}})},
                  ht,
                  false});
    c.push_back(E{"tags: null property, null mask",
                  {v_null(SPARSEBITMAP_TC)},
                  {v_null(SPARSEBITMAP_TC), v_bitmap({})},
                  ht,
                  true});
    c.push_back(E{"tags: null property, mask set",
                  {v_null(SPARSEBITMAP_TC)},
                  {v_bitmap({{0, 1}}), v_bitmap({})},
                  ht,
                  false});
    return c;
}

TEST(QueryEvaluation, TableOfExpressions) {
    for (const auto& tc : eval_cases()) {
        Bytes q = query_with(tc.query, tc.expr);
        ASSERT_EQ(Query_is_blob_valid(0, q.data(), uint32_t(q.size())), 1) << tc.name;
        Bytes p;
        if (!tc.no_prop) {
            p = prop_spec(tc.prop);
            ASSERT_EQ(Query_is_blob_valid(1, p.data(), uint32_t(p.size())), 1) << tc.name;
        }
        EXPECT_EQ(Query_svr_match_properties(q.data(), uint32_t(q.size()), tc.no_prop ? nullptr : p.data()),
                  tc.expected ? 1 : 0)
            << tc.name;
    }
}

TEST(QueryEvaluation, NoExpressionMatchesNothing) {
    Bytes q = query_spec({v_i32(1)}, NONE);
    Bytes p = prop_spec({v_i32(1)});
    ASSERT_EQ(Query_is_blob_valid(0, q.data(), uint32_t(q.size())), 1);
    EXPECT_EQ(Query_svr_match_properties(q.data(), uint32_t(q.size()), p.data()), 0);
}

// Blob_compare directly: sign of the result for pairs of values.
TEST(QueryCompare, AcrossTypes) {
    struct C {
        const char* name;
        Val a, b;
        int sign;
    } cases[] = {
        {"byte", v_b(200), v_b(100), 1},
        {"sbyte", v_sb(-100), v_sb(100), -1},
        {"int16", v_i16(-2), v_i16(1), -1},
        {"uint16", v_u16(0xFFFF), v_u16(1), 1},
        {"int32 eq", v_i32(7), v_i32(7), 0},
        {"int64 extremes", v_i64(INT64_MAX), v_i64(INT64_MIN), 1},
        {"uint64 top bit", v_u64(1ull << 63), v_u64(1), 1},
        {"double NaN left", v_dbl(NaN), v_dbl(0), -1},
        {"double NaN right", v_dbl(0), v_dbl(NaN), -1},
        {"guid second word", v_guid(5, 1), v_guid(5, 2), -1},
        {"type codes first", v_i32(100), v_u32(0), -1},
        {"null vs value", v_i32(1), v_null(INT32_TC), 1},
        {"bytes shorter less", v_bytes({1, 2}), v_bytes({1, 2, 0}), -1},
        {"bytes content first", v_bytes({2}), v_bytes({1, 9, 9}), 1},
        {"decimal sign", v_dec(-1, 0, 0, 0, 5), v_dec(1, 0, 0, 0, 1), -1},
        {"decimal positive exponent: more places is smaller", v_dec(1, 2, 0, 0, 5), v_dec(1, 1, 0, 0, 5), -1},
        {"decimal negative exponent", v_dec(-1, 2, 0, 0, 5), v_dec(-1, 1, 0, 0, 5), 1},
        {"decimal magnitude positive", v_dec(1, 0, 1, 0, 0), v_dec(1, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF), 1},
        {"decimal magnitude negative", v_dec(-1, 0, 0, 0, 7), v_dec(-1, 0, 0, 0, 6), -1},
        {"decimal equal", v_dec(1, 3, 1, 2, 3), v_dec(1, 3, 1, 2, 3), 0},
    };
    for (const auto& tc : cases) {
        Bytes blob = prop_spec({tc.a, tc.b});
        ASSERT_EQ(Query_is_blob_valid(1, blob.data(), uint32_t(blob.size())), 1) << tc.name;
        auto* coll = reinterpret_cast<const BLOB_VALUE_COLLECTION*>(blob.data());
        int r = Blob_compare(Blob_get_value(coll, 0), Blob_get_value(coll, 1));
        EXPECT_EQ((r > 0) - (r < 0), tc.sign) << tc.name;
    }
}

TEST(QueryBlob, MaybeGetValue) {
    Bytes blob = prop_spec({v_i32(1), v_absent()});
    auto* coll = reinterpret_cast<const BLOB_VALUE_COLLECTION*>(blob.data());
    EXPECT_EQ(Blob_maybe_get_value(nullptr, 0), nullptr);
    EXPECT_EQ(Blob_maybe_get_value(coll, 1), nullptr);
    EXPECT_EQ(Blob_maybe_get_value(coll, 2), nullptr);
    const BLOB_VALUE* v = Blob_maybe_get_value(coll, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type_code, INT32_TC);
    EXPECT_EQ(v->length, 4u);
}

// A value that is not there, or that runs past its collection, is a broken invariant of the caller (the
// daemon evaluates only specs that passed validation); the report names the check that failed.
TEST(QueryBlobDeathTest, GetValueChecksItsValue) {
    Bytes blob = prop_spec({v_i32(1), v_absent()});
    auto* coll = reinterpret_cast<const BLOB_VALUE_COLLECTION*>(blob.data());
    EXPECT_DEATH(Blob_get_value(coll, 2), "index < pcollection->value_count");
    EXPECT_DEATH(Blob_get_value(coll, 1), "value_offset \\+ sizeof\\(ULONG\\) < pcollection->block_size");
    Bytes longer = blob;
    uint32_t off0;
    std::memcpy(&off0, longer.data() + 24, 4);
    uint32_t too_long = 100;
    std::memcpy(longer.data() + off0, &too_long, 4);
    auto* lcoll = reinterpret_cast<const BLOB_VALUE_COLLECTION*>(longer.data());
    const char* past_end =
        "value_offset \\+ SIZEOF_BLOB_VALUE_HEADER \\+ pvalue->length <= pcollection->block_size";
    EXPECT_DEATH(Blob_get_value(lcoll, 0), past_end);
    EXPECT_DEATH(Blob_maybe_get_value(lcoll, 0), past_end);
}

// ---------------------------------------------------------------------------------------------------------
// Tag merging
// ---------------------------------------------------------------------------------------------------------

struct Merged {
    void* p;
    uint32_t len;
    const void* a;
    const void* b;
    ~Merged() {
        if (p && p != a && p != b)
            Sys_free(p);
    }
};

Bytes as_bytes(const void* p, uint32_t len) {
    auto* b = static_cast<const uint8_t*>(p);
    return Bytes(b, b + len);
}

TEST(QueryMergeTags, Cases) {
    Bytes tag_spec = prop_spec({tagged(v_bitmap({{0, 5}, {32, 1}})), v_i32(1), v_str("old")});
    Bytes plain_old = prop_spec({v_i32(1), v_str("old")});
    Bytes new_plain = prop_spec({v_i32(2), v_str("brand new")});
    Bytes new_tagged = prop_spec({tagged(v_bitmap({{0, 8}})), v_i32(3)});
    Bytes one_tag = prop_spec({tagged(v_bitmap({{0, 1}}))});
    uint32_t len = 0;

    // No existing spec: the new one.
    EXPECT_EQ(Query_merge_tags(nullptr, 0, new_plain.data(), uint32_t(new_plain.size()), &len),
              new_plain.data());
    EXPECT_EQ(len, new_plain.size());
    // The new spec carries its own tag.
    EXPECT_EQ(Query_merge_tags(tag_spec.data(), uint32_t(tag_spec.size()), new_tagged.data(),
                               uint32_t(new_tagged.size()), &len),
              new_tagged.data());
    // The existing spec has no tag.
    EXPECT_EQ(Query_merge_tags(plain_old.data(), uint32_t(plain_old.size()), new_plain.data(),
                               uint32_t(new_plain.size()), &len),
              new_plain.data());
    EXPECT_EQ(Query_merge_tags(plain_old.data(), uint32_t(plain_old.size()), nullptr, 0, &len), nullptr);
    EXPECT_EQ(len, 0u);

    // Tag carried over into a new spec: value 0 becomes the old tag, the other values stay.
    {
        Merged m{Query_merge_tags(tag_spec.data(), uint32_t(tag_spec.size()), new_plain.data(),
                                  uint32_t(new_plain.size()), &len),
                 0, tag_spec.data(), new_plain.data()};
        m.len = len;
        ASSERT_NE(m.p, nullptr);
        ASSERT_NE(m.p, new_plain.data());
        uint32_t rounded = (uint32_t(new_plain.size()) + 3) & ~3u;
        EXPECT_EQ(len, rounded + 8 + 16);
        ASSERT_EQ(Query_is_blob_valid(1, m.p, len), 1);
        auto* coll = static_cast<const BLOB_VALUE_COLLECTION*>(m.p);
        EXPECT_EQ(coll->block_size, len);
        const BLOB_VALUE* v0 = Blob_get_value(coll, 0);
        EXPECT_EQ(v0->type_code, SPARSEBITMAP_TC);
        EXPECT_TRUE(v0->flags & BLOB_VALUE_FLAG_TAG);
        EXPECT_EQ(as_bytes(v0->value, v0->length), v_bitmap({{0, 5}, {32, 1}}).bytes);
        const BLOB_VALUE* v1 = Blob_get_value(coll, 1);
        EXPECT_EQ(as_bytes(v1->value, v1->length), Bytes({'b', 'r', 'a', 'n', 'd', ' ', 'n', 'e', 'w'}));
    }
    // No new spec, existing of three values: a one-value spec holding only the tag.
    {
        Merged m{Query_merge_tags(tag_spec.data(), uint32_t(tag_spec.size()), nullptr, 0, &len), 0,
                 tag_spec.data(), nullptr};
        ASSERT_NE(m.p, nullptr);
        EXPECT_EQ(len, 36u + 16u);
        ASSERT_EQ(Query_is_blob_valid(1, m.p, len), 1);
        auto* b = static_cast<const uint8_t*>(m.p);
        EXPECT_EQ(b[4], 1);
        for (int i = 8; i < 24; ++i)
            EXPECT_EQ(b[i], 0xFF);
        uint32_t off0;
        std::memcpy(&off0, b + 24, 4);
        EXPECT_EQ(off0, 28u);
        const BLOB_VALUE* v0 = Blob_get_value(static_cast<const BLOB_VALUE_COLLECTION*>(m.p), 0);
        EXPECT_TRUE(v0->flags & BLOB_VALUE_FLAG_TAG);
        EXPECT_EQ(v0->length, 16u);
    }
    // No new spec, existing of exactly the tag: the existing spec itself.
    EXPECT_EQ(Query_merge_tags(one_tag.data(), uint32_t(one_tag.size()), nullptr, 0, &len), one_tag.data());
    EXPECT_EQ(len, one_tag.size());
}

} // namespace

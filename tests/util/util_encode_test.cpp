// Utility module: base-64 with the caller's pad (including the parameter files' zero pad), hex and URL
// encoders with their buffer limits, the printers' exact output, bit counts, the host tree (worked table
// plus the tree invariants for every size up to 256) and index-query matching from a table of cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "util/util.h"

namespace {

// ---- Base-64 ----------------------------------------------------------------------------------------

TEST(Base64, EncodesWithTheCallersPad) {
    struct Case {
        std::string in;
        char pad;
        int bufsz;
        int result;
        std::string text; // up to the first zero byte
    };
    const Case cases[] = {
        {"abc", '=', 5, 4, "YWJj"},       {"a", '=', 5, 4, "YQ=="},
        {"a", '\0', 5, 4, "YQ"}, // zero pad: no "=", but the count still includes the pad positions
        {"f", '=', 5, 4, "Zg=="},         {"fo", '=', 5, 4, "Zm8="},
        {"foo", '=', 5, 4, "Zm9v"},       {"foob", '=', 9, 8, "Zm9vYg=="},
        {"fooba", '=', 9, 8, "Zm9vYmE="}, {"foobar", '=', 9, 8, "Zm9vYmFy"},
        {"foob", '\0', 9, 8, "Zm9vYg"},   {std::string("\xfb\xff\xbf", 3), '=', 5, 4, "+/+/"},
        {"abc", '=', 4, -1, ""},        // room for the characters but not the terminator
        {"foobar", '=', 8, -1, "Zm9v"}, // the groups already written stay
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in + " bufsz " + std::to_string(c.bufsz));
        std::vector<char> buf(size_t(c.bufsz), 'X');
        EXPECT_EQ(Util_encode_64(c.in.data(), int(c.in.size()), buf.data(), c.bufsz, c.pad), c.result);
        EXPECT_EQ(std::string(buf.data(), strnlen(buf.data(), buf.size())), c.text);
        if (c.result > 0) {
            EXPECT_EQ(buf[size_t(c.result)], '\0');
            for (int i = int(c.text.size()); i < c.result; i++)
                EXPECT_EQ(buf[size_t(i)], '\0'); // zero pad positions
        }
    }
}

TEST(Base64, DecodesGroupsAndChecksRoomPerGroup) {
    struct Case {
        std::string in;
        char pad;
        int bufsz;
        int result;
        std::string out;
    };
    const Case cases[] = {
        {"YQ==", '=', 4, 1, "a"},
        {"YQ==", '=', 3, -1, ""}, // the second pad starts a group of its own that needs 3 bytes
        {"YQ", '=', 3, 1, "a"},
        {"YQ", '=', 2, -1, ""},
        {"YWJj", '=', 3, 3, "abc"},
        {"YW*j", '=', 3, -1, ""},
        {std::string("YQ\0\0", 4), '\0', 4, 1, "a"}, // the parameter files' zero pad
        {std::string("YQ\0\0", 4), '=', 4, -1, ""},  // a zero byte that is not the pad is invalid
        {"YQ==YQ==", '=', 12, 2, "aa"},              // decoding goes on after a pad
        {"Zm9vYmFy", '=', 6, 6, "foobar"},
        {"Zm9vYmE=", '=', 6, 5, "fooba"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in + " bufsz " + std::to_string(c.bufsz));
        std::vector<char> buf(size_t(c.bufsz), 'X');
        const int r = Util_decode_64(c.in.data(), int(c.in.size()), buf.data(), c.bufsz, c.pad);
        EXPECT_EQ(r, c.result);
        if (r > 0)
            EXPECT_EQ(std::string(buf.data(), size_t(r)), c.out);
    }
}

TEST(Base64, InvalidCharacterFailsWithoutATrace) {
    char out[8];
    testing::internal::CaptureStderr(); // traces go to standard error before the trace files exist
    EXPECT_EQ(Util_decode_64("YW*j", 4, out, sizeof(out), '='), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(Util_decode_64("YWJjYWJj", 8, out, 4, '='), -1); // a short buffer is traced
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Tr [uti-d64 0]"), std::string::npos);
}

TEST(Base64, RoundTripsEveryLengthWithBothPads) {
    std::mt19937 rng(3);
    for (char pad : {'=', '\0'}) {
        for (int len = 1; len <= 100; len++) {
            std::vector<unsigned char> data(static_cast<size_t>(len));
            for (auto& b : data)
                b = static_cast<unsigned char>(rng());
            const int groups = (len + 2) / 3;
            std::vector<char> text(size_t(groups * 4 + 1));
            ASSERT_EQ(Util_encode_64(data.data(), len, text.data(), int(text.size()), pad), groups * 4);
            // A padded last group leaves a pad that opens a group of its own, which needs room for 3 more
            // bytes.
            std::vector<unsigned char> back(size_t(groups * 3 + 3));
            ASSERT_EQ(Util_decode_64(text.data(), groups * 4, back.data(), int(back.size()), pad), len)
                << "pad " << int(pad) << " len " << len;
            EXPECT_EQ(std::memcmp(back.data(), data.data(), size_t(len)), 0);
        }
    }
}

// ---- Hex and URL ------------------------------------------------------------------------------------

TEST(Hex, EncodesLowerCaseAndDecodesOnlyLowerCase) {
    const unsigned char in[] = {0x0A, 0xFF};
    char text[5];
    Util_encode_16(in, 2, text, sizeof(text));
    EXPECT_STREQ(text, "0aff");

    unsigned char out[2] = {0x11, 0x22};
    EXPECT_EQ(Util_decode_16(out, 2, "0AFF", 4), FALSE);
    EXPECT_EQ(out[0], 0x11); // nothing written
    EXPECT_EQ(Util_decode_16(out, 2, "0aff", 4), TRUE);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);
    // Characters beyond 2 x data_len must be digits too, but are not decoded.
    unsigned char one[1] = {0};
    EXPECT_EQ(Util_decode_16(one, 1, "7e12", 4), TRUE);
    EXPECT_EQ(one[0], 0x7E);
    EXPECT_EQ(Util_decode_16(one, 1, "7ezz", 4), FALSE);
}

TEST(Hex, PreconditionStopsAnOverflowingEncode) {
    const unsigned char in[] = {1, 2, 3};
    char text[6]; // needs 7
    EXPECT_DEATH(Util_encode_16(in, 3, text, sizeof(text)), "enc16_data_len");
}

TEST(Url, EncodesEscapesAndChecksRoom) {
    struct Case {
        std::string in;
        int in_len;
        int bufsz;
        int result;
        std::string out;
    };
    const Case cases[] = {
        {"a b/c~", 6, 32, 8, "a%20b/c~"},
        {"+", 1, 8, 3, "%2B"},
        {"AZaz09-._~/", 11, 12, 11, "AZaz09-._~/"},
        {"abc", 3, 3, -1, ""},  // no room for the terminator
        {"a b", 3, 5, -1, "a"}, // escape does not fit: 3 + 2 + 1 > 5
        {"a b", 3, 6, 5, "a%20b"},
        {std::string("ab\0cd", 5), 5, 8, 2, "ab"}, // stops at the first zero byte
        {"\xff", 1, 4, 3, "%FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<char> buf(size_t(c.bufsz), 'X');
        EXPECT_EQ(Util_encode_url(c.in.data(), c.in_len, buf.data(), c.bufsz), c.result);
        if (c.result >= 0)
            EXPECT_EQ(std::string(buf.data()), c.out);
        else if (!c.out.empty())
            EXPECT_EQ(std::string(buf.data(), c.out.size()), c.out);
    }
}

// ---- Printers ---------------------------------------------------------------------------------------

std::string read_all(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        s.append(buf, n);
    return s;
}

TEST(Printers, KeyAndBytesHaveTheirExactText) {
    unsigned char key[40] = {};
    const uint32_t app = 0x12345678;
    std::memcpy(key, &app, 4);
    key[4] = 0x02;
    key[5] = 0x01;
    for (uint32_t w = 1; w <= 8; w++)
        std::memcpy(key + 8 + 4 * (w - 1), &w, 4);

    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Util_print_key(f, key), TRUE);
    const std::string line = read_all(f);
    EXPECT_EQ(
        line,
        "12345678-02-01-0000-00000001-00000002-00000003-00000004-00000005-00000006-00000007-00000008\n");
    EXPECT_EQ(line.size(), 92u);
    std::fclose(f);

    f = std::tmpfile();
    const unsigned char bytes[] = {0x0A, 0xFF};
    EXPECT_EQ(Util_print_bytes(f, bytes, 2), TRUE);
    EXPECT_EQ(Util_print_bytes(f, nullptr, 2), TRUE);
    EXPECT_EQ(Util_print_key(f, nullptr), TRUE);
    EXPECT_EQ(read_all(f), "Byte count = 2\n0a ff \nNULL\nNULL\n");
    std::fclose(f);

    EXPECT_EQ(Util_print_bytes(nullptr, bytes, 2), FALSE);

    // Without a stream the key line goes to the trace.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Util_print_key(nullptr, key), TRUE);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(line), std::string::npos);
}

// A write that comes out short is FALSE with the site trace that names the failing count; a stream on
// /dev/full without a buffer makes every write fail at once.
TEST(Printers, ShortWritesAreReportedWithTheirSiteTrace) {
    FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr)
        GTEST_SKIP() << "/dev/full is not available";
    ASSERT_EQ(std::setvbuf(full, nullptr, _IONBF, 0), 0);
    unsigned char key[40] = {};
    const unsigned char bytes[] = {1, 2, 3};
    struct Case {
        const char* what;
        std::function<int()> call;
        int result;
        const char* trace;
    };
    const Case cases[] = {
        {"bytes to a null stream", [&] { return Util_print_bytes(nullptr, bytes, 3); }, FALSE,
         "Tr [uti-fpb0]"},
        {"null bytes", [&] { return Util_print_bytes(full, nullptr, 3); }, FALSE, "Tr [uti-fpb1] -1"},
        {"byte count line", [&] { return Util_print_bytes(full, bytes, 3); }, FALSE, "Tr [uti-fpb2] -1"},
        {"null key", [&] { return Util_print_key(full, nullptr); }, FALSE, "Tr [uti-fpk0] -1"},
        {"key line", [&] { return Util_print_key(full, key); }, FALSE, "Tr [uti-fpk2] -1"},
        {"null key to the trace", [&] { return Util_print_key(nullptr, nullptr); }, TRUE, "NULL\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        const int r = c.call();
        const std::string traces = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result);
        EXPECT_NE(traces.find(c.trace), std::string::npos) << traces;
    }
    std::fclose(full);
}

// ---- Bit counts and timeouts ------------------------------------------------------------------------

TEST(BitCounts, CountAcrossWords) {
    const ULONG w[] = {0xFFFFFFFFu, 0, 0x80000001u};
    EXPECT_EQ(Util_count_ones(w, 3), 34u);
    const ULONGLONG hosts[4] = {0xFFFFFFFFFFFFFFFFull, 1, 0, 0x8000000000000000ull}; // 256-bit host map
    EXPECT_EQ(Util_count_ones_ull(hosts, 4), 66u);
    const unsigned long long map[2] = {0x00000000000000F0ull, 0x0100000000000001ull};
    EXPECT_EQ(Util_count_ones_ull(map, 2), 6u);
    EXPECT_EQ(Util_count_ones_ull(map, 1), 4u); // only length words are counted
}

TEST(Timeouts, SecondsToWholeMinutes) {
    const ULONG cases[][3] = {{0, 10, 0}, {1, 10, 1}, {60, 10, 1}, {61, 10, 2}, {1000, 5, 5}, {600, 10, 10}};
    for (const auto& c : cases)
        EXPECT_EQ(Util_convert_timeout_s_to_m(c[0], c[1]), c[2]) << c[0] << " s, max " << c[1];
}

// ---- Host tree --------------------------------------------------------------------------------------

TEST(HostTree, WorkedTableOfTen) {
    struct Row {
        ULONG index, pred, pred_mask, succ_mask;
        std::vector<ULONG> succ;
    };
    const Row rows[] = {
        {0, 0, 0, 0xF, {1, 2, 4, 8}}, {1, 0, 1, 0, {}}, {2, 0, 2, 0x1, {3}}, {3, 2, 1, 0, {}},
        {4, 0, 4, 0x3, {5, 6}},       {5, 4, 1, 0, {}}, {6, 4, 2, 0x1, {7}}, {7, 6, 1, 0, {}},
        {8, 0, 8, 0x1, {9}},          {9, 8, 1, 0, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        EXPECT_EQ(Util_get_pred_index(r.index, 256), r.pred);
        EXPECT_EQ(Util_get_pred_mask(r.index, 256), r.pred_mask);
        EXPECT_EQ(Util_get_succ_mask(r.index, 10, 256), r.succ_mask);
        ULONG list[UTIL_MAX_SUCC_LIST];
        const ULONG n = Util_get_succ_list(r.index, 10, 256, list);
        EXPECT_EQ(std::vector<ULONG>(list, list + n), r.succ);
    }
    EXPECT_EQ(Util_get_tree_depth(10), 3u);
}

TEST(HostTree, FurtherValues) {
    EXPECT_EQ(Util_get_succ_mask(0, 256, 256), 0xFFu);
    EXPECT_EQ(Util_get_succ_mask(16, 256, 256), 0xFu);
    EXPECT_EQ(Util_get_succ_mask(128, 200, 256), 0x7Fu);
    EXPECT_EQ(Util_get_succ_mask(4, 6, 256), 0x1u);
    EXPECT_EQ(Util_get_succ_mask(0, 1, 256), 0u);
    EXPECT_EQ(Util_get_succ_mask(0, 2, 256), 1u);
    EXPECT_EQ(Util_get_succ_mask(0, 3, 256), 3u);
    EXPECT_EQ(Util_get_tree_depth(1), 0u);
    EXPECT_EQ(Util_get_tree_depth(255), 7u);
    EXPECT_EQ(Util_get_tree_depth(256), 8u);
}

// For every tree size: each index but the root has exactly one parent, it appears in that parent's
// successor list, the successors' predecessor masks OR up to the parent's successor mask (that is how
// a node knows all its successors reported), and no path is longer than the tree depth.
TEST(HostTree, EveryTreeUpTo256IsASpanningTree) {
    for (ULONG n = 1; n <= 256; n++) {
        std::vector<int> parent_seen(n, 0);
        for (ULONG i = 0; i < n; i++) {
            ULONG list[UTIL_MAX_SUCC_LIST];
            const ULONG cnt = Util_get_succ_list(i, n, 256, list);
            ULONG reported = 0;
            for (ULONG k = 0; k < cnt; k++) {
                ASSERT_LT(list[k], n);
                ASSERT_EQ(Util_get_pred_index(list[k], 256), i) << "n " << n << " child " << list[k];
                parent_seen[list[k]]++;
                reported |= Util_get_pred_mask(list[k], 256);
            }
            ASSERT_EQ(reported, Util_get_succ_mask(i, n, 256)) << "n " << n << " index " << i;
            ULONG depth = 0;
            for (ULONG j = i; j != 0; j = Util_get_pred_index(j, 256))
                depth++;
            ASSERT_LE(depth, Util_get_tree_depth(n));
        }
        EXPECT_EQ(parent_seen[0], 0);
        for (ULONG i = 1; i < n; i++)
            ASSERT_EQ(parent_seen[i], 1) << "n " << n << " index " << i;
    }
}

// ---- Index-query matching ---------------------------------------------------------------------------

struct Spec {
    USHORT index;
    USHORT flags;
    ULONG reserved;
    ULONGLONG value[4];
};
static_assert(sizeof(Spec) == 40);

Spec spec(USHORT index, bool set, ULONGLONG v0, ULONGLONG v3 = 0) {
    return Spec{index, USHORT(set ? 1 : 0), 0, {v0, 0, 0, v3}};
}

TEST(IndexQuery, MatchesFromATableOfCases) {
    // Object: index 0 = 100, index 1 = 200 (word 3 = 7), index 2 set to all zeros, others unset (zero).
    Spec obj[8];
    for (USHORT i = 0; i < 8; i++)
        obj[i] = spec(i, false, 0);
    obj[0] = spec(0, true, 100);
    obj[1] = spec(1, true, 200, 7);
    obj[2] = spec(2, true, 0);

    struct Case {
        const char* what;
        std::vector<Spec> qry;
        int all, any;
    };
    const Case cases[] = {
        {"no specs", {}, TRUE, TRUE},
        {"one equal", {spec(0, false, 100)}, TRUE, TRUE}, // the query spec's own flags are not looked at
        {"one differs", {spec(0, true, 101)}, FALSE, FALSE},
        {"differs in the last word", {spec(1, true, 200, 8)}, FALSE, FALSE},
        {"both equal", {spec(0, true, 100), spec(1, true, 200, 7)}, TRUE, TRUE},
        {"first equal, second differs", {spec(0, true, 100), spec(1, true, 200, 6)}, FALSE, TRUE},
        {"first differs, second equal", {spec(0, true, 1), spec(1, true, 200, 7)}, FALSE, TRUE},
        {"set to zero and queried as zero", {spec(2, true, 0)}, TRUE, TRUE},
        {"unset value, both zero", {spec(5, true, 0)}, FALSE, FALSE},
        {"index past the eight values", {spec(9, true, 100)}, FALSE, FALSE},
    };
    const Spec none{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Spec* q = c.qry.empty() ? &none : c.qry.data(); // the query pointer is never null
        EXPECT_EQ(Util_match_index_qry(TRUE, ULONG(c.qry.size()), q, obj), c.all);
        EXPECT_EQ(Util_match_index_qry(FALSE, ULONG(c.qry.size()), q, obj), c.any);
    }
}

TEST(IndexQuery, ObjectSpecOutOfPlaceIsAConsistencyFailure) {
    Spec obj[8];
    for (USHORT i = 0; i < 8; i++)
        obj[i] = spec(i, true, i);
    obj[3].index = 4;
    const Spec q = spec(3, true, 3);
    EXPECT_DEATH(Util_match_index_qry(TRUE, 1, &q, obj), "pobj_index_spec\\[i_obj\\]\\.index == i_obj");
}

} // namespace

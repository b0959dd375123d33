// The history checker on hand-made histories: the values a key may hold after the store settled, a planted
// older value and a lost key caught, and the acknowledged writes counted; reads made while the writes went on
// held to the writes acknowledged before they began.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>

#include "history_check.h"

namespace {

using namespace vesk_history;

constexpr Outcome A = Outcome::acked, F = Outcome::failed, T = Outcome::timed_out;
constexpr int64_t kNever = INT64_MAX; // an attempt whose writer died before it was told anything

struct Case {
    const char* name;
    std::vector<Attempt> attempts; // all of key "k"
    std::optional<std::string> found;
    bool read = true; // false: the key was not read back at all
    const char* want; // "" for no violation, else the kind of the one violation
};

const std::vector<Case> kCases = {
    {"last acknowledged value", {{"k", "v1", 0, 10, A}, {"k", "v2", 20, 30, A}}, "v2", true, ""},
    {"planted older acknowledged value",
     {{"k", "v1", 0, 10, A}, {"k", "v2", 20, 30, A}},
     "v1",
     true,
     "older value"},
    {"missing after an acknowledged write", {{"k", "v1", 0, 10, A}}, std::nullopt, true, "missing"},
    {"never read back", {{"k", "v1", 0, 10, A}}, std::nullopt, false, "missing"},
    {"timed out before the last acknowledged write started, applied late",
     {{"k", "v1", 0, 10, T}, {"k", "v2", 20, 30, A}},
     "v1",
     true,
     "older value"},
    {"failed before the last acknowledged write started",
     {{"k", "v1", 0, 10, F}, {"k", "v2", 20, 30, A}},
     "v1",
     true,
     "older value"},
    {"timed out while the last acknowledged write ran",
     {{"k", "v2", 20, 30, A}, {"k", "v1", 0, 25, T}},
     "v1",
     true,
     ""},
    {"timed out after the last acknowledged write",
     {{"k", "v2", 0, 10, A}, {"k", "v3", 20, 30, T}},
     "v3",
     true,
     ""},
    {"failed after the last acknowledged write, not applied",
     {{"k", "v2", 0, 10, A}, {"k", "v3", 20, 30, F}},
     "v2",
     true,
     ""},
    {"unfinished attempt may stand", {{"k", "v1", 0, kNever, T}, {"k", "v2", 20, 30, A}}, "v1", true, ""},
    {"nothing acknowledged, missing",
     {{"k", "v1", 0, 10, T}, {"k", "v2", 20, 30, F}},
     std::nullopt,
     true,
     ""},
    {"nothing acknowledged, one attempt applied",
     {{"k", "v1", 0, 10, T}, {"k", "v2", 20, 30, F}},
     "v1",
     true,
     ""},
    {"value never written", {{"k", "v1", 0, 10, A}}, "zz", true, "unknown value"},
    // Removals: the value of an attempt that removes the key only names the attempt.
    {"removed by the last acknowledged attempt",
     {{"k", "v1", 0, 10, A}, {"k", "r2", 20, 30, A, true}},
     std::nullopt,
     true,
     ""},
    {"value back after an acknowledged removal",
     {{"k", "v1", 0, 10, A}, {"k", "r2", 20, 30, A, true}},
     "v1",
     true,
     "older value"},
    {"written again after an acknowledged removal",
     {{"k", "r1", 0, 10, A, true}, {"k", "v2", 20, 30, A}},
     "v2",
     true,
     ""},
    {"removal timed out while the last acknowledged write ran, applied last",
     {{"k", "v2", 20, 30, A}, {"k", "r1", 0, 25, T, true}},
     std::nullopt,
     true,
     ""},
    {"removal timed out before the last acknowledged write started",
     {{"k", "r1", 0, 10, T, true}, {"k", "v2", 20, 30, A}},
     std::nullopt,
     true,
     "missing"},
    {"the name of a removal read back as a value",
     {{"k", "v1", 0, 10, A}, {"k", "r2", 20, 30, T, true}},
     "r2",
     true,
     "unknown value"},
    // Two writers' acknowledged writes overlap: either may be applied last.
    {"overlapping acknowledged writes, the earlier-started one last",
     {{"k", "a", 0, 10, A}, {"k", "b", 5, 8, A}},
     "a",
     true,
     ""},
    {"acknowledged before an overlapping pair started",
     {{"k", "old", 0, 3, A}, {"k", "a", 4, 10, A}, {"k", "b", 5, 8, A}},
     "old",
     true,
     "older value"},
};

class HistoryCheck : public testing::TestWithParam<Case> {};

TEST_P(HistoryCheck, FindsExactlyTheViolation) {
    const Case& c = GetParam();
    std::map<std::string, std::optional<std::string>> reads;
    if (c.read)
        reads["k"] = c.found;
    const Report r = check(c.attempts, reads);
    EXPECT_EQ(r.keys, 1u);
    if (std::string(c.want).empty()) {
        EXPECT_TRUE(r.violations.empty()) << describe(r.violations.at(0));
        return;
    }
    ASSERT_EQ(r.violations.size(), 1u);
    EXPECT_EQ(r.violations[0].what, c.want) << describe(r.violations[0]);
    EXPECT_EQ(r.violations[0].key, "k");
}

INSTANTIATE_TEST_SUITE_P(Histories, HistoryCheck, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) {
                             std::string n;
                             for (const char* p = i.param.name; *p; p++)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

// Many keys at once: each is judged on its own attempts, and every acknowledged write is counted.
TEST(HistoryCheckKeys, JudgesEachKeyOnItsOwnAttempts) {
    std::vector<Attempt> h = {{"a", "a1", 0, 10, A}, {"a", "a2", 20, 30, A}, {"b", "b1", 0, 10, A},
                              {"c", "c1", 0, 10, T}, {"d", "d1", 5, 6, A},   {"d", "d2", 40, 50, A}};
    // "b" holds "a"'s value: a value of another key is unknown to "b".
    const Report r = check(h, {{"a", "a2"}, {"b", "a1"}, {"c", std::nullopt}, {"d", "d1"}});
    EXPECT_EQ(r.keys, 4u);
    EXPECT_EQ(r.acked, 5u);
    ASSERT_EQ(r.violations.size(), 2u);
    EXPECT_EQ(r.violations[0].key, "b");
    EXPECT_EQ(r.violations[0].what, "unknown value");
    EXPECT_EQ(r.violations[1].key, "d");
    EXPECT_EQ(r.violations[1].what, "older value");
    EXPECT_EQ(r.violations[1].expected, "d2");
}

// Reads during the run: key "k", the read from 100 to 110 unless the case says otherwise.
struct ReadCase {
    const char* name;
    std::vector<Attempt> attempts;
    std::optional<std::string> found;
    const char* want;
    int64_t from = 100, to = 110;
};

const std::vector<ReadCase> kReadCases = {
    {"the last write acknowledged before the read",
     {{"k", "v1", 0, 10, A}, {"k", "v2", 20, 30, A}},
     "v2",
     ""},
    {"an older value after a later acknowledged write",
     {{"k", "v1", 0, 10, A}, {"k", "v2", 20, 30, A}},
     "v1",
     "older value"},
    // The write was not acknowledged when the read began: the read may come before it.
    {"a write acknowledged while the read ran", {{"k", "v1", 0, 10, A}, {"k", "v2", 20, 105, A}}, "v1", ""},
    {"a write acknowledged after the read", {{"k", "v1", 0, 10, A}, {"k", "v2", 20, 200, A}}, "v2", ""},
    // A value first written after the read ended cannot have been read.
    {"a value written only after the read",
     {{"k", "v1", 0, 10, A}, {"k", "v2", 120, 130, A}},
     "v2",
     "unknown value"},
    {"a write begun while the read ran", {{"k", "v1", 0, 10, A}, {"k", "v2", 105, 130, T}}, "v2", ""},
    {"missing after an acknowledged write", {{"k", "v1", 0, 10, A}}, std::nullopt, "missing"},
    {"missing before anything was acknowledged", {{"k", "v1", 0, 150, A}}, std::nullopt, ""},
    {"a timed-out write applied late, before the read",
     {{"k", "v1", 0, 50, T}, {"k", "v2", 20, 30, A}},
     "v1",
     ""},
};

class HistoryCheckReads : public testing::TestWithParam<ReadCase> {};

TEST_P(HistoryCheckReads, FindsExactlyTheStaleRead) {
    const ReadCase& c = GetParam();
    const Report r = check_reads(c.attempts, {{"k", c.found, c.from, c.to}});
    EXPECT_EQ(r.keys, 1u);
    if (std::string(c.want).empty()) {
        EXPECT_TRUE(r.violations.empty()) << describe(r.violations.at(0));
        return;
    }
    ASSERT_EQ(r.violations.size(), 1u);
    EXPECT_EQ(r.violations[0].what, c.want) << describe(r.violations[0]);
    EXPECT_EQ(r.violations[0].read_at, c.from);
}

INSTANTIATE_TEST_SUITE_P(Reads, HistoryCheckReads, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<ReadCase>& i) {
                             std::string n;
                             for (const char* p = i.param.name; *p; p++)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

} // namespace

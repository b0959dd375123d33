// Widgets on their own: filters, the three kinds of evaluation over small sets of state objects, merges of
// partial results, the stored history, and documents of the wrong shape (which come from objects clients can
// write) failing their step with a code instead of ending the process.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "common/sys_util_lock.h"
#include "service/widget.h"

namespace {

struct Runtime : ::testing::Environment {
    void SetUp() override {
        Sys_util_core_init();
        Widget_init();
    }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Runtime);

// A held document, given back to the pool at the end of its scope.
struct Doc {
    WID_DESCR* d = nullptr;
    ULONG len = 0;
    Doc() = default;
    explicit Doc(const std::string& text) {
        d = jwid_loadb(text.data(), text.size(), 0, nullptr);
        EXPECT_NE(d, nullptr) << text;
        len = d != nullptr ? WID_JSON_TYPE : 0;
    }
    Doc(const Doc&) = delete;
    ~Doc() {
        if (d != nullptr)
            jwid_decref(d);
    }
    json_t* j() const { return d->jsonp; }
    std::string text() const {
        char* s = json_dumps(d->jsonp, JSON_SORT_KEYS | JSON_COMPACT);
        std::string r = s;
        free(s);
        return r;
    }
};

std::string state_obj(const std::string& json) {
    return std::string(WID_STATEOBJ_PREFIX_SZ, '\x01') + json;
}

// Evaluates the definition over the objects into result; the first failing code, or 1.
int eval_all(const Doc& spec, const std::vector<std::string>& objs, Doc* result) {
    for (const std::string& o : objs) {
        std::string data = state_obj(o);
        int rc = Widget_eval(&result->d, &result->len, data.data(), ULONG(data.size()), spec.d, spec.len);
        if (rc != 1)
            return rc;
    }
    return 1;
}

// group -> (value, count) of an aggregation result.
std::map<std::string, std::pair<double, long long>> groups_of(const Doc& r) {
    std::map<std::string, std::pair<double, long long>> out;
    json_t* data = json_object_get(r.j(), "data");
    json_t* values = json_object_get(json_array_get(data, 0), "values");
    json_t* counts = json_object_get(r.j(), "counts");
    EXPECT_EQ(json_array_size(values), json_array_size(counts));
    for (size_t i = 0; i < json_array_size(values); ++i) {
        json_t* v = json_array_get(values, i);
        std::string g = json_string_value(json_object_get(v, "group"));
        json_t* c = json_object_get(json_array_get(counts, i), g.c_str());
        out[g] = {json_real_value(json_object_get(v, "value")), json_integer_value(c)};
    }
    return out;
}

std::string agg_spec(const std::string& op, const std::string& extra = "") {
    return R"({"name":"w","aggregationOperator":")" + op +
           R"(","stateField":"t","groupByField":"g","chartType":"bar")" + extra + "}";
}

std::string clause(const std::string& prop, const std::string& cmp, const std::string& bop,
                   const std::string& type, const std::string& value) {
    return R"({"property":")" + prop + R"(","comparisonOperator":")" + cmp + R"(","booleanOperator":")" +
           bop + R"(","type":")" + type + R"(","value":")" + value + R"("})";
}

std::string where_of(const std::vector<std::string>& clauses) {
    std::string s = R"(,"where":[{"booleanOperator":"","clause":[)";
    for (size_t i = 0; i < clauses.size(); ++i)
        s += (i ? "," : "") + clauses[i];
    return s + "]}]";
}

class WidgetTest : public ::testing::Test {
protected:
    ULONG held_before = 0;
    void SetUp() override { held_before = Widget_descr_held(); }
    void TearDown() override {
        EXPECT_EQ(Widget_descr_held(), held_before) << "a document was not given back";
    }
};

// ---- filters --------------------------------------------------------------------------------------------

TEST_F(WidgetTest, FiltersMatchAsTheirClausesSay) {
    struct Case {
        const char* what;
        std::string where; // members after the definition's fixed ones
        std::string state;
        int rc;
        int matches;
    };
    const std::string a = clause("a", "=", "", "string", "x");
    const Case cases[] = {
        {"no where", "", R"({"a":"y"})", 1, 1},
        {"null where", R"(,"where":null)", R"({"a":"y"})", 1, 1},
        {"empty where", R"(,"where":[])", R"({"a":"y"})", 1, 1},
        {"where not an array", R"(,"where":{})", R"({})", -1, 0},
        {"text equal", where_of({a}), R"({"a":"x"})", 1, 1},
        {"text not equal", where_of({clause("a", "!=", "", "string", "x")}), R"({"a":"x"})", 1, 0},
        {"text contains", where_of({clause("a", "%", "", "string", "ell")}), R"({"a":"hello"})", 1, 1},
        {"text against a number member", where_of({a}), R"({"a":5})", 1, 0},
        {"number >= 10 on 10", where_of({clause("n", ">=", "", "number", "10")}), R"({"n":10})", 1, 1},
        {"number >= 10 on 10.5", where_of({clause("n", ">=", "", "number", "10")}), R"({"n":10.5})", 1, 1},
        {"number >= 10 on 9.99", where_of({clause("n", ">=", "", "number", "10")}), R"({"n":9.99})", 1, 0},
        {"=> is no operator", where_of({clause("n", "=>", "", "number", "10")}), R"({"n":10})", 1, 0},
        {"number not parsed", where_of({clause("n", "=", "", "number", "ten")}), R"({"n":10})", -12, 0},
        {"boolean yes", where_of({clause("b", "=", "", "boolean", "yes")}), R"({"b":true})", -15, 0},
        {"boolean 1", where_of({clause("b", "=", "", "boolean", "1")}), R"({"b":true})", 1, 1},
        {"unknown type", where_of({clause("b", "=", "", "date", "1")}), R"({"b":true})", -9, 0},
        {"a Or b And c, left to right",
         where_of({clause("a", "=", "", "string", "1"), clause("b", "=", "Or", "string", "1"),
                   clause("c", "=", "And", "string", "1")}),
         R"({"a":"1","b":"0","c":"0"})", 1, 0},
        {"a Or b And c, c true",
         where_of({clause("a", "=", "", "string", "1"), clause("b", "=", "Or", "string", "1"),
                   clause("c", "=", "And", "string", "1")}),
         R"({"a":"1","b":"0","c":"1"})", 1, 1},
        {"a missing member is passed over",
         where_of({clause("a", "=", "", "string", "1"), clause("zz", "=", "And", "string", "1")}),
         R"({"a":"1"})", 1, 1},
        {"only missing members: not selected", where_of({clause("zz", "=", "", "string", "1")}),
         R"({"a":"1"})", 1, 0},
        {"first clause with an operator", where_of({clause("a", "=", "And", "string", "x")}), R"({"a":"x"})",
         -17, 0},
        {"later clause without And/Or", where_of({a, clause("a", "=", "and", "string", "x")}), R"({"a":"x"})",
         -18, 0},
        {"empty clause list", R"(,"where":[{"booleanOperator":"","clause":[]}])", R"({})", -4, 0},
        {"group without operator", R"(,"where":[{"clause":[]}])", R"({})", -2, 0},
        {"second group Or",
         R"(,"where":[{"booleanOperator":"","clause":[)" + a + R"(]},{"booleanOperator":"Or","clause":[)" +
             clause("b", "=", "", "string", "1") + "]}]",
         R"({"a":"no","b":"1"})", 1, 1},
        {"first group with an operator", R"(,"where":[{"booleanOperator":"Or","clause":[)" + a + "]}]",
         R"({"a":"x"})", -19, 0},
    };
    for (const Case& c : cases) {
        Doc spec(agg_spec("sum", c.where));
        Doc state(c.state);
        int m = -99;
        int rc = Widget_eval_where(spec.j(), state.j(), &m);
        EXPECT_EQ(rc, c.rc) << c.what;
        if (rc == 1) {
            EXPECT_EQ(m, c.matches) << c.what;
        }
    }
}

// ---- aggregation
// --------------------------------------------------------------------------------------------

TEST_F(WidgetTest, AggregatesEachOperatorByGroup) {
    const std::vector<std::string> objs = {R"({"g":"a","t":2})", R"({"g":"a","t":4})",
                                           R"({"g":"a","t":9})", R"({"g":"b","t":-1.5})",
                                           R"({"g":7,"t":3})",   R"({"t":10})"};
    struct Case {
        const char* op;
        double a, b, all;
    };
    const Case cases[] = {{"max", 9, -1.5, 10},
                          {"min", 2, -1.5, 3},
                          {"average", 5, -1.5, 6.5},
                          {"count", 3, 1, 2},
                          {"sum", 15, -1.5, 13}};
    for (const Case& c : cases) {
        Doc spec(agg_spec(c.op));
        Doc r;
        ASSERT_EQ(eval_all(spec, objs, &r), 1) << c.op;
        auto g = groups_of(r);
        ASSERT_EQ(g.size(), 3u) << c.op;
        EXPECT_DOUBLE_EQ(g["a"].first, c.a) << c.op;
        EXPECT_EQ(g["a"].second, 3) << c.op;
        EXPECT_DOUBLE_EQ(g["b"].first, c.b) << c.op;
        EXPECT_DOUBLE_EQ(g["all"].first, c.all) << c.op; // a number group member and no member: "all"
        EXPECT_EQ(g["all"].second, 2) << c.op;
        EXPECT_STREQ(json_string_value(json_object_get(r.j(), "aggregationOperator")), c.op);
    }
}

TEST_F(WidgetTest, CountWithoutTheFieldKeepsTheValueAndCountsTheObject) {
    Doc spec(agg_spec("count"));
    Doc r;
    ASSERT_EQ(eval_all(spec, {R"({"g":"a","t":1})", R"({"g":"a"})", R"({"g":"a","t":"text"})"}, &r), 1);
    auto g = groups_of(r);
    EXPECT_DOUBLE_EQ(g["a"].first, 2.0);
    EXPECT_EQ(g["a"].second, 3);
}

TEST_F(WidgetTest, AnObjectThatDoesNotMatchStartsAnEmptyResult) {
    Doc spec(agg_spec("sum", where_of({clause("g", "=", "", "string", "zz")})));
    Doc r;
    ASSERT_EQ(eval_all(spec, {R"({"g":"a","t":1})"}, &r), 1);
    EXPECT_TRUE(groups_of(r).empty());
    ASSERT_EQ(eval_all(spec, {R"({"g":"zz","t":4})"}, &r), 1);
    EXPECT_DOUBLE_EQ(groups_of(r)["zz"].first, 4.0);
}

TEST_F(WidgetTest, BadSpecificationsAndStatesFailTheEvaluation) {
    struct Case {
        const char* what;
        std::string spec;
        std::string data; // raw object data, prefix included
        int rc;
    };
    const std::string ok = state_obj(R"({"g":"a","t":1})");
    const Case cases[] = {
        {"operator in other case", agg_spec("Max"), ok, -5},
        {"no operator", R"({"name":"w","stateField":"t","chartType":"bar"})", ok, -4},
        {"no state field", R"({"name":"w","aggregationOperator":"sum","chartType":"bar"})", ok, -6},
        {"group field a number",
         R"({"name":"w","aggregationOperator":"sum","stateField":"t","groupByField":1,)"
         R"("chartType":"bar"})",
         ok, -7},
        {"no chart type", R"({"name":"w","aggregationOperator":"sum","stateField":"t"})", ok, -8},
        {"no name", R"({"aggregationOperator":"sum"})", ok, -3},
        {"state not JSON", agg_spec("sum"), state_obj("{nope"), -9},
        {"state field text", agg_spec("sum"), state_obj(R"({"t":"1"})"), -10},
        {"prefix only", agg_spec("sum"), std::string(WID_STATEOBJ_PREFIX_SZ, '\0'), -2},
        {"filter failure", agg_spec("sum", R"(,"where":5)"), ok, -701},
        {"query: prefix only", R"({"propertyNames":[]})", std::string(3, '\0'), -400},
        {"query: names not an array", R"({"propertyNames":5})", ok, -402},
        {"query: no Id", R"({"propertyNames":["t"]})", ok, -403},
        {"query: object member", R"({"propertyNames":["t"]})", state_obj(R"({"Id":"i","t":{}})"), -422},
        {"statistics: empty", R"({"name":"__orvellan_system_statistics"})", "", -601},
        {"statistics: integer average size", R"({"name":"__orvellan_system_statistics"})",
         R"({"averageSize":1,"averageMessageSize":1.0,"messagesPerSecond":1.0,"totalInstances":1,)"
         R"("totalActiveInstances":1,"totalMessages":1})",
         -602},
    };
    for (const Case& c : cases) {
        Doc spec(c.spec);
        Doc r;
        int rc = Widget_eval(&r.d, &r.len, c.data.data(), ULONG(c.data.size()), spec.d, spec.len);
        EXPECT_EQ(rc, c.rc) << c.what;
    }
    Doc r;
    const std::string data = ok;
    EXPECT_EQ(Widget_eval(&r.d, &r.len, data.data(), ULONG(data.size()), nullptr, 0), -1);
}

// A running result of the wrong shape (it may have come from a stored partial result) fails the step.
TEST_F(WidgetTest, AMalformedRunningResultFailsTheStep) {
    struct Case {
        const char* what;
        std::string running;
        int rc;
    };
    const Case cases[] = {
        {"data not an array", R"({"data":{},"counts":[]})", -802},
        {"two points", R"({"data":[{"values":[]},{"values":[]}],"counts":[]})", -812},
        {"values not an array", R"({"data":[{"values":1}],"counts":[]})", -804},
        {"counts not an array", R"({"data":[{"values":[]}]})", -805},
        {"counts shorter", R"({"data":[{"values":[{"group":"x","value":1.0}]}],"counts":[]})", -813},
        {"value an integer", R"({"data":[{"values":[{"group":"a","value":1}]}],"counts":[{"a":1}]})", -806},
        {"count missing", R"({"data":[{"values":[{"group":"a","value":1.0}]}],"counts":[{"b":1}]})", -808},
        {"group a number", R"({"data":[{"values":[{"group":1,"value":1.0}]}],"counts":[{"a":1}]})", -814},
    };
    for (const Case& c : cases) {
        Doc spec(agg_spec("sum"));
        Doc r(c.running);
        const std::string data = state_obj(R"({"g":"a","t":1})");
        EXPECT_EQ(Widget_eval(&r.d, &r.len, data.data(), ULONG(data.size()), spec.d, spec.len), c.rc)
            << c.what;
    }
}

// ---- merges
// -------------------------------------------------------------------------------------------------

TEST_F(WidgetTest, MergedAggregationsEqualOneEvaluationOfAllObjects) {
    const std::vector<std::string> objs = {R"({"g":"a","t":2})", R"({"g":"b","t":4})",  R"({"g":"a","t":9})",
                                           R"({"g":"c","t":1})", R"({"g":"a","t":-3})", R"({"g":"b","t":8})"};
    for (const char* op : {"max", "min", "average", "count", "sum"}) {
        Doc spec(agg_spec(op));
        Doc whole, left, right;
        ASSERT_EQ(eval_all(spec, objs, &whole), 1);
        ASSERT_EQ(eval_all(spec, {objs.begin(), objs.begin() + 2}, &left), 1);
        ASSERT_EQ(eval_all(spec, {objs.begin() + 2, objs.end()}, &right), 1);
        ASSERT_EQ(Widget_merge(&left.d, &left.len, right.d, right.len), 1) << op;
        auto w = groups_of(whole), m = groups_of(left);
        ASSERT_EQ(w.size(), m.size()) << op;
        for (auto& [g, vc] : w) {
            EXPECT_NEAR(m[g].first, vc.first, 1e-9) << op << " " << g;
            EXPECT_EQ(m[g].second, vc.second) << op << " " << g;
        }
    }
}

TEST_F(WidgetTest, AverageMergeWeighsByCount) {
    Doc a(
        R"({"aggregationOperator":"average","data":[{"values":[{"group":"g","value":5.0}]}],"counts":[{"g":3}]})");
    Doc b(
        R"({"aggregationOperator":"average","data":[{"values":[{"group":"g","value":1.0}]}],"counts":[{"g":1}]})");
    ASSERT_EQ(Widget_merge(&a.d, &a.len, b.d, b.len), 1);
    auto g = groups_of(a);
    EXPECT_DOUBLE_EQ(g["g"].first, 4.0);
    EXPECT_EQ(g["g"].second, 4);
    // An empty second result changes nothing.
    EXPECT_EQ(Widget_merge(&a.d, &a.len, nullptr, 0), 1);
}

TEST_F(WidgetTest, MalformedPartialResultsFailTheMerge) {
    const std::string good =
        R"({"aggregationOperator":"sum","data":[{"values":[{"group":"g","value":1.0}]}],"counts":[{"g":1}]})";
    struct Case {
        const char* what;
        std::string a, b;
        int rc;
    };
    const Case cases[] = {
        {"first with two points",
         R"({"aggregationOperator":"sum","data":[{"values":[]},{"values":[]}],"counts":[]})", good, -27},
        {"second with two points", good, R"({"data":[{"values":[]},{"values":[]}],"counts":[]})", -28},
        {"second with no point", good, R"({"data":[],"counts":[]})", -28},
        {"first operator unknown", R"({"aggregationOperator":"mean","data":[{"values":[]}],"counts":[]})",
         good, -9},
        {"values element with three members", good,
         R"({"data":[{"values":[{"group":"g","value":1.0,"x":1}]}],"counts":[{"g":1}]})", -29},
        {"values element not an object", good, R"({"data":[{"values":[5]}],"counts":[{"g":1}]})", -29},
        {"value an integer", good, R"({"data":[{"values":[{"group":"g","value":1}]}],"counts":[{"g":1}]})",
         -13},
        {"count not named by the group", good,
         R"({"data":[{"values":[{"group":"g","value":1.0}]}],"counts":[{"h":1}]})", -15},
        {"counts longer", good, R"({"data":[{"values":[]}],"counts":[{"g":1}]})", -10},
        {"query: first has no items", R"({"resultKeyType":"id","propertyNames":[]})",
         R"({"resultKeyType":"id","propertyNames":[],"items":[]})", -1403},
        {"query: row properties not an array", R"({"resultKeyType":"id","propertyNames":[],"items":[]})",
         R"({"resultKeyType":"id","propertyNames":[],"rowNumber":1,"items":[{"id":"x","properties":3}]})",
         -1408},
        {"statistics: deploymentName a number", good, R"({"deploymentName":3})", -1111},
        {"statistics: second lacks counts", good, R"({"deploymentName":"Default"})", -1102},
    };
    for (const Case& c : cases) {
        Doc a(c.a), b(c.b);
        EXPECT_EQ(Widget_merge(&a.d, &a.len, b.d, b.len), c.rc) << c.what;
    }
}

// ---- query
// --------------------------------------------------------------------------------------------------

TEST_F(WidgetTest, QueryKeepsTheRowLimitAndCountsEveryMatch) {
    Doc spec(R"({"queryName":"q","modelName":"m","resultsType":"t","continuous":true,"iconShape":"s",)"
             R"("iconColor":"c","propertyNames":["t","missing"],"rowLimit":2})");
    Doc r;
    std::vector<std::string> objs;
    for (int i = 0; i < 5; ++i)
        objs.push_back(R"({"Id":"i)" + std::to_string(i) + R"(","t":)" + std::to_string(i) + "}");
    ASSERT_EQ(eval_all(spec, objs, &r), 1);
    EXPECT_EQ(json_integer_value(json_object_get(r.j(), "rowNumber")), 2);
    EXPECT_EQ(json_integer_value(json_object_get(r.j(), "rowTotal")), 5);
    EXPECT_EQ(json_integer_value(json_object_get(r.j(), "rowLimit")), 2);
    EXPECT_STREQ(json_string_value(json_object_get(r.j(), "modelName")), "m");
    EXPECT_TRUE(json_is_true(json_object_get(r.j(), "continuous")));
    json_t* items = json_object_get(r.j(), "items");
    ASSERT_EQ(json_array_size(items), 2u);
    json_t* props = json_object_get(json_array_get(items, 1), "properties");
    EXPECT_EQ(json_integer_value(json_array_get(props, 0)), 1);
    EXPECT_STREQ(json_string_value(json_array_get(props, 1)), "not found");
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(items, 0), "id")), "i0");
}

TEST_F(WidgetTest, QueryMergeStopsAtTheDefaultLimit) {
    auto result = [](int rows) {
        std::string s = R"({"resultKeyType":"id","propertyNames":["v"],"rowNumber":)" + std::to_string(rows) +
                        R"(,"rowTotal":)" + std::to_string(rows) + R"(,"items":[)";
        for (int i = 0; i < rows; ++i)
            s += std::string(i ? "," : "") + R"({"id":"x","properties":[)" + std::to_string(i) + "]}";
        return s + "]}";
    };
    Doc a(result(80000)), b(result(50000));
    ASSERT_EQ(Widget_merge(&a.d, &a.len, b.d, b.len), 1);
    EXPECT_EQ(json_integer_value(json_object_get(a.j(), "rowNumber")), 100000);
    EXPECT_EQ(json_integer_value(json_object_get(a.j(), "rowTotal")), 130000);
    EXPECT_EQ(json_array_size(json_object_get(a.j(), "items")), 100000u);
}

// ---- statistics
// ---------------------------------------------------------------------------------------------

std::string twin_stats(int total, int active, int msgs, double avg_msg, double mps) {
    return R"({"averageSize":1048576.0,"averageMessageSize":)" + std::to_string(avg_msg) +
           R"(,"messagesPerSecond":)" + std::to_string(mps) + R"(,"totalInstances":)" +
           std::to_string(total) + R"(,"totalActiveInstances":)" + std::to_string(active) +
           R"(,"totalMessages":)" + std::to_string(msgs) + "}";
}

TEST_F(WidgetTest, StatisticsOfTwoModelsMerge) {
    Doc spec(R"({"name":"__orvellan_system_statistics"})");
    Doc a, b;
    std::string sa = twin_stats(10, 4, 30, 100.0, 3.0), sb = twin_stats(5, 1, 10, 200.0, 7.0);
    ASSERT_EQ(Widget_eval(&a.d, &a.len, sa.data(), ULONG(sa.size()), spec.d, spec.len), 1);
    ASSERT_EQ(Widget_eval(&b.d, &b.len, sb.data(), ULONG(sb.size()), spec.d, spec.len), 1);
    ASSERT_EQ(Widget_merge(&a.d, &a.len, b.d, b.len), 1);
    WID_SYS_STATS r{};
    ASSERT_EQ(Widget_sys_extract(a.j(), &r), 1);
    EXPECT_EQ(r.numDigitalTwins, 2u);
    EXPECT_EQ(r.totalInstances, 15u);
    EXPECT_EQ(r.activeInstances, 5u);
    EXPECT_EQ(r.activeMessages, 40u);
    EXPECT_DOUBLE_EQ(r.memoryInUseMb, 15.0);
    EXPECT_DOUBLE_EQ(r.averageMessageSize, (100.0 * 30 + 200.0 * 10) / 40);
    EXPECT_DOUBLE_EQ(r.messagesPerSecond, (3.0 * 30 + 7.0 * 10) / 40);
    EXPECT_STREQ(json_string_value(json_object_get(a.j(), "deploymentName")), "Default");
}

TEST_F(WidgetTest, StatisticsMergeOfSimulationStatuses) {
    struct Case {
        ULONG a, b, merged;
    };
    const Case cases[] = {{1, 3, 3}, {3, 1, 3}, {0, 2, 2}, {2, 0, 2}, {1, 2, 1}, {0, 0, 0}};
    for (const Case& c : cases) {
        Widget_set_sim_status(c.a);
        WID_DESCR* pa = nullptr;
        ASSERT_EQ(Widget_sys_gen_default_stats(&pa), 1);
        Widget_set_sim_status(c.b);
        WID_DESCR* pb = nullptr;
        ASSERT_EQ(Widget_sys_gen_default_stats(&pb), 1);
        ULONG la = WID_JSON_TYPE;
        ASSERT_EQ(Widget_merge(&pa, &la, pb, WID_JSON_TYPE), 1);
        WID_SYS_STATS r{};
        ASSERT_EQ(Widget_sys_extract(pa->jsonp, &r), 1);
        EXPECT_EQ(r.simstat, c.merged) << c.a << " " << c.b;
        EXPECT_EQ(r.averageMessageSize, 0.0);
        EXPECT_EQ(r.numDigitalTwins, 2u);
        jwid_decref(pa);
        jwid_decref(pb);
    }
    Widget_set_sim_status(0);
}

// ---- history
// ------------------------------------------------------------------------------------------------

std::string history(int points, int first_ts) {
    std::string s = R"({"name":"w","aggregationOperator":"sum","data":[)";
    for (int i = 0; i < points; ++i)
        s += std::string(i ? "," : "") + R"({"timestamp":)" + std::to_string(first_ts + i) +
             R"(,"values":[]})";
    return s + R"(],"counts":[]})";
}

int add(const std::string& stored, const std::string& fresh, std::string* out) {
    char* block = static_cast<char*>(Sys_malloc(stored.size(), WID_ORIGIN_HISTORY));
    memcpy(block, stored.data(), stored.size());
    ULONG len = ULONG(stored.size());
    int rc = Widget_add_result(&block, &len, fresh.data(), ULONG(fresh.size()));
    out->assign(block, len);
    Sys_free(block);
    return rc;
}

std::vector<long long> timestamps(const std::string& text) {
    json_t* d = json_loadb(text.data(), text.size(), 0, nullptr);
    std::vector<long long> ts;
    json_t* data = json_object_get(d, "data");
    for (size_t i = 0; i < json_array_size(data); ++i)
        ts.push_back(json_integer_value(json_object_get(json_array_get(data, i), "timestamp")));
    json_decref(d);
    return ts;
}

TEST_F(WidgetTest, HistoryRollsAtFivePoints) {
    std::string out;
    ASSERT_EQ(add(history(1, 10), history(1, 100), &out), 1);
    EXPECT_EQ(timestamps(out), (std::vector<long long>{10, 100}));
    ASSERT_EQ(add(history(5, 10), history(1, 100), &out), 1);
    EXPECT_EQ(timestamps(out), (std::vector<long long>{11, 12, 13, 14, 100}));
    // Only "data" changes.
    std::string stored = history(2, 1);
    stored.replace(stored.find(R"("name":"w")"), 10, R"("name":"v")");
    ASSERT_EQ(add(stored, history(1, 5), &out), 1);
    EXPECT_NE(out.find(R"("name": "v")"), std::string::npos) << out;
}

TEST_F(WidgetTest, MalformedHistoriesFailAndLeaveTheBlock) {
    struct Case {
        const char* what;
        std::string stored, fresh;
        int rc;
    };
    const Case cases[] = {
        {"stored not JSON", "{x", history(1, 1), -1},
        {"new not JSON", history(1, 1), "[", -2},
        {"stored data not an array", R"({"data":3})", history(1, 1), -3},
        {"stored data empty", history(0, 1), history(1, 1), -12},
        {"stored with six points", history(6, 1), history(1, 1), -12},
        {"new data missing", history(1, 1), R"({"name":"w"})", -5},
        {"new with two points", history(1, 1), history(2, 1), -13},
        {"new with no point", history(1, 1), history(0, 1), -13},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(add(c.stored, c.fresh, &out), c.rc) << c.what;
        EXPECT_EQ(out, c.stored) << c.what;
    }
}

TEST_F(WidgetTest, DescriptorsComeBackToThePool) {
    for (int i = 0; i < 3; ++i) {
        std::vector<WID_DESCR*> held;
        for (int k = 0; k < 20001; ++k)
            held.push_back(jwid_object());
        EXPECT_EQ(Widget_descr_held(), held_before + 20001);
        for (WID_DESCR* d : held) {
            EXPECT_EQ(d->ref_count, 1u);
            jwid_decref(d);
        }
    }
}

} // namespace

// Widgets across daemons: three daemons in test hosts of their own form their store; a client
// (widget_client, the public interface of libvesk_svccli only) stores 50,000 JSON state objects of a model
// application and deploys aggregation, query and system statistics widgets. The results the daemons store
// equal what this test computes over the same objects; an aggregation's history rolls at five points; the
// exports are written; a malformed stored history or specification fails its run (traced) and no daemon
// restarts. With one host killed the two others keep evaluating every widget, with the same results. A
// specification sent as parameter bytes behind the request (60,000 bytes, many peer frames) reaches every
// host's evaluation whole: every object succeeds and the sum is exact, also for invocations run again while
// the survivors of a killed host balance their partitions.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cmath>
#include <fstream>
#include <map>

#include "../server/veskd_test_util.h"
#include "widget_model.h"

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;

constexpr int kObjects = 50000;
const char* const kModel = "cars";
const char* const kWidgets = "__orvellan_widgets";
const char* const kData = "__orvellan_widget_data";

struct Json {
    json_t* v = nullptr;
    explicit Json(const std::string& s) : v(json_loadb(s.data(), s.size(), 0, nullptr)) {}
    Json(const Json&) = delete;
    ~Json() { json_decref(v); }
};

// group -> (value, count)
using Groups = std::map<std::string, std::pair<double, long long>>;

struct Agg {
    const char* name;
    const char* op;
    const char* field;
    bool grouped;
    const char* where; // JSON text of "where", or null
    int (*match)(int k);
    double (*x)(int k);
};

double temp_x(int k) {
    return widget_model::temperature(k);
}
double speed_x(int k) {
    return widget_model::speed(k);
}

const std::string kSpeedAtLeast3 =
    R"([{"booleanOperator":"","clause":[{"property":"Speed","comparisonOperator":">=",)"
    R"("booleanOperator":"","type":"number","value":"3"}]}])";
const std::string kHot = R"([{"booleanOperator":"","clause":[{"property":"Hot","comparisonOperator":"=",)"
                         R"("booleanOperator":"","type":"boolean","value":"true"}]}])";
const std::string kNotHot = R"([{"booleanOperator":"","clause":[{"property":"Hot","comparisonOperator":"=",)"
                            R"("booleanOperator":"","type":"boolean","value":"False"}]}])";

const Agg kAggs[] = {
    {"temp_avg", "average", "Temperature", true, kSpeedAtLeast3.c_str(),
     [](int k) { return int(widget_model::speed(k) >= 3); }, temp_x},
    {"temp_max", "max", "Temperature", true, nullptr, [](int) { return 1; }, temp_x},
    {"temp_min", "min", "Temperature", true, kNotHot.c_str(),
     [](int k) { return int(!widget_model::hot(k)); }, temp_x},
    {"hot_count", "count", "Temperature", true, kHot.c_str(), [](int k) { return int(widget_model::hot(k)); },
     temp_x},
    {"speed_sum", "sum", "Speed", false, nullptr, [](int) { return 1; }, speed_x},
};

std::string agg_spec(const Agg& a, const std::string& extra = "") {
    std::string s = std::string(R"({"name":")") + a.name + R"(","modelName":"cars","aggregationOperator":")" +
                    a.op + R"(","stateField":")" + a.field + R"(","chartType":"bar")";
    if (a.grouped)
        s += R"(,"groupByField":"Region")";
    if (a.where != nullptr)
        s += std::string(R"(,"where":)") + a.where;
    return s + extra + "}";
}

Groups expected(const Agg& a) {
    Groups g;
    std::map<std::string, double> sum;
    for (int k = 0; k < kObjects; ++k) {
        if (!a.match(k))
            continue;
        const std::string grp = a.grouped ? "r" + std::to_string(widget_model::region(k)) : "all";
        const double x = std::string(a.op) == "count" ? 1.0 : a.x(k);
        auto it = g.find(grp);
        if (it == g.end()) {
            g[grp] = {x, 1};
            sum[grp] = x;
            continue;
        }
        auto& [v, n] = it->second;
        if (std::string(a.op) == "max")
            v = std::max(v, x);
        else if (std::string(a.op) == "min")
            v = std::min(v, x);
        else
            v += x;
        sum[grp] += x;
        ++n;
    }
    if (std::string(a.op) == "average")
        for (auto& [grp, vn] : g)
            vn.first = sum[grp] / double(vn.second);
    return g;
}

// The newest data point of an aggregation document, with the counts. A history keeps the counts of its first
// result, whose groups may come in another order than the newest point's: each group's count is found by its
// name.
Groups groups_of(json_t* doc, size_t* npoints, long long* newest_ts) {
    Groups g;
    json_t* data = json_object_get(doc, "data");
    *npoints = json_array_size(data);
    json_t* last = json_array_get(data, *npoints == 0 ? 0 : *npoints - 1);
    *newest_ts = json_integer_value(json_object_get(last, "timestamp"));
    json_t* values = json_object_get(last, "values");
    json_t* counts = json_object_get(doc, "counts");
    for (size_t i = 0; i < json_array_size(values); ++i) {
        json_t* v = json_array_get(values, i);
        const char* grp = json_string_value(json_object_get(v, "group"));
        if (grp == nullptr)
            continue;
        long long n = -1;
        for (size_t c = 0; c < json_array_size(counts); ++c)
            if (json_t* m = json_object_get(json_array_get(counts, c), grp); json_is_integer(m))
                n = json_integer_value(m);
        g[grp] = {json_real_value(json_object_get(v, "value")), n};
    }
    return g;
}

bool same(const Groups& a, const Groups& b, std::string* why) {
    if (a.size() != b.size()) {
        *why = "groups " + std::to_string(a.size()) + " vs " + std::to_string(b.size());
        return false;
    }
    for (const auto& [grp, vn] : a) {
        auto it = b.find(grp);
        if (it == b.end() || it->second.second != vn.second ||
            std::fabs(it->second.first - vn.first) > 1e-9 * std::max(1.0, std::fabs(vn.first))) {
            *why = "group " + grp + " " + std::to_string(vn.first) + "/" + std::to_string(vn.second);
            return false;
        }
    }
    return true;
}

struct VeskdWidget : testing::Test, GroupNet {
    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override { stop_all(HasFailure()); }

    std::vector<std::string> client_argv(int i, const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[i], WIDGET_CLIENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    vesk::testnet::RunResult client(int i, const std::vector<std::string>& args) {
        return net->host(i).run(client_argv(i, args), 300s);
    }
    void put(int i, const std::string& app, const std::string& name, const std::string& data) {
        const std::string f = net->tmpdir() + "/put-" + name;
        std::ofstream(f, std::ios::binary) << data;
        vesk::testnet::RunResult r = client(i, {"put", app, name, f});
        ASSERT_EQ(r.output, "OK\n") << name;
    }
    // The object at (app, name) as read from host i; empty when it is not there.
    std::string get(int i, const std::string& app, const std::string& name) {
        vesk::testnet::RunResult r = client(i, {"get", app, name});
        return r.exit_code == 0 ? r.output : std::string();
    }
    void start_store() {
        start(false, 3, [](int, const std::string& home) {
            std::ofstream(home + "/vesk_params.txt", std::ios::app) << "net_perf_factor   25\n";
        });
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
        for (int i = 0; i < 3; i++) {
            vesk::testnet::RunResult r = vesk(i, {"join"});
            ASSERT_EQ(r.exit_code, 0) << r.output;
        }
        ASSERT_TRUE(wait_for(
            [&] {
                return count(vesk(0, {"query", "all"}).output, "  status: ACTIVE") == 3u;
            },
            180s));
    }
    // The model's objects (each host loads a third) and two models' twin statistics.
    void load() {
        std::vector<std::unique_ptr<vesk::testnet::Proc>> loaders;
        for (int i = 0; i < 3; i++)
            loaders.push_back(net->host(i).spawn(
                client_argv(i, {"load", kModel, std::to_string(kObjects), "3", std::to_string(i)})));
        for (auto& l : loaders) {
            ASSERT_EQ(l->wait(900s), 0) << l->output();
            ASSERT_EQ(l->output(), "OK " + std::to_string(kObjects) + "\n");
        }
        put(0, "__orvellan_twin_statistics", "cars",
            R"({"averageSize":1048576.0,"averageMessageSize":100.0,"messagesPerSecond":4.0,"totalInstances":30,)"
            R"("totalActiveInstances":20,"totalMessages":300})");
        put(1, "__orvellan_twin_statistics", "trucks",
            R"({"averageSize":524288.0,"averageMessageSize":200.0,"messagesPerSecond":10.0,"totalInstances":10,)"
            R"("totalActiveInstances":5,"totalMessages":100})");
    }
    void deploy() {
        for (const Agg& a : kAggs)
            put(int(&a - kAggs) % 3, kWidgets, a.name,
                agg_spec(a, std::string(a.name) == "speed_sum" ? R"(,"exportTo":["dash","ops",5])" : ""));
        put(1, kWidgets, "hot_cars",
            R"({"queryName":"hot_cars","modelName":"cars","resultsType":"table","continuous":false,)"
            R"("iconShape":"circle","iconColor":"red","propertyNames":["Temperature","Region","Missing"],)"
            R"("rowLimit":20,"where":[{"booleanOperator":"","clause":[{"property":"Temperature",)"
            R"("comparisonOperator":">","booleanOperator":"","type":"number","value":"90"},{"property":"Region",)"
            R"("comparisonOperator":"=","booleanOperator":"And","type":"string","value":"r1"}]}]})");
        put(2, kWidgets, "__orvellan_system_statistics", R"({"name":"__orvellan_system_statistics"})");
    }
    // Waits until the aggregation's stored history, read from host i, ends in the expected point made after
    // `after` (seconds since 1970); its number of points in *npoints.
    bool agg_correct(int i, const Agg& a, long long after, size_t* npoints, std::string* why) {
        const Groups want = expected(a);
        return wait_for(
            [&] {
                Json doc(get(i, kData, a.name));
                if (doc.v == nullptr) {
                    *why = "no history";
                    return false;
                }
                long long ts = 0;
                const Groups got = groups_of(doc.v, npoints, &ts);
                if (ts <= after) {
                    *why = "no new point";
                    return false;
                }
                return same(want, got, why);
            },
            600s);
    }
    bool query_correct(int i, long long* total_out) {
        long long want_total = 0;
        for (int k = 0; k < kObjects; ++k)
            want_total += widget_model::temperature(k) > 90 && widget_model::region(k) == 1;
        *total_out = want_total;
        return wait_for(
            [&] {
                Json doc(get(i, "__orvellan_query_results", "hot_cars"));
                if (doc.v == nullptr ||
                    json_integer_value(json_object_get(doc.v, "rowTotal")) != want_total ||
                    json_integer_value(json_object_get(doc.v, "rowNumber")) != 20)
                    return false;
                json_t* items = json_object_get(doc.v, "items");
                if (json_array_size(items) != 20)
                    return false;
                for (size_t r = 0; r < 20; ++r) {
                    json_t* row = json_array_get(items, r);
                    const char* id = json_string_value(json_object_get(row, "id"));
                    if (id == nullptr || std::strncmp(id, "car-", 4) != 0)
                        return false;
                    const int k = std::atoi(id + 4);
                    json_t* p = json_object_get(row, "properties");
                    if (!(widget_model::temperature(k) > 90 && widget_model::region(k) == 1) ||
                        json_real_value(json_array_get(p, 0)) != widget_model::temperature(k) ||
                        std::string(json_string_value(json_array_get(p, 1))) != "r1" ||
                        std::string(json_string_value(json_array_get(p, 2))) != "not found")
                        return false;
                }
                return std::string(json_string_value(json_object_get(doc.v, "iconColor"))) == "red";
            },
            600s);
    }
    bool stats_correct(int i) {
        return wait_for(
            [&] {
                Json doc(get(i, "__orvellan_system_statistics", "Default"));
                auto n = [&](const char* m) { return json_number_value(json_object_get(doc.v, m)); };
                return doc.v != nullptr && n("numDigitalTwins") == 2 && n("totalInstances") == 40 &&
                       n("activeInstances") == 25 && n("activeMessages") == 400 &&
                       n("memoryInUseMb") == 35.0 && std::fabs(n("averageMessageSize") - 125.0) < 1e-9 &&
                       std::fabs(n("messagesPerSecond") - 5.5) < 1e-9;
            },
            600s);
    }
    bool daemons_running(const std::vector<int>& hosts) {
        for (int i : hosts)
            if (!procs[size_t(i)]->running())
                return false;
        return true;
    }
    bool any_trace_has(const std::string& text) {
        for (size_t i = 0; i < homes.size(); i++)
            if (trace(int(i)).find(text) != std::string::npos)
                return true;
        return false;
    }
    void set_up_widgets() {
        start_store();
        if (HasFatalFailure())
            return;
        load();
        if (HasFatalFailure())
            return;
        deploy();
    }
};

long long now_s() {
    return (long long)std::time(nullptr);
}

TEST_F(VeskdWidget, ResultsHistoriesAndExportsEqualTheClientsOwnComputation) {
    set_up_widgets();
    if (HasFatalFailure())
        return;
    for (const Agg& a : kAggs) {
        SCOPED_TRACE(a.name);
        size_t n = 0;
        std::string why;
        EXPECT_TRUE(agg_correct(int(&a - kAggs) % 3, a, 0, &n, &why)) << why;
    }
    long long total = 0;
    EXPECT_TRUE(query_correct(2, &total)) << get(2, "__orvellan_query_results", "hot_cars").substr(0, 2000);
    EXPECT_GT(total, 20);
    EXPECT_TRUE(stats_correct(0)) << get(0, "__orvellan_system_statistics", "Default");

    // The list of deployed widgets is the daemons' alone: a client's write is refused.
    EXPECT_EQ(client(1, {"putlist"}).output.rfind("REFUSED ", 0), 0u);

    // Exports: the latest result of the run (one point) under each text target; the number is skipped.
    for (const char* target : {"dash", "ops"}) {
        Json doc(get(1, std::string("__orvellan_export_data_") + target, "speed_sum"));
        ASSERT_NE(doc.v, nullptr) << target;
        size_t n = 0;
        long long ts = 0;
        std::string why;
        EXPECT_EQ(json_array_size(json_object_get(doc.v, "data")), 1u);
        EXPECT_TRUE(same(expected(kAggs[4]), groups_of(doc.v, &n, &ts), &why)) << why;
    }
    EXPECT_TRUE(any_trace_has("Warning: widget export not a string"));

    // The history rolls: five points, then the oldest goes while the count stays five.
    long long oldest = 0;
    ASSERT_TRUE(wait_for(
        [&] {
            Json doc(get(0, kData, "temp_max"));
            json_t* data = json_object_get(doc.v, "data");
            oldest = json_integer_value(json_object_get(json_array_get(data, 0), "timestamp"));
            return json_array_size(data) == 5;
        },
        600s));
    EXPECT_TRUE(wait_for(
        [&] {
            Json doc(get(0, kData, "temp_max"));
            json_t* data = json_object_get(doc.v, "data");
            return json_array_size(data) == 5 &&
                   json_integer_value(json_object_get(json_array_get(data, 0), "timestamp")) > oldest;
        },
        600s));

    // A malformed stored history and a malformed specification: failed runs, traced; no daemon restarts and
    // the other widgets go on.
    put(0, kData, "temp_min", R"({"name":"temp_min","data":[1,2,3,4,5,6,7],"counts":[]})");
    put(2, kWidgets, "bad_spec", R"({"name":5,"modelName":"cars"})");
    EXPECT_TRUE(wait_for([&] { return any_trace_has("Tr [fil-rwp 3] -12"); }, 300s));
    EXPECT_TRUE(wait_for([&] { return any_trace_has("Run widget pmi returns -4"); }, 300s));
    EXPECT_TRUE(daemons_running({0, 1, 2}));
    // With the bad history gone the widget starts a new one.
    ASSERT_EQ(client(0, {"remove", kData, "temp_min"}).output, "OK\n");
    size_t n = 0;
    std::string why;
    EXPECT_TRUE(agg_correct(1, kAggs[2], now_s(), &n, &why)) << why;
    EXPECT_TRUE(daemons_running({0, 1, 2}));
}

// The speed sum's specification, padded with blanks to 60,000 bytes, sent behind the request from each host;
// then, with host 2 killed, from both survivors at once while they take over its partitions and balance
// them: an attempt that a partition's move spoils runs again under a new results key, with the same bytes.
// Each answer is exact (every object a success, the exact sum) or, before the partitions settle, not ready.
TEST_F(VeskdWidget, ASpecificationBehindTheRequestReachesEveryHost) {
    start_store();
    if (HasFatalFailure())
        return;
    load();
    if (HasFatalFailure())
        return;
    std::string spec = agg_spec(kAggs[4]);
    spec.resize(60000, ' ');
    const std::string file = net->tmpdir() + "/inline-spec.json";
    std::ofstream(file, std::ios::binary) << spec;
    const double want = expected(kAggs[4]).at("all").first;
    auto exact = [&](const std::string& out) {
        unsigned ok = 0, fail = 0;
        double sum = 0;
        return std::sscanf(out.c_str(), "OK %u FAIL %u SUM %lf", &ok, &fail, &sum) == 3 && ok == kObjects &&
               fail == 0 && std::fabs(sum - want) <= 1e-9 * std::max(1.0, std::fabs(want));
    };
    for (int i = 0; i < 3; i++) {
        const vesk::testnet::RunResult r = client(i, {"invoke-inline", kModel, file});
        EXPECT_TRUE(exact(r.output)) << i << ": " << r.output << " want " << want;
    }
    const std::string balanced = "Global load balancing has completed.", move = "Part move starts";
    auto seen = [&](const std::string& what) { return count(trace(0), what) + count(trace(1), what); };
    const size_t before = seen(balanced), moves = seen(move);
    procs[2]->kill_now();
    ASSERT_TRUE(wait_for([&] { return seen(move) > moves; }, 300s));
    bool settled = false;
    int answered = 0;
    for (int n = 0; n < 100 && !settled; n++) {
        settled = seen(balanced) > before && placed(0, 1ms);
        SCOPED_TRACE(std::to_string(n) + (settled ? " settled" : ""));
        std::vector<std::unique_ptr<vesk::testnet::Proc>> inv;
        for (int i = 0; i < 2; i++)
            inv.push_back(net->host(i).spawn(client_argv(i, {"invoke-inline", kModel, file})));
        for (auto& p : inv) {
            ASSERT_GE(p->wait(180s), 0) << "the invoker hangs: " << p->output();
            const std::string out = p->output();
            ASSERT_TRUE(exact(out) || (!settled && out.rfind("ERR invoke -117 ", 0) == 0)) << out;
            answered += exact(out) ? 1 : 0;
        }
    }
    EXPECT_TRUE(settled) << answered;
    EXPECT_TRUE(daemons_running({0, 1}));
}

TEST_F(VeskdWidget, AKilledHostLeavesTheOthersEvaluatingEveryWidget) {
    set_up_widgets();
    if (HasFatalFailure())
        return;
    size_t n = 0;
    std::string why;
    ASSERT_TRUE(agg_correct(0, kAggs[0], 0, &n, &why)) << why;
    procs[2]->kill_now();
    const long long killed = now_s();
    ASSERT_TRUE(wait_for(
        [&] {
            return count(vesk(0, {"query", "all"}).output, "  status: ACTIVE") == 2u;
        },
        300s));
    for (const Agg& a : kAggs) {
        SCOPED_TRACE(a.name);
        EXPECT_TRUE(agg_correct(int(&a - kAggs) % 2, a, killed + 5, &n, &why)) << why;
    }
    long long total = 0;
    EXPECT_TRUE(query_correct(1, &total));
    EXPECT_TRUE(daemons_running({0, 1}));
}

} // namespace

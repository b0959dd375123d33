// widget: see widget.h. The evaluation of one object adds to a running result in place (one parse of the
// object, no serialisation); partial results meet in Widget_merge along the slots and hosts; the stored
// history of an aggregation keeps its latest WID_MAX_RESULTS data points.
#include "service/widget.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

constexpr ULONG kPoolQueueId = 2001;
constexpr ULONG kPoolBlock = 10000;

QUEUE g_pool;
std::once_flag g_pool_once;
std::atomic<ULONG> g_held{0};
volatile ULONG g_sim_status = 0;
std::atomic<bool> g_query_traced{false};

const char* const kSimStatusText[] = {"Unknown", "Running", "Stopped", "Paused"};

// ---- descriptors ----------------------------------------------------------------------------------------

void check_descr(const WID_DESCR* pwd) {
    SYS_ASSERT_TEXT(pwd != nullptr && pwd->code == WID_DESCR_CODE,
                    "pwd != NULL && pwd->code == WID_DESCR_CODE");
    SYS_ASSERT_TEXT(pwd->ref_count == 1, "pwd->ref_count == 1");
    SYS_ASSERT_TEXT(pwd->jsonp != nullptr, "pwd->jsonp != NULL");
}

void reset_descr(WID_DESCR* pwd) {
    Link_init(&pwd->link);
    pwd->code = WID_DESCR_CODE;
    pwd->ref_count = 0;
    pwd->jsonp = nullptr;
}

WID_DESCR* take_descr() {
    LINK* l = Queue_deq(&g_pool);
    if (l == nullptr) {
        auto* block = static_cast<WID_DESCR*>(Sys_malloc(sizeof(WID_DESCR) * kPoolBlock, WID_ORIGIN_POOL));
        SYS_ASSERT_TEXT(block != nullptr, "pblock != NULL");
        for (ULONG i = 0; i < kPoolBlock; ++i)
            reset_descr(&block[i]);
        for (ULONG i = 1; i < kPoolBlock; ++i)
            Queue_enq(&g_pool, &block[i].link);
        l = &block[0].link;
    }
    auto* pwd = reinterpret_cast<WID_DESCR*>(l);
    SYS_ASSERT_TEXT(pwd->code == WID_DESCR_CODE && pwd->ref_count == 0,
                    "pwd->code == WID_DESCR_CODE && pwd->ref_count == 0");
    ULONG rc = Sys_atomic_increment_ulong(&pwd->ref_count);
    SYS_ASSERT_TEXT(rc == 1, "rc == 1");
    g_held.fetch_add(1, std::memory_order_relaxed);
    return pwd;
}

// ---- small JSON helpers -----------------------------------------------------------------------------------

// A reference to a JSON value that this code owns.
struct Json {
    json_t* v = nullptr;
    Json() = default;
    explicit Json(json_t* p) : v(p) {}
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
    ~Json() { json_decref(v); }
    json_t* release() {
        json_t* p = v;
        v = nullptr;
        return p;
    }
};

// A text member, cut to max characters; false when the member is not a string.
bool text_of(json_t* obj, const char* name, size_t max, std::string* out) {
    json_t* v = json_object_get(obj, name);
    if (!json_is_string(v))
        return false;
    out->assign(json_string_value(v), std::min(json_string_length(v), max));
    return true;
}

bool is_number(json_t* v) {
    return json_is_integer(v) || json_is_real(v);
}

// The copy of a state member that rows carry; none for an object or an array.
json_t* row_value(json_t* v) {
    if (json_is_string(v) || json_is_integer(v) || json_is_real(v) || json_is_boolean(v) || json_is_null(v))
        return json_copy(v);
    return nullptr;
}

uint32_t now_u32() {
    return static_cast<uint32_t>(std::time(nullptr));
}

int set_new(json_t* obj, const char* name, json_t* v) {
    return v == nullptr ? -1 : json_object_set_new(obj, name, v);
}

int append_new(json_t* arr, json_t* v) {
    return v == nullptr ? -1 : json_array_append_new(arr, v);
}

// The integer member named by a group in a counts element.
json_t* count_member(json_t* counts_elem, const std::string& group) {
    json_t* c = json_object_get(counts_elem, group.c_str());
    return json_is_integer(c) ? c : nullptr;
}

// ---- filter -----------------------------------------------------------------------------------------------

enum class ClauseKind { text, number, boolean };

struct Clause {
    std::string property, op, bool_op, value;
    ClauseKind kind = ClauseKind::text;
    double number = 0;
    bool truth = false;
};

// Reads one clause; 1 or the filter's code.
int read_clause(json_t* c, Clause* out) {
    std::string type;
    if (!text_of(c, "property", WID_TEXT_MAX, &out->property))
        return -5;
    if (!text_of(c, "comparisonOperator", WID_OP_TEXT_MAX, &out->op))
        return -6;
    if (!text_of(c, "booleanOperator", WID_OP_TEXT_MAX, &out->bool_op))
        return -7;
    if (!text_of(c, "type", WID_TEXT_MAX, &type))
        return -8;
    if (type.rfind("string", 0) == 0)
        out->kind = ClauseKind::text;
    else if (type.rfind("number", 0) == 0)
        out->kind = ClauseKind::number;
    else if (type.rfind("boolean", 0) == 0)
        out->kind = ClauseKind::boolean;
    else
        return -9;
    if (!text_of(c, "value", WID_TEXT_MAX, &out->value))
        return -10;
    if (out->kind == ClauseKind::number) {
        char extra = 0;
        if (std::sscanf(out->value.c_str(), "%lg %c", &out->number, &extra) != 1)
            return -12;
    } else if (out->kind == ClauseKind::boolean) {
        static const char* const kTrue[] = {"true", "TRUE", "True", "1"};
        static const char* const kFalse[] = {"false", "FALSE", "False", "0"};
        bool known = false;
        for (const char* t : kTrue)
            if (out->value == t)
                known = out->truth = true;
        for (const char* f : kFalse)
            if (out->value == f) {
                known = true;
                out->truth = false;
            }
        if (!known)
            return -15;
    }
    return 1;
}

int text_clause(const Clause& c, json_t* m) {
    if (!json_is_string(m))
        return 0;
    const char* s = json_string_value(m);
    if (c.op == "=")
        return std::strncmp(s, c.value.c_str(), WID_TEXT_MAX) == 0;
    if (c.op == "!=")
        return std::strncmp(s, c.value.c_str(), WID_TEXT_MAX) != 0;
    if (c.op == "%")
        return std::strstr(s, c.value.c_str()) != nullptr;
    return 0;
}

int number_clause(const Clause& c, json_t* m) {
    if (!is_number(m))
        return 0;
    const double x = json_number_value(m);
    const double v = c.number;
    if (c.op == "=")
        return x == v;
    if (c.op == "!=")
        return x != v;
    if (c.op == "<")
        return x < v;
    if (c.op == "<=")
        return x <= v;
    if (c.op == ">")
        return x > v;
    if (c.op == ">=")
        return x >= v;
    return 0;
}

int clause_value(const Clause& c, json_t* m) {
    switch (c.kind) {
    case ClauseKind::text:
        return text_clause(c, m);
    case ClauseKind::number:
        return number_clause(c, m);
    case ClauseKind::boolean:
        return json_is_boolean(m) && (json_is_true(m) == c.truth);
    }
    return 0;
}

// Combines m into *value by a later element's operator; false for an unknown operator.
bool combine(const std::string& op, int* value, int m) {
    if (op == "And")
        *value = *value && m;
    else if (op == "Or")
        *value = *value || m;
    else
        return false;
    return true;
}

// One group's value. A group whose clauses are all passed over (the state lacks their members) keeps the
// start value 0: a filter on members an object does not have does not select it.
int eval_group(json_t* group, json_t* state, int* value) {
    json_t* clauses = json_object_get(group, "clause");
    if (!json_is_array(clauses))
        return -3;
    if (json_array_size(clauses) == 0)
        return -4;
    *value = 0;
    for (size_t i = 0; i < json_array_size(clauses); ++i) {
        Clause c;
        int rc = read_clause(json_array_get(clauses, i), &c);
        if (rc != 1)
            return rc;
        json_t* m = json_object_get(state, c.property.c_str());
        if (m == nullptr)
            continue;
        const int v = clause_value(c, m);
        if (i == 0) {
            if (!c.bool_op.empty())
                return -17;
            *value = v;
        } else if (!combine(c.bool_op, value, v)) {
            return -18;
        }
    }
    return 1;
}

// ---- aggregation ------------------------------------------------------------------------------------------

struct AggSpec {
    std::string name, op_text, field, group_by;
    int op = 0;
    bool grouped = false;
};

int read_agg_spec(json_t* spec, AggSpec* a) {
    if (!text_of(spec, "aggregationOperator", WID_OP_TEXT_MAX, &a->op_text))
        return -4;
    a->op = Widget_aggr_op_code(a->op_text.c_str());
    if (a->op == 0)
        return -5;
    if (!text_of(spec, "stateField", WID_TEXT_MAX, &a->field))
        return -6;
    json_t* g = json_object_get(spec, "groupByField");
    if (g != nullptr) {
        if (!text_of(spec, "groupByField", WID_TEXT_MAX, &a->group_by))
            return -7;
        a->grouped = true;
    }
    if (!json_is_string(json_object_get(spec, "chartType")))
        return -8;
    return 1;
}

std::string group_of(const AggSpec& a, json_t* state) {
    std::string g;
    if (a.grouped && text_of(state, a.group_by.c_str(), WID_TEXT_MAX, &g))
        return g;
    return "all";
}

json_t* group_value(const std::string& group, double x) {
    return json_pack("{s:s%, s:f}", "group", group.data(), group.size(), "value", x);
}

json_t* group_count(const std::string& group, json_int_t n) {
    json_t* c = json_object();
    if (c != nullptr && json_object_set_new(c, group.c_str(), json_integer(n)) != 0) {
        json_decref(c);
        return nullptr;
    }
    return c;
}

// A new aggregation result: one data point, holding the object's group when it matched.
int new_agg_result(WID_DESCR** pres, ULONG* plen, const AggSpec& a, bool matched, const std::string& group,
                   double x) {
    Json values(json_array()), counts(json_array()), doc(json_object()), point(json_object()),
        data(json_array());
    if (!values.v || !counts.v || !doc.v || !point.v || !data.v)
        return -11;
    if (matched && (append_new(values.v, group_value(group, x)) != 0 ||
                    append_new(counts.v, group_count(group, 1)) != 0))
        return -12;
    if (set_new(point.v, "timestamp", json_integer(now_u32())) != 0 ||
        json_object_set_new(point.v, "values", values.release()) != 0)
        return -13;
    if (json_array_append_new(data.v, point.release()) != 0)
        return -14;
    if (set_new(doc.v, "name", json_stringn(a.name.data(), a.name.size())) != 0 ||
        set_new(doc.v, "aggregationOperator", json_string(a.op_text.c_str())) != 0 ||
        json_object_set_new(doc.v, "data", data.release()) != 0 ||
        json_object_set_new(doc.v, "counts", counts.release()) != 0)
        return -15;
    *pres = Widget_descr_wrap(doc.release());
    *plen = WID_JSON_TYPE;
    return 1;
}

// The one data point of a partial result with its values and counts; 0 or the offending step (1 no data
// array, 2 not one point, 3 no values array, 4 no counts array, 5 counts and values differ in length).
int one_point(json_t* doc, json_t** values, json_t** counts) {
    json_t* data = json_object_get(doc, "data");
    if (!json_is_array(data))
        return 1;
    if (json_array_size(data) != 1)
        return 2;
    *values = json_object_get(json_array_get(data, 0), "values");
    if (!json_is_array(*values))
        return 3;
    *counts = json_object_get(doc, "counts");
    if (!json_is_array(*counts))
        return 4;
    if (json_array_size(*counts) != json_array_size(*values))
        return 5;
    return 0;
}

// Index of the first values element whose group equals group; -1 when none, -2 when a searched element
// has no text group.
long find_group(json_t* values, size_t n, const std::string& group) {
    for (size_t i = 0; i < n; ++i) {
        json_t* g = json_object_get(json_array_get(values, i), "group");
        if (!json_is_string(g))
            return -2;
        if (std::strncmp(json_string_value(g), group.c_str(), WID_TEXT_MAX) == 0)
            return long(i);
    }
    return -1;
}

int add_to_agg_result(json_t* doc, const AggSpec& a, const std::string& group, double x) {
    static const int kShape[] = {0, -802, -812, -804, -805, -813};
    json_t* values = nullptr;
    json_t* counts = nullptr;
    if (int s = one_point(doc, &values, &counts); s != 0)
        return kShape[s];
    long i = find_group(values, json_array_size(values), group);
    if (i == -2)
        return -814;
    if (i < 0) {
        if (append_new(values, group_value(group, x)) != 0 || append_new(counts, group_count(group, 1)) != 0)
            return -815;
        return 1;
    }
    json_t* v = json_object_get(json_array_get(values, size_t(i)), "value");
    if (!json_is_real(v))
        return -806;
    json_t* ce = json_array_get(counts, size_t(i));
    if (ce == nullptr)
        return -807;
    json_t* c = count_member(ce, group);
    if (c == nullptr)
        return -808;
    double value = json_real_value(v);
    uint64_t count = uint64_t(json_integer_value(c));
    if (Widget_aggregate(&value, &count, 1, a.op, x) != 1)
        return -809;
    if (json_real_set(v, value) != 0)
        return -810;
    if (json_integer_set(c, json_int_t(count)) != 0)
        return -811;
    return 1;
}

// Parses the JSON text after an instance state object's prefix; none when it is no JSON or there is none.
json_t* parse_state(const void* data, ULONG len) {
    if (len <= WID_STATEOBJ_PREFIX_SZ)
        return nullptr;
    const char* p = static_cast<const char*>(data) + WID_STATEOBJ_PREFIX_SZ;
    return json_loadb(p, len - WID_STATEOBJ_PREFIX_SZ, 0, nullptr);
}

int eval_aggregation(WID_DESCR** pres, ULONG* plen, const void* data, ULONG len, json_t* spec,
                     const std::string& name) {
    if (len <= WID_STATEOBJ_PREFIX_SZ)
        return -2;
    AggSpec a;
    a.name = name;
    if (int rc = read_agg_spec(spec, &a); rc != 1)
        return rc;
    Json state(parse_state(data, len));
    if (state.v == nullptr)
        return -9;
    json_t* field = json_object_get(state.v, a.field.c_str());
    int matches = 0;
    if (int rc = Widget_eval_where(spec, state.v, &matches); rc != 1)
        return rc - 700;
    double x = 0;
    std::string group;
    if (matches) {
        if (a.op == 4) {
            x = field != nullptr ? 1.0 : 0.0;
        } else {
            if (!is_number(field))
                return -10;
            x = json_number_value(field);
        }
        group = group_of(a, state.v);
    }
    if (*pres == nullptr) {
        SYS_ASSERT_TEXT(*plen == 0, "*presult_len == 0");
        return new_agg_result(pres, plen, a, matches != 0, group, x);
    }
    if (!matches)
        return 1;
    return add_to_agg_result((*pres)->jsonp, a, group, x);
}

// ---- query ------------------------------------------------------------------------------------------------

ULONG row_limit_of(json_t* doc) {
    json_t* l = json_object_get(doc, "rowLimit");
    if (json_is_integer(l) && json_integer_value(l) > 0 && json_integer_value(l) <= 0xFFFFFFFF)
        return ULONG(json_integer_value(l));
    return WID_DEFAULT_ROW_LIMIT;
}

json_int_t int_member(json_t* doc, const char* name) {
    json_t* v = json_object_get(doc, name);
    return json_is_integer(v) ? json_integer_value(v) : 0;
}

// A row of the object: its "Id" and the listed members. 1 or a code.
int build_row(json_t* state, json_t* names, json_t** prow) {
    json_t* id = json_object_get(state, "Id");
    if (!json_is_string(id))
        return -403;
    Json props(json_array());
    if (props.v == nullptr)
        return -404;
    for (size_t i = 0; i < json_array_size(names); ++i) {
        json_t* n = json_array_get(names, i);
        if (!json_is_string(n))
            return -405;
        json_t* m = json_object_get(state, json_string_value(n));
        json_t* v = m == nullptr ? json_string("not found") : row_value(m);
        if (v == nullptr)
            return -422;
        if (json_array_append_new(props.v, v) != 0)
            return -406;
    }
    json_t* row = json_pack("{s:O, s:o}", "id", id, "properties", props.release());
    if (row == nullptr)
        return -407;
    *prow = row;
    return 1;
}

// The members a query result copies from its specification (when "queryName" is text).
int copy_query_members(json_t* spec, json_t* doc) {
    struct Member {
        const char* name;
        bool (*ok)(json_t*);
        int code;
    };
    static const Member kMembers[] = {
        {"queryName", [](json_t* v) { return json_is_string(v); }, -418},
        {"modelName", [](json_t* v) { return json_is_string(v); }, -420},
        {"resultsType", [](json_t* v) { return json_is_string(v); }, -422},
        {"continuous", [](json_t* v) { return json_is_boolean(v); }, -424},
        {"iconShape", [](json_t* v) { return json_is_string(v); }, -426},
        {"iconColor", [](json_t* v) { return json_is_string(v); }, -428},
    };
    if (!json_is_string(json_object_get(spec, "queryName")))
        return 1;
    for (const Member& m : kMembers) {
        json_t* v = json_object_get(spec, m.name);
        if (!m.ok(v))
            return m.code;
        if (json_object_set(doc, m.name, v) != 0)
            return m.code - 1;
    }
    return 1;
}

int new_query_result(WID_DESCR** pres, ULONG* plen, json_t* spec, json_t* names, ULONG limit, json_t* row) {
    Json r(row);
    Json doc(json_object());
    Json items(json_array());
    if (doc.v == nullptr || items.v == nullptr)
        return -415;
    const json_int_t n = row != nullptr ? 1 : 0;
    if (set_new(doc.v, "resultKeyType", json_string("id")) != 0)
        return -416;
    if (int rc = copy_query_members(spec, doc.v); rc != 1)
        return rc;
    if (r.v != nullptr && json_array_append_new(items.v, r.release()) != 0)
        return -430;
    if (set_new(doc.v, "propertyNames", json_deep_copy(names)) != 0 ||
        set_new(doc.v, "rowNumber", json_integer(n)) != 0 ||
        set_new(doc.v, "rowTotal", json_integer(n)) != 0 ||
        set_new(doc.v, "rowLimit", json_integer(limit)) != 0 ||
        json_object_set_new(doc.v, "items", items.release()) != 0)
        return -431;
    *pres = Widget_descr_wrap(doc.release());
    *plen = WID_JSON_TYPE;
    return 1;
}

int eval_query(WID_DESCR** pres, ULONG* plen, const void* data, ULONG len, json_t* spec) {
    if (!g_query_traced.exchange(true))
        Sys_trace(0, "starting a query; is array %d\n",
                  json_is_array(json_object_get(spec, "propertyNames")) ? 1 : 0);
    if (len <= WID_STATEOBJ_PREFIX_SZ)
        return -400;
    Json state(parse_state(data, len));
    if (state.v == nullptr)
        return -401;
    json_t* names = json_object_get(spec, "propertyNames");
    if (!json_is_array(names))
        return -402;
    int matches = 0;
    if (int rc = Widget_eval_where(spec, state.v, &matches); rc != 1)
        return rc - 1400;
    const ULONG limit = row_limit_of(spec);
    if (*pres == nullptr) {
        SYS_ASSERT_TEXT(*plen == 0, "*presult_len == 0");
        json_t* row = nullptr;
        if (matches)
            if (int rc = build_row(state.v, names, &row); rc != 1)
                return rc;
        return new_query_result(pres, plen, spec, names, limit, row);
    }
    json_t* doc = (*pres)->jsonp;
    json_t* num = json_object_get(doc, "rowNumber");
    json_int_t number = json_is_integer(num) ? json_integer_value(num) : 0;
    json_int_t total = int_member(doc, "rowTotal");
    Json row;
    if (matches) {
        ++total;
        if (number < json_int_t(limit) || !json_is_integer(num)) {
            if (int rc = build_row(state.v, names, &row.v); rc != 1)
                return rc;
            ++number;
        }
    }
    if (set_new(doc, "rowTotal", json_integer(total)) != 0)
        return -410;
    if (row.v == nullptr)
        return 1;
    if (!json_is_string(json_object_get(doc, "resultKeyType")))
        return -411;
    if (set_new(doc, "rowNumber", json_integer(number)) != 0)
        return -412;
    json_t* items = json_object_get(doc, "items");
    if (!json_is_array(items))
        return -414;
    if (json_array_append_new(items, row.release()) != 0)
        return -413;
    return 1;
}

// ---- statistics -------------------------------------------------------------------------------------------

int put_stats(json_t** pdoc, const WID_SYS_STATS& r) {
    SYS_ASSERT_TEXT(r.simstat <= WID_SIMSTAT_MAX, "wid_sim_status <= WID_SIMSTAT_MAX");
    const bool made = *pdoc == nullptr;
    json_t* doc = made ? json_object() : *pdoc;
    if (doc == nullptr)
        return -1;
    struct Member {
        const char* name;
        json_t* value;
    };
    Member members[] = {
        {"deploymentName", json_string("Default")},
        {"status", json_string("Started")},
        {"numDigitalTwins", json_integer(json_int_t(r.numDigitalTwins))},
        {"totalInstances", json_integer(json_int_t(r.totalInstances))},
        {"activeInstances", json_integer(json_int_t(r.activeInstances))},
        {"activeMessages", json_integer(json_int_t(r.activeMessages))},
        {"messagesPerSecond", json_real(r.messagesPerSecond)},
        {"averageMessageSize", json_real(r.averageMessageSize)},
        {"cpuUtilization", json_real(r.cpuUtilization)},
        {"memoryInUseMb", json_real(r.memoryInUseMb)},
        {"simulationStatus", json_string(kSimStatusText[r.simstat])},
    };
    int code = 0;
    for (size_t i = 0; i < sizeof members / sizeof members[0]; ++i) {
        if (code == 0 && set_new(doc, members[i].name, members[i].value) != 0)
            code = -2 - int(i);
        else if (code != 0)
            json_decref(members[i].value);
    }
    if (code != 0) {
        if (made)
            json_decref(doc);
        return code;
    }
    *pdoc = doc;
    return 1;
}

int eval_stats(WID_DESCR** pres, ULONG* plen, const void* data, ULONG len) {
    if (len == 0)
        return -601;
    Json doc(json_loadb(static_cast<const char*>(data), len, 0, nullptr));
    if (doc.v == nullptr)
        return -601;
    json_t* avg_size = json_object_get(doc.v, "averageSize");
    json_t* avg_msg = json_object_get(doc.v, "averageMessageSize");
    json_t* mps = json_object_get(doc.v, "messagesPerSecond");
    json_t* total = json_object_get(doc.v, "totalInstances");
    json_t* active = json_object_get(doc.v, "totalActiveInstances");
    json_t* msgs = json_object_get(doc.v, "totalMessages");
    if (!json_is_real(avg_size))
        return -602;
    if (!json_is_real(avg_msg))
        return -603;
    if (!json_is_real(mps))
        return -604;
    if (!is_number(total))
        return -605;
    if (!is_number(active))
        return -606;
    if (!is_number(msgs))
        return -607;
    WID_SYS_STATS r{};
    r.cpuUtilization = Sys_get_cpu_pct();
    r.memoryInUseMb = json_number_value(total) * json_real_value(avg_size) / 1048576.0;
    r.averageMessageSize = json_real_value(avg_msg);
    r.messagesPerSecond = json_real_value(mps);
    r.totalInstances = uint32_t(int64_t(json_number_value(total)));
    r.activeInstances = uint32_t(int64_t(json_number_value(active)));
    r.activeMessages = uint32_t(int64_t(json_number_value(msgs)));
    r.numDigitalTwins = 1;
    r.simstat = g_sim_status;
    json_t* out = *pres != nullptr ? (*pres)->jsonp : nullptr;
    if (int rc = put_stats(&out, r); rc != 1)
        return rc - 2600;
    if (*pres == nullptr)
        *pres = Widget_descr_wrap(out);
    *plen = WID_JSON_TYPE;
    return 1;
}

// ---- merges -----------------------------------------------------------------------------------------------

int merge_stats(json_t* a, json_t* b) {
    WID_SYS_STATS ra{}, rb{};
    if (int rc = Widget_sys_extract(b, &rb); rc != 1) {
        Sys_trace(0, "bad sys extract %d\n", rc);
        return rc - 1100;
    }
    if (Widget_sys_extract(a, &ra) != 1) {
        Sys_trace(0, "bad sys extract %d\n", -1201);
        return -1201;
    }
    WID_SYS_STATS m{};
    m.numDigitalTwins = ra.numDigitalTwins + rb.numDigitalTwins;
    m.totalInstances = ra.totalInstances + rb.totalInstances;
    m.activeInstances = ra.activeInstances + rb.activeInstances;
    m.activeMessages = ra.activeMessages + rb.activeMessages;
    m.cpuUtilization = ra.cpuUtilization > rb.cpuUtilization ? ra.cpuUtilization : rb.cpuUtilization;
    m.memoryInUseMb = ra.memoryInUseMb + rb.memoryInUseMb;
    const double t = double(ra.activeMessages) + double(rb.activeMessages);
    if (t > 0) {
        m.averageMessageSize = (ra.averageMessageSize * double(ra.activeMessages) +
                                rb.averageMessageSize * double(rb.activeMessages)) /
                               t;
        m.messagesPerSecond = (ra.messagesPerSecond * double(ra.activeMessages) +
                               rb.messagesPerSecond * double(rb.activeMessages)) /
                              t;
    }
    m.simstat = ra.simstat != 0 ? ra.simstat : rb.simstat;
    if (ra.simstat == 3 || rb.simstat == 3)
        m.simstat = 3;
    else if (ra.simstat != 0 && rb.simstat != 0 && ra.simstat != rb.simstat)
        Sys_trace(0, "Tr [wid-smd 0] %d %d\n", int(ra.simstat), int(rb.simstat));
    if (int rc = put_stats(&a, m); rc != 1) {
        Sys_trace(0, "bad sys merge %d\n", rc);
        return rc - 1200;
    }
    return 1;
}

int query_fail(int code) {
    Sys_trace(0, "Bad query merge %d\n", code);
    return code;
}

// A copy of a row of B for A; none when a value is of a kind rows do not carry.
json_t* copy_row(json_t* id, json_t* props) {
    Json out(json_array());
    if (out.v == nullptr)
        return nullptr;
    for (size_t i = 0; i < json_array_size(props); ++i) {
        json_t* v = row_value(json_array_get(props, i));
        if (v == nullptr || json_array_append_new(out.v, v) != 0)
            return nullptr;
    }
    return json_pack("{s:O, s:o}", "id", id, "properties", out.release());
}

int merge_query(json_t* a, json_t* b) {
    Sys_trace(6, "Do a query merge...\n");
    json_t* a_items = json_object_get(a, "items");
    json_t* b_items = json_object_get(b, "items");
    if (!json_is_string(json_object_get(a, "resultKeyType")))
        return query_fail(-1401);
    if (!json_is_array(json_object_get(a, "propertyNames")))
        return query_fail(-1402);
    if (!json_is_array(a_items))
        return query_fail(-1403);
    if (!json_is_string(json_object_get(b, "resultKeyType")))
        return query_fail(-1404);
    if (!json_is_array(json_object_get(b, "propertyNames")))
        return query_fail(-1405);
    if (!json_is_array(b_items))
        return query_fail(-1406);
    const json_int_t limit = json_int_t(row_limit_of(a));
    json_int_t na = std::min(std::max<json_int_t>(int_member(a, "rowNumber"), 0), limit);
    json_int_t nb = std::min(std::max<json_int_t>(int_member(b, "rowNumber"), 0), limit - na);
    nb = std::min<json_int_t>(nb, json_int_t(json_array_size(b_items)));
    const json_int_t total = int_member(a, "rowTotal") + int_member(b, "rowTotal");
    Sys_trace(6, "Query merge: extend resarray\n");
    if (json_array_size(b_items) == 0)
        return 1;
    json_int_t added = 0;
    for (json_int_t i = 0; i < nb; ++i) {
        json_t* row = json_array_get(b_items, size_t(i));
        json_t* id = json_object_get(row, "id");
        if (!json_is_string(id))
            return query_fail(-1407);
        json_t* props = json_object_get(row, "properties");
        if (!json_is_array(props))
            return query_fail(-1408);
        json_t* copy = copy_row(id, props);
        if (copy == nullptr) {
            Sys_trace(0, "Widget_query_merge: unknown property type; ignoring result\n");
            continue;
        }
        if (json_array_append_new(a_items, copy) != 0)
            return query_fail(-1409);
        ++added;
    }
    if (set_new(a, "rowNumber", json_integer(na + added)) != 0 ||
        set_new(a, "rowTotal", json_integer(total)) != 0)
        return query_fail(-1410);
    return 1;
}

// One element of B's values, read whole: 1 or a code.
int read_b_element(json_t* values, json_t* counts, size_t i, std::string* group, double* value,
                   json_int_t* count) {
    json_t* e = json_array_get(values, i);
    if (!json_is_object(e) || json_object_size(e) != 2)
        return -29;
    json_t* g = json_object_get(e, "group");
    if (!json_is_string(g))
        return -12;
    json_t* v = json_object_get(e, "value");
    if (!json_is_real(v))
        return -13;
    group->assign(json_string_value(g), std::min<size_t>(json_string_length(g), WID_TEXT_MAX));
    *value = json_real_value(v);
    json_t* ce = json_array_get(counts, i);
    if (ce == nullptr)
        return -14;
    json_t* c = count_member(ce, *group);
    if (c == nullptr)
        return -15;
    *count = json_integer_value(c);
    return 1;
}

int merge_agg_element(json_t* av, json_t* ac, size_t n, int op, const std::string& group, double bv,
                      json_int_t bc) {
    long j = find_group(av, n, group);
    if (j == -2)
        return -16;
    if (j < 0) {
        if (append_new(av, group_value(group, bv)) != 0)
            return -22;
        if (append_new(ac, group_count(group, bc)) != 0)
            return -23;
        return 1;
    }
    json_t* v = json_object_get(json_array_get(av, size_t(j)), "value");
    if (!json_is_real(v))
        return -17;
    json_t* ce = json_array_get(ac, size_t(j));
    if (ce == nullptr)
        return -18;
    json_t* c = count_member(ce, group);
    if (c == nullptr)
        return -19;
    double value = json_real_value(v);
    uint64_t count = uint64_t(json_integer_value(c));
    if (bc < 0)
        return -15;
    if (int rc = Widget_aggregate(&value, &count, uint64_t(bc), op, bv); rc != 1)
        return rc - 1500;
    if (json_real_set(v, value) != 0)
        return -20;
    if (json_integer_set(c, json_int_t(count)) != 0)
        return -21;
    return 1;
}

int merge_aggregation(json_t* a, json_t* b) {
    static const int kShapeA[] = {0, -3, -27, -5, -6, -7};
    static const int kShapeB[] = {0, -10, -28, -8, -9, -10};
    json_t *av = nullptr, *ac = nullptr, *bv = nullptr, *bc = nullptr;
    if (int s = one_point(a, &av, &ac); s != 0)
        return kShapeA[s];
    std::string op_text;
    if (!text_of(a, "aggregationOperator", WID_OP_TEXT_MAX, &op_text))
        return -8;
    const int op = Widget_aggr_op_code(op_text.c_str());
    if (op == 0)
        return -9;
    if (int s = one_point(b, &bv, &bc); s != 0)
        return kShapeB[s];
    const size_t n = json_array_size(av);
    for (size_t i = 0; i < json_array_size(bv); ++i) {
        std::string group;
        double value = 0;
        json_int_t count = 0;
        if (int rc = read_b_element(bv, bc, i, &group, &value, &count); rc != 1)
            return rc;
        if (int rc = merge_agg_element(av, ac, n, op, group, value, count); rc != 1)
            return rc;
    }
    return 1;
}

// The data array of a history or result document: 1 with its size, or 0 when it is none.
bool data_of(json_t* doc, json_t** data) {
    *data = json_object_get(doc, "data");
    return json_is_array(*data);
}

} // namespace

// ---- descriptors ------------------------------------------------------------------------------------------

void Widget_init() {
    std::call_once(g_pool_once, [] { Queue_init(&g_pool, kPoolQueueId); });
}

WID_DESCR* Widget_descr_wrap(json_t* v) {
    SYS_ASSERT(v != nullptr);
    WID_DESCR* pwd = take_descr();
    pwd->jsonp = v;
    return pwd;
}

WID_DESCR* jwid_object() {
    json_t* v = json_object();
    return v == nullptr ? nullptr : Widget_descr_wrap(v);
}

WID_DESCR* jwid_array() {
    json_t* v = json_array();
    return v == nullptr ? nullptr : Widget_descr_wrap(v);
}

WID_DESCR* jwid_loadb(const char* text, size_t len, size_t flags, json_error_t* err) {
    json_t* v = json_loadb(text, len, flags, err);
    return v == nullptr ? nullptr : Widget_descr_wrap(v);
}

size_t jwid_dumpb(WID_DESCR* pwd, char* buf, size_t size, size_t flags) {
    check_descr(pwd);
    return json_dumpb(pwd->jsonp, buf, size, flags);
}

json_t* jwid_object_get(WID_DESCR* pwd, const char* name) {
    check_descr(pwd);
    return json_object_get(pwd->jsonp, name);
}

int jwid_object_set_new(WID_DESCR* pwd, const char* name, json_t* v) {
    check_descr(pwd);
    return json_object_set_new(pwd->jsonp, name, v);
}

int jwid_array_append_new(WID_DESCR* pwd, json_t* v) {
    check_descr(pwd);
    return json_array_append_new(pwd->jsonp, v);
}

void jwid_decref(WID_DESCR* pwd) {
    check_descr(pwd);
    json_decref(pwd->jsonp);
    ULONG rc = Sys_atomic_decrement_ulong(&pwd->ref_count);
    SYS_ASSERT_TEXT(rc == 0, "rc == 0");
    SYS_ASSERT_TEXT(pwd->jsonp != nullptr, "pwd->jsonp != NULL");
    reset_descr(pwd);
    g_held.fetch_sub(1, std::memory_order_relaxed);
    Queue_enq(&g_pool, &pwd->link);
}

ULONG Widget_descr_held() {
    return g_held.load(std::memory_order_relaxed);
}

// ---- steps ------------------------------------------------------------------------------------------------

int Widget_aggr_op_code(const char* text) {
    static const char* const kOps[] = {"max", "min", "average", "count", "sum"};
    for (int i = 0; i < 5; ++i)
        if (std::strcmp(text, kOps[i]) == 0)
            return i + 1;
    return 0;
}

int Widget_aggregate(double* value, uint64_t* count, uint64_t n, int op, double x) {
    SYS_ASSERT_TEXT(op > 0, "op > 0");
    if (op > 5)
        return -1;
    switch (op) {
    case 1:
        if (x > *value)
            *value = x;
        break;
    case 2:
        if (x < *value)
            *value = x;
        break;
    case 3: {
        const uint64_t total = *count + n;
        *value = total == 0 ? 0.0 : (double(*count) * *value + double(n) * x) / double(total);
        break;
    }
    default:
        *value += x;
        break;
    }
    *count += n;
    return 1;
}

int Widget_eval_where(json_t* spec, json_t* state, int* matches) {
    json_t* where = json_object_get(spec, "where");
    *matches = 1;
    if (where == nullptr || json_is_null(where)) {
        Sys_trace(6, "Missing or null where clause!!\n");
        return 1;
    }
    if (!json_is_array(where))
        return -1;
    for (size_t g = 0; g < json_array_size(where); ++g) {
        json_t* group = json_array_get(where, g);
        std::string op;
        if (!text_of(group, "booleanOperator", WID_OP_TEXT_MAX, &op))
            return -2;
        int value = 0;
        if (int rc = eval_group(group, state, &value); rc != 1)
            return rc;
        if (g == 0) {
            if (!op.empty())
                return -19;
            *matches = value;
        } else if (!combine(op, matches, value)) {
            return -20;
        }
    }
    return 1;
}

int Widget_sys_extract(json_t* doc, WID_SYS_STATS* r) {
    struct Int {
        const char* name;
        uint64_t* out;
        int code;
    };
    const Int ints[] = {{"numDigitalTwins", &r->numDigitalTwins, -2},
                        {"totalInstances", &r->totalInstances, -3},
                        {"activeInstances", &r->activeInstances, -4},
                        {"activeMessages", &r->activeMessages, -5}};
    for (const Int& i : ints) {
        json_t* v = json_object_get(doc, i.name);
        if (!json_is_integer(v))
            return i.code;
        *i.out = uint64_t(json_integer_value(v));
    }
    struct Real {
        const char* name;
        double* out;
        int code;
    };
    const Real reals[] = {{"messagesPerSecond", &r->messagesPerSecond, -6},
                          {"averageMessageSize", &r->averageMessageSize, -7},
                          {"cpuUtilization", &r->cpuUtilization, -8},
                          {"memoryInUseMb", &r->memoryInUseMb, -9}};
    for (const Real& x : reals) {
        json_t* v = json_object_get(doc, x.name);
        if (!is_number(v))
            return x.code;
        *x.out = json_number_value(v);
    }
    json_t* s = json_object_get(doc, "simulationStatus");
    if (!json_is_string(s))
        return -10;
    r->simstat = 0;
    for (ULONG i = 1; i <= WID_SIMSTAT_MAX; ++i)
        if (std::strcmp(json_string_value(s), kSimStatusText[i]) == 0)
            r->simstat = i;
    return 1;
}

int Widget_eval(void* ppresult, ULONG* presult_len, const void* data, ULONG data_len, const void* spec,
                ULONG spec_len) {
    SYS_ASSERT(ppresult != nullptr && presult_len != nullptr && data != nullptr);
    auto** pres = static_cast<WID_DESCR**>(ppresult);
    Sys_trace(6, "Start widget eval with result_len %d...\n", int(*presult_len));
    if (spec == nullptr || spec_len == 0)
        return -1;
    SYS_ASSERT_TEXT(spec_len == WID_JSON_TYPE, "spec_len == WID_JSON_TYPE");
    auto* pspec = static_cast<WID_DESCR*>(const_cast<void*>(spec));
    check_descr(pspec);
    SYS_ASSERT_TEXT(*pres == nullptr ? *presult_len == 0 : *presult_len == WID_JSON_TYPE,
                    "*presult_len == WID_JSON_TYPE");
    if (*pres != nullptr)
        check_descr(*pres);
    json_t* s = pspec->jsonp;
    if (json_object_get(s, "propertyNames") != nullptr)
        return eval_query(pres, presult_len, data, data_len, s);
    std::string name;
    if (!text_of(s, "name", WID_TEXT_MAX, &name))
        return -3;
    if (name == WID_SYS_STATS_NAME)
        return eval_stats(pres, presult_len, data, data_len);
    return eval_aggregation(pres, presult_len, data, data_len, s, name);
}

int Widget_merge(void* ppresult, ULONG* presult_len, const void* result2, ULONG result2_len) {
    SYS_ASSERT(ppresult != nullptr && presult_len != nullptr);
    auto** pres = static_cast<WID_DESCR**>(ppresult);
    if (result2 == nullptr || result2_len == 0)
        return 1;
    SYS_ASSERT_TEXT(result2_len == WID_JSON_TYPE, "result2_len == WID_JSON_TYPE");
    SYS_ASSERT_TEXT(*presult_len == WID_JSON_TYPE, "*presult_len == WID_JSON_TYPE");
    check_descr(*pres);
    auto* pb = static_cast<WID_DESCR*>(const_cast<void*>(result2));
    check_descr(pb);
    json_t* a = (*pres)->jsonp;
    json_t* b = pb->jsonp;
    if (json_t* d = json_object_get(b, "deploymentName"); d != nullptr) {
        if (!json_is_string(d))
            return -1111;
        return merge_stats(a, b);
    }
    if (json_object_get(b, "resultKeyType") != nullptr)
        return merge_query(a, b);
    return merge_aggregation(a, b);
}

int Widget_add_result(char** ppresult, ULONG* presult_len, const char* result2, ULONG result2_len) {
    SYS_ASSERT(ppresult != nullptr && presult_len != nullptr && *ppresult != nullptr && *presult_len > 0);
    SYS_ASSERT(result2 != nullptr && result2_len > 0);
    Json stored(json_loadb(*ppresult, *presult_len, 0, nullptr));
    if (stored.v == nullptr)
        return -1;
    Json fresh(json_loadb(result2, result2_len, 0, nullptr));
    if (fresh.v == nullptr)
        return -2;
    json_t *sdata = nullptr, *ndata = nullptr;
    if (!data_of(stored.v, &sdata))
        return -3;
    const size_t num_items = json_array_size(sdata);
    if (num_items == 0 || num_items > WID_MAX_RESULTS)
        return -12;
    if (json_array_get(sdata, 0) == nullptr)
        return -4;
    if (!data_of(fresh.v, &ndata))
        return -5;
    if (json_array_size(ndata) != 1)
        return -13;
    json_t* point = json_array_get(ndata, 0);
    if (point == nullptr)
        return -6;
    if (num_items > WID_MAX_RESULTS - 1 && json_array_remove(sdata, 0) != 0)
        return -8;
    if (json_array_append(sdata, point) != 0)
        return -7;
    const size_t size = json_dumpb(stored.v, nullptr, 0, 0);
    if (size == 0 || size > 0xFFFFFFF0u)
        return -10;
    char* block = *ppresult;
    if (size != *presult_len) {
        block = static_cast<char*>(Sys_realloc(*ppresult, size, WID_ORIGIN_HISTORY));
        if (block == nullptr)
            return -11;
        *ppresult = block;
    }
    const size_t written = json_dumpb(stored.v, block, size, 0);
    SYS_ASSERT_TEXT(written == size, "json_bufsz == new_result_len");
    *presult_len = ULONG(size);
    return 1;
}

int Widget_sys_gen_default_stats(WID_DESCR** ppresult) {
    SYS_ASSERT(ppresult != nullptr);
    *ppresult = nullptr;
    const ULONG st = g_sim_status;
    SYS_ASSERT_TEXT(st <= WID_SIMSTAT_MAX, "wid_sim_status <= WID_SIMSTAT_MAX");
    WID_SYS_STATS r{};
    r.cpuUtilization = Sys_get_cpu_pct();
    r.numDigitalTwins = 1;
    r.simstat = st;
    json_t* doc = nullptr;
    if (int rc = put_stats(&doc, r); rc != 1)
        return rc;
    *ppresult = Widget_descr_wrap(doc);
    return 1;
}

void Widget_set_sim_status(ULONG status) {
    g_sim_status = status;
}

void Widget_test() {
    static const char kSpec[] = R"({"name":"sample","aggregationOperator":"sum","stateField":"x",)"
                                R"("groupByField":"g","chartType":"bar"})";
    static const char kObj[] = "\0\0\0\0\0\0\0\0{\"x\":2.5,\"g\":\"a\"}";
    WID_DESCR* spec = jwid_loadb(kSpec, sizeof kSpec - 1, 0, nullptr);
    SYS_ASSERT(spec != nullptr);
    for (int i = 0; i < 1000000; ++i) {
        WID_DESCR *r1 = nullptr, *r2 = nullptr;
        ULONG l1 = 0, l2 = 0;
        int rc = Widget_eval(&r1, &l1, kObj, sizeof kObj - 1, spec, WID_JSON_TYPE);
        if (rc != 1)
            Sys_trace(0, "====XXXX Widget eval 1 returns %d\n", rc);
        rc = Widget_eval(&r2, &l2, kObj, sizeof kObj - 1, spec, WID_JSON_TYPE);
        if (rc != 1)
            Sys_trace(0, "====XXXX Widget eval 2returns %d\n", rc);
        if (r1 != nullptr && r2 != nullptr) {
            rc = Widget_merge(&r1, &l1, r2, l2);
            if (rc != 1)
                Sys_trace(0, "====XXXX Widget merge returns %d\n", rc);
        }
        if (r1 != nullptr)
            jwid_decref(r1);
        if (r2 != nullptr)
            jwid_decref(r2);
    }
    jwid_decref(spec);
    Sys_trace(0, "===>>> done\n");
}

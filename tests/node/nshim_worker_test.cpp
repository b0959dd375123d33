// The Node.js worker shim without a store: which invocations it takes as twin messages or statistics
// requests, how a worker's statistics record folds into the shared results object under its lock, the
// bytes of what the host sends (log records, connector entries), and the messages and statistics
// documents of the grid helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "mgtcli/node_client.h"
#include "node/nshim_msg.h"
#include "node/nshim_out.h"
#include "node/nshim_worker.h"

namespace {

VESKLIB_INVOKE_PARAMS msg_params() {
    VESKLIB_INVOKE_PARAMS p{};
    p.invoke_op = 1;
    p.num_keys = 1;
    p.immediate_params = VESKLIB_PARAMS_KEY_IS_POINTER;
    p.merge_request = VESKLIB_INV_REQ_EVAL_ONE_KEY;
    p.req_mode = 3;
    return p;
}

VESKLIB_INVOKE_PARAMS stats_params(uint8_t merge_request, uint32_t nkeys) {
    VESKLIB_INVOKE_PARAMS p{};
    p.invoke_op = 2;
    p.merge_op = 3;
    p.num_keys = nkeys;
    p.merge_request = merge_request;
    p.immediate_params = VESKLIB_PARAMS_IMMEDIATE;
    return p;
}

TEST(NshimInvoke, KindsOfInvocations) {
    struct Case {
        const char* what;
        VESKLIB_INVOKE_PARAMS p;
        NshimInvKind want;
    } cases[] = {
        {"posted twin message", msg_params(), NshimInvKind::message},
        {"statistics evaluation", stats_params(VESKLIB_INV_REQ_EVAL, 1), NshimInvKind::stats_eval},
        {"statistics merge", stats_params(VESKLIB_INV_REQ_MERGE, 0), NshimInvKind::stats_merge},
        {"statistics merge with keys", stats_params(VESKLIB_INV_REQ_MERGE, 2), NshimInvKind::invalid},
        {"statistics one-key request", stats_params(VESKLIB_INV_REQ_EVAL_ONE_KEY, 1), NshimInvKind::invalid},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Nshim_invoke_kind(c.p), c.want) << c.what;

    VESKLIB_INVOKE_PARAMS p = stats_params(VESKLIB_INV_REQ_EVAL, 1);
    p.merge_op = 0;
    EXPECT_EQ(Nshim_invoke_kind(p), NshimInvKind::invalid) << "statistics with another merge";
    // A message must be one key, parameters by pointer, a one-key request and the twin-message kind.
    for (int field = 0; field < 4; ++field) {
        p = msg_params();
        if (field == 0)
            p.num_keys = 2;
        if (field == 1)
            p.immediate_params = VESKLIB_PARAMS_KEY;
        if (field == 2)
            p.merge_request = VESKLIB_INV_REQ_EVAL;
        if (field == 3)
            p.req_mode = 0;
        EXPECT_EQ(Nshim_invoke_kind(p), NshimInvKind::invalid) << "message field " << field;
    }
}

NCLI_STATS rec(uint64_t valid, uint64_t obj, uint64_t msg, uint32_t active, uint32_t inst, uint32_t msgs) {
    NCLI_STATS r{};
    r.valid = valid;
    r.obj_bytes = obj;
    r.msg_bytes = msg;
    r.active = active;
    r.instances = inst;
    r.messages = msgs;
    return r;
}

// A results object with a script of answers to read_and_lock; it records every call.
class FakeResults : public NshimResultsObj {
public:
    std::deque<int> reads;       // codes; a positive code is the ticket with `stored` as the data
    std::deque<int> creates;     // answers to create
    std::vector<uint8_t> stored; // bytes of the object
    bool exists = false;
    int pauses = 0, unlocks = 0, updates = 0;
    int read_and_lock(std::vector<uint8_t>* data) override {
        int rc = reads.empty() ? (exists ? 77 : VESKLIB_ERR_OBJ_NOT_FOUND) : reads.front();
        if (!reads.empty())
            reads.pop_front();
        if (rc > 0)
            *data = stored;
        return rc;
    }
    int create(const NCLI_STATS& r) override {
        int rc = creates.empty() ? 1 : creates.front();
        if (!creates.empty())
            creates.pop_front();
        if (rc == 1)
            set(r);
        return rc;
    }
    int update_unlock(uint32_t tkt, const NCLI_STATS& r) override {
        EXPECT_EQ(tkt, 77u);
        ++updates;
        set(r);
        return 1;
    }
    int unlock(uint32_t) override { return ++unlocks, 1; }
    void pause() override { ++pauses; }
    void set(const NCLI_STATS& r) {
        stored.assign(sizeof r, 0);
        std::memcpy(stored.data(), &r, sizeof r);
        exists = true;
    }
    NCLI_STATS get() const {
        NCLI_STATS r;
        std::memcpy(&r, stored.data(), sizeof r);
        return r;
    }
};

TEST(NshimResults, RecordsOfSeveralWorkersAddUp) {
    FakeResults obj;
    ASSERT_EQ(Nshim_merge_results(obj, rec(1, 100, 10, 2, 5, 3)), 1); // not there: created
    ASSERT_EQ(Nshim_merge_results(obj, rec(1, 50, 5, 1, 4, 2)), 1);
    NCLI_STATS r = obj.get();
    EXPECT_EQ(r.valid, 1u);
    EXPECT_EQ(r.obj_bytes, 150u);
    EXPECT_EQ(r.msg_bytes, 15u);
    EXPECT_EQ(r.active, 3u);
    EXPECT_EQ(r.instances, 9u);
    EXPECT_EQ(r.messages, 5u);
    // A worker in its first second adds nothing; an empty or invalid stored record is replaced.
    ASSERT_EQ(Nshim_merge_results(obj, rec(0, 0, 0, 0, 7, 0)), 1);
    EXPECT_EQ(obj.get().obj_bytes, 150u);
    obj.set(rec(0, 0, 0, 0, 1, 0));
    ASSERT_EQ(Nshim_merge_results(obj, rec(1, 8, 8, 1, 1, 1)), 1);
    EXPECT_EQ(obj.get().obj_bytes, 8u);
    obj.stored.clear();
    ASSERT_EQ(Nshim_merge_results(obj, rec(1, 9, 9, 1, 1, 1)), 1);
    EXPECT_EQ(obj.get().obj_bytes, 9u);
}

TEST(NshimResults, LockedObjectIsWaitedForAndRaceToCreateStartsOver) {
    FakeResults obj;
    obj.set(rec(1, 1, 1, 1, 1, 1));
    obj.reads = {VESKLIB_ERR_OBJ_LOCKED, VESKLIB_ERR_OBJ_LOCKED, VESKLIB_ERR_OBJ_LOCKED};
    ASSERT_EQ(Nshim_merge_results(obj, rec(1, 1, 1, 1, 1, 1)), 1);
    EXPECT_EQ(obj.pauses, 3);
    EXPECT_EQ(obj.get().messages, 2u);

    // Another worker creates it between our read and our create: read again and merge.
    FakeResults race;
    race.reads = {VESKLIB_ERR_OBJ_NOT_FOUND};
    race.creates = {VESKLIB_ERR_OBJ_EXISTS};
    race.set(rec(1, 5, 5, 1, 1, 1));
    ASSERT_EQ(Nshim_merge_results(race, rec(1, 5, 5, 1, 1, 1)), 1);
    EXPECT_EQ(race.get().obj_bytes, 10u);
    EXPECT_EQ(race.updates, 1);
}

TEST(NshimResults, FailuresAreReportedAndLeaveTheObjectUnlocked) {
    FakeResults forever;
    forever.reads.assign(600, VESKLIB_ERR_OBJ_LOCKED);
    EXPECT_EQ(Nshim_merge_results(forever, rec(1, 1, 1, 1, 1, 1)), -1);
    EXPECT_EQ(forever.pauses, 500);

    // The results object is client-writable: a record of another length is refused and unlocked.
    FakeResults foreign;
    foreign.stored.assign(41, 1);
    foreign.exists = true;
    EXPECT_EQ(Nshim_merge_results(foreign, rec(1, 1, 1, 1, 1, 1)), -1);
    EXPECT_EQ(foreign.unlocks, 1);
    EXPECT_EQ(foreign.updates, 0);

    FakeResults cannot;
    cannot.reads = {VESKLIB_ERR_NOT_READY};
    EXPECT_EQ(Nshim_merge_results(cannot, rec(1, 1, 1, 1, 1, 1)), -1);
    FakeResults nocreate;
    nocreate.creates = {VESKLIB_ERR_NO_MEMORY};
    EXPECT_EQ(Nshim_merge_results(nocreate, rec(1, 1, 1, 1, 1, 1)), -1);
}

TEST(NshimOut, LogRecordBytes) {
    const std::vector<uint8_t> r = Nshim_log_record('E', '7', "pump low");
    const std::vector<uint8_t> want = {'E', '7', 0xA5, 0xA5, 'p', 'u', 'm', 'p', ' ', 'l', 'o', 'w', 0};
    EXPECT_EQ(r, want);
    // A text of 5000 characters is stored cut to 4096, still with its zero byte.
    const std::string big(5000, 'x');
    const std::vector<uint8_t> cut = Nshim_log_record(1, 2, big.c_str());
    ASSERT_EQ(cut.size(), 4096u + 5);
    EXPECT_EQ(cut[2], 0xA5);
    EXPECT_EQ(cut[3], 0xA5);
    EXPECT_EQ(cut[4 + 4095], 'x');
    EXPECT_EQ(cut.back(), 0);
}

TEST(NshimOut, ConnectorEntryWrapsTheTwinsJson) {
    std::vector<uint8_t> e;
    const std::string payload = R"({"level": 3, "ok": true})";
    ASSERT_TRUE(Nshim_wgk_entry("i1", payload.data(), uint32_t(payload.size()), &e));
    const std::string json = R"({"instanceId":"i1","payload":{"level":3,"ok":true}})";
    ASSERT_EQ(e.size(), json.size() + 4);
    EXPECT_EQ(std::vector<uint8_t>(e.begin(), e.begin() + 4), (std::vector<uint8_t>{0x01, 0x00, 0xA5, 0xA5}));
    EXPECT_EQ(std::string(e.begin() + 4, e.end()), json);
    const std::string number = "42";
    ASSERT_TRUE(Nshim_wgk_entry("i2", number.data(), 2, &e));
    EXPECT_EQ(std::string(e.begin() + 4, e.end()), R"({"instanceId":"i2","payload":42})");
    for (const char* bad : {"{not json", "", "{\"a\":1} trailing"})
        EXPECT_FALSE(Nshim_wgk_entry("i1", bad, uint32_t(std::strlen(bad)), &e)) << bad;
}

TEST(NcliMessage, PostedMessageBytesParseBackInTheWorker) {
    std::string m;
    ASSERT_TRUE(Ncli_build_dt_msg("pump", "i1", -1, "hello", 5, &m));
    const std::string want =
        std::string("\x26\x00\x00\x00", 4) + R"({"Model":"pump","Id":"i1","Source":-1})" + "hello";
    EXPECT_EQ(m, want);
    ASSERT_TRUE(Ncli_build_dt_msg("pump", "i1", 3000000000LL, "x", 1, &m));
    NSHIM_DT_MSG d;
    ASSERT_EQ(Nshim_parse_dt_msg(reinterpret_cast<const uint8_t*>(m.data()), m.size(), "pump", &d), 1);
    EXPECT_EQ(d.src_ig_id, 3000000000u);
    EXPECT_EQ(d.payload_len, 1u);
}

TEST(NcliModel, NamesTypesAndKeys) {
    const std::string n120(120, 'm'), n121(121, 'm');
    struct Case {
        const char* what;
        std::string name;
        bool ok;
    } names[] = {
        {"plain", "pump", true},       {"120 characters", n120, true}, {"121 characters", n121, false},
        {"empty", "", false},          {"parent", "..", false},        {"dot", ".", false},
        {"climbs out", "../x", false}, {"slash", "a/b", false},        {"backslash", "a\\b", false},
        {"control", "a\nb", false},    {"dots inside", "a..b", true},
    };
    for (const Case& c : names)
        EXPECT_EQ(Ncli_model_name_ok(c.name.c_str()), c.ok) << c.what;

    struct TypeCase {
        const char* path;
        uint32_t type;
    } types[] = {{"m.js", 1},  {"a.b.js", 1}, {"dir/m.zip", 2}, {"m.JS", 0},
                 {"m.txt", 0}, {"m", 0},      {"m.js.bak", 0},  {"./model", 0}};
    for (const TypeCase& c : types)
        EXPECT_EQ(Ncli_model_type(c.path), c.type) << c.path;

    const VESK_OBJKEY mk = Ncli_model_key(0x1234);
    EXPECT_TRUE(Ncli_is_model_key(mk));
    EXPECT_EQ(mk.app_id, 0x30000005u);
    EXPECT_EQ(mk.obj_id.u32_comp[0], 0xBDBD1919u);
    EXPECT_EQ(mk.obj_id.u32_comp[1], 4u);
    const VESK_OBJKEY gk = Ncli_grid_key(77);
    EXPECT_FALSE(Ncli_is_model_key(gk));
    EXPECT_EQ(gk.obj_id.u32_comp[0], 77u);
    EXPECT_EQ(gk.obj_id.u32_comp[2], 0xBDBD3535u);
    EXPECT_EQ(Ncli_grid_name("pump"), "__pump_IG");
}

TEST(NcliStats, DocumentFromMergedRecord) {
    NCLI_STATS_REC r{1, 600, 50, 3, 7, 10, 0};
    std::string doc;
    ASSERT_EQ(Ncli_stats_doc("pump", r, &doc), 1);
    EXPECT_EQ(doc,
              R"({"name":"pump","status":"Running","averageSize":200.0,"averageMessageSize":5.0,)"
              R"("messagesPerSecond":2.0,"totalInstances":7,"totalActiveInstances":3,"totalMessages":10})");
    NCLI_STATS_REC idle{1, 0, 0, 0, 2, 0, 0};
    ASSERT_EQ(Ncli_stats_doc("pump", idle, &doc), 1);
    EXPECT_NE(doc.find(R"("averageSize":0.0,"averageMessageSize":0.0,"messagesPerSecond":0.0)"),
              std::string::npos)
        << doc;
}

} // namespace

// Twin messages on their way to the Node.js host: the posted parameters are checked, the host gets the
// instance's state before the message (stored state or a new instance), the state it gives is stored with
// the message's source, a state that cannot be stored fails the message, and above the memory bound the
// oldest instances are named for the host to drop - never the one just recorded.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "node/nshim_deliver.h"
#include "node/nshim_msg.h"
#include "vesk/vesklib.h"

namespace {

std::vector<uint8_t> dt_msg(const std::string& json, const std::string& payload) {
    std::vector<uint8_t> b(4);
    uint32_t n = uint32_t(json.size());
    memcpy(b.data(), &n, 4);
    b.insert(b.end(), json.begin(), json.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

TEST(NshimDtMsg, PostedMessageParses) {
    // Hand-written: length 38, {"Model":"pump","Id":"i1","Source":-1}, payload "hello".
    const char bytes[] = "\x26\x00\x00\x00{\"Model\":\"pump\",\"Id\":\"i1\",\"Source\":-1}hello";
    NSHIM_DT_MSG m;
    ASSERT_EQ(Nshim_parse_dt_msg(reinterpret_cast<const uint8_t*>(bytes), sizeof bytes - 1, "pump", &m), 1);
    EXPECT_STREQ(m.model, "pump");
    EXPECT_STREQ(m.id, "i1");
    EXPECT_EQ(m.src_ig_id, NSHIM_SOURCE_OUTSIDE);
    EXPECT_EQ(m.msg_offset, 42u);
    EXPECT_EQ(m.payload_len, 5u);

    auto empty = dt_msg(R"({"Id":"i1","Source":7,"Model":"pump"})", "");
    ASSERT_EQ(Nshim_parse_dt_msg(empty.data(), empty.size(), nullptr, &m), 1);
    EXPECT_EQ(m.src_ig_id, 7u);
    EXPECT_EQ(m.payload_len, 0u);
}

TEST(NshimDtMsg, MalformedMessagesAreRefused) {
    const std::string n120(120, 'n');
    const std::string ok_json = R"({"Model":"pump","Id":"i1","Source":3})";
    auto long_len = dt_msg(ok_json, "x");
    long_len[0] += 2;
    struct Case {
        const char* what;
        std::vector<uint8_t> buf;
        bool ok;
    } cases[] = {
        {"120-character names", dt_msg(R"({"Model":"pump","Id":")" + n120 + R"(","Source":1})", "x"), true},
        {"largest payload", dt_msg(ok_json, std::string(4096, 'p')), true},
        {"payload over 4096", dt_msg(ok_json, std::string(4097, 'p')), false},
        {"JSON length past the end", long_len, false},
        {"no length word", {1, 0}, false},
        {"empty JSON", dt_msg("", "x"), false},
        {"not an object", dt_msg("[1,2,3]", "x"), false},
        {"member missing", dt_msg(R"({"Model":"pump","Id":"i1"})", "x"), false},
        {"extra member", dt_msg(R"({"Model":"pump","Id":"i1","Source":1,"X":1})", "x"), false},
        {"duplicate member", dt_msg(R"({"Model":"pump","Id":"i1","Id":"i2"})", "x"), false},
        {"source 0", dt_msg(R"({"Model":"pump","Id":"i1","Source":0})", "x"), false},
        {"source below -1", dt_msg(R"({"Model":"pump","Id":"i1","Source":-2})", "x"), false},
        {"source past 32 bits", dt_msg(R"({"Model":"pump","Id":"i1","Source":4294967296})", "x"), false},
        {"source as text", dt_msg(R"({"Model":"pump","Id":"i1","Source":"1"})", "x"), false},
        {"id of 121 characters", dt_msg(R"({"Model":"pump","Id":"x)" + n120 + R"(","Source":1})", "x"),
         false},
        {"empty id", dt_msg(R"({"Model":"pump","Id":"","Source":1})", "x"), false},
        {"zero byte in id", dt_msg(R"({"Model":"pump","Id":"a\u0000b","Source":1})", "x"), false},
        {"another model", dt_msg(R"({"Model":"valve","Id":"i1","Source":1})", "x"), false},
    };
    for (auto& c : cases) {
        NSHIM_DT_MSG m;
        EXPECT_EQ(Nshim_parse_dt_msg(c.buf.data(), c.buf.size(), "pump", &m) == 1, c.ok) << c.what;
    }
}

TEST(NshimDtMsg, StoredInstanceObjectLayout) {
    auto obj = Nshim_inst_obj(0x01020304, "ab", 3);
    const uint8_t want[] = {4, 3, 2, 1, 3, 0, 0, 0, 'a', 'b', 0};
    ASSERT_EQ(obj.size(), sizeof want);
    EXPECT_EQ(memcmp(obj.data(), want, sizeof want), 0);
}

TEST(NshimInstanceTable, SizesAndEvictionOrder) {
    NshimInstances t;
    t.set_bound(100);
    // hdtid & 3 is the slot: a (slot 0), b (slot 1), c (slot 0).
    EXPECT_TRUE(t.record(0x10, "a", 30).empty());
    EXPECT_TRUE(t.record(0x21, "b", 30).empty());
    EXPECT_TRUE(t.record(0x30, "c", 30).empty());
    // Recording a again counts its length once and makes it the newest of its slot.
    EXPECT_TRUE(t.record(0x10, "a", 40).empty());
    EXPECT_EQ(t.total(), 100u);
    uint32_t len = 0;
    ASSERT_TRUE(t.recorded_len(0x10, "a", &len));
    EXPECT_EQ(len, 40u);
    // Over the bound: the oldest of the recording slot goes first (c, since a was recorded again).
    EXPECT_EQ(t.record(0x10, "a", 50), std::vector<std::string>{"c"});
    EXPECT_EQ(t.total(), 80u);
    // A new instance of slot 1 over the bound: slot 1's oldest is b.
    EXPECT_EQ(t.record(0x41, "d", 30), std::vector<std::string>{"b"});
    // Bound 0: every other instance goes, never the one just recorded, whatever slot it is in.
    t.set_bound(0);
    EXPECT_EQ(t.record(0x52, "e", 1), (std::vector<std::string>{"a", "d"}));
    EXPECT_EQ(t.count(), 1u);
    EXPECT_EQ(t.total(), 1u);
    EXPECT_FALSE(t.recorded_len(0x10, "a", &len));
    EXPECT_TRUE(t.record(0x52, "e", 0).empty());
    EXPECT_EQ(t.total(), 0u);
}

// ---- delivery -----------------------------------------------------------------------------------------

// The store as the slot's handle sees it.
class MapStore : public NshimStateStore {
public:
    int read(const std::string& model, const std::string& id, std::vector<uint8_t>* obj) override {
        ++reads;
        if (read_error != 0)
            return read_error;
        auto it = objs.find(model + "/" + id);
        if (it == objs.end())
            return VESKLIB_ERR_OBJ_NOT_FOUND;
        *obj = it->second;
        return 1;
    }
    int write(const std::string& model, const std::string& id, const std::vector<uint8_t>& obj) override {
        if (write_error != 0)
            return write_error;
        objs[model + "/" + id] = obj;
        return 1;
    }
    std::string state(const std::string& key) {
        auto& o = objs.at(key);
        return std::string(reinterpret_cast<const char*>(o.data()) + 8);
    }
    uint32_t source(const std::string& key) {
        uint32_t s;
        memcpy(&s, objs.at(key).data(), 4);
        return s;
    }
    std::map<std::string, std::vector<uint8_t>> objs;
    int read_error = 0, write_error = 0, reads = 0;
};

// A Node.js host whose twins append each payload to their state and give it back.
struct Host {
    std::map<std::string, std::string> mem;
    std::vector<std::string> ops;
    int32_t fail_with = 0;
    bool give_state = true;
};
Host host;

int32_t host_cb(uint64_t op, const char* model, const char* id, const void* data, uint64_t n) {
    host.ops.push_back(std::to_string(op) + ":" + id);
    if (host.fail_with != 0)
        return host.fail_with;
    switch (op) {
    case NSHIM_OP_CREATE:
        host.mem[id] = "";
        return 1;
    case NSHIM_OP_STATE:
        host.mem[id] = std::string(static_cast<const char*>(data));
        return 1;
    case NSHIM_OP_MESSAGE: {
        auto it = host.mem.find(id);
        if (it == host.mem.end())
            return NSHIM_CB_NOT_LOADED;
        it->second += static_cast<const char*>(data);
        if (!host.give_state)
            return 1;
        char** drop;
        uint32_t ndrop;
        if (Nshim_put_object(model, id, it->second.c_str(), uint32_t(it->second.size() + 1), &drop, &ndrop) !=
            1)
            return -1;
        for (uint32_t i = 0; i < ndrop; ++i)
            host.mem.erase(drop[i]);
        Nshim_free_lrulist(drop, ndrop);
        return 1;
    }
    }
    return -1;
}

class NshimDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        host = Host{};
        Nshim_instances().clear();
        Nshim_set_max_mem(NSHIM_DEF_MAX_MEM);
    }
    void TearDown() override { Nshim_instances().clear(); }
    NSHIM_OUTCOME post(const std::string& id, const std::string& payload, uint32_t src = 7) {
        NSHIM_WORK w{0, src, "pump", id, payload};
        EXPECT_EQ(Nshim_hdtid("pump", id.c_str(), &w.hdtid), 1);
        host.ops.clear();
        return Nshim_deliver(w, host_cb, store);
    }
    MapStore store;
};

TEST_F(NshimDelivery, FirstMessageCreatesTheInstanceAndStoresItsState) {
    NSHIM_OUTCOME o = post("i1", "a", 9);
    EXPECT_TRUE(o.ok);
    EXPECT_TRUE(o.new_instance);
    EXPECT_EQ(host.ops, (std::vector<std::string>{"3:i1", "1:i1", "3:i1"}));
    EXPECT_EQ(store.state("pump/i1"), "a");
    EXPECT_EQ(store.source("pump/i1"), 9u);
    ASSERT_TRUE(o.size_known);
    EXPECT_EQ(o.state_size, 2u);
    // The next message finds the instance in the host: one call, the state grows in order.
    o = post("i1", "b");
    EXPECT_TRUE(o.ok);
    EXPECT_FALSE(o.new_instance);
    EXPECT_EQ(host.ops, std::vector<std::string>{"3:i1"});
    EXPECT_EQ(store.state("pump/i1"), "ab");
}

TEST_F(NshimDelivery, EvictedInstancesAreReloadedWithTheirState) {
    Nshim_set_max_mem(0);
    const char* ids[] = {"i1", "i2", "i3"};
    for (int round = 0; round < 3; ++round)
        for (const char* id : ids)
            ASSERT_TRUE(post(id, std::to_string(round)).ok) << id << " round " << round;
    // With no room every recording drops all other instances, so each later message reloads its state.
    EXPECT_EQ(host.mem.size(), 1u);
    EXPECT_EQ(host.ops, (std::vector<std::string>{"3:i3", "2:i3", "3:i3"}));
    for (const char* id : ids)
        EXPECT_EQ(store.state(std::string("pump/") + id), "012") << id;
    EXPECT_EQ(Nshim_instances().count(), 1u);
}

TEST_F(NshimDelivery, FailuresFailTheMessage) {
    ASSERT_TRUE(post("i1", "a").ok);
    host.mem.clear(); // the host lost it: the next message loads it
    struct Case {
        const char* what;
        int read_error, write_error;
        std::vector<uint8_t> stored;
        int32_t host_fails;
    } cases[] = {
        {"state cannot be stored", 0, -5, {}, 0},
        {"stored state cannot be read", -3, 0, {}, 0},
        {"stored object without a state", 0, 0, {7, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"host fails the message", 0, 0, {}, -7},
    };
    for (auto& c : cases) {
        MapStore saved = store;
        store.read_error = c.read_error;
        store.write_error = c.write_error;
        if (!c.stored.empty())
            store.objs["pump/i1"] = c.stored;
        host.fail_with = c.host_fails;
        EXPECT_FALSE(post("i1", "b").ok) << c.what;
        host.fail_with = 0;
        host.mem.clear();
        store = saved;
    }
    EXPECT_EQ(store.state("pump/i1"), "a");
}

TEST_F(NshimDelivery, StatesAreTakenOnlyForTheMessageBeingHandled) {
    char** drop = nullptr;
    uint32_t ndrop = 0;
    EXPECT_EQ(Nshim_put_object("pump", "i1", "x", 2, &drop, &ndrop), -1) << "no message being handled";
    EXPECT_EQ(Nshim_put_object("pump", "i1", nullptr, 2, &drop, &ndrop), -1);
    EXPECT_EQ(Nshim_put_object("pump", "i1", "x", 2, nullptr, &ndrop), -1);
    Nshim_free_lrulist(nullptr, 3); // a list that disagrees with its count is left alone
    EXPECT_EQ(Nshim_instances().count(), 0u);

    // A host that gives no state for an instance it never recorded: the message completes, its size is
    // unknown (statistics skip it).
    host.give_state = false;
    NSHIM_OUTCOME o = post("i9", "a");
    EXPECT_TRUE(o.ok);
    EXPECT_FALSE(o.size_known);
    EXPECT_TRUE(store.objs.empty());
}

} // namespace

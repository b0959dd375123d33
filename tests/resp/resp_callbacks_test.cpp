// The contracts the daemon relies on: hash slots and command kinds handed to the hash-slot callback, MOVED
// redirections from the cluster map, key-change notices and key pointer lifetime, the command copy handed out
// for replication (absolute expiry, resolved random pops) replayed by replica-side clients, database
// iteration through the database callback, FLUSHDB, and publish/subscribe signals.
#include "resp/resp_int.h"
#include "resp_harness.h"

#include <chrono>
#include <gtest/gtest.h>
#include <set>
#include <strings.h>

using namespace resp_test;

namespace {

bool eq_word(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(RespCallbacks, HashSlotsFollowCrc16AndHashTags) {
    EXPECT_EQ(RaKeyHashSlot("foo", 3), 12182);
    EXPECT_EQ(RaKeyHashSlot("bar", 3), 5061);
    EXPECT_EQ(RaKeyHashSlot("123456789", 9), 0x31C3);
    EXPECT_EQ(RaKeyHashSlot("{user1000}.following", 20), RaKeyHashSlot("{user1000}.followers", 20));
    EXPECT_EQ(RaKeyHashSlot("{user1000}.following", 20), RaKeyHashSlot("user1000", 8));
    EXPECT_EQ(RaKeyHashSlot("{}x", 3), RaKeyHashSlot("{}x", 3));
    EXPECT_NE(RaKeyHashSlot("{}x", 3), RaKeyHashSlot("x", 1)); // an empty tag does not count
    EXPECT_EQ(RaKeyHashSlot("a{b}{c}", 7), RaKeyHashSlot("b", 1));
    for (int i = 0; i < 100000; i++) {
        std::string k = "key:" + std::to_string(i);
        int s = RaKeyHashSlot(k.data(), k.size());
        ASSERT_GE(s, 0);
        ASSERT_LT(s, RA_CLUSTER_SLOTS);
    }
}

struct KindRow {
    std::vector<std::string> args;
    int slot, is_write, kind;
};

TEST(RespCallbacks, CommandsArriveWithTheirSlotAndKind) {
    const int foo = 12182;
    const std::vector<KindRow> rows = {
        {{"GET", "foo"}, foo, 0, RA_CMD_WRITE},
        {{"SET", "foo", "1"}, foo, 1, RA_CMD_WRITE},
        {{"MGET", "{foo}a", "{foo}b"}, foo, 0, RA_CMD_WRITE},
        {{"BLPOP", "foo", "0.01"}, foo, 1, RA_CMD_WRITE},
        {{"PING"}, RA_KEYLESS_SLOT, 0, RA_CMD_SERVER},
        {{"DBSIZE"}, RA_KEYLESS_SLOT, 0, RA_CMD_SERVER},
        {{"FLUSHDB"}, RA_KEYLESS_SLOT, 0, RA_CMD_SERVER},
        {{"CLUSTER", "SLOTS"}, RA_KEYLESS_SLOT, 0, RA_CMD_SERVER},
        {{"PUBLISH", "ch", "m"}, RA_KEYLESS_SLOT, 0, RA_CMD_PUBSUB},
        {{"WATCH", "foo"}, foo, 1, RA_CMD_WATCH},
        {{"UNWATCH"}, RA_KEYLESS_SLOT, 1, RA_CMD_UNWATCH},
        {{"MULTI"}, RA_KEYLESS_SLOT, 0, RA_CMD_MULTI},
        {{"DISCARD"}, RA_KEYLESS_SLOT, 1, RA_CMD_DISCARD},
        {{"EXEC"}, RA_KEYLESS_SLOT, 1, RA_CMD_EXEC},
        {{"SUBSCRIBE", "ch"}, RA_KEYLESS_SLOT, 0, RA_CMD_PUBSUB},
    };
    for (auto& r : rows) {
        Harness h;
        RaClient* c = h.client();
        h.run(c, r.args);
        ASSERT_EQ(h.slot_calls.size(), 1u) << r.args[0];
        EXPECT_EQ(h.slot_calls[0].slot, r.slot) << r.args[0];
        EXPECT_EQ(h.slot_calls[0].is_write, r.is_write) << r.args[0];
        EXPECT_EQ(h.slot_calls[0].kind, r.kind) << r.args[0];
    }
}

TEST(RespCallbacks, RefusedCommandsInsideMultiAreIgnoredWritesAndExecDiscards) {
    Harness h;
    RaClient* c = h.client();
    h.run(c, {"MULTI"});
    h.slot_calls.clear();
    EXPECT_EQ(h.run(c, {"GET"}), "-ERR wrong number of arguments for 'get' command\r\n");
    EXPECT_EQ(h.run(c, {"MGET", "a", "b"}), "-CROSSSLOT Keys in request don't hash to the same slot\r\n");
    ASSERT_EQ(h.slot_calls.size(), 2u);
    for (auto& s : h.slot_calls) {
        EXPECT_EQ(s.kind, RA_CMD_IGNORED_WRITE);
        EXPECT_EQ(s.is_write, 1);
        EXPECT_EQ(s.slot, RA_KEYLESS_SLOT);
    }
    h.slot_calls.clear();
    EXPECT_EQ(h.run(c, {"EXEC"}), "-EXECABORT Transaction discarded because of previous errors.\r\n");
    ASSERT_EQ(h.slot_calls.size(), 1u);
    EXPECT_EQ(h.slot_calls[0].kind, RA_CMD_EXEC_DISCARD);
    // Outside a transaction a refused command never reaches the callback.
    h.slot_calls.clear();
    EXPECT_EQ(h.run(c, {"MGET", "a", "b"}), "-CROSSSLOT Keys in request don't hash to the same slot\r\n");
    EXPECT_EQ(h.run(c, {"NOSUCH"}), "-ERR unknown command 'NOSUCH', with args beginning with: \r\n");
    EXPECT_TRUE(h.slot_calls.empty());
}

TEST(RespCallbacks, KeyedCommandsWithoutDatabaseAreRedirected) {
    Harness h;
    RaNode* other = RaClusterAddNode("10.0.0.2", 7000, 0, 0);
    RaNode* me = RaClusterAddNode("10.0.0.1", 7001, 1, 0);
    for (int s = 0; s < RA_CLUSTER_SLOTS; s++)
        ASSERT_EQ(RaClusterAddSlot(s < 8192 ? me : other, s), 1);
    h.on_slot = [](RaClient* c, int slot, int, int kind) {
        if (kind == RA_CMD_SERVER)
            return 0;
        return RaFinishCommand(c, 0);
    };
    RaClient* c = h.client();
    EXPECT_EQ(h.run(c, {"GET", "foo"}), "-MOVED 12182 10.0.0.2:7000\r\n");
    EXPECT_EQ(h.run(c, {"SET", "bar", "x"}), "-MOVED 5061 10.0.0.1:7001\r\n");
    EXPECT_EQ(h.run(c, {"PING"}), "+PONG\r\n");
    EXPECT_EQ(h.run(c, {"EXEC"}), "-ERR EXEC without MULTI\r\n");
    ASSERT_EQ(RaClusterDelSlot(12182), 1);
    EXPECT_EQ(h.run(c, {"GET", "foo"}), "-CLUSTERDOWN Hash slot not served\r\n");
    Reply slots = parse_reply(h.run(c, {"CLUSTER", "SLOTS"}));
    ASSERT_EQ(slots.elems.size(), 3u);
    EXPECT_EQ(slots.elems[0].elems[0].str, "0");
    EXPECT_EQ(slots.elems[0].elems[1].str, "8191");
    EXPECT_EQ(slots.elems[0].elems[2].elems[0].str, "10.0.0.1");
    EXPECT_EQ(slots.elems[1].elems[1].str, "12181");
    EXPECT_EQ(slots.elems[2].elems[0].str, "12183");
    std::string nodes = parse_reply(h.run(c, {"CLUSTER", "NODES"})).str;
    EXPECT_NE(nodes.find("10.0.0.1:7001@17001 myself,master - 0 0 1 connected 0-8191"), std::string::npos);
    EXPECT_NE(nodes.find("8192-12181 12183-16383"), std::string::npos);
    std::string info = parse_reply(h.run(c, {"CLUSTER", "INFO"})).str;
    EXPECT_NE(info.find("cluster_state:fail"), std::string::npos);
    EXPECT_NE(info.find("cluster_slots_assigned:16383"), std::string::npos);
    std::string myid = parse_reply(h.run(c, {"CLUSTER", "MYID"})).str;
    EXPECT_EQ(myid.size(), 40u);
    EXPECT_EQ(nodes.find(myid + " 10.0.0.1"), 0u + nodes.find(myid));
    RaClusterDelNode(other);
    EXPECT_EQ(parse_reply(h.run(c, {"CLUSTER", "SLOTS"})).elems.size(), 1u);
    EXPECT_EQ(RaClusterAddSlot(other, 1), 0);
    RaClusterDelNode(me);
}

// Before a keyed command is redirected, the daemon is asked whether the slot is served here: while the slot
// has no settled master it holds the client at the partition's gate, and the redirection then names the owner
// the map shows. Commands that run are not asked, nor are replaying clients (no connection state), for which
// the daemon treats the question as a broken invariant.
TEST(RespCallbacks, RedirectionAsksWhetherTheSlotIsServedHere) {
    Harness h;
    RaNode* later = RaClusterAddNode("10.0.0.2", 7000, 0, 0);
    h.on_slot = [&](RaClient* c, int slot, int, int kind) {
        if (kind == RA_CMD_CHECKLOCAL) {
            // The wait at the gate ends when a gateway update gives the slot its master.
            EXPECT_EQ(RaClusterDelSlot(slot), 1);
            EXPECT_EQ(RaClusterAddSlot(later, slot), 1);
            return 0;
        }
        if (kind == RA_CMD_SERVER)
            return 0;
        return RaFinishCommand(c, 0);
    };
    const int foo = 12182;
    struct Row {
        std::vector<std::string> args;
        std::string reply;
        std::vector<SlotCall> calls;
    };
    const std::vector<Row> rows = {
        {{"SET", "foo", "1"},
         "-MOVED 12182 10.0.0.2:7000\r\n",
         {{foo, 1, RA_CMD_WRITE}, {foo, 1, RA_CMD_CHECKLOCAL}}},
        {{"GET", "foo"},
         "-MOVED 12182 10.0.0.2:7000\r\n",
         {{foo, 0, RA_CMD_WRITE}, {foo, 0, RA_CMD_CHECKLOCAL}}},
        {{"WATCH", "foo"},
         "-MOVED 12182 10.0.0.2:7000\r\n",
         {{foo, 1, RA_CMD_WATCH}, {foo, 1, RA_CMD_CHECKLOCAL}}},
        {{"PING"}, "+PONG\r\n", {{RA_KEYLESS_SLOT, 0, RA_CMD_SERVER}}},
    };
    RaClient* c = h.client();
    for (auto& r : rows) {
        RaInit();
        h.slot_calls.clear();
        EXPECT_EQ(h.run(c, r.args), r.reply) << r.args[0];
        ASSERT_EQ(h.slot_calls.size(), r.calls.size()) << r.args[0];
        for (size_t i = 0; i < r.calls.size(); i++) {
            EXPECT_EQ(h.slot_calls[i].slot, r.calls[i].slot) << r.args[0] << " call " << i;
            EXPECT_EQ(h.slot_calls[i].is_write, r.calls[i].is_write) << r.args[0] << " call " << i;
            EXPECT_EQ(h.slot_calls[i].kind, r.calls[i].kind) << r.args[0] << " call " << i;
        }
    }
    RaInit();
    RaClient* rep = h.replica(nullptr);
    h.slot_calls.clear();
    EXPECT_EQ(h.run(rep, {"GET", "foo"}), "-CLUSTERDOWN Hash slot not served\r\n");
    EXPECT_TRUE(h.slot_calls.empty());
    RaClusterDelNode(later);
}

// The daemon keeps its node handles across a map reset (which it calls while no client exists yet) and then
// reuses or deletes them; moving a slot always takes a delete and an add, each answering 1.
TEST(RespCallbacks, NodeHandlesSurviveAMapReset) {
    Harness h;
    h.on_slot = [](RaClient* c, int, int, int kind) {
        return kind == RA_CMD_SERVER ? 0 : RaFinishCommand(c, 0);
    };
    RaClient* c = h.client();
    RaNode* n = RaClusterAddNode("10.0.0.9", 7009, 0, 0);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(RaClusterAddSlot(n, 5), 1);
    EXPECT_EQ(RaInit(), 1);
    EXPECT_EQ(parse_reply(h.run(c, {"CLUSTER", "SLOTS"})).elems.size(), 0u);
    for (int s = 0; s < 16; s++) {
        EXPECT_EQ(RaClusterDelSlot(s), 1) << s; // also for a slot without owner
        EXPECT_EQ(RaClusterAddSlot(n, s), 1) << s;
    }
    Reply slots = parse_reply(h.run(c, {"CLUSTER", "SLOTS"}));
    ASSERT_EQ(slots.elems.size(), 1u);
    EXPECT_EQ(slots.elems[0].elems[0].str, "0");
    EXPECT_EQ(slots.elems[0].elems[1].str, "15");
    EXPECT_EQ(slots.elems[0].elems[2].elems[0].str, "10.0.0.9");
    RaClusterDelNode(n);
    EXPECT_EQ(parse_reply(h.run(c, {"CLUSTER", "SLOTS"})).elems.size(), 0u);
}

// Every command reaches the callback with a kind the daemon accepts for its slot and direction: keyed
// commands as plain (0) or WATCH (write); keyless writes only as EXEC, DISCARD or UNWATCH; keyless reads as
// publish/subscribe, MULTI or server commands. Anything else is a broken invariant on the daemon's side.
TEST(RespCallbacks, EveryCommandHasAKindTheDaemonAccepts) {
    for (const ra::Cmd& cmd : ra::command_table()) {
        bool keyed = cmd.first > 0 || cmd.keys;
        bool write = (cmd.flags & ra::F_WRITE) != 0;
        std::set<int> ok;
        if (keyed)
            ok = write ? std::set<int>{RA_CMD_WRITE, RA_CMD_WATCH} : std::set<int>{RA_CMD_WRITE};
        else if (write)
            ok = {RA_CMD_EXEC, RA_CMD_DISCARD, RA_CMD_UNWATCH};
        else
            ok = {RA_CMD_PUBSUB, RA_CMD_MULTI, RA_CMD_SERVER};
        EXPECT_TRUE(ok.count(cmd.kind)) << cmd.name << " kind " << cmd.kind << (write ? " write" : " read")
                                        << (keyed ? " keyed" : " keyless");
    }
}

long failing_writer(RaClient*, const char*, size_t) {
    return -1;
}

// A reply that cannot be written ends the client: it runs no later input.
TEST(RespCallbacks, AFailedReplyWriteEndsTheClient) {
    Harness h;
    RaClient* c = h.client();
    RaInstallWriterCallback(failing_writer);
    h.feed(c, encode({"SET", "a", "1"}));
    EXPECT_EQ(h.last_process, 1);
    EXPECT_EQ(h.last_write, -1);
    h.feed(c, encode({"SET", "b", "1"}));
    EXPECT_EQ(h.last_process, 1);
    EXPECT_EQ(RaDbSize(h.db), 1u);
}

TEST(RespCallbacks, KeyChangeNoticesAndKeyPointerLifetime) {
    Harness h;
    RaClient* c = h.client();
    std::vector<std::string> wide_hset = {"HSET", "h2"}; // past the packed form's size
    for (int i = 0; i < 600; i++) {
        wide_hset.push_back("f" + std::to_string(i));
        wide_hset.push_back("v");
    }
    struct Step {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, int>> notices;
    };
    const std::vector<Step> steps = {
        {{"SET", "k", "v"}, {{"k", RA_KEY_ADD}, {"k", RA_KEY_MODIFY}}},
        {{"SET", "k", "w"}, {{"k", RA_KEY_OVERWRITE}, {"k", RA_KEY_MODIFY}}},
        {{"APPEND", "k", "x"}, {{"k", RA_KEY_OVERWRITE}, {"k", RA_KEY_MODIFY}}},
        {{"GET", "k"}, {}},
        {{"SET", "k", "v", "NX"}, {}},
        {{"EXPIRE", "k", "100"}, {{"k", RA_KEY_OVERWRITE}, {"k", RA_KEY_MODIFY}}},
        {{"RENAME", "k", "{k}2"}, {{"k", RA_KEY_DELETE}, {"{k}2", RA_KEY_ADD}, {"{k}2", RA_KEY_MODIFY}}},
        {{"RPUSH", "l", "a"}, {{"l", RA_KEY_ADD}, {"l", RA_KEY_MODIFY}}},
        {{"LPOP", "l"}, {{"l", RA_KEY_DELETE}}},
        {{"LPOP", "l"}, {}},
        {{"HSET", "h", "f", "1"}, {{"h", RA_KEY_ADD}, {"h", RA_KEY_MODIFY}}},
        {{"HINCRBY", "h", "f", "1"}, {{"h", RA_KEY_OVERWRITE}, {"h", RA_KEY_MODIFY}}},
        {{"DEL", "h", "h"}, {{"h", RA_KEY_DELETE}}},
        {{"UNLINK", "{k}2"}, {{"{k}2", RA_KEY_DELETE}}},
        {{"ZADD", "z", "XX", "1", "a"}, {}},
        {{"SET", "e", "v", "PX", "100000"}, {{"e", RA_KEY_ADD}, {"e", RA_KEY_MODIFY}}},
        {{"PEXPIRE", "e", "-1"}, {{"e", RA_KEY_DELETE}}},
        // Values that outgrow their key's entry or change form keep the key where its notices put it.
        {{"SET", "g", "short"}, {{"g", RA_KEY_ADD}, {"g", RA_KEY_MODIFY}}},
        {{"APPEND", "g", std::string(3000, 'x')}, {{"g", RA_KEY_OVERWRITE}, {"g", RA_KEY_MODIFY}}},
        {{"SET", "g", std::string(100000, 'y')}, {{"g", RA_KEY_OVERWRITE}, {"g", RA_KEY_MODIFY}}},
        {{"SET", "g", "tiny"}, {{"g", RA_KEY_OVERWRITE}, {"g", RA_KEY_MODIFY}}},
        {{"HSET", "h2", "f", "v"}, {{"h2", RA_KEY_ADD}, {"h2", RA_KEY_MODIFY}}},
        {wide_hset, {{"h2", RA_KEY_OVERWRITE}, {"h2", RA_KEY_MODIFY}}},
        {{"SET", "h2", "now a string"}, {{"h2", RA_KEY_OVERWRITE}, {"h2", RA_KEY_MODIFY}}},
        {{"COPY", "h2", "{h2}c"}, {{"{h2}c", RA_KEY_ADD}, {"{h2}c", RA_KEY_MODIFY}}},
        {{"RENAME", "{h2}c", "h2"},
         {{"{h2}c", RA_KEY_DELETE}, {"h2", RA_KEY_OVERWRITE}, {"h2", RA_KEY_MODIFY}}},
        {{"ZADD", "z2", "1", "a"}, {{"z2", RA_KEY_ADD}, {"z2", RA_KEY_MODIFY}}},
        {{"ZADD", "z2", "2", std::string(100, 'm')}, {{"z2", RA_KEY_OVERWRITE}, {"z2", RA_KEY_MODIFY}}},
        {{"DEL", "g"}, {{"g", RA_KEY_DELETE}}},
        {{"DEL", "h2"}, {{"h2", RA_KEY_DELETE}}},
        {{"DEL", "z2"}, {{"z2", RA_KEY_DELETE}}},
    };
    std::map<std::string, const char*> live;
    for (auto& st : steps) {
        h.notices.clear();
        h.run(c, st.args);
        ASSERT_EQ(h.notices.size(), st.notices.size()) << st.args[0];
        for (size_t i = 0; i < st.notices.size(); i++) {
            const Notice& n = h.notices[i];
            EXPECT_EQ(n.key, st.notices[i].first) << st.args[0];
            EXPECT_EQ(n.type, st.notices[i].second) << st.args[0];
            EXPECT_EQ(n.db, h.db);
            if (n.type == RA_KEY_ADD)
                live[n.key] = n.ptr;
            else {
                // Every later notice hands out the pointer of the add, and its bytes are still the key.
                ASSERT_TRUE(live.count(n.key)) << n.key;
                EXPECT_EQ(n.ptr, live[n.key]) << n.key;
            }
            if (n.type == RA_KEY_DELETE)
                live.erase(n.key);
        }
        for (auto& kv : live)
            EXPECT_EQ(std::string(kv.second, kv.first.size()), kv.first) << "pointer of " << kv.first;
    }
}

TEST(RespCallbacks, PendingCommandCarriesAbsoluteExpiryAndReplaysAlike) {
    Harness h;
    RaClient* c = h.client();
    RaDb* rdb = RaCreateDb();
    h.extra_dbs.push_back(rdb);
    RaClient* rep = h.replica(rdb);
    std::string pending;
    h.on_slot = [&](RaClient* cl, int, int, int kind) {
        if (kind == RA_CMD_SERVER)
            return 0;
        const char* b;
        size_t n;
        EXPECT_EQ(RaGetPendingCommand(cl, &b, &n), 1);
        pending.assign(b, n);
        RaSetClientDb(cl, h.db);
        return RaFinishCommand(cl, 1);
    };
    const std::vector<std::vector<std::string>> cmds = {
        {"SET", "a", "1", "EX", "1000"},
        {"SET", "b", "1", "PX", "500000", "GET"},
        {"SETEX", "c", "700", "v"},
        {"PSETEX", "d", "800000", "v"},
        {"SET", "e", "1"},
        {"EXPIRE", "e", "900"},
        {"SET", "f", "1"},
        {"PEXPIRE", "f", "600000", "NX"},
        {"SET", "g", "1"},
        {"EXPIREAT", "g", std::to_string(now_ms() / 1000 + 5000)},
        {"SET", "h", "1", "EXAT", std::to_string(now_ms() / 1000 + 4000)},
    };
    for (auto& cmd : cmds) {
        long long before = now_ms();
        h.run(c, cmd);
        Reply p = parse_reply(pending);
        bool relative = false;
        for (auto& e : p.elems)
            if (eq_word(e.str, "EX") || eq_word(e.str, "PX") || eq_word(e.str, "EXAT") ||
                eq_word(e.str, "SETEX") || eq_word(e.str, "PSETEX") || eq_word(e.str, "EXPIRE") ||
                eq_word(e.str, "PEXPIRE") || eq_word(e.str, "EXPIREAT"))
                relative = true;
        EXPECT_FALSE(relative) << pending;
        // Replay the copy on the replica's database somewhat later: the expiry instant must be the same.
        while (now_ms() <= before + 2) {
        }
        std::string dummy = h.feed(rep, pending);
    }
    for (const char* k : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
        char *b1, *b2;
        size_t l1, l2;
        ASSERT_EQ(RaSerializeObject(k, 1, h.db, &b1, &l1), RA_OK) << k;
        ASSERT_EQ(RaSerializeObject(k, 1, rdb, &b2, &l2), RA_OK) << k;
        EXPECT_EQ(std::string(b1, l1), std::string(b2, l2)) << "key " << k;
        RaFreeBuffer(b1);
        RaFreeBuffer(b2);
    }
}

TEST(RespCallbacks, RandomPopReplaysTheSameMembers) {
    Harness h;
    RaClient* c = h.client();
    RaDb* rdb = RaCreateDb();
    h.extra_dbs.push_back(rdb);
    RaClient* rep = h.replica(rdb);
    std::vector<std::string> add = {"SADD", "s"}, radd = {"SADD", "s"};
    for (int i = 0; i < 200; i++)
        add.push_back("m" + std::to_string(i));
    for (int i = 199; i >= 0; i--) // other insertion order on the replica
        radd.push_back("m" + std::to_string(i));
    h.run(c, add);
    h.feed(rep, encode(radd));
    std::string pending;
    h.on_slot = [&](RaClient* cl, int, int, int kind) {
        const char* b;
        size_t n;
        RaGetPendingCommand(cl, &b, &n);
        pending.assign(b, n);
        RaSetClientDb(cl, h.db);
        return RaFinishCommand(cl, 1);
    };
    for (int round = 0; round < 20; round++) {
        std::vector<std::string> cmd = {"SPOP", "s"};
        if (round % 2)
            cmd.push_back("3");
        std::string mine = h.run(c, cmd);
        std::string theirs = h.feed(rep, pending);
        EXPECT_EQ(theirs, mine); // same members popped
    }
    Harness* hp = &h;
    auto members = [&](RaClient* cl) {
        Reply r = parse_reply(hp->feed(cl, encode({"SMEMBERS", "s"})));
        std::vector<std::string> v;
        for (auto& e : r.elems)
            v.push_back(e.str);
        std::sort(v.begin(), v.end());
        return v;
    };
    h.on_slot = nullptr;
    auto a = members(c);
    EXPECT_EQ(a.size(), 200u - 10u - 30u);
    EXPECT_EQ(a, members(rep));
}

// A set held packed on one host and general on another (it shrank there; it was restored here) gives up the
// same members to the same seeded pops.
TEST(RespCallbacks, RandomPopPicksAlikeInPackedAndGeneralSets) {
    Harness h;
    RaClient* c = h.client();
    std::vector<std::string> add = {"SADD", "s"}, rem = {"SREM", "s"};
    for (int i = 0; i < 200; i++)
        (i < 120 ? rem : add).push_back("m" + std::to_string(i));
    for (int i = 0; i < 120; i++)
        add.push_back("m" + std::to_string(i));
    h.run(c, add);
    h.run(c, rem);
    ASSERT_EQ(h.run(c, {"OBJECT", "ENCODING", "s"}), "$9\r\nhashtable\r\n");
    char* buf;
    size_t len;
    ASSERT_EQ(RaSerializeObject("s", 1, h.db, &buf, &len), RA_OK);
    RaDb* rdb = RaCreateDb();
    h.extra_dbs.push_back(rdb);
    ASSERT_EQ(RaRestoreSerializedObject("s", rdb, buf, 0), 0);
    RaFreeBuffer(buf);
    RaClient* rep = h.replica(rdb);
    std::string pending;
    h.on_slot = [&](RaClient* cl, int, int, int) {
        const char* b;
        size_t n;
        RaGetPendingCommand(cl, &b, &n);
        pending.assign(b, n);
        RaSetClientDb(cl, h.db);
        return RaFinishCommand(cl, 1);
    };
    for (int round = 0; round < 12; round++) {
        std::vector<std::string> cmd = {"SPOP", "s"};
        if (round % 3 == 0)
            cmd.push_back("4");
        std::string mine = h.run(c, cmd);
        EXPECT_EQ(h.feed(rep, pending), mine) << "round " << round;
    }
}

TEST(RespCallbacks, ReplicaClientRunsKeyedCommandsWithoutTheCallback) {
    Harness h;
    RaDb* rdb = RaCreateDb();
    h.extra_dbs.push_back(rdb);
    RaClient* rep = h.replica(rdb);
    h.feed(rep, encode({"SET", "k", "v"}) + encode({"PING"}) + encode({"RPUSH", "l", "x"}));
    ASSERT_EQ(h.slot_calls.size(), 1u); // only the keyless PING asks
    EXPECT_EQ(h.slot_calls[0].kind, RA_CMD_SERVER);
    EXPECT_EQ(RaDbSize(rdb), 2u);
    EXPECT_EQ(RaDbSize(h.db), 0u);
    // A replica in transaction state queues keyed commands until EXEC.
    RaClient* m = h.replica(rdb);
    RaSetMulti(m);
    h.feed(m, encode({"INCR", "n"}) + encode({"INCR", "n"}));
    EXPECT_EQ(RaDbSize(rdb), 2u);
    h.feed(m, encode({"EXEC"}));
    RaClient* reader = h.client();
    RaSetClientDb(reader, rdb);
    EXPECT_EQ(h.run(reader, {"GET", "n"}), "$1\r\n2\r\n");
}

TEST(RespCallbacks, KeylessScansWalkEveryDatabaseTheDaemonHandsOut) {
    Harness h;
    std::map<int, RaDb*> parts;
    for (int p : {0, 5, 1023}) {
        parts[p] = RaCreateDb();
        h.extra_dbs.push_back(parts[p]);
    }
    static std::map<int, RaDb*>* sp;
    static int locks;
    sp = &parts;
    locks = 0;
    RaInstallSetNextDBCallback([](RaClient* c, int partno, int op) -> int {
        if (op == 1) {
            for (auto& kv : *sp)
                if (kv.first >= partno) {
                    RaSetClientDb(c, kv.second);
                    locks++;
                    return kv.first;
                }
            return -1;
        }
        locks--;
        return partno == 1023 ? -1 : partno + 1;
    });
    RaClient* w = h.client();
    std::set<std::string> all;
    int n = 0;
    for (auto& kv : parts) {
        RaSetClientDb(w, kv.second);
        for (int i = 0; i < 30; i++) {
            std::string k = "p" + std::to_string(kv.first) + ":" + std::to_string(n++);
            h.run(w, {"SET", k, "v"});
            all.insert(k);
        }
    }
    RaClient* c = h.client();
    EXPECT_EQ(h.run(c, {"DBSIZE"}), ":90\r\n");
    EXPECT_EQ(parse_reply(h.run(c, {"KEYS", "*"})).elems.size(), 90u);
    std::set<std::string> seen;
    std::string cursor = "0";
    int calls = 0;
    do {
        Reply r = parse_reply(h.run(c, {"SCAN", cursor, "COUNT", "7"}));
        ASSERT_EQ(r.elems.size(), 2u);
        cursor = r.elems[0].str;
        for (auto& e : r.elems[1].elems)
            seen.insert(e.str);
        ASSERT_LT(++calls, 1000);
    } while (cursor != "0");
    EXPECT_EQ(seen, all);
    EXPECT_EQ(locks, 0); // every database taken was given back
    EXPECT_EQ(RaGetClientDb(c), nullptr);
}

TEST(RespCallbacks, FlushGoesThroughTheDaemon) {
    Harness h;
    static int flushes;
    flushes = 0;
    RaInstallFlushDBCallback([](RaClient*) {
        flushes++;
        return 1;
    });
    RaClient* c = h.client();
    h.run(c, {"SET", "k", "v"});
    EXPECT_EQ(h.run(c, {"FLUSHDB"}), "+OK\r\n");
    EXPECT_EQ(h.run(c, {"FLUSHALL", "ASYNC"}), "+OK\r\n");
    EXPECT_EQ(flushes, 2);
    EXPECT_EQ(RaDbSize(h.db), 1u); // the daemon clears its databases itself (RaFlushDb)
    h.notices.clear();
    RaFlushDb(h.db);
    EXPECT_EQ(RaDbSize(h.db), 0u);
    EXPECT_TRUE(h.notices.empty());
}

TEST(RespCallbacks, PublishReachesSubscribersAndTheDaemon) {
    Harness h;
    RaClient *sub = h.client(), *psub = h.client(), *pub = h.client();
    EXPECT_EQ(h.run(sub, {"SUBSCRIBE", "news", "sport"}),
              "*3\r\n$9\r\nsubscribe\r\n$4\r\nnews\r\n:1\r\n*3\r\n$9\r\nsubscribe\r\n$5\r\nsport\r\n:2\r\n");
    ASSERT_FALSE(h.pubsub_signals.empty());
    EXPECT_EQ(h.pubsub_signals.back(), std::make_pair(sub, 0));
    h.run(psub, {"PSUBSCRIBE", "n*"});
    EXPECT_EQ(
        h.run(sub, {"GET", "x"}),
        "-ERR Can't execute 'get': only (P|S)SUBSCRIBE / (P|S)UNSUBSCRIBE / PING / QUIT / RESET are allowed "
        "in this context\r\n");
    EXPECT_EQ(h.run(sub, {"PING"}), "*2\r\n$4\r\npong\r\n$0\r\n\r\n");
    h.pubsub_signals.clear();
    EXPECT_EQ(h.run(pub, {"PUBLISH", "news", "hello"}), ":2\r\n");
    ASSERT_EQ(h.published.size(), 1u);
    EXPECT_EQ(h.published[0], std::make_pair(std::string("news"), std::string("hello")));
    EXPECT_EQ(h.take(sub), "*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$5\r\nhello\r\n");
    EXPECT_EQ(h.take(psub), "*4\r\n$8\r\npmessage\r\n$2\r\nn*\r\n$4\r\nnews\r\n$5\r\nhello\r\n");
    EXPECT_EQ(h.pubsub_signals.size(), 2u);
    // A message from another host reaches local subscribers only, under the daemon's lock.
    h.published.clear();
    EXPECT_EQ(RaPublishMessage("sport", 5, "goal", 4), 1);
    EXPECT_TRUE(h.published.empty());
    EXPECT_EQ(h.lock_ops, (std::vector<int>{1, 0}));
    EXPECT_EQ(h.take(sub), "*3\r\n$7\r\nmessage\r\n$5\r\nsport\r\n$4\r\ngoal\r\n");
    EXPECT_EQ(
        h.run(sub, {"UNSUBSCRIBE"}),
        "*3\r\n$11\r\nunsubscribe\r\n$4\r\nnews\r\n:1\r\n*3\r\n$11\r\nunsubscribe\r\n$5\r\nsport\r\n:0\r\n");
    EXPECT_EQ(h.pubsub_signals.back(), std::make_pair(sub, 0));
    // Empty channel or message: delivered here, not handed to the daemon (it takes only non-empty ones).
    h.published.clear();
    EXPECT_EQ(h.run(pub, {"PUBLISH", "nx", ""}), ":1\r\n");
    EXPECT_TRUE(h.published.empty());
    EXPECT_EQ(h.take(psub), "*4\r\n$8\r\npmessage\r\n$2\r\nn*\r\n$2\r\nnx\r\n$0\r\n\r\n");
    h.free_client(psub);
    EXPECT_EQ(h.run(pub, {"PUBLISH", "news", "x"}), ":0\r\n");
    // A client without connection state (which the daemon treats as a replaying client) is never announced
    // to the publish/subscribe callback: neither its subscriptions, nor messages for it, nor its publishes.
    RaClient* bare = RaCreateClient();
    h.pubsub_signals.clear();
    h.published.clear();
    EXPECT_EQ(h.feed(bare, encode({"SUBSCRIBE", "quiet"})), "*3\r\n$9\r\nsubscribe\r\n$5\r\nquiet\r\n:1\r\n");
    EXPECT_EQ(RaPublishMessage("quiet", 5, "m", 1), 1);
    EXPECT_EQ(h.take(bare), "*3\r\n$7\r\nmessage\r\n$5\r\nquiet\r\n$1\r\nm\r\n");
    h.feed(bare, encode({"UNSUBSCRIBE"}));
    h.feed(bare, encode({"PUBLISH", "quiet", "m"}));
    EXPECT_TRUE(h.pubsub_signals.empty());
    EXPECT_TRUE(h.published.empty());
    RaFreeClient(bare);
}

TEST(RespCallbacks, SubscriberThatDoesNotReadIsClosedAtTheLimit) {
    Harness h;
    RaClient *sub = h.client(), *pub = h.client();
    h.run(sub, {"SUBSCRIBE", "flood"});
    std::string mb(1u << 20, 'm');
    for (int i = 0; i < 40; i++)
        RaPublishMessage("flood", 5, mb.data(), mb.size()); // never written out: the reader stalls
    EXPECT_EQ(h.run(pub, {"PUBLISH", "flood", "x"}), ":1\r\n");
    std::string got = h.take(sub);
    EXPECT_LE(got.size(), (33u << 20));
    EXPECT_NE(got.find("-ERR subscriber too slow"), std::string::npos);
    EXPECT_EQ(RaWriteToClient(sub), 0); // the owner is asked to close the connection
}

} // namespace

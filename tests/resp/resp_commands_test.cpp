// Every command family against a table of expected replies, run in order on one database, plus key expiry
// (lazy on access and by the sweep) and the server commands clients probe.
#include "resp_harness.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <set>

using namespace resp_test;

namespace {

struct Row {
    std::vector<std::string> args;
    std::string reply;
};

void run_table(const std::vector<Row>& rows) {
    Harness h;
    RaClient* c = h.client();
    for (auto& r : rows) {
        std::string s;
        for (auto& a : r.args)
            s += a + " ";
        EXPECT_EQ(h.run(c, r.args), r.reply) << s;
    }
}

TEST(RespCommands, Strings) {
    run_table({
        {{"SET", "k", "v"}, "+OK\r\n"},
        {{"GET", "k"}, "$1\r\nv\r\n"},
        {{"SET", "k", "w", "NX"}, "$-1\r\n"},
        {{"SET", "k", "w", "XX", "GET"}, "$1\r\nv\r\n"},
        {{"SET", "k", "w", "PX", "-1"}, "-ERR invalid expire time in 'set' command\r\n"},
        {{"SETNX", "k", "x"}, ":0\r\n"},
        {{"GETSET", "k", "z"}, "$1\r\nw\r\n"},
        {{"GETDEL", "k"}, "$1\r\nz\r\n"},
        {{"GET", "k"}, "$-1\r\n"},
        {{"MSET", "{a}1", "x", "{a}2", "y"}, "+OK\r\n"},
        {{"MGET", "{a}1", "{a}2", "{a}3"}, "*3\r\n$1\r\nx\r\n$1\r\ny\r\n$-1\r\n"},
        {{"MSET", "p", "1", "q", "2"}, "-CROSSSLOT Keys in request don't hash to the same slot\r\n"},
        {{"INCR", "n"}, ":1\r\n"},
        {{"INCRBY", "n", "41"}, ":42\r\n"},
        {{"DECRBY", "n", "2"}, ":40\r\n"},
        {{"DECR", "n"}, ":39\r\n"},
        {{"INCRBY", "n", "9223372036854775807"}, "-ERR increment or decrement would overflow\r\n"},
        {{"INCR", "{a}1"}, "-ERR value is not an integer or out of range\r\n"},
        {{"INCRBYFLOAT", "fl", "1.5"}, "$3\r\n1.5\r\n"},
        {{"INCRBYFLOAT", "fl", "1e2"}, "$5\r\n101.5\r\n"},
        {{"APPEND", "s", "ab"}, ":2\r\n"},
        {{"APPEND", "s", "cd"}, ":4\r\n"},
        {{"STRLEN", "s"}, ":4\r\n"},
        {{"GETRANGE", "s", "1", "-2"}, "$2\r\nbc\r\n"},
        {{"SETRANGE", "s", "6", "Z"}, ":7\r\n"},
        {{"GET", "s"}, std::string("$7\r\nabcd\0\0Z\r\n", 13)},
        {{"SETEX", "t", "100", "v"}, "+OK\r\n"},
        {{"PSETEX", "t", "100000", "v"}, "+OK\r\n"},
        {{"SETEX", "t", "0", "v"}, "-ERR invalid expire time in 'setex' command\r\n"},
        {{"LPUSH", "lst", "a"}, ":1\r\n"},
        {{"GET", "lst"}, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
        {{"SET", "lst", "v", "GET"},
         "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
        {{"SET", "lst", "v"}, "+OK\r\n"},
        {{"GET", "lst"}, "$1\r\nv\r\n"},
    });
}

TEST(RespCommands, Keys) {
    run_table({
        {{"SET", "{x}a", "1"}, "+OK\r\n"},
        {{"SET", "{x}b", "2"}, "+OK\r\n"},
        {{"EXISTS", "{x}a", "{x}b", "{x}c", "{x}a"}, ":3\r\n"},
        {{"TYPE", "{x}a"}, "+string\r\n"},
        {{"TYPE", "{x}c"}, "+none\r\n"},
        {{"TTL", "{x}a"}, ":-1\r\n"},
        {{"TTL", "{x}c"}, ":-2\r\n"},
        {{"EXPIRE", "{x}a", "1000"}, ":1\r\n"},
        {{"TTL", "{x}a"}, ":1000\r\n"},
        {{"PERSIST", "{x}a"}, ":1\r\n"},
        {{"PERSIST", "{x}a"}, ":0\r\n"},
        {{"EXPIREAT", "{x}a", "1"}, ":1\r\n"},
        {{"EXISTS", "{x}a"}, ":0\r\n"},
        {{"RENAME", "{x}b", "{x}c"}, "+OK\r\n"},
        {{"GET", "{x}c"}, "$1\r\n2\r\n"},
        {{"RENAME", "{x}b", "{x}d"}, "-ERR no such key\r\n"},
        {{"RENAME", "{x}c", "other"}, "-CROSSSLOT Keys in request don't hash to the same slot\r\n"},
        {{"DBSIZE"}, ":1\r\n"},
        {{"KEYS", "*"}, "*1\r\n$4\r\n{x}c\r\n"},
        {{"SCAN", "0", "MATCH", "{x}*", "COUNT", "100"}, "*2\r\n$1\r\n0\r\n*1\r\n$4\r\n{x}c\r\n"},
        {{"SCAN", "0", "TYPE", "list"}, "*2\r\n$1\r\n0\r\n*0\r\n"},
        {{"DEL", "{x}c", "{x}d"}, ":1\r\n"},
        {{"UNLINK", "{x}c"}, ":0\r\n"},
        {{"DBSIZE"}, ":0\r\n"},
    });
}

TEST(RespCommands, Lists) {
    run_table({
        {{"RPUSH", "l", "a", "b", "c"}, ":3\r\n"},
        {{"LPUSH", "l", "z"}, ":4\r\n"},
        {{"LRANGE", "l", "0", "-1"}, "*4\r\n$1\r\nz\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n"},
        {{"LINDEX", "l", "-1"}, "$1\r\nc\r\n"},
        {{"LSET", "l", "1", "A"}, "+OK\r\n"},
        {{"LREM", "l", "0", "A"}, ":1\r\n"},
        {{"LTRIM", "l", "0", "1"}, "+OK\r\n"},
        {{"LLEN", "l"}, ":2\r\n"},
        {{"LPOP", "l"}, "$1\r\nz\r\n"},
        {{"RPOP", "l", "5"}, "*1\r\n$1\r\nb\r\n"},
        {{"EXISTS", "l"}, ":0\r\n"},
        {{"RPOP", "l"}, "$-1\r\n"},
        {{"RPUSH", "l", "x"}, ":1\r\n"},
        {{"BRPOP", "l", "0"}, "*2\r\n$1\r\nl\r\n$1\r\nx\r\n"},
        {{"BLPOP", "l", "nope"}, "-ERR timeout is not a float or out of range\r\n"},
    });
}

TEST(RespCommands, Hashes) {
    run_table({
        {{"HSET", "h", "a", "1", "b", "2"}, ":2\r\n"},
        {{"HSET", "h", "a", "3"}, ":0\r\n"},
        {{"HGET", "h", "a"}, "$1\r\n3\r\n"},
        {{"HMGET", "h", "a", "x"}, "*2\r\n$1\r\n3\r\n$-1\r\n"},
        {{"HLEN", "h"}, ":2\r\n"},
        {{"HEXISTS", "h", "b"}, ":1\r\n"},
        {{"HINCRBY", "h", "b", "10"}, ":12\r\n"},
        {{"HINCRBY", "h", "new", "-1"}, ":-1\r\n"},
        {{"HDEL", "h", "a", "b", "new", "zz"}, ":3\r\n"},
        {{"EXISTS", "h"}, ":0\r\n"},
        {{"HSET", "h", "only", "v"}, ":1\r\n"},
        {{"HGETALL", "h"}, "*2\r\n$4\r\nonly\r\n$1\r\nv\r\n"},
        {{"HKEYS", "h"}, "*1\r\n$4\r\nonly\r\n"},
        {{"HVALS", "h"}, "*1\r\n$1\r\nv\r\n"},
        {{"HINCRBY", "h", "only", "1"}, "-ERR hash value is not an integer\r\n"},
    });
}

TEST(RespCommands, Sets) {
    run_table({
        {{"SADD", "s", "a", "b", "a"}, ":2\r\n"},
        {{"SCARD", "s"}, ":2\r\n"},
        {{"SISMEMBER", "s", "a"}, ":1\r\n"},
        {{"SREM", "s", "a", "x"}, ":1\r\n"},
        {{"SMEMBERS", "s"}, "*1\r\n$1\r\nb\r\n"},
        {{"SPOP", "s"}, "$1\r\nb\r\n"},
        {{"SPOP", "s"}, "$-1\r\n"},
        {{"SPOP", "s", "SEED", "1"}, "-ERR syntax error\r\n"},
        {{"SADD", "s", "x"}, ":1\r\n"},
        {{"SPOP", "s", "3"}, "*1\r\n$1\r\nx\r\n"},
        {{"EXISTS", "s"}, ":0\r\n"},
    });
}

TEST(RespCommands, SortedSets) {
    run_table({
        {{"ZADD", "z", "2", "b", "1", "a", "3", "c"}, ":3\r\n"},
        {{"ZCARD", "z"}, ":3\r\n"},
        {{"ZRANK", "z", "c"}, ":2\r\n"},
        {{"ZSCORE", "z", "b"}, "$1\r\n2\r\n"},
        {{"ZRANGE", "z", "0", "0", "WITHSCORES"}, "*2\r\n$1\r\na\r\n$1\r\n1\r\n"},
        {{"ZRANGE", "z", "0", "1", "REV"}, "*2\r\n$1\r\nc\r\n$1\r\nb\r\n"},
        {{"ZRANGE", "z", "(1", "3", "BYSCORE", "LIMIT", "1", "1"}, "*1\r\n$1\r\nc\r\n"},
        {{"ZADD", "z", "INCR", "5", "a"}, "$1\r\n6\r\n"},
        {{"ZRANK", "z", "a"}, ":2\r\n"},
        {{"ZREM", "z", "b"}, ":1\r\n"},
        {{"ZPOPMIN", "z"}, "*2\r\n$1\r\nc\r\n$1\r\n3\r\n"},
        {{"ZPOPMIN", "z", "5"}, "*2\r\n$1\r\na\r\n$1\r\n6\r\n"},
        {{"EXISTS", "z"}, ":0\r\n"},
        {{"ZADD", "z", "XX", "1", "a"}, ":0\r\n"},
        {{"EXISTS", "z"}, ":0\r\n"},
    });
}

TEST(RespCommands, ServerAndCluster) {
    run_table({
        {{"PING"}, "+PONG\r\n"},
        {{"ECHO", "hi"}, "$2\r\nhi\r\n"},
        {{"SELECT", "0"}, "+OK\r\n"},
        {{"SELECT", "2"}, "-ERR SELECT is not allowed in cluster mode\r\n"},
        {{"HELLO", "3"}, "-NOPROTO unsupported protocol version\r\n"},
        {{"HELLO", "2", "AUTH", "default", "secret"},
         "-ERR AUTH is not available: no passwords are configured for Redis-protocol clients\r\n"},
        {{"CLIENT", "GETNAME"}, "$-1\r\n"},
        {{"CLIENT", "SETNAME", "me"}, "+OK\r\n"},
        {{"CLIENT", "GETNAME"}, "$2\r\nme\r\n"},
        {{"CONFIG", "GET", "appendonly"}, "*2\r\n$10\r\nappendonly\r\n$2\r\nno\r\n"},
        {{"CLUSTER", "KEYSLOT", "foo"}, ":12182\r\n"},
        {{"CLUSTER", "KEYSLOT", "{foo}bar"}, ":12182\r\n"},
        {{"COMMAND", "DOCS"}, "*0\r\n"},
        {{"READONLY"}, "+OK\r\n"},
        {{"FLUSHALL"}, "+OK\r\n"},
    });
}

TEST(RespCommands, HelloAndCommandDescribeTheServer) {
    Harness h;
    RaClient* c = h.client();
    Reply r = parse_reply(h.run(c, {"HELLO", "2", "SETNAME", "abc"}));
    ASSERT_EQ(r.elems.size(), 14u);
    EXPECT_EQ(r.elems[4].str, "proto");
    EXPECT_EQ(r.elems[5].str, "2");
    EXPECT_EQ(r.elems[9].str, "cluster");
    EXPECT_EQ(h.run(c, {"CLIENT", "GETNAME"}), "$3\r\nabc\r\n");
    Reply cnt = parse_reply(h.run(c, {"COMMAND", "COUNT"}));
    Reply all = parse_reply(h.run(c, {"COMMAND"}));
    EXPECT_EQ(std::to_string(all.elems.size()), cnt.str);
    Reply info = parse_reply(h.run(c, {"COMMAND", "INFO", "get", "nosuch"}));
    ASSERT_EQ(info.elems.size(), 2u);
    EXPECT_EQ(info.elems[0].elems[0].str, "get");
    EXPECT_EQ(info.elems[0].elems[1].str, "2");
    EXPECT_EQ(info.elems[1].str, "(nil)");
    EXPECT_NE(parse_reply(h.run(c, {"INFO"})).str.find("redis_mode:cluster"), std::string::npos);
}

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Waits for the clock to pass an instant (a condition on the clock, not on the library).
void wait_past(long long t) {
    while (now_ms() <= t) {
    }
}

TEST(RespCommands, ExpiredKeysVanishOnAccessAndBySweep) {
    Harness h;
    RaClient* c = h.client();
    EXPECT_EQ(h.run(c, {"SET", "kept", "v"}), "+OK\r\n");
    long long soon = now_ms() + 30;
    EXPECT_EQ(h.run(c, {"SET", "swept", "v", "PXAT", std::to_string(soon)}), "+OK\r\n");
    wait_past(soon);
    h.notices.clear();
    EXPECT_EQ(RaExpireCycle(h.db, 100), 1);
    ASSERT_EQ(h.notices.size(), 1u);
    EXPECT_EQ(h.notices[0].key, "swept");
    EXPECT_EQ(h.notices[0].type, RA_KEY_DELETE);

    soon = now_ms() + 30;
    EXPECT_EQ(h.run(c, {"SET", "lazy", "v", "PXAT", std::to_string(soon)}), "+OK\r\n");
    wait_past(soon);
    h.notices.clear();
    EXPECT_EQ(h.run(c, {"GET", "lazy"}), "$-1\r\n");
    ASSERT_EQ(h.notices.size(), 1u);
    EXPECT_EQ(h.notices[0].key, "lazy");
    EXPECT_EQ(h.notices[0].type, RA_KEY_DELETE);
    EXPECT_EQ(RaDbSize(h.db), 1u);
}

// SCAN returns every key that exists throughout the scan although the keyspace grows (and the table resizes
// in steps) and shrinks between calls.
TEST(RespCommands, ScanSurvivesGrowthAndShrinkOfTheKeyspace) {
    for (int phase = 0; phase < 2; phase++) {
        Harness h;
        RaClient* c = h.client();
        std::set<std::string> stable;
        for (int i = 0; i < 5000; i++) {
            std::string k = "stable:" + std::to_string(i);
            h.run(c, {"SET", k, "v"});
            stable.insert(k);
        }
        int extra = 0;
        if (phase == 1) // many keys that are deleted during the scan, so the table shrinks
            for (; extra < 60000; extra++)
                h.run(c, {"SET", "tmp:" + std::to_string(extra), "v"});
        std::set<std::string> seen;
        std::string cursor = "0";
        int calls = 0, added = 0, removed = 0;
        do {
            Reply r = parse_reply(h.run(c, {"SCAN", cursor, "COUNT", "20"}));
            ASSERT_EQ(r.elems.size(), 2u);
            cursor = r.elems[0].str;
            for (auto& e : r.elems[1].elems)
                seen.insert(e.str);
            if (phase == 0)
                for (int i = 0; i < 50; i++)
                    h.run(c, {"SET", "grow:" + std::to_string(added++), "v"});
            else
                for (int i = 0; i < 200 && removed < extra; i++)
                    h.run(c, {"DEL", "tmp:" + std::to_string(removed++)});
            ASSERT_LT(++calls, 100000);
        } while (cursor != "0");
        for (auto& k : stable)
            ASSERT_TRUE(seen.count(k)) << "phase " << phase << " missed " << k;
    }
}

// HSCAN, SSCAN and ZSCAN over general values return every element present throughout the scan although
// other elements come and go between calls.
TEST(RespCommands, CollectionScansSurviveChangesBetweenCalls) {
    struct Kind {
        const char* scan;
        std::function<std::vector<std::string>(const std::string&)> add, del;
        int step; // reply items per element
    };
    const std::vector<Kind> kinds = {
        {"HSCAN",
         [](const std::string& m) {
             return std::vector<std::string>{"HSET", "c", m, "v"};
         },
         [](const std::string& m) {
             return std::vector<std::string>{"HDEL", "c", m};
         },
         2},
        {"SSCAN",
         [](const std::string& m) {
             return std::vector<std::string>{"SADD", "c", m};
         },
         [](const std::string& m) {
             return std::vector<std::string>{"SREM", "c", m};
         },
         1},
        {"ZSCAN",
         [](const std::string& m) {
             return std::vector<std::string>{"ZADD", "c", "1", m};
         },
         [](const std::string& m) {
             return std::vector<std::string>{"ZREM", "c", m};
         },
         2},
    };
    for (auto& k : kinds) {
        Harness h;
        RaClient* c = h.client();
        std::set<std::string> stable;
        for (int i = 0; i < 700; i++) {
            stable.insert("s" + std::to_string(i));
            h.run(c, k.add("s" + std::to_string(i)));
            h.run(c, k.add("t" + std::to_string(i)));
        }
        std::set<std::string> seen;
        std::string cursor = "0";
        int calls = 0, churn = 0;
        do {
            Reply r = parse_reply(h.run(c, {k.scan, "c", cursor, "COUNT", "25"}));
            ASSERT_EQ(r.elems.size(), 2u) << k.scan;
            cursor = r.elems[0].str;
            for (size_t i = 0; i < r.elems[1].elems.size(); i += k.step)
                seen.insert(r.elems[1].elems[i].str);
            for (int i = 0; i < 10; i++, churn++) {
                h.run(c, k.del("t" + std::to_string(churn)));
                h.run(c, k.add("u" + std::to_string(churn)));
            }
            ASSERT_LT(++calls, 10000) << k.scan;
        } while (cursor != "0");
        EXPECT_GT(calls, 10) << k.scan;
        for (auto& m : stable)
            ASSERT_TRUE(seen.count(m)) << k.scan << " missed " << m;
    }
}

} // namespace

// The command table answers like a Redis-protocol server: the same scripted commands go to Debian's
// redis-server (a black-box peer, started here in cluster mode on a free loopback port) and to the library's
// test server, and the replies must agree. Replies whose order or values are unspecified (set members, hash
// field order, key lists, random pops, time left) are compared in a normalised form.
#include "resp_test_util.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace resp_test;

namespace {

enum Mode {
    EXACT,      // byte for byte
    SORTED,     // array elements in any order
    PAIRS,      // flat array of pairs in any pair order
    TYPE_ONLY,  // same reply type (and for arrays the same length)
    NEAR,       // integers within 1 (time left)
    NESTED_SORT // array of arrays, each compared sorted
};

struct Step {
    std::vector<std::string> args;
    Mode mode = EXACT;
};

std::string normalise(const std::string& raw, Mode m) {
    if (raw.empty() || raw[0] == '<')
        return raw;
    Reply r = parse_reply(raw);
    switch (m) {
    case EXACT:
        return raw;
    case SORTED: {
        std::vector<std::string> v;
        for (auto& e : r.elems)
            v.push_back(e.dump());
        std::sort(v.begin(), v.end());
        std::string s = std::string(1, r.type) + r.str + "[";
        for (auto& x : v)
            s += x + ",";
        return s + "]";
    }
    case PAIRS: {
        std::vector<std::string> v;
        for (size_t i = 0; i + 1 < r.elems.size(); i += 2)
            v.push_back(r.elems[i].dump() + "=" + r.elems[i + 1].dump());
        std::sort(v.begin(), v.end());
        std::string s = std::string(1, r.type) + "{";
        for (auto& x : v)
            s += x + ",";
        return s + "}";
    }
    case TYPE_ONLY:
        return std::string(1, r.type) + (r.type == '*' ? std::to_string(r.elems.size()) : "");
    case NEAR: {
        if (r.type != ':')
            return raw;
        long long v = atoll(r.str.c_str());
        return ":~" + std::to_string((v + 1) / 3); // equal when within the same 3-wide bucket
    }
    case NESTED_SORT: {
        std::vector<std::string> v;
        for (auto& e : r.elems) {
            std::vector<std::string> w;
            for (auto& x : e.elems)
                w.push_back(x.dump());
            std::sort(w.begin(), w.end());
            std::string s;
            for (auto& x : w)
                s += x + ",";
            v.push_back(s);
        }
        std::sort(v.begin(), v.end());
        std::string s;
        for (auto& x : v)
            s += "[" + x + "]";
        return s;
    }
    }
    return raw;
}

std::string show(const std::vector<std::string>& args) {
    std::string s;
    for (auto& a : args)
        s += a + " ";
    return s;
}

std::vector<Step> script() {
    std::string big(100000, 'x');
    std::string bin("a\0b\r\nc", 6);
    return {
        // connection and server
        {{"PING"}},
        {{"PING", "hello"}},
        {{"PING", "a", "b"}},
        {{"ECHO", "x y"}},
        {{"ECHO"}},
        {{"SELECT", "0"}},
        {{"SELECT", "1"}},
        {{"SELECT", "x"}},
        {{"NOSUCHCMD", "a", "b"}},
        {{"nosuchcmd"}},
        {{"HELLO", "x"}},
        {{"HELLO", "2"}, TYPE_ONLY},
        {{"CLIENT", "SETNAME", "tester"}},
        {{"CLIENT", "GETNAME"}},
        {{"CLIENT", "SETNAME", "bad name"}},
        {{"CLIENT", "ID"}, TYPE_ONLY},
        {{"CLIENT", "NOPE"}},
        {{"CONFIG", "GET", "save"}},
        {{"CONFIG", "GET", "appendonly"}},
        {{"CONFIG", "GET"}},
        {{"COMMAND", "COUNT"}, TYPE_ONLY},
        {{"READONLY"}},
        {{"READWRITE"}},
        {{"CLUSTER", "KEYSLOT", "foo"}},
        {{"CLUSTER", "KEYSLOT", "{user1000}.following"}},
        {{"CLUSTER", "KEYSLOT", "{}x"}},
        {{"CLUSTER", "KEYSLOT", "a{b"}},
        {{"CLUSTER", "KEYSLOT"}},
        {{"CLUSTER", "NOPE"}},
        {{"CLUSTER", "SLOTS"}, TYPE_ONLY},
        {{"CLUSTER", "MYID"}, TYPE_ONLY},
        {{"FLUSHALL"}},
        {{"DBSIZE"}},
        // strings
        {{"SET", "s", "v"}},
        {{"GET", "s"}},
        {{"GET", "nokey"}},
        {{"GET"}},
        {{"SET", "s", "v2", "NX"}},
        {{"SET", "s", "v3", "XX"}},
        {{"SET", "s2", "v", "XX"}},
        {{"SET", "s", "v4", "NX", "XX"}},
        {{"SET", "s", "v5", "GET"}},
        {{"SET", "s", "v6", "EX", "0"}},
        {{"SET", "s", "v6", "EX", "x"}},
        {{"SET", "s", "v6", "EX", "100", "PX", "100"}},
        {{"SET", "s", "v6", "KEEPTTL", "EX", "100"}},
        {{"SET", "s", "v6", "EX", "100"}},
        {{"TTL", "s"}, NEAR},
        {{"SET", "s", "v7", "KEEPTTL"}},
        {{"TTL", "s"}, NEAR},
        {{"SET", "s", "v8"}},
        {{"TTL", "s"}},
        {{"SET", "s", "v", "PX", "100000"}},
        {{"PTTL", "s"}, TYPE_ONLY},
        {{"SET", "s", "v", "EXAT", "99999999999"}},
        {{"SET", "s", "v", "BADOPT"}},
        {{"SET", "s", "v", "EX", "9223372036854775807"}},
        {{"SETNX", "s", "x"}},
        {{"SETNX", "snx", "x"}},
        {{"SETEX", "sx", "100", "v"}},
        {{"SETEX", "sx", "0", "v"}},
        {{"SETEX", "sx", "-5", "v"}},
        {{"SETEX", "sx", "abc", "v"}},
        {{"PSETEX", "sx", "100000", "v"}},
        {{"PSETEX", "sx", "0", "v"}},
        {{"GETSET", "s", "new"}},
        {{"GETSET", "gsnew", "new"}},
        {{"GETDEL", "s"}},
        {{"GETDEL", "s"}},
        {{"MSET", "{m}a", "1", "{m}b", "2"}},
        {{"MSET", "{m}a", "1", "{m}b"}},
        {{"MSET", "a", "1", "b", "2"}},
        {{"MGET", "{m}a", "{m}b", "{m}c"}},
        {{"MGET", "a", "b"}},
        {{"SET", "n", "10"}},
        {{"INCR", "n"}},
        {{"DECR", "n"}},
        {{"INCRBY", "n", "-20"}},
        {{"DECRBY", "n", "5"}},
        {{"INCRBY", "n", "x"}},
        {{"INCR", "newn"}},
        {{"SET", "n", "9223372036854775807"}},
        {{"INCR", "n"}},
        {{"SET", "n", "-9223372036854775808"}},
        {{"DECR", "n"}},
        {{"DECRBY", "n", "-9223372036854775808"}},
        {{"SET", "n", " 1"}},
        {{"INCR", "n"}},
        {{"SET", "n", "01"}},
        {{"INCR", "n"}},
        {{"SET", "f", "10.5"}},
        {{"INCRBYFLOAT", "f", "0.1"}},
        {{"INCRBYFLOAT", "f", "-5e3"}},
        {{"INCRBYFLOAT", "f", "abc"}},
        {{"INCRBYFLOAT", "fnew", "3.0"}},
        {{"INCRBYFLOAT", "f", "inf"}},
        {{"SET", "f", "0.1"}},
        {{"INCRBYFLOAT", "f", "0.2"}},
        {{"APPEND", "ap", "hello"}},
        {{"APPEND", "ap", " world"}},
        {{"STRLEN", "ap"}},
        {{"STRLEN", "nokey"}},
        {{"GETRANGE", "ap", "0", "4"}},
        {{"GETRANGE", "ap", "-5", "-1"}},
        {{"GETRANGE", "ap", "5", "2"}},
        {{"GETRANGE", "ap", "-1", "-5"}},
        {{"GETRANGE", "ap", "0", "100"}},
        {{"GETRANGE", "nokey", "0", "1"}},
        {{"GETRANGE", "ap", "x", "1"}},
        {{"SETRANGE", "ap", "6", "W"}},
        {{"GET", "ap"}},
        {{"SETRANGE", "sr", "5", "x"}},
        {{"GET", "sr"}},
        {{"SETRANGE", "sr2", "0", ""}},
        {{"EXISTS", "sr2"}},
        {{"SETRANGE", "sr", "-1", "x"}},
        {{"SETRANGE", "sr", "536870911", "xx"}},
        {{"SET", "big", big}},
        {{"STRLEN", "big"}},
        {{"SET", "bin", bin}},
        {{"GET", "bin"}},
        // keys
        {{"DEL", "ap", "nokey"}},
        {{"DEL", "{m}a", "{m}b", "{m}c"}},
        {{"DEL", "a", "b"}},
        {{"UNLINK", "sr"}},
        {{"SET", "e", "1"}},
        {{"EXISTS", "e", "e", "nokey"}},
        {{"EXISTS", "{e}1", "{e}2"}},
        {{"TYPE", "e"}},
        {{"TYPE", "nokey"}},
        {{"EXPIRE", "e", "100"}},
        {{"TTL", "e"}, NEAR},
        {{"EXPIRE", "e", "100", "NX"}},
        {{"EXPIRE", "e", "200", "XX"}},
        {{"EXPIRE", "e", "50", "GT"}},
        {{"EXPIRE", "e", "50", "LT"}},
        {{"EXPIRE", "e", "50", "NX", "XX"}},
        {{"EXPIRE", "e", "50", "GT", "LT"}},
        {{"EXPIRE", "e", "50", "FOO"}},
        {{"EXPIRE", "e", "x"}},
        {{"EXPIRE", "e", "9223372036854775807"}},
        {{"EXPIRE", "nokey", "100"}},
        {{"PERSIST", "e"}},
        {{"PERSIST", "e"}},
        {{"TTL", "e"}},
        {{"TTL", "nokey"}},
        {{"PTTL", "nokey"}},
        {{"PEXPIRE", "e", "100000"}},
        {{"PTTL", "e"}, TYPE_ONLY},
        {{"EXPIREAT", "e", "99999999999"}},
        {{"PEXPIREAT", "e", "99999999999000"}},
        {{"EXPIRE", "e", "-1"}},
        {{"EXISTS", "e"}},
        {{"SET", "e", "1"}},
        {{"PEXPIREAT", "e", "1"}},
        {{"GET", "e"}},
        {{"SET", "{r}a", "1"}},
        {{"RENAME", "{r}a", "{r}b"}},
        {{"GET", "{r}b"}},
        {{"RENAME", "{r}a", "{r}b"}},
        {{"RENAME", "{r}b", "{r}b"}},
        {{"RENAME", "x1", "x2"}},
        {{"FLUSHALL"}},
        {{"MSET", "{k}one", "1", "{k}two", "2", "{k}three", "3"}},
        {{"KEYS", "*"}, SORTED},
        {{"KEYS", "{k}t*"}, SORTED},
        {{"KEYS", "{k}[ot]?o"}, SORTED},
        {{"KEYS", "nomatch*"}},
        {{"DBSIZE"}},
        {{"SCAN", "x"}},
        {{"SCAN", "0", "COUNT", "0"}},
        {{"SCAN", "0", "FOO"}},
        // lists
        {{"LPUSH", "l", "a", "b", "c"}},
        {{"RPUSH", "l", "d", "e"}},
        {{"LLEN", "l"}},
        {{"LRANGE", "l", "0", "-1"}},
        {{"LRANGE", "l", "1", "2"}},
        {{"LRANGE", "l", "-2", "100"}},
        {{"LRANGE", "l", "5", "1"}},
        {{"LRANGE", "l", "x", "1"}},
        {{"LINDEX", "l", "0"}},
        {{"LINDEX", "l", "-1"}},
        {{"LINDEX", "l", "10"}},
        {{"LSET", "l", "0", "z"}},
        {{"LSET", "l", "10", "z"}},
        {{"LSET", "nolist", "0", "z"}},
        {{"LPOP", "l"}},
        {{"RPOP", "l"}},
        {{"LPOP", "l", "2"}},
        {{"LPOP", "l", "0"}},
        {{"LPOP", "l", "-1"}},
        {{"LPOP", "nolist"}},
        {{"LPOP", "nolist", "2"}},
        {{"RPUSH", "l2", "a", "b", "a", "c", "a"}},
        {{"LREM", "l2", "2", "a"}},
        {{"LRANGE", "l2", "0", "-1"}},
        {{"RPUSH", "l2", "a", "a"}},
        {{"LREM", "l2", "-1", "a"}},
        {{"LREM", "l2", "0", "a"}},
        {{"LRANGE", "l2", "0", "-1"}},
        {{"RPUSH", "l3", "1", "2", "3", "4", "5"}},
        {{"LTRIM", "l3", "1", "-2"}},
        {{"LRANGE", "l3", "0", "-1"}},
        {{"LTRIM", "l3", "5", "10"}},
        {{"EXISTS", "l3"}},
        {{"SET", "str", "x"}},
        {{"LPUSH", "str", "a"}},
        {{"LLEN", "str"}},
        {{"GET", "l"}},
        {{"RPUSH", "bl", "x"}},
        {{"BLPOP", "bl", "0"}},
        {{"BLPOP", "bl", "0.05"}},
        {{"BRPOP", "bl", "x"}},
        {{"BRPOP", "bl", "-1"}},
        {{"BLPOP", "bl", "{bl}x", "1"}},
        // hashes
        {{"HSET", "h", "f1", "v1", "f2", "v2"}},
        {{"HSET", "h", "f1", "v1b"}},
        {{"HSET", "h", "f1"}},
        {{"HGET", "h", "f1"}},
        {{"HGET", "h", "nof"}},
        {{"HMGET", "h", "f1", "nof", "f2"}},
        {{"HMGET", "noh", "a"}},
        {{"HLEN", "h"}},
        {{"HEXISTS", "h", "f2"}},
        {{"HEXISTS", "h", "nof"}},
        {{"HGETALL", "h"}, PAIRS},
        {{"HKEYS", "h"}, SORTED},
        {{"HVALS", "h"}, SORTED},
        {{"HINCRBY", "h", "cnt", "5"}},
        {{"HINCRBY", "h", "cnt", "-7"}},
        {{"HINCRBY", "h", "f1", "1"}},
        {{"HINCRBY", "h", "cnt", "x"}},
        {{"HSET", "h", "mx", "9223372036854775807"}},
        {{"HINCRBY", "h", "mx", "1"}},
        {{"HDEL", "h", "f1", "nof"}},
        {{"HDEL", "h", "f2", "cnt", "mx"}},
        {{"EXISTS", "h"}},
        {{"HGETALL", "noh"}},
        {{"HGET", "str", "a"}},
        // sets
        {{"SADD", "st", "a", "b", "c", "a"}},
        {{"SADD", "st", "a"}},
        {{"SCARD", "st"}},
        {{"SISMEMBER", "st", "a"}},
        {{"SISMEMBER", "st", "z"}},
        {{"SMEMBERS", "st"}, SORTED},
        {{"SREM", "st", "a", "z"}},
        {{"SMEMBERS", "st"}, SORTED},
        {{"SPOP", "st"}, TYPE_ONLY},
        {{"SPOP", "st", "5"}, TYPE_ONLY},
        {{"EXISTS", "st"}},
        {{"SPOP", "st"}},
        {{"SPOP", "st", "2"}},
        {{"SPOP", "st", "-1"}},
        {{"SPOP", "st", "1", "2"}},
        {{"SADD", "str", "a"}},
        {{"SMEMBERS", "nos"}},
        // sorted sets
        {{"ZADD", "z", "1", "a", "2", "b", "3", "c"}},
        {{"ZADD", "z", "1.5", "a"}},
        {{"ZADD", "z", "CH", "2.5", "a", "4", "d"}},
        {{"ZADD", "z", "NX", "10", "a", "5", "e"}},
        {{"ZADD", "z", "XX", "10", "e", "6", "f"}},
        {{"ZADD", "z", "NX", "XX", "1", "a"}},
        {{"ZADD", "z", "GT", "LT", "1", "a"}},
        {{"ZADD", "z", "INCR", "1", "a", "2", "b"}},
        {{"ZADD", "z", "INCR", "1", "a"}},
        {{"ZADD", "z", "NX", "INCR", "1", "a"}},
        {{"ZADD", "z", "GT", "1", "a"}},
        {{"ZADD", "z", "GT", "CH", "100", "a"}},
        {{"ZADD", "z", "x", "a"}},
        {{"ZADD", "z", "1"}},
        {{"ZADD", "z", "nan", "a"}},
        {{"ZADD", "z", "-inf", "neg", "+inf", "pos"}},
        {{"ZCARD", "z"}},
        {{"ZRANGE", "z", "0", "-1"}},
        {{"ZRANGE", "z", "0", "-1", "WITHSCORES"}},
        {{"ZRANGE", "z", "1", "2", "REV"}},
        {{"ZRANGE", "z", "-2", "-1", "WITHSCORES"}},
        {{"ZRANGE", "z", "2", "(5", "BYSCORE"}},
        {{"ZRANGE", "z", "(2", "5", "BYSCORE", "WITHSCORES"}},
        {{"ZRANGE", "z", "-inf", "+inf", "BYSCORE", "LIMIT", "1", "2"}},
        {{"ZRANGE", "z", "+inf", "-inf", "BYSCORE", "REV", "LIMIT", "0", "3"}},
        {{"ZRANGE", "z", "x", "5", "BYSCORE"}},
        {{"ZRANGE", "z", "0", "1", "LIMIT", "0", "1"}},
        {{"ZRANGE", "z", "0", "1", "FOO"}},
        {{"ZADD", "zl", "0", "a", "0", "b", "0", "c", "0", "d"}},
        {{"ZRANGE", "zl", "[b", "(d", "BYLEX"}},
        {{"ZRANGE", "zl", "-", "+", "BYLEX", "LIMIT", "1", "2"}},
        {{"ZRANGE", "zl", "+", "-", "BYLEX", "REV"}},
        {{"ZRANGE", "zl", "b", "d", "BYLEX"}},
        {{"ZRANK", "z", "c"}},
        {{"ZRANK", "z", "nom"}},
        {{"ZRANK", "noz", "a"}},
        {{"ZSCORE", "z", "a"}},
        {{"ZSCORE", "z", "neg"}},
        {{"ZSCORE", "z", "nom"}},
        {{"ZADD", "zf", "0.1", "a", "1e20", "b", "-0.5", "c", "3.14159", "d"}},
        {{"ZRANGE", "zf", "0", "-1", "WITHSCORES"}},
        {{"ZREM", "z", "a", "nom"}},
        {{"ZPOPMIN", "z"}},
        {{"ZPOPMIN", "z", "2"}},
        {{"ZPOPMIN", "z", "0"}},
        {{"ZPOPMIN", "z", "-1"}},
        {{"ZPOPMIN", "noz"}},
        {{"ZPOPMIN", "z", "100"}},
        {{"EXISTS", "z"}},
        {{"ZADD", "str", "1", "a"}},
        {{"ZSCORE", "str", "a"}},
        // transactions
        {{"MULTI"}},
        {{"SET", "{t}a", "1"}},
        {{"INCR", "{t}a"}},
        {{"GET", "{t}a"}},
        {{"EXEC"}},
        {{"EXEC"}},
        {{"DISCARD"}},
        {{"MULTI"}},
        {{"MULTI"}},
        {{"WATCH", "x"}},
        {{"SET", "{t}a", "5"}},
        {{"DISCARD"}},
        {{"GET", "{t}a"}},
        {{"MULTI"}},
        {{"SET", "{t}a"}},
        {{"NOSUCH"}},
        {{"SET", "{t}a", "6"}},
        {{"EXEC"}},
        {{"GET", "{t}a"}},
        {{"MULTI"}},
        {{"SET", "{t}a", "7"}},
        {{"LPUSH", "{t}a", "x"}},
        {{"GET", "{t}a"}},
        {{"EXEC"}},
        {{"WATCH", "{t}a"}},
        {{"SET", "{t}a", "8"}},
        {{"MULTI"}},
        {{"SET", "{t}a", "9"}},
        {{"EXEC"}},
        {{"GET", "{t}a"}},
        {{"WATCH", "{t}a"}},
        {{"UNWATCH"}},
        {{"SET", "{t}a", "10"}},
        {{"MULTI"}},
        {{"GET", "{t}a"}},
        {{"EXEC"}},
        {{"WATCH", "{t}a", "{t}b"}},
        {{"WATCH", "a", "b"}},
        // a transaction keeps to one slot: keys of another slot are queued and make EXEC refuse it whole,
        // unless the transaction was already doomed (here by a touched watched key, then by a refused
        // command)
        {{"SET", "{t}a", "11"}},
        {{"MULTI"}},
        {{"SET", "{t}a", "12"}},
        {{"SET", "{u}b", "13"}},
        {{"GET", "{t}a"}},
        {{"EXEC"}},
        {{"GET", "{t}a"}},
        {{"EXISTS", "{u}b"}},
        {{"MULTI"}},
        {{"GET", "{u}b"}},
        {{"GET", "{t}a"}},
        {{"EXEC"}},
        {{"MULTI"}},
        {{"SET", "{t}x", "1"}},
        {{"SET", "{t}y", "2"}},
        {{"MGET", "{t}x", "{t}y"}},
        {{"EXEC"}},
        {{"MULTI"}},
        {{"SET", "{u}b", "1"}},
        {{"SET", "{t}a"}},
        {{"EXEC"}},
        {{"MULTI"}},
        {{"SET", "{t}a", "1"}},
        {{"SET", "{t}a"}},
        {{"SET", "{u}b", "2"}},
        {{"EXEC"}},
        {{"MULTI"}},
        {{"SET", "{t}a", "1"}},
        {{"SET", "{u}b", "2"}},
        {{"SET", "{t}a"}},
        {{"EXEC"}},
        {{"GET", "{t}a"}},
        {{"MULTI"}},
        {{"SET", "{t}a", "14"}},
        {{"PING"}},
        {{"SET", "{u}b", "15"}},
        {{"DISCARD"}},
        {{"MULTI"}},
        {{"GET", "{t}a"}},
        {{"EXEC"}},
        {{"MULTI"}},
        {{"BLPOP", "{t}nolist", "0"}},
        {{"EXEC"}},
        // publish/subscribe (without subscribers)
        {{"PUBLISH", "ch", "msg"}},
        {{"UNSUBSCRIBE"}},
        {{"PUNSUBSCRIBE"}},
        {{"PUBLISH", "ch"}},
        // more edges
        {{"FLUSHALL"}},
        {{"SET", "str", "x"}},
        {{"LRANGE", "str", "0", "-1"}},
        {{"LINDEX", "str", "x"}},
        {{"INCRBYFLOAT", "str", "1"}},
        {{"LSET", "str", "x", "v"}},
        {{"LSET", "nolist", "x", "v"}},
        {{"LREM", "str", "x", "v"}},
        {{"LTRIM", "str", "x", "1"}},
        {{"LRANGE", "str", "x", "1"}},
        {{"RPUSH", "lw", "a"}},
        {{"GETRANGE", "lw", "x", "1"}},
        {{"SETRANGE", "lw", "x", "v"}},
        {{"INCRBY", "lw", "x"}},
        {{"HINCRBY", "str", "f", "x"}},
        {{"LPOP", "str", "x"}},
        {{"SPOP", "str", "x"}},
        {{"ZPOPMIN", "str", "x"}},
        {{"BLPOP", "str", "x"}},
        {{"ZRANGE", "str", "x", "1"}},
        {{"ZRANGE", "str", "x", "1", "BYSCORE"}},
        {{"ZADD", "str", "x", "a"}},
        {{"EXPIRE", "nokey", "x"}},
        {{"SET", "str", "v", "EX", "x"}},
        {{"GETSET", "nolist", "v"}},
        {{"RPUSH", "wl", "a"}},
        {{"GETSET", "wl", "v"}},
        {{"GETDEL", "wl"}},
        {{"APPEND", "wl", "x"}},
        {{"SETRANGE", "wl", "0", "x"}},
        {{"SET", "kt", "v", "KEEPTTL"}},
        {{"TTL", "kt"}},
        {{"MSET", "{d}x", "1", "{d}x", "2"}},
        {{"GET", "{d}x"}},
        {{"DEL", "{d}x", "{d}x"}},
        {{"SET", "{rn}a", "1", "EX", "100"}},
        {{"SET", "{rn}b", "2"}},
        {{"RENAME", "{rn}a", "{rn}b"}},
        {{"TTL", "{rn}b"}, NEAR},
        {{"GET", "{rn}b"}},
        {{"RPUSH", "el", ""}},
        {{"LRANGE", "el", "0", "-1"}},
        {{"ECHO", std::string("\x00\xff\r\n", 4)}},
        {{"HSET", "hh", "a", "1"}},
        {{"HSET", "hh", "b", "2", "c"}},
        {{"HGETALL", "hh"}, PAIRS},
        {{"SPOP", "nos", "0"}},
        {{"SADD", "ss", "a"}},
        {{"SPOP", "ss", "0"}},
        {{"SPOP", "ss", "x"}},
        {{"SMEMBERS", "ss"}},
        {{"LPOP", "ss"}},
        {{"ZADD", "zz", "GT", "5", "new"}},
        {{"ZADD", "zz", "LT", "CH", "3", "new", "1", "n2"}},
        {{"ZADD", "zz", "INCR", "XX", "1", "nomember"}},
        {{"ZADD", "zz", "INCR", "2", "new"}},
        {{"ZADD", "zz", "INCR", "+inf", "new"}},
        {{"ZADD", "zz", "INCR", "-inf", "new"}},
        {{"ZRANGE", "zz", "0", "-1", "WITHSCORES"}},
        {{"ZRANGE", "zz", "(1", "+inf", "BYSCORE", "REV"}},
        {{"ZRANGE", "zz", "+inf", "(1", "BYSCORE", "REV", "WITHSCORES"}},
        {{"ZRANGE", "zz", "-inf", "+inf", "BYSCORE", "LIMIT", "0", "-1"}},
        {{"ZRANGE", "zz", "-inf", "+inf", "BYSCORE", "LIMIT", "-1", "5"}},
        {{"ZRANGE", "zz", "0", "-1", "BYLEX"}},
        {{"ZRANGE", "zz", "[a", "[z", "BYLEX", "WITHSCORES"}},
        {{"ZRANGE", "nozz", "0", "-1", "WITHSCORES"}},
        {{"ZRANK", "str", "a"}},
        {{"ZPOPMIN", "str"}},
        {{"ZCARD", "str"}},
        {{"SCARD", "str"}},
        {{"HLEN", "str"}},
        {{"LLEN", "nokey"}},
        {{"EXISTS"}},
        {{"MULTI"}},
        {{"PING"}},
        {{"ECHO", "x"}},
        {{"EXEC"}},
        {{"MULTI"}},
        {{"WATCH", "x"}},
        {{"SET", "mx", "1"}},
        {{"EXEC"}},
        {{"MULTI"}},
        {{"DISCARD"}},
        {{"EXEC"}},
        {{"SET", "big", "1", "PX", "9223372036854775807"}},
        {{"SET", "big", "1", "EXAT", "-1"}},
        {{"PEXPIREAT", "big", "9223372036854775807"}},
        {{"EXPIRE", "big", "-9223372036854775808"}},
        {{"INCRBY", "cnt", "-9223372036854775808"}},
        {{"DECRBY", "cnt", "1"}},
        {{"INCRBYFLOAT", "fl", "1.7976931348623157e308"}},
        {{"INCRBYFLOAT", "fl", "1.7976931348623157e308"}},
        {{"INCRBYFLOAT", "fl", "1e-400"}},
        {{"INCRBYFLOAT", "fl2", "5.0e3"}},
        {{"INCRBYFLOAT", "fl2", " 1"}},
        {{"GETRANGE", "fl2", "-100", "-50"}},
        {{"GETRANGE", "fl2", "0", "-100"}},
        {{"SETRANGE", "fl2", "2", ""}},
        // inline-style edge words and case
        {{"set", "MiXeD", "v"}},
        {{"gEt", "MiXeD"}},
        {{"FLUSHDB", "FOO"}},
        {{"FLUSHDB"}},
        {{"DBSIZE"}},
    };
}

class RedisServer {
public:
    ~RedisServer() {
        child_.stop();
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    // Tests run in parallel: a port found free may be taken before the server binds it, so a start counts
    // only when the server answering on the port reports this child's process id.
    bool start() {
        char tmpl[] = "/tmp/resp_cmp_XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        dir_ = tmpl;
        for (int attempt = 0; attempt < 5; attempt++) {
            if (start_once())
                return true;
            child_.stop();
        }
        return false;
    }
    int port() const { return port_; }

private:
    bool start_once() {
        port_ = free_port();
        std::string conf = dir_ + "/nodes-" + std::to_string(port_) + ".conf";
        if (!child_.start({"/usr/bin/redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                           "--save", "", "--appendonly", "no", "--cluster-enabled", "yes",
                           "--cluster-config-file", conf, "--dir", dir_, "--loglevel", "warning"},
                          false))
            return false;
        Conn c;
        if (!c.connect_to(port_, 10000))
            return false;
        std::string pid = "process_id:" + std::to_string(child_.pid()) + "\r\n";
        if (c.cmd({"INFO", "server"}).find(pid) == std::string::npos)
            return false;
        c.cmd({"CLUSTER", "ADDSLOTSRANGE", "0", "16383"});
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < end) {
            if (c.cmd({"CLUSTER", "INFO"}).find("cluster_state:ok") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // polling interval of the wait
        }
        return false;
    }

    Child child_;
    std::string dir_;
    int port_ = 0;
};

class CompareTest : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN); // a closed connection shows as a failed send, not a dead test
        if (access("/usr/bin/redis-server", X_OK) != 0)
            GTEST_SKIP()
                << "redis-server is not installed (scripts/setup.sh installs it); comparison skipped";
        ASSERT_TRUE(peer_.start()) << "redis-server did not start";
        ASSERT_TRUE(ours_.start()) << "test server did not start";
    }
    RedisServer peer_;
    TestServer ours_;
};

TEST_F(CompareTest, ScriptedCommandsAnswerAlike) {
    Conn a, b;
    ASSERT_TRUE(a.connect_to(peer_.port()));
    ASSERT_TRUE(b.connect_to(ours_.port()));
    for (auto& st : script()) {
        std::string ra = a.cmd(st.args), rb = b.cmd(st.args);
        EXPECT_EQ(normalise(ra, st.mode), normalise(rb, st.mode)) << "command: " << show(st.args);
    }
}

// The whole script sent as one pipelined burst answers like the command-by-command run.
TEST_F(CompareTest, PipelinedScriptAnswersAlike) {
    Conn a, b;
    ASSERT_TRUE(a.connect_to(peer_.port()));
    ASSERT_TRUE(b.connect_to(ours_.port()));
    auto sc = script();
    std::string all;
    for (auto& st : sc)
        all += encode(st.args);
    ASSERT_TRUE(a.send_raw(all));
    ASSERT_TRUE(b.send_raw(all));
    auto ra = split_replies(a.read_replies(sc.size(), 20000));
    auto rb = split_replies(b.read_replies(sc.size(), 20000));
    ASSERT_EQ(ra.size(), sc.size());
    ASSERT_EQ(rb.size(), sc.size());
    for (size_t i = 0; i < sc.size(); i++)
        EXPECT_EQ(normalise(ra[i], sc[i].mode), normalise(rb[i], sc[i].mode))
            << "command: " << show(sc[i].args);
}

// Inline requests, quoting and protocol errors answer alike; a protocol error closes the connection.
TEST_F(CompareTest, InlineAndProtocolErrorsAnswerAlike) {
    const std::vector<std::string> inputs = {
        "PING\r\n",
        "SET inl \"a b\\x41\\n\"\r\nGET inl\r\n",
        "SET inl 'it\\'s'\r\nGET inl\r\n",
        "ECHO \"unbalanced\r\n",
        "*1\r\n$4\r\nPING\r\n*x\r\n",
        "*1\r\n$-3\r\n",
        "*1\r\n:4\r\nPING\r\n",
        "*2\r\n$3\r\nGET\r\n$9999999999\r\n",
        "*99999999999\r\n",
        "*0\r\n*1\r\n$4\r\nPING\r\n",
        "\r\n\r\nPING\r\n",
    };
    for (auto& in : inputs) {
        Conn a, b;
        ASSERT_TRUE(a.connect_to(peer_.port()));
        ASSERT_TRUE(b.connect_to(ours_.port()));
        ASSERT_TRUE(a.send_raw(in));
        ASSERT_TRUE(b.send_raw(in));
        // Read until the peer has answered everything it will answer (it closes or goes quiet).
        std::string ra, rb;
        for (int i = 0; i < 4; i++) {
            std::string x = a.read_replies(1, 300);
            if (x[0] == '<')
                break;
            ra += x;
        }
        for (int i = 0; i < 4; i++) {
            std::string x = b.read_replies(1, 300);
            if (x[0] == '<')
                break;
            rb += x;
        }
        EXPECT_EQ(ra, rb) << "input: " << in;
    }
}

// Several connections: published messages, a blocked pop served by another connection's push, and a
// blocking pop that times out, answered alike.
TEST_F(CompareTest, PublishAndBlockingAcrossConnectionsAnswerAlike) {
    auto session = [](int port) {
        std::vector<std::string> out;
        Conn sub, pub, blk;
        if (!sub.connect_to(port) || !pub.connect_to(port) || !blk.connect_to(port))
            return out;
        std::string first = sub.cmd({"SUBSCRIBE", "c1", "c2"});
        out.push_back(first + sub.read_replies(1));
        out.push_back(sub.cmd({"PSUBSCRIBE", "c*"}));
        out.push_back(pub.cmd({"PUBLISH", "c1", "hello"}));
        out.push_back(sub.read_replies(2));
        out.push_back(pub.cmd({"PUBLISH", "other", "x"}));
        out.push_back(sub.cmd({"PING", "p"}));
        out.push_back(sub.cmd({"UNSUBSCRIBE", "c1"}));
        out.push_back(pub.cmd({"PUBLISH", "c1", "again"}));
        out.push_back(sub.read_replies(1));
        blk.send_raw(encode({"BLPOP", "{b}q", "{b}r", "10"}));
        // The push must come after the pop waits: poll the server's count of blocked clients (deadline 10 s).
        bool waiting = false;
        for (int i = 0; i < 1000 && !waiting; i++) {
            waiting = pub.cmd({"INFO", "clients"}).find("blocked_clients:1") != std::string::npos;
            if (!waiting)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        out.push_back(waiting ? "blocked" : "never blocked");
        out.push_back(pub.cmd({"RPUSH", "{b}r", "x", "y"}));
        out.push_back(blk.read_replies(1));
        out.push_back(pub.cmd({"LRANGE", "{b}r", "0", "-1"}));
        out.push_back(blk.cmd({"BRPOP", "{b}none", "0.1"}));
        out.push_back(blk.cmd({"BLPOP", "{b}r", "1"}));
        return out;
    };
    auto a = session(peer_.port());
    auto b = session(ours_.port());
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++)
        EXPECT_EQ(a[i], b[i]) << "step " << i;
}

// Full SCAN iterations (with MATCH, COUNT and TYPE) and KEYS patterns return the same keys.
TEST_F(CompareTest, ScanAndPatternsAnswerAlike) {
    Conn a, b;
    ASSERT_TRUE(a.connect_to(peer_.port()));
    ASSERT_TRUE(b.connect_to(ours_.port()));
    std::string load;
    size_t n = 0;
    for (int i = 0; i < 700; i++, n++)
        load += encode({"SET", "k:" + std::to_string(i) + (i % 3 ? "a" : "b*"), "v"});
    for (int i = 0; i < 50; i++, n++)
        load += encode({"RPUSH", "list:" + std::to_string(i), "x"});
    load += encode({"SET", "a[b]c", "v"}) + encode({"SET", "a?c", "v"}) + encode({"SET", "abc", "v"});
    n += 3;
    for (Conn* c : {&a, &b}) {
        ASSERT_TRUE(c->send_raw(load));
        ASSERT_EQ(split_replies(c->read_replies(n, 20000)).size(), n);
    }
    auto scan_all = [](Conn& c, std::vector<std::string> extra) {
        std::set<std::string> keys;
        std::string cursor = "0";
        for (int calls = 0; calls < 10000; calls++) {
            std::vector<std::string> args = {"SCAN", cursor};
            args.insert(args.end(), extra.begin(), extra.end());
            Reply r = parse_reply(c.cmd(args));
            if (r.elems.size() != 2)
                return std::set<std::string>{"<bad reply>"};
            cursor = r.elems[0].str;
            for (auto& e : r.elems[1].elems)
                keys.insert(e.str);
            if (cursor == "0")
                break;
        }
        return keys;
    };
    const std::vector<std::vector<std::string>> scans = {{},
                                                         {"COUNT", "3"},
                                                         {"MATCH", "k:1*"},
                                                         {"MATCH", "*\\*", "COUNT", "50"},
                                                         {"TYPE", "list"},
                                                         {"TYPE", "string", "MATCH", "a*"}};
    for (auto& sc : scans)
        EXPECT_EQ(scan_all(a, sc), scan_all(b, sc)) << "SCAN " << show(sc);
    for (const char* pat : {"*", "k:?a", "k:1[0-2]*", "k:[^1-8]*", "a\\[b\\]c", "a\\?c", "a?c", "list:4?",
                            "[", "k:*b\\*", "*[a-b]"})
        EXPECT_EQ(normalise(a.cmd({"KEYS", pat}), SORTED), normalise(b.cmd({"KEYS", pat}), SORTED))
            << "KEYS " << pat;
}

} // namespace

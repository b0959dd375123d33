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

// A step written as one line: words split at spaces, "''" stands for an empty argument.
Step S(const std::string& line, Mode mode = EXACT) {
    Step st;
    st.mode = mode;
    size_t p = 0;
    while (p < line.size()) {
        size_t e = line.find(' ', p);
        if (e == std::string::npos)
            e = line.size();
        std::string w = line.substr(p, e - p);
        st.args.push_back(w == "''" ? "" : w);
        p = e + 1;
    }
    return st;
}

// One command with many arguments: prefix, then for i in [0, n) the words fn(i) gives.
template <class F> Step many(const std::string& prefix, int n, F&& fn, Mode mode = EXACT) {
    Step st = S(prefix, mode);
    for (int i = 0; i < n; i++)
        for (auto& w : fn(i))
            st.args.push_back(w);
    return st;
}

// The commands added beside the first set, family by family: their replies, wrong types, wrong arity, bad
// options and edge indices, on small values (packed) and on values past the packed limits (general).
std::vector<std::pair<const char*, std::vector<Step>>> families() {
    auto num = [](int i) { return std::vector<std::string>{std::to_string(i)}; };
    auto scored = [](int i) {
        return std::vector<std::string>{std::to_string(i % 7), "m" + std::to_string(i)};
    };
    auto field = [](int i) { return std::vector<std::string>{"f" + std::to_string(i), std::to_string(i)}; };
    return {
        {"keyspace",
         {S("FLUSHALL"),
          S("SET {a}x 1"),
          S("RENAMENX {a}x {a}x"),
          S("RENAMENX {a}nokey {a}nokey"),
          S("RENAMENX {a}x {a}y"),
          S("SET {a}z 1"),
          S("RENAMENX {a}y {a}z"),
          S("RENAMENX {a}y other"),
          S("RENAMENX {a}y"),
          S("COPY {a}z {a}z"),
          S("COPY {a}z {a}w"),
          S("COPY {a}z {a}w"),
          S("COPY {a}z {a}w REPLACE"),
          S("COPY {a}z {a}w DB 1"),
          S("COPY {a}z {a}w DB 0"),
          S("COPY {a}z {a}w DB x"),
          S("COPY {a}z {a}w FOO"),
          S("COPY {a}nokey {a}w"),
          S("COPY {a}z {a}w DB"),
          S("COPY {a}z other"),
          S("RPUSH {a}l a b"),
          S("PEXPIRE {a}l 100000"),
          S("COPY {a}l {a}l2"),
          S("LRANGE {a}l2 0 -1"),
          S("PTTL {a}l2", TYPE_ONLY),
          S("TOUCH {a}z {a}w {a}q"),
          S("TOUCH {a}z other"),
          S("TOUCH"),
          S("OBJECT ENCODING {a}z"),
          S("OBJECT ENCODING nokey"),
          S("OBJECT REFCOUNT {a}z"),
          S("OBJECT IDLETIME {a}z"),
          S("OBJECT FREQ {a}z"),
          S("OBJECT FOO {a}z"),
          S("OBJECT ENCODING"),
          S("OBJECT"),
          S("SET emb 12345678901234567890123456789012345678901234"),
          S("OBJECT ENCODING emb"),
          S("SET raw 123456789012345678901234567890123456789012345"),
          S("OBJECT ENCODING raw"),
          S("SET n 10000"),
          S("OBJECT REFCOUNT n"),
          S("SET n 9999"),
          S("OBJECT REFCOUNT n"),
          S("SET n -5"),
          S("OBJECT ENCODING n"),
          S("OBJECT REFCOUNT n"),
          S("SET n 007"),
          S("OBJECT ENCODING n"),
          S("SET n 123456789012345678901"),
          S("OBJECT ENCODING n"),
          S("RPUSH l a"),
          S("OBJECT ENCODING l"),
          S("SADD s 1 2"),
          S("OBJECT ENCODING s"),
          S("SADD s a"),
          S("OBJECT ENCODING s"),
          S("HSET h a b"),
          S("OBJECT ENCODING h"),
          many("HSET hbig", 200, field),
          S("OBJECT ENCODING hbig"),
          S("ZADD zz 1 a"),
          S("OBJECT ENCODING zz"),
          many("ZADD zbig", 200, scored),
          S("OBJECT ENCODING zbig"),
          S("EXPIRETIME n"),
          S("EXPIRETIME nokey"),
          S("PEXPIRETIME n"),
          S("PEXPIREAT n 99999999999999"),
          S("PEXPIRETIME n"),
          S("EXPIRETIME n"),
          S("EXPIRETIME"),
          S("MOVE n 1"),
          S("MOVE n 0"),
          S("MOVE"),
          S("DUMP nokey"),
          S("RESTORE k 0 abc"),
          S("RESTORE k -1 abc"),
          S("RESTORE k x abc"),
          S("RESTORE k 0"),
          S("FLUSHALL"),
          S("RANDOMKEY"),
          S("SET only v"),
          S("RANDOMKEY"),
          S("TIME", TYPE_ONLY),
          S("TIME x")}},
        {"sort",
         {S("FLUSHALL"),
          S("RPUSH {s}l 3 1 2"),
          S("SORT {s}l"),
          S("SORT {s}l DESC"),
          S("SORT {s}l LIMIT 1 1"),
          S("SORT {s}l LIMIT 1"),
          S("SORT {s}l ALPHA"),
          S("RPUSH {s}m b a c"),
          S("SORT {s}m"),
          S("SORT {s}m ALPHA"),
          S("SORT {s}m ALPHA DESC LIMIT 0 2"),
          S("SORT {s}l STORE {s}dst"),
          S("LRANGE {s}dst 0 -1"),
          S("SORT {s}l STORE other"),
          S("SORT {s}l BY nosort"),
          S("SORT {s}l BY w_*"),
          S("SORT {s}l GET #"),
          S("SORT {s}l FOO"),
          S("SORT_RO {s}l STORE {s}x"),
          S("SORT_RO {s}l"),
          S("SORT nokey"),
          S("SORT nokey STORE {nokey}d"),
          S("EXISTS {nokey}d"),
          S("SET str x"),
          S("SORT str"),
          S("SORT"),
          S("SADD {s}set 5 2 9"),
          S("SORT {s}set"),
          S("ZADD {s}z 3 a 1 b 2 c"),
          S("SORT {s}z ALPHA"),
          S("SORT {s}z BY nosort"),
          S("SORT {s}z BY nosort DESC"),
          S("SORT {s}z BY nosort LIMIT 1 1"),
          S("SORT {s}l LIMIT -1 2"),
          S("SORT {s}l LIMIT 1 -1"),
          S("SORT {s}l LIMIT x 1"),
          S("RPUSH {s}f 1.5 inf -inf 2"),
          S("SORT {s}f"),
          S("SORT {s}l ASC DESC"),
          S("SORT {s}l BY nosort DESC"),
          S("SORT {s}l BY nosort LIMIT 1 5"),
          S("RPUSH {s}t 1.0 1 01 b a"),
          S("SORT {s}t ALPHA"),
          S("SORT {s}t"),
          S("SORT {s}z BY nosort LIMIT 5 1"),
          S("SORT {s}l STORE {s}str"),
          S("TYPE {s}str"),
          S("SORT {s}l BY x"),
          S("SORT {s}l LIMIT 0 1 LIMIT 1 1"),
          S("SORT {s}l ALPHA STORE"),
          S("RPUSH {s}n 1.0 1 01 2"),
          S("SORT {s}n"),
          S("SORT {s}n DESC"),
          many("RPUSH {s}big", 300, num),
          S("SORT {s}big DESC LIMIT 10 5"),
          S("SORT {s}big ALPHA LIMIT 0 5")}},
        {"strings",
         {S("FLUSHALL"),
          S("MSETNX {a}1 x {a}2 y"),
          S("MSETNX {a}1 x {a}3 y"),
          S("MSETNX {a}1 x {a}3"),
          S("MSETNX {a}3 a {a}3 b"),
          S("GET {a}3"),
          S("MSETNX a 1 b 2"),
          S("SET k v"),
          S("GETEX k"),
          S("GETEX k EX 100"),
          S("TTL k", NEAR),
          S("GETEX k PERSIST"),
          S("TTL k"),
          S("GETEX k PX 0"),
          S("GETEX k EX -1"),
          S("GETEX k EX x"),
          S("GETEX k EX 10 PX 10"),
          S("GETEX k FOO"),
          S("GETEX k PERSIST EX 10"),
          S("GETEX k EXAT 1"),
          S("EXISTS k"),
          S("GETEX nokey EX 10"),
          S("RPUSH l a"),
          S("GETEX l"),
          S("GETEX k EX"),
          S("SET k v"),
          S("GETEX k PXAT 99999999999999"),
          S("GETEX k EX 9223372036854775807"),
          S("GETEX"),
          S("SUBSTR k 0 -1"),
          S("SUBSTR k x 1"),
          S("SUBSTR l 0 1"),
          S("SET {l}1 ohmytext"),
          S("SET {l}2 mynewtext"),
          S("LCS {l}1 {l}2"),
          S("LCS {l}1 {l}2 LEN"),
          S("LCS {l}1 {l}2 IDX"),
          S("LCS {l}1 {l}2 IDX MINMATCHLEN 4"),
          S("LCS {l}1 {l}2 IDX MINMATCHLEN 4 WITHMATCHLEN"),
          S("LCS {l}1 {l}2 IDX WITHMATCHLEN"),
          S("LCS {l}1 {l}2 LEN IDX"),
          S("LCS {l}1 {l}nokey"),
          S("LCS {l}nokey {l}nokey2 IDX"),
          S("RPUSH {l}l a"),
          S("LCS {l}1 {l}l"),
          S("LCS {l}1 {l}2 MINMATCHLEN x"),
          S("LCS {l}1 {l}2 FOO"),
          S("LCS {l}1 {l}2 MINMATCHLEN -1 IDX"),
          S("LCS {l}1 {l}2 WITHMATCHLEN"),
          S("LCS {l}1 other"),
          S("SET {l}a ABCBDAB"),
          S("SET {l}b BDCABA"),
          S("LCS {l}a {l}b"),
          S("LCS {l}a {l}b IDX WITHMATCHLEN"),
          S("LCS {l}b {l}a IDX WITHMATCHLEN"),
          S("SET {l}e ''"),
          S("LCS {l}e {l}a IDX"),
          S("SET {l}c aaaa"),
          S("SET {l}d aa"),
          S("LCS {l}c {l}d IDX"),
          S("LCS {l}d {l}c IDX"),
          S("SET {l}f abcabcabc"),
          S("SET {l}g cbacbacba"),
          S("LCS {l}f {l}g IDX WITHMATCHLEN"),
          S("LCS {l}g {l}f")}},
        {"lists",
         {S("FLUSHALL"),
          S("RPUSH l a b c 1 2 3 c c"),
          S("LPOS l c"),
          S("LPOS l c RANK 2"),
          S("LPOS l c RANK -1"),
          S("LPOS l c COUNT 0"),
          S("LPOS l c COUNT 2"),
          S("LPOS l c RANK -1 COUNT 2"),
          S("LPOS l c MAXLEN 3"),
          S("LPOS l c MAXLEN 3 COUNT 0"),
          S("LPOS l c RANK -1 MAXLEN 2 COUNT 0"),
          S("LPOS l c RANK 5"),
          S("LPOS l z"),
          S("LPOS l z COUNT 0"),
          S("LPOS l c RANK 0"),
          S("LPOS l c RANK x"),
          S("LPOS l c COUNT -1"),
          S("LPOS l c MAXLEN -1"),
          S("LPOS l c FOO"),
          S("LPOS l c RANK"),
          S("LPOS nokey c"),
          S("LPOS nokey c COUNT 2"),
          S("LPOS l c RANK -9223372036854775808"),
          S("LINSERT l BEFORE b X"),
          S("LINSERT l AFTER c Y"),
          S("LINSERT l BEFORE nope X"),
          S("LINSERT nokey BEFORE a X"),
          S("LINSERT l MIDDLE a X"),
          S("LINSERT l BEFORE c"),
          S("LRANGE l 0 -1"),
          S("LPUSHX nokey a"),
          S("LPUSHX l a b"),
          S("RPUSHX l z"),
          S("RPUSHX nokey z"),
          S("LMOVE l {l}d LEFT RIGHT"),
          S("LMOVE l l LEFT RIGHT"),
          S("LRANGE l 0 -1"),
          S("LMOVE l l RIGHT LEFT"),
          S("LMOVE nokey l LEFT RIGHT"),
          S("LMOVE l l UP LEFT"),
          S("RPOPLPUSH l l"),
          S("RPOPLPUSH nokey l"),
          S("SET str x"),
          S("RPOPLPUSH l str"),
          S("LPUSHX str a"),
          S("LPOS str a"),
          S("LINSERT str BEFORE a b"),
          S("LMPOP 1 l LEFT"),
          S("LMPOP 1 l RIGHT COUNT 2"),
          S("LMPOP 2 {x}a {x}b LEFT"),
          S("RPUSH {x}b 1 2 3"),
          S("LMPOP 2 {x}a {x}b LEFT COUNT 10"),
          S("EXISTS {x}b"),
          S("LMPOP 1 {x}a LEFT COUNT 0"),
          S("LMPOP 1 {x}a LEFT COUNT x"),
          S("LMPOP 1 {x}a LEFT COUNT 1 COUNT 2"),
          S("LMPOP 1 {x}a MIDDLE"),
          S("LMPOP 1 str LEFT"),
          S("LMPOP 0 k left"),
          S("LMPOP 2 k left"),
          S("LMPOP 5 k left"),
          S("LMPOP x k left"),
          S("LMPOP 1 k"),
          S("BLMPOP 0.01 1 nokey LEFT"),
          S("BLMPOP 0 0 k left"),
          S("BLMPOP x 1 k left"),
          S("BLMPOP 0 5 k left"),
          S("BRPOPLPUSH {n}a {n}d 0.01"),
          S("BLMOVE {n}a {n}d LEFT LEFT 0.01"),
          S("BLMOVE {n}a {n}d LEFT LEFT -1"),
          S("BLMOVE {n}a {n}d LEFT LEFT x"),
          S("BLMOVE {n}a {n}d UP LEFT 0"),
          S("BLMOVE {n}a other LEFT LEFT 0"),
          S("RPUSH {m}src a b c"),
          S("BLMOVE {m}src {m}dst RIGHT LEFT 0"),
          S("BRPOPLPUSH {m}src {m}dst 0"),
          S("BLMPOP 0 2 {m}none {m}src RIGHT COUNT 5"),
          S("EXISTS {m}src"),
          S("LRANGE {m}dst 0 -1"),
          S("MULTI"),
          S("BLMOVE {n}a {n}d LEFT LEFT 0"),
          S("BLMPOP 0 1 {n}a LEFT"),
          S("BRPOPLPUSH {n}a {n}d 0"),
          S("EXEC"),
          many("RPUSH big", 140, num),
          S("LRANGE big 130 -1"),
          S("LINSERT big BEFORE 50 X"),
          S("LINDEX big 76"),
          S("LSET big 130 Y"),
          S("LREM big 0 Y"),
          S("LTRIM big 1 -2"),
          S("LLEN big"),
          S("LPOS big 138"),
          S("LRANGE big 0 3"),
          S("LMOVE big big LEFT RIGHT"),
          S("LRANGE big -2 -1"),
          S("RPUSH long " + std::string(100, 'x') + " a"),
          S("LRANGE long 0 -1"),
          S("LSET long 1 " + std::string(90, 'y')),
          S("LRANGE long 0 -1"),
          S("LPOS long a")}},
        {"hashes",
         {S("FLUSHALL"),
          S("HSET h a 1 b 2.5"),
          S("HSETNX h a x"),
          S("HSETNX h c 3"),
          S("HSETNX h2 c 3"),
          S("HSETNX h a"),
          S("HINCRBYFLOAT h b 1.5"),
          S("HINCRBYFLOAT h b abc"),
          S("HINCRBYFLOAT h new 2"),
          S("HINCRBYFLOAT h a 1e400"),
          S("HSET h s hello"),
          S("HINCRBYFLOAT h s 1"),
          S("HINCRBYFLOAT h b inf"),
          S("HINCRBYFLOAT h b 0.1"),
          S("HINCRBYFLOAT h b -4.1"),
          S("HINCRBYFLOAT h b 1.5e3"),
          S("HINCRBYFLOAT h b"),
          S("HSTRLEN h s"),
          S("HSTRLEN h nof"),
          S("HSTRLEN nokey f"),
          S("HMSET h x 1 y 2"),
          S("HMSET h x"),
          S("HGETALL h", PAIRS),
          S("HRANDFIELD nokey"),
          S("HRANDFIELD nokey 2"),
          S("HRANDFIELD h2 2 WITHSCORES"),
          S("HRANDFIELD h2 2 WITHVALUES"),
          S("HRANDFIELD h 0"),
          S("HRANDFIELD h 0 WITHVALUES"),
          S("HRANDFIELD h x"),
          S("HRANDFIELD h 1 WITHVALUES foo"),
          S("HRANDFIELD h -9223372036854775808"),
          S("HRANDFIELD h 100", SORTED),
          S("HRANDFIELD h -5", TYPE_ONLY),
          S("HSET one f v"),
          S("HRANDFIELD one"),
          S("HRANDFIELD one 3 WITHVALUES"),
          S("HRANDFIELD one -3"),
          S("HRANDFIELD one -2 WITHVALUES"),
          S("HSCAN h x"),
          S("HSCAN nokey 0"),
          S("HSCAN h 0 foo"),
          S("HSCAN h 0 COUNT 0"),
          S("HSCAN h 0 NOVALUES"),
          S("SET str x"),
          S("HSCAN str 0"),
          S("HSCAN one 0"),
          S("HSCAN one 0 MATCH f*"),
          S("HSCAN one 0 MATCH x*"),
          S("HSCAN one 0 COUNT 1"),
          S("HSETNX str a b"),
          S("HSTRLEN str a"),
          S("HINCRBYFLOAT str a 1"),
          S("HRANDFIELD str"),
          S("HMSET str a b"),
          many("HSET big", 200, field),
          S("HLEN big"),
          S("HGET big f150"),
          S("HSTRLEN big f199"),
          S("HSETNX big f3 x"),
          S("HINCRBYFLOAT big f7 0.5"),
          S("HDEL big f0 f1 nof"),
          S("HLEN big"),
          S("HSET wide f " + std::string(80, 'w')),
          S("HSTRLEN wide f"),
          S("HGETALL wide")}},
        {"sets",
         {S("FLUSHALL"),
          S("SADD {s}a 1 2 3 x"),
          S("SADD {s}b 2 3 y"),
          S("SADD {s}c 3"),
          S("SMOVE {s}a {s}b 1"),
          S("SMOVE {s}a {s}b 1"),
          S("SMOVE {s}a {s}a 2"),
          S("SMOVE {s}a {s}a zz"),
          S("SMOVE {s}nokey {s}b 1"),
          S("SET {s}str x"),
          S("SMOVE {s}a {s}str 2"),
          S("SMOVE {s}str {s}a 2"),
          S("SMOVE {s}a other 2"),
          S("SINTER {s}a {s}b", SORTED),
          S("SINTER {s}a {s}nokey"),
          S("SINTER {s}a {s}str"),
          S("SINTER {s}nokey {s}str"),
          S("SUNION {s}a {s}nokey", SORTED),
          S("SDIFF {s}a {s}b", SORTED),
          S("SDIFF {s}nokey {s}a"),
          S("SDIFF {s}a {s}str"),
          S("SINTER {s}a other"),
          S("SINTERSTORE {s}d {s}a {s}b"),
          S("SMEMBERS {s}d", SORTED),
          S("SINTERSTORE {s}d {s}a {s}nokey"),
          S("EXISTS {s}d"),
          S("SUNIONSTORE {s}d {s}a {s}b"),
          S("SDIFFSTORE {s}d {s}a {s}b"),
          S("SDIFFSTORE {s}str {s}a {s}b"),
          S("TYPE {s}str"),
          S("SINTERSTORE {s}d {s}a {s}str"),
          S("SET {s}str x"),
          S("SINTERSTORE {s}d {s}a {s}str"),
          S("SINTERSTORE {s}d"),
          S("SINTERCARD 2 {s}a {s}b"),
          S("SINTERCARD 2 {s}a {s}b LIMIT 1"),
          S("SINTERCARD 2 {s}a {s}b LIMIT -1"),
          S("SINTERCARD 2 {s}a {s}b LIMIT x"),
          S("SINTERCARD 2 {s}a {s}b FOO"),
          S("SINTERCARD 1 {s}str"),
          S("SINTERCARD 2 {s}nokey {s}str"),
          S("SINTERCARD 0 k"),
          S("SINTERCARD x"),
          S("SINTERCARD 2 k"),
          S("SINTERCARD -1 k"),
          S("SMISMEMBER {s}a 2 9"),
          S("SMISMEMBER {s}nokey 2"),
          S("SMISMEMBER {s}a"),
          S("SMISMEMBER {s}str a"),
          S("SRANDMEMBER {s}nokey"),
          S("SRANDMEMBER {s}nokey 2"),
          S("SRANDMEMBER {s}c"),
          S("SRANDMEMBER {s}c 0"),
          S("SRANDMEMBER {s}c 5"),
          S("SRANDMEMBER {s}c -3"),
          S("SRANDMEMBER {s}c x"),
          S("SRANDMEMBER {s}c -9223372036854775808"),
          S("SRANDMEMBER {s}c 1 2"),
          S("SRANDMEMBER {s}a 10", SORTED),
          S("SRANDMEMBER {s}str"),
          S("SSCAN {s}a 0 MATCH x"),
          S("SSCAN {s}a x"),
          S("SSCAN {s}nokey 0"),
          S("SSCAN {s}str 0"),
          S("SPOP {s}c 0"),
          S("SADD {s}d x y"),
          S("SDIFF {s}d {s}d"),
          S("SDIFF {s}d {s}nokey {s}d"),
          S("SUNION {s}str"),
          S("SINTER {s}d", SORTED),
          S("SMOVE {s}d {s}new x"),
          S("SMEMBERS {s}new"),
          many("SADD {s}big", 300, num),
          S("SCARD {s}big"),
          S("SINTERCARD 2 {s}big {s}a"),
          S("SINTER {s}big {s}a", SORTED),
          S("SDIFFSTORE {s}e {s}big {s}a"),
          S("SCARD {s}e"),
          S("SMOVE {s}big {s}a 299"),
          S("SMISMEMBER {s}a 299 298")}},
        {"sorted sets",
         {S("FLUSHALL"),
          S("ZADD {z}a 1 a 2 b 3 c 4 d"),
          S("ZADD {z}b 10 b 20 c 30 x"),
          S("ZINCRBY {z}a 5 a"),
          S("ZINCRBY {z}a x a"),
          S("ZINCRBY {z}a 1 new"),
          S("ZINCRBY {z}a nan new"),
          S("ZINCRBY {z}a inf new"),
          S("ZINCRBY {z}a -inf new"),
          S("ZINCRBY {z}a 1 new"),
          S("ZINCRBY {z}a -0 zero"),
          S("ZSCORE {z}a zero"),
          S("ZREM {z}a new zero"),
          S("ZINCRBY {z}a 1 new"),
          S("ZCOUNT {z}a 2 4"),
          S("ZCOUNT {z}a (2 +inf"),
          S("ZCOUNT {z}a x 1"),
          S("ZCOUNT {z}a 5 1"),
          S("ZCOUNT {z}a (4 (4"),
          S("ZCOUNT {z}a [4 4"),
          S("ZCOUNT nokey 1 2"),
          S("ZLEXCOUNT {z}a - +"),
          S("ZLEXCOUNT {z}a [b (d"),
          S("ZLEXCOUNT {z}a x y"),
          S("ZMSCORE {z}a a zz b"),
          S("ZMSCORE nokey a"),
          S("ZMSCORE {z}a"),
          S("ZREVRANK {z}a a"),
          S("ZREVRANK {z}a zz"),
          S("ZREVRANGE {z}a 0 1"),
          S("ZREVRANGE {z}a 0 1 WITHSCORES"),
          S("ZREVRANGE {z}a 0 1 foo"),
          S("ZREVRANGE {z}a -100 100"),
          S("ZRANGEBYSCORE {z}a 2 6"),
          S("ZRANGEBYSCORE {z}a 2 6 WITHSCORES LIMIT 1 1"),
          S("ZRANGEBYSCORE {z}a 2 6 LIMIT 1"),
          S("ZRANGEBYSCORE {z}a 2 6 foo"),
          S("ZRANGEBYSCORE {z}a -inf +inf LIMIT 2 -1"),
          S("ZREVRANGEBYSCORE {z}a 6 2 WITHSCORES"),
          S("ZREVRANGEBYSCORE {z}a 2 6"),
          S("ZREVRANGEBYSCORE {z}a +inf -inf LIMIT 1 2 WITHSCORES"),
          S("ZRANGEBYLEX {z}a - +"),
          S("ZRANGEBYLEX {z}a [b + LIMIT 1 2"),
          S("ZRANGEBYLEX {z}a b +"),
          S("ZREVRANGEBYLEX {z}a + -"),
          S("ZREVRANGEBYLEX {z}a + - WITHSCORES"),
          S("ZREMRANGEBYSCORE {z}b 15 25"),
          S("ZREMRANGEBYRANK {z}b 0 0"),
          S("ZREMRANGEBYRANK {z}b x 0"),
          S("ZREMRANGEBYLEX {z}b - +"),
          S("ZREMRANGEBYLEX {z}b x +"),
          S("EXISTS {z}b"),
          S("ZPOPMAX {z}a"),
          S("ZPOPMAX {z}a 2"),
          S("ZPOPMAX {z}a -1"),
          S("ZPOPMAX nokey"),
          S("ZPOPMAX {z}a 0"),
          S("ZADD {z}c 1 a 2 b"),
          S("ZRANDMEMBER {z}c 0"),
          S("ZRANDMEMBER nokey"),
          S("ZRANDMEMBER nokey 1"),
          S("ZRANDMEMBER {z}c x"),
          S("ZRANDMEMBER {z}c 1 WITHSCORES foo"),
          S("ZRANDMEMBER {z}c 5 WITHSCORES", PAIRS),
          S("ZUNION 2 {z}a {z}c WITHSCORES"),
          S("ZUNION 2 {z}a {z}c WEIGHTS 2 3 WITHSCORES"),
          S("ZUNION 2 {z}a {z}c AGGREGATE MAX WITHSCORES"),
          S("ZUNION 2 {z}a {z}c AGGREGATE MIN WITHSCORES"),
          S("ZUNION 2 {z}a {z}c AGGREGATE foo"),
          S("ZUNION 2 {z}a {z}c WEIGHTS 1"),
          S("ZUNION 2 {z}a {z}c WEIGHTS 1 x"),
          S("ZINTER 2 {z}a {z}c WITHSCORES"),
          S("ZINTER 2 {z}a {z}c WEIGHTS 2 3 AGGREGATE MAX WITHSCORES"),
          S("ZDIFF 2 {z}a {z}c WITHSCORES"),
          S("ZDIFF 2 {z}a {z}c WEIGHTS 1 1"),
          S("ZUNIONSTORE {z}d 2 {z}a {z}c"),
          S("ZRANGE {z}d 0 -1 WITHSCORES"),
          S("ZINTERSTORE {z}d 2 {z}a {z}c WITHSCORES"),
          S("ZDIFFSTORE {z}d 2 {z}a {z}c"),
          S("ZINTERCARD 2 {z}a {z}c"),
          S("ZINTERCARD 2 {z}a {z}c LIMIT 1"),
          S("ZINTERCARD 2 {z}a {z}c LIMIT -1"),
          S("ZINTERCARD 2 {z}a {z}c LIMIT x"),
          S("ZRANGESTORE {z}d {z}c 0 -1"),
          S("ZRANGESTORE {z}d {z}c 0 -1 WITHSCORES"),
          S("ZRANGESTORE {z}d {z}c (1 +inf BYSCORE"),
          S("ZRANGE {z}d 0 -1 WITHSCORES"),
          S("ZRANGESTORE {z}d {z}c x 1 BYSCORE"),
          S("ZRANGESTORE {z}d {z}nokey 0 -1"),
          S("EXISTS {z}d"),
          S("ZMPOP 1 {z}c MIN"),
          S("ZMPOP 1 {z}c MAX COUNT 5"),
          S("ZMPOP 1 {z}c MAX"),
          S("ZMPOP 1 k MIN COUNT 0"),
          S("ZMPOP 5 k MIN"),
          S("ZMPOP x k MIN"),
          S("ZMPOP 1 k"),
          S("BZMPOP 0 5 k MIN"),
          S("BZMPOP 0 x k MIN"),
          S("BZMPOP x 1 k MIN"),
          S("BZPOPMAX {n}a 0.01"),
          S("BZPOPMIN {n}a 0.01"),
          S("BZMPOP 0.01 1 {n}a MIN"),
          S("SADD {z}s a x"),
          S("ZUNION 2 {z}a {z}s WITHSCORES"),
          S("ZINTER 2 {z}a {z}s WITHSCORES"),
          S("ZDIFF 2 {z}s {z}a WITHSCORES"),
          S("SET {z}str x"),
          S("ZUNION 2 {z}a {z}str"),
          S("ZINCRBY {z}str 1 a"),
          S("ZMPOP 1 {z}str MIN"),
          S("ZADD {z}j -inf a"),
          S("ZADD {z}k inf a"),
          S("ZUNION 2 {z}j {z}k WITHSCORES"),
          S("ZINTER 2 {z}j {z}k WITHSCORES"),
          S("ZUNION 2 {z}k {z}k WEIGHTS 0 0 WITHSCORES"),
          S("ZUNION 2 {z}k {z}k WEIGHTS -1 1 WITHSCORES"),
          S("ZSCAN {z}a 0"),
          S("ZSCAN {z}a 0 MATCH a* COUNT 1"),
          S("ZSCAN {z}a x"),
          S("ZRANGE {z}a 0 -1 BYSCORE"),
          S("ZRANGE {z}a (0 -1 BYSCORE"),
          S("ZRANGE {z}a [a [z BYLEX REV"),
          S("ZUNIONSTORE d 0 k"),
          S("ZUNIONSTORE d x k"),
          S("ZUNIONSTORE d 2 k"),
          S("ZUNIONSTORE d -1 k"),
          S("ZUNION 0 k"),
          S("ZUNION 2 k"),
          S("ZINTERCARD 0 k"),
          S("ZINTERCARD x k"),
          S("ZINTERCARD 5 k"),
          S("ZDIFF 0 k"),
          S("ZDIFF 5 k"),
          S("ZDIFF x k"),
          S("ZINTER 0 k"),
          S("ZUNIONSTORE d 99999999999999999999 k"),
          S("ZUNIONSTORE {z}d 1 other"),
          S("ZADD {z}e 0 a 0 b 0 c 0 d 0 e"),
          S("ZRANGEBYLEX {z}e [b [d"),
          S("ZRANGEBYLEX {z}e (b (d"),
          S("ZRANGEBYLEX {z}e (b + LIMIT 1 1"),
          S("ZREVRANGEBYLEX {z}e [d [b"),
          S("ZREVRANGEBYLEX {z}e + - LIMIT 1 2"),
          S("ZLEXCOUNT {z}e [b (e"),
          S("ZREMRANGEBYLEX {z}e [b [c"),
          S("ZRANGE {z}e 0 -1"),
          S("ZRANGE {z}e (a + BYLEX"),
          S("ZRANGE {z}e + (a BYLEX REV LIMIT 0 1"),
          S("ZRANK {z}e e"),
          S("ZREVRANK {z}e e"),
          S("ZADD {z}e 1 e"),
          S("ZPOPMIN {z}e 10"),
          S("ZADD {z}f 1.5 a -0 b 0 c 1e300 d -1e-300 e"),
          S("ZRANGE {z}f 0 -1 WITHSCORES"),
          S("ZSCORE {z}f b"),
          S("BZPOPMIN {z}f 0"),
          S("BZPOPMAX {z}f {z}a 0"),
          S("BZMPOP 0 1 {z}f MAX COUNT 2"),
          many("ZADD {z}big", 300, scored),
          S("ZCARD {z}big"),
          S("ZRANGE {z}big 0 4 WITHSCORES"),
          S("ZRANGE {z}big 3 (5 BYSCORE LIMIT 10 5 WITHSCORES"),
          S("ZRANGE {z}big (5 3 BYSCORE REV LIMIT 3 4"),
          S("ZCOUNT {z}big 2 4"),
          S("ZRANK {z}big m150"),
          S("ZREVRANK {z}big m150"),
          S("ZINCRBY {z}big 0.5 m3"),
          S("ZRANGE {z}big 0 2 REV WITHSCORES"),
          S("ZREMRANGEBYRANK {z}big 0 9"),
          S("ZREMRANGEBYSCORE {z}big 6 6"),
          S("ZCARD {z}big"),
          S("ZPOPMIN {z}big 2"),
          S("ZPOPMAX {z}big 2"),
          S("ZMPOP 1 {z}big MAX COUNT 2"),
          S("ZINTER 2 {z}big {z}big WITHSCORES", TYPE_ONLY),
          S("ZUNIONSTORE {z}u 2 {z}big {z}a"),
          S("ZRANGE {z}u 0 3 WITHSCORES"),
          S("ZMSCORE {z}big m100 m101 nom"),
          many("ZADD {z}lex", 200,
               [](int i) {
                   char b[8];
                   snprintf(b, sizeof b, "%03d", i);
                   return std::vector<std::string>{"0", b};
               }),
          S("ZRANGEBYLEX {z}lex [050 (055"),
          S("ZREVRANGEBYLEX {z}lex (150 - LIMIT 3 3"),
          S("ZLEXCOUNT {z}lex (010 [190"),
          S("ZRANGE {z}lex [100 + BYLEX LIMIT 0 2"),
          S("ZREMRANGEBYLEX {z}lex - (100"),
          S("ZCARD {z}lex")}},
        {"server",
         {S("ASKING"),
          S("ASKING x"),
          S("RESET"),
          S("RESET x"),
          S("PUBSUB CHANNELS"),
          S("PUBSUB CHANNELS x*"),
          S("PUBSUB NUMSUB a b"),
          S("PUBSUB NUMSUB"),
          S("PUBSUB NUMPAT"),
          S("PUBSUB NUMPAT x"),
          S("PUBSUB FOO"),
          S("PUBSUB"),
          S("PUBSUB SHARDCHANNELS"),
          S("PUBSUB SHARDNUMSUB a"),
          S("PUBSUB CHANNELS a b"),
          S("PUBSUB HELP"),
          S("CLIENT SETNAME foo"),
          S("MULTI"),
          S("SET {t}a 1"),
          S("RESET"),
          S("CLIENT GETNAME"),
          S("EXEC"),
          S("WATCH x"),
          S("RESET"),
          S("PING")}},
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

// The added commands, family by family; a family's steps run in order on one connection.
TEST_F(CompareTest, AddedCommandsAnswerAlike) {
    for (auto& fam : families()) {
        Conn a, b;
        ASSERT_TRUE(a.connect_to(peer_.port()));
        ASSERT_TRUE(b.connect_to(ours_.port()));
        for (auto& st : fam.second) {
            std::string ra = a.cmd(st.args), rb = b.cmd(st.args);
            EXPECT_EQ(normalise(ra, st.mode), normalise(rb, st.mode))
                << fam.first << ": " << show(st.args).substr(0, 200);
        }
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

// Serialization of values: a random value of every type with and without expiry survives serialize/restore
// exactly (same bytes when serialized again, same answers to reads); restore result codes; damaged or cut
// buffers are refused; restore announces the key like any other change.
#include "resp_harness.h"

#include <gtest/gtest.h>
#include <map>
#include <random>

using namespace resp_test;

namespace {

std::string rand_bytes(std::mt19937& rng, size_t max_len) {
    size_t n = rng() % (max_len + 1);
    std::string s(n, '\0');
    for (auto& ch : s)
        ch = (char)(rng() & 0xff);
    return s;
}

std::string serialize(RaDb* db, const std::string& key) {
    char* buf = nullptr;
    size_t len = 0;
    if (RaSerializeObject(key.data(), key.size(), db, &buf, &len) != RA_OK)
        return "<error>";
    std::string s(buf, len);
    EXPECT_EQ(RaFreeBuffer(buf), RA_OK);
    return s;
}

// Restores as the store does from a chunk: a library buffer holding the value, the key as a NUL-terminated
// copy. Keys holding a zero byte go through the form with explicit lengths.
int restore(RaDb* db, const std::string& key, const std::string& bytes, int from_update) {
    char* b = RaCreateBuffer(bytes.size());
    memcpy(b, bytes.data(), bytes.size());
    int r = key.find('\0') == std::string::npos
                ? RaRestoreSerializedObject(key.c_str(), db, b, from_update)
                : RaRestoreSerializedObject(key.data(), key.size(), db, b, bytes.size(), from_update);
    EXPECT_EQ(RaFreeBuffer(b), RA_OK);
    return r;
}

// Builds one random value of the given type under key.
void make_value(Harness& h, RaClient* c, std::mt19937& rng, int type, const std::string& key) {
    size_t n = rng() % 5 ? 1 + rng() % 40 : 130 + rng() % 500; // packed and general forms
    std::vector<std::string> args;
    switch (type) {
    case 0:
        args = {"SET", key, rand_bytes(rng, rng() % 4 ? 50 : 20000)};
        break;
    case 1:
        args = {"RPUSH", key};
        for (size_t i = 0; i < n; i++)
            args.push_back(rand_bytes(rng, 30));
        break;
    case 2:
        args = {"HSET", key};
        for (size_t i = 0; i < n; i++) {
            args.push_back(rand_bytes(rng, 10));
            args.push_back(rand_bytes(rng, 30));
        }
        break;
    case 3:
        args = {"SADD", key};
        for (size_t i = 0; i < n; i++)
            args.push_back(rand_bytes(rng, 12));
        break;
    case 5: {
        // Entries in one node or many, some deleted, and a group with consumers and pending entries.
        size_t entries = rng() % 3 ? 1 + rng() % 20 : 150 + rng() % 300;
        for (size_t i = 1; i <= entries; i++) {
            std::vector<std::string> add = {"XADD", key, std::to_string(i) + "-" + std::to_string(rng() % 3)};
            for (size_t f = 0, nf = 1 + rng() % 3; f < nf; f++) {
                add.push_back(rand_bytes(rng, 8));
                add.push_back(rand_bytes(rng, 20));
            }
            ASSERT_EQ(h.run(c, add)[0], '$');
        }
        for (size_t i = 0; i < entries / 4; i++)
            h.run(c, {"XDEL", key, std::to_string(1 + rng() % entries) + "-0"});
        if (rng() % 2) {
            ASSERT_EQ(h.run(c, {"XGROUP", "CREATE", key, "g" + rand_bytes(rng, 4), "0"}), "+OK\r\n");
            ASSERT_EQ(h.run(c, {"XGROUP", "CREATE", key, "h", "$", "ENTRIESREAD", "3"}), "+OK\r\n");
            h.run(c, {"XREADGROUP", "GROUP", "h", "c1", "STREAMS", key, "0"});
            h.run(c, {"XGROUP", "SETID", key, "h", "0"});
            h.run(c, {"XREADGROUP", "GROUP", "h", "c1", "COUNT", std::to_string(rng() % 10), "STREAMS", key,
                      ">"});
            h.run(c, {"XREADGROUP", "GROUP", "h", "c2", "COUNT", "3", "STREAMS", key, ">"});
            h.run(c, {"XGROUP", "CREATECONSUMER", key, "h", "idle"});
        }
        args = {"XLEN", key};
        break;
    }
    case 4: {
        args = {"ZADD", key};
        for (size_t i = 0; i < n; i++) {
            double d = std::ldexp((double)(int64_t)rng() - (double)(1u << 31), (int)(rng() % 80) - 40);
            if (rng() % 10 == 0)
                d = rng() % 2 ? INFINITY : -INFINITY;
            char b[40];
            snprintf(b, sizeof b, "%.17g", d);
            args.push_back(b);
            args.push_back(rand_bytes(rng, 12));
        }
        break;
    }
    }
    std::string r = h.run(c, args);
    ASSERT_TRUE(r[0] == ':' || r[0] == '+') << r;
    if (rng() % 2) {
        ASSERT_EQ(h.run(c, {"PEXPIRE", key, std::to_string(100000 + rng() % 1000000)}), ":1\r\n");
    }
}

// What a client can read of a key, in a canonical order.
std::string view(Harness& h, RaClient* c, const std::string& key) {
    std::string t = h.run(c, {"TYPE", key});
    std::string out = t;
    if (t == "+string\r\n")
        out += h.run(c, {"GET", key});
    else if (t == "+list\r\n")
        out += h.run(c, {"LRANGE", key, "0", "-1"});
    else if (t == "+zset\r\n")
        out += h.run(c, {"ZRANGE", key, "0", "-1", "WITHSCORES"});
    else if (t == "+stream\r\n")
        out += h.run(c, {"XINFO", "STREAM", key, "FULL", "COUNT", "0"});
    else {
        Reply r = parse_reply(h.run(c, {t == "+hash\r\n" ? "HGETALL" : "SMEMBERS", key}));
        std::vector<std::string> v;
        for (auto& e : r.elems)
            v.push_back(e.str);
        if (t == "+hash\r\n") {
            std::vector<std::string> pairs;
            for (size_t i = 0; i + 1 < v.size(); i += 2)
                pairs.push_back(v[i] + "=" + v[i + 1]);
            v = pairs;
        }
        std::sort(v.begin(), v.end());
        for (auto& x : v)
            out += x + ";";
    }
    return out;
}

TEST(RespSerial, EveryTypeRoundTripsExactly) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 360; round++) {
        Harness h;
        RaClient* c = h.client();
        RaDb* other = RaCreateDb();
        h.extra_dbs.push_back(other);
        RaClient* oc = h.client();
        RaSetClientDb(oc, other);
        int type = round % 6;
        std::string key = rand_bytes(rng, 20) + "k";
        make_value(h, c, rng, type, key);
        std::string bytes = serialize(h.db, key);
        ASSERT_NE(bytes, "<error>");
        ASSERT_EQ(restore(other, key, bytes, 0), 0) << "type " << type;
        EXPECT_EQ(serialize(other, key), bytes) << "type " << type;
        EXPECT_EQ(view(h, oc, key), view(h, c, key)) << "type " << type;
        RaSetClientDb(c, h.db);
    }
}

// A restore is announced as one add or one overwrite and no size notice: the store sizes the restored key
// itself right after, and a size notice would clear the descriptor it is about to size.
TEST(RespSerial, RestoreOverExistingKeyFollowsFromUpdate) {
    Harness h;
    RaClient* c = h.client();
    RaDb* src = RaCreateDb();
    h.extra_dbs.push_back(src);
    RaClient* sc = h.client();
    RaSetClientDb(sc, src);
    h.run(c, {"SET", "k", "old"});
    h.run(sc, {"RPUSH", "k", "a", "b"});
    h.run(sc, {"SADD", "fresh", "m"});
    std::string bytes = serialize(src, "k");
    h.notices.clear();
    EXPECT_EQ(restore(h.db, "k", bytes, 0), 2);
    EXPECT_EQ(h.run(c, {"GET", "k"}), "$3\r\nold\r\n");
    EXPECT_TRUE(h.notices.empty());
    EXPECT_EQ(restore(h.db, "k", bytes, 1), 0);
    ASSERT_EQ(h.notices.size(), 1u);
    EXPECT_EQ(h.notices[0].type, RA_KEY_OVERWRITE);
    EXPECT_EQ(h.notices[0].key, "k");
    EXPECT_EQ(h.run(c, {"LRANGE", "k", "0", "-1"}), "*2\r\n$1\r\na\r\n$1\r\nb\r\n");
    h.notices.clear();
    EXPECT_EQ(restore(h.db, "fresh", serialize(src, "fresh"), 0), 0);
    ASSERT_EQ(h.notices.size(), 1u);
    EXPECT_EQ(h.notices[0].type, RA_KEY_ADD);
    EXPECT_EQ(h.notices[0].key, "fresh");
    EXPECT_EQ(h.notices[0].db, h.db);
    // The value carries its key: restoring it under another name is refused and changes nothing.
    h.notices.clear();
    EXPECT_EQ(restore(h.db, "other", bytes, 1), 1);
    EXPECT_TRUE(h.notices.empty());
    EXPECT_EQ(h.run(c, {"EXISTS", "other"}), ":0\r\n");
}

// The store names keys by the pointer a notice handed out (its key descriptor) or by a NUL-terminated copy
// (a chunk holds the key and a zero byte) and passes no length: keys holding zero bytes must still be told
// apart, sized, serialized and restored exactly.
TEST(RespSerial, KeysNamedByPointerAsTheStoreHoldsThem) {
    const std::vector<std::string> keys = {"plain",
                                           std::string("{t}a\0b", 6),
                                           std::string("{t}a\0c", 6),
                                           std::string("\0lead", 5),
                                           std::string("end\0", 4),
                                           ""};
    Harness h;
    RaClient* c = h.client();
    RaDb* other = RaCreateDb();
    h.extra_dbs.push_back(other);
    std::map<std::string, const char*> ptr;
    for (size_t i = 0; i < keys.size(); i++) {
        h.notices.clear();
        ASSERT_EQ(h.run(c, {"SET", keys[i], std::string(10 * (i + 1), 'v')}), "+OK\r\n");
        ASSERT_FALSE(h.notices.empty());
        ASSERT_EQ(h.notices[0].type, RA_KEY_ADD);
        ptr[keys[i]] = h.notices[0].ptr;
    }
    for (size_t i = 0; i < keys.size(); i++) {
        const std::string& k = keys[i];
        SCOPED_TRACE("key of " + std::to_string(k.size()) + " bytes, #" + std::to_string(i));
        EXPECT_EQ(RaGetApproxObjectSize(ptr[k], h.db, 10), 10 * (i + 1));
        char* out = nullptr;
        size_t len = 0;
        ASSERT_EQ(RaSerializeObject(ptr[k], h.db, &out, &len), RA_OK);
        EXPECT_EQ(std::string(out, len), serialize(h.db, k));
        // Into a chunk-like copy: the key, a zero byte, and the value in a buffer of the library.
        std::string chunk_key = k + '\0';
        char* buf = RaCreateBuffer(len);
        memcpy(buf, out, len);
        EXPECT_EQ(RaFreeBuffer(out), RA_OK);
        h.notices.clear();
        EXPECT_EQ(RaRestoreSerializedObject(chunk_key.data(), other, buf, 0), 0);
        EXPECT_EQ(RaRestoreSerializedObject(chunk_key.data(), other, buf, 0), 2);
        EXPECT_EQ(RaFreeBuffer(buf), RA_OK);
        ASSERT_EQ(h.notices.size(), 1u);
        EXPECT_EQ(h.notices[0].key, k);
        EXPECT_EQ(h.notices[0].type, RA_KEY_ADD);
        EXPECT_EQ(serialize(other, k), serialize(h.db, k));
        EXPECT_EQ(RaGetApproxObjectSize(h.notices[0].ptr, other, 10), 10 * (i + 1));
    }
    EXPECT_EQ(RaDbSize(other), keys.size());
    // NUL-terminated names of plain keys work from any memory.
    EXPECT_EQ(RaGetApproxObjectSize("plain", h.db, 10), 10u);
    EXPECT_EQ(RaGetApproxObjectSize("missing", h.db, 10), 0u);
    char* out = reinterpret_cast<char*>(1);
    size_t len = 1;
    EXPECT_NE(RaSerializeObject("missing", h.db, &out, &len), RA_OK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);
}

// A restore learns the value's length from the library's own buffer: memory the library did not hand out is
// refused, never read or freed.
TEST(RespSerial, RestoreTakesOnlyTheLibrarysBuffers) {
    Harness h;
    RaClient* c = h.client();
    h.run(c, {"SET", "k", "v"});
    std::string bytes = serialize(h.db, "k");
    RaDb* other = RaCreateDb();
    h.extra_dbs.push_back(other);
    std::vector<char> mine(bytes.begin(), bytes.end());
    EXPECT_EQ(RaRestoreSerializedObject("k", other, mine.data(), 0), -1);
    EXPECT_EQ(RaFreeBuffer(mine.data()), -1);
    EXPECT_EQ(RaDbSize(other), 0u);
    char* freed = RaCreateBuffer(bytes.size());
    memcpy(freed, bytes.data(), bytes.size());
    EXPECT_EQ(RaFreeBuffer(freed), RA_OK);
    EXPECT_EQ(RaFreeBuffer(nullptr), RA_OK);
    // A buffer of RaSerializeObject restores directly, and one of length 0 is a truncated value.
    char* out;
    size_t len;
    ASSERT_EQ(RaSerializeObject("k", h.db, &out, &len), RA_OK);
    EXPECT_EQ(RaRestoreSerializedObject("k", other, out, 0), 0);
    RaFreeBuffer(out);
    char* empty = RaCreateBuffer(0);
    EXPECT_EQ(RaRestoreSerializedObject("k", other, empty, 1), 1);
    RaFreeBuffer(empty);
    EXPECT_EQ(RaRestoreSerializedObject(nullptr, other, empty, 1), -1);
}

TEST(RespSerial, DamagedOrCutBuffersAreRefused) {
    Harness h;
    RaClient* c = h.client();
    h.run(c, {"ZADD", "z", "1", "a", "2", "b"});
    std::string bytes = serialize(h.db, "z");
    RaDb* other = RaCreateDb();
    h.extra_dbs.push_back(other);
    for (size_t i = 0; i < bytes.size(); i++) {
        std::string bad = bytes;
        bad[i] ^= 0x20;
        EXPECT_EQ(restore(other, "z", bad, 0), 1) << "flipped byte " << i;
        EXPECT_EQ(restore(other, "z", bytes.substr(0, i), 0), 1) << "cut at " << i;
    }
    EXPECT_EQ(RaDbSize(other), 0u);
    EXPECT_EQ(restore(other, "z", bytes, 0), 0);
    char* buf = nullptr;
    size_t len = 7;
    EXPECT_NE(RaSerializeObject("missing", 7, h.db, &buf, &len), RA_OK);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);
}

TEST(RespSerial, ApproximateSizeGrowsWithTheValue) {
    Harness h;
    RaClient* c = h.client();
    h.run(c, {"SET", "s", std::string(1000, 'a')});
    EXPECT_EQ(RaGetApproxObjectSize("s", 1, h.db, 10), 1000u);
    h.run(c, {"RPUSH", "l", std::string(100, 'a')});
    size_t one = RaGetApproxObjectSize("l", 1, h.db, 10);
    for (int i = 0; i < 99; i++)
        h.run(c, {"RPUSH", "l", std::string(100, 'a')});
    size_t hundred = RaGetApproxObjectSize("l", 1, h.db, 10);
    EXPECT_GE(hundred, 90 * one);
    EXPECT_EQ(RaGetApproxObjectSize("none", 4, h.db, 10), 0u);
    EXPECT_EQ(RaGetApproxObjectSize("l", h.db, 10), hundred);
}

} // namespace

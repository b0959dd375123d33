// The Redis-protocol engine's serialized values (RESTORE payloads from clients, state copies from peers):
// bytes read as a value, then every read and a few writes of each type run on what was restored. The input
// is a serialized value without its trailing hash; the hash is appended here, since anyone who sends a
// payload can compute it, so the fuzzer spends its time on the contents. A value that restores must
// serialize back to bytes that restore to the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "resp_fuzz.h"

namespace {

uint64_t fnv1a(const uint8_t* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

// The key carried at its place in the header ("RA", version, type, expiry, u32 length, bytes); empty when
// the input is too short to hold it.
std::string carried_key(const std::vector<uint8_t>& b) {
    if (b.size() < 16)
        return std::string();
    uint32_t n = 0;
    for (int i = 0; i < 4; i++)
        n |= (uint32_t)b[12 + i] << (8 * i);
    if (n > b.size() - 16)
        return std::string();
    return std::string(reinterpret_cast<const char*>(b.data()) + 16, n);
}

// Serializes key out of db; the bytes, or an empty string when absent.
std::string dump(RaDb* db, const std::string& key) {
    char* out = nullptr;
    size_t len = 0;
    if (RaSerializeObject(key.data(), key.size(), db, &out, &len) != RA_OK)
        return std::string();
    std::string s(out, len);
    RaFreeBuffer(out);
    return s;
}

void append_command(std::string& out, const std::vector<std::string>& args) {
    out += "*" + std::to_string(args.size()) + "\r\n";
    for (auto& a : args)
        out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
}

// Reads of every type (the wrong types answer errors), then writes that add to, trim and convert the value,
// on the restored key k. Stream group and consumer names are those of the seeds: "g", "c".
std::string command_script(const std::string& k) {
    const std::vector<std::vector<std::string>> cmds = {
        {"TYPE", k},
        {"OBJECT", "ENCODING", k},
        {"MEMORY", "USAGE", k},
        {"TTL", k},
        {"GET", k},
        {"GETRANGE", k, "-5", "-1"},
        {"BITCOUNT", k},
        {"BITPOS", k, "1"},
        {"BITFIELD_RO", k, "GET", "u8", "0"},
        {"PFCOUNT", k},
        {"LRANGE", k, "0", "-1"},
        {"LPOS", k, "a"},
        {"HGETALL", k},
        {"HRANDFIELD", k, "-3", "WITHVALUES"},
        {"HSCAN", k, "0"},
        {"SMEMBERS", k},
        {"SRANDMEMBER", k, "-3"},
        {"SSCAN", k, "0"},
        {"ZRANGE", k, "0", "-1", "WITHSCORES"},
        {"ZRANGEBYLEX", k, "-", "+"},
        {"ZRANGEBYSCORE", k, "-inf", "+inf"},
        {"ZRANDMEMBER", k, "-3"},
        {"ZSCAN", k, "0"},
        {"GEOSEARCH", k, "FROMLONLAT", "0", "0", "BYRADIUS", "20000", "km", "WITHCOORD"},
        {"GEOPOS", k, "a"},
        {"XLEN", k},
        {"XINFO", "STREAM", k},
        {"XINFO", "STREAM", k, "FULL"},
        {"XINFO", "GROUPS", k},
        {"XINFO", "CONSUMERS", k, "g"},
        {"XRANGE", k, "-", "+"},
        {"XREVRANGE", k, "+", "-", "COUNT", "3"},
        {"XPENDING", k, "g"},
        {"XPENDING", k, "g", "-", "+", "10", "c"},
        {"XREAD", "COUNT", "2", "STREAMS", k, "0"},
        {"XREADGROUP", "GROUP", "g", "c", "STREAMS", k, "0"},
        {"XREADGROUP", "GROUP", "g", "c", "COUNT", "2", "STREAMS", k, ">"},
        {"XAUTOCLAIM", k, "g", "c2", "0", "0-0", "COUNT", "5"},
        {"XCLAIM", k, "g", "c", "0", "0-1", "1-1", "2-1", "FORCE"},
        {"XACK", k, "g", "0-1", "1-1"},
        {"XGROUP", "SETID", k, "g", "0", "ENTRIESREAD", "1"},
        {"XGROUP", "DELCONSUMER", k, "g", "c2"},
        {"XDEL", k, "1-1", "2-1"},
        {"XADD", k, "*", "f", "v"},
        {"XTRIM", k, "MAXLEN", "1"},
        {"XINFO", "STREAM", k, "FULL"},
        {"XSETID", k, "18446744073709551615-0"},
        {"APPEND", k, "x"},
        {"SETBIT", k, "200", "1"},
        {"PFADD", k, "x", "y"},
        {"LPUSH", k, "x"},
        {"LTRIM", k, "1", "-1"},
        {"HSET", k, "x", std::string(80, 'x')},
        {"SADD", k, "1000"},
        {"SREM", k, "a"},
        {"ZADD", k, "1", "x"},
        {"ZREMRANGEBYRANK", k, "0", "0"},
        {"GEOADD", k, "1", "1", "y"},
        {"DUMP", k},
        {"COPY", k, "{" + k + "}copy"},
        {"SORT", k, "ALPHA", "LIMIT", "0", "5"},
        {"DEL", k},
    };
    std::string out;
    for (auto& c : cmds)
        append_command(out, c);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    resp_fuzz::serve_every_slot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> b(data, data + size);
    uint64_t h = fnv1a(b.data(), b.size());
    for (int i = 0; i < 8; i++)
        b.push_back((uint8_t)(h >> (8 * i)));
    std::string key = carried_key(b);
    resp_fuzz::g_db = RaCreateDb();
    int rc = RaRestoreSerializedObject(key.data(), key.size(), resp_fuzz::g_db,
                                       reinterpret_cast<const char*>(b.data()), b.size(), 1);
    if (rc == 0) {
        RaGetApproxObjectSize(key.data(), key.size(), resp_fuzz::g_db, 5);
        // Restored values round-trip: what they serialize to restores to the same bytes again.
        std::string first = dump(resp_fuzz::g_db, key);
        RaDb* other = RaCreateDb();
        if (first.empty() ||
            RaRestoreSerializedObject(key.data(), key.size(), other, first.data(), first.size(), 1) != 0 ||
            dump(other, key) != first)
            abort();
        RaFreeDb(other);
        std::string script = command_script(key);
        resp_fuzz::feed(reinterpret_cast<const uint8_t*>(script.data()), script.size(), script.size());
    }
    RaFreeDb(resp_fuzz::g_db);
    resp_fuzz::g_db = nullptr;
    return 0;
}

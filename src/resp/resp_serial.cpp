// Redis-protocol support library: serialization of one key's value (key, type, absolute expiry and contents)
// into a self-checking byte string, its exact restore into a database, and the library's buffers for both.
//
// Layout (little endian): "RA", version u8 (2), type u8, expire i64 (absolute ms, 0 = none), u32 key length,
// key bytes (so a restore needs no key length from its caller and keys may hold zero bytes), then by type
//   string: u32 length, bytes
//   list, set: u64 count, then count x (u32 length, bytes)
//   hash: u64 count, then count x (u32 length, field bytes, u32 length, value bytes), fields in byte order
//   zset: u64 count, then count x (u32 length, member bytes, u64 IEEE-754 bits of the score)
// and last a u64 FNV-1a hash of every byte before it.
#include "resp/resp_int.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ra {

namespace {

constexpr uint8_t kVersion = 2;

uint64_t fnv1a(const char* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < n; i++) {
        h ^= (uint8_t)p[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

struct Writer {
    std::string s;
    void u8(uint8_t v) { s.push_back((char)v); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; i++)
            s.push_back((char)(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; i++)
            s.push_back((char)(v >> (8 * i)));
    }
    void str(std::string_view v) {
        u32((uint32_t)v.size());
        s.append(v);
    }
};

struct Reader {
    const char* p;
    size_t n, pos = 0;
    bool ok = true;
    bool need(size_t k) {
        if (!ok || n - pos < k)
            ok = false;
        return ok;
    }
    uint8_t u8() { return need(1) ? (uint8_t)p[pos++] : 0; }
    uint32_t u32() {
        if (!need(4))
            return 0;
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v |= (uint32_t)(uint8_t)p[pos++] << (8 * i);
        return v;
    }
    uint64_t u64() {
        if (!need(8))
            return 0;
        uint64_t v = 0;
        for (int i = 0; i < 8; i++)
            v |= (uint64_t)(uint8_t)p[pos++] << (8 * i);
        return v;
    }
    bool str(std::string& out) {
        uint32_t len = u32();
        if (!need(len))
            return false;
        out.assign(p + pos, len);
        pos += len;
        return true;
    }
    // A count is plausible only when each item could still fit in the bytes left.
    bool count(uint64_t c, size_t min_item) { return ok && c > 0 && c <= (n - pos) / min_item; }
};

} // namespace

std::string serialize_entry(const Entry* e) {
    Writer w;
    w.u8('R');
    w.u8('A');
    w.u8(kVersion);
    w.u8((uint8_t)e->type);
    w.u64((uint64_t)e->expire);
    w.str(e->key);
    switch (e->type) {
    case Type::String:
        w.str(e->str);
        break;
    case Type::List: {
        auto& l = std::get<ListT>(*e->cx);
        w.u64(l.size());
        for (auto& s : l)
            w.str(s);
        break;
    }
    case Type::Hash: {
        // Fields in byte order, so equal hashes serialize to equal bytes whatever their history.
        auto& h = std::get<HashT>(*e->cx);
        std::vector<const std::pair<const std::string, std::string>*> fields;
        fields.reserve(h.size());
        for (auto& kv : h)
            fields.push_back(&kv);
        std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->first < b->first; });
        w.u64(h.size());
        for (auto* kv : fields) {
            w.str(kv->first);
            w.str(kv->second);
        }
        break;
    }
    case Type::Set: {
        auto& s = std::get<SetT>(*e->cx);
        w.u64(s.size());
        for (auto& m : s)
            w.str(m.m);
        break;
    }
    case Type::ZSet: {
        auto& z = std::get<ZSetT>(*e->cx);
        w.u64(z.tree.size());
        for (auto& k : z.tree) {
            w.str(k.member);
            uint64_t bits;
            memcpy(&bits, &k.score, 8);
            w.u64(bits);
        }
        break;
    }
    }
    w.u64(fnv1a(w.s.data(), w.s.size()));
    return std::move(w.s);
}

// Decodes a value into a detached entry (with its key); nullptr when the bytes are not a complete, intact
// value.
static Entry* decode(const char* buf, size_t len) {
    if (len < 4 + 8 + 4 + 8)
        return nullptr;
    uint64_t sum = 0;
    for (int i = 0; i < 8; i++)
        sum |= (uint64_t)(uint8_t)buf[len - 8 + i] << (8 * i);
    if (sum != fnv1a(buf, len - 8))
        return nullptr;
    Reader r{buf, len - 8};
    if (r.u8() != 'R' || r.u8() != 'A' || r.u8() != kVersion)
        return nullptr;
    uint8_t t = r.u8();
    if (t > (uint8_t)Type::ZSet)
        return nullptr;
    auto e = std::make_unique<Entry>();
    e->type = (Type)t;
    int64_t exp = (int64_t)r.u64();
    if (exp < 0)
        return nullptr;
    e->expire = exp;
    if (!r.str(e->key))
        return nullptr;
    switch (e->type) {
    case Type::String:
        if (!r.str(e->str))
            return nullptr;
        break;
    case Type::List: {
        uint64_t n = r.u64();
        if (!r.count(n, 4))
            return nullptr;
        e->cx = std::make_unique<Complex>(std::in_place_type<ListT>);
        auto& l = std::get<ListT>(*e->cx);
        for (uint64_t i = 0; i < n; i++) {
            std::string s;
            if (!r.str(s))
                return nullptr;
            l.push_back(std::move(s));
        }
        break;
    }
    case Type::Hash: {
        uint64_t n = r.u64();
        if (!r.count(n, 8))
            return nullptr;
        e->cx = std::make_unique<Complex>(std::in_place_type<HashT>);
        auto& h = std::get<HashT>(*e->cx);
        for (uint64_t i = 0; i < n; i++) {
            std::string f, v;
            if (!r.str(f) || !r.str(v) || !h.emplace(std::move(f), std::move(v)).second)
                return nullptr;
        }
        break;
    }
    case Type::Set: {
        uint64_t n = r.u64();
        if (!r.count(n, 4))
            return nullptr;
        e->cx = std::make_unique<Complex>(std::in_place_type<SetT>);
        auto& s = std::get<SetT>(*e->cx);
        for (uint64_t i = 0; i < n; i++) {
            std::string m;
            if (!r.str(m))
                return nullptr;
            uint64_t h = member_hash(m);
            if (!s.insert(SetEntry{h, std::move(m)}).second)
                return nullptr;
        }
        break;
    }
    case Type::ZSet: {
        uint64_t n = r.u64();
        if (!r.count(n, 12))
            return nullptr;
        e->cx = std::make_unique<Complex>(std::in_place_type<ZSetT>);
        auto& z = std::get<ZSetT>(*e->cx);
        for (uint64_t i = 0; i < n; i++) {
            std::string m;
            if (!r.str(m))
                return nullptr;
            uint64_t bits = r.u64();
            double d;
            memcpy(&d, &bits, 8);
            if (!r.ok || std::isnan(d) || !z.dict.emplace(m, d).second)
                return nullptr;
            z.tree.insert(ZKey{d, std::move(m)});
        }
        break;
    }
    }
    if (!r.ok || r.pos != r.n)
        return nullptr;
    return e.release();
}

// Buffers handed out by the library, with their lengths: a restore learns the length of its buffer here, and
// a pointer the library never gave is refused instead of being freed.
static std::mutex g_bufmu;
static std::unordered_map<const void*, size_t> g_buffers;

static char* new_buffer(size_t len) {
    char* b = static_cast<char*>(malloc(len ? len : 1));
    if (!b)
        return nullptr;
    std::lock_guard<std::mutex> g(g_bufmu);
    g_buffers[b] = len;
    return b;
}

static bool buffer_len(const void* b, size_t& len) {
    std::lock_guard<std::mutex> g(g_bufmu);
    auto it = g_buffers.find(b);
    if (it == g_buffers.end())
        return false;
    len = it->second;
    return true;
}

static int serialize(Entry* e, char** out, size_t* outlen) {
    if (!e)
        return -1;
    std::string s = serialize_entry(e);
    char* b = new_buffer(s.size());
    if (!b)
        return -1;
    memcpy(b, s.data(), s.size());
    *out = b;
    *outlen = s.size();
    return RA_OK;
}

// Restores a decoded value under its own key. A restore is announced as an add or an overwrite only: the
// owner sizes the restored key itself.
static int restore(Db* db, std::unique_ptr<Entry> fresh, int from_update) {
    const std::string& k = fresh->key;
    Entry* e = db->dict.find(k);
    if (e && !from_update)
        return 2;
    if (e) {
        e->type = fresh->type;
        e->str = std::move(fresh->str);
        e->cx = std::move(fresh->cx);
        set_expire(db, e, fresh->expire);
        touch_watched(db, k);
        if (g_cb.change)
            g_cb.change(e->key.data(), e->key.size(), RA_KEY_OVERWRITE, static_cast<RaDb*>(db));
    } else {
        e = create_key(db, k, fresh->type);
        e->str = std::move(fresh->str);
        e->cx = std::move(fresh->cx);
        set_expire(db, e, fresh->expire);
        touch_watched(db, k);
        if (g_cb.change)
            g_cb.change(e->key.data(), e->key.size(), RA_KEY_ADD, static_cast<RaDb*>(db));
    }
    signal_ready(db, e->key);
    return 0;
}

} // namespace ra

using namespace ra;

char* RaCreateBuffer(size_t len) {
    return new_buffer(len);
}

int RaFreeBuffer(void* buffer) {
    if (!buffer)
        return RA_OK;
    {
        std::lock_guard<std::mutex> g(g_bufmu);
        if (!g_buffers.erase(buffer))
            return -1;
    }
    free(buffer);
    return RA_OK;
}

int RaSerializeObject(const char* key, size_t keylen, RaDb* db, char** out, size_t* outlen) {
    if (!out || !outlen)
        return -1;
    *out = nullptr;
    *outlen = 0;
    if (!db || !key)
        return -1;
    return serialize(db->dict.find(std::string_view(key, keylen)), out, outlen);
}

int RaSerializeObject(const char* key, RaDb* db, char** out, size_t* outlen) {
    if (!out || !outlen)
        return -1;
    *out = nullptr;
    *outlen = 0;
    if (!db || !key)
        return -1;
    return serialize(key_by_pointer(db, key), out, outlen);
}

int RaRestoreSerializedObject(const char* key, size_t keylen, RaDb* db, const char* buffer, size_t len,
                              int from_update) {
    if (!db || !key || !buffer)
        return -1;
    std::unique_ptr<Entry> fresh(decode(buffer, len));
    if (!fresh || fresh->key != std::string_view(key, keylen))
        return 1;
    return restore(db, std::move(fresh), from_update);
}

int RaRestoreSerializedObject(const char* key, RaDb* db, const void* buffer, int from_update) {
    size_t len;
    if (!db || !key || !buffer || !buffer_len(buffer, len))
        return -1;
    std::unique_ptr<Entry> fresh(decode(static_cast<const char*>(buffer), len));
    if (!fresh)
        return 1;
    // The key argument names the carried key: the same pointer a notice handed out, or the same bytes up to
    // the first zero byte (as a NUL-terminated copy of the key reads).
    auto it = db->binary_keys.find(key);
    bool same = it != db->binary_keys.end()
                    ? it->second->key == fresh->key
                    : std::string_view(key) == std::string_view(fresh->key).substr(0, fresh->key.find('\0'));
    if (!same)
        return 1;
    return restore(db, std::move(fresh), from_update);
}

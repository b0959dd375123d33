// Redis-protocol support library: serialization of one key's value (key, type, absolute expiry and contents)
// into a self-checking byte string, its exact restore into a database, and the library's buffers for both.
//
// Layout (little endian): "RA", version u8 (2), type u8, expire i64 (absolute ms, 0 = none), u32 key length,
// key bytes (so a restore needs no key length from its caller and keys may hold zero bytes), then by type
//   string: u32 length, bytes
//   list, set: u64 count, then count x (u32 length, bytes)
//   hash: u64 count, then count x (u32 length, field bytes, u32 length, value bytes), fields in byte order
//   zset: u64 count, then count x (u32 length, member bytes, u64 IEEE-754 bits of the score)
//   stream: last ID, entries added (u64), largest deleted ID; u64 nodes, each a u32 count of entries and
//           per entry a deleted flag u8, its ID and u32 elements (u32 length, bytes each); u64 groups, each
//           its name, last ID, entries read (i64), u64 consumers (name, seen time i64) and u64 pending
//           entries (ID, consumer name, delivery time i64, delivery count u64). An ID is two u64.
// and last a u64 FNV-1a hash of every byte before it.
#include "resp/resp_int.h"
#include "resp/resp_stream.h"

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

void write_id(Writer& w, StreamID id) {
    w.u64(id.ms);
    w.u64(id.seq);
}

StreamID read_id(Reader& r) {
    StreamID id;
    id.ms = r.u64();
    id.seq = r.u64();
    return id;
}

// Nodes are written as they are, deleted entries included, so a restored stream trims as the original would.
void write_stream(Writer& w, const StreamT& s) {
    write_id(w, s.last_id);
    w.u64(s.entries_added);
    write_id(w, s.max_deleted);
    w.u64(s.nodes.size());
    for (auto& n : s.nodes) {
        w.u32(n.second.total);
        node_entries(n, [&](const StreamEntry& e) {
            w.u8(e.deleted ? 1 : 0);
            write_id(w, e.id);
            w.u32((uint32_t)e.nfields);
            std::string_view v;
            const char* p = e.fields;
            for (uint64_t i = 0; i < e.nfields; i++) {
                p = elem_read(p, v);
                w.str(v);
            }
            return true;
        });
    }
    w.u64(s.groups.size());
    for (auto& [name, g] : s.groups) {
        w.str(name);
        write_id(w, g->last_id);
        w.u64((uint64_t)g->entries_read);
        w.u64(g->consumers.size());
        for (auto& [cname, con] : g->consumers) {
            w.str(cname);
            w.u64((uint64_t)con->seen_time);
        }
        w.u64(g->pel.size());
        for (auto& [id, nack] : g->pel) {
            write_id(w, id);
            w.str(nack.consumer->name);
            w.u64((uint64_t)nack.delivery_time);
            w.u64(nack.delivery_count);
        }
    }
}

// The entries of a stream: IDs rising throughout, every node with a live entry, every entry with fields
// and values; false when the bytes do not hold them.
bool read_stream_nodes(Reader& r, StreamT& s) {
    uint64_t nodes = r.u64();
    if (!r.ok || (nodes && !r.count(nodes, 4 + 1 + 16 + 4 + 8)))
        return false;
    bool any = false;
    StreamID prev;
    std::vector<std::string> fields;
    std::vector<std::string_view> views;
    for (uint64_t k = 0; k < nodes; k++) {
        uint32_t total = r.u32();
        if (!r.ok || total == 0 || !r.count(total, 1 + 16 + 4 + 8))
            return false;
        StreamNode node;
        StreamID base;
        for (uint32_t j = 0; j < total; j++) {
            uint8_t deleted = r.u8();
            StreamID id = read_id(r);
            uint32_t nfields = r.u32();
            if (!r.ok || deleted > 1 || (any && id <= prev) || nfields == 0 || nfields % 2 ||
                !r.count(nfields, 4))
                return false;
            if (j == 0)
                base = id;
            fields.assign(nfields, std::string());
            for (auto& f : fields)
                if (!r.str(f))
                    return false;
            views.assign(fields.begin(), fields.end());
            node_append(node, base, id, deleted, views.data(), views.size());
            any = true;
            prev = id;
        }
        if (node.live == 0)
            return false;
        s.length += node.live;
        s.nodes.emplace_hint(s.nodes.end(), base, std::move(node));
    }
    return !any || prev <= s.last_id;
}

bool read_stream_groups(Reader& r, StreamT& s) {
    uint64_t groups = r.u64();
    if (!r.ok || (groups && !r.count(groups, 4 + 16 + 8 + 8 + 8)))
        return false;
    for (uint64_t k = 0; k < groups; k++) {
        std::string name;
        if (!r.str(name) || s.groups.count(name))
            return false;
        auto g = std::make_unique<StreamGroup>();
        g->last_id = read_id(r);
        g->entries_read = (int64_t)r.u64();
        uint64_t consumers = r.u64();
        if (!r.ok || g->entries_read < -1 || (consumers && !r.count(consumers, 4 + 8)))
            return false;
        for (uint64_t j = 0; j < consumers; j++) {
            auto con = std::make_unique<StreamConsumer>();
            if (!r.str(con->name) || g->consumers.count(con->name))
                return false;
            con->seen_time = (int64_t)r.u64();
            std::string cname = con->name;
            g->consumers.emplace(std::move(cname), std::move(con));
        }
        uint64_t pending = r.u64();
        if (!r.ok || (pending && !r.count(pending, 16 + 4 + 16)))
            return false;
        for (uint64_t j = 0; j < pending; j++) {
            StreamID id = read_id(r);
            std::string cname;
            if (!r.str(cname))
                return false;
            auto owner = g->consumers.find(cname);
            if (owner == g->consumers.end() || g->pel.count(id))
                return false;
            StreamNack& n = g->pel[id];
            n.delivery_time = (int64_t)r.u64();
            n.delivery_count = r.u64();
            n.consumer = owner->second.get();
            n.consumer->pel[id] = &n;
        }
        if (!r.ok)
            return false;
        s.groups.emplace(std::move(name), std::move(g));
    }
    return true;
}

bool read_stream(Reader& r, Entry* e) {
    auto* s = new StreamT;
    e->set_ptr(s);
    e->enc = Enc::General;
    s->last_id = read_id(r);
    s->entries_added = r.u64();
    s->max_deleted = read_id(r);
    return r.ok && read_stream_nodes(r, *s) && read_stream_groups(r, *s) && s->entries_added >= s->length;
}

} // namespace

std::string serialize_value(const Db* db, const Entry* e) {
    Writer w;
    w.u8('R');
    w.u8('A');
    w.u8(kVersion);
    w.u8((uint8_t)e->type);
    w.u64((uint64_t)get_expire(db, e));
    w.str(e->key_view());
    switch (e->type) {
    case Type::String:
        w.str(str_view(e));
        break;
    case Type::List:
        w.u64(coll_size(e));
        list_each(e, [&](std::string_view s) { w.str(s); });
        break;
    case Type::Hash: {
        // Fields in byte order and set members in hash order, so equal values serialize to equal bytes
        // whatever their history or form.
        std::vector<std::pair<std::string_view, std::string_view>> fields;
        fields.reserve(coll_size(e));
        hash_each(e, [&](std::string_view f, std::string_view v) { fields.emplace_back(f, v); });
        std::sort(fields.begin(), fields.end());
        w.u64(fields.size());
        for (auto& kv : fields) {
            w.str(kv.first);
            w.str(kv.second);
        }
        break;
    }
    case Type::Set: {
        std::vector<std::pair<uint64_t, std::string_view>> members;
        members.reserve(coll_size(e));
        set_each(e, [&](std::string_view m) { members.emplace_back(member_hash(m), m); });
        std::sort(members.begin(), members.end());
        w.u64(members.size());
        for (auto& m : members)
            w.str(m.second);
        break;
    }
    case Type::ZSet:
        w.u64(coll_size(e));
        zset_each(e, [&](std::string_view m, double d) {
            w.str(m);
            uint64_t bits;
            memcpy(&bits, &d, 8);
            w.u64(bits);
        });
        break;
    case Type::Stream:
        write_stream(w, stream_of(e));
        break;
    }
    w.u64(fnv1a(w.s.data(), w.s.size()));
    return std::move(w.s);
}

// The items of a collection, read into a keyless entry of its type (packed while they fit); false when the
// bytes do not hold them.
static bool decode_items(Reader& r, Entry* e) {
    uint64_t n = r.u64();
    size_t min_item = e->type == Type::Hash ? 8 : e->type == Type::ZSet ? 12 : 4;
    if (!r.count(n, min_item))
        return false;
    coll_init(e);
    std::string m, v;
    std::unordered_set<std::string> seen;
    for (uint64_t i = 0; i < n; i++) {
        if (!r.str(m))
            return false;
        if (e->type == Type::Hash && !r.str(v))
            return false;
        double d = 0;
        if (e->type == Type::ZSet) {
            uint64_t bits = r.u64();
            memcpy(&d, &bits, 8);
            if (!r.ok || std::isnan(d))
                return false;
        }
        // Hash fields and set or sorted-set members are unique.
        if (e->type != Type::List && !seen.insert(m).second)
            return false;
        size_t limit = e->type == Type::Hash ? kPackMaxHashItems : kPackMaxItems;
        if (e->packed() && (e->pack()->count >= limit || !fits_packed(m) || !fits_packed(v)))
            coll_to_general(e);
        if (e->packed()) {
            std::string b;
            elem_append(b, m);
            if (e->type == Type::Hash)
                elem_append(b, v);
            if (e->type == Type::ZSet)
                score_append(b, d);
            // Sorted-set items arrive in score order, so appending keeps the pack ordered.
            e->set_ptr(pack_splice(e->pack(), e->pack()->used, 0, b, 1));
            continue;
        }
        switch (e->type) {
        case Type::List:
            e->list().push_back(m);
            break;
        case Type::Hash:
            e->hash_v().emplace(member_key(m), v);
            break;
        case Type::Set:
            e->set().insert(SetEntry{member_hash(m), m});
            break;
        case Type::ZSet:
            e->zset().dict.emplace(member_key(m), d);
            e->zset().tree.insert(ZKey{d, m});
            break;
        case Type::String:
        case Type::Stream:
            break;
        }
    }
    // A sorted set must come in score order, as it was written.
    if (e->type == Type::ZSet) {
        bool first = true, ordered = true;
        double pd = 0;
        std::string pm;
        zset_each(e, [&](std::string_view mm, double dd) {
            if (!first && (dd < pd || (dd == pd && mm <= pm)))
                ordered = false;
            first = false;
            pd = dd;
            pm.assign(mm);
        });
        if (!ordered)
            return false;
    }
    return true;
}

Entry* decode_value(std::string_view bytes, std::string* key, int64_t* expire) {
    const char* buf = bytes.data();
    size_t len = bytes.size();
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
    if (t > (uint8_t)Type::Stream)
        return nullptr;
    int64_t exp = (int64_t)r.u64();
    std::string k;
    if (exp < 0 || !r.str(k))
        return nullptr;
    std::unique_ptr<Entry, void (*)(Entry*)> e(entry_alloc("", (Type)t, sizeof(void*)), entry_free);
    if (e->type == Type::String) {
        std::string v;
        if (!r.str(v))
            return nullptr;
        str_assign(e.get(), std::move(v));
    } else if (e->type == Type::Stream) {
        if (!read_stream(r, e.get()))
            return nullptr;
    } else if (!decode_items(r, e.get())) {
        return nullptr;
    }
    if (!r.ok || r.pos != r.n)
        return nullptr;
    if (key)
        *key = std::move(k);
    if (expire)
        *expire = exp;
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

static int serialize(Db* db, Entry* e, char** out, size_t* outlen) {
    if (!e)
        return -1;
    std::string s = serialize_value(db, e);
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
static int restore(Db* db, Entry* fresh, const std::string& k, int64_t expire, int from_update) {
    std::unique_ptr<Entry, void (*)(Entry*)> guard(fresh, entry_free);
    Entry* e = db->dict.find(k);
    if (e && !from_update)
        return 2;
    bool existed = e != nullptr;
    if (!e) {
        e = entry_alloc(k, fresh->type, value_area_for(fresh));
        link_entry(db, e);
    }
    value_move(e, fresh);
    set_expire(db, e, expire);
    touch_watched(db, k);
    if (g_cb.change)
        g_cb.change(e->key(), e->keylen, existed ? RA_KEY_OVERWRITE : RA_KEY_ADD, static_cast<RaDb*>(db));
    signal_ready(db, k);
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
    return serialize(db, db->dict.find(std::string_view(key, keylen)), out, outlen);
}

int RaSerializeObject(const char* key, RaDb* db, char** out, size_t* outlen) {
    if (!out || !outlen)
        return -1;
    *out = nullptr;
    *outlen = 0;
    if (!db || !key)
        return -1;
    return serialize(db, key_by_pointer(db, key), out, outlen);
}

int RaRestoreSerializedObject(const char* key, size_t keylen, RaDb* db, const char* buffer, size_t len,
                              int from_update) {
    if (!db || !key || !buffer)
        return -1;
    std::string k;
    int64_t exp = 0;
    Entry* fresh = decode_value(std::string_view(buffer, len), &k, &exp);
    if (!fresh)
        return 1;
    if (k != std::string_view(key, keylen)) {
        entry_free(fresh);
        return 1;
    }
    return restore(db, fresh, k, exp, from_update);
}

int RaRestoreSerializedObject(const char* key, RaDb* db, const void* buffer, int from_update) {
    size_t len;
    if (!db || !key || !buffer || !buffer_len(buffer, len))
        return -1;
    std::string k;
    int64_t exp = 0;
    Entry* fresh = decode_value(std::string_view(static_cast<const char*>(buffer), len), &k, &exp);
    if (!fresh)
        return 1;
    // The key argument names the carried key: the same pointer a notice handed out, or the same bytes up to
    // the first zero byte (as a NUL-terminated copy of the key reads).
    auto it = db->binary_keys.find(key);
    bool same = it != db->binary_keys.end()
                    ? it->second->key_view() == k
                    : std::string_view(key) == std::string_view(k).substr(0, k.find('\0'));
    if (!same) {
        entry_free(fresh);
        return 1;
    }
    return restore(db, fresh, k, exp, from_update);
}

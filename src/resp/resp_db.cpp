// Redis-protocol support library: databases and the keyspace. Owns the key hash table, expiry (lazy on access
// and a bounded sweep), key-change notices, watched-key touches, handing freed memory back, and the
// database interface.
#include "resp/resp_int.h"
#include "resp/resp_stream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <malloc.h>
#include <random>

namespace ra {

static uint64_t mix64(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

static uint64_t hash_bytes(std::string_view s, uint64_t seed) {
    uint64_t h = seed ^ (s.size() * 0x9E3779B97F4A7C15ULL);
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        memcpy(&w, s.data() + i, 8);
        h = mix64(h ^ w) + 0x9E3779B97F4A7C15ULL;
    }
    uint64_t w = 0;
    memcpy(&w, s.data() + i, s.size() - i);
    return mix64(h ^ w ^ ((uint64_t)(s.size() - i) << 56));
}

uint64_t member_hash(std::string_view s) {
    return hash_bytes(s, 0x5eed5eed5eed5eedULL);
}

static uint64_t random_seed() {
    std::random_device rd;
    return ((uint64_t)rd() << 32) ^ rd();
}

Dict::Dict() : seed_(random_seed()) {
    t_[0].assign(16, nullptr);
}
Dict::~Dict() {
    clear();
}

uint64_t Dict::key_hash(std::string_view key) const {
    return hash_bytes(key, seed_);
}

static bool same_key(const Entry* e, std::string_view key) {
    return e->keylen == key.size() && memcmp(e->key(), key.data(), key.size()) == 0;
}

Entry** Dict::slot_of(std::string_view key, uint64_t h) const {
    for (int i = 0; i < (resizing() ? 2 : 1); i++) {
        auto& t = const_cast<std::vector<Entry*>&>(t_[i]);
        for (Entry** pp = &t[h & (t.size() - 1)]; *pp; pp = &(*pp)->next)
            if (same_key(*pp, key))
                return pp;
    }
    return nullptr;
}

Entry* Dict::find(std::string_view key) const {
    Entry** pp = slot_of(key, key_hash(key));
    return pp ? *pp : nullptr;
}

void Dict::start_resize(size_t n) {
    t_[1].assign(n, nullptr);
    rehash_idx_ = 0;
}

void Dict::rehash_step(int n) {
    if (!resizing())
        return;
    int empty_visits = n * 10;
    while (n > 0 && rehash_idx_ < (long long)t_[0].size()) {
        Entry* b = t_[0][rehash_idx_];
        if (!b) {
            rehash_idx_++;
            if (--empty_visits == 0)
                return;
            continue;
        }
        size_t m = t_[1].size() - 1;
        while (b) {
            Entry* nx = b->next;
            Entry*& d = t_[1][key_hash(b->key_view()) & m];
            b->next = d;
            d = b;
            b = nx;
        }
        t_[0][rehash_idx_++] = nullptr;
        n--;
    }
    if (rehash_idx_ >= (long long)t_[0].size()) {
        t_[0].swap(t_[1]);
        std::vector<Entry*>().swap(t_[1]);
        rehash_idx_ = -1;
    }
}

void Dict::insert(Entry* e) {
    uint64_t h = key_hash(e->key_view());
    rehash_step(2);
    if (!resizing() && count_ >= t_[0].size())
        start_resize(t_[0].size() * 2);
    std::vector<Entry*>& t = resizing() ? t_[1] : t_[0];
    Entry*& b = t[h & (t.size() - 1)];
    e->next = b;
    b = e;
    count_++;
}

Entry* Dict::unlink(std::string_view key) {
    rehash_step(2);
    Entry** pp = slot_of(key, key_hash(key));
    if (!pp)
        return nullptr;
    Entry* e = *pp;
    *pp = e->next;
    e->next = nullptr;
    count_--;
    if (!resizing() && t_[0].size() > 16 && count_ < t_[0].size() / 8)
        start_resize(t_[0].size() / 2);
    return e;
}

Entry* Dict::random() const {
    if (count_ == 0)
        return nullptr;
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // Buckets of the table being emptied below rehash_idx_ are empty, so pick among the live ones.
    for (;;) {
        size_t n0 = t_[0].size(), n1 = t_[1].size();
        size_t lo = resizing() ? (size_t)rehash_idx_ : 0;
        size_t span = (n0 - lo) + n1;
        size_t i = lo + rng() % span;
        Entry* b = i < n0 ? t_[0][i] : t_[1][i - n0];
        if (!b)
            continue;
        size_t len = 0;
        for (Entry* e = b; e; e = e->next)
            len++;
        size_t k = rng() % len;
        while (k--)
            b = b->next;
        return b;
    }
}

void Dict::reset() {
    count_ = 0;
    rehash_idx_ = -1;
    std::vector<Entry*>().swap(t_[1]);
    std::vector<Entry*>(16, nullptr).swap(t_[0]);
}

void Dict::clear() {
    drain([](Entry* e) { entry_free(e); });
}

// ---- notices and touches

static void notify(Db* db, Entry* e, int type) {
    if (g_cb.change)
        g_cb.change(e->key(), e->keylen, type, static_cast<RaDb*>(db));
}

void touch_watched(Db* db, std::string_view key) {
    if (db->nwatched.load(std::memory_order_relaxed) == 0)
        return;
    std::lock_guard<std::mutex> g(db->mu);
    auto it = db->watched.find(std::string(key));
    if (it == db->watched.end())
        return;
    for (RaClient* c : it->second)
        c->watch_dirty = true;
}

static void touch_all_watched(Db* db) {
    if (db->nwatched.load(std::memory_order_relaxed) == 0)
        return;
    std::lock_guard<std::mutex> g(db->mu);
    for (auto& kv : db->watched)
        for (RaClient* c : kv.second)
            c->watch_dirty = true;
}

void key_added(Db* db, Entry* e) {
    touch_watched(db, e->key_view());
    notify(db, e, RA_KEY_ADD);
    notify(db, e, RA_KEY_MODIFY);
}

void key_changed(Db* db, Entry* e) {
    touch_watched(db, e->key_view());
    notify(db, e, RA_KEY_OVERWRITE);
    notify(db, e, RA_KEY_MODIFY);
}

void link_entry(Db* db, Entry* e) {
    db->dict.insert(e);
    if (memchr(e->key(), '\0', e->keylen))
        db->binary_keys[e->key()] = e;
}

Entry* create_key(Db* db, std::string_view key, Type t) {
    Entry* e = entry_alloc(key, t, t == Type::String ? 0 : sizeof(void*));
    if (t != Type::String)
        coll_init(e);
    link_entry(db, e);
    return e;
}

Entry* reset_key_for_store(Db* db, std::string_view key, Type t, bool* existed) {
    Entry* d = lookup(db, key);
    *existed = d != nullptr;
    if (d == nullptr)
        return create_key(db, key, t);
    entry_free_value(d);
    set_expire(db, d, 0);
    d->type = t;
    coll_init(d);
    return d;
}

void key_stored(Db* db, Entry* e, bool existed) {
    if (existed)
        key_changed(db, e);
    else
        key_added(db, e);
}

static void forget_binary_key(Db* db, Entry* e) {
    if (!db->binary_keys.empty())
        db->binary_keys.erase(e->key());
}

static void drop_expire(Db* db, Entry* e) {
    if (e->flags & Entry::kHasExpire) {
        db->expires.erase(e);
        e->flags &= (uint8_t)~Entry::kHasExpire;
    }
}

void discard_new_key(Db* db, Entry* e) {
    drop_expire(db, e);
    db->dict.unlink(e->key_view());
    forget_binary_key(db, e);
    entry_free(e);
}

Entry* key_by_pointer(Db* db, const char* key) {
    if (!db->binary_keys.empty()) {
        auto it = db->binary_keys.find(key);
        if (it != db->binary_keys.end())
            return it->second;
    }
    return db->dict.find(std::string_view(key));
}

int64_t get_expire(const Db* db, const Entry* e) {
    if (!(e->flags & Entry::kHasExpire))
        return 0;
    auto it = db->expires.find(const_cast<Entry*>(e));
    return it == db->expires.end() ? 0 : it->second;
}

void set_expire(Db* db, Entry* e, int64_t when) {
    if (!when) {
        drop_expire(db, e);
        return;
    }
    db->expires[e] = when;
    e->flags |= Entry::kHasExpire;
}

// Memory goes back to the system after a flush and once a good share of the keyspace was freed: the
// allocator keeps freed pages otherwise, and a store that shrank should not stay at its peak. It goes back a
// moment later, from the next command or expiry sweep, so that a keyspace refilled at once reuses the pages
// instead of faulting them in again.
static std::atomic<int64_t> g_trim_due{0}; // ms, 0 = nothing to hand back
constexpr int64_t kTrimDelayMs = 1000;

void release_memory(Db* db, bool force) {
    constexpr size_t kTrimAfter = 65536; // entries freed between two hand-backs
    if (force || db->freed_since_trim >= std::max(kTrimAfter, db->dict.size())) {
        db->freed_since_trim = 0;
        int64_t none = 0;
        g_trim_due.compare_exchange_strong(none, now_ms() + kTrimDelayMs);
    }
    int64_t due = g_trim_due.load(std::memory_order_relaxed);
    if (due && due <= now_ms() && g_trim_due.compare_exchange_strong(due, 0))
        malloc_trim(0);
}

void delete_entry(Db* db, Entry* e) {
    drop_expire(db, e);
    db->dict.unlink(e->key_view());
    forget_binary_key(db, e);
    touch_watched(db, e->key_view());
    notify(db, e, RA_KEY_DELETE);
    // A reader blocked on the key in a consumer group learns that its stream went.
    if (e->type == Type::Stream)
        signal_ready(db, e->key_view());
    entry_free(e);
    db->freed_since_trim++;
}

bool expire_if_needed(Db* db, Entry* e) {
    if (!(e->flags & Entry::kHasExpire))
        return false;
    int64_t when = get_expire(db, e);
    if (when && when <= now_ms()) {
        delete_entry(db, e);
        return true;
    }
    return false;
}

Entry* lookup(Db* db, std::string_view key) {
    Entry* e = db->dict.find(key);
    if (e && expire_if_needed(db, e))
        return nullptr;
    return e;
}

Entry* lookup_type(RaClient* c, Db* db, std::string_view key, Type t, bool& wrong) {
    wrong = false;
    Entry* e = lookup(db, key);
    if (e && e->type != t) {
        wrong = true;
        reply_wrongtype(c);
        return nullptr;
    }
    return e;
}

bool delete_key(Db* db, std::string_view key) {
    Entry* e = lookup(db, key);
    if (!e)
        return false;
    delete_entry(db, e);
    return true;
}

void set_string(Db* db, std::string_view key, std::string val, int64_t expire, bool keepttl) {
    Entry* e = lookup(db, key);
    if (e) {
        str_assign(e, std::move(val));
        if (!keepttl)
            set_expire(db, e, expire);
        key_changed(db, e);
    } else {
        if (val.size() <= kInlineMax) {
            e = entry_alloc(key, Type::String, val.size());
            memcpy(e->varea(), val.data(), val.size());
            e->vlen = (uint32_t)val.size();
        } else {
            e = entry_alloc(key, Type::String, sizeof(void*));
            str_assign(e, std::move(val));
        }
        link_entry(db, e);
        set_expire(db, e, expire);
        key_added(db, e);
    }
    signal_ready(db, key);
}

// Readers waiting in a consumer group learn that their streams went (the next command on the database
// serves them).
static void signal_stream_waiters(Db* db) {
    if (db->nblocking.load(std::memory_order_relaxed) == 0)
        return;
    std::lock_guard<std::mutex> g(db->mu);
    for (auto& kv : db->blocking) {
        bool stream = false;
        for (RaClient* c : kv.second)
            stream |= c->btype == Type::Stream;
        if (stream &&
            std::find(db->ready_keys.begin(), db->ready_keys.end(), kv.first) == db->ready_keys.end())
            db->ready_keys.push_back(kv.first);
    }
}

void flush_db(Db* db, bool notify_keys) {
    touch_all_watched(db);
    signal_stream_waiters(db);
    db->expires.clear();
    db->binary_keys.clear();
    if (notify_keys && g_cb.change) {
        db->dict.drain([&](Entry* e) {
            notify(db, e, RA_KEY_DELETE);
            entry_free(e);
        });
    }
    db->dict.clear();
    std::unordered_map<Entry*, int64_t>().swap(db->expires);
    db->expire_cursor = 0;
    release_memory(db, true);
}

static size_t sampled(size_t n, size_t k, size_t sum, size_t per_item) {
    return k ? sum * n / k + n * per_item : 0;
}

size_t approx_size(Entry* e, int samples) {
    if (samples <= 0)
        samples = 10;
    if (e->type == Type::String)
        return str_view(e).size();
    if (e->type == Type::Stream)
        return stream_bytes(stream_of(e));
    if (e->enc == Enc::Packed)
        return pack_bytes(e->pack());
    size_t n = coll_size(e), k = 0, sum = 0;
    switch (e->type) {
    case Type::List:
        for (auto& s : e->list()) {
            if ((int)k == samples)
                break;
            sum += s.size();
            k++;
        }
        return sampled(n, k, sum, sizeof(std::string));
    case Type::Hash:
        for (auto& kv : e->hash_v()) {
            if ((int)k == samples)
                break;
            sum += kv.first.m.size() + kv.second.size();
            k++;
        }
        return sampled(n, k, sum, 2 * sizeof(std::string));
    case Type::Set:
        for (auto& m : e->set()) {
            if ((int)k == samples)
                break;
            sum += m.m.size();
            k++;
        }
        return sampled(n, k, sum, sizeof(SetEntry));
    case Type::ZSet:
        for (auto& kv : e->zset().dict) {
            if ((int)k == samples)
                break;
            sum += 2 * kv.first.m.size();
            k++;
        }
        return sampled(n, k, sum, sizeof(ZKey) + sizeof(double));
    case Type::String:
    case Type::Stream:
        break;
    }
    return 0;
}

} // namespace ra

// ---- database interface

using namespace ra;

RaDb* RaCreateDb() {
    return new RaDb();
}

void RaFreeDb(RaDb* db) {
    if (!db)
        return;
    {
        std::lock_guard<std::mutex> g(db->mu);
        for (auto& kv : db->watched)
            for (RaClient* c : kv.second) {
                c->watch_dirty = true;
                auto& w = c->watched;
                w.erase(std::remove_if(w.begin(), w.end(), [&](auto& p) { return p.first == db; }), w.end());
            }
        db->watched.clear();
    }
    // Clients still blocked here lose their database: a connection client is released without a reply, to
    // run its command again where the partition went; a replaying client has nothing to run again and ends.
    std::vector<RaClient*> blocked;
    {
        std::lock_guard<std::mutex> g(db->mu);
        for (auto& kv : db->blocking)
            for (RaClient* c : kv.second)
                if (std::find(blocked.begin(), blocked.end(), c) == blocked.end())
                    blocked.push_back(c);
    }
    for (RaClient* c : blocked)
        RaUnblockTimedOutClient(c, c->cookie ? 0 : 1, 1);
    size_t keys = db->dict.size();
    delete db;
    if (keys >= 65536)
        g_trim_due.store(now_ms() + kTrimDelayMs);
}

void RaFlushDb(RaDb* db) {
    if (!db)
        return;
    flush_db(db, false);
    serve_ready_keys(db); // readers waiting on what went learn it (a group's reader: its stream is gone)
}

size_t RaDbSize(RaDb* db) {
    return db ? db->dict.size() : 0;
}

// Walks the expiry table's buckets from where the last sweep stopped, a bounded number per call, and deletes
// the keys found past their time.
int RaExpireCycle(RaDb* db, int max_keys) {
    if (db)
        release_memory(db, false);
    if (!db || db->expires.empty() || max_keys <= 0)
        return 0;
    int64_t now = now_ms();
    std::vector<Entry*> due;
    size_t nb = db->expires.bucket_count();
    size_t budget = std::min(nb, (size_t)max_keys * 20 + 64);
    size_t b = db->expire_cursor % nb;
    for (size_t i = 0; i < budget && due.size() < (size_t)max_keys; i++) {
        for (auto it = db->expires.begin(b); it != db->expires.end(b); ++it)
            if (it->second <= now && due.size() < (size_t)max_keys)
                due.push_back(it->first);
        b = (b + 1) % nb;
    }
    db->expire_cursor = b;
    for (Entry* e : due)
        delete_entry(db, e);
    return (int)due.size();
}

size_t RaGetApproxObjectSize(const char* key, size_t keylen, RaDb* db, int samples) {
    if (!db || !key)
        return 0;
    Entry* e = db->dict.find(std::string_view(key, keylen));
    return e ? approx_size(e, samples) : 0;
}

size_t RaGetApproxObjectSize(const char* key, RaDb* db, int samples) {
    if (!db || !key)
        return 0;
    Entry* e = key_by_pointer(db, key);
    return e ? approx_size(e, samples) : 0;
}

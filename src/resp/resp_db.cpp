// Redis-protocol support library: databases and the keyspace. Owns the key hash table, expiry (lazy on access
// and a bounded sweep), key-change notices, watched-key touches, and the key commands (DEL, EXISTS, TYPE,
// the expiry family, KEYS, SCAN, DBSIZE, RENAME).
#include "resp/resp_int.h"

#include <cerrno>
#include <climits>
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

Entry* Dict::find(std::string_view key) const {
    uint64_t h = key_hash(key);
    for (int i = 0; i < (resizing() ? 2 : 1); i++)
        for (Entry* e = t_[i][h & (t_[i].size() - 1)]; e; e = e->next)
            if (e->hash == h && e->key == key)
                return e;
    return nullptr;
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
            Entry*& d = t_[1][b->hash & m];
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
    e->hash = key_hash(e->key);
    rehash_step(2);
    if (!resizing() && count_ >= t_[0].size())
        start_resize(t_[0].size() * 2);
    std::vector<Entry*>& t = resizing() ? t_[1] : t_[0];
    Entry*& b = t[e->hash & (t.size() - 1)];
    e->next = b;
    b = e;
    count_++;
}

Entry* Dict::unlink(std::string_view key) {
    rehash_step(2);
    uint64_t h = key_hash(key);
    for (int i = 0; i < (resizing() ? 2 : 1); i++) {
        Entry** pp = &t_[i][h & (t_[i].size() - 1)];
        for (; *pp; pp = &(*pp)->next) {
            Entry* e = *pp;
            if (e->hash == h && e->key == key) {
                *pp = e->next;
                e->next = nullptr;
                count_--;
                if (!resizing() && t_[0].size() > 16 && count_ < t_[0].size() / 8)
                    start_resize(t_[0].size() / 2);
                return e;
            }
        }
    }
    return nullptr;
}

void Dict::clear() {
    for (auto& t : t_)
        for (Entry*& b : t) {
            while (b) {
                Entry* nx = b->next;
                delete b;
                b = nx;
            }
        }
    count_ = 0;
    rehash_idx_ = -1;
    std::vector<Entry*>().swap(t_[1]);
    std::vector<Entry*>(16, nullptr).swap(t_[0]);
}

// ---- notices and touches

static void notify(Db* db, Entry* e, int type) {
    if (g_cb.change)
        g_cb.change(e->key.data(), e->key.size(), type, static_cast<RaDb*>(db));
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
    touch_watched(db, e->key);
    notify(db, e, RA_KEY_ADD);
    notify(db, e, RA_KEY_MODIFY);
}

void key_changed(Db* db, Entry* e) {
    touch_watched(db, e->key);
    notify(db, e, RA_KEY_OVERWRITE);
    notify(db, e, RA_KEY_MODIFY);
}

Entry* create_key(Db* db, std::string_view key, Type t) {
    Entry* e = new Entry;
    e->key.assign(key);
    e->type = t;
    switch (t) {
    case Type::String:
        break;
    case Type::List:
        e->cx = std::make_unique<Complex>(std::in_place_type<ListT>);
        break;
    case Type::Hash:
        e->cx = std::make_unique<Complex>(std::in_place_type<HashT>);
        break;
    case Type::Set:
        e->cx = std::make_unique<Complex>(std::in_place_type<SetT>);
        break;
    case Type::ZSet:
        e->cx = std::make_unique<Complex>(std::in_place_type<ZSetT>);
        break;
    }
    db->dict.insert(e);
    if (e->key.find('\0') != std::string::npos)
        db->binary_keys[e->key.data()] = e;
    return e;
}

static void forget_binary_key(Db* db, Entry* e) {
    if (!db->binary_keys.empty())
        db->binary_keys.erase(e->key.data());
}

void discard_new_key(Db* db, Entry* e) {
    if (e->expire)
        db->expires.erase({e->expire, e});
    db->dict.unlink(e->key);
    forget_binary_key(db, e);
    delete e;
}

Entry* key_by_pointer(Db* db, const char* key) {
    if (!db->binary_keys.empty()) {
        auto it = db->binary_keys.find(key);
        if (it != db->binary_keys.end())
            return it->second;
    }
    return db->dict.find(std::string_view(key));
}

void set_expire(Db* db, Entry* e, int64_t when) {
    if (e->expire)
        db->expires.erase({e->expire, e});
    e->expire = when;
    if (when)
        db->expires.insert({when, e});
}

void delete_entry(Db* db, Entry* e) {
    if (e->expire)
        db->expires.erase({e->expire, e});
    db->dict.unlink(e->key);
    forget_binary_key(db, e);
    touch_watched(db, e->key);
    notify(db, e, RA_KEY_DELETE);
    delete e;
}

bool expire_if_needed(Db* db, Entry* e) {
    if (e->expire && e->expire <= now_ms()) {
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
        e->type = Type::String;
        e->cx.reset();
        e->str = std::move(val);
        if (!keepttl)
            set_expire(db, e, expire);
        key_changed(db, e);
    } else {
        e = create_key(db, key, Type::String);
        e->str = std::move(val);
        set_expire(db, e, expire);
        key_added(db, e);
    }
    signal_ready(db, key);
}

void flush_db(Db* db, bool notify_keys) {
    touch_all_watched(db);
    db->expires.clear();
    db->binary_keys.clear();
    if (notify_keys && g_cb.change) {
        std::vector<Entry*> all;
        all.reserve(db->dict.size());
        db->dict.for_each([&](Entry* e) { all.push_back(e); });
        for (Entry* e : all) {
            db->dict.unlink(e->key);
            notify(db, e, RA_KEY_DELETE);
            delete e;
        }
    }
    db->dict.clear();
}

static constexpr size_t kEntryOverhead = sizeof(Entry);

size_t approx_size(Entry* e, int samples) {
    if (samples <= 0)
        samples = 10;
    switch (e->type) {
    case Type::String:
        return e->str.size();
    case Type::List: {
        auto& l = e->list();
        size_t n = l.size(), k = 0, sum = 0;
        for (auto& s : l) {
            if ((int)k == samples)
                break;
            sum += s.size();
            k++;
        }
        return k ? sum * n / k + n * sizeof(std::string) : 0;
    }
    case Type::Hash: {
        auto& h = e->hash_v();
        size_t n = h.size(), k = 0, sum = 0;
        for (auto& kv : h) {
            if ((int)k == samples)
                break;
            sum += kv.first.size() + kv.second.size();
            k++;
        }
        return k ? sum * n / k + n * 2 * sizeof(std::string) : 0;
    }
    case Type::Set: {
        auto& s = e->set();
        size_t n = s.size(), k = 0, sum = 0;
        for (auto& m : s) {
            if ((int)k == samples)
                break;
            sum += m.m.size();
            k++;
        }
        return k ? sum * n / k + n * sizeof(SetEntry) : 0;
    }
    case Type::ZSet: {
        auto& z = e->zset();
        size_t n = z.dict.size(), k = 0, sum = 0;
        for (auto& kv : z.dict) {
            if ((int)k == samples)
                break;
            sum += kv.first.size();
            k++;
        }
        return k ? 2 * sum * n / k + n * (sizeof(ZKey) + sizeof(double)) : 0;
    }
    }
    return kEntryOverhead;
}

// ---- key commands

static void cmd_del(RaClient* c, Db* db, Args& a) {
    long long n = 0;
    for (size_t i = 1; i < a.size(); i++)
        n += delete_key(db, a[i]);
    add_int(c, n);
}

static void cmd_exists(RaClient* c, Db* db, Args& a) {
    long long n = 0;
    for (size_t i = 1; i < a.size(); i++)
        n += lookup(db, a[i]) != nullptr;
    add_int(c, n);
}

static const char* type_name(Type t) {
    switch (t) {
    case Type::String:
        return "string";
    case Type::List:
        return "list";
    case Type::Hash:
        return "hash";
    case Type::Set:
        return "set";
    case Type::ZSet:
        return "zset";
    }
    return "none";
}

static void cmd_type(RaClient* c, Db* db, Args& a) {
    Entry* e = lookup(db, a[1]);
    add_status(c, e ? type_name(e->type) : "none");
}

// EXPIRE/PEXPIRE/EXPIREAT/PEXPIREAT key when [NX|XX|GT|LT]. Relative forms are turned into PEXPIREAT before
// they run (see the dispatcher), so every copy of the command sets the same absolute time.
static void expire_generic(RaClient* c, Db* db, Args& a, int64_t base, int unit_ms) {
    long long when;
    if (!parse_ll(a[2], when)) {
        reply_not_int(c);
        return;
    }
    bool nx = false, xx = false, gt = false, lt = false;
    for (size_t i = 3; i < a.size(); i++) {
        if (eq_nocase(a[i], "nx"))
            nx = true;
        else if (eq_nocase(a[i], "xx"))
            xx = true;
        else if (eq_nocase(a[i], "gt"))
            gt = true;
        else if (eq_nocase(a[i], "lt"))
            lt = true;
        else {
            add_error(c, "ERR Unsupported option " + a[i]);
            return;
        }
    }
    if (nx && (xx || gt || lt)) {
        add_error(c, "ERR NX and XX, GT or LT options at the same time are not compatible");
        return;
    }
    if (gt && lt) {
        add_error(c, "ERR GT and LT options at the same time are not compatible");
        return;
    }
    std::string lname;
    for (char ch : a[0])
        lname.push_back((char)tolower((unsigned char)ch));
    if (unit_ms == 1000) {
        if (when > LLONG_MAX / 1000 || when < LLONG_MIN / 1000) {
            add_error(c, "ERR invalid expire time in '" + lname + "' command");
            return;
        }
        when *= 1000;
    }
    if (when > LLONG_MAX - base) {
        add_error(c, "ERR invalid expire time in '" + lname + "' command");
        return;
    }
    when += base;
    Entry* e = lookup(db, a[1]);
    if (!e) {
        add_int(c, 0);
        return;
    }
    int64_t cur = e->expire; // 0 = never, an infinite time for GT/LT
    if ((nx && cur) || (xx && !cur) || (gt && (!cur || when <= cur)) || (lt && cur && when >= cur)) {
        add_int(c, 0);
        return;
    }
    if (when <= now_ms()) {
        delete_entry(db, e);
        add_int(c, 1);
        return;
    }
    set_expire(db, e, when);
    key_changed(db, e);
    add_int(c, 1);
}

static void cmd_expire(RaClient* c, Db* db, Args& a) {
    expire_generic(c, db, a, now_ms(), 1000);
}
static void cmd_pexpire(RaClient* c, Db* db, Args& a) {
    expire_generic(c, db, a, now_ms(), 1);
}
static void cmd_expireat(RaClient* c, Db* db, Args& a) {
    expire_generic(c, db, a, 0, 1000);
}
static void cmd_pexpireat(RaClient* c, Db* db, Args& a) {
    expire_generic(c, db, a, 0, 1);
}

static void ttl_generic(RaClient* c, Db* db, Args& a, bool ms) {
    Entry* e = lookup(db, a[1]);
    if (!e) {
        add_int(c, -2);
        return;
    }
    if (!e->expire) {
        add_int(c, -1);
        return;
    }
    int64_t left = e->expire - now_ms();
    if (left < 0)
        left = 0;
    add_int(c, ms ? left : (left + 500) / 1000);
}
static void cmd_ttl(RaClient* c, Db* db, Args& a) {
    ttl_generic(c, db, a, false);
}
static void cmd_pttl(RaClient* c, Db* db, Args& a) {
    ttl_generic(c, db, a, true);
}

static void cmd_persist(RaClient* c, Db* db, Args& a) {
    Entry* e = lookup(db, a[1]);
    if (!e || !e->expire) {
        add_int(c, 0);
        return;
    }
    set_expire(db, e, 0);
    key_changed(db, e);
    add_int(c, 1);
}

static void cmd_rename(RaClient* c, Db* db, Args& a) {
    Entry* src = lookup(db, a[1]);
    if (!src) {
        add_error(c, "ERR no such key");
        return;
    }
    if (a[1] == a[2]) {
        add_ok(c);
        return;
    }
    Type t = src->type;
    std::string str = std::move(src->str);
    std::unique_ptr<Complex> cx = std::move(src->cx);
    int64_t exp = src->expire;
    delete_entry(db, src);
    Entry* dst = lookup(db, a[2]);
    bool existed = dst != nullptr;
    if (!dst)
        dst = create_key(db, a[2], t);
    dst->type = t;
    dst->str = std::move(str);
    dst->cx = std::move(cx);
    set_expire(db, dst, exp);
    if (existed)
        key_changed(db, dst);
    else
        key_added(db, dst);
    signal_ready(db, a[2]);
    add_ok(c);
}

// Whether a command may walk the daemon's partitions (or have it clear them): not for a replaying client,
// and not inside a transaction that runs on a database the daemon holds locked for it, where taking the
// partitions' locks again would wait on itself. There the walk covers that database only.
static bool may_walk_partitions(RaClient* c) {
    return !c->replica && !c->exec_locked;
}

// Runs fn on every database the client may see: the daemon hands them out one partition at a time; without
// that callback the client's own database is the only one.
template <class F> static void for_each_db(RaClient* c, F&& fn) {
    RaDb* saved = c->db;
    if (g_cb.setnextdb && may_walk_partitions(c)) {
        int p = 0;
        while (p >= 0 && p < RA_CLUSTER_SLOTS / 16) {
            int got = g_cb.setnextdb(c, p, 1);
            if (got < 0)
                break;
            if (c->db)
                fn(static_cast<Db*>(c->db));
            p = g_cb.setnextdb(c, got, 0);
        }
        c->db = saved;
    } else if (c->db) {
        fn(static_cast<Db*>(c->db));
    }
}

void db_totals(RaClient* c, long long& keys, long long& expires) {
    keys = expires = 0;
    for_each_db(c, [&](Db* d) {
        keys += (long long)d->dict.size();
        expires += (long long)d->expires.size();
    });
}

static void cmd_dbsize(RaClient* c, Db*, Args&) {
    long long n = 0;
    for_each_db(c, [&](Db* d) { n += (long long)d->dict.size(); });
    add_int(c, n);
}

static void cmd_keys(RaClient* c, Db*, Args& a) {
    std::vector<std::string> out;
    bool all = a[1] == "*";
    for_each_db(c, [&](Db* d) {
        std::vector<Entry*> ents;
        d->dict.for_each([&](Entry* e) { ents.push_back(e); });
        for (Entry* e : ents) {
            if (!all && !glob_match(a[1], e->key))
                continue;
            std::string k = e->key;
            if (expire_if_needed(d, e))
                continue;
            out.push_back(std::move(k));
        }
    });
    add_array(c, (long long)out.size());
    for (auto& k : out)
        add_bulk(c, k);
}

static bool parse_cursor(std::string_view s, uint64_t& v) {
    if (s.empty() || s.size() > 20)
        return false;
    uint64_t r = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9')
            return false;
        uint64_t d = ch - '0';
        if (r > (~0ULL - d) / 10)
            return false;
        r = r * 10 + d;
    }
    v = r;
    return true;
}

static bool type_from_name(std::string_view s, Type& t) {
    static const std::pair<const char*, Type> names[] = {{"string", Type::String},
                                                         {"list", Type::List},
                                                         {"hash", Type::Hash},
                                                         {"set", Type::Set},
                                                         {"zset", Type::ZSet}};
    for (auto& n : names)
        if (eq_nocase(s, n.first)) {
            t = n.second;
            return true;
        }
    return false;
}

// SCAN cursor [MATCH pattern] [COUNT n] [TYPE type]. With partitions handed out by the daemon the low 10
// bits of the cursor name the partition and the rest is the position inside its database.
static void cmd_scan(RaClient* c, Db*, Args& a) {
    uint64_t cursor;
    if (!parse_cursor(a[1], cursor)) {
        add_error(c, "ERR invalid cursor");
        return;
    }
    const std::string* pat = nullptr;
    long long count = 10;
    bool typed = false;
    Type want = Type::String;
    for (size_t i = 2; i < a.size(); i++) {
        if (i + 1 >= a.size()) {
            reply_syntax(c);
            return;
        }
        if (eq_nocase(a[i], "match"))
            pat = &a[++i];
        else if (eq_nocase(a[i], "count")) {
            if (!parse_ll(a[++i], count)) {
                reply_not_int(c);
                return;
            }
            if (count < 1) {
                reply_syntax(c);
                return;
            }
        } else if (eq_nocase(a[i], "type")) {
            typed = true;
            if (!type_from_name(a[++i], want)) {
                add_error(c, "ERR unknown type name '" + a[i] + "'");
                return;
            }
        } else {
            reply_syntax(c);
            return;
        }
    }
    std::vector<std::string> keys;
    auto scan_db = [&](Db* d, uint64_t inner) {
        long long steps = 0;
        std::vector<Entry*> seen;
        do {
            inner = d->dict.scan(inner, [&](Entry* e) { seen.push_back(e); });
            steps++;
        } while (inner && (long long)seen.size() < count && steps < count * 10);
        for (Entry* e : seen) {
            if (pat && !glob_match(*pat, e->key))
                continue;
            if (typed && e->type != want)
                continue;
            std::string k = e->key;
            if (expire_if_needed(d, e))
                continue;
            keys.push_back(std::move(k));
        }
        return inner;
    };
    uint64_t next = 0;
    if (g_cb.setnextdb && may_walk_partitions(c)) {
        RaDb* saved = c->db;
        int part = (int)(cursor & 1023);
        uint64_t inner = cursor >> 10;
        int got = g_cb.setnextdb(c, part, 1);
        if (got >= 0) {
            if (got != part)
                inner = 0;
            uint64_t ni = c->db ? scan_db(static_cast<Db*>(c->db), inner) : 0;
            int np = g_cb.setnextdb(c, got, 0);
            if (ni)
                next = (ni << 10) | (uint64_t)got;
            else
                next = np < 0 ? 0 : (uint64_t)np;
        }
        c->db = saved;
    } else if (c->db) {
        next = scan_db(static_cast<Db*>(c->db), cursor);
    }
    add_array(c, 2);
    add_bulk(c, std::to_string(next));
    add_array(c, (long long)keys.size());
    for (auto& k : keys)
        add_bulk(c, k);
}

// FLUSHDB / FLUSHALL [ASYNC|SYNC]: the daemon clears every host's databases through its callback; without it
// the databases this client can see are emptied here.
static void cmd_flushdb(RaClient* c, Db*, Args& a) {
    if (a.size() > 2 || (a.size() == 2 && !eq_nocase(a[1], "async") && !eq_nocase(a[1], "sync"))) {
        reply_syntax(c);
        return;
    }
    if (g_cb.flushdb && may_walk_partitions(c) && g_cb.flushdb(c) >= 0) {
        add_ok(c);
        return;
    }
    for_each_db(c, [&](Db* d) { flush_db(d, true); });
    add_ok(c);
}

void register_key_commands(std::vector<Cmd>& t) {
    t.push_back(
        {"flushdb", -1, F_SERVER, 0, 0, 0, cmd_flushdb, RA_CMD_SERVER, "@keyspace @write @slow @dangerous"});
    t.push_back(
        {"flushall", -1, F_SERVER, 0, 0, 0, cmd_flushdb, RA_CMD_SERVER, "@keyspace @write @slow @dangerous"});
    const char* kw = "@keyspace @write";
    const char* kr = "@keyspace @read";
    t.push_back({"del", -2, F_WRITE, 1, -1, 1, cmd_del, RA_CMD_WRITE, kw});
    t.push_back({"unlink", -2, F_WRITE, 1, -1, 1, cmd_del, RA_CMD_WRITE, kw});
    t.push_back({"exists", -2, 0, 1, -1, 1, cmd_exists, RA_CMD_WRITE, kr});
    t.push_back({"type", 2, 0, 1, 1, 1, cmd_type, RA_CMD_WRITE, kr});
    t.push_back({"expire", -3, F_WRITE, 1, 1, 1, cmd_expire, RA_CMD_WRITE, kw});
    t.push_back({"pexpire", -3, F_WRITE, 1, 1, 1, cmd_pexpire, RA_CMD_WRITE, kw});
    t.push_back({"expireat", -3, F_WRITE, 1, 1, 1, cmd_expireat, RA_CMD_WRITE, kw});
    t.push_back({"pexpireat", -3, F_WRITE, 1, 1, 1, cmd_pexpireat, RA_CMD_WRITE, kw});
    t.push_back({"ttl", 2, 0, 1, 1, 1, cmd_ttl, RA_CMD_WRITE, kr});
    t.push_back({"pttl", 2, 0, 1, 1, 1, cmd_pttl, RA_CMD_WRITE, kr});
    t.push_back({"persist", 2, F_WRITE, 1, 1, 1, cmd_persist, RA_CMD_WRITE, kw});
    t.push_back({"rename", 3, F_WRITE, 1, 2, 1, cmd_rename, RA_CMD_WRITE, kw});
    t.push_back({"keys", 2, F_SERVER, 0, 0, 0, cmd_keys, RA_CMD_SERVER, "@keyspace @read @slow @dangerous"});
    t.push_back({"scan", -2, F_SERVER, 0, 0, 0, cmd_scan, RA_CMD_SERVER, "@keyspace @read @slow"});
    t.push_back({"dbsize", 1, F_SERVER, 0, 0, 0, cmd_dbsize, RA_CMD_SERVER, "@keyspace @read @fast"});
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
    delete db;
}

void RaFlushDb(RaDb* db) {
    if (db)
        flush_db(db, false);
}

size_t RaDbSize(RaDb* db) {
    return db ? db->dict.size() : 0;
}

int RaExpireCycle(RaDb* db, int max_keys) {
    if (!db)
        return 0;
    int n = 0;
    int64_t now = now_ms();
    while (n < max_keys && !db->expires.empty()) {
        auto it = db->expires.begin();
        if (it->first > now)
            break;
        delete_entry(db, it->second);
        n++;
    }
    return n;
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

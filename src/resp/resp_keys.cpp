// Redis-protocol support library: key commands (DEL, EXISTS, TYPE, TOUCH, the expiry family, RENAME,
// RENAMENX, COPY, OBJECT, RANDOMKEY, KEYS, SCAN, DBSIZE, FLUSHDB, DUMP, RESTORE, MOVE) and the walk over
// every database the daemon hands out for the keyless ones.
#include "resp/resp_int.h"

#include <climits>
#include <random>

namespace ra {

// Moves src's value, expiry included, to the name dst: src is deleted (its notice first), an existing dst
// keeps its entry (so the pointer its notices handed out still names it) and is announced as overwritten.
static void rename_to(Db* db, Entry* src, std::string_view dst_key) {
    int64_t exp = get_expire(db, src);
    Entry* dst = lookup(db, dst_key);
    bool existed = dst != nullptr;
    if (!dst) {
        dst = entry_alloc(dst_key, src->type, value_area_for(src));
        link_entry(db, dst);
    }
    value_move(dst, src);
    delete_entry(db, src);
    set_expire(db, dst, exp);
    if (existed)
        key_changed(db, dst);
    else
        key_added(db, dst);
    signal_ready(db, dst_key);
}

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
    case Type::Stream:
        return "stream";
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
    int64_t cur = get_expire(db, e); // 0 = never, an infinite time for GT/LT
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
    int64_t when = get_expire(db, e);
    if (!when) {
        add_int(c, -1);
        return;
    }
    int64_t left = when - now_ms();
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
    if (!e || !get_expire(db, e)) {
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
    rename_to(db, src, a[2]);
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
            if (!all && !glob_match(a[1], e->key_view()))
                continue;
            std::string k(e->key_view());
            if (expire_if_needed(d, e))
                continue;
            out.push_back(std::move(k));
        }
    });
    add_array(c, (long long)out.size());
    for (auto& k : out)
        add_bulk(c, k);
}

bool parse_cursor(std::string_view s, uint64_t& v) {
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

bool parse_coll_scan(RaClient* c, const Args& a, CollScan& o) {
    if (!parse_cursor(a[2], o.cursor)) {
        add_error(c, "ERR invalid cursor");
        return false;
    }
    for (size_t i = 3; i < a.size(); i++) {
        if (i + 1 >= a.size()) {
            reply_syntax(c);
            return false;
        }
        if (eq_nocase(a[i], "match")) {
            o.pat = &a[++i];
        } else if (eq_nocase(a[i], "count")) {
            if (!parse_ll(a[++i], o.count)) {
                reply_not_int(c);
                return false;
            }
            if (o.count < 1) {
                reply_syntax(c);
                return false;
            }
        } else {
            reply_syntax(c);
            return false;
        }
    }
    return true;
}

static bool type_from_name(std::string_view s, Type& t) {
    static const std::pair<const char*, Type> names[] = {{"string", Type::String}, {"list", Type::List},
                                                         {"hash", Type::Hash},     {"set", Type::Set},
                                                         {"zset", Type::ZSet},     {"stream", Type::Stream}};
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
            if (pat && !glob_match(*pat, e->key_view()))
                continue;
            if (typed && e->type != want)
                continue;
            std::string k(e->key_view());
            if (expire_if_needed(d, e))
                continue;
            keys.push_back(std::move(k));
        }
        return inner;
    };
    uint64_t next = 0;
    if (g_cb.setnextdb && may_walk_partitions(c)) {
        // Partitions one after the other until count keys came or none is left, so that a small keyspace
        // is scanned in one call as a single database is.
        RaDb* saved = c->db;
        int part = (int)(cursor & 1023);
        uint64_t inner = cursor >> 10;
        while (true) {
            int got = g_cb.setnextdb(c, part, 1);
            if (got < 0) {
                next = 0;
                break;
            }
            if (got != part)
                inner = 0;
            uint64_t ni = c->db ? scan_db(static_cast<Db*>(c->db), inner) : 0;
            int np = g_cb.setnextdb(c, got, 0);
            if (ni) {
                next = (ni << 10) | (uint64_t)got;
                break;
            }
            if (np < 0) {
                next = 0;
                break;
            }
            part = np;
            inner = 0;
            if ((long long)keys.size() >= count) {
                next = (uint64_t)np;
                break;
            }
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
    if (g_cb.flushdb && may_walk_partitions(c)) {
        int r = g_cb.flushdb(c);
        if (r >= 0) {
            add_ok(c);
            return;
        }
        if (r == -2) {
            add_error(c, "ERR the databases could not be flushed everywhere; try again");
            return;
        }
    }
    for_each_db(c, [&](Db* d) {
        flush_db(d, true);
        serve_ready_keys(d);
    });
    add_ok(c);
}

static void cmd_renamenx(RaClient* c, Db* db, Args& a) {
    Entry* src = lookup(db, a[1]);
    if (!src) {
        add_error(c, "ERR no such key");
        return;
    }
    if (a[1] == a[2] || lookup(db, a[2])) {
        add_int(c, 0);
        return;
    }
    rename_to(db, src, a[2]);
    add_int(c, 1);
}

// COPY source destination [DB 0] [REPLACE]: the copy keeps the expiry.
static void cmd_copy(RaClient* c, Db* db, Args& a) {
    bool replace = false;
    for (size_t i = 3; i < a.size(); i++) {
        if (eq_nocase(a[i], "replace")) {
            replace = true;
        } else if (eq_nocase(a[i], "db") && i + 1 < a.size()) {
            long long n;
            if (!parse_ll(a[++i], n)) {
                reply_not_int(c);
                return;
            }
            if (n != 0) {
                add_error(c, "ERR Copying to another database is not allowed in cluster mode");
                return;
            }
        } else {
            reply_syntax(c);
            return;
        }
    }
    if (a[1] == a[2]) {
        add_error(c, "ERR source and destination objects are the same");
        return;
    }
    Entry* src = lookup(db, a[1]);
    if (!src) {
        add_int(c, 0);
        return;
    }
    Entry* dst = lookup(db, a[2]);
    if (dst && !replace) {
        add_int(c, 0);
        return;
    }
    bool existed = dst != nullptr;
    if (!dst) {
        dst = entry_alloc(a[2], src->type, value_area_for(src));
        link_entry(db, dst);
    }
    value_copy(dst, src);
    set_expire(db, dst, get_expire(db, src));
    if (existed)
        key_changed(db, dst);
    else
        key_added(db, dst);
    signal_ready(db, a[2]);
    add_int(c, 1);
}

static void cmd_touch(RaClient* c, Db* db, Args& a) {
    long long n = 0;
    for (size_t i = 1; i < a.size(); i++)
        n += lookup(db, a[i]) != nullptr;
    add_int(c, n);
}

static void expiretime_generic(RaClient* c, Db* db, Args& a, bool ms) {
    Entry* e = lookup(db, a[1]);
    if (!e) {
        add_int(c, -2);
        return;
    }
    int64_t when = get_expire(db, e);
    if (!when)
        add_int(c, -1);
    else
        add_int(c, ms ? when : (when + 500) / 1000);
}
static void cmd_expiretime(RaClient* c, Db* db, Args& a) {
    expiretime_generic(c, db, a, false);
}
static void cmd_pexpiretime(RaClient* c, Db* db, Args& a) {
    expiretime_generic(c, db, a, true);
}

// The encoding names a client of this version expects for the same contents and history.
static const char* encoding_name(const Entry* e) {
    switch (e->type) {
    case Type::String: {
        std::string_view v = str_view(e);
        long long n;
        if (parse_ll(v, n))
            return "int";
        return (e->flags & Entry::kGrown) || v.size() > 44 ? "raw" : "embstr";
    }
    case Type::List:
        return "quicklist";
    case Type::Hash:
        return e->packed() ? "listpack" : "hashtable";
    case Type::ZSet:
        return e->packed() ? "listpack" : "skiplist";
    case Type::Stream:
        return "stream";
    case Type::Set: {
        // Small sets of integers are kept as integer arrays there.
        constexpr size_t kIntsetMax = 512;
        bool ints = coll_size(e) <= kIntsetMax;
        set_each(e, [&](std::string_view m) {
            long long n;
            ints = ints && parse_ll(m, n);
        });
        return ints ? "intset" : "hashtable";
    }
    }
    return "raw";
}

static const char* const kObjectHelp[] = {
    "OBJECT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
    "ENCODING <key>",
    "    Return the kind of internal representation used to store the value of <key>.",
    "FREQ <key>",
    "    Return the access frequency index of <key> (only under an LFU policy, not used here).",
    "IDLETIME <key>",
    "    Return the idle time of <key> in seconds (access times are not tracked here: 0).",
    "REFCOUNT <key>",
    "    Return the number of references of the value of <key>.",
    "HELP",
    "    Prints this help.",
};

static void cmd_object(RaClient* c, Db* db, Args& a) {
    const std::string& sub = a[1];
    bool known = eq_nocase(sub, "encoding") || eq_nocase(sub, "refcount") || eq_nocase(sub, "idletime") ||
                 eq_nocase(sub, "freq");
    if (eq_nocase(sub, "help") && a.size() == 2) {
        add_array(c, (long long)(sizeof kObjectHelp / sizeof *kObjectHelp));
        for (const char* l : kObjectHelp)
            add_status(c, l);
        return;
    }
    if (!known && !eq_nocase(sub, "help")) {
        add_error(c, "ERR unknown subcommand '" + sub.substr(0, 128) + "'. Try OBJECT HELP.");
        return;
    }
    if (a.size() != 3 || !db) {
        std::string l;
        for (char ch : sub)
            l.push_back((char)tolower((unsigned char)ch));
        add_error(c, "ERR wrong number of arguments for 'object|" + l + "' command");
        return;
    }
    Entry* e = lookup(db, a[2]);
    if (!e) {
        add_null(c);
        return;
    }
    if (eq_nocase(sub, "encoding")) {
        add_bulk(c, encoding_name(e));
    } else if (eq_nocase(sub, "refcount")) {
        // Small integers are shared values for such a client: it sees the shared count.
        long long n;
        bool shared = e->type == Type::String && parse_ll(str_view(e), n) && n >= 0 && n < 10000;
        add_int(c, shared ? INT_MAX : 1);
    } else if (eq_nocase(sub, "idletime")) {
        add_int(c, 0);
    } else {
        add_error(c,
                  "ERR An LFU maxmemory policy is not selected, access frequency not tracked. Please note "
                  "that when switching between policies at runtime LRU and LFU data will take some time to "
                  "adjust.");
    }
}

static void cmd_move(RaClient* c, Db*, Args&) {
    add_error(c, "ERR MOVE is not allowed in cluster mode");
}

static void cmd_dump(RaClient* c, Db* db, Args& a) {
    Entry* e = lookup(db, a[1]);
    if (!e)
        add_null(c);
    else
        add_bulk(c, serialize_value(db, e));
}

// RESTORE key ttl payload [REPLACE] [ABSTTL] [IDLETIME s] [FREQ n]. The payload is a value DUMP gave; its
// own key and expiry are not used.
static void cmd_restore(RaClient* c, Db* db, Args& a) {
    bool replace = false, absttl = false;
    for (size_t i = 4; i < a.size(); i++) {
        bool more = i + 1 < a.size();
        long long n;
        if (eq_nocase(a[i], "replace")) {
            replace = true;
        } else if (eq_nocase(a[i], "absttl")) {
            absttl = true;
        } else if (eq_nocase(a[i], "idletime") && more) {
            if (!parse_ll(a[++i], n)) {
                reply_not_int(c);
                return;
            }
            if (n < 0) {
                add_error(c, "ERR Invalid IDLETIME value, must be >= 0");
                return;
            }
        } else if (eq_nocase(a[i], "freq") && more) {
            if (!parse_ll(a[++i], n)) {
                reply_not_int(c);
                return;
            }
            if (n < 0 || n > 255) {
                add_error(c, "ERR Invalid FREQ value, must be >= 0 and <= 255");
                return;
            }
        } else {
            reply_syntax(c);
            return;
        }
    }
    long long ttl;
    if (!parse_ll(a[2], ttl)) {
        reply_not_int(c);
        return;
    }
    if (ttl < 0) {
        add_error(c, "ERR Invalid TTL value, must be >= 0");
        return;
    }
    Entry* e = lookup(db, a[1]);
    if (e && !replace) {
        add_error(c, "BUSYKEY Target key name already exists.");
        return;
    }
    std::unique_ptr<Entry, void (*)(Entry*)> val(decode_value(a[3]), entry_free);
    if (!val) {
        add_error(c, "ERR DUMP payload version or checksum are wrong");
        return;
    }
    int64_t when = 0;
    if (ttl) {
        int64_t now = now_ms();
        when = absttl ? ttl : (ttl > LLONG_MAX - now ? LLONG_MAX : now + ttl);
        if (when <= now) { // already past: the key ends up absent
            if (e)
                delete_entry(db, e);
            add_ok(c);
            return;
        }
    }
    bool existed = e != nullptr;
    if (!e) {
        e = entry_alloc(a[1], val->type, value_area_for(val.get()));
        link_entry(db, e);
    }
    value_move(e, val.get());
    set_expire(db, e, when);
    if (existed)
        key_changed(db, e);
    else
        key_added(db, e);
    signal_ready(db, a[1]);
    add_ok(c);
}

// RANDOMKEY: a random key of a random database, each database weighted by its size.
static void cmd_randomkey(RaClient* c, Db*, Args&) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 100; attempt++) {
        std::string key;
        bool found = false, expired = false;
        size_t seen = 0;
        for_each_db(c, [&](Db* d) {
            size_t n = d->dict.size();
            if (!n)
                return;
            seen += n;
            if (rng() % seen >= n)
                return;
            Entry* e = d->dict.random();
            key.assign(e->key_view());
            found = true;
            expired = expire_if_needed(d, e);
        });
        if (!found) {
            add_null(c);
            return;
        }
        if (!expired) {
            add_bulk(c, key);
            return;
        }
    }
    add_null(c);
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
    t.push_back({"touch", -2, 0, 1, -1, 1, cmd_touch, RA_CMD_WRITE, kr});
    t.push_back({"type", 2, 0, 1, 1, 1, cmd_type, RA_CMD_WRITE, kr});
    t.push_back({"expire", -3, F_WRITE, 1, 1, 1, cmd_expire, RA_CMD_WRITE, kw});
    t.push_back({"pexpire", -3, F_WRITE, 1, 1, 1, cmd_pexpire, RA_CMD_WRITE, kw});
    t.push_back({"expireat", -3, F_WRITE, 1, 1, 1, cmd_expireat, RA_CMD_WRITE, kw});
    t.push_back({"pexpireat", -3, F_WRITE, 1, 1, 1, cmd_pexpireat, RA_CMD_WRITE, kw});
    t.push_back({"ttl", 2, 0, 1, 1, 1, cmd_ttl, RA_CMD_WRITE, kr});
    t.push_back({"pttl", 2, 0, 1, 1, 1, cmd_pttl, RA_CMD_WRITE, kr});
    t.push_back({"expiretime", 2, 0, 1, 1, 1, cmd_expiretime, RA_CMD_WRITE, kr});
    t.push_back({"pexpiretime", 2, 0, 1, 1, 1, cmd_pexpiretime, RA_CMD_WRITE, kr});
    t.push_back({"persist", 2, F_WRITE, 1, 1, 1, cmd_persist, RA_CMD_WRITE, kw});
    t.push_back({"rename", 3, F_WRITE, 1, 2, 1, cmd_rename, RA_CMD_WRITE, kw});
    t.push_back({"renamenx", 3, F_WRITE, 1, 2, 1, cmd_renamenx, RA_CMD_WRITE, kw});
    t.push_back({"copy", -3, F_WRITE, 1, 2, 1, cmd_copy, RA_CMD_WRITE, kw});
    t.push_back({"object", -2, 0, 2, 2, 1, cmd_object, RA_CMD_WRITE, kr});
    t.push_back({"dump", 2, 0, 1, 1, 1, cmd_dump, RA_CMD_WRITE, kr});
    t.push_back({"restore", -4, F_WRITE, 1, 1, 1, cmd_restore, RA_CMD_WRITE, kw});
    t.push_back({"move", 3, F_SERVER, 0, 0, 0, cmd_move, RA_CMD_SERVER, kw});
    t.push_back({"randomkey", 1, F_SERVER, 0, 0, 0, cmd_randomkey, RA_CMD_SERVER, kr});
    t.push_back({"keys", 2, F_SERVER, 0, 0, 0, cmd_keys, RA_CMD_SERVER, "@keyspace @read @slow @dangerous"});
    t.push_back({"scan", -2, F_SERVER, 0, 0, 0, cmd_scan, RA_CMD_SERVER, "@keyspace @read @slow"});
    t.push_back({"dbsize", 1, F_SERVER, 0, 0, 0, cmd_dbsize, RA_CMD_SERVER, "@keyspace @read @fast"});
}

} // namespace ra

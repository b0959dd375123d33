// Redis-protocol support library: hash commands (HSET, HGET, HMGET, HDEL, HGETALL, HLEN, HEXISTS, HINCRBY,
// HKEYS, HVALS) and set commands (SADD, SREM, SMEMBERS, SISMEMBER, SCARD, SPOP with a replicated seed).
#include "resp/resp_int.h"

#include <climits>

namespace ra {

// ---- hashes

static Entry* get_hash(RaClient* c, Db* db, std::string_view key, bool& wrong) {
    return lookup_type(c, db, key, Type::Hash, wrong);
}

static void cmd_hset(RaClient* c, Db* db, Args& a) {
    if (a.size() % 2 != 0) {
        reply_arity(c, a[0]);
        return;
    }
    bool wrong;
    Entry* e = get_hash(c, db, a[1], wrong);
    if (wrong)
        return;
    bool created = !e;
    if (!e)
        e = create_key(db, a[1], Type::Hash);
    auto& h = e->hash_v();
    long long added = 0;
    for (size_t i = 2; i < a.size(); i += 2) {
        auto r = h.insert_or_assign(std::move(a[i]), std::move(a[i + 1]));
        added += r.second;
    }
    if (created)
        key_added(db, e);
    else
        key_changed(db, e);
    add_int(c, added);
}

static void cmd_hget(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_hash(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_null(c);
        return;
    }
    auto it = e->hash_v().find(a[2]);
    if (it == e->hash_v().end())
        add_null(c);
    else
        add_bulk(c, it->second);
}

static void cmd_hmget(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_hash(c, db, a[1], wrong);
    if (wrong)
        return;
    add_array(c, (long long)a.size() - 2);
    for (size_t i = 2; i < a.size(); i++) {
        if (!e) {
            add_null(c);
            continue;
        }
        auto it = e->hash_v().find(a[i]);
        if (it == e->hash_v().end())
            add_null(c);
        else
            add_bulk(c, it->second);
    }
}

static void cmd_hdel(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_hash(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_int(c, 0);
        return;
    }
    long long n = 0;
    for (size_t i = 2; i < a.size(); i++)
        n += (long long)e->hash_v().erase(a[i]);
    if (n) {
        if (e->hash_v().empty())
            delete_entry(db, e);
        else
            key_changed(db, e);
    }
    add_int(c, n);
}

static void hash_dump(RaClient* c, Db* db, Args& a, bool keys, bool vals) {
    bool wrong;
    Entry* e = get_hash(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_array(c, 0);
        return;
    }
    auto& h = e->hash_v();
    add_array(c, (long long)h.size() * ((keys && vals) ? 2 : 1));
    for (auto& kv : h) {
        if (keys)
            add_bulk(c, kv.first);
        if (vals)
            add_bulk(c, kv.second);
    }
}
static void cmd_hgetall(RaClient* c, Db* db, Args& a) {
    hash_dump(c, db, a, true, true);
}
static void cmd_hkeys(RaClient* c, Db* db, Args& a) {
    hash_dump(c, db, a, true, false);
}
static void cmd_hvals(RaClient* c, Db* db, Args& a) {
    hash_dump(c, db, a, false, true);
}

static void cmd_hlen(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_hash(c, db, a[1], wrong);
    if (wrong)
        return;
    add_int(c, e ? (long long)e->hash_v().size() : 0);
}

static void cmd_hexists(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_hash(c, db, a[1], wrong);
    if (wrong)
        return;
    add_int(c, e && e->hash_v().count(a[2]) ? 1 : 0);
}

static void cmd_hincrby(RaClient* c, Db* db, Args& a) {
    long long by;
    if (!parse_ll(a[3], by)) {
        reply_not_int(c);
        return;
    }
    bool wrong;
    Entry* e = get_hash(c, db, a[1], wrong);
    if (wrong)
        return;
    long long v = 0;
    if (e) {
        auto it = e->hash_v().find(a[2]);
        if (it != e->hash_v().end() && !parse_ll(it->second, v)) {
            add_error(c, "ERR hash value is not an integer");
            return;
        }
    }
    if ((by < 0 && v < 0 && by < LLONG_MIN - v) || (by > 0 && v > 0 && by > LLONG_MAX - v)) {
        add_error(c, "ERR increment or decrement would overflow");
        return;
    }
    v += by;
    bool created = !e;
    if (!e)
        e = create_key(db, a[1], Type::Hash);
    e->hash_v()[a[2]] = ll_to_str(v);
    if (created)
        key_added(db, e);
    else
        key_changed(db, e);
    add_int(c, v);
}

// ---- sets

static Entry* get_set(RaClient* c, Db* db, std::string_view key, bool& wrong) {
    return lookup_type(c, db, key, Type::Set, wrong);
}

static SetT::iterator set_find(SetT& s, const std::string& m) {
    return s.find(SetEntry{member_hash(m), m});
}

static void cmd_sadd(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_set(c, db, a[1], wrong);
    if (wrong)
        return;
    bool created = !e;
    if (!e)
        e = create_key(db, a[1], Type::Set);
    long long n = 0;
    for (size_t i = 2; i < a.size(); i++) {
        uint64_t h = member_hash(a[i]);
        n += e->set().insert(SetEntry{h, std::move(a[i])}).second;
    }
    if (created)
        key_added(db, e);
    else if (n)
        key_changed(db, e);
    add_int(c, n);
}

static void cmd_srem(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_set(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_int(c, 0);
        return;
    }
    long long n = 0;
    for (size_t i = 2; i < a.size(); i++) {
        auto it = set_find(e->set(), a[i]);
        if (it != e->set().end()) {
            e->set().erase(it);
            n++;
        }
    }
    if (n) {
        if (e->set().empty())
            delete_entry(db, e);
        else
            key_changed(db, e);
    }
    add_int(c, n);
}

static void cmd_smembers(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_set(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_array(c, 0);
        return;
    }
    add_array(c, (long long)e->set().size());
    for (auto& m : e->set())
        add_bulk(c, m.m);
}

static void cmd_sismember(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_set(c, db, a[1], wrong);
    if (wrong)
        return;
    add_int(c, e && set_find(e->set(), a[2]) != e->set().end() ? 1 : 0);
}

static void cmd_scard(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_set(c, db, a[1], wrong);
    if (wrong)
        return;
    add_int(c, e ? (long long)e->set().size() : 0);
}

// SPOP key [count]. The dispatcher appends "SEED <n>" so that the members chosen follow from the command's
// own bytes: a replica replaying the command removes the same members.
static void cmd_spop(RaClient* c, Db* db, Args& a) {
    size_t argc = a.size();
    uint64_t seed = 0;
    bool seeded =
        argc >= 4 && eq_nocase(a[argc - 2], "seed") && (c->internal_args || c->replica || c->in_exec);
    if (seeded) {
        long long s;
        if (!parse_ll(a[argc - 1], s)) {
            reply_syntax(c);
            return;
        }
        seed = (uint64_t)s;
        argc -= 2;
    }
    if (argc > 3) {
        reply_syntax(c);
        return;
    }
    long long count = -1;
    if (argc == 3) {
        if (!parse_ll(a[2], count) || count < 0) {
            add_error(c, "ERR value is out of range, must be positive");
            return;
        }
    }
    bool wrong;
    Entry* e = get_set(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        if (count < 0)
            add_null(c);
        else
            add_array(c, 0);
        return;
    }
    auto& s = e->set();
    long long n = count < 0 ? 1 : std::min<long long>(count, (long long)s.size());
    if (count >= 0)
        add_array(c, n);
    auto it = s.lower_bound(SetEntry{seed, std::string()});
    for (long long i = 0; i < n; i++) {
        if (it == s.end())
            it = s.begin();
        add_bulk(c, it->m);
        it = s.erase(it);
    }
    if (n) {
        if (s.empty())
            delete_entry(db, e);
        else
            key_changed(db, e);
    }
}

void register_hash_commands(std::vector<Cmd>& t) {
    const char* w = "@write @hash";
    const char* r = "@read @hash";
    t.push_back({"hset", -4, F_WRITE, 1, 1, 1, cmd_hset, RA_CMD_WRITE, w});
    t.push_back({"hget", 3, 0, 1, 1, 1, cmd_hget, RA_CMD_WRITE, r});
    t.push_back({"hmget", -3, 0, 1, 1, 1, cmd_hmget, RA_CMD_WRITE, r});
    t.push_back({"hdel", -3, F_WRITE, 1, 1, 1, cmd_hdel, RA_CMD_WRITE, w});
    t.push_back({"hgetall", 2, 0, 1, 1, 1, cmd_hgetall, RA_CMD_WRITE, r});
    t.push_back({"hlen", 2, 0, 1, 1, 1, cmd_hlen, RA_CMD_WRITE, r});
    t.push_back({"hexists", 3, 0, 1, 1, 1, cmd_hexists, RA_CMD_WRITE, r});
    t.push_back({"hincrby", 4, F_WRITE, 1, 1, 1, cmd_hincrby, RA_CMD_WRITE, w});
    t.push_back({"hkeys", 2, 0, 1, 1, 1, cmd_hkeys, RA_CMD_WRITE, r});
    t.push_back({"hvals", 2, 0, 1, 1, 1, cmd_hvals, RA_CMD_WRITE, r});
}

void register_set_commands(std::vector<Cmd>& t) {
    const char* w = "@write @set";
    const char* r = "@read @set";
    t.push_back({"sadd", -3, F_WRITE, 1, 1, 1, cmd_sadd, RA_CMD_WRITE, w});
    t.push_back({"srem", -3, F_WRITE, 1, 1, 1, cmd_srem, RA_CMD_WRITE, w});
    t.push_back({"smembers", 2, 0, 1, 1, 1, cmd_smembers, RA_CMD_WRITE, r});
    t.push_back({"sismember", 3, 0, 1, 1, 1, cmd_sismember, RA_CMD_WRITE, r});
    t.push_back({"scard", 2, 0, 1, 1, 1, cmd_scard, RA_CMD_WRITE, r});
    t.push_back({"spop", -2, F_WRITE, 1, 1, 1, cmd_spop, RA_CMD_WRITE, w});
}

} // namespace ra

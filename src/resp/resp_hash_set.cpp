// Redis-protocol support library: hash commands (HSET, HMSET, HSETNX, HGET, HMGET, HDEL, HGETALL, HKEYS,
// HVALS, HLEN, HEXISTS, HSTRLEN, HINCRBY, HINCRBYFLOAT, HRANDFIELD, HSCAN) and set commands (SADD, SREM,
// SMEMBERS, SISMEMBER, SMISMEMBER, SCARD, SPOP with a replicated seed, SRANDMEMBER, SMOVE, SINTER, SUNION,
// SDIFF and their STORE forms, SINTERCARD, SSCAN), over packed and general values.
#include "resp/resp_int.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>

namespace ra {

static std::mt19937_64& rng() {
    static thread_local std::mt19937_64 r{std::random_device{}()};
    return r;
}

// A random pick count of HRANDFIELD/SRANDMEMBER/ZRANDMEMBER: false with the error sent.
bool parse_rand_count(RaClient* c, const std::string& s, long long& n) {
    if (!parse_ll(s, n)) {
        reply_not_int(c);
        return false;
    }
    if (n == LLONG_MIN) {
        add_error(c, "ERR value is out of range, value must between -9223372036854775807 and "
                     "9223372036854775807");
        return false;
    }
    return true;
}

// Positions for a random pick of n items out of size: with negative n, -n picks that may repeat; else
// min(n, size) distinct positions in a random order.
std::vector<size_t> rand_positions(long long n, size_t size) {
    std::vector<size_t> pos;
    if (size == 0 || n == 0)
        return pos;
    if (n < 0) {
        for (long long i = 0; i < -n; i++)
            pos.push_back(rng()() % size);
        return pos;
    }
    pos.resize(size);
    for (size_t i = 0; i < size; i++)
        pos[i] = i;
    std::shuffle(pos.begin(), pos.end(), rng());
    if ((size_t)n < size)
        pos.resize((size_t)n);
    return pos;
}

// ---- hashes

static Entry* get_hash(RaClient* c, Db* db, std::string_view key, bool& wrong) {
    return lookup_type(c, db, key, Type::Hash, wrong);
}

// Offset of field f's item in a packed hash, or npos.
static size_t pack_find_field(const Pack* p, std::string_view f) {
    std::string_view k;
    for (const char* q = p->data(); q < p->end();) {
        const char* at = q;
        q = elem_read(q, k);
        if (k == f)
            return (size_t)(at - p->data());
        q = elem_skip(q);
    }
    return std::string_view::npos;
}

static bool hash_get(const Entry* e, std::string_view f, std::string_view& v) {
    if (!e->packed()) {
        auto& h = *e->ptr<HashT>();
        auto it = h.find(MemberView(f));
        if (it == h.end())
            return false;
        v = it->second;
        return true;
    }
    const Pack* p = e->pack();
    size_t off = pack_find_field(p, f);
    if (off == std::string_view::npos)
        return false;
    elem_read(elem_skip(p->data() + off), v);
    return true;
}

// Sets field f; true when it was new.
static bool hash_set(Entry* e, std::string_view f, std::string&& v) {
    if (e->packed() && (!fits_packed(f) || !fits_packed(v)))
        coll_to_general(e);
    if (e->packed()) {
        Pack* p = e->pack();
        size_t off = pack_find_field(p, f);
        if (off != std::string_view::npos) {
            const char* vat = elem_skip(p->data() + off);
            size_t voff = (size_t)(vat - p->data());
            std::string b;
            elem_append(b, v);
            e->set_ptr(pack_splice(p, voff, (size_t)(elem_skip(vat) - vat), b, 0));
            return false;
        }
        if (p->count < kPackMaxHashItems) {
            std::string b;
            elem_append(b, f);
            elem_append(b, v);
            e->set_ptr(pack_splice(p, p->used, 0, b, 1));
            return true;
        }
        coll_to_general(e);
    }
    auto& h = e->hash_v();
    auto it = h.find(MemberView(f));
    if (it != h.end()) {
        it->second = std::move(v);
        return false;
    }
    h.emplace(member_key(f), std::move(v));
    return true;
}

static bool hash_del(Entry* e, std::string_view f) {
    if (!e->packed()) {
        auto& h = e->hash_v();
        auto it = h.find(MemberView(f));
        if (it == h.end())
            return false;
        h.erase(it);
        return true;
    }
    Pack* p = e->pack();
    size_t off = pack_find_field(p, f);
    if (off == std::string_view::npos)
        return false;
    const char* end = elem_skip(elem_skip(p->data() + off));
    e->set_ptr(pack_splice(p, off, (size_t)(end - (p->data() + off)), {}, -1));
    return true;
}

// Announces a hash after changes: added when new, deleted when emptied, else overwritten.
static void hash_done(Db* db, Entry* e, bool created) {
    if (coll_size(e) == 0)
        delete_entry(db, e);
    else if (created)
        key_added(db, e);
    else
        key_changed(db, e);
}

static void hset_pairs(RaClient* c, Db* db, Args& a, bool status_reply) {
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
    if (e->packed() && coll_size(e) + (a.size() - 2) / 2 > kPackMaxHashItems)
        coll_to_general(e);
    long long added = 0;
    for (size_t i = 2; i < a.size(); i += 2)
        added += hash_set(e, a[i], std::move(a[i + 1]));
    hash_done(db, e, created);
    if (status_reply)
        add_ok(c);
    else
        add_int(c, added);
}
static void cmd_hset(RaClient* c, Db* db, Args& a) {
    hset_pairs(c, db, a, false);
}
static void cmd_hmset(RaClient* c, Db* db, Args& a) {
    hset_pairs(c, db, a, true);
}

static void cmd_hsetnx(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_hash(c, db, a[1], wrong);
    if (wrong)
        return;
    std::string_view v;
    if (e && hash_get(e, a[2], v)) {
        add_int(c, 0);
        return;
    }
    bool created = !e;
    if (!e)
        e = create_key(db, a[1], Type::Hash);
    hash_set(e, a[2], std::move(a[3]));
    hash_done(db, e, created);
    add_int(c, 1);
}

static void cmd_hget(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_hash(c, db, a[1], wrong);
    if (wrong)
        return;
    std::string_view v;
    if (e && hash_get(e, a[2], v))
        add_bulk(c, v);
    else
        add_null(c);
}

static void cmd_hmget(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_hash(c, db, a[1], wrong);
    if (wrong)
        return;
    add_array(c, (long long)a.size() - 2);
    for (size_t i = 2; i < a.size(); i++) {
        std::string_view v;
        if (e && hash_get(e, a[i], v))
            add_bulk(c, v);
        else
            add_null(c);
    }
}

void remove_members(RaClient* c, Db* db, const Args& a, Type t, bool (*del)(Entry*, std::string_view),
                    void (*done)(Db*, Entry*)) {
    bool wrong;
    Entry* e = lookup_type(c, db, a[1], t, wrong);
    if (wrong)
        return;
    if (!e) {
        add_int(c, 0);
        return;
    }
    long long n = 0;
    for (size_t i = 2; i < a.size(); i++)
        n += del(e, a[i]);
    if (n)
        done(db, e);
    add_int(c, n);
}

static void cmd_hdel(RaClient* c, Db* db, Args& a) {
    remove_members(c, db, a, Type::Hash, hash_del, [](Db* d, Entry* e) { hash_done(d, e, false); });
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
    add_array(c, (long long)coll_size(e) * ((keys && vals) ? 2 : 1));
    hash_each(e, [&](std::string_view f, std::string_view v) {
        if (keys)
            add_bulk(c, f);
        if (vals)
            add_bulk(c, v);
    });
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
    add_int(c, e ? (long long)coll_size(e) : 0);
}

static void cmd_hexists(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_hash(c, db, a[1], wrong);
    if (wrong)
        return;
    std::string_view v;
    add_int(c, e && hash_get(e, a[2], v) ? 1 : 0);
}

static void cmd_hstrlen(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_hash(c, db, a[1], wrong);
    if (wrong)
        return;
    std::string_view v;
    add_int(c, e && hash_get(e, a[2], v) ? (long long)v.size() : 0);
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
    std::string_view cur;
    if (e && hash_get(e, a[2], cur) && !parse_ll(cur, v)) {
        add_error(c, "ERR hash value is not an integer");
        return;
    }
    if ((by < 0 && v < 0 && by < LLONG_MIN - v) || (by > 0 && v > 0 && by > LLONG_MAX - v)) {
        add_error(c, "ERR increment or decrement would overflow");
        return;
    }
    v += by;
    bool created = !e;
    if (!e)
        e = create_key(db, a[1], Type::Hash);
    hash_set(e, a[2], ll_to_str(v));
    hash_done(db, e, created);
    add_int(c, v);
}

static void cmd_hincrbyfloat(RaClient* c, Db* db, Args& a) {
    long double by, v = 0;
    if (!parse_long_double(a[3], by)) {
        add_error(c, "ERR value is not a valid float");
        return;
    }
    if (std::isnan(by) || std::isinf(by)) {
        add_error(c, "ERR value is NaN or Infinity");
        return;
    }
    bool wrong;
    Entry* e = get_hash(c, db, a[1], wrong);
    if (wrong)
        return;
    std::string_view cur;
    if (e && hash_get(e, a[2], cur) && !parse_long_double(cur, v)) {
        add_error(c, "ERR hash value is not a float");
        return;
    }
    std::string s;
    if (!incr_float(c, v, by, s))
        return;
    bool created = !e;
    if (!e)
        e = create_key(db, a[1], Type::Hash);
    hash_set(e, a[2], std::string(s));
    hash_done(db, e, created);
    add_bulk(c, s);
}

// HRANDFIELD key [count [WITHVALUES]].
static void cmd_hrandfield(RaClient* c, Db* db, Args& a) {
    long long n = 0;
    bool withvalues = false;
    if (a.size() > 4 || (a.size() == 4 && !eq_nocase(a[3], "withvalues"))) {
        reply_syntax(c);
        return;
    }
    withvalues = a.size() == 4;
    if (a.size() >= 3 && !parse_rand_count(c, a[2], n))
        return;
    bool wrong;
    Entry* e = get_hash(c, db, a[1], wrong);
    if (wrong)
        return;
    std::vector<std::pair<std::string_view, std::string_view>> items;
    if (e)
        hash_each(e, [&](std::string_view f, std::string_view v) { items.emplace_back(f, v); });
    if (a.size() == 2) {
        if (items.empty())
            add_null(c);
        else
            add_bulk(c, items[rng()() % items.size()].first);
        return;
    }
    auto pos = rand_positions(n, items.size());
    add_array(c, (long long)pos.size() * (withvalues ? 2 : 1));
    for (size_t p : pos) {
        add_bulk(c, items[p].first);
        if (withvalues)
            add_bulk(c, items[p].second);
    }
}

static void cmd_hscan(RaClient* c, Db* db, Args& a) {
    CollScan o;
    if (!parse_coll_scan(c, a, o))
        return;
    bool wrong;
    Entry* e = get_hash(c, db, a[1], wrong);
    if (wrong)
        return;
    std::vector<std::pair<std::string_view, std::string_view>> out;
    auto take = [&](std::string_view f, std::string_view v) {
        if (!o.pat || glob_match(*o.pat, f))
            out.emplace_back(f, v);
    };
    uint64_t next = 0;
    if (e && e->packed())
        hash_each(e, take);
    else if (e)
        next =
            hash_order_scan(e->hash_v(), o.cursor, o.count, [&](auto& kv) { take(kv.first.m, kv.second); });
    add_array(c, 2);
    add_bulk(c, std::to_string(next));
    add_array(c, (long long)out.size() * 2);
    for (auto& kv : out) {
        add_bulk(c, kv.first);
        add_bulk(c, kv.second);
    }
}

// ---- sets

static Entry* get_set(RaClient* c, Db* db, std::string_view key, bool& wrong) {
    return lookup_type(c, db, key, Type::Set, wrong);
}

static size_t pack_find_member(const Pack* p, std::string_view m) {
    std::string_view k;
    for (const char* q = p->data(); q < p->end();) {
        const char* at = q;
        q = elem_read(q, k);
        if (k == m)
            return (size_t)(at - p->data());
    }
    return std::string_view::npos;
}

bool set_has(const Entry* e, std::string_view m) {
    if (!e->packed())
        return e->ptr<SetT>()->count(MemberView(m)) != 0;
    return pack_find_member(e->pack(), m) != std::string_view::npos;
}

bool set_add(Entry* e, std::string_view m) {
    if (e->packed()) {
        if (pack_find_member(e->pack(), m) != std::string_view::npos)
            return false;
        if (e->pack()->count < kPackMaxItems && fits_packed(m)) {
            e->set_ptr(pack_append(e->pack(), m));
            return true;
        }
        coll_to_general(e);
    }
    return e->set().insert(member_key(m)).second;
}

static bool set_del(Entry* e, std::string_view m) {
    if (!e->packed()) {
        auto& s = e->set();
        auto it = s.find(MemberView(m));
        if (it == s.end())
            return false;
        s.erase(it);
        return true;
    }
    Pack* p = e->pack();
    size_t off = pack_find_member(p, m);
    if (off == std::string_view::npos)
        return false;
    const char* end = elem_skip(p->data() + off);
    e->set_ptr(pack_splice(p, off, (size_t)(end - (p->data() + off)), {}, -1));
    return true;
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
    for (size_t i = 2; i < a.size(); i++)
        n += set_add(e, a[i]);
    if (created)
        key_added(db, e);
    else if (n)
        key_changed(db, e);
    add_int(c, n);
}

static void set_done(Db* db, Entry* e) {
    if (coll_size(e) == 0)
        delete_entry(db, e);
    else
        key_changed(db, e);
}

static void cmd_srem(RaClient* c, Db* db, Args& a) {
    remove_members(c, db, a, Type::Set, set_del, set_done);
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
    add_array(c, (long long)coll_size(e));
    set_each(e, [&](std::string_view m) { add_bulk(c, m); });
}

static void cmd_sismember(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_set(c, db, a[1], wrong);
    if (wrong)
        return;
    add_int(c, e && set_has(e, a[2]) ? 1 : 0);
}

static void cmd_smismember(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_set(c, db, a[1], wrong);
    if (wrong)
        return;
    add_array(c, (long long)a.size() - 2);
    for (size_t i = 2; i < a.size(); i++)
        add_int(c, e && set_has(e, a[i]) ? 1 : 0);
}

static void cmd_scard(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_set(c, db, a[1], wrong);
    if (wrong)
        return;
    add_int(c, e ? (long long)coll_size(e) : 0);
}

// Members in hash order starting at the first whose hash is at least seed, wrapping: the order a seeded pop
// takes them in, alike in both forms.
static std::vector<std::string> seeded_order(const Entry* e, uint64_t seed, size_t n) {
    std::vector<std::string> out;
    if (!e->packed()) {
        auto& s = *e->ptr<SetT>();
        auto it = s.lower_bound(seed);
        for (size_t i = 0; i < n; i++) {
            if (it == s.end())
                it = s.begin();
            out.push_back(it->m);
            ++it;
        }
        return out;
    }
    std::vector<std::pair<uint64_t, std::string_view>> all;
    set_each(e, [&](std::string_view m) { all.emplace_back(member_hash(m), m); });
    std::sort(all.begin(), all.end());
    size_t start =
        (size_t)(std::lower_bound(all.begin(), all.end(), std::make_pair(seed, std::string_view())) -
                 all.begin());
    for (size_t i = 0; i < n; i++)
        out.emplace_back(all[(start + i) % all.size()].second);
    return out;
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
    if (argc == 3 && !parse_pop_count(c, a[2], count))
        return;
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
    long long n = count < 0 ? 1 : std::min<long long>(count, (long long)coll_size(e));
    if (count >= 0)
        add_array(c, n);
    for (auto& m : seeded_order(e, seed, (size_t)n)) {
        add_bulk(c, m);
        set_del(e, m);
    }
    if (n)
        set_done(db, e);
}

static void cmd_srandmember(RaClient* c, Db* db, Args& a) {
    if (a.size() > 3) {
        reply_syntax(c);
        return;
    }
    long long n = 0;
    if (a.size() == 3 && !parse_rand_count(c, a[2], n))
        return;
    bool wrong;
    Entry* e = get_set(c, db, a[1], wrong);
    if (wrong)
        return;
    std::vector<std::string_view> items;
    if (e)
        set_each(e, [&](std::string_view m) { items.push_back(m); });
    if (a.size() == 2) {
        if (items.empty())
            add_null(c);
        else
            add_bulk(c, items[rng()() % items.size()]);
        return;
    }
    auto pos = rand_positions(n, items.size());
    add_array(c, (long long)pos.size());
    for (size_t p : pos)
        add_bulk(c, items[p]);
}

static void cmd_smove(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* src = get_set(c, db, a[1], wrong);
    if (wrong)
        return;
    Entry* dst = get_set(c, db, a[2], wrong);
    if (wrong)
        return;
    if (!src || !set_has(src, a[3])) {
        add_int(c, 0);
        return;
    }
    if (src == dst) {
        add_int(c, 1);
        return;
    }
    set_del(src, a[3]);
    set_done(db, src);
    bool created = !dst;
    if (!dst)
        dst = create_key(db, a[2], Type::Set);
    if (set_add(dst, a[3]) || created) {
        if (created)
            key_added(db, dst);
        else
            key_changed(db, dst);
    }
    add_int(c, 1);
}

enum class SetOp { Inter, Union, Diff };

// The sets named at a[first..]: every key's type is checked (missing keys are empty sets); false with the
// error sent.
static bool collect_sets(RaClient* c, Db* db, const Args& a, size_t first, size_t last,
                         std::vector<Entry*>& sets) {
    for (size_t i = first; i <= last; i++) {
        bool wrong;
        Entry* e = get_set(c, db, a[i], wrong);
        if (wrong)
            return false;
        sets.push_back(e);
    }
    return true;
}

static std::vector<std::string> set_combine(SetOp op, const std::vector<Entry*>& sets) {
    std::vector<std::string> out;
    if (op == SetOp::Inter) {
        // Walk the smallest set and keep what every other set holds.
        const Entry* small = nullptr;
        for (Entry* e : sets) {
            if (!e)
                return out;
            if (!small || coll_size(e) < coll_size(small))
                small = e;
        }
        set_each(small, [&](std::string_view m) {
            for (Entry* e : sets)
                if (e != small && !set_has(e, m))
                    return;
            out.emplace_back(m);
        });
        return out;
    }
    if (op == SetOp::Diff) {
        if (!sets[0])
            return out;
        set_each(sets[0], [&](std::string_view m) {
            for (size_t i = 1; i < sets.size(); i++)
                if (sets[i] && sets[i] != sets[0] && set_has(sets[i], m))
                    return;
            if (std::count(sets.begin() + 1, sets.end(), sets[0]) == 0)
                out.emplace_back(m);
        });
        return out;
    }
    std::unordered_set<std::string_view> seen;
    for (Entry* e : sets)
        if (e)
            set_each(e, [&](std::string_view m) {
                if (seen.insert(m).second)
                    out.emplace_back(m);
            });
    return out;
}

static void set_op(RaClient* c, Db* db, Args& a, SetOp op) {
    std::vector<Entry*> sets;
    if (!collect_sets(c, db, a, 1, a.size() - 1, sets))
        return;
    auto out = set_combine(op, sets);
    add_array(c, (long long)out.size());
    for (auto& m : out)
        add_bulk(c, m);
}
static void cmd_sinter(RaClient* c, Db* db, Args& a) {
    set_op(c, db, a, SetOp::Inter);
}
static void cmd_sunion(RaClient* c, Db* db, Args& a) {
    set_op(c, db, a, SetOp::Union);
}
static void cmd_sdiff(RaClient* c, Db* db, Args& a) {
    set_op(c, db, a, SetOp::Diff);
}

// Replaces dst (of any type) with the given members; an empty result deletes it. Returns the count.
static long long store_set(Db* db, const std::string& dst, const std::vector<std::string>& members) {
    Entry* d = lookup(db, dst);
    if (members.empty()) {
        if (d)
            delete_entry(db, d);
        return 0;
    }
    bool existed;
    d = reset_key_for_store(db, dst, Type::Set, &existed);
    for (auto& m : members)
        set_add(d, m);
    key_stored(db, d, existed);
    return (long long)members.size();
}

static void set_op_store(RaClient* c, Db* db, Args& a, SetOp op) {
    std::vector<Entry*> sets;
    if (!collect_sets(c, db, a, 2, a.size() - 1, sets))
        return;
    add_int(c, store_set(db, a[1], set_combine(op, sets)));
}
static void cmd_sinterstore(RaClient* c, Db* db, Args& a) {
    set_op_store(c, db, a, SetOp::Inter);
}
static void cmd_sunionstore(RaClient* c, Db* db, Args& a) {
    set_op_store(c, db, a, SetOp::Union);
}
static void cmd_sdiffstore(RaClient* c, Db* db, Args& a) {
    set_op_store(c, db, a, SetOp::Diff);
}

// SINTERCARD numkeys key... [LIMIT n]: stops at the first missing key, and at the limit.
static void cmd_sintercard(RaClient* c, Db* db, Args& a) {
    std::vector<size_t> keys;
    std::string err;
    keys_sintercard(a, keys, err);
    long long limit = 0;
    for (size_t i = 2 + keys.size(); i < a.size(); i++) {
        if (eq_nocase(a[i], "limit") && i + 1 < a.size()) {
            if (!parse_ll(a[++i], limit) || limit < 0) {
                add_error(c, "ERR LIMIT can't be negative");
                return;
            }
        } else {
            reply_syntax(c);
            return;
        }
    }
    std::vector<Entry*> sets;
    for (size_t k : keys) {
        bool wrong;
        Entry* e = get_set(c, db, a[k], wrong);
        if (wrong)
            return;
        sets.push_back(e);
    }
    if (std::count(sets.begin(), sets.end(), nullptr)) {
        add_int(c, 0);
        return;
    }
    const Entry* small = sets[0];
    for (Entry* e : sets)
        if (coll_size(e) < coll_size(small))
            small = e;
    long long n = 0;
    set_each(small, [&](std::string_view m) {
        if (limit && n >= limit)
            return;
        for (Entry* e : sets)
            if (e != small && !set_has(e, m))
                return;
        n++;
    });
    add_int(c, n);
}

static void cmd_sscan(RaClient* c, Db* db, Args& a) {
    CollScan o;
    if (!parse_coll_scan(c, a, o))
        return;
    bool wrong;
    Entry* e = get_set(c, db, a[1], wrong);
    if (wrong)
        return;
    std::vector<std::string_view> out;
    auto take = [&](std::string_view m) {
        if (!o.pat || glob_match(*o.pat, m))
            out.push_back(m);
    };
    uint64_t next = 0;
    if (e && e->packed())
        set_each(e, take);
    else if (e)
        next = hash_order_scan(e->set(), o.cursor, o.count, [&](const SetEntry& m) { take(m.m); });
    add_array(c, 2);
    add_bulk(c, std::to_string(next));
    add_array(c, (long long)out.size());
    for (auto m : out)
        add_bulk(c, m);
}

void register_hash_commands(std::vector<Cmd>& t) {
    const char* w = "@write @hash";
    const char* r = "@read @hash";
    t.push_back({"hset", -4, F_WRITE, 1, 1, 1, cmd_hset, RA_CMD_WRITE, w});
    t.push_back({"hmset", -4, F_WRITE, 1, 1, 1, cmd_hmset, RA_CMD_WRITE, w});
    t.push_back({"hsetnx", 4, F_WRITE, 1, 1, 1, cmd_hsetnx, RA_CMD_WRITE, w});
    t.push_back({"hget", 3, 0, 1, 1, 1, cmd_hget, RA_CMD_WRITE, r});
    t.push_back({"hmget", -3, 0, 1, 1, 1, cmd_hmget, RA_CMD_WRITE, r});
    t.push_back({"hdel", -3, F_WRITE, 1, 1, 1, cmd_hdel, RA_CMD_WRITE, w});
    t.push_back({"hgetall", 2, 0, 1, 1, 1, cmd_hgetall, RA_CMD_WRITE, r});
    t.push_back({"hlen", 2, 0, 1, 1, 1, cmd_hlen, RA_CMD_WRITE, r});
    t.push_back({"hexists", 3, 0, 1, 1, 1, cmd_hexists, RA_CMD_WRITE, r});
    t.push_back({"hstrlen", 3, 0, 1, 1, 1, cmd_hstrlen, RA_CMD_WRITE, r});
    t.push_back({"hincrby", 4, F_WRITE, 1, 1, 1, cmd_hincrby, RA_CMD_WRITE, w});
    t.push_back({"hincrbyfloat", 4, F_WRITE, 1, 1, 1, cmd_hincrbyfloat, RA_CMD_WRITE, w});
    t.push_back({"hkeys", 2, 0, 1, 1, 1, cmd_hkeys, RA_CMD_WRITE, r});
    t.push_back({"hvals", 2, 0, 1, 1, 1, cmd_hvals, RA_CMD_WRITE, r});
    t.push_back({"hrandfield", -2, 0, 1, 1, 1, cmd_hrandfield, RA_CMD_WRITE, r});
    t.push_back({"hscan", -3, 0, 1, 1, 1, cmd_hscan, RA_CMD_WRITE, r});
}

void register_set_commands(std::vector<Cmd>& t) {
    const char* w = "@write @set";
    const char* r = "@read @set";
    t.push_back({"sadd", -3, F_WRITE, 1, 1, 1, cmd_sadd, RA_CMD_WRITE, w});
    t.push_back({"srem", -3, F_WRITE, 1, 1, 1, cmd_srem, RA_CMD_WRITE, w});
    t.push_back({"smembers", 2, 0, 1, 1, 1, cmd_smembers, RA_CMD_WRITE, r});
    t.push_back({"sismember", 3, 0, 1, 1, 1, cmd_sismember, RA_CMD_WRITE, r});
    t.push_back({"smismember", -3, 0, 1, 1, 1, cmd_smismember, RA_CMD_WRITE, r});
    t.push_back({"scard", 2, 0, 1, 1, 1, cmd_scard, RA_CMD_WRITE, r});
    t.push_back({"spop", -2, F_WRITE, 1, 1, 1, cmd_spop, RA_CMD_WRITE, w});
    t.push_back({"srandmember", -2, 0, 1, 1, 1, cmd_srandmember, RA_CMD_WRITE, r});
    t.push_back({"smove", 4, F_WRITE, 1, 2, 1, cmd_smove, RA_CMD_WRITE, w});
    t.push_back({"sinter", -2, 0, 1, -1, 1, cmd_sinter, RA_CMD_WRITE, r});
    t.push_back({"sunion", -2, 0, 1, -1, 1, cmd_sunion, RA_CMD_WRITE, r});
    t.push_back({"sdiff", -2, 0, 1, -1, 1, cmd_sdiff, RA_CMD_WRITE, r});
    t.push_back({"sinterstore", -3, F_WRITE, 1, -1, 1, cmd_sinterstore, RA_CMD_WRITE, w});
    t.push_back({"sunionstore", -3, F_WRITE, 1, -1, 1, cmd_sunionstore, RA_CMD_WRITE, w});
    t.push_back({"sdiffstore", -3, F_WRITE, 1, -1, 1, cmd_sdiffstore, RA_CMD_WRITE, w});
    t.push_back({"sintercard", -3, 0, 0, 0, 0, cmd_sintercard, RA_CMD_WRITE, r, keys_sintercard});
    t.push_back({"sscan", -3, 0, 1, 1, 1, cmd_sscan, RA_CMD_WRITE, r});
}

} // namespace ra

// Redis-protocol support library: list commands (LPUSH, RPUSH, LPUSHX, RPUSHX, LPOP, RPOP, LLEN, LRANGE,
// LINDEX, LSET, LREM, LTRIM, LINSERT, LPOS, LMOVE, RPOPLPUSH, LMPOP) over packed and general lists, the
// blocking forms (BLPOP, BRPOP, BLMOVE, BRPOPLPUSH, BLMPOP), and the machinery every blocking command uses:
// blocked clients per key, serving them when their keys get data (by running the blocked command again) and
// the registry of blocked clients for time-outs.
#include "resp/resp_int.h"

#include <algorithm>
#include <cmath>

namespace ra {

static std::recursive_mutex g_bmu;
static std::set<RaClient*> g_blocked;

static Entry* get_list(RaClient* c, Db* db, std::string_view key, bool& wrong) {
    return lookup_type(c, db, key, Type::List, wrong);
}

// ---- list values in either form

static size_t list_len(const Entry* e) {
    return coll_size(e);
}

// Byte offset of item i of a pack (i may be count: the end).
static size_t pack_offset(const Pack* p, size_t i) {
    const char* q = p->data();
    while (i--)
        q = elem_skip(q);
    return (size_t)(q - p->data());
}

// Turns a packed list general when n more items, the longest of len bytes, would not fit the packed form.
static void list_room(Entry* e, size_t n, size_t len) {
    if (e->packed() && (e->pack()->count + n > kPackMaxItems || len > kPackMaxElem))
        coll_to_general(e);
}

static void list_push(Entry* e, std::string&& v, bool left) {
    list_room(e, 1, v.size());
    if (!e->packed()) {
        if (left)
            e->list().push_front(std::move(v));
        else
            e->list().push_back(std::move(v));
        return;
    }
    std::string b;
    elem_append(b, v);
    Pack* p = e->pack();
    e->set_ptr(pack_splice(p, left ? 0 : p->used, 0, b, 1));
}

static std::string list_pop(Entry* e, bool left) {
    if (!e->packed()) {
        auto& l = e->list();
        std::string v = std::move(left ? l.front() : l.back());
        if (left)
            l.pop_front();
        else
            l.pop_back();
        return v;
    }
    Pack* p = e->pack();
    size_t off = left ? 0 : pack_offset(p, p->count - 1);
    std::string_view v;
    const char* end = elem_read(p->data() + off, v);
    std::string out(v);
    e->set_ptr(pack_splice(p, off, (size_t)(end - (p->data() + off)), {}, -1));
    return out;
}

// Item i (in range): valid until the list changes.
static std::string_view list_at(const Entry* e, size_t i) {
    if (!e->packed())
        return e->ptr<ListT>()->at(i);
    const Pack* p = e->pack();
    std::string_view v;
    elem_read(p->data() + pack_offset(p, i), v);
    return v;
}

static void list_set(Entry* e, size_t i, std::string&& v) {
    list_room(e, 0, v.size());
    if (!e->packed()) {
        e->list()[i] = std::move(v);
        return;
    }
    Pack* p = e->pack();
    size_t off = pack_offset(p, i);
    size_t old = (size_t)(elem_skip(p->data() + off) - (p->data() + off));
    std::string b;
    elem_append(b, v);
    e->set_ptr(pack_splice(p, off, old, b, 0));
}

// Items start..end (inclusive, in range) in order, or in reverse.
template <class F> static void list_range(const Entry* e, size_t start, size_t end, bool rev, F&& fn) {
    if (!e->packed()) {
        auto& l = *e->ptr<ListT>();
        if (!rev)
            for (size_t i = start; i <= end; i++)
                fn(std::string_view(l[i]));
        else
            for (size_t i = end + 1; i-- > start;)
                fn(std::string_view(l[i]));
        return;
    }
    std::vector<std::string_view> items;
    const Pack* p = e->pack();
    const char* q = p->data() + pack_offset(p, start);
    for (size_t i = start; i <= end; i++) {
        std::string_view v;
        q = elem_read(q, v);
        items.push_back(v);
    }
    if (rev)
        std::reverse(items.begin(), items.end());
    for (auto v : items)
        fn(v);
}

// Keeps the items for which keep(index, item) is true.
template <class F> static size_t list_filter(Entry* e, F&& keep) {
    size_t n = list_len(e), removed = 0;
    if (!e->packed()) {
        auto& l = e->list();
        ListT out;
        for (size_t i = 0; i < n; i++) {
            if (keep(i, std::string_view(l[i])))
                out.push_back(std::move(l[i]));
            else
                removed++;
        }
        l.swap(out);
        return removed;
    }
    Pack* p = e->pack();
    std::string b;
    const char* q = p->data();
    for (size_t i = 0; i < n; i++) {
        std::string_view v;
        q = elem_read(q, v);
        if (keep(i, v))
            elem_append(b, v);
        else
            removed++;
    }
    e->set_ptr(pack_splice(p, 0, p->used, b, -(long)removed));
    return removed;
}

// ---- commands

void signal_ready(Db* db, std::string_view key) {
    if (db->nblocking.load(std::memory_order_relaxed) == 0)
        return;
    std::lock_guard<std::mutex> g(db->mu);
    auto it = db->blocking.find(std::string(key));
    if (it == db->blocking.end() || it->second.empty())
        return;
    for (auto& k : db->ready_keys)
        if (k == key)
            return;
    db->ready_keys.emplace_back(key);
}

// LPUSH/RPUSH key v...; with only_existing (LPUSHX/RPUSHX) a missing key stays missing.
static void push_generic(RaClient* c, Db* db, Args& a, bool left, bool only_existing) {
    bool wrong;
    Entry* e = get_list(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e && only_existing) {
        add_int(c, 0);
        return;
    }
    bool created = !e;
    if (!e)
        e = create_key(db, a[1], Type::List);
    size_t longest = 0;
    for (size_t i = 2; i < a.size(); i++)
        longest = std::max(longest, a[i].size());
    list_room(e, a.size() - 2, longest);
    for (size_t i = 2; i < a.size(); i++)
        list_push(e, std::move(a[i]), left);
    if (created)
        key_added(db, e);
    else
        key_changed(db, e);
    signal_ready(db, a[1]);
    add_int(c, (long long)list_len(e));
}
static void cmd_lpush(RaClient* c, Db* db, Args& a) {
    push_generic(c, db, a, true, false);
}
static void cmd_rpush(RaClient* c, Db* db, Args& a) {
    push_generic(c, db, a, false, false);
}
static void cmd_lpushx(RaClient* c, Db* db, Args& a) {
    push_generic(c, db, a, true, true);
}
static void cmd_rpushx(RaClient* c, Db* db, Args& a) {
    push_generic(c, db, a, false, true);
}

// After removing elements: delete an emptied list, else report the change.
static void list_after_pop(Db* db, Entry* e) {
    if (list_len(e) == 0)
        delete_entry(db, e);
    else
        key_changed(db, e);
}

// Pops up to n items from one end into the reply as an array (or one bulk when n < 0).
static void pop_into_reply(RaClient* c, Db* db, Entry* e, bool left, long long n) {
    if (n < 0) {
        add_bulk(c, list_pop(e, left));
    } else {
        n = std::min<long long>(n, (long long)list_len(e));
        add_array(c, n);
        for (long long i = 0; i < n; i++)
            add_bulk(c, list_pop(e, left));
    }
    list_after_pop(db, e);
}

bool parse_pop_count(RaClient* c, const std::string& s, long long& count) {
    if (!parse_ll(s, count) || count < 0) {
        add_error(c, "ERR value is out of range, must be positive");
        return false;
    }
    return true;
}

static void pop_generic(RaClient* c, Db* db, Args& a, bool left) {
    if (a.size() > 3) {
        reply_syntax(c);
        return;
    }
    long long count = -1;
    if (a.size() == 3 && !parse_pop_count(c, a[2], count))
        return;
    bool wrong;
    Entry* e = get_list(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        if (count < 0)
            add_null(c);
        else
            add_null_array(c);
        return;
    }
    if (count == 0) {
        add_array(c, 0);
        return;
    }
    pop_into_reply(c, db, e, left, count);
}
static void cmd_lpop(RaClient* c, Db* db, Args& a) {
    pop_generic(c, db, a, true);
}
static void cmd_rpop(RaClient* c, Db* db, Args& a) {
    pop_generic(c, db, a, false);
}

static void cmd_llen(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_list(c, db, a[1], wrong);
    if (wrong)
        return;
    add_int(c, e ? (long long)list_len(e) : 0);
}

// Normalises a start/stop pair against a length; false when the range is empty.
static bool norm_range(long long& start, long long& end, long long len) {
    if (start < 0)
        start += len;
    if (end < 0)
        end += len;
    if (start < 0)
        start = 0;
    if (start > end || start >= len)
        return false;
    if (end >= len)
        end = len - 1;
    return true;
}

// Reads KEY START END of a ranged list command: false when an index is not an integer or the key holds
// another type (the error then already sent); e is null when the key is missing.
static bool list_range_args(RaClient* c, Db* db, Args& a, long long& start, long long& end, Entry*& e) {
    if (!parse_ll(a[2], start) || !parse_ll(a[3], end)) {
        reply_not_int(c);
        return false;
    }
    bool wrong;
    e = get_list(c, db, a[1], wrong);
    return !wrong;
}

static void cmd_lrange(RaClient* c, Db* db, Args& a) {
    long long start, end;
    Entry* e = nullptr;
    if (!list_range_args(c, db, a, start, end, e))
        return;
    if (!e || !norm_range(start, end, (long long)list_len(e))) {
        add_array(c, 0);
        return;
    }
    add_array(c, end - start + 1);
    list_range(e, (size_t)start, (size_t)end, false, [&](std::string_view v) { add_bulk(c, v); });
}

// Reads KEY INDEX: the index normalised against the list; false (error sent) for another type or a bad index.
static bool list_index_args(RaClient* c, Db* db, Args& a, Entry*& e, long long& idx) {
    bool wrong;
    e = get_list(c, db, a[1], wrong);
    if (wrong)
        return false;
    if (!parse_ll(a[2], idx)) {
        reply_not_int(c);
        return false;
    }
    if (e && idx < 0)
        idx += (long long)list_len(e);
    return true;
}

static void cmd_lindex(RaClient* c, Db* db, Args& a) {
    Entry* e;
    long long idx;
    if (!list_index_args(c, db, a, e, idx))
        return;
    if (!e || idx < 0 || idx >= (long long)list_len(e))
        add_null(c);
    else
        add_bulk(c, list_at(e, (size_t)idx));
}

static void cmd_lset(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_list(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_error(c, "ERR no such key");
        return;
    }
    long long idx;
    if (!list_index_args(c, db, a, e, idx))
        return;
    if (idx < 0 || idx >= (long long)list_len(e)) {
        add_error(c, "ERR index out of range");
        return;
    }
    list_set(e, (size_t)idx, std::move(a[3]));
    key_changed(db, e);
    add_ok(c);
}

static void cmd_lrem(RaClient* c, Db* db, Args& a) {
    long long count;
    if (!parse_ll(a[2], count)) {
        reply_not_int(c);
        return;
    }
    bool wrong;
    Entry* e = get_list(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_int(c, 0);
        return;
    }
    const std::string& v = a[3];
    long long n = (long long)list_len(e);
    // Which positions go: the first |count| matches from the head (count > 0), from the tail (count < 0), or
    // all (0).
    std::vector<char> drop((size_t)n, 0);
    long long removed = 0;
    auto mark = [&](long long i, std::string_view x) {
        if (x == v && (count == 0 || removed < std::llabs(count))) {
            drop[(size_t)i] = 1;
            removed++;
        }
    };
    if (count >= 0) {
        long long i = 0;
        list_range(e, 0, (size_t)n - 1, false, [&](std::string_view x) { mark(i++, x); });
    } else {
        long long i = n - 1;
        list_range(e, 0, (size_t)n - 1, true, [&](std::string_view x) { mark(i--, x); });
    }
    if (removed) {
        list_filter(e, [&](size_t i, std::string_view) { return !drop[i]; });
        list_after_pop(db, e);
    }
    add_int(c, removed);
}

static void cmd_ltrim(RaClient* c, Db* db, Args& a) {
    long long start, end;
    Entry* e = nullptr;
    if (!list_range_args(c, db, a, start, end, e))
        return;
    if (!e) {
        add_ok(c);
        return;
    }
    long long n = (long long)list_len(e);
    bool any = norm_range(start, end, n);
    size_t removed;
    if (!e->packed()) {
        auto& l = e->list();
        if (!any) {
            l.clear();
        } else {
            l.erase(l.begin() + (end + 1), l.end());
            l.erase(l.begin(), l.begin() + start);
        }
        removed = (size_t)n - l.size();
    } else {
        removed = list_filter(e, [&](size_t i, std::string_view) {
            return any && (long long)i >= start && (long long)i <= end;
        });
    }
    if (removed)
        list_after_pop(db, e);
    add_ok(c);
}

// LINSERT key BEFORE|AFTER pivot element: the new length, -1 without the pivot, 0 without the key.
static void cmd_linsert(RaClient* c, Db* db, Args& a) {
    bool after = eq_nocase(a[2], "after");
    if (!after && !eq_nocase(a[2], "before")) {
        reply_syntax(c);
        return;
    }
    bool wrong;
    Entry* e = get_list(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_int(c, 0);
        return;
    }
    long long n = (long long)list_len(e), at = -1, i = 0;
    list_range(e, 0, (size_t)n - 1, false, [&](std::string_view x) {
        if (at < 0 && x == a[3])
            at = i;
        i++;
    });
    if (at < 0) {
        add_int(c, -1);
        return;
    }
    size_t pos = (size_t)at + (after ? 1 : 0);
    list_room(e, 1, a[4].size());
    if (e->packed()) {
        std::string b;
        elem_append(b, a[4]);
        Pack* p = e->pack();
        e->set_ptr(pack_splice(p, pack_offset(p, pos), 0, b, 1));
    } else {
        auto& l = e->list();
        l.insert(l.begin() + (long)pos, std::move(a[4]));
    }
    key_changed(db, e);
    signal_ready(db, a[1]);
    add_int(c, n + 1);
}

// LPOS key element [RANK r] [COUNT n] [MAXLEN m].
static void cmd_lpos(RaClient* c, Db* db, Args& a) {
    long long rank = 1, count = -1, maxlen = 0;
    for (size_t i = 3; i < a.size(); i++) {
        if (i + 1 >= a.size()) {
            reply_syntax(c);
            return;
        }
        long long v;
        const std::string& opt = a[i];
        bool known = eq_nocase(opt, "rank") || eq_nocase(opt, "count") || eq_nocase(opt, "maxlen");
        if (!known) {
            reply_syntax(c);
            return;
        }
        if (!parse_ll(a[++i], v)) {
            reply_not_int(c);
            return;
        }
        if (eq_nocase(opt, "rank")) {
            if (v == 0) {
                add_error(
                    c, "ERR RANK can't be zero: use 1 to start from the first match, 2 from the second ... "
                       "or use negative to start from the end of the list");
                return;
            }
            rank = v;
        } else if (eq_nocase(opt, "count")) {
            if (v < 0) {
                add_error(c, "ERR COUNT can't be negative");
                return;
            }
            count = v;
        } else {
            if (v < 0) {
                add_error(c, "ERR MAXLEN can't be negative");
                return;
            }
            maxlen = v;
        }
    }
    bool wrong;
    Entry* e = get_list(c, db, a[1], wrong);
    if (wrong)
        return;
    std::vector<long long> found;
    if (e) {
        long long n = (long long)list_len(e);
        bool rev = rank < 0;
        long long skip = rank == LLONG_MIN ? 0 : std::llabs(rank) - 1; // as the widest rank reads
        long long want = count < 0 ? 1 : count, seen = 0, i = rev ? n - 1 : 0;
        list_range(e, 0, (size_t)n - 1, rev, [&](std::string_view x) {
            long long pos = i;
            i += rev ? -1 : 1;
            if ((maxlen && ++seen > maxlen) || (want && (long long)found.size() >= want))
                return;
            if (x != a[2])
                return;
            if (skip > 0)
                skip--;
            else
                found.push_back(pos);
        });
    }
    if (count < 0) {
        if (found.empty())
            add_null(c);
        else
            add_int(c, found[0]);
        return;
    }
    add_array(c, (long long)found.size());
    for (long long p : found)
        add_int(c, p);
}

static bool parse_side(const std::string& s, bool& left) {
    if (eq_nocase(s, "left"))
        left = true;
    else if (eq_nocase(s, "right"))
        left = false;
    else
        return false;
    return true;
}

// Moves one item from src's from_left end to dst's to_left end and answers it; false when src is empty or
// missing (nothing answered). Types are checked first: a wrong type answers its error and returns true.
static bool move_item(RaClient* c, Db* db, const std::string& src, const std::string& dst, bool from_left,
                      bool to_left) {
    bool wrong;
    Entry* s = get_list(c, db, src, wrong);
    if (wrong)
        return true;
    if (!s)
        return false;
    Entry* d = get_list(c, db, dst, wrong);
    if (wrong)
        return true;
    std::string v = list_pop(s, from_left);
    add_bulk(c, v);
    bool same = s == d;
    if (!same)
        list_after_pop(db, s);
    bool created = !d && !same;
    if (same)
        d = s;
    else if (!d)
        d = create_key(db, dst, Type::List);
    list_push(d, std::move(v), to_left);
    if (created)
        key_added(db, d);
    else
        key_changed(db, d);
    signal_ready(db, dst);
    return true;
}

static void cmd_lmove(RaClient* c, Db* db, Args& a) {
    bool from_left, to_left;
    if (!parse_side(a[3], from_left) || !parse_side(a[4], to_left)) {
        reply_syntax(c);
        return;
    }
    if (!move_item(c, db, a[1], a[2], from_left, to_left))
        add_null(c);
}

static void cmd_rpoplpush(RaClient* c, Db* db, Args& a) {
    if (!move_item(c, db, a[1], a[2], false, true))
        add_null(c);
}

bool parse_mpop_count(RaClient* c, const Args& a, size_t from, long long& count) {
    count = -1;
    for (size_t i = from; i < a.size(); i++) {
        if (eq_nocase(a[i], "count") && i + 1 < a.size() && count < 0) {
            if (!parse_ll(a[++i], count) || count <= 0) {
                add_error(c, "ERR count should be greater than 0");
                return false;
            }
        } else {
            reply_syntax(c);
            return false;
        }
    }
    if (count < 0)
        count = 1;
    return true;
}

// [B]LMPOP options after the keys: LEFT|RIGHT [COUNT n]. false with the error sent.
static bool parse_mpop_tail(RaClient* c, const Args& a, size_t at, bool& left, long long& count) {
    if (at >= a.size() || !parse_side(a[at], left)) {
        reply_syntax(c);
        return false;
    }
    return parse_mpop_count(c, a, at + 1, count);
}

// Pops from the first non-empty list among keys: [key, [items]]; false when all are empty.
static bool mpop_first(RaClient* c, Db* db, const Args& a, const std::vector<size_t>& keys, bool left,
                       long long count) {
    for (size_t k : keys) {
        bool wrong;
        Entry* e = get_list(c, db, a[k], wrong);
        if (wrong)
            return true;
        if (!e)
            continue;
        add_array(c, 2);
        add_bulk(c, a[k]);
        pop_into_reply(c, db, e, left, count);
        return true;
    }
    return false;
}

static void cmd_lmpop(RaClient* c, Db* db, Args& a) {
    std::vector<size_t> keys;
    std::string err;
    keys_mpop(a, keys, err);
    bool left;
    long long count;
    if (!parse_mpop_tail(c, a, 2 + keys.size(), left, count))
        return;
    if (!mpop_first(c, db, a, keys, left, count))
        add_null_array(c);
}

// ---- blocking forms

static void block_client(RaClient* c, Db* db, const Args& a, const std::vector<size_t>& keys, Type t,
                         int64_t deadline) {
    std::lock_guard<std::recursive_mutex> rg(g_bmu);
    c->bdb = db;
    c->btype = t;
    c->bdeadline = deadline;
    c->timeout_signalled = false;
    c->bkeys.clear();
    {
        std::lock_guard<std::mutex> g(db->mu);
        for (size_t k : keys) {
            if (std::find(c->bkeys.begin(), c->bkeys.end(), a[k]) != c->bkeys.end())
                continue;
            c->bkeys.push_back(a[k]);
            db->blocking[a[k]].push_back(c);
            db->nblocking++;
        }
    }
    c->blocked = true;
    g_blocked.insert(c);
}

void unblock_client(RaClient* c, bool remove_from_keys) {
    std::lock_guard<std::recursive_mutex> rg(g_bmu);
    if (!c->blocked)
        return;
    Db* db = c->bdb;
    if (remove_from_keys && db) {
        std::lock_guard<std::mutex> g(db->mu);
        for (auto& k : c->bkeys) {
            auto it = db->blocking.find(k);
            if (it == db->blocking.end())
                continue;
            auto& dq = it->second;
            auto p = std::find(dq.begin(), dq.end(), c);
            if (p != dq.end()) {
                dq.erase(p);
                db->nblocking--;
            }
            if (dq.empty())
                db->blocking.erase(it);
        }
    }
    c->bkeys.clear();
    c->bdb = nullptr;
    c->blocked = false;
    g_blocked.erase(c);
}

bool parse_block_timeout(RaClient* c, const std::string& s, int64_t& deadline) {
    long double t;
    if (!parse_long_double(s, t) || std::isinf(t) || t * 1000 > (long double)(LLONG_MAX / 2)) {
        add_error(c, "ERR timeout is not a float or out of range");
        return false;
    }
    if (t < 0) {
        add_error(c, "ERR timeout is negative");
        return false;
    }
    long long ms = (long long)std::ceil(t * 1000);
    deadline = ms > 0 ? now_ms() + ms : 0;
    return true;
}

void wait_for_keys(RaClient* c, Db* db, const Args& a, const std::vector<size_t>& keys, Type t,
                   int64_t deadline, bool bulk_nil) {
    if (c->serving) {
        c->would_block = true;
        return;
    }
    if (c->in_exec) { // inside EXEC a blocking command does not wait
        if (bulk_nil)
            add_null(c);
        else
            add_null_array(c);
        return;
    }
    block_client(c, db, a, keys, t, deadline);
    if (g_cb.block)
        g_cb.block(c, RA_SIGNAL_BLOCK);
}

static void bpop_generic(RaClient* c, Db* db, Args& a, bool left) {
    int64_t deadline;
    if (!parse_block_timeout(c, a.back(), deadline))
        return;
    std::vector<size_t> keys;
    for (size_t i = 1; i + 1 < a.size(); i++)
        keys.push_back(i);
    for (size_t k : keys) {
        bool wrong;
        Entry* e = get_list(c, db, a[k], wrong);
        if (wrong)
            return;
        if (!e)
            continue;
        add_array(c, 2);
        add_bulk(c, a[k]);
        add_bulk(c, list_pop(e, left));
        list_after_pop(db, e);
        return;
    }
    wait_for_keys(c, db, a, keys, Type::List, deadline, false);
}
static void cmd_blpop(RaClient* c, Db* db, Args& a) {
    bpop_generic(c, db, a, true);
}
static void cmd_brpop(RaClient* c, Db* db, Args& a) {
    bpop_generic(c, db, a, false);
}

static void bmove_generic(RaClient* c, Db* db, Args& a, bool from_left, bool to_left,
                          const std::string& timeout) {
    int64_t deadline;
    if (!parse_block_timeout(c, timeout, deadline))
        return;
    if (!move_item(c, db, a[1], a[2], from_left, to_left))
        wait_for_keys(c, db, a, {1}, Type::List, deadline, true);
}

static void cmd_blmove(RaClient* c, Db* db, Args& a) {
    bool from_left, to_left;
    if (!parse_side(a[3], from_left) || !parse_side(a[4], to_left)) {
        reply_syntax(c);
        return;
    }
    bmove_generic(c, db, a, from_left, to_left, a[5]);
}

static void cmd_brpoplpush(RaClient* c, Db* db, Args& a) {
    bmove_generic(c, db, a, false, true, a[3]);
}

static void cmd_blmpop(RaClient* c, Db* db, Args& a) {
    int64_t deadline;
    if (!parse_block_timeout(c, a[1], deadline))
        return;
    std::vector<size_t> keys;
    std::string err;
    keys_bmpop(a, keys, err);
    bool left;
    long long count;
    if (!parse_mpop_tail(c, a, 3 + keys.size(), left, count))
        return;
    if (!mpop_first(c, db, a, keys, left, count))
        wait_for_keys(c, db, a, keys, Type::List, deadline, false);
}

// Runs a blocked client's command again on db with a stand-in client that gathers its reply; false when it
// still found nothing.
static bool rerun_blocked(RaClient* bc, Db* db, std::string& reply) {
    static thread_local RaClient stand_in;
    stand_in.rbuf.clear();
    stand_in.serving = true;
    stand_in.would_block = false;
    Args a = bc->cargv;
    bc->cmd->proc(&stand_in, db, a);
    stand_in.serving = false;
    if (stand_in.would_block)
        return false;
    reply.swap(stand_in.rbuf);
    return true;
}

static Entry* ready_value(Db* db, const std::string& key, Type t) {
    Entry* e = db->dict.find(key);
    if (e && expire_if_needed(db, e))
        return nullptr;
    return e && e->type == t && coll_size(e) ? e : nullptr;
}

// Serves clients blocked on keys that got data, oldest first, each by running its command again. A client
// whose time-out was already signalled is not served: its owner is about to give it the time-out reply. The
// blocked-client lock is held while one client is served, so its owner cannot free it meanwhile. Keys that
// a served command fills (a move's destination) join the ready keys.
void serve_ready_keys(Db* db) {
    while (true) {
        std::string key;
        {
            std::lock_guard<std::mutex> g(db->mu);
            if (db->ready_keys.empty())
                return;
            key = std::move(db->ready_keys.front());
            db->ready_keys.erase(db->ready_keys.begin());
        }
        std::set<RaClient*> tried;
        while (true) {
            std::lock_guard<std::recursive_mutex> rg(g_bmu);
            RaClient* bc = nullptr;
            {
                std::lock_guard<std::mutex> g(db->mu);
                auto it = db->blocking.find(key);
                if (it == db->blocking.end())
                    break;
                for (RaClient* x : it->second)
                    if ((!x->timeout_signalled || x->owner_timeouts) && !tried.count(x)) {
                        bc = x;
                        break;
                    }
            }
            // A stream read is always run again: it alone knows which entries it waits for, and a group
            // read must also learn when its stream or group went.
            if (!bc || (bc->btype != Type::Stream && !ready_value(db, key, bc->btype)))
                break;
            tried.insert(bc);
            std::string reply;
            if (!rerun_blocked(bc, db, reply))
                continue;
            unblock_client(bc, true);
            append_out(bc, reply);
            if (g_cb.block)
                g_cb.block(bc, RA_SIGNAL_UNBLOCKED); // may free a replaying client: bc is not used after
        }
    }
}

void register_list_commands(std::vector<Cmd>& t) {
    const char* w = "@write @list";
    const char* r = "@read @list";
    const char* b = "@write @list @blocking";
    t.push_back({"lpush", -3, F_WRITE, 1, 1, 1, cmd_lpush, RA_CMD_WRITE, w});
    t.push_back({"rpush", -3, F_WRITE, 1, 1, 1, cmd_rpush, RA_CMD_WRITE, w});
    t.push_back({"lpushx", -3, F_WRITE, 1, 1, 1, cmd_lpushx, RA_CMD_WRITE, w});
    t.push_back({"rpushx", -3, F_WRITE, 1, 1, 1, cmd_rpushx, RA_CMD_WRITE, w});
    t.push_back({"lpop", -2, F_WRITE, 1, 1, 1, cmd_lpop, RA_CMD_WRITE, w});
    t.push_back({"rpop", -2, F_WRITE, 1, 1, 1, cmd_rpop, RA_CMD_WRITE, w});
    t.push_back({"llen", 2, 0, 1, 1, 1, cmd_llen, RA_CMD_WRITE, r});
    t.push_back({"lrange", 4, 0, 1, 1, 1, cmd_lrange, RA_CMD_WRITE, r});
    t.push_back({"lindex", 3, 0, 1, 1, 1, cmd_lindex, RA_CMD_WRITE, r});
    t.push_back({"lset", 4, F_WRITE, 1, 1, 1, cmd_lset, RA_CMD_WRITE, w});
    t.push_back({"lrem", 4, F_WRITE, 1, 1, 1, cmd_lrem, RA_CMD_WRITE, w});
    t.push_back({"ltrim", 4, F_WRITE, 1, 1, 1, cmd_ltrim, RA_CMD_WRITE, w});
    t.push_back({"linsert", 5, F_WRITE, 1, 1, 1, cmd_linsert, RA_CMD_WRITE, w});
    t.push_back({"lpos", -3, 0, 1, 1, 1, cmd_lpos, RA_CMD_WRITE, r});
    t.push_back({"lmove", 5, F_WRITE, 1, 2, 1, cmd_lmove, RA_CMD_WRITE, w});
    t.push_back({"rpoplpush", 3, F_WRITE, 1, 2, 1, cmd_rpoplpush, RA_CMD_WRITE, w});
    t.push_back({"lmpop", -4, F_WRITE, 0, 0, 0, cmd_lmpop, RA_CMD_WRITE, w, keys_mpop});
    t.push_back({"blpop", -3, F_WRITE | F_BLOCKING, 1, -2, 1, cmd_blpop, RA_CMD_WRITE, b});
    t.push_back({"brpop", -3, F_WRITE | F_BLOCKING, 1, -2, 1, cmd_brpop, RA_CMD_WRITE, b});
    t.push_back({"blmove", 6, F_WRITE | F_BLOCKING, 1, 2, 1, cmd_blmove, RA_CMD_WRITE, b});
    t.push_back({"brpoplpush", 4, F_WRITE | F_BLOCKING, 1, 2, 1, cmd_brpoplpush, RA_CMD_WRITE, b});
    t.push_back({"blmpop", -5, F_WRITE | F_BLOCKING, 0, 0, 0, cmd_blmpop, RA_CMD_WRITE, b, keys_bmpop});
}

} // namespace ra

using namespace ra;

int RaClientBlocked(RaClient* c) {
    return c && c->blocked ? 1 : 0;
}
int RaClientIsBlocked(RaClient* c) {
    return RaClientBlocked(c);
}

int RaUnblockTimedOutClient(RaClient* c, int reset, int signal) {
    if (!c)
        return 0;
    {
        std::lock_guard<std::recursive_mutex> rg(g_bmu);
        if (!c->blocked)
            return 0;
        unblock_client(c, true);
    }
    if (reset)
        append_out(c, "*-1\r\n");
    if (signal && g_cb.block)
        g_cb.block(c, reset ? RA_SIGNAL_ENDED : RA_SIGNAL_MOVED);
    return 1;
}

long long ra::blocked_count() {
    std::lock_guard<std::recursive_mutex> rg(g_bmu);
    return (long long)g_blocked.size();
}

void RaSetOwnerTimeouts(RaClient* c, int on) {
    if (c)
        c->owner_timeouts = on != 0;
}

int RaCheckTimedOutClients() {
    std::lock_guard<std::recursive_mutex> rg(g_bmu);
    int64_t now = now_ms();
    std::vector<RaClient*> due;
    for (RaClient* c : g_blocked)
        if (c->bdeadline && c->bdeadline <= now && !c->timeout_signalled &&
            !(c->owner_timeouts && c->replica))
            due.push_back(c);
    for (RaClient* c : due) {
        c->timeout_signalled = true;
        if (g_cb.block)
            g_cb.block(c, RA_SIGNAL_TIMEDOUT);
        else
            RaUnblockTimedOutClient(c, 1, 0);
    }
    return (int)due.size();
}

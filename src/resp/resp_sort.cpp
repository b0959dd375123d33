// Redis-protocol support library: SORT and SORT_RO over lists, sets and sorted sets, numerically or by bytes
// (ALPHA), with LIMIT, ASC/DESC and STORE into a list. BY and GET read other keys by pattern, which a cluster
// cannot do within one slot: BY with a pattern and GET are refused as cluster servers refuse them; BY
// without '*' (nosort) keeps the stored order.
#include "resp/resp_int.h"

#include <algorithm>

namespace ra {

struct SortReq {
    bool desc = false, alpha = false, nosort = false, limit = false;
    long long offset = 0, count = -1;
    size_t store = 0; // argument index of the STORE key, 0 = none
};

// Parses SORT's options; false with the error sent.
static bool parse_sort(RaClient* c, const Args& a, bool readonly, SortReq& q) {
    for (size_t i = 2; i < a.size(); i++) {
        bool more = i + 1 < a.size();
        if (eq_nocase(a[i], "asc")) {
            q.desc = false;
        } else if (eq_nocase(a[i], "desc")) {
            q.desc = true;
        } else if (eq_nocase(a[i], "alpha")) {
            q.alpha = true;
        } else if (eq_nocase(a[i], "limit") && i + 2 < a.size()) {
            if (!parse_ll(a[i + 1], q.offset) || !parse_ll(a[i + 2], q.count)) {
                reply_not_int(c);
                return false;
            }
            q.limit = true;
            i += 2;
        } else if (eq_nocase(a[i], "store") && more && !readonly) {
            q.store = ++i;
        } else if (eq_nocase(a[i], "by") && more) {
            const std::string& p = a[++i];
            if (p.find('*') != std::string::npos && !eq_nocase(p, "nosort")) {
                add_error(c, "ERR BY option of SORT denied in Cluster mode.");
                return false;
            }
            q.nosort = true;
        } else if (eq_nocase(a[i], "get") && more) {
            add_error(c, "ERR GET option of SORT denied in Cluster mode.");
            return false;
        } else {
            reply_syntax(c);
            return false;
        }
    }
    return true;
}

// The elements in the order the value keeps them (a sorted set by score, reversed for DESC when unsorted).
static std::vector<std::string> sort_input(const Entry* e, const SortReq& q) {
    std::vector<std::string> v;
    if (!e)
        return v;
    switch (e->type) {
    case Type::List:
        list_each(e, [&](std::string_view x) { v.emplace_back(x); });
        break;
    case Type::Set:
        set_each(e, [&](std::string_view x) { v.emplace_back(x); });
        break;
    case Type::ZSet:
        zset_each(e, [&](std::string_view x, double) { v.emplace_back(x); });
        break;
    default:
        break;
    }
    if (q.nosort && q.desc && e->type != Type::Set)
        std::reverse(v.begin(), v.end());
    return v;
}

// Sorts by number (all elements must read as numbers) or by bytes; equal numbers order by bytes, so the
// result never depends on the input order. false when an element is not a number.
static bool sort_elements(std::vector<std::string>& v, const SortReq& q) {
    if (q.alpha) {
        std::sort(v.begin(), v.end());
    } else {
        std::vector<std::pair<double, std::string>> keyed;
        keyed.reserve(v.size());
        for (auto& x : v) {
            double d;
            if (!parse_double(x, d))
                return false;
            keyed.emplace_back(d, std::move(x));
        }
        std::sort(keyed.begin(), keyed.end());
        for (size_t i = 0; i < v.size(); i++)
            v[i] = std::move(keyed[i].second);
    }
    if (q.desc)
        std::reverse(v.begin(), v.end());
    return true;
}

static void sort_generic(RaClient* c, Db* db, Args& a, bool readonly) {
    SortReq q;
    if (!parse_sort(c, a, readonly, q))
        return;
    Entry* e = lookup(db, a[1]);
    if (e && e->type != Type::List && e->type != Type::Set && e->type != Type::ZSet) {
        reply_wrongtype(c);
        return;
    }
    // A set stored unsorted would keep this host's member order: sort it, so every copy stores alike.
    if (q.nosort && q.store && e && e->type == Type::Set) {
        q.nosort = false;
        q.alpha = true;
    }
    std::vector<std::string> v = sort_input(e, q);
    if (!q.nosort && !sort_elements(v, q)) {
        add_error(c, "ERR One or more scores can't be converted into double");
        return;
    }
    long long start = q.limit ? std::max(0LL, q.offset) : 0;
    long long n = (long long)v.size();
    long long count = q.limit && q.count >= 0 ? q.count : n;
    if (start > n)
        start = n;
    long long end = std::min(n, start + count);
    if (q.store) {
        Entry* d = lookup(db, a[q.store]);
        if (end <= start) {
            if (d)
                delete_entry(db, d);
            add_int(c, 0);
            return;
        }
        bool existed = d != nullptr;
        if (d) {
            // The stored result replaces the key whole: its old time to live goes with its old value.
            entry_free_value(d);
            set_expire(db, d, 0);
            d->type = Type::List;
        } else {
            d = entry_alloc(a[q.store], Type::List, sizeof(void*));
            link_entry(db, d);
        }
        auto* l = new ListT;
        for (long long i = start; i < end; i++)
            l->push_back(std::move(v[(size_t)i]));
        d->set_ptr(l);
        d->enc = Enc::General;
        if (existed)
            key_changed(db, d);
        else
            key_added(db, d);
        signal_ready(db, a[q.store]);
        add_int(c, end - start);
        return;
    }
    add_array(c, std::max(0LL, end - start));
    for (long long i = start; i < end; i++)
        add_bulk(c, v[(size_t)i]);
}

static void cmd_sort(RaClient* c, Db* db, Args& a) {
    sort_generic(c, db, a, false);
}
static void cmd_sort_ro(RaClient* c, Db* db, Args& a) {
    sort_generic(c, db, a, true);
}

void register_sort_commands(std::vector<Cmd>& t) {
    const char* acl = "@write @set @sortedset @list @slow @dangerous";
    t.push_back({"sort", -2, F_WRITE, 0, 0, 0, cmd_sort, RA_CMD_WRITE, acl, keys_sort});
    t.push_back({"sort_ro", -2, 0, 1, 1, 1, cmd_sort_ro, RA_CMD_WRITE, "@read @set @sortedset @list @slow"});
}

} // namespace ra

// Redis-protocol support library: sorted-set commands over packed and general values: ZADD with its flags,
// ZINCRBY, ZREM, ZCARD, ZSCORE, ZMSCORE, ZRANK, ZREVRANK, ZCOUNT, ZLEXCOUNT, the ZRANGE family (by rank,
// score or lex, forward or reversed, ZRANGESTORE and the older named forms), ZREMRANGEBY*, ZPOPMIN, ZPOPMAX,
// ZMPOP and the blocking pops, ZRANDMEMBER, ZUNION, ZINTER, ZDIFF with their STORE forms, ZINTERCARD and
// ZSCAN.
//
// Ranges are found by rank: a general set's score tree keeps subtree sizes, so the first rank past a bound is
// one descent and a range of M costs O(log N + M), lex ranges included.
#include "resp/resp_int.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace ra {

static Entry* get_zset(RaClient* c, Db* db, std::string_view key, bool& wrong) {
    return lookup_type(c, db, key, Type::ZSet, wrong);
}

struct ZItem {
    std::string_view m;
    double s;
};

// ---- sorted-set values in either form

static size_t zsize(const Entry* e) {
    return coll_size(e);
}

// Offset of member m's item in a packed set, or npos; its score in s.
static size_t pack_find_member(const Pack* p, std::string_view m, double& s) {
    std::string_view k;
    for (const char* q = p->data(); q < p->end();) {
        const char* at = q;
        double d;
        q = elem_read(q, k);
        q = score_read(q, d);
        if (k == m) {
            s = d;
            return (size_t)(at - p->data());
        }
    }
    return std::string_view::npos;
}

bool zscore(const Entry* e, std::string_view m, double& s) {
    if (e->packed())
        return pack_find_member(e->pack(), m, s) != std::string_view::npos;
    auto& d = e->ptr<ZSetT>()->dict;
    auto it = d.find(MemberView(m));
    if (it == d.end())
        return false;
    s = it->second;
    return true;
}

static bool zdel(Entry* e, std::string_view m) {
    if (!e->packed()) {
        auto& z = e->zset();
        auto it = z.dict.find(MemberView(m));
        if (it == z.dict.end())
            return false;
        z.tree.erase(ZKey{it->second, it->first.m});
        z.dict.erase(it);
        return true;
    }
    Pack* p = e->pack();
    double s;
    size_t off = pack_find_member(p, m, s);
    if (off == std::string_view::npos)
        return false;
    double d;
    const char* q = score_read(elem_skip(p->data() + off), d);
    e->set_ptr(pack_splice(p, off, (size_t)(q - (p->data() + off)), {}, -1));
    return true;
}

// Sets m's score (the member may be new); keeps the packed form ordered by (score, member).
void zput(Entry* e, std::string_view m, double score) {
    if (e->packed()) {
        double old;
        bool had = pack_find_member(e->pack(), m, old) != std::string_view::npos;
        if (had && old == score)
            return;
        if (!had && (e->pack()->count >= kPackMaxItems || !fits_packed(m)))
            coll_to_general(e);
    }
    if (!e->packed()) {
        auto& z = e->zset();
        auto it = z.dict.find(MemberView(m));
        if (it != z.dict.end()) {
            if (it->second == score)
                return;
            z.tree.erase(ZKey{it->second, it->first.m});
            it->second = score;
            z.tree.insert(ZKey{score, std::string(m)});
            return;
        }
        z.dict.emplace(member_key(m), score);
        z.tree.insert(ZKey{score, std::string(m)});
        return;
    }
    zdel(e, m);
    Pack* p = e->pack();
    std::string_view k;
    double s;
    const char* q = p->data();
    while (q < p->end()) {
        const char* next = score_read(elem_read(q, k), s);
        if (s > score || (s == score && k > m))
            break;
        q = next;
    }
    std::string b;
    elem_append(b, m);
    score_append(b, score);
    e->set_ptr(pack_splice(p, (size_t)(q - p->data()), 0, b, 1));
}

// Read access by rank to either form.
class ZView {
public:
    explicit ZView(const Entry* e) : e_(e) {
        if (e->packed())
            zset_each(e, [&](std::string_view m, double s) { items_.push_back({m, s}); });
        else
            t_ = &e->ptr<ZSetT>()->tree;
    }
    size_t size() const { return t_ ? t_->size() : items_.size(); }
    ZItem at(size_t r) const {
        if (!t_)
            return items_[r];
        auto it = t_->find_by_order(r);
        return {it->member, it->score};
    }
    // Smallest rank whose item satisfies pred (pred false then true along the ranks), size() when none. In
    // the tree: one descent from the root, then that node's rank.
    template <class P> size_t first(P&& pred) const {
        if (t_) {
            auto best = t_->end();
            for (auto nd = t_->node_begin(); nd != t_->node_end();) {
                const ZKey& k = **nd;
                if (pred(ZItem{k.member, k.score})) {
                    best = *nd;
                    nd = nd.get_l_child();
                } else {
                    nd = nd.get_r_child();
                }
            }
            return best == t_->end() ? size() : t_->order_of_key(*best);
        }
        size_t lo = 0, hi = size();
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            if (pred(at(mid)))
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    }
    // Items of ranks from..to (inclusive) in order, or from to down to from.
    template <class F> void walk(size_t from, size_t to, bool rev, F&& fn) const {
        if (from > to || to >= size())
            return;
        if (!t_) {
            if (!rev)
                for (size_t r = from; r <= to; r++)
                    fn(items_[r]);
            else
                for (size_t r = to + 1; r-- > from;)
                    fn(items_[r]);
            return;
        }
        auto it = t_->find_by_order(rev ? to : from);
        for (size_t n = to - from + 1; n > 0; n--) {
            fn(ZItem{it->member, it->score});
            if (n > 1) {
                if (rev)
                    --it;
                else
                    ++it;
            }
        }
    }
    size_t rank_of(std::string_view m, double s) const {
        if (t_)
            return t_->order_of_key(ZKey{s, std::string(m)});
        for (size_t r = 0; r < items_.size(); r++)
            if (items_[r].m == m)
                return r;
        return items_.size();
    }

private:
    const Entry* e_;
    const ZTree* t_ = nullptr;
    std::vector<ZItem> items_;
};

// ---- bounds

struct ScoreBound {
    double v;
    bool excl;
};
static bool parse_score_bound(std::string_view s, ScoreBound& b) {
    b.excl = false;
    if (!s.empty() && s[0] == '(') {
        b.excl = true;
        s.remove_prefix(1);
    }
    return parse_double(s, b.v);
}

struct LexBound {
    std::string v;
    int kind; // 0 inclusive, 1 exclusive, 2 minus infinity, 3 plus infinity
};
static bool parse_lex_bound(std::string_view s, LexBound& b) {
    if (s == "-") {
        b.kind = 2;
        return true;
    }
    if (s == "+") {
        b.kind = 3;
        return true;
    }
    if (s.empty() || (s[0] != '[' && s[0] != '('))
        return false;
    b.kind = s[0] == '[' ? 0 : 1;
    b.v.assign(s.substr(1));
    return true;
}
static bool lex_gte_min(std::string_view m, const LexBound& b) {
    if (b.kind == 2)
        return true;
    if (b.kind == 3)
        return false;
    return b.kind == 0 ? m >= b.v : m > b.v;
}
static bool lex_lte_max(std::string_view m, const LexBound& b) {
    if (b.kind == 3)
        return true;
    if (b.kind == 2)
        return false;
    return b.kind == 0 ? m <= b.v : m < b.v;
}

// The rank range [r0, r1) of the items within score bounds.
static void score_ranks(const ZView& v, const ScoreBound& lo, const ScoreBound& hi, size_t& r0, size_t& r1) {
    r0 = v.first([&](ZItem x) { return lo.excl ? x.s > lo.v : x.s >= lo.v; });
    r1 = v.first([&](ZItem x) { return hi.excl ? x.s >= hi.v : x.s > hi.v; });
    if (r1 < r0 || lo.v > hi.v || (lo.v == hi.v && (lo.excl || hi.excl)))
        r1 = r0;
}

// The same for lex bounds, which order members of equal scores: nothing when the set's first member is past
// max or its last before min.
static void lex_ranks(const ZView& v, const LexBound& lo, const LexBound& hi, size_t& r0, size_t& r1) {
    r0 = r1 = 0;
    size_t n = v.size();
    if (n == 0 || !lex_lte_max(v.at(0).m, hi) || !lex_gte_min(v.at(n - 1).m, lo))
        return;
    r0 = v.first([&](ZItem x) { return lex_gte_min(x.m, lo); });
    r1 = v.first([&](ZItem x) { return !lex_lte_max(x.m, hi); });
    if (r1 < r0)
        r1 = r0;
}

void zset_scores_between(const Entry* e, double lo, double hi,
                         const std::function<bool(std::string_view, double)>& fn) {
    ZView v(e);
    size_t r = v.first([&](ZItem x) { return x.s >= lo; });
    for (; r < v.size(); r++) {
        ZItem x = v.at(r);
        if (x.s >= hi || !fn(x.m, x.s))
            return;
    }
}

// ---- ZADD, ZINCRBY, ZREM

static void zadd_flags_reply(RaClient* c, bool incr, bool aborted, double result, long long n) {
    if (incr) {
        if (aborted)
            add_null(c);
        else
            add_double(c, result);
    } else {
        add_int(c, n);
    }
}

struct ZaddFlags {
    bool nx = false, xx = false, gt = false, lt = false, ch = false, incr = false;
};

// Parses ZADD's flags and score/member pairs (from position 2); false with the error sent.
static bool parse_zadd(RaClient* c, const Args& a, ZaddFlags& f, size_t& first, std::vector<double>& scores) {
    size_t i = 2;
    for (; i < a.size(); i++) {
        const std::string& s = a[i];
        if (eq_nocase(s, "nx"))
            f.nx = true;
        else if (eq_nocase(s, "xx"))
            f.xx = true;
        else if (eq_nocase(s, "gt"))
            f.gt = true;
        else if (eq_nocase(s, "lt"))
            f.lt = true;
        else if (eq_nocase(s, "ch"))
            f.ch = true;
        else if (eq_nocase(s, "incr"))
            f.incr = true;
        else
            break;
    }
    size_t pairs = a.size() - i;
    if (pairs == 0 || pairs % 2) {
        reply_syntax(c);
        return false;
    }
    if (f.nx && f.xx) {
        add_error(c, "ERR XX and NX options at the same time are not compatible");
        return false;
    }
    if ((f.gt && f.nx) || (f.lt && f.nx) || (f.gt && f.lt)) {
        add_error(c, "ERR GT, LT, and/or NX options at the same time are not compatible");
        return false;
    }
    if (f.incr && pairs > 2) {
        add_error(c, "ERR INCR option supports a single increment-element pair");
        return false;
    }
    for (size_t j = i; j < a.size(); j += 2) {
        double d;
        if (!parse_double(a[j], d)) {
            add_error(c, "ERR value is not a valid float");
            return false;
        }
        scores.push_back(d);
    }
    first = i;
    return true;
}

void zset_done(Db* db, Entry* e, bool created, bool changed) {
    if (zsize(e) == 0) {
        if (created) // never announced: goes without a notice
            discard_new_key(db, e);
        else
            delete_entry(db, e);
        return;
    }
    if (created)
        key_added(db, e);
    else if (changed)
        key_changed(db, e);
    if (created || changed)
        signal_ready(db, e->key_view());
}

static void cmd_zadd(RaClient* c, Db* db, Args& a) {
    ZaddFlags f;
    size_t first;
    std::vector<double> scores;
    if (!parse_zadd(c, a, f, first, scores))
        return;
    bool wrong;
    Entry* e = get_zset(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e && f.xx) {
        zadd_flags_reply(c, f.incr, true, 0, 0);
        return;
    }
    bool created = !e;
    if (!e)
        e = create_key(db, a[1], Type::ZSet);
    long long added = 0, changed = 0;
    double result = 0;
    bool aborted = false;
    for (size_t j = first, k = 0; j < a.size(); j += 2, k++) {
        const std::string& m = a[j + 1];
        double score = scores[k], cur;
        if (zscore(e, m, cur)) {
            if (f.nx) {
                aborted = true;
                continue;
            }
            if (f.incr) {
                score += cur;
                if (std::isnan(score)) {
                    add_error(c, "ERR resulting score is not a number (NaN)");
                    zset_done(db, e, created, added || changed);
                    return;
                }
            }
            if ((f.gt && score <= cur) || (f.lt && score >= cur)) {
                aborted = true;
                continue;
            }
            result = score;
            if (score != cur) {
                zput(e, m, score);
                changed++;
            }
        } else {
            if (f.xx) {
                aborted = true;
                continue;
            }
            result = score;
            zput(e, m, score);
            added++;
        }
    }
    zset_done(db, e, created, added || changed);
    zadd_flags_reply(c, f.incr, aborted, result, f.ch ? added + changed : added);
}

static void cmd_zincrby(RaClient* c, Db* db, Args& a) {
    double by;
    if (!parse_double(a[2], by)) {
        add_error(c, "ERR value is not a valid float");
        return;
    }
    bool wrong;
    Entry* e = get_zset(c, db, a[1], wrong);
    if (wrong)
        return;
    bool created = !e;
    if (!e)
        e = create_key(db, a[1], Type::ZSet);
    double cur;
    double score = zscore(e, a[3], cur) ? cur + by : by; // a new member takes the increment as it is (-0 too)
    if (std::isnan(score)) {
        add_error(c, "ERR resulting score is not a number (NaN)");
        zset_done(db, e, created, false);
        return;
    }
    zput(e, a[3], score);
    zset_done(db, e, created, true);
    add_double(c, score);
}

static void cmd_zrem(RaClient* c, Db* db, Args& a) {
    remove_members(c, db, a, Type::ZSet, zdel, [](Db* d, Entry* e) { zset_done(d, e, false, true); });
}

// ---- reads of single members

static void cmd_zcard(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_zset(c, db, a[1], wrong);
    if (wrong)
        return;
    add_int(c, e ? (long long)zsize(e) : 0);
}

static void cmd_zscore(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_zset(c, db, a[1], wrong);
    if (wrong)
        return;
    double s;
    if (e && zscore(e, a[2], s))
        add_double(c, s);
    else
        add_null(c);
}

static void cmd_zmscore(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_zset(c, db, a[1], wrong);
    if (wrong)
        return;
    add_array(c, (long long)a.size() - 2);
    for (size_t i = 2; i < a.size(); i++) {
        double s;
        if (e && zscore(e, a[i], s))
            add_double(c, s);
        else
            add_null(c);
    }
}

static void rank_generic(RaClient* c, Db* db, Args& a, bool rev) {
    bool wrong;
    Entry* e = get_zset(c, db, a[1], wrong);
    if (wrong)
        return;
    double s;
    if (!e || !zscore(e, a[2], s)) {
        add_null(c);
        return;
    }
    ZView v(e);
    size_t r = v.rank_of(a[2], s);
    add_int(c, (long long)(rev ? v.size() - 1 - r : r));
}
static void cmd_zrank(RaClient* c, Db* db, Args& a) {
    rank_generic(c, db, a, false);
}
static void cmd_zrevrank(RaClient* c, Db* db, Args& a) {
    rank_generic(c, db, a, true);
}

// ZCOUNT and ZLEXCOUNT: how many members lie between two bounds of one kind (bad_bound when either argument
// is not one).
template <class Bound>
static void count_between(RaClient* c, Db* db, const Args& a, bool (*parse)(std::string_view, Bound&),
                          void (*ranks)(const ZView&, const Bound&, const Bound&, size_t&, size_t&),
                          const char* bad_bound) {
    Bound lo, hi;
    if (!parse(a[2], lo) || !parse(a[3], hi)) {
        add_error(c, bad_bound);
        return;
    }
    bool wrong;
    Entry* e = get_zset(c, db, a[1], wrong);
    if (wrong)
        return;
    size_t r0 = 0, r1 = 0;
    if (e)
        ranks(ZView(e), lo, hi, r0, r1);
    add_int(c, (long long)(r1 - r0));
}
static void cmd_zcount(RaClient* c, Db* db, Args& a) {
    count_between(c, db, a, parse_score_bound, score_ranks, "ERR min or max is not a float");
}
static void cmd_zlexcount(RaClient* c, Db* db, Args& a) {
    count_between(c, db, a, parse_lex_bound, lex_ranks, "ERR min or max not valid string range item");
}

// ---- ranges

enum class By { Rank, Score, Lex };

struct RangeReq {
    By by = By::Rank;
    bool rev = false, withscores = false, limit = false;
    long long offset = 0, count = -1;
    std::string min, max; // as given (rank, score or lex bounds; for REV forms already in min/max order)
};

// Parses the options after key min max from position `from`; `named` fixes BY and REV for the older named
// forms (which take only WITHSCORES and LIMIT). false with the error sent.
static bool parse_range_opts(RaClient* c, const Args& a, size_t from, bool store, RangeReq& q) {
    for (size_t i = from; i < a.size(); i++) {
        if (eq_nocase(a[i], "byscore") && q.by == By::Rank)
            q.by = By::Score;
        else if (eq_nocase(a[i], "bylex") && q.by == By::Rank)
            q.by = By::Lex;
        else if (eq_nocase(a[i], "rev"))
            q.rev = true;
        else if (eq_nocase(a[i], "withscores") && !store)
            q.withscores = true;
        else if (eq_nocase(a[i], "limit") && i + 2 < a.size()) {
            if (!parse_ll(a[i + 1], q.offset) || !parse_ll(a[i + 2], q.count)) {
                reply_not_int(c);
                return false;
            }
            q.limit = true;
            i += 2;
        } else {
            reply_syntax(c);
            return false;
        }
    }
    if (q.limit && q.by == By::Rank) {
        add_error(c, "ERR syntax error, LIMIT is only supported in combination with either BYSCORE or BYLEX");
        return false;
    }
    if (q.withscores && q.by == By::Lex) {
        add_error(c, "ERR syntax error, WITHSCORES not supported in combination with BYLEX");
        return false;
    }
    return true;
}

// The items of ranks [r0, r1) after LIMIT's offset and count, reversed for REV.
static void select_ranks(const ZView& v, const RangeReq& q, size_t r0, size_t r1, std::vector<ZItem>& out) {
    if (q.offset < 0 || r1 <= r0 || (unsigned long long)q.offset >= r1 - r0)
        return;
    size_t take = r1 - r0 - (size_t)q.offset;
    if (q.count >= 0 && (unsigned long long)q.count < take)
        take = (size_t)q.count;
    if (take == 0)
        return;
    auto push = [&](ZItem x) { out.push_back(x); };
    if (!q.rev)
        v.walk(r0 + (size_t)q.offset, r0 + (size_t)q.offset + take - 1, false, push);
    else
        v.walk(r1 - (size_t)q.offset - take, r1 - 1 - (size_t)q.offset, true, push);
}

// Selects the items of a range request; false with the error sent (bad bounds).
static bool select_range(RaClient* c, const Entry* e, RangeReq& q, std::vector<ZItem>& out) {
    // REV forms of BYSCORE/BYLEX take max before min.
    const std::string& minarg = q.rev && q.by != By::Rank ? q.max : q.min;
    const std::string& maxarg = q.rev && q.by != By::Rank ? q.min : q.max;
    size_t r0 = 0, r1 = 0;
    if (q.by == By::Rank) {
        long long start, end;
        if (!parse_ll(q.min, start) || !parse_ll(q.max, end)) {
            reply_not_int(c);
            return false;
        }
        if (!e)
            return true;
        ZView v(e);
        long long n = (long long)v.size();
        if (start < 0)
            start += n;
        if (end < 0)
            end += n;
        if (start < 0)
            start = 0;
        if (start > end || start >= n)
            return true;
        if (end >= n)
            end = n - 1;
        // Ranks count from the end when reversed.
        size_t a0 = q.rev ? (size_t)(n - 1 - end) : (size_t)start,
               a1 = q.rev ? (size_t)(n - 1 - start) : (size_t)end;
        v.walk(a0, a1, q.rev, [&](ZItem x) { out.push_back(x); });
        return true;
    }
    if (q.by == By::Score) {
        ScoreBound lo, hi;
        if (!parse_score_bound(minarg, lo) || !parse_score_bound(maxarg, hi)) {
            add_error(c, "ERR min or max is not a float");
            return false;
        }
        if (!e)
            return true;
        ZView v(e);
        score_ranks(v, lo, hi, r0, r1);
        select_ranks(v, q, r0, r1, out);
        return true;
    }
    LexBound lo, hi;
    if (!parse_lex_bound(minarg, lo) || !parse_lex_bound(maxarg, hi)) {
        add_error(c, "ERR min or max not valid string range item");
        return false;
    }
    if (!e)
        return true;
    ZView v(e);
    lex_ranks(v, lo, hi, r0, r1);
    select_ranks(v, q, r0, r1, out);
    return true;
}

static void reply_items(RaClient* c, const std::vector<ZItem>& items, bool withscores) {
    add_array(c, (long long)items.size() * (withscores ? 2 : 1));
    for (auto& x : items) {
        add_bulk(c, x.m);
        if (withscores)
            add_double(c, x.s);
    }
}

// Checks a range request's bounds before anything else; false with the error sent.
static bool check_bounds(RaClient* c, RangeReq& q) {
    std::vector<ZItem> none;
    return select_range(c, nullptr, q, none);
}

// Reads a range and answers it; the bounds are checked before the key's type.
static void range_reply(RaClient* c, Db* db, const std::string& key, RangeReq& q) {
    if (!check_bounds(c, q))
        return;
    bool wrong;
    Entry* e = get_zset(c, db, key, wrong);
    if (wrong)
        return;
    std::vector<ZItem> items;
    if (select_range(c, e, q, items))
        reply_items(c, items, q.withscores);
}

// ZRANGE key min max [BYSCORE|BYLEX] [REV] [LIMIT offset count] [WITHSCORES]
static void cmd_zrange(RaClient* c, Db* db, Args& a) {
    RangeReq q;
    q.min = a[2];
    q.max = a[3];
    if (parse_range_opts(c, a, 4, false, q))
        range_reply(c, db, a[1], q);
}

// The older named forms: fixed BY and direction, WITHSCORES (not for lex) and LIMIT (not for ranks).
static void named_range(RaClient* c, Db* db, Args& a, By by, bool rev) {
    RangeReq q;
    q.by = by;
    q.rev = rev;
    q.min = a[2];
    q.max = a[3];
    for (size_t i = 4; i < a.size(); i++) {
        if (eq_nocase(a[i], "withscores")) {
            q.withscores = true;
        } else if (eq_nocase(a[i], "limit") && by != By::Rank && i + 2 < a.size()) {
            if (!parse_ll(a[i + 1], q.offset) || !parse_ll(a[i + 2], q.count)) {
                reply_not_int(c);
                return;
            }
            i += 2;
        } else {
            reply_syntax(c);
            return;
        }
    }
    if (q.withscores && by == By::Lex) {
        add_error(c, "ERR syntax error, WITHSCORES not supported in combination with BYLEX");
        return;
    }
    range_reply(c, db, a[1], q);
}
static void cmd_zrevrange(RaClient* c, Db* db, Args& a) {
    named_range(c, db, a, By::Rank, true);
}
static void cmd_zrangebyscore(RaClient* c, Db* db, Args& a) {
    named_range(c, db, a, By::Score, false);
}
static void cmd_zrevrangebyscore(RaClient* c, Db* db, Args& a) {
    named_range(c, db, a, By::Score, true);
}
static void cmd_zrangebylex(RaClient* c, Db* db, Args& a) {
    named_range(c, db, a, By::Lex, false);
}
static void cmd_zrevrangebylex(RaClient* c, Db* db, Args& a) {
    named_range(c, db, a, By::Lex, true);
}

// Replaces dst (of any type) with the given items; an empty result deletes it. Returns the count.
long long store_zset(Db* db, const std::string& dst,
                     const std::vector<std::pair<std::string, double>>& items) {
    Entry* d = lookup(db, dst);
    if (items.empty()) {
        if (d)
            delete_entry(db, d);
        return 0;
    }
    bool existed;
    d = reset_key_for_store(db, dst, Type::ZSet, &existed);
    for (auto& x : items)
        zput(d, x.first, x.second);
    key_stored(db, d, existed);
    signal_ready(db, dst);
    return (long long)items.size();
}

static std::vector<std::pair<std::string, double>> copy_items(const std::vector<ZItem>& items) {
    std::vector<std::pair<std::string, double>> out;
    out.reserve(items.size());
    for (auto& x : items)
        out.emplace_back(std::string(x.m), x.s);
    return out;
}

// ZRANGESTORE dst src min max [BYSCORE|BYLEX] [REV] [LIMIT offset count]
static void cmd_zrangestore(RaClient* c, Db* db, Args& a) {
    RangeReq q;
    q.min = a[3];
    q.max = a[4];
    if (!parse_range_opts(c, a, 5, true, q) || !check_bounds(c, q))
        return;
    bool wrong;
    Entry* e = get_zset(c, db, a[2], wrong);
    if (wrong)
        return;
    std::vector<ZItem> items;
    if (!select_range(c, e, q, items))
        return;
    add_int(c, store_zset(db, a[1], copy_items(items)));
}

// ZREMRANGEBYRANK/BYSCORE/BYLEX key min max.
static void remrange(RaClient* c, Db* db, Args& a, By by) {
    RangeReq q;
    q.by = by;
    q.min = a[2];
    q.max = a[3];
    if (!check_bounds(c, q))
        return;
    bool wrong;
    Entry* e = get_zset(c, db, a[1], wrong);
    if (wrong)
        return;
    std::vector<ZItem> items;
    if (!e) {
        add_int(c, 0);
        return;
    }
    select_range(c, e, q, items);
    auto doomed = copy_items(items);
    for (auto& x : doomed)
        zdel(e, x.first);
    if (!doomed.empty())
        zset_done(db, e, false, true);
    add_int(c, (long long)doomed.size());
}
static void cmd_zremrangebyrank(RaClient* c, Db* db, Args& a) {
    remrange(c, db, a, By::Rank);
}
static void cmd_zremrangebyscore(RaClient* c, Db* db, Args& a) {
    remrange(c, db, a, By::Score);
}
static void cmd_zremrangebylex(RaClient* c, Db* db, Args& a) {
    remrange(c, db, a, By::Lex);
}

// ---- pops

// Pops up to n items from the low (min) or high end.
static std::vector<std::pair<std::string, double>> zpop(Entry* e, bool min, long long n) {
    std::vector<ZItem> items;
    ZView v(e);
    size_t k = (size_t)std::min<long long>(n, (long long)v.size());
    if (k)
        v.walk(min ? 0 : v.size() - k, min ? k - 1 : v.size() - 1, !min,
               [&](ZItem x) { items.push_back(x); });
    auto out = copy_items(items);
    for (auto& x : out)
        zdel(e, x.first);
    return out;
}

static void zpop_generic(RaClient* c, Db* db, Args& a, bool min) {
    if (a.size() > 3) {
        reply_syntax(c);
        return;
    }
    long long count = 1;
    if (a.size() == 3 && !parse_pop_count(c, a[2], count))
        return;
    bool wrong;
    Entry* e = get_zset(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_array(c, 0);
        return;
    }
    auto out = zpop(e, min, count);
    add_array(c, (long long)out.size() * 2);
    for (auto& x : out) {
        add_bulk(c, x.first);
        add_double(c, x.second);
    }
    if (!out.empty())
        zset_done(db, e, false, true);
}
static void cmd_zpopmin(RaClient* c, Db* db, Args& a) {
    zpop_generic(c, db, a, true);
}
static void cmd_zpopmax(RaClient* c, Db* db, Args& a) {
    zpop_generic(c, db, a, false);
}

// [B]ZMPOP options after the keys: MIN|MAX [COUNT n]. false with the error sent.
static bool parse_zmpop_tail(RaClient* c, const Args& a, size_t at, bool& min, long long& count) {
    if (at >= a.size() || (!eq_nocase(a[at], "min") && !eq_nocase(a[at], "max"))) {
        reply_syntax(c);
        return false;
    }
    min = eq_nocase(a[at], "min");
    return parse_mpop_count(c, a, at + 1, count);
}

// Pops from the first non-empty sorted set among keys: [key, [[member, score]...]]; false when all are empty.
static bool zmpop_first(RaClient* c, Db* db, const Args& a, const std::vector<size_t>& keys, bool min,
                        long long count) {
    for (size_t k : keys) {
        bool wrong;
        Entry* e = get_zset(c, db, a[k], wrong);
        if (wrong)
            return true;
        if (!e)
            continue;
        auto out = zpop(e, min, count);
        add_array(c, 2);
        add_bulk(c, a[k]);
        add_array(c, (long long)out.size());
        for (auto& x : out) {
            add_array(c, 2);
            add_bulk(c, x.first);
            add_double(c, x.second);
        }
        zset_done(db, e, false, true);
        return true;
    }
    return false;
}

static void cmd_zmpop(RaClient* c, Db* db, Args& a) {
    std::vector<size_t> keys;
    std::string err;
    keys_mpop(a, keys, err);
    bool min;
    long long count;
    if (!parse_zmpop_tail(c, a, 2 + keys.size(), min, count))
        return;
    if (!zmpop_first(c, db, a, keys, min, count))
        add_null_array(c);
}

static void cmd_bzmpop(RaClient* c, Db* db, Args& a) {
    int64_t deadline;
    if (!parse_block_timeout(c, a[1], deadline))
        return;
    std::vector<size_t> keys;
    std::string err;
    keys_bmpop(a, keys, err);
    bool min;
    long long count;
    if (!parse_zmpop_tail(c, a, 3 + keys.size(), min, count))
        return;
    if (!zmpop_first(c, db, a, keys, min, count))
        wait_for_keys(c, db, a, keys, Type::ZSet, deadline, false);
}

// BZPOPMIN/BZPOPMAX key... timeout: [key, member, score] from the first non-empty set.
static void bzpop_generic(RaClient* c, Db* db, Args& a, bool min) {
    int64_t deadline;
    if (!parse_block_timeout(c, a.back(), deadline))
        return;
    std::vector<size_t> keys;
    for (size_t i = 1; i + 1 < a.size(); i++)
        keys.push_back(i);
    for (size_t k : keys) {
        bool wrong;
        Entry* e = get_zset(c, db, a[k], wrong);
        if (wrong)
            return;
        if (!e)
            continue;
        auto out = zpop(e, min, 1);
        add_array(c, 3);
        add_bulk(c, a[k]);
        add_bulk(c, out[0].first);
        add_double(c, out[0].second);
        zset_done(db, e, false, true);
        return;
    }
    wait_for_keys(c, db, a, keys, Type::ZSet, deadline, false);
}
static void cmd_bzpopmin(RaClient* c, Db* db, Args& a) {
    bzpop_generic(c, db, a, true);
}
static void cmd_bzpopmax(RaClient* c, Db* db, Args& a) {
    bzpop_generic(c, db, a, false);
}

// ZRANDMEMBER key [count [WITHSCORES]].
static void cmd_zrandmember(RaClient* c, Db* db, Args& a) {
    if (a.size() > 4 || (a.size() == 4 && !eq_nocase(a[3], "withscores"))) {
        reply_syntax(c);
        return;
    }
    bool withscores = a.size() == 4;
    long long n = 0;
    if (a.size() >= 3 && !parse_rand_count(c, a[2], n))
        return;
    bool wrong;
    Entry* e = get_zset(c, db, a[1], wrong);
    if (wrong)
        return;
    std::vector<ZItem> items;
    if (e)
        zset_each(e, [&](std::string_view m, double s) { items.push_back({m, s}); });
    if (a.size() == 2) {
        if (items.empty())
            add_null(c);
        else
            add_bulk(c, items[rand_positions(-1, items.size())[0]].m);
        return;
    }
    auto pos = rand_positions(n, items.size());
    add_array(c, (long long)pos.size() * (withscores ? 2 : 1));
    for (size_t p : pos) {
        add_bulk(c, items[p].m);
        if (withscores)
            add_double(c, items[p].s);
    }
}

// ---- union, intersection, difference

enum class ZOp { Union, Inter, Diff };
enum class Agg { Sum, Min, Max };

struct Combine {
    ZOp op;
    std::vector<size_t> keys;
    std::vector<double> weights;
    Agg agg = Agg::Sum;
    bool withscores = false;
};

// Options after the keys: WEIGHTS w... (not for ZDIFF), AGGREGATE SUM|MIN|MAX (not for ZDIFF), WITHSCORES
// (not for the STORE forms). false with the error sent.
static bool parse_combine(RaClient* c, const Args& a, size_t from, bool store, Combine& q) {
    q.weights.assign(q.keys.size(), 1.0);
    for (size_t i = from; i < a.size(); i++) {
        if (eq_nocase(a[i], "weights") && q.op != ZOp::Diff && i + q.keys.size() < a.size()) {
            for (size_t k = 0; k < q.keys.size(); k++)
                if (!parse_double(a[++i], q.weights[k])) {
                    add_error(c, "ERR weight value is not a float");
                    return false;
                }
        } else if (eq_nocase(a[i], "aggregate") && q.op != ZOp::Diff && i + 1 < a.size()) {
            const std::string& v = a[++i];
            if (eq_nocase(v, "sum"))
                q.agg = Agg::Sum;
            else if (eq_nocase(v, "min"))
                q.agg = Agg::Min;
            else if (eq_nocase(v, "max"))
                q.agg = Agg::Max;
            else {
                reply_syntax(c);
                return false;
            }
        } else if (eq_nocase(a[i], "withscores") && !store) {
            q.withscores = true;
        } else {
            reply_syntax(c);
            return false;
        }
    }
    return true;
}

// An input of the combining commands: a sorted set, or a set whose members score 1.
struct ZInput {
    const Entry* e = nullptr;
    size_t size() const { return e ? coll_size(e) : 0; }
    bool score(std::string_view m, double& s) const {
        if (!e)
            return false;
        if (e->type == Type::Set) {
            s = 1;
            return set_has(e, m);
        }
        return zscore(e, m, s);
    }
    template <class F> void each(F&& fn) const {
        if (!e)
            return;
        if (e->type == Type::Set)
            set_each(e, [&](std::string_view m) { fn(m, 1.0); });
        else
            zset_each(e, fn);
    }
};

static double weighted(double s, double w) {
    double r = s * w;
    return std::isnan(r) ? 0 : r; // inf * 0
}

static double aggregate(Agg agg, double acc, double s) {
    if (agg == Agg::Min)
        return std::min(acc, s);
    if (agg == Agg::Max)
        return std::max(acc, s);
    double r = acc + s;
    return std::isnan(r) ? 0 : r; // inf + -inf
}

// Reads the inputs (sorted sets or sets; missing keys are empty): false with WRONGTYPE sent.
static bool read_inputs(RaClient* c, Db* db, const Args& a, const Combine& q, std::vector<ZInput>& in) {
    for (size_t k : q.keys) {
        Entry* e = lookup(db, a[k]);
        if (e && e->type != Type::ZSet && e->type != Type::Set) {
            reply_wrongtype(c);
            return false;
        }
        in.push_back(ZInput{e});
    }
    return true;
}

static std::vector<std::pair<std::string, double>> combine(const Combine& q, const std::vector<ZInput>& in) {
    std::vector<std::pair<std::string, double>> out;
    if (q.op == ZOp::Union) {
        std::unordered_map<std::string_view, double> acc;
        std::vector<std::string_view> order;
        for (size_t k = 0; k < in.size(); k++)
            in[k].each([&](std::string_view m, double s) {
                double w = weighted(s, q.weights[k]);
                auto it = acc.find(m);
                if (it == acc.end()) {
                    acc.emplace(m, w);
                    order.push_back(m);
                } else {
                    it->second = aggregate(q.agg, it->second, w);
                }
            });
        for (auto m : order)
            out.emplace_back(std::string(m), acc[m]);
    } else if (q.op == ZOp::Inter) {
        // Walk the smallest input; keep what every other one holds.
        size_t small = 0;
        for (size_t k = 0; k < in.size(); k++) {
            if (!in[k].e)
                return out;
            if (in[k].size() < in[small].size())
                small = k;
        }
        in[small].each([&](std::string_view m, double s) {
            // Inputs aggregate in the order they are named.
            double acc = 0;
            for (size_t k = 0; k < in.size(); k++) {
                double x = s;
                if (k != small && !in[k].score(m, x))
                    return;
                double w = weighted(x, q.weights[k]);
                acc = k == 0 ? w : aggregate(q.agg, acc, w);
            }
            out.emplace_back(std::string(m), acc);
        });
    } else {
        in[0].each([&](std::string_view m, double s) {
            double x;
            for (size_t k = 1; k < in.size(); k++)
                if (in[k].score(m, x))
                    return;
            out.emplace_back(std::string(m), s);
        });
    }
    // Results come in score order, as a sorted set holds them.
    std::sort(out.begin(), out.end(), [](auto& x, auto& y) {
        return x.second != y.second ? x.second < y.second : x.first < y.first;
    });
    return out;
}

static void combine_cmd(RaClient* c, Db* db, Args& a, ZOp op, bool store) {
    Combine q;
    q.op = op;
    std::string err;
    size_t first_key;
    if (store) {
        keys_zunion_store(a, q.keys, err);
        q.keys.erase(q.keys.begin()); // the destination
        first_key = 3;
    } else {
        keys_zunion(a, q.keys, err);
        first_key = 2;
    }
    if (!parse_combine(c, a, first_key + q.keys.size(), store, q))
        return;
    std::vector<ZInput> in;
    if (!read_inputs(c, db, a, q, in))
        return;
    auto out = combine(q, in);
    if (store) {
        add_int(c, store_zset(db, a[1], out));
        return;
    }
    add_array(c, (long long)out.size() * (q.withscores ? 2 : 1));
    for (auto& x : out) {
        add_bulk(c, x.first);
        if (q.withscores)
            add_double(c, x.second);
    }
}
static void cmd_zunion(RaClient* c, Db* db, Args& a) {
    combine_cmd(c, db, a, ZOp::Union, false);
}
static void cmd_zinter(RaClient* c, Db* db, Args& a) {
    combine_cmd(c, db, a, ZOp::Inter, false);
}
static void cmd_zdiff(RaClient* c, Db* db, Args& a) {
    combine_cmd(c, db, a, ZOp::Diff, false);
}
static void cmd_zunionstore(RaClient* c, Db* db, Args& a) {
    combine_cmd(c, db, a, ZOp::Union, true);
}
static void cmd_zinterstore(RaClient* c, Db* db, Args& a) {
    combine_cmd(c, db, a, ZOp::Inter, true);
}
static void cmd_zdiffstore(RaClient* c, Db* db, Args& a) {
    combine_cmd(c, db, a, ZOp::Diff, true);
}

// ZINTERCARD numkeys key... [LIMIT n].
static void cmd_zintercard(RaClient* c, Db* db, Args& a) {
    Combine q;
    q.op = ZOp::Inter;
    std::string err;
    keys_zunion(a, q.keys, err);
    long long limit = 0;
    for (size_t i = 2 + q.keys.size(); i < a.size(); i++) {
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
    std::vector<ZInput> in;
    if (!read_inputs(c, db, a, q, in))
        return;
    q.weights.assign(q.keys.size(), 1.0);
    auto out = combine(q, in);
    long long n = (long long)out.size();
    add_int(c, limit && n > limit ? limit : n);
}

static void cmd_zscan(RaClient* c, Db* db, Args& a) {
    CollScan o;
    if (!parse_coll_scan(c, a, o))
        return;
    bool wrong;
    Entry* e = get_zset(c, db, a[1], wrong);
    if (wrong)
        return;
    std::vector<ZItem> out;
    auto take = [&](std::string_view m, double s) {
        if (!o.pat || glob_match(*o.pat, m))
            out.push_back({m, s});
    };
    uint64_t next = 0;
    if (e && e->packed())
        zset_each(e, take);
    else if (e)
        next = hash_order_scan(e->zset().dict, o.cursor, o.count,
                               [&](auto& kv) { take(kv.first.m, kv.second); });
    add_array(c, 2);
    add_bulk(c, std::to_string(next));
    reply_items(c, out, true);
}

void register_zset_commands(std::vector<Cmd>& t) {
    const char* w = "@write @sortedset";
    const char* r = "@read @sortedset";
    const char* b = "@write @sortedset @blocking";
    t.push_back({"zadd", -4, F_WRITE, 1, 1, 1, cmd_zadd, RA_CMD_WRITE, w});
    t.push_back({"zincrby", 4, F_WRITE, 1, 1, 1, cmd_zincrby, RA_CMD_WRITE, w});
    t.push_back({"zrem", -3, F_WRITE, 1, 1, 1, cmd_zrem, RA_CMD_WRITE, w});
    t.push_back({"zcard", 2, 0, 1, 1, 1, cmd_zcard, RA_CMD_WRITE, r});
    t.push_back({"zscore", 3, 0, 1, 1, 1, cmd_zscore, RA_CMD_WRITE, r});
    t.push_back({"zmscore", -3, 0, 1, 1, 1, cmd_zmscore, RA_CMD_WRITE, r});
    t.push_back({"zrank", 3, 0, 1, 1, 1, cmd_zrank, RA_CMD_WRITE, r});
    t.push_back({"zrevrank", 3, 0, 1, 1, 1, cmd_zrevrank, RA_CMD_WRITE, r});
    t.push_back({"zcount", 4, 0, 1, 1, 1, cmd_zcount, RA_CMD_WRITE, r});
    t.push_back({"zlexcount", 4, 0, 1, 1, 1, cmd_zlexcount, RA_CMD_WRITE, r});
    t.push_back({"zrange", -4, 0, 1, 1, 1, cmd_zrange, RA_CMD_WRITE, r});
    t.push_back({"zrangestore", -5, F_WRITE, 1, 2, 1, cmd_zrangestore, RA_CMD_WRITE, w});
    t.push_back({"zrevrange", -4, 0, 1, 1, 1, cmd_zrevrange, RA_CMD_WRITE, r});
    t.push_back({"zrangebyscore", -4, 0, 1, 1, 1, cmd_zrangebyscore, RA_CMD_WRITE, r});
    t.push_back({"zrevrangebyscore", -4, 0, 1, 1, 1, cmd_zrevrangebyscore, RA_CMD_WRITE, r});
    t.push_back({"zrangebylex", -4, 0, 1, 1, 1, cmd_zrangebylex, RA_CMD_WRITE, r});
    t.push_back({"zrevrangebylex", -4, 0, 1, 1, 1, cmd_zrevrangebylex, RA_CMD_WRITE, r});
    t.push_back({"zremrangebyrank", 4, F_WRITE, 1, 1, 1, cmd_zremrangebyrank, RA_CMD_WRITE, w});
    t.push_back({"zremrangebyscore", 4, F_WRITE, 1, 1, 1, cmd_zremrangebyscore, RA_CMD_WRITE, w});
    t.push_back({"zremrangebylex", 4, F_WRITE, 1, 1, 1, cmd_zremrangebylex, RA_CMD_WRITE, w});
    t.push_back({"zpopmin", -2, F_WRITE, 1, 1, 1, cmd_zpopmin, RA_CMD_WRITE, w});
    t.push_back({"zpopmax", -2, F_WRITE, 1, 1, 1, cmd_zpopmax, RA_CMD_WRITE, w});
    t.push_back({"zmpop", -4, F_WRITE, 0, 0, 0, cmd_zmpop, RA_CMD_WRITE, w, keys_mpop});
    t.push_back({"bzpopmin", -3, F_WRITE | F_BLOCKING, 1, -2, 1, cmd_bzpopmin, RA_CMD_WRITE, b});
    t.push_back({"bzpopmax", -3, F_WRITE | F_BLOCKING, 1, -2, 1, cmd_bzpopmax, RA_CMD_WRITE, b});
    t.push_back({"bzmpop", -5, F_WRITE | F_BLOCKING, 0, 0, 0, cmd_bzmpop, RA_CMD_WRITE, b, keys_bmpop});
    t.push_back({"zrandmember", -2, 0, 1, 1, 1, cmd_zrandmember, RA_CMD_WRITE, r});
    t.push_back({"zunion", -3, 0, 0, 0, 0, cmd_zunion, RA_CMD_WRITE, r, keys_zunion});
    t.push_back({"zinter", -3, 0, 0, 0, 0, cmd_zinter, RA_CMD_WRITE, r, keys_zunion});
    t.push_back({"zdiff", -3, 0, 0, 0, 0, cmd_zdiff, RA_CMD_WRITE, r, keys_zunion});
    t.push_back({"zunionstore", -4, F_WRITE, 0, 0, 0, cmd_zunionstore, RA_CMD_WRITE, w, keys_zunion_store});
    t.push_back({"zinterstore", -4, F_WRITE, 0, 0, 0, cmd_zinterstore, RA_CMD_WRITE, w, keys_zunion_store});
    t.push_back({"zdiffstore", -4, F_WRITE, 0, 0, 0, cmd_zdiffstore, RA_CMD_WRITE, w, keys_zunion_store});
    t.push_back({"zintercard", -3, 0, 0, 0, 0, cmd_zintercard, RA_CMD_WRITE, r, keys_zunion});
    t.push_back({"zscan", -3, 0, 1, 1, 1, cmd_zscan, RA_CMD_WRITE, r});
}

} // namespace ra

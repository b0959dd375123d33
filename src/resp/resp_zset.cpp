// Redis-protocol support library: sorted-set commands (ZADD with its flags, ZRANGE by rank, score or lex,
// ZRANK, ZSCORE, ZREM, ZCARD, ZPOPMIN) over a score-ordered tree with ranks and a member table.
#include "resp/resp_int.h"

#include <climits>
#include <cmath>

namespace ra {

static Entry* get_zset(RaClient* c, Db* db, std::string_view key, bool& wrong) {
    return lookup_type(c, db, key, Type::ZSet, wrong);
}

// Inserts or updates a member; true when it was new.
static bool zset_put(ZSetT& z, const std::string& m, double score) {
    auto it = z.dict.find(m);
    if (it != z.dict.end()) {
        if (it->second == score)
            return false;
        z.tree.erase(ZKey{it->second, m});
        it->second = score;
        z.tree.insert(ZKey{score, m});
        return false;
    }
    z.dict.emplace(m, score);
    z.tree.insert(ZKey{score, m});
    return true;
}

static void zset_del(ZSetT& z, const std::string& m) {
    auto it = z.dict.find(m);
    if (it == z.dict.end())
        return;
    z.tree.erase(ZKey{it->second, m});
    z.dict.erase(it);
}

static void cmd_zadd(RaClient* c, Db* db, Args& a) {
    bool nx = false, xx = false, gt = false, lt = false, ch = false, incr = false;
    size_t i = 2;
    for (; i < a.size(); i++) {
        const std::string& s = a[i];
        if (eq_nocase(s, "nx"))
            nx = true;
        else if (eq_nocase(s, "xx"))
            xx = true;
        else if (eq_nocase(s, "gt"))
            gt = true;
        else if (eq_nocase(s, "lt"))
            lt = true;
        else if (eq_nocase(s, "ch"))
            ch = true;
        else if (eq_nocase(s, "incr"))
            incr = true;
        else
            break;
    }
    size_t pairs = a.size() - i;
    if (pairs == 0 || pairs % 2) {
        reply_syntax(c);
        return;
    }
    if (nx && xx) {
        add_error(c, "ERR XX and NX options at the same time are not compatible");
        return;
    }
    if ((gt && nx) || (lt && nx) || (gt && lt)) {
        add_error(c, "ERR GT, LT, and/or NX options at the same time are not compatible");
        return;
    }
    if (incr && pairs > 2) {
        add_error(c, "ERR INCR option supports a single increment-element pair");
        return;
    }
    std::vector<double> scores;
    for (size_t j = i; j < a.size(); j += 2) {
        double d;
        if (!parse_double(a[j], d)) {
            add_error(c, "ERR value is not a valid float");
            return;
        }
        scores.push_back(d);
    }
    bool wrong;
    Entry* e = get_zset(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e && xx) {
        if (incr)
            add_null(c);
        else
            add_int(c, 0);
        return;
    }
    bool created = !e;
    if (!e)
        e = create_key(db, a[1], Type::ZSet);
    auto& z = e->zset();
    long long added = 0, changed = 0;
    double result = 0;
    bool aborted = false;
    for (size_t j = i, k = 0; j < a.size(); j += 2, k++) {
        const std::string& m = a[j + 1];
        double score = scores[k];
        auto it = z.dict.find(m);
        if (it != z.dict.end()) {
            if (nx) {
                aborted = true;
                continue;
            }
            double cur = it->second;
            if (incr) {
                score += cur;
                if (std::isnan(score)) {
                    add_error(c, "ERR resulting score is not a number (NaN)");
                    return;
                }
            }
            if ((gt && score <= cur) || (lt && score >= cur)) {
                aborted = true;
                continue;
            }
            result = score;
            if (score != cur) {
                zset_put(z, m, score);
                changed++;
            }
        } else {
            if (xx) {
                aborted = true;
                continue;
            }
            result = score;
            zset_put(z, m, score);
            added++;
        }
    }
    if (z.dict.empty()) {
        // Nothing was added to a new key: it was never announced, so it goes without a notice.
        discard_new_key(db, e);
    } else if (created) {
        key_added(db, e);
    } else if (added || changed) {
        key_changed(db, e);
    }
    if (incr) {
        if (aborted)
            add_null(c);
        else
            add_double(c, result);
    } else
        add_int(c, ch ? added + changed : added);
}

static void reply_range(RaClient* c, std::vector<const ZKey*>& items, bool withscores) {
    add_array(c, (long long)items.size() * (withscores ? 2 : 1));
    for (auto* k : items) {
        add_bulk(c, k->member);
        if (withscores)
            add_double(c, k->score);
    }
}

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
static bool lex_gte_min(const std::string& m, const LexBound& b) {
    if (b.kind == 2)
        return true;
    if (b.kind == 3)
        return false;
    return b.kind == 0 ? m >= b.v : m > b.v;
}
static bool lex_lte_max(const std::string& m, const LexBound& b) {
    if (b.kind == 3)
        return true;
    if (b.kind == 2)
        return false;
    return b.kind == 0 ? m <= b.v : m < b.v;
}

// ZRANGE key start stop [BYSCORE|BYLEX] [REV] [LIMIT offset count] [WITHSCORES]
static void cmd_zrange(RaClient* c, Db* db, Args& a) {
    bool byscore = false, bylex = false, rev = false, withscores = false, limit = false;
    long long offset = 0, lcount = -1;
    for (size_t i = 4; i < a.size(); i++) {
        if (eq_nocase(a[i], "byscore"))
            byscore = true;
        else if (eq_nocase(a[i], "bylex"))
            bylex = true;
        else if (eq_nocase(a[i], "rev"))
            rev = true;
        else if (eq_nocase(a[i], "withscores"))
            withscores = true;
        else if (eq_nocase(a[i], "limit") && i + 2 < a.size()) {
            if (!parse_ll(a[i + 1], offset) || !parse_ll(a[i + 2], lcount)) {
                reply_not_int(c);
                return;
            }
            limit = true;
            i += 2;
        } else {
            reply_syntax(c);
            return;
        }
    }
    if (byscore && bylex) {
        reply_syntax(c);
        return;
    }
    if (limit && !byscore && !bylex) {
        add_error(c, "ERR syntax error, LIMIT is only supported in combination with either BYSCORE or BYLEX");
        return;
    }
    if (withscores && bylex) {
        add_error(c, "ERR syntax error, WITHSCORES not supported in combination with BYLEX");
        return;
    }
    const std::string& minarg = rev && (byscore || bylex) ? a[3] : a[2];
    const std::string& maxarg = rev && (byscore || bylex) ? a[2] : a[3];
    std::vector<const ZKey*> items;
    if (byscore) {
        ScoreBound lo, hi;
        if (!parse_score_bound(minarg, lo) || !parse_score_bound(maxarg, hi)) {
            add_error(c, "ERR min or max is not a float");
            return;
        }
        bool wrong;
        Entry* e = get_zset(c, db, a[1], wrong);
        if (wrong)
            return;
        if (e && offset >= 0) {
            auto& t = e->zset().tree;
            auto in = [&](double s) {
                return (lo.excl ? s > lo.v : s >= lo.v) && (hi.excl ? s < hi.v : s <= hi.v);
            };
            long long skip = offset;
            if (!rev) {
                for (auto it = t.lower_bound(ZKey{lo.v, std::string()}); it != t.end(); ++it) {
                    if (!in(it->score)) {
                        if (it->score > hi.v)
                            break;
                        continue;
                    }
                    if (skip > 0) {
                        skip--;
                        continue;
                    }
                    if (lcount >= 0 && (long long)items.size() >= lcount)
                        break;
                    items.push_back(&*it);
                }
            } else {
                for (auto it = t.end(); it != t.begin();) {
                    --it;
                    if (!in(it->score)) {
                        if (it->score < lo.v)
                            break;
                        continue;
                    }
                    if (skip > 0) {
                        skip--;
                        continue;
                    }
                    if (lcount >= 0 && (long long)items.size() >= lcount)
                        break;
                    items.push_back(&*it);
                }
            }
        }
        reply_range(c, items, withscores);
        return;
    }
    if (bylex) {
        LexBound lo, hi;
        if (!parse_lex_bound(minarg, lo) || !parse_lex_bound(maxarg, hi)) {
            add_error(c, "ERR min or max not valid string range item");
            return;
        }
        bool wrong;
        Entry* e = get_zset(c, db, a[1], wrong);
        if (wrong)
            return;
        if (e && offset >= 0) {
            std::vector<const ZKey*> all;
            for (auto& k : e->zset().tree)
                if (lex_gte_min(k.member, lo) && lex_lte_max(k.member, hi))
                    all.push_back(&k);
            if (rev)
                std::reverse(all.begin(), all.end());
            for (size_t i = (size_t)offset; i < all.size(); i++) {
                if (lcount >= 0 && (long long)items.size() >= lcount)
                    break;
                items.push_back(all[i]);
            }
        }
        reply_range(c, items, false);
        return;
    }
    long long start, end;
    if (!parse_ll(a[2], start) || !parse_ll(a[3], end)) {
        reply_not_int(c);
        return;
    }
    bool wrong;
    Entry* e = get_zset(c, db, a[1], wrong);
    if (wrong)
        return;
    if (e) {
        auto& t = e->zset().tree;
        long long n = (long long)t.size();
        if (start < 0)
            start += n;
        if (end < 0)
            end += n;
        if (start < 0)
            start = 0;
        if (start <= end && start < n) {
            if (end >= n)
                end = n - 1;
            if (!rev) {
                auto it = t.find_by_order(start);
                for (long long i = start; i <= end; i++, ++it)
                    items.push_back(&*it);
            } else {
                auto it = t.find_by_order(n - 1 - start);
                for (long long i = start; i <= end; i++) {
                    items.push_back(&*it);
                    if (i < end)
                        --it;
                }
            }
        }
    }
    reply_range(c, items, withscores);
}

static void cmd_zrank(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_zset(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_null(c);
        return;
    }
    auto& z = e->zset();
    auto it = z.dict.find(a[2]);
    if (it == z.dict.end()) {
        add_null(c);
        return;
    }
    add_int(c, (long long)z.tree.order_of_key(ZKey{it->second, a[2]}));
}

static void cmd_zscore(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_zset(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_null(c);
        return;
    }
    auto it = e->zset().dict.find(a[2]);
    if (it == e->zset().dict.end())
        add_null(c);
    else
        add_double(c, it->second);
}

static void cmd_zrem(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_zset(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_int(c, 0);
        return;
    }
    long long n = 0;
    auto& z = e->zset();
    for (size_t i = 2; i < a.size(); i++) {
        if (z.dict.count(a[i])) {
            zset_del(z, a[i]);
            n++;
        }
    }
    if (n) {
        if (z.dict.empty())
            delete_entry(db, e);
        else
            key_changed(db, e);
    }
    add_int(c, n);
}

static void cmd_zcard(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_zset(c, db, a[1], wrong);
    if (wrong)
        return;
    add_int(c, e ? (long long)e->zset().dict.size() : 0);
}

static void cmd_zpopmin(RaClient* c, Db* db, Args& a) {
    if (a.size() > 3) {
        reply_syntax(c);
        return;
    }
    long long count = 1;
    if (a.size() == 3 && (!parse_ll(a[2], count) || count < 0)) {
        add_error(c, "ERR value is out of range, must be positive");
        return;
    }
    bool wrong;
    Entry* e = get_zset(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_array(c, 0);
        return;
    }
    auto& z = e->zset();
    long long n = std::min<long long>(count, (long long)z.dict.size());
    add_array(c, n * 2);
    for (long long i = 0; i < n; i++) {
        ZKey k = *z.tree.begin();
        add_bulk(c, k.member);
        add_double(c, k.score);
        zset_del(z, k.member);
    }
    if (n) {
        if (z.dict.empty())
            delete_entry(db, e);
        else
            key_changed(db, e);
    }
}

void register_zset_commands(std::vector<Cmd>& t) {
    const char* w = "@write @sortedset";
    const char* r = "@read @sortedset";
    t.push_back({"zadd", -4, F_WRITE, 1, 1, 1, cmd_zadd, RA_CMD_WRITE, w});
    t.push_back({"zrange", -4, 0, 1, 1, 1, cmd_zrange, RA_CMD_WRITE, r});
    t.push_back({"zrank", 3, 0, 1, 1, 1, cmd_zrank, RA_CMD_WRITE, r});
    t.push_back({"zscore", 3, 0, 1, 1, 1, cmd_zscore, RA_CMD_WRITE, r});
    t.push_back({"zrem", -3, F_WRITE, 1, 1, 1, cmd_zrem, RA_CMD_WRITE, w});
    t.push_back({"zcard", 2, 0, 1, 1, 1, cmd_zcard, RA_CMD_WRITE, r});
    t.push_back({"zpopmin", -2, F_WRITE, 1, 1, 1, cmd_zpopmin, RA_CMD_WRITE, w});
}

} // namespace ra

// Redis-protocol support library: string commands (GET, SET and its options, SETNX, SETEX, PSETEX, GETSET,
// GETDEL, MGET, MSET, the INCR family, INCRBYFLOAT, APPEND, STRLEN, GETRANGE, SETRANGE) and the rewriting of
// relative expiry times into absolute ones before a command runs or is handed out for replication.
#include "resp/resp_int.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>

namespace ra {

static Entry* get_string(RaClient* c, Db* db, std::string_view key, bool& wrong) {
    return lookup_type(c, db, key, Type::String, wrong);
}

// Replies with the string at key (nil when missing) and returns its entry; wrong when the key holds another
// type, the error then already sent.
static Entry* reply_string(RaClient* c, Db* db, std::string_view key, bool& wrong) {
    Entry* e = get_string(c, db, key, wrong);
    if (wrong)
        return nullptr;
    if (e)
        add_bulk(c, str_view(e));
    else
        add_null(c);
    return e;
}

static void cmd_get(RaClient* c, Db* db, Args& a) {
    bool wrong;
    reply_string(c, db, a[1], wrong);
}

struct SetOpts {
    bool nx = false, xx = false, get = false, keepttl = false;
    int unit = 0; // 0 none, 1 EX, 2 PX, 3 EXAT, 4 PXAT
    long long when = 0;
    size_t when_pos = 0;
};

// Parses SET options from position 3. Returns an empty string when fine, else the error text.
static std::string parse_set(const Args& a, SetOpts& o) {
    for (size_t i = 3; i < a.size(); i++) {
        const std::string& s = a[i];
        bool has_next = i + 1 < a.size();
        if (eq_nocase(s, "nx") && !o.xx)
            o.nx = true;
        else if (eq_nocase(s, "xx") && !o.nx)
            o.xx = true;
        else if (eq_nocase(s, "get"))
            o.get = true;
        else if (eq_nocase(s, "keepttl") && !o.unit)
            o.keepttl = true;
        else if (has_next && !o.keepttl && !o.unit &&
                 (eq_nocase(s, "ex") || eq_nocase(s, "px") || eq_nocase(s, "exat") || eq_nocase(s, "pxat"))) {
            o.unit = eq_nocase(s, "ex") ? 1 : eq_nocase(s, "px") ? 2 : eq_nocase(s, "exat") ? 3 : 4;
            o.when_pos = ++i;
            if (!parse_ll(a[i], o.when))
                return "ERR value is not an integer or out of range";
        } else
            return "ERR syntax error";
    }
    if (o.unit) {
        bool secs = o.unit == 1 || o.unit == 3;
        if (o.when <= 0 || (secs && o.when > LLONG_MAX / 1000))
            return "ERR invalid expire time in 'set' command";
    }
    return "";
}

// Absolute expiry in ms for the parsed options, or -1 when it would overflow.
static long long abs_expire(const SetOpts& o, int64_t now) {
    long long w = o.when;
    if (o.unit == 1 || o.unit == 3)
        w *= 1000;
    if (o.unit == 1 || o.unit == 2) {
        if (w > LLONG_MAX - now)
            return -1;
        w += now;
    }
    return w;
}

static void cmd_set(RaClient* c, Db* db, Args& a) {
    SetOpts o;
    std::string err = parse_set(a, o);
    if (!err.empty()) {
        add_error(c, err);
        return;
    }
    long long exp = o.unit ? abs_expire(o, now_ms()) : 0;
    if (exp < 0) {
        add_error(c, "ERR invalid expire time in 'set' command");
        return;
    }
    Entry* e = lookup(db, a[1]);
    if (o.get && e && e->type != Type::String) {
        reply_wrongtype(c);
        return;
    }
    std::string old;
    bool had = e != nullptr;
    if (o.get && e)
        old = str_view(e);
    if ((o.nx && had) || (o.xx && !had)) {
        if (o.get) {
            if (had)
                add_bulk(c, old);
            else
                add_null(c);
        } else
            add_null(c);
        return;
    }
    if (exp && exp <= now_ms()) {
        // Already past: the key ends up absent, as if it expired at once.
        if (e)
            delete_entry(db, e);
    } else {
        set_string(db, a[1], std::move(a[2]), exp, o.keepttl);
    }
    if (o.get) {
        if (had)
            add_bulk(c, old);
        else
            add_null(c);
    } else
        add_ok(c);
}

static void cmd_setnx(RaClient* c, Db* db, Args& a) {
    if (lookup(db, a[1])) {
        add_int(c, 0);
        return;
    }
    set_string(db, a[1], std::move(a[2]), 0, false);
    add_int(c, 1);
}

static void setex_generic(RaClient* c, Db* db, Args& a, bool secs, const char* name) {
    long long t;
    if (!parse_ll(a[2], t)) {
        reply_not_int(c);
        return;
    }
    if (t <= 0 || (secs && t > LLONG_MAX / 1000)) {
        add_error(c, std::string("ERR invalid expire time in '") + name + "' command");
        return;
    }
    if (secs)
        t *= 1000;
    int64_t now = now_ms();
    if (t > LLONG_MAX - now) {
        add_error(c, std::string("ERR invalid expire time in '") + name + "' command");
        return;
    }
    set_string(db, a[1], std::move(a[3]), now + t, false);
    add_ok(c);
}
static void cmd_setex(RaClient* c, Db* db, Args& a) {
    setex_generic(c, db, a, true, "setex");
}
static void cmd_psetex(RaClient* c, Db* db, Args& a) {
    setex_generic(c, db, a, false, "psetex");
}

static void cmd_getset(RaClient* c, Db* db, Args& a) {
    bool wrong;
    reply_string(c, db, a[1], wrong);
    if (wrong)
        return;
    set_string(db, a[1], std::move(a[2]), 0, false);
}

static void cmd_getdel(RaClient* c, Db* db, Args& a) {
    bool wrong;
    if (Entry* e = reply_string(c, db, a[1], wrong))
        delete_entry(db, e);
}

static void cmd_mget(RaClient* c, Db* db, Args& a) {
    add_array(c, (long long)a.size() - 1);
    for (size_t i = 1; i < a.size(); i++) {
        Entry* e = lookup(db, a[i]);
        if (e && e->type == Type::String)
            add_bulk(c, str_view(e));
        else
            add_null(c);
    }
}

static void cmd_mset(RaClient* c, Db* db, Args& a) {
    if (a.size() % 2 == 0) {
        reply_arity(c, a[0]);
        return;
    }
    for (size_t i = 1; i < a.size(); i += 2)
        set_string(db, a[i], std::move(a[i + 1]), 0, false);
    add_ok(c);
}

static void incr_generic(RaClient* c, Db* db, std::string_view key, long long by) {
    bool wrong;
    Entry* e = get_string(c, db, key, wrong);
    if (wrong)
        return;
    long long v = 0;
    if (e && !parse_ll(str_view(e), v)) {
        reply_not_int(c);
        return;
    }
    if ((by < 0 && v < 0 && by < LLONG_MIN - v) || (by > 0 && v > 0 && by > LLONG_MAX - v)) {
        add_error(c, "ERR increment or decrement would overflow");
        return;
    }
    v += by;
    if (e) {
        str_assign(e, std::string_view(ll_to_str(v)));
        key_changed(db, e);
    } else {
        set_string(db, key, ll_to_str(v), 0, false);
    }
    add_int(c, v);
}

static void cmd_incr(RaClient* c, Db* db, Args& a) {
    incr_generic(c, db, a[1], 1);
}
static void cmd_decr(RaClient* c, Db* db, Args& a) {
    incr_generic(c, db, a[1], -1);
}
static void cmd_incrby(RaClient* c, Db* db, Args& a) {
    long long by;
    if (!parse_ll(a[2], by)) {
        reply_not_int(c);
        return;
    }
    incr_generic(c, db, a[1], by);
}
static void cmd_decrby(RaClient* c, Db* db, Args& a) {
    long long by;
    if (!parse_ll(a[2], by)) {
        reply_not_int(c);
        return;
    }
    if (by == LLONG_MIN) {
        add_error(c, "ERR decrement would overflow");
        return;
    }
    incr_generic(c, db, a[1], -by);
}

std::string format_long_double(long double v) {
    char buf[5200];
    int n = snprintf(buf, sizeof buf, "%.17Lf", v);
    if (n <= 0 || n >= (int)sizeof buf)
        return "0";
    std::string s(buf, n);
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0')
            s.pop_back();
        if (!s.empty() && s.back() == '.')
            s.pop_back();
    }
    if (s == "-0")
        s = "0";
    return s;
}

bool incr_float(RaClient* c, long double v, long double by, std::string& out) {
    v += by;
    if (std::isnan(v) || std::isinf(v)) {
        add_error(c, "ERR increment would produce NaN or Infinity");
        return false;
    }
    out = format_long_double(v);
    return true;
}

static void cmd_incrbyfloat(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_string(c, db, a[1], wrong);
    if (wrong)
        return;
    long double v = 0, by;
    if ((e && !parse_long_double(str_view(e), v)) || !parse_long_double(a[2], by)) {
        add_error(c, "ERR value is not a valid float");
        return;
    }
    std::string s;
    if (!incr_float(c, v, by, s))
        return;
    if (e) {
        str_assign(e, std::string_view(s));
        key_changed(db, e);
    } else
        set_string(db, a[1], s, 0, false);
    add_bulk(c, s);
}

static bool check_size(RaClient* c, size_t n) {
    if (n > RaGetLimits().max_bulk_len) {
        add_error(c, "ERR string exceeds maximum allowed size (proto-max-bulk-len)");
        return false;
    }
    return true;
}

static void cmd_append(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_string(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        size_t n = a[2].size();
        set_string(db, a[1], std::move(a[2]), 0, false);
        add_int(c, (long long)n);
        return;
    }
    if (!check_size(c, str_view(e).size() + a[2].size()))
        return;
    std::string& s = str_ext(e);
    s += a[2];
    key_changed(db, e);
    add_int(c, (long long)s.size());
}

static void cmd_strlen(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_string(c, db, a[1], wrong);
    if (wrong)
        return;
    add_int(c, e ? (long long)str_view(e).size() : 0);
}

static void cmd_getrange(RaClient* c, Db* db, Args& a) {
    long long start, end;
    if (!parse_ll(a[2], start) || !parse_ll(a[3], end)) {
        reply_not_int(c);
        return;
    }
    bool wrong;
    Entry* e = get_string(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_bulk(c, "");
        return;
    }
    std::string_view sv = str_view(e);
    long long len = (long long)sv.size();
    if (start < 0 && end < 0 && start > end) {
        add_bulk(c, "");
        return;
    }
    if (start < 0)
        start = len + start;
    if (end < 0)
        end = len + end;
    if (start < 0)
        start = 0;
    if (end < 0)
        end = 0;
    if (end >= len)
        end = len - 1;
    if (len == 0 || start > end) {
        add_bulk(c, "");
        return;
    }
    add_bulk(c, sv.substr(start, end - start + 1));
}

static void cmd_setrange(RaClient* c, Db* db, Args& a) {
    long long off;
    if (!parse_ll(a[2], off)) {
        reply_not_int(c);
        return;
    }
    if (off < 0) {
        add_error(c, "ERR offset is out of range");
        return;
    }
    bool wrong;
    Entry* e = get_string(c, db, a[1], wrong);
    if (wrong)
        return;
    const std::string& v = a[3];
    if (!e) {
        if (v.empty()) {
            add_int(c, 0);
            return;
        }
        if (!check_size(c, (size_t)off + v.size()))
            return;
        std::string s((size_t)off, '\0');
        s += v;
        size_t n = s.size();
        set_string(db, a[1], std::move(s), 0, false);
        add_int(c, (long long)n);
        return;
    }
    if (v.empty()) {
        add_int(c, (long long)str_view(e).size());
        return;
    }
    if (!check_size(c, (size_t)off + v.size()))
        return;
    std::string& s = str_ext(e);
    if (s.size() < (size_t)off + v.size())
        s.resize((size_t)off + v.size(), '\0');
    s.replace((size_t)off, v.size(), v);
    key_changed(db, e);
    add_int(c, (long long)s.size());
}

static void cmd_msetnx(RaClient* c, Db* db, Args& a) {
    if (a.size() % 2 == 0) {
        reply_arity(c, a[0]);
        return;
    }
    for (size_t i = 1; i < a.size(); i += 2)
        if (lookup(db, a[i])) {
            add_int(c, 0);
            return;
        }
    for (size_t i = 1; i < a.size(); i += 2)
        set_string(db, a[i], std::move(a[i + 1]), 0, false);
    add_int(c, 1);
}

struct GetexOpts {
    int unit = 0; // 0 none, 1 EX, 2 PX, 3 EXAT, 4 PXAT, 5 PERSIST
    long long when = 0;
};

// Parses GETEX options from position 2. Returns an empty string when fine, else the error text.
static std::string parse_getex(const Args& a, GetexOpts& o) {
    static const char* const units[] = {"ex", "px", "exat", "pxat"};
    for (size_t i = 2; i < a.size(); i++) {
        if (eq_nocase(a[i], "persist") && !o.unit) {
            o.unit = 5;
            continue;
        }
        int u = 0;
        for (int k = 0; k < 4; k++)
            if (eq_nocase(a[i], units[k]))
                u = k + 1;
        if (!u || o.unit || i + 1 >= a.size())
            return "ERR syntax error";
        o.unit = u;
        if (!parse_ll(a[++i], o.when))
            return "ERR value is not an integer or out of range";
    }
    if (o.unit && o.unit != 5) {
        bool secs = o.unit == 1 || o.unit == 3;
        if (o.when <= 0 || (secs && o.when > LLONG_MAX / 1000))
            return "ERR invalid expire time in 'getex' command";
    }
    return "";
}

// Absolute expiry in ms for GETEX's EX/PX/EXAT/PXAT, or -1 when it would overflow.
static long long getex_abs(const GetexOpts& o, int64_t now) {
    SetOpts so;
    so.unit = o.unit;
    so.when = o.when;
    return abs_expire(so, now);
}

// GETEX key [EX s | PX ms | EXAT t | PXAT t | PERSIST]: the value, and the expiry changed.
static void cmd_getex(RaClient* c, Db* db, Args& a) {
    GetexOpts o;
    std::string err = parse_getex(a, o);
    if (!err.empty()) {
        add_error(c, err);
        return;
    }
    long long when = 0;
    if (o.unit && o.unit != 5) {
        when = getex_abs(o, now_ms());
        if (when < 0) {
            add_error(c, "ERR invalid expire time in 'getex' command");
            return;
        }
    }
    bool wrong;
    Entry* e = reply_string(c, db, a[1], wrong);
    if (!e)
        return;
    if (o.unit == 5) {
        if (get_expire(db, e)) {
            set_expire(db, e, 0);
            key_changed(db, e);
        }
    } else if (o.unit) {
        if (when <= now_ms()) {
            delete_entry(db, e);
        } else {
            set_expire(db, e, when);
            key_changed(db, e);
        }
    }
}

// LCS key1 key2 [LEN] [IDX] [MINMATCHLEN n] [WITHMATCHLEN]: the longest common subsequence of two strings.
struct LcsOpts {
    bool len = false, idx = false, withlen = false;
    long long minlen = 0;
};

static std::string parse_lcs(const Args& a, LcsOpts& o) {
    for (size_t i = 3; i < a.size(); i++) {
        if (eq_nocase(a[i], "len"))
            o.len = true;
        else if (eq_nocase(a[i], "idx"))
            o.idx = true;
        else if (eq_nocase(a[i], "withmatchlen"))
            o.withlen = true;
        else if (eq_nocase(a[i], "minmatchlen") && i + 1 < a.size()) {
            if (!parse_ll(a[++i], o.minlen))
                return "ERR value is not an integer or out of range";
            if (o.minlen < 0)
                o.minlen = 0;
        } else
            return "ERR syntax error";
    }
    if (o.len && o.idx)
        return "ERR If you want both the length and indexes, please just use IDX.";
    return "";
}

// One run of matching bytes, as ranges in both strings (inclusive).
struct LcsMatch {
    size_t a0, a1, b0, b1;
};

static void lcs_reply_idx(RaClient* c, const std::vector<LcsMatch>& m, const LcsOpts& o, size_t len) {
    std::vector<const LcsMatch*> keep;
    for (auto& x : m)
        if ((long long)(x.a1 - x.a0 + 1) >= o.minlen)
            keep.push_back(&x);
    add_array(c, 4);
    add_bulk(c, "matches");
    add_array(c, (long long)keep.size());
    for (auto* x : keep) {
        add_array(c, o.withlen ? 3 : 2);
        add_array(c, 2);
        add_int(c, (long long)x->a0);
        add_int(c, (long long)x->a1);
        add_array(c, 2);
        add_int(c, (long long)x->b0);
        add_int(c, (long long)x->b1);
        if (o.withlen)
            add_int(c, (long long)(x->a1 - x->a0 + 1));
    }
    add_bulk(c, "len");
    add_int(c, (long long)len);
}

static void cmd_lcs(RaClient* c, Db* db, Args& a) {
    LcsOpts o;
    std::string err = parse_lcs(a, o);
    Entry* ea = lookup(db, a[1]);
    Entry* eb = lookup(db, a[2]);
    if ((ea && ea->type != Type::String) || (eb && eb->type != Type::String)) {
        add_error(c, "ERR The specified keys must contain string values");
        return;
    }
    if (!err.empty()) {
        add_error(c, err);
        return;
    }
    std::string_view x = ea ? str_view(ea) : std::string_view(), y = eb ? str_view(eb) : std::string_view();
    size_t n = x.size(), m = y.size();
    // The table of lengths is transient memory: it is held to the bulk limit, as one value would be.
    if ((n + 1) > RaGetLimits().max_bulk_len / 4 / (m + 1)) {
        add_error(c, "ERR Insufficient memory, transient memory for LCS exceeds proto-max-bulk-len");
        return;
    }
    std::vector<uint32_t> t((n + 1) * (m + 1), 0);
    auto at = [&](size_t i, size_t j) -> uint32_t& { return t[i * (m + 1) + j]; };
    for (size_t i = 1; i <= n; i++)
        for (size_t j = 1; j <= m; j++)
            at(i, j) = x[i - 1] == y[j - 1] ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
    size_t len = at(n, m);
    std::string out(len, '\0');
    std::vector<LcsMatch> matches;
    size_t i = n, j = m, k = len;
    bool open = false;
    LcsMatch cur{};
    while (i > 0 && j > 0) {
        if (x[i - 1] == y[j - 1]) {
            out[--k] = x[i - 1];
            // Runs grow backwards while both strings keep matching next to the last match.
            if (open && cur.a0 == i && cur.b0 == j) {
                cur.a0 = i - 1;
                cur.b0 = j - 1;
            } else {
                if (open)
                    matches.push_back(cur);
                cur = {i - 1, i - 1, j - 1, j - 1};
                open = true;
            }
            i--;
            j--;
        } else if (at(i - 1, j) > at(i, j - 1)) {
            i--;
        } else {
            j--;
        }
    }
    if (open)
        matches.push_back(cur);
    if (o.idx)
        lcs_reply_idx(c, matches, o, len);
    else if (o.len)
        add_int(c, (long long)len);
    else
        add_bulk(c, out);
}

// Relative expiry times become absolute before the command runs, so the copy handed out for replication
// gives every replica the master's expiry instant. Only well-formed commands are rewritten: a bad one keeps
// its own words and fails with its own error text.
bool rewrite_relative_times(Args& a) {
    const std::string& n = a[0];
    int64_t now = now_ms();
    if (eq_nocase(n, "set") && a.size() >= 3) {
        SetOpts o;
        if (!parse_set(a, o).empty() || (o.unit != 1 && o.unit != 2 && o.unit != 3))
            return false;
        long long w = abs_expire(o, now);
        if (w < 0)
            return false;
        a[o.when_pos - 1] = "PXAT";
        a[o.when_pos] = ll_to_str(w);
        return true;
    }
    bool setex = eq_nocase(n, "setex"), psetex = eq_nocase(n, "psetex");
    if ((setex || psetex) && a.size() == 4) {
        long long t;
        if (!parse_ll(a[2], t) || t <= 0 || (setex && t > LLONG_MAX / 1000))
            return false;
        if (setex)
            t *= 1000;
        if (t > LLONG_MAX - now)
            return false;
        Args r{"SET", a[1], a[3], "PXAT", ll_to_str(now + t)};
        a.swap(r);
        return true;
    }
    if (eq_nocase(n, "getex") && a.size() >= 3) {
        GetexOpts o;
        if (!parse_getex(a, o).empty() || o.unit < 1 || o.unit > 3)
            return false;
        long long w = getex_abs(o, now);
        if (w < 0)
            return false;
        a[2] = "PXAT";
        a[3] = ll_to_str(w);
        return true;
    }
    if (eq_nocase(n, "restore") && a.size() >= 4) {
        long long t;
        for (size_t i = 4; i < a.size(); i++)
            if (eq_nocase(a[i], "absttl"))
                return false;
        if (!parse_ll(a[2], t) || t <= 0 || t > LLONG_MAX - now)
            return false;
        a[2] = ll_to_str(now + t);
        a.push_back("ABSTTL");
        return true;
    }
    bool ex = eq_nocase(n, "expire"), pex = eq_nocase(n, "pexpire"), exat = eq_nocase(n, "expireat");
    if ((ex || pex || exat) && a.size() >= 3) {
        long long t;
        if (!parse_ll(a[2], t))
            return false;
        if (ex || exat) {
            if (t > LLONG_MAX / 1000 || t < LLONG_MIN / 1000)
                return false;
            t *= 1000;
        }
        if (!exat) {
            if (t > LLONG_MAX - now)
                return false;
            t += now;
        }
        for (size_t i = 3; i < a.size(); i++)
            if (!eq_nocase(a[i], "nx") && !eq_nocase(a[i], "xx") && !eq_nocase(a[i], "gt") &&
                !eq_nocase(a[i], "lt"))
                return false;
        a[0] = "PEXPIREAT";
        a[2] = ll_to_str(t);
        return true;
    }
    return false;
}

void register_string_commands(std::vector<Cmd>& t) {
    const char* w = "@write @string";
    const char* r = "@read @string";
    t.push_back({"get", 2, 0, 1, 1, 1, cmd_get, RA_CMD_WRITE, r});
    t.push_back({"set", -3, F_WRITE, 1, 1, 1, cmd_set, RA_CMD_WRITE, w});
    t.push_back({"setnx", 3, F_WRITE, 1, 1, 1, cmd_setnx, RA_CMD_WRITE, w});
    t.push_back({"setex", 4, F_WRITE, 1, 1, 1, cmd_setex, RA_CMD_WRITE, w});
    t.push_back({"psetex", 4, F_WRITE, 1, 1, 1, cmd_psetex, RA_CMD_WRITE, w});
    t.push_back({"getset", 3, F_WRITE, 1, 1, 1, cmd_getset, RA_CMD_WRITE, w});
    t.push_back({"getdel", 2, F_WRITE, 1, 1, 1, cmd_getdel, RA_CMD_WRITE, w});
    t.push_back({"mget", -2, 0, 1, -1, 1, cmd_mget, RA_CMD_WRITE, r});
    t.push_back({"mset", -3, F_WRITE, 1, -1, 2, cmd_mset, RA_CMD_WRITE, w});
    t.push_back({"incr", 2, F_WRITE, 1, 1, 1, cmd_incr, RA_CMD_WRITE, w});
    t.push_back({"decr", 2, F_WRITE, 1, 1, 1, cmd_decr, RA_CMD_WRITE, w});
    t.push_back({"incrby", 3, F_WRITE, 1, 1, 1, cmd_incrby, RA_CMD_WRITE, w});
    t.push_back({"decrby", 3, F_WRITE, 1, 1, 1, cmd_decrby, RA_CMD_WRITE, w});
    t.push_back({"incrbyfloat", 3, F_WRITE, 1, 1, 1, cmd_incrbyfloat, RA_CMD_WRITE, w});
    t.push_back({"append", 3, F_WRITE, 1, 1, 1, cmd_append, RA_CMD_WRITE, w});
    t.push_back({"strlen", 2, 0, 1, 1, 1, cmd_strlen, RA_CMD_WRITE, r});
    t.push_back({"getrange", 4, 0, 1, 1, 1, cmd_getrange, RA_CMD_WRITE, r});
    t.push_back({"setrange", 4, F_WRITE, 1, 1, 1, cmd_setrange, RA_CMD_WRITE, w});
    t.push_back({"substr", 4, 0, 1, 1, 1, cmd_getrange, RA_CMD_WRITE, r});
    t.push_back({"msetnx", -3, F_WRITE, 1, -1, 2, cmd_msetnx, RA_CMD_WRITE, w});
    t.push_back({"getex", -2, F_WRITE, 1, 1, 1, cmd_getex, RA_CMD_WRITE, w});
    t.push_back({"lcs", -3, 0, 1, 2, 1, cmd_lcs, RA_CMD_WRITE, r});
}

} // namespace ra

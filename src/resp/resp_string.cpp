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

// Replies with the string at key (nil when missing); false when the key holds another type, the error
// then already sent.
static bool reply_string(RaClient* c, Db* db, std::string_view key) {
    bool wrong;
    Entry* e = get_string(c, db, key, wrong);
    if (wrong)
        return false;
    if (e)
        add_bulk(c, e->str);
    else
        add_null(c);
    return true;
}

static void cmd_get(RaClient* c, Db* db, Args& a) {
    reply_string(c, db, a[1]);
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
        old = e->str;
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
    if (!reply_string(c, db, a[1]))
        return;
    set_string(db, a[1], std::move(a[2]), 0, false);
}

static void cmd_getdel(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_string(c, db, a[1], wrong);
    if (wrong)
        return;
    if (!e) {
        add_null(c);
        return;
    }
    add_bulk(c, e->str);
    delete_entry(db, e);
}

static void cmd_mget(RaClient* c, Db* db, Args& a) {
    add_array(c, (long long)a.size() - 1);
    for (size_t i = 1; i < a.size(); i++) {
        Entry* e = lookup(db, a[i]);
        if (e && e->type == Type::String)
            add_bulk(c, e->str);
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
    if (e && !parse_ll(e->str, v)) {
        reply_not_int(c);
        return;
    }
    if ((by < 0 && v < 0 && by < LLONG_MIN - v) || (by > 0 && v > 0 && by > LLONG_MAX - v)) {
        add_error(c, "ERR increment or decrement would overflow");
        return;
    }
    v += by;
    if (e) {
        e->str = ll_to_str(v);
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

static std::string format_long_double(long double v) {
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

static void cmd_incrbyfloat(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_string(c, db, a[1], wrong);
    if (wrong)
        return;
    long double v = 0, by;
    if ((e && !parse_long_double(e->str, v)) || !parse_long_double(a[2], by)) {
        add_error(c, "ERR value is not a valid float");
        return;
    }
    v += by;
    if (std::isnan(v) || std::isinf(v)) {
        add_error(c, "ERR increment would produce NaN or Infinity");
        return;
    }
    std::string s = format_long_double(v);
    if (e) {
        e->str = s;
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
    if (!check_size(c, e->str.size() + a[2].size()))
        return;
    e->str += a[2];
    key_changed(db, e);
    add_int(c, (long long)e->str.size());
}

static void cmd_strlen(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = get_string(c, db, a[1], wrong);
    if (wrong)
        return;
    add_int(c, e ? (long long)e->str.size() : 0);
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
    long long len = (long long)e->str.size();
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
    add_bulk(c, std::string_view(e->str).substr(start, end - start + 1));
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
        add_int(c, (long long)e->str.size());
        return;
    }
    if (!check_size(c, (size_t)off + v.size()))
        return;
    if (e->str.size() < (size_t)off + v.size())
        e->str.resize((size_t)off + v.size(), '\0');
    e->str.replace((size_t)off, v.size(), v);
    key_changed(db, e);
    add_int(c, (long long)e->str.size());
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
}

} // namespace ra

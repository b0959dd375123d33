// Redis-protocol support library: reply encoding (RESP2) and the number and pattern helpers whose exact
// behaviour clients see (integer and float parsing, float formatting, glob patterns).
#include "resp/resp_int.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ra {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string ll_to_str(long long v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    return std::string(b, r.ptr);
}

void add_raw(RaClient* c, std::string_view s) {
    c->rbuf.append(s);
}

void add_status(RaClient* c, std::string_view s) {
    c->rbuf.push_back('+');
    c->rbuf.append(s);
    c->rbuf.append("\r\n");
}

void add_error(RaClient* c, std::string_view s) {
    c->rbuf.push_back('-');
    // An error is one line: line breaks inside it would split the reply.
    for (char ch : s)
        c->rbuf.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
    c->rbuf.append("\r\n");
}

static void add_prefixed(RaClient* c, char p, long long v) {
    char b[32];
    b[0] = p;
    auto r = std::to_chars(b + 1, b + sizeof b - 2, v);
    *r.ptr++ = '\r';
    *r.ptr++ = '\n';
    c->rbuf.append(b, r.ptr);
}

void add_int(RaClient* c, long long v) {
    add_prefixed(c, ':', v);
}
void add_array(RaClient* c, long long n) {
    add_prefixed(c, '*', n);
}
void add_bulk(RaClient* c, std::string_view s) {
    add_prefixed(c, '$', (long long)s.size());
    c->rbuf.append(s);
    c->rbuf.append("\r\n");
}
void add_null(RaClient* c) {
    c->rbuf.append("$-1\r\n");
}
void add_null_array(RaClient* c) {
    c->rbuf.append("*-1\r\n");
}
void add_ok(RaClient* c) {
    c->rbuf.append("+OK\r\n");
}

std::string format_double(double d) {
    if (std::isinf(d))
        return d > 0 ? "inf" : "-inf";
    char b[64];
    int n = snprintf(b, sizeof b, "%.17g", d);
    return std::string(b, n > 0 ? (size_t)n : 0);
}
void add_double(RaClient* c, double d) {
    add_bulk(c, format_double(d));
}

void reply_wrongtype(RaClient* c) {
    add_error(c, "WRONGTYPE Operation against a key holding the wrong kind of value");
}
void reply_syntax(RaClient* c) {
    add_error(c, "ERR syntax error");
}
void reply_not_int(RaClient* c) {
    add_error(c, "ERR value is not an integer or out of range");
}
void reply_arity(RaClient* c, std::string_view name) {
    std::string m = "ERR wrong number of arguments for '";
    for (char ch : name)
        m.push_back((char)tolower((unsigned char)ch));
    m += "' command";
    add_error(c, m);
}

void flush_rbuf(RaClient* c) {
    if (c->rbuf.empty())
        return;
    std::lock_guard<std::mutex> g(c->omu);
    if (c->out.empty())
        c->out.swap(c->rbuf);
    else
        c->out.append(c->rbuf);
    c->rbuf.clear();
}

void append_out(RaClient* c, std::string_view s) {
    std::lock_guard<std::mutex> g(c->omu);
    c->out.append(s);
}

// Integers are accepted only in their canonical form: optional minus, no leading zeros, no spaces.
bool parse_ll(std::string_view s, long long& v) {
    if (s.empty() || s.size() > 20)
        return false;
    if (s.size() == 1 && s[0] == '0') {
        v = 0;
        return true;
    }
    size_t i = 0;
    bool neg = false;
    if (s[0] == '-') {
        neg = true;
        i = 1;
        if (s.size() == 1)
            return false;
    }
    if (s[i] < '1' || s[i] > '9')
        return false;
    unsigned long long u = 0;
    for (; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        unsigned d = s[i] - '0';
        if (u > (~0ULL - d) / 10)
            return false;
        u = u * 10 + d;
    }
    if (neg) {
        if (u > (unsigned long long)LLONG_MAX + 1)
            return false;
        v = (long long)(0 - u);
    } else {
        if (u > (unsigned long long)LLONG_MAX)
            return false;
        v = (long long)u;
    }
    return true;
}

bool parse_long_double(std::string_view s, long double& v) {
    if (s.empty() || s.size() > 5000 || isspace((unsigned char)s[0]))
        return false;
    std::string t(s);
    char* end = nullptr;
    errno = 0;
    long double d = strtold(t.c_str(), &end);
    if (end != t.c_str() + t.size() || std::isnan(d))
        return false;
    if (errno == ERANGE && !std::isinf(d) && d != 0) // underflow of a tiny value is still a value
        errno = 0;
    if (errno == ERANGE)
        return false;
    v = d;
    return true;
}

bool parse_double(std::string_view s, double& v) {
    if (s.empty() || s.size() > 5000 || isspace((unsigned char)s[0]))
        return false;
    std::string t(s);
    char* end = nullptr;
    errno = 0;
    double d = strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || std::isnan(d))
        return false;
    if (errno == ERANGE && !std::isinf(d) && std::fabs(d) > 1)
        return false;
    v = d;
    return true;
}

bool eq_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i]))
            return false;
    return true;
}

// Glob patterns: * ? [set] [^set] [a-z] and backslash escapes. Iterative with one backtrack point for '*', so
// a hostile pattern costs at most pattern x string steps.
static bool class_match(std::string_view pat, size_t& p, unsigned char ch, bool nocase) {
    // pat[p] is just after '['
    bool neg = false, match = false;
    if (p < pat.size() && pat[p] == '^') {
        neg = true;
        p++;
    }
    auto low = [&](unsigned char x) { return nocase ? (unsigned char)tolower(x) : x; };
    while (p < pat.size() && pat[p] != ']') {
        if (pat[p] == '\\' && p + 1 < pat.size()) {
            p++;
            if (low(pat[p]) == low(ch))
                match = true;
            p++;
        } else if (p + 2 < pat.size() && pat[p + 1] == '-' && pat[p + 2] != ']') {
            unsigned char a = low(pat[p]), b = low(pat[p + 2]), x = low(ch);
            if (a > b)
                std::swap(a, b);
            if (x >= a && x <= b)
                match = true;
            p += 3;
        } else {
            if (low(pat[p]) == low(ch))
                match = true;
            p++;
        }
    }
    if (p < pat.size())
        p++; // past ']'
    return neg ? !match : match;
}

bool glob_match(std::string_view pat, std::string_view s, bool nocase) {
    size_t p = 0, i = 0, star_p = std::string_view::npos, star_i = 0;
    auto low = [&](unsigned char x) { return nocase ? (unsigned char)tolower(x) : x; };
    while (i < s.size()) {
        if (p < pat.size()) {
            char pc = pat[p];
            if (pc == '*') {
                while (p < pat.size() && pat[p] == '*')
                    p++;
                if (p == pat.size())
                    return true;
                star_p = p;
                star_i = i;
                continue;
            }
            if (pc == '?') {
                p++;
                i++;
                continue;
            }
            if (pc == '[') {
                size_t q = p + 1;
                if (class_match(pat, q, (unsigned char)s[i], nocase)) {
                    p = q;
                    i++;
                    continue;
                }
            } else {
                size_t q = p;
                if (pc == '\\' && q + 1 < pat.size())
                    q++;
                if (low(pat[q]) == low(s[i])) {
                    p = q + 1;
                    i++;
                    continue;
                }
            }
        }
        if (star_p == std::string_view::npos)
            return false;
        p = star_p;
        i = ++star_i;
    }
    while (p < pat.size() && pat[p] == '*')
        p++;
    return p == pat.size();
}

} // namespace ra

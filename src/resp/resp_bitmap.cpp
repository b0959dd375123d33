// Redis-protocol support library: bitmap commands over string values (SETBIT, GETBIT, BITCOUNT, BITPOS,
// BITOP, BITFIELD, BITFIELD_RO). Bit 0 is the most significant bit of the first byte; a string grows with
// zero bytes when a bit past its end is written, up to the longest string a request may carry.
#include "resp/resp_int.h"

#include <climits>

namespace ra {

// ---- arguments

// A bit offset: 0 up to the bits of the longest string. "#n" (allowed where multiply is set) counts in units
// of multiply bits.
static bool parse_bit_offset(std::string_view s, size_t multiply, uint64_t& off) {
    bool hash = multiply && !s.empty() && s[0] == '#';
    if (hash)
        s.remove_prefix(1);
    long long v;
    if (!parse_ll(s, v) || v < 0)
        return false;
    unsigned __int128 bits = (unsigned __int128)v * (hash ? multiply : 1);
    if (bits >> 3 >= RaGetLimits().max_bulk_len)
        return false;
    off = (uint64_t)bits;
    return true;
}

static void reply_bad_offset(RaClient* c) {
    add_error(c, "ERR bit offset is not an integer or out of range");
}

// The string at key for a bit command that writes: created when missing, grown to hold byte index last
// (when last is not npos). The key's previous contents decide between add and overwrite, returned in created.
static std::string* writable_bits(RaClient* c, Db* db, std::string_view key, size_t last, Entry*& e,
                                  bool& created) {
    bool wrong;
    e = lookup_type(c, db, key, Type::String, wrong);
    if (wrong)
        return nullptr;
    created = !e;
    if (!e)
        e = create_key(db, key, Type::String);
    std::string& s = str_ext(e);
    if (last != std::string::npos && s.size() <= last)
        s.resize(last + 1, '\0');
    return &s;
}

static void bits_done(Db* db, Entry* e, bool created) {
    if (created)
        key_added(db, e);
    else
        key_changed(db, e);
}

// ---- SETBIT, GETBIT

static void cmd_setbit(RaClient* c, Db* db, Args& a) {
    uint64_t off;
    if (!parse_bit_offset(a[2], 0, off)) {
        reply_bad_offset(c);
        return;
    }
    long long on;
    if (!parse_ll(a[3], on) || (on & ~1LL)) {
        add_error(c, "ERR bit is not an integer or out of range");
        return;
    }
    Entry* e;
    bool created;
    std::string* s = writable_bits(c, db, a[1], off >> 3, e, created);
    if (!s)
        return;
    uint8_t& byte = reinterpret_cast<uint8_t&>((*s)[off >> 3]);
    uint8_t mask = (uint8_t)(0x80 >> (off & 7));
    bool old = byte & mask;
    if (on)
        byte |= mask;
    else
        byte &= (uint8_t)~mask;
    bits_done(db, e, created);
    add_int(c, old ? 1 : 0);
}

static void cmd_getbit(RaClient* c, Db* db, Args& a) {
    uint64_t off;
    if (!parse_bit_offset(a[2], 0, off)) {
        reply_bad_offset(c);
        return;
    }
    bool wrong;
    Entry* e = lookup_type(c, db, a[1], Type::String, wrong);
    if (wrong)
        return;
    std::string_view s = e ? str_view(e) : std::string_view();
    size_t byte = off >> 3;
    add_int(c, byte < s.size() && ((uint8_t)s[byte] & (0x80 >> (off & 7))) ? 1 : 0);
}

// ---- ranges (BITCOUNT, BITPOS)

// start and end (inclusive, negative from the end) over len units, clamped; false when the range is empty.
static bool clamp_range(long long& start, long long& end, long long len) {
    if (start < 0)
        start += len;
    if (end < 0)
        end += len;
    if (start < 0)
        start = 0;
    if (end < 0)
        end = 0;
    if (end >= len)
        end = len - 1;
    return len > 0 && start <= end;
}

static bool parse_unit(const std::string& s, bool& bit) {
    if (eq_nocase(s, "byte"))
        bit = false;
    else if (eq_nocase(s, "bit"))
        bit = true;
    else
        return false;
    return true;
}

static long long popcount_bytes(const uint8_t* p, size_t n) {
    long long total = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        total += __builtin_popcountll(w);
    }
    for (; i < n; i++)
        total += __builtin_popcount(p[i]);
    return total;
}

// Set bits from bit first to bit last inclusive.
static long long popcount_bits(const uint8_t* p, uint64_t first, uint64_t last) {
    uint64_t b0 = first >> 3, b1 = last >> 3;
    uint8_t head = (uint8_t)(0xff >> (first & 7));
    uint8_t tail = (uint8_t)(0xff << (7 - (last & 7)));
    if (b0 == b1)
        return __builtin_popcount(p[b0] & head & tail);
    return __builtin_popcount(p[b0] & head) + popcount_bytes(p + b0 + 1, b1 - b0 - 1) +
           __builtin_popcount(p[b1] & tail);
}

// BITCOUNT key [start end [BYTE|BIT]]: a missing key counts 0 whatever the range says.
static void cmd_bitcount(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = lookup_type(c, db, a[1], Type::String, wrong);
    if (wrong)
        return;
    if (!e) {
        add_int(c, 0);
        return;
    }
    std::string_view s = str_view(e);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
    if (a.size() == 2) {
        add_int(c, popcount_bytes(p, s.size()));
        return;
    }
    if (a.size() != 4 && a.size() != 5) {
        reply_syntax(c);
        return;
    }
    long long start, end;
    if (!parse_ll(a[2], start) || !parse_ll(a[3], end)) {
        reply_not_int(c);
        return;
    }
    bool bit = false;
    if (a.size() == 5 && !parse_unit(a[4], bit)) {
        reply_syntax(c);
        return;
    }
    long long len = (long long)s.size() * (bit ? 8 : 1);
    if (!clamp_range(start, end, len)) {
        add_int(c, 0);
        return;
    }
    if (bit)
        add_int(c, popcount_bits(p, (uint64_t)start, (uint64_t)end));
    else
        add_int(c, popcount_bytes(p + start, (size_t)(end - start + 1)));
}

// First bit equal to want from bit first to bit last inclusive, or -1.
static long long find_bit(const uint8_t* p, uint64_t first, uint64_t last, bool want) {
    uint64_t i = first;
    while (i <= last) {
        if ((i & 7) == 0 && i + 7 <= last) {
            uint8_t skip = want ? 0x00 : 0xff;
            if (p[i >> 3] == skip) {
                i += 8;
                continue;
            }
        }
        bool v = p[i >> 3] & (0x80 >> (i & 7));
        if (v == want)
            return (long long)i;
        i++;
    }
    return -1;
}

// BITPOS key bit [start [end [BYTE|BIT]]]. Looking for a clear bit without an end, the string reads as if
// zero bytes followed it, so an all-set string answers the first bit past it.
static void cmd_bitpos(RaClient* c, Db* db, Args& a) {
    long long want;
    if (!parse_ll(a[2], want)) {
        reply_not_int(c);
        return;
    }
    if (want != 0 && want != 1) {
        add_error(c, "ERR The bit argument must be 1 or 0.");
        return;
    }
    bool wrong;
    Entry* e = lookup_type(c, db, a[1], Type::String, wrong);
    if (wrong)
        return;
    if (!e) {
        add_int(c, want ? -1 : 0);
        return;
    }
    if (a.size() > 6) {
        reply_syntax(c);
        return;
    }
    std::string_view s = str_view(e);
    long long start = 0, end = -1;
    bool bit = false, end_given = a.size() >= 5;
    if ((a.size() >= 4 && !parse_ll(a[3], start)) || (end_given && !parse_ll(a[4], end))) {
        reply_not_int(c);
        return;
    }
    if (a.size() == 6 && !parse_unit(a[5], bit)) {
        reply_syntax(c);
        return;
    }
    long long len = (long long)s.size() * (bit ? 8 : 1);
    if (!clamp_range(start, end, len)) {
        add_int(c, -1);
        return;
    }
    uint64_t first = bit ? (uint64_t)start : (uint64_t)start * 8;
    uint64_t last = bit ? (uint64_t)end : (uint64_t)end * 8 + 7;
    long long pos = find_bit(reinterpret_cast<const uint8_t*>(s.data()), first, last, want);
    if (pos < 0 && !want && !end_given)
        pos = (long long)last + 1;
    add_int(c, pos);
}

// ---- BITOP

static void cmd_bitop(RaClient* c, Db* db, Args& a) {
    enum class Op { And, Or, Xor, Not } op;
    if (eq_nocase(a[1], "and"))
        op = Op::And;
    else if (eq_nocase(a[1], "or"))
        op = Op::Or;
    else if (eq_nocase(a[1], "xor"))
        op = Op::Xor;
    else if (eq_nocase(a[1], "not"))
        op = Op::Not;
    else {
        reply_syntax(c);
        return;
    }
    if (op == Op::Not && a.size() != 4) {
        add_error(c, "ERR BITOP NOT must be called with a single source key.");
        return;
    }
    std::vector<std::string_view> src;
    size_t maxlen = 0;
    for (size_t i = 3; i < a.size(); i++) {
        bool wrong;
        Entry* e = lookup_type(c, db, a[i], Type::String, wrong);
        if (wrong)
            return;
        src.push_back(e ? str_view(e) : std::string_view());
        maxlen = std::max(maxlen, src.back().size());
    }
    std::string out(maxlen, '\0');
    for (size_t j = 0; j < maxlen; j++) {
        auto at = [&](size_t k) { return j < src[k].size() ? (uint8_t)src[k][j] : (uint8_t)0; };
        uint8_t v = at(0);
        if (op == Op::Not)
            v = (uint8_t)~v;
        for (size_t k = 1; k < src.size(); k++)
            v = op == Op::And  ? (uint8_t)(v & at(k))
                : op == Op::Or ? (uint8_t)(v | at(k))
                               : (uint8_t)(v ^ at(k));
        out[j] = (char)v;
    }
    if (maxlen == 0)
        delete_key(db, a[2]);
    else
        set_string(db, a[2], std::move(out), 0, false);
    add_int(c, (long long)maxlen);
}

// ---- BITFIELD

struct BitField {
    enum Kind { Get, Set, Incr } kind;
    bool sign;
    unsigned bits;
    uint64_t off;
    long long arg;
    enum Overflow { Wrap, Sat, Fail } ovf;
};

static bool parse_field_type(std::string_view s, bool& sign, unsigned& bits) {
    if (s.size() < 2 || (s[0] != 'i' && s[0] != 'u' && s[0] != 'I' && s[0] != 'U'))
        return false;
    sign = s[0] == 'i' || s[0] == 'I';
    long long n;
    if (!parse_ll(s.substr(1), n) || n < 1 || n > (sign ? 64 : 63))
        return false;
    bits = (unsigned)n;
    return true;
}

// The operations of a BITFIELD request; false with the error sent. ro refuses anything but GET.
static bool parse_bitfield(RaClient* c, const Args& a, bool ro, std::vector<BitField>& ops) {
    BitField::Overflow ovf = BitField::Wrap;
    for (size_t i = 2; i < a.size(); i++) {
        const std::string& w = a[i];
        size_t left = a.size() - i - 1;
        BitField f{};
        if (eq_nocase(w, "get") && left >= 2)
            f.kind = BitField::Get;
        else if (eq_nocase(w, "set") && left >= 3)
            f.kind = BitField::Set;
        else if (eq_nocase(w, "incrby") && left >= 3)
            f.kind = BitField::Incr;
        else if (eq_nocase(w, "overflow") && left >= 1) {
            const std::string& o = a[++i];
            if (eq_nocase(o, "wrap"))
                ovf = BitField::Wrap;
            else if (eq_nocase(o, "sat"))
                ovf = BitField::Sat;
            else if (eq_nocase(o, "fail"))
                ovf = BitField::Fail;
            else {
                add_error(c, "ERR Invalid OVERFLOW type specified");
                return false;
            }
            continue;
        } else {
            reply_syntax(c);
            return false;
        }
        if (ro && f.kind != BitField::Get) {
            add_error(c, "ERR BITFIELD_RO only supports the GET subcommand");
            return false;
        }
        if (!parse_field_type(a[i + 1], f.sign, f.bits)) {
            add_error(c,
                      "ERR Invalid bitfield type. Use something like i16 u8. Note that u64 is not supported "
                      "but i64 is.");
            return false;
        }
        if (!parse_bit_offset(a[i + 2], f.bits, f.off)) {
            reply_bad_offset(c);
            return false;
        }
        if (f.kind != BitField::Get && !parse_ll(a[i + 3], f.arg)) {
            reply_not_int(c);
            return false;
        }
        f.ovf = ovf;
        ops.push_back(f);
        i += f.kind == BitField::Get ? 2 : 3;
    }
    return true;
}

static uint64_t read_bits(std::string_view s, uint64_t off, unsigned bits) {
    uint64_t v = 0;
    for (unsigned j = 0; j < bits; j++) {
        uint64_t b = off + j;
        size_t byte = b >> 3;
        int bit = byte < s.size() ? ((uint8_t)s[byte] >> (7 - (b & 7))) & 1 : 0;
        v = (v << 1) | (uint64_t)bit;
    }
    return v;
}

static void write_bits(std::string& s, uint64_t off, unsigned bits, uint64_t v) {
    for (unsigned j = 0; j < bits; j++) {
        uint64_t b = off + j;
        uint8_t mask = (uint8_t)(0x80 >> (b & 7));
        if ((v >> (bits - 1 - j)) & 1)
            s[b >> 3] = (char)((uint8_t)s[b >> 3] | mask);
        else
            s[b >> 3] = (char)((uint8_t)s[b >> 3] & (uint8_t)~mask);
    }
}

static long long to_signed(uint64_t v, unsigned bits) {
    if (bits == 64)
        return (long long)v;
    if (v & (1ULL << (bits - 1)))
        v |= ~0ULL << bits;
    return (long long)v;
}

// The value stored for old + incr (SET: incr = value, old = 0) in a field of bits, under the overflow rule;
// false when FAIL refuses it.
static bool field_result(const BitField& f, long long old, long long incr, long long& out) {
    if (f.sign) {
        __int128 lo = -((__int128)1 << (f.bits - 1)), hi = ((__int128)1 << (f.bits - 1)) - 1;
        __int128 r = (__int128)old + incr;
        if (r >= lo && r <= hi) {
            out = (long long)r;
            return true;
        }
        if (f.ovf == BitField::Fail)
            return false;
        if (f.ovf == BitField::Sat) {
            out = (long long)(r > hi ? hi : lo);
            return true;
        }
        uint64_t mask = f.bits == 64 ? ~0ULL : (1ULL << f.bits) - 1;
        out = to_signed((uint64_t)r & mask, f.bits);
        return true;
    }
    __int128 hi = ((__int128)1 << f.bits) - 1;
    __int128 r = (__int128)(uint64_t)old + incr;
    if (f.kind == BitField::Set)
        r = incr;
    if (r >= 0 && r <= hi) {
        out = (long long)r;
        return true;
    }
    if (f.ovf == BitField::Fail)
        return false;
    if (f.ovf == BitField::Sat) {
        out = (long long)(r > hi ? hi : 0);
        return true;
    }
    out = (long long)((uint64_t)r & (uint64_t)hi);
    return true;
}

static void bitfield_generic(RaClient* c, Db* db, Args& a, bool ro) {
    std::vector<BitField> ops;
    if (!parse_bitfield(c, a, ro, ops))
        return;
    size_t last = std::string::npos; // last byte a write reaches
    for (auto& f : ops)
        if (f.kind != BitField::Get) {
            size_t b = (size_t)((f.off + f.bits - 1) >> 3);
            last = last == std::string::npos ? b : std::max(last, b);
        }
    Entry* e = nullptr;
    bool created = false;
    std::string* ws = nullptr;
    if (last != std::string::npos) {
        ws = writable_bits(c, db, a[1], last, e, created);
        if (!ws)
            return;
    } else {
        bool wrong;
        e = lookup_type(c, db, a[1], Type::String, wrong);
        if (wrong)
            return;
    }
    add_array(c, (long long)ops.size());
    for (auto& f : ops) {
        std::string_view s = ws ? std::string_view(*ws) : e ? str_view(e) : std::string_view();
        uint64_t raw = read_bits(s, f.off, f.bits);
        long long old = f.sign ? to_signed(raw, f.bits) : (long long)raw;
        if (f.kind == BitField::Get) {
            add_int(c, old);
            continue;
        }
        long long v;
        if (!field_result(f, f.kind == BitField::Set ? 0 : old, f.arg, v)) {
            add_null(c);
            continue;
        }
        write_bits(*ws, f.off, f.bits, (uint64_t)v);
        add_int(c, f.kind == BitField::Set ? old : v);
    }
    if (ws)
        bits_done(db, e, created);
}

static void cmd_bitfield(RaClient* c, Db* db, Args& a) {
    bitfield_generic(c, db, a, false);
}
static void cmd_bitfield_ro(RaClient* c, Db* db, Args& a) {
    bitfield_generic(c, db, a, true);
}

void register_bitmap_commands(std::vector<Cmd>& t) {
    const char* w = "@write @bitmap";
    const char* r = "@read @bitmap";
    t.push_back({"setbit", 4, F_WRITE, 1, 1, 1, cmd_setbit, RA_CMD_WRITE, w});
    t.push_back({"getbit", 3, 0, 1, 1, 1, cmd_getbit, RA_CMD_WRITE, r});
    t.push_back({"bitcount", -2, 0, 1, 1, 1, cmd_bitcount, RA_CMD_WRITE, r});
    t.push_back({"bitpos", -3, 0, 1, 1, 1, cmd_bitpos, RA_CMD_WRITE, r});
    t.push_back({"bitop", -4, F_WRITE, 2, -1, 1, cmd_bitop, RA_CMD_WRITE, w});
    t.push_back({"bitfield", -2, F_WRITE, 1, 1, 1, cmd_bitfield, RA_CMD_WRITE, w});
    t.push_back({"bitfield_ro", -2, 0, 1, 1, 1, cmd_bitfield_ro, RA_CMD_WRITE, r});
}

} // namespace ra

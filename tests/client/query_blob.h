// Builders of the query formats for tests: blob value collections (property specs and query specs) laid out
// in the documented format, expression byte code and hash filters.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "client/query.h"

namespace query_blob {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------------------
// Blob builder: values laid out after the offset table in the documented format
// ---------------------------------------------------------------------------------------------------------

struct Val {
    bool absent = false;
    uint16_t flags = 0;
    uint8_t type = 0;
    Bytes bytes;
    int32_t length_override = -1; // write another length than the bytes carry
    uint8_t reserved = 0;
};

template <class T> inline Bytes raw(T v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

inline Val v_i32(int32_t x) {
    return Val{false, 0, INT32_TC, raw(x)};
}
inline Val v_u32(uint32_t x) {
    return Val{false, 0, UINT32_TC, raw(x)};
}
inline Val v_i64(int64_t x) {
    return Val{false, 0, INT64_TC, raw(x)};
}
inline Val v_u64(uint64_t x) {
    return Val{false, 0, UINT64_TC, raw(x)};
}
inline Val v_i16(int16_t x) {
    return Val{false, 0, INT16_TC, raw(x)};
}
inline Val v_u16(uint16_t x) {
    return Val{false, 0, UINT16_TC, raw(x)};
}
inline Val v_sb(int8_t x) {
    return Val{false, 0, SBYTE_TC, raw(x)};
}
inline Val v_b(uint8_t x) {
    return Val{false, 0, BYTE_TC, raw(x)};
}
inline Val v_dbl(double x) {
    return Val{false, 0, DOUBLE_TC, raw(x)};
}
inline Val v_flt(float x) {
    return Val{false, 0, SINGLE_TC, raw(x)};
}
inline Val v_dt(int64_t x) {
    return Val{false, 0, DATETIME_TC, raw(x)};
}
inline Val v_str(const std::string& s) {
    return Val{false, 0, STRING_TC, Bytes(s.begin(), s.end())};
}
inline Val v_bytes(const Bytes& b) {
    return Val{false, 0, BYTEARRAY_TC, b};
}
inline Val v_null(uint8_t type) {
    return Val{false, BLOB_VALUE_FLAG_NULL, type, {}};
}
inline Val v_absent() {
    Val v;
    v.absent = true;
    return v;
}
inline Val v_guid(uint64_t w0, uint64_t w1) {
    Bytes b = raw(w0);
    Bytes c = raw(w1);
    b.insert(b.end(), c.begin(), c.end());
    return Val{false, 0, GUID_TC, b};
}
inline Val v_dec(int16_t sign, int16_t exp, uint32_t hi, uint32_t m, uint32_t lo) {
    DECIMAL_VALUE d{sign, exp, hi, m, lo};
    return Val{false, 0, DECIMAL_TC, raw(d)};
}
inline Val v_bitmap(std::vector<std::pair<int32_t, uint32_t>> chunks) {
    Bytes b;
    for (auto [off, bits] : chunks) {
        Bytes o = raw(off), t = raw(bits);
        b.insert(b.end(), o.begin(), o.end());
        b.insert(b.end(), t.begin(), t.end());
    }
    return Val{false, 0, SPARSEBITMAP_TC, b};
}
inline Val tagged(Val v) {
    v.flags |= BLOB_VALUE_FLAG_TAG;
    return v;
}

inline Bytes build(const std::vector<Val>& vals, const std::array<uint16_t, 8>& params) {
    uint32_t n = uint32_t(vals.size());
    Bytes b(SIZEOF_BLOB_COLLECTION_HEADER + 4 * n, 0);
    std::memcpy(&b[4], &n, 2);
    std::memcpy(&b[8], params.data(), 16);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t off = BLOB_VALUE_ABSENT;
        if (!vals[i].absent) {
            while (b.size() % 4)
                b.push_back(0);
            off = uint32_t(b.size());
            uint32_t len = vals[i].length_override >= 0 ? uint32_t(vals[i].length_override)
                                                        : uint32_t(vals[i].bytes.size());
            Bytes h(8, 0);
            std::memcpy(&h[0], &len, 4);
            std::memcpy(&h[4], &vals[i].flags, 2);
            h[6] = vals[i].type;
            h[7] = vals[i].reserved;
            b.insert(b.end(), h.begin(), h.end());
            b.insert(b.end(), vals[i].bytes.begin(), vals[i].bytes.end());
        }
        std::memcpy(&b[SIZEOF_BLOB_COLLECTION_HEADER + 4 * i], &off, 4);
    }
    uint32_t size = uint32_t(b.size());
    std::memcpy(&b[0], &size, 4);
    return b;
}

inline constexpr uint16_t NONE = 0xFFFF;

inline Bytes prop_spec(const std::vector<Val>& vals,
                       std::array<uint16_t, 8> slots = {NONE, NONE, NONE, NONE, NONE, NONE, NONE, NONE}) {
    return build(vals, slots);
}

inline Bytes query_spec(std::vector<Val> vals, uint16_t expr, uint16_t filter = NONE, uint16_t merge = NONE) {
    return build(vals, {filter, expr, merge, NONE, NONE, NONE, NONE, NONE});
}

// ---------------------------------------------------------------------------------------------------------
// Expression builder (prefix byte code)
// ---------------------------------------------------------------------------------------------------------

inline void put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline Bytes cmp(unsigned oper, unsigned cmpd, uint16_t i1, uint16_t i2, uint8_t op = QUERY_OP_COMPARE) {
    Bytes b{op, uint8_t((cmpd << 4) | oper)};
    put16(b, i1);
    put16(b, i2);
    return b;
}
inline Bytes contains(unsigned cmpd, uint16_t i1, uint16_t i2) {
    return cmp(QUERY_CMP_CASE_SENSITIVE, cmpd, i1, i2, QUERY_OP_STRING_CONTAINS);
}
inline Bytes un(uint8_t op, const Bytes& e) {
    Bytes b{op};
    b.insert(b.end(), e.begin(), e.end());
    return b;
}
inline Bytes bin(uint8_t op, const Bytes& x, const Bytes& y) {
    Bytes b = un(op, x);
    b.insert(b.end(), y.begin(), y.end());
    return b;
}
inline Bytes NOT(const Bytes& e) {
    return un(QUERY_OP_NOT, e);
}
inline Bytes AND(const Bytes& x, const Bytes& y) {
    return bin(QUERY_OP_AND, x, y);
}
inline Bytes OR(const Bytes& x, const Bytes& y) {
    return bin(QUERY_OP_OR, x, y);
}
inline Bytes EQ(const Bytes& x, const Bytes& y) {
    return bin(QUERY_OP_EQUALS, x, y);
}
inline Bytes tags2(uint8_t op, uint16_t p, uint16_t q) {
    Bytes b{op};
    put16(b, p);
    put16(b, q);
    return b;
}
inline Bytes has_tags(uint16_t p, uint16_t m, uint16_t t) {
    Bytes b{QUERY_OP_HAS_TAGS};
    put16(b, p);
    put16(b, m);
    put16(b, t);
    return b;
}

// A query spec whose last value is the expression.
inline Bytes query_with(std::vector<Val> vals, const Bytes& expr) {
    vals.push_back(v_bytes(expr));
    return query_spec(vals, uint16_t(vals.size() - 1));
}

inline Bytes filter(std::vector<std::vector<uint16_t>> groups) {
    // each group: type, then triplets; type 0xFF00|t makes a group of count 0.
    Bytes b;
    for (auto& g : groups) {
        b.push_back(uint8_t(g[0]));
        b.push_back(uint8_t((g.size() - 1) / 3));
        for (size_t i = 1; i < g.size(); ++i)
            put16(b, g[i]);
    }
    return b;
}

} // namespace query_blob

// Query property matching: validation of property and query specs, evaluation of a query expression
// against one object's property spec, value comparison and tag merging. Stateless; every function may
// run on any thread. Blobs arrive from applications and from the network, so validation reads every
// byte through bounds-checked accessors and never stops on a consistency failure; evaluation runs only
// on query specs that passed validation.
#include "client/query.h"

#include <cstring>

#include "common/sys_util.h"

namespace {

inline uint16_t rd16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t rd64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void wr32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}

// Header fields of a value, read without assuming alignment (a blob may follow object data anywhere).
struct ValueView {
    uint32_t length;
    uint16_t flags;
    uint8_t type_code;
    uint8_t reserved;
    const uint8_t* bytes;
    bool is_null() const { return (flags & BLOB_VALUE_FLAG_NULL) != 0; }
};

inline ValueView view_of(const BLOB_VALUE* pv) {
    const auto* p = reinterpret_cast<const uint8_t*>(pv);
    return ValueView{rd32(p), rd16(p + 4), p[6], p[7], p + SIZEOF_BLOB_VALUE_HEADER};
}

// Length a valid non-null value of the type must have: >= 0 fixed, -1 any, -2 not valid in a blob.
int required_length(uint8_t type_code) {
    switch (type_code) {
    case BOOLEAN_TC:
    case SBYTE_TC:
    case BYTE_TC:
        return 1;
    case CHAR_TC:
    case INT16_TC:
    case UINT16_TC:
        return 2;
    case INT32_TC:
    case UINT32_TC:
    case SINGLE_TC:
        return 4;
    case INT64_TC:
    case UINT64_TC:
    case DOUBLE_TC:
    case DATETIME_TC:
        return 8;
    case DECIMAL_TC:
    case GUID_TC:
        return 16;
    case TYPESIGNATURE_TC:
        return 32;
    case STRING_TC:
    case BYTEARRAY_TC:
    case SPARSEBITMAP_TC:
        return -1;
    default:
        return -2;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Validation: a bounds-checked view of an untrusted blob
// ---------------------------------------------------------------------------------------------------------

class BlobCheck {
public:
    BlobCheck(const uint8_t* blob, uint32_t len) : b_(blob), len_(len) {}

    uint16_t value_count() const { return rd16(b_ + 4); }
    uint16_t param(int i) const { return rd16(b_ + 8 + 2 * i); }
    uint32_t offset_of(uint32_t index) const { return rd32(b_ + SIZEOF_BLOB_COLLECTION_HEADER + 4 * index); }

    // Header checks of step 1.
    bool header_ok() const {
        if (b_ == nullptr || len_ < 28)
            return false;
        if (rd32(b_) != len_ || rd16(b_ + 6) != 0)
            return false;
        uint32_t n = value_count();
        return n >= 1 && uint64_t(len_) >= SIZEOF_BLOB_COLLECTION_HEADER + 4ull * n;
    }

    // Every present value lies inside the blob with a valid header, type and length.
    bool values_ok() const {
        for (uint32_t i = 0; i < value_count(); ++i) {
            uint32_t off = offset_of(i);
            if (off == BLOB_VALUE_ABSENT)
                continue;
            if (uint64_t(off) + SIZEOF_BLOB_VALUE_HEADER > len_)
                return false;
            const uint8_t* p = b_ + off;
            uint32_t vlen = rd32(p);
            uint16_t flags = rd16(p + 4);
            uint8_t type = p[6];
            if (uint64_t(off) + SIZEOF_BLOB_VALUE_HEADER + vlen > len_)
                return false;
            if (p[7] != 0 || (flags & ~BLOB_VALUE_FLAGS_ALLOWED) != 0)
                return false;
            if (flags & BLOB_VALUE_FLAG_NULL) {
                if (vlen != 0)
                    return false;
                continue;
            }
            int req = required_length(type);
            if (req == -2 || (req >= 0 && uint32_t(req) != vlen))
                return false;
        }
        return true;
    }

    // A present value below value_count (values_ok has already put it inside the blob).
    bool present(uint32_t index) const {
        return index < value_count() && offset_of(index) != BLOB_VALUE_ABSENT;
    }

    bool present_of_type(uint32_t index, uint8_t type) const {
        return present(index) && b_[offset_of(index) + 6] == type;
    }

    const uint8_t* value_bytes(uint32_t index, uint32_t* plen) const {
        const uint8_t* p = b_ + offset_of(index);
        *plen = rd32(p);
        return p + SIZEOF_BLOB_VALUE_HEADER;
    }

private:
    const uint8_t* b_;
    uint32_t len_;
};

// Expression byte code validation: reads the operator at pc and recursively its operands.
class ExprCheck {
public:
    ExprCheck(const BlobCheck& blob, const uint8_t* code, uint32_t len)
        : blob_(blob), code_(code), len_(len) {}

    bool valid(uint32_t& pc, int depth) {
        if (depth >= QUERY_MAX_EXPR_DEPTH || pc >= len_)
            return false;
        uint8_t op = code_[pc++];
        switch (op) {
        case QUERY_OP_NOT:
            return valid(pc, depth + 1);
        case QUERY_OP_AND:
        case QUERY_OP_OR:
        case QUERY_OP_EQUALS:
            return valid(pc, depth + 1) && valid(pc, depth + 1);
        case QUERY_OP_HAS_ANY_TAG:
        case QUERY_OP_HAS_ALL_TAGS: {
            uint16_t prop, query;
            if (!take16(pc, prop) || !take16(pc, query))
                return false;
            return prop != 0xFFFF && blob_.present_of_type(query, SPARSEBITMAP_TC);
        }
        case QUERY_OP_HAS_TAGS: {
            uint16_t prop, mask, tags;
            if (!take16(pc, prop) || !take16(pc, mask) || !take16(pc, tags))
                return false;
            return prop != 0xFFFF && blob_.present_of_type(mask, SPARSEBITMAP_TC) &&
                   blob_.present_of_type(tags, SPARSEBITMAP_TC);
        }
        case QUERY_OP_COMPARE:
        case QUERY_OP_STRING_CONTAINS: {
            uint8_t cmp;
            uint16_t i1, i2;
            if (!take8(pc, cmp) || !take16(pc, i1) || !take16(pc, i2))
                return false;
            if (i1 == 0xFFFF || i2 == 0xFFFF)
                return false;
            unsigned oper = cmp & 0x0F, cmpd = cmp >> 4;
            if (op == QUERY_OP_COMPARE) {
                if (oper > QUERY_CMP_GREATER_THAN || cmpd > QUERY_CMPD_PROP_WITH_PROP)
                    return false;
                return cmpd != QUERY_CMPD_PROP_WITH_QUERY || blob_.present(i2);
            }
            if (oper != QUERY_CMP_CASE_SENSITIVE || cmpd > QUERY_CMPD_QUERY_WITH_PROP)
                return false;
            if (cmpd == QUERY_CMPD_PROP_WITH_QUERY)
                return blob_.present(i2);
            if (cmpd == QUERY_CMPD_QUERY_WITH_PROP)
                return blob_.present(i1);
            return true;
        }
        default:
            return false;
        }
    }

private:
    bool take8(uint32_t& pc, uint8_t& v) {
        if (pc + 1 > len_)
            return false;
        v = code_[pc++];
        return true;
    }
    bool take16(uint32_t& pc, uint16_t& v) {
        if (uint64_t(pc) + 2 > len_)
            return false;
        v = rd16(code_ + pc);
        pc += 2;
        return true;
    }

    const BlobCheck& blob_;
    const uint8_t* code_;
    uint32_t len_;
};

// Hashtable filter: groups of (type 0|1, count, count x {slot <= 7, value != 0xFFFF, present query index})
// that fill the value exactly. Groups of count 0 are passed over; the daemon's query index copes with them.
bool filter_valid(const BlobCheck& blob, const uint8_t* p, uint32_t len) {
    uint32_t pos = 0;
    while (pos < len) {
        if (pos + 2 > len)
            return false;
        uint8_t type = p[pos], count = p[pos + 1];
        pos += 2;
        if (type != VESKLIB_QUERY_INDEX_MATCH_ANY && type != VESKLIB_QUERY_INDEX_MATCH_ALL)
            return false;
        for (unsigned e = 0; e < count; ++e) {
            if (uint64_t(pos) + 6 > len)
                return false;
            uint16_t slot = rd16(p + pos), value = rd16(p + pos + 2), index = rd16(p + pos + 4);
            pos += 6;
            if (slot > 7 || value == 0xFFFF || !blob.present(index))
                return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Evaluation
// ---------------------------------------------------------------------------------------------------------

struct QUERY_OP_EVAL_ARGS {
    int recursion_depth;
    uint32_t query_pc;
    const BLOB_VALUE* pquery;
    const BLOB_VALUE_COLLECTION* pspec_query_blob;
    const BLOB_VALUE_COLLECTION* pspec_property_blob;
};

uint8_t next8(QUERY_OP_EVAL_ARGS* a) {
    ValueView q = view_of(a->pquery);
    SYS_ASSERT(a->query_pc + 1 <= q.length);
    return q.bytes[a->query_pc++];
}

uint16_t next16(QUERY_OP_EVAL_ARGS* a) {
    ValueView q = view_of(a->pquery);
    SYS_ASSERT(uint64_t(a->query_pc) + 2 <= q.length);
    uint16_t v = rd16(q.bytes + a->query_pc);
    a->query_pc += 2;
    return v;
}

const BLOB_VALUE* Query_prop_operand(QUERY_OP_EVAL_ARGS* a) {
    return Blob_maybe_get_value(a->pspec_property_blob, next16(a));
}

const BLOB_VALUE* Query_query_operand(QUERY_OP_EVAL_ARGS* a) {
    return Blob_get_value(a->pspec_query_blob, next16(a));
}

void Query_comparison_operator(QUERY_OP_EVAL_ARGS* a, unsigned* oper, unsigned* cmpd) {
    uint8_t c = next8(a);
    *oper = c & 0x0F;
    *cmpd = c >> 4;
}

bool same_bytes(const ValueView& x, const ValueView& y) {
    return x.type_code == y.type_code && x.length == y.length && x.is_null() == y.is_null() &&
           std::memcmp(x.bytes, y.bytes, x.length) == 0;
}

bool eval_compare(unsigned oper, const BLOB_VALUE* a, const BLOB_VALUE* b) {
    ValueView x = view_of(a), y = view_of(b);
    bool small = x.length <= 8 && y.length <= 8;
    switch (oper) {
    case QUERY_CMP_EQUAL:
        return small ? Blob_compare(a, b) == 0 : same_bytes(x, y);
    case QUERY_CMP_NOT_EQUAL:
        return small ? Blob_compare(a, b) != 0 : !same_bytes(x, y);
    case QUERY_CMP_LESS_THAN:
        return Blob_compare(a, b) < 0;
    case QUERY_CMP_LESS_OR_EQUAL:
        return Blob_compare(a, b) <= 0;
    case QUERY_CMP_GREATER_OR_EQUAL:
        return Blob_compare(a, b) >= 0;
    case QUERY_CMP_GREATER_THAN:
        return Blob_compare(a, b) > 0;
    default:
        SYS_ASSERT(oper <= QUERY_CMP_GREATER_THAN);
        return false;
    }
}

// Length of the UTF-8 character whose lead byte is given.
unsigned utf8_char_len(uint8_t lead) {
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    if ((lead & 0xFC) == 0xF8)
        return 5;
    if ((lead & 0xFE) == 0xFC)
        return 6;
    return 1;
}

// Whether the containee occurs in the container starting at a character boundary of the container.
// Every boundary is tried, so a failed partial match does not hide a match that begins inside it.
bool string_contains(const ValueView& container, const ValueView& containee) {
    if (containee.length > container.length)
        return false;
    if (containee.length == 0)
        return true;
    uint32_t last = container.length - containee.length;
    for (uint32_t pos = 0; pos <= last; pos += utf8_char_len(container.bytes[pos])) {
        if (std::memcmp(container.bytes + pos, containee.bytes, containee.length) == 0)
            return true;
    }
    return false;
}

struct Chunks {
    const uint8_t* p;
    uint32_t n;
    int32_t offset(uint32_t i) const { return int32_t(rd32(p + 8 * i)); }
    uint32_t bits(uint32_t i) const { return rd32(p + 8 * i + 4); }
    uint32_t bits_at(int32_t off) const {
        for (uint32_t i = 0; i < n; ++i)
            if (offset(i) == off)
                return bits(i);
        return 0;
    }
};

Chunks chunks_of(const ValueView& v) {
    return Chunks{v.bytes, v.is_null() ? 0 : v.length / 8};
}

bool has_any_tag(const ValueView& p, const ValueView& q) {
    if (p.type_code != SPARSEBITMAP_TC)
        return false;
    if (p.is_null())
        return q.is_null();
    if (q.is_null())
        return false;
    Chunks P = chunks_of(p), Q = chunks_of(q);
    uint32_t i = 0, j = 0;
    while (i < P.n && j < Q.n) {
        if (Q.offset(j) < P.offset(i)) {
            ++j;
        } else if (P.offset(i) < Q.offset(j)) {
            ++i;
        } else {
            if (P.bits(i) & Q.bits(j))
                return true;
            ++i;
            ++j;
        }
    }
    return false;
}

bool has_all_tags(const ValueView& p, const ValueView& q) {
    if (p.type_code != SPARSEBITMAP_TC)
        return false;
    if (p.is_null())
        return q.is_null();
    if (q.is_null())
        return false;
    Chunks P = chunks_of(p), Q = chunks_of(q);
    uint32_t i = 0, j = 0;
    while (j < Q.n) {
        if (i >= P.n || Q.offset(j) < P.offset(i)) {
            if (Q.bits(j) != 0)
                return false;
            ++j;
        } else if (Q.offset(j) == P.offset(i)) {
            if ((Q.bits(j) & ~P.bits(i)) != 0)
                return false;
            ++j;
        } else {
            ++i;
        }
    }
    return true;
}

bool has_tags(const ValueView& p, const ValueView& m, const ValueView& t) {
    if (p.type_code != SPARSEBITMAP_TC)
        return false;
    if (p.is_null())
        return m.is_null();
    Chunks P = chunks_of(p), M = chunks_of(m), T = chunks_of(t);
    for (uint32_t k = 0; k < M.n; ++k) {
        uint32_t sel = M.bits(k);
        if (sel == 0)
            continue;
        if ((sel & (T.bits_at(M.offset(k)) ^ P.bits_at(M.offset(k)))) != 0)
            return false;
    }
    return true;
}

bool Query_process_operator(QUERY_OP_EVAL_ARGS* a, bool skip) {
    a->recursion_depth++;
    SYS_ASSERT(a->recursion_depth <= QUERY_MAX_EXPR_DEPTH);
    bool result = false;
    uint8_t op = next8(a);
    switch (op) {
    case QUERY_OP_NOT:
        result = !Query_process_operator(a, skip);
        if (skip)
            result = false;
        break;
    case QUERY_OP_AND:
        result = Query_process_operator(a, skip);
        if (!result) {
            Query_process_operator(a, true);
        } else {
            result = Query_process_operator(a, skip);
        }
        break;
    case QUERY_OP_OR:
        result = Query_process_operator(a, skip);
        if (result) {
            Query_process_operator(a, true);
        } else {
            result = Query_process_operator(a, skip);
        }
        break;
    case QUERY_OP_EQUALS: {
        bool r1 = Query_process_operator(a, skip);
        bool r2 = Query_process_operator(a, skip);
        result = (r1 == r2);
        break;
    }
    case QUERY_OP_COMPARE:
    case QUERY_OP_STRING_CONTAINS: {
        unsigned oper, cmpd;
        Query_comparison_operator(a, &oper, &cmpd);
        const BLOB_VALUE *op1 = nullptr, *op2 = nullptr;
        if (cmpd == QUERY_CMPD_PROP_WITH_QUERY) {
            op1 = Query_prop_operand(a);
            op2 = Query_query_operand(a);
        } else if (cmpd == QUERY_CMPD_PROP_WITH_PROP) {
            op1 = Query_prop_operand(a);
            op2 = Query_prop_operand(a);
        } else {
            SYS_ASSERT(op == QUERY_OP_STRING_CONTAINS && cmpd == QUERY_CMPD_QUERY_WITH_PROP);
            op1 = Query_query_operand(a);
            op2 = Query_prop_operand(a);
        }
        if (skip || op1 == nullptr || op2 == nullptr)
            break;
        if (op == QUERY_OP_COMPARE) {
            result = eval_compare(oper, op1, op2);
        } else {
            ValueView c = view_of(op1), e = view_of(op2);
            // A property of another type is an outside value that does not match, never a broken
            // invariant: the daemon evaluates specs it did not write.
            if (c.is_null() || e.is_null() || c.type_code != STRING_TC || e.type_code != STRING_TC)
                break;
            result = string_contains(c, e);
        }
        break;
    }
    case QUERY_OP_HAS_ANY_TAG:
    case QUERY_OP_HAS_ALL_TAGS: {
        const BLOB_VALUE* p = Query_prop_operand(a);
        const BLOB_VALUE* q = Query_query_operand(a);
        if (skip || p == nullptr)
            break;
        result = op == QUERY_OP_HAS_ANY_TAG ? has_any_tag(view_of(p), view_of(q))
                                            : has_all_tags(view_of(p), view_of(q));
        break;
    }
    case QUERY_OP_HAS_TAGS: {
        const BLOB_VALUE* p = Query_prop_operand(a);
        const BLOB_VALUE* m = Query_query_operand(a);
        const BLOB_VALUE* t = Query_query_operand(a);
        if (skip || p == nullptr)
            break;
        result = has_tags(view_of(p), view_of(m), view_of(t));
        break;
    }
    default:
        SYS_ASSERT(op >= QUERY_OP_COMPARE && op <= QUERY_OP_STRING_CONTAINS);
        break;
    }
    a->recursion_depth--;
    return result;
}

int sign3(bool less, bool greater) {
    return less ? -1 : (greater ? 1 : 0);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Interface
// ---------------------------------------------------------------------------------------------------------

extern "C" int Query_is_blob_valid(int is_prop_spec, const void* blob, uint32_t blob_len) {
    BlobCheck bc(static_cast<const uint8_t*>(blob), blob_len);
    if (!bc.header_ok() || !bc.values_ok())
        return 0;
    if (is_prop_spec) {
        for (int j = 0; j < 8; ++j) {
            uint16_t idx = bc.param(j);
            if (idx != 0xFFFF && !bc.present(idx))
                return 0;
        }
        return 1;
    }
    uint16_t filter = bc.param(0), expr = bc.param(1), merge = bc.param(2);
    if (expr != 0xFFFF) {
        if (!bc.present(expr))
            return 0;
        uint32_t len;
        const uint8_t* code = bc.value_bytes(expr, &len);
        ExprCheck ec(bc, code, len);
        uint32_t pc = 0;
        if (!ec.valid(pc, 0))
            return 0;
    }
    if (filter != 0xFFFF) {
        if (!bc.present(filter))
            return 0;
        uint32_t len;
        const uint8_t* p = bc.value_bytes(filter, &len);
        if (!filter_valid(bc, p, len))
            return 0;
    }
    if (merge != 0xFFFF && merge >= bc.value_count())
        return 0;
    return 1;
}

namespace {

// The value at an offset of a collection, which must lie whole inside the collection's block.
const BLOB_VALUE* checked_value(const uint8_t* b, uint32_t value_offset) {
    uint64_t block_size = rd32(b);
    SYS_ASSERT_TEXT(uint64_t(value_offset) + sizeof(uint32_t) < block_size,
                    "value_offset + sizeof(ULONG) < pcollection->block_size");
    SYS_ASSERT_TEXT(uint64_t(value_offset) + SIZEOF_BLOB_VALUE_HEADER + rd32(b + value_offset) <= block_size,
                    "value_offset + SIZEOF_BLOB_VALUE_HEADER + pvalue->length <= pcollection->block_size");
    return reinterpret_cast<const BLOB_VALUE*>(b + value_offset);
}

} // namespace

extern "C" const BLOB_VALUE* Blob_maybe_get_value(const BLOB_VALUE_COLLECTION* pcollection, uint32_t index) {
    if (pcollection == nullptr)
        return nullptr;
    const auto* b = reinterpret_cast<const uint8_t*>(pcollection);
    if (index >= rd16(b + 4))
        return nullptr;
    uint32_t value_offset = rd32(b + SIZEOF_BLOB_COLLECTION_HEADER + 4 * index);
    if (value_offset == BLOB_VALUE_ABSENT)
        return nullptr;
    return checked_value(b, value_offset);
}

extern "C" const BLOB_VALUE* Blob_get_value(const BLOB_VALUE_COLLECTION* pcollection, uint32_t index) {
    SYS_ASSERT(pcollection != nullptr);
    const auto* b = reinterpret_cast<const uint8_t*>(pcollection);
    SYS_ASSERT_TEXT(index < rd16(b + 4), "index < pcollection->value_count");
    uint32_t value_offset = rd32(b + SIZEOF_BLOB_COLLECTION_HEADER + 4 * index);
    return checked_value(b, value_offset);
}

extern "C" int Blob_compare(const BLOB_VALUE* pa, const BLOB_VALUE* pb) {
    ValueView a = view_of(pa), b = view_of(pb);
    if (a.type_code != b.type_code)
        return int(a.type_code) - int(b.type_code);
    if (a.is_null())
        return b.is_null() ? 0 : -1;
    if (b.is_null())
        return 1;
    switch (a.type_code) {
    case BOOLEAN_TC:
    case BYTE_TC:
        return int(a.bytes[0]) - int(b.bytes[0]);
    case SBYTE_TC:
        return int(int8_t(a.bytes[0])) - int(int8_t(b.bytes[0]));
    case CHAR_TC:
    case UINT16_TC:
        return int(rd16(a.bytes)) - int(rd16(b.bytes));
    case INT16_TC:
        return int(int16_t(rd16(a.bytes))) - int(int16_t(rd16(b.bytes)));
    case INT32_TC: {
        int32_t x = int32_t(rd32(a.bytes)), y = int32_t(rd32(b.bytes));
        return sign3(x<y, x> y);
    }
    case INT64_TC:
    case DATETIME_TC: {
        int64_t x = int64_t(rd64(a.bytes)), y = int64_t(rd64(b.bytes));
        return sign3(x<y, x> y);
    }
    case UINT32_TC: {
        uint32_t x = rd32(a.bytes), y = rd32(b.bytes);
        return sign3(x<y, x> y);
    }
    case UINT64_TC: {
        uint64_t x = rd64(a.bytes), y = rd64(b.bytes);
        return sign3(x<y, x> y);
    }
    case SINGLE_TC: {
        float x, y;
        std::memcpy(&x, a.bytes, 4);
        std::memcpy(&y, b.bytes, 4);
        return x == y ? 0 : (x > y ? 1 : -1);
    }
    case DOUBLE_TC: {
        double x, y;
        std::memcpy(&x, a.bytes, 8);
        std::memcpy(&y, b.bytes, 8);
        return x == y ? 0 : (x > y ? 1 : -1);
    }
    case GUID_TC: {
        uint64_t x0 = rd64(a.bytes), y0 = rd64(b.bytes);
        if (x0 != y0)
            return x0 < y0 ? -1 : 1;
        uint64_t x1 = rd64(a.bytes + 8), y1 = rd64(b.bytes + 8);
        return sign3(x1<y1, x1> y1);
    }
    case STRING_TC:
    case VESK_INDEX_VALUE_TC:
    case BYTEARRAY_TC:
    case SPARSEBITMAP_TC:
    case TYPESIGNATURE_TC: {
        uint32_t n = a.length < b.length ? a.length : b.length;
        int c = n ? std::memcmp(a.bytes, b.bytes, n) : 0;
        if (c != 0)
            return c;
        return sign3(a.length<b.length, a.length> b.length);
    }
    case DECIMAL_TC: {
        int16_t sa = int16_t(rd16(a.bytes)), sb = int16_t(rd16(b.bytes));
        if (sa != sb)
            return int(sa) - int(sb);
        int16_t ea = int16_t(rd16(a.bytes + 2)), eb = int16_t(rd16(b.bytes + 2));
        if (ea != eb)
            return sa > 0 ? int(eb) - int(ea) : int(ea) - int(eb);
        for (int w = 0; w < 3; ++w) {
            uint32_t x = rd32(a.bytes + 4 + 4 * w), y = rd32(b.bytes + 4 + 4 * w);
            if (x != y)
                return x > y ? int(sa) : -int(sa);
        }
        return 0;
    }
    default:
        SYS_ASSERT(a.type_code == STRING_TC);
        return 0;
    }
}

extern "C" int Query_svr_match_properties(const void* query_spec, uint32_t /*query_len*/,
                                          const void* prop_spec) {
    const auto* q = static_cast<const BLOB_VALUE_COLLECTION*>(query_spec);
    SYS_ASSERT(q != nullptr);
    const auto* qb = static_cast<const uint8_t*>(query_spec);
    uint16_t count = rd16(qb + 4);
    uint16_t expr = rd16(qb + 10);
    if (count == 0 || expr >= count)
        return 0;
    QUERY_OP_EVAL_ARGS args{};
    args.recursion_depth = 0;
    args.query_pc = 0;
    args.pquery = Blob_get_value(q, expr);
    args.pspec_query_blob = q;
    args.pspec_property_blob = static_cast<const BLOB_VALUE_COLLECTION*>(prop_spec);
    return Query_process_operator(&args, false) ? 1 : 0;
}

extern "C" void* Query_merge_tags(const void* existing, uint32_t existing_len, const void* new_spec,
                                  uint32_t new_len, uint32_t* merged_len) {
    *merged_len = new_len;
    if (existing == nullptr)
        return const_cast<void*>(new_spec);
    const auto* ex = static_cast<const BLOB_VALUE_COLLECTION*>(existing);
    const auto* nw = static_cast<const BLOB_VALUE_COLLECTION*>(new_spec);
    if (nw != nullptr) {
        const BLOB_VALUE* nv0 = Blob_maybe_get_value(nw, 0);
        if (nv0 != nullptr && (view_of(nv0).flags & BLOB_VALUE_FLAG_TAG))
            return const_cast<void*>(new_spec);
    }
    const BLOB_VALUE* tag = Blob_maybe_get_value(ex, 0);
    if (tag == nullptr || !(view_of(tag).flags & BLOB_VALUE_FLAG_TAG))
        return const_cast<void*>(new_spec);
    uint64_t tag_size = SIZEOF_BLOB_VALUE_HEADER + uint64_t(view_of(tag).length);

    if (nw != nullptr) {
        uint64_t rounded = (uint64_t(new_len) + 3) & ~uint64_t(3);
        uint64_t total = rounded + tag_size;
        if (total > 0xFFFFFFFFull)
            return nullptr;
        auto* out = static_cast<uint8_t*>(Sys_malloc(size_t(total), QUERY_MEM_ORIGIN_MERGE));
        if (out == nullptr)
            return nullptr;
        std::memcpy(out, new_spec, new_len);
        std::memcpy(out + rounded, tag, size_t(tag_size));
        wr32(out, uint32_t(total));
        wr32(out + SIZEOF_BLOB_COLLECTION_HEADER, uint32_t(rounded));
        *merged_len = uint32_t(total);
        return out;
    }

    if (rd16(static_cast<const uint8_t*>(existing) + 4) > 1) {
        uint64_t total = SIZEOF_BLOB_COLLECTION_HEADER + 4 + tag_size;
        if (total > 0xFFFFFFFFull)
            return nullptr;
        auto* out = static_cast<uint8_t*>(Sys_malloc(size_t(total), QUERY_MEM_ORIGIN_MERGE));
        if (out == nullptr)
            return nullptr;
        wr32(out, uint32_t(total));
        out[4] = 1;
        out[5] = 0;
        out[6] = 0;
        out[7] = 0;
        std::memset(out + 8, 0xFF, 16);
        wr32(out + SIZEOF_BLOB_COLLECTION_HEADER, 28);
        std::memcpy(out + 28, tag, size_t(tag_size));
        *merged_len = uint32_t(total);
        return out;
    }
    *merged_len = existing_len;
    return const_cast<void*>(existing);
}

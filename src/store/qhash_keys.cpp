// qhash_keys: the hashes of the query index and the client structures they come from. An object's keys come
// from its eight index values or from the values its property spec marks as hashed; a query's keys from its
// index specs or from the hash filter of its query spec. These structures come from clients, so everything
// here reads them through bounds checks and refuses a malformed one (QHASH_ERR_BAD_PROP_SPEC) before the
// index is touched. Pure functions: no lock, no state but a trace-once flag.
#include "store/qhash.h"

#include "common/3p_hash.h"
#include "util/util_hash.h"

#include <cstring>

namespace {

constexpr ULONG kCollectionHeader = SIZEOF_BLOB_COLLECTION_HEADER; // 24
constexpr ULONG kValueHeader = SIZEOF_BLOB_VALUE_HEADER;           // 8
constexpr ULONG kMinBlob = kCollectionHeader + 4;                  // a header and one offset
constexpr ULONG kFilterOpLen = 6;                                  // i_hash, a word not read, i_val

USHORT rd16(const UCHAR* p) {
    USHORT v;
    memcpy(&v, p, sizeof v);
    return v;
}
ULONG rd32(const UCHAR* p) {
    ULONG v;
    memcpy(&v, p, sizeof v);
    return v;
}

// A bounds-checked view of a blob value collection of len bytes.
class Blob {
public:
    Blob(const void* p, ULONG len) : b_(static_cast<const UCHAR*>(p)), len_(len) {}

    bool header_ok() const { return b_ != nullptr && len_ >= kMinBlob && rd32(b_) <= len_; }
    ULONG size() const { return rd32(b_); } // block_size, at most len_ once header_ok
    ULONG count() const { return rd16(b_ + 4); }
    USHORT param(ULONG i) const { return rd16(b_ + 8 + 2 * i); }

    // The value number n when it lies whole inside the block: its header and bytes; null otherwise.
    const UCHAR* value(ULONG n) const {
        if (n >= count() || ULONGLONG(kCollectionHeader) + 4ull * (n + 1) > size())
            return nullptr;
        ULONG off = rd32(b_ + kCollectionHeader + 4 * n);
        if (off == BLOB_VALUE_ABSENT || ULONGLONG(off) + kValueHeader > size())
            return nullptr;
        if (ULONGLONG(off) + kValueHeader + rd32(b_ + off) > size())
            return nullptr;
        return b_ + off;
    }

private:
    const UCHAR* b_;
    ULONG len_;
};

ULONG value_hash(const UCHAR* pval) {
    ULONG len = rd32(pval);
    UCHAR type_code = pval[6];
    ULONG data_hash = Tpm_hash_sfh(pval + kValueHeader, int(len));
    return Hash_hash(data_hash, Hash_hash(len, type_code));
}

void trace_not_hashable(ULONG n, const UCHAR* pval, const UCHAR* pblob) {
    static bool traced = false;
    if (!__atomic_exchange_n(&traced, true, __ATOMIC_ACQ_REL))
        Sys_trace(0, "Tr [qha-pos 0] %d %d %d\n", (int)n, (int)(pval - pblob), (int)rd32(pval));
}

// Keys 0..7 from an index block: eight entries carrying index numbers 0..7 in order.
int index_keys(const VESK_INDEX_SPEC* specs, QHASH_KEY keys[]) {
    for (ULONG i = 0; i < QHASH_NUM_SPEC_INDEXES; ++i) {
        VESK_INDEX_SPEC e;
        memcpy(&e, &specs[i], sizeof e);
        if (e.index != i)
            return QHASH_ERR_BAD_PROP_SPEC;
        keys[i].is_valid = (e.flags & VESK_INDEX_SPEC_FLAG_SET) ? 1 : 0;
        keys[i].hash = keys[i].is_valid ? Qhash_value_hash(&e.value) : 0;
    }
    return 1;
}

// Keys 0..7 from the hashed slots of a property spec.
int property_keys(const void* spec, ULONG spec_len, QHASH_KEY keys[]) {
    if (!Query_is_blob_valid(1, spec, spec_len))
        return QHASH_ERR_BAD_PROP_SPEC;
    Blob blob(spec, spec_len);
    if (!blob.header_ok())
        return QHASH_ERR_BAD_PROP_SPEC;
    for (ULONG i = 0; i < QHASH_NUM_SPEC_INDEXES; ++i) {
        USHORT n = blob.param(i);
        keys[i] = QHASH_KEY{0, 0};
        if (n == MAX_BLOB_VALUE_COUNT)
            continue;
        const UCHAR* pval = blob.value(n);
        if (pval == nullptr)
            return QHASH_ERR_BAD_PROP_SPEC;
        if (!(rd16(pval + 4) & BLOB_VALUE_FLAG_HASHABLE)) {
            trace_not_hashable(n, pval, static_cast<const UCHAR*>(spec));
            continue;
        }
        keys[i] = QHASH_KEY{1, value_hash(pval)};
    }
    return 1;
}

// ---- query plans
// -------------------------------------------------------------------------------------------------------------

// The parts of a plan, carved out of one allocation.
bool plan_alloc(QHASH_QRY_PLAN* p, ULONG nkeys, ULONG nops, ULONG nclauses) {
    size_t size = sizeof(QHASH_KEY) * nkeys + sizeof(QHASH_QRY_OP) * nops + sizeof(ULONG) * nclauses;
    auto* mem = static_cast<UCHAR*>(Sys_malloc(size != 0 ? size : 1, QHASH_ORIGIN_KEYS));
    if (mem == nullptr)
        return false;
    memset(mem, 0, size);
    p->keys = reinterpret_cast<QHASH_KEY*>(mem);
    p->ops = reinterpret_cast<QHASH_QRY_OP*>(mem + sizeof(QHASH_KEY) * nkeys);
    p->clause_end = reinterpret_cast<ULONG*>(mem + sizeof(QHASH_KEY) * nkeys + sizeof(QHASH_QRY_OP) * nops);
    p->nkeys = nkeys;
    p->nops = nops;
    p->nclauses = nclauses;
    return true;
}

int plan_index(const VESK_INDEX_SPEC* specs, ULONG num, BOOLEAN match_all, QHASH_QRY_PLAN* p) {
    if (specs == nullptr || num < 1 || num > VESKLIB_DEF_MAX_INDEX)
        return QHASH_ERR_BAD_PROP_SPEC;
    for (ULONG j = 0; j < num; ++j)
        if (specs[j].index >= QHASH_NUM_SPEC_INDEXES)
            return QHASH_ERR_BAD_PROP_SPEC;
    if (!plan_alloc(p, num, num, 1))
        return QHASH_ERR_LOW_MEMORY;
    for (ULONG j = 0; j < num; ++j) {
        p->keys[j] = QHASH_KEY{1, Qhash_value_hash(&specs[j].value)};
        p->ops[j] = QHASH_QRY_OP{specs[j].index, USHORT(j)};
    }
    p->clause_end[0] = num;
    p->nterms = num;
    p->has_keys = TRUE;
    p->is_index = TRUE;
    p->match_all = match_all ? TRUE : FALSE;
    return 1;
}

// The hash filter of a query spec: its bytes, or null when the spec names none or has no values.
const UCHAR* filter_of(const Blob& blob, ULONG* plen, int* prc) {
    *prc = 1;
    USHORT f = blob.param(0);
    if (blob.count() == 0 || f == MAX_BLOB_VALUE_COUNT)
        return nullptr;
    const UCHAR* pval = blob.value(f);
    if (pval == nullptr) {
        *prc = QHASH_ERR_BAD_PROP_SPEC;
        return nullptr;
    }
    *plen = rd32(pval);
    return pval + kValueHeader;
}

// Walks the filter's clauses: each a type (MATCH_ALL only first), one or more operations on a hashed value
// below 8 and a present query value, ending exactly at the filter's end. With a plan, fills its operations
// and clause ends; without, counts them.
int parse_filter(const Blob& blob, const UCHAR* f, ULONG len, ULONG* pnops, ULONG* pnclauses,
                 QHASH_QRY_PLAN* p) {
    ULONG pos = 0, nops = 0, nclauses = 0;
    while (pos < len) {
        if (len - pos < 2)
            return QHASH_ERR_BAD_PROP_SPEC;
        UCHAR type = f[pos], n = f[pos + 1];
        pos += 2;
        bool type_ok =
            type == VESKLIB_QUERY_INDEX_MATCH_ANY || (type == VESKLIB_QUERY_INDEX_MATCH_ALL && nclauses == 0);
        if (!type_ok || n == 0 || ULONGLONG(len - pos) < ULONGLONG(n) * kFilterOpLen)
            return QHASH_ERR_BAD_PROP_SPEC;
        if (p != nullptr && nclauses == 0)
            p->match_all = type == VESKLIB_QUERY_INDEX_MATCH_ALL ? TRUE : FALSE;
        for (ULONG k = 0; k < n; ++k, pos += kFilterOpLen) {
            USHORT i_hash = rd16(f + pos), i_val = rd16(f + pos + 4);
            if (i_hash >= QHASH_NUM_SPEC_INDEXES || blob.value(i_val) == nullptr)
                return QHASH_ERR_BAD_PROP_SPEC;
            if (p != nullptr)
                p->ops[nops] = QHASH_QRY_OP{i_hash, i_val};
            nops++;
        }
        if (p != nullptr)
            p->clause_end[nclauses] = nops;
        nclauses++;
    }
    *pnops = nops;
    *pnclauses = nclauses;
    return 1;
}

int plan_property(const void* spec, ULONG spec_len, QHASH_QRY_PLAN* p) {
    Blob blob(spec, spec_len);
    if (!blob.header_ok())
        return QHASH_ERR_BAD_PROP_SPEC;
    int rc;
    ULONG flen = 0;
    const UCHAR* f = filter_of(blob, &flen, &rc);
    if (f == nullptr)
        return rc;
    ULONG nops, nclauses;
    if ((rc = parse_filter(blob, f, flen, &nops, &nclauses, nullptr)) != 1)
        return rc;
    // A filter without clauses selects nothing by hash: the query walks by application and the callback
    // decides, as for a spec without a filter.
    if (nclauses == 0)
        return 1;
    if (!plan_alloc(p, blob.count(), nops, nclauses))
        return QHASH_ERR_LOW_MEMORY;
    rc = parse_filter(blob, f, flen, &nops, &nclauses, p);
    SYS_ASSERT(rc == 1);
    for (ULONG k = 0; k < nops; ++k) {
        QHASH_KEY& key = p->keys[p->ops[k].i_val];
        if (!key.is_valid)
            key = QHASH_KEY{1, value_hash(blob.value(p->ops[k].i_val))};
    }
    p->nterms = p->clause_end[0];
    p->has_keys = TRUE;
    p->is_index = FALSE;
    return 1;
}

} // namespace

ULONG Qhash_value_hash(const VESK_INDEX_VALUE* pvalue) {
    return Tpm_hash_sfh(pvalue->u8_comp, int(sizeof pvalue->u8_comp));
}

ULONG Qhash_blob_value_hash(const BLOB_VALUE* pvalue) {
    ULONG h = value_hash(reinterpret_cast<const UCHAR*>(pvalue));
    if (sys_trace_level > 5)
        Sys_trace_int(": length %u flags %u type_code %u reserved %u\n", pvalue->length, pvalue->flags,
                      pvalue->type_code, pvalue->reserved);
    return h;
}

int Qhash_obj_hash_keys(ULONG app_id, BOOLEAN is_index, const void* spec, ULONG spec_len,
                        QHASH_KEY keys[QHASH_NUM_HKDSC_QUEUES]) {
    for (ULONG i = 0; i < QHASH_NUM_SPEC_INDEXES; ++i)
        keys[i] = QHASH_KEY{0, 0};
    keys[QHASH_APPID_QUEUE] = QHASH_KEY{1, app_id};
    if (is_index) {
        if (spec == nullptr)
            return 1;
        return index_keys(static_cast<const VESK_INDEX_SPEC*>(spec), keys);
    }
    if (spec == nullptr || spec_len == 0)
        return 1;
    return property_keys(spec, spec_len, keys);
}

int Qhash_qry_plan(BOOLEAN is_index, const void* spec, ULONG num_or_len, BOOLEAN match_all,
                   QHASH_QRY_PLAN* p) {
    *p = QHASH_QRY_PLAN{};
    int rc = is_index ? plan_index(static_cast<const VESK_INDEX_SPEC*>(spec), num_or_len, match_all, p)
                      : plan_property(spec, num_or_len, p);
    if (rc != 1)
        Qhash_qry_plan_free(p);
    return rc;
}

void Qhash_qry_plan_free(QHASH_QRY_PLAN* p) {
    if (p->keys != nullptr)
        Sys_free(p->keys);
    *p = QHASH_QRY_PLAN{};
}

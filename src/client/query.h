/* Query property matching: the property specs that objects carry and the query specs that select them.
 * Both are blob collections of typed values; this module validates them, evaluates a query spec's
 * expression against one object's property spec and carries an object's tag over when its property
 * spec is replaced. The client library validates what it sends and the daemon's object store evaluates
 * and merges with this same module, so both sides reach the same answer for the same bytes.
 * The module keeps no state and depends only on the common runtime (memory blocks, consistency checks).
 * It is no part of the client library's interface: applications hand their specs to the Vesklib_ calls,
 * which check them, and the shared library does not export these functions.
 */
#ifndef VESK_CLIENT_QUERY_H
#define VESK_CLIENT_QUERY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Index fields that name no value, and the value count limit. */
#define MAX_BLOB_VALUE_COUNT 0xFFFF
#define BLOB_VALUE_ABSENT 0xFFFFFFFFu

/* Size of a value's header before its bytes. */
#define SIZEOF_BLOB_VALUE_HEADER 8
/* Size of a collection's header before its offset table. */
#define SIZEOF_BLOB_COLLECTION_HEADER 24

/* Value flags. */
#define BLOB_VALUE_FLAG_NULL 0x1
#define BLOB_VALUE_FLAG_HASHABLE 0x2
#define BLOB_VALUE_FLAG_UNINTERPRETED 0x4
#define BLOB_VALUE_FLAG_TAG 0x10
#define BLOB_VALUE_FLAGS_ALLOWED                                                                             \
    (BLOB_VALUE_FLAG_NULL | BLOB_VALUE_FLAG_HASHABLE | BLOB_VALUE_FLAG_UNINTERPRETED | BLOB_VALUE_FLAG_TAG)

/* TYPE_CODE */
#define BOOLEAN_TC 3
#define CHAR_TC 4
#define SBYTE_TC 5
#define BYTE_TC 6
#define INT16_TC 7
#define UINT16_TC 8
#define INT32_TC 9
#define UINT32_TC 10
#define INT64_TC 11
#define UINT64_TC 12
#define SINGLE_TC 13
#define DOUBLE_TC 14
#define DECIMAL_TC 15
#define DATETIME_TC 16
#define STRING_TC 18
#define VESK_INDEX_VALUE_TC 100
#define GUID_TC 101
#define BYTEARRAY_TC 102
#define CONVERTIBLE_TO_IV_TC 151
#define SPARSEBITMAP_TC 152
#define TYPESIGNATURE_TC 153

/* OP_CODE of the expression byte code (prefix order). */
#define QUERY_OP_COMPARE 1
#define QUERY_OP_NOT 2
#define QUERY_OP_AND 3
#define QUERY_OP_OR 4
#define QUERY_OP_EQUALS 5
#define QUERY_OP_HAS_ANY_TAG 6
#define QUERY_OP_HAS_ALL_TAGS 7
#define QUERY_OP_HAS_TAGS 8
#define QUERY_OP_STRING_CONTAINS 9

/* COMPARISON_OP: low four bits of the comparison byte. */
#define QUERY_CMP_EQUAL 0
#define QUERY_CMP_NOT_EQUAL 1
#define QUERY_CMP_LESS_THAN 2
#define QUERY_CMP_LESS_OR_EQUAL 3
#define QUERY_CMP_GREATER_OR_EQUAL 4
#define QUERY_CMP_GREATER_THAN 5
#define QUERY_CMP_CASE_SENSITIVE 6
#define QUERY_CMP_CASE_INSENSITIVE 7

/* COMPARANDS: high four bits of the comparison byte. */
#define QUERY_CMPD_PROP_WITH_QUERY 0
#define QUERY_CMPD_PROP_WITH_PROP 1
#define QUERY_CMPD_QUERY_WITH_PROP 2

/* The same codes by their names in the byte code: operators, comparison operators and comparands. */
typedef enum OP_CODE {
    Compare = QUERY_OP_COMPARE,
    Not = QUERY_OP_NOT,
    And = QUERY_OP_AND,
    Or = QUERY_OP_OR,
    Equals = QUERY_OP_EQUALS,
    HasAnyTag = QUERY_OP_HAS_ANY_TAG,
    HasAllTags = QUERY_OP_HAS_ALL_TAGS,
    HasTags = QUERY_OP_HAS_TAGS,
    StringContains = QUERY_OP_STRING_CONTAINS
} OP_CODE;

typedef enum COMPARISON_OP {
    Equal = QUERY_CMP_EQUAL,
    NotEqual = QUERY_CMP_NOT_EQUAL,
    LessThan = QUERY_CMP_LESS_THAN,
    LessOrEqual = QUERY_CMP_LESS_OR_EQUAL,
    GreaterOrEqual = QUERY_CMP_GREATER_OR_EQUAL,
    GreaterThan = QUERY_CMP_GREATER_THAN,
    CaseSensitive = QUERY_CMP_CASE_SENSITIVE,
    CaseInsensitive = QUERY_CMP_CASE_INSENSITIVE
} COMPARISON_OP;

typedef enum COMPARANDS {
    PropertySpecWithQuerySpec = QUERY_CMPD_PROP_WITH_QUERY,
    PropertySpecWithPropertySpec = QUERY_CMPD_PROP_WITH_PROP,
    QuerySpecWithPropertySpec = QUERY_CMPD_QUERY_WITH_PROP
} COMPARANDS;

/* Group types of a hashtable filter. */
#define VESKLIB_QUERY_INDEX_MATCH_ANY 0
#define VESKLIB_QUERY_INDEX_MATCH_ALL 1

/* Deepest expression nesting that validation accepts; evaluation and validation recurse once per
 * operator, so the byte code alone must not decide how deep a server thread's stack goes. */
#define QUERY_MAX_EXPR_DEPTH 256

/* Memory origin of merged property specs. */
#define QUERY_MEM_ORIGIN_MERGE 176

/* A blob collection: 24-byte header, then value_count u32 offsets from the blob's start. */
typedef struct BLOB_VALUE_COLLECTION {
    uint32_t block_size;
    uint16_t value_count;
    uint16_t reserved;
    union {
        uint16_t hashed_property_slots[8]; /* property spec */
        struct {
            uint16_t hashtable_filter;
            uint16_t expression_query;
            uint16_t merge_operations;
            uint8_t unused[10];
        } q; /* query spec */
    } params;
    uint32_t value_offsets[1]; /* value_count entries */
} BLOB_VALUE_COLLECTION;

/* A value: 8-byte header, then length bytes. */
typedef struct BLOB_VALUE {
    uint32_t length;
    uint16_t flags;
    uint8_t type_code;
    uint8_t reserved;
    uint8_t value[1]; /* length bytes */
} BLOB_VALUE;

/* Decimal value: magnitude is a 96-bit integer hi:m:lo, exponent is the number of decimal places. */
typedef struct DECIMAL_VALUE {
    int16_t sign;
    int16_t exponent;
    uint32_t hi;
    uint32_t m;
    uint32_t lo;
} DECIMAL_VALUE;

/* One chunk of a sparse bitmap: 32 tags starting at bit_offset. */
typedef struct SPARSEBITMAP_CHUNK {
    int32_t bit_offset;
    int32_t bits;
} SPARSEBITMAP_CHUNK;

/* 1 when the blob is a valid property spec (is_prop_spec nonzero) or query spec, else 0. */
int Query_is_blob_valid(int is_prop_spec, const void* blob, uint32_t blob_len);

/* 1 when the (validated) query spec selects the object whose property spec is given (may be null). */
int Query_svr_match_properties(const void* query_spec, uint32_t query_len, const void* prop_spec);

/* The property spec to store when an object's spec is replaced, carrying the existing tag over.
 * May return either input; a block that differs from both is the caller's (Sys_free). Null only
 * when an allocation fails. */
void* Query_merge_tags(const void* existing, uint32_t existing_len, const void* new_spec, uint32_t new_len,
                       uint32_t* merged_len);

/* Value at an index; Blob_get_value requires a present value inside the blob. */
const BLOB_VALUE* Blob_get_value(const BLOB_VALUE_COLLECTION* pcollection, uint32_t index);
const BLOB_VALUE* Blob_maybe_get_value(const BLOB_VALUE_COLLECTION* pcollection, uint32_t index);

/* Below, equal to or above 0 as a is less than, equal to or greater than b. */
int Blob_compare(const BLOB_VALUE* a, const BLOB_VALUE* b);

#ifdef __cplusplus
}
#endif

#endif

// Utility module of the server utilities: text encoders (base-64 with a caller-chosen pad, hexadecimal,
// URL percent-encoding), diagnostic printers, bit counts over bitmaps, the host-tree arithmetic along which
// operations fan out over the indexes 0..n-1 of the hosts (or workers) taking part, and the test of an
// object's index values against an index query. Stateless and reentrant; broken preconditions are
// consistency failures (Sys_log_assert), not results.
#pragma once

#include <cstdio>
#include <type_traits>

#include "common/sys_common.h"

// Number of index values of an object and most query specs of a query.
#ifndef VESKLIB_DEF_MAX_INDEX
#define VESKLIB_DEF_MAX_INDEX 8
#endif

// Entries a successor list can need (one per bit of a successor mask).
#define UTIL_MAX_SUCC_LIST 32

// ---- Encoders ---------------------------------------------------------------------------------------

// Base-64 with the standard alphabet; pad is written for missing characters of the last group (a zero
// pad, as the parameter files use, leaves text without "="). Result: characters written (4 per group of
// up to 3 bytes, pad positions counted) before the zero terminator, or -1 when the buffer is too small.
int Util_encode_64(const void* pdata, int data_len, char* penc64_data, int enc64_data_len, char pad);
// Result: bytes decoded into pdata (zero-filled first), or -1 for a character outside the alphabet and
// the pad, or when a group does not have room for 3 more bytes.
int Util_decode_64(const char* penc64_data, int enc64_data_len, void* pdata, int data_len, char pad);
// Two lower-case hex digits per byte and a terminator; enc16_data_len >= data_len * 2 + 1.
void Util_encode_16(const void* pdata, int data_len, char* penc16_data, int enc16_data_len);
// TRUE when all enc16_data_len characters are lower-case hex digits (then data_len bytes are decoded),
// else FALSE with nothing written.
int Util_decode_16(void* pdata, int data_len, const char* penc16_data, int enc16_data_len);
// Result: characters written before the terminator, or -1 when the output is too small.
int Util_encode_url(const char* in_buf, int in_buf_length, char* out_buf, int out_buf_length);

// ---- Printers (TRUE, or FALSE when a write came out short) -------------------------------------------

int Util_print_bytes(FILE* pf, const void* pdata, ULONG count);
// pkey points to a 40-byte VESK_OBJKEY; a null stream prints the line to the trace.
int Util_print_key(FILE* pf, const void* pkey);

// ---- Bit counts -------------------------------------------------------------------------------------

ULONG Util_count_ones(const ULONG* bitmap, ULONG length);
ULONG Util_count_ones_ull(const ULONGLONG* bitmap, ULONG length);
// Bitmaps declared as unsigned long long count the same (that type differs from ULONGLONG on LP64).
template <typename T,
          typename = std::enable_if_t<std::is_same_v<T, unsigned long long> && !std::is_same_v<T, ULONGLONG>>>
inline ULONG Util_count_ones_ull(const T* bitmap, ULONG length) {
    static_assert(sizeof(T) == sizeof(ULONGLONG));
    return Util_count_ones_ull(reinterpret_cast<const ULONGLONG*>(bitmap), length);
}

// ---- Host tree over the indexes 0..n-1, rooted at 0 -------------------------------------------------

ULONG Util_get_pred_index(ULONG index, ULONG max_num_indexes);
ULONG Util_get_pred_mask(ULONG index, ULONG max_num_indexes);
ULONG Util_get_succ_mask(ULONG index, ULONG num_indexes, ULONG max_num_indexes);
// psucc_list needs room for UTIL_MAX_SUCC_LIST entries; returns the number written.
ULONG Util_get_succ_list(ULONG index, ULONG num_indexes, ULONG max_num_indexes, ULONG* psucc_list);
ULONG Util_get_tree_depth(ULONG num_indexes);

// ---- Others -----------------------------------------------------------------------------------------

ULONG Util_convert_timeout_s_to_m(ULONG timeout_s, ULONG max_timeout_m);

// pqry_index_spec: num_qry_indexes VESK_INDEX_SPEC records (40 bytes each); pobj_index_spec: the object's
// eight records, record i holding index i. Result TRUE or FALSE.
int Util_match_index_qry(BOOLEAN match_all, ULONG num_qry_indexes, const void* pqry_index_spec,
                         const void* pobj_index_spec);

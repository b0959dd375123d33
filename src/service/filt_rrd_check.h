// filt_rrd_check: what a proxy's refresh accepts of a remote store's read reply. The reply comes from
// another site: a result or lengths the read cannot have, or a metadata record whose timeout or index
// block the store could not hold, is refused with a trace (the proxy stays as it was), never trusted.
#pragma once

#include "common/sys_common.h"
#include "vesk/vesklib.h"

inline constexpr ULONG FILT_RRD_META_LEN = sizeof(VESK_OBJ_METADATA);                        // 448
inline constexpr ULONG FILT_RRD_INDEX_LEN = VESKLIB_DEF_MAX_INDEX * sizeof(VESK_INDEX_SPEC); // 320
inline constexpr ULONG FILT_RRD_MAX_BODY = 0x40000000u; // an object's bytes at most
inline constexpr ULONG FILT_RRD_MAX_TIMEOUT_SECONDS = 0x3FFFFFu;
inline constexpr ULONG FILT_RRD_TIMEOUT_SECONDS = 0x10000000u; // the seconds form of a timeout word

// What a positive remote read announced.
enum class Filt_rrd_kind {
    refused,   // a result or lengths the read cannot have
    unchanged, // nothing to copy: the remote version is the one asked for
    data,      // metadata, then data, properties and key string to copy
};

struct FILT_RRD_REPLY {
    int result; // the remote read's result: 1, or 2 when the remote store handed the object over
    ULONG data_len;
    ULONG prop_len;
    ULONG kstr_len;
};

// Classifies a remote read with a result above 0 (or 0, which no read returns); *why names a refusal.
Filt_rrd_kind Filt_rrd_check_reply(const FILT_RRD_REPLY& r, const char** why);

// The settings of a refreshed proxy taken from the remote object's metadata.
struct FILT_RRD_META {
    ULONG timeout;   // timeout word: minutes, or seconds with FILT_RRD_TIMEOUT_SECONDS
    ULONG index_len; // 320 when any index value is set, else 0
};

// Checks a remote object's metadata: true with *out filled, false (and *why) when it is refused.
bool Filt_rrd_check_meta(const VESK_OBJ_METADATA& md, FILT_RRD_META* out, const char** why);

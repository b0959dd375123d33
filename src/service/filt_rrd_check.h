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

// What the remote stores asked for a proxy answered, when none of them gave the object.
struct FILT_RRD_OUTCOME {
    bool not_found = false;   // a store answered that the object does not exist
    bool proxy_found = false; // a store holds only a proxy of it
    bool no_store = false;    // no store could be asked
    bool not_ready = false;   // a store stayed not ready
    bool not_impl = false;    // a store does not serve the read
    bool access_err = false;  // a store failed otherwise (access_rc its last answer)
    int access_rc = 0;
    int asked = 0;    // stores asked
    int definite = 0; // ... of which answered that the object does not exist
};

// The end of such a read: the client-protocol result, whether the local proxy is to be removed, and whether
// the proxy's pending state must be ended (-1: as the caller had it). The proxy is removed only when every
// store asked answered that the object does not exist: a store that could not be reached, was not ready,
// failed or holds only a proxy leaves it in place.
struct FILT_RRD_VERDICT {
    int result;
    bool remove_proxy;
    int completion;
};
FILT_RRD_VERDICT Filt_rrd_verdict(const FILT_RRD_OUTCOME& o, bool remstores_set_up, int result_so_far);

// filt_rrd_check: the checks of a remote store's read reply (see the header).
#include "service/filt_rrd_check.h"

static_assert(FILT_RRD_META_LEN == 448);
static_assert(FILT_RRD_INDEX_LEN == 320);

Filt_rrd_kind Filt_rrd_check_reply(const FILT_RRD_REPLY& r, const char** why) {
    const char* dummy = nullptr;
    const char*& w = why != nullptr ? *why : dummy;
    if (r.result != 1 && r.result != 2) {
        w = "a read result other than 1 or 2";
        return Filt_rrd_kind::refused;
    }
    if (r.data_len == 0 && r.prop_len == 0 && r.kstr_len == 0)
        return Filt_rrd_kind::unchanged;
    if (r.data_len == 0) {
        w = "properties or a key string without data";
        return Filt_rrd_kind::refused;
    }
    if (r.data_len < FILT_RRD_META_LEN) {
        w = "data shorter than the metadata";
        return Filt_rrd_kind::refused;
    }
    const uint64_t body = uint64_t(r.data_len - FILT_RRD_META_LEN) + r.prop_len + r.kstr_len;
    if (body > FILT_RRD_MAX_BODY) {
        w = "an object larger than the store holds";
        return Filt_rrd_kind::refused;
    }
    return Filt_rrd_kind::data;
}

bool Filt_rrd_check_meta(const VESK_OBJ_METADATA& md, FILT_RRD_META* out, const char** why) {
    const char* dummy = nullptr;
    const char*& w = why != nullptr ? *why : dummy;
    FILT_RRD_META m{};
    if (md.timeout_granularity > 1) {
        w = "an unknown timeout granularity";
        return false;
    }
    const bool seconds = md.timeout_granularity == 1 && md.timeout > 0;
    const uint64_t secs = seconds ? uint64_t(md.timeout) : uint64_t(md.timeout) * 60u;
    if (secs > FILT_RRD_MAX_TIMEOUT_SECONDS) {
        w = "a timeout above the longest the store keeps";
        return false;
    }
    m.timeout = seconds ? (md.timeout | FILT_RRD_TIMEOUT_SECONDS) : md.timeout;
    // Index numbers that do not match their place are reset by the store when it takes the metadata.
    for (const VESK_INDEX_SPEC& s : md.index_spec)
        if (s.flags & VESK_INDEX_SPEC_FLAG_SET)
            m.index_len = FILT_RRD_INDEX_LEN;
    if (out != nullptr)
        *out = m;
    return true;
}

namespace {

// A remote store's failure as the client is told it.
int access_result(int rc) {
    struct Map {
        int answer, result;
    };
    static constexpr Map kMap[] = {{-112, -2}, {-114, -3}, {-124, -14}, {-127, -17}};
    for (const Map& m : kMap)
        if (m.answer == rc)
            return m.result;
    return -15; // this object cannot be read from a remote store
}

} // namespace

FILT_RRD_VERDICT Filt_rrd_verdict(const FILT_RRD_OUTCOME& o, bool remstores_set_up, int result_so_far) {
    if (o.no_store && !o.access_err && !o.proxy_found && !o.not_found)
        return {remstores_set_up ? -16 : -7, false, -1};
    if (o.access_err)
        return {access_result(o.access_rc), false, -1};
    if (!o.proxy_found && !o.not_found) {
        if (o.not_impl)
            return {-19, false, -1};
        if (o.not_ready)
            return {-9, false, -1};
        return {result_so_far, false, -1};
    }
    if (o.asked == 0 || o.definite != o.asked)
        return {-9, false, 1};
    return {-4, true, 0};
}

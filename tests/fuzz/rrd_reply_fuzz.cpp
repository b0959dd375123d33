// A remote store's reply to a proxy's read, as the refresh decodes it: the 208-byte reply header (result,
// master version, the lengths of data, properties and key string) and the metadata record that leads the
// data. Whatever the bytes, a reply is classified or refused, never trusted beyond its checks: accepted data
// holds the metadata, fits the store, and an accepted timeout is one the store can keep.
#include "client/storlib_proto.h"
#include "fuzz_util.h"
#include "service/filt_rrd_check.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    if (size < sizeof(CLMSG_HDR))
        return 0;
    CLMSG_HDR h;
    std::memcpy(&h, data, sizeof h);
    // The client library's reading of the result: success, or success after a handover.
    int result = h.ret_code == CLMSG_SUCCESS ? 1 : h.ret_code == CLMSG_SUCCESS_TO ? 2 : 0;
    if (h.ret_code < 0)
        result = h.ret_code;
    const FILT_RRD_REPLY r{result, h.data_len, h.param6, h.param5};
    const char* why = nullptr;
    const Filt_rrd_kind k = Filt_rrd_check_reply(r, &why);
    if (k == Filt_rrd_kind::refused && why == nullptr)
        __builtin_trap();
    if (k != Filt_rrd_kind::refused && result != 1 && result != 2)
        __builtin_trap();
    if (k == Filt_rrd_kind::unchanged && (r.data_len | r.prop_len | r.kstr_len) != 0)
        __builtin_trap();
    if (k != Filt_rrd_kind::data)
        return 0;
    if (r.data_len < FILT_RRD_META_LEN ||
        uint64_t(r.data_len - FILT_RRD_META_LEN) + r.prop_len + r.kstr_len > FILT_RRD_MAX_BODY)
        __builtin_trap();
    const size_t body = size - sizeof(CLMSG_HDR);
    if (body < FILT_RRD_META_LEN)
        return 0;
    VESK_OBJ_METADATA md;
    std::memcpy(&md, data + sizeof(CLMSG_HDR), sizeof md);
    FILT_RRD_META m{};
    if (!Filt_rrd_check_meta(md, &m, &why)) {
        if (why == nullptr)
            __builtin_trap();
        return 0;
    }
    const ULONG secs = (m.timeout & FILT_RRD_TIMEOUT_SECONDS) ? (m.timeout & 0x0FFFFFFFu) : m.timeout * 60u;
    if ((m.timeout & ~(FILT_RRD_TIMEOUT_SECONDS | 0x0FFFFFFFu)) != 0 || secs > FILT_RRD_MAX_TIMEOUT_SECONDS)
        __builtin_trap();
    if (m.index_len != 0 && m.index_len != FILT_RRD_INDEX_LEN)
        __builtin_trap();
    return 0;
}

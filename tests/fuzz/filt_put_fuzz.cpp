// Put, metadata-update and replication-data requests as the service plans them: a 208-byte header, then the
// bytes of its extended-data header (read in two steps as the receiver reads them), then a byte whose low
// bit says whether an old host is in the group and whose next bit is the partition rule's switch. An
// accepted plan must account for exactly the body the header announced, carry only a valid lock ticket and
// name only keys a client may write and parents the store can place; every store answer maps to a reply.
#include "fuzz_util.h"
#include "service/filt_keys.h"
#include "service/filt_put.h"

#include "partition/part_hdr.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    if (size < sizeof(CLMSG_HDR))
        return 0;
    CLMSG_HDR h;
    std::memcpy(&h, data, sizeof h);
    const uint8_t* rest = data + sizeof h;
    size_t left = size - sizeof h;
    const bool compat = left > 40 && (rest[40] & 1), ignore = left > 40 && (rest[40] & 2);
    FILT_PUT_PLAN p = Filt_put_plan(&h, nullptr, 0, compat, ignore);
    if (p.reject_code == 0 && p.ext_len != 0) {
        // As the service does: the first 32 bytes are in the body (the plan has checked), the third block
        // descriptor only when the body holds it; the fuzz input stands for the body.
        if (p.ext_len != 32 || h.body_len < 32)
            __builtin_trap();
        if (left < 32)
            return 0;
        uint32_t more = Filt_put_ext_more(rest);
        if (more > 8)
            __builtin_trap();
        if (h.body_len < 32 + more)
            more = 0;
        if (left < 32 + more)
            return 0;
        // Exactly the bytes received, so that a look past them is caught.
        std::vector<uint8_t> ext(rest, rest + 32 + more);
        p = Filt_put_plan(&h, ext.data(), uint32_t(ext.size()), compat, ignore);
    }
    if (p.reject_code != 0)
        return 0;
    const uint64_t body =
        uint64_t(p.ext_len) + p.name_len + p.meta_len + p.data_len + p.prop_len + p.kstr_len + p.parents_len;
    if (body != h.body_len || !PART_TKT_IS_VALID(p.lock_tkt) || p.parents_len % 40 != 0)
        __builtin_trap();
    if (p.req_type != 1 && p.req_type != 3 && p.req_type != 14)
        __builtin_trap();
    // What the plan accepts names only keys a client may write and parents the store can place.
    if (!Filt_key_writable(h.key))
        __builtin_trap();
    if (h.msg_type != CLMSG_UPDATEMETA_REQ_MSG &&
        (!Filt_parent_ok(h.aux_key, ignore) || !Filt_parent_ok(h.key2, ignore)))
        __builtin_trap();
    // A parent key list as it arrives after the rest of the body: whatever it holds, the check answers.
    if (p.parents_len != 0 && left > 41) {
        std::vector<VESK_OBJKEY> list((left - 41) / sizeof(VESK_OBJKEY));
        if (!list.empty()) {
            std::memcpy(list.data(), rest + 41, list.size() * sizeof(VESK_OBJKEY));
            (void)Filt_parent_list_ok(list.data(), uint32_t(list.size()), ignore);
        }
    }
    int32_t answer;
    std::memcpy(&answer, &h.aux_param2, sizeof answer);
    bool known = false;
    (void)Filt_put_reply_code(answer, p.put_switch != 0, p.lock_req ? p.lock_tkt : 0, &known);
    return 0;
}

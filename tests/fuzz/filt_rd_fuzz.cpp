// The read, remove and lock requests of a client as the service plans them: a header that passes the
// receiver's checks is turned into what is sent to the partition's master, or into the reply that refuses
// it. A byte beyond the header chooses the group's compatibility switch and whether the client is on this
// host. Whatever is sent must be a ticket the partition layer and the store take, and the body parts read
// must lie within the body the client announced.
#include "fuzz_util.h"
#include "service/filt_keys.h"
#include "service/filt_msg.h"
#include "service/filt_read.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    if (size < sizeof(CLMSG_HDR))
        return 0;
    const uint8_t opts = size > sizeof(CLMSG_HDR) ? data[sizeof(CLMSG_HDR)] : 0;
    FILT_HDR_CHECK chk = Filt_check_hdr(data, sizeof(CLMSG_HDR), false);
    if (chk.fault != Filt_hdr_fault::none)
        return 0;
    CLMSG_HDR h;
    std::memcpy(&h, data, sizeof h);
    const FILT_RD_PLAN p = Filt_rd_plan(&h, opts & 1, opts & 2);
    (void)Filt_rd_reply_code(static_cast<int32_t>(h.ret_code));
    if (p.how == Filt_rd_how::refuse) {
        if (p.reject_code >= 0 || p.body_need != 0)
            __builtin_trap();
        return 0;
    }
    if (!PART_TKT_IS_VALID(p.lock_tkt) || PART_TKT_IS_BLANK_LOCK_REQ(p.lock_tkt))
        __builtin_trap();
    if (p.lock_req != PART_TKT_IS_LOCK_REQ(p.lock_tkt))
        __builtin_trap();
    if (p.body_need > h.body_len || p.arg_len > FILT_RD_MAX_EVREQ_LEN)
        __builtin_trap();
    if (p.is_read && !PART_TKT_IS_NULL(p.lock_tkt) && !PART_TKT_IS_LOCK_REQ(p.lock_tkt))
        __builtin_trap();
    // What changes or locks an object never names one of the store's own.
    if ((p.is_update || p.lock_req) && p.how == Filt_rd_how::master && !Filt_key_writable(h.key))
        __builtin_trap();
    return 0;
}

// Replies of the request service as an asynchronous operation reads them: the first byte picks the reply
// step (and whether the reply echoes the request's key), the next eight the operation's option flags and
// the lock ticket it sent, the rest is the 208-byte reply header. Whatever the server sent, the outcome is a
// result the callback can report or an answer the request cannot receive, never a crash.
#include <cstring>

#include "client/storlib_int.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    static constexpr uint8_t kSteps[] = {XFR_READ_PUT_RPY,     XFR_READ_GET_RPY,   XFR_READ_REM_RPY,
                                         XFR_READ_LOCK_RPY,    XFR_READ_UNLK_RPY,  XFR_READ_INVOKE_RPY,
                                         XFR_READ_UPDMETA_RPY, XFR_READ_RDMETA_RPY};
    if (size < 9 + sizeof(CLMSG_HDR))
        return 0;
    const uint8_t type = kSteps[data[0] % sizeof kSteps];
    uint32_t flags, tkt;
    std::memcpy(&flags, data + 1, 4);
    std::memcpy(&tkt, data + 5, 4);
    CLMSG_HDR rpy;
    std::memcpy(&rpy, data + 9, sizeof rpy);
    CLMSG_HDR req{};
    req.code = CLMSG_HDR_CODE;
    req.msg_type = type == XFR_READ_INVOKE_RPY ? CLMSG_INVOKE_REQ_MSG : CLMSG_READ_REQ_MSG;
    req.param1 = (data[0] & 0x80) ? 0x8 : 0;
    req.param2 = flags & 0x8000;
    if (data[0] & 0x40)
        req.key = rpy.key;
    const VESKLIB_ASYNC_OUTCOME o =
        Vesklib_async_reply_outcome({type, &req, flags, tkt, &rpy, (data[0] & 0x20) != 0, 7});
    if (o.ok ? (o.ret != 1 && o.ret >= 0) : o.ret != VESKLIB_ERR_OP_FAILED)
        __builtin_trap();
    if (o.data && (o.len == 0 || o.ret != 1))
        __builtin_trap();
    return 0;
}

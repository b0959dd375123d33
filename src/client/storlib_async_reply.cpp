// storlib asynchronous operations, their replies: what a reply header says to the operation that sent the
// request (its results, a read that becomes pending, a changed gateway list), by the table of result codes
// each reply type maps. Pure: the completion routine applies the outcome.
#include <initializer_list>

#include "client/storlib_int.h"

namespace {

// The server's failure codes each reply maps (bit n: code -n), and whether its other codes of 0 or below
// count as success. A code a reply does not list is an answer the request cannot receive.
struct ReplyCodes {
    uint8_t type;
    uint32_t mapped;
    bool others_succeed;
};
constexpr uint32_t codes(std::initializer_list<int> l) {
    uint32_t m = 0;
    for (int c : l)
        m |= 1u << -c;
    return m;
}
constexpr ReplyCodes kReplyCodes[] = {
    {XFR_READ_PUT_RPY, codes({-1, -2, -3, -4, -10, -11, -14}), false},
    {XFR_READ_GET_RPY, codes({-1, -2, -3, -4, -9, -14, -15, -16, -17, -19}), false},
    {XFR_READ_REM_RPY, codes({-1, -4, -10, -14}), true},
    {XFR_READ_LOCK_RPY, codes({-1, -2, -4, -9, -14, -15, -16, -17, -19}), false},
    {XFR_READ_UNLK_RPY, codes({-1, -2, -4, -14}), true},
    {XFR_READ_UPDMETA_RPY, codes({-1, -2, -4, -14}), true},
    {XFR_READ_INVOKE_RPY, codes({-1, -3, -7, -8, -14}), true},
    {XFR_READ_RDMETA_RPY, codes({-1, -2, -3, -4, -14, -15, -16, -17}), false},
};

const ReplyCodes& reply_codes(uint8_t type) {
    for (const ReplyCodes& r : kReplyCodes)
        if (r.type == type)
            return r;
    SYS_ASSERT(false);
    return kReplyCodes[0];
}

// The ret of a failure code (0 or below): mapped, 1 for a code that counts as success, 0 unexpected.
int32_t failure_ret(uint8_t type, int32_t code) {
    const ReplyCodes& rc = reply_codes(type);
    if (code > -32 && code < 0 && (rc.mapped & (1u << -code)) != 0) {
        if (type == XFR_READ_INVOKE_RPY && code == CLMSG_NO_MEMORY)
            return VESKLIB_ERR_OP_FAILED; // an invocation's -3: too many invocations
        return Clmsg_map_ret_code(code);
    }
    return rc.others_succeed ? 1 : 0;
}

// Results of a successful put (code above 0, or a granted ticket). false: an answer it cannot receive.
bool put_success(const VESKLIB_ASYNC_REPLY& in, VESKLIB_ASYNC_OUTCOME& as) {
    const CLMSG_HDR& r = *in.rpy;
    const int32_t code = r.ret_code;
    const bool lock_on_create = in.req_flags & VESKLIB_PUT_LOCK_ON_CREATE;
    as.ret = 1;
    as.ver = r.param1;
    int32_t c = code;
    if (c >= 6 && c <= 8) {
        c -= 5;
        as.flgs |= 0x8;
    }
    if (!(in.req->param1 & 0x8)) {
        if (in.req_flags & VESKLIB_PUT_UPDATE)
            as.flgs |= 0x2;
        else if (in.req_flags & VESKLIB_PUT_CREATE)
            as.flgs |= 0x1;
        if (lock_on_create && !Vesklib_tkt_matches(in.sent_tkt, ULONG(code)))
            return false;
        as.tkt = c != 1 ? ULONG(code) : 0;
        return true;
    }
    if (lock_on_create || (c != 2 && c != 3))
        return false;
    as.flgs |= c == 3 ? 0x2 : 0x1;
    return true;
}

// The lock ticket a read, lock or metadata read was granted: the code, or the ticket field of a reply
// whose code is 1. false when neither is the request's ticket.
bool granted_ticket(const VESKLIB_ASYNC_REPLY& in, VESKLIB_ASYNC_OUTCOME& as) {
    const CLMSG_HDR& r = *in.rpy;
    if (Vesklib_tkt_matches(in.sent_tkt, ULONG(r.ret_code))) {
        as.tkt = ULONG(r.ret_code);
        return true;
    }
    if (r.ret_code == 1 && Vesklib_tkt_matches(in.sent_tkt, r.lock_tkt)) {
        as.tkt = r.lock_tkt;
        return true;
    }
    return false;
}

// Results of a successful reply other than a put's. false: an answer the request cannot receive.
bool other_success(const VESKLIB_ASYNC_REPLY& in, VESKLIB_ASYNC_OUTCOME& as) {
    const CLMSG_HDR& r = *in.rpy;
    as.ret = 1;
    switch (in.type) {
    case XFR_READ_GET_RPY:
        as.ver = r.param1;
        if ((in.req->param2 & 0x8000) && (r.param3 & 0x2))
            as.flgs |= 0x8;
        if (r.param3 & 0x1)
            as.flgs |= 0x2;
        return (in.req_flags & VESKLIB_READ_LOCK) ? granted_ticket(in, as) : r.ret_code == 1;
    case XFR_READ_RDMETA_RPY:
        return (in.req_flags & VESKLIB_READMETA_LOCK) ? granted_ticket(in, as) : r.ret_code == 1;
    case XFR_READ_LOCK_RPY:
        return granted_ticket(in, as);
    default:
        return true;
    }
}

// Whether a reply's code is a granted lock ticket (which may read as a negative number).
bool ticket_code(const VESKLIB_ASYNC_REPLY& in, int32_t code) {
    const uint8_t type = in.type;
    if (in.sent_tkt == 0 || code >= 1)
        return false;
    const bool locks = type == XFR_READ_LOCK_RPY ||
                       (type == XFR_READ_PUT_RPY && (in.req_flags & VESKLIB_PUT_LOCK_ON_CREATE)) ||
                       (type == XFR_READ_GET_RPY && (in.req_flags & VESKLIB_READ_LOCK)) ||
                       (type == XFR_READ_RDMETA_RPY && (in.req_flags & VESKLIB_READMETA_LOCK));
    return locks && Vesklib_tkt_matches(in.sent_tkt, ULONG(code));
}

} // namespace

VESKLIB_ASYNC_OUTCOME Vesklib_async_reply_outcome(const VESKLIB_ASYNC_REPLY& in) {
    VESKLIB_ASYNC_OUTCOME as{};
    const uint8_t type = in.type;
    const CLMSG_HDR& req = *in.req;
    const CLMSG_HDR& r = *in.rpy;
    const bool invoke = type == XFR_READ_INVOKE_RPY;
    as.ret = VESKLIB_ERR_OP_FAILED;
    if (!Clmsg_check_reply(&req, &r, sizeof r, invoke ? CLMSG_INVOKE_RPY_MSG : CLMSG_ACCESS_RPY_MSG, !invoke))
        return as; // out of step
    as.gwy_changed = in.remcli && r.param2 != in.gwy_id;
    const int32_t code = r.ret_code;
    bool success = false;
    if (code >= 1 || ticket_code(in, code)) {
        success = true;
        as.ok = type == XFR_READ_PUT_RPY ? put_success(in, as) : other_success(in, as);
    } else {
        as.ret = failure_ret(type, code);
        as.ok = as.ret != 0;
    }
    if (!as.ok) {
        as = VESKLIB_ASYNC_OUTCOME{};
        as.ret = VESKLIB_ERR_OP_FAILED;
        return as;
    }
    if (as.gwy_changed && (type == XFR_READ_PUT_RPY || type == XFR_READ_GET_RPY))
        as.flgs |= 0x4;
    as.data = success && r.data_len != 0 &&
              (type == XFR_READ_GET_RPY || type == XFR_READ_RDMETA_RPY || type == XFR_READ_INVOKE_RPY);
    if (as.data) {
        as.len = r.data_len;
        if (type == XFR_READ_GET_RPY)
            as.read_key = req.key;
        else if (type == XFR_READ_RDMETA_RPY)
            as.read_key = r.key;
    }
    return as;
}

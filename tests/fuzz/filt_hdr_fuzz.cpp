// Request headers as the service connection receiver takes them in: the received bytes (at most 208; a
// byte beyond them chooses the process's application-id switch) go through the header checks, the
// warning of a fault is formatted, and a header that passes goes through the permission check (the ticket
// check of authorization) and is classified for the remote-client count as the receiver does next.
#include "fuzz_util.h"
#include "auth/auth.h"
#include "service/filt_msg.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    const size_t nread = size < sizeof(CLMSG_HDR) ? size : sizeof(CLMSG_HDR);
    const bool ignore_appid = size > sizeof(CLMSG_HDR) && (data[sizeof(CLMSG_HDR)] & 1);
    // A copy of exactly the bytes received, so that a look past them is caught.
    std::vector<uint8_t> bytes(data, data + nread);
    FILT_HDR_CHECK chk = Filt_check_hdr(bytes.data(), nread, ignore_appid);
    FILT_CONN_ID id{"10.1.2.3", 0x1000, 7, 1, 99};
    char warning[400];
    Filt_hdr_warning(chk, id, warning, sizeof warning);
    if (chk.fault != Filt_hdr_fault::none)
        return 0;
    if (chk.partno >= 1024)
        __builtin_trap();
    CLMSG_HDR hdr;
    std::memcpy(&hdr, bytes.data(), sizeof hdr);
    uint32_t app_id = 0;
    if (Filt_msg_auth_app(&hdr, &app_id) == 1) {
        if (app_id > FILT_MAX_APP_ID)
            __builtin_trap();
        // The ticket check as the receiver makes it, with no authorization list in use: a refusal is always
        // answered as not authorized, and no ticket is ever a consistency failure.
        static AUTH_STATE auth{};
        const int rc =
            Auth_svc_check_tkt(&auth, app_id, hdr.auth_tkt, FILT_MSG_TABLE[hdr.msg_type].permissions, true);
        if (rc != 1 && Filt_auth_ret_code(rc) != CLMSG_NOT_AUTHORIZED)
            __builtin_trap();
        if ((rc == 1) != (hdr.auth_tkt == MGTI_NULL_AUTH_TKT || hdr.auth_tkt == MGTI_MGT_AUTH_TKT))
            __builtin_trap();
    }
    (void)Filt_remcli_class(&hdr);
    return 0;
}

// The management connection service's checks of what a client writes on the management port: the input is
// the byte stream of one connection. Each 48-byte header goes through the header check and the request
// table, its body length is decided as the service decides it, and the bodies the service examines are
// checked as it checks them (host records, remote-store names); then the next request follows, as on a
// connection that stays in step. The display rules run on values the input provides.
#include "fuzz_util.h"
#include "mgtcli/mgt_msg.h"
#include "server/mgt_svr_check.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    size_t off = 0;
    while (size - off >= sizeof(MGTMSG_HDR)) {
        MGTMSG_HDR h;
        std::memcpy(&h, data + off, sizeof h);
        if (Svrmgt_check_mgt_hdr(data + off, sizeof h) != Svrmgt_hdr_verdict::ok)
            break;
        off += sizeof h;
        const SVRMGT_REQ_SPEC* spec = Svrmgt_req_spec(h.msg_type);
        if (spec == nullptr || spec->type != h.msg_type)
            break;
        ULONG len = 0;
        if (!Svrmgt_request_body(h.msg_type, h.len, *spec, &len))
            break;
        if (len > sizeof(MGTI_HOST_INFO) || size - off < len)
            break; // the service would wait for the rest of the body; no body is larger than a host record
        const uint8_t* body = data + off;
        if (h.msg_type == MGTMSG_HINFO_SET_MSG)
            (void)Svrmgt_hinfo_set_ok(ULONG(h.param), body);
        if (h.msg_type == MGTMSG_CLIACT_GET_MSG || h.msg_type == MGTMSG_CLICMD_MSG)
            (void)Svrmgt_store_name_ok(reinterpret_cast<const char*>(body));
        off += len;

        SVRMGT_DISP_IN in{};
        in.use_multicast = h.word16 & 1;
        in.in_group = h.word16 & 2;
        in.disc_found = h.word16 & 4;
        in.local_loopback = h.word16 & 8;
        in.is_local = h.word16 & 16;
        in.not_ready = h.word16 & 32;
        in.glob_op = h.word36;
        in.status = h.param2;
        in.pending_cmd = h.word40;
        for (SVRMGT_DISP_OUT o :
             {Svrmgt_display_in_list(in), Svrmgt_display_local(in), Svrmgt_display_remote(in)})
            if (o.status > 7 && o.status != in.status)
                abort(); // a status the rules never make up
    }
    return 0;
}

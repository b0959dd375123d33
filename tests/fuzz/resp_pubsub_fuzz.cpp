// Publish messages of Redis-protocol clients as other hosts multicast them: the bytes behind the management
// multicast header go through the request service's check and, when they pass, to this host's subscribers
// (one subscribed client, whose queued messages are read out and dropped).
#include "fuzz_util.h"
#include "resp/ra.h"
#include "service/filt_ra.h"

#include <cstring>

namespace {

long drop(RaClient*, const char*, size_t len) {
    return long(len);
}

RaClient* subscriber() {
    static RaClient* c = [] {
        vesk_fuzz::start_runtime();
        RaInstallWriterCallback(drop);
        RaClient* s = RaCreateClient();
        const char req[] = "*2\r\n$10\r\nPSUBSCRIBE\r\n$1\r\n*\r\n";
        char* buf;
        size_t room;
        void* arg;
        RaPrepareClientRead(s, &buf, &room, &arg);
        std::memcpy(buf, req, sizeof req - 1);
        RaProcessClientRead(s, sizeof req - 1, arg);
        RaWriteToClient(s);
        return s;
    }();
    return c;
}

FILT_STATE* service() {
    static FILT_STATE* pf = [] {
        auto* f = new FILT_STATE();
        f->code = FILT_STATE_CODE;
        f->mcast_hdr_sz = 16;
        return f;
    }();
    return pf;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RaClient* s = subscriber();
    const int checked = Filt_ra_check_pubsub_msg(data, ULONG(size), 16);
    const int rc = Filt_ra_receive_pubsub_msg(service(), data, ULONG(size));
    if ((checked == 1) != (rc == 1))
        __builtin_trap();
    RaWriteToClient(s);
    return 0;
}

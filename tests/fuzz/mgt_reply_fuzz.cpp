// Replies of a daemon on the management port as the management library reads them: the first byte picks the
// request the reply answers, the rest is what the daemon sent. Each reply goes through the library's own
// checks and decoders (header, host list with its entries, host records, command results, client
// information with the credential-file texts that follow it); texts the library attaches are freed after,
// so that a text it loses shows as a leak.
#include <cstring>
#include <memory>

#include "fuzz_util.h"
#include "mgtcli/mgt_cli_int.h"

namespace {

// The bytes after the fixed reply, as the connection would deliver them.
class BufReader final : public Climgt_reader {
public:
    BufReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool read(void* buf, ULONG len) override {
        if (len > n_)
            return false;
        std::memcpy(buf, p_, len);
        p_ += len;
        n_ -= len;
        return true;
    }

private:
    const uint8_t* p_;
    size_t n_;
};

template <typename T> bool fixed_reply(BufReader& r, T* msg, ULONG type) {
    return r.read(msg, sizeof *msg) && Mgtmsg_reply_ok(&msg->hdr, sizeof *msg, sizeof *msg, type);
}

bool header_reply(BufReader& r, MGTMSG_HDR* h, ULONG type) {
    return r.read(h, sizeof *h) && Mgtmsg_reply_ok(h, sizeof *h, sizeof *h, type);
}

void client_info(BufReader& r) {
    auto m = std::make_unique<MGTMSG_CLIINFO>();
    if (!fixed_reply(r, m.get(), MGTMSG_CLIINFO_GET_RPY_MSG) || m->hdr.param != 1 ||
        !Climgt_cliinfo_ok(&m->cliinfo))
        return;
    if (Climgt_read_saf_texts(r, &m->cliinfo))
        Climgt_free_saf_texts(&m->cliinfo);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    if (size < 1)
        return 0;
    BufReader r(data + 1, size - 1);
    const ULONG host = 0xC0000202;
    MGTMSG_HDR h;
    switch (data[0] % 8) {
    case 0: {
        MGTMSG_HLIST head;
        MGTI_HLIST_ENTRY list[MGTI_MAX_NHOSTS];
        if (fixed_reply(r, &head, MGTMSG_HLIST_RPY_MSG))
            Climgt_read_hlist(r, &head, list);
        break;
    }
    case 1: {
        auto m = std::make_unique<MGTMSG_HINFO>();
        if (fixed_reply(r, m.get(), MGTMSG_HINFO_GET_RPY_MSG)) {
            Climgt_decode_hinfo_get(m.get(), host);
            Climgt_decode_hinfo_get(m.get(), MGTI_THIS_HOST);
        }
        break;
    }
    case 2:
        if (header_reply(r, &h, MGTMSG_HINFO_SET_RPY_MSG))
            Climgt_decode_hinfo_set(&h, host);
        break;
    case 3:
        if (header_reply(r, &h, MGTMSG_HOST_CMD_RPY_MSG)) {
            Climgt_decode_host_cmd(&h, host);
            Climgt_decode_host_cmd(&h, MGTI_ALL_HOSTS);
        }
        break;
    case 4:
        if (header_reply(r, &h, MGTMSG_AWAIT_CHG_RPY_MSG))
            Climgt_decode_await(&h);
        break;
    case 5:
        if (header_reply(r, &h, MGTMSG_STORE_TEST_RPY_MSG))
            Climgt_decode_store_test(&h);
        break;
    case 6:
        client_info(r);
        break;
    default: {
        // A host record as the library checks it before sending it back.
        auto m = std::make_unique<MGTI_HOST_INFO>();
        if (r.read(m.get(), sizeof *m)) {
            ULONG ev;
            Climgt_check_hostinfo(m.get(), &ev);
        }
        break;
    }
    }
    return 0;
}

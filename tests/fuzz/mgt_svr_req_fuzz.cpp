// What other hosts send server management as inter-host requests on peer module 7: requests the Worker
// answers (host information and parameters, host commands, clears, tests, client information, key pairs)
// and replies and acknowledgements the receive callback routes. The input is the message after its peer
// header (type, reply-slot handle, request number, body); the peer header names another host of a group of
// three. One daemon state, not connected to any transport, takes every input in turn; the Worker's reply
// is built and dropped, and nothing it would do after replying (start a join, restart) runs.
#include "fuzz_util.h"
#include "server/mgt_svr_cliinfo.h"
#include "server/mgt_svr_req.h"

#include <cstring>
#include <vector>

namespace {

constexpr ULONG kLocal = 0x0A000003u, kPeer = 0x0A000001u;

SVRMGT_STATE* state() {
    static SVRMGT_STATE* ps = [] {
        vesk_fuzz::start_runtime();
        auto* s = new SVRMGT_STATE();
        Svrmgt_init_record(s, 0, "/tmp/", 0);
        s->plocal = Svrmgt_alloc_hsdescr(s);
        Svrmgt_init_hsdescr(s->plocal);
        MGTI_HOST_INFO& h = s->plocal->hstat.hinfo;
        Params_init(&h);
        h.host_id = kLocal;
        h.status = SVRMGT_HOST_INACTIVE;
        Svrmgt_insert_host(s, s->plocal);
        Comm_init(&s->comm, SVRMGT_LOOPBACK);
        Mtree_init(&s->mtree, kLocal, 0, 722, 721, 720, 0, TRUE, Svrmgt_mtree_cb, s, 250, 1, &s->comm);
        s->mtree_ok = 1;
        for (ULONG id : {kPeer, 0x0A000002u}) {
            SVRMGT_HSDESCR* d = Svrmgt_alloc_hsdescr(s);
            Svrmgt_init_hsdescr(d);
            d->hstat.hinfo.host_id = id;
            d->hstat.memb_status = SVRMGT_HOST_ACTIVE;
            Svrmgt_insert_host(s, d);
        }
        return s;
    }();
    return ps;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SVRMGT_STATE* ps = state();
    if (size > SVRMGT_MAX_MSGLEN)
        return 0;
    std::vector<UCHAR> msg(sizeof(PROT_MSGHDR) + size, 0);
    std::memcpy(msg.data() + sizeof(PROT_MSGHDR), data, size);
    auto* ph = reinterpret_cast<PROT_MSGHDR*>(msg.data());
    ph->comm_hdr.code = COMM_HDR_CODE;
    ph->comm_hdr.src_host = kPeer;
    if (msg.size() >= sizeof(SVRMGT_MSG)) {
        auto* h = reinterpret_cast<SVRMGT_MSG*>(msg.data());
        if (h->msg_type == SVRMGT_MSG_HINFO_SET && msg.size() >= sizeof(SVRMGT_RPYMSG)) {
            // A record that switches TLS would make a key pair (seconds of work per input): kept as it is.
            auto* r = reinterpret_cast<SVRMGT_RPYMSG*>(msg.data());
            r->hinfo.accept_secure = ps->plocal->hstat.hinfo.accept_secure;
        }
        if (h->msg_type == SVRMGT_MSG_CLIENT_SV) {
            // A client record another host pushes: taken apart as the Worker does, without installing it
            // (that would write the client parameters file for every input).
            MGTI_CLI_INFO rec;
            if (Svrmgt_cliinfo_from_msg(msg.data(), ULONG(msg.size()), &rec) == nullptr)
                Svrmgt_free_blobs(&rec);
            return 0;
        }
        if (Svrmgt_msg_kind_of(h->msg_type) == Svrmgt_msg_kind::request) {
            SVRMGT_WORK_RPY out;
            if (Svrmgt_build_reply(ps, kPeer, msg.data(), ULONG(msg.size()), &out))
                if (out.msg.size() < sizeof(SVRMGT_SHORT_RPY) || out.msg.size() > SVRMGT_MAX_MSGLEN)
                    __builtin_trap();
            return 0;
        }
    }
    Svrmgt_receive_msg(ps, std::move(msg), nullptr);
    return 0;
}

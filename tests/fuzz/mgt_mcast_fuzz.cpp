// What other hosts send server management through the membership tree: management multicasts (agreements,
// global operations, invocations, partition fixes, grid requests, publishes) and the status records of the
// status exchange (a successor's status to merge, the tree's merged status at the root, the root's global
// status). The input's first byte chooses the kind, the rest is the message. One daemon state, with a tree
// that is not connected, takes every input in turn; the threads a message would start (joiner, restarter,
// key-pair generator) are marked as running so that none starts.
#include "fuzz_util.h"
#include "server/mgt_svr_int.h"
#include "server/mgt_svr_memb.h"

#include <cstring>
#include <vector>

namespace {

SVRMGT_STATE* state() {
    static SVRMGT_STATE* ps = [] {
        vesk_fuzz::start_runtime();
        auto* s = new SVRMGT_STATE();
        Svrmgt_init_record(s, 0, "/tmp/", 0);
        s->plocal = Svrmgt_alloc_hsdescr(s);
        Svrmgt_init_hsdescr(s->plocal);
        s->plocal->hstat.hinfo.host_id = 0x0A000003u;
        s->plocal->hstat.hinfo.status = SVRMGT_HOST_INACTIVE;
        Svrmgt_insert_host(s, s->plocal);
        Comm_init(&s->comm, SVRMGT_LOOPBACK);
        Mtree_init(&s->mtree, 0x0A000003u, 0, 722, 721, 720, 0, TRUE, Svrmgt_mtree_cb, s, 250, 1, &s->comm);
        s->mtree_ok = 1;
        s->thrd_joiner = s->thrd_restarter = s->thrd_keypair = s->thrd_leaver = Thread_myid();
        // A group of three hosts, this one in the middle, so that agreements and statuses find their hosts.
        MTREE_HOST_ENTRY hl[3] = {{0x0A000001u, 0, 0, 722, 721, 0, 0},
                                  {0x0A000003u, 0, 0, 722, 721, 0, 0},
                                  {0x0A000002u, 0, 0, 722, 721, 0, 0}};
        ULONGLONG id = 0x77;
        ULONG idlen = 8;
        Svrmgt_mtree_cb(s, MTREE_CB_AGMT, hl, sizeof hl, &id, &idlen);
        return s;
    }();
    return ps;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SVRMGT_STATE* ps = state();
    if (size < 1)
        return 0;
    {
        Sys_spin_guard g(&ps->slock);
        ps->mcb_stopping = 0; // a global restart of an earlier input stops nothing here
    }
    const uint8_t kind = data[0] % 4;
    // The tree hands over a copy it owns; a multicast from another host is freed by the callback.
    std::vector<uint8_t> body(data + 1, data + size);
    switch (kind) {
    case 0: {
        if (body.size() < sizeof(SVRMGT_MCAST_HDR))
            body.resize(sizeof(SVRMGT_MCAST_HDR));
        void* copy = Sys_malloc(ULONG(body.size()), 0);
        std::memcpy(copy, body.data(), body.size());
        Svrmgt_mtree_cb(ps, MTREE_CB_USER_MSG, copy, ULONG(body.size()), nullptr, nullptr);
        break;
    }
    case 1: {
        SVRMGT_MRGSTAT acc;
        Svrmgt_init_mrgstat(&acc);
        void* out = &acc;
        ULONG len = sizeof acc;
        Svrmgt_mtree_cb(ps, MTREE_CB_MERGE_STAT, body.data(), ULONG(body.size()), &out, &len);
        break;
    }
    case 2: {
        void* out = nullptr;
        ULONG len = 0;
        {
            Sys_spin_guard g(&ps->slock);
            ps->is_root = 1; // only the root computes a global status
        }
        Svrmgt_mtree_cb(ps, MTREE_CB_REQ_GLOB_STAT, body.data(), ULONG(body.size()), &out, &len);
        Sys_spin_guard g(&ps->slock);
        ps->is_root = 0;
        break;
    }
    default:
        Svrmgt_mtree_cb(ps, MTREE_CB_GLOB_STAT, body.data(), ULONG(body.size()), nullptr, nullptr);
        break;
    }
    return 0;
}

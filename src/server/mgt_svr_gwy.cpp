// mgt_svr_gwy: the client gateway lists. Every active member of the store is a gateway for remote clients:
// the gateway list names it by its public address (gateway_ip, or its own address when it has no gateway of
// its own) and its TLS service port, the member list by its own address and plain service port; both carry
// the partitions it masters, so that a client sends each request to the partition's master. The lists are
// rebuilt on every membership or mastership change and handed to the request service whole; their id (the
// local address in the high half, a version in the low half) changes whenever a mastership changed.
#include <cstring>
#include <vector>

#include "server/mgt_svr_int.h"

namespace {

struct GwyLists {
    std::vector<CLMSG_GINFO> gwy, member;
    ULONG id = 0;
};

CLMSG_GINFO entry(ULONG host, ULONG port, const ULONG* mast_map) {
    CLMSG_GINFO e{};
    e.code = CLMSG_GINFO_CODE;
    e.host = host;
    e.port = port;
    std::memcpy(e.part_map, mast_map, sizeof e.part_map);
    return e;
}

// Under the state's lock.
GwyLists build(SVRMGT_STATE* ps) {
    GwyLists out;
    bool changed = false;
    QUEUE* hq = Svrmgt_queue(ps, SVRMGT_Q_HOSTS);
    ULONG steps = 0;
    for (LINK* l = Queue_front(hq); l != nullptr; l = Queue_next(hq, l)) {
        SYS_ASSERT_TEXT(++steps < SVRMGT_MAX_LOOP, "FALSE");
        auto* d = reinterpret_cast<SVRMGT_HSDESCR*>(l);
        const MGTI_HOST_INFO& h = d->hstat.hinfo;
        if (d->hstat.memb_status != SVRMGT_HOST_ACTIVE || h.gateway_ip == 0)
            continue;
        if (h.ssl_svr_port == 0 || h.svr_port == 0) {
            // A record another host sent without service ports names no gateway a client could use.
            Sys_trace(0, "Tr [mgt-ugl 0] %s\n", Sys_ipstr(h.host_id));
            continue;
        }
        if (out.gwy.size() >= FILT_MAX_GWY)
            break; // a store has at most 256 hosts; the lists hold as many
        const ULONG* map = d->hstat.pinfo.mast_list;
        if (std::memcmp(map, d->gwy_mast_map, sizeof d->gwy_mast_map) != 0) {
            std::memcpy(d->gwy_mast_map, map, sizeof d->gwy_mast_map);
            changed = true;
        }
        const ULONG pub = h.gateway_ip == MGTI_DEF_GATEWAY_IP ? h.host_id : h.gateway_ip;
        out.gwy.push_back(entry(pub, h.ssl_svr_port, map));
        out.member.push_back(entry(h.host_id, h.svr_port, map));
    }
    if (changed)
        ps->gwy_list_ver++;
    out.id = (ps->plocal->hstat.hinfo.host_id << 16) + ps->gwy_list_ver;
    return out;
}

} // namespace

void Svrmgt_update_gwy_list(SVRMGT_STATE* ps) {
    SVRMGT_CHECK(ps);
    FILT_STATE* pf = Svrmgt_filt(ps);
    if (pf == nullptr)
        return; // the request service is down: no client asks for gateways
    GwyLists l;
    {
        Sys_spin_guard g(&ps->slock);
        l = build(ps);
    }
    const ULONG n = ULONG(l.gwy.size());
    CLMSG_GINFO none{}; // an empty list still names its storage
    Filt_set_gateway_list(pf, l.id, n, n ? l.gwy.data() : &none, n ? l.member.data() : &none);
    Sys_trace(6, "Svrmgt_update_gwy_list: copied out %d gwys for id %x.\n", (int)n, (unsigned)l.id);
}

// mgt_svr_gwy: the client gateway lists. Every active member of the store is a gateway for remote clients:
// the gateway list names it by its public address (gateway_ip, or its own address when it has no gateway of
// its own) and its TLS service port, the member list by its own address and plain service port; both carry
// the partitions it masters, so that a client sends each request to the partition's master. The lists are
// rebuilt on every membership or mastership change and handed to the request service whole; their id (the
// local address in the high half, a version in the low half) changes whenever a mastership changed.
#include <algorithm>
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

bool same_entry(const CLMSG_GINFO& a, const CLMSG_GINFO& b) {
    return a.code == b.code && a.host == b.host && a.port == b.port &&
           std::memcmp(a.part_map, b.part_map, sizeof a.part_map) == 0;
}

// Whether the request service holds these lists already. Under the state's lock.
bool held(const SVRMGT_STATE* ps, const GwyLists& l) {
    if (!ps->gwy_handed || l.id != ps->gwy_held_id || l.gwy.size() != ps->gwy_held_n)
        return false;
    for (size_t i = 0; i < l.gwy.size(); ++i)
        if (!same_entry(l.gwy[i], ps->gwy_held[i]) || !same_entry(l.member[i], ps->gwy_held_member[i]))
            return false;
    return true;
}

// Notes the lists just handed to the request service. Under the state's lock.
void keep(SVRMGT_STATE* ps, const GwyLists& l) {
    ps->gwy_held_id = l.id;
    ps->gwy_held_n = ULONG(l.gwy.size());
    std::copy(l.gwy.begin(), l.gwy.end(), ps->gwy_held);
    std::copy(l.member.begin(), l.member.end(), ps->gwy_held_member);
    ps->gwy_handed = 1;
}

} // namespace

// Runs with every global status, on the membership tree's thread that reads the next one (and at every
// commit). The lists go to the request service only when they differ from the ones it holds: handing them
// over takes the service's lock, which its threads may hold hundreds at a time while they end their
// connections, and a heartbeat that waits behind them counts as missed. A caller that finds another thread
// handing leaves its rebuild to that thread, for the same reason.
void Svrmgt_update_gwy_list(SVRMGT_STATE* ps) {
    SVRMGT_CHECK(ps);
    FILT_STATE* pf = Svrmgt_filt(ps);
    if (pf == nullptr)
        return; // the request service is down: no client asks for gateways
    {
        Sys_spin_guard g(&ps->slock);
        ps->gwy_rebuild = 1;
        if (ps->gwy_handing)
            return; // the thread handing now rebuilds once more before it lets go
        ps->gwy_handing = 1;
    }
    for (;;) {
        GwyLists l;
        {
            Sys_spin_guard g(&ps->slock);
            if (!ps->gwy_rebuild) {
                ps->gwy_handing = 0;
                return;
            }
            ps->gwy_rebuild = 0;
            l = build(ps);
            if (held(ps, l))
                continue;
        }
        const ULONG n = ULONG(l.gwy.size());
        CLMSG_GINFO none{}; // an empty list still names its storage
        Filt_set_gateway_list(pf, l.id, n, n ? l.gwy.data() : &none, n ? l.member.data() : &none);
        Sys_trace(6, "Svrmgt_update_gwy_list: copied out %d gwys for id %x.\n", (int)n, (unsigned)l.id);
        Sys_spin_guard g(&ps->slock);
        keep(ps, l);
    }
}

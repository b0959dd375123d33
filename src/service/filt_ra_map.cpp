// filt_ra_map: the cluster the store presents to Redis-protocol clients. Each active host is a node at its
// gateway address and plain service port; the 16 hash slots of a partition belong to the node of the host
// that masters it. The map is rebuilt from every new gateway list: a partition that no host or more than one
// host claims has no settled master and its slots stay as they were, while its gate is closed, so that a
// client asking for such a slot waits (a bounded time) until a later list shows the partition mastered.
// A partition that leaves this host closes its gate as well until the list shows its new master.
// This host's own partitions come from its partition events, not from the list, and the two arrive on
// different threads in either order; a list is handed over only when it changed. So each event also settles
// its partition against the list held, or a list that came just before the event (naming this host master
// of a partition the event had not yet added) would leave that partition without an owner here, and the map
// unlike every other host's, until some later mastership change brought another list.
#include <cstring>

#include "service/filt_part.h"
#include "service/filt_ra.h"

int filt_ra_gate_wait_ms = 10000;

namespace {

constexpr ULONG kWords = 32;

void set_bit(ULONG* map, ULONG p) {
    map[p / 32] |= 1u << (p % 32);
}
void clear_bit(ULONG* map, ULONG p) {
    map[p / 32] &= ~(1u << (p % 32));
}

template <class F> void each_bit(const ULONG* map, F&& fn) {
    for (ULONG w = 0; w < kWords; ++w)
        for (ULONG m = map[w]; m != 0; m &= m - 1)
            fn(w * 32 + ULONG(__builtin_ctz(m)));
}

// The node of host i: the old one when the old list named the same address and port, else a new node.
RaNode* node_for(FILT_STATE* pfilt, const CLMSG_GINFO& pub, const CLMSG_GINFO& prv, bool* marks, ULONG nold) {
    for (ULONG j = 0; j < nold; ++j) {
        if (marks[j] || pfilt->gwy_list[j].host != pub.host || pfilt->prv_gwy_list[j].port != prv.port)
            continue;
        marks[j] = true;
        if (pfilt->ra_node_list[j] != nullptr)
            return static_cast<RaNode*>(pfilt->ra_node_list[j]);
        break;
    }
    return RaClusterAddNode(Sys_ipstr(pub.host), int(prv.port), prv.host == pfilt->host_id ? 1 : 0, 0);
}

// Gives the node the slots of the partitions in map that have a settled master, of those in only when
// given.
void move_slots(RaNode* node, const ULONG* map, const ULONG* unstable, const ULONG* only) {
    ULONG mine[kWords];
    for (ULONG w = 0; w < kWords; ++w)
        mine[w] = map[w] & ~unstable[w] & (only != nullptr ? only[w] : ~0u);
    each_bit(mine, [&](ULONG p) {
        for (ULONG s = p * 16; s < p * 16 + 16; ++s) {
            SYS_ASSERT(RaClusterDelSlot(int(s)) == 1);
            SYS_ASSERT(RaClusterAddSlot(node, int(s)) == 1);
        }
    });
}

// The library's map is rebuilt slot by slot (each slot freed, then given to its node, even when it stays
// where it was): held for the whole rebuild, so that a client asking for the map meanwhile sees it before or
// after, not with holes that split one host's slots into several ranges or answer a redirection with no
// owner.
class MapRebuild {
public:
    MapRebuild() { SYS_ASSERT(RaClusterBeginUpdate() == 1); }
    ~MapRebuild() { RaClusterEndUpdate(); }
    MapRebuild(const MapRebuild&) = delete;
    MapRebuild& operator=(const MapRebuild&) = delete;
};

} // namespace

namespace {

// The map and gates from a gateway list (the new one, or the one held again after a partition event). The
// slots of the partitions in only move (all when none is given): after an event the others have the owners
// the same list gave them already, and rebuilding all 16384 slots on every event of a rebalance would hold
// the lock far longer.
void rebuild(FILT_STATE* pfilt, ULONG num_gwy, const CLMSG_GINFO* pgwy_info, const CLMSG_GINFO* prv_pgwy_info,
             const ULONG* only) {
    SYS_ASSERT(num_gwy <= FILT_MAX_GWY && pfilt->ngwy <= FILT_MAX_GWY);
    ULONG L[kWords], B[kWords], U[kWords];
    std::memcpy(L, pfilt->ra_localmap, sizeof L);
    std::memcpy(B, pfilt->ra_blockmap, sizeof B);
    std::memcpy(U, pfilt->ra_unstablemap, sizeof U);
    // Who claims what: a partition claimed twice, or by nobody, has no settled master.
    ULONG all[kWords] = {}, dup[kWords] = {}, remote[kWords] = {}, unstable[kWords];
    auto map_of = [&](ULONG i) -> const ULONG* {
        return prv_pgwy_info[i].host == pfilt->host_id ? L : pgwy_info[i].part_map;
    };
    for (ULONG i = 0; i < num_gwy; ++i) {
        const ULONG* m = map_of(i);
        for (ULONG w = 0; w < kWords; ++w) {
            dup[w] |= all[w] & m[w];
            all[w] |= m[w];
        }
    }
    for (ULONG w = 0; w < kWords; ++w) {
        unstable[w] = (~all[w] | dup[w]) & ~L[w];
        if (all[w] != 0xFFFFFFFFu)
            Sys_trace(6, "Filt_ra_update_gwys: word %d unclaimed %x\n", (int)w, (unsigned)~all[w]);
    }
    bool marks[FILT_MAX_GWY] = {};
    void* nodes[FILT_MAX_GWY] = {};
    const ULONG nold = pfilt->ngwy;
    {
        MapRebuild whole;
        if (only == nullptr && !__atomic_load_n(&pfilt->ra_in_use, __ATOMIC_ACQUIRE))
            RaInit();
        for (ULONG i = 0; i < num_gwy; ++i) {
            const ULONG* m = map_of(i);
            if (prv_pgwy_info[i].host != pfilt->host_id)
                for (ULONG w = 0; w < kWords; ++w)
                    remote[w] |= m[w] & ~unstable[w];
            RaNode* node = node_for(pfilt, pgwy_info[i], prv_pgwy_info[i], marks, nold);
            nodes[i] = node;
            move_slots(node, m, unstable, only);
        }
        for (ULONG j = 0; j < nold; ++j)
            if (!marks[j] && pfilt->ra_node_list[j] != nullptr)
                RaClusterDelNode(static_cast<RaNode*>(pfilt->ra_node_list[j]));
    }
    std::memcpy(pfilt->ra_node_list, nodes, sizeof nodes);
    // Gates: closed for partitions that became unsettled, opened for those that have a master again.
    ULONG release[kWords];
    for (ULONG w = 0; w < kWords; ++w) {
        release[w] = (remote[w] | L[w]) & (B[w] | U[w]);
        const ULONG newly = unstable[w] & ~(pfilt->ra_unstablemap[w] | B[w]);
        pfilt->ra_unstablemap[w] = unstable[w];
        pfilt->ra_blockmap[w] &= ~(remote[w] | L[w]);
        for (ULONG m = newly; m != 0; m &= m - 1) {
            const ULONG p = w * 32 + ULONG(__builtin_ctz(m));
            SYS_ASSERT(Barr_reset(&pfilt->ra_barr[p]) == 1);
            __atomic_add_fetch(&pfilt->nbarr_set, 1, __ATOMIC_ACQ_REL);
        }
    }
    each_bit(release, [&](ULONG p) {
        SYS_ASSERT(Barr_release(&pfilt->ra_barr[p]) == 1);
        ULONG left = __atomic_load_n(&pfilt->nbarr_set, __ATOMIC_ACQUIRE);
        if (left > 0)
            __atomic_sub_fetch(&pfilt->nbarr_set, 1, __ATOMIC_ACQ_REL);
    });
}

} // namespace

void Filt_ra_update_gwys(FILT_STATE* pfilt, ULONG num_gwy, const CLMSG_GINFO* pgwy_info,
                         const CLMSG_GINFO* prv_pgwy_info) {
    rebuild(pfilt, num_gwy, pgwy_info, prv_pgwy_info, nullptr);
}

void Filt_ra_part_master(FILT_STATE* pfilt, ULONG partno, bool here) {
    SYS_ASSERT(partno < FILT_NOPART);
    if (here) {
        if (Filt_ra_map_bit(pfilt->ra_localmap, partno))
            Sys_trace(0, "Tr [fil-ra-pm 0] %d\n", (int)partno);
        set_bit(pfilt->ra_localmap, partno);
    } else {
        if (!Filt_ra_map_bit(pfilt->ra_localmap, partno))
            Sys_trace(0, "Tr [fil-ra-pm 1] %d\n", (int)partno);
        clear_bit(pfilt->ra_localmap, partno);
        if (!Filt_ra_map_bit(pfilt->ra_blockmap, partno) && !Filt_ra_map_bit(pfilt->ra_unstablemap, partno)) {
            set_bit(pfilt->ra_blockmap, partno);
            SYS_ASSERT(Barr_reset(&pfilt->ra_barr[partno]) == 1);
            ULONG n = __atomic_add_fetch(&pfilt->nbarr_set, 1, __ATOMIC_ACQ_REL);
            Sys_trace(6, "<<<<<<**** Numbarr incr slave to %d\n", (int)n);
        }
    }
    // Settled against the list held: a list that already names the partition's master (this host, or the
    // host it went to) came before this event and will not come again.
    if (pfilt->ra_support && pfilt->ngwy > 0) {
        ULONG only[kWords] = {};
        set_bit(only, partno);
        rebuild(pfilt, pfilt->ngwy, pfilt->gwy_list, pfilt->prv_gwy_list, only);
    }
}

int Filt_ra_wait_gate(FILT_STATE* pfilt, ULONG partno) {
    SYS_ASSERT(partno < FILT_NOPART);
    return Barr_wait(&pfilt->ra_barr[partno], filt_ra_gate_wait_ms) == 1 ? 1 : 0;
}

void Filt_stop_ra_clients(FILT_STATE* pfilt) {
    SYS_ASSERT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE);
    pfilt->ra_clients_on = 0;
    __atomic_store_n(&pfilt->nbarr_set, 0, __ATOMIC_RELEASE);
    std::memset(pfilt->ra_localmap, 0, sizeof pfilt->ra_localmap);
    std::memset(pfilt->ra_blockmap, 0, sizeof pfilt->ra_blockmap);
    std::memset(pfilt->ra_unstablemap, 0, sizeof pfilt->ra_unstablemap);
    for (THREADBARRIER& b : pfilt->ra_barr)
        Barr_release(&b);
}

// mtree_peers: the snapshot of peers the transport reads on every frame it receives and every connection it
// sets up. It is rebuilt under the tree's state lock whenever the agreed list, the tree's state or the
// bootstrap list changes, and read without any lock: a reader notes the sequence counter, looks the host up
// and accepts what it found only when the counter is still the same even value (a rebuild in between makes
// it look again). Every field is read and written with atomic operations, so a reader that races a rebuild
// reads stale or new values, never torn ones, and then discards them.
#include "peer/mtree.h"

#include <sched.h>

namespace {

ULONG slot_of(ULONG host_id) {
    return (host_id * 2654435761u) >> 23; // 9 bits: 0 .. MTREE_PEER_SLOTS - 1
}
static_assert(MTREE_PEER_SLOTS == 512u);

template <class T> T load(const T* p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <class T> void store(T* p, T v) {
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

void insert(MTREE_STATE* ptree, ULONG host_id, USHORT int_port, USHORT epoch16, UCHAR member) {
    for (ULONG i = slot_of(host_id), n = 0; n < MTREE_PEER_SLOTS; i = (i + 1) % MTREE_PEER_SLOTS, ++n) {
        MTREE_PEER& p = ptree->peers[i];
        const ULONG h = load(&p.host_id);
        if (h == host_id)
            return; // a host listed twice keeps its first entry
        if (h != 0)
            continue;
        store(&p.int_port, int_port);
        store(&p.epoch16, epoch16);
        store(&p.member, member);
        store(&p.host_id, host_id);
        return;
    }
    SYS_ASSERT(FALSE); // at most 256 hosts in 512 slots
}

} // namespace

void Mtree_publish_peers(MTREE_STATE* ptree) {
    SYS_ASSERT(ptree != NULL && ptree->code == MTREE_STATE_CODE);
    const ULONG seq = ptree->peers_seq;
    __atomic_store_n(&ptree->peers_seq, seq + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    for (MTREE_PEER& p : ptree->peers)
        store(&p.host_id, 0u);
    if (ptree->enabled) {
        for (ULONG i = 0; i < ptree->nhosts; ++i) {
            const MTREE_HOST_ENTRY& e = ptree->mast_hlist[i];
            if (e.host_id != 0)
                insert(ptree, e.host_id, e.int_port, e.epoch16, 1);
        }
        if (ptree->state == MTREE_CONNECTING && ptree->pbootstrap_hlist) {
            for (ULONG i = 0; i < ptree->nbootstrap; ++i) {
                if (ptree->pbootstrap_hlist[i] != 0)
                    insert(ptree, ptree->pbootstrap_hlist[i], ptree->local_entry.int_port, 0, 0);
            }
        }
    }
    __atomic_store_n(&ptree->peers_seq, seq + 2, __ATOMIC_RELEASE);
}

BOOLEAN Mtree_peer_lookup(MTREE_STATE* ptree, ULONG host_id, MTREE_PEER* ppeer) {
    if (host_id == 0)
        return FALSE;
    for (;;) {
        const ULONG s1 = __atomic_load_n(&ptree->peers_seq, __ATOMIC_ACQUIRE);
        if (s1 & 1) {
            sched_yield(); // a rebuild takes microseconds
            continue;
        }
        MTREE_PEER found{};
        for (ULONG i = slot_of(host_id), n = 0; n < MTREE_PEER_SLOTS; i = (i + 1) % MTREE_PEER_SLOTS, ++n) {
            const MTREE_PEER& p = ptree->peers[i];
            const ULONG h = load(&p.host_id);
            if (h == 0)
                break;
            if (h == host_id) {
                found.host_id = h;
                found.int_port = load(&p.int_port);
                found.epoch16 = load(&p.epoch16);
                found.member = load(&p.member);
                break;
            }
        }
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&ptree->peers_seq, __ATOMIC_RELAXED) != s1)
            continue;
        if (found.host_id == 0)
            return FALSE;
        if (ppeer)
            *ppeer = found;
        return TRUE;
    }
}

BOOLEAN Mtree_peer_allowed(MTREE_STATE* ptree, ULONG host_id) {
    return Mtree_peer_lookup(ptree, host_id, nullptr);
}

// stor_kcm: partition selection maps. A map records, for every partition, whether this host masters it and
// how often it was handed out; asked for the next partition, it hands out the locally mastered ones in
// turn, keeping their use balanced. The manager keeps one map of its own and one per map id a client asked
// for; every map follows mastership: a partition that becomes master here joins the current round, one that
// stops being master (or whose store is released) is never handed out again. All maps change under the
// manager's spin lock; map descriptors come in blocks of 16 that are never returned to the heap.
#include "store/stor_int.h"

#include <cstring>
#include <ctime>

namespace {

constexpr ULONG kNoPart = STOR_DEF_NPART; // last_part before the first choice
constexpr ULONG kNone = 0xFFFFu;
constexpr ULONG kBlock = 16;
constexpr ULONG kOriginMaps = 135;

STOR_KCMDESCR* map_of(LINK* l) {
    return reinterpret_cast<STOR_KCMDESCR*>(l);
}

void check(const STOR_KCMDESCR* p) {
    SYS_ASSERT(p != nullptr && p->code == STOR_KCMDESCR_CODE);
}

STOR_KCMDESCR* find(STOR_MGT_STATE* m, ULONG id) {
    for (LINK* l = Queue_front(&m->kcm_usedq); l != nullptr; l = Queue_next(&m->kcm_usedq, l)) {
        check(map_of(l));
        if (map_of(l)->dsid == id)
            return map_of(l);
    }
    return nullptr;
}

// Another block of 16 maps: the first is the caller's, the others wait on the free queue.
STOR_KCMDESCR* new_block(STOR_MGT_STATE* m) {
    auto* b = static_cast<STOR_KCMDESCR*>(Sys_malloc(kBlock * sizeof(STOR_KCMDESCR), kOriginMaps));
    if (b == nullptr)
        return nullptr;
    for (ULONG i = 0; i < kBlock; ++i) {
        b[i].code = 0;
        Stor_kcm_init(&b[i]);
        if (i != 0)
            Queue_enq(&m->kcm_freeq, &b[i].link);
    }
    return &b[0];
}

// Marks every partition this host masters (a store in use, master here, not a cache store).
void mark_mastered(STOR_MGT_STATE* m, STOR_KCMDESCR* p) {
    for (LINK* l = Queue_front(&m->storq); l != nullptr; l = Queue_next(&m->storq, l)) {
        STOR_STATE* s =
            reinterpret_cast<STOR_STATE*>(reinterpret_cast<UCHAR*>(l) - offsetof(STOR_STATE, mlink));
        if (s->in_use && !s->is_cache && __atomic_load_n(&s->tmo_enabled, __ATOMIC_ACQUIRE) &&
            s->store_id < STOR_DEF_NPART)
            p->have_master[s->store_id] = 1;
    }
}

// The selection rule: the next partition with its mark set whose use count is at most the round's.
ULONG select(STOR_KCMDESCR* p, bool traced) {
    ULONG part = p->last_part;
    if (traced)
        Sys_trace(6, "GetBID: last part was %d; group count was %d\n", int(part), int(p->group_count));
    if (part >= kNoPart) {
        part = 0;
    } else if (p->group_count == 0 || p->use_count[part] >= p->group_count - 1) {
        if (++part == kNoPart) {
            part = 0;
            p->group_count++;
            if (traced)
                Sys_trace(6, "GetBID: initially increment group ct to %d\n", int(p->group_count));
        }
    } else if (traced) {
        Sys_trace(6, "GetBID: rescan next_part %d bec count = %d\n", int(part), int(p->use_count[part]));
    }
    for (ULONG i = 0; i < kNoPart; ++i) {
        if (p->have_master[part] && (p->group_count == 0 || p->use_count[part] <= p->group_count)) {
            const ULONG before = p->use_count[part]++;
            p->last_part = part;
            if (traced)
                Sys_trace(6, "GetBID: selected part %d; newcount %d\n", int(part), int(p->use_count[part]));
            return part | (before & 0xFFFFu) << 16;
        }
        if (++part == kNoPart) {
            part = 0;
            p->group_count++;
            if (traced)
                Sys_trace(6, "GetBID: loop increment group ct to %d\n", int(p->group_count));
        }
    }
    return kNone;
}

template <typename F> void each_map(STOR_MGT_STATE* m, F f) {
    check(m->kcm_own);
    f(m->kcm_own);
    for (LINK* l = Queue_front(&m->kcm_usedq); l != nullptr; l = Queue_next(&m->kcm_usedq, l)) {
        check(map_of(l));
        f(map_of(l));
    }
}

} // namespace

void Stor_kcm_init(STOR_KCMDESCR* p) {
    SYS_ASSERT(p != nullptr);
    if (p->code != STOR_KCMDESCR_CODE) {
        p->code = STOR_KCMDESCR_CODE;
        Link_init(&p->link);
    }
    p->dsid = p->created = p->group_count = 0;
    p->last_part = kNoPart;
    std::memset(p->use_count, 0, sizeof p->use_count);
    std::memset(p->have_master, 0, sizeof p->have_master);
}

void Stor_kcm_mgt_init(STOR_MGT_STATE* m) {
    m->kcm_own = new_block(m);
    SYS_ASSERT(m->kcm_own != nullptr);
    m->nkcm = 0;
}

int Stor_mgt_kcm_alloc(STOR_MGT_STATE* m, ULONG id) {
    if (id == 0)
        return -1;
    Sys_spin_guard g(&m->mgt_slock);
    if (find(m, id) != nullptr)
        return 1;
    LINK* l = Queue_deq(&m->kcm_freeq);
    STOR_KCMDESCR* p = l != nullptr ? map_of(l) : new_block(m);
    if (p == nullptr)
        return -1;
    check(p);
    Stor_kcm_init(p);
    p->dsid = id;
    p->created = ULONG(time(nullptr));
    m->nkcm++;
    mark_mastered(m, p);
    Queue_enq(&m->kcm_usedq, &p->link);
    return 1;
}

int Stor_mgt_kcm_free(STOR_MGT_STATE* m, ULONG id) {
    if (id == 0)
        return -1;
    Sys_spin_guard g(&m->mgt_slock);
    STOR_KCMDESCR* p = find(m, id);
    if (p == nullptr)
        return -1;
    Link_unlink(&p->link);
    Stor_kcm_init(p);
    Queue_enq(&m->kcm_freeq, &p->link);
    SYS_ASSERT(m->nkcm > 0);
    m->nkcm--;
    return 1;
}

ULONG Stor_mgt_kcm_get_bid(STOR_MGT_STATE* m, ULONG id) {
    if (id == 0)
        return kNone;
    Sys_spin_guard g(&m->mgt_slock);
    STOR_KCMDESCR* p = find(m, id);
    return p == nullptr ? kNone : select(p, true);
}

ULONG Stor_mgt_kcm_get_local_part(STOR_MGT_STATE* m) {
    Sys_spin_guard g(&m->mgt_slock);
    check(m->kcm_own);
    return select(m->kcm_own, false) & 0xFFFFu;
}

void Stor_kcm_enter_part(STOR_MGT_STATE* m, ULONG partno) {
    SYS_ASSERT(partno < STOR_DEF_NPART);
    Sys_spin_guard g(&m->mgt_slock);
    each_map(m, [partno](STOR_KCMDESCR* p) {
        p->have_master[partno] = 1;
        // The partition joins the current round: it is picked before those that had their turn.
        p->use_count[partno] = p->group_count == 0 ? 0 : p->group_count - 1;
    });
}

void Stor_kcm_clear_part(STOR_MGT_STATE* m, ULONG partno) {
    SYS_ASSERT(partno < STOR_DEF_NPART);
    Sys_spin_guard g(&m->mgt_slock);
    each_map(m, [partno](STOR_KCMDESCR* p) {
        p->have_master[partno] = 0;
        p->use_count[partno] = 0;
    });
}

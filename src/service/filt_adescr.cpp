// filt_adescr: application and event descriptors. An application descriptor records which client process
// handles the events of an application (or the workers of an invocation grid) and on which event queues;
// the descriptors are found by id in a hash of 256 queues. Event descriptors carry one event each to a
// handler's queue. Both come from pools that start with the descriptors built into the state record and
// grow by heap blocks that are never given back. Changes take the service lock, then the hash lock; a
// lookup takes the hash lock alone.
#include <cstring>

#include "service/filt.h"
#include "util/util_hash.h"

namespace {

ULONG bucket_of(ULONG app_id) {
    return Hash_hash(app_id, app_id) & 0xFFu;
}

template <typename T> T* from_link(LINK* l) {
    return reinterpret_cast<T*>(l); // the link is every descriptor's first member
}

FILT_EDESCR* edescr_block_grow(FILT_STATE* pfilt) {
    auto* blk = static_cast<FILT_EDESCR*>(
        Sys_malloc(sizeof(FILT_EDESCR) * FILT_EDESCR_BLOCK, FILT_ORIGIN_EDESCR_BLOCK));
    SYS_ASSERT_TEXT(blk != nullptr, "pedescr != NULL");
    for (ULONG i = 0; i < FILT_EDESCR_BLOCK; ++i) {
        blk[i].code = 0;
        Filt_edescr_init(&blk[i]);
        if (i > 0)
            Queue_enq(&pfilt->edescr_freeq, &blk[i].link);
    }
    return &blk[0];
}

FILT_ADESCR* adescr_block_grow(FILT_STATE* pfilt) {
    auto* blk = static_cast<FILT_ADESCR*>(
        Sys_malloc(sizeof(FILT_ADESCR) * FILT_ADESCR_BLOCK, FILT_ORIGIN_ADESCR_BLOCK));
    SYS_ASSERT_TEXT(blk != nullptr, "pad != NULL");
    for (ULONG i = 0; i < FILT_ADESCR_BLOCK; ++i) {
        blk[i].code = 0;
        Filt_adescr_init(&blk[i]);
        if (i > 0)
            Queue_enq(&pfilt->adescr_freeq, &blk[i].link);
    }
    return &blk[0];
}

void check_state(FILT_STATE* pfilt) {
    SYS_ASSERT_TEXT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE,
                    "pfilt != NULL && pfilt->code == FILT_STATE_CODE");
}

// Walks a bucket under the hash lock; the first descriptor with the id. The caller holds the hash lock.
FILT_ADESCR* bucket_find(FILT_STATE* pfilt, ULONG app_id, UCHAR is_igid) {
    QUEUE* q = &pfilt->app_hash[bucket_of(app_id)];
    unsigned long long steps = 0;
    for (LINK* l = Queue_front(q); l != nullptr; l = Queue_next(q, l)) {
        SYS_ASSERT(++steps <= FILT_LOOP_LIMIT);
        FILT_ADESCR* pad = from_link<FILT_ADESCR>(l);
        SYS_ASSERT(pad->code == FILT_ADESCR_CODE);
        if (pad->app_id == app_id && pad->is_igid == is_igid)
            return pad;
    }
    return nullptr;
}

} // namespace

bool Filt_app_id_may_register(ULONG app_id) {
    return app_id <= FILT_MAX_APP_ID || app_id == MGTI_APPID_TEST || app_id == MGTI_APPID_SYSTEM_BACKREST ||
           app_id == MGTI_APPID_SYSTEM_CLEAR || app_id == MGTI_APPID_INVOKE_ONCE;
}

// ---- event descriptors ----------------------------------------------------------------------------------

void Filt_edescr_init(FILT_EDESCR* ped) {
    if (ped->code != FILT_EDESCR_CODE) {
        ped->code = FILT_EDESCR_CODE;
        Link_init(&ped->link);
    } else {
        SYS_ASSERT_TEXT(!Link_inuse(&ped->link), "!Link_inuse(&(pedescr->link))");
    }
    ped->pparams = nullptr;
    ped->pad = nullptr;
    std::memset(&ped->key, 0, sizeof ped->key);
    ped->partno = FILT_NOPART;
    ped->ev_code = 0;
    ped->word = 0;
    ped->word2 = 0;
    ped->word3 = 0;
}

FILT_EDESCR* Filt_alloc_edescr(FILT_STATE* pfilt) {
    check_state(pfilt);
    Sys_spin_guard g(&pfilt->slock);
    auto* ped = from_link<FILT_EDESCR>(Queue_deq(&pfilt->edescr_freeq));
    if (ped == nullptr)
        ped = edescr_block_grow(pfilt);
    SYS_ASSERT(ped->code == FILT_EDESCR_CODE);
    pfilt->nedescr++;
    return ped;
}

void Filt_free_edescr(FILT_STATE* pfilt, FILT_EDESCR* ped) {
    check_state(pfilt);
    SYS_ASSERT(ped != nullptr && ped->code == FILT_EDESCR_CODE);
    if (Link_inuse(&ped->link))
        Link_unlink(&ped->link);
    Filt_edescr_init(ped);
    Queue_enq(&pfilt->edescr_freeq, &ped->link);
    Sys_spin_guard g(&pfilt->slock);
    SYS_ASSERT(pfilt->nedescr > 0);
    pfilt->nedescr--;
}

// ---- application descriptors ----------------------------------------------------------------------------

void Filt_adescr_init(FILT_ADESCR* pad) {
    if (pad->code != FILT_ADESCR_CODE) {
        std::memset(static_cast<void*>(pad), 0, sizeof *pad);
        pad->code = FILT_ADESCR_CODE;
        Link_init(&pad->link);
    } else {
        SYS_ASSERT_TEXT(!Link_inuse(&pad->link), "!Link_inuse(&(pad->link))");
        LINK keep = pad->link;
        std::memset(static_cast<void*>(pad), 0, sizeof *pad);
        pad->link = keep;
        pad->code = FILT_ADESCR_CODE;
    }
    pad->nigw = 1;
}

FILT_ADESCR* Filt_alloc_adescr(FILT_STATE* pfilt) {
    check_state(pfilt);
    Sys_spin_guard g(&pfilt->slock);
    auto* pad = from_link<FILT_ADESCR>(Queue_deq(&pfilt->adescr_freeq));
    if (pad == nullptr)
        pad = adescr_block_grow(pfilt);
    SYS_ASSERT(pad->code == FILT_ADESCR_CODE);
    pfilt->nadescr++;
    return pad;
}

void Filt_free_adescr(FILT_STATE* pfilt, FILT_ADESCR* pad) {
    check_state(pfilt);
    SYS_ASSERT(pad != nullptr && pad->code == FILT_ADESCR_CODE);
    {
        Sys_spin_guard g(&pfilt->slock);
        Sys_spin_guard h(&pfilt->hlock);
        if (Link_inuse(&pad->link))
            Link_unlink(&pad->link);
    }
    Filt_adescr_init(pad);
    Queue_enq(&pfilt->adescr_freeq, &pad->link);
    Sys_spin_guard g(&pfilt->slock);
    SYS_ASSERT(pfilt->nadescr > 0);
    pfilt->nadescr--;
}

FILT_ADESCR* Filt_adescr_lookup(FILT_STATE* pfilt, ULONG app_id, UCHAR is_igid) {
    check_state(pfilt);
    Sys_spin_guard h(&pfilt->hlock);
    return bucket_find(pfilt, app_id, is_igid);
}

void Filt_adescr_insert(FILT_STATE* pfilt, FILT_ADESCR* pad) {
    check_state(pfilt);
    SYS_ASSERT(pad != nullptr && pad->code == FILT_ADESCR_CODE && !Link_inuse(&pad->link));
    SYS_ASSERT(pad->is_igid || Filt_app_id_may_register(pad->app_id));
    Sys_spin_guard g(&pfilt->slock);
    Sys_spin_guard h(&pfilt->hlock);
    SYS_ASSERT(bucket_find(pfilt, pad->app_id, pad->is_igid) == nullptr);
    Queue_enq(&pfilt->app_hash[bucket_of(pad->app_id)], &pad->link);
}

FILT_ADESCR* Filt_register_app_events(FILT_STATE* pfilt, ULONG app_id, ULONG pid, ULONG auth_tkt,
                                      UCHAR use_guid, ULONG guid_hash, const uint8_t* pguid, BLOCKQ* pblockq,
                                      UCHAR is_igid, ULONG nigw, ULONG index) {
    check_state(pfilt);
    SYS_ASSERT(pguid != nullptr || !use_guid);
    SYS_ASSERT(pblockq != nullptr && pblockq->code == SYS_BLOCKQ_CODE);
    SYS_ASSERT(nigw <= FILT_MAX_IGW);
    SYS_ASSERT(nigw == 0 || index < nigw);
    ULONG eff_nigw = nigw;
    if (is_igid) {
        if (eff_nigw == 0)
            eff_nigw = 1;
    } else {
        SYS_ASSERT(eff_nigw == 0 || is_igid);
        SYS_ASSERT(index == 0 || is_igid);
        eff_nigw = 1;
    }
    // Allocation takes the service lock itself, so a descriptor is taken before the locks are held.
    FILT_ADESCR* spare = Filt_alloc_adescr(pfilt);
    FILT_ADESCR* pad;
    {
        Sys_spin_guard g(&pfilt->slock);
        Sys_spin_guard h(&pfilt->hlock);
        pad = bucket_find(pfilt, app_id, is_igid);
        if (pad != nullptr) {
            if (pad->pid != pid)
                Sys_trace(
                    0,
                    "New event handling for client pid %u app id %d (%d) is taking over from client pid %u\n",
                    pid, static_cast<int>(app_id), is_igid, pad->pid);
        } else {
            SYS_ASSERT(is_igid || Filt_app_id_may_register(app_id));
            pad = spare;
            spare = nullptr;
            pad->app_id = app_id;
            pad->is_igid = is_igid;
            Queue_enq(&pfilt->app_hash[bucket_of(app_id)], &pad->link);
        }
        pad->nigw = eff_nigw;
        pad->use_guid = use_guid;
        pad->pid = pid;
        pad->auth_tkt = auth_tkt;
        pad->guid_hash = guid_hash;
        pad->pblockq[is_igid ? index : 0] = pblockq;
        if (use_guid)
            std::memcpy(pad->guid, pguid, sizeof pad->guid);
        else
            std::memset(pad->guid, 0, sizeof pad->guid);
    }
    if (spare != nullptr)
        Filt_free_adescr(pfilt, spare);
    return pad;
}

void Filt_adescr_purge(FILT_STATE* pfilt, BLOCKQ* pblockq) {
    check_state(pfilt);
    SYS_ASSERT(pblockq != nullptr);
    Sys_spin_guard g(&pfilt->slock);
    for (ULONG b = 0; b < FILT_APP_HASH_SIZE; ++b) {
        QUEUE* q = &pfilt->app_hash[b];
        unsigned long long steps = 0;
        Spinlock_enter(&pfilt->hlock);
        LINK* l = Queue_front(q);
        while (l != nullptr) {
            SYS_ASSERT(++steps <= FILT_LOOP_LIMIT);
            LINK* next = Queue_next(q, l);
            FILT_ADESCR* pad = from_link<FILT_ADESCR>(l);
            SYS_ASSERT(pad->code == FILT_ADESCR_CODE);
            if (pad->pblockq[0] == pblockq) {
                Sys_trace(6, "Filt_adescr_purge: purge app id %d for client pid %d\n",
                          static_cast<int>(pad->app_id), static_cast<int>(pad->pid));
                Spinlock_exit(&pfilt->hlock);
                Filt_free_adescr(pfilt, pad); // takes the service lock (held, recursive) and the hash lock
                Spinlock_enter(&pfilt->hlock);
            }
            l = next;
        }
        Spinlock_exit(&pfilt->hlock);
    }
}

int Filt_stop_app_events(FILT_STATE* pfilt, ULONG app_id, ULONG pid) {
    check_state(pfilt);
    FILT_ADESCR* pad = nullptr;
    {
        Sys_spin_guard g(&pfilt->slock);
        Sys_spin_guard h(&pfilt->hlock);
        FILT_ADESCR* p = bucket_find(pfilt, app_id, 0);
        if (p != nullptr && p->pid == pid) {
            Link_unlink(&p->link);
            pad = p;
        }
    }
    if (pad == nullptr)
        return 0;
    Filt_free_adescr(pfilt, pad);
    return 1;
}

// stor_mmf: shared-memory result segments. A local client may take a large data-set result through a named
// segment instead of its connection: the store creates the segment (exclusively, with the mode of every
// segment the runtime makes), writes the result into it and answers with the segment's key; the client maps
// it by name and releases it with a remove request. The daemon owns every segment and keeps a descriptor
// for it in its slot's table until the client that asked for it (the same user and process) releases it.
#include "store/stor_int.h"

#include <cstring>

#include "util/util_hash.h"

namespace {

constexpr ULONG kBlock = 16;
constexpr ULONG kOriginDescr = 135;

STOR_MMFDESCR* descr_of(LINK* l) {
    return reinterpret_cast<STOR_MMFDESCR*>(l);
}

ULONG bucket_of(ULONGLONG id0, ULONGLONG id1) {
    const ULONG h0 = Hash_hash(ULONG(id0), ULONG(id0 >> 32)), h1 = Hash_hash(ULONG(id1), ULONG(id1 >> 32));
    return Hash_hash(h0, h1) & (STOR_NUM_MMF_HASHQ - 1);
}

STOR_SLRES* slot_of(STOR_MGT_STATE* m, ULONG bucket) {
    return &m->pslres[bucket % m->nslr];
}

// The descriptor of the ids in their bucket (slot lock held).
STOR_MMFDESCR* find(STOR_SLRES* s, ULONG bucket, ULONGLONG id0, ULONGLONG id1) {
    QUEUE* q = &s->mmf_hashq[bucket];
    for (LINK* l = Queue_front(q); l != nullptr; l = Queue_next(q, l)) {
        STOR_MMFDESCR* d = descr_of(l);
        SYS_ASSERT(d->code == STOR_MMFDESCR_CODE);
        if (d->hdl.id_upper == id0 && d->hdl.id_lower == id1)
            return d;
    }
    return nullptr;
}

// A free descriptor of the slot, or a new block of 16 (the first taken, the others queued).
STOR_MMFDESCR* take_descr(STOR_SLRES* s) {
    if (LINK* l = Queue_deq(&s->free_mmfq); l != nullptr) {
        SYS_ASSERT(descr_of(l)->code == STOR_MMFDESCR_CODE);
        return descr_of(l);
    }
    auto* b = static_cast<STOR_MMFDESCR*>(Sys_malloc(kBlock * sizeof(STOR_MMFDESCR), kOriginDescr));
    if (b == nullptr)
        return nullptr;
    for (ULONG i = 0; i < kBlock; ++i) {
        std::memset(&b[i], 0, sizeof b[i]);
        Link_init(&b[i].link);
        b[i].code = STOR_MMFDESCR_CODE;
        b[i].slri = s->slri;
        b[i].hdl.fd = -1;
        if (i != 0)
            Queue_enq(&s->free_mmfq, &b[i].link);
    }
    return &b[0];
}

bool owned_by(const STOR_MMFDESCR* d, const STOR_MMF_OWNER& who) {
    return d->owner.uid == who.uid && d->owner.pid == who.pid;
}

} // namespace

STOR_MMFDESCR* Stor_mmfdescr_lookup(STOR_MGT_STATE* m, ULONGLONG id0, ULONGLONG id1) {
    STOR_CHECK_MGT(m);
    const ULONG b = bucket_of(id0, id1);
    STOR_SLRES* s = slot_of(m, b);
    Sys_spin_guard g(&s->slock);
    return find(s, b, id0, id1);
}

STOR_MMFDESCR* Stor_mmfdescr_create(STOR_MGT_STATE* m, ULONG size, const STOR_MMF_OWNER& owner) {
    STOR_CHECK_MGT(m);
    if (size == 0 || size > 0x7FFFFFFFu)
        return nullptr;
    SYS_MMF_HANDLE h{};
    h.fd = -1;
    if (Sys_create_mmap_file(&h, int(size)) != 1)
        return nullptr;
    const ULONG b = bucket_of(h.id_upper, h.id_lower);
    STOR_SLRES* s = slot_of(m, b);
    Sys_spin_guard g(&s->slock);
    STOR_MMFDESCR* d = find(s, b, h.id_upper, h.id_lower) == nullptr ? take_descr(s) : nullptr;
    if (d == nullptr) {
        Sys_close_mmap_file(&h);
        return nullptr;
    }
    d->hdl = h;
    d->in_use = 1;
    d->owner = owner;
    Queue_enq(&s->mmf_hashq[b], &d->link);
    __atomic_add_fetch(&m->nmmf, 1, __ATOMIC_ACQ_REL);
    return d;
}

namespace {

// Takes the descriptor out of its bucket, closes its segment and queues it free (slot lock held).
void release(STOR_MGT_STATE* m, STOR_SLRES* s, STOR_MMFDESCR* d) {
    Link_unlink(&d->link);
    if (d->in_use)
        Sys_close_mmap_file(&d->hdl);
    d->in_use = 0;
    d->hdl = SYS_MMF_HANDLE{};
    d->hdl.fd = -1;
    d->owner = STOR_MMF_OWNER{};
    __atomic_sub_fetch(&m->nmmf, 1, __ATOMIC_ACQ_REL);
    Queue_enq(&s->free_mmfq, &d->link);
}

} // namespace

void Stor_free_mmfdescr(STOR_MGT_STATE* m, STOR_MMFDESCR* d) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(d != nullptr && d->code == STOR_MMFDESCR_CODE && d->slri < m->nslr);
    STOR_SLRES* s = &m->pslres[d->slri];
    Sys_spin_guard g(&s->slock);
    release(m, s, d);
}

int Stor_free_mmf(STOR_MGT_STATE* m, ULONGLONG id0, ULONGLONG id1, const STOR_MMF_OWNER& who) {
    STOR_CHECK_MGT(m);
    const ULONG b = bucket_of(id0, id1);
    STOR_SLRES* s = slot_of(m, b);
    Sys_spin_guard g(&s->slock);
    STOR_MMFDESCR* d = find(s, b, id0, id1);
    if (d == nullptr) {
        Sys_trace(6, "Stor_free_mmf: no file %llx %llx\n", (unsigned long long)id0, (unsigned long long)id1);
        return -1;
    }
    if (!owned_by(d, who)) {
        Sys_trace(0, "Tr [sto-fmmf 0] %llx %llx %u %d\n", (unsigned long long)id0, (unsigned long long)id1,
                  unsigned(who.uid), int(who.pid));
        return -2;
    }
    release(m, s, d);
    return 1;
}

void Stor_mmf_release_all(STOR_MGT_STATE* m) {
    for (ULONG i = 0; i < m->nslr; ++i) {
        STOR_SLRES* s = &m->pslres[i];
        Sys_spin_guard g(&s->slock);
        for (ULONG b = 0; b < STOR_NUM_MMF_HASHQ; ++b)
            while (LINK* l = Queue_front(&s->mmf_hashq[b]))
                release(m, s, descr_of(l));
    }
}

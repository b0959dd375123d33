// prot_pool: the transport's pools. Receive frames come in memory blocks of 1024 frames kept per slot
// resource (one initial block per slot that is never freed; further blocks are freed once idle for 30 s),
// each frame made ready when it is first handed out;
// send descriptors are allocated 256 at a time and never returned to the heap. Frames are also the
// transmission buffers of multi-frame messages sent from flat buffers, and the cells of every frame chain.
#include "peer/prot_int.h"

#include <ctime>
#include <random>

namespace {

ULONG prot_default_clock() {
    return static_cast<ULONG>(time(nullptr));
}

size_t memblock_hdr_size() {
    return (sizeof(SYS_MEMBLOCK) + 15) & ~static_cast<size_t>(15);
}

PROT_RCVMSG* memblock_frame(SYS_MEMBLOCK* pmb, ULONG i) {
    return reinterpret_cast<PROT_RCVMSG*>(reinterpret_cast<UCHAR*>(pmb) + memblock_hdr_size()) + i;
}

// A new block of frames for a slot, counted free; it becomes the slot's fresh block. The block's pages are
// zeroes the heap has not touched: a frame is made ready only when it is first handed out, so a block costs
// memory as far as it is used (every slot gets one when the transport starts). Caller holds the slot lock
// (or is the start-up).
SYS_MEMBLOCK* new_memblock(PROT_STATE* pprot, PROT_SLRES* pslr, UCHAR alloc) {
    size_t sz = memblock_hdr_size() + sizeof(PROT_RCVMSG) * PROT_FRAMES_PER_BLOCK;
    auto* pmb = static_cast<SYS_MEMBLOCK*>(Sys_malloc(sz, PROT_ORIGIN_MEMBLOCK));
    if (!pmb)
        return nullptr;
    Link_init(&pmb->link);
    pmb->code = SYS_MEMBLOCK_CODE;
    pmb->alloc = alloc;
    pmb->free_after = alloc ? prot_clock_fn() + PROT_BLOCK_IDLE_SECS : 0;
    pmb->num = 0;
    pslr->fresh_mb = pmb;
    pslr->fresh = 0;
    Sys_atomic_add_ulonglong(&pprot->nfree_rcv, PROT_FRAMES_PER_BLOCK);
    Sys_atomic_increment_ulong(&pprot->nmemblocks);
    return pmb;
}

// The next never-used frame of the slot's fresh block, made ready; null when there is none. Caller holds the
// slot lock.
PROT_RCVMSG* take_fresh(PROT_SLRES* pslr) {
    SYS_MEMBLOCK* pmb = pslr->fresh_mb;
    if (pmb == nullptr)
        return nullptr;
    PROT_RCVMSG* f = memblock_frame(pmb, pslr->fresh);
    if (++pslr->fresh == PROT_FRAMES_PER_BLOCK)
        pslr->fresh_mb = nullptr;
    Link_init(&f->link);
    f->slri = pslr->index;
    f->pmb = pmb;
    Prot_init_rcvmsg(f);
    return f;
}

// Frees an idle block: its frames leave the slot's free queue. Caller holds the slot lock.
void free_memblock(PROT_STATE* pprot, PROT_SLRES* pslr, SYS_MEMBLOCK* pmb) {
    SYS_ASSERT(pmb->code == SYS_MEMBLOCK_CODE && pmb->alloc && pmb->num == 0);
    Link_unlink(&pmb->link);
    // Frames past the fresh mark were never handed out: they are on no queue.
    const ULONG used = pslr->fresh_mb == pmb ? pslr->fresh : PROT_FRAMES_PER_BLOCK;
    if (pslr->fresh_mb == pmb)
        pslr->fresh_mb = nullptr;
    for (ULONG i = 0; i < used; ++i)
        Link_unlink(&memblock_frame(pmb, i)->link);
    Sys_atomic_add_ulonglong(&pprot->nfree_rcv,
                             static_cast<ULONGLONG>(-static_cast<LONGLONG>(PROT_FRAMES_PER_BLOCK)));
    Sys_atomic_decrement_ulong(&pprot->nmemblocks);
    pmb->code = 0;
    Sys_free(pmb);
}

#ifdef PROT_FILL_GIVEN_BACK
// Test builds fill a frame given back with a pattern: whoever still reads a message after giving it back gets
// a header and data that match nothing (no waiter's handle, no sane length) at once, instead of the next
// peer's message only when another reader happens to take the frame first. The frame is made ready again
// when it is handed out, so no taker sees the pattern.
constexpr UCHAR kGivenBackFill = 0xDB;

void poison_given_back(PROT_RCVMSG* f) {
    memset(&f->prot_hdr, kGivenBackFill, sizeof f->prot_hdr + sizeof f->data);
    memset(&f->count, kGivenBackFill, sizeof f->count);
}

void ready_taken(PROT_RCVMSG* f) {
    Prot_init_rcvmsg(f);
}
#else
void poison_given_back(PROT_RCVMSG*) {}
void ready_taken(PROT_RCVMSG*) {}
#endif

void grow_sndmsgs(PROT_SLRES* pslr) {
    auto* arr =
        static_cast<PROT_SNDMSG*>(Sys_malloc(sizeof(PROT_SNDMSG) * PROT_SNDMSG_GROW, PROT_ORIGIN_SNDMSG));
    SYS_ASSERT(arr != NULL);
    for (ULONG i = 0; i < PROT_SNDMSG_GROW; ++i) {
        PROT_SNDMSG* m = &arr[i];
        Link_init(&m->link);
        m->slri = pslr->index;
        Prot_init_sndmsg(m);
        Queue_enq(&pslr->free_sndq, &m->link);
    }
}

} // namespace

ULONG (*prot_clock_fn)() = prot_default_clock;

#ifdef PROT_FILL_GIVEN_BACK
const bool prot_fills_given_back = true;
#else
const bool prot_fills_given_back = false;
#endif

ULONG Prot_random_slot(PROT_STATE* pprot) {
    thread_local std::minstd_rand rng(
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(&rng) ^ time(nullptr)));
    return static_cast<ULONG>(rng() % pprot->nslr);
}

void Prot_init_rcvmsg(PROT_RCVMSG* prcvmsg) {
    prcvmsg->code = PROT_RCVMSG_CODE;
    prcvmsg->povdata = nullptr;
    prcvmsg->pnext = prcvmsg;
    prcvmsg->modno = PROT_NULL_MODNO;
    prcvmsg->free = 1;
    prcvmsg->count = 0;
    prcvmsg->pconn = nullptr;
    prcvmsg->pcontig = nullptr;
    prcvmsg->rdr = nullptr;
    prcvmsg->rdr_gen = 0;
    prcvmsg->rdr_end = 0;
    Prot_msghdr_init(&prcvmsg->prot_hdr);
}

void Prot_init_pools(PROT_STATE* pprot, ULONG nslr) {
    pprot->nslr = nslr;
    pprot->pslres = static_cast<PROT_SLRES*>(Sys_malloc(sizeof(PROT_SLRES) * nslr, PROT_ORIGIN_SLOTS));
    SYS_ASSERT(pprot->pslres != NULL);
    for (ULONG i = 0; i < nslr; ++i) {
        PROT_SLRES* s = &pprot->pslres[i];
        s->code = PROT_SLRES_CODE;
        s->index = i;
        s->pprot = pprot;
        Spinlock_inits(&s->slock, i % SYS_DEF_NPOOL1_LOCKS, PROT_LOCK_SLRES, nullptr);
        Queue_inits(&s->free_rcvq, i % SYS_DEF_NPOOL1_LOCKS, 308);
        Queue_inits(&s->free_sndq, i % SYS_DEF_NPOOL1_LOCKS, 309);
        Queue_inits(&s->free_ovq, i % SYS_DEF_NPOOL1_LOCKS, 310);
        Queue_inits(&s->inuse_ovq, i % SYS_DEF_NPOOL1_LOCKS, 311);
        Queue_inits(&s->idle_mbq, i % SYS_DEF_NPOOL1_LOCKS, 312);
    }
    for (ULONG i = 0; i < nslr; ++i) {
        PROT_SLRES* s = &pprot->pslres[i];
        SYS_MEMBLOCK* pmb = new_memblock(pprot, s, 0);
        if (!pmb) {
            PROT_TRACE(0, "Tr [pro-par 0]\n");
            break;
        }
        Queue_enq(&s->idle_mbq, &pmb->link); // no frame in use: idle, but alloc 0 keeps it
    }
    for (ULONG i = 0; i < nslr; ++i)
        grow_sndmsgs(&pprot->pslres[i]);
}

PROT_RCVMSG* Prot_get_rcvmsg(PROT_STATE* pprot) {
    PROT_SLRES* s = &pprot->pslres[Prot_random_slot(pprot)];
    Sys_spin_guard g(&s->slock);
    // Frames given back first, then the fresh block's, then a new block.
    auto* f = reinterpret_cast<PROT_RCVMSG*>(Queue_deq(&s->free_rcvq));
    if (f)
        ready_taken(f);
    else
        f = take_fresh(s);
    if (!f) {
        if (!new_memblock(pprot, s, 1))
            return nullptr;
        f = take_fresh(s);
    }
    SYS_ASSERT(f->code == PROT_RCVMSG_CODE && f->free);
    SYS_MEMBLOCK* pmb = f->pmb;
    if (pmb->num == 0)
        Link_unlink(&pmb->link);
    pmb->num++;
    f->free = 0;
    f->pnext = f;
    ULONGLONG nf = Sys_atomic_decrement_ulonglong(&pprot->nfree_rcv);
    if (static_cast<LONGLONG>(nf) < 0)
        PROT_TRACE(0, "Tr [pro-pgr 0] %lld\n", static_cast<long long>(nf));
    Sys_atomic_increment_ulong(&pprot->nrcv_inuse);
    return f;
}

void Prot_put_rcvmsg(PROT_STATE* pprot, PROT_RCVMSG* f) {
    SYS_ASSERT(f->slri < pprot->nslr);
    PROT_SLRES* s = &pprot->pslres[f->slri];
    Sys_spin_guard g(&s->slock);
    SYS_ASSERT(!f->free);
    SYS_MEMBLOCK* pmb = f->pmb;
    Prot_init_rcvmsg(f);
    poison_given_back(f);
    Queue_enq(&s->free_rcvq, &f->link);
    Sys_atomic_increment_ulonglong(&pprot->nfree_rcv);
    SYS_ASSERT(pmb->num > 0);
    if (--pmb->num == 0) {
        if (!pmb->alloc || SEQNO_LT(prot_clock_fn(), pmb->free_after))
            Queue_enq(&s->idle_mbq, &pmb->link);
        else
            free_memblock(pprot, s, pmb);
    }
}

void Prot_free_rcvmsg(PROT_STATE* pprot, PROT_RCVMSG* prcvmsg, int tracecode) {
    PROT_CHECK_STATE(pprot);
    SYS_ASSERT(prcvmsg != NULL);
    if (prcvmsg->code != PROT_RCVMSG_CODE) {
        PROT_TRACE(0, "Tr [prot-pfr 1 ##] %d %d\n", static_cast<int>(prcvmsg->code), tracecode);
        return;
    }
    ULONG n = 0;
    PROT_RCVMSG* f = prcvmsg;
    do {
        if (f->code != PROT_RCVMSG_CODE) {
            // Not a frame any more: left alone, like a chain whose first frame is not one.
            PROT_TRACE(0, "Tr [prot-pfr 1 ##] %d %d\n", static_cast<int>(f->code), tracecode);
            break;
        }
        SYS_ASSERT(!Link_inuse(&f->link) && f->povdata == NULL);
        PROT_RCVMSG* next = f->pnext;
        SYS_ASSERT(next != NULL);
        if (f->pcontig) {
            Sys_free(f->pcontig);
            f->pcontig = nullptr;
        }
        Prot_put_rcvmsg(pprot, f);
        ++n;
        SYS_ASSERT(n <= PROT_MAX_CHAIN);
        f = next;
    } while (f != prcvmsg);
    ULONG inuse = Sys_atomic_add_ulong(&pprot->nrcv_inuse, static_cast<ULONG>(-static_cast<LONG>(n)));
    if (static_cast<LONG>(inuse) < 0)
        PROT_TRACE(0, "Tr [prot-pfr 2] %d\n", static_cast<int>(inuse));
}

void Prot_check_free_memblock(PROT_STATE* pprot) {
    PROT_CHECK_STATE(pprot);
    ULONG now = prot_clock_fn();
    for (ULONG i = 0; i < pprot->nslr; ++i) {
        PROT_SLRES* s = &pprot->pslres[i];
        Sys_spin_guard g(&s->slock);
        LINK* l = Queue_front(&s->idle_mbq);
        while (l) {
            LINK* next = Queue_next(&s->idle_mbq, l);
            auto* pmb = reinterpret_cast<SYS_MEMBLOCK*>(l);
            if (pmb->alloc && pmb->num == 0 && !SEQNO_LT(now, pmb->free_after))
                free_memblock(pprot, s, pmb);
            l = next;
        }
    }
}

// ---- send descriptors -----------------------------------------------------------------------------------

void Prot_init_sndmsg(PROT_SNDMSG* m) {
    if (m->code == PROT_SNDMSG_CODE)
        m->count++;
    m->code = PROT_SNDMSG_CODE;
    m->povdata = nullptr;
    m->modno = PROT_NULL_MODNO;
    m->seqno = PROT_INIT_SEQNO;
    m->proxy_seqno = PROT_INIT_SEQNO;
    m->deadline = 0;
    m->pconn = nullptr;
    m->req_ack = m->ack_refresh = m->buf_sh = m->is_alloc = m->sending = m->ovl_cancelled = 0;
    m->tport = m->flush = m->resending = m->corked = 0;
    m->user = nullptr;
    m->status = PROT_MSG_IDLE;
    m->bufp = nullptr;
    m->buflen = 0;
    m->mod_bufp = nullptr;
    m->mod_buflen = 0;
}

PROT_SNDMSG* Prot_get_sndmsg(PROT_STATE* pprot) {
    PROT_CHECK_STATE(pprot);
    PROT_SLRES* s = &pprot->pslres[Prot_random_slot(pprot)];
    LINK* l = Queue_deq(&s->free_sndq);
    if (!l) {
        Sys_spin_guard g(&s->slock);
        l = Queue_deq(&s->free_sndq);
        if (!l) {
            grow_sndmsgs(s);
            l = Queue_deq(&s->free_sndq);
        }
    }
    auto* m = reinterpret_cast<PROT_SNDMSG*>(l);
    SYS_ASSERT(m->code == PROT_SNDMSG_CODE);
    Sys_atomic_increment_ulong(&pprot->nsnd_inuse);
    Sys_atomic_increment_ulong(&prot_nalloc);
    m->status = PROT_MSG_ALLOCATED;
    return m;
}

void Prot_free_sndmsg(PROT_STATE* pprot, PROT_SNDMSG* psndmsg) {
    PROT_CHECK_STATE(pprot);
    SYS_ASSERT(psndmsg != NULL && psndmsg->code == PROT_SNDMSG_CODE);
    SYS_ASSERT(!Link_inuse(&psndmsg->link));
    SYS_ASSERT(psndmsg->slri < pprot->nslr);
    if (psndmsg->status == PROT_MSG_ALLOCATED)
        Sys_atomic_decrement_ulong(&prot_nalloc);
    else if (psndmsg->status == PROT_MSG_ACKED && psndmsg->req_ack)
        Sys_atomic_decrement_ulong(&prot_ndeliver);
    Prot_init_sndmsg(psndmsg);
    Queue_enq(&pprot->pslres[psndmsg->slri].free_sndq, &psndmsg->link);
    Sys_atomic_decrement_ulong(&pprot->nsnd_inuse);
}

// ---- contiguous messages --------------------------------------------------------------------------------

PROT_RCVMSG* Prot_get_and_attach_rcvmsg(PROT_STATE* pprot, PROT_MSGHDR* phdr, ULONG msglen) {
    PROT_CHECK_STATE(pprot);
    SYS_ASSERT(phdr != NULL && msglen >= sizeof(PROT_MSGHDR));
    // An attached frame is found behind the body as the buffer's header describes it now.
    if (phdr->flags & PROT_MSG_IN_RCVMSG) {
        PROT_RCVMSG* f = PROT_CONTIG_HDR_TO_RCVMSG(phdr);
        if (f)
            return f;
    }
    PROT_RCVMSG* f = Prot_get_rcvmsg(pprot);
    if (!f)
        return nullptr;
    phdr->reserved1 = msglen - static_cast<ULONG>(sizeof(PROT_MSGHDR));
    phdr->flags |= PROT_MSG_IN_RCVMSG | PROT_MSG_IS_CONTIG;
    phdr->nframes = 1;
    phdr->framei = 0;
    f->prot_hdr = *phdr;
    f->count = msglen;
    f->pcontig = phdr;
    memcpy(PROT_CONTIG_RCVMSG_SLOT(phdr), &f, sizeof f);
    return f;
}

void Prot_detach_and_free_rcvmsg(PROT_STATE* pprot, PROT_MSGHDR* phdr) {
    PROT_CHECK_STATE(pprot);
    SYS_ASSERT(phdr != NULL && (phdr->flags & PROT_MSG_IN_RCVMSG));
    PROT_RCVMSG* f = PROT_CONTIG_HDR_TO_RCVMSG(phdr);
    SYS_ASSERT(f != NULL && f->code == PROT_RCVMSG_CODE && f->pnext == f && f->pcontig == phdr);
    PROT_RCVMSG* none = nullptr;
    memcpy(PROT_CONTIG_RCVMSG_SLOT(phdr), &none, sizeof none);
    phdr->flags &= static_cast<UCHAR>(~PROT_MSG_IN_RCVMSG);
    f->prot_hdr.flags &= static_cast<UCHAR>(~PROT_MSG_IS_CONTIG);
    f->pcontig = nullptr;
    Prot_free_rcvmsg(pprot, f, 0);
}

void Prot_transfer_rcvmsg(PROT_STATE* pprot, PROT_MSGHDR* phdr, ULONG msglen) {
    PROT_CHECK_STATE(pprot);
    SYS_ASSERT(phdr != NULL && msglen >= sizeof(PROT_MSGHDR));
    PROT_RCVMSG* f = PROT_CONTIG_HDR_TO_RCVMSG(phdr);
    SYS_ASSERT(f != NULL && f->code == PROT_RCVMSG_CODE && f->pnext == f);
    f->count = msglen;
    phdr->reserved1 = msglen - static_cast<ULONG>(sizeof(PROT_MSGHDR));
    f->prot_hdr.reserved1 = phdr->reserved1;
    f->pcontig = phdr;
    memcpy(PROT_CONTIG_RCVMSG_SLOT(phdr), &f, sizeof f);
}

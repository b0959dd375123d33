// filt_req: request descriptors and waiters. A request descriptor carries the 872-byte header of a request
// that holds no object data; each slot pools them in blocks of 32 that are never given back, so a request
// costs no heap allocation once the pool has grown. A waiter is the requesting thread's rendezvous with the
// partition event handler. The partition layer carries the waiter's handle (its cookie) to the partition's
// master, possibly on another host, and back; the handle names the waiter's slot, its entry in the slot's
// waiter table and the entry's generation, so an answer for a waiter that has since been released or
// re-initialised, or a handle that was never ours, finds no waiter and is dropped.
#include <cstdlib>
#include <cstring>

#include "peer/prot_hdr.h"
#include "service/filt.h"
#include "service/filt_serve.h"

namespace {

constexpr ULONG kWaiterTableFirst = 64;

// ---- handles --------------------------------------------------------------------------------------------
// Low word: slot in bits 20-28, table index in bits 0-19; high word: the entry's generation, never 0.
uint64_t make_cookie(ULONG slri, ULONG index, ULONG gen) {
    return (static_cast<uint64_t>(gen) << 32) | (static_cast<uint64_t>(slri) << 20) | index;
}
ULONG cookie_slot(uint64_t c) {
    return static_cast<ULONG>((c >> 20) & 0xFFFu);
}
ULONG cookie_index(uint64_t c) {
    return static_cast<ULONG>(c & 0xFFFFFu);
}
ULONG cookie_gen(uint64_t c) {
    return static_cast<ULONG>(c >> 32);
}

// Grows a slot's waiter table (under the slot lock); the new entries go on the free list.
void waiter_table_grow(FILT_SLRES* s) {
    ULONG n = s->nwaiters == 0 ? kWaiterTableFirst : s->nwaiters * 2;
    SYS_ASSERT(n <= FILT_WAITER_MAX_PER_SLOT);
    const size_t bytes = sizeof(FILT_WAITER_ENTRY) * n;
    auto* t = static_cast<FILT_WAITER_ENTRY*>(s->waiters == nullptr
                                                  ? Sys_malloc(bytes, FILT_ORIGIN_WAITER_TABLE)
                                                  : Sys_realloc(s->waiters, bytes, FILT_ORIGIN_WAITER_TABLE));
    SYS_ASSERT(t != nullptr);
    for (ULONG i = n; i-- > s->nwaiters;) {
        t[i].prevent = nullptr;
        t[i].gen = 1;
        t[i].next_free = s->waiter_free;
        s->waiter_free = i;
    }
    s->waiters = t;
    s->nwaiters = n;
}

void waiter_register(FILT_SLRES* s, FILT_REVENT* prevent) {
    Sys_spin_guard g(&s->slock);
    if (s->waiter_free == FILT_WAITER_NONE)
        waiter_table_grow(s);
    ULONG i = s->waiter_free;
    FILT_WAITER_ENTRY& e = s->waiters[i];
    s->waiter_free = e.next_free;
    e.next_free = FILT_WAITER_NONE;
    e.prevent = prevent;
    prevent->cookie = make_cookie(s->index, i, e.gen);
}

void waiter_unregister(FILT_SLRES* s, FILT_REVENT* prevent) {
    Sys_spin_guard g(&s->slock);
    ULONG i = cookie_index(prevent->cookie);
    SYS_ASSERT(i < s->nwaiters && s->waiters[i].prevent == prevent);
    FILT_WAITER_ENTRY& e = s->waiters[i];
    e.prevent = nullptr;
    e.gen = e.gen + 1 == 0 ? 1 : e.gen + 1;
    e.next_free = s->waiter_free;
    s->waiter_free = i;
    prevent->cookie = 0;
}

// Adds a block of request descriptors to a slot's pool and returns one of them.
FILT_REQ* req_block_grow(FILT_SLRES* s) {
    auto* blk = static_cast<FILT_REQ*>(Sys_malloc(sizeof(FILT_REQ) * FILT_REQ_BLOCK, FILT_ORIGIN_REQ_BLOCK));
    SYS_ASSERT(blk != nullptr);
    for (ULONG i = 0; i < FILT_REQ_BLOCK; ++i) {
        blk[i].code = 0;
        Filt_req_reset(&blk[i]);
        blk[i].slri = s->index;
        if (i > 0)
            Queue_enq(&s->req_freeq, &blk[i].link);
    }
    return &blk[0];
}

void check_req(FILT_STATE* pfilt, FILT_REQ* preq) {
    SYS_ASSERT(preq != nullptr && preq->code == FILT_REQ_CODE);
    SYS_ASSERT(preq->slri < pfilt->nslr);
}

} // namespace

// ---- request descriptors --------------------------------------------------------------------------------

void Filt_req_reset(FILT_REQ* preq) {
    preq->ref_count = 0;
    preq->reserved = 0;
    STOR_OBJHDR& h = preq->req_hdr.hdr;
    std::memset(&h.key, 0, sizeof h.key);
    h.timeout = FILT_REQ_TIMEOUT_RESET;
    h.req_type = FILT_NULL_REQ;
    h.pdsc = nullptr;
    __atomic_store_n(&h.part_hdr.partno, FILT_NOPART, __ATOMIC_RELEASE);
    if (preq->code != FILT_REQ_CODE) {
        preq->code = FILT_REQ_CODE;
        Prot_msghdr_init(&h.part_hdr.repl_hdr.prot_hdr);
        Link_init(&preq->link);
    }
}

FILT_REQ* Filt_alloc_req(FILT_STATE* pfilt, UCHAR req_type, const VESK_OBJKEY* pkey) {
    SYS_ASSERT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE && pkey != nullptr);
    FILT_SLRES* s = Filt_slot(pfilt, Stor_get_partno(pkey) % pfilt->nslr);
    FILT_REQ* preq = reinterpret_cast<FILT_REQ*>(Queue_deq(&s->req_freeq));
    if (preq != nullptr) {
        SYS_ASSERT(preq->code == FILT_REQ_CODE && preq->slri == s->index);
    } else {
        preq = req_block_grow(s);
    }
    STOR_OBJHDR& h = preq->req_hdr.hdr;
    h.req_param = 0;
    h.obj_flags = 0;
    h.prop_len = 0;
    h.key = *pkey;
    h.req_type = req_type;
    Sys_atomic_increment_ulong(&pfilt->nreq);
    return preq;
}

void Filt_free_req(FILT_STATE* pfilt, FILT_REQ* preq) {
    check_req(pfilt, preq);
    Filt_req_reset(preq);
    if (Link_inuse(&preq->link))
        Link_unlink(&preq->link);
    // At the front: the slot's next request takes the descriptor most recently given back, whose header
    // lines are still in a cache, rather than the one idle longest.
    Queue_push(&Filt_slot(pfilt, preq->slri)->req_freeq, &preq->link);
    Sys_atomic_decrement_ulong(&pfilt->nreq);
}

// ---- waiters --------------------------------------------------------------------------------------------

void Filt_revent_init(FILT_STATE* pfilt, FILT_REVENT* prevent) {
    SYS_ASSERT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE && prevent != nullptr);
    prevent->ret_code = 0;
    prevent->value = 0;
    prevent->pdsc = nullptr;
    prevent->pstor = nullptr;
    prevent->req_id = 0;
    prevent->waiting = 0;
    prevent->signaled = 0;
    prevent->ahead = nullptr;
    if (prevent->code == FILT_REVENT_CODE) {
        SYS_ASSERT(prevent->slri < pfilt->nslr);
        Event_wait(&prevent->event, 0);
        // A waiter prepared again (its connection descriptor serves a new connection) takes a new handle:
        // request ids start again at 1, so answers meant for the earlier user must not match them.
        if (prevent->cookie != 0)
            waiter_unregister(Filt_slot(pfilt, prevent->slri), prevent);
    } else {
        prevent->code = FILT_REVENT_CODE;
        Event_init(&prevent->event);
        prevent->slri = static_cast<ULONG>(rand()) % pfilt->nslr;
        prevent->cookie = 0;
    }
    waiter_register(Filt_slot(pfilt, prevent->slri), prevent);
}

void Filt_revent_release(FILT_STATE* pfilt, FILT_REVENT* prevent) {
    SYS_ASSERT(prevent != nullptr && prevent->code == FILT_REVENT_CODE);
    if (prevent->cookie != 0)
        waiter_unregister(Filt_slot(pfilt, prevent->slri), prevent);
    Event_cleanup(&prevent->event);
    prevent->code = 0;
}

LONG Filt_revent_arm(FILT_STATE* pfilt, FILT_REVENT* prevent) {
    SYS_ASSERT(prevent != nullptr && prevent->code == FILT_REVENT_CODE && prevent->cookie != 0);
    FILT_SLRES* s = Filt_slot(pfilt, prevent->slri);
    Sys_spin_guard g(&s->slock);
    // Ids run 1, 2, ..., -1, 1, ...: 0 never names a request.
    ULONG next = static_cast<ULONG>(prevent->req_id) + 1;
    prevent->req_id = static_cast<LONG>(next == 0 ? 1 : next);
    prevent->waiting = 1;
    prevent->signaled = 0;
    return prevent->req_id;
}

void Filt_revent_wait(FILT_STATE* pfilt, FILT_REVENT* prevent, FILT_REVENT_RESULT* pres) {
    SYS_ASSERT(prevent != nullptr && prevent->code == FILT_REVENT_CODE);
    int rc = Event_wait(&prevent->event, -1);
    SYS_ASSERT(rc == 1);
    FILT_SLRES* s = Filt_slot(pfilt, prevent->slri);
    Sys_spin_guard g(&s->slock);
    SYS_ASSERT(prevent->waiting == 0 && prevent->signaled == 1);
    if (pres != nullptr) {
        pres->ret_code = prevent->ret_code;
        pres->value = prevent->value;
        pres->pdsc = prevent->pdsc;
        pres->pstor = prevent->pstor;
    }
}

int Filt_revent_wait_ms(FILT_STATE* pfilt, FILT_REVENT* prevent, int ms, FILT_REVENT_RESULT* pres) {
    SYS_ASSERT(prevent != nullptr && prevent->code == FILT_REVENT_CODE && ms >= 0);
    if (Event_wait(&prevent->event, ms) != 1)
        return 0;
    FILT_SLRES* s = Filt_slot(pfilt, prevent->slri);
    Sys_spin_guard g(&s->slock);
    SYS_ASSERT(prevent->waiting == 0 && prevent->signaled == 1);
    if (pres != nullptr)
        *pres = FILT_REVENT_RESULT{prevent->ret_code, prevent->value, prevent->pdsc, prevent->pstor};
    return 1;
}

int Filt_revent_disarm(FILT_STATE* pfilt, FILT_REVENT* prevent, FILT_REVENT_RESULT* pres) {
    SYS_ASSERT(prevent != nullptr && prevent->code == FILT_REVENT_CODE);
    FILT_SLRES* s = Filt_slot(pfilt, prevent->slri);
    {
        Sys_spin_guard g(&s->slock);
        if (prevent->waiting) {
            // An answer that arrives from now on finds nobody waiting and is dropped.
            prevent->waiting = 0;
            return 0;
        }
        SYS_ASSERT(prevent->signaled == 1);
        if (pres != nullptr)
            *pres = FILT_REVENT_RESULT{prevent->ret_code, prevent->value, prevent->pdsc, prevent->pstor};
    }
    // The answer came between the end of the wait and now: its signal is still pending.
    int rc = Event_wait(&prevent->event, -1);
    SYS_ASSERT(rc == 1);
    return 1;
}

int Filt_revent_signal(FILT_STATE* pfilt, uint64_t cookie, LONG req_id, const FILT_REVENT_RESULT* pres) {
    SYS_ASSERT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE && pres != nullptr);
    const ULONG slri = cookie_slot(cookie);
    if (slri >= pfilt->nslr || cookie_gen(cookie) == 0) {
        Sys_trace(0, "Tr [fil-sig 0] %llx %d\n", static_cast<unsigned long long>(cookie),
                  static_cast<int>(req_id));
        return 0;
    }
    FILT_SLRES* s = Filt_slot(pfilt, slri);
    FILT_REVENT* prevent = nullptr;
    FILT_REPLY_AHEAD* ahead = nullptr;
    {
        Sys_spin_guard g(&s->slock);
        const ULONG i = cookie_index(cookie);
        if (i < s->nwaiters && s->waiters[i].gen == cookie_gen(cookie) && s->waiters[i].prevent != nullptr) {
            FILT_REVENT* p = s->waiters[i].prevent;
            if (p->waiting == 1 && p->signaled == 0 && p->req_id == req_id) {
                p->ret_code = pres->ret_code;
                p->value = pres->value;
                p->pdsc = pres->pdsc;
                p->pstor = pres->pstor;
                p->waiting = 0;
                p->signaled = 1;
                prevent = p;
                ahead = p->ahead;
            }
        }
    }
    if (prevent == nullptr) {
        Sys_trace(0, "Tr [fil-sig 1] %llx %d\n", static_cast<unsigned long long>(cookie),
                  static_cast<int>(req_id));
        return 0;
    }
    // A put answered ahead: this thread signals the receiver and writes the reply.
    if (ahead != nullptr) {
        Filt_reply_ahead_write(pfilt, prevent, ahead, pres);
        return 1;
    }
    // The waiter cannot be released before it has woken: its owner is blocked in Filt_revent_wait (or, for
    // a put answered ahead, waits there before it serves anything else).
    int rc = Event_signal(&prevent->event);
    SYS_ASSERT(rc == 1);
    return 1;
}

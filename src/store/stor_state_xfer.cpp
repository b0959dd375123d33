// stor_state_xfer: the sending end of a state transfer, and the timers of a received state object. A
// partition's master numbers its objects in LRU order (Stor_state_send_prepare) and walks its store in update
// order on one of two streams, taking each object as a copy that is ready to leave the process
// (Stor_get_next_obj_copy): the copy's own block, with its key string, properties and index block inline,
// and beside it the object's place on the timer wheel (the 64-bit timer information plus the sub-second word
// in the copy's header), its lock ticket re-typed by whether the lock is held, and its lock owner. The
// receiver (stor_state.cpp and the request service) puts each object back on the same queue, due on the same
// tick (Stor_apply_state_timer).
#include "store/stor_ra.h"

#include "peer/prot.h"

#include <cstring>
#include <vector>

namespace {

constexpr ULONG kTktTypeShift = 24;
constexpr ULONG kTktTypeMask = 0x3Fu << kTktTypeShift;
constexpr ULONG kTimerNone = 0xFFFFu; // the companion half of a timer without companion
constexpr ULONG kTicksPerSec = 1000u / STOR_DEF_TIMEOUT_IVAL;

STOR_STREAM& stream_of(STOR_STATE* pstor, ULONG stream) {
    if (stream >= STOR_DEF_NSTREAM) {
        Sys_trace(0, "Tr [sto-str 0] %d\n", (int)stream);
        SYS_ASSERT(stream < STOR_DEF_NSTREAM);
    }
    return pstor->stream[stream];
}

void reset_ra_reading(STOR_STREAM& st) {
    st.reading_ra_state = 0;
    st.ra_cursor = STOR_RA_NO_CURSOR;
    st.ra_seq = STOR_RA_NO_SEQ;
    st.ra_key = VESK_OBJKEY{};
}

// The next chunk of the partition's Redis-protocol data on the stream, as a copy ready to be sent under the
// support object's key with the update id of the support object the stream returned last: 1 with a chunk
// or none, or a failure (st_slock held).
int ra_next_chunk(STOR_STATE* pstor, STOR_STREAM& st, STOR_OBJDSC** ppchunk) {
    *ppchunk = nullptr;
    void* buf = nullptr;
    ULONG len = 0;
    int rc = Stor_ra_create_chunk(pstor, &st.ra_cursor, &st.ra_seq, st.ra_first_uid, &buf, &len);
    if (rc != 1 || buf == nullptr)
        return rc;
    SYS_ASSERT(len > STOR_HDR_LEN);
    STOR_MGT_STATE* m = pstor->pstormgt;
    std::memset(buf, 0, STOR_HDR_LEN);
    STOR_OBJDSC* c = Stor_alloc_obj_from_buf(m, 0, buf, len, 0, 0, &st.ra_key, 0, 0);
    if (c == nullptr) {
        Sys_free(buf);
        return -1;
    }
    SYS_ASSERT(c->phdr == buf && c->phdr->pdsc == c);
    STOR_OBJHDR* h = c->phdr;
    h->req_type = 0;
    h->part_hdr.partno = STOR_NULL_PARTNO;
    if (!m->use_old_hdr)
        h->part_hdr.repl_hdr.prot_hdr.flags |= PROT_MSG_IS_CONTIG;
    h->obj_flags |= STOR_OBJFLAGS_RA_CHUNK;
    c->status = STOR_COPY;
    c->update_id = st.last_uid;
    c->access_id = 0;
    c->ref_count = 1;
    Sys_trace(6, "Creating chunk with data length %d obj_len %d uid %d req uid %d\n",
              (int)(len - STOR_HDR_LEN), (int)len, (int)c->update_id, (int)pstor->update_id);
    *ppchunk = c;
    return 1;
}

// ---- the timer information ------------------------------------------------------------------------------

ULONG queue_mask(ULONG j) {
    return (2u << j) - 1u; // bits 0..j
}

// One half of the timer information of d (slot lock held): queue index and value, with the sub-second
// bits of the tick word. bound: the header's timeout in seconds, or 0 for none (a companion).
ULONG timer_half(STOR_SLRES* s, STOR_OBJDSC* d, ULONGLONG bound, ULONG* ptick_bits) {
    *ptick_bits = 0;
    ULONG j = d->tqindex;
    SYS_ASSERT(j <= STOR_EXPIRED_TQINDEX);
    if (j == STOR_NULL_TQINDEX)
        return STOR_NULL_TQINDEX;
    if (j == STOR_EXPIRED_TQINDEX) {
        SYS_ASSERT(d->exp_code <= STOR_EXP_MAX);
        return j | (d->exp_code << 8);
    }
    SYS_ASSERT(!STOR_TOUT_IS_INFINITE(d->phdr->timeout));
    const STOR_TIMERQ& tq = s->timerq[j];
    // An object armed while the timer thread was behind the clock is due the thread's lag later on its
    // queue; on the clock, what remains is the queue's position less the thread's lag now. The two lags are
    // whole ticks of one clock, so only a tick's rounding can take it past the period.
    LONGLONG due = d->epoch - tq.cur_epoch - LONGLONG(stor_timer_lag_ticks(s));
    if (due > tq.period + 1)
        due = tq.period + 1;
    if (due < 0)
        due = 0; // due in this very tick, not yet moved by the timer thread
    ULONG residual = ULONG(due / kTicksPerSec) + (d->timeout & ~queue_mask(j));
    *ptick_bits = ULONG(due % kTicksPerSec);
    if (residual == 0) {
        residual = 1;
        *ptick_bits |= STOR_XFER_TICKS_RAISED;
    }
    SYS_ASSERT(residual <= STOR_DEF_MAX_TIMEOUT);
    if (bound != 0)
        SYS_ASSERT(residual <= bound);
    return j | (residual << 8);
}

// The timer information of d and its companion, and the tick word; under the slot lock of each.
ULONGLONG timer_info(STOR_MGT_STATE* m, STOR_OBJDSC* d, ULONG* pticks) {
    ULONG tick_bits = 0, comp_bits = 0;
    ULONG lo, hi = kTimerNone;
    {
        STOR_SLRES* s = stor_slot(m, d);
        Sys_spin_guard g(&s->slock);
        lo = timer_half(s, d, STOR_TOUT_PARM_TO_SECS(d->phdr->timeout), &tick_bits);
    }
    if (STOR_OBJDSC* c = d->xt->pdsc_async) {
        STOR_SLRES* s = stor_slot(m, c);
        Sys_spin_guard g(&s->slock);
        hi = timer_half(s, c, 0, &comp_bits);
    }
    *pticks = STOR_XFER_TICKS_PRESENT | tick_bits | (comp_bits << 8);
    return ULONGLONG(lo) | (ULONGLONG(hi) << 32);
}

// ---- the copy ------------------------------------------------------------------------------------------

// A copy in a block of the store's own: data, properties (the separate buffer when the object has one),
// the key string (inline or kept apart) and the index block (inline or kept apart) all in the block.
STOR_OBJDSC* copy_into_block(STOR_MGT_STATE* m, STOR_OBJDSC* d) {
    const STOR_OBJHDR* phdr = d->phdr;
    ULONG data_len = stor_obj_data_len(d);
    ULONG prop_len = d->xt->prop_buflen != 0 ? d->xt->prop_buflen : phdr->prop_len;
    ULONG kstr_len = phdr->il_kstr_len != 0 ? phdr->il_kstr_len : d->xt->saved_kstr_len;
    VESK_INDEX_SPEC specs[VESKLIB_DEF_MAX_INDEX];
    bool has_index = stor_get_specs(d, specs);
    STOR_OBJDSC* c = Stor_alloc_obj(m, phdr->timeout, nullptr, data_len, prop_len,
                                    has_index ? STOR_INDEX_BLOCK_LEN : 0, &phdr->key, kstr_len, 1);
    if (c == nullptr)
        return nullptr;
    ULONG src_data = Stor_hdr_len(phdr);
    ULONG dst_data = Stor_hdr_len(c->phdr);
    stor_obj_copy(c, dst_data, d, src_data, data_len);
    ULONG dst_props = dst_data + data_len;
    if (d->xt->prop_buflen != 0)
        stor_obj_write(c, dst_props, d->xt->prop_bufptr, prop_len);
    else if (prop_len != 0)
        stor_obj_copy(c, dst_props, d, src_data + data_len, prop_len);
    if (kstr_len != 0) {
        if (phdr->il_kstr_len != 0)
            stor_obj_copy(c, dst_props + prop_len, d, d->obj_len - kstr_len, kstr_len);
        else
            stor_obj_write(c, dst_props + prop_len, d->xt->kstr_ptr, kstr_len);
    }
    if (!(c->phdr->obj_flags & STOR_OBJFLAGS_NO_INDEX)) {
        if (!has_index)
            memset(specs, 0, sizeof specs);
        Stor_check_metadata(specs);
        stor_put_specs(c, specs);
    }
    SYS_ASSERT(m->use_old_hdr || (c->phdr->part_hdr.repl_hdr.prot_hdr.flags & PROT_MSG_IS_CONTIG));
    return c;
}

// A copy of an object kept in received frames, with no key string or properties kept apart: its frames
// cloned and referenced without a copy of the bytes.
STOR_OBJDSC* clone_frames(STOR_MGT_STATE* m, STOR_OBJDSC* d) {
    STOR_OBJHDR* phdr = d->phdr;
    PROT_MSGHDR* ph = &phdr->part_hdr.repl_hdr.prot_hdr;
    PROT_RCVMSG* first = PROT_HDR_TO_RCVMSG(ph);
    SYS_ASSERT(first->count == d->obj_len && d->xt->prop_bufptr == nullptr);
    PROT_RCVMSG* cl = Prot_clone_rcvmsg_list(m->pprot, first);
    if (cl == nullptr)
        return nullptr;
    Prot_check_rcvmsg_list(cl);
    auto* ch = reinterpret_cast<STOR_OBJHDR*>(&cl->prot_hdr);
    STOR_OBJDSC* c = Stor_alloc_objref(m, phdr->timeout, ch, d->obj_len, phdr->prop_len, &phdr->key);
    if (c == nullptr) {
        Prot_free_rcvmsg(m->pprot, cl, 0);
        return nullptr;
    }
    ch->part_hdr.repl_hdr.prot_hdr.flags |= ph->flags & PROT_MSG_IS_FRAMED;
    return c;
}

bool can_clone(const STOR_OBJDSC* d) {
    return !d->is_alloc && d->xt->kstr_ptr == nullptr && d->xt->prop_bufptr == nullptr &&
           d->xt->index_ptr == nullptr && !(d->phdr->obj_flags & STOR_OBJFLAGS_NO_INDEX) &&
           d->phdr->il_kstr_len == 0;
}

// The stored object's lock ticket as a state message carries it: request type 1 while the lock is held,
// 3 (the store's own) when not; the owner and the store bits stay.
ULONG retype_ticket(const STOR_OBJDSC* d) {
    ULONG t = d->lock_tkt;
    if (PART_TKT_IS_NULL(t))
        return t;
    t = (t & ~kTktTypeMask) | ((d->xt->is_locked ? PART_TKT_REQ_LOCK : PART_TKT_REQ_STORE) << kTktTypeShift);
    SYS_ASSERT(PART_TKT_IS_VALID(t));
    return t;
}

// Header fields and descriptor values of a copy taken from its object.
void fill_copy(STOR_STATE* pstor, STOR_OBJDSC* c, STOR_OBJDSC* d) {
    STOR_OBJHDR* ch = c->phdr;
    const STOR_OBJHDR* oh = d->phdr;
    ch->absolute_tout = oh->absolute_tout;
    ch->allow_lru = oh->allow_lru;
    ch->allow_upd = oh->allow_upd;
    ch->allow_repl = oh->allow_repl;
    ch->parent[0] = oh->parent[0];
    ch->parent[1] = oh->parent[1];
    ch->timeout = oh->timeout;
    ch->bs_timeout = oh->bs_timeout;
    const ULONG own = STOR_OBJFLAGS_NO_INDEX | STOR_OBJFLAGS_IL_KSTR;
    ch->obj_flags = (oh->obj_flags & ~own) | (ch->obj_flags & own);
    ch->coh_policy = oh->coh_policy;
    ch->coh_timeout = oh->coh_timeout;
    ch->upd_byte = oh->upd_byte;
    ch->is_proxy = oh->is_proxy;
    ch->upd_repl_byte = oh->upd_repl_byte;
    ch->nsb_mark = oh->nsb_mark;
    ch->rem_notify_index = oh->rem_notify_index;
    memcpy(ch->mst_name, oh->mst_name, sizeof ch->mst_name - 1);
    ch->mst_name[sizeof ch->mst_name - 1] = 0;
    ch->req_type = 0;
    ch->part_hdr.partno = STOR_NULL_PARTNO;
    c->lock_tkt = retype_ticket(d);
    c->lock_owner = d->lock_owner;
    c->md_value[0] = d->md_value[0];
    c->md_value[1] = d->md_value[1];
    c->status = STOR_COPY;
    c->update_id = d->update_id;
    // An object changed since the numbering has left its numbered place.
    c->access_id = REPL_UID_LE(d->update_id, pstor->lru_uid) ? d->access_id : STOR_NULL_ACCESS_ID;
    c->ref_count = 1;
}

// The stream's next object in update order (its reference held for the stream), or null.
STOR_OBJDSC* next_object(STOR_STATE* pstor, ULONG stream, UCHAR first, REPL_UID from_uid, UCHAR* plast) {
    STOR_STREAM& st = pstor->stream[stream];
    if (first) {
        reset_ra_reading(st);
        return Stor_read_first_obj(pstor, stream, plast);
    }
    if (from_uid == STOR_INITIAL_UID)
        from_uid = st.last_uid + 1;
    return Stor_read_next_obj(pstor, stream, from_uid, plast);
}

} // namespace

ULONG Stor_state_send_prepare(STOR_STATE* pstor) {
    STOR_CHECK_STORE(pstor);
    Sys_spin_guard g(&pstor->st_slock);
    ULONG i_obj = 0;
    for (LINK* l = Queue_front(&pstor->lruq); l != nullptr; l = Queue_next(&pstor->lruq, l)) {
        SYS_ASSERT(i_obj <= STOR_MAX_LOOP);
        STOR_DSC_OF(l, ulink)->access_id = i_obj++;
    }
    SYS_ASSERT(i_obj == Queue_count(&pstor->lruq));
    pstor->lru_uid = pstor->update_id;
    return i_obj;
}

STOR_OBJDSC* Stor_get_next_obj_copy(STOR_STATE* pstor, ULONG stream, UCHAR first, REPL_UID from_uid,
                                    UCHAR* plast, ULONGLONG* ptimer) {
    STOR_CHECK_STORE(pstor);
    STOR_MGT_STATE* m = pstor->pstormgt;
    SYS_ASSERT(plast != nullptr && ptimer != nullptr);
    STOR_STREAM& st = stream_of(pstor, stream);
    Sys_spin_guard g(&pstor->st_slock);
    *ptimer = 0;
    if (!first && st.reading_ra_state) {
        Sys_trace(6, "Stor_get_next_obj_copy: create a chunk for partno %d last_read is NULL = %d\n",
                  (int)pstor->store_id, st.plast == nullptr ? 1 : 0);
        STOR_OBJDSC* chunk = nullptr;
        int rc = ra_next_chunk(pstor, st, &chunk);
        if (rc != 1)
            Sys_trace(0, "Tr [sto-gnoc 0] %d\n", rc);
        else if (chunk == nullptr)
            Sys_trace(6, "Tr [sto-gnoc 1] %d\n", 1);
        if (chunk != nullptr) {
            *plast = 0;
            if (st.ra_cursor == STOR_RA_NO_CURSOR) {
                Sys_trace(6, "Tr [sto-gnoc 2] %d\n", 1);
                reset_ra_reading(st);
            }
            return chunk;
        }
        reset_ra_reading(st);
    }
    STOR_OBJDSC* d = next_object(pstor, stream, first, from_uid, plast);
    if (d == nullptr)
        return nullptr;
    st.last_uid = d->update_id;
    if (d->phdr->obj_flags & STOR_OBJFLAGS_RA_SUPPORT) {
        Sys_trace(6, "Stor_get_next_obj_copy: encountered RA support obj for part %d\n",
                  (int)pstor->store_id);
        SYS_ASSERT(!st.reading_ra_state);
        st.reading_ra_state = 1;
        st.ra_cursor = STOR_RA_NO_CURSOR;
        st.ra_seq = STOR_RA_NO_SEQ;
        st.ra_key = d->phdr->key;
        *plast = 0; // its chunks follow
    }
    STOR_OBJDSC* c = can_clone(d) ? clone_frames(m, d) : copy_into_block(m, d);
    if (c == nullptr) {
        // No memory for the copy: the walk ends here and the caller fails the transfer (it is started again
        // later), as a request whose object cannot be allocated is refused rather than stopping the daemon.
        Sys_trace(0, "Tr [sto-gnoc 3] %d %d\n", (int)pstor->store_id, (int)d->obj_len);
        reset_ra_reading(st);
        Stor_release_store_obj(pstor, d);
        *plast = STOR_COPY_LOW_MEM;
        return nullptr;
    }
    fill_copy(pstor, c, d);
    ULONG ticks = 0;
    *ptimer = timer_info(m, d, &ticks);
    c->phdr->req_param = ticks;
    c->phdr->part_hdr.reserved = d->lock_owner;
    Stor_release_store_obj(pstor, d);
    return c;
}

STOR_OBJDSC* Stor_get_last_copied_obj(STOR_STATE* pstor, ULONG stream) {
    STOR_CHECK_STORE(pstor);
    STOR_STREAM& st = stream_of(pstor, stream);
    Sys_spin_guard g(&pstor->st_slock);
    return st.plast_copied;
}

void Stor_set_last_copied_obj(STOR_STATE* pstor, STOR_OBJDSC* pdsc, ULONG stream) {
    STOR_CHECK_STORE(pstor);
    STOR_STREAM& st = stream_of(pstor, stream);
    Sys_spin_guard g(&pstor->st_slock);
    st.plast_copied = pdsc;
}

// ---------------------------------------------------------------------------------------------------------------
// The receiver's timers

namespace {

// Places d (on a queue after the seconds-only placement) exactly where the sender had it: queue j, due
// `due` ticks from now, with the timeout bits above j to run after it. The queue stays in due order. Slot
// lock held.
void place_on_tick(STOR_SLRES* s, STOR_OBJDSC* d, ULONG j, LONGLONG due, ULONG above) {
    STOR_TIMERQ* tq = &s->timerq[j];
    Link_unlink(&d->tlink);
    d->tqindex = j;
    // As an object armed here: a timer thread behind the clock reaches the epoch that much later.
    d->epoch = tq->cur_epoch + due + LONGLONG(stor_timer_lag_ticks(s));
    d->timeout = above | (1u << j);
    LINK* at = Queue_rear(&tq->q);
    ULONG guard = 0;
    while (at != nullptr && STOR_DSC_OF(at, tlink)->epoch - d->epoch > 0) {
        SYS_ASSERT(++guard <= STOR_MAX_LOOP);
        at = Queue_prev(&tq->q, at);
    }
    if (at == nullptr)
        Queue_push(&tq->q, &d->tlink);
    else
        Link_insert_after(at, &d->tlink);
}

// Refines one half of a received timer state when the seconds-only placement kept its whole remaining
// time (a residual cut to the object's own timeout stays as it was placed).
void refine_half(STOR_MGT_STATE* m, STOR_OBJDSC* d, ULONG half_state, ULONG bits) {
    ULONG j = half_state & 0xFF, residual = half_state >> 8;
    if (j >= STOR_DEF_NTIMERQ)
        return;
    STOR_SLRES* s = stor_slot(m, d);
    Sys_spin_guard g(&s->slock);
    if (d->tqindex >= STOR_DEF_NTIMERQ || d->timeout != residual)
        return;
    ULONG secs = (bits & STOR_XFER_TICKS_RAISED) ? 0 : residual & queue_mask(j);
    LONGLONG due = LONGLONG(secs) * kTicksPerSec + (bits & 0xF);
    if (due == 0)
        due = 1;
    if ((bits & 0xF) >= kTicksPerSec || due > s->timerq[j].period + 1)
        return;
    place_on_tick(s, d, j, due, residual & ~queue_mask(j));
}

} // namespace

int Stor_apply_state_timer(STOR_STATE* pstor, STOR_OBJDSC* pdsc, ULONGLONG timer, ULONG ticks) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(pdsc);
    STOR_MGT_STATE* m = pstor->pstormgt;
    Sys_spin_guard g(&pstor->st_slock);
    int rc = Stor_update_timeout_and_expired_state(pstor, pdsc, timer);
    if (!(ticks & STOR_XFER_TICKS_PRESENT))
        return rc;
    refine_half(m, pdsc, ULONG(timer), STOR_XFER_TICKS_HALF(ticks, 0));
    if (STOR_OBJDSC* c = pdsc->xt->pdsc_async)
        refine_half(m, c, ULONG(timer >> 32), STOR_XFER_TICKS_HALF(ticks, 1));
    return rc;
}

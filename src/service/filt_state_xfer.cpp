// filt_state_xfer: state transfer between stores (see filt_state_xfer.h). The master's side walks the
// partition's store on one of its two streams and hands each object copy to the partition layer as a state
// message on the replication quorum's stream: never more objects in flight than the stream has room for, the
// done event of the last one sent (or the replica's request for more) continuing the walk. A start numbers
// the store's objects in LRU order and tells the replica their count with the first object. Objects updated
// while the walk goes on come again at its end with their new update ids, so the last object sent carries the
// store's update id. The replica's side builds each received object into a descriptor and stores it; at the
// end it puts the objects that kept their place since the numbering in the master's LRU order and reports the
// update id it holds. A replica also takes objects of the whole-store form (marked as arriving over a
// state-transfer channel), recorded until all have arrived.
//
// Every transfer uses the stream, whatever use_tpool says: the whole-store loop queues a copy of every object
// on the state-transfer channel without waiting (the channel's queue has no bound), which doubles the
// master's memory for a large partition, and its object count cannot take updates made during the transfer.
//
// Besides the words the partition layer writes, a state message carries in its own header the object's lock
// owner (the partition header's reserved word) and the sub-second part of its timers (the request word), so
// that neither collides with the update time the partition layer puts into the request-id word.
#include "service/filt_state_xfer.h"

#include "peer/prot.h"
#include "resp/ra.h"

#include <cstring>
#include <ctime>
#include <vector>

namespace {

constexpr REPL_UID kNoUid = STOR_INITIAL_UID; // -6: no update id / from the first (or next) object
constexpr ULONG kNoCount = 0xFFFFFFFFu;       // a streamed message after the first carries no count
constexpr ULONG kOldTimerTag = 0xA5A50708u;
constexpr ULONG kBodyByRef = 513; // received bodies this long stay in their frames

PART_PDESCR* pdescr_of(STOR_STATE* pstor) {
    auto* ppd = static_cast<PART_PDESCR*>(pstor->cookie);
    SYS_ASSERT(ppd != nullptr);
    return ppd;
}

STOR_OBJHDR* obj_hdr(PART_USER_HDR* phdr) {
    return reinterpret_cast<STOR_OBJHDR*>(phdr);
}

ULONGLONG now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ULONGLONG(ts.tv_sec) * 1000000u + ULONGLONG(ts.tv_nsec) / 1000u;
}

// ---- the stream's supply flag and the partition's statistics -----------------------------------------

void stream_stop(STOR_STATE* pstor, ULONG stream) {
    Sys_spin_guard g(&pstor->st_slock);
    pstor->stream[stream].supplying_state = 0;
    pstor->stream[stream].start_uid = kNoUid;
}

bool stream_supplying(STOR_STATE* pstor, ULONG stream) {
    Sys_spin_guard g(&pstor->st_slock);
    return pstor->stream[stream].supplying_state != 0;
}

// Whether the stream's walk began at an update id (a catch-up of a replica that lagged) rather than at the
// start of the store (a new replica's transfer).
bool stream_catching_up(STOR_STATE* pstor, ULONG stream) {
    Sys_spin_guard g(&pstor->st_slock);
    const STOR_STREAM& st = pstor->stream[stream];
    return st.supplying_state != 0 && st.start_uid != kNoUid;
}

// Marks the stream supplying; a stream that was idle takes start_uid as its starting update id.
void stream_run(STOR_STATE* pstor, ULONG stream, REPL_UID start_uid) {
    Sys_spin_guard g(&pstor->st_slock);
    STOR_STREAM& st = pstor->stream[stream];
    if (!st.supplying_state)
        st.start_uid = start_uid;
    st.supplying_state = 1;
}

void stats_start(FILT_STATE* pfilt, ULONG partno) {
    Sys_spin_guard g(&pfilt->slock);
    pfilt->xfer[partno].bytes = 0;
    pfilt->xfer[partno].start_us = now_us();
}

void stats_add(FILT_STATE* pfilt, ULONG partno, ULONG len) {
    Sys_spin_guard g(&pfilt->slock);
    pfilt->xfer[partno].bytes += len;
}

void stats_completed(FILT_STATE* pfilt, ULONG partno) {
    ULONGLONG bytes, us;
    {
        Sys_spin_guard g(&pfilt->slock);
        bytes = pfilt->xfer[partno].bytes;
        us = now_us() - pfilt->xfer[partno].start_us;
    }
    Sys_trace(6, "State transfer of part %d completed; %lld bytes in %g sec (%g Mbytes/sec)\n", (int)partno,
              (long long)bytes, double(us) / 1000000.0, us != 0 ? double(bytes) / double(us) : 0.0);
}

// ---- sending --------------------------------------------------------------------------------------------

// The store's object count, which the end of a catch-up carries (in the index word of its last message): a
// replica that was sent only the objects changed since its update id learns so whether it still holds
// objects removed meanwhile (removals are not sent). A new replica's transfer carries none: it received the
// whole store, and removals while it ran are not to fail it again and again.
ULONG store_count(STOR_STATE* pstor) {
    Sys_spin_guard g(&pstor->st_slock);
    return pstor->nobj;
}

// A state term: no object is left to send. The descriptor goes back when the partition layer refuses it.
void send_term(FILT_STATE* pfilt, STOR_STATE* pstor, ULONG stream, bool catch_up) {
    VESK_OBJKEY zero{};
    FILT_REQ* preq = Filt_alloc_req(pfilt, FILT_STATE_TERM, &zero);
    preq->ref_count = 1;
    PART_USER_HDR* h = &preq->req_hdr.hdr.part_hdr;
    Sys_trace(6, "Filt_supply_state: supply term obj: stor uid %d req uid %d stream %d\n",
              (int)Stor_get_update_id(pstor), (int)h->value, (int)stream);
    int rc = Part_supply_state(Filt_part_state(pfilt), pdescr_of(pstor), stream, Stor_get_update_id(pstor),
                               kNoCount, catch_up ? store_count(pstor) : kNoCount, kNoCount, 0, 0, 1, h,
                               FILT_REQ_HDR_LEN, 0, 0);
    if (rc != 1) {
        preq->ref_count = 0;
        Filt_free_req(pfilt, preq);
    }
}

// What every copy carries into its state message before it is handed over.
void mark_copy(STOR_OBJDSC* c, UCHAR type) {
    SYS_ASSERT(c->obj_len >= STOR_HDR_LEN && c->phdr != nullptr);
    c->phdr->req_type = type;
    c->phdr->part_hdr.rpepoch = c->lock_tkt;
}

int supply_one(FILT_STATE* pfilt, STOR_STATE* pstor, ULONG partno, ULONG stream, STOR_OBJDSC* c,
               ULONGLONG index, ULONG count, UCHAR last, ULONGLONG timer) {
    Sys_trace(6, "Sending obj with p %d uid %d unidex %d aid %d last %d stor uid %d\n", (int)partno,
              (int)c->update_id, (int)index, (int)c->access_id, (int)last, (int)Stor_get_update_id(pstor));
    int rc = Part_supply_state(Filt_part_state(pfilt), pdescr_of(pstor), stream, c->update_id, c->access_id,
                               index, count, c->md_value[0], c->md_value[1], last, &c->phdr->part_hdr,
                               c->obj_len, timer, 0);
    stats_add(pfilt, partno, c->obj_len);
    return rc;
}

// Up to the stream's room of objects on the replication quorum's stream. A start numbers the store and
// tells the replica the count with its first object; the room-th object becomes the stream's last copied
// object, whose done event continues the walk.
void supply_streamed(FILT_STATE* pfilt, STOR_STATE* pstor, ULONG stream, ULONG partno, UCHAR start,
                     REPL_UID update_id) {
    PART_STATE* ppart = Filt_part_state(pfilt);
    REPL_QDESCR* pqd = pdescr_of(pstor)->pqd;
    ULONG room = Repl_quorum_stream_num_avail(&ppart->repl, pqd, stream);
    if (room == 0) {
        if (start) {
            Sys_trace(0, "Tr [fil-fss 0a] %d\n", (int)stream_supplying(pstor, stream));
            stream_stop(pstor, stream);
        }
        return;
    }
    const bool catch_up = !start && (update_id != kNoUid || stream_catching_up(pstor, stream));
    ULONG count = kNoCount;
    if (start) {
        count = Stor_state_send_prepare(pstor);
        Stor_set_last_copied_obj(pstor, nullptr, stream);
    }
    for (ULONG i = 0;;) {
        if (Repl_quorum_stream_reserve(&ppart->repl, pqd, stream) != 1) {
            Sys_trace(0, "Tr [fil-fss 0] %d %d %d\n", (int)start, (int)room, (int)i);
            return;
        }
        UCHAR last = 0;
        ULONGLONG timer = 0;
        STOR_OBJDSC* c = Stor_get_next_obj_copy(pstor, stream, start, update_id, &last, &timer);
        if (c == nullptr && last == STOR_COPY_LOW_MEM) {
            // No memory for the copy: the transfer fails (the replica is created again later).
            Sys_trace(0, "Tr [fil-fss 4] %d %d\n", (int)partno, (int)stream);
            stream_stop(pstor, stream);
            Part_state_supply_failed(ppart, pdescr_of(pstor), stream);
            return;
        }
        if (c == nullptr) {
            send_term(pfilt, pstor, stream, catch_up);
            stream_stop(pstor, stream);
            return;
        }
        if (c == Stor_get_last_copied_obj(pstor, stream)) {
            Sys_trace(0, "Tr [fil-fss 1] %x\n", (unsigned)(uintptr_t)c);
            SYS_ASSERT(c != Stor_get_last_copied_obj(pstor, stream));
        }
        if (last) {
            Sys_trace(6, "Filt_supply_state: supply last obj: obj uid %d req uid %d stream %d\n",
                      (int)c->update_id, (int)update_id, (int)stream);
            mark_copy(c, FILT_LAST_OBJ);
            stream_stop(pstor, stream);
            REPL_UID su = Stor_get_update_id(pstor);
            if (c->update_id != su) {
                Sys_trace(0, "Tr [fil-su] %d %d\n", (int)c->update_id, (int)su);
                SYS_ASSERT(c->update_id == su);
            }
        } else {
            mark_copy(c, FILT_STATE_OBJ);
            stream_run(pstor, stream, update_id);
        }
        if (i == room - 1 && !last)
            Stor_set_last_copied_obj(pstor, c, stream);
        // The last message of a catch-up carries the store's object count.
        const ULONG index = (last && catch_up) ? store_count(pstor) : count;
        if (supply_one(pfilt, pstor, partno, stream, c, index, count, last, timer) != 1) {
            Stor_release_store_obj(pstor, c);
            stream_stop(pstor, stream);
            return;
        }
        update_id = kNoUid;
        start = 0;
        count = kNoCount;
        if (++i == room || last)
            return;
    }
}

// ---- receiving ----------------------------------------------------------------------------------------

struct Layout {
    ULONG index_len;
    ULONG kstr_len;
    ULONG body; // data and properties
};

Layout layout_of(const STOR_OBJHDR* ph, ULONG len) {
    Layout l{};
    l.index_len = (ph->obj_flags & STOR_OBJFLAGS_NO_INDEX) ? 0 : STOR_INDEX_BLOCK_LEN;
    l.kstr_len = (ph->obj_flags & STOR_OBJFLAGS_IL_KSTR) ? ph->il_kstr_len : 0;
    SYS_ASSERT(ULONGLONG(len) >= ULONGLONG(STOR_HDR_LEN) + l.index_len + l.kstr_len);
    l.body = len - STOR_HDR_LEN - l.index_len - l.kstr_len;
    SYS_ASSERT(l.body >= ph->prop_len);
    return l;
}

// A small object out of its received frames into a block of the store's own, with the header fields the
// store does not set itself. The received header keeps no descriptor and becomes an update's.
STOR_OBJDSC* copy_received(FILT_STATE* pfilt, STOR_OBJHDR* ph, ULONG len, const Layout& l) {
    STOR_MGT_STATE* m = pfilt->pstormgt;
    PROT_RCVMSG* msg = PROT_HDR_TO_RCVMSG(&ph->part_hdr.repl_hdr.prot_hdr);
    STOR_OBJDSC* d = Stor_alloc_obj(m, ph->timeout, nullptr, l.body - ph->prop_len, ph->prop_len, l.index_len,
                                    &ph->key, l.kstr_len, 0);
    if (d == nullptr)
        return nullptr;
    SYS_ASSERT(d->phdr != nullptr);
    auto* nb = reinterpret_cast<UCHAR*>(d->phdr);
    ULONG nstart = Stor_hdr_len(d->phdr);
    Prot_copy_out_msg(msg, nb + nstart, STOR_HDR_LEN + l.index_len, l.body);
    if (l.kstr_len != 0) {
        SYS_ASSERT((d->phdr->obj_flags & STOR_OBJFLAGS_IL_KSTR) && d->phdr->il_kstr_len != 0);
        Prot_copy_out_msg(msg, nb + d->obj_len - l.kstr_len, len - l.kstr_len, l.kstr_len);
    }
    if (l.index_len != 0)
        Prot_copy_out_msg(msg, nb + STOR_HDR_LEN, STOR_HDR_LEN, STOR_INDEX_BLOCK_LEN);
    STOR_OBJHDR* nh = d->phdr;
    nh->part_hdr.value = ph->part_hdr.value;
    nh->req_param = ph->req_param;
    ph->pdsc = nullptr;
    ph->req_type = FILT_UPDATE_OBJ;
    return d;
}

// The descriptor of a received state object: the contiguous message's own buffer, its frames for a large
// body, else a copy (released by the caller once stored).
STOR_OBJDSC* build_received(FILT_STATE* pfilt, STOR_OBJHDR* ph, ULONG len, bool* pcopied) {
    STOR_MGT_STATE* m = pfilt->pstormgt;
    Layout l = layout_of(ph, len);
    PROT_MSGHDR* pm = &ph->part_hdr.repl_hdr.prot_hdr;
    STOR_OBJDSC* d;
    *pcopied = false;
    if (pm->flags & PROT_MSG_IS_CONTIG) {
        d = Stor_alloc_obj_from_buf(m, ph->timeout, ph, len, ph->prop_len, l.index_len, &ph->key, l.kstr_len,
                                    1);
        if (d == nullptr)
            return nullptr;
        SYS_ASSERT(d->phdr == ph && ph->pdsc == d);
    } else if (l.body >= kBodyByRef && l.index_len != 0 && l.kstr_len == 0) {
        d = Stor_alloc_objref(m, ph->timeout, ph, len - ph->prop_len, ph->prop_len, &ph->key);
        if (d == nullptr)
            return nullptr;
        SYS_ASSERT(d->phdr == ph && ph->pdsc == d);
    } else {
        d = copy_received(pfilt, ph, len, l);
        if (d == nullptr)
            return nullptr;
        *pcopied = true;
    }
    SYS_ASSERT(d->code == STOR_OBJDSC_CODE);
    {
        Sys_spin_guard g(&m->pslres[d->slri].slock);
        d->ref_count++;
    }
    d->phdr->req_type = FILT_UPDATE_OBJ;
    if (l.index_len == 0)
        Stor_set_metadata(m, d, nullptr);
    return d;
}

// The object's settings from the received header (saved before the descriptor was built over it): what the
// store does not set itself.
void take_settings(FILT_STATE* pfilt, STOR_OBJDSC* d, const STOR_OBJHDR& sh) {
    STOR_OBJHDR* nh = d->phdr;
    Stor_set_obj_params(d, sh.absolute_tout, sh.allow_lru, sh.allow_upd, sh.allow_repl, &sh.parent[0],
                        &sh.parent[1]);
    Stor_set_obj_rem_params(pfilt->pstormgt, d, sh.coh_policy, sh.coh_timeout, 0, 0, sh.is_proxy,
                            sh.mst_name);
    const ULONG own = STOR_OBJFLAGS_NO_INDEX | STOR_OBJFLAGS_IL_KSTR;
    nh->poll_value = sh.poll_value;
    nh->mst_ver_valid = sh.mst_ver_valid;
    nh->rem_sync_pend = sh.rem_sync_pend;
    nh->rem_notify_index = sh.rem_notify_index;
    nh->obj_flags = (sh.obj_flags & ~own) | (nh->obj_flags & own);
    nh->bs_timeout = sh.bs_timeout;
}

struct Received {
    bool is_last, is_tpool, streamed_last;
    bool done;
};

// The copy this host receives lost an object: the transfer fails at its end instead of reporting a whole
// store, and the sender makes it again.
void mark_recv_failed(FILT_STATE* pfilt, ULONG partno) {
    if (partno >= MGTI_MAX_NPART)
        return;
    Sys_spin_guard g(&pfilt->slock);
    pfilt->xfer[partno].recv_failed = 1;
}

// Types 6 and 7: the object into the store (stream) or the store's receive table (whole-store loop).
void object_received(FILT_STATE* pfilt, STOR_STATE* pstor, REPL_UID value, STOR_OBJHDR* ph, ULONG len,
                     Received* r) {
    ULONG flags = ph->obj_flags;
    if (flags & STOR_OBJFLAGS_RA_SUPPORT) {
        Sys_trace(6, "Received an RA support object for partno %d\n", (int)pstor->store_id);
        if (!__atomic_exchange_n(&pfilt->ra_in_use, 1, __ATOMIC_ACQ_REL))
            RaInit();
    }
    if (flags & STOR_OBJFLAGS_RA_CHUNK) {
        // Keys of the partition's Redis-protocol data: a chunk the store refuses is traced and the transfer
        // goes on.
        Sys_trace(6, "******** Received an RA chunk for partno %d; objlen = %d\n", (int)pstor->store_id,
                  (int)len);
        PROT_MSGHDR* pm = &ph->part_hdr.repl_hdr.prot_hdr;
        std::vector<UCHAR> tmp;
        const void* bytes = ph;
        if (!(pm->flags & PROT_MSG_IS_CONTIG)) {
            tmp.resize(len);
            Prot_copy_out_msg(PROT_HDR_TO_RCVMSG(pm), tmp.data(), 0, len);
            bytes = tmp.data();
        }
        int rc = Stor_RA_receive_chunk(pstor, bytes, len, 1);
        if (rc != 1)
            Sys_trace(0, "Tr [fil-pcb-rs] %d\n", rc);
        ph->pdsc = nullptr;
        r->done = r->is_last;
        return;
    }
    ULONGLONG timer = 0;
    SYS_ASSERT(Filt_convert_timer_state(ph->part_hdr.req_ref, ph->timeout, &timer));
    ULONG tkt = ph->part_hdr.rpepoch;
    SYS_ASSERT(PART_TKT_IS_VALID(tkt) && (tkt == 0 || !PART_TKT_IS_BLANK_LOCK_REQ(tkt)));
    ULONG count = ph->part_hdr.lock_tkt.ulong_val;
    ULONG index = ULONG(ph->part_hdr.cookie);
    ULONG owner = ph->part_hdr.reserved;
    bool copied = false;
    const STOR_OBJHDR saved = *ph;
    const ULONG partno = pstor->store_id;
    if (count != kNoCount && partno < MGTI_MAX_NPART) {
        // The first object of a transfer: whatever an earlier one lost is no concern of this one.
        Sys_spin_guard g(&pfilt->slock);
        pfilt->xfer[partno].recv_failed = 0;
    }
    STOR_OBJDSC* d = build_received(pfilt, ph, len, &copied);
    if (d == nullptr) {
        // No memory for the object: the copy this host receives is incomplete, and the transfer fails at
        // its end instead of reporting a whole store. The message goes back with its frames.
        Sys_trace(0, "Tr [fil-pcb-rs 3] %d %d\n", (int)partno, (int)len);
        mark_recv_failed(pfilt, partno);
        ph->pdsc = nullptr;
        r->done = r->is_last || (count != kNoCount && r->is_tpool && index + 1 >= count);
        return;
    }
    d->access_id = saved.part_hdr.access_id;
    d->md_value[0] = pfilt->cre_time_support ? saved.part_hdr.repl_hdr.qid1 : 0;
    d->md_value[1] = pfilt->cre_time_support ? saved.part_hdr.req_id : 0;
    if (count == kNoCount) {
        SYS_ASSERT(!r->is_tpool);
        r->done = false;
    } else {
        SYS_ASSERT(r->is_tpool || index == count);
        if (!r->is_tpool && pstor->nstor_objs != 0)
            Stor_state_recv_cleanup(pstor, 0); // a streamed transfer started again
        r->done = Stor_state_recv_setup(pstor, d, index, count, r->is_tpool) != 0;
        if (!r->done && r->streamed_last) {
            r->done = true;
            Sys_trace(0, "Tr [fil-pcb-rs 0] %d %d %d\n", (int)value, (int)index, (int)count);
        }
        if (r->done && r->is_tpool) {
            Sys_trace(6, "Recv ALL state for p %d nobjs %d uid %d uindex %d aindex %d\n",
                      (int)pstor->store_id, (int)count, (int)value, (int)index,
                      (int)saved.part_hdr.access_id);
            if (!r->is_last)
                Sys_trace(0, "Tr [fil-pcb-rs 1] %d %d\n", (int)value, (int)count);
        }
    }
    take_settings(pfilt, d, saved);
    d->lock_owner = owner;
    if (r->is_tpool) {
        // Recorded in the store's receive table until the transfer completes.
        d->update_id = value;
        d->epoch = LONGLONG(timer);
        d->lock_tkt = tkt;
    } else {
        ULONG lru_no = d->access_id;
        d->access_id = STOR_NULL_ACCESS_ID;
        ULONG ticks = d->phdr->req_param;
        d->phdr->req_param = 0;
        int rc = Stor_update_obj(pstor, value, 1, d, tkt, STOR_UPD_MODE_STATE, nullptr);
        if (rc >= 1) {
            if (Stor_timer_state_valid(timer))
                Stor_apply_state_timer(pstor, d, timer, ticks);
            Stor_state_recv_note_lru(pstor, d, lru_no);
        } else {
            // Not stored. The descriptor keeps only the reference taken above, which goes with the message
            // (or below, for a copy): released here as well, it would free the message the transfer still
            // holds. Without memory for it (a lock's block), this copy lacks an object the master has, as
            // when the object itself could not be had: the transfer must not end as a whole store.
            Sys_trace(0, "Tr [fil-pcb-rs 2] %d %d\n", (int)value, rc);
            if (rc == STOR_ERR_LOW_MEM)
                mark_recv_failed(pfilt, partno);
        }
    }
    if (copied)
        Stor_release_obj(pfilt->pstormgt, d);
}

// Whether the transfer received here lost an object; the mark is taken away.
bool take_recv_failed(FILT_STATE* pfilt, STOR_STATE* pstor) {
    const ULONG partno = pstor->store_id;
    if (partno >= MGTI_MAX_NPART)
        return false;
    Sys_spin_guard g(&pfilt->slock);
    const bool failed = pfilt->xfer[partno].recv_failed != 0;
    pfilt->xfer[partno].recv_failed = 0;
    return failed;
}

// The end of a transfer received here: the store's update id and the report to the sender, or, when an
// object could not be kept, the failure (the objects that did arrive stay until the next transfer).
int end_of_transfer(FILT_STATE* pfilt, PART_PDESCR* ppd, STOR_STATE* pstor, REPL_UID value,
                    ULONG sender_count) {
    PART_STATE* ppart = Filt_part_state(pfilt);
    if (take_recv_failed(pfilt, pstor)) {
        Sys_trace(0, "Tr [fil-pcb-rs 4] %d %d\n", (int)pstor->store_id, (int)value);
        return Part_notify_state_failed(ppart, ppd);
    }
    // Holding more objects than the sender, this copy still has some the sender removed while it lagged: it
    // is not in step, and the sender makes it again from the whole store.
    const ULONG held = store_count(pstor);
    if (sender_count != kNoCount && held > sender_count) {
        Sys_trace(0, "Tr [fil-pcb-rs 5] %d %d %d %d\n", (int)pstor->store_id, (int)value, (int)held,
                  (int)sender_count);
        return Part_notify_state_failed(ppart, ppd, true);
    }
    Stor_set_update_id(pstor, value);
    return Part_notify_state_received(ppart, ppd, value);
}

// The sender's object count at the end of a streamed transfer (kNoCount when it sent none: a transfer that
// told the count with its first object, or a sender that does not tell it).
ULONG sender_count(const STOR_OBJHDR* ph) {
    if (ph->part_hdr.lock_tkt.ulong_val != kNoCount)
        return kNoCount;
    return ULONG(ph->part_hdr.cookie);
}

int state_received(FILT_STATE* pfilt, PART_PDESCR* ppd, STOR_STATE* pstor, REPL_UID value,
                   PART_USER_HDR* phdr, ULONG len) {
    SYS_ASSERT(pstor != nullptr && pstor->code == STOR_STATE_CODE);
    SYS_ASSERT(phdr != nullptr);
    STOR_OBJHDR* ph = obj_hdr(phdr);
    Received r{};
    r.is_last = ph->req_type == FILT_LAST_OBJ;
    r.is_tpool = (phdr->repl_hdr.prot_hdr.flags & PROT_MSG_TPOOL_FLAG) != 0;
    r.streamed_last = r.is_last && !r.is_tpool;
    if (ph->req_type == FILT_STATE_TERM) {
        if (!r.is_tpool) {
            Stor_state_recv_lru_order(pstor);
            Stor_state_recv_cleanup(pstor, 0);
        } else {
            Sys_trace(6, "Received TERM for %d\n", (int)pstor->store_id);
        }
        return end_of_transfer(pfilt, ppd, pstor, value, sender_count(ph));
    }
    if (ph->req_type != FILT_STATE_OBJ && !r.is_last)
        return 0;
    const ULONG sent = sender_count(ph);
    object_received(pfilt, pstor, value, ph, len, &r);
    if (r.streamed_last) {
        Stor_state_recv_lru_order(pstor);
        Stor_state_recv_cleanup(pstor, 0);
        return end_of_transfer(pfilt, ppd, pstor, value, sent);
    }
    if (r.done && r.is_tpool) {
        REPL_UID u = Stor_state_recv_cleanup(pstor, 1);
        Sys_trace(6, "Notify received for p %d uid %d\n", (int)pstor->store_id, (int)u);
        if (take_recv_failed(pfilt, pstor))
            return Part_notify_state_failed(Filt_part_state(pfilt), ppd);
        return Part_notify_state_received(Filt_part_state(pfilt), ppd, u);
    }
    return 0;
}

int supply_evt(FILT_STATE* pfilt, STOR_STATE* pstor, int code, ULONG partno, REPL_UID value, ULONG stream) {
    SYS_ASSERT(pstor != nullptr && pstor->code == STOR_STATE_CODE);
    SYS_ASSERT(stream < STOR_DEF_NSTREAM);
    switch (code) {
    case PART_EVT_SUPPLY_FULL:
        if (stream_supplying(pstor, stream)) {
            // The replication layer starts the stream's transfer afresh: the walk begins again.
            Sys_trace(0, "Tr [fil-fss 2] %d %d\n", (int)partno, (int)stream);
            stream_stop(pstor, stream);
        }
        stats_start(pfilt, partno);
        Filt_supply_state(pfilt, pstor, stream, partno, 1, kNoUid);
        return 0;
    case PART_EVT_SUPPLY_STATE:
        if (stream_supplying(pstor, stream)) {
            // The running supply goes on at the done event of its last copied object.
            Sys_trace(0, "Tr [fil-fss 3] %d %d %d\n", (int)partno, (int)stream, (int)value);
            return 0;
        }
        Filt_supply_state(pfilt, pstor, stream, partno, 0, value);
        return 0;
    default: // PART_EVT_STREAM_END
        stream_stop(pstor, stream);
        return 0;
    }
}

} // namespace

bool Filt_convert_timer_state(ULONGLONG state, ULONG hdr_timeout, ULONGLONG* pout) {
    if (ULONG(state >> 32) != kOldTimerTag) {
        *pout = state;
        return true;
    }
    ULONGLONG secs = STOR_TOUT_PARM_TO_SECS(hdr_timeout);
    ULONG words[2];
    for (ULONG h = 0; h < 2; ++h) {
        ULONG half = ULONG(state >> (16 * h)) & 0xFFFFu;
        ULONG q = half & 0xFF, n = half >> 8;
        if (q > STOR_DEF_NTIMERQ - 1) {
            words[h] = half;
            continue;
        }
        ULONGLONG residual = ((ULONGLONG(n) << q) / 10) + (secs & (0xFFFFFFFFull << (q + 1)));
        if (residual > STOR_DEF_MAX_TIMEOUT)
            return false;
        words[h] = q + ULONG(residual << 8);
    }
    *pout = ULONGLONG(words[0]) | (ULONGLONG(words[1]) << 32);
    return true;
}

void Filt_supply_state(FILT_STATE* pfilt, STOR_STATE* pstor, ULONG stream, ULONG partno, UCHAR start,
                       REPL_UID update_id) {
    SYS_ASSERT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE);
    SYS_ASSERT(pstor != nullptr && pstor->code == STOR_STATE_CODE);
    SYS_ASSERT(partno < MGTI_MAX_NPART && stream < STOR_DEF_NSTREAM);
    supply_streamed(pfilt, pstor, stream, partno, start, update_id);
}

int Filt_state_xfer_evt(FILT_STATE* pfilt, PART_PDESCR* ppd, STOR_STATE* pstor, int code, ULONG partno,
                        REPL_UID value, PART_USER_HDR* phdr, ULONG len) {
    SYS_ASSERT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE);
    switch (code) {
    case PART_EVT_SUPPLY_STATE:
    case PART_EVT_SUPPLY_FULL:
    case PART_EVT_STREAM_END:
        return supply_evt(pfilt, pstor, code, partno, value, len);
    case PART_EVT_STATE_OBJ:
        return state_received(pfilt, ppd, pstor, value, phdr, len);
    default:
        SYS_ASSERT(FALSE);
        return 0;
    }
}

void Filt_state_xfer_done(FILT_STATE* pfilt, STOR_STATE* pstor, ULONG partno, PART_USER_HDR* phdr) {
    SYS_ASSERT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE && phdr != nullptr);
    STOR_OBJHDR* ph = obj_hdr(phdr);
    if (ph->req_type == FILT_LAST_OBJ || ph->req_type == FILT_STATE_TERM) {
        if (partno < MGTI_MAX_NPART)
            stats_completed(pfilt, partno);
        return;
    }
    SYS_ASSERT(ph->req_type == FILT_STATE_OBJ);
    ULONG stream = ULONG(phdr->result);
    SYS_ASSERT(stream < STOR_DEF_NSTREAM);
    if (pstor == nullptr)
        return;
    STOR_OBJDSC* d = ph->pdsc;
    SYS_ASSERT(d != nullptr || (ph->obj_flags & STOR_OBJFLAGS_RA_CHUNK));
    if (d == nullptr || !stream_supplying(pstor, stream) || Stor_get_last_copied_obj(pstor, stream) != d)
        return;
    Stor_set_last_copied_obj(pstor, nullptr, stream);
    Filt_supply_state(pfilt, pstor, stream, partno, 0, kNoUid);
}

// part_int: what the files of the partition layer share: traces, the lock helpers that keep events out of
// locked sections, the tagged entries of the master map, reference counts of request headers, the pools, and
// the steps of routing that several files run.
#pragma once

#include "partition/part.h"
#include "peer/mtree.h"

#include <vector>

#define PART_TRACE(level, ...)                                                                               \
    do {                                                                                                     \
        if (sys_trace_level >= (level))                                                                      \
            Sys_trace_int(__VA_ARGS__);                                                                      \
    } while (0)
#define PART_DTRACE(...) PART_TRACE(6, __VA_ARGS__)

#define PART_CHECK_STATE(p) SYS_ASSERT((p) != NULL && (p)->code == PART_STATE_CODE)
#define PART_CHECK_PD(p) SYS_ASSERT((p) != NULL && (p)->code == PART_PDESCR_CODE)
#define PART_CHECK_RD(p) SYS_ASSERT((p) != NULL && (p)->code == PART_RDESCR_CODE)
#define PART_CHECK_HD(p) SYS_ASSERT((p) != NULL && (p)->code == PART_HDESCR_CODE)

#define PART_ORIGIN_RDESCR 97
#define PART_ORIGIN_PDESCR 98
#define PART_ORIGIN_HDESCR 99
#define PART_ORIGIN_MSGBUF 96
#define PART_ORIGIN_SLRES 100
#define PART_ROLE_TIMER 8
#define PART_ROLE_WORKER 9
#define PART_LOOP_MAX 249999999u

// Last actions of a request descriptor.
enum { PART_ACT_NUL = 0, PART_ACT_LOCAL = 1, PART_ACT_PEND = 2, PART_ACT_SEND = 3, PART_ACT_WAIT = 4 };
extern const char* const part_act_str[5];

// ---- locks --------------------------------------------------------------------------------------------
// Every partition-layer lock is taken through these; an event raised while the thread holds one is a
// consistency failure (the request service would run under our locks).
void Part_lock(THREADSPINL* l);
void Part_unlock(THREADSPINL* l);
int Part_lock_depth();

class Part_guard {
public:
    explicit Part_guard(THREADSPINL* l) : l_(l) { Part_lock(l_); }
    ~Part_guard() {
        if (held_)
            Part_unlock(l_);
    }
    void unlock() {
        Part_unlock(l_);
        held_ = false;
    }
    void lock() {
        Part_lock(l_);
        held_ = true;
    }
    bool held() const { return held_; }
    Part_guard(const Part_guard&) = delete;
    Part_guard& operator=(const Part_guard&) = delete;

private:
    THREADSPINL* l_;
    bool held_ = true;
};

int Part_raise(PART_STATE* ppart, PART_PDESCR* ppd, int code, ULONG partno, REPL_UID value,
               PART_USER_HDR* phdr, ULONG len, uintptr_t extra = 0);
void Part_mgt_notify(PART_STATE* ppart, int code);

// ---- master map ---------------------------------------------------------------------------------------
// An entry is a local partition descriptor (tag 1) or a remote host descriptor (tag 2), or 0.
inline ULONGLONG Part_mm_of_local(PART_PDESCR* ppd) {
    return reinterpret_cast<ULONGLONG>(ppd) | 1u;
}
inline ULONGLONG Part_mm_of_remote(PART_HDESCR* phd) {
    return reinterpret_cast<ULONGLONG>(phd) | 2u;
}
inline PART_PDESCR* Part_mm_local(ULONGLONG e) {
    return (e & 3u) == 1u ? reinterpret_cast<PART_PDESCR*>(e & ~3ull) : nullptr;
}
inline PART_HDESCR* Part_mm_remote(ULONGLONG e) {
    return (e & 3u) == 2u ? reinterpret_cast<PART_HDESCR*>(e & ~3ull) : nullptr;
}
inline ULONGLONG Part_mm_get(PART_STATE* ppart, ULONG p) {
    return Sys_atomic_load_ulonglong(&ppart->mastmap[p]);
}
inline void Part_mm_set(PART_STATE* ppart, ULONG p, ULONGLONG e) {
    Sys_atomic_store_ulonglong(&ppart->mastmap[p], e);
}

// ---- header references --------------------------------------------------------------------------------
inline LONG Part_ref_inc(PART_USER_HDR* h) {
    return __atomic_add_fetch(&h->ref_count, 1, __ATOMIC_ACQ_REL);
}
inline LONG Part_ref_dec(PART_USER_HDR* h) {
    LONG n = __atomic_sub_fetch(&h->ref_count, 1, __ATOMIC_ACQ_REL);
    SYS_ASSERT(n >= 0);
    return n;
}

// ---- pools (part_state.cpp) ---------------------------------------------------------------------------
PART_PDESCR* Part_pdescr_get(PART_STATE* ppart, ULONG partno);
void Part_pdescr_release(PART_STATE* ppart, PART_PDESCR* ppd);
PART_RDESCR* Part_rdescr_get(PART_STATE* ppart, ULONG partno, PART_USER_HDR* preq);
void Part_rdescr_free(PART_STATE* ppart, PART_RDESCR* prd);
ULONGLONG Part_rdescr_ref(const PART_RDESCR* prd);
PART_RDESCR* Part_rdescr_from_ref(PART_STATE* ppart, ULONGLONG ref);
PART_MSGBUF* Part_msgbuf_get(PART_STATE* ppart);
void Part_msgbuf_free(PART_STATE* ppart, PART_MSGBUF* pmb);
PART_MSGBUF* Part_msgbuf_of(PART_USER_HDR* phdr);
// Marks a partition held (ppd) or not held (null); state lock held.
void Part_mark_held(PART_STATE* ppart, ULONG partno, PART_PDESCR* ppd);
// Counts a local master in (+1) or out (-1); state lock held.
void Part_count_master(PART_STATE* ppart, int delta);
// Forgets a partition's move; state lock held.
void Part_clear_move(PART_STATE* ppart, ULONG partno);

// ---- hosts (part_host.cpp) ----------------------------------------------------------------------------
void Part_hdescr_init(PART_STATE* ppart, PART_HDESCR* phd);
void Part_hash_enter(PART_STATE* ppart, PART_HDESCR* phd);
void Part_hash_remove(PART_STATE* ppart, PART_HDESCR* phd);
// This host becomes master of the descriptor's partition (descriptor lock held; released around event 20).
void Part_become_master(PART_STATE* ppart, PART_PDESCR* ppd);
// Local master-map changes: add (this host masters ppd's partition) or remove (its move to host h starts).
// A move names its target's descriptor (to_hd), which takes the master-map entry at once.
void Part_update_mastmap(PART_STATE* ppart, PART_PDESCR* ppd, bool add, ULONG move_to,
                         PART_HDESCR* to_hd = nullptr);
// The connection of a partition's slot to a host (host descriptor's lock taken here); null for none.
PROT_CONN* Part_host_conn(PART_STATE* ppart, PART_HDESCR* phd, ULONG partno);

// ---- routing (part_route.cpp) -------------------------------------------------------------------------
// A request at a local master: 1 queued (and run when the partition is idle), -1 not master here.
int Part_local_access(PART_STATE* ppart, PART_PDESCR* ppd, PART_USER_HDR* preq, UCHAR received,
                      UCHAR lcl_only);
// Runs a partition's queue (at most one thread at a time).
void Part_run_queue(PART_STATE* ppart, PART_PDESCR* ppd);
// Takes the queued requests of a partition that stops being master here back to routing (descriptor lock
// held).
void Part_reroute(PART_STATE* ppart, PART_PDESCR* ppd, bool local_stay);
// A request that reached this host as its partition's master before the partition became master here (a
// move's target whose move request is still on its way): kept by the partition's descriptor (true), or run at
// once when it is master by now. False: not kept (no descriptor, full), the caller drops it.
bool Part_keep_early(PART_STATE* ppart, PART_USER_HDR* h);
// Takes the kept requests out of the descriptor (its lock held); their number (at most PART_MAX_EARLY).
ULONG Part_take_early(PART_STATE* ppart, PART_PDESCR* ppd, PART_USER_HDR** out);
// Runs taken requests now that the partition is master here (no lock held).
void Part_run_early(PART_STATE* ppart, PART_PDESCR* ppd, PART_USER_HDR** msgs, ULONG n);
// The master of a partition became known or changed: requests of it waiting on the timer queue are retried
// at the timer's next wake-up, which Part_wake_timer brings forward (any lock or none held).
void Part_master_noted(PART_STATE* ppart, ULONG partno);
// Wakes the timer when a master was noted (no partition-layer lock held).
void Part_wake_timer(PART_STATE* ppart);
// Drops kept requests older than PART_EARLY_TICKS (timer).
void Part_expire_early(PART_STATE* ppart, ULONG tick);
// A local request waits on the timer queue for a master (status 4, deadline tick + 2).
void Part_make_pending(PART_STATE* ppart, PART_RDESCR* prd);
// Appends a descriptor to the timer queue with the deadline current tick + 2 (under the state lock).
void Part_timerq_add(PART_STATE* ppart, PART_RDESCR* prd);
// Sends a request to its remote master (descriptor locked by the caller); false without a connection.
bool Part_send_req(PART_STATE* ppart, PART_RDESCR* prd, PART_HDESCR* phd, ULONG partno);
// A header's request descriptor drops its reference; event 12 when it was the last. No lock held.
void Part_drop_ref(PART_STATE* ppart, PART_PDESCR* ppd, PART_USER_HDR* phdr, ULONG len);
// Frees the peer message that carries a received header.
void Part_free_rcvd(PART_STATE* ppart, PART_USER_HDR* phdr);
// Ends a request of this host's whose result is set in its header: its requester is woken (event 15 for an
// update, 19 for a read), then the caller's reference goes (event 12 at the last). No lock held.
void Part_end_local_req(PART_STATE* ppart, PART_PDESCR* ppd, PART_USER_HDR* phdr);
// Answers the requester of a received update (update reply on module 4) unless its connection is gone.
// The reply carries the update id the request was applied under.
void Part_send_upd_reply(PART_STATE* ppart, PART_PDESCR* ppd, PROT_CONN* c, ULONG rq_src_host,
                         ULONG rq_rpepoch, ULONG rq_req_id, ULONGLONG rq_ref, LONG result,
                         REPL_UID update_id);
// Records a received update this master completed (descriptor locked), so that a copy of it is answered.
void Part_record_done(PART_PDESCR* ppd, ULONG src_host, ULONG rpepoch, ULONG req_id, ULONGLONG req_ref,
                      LONG result, REPL_UID update_id);

// An update request that leaves its partition's queue answered: what its requester must be told.
struct Part_done {
    PART_RDESCR* prd = nullptr;
    ULONG req_id = 0, rpepoch = 0, src = 0;
    ULONGLONG ref = 0;
    LONG result = 0;
    bool received = false;
    uintptr_t extra = 0;
};
// The front update request h of a master's queue leaves it with its result (descriptor locked); extra 0
// takes the one its apply gave.
Part_done Part_front_done(PART_STATE* ppart, PART_PDESCR* ppd, PART_USER_HDR* h, LONG result,
                          uintptr_t extra);
// Then, with no lock held: the descriptor is freed, the requester answered (event 15 here, else an update
// reply carrying reply_value), and only then the queue's reference to the header dropped (released at the
// last).
void Part_answer_done(PART_STATE* ppart, PART_PDESCR* ppd, PART_USER_HDR* h, const Part_done& f,
                      REPL_UID value, REPL_UID reply_value);

// Called by the partition timer, when set, between taking a retried request off its remote master and
// handing it to the local partition queue, with no lock held (tests hold the timer there).
extern void (*part_timer_local_hook)(PART_RDESCR* prd);

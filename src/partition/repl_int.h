// repl_int: what the files of the replication layer share: traces, the lock helpers that keep callbacks out
// of locked sections, descriptor and buffer pools, queue moves under the scan cursor, the sending helpers and
// the message builders used by more than one file.
#pragma once

#include "partition/repl.h"

#define REPL_TRACE(level, ...)                                                                               \
    do {                                                                                                     \
        if (sys_trace_level >= (level))                                                                      \
            Sys_trace_int(__VA_ARGS__);                                                                      \
    } while (0)
#define REPL_DTRACE(...) REPL_TRACE(6, __VA_ARGS__)

#define REPL_CHECK_STATE(p) SYS_ASSERT((p) != NULL && (p)->code == REPL_STATE_CODE)
#define REPL_CHECK_QD(q) SYS_ASSERT((q) != NULL && (q)->code == REPL_QDESCR_CODE)

// ---- locks and callbacks ------------------------------------------------------------------------------
// Every quorum lock and the state lock are taken through these, which count what the thread holds. The
// transport completes a cancelled or refused send on the caller's thread, so a send completion may run while
// the thread holds a quorum lock; a callback it raises then waits until the thread holds no replication lock.
void Repl_lock(THREADSPINL* l);
void Repl_unlock(THREADSPINL* l);
int Repl_lock_depth();

class Repl_guard {
public:
    explicit Repl_guard(THREADSPINL* l) : l_(l) { Repl_lock(l_); }
    ~Repl_guard() {
        if (held_)
            Repl_unlock(l_);
    }
    void unlock() {
        Repl_unlock(l_);
        held_ = false;
    }
    void lock() {
        Repl_lock(l_);
        held_ = true;
    }
    Repl_guard(const Repl_guard&) = delete;
    Repl_guard& operator=(const Repl_guard&) = delete;

private:
    THREADSPINL* l_;
    bool held_ = true;
};

// Raises a quorum callback; deferred to the end of the thread's locked section when one is open (never a
// kind whose result the caller needs).
int Repl_raise(REPL_STATE* prepl, REPL_QDESCR* pqd, int kind, REPL_UID value, void* phdr, ULONG len,
               void* pout);

// ---- pools and descriptors (repl_state.cpp) ------------------------------------------------------------
REPL_QDESCR* Repl_qdescr_alloc(REPL_STATE* prepl, ULONG qid0, ULONG qid1);
void Repl_qdescr_free(REPL_STATE* prepl, REPL_QDESCR* pqd);
// A worker lets go of a descriptor it held (its hold already dropped, quorum lock held): one released while
// it was held goes to the free list now that no worker holds it any more.
void Repl_qdescr_let_go(REPL_STATE* prepl, REPL_QDESCR* pqd);
void Repl_qdescr_init(REPL_STATE* prepl, REPL_QDESCR* pqd);
void Repl_replica_reset(REPL_STATE* prepl, REPL_RSTATE* prs);
// The updates a move's target sent before its move reply arrived, taken out of the quorum (lock held); their
// number. The caller frees them or hands them to Repl_early_drain.
ULONG Repl_early_take(REPL_QDESCR* pqd, PROT_RCVMSG** out);
// After the move reply: the kept updates are taken in now, in arrival order, when the move made this quorum
// the target's replica; dropped when it did not (no lock held).
void Repl_early_drain(REPL_STATE* prepl, REPL_QDESCR* pqd);
REPL_MSGBUF* Repl_msgbuf_get(REPL_STATE* prepl);
void Repl_msgbuf_free(REPL_STATE* prepl, REPL_MSGBUF* pmb);
REPL_MSGBUF* Repl_msgbuf_of(REPL_OBJ_HDR* phdr);
// Whether a header we sent lies in a message buffer: every buffer of the pool carries the buffer code in the
// header's unused word, and every other header this layer sends has it cleared before it goes out.
inline bool Repl_msgbuf_is(const REPL_OBJ_HDR* h) {
    return h->unused == REPL_MSGBUF_CODE;
}
REPL_MEMBREQ* Repl_membreq_get(REPL_STATE* prepl);
void Repl_membreq_free(REPL_STATE* prepl, REPL_MEMBREQ* preq);
void Repl_check_leave_done(REPL_STATE* prepl);

// Queue moves under repl_slock that keep a running scan's cursor right.
void Repl_q_append(REPL_STATE* prepl, QUEUE* q, REPL_QDESCR* pqd);
void Repl_q_unlink(REPL_STATE* prepl, REPL_QDESCR* pqd, QUEUE* from);
void Repl_q_move(REPL_STATE* prepl, REPL_QDESCR* pqd, QUEUE* from, QUEUE* to);
// Puts the quorum on the worker's queue unless it is there (quorum lock held or taken here).
void Repl_queue_work(REPL_STATE* prepl, REPL_QDESCR* pqd);

// ---- messages -----------------------------------------------------------------------------------------
// The header of a received message (inline, or behind the contiguous body).
REPL_OBJ_HDR* Repl_rcv_hdr(PROT_RCVMSG* pmsg);
// Bytes of a received message, header included.
ULONG Repl_rcv_len(PROT_RCVMSG* pmsg);
// The host at the other end of a connection, 0 for none.
ULONG Repl_conn_host(PROT_CONN* pconn);
// Hands a send message to the transport (or the scripted one); the result of the send.
int Repl_send(REPL_STATE* prepl, PROT_SNDMSG* psndmsg, int async, UCHAR force);
int Repl_cancel(REPL_STATE* prepl, PROT_SNDMSG* psndmsg);
// A send message for a buffer of this layer: module, acknowledgement, length, connection, cookie.
PROT_SNDMSG* Repl_sndmsg(REPL_STATE* prepl, void* buf, ULONG len, PROT_CONN* pconn, void* cookie,
                         UCHAR modno);
// Sends a control message from a message buffer (acknowledged); the send must succeed.
void Repl_send_ctl(REPL_STATE* prepl, REPL_MSGBUF* pmb, ULONG len, PROT_CONN* pconn, REPL_RSTATE* cookie);
// Reply-layout message of a quorum to one replica record: type, ids, echoes of the record, own coordinates.
REPL_MSGBUF* Repl_build_rpy(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG type, REPL_RSTATE* prs,
                            UCHAR master_req, UCHAR accepted, REPL_UID update_id);
// A replica's create reply to its master (the record it receives from), with the transfer's outcome
// (REPL_XFER_FAILED or 0), ready to send; quorum lock held.
PROT_SNDMSG* Repl_create_rpy_msg(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_RSTATE* prs, UCHAR accepted);
// A master's message of the short layout (activate, remove) to replica record prs, which holds it as its
// message in flight; ready to send; quorum lock held.
PROT_SNDMSG* Repl_short_msg(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_RSTATE* prs, ULONG type);
// Data-layout fields of the sender (type, ids, epochs, own coordinates).
void Repl_fill_data_src(REPL_STATE* prepl, REPL_QDESCR* pqd, REPL_OBJ_HDR* h, ULONG type, REPL_UID update_id);
// Slot j of a data-layout message filled from a replica record (its host, port, echoes).
void Repl_fill_data_slot(REPL_OBJ_HDR* h, ULONG j, REPL_RSTATE* prs);
// The replica record a received message names by connection, or null.
REPL_RSTATE* Repl_slot_of_conn(REPL_QDESCR* pqd, PROT_CONN* pconn, ULONG max_replicas);

// Handlers shared between files.
void Repl_quorum_clear_zomb_replica(REPL_STATE* prepl, REPL_QDESCR* pqd, ULONG index);
void Repl_make_ready_if_all(REPL_STATE* prepl, REPL_QDESCR* pqd, bool* kind7);
void Repl_handle_rcvr_msg(REPL_STATE* prepl, PROT_RCVMSG* pmsg);
void Repl_worker_one(REPL_STATE* prepl, REPL_QDESCR* pqd);
void Repl_memb_one(REPL_STATE* prepl, REPL_MEMBREQ* preq);

// prot_int: what the files of the peer transport share among themselves and with their tests: the pool
// primitives behind frames and send descriptors, the connection-id table, the clock the pools use, and the
// process-wide statistics counters.
#pragma once

#include "peer/prot.h"

// Seconds clock of the pools (replaceable so that tests can move time).
extern ULONG (*prot_clock_fn)();
// Whether frames given back to the pool are filled with a pattern (every build but Release).
extern const bool prot_fills_given_back;

// Pools: slot arrays, one memory block of frames, send and overlapped descriptors per slot.
void Prot_init_pools(PROT_STATE* pprot, ULONG nslr);
// One frame from the pool of a random slot, or null when a memory block cannot be allocated.
PROT_RCVMSG* Prot_get_rcvmsg(PROT_STATE* pprot);
// One frame back to its slot's pool (no chain walk, no counters of the caller).
void Prot_put_rcvmsg(PROT_STATE* pprot, PROT_RCVMSG* prcvmsg);
void Prot_init_rcvmsg(PROT_RCVMSG* prcvmsg);
ULONG Prot_random_slot(PROT_STATE* pprot);

// Trace helper: written when the process's trace level reaches level.
#define PROT_TRACE(level, ...)                                                                               \
    do {                                                                                                     \
        if (sys_trace_level >= (level))                                                                      \
            Sys_trace_int(__VA_ARGS__);                                                                      \
    } while (0)

#define PROT_CHECK_STATE(pprot) SYS_ASSERT(pprot != NULL && pprot->code == PROT_STATE_CODE)

// Flags that threads under different locks share: a connection's `connected` is set by the writer under the
// write lock and cleared by clean-ups and cancellations under the connection lock; its `timed_out` is set by
// the watchdog under its own lock and read by the writer; a descriptor's `sending` and `resending` are
// cleared by the writer without the connection lock and read under it. They are only ever read and written
// atomically.
inline UCHAR Prot_flag_get(const UCHAR* pflag) {
    return __atomic_load_n(pflag, __ATOMIC_ACQUIRE);
}
inline void Prot_flag_set(UCHAR* pflag, UCHAR value) {
    __atomic_store_n(pflag, value, __ATOMIC_RELEASE);
}

// ---- connections (prot_conn.cpp) --------------------------------------------------------------------------
#define PROT_MAX_CONNS 16384u // connection descriptors ever handed out (they are reused, never freed)
#define PROT_CLOSE_DELAY_MS 20000u
// Connection id carried in src_conn/dest_conn: generation in the high word, table index + 1 in the low word.
inline ULONGLONG Prot_conn_id(const PROT_CONN* pconn) {
    return (static_cast<ULONGLONG>(pconn->tbl_gen) << 32) | (pconn->tbl_index + 1);
}
// The connection a peer names by id, or null when the id names no live connection of this daemon.
PROT_CONN* Prot_conn_from_id(PROT_STATE* pprot, ULONGLONG id);
void Prot_init_conn_tables(PROT_STATE* pprot);
// Whether a connection may still be created for a peer's frame: the descriptor table keeps a reserve, so
// that nothing a peer sends can bring it to its limit (which is a consistency failure).
BOOLEAN Prot_conn_room(PROT_STATE* pprot);
void Prot_build_ackhdr(PROT_STATE* pprot, PROT_CONN* pconn, BOOLEAN addresses);
void Prot_wdog_arm(PROT_STATE* pprot, PROT_CONN* pconn, ULONGLONG len);
void Prot_wdog_disarm(PROT_STATE* pprot, PROT_CONN* pconn);
void* Prot_comm_tout(void* arg);
// Completes a descriptor that leaves a connection (acknowledged, failed or cancelled): restores the module's
// buffer of a multi-frame message, frees a transport frame buffer, and either hands it to the module's send
// callback (req_ack) or frees it. Called without the connection lock.
void Prot_complete_msg(PROT_STATE* pprot, PROT_SNDMSG* psndmsg, ULONG status);
// Acknowledged messages whose writer had not let go of them (PROT_MOD::done_msgs), conn lock held on entry
// and exit (released around each completion): completes them in order, up to the first whose writer still
// has it, or every one of them, waiting for its writer, with wait.
void Prot_complete_done(PROT_STATE* pprot, PROT_CONN* pconn, PROT_MOD* pm, bool wait);
void Prot_complete_all_done(PROT_STATE* pprot, PROT_CONN* pconn, bool wait);
bool Prot_done_pending(PROT_CONN* pconn); // conn lock held
// Returns a freed connection that the resend timer still held to the free queue (connection lock held).
void Prot_recycle_conn(PROT_STATE* pprot, PROT_CONN* pconn);
// Frees pconn when it is marked free_conn and nobody works on it; call with no lock held.
void Prot_free_conn_if_marked(PROT_STATE* pprot, PROT_CONN* pconn);
// The connection a caller may still use for a host: one being closed (its host failed or left) stays in its
// bucket until the watchdog frees it, failing every send and dropping every frame meanwhile, and its
// descriptor then goes to another peer. A host that comes back within that time (killed and restarted, then
// joined again) must not be handed that connection, neither to send nor to take in its frames: the closing
// one leaves the bucket here and the host gets a new one. Its free finds it outside the bucket and goes on
// as usual. Null when there is none. Slot lock held.
PROT_CONN* Prot_live_conn_lookup(PROT_STATE* pprot, ULONG rem_host, ULONG rem_svr_port, ULONG cslot);
// Prot_free_conn for a caller that held the pointer with no lock: frees pconn only while it is still the
// connection of generation gen (tbl_gen read under a lock), never one it was handed out to again meanwhile.
void Prot_free_conn_gen(PROT_STATE* pprot, PROT_CONN* pconn, ULONG gen);

// ---- sending (prot_send.cpp)
// -------------------------------------------------------------------------------
int Prot_send_dgram(PROT_STATE* pprot, PROT_CONN* pconn, PROT_MOD* pmod, PROT_SNDMSG* psndmsg,
                    PROT_MSGHDR* phdr, BOOLEAN first, BOOLEAN allow_ov, BOOLEAN do_send);
int Prot_complete_send(PROT_STATE* pprot, PROT_SNDMSG* psndmsg, BOOLEAN wait);
// Sends frames waiting for window while it is open (deferred sends); conn lock held on entry and exit.
void Prot_send_deferred(PROT_STATE* pprot, PROT_CONN* pconn, ULONG modno);

// ---- threads
// -----------------------------------------------------------------------------------------------
void* Conn_handler(void* arg);
// Hands frames of one connection (in its order) to their slot. With may_run, the caller handles them
// itself when the slot is idle and nothing of it waits (then also up to a few frames that other readers
// queued meanwhile) and returns once the slot is left to the next; otherwise they are queued for whoever
// holds the slot, or for the slot's handler thread.
void Prot_slot_deliver(PROT_STATE* pprot, ULONG slot, PROT_RCVMSG* const* frames, ULONG n, bool may_run);
// Frames that wait for the connection's current TCP connection to end (all of them when rdr is null, else
// those read by rdr of that generation) are dropped and counted; conn lock held.
void Prot_drop_next_frames(PROT_STATE* pprot, PROT_CONN* pconn, const PROT_CDESCR* rdr, USHORT gen);
// Frames a slot holder sends while it handles a run of frames wait in their connection's cork and leave in
// one write per connection when the run ends (Prot_cork_flush), or earlier: with any other write on the
// connection, when the holder is about to block (Prot_cork_before_block, which the runtime calls before
// the thread sleeps in one of its waits), when the cork is full, and at the resend timer's next tick
// (Prot_cork_drain, for frames held since before the previous tick). Prot_cork_begin/end bracket a delivery
// whose frames may wait so; Prot_cork_held tells whether this thread has frames waiting; Prot_uncork takes a
// frame out of the cork (conn lock held), Prot_uncork_all empties it (the frames stay in their window).
void Prot_cork_begin();
void Prot_cork_end();
void Prot_cork_flush(PROT_STATE* pprot);
bool Prot_cork_held();
void Prot_cork_before_block();
// Writes what waits in c's cork since before the tick preceding tick; conn lock held on entry and on return
// (released meanwhile when it writes).
void Prot_cork_drain(PROT_STATE* pprot, PROT_CONN* c, ULONG tick);
void Prot_uncork(PROT_CONN* c, PROT_SNDMSG* m);
void Prot_uncork_all(PROT_CONN* c);
// The resend timer's turn at the acknowledgements that waited a tick for a frame going the other way.
void Prot_late_acks_tick(PROT_STATE* pprot);
// A frame going out on c carries all eight acknowledgements of the connection: none is owed any more. Conn
// lock held.
inline void Prot_acks_carried(PROT_CONN* c) {
    for (PROT_MOD& m : c->mods) {
        m.need_ack = 0;
        m.acks_owed = 0;
    }
}
void* Prot_connrcvr(void* arg);
void* Prot_timeout(void* arg);
void* Prot_sender(void* arg);
// Reads a state-transfer connection until it ends; the caller releases hdl afterwards.
void Prot_tport_rcvr(PROT_STATE* pprot, COMM_HOST_ID src_host, COMM_HDL hdl);
// Hands a descriptor marked for a state-transfer channel (channel number in status) to that channel.
int Prot_tport_queue(PROT_STATE* pprot, PROT_CONN* pconn, PROT_SNDMSG* psndmsg);

// ---- statistics (prot_stats.cpp)
// ---------------------------------------------------------------------------
extern volatile ULONG prot_nsent, prot_nsent_ov, prot_nrcvd, prot_nrecv_ov, prot_nsent_immed,
    prot_nsent_defer, prot_nresent, prot_ndiscarded;
extern volatile ULONG prot_last_nsent, prot_last_nsent_ov, prot_last_nrcvd, prot_last_nrecv_ov,
    prot_last_nsent_immed, prot_last_nsent_defer, prot_last_nresent, prot_last_ndiscarded;
extern volatile ULONG prot_tresent, prot_tdiscarded, prot_npended, prot_nalloc, prot_ndeliver,
    prot_nsend_start, prot_nsent_err, prot_drop_stale, prot_drop_earlier, prot_drop_blocked,
    prot_drop_bad_ack_seqno, prot_nenqueued, prot_cur_enqueued, prot_nprev_hdld, prot_nrepeated, prot_nhigher,
    prot_nlower, prot_nacks_sent, prot_nacks_rcvd, prot_nacks_hdld, prot_hi_novsend, cb_modno;
extern volatile UCHAR rcv_cb;
extern volatile ULONG prot_stat_nstart_send, prot_stat_nsend_ov_done, prot_stat_nstart_send_err,
    prot_stat_nsend_ov_err, prot_stat_nsend_ov_abort, prot_stat_nsent, prot_stat_nsend_err, prot_stat_nresent,
    prot_stat_nstart_recv, prot_stat_nstart_recv_err, prot_stat_nhb, prot_stat_nrecv_ov_done,
    prot_stat_nrecv_ov_err, prot_stat_nrecv_ov_abort, prot_stat_nuser, prot_stat_nack, prot_tcp_conn_succ,
    prot_tcp_ce_err, prot_tcp_conn_err, prot_tcp_conn_tout, prot_tcp_send_tout, prot_tcp_wait_tout,
    prot_stat_send_last, prot_stat_list_last, prot_stat_nrecv_err;
extern volatile ULONGLONG prot_stat_nrecv_err_bytes;
extern volatile UCHAR prot_do_fstat;
// Frames refused before delivery by the peer checks of this daemon (not a member, address mismatch, bad
// length, bad slot): counted for the tests and the diagnostics.
extern volatile ULONG prot_drop_refused;
// Connections closed at accept because their address is neither a member nor a host this daemon joins
// through.
extern volatile ULONG prot_drop_accept;
// Frames dropped because they came over another TCP connection than the one that carries the peer's
// connection, or named another sender than that TCP connection always did.
extern volatile ULONG prot_drop_foreign;
// Writes of frames to the wire (one for each run of frames that leaves together).
extern volatile ULONG prot_nwrites;

// mtree_int: what the files of the membership tree share among themselves: traces, the multicast
// descriptor, the message handlers Mtree_receive dispatches to, the thread bodies Mtree_init starts, and the
// small helpers every flow uses to talk to a peer (a request on a connection of its own and its timed reply,
// a reply on the asking connection, exact body reads).
//
// Lock order: cb_lock, then state_lock, then send_lock. A flow that changes the membership holds cb_lock
// from its commit to the delivery of event 5, so that the user sees memberships in the order they were
// committed; no connect, read or write happens under state_lock.
#pragma once

#include "peer/mtree.h"

#include <cstdio>

#define MTREE_TRACE(level, ...)                                                                              \
    do {                                                                                                     \
        if (sys_trace_level >= (level))                                                                      \
            Sys_trace_int(__VA_ARGS__);                                                                      \
    } while (0)

#define MTREE_CHECK(ptree) SYS_ASSERT(ptree != NULL && ptree->code == MTREE_STATE_CODE)

// A host id in dotted form that lives until the end of the statement: traces that name two hosts cannot
// use Sys_ipstr twice (one buffer per thread).
struct Mtree_ip {
    char s[16];
    explicit Mtree_ip(ULONG addr) {
        snprintf(s, sizeof s, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF,
                 addr & 0xFF);
    }
};

// Timings of the flows.
#define MTREE_CHECKER_MS 3000u       // other-group probes and network advice
#define MTREE_JOIN_RETRY_MS 500u     // pause before every connect attempt but the first
#define MTREE_LOWEST_WAIT_MS 2000u   // pause before asking the lowest connecting host again
#define MTREE_OWN_ROOT_WAIT_MS 8000u // a group still lists this host's previous run as root
#define MTREE_AGMT_WAIT_MS 10000u    // wait for the agreement that admits a joiner
#define MTREE_INTERIM_WAIT_MS 3000u  // a restarted member is removed, then added again
#define MTREE_UMCAST_RETRY_MS 500u   // a user message that could not be sent goes again
#define MTREE_LEAVE_FLUSH_MS 5000u   // how long leaving waits for this host's queued user messages to go out
#define MTREE_DEPARTED_MS 15000u     // a leaver's own user messages are taken this long after it left
#define MTREE_AGMT_LAG_MS 100u       // the root waits for its latest agreement to go down ...
#define MTREE_AGMT_LAG_TRIES 10u     // ... at most this many times

// A message queued for the tree multicast: header and body copied (the body follows the descriptor).
typedef struct MTREE_MCAST_DESCR {
    LINK link;
    UCHAR from_tree; // came from the tree or from this root's decision: sent down only
    ULONGLONG id;    // membership the message belongs to (0 for a user message until stamped)
    MTREE_MSGHDR hdr;
} MTREE_MCAST_DESCR;
inline UCHAR* Mtree_mcast_body(MTREE_MCAST_DESCR* d) {
    return reinterpret_cast<UCHAR*>(d + 1);
}

// Threads started by Mtree_init.
void* Mtree_timeout(void* arg);
void* Mtree_checker(void* arg);
void* Mtree_mcast_sndr(void* arg);
void* Mtree_umcast_sndr(void* arg);

// Handlers of Mtree_receive, one per subtype; each returns what Mtree_receive returns.
int Mtree_rcv_agreement(MTREE_STATE* ptree, COMM_HDL hdl, const MTREE_MSGHDR* phdr);
int Mtree_rcv_user(MTREE_STATE* ptree, COMM_HDL hdl, const MTREE_MSGHDR* phdr);
// Tests only: called as a user message from peer is about to be read, before any check.
extern void (*mtree_rcv_user_hook)(MTREE_STATE* ptree, ULONG peer, const MTREE_MSGHDR* phdr);
// Tests only: called in Mtree_connect when no group was found, before this host creates one of its own.
extern void (*mtree_before_create_hook)(MTREE_STATE* ptree);
int Mtree_rcv_status(MTREE_STATE* ptree, COMM_HDL hdl, const MTREE_MSGHDR* phdr);
int Mtree_rcv_globstat(MTREE_STATE* ptree, COMM_HDL hdl, const MTREE_MSGHDR* phdr);
int Mtree_rcv_ping(MTREE_STATE* ptree, COMM_HDL hdl, const MTREE_MSGHDR* phdr);
int Mtree_rcv_root_req(MTREE_STATE* ptree, COMM_HDL hdl, const MTREE_MSGHDR* phdr);
int Mtree_rcv_conn_req(MTREE_STATE* ptree, COMM_HDL hdl, const MTREE_MSGHDR* phdr);
int Mtree_rcv_disconn_req(MTREE_STATE* ptree, COMM_HDL hdl, const MTREE_MSGHDR* phdr);
int Mtree_rcv_promote_req(MTREE_STATE* ptree, COMM_HDL hdl, const MTREE_MSGHDR* phdr);

// Closes a connection handle when there is one.
void Mtree_close(MTREE_STATE* ptree, COMM_HDL hdl);
// Reads exactly len body bytes; on failure closes the connection and returns -1.
int Mtree_read_body(MTREE_STATE* ptree, COMM_HDL hdl, void* buf, ULONG len);
// Writes a 48-byte reply (no body) on the asking connection under send_lock; 1, or -1 (connection closed).
int Mtree_write_reply(MTREE_STATE* ptree, COMM_HDL hdl, MTREE_MSGHDR* prpy);
// Sends a header-only request to host on a new connection (kept in *phdl) and reads the 48-byte reply with
// the connection timer: 1 a valid reply of subtype rpy_subtype in *prpy; 0 the read timed out; -1 the
// request could not be sent (*phdl 0); -2 the reply was invalid or the read failed. The caller closes *phdl.
int Mtree_ask(MTREE_STATE* ptree, ULONG host, MTREE_MSGHDR* preq, ULONG rpy_subtype, MTREE_MSGHDR* prpy,
              COMM_HDL* phdl);

// Seconds clock of the membership epochs.
ULONG Mtree_clock();
// Steady clock in ms.
ULONGLONG Mtree_steady_ms();
// Whether the heartbeat has gone without a tick for longer than M heartbeats, after which the hosts next to
// this one in the tree count it missing (state_lock held): this host's view of its group may be older than
// the group.
bool Mtree_heartbeat_stalled(const MTREE_STATE* ptree, ULONGLONG now_ms);
// Remembers the hosts of the current list that the new list nl (count hosts) no longer holds (state_lock
// held).
void Mtree_note_departed(MTREE_STATE* ptree, const MTREE_HOST_ENTRY* nl, ULONG count);
// Whether host left the list within the last MTREE_DEPARTED_MS (state_lock held).
bool Mtree_departed_lately(MTREE_STATE* ptree, ULONG host);
// The epoch of a membership this host forms now: the clock, or one past the current epoch when that is not
// below it (state_lock held).
ULONG Mtree_next_epoch(MTREE_STATE* ptree);
// The address of the peer of an accepted connection (0 when unknown).
ULONG Mtree_hdl_peer(MTREE_STATE* ptree, COMM_HDL hdl);
// After a commit at this host as root: queues the agreement of the current list for the tree multicast
// (when the group has two or more hosts) and delivers event 5. Called with cb_lock held and state_lock
// released; failtrace names the caller in the trace of a failed queuing.
void Mtree_announce(MTREE_STATE* ptree, const char* failtrace);
// Delivers event 5 with the current list and id (cb_lock held, state_lock released).
void Mtree_deliver_agreement(MTREE_STATE* ptree);
// Sends one queued message: to the root first when it originates at a member, then to every successor.
int Mtree_mcast_send_all(MTREE_STATE* ptree, MTREE_MCAST_DESCR* d);

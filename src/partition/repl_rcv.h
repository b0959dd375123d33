// repl_rcv: what a received replication message must satisfy before any handler reads it, and the handlers
// of the receive callback. A peer's message is outside input: the boundary check is a pure function of the
// bytes and the length (tested as a table and fuzzed); a message that fails it is dropped with a trace, never
// a consistency failure.
#pragma once

#include "partition/repl.h"

enum REPL_RCV_ACTION {
    REPL_RCV_DROP = 0, // malformed, unknown or out of place: drop and trace
    REPL_RCV_HERE = 1, // handled on the connection thread
    REPL_RCV_RCVR = 2, // handed to the receiver thread
};

// By type: long enough for its layout, a partition below 1024 (types 19 and 20: a connection slot below 4),
// carried by a connection (only state objects come through a state-transfer channel), a type that exists.
REPL_RCV_ACTION Repl_rcv_check(const REPL_OBJ_HDR* h, ULONG len, bool has_conn);

// The slot of a data-layout message that names this host: slot 0, else slot 1 when two replicas are kept.
bool Repl_rcv_own_slot(const REPL_OBJ_HDR* h, ULONG host_id, ULONG max_replicas, ULONG* pindex);

// The descriptor a message addresses: the partition's current descriptor when the reference names it.
REPL_QDESCR* Repl_rcv_target(REPL_STATE* prepl, ULONG qid0, ULONGLONG ref);

// Handlers of the receive callback; each owns the message.
void Repl_rcv_create_req(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h);
void Repl_rcv_update_req(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h);
void Repl_rcv_update_rpy(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h);
void Repl_rcv_remove_req(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h);
void Repl_rcv_activate(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h);
void Repl_rcv_move_rpy(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h);
void Repl_rcv_state_obj(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h);
void Repl_rcv_touch(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h);
void Repl_rcv_diag(REPL_STATE* prepl, PROT_RCVMSG* pmsg, REPL_OBJ_HDR* h);

// ---- the decision tables of the probe exchange --------------------------------------------------------
enum REPL_ORDER { REPL_ORD_BEHIND = 0, REPL_ORD_EQUAL = 1, REPL_ORD_AHEAD = 2 };
// Where a stands against b in serial order.
REPL_ORDER Repl_order(REPL_UID a, REPL_UID b);

struct REPL_PROBE_ROW {
    ULONG master_sync; // the sync status the replica gives its record of the prober
    UCHAR has_data;    // the replica holds what the prober lacks and will send it
    UCHAR valid;       // 0: a combination no exchange produces; the probe is dropped
};
// A replica answering a probe: its epoch E and update id U against the probe's e and u.
REPL_PROBE_ROW Repl_probe_answer(REPL_UID E, REPL_UID U, REPL_UID e, REPL_UID u);

enum REPL_PRBRPY_ACTION {
    REPL_PRB_RECEIVE = 0, // the replica holds more: it streams its state here
    REPL_PRB_IN_STEP = 1, // both hold the same
    REPL_PRB_SEND = 2,    // the replica is behind: the master streams its state there
};
// A master reading a probe reply: its epoch E and update id C against the reply's e and r.
REPL_PRBRPY_ACTION Repl_probe_reply_action(REPL_UID E, REPL_UID C, REPL_UID e, REPL_UID r);

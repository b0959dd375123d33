// filt_part: the request service's side of the partition layer. Filt_part_evt_cb is the partition layer's
// only way into the rest of the server: it creates and frees the store of a partition held here, applies
// every replicated operation to it (at the master and at each replica), serves reads at the master, streams
// state to a new replica, switches a partition between master and replica and wakes the thread waiting for a
// request's answer. The pieces it hands events to are declared here, each with the file that serves it.
#pragma once

// The service's header first: the client protocol's partition constants come before the partition layer's.
#include "service/filt.h"

#include "partition/part.h"
#include "service/filt_read.h"

// The partition event callback Filt_init installs with Part_init (user: the FILT_STATE). Object operations
// return the store's result, reads the read's result, event 1 and 21 return 1, event 25 the result of waking
// the waiter, all others 0.
int Filt_part_evt_cb(void* user, PART_PDESCR* ppd, int code, ULONG partno, REPL_UID value,
                     PART_USER_HDR* phdr, ULONG len, uintptr_t extra);

// The debug switch that traces every request and applied update (request display).
extern UCHAR filt_display;

// The partition layer of a service (Filt_init's); none before Filt_init.
inline PART_STATE* Filt_part_state(FILT_STATE* pfilt) {
    return static_cast<PART_STATE*>(pfilt->ppart);
}

// ---- replicated object operations (filt_repl_ops.cpp) ---------------------------------------------------
// Applies an update to the partition's store: events 3 and 4 with a header made on this host, 5 and 6 with a
// received message. extra: for event 3 the place for a header-only update's resulting object. The store's
// result.
int Filt_repl_obj_op(FILT_STATE* pfilt, STOR_STATE* pstor, int code, REPL_UID value, PART_USER_HDR* phdr,
                     ULONG len, uintptr_t extra);

// ---- reads at the partition master (filt_master_read.cpp) ------------------------------------------------
// Filt_master_read_local (events 7, 24) and Filt_master_read_remote (events 8, 23), declared with the reads.

// ---- state transfer between stores (filt_state_xfer.cpp) ------------------------------------------------
// Streams the objects of a store to a new replica: start 1 from the first object, start 0 continuing from
// update_id (-6: from the object after the last one copied).
void Filt_supply_state(FILT_STATE* pfilt, STOR_STATE* pstor, ULONG stream, ULONG partno, UCHAR start,
                       REPL_UID update_id);
// The state-transfer events: 10 start a supply, 9 resume one, 17 stop one (len: the stream), 11 a state
// object received at the replica (value: its update id). The event's result.
int Filt_state_xfer_evt(FILT_STATE* pfilt, PART_PDESCR* ppd, STOR_STATE* pstor, int code, ULONG partno,
                        REPL_UID value, PART_USER_HDR* phdr, ULONG len);
// The sender's steps when the partition layer is done with a state message (FILT_STATE_OBJ, FILT_LAST_OBJ,
// FILT_STATE_TERM), before the header is released like any other.
void Filt_state_xfer_done(FILT_STATE* pfilt, STOR_STATE* pstor, ULONG partno, PART_USER_HDR* phdr);

// ---- store events (filt_stor_evt.cpp) ---------------------------------------------------------------------
// Filt_stor_evt_cb, the store manager's event callback, is declared with expiry (filt_expire.h).

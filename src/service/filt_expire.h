// filt_expire: what the service does when the store reports an event, and how an expired object leaves the
// store with its dependents. The store's callback (Filt_stor_evt_cb) decides what an event means at this
// host and hands the work on; expiries end as removals that go through the partition masters as update
// requests, so that the replicas remove the objects too:
// - an object without dependents is queued to the expire handler of its partition's slot, which removes it
//   at its master and waits for the answer;
// - an object with dependents goes to the object remover, which reads the parent's dependency object,
//   queues an expiry of every dependent with the parent as reason, removes the dependency object, then the
//   parent; a dependent expired so raises its own expiry, so dependents of dependents follow the same way.
//
// Filt_init installs the callback with Stor_mgt_init (user data: the FILT_STATE) and starts the threads with
// Filt_expire_start once the slots exist; Filt_state_init prepares the queues and pools.
#pragma once

#include "service/filt.h"

#define FILT_DEPDSC_CODE 0xA5A50716u
#define FILT_DEPDSC_BLOCK 4096u       // expiry work items a slot's pool grows by
#define FILT_ORIGIN_DEPDSC_BLOCK 114u // heap origin of those blocks
#define FILT_ORIGIN_DEPLIST 326u      // heap origin of a parent's list of dependents
#define FILT_MAX_DEPENDENTS 5000000u  // dependents of one parent expired at most
#define FILT_EXPIRE_WAIT_MS 5000u     // one period of an expire handler's wait for the master
#define FILT_EXPIRE_WAIT_PERIODS 6u   // periods before the handler gives an item up
#define FILT_DEPEND_ADD 3u            // timeout word of a dependency request: add a dependent
#define FILT_DEPEND_REM 4u            // ... remove one
#define FILT_EV_EXPIRED 3u            // event code of an object to remove with its dependents

// Application ids the expiry path tells apart.
#define FILT_APPID_SPACE_MASK 0xF0000000u
#define FILT_APPID_GRID_OBJ 0x30000005u // a grid's object: removing it stops the grid
#define FILT_GRID_OBJ_MARK 0xBDBD3535u  // its mark in the key's bytes 32-35

// An expiry work item: the object to expire or remove and, for a dependent, the parent that expired.
struct FILT_DEPDSC {
    LINK link; // its slot's free queue, or the slot's expire handler's input
    ULONG code;
    ULONG reserved;
    UCHAR has_parent; // 1: expire child because parent expired; 0: remove child
    ULONG slri;       // slot that owns the item, fixed for the life of its block
    VESK_OBJKEY child;
    VESK_OBJKEY parent; // all zero without a parent
};

// ---- the store's callback (filt_stor_evt.cpp) -----------------------------------------------------------
// (FILT_STATE, STOR_EVT code, subcode (STOR_EXP for expiries), store or none, value (for expiries the count
// of earlier notifications), key, key2). The result is not used.
int Filt_stor_evt_cb(void* pfilt, ULONG code, ULONG subcode, STOR_STATE* pstor, ULONG value, VESK_OBJKEY key,
                     VESK_OBJKEY key2);
// Reports, at a call site of a feature this build does not carry, that the feature is absent: traced at level
// 0 the first time per call site. The caller then takes the path of a call that failed.
void Filt_absent(const char* call, const char* feature);

// ---- expiry work and removal through the masters (filt_expire.cpp) --------------------------------------
// Part of Filt_state_init: a slot's expiry queues, and the service's.
void Filt_expire_slot_init(FILT_SLRES* pslr);
void Filt_expire_state_init(FILT_STATE* pfilt);
// Start every slot's Filt_expire_hdlr, and the Object_remover (steps of Filt_init); Filt_expire_start
// does both.
void Filt_expire_start_handlers(FILT_STATE* pfilt);
void Filt_expire_start_remover(FILT_STATE* pfilt);
void Filt_expire_start(FILT_STATE* pfilt);
// Ends those threads after the work queued before, and waits for them (the service's clean-up and test
// processes); a second call does nothing.
void Filt_expire_stop(FILT_STATE* pfilt);
// Filt_expire_stop, then releases the queues and the pools' blocks. Part of Filt_state_cleanup.
void Filt_expire_cleanup(FILT_STATE* pfilt);

void Filt_depdsc_init(FILT_DEPDSC* pdep);
// Queues an expiry work item to the expire handler of the child's slot (never fails): the child is removed,
// or, with a parent, expired because of that parent.
void Filt_enq_expire(FILT_STATE* pfilt, const VESK_OBJKEY* pchild, const VESK_OBJKEY* pparent);
void Filt_free_depdsc(FILT_STATE* pfilt, FILT_DEPDSC* pdep);
// Removes one object at its partition's master: with a waiter the master's result, without one 1 once the
// request is under way. flags: the request flags word of the removal.
int Filt_remove_by_key(FILT_STATE* pfilt, ULONG flags, FILT_REVENT* prevent, const VESK_OBJKEY* pkey);
// Expires the dependents of a parent (listed in its dependency object) and removes that dependency object.
void Filt_expire_depend(FILT_STATE* pfilt, FILT_REVENT* prevent, const VESK_OBJKEY* pkey);
// The dependents a parent's dependency object lists (its slots in use, in order), in a new buffer (Sys_free
// it) with their number in *pn; none when the buffer cannot be had.
VESK_OBJKEY* Filt_dep_record_keys(STOR_OBJDSC* pdsc, ULONG* pn);

void* Filt_expire_hdlr(void* pslr);
void* Object_remover(void* pfilt);

// The key of a parent's dependency object: the parent's key in application id space 2.
inline VESK_OBJKEY Filt_dep_key(const VESK_OBJKEY& parent) {
    VESK_OBJKEY k = parent;
    k.app_id = (parent.app_id & ~FILT_APPID_SPACE_MASK) | STOR_APPID_SPACE_DEPEND;
    return k;
}

// prot_int: what the files of the peer transport share among themselves and with their tests: the pool
// primitives behind frames and send descriptors, the connection-id table, the clock the pools use, and the
// process-wide statistics counters.
#pragma once

#include "peer/prot.h"

// Seconds clock of the pools (replaceable so that tests can move time).
extern ULONG (*prot_clock_fn)();

// Pools: slot arrays, one memory block of frames, send and overlapped descriptors per slot.
void Prot_init_pools(PROT_STATE* pprot, ULONG nslr);
// One frame from the pool of a random slot, or null when a memory block cannot be allocated.
PROT_RCVMSG* Prot_get_rcvmsg(PROT_STATE* pprot);
// One frame back to its slot's pool (no chain walk, no counters of the caller).
void Prot_put_rcvmsg(PROT_STATE* pprot, PROT_RCVMSG* prcvmsg);
void Prot_init_rcvmsg(PROT_RCVMSG* prcvmsg);
ULONG Prot_random_slot(PROT_STATE* pprot);

// Trace helper: written when the process's trace level reaches level.
#define PROT_TRACE(level, ...)                                                                             \
    do {                                                                                                   \
        if (sys_trace_level >= (level))                                                                    \
            Sys_trace_int(__VA_ARGS__);                                                                    \
    } while (0)

#define PROT_CHECK_STATE(pprot) SYS_ASSERT(pprot != NULL && pprot->code == PROT_STATE_CODE)

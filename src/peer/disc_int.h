// disc_int: what the files of multicast discovery share: traces, the endpoint helpers and the two threads.
#pragma once

#include "peer/disc.h"

#define DISC_TRACE(level, ...)                                                                               \
    do {                                                                                                     \
        if (sys_trace_level >= (level))                                                                      \
            Sys_trace_int(__VA_ARGS__);                                                                      \
    } while (0)

// Endpoints (slock held): a requested reopen closes the endpoint first; a missing one is created. 1 when the
// endpoint is open afterwards.
int Disc_open_send(DISC_STATE* pdisc);
int Disc_open_recv(DISC_STATE* pdisc);
// Asks the threads to close and re-create their endpoints (slock held).
void Disc_request_reopen(DISC_STATE* pdisc);
// Starts a discovery as Disc_discover_hosts does (slock held).
void Disc_start(DISC_STATE* pdisc);
// Cleans the state after a discovery ended: flags, counters and the table (slock held).
void Disc_end(DISC_STATE* pdisc);
// Removes lost entries from the table after an agreement report (slock held).
void Disc_pack(DISC_STATE* pdisc);

// One received datagram (from the address given): checks, then a request to the get-data callback or an
// announcement into the host table. slock held (released around the callback of a request).
void Disc_take(DISC_STATE* pdisc, const void* buf, size_t len, ULONG from);
// One tick of the timer thread: ages and evaluates the table of an active discovery, reports, announces, and
// ends the discovery when its time has come. slock held (released around statuses 1 to 3 and event 1).
void Disc_pass(DISC_STATE* pdisc);

void* Disc_timeout(void* arg);
void* Disc_receiver(void* arg);

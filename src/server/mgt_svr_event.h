// mgt_svr_event: the daemon's event-log messages, the numbered events an operator must see in the system
// log. The table holds each event's number, text, and the severities and categories its sites may raise it
// with; a site names the event by number and gives its own detail. Writing an event never fails for the
// caller.
#pragma once

#include "common/sys_common.h"

#define SVRMGT_PRODUCT_NAME "Orvellan Amberkeeper"

// Categories (module numbers) events are raised under.
#define SVRMGT_EVCAT_COMM 1
#define SVRMGT_EVCAT_PROT 3
#define SVRMGT_EVCAT_FILT 7
#define SVRMGT_EVCAT_STOR 8
#define SVRMGT_EVCAT_DISC 9
#define SVRMGT_EVCAT_SVRMGT 10
#define SVRMGT_EVCAT_ENTRY 11

// Severity bits of the table (a site's severity is SYS_LOG_SEV_ERROR, _WARNING or _INFO).
#define SVRMGT_EVSEV_E 0x1
#define SVRMGT_EVSEV_W 0x2
#define SVRMGT_EVSEV_I 0x4

#define SVRMGT_EV_MAX_CATS 5

typedef struct SVRMGT_EVENT {
    ULONG num;
    ULONG sev_mask;                 // SVRMGT_EVSEV_* bits allowed
    UCHAR cats[SVRMGT_EV_MAX_CATS]; // allowed categories, 0-terminated (event 22: none, by module)
    const char* text;               // begins with the number in brackets
} SVRMGT_EVENT;

// The table entry of an event number, or null.
const SVRMGT_EVENT* Svrmgt_event_lookup(ULONG num);
// Every entry (for the tests and the diagnostics), count out.
const SVRMGT_EVENT* Svrmgt_event_table(ULONG* pcount);

// Writes event num with the given severity (SYS_LOG_SEV_*), category and site number; the detail is a
// format with its arguments ("" for an empty detail). An event not in the table, or raised with a severity
// or category the table does not list for it, is a consistency failure: it is our own code's fault.
void Svrmgt_log_event(ULONG num, int severity, ULONG category, ULONG site, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// The text of event [22] that the consistency reports carry (installed at start-up).
const char* Svrmgt_consistency_event_text();

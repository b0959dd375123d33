// mgt_svr_event: the event-log message table and the one function that raises an event (see
// mgt_svr_event.h).
#include "server/mgt_svr_event.h"

#include <cstdarg>
#include <cstdio>

#include "common/sys_util.h"

namespace {

constexpr ULONG E = SVRMGT_EVSEV_E, W = SVRMGT_EVSEV_W, I = SVRMGT_EVSEV_I;

const SVRMGT_EVENT kEvents[] = {
    {1, I, {11}, "[1] The local Amberkeeper service is starting."},
    {2, I, {11}, "[2] The local Amberkeeper service is stopping."},
    {3, E, {11}, "[3] The service failed to initialize with the operating system."},
    {4, E | W, {1, 3, 7, 9, 10}, "[4] A network interface cannot be selected."},
    {6, E, {10}, "[6] The parameters file could not be read. The service is exiting."},
    {7, E | I, {10}, "[7] An error occurred when writing to the parameters file."},
    {8,
     E,
     {10},
     "[8] An error occurred when reading the parameters file. One or more parameter fields are invalid and "
     "will "
     "be replaced by default values."},
    {9,
     E,
     {10},
     "[9] An error occurred when reading the parameters file. A parameter value is invalid. Details:"},
    {11,
     W,
     {10},
     "[11] The parameters file does not yet contain a valid user-specified host IP address or subnet. "
     "(Automatic activation will be inhibited.) Please be sure to check and update these parameters."},
    {12, I, {10}, "[12] The local host has started to join the distributed store."},
    {13, E, {10}, "[13] The local host failed to join the distributed store."},
    {14, I, {10}, "[14] The local host has successfully joined the distributed store."},
    {16, E, {10}, "[16] The local host was isolated from the network. The service is restarting."},
    {17,
     I,
     {10},
     "[17] The local host has started healing the distributed store after a paused heartbeat link was "
     "detected."},
    {18,
     I,
     {10},
     "[18] The local host has resumed normal operation after a network outage and/or host failure was "
     "handled."},
    {19, I, {10}, "[19] The local host is leaving the distributed store."},
    {20, I, {10}, "[20] Restarting the local Amberkeeper service."},
    {21,
     E,
     {10, 11},
     "[21] The local Amberkeeper service cannot be programmatically restarted. Please stop and restart the "
     "service from the Service Control Manager. Detailed error:"},
    {22,
     E,
     {},
     "[22] An internal error has occurred. The local service will be restarted. Please keep the trace files "
     "vesk_tlog0.txt and vesk_tlog1.txt of the log directory for your support contact."},
    {26, E, {10}, "[26] The local host failed to leave the distributed store."},
    {27, I, {10}, "[27] The local host has successfully left the distributed store."},
    {30,
     W,
     {10},
     "[30] This host has more than 254 network interfaces; only the first 254 interfaces will be shown in "
     "the "
     "host list."},
    {31,
     E,
     {10},
     "[31] Another distributed store with a later update time has been detected on the subnet. This host "
     "will "
     "restart."},
    {32, E, {10}, "[32] This host's version is incompatible with the store; the host cannot join the store."},
    {34, I, {8}, "[34] The local host has started synchronization and replication to remote store."},
    {35, I, {8}, "[35] The local host has started replication to remote store."},
    {36, I, {8}, "[36] The local host has stopped replication to remote store."},
    {37,
     W,
     {8},
     "[37] The local host has suspended replication to remote store because it cannot reach the remote "
     "store."},
    {38, I, {8}, "[38] The local host has resumed replication to remote store."},
    {39,
     E,
     {10},
     "[39] The local host has has persisted in a not-ready state and must restart to heal the store."},
    {40,
     W,
     {8},
     "[40] The local host has suspended replication to a remote store because of high memory usage at the "
     "local store."},
};

ULONG sev_bit(int severity) {
    switch (severity) {
    case SYS_LOG_SEV_ERROR:
        return SVRMGT_EVSEV_E;
    case SYS_LOG_SEV_WARNING:
        return SVRMGT_EVSEV_W;
    case SYS_LOG_SEV_INFO:
        return SVRMGT_EVSEV_I;
    default:
        return 0;
    }
}

bool category_allowed(const SVRMGT_EVENT& ev, ULONG category) {
    if (ev.cats[0] == 0) // raised by whichever module reports it
        return true;
    for (UCHAR c : ev.cats)
        if (c != 0 && c == category)
            return true;
    return false;
}

} // namespace

const SVRMGT_EVENT* Svrmgt_event_lookup(ULONG num) {
    for (const SVRMGT_EVENT& ev : kEvents)
        if (ev.num == num)
            return &ev;
    return nullptr;
}

const SVRMGT_EVENT* Svrmgt_event_table(ULONG* pcount) {
    *pcount = sizeof kEvents / sizeof kEvents[0];
    return kEvents;
}

const char* Svrmgt_consistency_event_text() {
    return Svrmgt_event_lookup(22)->text;
}

void Svrmgt_log_event(ULONG num, int severity, ULONG category, ULONG site, const char* fmt, ...) {
    const SVRMGT_EVENT* ev = Svrmgt_event_lookup(num);
    SYS_ASSERT(ev != NULL);
    SYS_ASSERT((ev->sev_mask & sev_bit(severity)) != 0);
    SYS_ASSERT(category_allowed(*ev, category));
    SYS_ASSERT(fmt != NULL);
    char detail[512];
    va_list ap;
    va_start(ap, fmt);
    if (vsnprintf(detail, sizeof detail, fmt, ap) < 0)
        detail[0] = '\0';
    va_end(ap);
    Sys_log(SVRMGT_PRODUCT_NAME, ev->text, severity, category, site, "%s", detail);
}

// mgt_svr_ping: host pinging and latency statistics. The Pinger walks the host queue in host-id order,
// starting after the local host, and pings one other host every 10 seconds over a connection of its own to
// that host's interconnect port; the figures (last, running average, maximum, sample count) live with the
// host's descriptor. A latency ten times the average raises the high-latency warning, a return to at most
// twice the average clears it. The state's lock is never held across a ping or a sleep.
#include <cstring>
#include <map>

#include "server/mgt_svr_req.h"

namespace {

constexpr ULONG kPingPeriodMs = 10000;

void stats_and_trace(SVRMGT_STATE* ps, const char* fmt, double v, const char* host) {
    Sys_trace(0, fmt, v, host);
    if (ps->stats_log)
        Sys_log_stats_msg(fmt, v, host);
}

// The next descriptor after the one with address after (circular, in host-id order), or after the local
// host when that one is gone. Under the state's lock.
SVRMGT_HSDESCR* next_host(SVRMGT_STATE* ps, ULONG after) {
    QUEUE* hq = Svrmgt_queue(ps, SVRMGT_Q_HOSTS);
    SVRMGT_HSDESCR* from = after == 0 ? nullptr : Svrmgt_lookup_host(ps, after);
    if (from == nullptr)
        from = ps->plocal;
    LINK* l = Queue_next(hq, &from->link);
    if (l == nullptr)
        l = Queue_front(hq);
    return reinterpret_cast<SVRMGT_HSDESCR*>(l);
}

// Closes the ping connections of hosts that are no longer known.
void close_stale(SVRMGT_STATE* ps, std::map<ULONG, COMM_HDL>& conns) {
    std::vector<COMM_HDL> stale;
    {
        Sys_spin_guard g(&ps->slock);
        for (auto it = conns.begin(); it != conns.end();) {
            if (Svrmgt_lookup_host(ps, it->first) == nullptr) {
                stale.push_back(it->second);
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (COMM_HDL h : stale)
        if (h != 0)
            Comm_close(&ps->comm, h);
}

} // namespace

void* Pinger(void* arg) {
    auto* ps = static_cast<SVRMGT_STATE*>(arg);
    SVRMGT_CHECK(ps);
    Svrmgt_set_role(SVRMGT_ROLE_PINGER);
    SYS_ASSERT_TEXT(ps->pprot != NULL, "pprot != NULL");
    std::map<ULONG, COMM_HDL> conns; // the Pinger's connection to each host it pings
    ULONG last = 0;                  // the host handled last (0: start after the local host)
    for (;;) {
        ULONG host = 0, port = 0, local = 0;
        bool ping = false;
        {
            Sys_spin_guard g(&ps->slock);
            local = ps->plocal->hstat.hinfo.host_id;
            SVRMGT_HSDESCR* d = next_host(ps, last);
            if (d != ps->plocal) {
                host = d->hstat.hinfo.host_id;
                port = d->hstat.hinfo.int_port;
                ping = !ps->no_pings && host != 0;
            }
        }
        if (ping) {
            SYS_ASSERT_TEXT(host != local, "host != local host");
            Sys_trace(6, "Ping host %s:%d\n", Sys_ipstr(host), (int)port);
            COMM_HDL h = conns[host];
            double lat = 0;
            const bool ok = Prot_ping_host(ps->pprot, host, port, &h, &lat) == 1;
            conns[host] = h;
            char name[16];
            std::snprintf(name, sizeof name, "%s", Sys_ipstr(host));
            Sys_spin_guard g(&ps->slock);
            SVRMGT_HSDESCR* d = Svrmgt_lookup_host(ps, host);
            if (d != nullptr && ok)
                Svrmgt_ping_sample(ps, &d->ping, name, lat);
            else if (d != nullptr && ps->stats_log)
                Sys_log_stats_msg("Ping returned error to host %s\n", name);
        }
        // A host without an address (or this host) makes the next pass start after the local host.
        last = host;
        Thread_sleep(kPingPeriodMs);
        close_stale(ps, conns);
    }
    return nullptr;
}

void Svrmgt_ping_sample(SVRMGT_STATE* ps, SVRMGT_PINGSTAT* st, const char* host, double L) {
    const double A = st->avg_ms;
    const ULONG n = st->nsamples;
    st->last_ms = L;
    if (L > st->max_ms)
        st->max_ms = L;
    st->nsamples = n + 1;
    st->avg_ms = (double(n) * A + L) / double(n + 1);
    if (ps->stats_log)
        Sys_log_stats_msg("Ping to host %s took %g msec; ave %g max %g nsamples %d\n", host, L, st->avg_ms,
                          st->max_ms, (int)st->nsamples);
    if (st->flags != 0 && L <= 2 * A) {
        st->flags = 0;
        stats_and_trace(ps, "Observed return to normal ping latency (last: %g ms) to host %s\n", L, host);
    } else if (st->flags == 0 && L >= 10 * A && st->nsamples >= 2) {
        st->flags = 1;
        stats_and_trace(ps, "Warning: observed high ping latency (%g ms) to host %s\n", L, host);
    }
}

void Svrmgt_log_ping_stats(SVRMGT_STATE* ps, bool reset) {
    SVRMGT_CHECK(ps);
    Sys_spin_guard g(&ps->slock);
    QUEUE* hq = Svrmgt_queue(ps, SVRMGT_Q_HOSTS);
    ULONG steps = 0;
    for (LINK* l = Queue_front(hq); l != nullptr; l = Queue_next(hq, l)) {
        SYS_ASSERT_TEXT(++steps < SVRMGT_MAX_LOOP, "FALSE");
        auto* d = reinterpret_cast<SVRMGT_HSDESCR*>(l);
        if (d == ps->plocal)
            continue;
        SVRMGT_PINGSTAT& p = d->ping;
        Sys_trace(0, "Tr [mgt-ls 0] rem host %s: ping latency (ms): last %g ave %g max %g ns %d high %d\n",
                  Sys_ipstr(d->hstat.hinfo.host_id), p.last_ms, p.avg_ms, p.max_ms, (int)p.nsamples,
                  (int)p.flags);
        if (reset) {
            p.last_ms = p.avg_ms = p.max_ms = 0;
            p.nsamples = 0;
            p.flags = 0;
        }
    }
    if (reset)
        Sys_trace(0, "Tr [mgt-ls 1] (resetting network statistics)\n");
}

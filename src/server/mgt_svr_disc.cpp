// mgt_svr_disc: server management's side of multicast discovery: the attribute every daemon announces (the
// low word of the membership tree it is in, so that an answer counts as stable only while its tree stays
// the same), the completion callback that turns a stable table into the peer list and hands new hosts to
// the membership tree, and a discovery run by the membership checker.
#include <cstring>

#include "server/mgt_svr_int.h"

namespace {

constexpr int kDiscWaitMs = 15000;
constexpr ULONG kDiscRetryMs = 1000;

// Step 4 of the completion: the peer list from a stable table; true when a host is new or the count changed.
bool take_table(SVRMGT_STATE* ps, const DISC_HOST_ENTRY* table, ULONG n) {
    SYS_ASSERT(ps->disc_npeers <= MGTI_DEF_MAX_PEERS);
    bool changed = false;
    for (ULONG i = 0; i < n; i++) {
        if (table[i].host_id == 0 || table[i].lost)
            continue;
        bool known = false;
        for (ULONG k = 0; k < ps->disc_npeers && !known; k++)
            known = ps->disc_peers[k] == table[i].host_id;
        if (!known) {
            Sys_trace(6, "new host %s; npeers %d\n", Sys_ipstr(table[i].host_id), (int)ps->disc_npeers);
            changed = true;
        }
    }
    const ULONG before = ps->disc_npeers;
    ULONG m = 0;
    for (ULONG i = 0; i < n; i++) {
        const DISC_HOST_ENTRY& e = table[i];
        if (e.host_id == 0)
            continue;
        Sys_trace(6, "Svrmgt_disc_done_cb: reply from host %s\n", Sys_ipstr(e.host_id));
        if (e.lost) {
            Sys_trace(0, "Svrmgt_disc_done_cb: missing entry for host %s; ignore\n", Sys_ipstr(e.host_id));
            continue;
        }
        if (!e.stable)
            Sys_trace(0, "Svrmgt_disc_done_cb: unstable entry for host %s\n", Sys_ipstr(e.host_id));
        if (e.attributes_len != SVRMGT_DISC_NUM_CHECK) {
            Sys_trace(6, "Svrmgt_disc_done_cb: wrong attr len for host %s\n", Sys_ipstr(e.host_id));
            Sys_trace(0, "Tr [mgt-dcb0] %s\n", Sys_ipstr(e.host_id));
        }
        if (m == MGTI_DEF_MAX_PEERS) {
            Sys_trace(0, "Discovery: more than maximum # peers detected (%d)\n", (int)n);
            break;
        }
        ps->disc_peers[m++] = e.host_id;
    }
    ps->disc_npeers = m;
    return changed || m != before;
}

} // namespace

ULONG Svrmgt_disc_get_data_cb(void* user, int event, void* buf, ULONG* pcheck_len) {
    auto* ps = static_cast<SVRMGT_STATE*>(user);
    if (event != DISC_GET_DATA_ATTRIBUTES) {
        // Requests of other hosts ask for nothing this daemon answers.
        Sys_trace(0, "Tr [mgt-drc 0] %d\n", event);
        return 0;
    }
    Sys_spin_guard g(&ps->slock);
    const ULONG word = ULONG(ps->mtree_id);
    std::memcpy(buf, &word, sizeof word);
    *pcheck_len = SVRMGT_DISC_NUM_CHECK;
    return SVRMGT_DISC_NUM_CHECK;
}

void Svrmgt_disc_done_cb(void* user, int status, DISC_HOST_ENTRY* table, ULONG n) {
    auto* ps = static_cast<SVRMGT_STATE*>(user);
    std::vector<ULONG> update;
    {
        Sys_spin_guard g(&ps->slock);
        Sys_trace(6, "Svrmgt_disc_done_cb: start with stat %d nhosts replied = %d\n", status, (int)n);
        ps->disc_nreplied = n;
        if (status == DISC_CANCELLED || status == DISC_TIMED_OUT || table == nullptr || !ps->host_id_ok) {
            if (!ps->disc_traced) {
                ps->disc_traced = 1;
                if (status == DISC_CANCELLED)
                    Sys_trace(0, "Discovery CANCELED\n");
                else if (status == DISC_TIMED_OUT)
                    Sys_trace(0, "Discovery TIMEOUT signalled; possible network interruption\n");
                else
                    Sys_trace(0, "Discovery terminated (%d %d)\n", table != nullptr, (int)ps->host_id_ok);
            }
            return;
        }
        if (status == DISC_AGREEMENT) {
            if (n < MGTI_MAX_NHOSTS && table[n].host_id != ps->disc_root) {
                ps->disc_root = table[n].host_id;
                Sys_trace(0, "Newly discovered root host = %s\n", Sys_ipstr(ps->disc_root));
            }
            Sys_trace(6, "Svrmgt_disc_done_cb: done\n");
            return;
        }
        if (status != DISC_STABLE) {
            Sys_trace(0, "Tr [mgt-dcb 3] %d\n", status);
            return;
        }
        ps->disc_traced = 0;
        Sys_trace(1, "Svrmgt: disc STABLE signalled with %d hosts\n", (int)n);
        if (take_table(ps, table, n > MGTI_MAX_NHOSTS ? MGTI_MAX_NHOSTS : n) && ps->mtree_id != 0) {
            Sys_trace(0, "New host(s) have been discovered.\n");
            update.assign(ps->disc_peers, ps->disc_peers + ps->disc_npeers);
        }
    }
    if (!update.empty()) {
        int r = Mtree_update_hlist(&ps->mtree, update.data(), ULONG(update.size()));
        if (r != 1)
            Sys_trace(0, "Tr [mgt-dcb1] %d\n", r);
    }
    Sys_spin_guard g(&ps->slock);
    if (ps->disc_in_progress) {
        ps->disc_in_progress = 0;
        SYS_ASSERT(Barr_release(&ps->barr[1]) == 1);
    } else {
        Sys_trace(6, "Svrmgt_disc_done_cb: done with no discovery in progress\n");
    }
    Sys_trace(6, "Svrmgt_disc_done_cb: done\n");
}

std::vector<ULONG> Svrmgt_discover(SVRMGT_STATE* ps) {
    Sys_trace(0, "Using multicast to detect a host group ...\n");
    bool start = false;
    {
        Sys_spin_guard g(&ps->slock);
        if (!ps->disc_in_progress) {
            ps->disc_in_progress = 1;
            SYS_ASSERT(Barr_reset(&ps->barr[1]) == 1);
            start = true;
        }
    }
    if (start) {
        int r = ps->disc_ok ? Disc_discover_hosts(&ps->disc) : -117;
        if (r == -111) {
            Sys_trace(6, "Svrmgt: discovery already started\n");
        } else if (r == -117) {
            Sys_trace(6, "Cannot open multicast discovery port\n");
            Thread_sleep(kDiscRetryMs);
            Svrmgt_disc_done_cb(ps, DISC_CANCELLED, nullptr, 0);
        } else {
            SYS_ASSERT(r == 0);
        }
    }
    Barr_wait(&ps->barr[1], kDiscWaitMs);
    Sys_spin_guard g(&ps->slock);
    std::vector<ULONG> list(ps->disc_peers, ps->disc_peers + ps->disc_npeers);
    for (ULONG h : list)
        Sys_trace(0, "Discovered host: %s\n", Sys_ipstr(h));
    if (list.empty())
        Sys_trace(0, "No hosts were discovered.\n");
    return list;
}

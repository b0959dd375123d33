// mtree_checker: other-group detection and network advice. Every 3000 ms the checker hands the network
// performance advice of the heartbeat to the user callback (event 8) and probes one host of the bootstrap
// list that is not in the agreed list: a host that answers a ping with the membership of another stable
// group shows that the store is split, which the callback is told once per such group and membership of
// this group (event 7).
#include "peer/mtree_int.h"

namespace {

constexpr ULONG kAdviceWakeups = 403200; // about 14 days of wake-ups without advice

// Step 1: the advice of the heartbeat, or after about 14 days the factor for the largest lateness seen.
void advise(MTREE_STATE* ptree) {
    ULONG npf = 0;
    bool call = false;
    {
        Sys_spin_guard g(&ptree->state_lock);
        if (ptree->npf_advice) {
            ptree->npf_advice = 0;
            ptree->max_delay = 0;
            MTREE_TRACE(0, "Tr [mtr-chk 0] %d %d\n", static_cast<int>(ptree->net_perf_factor),
                        static_cast<int>(ptree->rec_npf));
            npf = ptree->rec_npf;
            call = true;
            ptree->chk_wakeups = 0;
        } else if (++ptree->chk_wakeups >= kAdviceWakeups) {
            const ULONG f = ptree->max_delay <= 2 ? 100u : Sys_get_npf(10, 100, 10, ptree->max_delay + 10);
            MTREE_TRACE(0, "Tr [mtr-chk 1] %d %d %d %d\n", static_cast<int>(ptree->net_perf_factor),
                        static_cast<int>(f), static_cast<int>(ptree->max_delay),
                        static_cast<int>(ptree->max_missing));
            if (ptree->net_perf_factor < f) {
                ptree->rec_npf = f;
                npf = f;
                call = true;
            }
            ptree->max_delay = 0;
            ptree->chk_wakeups = 0;
        }
    }
    if (call)
        ptree->user_cb_funcp(ptree->user_data, MTREE_CB_NPF_ADVICE, nullptr, npf, nullptr, nullptr);
}

// Step 2: the next bootstrap host after the one probed last that is neither this host nor a member; 0 when
// there is none (or the tree is not connected and stable). state_lock held.
ULONG next_probe(MTREE_STATE* ptree, ULONG* ppos) {
    if (ptree->state != MTREE_CONNECTED || ptree->nbootstrap == 0 || !ptree->stable) {
        MTREE_TRACE(6, "Skipping ping: stat %d nhosts %d stable %d\n", static_cast<int>(ptree->state),
                    static_cast<int>(ptree->nbootstrap), static_cast<int>(ptree->stable));
        return 0;
    }
    for (ULONG k = 1; k <= ptree->nbootstrap; ++k) {
        const ULONG pos = (ptree->chk_pos + k) % ptree->nbootstrap;
        const ULONG h = ptree->pbootstrap_hlist[pos];
        SYS_ASSERT(h != 0);
        if (h == ptree->host_id)
            continue;
        bool member = false;
        for (ULONG i = 0; i < ptree->nhosts && !member; ++i)
            member = ptree->mast_hlist[i].host_id == h;
        if (!member) {
            *ppos = pos;
            return h;
        }
    }
    return 0;
}

// Steps 3 to 5: pings the host; a stable group under another root is reported once per membership here.
void probe(MTREE_STATE* ptree) {
    ULONG pos = 0, host;
    MTREE_MSGHDR req, rpy;
    {
        Sys_spin_guard g(&ptree->state_lock);
        host = next_probe(ptree, &pos);
        if (host == 0)
            return;
        ptree->chk_pos = pos;
        Mtree_init_hdr(ptree, &req, MTREE_MSG_PING_REQ, 0);
    }
    COMM_HDL h = 0;
    const int r = Mtree_ask(ptree, host, &req, MTREE_MSG_PING_RPY, &rpy, &h);
    Mtree_close(ptree, h);
    const ULONGLONG other = (static_cast<ULONGLONG>(static_cast<ULONG>(rpy.param)) << 32) | rpy.param2;
    if (r != 1 || other == 0 || rpy.word36 == 0 || rpy.word36 >= MTREE_MAX_HOSTS)
        return;
    MTREE_GROUP_DESCR gd{};
    {
        Sys_spin_guard g(&ptree->state_lock);
        if (ptree->state != MTREE_CONNECTED || rpy.param2 == static_cast<ULONG>(ptree->id))
            return;
        if (ptree->chk_reported_for != ptree->id) {
            ptree->chk_reported_for = ptree->id;
            ptree->chk_reported_id = 0;
        }
        if (ptree->chk_reported_id == other)
            return;
        ptree->chk_reported_id = other;
        gd.id = other;
        gd.nhosts = rpy.word36;
        gd.group_param = rpy.word40;
    }
    ptree->user_cb_funcp(ptree->user_data, MTREE_CB_OTHER_GROUP, &gd, sizeof gd, nullptr, nullptr);
}

} // namespace

void* Mtree_checker(void* arg) {
    auto* ptree = static_cast<MTREE_STATE*>(arg);
    SYS_ASSERT(ptree->user_cb_funcp != NULL);
    MTREE_TRACE(5, "Mtree: start checker thread\n");
    while (ptree->running) {
        Thread_sleep(MTREE_CHECKER_MS);
        if (!ptree->running)
            break;
        advise(ptree);
        probe(ptree);
    }
    return nullptr;
}

// mgt_svr_chkr: the membership checker, the thread that brings a freshly started daemon into a host group
// (the loopback address alone, the hosts found by discovery, or the configured group_host list), waits
// until the host knows the store's membership, starts an automatic join when configured, and then looks
// after the host once a second: other groups seen on the subnet, and the periodic tasks of the layers
// below. It holds the state's lock only for short reads and writes.
#include <cstring>
#include <ctime>
#include <vector>

#include "server/mgt_svr_int.h"
#include "server/mgt_svr_memb.h"
#include "server/mgt_svr_req.h"
#include "server/vm_stats.h"
#include "partition/part.h"
#include "peer/prot.h"
#include "store/stor.h"

namespace {

constexpr ULONG kMembChecks = 15;
constexpr ULONG kMembCheckMs = 2000;
constexpr ULONG kAutoJoinDelayMs = 5000;
constexpr int kLoopMs = 1000;
// The replication object is compared with this host's replication every few passes.
constexpr ULONG kReplCheckPasses = 5;

bool startup_delay_done = false;

// Start step 3: the hosts to connect through; empty when there are none.
std::vector<ULONG> bootstrap_list(SVRMGT_STATE* ps, bool* with_local) {
    Sys_spin_guard g(&ps->slock);
    const MGTI_HOST_INFO& h = ps->plocal->hstat.hinfo;
    std::vector<ULONG> list;
    *with_local = false;
    if (h.host_id == SVRMGT_LOOPBACK) {
        Sys_trace(0, "Creating a singleton host group with the loopback address\n");
        list.push_back(h.host_id);
        *with_local = true;
        return list;
    }
    if (h.use_multicast) {
        const ULONG me = h.host_id;
        Spinlock_exit(&ps->slock);
        list = Svrmgt_discover(ps);
        Spinlock_enter(&ps->slock);
        for (ULONG id : list)
            *with_local = *with_local || id == me;
        return list;
    }
    for (ULONG i = 0; i < h.num_peers && i < MGTI_DEF_MAX_PEERS; i++) {
        list.push_back(h.peers[i]);
        *with_local = *with_local || h.peers[i] == h.host_id;
    }
    return list;
}

void checker_ready(SVRMGT_STATE* ps) {
    Sys_spin_guard g(&ps->slock);
    if (ps->chkr_ready)
        return;
    ps->chkr_ready = 1;
    SYS_ASSERT_TEXT(Barr_release(&ps->barr[0]) == 1, "Barr_release(&psvrmgt->start_barr) == 1");
}

// A created group gives a host without a parameters version one.
void stamp_mgt_time(SVRMGT_STATE* ps) {
    Sys_spin_guard g(&ps->slock);
    MGTI_HOST_INFO& h = ps->plocal->hstat.hinfo;
    if (h.mgt_time != 0)
        return;
    h.mgt_time = h.update_time = ULONG(time(nullptr));
    Sys_trace(
        0,
        "Group created: update null mgt_time in host parameters file with mgt time %d and update time %d\n",
        (int)h.mgt_time, (int)h.update_time);
    if (Params_write(&h) != 1)
        Svrmgt_log_event(7, SYS_LOG_SEV_INFO, SVRMGT_EVCAT_SVRMGT, 42, "%s", "");
}

// Start steps 4 and 5: connect or create; true once the host is in a group.
bool connect_group(SVRMGT_STATE* ps) {
    bool with_local = false;
    std::vector<ULONG> list = bootstrap_list(ps, &with_local);
    int r = 0, err = 0;
    if (!list.empty()) {
        Sys_trace(0,
                  with_local ? "Attempting to connect to %d host group or create a new one ...\n"
                             : "Attempting to connect to %d host group ...\n",
                  (int)list.size());
        r = Mtree_connect(&ps->mtree, list.data(), ULONG(list.size()),
                          with_local ? MTREE_CONNECT_OR_CREATE : MTREE_CONNECT_JOIN, &err);
    }
    if (r > 0) {
        {
            Sys_spin_guard g(&ps->slock);
            ps->plocal->hstat.hinfo.status = SVRMGT_HOST_INACTIVE;
            if (r == 2)
                ps->memb_known = 1;
        }
        if (r == 2) {
            Sys_trace(0, "Created a new host group\n");
            stamp_mgt_time(ps);
        }
        checker_ready(ps);
        return true;
    }
    if (!list.empty())
        Sys_trace(0, "Unable to connect to the host group or create a new one; aborted. (%d)\n", err);
    Sys_trace(0, "The service is awaiting connection to a host group.\n");
    checker_ready(ps);
    for (ULONG n = 0;; n++) {
        SYS_ASSERT_TEXT(n < SVRMGT_MAX_LOOP, "FALSE");
        {
            Sys_spin_guard g(&ps->slock);
            if (ps->mtree_id != 0)
                break;
            if (ps->mcb_stopping)
                return false;
        }
        Thread_sleep(kLoopMs);
    }
    Sys_trace(0, "The service has connected to a host group.\n");
    return true;
}

// Start step 6: false when the membership could not be learnt (the service restarts).
bool learn_membership(SVRMGT_STATE* ps) {
    {
        Sys_spin_guard g(&ps->slock);
        ps->plocal->hstat.hinfo.status = SVRMGT_HOST_INACTIVE;
    }
    for (ULONG i = 0; i <= kMembChecks; i++) {
        {
            Sys_spin_guard g(&ps->slock);
            if (ps->memb_known)
                return true;
            if (i == kMembChecks)
                break;
            Sys_trace(0, "Determine current membership...\n");
        }
        Thread_sleep(kMembCheckMs);
        Sys_spin_guard g(&ps->slock);
        if (!ps->memb_known)
            ps->resend_req = 1;
    }
    Sys_trace(0,
              "Warning: maximum # membership checks has been exceeded due to network instability; restarting "
              "the service.\n");
    Svrmgt_log_event(16, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 43, "%s",
                     "This host cannot determine the store's membership due to network instability and must "
                     "restart.");
    Svrmgt_start_restarter(ps);
    return false;
}

void auto_join(SVRMGT_STATE* ps) {
    {
        Sys_spin_guard g(&ps->slock);
        if (!ps->plocal->hstat.hinfo.auto_join || ps->networking_off || !ps->params_ok || !ps->host_id_ok)
            return;
        Sys_trace(0, "Ready to begin auto join...\n");
    }
    Thread_sleep(kAutoJoinDelayMs);
    Svrmgt_start_joiner(ps);
}

void* Svrmgt_disc_hosts(void* arg);

constexpr ULONG kStatsPasses = 21599; // about six hours of one-second passes
constexpr ULONG kPurgePasses = 86399; // about a day: logins long expired leave the login table
constexpr ULONGLONG kMB = 1024ull * 1024ull;
constexpr ULONGLONG kLowMemMB = 100, kLowMemRearmMB = 199;
constexpr ULONGLONG kProtBlockBytes = 2888; // one peer-protocol memory block

void log_all_stats(SVRMGT_STATE* ps, bool full) {
    Svrmgt_log_ping_stats(ps, false);
    Svrmgt_log_layer_stats(ps, full);
    if (full) {
        Sys_trace(0, "Tr [mgt-chk lg] %d\n", Comm_get_hdl_count(&ps->comm));
        Mtree_log_stats(&ps->mtree);
        if (ps->vm_stats)
            Vm_log_stats();
    }
    Sys_log_stats();
}

// Loop steps 2 to 5: memory figures for the layers, the periodic statistics, the daily purge of long-expired
// logins and the low-memory warning.
void memory_and_stats(SVRMGT_STATE* ps, ULONG pass) {
    FILT_STATE* pf = Svrmgt_filt(ps);
    PART_STATE* pp = Svrmgt_part(ps);
    PROT_STATE* pprot = Svrmgt_prot(ps);
    if (pf == nullptr || pp == nullptr || pprot == nullptr || pf->pstormgt == nullptr)
        return; // the layers are going down with the process
    STOR_MGT_STATE* pm = pf->pstormgt;
    Part_set_mem_in_use(pp, Stor_get_mem_in_use(pm));
    if (pass % kStatsPasses == 0)
        log_all_stats(ps, true);
    if (pass % kPurgePasses == 0) {
        const int rc = Auth_svc_purge_logins_start(&pf->auth);
        if (rc != 1)
            Sys_trace(0, "Tr [mgt-chk au] %d\n", rc);
    }
    const ULONGLONG avail = Sys_get_avail_pmem();
    Stor_update_maxmem(pm, avail, ULONGLONG(pprot->nmemblocks) * kProtBlockBytes);
    if (avail < kLowMemMB * kMB) {
        if (!ps->low_mem_warned) {
            ps->low_mem_warned = 1;
            Sys_trace(0, "Warning: system has less than %u MB available physical memory (%u available).\n",
                      (unsigned)kLowMemMB, (unsigned)(avail / kMB));
            log_all_stats(ps, false);
        }
    } else if (avail > kLowMemRearmMB * kMB) {
        ps->low_mem_warned = 0;
    }
}

void release_idle_blocks(SVRMGT_STATE* ps) {
    FILT_STATE* pf = Svrmgt_filt(ps);
    if (PROT_STATE* pprot = Svrmgt_prot(ps); pprot != nullptr && pf != nullptr)
        Prot_check_free_memblock(pprot);
    if (pf != nullptr && pf->pstormgt != nullptr)
        Stor_check_free_memblock(pf->pstormgt);
    Sys_release_free_pages();
}

// Loop step 8: what the local status of the next membership exchange carries about this host's partitions
// and load, and the store's load figures for the request service.
void member_status(SVRMGT_STATE* ps) {
    FILT_STATE* pf = Svrmgt_filt(ps);
    PART_STATE* pp = Svrmgt_part(ps);
    if (pf == nullptr || pp == nullptr)
        return;
    {
        Sys_spin_guard g(&ps->slock);
        if (ps->plocal->hstat.memb_status != SVRMGT_HOST_ACTIVE)
            return;
    }
    ULONG busy[MGTI_MAX_NPART / 32], notready[MGTI_MAX_NPART / 32];
    Part_get_part_status(pp, busy, notready);
    FILT_HOSTSTATS st;
    Filt_init_hoststats(&st);
    Filt_get_hoststats(pf, &st);
    ULONG nhosts;
    FILT_HOSTSTATS store;
    {
        Sys_spin_guard g(&ps->slock);
        std::memcpy(ps->chk_busy_vec, busy, sizeof busy);
        std::memcpy(ps->chk_notready_vec, notready, sizeof notready);
        ps->chk_hoststats = st;
        nhosts = ps->memb_nhosts;
        std::memcpy(&store, ps->plast_glob->hoststats, sizeof store);
    }
    // The store-wide client reads and puts per second of the last global status.
    Filt_update_store_load_stats(pf, nhosts, store.rate5, store.rate6);
}

// Loop step 7: another group of the same store was seen. True when this thread ends.
bool handle_split(SVRMGT_STATE* ps) {
    MTREE_GROUP_DESCR o;
    bool member;
    {
        Sys_spin_guard g(&ps->slock);
        if (!ps->split_group)
            return false;
        ps->split_group = 0;
        o = ps->split_descr;
        member = ps->plocal->hstat.memb_status == SVRMGT_HOST_ACTIVE;
        Sys_trace(6, "Subnetting discovered (%llx %d - %llx %d %d)\n", (unsigned long long)o.id,
                  (int)o.nhosts, (unsigned long long)ps->mtree_id, (int)ps->mtree_nhosts,
                  (int)ps->memb_nhosts);
        const ULONG M = o.group_param, T = o.nhosts;
        if (member) {
            if (!(T >= ps->memb_nhosts &&
                  (M > ps->memb_nhosts || (M == ps->memb_nhosts && o.id < ps->mtree_id))))
                return false;
            Sys_trace(
                0, "Subnetting discovered; restart this host to rejoin other store (%llx %d - %llx %d %d).\n",
                (unsigned long long)o.id, (int)M, (unsigned long long)ps->mtree_id, (int)ps->memb_nhosts,
                (int)T);
        } else if (ps->mtree_nhosts == 0 ||
                   !(T > ps->mtree_nhosts || (T == ps->mtree_nhosts && o.id < ps->mtree_id))) {
            return false;
        } else {
            Sys_trace(0, "Subnetting discovered; reconnect to coalesce inactive hosts (%llx %x - %llx %x).\n",
                      (unsigned long long)o.id, (unsigned)T, (unsigned long long)ps->mtree_id,
                      (unsigned)ps->mtree_nhosts);
        }
    }
    if (member) {
        Svrmgt_log_event(31, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 44, "%s", "");
        Svrmgt_start_restarter(ps);
        return true;
    }
    int err = 0;
    if (Mtree_disconnect(&ps->mtree, &err) != 1) {
        Sys_trace(0, "Tr [mgt-chk 1] %d\n", err);
        return false;
    }
    Svrmgt_group_disconnected(ps);
    Sys_spin_guard g(&ps->slock);
    THREADID t = Thread_fork(Svrmgt_disc_hosts, ps);
    if (t == NULLTHREADID) {
        Sys_trace(0, "Tr [mgt-chk 0]\n");
        return false;
    }
    ps->thrd_checker = t;
    return true;
}

void* Svrmgt_disc_hosts(void* arg) {
    auto* ps = static_cast<SVRMGT_STATE*>(arg);
    Svrmgt_set_role(SVRMGT_ROLE_CHECKER);
    {
        Sys_spin_guard g(&ps->slock);
        if (!ps->host_id_ok) {
            ps->thrd_checker = NULLTHREADID;
            return nullptr;
        }
    }
    if (!startup_delay_done) {
        startup_delay_done = true;
        const ULONG d = ps->plocal->hstat.hinfo.startup_delay;
        Sys_trace(0, "Waiting %d sec. startup delay for OS/switch to initialize network.\n", (int)d);
        Thread_sleep(d * 1000);
    }
    if (!connect_group(ps) || !learn_membership(ps))
        return nullptr;
    Sys_trace(0, "Membership check completed.\n");
    Svrmgt_sync_params(ps);
    {
        Sys_spin_guard g(&ps->slock);
        ps->params_synced = 1;
        ps->chkr_init = 1;
    }
    auto_join(ps);
    for (ULONG pass = 1;; pass++) {
        Event_wait(&ps->events[2], kLoopMs);
        memory_and_stats(ps, pass);
        Svrmgt_sync_params(ps);
        release_idle_blocks(ps);
        if (handle_split(ps))
            return nullptr;
        member_status(ps);
        if (pass % kReplCheckPasses == 0)
            Svrmgt_update_repl_status(ps);
    }
}

} // namespace

void Svrmgt_start_checker(SVRMGT_STATE* ps) {
    Sys_spin_guard g(&ps->slock);
    ps->thrd_checker = Thread_fork(Svrmgt_disc_hosts, ps);
    SYS_ASSERT_TEXT(ps->thrd_checker != NULLTHREADID, "psvrmgt->thrd_checker != NULLTHREADID");
}

void Svrmgt_group_disconnected(SVRMGT_STATE* ps) {
    Svrmgt_reset_membership(ps);
    Svrmgt_cleanup_inactive_descrs(ps, 0, nullptr, 0);
    Sys_spin_guard g(&ps->slock);
    Svrmgt_init_globstat(ps->plast_glob);
    ps->have_glob = 0;
    ps->is_root = 0;
    ps->disc_npeers = 0;
    ps->mtree_id = 0;
    ps->mtree_nhosts = 0;
    ps->memb_known = 0;
    ps->global_leave = 0;
}

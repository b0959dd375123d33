// mgt_svr_join: joining and leaving the store. The Joiner marks the local host as seeking; the status
// exchange carries that to the root, whose commit takes the host into the ring. The Leaver makes the host
// the store's single current leaver, sheds its partitions, and waits for the commit that takes it off the
// ring. Both threads hold the state's lock only for checks and changes and wait on the join and leave
// events, which the commit and the global status signal. A join or leave that gives up restarts the
// service (or completes a pending stop): the host never returns to service halfway.
#include <sched.h>

#include <cstdio>
#include <initializer_list>
#include <thread>

#include "server/mgt_svr_int.h"
#include "server/mgt_svr_memb.h"
#include "service/filt_ig.h"
#include "service/filt_ra.h"

// After the request service's headers (see mgt_svr.h).
#include "partition/part.h"
#include "vesk/br.h"

namespace {

// The backup/restore worker starts once the host serves clients (its stages arrive as invocations through
// the in-process client), on a short-lived thread of its own so that the join does not wait for it; one at
// a time.
std::atomic<bool> br_starter_running{false};

void start_br_worker(SVRMGT_STATE* ps) {
    if (ps->ra_appid == 0)
        return; // the state was never started up
    bool expected = false;
    if (!br_starter_running.compare_exchange_strong(expected, true))
        return;
    const uint32_t ra = ps->ra_appid;
    try {
        std::thread([ra] {
            const int rc = Br_worker_start(ra);
            if (rc == 1)
                Sys_trace(0, "Backup/restore module started.\n");
            else
                Sys_trace(0, "Warning: backup/restore module could not be started (%d).\n", rc);
            br_starter_running = false;
        }).detach();
    } catch (...) {
        br_starter_running = false;
        Sys_trace(0, "Warning: backup/restore module could not be started.\n");
    }
}

void stop_br_worker(SVRMGT_STATE* ps) {
    if (ps->ra_appid == 0)
        return; // the state was never started up: no worker runs
    const int rc = Br_worker_stop(ps->ra_appid);
    if (rc == 1)
        Sys_trace(0, "Backup/restore module stopped.\n");
    else
        Sys_trace(0, "Warning: backup/restore module could not be stopped (%d).\n", rc);
}

constexpr int kJoinWaitMs = 480000;
constexpr int kLeaveGrantMs = 720000;
constexpr int kLeaveStepMs = 480000;
constexpr ULONG kMembPollMs = 5000;
constexpr ULONG kLeftFreeMemMs = 10000; // the pause before a host that left gives unused memory back
constexpr ULONG kJoinerPollMs = 100;
constexpr ULONG kLeaverJoinerWaitMs = 600000; // a Joiner still opening the host to clients, at most

THREADEVENT* join_event(SVRMGT_STATE* ps) {
    return &ps->events[0];
}
THREADEVENT* leave_event(SVRMGT_STATE* ps) {
    return &ps->events[1];
}

void complete_pending_stop(SVRMGT_STATE* ps, const char* who) {
    bool pending;
    {
        Sys_spin_guard g(&ps->slock);
        pending = ps->stop_pending;
    }
    if (!pending)
        return;
    Sys_trace(6, "%s: now completing pending stop request\n", who);
    std::printf("%s: now completing pending stop request\n", who);
    fflush(stdout);
    Svrmgt_complete_stop(ps);
}

// Steps 2 to 4: whether the join may go ahead; under the lock. *already: the host is joining or a member.
bool join_allowed(SVRMGT_STATE* ps, bool* already) {
    SVRMGT_HSDESCR* L = ps->plocal;
    if (!ps->params_ok || !ps->host_id_ok) {
        if (!ps->params_ok)
            Svrmgt_log_event(13, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 70, "%s", "");
        Svrmgt_log_event(13, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 70, "%s",
                         "The selected network interface is not available.");
        return false;
    }
    const ULONG gver = ps->plast_glob->store_ver;
    if ((ps->store_ver != 0 && ps->store_ver != SVRMGT_STORE_VERSION) || gver == 0xFFFF) {
        Sys_trace(0, "New join failed because of incompatible version (%d, store ver. %d; global ver %d).\n",
                  (int)SVRMGT_STORE_VERSION, (int)ps->store_ver, (int)gver);
        Svrmgt_log_event(32, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 71, "%s", "");
        return false;
    }
    const SVRMGT_HSTAT& st = L->hstat;
    if (ps->global_leave || st.hinfo.status != SVRMGT_HOST_INACTIVE ||
        st.memb_status != SVRMGT_HOST_INACTIVE || st.seeking) {
        Sys_trace(0, "Join failed because host isolated, not inactive, or already joining (%d %d %d %d)\n",
                  (int)st.hinfo.status, (int)st.memb_status, (int)st.seeking, (int)ps->global_leave);
        *already =
            st.seeking || st.hinfo.status == SVRMGT_HOST_JOINING || st.hinfo.status == SVRMGT_HOST_ACTIVE;
        return false;
    }
    return true;
}

bool ssl_on(SVRMGT_STATE* ps) {
    Sys_spin_guard g(&ps->slock);
    return ps->ssl_active != 0;
}

// Closes the client service (plain and TLS listeners).
void close_to_clients(SVRMGT_STATE* ps) {
    FILT_STATE* pf = Svrmgt_filt(ps);
    if (pf == nullptr)
        return;
    Filt_stop_server(pf);
    if (ssl_on(ps) && Filt_SSL_stop(pf) != 1)
        Sys_trace(0, "Error: could not stop SSL listener for service connections\n");
}

void set_own_client_opening(SVRMGT_STATE* ps, bool opening) {
    if (FILT_STATE* pf = Svrmgt_filt(ps))
        Filt_set_own_client_opening(pf, opening);
}

// Step 8: open the host to clients once it is a member.
void open_to_clients(SVRMGT_STATE* ps) {
    FILT_STATE* pf = Svrmgt_filt(ps);
    if (pf == nullptr)
        return; // the request service is down: the process is ending
    Filt_start_server(pf);
    if (ssl_on(ps) && Filt_SSL_start(pf) != 1)
        Sys_trace(0, "Error: could not start SSL listener for service connections (1)\n");
    sched_yield();
    Svrmgt_open_svccli(ps);
    // The grids of the IG list run here too, read through the process's own client, which exists from now.
    Filt_ig_restore_async(pf);
    start_br_worker(ps);
    Svrmgt_autostart_repl(ps);
}

// Steps 6 and 7: seek, wait for the commit; true when the host became a member.
bool seek_and_wait(SVRMGT_STATE* ps) {
    SVRMGT_HSDESCR* L = ps->plocal;
    int r = Event_wait(join_event(ps), kJoinWaitMs);
    if (r == 1) {
        Sys_spin_guard g(&ps->slock);
        SYS_ASSERT(!L->hstat.seeking);
        return L->hstat.hinfo.status != SVRMGT_HOST_INACTIVE;
    }
    Svrmgt_log_event(13, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 72, "%s",
                     "This host timed out waiting to join.");
    bool pending, member;
    {
        Sys_spin_guard g(&ps->slock);
        member = L->hstat.hinfo.status == SVRMGT_HOST_ACTIVE;
        if (!member) {
            L->hstat.seeking = 0;
            L->hstat.hinfo.status = SVRMGT_HOST_INACTIVE;
        }
        ps->join_timed_out = 1;
        pending = ps->stop_pending;
    }
    Svrmgt_update_status(ps);
    if (pending) {
        Sys_trace(0, "Join failed to complete; stopping the service now.\n");
        Svrmgt_complete_stop(ps);
        return false;
    }
    Sys_trace(0, "Join failed to complete; restarting the service.\n");
    Svrmgt_start_restarter(ps);
    return member;
}

void* Joiner(void* arg) {
    auto* ps = static_cast<SVRMGT_STATE*>(arg);
    Svrmgt_set_role(SVRMGT_ROLE_JOINER);
    Sys_trace(6, "Joiner: start\n");
    bool member = false, already = false, tried = false;
    {
        Sys_spin_guard g(&ps->slock);
        ps->join_timed_out = 0;
        tried = join_allowed(ps, &already);
        if (tried) {
            Sys_trace(0, "The local host is joining the store.\n");
            Svrmgt_log_event(12, SYS_LOG_SEV_INFO, SVRMGT_EVCAT_SVRMGT, 73, "%s",
                             "The local host is joining the store.");
        }
    }
    // From the commit on the host is active and takes partitions, while its own client has yet to register
    // the workers of store test and clear: the service waits for them rather than fail their invocations.
    set_own_client_opening(ps, tried);
    if (tried) {
        bool traced = false;
        for (ULONG n = 0;; n++) {
            SYS_ASSERT_TEXT(n < SVRMGT_MAX_LOOP, "FALSE");
            {
                Sys_spin_guard g(&ps->slock);
                if (ps->memb_known) {
                    ps->plocal->hstat.seeking = 1;
                    ps->plocal->hstat.hinfo.status = SVRMGT_HOST_JOINING;
                    break;
                }
                if (!traced)
                    Sys_trace(0, "Determine current membership before joining...\n");
                traced = true;
            }
            Thread_sleep(kMembPollMs);
        }
        Svrmgt_update_status(ps);
        member = seek_and_wait(ps);
    }
    if (member) {
        bool pending;
        {
            Sys_spin_guard g(&ps->slock);
            pending = ps->stop_pending;
        }
        if (pending)
            complete_pending_stop(ps, "Joiner");
        else
            open_to_clients(ps);
    } else if (!already) {
        Sys_trace(0, "Join failed to complete\n");
        complete_pending_stop(ps, "Joiner");
    } else {
        complete_pending_stop(ps, "Joiner");
    }
    set_own_client_opening(ps, false);
    Sys_spin_guard g(&ps->slock);
    ps->thrd_joiner = NULLTHREADID;
    Sys_trace(6, "Joiner: end\n");
    return nullptr;
}

// ---- the Leaver -------------------------------------------------------------------------------------------

// Waits for the leave event until the leave state reaches want; false on timeout or when a global leave
// overtook this one (*aborted).
bool wait_state(SVRMGT_STATE* ps, ULONG want, int ms, bool* aborted) {
    for (ULONG n = 0;; n++) {
        SYS_ASSERT_TEXT(n < SVRMGT_MAX_LOOP, "FALSE");
        {
            Sys_spin_guard g(&ps->slock);
            if (ps->plocal->hstat.hinfo.status != SVRMGT_HOST_LEAVING) {
                *aborted = true;
                return false;
            }
            if (ps->lcl_leave_state >= want)
                return true;
        }
        if (Event_wait(leave_event(ps), ms) != 1)
            return false;
    }
}

// The configured capacity, given back after a leave and when a leave gives up.
void restore_capacity(SVRMGT_STATE* ps) {
    if (PART_STATE* pp = Svrmgt_part(ps))
        Part_set_capacity(pp, ps->store_weight);
}

void leave_failed(SVRMGT_STATE* ps) {
    restore_capacity(ps);
    Svrmgt_log_event(26, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 74, "%s",
                     "This host timed out waiting to leave.");
    bool pending;
    {
        Sys_spin_guard g(&ps->slock);
        pending = ps->stop_pending;
        ps->leave_timed_out = 1;
    }
    if (pending) {
        Sys_trace(0, "Leave failed to complete; stopping the service now.\n");
        Svrmgt_complete_stop(ps);
    } else {
        Sys_trace(0, "Leave failed to complete; restarting the service.\n");
        Svrmgt_start_restarter(ps);
    }
}

// Step 5: with other members, the capacity goes to 0 and the plan for the leaver moves every partition away;
// the partition layer reports when it is done. Alone, there is nobody to shed to.
bool shed_partitions(SVRMGT_STATE* ps, bool* aborted) {
    PART_STATE* pp = Svrmgt_part(ps);
    ULONG members;
    {
        Sys_spin_guard g(&ps->slock);
        members = ps->memb_nhosts;
    }
    if (pp == nullptr || members <= 1) {
        Sys_spin_guard g(&ps->slock);
        ps->lcl_leave_state = SVRMGT_LCL_LV_REBAL_DONE;
        return true;
    }
    Part_set_nrebal_epoch(pp, 1);
    Part_set_capacity(pp, 0);
    Sys_trace(6, "Local host's capacity set to zero; wait for rebalancing\n");
    Svrmgt_update_status(ps);
    const bool done = wait_state(ps, SVRMGT_LCL_LV_REBAL_DONE, kLeaveStepMs, aborted);
    Part_set_nrebal_epoch(pp, 0);
    if (done && Part_get_load(pp) != 0) {
        Sys_trace(0, "Local host failed to shed load.\n");
        return false;
    }
    return done;
}

void say(const char* text) {
    Sys_trace(6, "%s\n", text);
    std::printf("%s\n", text);
    fflush(stdout);
}

// Steps 4 to 7 once the host is the current leaver; false on failure (already reported as aborted when
// *aborted).
bool leave_steps(SVRMGT_STATE* ps, bool* aborted) {
    say("Leaver: now rebalance and notify leave start");
    {
        Sys_spin_guard g(&ps->slock);
        SYS_ASSERT(ps->lcl_leave_state == SVRMGT_LCL_LV_LEAVER);
        ps->lcl_leave_state = SVRMGT_LCL_LV_REBALANCING;
    }
    stop_br_worker(ps);
    close_to_clients(ps);
    if (!shed_partitions(ps, aborted))
        return false;
    say("Leaver: now set rebal_done and notify membership");
    {
        Sys_spin_guard g(&ps->slock);
        ps->plocal->hstat.rebal_done = 1;
    }
    Svrmgt_update_status(ps);
    if (!wait_state(ps, SVRMGT_LCL_LV_READY, kLeaveStepMs, aborted))
        return false;
    say("Leaver: now set lv_done and leave membership");
    {
        Sys_spin_guard g(&ps->slock);
        SYS_ASSERT(ps->plocal->hstat.rebal_done && ps->lcl_leave_state == SVRMGT_LCL_LV_READY);
        ps->lcl_leave_state = SVRMGT_LCL_LV_LEAVING;
    }
    // The neighbours have taken over: replication holds no quorum of this host any more.
    if (PART_STATE* pp = Svrmgt_part(ps))
        Repl_check_qdescr_cleaned(&pp->repl);
    {
        Sys_spin_guard g(&ps->slock);
        ps->plocal->hstat.lv_done = 1;
    }
    Svrmgt_update_status(ps);
    return wait_state(ps, SVRMGT_LCL_LV_LEAVEDONE, kLeaveStepMs, aborted);
}

// Step 7 after the commit: the host is inactive; its layers let go of what served the store, a pending stop
// completes, and after a pause the memory the store no longer uses goes back.
void left_store(SVRMGT_STATE* ps) {
    if (FILT_STATE* pf = Svrmgt_filt(ps))
        Filt_notify_inactive(pf);
    Svrmgt_stop_repl(ps);
    restore_capacity(ps);
    {
        Sys_spin_guard g(&ps->slock);
        ps->thrd_leaver = NULLTHREADID;
    }
    say("Leaver: local leave was successfully completed.");
    // A host outside the store serves no Redis-protocol client: each connected one ends after its next
    // request.
    if (FILT_STATE* pf = Svrmgt_filt(ps))
        Filt_stop_ra_clients(pf);
    complete_pending_stop(ps, "Leaver");
    Thread_sleep(kLeftFreeMemMs);
    const int f = Sys_free_mem();
    Sys_trace(0, "Local host freeing unused memory buffers after leaving the store (%d)\n", f);
}

// A leave taken while the Joiner still opens the host to clients starts once the Joiner has ended, so the
// service port it opens is the one the leave closes. Its client calls all have time limits; the bound is
// only against a Joiner that never returns.
void wait_for_joiner(SVRMGT_STATE* ps) {
    if (!Svrmgt_wait_for_joiner(ps, kLeaverJoinerWaitMs,
                                "Leaver: waiting for the join to open the host to clients first\n"))
        Sys_trace(0, "Leaver: the joiner has not ended after %u s; leaving anyway\n",
                  unsigned(kLeaverJoinerWaitMs / 1000));
}

void* Leaver(void* arg) {
    auto* ps = static_cast<SVRMGT_STATE*>(arg);
    Svrmgt_set_role(SVRMGT_ROLE_LEAVER);
    wait_for_joiner(ps);
    bool ok = true;
    {
        Sys_spin_guard g(&ps->slock);
        ps->leave_timed_out = 0;
        SVRMGT_HSTAT& st = ps->plocal->hstat;
        if (st.hinfo.status != SVRMGT_HOST_ACTIVE || st.memb_status != SVRMGT_HOST_ACTIVE ||
            ps->lcl_leave_state != 0) {
            Svrmgt_log_event(26, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 75, "%s",
                             "This host cannot leave because it is not active or already leaving.");
            Sys_trace(0, "Leave failed: host not active or already leaving\n");
            ok = false;
        } else {
            st.hinfo.status = SVRMGT_HOST_LEAVING;
            ps->lcl_leave_state = SVRMGT_LCL_LV_WAITING;
            st.lv_seeking = 1;
        }
    }
    if (ok) {
        Svrmgt_update_status(ps);
        Sys_trace(0, "The local host is leaving the store.\n");
        Svrmgt_log_event(19, SYS_LOG_SEV_INFO, SVRMGT_EVCAT_SVRMGT, 76, "%s", "");
        bool aborted = false;
        bool done =
            wait_state(ps, SVRMGT_LCL_LV_LEAVER, kLeaveGrantMs, &aborted) && leave_steps(ps, &aborted);
        if (aborted) {
            Sys_trace(0, "Local leave request aborted by global leave request\n");
        } else if (!done) {
            leave_failed(ps);
        } else {
            {
                Sys_spin_guard g(&ps->slock);
                ps->plocal->hstat.hinfo.status = SVRMGT_HOST_INACTIVE;
                ps->lcl_leave_state = 0;
                ps->have_glob = 0;
            }
            Svrmgt_update_status(ps);
            left_store(ps);
            return nullptr;
        }
    }
    Sys_spin_guard g(&ps->slock);
    ps->thrd_leaver = NULLTHREADID;
    return nullptr;
}

} // namespace

bool Svrmgt_wait_for_joiner(SVRMGT_STATE* ps, ULONG max_ms, const char* trace) {
    bool traced = false;
    for (ULONG waited = 0; waited < max_ms; waited += kJoinerPollMs) {
        {
            Sys_spin_guard g(&ps->slock);
            if (ps->thrd_joiner == NULLTHREADID)
                return true;
        }
        if (!traced)
            Sys_trace(0, "%s", trace);
        traced = true;
        Thread_sleep(kJoinerPollMs);
    }
    return false;
}

bool Svrmgt_start_joiner(SVRMGT_STATE* ps) {
    Sys_spin_guard g(&ps->slock);
    if (ps->thrd_joiner != NULLTHREADID)
        return false;
    ps->thrd_joiner = Thread_fork(Joiner, ps);
    SYS_ASSERT_TEXT(ps->thrd_joiner != NULLTHREADID, "psvrmgt->thrd_joiner != NULLTHREADID");
    return true;
}

bool Svrmgt_start_leaver(SVRMGT_STATE* ps) {
    Sys_spin_guard g(&ps->slock);
    if (ps->thrd_leaver != NULLTHREADID)
        return false;
    ps->thrd_leaver = Thread_fork(Leaver, ps);
    SYS_ASSERT_TEXT(ps->thrd_leaver != NULLTHREADID, "psvrmgt->thrd_leaver != NULLTHREADID");
    return true;
}

void Svrmgt_leaver_named(SVRMGT_STATE* ps) {
    Sys_spin_guard g(&ps->slock);
    if (ps->lcl_leave_state != SVRMGT_LCL_LV_WAITING)
        return;
    ps->lcl_leave_state = SVRMGT_LCL_LV_LEAVER;
    Event_signal(leave_event(ps));
}

void Svrmgt_leaver_rebalanced(SVRMGT_STATE* ps) {
    Sys_spin_guard g(&ps->slock);
    if (ps->lcl_leave_state != SVRMGT_LCL_LV_REBAL_DONE || !ps->plocal->hstat.rebal_done)
        return;
    Sys_trace(0, "Membership status: rebalancing done for local leaving host\n");
    ps->lcl_leave_state = SVRMGT_LCL_LV_NBOR_LVSTART;
    // The partition layer reports when the neighbours have taken over (Svrmgt_part_cb); without it there is
    // nothing to take over and they are done at once.
    if (PART_STATE* pp = Svrmgt_part(ps)) {
        Part_notify_leave_start(pp, 0, 0);
        return;
    }
    // The request service is down (the process is ending): nothing is left to hand over.
    ps->lcl_leave_state = SVRMGT_LCL_LV_READY;
    Event_signal(leave_event(ps));
}

void Svrmgt_local_left(SVRMGT_STATE* ps) {
    Sys_spin_guard g(&ps->slock);
    if (ps->plocal->hstat.hinfo.status != SVRMGT_HOST_LEAVING ||
        ps->lcl_leave_state != SVRMGT_LCL_LV_LEAVING) {
        // The root took this host off the ring without a leave of its own: it is no member any more.
        Sys_trace(0, "Tr [mgt-snm 5] %d %d\n", (int)ps->plocal->hstat.hinfo.status, (int)ps->lcl_leave_state);
        ps->plocal->hstat.hinfo.status = SVRMGT_HOST_INACTIVE;
        return;
    }
    ps->lcl_leave_state = SVRMGT_LCL_LV_LEAVEDONE;
    Event_signal(leave_event(ps));
}

void Svrmgt_leave_now(SVRMGT_STATE* ps, const char* detail) {
    stop_br_worker(ps);
    close_to_clients(ps);
    FILT_STATE* pf = Svrmgt_filt(ps);
    PART_STATE* pp = Svrmgt_part(ps);
    {
        Sys_spin_guard g(&ps->slock);
        SVRMGT_HSTAT& st = ps->plocal->hstat;
        st.hinfo.status = SVRMGT_HOST_INACTIVE;
        ps->lcl_leave_state = 0;
        ps->have_glob = 0;
        if (st.lv_seeking) {
            st.lv_seeking = 0;
            Event_signal(leave_event(ps));
        }
        // The host drops what it held: no client is served, no partition or quorum is kept. The partition
        // layer's host descriptors go with it, and with them every reference to them.
        if (pf != nullptr) {
            Filt_notify_inactive(pf);
            Filt_stop_ra_clients(pf);
        }
        if (pp != nullptr) {
            Part_reinit(pp);
            Repl_reinit(&pp->repl);
            QUEUE* hq = Svrmgt_queue(ps, SVRMGT_Q_HOSTS);
            for (LINK* l = Queue_front(hq); l != nullptr; l = Queue_next(hq, l))
                reinterpret_cast<SVRMGT_HSDESCR*>(l)->phdescr = nullptr;
        }
    }
    Svrmgt_reset_membership(ps); // takes the lock itself, and leaves it to tell the membership tree
    Svrmgt_update_status(ps);
    {
        Sys_spin_guard g(&ps->slock);
        ps->global_leave = 0;
    }
    Svrmgt_stop_repl(ps);
    Sys_trace(0, "This host has left the store.\n");
    Svrmgt_log_event(27, SYS_LOG_SEV_INFO, SVRMGT_EVCAT_SVRMGT, 77, "%s", detail);
    int f = Sys_free_mem();
    Sys_trace(0, "Local host freeing unused memory buffers after global leave operation (%d)\n", f);
}

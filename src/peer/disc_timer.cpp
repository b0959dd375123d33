// disc_timer: the timer thread of discovery. Each tick of an active discovery it ages the host table,
// decides whether the table is stable and whether all hosts agree, reports stability and agreement through
// the completion callback, declares agreement when this host is the lowest of a stable, agreeing table,
// multicasts this host's announcement, and ends the discovery on cancellation, time-out or after an
// agreement.
#include "peer/disc_int.h"

#include <cstring>
#include <vector>

namespace {

// Calls the completion callback without the lock, with a copy of the table (the receiver may grow the table
// meanwhile). slock held on entry and exit.
void report_unlocked(DISC_STATE* pdisc, int status, bool with_table) {
    std::vector<DISC_HOST_ENTRY> copy(pdisc->table, pdisc->table + pdisc->num_hosts);
    const ULONG n = pdisc->num_hosts;
    Spinlock_exit(&pdisc->slock);
    pdisc->completion_cb_funcp(pdisc->completion_user, status, with_table ? copy.data() : nullptr, n);
    Spinlock_enter(&pdisc->slock);
}

void reset_counters(DISC_STATE* pdisc) {
    pdisc->stable_ctr = pdisc->agree_ctr = pdisc->disagree_ctr = 0;
    pdisc->declared_ctr = pdisc->rcvd_ctr = pdisc->post_agree_ctr = 0;
}

// A re-request pending when a discovery would end: it starts over, keeping its table.
void restart(DISC_STATE* pdisc) {
    pdisc->re_request = pdisc->stable = pdisc->agree = pdisc->agree_rcvd = pdisc->agree_confirmed = 0;
    reset_counters(pdisc);
    pdisc->tick_count = 0;
}

ULONG own_entry(const DISC_STATE* pdisc) {
    for (ULONG i = 0; i < pdisc->num_hosts; ++i)
        if (pdisc->table[i].host_id == pdisc->host_id)
            return i;
    return MGTI_MAX_NHOSTS;
}

// Ages one entry that was heard on this tick or was not. Returns whether it was heard.
bool age_entry(DISC_STATE* pdisc, DISC_HOST_ENTRY& e, bool* all_agree) {
    const ULONG T = pdisc->mcast_count;
    if (e.updated) {
        if (e.lost)
            DISC_TRACE(0, "Multicast responses resumed from host %s e %d\n", Sys_ipstr(e.host_id),
                       static_cast<int>(e.epoch));
        e.updated = 0;
        e.lost = 0;
        e.missed_count = 0;
        if (e.stable_count < T)
            e.stable_count++;
        if (e.attributes_len < pdisc->num_agree ||
            memcmp(e.attributes, pdisc->ann.attributes, pdisc->num_agree) != 0) {
            *all_agree = false;
            DISC_TRACE(6, "Disc_timeout: NOT AGREED\n");
        }
        return true;
    }
    const bool post_agree_runs = pdisc->post_agree_ctr > 0 && pdisc->post_agree_ctr <= 5;
    if (e.missed_count < T + 3 && !post_agree_runs)
        e.missed_count++;
    if (e.missed_count >= T - 1) {
        if (e.stable || e.stable_count)
            e.nunstable++;
        e.stable = 0;
        e.stable_count = 0;
    }
    if (e.missed_count >= T + 3 && !e.lost) {
        e.lost = 1;
        DISC_TRACE(0, "Multicast responses lost from host %s e %d\n", Sys_ipstr(e.host_id),
                   static_cast<int>(e.epoch));
    }
    return false;
}

// The evaluation of the table, once per tick of an active discovery.
void evaluate(DISC_STATE* pdisc) {
    const ULONG T = pdisc->mcast_count;
    if (pdisc->settle_ctr < T)
        pdisc->settle_ctr++;
    const bool settled = pdisc->settle_ctr >= T;
    bool all_agree = true, blocks = false;
    ULONG total_stable = 0, lowest = pdisc->host_id;
    for (ULONG i = 0; i < pdisc->num_hosts; ++i) {
        DISC_HOST_ENTRY& e = pdisc->table[i];
        const bool heard = age_entry(pdisc, e, &all_agree);
        if (e.stable_count >= T) {
            e.stable = 1;
            total_stable++;
        }
        if (!e.stable && !e.lost)
            blocks = true;
        if ((heard || e.missed_count < T - 1) && e.host_id < lowest)
            lowest = e.host_id;
    }
    if (total_stable == 0 || blocks || !settled) {
        pdisc->stable = 0;
        pdisc->stable_ctr = pdisc->agree_ctr = pdisc->disagree_ctr = 0;
        DISC_TRACE(4, "Disc_timeout: not done; total_stable %d, num_hosts %d\n",
                   static_cast<int>(total_stable), static_cast<int>(pdisc->num_hosts));
        return;
    }
    if (pdisc->stable_ctr < T)
        pdisc->stable_ctr++;
    if (pdisc->stable_ctr < T)
        return;
    pdisc->tick_count = 0; // a stable discovery does not time out
    if (all_agree) {
        if (pdisc->agree_ctr < T)
            pdisc->agree_ctr++;
        pdisc->disagree_ctr = 0;
    } else {
        if (pdisc->disagree_ctr < T)
            pdisc->disagree_ctr++;
        pdisc->agree_ctr = 0;
    }
    if (!pdisc->stable) {
        pdisc->stable = 1;
        DISC_TRACE(
            6,
            "Disc_timeout: report stable with total_stable %d, num_hosts %d req_user_wait %d agree_count %d, "
            "da_off %d err %d %d\n",
            static_cast<int>(total_stable), static_cast<int>(pdisc->num_hosts), 0,
            static_cast<int>(pdisc->agree_ctr), -1, 0, 0);
        report_unlocked(pdisc, DISC_STABLE, true);
        pdisc->refresh_due = 1;
    }
    if (pdisc->agree_ctr >= T && !pdisc->agree && lowest == pdisc->host_id) {
        pdisc->agree = 1;
        pdisc->agree_num++;
        pdisc->agreed_root = pdisc->host_id;
        pdisc->agreed_root_num = pdisc->agree_num;
        pdisc->declared_now = 1;
    }
    if (pdisc->disagree_ctr >= T) {
        pdisc->stable = pdisc->agree = 0;
        pdisc->stable_ctr = pdisc->agree_ctr = pdisc->disagree_ctr = 0;
    }
}

// Step 5: refreshes the attribute block when due (not after this host declared agreement) and, while a
// discovery is active, multicasts the announcement.
void announce(DISC_STATE* pdisc) {
    if (!pdisc->agree && pdisc->refresh_due) {
        pdisc->refresh_due = 0;
        DISC_TRACE(6, "Request user data\n");
        UCHAR buf[DISC_MAX_ATTRIBUTES] = {};
        ULONG check = 0;
        Spinlock_exit(&pdisc->slock);
        const ULONG n = pdisc->get_data_cb_funcp(pdisc->get_data_user, DISC_GET_DATA_ATTRIBUTES, buf, &check);
        Spinlock_enter(&pdisc->slock);
        SYS_ASSERT(n <= DISC_MAX_ATTRIBUTES && check <= n);
        for (ULONG i = 0; i < n; ++i) {
            if (pdisc->ann.attributes[i] != buf[i] && i < check)
                pdisc->settle_ctr = 0;
            pdisc->ann.attributes[i] = buf[i];
        }
        pdisc->ann.attributes_len = n;
        pdisc->check_len = check;
    }
    if (!pdisc->active)
        return;
    Disc_build_announcement(pdisc, &pdisc->ann);
    if (!pdisc->mcast_on || Disc_open_send(pdisc) != 1)
        return;
    DISC_DGRAM d = pdisc->ann;
    Comm_dgram_send(pdisc->pcomm, pdisc->send_hdl, pdisc->mcast_id, pdisc->mcast_port, &d, sizeof d);
}

// Steps 5 and 6 of the evaluation: a discovery ends some ticks after an agreement, or starts over when a
// re-request is pending.
void after_agreement(DISC_STATE* pdisc) {
    bool done = false;
    if (pdisc->agree) {
        pdisc->declared_ctr++;
        done = pdisc->declared_ctr > 5 || (pdisc->declared_ctr > 1 && !pdisc->responding);
    } else if (pdisc->agree_rcvd) {
        if (pdisc->rcvd_ctr++ == 0) {
            pdisc->tick_count = 0;
            pdisc->refresh_due = 1;
        } else {
            done = pdisc->agree_confirmed || pdisc->rcvd_ctr > 6;
        }
    }
    if (!done)
        return;
    if (pdisc->re_request)
        restart(pdisc);
    else
        Disc_end(pdisc);
}

} // namespace

void Disc_pass(DISC_STATE* pdisc) {
    if (pdisc->active) {
        if (pdisc->tick_count++ == 0)
            pdisc->refresh_ctr = 0;
        if (++pdisc->refresh_ctr >= 4 * pdisc->mcast_count) {
            pdisc->refresh_ctr = 0;
            pdisc->refresh_due = 1;
        }
        if ((pdisc->agree || pdisc->agree_rcvd) && pdisc->post_agree_ctr <= 5)
            pdisc->post_agree_ctr++;
        if (pdisc->cancel) {
            DISC_TRACE(6, "Disc_timeout: discovery cancelled\n");
            report_unlocked(pdisc, DISC_CANCELLED, false);
            Disc_end(pdisc);
            return;
        }
        if (pdisc->tick_count >= pdisc->tick_limit) {
            DISC_TRACE(6, "Disc_timeout: discovery timed out\n");
            report_unlocked(pdisc, DISC_TIMED_OUT, true);
            Disc_end(pdisc);
            Disc_request_reopen(pdisc);
            return;
        }
        evaluate(pdisc);
    }
    announce(pdisc);
    if (pdisc->declared_now) {
        pdisc->declared_now = 0;
        const ULONG own = own_entry(pdisc);
        if (own < pdisc->num_hosts) {
            pdisc->completion_cb_funcp(pdisc->completion_user, DISC_AGREEMENT, pdisc->table, own);
            Disc_pack(pdisc);
            pdisc->refresh_due = 1;
        }
    }
    if (pdisc->active)
        after_agreement(pdisc);
}

void Disc_end(DISC_STATE* pdisc) {
    pdisc->cancel = pdisc->re_request = pdisc->active = 0;
    pdisc->stable = pdisc->agree = pdisc->agree_rcvd = pdisc->agree_confirmed = 0;
    pdisc->tick_count = 0;
    reset_counters(pdisc);
    memset(pdisc->table, 0, sizeof(DISC_HOST_ENTRY) * pdisc->num_host_slots);
    pdisc->num_hosts = 0;
    pdisc->refresh_due = 1;
}

void Disc_pack(DISC_STATE* pdisc) {
    ULONG i = 0;
    while (i < pdisc->num_hosts) {
        if (!pdisc->table[i].lost) {
            ++i;
            continue;
        }
        // The hole takes the last entry that is not lost (the order of the others is not kept).
        ULONG last = pdisc->num_hosts - 1;
        while (last > i && pdisc->table[last].lost) {
            DISC_TRACE(6, "Disc_pack: remove last missing host %s for index %d\n",
                       Sys_ipstr(pdisc->table[last].host_id), static_cast<int>(last));
            memset(&pdisc->table[last], 0, sizeof(DISC_HOST_ENTRY));
            --last;
        }
        DISC_TRACE(6, "Disc_pack: remove missing host %s for index %d\n", Sys_ipstr(pdisc->table[i].host_id),
                   static_cast<int>(i));
        if (last > i) {
            DISC_TRACE(6, "Disc_pack: replace last host %s in index %d\n",
                       Sys_ipstr(pdisc->table[last].host_id), static_cast<int>(i));
            pdisc->table[i] = pdisc->table[last];
        }
        memset(&pdisc->table[last], 0, sizeof(DISC_HOST_ENTRY));
        pdisc->num_hosts = last;
    }
}

void* Disc_timeout(void* arg) {
    auto* pdisc = static_cast<DISC_STATE*>(arg);
    SYS_ASSERT(pdisc->get_data_cb_funcp != NULL && pdisc->completion_cb_funcp != NULL);
    SYS_ASSERT(pdisc->mcast_count >= MGTI_MIN_MCAST_COUNT && pdisc->mcast_count <= MGTI_MAX_MCAST_COUNT);
    {
        Sys_spin_guard g(&pdisc->slock);
        memset(pdisc->ann.attributes, 0, sizeof pdisc->ann.attributes);
    }
    Thread_sleep(DISC_START_WAIT_MS);
    Spinlock_enter(&pdisc->slock);
    for (;;) {
        while (!pdisc->active && !pdisc->responding && !pdisc->disabled) {
            pdisc->timer_idle = 1;
            Spinlock_exit(&pdisc->slock);
            Event_wait(&pdisc->event, -1);
            Spinlock_enter(&pdisc->slock);
            pdisc->timer_idle = 0;
        }
        if (pdisc->disabled)
            break;
        Disc_pass(pdisc);
        pdisc->responding = 0;
        const ULONG ival = pdisc->tout_ival;
        SYS_ASSERT(ival >= 50 && ival <= 3000);
        Spinlock_exit(&pdisc->slock);
        Thread_sleep(ival);
        Spinlock_enter(&pdisc->slock);
        if (pdisc->disabled)
            break;
    }
    DISC_TRACE(0, "Tr [dis-tim 0]\n");
    pdisc->thrd_timeout = NULLTHREADID;
    if (pdisc->thrd_receiver == NULLTHREADID) {
        Disc_end(pdisc);
        pdisc->responding = pdisc->timer_idle = 0;
        DISC_TRACE(0, "Tr [dis-rei 0]\n");
    }
    Spinlock_exit(&pdisc->slock);
    return nullptr;
}

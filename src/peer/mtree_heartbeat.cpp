// mtree_heartbeat: heartbeats and failure detection. Every hb_tout (250 ms) each member sends its predecessor
// a status of its whole subtree (who was heard, who is stable, who is missing) with the user's status block
// merged over the subtree; the predecessor answers with the current global status, which the root makes from
// the merged status through the user callback. A successor that stops reporting is declared missing after
// max_missing (M) missed intervals of two ticks; a member whose predecessor stops answering for M ticks
// looks for a substitute among the lower indexes and, finding none, acts as the root of its part of the
// tree. Only a host acting as root changes the membership: after hosts were missing for M x D ticks (D the
// tree depth) and once every host it accounts for is stable or missing, it forms a membership of itself and
// its stable hosts above it.
#include "peer/mtree_int.h"

#include "util/util.h"

#include <cstring>
#include <vector>

namespace {

// ---- the global status block: its first 8 bytes belong to the tree ----------------------------------------

struct GlobHead {
    ULONG flags; // bit 0: free the block at its last reference
    ULONG refs;
};

GlobHead* head_of(void* block) {
    return static_cast<GlobHead*>(block);
}

// Replaces the global status block (state_lock held). A block the tree owns is freed now when nobody
// delivers it, else at its last reference.
void install_glob(MTREE_STATE* ptree, void* block, ULONG len, bool owned) {
    if (ptree->pglob_stat && ptree->glob_stat_owned) {
        GlobHead* h = head_of(ptree->pglob_stat);
        if (h->refs == 0)
            Sys_free(ptree->pglob_stat);
        else
            h->flags |= 1;
    }
    ptree->pglob_stat = block;
    ptree->glob_stat_len = len;
    ptree->glob_stat_owned = owned ? 1 : 0;
}

void drop_ref(void* block) {
    GlobHead* h = head_of(block);
    SYS_ASSERT(h->refs >= 1);
    if (--h->refs == 0 && (h->flags & 1))
        Sys_free(block);
}

// ---- one tick
// ------------------------------------------------------------------------------------------------

struct Tick {
    MTREE_TREE_STATUS A{}, B{}; // A: every successor slot, decides stability here; B: tree slots, sent up
    ULONG M = 0, D = 0;
    ULONGLONG id = 0;
    bool acting_root = false;
    bool all_stable = false;
    void* local = nullptr; // the merged local status block (the callee's)
    ULONG local_len = 0;
};

void or_into(MTREE_TREE_STATUS& t, const MTREE_TREE_STATUS& s) {
    for (ULONG w = 0; w < MTREE_DEF_HVECSZ; ++w) {
        t.hvec[w] |= s.hvec[w];
        t.stable_hvec[w] |= s.stable_hvec[w];
        t.missing_hvec[w] |= s.missing_hvec[w];
    }
}

// Step 11: how late a peer was (n missed intervals); recommends a lower network performance factor when the
// lateness grows by more than 2 beyond the largest seen.
void note_lateness(MTREE_STATE* ptree, ULONG n, ULONG host, bool succ) {
    if (n <= ptree->max_delay)
        return;
    const ULONG old = ptree->max_delay;
    ptree->max_delay = n;
    if (n <= old + 2)
        return;
    const ULONG f = Sys_get_npf(10, 100, 10, n + 10);
    if (f < ptree->rec_npf) {
        if (succ)
            MTREE_TRACE(0, "Warning: recommend npf change to %d due to delays from host(s) %s (%d)\n",
                        static_cast<int>(f), Sys_ipstr(host), static_cast<int>(ptree->max_delay));
        else
            MTREE_TRACE(0, "Warning: recommend npf change to %d due to delays from host %s (%d)\n",
                        static_cast<int>(f), Sys_ipstr(host), static_cast<int>(ptree->max_delay));
        ptree->rec_npf = f;
        ptree->npf_advice = 1;
    }
}

// Step 3: every successor slot, heard or silent, into A (and the tree's slots into B). state_lock held.
void account_successors(MTREE_STATE* ptree, Tick& t) {
    for (ULONG i = 0; i < ptree->nsucc; ++i) {
        MTREE_SUCC& s = ptree->succ[i];
        SYS_ASSERT(s.succ_hindex < ptree->nhosts);
        const ULONG host = ptree->mast_hlist[s.succ_hindex].host_id;
        const bool tree_slot = i < ptree->ntree_succ;
        bool present = true;
        if (s.succ_heard) {
            s.succ_heard = 0;
            if (s.succ_ontime < 5)
                s.succ_ontime++;
            else
                s.succ_stable = 1;
            note_lateness(ptree, s.succ_nmissing, host, true);
            s.succ_tick = 0;
            s.succ_nmissing = 0;
            s.succ_missing = 0;
        } else {
            if (s.succ_nmissing > 1 && (s.succ_ontime || s.succ_stable)) {
                s.succ_ontime = 0;
                s.succ_stable = 0;
                MTREE_TRACE(5, "Timeout: succ %s is not stable: nmissing %d\n", Sys_ipstr(host),
                            static_cast<int>(s.succ_nmissing));
            }
            if (s.succ_rlost && !s.succ_missing) {
                // Its status connection ended and nothing came since: its daemon is gone (or it lost this
                // host, as a successor that cannot reach its predecessor does). It is missing now, as a
                // predecessor that cannot be reached is within a tick, so that a killed leaf is noticed as
                // soon as a killed inner host; the root still waits M x D ticks, and a successor that only
                // made its connection anew reports on the new one within them and is present again.
                s.succ_tick = s.succ_tick_limit;
                s.succ_nmissing = t.M;
            }
            if (s.succ_tick < s.succ_tick_limit) {
                s.succ_tick++;
            } else {
                s.succ_tick = 0;
                if (s.succ_nmissing < t.M) {
                    s.succ_nmissing++;
                } else if (!s.succ_missing) {
                    s.succ_missing = 1;
                    if (s.succ_hdl) {
                        MTREE_TRACE(5, "Mtree_timeout: close succ hdl (%d) %d\n", static_cast<int>(i),
                                    static_cast<int>(s.succ_hdl));
                        Comm_close(ptree->pcomm, s.succ_hdl);
                        s.succ_hdl = 0;
                    }
                    MTREE_TRACE(0, "Tr [mtr-tim 2s] %s %d %d\n", Sys_ipstr(host),
                                static_cast<int>(s.succ_tick_limit), static_cast<int>(s.succ_nmissing));
                }
            }
            present = !s.succ_missing;
        }
        MTREE_TREE_STATUS* both[2] = {&t.A, tree_slot ? &t.B : nullptr};
        for (MTREE_TREE_STATUS* ts : both) {
            if (ts == nullptr)
                continue;
            Mtree_set_host_bit(ts->hvec, s.succ_hindex);
            if (!present) {
                Mtree_set_host_bit(ts->missing_hvec, s.succ_hindex);
            } else {
                if (s.succ_has_stat)
                    or_into(*ts, s.succ_tstat);
                if (s.succ_stable)
                    Mtree_set_host_bit(ts->stable_hvec, s.succ_hindex);
            }
        }
        if (!present) {
            // Its descendants are no longer accounted for.
            s.succ_has_stat = 0;
            memset(&s.succ_tstat, 0, sizeof s.succ_tstat);
            if (s.succ_puser_stat) {
                Sys_free(s.succ_puser_stat);
                s.succ_puser_stat = nullptr;
            }
            s.succ_ustat_len = 0;
        }
    }
}

// Step 6: every host accounted for in A is stable or missing, and none is both.
bool all_stable(const MTREE_TREE_STATUS& A) {
    static ULONG occurrences = 0;
    for (ULONG w = 0; w < MTREE_DEF_HVECSZ; ++w) {
        if (A.stable_hvec[w] & A.missing_hvec[w]) {
            if (occurrences++ % 1000 == 0)
                MTREE_TRACE(0, "Tr [mtr-mas 0] %d %llx %llx\n", static_cast<int>(w),
                            static_cast<unsigned long long>(A.stable_hvec[w]),
                            static_cast<unsigned long long>(A.missing_hvec[w]));
            return false;
        }
        const ULONGLONG combined = A.stable_hvec[w] | A.missing_hvec[w];
        if (A.hvec[w] != combined) {
            MTREE_TRACE(6, "Mtree_all_stable fails: i %d hvec %llx stable %llx missing %llx combined %llx\n",
                        static_cast<int>(w), static_cast<unsigned long long>(A.hvec[w]),
                        static_cast<unsigned long long>(A.stable_hvec[w]),
                        static_cast<unsigned long long>(A.missing_hvec[w]),
                        static_cast<unsigned long long>(combined));
            return false;
        }
    }
    return true;
}

// Step 4 for a host alone: it makes and delivers the global status itself.
void alone_global_status(MTREE_STATE* ptree, Tick& t) {
    void* g = nullptr;
    ULONG glen = 0;
    ptree->user_cb_funcp(ptree->user_data, MTREE_CB_REQ_GLOB_STAT, t.local, t.local_len, &g, &glen);
    if (g == nullptr || glen == 0)
        return;
    ptree->user_cb_funcp(ptree->user_data, MTREE_CB_GLOB_STAT, g, glen, nullptr, nullptr);
    Sys_spin_guard lk(&ptree->state_lock);
    install_glob(ptree, g, glen, false);
}

// Step 9: the status to the predecessor on connection h (a new one when 0). True when the next tick is to
// start at once (the predecessor could not be reached).
bool send_status(MTREE_STATE* ptree, Tick& t, COMM_HDL h, ULONG pred) {
    if (h == 0) {
        h = Mtree_connect_host(ptree, pred);
        if (h == 0) {
            MTREE_TRACE(0, "Tr [mtr-tim 5] %s\n", Sys_ipstr(pred));
            Sys_spin_guard g(&ptree->state_lock);
            ptree->pred_conn_failed = 1;
            return true;
        }
        Sys_spin_guard g(&ptree->state_lock);
        if (ptree->id != t.id) {
            MTREE_TRACE(5, "Mtree_timeout: close pred hdl bec memb changed %d to h %s\n", static_cast<int>(h),
                        Sys_ipstr(pred));
            MTREE_TRACE(0, "[mtr-tim 7] %llx %llx\n", static_cast<unsigned long long>(t.id),
                        static_cast<unsigned long long>(ptree->id));
            Comm_close(ptree->pcomm, h);
            return false;
        }
        MTREE_TRACE(5, "Create pred handle %d for host %s\n", static_cast<int>(h), Sys_ipstr(pred));
    }
    MTREE_MSGHDR hdr;
    ULONG nmissing;
    {
        Sys_spin_guard g(&ptree->state_lock);
        Mtree_init_hdr(ptree, &hdr, ptree->status_late ? MTREE_MSG_STATUS_LATE : MTREE_MSG_STATUS,
                       static_cast<ULONG>(sizeof(MTREE_TREE_STATUS)) + t.local_len);
        nmissing = ptree->pred_nmissing;
    }
    std::vector<UCHAR> body(sizeof(MTREE_TREE_STATUS) + t.local_len);
    memcpy(body.data(), &t.B, sizeof t.B);
    if (t.local_len)
        memcpy(body.data() + sizeof t.B, t.local, t.local_len);
    if (nmissing)
        MTREE_TRACE(5, "Mtree timeout: send status to pred %s, nmissing %d\n", Sys_ipstr(pred),
                    static_cast<int>(nmissing));
    const COMM_HDL used = h;
    if (Mtree_send_request(ptree, &hdr, body.data(), &h, pred) != 1) {
        MTREE_TRACE(5, "Mtree_timeout: cannot send status to pred %s (%d); hdl %d\n", Sys_ipstr(pred), -1,
                    static_cast<int>(used));
        MTREE_TRACE(5, "Mtree_timeout: close hdl-3 %d\n", static_cast<int>(used));
    } else if (nmissing >= 2) {
        MTREE_TRACE(5, "#### Must close hdl %d to pred %s due to pred_nmissing = %d\n", static_cast<int>(h),
                    Sys_ipstr(pred), static_cast<int>(nmissing));
    }
    Sys_spin_guard g(&ptree->state_lock);
    ptree->status_late = h != 0 && nmissing >= 2 ? 1 : 0;
    if (h == 0)
        return false;
    const bool same_pred =
        ptree->pred_hindex < ptree->nhosts && ptree->mast_hlist[ptree->pred_hindex].host_id == pred;
    if (ptree->id == t.id || same_pred) {
        if (ptree->pred_hdl == 0) {
            ptree->pred_hdl = h;
        } else {
            MTREE_TRACE(5, "Mcast_int: close EXTRA pred handle %d\n", static_cast<int>(h));
            Comm_close(ptree->pcomm, h);
        }
    } else {
        MTREE_TRACE(5, "Mcast_int: close STALE pred handle %d\n", static_cast<int>(h));
        Comm_close(ptree->pcomm, h);
    }
    return false;
}

// Step 10: a substitute predecessor among the lower indexes (from index 1 when the lost one was the root).
// The first host that answers a ping with this membership becomes the predecessor and gets the status at
// once; when none does, this host acts as root from the next tick on.
bool search_predecessor(MTREE_STATE* ptree, Tick& t) {
    std::vector<ULONG> hosts;
    ULONG start, local;
    {
        Sys_spin_guard g(&ptree->state_lock);
        ptree->pred_nmissing = 0;
        ptree->pred_tick = 0;
        ptree->pred_tick_limit = 1;
        ptree->pred_missing = 0;
        start = ptree->pred_hindex == 0 ? 1 : 0;
        ptree->pred_search_hindex = start;
        local = ptree->local_hindex;
        for (ULONG i = 0; i < ptree->nhosts; ++i)
            hosts.push_back(ptree->mast_hlist[i].host_id);
    }
    for (ULONG idx = start; idx < local && local != 1; ++idx) {
        MTREE_TRACE(0, "Tr [mtr-tim 3] %s (%d)\n", Sys_ipstr(hosts[idx]), static_cast<int>(idx));
        MTREE_MSGHDR req, rpy;
        {
            Sys_spin_guard g(&ptree->state_lock);
            Mtree_init_hdr(ptree, &req, MTREE_MSG_PING_REQ, 0);
        }
        COMM_HDL h = 0;
        const int r = Mtree_ask(ptree, hosts[idx], &req, MTREE_MSG_PING_RPY, &rpy, &h);
        const ULONGLONG rid = (static_cast<ULONGLONG>(static_cast<ULONG>(rpy.param)) << 32) | rpy.param2;
        {
            Sys_spin_guard g(&ptree->state_lock);
            if (ptree->id != t.id) {
                MTREE_TRACE(5, "Close hdl %d to new pred bec memb changed \n", static_cast<int>(h));
                MTREE_TRACE(0, "Tr [mtr-tim 6] %llx %llx\n", static_cast<unsigned long long>(t.id),
                            static_cast<unsigned long long>(ptree->id));
                Mtree_close(ptree, h);
                return false;
            }
            if (r == 1 && rid == t.id) {
                ptree->pred_hindex = idx;
                MTREE_TRACE(0, "Tr [mtr-tim 4] %s (%d) %d\n", Sys_ipstr(hosts[idx]), static_cast<int>(idx),
                            static_cast<int>(local));
            }
        }
        if (r == 1 && rid == t.id)
            return send_status(ptree, t, h, hosts[idx]);
        if (r == 1 || r == -2) {
            MTREE_TRACE(5, "Ping reply from %s: %llx %llx\n", Sys_ipstr(hosts[idx]),
                        static_cast<unsigned long long>(rid), static_cast<unsigned long long>(t.id));
            MTREE_TRACE(5, "Mtree_timed_read: close hdl (2) %d\n", static_cast<int>(h));
        }
        Mtree_close(ptree, h);
    }
    MTREE_TRACE(0, "Tr [mtr-tim 4a]\n");
    Sys_spin_guard g(&ptree->state_lock);
    if (ptree->id == t.id) {
        ptree->search_failed = 1;
        ptree->search_failed_id = t.id;
        ptree->search_ticks = 0;
    }
    return false;
}

// Steps 8 and 9 (or 10) of a member that does not act as root. state_lock held on entry, released on exit.
bool member_tick(MTREE_STATE* ptree, Tick& t) {
    Mtree_set_host_bit(t.A.hvec, ptree->local_hindex);
    Mtree_set_host_bit(t.B.hvec, ptree->local_hindex);
    SYS_ASSERT(ptree->pred_hindex < ptree->nhosts);
    const ULONG pred = ptree->mast_hlist[ptree->pred_hindex].host_id;
    COMM_HDL h = ptree->pred_hdl;
    ptree->pred_hdl = 0;
    const bool conn_failed = ptree->pred_conn_failed != 0;
    ptree->pred_conn_failed = 0;
    if (ptree->pred_heard) {
        ptree->pred_heard = 0;
        note_lateness(ptree, ptree->pred_nmissing, pred, false);
        ptree->pred_tick = 0;
        ptree->pred_nmissing = 0;
    } else {
        ptree->pred_tick = 0;
        if (ptree->pred_nmissing < t.M) {
            MTREE_TRACE(5, "Pred missing: count = %d last_ival = %d\n",
                        static_cast<int>(ptree->pred_nmissing), static_cast<int>(ptree->hb_tout));
            ptree->pred_nmissing += 1 + (conn_failed ? ptree->status_ticks : 0);
        } else if (!ptree->pred_missing) {
            ptree->pred_missing = 1;
            ptree->stable = 0;
            if (h) {
                MTREE_TRACE(5, "Mtree_timeout: close pred hdl %d\n", static_cast<int>(h));
                Comm_close(ptree->pcomm, h);
                h = 0;
            }
            MTREE_TRACE(0, "Tr [mtr-tim 2p] %s %d\n", Sys_ipstr(pred),
                        static_cast<int>(ptree->pred_nmissing));
        }
    }
    const bool missing = ptree->pred_missing != 0;
    Spinlock_exit(&ptree->state_lock);
    if (missing) {
        Mtree_close(ptree, h);
        return search_predecessor(ptree, t);
    }
    return send_status(ptree, t, h, pred);
}

// Step 12: a host acting as root decides a new membership of itself and its stable hosts above it, once
// hosts were missing (or its search failed) for M x D ticks and every host it accounts for is stable or
// missing. state_lock held on entry, released on exit.
void acting_root_tick(MTREE_STATE* ptree, Tick& t) {
    const ULONG L = t.M * t.D;
    bool any_missing = false;
    for (ULONG w = 0; w < MTREE_DEF_HVECSZ; ++w)
        any_missing = any_missing || t.A.missing_hvec[w] != 0;
    const bool failed = ptree->search_failed && ptree->search_failed_id == t.id;
    bool decide = false;
    if (any_missing) {
        if (failed) {
            if (ptree->search_ticks >= L)
                decide = true;
            else
                ptree->search_ticks++;
        }
        if (!decide) {
            if (ptree->missing_ticks < L)
                ptree->missing_ticks++;
            else
                decide = true;
        }
    } else if (!failed) {
        ptree->missing_ticks = ptree->search_ticks = 0;
    } else {
        ptree->missing_ticks = 0;
        if (ptree->search_ticks < L)
            ptree->search_ticks++;
        else
            decide = true;
    }
    if (!decide || !t.all_stable) {
        Spinlock_exit(&ptree->state_lock);
        return;
    }
    MTREE_TRACE(5, "Mtree_timeout: changing to new stable membership due to missing host(s) (%d %d)\n",
                static_cast<int>(ptree->missing_ticks), static_cast<int>(ptree->search_ticks));
    std::vector<MTREE_HOST_ENTRY> l;
    l.push_back(ptree->mast_hlist[ptree->local_hindex]);
    for (ULONG i = 0; i < ptree->local_hindex; ++i)
        MTREE_TRACE(0, "Tr [mtr-tim 0] %s %d\n", Sys_ipstr(ptree->mast_hlist[i].host_id),
                    static_cast<int>(i));
    for (ULONG i = ptree->local_hindex + 1; i < ptree->nhosts; ++i) {
        if (Mtree_host_bit_is_set(t.A.stable_hvec, i))
            l.push_back(ptree->mast_hlist[i]);
        else
            MTREE_TRACE(0, "Tr [mtr-tim 0a] %s\n", Sys_ipstr(ptree->mast_hlist[i].host_id));
    }
    Spinlock_exit(&ptree->state_lock);
    if (l.size() >= ptree->nhosts)
        return; // nothing to leave out after all
    // Memberships are committed and delivered in order: cb_lock before state_lock, and the decision holds
    // only for the membership it was made in.
    Lock_enter(&ptree->cb_lock, -1);
    bool done = false;
    {
        Sys_spin_guard g(&ptree->state_lock);
        if (ptree->state == MTREE_CONNECTED && ptree->id == t.id) {
            Mtree_create_new_membership(ptree, l.data(), static_cast<ULONG>(l.size()));
            ptree->missing_ticks = ptree->search_ticks = 0;
            ptree->search_failed = 0;
            done = true;
        }
    }
    if (done)
        Mtree_announce(ptree, "Tr [mtr-tim 1] %d\n");
    Lock_exit(&ptree->cb_lock);
}

// A tick that comes after the heartbeat stalled (the process stopped, or starved of processor time) for
// longer than the hosts next to it in the tree wait before they count it missing (M heartbeats): meanwhile
// its group may have dropped this host and gone on without it, while its own counts, which advance by ticks,
// still describe the group it had. It does not count as stable until every successor has either reported
// since or been declared missing (2 M + 2 ticks), so that what it tells others about its group is no older
// than the group. state_lock held.
void note_stall(MTREE_STATE* ptree) {
    const ULONGLONG now = Mtree_steady_ms();
    if (Mtree_heartbeat_stalled(ptree, now) && ptree->state == MTREE_CONNECTED) {
        MTREE_TRACE(0, "Tr [mtr-tim 8] %llu\n", static_cast<unsigned long long>(now - ptree->last_tick_ms));
        ptree->settle_ticks = 2 * ptree->max_missing + 2;
    }
    ptree->last_tick_ms = now;
}

// One tick; true when the next is to start at once.
bool tick(MTREE_STATE* ptree) {
    Tick t;
    Spinlock_enter(&ptree->state_lock);
    note_stall(ptree);
    if (ptree->state != MTREE_CONNECTED) {
        ptree->hb_tout_cur = ptree->hb_tout;
        ptree->missing_ticks = ptree->search_ticks = 0;
        Spinlock_exit(&ptree->state_lock);
        return false;
    }
    t.M = ptree->max_missing;
    t.D = Util_get_tree_depth(ptree->nhosts);
    t.id = ptree->id;
    t.acting_root = ptree->is_root != 0;
    t.A.id = t.B.id = t.id;
    account_successors(ptree, t);
    const bool alone = ptree->nhosts == 1;
    if (!ptree->is_root || alone) {
        Spinlock_exit(&ptree->state_lock);
        if (Mtree_get_local_status(ptree, t.id, &t.local, &t.local_len) == 1 && alone)
            alone_global_status(ptree, t);
        Spinlock_enter(&ptree->state_lock);
        if (ptree->state != MTREE_CONNECTED || ptree->id != t.id) {
            Spinlock_exit(&ptree->state_lock);
            return false;
        }
    }
    if (ptree->search_failed && ptree->search_failed_id == t.id)
        t.acting_root = true;
    t.all_stable = all_stable(t.A);
    ptree->hosts_missing = 0;
    for (ULONG w = 0; w < MTREE_DEF_HVECSZ; ++w)
        ptree->hosts_missing = ptree->hosts_missing || t.A.missing_hvec[w] != 0;
    if (ptree->settle_ticks > 0)
        ptree->settle_ticks--;
    if (alone)
        ptree->stable = 1;
    else if (ptree->settle_ticks > 0)
        ptree->stable = 0;
    else if (t.all_stable)
        ptree->stable = !(ptree->search_failed && ptree->search_failed_id == t.id) && !ptree->pred_missing;
    else
        ptree->stable = 0;
    if (!t.acting_root)
        return member_tick(ptree, t);
    acting_root_tick(ptree, t);
    return false;
}

} // namespace

void* Mtree_timeout(void* arg) {
    auto* ptree = static_cast<MTREE_STATE*>(arg);
    MTREE_TRACE(5, "Mtree_timeout: start timeout thread with timeout %d msec. (%d)\n",
                static_cast<int>(ptree->hb_tout), static_cast<int>(ptree->status_ticks));
    bool at_once = false;
    while (ptree->running) {
        if (!at_once)
            Thread_sleep(ptree->hb_tout);
        at_once = tick(ptree);
    }
    return nullptr;
}

int Mtree_get_local_status(MTREE_STATE* ptree, ULONGLONG id, void** pblock, ULONG* plen) {
    MTREE_CHECK(ptree);
    SYS_ASSERT(pblock != NULL && plen != NULL);
    void* blk = nullptr;
    ULONG len = 0;
    ptree->user_cb_funcp(ptree->user_data, MTREE_CB_REQ_LOCAL_STAT, nullptr, 0, &blk, &len);
    SYS_ASSERT(blk != NULL && len != 0);
    Sys_spin_guard g(&ptree->state_lock);
    if (ptree->id != id)
        return -1;
    for (ULONG i = 0; i < ptree->nsucc; ++i) {
        MTREE_SUCC& s = ptree->succ[i];
        if (s.succ_puser_stat == nullptr)
            continue;
        void* b = s.succ_puser_stat;
        ULONG blen = s.succ_ustat_len;
        s.succ_puser_stat = nullptr;
        s.succ_ustat_len = 0;
        Spinlock_exit(&ptree->state_lock);
        ptree->user_cb_funcp(ptree->user_data, MTREE_CB_MERGE_STAT, b, blen, &blk, &len);
        Spinlock_enter(&ptree->state_lock);
        if (ptree->id != id) {
            Sys_free(b);
            return -1;
        }
        if (s.succ_puser_stat != nullptr || s.succ_missing) {
            Sys_free(b); // a newer status arrived meanwhile, or the successor is gone
        } else {
            s.succ_puser_stat = b;
            s.succ_ustat_len = blen;
        }
    }
    ptree->puser_stat = blk;
    ptree->user_stat_len = len;
    *pblock = blk;
    *plen = len;
    return 1;
}

// ---- messages of the heartbeat
// --------------------------------------------------------------------------------

namespace {

// The slot of a successor host, or MTREE_MAX_SUCC (state_lock held).
ULONG slot_of(const MTREE_STATE* ptree, ULONG host) {
    for (ULONG i = 0; i < ptree->nsucc; ++i) {
        const ULONG hi = ptree->succ[i].succ_hindex;
        if (hi < ptree->nhosts && ptree->mast_hlist[hi].host_id == host)
            return i;
    }
    return MTREE_MAX_SUCC;
}

// A status from a host that is no successor: with the current membership, the sender chose this host as its
// substitute predecessor and is adopted in a new slot. Returns the slot, or MTREE_MAX_SUCC when the status is
// to be ignored (state_lock held).
ULONG adopt(MTREE_STATE* ptree, const MTREE_MSGHDR* phdr, const MTREE_TREE_STATUS& rec) {
    if (rec.id != ptree->id) {
        MTREE_TRACE(0, "Tr [mtr-mrm 0] %s\n", Sys_ipstr(phdr->src_host));
        MTREE_TRACE(5, "Mtree_receive: ignore stale status message from %s\n", Sys_ipstr(phdr->src_host));
        return MTREE_MAX_SUCC;
    }
    MTREE_TRACE(0, "Tr [mtr-mrm 0a] %d %s\n", static_cast<int>(phdr->reserved0), Sys_ipstr(phdr->src_host));
    MTREE_TRACE(5, "Mtree_receive: status msg from new successor %s tree stat id %llx tree id %llx\n",
                Sys_ipstr(phdr->src_host), static_cast<unsigned long long>(rec.id),
                static_cast<unsigned long long>(ptree->id));
    // Only a listed host, at the index it names, above this one (a predecessor has the lower index).
    const ULONG k = phdr->reserved0;
    if (k >= ptree->nhosts || ptree->mast_hlist[k].host_id != phdr->src_host || k <= ptree->local_hindex) {
        MTREE_TRACE(0, "Tr [mtr-mrm 0b] %d %s\n", static_cast<int>(k), Sys_ipstr(phdr->src_host));
        return MTREE_MAX_SUCC;
    }
    if (ptree->nsucc >= MTREE_MAX_SUCC)
        return MTREE_MAX_SUCC;
    const ULONG i = ptree->nsucc++;
    MTREE_SUCC& s = ptree->succ[i];
    s.succ_hindex = k;
    s.succ_tick = s.succ_ontime = s.succ_nmissing = 0;
    s.succ_tick_limit = 1;
    s.succ_heard = s.succ_has_stat = s.succ_stable = s.succ_missing = 0;
    s.succ_puser_stat = nullptr;
    s.succ_ustat_len = 0;
    s.succ_hdl = s.succ_mhdl = s.succ_rhdl = 0;
    s.succ_rlost = 0;
    memset(&s.succ_tstat, 0, sizeof s.succ_tstat);
    return i;
}

// Puts a successor's global-status connection back (state_lock held).
void put_back_succ_hdl(MTREE_STATE* ptree, ULONG slot, ULONG host, COMM_HDL h, ULONGLONG id) {
    if (h == 0)
        return;
    const ULONG now = slot_of(ptree, host);
    if (slot < ptree->nsucc && (ptree->id == id || now == slot)) {
        if (ptree->succ[slot].succ_hdl == 0) {
            ptree->succ[slot].succ_hdl = h;
        } else {
            MTREE_TRACE(5, "Mcast_int: close EXTRA succ handle %d\n", static_cast<int>(h));
            Comm_close(ptree->pcomm, h);
        }
    } else if (now != MTREE_MAX_SUCC && ptree->succ[now].succ_hdl == 0) {
        MTREE_TRACE(5, "Mcast_sndr: save succ handle %d at new slot (%d)\n", static_cast<int>(h),
                    static_cast<int>(now));
        ptree->succ[now].succ_hdl = h;
    } else {
        MTREE_TRACE(5, "Mcast_sndr: close STALE succ handle %d (%d)\n", static_cast<int>(h),
                    static_cast<int>(slot));
        Comm_close(ptree->pcomm, h);
    }
}

// Step 7 of the status handler: the root makes the global status from the merged status, one at a time.
void root_global_status(MTREE_STATE* ptree, ULONGLONG id) {
    void* local = nullptr;
    ULONG len = 0;
    if (Mtree_get_local_status(ptree, id, &local, &len) != 1) {
        MTREE_TRACE(0, "Tr [mtr-mrm 3]\n");
    } else {
        Lock_enter(&ptree->cb_lock, -1);
        bool root;
        {
            Sys_spin_guard g(&ptree->state_lock);
            root = ptree->is_root && ptree->id == id;
        }
        if (root) {
            void* gblk = nullptr;
            ULONG glen = 0;
            ptree->user_cb_funcp(ptree->user_data, MTREE_CB_REQ_GLOB_STAT, local, len, &gblk, &glen);
            if (gblk != nullptr && glen != 0) {
                ptree->user_cb_funcp(ptree->user_data, MTREE_CB_GLOB_STAT, gblk, glen, nullptr, nullptr);
                Sys_spin_guard g(&ptree->state_lock);
                install_glob(ptree, gblk, glen, false);
            }
        }
        Lock_exit(&ptree->cb_lock);
    }
    Sys_spin_guard g(&ptree->state_lock);
    ptree->glob_busy = 0;
}

} // namespace

int Mtree_rcv_status(MTREE_STATE* ptree, COMM_HDL hdl, const MTREE_MSGHDR* phdr) {
    {
        Sys_spin_guard g(&ptree->state_lock);
        if (ptree->state != MTREE_CONNECTED) {
            MTREE_TRACE(5, "Mtree_receive: not connected; ignore user status from host %s\n",
                        Sys_ipstr(phdr->src_host));
            Mtree_close(ptree, hdl);
            return -1;
        }
    }
    if (phdr->len < sizeof(MTREE_TREE_STATUS)) {
        MTREE_TRACE(5, "Mtree_receive: invalid status msg from host %s\n", Sys_ipstr(phdr->src_host));
        MTREE_TRACE(0, "Tr [mtr-rcv 15]\n");
        Mtree_close(ptree, hdl);
        return -1;
    }
    MTREE_TREE_STATUS rec;
    if (Mtree_read_body(ptree, hdl, &rec, sizeof rec) != 1) {
        MTREE_TRACE(5, "Mtree_receive: error reading tree status from host %s\n", Sys_ipstr(phdr->src_host));
        return -1;
    }
    if (phdr->msg_subtype == MTREE_MSG_STATUS_LATE)
        MTREE_TRACE(5, "Mtree cb: recv status from host %s\n", Sys_ipstr(phdr->src_host));
    const ULONG ulen = phdr->len - static_cast<ULONG>(sizeof rec);
    void* ublk = nullptr;
    if (ulen) {
        ublk = Sys_malloc(ulen, MTREE_ORIGIN_USERSTAT);
        if (ublk == nullptr) {
            MTREE_TRACE(5, "Mtree_receive: cannot allocate user status from host %s\n",
                        Sys_ipstr(phdr->src_host));
            Mtree_close(ptree, hdl);
            return -1;
        }
        if (Mtree_read_body(ptree, hdl, ublk, ulen) != 1) {
            MTREE_TRACE(5, "Mtree_receive: error reading new user status from host %s\n",
                        Sys_ipstr(phdr->src_host));
            Sys_free(ublk);
            return -1;
        }
    }
    MTREE_MSGHDR rpy;
    std::vector<UCHAR> glob;
    COMM_HDL h;
    ULONG slot;
    ULONGLONG id;
    {
        Sys_spin_guard g(&ptree->state_lock);
        slot = slot_of(ptree, phdr->src_host);
        if (slot == MTREE_MAX_SUCC)
            slot = adopt(ptree, phdr, rec);
        if (slot == MTREE_MAX_SUCC) {
            if (ublk)
                Sys_free(ublk);
            return 1;
        }
        MTREE_SUCC& s = ptree->succ[slot];
        h = s.succ_hdl;
        s.succ_hdl = 0;
        s.succ_heard = 1;
        s.succ_rhdl = hdl;
        s.succ_rlost = 0;
        id = ptree->id;
        if (rec.id == id) {
            s.succ_has_stat = 1;
            s.succ_tstat = rec;
            if (s.succ_puser_stat)
                Sys_free(s.succ_puser_stat);
            s.succ_puser_stat = ublk;
            s.succ_ustat_len = ulen;
        } else {
            if (ublk)
                Sys_free(ublk);
            MTREE_TRACE(0, "Tr [mtr-mrm 1]\n");
            MTREE_TRACE(5, "Mtree_receive: do not save stale status message from %s\n",
                        Sys_ipstr(phdr->src_host));
        }
        // The reply carries a copy of the global status: the block may be replaced while it is written.
        Mtree_init_hdr(ptree, &rpy, MTREE_MSG_GLOBSTAT, ptree->pglob_stat ? ptree->glob_stat_len : 0);
        rpy.param = static_cast<LONG>(id >> 32);
        rpy.param2 = static_cast<ULONG>(id);
        if (rpy.len)
            glob.assign(static_cast<UCHAR*>(ptree->pglob_stat),
                        static_cast<UCHAR*>(ptree->pglob_stat) + rpy.len);
    }
    if (phdr->msg_subtype == MTREE_MSG_STATUS_LATE)
        MTREE_TRACE(5, "Mtree cb: recv status SEND REPLY from host %s\n", Sys_ipstr(phdr->src_host));
    if (Mtree_send_request(ptree, &rpy, glob.data(), &h, phdr->src_host) != 1)
        MTREE_TRACE(5, "Mtree_receive: error replying to host status msg from h %s\n",
                    Sys_ipstr(phdr->src_host));
    bool compute = false;
    {
        Sys_spin_guard g(&ptree->state_lock);
        put_back_succ_hdl(ptree, slot, phdr->src_host, h, id);
        if (ptree->is_root && ptree->id == id && rec.id == id && !ptree->glob_busy) {
            ptree->glob_busy = 1;
            compute = true;
        }
    }
    if (compute)
        root_global_status(ptree, id);
    return 1;
}

void Mtree_conn_ended(MTREE_STATE* ptree, COMM_HDL hdl) {
    MTREE_CHECK(ptree);
    if (hdl == 0)
        return;
    Sys_spin_guard g(&ptree->state_lock);
    for (ULONG i = 0; i < ptree->nsucc; ++i) {
        MTREE_SUCC& s = ptree->succ[i];
        if (s.succ_rhdl != hdl)
            continue;
        s.succ_rhdl = 0;
        s.succ_rlost = 1;
        const ULONG hi = s.succ_hindex;
        MTREE_TRACE(0, "Tr [mtr-rce 0] %s\n",
                    Sys_ipstr(hi < ptree->nhosts ? ptree->mast_hlist[hi].host_id : 0));
    }
}

int Mtree_rcv_globstat(MTREE_STATE* ptree, COMM_HDL hdl, const MTREE_MSGHDR* phdr) {
    {
        Sys_spin_guard g(&ptree->state_lock);
        if (ptree->state != MTREE_CONNECTED) {
            MTREE_TRACE(5, "Mtree_receive: not connected; ignore global status from host %s\n",
                        Sys_ipstr(phdr->src_host));
            Mtree_close(ptree, hdl);
            return -1;
        }
    }
    if (phdr->len != 0 && phdr->len < sizeof(GlobHead)) {
        MTREE_TRACE(0, "Tr [mtr-rcv gl] %u %s\n", phdr->len, Sys_ipstr(phdr->src_host));
        Mtree_close(ptree, hdl);
        return -1;
    }
    void* blk = nullptr;
    if (phdr->len) {
        blk = Sys_malloc(phdr->len, MTREE_ORIGIN_GLOBSTAT);
        if (blk == nullptr) {
            MTREE_TRACE(5, "Mtree_receive: cannot allocate global status from host %s\n",
                        Sys_ipstr(phdr->src_host));
            Mtree_close(ptree, hdl);
            return -1;
        }
        if (Mtree_read_body(ptree, hdl, blk, phdr->len) != 1) {
            MTREE_TRACE(5, "Mtree_receive: error reading global status from host %s\n",
                        Sys_ipstr(phdr->src_host));
            Sys_free(blk);
            return -1;
        }
        memset(blk, 0, sizeof(GlobHead));
    }
    const ULONGLONG msg_id = (static_cast<ULONGLONG>(static_cast<ULONG>(phdr->param)) << 32) | phdr->param2;
    {
        Sys_spin_guard g(&ptree->state_lock);
        if (msg_id != ptree->id) {
            if (blk)
                Sys_free(blk);
            MTREE_TRACE(0, "Tr [mtr-mrm 1]\n");
            MTREE_TRACE(5, "Mtree_receive: ignore stale global status from host %s\n",
                        Sys_ipstr(phdr->src_host));
            return 1;
        }
        const bool from_pred = ptree->pred_hindex < ptree->nhosts &&
                               ptree->mast_hlist[ptree->pred_hindex].host_id == phdr->src_host;
        if (!from_pred) {
            if (blk)
                Sys_free(blk);
            MTREE_TRACE(5, "Mtree_receive: global status msg from unknown predecessor %s; ignore\n",
                        Sys_ipstr(phdr->src_host));
            Mtree_close(ptree, hdl);
            return -1;
        }
        ptree->pred_heard = 1;
        ptree->pred_nmissing = 0;
        install_glob(ptree, blk, phdr->len, blk != nullptr);
        if (blk)
            head_of(blk)->refs++;
    }
    if (blk) {
        Lock_enter(&ptree->cb_lock, -1);
        ptree->user_cb_funcp(ptree->user_data, MTREE_CB_GLOB_STAT, blk, phdr->len, nullptr, nullptr);
        Lock_exit(&ptree->cb_lock);
        Sys_spin_guard g(&ptree->state_lock);
        drop_ref(blk);
    }
    return 1;
}

int Mtree_rcv_ping(MTREE_STATE* ptree, COMM_HDL hdl, const MTREE_MSGHDR* phdr) {
    MTREE_TRACE(6, "Mtree_receive: ping req rcvd from %s\n", Sys_ipstr(phdr->src_host));
    MTREE_MSGHDR rpy;
    bool connected;
    {
        Sys_spin_guard g(&ptree->state_lock);
        Mtree_init_hdr(ptree, &rpy, MTREE_MSG_PING_RPY, 0);
        connected = ptree->state == MTREE_CONNECTED;
        if (connected) {
            rpy.param = static_cast<LONG>(ptree->id >> 32);
            rpy.param2 = static_cast<ULONG>(ptree->id);
            // The host count tells a group that probes this one that it is settled and how large it is.
            // A group with hosts missing is about to shrink, and a host whose heartbeat stalls may answer
            // for a group that has dropped it: neither tells its old size.
            const bool settled = ptree->stable && !ptree->hosts_missing &&
                                 !Mtree_heartbeat_stalled(ptree, Mtree_steady_ms());
            rpy.word36 = settled ? ptree->nhosts : 0;
            rpy.word40 = ptree->group_param;
        }
    }
    if (Mtree_write_reply(ptree, hdl, &rpy) != 1) {
        MTREE_TRACE(0, connected ? "Tr [mtr-rcv 1]\n" : "Tr [mtr-rcv 2]\n");
        return -1;
    }
    return 1;
}

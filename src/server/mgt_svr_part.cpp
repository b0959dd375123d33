// mgt_svr_part: server management's side of the partition layer and the request service. The root plans
// where the 1024 partitions live from the merged status of every host and multicasts the plan; every host
// applies it, reports its own partitions in its status, and learns the other hosts' load from the global
// status. The partition layer and the request service call back here for what only server management can
// act on (a local leave that is ready, the end of load balancing, readiness, memory pressure, store-wide
// work). Until the request service is up (filt_ok) every entry here does nothing: the host then holds no
// partitions and serves no clients.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "mgtcli/mgt_msg.h"
#include "server/mgt_svr_int.h"
#include "server/mgt_svr_memb.h"
#include "server/mgt_svr_req.h"
#include "service/filt_ra.h"
#include "service/filt_sim.h"

// After the request service's headers (see mgt_svr.h).
#include "partition/part.h"

namespace {

constexpr USHORT kNone = SVRMGT_NHOSTS_NONE;
constexpr USHORT kMoving = 0x8000;
constexpr ULONG kNWords = SVRMGT_NPART / 32;

THREADEVENT* leave_event(SVRMGT_STATE* ps) {
    return &ps->events[1];
}

bool test_bit(const ULONG* v, ULONG p) {
    return (v[p / 32] >> (p % 32)) & 1u;
}
void set_bit(ULONG* v, ULONG p) {
    v[p / 32] |= 1u << (p % 32);
}

// The tree index of a host of the agreed list, or kNone.
USHORT tree_index_of(SVRMGT_STATE* ps, ULONG host) {
    for (ULONG i = 0; i < ps->mtree_nhosts && i < MTREE_MAX_HOSTS; i++)
        if (ps->mtree_host[i] == host)
            return USHORT(i);
    return kNone;
}

} // namespace

// ---- access to the layers below ------------------------------------------------------------------------

FILT_STATE* Svrmgt_filt(SVRMGT_STATE* ps) {
    return ps->filt_ok ? &ps->filt : nullptr;
}

PART_STATE* Svrmgt_part(SVRMGT_STATE* ps) {
    return ps->filt_ok ? static_cast<PART_STATE*>(ps->filt.ppart) : nullptr;
}

PROT_STATE* Svrmgt_prot(SVRMGT_STATE* ps) {
    return ps->pprot;
}

// ---- pure parts of planning -----------------------------------------------------------------------------

ULONG Svrmgt_missing_parts(const USHORT* master, const USHORT* repl1, const USHORT* repl2, ULONG* miss_mast,
                           ULONG* miss_part) {
    std::memset(miss_mast, 0, kNWords * sizeof(ULONG));
    std::memset(miss_part, 0, kNWords * sizeof(ULONG));
    ULONG n = 0;
    for (ULONG p = 0; p < SVRMGT_NPART; p++) {
        if (master[p] != kNone)
            continue;
        set_bit(miss_mast, p);
        Sys_trace(6, "Svrmgt_get_global_status: missing master %d r0 %d r1 %d\n", (int)p, (int)repl1[p],
                  (int)repl2[p]);
        if (repl1[p] == kNone && repl2[p] == kNone) {
            set_bit(miss_part, p);
            n++;
            Sys_trace(6, "Svrmgt_get_global_status: missing partiton %d\n", (int)p);
        }
    }
    return n;
}

SVRMGT_LB_STEP Svrmgt_lb_schedule(const SVRMGT_LB_INPUT& in) {
    SVRMGT_LB_STEP out{in.count, false, false};
    // Replicas that collide while their master is gone stay so until a plan promotes one of them (their
    // master died in the middle of a change of replica): the count waits for a collision only while every
    // partition has a master.
    if (in.count <= 4 && (!in.collision || in.nomaster > 0)) {
        bool change = false;
        if (in.count == 0 || !in.same_vectors) {
            out.store = true;
            change = true;
        }
        if (!in.host_removed && in.nmissing > 0 && in.nmissing < SVRMGT_NPART)
            change = true;
        out.count = change ? 1 : in.count + 1;
    }
    out.plan = out.count > 4 && in.memb_id != in.plan_memb_id && !in.heal_pending;
    return out;
}

void Svrmgt_local_part_lists(const PART_HINFO& hi, const ULONG* move_host, USHORT me, const ULONG* mtree_host,
                             ULONG mtree_nhosts, USHORT* master, USHORT* repl1) {
    for (ULONG p = 0; p < SVRMGT_NPART; p++) {
        if (Part_map_test(hi.mast_list, p)) {
            master[p] = me;
        } else if (Part_map_test(hi.moving_map, p)) {
            // Reported at the host it moves to, so that the plan does not move it again.
            for (ULONG i = 0; i < mtree_nhosts && i < MTREE_MAX_HOSTS; i++)
                if (move_host[p] != 0 && mtree_host[i] == move_host[p]) {
                    master[p] = USHORT(i | kMoving);
                    break;
                }
        } else if (Part_map_test(hi.part_map, p)) {
            repl1[p] = me;
        }
    }
}

// ---- the local status -----------------------------------------------------------------------------------

void Svrmgt_fill_local_parts(SVRMGT_STATE* ps, SVRMGT_MRGSTAT* s, USHORT me) {
    PART_STATE* pp = Svrmgt_part(ps);
    if (pp == nullptr)
        return;
    static thread_local ULONG move_host[SVRMGT_NPART];
    SVRMGT_HSDESCR* L = ps->plocal;
    Part_get_lcl_hinfo(pp, &L->hstat.pinfo, move_host);
    Svrmgt_local_part_lists(L->hstat.pinfo, move_host, me, ps->mtree_host, ps->mtree_nhosts, s->master,
                            s->repl1);
    std::memcpy(s->moving_vec, L->hstat.pinfo.moving_map, sizeof s->moving_vec);
    s->heal_pending = Repl_heal_pending(&pp->repl) ? 1 : 0;
}

// ---- the root's plan ------------------------------------------------------------------------------------

namespace {

// Fills a partition fix from the merged status; false when no plan can be made (no capacity at all, or a
// member that reported none).
bool compute_plan(SVRMGT_STATE* ps, const SVRMGT_MRGSTAT* m, const ULONG* misspart, UCHAR mode,
                  SVRMGT_PARTMSG* out) {
    PART_STATE* pp = Svrmgt_part(ps);
    const ULONG n = ps->memb_nhosts;
    if (pp == nullptr || n == 0 || n > ps->mtree_nhosts)
        return false;
    ULONG total = 0;
    for (ULONG j = 0; j < n; j++) {
        const USHORT t = ps->ring_index[j];
        if (t >= ps->mtree_nhosts || m->capacity[t] == 255) {
            Sys_trace(0, "Tr [mgt-ggs 8] %d\n", (int)t);
            return false;
        }
        total += m->capacity[t];
    }
    if (total == 0) {
        Sys_trace(0, "Tr [mgt-ggs 9]\n");
        return false;
    }
    static thread_local USHORT master[SVRMGT_NPART];
    for (ULONG p = 0; p < SVRMGT_NPART; p++)
        master[p] = m->master[p] == kNone ? kNone : USHORT(m->master[p] & ~kMoving);
    std::memset(out, 0, sizeof *out);
    Svrmgt_init_mcast_hdr(ps, &out->hdr, SVRMGT_MCAST_PARTFIX);
    out->memb_id = ps->memb_id;
    out->mode = mode;
    const ULONG maxrep = m->max_replicas == 255 ? ps->max_replicas : m->max_replicas;
    Part_get_target_list(pp, ps->ring_index, master, m->repl1, m->repl2, m->capacity, misspart, out->target,
                         out->promote, out->buddy, out->nbor, out->create_vec, maxrep > 2 ? 1 : maxrep,
                         ps->mtree_nhosts, n);
    return true;
}

void send_plan(SVRMGT_STATE* ps, SVRMGT_PARTMSG* msg) {
    {
        Sys_spin_guard g(&ps->slock);
        std::memcpy(ps->plan_target, msg->target, sizeof ps->plan_target);
    }
    Svrmgt_mcast(ps, msg, sizeof *msg, "Tr [mgt-ggs 10] %d\n");
}

} // namespace

void Svrmgt_plan_at_root(SVRMGT_STATE* ps, SVRMGT_GLOBSTAT* g, const SVRMGT_MRGSTAT* m, ULONG finished) {
    if (Svrmgt_part(ps) == nullptr)
        return;
    static thread_local SVRMGT_PARTMSG msg;
    static thread_local ULONG miss_mast[kNWords], miss_part[kNWords];
    bool plan = false, lvr_plan = false;
    UCHAR mode = 0;
    {
        Sys_spin_guard lk(&ps->slock);
        if (!ps->is_root || g->invalid || g->unstable || ps->memb_nhosts == 0)
            return;
        if (finished != 0)
            ps->lvr_rebal = ps->lvr_rebal_wanted = 0;
        // Step 5: the current leaver asks for its partitions to be moved once it reports no capacity.
        if (g->cur_leaver != 0 && !ps->lvr_rebal && !ps->lvr_rebal_wanted) {
            const USHORT t = tree_index_of(ps, g->cur_leaver);
            if (t != kNone && m->capacity[t] == 0) {
                Sys_trace(0, "Tr [mgt-ggs 3] %s\n", Sys_ipstr(g->cur_leaver));
                ps->lvr_rebal_wanted = 1;
            }
        }
        // Step 7.
        static thread_local USHORT master[SVRMGT_NPART];
        for (ULONG p = 0; p < SVRMGT_NPART; p++)
            master[p] = m->master[p] == kNone ? kNone : USHORT(m->master[p] & ~kMoving);
        const ULONG nmissing = Svrmgt_missing_parts(master, m->repl1, m->repl2, miss_mast, miss_part);
        ULONG nomaster = 0;
        for (ULONG p = 0; p < SVRMGT_NPART; p++)
            nomaster += test_bit(miss_mast, p) ? 1 : 0;
        // Step 8.
        SVRMGT_LB_INPUT in{};
        in.count = ps->rebal_count;
        in.collision = m->collision != 0;
        in.nomaster = nomaster;
        in.same_vectors = std::memcmp(miss_mast, ps->miss_mast_vec, sizeof miss_mast) == 0 &&
                          std::memcmp(miss_part, ps->miss_part_vec, sizeof miss_part) == 0;
        in.host_removed = ps->host_removed != 0;
        in.nmissing = nmissing;
        in.memb_id = ps->memb_id;
        in.plan_memb_id = ps->plan_memb_id;
        in.heal_pending = m->heal_pending != 0;
        if (!in.host_removed && nmissing > 0 && nmissing < SVRMGT_NPART && ps->rebal_count <= 4)
            Sys_trace(0, "Tr [mgt-ggs 4a] %d %d\n", (int)nmissing, (int)ps->rebal_count);
        const SVRMGT_LB_STEP st = Svrmgt_lb_schedule(in);
        if (st.store) {
            std::memcpy(ps->miss_mast_vec, miss_mast, sizeof miss_mast);
            std::memcpy(ps->miss_part_vec, miss_part, sizeof miss_part);
        }
        ps->rebal_count = st.count;
        if (st.plan) {
            Sys_trace(0, "Tr [mgt-ggs 5] %llx %d %d %d\n", (unsigned long long)ps->memb_id, (int)nmissing,
                      (int)nomaster, (int)ps->memb_nhosts);
            mode = ps->lvr_rebal ? 2 : 0;
            // A plan that cannot be made yet (a new member has not reported its capacity) is tried again at
            // the next exchange.
            plan = compute_plan(ps, m, miss_part, mode, &msg);
            if (plan)
                ps->plan_memb_id = ps->memb_id;
        } else if (ps->plan_memb_id == ps->memb_id) {
            // Step 9.
            if (g->cur_leaver == 0 && m->leaver != 0 && finished == 0) {
                g->cur_leaver = m->leaver;
                ps->lvr_rebal = ps->lvr_rebal_wanted = 0;
                Sys_trace(0, "Tr [mgt-ggs 6] %llx %s\n", (unsigned long long)ps->memb_id,
                          Sys_ipstr(m->leaver));
            } else if (g->cur_leaver != 0 && ps->lvr_rebal_wanted) {
                if (nomaster > 0) {
                    for (ULONG p = 0; p < SVRMGT_NPART; p++)
                        if (test_bit(miss_mast, p))
                            Sys_trace(6, "Svrmgt_get_global_status: leaver plan waits for part %d\n", (int)p);
                } else {
                    Sys_trace(0, "Tr [mgt-ggs 7] %llx %d\n", (unsigned long long)ps->memb_id,
                              (int)ps->memb_nhosts);
                    lvr_plan = compute_plan(ps, m, nullptr, 1, &msg);
                    if (lvr_plan) {
                        ps->lvr_rebal = 1;
                        ps->lvr_rebal_wanted = 0;
                    }
                }
            }
        }
        std::memcpy(g->target, ps->plan_target, sizeof g->target);
        if (plan || lvr_plan)
            std::memcpy(g->target, msg.target, sizeof g->target);
    }
    if (plan || lvr_plan)
        send_plan(ps, &msg);
}

void Svrmgt_apply_partfix(SVRMGT_STATE* ps, const SVRMGT_PARTMSG* m, const SVRMGT_NBORS& links) {
    PART_STATE* pp = Svrmgt_part(ps);
    if (pp == nullptr) {
        Svrmgt_absent("Part_fix_and_rebalance", "the partition layer (load-balancing plans)");
        return;
    }
    ULONG me;
    {
        Sys_spin_guard g(&ps->slock);
        SVRMGT_HSDESCR* L = ps->plocal;
        me = L->mtree_index;
        if (L->hstat.memb_status != SVRMGT_HOST_ACTIVE || me >= MTREE_MAX_HOSTS) {
            Sys_trace(0, "Tr [mgt-mrp 3] %d\n", (int)L->hstat.memb_status);
            return;
        }
    }
    if (links.set)
        Part_set_nbors(pp, links.s0, links.s0_port, links.p0, links.p0_port);
    const ULONG r = Part_fix_and_rebalance(pp, m->create_vec, m->target, m->promote, m->buddy, m->nbor, me);
    Sys_trace(6, "Svrmgt_receive_partfix: mode %d result %d\n", (int)m->mode, (int)r);
}

// ---- applying the global status -----------------------------------------------------------------------

// The mark goes with the targets it was raised for and the pause it holds on the simulations: a balancing
// that goes on under the next membership keeps its plan's targets, so with the old targets kept the next
// stable status would see no new ones, never raise the mark again and never complete it, and the clock would
// stand still for good. Forgotten, they make that status start the balancing again (pausing once more) or
// find it complete.
void Svrmgt_drop_lb_mark(SVRMGT_STATE* ps) {
    if (!ps->lb_active)
        return;
    Sys_trace(0, "Tr [mgt-sgs 7]\n");
    ps->lb_active = 0;
    std::fill(std::begin(ps->plast_glob->target), std::end(ps->plast_glob->target), kNone);
    if (FILT_STATE* pf = Svrmgt_filt(ps))
        Filt_set_sim_paused(pf, 0);
}

void Svrmgt_apply_part_status(SVRMGT_STATE* ps, const SVRMGT_GLOBSTAT* g, bool full) {
    PART_STATE* pp = Svrmgt_part(ps);
    if (pp == nullptr)
        return;
    const SVRMGT_GLOBSTAT* last = ps->plast_glob;
    SVRMGT_HSDESCR* L = ps->plocal;
    QUEUE* rq = Svrmgt_queue(ps, SVRMGT_Q_NBORS);
    for (LINK* l = Queue_front(rq); l != nullptr; l = Queue_next(rq, l)) {
        SVRMGT_HSDESCR* d = Svrmgt_from_nlink(l);
        const USHORT t = d->mtree_index;
        if (d == L || t >= MTREE_MAX_HOSTS)
            continue;
        bool host_full = full, params = false;
        if (!full) {
            for (ULONG p = 0; p < SVRMGT_NPART && !host_full; p++)
                if (g->master[p] != last->master[p] && (g->master[p] == t || last->master[p] == t)) {
                    Sys_trace(6, "Globstat: partno %d changed hindex from %d to %d\n", (int)p,
                              (int)last->master[p], (int)g->master[p]);
                    host_full = true;
                }
            params = g->capacity[t] != last->capacity[t] || g->npart[t] != last->npart[t] ||
                     (g->stamp[t] & 0xFFF) != (last->stamp[t] & 0xFFF);
        }
        if (!host_full && !params)
            continue;
        if (d->phdescr == nullptr) {
            Sys_trace(0, "Tr [mgt-sgs 4] %d %s\n", (int)t, Sys_ipstr(d->hstat.hinfo.host_id));
            continue;
        }
        PART_HINFO& pi = d->hstat.pinfo;
        pi.cur_cap = g->capacity[t] == 255 ? pi.cur_cap : g->capacity[t];
        pi.npart = g->npart[t] < 0 || g->npart[t] > int16_t(SVRMGT_NPART) ? pi.npart : ULONG(g->npart[t]);
        pi.flush_epoch = USHORT(g->stamp[t] & 0xFFF);
        if (host_full) {
            std::memset(pi.mast_list, 0, sizeof pi.mast_list);
            for (ULONG p = 0; p < SVRMGT_NPART; p++)
                if (g->master[p] == t) {
                    Part_map_set(pi.mast_list, p);
                    Sys_trace(7, "Update load data for rem h %s: now mastering part %d\n",
                              Sys_ipstr(d->hstat.hinfo.host_id), (int)p);
                }
        }
        Sys_trace(6, "Update load data for rem h %s: npart %d params_only %d\n",
                  Sys_ipstr(d->hstat.hinfo.host_id), (int)pi.npart, (int)!host_full);
        Part_update_load_data(pp, static_cast<PART_HDESCR*>(d->phdescr), d->hstat.hinfo.host_id, &pi);
    }
    // Global load balancing: a new target list starts it, masters at their targets end it.
    bool new_targets = false, at_targets = true;
    for (ULONG p = 0; p < SVRMGT_NPART; p++) {
        new_targets |= g->target[p] != last->target[p];
        at_targets &= g->target[p] == kNone || g->master[p] == g->target[p];
    }
    if (!ps->lb_active && new_targets) {
        Sys_trace(0, "Global load balancing starts\n");
        ps->lb_active = 1;
        if (FILT_STATE* pf = Svrmgt_filt(ps))
            Filt_set_sim_paused(pf, 1);
    }
    // Ended once every partition is at its target, whether or not this host saw a neighbour's record change
    // in the same status: a host that waits for both can stay in balancing for good (the simulation clock
    // pauses for it).
    if (ps->lb_active && at_targets) {
        Sys_trace(0, "Global load balancing has completed.\n");
        ps->lb_active = 0;
        if (FILT_STATE* pf = Svrmgt_filt(ps))
            Filt_set_sim_paused(pf, 0);
    }
    // Partitions the status already shows mastered elsewhere are no longer moving here.
    const USHORT me = L->mtree_index;
    ULONG elsewhere[kNWords] = {};
    for (ULONG p = 0; p < SVRMGT_NPART; p++)
        if (g->master[p] != kNone && g->master[p] != me)
            set_bit(elsewhere, p);
    static thread_local ULONG move_host[SVRMGT_NPART];
    Part_get_lcl_hinfo(pp, &L->hstat.pinfo, move_host);
    bool intersects = false;
    for (ULONG w = 0; w < kNWords; w++)
        intersects |= (L->hstat.pinfo.moving_map[w] & elsewhere[w]) != 0;
    if (intersects)
        Part_update_moving(pp, elsewhere);
}

// ---- membership hooks of the commit -------------------------------------------------------------------

void Svrmgt_part_drop_host(SVRMGT_STATE* ps, SVRMGT_HSDESCR* d, bool completed_leave) {
    PART_STATE* pp = Svrmgt_part(ps);
    const ULONG host = d->hstat.hinfo.host_id;
    if (pp == nullptr) {
        Svrmgt_absent(completed_leave ? "Part_remove_host" : "Part_notify_fail_host",
                      "the partition layer (hosts that left or failed)");
    } else {
        if (d->phdescr != nullptr && d != ps->plocal)
            Part_remove_host(pp, static_cast<PART_HDESCR*>(d->phdescr), host, completed_leave ? 1 : 0);
        if (!completed_leave)
            Part_notify_fail_host(pp, host, d->hstat.hinfo.int_port);
    }
    d->phdescr = nullptr;
}

void Svrmgt_part_update_host(SVRMGT_STATE* ps, SVRMGT_HSDESCR* d) {
    PART_STATE* pp = Svrmgt_part(ps);
    if (pp == nullptr || d->hstat.hinfo.int_port == 0)
        return;
    d->phdescr = Part_update_host(pp, static_cast<PART_HDESCR*>(d->phdescr), d->hstat.hinfo.host_id,
                                  d->hstat.hinfo.int_port, &d->hstat.pinfo);
}

void Svrmgt_part_join_local(SVRMGT_STATE* ps) {
    PART_STATE* pp = Svrmgt_part(ps);
    if (pp == nullptr) {
        Svrmgt_absent("Part_join_local", "the partition layer (joining)");
        return;
    }
    Part_join_local(pp);
}

void Svrmgt_part_set_nbors(SVRMGT_STATE* ps, const SVRMGT_NBORS& n) {
    PART_STATE* pp = Svrmgt_part(ps);
    if (pp == nullptr) {
        Svrmgt_absent("Part_set_nbors", "the partition layer (ring neighbours)");
        return;
    }
    Part_set_nbors(pp, n.s0, n.s0_port, n.p0, n.p0_port);
}

// ---- events of the partition layer ----------------------------------------------------------------------

void Svrmgt_part_cb(void* user, int code, int, int) {
    auto* ps = static_cast<SVRMGT_STATE*>(user);
    SVRMGT_CHECK(ps);
    PART_STATE* pp = Svrmgt_part(ps);
    switch (code) {
    case PART_MGT_LEAVE_DONE: {
        Sys_trace(6, "Svrmgt_part_cb: lcl leave ready signalled; signal Leaver thread\n");
        {
            Sys_spin_guard g(&ps->slock);
            SYS_ASSERT(ps->plocal->hstat.hinfo.status == SVRMGT_HOST_LEAVING &&
                       ps->lcl_leave_state == SVRMGT_LCL_LV_NBOR_LVSTART);
            ps->lcl_leave_state = SVRMGT_LCL_LV_READY;
        }
        Event_signal(leave_event(ps));
        break;
    }
    case PART_MGT_REBAL_DONE:
    case PART_MGT_REBAL_DONE_NOCAP: {
        bool signal = false;
        {
            Sys_spin_guard g(&ps->slock);
            if (code == PART_MGT_REBAL_DONE) {
                double cap = 0, load = 0;
                if (pp != nullptr) {
                    const ULONG lcap = Part_get_capacity(pp), lload = Part_get_load(pp);
                    cap = pp->totcap ? 100.0 * lcap / pp->totcap : 0;
                    load = pp->totpart ? 100.0 * lload / pp->totpart : 0;
                }
                Sys_trace(0, "Load bal done signalled with %g%% cap & %g%% load\n", cap, load);
            } else {
                Sys_trace(0, "Load balancing done with error signalled\n");
            }
            if (ps->plocal->hstat.hinfo.status == SVRMGT_HOST_LEAVING &&
                ps->lcl_leave_state == SVRMGT_LCL_LV_REBALANCING) {
                ps->lcl_leave_state = SVRMGT_LCL_LV_REBAL_DONE;
                signal = true;
            } else if (code == PART_MGT_REBAL_DONE) {
                ps->lb_done = 1;
            }
        }
        if (signal)
            Event_signal(leave_event(ps));
        break;
    }
    case PART_MGT_NOT_READY:
    case PART_MGT_READY: {
        bool update = false;
        {
            Sys_spin_guard g(&ps->slock);
            MGTI_HOST_INFO& h = ps->plocal->hstat.hinfo;
            if (code == PART_MGT_READY) {
                update = h.not_ready != 0;
                h.not_ready = 0;
            } else if (h.status == SVRMGT_HOST_ACTIVE) {
                update = h.not_ready == 0;
                h.not_ready = 1;
            }
        }
        if (update)
            Svrmgt_update_status(ps);
        break;
    }
    case PART_MGT_NOT_READY_LONG:
        Sys_trace(0,
                  "Local store ready check has reached maximum allowed time in a not-ready state; requesting "
                  "service restart.\n");
        Svrmgt_log_event(39, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 90, "%s", "");
        Svrmgt_start_restarter(ps);
        break;
    default:
        SYS_ASSERT_TEXT(FALSE, "FALSE");
    }
}

// ---- events of the request service ----------------------------------------------------------------------

namespace {

void set_mark(SVRMGT_STATE* ps, UCHAR SVRMGT_HSTAT::*mark, UCHAR on, const char* trace) {
    Sys_trace(0, "%s", trace);
    bool changed;
    {
        Sys_spin_guard g(&ps->slock);
        changed = ps->plocal->hstat.*mark != on;
        ps->plocal->hstat.*mark = on;
    }
    if (changed)
        Svrmgt_update_status(ps);
}

void send_igreq(SVRMGT_STATE* ps, const void* req) {
    struct {
        SVRMGT_MCAST_HDR hdr;
        UCHAR body[SVRMGT_IGREQ_LEN];
    } m;
    static_assert(sizeof m == 64);
    Svrmgt_init_mcast_hdr(ps, &m.hdr, SVRMGT_MCAST_IGREQ);
    std::memcpy(m.body, req, sizeof m.body);
    Svrmgt_mcast(ps, &m, sizeof m, "Tr [mgt-sig 0] %d\n");
}

// A global request of the request service goes to Request_sender on a pooled descriptor (the pool grows, it
// never fails) with a copy of the arguments and of the data beside them. 0 when queued; -1 when the data
// cannot travel: no memory for their copy, or a group with hosts of old builds, whose layout has no room for
// them (the requester's attempt then fails at once instead of every host running without them).
int queue_global_request(SVRMGT_STATE* ps, const void* args, const void* data, ULONG len) {
    void* copy = nullptr;
    if (len != 0) {
        bool old_layout;
        {
            Sys_spin_guard g(&ps->slock);
            old_layout = ps->old_group_compat != 0;
        }
        if (old_layout) {
            Sys_trace(0, "Tr [mgt-fcb 1] %u\n", (unsigned)len);
            return -1;
        }
        copy = Sys_malloc(len, SVRMGT_ORIGIN_INVDATA);
        if (copy == nullptr) {
            Sys_trace(0, "Tr [mgt-fcb 3] %u\n", (unsigned)len);
            return -1;
        }
        std::memcpy(copy, data, len);
    }
    SVRMGT_IDESCR* d = Svrmgt_get_idescr(ps, args);
    d->pdata = copy;
    d->data_len = len;
    Blockq_enq(&ps->bq_sender, &d->link);
    return 0;
}

} // namespace

int Svrmgt_filt_cb(void* user, void* data, int code, ULONG param, void* buf, ULONG len) {
    auto* ps = static_cast<SVRMGT_STATE*>(user);
    SVRMGT_CHECK(ps);
    SYS_ASSERT(ps->plocal != nullptr);
    switch (code) {
    case FILT_MGT_EVT_LRU_START:
    case FILT_MGT_EVT_LRU_STOP:
        set_mark(ps, &SVRMGT_HSTAT::lru_req, code == FILT_MGT_EVT_LRU_START,
                 code == FILT_MGT_EVT_LRU_START ? "LRU recycling requested.\n"
                                                : "Termination of LRU recycling requested.\n");
        break;
    case FILT_MGT_EVT_REPL_SUSP_START:
    case FILT_MGT_EVT_REPL_SUSP_STOP:
        set_mark(ps, &SVRMGT_HSTAT::repl_susp_req, code == FILT_MGT_EVT_REPL_SUSP_START,
                 code == FILT_MGT_EVT_REPL_SUSP_START ? "Replication suspension requested.\n"
                                                      : "Termination of replication suspension requested.\n");
        break;
    case FILT_MGT_EVT_CLEAR: {
        const bool ra = param == ps->ra_appid;
        const char* who = len == SVRMGT_LOOPBACK ? "local client" : Sys_ipstr(len);
        if (ra)
            Sys_trace(0, "Clear store requested from %s for RA objects\n", who);
        else
            Sys_trace(0, "Clear store requested from %s for app id %d\n", who, (int)param);
        // The id comes from a client: one that names no application is refused here, not in the clear.
        if (param != MGTI_ALL_APP_IDS && param > MGTI_MAX_APP_ID && !ra) {
            Sys_trace(0, "Tr [mgt-fcb 2] %u\n", (unsigned)param);
            return MGTI_HOST_OP_FAILED_VAL;
        }
        const int r = Svrmgt_clear_appid(ps, param);
        if (ra)
            Sys_trace(0, "Clear_store done for RA objects\n");
        else
            Sys_trace(0, "Clear_store done for app_id %d\n", (int)param);
        // The clear's result, for a caller that reports it to its client: 1 or a failure.
        return r;
    }
    case SVRMGT_FILT_EVT_INVOKE:
    case SVRMGT_FILT_EVT_INVOKE_DATA:
        Sys_trace(6, code == SVRMGT_FILT_EVT_INVOKE ? "Svrmgt_filt_cb: global request received\n"
                                                    : "Svrmgt_filt_cb: global request  with data received\n");
        SYS_ASSERT(len == SVRMGT_INVOKE_ARGS_LEN && buf != nullptr);
        SYS_ASSERT(code == SVRMGT_FILT_EVT_INVOKE ||
                   (data != nullptr && param >= 1 && param <= SVRMGT_MCAST_INVOKE_MAX_DATA));
        return queue_global_request(ps, buf, code == SVRMGT_FILT_EVT_INVOKE ? nullptr : data,
                                    code == SVRMGT_FILT_EVT_INVOKE ? 0 : param);
    case SVRMGT_FILT_EVT_IGREQ:
        SYS_ASSERT(len == SVRMGT_IGREQ_LEN && buf != nullptr);
        send_igreq(ps, buf);
        break;
    case FILT_MGT_EVT_TIMER_DELAY:
        if (ps->plocal->hstat.hinfo.param_flags & MGTI_PFLAG_RESTART_ON_DELAY) {
            Sys_trace(
                0,
                "Restarting service immediately due to excessive timeout delay (possible VM mgt. action)\n");
            Svrmgt_start_restarter(ps);
        }
        break;
    case FILT_MGT_EVT_IS_STORE_HOST:
        return Svrmgt_is_member_addr(ps, param) ? 1 : 0;
    case SVRMGT_FILT_EVT_PUBSUB:
        SYS_ASSERT(buf != nullptr && len > SVRMGT_PUBSUB_ROOM);
        Svrmgt_queue_pubsub(ps, buf, len);
        break;
    default:
        SYS_ASSERT_TEXT(FALSE, "FALSE");
    }
    return 0;
}

// ---- stopping -------------------------------------------------------------------------------------------

void Svrmgt_part_stopping(SVRMGT_STATE* ps) {
    FILT_STATE* pf = Svrmgt_filt(ps);
    PART_STATE* pp = Svrmgt_part(ps);
    if (pf == nullptr || pp == nullptr) {
        Svrmgt_absent("Filt_stop_server", "the client request service");
        Svrmgt_absent("Part_notify_stopping", "the partition layer");
        return;
    }
    Filt_stop_server(pf);
    Part_notify_stopping(pp, 0, 0);
}

// ---- what the management port reports -------------------------------------------------------------------

bool Svrmgt_load_info(SVRMGT_STATE* ps, MGTI_LOAD_INFO* rec) {
    PART_STATE* pp = Svrmgt_part(ps);
    if (pp == nullptr)
        return false;
    Sys_spin_guard g(&pp->slock);
    rec->num_mastered = pp->lcl_hdescr.info.npart;
    rec->num_moving = pp->nmoving;
    rec->load_balancing = pp->rebal_actv ? 1 : 0;
    return true;
}

UCHAR Svrmgt_region_status(const SVRMGT_GLOBSTAT* g, ULONG p, ULONG master) {
    // In this order: a partition on its way to a new master has none for a while and shows as moving.
    if (test_bit(g->busy_vec, p))
        return MGTI_REGION_WORKING;
    if (test_bit(g->moving_vec, p))
        return MGTI_REGION_MOVING;
    if (test_bit(g->notready_vec, p))
        return MGTI_REGION_NOT_READY;
    if (master == SVRMGT_NHOSTS_NONE)
        return MGTI_REGION_UNKNOWN;
    return MGTI_REGION_READY;
}

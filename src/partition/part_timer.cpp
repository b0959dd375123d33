// part_timer: the partition layer's clock. Every 500 ms tick it retries and re-sends the requests waiting on
// the timer queue and runs a rebalance pass that moves local masters to their placement targets; every fourth
// tick it checks that the local partitions are ready and that every partition has a master, and reports the
// outcome to server management (store not ready, ready again, not ready too long).
#include "partition/part_int.h"

#include <vector>

void (*part_timer_local_hook)(PART_RDESCR* prd) = nullptr;

namespace {

struct Timer_local {
    ULONG tick4 = PART_CHECK_TICKS - 1; // so that the first tick is a check tick
    ULONG restart_n = PART_RESTART_CHECKS;
    bool mem_traced = false;
    ULONG notrdy_count = 0;
    bool restart_reported = false;
    ULONG next_check = 1;
    ULONG rebal_ticks = 0;
    ULONG last_tot = 0, last_lcl = 0;
    int store_state = 0;  // 0 none, 1 not ready reported, 2 ready reported
    int master_state = 0; // the same for the master check
    bool subst_traced = false;
    ULONG throttle = 0;
};

// Step 3: every local master ready, or one not ready for too long.
bool store_check(PART_STATE* ppart, PART_PDESCR** first) {
    bool all = true;
    ULONG max_ct = 0, max_part = PART_DEF_MAXPART;
    *first = nullptr;
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        PART_PDESCR* ppd = Part_mm_local(Part_mm_get(ppart, p));
        if (!ppd)
            continue;
        Part_guard d(&ppd->slock);
        if (!ppd->master)
            continue;
        if (ppd->ready) {
            ppd->not_rdy_ct = 0;
        } else if (ppd->not_rdy_ct > PART_NOT_RDY_LIMIT) {
            all = false;
            if (!*first) {
                *first = ppd;
                PART_DTRACE("Part %d is not ready\n", static_cast<int>(p));
            }
        } else {
            ppd->not_rdy_ct++;
        }
        if (ppd->not_rdy_ct > max_ct) {
            max_ct = ppd->not_rdy_ct;
            max_part = p;
        }
    }
    Part_guard g(&ppart->slock);
    ppart->all_ready = all ? 1 : 0;
    ppart->max_not_rdy_ct = max_ct;
    ppart->max_not_rdy_part = max_part;
    return all;
}

void report_store(PART_STATE* ppart, Timer_local& t, bool all, PART_PDESCR* first) {
    if (all) {
        if (t.store_state == 1) {
            t.store_state = 2;
            PART_TRACE(0, "Local store ready check done.\n");
            Part_mgt_notify(ppart, PART_MGT_READY);
        }
        return;
    }
    if (t.store_state == 1)
        return;
    t.store_state = 1;
    PART_TRACE(0, "Local store ready check.\n");
    Part_debug(ppart, 0);
    if (first) {
        PART_TRACE(0,
                   "id %d master %d ready %d, busy %d %d, paused %d, moving %d remove_pending %d update_id "
                   "%d has rd "
                   "req %d has upd req %d\n",
                   static_cast<int>(first->partno), first->master, first->ready, first->busy,
                   first->read_busy, first->paused, first->moving, first->remove_pending,
                   static_cast<int>(first->update_id), first->pread_req ? 1 : 0, first->pupd_req ? 1 : 0);
        if (first->pqd) {
            PART_TRACE(0, "Part %d quorum info...\n", static_cast<int>(first->partno));
            Repl_qd_print(&ppart->repl, first->partno, 0);
        }
    }
    if (ppart->s0_host && ppart->s0_port)
        Repl_prot_test(&ppart->repl, ppart->s0_host, ppart->s0_port);
    Part_mgt_notify(ppart, PART_MGT_NOT_READY);
}

// Step 5: partitions without a master for too long; whether a master came back after a long absence.
ULONG master_check(PART_STATE* ppart, ULONG* first, bool* came_back) {
    ULONG missing = 0;
    *first = PART_DEF_MAXPART;
    *came_back = false;
    Part_guard g(&ppart->slock);
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        if (Part_mm_get(ppart, p) != 0) {
            if (ppart->nomst_ct[p] > PART_NO_MASTER_LIMIT - 1) {
                PART_TRACE(0, "Tr [par-pcm 0] %d\n", static_cast<int>(p));
                *came_back = true;
            }
            ppart->nomst_ct[p] = 0;
        } else if (ppart->nomst_ct[p] > PART_NO_MASTER_LIMIT) {
            if (missing++ == 0)
                *first = p;
        } else {
            ppart->nomst_ct[p]++;
        }
    }
    return missing;
}

void report_master(PART_STATE* ppart, Timer_local& t, ULONG missing, ULONG first) {
    if (missing == 0) {
        if (t.master_state == 1) {
            t.master_state = 2;
            PART_TRACE(0, "Load balancing ready check done.\n");
            Part_mgt_notify(ppart, PART_MGT_READY);
        }
        return;
    }
    if (t.master_state == 1)
        return;
    t.master_state = 1;
    PART_TRACE(0, "Load balancing ready check.\n");
    Sys_log_stats();
    PART_TRACE(0, "Tr [par-nrs 0] %d %d\n", static_cast<int>(missing), static_cast<int>(first));
    if (PART_PDESCR* ppd = Part_pdescr_lookup(ppart, first))
        PART_TRACE(0,
                   "Tr [par-nrs 1] %d %d bsy %d rd %d pbsy %d u %d mst %d psd %d mv %d rqe %d not_rdy %d\n",
                   static_cast<int>(first), ppd->ready, ppd->busy, ppd->read_busy, ppd->part_busy,
                   static_cast<int>(ppd->update_id), ppd->master, ppd->paused, ppd->moving,
                   Queue_empty(&ppd->reqq) ? 1 : 0, static_cast<int>(ppd->not_rdy_ct));
    Part_mgt_notify(ppart, PART_MGT_NOT_READY);
}

// Steps 2 to 8, every fourth tick while joined.
void checks(PART_STATE* ppart, Timer_local& t) {
    PART_PDESCR* first_nr;
    const bool all = store_check(ppart, &first_nr);
    report_store(ppart, t, all, first_nr);
    ULONG first_missing;
    bool came_back;
    const ULONG missing = master_check(ppart, &first_missing, &came_back);
    report_master(ppart, t, missing, first_missing);
    if (missing == 0 && all) {
        t.notrdy_count = 0;
        t.restart_reported = false;
    } else if (came_back) {
        t.notrdy_count = 0;
        t.restart_reported = false;
    } else if (t.notrdy_count < t.restart_n) {
        if (++t.notrdy_count == t.restart_n && !t.restart_reported) {
            t.restart_reported = true;
            Part_mgt_notify(ppart, PART_MGT_NOT_READY_LONG);
        }
    }
    // Step 8: one quorum examined in turn, every local quorum's retried receive and diagnostics.
    for (ULONG n = 0; n < PART_DEF_MAXPART; ++n) {
        const ULONG p = t.next_check;
        t.next_check = (t.next_check + 1) % PART_DEF_MAXPART;
        PART_PDESCR* ppd = Part_mm_local(Part_mm_get(ppart, p));
        if (ppd && ppd->pqd) {
            Repl_quorum_check(&ppart->repl, ppd->pqd);
            break;
        }
    }
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        PART_PDESCR* ppd = Part_mm_local(Part_mm_get(ppart, p));
        if (ppd && ppd->pqd) {
            // A receive from a replica that failed here is asked for again once its pause is over.
            Repl_quorum_retry_receive(&ppart->repl, ppd->pqd);
            Repl_quorum_status(&ppart->repl, ppd->pqd);
        }
    }
    Repl_resend_failed(&ppart->repl);
}

// ---- step 9: request retries --------------------------------------------------------------------------

void cancel_in_flight(PART_STATE* ppart, PART_RDESCR* prd, const char* why) {
    if (prd->status == PART_REQ_SENDING && prd->psndmsg) {
        PART_DTRACE(why, Sys_ipstr(prd->targ_host), static_cast<int>(part_cslot_map[prd->preq->partno]));
        PROT_SNDMSG* m = prd->psndmsg;
        prd->psndmsg = nullptr;
        SYS_ASSERT(Prot_cancel_msg(ppart->pprot, m, FALSE) != -1);
    } else {
        SYS_ASSERT(prd->status == PART_REQ_SEND_DONE || prd->status == PART_REQ_PENDING ||
                   prd->status == PART_REQ_SENDING);
    }
}

// A request whose master is remote: sent again when the master or its flush epoch changed or it waited long.
void retry_remote(PART_STATE* ppart, PART_RDESCR* prd, PART_HDESCR* phd, ULONG tick, PROT_SNDMSG** psend) {
    ULONG host;
    USHORT fe;
    {
        Part_guard h(&phd->slock);
        host = phd->info.rem_host;
        fe = phd->info.flush_epoch;
    }
    const bool resend = host != 0 && (host != prd->targ_host || fe != prd->targ_epoch ||
                                      (prd->last_act == PART_ACT_WAIT && prd->wait_ct > 1));
    if (resend) {
        cancel_in_flight(ppart, prd, "Part_timer cancels msg (3) to h %s cslot %d\n");
        if (Part_send_req(ppart, prd, phd, prd->preq->partno)) {
            prd->last_act = PART_ACT_SEND;
            prd->wait_ct = 0;
            *psend = prd->psndmsg;
        } else {
            prd->status = PART_REQ_PENDING;
            prd->wait_ct++;
            prd->last_act = PART_ACT_WAIT;
        }
    } else {
        prd->last_act = PART_ACT_WAIT;
        prd->wait_ct++;
    }
    (void)tick;
    Part_timerq_add(ppart, prd);
}

// A request whose master is now this host leaves its remote master behind (descriptor lock held): the
// message in flight is cancelled and no reply is awaited any more, so that a late reply from the former
// master finds nothing to complete once the request joins the partition's queue here.
void leave_remote(PART_STATE* ppart, PART_RDESCR* prd) {
    prd->last_act = PART_ACT_LOCAL;
    cancel_in_flight(ppart, prd, "Part_timer cancels msg to h %s %d\n");
    PART_USER_HDR* h = prd->preq;
    if (h->ref_count > 1)
        PART_DTRACE("Part_timer: req ref ct %d orig status %d psndmsg %x ret %d\n",
                    static_cast<int>(h->ref_count), static_cast<int>(prd->status), 0u, 0);
    prd->status = PART_REQ_PENDING;
    prd->targ_host = 0;
    h->targ_host = ppart->host_id;
    prd->need_reply = 0;
}

bool abandoned(const PART_USER_HDR* h) {
    return (__atomic_load_n(&h->reserved, __ATOMIC_ACQUIRE) & PART_REQ_ABANDONED) != 0;
}

// Whether the timer would send the request (again) or hand it to a queue of this host now.
bool would_run(PART_STATE* ppart, PART_RDESCR* prd, ULONGLONG mm) {
    PART_HDESCR* phd = Part_mm_remote(mm);
    if (!phd)
        return Part_mm_local(mm) != nullptr;
    Part_guard hl(&phd->slock);
    const ULONG host = phd->info.rem_host;
    return host != 0 && (host != prd->targ_host || phd->info.flush_epoch != prd->targ_epoch ||
                         (prd->last_act == PART_ACT_WAIT && prd->wait_ct > 1));
}

// A request whose client has gone is ended here rather than sent again, run at a master that took over or
// left waiting for one (descriptor lock held; the lock is released on return). Run late, after requests the
// client made once it had given up on this one, it would undo them; whether its first send was applied
// before the master changed is settled already.
void end_abandoned(PART_STATE* ppart, PART_RDESCR* prd, Part_guard& r) {
    cancel_in_flight(ppart, prd, "Part_timer cancels msg (4) to h %s %d\n");
    PART_USER_HDR* h = prd->preq;
    PART_TRACE(0, "Tr [par-tim 2] %d %d %x\n", static_cast<int>(h->partno), static_cast<int>(prd->req_id),
               prd->targ_host);
    h->result = PART_RES_ABANDONED;
    h->req_id = prd->req_id;
    prd->status = PART_REQ_PENDING;
    prd->targ_host = 0;
    prd->need_reply = 0;
    prd->preq = nullptr;
    r.unlock();
    Part_end_local_req(ppart, nullptr, h);
    Part_rdescr_free(ppart, prd);
}

void retry_one(PART_STATE* ppart, PART_RDESCR* prd, ULONG instance, ULONG tick) {
    PROT_SNDMSG* send = nullptr;
    bool handed_over = false;
    PART_USER_HDR* h;
    {
        Part_guard r(&prd->slock);
        {
            Part_guard g(&ppart->slock);
            if (Link_qp(&prd->link) != &ppart->timerq || prd->instance_id != instance)
                return; // taken off meanwhile (its reply came), perhaps reused
            Link_unlink(&prd->link);
        }
        SYS_ASSERT(!prd->received);
        prd->last_tick = tick;
        h = prd->preq;
        if (!h) {
            PART_TRACE(0, "Tr [par-tim 0]\n");
            return;
        }
        const ULONGLONG e = Part_mm_get(ppart, h->partno);
        if (abandoned(h) && (would_run(ppart, prd, e) || !(Part_mm_remote(e) || Part_mm_local(e)))) {
            end_abandoned(ppart, prd, r);
            return;
        }
        if (PART_HDESCR* phd = Part_mm_remote(e)) {
            retry_remote(ppart, prd, phd, tick, &send);
        } else if (PART_PDESCR* ppd = Part_mm_local(e)) {
            leave_remote(ppart, prd);
            const UCHAR lcl_only = prd->lcl_only;
            r.unlock();
            if (part_timer_local_hook)
                part_timer_local_hook(prd);
            handed_over = Part_local_access(ppart, ppd, h, 0, lcl_only) == 1;
            r.lock();
            if (!handed_over) {
                prd->last_act = PART_ACT_PEND;
                h->targ_host = 0;
                Part_timerq_add(ppart, prd);
            }
        } else {
            cancel_in_flight(ppart, prd, "Part_timer cancels msg (2) to h %s %d\n");
            prd->last_act = PART_ACT_PEND;
            prd->status = PART_REQ_PENDING;
            prd->targ_host = 0;
            h->targ_host = 0;
            Part_timerq_add(ppart, prd);
        }
    }
    if (send)
        SYS_ASSERT(Prot_send_msg(ppart->pprot, send) == 1);
    if (handed_over) {
        // The partition's queue holds the request under a descriptor of its own now.
        LONG left;
        {
            Part_guard r(&prd->slock);
            left = Part_ref_dec(h);
            prd->preq = nullptr;
        }
        if (left == 0)
            Part_raise(ppart, nullptr, PART_EVT_HDR_RELEASED, h->partno, h->value, h, h->msg_len);
        Part_rdescr_free(ppart, prd);
    }
}

// Every descriptor whose deadline is due (serial order: a deadline up to the new tick) is handled, so one
// queued after a later deadline is not passed over for good.
void retries(PART_STATE* ppart, ULONG tick) {
    struct Due {
        PART_RDESCR* prd;
        ULONG instance;
    };
    std::vector<Due> due;
    {
        // The queue is in deadline order (each descriptor is appended with its deadline under this lock).
        Part_guard g(&ppart->slock);
        for (LINK* l = Queue_front(&ppart->timerq); l; l = Queue_next(&ppart->timerq, l)) {
            auto* prd = reinterpret_cast<PART_RDESCR*>(l);
            if (!SEQNO_LE(prd->deadline, tick))
                break;
            due.push_back({prd, prd->instance_id});
        }
    }
    ULONG handled = 0;
    for (const Due& d : due) {
        retry_one(ppart, d.prd, d.instance, tick);
        ++handled;
    }
    Part_guard g(&ppart->slock);
    ppart->access_retries = handled;
}

// ---- step 10: rebalance pass --------------------------------------------------------------------------

bool move_one(PART_STATE* ppart, PART_PDESCR* ppd, ULONG p, ULONG target, USHORT port, ULONG nbor) {
    REPL_QDESCR* pqd;
    PART_HDESCR* thd = Part_hdescr_lookup(ppart, target);
    {
        Part_guard d(&ppd->slock);
        Part_guard g(&ppart->slock);
        if (!ppart->rebal_permitted)
            return false;
        PART_DTRACE("Part_rebalance: (nmoving %d) part %d targ host %s master %d ready %d moving %d\n",
                    static_cast<int>(ppart->nmoving), static_cast<int>(p), Sys_ipstr(target), ppd->master,
                    ppd->ready, ppd->moving);
        ppart->rebal_actv = 1;
        if (!ppd->master || !ppd->ready || ppd->moving || ppd->read_busy || !ppd->pqd)
            return true;
        SYS_ASSERT(ppd->partno == p);
        ppart->nmoving++;
        ppd->moving = 1;
        pqd = ppd->pqd;
    }
    PART_DTRACE("Part_rebalance: req move partno %d to host %s\n", static_cast<int>(p), Sys_ipstr(target));
    Part_raise(ppart, ppd, PART_EVT_MOVING, p, 0, nullptr, 0);
    // The master-map entry goes to the target, and the queued requests after it, before the move request
    // leaves: its reply is handled on a connection thread, which may end the move (and the removal of the
    // copy here may follow) before this pass goes on, and nothing later hands the entry on.
    {
        Part_guard d(&ppd->slock);
        Part_update_mastmap(ppart, ppd, false, target, thd);
        Part_reroute(ppart, ppd, false);
    }
    Part_wake_timer(ppart);
    const int r = Repl_quorum_move(&ppart->repl, pqd, target, port, nbor);
    if (r == 1) {
        PART_TRACE(0, "Part move starts for partno %d\n", static_cast<int>(p));
        return true;
    }
    // Refused: this host stays the master and takes its entry back.
    PART_TRACE(0, "Part move fails for partno %d\n", static_cast<int>(p));
    Part_guard d(&ppd->slock);
    ppd->moving = 0;
    Part_update_mastmap(ppart, ppd, true, 0);
    d.unlock();
    Part_raise(ppart, ppd, PART_EVT_MASTER, p, 0, nullptr, 0);
    Part_guard g(&ppart->slock);
    SYS_ASSERT(ppart->nmoving > 0);
    ppart->nmoving--;
    return true;
}

void rebalance(PART_STATE* ppart, Timer_local& t) {
    PART_DTRACE("Part_rebalance: start\n");
    if (ppart->rebal_throttle) {
        if (t.throttle + 1 <= 9) {
            t.throttle += 2;
            return;
        }
        t.throttle = 0;
    }
    {
        Part_guard g(&ppart->slock);
        if (ppart->nmoving > PART_MAX_MOVING)
            return;
        ppart->rebal_actv = 0;
    }
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        ULONG target, nbor, cap;
        USHORT port;
        PART_PDESCR* ppd = Part_mm_local(Part_mm_get(ppart, p));
        {
            Part_guard g(&ppart->slock);
            if (ppart->nmoving > PART_MAX_MOVING) {
                ppart->rebal_actv = 1;
                break;
            }
            target = ppart->targhost[p];
            port = ppart->targ_port[p];
            nbor = ppart->nbor_host[p];
            cap = ppart->lcl_hdescr.info.cur_cap;
            if (!ppd || target == 0 || target == ppart->host_id)
                continue;
            SYS_ASSERT(port != 0);
            if (cap == 0 && target == ppart->p0_host && ppart->nreplicas == 1 && ppart->s0_host &&
                ppart->s0_port && ppart->s0_host != target) {
                if (!t.subst_traced) {
                    t.subst_traced = true;
                    PART_DTRACE("Move part %d to succ %x instead of pred %x to avoid rem/cre\n",
                                static_cast<int>(p), ppart->s0_host, target);
                }
                target = ppart->s0_host;
                port = ppart->s0_port;
                nbor = 0;
            }
        }
        if (!move_one(ppart, ppd, p, target, port, nbor))
            break;
    }
    Part_guard g(&ppart->slock);
    if (ppart->nmoving > 0)
        ppart->rebal_actv = 1;
}

void rebalance_end(PART_STATE* ppart, Timer_local& t) {
    int notify = 0;
    {
        Part_guard g(&ppart->slock);
        const PART_HINFO* li = &ppart->lcl_hdescr.info;
        if (li->cur_cap == 0)
            PART_DTRACE("Part_timer: nmoving = %d lcl active %d glob active %d totcap %d\n",
                        static_cast<int>(ppart->nmoving), static_cast<int>(li->npart),
                        static_cast<int>(ppart->totpart), static_cast<int>(ppart->totcap));
        if (!ppart->rebal_actv) {
            SYS_ASSERT(ppart->nmoving == 0 || ppart->nhdescr == 1);
            if (ppart->totcap == 0)
                notify = PART_MGT_REBAL_DONE_NOCAP;
            else if (li->cur_cap != 0 || li->npart == 0)
                notify = PART_MGT_REBAL_DONE;
        }
        if (ppart->totpart != 0 && (ppart->totpart != t.last_tot || li->npart != t.last_lcl)) {
            PART_DTRACE("Timer PERF PCT = %d %d %d\n", static_cast<int>(100 * li->npart / ppart->totpart),
                        static_cast<int>(li->npart), static_cast<int>(ppart->totpart));
            t.last_tot = ppart->totpart;
            t.last_lcl = li->npart;
        }
    }
    if (notify)
        Part_mgt_notify(ppart, notify);
    t.rebal_ticks = 0;
}

void one_tick(PART_STATE* ppart, Timer_local& t) {
    ULONG tick, mem;
    {
        Part_guard g(&ppart->slock);
        tick = ++ppart->tick;
        mem = ppart->mem_in_use;
    }
    if (mem * 1000u > 6099999u) {
        t.restart_n = mem / 100;
        if (!t.mem_traced) {
            t.mem_traced = true;
            PART_TRACE(0, "Tr [par-tim 1] %u - %d %d\n", mem, static_cast<int>(t.restart_n),
                       PART_RESTART_CHECKS);
        }
    }
    if (++t.tick4 >= PART_CHECK_TICKS) {
        t.tick4 = 0;
        ppart->lcl_chg = 1;
        if (ppart->joined)
            checks(ppart, t);
    }
    retries(ppart, tick);
    Part_expire_early(ppart, tick);
    ++t.rebal_ticks;
    bool cap0;
    {
        Part_guard g(&ppart->slock);
        cap0 = ppart->lcl_hdescr.info.cur_cap == 0 && ppart->lcl_hdescr.info.npart > 0;
    }
    if ((t.rebal_ticks >= ppart->nrebal_epoch || cap0) && ppart->rebal_actv && ppart->joined) {
        rebalance(ppart, t);
        rebalance_end(ppart, t);
    }
}

// The requests of partitions whose master was noted since the last look are retried now (see retry_one): a
// request waits for its master no longer than the news of it takes to arrive.
void due_retries(PART_STATE* ppart) {
    ULONG map[PART_DEF_MAPVECSZ];
    bool any = false;
    for (ULONG w = 0; w < PART_DEF_MAPVECSZ; ++w) {
        map[w] = __atomic_exchange_n(&ppart->due_map[w], 0u, __ATOMIC_ACQ_REL);
        any = any || map[w] != 0;
    }
    if (!any)
        return;
    struct Due {
        PART_RDESCR* prd;
        ULONG instance;
    };
    std::vector<Due> due;
    ULONG tick;
    {
        Part_guard g(&ppart->slock);
        tick = ppart->tick;
        for (LINK* l = Queue_front(&ppart->timerq); l; l = Queue_next(&ppart->timerq, l)) {
            auto* prd = reinterpret_cast<PART_RDESCR*>(l);
            const PART_USER_HDR* h = prd->preq;
            if (h && h->partno < PART_DEF_MAXPART && Part_map_test(map, h->partno))
                due.push_back({prd, prd->instance_id});
        }
    }
    for (const Due& d : due)
        retry_one(ppart, d.prd, d.instance, tick);
}

ULONGLONG mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ULONGLONG(ts.tv_sec) * 1000u + ULONGLONG(ts.tv_nsec) / 1000000u;
}

} // namespace

void Part_master_noted(PART_STATE* ppart, ULONG partno) {
    SYS_ASSERT(partno < PART_DEF_MAXPART);
    __atomic_or_fetch(&ppart->due_map[partno / 32], 1u << (partno % 32), __ATOMIC_ACQ_REL);
}

void Part_wake_timer(PART_STATE* ppart) {
    for (ULONG w = 0; w < PART_DEF_MAPVECSZ; ++w)
        if (__atomic_load_n(&ppart->due_map[w], __ATOMIC_ACQUIRE) != 0) {
            Event_signal(&ppart->due_event);
            return;
        }
}

void* Part_timer(void* arg) {
    auto* ppart = static_cast<PART_STATE*>(arg);
    Thread_datap3_set(PART_ROLE_TIMER);
    SYS_ASSERT(ppart != NULL && ppart->pprot != NULL && ppart->pprot->code == PROT_STATE_CODE);
    ULONG* pnrebal_epoch = &ppart->nrebal_epoch;
    if (!(pnrebal_epoch != NULL && *pnrebal_epoch > 0))
        Sys_log_assert(__FILE__, __LINE__, "pnrebal_epoch != NULL && *pnrebal_epoch > 0");
    Timer_local t;
    for (;;) {
        if (ppart->code == PART_STATE_CODE)
            one_tick(ppart, t);
        // The tick's sleep, woken early to retry the requests of partitions whose master became known.
        const ULONGLONG end = mono_ms() + ppart->tick_ms;
        for (ULONGLONG now = mono_ms(); now < end; now = mono_ms())
            if (Event_wait(&ppart->due_event, static_cast<int>(end - now)) == 1 &&
                ppart->code == PART_STATE_CODE)
                due_retries(ppart);
    }
    return nullptr;
}

// ---- settings -----------------------------------------------------------------------------------------

void Part_set_mem_in_use(PART_STATE* ppart, ULONG mb) {
    Part_guard g(&ppart->slock);
    ppart->mem_in_use = mb;
}

void Part_set_nrebal_epoch(PART_STATE* ppart, ULONG n) {
    ppart->nrebal_epoch = n ? n : 1;
    PART_TRACE(0, "Tr [par-sre] %d\n", static_cast<int>(ppart->nrebal_epoch));
}

void Part_set_capacity(PART_STATE* ppart, ULONG cap) {
    PART_CHECK_STATE(ppart);
    PART_DTRACE("Part_set_capacity: cur cap %d tot cap %d new cap %d\n",
                static_cast<int>(ppart->lcl_hdescr.info.cur_cap), static_cast<int>(ppart->totcap),
                static_cast<int>(cap));
    Part_guard g(&ppart->slock);
    PART_HINFO* li = &ppart->lcl_hdescr.info;
    if (cap == li->cur_cap)
        return;
    SYS_ASSERT(ppart->totcap >= li->cur_cap);
    ppart->totcap = ppart->totcap + cap - li->cur_cap;
    li->cur_cap = cap;
    ppart->lcl_chg = 1;
}

ULONG Part_get_capacity(PART_STATE* ppart) {
    Part_guard g(&ppart->slock);
    return ppart->lcl_hdescr.info.cur_cap;
}

ULONG Part_get_load(PART_STATE* ppart) {
    Part_guard g(&ppart->slock);
    return ppart->lcl_hdescr.info.npart;
}

UCHAR Part_all_ready(PART_STATE* ppart) {
    return ppart->all_ready;
}

void Part_set_rebal_throttle(PART_STATE* ppart, UCHAR on) {
    ppart->rebal_throttle = on ? 1 : 0;
}

// prot_timer: the resend timer and cancellation. Frames written but not acknowledged stay in their module's
// sent queue; Prot_timeout rewrites every frame whose deadline passed, connection by connection, every 200
// ms, without limit. Prot_cancel_msg withdraws one message: its frames leave the window, pending frames give
// their sequence numbers back, and a gap left among frames already sent is bridged by the proxy sequence
// number of a later frame, so that the receiver's in-order acceptance moves past it.
#include "peer/prot_int.h"

#include <initializer_list>
#include <vector>

namespace {

PROT_CONN* conn_of_timer_link(LINK* l) {
    return reinterpret_cast<PROT_CONN*>(reinterpret_cast<UCHAR*>(l) - offsetof(PROT_CONN, timer_link));
}

PROT_MSGHDR* hdr_of(PROT_SNDMSG* m) {
    return static_cast<PROT_MSGHDR*>(m->bufp);
}

// Takes one frame descriptor of a cancelled message out of its queue. Conn lock held.
void remove_frame(PROT_STATE* pprot, PROT_CONN* c, PROT_MOD* pm, PROT_SNDMSG* d, bool in_sent,
                  const char* why) {
    Link_unlink(&d->link);
    Prot_uncork(c, d);
    if (Prot_flag_get(&d->sending)) {
        PROT_TRACE(6, why, static_cast<int>(c->client_hdl), Sys_ipstr(c->rem_host));
        if (c->client_hdl)
            Comm_close_with_reset_for_timer(pprot->pcomm, c->client_hdl);
        Prot_flag_set(&c->connected, 0);
    }
    if (pm->timer_msg == d)
        pm->timer_msg = nullptr;
    if (pm->rcvr_msg == d)
        pm->rcvr_msg = nullptr;
    if (pm->clean_msg == d)
        pm->clean_msg = nullptr;
    if (in_sent) {
        SYS_ASSERT(pm->nsending > 0 && c->totsending > 0);
        pm->nsending--;
        c->totsending--;
        if (pm->cur_winsz < PROT_WINSZ)
            pm->cur_winsz++;
    }
    Sys_atomic_decrement_ulong(&pprot->nmsgs_inflight);
}

// A frame that takes a gap over was written without it: the peer learns that it is not to wait for the
// cancelled frames only when that frame is written again. A peer that never had them (lost with a TCP
// connection that was cut off, or dropped as too far ahead) waits until then, and a sender whose module
// cancels and sends anew faster than the resend deadline comes would hand the gap on from frame to frame,
// never writing it, while the peer waits for good. So the frame is due at the timer's next pass. Conn lock
// held.
void gap_due_now(PROT_STATE* pprot, LINK* carrier) {
    auto* d = reinterpret_cast<PROT_SNDMSG*>(carrier);
    const ULONG now = Sys_atomic_load_ulong(&pprot->tick);
    if (SEQNO_LT(now, d->deadline))
        d->deadline = now;
}

} // namespace

void* Prot_timeout(void* arg) {
    auto* pprot = static_cast<PROT_STATE*>(arg);
    Thread_datap3_set(3);
    ULONG fstat_logs = 0;
    for (;;) {
        ULONG passes = pprot->ntimer_passes;
        if (prot_do_fstat && passes % 149 == 0) {
            Prot_log_netstats(pprot);
            if (++fstat_logs >= 9) {
                prot_do_fstat = 0;
                fstat_logs = 0;
            }
        }
        const ULONG tick = Sys_atomic_increment_ulong(&pprot->tick);
        Prot_late_acks_tick(pprot);
        LINK* l = Queue_front(&pprot->timerq);
        while (l) {
            LINK* lnext = Queue_next(&pprot->timerq, l);
            PROT_CONN* c = conn_of_timer_link(l);
            Spinlock_enter(&c->slock);
            c->send_failed = 0;
            // Acknowledged messages whose writers have let go of them since complete here at the latest.
            if (!c->recycle && Prot_done_pending(c))
                Prot_complete_all_done(pprot, c, false);
            if ((c->totsending == 0 && !Prot_done_pending(c)) || c->recycle) {
                Link_unlink(l);
                c->on_timerq = 0;
                if (c->recycle) {
                    PROT_TRACE(0, "Tr [pro-tm 0] %d\n", static_cast<int>(c->busy_ct));
                    Prot_recycle_conn(pprot, c);
                }
                Spinlock_exit(&c->slock);
                l = lnext;
                continue;
            }
            // Frames a slot holder has held back for a tick or more go now: the wait is bounded.
            Prot_cork_drain(pprot, c, tick);
            for (ULONG mi = 0; mi < PROT_MAX_NMOD && !c->send_failed; ++mi) {
                PROT_MOD* pm = &c->mods[mi];
                LINK* ml = Queue_front(&pm->sent_msgs);
                while (ml && !c->send_failed) {
                    auto* m = reinterpret_cast<PROT_SNDMSG*>(ml);
                    SYS_ASSERT(m->status == PROT_MSG_SENT || m->status == PROT_MSG_RESENT);
                    if (SEQNO_LE(m->seqno, pm->ack_seqno)) {
                        ml = Queue_next(&pm->sent_msgs, ml);
                        continue;
                    }
                    if (!SEQNO_LE(m->deadline, tick)) {
                        // Passed over, not the end of the walk: a frame that took over a cancelled gap is
                        // due before those in front of it (at most a window of them).
                        ml = Queue_next(&pm->sent_msgs, ml);
                        continue;
                    }
                    if (__atomic_load_n(&m->sending, __ATOMIC_ACQUIRE)) {
                        // Its write is still running (a large frame to a slow peer): writing it again now
                        // would only queue behind that write; it is due again on a later pass.
                        ml = Queue_next(&pm->sent_msgs, ml);
                        continue;
                    }
                    pm->timer_msg = m;
                    Prot_complete_send(pprot, m, FALSE);
                    m->status = PROT_MSG_RESENT;
                    int r = Prot_send_dgram(pprot, c, pm, m, hdr_of(m), FALSE, FALSE, TRUE);
                    Sys_atomic_increment_ulong(&prot_nresent);
                    Sys_atomic_increment_ulong(&prot_tresent);
                    Sys_atomic_increment_ulong(&prot_stat_nresent);
                    Spinlock_enter(&c->slock);
                    if (r < 1)
                        c->send_failed = 1;
                    if (pm->timer_msg == m) {
                        pm->timer_msg = nullptr;
                        ml = Queue_next(&pm->sent_msgs, ml);
                    } else {
                        ml = Queue_front(&pm->sent_msgs);
                    }
                }
            }
            Spinlock_exit(&c->slock);
            l = lnext;
        }
        Queue_enq_first(&pprot->timerq);
        Thread_sleep(pprot->tick_ms);
        passes = Sys_atomic_increment_ulong(&pprot->ntimer_passes);
        if (passes % 107999 == 0) {
            prot_last_nsent = prot_nsent;
            prot_last_nsent_ov = prot_nsent_ov;
            prot_last_nrcvd = prot_nrcvd;
            prot_last_nrecv_ov = prot_nrecv_ov;
            prot_last_nsent_immed = prot_nsent_immed;
            prot_last_nsent_defer = prot_nsent_defer;
            prot_last_nresent = prot_nresent;
            prot_last_ndiscarded = prot_ndiscarded;
            for (volatile ULONG* p : {&prot_nsent, &prot_nsent_ov, &prot_nrcvd, &prot_nrecv_ov,
                                      &prot_nsent_immed, &prot_nsent_defer, &prot_nresent, &prot_ndiscarded})
                *p = 0;
            Prot_log_netstats(pprot);
        }
    }
    return nullptr;
}

int Prot_cancel_msg(PROT_STATE* pprot, PROT_SNDMSG* m, BOOLEAN no_resume) {
    PROT_CHECK_STATE(pprot);
    SYS_ASSERT(m != NULL && m->code == PROT_SNDMSG_CODE);
    PROT_CONN* c = m->pconn;
    PROT_TRACE(6, "Prot_cancel_msg: h %x cancel msg %x mod %d seqno %d\n", c ? c->rem_host : 0,
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(m)), m->modno, static_cast<int>(m->seqno));
    if (!c)
        return -1;
    SYS_ASSERT(c->code == PROT_CONN_CODE);
    Spinlock_enter(&c->slock);
    if ((m->status != PROT_MSG_PEND && m->status != PROT_MSG_SENT && m->status != PROT_MSG_RESENT) ||
        !c->ready || c->closing) {
        Spinlock_exit(&c->slock);
        return 0;
    }
    const ULONG gen = c->reset_gen;
    c->busy_ct++;
    c->enable_count--;
    SYS_ASSERT(m->bufp != NULL && m->buflen >= sizeof(PROT_MSGHDR) && m->modno < PROT_MAX_NMOD);
    SYS_ASSERT(m->status != PROT_MSG_READY);
    PROT_MOD* pm = &c->mods[m->modno];
    const ULONG nframes = hdr_of(m)->nframes;
    SYS_ASSERT(nframes <= 1 || hdr_of(m)->framei == nframes - 1);
    ULONG removed_sent = 0, removed_total = 0;
    // Earlier frames of the message, completed once the lock is released: a write of one may still be
    // running, and its completion waits for that write, which must not wait for this lock in turn.
    std::vector<PROT_SNDMSG*> done;

    if (m->status == PROT_MSG_SENT || m->status == PROT_MSG_RESENT) {
        if (!Queue_in_q(&pm->sent_msgs, &m->link)) {
            PROT_TRACE(0, "Tr [pro-cm 0]\n");
            Link_unlink(&m->link); // whatever queue holds it, it leaves it before it completes
        } else {
            ULONG G = m->proxy_seqno;
            ULONG expect = hdr_of(m)->framei;
            LINK* pl = Queue_prev(&pm->sent_msgs, &m->link);
            while (expect > 0 && pl) {
                auto* d = reinterpret_cast<PROT_SNDMSG*>(pl);
                if (hdr_of(d)->nframes != nframes || hdr_of(d)->framei != expect - 1)
                    break;
                LINK* pp = Queue_prev(&pm->sent_msgs, pl);
                G = d->proxy_seqno;
                remove_frame(pprot, c, pm, d, true, "Prot_cancel_msg (2) closes hdl %d to h %s\n");
                done.push_back(d);
                ++removed_sent;
                --expect;
                pl = pp;
            }
            LINK* after = Queue_next(&pm->sent_msgs, &m->link);
            if (after) {
                reinterpret_cast<PROT_SNDMSG*>(after)->proxy_seqno = G;
                gap_due_now(pprot, after);
            } else if (LINK* pf = Queue_front(&pm->pend_msgs)) {
                reinterpret_cast<PROT_SNDMSG*>(pf)->proxy_seqno = G;
            } else {
                pm->need_proxy = 1;
                pm->proxy_seqno = G;
            }
            remove_frame(pprot, c, pm, m, true, "Prot_cancel_msg (3) closes hdl %d to h %s\n");
            ++removed_sent;
        }
        removed_total = removed_sent;
    } else {
        // Pending: its last frames wait for window, its first frames may already be on the wire.
        ULONG I = 1;
        ULONG expect = hdr_of(m)->framei;
        ULONG E = m->seqno;
        ULONG P = m->proxy_seqno;
        LINK* pl = Queue_prev(&pm->pend_msgs, &m->link);
        while (expect > 0 && pl) {
            auto* d = reinterpret_cast<PROT_SNDMSG*>(pl);
            if (hdr_of(d)->nframes != nframes || hdr_of(d)->framei != expect - 1)
                break;
            LINK* pp = Queue_prev(&pm->pend_msgs, pl);
            E = d->seqno;
            P = d->proxy_seqno;
            remove_frame(pprot, c, pm, d, false, "Prot_cancel_msg closes hdl %d to h %s\n");
            done.push_back(d);
            ++I;
            --expect;
            pl = pp;
        }
        while (expect > 0) {
            LINK* sl = Queue_rear(&pm->sent_msgs);
            if (!sl)
                break;
            auto* d = reinterpret_cast<PROT_SNDMSG*>(sl);
            if (hdr_of(d)->nframes != nframes || hdr_of(d)->framei != expect - 1)
                break;
            P = d->proxy_seqno;
            remove_frame(pprot, c, pm, d, true, "Prot_cancel_msg closes hdl %d to h %s\n");
            done.push_back(d);
            ++removed_sent;
            --expect;
        }
        LINK* later = Queue_next(&pm->pend_msgs, &m->link);
        remove_frame(pprot, c, pm, m, false, "Prot_cancel_msg closes hdl %d to h %s\n");
        pm->seqno -= I;
        if (!pm->need_proxy)
            pm->proxy_seqno = pm->seqno;
        for (LINK* ll = later; ll; ll = Queue_next(&pm->pend_msgs, ll)) {
            auto* d = reinterpret_cast<PROT_SNDMSG*>(ll);
            d->seqno -= I;
            if (SEQNO_LT(d->seqno, d->proxy_seqno))
                d->proxy_seqno = d->seqno;
        }
        if (P != E) {
            if (later) {
                reinterpret_cast<PROT_SNDMSG*>(later)->proxy_seqno = P;
            } else {
                pm->need_proxy = 1;
                pm->proxy_seqno = P;
            }
        }
        SYS_ASSERT(SEQNO_LE(pm->proxy_seqno, pm->seqno) || pm->proxy_seqno == pm->seqno + 1);
        removed_total = I + removed_sent;
    }
    (void)removed_total;
    const UCHAR modno = m->modno; // the module may reuse the descriptor once it has it back
    Spinlock_exit(&c->slock);
    for (PROT_SNDMSG* d : done)
        Prot_complete_msg(pprot, d, PROT_MSG_CANCELLED);
    Prot_complete_msg(pprot, m, PROT_MSG_CANCELLED);
    Spinlock_enter(&c->slock);
    c->enable_count++;
    if (removed_sent > 0 && !no_resume && c->ready && !c->closing && gen == c->reset_gen)
        Prot_send_deferred(pprot, c, modno);
    c->busy_ct--;
    SYS_ASSERT(c->busy_ct >= 0);
    bool free_now = c->busy_ct == 0 && !c->rcvg && c->free_conn;
    const ULONG gen_now = c->tbl_gen;
    Spinlock_exit(&c->slock);
    if (free_now)
        Prot_free_conn_gen(pprot, c, gen_now);
    return 1;
}

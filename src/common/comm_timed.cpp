// comm_timed: timed connection operations. A timed operation runs the plain connection operation on the
// calling thread while the timer of a randomly drawn slot watches it; each slot has one timer thread that
// ticks at a quarter of the state's connection timeout and one queue of armed timed handles ordered by
// expiry. An operation still running on the fifth tick after arming (or after its re-arms) has its
// connection reset from outside: the peer sees a reset, the blocked call fails and the operation returns 0.
// The reset leaves the handle to its owner, who gives it back with Comm_close.
#include <cstdlib>

#include "common/comm_int.h"

static std::atomic<bool> comm_timer_traced{false};

// A timed handle as it lies free: no operation, no deadline, no connection.
static void comm_timed_hdl_clear(COMM_TIMED_HANDLE* pth) {
    pth->expiry = 0;
    pth->factor = 0;
    pth->nrearms = 0;
    pth->op_type = COMM_TIMED_OP_INVALID;
    pth->has_timed_out = false;
    pth->hdl = NULL_COMM_HDL;
}

static void comm_timed_hdl_init(COMM_TIMED_HANDLE* pth, ULONG slri) {
    pth->slri = slri;
    comm_timed_hdl_clear(pth);
    pth->code = COMM_TIMED_HANDLE_CODE;
    Link_init(&pth->link);
}

void Comm_timed_slot_init(COMM_STATE* pcomm, COMM_SLRES* pslr, ULONG index) {
    COMM_TIMED_HANDLE* block = (COMM_TIMED_HANDLE*)Sys_malloc(
        sizeof(COMM_TIMED_HANDLE) * COMM_TIMED_HANDLES_INIT, COMM_ORIGIN_TIMED_HDL);
    SYS_ASSERT(block != NULL);
    for (ULONG i = 0; i < COMM_TIMED_HANDLES_INIT; i++) {
        comm_timed_hdl_init(&block[i], index);
        Queue_enq(&pslr->free_q, &block[i].link);
    }
}

COMM_TIMED_HANDLE* Comm_get_timedhdl(COMM_STATE* pcomm) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(pcomm->nslr >= 1 && pcomm->nslr <= MGTI_MAX_SLOTS);
    ULONG slri = (ULONG)rand() % pcomm->nslr;
    COMM_SLRES* pslr = &pcomm->pslres[slri];
    COMM_TIMED_HANDLE* pth = (COMM_TIMED_HANDLE*)Queue_deq(&pslr->free_q);
    if (pth != NULL) {
        SYS_ASSERT(pth->code == COMM_TIMED_HANDLE_CODE && pth->slri == slri);
    } else {
        COMM_TIMED_HANDLE* block = (COMM_TIMED_HANDLE*)Sys_malloc(
            sizeof(COMM_TIMED_HANDLE) * COMM_TIMED_HANDLES_GROW, COMM_ORIGIN_TIMED_HDL);
        SYS_ASSERT(block != NULL);
        for (ULONG i = 1; i < COMM_TIMED_HANDLES_GROW; i++) {
            comm_timed_hdl_init(&block[i], slri);
            Queue_enq(&pslr->free_q, &block[i].link);
        }
        comm_timed_hdl_init(&block[0], slri);
        pth = &block[0];
    }
    Sys_atomic_increment_ulong(&pcomm->ntimed);
    return pth;
}

void Comm_free_timedhdl(COMM_STATE* pcomm, COMM_TIMED_HANDLE* pth) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(pth != NULL && pth->code == COMM_TIMED_HANDLE_CODE && pth->slri < pcomm->nslr);
    comm_timed_hdl_clear(pth);
    Link_unlink(&pth->link);
    Queue_enq(&pcomm->pslres[pth->slri].free_q, &pth->link);
    Sys_atomic_decrement_ulong(&pcomm->ntimed);
}

void Comm_timed_conn_start(COMM_STATE* pcomm, COMM_TIMED_HANDLE* pth, COMM_HDL hdl, ULONG op_type,
                           ULONG factor) {
    COMM_VTRACE("%s: start timing for op_type %u s %d factor %d\n", __func__, op_type, (int)hdl, (int)factor);
    pth->hdl = hdl;
    pth->expiry = 0;
    pth->factor = factor;
    pth->nrearms = 0;
    pth->op_type = op_type;
    pth->has_timed_out = false;
    SYS_ASSERT(pth->slri < pcomm->nslr);
    COMM_SLRES* pslr = &pcomm->pslres[pth->slri];

    Sys_spin_guard g(&pslr->timer_lock);
    if (!pslr->timer_init) {
        pslr->timer_init = true;
        pslr->timer_tid = Thread_fork(Comm_timer_thrd, pslr);
        SYS_ASSERT(pslr->timer_tid != NULLTHREADID);
        int ret = Thread_priority_set(pslr->timer_tid, SYS_THREAD_PRIO_RT);
        SYS_ASSERT(ret == 1);
    }
    pth->expiry = pslr->tick + COMM_TIMER_TICKS;
    Queue_enq(&pslr->timer_q, &pth->link);
    if (pslr->timer_waiting) {
        pslr->timer_waiting = false;
        int ret = Event_signal(&pslr->timer_ev);
        SYS_ASSERT(ret == 1);
    }
}

void Comm_timed_conn_stop(COMM_STATE* pcomm, COMM_TIMED_HANDLE* pth) {
    COMM_VTRACE("%s: stop timing for op_type %u s %d\n", __func__, pth->op_type, (int)pth->hdl);
    COMM_SLRES* pslr = &pcomm->pslres[pth->slri];
    Sys_spin_guard g(&pslr->timer_lock);
    if (!pth->has_timed_out)
        Link_unlink(&pth->link);
    else
        SYS_ASSERT(!Link_inuse(&pth->link));
    pth->expiry = 0;
    pth->op_type = COMM_TIMED_OP_INVALID;
    pth->hdl = NULL_COMM_HDL;
}

void* Comm_timer_thrd(void* arg) {
    COMM_SLRES* pslr = (COMM_SLRES*)arg;
    SYS_ASSERT(pslr != NULL && pslr->code == COMM_SLRES_CODE);
    COMM_STATE* pcomm = pslr->pcomm;
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(pslr->timer_init);
    if (!comm_timer_traced.exchange(true))
        COMM_TRACE("Communications timeout interval set to %d msec.\n",
                   (int)Comm_atomic_load(&pcomm->tcp_tout));

    Spinlock_enter(&pslr->timer_lock);
    for (;;) {
        while (Queue_empty(&pslr->timer_q)) {
            pslr->timer_waiting = true;
            Spinlock_exit(&pslr->timer_lock);
            int ret = Event_wait(&pslr->timer_ev, -1);
            SYS_ASSERT(ret == 1);
            Spinlock_enter(&pslr->timer_lock);
        }
        while (!Queue_empty(&pslr->timer_q)) {
            ULONG tout = Comm_atomic_load(&pcomm->tcp_tout);
            SYS_ASSERT(tout >= MGTI_MIN_TCP_TOUT && tout <= MGTI_MAX_TCP_TOUT);
            Spinlock_exit(&pslr->timer_lock);
            Thread_sleep(tout / 4);
            Spinlock_enter(&pslr->timer_lock);
            pslr->tick++;
            for (;;) {
                COMM_TIMED_HANDLE* pth = (COMM_TIMED_HANDLE*)Queue_front(&pslr->timer_q);
                if (pth == NULL || pth->expiry != pslr->tick)
                    break;
                COMM_VTRACE("%s: timeout for op_type %u s %d\n", __func__, pth->op_type, (int)pth->hdl);
                Link_unlink(&pth->link);
                SYS_ASSERT(pth->op_type != COMM_TIMED_OP_INVALID);
                SYS_ASSERT(!pth->has_timed_out);
                SYS_ASSERT(pth->hdl != NULL_COMM_HDL);
                if (pth->nrearms < pth->factor) {
                    pth->nrearms++;
                    pth->expiry = pslr->tick + COMM_TIMER_TICKS;
                    Queue_enq(&pslr->timer_q, &pth->link);
                } else {
                    pth->has_timed_out = true;
                    pth->expiry = 0;
                    COMM_VTRACE("Comm_timer: close handle %d on timeout\n", (int)pth->hdl);
                    if (Comm_close_with_reset_for_timer(pcomm, pth->hdl) != 1)
                        COMM_VTRACE("Tr [com-tt 0] %d\n", (int)pth->hdl);
                }
            }
        }
    }
    return NULL;
}

// Runs one plain operation under the slot timer.
template <typename Op> static int comm_timed_run(COMM_STATE* pcomm, COMM_HDL hdl, ULONG op_type, Op op) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(hdl != NULL_COMM_HDL);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    SYS_ASSERT(phdldsc != NULL);
    ULONG factor;
    {
        Sys_spin_guard g(&phdldsc->lock);
        factor = phdldsc->timing_factor;
    }
    COMM_TIMED_HANDLE* pth = Comm_get_timedhdl(pcomm);
    Comm_timed_conn_start(pcomm, pth, hdl, op_type, factor);
    int ret = op();
    Comm_timed_conn_stop(pcomm, pth);
    bool timed_out = pth->has_timed_out;
    Comm_free_timedhdl(pcomm, pth);
    return timed_out ? 0 : ret;
}

int Comm_timed_conn_connect(COMM_STATE* pcomm, COMM_HDL hdl, COMM_HOST_ID svr_addr, ULONG svr_port,
                            BOOLEAN use_ssl) {
    SYS_ASSERT(svr_addr != COMM_NULL_HOST_ID && svr_port != 0);
    return comm_timed_run(pcomm, hdl, COMM_TIMED_OP_CONNECT,
                          [&] { return Comm_connect(pcomm, hdl, svr_addr, svr_port, use_ssl); });
}

int Comm_timed_conn_flush(COMM_STATE* pcomm, COMM_HDL hdl, ULONG len) {
    return comm_timed_run(pcomm, hdl, COMM_TIMED_OP_FLUSH, [&] { return Comm_conn_flush(pcomm, hdl, len); });
}

int Comm_timed_conn_read(COMM_STATE* pcomm, COMM_HDL hdl, void* bufp, ULONG length, ULONG count,
                         ULONG* plen_read) {
    return comm_timed_run(pcomm, hdl, COMM_TIMED_OP_READ,
                          [&] { return Comm_conn_read(pcomm, hdl, bufp, length, count, plen_read); });
}

int Comm_timed_conn_write(COMM_STATE* pcomm, COMM_HDL hdl, const void* bufp, ULONG length) {
    COMM_CHECK_STATE(pcomm);
    if (!pcomm->send_enabled)
        return 1;
    return comm_timed_run(pcomm, hdl, COMM_TIMED_OP_WRITE,
                          [&] { return Comm_conn_write(pcomm, hdl, bufp, length); });
}

int Comm_timed_conn_write_mult(COMM_STATE* pcomm, COMM_HDL hdl, const void* bufp, ULONG length, ULONG xfr1max,
                               ULONG xfrmax) {
    return comm_timed_run(pcomm, hdl, COMM_TIMED_OP_WRITE_MULT,
                          [&] { return Comm_conn_write_mult(pcomm, hdl, bufp, length, xfr1max, xfrmax); });
}

// comm_state: the communication state and its pool of handle descriptors. A handle value names a
// descriptor by table and place and stays fixed to it; descriptors are served from the front of the free
// queue and returned at its rear, so a released handle value comes back only after every other free one.
// Also the connection timeout, the packet-sending switch and the per-handle timing factor.
#include <cstring>

#include "common/comm_int.h"
#include "common/sys_util_process.h"

// (Re)initialises a descriptor with its handle value. The first time it also makes the link and the lock.
static void comm_hdldsc_reinit(COMM_HDLDSC* phdldsc, COMM_HDL hdl) {
    if (phdldsc->code != COMM_HDLDSC_CODE) {
        phdldsc->code = COMM_HDLDSC_CODE;
        Link_init(&phdldsc->link);
        Spinlock_init(&phdldsc->lock, COMM_LOCK_ID_HDLDSC, NULL);
        phdldsc->ra_buf = NULL;
        phdldsc->conn_serial = 0;
    } else {
        SYS_ASSERT(!Link_inuse(&phdldsc->link));
    }
    phdldsc->comm_hdl = hdl;
    phdldsc->skt = INVALID_SOCKET;
    phdldsc->in_use = false;
    phdldsc->closing = false;
    phdldsc->uses_ssl = false;
    phdldsc->timer_reset = false;
    phdldsc->ssl_refcount = 0;
    phdldsc->timing_factor = 0;
    phdldsc->ssl = NULL;
    phdldsc->peer_addr = COMM_NULL_HOST_ID;
    phdldsc->peer_port = 0;
    phdldsc->last_err = 0;
    phdldsc->nle = 0;
    // A reused handle starts with nothing read ahead.
    phdldsc->ra_on = false;
    phdldsc->ra_pos = 0;
    phdldsc->ra_len = 0;
    phdldsc->conn_serial++;
}

int Comm_init(COMM_STATE* pcomm, COMM_HOST_ID host_id) {
    SYS_ASSERT(pcomm != NULL);
    if (pcomm->code == COMM_STATE_CODE)
        return 1;

    pcomm->code = COMM_STATE_CODE;
    Comm_atomic_store(&pcomm->ntables, 0);
    pcomm->nhandles = 0;
    pcomm->host_id = host_id;

    ULONG nslr = 2 * Sys_get_num_lprocs();
    SYS_ASSERT(nslr != 0);
    if (nslr > MGTI_MAX_SLOTS)
        nslr = MGTI_MAX_SLOTS;
    pcomm->nslr = nslr;

    Comm_atomic_store(&pcomm->ntimed, 0);
    Spinlock_init(&pcomm->lock, COMM_LOCK_ID_STATE, NULL);
    Queue_init(&pcomm->free_q, COMM_QUEUE_ID_FREE);
    Comm_atomic_store(&pcomm->tcp_tout, MGTI_MIN_TCP_TOUT);
    pcomm->send_enabled = true;

    pcomm->pslres = (COMM_SLRES*)Sys_malloc(sizeof(COMM_SLRES) * nslr, COMM_ORIGIN_SLRES);
    SYS_ASSERT(pcomm->pslres != NULL);
    for (ULONG i = 0; i < nslr; i++) {
        COMM_SLRES* pslr = &pcomm->pslres[i];
        if (pslr->code != 0)
            continue;
        pslr->index = i;
        pslr->timer_init = false;
        pslr->timer_waiting = false;
        pslr->code = COMM_SLRES_CODE;
        pslr->pcomm = pcomm;
        pslr->tick = COMM_TICK_START;
        pslr->timer_tid = NULLTHREADID;
        Spinlock_inits(&pslr->timer_lock, i, COMM_LOCK_ID_TIMER, NULL);
        Event_init(&pslr->timer_ev);
        Queue_inits(&pslr->timer_q, i, COMM_QUEUE_ID_TIMER);
        Queue_inits(&pslr->free_q, i, COMM_QUEUE_ID_SLOT_FREE);
    }

    for (int i = 0; i < COMM_MAX_HDLDSC_TABLES; i++)
        pcomm->hdldsc_tbl[i] = NULL;

    for (ULONG i = 0; i < nslr; i++)
        Comm_timed_slot_init(pcomm, &pcomm->pslres[i], i);

    pcomm->ssl.initialized = false;
    pcomm->ssl.ready = false;
    pcomm->ssl.ctx = NULL;
    Spinlock_init(&pcomm->ssl.lock, COMM_LOCK_ID_SSL, NULL);
    pcomm->epfd = -1;
    pcomm->poller_tid = NULLTHREADID;
    return 1;
}

void Comm_chg_host(COMM_STATE* pcomm, COMM_HOST_ID host_id) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(host_id != COMM_NULL_HOST_ID);
    pcomm->host_id = host_id;
}

int Comm_get_hdl_count(COMM_STATE* pcomm) {
    COMM_CHECK_STATE(pcomm);
    Sys_spin_guard g(&pcomm->lock);
    return pcomm->nhandles;
}

// ---- Descriptor pool ------------------------------------------------------------------------------------

COMM_HDLDSC* Comm_hdldsc_get(COMM_STATE* pcomm) {
    COMM_CHECK_STATE(pcomm);
    Spinlock_enter(&pcomm->lock);
    COMM_HDLDSC* phdldsc = (COMM_HDLDSC*)Queue_deq(&pcomm->free_q);
    if (phdldsc == NULL) {
        ULONG t = Comm_atomic_load(&pcomm->ntables);
        SYS_ASSERT(t < COMM_MAX_HDLDSC_TABLES);
        COMM_HDLDSC* tbl =
            (COMM_HDLDSC*)Sys_malloc(sizeof(COMM_HDLDSC) * COMM_HDLDSC_PER_TABLE, COMM_ORIGIN_HDLDSC_TBL);
        if (tbl == NULL) {
            Spinlock_exit(&pcomm->lock);
            return NULL;
        }
        for (ULONG i = 1; i < COMM_HDLDSC_PER_TABLE; i++) {
            comm_hdldsc_reinit(&tbl[i], t * 65536 + i);
            Queue_enq(&pcomm->free_q, &tbl[i].link);
        }
        comm_hdldsc_reinit(&tbl[0], t * 65536);
        pcomm->hdldsc_tbl[t] = tbl;
        Comm_atomic_store(&pcomm->ntables, t + 1);
        // Handle 0 means "none": table 0's first descriptor is never handed out.
        phdldsc = (t == 0) ? (COMM_HDLDSC*)Queue_deq(&pcomm->free_q) : &tbl[0];
    }
    SYS_ASSERT(phdldsc->comm_hdl != 0);
    pcomm->nhandles++;
    Spinlock_exit(&pcomm->lock);
    // The descriptor's lock comes before the state's lock, never inside it. Off the free queue and not yet
    // in use, the descriptor is nobody's: a stale release of its handle meanwhile finds it not in use.
    Sys_spin_guard g(&phdldsc->lock);
    phdldsc->in_use = true;
    return phdldsc;
}

COMM_HDLDSC* Comm_hdldsc_lookup(COMM_STATE* pcomm, COMM_HDL hdl) {
    COMM_CHECK_STATE(pcomm);
    if (hdl == NULL_COMM_HDL)
        return NULL;
    ULONG t = hdl >> 16;
    ULONG place = hdl & 0xFFFF;
    if (t >= Comm_atomic_load(&pcomm->ntables) || place >= COMM_HDLDSC_PER_TABLE)
        return NULL;
    COMM_HDLDSC* tbl = pcomm->hdldsc_tbl[t];
    if (tbl == NULL)
        return NULL;
    SYS_ASSERT(Sys_test_alloc(tbl) == 1);
    return &tbl[place];
}

void Comm_hdldsc_free(COMM_STATE* pcomm, COMM_HDLDSC* phdldsc) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(phdldsc != NULL && phdldsc->code == COMM_HDLDSC_CODE);
    // Lock order: the descriptor's lock, then the state's (a watchdog resets a connection under its
    // descriptor's lock, and a reset may end in this release).
    Sys_spin_guard gd(&phdldsc->lock);
    if (!phdldsc->in_use)
        return;
    Sys_spin_guard g(&pcomm->lock);
    Link_unlink(&phdldsc->link);
    comm_hdldsc_reinit(phdldsc, phdldsc->comm_hdl);
    Queue_enq(&pcomm->free_q, &phdldsc->link);
    if (pcomm->nhandles > 0)
        pcomm->nhandles--;
}

void Comm_ssl_decref(COMM_STATE* pcomm, COMM_HDLDSC* phdldsc, SSL* ssl) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(phdldsc != NULL && phdldsc->code == COMM_HDLDSC_CODE);
    Spinlock_enter(&phdldsc->lock);
    SYS_ASSERT(phdldsc->uses_ssl && phdldsc->ssl == ssl);
    phdldsc->ssl_refcount--;
    SYS_ASSERT(phdldsc->ssl_refcount >= 0);
    if (phdldsc->ssl_refcount == 0) {
        phdldsc->ssl = NULL;
        phdldsc->uses_ssl = false;
        Spinlock_exit(&phdldsc->lock);
        Comm_ssl_free(ssl);
        Comm_hdldsc_free(pcomm, phdldsc);
        return;
    }
    Spinlock_exit(&phdldsc->lock);
}

// ---- Queries and settings -------------------------------------------------------------------------------

int Comm_hdl_is_valid(COMM_STATE* pcomm, COMM_HDL hdl) {
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL)
        return 0;
    Sys_spin_guard g(&phdldsc->lock);
    return (phdldsc->in_use && !phdldsc->closing) ? 1 : 0;
}

void Comm_set_timeout(COMM_STATE* pcomm, ULONG perf_factor) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(perf_factor <= MGTI_MAX_NET_PERF_FACTOR);
    Comm_atomic_store(&pcomm->tcp_tout, Sys_get_adjusted_param(MGTI_MIN_TCP_TOUT, MGTI_MAX_TCP_TOUT,
                                                               MGTI_MIN_TCP_TOUT, perf_factor));
}

ULONG Comm_get_timeout(COMM_STATE* pcomm) {
    COMM_CHECK_STATE(pcomm);
    return Comm_atomic_load(&pcomm->tcp_tout);
}

void Comm_disable(COMM_STATE* pcomm) {
    COMM_CHECK_STATE(pcomm);
    COMM_TRACE("Management command disables comm packet sending.\n");
    pcomm->send_enabled = false;
}

void Comm_enable(COMM_STATE* pcomm) {
    COMM_CHECK_STATE(pcomm);
    COMM_TRACE("Management command enables comm packet sending.\n");
    pcomm->send_enabled = true;
}

int Comm_set_timing_factor(COMM_STATE* pcomm, COMM_HDL hdl, ULONG factor) {
    SYS_ASSERT(hdl != NULL_COMM_HDL);
    SYS_ASSERT(factor <= COMM_MAX_TIMING_FACTOR);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    SYS_ASSERT(phdldsc != NULL);
    Sys_spin_guard g(&phdldsc->lock);
    if (!phdldsc->in_use)
        return -1;
    phdldsc->timing_factor = factor;
    return 1;
}

int Comm_set_read_ahead(COMM_STATE* pcomm, COMM_HDL hdl, BOOLEAN on) {
    SYS_ASSERT(hdl != NULL_COMM_HDL);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    SYS_ASSERT(phdldsc != NULL);
    char* fresh = NULL;
    ULONG serial;
    {
        Sys_spin_guard g(&phdldsc->lock);
        if (!phdldsc->in_use)
            return -1;
        serial = phdldsc->conn_serial;
        if (!on) {
            // What was read ahead still belongs to the stream: it is served before the socket all the same.
            phdldsc->ra_on = false;
            return 1;
        }
        if (phdldsc->ra_buf != NULL) {
            phdldsc->ra_on = true;
            return 1;
        }
    }
    // The buffer is made outside the descriptor's lock and kept for every later connection of the handle.
    fresh = (char*)Sys_malloc(COMM_READ_AHEAD_LEN, COMM_ORIGIN_READ_AHEAD);
    if (fresh == NULL)
        return -1;
    bool ok;
    {
        Sys_spin_guard g(&phdldsc->lock);
        if (phdldsc->ra_buf == NULL) {
            phdldsc->ra_buf = fresh;
            fresh = NULL;
        }
        ok = phdldsc->in_use && phdldsc->conn_serial == serial;
        if (ok)
            phdldsc->ra_on = true;
    }
    if (fresh != NULL)
        Sys_free(fresh);
    return ok ? 1 : -1;
}

ULONG Comm_read_ahead_count(COMM_STATE* pcomm, COMM_HDL hdl) {
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL)
        return 0;
    Sys_spin_guard g(&phdldsc->lock);
    return phdldsc->in_use ? phdldsc->ra_len - phdldsc->ra_pos : 0;
}

// prot_state: initialisation and clean-up of the peer transport, module registration, and the table that
// turns connection ids received from peers into this daemon's connections.
#include "peer/prot_int.h"

#include <ctime>

ULONGLONG Prot_max_rcv_msglen_for(ULONG max_memory_kb) {
    ULONGLONG obj = PROT_MAX_OBJ_DATALEN;
    const ULONGLONG host = static_cast<ULONGLONG>(max_memory_kb) * 1000;
    if (max_memory_kb != 0 && host < obj)
        obj = host;
    return obj + PROT_RCV_HDR_ALLOWANCE;
}

int Prot_init(PROT_STATE* pprot, COMM_STATE* pcomm, COMM_HOST_ID host_id, ULONG svr_port,
              PROT_CONN_CB prot_cb, void* user) {
    SYS_ASSERT(pprot != NULL);
    if (pprot->code == PROT_STATE_CODE)
        return 1;
    SYS_ASSERT(pcomm != NULL && host_id != 0 && svr_port != 0);
    pprot->enabled = 1;
    pprot->wdog_waiting = 0;
    pprot->terminating = 0;
    pprot->chunking = 1;
    pprot->contig = 1;
    pprot->use_cslots = 1;
    pprot->pcomm = pcomm;
    pprot->host_id = host_id;
    pprot->svr_port = svr_port & 0xFFFF;
    pprot->epoch = static_cast<ULONG>(time(nullptr));
    pprot->tick_ms = PROT_TICK_MS;
    pprot->tcp_tout = MGTI_MIN_TCP_TOUT;
    pprot->wdog_tick = 0x0FFFFFF0u;
    pprot->ncslr = PROT_DEF_NUM_CSLOTS;
    // Until the host's memory limit is known (Prot_set_max_rcv_msglen), the largest object any host takes.
    pprot->max_rcv_msglen = Prot_max_rcv_msglen_for(0);
    pprot->prot_cb = prot_cb;
    pprot->prot_cb_user = user;
    ULONG nslr = 2 * Sys_get_num_lprocs();
    if (nslr > MGTI_MAX_SLOTS)
        nslr = MGTI_MAX_SLOTS;
    if (nslr < 2)
        nslr = 2;

    Spinlock_init(&pprot->mtree_lock, PROT_LOCK_MTREE, nullptr);
    Spinlock_init(&pprot->shbuf_lock, PROT_LOCK_SHBUF, nullptr);
    Spinlock_init(&pprot->ovsend_lock, PROT_LOCK_OVSEND, nullptr);
    Spinlock_init(&pprot->cdescr_lock, PROT_LOCK_CDESCR, nullptr);
    Spinlock_init(&pprot->accepted_lock, PROT_LOCK_ACCEPTED, nullptr);
    Spinlock_init(&pprot->wdog_lock, PROT_LOCK_WDOG, nullptr);
    Spinlock_init(&pprot->tout_lock, PROT_LOCK_TOUT, nullptr);
    Lock_init(&pprot->shbuf_wlock);
    Event_init(&pprot->wdog_event);
    Queue_init(&pprot->free_connq, 308);
    Queue_init(&pprot->acceptedq, 309);
    Queue_init(&pprot->free_cdescrq, 310);
    Queue_init(&pprot->timerq, 311);
    Queue_init(&pprot->wdogq, 312);
    Blockq_init(&pprot->sendq, 313);
    Blockq_init(&pprot->arecvq, 314);
    pprot->code = PROT_STATE_CODE;

    Prot_init_pools(pprot, nslr);
    Prot_init_conn_tables(pprot);

    pprot->pcslres =
        static_cast<PROT_CSLRES*>(Sys_malloc(sizeof(PROT_CSLRES) * pprot->ncslr, PROT_ORIGIN_SLOTS));
    SYS_ASSERT(pprot->pcslres != NULL);
    for (ULONG i = 0; i < pprot->ncslr; ++i) {
        PROT_CSLRES* c = &pprot->pcslres[i];
        c->code = PROT_CSLRES_CODE;
        c->index = i;
        c->pprot = pprot;
        Spinlock_init(&c->slock, PROT_LOCK_CSLRES, nullptr);
        Spinlock_init(&c->hq_lock, PROT_LOCK_SLOTQ, nullptr);
        Queue_init(&c->hq, 315);
        Event_init(&c->hq_event);
        c->hq_busy = c->hq_sleeping = 0;
        c->hq_inline_left = 0;
        c->owed.n = c->owed.frames = 0;
        c->late.n = 0;
        c->nlate = 0;
        c->late_due = 0;
        for (auto& q : c->hash)
            Queue_init(&q, 316);
    }
    for (ULONG i = 0; i < pprot->ncslr; ++i) {
        pprot->pcslres[i].thrd_handler = Thread_fork(Conn_handler, &pprot->pcslres[i]);
        SYS_ASSERT(pprot->pcslres[i].thrd_handler != NULLTHREADID);
    }

    // The datagram endpoints carry no traffic: they reserve the interconnect port.
    pprot->dgram_hdl = Comm_create_endpoint(pcomm, FALSE, FALSE, pprot->svr_port, FALSE);
    if (!pprot->dgram_hdl) {
        Sys_log("prot", "[4] A network interface cannot be selected.", SYS_LOG_SEV_ERROR, 3, __LINE__, "%s",
                "Cannot open the network's interconnect port (int_port). The service must exit.");
        return -1;
    }
    pprot->dgram2_hdl = Comm_create_endpoint(pcomm, FALSE, FALSE, 0, FALSE);
    if (!pprot->dgram2_hdl) {
        Sys_log("prot", "[4] A network interface cannot be selected.", SYS_LOG_SEV_ERROR, 3, __LINE__, "%s",
                "Cannot open a client port on the network. The service must exit.");
        return -1;
    }

    pprot->thrd_connrcvr = Thread_fork(Prot_connrcvr, pprot);
    SYS_ASSERT(pprot->thrd_connrcvr != NULLTHREADID);
    pprot->thrd_timeout = Thread_fork(Prot_timeout, pprot);
    SYS_ASSERT(pprot->thrd_timeout != NULLTHREADID);
    Thread_priority_set(pprot->thrd_timeout, 1);
    pprot->thrd_comm_tout = Thread_fork(Prot_comm_tout, pprot);
    SYS_ASSERT(pprot->thrd_comm_tout != NULLTHREADID);
    Thread_priority_set(pprot->thrd_comm_tout, 1);
    pprot->thrd_sender = Thread_fork(Prot_sender, pprot);
    SYS_ASSERT(pprot->thrd_sender != NULLTHREADID);
    return 1;
}

void Prot_cleanup(PROT_STATE* pprot) {
    PROT_CHECK_STATE(pprot);
    pprot->terminating = 1;
    if (pprot->dgram_hdl) {
        Comm_close(pprot->pcomm, pprot->dgram_hdl);
        pprot->dgram_hdl = 0;
    }
    if (pprot->dgram2_hdl) {
        Comm_close(pprot->pcomm, pprot->dgram2_hdl);
        pprot->dgram2_hdl = 0;
    }
    PROT_TRACE(6, "Tr [pro-cln 0]\n");
    Sys_spin_guard g(&pprot->accepted_lock);
    if (pprot->listen_hdl) {
        Comm_close_with_reset_for_timer(pprot->pcomm, pprot->listen_hdl);
    }
    for (LINK* l = Queue_front(&pprot->acceptedq); l; l = Queue_next(&pprot->acceptedq, l)) {
        auto* d = reinterpret_cast<PROT_CDESCR*>(l);
        if (d->hdl)
            Comm_close_with_reset_for_timer(pprot->pcomm, d->hdl);
    }
    PROT_TRACE(6, "Tr [pro-cln 1]\n");
}

void Prot_chg_host(PROT_STATE* pprot, COMM_HOST_ID host_id, ULONG svr_port) {
    PROT_CHECK_STATE(pprot);
    SYS_ASSERT(host_id != 0 && svr_port != 0);
    pprot->host_id = host_id;
    pprot->svr_port = svr_port & 0xFFFF;
}

void Prot_register_module(PROT_STATE* pprot, ULONG modno, PROT_RCV_CB rcv_cb, PROT_SND_CB snd_cb,
                          void* user_data) {
    PROT_CHECK_STATE(pprot);
    SYS_ASSERT(modno < PROT_MAX_NMOD);
    pprot->rcv_cb[modno] = rcv_cb;
    pprot->sndmsg_cb_funcp[modno] = snd_cb;
    pprot->user_data[modno] = user_data;
}

void Prot_set_ack_after_delivery(PROT_STATE* pprot, ULONG modno, PROT_ACK_AFTER_CB ack_after) {
    PROT_CHECK_STATE(pprot);
    SYS_ASSERT(modno < PROT_MAX_NMOD);
    pprot->ack_after_cb[modno] = ack_after;
}

void Prot_set_max_rcv_msglen(PROT_STATE* pprot, ULONGLONG len) {
    PROT_CHECK_STATE(pprot);
    pprot->max_rcv_msglen = len < PROT_MAX_MSGDATALEN ? len : PROT_MAX_MSGDATALEN;
}

// prot_ctl: the transport's operations beside its reliable paths: the asynchronous sender thread, release of
// messages held during a reset, cancelling everything queued to a peer and blocking a link, the switches and
// limits that server management sets, removal of all connections, and the latency probe (ping).
#include "peer/prot_int.h"

#include <ctime>
#include <initializer_list>

#define PROT_CHECK_CONN(pconn) SYS_ASSERT(pconn != NULL && pconn->code == PROT_CONN_CODE)
#define PROT_CHECK_MSG(pmsg) SYS_ASSERT(pmsg != NULL && pmsg->code == PROT_SNDMSG_CODE)

void* Prot_sender(void* arg) {
    auto* pprot = static_cast<PROT_STATE*>(arg);
    for (;;) {
        auto* pmsg = reinterpret_cast<PROT_SNDMSG*>(Blockq_deq(&pprot->sendq, SYS_WAIT_FOREVER));
        PROT_CHECK_MSG(pmsg);
        int ret = Prot_send_msg(pprot, pmsg);
        SYS_ASSERT(ret == 1);
    }
    return nullptr;
}

int Prot_send_msg_async(PROT_STATE* pprot, PROT_SNDMSG* pmsg, UCHAR force) {
    PROT_CHECK_STATE(pprot);
    PROT_CHECK_MSG(pmsg);
    if (pmsg->buflen > PROT_ASYNC_THRESHOLD || force) {
        SYS_ASSERT(!Link_inuse(&(pmsg->link)));
        Blockq_enq(&pprot->sendq, &pmsg->link);
        return 1;
    }
    return Prot_send_msg(pprot, pmsg);
}

void Prot_release_held_msgs(PROT_STATE* pprot, PROT_CONN* pconn) {
    PROT_CHECK_STATE(pprot);
    PROT_CHECK_CONN(pconn);
    for (auto& m : pconn->mods) {
        Sys_spin_guard g(&m.slock); // held while the queues drain: no new send slips in between
        SYS_ASSERT(m.holding);
        m.holding = 0;
        for (QUEUE* q : {&m.resendq, &m.holdq}) {
            while (LINK* l = Queue_deq(q)) {
                auto* pmsg = reinterpret_cast<PROT_SNDMSG*>(l);
                int ret = Prot_send_msg(pprot, pmsg);
                SYS_ASSERT(ret == 1);
            }
        }
    }
}

int Prot_cancel_all_msgs(PROT_STATE* pprot, PROT_CONN* pconn) {
    PROT_CHECK_STATE(pprot);
    PROT_CHECK_CONN(pconn);
    PROT_TRACE(6, "Cancel all msgs to h %x\n", pconn->rem_host);
    Spinlock_enter(&pconn->slock);
    pconn->enable_count--;
    for (ULONG mi = 0; mi < 7; ++mi) {
        PROT_MOD* pm = &pconn->mods[mi];
        PROT_SNDMSG* last = nullptr;
        ULONG steps = 0;
        LINK* l = Queue_front(&pm->sent_msgs);
        bool in_sent = l != nullptr;
        if (!l)
            l = Queue_front(&pm->pend_msgs);
        while (l) {
            SYS_ASSERT(++steps <= PROT_MAX_CHAIN);
            auto* d = reinterpret_cast<PROT_SNDMSG*>(l);
            auto* psndhdr = static_cast<PROT_MSGHDR*>(d->bufp);
            SYS_ASSERT(psndhdr != NULL);
            if (psndhdr->nframes <= 1 || psndhdr->framei == psndhdr->nframes - 1) {
                SYS_ASSERT(d != last);
                last = d;
                Spinlock_exit(&pconn->slock);
                int r = Prot_cancel_msg(pprot, d, TRUE);
                Spinlock_enter(&pconn->slock);
                if (r != 1) {
                    pconn->enable_count++;
                    Spinlock_exit(&pconn->slock);
                    return -1;
                }
                l = Queue_front(&pm->sent_msgs);
                in_sent = l != nullptr;
                if (!l)
                    l = Queue_front(&pm->pend_msgs);
                continue;
            }
            SYS_ASSERT(Link_inuse(&(d->link)));
            LINK* next = in_sent ? Queue_next(&pm->sent_msgs, l) : Queue_next(&pm->pend_msgs, l);
            if (!next && in_sent) {
                next = Queue_front(&pm->pend_msgs);
                in_sent = false;
            }
            if (!next) {
                // The message's last frame is still being numbered: its sender cancels it when done.
                pm->cancel_req = 1;
                break;
            }
            l = next;
        }
    }
    pconn->enable_count++;
    Spinlock_exit(&pconn->slock);
    return 1;
}

void Prot_drop_link(PROT_STATE* pprot, PROT_CONN* pconn) {
    PROT_CHECK_STATE(pprot);
    PROT_CHECK_CONN(pconn);
    PROT_TRACE(6, "Prot_drop_link for h %x\n", pconn->rem_host);
    printf("Prot_drop_link for h %x\n", pconn->rem_host);
    fflush(stdout);
    {
        Sys_spin_guard g(&pconn->slock);
        if (pconn->rem_pconn && !pconn->drop_exempt)
            pconn->blkd = 1;
        else
            pconn->drop_exempt = 0;
    }
    PROT_TRACE(6, "Prot_drop_link for h %x - cancel\n", pconn->rem_host);
    Prot_cancel_all_msgs(pprot, pconn);
    PROT_TRACE(6, "Prot_drop_link for h %x - cancel done\n", pconn->rem_host);
}

void Prot_disable(PROT_STATE* pprot) {
    PROT_CHECK_STATE(pprot);
    PROT_TRACE(0, "Management command disables packet sending.\n");
    pprot->enabled = 0;
}

void Prot_enable(PROT_STATE* pprot) {
    PROT_CHECK_STATE(pprot);
    PROT_TRACE(0, "Management command enables packet sending.\n");
    pprot->enabled = 1;
}

void Prot_set_chunking(PROT_STATE* pprot, UCHAR value) {
    PROT_CHECK_STATE(pprot);
    pprot->chunking = value;
}

void Prot_set_contig(PROT_STATE* pprot, UCHAR value) {
    PROT_CHECK_STATE(pprot);
    pprot->contig = value;
}

void Prot_set_cslots(PROT_STATE* pprot, UCHAR value) {
    PROT_CHECK_STATE(pprot);
    pprot->use_cslots = value;
}

void Prot_set_mtree(PROT_STATE* pprot, MTREE_STATE* pmtree) {
    PROT_CHECK_STATE(pprot);
    SYS_ASSERT(pmtree != NULL);
    Sys_spin_guard g(&pprot->mtree_lock);
    // Readers on the data path load the link atomically and take no lock.
    __atomic_store_n(&pprot->pmtree, pmtree, __ATOMIC_RELEASE);
}

void Prot_set_max_ovsend(PROT_STATE* pprot, ULONG value) {
    PROT_CHECK_STATE(pprot);
    Sys_spin_guard g(&pprot->ovsend_lock);
    pprot->ovsend_cur = 0;
    pprot->ovsend_max = 0;
    prot_hi_novsend = 0;
}

void Prot_push_max_ovsend(PROT_STATE* pprot, ULONG value) {
    PROT_CHECK_STATE(pprot);
    Sys_spin_guard g(&pprot->ovsend_lock);
    pprot->ovsend_cur = 0;
}

void Prot_pop_max_ovsend(PROT_STATE* pprot) {
    PROT_CHECK_STATE(pprot);
    pprot->ovsend_cur = pprot->ovsend_max;
}

ULONG Prot_get_hi_ovsend(PROT_STATE* pprot) {
    PROT_CHECK_STATE(pprot);
    Sys_spin_guard g(&pprot->ovsend_lock);
    return prot_hi_novsend ? prot_hi_novsend : 1;
}

void Prot_set_timeout(PROT_STATE* pprot, ULONG perf_factor) {
    SYS_ASSERT(perf_factor <= MGTI_MAX_NET_PERF_FACTOR);
    PROT_CHECK_STATE(pprot);
    {
        Sys_spin_guard g(&pprot->tout_lock);
        pprot->tcp_tout =
            Sys_get_adjusted_param(MGTI_MIN_TCP_TOUT, MGTI_MAX_TCP_TOUT, MGTI_MIN_TCP_TOUT, perf_factor);
    }
    Comm_set_timeout(pprot->pcomm, perf_factor);
    PROT_TRACE(0, "Server connection timeout set to %d milliseconds for perf_factor %d\n",
               static_cast<int>(pprot->tcp_tout), static_cast<int>(perf_factor));
}

int Prot_remove_all_conn(PROT_STATE* pprot) {
    PROT_CHECK_STATE(pprot);
    pprot->epoch = static_cast<ULONG>(time(nullptr));
    for (ULONG s = 0; s < pprot->ncslr; ++s) {
        PROT_CSLRES* pcslr = &pprot->pcslres[s];
        SYS_ASSERT(pcslr->code == PROT_CSLRES_CODE);
        for (ULONG b = 0; b < PROT_NHASH; ++b) {
            for (;;) {
                PROT_CONN* pconn;
                {
                    Sys_spin_guard g(&pcslr->slock);
                    pconn = reinterpret_cast<PROT_CONN*>(Queue_front(&pcslr->hash[b]));
                }
                if (!pconn)
                    break;
                SYS_ASSERT(pconn->code == PROT_CONN_CODE);
                Prot_free_conn(pprot, pconn);
                if (Link_inuse(&pconn->link))
                    Thread_sleep(0); // a thread still works on it: it frees the connection when it leaves
            }
        }
    }
    return static_cast<int>(pprot->ncslr);
}

int Prot_ping_host(PROT_STATE* pprot, ULONG host, ULONG port, COMM_HDL* phdl, double* plat_ms) {
    PROT_CHECK_STATE(pprot);
    SYS_ASSERT(phdl != NULL);
    SYS_ASSERT(plat_ms != NULL);
    if (*phdl == 0) {
        COMM_HDL h = Comm_create_endpoint(pprot->pcomm, TRUE, FALSE, 0, FALSE);
        if (!h)
            return -1;
        if (Comm_connect(pprot->pcomm, h, host, port, FALSE) != 1) {
            Comm_close(pprot->pcomm, h);
            return -1;
        }
        *phdl = h;
    }
    PROT_MSGHDR hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.comm_hdr.code = COMM_HDR_CODE;
    hdr.comm_hdr.msg_type = PROT_PING_MSGTYPE;
    struct timespec t0, t1;
    Sys_get_time(&t0);
    ULONG got = 0;
    if (Comm_conn_write(pprot->pcomm, *phdl, &hdr, sizeof hdr) != 1 ||
        Comm_conn_read(pprot->pcomm, *phdl, &hdr, sizeof hdr, sizeof hdr, &got) != 1 || got != sizeof hdr) {
        Comm_close(pprot->pcomm, *phdl);
        *phdl = 0;
        return -1;
    }
    Sys_get_time(&t1);
    long double us = 0;
    Sys_get_elapsed_us(&t0, &t1, &us);
    *plat_ms = static_cast<double>(us) / 1000.0;
    return 1;
}

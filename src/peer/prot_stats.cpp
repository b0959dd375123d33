// prot_stats: the peer transport's process-wide traffic counters (plain globals updated without locks, so
// their values are approximate), the debug dumps and the two statistics logs.
#include "peer/prot_int.h"

#include <initializer_list>

volatile ULONG prot_nsent, prot_nsent_ov, prot_nrcvd, prot_nrecv_ov, prot_nsent_immed, prot_nsent_defer,
    prot_nresent, prot_ndiscarded;
volatile ULONG prot_last_nsent, prot_last_nsent_ov, prot_last_nrcvd, prot_last_nrecv_ov,
    prot_last_nsent_immed, prot_last_nsent_defer, prot_last_nresent, prot_last_ndiscarded;
volatile ULONG prot_tresent, prot_tdiscarded, prot_npended, prot_nalloc, prot_ndeliver, prot_nsend_start,
    prot_nsent_err, prot_drop_stale, prot_drop_earlier, prot_drop_blocked, prot_drop_bad_ack_seqno,
    prot_nenqueued, prot_cur_enqueued, prot_nprev_hdld, prot_nrepeated, prot_nhigher, prot_nlower,
    prot_nacks_sent, prot_nacks_rcvd, prot_nacks_hdld, prot_hi_novsend, cb_modno;
volatile UCHAR rcv_cb;
volatile ULONG prot_stat_nstart_send, prot_stat_nsend_ov_done, prot_stat_nstart_send_err,
    prot_stat_nsend_ov_err, prot_stat_nsend_ov_abort, prot_stat_nsent, prot_stat_nsend_err, prot_stat_nresent,
    prot_stat_nstart_recv, prot_stat_nstart_recv_err, prot_stat_nhb, prot_stat_nrecv_ov_done,
    prot_stat_nrecv_ov_err, prot_stat_nrecv_ov_abort, prot_stat_nuser, prot_stat_nack, prot_tcp_conn_succ,
    prot_tcp_ce_err, prot_tcp_conn_err, prot_tcp_conn_tout, prot_tcp_send_tout, prot_tcp_wait_tout,
    prot_stat_send_last, prot_stat_list_last, prot_stat_nrecv_err;
volatile ULONGLONG prot_stat_nrecv_err_bytes;
volatile UCHAR prot_do_fstat;
volatile ULONG prot_drop_refused;
volatile ULONG prot_drop_accept;
volatile ULONG prot_drop_foreign;
volatile ULONG prot_nwrites;

#define PROT_CHECK_CONN(pconn) SYS_ASSERT(pconn != NULL && pconn->code == PROT_CONN_CODE)

namespace {
int I(ULONG v) {
    return static_cast<int>(v);
}
int L(const volatile ULONG* p) {
    return static_cast<int>(Sys_atomic_load_ulong(p));
}
} // namespace

void Prot_debug(PROT_STATE* pprot, UCHAR show_all) {
    PROT_CHECK_STATE(pprot);
    PROT_TRACE(0,
               "Prot_debug: e %d rcv_inuse %d snd_inuse %d ovd_inuse %d nrcvd %d nticks %d enabled %d "
               "novsend: cur %d max %d hi %d\n",
               I(pprot->epoch), L(&pprot->nrcv_inuse), L(&pprot->nsnd_inuse), L(&pprot->novd_inuse),
               L(&pprot->nrcvd), L(&pprot->ntimer_passes), pprot->enabled, I(pprot->ovsend_cur),
               I(pprot->ovsend_max), I(prot_hi_novsend));
    PROT_TRACE(
        0, "\tndiscarded %d nresent %d npended %d rcv_cb %d cb_modno %d nalloc %d nsending %d ndeliver %d\n",
        I(prot_tdiscarded), I(prot_tresent), I(prot_npended), rcv_cb, I(cb_modno), I(prot_nalloc),
        L(&pprot->nmsgs_inflight), I(prot_ndeliver));
    PROT_TRACE(0, "\tnsend_start %d nsent %d nsent_err %d last dgram send err %d nsend block %d\n",
               I(prot_nsend_start), I(prot_nsent), I(prot_nsent_err), I(comm_send_dgram_last_err),
               static_cast<int>(comm_nsend_block));
    PROT_TRACE(0, "\t# dropped: stale %d earlier %d blocked %d bad ack seqno %d\n", I(prot_drop_stale),
               I(prot_drop_earlier), I(prot_drop_blocked), I(prot_drop_bad_ack_seqno));
    double pres = prot_last_nsent ? prot_last_nresent * 100.0 / prot_last_nsent : 0.0;
    double pdis = prot_last_nrcvd ? prot_last_ndiscarded * 100.0 / prot_last_nrcvd : 0.0;
    PROT_TRACE(0,
               "\tLast %d s: %d nsent %d ov %d rcvd %d ov %d sent immed %d send-defer %d resent %d (%g%%) %d "
               "rcv-discarded (%g%%)\n",
               21600, I(prot_last_nsent), I(prot_last_nsent), I(prot_last_nsent_ov), I(prot_last_nrcvd),
               I(prot_last_nrecv_ov), I(prot_last_nsent_immed), I(prot_last_nsent_defer),
               I(prot_last_nresent), pres, I(prot_last_ndiscarded), pdis);
    PROT_TRACE(0, "\trcvmsg buffering: nenqueued %d cur enqueued %d nprev_hdld %d\n", I(prot_nenqueued),
               I(prot_cur_enqueued), I(prot_nprev_hdld));
    PROT_TRACE(
        0,
        "\tndiscarded %d nrepeated %d nhigher %d nlower %d nacks_sent %d rcvd %d hdld %d nalloc_rcvmsg %d\n",
        I(prot_tdiscarded), I(prot_nrepeated), I(prot_nhigher), I(prot_nlower), I(prot_nacks_sent),
        I(prot_nacks_rcvd), I(prot_nacks_hdld), L(&pprot->nmemblocks));
    long long heap = static_cast<long long>(Sys_atomic_load_ulong(&pprot->nmemblocks)) * 3104;
    long long inuse = static_cast<long long>(Sys_atomic_load_ulong(&pprot->nrcv_inuse)) * 3104 / 1024;
    PROT_TRACE(0, "\tStatic pool %d KB heap pool %d KB inuse %d KB free pool %d KB\n", 3104,
               static_cast<int>(heap), static_cast<int>(inuse), static_cast<int>(3104 + heap - inuse));
    if (show_all) {
        Prot_show_conn(pprot);
        Prot_show_timerq(pprot);
        Prot_show_ovdata(pprot);
    }
}

void Prot_show_conn(PROT_STATE* pprot) {
    PROT_CHECK_STATE(pprot);
    PROT_TRACE(0, "Prot connections:\n");
    for (ULONG s = 0; s < pprot->ncslr; ++s) {
        PROT_CSLRES* cs = &pprot->pcslres[s];
        PROT_TRACE(0, "Connection slot %d:\n", I(s));
        for (ULONG b = 0; b < PROT_NHASH; ++b) {
            Spinlock_enter(&cs->slock);
            LINK* l = Queue_front(&cs->hash[b]);
            while (l) {
                LINK* next = Queue_next(&cs->hash[b], l);
                auto* c = reinterpret_cast<PROT_CONN*>(l);
                Spinlock_exit(&cs->slock);
                {
                    Sys_spin_guard g(&c->slock);
                    PROT_TRACE(0,
                               "pconn %x: h %s rem_pconn %llx rem epoch %d totsending %d rcvg %d free_conn "
                               "%d retry %d rdy %d blkd %d\n",
                               static_cast<unsigned>(Prot_conn_id(c)), Sys_ipstr(c->rem_host),
                               static_cast<unsigned long long>(c->rem_pconn), I(c->rem_epoch),
                               I(c->totsending), c->rcvg, c->free_conn, 0, c->ready, c->blkd);
                    for (ULONG i = 0; i < PROT_MAX_NMOD; ++i) {
                        PROT_MOD& m = c->mods[i];
                        PROT_TRACE(0,
                                   "\tmod %d: nsndg %d cur_winsz %d seqno %d pxy %d snt %d ack %d rem %d "
                                   "ackhdr %d nxt_f %d rcvd %d need_ack %d need_pxy %d pendq empty %d\n",
                                   I(i), I(m.nsending), I(m.cur_winsz), I(m.seqno), I(m.proxy_seqno),
                                   I(m.sent_seqno), I(m.ack_seqno), I(m.rem), I(c->ackhdr.acks[i]),
                                   I(m.next_framei), I(m.rcvd_bytes), m.need_ack, m.need_proxy,
                                   Queue_empty(&m.pend_msgs) ? 1 : 0);
                    }
                }
                Spinlock_enter(&cs->slock);
                l = next;
            }
            Spinlock_exit(&cs->slock);
        }
    }
}

void Prot_show_timerq(PROT_STATE* pprot) {
    PROT_CHECK_STATE(pprot);
    PROT_TRACE(0, "Prot timerq:\n");
    for (LINK* l = Queue_front(&pprot->timerq); l; l = Queue_next(&pprot->timerq, l)) {
        auto* c = reinterpret_cast<PROT_CONN*>(reinterpret_cast<UCHAR*>(l) - offsetof(PROT_CONN, timer_link));
        Sys_spin_guard g(&c->slock);
        if (!c->totsending)
            continue;
        for (ULONG i = 0; i < PROT_MAX_NMOD; ++i) {
            PROT_MOD& m = c->mods[i];
            for (LINK* ml = Queue_front(&m.sent_msgs); ml; ml = Queue_next(&m.sent_msgs, ml)) {
                auto* d = reinterpret_cast<PROT_SNDMSG*>(ml);
                PROT_TRACE(0,
                           "\t\tmsg: rem h %x cslot %d modno %d seqno %d (mod ack_seqno %d) pxy %d req_ack "
                           "%d buf_sh %d is_alloc %d status %d epoch %d\n",
                           c->rem_host, I(c->cslot), d->modno, I(d->seqno), I(m.ack_seqno), I(d->proxy_seqno),
                           d->req_ack, d->buf_sh, d->is_alloc, I(d->status), I(d->deadline));
            }
        }
    }
}

void Prot_show_ovdata(PROT_STATE* pprot) {
    PROT_CHECK_STATE(pprot);
    // Overlapped writes are never started, so no descriptor is ever in use.
    PROT_TRACE(0, "Prot ovdata descriptors:\n");
}

void Prot_debug_conn(PROT_CONN* pconn) {
    PROT_CHECK_CONN(pconn);
    PROT_MOD& m = pconn->mods[1];
    PROT_TRACE(0,
               "Prot_debug_conn: sentq e %d pendq e %d winsz %d seqno %d sent seqno %d ack seqno %d tmr msg "
               "%x rcvr msg %x\n",
               Queue_empty(&m.sent_msgs) ? 1 : 0, Queue_empty(&m.pend_msgs) ? 1 : 0, I(m.cur_winsz),
               I(m.seqno), I(m.sent_seqno), I(m.ack_seqno),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(m.timer_msg)),
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(m.rcvr_msg)));
    for (LINK* l = Queue_front(&m.sent_msgs); l; l = Queue_next(&m.sent_msgs, l))
        PROT_TRACE(0, "msg seqno %d  ", I(reinterpret_cast<PROT_SNDMSG*>(l)->seqno));
    PROT_TRACE(0, "\n");
}

void Prot_log_stats(PROT_STATE* pprot) {
    PROT_CHECK_STATE(pprot);
    PROT_TRACE(0, "Tr [pro-lst 0] narb %d nfr %lld nore %d noreb %lld hdlrq MB %lld max_hdlrq MB %lld\n",
               L(&pprot->nmemblocks), static_cast<long long>(pprot->nfree_rcv), I(prot_stat_nrecv_err),
               static_cast<long long>(prot_stat_nrecv_err_bytes),
               static_cast<long long>(pprot->hdlrq_bytes >> 20),
               static_cast<long long>(pprot->hdlrq_bytes_hi >> 20));
}

void Prot_log_netstats(PROT_STATE* pprot) {
    PROT_CHECK_STATE(pprot);
    PROT_TRACE(0,
               "Network send stats: start %u ov_done %u start_err %u ov_err %u ov_abrt %u last %u - sent %u "
               "err %u resent %u tot resent %u\n",
               prot_stat_nstart_send, prot_stat_nsend_ov_done, prot_stat_nstart_send_err,
               prot_stat_nsend_ov_err, prot_stat_nsend_ov_abort, prot_stat_send_last, prot_stat_nsent,
               prot_stat_nsend_err, prot_stat_nresent, prot_tresent);
    PROT_TRACE(0,
               "Network recv stats: start %u ov_done %u start_err %u ov_err %u ov_abrt %u last %u - user %u "
               "hb %u ack %u bad_ack_seqno %u\n",
               prot_stat_nstart_recv, prot_stat_nrecv_ov_done, prot_stat_nstart_recv_err,
               prot_stat_nrecv_ov_err, prot_stat_nrecv_ov_abort, prot_stat_list_last, prot_stat_nuser,
               prot_stat_nhb, prot_stat_nack, prot_drop_bad_ack_seqno);
    PROT_TRACE(
        0, "Network TCP stats: conn_succ %u ce_err %u conn_err %u conn_tout %u send_tout %u wait_tout %u\n",
        prot_tcp_conn_succ, prot_tcp_ce_err, prot_tcp_conn_err, prot_tcp_conn_tout, prot_tcp_send_tout,
        prot_tcp_wait_tout);
    for (volatile ULONG* p : {&prot_stat_nsent,
                              &prot_stat_nresent,
                              &prot_stat_nsend_err,
                              &prot_stat_nstart_send,
                              &prot_stat_nstart_send_err,
                              &prot_stat_nsend_ov_err,
                              &prot_stat_nsend_ov_abort,
                              &prot_stat_nsend_ov_done,
                              &prot_stat_nstart_recv,
                              &prot_stat_nstart_recv_err,
                              &prot_stat_nrecv_ov_err,
                              &prot_stat_nrecv_ov_abort,
                              &prot_stat_nrecv_ov_done,
                              &prot_stat_nuser,
                              &prot_stat_nhb,
                              &prot_stat_nack,
                              &prot_tcp_conn_succ,
                              &prot_tcp_ce_err,
                              &prot_tcp_conn_err,
                              &prot_tcp_conn_tout,
                              &prot_tcp_send_tout,
                              &prot_tcp_wait_tout})
        *p = 0;
}

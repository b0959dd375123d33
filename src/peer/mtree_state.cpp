// mtree_state: the membership tree's state, initialisation and clean-up, the accessors other modules use
// (host list lookups, bootstrap list, parameters), host vectors, the message header, sending a message on a
// tree connection, the helpers the flows use to ask a peer and answer it, and Mtree_receive, which checks a
// received header and hands the message to the flow of its subtype.
#include "peer/mtree_int.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

namespace {

ULONG status_ticks_for(ULONG comm_tout, ULONG hb) {
    return comm_tout >= hb ? comm_tout / hb - 1 : 0;
}

} // namespace

void Mtree_init(MTREE_STATE* ptree, ULONG host_id, ULONG gateway_ip, ULONG int_port, ULONG svr_port,
                ULONG mgt_port, ULONG secure_svr_port, BOOLEAN enabled, MTREE_CB_FUNCP user_cb,
                void* user_data, ULONG hb_tout, ULONG prot_epoch, COMM_STATE* pcomm) {
    SYS_ASSERT(ptree != NULL);
    if (ptree->code == MTREE_STATE_CODE)
        return;
    SYS_ASSERT(host_id != 0);
    SYS_ASSERT(int_port != 0 && svr_port != 0 && mgt_port != 0);
    SYS_ASSERT(hb_tout >= 1 && hb_tout <= MTREE_MAX_TOUT);
    SYS_ASSERT(pcomm != NULL && user_cb != NULL);
    ptree->running = 1;
    ptree->enabled = enabled ? 1 : 0;
    ptree->state = MTREE_IDLE;
    ptree->umcast_own_pending = 0;
    ptree->local_hindex = MTREE_NULL_HINDEX;
    ptree->pred_hindex = MTREE_NULL_HINDEX;
    ptree->pred_tick_limit = 1;
    ptree->next_seqno = 0xFFFFFFF1u;
    ptree->net_perf_factor = 100;
    ptree->rec_npf = 100;
    ptree->max_missing = MTREE_MIN_MAX_NMISSING;
    ptree->comm_tout = 500;
    ptree->hb_tout = hb_tout;
    ptree->hb_tout_cur = hb_tout;
    ptree->status_ticks = status_ticks_for(ptree->comm_tout, hb_tout);
    ptree->prot_epoch = prot_epoch;
    ptree->local_entry.host_id = host_id;
    ptree->local_entry.gateway_ip = gateway_ip;
    ptree->local_entry.last_seqno = MTREE_INIT_SEQNO;
    ptree->local_entry.int_port = static_cast<USHORT>(int_port);
    ptree->local_entry.svr_port = static_cast<USHORT>(svr_port);
    ptree->local_entry.secure_svr_port = static_cast<USHORT>(secure_svr_port);
    ptree->local_entry.epoch16 = static_cast<USHORT>(prot_epoch & 0xFFFF);
    ptree->host_id = host_id;
    ptree->lowest_connector = host_id;
    ptree->mgt_port = static_cast<USHORT>(mgt_port);
    ptree->user_cb_funcp = user_cb;
    ptree->user_data = user_data;
    ptree->pcomm = pcomm;
    ptree->hosts_missing = 0;
    ptree->settle_ticks = 0;
    ptree->last_tick_ms = 0;
    for (auto& s : ptree->succ) {
        s.succ_hindex = MTREE_FREE_SUCC;
        s.succ_tick_limit = 1;
    }
    Spinlock_init(&ptree->state_lock, 1201, nullptr);
    Spinlock_init(&ptree->send_lock, 1202, nullptr);
    Event_init(&ptree->connect_event);
    Lock_init(&ptree->mcast_lock);
    Lock_init(&ptree->cb_lock);
    Blockq_init(&ptree->treeq, 1201);
    Blockq_init(&ptree->userq, 1202);
    ptree->code = MTREE_STATE_CODE;
    Mtree_publish_peers(ptree);

    ptree->tid_timeout = Thread_fork(Mtree_timeout, ptree);
    SYS_ASSERT(ptree->tid_timeout != NULLTHREADID);
    SYS_ASSERT(Thread_priority_set(ptree->tid_timeout, 1) == 1);
    ptree->tid_checker = Thread_fork(Mtree_checker, ptree);
    SYS_ASSERT(ptree->tid_checker != NULLTHREADID);
    ptree->tid_mcast_sndr = Thread_fork(Mtree_mcast_sndr, ptree);
    SYS_ASSERT(ptree->tid_mcast_sndr != NULLTHREADID);
    SYS_ASSERT(Thread_priority_set(ptree->tid_mcast_sndr, 1) == 1);
    ptree->tid_umcast_sndr = Thread_fork(Mtree_umcast_sndr, ptree);
    SYS_ASSERT(ptree->tid_umcast_sndr != NULLTHREADID);
}

void Mtree_cleanup(MTREE_STATE* ptree) {
    MTREE_CHECK(ptree);
    Sys_spin_guard g(&ptree->state_lock);
    ptree->running = 0;
    ptree->local_hindex = MTREE_NULL_HINDEX;
    ptree->pred_hindex = MTREE_NULL_HINDEX;
    if (ptree->pred_hdl) {
        MTREE_TRACE(5, "Cleanup: close pred hdl %d\n", static_cast<int>(ptree->pred_hdl));
        Comm_close(ptree->pcomm, ptree->pred_hdl);
        ptree->pred_hdl = 0;
    }
    if (ptree->root_hdl) {
        MTREE_TRACE(5, "Cleanup: close root hdl %d\n", static_cast<int>(ptree->root_hdl));
        Comm_close(ptree->pcomm, ptree->root_hdl);
        ptree->root_hdl = 0;
    }
    for (ULONG i = 0; i < MTREE_MAX_SUCC; ++i) {
        MTREE_SUCC& s = ptree->succ[i];
        if (s.succ_hdl) {
            MTREE_TRACE(5, "Cleanup: close succ hdl (%d) %d\n", static_cast<int>(i),
                        static_cast<int>(s.succ_hdl));
            Comm_close(ptree->pcomm, s.succ_hdl);
            s.succ_hdl = 0;
        }
        if (s.succ_mhdl) {
            Comm_close(ptree->pcomm, s.succ_mhdl);
            s.succ_mhdl = 0;
        }
        s.succ_hindex = MTREE_FREE_SUCC;
    }
}

ULONG Mtree_get_host_info(MTREE_STATE* ptree, ULONG index, ULONG* psvr_port, ULONG* pint_port,
                          ULONG* pgateway_ip, ULONG* psecure_svr_port) {
    MTREE_CHECK(ptree);
    Sys_spin_guard g(&ptree->state_lock);
    if (!ptree->enabled || index >= ptree->nhosts)
        return 0;
    const MTREE_HOST_ENTRY& e = ptree->mast_hlist[index];
    if (psvr_port)
        *psvr_port = e.svr_port;
    if (pint_port)
        *pint_port = e.int_port;
    if (pgateway_ip)
        *pgateway_ip = e.gateway_ip;
    if (psecure_svr_port)
        *psecure_svr_port = e.secure_svr_port;
    return e.host_id;
}

ULONG Mtree_get_host_index(MTREE_STATE* ptree, ULONG host_id) {
    MTREE_CHECK(ptree);
    Sys_spin_guard g(&ptree->state_lock);
    if (!ptree->enabled)
        return MTREE_NULL_HINDEX;
    for (ULONG i = 0; i < ptree->nhosts; ++i) {
        if (ptree->mast_hlist[i].host_id == host_id)
            return i;
    }
    return MTREE_NULL_HINDEX;
}

int Mtree_update_hlist(MTREE_STATE* ptree, const ULONG* hlist, ULONG count) {
    MTREE_CHECK(ptree);
    SYS_ASSERT(count < MTREE_MAX_HOSTS);
    Sys_spin_guard g(&ptree->state_lock);
    if (!ptree->enabled || ptree->state != MTREE_CONNECTED)
        return -1;
    if (count == 0)
        return 1;
    SYS_ASSERT(hlist != NULL);
    auto* copy = static_cast<ULONG*>(Sys_malloc(sizeof(ULONG) * count, MTREE_ORIGIN_BOOTSTRAP));
    if (ptree->pbootstrap_hlist)
        Sys_free(ptree->pbootstrap_hlist);
    ptree->pbootstrap_hlist = nullptr;
    ptree->nbootstrap = 0;
    if (!copy) {
        MTREE_TRACE(5, "Tr [mtr-upd 0]\n");
        return MTREE_ERR_NOMEM;
    }
    for (ULONG i = 0; i < count; ++i) {
        copy[i] = hlist[i];
        MTREE_TRACE(6, "Update_hlist: index %d h %s\n", static_cast<int>(i), Sys_ipstr(hlist[i]));
    }
    ptree->pbootstrap_hlist = copy;
    ptree->nbootstrap = count;
    return 1;
}

void Mtree_set_group_param(MTREE_STATE* ptree, ULONG value) {
    MTREE_CHECK(ptree);
    Sys_spin_guard g(&ptree->state_lock);
    ptree->group_param = value;
}

void Mtree_set_params(MTREE_STATE* ptree, ULONG net_perf_factor) {
    MTREE_CHECK(ptree);
    SYS_ASSERT(net_perf_factor <= MGTI_MAX_NET_PERF_FACTOR);
    ULONG mm = Sys_get_adjusted_param(MTREE_MIN_MAX_NMISSING, MTREE_MAX_MAX_NMISSING, MTREE_MIN_MAX_NMISSING,
                                      net_perf_factor);
    SYS_ASSERT(mm >= MTREE_MIN_MAX_NMISSING && mm <= MTREE_MAX_MAX_NMISSING);
    ULONG tout = Comm_get_timeout(ptree->pcomm);
    Sys_spin_guard g(&ptree->state_lock);
    ULONG old = ptree->max_missing;
    ptree->max_missing = mm;
    ptree->net_perf_factor = net_perf_factor;
    ptree->rec_npf = net_perf_factor;
    ptree->comm_tout = tout;
    ptree->status_ticks = status_ticks_for(tout, ptree->hb_tout);
    MTREE_TRACE(0, "Tr [mtr-msp 0] %d %d - %d %d - %d %d\n", static_cast<int>(net_perf_factor),
                static_cast<int>(net_perf_factor), static_cast<int>(old), static_cast<int>(mm),
                static_cast<int>(tout), static_cast<int>(ptree->status_ticks));
}

void Mtree_log_stats(MTREE_STATE* ptree) {
    MTREE_CHECK(ptree);
    if (ptree->rec_npf == 255)
        MTREE_TRACE(
            0,
            "Max missed heartbeats = %d (max allowed = %d for net_perf_factor %d; recommended npf (max))\n",
            static_cast<int>(ptree->max_delay), static_cast<int>(ptree->max_missing),
            static_cast<int>(ptree->net_perf_factor));
    else
        MTREE_TRACE(
            0, "Max missed heartbeats = %d (max allowed = %d for net_perf_factor %d; recommended npf %d)\n",
            static_cast<int>(ptree->max_delay), static_cast<int>(ptree->max_missing),
            static_cast<int>(ptree->net_perf_factor), static_cast<int>(ptree->rec_npf));
}

void Mtree_init_hdr(MTREE_STATE* ptree, MTREE_MSGHDR* phdr, ULONG subtype, ULONG len) {
    MTREE_CHECK(ptree);
    SYS_ASSERT(phdr != NULL);
    SYS_ASSERT(subtype > MTREE_MSG_NULL && subtype <= MTREE_MSG_MAX);
    phdr->code = MTREE_MSG_CODE;
    phdr->version = MTREE_MSG_VERSION;
    phdr->src_host = ptree->host_id;
    phdr->reserved0 = ptree->local_hindex;
    phdr->word16 = 0;
    phdr->msg_type = MGTMSG_MTREE_MSG;
    phdr->msg_subtype = subtype;
    phdr->param = 0;
    phdr->param2 = 0;
    phdr->len = len;
}

BOOLEAN Mtree_host_bit_is_set(const ULONGLONG* hvec, ULONG index) {
    SYS_ASSERT(hvec != NULL && index < MTREE_MAX_HOSTS);
    return (hvec[index / 64] >> (index % 64)) & 1 ? TRUE : FALSE;
}

void Mtree_set_host_bit(ULONGLONG* hvec, ULONG index) {
    SYS_ASSERT(hvec != NULL && index < MTREE_MAX_HOSTS);
    hvec[index / 64] |= 1ull << (index % 64);
}

COMM_HDL Mtree_connect_host(MTREE_STATE* ptree, ULONG host_id) {
    MTREE_CHECK(ptree);
    COMM_HDL hdl = Comm_create_endpoint(ptree->pcomm, TRUE, FALSE, 0, FALSE);
    if (!hdl)
        return 0;
    if (Comm_timed_conn_connect(ptree->pcomm, hdl, host_id, ptree->mgt_port, FALSE) != 1) {
        Comm_close(ptree->pcomm, hdl);
        return 0;
    }
    return hdl;
}

int Mtree_send_request(MTREE_STATE* ptree, MTREE_MSGHDR* phdr, const void* body, COMM_HDL* phdl,
                       ULONG host_id) {
    MTREE_CHECK(ptree);
    SYS_ASSERT(phdr != NULL && phdl != NULL);
    SYS_ASSERT(phdr->msg_type == MGTMSG_MTREE_MSG);
    SYS_ASSERT(phdr->msg_subtype > MTREE_MSG_NULL && phdr->msg_subtype <= MTREE_MSG_MAX);
    SYS_ASSERT(phdr->len <= MTREE_MAX_MSGLEN && (phdr->len == 0 || body != NULL));
    if (*phdl == 0) {
        if (host_id == 0)
            return -1;
        *phdl = Mtree_connect_host(ptree, host_id);
        if (*phdl == 0)
            return -1;
        MTREE_TRACE(5, "Mtree_send_request: connected to host %s; hdl = %d\n", Sys_ipstr(host_id),
                    static_cast<int>(*phdl));
    }
    Sys_spin_guard g(&ptree->send_lock);
    // Timed writes: a peer that stops reading ends its connection instead of stalling the tree's threads.
    if (Comm_timed_conn_write(ptree->pcomm, *phdl, phdr, sizeof(*phdr)) != 1) {
        MTREE_TRACE(5, "Mtree_send_req: close hdl %d\n", static_cast<int>(*phdl));
        Comm_close(ptree->pcomm, *phdl);
        *phdl = 0;
        return -1;
    }
    if (phdr->len && Comm_timed_conn_write(ptree->pcomm, *phdl, body, phdr->len) != 1) {
        MTREE_TRACE(5, "Mtree_send_req: close hdl (2) %d\n", static_cast<int>(*phdl));
        Comm_close(ptree->pcomm, *phdl);
        *phdl = 0;
        return -1;
    }
    return 1;
}

namespace {

using Handler = int (*)(MTREE_STATE*, COMM_HDL, const MTREE_MSGHDR*);

// The flow of each subtype that hosts send (Mtree_check_hdr refuses the others).
Handler handler_of(ULONG subtype) {
    switch (subtype) {
    case MTREE_MSG_AGMT:
        return Mtree_rcv_agreement;
    case MTREE_MSG_USER:
        return Mtree_rcv_user;
    case MTREE_MSG_STATUS:
    case MTREE_MSG_STATUS_LATE:
        return Mtree_rcv_status;
    case MTREE_MSG_GLOBSTAT:
        return Mtree_rcv_globstat;
    case MTREE_MSG_ROOT_REQ:
        return Mtree_rcv_root_req;
    case MTREE_MSG_CONN_REQ:
        return Mtree_rcv_conn_req;
    case MTREE_MSG_DISCONN_REQ:
        return Mtree_rcv_disconn_req;
    case MTREE_MSG_PROMOTE_REQ:
        return Mtree_rcv_promote_req;
    case MTREE_MSG_PING_REQ:
        return Mtree_rcv_ping;
    default:
        return nullptr;
    }
}

} // namespace

int Mtree_receive(MTREE_STATE* ptree, COMM_HDL hdl, MTREE_MSGHDR* phdr) {
    MTREE_CHECK(ptree);
    SYS_ASSERT(phdr != NULL);
    if (!ptree->enabled) {
        Mtree_close(ptree, hdl);
        return -1;
    }
    const ULONG peer = Mtree_hdl_peer(ptree, hdl);
    switch (Mtree_check_hdr(phdr, peer)) {
    case MTREE_HDR_OK:
        break;
    case MTREE_HDR_BAD:
        MTREE_TRACE(6, "Mtree_receive: bad msg: code %x src_host %x ver %d type %d\n", phdr->code,
                    phdr->src_host, static_cast<int>(phdr->version), static_cast<int>(phdr->msg_type));
        Mtree_close(ptree, hdl);
        return -1;
    case MTREE_HDR_SENDER:
        MTREE_TRACE(0, "Tr [mtr-rcv sa] %d %s %s\n", static_cast<int>(phdr->msg_subtype), Mtree_ip(peer).s,
                    Mtree_ip(phdr->src_host).s);
        Mtree_close(ptree, hdl);
        return -1;
    case MTREE_HDR_SUBTYPE:
        MTREE_TRACE(0, "Tr [mtr-mrm 2] %d %s\n", static_cast<int>(phdr->msg_subtype),
                    Sys_ipstr(phdr->src_host));
        MTREE_TRACE(5, "Mtree_receive: unknown msg %d from host %s on skt %d\n",
                    static_cast<int>(phdr->msg_subtype), Sys_ipstr(phdr->src_host), static_cast<int>(hdl));
        Mtree_close(ptree, hdl);
        return -1;
    case MTREE_HDR_LEN:
        MTREE_TRACE(0, "Tr [mtr-rcv ln] %d %u %s\n", static_cast<int>(phdr->msg_subtype), phdr->len,
                    Sys_ipstr(phdr->src_host));
        Mtree_close(ptree, hdl);
        return -1;
    }
    return handler_of(phdr->msg_subtype)(ptree, hdl, phdr);
}

// ---- helpers of the flows ------------------------------------------------------------------------------

ULONG Mtree_hdl_peer(MTREE_STATE* ptree, COMM_HDL hdl) {
    COMM_HDLDSC* d = Comm_hdldsc_lookup(ptree->pcomm, hdl);
    if (d == nullptr)
        return 0;
    Sys_spin_guard g(&d->lock);
    return d->in_use ? d->peer_addr : 0;
}

void Mtree_close(MTREE_STATE* ptree, COMM_HDL hdl) {
    if (hdl)
        Comm_close(ptree->pcomm, hdl);
}

int Mtree_read_body(MTREE_STATE* ptree, COMM_HDL hdl, void* buf, ULONG len) {
    ULONG got = 0;
    if (len == 0)
        return 1;
    if (Comm_conn_read(ptree->pcomm, hdl, buf, len, len, &got) == 1 && got == len)
        return 1;
    Mtree_close(ptree, hdl);
    return -1;
}

int Mtree_write_reply(MTREE_STATE* ptree, COMM_HDL hdl, MTREE_MSGHDR* prpy) {
    int rc;
    {
        Sys_spin_guard g(&ptree->send_lock);
        rc = Comm_timed_conn_write(ptree->pcomm, hdl, prpy, sizeof(*prpy));
    }
    if (rc == 1)
        return 1;
    Mtree_close(ptree, hdl);
    return -1;
}

int Mtree_ask(MTREE_STATE* ptree, ULONG host, MTREE_MSGHDR* preq, ULONG rpy_subtype, MTREE_MSGHDR* prpy,
              COMM_HDL* phdl) {
    *phdl = 0;
    if (Mtree_send_request(ptree, preq, nullptr, phdl, host) != 1)
        return -1;
    ULONG got = 0;
    int rc = Comm_timed_conn_read(ptree->pcomm, *phdl, prpy, sizeof(*prpy), sizeof(*prpy), &got);
    if (rc == 0)
        return 0;
    if (rc == 1 && Mtree_reply_ok(prpy, got, rpy_subtype))
        return 1;
    return -2;
}

ULONG Mtree_clock() {
    return static_cast<ULONG>(time(nullptr));
}

ULONGLONG Mtree_steady_ms() {
    return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
}

bool Mtree_heartbeat_stalled(const MTREE_STATE* ptree, ULONGLONG now_ms) {
    return ptree->last_tick_ms != 0 &&
           now_ms - ptree->last_tick_ms > static_cast<ULONGLONG>(ptree->max_missing) * ptree->hb_tout;
}

void Mtree_note_departed(MTREE_STATE* ptree, const MTREE_HOST_ENTRY* nl, ULONG count) {
    const ULONGLONG now = Mtree_steady_ms();
    for (ULONG i = 0; i < ptree->nhosts; ++i) {
        const ULONG h = ptree->mast_hlist[i].host_id;
        if (h == ptree->host_id ||
            std::any_of(nl, nl + count, [h](const MTREE_HOST_ENTRY& e) { return e.host_id == h; }))
            continue;
        auto& d = ptree->departed[ptree->departed_next++ % MTREE_MAX_DEPARTED];
        d.host_id = h;
        d.left_ms = now;
    }
}

bool Mtree_departed_lately(MTREE_STATE* ptree, ULONG host) {
    const ULONGLONG now = Mtree_steady_ms();
    for (const auto& d : ptree->departed)
        if (d.host_id == host && host != 0 && now - d.left_ms <= MTREE_DEPARTED_MS)
            return true;
    return false;
}

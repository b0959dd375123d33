// disc_state: the discovery state, its initialisation and clean-up, the switches and setters server
// management calls, starting and cancelling a discovery, request datagrams, and the two multicast endpoints
// (one to send, one to receive on the group and port), which the threads reopen on request.
#include "peer/disc_int.h"

#include <cstring>

namespace {

bool valid_state(const DISC_STATE* pdisc) {
    return pdisc != nullptr && pdisc->code == DISC_STATE_CODE;
}

} // namespace

int Disc_open_send(DISC_STATE* pdisc) {
    if (pdisc->close_send) {
        pdisc->close_send = 0;
        if (pdisc->send_hdl) {
            Comm_close(pdisc->pcomm, pdisc->send_hdl);
            pdisc->send_hdl = 0;
        }
    }
    if (pdisc->send_hdl == 0 && pdisc->mcast_id != 0) {
        pdisc->send_hdl = Comm_create_mcast_endpoint(pdisc->pcomm, pdisc->if_addr, pdisc->mcast_id, 0);
        if (pdisc->send_hdl)
            DISC_TRACE(6, "Start multicast sending (hdl %d)\n", static_cast<int>(pdisc->send_hdl));
    }
    return pdisc->send_hdl ? 1 : -1;
}

int Disc_open_recv(DISC_STATE* pdisc) {
    if (pdisc->close_recv) {
        pdisc->close_recv = 0;
        if (pdisc->recv_hdl) {
            Comm_close(pdisc->pcomm, pdisc->recv_hdl);
            pdisc->recv_hdl = 0;
        }
    }
    if (pdisc->recv_hdl == 0 && pdisc->mcast_id != 0) {
        pdisc->recv_hdl =
            Comm_create_mcast_endpoint(pdisc->pcomm, pdisc->if_addr, pdisc->mcast_id, pdisc->mcast_port);
        if (pdisc->recv_hdl)
            DISC_TRACE(6, "Start multicast receiving (hdl %d)\n", static_cast<int>(pdisc->recv_hdl));
    }
    return pdisc->recv_hdl ? 1 : -1;
}

void Disc_request_reopen(DISC_STATE* pdisc) {
    if (pdisc->send_hdl)
        pdisc->close_send = 1;
    if (pdisc->recv_hdl)
        pdisc->close_recv = 1;
}

void Disc_start(DISC_STATE* pdisc) {
    pdisc->active = 1;
    pdisc->tick_count = 0;
    pdisc->stable = 0;
    pdisc->agree = 0;
    if (pdisc->timer_idle) {
        pdisc->timer_idle = 0;
        Event_signal(&pdisc->event);
    }
}

namespace {

bool start_threads(DISC_STATE* pdisc) {
    if (pdisc->thrd_receiver == NULLTHREADID) {
        pdisc->thrd_receiver = Thread_fork(Disc_receiver, pdisc);
        if (pdisc->thrd_receiver == NULLTHREADID)
            return false;
        Thread_priority_set(pdisc->thrd_receiver, 1);
    }
    if (pdisc->thrd_timeout == NULLTHREADID) {
        pdisc->thrd_timeout = Thread_fork(Disc_timeout, pdisc);
        if (pdisc->thrd_timeout == NULLTHREADID)
            return false;
        Thread_priority_set(pdisc->thrd_timeout, 1);
    }
    return true;
}

} // namespace

int Disc_init(DISC_STATE* pdisc, COMM_STATE* pcomm, ULONG host_id, ULONG if_addr, ULONG mcast_id,
              ULONG mcast_port, ULONG num_agree, ULONG num_check, const char* cluster_name,
              DISC_GET_DATA_CB get_data_cb_funcp, void* get_data_user, DISC_COMPLETION_CB completion_cb_funcp,
              void* completion_user, UCHAR mcast_off, ULONG mcast_count, ULONG mcast_delay, ULONG epoch) {
    SYS_ASSERT(pdisc != NULL);
    SYS_ASSERT(pdisc->code != DISC_STATE_CODE);
    SYS_ASSERT(host_id != 0);
    SYS_ASSERT(!(mcast_port == 0 && mcast_id != 0));
    SYS_ASSERT(cluster_name != NULL && cluster_name[0] != 0);
    SYS_ASSERT(get_data_cb_funcp != NULL && completion_cb_funcp != NULL);
    SYS_ASSERT(num_agree <= DISC_MAX_ATTRIBUTES && num_check <= DISC_MAX_ATTRIBUTES);
    SYS_ASSERT(mcast_count >= MGTI_MIN_MCAST_COUNT && mcast_count <= MGTI_MAX_MCAST_COUNT);
    SYS_ASSERT(mcast_delay >= MGTI_MIN_MCAST_DELAY && mcast_delay <= MGTI_MAX_MCAST_DELAY);
    if (host_id == 0x7F000001u)
        return 1;
    memset(static_cast<void*>(pdisc), 0xDE, sizeof *pdisc);
    pdisc->pcomm = pcomm;
    pdisc->thrd_receiver = pdisc->thrd_timeout = NULLTHREADID;
    Spinlock_init(&pdisc->slock, DISC_LOCK_ID, nullptr);
    pdisc->send_hdl = pdisc->recv_hdl = 0;
    pdisc->host_id = host_id;
    pdisc->epoch = epoch;
    pdisc->if_addr = if_addr;
    pdisc->mcast_id = mcast_id;
    pdisc->mcast_port = static_cast<USHORT>(mcast_port);
    pdisc->num_agree = num_agree;
    pdisc->num_check = num_check;
    pdisc->num_host_slots = DISC_TABLE_GROW;
    pdisc->table = static_cast<DISC_HOST_ENTRY*>(
        Sys_malloc(sizeof(DISC_HOST_ENTRY) * DISC_TABLE_GROW, DISC_ORIGIN_TABLE));
    SYS_ASSERT(pdisc->table != NULL);
    memset(pdisc->table, 0, sizeof(DISC_HOST_ENTRY) * DISC_TABLE_GROW);
    pdisc->num_hosts = 0;
    pdisc->grow = DISC_TABLE_GROW;
    pdisc->agree_num = pdisc->agreed_root = pdisc->agreed_root_num = 0;
    pdisc->mcast_count = mcast_count;
    pdisc->tout_ival = mcast_delay * MGTI_TOUT_INTERVAL;
    pdisc->responding = pdisc->re_request = pdisc->active = pdisc->cancel = pdisc->timer_idle = 0;
    pdisc->stable = pdisc->agree = pdisc->agree_rcvd = pdisc->agree_confirmed = 0;
    pdisc->close_send = pdisc->close_recv = 0;
    pdisc->mcast_on = mcast_off ? 0 : 1;
    pdisc->disabled = mcast_id == 0 ? 1 : 0;
    pdisc->tick_count = 0;
    pdisc->tick_limit = DISC_TICK_LIMIT;
    pdisc->get_data_cb_funcp = get_data_cb_funcp;
    pdisc->get_data_user = get_data_user;
    pdisc->completion_cb_funcp = completion_cb_funcp;
    pdisc->completion_user = completion_user;
    Event_init(&pdisc->event);
    memset(pdisc->cluster_name, 0, sizeof pdisc->cluster_name);
    memcpy(pdisc->cluster_name, cluster_name, strnlen(cluster_name, DISC_CLUSTER_NAME_LEN - 1));
    pdisc->refresh_ctr = pdisc->post_agree_ctr = pdisc->settle_ctr = 0;
    pdisc->stable_ctr = pdisc->agree_ctr = pdisc->disagree_ctr = pdisc->declared_ctr = pdisc->rcvd_ctr = 0;
    pdisc->refresh_due = 1;
    pdisc->declared_now = pdisc->rcvd_now = 0;
    memset(&pdisc->ann, 0, sizeof pdisc->ann);
    pdisc->check_len = 0;
    pdisc->code = DISC_STATE_CODE;
    if (pdisc->disabled)
        return 1;
    DISC_TRACE(2, "Creating discovery send endpoint\n");
    DISC_TRACE(2, "Creating discovery receive endpoint\n");
    int s, r;
    {
        Sys_spin_guard g(&pdisc->slock);
        s = Disc_open_send(pdisc);
        r = Disc_open_recv(pdisc);
    }
    if (s != 1 || r != 1) {
        Sys_log("disc", "[4] A network interface cannot be selected.", SYS_LOG_SEV_ERROR, 9, __LINE__, "%s",
                "Cannot open the network's multicast port (mgt_port). The service must exit.");
        return -1;
    }
    Sys_spin_guard g(&pdisc->slock);
    SYS_ASSERT(start_threads(pdisc));
    return 1;
}

void Disc_cleanup(DISC_STATE* pdisc) {
    if (!valid_state(pdisc))
        return;
    Sys_spin_guard g(&pdisc->slock);
    if (pdisc->recv_hdl) {
        DISC_TRACE(6, "Tr [dis-cln 0]\n");
        Comm_close(pdisc->pcomm, pdisc->recv_hdl);
        pdisc->recv_hdl = 0;
    }
    if (pdisc->send_hdl) {
        DISC_TRACE(6, "Tr [dis-cln 1]\n");
        Comm_close(pdisc->pcomm, pdisc->send_hdl);
        pdisc->send_hdl = 0;
    }
}

void Disc_chg_host(DISC_STATE* pdisc, ULONG host_id) {
    if (!valid_state(pdisc))
        return;
    SYS_ASSERT(host_id != 0);
    Sys_spin_guard g(&pdisc->slock);
    pdisc->host_id = host_id;
}

void Disc_chg_multicast_id(DISC_STATE* pdisc, ULONG if_addr, ULONG mcast_id, ULONG mcast_port) {
    SYS_ASSERT(valid_state(pdisc));
    SYS_ASSERT(!(mcast_id != 0 && mcast_port == 0));
    Sys_spin_guard g(&pdisc->slock);
    SYS_ASSERT(pdisc->host_id != 0);
    const bool had_group = pdisc->mcast_id != 0;
    pdisc->if_addr = if_addr;
    pdisc->mcast_port = static_cast<USHORT>(mcast_port);
    Disc_request_reopen(pdisc);
    if (mcast_id != 0) {
        pdisc->disabled = 0;
        pdisc->mcast_id = mcast_id;
        if (!had_group) {
            DISC_TRACE(0, "Tr [dis-cmi 0]\n");
            if (pdisc->thrd_receiver == NULLTHREADID)
                DISC_TRACE(0, "Tr [dis-cmi 2]\n");
            if (pdisc->thrd_timeout == NULLTHREADID)
                DISC_TRACE(0, "Tr [dis-cmi 3]\n");
            SYS_ASSERT(start_threads(pdisc));
        }
    } else {
        if (had_group)
            DISC_TRACE(0, "Tr [dis-cmi 1]\n");
        pdisc->disabled = 1;
        pdisc->mcast_id = 0;
        if (pdisc->timer_idle) {
            pdisc->timer_idle = 0;
            Event_signal(&pdisc->event); // an idle timer thread sees the state at once and ends
        }
    }
}

int Disc_discover_hosts(DISC_STATE* pdisc) {
    if (!valid_state(pdisc))
        return -117;
    Sys_spin_guard g(&pdisc->slock);
    if (pdisc->active) {
        pdisc->re_request = 1;
        return -111;
    }
    if (pdisc->disabled) {
        DISC_TRACE(6, "Disc_discover_hosts: discovery disabled\n");
        return -117;
    }
    if (Disc_open_send(pdisc) != 1 || Disc_open_recv(pdisc) != 1) {
        DISC_TRACE(0, "Disc_discover_hosts: cannot open handles\n");
        return -117;
    }
    Disc_start(pdisc);
    return 0;
}

void Disc_cancel_discovery(DISC_STATE* pdisc) {
    if (!valid_state(pdisc))
        return;
    Sys_spin_guard g(&pdisc->slock);
    if (pdisc->active) {
        pdisc->cancel = 1;
        DISC_TRACE(2, "Disc_cancel_discovery: discovery cancelled\n");
    }
}

void Disc_enable(DISC_STATE* pdisc) {
    SYS_ASSERT(valid_state(pdisc));
    DISC_TRACE(0, "Management command enables multicast sending.\n");
    Sys_spin_guard g(&pdisc->slock);
    pdisc->mcast_on = 1;
}

void Disc_disable(DISC_STATE* pdisc) {
    SYS_ASSERT(valid_state(pdisc));
    DISC_TRACE(0, "Management command disables multicast sending.\n");
    Sys_spin_guard g(&pdisc->slock);
    pdisc->mcast_on = 0;
}

void Disc_set_timeout(DISC_STATE* pdisc, ULONG perf_factor) {
    SYS_ASSERT(perf_factor <= MGTI_MAX_NET_PERF_FACTOR);
    SYS_ASSERT(valid_state(pdisc));
    const ULONG t = Sys_get_adjusted_param(50, 3000, 100, perf_factor);
    {
        Sys_spin_guard g(&pdisc->slock);
        pdisc->tout_ival = t;
    }
    DISC_TRACE(0, "Multicast timeout set to %d msec. for perf_factor %d\n", static_cast<int>(t),
               static_cast<int>(perf_factor));
}

int Disc_send_request(DISC_STATE* pdisc, const void* preq, ULONG req_len, ULONG value, ULONG src_svr_port) {
    SYS_ASSERT(valid_state(pdisc));
    SYS_ASSERT(preq != NULL && req_len >= 1 && req_len <= DISC_MAX_REQLEN && src_svr_port != 0);
    Sys_spin_guard g(&pdisc->slock);
    if (Disc_open_send(pdisc) != 1 || Disc_open_recv(pdisc) != 1) {
        DISC_TRACE(0, "Disc_discover_hosts: cannot open handles\n");
        return -117;
    }
    if (pdisc->mcast_on) {
        DISC_DGRAM d;
        Disc_build_request(pdisc, &d, preq, req_len, value, src_svr_port);
        Comm_dgram_send(pdisc->pcomm, pdisc->send_hdl, pdisc->mcast_id, pdisc->mcast_port, &d, sizeof d);
    }
    return 1;
}

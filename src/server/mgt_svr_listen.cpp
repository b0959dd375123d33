// mgt_svr_listen: the management listeners. Svr_mgt accepts connections on mgt_port (and, as a second
// thread while TLS is on, on secure_mgt_port) and hands each to its own Mgtconn_receiver with a connection
// descriptor from the state's pool; the descriptor stays on the open-connection queue until its receiver
// ends. Each listener's endpoint is kept in its own field of the state, so that the clean-up and the
// listener itself close every endpoint exactly once.
#include <initializer_list>

#include "server/mgt_svr_int.h"

namespace {

constexpr ULONG kRetryMs = 5000;

COMM_HDL* endpoint_field(SVRMGT_STATE* psvrmgt, UCHAR ssl) {
    return ssl ? &psvrmgt->ssl_svr_hdl : &psvrmgt->svr_hdl;
}

// Opens the listening endpoint; a port that cannot be opened ends the service or the process.
COMM_HDL open_endpoint(SVRMGT_STATE* psvrmgt, ULONG port, UCHAR ssl) {
    COMM_HDL ep = Comm_create_endpoint(&psvrmgt->comm, TRUE, FALSE, port, TRUE);
    if (ep == NULL_COMM_HDL) {
        Svrmgt_log_event(4, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 20,
                         "Cannot open the network's management port (mgt_port). The service must exit.");
        if (Sys_service_running())
            Sys_service_stop(FALSE);
        else
            Sys_exit(-1);
        return NULL_COMM_HDL;
    }
    Sys_spin_guard g(&psvrmgt->slock);
    *endpoint_field(psvrmgt, ssl) = ep;
    return ep;
}

// Whether a failed accept ends the listener: TLS switched off, a restart requested, or the endpoint closed
// by the clean-up.
bool listener_done(SVRMGT_STATE* psvrmgt, UCHAR ssl, COMM_HDL ep) {
    Sys_spin_guard g(&psvrmgt->slock);
    if (ssl && !psvrmgt->ssl_active) {
        Sys_trace(0, "Disabling encrypted management connections.\n");
        return true;
    }
    return psvrmgt->restart_requested || *endpoint_field(psvrmgt, ssl) != ep;
}

// Gives an accepted connection its descriptor and receiver thread; false when no thread could be started
// (the connection is then closed).
bool hand_over(SVRMGT_STATE* psvrmgt, COMM_HDL hdl, COMM_HOST_ID peer, UCHAR ssl) {
    SVRMGT_CDESCR* pc = Svrmgt_get_cdescr(psvrmgt);
    pc->hdl = hdl;
    pc->psvrmgt = psvrmgt;
    pc->peer_host = peer;
    pc->ssl = ssl;
    {
        // Queued in the same hold in which the receiver starts, so the clean-up never sees a running
        // receiver whose descriptor is not on the queue.
        Sys_spin_guard g(&psvrmgt->slock);
        pc->thread = Thread_fork(Mgtconn_receiver, pc);
        if (pc->thread != NULLTHREADID) {
            SYS_ASSERT_TEXT(!Link_inuse(&pc->link), "!Link_inuse(&(pcdescr->link))");
            Queue_enq(Svrmgt_queue(psvrmgt, SVRMGT_Q_OPEN_CONN), &pc->link);
            return true;
        }
        Comm_close(&psvrmgt->comm, pc->hdl);
        pc->hdl = NULL_COMM_HDL;
    }
    Sys_trace(0, "Warning: low system resources: server temporarily cannot handle incoming management "
                 "connection.\n");
    Svrmgt_free_cdescr(psvrmgt, pc);
    return false;
}

// A connection that would take one of the descriptors kept for the store's own hosts is closed at once
// unless it comes from a member (or a host this daemon joins through) or from this host itself: membership
// messages and inter-host requests ride this port, and so do the host's own administration tools, and a
// crowd of idle connections from elsewhere must not leave them without a descriptor. Traced for the first
// refusal and then every 1024th.
bool refused_for_reserve(SVRMGT_STATE* psvrmgt, COMM_HDL hdl, COMM_HOST_ID peer) {
    if (!Comm_hdl_in_fd_reserve(&psvrmgt->comm, hdl, COMM_FD_RESERVE) || Comm_host_is_loopback(peer) ||
        Mtree_peer_lookup(&psvrmgt->mtree, peer, nullptr))
        return false;
    Comm_close(&psvrmgt->comm, hdl);
    static volatile ULONG nrefused = 0;
    const ULONG n = Sys_atomic_increment_ulong(&nrefused);
    if ((n & 1023u) == 1)
        Sys_trace(0, "Tr [svm-acc 0] %s %u\n", Sys_ipstr(peer), static_cast<unsigned>(n));
    return true;
}

void end_listener(SVRMGT_STATE* psvrmgt, UCHAR ssl, COMM_HDL ep) {
    Sys_spin_guard g(&psvrmgt->slock);
    COMM_HDL* pf = endpoint_field(psvrmgt, ssl);
    if (*pf == ep) { // not closed by the clean-up
        Comm_close(&psvrmgt->comm, ep);
        *pf = NULL_COMM_HDL;
    }
    (ssl ? psvrmgt->thrd_ssl_listener : psvrmgt->thrd_listener) = NULLTHREADID;
}

} // namespace

void* Svr_mgt(void* arg) {
    Svrmgt_set_role(SVRMGT_ROLE_LISTENER);
    auto* popts = static_cast<SVRMGT_CONN_OPTS*>(arg);
    SYS_ASSERT_TEXT(popts != NULL && popts->code == SVRMGT_CONN_OPTS_CODE,
                    "popts != NULL && popts->code == SVRMGT_CONN_OPTS_CODE");
    SVRMGT_STATE* psvrmgt = popts->psvrmgt;
    SVRMGT_CHECK(psvrmgt);
    SYS_ASSERT_TEXT(psvrmgt->plocal != NULL, "psvrmgt->plocal != NULL");
    const UCHAR ssl = popts->ssl;
    const ULONG port = ssl ? psvrmgt->ssl_mgt_port : psvrmgt->mgt_port;
    SYS_ASSERT_TEXT(port != 0, "port != 0");
    Sys_trace(6, "Svr_mgt: Create listener for port %d ssl %d\n", (int)port, (int)ssl);
    COMM_HDL ep = open_endpoint(psvrmgt, port, ssl);
    if (ep == NULL_COMM_HDL) {
        Sys_spin_guard g(&psvrmgt->slock);
        (ssl ? psvrmgt->thrd_ssl_listener : psvrmgt->thrd_listener) = NULLTHREADID;
        return nullptr;
    }
    for (;;) {
        Sys_trace(6, "Svr_mgt: Conn_listener: ready to accept connections on hdl %llu\n",
                  (unsigned long long)ep);
        COMM_HOST_ID peer = 0;
        COMM_HDL hdl = Comm_accept_ext(&psvrmgt->comm, ep, ssl, &peer);
        if (hdl == NULL_COMM_HDL) {
            if (listener_done(psvrmgt, ssl, ep))
                break;
            Sys_trace(0, "Network error: server temporarily cannot accept incoming management connection.\n");
            Thread_sleep(kRetryMs);
            if (listener_done(psvrmgt, ssl, ep))
                break;
            continue;
        }
        Sys_trace(6, "Svr_mgt: Conn_listener for host %x: accepted connection (hdl %llu ssl %d)\n", peer,
                  (unsigned long long)hdl, (int)ssl);
        if (refused_for_reserve(psvrmgt, hdl, peer))
            continue;
        if (!hand_over(psvrmgt, hdl, peer, ssl))
            Thread_sleep(kRetryMs);
    }
    end_listener(psvrmgt, ssl, ep);
    return nullptr;
}

void Svrmgt_close_listeners(SVRMGT_STATE* psvrmgt) {
    Sys_spin_guard g(&psvrmgt->slock);
    for (COMM_HDL* pf : {&psvrmgt->svr_hdl, &psvrmgt->ssl_svr_hdl})
        if (*pf != NULL_COMM_HDL) {
            Comm_close(&psvrmgt->comm, *pf);
            *pf = NULL_COMM_HDL;
        }
}

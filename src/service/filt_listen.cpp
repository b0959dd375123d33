// filt_listen: the service listeners and the serving switches. One listener thread per service port accepts
// connections, records the peer's client host, takes a permit of the connection semaphore (so that at most
// conn_limit connections are open; the next one waits here until a connection ends) and starts one receiver
// thread per connection. Serving is turned on and off by switches under the service lock; a listener notices
// them when it next accepts.
#include <cstdlib>
#include <ctime>

#include "peer/mtree.h"
#include "service/filt.h"
#include "service/filt_ig.h"
#include "service/filt_part.h"
#include "service/filt_sim.h"
#include "service/filt_wid.h"

namespace {

constexpr int kRetryPauseMs = 5000;
constexpr ULONG kListenerRole = 10;

void check_state(FILT_STATE* pfilt) {
    SYS_ASSERT_TEXT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE,
                    "pfilt != NULL && pfilt->code == FILT_STATE_CODE");
}

UCHAR& listener_switch(FILT_STATE* pfilt, UCHAR ssl) {
    return ssl ? pfilt->ssl_accepting : pfilt->accepting;
}

THREADID& listener_thread(FILT_STATE* pfilt, UCHAR ssl) {
    return ssl ? pfilt->thrd_ssl_listener : pfilt->thrd_listener;
}

// Ends the listener: its endpoint closed (and no longer recorded, so that nobody closes it again or takes
// it for a live one), its thread id cleared so that serving can start a new one.
[[noreturn]] void listener_end(FILT_STATE* pfilt, UCHAR ssl, COMM_HDL lhdl) {
    {
        Sys_spin_guard g(&pfilt->slock);
        if (!ssl && pfilt->listen_hdl == lhdl)
            pfilt->listen_hdl = NULL_COMM_HDL;
    }
    Comm_close(pfilt->pcomm, lhdl);
    {
        Sys_spin_guard g(&pfilt->slock);
        listener_thread(pfilt, ssl) = THREADID{};
    }
    Thread_end();
}

COMM_HDL open_endpoint(FILT_STATE* pfilt, UCHAR ssl) {
    const ULONG port = ssl ? pfilt->ssl_svr_port : pfilt->svr_port;
    Sys_trace(6, "Conn_listener: creating svr endpt. for port %d ssl %d\n", static_cast<int>(port), ssl);
    COMM_HDL h = Comm_create_endpoint(pfilt->pcomm, TRUE, FALSE, port, TRUE);
    if (h == NULL_COMM_HDL) {
        Sys_log("vesk", "[4] A network interface cannot be selected.", 1, 7, __LINE__,
                "Cannot open the network's server port (svr_port). The service must exit.");
        if (Sys_service_running() == 1) {
            Sys_service_stop(0);
            Thread_end();
        }
        std::exit(-1);
    }
    // The plain listener's endpoint is the one recorded (the TLS listener keeps its own).
    if (!ssl) {
        Sys_spin_guard g(&pfilt->slock);
        pfilt->listen_hdl = h;
    }
    return h;
}

// A client connection that would take one of the descriptors kept for the store's own hosts is closed at
// once, unless it comes from this host (the daemon's own client, local applications) or from a member.
// Traced for the first refusal and then every 1024th.
bool refused_for_reserve(FILT_STATE* pfilt, COMM_HDL hdl, COMM_HOST_ID peer) {
    if (!Comm_hdl_in_fd_reserve(pfilt->pcomm, hdl, COMM_FD_RESERVE) || Comm_host_is_loopback(peer))
        return false;
    PART_STATE* ppart = Filt_part_state(pfilt);
    MTREE_STATE* t =
        ppart && ppart->pprot ? __atomic_load_n(&ppart->pprot->pmtree, __ATOMIC_ACQUIRE) : nullptr;
    if (t && Mtree_peer_lookup(t, peer, nullptr))
        return false;
    Comm_close(pfilt->pcomm, hdl);
    static volatile ULONG nrefused = 0;
    const ULONG n = Sys_atomic_increment_ulong(&nrefused);
    if ((n & 1023u) == 1)
        Sys_trace(0, "Tr [fil-acc 0] %s %u\n", Sys_ipstr(peer), static_cast<unsigned>(n));
    return true;
}

// Hands an accepted connection to a new receiver; false when no receiver could be started.
bool start_receiver(FILT_STATE* pfilt, UCHAR ssl, COMM_HDL hdl, FILT_CLDESCR* pcld) {
    int rc = Sem_wait(&pfilt->conn_sem, -1);
    SYS_ASSERT(rc == 1);
    FILT_CDESCR* pcd = Filt_alloc_cdescr(pfilt);
    Spinlock_enter(&pfilt->slock);
    pcd->hdl = hdl;
    pcd->pcld = pcld;
    pcd->ssl = ssl;
    pcd->tid = Thread_fork(Conn_receiver, pcd);
    if (pcd->tid != THREADID{}) {
        SYS_ASSERT(!Link_inuse(&pcd->link));
        Queue_enq(&pfilt->active_connq, &pcd->link);
        Spinlock_exit(&pfilt->slock);
        return true;
    }
    Comm_close(pfilt->pcomm, hdl);
    pcd->hdl = 0;
    Spinlock_exit(&pfilt->slock);
    Sys_trace(
        0, "Warning: low system resources: server temporarily cannot handle incoming service connection.\n");
    if (pcld != nullptr)
        Filt_cldescr_release(pfilt, pcld);
    Filt_free_cdescr(pfilt, pcd);
    rc = Sem_signal(&pfilt->conn_sem);
    SYS_ASSERT(rc == 1);
    return false;
}

} // namespace

void Filt_serve_init(FILT_STATE* pfilt, COMM_STATE* pcomm, ULONG svr_port, ULONG ssl_svr_port,
                     ULONG conn_limit) {
    check_state(pfilt);
    SYS_ASSERT(pcomm != nullptr && svr_port != 0 && conn_limit >= 1);
    pfilt->pcomm = pcomm;
    pfilt->is_server = 1;
    pfilt->svr_port = svr_port;
    pfilt->ssl_svr_port = ssl_svr_port;
    pfilt->conn_limit = conn_limit;
    pfilt->lowest_ver = VESKLIB_CLIENT_BUILD;
    Sem_init(&pfilt->conn_sem, static_cast<int>(conn_limit));
    // Room for every connection the semaphore lets in, beside the daemon's other descriptors and the
    // reserve that only the store's own hosts may take.
    int rc = Sys_set_max_descs(conn_limit + COMM_FD_RESERVE);
    if (rc != 1)
        Sys_trace(0, "Tr [fil-i 0] %d\n", rc);
    for (UCHAR ssl = 0; ssl < 2; ++ssl)
        pfilt->conn_opts[ssl] = FILT_CONN_OPTS{FILT_CONN_OPTS_CODE, pfilt, ssl};
}

void* Conn_listener(void* arg) {
    auto* opts = static_cast<FILT_CONN_OPTS*>(arg);
    SYS_ASSERT(opts != nullptr && opts->code == FILT_CONN_OPTS_CODE);
    FILT_STATE* pfilt = opts->pfilt;
    check_state(pfilt);
    SYS_ASSERT(pfilt->pcomm != nullptr);
    Thread_datap3_set(kListenerRole);
    const UCHAR ssl = opts->ssl;
    const COMM_HDL lhdl = open_endpoint(pfilt, ssl);
    for (;;) {
        {
            Sys_spin_guard g(&pfilt->slock);
            if (!listener_switch(pfilt, ssl))
                break;
        }
        Sys_trace(6, "Conn_listener ready to accept connections for hdl %d port %d ssl %d\n",
                  static_cast<int>(lhdl), static_cast<int>(ssl ? pfilt->ssl_svr_port : pfilt->svr_port), ssl);
        COMM_HOST_ID peer = 0;
        COMM_HDL hdl = Comm_accept_ext(pfilt->pcomm, lhdl, ssl, &peer);
        if (hdl == NULL_COMM_HDL) {
            // A stop wakes its listener with a connection that fails the accept: leave at once then.
            {
                Sys_spin_guard g(&pfilt->slock);
                if (!listener_switch(pfilt, ssl))
                    break;
            }
            Sys_trace(0, "Network error: server temporarily cannot accept incoming service connection.\n");
            Thread_sleep(kRetryPauseMs);
            continue;
        }
        Sys_trace(6, "Accepted connection from client IP %s\n", Sys_ipstr(peer));
        FILT_CLDESCR* pcld = Filt_cldescr_ref(pfilt, peer);
        bool accepting;
        {
            Sys_spin_guard g(&pfilt->slock);
            accepting = pfilt->accepting != 0;
        }
        if (!accepting) {
            Comm_close(pfilt->pcomm, hdl);
            if (pcld != nullptr)
                Filt_cldescr_release(pfilt, pcld);
            listener_end(pfilt, ssl, lhdl);
        }
        if (refused_for_reserve(pfilt, hdl, peer)) {
            if (pcld != nullptr)
                Filt_cldescr_release(pfilt, pcld);
            continue;
        }
        if (!start_receiver(pfilt, ssl, hdl, pcld))
            Thread_sleep(kRetryPauseMs);
    }
    listener_end(pfilt, ssl, lhdl);
}

void Filt_start_server(FILT_STATE* pfilt) {
    Filt_progress progress(705);
    check_state(pfilt);
    (void)Auth_svc_start(&pfilt->auth);
    Sys_spin_guard g(&pfilt->slock);
    // Stored atomically: every request's loop test reads them without the lock.
    __atomic_store_n(&pfilt->accepting, 1, __ATOMIC_RELEASE);
    pfilt->ra_clients_on = 1;
    __atomic_store_n(&pfilt->host_active, 1, __ATOMIC_RELEASE);
    pfilt->start_time = static_cast<ULONG>(std::time(nullptr));
    if (pfilt->is_server && pfilt->thrd_listener == THREADID{}) {
        pfilt->thrd_listener = Thread_fork(Conn_listener, &pfilt->conn_opts[0]);
        SYS_ASSERT(pfilt->thrd_listener != THREADID{});
    }
    if (pfilt->is_server)
        Filt_widget_invoker_start(pfilt);
}

void Filt_stop_server(FILT_STATE* pfilt) {
    Filt_progress progress(706);
    check_state(pfilt);
    Sys_trace(6, "Filt_stop_server: stop sim runner and timing\n");
    Filt_sim_stop_serving(pfilt);
    Auth_svc_stop(&pfilt->auth);
    Filt_shutdown_igs(pfilt);
    // The listener is not woken: it leaves on the next connection it accepts, which it closes.
    Sys_spin_guard g(&pfilt->slock);
    __atomic_store_n(&pfilt->accepting, 0, __ATOMIC_RELEASE);
}

void Filt_notify_inactive(FILT_STATE* pfilt) {
    Filt_progress progress(719);
    check_state(pfilt);
    Sys_spin_guard g(&pfilt->slock);
    __atomic_store_n(&pfilt->host_active, 0, __ATOMIC_RELEASE);
}

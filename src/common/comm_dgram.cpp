// comm_dgram: overlapped datagram I/O. A caller-owned overlapped descriptor (COMM_OVD) has its own
// non-blocking UDP socket registered with the state's epoll instance for writability, edge-triggered; a
// send is started on it and completes when the socket signals writability again, which the state's one
// poller thread reports by signalling the descriptor's event. Receives complete within the starting call and
// awaiting one only collects its result. Connections have no overlapped I/O here: starting a piece on one is
// refused (-1), and callers move connection data with the plain or timed operations.
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "common/comm_int.h"
#include "common/sys_util_process.h"

#define COMM_EPOLL_SIZE_HINT 150
#define COMM_EPOLL_MAX_EVENTS 150
#define COMM_POLLER_YIELD_EVERY 10

#define COMM_CHECK_OVD(p) SYS_ASSERT((p) != NULL && (p)->code == COMM_OVD_CODE)

void* Comm_poller(void* arg) {
    COMM_STATE* pcomm = (COMM_STATE*)arg;
    COMM_CHECK_STATE(pcomm);
    struct epoll_event events[COMM_EPOLL_MAX_EVENTS];
    for (ULONG nwaits = 1;; nwaits++) {
        int n = epoll_wait(pcomm->epfd, events, COMM_EPOLL_MAX_EVENTS, -1);
        if (n < 0) {
            if (errno == EINTR) {
                COMM_TRACE("Epoll wait interrupted by system call; continuing (%d).\n", errno);
                continue;
            }
            COMM_TRACE("Epoll wait returns unexpected fatal error (%d).\n", errno);
            Sys_log_abort(__FILE__, __LINE__, COMM_FATAL_NET_ERROR);
        }
        for (int i = 0; i < n; i++) {
            COMM_OVD* povd = (COMM_OVD*)events[i].data.ptr;
            SYS_ASSERT(povd != NULL && povd->code == COMM_OVD_CODE);
            if (povd->active) {
                int ret = Event_signal(&povd->ev);
                SYS_ASSERT(ret == 1);
            }
        }
        if (nwaits % COMM_POLLER_YIELD_EVERY == 0)
            Thread_sleep(0); // a busy poller at real-time priority leaves the processor to others
    }
    return NULL;
}

void Comm_ovdata_init(COMM_STATE* pcomm, COMM_OVD* povdata, uintptr_t user) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(povdata != NULL);
    povdata->count = 0;
    povdata->started = false;
    povdata->active = false;
    povdata->peer_len = sizeof(struct sockaddr_in);
    povdata->user = user;

    Spinlock_enter(&pcomm->lock);
    if (pcomm->epfd == -1) {
        int epfd = epoll_create(COMM_EPOLL_SIZE_HINT);
        if (epfd < 0) {
            Spinlock_exit(&pcomm->lock);
            COMM_TRACE("Tr [com-oi 0] %d\n", errno);
            Sys_log_abort(__FILE__, __LINE__, COMM_FATAL_NET_ERROR);
        }
        if (Sys_set_flags_on_desc(epfd) != 1) {
            // Without close-on-exec the instance is not kept: this descriptor stays unprepared and a
            // later initialisation tries again; nobody waits for a poller that was never started.
            close(epfd);
            Spinlock_exit(&pcomm->lock);
            COMM_TRACE("Tr [com-oi 1] %d\n", errno);
            return;
        }
        pcomm->epfd = epfd;
        if (pcomm->poller_tid == NULLTHREADID) {
            pcomm->poller_tid = Thread_fork(Comm_poller, pcomm);
            if (pcomm->poller_tid == NULLTHREADID) {
                Spinlock_exit(&pcomm->lock);
                COMM_TRACE("Tr [com-oi 2]\n");
                Sys_log_abort(__FILE__, __LINE__, COMM_FATAL_NET_ERROR);
            }
            if (Thread_priority_set(pcomm->poller_tid, SYS_THREAD_PRIO_RT) != 1)
                COMM_TRACE("Tr [com-oi 3]\n");
        }
    }
    Spinlock_exit(&pcomm->lock);

    if (povdata->code == COMM_OVD_CODE)
        return; // a descriptor is set up once

    povdata->code = COMM_OVD_CODE;
    memset(&povdata->epoll_ev, 0, sizeof(povdata->epoll_ev));
    povdata->epoll_ev.events = EPOLLOUT | EPOLLET;
    povdata->epoll_ev.data.ptr = povdata;
    Event_init(&povdata->ev);

    COMM_HDL hdl = Comm_create_endpoint(pcomm, FALSE, TRUE, 0, FALSE);
    if (hdl == NULL_COMM_HDL) {
        COMM_TRACE("Tr [com-oi 4]\n");
        Sys_log_abort(__FILE__, __LINE__, COMM_FATAL_NET_ERROR);
    }
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    SYS_ASSERT(phdldsc != NULL);
    {
        Sys_spin_guard g(&phdldsc->lock);
        povdata->skt = phdldsc->skt;
    }

    povdata->started = true;
    povdata->active = true;
    int ret = epoll_ctl(pcomm->epfd, EPOLL_CTL_ADD, povdata->skt, &povdata->epoll_ev);
    if (ret != 0) {
        COMM_TRACE("Tr [com-oi 5] %d %d\n", ret, errno);
        Sys_log_abort(__FILE__, __LINE__, COMM_FATAL_NET_ERROR);
    }
    // A fresh socket is writable at once: the poller's first report shows it has seen the socket.
    ret = Event_wait(&povdata->ev, -1);
    SYS_ASSERT(ret == 1);
    povdata->started = false;
    povdata->active = false;
}

int Comm_dgram_start_send(COMM_STATE* pcomm, COMM_HDL hdl, COMM_OVD* povdata, COMM_HOST_ID to_addr,
                          ULONG to_port, const void* bufp, ULONG length) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(hdl != NULL_COMM_HDL);
    COMM_CHECK_OVD(povdata);
    SYS_ASSERT(!povdata->started && !povdata->active && bufp != NULL && length != 0);
    if (length > COMM_MAX_DGRAM_LEN)
        return -1;
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL)
        return -1;
    SYS_ASSERT(to_addr != 0 && to_port != 0);
    memset(&povdata->peer, 0, sizeof(povdata->peer));
    povdata->peer.sin_family = AF_INET;
    povdata->peer.sin_port = htons((uint16_t)to_port);
    povdata->peer.sin_addr.s_addr = htonl(to_addr);
    povdata->started = true;
    povdata->active = true;

    ssize_t ret = sendto(povdata->skt, bufp, length, MSG_NOSIGNAL, (struct sockaddr*)&povdata->peer,
                         sizeof(povdata->peer));
    if (ret >= 0) {
        povdata->count = length;
        phdldsc->last_err = 0;
        SYS_ASSERT((ULONG)ret == length);
        return 0;
    }
    int e = errno;
    povdata->started = false;
    povdata->active = false;
    if (e == EAGAIN)
        return -1;
    errno = e;
    Comm_report_send_error(0, 0, "Datagram ov start send", &phdldsc->last_err);
    return -1;
}

int Comm_dgram_start_recv(COMM_STATE* pcomm, COMM_HDL hdl, COMM_OVD* povdata, void* bufp, ULONG length) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(hdl != NULL_COMM_HDL);
    COMM_CHECK_OVD(povdata);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL)
        return -1;
    int skt;
    {
        Sys_spin_guard g(&phdldsc->lock);
        if (!phdldsc->in_use)
            return -1;
        skt = phdldsc->skt;
    }
    SYS_ASSERT(bufp != NULL && length > 0);
    povdata->started = true;
    povdata->active = false;
    povdata->peer_len = sizeof(struct sockaddr_in);
    socklen_t plen = sizeof(povdata->peer);
    ssize_t ret = recvfrom(skt, bufp, length, 0, (struct sockaddr*)&povdata->peer, &plen);
    if (ret == 0) {
        phdldsc->last_err = 0;
        return -1;
    }
    if (ret < 0) {
        Comm_report_recv_error(0, 0, "Datagram ov start recv", &phdldsc->last_err);
        return -1;
    }
    povdata->count = (ULONG)ret;
    phdldsc->last_err = 0;
    return 1;
}

int Comm_dgram_await_recv(COMM_STATE* pcomm, COMM_HDL hdl, COMM_OVD* povdata, COMM_HOST_ID* pfrom_addr,
                          ULONG* pfrom_port, ULONG* plen) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(hdl != NULL_COMM_HDL);
    COMM_CHECK_OVD(povdata);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL)
        return -1;
    SYS_ASSERT(!povdata->active);
    if (plen != NULL)
        *plen = povdata->count;
    povdata->count = 0;
    if (pfrom_addr != NULL)
        *pfrom_addr = ntohl(povdata->peer.sin_addr.s_addr);
    if (pfrom_port != NULL)
        *pfrom_port = ntohs(povdata->peer.sin_port);
    phdldsc->last_err = 0;
    povdata->started = false;
    return 1;
}

int Comm_await_io_result(COMM_STATE* pcomm, COMM_HDL hdl, COMM_OVD* povdata, ULONG* pcount, BOOLEAN wait) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(hdl != NULL_COMM_HDL);
    COMM_CHECK_OVD(povdata);
    SYS_ASSERT(povdata->started);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL) {
        povdata->started = false;
        povdata->active = false;
        return -1;
    }
    if (povdata->active) {
        int ret = Event_wait(&povdata->ev, wait ? -1 : 0);
        SYS_ASSERT(ret == 0 || ret == 1);
        if (ret == 0) {
            SYS_ASSERT(!wait);
            return 0;
        }
        povdata->active = false;
    }
    if (pcount != NULL)
        *pcount = povdata->count;
    povdata->count = 0;
    phdldsc->last_err = 0;
    povdata->started = false;
    return 1;
}

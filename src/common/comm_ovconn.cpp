// comm_ovconn: overlapped pieces of connection I/O on non-blocking calls and epoll. A piece of a send or a
// receive is started on a connection with a call that does not block (MSG_DONTWAIT), so the socket stays in
// blocking mode for the plain and timed operations of its other users. What the socket takes or gives at
// once completes the piece within the start (result 1; its byte count is fetched with Comm_await_io_result);
// when it takes or gives nothing the piece stays outstanding (result 0). Outstanding pieces are armed, one
// shot each, in an I/O set (an epoll instance with a wake-up event counter) that one waiter thread owns:
// Comm_await_multiple_ios waits until one of them can move, moves its bytes and reports the piece with its
// byte count. TLS connections have no overlapped pieces.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/comm_int.h"
#include "common/sys_util_process.h"

#define COMM_CHECK_OVD(p) SYS_ASSERT((p) != NULL && (p)->code == COMM_OVD_CODE)
#define COMM_CHECK_IOSET(p) SYS_ASSERT((p) != NULL && (p)->code == COMM_IOSET_CODE)

namespace {

// The socket of a plain connection in use; INVALID_SOCKET for a TLS connection (traced with the operation's
// text) or a handle not in use.
int plain_socket(COMM_STATE* pcomm, COMM_HDL hdl, const char* tls_text, COMM_HDLDSC** pphdldsc) {
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL)
        return INVALID_SOCKET;
    bool tls;
    int skt;
    {
        Sys_spin_guard g(&phdldsc->lock);
        if (!phdldsc->in_use || phdldsc->closing)
            return INVALID_SOCKET;
        tls = phdldsc->uses_ssl;
        skt = phdldsc->skt;
    }
    if (tls) {
        COMM_TRACE("%s", tls_text);
        return INVALID_SOCKET;
    }
    *pphdldsc = phdldsc;
    return skt;
}

// One non-blocking call for a piece: bytes moved (0 for a receive at the peer's end), or -1 with errno.
ssize_t move_piece(int skt, bool send_dir, void* bufp, ULONG length) {
    for (;;) {
        ssize_t n = send_dir ? send(skt, bufp, length, MSG_DONTWAIT | MSG_NOSIGNAL)
                             : recv(skt, bufp, length, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

bool would_block(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}

int start_piece(COMM_STATE* pcomm, COMM_HDL hdl, COMM_OVD* povd, void* bufp, ULONG length, bool send_dir) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(hdl != NULL_COMM_HDL);
    COMM_CHECK_OVD(povd);
    SYS_ASSERT(!povd->started && !povd->active && bufp != NULL && length != 0);
    if (length > COMM_MAX_STREAM_XFRLEN)
        length = COMM_MAX_STREAM_XFRLEN;
    COMM_HDLDSC* phdldsc = NULL;
    int skt = plain_socket(pcomm, hdl,
                           send_dir ? "Async conn send attempted on a TLS connection - not supported.\n"
                                    : "Async conn read attempted on a TLS connection - not supported.\n",
                           &phdldsc);
    if (skt == INVALID_SOCKET)
        return -1;
    // A receive takes what the connection read ahead before it asks the socket.
    ssize_t n = send_dir ? 0 : (ssize_t)Comm_ra_take(phdldsc, bufp, length);
    if (n == 0)
        n = move_piece(skt, send_dir, bufp, length);
    if (n >= 0 && (n > 0 || !send_dir)) {
        povd->count = (ULONG)n;
        povd->started = true;
        povd->active = false;
        phdldsc->last_err = 0;
        return 1;
    }
    if (n < 0 && !would_block(errno)) {
        if (send_dir)
            Comm_report_send_error(0, 0, "Connection ov start send", &phdldsc->last_err);
        else
            Comm_report_recv_error(0, 0, "Connection ov start recv", &phdldsc->last_err);
        return -1;
    }
    // Nothing moved: the piece waits for the socket.
    povd->conn_hdl = hdl;
    povd->conn_skt = skt;
    povd->conn_buf = bufp;
    povd->conn_len = length;
    povd->conn_send = send_dir;
    povd->count = 0;
    povd->started = true;
    povd->active = true;
    return 0;
}

} // namespace

void Comm_conn_ovdata_init(COMM_STATE* pcomm, COMM_OVD* povdata, uintptr_t user) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(povdata != NULL);
    povdata->count = 0;
    povdata->started = false;
    povdata->active = false;
    povdata->peer_len = sizeof(struct sockaddr_in);
    povdata->user = user;
    povdata->skt = INVALID_SOCKET;
    povdata->conn_hdl = NULL_COMM_HDL;
    povdata->conn_skt = INVALID_SOCKET;
    povdata->code = COMM_OVD_CODE;
}

int Comm_conn_start_send(COMM_STATE* pcomm, COMM_HDL hdl, COMM_OVD* povdata, const void* bufp, ULONG length) {
    return start_piece(pcomm, hdl, povdata, const_cast<void*>(bufp), length, true);
}

int Comm_conn_start_recv(COMM_STATE* pcomm, COMM_HDL hdl, COMM_OVD* povdata, void* bufp, ULONG length) {
    return start_piece(pcomm, hdl, povdata, bufp, length, false);
}

// ---------------------------------------------------------------------------------------------------------
// I/O sets
// ---------------------------------------------------------------------------------------------------------

int Comm_ioset_init(COMM_STATE* pcomm, COMM_IOSET* pset) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(pset != NULL);
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) {
        COMM_TRACE("Tr [com-ios 0] %d\n", errno);
        return -1;
    }
    int wfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wfd < 0) {
        COMM_TRACE("Tr [com-ios 1] %d\n", errno);
        close(epfd);
        return -1;
    }
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.ptr = NULL; // the wake-up counter
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, wfd, &ev) != 0) {
        COMM_TRACE("Tr [com-ios 2] %d\n", errno);
        close(wfd);
        close(epfd);
        return -1;
    }
    pset->epfd = epfd;
    pset->wakefd = wfd;
    pset->code = COMM_IOSET_CODE;
    return 1;
}

int Comm_ioset_add(COMM_IOSET* pset, COMM_OVD* povd) {
    COMM_CHECK_IOSET(pset);
    COMM_CHECK_OVD(povd);
    SYS_ASSERT(povd->started && povd->active && povd->conn_skt != INVALID_SOCKET);
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = (povd->conn_send ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
    ev.data.ptr = povd;
    // A socket stays registered (disarmed) after its last piece; a closed one has left the set by itself.
    if (epoll_ctl(pset->epfd, EPOLL_CTL_MOD, povd->conn_skt, &ev) == 0)
        return 1;
    if (errno == ENOENT && epoll_ctl(pset->epfd, EPOLL_CTL_ADD, povd->conn_skt, &ev) == 0)
        return 1;
    COMM_TRACE("Tr [com-ios 3] %d\n", errno);
    return -1;
}

void Comm_ioset_remove(COMM_IOSET* pset, COMM_OVD* povd) {
    COMM_CHECK_IOSET(pset);
    COMM_CHECK_OVD(povd);
    if (povd->conn_skt != INVALID_SOCKET)
        epoll_ctl(pset->epfd, EPOLL_CTL_DEL, povd->conn_skt, NULL);
    povd->started = false;
    povd->active = false;
    povd->count = 0;
}

void Comm_ioset_wake(COMM_IOSET* pset) {
    COMM_CHECK_IOSET(pset);
    uint64_t one = 1;
    ssize_t n = write(pset->wakefd, &one, sizeof one);
    (void)n; // a counter that is already set wakes the waiter as well
}

namespace {

// The piece of povd can move: moves what the socket takes or gives. 1 moved (count in *pcount), 0 nothing
// (armed again), -1 failed.
int complete_piece(COMM_STATE* pcomm, COMM_IOSET* pset, COMM_OVD* povd, ULONG* pcount) {
    // The connection must still be the one the piece was started on.
    COMM_HDLDSC* phdldsc = NULL;
    int skt = plain_socket(pcomm, povd->conn_hdl, "", &phdldsc);
    if (skt == INVALID_SOCKET || skt != povd->conn_skt)
        return -1;
    ssize_t n = move_piece(skt, povd->conn_send, povd->conn_buf, povd->conn_len);
    if (n > 0) {
        *pcount = (ULONG)n;
        phdldsc->last_err = 0;
        return 1;
    }
    if (n == 0)
        return povd->conn_send ? 0 : -1; // a receive at the peer's end of the stream
    if (would_block(errno))
        return Comm_ioset_add(pset, povd) == 1 ? 0 : -1;
    if (povd->conn_send)
        Comm_report_send_error(0, 0, "Connection ov send", &phdldsc->last_err);
    else
        Comm_report_recv_error(0, 0, "Connection ov recv", &phdldsc->last_err);
    return -1;
}

} // namespace

int Comm_await_multiple_ios(COMM_STATE* pcomm, COMM_IOSET* pset, ULONG n, COMM_OVD** povds, ULONG* pindex,
                            ULONG* pcount, ULONG wait_ms) {
    COMM_CHECK_STATE(pcomm);
    COMM_CHECK_IOSET(pset);
    SYS_ASSERT(pindex != NULL && pcount != NULL);
    *pindex = n;
    *pcount = 0;
    for (;;) {
        struct epoll_event ev;
        int r = epoll_wait(pset->epfd, &ev, 1, wait_ms == 0xFFFFFFFFu ? -1 : (int)wait_ms);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            COMM_TRACE("Epoll wait returns unexpected fatal error (%d).\n", errno);
            Sys_log_abort(__FILE__, __LINE__, COMM_FATAL_NET_ERROR);
        }
        if (r == 0)
            return 0;
        if (ev.data.ptr == NULL) {
            uint64_t v;
            ssize_t got = read(pset->wakefd, &v, sizeof v);
            (void)got;
            return 0;
        }
        COMM_OVD* povd = (COMM_OVD*)ev.data.ptr;
        COMM_CHECK_OVD(povd);
        ULONG i = 0;
        while (i < n && povds[i] != povd)
            ++i;
        if (i == n || !povd->active)
            continue; // a piece no longer waited for
        ULONG count = 0;
        int rc = complete_piece(pcomm, pset, povd, &count);
        if (rc == 0)
            continue;
        povd->started = false;
        povd->active = false;
        povd->count = 0;
        *pindex = i;
        *pcount = count;
        return rc;
    }
}

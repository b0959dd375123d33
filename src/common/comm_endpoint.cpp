// comm_endpoint: IPv4 endpoints and connections of a communication state. Host ids and the local interface
// list; TCP listeners and connection sockets, UDP and multicast endpoints; connect (optionally with a TLS
// hand-shake as client) and accept (optionally as TLS server); reads, writes, flushes and closes, plain or
// TLS; single datagrams; and the classification of operating-system errors into expected, tolerated and
// fatal ones. Descriptor fields are copied under the descriptor's lock and no lock is held across a socket
// or TLS call. A TLS object is freed by the last of its holders (the connection and every operation in
// flight), which also gives the descriptor back.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/comm_int.h"

#include "common/sys_util_process.h"
#include "common/sys_util_startup.h"
#include <sys/resource.h>

volatile LONG comm_nsend_block = 0;
volatile ULONG comm_send_dgram_last_err = 0;

// Once-only traces of multicast endpoint failures, cleared by every successful creation.
static bool comm_mce_bad_addr_traced = false;
static bool comm_mce_if_traced = false;
static bool comm_mce_join_traced = false;

#define COMM_LISTEN_BACKLOG 4096
#define COMM_IFLIST_INIT_RECS 254
#define COMM_IFLIST_MAX_DOUBLINGS 5
#define COMM_LOCAL_IF_MAX 254
#define COMM_FLUSH_CHUNK 4096

// Scratch area for flushed bytes: nobody reads what lands here.
static char comm_flush_scratch[COMM_FLUSH_CHUNK];

static struct sockaddr_in comm_sockaddr(COMM_HOST_ID addr, ULONG port) {
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(addr);
    return sa;
}

static int comm_setopt_int(int skt, int level, int opt, int value) {
    return setsockopt(skt, level, opt, &value, sizeof(value));
}

// Closes a socket that never left this file and gives its descriptor back.
static void comm_abandon(COMM_STATE* pcomm, COMM_HDLDSC* phdldsc, int skt) {
    if (skt != INVALID_SOCKET)
        close(skt);
    {
        Sys_spin_guard g(&phdldsc->lock);
        phdldsc->skt = INVALID_SOCKET;
    }
    Comm_hdldsc_free(pcomm, phdldsc);
}

// Copies what an operation needs under the descriptor's lock. With take_ssl_hold a TLS connection gains
// one holder (refused when the handle is closing and refuse_closing_ssl is set). Returns false when the
// descriptor is not in use (or the TLS hold was refused).
// The connection's fields a view carries (the descriptor's lock held).
static void comm_copy_view(const COMM_HDLDSC* phdldsc, Comm_conn_view* pv) {
    pv->skt = phdldsc->skt;
    pv->ssl = phdldsc->ssl;
    pv->uses_ssl = phdldsc->uses_ssl;
    pv->peer_addr = phdldsc->peer_addr;
    pv->peer_port = phdldsc->peer_port;
    pv->conn_serial = phdldsc->conn_serial;
}

static bool comm_take_view(COMM_HDLDSC* phdldsc, Comm_conn_view* pv, bool take_ssl_hold,
                           bool refuse_closing_ssl) {
    Sys_spin_guard g(&phdldsc->lock);
    if (!phdldsc->in_use)
        return false;
    comm_copy_view(phdldsc, pv);
    pv->ra_on = false;
    if (pv->uses_ssl && take_ssl_hold) {
        if (refuse_closing_ssl && phdldsc->closing)
            return false;
        phdldsc->ssl_refcount++;
    }
    return true;
}

static void comm_drop_view(COMM_STATE* pcomm, COMM_HDLDSC* phdldsc, const Comm_conn_view& v) {
    if (v.uses_ssl)
        Comm_ssl_decref(pcomm, phdldsc, v.ssl);
}

// The view of a plain or TLS read (a TLS connection gains a holder and refuses a closing handle). A plain
// connection first serves what was read ahead on it, at most len bytes into buf (*ptaken; 0 for TLS).
static bool comm_take_read_view(COMM_HDLDSC* phdldsc, Comm_conn_view* pv, void* buf, ULONG len,
                                ULONG* ptaken) {
    *ptaken = 0;
    Sys_spin_guard g(&phdldsc->lock);
    if (!phdldsc->in_use)
        return false;
    comm_copy_view(phdldsc, pv);
    pv->ra_on = phdldsc->ra_on && phdldsc->ra_buf != NULL && !phdldsc->uses_ssl;
    if (pv->uses_ssl) {
        if (phdldsc->closing)
            return false;
        phdldsc->ssl_refcount++;
        return true;
    }
    if (len > 0)
        *ptaken = Comm_ra_take_locked(phdldsc, buf, len);
    return true;
}

// Keeps the n bytes a receive brought beyond what its read asked for, for the connection's next read; they
// are dropped when the connection has been closed (and perhaps given to another) meanwhile.
static void comm_ra_keep(COMM_HDLDSC* phdldsc, const Comm_conn_view& v, const char* src, ULONG n) {
    SYS_ASSERT(n <= COMM_READ_AHEAD_LEN);
    Sys_spin_guard g(&phdldsc->lock);
    if (!phdldsc->in_use || phdldsc->closing || phdldsc->conn_serial != v.conn_serial ||
        phdldsc->ra_buf == NULL)
        return;
    // Only a read that found nothing read ahead receives: the buffer is empty here.
    SYS_ASSERT(phdldsc->ra_pos == phdldsc->ra_len);
    memcpy(phdldsc->ra_buf, src, n);
    phdldsc->ra_pos = 0;
    phdldsc->ra_len = n;
}

ULONG Comm_ra_take(COMM_HDLDSC* phdldsc, void* buf, ULONG len) {
    Sys_spin_guard g(&phdldsc->lock);
    if (!phdldsc->in_use || phdldsc->uses_ssl)
        return 0;
    return Comm_ra_take_locked(phdldsc, buf, len);
}

// ---- Host ids and interfaces ----------------------------------------------------------------------------

int Comm_compare_host_ids(const void* phost_id_1, const void* phost_id_2) {
    SYS_ASSERT(phost_id_1 != NULL && phost_id_2 != NULL);
    COMM_HOST_ID a = *(const COMM_HOST_ID*)phost_id_1;
    COMM_HOST_ID b = *(const COMM_HOST_ID*)phost_id_2;
    return (a < b) ? -1 : (a > b) ? 1 : 0;
}

int Comm_get_local_if_list(COMM_STATE* pcomm, COMM_HDL hdl, ULONG net_mask, COMM_HOST_ID* list, ULONG* ptotal,
                           ULONG max) {
    COMM_CHECK_STATE(pcomm);
    if (list == NULL)
        return 0;

    int skt;
    COMM_HDLDSC* ptemp = NULL;
    if (hdl != NULL_COMM_HDL) {
        COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
        if (phdldsc == NULL)
            return -1;
        Sys_spin_guard g(&phdldsc->lock);
        if (!phdldsc->in_use)
            return -1;
        skt = phdldsc->skt;
    } else {
        ptemp = Comm_hdldsc_get(pcomm);
        SYS_ASSERT(ptemp != NULL);
        skt = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (skt < 0) {
            COMM_TRACE("Tr [com-gil 0] %d\n", errno);
            Comm_hdldsc_free(pcomm, ptemp);
            return -1;
        }
        if (Sys_set_flags_on_desc(skt) != 1) {
            COMM_TRACE("Tr [com-gil 1] %d\n", errno);
            comm_abandon(pcomm, ptemp, skt);
            return -1;
        }
        Sys_spin_guard g(&ptemp->lock);
        ptemp->skt = skt;
    }

    size_t nrecs = COMM_IFLIST_INIT_RECS;
    struct ifconf ifc;
    memset(&ifc, 0, sizeof(ifc));
    char* buf = (char*)malloc(nrecs * sizeof(struct ifreq));
    int result = -1;
    for (int doublings = 0; buf != NULL; doublings++) {
        ifc.ifc_len = (int)(nrecs * sizeof(struct ifreq));
        ifc.ifc_buf = buf;
        if (ioctl(skt, SIOCGIFCONF, &ifc) < 0) {
            COMM_TRACE("Tr [com-gil 3] %d\n", errno);
            break;
        }
        if ((size_t)ifc.ifc_len < nrecs * sizeof(struct ifreq) || doublings == COMM_IFLIST_MAX_DOUBLINGS) {
            result = 0;
            break;
        }
        nrecs *= 2;
        char* nbuf = (char*)realloc(buf, nrecs * sizeof(struct ifreq));
        if (nbuf == NULL) {
            COMM_TRACE("Tr [com-gil 2]\n");
            break;
        }
        buf = nbuf;
    }
    if (buf == NULL)
        COMM_TRACE("Tr [com-gil 2]\n");

    ULONG kept = 0;
    if (result == 0) {
        ULONG nrec = (ULONG)(ifc.ifc_len / sizeof(struct ifreq));
        ULONG limit = (max < nrec) ? max : nrec;
        ULONG total = 0;
        struct ifreq* recs = (struct ifreq*)buf;
        for (ULONG i = 0; i < nrec; i++) {
            if (recs[i].ifr_addr.sa_family != AF_INET)
                continue;
            COMM_HOST_ID a = ntohl(((struct sockaddr_in*)&recs[i].ifr_addr)->sin_addr.s_addr);
            if (a == 0x7F000001u || (a & 0xFFFF0000u) == 0xA9FE0000u)
                continue;
            total++;
            if (kept >= limit)
                continue;
            bool dup = false;
            for (ULONG k = 0; k < kept && !dup; k++)
                dup = ((list[k] & net_mask) == (a & net_mask));
            if (!dup)
                list[kept++] = a;
        }
        qsort(list, kept, sizeof(COMM_HOST_ID), Comm_compare_host_ids);
        if (ptotal != NULL)
            *ptotal = total;
        result = (int)kept;
    }
    free(buf);
    if (ptemp != NULL)
        comm_abandon(pcomm, ptemp, skt);
    return result;
}

int Comm_get_host_id(COMM_STATE* pcomm, COMM_HOST_ID host_subnet, ULONG net_mask, COMM_HOST_ID* phost_id) {
    SYS_ASSERT(host_subnet != 0 && net_mask != 0 && phost_id != NULL);
    COMM_HOST_ID list[COMM_LOCAL_IF_MAX];
    ULONG total = 0;
    *phost_id = COMM_NULL_HOST_ID;
    int n = Comm_get_local_if_list(pcomm, NULL_COMM_HDL, net_mask, list, &total, COMM_LOCAL_IF_MAX);
    if (n < 0)
        return 0; // no usable address is known when the list cannot be read
    for (int i = 0; i < n; i++) {
        if ((list[i] & net_mask) == (host_subnet & net_mask)) {
            *phost_id = list[i];
            break;
        }
    }
    return (int)total;
}

COMM_HOST_ID Comm_get_first_host_id(COMM_STATE* pcomm) {
    COMM_HOST_ID list[COMM_LOCAL_IF_MAX];
    ULONG total = 0;
    int n = Comm_get_local_if_list(pcomm, NULL_COMM_HDL, 0xFFFFFFFFu, list, &total, COMM_LOCAL_IF_MAX);
    return (n > 0) ? list[0] : COMM_NULL_HOST_ID;
}

// ---- Endpoints ------------------------------------------------------------------------------------------

int Comm_set_blocking_mode(COMM_STATE* pcomm, COMM_HDL hdl, BOOLEAN nonblocking) {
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
    int flags = fcntl(skt, F_GETFL, 0);
    if (flags < 0) {
        COMM_TRACE("Tr [com-sbm 0] %d\n", errno);
        return -1;
    }
    flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(skt, F_SETFL, flags) < 0) {
        COMM_TRACE("Tr [com-sbm 1] %d\n", errno);
        return -1;
    }
    return 1;
}

COMM_HDL Comm_create_endpoint(COMM_STATE* pcomm, BOOLEAN is_conn, BOOLEAN nonblocking, ULONG port,
                              BOOLEAN use_tcp_keepalive) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(is_conn || !use_tcp_keepalive);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_get(pcomm);
    SYS_ASSERT(phdldsc != NULL);
    COMM_HDL hdl = phdldsc->comm_hdl;

    // Marked close-on-exec at once as well (below only confirms it): another thread may spawn a program
    // between the two calls.
    int skt = socket(AF_INET, (is_conn ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (skt < 0) {
        COMM_TRACE("Tr [com-ce 0] %d %d\n", skt, errno);
        comm_abandon(pcomm, phdldsc, INVALID_SOCKET);
        return NULL_COMM_HDL;
    }
    {
        Sys_spin_guard g(&phdldsc->lock);
        phdldsc->skt = skt;
    }
    if (Sys_set_flags_on_desc(skt) != 1) {
        COMM_TRACE("Tr [com-ce 1] %d %d\n", -1, errno);
        comm_abandon(pcomm, phdldsc, skt);
        return NULL_COMM_HDL;
    }

    if (!is_conn && port == 0) {
        if (nonblocking && Comm_set_blocking_mode(pcomm, hdl, TRUE) != 1) {
            comm_abandon(pcomm, phdldsc, skt);
            return NULL_COMM_HDL;
        }
        return hdl;
    }

    if (comm_setopt_int(skt, SOL_SOCKET, SO_REUSEADDR, 1) != 0)
        COMM_TRACE("Tr [com-ce 2] %d\n", errno);
    struct sockaddr_in sa = comm_sockaddr(INADDR_ANY, port);
    int ret = bind(skt, (struct sockaddr*)&sa, sizeof(sa));
    if (ret != 0) {
        COMM_TRACE("Tr [com-ce 3] %d %d\n", ret, errno);
        comm_abandon(pcomm, phdldsc, skt);
        return NULL_COMM_HDL;
    }
    if (is_conn) {
        if (comm_setopt_int(skt, IPPROTO_TCP, TCP_NODELAY, 1) != 0)
            COMM_TRACE("Tr [com-ce 4] %d\n", errno);
        if (use_tcp_keepalive && comm_setopt_int(skt, SOL_SOCKET, SO_KEEPALIVE, 1) != 0)
            COMM_TRACE("Tr [com-ce 5] %d\n", errno);
        if (port != 0) {
            ret = listen(skt, COMM_LISTEN_BACKLOG);
            if (ret != 0) {
                COMM_TRACE("Tr [com-ce 6] %d %d\n", ret, errno);
                comm_abandon(pcomm, phdldsc, skt);
                return NULL_COMM_HDL;
            }
            Sys_spin_guard g(&phdldsc->lock);
            phdldsc->peer_port = port;
        }
    }
    return hdl;
}

COMM_HDL Comm_create_mcast_endpoint(COMM_STATE* pcomm, COMM_HOST_ID host_ip, COMM_HOST_ID mcast_id,
                                    ULONG port) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(mcast_id != 0);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_get(pcomm);
    SYS_ASSERT(phdldsc != NULL);

    ULONG first_octet = mcast_id >> 24;
    if (first_octet < 224 || first_octet > 239) {
        if (!comm_mce_bad_addr_traced) {
            comm_mce_bad_addr_traced = true;
            COMM_TRACE("Tr [com-mce 0] bad multicast address (%s)\n", Comm_ipstr_buf(mcast_id).c_str());
        }
        Comm_hdldsc_free(pcomm, phdldsc);
        return NULL_COMM_HDL;
    }

    int skt = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (skt < 0) {
        COMM_TRACE("Tr [com-mce 1] %d\n", errno);
        Comm_hdldsc_free(pcomm, phdldsc);
        return NULL_COMM_HDL;
    }
    {
        Sys_spin_guard g(&phdldsc->lock);
        phdldsc->skt = skt;
    }
    if (Sys_set_flags_on_desc(skt) != 1)
        COMM_TRACE("Tr [com-mce 2] %d\n", errno);
    if (comm_setopt_int(skt, SOL_SOCKET, SO_REUSEADDR, 1) != 0) {
        COMM_TRACE("Tr [com-mce 3] %d\n", errno);
        comm_abandon(pcomm, phdldsc, skt);
        return NULL_COMM_HDL;
    }
    if (port != 0) {
        struct sockaddr_in sa = comm_sockaddr(INADDR_ANY, port);
        if (bind(skt, (struct sockaddr*)&sa, sizeof(sa)) != 0) {
            COMM_TRACE("Tr [com-mce 4] %d\n", errno);
            comm_abandon(pcomm, phdldsc, skt);
            return NULL_COMM_HDL;
        }
    }

    struct ip_mreq mreq;
    memset(&mreq, 0, sizeof(mreq));
    mreq.imr_multiaddr.s_addr = htonl(mcast_id);
    mreq.imr_interface.s_addr = htonl(host_ip != 0 ? host_ip : INADDR_ANY);
    if (host_ip != 0) {
        COMM_VTRACE("Selecting host interface %s\n", Comm_ipstr_buf(host_ip).c_str());
        struct in_addr ifaddr;
        ifaddr.s_addr = htonl(host_ip);
        if (setsockopt(skt, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof(ifaddr)) != 0) {
            if (!comm_mce_if_traced) {
                comm_mce_if_traced = true;
                COMM_TRACE("can't select host interface for multicast (%s, %d)\n",
                           Comm_ipstr_buf(host_ip).c_str(), errno);
            }
            comm_abandon(pcomm, phdldsc, skt);
            return NULL_COMM_HDL;
        }
    }
    COMM_VTRACE("Joining group %s\n", Comm_ipstr_buf(mcast_id).c_str());
    if (setsockopt(skt, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0) {
        if (!comm_mce_join_traced) {
            comm_mce_join_traced = true;
            COMM_TRACE("can't add multicast address (%s, %d)\n", Comm_ipstr_buf(mcast_id).c_str(), errno);
        }
        comm_abandon(pcomm, phdldsc, skt);
        return NULL_COMM_HDL;
    }
    comm_mce_bad_addr_traced = false;
    comm_mce_if_traced = false;
    comm_mce_join_traced = false;
    return phdldsc->comm_hdl;
}

// ---- Connect and accept ---------------------------------------------------------------------------------

int Comm_connect(COMM_STATE* pcomm, COMM_HDL client_hdl, COMM_HOST_ID svr_addr, ULONG svr_port,
                 BOOLEAN use_ssl) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(client_hdl != NULL_COMM_HDL);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, client_hdl);
    SYS_ASSERT(phdldsc != NULL);
    int skt;
    {
        Sys_spin_guard g(&phdldsc->lock);
        if (!phdldsc->in_use || (use_ssl && !Comm_ssl_ready(pcomm))) {
            COMM_TRACE("Tr [com-con 0] %d %d %d\n", (int)client_hdl, (int)phdldsc->in_use, (int)use_ssl);
            return -1;
        }
        skt = phdldsc->skt;
    }

    struct sockaddr_in sa = comm_sockaddr(svr_addr, svr_port);
    if (connect(skt, (struct sockaddr*)&sa, sizeof(sa)) != 0) {
        int e = errno;
        if (e == phdldsc->last_err) {
            phdldsc->nle++;
            return -1;
        }
        Comm_ipstr_buf ip(svr_addr);
        int s = (int)client_hdl;
        switch (e) {
        case EADDRINUSE:
            COMM_TRACE(
                "Socket connect to an address that was in use; check parameters (%d for %s:%u s %d ssl %d "
                "nle %u)\n",
                e, ip.c_str(), svr_port, s, (int)use_ssl, phdldsc->nle);
            break;
        case EADDRNOTAVAIL:
            COMM_TRACE(
                "Socket connect to an invalid address; check parameters (%d for %s:%u s %d ssl %d nle %u)\n",
                e, ip.c_str(), svr_port, s, (int)use_ssl, phdldsc->nle);
            break;
        case ETIMEDOUT:
            COMM_TRACE("Socket connect timed out (%d for %s:%u s %d ssl %d nle %u)\n", e, ip.c_str(),
                       svr_port, s, (int)use_ssl, phdldsc->nle);
            break;
        case ECONNREFUSED:
            COMM_VTRACE(
                "Socket connect refused; VESK service may be inactive (%d for %s:%u s %d ssl %d nle %u)\n", e,
                ip.c_str(), svr_port, s, (int)use_ssl, phdldsc->nle);
            break;
        default:
            COMM_TRACE("Socket connect failed (%d for %s:%u s %d ssl %d nle %u)\n", e, ip.c_str(), svr_port,
                       s, (int)use_ssl, phdldsc->nle);
            break;
        }
        phdldsc->last_err = e;
        phdldsc->nle = 0;
        return -1;
    }

    if (!use_ssl) {
        phdldsc->last_err = 0;
        phdldsc->nle = 0;
        Sys_spin_guard g(&phdldsc->lock);
        phdldsc->peer_addr = svr_addr;
        phdldsc->peer_port = svr_port;
        return 1;
    }

    SSL* ssl = Comm_ssl_new(pcomm);
    SYS_ASSERT(ssl != NULL);
    {
        Sys_spin_guard g(&phdldsc->lock);
        SYS_ASSERT(phdldsc->ssl == NULL && phdldsc->ssl_refcount == 0);
        phdldsc->ssl = ssl;
        phdldsc->uses_ssl = true;
        phdldsc->ssl_refcount = 2; // the connection's own hold and the hand-shake's
    }
    if (SSL_set_fd(ssl, skt) != 1) {
        COMM_TRACE("Secure socket connection could not be established: %d for h %d\n", 0, (int)client_hdl);
        Comm_ssl_decref(pcomm, phdldsc, ssl);
        return -1;
    }
    int ret = SSL_connect(ssl);
    Comm_ipstr_buf ip(svr_addr);
    int result;
    if (ret == 1) {
        phdldsc->last_err = 0;
        phdldsc->nle = 0;
        Sys_spin_guard g(&phdldsc->lock);
        phdldsc->peer_addr = svr_addr;
        phdldsc->peer_port = svr_port;
        result = 1;
    } else if (ret == 0) {
        phdldsc->last_err = 0;
        COMM_TRACE("Secure connection could not be established (SHUTDOWN %d): %d for %s:%u s %d nle %u\n",
                   SSL_get_shutdown(ssl), SSL_get_error(ssl, ret), ip.c_str(), svr_port, (int)client_hdl,
                   phdldsc->nle);
        result = -1;
    } else {
        phdldsc->last_err = ret;
        COMM_TRACE("Secure connection could not be established (FATAL): %d for %s:%u s %d nle %u\n",
                   SSL_get_error(ssl, ret), ip.c_str(), svr_port, (int)client_hdl, phdldsc->nle);
        result = -1;
    }
    ERR_clear_error();
    Comm_ssl_decref(pcomm, phdldsc, ssl);
    return result;
}

COMM_HDL Comm_accept_ext(COMM_STATE* pcomm, COMM_HDL svr_hdl, BOOLEAN use_ssl, COMM_HOST_ID* ppeer_addr) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(svr_hdl != NULL_COMM_HDL);
    COMM_HDLDSC* pnew = Comm_hdldsc_get(pcomm);
    SYS_ASSERT(pnew != NULL);
    COMM_HDLDSC* plis = Comm_hdldsc_lookup(pcomm, svr_hdl);
    SYS_ASSERT(plis != NULL);
    int lskt = plis->skt;
    {
        Spinlock_enter(&pnew->lock);
        if ((use_ssl && !Comm_ssl_ready(pcomm)) || lskt == INVALID_SOCKET) {
            Spinlock_exit(&pnew->lock);
            Comm_hdldsc_free(pcomm, pnew);
            return NULL_COMM_HDL;
        }
        pnew->peer_port = plis->peer_port;
        Spinlock_exit(&pnew->lock);
    }

    struct sockaddr_in peer;
    socklen_t plen = sizeof(peer);
    // Close-on-exec from the start, like every socket of ours: a restarting daemon spawns its successor while
    // other threads still accept, and an inherited connection would stay open in the new process.
    int skt = accept4(lskt, (struct sockaddr*)&peer, &plen, SOCK_CLOEXEC);
    if (skt < 0) {
        COMM_TRACE("Tr [com-ae 0] %d\n", errno);
        Comm_hdldsc_free(pcomm, pnew);
        return NULL_COMM_HDL;
    }
    {
        Sys_spin_guard g(&pnew->lock);
        pnew->skt = skt;
    }

    SSL* ssl = NULL;
    if (use_ssl) {
        ssl = Comm_ssl_new(pcomm);
        if (ssl == NULL) {
            comm_abandon(pcomm, pnew, skt);
            return NULL_COMM_HDL;
        }
        {
            Sys_spin_guard g(&pnew->lock);
            SYS_ASSERT(pnew->ssl == NULL && pnew->ssl_refcount == 0);
            pnew->ssl = ssl;
            pnew->uses_ssl = true;
            pnew->ssl_refcount = 1;
        }
        int ret = SSL_set_fd(ssl, skt);
        if (ret == 1)
            ret = SSL_accept(ssl);
        if (ret <= 0) {
            int err = SSL_get_error(ssl, ret);
            COMM_TRACE("Tr [com-ae 6] %d %d\n", err == SSL_ERROR_SYSCALL ? (int)ERR_peek_error() : ret, err);
            ERR_clear_error();
            goto fail_ssl;
        }
    }
    if (Sys_set_flags_on_desc(skt) != 1) {
        COMM_TRACE("Tr [com-ae 7]\n");
        goto fail_ssl;
    }
    (void)comm_setopt_int(skt, IPPROTO_TCP, TCP_NODELAY, 1);
    {
        Sys_spin_guard g(&pnew->lock);
        pnew->peer_addr = ntohl(peer.sin_addr.s_addr);
    }
    if (ppeer_addr != NULL)
        *ppeer_addr = ntohl(peer.sin_addr.s_addr);
    return pnew->comm_hdl;

fail_ssl:
    if (ssl != NULL) {
        Sys_spin_guard g(&pnew->lock);
        pnew->ssl = NULL;
        pnew->uses_ssl = false;
        pnew->ssl_refcount = 0;
    }
    Comm_ssl_free(ssl);
    comm_abandon(pcomm, pnew, skt);
    return NULL_COMM_HDL;
}

COMM_HDL Comm_accept(COMM_STATE* pcomm, COMM_HDL svr_hdl, BOOLEAN use_ssl) {
    return Comm_accept_ext(pcomm, svr_hdl, use_ssl, NULL);
}

int Comm_set_keepalive(COMM_STATE* pcomm, COMM_HDL hdl, int idle_s, int intvl_s, int count) {
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL)
        return -1;
    Sys_spin_guard g(&phdldsc->lock);
    const int skt = phdldsc->skt;
    if (skt < 0 || comm_setopt_int(skt, SOL_SOCKET, SO_KEEPALIVE, 1) != 0 ||
        comm_setopt_int(skt, IPPROTO_TCP, TCP_KEEPIDLE, idle_s) != 0 ||
        comm_setopt_int(skt, IPPROTO_TCP, TCP_KEEPINTVL, intvl_s) != 0 ||
        comm_setopt_int(skt, IPPROTO_TCP, TCP_KEEPCNT, count) != 0)
        return -1;
    return 1;
}

BOOLEAN Comm_hdl_in_fd_reserve(COMM_STATE* pcomm, COMM_HDL hdl, ULONG reserve) {
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL)
        return FALSE;
    int skt;
    {
        Sys_spin_guard g(&phdldsc->lock);
        skt = phdldsc->skt;
    }
    struct rlimit rl;
    if (skt < 0 || getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return FALSE;
    return static_cast<rlim_t>(skt) + reserve >= rl.rlim_cur ? TRUE : FALSE;
}

// ---- Reads and writes -----------------------------------------------------------------------------------

// Traces a failed TLS call unless the library says the peer simply went away.
static void comm_ssl_trace_failure(const char* fmt, SSL* ssl, int ret, COMM_HDL hdl) {
    int err = SSL_get_error(ssl, ret);
    unsigned long q = ERR_peek_error();
    if (err != SSL_ERROR_SYSCALL && err != SSL_ERROR_ZERO_RETURN)
        COMM_TRACE(fmt, ret, (unsigned long)hdl, err, q, errno);
    ERR_clear_error();
}

// One receive of a plain connection for an exact read that wants `want` more bytes into buf. With
// read-ahead the same call also takes what has arrived beyond them, up to COMM_READ_AHEAD_LEN bytes, and
// keeps it for the connection's next read. The result is recv's, counting only the bytes for buf.
static ssize_t comm_recv_exact(COMM_HDLDSC* phdldsc, const Comm_conn_view& v, char* buf, ULONG want) {
    if (!v.ra_on)
        return recv(v.skt, buf, want, 0);
    char ahead[COMM_READ_AHEAD_LEN];
    struct iovec iov[2] = {{buf, want}, {ahead, sizeof ahead}};
    struct msghdr mh = {};
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    ssize_t ret = recvmsg(v.skt, &mh, 0);
    if (ret > (ssize_t)want) {
        comm_ra_keep(phdldsc, v, ahead, (ULONG)(ret - (ssize_t)want));
        ret = (ssize_t)want;
    }
    return ret;
}

// One TLS receive of at most want bytes: the count (at least 1), or -1 when the connection ended or failed
// (a failure traced).
static int comm_ssl_recv(SSL* ssl, COMM_HDL hdl, char* buf, ULONG want) {
    if (SSL_get_shutdown(ssl) != 0)
        return -1;
    int ret = SSL_read(ssl, buf, (int)want);
    if (ret == 0) {
        if (SSL_get_shutdown(ssl) == SSL_RECEIVED_SHUTDOWN) {
            int sret = SSL_shutdown(ssl);
            if (sret < 0)
                comm_ssl_trace_failure(
                    "SSL connection read shutdown error: %d h %lu err %d err q %lu, sys %d\n", ssl, sret,
                    hdl);
        }
        ERR_clear_error();
        return -1;
    }
    if (ret < 0) {
        comm_ssl_trace_failure("SSL connection read error: %d h %lu err %d err q %lu, sys %d\n", ssl, ret,
                               hdl);
        return -1;
    }
    return ret;
}

int Comm_conn_read(COMM_STATE* pcomm, COMM_HDL hdl, void* bufp, ULONG length, ULONG count, ULONG* plen_read) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(hdl != NULL_COMM_HDL && bufp != NULL && length > 0 && count <= length);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL)
        return -1;
    char* buf = (char*)bufp;
    ULONG target = (count != 0) ? count : length;
    ULONG total = 0;
    Comm_conn_view v;
    if (!comm_take_read_view(phdldsc, &v, buf, target, &total))
        return -1;
    if (count != 0 && total >= count) {
        // Everything asked for had been read ahead: no system call.
        phdldsc->last_err = 0;
        *plen_read = total;
        return 1;
    }

    for (;;) {
        ULONG want = target - total;
        if (want > COMM_MAX_STREAM_XFRLEN)
            want = COMM_MAX_STREAM_XFRLEN;
        if (v.uses_ssl) {
            SYS_ASSERT(Comm_ssl_ready(pcomm));
            int ret = comm_ssl_recv(v.ssl, hdl, buf + total, want);
            if (ret < 0) {
                comm_drop_view(pcomm, phdldsc, v);
                return -1;
            }
            total += (ULONG)ret;
        } else {
            // Read-ahead only behind an exact read, and only when this receive may end it.
            ssize_t ret = (count != 0 && want == target - total)
                              ? comm_recv_exact(phdldsc, v, buf + total, want)
                              : recv(v.skt, buf + total, want, 0);
            if (ret == 0) {
                phdldsc->last_err = 0;
                if (count != 0)
                    return -1;
                *plen_read = total;
                return 1;
            }
            if (ret < 0) {
                Comm_report_recv_error(v.peer_addr, v.peer_port, "Connection read", &phdldsc->last_err);
                return (phdldsc->last_err != 0) ? -1 : 0;
            }
            total += (ULONG)ret;
        }
        if (count != 0 && total >= count) {
            comm_drop_view(pcomm, phdldsc, v);
            phdldsc->last_err = 0;
            *plen_read = total;
            return 1;
        }
    }
}

int Comm_conn_read_buffered(COMM_STATE* pcomm, COMM_HDL hdl, void* bufp, ULONG len) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(hdl != NULL_COMM_HDL && bufp != NULL && len > 0);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL)
        return -1;
    Sys_spin_guard g(&phdldsc->lock);
    if (!phdldsc->in_use)
        return -1;
    if (phdldsc->ra_len - phdldsc->ra_pos < len || phdldsc->uses_ssl)
        return 0;
    if (Comm_ra_take_locked(phdldsc, bufp, len) != len)
        return 0; // closing: nothing is served
    phdldsc->last_err = 0;
    return 1;
}

int Comm_conn_poll_read(COMM_STATE* pcomm, COMM_HDL hdl, int ms) {
    COMM_CHECK_STATE(pcomm);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL)
        return -1;
    {
        Sys_spin_guard g(&phdldsc->lock);
        if (!phdldsc->in_use)
            return -1;
        if (phdldsc->ra_pos != phdldsc->ra_len)
            return 1;
    }
    Comm_conn_view v;
    if (!comm_take_view(phdldsc, &v, true, true))
        return -1;
    // Bytes the TLS layer has decrypted already are not on the socket any more.
    int pending = v.uses_ssl ? SSL_pending(v.ssl) : 0;
    comm_drop_view(pcomm, phdldsc, v);
    if (pending > 0)
        return 1;
    pollfd pf{v.skt, POLLIN, 0};
    int rc;
    while ((rc = poll(&pf, 1, ms)) < 0 && errno == EINTR) {
    }
    return rc > 0 ? 1 : 0;
}

int Comm_conn_peer_closed(COMM_STATE* pcomm, COMM_HDL hdl) {
    COMM_CHECK_STATE(pcomm);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL)
        return -1;
    Comm_conn_view v;
    if (!comm_take_view(phdldsc, &v, true, true))
        return -1;
    pollfd pf{v.skt, POLLRDHUP, 0};
    int rc;
    while ((rc = poll(&pf, 1, 0)) < 0 && errno == EINTR) {
    }
    comm_drop_view(pcomm, phdldsc, v);
    return rc > 0 && (pf.revents & (POLLRDHUP | POLLHUP | POLLERR)) ? 1 : 0;
}

int Comm_conn_read_some(COMM_STATE* pcomm, COMM_HDL hdl, void* bufp, ULONG min, ULONG max, ULONG* plen_read) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(hdl != NULL_COMM_HDL && bufp != NULL && min > 0 && min <= max);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL)
        return -1;
    char* buf = (char*)bufp;
    // What was read ahead comes first; the rest of the call reads up to max itself.
    ULONG total = 0;
    Comm_conn_view v;
    if (!comm_take_read_view(phdldsc, &v, buf, max, &total))
        return -1;
    if (v.uses_ssl) {
        // As on a plain connection, a receive takes what the records at hand hold, up to max.
        SYS_ASSERT(Comm_ssl_ready(pcomm));
        while (total < min) {
            ULONG want = max - total;
            if (want > COMM_MAX_STREAM_XFRLEN)
                want = COMM_MAX_STREAM_XFRLEN;
            int ret = comm_ssl_recv(v.ssl, hdl, buf + total, want);
            if (ret < 0) {
                comm_drop_view(pcomm, phdldsc, v);
                return -1;
            }
            total += (ULONG)ret;
        }
        comm_drop_view(pcomm, phdldsc, v);
        phdldsc->last_err = 0;
        *plen_read = total;
        return 1;
    }
    while (total < min) {
        ULONG want = max - total;
        if (want > COMM_MAX_STREAM_XFRLEN)
            want = COMM_MAX_STREAM_XFRLEN;
        ssize_t ret = recv(v.skt, buf + total, want, 0);
        if (ret == 0) {
            phdldsc->last_err = 0;
            return -1;
        }
        if (ret < 0) {
            Comm_report_recv_error(v.peer_addr, v.peer_port, "Connection read", &phdldsc->last_err);
            return (phdldsc->last_err != 0) ? -1 : 0;
        }
        total += (ULONG)ret;
    }
    phdldsc->last_err = 0;
    *plen_read = total;
    return 1;
}

int Comm_conn_flush(COMM_STATE* pcomm, COMM_HDL hdl, ULONG len) {
    ULONG done = 0;
    while (done < len) {
        ULONG n = len - done;
        if (n > COMM_FLUSH_CHUNK)
            n = COMM_FLUSH_CHUNK;
        ULONG got = 0;
        int ret = Comm_conn_read(pcomm, hdl, comm_flush_scratch, n, n, &got);
        if (ret != 1)
            return ret;
        done += n;
    }
    return 1;
}

// A stream send that failed: reported, and true when it is worth sending again (the system was out of
// buffers for a moment; the thread yields first).
static bool comm_send_retry(const Comm_conn_view& v, COMM_HDLDSC* phdldsc, const char* what) {
    Comm_report_send_error(v.peer_addr, v.peer_port, what, &phdldsc->last_err);
    if (phdldsc->last_err != ENOBUFS)
        return false;
    Thread_sleep(0);
    return true;
}

int Comm_conn_write(COMM_STATE* pcomm, COMM_HDL hdl, const void* bufp, ULONG length) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(hdl != NULL_COMM_HDL && bufp != NULL && length > 0);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL)
        return -1;
    Comm_conn_view v;
    if (!comm_take_view(phdldsc, &v, true, false))
        return -1;

    const char* p = (const char*)bufp;
    ULONG remaining = length;
    while (remaining > 0) {
        ULONG piece = (remaining > COMM_MAX_STREAM_XFRLEN) ? COMM_MAX_STREAM_XFRLEN : remaining;
        if (v.uses_ssl) {
            SYS_ASSERT(Comm_ssl_ready(pcomm));
            if (SSL_get_shutdown(v.ssl) != 0) {
                comm_drop_view(pcomm, phdldsc, v);
                return -1;
            }
            int ret = SSL_write(v.ssl, p, (int)piece);
            if (ret <= 0) {
                comm_ssl_trace_failure("SSL connection write error: %d h %lu err %d err q %lu, sys %d\n",
                                       v.ssl, ret, hdl);
                comm_drop_view(pcomm, phdldsc, v);
                return -1;
            }
            p += ret;
            remaining -= (ULONG)ret;
        } else {
            ssize_t ret = send(v.skt, p, piece, MSG_NOSIGNAL);
            if (ret < 0) {
                if (comm_send_retry(v, phdldsc, "Connection write"))
                    continue;
                return -1;
            }
            p += ret;
            remaining -= (ULONG)ret;
        }
    }
    comm_drop_view(pcomm, phdldsc, v);
    phdldsc->last_err = 0;
    return 1;
}

int Comm_conn_try_write(COMM_STATE* pcomm, COMM_HDL hdl, const void* bufp, ULONG length, ULONG* pwritten) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(hdl != NULL_COMM_HDL && bufp != NULL && length > 0 && pwritten != NULL);
    *pwritten = 0;
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL)
        return -1;
    Comm_conn_view v;
    if (!comm_take_view(phdldsc, &v, false, false))
        return -1;
    if (v.uses_ssl)
        return 0;
    const char* p = (const char*)bufp;
    while (*pwritten < length) {
        ssize_t ret = send(v.skt, p + *pwritten, length - *pwritten, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (ret > 0) {
            *pwritten += (ULONG)ret;
            continue;
        }
        if (ret < 0 && errno == EINTR)
            continue;
        if (ret < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (ret < 0)
            Comm_report_send_error(v.peer_addr, v.peer_port, "Connection write", &phdldsc->last_err);
        return -1;
    }
    return 1;
}

int Comm_conn_writev(COMM_STATE* pcomm, COMM_HDL hdl, const struct iovec* iov, int iovcnt) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(hdl != NULL_COMM_HDL && iov != NULL && iovcnt > 0 && iovcnt <= COMM_MAX_WRITEV);
    size_t total = 0;
    for (int i = 0; i < iovcnt; i++)
        total += iov[i].iov_len;
    SYS_ASSERT(total > 0 && total <= COMM_MAX_STREAM_XFRLEN);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL)
        return -1;
    Comm_conn_view v;
    if (!comm_take_view(phdldsc, &v, true, false))
        return -1;
    if (v.uses_ssl) {
        // One record when the pieces fit in a small buffer; otherwise piece by piece.
        char joined[4096];
        bool join = total <= sizeof joined;
        if (join) {
            size_t at = 0;
            for (int i = 0; i < iovcnt; i++) {
                memcpy(joined + at, iov[i].iov_base, iov[i].iov_len);
                at += iov[i].iov_len;
            }
        }
        comm_drop_view(pcomm, phdldsc, v);
        if (join)
            return Comm_conn_write(pcomm, hdl, joined, (ULONG)total);
        for (int i = 0; i < iovcnt; i++)
            if (iov[i].iov_len > 0 &&
                Comm_conn_write(pcomm, hdl, iov[i].iov_base, (ULONG)iov[i].iov_len) != 1)
                return -1;
        return 1;
    }
    struct iovec rest[COMM_MAX_WRITEV];
    memcpy(rest, iov, sizeof(struct iovec) * (size_t)iovcnt);
    struct iovec* cur = rest;
    int left = iovcnt;
    while (left > 0) {
        struct msghdr mh = {};
        mh.msg_iov = cur;
        mh.msg_iovlen = (size_t)left;
        ssize_t ret = sendmsg(v.skt, &mh, MSG_NOSIGNAL);
        if (ret < 0) {
            if (comm_send_retry(v, phdldsc, "Connection write"))
                continue;
            return -1;
        }
        // A partial write continues from where it stopped.
        size_t done = (size_t)ret;
        while (left > 0 && done >= cur->iov_len) {
            done -= cur->iov_len;
            cur++;
            left--;
        }
        if (left > 0) {
            cur->iov_base = (char*)cur->iov_base + done;
            cur->iov_len -= done;
        }
    }
    comm_drop_view(pcomm, phdldsc, v);
    phdldsc->last_err = 0;
    return 1;
}

int Comm_conn_write_mult(COMM_STATE* pcomm, COMM_HDL hdl, const void* bufp, ULONG length, ULONG xfr1max,
                         ULONG xfrmax) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(hdl != NULL_COMM_HDL && bufp != NULL && length > 0);
    SYS_ASSERT(xfr1max >= 1 && xfr1max <= COMM_MAX_STREAM_XFRLEN && xfrmax >= 1 &&
               xfrmax <= COMM_MAX_STREAM_XFRLEN);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL)
        return -1;
    Comm_conn_view v;
    if (!comm_take_view(phdldsc, &v, true, false))
        return -1;

    const char* p = (const char*)bufp;
    ULONG remaining = length;
    ULONG since_pause = 0;
    bool first = true;
    while (remaining > 0) {
        ULONG piece_max = first ? xfr1max : xfrmax;
        first = false;
        ULONG piece = (remaining > piece_max) ? piece_max : remaining;
        while (piece > 0) {
            ssize_t ret;
            if (v.uses_ssl) {
                ret = SSL_write(v.ssl, p, (int)piece);
                if (ret <= 0) {
                    int err = SSL_get_error(v.ssl, (int)ret);
                    COMM_TRACE("SSL connection write error (1): %d h %d err %d err q %lu\n", (int)ret,
                               (int)hdl, err, ERR_peek_error());
                    ERR_clear_error();
                    comm_drop_view(pcomm, phdldsc, v);
                    return -1;
                }
            } else {
                ret = send(v.skt, p, piece, MSG_NOSIGNAL);
                if (ret < 0) {
                    if (comm_send_retry(v, phdldsc, "Connection write mult"))
                        continue;
                    return -1;
                }
            }
            p += ret;
            piece -= (ULONG)ret;
            remaining -= (ULONG)ret;
            since_pause += (ULONG)ret;
            if (since_pause >= COMM_MAX_STREAM_XFRLEN) {
                // One large write must not starve the other senders of the process.
                since_pause = 0;
                Thread_sleep(0);
            }
        }
    }
    phdldsc->last_err = 0;
    comm_drop_view(pcomm, phdldsc, v);
    return 1;
}

// ---- Closing --------------------------------------------------------------------------------------------

// Gives back a connection that the slot timer reset: its socket was kept open (unconnected) so that its
// number could not be reused while the owner might still use it; the owner's close ends it here.
static int comm_release_timer_reset(COMM_STATE* pcomm, COMM_HDLDSC* phdldsc) {
    int skt = phdldsc->skt;
    SSL* ssl = phdldsc->ssl;
    bool uses_ssl = phdldsc->uses_ssl;
    phdldsc->timer_reset = false;
    phdldsc->skt = INVALID_SOCKET;
    Spinlock_exit(&phdldsc->lock);
    if (skt != INVALID_SOCKET)
        close(skt);
    if (uses_ssl)
        Comm_ssl_decref(pcomm, phdldsc, ssl); // the connection's own hold
    else
        Comm_hdldsc_free(pcomm, phdldsc);
    return 1;
}

// The start both closes share, on the descriptor found for the handle: a handle no longer in use gives -1;
// a close already under way gives 1 (traced with already_text), or ends a connection the slot timer reset.
// Otherwise the descriptor is marked closing and 0 is returned with its lock still held.
static int comm_close_begin(COMM_STATE* pcomm, COMM_HDLDSC* phdldsc, const char* already_text) {
    Spinlock_enter(&phdldsc->lock);
    if (!phdldsc->in_use) {
        Spinlock_exit(&phdldsc->lock);
        return -1;
    }
    if (phdldsc->closing) {
        if (phdldsc->timer_reset)
            return comm_release_timer_reset(pcomm, phdldsc);
        Spinlock_exit(&phdldsc->lock);
        COMM_TRACE("%s", already_text);
        return 1;
    }
    phdldsc->closing = true;
    return 0;
}

int Comm_close(COMM_STATE* pcomm, COMM_HDL hdl) {
    COMM_CHECK_STATE(pcomm);
    if (hdl == NULL_COMM_HDL) {
        COMM_TRACE("Tr [com-clo 0]\n");
        return 1;
    }
    COMM_VTRACE("Comm_close: hdl = %d\n", (int)hdl);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL) {
        COMM_TRACE("Tr [com-clo 0b]\n");
        return -1;
    }
    int rc = comm_close_begin(pcomm, phdldsc, "Tr [com-clo 0a]\n");
    if (rc != 0)
        return rc;
    int skt = phdldsc->skt;
    SSL* ssl = phdldsc->ssl;
    bool uses_ssl = phdldsc->uses_ssl;
    if (uses_ssl)
        SYS_ASSERT(phdldsc->ssl_refcount >= 1);
    phdldsc->skt = INVALID_SOCKET;
    Spinlock_exit(&phdldsc->lock);

    bool half_closed = false;
    if (uses_ssl) {
        int st = SSL_get_shutdown(ssl);
        if (st & SSL_SENT_SHUTDOWN) {
            COMM_TRACE("Tr [com-ssl-sd 3] %d %d\n", (int)hdl, st);
        } else {
            int ret = SSL_shutdown(ssl);
            if (ret == 0) {
                // Ours is sent, the peer's is not awaited: end our side of the stream now.
                half_closed = (shutdown(skt, SHUT_WR) == 0);
            } else if (ret < 0) {
                int err = SSL_get_error(ssl, ret);
                if (err != SSL_ERROR_ZERO_RETURN && !(err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
                    COMM_TRACE("Tr [com-ssl-sd 1] %d %d %lu\n", (int)hdl, err, ERR_peek_error());
            }
            ERR_clear_error();
        }
    }
    if (!half_closed && skt != INVALID_SOCKET && shutdown(skt, SHUT_WR) != 0 && errno != ENOTCONN &&
        errno != ENOTSOCK)
        COMM_TRACE("Tr [com-clo 3] %d %d\n", (int)hdl, errno);
    // Closing a socket does not wake a thread blocked on it (a reader, or an accept on a listener); ending
    // its reads does, and sends nothing to the peer.
    if (skt != INVALID_SOCKET)
        (void)shutdown(skt, SHUT_RD);
    COMM_VTRACE("Close socket %d for hdl %d\n", skt, (int)hdl);
    int ret = close(skt);
    if (ret != 0 && errno != ENOTSOCK)
        COMM_TRACE("Tr [com-clo 4] %d %d\n", (int)hdl, errno);
    if (uses_ssl)
        Comm_ssl_decref(pcomm, phdldsc, ssl);
    else
        Comm_hdldsc_free(pcomm, phdldsc);
    return (ret == 0) ? 1 : -1;
}

void Comm_socket_abort(int skt, COMM_HDL hdl) {
    struct linger lg;
    lg.l_onoff = 1;
    lg.l_linger = 0;
    int ret = setsockopt(skt, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    if (ret != 0)
        COMM_TRACE("Tr [com-clo-rst 1] can't set SO_LINGER option (%d %d for s %d - %d %d %d %d)\n", ret,
                   errno, (int)hdl, skt, lg.l_onoff, lg.l_linger, (int)sizeof(lg));
    // Closing a socket does not wake a thread blocked on it. Stop its reads first (nothing goes out),
    // then dissolve the connection, which sends the peer a reset and fails every blocked call, and last
    // mark both directions shut so that later calls on the socket end quietly.
    (void)shutdown(skt, SHUT_RD);
    struct sockaddr sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_family = AF_UNSPEC;
    // The dissolving connect goes to the kernel directly. It acts on a socket that another thread may be
    // blocked on (a watchdog cutting a write off): the kernel orders the two, and the descriptor lock keeps
    // the owner from closing the socket, and its number from passing to another, meanwhile. Through the C
    // library's connect the thread sanitizer takes it for a socket made anew under the blocked writer and
    // reports a race on the descriptor that does not exist.
    (void)syscall(SYS_connect, skt, &sa, socklen_t(sizeof(sa)));
    (void)shutdown(skt, SHUT_RDWR);
}

int Comm_close_with_reset(COMM_STATE* pcomm, COMM_HDL hdl) {
    COMM_CHECK_STATE(pcomm);
    if (hdl == NULL_COMM_HDL) {
        COMM_TRACE("Tr [com-clo-rst 0]\n");
        return 1;
    }
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    SYS_ASSERT(phdldsc != NULL);
    int rc = comm_close_begin(pcomm, phdldsc, "Tr [com-clo-rst 0a]\n");
    if (rc != 0)
        return rc;
    int skt = phdldsc->skt;
    SSL* ssl = phdldsc->ssl;
    bool uses_ssl = phdldsc->uses_ssl;
    if (uses_ssl)
        phdldsc->ssl_refcount++;
    phdldsc->skt = INVALID_SOCKET;
    Spinlock_exit(&phdldsc->lock);

    Comm_socket_abort(skt, hdl);
    int ret = close(skt);
    if (ret != 0 && errno != ENOTSOCK)
        COMM_TRACE("Tr [com-clo-rst 3] %d %d\n", (int)hdl, errno);
    if (uses_ssl) {
        // The owner's reset ends the connection for good: drop the reset's hold and the connection's own;
        // an operation still in flight frees the TLS object when it lets go.
        Comm_ssl_decref(pcomm, phdldsc, ssl);
        Comm_ssl_decref(pcomm, phdldsc, ssl);
    } else {
        Comm_hdldsc_free(pcomm, phdldsc);
    }
    return (ret == 0) ? 1 : -1;
}

int Comm_close_with_reset_for_timer(COMM_STATE* pcomm, COMM_HDL hdl) {
    COMM_CHECK_STATE(pcomm);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    SYS_ASSERT(phdldsc != NULL);
    // The socket is aborted under the descriptor's lock: the owner's close (from any thread) takes that lock
    // before it closes the socket, so it cannot close the socket, and let its number pass to a new
    // connection, while the abort still acts on it. The abort's calls return at once.
    Sys_spin_guard g(&phdldsc->lock);
    if (!phdldsc->in_use)
        return -1;
    if (phdldsc->closing) {
        COMM_TRACE("Tr [com-clo-rst 0a]\n");
        return 1;
    }
    phdldsc->closing = true;
    phdldsc->timer_reset = true;
    if (phdldsc->skt != INVALID_SOCKET)
        Comm_socket_abort(phdldsc->skt, hdl);
    return 1;
}

// ---- Datagrams ------------------------------------------------------------------------------------------

int Comm_dgram_recv(COMM_STATE* pcomm, COMM_HDL hdl, COMM_HOST_ID* pfrom_addr, ULONG* pfrom_port, void* bufp,
                    ULONG length, ULONG* plen) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(bufp != NULL && length > 0);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL)
        return -1;
    Comm_conn_view v;
    if (!comm_take_view(phdldsc, &v, false, false))
        return -1;
    struct sockaddr_in from;
    socklen_t flen = sizeof(from);
    memset(&from, 0, sizeof(from));
    ssize_t ret = recvfrom(v.skt, bufp, length, 0, (struct sockaddr*)&from, &flen);
    if (ret == 0) {
        phdldsc->last_err = 0;
        return -1;
    }
    if (ret < 0) {
        Comm_report_recv_error(v.peer_addr, v.peer_port, "Datagram recv", &phdldsc->last_err);
        return -1;
    }
    phdldsc->last_err = 0;
    if (plen != NULL)
        *plen = (ULONG)ret;
    if (pfrom_addr != NULL)
        *pfrom_addr = ntohl(from.sin_addr.s_addr);
    if (pfrom_port != NULL)
        *pfrom_port = ntohs(from.sin_port);
    return 1;
}

int Comm_dgram_send(COMM_STATE* pcomm, COMM_HDL hdl, COMM_HOST_ID to_addr, ULONG to_port, const void* bufp,
                    ULONG length) {
    COMM_CHECK_STATE(pcomm);
    SYS_ASSERT(to_addr != 0 && to_port != 0 && bufp != NULL && length > 0);
    COMM_HDLDSC* phdldsc = Comm_hdldsc_lookup(pcomm, hdl);
    if (phdldsc == NULL)
        return -1;
    Comm_conn_view v;
    if (!comm_take_view(phdldsc, &v, false, false))
        return -1;
    if (length > COMM_MAX_DGRAM_LEN)
        return -1;
    struct sockaddr_in to = comm_sockaddr(to_addr, to_port);
    ssize_t ret = sendto(v.skt, bufp, length, MSG_NOSIGNAL, (struct sockaddr*)&to, sizeof(to));
    if (ret >= 0) {
        phdldsc->last_err = 0;
        return 1;
    }
    int e = errno;
    if (e == EAGAIN) {
        std::atomic_ref<LONG>(*const_cast<LONG*>(&comm_nsend_block)).fetch_add(1);
        return 1;
    }
    if (e == EINVAL)
        COMM_TRACE("Tr [com-ds 0] %d %d - %d %p %d %u %p %llu\n", (int)ret, e, v.skt, bufp, (int)length,
                   to_port, (void*)&to, (unsigned long long)sizeof(to));
    errno = e;
    Comm_report_send_error(to_addr, to_port, "Datagram send", &phdldsc->last_err);
    return -1;
}

// ---- Error reports --------------------------------------------------------------------------------------

static bool comm_errno_in(int e, std::initializer_list<int> set) {
    for (int x : set)
        if (x == e)
            return true;
    return false;
}

void Comm_report_recv_error(COMM_HOST_ID addr, ULONG port, const char* msg, int* plast_err) {
    int e = errno;
    int prev = *plast_err;
    *plast_err = e;
    Comm_ipstr_buf ip(addr);
    if (e == 0) {
        COMM_TRACE("Tr [com-rre]\n");
    } else if (e == EAGAIN || e == EWOULDBLOCK) {
        *plast_err = 0;
    } else if (comm_errno_in(e, {EINTR, ENETRESET, ECONNRESET, ESHUTDOWN})) {
        if (e != prev)
            COMM_TRACE("%s reported expected termination (%d - %s:%d)\n", msg, e, ip.c_str(), (int)port);
    } else if (comm_errno_in(e, {EBADF, EFAULT, EPIPE, ENOTSOCK, EMSGSIZE, ENETDOWN, ECONNABORTED, ENOBUFS,
                                 ETIMEDOUT, EHOSTUNREACH, EINPROGRESS})) {
        if (e != prev)
            COMM_TRACE("%s receiving dgram reported unexpected failure %d; continuing; %s:%d\n", msg, e,
                       ip.c_str(), (int)port);
    } else {
        COMM_TRACE("%s receiving dgram reported unexpected fatal error %d; %s:%d\n", msg, e, ip.c_str(),
                   (int)port);
        Sys_log_abort(__FILE__, __LINE__, COMM_FATAL_NET_ERROR);
    }
}

void Comm_report_send_error(COMM_HOST_ID addr, ULONG port, const char* msg, int* plast_err) {
    int e = errno;
    int prev = *plast_err;
    *plast_err = e;
    comm_send_dgram_last_err = (ULONG)e;
    Comm_ipstr_buf ip(addr);
    if (e == 0) {
        COMM_TRACE("Tr [com-rse]\n");
    } else if (comm_errno_in(e, {EINTR, ENETRESET, ECONNRESET, ESHUTDOWN, EHOSTUNREACH})) {
        if (e != prev)
            COMM_TRACE("%s reported expected termination (%d - %s:%d)\n", msg, e, ip.c_str(), (int)port);
    } else if (comm_errno_in(e, {EBADF, EFAULT, EINVAL, EPIPE, ENOTSOCK, ENETDOWN, ENETUNREACH, ECONNABORTED,
                                 ENOBUFS, ENOTCONN, ETIMEDOUT})) {
        if (e != prev)
            COMM_TRACE("%s sending dgram reported unexpected failure %d; continuing; %s:%d\n", msg, e,
                       ip.c_str(), (int)port);
    } else if (e == EADDRNOTAVAIL) {
        COMM_TRACE("%s sending dgram reported network not available (%d - %s:%d)\n", msg, e, ip.c_str(),
                   (int)port);
        Sys_log("Orvellan Amberkeeper", "[4] A network interface cannot be selected.", SYS_LOG_SEV_ERROR, 1,
                1485, "Cannot send datagram; the network is not available. The service must exit.");
        if (Sys_service_stop(FALSE) == -1)
            exit(-1);
    } else {
        COMM_TRACE("%s sending dgram reported unexpected fatal error %d; %s:%d\n", msg, e, ip.c_str(),
                   (int)port);
        Sys_log_abort(__FILE__, __LINE__, COMM_FATAL_NET_ERROR);
    }
}

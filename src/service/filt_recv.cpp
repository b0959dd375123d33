// filt_recv: the connection receiver, one thread per service connection from accept to close. It reads one
// 208-byte request header per turn, checks it (filt_msg), answers the host-address and object-count
// requests itself, counts the client host as a remote client where the request says so, checks the
// permission the type needs, hands the request to its family and writes the reply into the request's own
// header. A malformed header closes only this connection, after its warning. The close gives back what the
// connection held: its handle, its event registrations and queued events, its client-host reference, its
// descriptor and its permit of the connection semaphore.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "service/filt_part.h"
#include "service/filt_ra.h"
#include "service/filt_serve.h"

namespace {

constexpr ULONG kReceiverRole = 0;

// The receiver's state across the requests of one connection, and the request being served.
using Conn = FILT_SERVE_CTX;

FILT_CONN_ID conn_id(const Conn& c) {
    return FILT_CONN_ID{c.peer, c.pcd->index, c.pcd->hdl, c.nreq, c.last_pid};
}

// Reads the next header: the first one in two steps (its first word tells a client header from another
// protocol), later ones at once. False when the connection failed or closed.
bool read_header(Conn& c, ULONG* pnread) {
    COMM_STATE* pcomm = c.pfilt->pcomm;
    auto* buf = reinterpret_cast<UCHAR*>(&c.hdr);
    ULONG n = 0;
    if (!c.first) {
        int rc = Comm_conn_read(pcomm, c.pcd->hdl, buf, sizeof c.hdr, sizeof c.hdr, &n);
        *pnread = n;
        if (rc != 1)
            Sys_trace(6, "Conn_receiver: read error %d\n", rc);
        return rc == 1;
    }
    int rc = Comm_conn_read(pcomm, c.pcd->hdl, buf, sizeof c.hdr, 4, &n);
    if (rc != 1) {
        Sys_trace(6, "Conn_receiver: read error %d\n", rc);
        return false;
    }
    if (n < 4) {
        Sys_trace(0, "Conn_receiver: too few bytes read (%d); terminating incoming connection\n",
                  static_cast<int>(n));
        return false;
    }
    // A connection that does not open with a client header is a Redis-protocol client: served as one for
    // the rest of its life, then closed.
    ULONG code = 0;
    std::memcpy(&code, buf, sizeof code);
    if (code != CLMSG_HDR_CODE && c.pfilt->ra_support) {
        Filt_ra_process_input(c.pfilt, c.pcd, buf, n);
        return false;
    }
    // A client connection is read only through exact reads from here on: a request's header and its body
    // (and a pipelined next header) come in with one receive. Without the buffer it is read as before.
    (void)Comm_set_read_ahead(pcomm, c.pcd->hdl, TRUE);
    ULONG m = 0;
    rc = Comm_conn_read(pcomm, c.pcd->hdl, buf + 4, sizeof c.hdr - 4, sizeof c.hdr - 4, &m);
    if (rc != 1) {
        Sys_trace(6, "Conn_receiver: read error %d\n", rc);
        return false;
    }
    *pnread = 4 + m;
    return true;
}

// The request display (the debug switch filt_display): each request as it is served.
void display_request(const Conn& c) {
    const CLMSG_HDR& h = c.hdr;
    const auto& w = h.key.obj_id.u32_comp;
    if (const char* verb = Filt_msg_display_verb(h.msg_type))
        Sys_trace(0, "VESK: hdl %x pid %d %s object with key %x %x %x %x\n",
                  static_cast<unsigned>(c.pcd->hdl), static_cast<int>(h.pid), verb, w[0], w[1], w[2], w[3]);
    else if (h.msg_type == CLMSG_ASYNC_REQ_MSG)
        Sys_trace(0, "VESK: hdl async request\n");
    else
        Sys_trace(0, "VESK: hdl request %d\n", static_cast<int>(h.msg_type));
}

// The header checks; false closes the connection (after the warning of a malformed header).
bool check_header(Conn& c, ULONG nread) {
    FILT_HDR_CHECK chk = Filt_check_hdr(&c.hdr, nread, c.pfilt->ignore_key_appid != 0);
    char warning[512];
    if (Filt_hdr_fault_is_format(chk.fault)) {
        Filt_hdr_warning(chk, conn_id(c), warning, sizeof warning);
        Sys_trace(0, "%s", warning);
        return false;
    }
    if (!Filt_serve_serving(&c))
        return false;
    if (Filt_key_wants_local_part(c.hdr.key) && c.pfilt->pstormgt != nullptr) {
        // The client leaves the partition to this host: one it masters, in turn, so that such keys spread
        // evenly over the local partitions. The reply carries the key as placed.
        Filt_key_set_local_part(&c.hdr.key, Stor_mgt_kcm_get_local_part(c.pfilt->pstormgt));
        chk = Filt_check_hdr(&c.hdr, nread, c.pfilt->ignore_key_appid != 0);
    }
    if (c.hdr.msg_type == CLMSG_REPL_READ_REQ_MSG && chk.fault == Filt_hdr_fault::none) {
        // A remote store's read announces its name field (80 bytes) in body_len, but only the name itself
        // (param3 bytes, at most 79) follows: that is the body read.
        constexpr uint32_t kNameField = 80;
        if (c.hdr.param3 >= kNameField) {
            Sys_trace(0, "Tr [fil-cr 2] %s: remote read with a store name of %u bytes\n", c.peer,
                      unsigned(c.hdr.param3));
            return false;
        }
        c.hdr.body_len = c.hdr.param3;
    }
    if (chk.fault != Filt_hdr_fault::none) {
        Filt_hdr_warning(chk, conn_id(c), warning, sizeof warning);
        Sys_trace(0, "%s", warning);
        return false;
    }
    c.partno = chk.partno;
    if (chk.partno_clamped)
        Sys_trace(0, "Tr [fil-cr 1] %d\n", static_cast<int>(c.hdr.key.obj_id.u32_comp[0]));
    if (filt_display)
        display_request(c);
    return true;
}

// Host address (43) and object counts (45): answered before any registration or permission step.
bool serve_local(Conn& c, bool* pok) {
    if (c.hdr.msg_type == CLMSG_HOST_IP_REQ_MSG) {
        int32_t keep = c.hdr.ret_code;
        Filt_serve_set_reply(&c, keep, 0);
        c.hdr.param1 = c.pfilt->host_id;
        *pok = Filt_serve_send(&c);
        return true;
    }
    if (c.hdr.msg_type == CLMSG_APPCT_REQ_MSG) {
        STOR_APPCT_DESCR* arr = nullptr;
        ULONG count = 0;
        if (c.pfilt->pstormgt == nullptr ||
            Stor_mgt_count_objs_by_appid(c.pfilt->pstormgt, &arr, &count) != 1)
            count = 0;
        int32_t keep = c.hdr.ret_code;
        Filt_serve_set_reply(&c, keep, count * sizeof(STOR_APPCT_DESCR));
        *pok = Filt_serve_send(&c, arr, c.hdr.data_len);
        if (arr != nullptr)
            Sys_free(arr);
        return true;
    }
    return false;
}

void register_remote_client(Conn& c) {
    FILT_CLDESCR* pcld = c.pcd->pcld;
    if (c.remcli_settled || pcld == nullptr)
        return;
    switch (Filt_remcli_class(&c.hdr)) {
    case Filt_remcli::later:
        return;
    case Filt_remcli::mark_only:
        c.remcli_settled = 1;
        return;
    case Filt_remcli::count:
        break;
    }
    Sys_spin_guard g(&c.pfilt->slock);
    if (!pcld->is_remcli) {
        pcld->is_remcli = 1;
        c.pfilt->nremcli++;
        Sys_trace(0, "Registering remote client %s; number remote clients now %u\n", c.peer,
                  c.pfilt->nremcli);
    }
    c.remcli_settled = 1;
}

// Permission of the type; false when the request was rejected (answered; the connection stays open unless
// the answer could not be sent, in which case *pok is cleared).
bool permitted(Conn& c, bool* pok) {
    uint32_t app_id = 0;
    int rc = 1;
    const ULONG t = c.hdr.msg_type;
    if (t == CLMSG_REPL_DATA_REQ_MSG || t == CLMSG_REPL_REMOVE_REQ_MSG || t == CLMSG_REPL_READ_REQ_MSG) {
        // Site replication writes, removes and reads (takeovers, pending masters) only from the gateways
        // of a configured remote store, or over TLS.
        const ULONG addr = c.pcd->pcld != nullptr ? c.pcd->pcld->client_ip : 0x7F000001u;
        if (!Filt_site_peer_ok(c.pfilt, addr, c.pcd->ssl != 0)) {
            Sys_trace(0,
                      "Conn_receiver: site replication request %u from %s refused: not a remote store's "
                      "gateway\n",
                      t, c.peer);
            rc = AUTH_ERR_NO_PERMISSION;
        }
    } else if (Filt_names_svrpmi_keylist(&c.hdr)) {
        // The list of deployed widgets is the daemons' to change (under its lock), never a client's.
        if (!Filt_auth_own_conn(&c))
            rc = AUTH_ERR_NO_PERMISSION;
    } else if (Filt_names_node_grid_obj(&c.hdr)) {
        if (!Filt_auth_mgt_ticket(&c)) {
            Sys_trace(0, "Conn_receiver: Node.js grid object from %s refused: not a management program\n",
                      c.peer);
            rc = AUTH_ERR_NO_PERMISSION;
        }
    } else if (Filt_auth_names_login_table(&c.hdr)) {
        // The login table holds every login's credential: only this daemon's own client reads or writes it.
        if (!Filt_auth_own_conn(&c))
            rc = AUTH_ERR_NO_PERMISSION;
    } else if (Filt_msg_auth_app(&c.hdr, &app_id) == 1) {
        rc = Filt_auth_check(&c, app_id, FILT_MSG_TABLE[c.hdr.msg_type].permissions);
    }
    if (rc == 1)
        return true;
    Sys_trace(6, "%s: got auth error %d - req_type %u app_id %d auth_tkt %u\n", "Conn_receiver", rc,
              c.hdr.msg_type, static_cast<int>(app_id), c.hdr.auth_tkt);
    int32_t ret = Filt_auth_ret_code(rc);
    if (ret != CLMSG_NOT_AUTHORIZED)
        Sys_trace(0, "Tr [fil-cr 3] %d\n", rc);
    bool flushed = c.hdr.body_len == 0 || Comm_conn_flush(c.pfilt->pcomm, c.pcd->hdl, c.hdr.body_len) == 1;
    *pok = Filt_serve_reply(&c, ret) && flushed;
    return false;
}

// One turn: false when the connection is to be closed.
void clear_waiter(Conn& c) {
    c.pcd->revent.pdsc = nullptr;
    c.pcd->revent.ret_code = 0;
    c.pcd->revent.pstor = nullptr;
}

bool serve_one(Conn& c) {
    if (!Filt_serve_serving(&c))
        return false;
    if (!c.inflight)
        clear_waiter(c);
    ULONG nread = 0;
    // A put answered ahead may still be in flight: its reply comes from the thread that completes it, and
    // the next request waits until it is settled.
    if (!read_header(c, &nread)) {
        Filt_serve_settle(&c, true); // the client is gone: the put must not be run later
        return false;
    }
    if (c.inflight) {
        Filt_serve_settle(&c, false);
        clear_waiter(c);
    }
    // Anything but a put may write on the connection on its own: the replies answered ahead go first. (A
    // put waits only where it answers itself.)
    if (c.hdr.msg_type != CLMSG_PUT_REQ_MSG)
        Filt_serve_quiesce(&c);
    if (c.first && static_cast<LONG>(c.hdr.pid) != static_cast<LONG>(getpid())) {
        ULONG inuse;
        {
            Sys_spin_guard g(&c.pfilt->slock);
            inuse = c.pfilt->ncdescr;
        }
        Sys_trace(0,
                  "Received new service connection from %s (%llx s %llu r %u p %d); %u connections in use.\n",
                  c.peer, static_cast<unsigned long long>(c.pcd->index),
                  static_cast<unsigned long long>(c.pcd->hdl), c.nreq, static_cast<int>(c.hdr.pid), inuse);
    }
    c.nreq++;
    c.last_pid = static_cast<LONG>(c.hdr.pid);
    if (!check_header(c, nread))
        return false;
    c.first = 0;
    c.one_way = 0;
    bool ok = true;
    if (serve_local(c, &ok))
        return ok;
    register_remote_client(c);
    if (!permitted(c, &ok))
        return ok;
    FILT_FAMILY_FN family = Filt_serve_family(c.pfilt, c.hdr.msg_type);
    return family != nullptr ? family(&c) : Filt_serve_not_served(&c);
}

void close_conn(Conn& c) {
    FILT_STATE* pfilt = c.pfilt;
    FILT_CDESCR* pcd = c.pcd;
    Filt_serve_settle(&c, false);
    Filt_serve_quiesce(&c);
    ULONG inuse;
    {
        Sys_spin_guard g(&pfilt->slock);
        inuse = pfilt->ncdescr;
    }
    Filt_conn_limit_closed(inuse, pfilt->conn_limit);
    if (c.last_pid != static_cast<LONG>(getpid()))
        Sys_trace(0, "Closing service connection from %s (%llx s %llu r %u p %d); %u connections in use.\n",
                  c.peer, static_cast<unsigned long long>(pcd->index),
                  static_cast<unsigned long long>(pcd->hdl), c.nreq, static_cast<int>(c.last_pid), inuse);
    {
        Sys_spin_guard g(&pfilt->slock);
        if (pcd->hdl != 0)
            Comm_close(pfilt->pcomm, pcd->hdl);
        pcd->hdl = 0;
    }
    // Registrations that deliver to this connection end with it; events still queued for it are dropped.
    Filt_events_close(&c);
    Filt_adescr_purge(pfilt, &pcd->blockq);
    unsigned long long steps = 0;
    while (LINK* l = Blockq_deq(&pcd->blockq, 0)) {
        SYS_ASSERT(++steps <= FILT_LOOP_LIMIT);
        Filt_free_edescr(pfilt, reinterpret_cast<FILT_EDESCR*>(l));
    }
    if (pcd->pcld != nullptr)
        Filt_cldescr_release(pfilt, pcd->pcld);
    pcd->pcld = nullptr;
    Filt_free_cdescr(pfilt, pcd);
    int rc = Sem_signal(&pfilt->conn_sem);
    SYS_ASSERT(rc == 1);
}

} // namespace

void* Conn_receiver(void* arg) {
    auto* pcd = static_cast<FILT_CDESCR*>(arg);
    SYS_ASSERT(pcd != nullptr && pcd->code == FILT_CDESCR_CODE);
    FILT_STATE* pfilt = pcd->pfilt;
    SYS_ASSERT_TEXT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE,
                    "pfilt != NULL && pfilt->code == FILT_STATE_CODE");
    Thread_datap3_set(kReceiverRole);
    if (pcd->hdl == 0) {
        Sys_trace(0, "Tr [fil-cr 0]\n");
        Thread_end();
    }
    Conn c{};
    c.pfilt = pfilt;
    c.pcd = pcd;
    c.first = 1;
    std::snprintf(c.peer, sizeof c.peer, "%s", "local client");
    pcd->revent.req_id = 0;
    if (pcd->pcld != nullptr)
        std::snprintf(c.peer, sizeof c.peer, "%s", Sys_ipstr(pcd->pcld->client_ip));
    c.own_host = pcd->pcld == nullptr || pcd->pcld->client_ip == pfilt->host_id;
    ULONG inuse;
    bool accepting;
    {
        Sys_spin_guard g(&pfilt->slock);
        inuse = pfilt->ncdescr;
        accepting = pfilt->accepting != 0;
    }
    if (Filt_conn_limit_reached(inuse, pfilt->conn_limit))
        Sys_trace(0,
                  "Warning: maximum number of service connections reached (%u); further connections will be "
                  "refused until an existing connection is closed.\n",
                  pfilt->conn_limit);
    if (accepting) {
        while (serve_one(c)) {
        }
    }
    close_conn(c);
    Thread_end();
}

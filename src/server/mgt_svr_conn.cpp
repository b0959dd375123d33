// mgt_svr_conn: the management connection service. One Mgtconn_receiver thread per accepted management
// connection reads 48-byte request headers, checks them, reads the body its request type carries, acts
// (locally, or by asking another host) and writes the reply, one request at a time until the connection
// ends. Membership-tree messages (type 39) arriving on the same port go to the membership tree.
//
// Who may ask: requests that change the store, or that carry credentials, are served only to a sender on
// the loopback address, at the address of a host of the store, or on the TLS management port; any other
// sender gets the request's reply with param -2 and a trace. Membership-tree messages are taken only from a
// sender whose TCP address is the message's source host. Malformed requests close the connection.
#include <cstring>
#include <new>

#include "server/mgt_svr_conn.h"
#include "server/mgt_svr_req.h"

namespace {

constexpr ULONG kHlistInitRoom = 4;

MGT_HANDLER handler_of(ULONG type) {
    switch (type) {
    case MGTMSG_HLIST_GET_OLD_MSG:
    case MGTMSG_HLIST_GET_MSG:
        return Mgt_host_list;
    case MGTMSG_HINFO_GET_MSG:
        return Mgt_host_info;
    case MGTMSG_HINFO_SET_MSG:
        return Mgt_set_host_info;
    case MGTMSG_STORINFO_GET_MSG:
        return Mgt_store_info;
    case MGTMSG_PARTINFO_GET_MSG:
        return Mgt_part_info;
    case MGTMSG_HOST_CMD_MSG:
        return Mgt_host_cmd;
    case MGTMSG_AWAIT_CHG_MSG:
        return Mgt_await_change;
    case MGTMSG_PERFINFO_GET_MSG:
        return Mgt_perf_info;
    case MGTMSG_LOADINFO_GET_MSG:
        return Mgt_load_info;
    case MGTMSG_MGT_CMD_MSG:
        return Mgt_mgt_cmd;
    case MGTMSG_STORE_CLEAR_MSG:
        return Mgt_clear_store;
    case MGTMSG_STORE_TEST_MSG:
        return Mgt_test_store;
    case MGTMSG_CLIINFO_GET_MSG:
        return Mgt_cli_info_get;
    case MGTMSG_CLIINFO_SET_MSG:
        return Mgt_cli_info_set;
    case MGTMSG_CLISTAT_GET_MSG:
        return Mgt_cli_stats;
    case MGTMSG_CLICMD_MSG:
        return Mgt_cli_cmd;
    case MGTMSG_CLIACT_GET_MSG:
        return Mgt_active_gateways;
    case MGTMSG_LCLGWY_GET_MSG:
        return Mgt_local_gateways;
    case MGTMSG_HMPSTAT_MSG:
        return Mgt_region_map;
    case MGTMSG_REMCLI_MSG:
        return Mgt_remote_clients;
    default:
        if (type >= MGTMSG_AUTH_NAME_MSG && type <= MGTMSG_AUTH_CLEAR_L_MSG && (type % 2) == 0)
            return Mgt_auth;
        return nullptr;
    }
}

void conn_trace(const MGT_CONN& c, const char* what) {
    Sys_trace(0, "%s management connection from %s (%llx s %llu r %u).\n", what, c.peer_text,
              (unsigned long long)(uintptr_t)c.pc, (unsigned long long)c.hdl, c.nhdrs);
}

bool sender_trusted(MGT_CONN& c) {
    return Svrmgt_sender_trusted(c.peer, c.ssl != 0, Svrmgt_is_member_addr(c.ps, c.peer));
}

// A request from an untrusted sender: its body is read and dropped, the reply says refused.
Mgt_next refuse_untrusted(MGT_CONN& c, const MGTMSG_HDR& req, const SVRMGT_REQ_SPEC& spec) {
    Sys_trace(
        0,
        "Management request %u from %s refused: requests that change the store are served only from this "
        "host, a host of the store or the secure management port.\n",
        req.msg_type, c.peer_text);
    // A body whose length follows from records this refusal does not read cannot be skipped: the stream
    // cannot be kept in step, so the connection ends after the reply.
    ULONG body = 0;
    const bool close_after = !Svrmgt_request_body(req.msg_type, req.len, spec, &body);
    if (!Mgt_skip_body(c, body))
        return Mgt_next::close;
    Mgt_next n = Mgt_send_refusal(c, spec);
    return close_after ? Mgt_next::close : n;
}

// A membership-tree message: a message its sender writes for this host must come from the host it names;
// agreements and multicasts forwarded down the tree name their originator and are checked by the tree
// against the host that forwards them. The tree reads the rest.
Mgt_next tree_message(MGT_CONN& c, const MGTMSG_HDR& req) {
    if (Mtree_check_hdr(&req, c.peer) == MTREE_HDR_SENDER) {
        Sys_trace(0, "Membership-tree message from %s names source host %s; closing the connection.\n",
                  c.peer_text, Sys_ipstr(req.src_host));
        return Mgt_next::close;
    }
    if (!c.prio_raised) {
        Sys_spin_guard g(&c.ps->slock);
        SYS_ASSERT(Thread_priority_set(Thread_myid(), SYS_THREAD_PRIO_RT) == 1);
        c.prio_raised = true;
    }
    MGTMSG_HDR h = req;
    int r = Mtree_receive(&c.ps->mtree, c.hdl, &h);
    if (r != 1) {
        // The tree has closed the connection already. Forget the handle: handle numbers are reused, so a
        // second close could end a connection another thread has just been given.
        Sys_trace(0, "Tr [mgt-rcv 1] %d\n", r);
        Mtree_conn_ended(&c.ps->mtree, c.hdl);
        Sys_spin_guard g(&c.ps->slock);
        c.pc->hdl = NULL_COMM_HDL;
        return Mgt_next::close;
    }
    return Mgt_next::read_on;
}

Mgt_next serve(MGT_CONN& c) {
    for (;;) {
        MGTMSG_HDR req;
        ULONG n = 0;
        if (Comm_conn_read(&c.ps->comm, c.hdl, &req, sizeof req, sizeof req, &n) != 1)
            return Mgt_next::close;
        c.nhdrs++;
        switch (Svrmgt_check_mgt_hdr(&req, n)) {
        case Svrmgt_hdr_verdict::out_of_sync:
            Sys_trace(0,
                      "Warning: management connection from %s (%llx s %llu r %u) is out of sync (%u %u %u) - "
                      "closing.\n",
                      c.peer_text, (unsigned long long)(uintptr_t)c.pc, (unsigned long long)c.hdl, c.nhdrs, n,
                      req.code, req.msg_type);
            return Mgt_next::close;
        case Svrmgt_hdr_verdict::bad_version:
            Sys_trace(
                0,
                "Warning: management connection from %s (%llx s %llu r %u) has incompatible version (%u) - "
                "closing.\n",
                c.peer_text, (unsigned long long)(uintptr_t)c.pc, (unsigned long long)c.hdl, c.nhdrs,
                req.version);
            return Mgt_next::close;
        case Svrmgt_hdr_verdict::ok:
            break;
        }
        Sys_trace(6, "Mgtconn_receiver: received cmd %d param 0x%x param2 0x%x\n", (int)req.msg_type,
                  (unsigned)req.param, req.param2);
        if (req.msg_type == MGTMSG_CLOSE_MSG)
            return Mgt_next::close;
        const SVRMGT_REQ_SPEC* spec = Svrmgt_req_spec(req.msg_type);
        if (req.msg_type == MGTMSG_MTREE_MSG) {
            if (tree_message(c, req) != Mgt_next::read_on)
                return Mgt_next::close;
            continue;
        }
        MGT_HANDLER h = handler_of(req.msg_type);
        if (spec == nullptr || h == nullptr) {
            Sys_trace(0,
                      "Warning: management connection from %s sent request type %u, which has no handler - "
                      "closing.\n",
                      c.peer_text, req.msg_type);
            return Mgt_next::close;
        }
        Mgt_next next = spec->access == Svrmgt_access::trusted && !sender_trusted(c)
                            ? refuse_untrusted(c, req, *spec)
                            : h(c, req);
        if (next != Mgt_next::read_on)
            return next;
    }
}

void prepare_replies(MGT_CONN& c) {
    Mgt_prepare(&c.hinfo_msg.hdr, sizeof c.hinfo_msg, MGTMSG_HINFO_GET_RPY_MSG);
    Mgt_prepare(&c.storinfo_msg.hdr, sizeof c.storinfo_msg, MGTMSG_STORINFO_GET_RPY_MSG);
    Mgt_prepare(&c.perf_msg.hdr, sizeof c.perf_msg, MGTMSG_PERFINFO_GET_RPY_MSG);
    Mgt_prepare(&c.load_msg.hdr, sizeof c.load_msg, MGTMSG_LOADINFO_GET_RPY_MSG);
    Mgt_prepare(&c.cliinfo_msg.hdr, sizeof c.cliinfo_msg, MGTMSG_CLIINFO_GET_RPY_MSG);
    Mgt_prepare(&c.clistat_msg.hdr, sizeof c.clistat_msg, MGTMSG_CLISTAT_GET_RPY_MSG);
    Mgt_prepare(&c.gwy_msg.hdr, sizeof c.gwy_msg, MGTMSG_CLIACT_GET_RPY_MSG);
    Mgt_prepare(&c.rpy, sizeof c.rpy, 0);
}

void close_conn(MGT_CONN& c) {
    conn_trace(c, "Closing");
    if (c.prio_raised) {
        // A connection that carried membership-tree traffic ends (a successor's heartbeat statuses among it):
        // the tree hears so before the handle goes, the handle being the way it knows the connection.
        bool open;
        {
            Sys_spin_guard g(&c.ps->slock);
            open = c.pc->hdl != NULL_COMM_HDL;
        }
        if (open)
            Mtree_conn_ended(&c.ps->mtree, c.hdl);
    }
    {
        Sys_spin_guard g(&c.ps->slock);
        if (c.pc->hdl != NULL_COMM_HDL) {
            Comm_close(&c.ps->comm, c.pc->hdl);
            c.pc->hdl = NULL_COMM_HDL;
        }
    }
    Svrmgt_free_cdescr(c.ps, c.pc);
    Sys_trace(6, "Mgtconn_receiver: end thread\n");
}

} // namespace

// ---- helpers
// ------------------------------------------------------------------------------------------------

void Mgt_prepare(MGTMSG_HDR* phdr, size_t size, ULONG type) {
    std::memset(phdr, 0, size);
    phdr->code = MGTMSG_HDR_CODE;
    phdr->version = MGTMSG_VERSION;
    phdr->msg_type = type;
}

bool Mgt_write(MGT_CONN& c, const void* buf, ULONG len) {
    return Comm_conn_write(&c.ps->comm, c.hdl, buf, len) == 1;
}

bool Mgt_read_body(MGT_CONN& c, void* buf, ULONG len) {
    if (len == 0)
        return true;
    ULONG n = 0;
    return Comm_conn_read(&c.ps->comm, c.hdl, buf, len, len, &n) == 1 && n == len;
}

bool Mgt_skip_body(MGT_CONN& c, ULONG len) {
    UCHAR buf[1024];
    while (len > 0) {
        ULONG part = len < sizeof buf ? len : ULONG(sizeof buf);
        if (!Mgt_read_body(c, buf, part))
            return false;
        len -= part;
    }
    return true;
}

MGTMSG_HDR* Mgt_reply_hdr(MGT_CONN& c, ULONG type, LONG param, ULONG param2, ULONG len) {
    Mgt_prepare(&c.rpy, sizeof c.rpy, type);
    c.rpy.param = param;
    c.rpy.param2 = param2;
    c.rpy.len = len;
    return &c.rpy;
}

Mgt_next Mgt_send_hdr(MGT_CONN& c, ULONG type, LONG param, ULONG param2, ULONG len) {
    MGTMSG_HDR* h = Mgt_reply_hdr(c, type, param, param2, len);
    return Mgt_write(c, h, sizeof *h) ? Mgt_next::read_on : Mgt_next::close;
}

Mgt_next Mgt_send_refusal(MGT_CONN& c, const SVRMGT_REQ_SPEC& spec, ULONG param2) {
    if (spec.reply_type == 0)
        return Mgt_next::read_on;
    if (spec.reply_size <= sizeof(MGTMSG_HDR))
        return Mgt_send_hdr(c, spec.reply_type, MGTI_HOST_OP_REFUSED, param2);
    // The largest fixed reply is the client information (30,664 bytes): written from a zeroed message.
    Mgt_prepare(&c.cliinfo_msg.hdr, sizeof c.cliinfo_msg, spec.reply_type);
    c.cliinfo_msg.hdr.param = MGTI_HOST_OP_REFUSED;
    c.cliinfo_msg.hdr.param2 = param2;
    SYS_ASSERT(spec.reply_size <= sizeof c.cliinfo_msg);
    bool ok = Mgt_write(c, &c.cliinfo_msg, spec.reply_size);
    Mgt_prepare(&c.cliinfo_msg.hdr, sizeof c.cliinfo_msg, MGTMSG_CLIINFO_GET_RPY_MSG);
    return ok ? Mgt_next::read_on : Mgt_next::close;
}

int Mgt_ask_host(MGT_CONN& c, ULONG host_id, ULONG type, const void* body, ULONG len,
                 const char* no_conn_trace, std::vector<UCHAR>* reply) {
    return Svrmgt_send_request(c.ps, &c.pc->rpyslot, host_id, type, body, len, SVRMGT_WAIT_MS, reply,
                               no_conn_trace);
}

bool Mgt_sender_trusted(MGT_CONN& c) {
    return sender_trusted(c);
}

// ---- the thread
// ---------------------------------------------------------------------------------------------

void* Mgtconn_receiver(void* arg) {
    Svrmgt_set_role(SVRMGT_ROLE_CONN);
    auto* pc = static_cast<SVRMGT_CDESCR*>(arg);
    SYS_ASSERT_TEXT(pc != NULL && pc->code == SVRMGT_CDESCR_CODE, "pcdescr->code == SVRMGT_CDESCR_CODE");
    SVRMGT_STATE* ps = pc->psvrmgt;
    SVRMGT_CHECK(ps);
    // The server's clean-up closes open connections and clears their handles under the lock, also one whose
    // receiver has only just started: the handle is read once, under that lock.
    COMM_HDL hdl;
    {
        Sys_spin_guard g(&ps->slock);
        hdl = pc->hdl;
    }
    if (hdl == NULL_COMM_HDL) {
        Sys_trace(0, "Tr [mgt-mcr 0]\n");
        return nullptr;
    }
    Sys_trace(6, "Mgtconn_receiver: start\n");
    SYS_ASSERT_TEXT(ps->plocal != NULL && ps->plocal->code == SVRMGT_HSDESCR_CODE &&
                        ps->plocal->hstat.hinfo.host_id != 0,
                    "psvrmgt->plocal != NULL && plocal->hinfo.host_id != 0");
    auto* pconn = new (std::nothrow) MGT_CONN;
    SYS_ASSERT_TEXT(pconn != NULL, "pconn != NULL");
    MGT_CONN& c = *pconn;
    c.ps = ps;
    c.pc = pc;
    c.hdl = hdl;
    c.peer = pc->peer_host;
    c.ssl = pc->ssl;
    c.req_counter = 1;
    c.nhdrs = 0;
    c.prio_raised = false;
    std::snprintf(c.peer_text, sizeof c.peer_text, "%s",
                  c.peer == SVRMGT_LOOPBACK ? "local client" : Sys_ipstr(c.peer));
    c.hlist_room = kHlistInitRoom;
    c.hlist = static_cast<UCHAR*>(
        Sys_malloc(sizeof(MGTMSG_HLIST) + kHlistInitRoom * sizeof(MGTI_HLIST_ENTRY), SVRMGT_ORIGIN_HLIST));
    SYS_ASSERT_TEXT(c.hlist != NULL, "phlist != NULL");
    prepare_replies(c);
    {
        Sys_spin_guard g(&ps->slock);
        c.statver = ps->statver;
    }
    conn_trace(c, "Received new");
    Mgt_next next = serve(c);
    Sys_free(c.hlist);
    if (next != Mgt_next::end_now)
        close_conn(c);
    delete pconn;
    return nullptr;
}

// mgt_svr_info: the management requests that read the daemon's own state or act store-wide: store,
// partition, performance and load information, the region status map, remote clients, remote-store
// commands and gateways, and authorization (the client information and statistics: mgt_svr_clireq.cpp).
// Requests whose work comes with a feature this build does not carry yet (remote-store replication,
// authorization) are answered with param -2 (not served) after their body is read, and the absent feature is
// named in the trace.
#include <cstring>
#include <string>
#include <vector>

#include "server/mgt_svr_check.h"
#include "server/mgt_svr_conn.h"
#include "server/mgt_svr_memb.h"

Mgt_next Mgt_store_info(MGT_CONN& c, const MGTMSG_HDR& req) {
    (void)req;
    SVRMGT_STATE* ps = c.ps;
    Mgt_prepare(&c.storinfo_msg.hdr, sizeof c.storinfo_msg, MGTMSG_STORINFO_GET_RPY_MSG);
    MGTI_STOR_INFO& si = c.storinfo_msg.storinfo;
    {
        Sys_spin_guard g(&ps->slock);
        // The store-wide statistics and the not-ready partitions are those of the last global status of the
        // membership exchange (sums over the members).
        const SVRMGT_GLOBSTAT* last = ps->plast_glob;
        bool not_ready = false;
        for (ULONG w : last->notready_vec)
            not_ready |= w != 0;
        si.status = ps->mtree_id == 0      ? MGTI_STORE_UNKNOWN
                    : ps->memb_nhosts == 0 ? MGTI_STORE_INACTIVE
                    : not_ready            ? MGTI_STORE_NOT_READY
                                           : MGTI_STORE_ACTIVE;
        si.num_hosts = ps->memb_nhosts;
        FILT_HOSTSTATS st;
        static_assert(sizeof st == sizeof last->hoststats);
        std::memcpy(&st, last->hoststats, sizeof st);
        Svrmgt_hoststats_to_storinfo(st, &si);
        std::memcpy(si.local_store_name, ps->plocal->hstat.hinfo.lorn_local_name, MGTI_MAX_LORN_NAME - 1);
        si.local_store_name[MGTI_MAX_LORN_NAME - 1] = '\0';
    }
    c.storinfo_msg.hdr.param = MGTI_HOST_OP_DONE;
    return Mgt_write(c, &c.storinfo_msg, sizeof c.storinfo_msg) ? Mgt_next::read_on : Mgt_next::close;
}

Mgt_next Mgt_part_info(MGT_CONN& c, const MGTMSG_HDR& req) {
    (void)req;
    return Mgt_send_hdr(c, MGTMSG_PARTINFO_GET_RPY_MSG, MGTI_HOST_OP_REFUSED, 0);
}

Mgt_next Mgt_perf_info(MGT_CONN& c, const MGTMSG_HDR& req) {
    (void)req;
    Mgt_prepare(&c.perf_msg.hdr, sizeof c.perf_msg, MGTMSG_PERFINFO_GET_RPY_MSG);
    FILT_STATE* pf = Svrmgt_filt(c.ps);
    if (pf == nullptr)
        return Mgt_send_refusal(c, *Svrmgt_req_spec(MGTMSG_PERFINFO_GET_MSG)); // the service is down
    FILT_HOSTSTATS st;
    Filt_init_hoststats(&st);
    Filt_get_hoststats(pf, &st);
    // The cumulative counts run creates, updates, reads, removes; the reply lists reads first.
    c.perf_msg.perfinfo.reads = st.tot1_4[2];
    c.perf_msg.perfinfo.updates = st.tot1_4[1];
    c.perf_msg.perfinfo.creates = st.tot1_4[0];
    c.perf_msg.perfinfo.removes = st.tot1_4[3];
    c.perf_msg.hdr.param = MGTI_HOST_OP_DONE;
    return Mgt_write(c, &c.perf_msg, sizeof c.perf_msg) ? Mgt_next::read_on : Mgt_next::close;
}

Mgt_next Mgt_load_info(MGT_CONN& c, const MGTMSG_HDR& req) {
    (void)req;
    MGTMSG_LOADINFO m;
    Mgt_prepare(&m.hdr, sizeof m, MGTMSG_LOADINFO_GET_RPY_MSG);
    std::memset(&m.loadinfo, 0, sizeof m.loadinfo);
    if (!Svrmgt_load_info(c.ps, &m.loadinfo))
        return Mgt_send_refusal(c, *Svrmgt_req_spec(MGTMSG_LOADINFO_GET_MSG)); // the layer is down
    m.hdr.param = MGTI_HOST_OP_DONE;
    return Mgt_write(c, &m, sizeof m) ? Mgt_next::read_on : Mgt_next::close;
}

Mgt_next Mgt_region_map(MGT_CONN& c, const MGTMSG_HDR& req) {
    (void)req;
    Sys_trace(6, "Get host list.\n");
    // Made per request, zeroed: a thread_local array would take its room in the thread-local storage that
    // every thread of the daemon gets at its start (one per management connection, one per client's).
    std::vector<MGTI_HMP_ENTRY> map(MGTI_MAX_NPART);
    {
        Sys_spin_guard g(&c.ps->slock);
        for (ULONG p = 0; p < MGTI_MAX_NPART; p++) {
            const ULONG m = c.ps->mastlist[p];
            map[p].status = Svrmgt_region_status(c.ps->plast_glob, p, m);
            if (m == SVRMGT_NHOSTS_NONE)
                continue;
            map[p].master =
                c.ps->mtree_ok ? Mtree_get_host_info(&c.ps->mtree, m, nullptr, nullptr, nullptr, nullptr) : 0;
        }
    }
    MGTMSG_HDR* h = Mgt_reply_hdr(c, MGTMSG_HMPSTAT_RPY_MSG, MGTI_HOST_OP_DONE, 0);
    if (!Mgt_write(c, h, sizeof *h) || !Mgt_write(c, map.data(), map.size() * sizeof map[0]))
        return Mgt_next::close;
    return Mgt_next::read_on;
}

Mgt_next Mgt_remote_clients(MGT_CONN& c, const MGTMSG_HDR& req) {
    (void)req;
    FILT_STATE* pf = Svrmgt_filt(c.ps);
    if (pf == nullptr)
        return Mgt_send_hdr(c, MGTMSG_REMCLI_RPY_MSG, MGTI_HOST_OP_REFUSED, 0, 0); // the service is down
    MGTI_REMCLI_CONFIG* list = nullptr;
    const int n = Filt_get_remcli_config(pf, &list);
    if (n < 0) {
        // The list could not be allocated: nothing is announced.
        return Mgt_send_hdr(c, MGTMSG_REMCLI_RPY_MSG, MGTI_HOST_OP_DONE_ERR, 0, 0);
    }
    const ULONG len = ULONG(n) * ULONG(sizeof(MGTI_REMCLI_CONFIG));
    bool ok = Mgt_send_hdr(c, MGTMSG_REMCLI_RPY_MSG, MGTI_HOST_OP_DONE, 0, len) == Mgt_next::read_on;
    if (ok && n > 0)
        ok = Mgt_write(c, list, len);
    if (list != nullptr)
        Sys_free(list);
    return ok ? Mgt_next::read_on : Mgt_next::close;
}

Mgt_next Mgt_cli_cmd(MGT_CONN& c, const MGTMSG_HDR& req) {
    char name[MGTI_MAX_STORE_NAME];
    if (!Mgt_read_body(c, name, sizeof name))
        return Mgt_next::close;
    // The name is the requester's: a malformed one is refused with a trace.
    if (name[0] != '\0' && !Svrmgt_store_name_ok(name)) {
        Sys_trace(0, "Mgtconn_receiver: remote-store command from %s refused: malformed store name\n",
                  c.peer_text);
        return Mgt_send_hdr(c, MGTMSG_CLICMD_RPY_MSG, MGTI_HOST_OP_REFUSED, 0);
    }
    Sys_trace(6, "Mgtconn_receiver: recvd clicmd request\n");
    const LONG result = Svrmgt_remstore_cmd(c.ps, ULONG(req.param), name);
    return Mgt_send_hdr(c, MGTMSG_CLICMD_RPY_MSG, result, 0);
}

Mgt_next Mgt_active_gateways(MGT_CONN& c, const MGTMSG_HDR& req) {
    (void)req;
    Sys_trace(6, "Mgtconn_receiver: recvd active gateways get request\n");
    char name[MGTI_MAX_STORE_NAME];
    if (!Mgt_read_body(c, name, sizeof name))
        return Mgt_next::close;
    if (!Svrmgt_store_name_ok(name))
        return Mgt_send_refusal(c, *Svrmgt_req_spec(MGTMSG_CLIACT_GET_MSG));
    Mgt_prepare(&c.gwy_msg.hdr, sizeof c.gwy_msg, MGTMSG_CLIACT_GET_RPY_MSG);
    std::memcpy(c.gwy_msg.rem_info.name, name, MGTI_MAX_STORE_NAME - 1);
    c.gwy_msg.hdr.param = MGTI_HOST_OP_DONE;
    return Mgt_write(c, &c.gwy_msg, sizeof c.gwy_msg) ? Mgt_next::read_on : Mgt_next::close;
}

Mgt_next Mgt_local_gateways(MGT_CONN& c, const MGTMSG_HDR& req) {
    (void)req;
    Sys_trace(6, "Mgtconn_receiver: recvd local gateways get request\n");
    char name[MGTI_MAX_STORE_NAME];
    if (!Mgt_read_body(c, name, sizeof name))
        return Mgt_next::close;
    Mgt_prepare(&c.gwy_msg.hdr, sizeof c.gwy_msg, MGTMSG_LCLGWY_GET_RPY_MSG);
    MGTI_REM_INFO& ri = c.gwy_msg.rem_info;
    {
        Sys_spin_guard g(&c.ps->slock);
        QUEUE* hq = Svrmgt_queue(c.ps, SVRMGT_Q_HOSTS);
        ULONG steps = 0;
        for (LINK* l = Queue_front(hq); l != nullptr; l = Queue_next(hq, l)) {
            SYS_ASSERT_TEXT(++steps < SVRMGT_MAX_LOOP, "FALSE");
            const MGTI_HOST_INFO& h = reinterpret_cast<SVRMGT_HSDESCR*>(l)->hstat.hinfo;
            if (h.gateway_ip == 0 || ri.num_gateways >= MGTI_OLD_MAX_REM_GATEWAYS)
                continue;
            SYS_ASSERT_TEXT(h.ssl_svr_port != 0, "phinfo->ssl_svr_port != 0");
            MGTI_REM_GATEWAY& gw = ri.gateways[ri.num_gateways++];
            gw.ip = h.gateway_ip == 0xFFFFFFFFu ? h.host_id : h.gateway_ip;
            gw.svr_port = c.ssl ? h.ssl_svr_port : h.svr_port;
        }
    }
    c.gwy_msg.hdr.param = MGTI_HOST_OP_DONE;
    return Mgt_write(c, &c.gwy_msg, sizeof c.gwy_msg) ? Mgt_next::read_on : Mgt_next::close;
}

namespace {

// What a request's fields must be before the authorization module sees them: names terminated within their
// fields and free of double quotes, permissions and timeouts that fit together, a listing that asks for
// something. 0, or the error value of the field refused.
ULONG auth_fields_errval(ULONG type, const MGTMSG_AUTH_INFO& b) {
    const bool all_apps = b.app_id == AUTH_ALL_APPS && b.app_name[0] == '\0';
    if (!Auth_text_ok(b.app_name, sizeof b.app_name, MGTI_AUTH_APPNM_LEN))
        return 79;
    if (!Auth_text_ok(b.user_name, sizeof b.user_name, MGTI_MAX_USER_NAME_LEN))
        return 82;
    if (!Auth_text_ok(b.provider_path, sizeof b.provider_path, MGTI_MAX_AUTH_PROV_PATH_LEN))
        return 81;
    switch (type) {
    case MGTMSG_AUTH_NAME_MSG:
        if (b.app_name[0] == '\0')
            return 79;
        if (b.method > MGTI_AUTH_METHOD_MIXED)
            return 80;
        if ((b.method == MGTI_AUTH_METHOD_CUSTOM || b.method == MGTI_AUTH_METHOD_MIXED) &&
            b.provider_path[0] == '\0')
            return 81;
        return 0;
    case MGTMSG_AUTH_USER_MSG:
        if (b.app_name[0] == '\0')
            return 79;
        if (b.user_name[0] == '\0')
            return 82;
        if ((b.permissions & ~VESKAUTH_PERMISSION_MASK_VALID) != 0)
            return 83;
        if (b.permissions == 0 ? b.login_timeout != 0
                               : b.login_timeout < 1 || b.login_timeout > VESKAUTH_TIMEOUT_MAX_S)
            return 94;
        return 0;
    case MGTMSG_AUTH_LIST_MSG:
        if (b.list_names == 0 && b.list_users == 0)
            return 80;
        if (b.user_name[0] != '\0' && b.list_users == 0)
            return 82;
        return all_apps || b.app_name[0] != '\0' ? 0 : 79;
    default:
        return all_apps || b.app_name[0] != '\0' ? 0 : 79;
    }
}

// The namespace selector of a request: every application, or the one its name gives (the id the request
// carries is not taken on trust).
ULONG auth_app_of(const MGTMSG_AUTH_INFO& b) {
    if (b.app_name[0] == '\0')
        return AUTH_ALL_APPS;
    ULONG id = AUTH_ALL_APPS;
    if (Vesklib_convert_appname_to_app_id(b.app_name, ULONG(std::strlen(b.app_name)), &id) != 1)
        return AUTH_ALL_APPS - 1; // matches nothing
    return id;
}

} // namespace

Mgt_next Mgt_auth(MGT_CONN& c, const MGTMSG_HDR& req) {
    ULONG len = 0;
    if (!Svrmgt_request_body(req.msg_type, req.len, *Svrmgt_req_spec(req.msg_type), &len)) {
        Sys_trace(0,
                  "Authorization request %u from %s announces a body of %u bytes; closing the connection.\n",
                  req.msg_type, c.peer_text, req.len);
        return Mgt_next::close;
    }
    MGTMSG_AUTH_INFO b{};
    if (len != 0 && (len != sizeof b || !Mgt_read_body(c, &b, len)))
        return Mgt_next::close;
    FILT_STATE* pf = Svrmgt_filt(c.ps);
    if (pf == nullptr)
        return Mgt_send_hdr(c, req.msg_type + 1, AUTH_ERR_NOT_STARTED, 0, 0);
    AUTH_STATE* pa = &pf->auth;
    if (req.msg_type != MGTMSG_AUTH_CLEAR_MSG) {
        if (ULONG ev = auth_fields_errval(req.msg_type, b)) {
            Sys_trace(0, "Authorization request %u from %s refused: a field is invalid (%u).\n", req.msg_type,
                      c.peer_text, ev);
            return Mgt_send_hdr(c, req.msg_type + 1, MGTI_HOST_OP_FAILED_VAL, ev, 0);
        }
    }
    const char* user = b.user_name[0] != '\0' ? b.user_name : nullptr;
    std::vector<MGTI_AUTH_LIST> recs;
    int rc = 1;
    switch (req.msg_type) {
    case MGTMSG_AUTH_NAME_MSG:
        rc = Auth_mgt_set_name(pa, b.app_name, b.method,
                               b.provider_path[0] != '\0' ? b.provider_path : nullptr);
        if (rc != 1)
            Sys_trace(0, "Tr [mgt-cr-an 0] %d %d\n", (int)b.app_id, rc);
        break;
    case MGTMSG_AUTH_USER_MSG:
        rc = Auth_mgt_set_user(pa, b.app_name, b.user_name, b.def_cred, b.permissions, b.login_timeout);
        if (rc != 1 && rc != AUTH_ERR_APP_WRONG_METHOD)
            Sys_trace(0, "Tr [mgt-cr-au 0] %d %d\n", (int)b.app_id, rc);
        break;
    case MGTMSG_AUTH_LIST_MSG:
        rc = Auth_mgt_list(pa, auth_app_of(b), user, b.list_names != 0, b.list_users != 0, &recs);
        if (rc != 1)
            Sys_trace(0, "Tr [mgt-cr-as 0] %d\n", rc);
        break;
    case MGTMSG_AUTH_CLEAR_MSG:
        rc = Auth_mgt_clear(pa);
        if (rc != 1)
            Sys_trace(0, "Tr [mgt-cr-ac 0] %d\n", rc);
        break;
    case MGTMSG_AUTH_CLEAR_U_MSG:
        rc = Auth_mgt_clear_user(pa, auth_app_of(b), user);
        if (rc != 1)
            Sys_trace(0, "Tr [mgt-cr-acu 0] %d\n", rc);
        break;
    case MGTMSG_AUTH_LIST_L_MSG:
        rc = Auth_svc_list_logins(pa, auth_app_of(b), user, &recs);
        if (rc != 1)
            Sys_trace(0, "Tr [mgt-cr-all 0] %d\n", rc);
        break;
    case MGTMSG_AUTH_CLEAR_L_MSG:
        rc = Auth_svc_clear_logins(pa, auth_app_of(b), user);
        if (rc != 1)
            Sys_trace(0, "Tr [mgt-cr-acl 0] %d\n", rc);
        break;
    default:
        return Mgt_next::close;
    }
    const ULONG out = ULONG(recs.size() * sizeof(MGTI_AUTH_LIST));
    if (Mgt_send_hdr(c, req.msg_type + 1, rc, 0, out) != Mgt_next::read_on)
        return Mgt_next::close;
    if (out > 0 && !Mgt_write(c, recs.data(), out))
        return Mgt_next::close;
    return Mgt_next::read_on;
}

// mgt_svr_info: the management requests that read the daemon's own state or act store-wide: store,
// partition, performance and load information, the region status map, remote clients, remote-store
// commands and gateways, and authorization (the client information and statistics: mgt_svr_clireq.cpp). Requests whose work comes with a
// feature this build does not carry yet (remote-store replication, authorization) are answered with param -2
// (not served) after their body is read, and the absent feature is named in the trace.
#include <cstring>
#include <string>
#include <vector>

#include "server/mgt_svr_conn.h"
#include "server/mgt_svr_memb.h"

namespace {

Mgt_next not_served(MGT_CONN& c, ULONG type, const char* call, const char* feature) {
    Svrmgt_absent(call, feature);
    return Mgt_send_refusal(c, *Svrmgt_req_spec(type));
}

} // namespace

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
    static thread_local MGTI_HMP_ENTRY map[MGTI_MAX_NPART];
    {
        Sys_spin_guard g(&c.ps->slock);
        for (ULONG p = 0; p < MGTI_MAX_NPART; p++) {
            std::memset(&map[p], 0, sizeof map[p]);
            const ULONG m = c.ps->mastlist[p];
            map[p].status = Svrmgt_region_status(c.ps->plast_glob, p, m);
            if (m == SVRMGT_NHOSTS_NONE)
                continue;
            map[p].master =
                c.ps->mtree_ok ? Mtree_get_host_info(&c.ps->mtree, m, nullptr, nullptr, nullptr, nullptr) : 0;
        }
    }
    MGTMSG_HDR* h = Mgt_reply_hdr(c, MGTMSG_HMPSTAT_RPY_MSG, MGTI_HOST_OP_DONE, 0);
    if (!Mgt_write(c, h, sizeof *h) || !Mgt_write(c, map, sizeof map))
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
    (void)req;
    char name[MGTI_MAX_STORE_NAME];
    if (!Mgt_read_body(c, name, sizeof name))
        return Mgt_next::close;
    return not_served(c, MGTMSG_CLICMD_MSG, "Svrmgt_read_repl_obj", "remote-store replication commands");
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

Mgt_next Mgt_auth(MGT_CONN& c, const MGTMSG_HDR& req) {
    ULONG len = 0;
    if (!Svrmgt_request_body(req.msg_type, req.len, *Svrmgt_req_spec(req.msg_type), &len)) {
        Sys_trace(0,
                  "Authorization request %u from %s announces a body of %u bytes; closing the connection.\n",
                  req.msg_type, c.peer_text, req.len);
        return Mgt_next::close;
    }
    if (!Mgt_skip_body(c, len))
        return Mgt_next::close;
    Svrmgt_absent("Auth_mgt", "authorization");
    return Mgt_send_hdr(c, req.msg_type + 1, MGTI_HOST_OP_REFUSED, 0, 0);
}

// mgt_svr_clireq: the management requests on the host's client information: reading it (request 27; provider
// credentials only to senders trusted with changes, masked for everyone else), storing a new record (29:
// checked, installed, written to the client parameters file and pushed to every other host), and the client
// statistics gathered from every active host (31). The record read carries each remote store's live
// replication state, and a new record stops the replications to the stores it drops.
#include <cstring>
#include <memory>

#include "server/mgt_svr_cliinfo.h"
#include "server/mgt_svr_conn.h"
#include "server/mgt_svr_req.h"
#include "server/mgt_svr_walk.h"

namespace {

// The record as a reply carries it: no address of this process, and the live replication state of each store.
void reply_record(MGTI_CLI_INFO* ci) {
    for (MGTI_STORE_ACC& acc : ci->store_acc)
        if (acc.kind != MGTI_STORE_ACC_NOTIFY &&
            strncmp(acc.win_svc, MGTI_GCP_ADAPTER_WIN_SVC, MGTI_MAX_SVC_NAME) == 0)
            Params_set_saf_token(&acc, nullptr);
    for (MGTI_REM_INFO& r : ci->rem_info) {
        r.rt_word88 = MGTI_STORE_INACTIVE;
        r.rt_word92 = 0;
        r.num_active = 0;
        r.rt_byte104 = 0;
    }
}

// Pushes the state's record to every other host (inter-host request 14). The result is a failure when any
// host that answered could not save it, or when there were hosts to ask and none answered; hosts that cannot
// be reached take the record later through parameter synchronisation.
LONG push_to_hosts(MGT_CONN& c) {
    std::unique_ptr<SVRMGT_CLICOPY> snap = Svrmgt_cliinfo_snapshot(c.ps);
    const std::vector<UCHAR> msg = Svrmgt_cliinfo_msg(*snap, SVRMGT_MSG_CLIENT_SV);
    const UCHAR* body = msg.data() + sizeof(SVRMGT_MSG);
    const ULONG body_len = ULONG(msg.size() - sizeof(SVRMGT_MSG));
    ULONG asked = 0, answered = 0;
    bool failed = false;
    walk_hosts(c.ps, [&](const HostRef& h) {
        if (h.local)
            return true;
        asked++;
        std::vector<UCHAR> rpy;
        int r = Mgt_ask_host(c, h.host_id, SVRMGT_MSG_CLIENT_SV, body, body_len, "Tr [mgt-mcr 8] %s\n", &rpy);
        if (r != 1)
            return true;
        answered++;
        const LONG p = Svrmgt_rpy_param(rpy);
        if (p != MGTI_HOST_OP_DONE) {
            Sys_trace(0, "Host %s could not save the client parameters (%d).\n", Sys_ipstr(h.host_id),
                      (int)p);
            failed = true;
        }
        return true;
    });
    if (failed)
        return MGTI_HOST_OP_DONE_ERR;
    if (asked > 0 && answered == 0) {
        Sys_trace(0, "No other host answered when the client parameters were sent (%u asked).\n",
                  (unsigned)asked);
        return MGTI_HOST_OP_NO_ANSWER;
    }
    return MGTI_HOST_OP_DONE;
}

// A record that breaks the protocol is refused; its blobs may follow unread, so the connection ends.
Mgt_next refuse_record(MGT_CONN& c, const char* why) {
    Sys_trace(0, "Client information from %s refused: %s.\n", c.peer_text, why);
    Mgt_send_hdr(c, MGTMSG_CLIINFO_SET_RPY_MSG, MGTI_HOST_OP_REFUSED, 0);
    return Mgt_next::close;
}

} // namespace

Mgt_next Mgt_cli_info_get(MGT_CONN& c, const MGTMSG_HDR& req) {
    (void)req;
    Sys_trace(6, "Mgtconn_receiver: recvd cliinfo get request\n");
    std::unique_ptr<SVRMGT_CLICOPY> snap = Svrmgt_cliinfo_snapshot(c.ps);
    Mgt_prepare(&c.cliinfo_msg.hdr, sizeof c.cliinfo_msg, MGTMSG_CLIINFO_GET_RPY_MSG);
    MGTI_CLI_INFO& ci = c.cliinfo_msg.cliinfo;
    ci = snap->rec;
    reply_record(&ci);
    // Each remote store shows the live state of this host's replication to it.
    if (FILT_STATE* pf = Svrmgt_filt(c.ps); pf != nullptr && pf->pstormgt != nullptr) {
        MGTI_CLI_STATS st{};
        Stor_mgt_get_repl_status(pf->pstormgt, &st);
        Filt_get_clistats(pf, &st);
        for (MGTI_REM_INFO& r : ci.rem_info)
            for (const MGTI_REMSTORE_STATS& e : st.stores)
                if (e.name[0] != '\0' && strncmp(e.name, r.name, MGTI_MAX_STORE_NAME) == 0) {
                    r.rt_word88 = e.status;
                    r.rt_word92 = e.rate;
                    r.num_active = e.gw;
                    r.rt_byte104 = e.sync_all;
                }
    }
    std::vector<SVRMGT_BLOB> blobs = snap->blobs;
    // Provider credentials go only to a sender trusted with changes (which needs them to store the record
    // back); anyone else sees their length and a digest.
    if (!Mgt_sender_trusted(c))
        Svrmgt_mask_credentials(&ci, &blobs);
    c.cliinfo_msg.hdr.param = MGTI_HOST_OP_DONE;
    if (!Mgt_write(c, &c.cliinfo_msg, sizeof c.cliinfo_msg))
        return Mgt_next::close;
    std::vector<UCHAR> tail;
    Svrmgt_append_blobs(blobs, &tail);
    return tail.empty() || Mgt_write(c, tail.data(), ULONG(tail.size())) ? Mgt_next::read_on
                                                                         : Mgt_next::close;
}

Mgt_next Mgt_cli_info_set(MGT_CONN& c, const MGTMSG_HDR& req) {
    (void)req;
    Sys_trace(6, "Mgtconn_receiver: recvd cliinfo set request\n");
    auto rec = std::make_unique<MGTI_CLI_INFO>();
    if (!Mgt_read_body(c, rec.get(), sizeof *rec))
        return Mgt_next::close;
    if (const char* why = Svrmgt_cliset_check(rec.get()))
        return refuse_record(c, why);
    if (const char* why =
            Svrmgt_read_blobs(rec.get(), [&](void* b, ULONG n) { return Mgt_read_body(c, b, n); }))
        return refuse_record(c, why);
    // Stores that the new record drops stop replicating, on this host and in the group's object.
    Svrmgt_repl_drop_removed(c.ps, rec.get());
    Svrmgt_cliinfo_install(c.ps, rec.get(), true);
    LONG result;
    if (Svrmgt_cliinfo_write(c.ps, Svrmgt_cli_origin::copied))
        result = push_to_hosts(c);
    else
        result = MGTI_HOST_OP_DONE_ERR;
    return Mgt_send_hdr(c, MGTMSG_CLIINFO_SET_RPY_MSG, result, 0);
}

Mgt_next Mgt_cli_stats(MGT_CONN& c, const MGTMSG_HDR& req) {
    (void)req;
    SVRMGT_STATE* ps = c.ps;
    Sys_trace(6, "Mgtconn_receiver: recvd clistats get request\n");
    Mgt_prepare(&c.clistat_msg.hdr, sizeof c.clistat_msg, MGTMSG_CLISTAT_GET_RPY_MSG);
    MGTI_CLI_STATS& st = c.clistat_msg.clistat;
    bool active;
    {
        Sys_spin_guard g(&ps->slock);
        const MGTI_CLI_INFO& ci = ps->cliinfo;
        st.num_rem_stores =
            ci.num_rem_stores < MGTI_DEF_MAX_REM_STORES ? ci.num_rem_stores : MGTI_DEF_MAX_REM_STORES;
        for (ULONG i = 0; i < st.num_rem_stores; i++) {
            std::memcpy(st.stores[i].name, ci.rem_info[i].name, MGTI_MAX_STORE_NAME - 1);
            st.stores[i].status = MGTI_STORE_INACTIVE;
            st.stores[i].access_mode = ci.rem_info[i].access_mode;
        }
        active = ps->plocal->hstat.memb_status == SVRMGT_HOST_ACTIVE;
    }
    // This host's statistics, then those of every other active host, merged store by store.
    MGTI_CLI_STATS local{};
    for (MGTI_REMSTORE_STATS& s : local.stores)
        s.status = MGTI_STORE_INACTIVE;
    if (active) {
        if (FILT_STATE* pf = Svrmgt_filt(ps)) {
            if (pf->pstormgt != nullptr)
                Stor_mgt_get_repl_status(pf->pstormgt, &local);
            Filt_get_clistats(pf, &local);
        }
    }
    walk_hosts(ps, [&](const HostRef& h) {
        {
            Sys_spin_guard g(&ps->slock);
            if (ps->disc_npeers == 0)
                return false;
        }
        if (h.local || !h.active)
            return true;
        std::vector<UCHAR> rpy;
        if (Mgt_ask_host(c, h.host_id, SVRMGT_MSG_CLISTATS_GET, nullptr, 0, "Tr [mgt-mcr 9] %s\n", &rpy) != 1)
            return true;
        MGTI_CLI_STATS answer;
        std::memcpy(&answer, rpy.data() + sizeof(SVRMGT_MSG), sizeof answer);
        Svrmgt_merge_clistats(&local, answer, active);
        return true;
    });
    for (ULONG i = 0; i < st.num_rem_stores; i++) {
        for (const MGTI_REMSTORE_STATS& l : local.stores) {
            if (l.name[0] == '\0' || strncmp(l.name, st.stores[i].name, MGTI_MAX_STORE_NAME) != 0)
                continue;
            st.stores[i].status = l.status;
            st.stores[i].rate = l.rate;
            st.stores[i].gw = l.gw;
            st.stores[i].qlength = l.qlength;
            st.stores[i].sync_all = l.sync_all;
            st.stores[i].access_mode = l.access_mode;
            break;
        }
    }
    c.clistat_msg.hdr.param = MGTI_HOST_OP_DONE;
    return Mgt_write(c, &c.clistat_msg, sizeof c.clistat_msg) ? Mgt_next::read_on : Mgt_next::close;
}

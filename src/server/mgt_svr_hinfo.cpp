// mgt_svr_hinfo: the management requests about hosts: the host list (types 1 and 58), one host's record
// (3), a change of a host's parameters (5) and the wait for the next host status change (15). The status a
// client sees for a host (its display status) follows the rules of Svrmgt_display_*; the last value shown
// is kept per descriptor, so that a change bumps the status version once for every waiting connection.
#include <cstring>

#include "server/mgt_svr_conn.h"
#include "server/mgt_svr_req.h"

namespace {

constexpr ULONG kOldHostListMax = 64;
constexpr ULONG kStatusWaitMs = 5000;
constexpr ULONG kStatusWaits = 2;

// The inputs of the display rules for descriptor d; under the state's lock.
SVRMGT_DISP_IN disp_in(SVRMGT_STATE* ps, const SVRMGT_HSDESCR* d, const MGTI_HOST_INFO& rec) {
    const MGTI_HOST_INFO& L = ps->plocal->hstat.hinfo;
    SVRMGT_DISP_IN in{};
    in.use_multicast = L.use_multicast != 0;
    in.in_group = ps->mtree_id != 0;
    in.disc_found = ps->disc_npeers != 0;
    in.local_loopback = L.host_id == SVRMGT_LOOPBACK;
    in.is_local = d == ps->plocal;
    in.glob_op = ps->plocal->hstat.glob_op;
    in.status = rec.status;
    in.pending_cmd = d->pending_cmd;
    in.not_ready = rec.not_ready != 0;
    return in;
}

// Records what was shown; true when it differs from what was shown before.
bool note_displayed(SVRMGT_HSDESCR* d, const SVRMGT_DISP_OUT& out) {
    if (out.clear_mark)
        d->pending_cmd = 0;
    bool changed = d->last_displayed != out.status;
    d->last_displayed = out.status;
    return changed;
}

// Grows the host-list buffer for n entries (outside the lock).
void grow_hlist(MGT_CONN& c, ULONG n) {
    void* p = Sys_realloc(c.hlist, sizeof(MGTMSG_HLIST) + size_t(n) * sizeof(MGTI_HLIST_ENTRY),
                          SVRMGT_ORIGIN_HLIST);
    SYS_ASSERT_TEXT(p != NULL, "phlist != NULL");
    c.hlist = static_cast<UCHAR*>(p);
    c.hlist_room = n;
}

// Fills the host list for at most max hosts; returns the count, or 0 when the buffer must grow first.
ULONG fill_hlist(MGT_CONN& c, ULONG max, bool* pchanged, ULONG* pneeded) {
    SVRMGT_STATE* ps = c.ps;
    Sys_spin_guard g(&ps->slock);
    ULONG n = ps->nhsdescr;
    SYS_ASSERT_TEXT(n <= MGTI_MAX_NHOSTS, "nhsdescr <= MGTI_MAX_NHOSTS");
    if (n > max)
        n = max;
    if (c.hlist_room < n) {
        *pneeded = n;
        return 0;
    }
    MGTMSG_HLIST head;
    Mgt_prepare(&head.hdr, sizeof head, MGTMSG_HLIST_RPY_MSG);
    head.hdr.param = MGTI_HOST_OP_DONE;
    head.listsz = n;
    std::memcpy(c.hlist, &head, sizeof head);
    auto* e = reinterpret_cast<MGTI_HLIST_ENTRY*>(c.hlist + sizeof head);
    QUEUE* hq = Svrmgt_queue(ps, SVRMGT_Q_HOSTS);
    ULONG i = 0;
    for (LINK* l = Queue_front(hq); l != nullptr && i < n; l = Queue_next(hq, l), i++) {
        auto* d = reinterpret_cast<SVRMGT_HSDESCR*>(l);
        SVRMGT_DISP_OUT out = Svrmgt_display_in_list(disp_in(ps, d, d->hstat.hinfo));
        *pchanged |= note_displayed(d, out);
        std::memset(&e[i], 0, sizeof e[i]);
        e[i].host_id = d->hstat.hinfo.host_id;
        e[i].is_local = d == ps->plocal ? 1 : 0;
        e[i].status = out.status;
    }
    SYS_ASSERT_TEXT(i == n, "host queue holds nhsdescr descriptors");
    if (n == 0)
        *pneeded = 0;
    return n;
}

Mgt_next local_host_info(MGT_CONN& c, bool* pchanged) {
    SVRMGT_STATE* ps = c.ps;
    {
        Sys_spin_guard g(&ps->slock);
        MGTI_HOST_INFO& L = ps->plocal->hstat.hinfo;
        c.hinfo_msg.hinfo = L;
        SVRMGT_DISP_OUT out = Svrmgt_display_local(disp_in(ps, ps->plocal, L));
        *pchanged = note_displayed(ps->plocal, out);
        c.hinfo_msg.hinfo.status = out.status;
    }
    // The object statistics and the address that handles local clients' events come from the request
    // service, asked outside the state's lock.
    Svrmgt_refresh_local_hoststats(ps, &c.hinfo_msg.hinfo);
    c.hinfo_msg.hdr.param = MGTI_HOST_OP_DONE;
    return Mgt_next::read_on;
}

Mgt_next remote_host_info(MGT_CONN& c, ULONG host, bool* pchanged) {
    SVRMGT_STATE* ps = c.ps;
    {
        Sys_spin_guard g(&ps->slock);
        SVRMGT_HSDESCR* d = Svrmgt_lookup_host(ps, host);
        if (d == nullptr) {
            std::memset(&c.hinfo_msg.hinfo, 0, sizeof c.hinfo_msg.hinfo);
            c.hinfo_msg.hdr.param = MGTI_HOST_OP_NO_CONN;
            return Mgt_next::read_on;
        }
        SYS_ASSERT_TEXT(d->hstat.hinfo.host_id == host, "phsdescr->hinfo.host_id == host_id");
        c.hinfo_msg.hinfo = d->hstat.hinfo;
    }
    std::vector<UCHAR> rpy;
    int r = Mgt_ask_host(c, host, SVRMGT_MSG_HINFO_GET, nullptr, 0, "Tr [mgt-mcr 1] %s\n", &rpy);
    *pchanged = false;
    if (r != 1) {
        // Without an answer the last known record goes back with no status.
        c.hinfo_msg.hinfo.status = 0;
        c.hinfo_msg.hdr.param = r;
        return Mgt_next::read_on;
    }
    std::memcpy(&c.hinfo_msg.hinfo, rpy.data() + sizeof(SVRMGT_MSG), sizeof c.hinfo_msg.hinfo);
    c.hinfo_msg.hinfo.is_local = 0;
    Sys_spin_guard g(&ps->slock);
    if (SVRMGT_HSDESCR* d = Svrmgt_lookup_host(ps, host)) {
        SVRMGT_DISP_OUT out = Svrmgt_display_remote(disp_in(ps, d, c.hinfo_msg.hinfo));
        *pchanged = note_displayed(d, out);
        c.hinfo_msg.hinfo.status = out.status;
    } else {
        c.hinfo_msg.hinfo.status = 0;
    }
    c.hinfo_msg.hdr.param = MGTI_HOST_OP_DONE;
    return Mgt_next::read_on;
}

} // namespace

Mgt_next Mgt_host_list(MGT_CONN& c, const MGTMSG_HDR& req) {
    Sys_trace(6, "Get host list.\n");
    const ULONG max = req.msg_type == MGTMSG_HLIST_GET_OLD_MSG ? kOldHostListMax : MGTI_MAX_NHOSTS;
    bool changed = false;
    ULONG n;
    for (ULONG tries = 0;; tries++) {
        SYS_ASSERT_TEXT(tries < SVRMGT_MAX_LOOP, "FALSE");
        ULONG needed = 0;
        n = fill_hlist(c, max, &changed, &needed);
        if (needed == 0)
            break;
        grow_hlist(c, needed); // the count may change meanwhile: fill again
    }
    bool ok = Mgt_write(c, c.hlist, ULONG(sizeof(MGTMSG_HLIST) + n * sizeof(MGTI_HLIST_ENTRY)));
    if (changed)
        Svrmgt_update_status(c.ps);
    return ok ? Mgt_next::read_on : Mgt_next::close;
}

Mgt_next Mgt_host_info(MGT_CONN& c, const MGTMSG_HDR& req) {
    const ULONG host = ULONG(req.param);
    Sys_trace(6, "Get host in2fo for h %s.\n", Sys_ipstr(host));
    if (host == MGTI_NULL_HOSTID || host == MGTI_ALL_HOSTS)
        return Mgt_send_refusal(c, *Svrmgt_req_spec(MGTMSG_HINFO_GET_MSG));
    Mgt_prepare(&c.hinfo_msg.hdr, sizeof c.hinfo_msg, MGTMSG_HINFO_GET_RPY_MSG);
    bool changed = false;
    const bool local = host == SVRMGT_LOOPBACK || host == c.ps->plocal->hstat.hinfo.host_id;
    if (local)
        local_host_info(c, &changed);
    else
        remote_host_info(c, host, &changed);
    bool ok = Mgt_write(c, &c.hinfo_msg, sizeof c.hinfo_msg);
    if (changed)
        Svrmgt_update_status(c.ps);
    return ok ? Mgt_next::read_on : Mgt_next::close;
}

Mgt_next Mgt_set_host_info(MGT_CONN& c, const MGTMSG_HDR& req) {
    const ULONG target = ULONG(req.param);
    MGTI_HOST_INFO R;
    if (!Mgt_read_body(c, &R, sizeof R))
        return Mgt_next::close;
    if (!Svrmgt_hinfo_set_ok(target, &R)) {
        Sys_trace(0,
                  "Host parameter change from %s refused: the record names no usable interface, subnet and "
                  "ports.\n",
                  c.peer_text);
        return Mgt_send_hdr(c, MGTMSG_HINFO_SET_RPY_MSG, MGTI_HOST_OP_REFUSED, target);
    }
    if (!R.is_local) {
        // Meant for another host: passed on through an inter-host request.
        if (Svrmgt_lookup_host(c.ps, target) == nullptr)
            return Mgt_send_hdr(c, MGTMSG_HINFO_SET_RPY_MSG, MGTI_HOST_OP_NO_CONN, 0);
        std::vector<UCHAR> rpy;
        int r = Mgt_ask_host(c, target, SVRMGT_MSG_HINFO_SET, &R, sizeof R, "Tr [mgt-mcr 2] %s\n", &rpy);
        if (r == 1) {
            r = Svrmgt_rpy_param(rpy);
            if (r == MGTI_HOST_OP_DONE_RESTART) {
                Sys_trace(6, "Conn_rcvr: rem host signalled restarting after sethinfo.\n");
                r = MGTI_HOST_OP_DONE;
            } else if (r != MGTI_HOST_OP_DONE) {
                r = MGTI_HOST_OP_DONE_ERR;
            }
        }
        return Mgt_send_hdr(c, MGTMSG_HINFO_SET_RPY_MSG, r, target);
    }
    SVRMGT_HREC_RESULT res = Svrmgt_apply_local_hinfo(c.ps, &R);
    Mgt_next next = Mgt_send_hdr(c, MGTMSG_HINFO_SET_RPY_MSG, res.r, target);
    if (res.restart)
        Svrmgt_req_restart(c.ps);
    return next;
}

Mgt_next Mgt_await_change(MGT_CONN& c, const MGTMSG_HDR& req) {
    if (ULONG(req.param) != MGTI_ALL_HOSTS)
        return Mgt_send_hdr(c, MGTMSG_AWAIT_CHG_RPY_MSG, MGTI_HOST_OP_REFUSED, req.param2);
    SVRMGT_STATE* ps = c.ps;
    for (ULONG w = 0; w < kStatusWaits; w++) {
        {
            Sys_spin_guard g(&ps->slock);
            if (ps->statver != c.statver)
                break;
            if (!ps->stat_waiters) {
                ps->stat_waiters = 1;
                SYS_ASSERT_TEXT(Barr_reset(&ps->stat_barrier) == 1, "Barr_reset(&psvrmgt->stat_barr) == 1");
            }
            if (c.pc->hdl == NULL_COMM_HDL)
                return Mgt_next::end_now; // the daemon's clean-up closed this connection
        }
        int r = Barr_wait(&ps->stat_barrier, kStatusWaitMs);
        SYS_ASSERT_TEXT(r != -1, "Barr_wait(&psvrmgt->stat_barr) != -1");
        if (r == 1)
            break;
    }
    {
        Sys_spin_guard g(&ps->slock);
        if (c.pc->hdl == NULL_COMM_HDL)
            return Mgt_next::end_now;
        c.statver = ps->statver;
    }
    Sys_trace(6, "Mgtconn_receiver: await cmd completed. Signalling client.\n");
    return Mgt_send_hdr(c, MGTMSG_AWAIT_CHG_RPY_MSG, MGTI_HOST_OP_DONE, MGTI_ALL_HOSTS);
}

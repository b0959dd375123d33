// mgt_svr_clear: store clear and store test. A clear removes one application's objects (or every
// application's) from the whole store; a test checks that the store serves objects. In a group with hosts
// of older builds the daemon asked visits every active host in turn; in a group of current builds one
// store-wide parallel method invocation does the work, which this build does not carry: those paths
// report the invocation as unavailable (trace and result), never a success.
//
// A clear reports a failure when any host failed: every host's answer is gathered, and a later success
// does not hide an earlier failure. A host clears its own store before it answers, so its answer is the
// clear's result.
#include <cstring>

#include "server/mgt_svr_conn.h"
#include "server/mgt_svr_req.h"

namespace {

constexpr ULONG kClearAllBuild = 253; // from this lowest build a clear is one store-wide invocation
constexpr ULONG kErrStoreInactive = 21, kErrTestErrors = 22, kErrNotStarted = 23;

// One host as a walk sees it.
struct HostRef {
    ULONG host_id;
    bool local;
    bool active; // an active member of the store
    bool not_ready;
};

// Visits the host descriptors in host-id order under the management lock of host walks, with the state's
// spin lock released around every visit; the walk cursor moves past a descriptor removed meanwhile. The
// visit returns false to end the walk.
template <class Visit> void walk_hosts(SVRMGT_STATE* ps, Visit visit) {
    SYS_ASSERT(Lock_enter(&ps->locks[1], -1) == 1);
    {
        Sys_spin_guard g(&ps->slock);
        LINK* first = Queue_front(Svrmgt_queue(ps, SVRMGT_Q_HOSTS));
        SYS_ASSERT_TEXT(first != NULL, "host queue not empty");
        ps->walk_cursor[1] = reinterpret_cast<SVRMGT_HSDESCR*>(first);
    }
    for (ULONG steps = 0;; steps++) {
        SYS_ASSERT_TEXT(steps < SVRMGT_MAX_LOOP, "FALSE");
        HostRef h;
        {
            Sys_spin_guard g(&ps->slock);
            SVRMGT_HSDESCR* d = ps->walk_cursor[1];
            if (d == nullptr)
                break;
            LINK* n = Queue_next(Svrmgt_queue(ps, SVRMGT_Q_HOSTS), &d->link);
            ps->walk_cursor[1] = n ? reinterpret_cast<SVRMGT_HSDESCR*>(n) : nullptr;
            h = {d->hstat.hinfo.host_id, d == ps->plocal, d->hstat.memb_status == SVRMGT_HOST_ACTIVE,
                 d->hstat.hinfo.not_ready != 0};
        }
        if (!visit(h))
            break;
    }
    {
        Sys_spin_guard g(&ps->slock);
        ps->walk_cursor[1] = nullptr;
    }
    Lock_exit(&ps->locks[1]);
}

// A reply slot for a thread without a management connection of its own.
class Borrowed_slot {
public:
    explicit Borrowed_slot(SVRMGT_STATE* ps) : ps_(ps), pc_(Svrmgt_get_cdescr(ps)) {}
    ~Borrowed_slot() { Svrmgt_free_cdescr(ps_, pc_); }
    Borrowed_slot(const Borrowed_slot&) = delete;
    Borrowed_slot& operator=(const Borrowed_slot&) = delete;
    SVRMGT_RPYSLOT* slot() { return &pc_->rpyslot; }

private:
    SVRMGT_STATE* ps_;
    SVRMGT_CDESCR* pc_;
};

// Clears the local store's objects of an application; 1 or a failure.
int local_clear(SVRMGT_STATE* ps, ULONG appid) {
    (void)ps;
    (void)appid;
    Svrmgt_absent("Filt_clear", "the client request service (store clear)");
    return MGTI_HOST_OP_DONE_ERR;
}

// The store-wide invocation of the reserved clear or test application. Parallel method invocation is not
// part of this build: the caller is told it is unavailable.
bool invocation_available() {
    Svrmgt_absent("Vesklib_invoke", "parallel method invocation (store clear and store test)");
    return false;
}

bool appid_ok(SVRMGT_STATE* ps, ULONG appid) {
    return appid == MGTI_ALL_APP_IDS || appid <= MGTI_MAX_APP_ID || appid == ps->ra_appid;
}

ULONG lowest_build(SVRMGT_STATE* ps) {
    Sys_spin_guard g(&ps->slock);
    return ps->lowest_ver;
}

// Old groups: every active host clears its own objects; 1 only when every one of them answered 1.
int clear_host_by_host(SVRMGT_STATE* ps, ULONG appid) {
    Borrowed_slot bs(ps);
    int result = 1;
    walk_hosts(ps, [&](const HostRef& h) {
        if (!h.active)
            return true;
        int r;
        if (h.local) {
            r = local_clear(ps, appid);
        } else {
            std::vector<UCHAR> rpy;
            r = Svrmgt_send_request(ps, bs.slot(), h.host_id, SVRMGT_MSG_CLEAR, &appid, sizeof appid,
                                    SVRMGT_WAIT_MS, &rpy, "Tr [mgt-sco 0] %s\n");
            if (r == 1)
                r = Svrmgt_rpy_param(rpy);
        }
        if (r != 1) {
            Sys_trace(0, "Clear of app id %d did not complete on host %s (%d).\n", (int)appid,
                      Sys_ipstr(h.host_id), r);
            result = MGTI_HOST_OP_FAILED_VAL;
        }
        return true;
    });
    return result;
}

// An inactive host asks the active hosts in turn until one carries the clear out.
int clear_through_active_host(SVRMGT_STATE* ps, ULONG appid) {
    Borrowed_slot bs(ps);
    int result = MGTI_HOST_OP_FAILED_VAL;
    walk_hosts(ps, [&](const HostRef& h) {
        if (h.local || !h.active)
            return true;
        if (h.not_ready)
            return false; // -7
        std::vector<UCHAR> rpy;
        int r = Svrmgt_send_request(ps, bs.slot(), h.host_id, SVRMGT_MSG_CLEAR_INACTIVE, &appid, sizeof appid,
                                    SVRMGT_WAIT_MS, &rpy, "Tr [mgt-sco 0] %s\n");
        if (r == 1 && Svrmgt_rpy_param(rpy) == 1) {
            result = 1;
            return false;
        }
        return true;
    });
    return result;
}

} // namespace

int Svrmgt_clear_store(SVRMGT_STATE* ps, ULONG appid) {
    Sys_trace(6, "Svrmgt_clear_store: start for app_id %d\n", (int)appid);
    if (!invocation_available()) {
        Sys_trace(0, "Store clear could not be executed: parallel method invocation is not available.\n");
        return MGTI_HOST_OP_FAILED_VAL;
    }
    return MGTI_HOST_OP_FAILED_VAL;
}

int Svrmgt_clear_appid(SVRMGT_STATE* ps, ULONG appid) {
    SVRMGT_CHECK(ps);
    SYS_ASSERT_TEXT(appid_ok(ps, appid), "app_id == MGTI_ALL_APP_IDS || app_id <= MGTI_MAX_APP_ID");
    Sys_trace(6, "Clear local store requested for app id %d.\n", (int)appid);
    if (lowest_build(ps) < kClearAllBuild)
        return clear_host_by_host(ps, appid);
    bool active, ready;
    {
        Sys_spin_guard g(&ps->slock);
        active = ps->plocal->hstat.memb_status == SVRMGT_HOST_ACTIVE;
        ready = !ps->plocal->hstat.hinfo.not_ready;
    }
    if (active)
        return ready ? Svrmgt_clear_store(ps, appid) : MGTI_HOST_OP_FAILED_VAL;
    return clear_through_active_host(ps, appid);
}

SVRMGT_RESULT Svrmgt_worker_clear(SVRMGT_STATE* ps, ULONG type, ULONG appid, const char* src) {
    if (!appid_ok(ps, appid)) {
        Sys_trace(0, "Clear request for app id %u from remote host %s refused: no such application id.\n",
                  (unsigned)appid, src);
        return {MGTI_HOST_OP_DONE_ERR, 0};
    }
    switch (type) {
    case SVRMGT_MSG_STORE_CLEAR:
        Sys_trace(0, "Clear store requested by remote host %s\n", src);
        return {local_clear(ps, MGTI_ALL_APP_IDS), 0};
    case SVRMGT_MSG_CLEAR:
        Sys_trace(0, "Clear store requested for app id %d by remote host %s\n", (int)appid, src);
        return {local_clear(ps, appid), 0};
    default: {
        Sys_trace(0, "Clear store requested for app_id %d by remote inactive host %s\n", (int)appid, src);
        bool can;
        {
            Sys_spin_guard g(&ps->slock);
            can = ps->lowest_ver >= kClearAllBuild && ps->plocal->hstat.memb_status == SVRMGT_HOST_ACTIVE &&
                  !ps->plocal->hstat.hinfo.not_ready;
        }
        return {can ? Svrmgt_clear_store(ps, appid) : MGTI_HOST_OP_FAILED_VAL, 0};
    }
    }
}

SVRMGT_RESULT Svrmgt_worker_test(SVRMGT_STATE* ps, const char* src) {
    bool new_builds, active, ready;
    {
        Sys_spin_guard g(&ps->slock);
        new_builds = ps->new_builds_only != 0;
        active = ps->plocal->hstat.memb_status == SVRMGT_HOST_ACTIVE;
        ready = !ps->plocal->hstat.hinfo.not_ready;
    }
    if (!new_builds) {
        Sys_trace(0, "Test of local client access requested by remote host %s\n", src);
        Svrmgt_absent("Tester", "the test of local client access");
        return {MGTI_HOST_OP_FAILED_VAL, kErrNotStarted};
    }
    Sys_trace(0, "Store test invocation requested by inactive remote host %s\n", src);
    if (!active || !ready)
        return {MGTI_HOST_OP_FAILED_VAL, kErrNotStarted};
    if (!invocation_available())
        Sys_trace(0, "Store test could not be executed: parallel method invocation is not available.\n");
    return {MGTI_HOST_OP_FAILED_VAL, kErrNotStarted};
}

// ---- the management requests -----------------------------------------------------------------------------

Mgt_next Mgt_clear_store(MGT_CONN& c, const MGTMSG_HDR& req) {
    (void)req;
    SVRMGT_STATE* ps = c.ps;
    LONG result = 1;
    if (lowest_build(ps) < kClearAllBuild) {
        // Every active host in turn; the first failure is what the reply reports.
        walk_hosts(ps, [&](const HostRef& h) {
            if (!h.active)
                return true;
            LONG r;
            if (h.local) {
                Sys_trace(0, "Clear store requested.\n");
                r = local_clear(ps, MGTI_ALL_APP_IDS);
            } else {
                std::vector<UCHAR> rpy;
                r = Svrmgt_send_request(ps, &c.pc->rpyslot, h.host_id, SVRMGT_MSG_STORE_CLEAR, nullptr, 0,
                                        SVRMGT_WAIT_MS, &rpy, "Tr [mgt-mcr 4] %s\n");
                if (r == 1)
                    r = Svrmgt_rpy_param(rpy);
            }
            if (r != 1 && result == 1)
                result = r;
            return true;
        });
    } else {
        Sys_trace(
            0, "Clear store management request from %s for all app. ids. will be initiated on all hosts.\n",
            c.peer_text);
        result = Svrmgt_clear_appid(ps, MGTI_ALL_APP_IDS) == 1 ? MGTI_HOST_OP_DONE : MGTI_HOST_OP_NO_CONN;
    }
    Sys_trace(6, "Mgtconn_receiver: clear store completed. Signalling client.\n");
    return Mgt_send_hdr(c, MGTMSG_STORE_CLEAR_RPY_MSG, result, 0);
}

namespace {

// The store-wide test in a group of current builds.
SVRMGT_RESULT store_wide_test(MGT_CONN& c) {
    SVRMGT_STATE* ps = c.ps;
    bool in_store, active, ready;
    {
        Sys_spin_guard g(&ps->slock);
        in_store = ps->memb_id != 0;
        active = ps->plocal->hstat.memb_status == SVRMGT_HOST_ACTIVE;
        ready = !ps->plocal->hstat.hinfo.not_ready;
    }
    if (!in_store)
        return {MGTI_HOST_OP_FAILED_VAL, kErrStoreInactive};
    if (active) {
        if (!ready)
            return {MGTI_HOST_OP_FAILED_VAL, kErrNotStarted};
        if (!invocation_available())
            Sys_trace(0, "Store test could not be executed: parallel method invocation is not available.\n");
        return {MGTI_HOST_OP_FAILED_VAL, kErrNotStarted};
    }
    // An inactive host has an active one run the test. Without a host that ran it, the test failed.
    SVRMGT_RESULT res{MGTI_HOST_OP_FAILED_VAL, kErrNotStarted};
    walk_hosts(ps, [&](const HostRef& h) {
        if (h.local || !h.active)
            return true;
        if (h.not_ready) {
            res = {MGTI_HOST_OP_FAILED_VAL, kErrNotStarted};
            return false;
        }
        std::vector<UCHAR> rpy;
        int r = Svrmgt_send_request(ps, &c.pc->rpyslot, h.host_id, SVRMGT_MSG_STORE_TEST, nullptr, 0,
                                    SVRMGT_TEST_WAIT_MS, &rpy, "Tr [mgt-mcr 5] %s\n");
        if (r != 1)
            return true;
        if (Svrmgt_rpy_param(rpy) == 1) {
            res = {MGTI_HOST_OP_DONE, 0};
            return false;
        }
        res = {MGTI_HOST_OP_FAILED_VAL, Svrmgt_rpy_param2(rpy)};
        return res.param2 == kErrNotStarted;
    });
    return res;
}

// The test of each host's local client access, in a group with hosts of old builds.
SVRMGT_RESULT per_host_test(MGT_CONN& c) {
    SVRMGT_STATE* ps = c.ps;
    LONG result = 1;
    bool visited = false, not_started = false;
    walk_hosts(ps, [&](const HostRef& h) {
        if (!h.active)
            return true;
        visited = true;
        if (h.local) {
            Sys_trace(0, "Test of local client access requested.\n");
            if (h.not_ready) {
                Sys_trace(0, "Test of local client access not completed because store was not ready.\n");
            } else {
                Svrmgt_absent("Tester", "the test of local client access");
                not_started = true;
            }
            result = MGTI_HOST_OP_FAILED_VAL;
            return true;
        }
        if (h.not_ready) {
            Sys_trace(0,
                      "Test of local client access not performed on remote host %s; host is marked as "
                      "not-ready.\n",
                      Sys_ipstr(h.host_id));
            result = MGTI_HOST_OP_FAILED_VAL;
            return true;
        }
        std::vector<UCHAR> rpy;
        int r = Svrmgt_send_request(ps, &c.pc->rpyslot, h.host_id, SVRMGT_MSG_STORE_TEST, nullptr, 0,
                                    SVRMGT_TEST_WAIT_MS, &rpy, "Tr [mgt-mcr 7] %s\n");
        if (r != 1) {
            result = r;
        } else if (Svrmgt_rpy_param(rpy) != 1) {
            result = Svrmgt_rpy_param(rpy);
            not_started |= Svrmgt_rpy_param2(rpy) == kErrNotStarted;
        }
        return true;
    });
    if (!visited)
        return {MGTI_HOST_OP_FAILED_VAL, kErrStoreInactive};
    if (not_started)
        return {MGTI_HOST_OP_FAILED_VAL, kErrNotStarted};
    return {result, result == MGTI_HOST_OP_FAILED_VAL ? kErrTestErrors : 0};
}

} // namespace

Mgt_next Mgt_test_store(MGT_CONN& c, const MGTMSG_HDR& req) {
    (void)req;
    Sys_trace(0, "Store test initiated by this server...\n");
    bool new_builds;
    {
        Sys_spin_guard g(&c.ps->slock);
        new_builds = c.ps->new_builds_only != 0;
    }
    SVRMGT_RESULT r = new_builds ? store_wide_test(c) : per_host_test(c);
    Sys_trace(6, "Mgtconn_receiver: test store completed. Signalling client.\n");
    return Mgt_send_hdr(c, MGTMSG_STORE_TEST_RPY_MSG, r.param, r.param2);
}

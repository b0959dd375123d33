// mgt_svr_clear: store clear and store test. A clear removes one application's objects (or every
// application's) from the whole store; a test checks that the store serves objects. In a group with hosts
// of older builds the daemon asked visits every active host in turn (each clears its own objects, or runs
// the Tester, which stores, reads, updates and removes objects through the in-process client library); in
// a group of current builds one store-wide invocation of a reserved application does the work, sent through
// the in-process client library like any client's. Where the store does not serve invocations the answer
// says so (trace and a failed result), never a success.
//
// A clear reports a failure when any host failed: every host's answer is gathered, and a later success
// does not hide an earlier failure. A host clears its own store before it answers, so its answer is the
// clear's result.
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>

#include "server/mgt_svr_conn.h"
#include "server/mgt_svr_req.h"
#include "server/mgt_svr_walk.h"

namespace {

constexpr ULONG kClearAllBuild = 253; // from this lowest build a clear is one store-wide invocation
constexpr ULONG kErrStoreInactive = 21, kErrTestErrors = 22, kErrNotStarted = 23;
constexpr ULONG kTestWaitMs = 80000;

// ---- invocations of the reserved applications -------------------------------------------------------------

constexpr ULONGLONG kFnTag = 0xA5A50CFFull << 32;
constexpr ULONG kFnClear = 3, kFnTestEval = 1, kFnMerge = 2;
constexpr ULONG kClearTimeoutS = 181, kTestTimeoutS = 60;

// A store-wide invocation of one of the system's own functions over every object.
VESK_INDEX_HDR invoke_request(ULONG app_id, ULONG fn, ULONG timeout_s, ULONG event_app_id) {
    VESK_INDEX_HDR q;
    std::memset(&q, 0, sizeof q);
    q.reserved = VESKLIB_INDEX_OP_INVOKE;
    q.app_id = app_id;
    q.reserved1 = VESKLIB_QUERY_INDEX_MATCH_ALL;
    q.invoke_op = kFnTag | fn;
    q.merge_op = kFnTag | kFnMerge;
    q.timeout_s = timeout_s;
    q.event_app_id = event_app_id;
    return q;
}

VESK_INDEX_HDR clear_request(ULONG appid) {
    VESK_INDEX_HDR q =
        invoke_request(MGTI_APPID_INVOKE_ONCE, kFnClear, kClearTimeoutS, MGTI_APPID_SYSTEM_CLEAR);
    q.immediate_params = VESKLIB_PARAMS_IMMEDIATE;
    std::memcpy(&q.params_key, &appid, sizeof appid);
    return q;
}

VESK_INDEX_HDR test_request() {
    return invoke_request(MGTI_APPID_TEST, kFnTestEval, kTestTimeoutS, MGTI_APPID_TEST);
}

constexpr int kNoHandle = 0; // the in-process client library gave no handle

struct Invocation {
    int rc = kNoHandle; // 1 ran (the counts hold), kNoHandle, or the client library's error
    ULONG ok = 0, failed = 0;
};

// Sends the invocation through a handle of the in-process client library. what: "Store clear" or "Store
// test", for the traces of a failure.
Invocation invoke(VESK_INDEX_HDR q, const char* what) {
    Invocation inv;
    const VESKLIB_HANDLE h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE) {
        Sys_trace(0, "%s could not be executed because store could not be accessed.\n", what);
        return inv;
    }
    uint32_t len = 0;
    inv.rc = Vesklib_invoke(h, 0, &q, sizeof q, &len);
    if (inv.rc == 1) {
        VESK_INVOKE_RESULT res;
        // The result record is the store's own answer; one of another length is not taken.
        if (len != sizeof res || Vesklib_get_read_data(h, &res, sizeof res) != 1) {
            Sys_trace(0, "Tr [mgt-inv 0] %u\n", (unsigned)len);
            if (len != 0 && len != sizeof res)
                Vesklib_flush_read_data(h);
            inv.rc = VESKLIB_ERR_OP_FAILED;
        } else {
            inv.ok = res.num_successful;
            inv.failed = res.num_failed;
        }
    }
    switch (inv.rc) {
    case 1:
        break;
    case VESKLIB_ERR_TIMEOUT:
        Sys_trace(0, "%s could not be completed due to a timeout.\n", what);
        break;
    case VESKLIB_ERR_NOT_READY:
        Sys_trace(0, "%s could not be executed; store is not ready.\n", what);
        break;
    case VESKLIB_ERR_NOT_IMPLEMENTED:
        Sys_trace(0, "%s could not be executed: parallel method invocation is not available.\n", what);
        break;
    default:
        Sys_trace(0, "%s could not be executed; error code = %d.\n", what, inv.rc);
        break;
    }
    Vesklib_close(h);
    return inv;
}

constexpr ULONG kJoinerWaitMs = 60000;

// A host is active from the commit that takes it in, while its Joiner still starts the in-process client
// and registers the workers of store test and clear through it. A store-wide test or clear asked of this
// host in that time waits for the Joiner (bounded): sent before, it found no client library to send with.
void wait_for_own_client(SVRMGT_STATE* ps) {
    Svrmgt_wait_for_joiner(
        ps, kJoinerWaitMs,
        "Waiting for the join to open the host to clients before the store-wide request\n");
}

// The store-wide test by invocation and its answer: rpy_trace takes the successful and failed evaluations,
// ok_param2 is the error value of a good answer.
SVRMGT_RESULT store_test_invocation(SVRMGT_STATE* ps, const char* rpy_trace, ULONG ok_param2) {
    wait_for_own_client(ps);
    const Invocation inv = invoke(test_request(), "Store test");
    if (inv.rc == VESKLIB_ERR_NOT_READY)
        return {MGTI_HOST_OP_FAILED_VAL, kErrNotStarted};
    if (inv.rc != 1)
        return {MGTI_HOST_OP_FAILED_VAL, kErrTestErrors};
    Sys_trace(0, rpy_trace, (int)inv.ok, (int)inv.failed);
    if (inv.failed != 0) {
        Sys_trace(0, "Store test completed with errors (%d).\n", (int)inv.failed);
        return {MGTI_HOST_OP_FAILED_VAL, kErrTestErrors};
    }
    Sys_trace(0, "Store test completed successfully.\n");
    return {MGTI_HOST_OP_DONE, ok_param2};
}

// ---- the test of local client access -------------------------------------------------------------------

// Owned by the thread that waits for the Tester and by the Tester: it stays valid until both are done.
struct Test_descr {
    SVRMGT_STATE* ps = nullptr;
    THREADEVENT event;
    bool ok = false;
    Test_descr() { Event_init(&event); }
    ~Test_descr() { Event_cleanup(&event); }
    Test_descr(const Test_descr&) = delete;
    Test_descr& operator=(const Test_descr&) = delete;
};

std::atomic<bool> g_test_abort{false};
std::atomic<ULONG> g_test_runs{0};

constexpr ULONG kTestObjects = 1024;
constexpr ULONG kTestValue = 0xA5A5A5A5u;

// One iteration's object: the run's tag keeps overlapping runs (an aborted one still ending) apart.
VESK_OBJKEY test_key(ULONG i, ULONG tag) {
    VESK_OBJKEY k;
    std::memset(&k, 0, sizeof k);
    k.app_id = MGTI_APPID_TEST;
    k.obj_id.u32_comp[0] = i;
    k.obj_id.u32_comp[1] = tag;
    return k;
}

// A step's outcome: true when it passed; otherwise its message (two %d: the result and the abort mark) is
// traced and the object removed unless the removal itself failed.
bool step_ok(VESKLIB_HANDLE h, const VESK_OBJKEY& k, bool passed, int rc, const char* msg,
             bool removal = false) {
    const bool aborted = g_test_abort.load();
    if (passed && !aborted)
        return true;
    Sys_trace(0, msg, rc, aborted ? 1 : 0);
    if (!removal)
        Vesklib_remove_obj(h, 0, k);
    return false;
}

// Creates, reads, updates, re-reads and removes one object.
bool test_one_object(VESKLIB_HANDLE h, const VESK_OBJKEY& k) {
    const ULONG value = kTestValue;
    VESKLIB_OBJ_PARAMS op;
    std::memset(&op, 0, sizeof op);
    op.absolute_timeout = 1;
    int rc = Vesklib_store_obj_ext(h, 0, &value, sizeof value, &op, k);
    if (!step_ok(h, k, rc == 1 || rc == VESKLIB_ERR_OBJ_EXISTS, rc,
                 "Test of local client access reported error in creating an object (%d %d).\n"))
        return false;
    const char* const read_msgs[2][2] = {
        {"Test of local client access reported error in reading an object (%d %d).\n",
         "Test of local client access reported error in reading object data (%d %d).\n"},
        {"Test of local client access reported error in re-reading an object (%d %d).\n",
         "Test of local client access reported error in re-reading object data (%d %d).\n"}};
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1) {
            rc = Vesklib_update_obj(h, 0, &value, sizeof value, k);
            if (!step_ok(h, k, rc == 1, rc,
                         "Test of local client access reported error in updating an object (%d %d).\n"))
                return false;
        }
        uint32_t len = 0;
        rc = Vesklib_read_obj(h, 0, &len, k);
        if (rc == 1 && len != sizeof value)
            Vesklib_flush_read_data(h);
        if (!step_ok(h, k, rc == 1 && len == sizeof value, rc, read_msgs[pass][0]))
            return false;
        ULONG got = 0;
        rc = Vesklib_get_read_data(h, &got, sizeof got);
        if (!step_ok(h, k, rc == 1 && got == kTestValue, rc, read_msgs[pass][1]))
            return false;
    }
    rc = Vesklib_remove_obj(h, 0, k);
    return step_ok(h, k, rc == 1, rc,
                   "Test of local client access reported error in removing an object (%d %d).\n", true);
}

bool tester_steps() {
    int rc = Vesklib_init_ext(VESKLIB_INIT_LOCAL);
    if (rc != 1) {
        Sys_trace(0, "Test of local client access cannot initialize client library (%d).\n", rc);
        return false;
    }
    Sys_stop_client();
    const VESKLIB_HANDLE h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE) {
        Sys_trace(0, "Test of local client access cannot open handle to store.\n");
        return false;
    }
    const ULONG tag = ULONG(getpid()) << 16 ^ ++g_test_runs;
    bool ok = true;
    for (ULONG i = 0; i < kTestObjects && ok; i++)
        ok = test_one_object(h, test_key(i, tag));
    rc = Vesklib_close(h);
    if (rc != 1) {
        Sys_trace(0, "Test of local client access reported error in closing handle to store (%d %d).\n", rc,
                  g_test_abort.load() ? 1 : 0);
        ok = false;
    }
    return ok;
}

void* Tester(void* arg) {
    std::unique_ptr<std::shared_ptr<Test_descr>> owner(static_cast<std::shared_ptr<Test_descr>*>(arg));
    std::shared_ptr<Test_descr> td = *owner;
    SVRMGT_STATE* ps = td->ps;
    Svrmgt_set_role(SVRMGT_ROLE_TESTER);
    td->ok = tester_steps();
    {
        Sys_spin_guard g(&ps->slock);
        if (ps->thrd_tester == Thread_myid())
            ps->thrd_tester = NULLTHREADID;
    }
    g_test_abort = false;
    Event_signal(&td->event);
    return nullptr;
}

enum class Local_test { not_ready, busy, timed_out, failed, passed };

// Runs the Tester on this host and waits for it at most 80 seconds. A Tester that outlives the wait is told
// to stop; until it has ended, another test on this host is refused.
Local_test run_local_test(SVRMGT_STATE* ps) {
    auto td = std::make_shared<Test_descr>();
    td->ps = ps;
    {
        Sys_spin_guard g(&ps->slock);
        if (ps->plocal->hstat.hinfo.not_ready)
            return Local_test::not_ready;
        if (ps->thrd_tester != NULLTHREADID)
            return Local_test::busy;
        g_test_abort = false;
        ps->thrd_tester = Thread_fork(Tester, new std::shared_ptr<Test_descr>(td));
        SYS_ASSERT_TEXT(ps->thrd_tester != NULLTHREADID, "psvrmgt->thrd_tester != NULLTHREADID");
    }
    const int w = Event_wait(&td->event, kTestWaitMs);
    SYS_ASSERT_TEXT(w != -1, "Event_wait(&ptdescr->event) != -1");
    if (w == 0) {
        g_test_abort = true;
        return Local_test::timed_out;
    }
    return td->ok ? Local_test::passed : Local_test::failed;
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

// Clears the local store's objects of an application; 1, or a failure when the request service is not up.
int local_clear(SVRMGT_STATE* ps, ULONG appid) {
    FILT_STATE* pf = Svrmgt_filt(ps);
    if (pf == nullptr) {
        Sys_trace(0, "Clear of app id %d not done: the local store is not up.\n", (int)appid);
        return MGTI_HOST_OP_DONE_ERR;
    }
    Filt_clear(pf, appid);
    return MGTI_HOST_OP_DONE;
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
    SVRMGT_CHECK(ps);
    Sys_trace(6, "Svrmgt_clear_store: start for app_id %d\n", (int)appid);
    wait_for_own_client(ps);
    const Invocation inv = invoke(clear_request(appid), "Store clear");
    if (inv.rc != 1)
        return MGTI_HOST_OP_FAILED_VAL;
    if (appid == MGTI_ALL_APP_IDS) {
        Sys_trace(0, "Tr [mgt-mcs 1] %d %d\n", (int)inv.ok, (int)inv.failed);
        if (inv.failed == 0)
            Sys_trace(0, "Store clear completed successfully.\n");
    }
    if (inv.failed != 0)
        Sys_trace(0, "Store clear completed with errors (%d).\n", (int)inv.failed);
    return MGTI_HOST_OP_DONE;
}

int Svrmgt_clear_appid(SVRMGT_STATE* ps, ULONG appid) {
    SVRMGT_CHECK(ps);
    SYS_ASSERT_TEXT(appid_ok(ps, appid), "app_id == MGTI_ALL_APP_IDS || app_id <= MGTI_MAX_APP_ID");
    Sys_trace(6, "Clear local store requested for app id %d.\n", (int)appid);
    // A Redis-protocol flush clears every host's copies itself, host by host: its client waits for it and is
    // told whether every host did it.
    if (lowest_build(ps) < kClearAllBuild || appid == ps->ra_appid)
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
    if (new_builds) {
        Sys_trace(0, "Store test invocation requested by inactive remote host %s\n", src);
        if (!active || !ready)
            return {MGTI_HOST_OP_FAILED_VAL, kErrNotStarted};
        return store_test_invocation(ps, "Tr [mgt-mcr 11] %d %d\n", 1);
    }
    Sys_trace(0, "Test of local client access requested by remote host %s\n", src);
    switch (run_local_test(ps)) {
    case Local_test::not_ready:
        Sys_trace(0, "Test of local client access not completed because store was not ready.\n");
        return {MGTI_HOST_OP_FAILED_VAL, kErrTestErrors};
    case Local_test::busy:
        Sys_trace(0, "Test of local client access not completed because another test was in progress.\n");
        return {MGTI_HOST_OP_FAILED_VAL, kErrNotStarted};
    case Local_test::timed_out:
        Sys_trace(0, "Test of local client access not completed due to timeout.\n");
        return {MGTI_HOST_OP_FAILED_VAL, kErrTestErrors};
    case Local_test::failed:
        Sys_trace(0, "Test of local client access reported errors.\n");
        return {MGTI_HOST_OP_FAILED_VAL, kErrTestErrors};
    case Local_test::passed:
        break;
    }
    Sys_trace(0, "Test of local client access completed successfully.\n");
    return {MGTI_HOST_OP_DONE, 0};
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
        return store_test_invocation(ps, "Tr [mgt-mcr 6] %d %d\n", kErrTestErrors);
    }
    // An inactive host has an active one run the test. Without a host that ran it, the test failed.
    SVRMGT_RESULT res{MGTI_HOST_OP_DONE, kErrTestErrors};
    bool ran = false;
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
        if (r != 1) {
            res.param2 = kErrNotStarted;
            return true;
        }
        ran = true;
        if (Svrmgt_rpy_param(rpy) == 1) {
            res.param = MGTI_HOST_OP_DONE;
            return false;
        }
        res = {MGTI_HOST_OP_FAILED_VAL, Svrmgt_rpy_param2(rpy)};
        return res.param2 == kErrNotStarted;
    });
    if (!ran && res.param == MGTI_HOST_OP_DONE)
        res = {MGTI_HOST_OP_FAILED_VAL, kErrNotStarted}; // no active host could be asked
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
            switch (run_local_test(ps)) {
            case Local_test::not_ready:
                Sys_trace(0, "Test of local client access not completed because store was not ready.\n");
                break;
            case Local_test::busy:
                Sys_trace(
                    0, "Test of local client access not completed because another test was in progress.\n");
                not_started = true;
                break;
            case Local_test::timed_out:
                Sys_trace(0, "Test of local client access not completed due to timeout.\n");
                break;
            case Local_test::failed:
                Sys_trace(0, "Test of local client accesss reported errors.\n");
                break;
            case Local_test::passed:
                Sys_trace(0, "Test of local client access completed successfully.\n");
                return true;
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

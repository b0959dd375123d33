// Consistency reports: the check code and module number, and how each process mode answers a failed
// check (each scenario runs in a child process, since reports end threads and processes).
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <vector>

#include "common/sys_util.h"
#include "sys_util_a_helpers.h"

namespace {

const char* kFailFile = "/build/src/common/sys_util_lock.cpp";
const unsigned kFailLine = 1130;
const char* kEvent22 = "[22] An internal error has occurred. The local service will be restarted.";

struct CodeCase {
    const char* file;
    unsigned line;
    uintptr_t role;
    ULONG last_call;
    const char* code;
    unsigned modno;
};

TEST(SysAssertCode, CodeTagAndModuleNumber) {
    int saved = sys_buildno;
    Sys_buildno_init(385);
    const CodeCase cases[] = {
        {"/a/b/sys_util_lock.cpp", 1130, 24, 909, "385 sys1130 24 909", 492},
        {"/a/b/sys_util_lock.cpp", 1130, 0, 0, "385 sys1130", 492},
        {"/a/b/sys_util_lock.cpp", 1130, 31, 909, "385 sys1130", 492}, // above 30: treated like no role
        {"/a/b/sys_util_lock.cpp", 7, 1, 0, "385 sys7 1 0", 492},
        {"/a/b/sys_util_lock.cpp", 7, 30, 5, "385 sys7 30 5", 492},
        {"sys_util.cpp", 12, 0, 0, "385 sys12", 492}, // no '/': the whole path is the base name
        {"src/client/storlib_store.cpp", 5, 0, 0, "385 stl5", 487},
        {"src/client/storlib.cpp", 5, 0, 0, "385 stl5", 487},
        {"src/mgtcli/mgt_cli.cpp", 9, 0, 0, "385 mgc9", 318},
        {"src/server/vesk_svr.cpp", 9, 0, 0, "385 svr9", 550},
        {"src/common/sys_file.cpp", 9, 0, 0, "385 fle9", 492},
        {"src/common/mgt_params.cpp", 9, 0, 0, "385 mgt9", 318},
        {"src/server/mgt_svr_cmd.cpp", 9, 0, 0, "385 mgt9", 318},
        {"src/common/comm_endpoint.cpp", 1368, 0, 0, "385 com1368", 66},
        {"x/b.cpp", 3, 0, 0, "385 b.c3", 1},   // second character '.': c0 - 'a' alone
        {"x/.hidden", 3, 0, 0, "385 .hi3", 0}, // first character '.': 0
        {"ab", 3, 0, 0, "385 ab3", 1},         // short names give short tags
        {"q", 3, 0, 0, "385 q3", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ULONG saved_call = c.role < SYS_MAX_ROLES ? sys_last_call[c.role] : 0;
        if (c.role < SYS_MAX_ROLES)
            sys_last_call[c.role] = c.last_call;
        char buf[SYS_ASSERT_CODE_MAX];
        unsigned modno = Sys_assert_code(c.file, c.line, c.role, buf, sizeof(buf));
        if (c.role < SYS_MAX_ROLES)
            sys_last_call[c.role] = saved_call;
        EXPECT_STREQ(buf, c.code);
        EXPECT_EQ(modno, c.modno);
    }
    // Computed as a signed number and logged as unsigned: an upper-case first letter wraps.
    char buf[SYS_ASSERT_CODE_MAX];
    EXPECT_EQ(Sys_assert_code("Ab.cpp", 1, 0, buf, sizeof(buf)), (unsigned)(('A' - 'a') * 26 + 1));
    sys_buildno = saved;
}

// --- Child-process scenarios ------------------------------------------------------------------------

struct Captured {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> lines;
};
Captured* g_cap = nullptr;

void capture_sink(int prio, const char* line) {
    std::lock_guard<std::mutex> g(g_cap->mu);
    g_cap->lines.emplace_back(prio, line);
}

std::atomic<int> g_requests[16];
void mode_cb(ULONG request) {
    if (request < 16)
        g_requests[request]++;
    printf("request %u\n", (unsigned)request);
    fflush(stdout);
}

// Sets up a child: runtime, build number, trace files in dir, an event-log sink.
void child_setup(const rta::TempDir& dir) {
    Sys_util_init();
    Sys_buildno_init(SYS_BUILDNO);
    Sys_trace_init(dir.path().c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0);
    g_cap = new Captured;
    Sys_log_set_sink(capture_sink);
    for (auto& r : g_requests)
        r = 0;
}

std::string captured_text(int* prio = nullptr) {
    std::lock_guard<std::mutex> g(g_cap->mu);
    if (g_cap->lines.size() != 1)
        return "<" + std::to_string(g_cap->lines.size()) + " lines>";
    if (prio)
        *prio = g_cap->lines[0].first;
    return g_cap->lines[0].second;
}

struct FailerArgs {
    uintptr_t role;
    ULONG call_site;
    bool use_abort;
    std::atomic<bool> unwound{false};
    std::atomic<bool> returned{false};
};

// Marks that the failing thread's stack was unwound (the thread ended, not the process).
struct UnwindMarker {
    std::atomic<bool>* flag;
    ~UnwindMarker() { flag->store(true); }
};

void* failer(void* arg) {
    auto* a = static_cast<FailerArgs*>(arg);
    Thread_datap3_set(a->role);
    sys_last_call[a->role < SYS_MAX_ROLES ? a->role : 0] = 0;
    if (a->role < SYS_MAX_ROLES)
        sys_last_call[a->role] = a->call_site;
    UnwindMarker m{&a->unwound};
    if (a->use_abort)
        Sys_log_abort("/build/src/common/comm_endpoint.cpp", 1368, "fatal OS networking error");
    else
        Sys_log_assert(kFailFile, kFailLine, "pq->count > 0");
    a->returned = true;
    return nullptr;
}

std::atomic<bool> g_tracer_go{false};
std::atomic<bool> g_tracer_done{false};
void* tracer(void*) {
    rta::wait_until([] { return g_tracer_go.load(); });
    Sys_trace(0, "second thread still tracing\n");
    g_tracer_done = true;
    Thread_end();
}

// Runs a failing thread and waits until it has ended; 0 when it ended by unwinding and did not return.
int run_failer(FailerArgs& a) {
    LONGLONG before = sys_stat_num_thrds;
    if (Thread_fork(failer, &a) == NULLTHREADID)
        return 10;
    if (!rta::wait_until([&] { return a.unwound.load() && sys_stat_num_thrds == before; }))
        return 11;
    return a.returned ? 12 : 0;
}

TEST(SysAssertReport, ClientEndsOnlyTheFailingThread) {
    rta::TempDir dir;
    auto r = rta::run_child(dir, [&] {
        child_setup(dir);
        Sys_start_client();
        if (Thread_fork(tracer, nullptr) == NULLTHREADID)
            return 20;
        FailerArgs a{24, 909, false};
        if (int rc = run_failer(a))
            return rc;
        g_tracer_go = true;
        if (!rta::wait_until([] { return g_tracer_done.load(); }))
            return 21;
        int prio = 0;
        std::string line = captured_text(&prio);
        printf("SINK[%s]\n", line.c_str());
        if (prio != LOG_ERR)
            return 22;
        return 0;
    });
    ASSERT_TRUE(r.exited()) << "status " << r.status << " err " << r.err;
    EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
    // No message installed: the system-log line begins with a blank, then the code and the binary data.
    EXPECT_NE(r.out.find("SINK[ 385 sys1130 24 909; binary data: 492, 1130\n]"), std::string::npos) << r.out;
    std::string trace = rta::read_file(dir.file("vesk_tlog0.txt"));
    EXPECT_NE(trace.find(" - Client: internal consistency check: 385 sys1130 24 909\n"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("Tr [sys-ls 0] apm "), std::string::npos) << trace;
    EXPECT_NE(trace.find("second thread still tracing\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Event logging message"), std::string::npos) << trace;
    // A client's trace is not echoed to its console.
    EXPECT_EQ(r.out.find("Client: internal"), std::string::npos) << r.out;
}

TEST(SysAssertReport, ClientThreadWithoutRoleAndInstalledMessage) {
    rta::TempDir dir;
    auto r = rta::run_child(dir, [&] {
        child_setup(dir);
        Sys_log_install("veskd", "/nowhere", kEvent22);
        Sys_start_client();
        FailerArgs a{31, 909, false}; // role 31 counts as none
        if (int rc = run_failer(a))
            return rc;
        printf("SINK[%s]\n", captured_text().c_str());
        return 0;
    });
    ASSERT_TRUE(r.exited()) << r.status;
    EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("SINK[") + kEvent22 + " 385 sys1130; binary data: 492, 1130\n]"),
              std::string::npos)
        << r.out;
    std::string trace = rta::read_file(dir.file("vesk_tlog0.txt"));
    EXPECT_NE(trace.find("Client: internal consistency check: 385 sys1130\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Event logging message"), std::string::npos) << trace;
}

TEST(SysAssertReport, ServiceRequestsRestartAndEndsThread) {
    rta::TempDir dir;
    auto r = rta::run_child(dir, [&] {
        child_setup(dir);
        sys_serv_cb_funcp = mode_cb; // service mode as the service start leaves it
        FailerArgs a{5, 77, false};
        if (int rc = run_failer(a))
            return rc;
        return g_requests[SYS_REQ_RESTART] == 1 ? 0 : 30;
    });
    ASSERT_TRUE(r.exited()) << r.status;
    EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
    std::string trace = rta::read_file(dir.file("vesk_tlog0.txt"));
    EXPECT_NE(trace.find("Service: internal consistency check: 385 sys1130 5 77\n"), std::string::npos)
        << trace;
    EXPECT_EQ(r.out.find("Service: internal"), std::string::npos) << "a service must not echo its trace";
}

TEST(SysAssertReport, ServiceWithDebugAbortExitsButAbortStillRestarts) {
    rta::TempDir dir;
    auto r = rta::run_child(dir, [&] {
        child_setup(dir);
        sys_serv_cb_funcp = mode_cb;
        sys_svc_debug_abort = TRUE;
        Sys_set_break_enabled(0);
        // A fatal OS failure still asks for a restart.
        FailerArgs ab{0, 0, true};
        if (int rc = run_failer(ab))
            return rc;
        if (g_requests[SYS_REQ_RESTART] != 1)
            return 31;
        Sys_log_assert(kFailFile, kFailLine, "pq->count > 0"); // exits the process
        return 32;
    });
    ASSERT_TRUE(r.exited()) << r.status;
    EXPECT_EQ(r.exit_code(), 255) << r.out << r.err;
    std::string trace = rta::read_file(dir.file("vesk_tlog0.txt"));
    EXPECT_NE(trace.find("Service: consistency abort: fatal OS networking error (385 com1368)\n"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find(
                  "Assert (pq->count > 0) failed: build 385 file sys_util_lock.cpp line 1130; 385 sys1130\n"),
              std::string::npos)
        << trace;
    // Only the abort asked for a restart.
    size_t first = r.out.find("request 7");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(r.out.find("request 7", first + 1), std::string::npos) << r.out;
}

TEST(SysAssertReport, CommandLineDaemonRequestsRestart) {
    rta::TempDir dir;
    auto r = rta::run_child(dir, [&] {
        child_setup(dir);
        if (Sys_daemon_start(mode_cb) != 1)
            return 40;
        FailerArgs a{24, 909, false};
        if (int rc = run_failer(a))
            return rc;
        return g_requests[SYS_REQ_RESTART] == 1 ? 0 : 41;
    });
    ASSERT_TRUE(r.exited()) << r.status;
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    std::string trace = rta::read_file(dir.file("vesk_tlog0.txt"));
    EXPECT_NE(trace.find("Command-line daemon: internal consistency check: 385 sys1130 24 909\n"),
              std::string::npos)
        << trace;
}

// A restart callback that itself fails a check: the failing thread ends after one restart request
// instead of requesting restarts from inside the callback without end; the process goes on.
std::atomic<int> g_failing_restarts{0};
void failing_restart_cb(ULONG request) {
    if (request == SYS_REQ_RESTART) {
        ++g_failing_restarts;
        Sys_log_assert(kFailFile, 88, "restart refused");
    }
}

TEST(SysAssertReport, FailureInsideTheRestartCallbackEndsTheThread) {
    struct ModeCase {
        const char* name;
        bool service;
        const char* trace;
    };
    const ModeCase cases[] = {
        {"service", true, "Service: internal consistency check: 385 sys88 24 909\n"},
        {"command-line daemon", false, "Command-line daemon: internal consistency check: 385 sys88 24 909\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rta::TempDir dir;
        auto r = rta::run_child(
            dir,
            [&] {
                child_setup(dir);
                if (c.service)
                    sys_serv_cb_funcp = failing_restart_cb;
                else if (Sys_daemon_start(failing_restart_cb) != 1)
                    return 40;
                FailerArgs a{24, 909, false};
                if (int rc = run_failer(a))
                    return rc;
                if (g_failing_restarts != 1)
                    return 41;
                // The process still works: a later failure on another thread asks for a restart again.
                FailerArgs b{0, 0, false};
                if (int rc = run_failer(b))
                    return rc;
                return g_failing_restarts == 2 ? 0 : 42;
            },
            20);
        ASSERT_TRUE(r.exited()) << "status " << r.status;
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        std::string trace = rta::read_file(dir.file("vesk_tlog0.txt"));
        EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
    }
}

TEST(SysAssertReport, InteractiveProcessEndsByInterrupt) {
    rta::TempDir dir;
    auto r = rta::run_child(dir, [&] {
        child_setup(dir);
        signal(SIGINT, SIG_DFL);
        Sys_log_assert(kFailFile, kFailLine, "pq->count > 0");
        return 50;
    });
    ASSERT_TRUE(r.signalled()) << "status " << r.status;
    EXPECT_EQ(r.signal(), SIGINT);
    EXPECT_NE(r.err.find(
                  "Assert (pq->count > 0) failed: build 385 file sys_util_lock.cpp line 1130; 385 sys1130\n"),
              std::string::npos)
        << r.err;
    std::string trace = rta::read_file(dir.file("vesk_tlog0.txt"));
    EXPECT_NE(trace.find("Command-line debug: internal consistency check: 385 sys1130\n"), std::string::npos);
    // A process in no mode shows its trace on the console too.
    EXPECT_NE(r.out.find("Command-line debug: internal consistency check: 385 sys1130\n"), std::string::npos);
}

std::atomic<int> g_cleanups{0};
void cleanup_cb(ULONG request) {
    printf("cleanup request %u\n", (unsigned)request);
    fflush(stdout);
    if (request == SYS_REQ_CLEANUP && ++g_cleanups == 1)
        Sys_log_assert(kFailFile, 77, "failure during clean-up"); // must not run the clean-up again
}

TEST(SysAssertReport, InteractiveWithBreakOffExitsAfterOneCleanup) {
    rta::TempDir dir;
    auto r = rta::run_child(dir, [&] {
        child_setup(dir);
        Sys_set_break_enabled(0);
        Sys_cmdline_start(cleanup_cb);
        Sys_log_assert(kFailFile, kFailLine, "pq->count > 0");
        return 51;
    });
    ASSERT_TRUE(r.exited()) << r.status;
    EXPECT_EQ(r.exit_code(), 255);
    size_t first = r.out.find("cleanup request 6");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("cleanup request 6", first + 1), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Assert (failure during clean-up) failed: build 385 file sys_util_lock.cpp line 77; "
                         "385 sys77\n"),
              std::string::npos)
        << r.err;
}

TEST(SysAssertReport, InstallNullMessageIsAFailure) {
    rta::TempDir dir;
    auto r = rta::run_child(dir, [&] {
        child_setup(dir);
        Sys_set_break_enabled(0);
        Sys_log_install("veskd", "x", nullptr);
        return 60;
    });
    EXPECT_EQ(r.exit_code(), 255);
    EXPECT_NE(r.err.find("Assert (msg != NULL) failed: build 385 file sys_util_assert.cpp"),
              std::string::npos)
        << r.err;
}

// Ending a thread unwinds its stack through the runtime's own frames: scoped guards release what they
// hold, and a thread that the standard library started ends the same way.
std::atomic<bool> g_guard_unwound{false};
THREADSPINL g_guarded;

TEST(SysAssertReport, ClientThreadUnwindsThroughGuards) {
    rta::TempDir dir;
    auto r = rta::run_child(dir, [&] {
        Sys_util_init();
        Sys_buildno_init(SYS_BUILDNO);
        Sys_start_client();
        Spinlock_init(&g_guarded, 1205, nullptr);
        std::thread t([] {
            UnwindMarker m{&g_guard_unwound};
            Sys_spin_guard g(&g_guarded);
            SYS_ASSERT(g_guarded.depth == 2); // fails while the guard holds the lock
        });
        t.join();
        if (!g_guard_unwound)
            return 1;
        // The guard left the lock on the way out: this thread can take it.
        Spinlock_enter(&g_guarded);
        bool owned = Spinlock_set(&g_guarded);
        Spinlock_exit(&g_guarded);
        return owned && Sys_thread_cur_lock_id() == 0 ? 0 : 2;
    });
    ASSERT_TRUE(r.exited()) << "status " << r.status << " " << r.err;
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_NE(r.err.find("Client: internal consistency check: 385 sys"), std::string::npos) << r.err;
}

// With no sink installed the event goes to the system log, facility daemon. The test gives the child
// a mount namespace of its own in which the system-log socket is one the test reads.
TEST(SysEventLog, ReachesTheSystemLogAsDaemonFacility) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace";
    rta::TempDir dir;
    std::string sock_path = dir.file("log.sock");
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", sock_path.c_str());
    ASSERT_EQ(bind(fd, (struct sockaddr*)&sa, sizeof(sa)), 0);
    auto r = rta::run_child(dir, [&] {
        if (unshare(CLONE_NEWNS) != 0)
            return 70;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 71;
        // /dev/log may be missing on a minimal host: give the namespace a /dev of its own then.
        if (access("/dev/log", F_OK) != 0 && mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0)
            return 72;
        if (access("/dev/log", F_OK) != 0) {
            int f = open("/dev/log", O_CREAT | O_WRONLY, 0600);
            if (f < 0)
                return 73;
            close(f);
        }
        if (mount(sock_path.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) != 0)
            return 74;
        Sys_util_init();
        Sys_buildno_init(SYS_BUILDNO);
        Sys_start_client();
        Sys_log("veskd", "[3] Host event.", 2, 7, 42, "detail %d", 9);
        Sys_log_install("veskd", "x", kEvent22);
        FailerArgs a{0, 0, false};
        return run_failer(a);
    });
    std::string got[2];
    for (auto& g : got) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 5000) != 1)
            break;
        char buf[2048];
        ssize_t n = recv(fd, buf, sizeof(buf) - 1, 0);
        if (n > 0)
            g.assign(buf, (size_t)n);
    }
    close(fd);
    if (r.exit_code() >= 70 && r.exit_code() <= 74)
        GTEST_SKIP() << "no private mount namespace here (" << r.exit_code() << ")";
    EXPECT_TRUE(r.exited() && r.exit_code() == 0) << r.status << r.err;
    // <facility daemon (3) * 8 + priority>: warning 4, error 3.
    EXPECT_EQ(got[0].rfind("<28>", 0), 0u) << got[0];
    EXPECT_NE(got[0].find("[3] Host event. detail 9; binary data: 7, 42\n"), std::string::npos) << got[0];
    EXPECT_EQ(got[1].rfind("<27>", 0), 0u) << got[1];
    EXPECT_NE(got[1].find(std::string(kEvent22) + " 385 sys1130; binary data: 492, 1130\n"),
              std::string::npos)
        << got[1];
}

} // namespace

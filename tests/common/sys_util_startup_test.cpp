// Start-up and process modes, each in child processes so the test program keeps no mode: the service's
// whole life (daemonising, pid file, start request, the termination signal delivered as request 4 on a
// runtime thread, then the stop sequence 5 and 6 through the callback), the command-line daemon and
// client marks and how a failed consistency check is answered in each, the pid file in a temporary
// directory, the service restart through the service script, and the descriptor limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "sys_util_b_helpers.h"

namespace {

using namespace std::chrono;
using rtb_test::file_exists;
using rtb_test::read_file;
using rtb_test::runtime_init;
using rtb_test::TempDir;
using rtb_test::wait_until;
using rtb_test::write_file;

constexpr uid_t kNobody = 65534;

// ---------------------------------------------------------------------------------------------------------
// Child-process plumbing

// Lines a child reports over a pipe; read with a deadline.
class Reports {
public:
    Reports() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
    ~Reports() {
        close(fds_[0]);
        if (fds_[1] >= 0)
            close(fds_[1]);
    }
    int writer() const { return fds_[1]; }
    void close_writer() {
        close(fds_[1]);
        fds_[1] = -1;
    }
    // Next line, or "" when none came within the timeout or the writers are gone.
    std::string next(int timeout_ms = 10000) {
        auto deadline = steady_clock::now() + milliseconds(timeout_ms);
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            long left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
            if (left <= 0)
                return "";
            struct pollfd p = {fds_[0], POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                return "";
            char tmp[256];
            ssize_t n = read(fds_[0], tmp, sizeof(tmp));
            if (n <= 0)
                return "";
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }

private:
    int fds_[2] = {-1, -1};
    std::string buf_;
};

// Report channel of the current child process (set after fork).
int g_report_fd = -1;

void report(const std::string& line) {
    std::string l = line + "\n";
    ssize_t n = write(g_report_fd, l.data(), l.size());
    (void)n;
}

// Ends a process the test started when it is still there, then reaps it.
void end_process(pid_t pid) {
    if (pid <= 0)
        return;
    int status;
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

// Waits for a child (or an adopted grandchild) to exit; its exit status, -2 on a signal, -1 on time-out
// (the process is then killed).
int wait_exit(pid_t pid, int timeout_ms = 10000) {
    int status = 0;
    bool done = wait_until(
        [&] {
            pid_t r = waitpid(pid, &status, WNOHANG);
            return r == pid || r < 0;
        },
        milliseconds(timeout_ms));
    if (!done) {
        end_process(pid);
        return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return -2;
}

// Runs fn in a forked child with the report channel; the child exits with fn's result.
pid_t fork_child(Reports& reports, const std::function<int()>& fn) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        g_report_fd = reports.writer();
        int rc = fn();
        _exit(rc);
    }
    return pid;
}

class Modes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        runtime_init();
        // Daemonised grandchildren are adopted by the test program, which can then reap and end them.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
};

// ---------------------------------------------------------------------------------------------------------
// Runtime start-up

TEST_F(Modes, SlotCountFollowsOnlineProcessors) {
    unsigned n = Sys_get_num_lprocs();
    ASSERT_GT(n, 0u);
    unsigned expect = 32 * n > SYS_MAX_SLOTS ? SYS_MAX_SLOTS : 32 * n;
    EXPECT_EQ(nslr, expect);
    for (unsigned i = 0; i < nslr; i++) {
        ASSERT_EQ(slres[i].code, SYS_SLRES_CODE);
        ASSERT_EQ(slres[i].slot, i);
    }
}

TEST_F(Modes, SecondInitialisationResetsNothing) {
    void* p = Sys_malloc(100, 17);
    ASSERT_NE(p, nullptr);
    LONGLONG mem, blocks, blocks_after;
    Sys_mem_origin_totals(17, &mem, &blocks);
    QUEUE q;
    Queue_init(&q, 12);
    LINK l;
    Link_init(&l);
    Queue_enq(&q, &l);
    Sys_util_init();
    Sys_mem_origin_totals(17, &mem, &blocks_after);
    EXPECT_EQ(blocks_after, blocks) << "origin table was reset";
    EXPECT_EQ(Queue_deq(&q), &l) << "lock pools were reset under a live queue";
    Sys_free(p);
}

TEST_F(Modes, BrokenPipeIsAnErrorNotTheEndOfTheProcess) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    errno = 0;
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

TEST_F(Modes, NoModeUntilOneIsChosen) {
    EXPECT_FALSE(Sys_service_running());
    EXPECT_FALSE(Sys_daemon_started());
    EXPECT_FALSE(Sys_client_started());
    EXPECT_EQ(Sys_service_stop(TRUE), -1);
    EXPECT_EQ(Sys_service_notify_term_done(), -1);
}

// ---------------------------------------------------------------------------------------------------------
// Client and command-line daemon modes, and how a failed check is answered in them

// Queue and link that a failing thread misuses; they stay usable by the threads that go on.
QUEUE g_fail_q;
LINK g_fail_link;

void* failing_thread(void*) {
    Queue_init(&g_fail_q, 44);
    Link_init(&g_fail_link);
    Queue_enq(&g_fail_q, &g_fail_link);
    Queue_enq(&g_fail_q, &g_fail_link); // consistency failure inside the queue's sections
    report("survived");
    return nullptr;
}

TEST_F(Modes, ClientLosesOnlyTheFailingThread) {
    Reports r;
    pid_t pid = fork_child(r, [] {
        Sys_start_client();
        if (!Sys_client_started())
            return 3;
        long long threads_before = sys_stat_num_thrds;
        if (Thread_fork(failing_thread, nullptr) == NULLTHREADID)
            return 4;
        // The failing thread ends through Thread_end, which uncounts it.
        if (!wait_until([&] { return sys_stat_num_thrds == threads_before; }))
            return 5;
        // The shared pool sections the failing thread held must have been left: another thread can use
        // the same queue and link (a deadlock here times out).
        std::atomic<bool> used{false};
        std::thread user([&] {
            if (Queue_deq(&g_fail_q) == &g_fail_link && !Link_inuse(&g_fail_link))
                used = true;
        });
        if (!wait_until([&] { return used.load(); }, milliseconds(5000))) {
            user.detach();
            return 6;
        }
        user.join();
        report("main alive");
        return 0;
    });
    r.close_writer();
    EXPECT_EQ(r.next(), "main alive");
    EXPECT_EQ(wait_exit(pid), 0);
}

TEST_F(Modes, ClientMarkCanBeCleared) {
    Reports r;
    pid_t pid = fork_child(r, [] {
        Sys_start_client();
        Sys_stop_client();
        return Sys_client_started() ? 1 : 0;
    });
    EXPECT_EQ(wait_exit(pid), 0);
}

std::atomic<int> g_daemon_restarts{0};
void daemon_cb(ULONG req) {
    report("daemon request " + std::to_string(req));
    if (req == SYS_REQ_RESTART)
        g_daemon_restarts++;
}

TEST_F(Modes, CommandLineDaemonLosesTerminalOutputAndAsksForRestarts) {
    Reports r;
    pid_t pid = fork_child(r, [] {
        pid_t me = getpid();
        if (Sys_daemon_start(daemon_cb) != 1)
            return 2;
        if (getpid() != me)
            return 3; // the command-line daemon stays in the foreground process
        if (!Sys_daemon_started())
            return 4;
        struct stat out, null_dev;
        if (fstat(1, &out) != 0 || stat("/dev/null", &null_dev) != 0 || out.st_rdev != null_dev.st_rdev)
            return 5;
        if (fcntl(1, F_GETFD) & FD_CLOEXEC)
            return 6; // programs it starts must inherit the standard descriptors
        Sys_daemon_request_restart();
        if (Thread_fork(failing_thread, nullptr) == NULLTHREADID)
            return 7;
        if (!wait_until([] { return g_daemon_restarts.load() == 2; }))
            return 8;
        report("main alive");
        return 0;
    });
    r.close_writer();
    EXPECT_EQ(r.next(), "daemon request 7");
    EXPECT_EQ(r.next(), "daemon request 7") << "a failed check in a daemon asks for a restart";
    EXPECT_EQ(r.next(), "main alive");
    EXPECT_EQ(wait_exit(pid), 0);
}

void cmdline_cb(ULONG req) {
    report("cmdline request " + std::to_string(req));
}

TEST_F(Modes, CommandLineFailureCleansUpThroughTheCallbackAndExits) {
    Reports r;
    pid_t pid = fork_child(r, [] {
        if (Sys_cmdline_start(cmdline_cb) != 1)
            return 2;
        Sys_set_break_enabled(0);
        failing_thread(nullptr);
        return 3;
    });
    r.close_writer();
    EXPECT_EQ(r.next(), "cmdline request 6");
    EXPECT_EQ(r.next(), "") << "the failing process must not go on";
    EXPECT_EQ(wait_exit(pid), 255);
}

TEST_F(Modes, RestartRequestWithoutDaemonModeDoesNothing) {
    Reports r;
    pid_t pid = fork_child(r, [] {
        Sys_daemon_request_restart();
        Sys_service_request_restart();
        report("done");
        return 0;
    });
    r.close_writer();
    EXPECT_EQ(r.next(), "done");
    EXPECT_EQ(wait_exit(pid), 0);
}

// ---------------------------------------------------------------------------------------------------------
// Service mode

struct ServiceCase {
    const char* name;
    BOOLEAN stop_terminate; // what the callback passes to Sys_service_stop on request 4
    bool debug_var;         // the debug variable is set in the service's environment
    std::vector<std::string> requests;
};

void PrintTo(const ServiceCase& c, std::ostream* os) {
    *os << c.name;
}

// State of the service child (set before fork, used after daemonising).
const ServiceCase* g_case = nullptr;
pthread_t g_loop_thread;
std::atomic<int> g_svc_restarts{0};

void service_cb(ULONG req) {
    switch (req) {
    case SYS_REQ_START: {
        g_loop_thread = pthread_self();
        mode_t m = umask(0);
        umask(m);
        char line[64];
        snprintf(line, sizeof(line), "1 umask=%03o debug=%d", (unsigned)m, sys_svc_debug_abort ? 1 : 0);
        report(line);
        // Restart requests reach the callback: asked for directly, and from a thread whose consistency
        // check fails (which then ends; with the debug variable set it would end the service instead).
        Sys_service_request_restart();
        if (!g_case->debug_var && Thread_fork(failing_thread, nullptr) != NULLTHREADID)
            wait_until([] { return g_svc_restarts.load() == 2; });
        report("restarts=" + std::to_string(g_svc_restarts.load()));
        break;
    }
    case SYS_REQ_RESTART:
        g_svc_restarts++;
        report("7");
        break;
    case SYS_REQ_TERM_SIGNAL: {
        // Work that is not allowed in a signal handler: allocation, locks, waiting for another thread.
        bool same = pthread_equal(pthread_self(), g_loop_thread) != 0;
        void* p = Sys_malloc(256, 9);
        THREADLOCK lock;
        Lock_init(&lock);
        int took = Lock_enter(&lock, 100);
        Lock_exit(&lock);
        Lock_cleanup(&lock);
        THREADEVENT ev{};
        Event_init(&ev);
        std::thread helper([&] { Event_signal(&ev); });
        int waited = Event_wait(&ev, 5000);
        helper.join();
        Event_cleanup(&ev);
        Sys_free(p);
        report("4 loop_thread=" + std::to_string(same ? 1 : 0) +
               " work=" + std::to_string(p != nullptr && took == 1 && waited == 1 ? 1 : 0));
        Sys_service_stop(g_case->stop_terminate);
        break;
    }
    case SYS_REQ_TERMINATE:
        report("5");
        Sys_service_notify_term_done();
        break;
    case SYS_REQ_CLEANUP:
        report("6");
        break;
    default:
        report("unexpected " + std::to_string(req));
    }
}

const ServiceCase kServiceCases[] = {
    {"StopWithTerminate", TRUE, false, {"5", "6"}},
    {"StopWithoutTerminate", FALSE, false, {"6"}},
    {"DebugVariableSet", TRUE, true, {"5", "6"}},
};

class ServiceLife : public Modes, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(ServiceLife, TerminationSignalThenStopSequence) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a service runs as root; this test needs root";
    const ServiceCase& c = GetParam();
    TempDir td;
    const std::string app = "vesk_rtb_svc";
    const std::string pid_path = td.file(app + ".pid");
    Reports r;
    g_case = &c;
    pid_t child = fork_child(r, [&] {
        if (Sys_set_service_dirs((td.path() + "/").c_str(), nullptr) != 1)
            return 10;
        if (Sys_trace_init((td.path() + "/").c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0) != 1)
            return 11;
        if (c.debug_var)
            setenv("VESK_RTB_DEBUG_SVC", "1", 1);
        else
            unsetenv("VESK_RTB_DEBUG_SVC");
        umask(0);
        int ret = Sys_service_start(app.c_str(), "VESK_RTB_DEBUG_SVC", service_cb);
        report("returned " + std::to_string(ret) + " pidfile=" + (file_exists(pid_path) ? "1" : "0"));
        return 0;
    });
    r.close_writer();
    // The child forks the service and exits at once.
    EXPECT_EQ(wait_exit(child), 0);

    std::string first = r.next();
    EXPECT_EQ(first, std::string("1 umask=022 debug=") + (c.debug_var ? "1" : "0"));
    EXPECT_EQ(r.next(), "7");
    if (!c.debug_var) {
        EXPECT_EQ(r.next(), "7") << "a failed check in a service asks for a restart";
    }
    EXPECT_EQ(r.next(), std::string("restarts=") + (c.debug_var ? "1" : "2"));
    ASSERT_TRUE(file_exists(pid_path));
    std::string pid_text = read_file(pid_path);
    pid_t svc = static_cast<pid_t>(atoi(pid_text.c_str()));
    ASSERT_GT(svc, 1);
    EXPECT_EQ(pid_text, std::to_string(svc) + "\n");
    EXPECT_NE(svc, child) << "the service runs in the daemonised process";
    struct stat st;
    ASSERT_EQ(stat(pid_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    ASSERT_EQ(kill(svc, SIGTERM), 0);
    EXPECT_EQ(r.next(), "4 loop_thread=0 work=1");
    for (const auto& req : c.requests)
        EXPECT_EQ(r.next(), req);
    EXPECT_EQ(r.next(), "returned 1 pidfile=0");
    EXPECT_EQ(wait_exit(svc), 0);
    EXPECT_FALSE(file_exists(pid_path));

    std::string trace = read_file(td.file(std::string(SYS_TRACE_NAME) + "0.txt"));
    EXPECT_NE(trace.find("Service received termination signal; cleaning up before exiting."),
              std::string::npos);
    EXPECT_EQ(trace.find("Debug abort on consistency check enabled.") != std::string::npos, c.debug_var);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceLife, ::testing::ValuesIn(kServiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The service's signal answer, called directly as its signal thread calls it: only the termination signal
// reaches the callback (as request 4); anything else is traced and ignored.
std::atomic<int> g_handler_requests{0};
void handler_cb(ULONG req) {
    report("handler request " + std::to_string(req));
    g_handler_requests++;
}

TEST_F(Modes, ServiceHandlerPassesOnlyTheTerminationSignal) {
    TempDir td;
    Reports r;
    pid_t child = fork_child(r, [&] {
        if (Sys_trace_init((td.path() + "/").c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0) != 1)
            return 10;
        Sys_service_handler(SIGUSR1);
        Sys_service_handler(SIGHUP);
        if (g_handler_requests.load() != 0)
            return 11;
        sys_serv_cb_funcp = handler_cb;
        Sys_service_handler(SIGUSR2);
        Sys_service_handler(SIGTERM);
        report("done");
        return 0;
    });
    r.close_writer();
    EXPECT_EQ(r.next(), "handler request 4");
    EXPECT_EQ(r.next(), "done") << "another signal reached the callback";
    EXPECT_EQ(wait_exit(child), 0);
    std::string trace = read_file(td.file(std::string(SYS_TRACE_NAME) + "0.txt"));
    for (int sig : {SIGUSR1, SIGHUP, SIGUSR2})
        EXPECT_NE(trace.find("Tr [sys-svh 0] " + std::to_string(sig) + "\n"), std::string::npos) << sig;
    EXPECT_NE(trace.find("Service received termination signal; cleaning up before exiting.\n"),
              std::string::npos);
}

TEST(ModesDeathTest, TerminationSignalWithoutACallback) {
    runtime_init();
    EXPECT_EXIT(
        {
            Sys_set_break_enabled(0);
            Sys_service_handler(SIGTERM);
        },
        ::testing::ExitedWithCode(255), "sys_serv_cb_funcp != NULL");
}

TEST_F(Modes, ServiceRefusesToStartWithoutRoot) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to another user";
    TempDir td;
    chmod(td.path().c_str(), 0777);
    Reports r;
    pid_t child = fork_child(r, [&] {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            return 10;
        Sys_set_service_dirs((td.path() + "/").c_str(), nullptr);
        Sys_trace_init((td.path() + "/").c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0);
        int ret = Sys_service_start("vesk_rtb_nonroot", nullptr, service_cb);
        return ret == -1 ? 0 : 1;
    });
    EXPECT_EQ(wait_exit(child), 0);
    EXPECT_FALSE(file_exists(td.file("vesk_rtb_nonroot.pid")));
    std::string trace = read_file(td.file(std::string(SYS_TRACE_NAME) + "0.txt"));
    EXPECT_NE(trace.find("Warning: insufficient privileges to run as a service; root privileges required "
                         "(current uid is 65534)."),
              std::string::npos);
}

// ---------------------------------------------------------------------------------------------------------
// Pid file and paths

// Restores the default directories when a test changed them in the test program itself.
struct DefaultDirs {
    ~DefaultDirs() { Sys_set_service_dirs(SYS_DEF_PID_DIR, SYS_DEF_RC_DIR); }
};

TEST_F(Modes, PidFileHoldsTheProcessIdAndIsRemoved) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the pid file is written only by root";
    TempDir td;
    DefaultDirs restore;
    ASSERT_EQ(Sys_set_service_dirs((td.path() + "/").c_str(), nullptr), 1);
    char path[SYS_PATH_MAX_LEN];
    Sys_get_pid_file_path("veskd", path);
    EXPECT_EQ(std::string(path), td.file("veskd.pid"));

    mode_t old = umask(0);
    EXPECT_EQ(Sys_create_pid_file("veskd"), 1);
    EXPECT_EQ(umask(old), 0u) << "the caller's file-creation mask must be restored";
    EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(Sys_delete_pid_file("veskd"), 1);
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(Sys_delete_pid_file("veskd"), -1) << "removing a missing pid file is a failure";

    ASSERT_EQ(Sys_set_service_dirs((td.path() + "/missing/").c_str(), nullptr), 1);
    EXPECT_EQ(Sys_create_pid_file("veskd"), -1);
}

TEST_F(Modes, PidFileIsNotWrittenByOtherUsers) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to another user";
    TempDir td;
    chmod(td.path().c_str(), 0777);
    Reports r;
    pid_t child = fork_child(r, [&] {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            return 10;
        Sys_set_service_dirs((td.path() + "/").c_str(), nullptr);
        if (Sys_create_pid_file("veskd") != 1)
            return 1;
        return Sys_delete_pid_file("veskd") == 1 ? 0 : 2;
    });
    EXPECT_EQ(wait_exit(child), 0);
    EXPECT_FALSE(file_exists(td.file("veskd.pid")));
}

TEST_F(Modes, DefaultPathsAndNameLimits) {
    char path[SYS_PATH_MAX_LEN];
    Sys_get_pid_file_path("veskd", path);
    EXPECT_STREQ(path, "/var/run/veskd.pid");
    Sys_get_rc_script_path("veskd", path);
    EXPECT_STREQ(path, "/etc/init.d/veskd");
    std::string name243(243, 'n');
    Sys_get_rc_script_path(name243.c_str(), path);
    EXPECT_EQ(strlen(path), 255u);
    std::string name242(242, 'n');
    Sys_get_pid_file_path(name242.c_str(), path);
    EXPECT_EQ(strlen(path), 255u);
}

TEST(ModesDeathTest, NameTooLongForThePidFile) {
    runtime_init();
    std::string name243(243, 'n');
    EXPECT_EXIT(
        {
            Sys_set_break_enabled(0);
            char path[SYS_PATH_MAX_LEN];
            Sys_get_pid_file_path(name243.c_str(), path);
        },
        ::testing::ExitedWithCode(255), "dir_path_len \\+ name_len \\+ suffix_len < SYS_PATH_MAX_LEN");
    EXPECT_EXIT(
        {
            Sys_set_break_enabled(0);
            char path[SYS_PATH_MAX_LEN];
            Sys_get_rc_script_path("", path);
        },
        ::testing::ExitedWithCode(255), "name_len > 0");
}

TEST_F(Modes, DirectorySettingsAreChecked) {
    DefaultDirs restore;
    EXPECT_EQ(Sys_set_service_dirs("", nullptr), SYS_ERR_INVALID_ARG);
    EXPECT_EQ(Sys_set_service_dirs("/tmp", nullptr), SYS_ERR_INVALID_ARG) << "must end in '/'";
    EXPECT_EQ(Sys_set_service_dirs(nullptr, ("/" + std::string(260, 'd') + "/").c_str()),
              SYS_ERR_INVALID_ARG);
    char path[SYS_PATH_MAX_LEN];
    Sys_get_pid_file_path("veskd", path);
    EXPECT_STREQ(path, "/var/run/veskd.pid") << "a refused setting changes nothing";
}

// ---------------------------------------------------------------------------------------------------------
// Service restart

bool init_is_systemd() {
    std::string comm = read_file("/proc/1/comm");
    return comm.rfind("systemd", 0) == 0;
}

TEST_F(Modes, RestartRunsTheServiceScriptWithACleanEnvironment) {
    if (init_is_systemd())
        GTEST_SKIP() << "process 1 is systemd here; the restart would restart a real service";
    TempDir td;
    const std::string out = td.file("ran.txt");
    // The script records its arguments and its whole environment as the kernel handed them over.
    write_file(td.file("vesk_rtb_rs"),
               "#!/bin/sh\necho \"$0 $1\" > " + out + ".tmp\ntr '\\0' '\\n' < /proc/$$/environ >> " + out +
                   ".tmp\nmv " + out + ".tmp " + out + "\n",
               0755);
    Reports r;
    pid_t child = fork_child(r, [&] {
        Sys_set_service_dirs(nullptr, (td.path() + "/").c_str());
        setenv("VESK_RTB_SECRET", "must-not-leak", 1);
        setenv("PATH", (td.path() + ":/usr/bin:/bin").c_str(), 1);
        Sys_service_restart("vesk_rtb_rs");
        return 9; // only reached when the script could not replace the process
    });
    EXPECT_EQ(wait_exit(child), 0);
    ASSERT_TRUE(wait_until([&] { return file_exists(out); }));
    std::string ran = read_file(out);
    EXPECT_EQ(ran.substr(0, ran.find('\n')), td.file("vesk_rtb_rs") + " restartnow");
    EXPECT_EQ(ran.find("VESK_RTB_SECRET"), std::string::npos) << ran;
    EXPECT_NE(ran.find("\nPATH=/usr/sbin:/usr/bin:/sbin:/bin"), std::string::npos) << ran;
    EXPECT_EQ(ran.find(td.path() + ":"), std::string::npos) << "the caller's search path leaked";
}

TEST_F(Modes, RestartWithoutAScriptReturnsFailure) {
    if (init_is_systemd())
        GTEST_SKIP() << "process 1 is systemd here; the restart would restart a real service";
    TempDir td;
    Reports r;
    pid_t child = fork_child(r, [&] {
        Sys_set_service_dirs(nullptr, (td.path() + "/").c_str());
        return Sys_service_restart("vesk_rtb_none") == -1 ? 0 : 1;
    });
    EXPECT_EQ(wait_exit(child), 0);
}

// ---------------------------------------------------------------------------------------------------------
// Descriptor limit

TEST_F(Modes, DescriptorLimitIsRaisedOrThePrivilegeIsMissing) {
    Reports r;
    pid_t child = fork_child(r, [] {
        if (Sys_set_max_descs(1000) != 1)
            return 1;
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        if (geteuid() == 0 && (rl.rlim_cur != 1200 || rl.rlim_max != 1200))
            return 2;
        return 0;
    });
    EXPECT_EQ(wait_exit(child), 0);
}

} // namespace

// A command-line daemon restarts after a consistency failure even when its restart cannot clean up: a
// second failure while the restart is under way, or a clean-up that waits for a lock the failed thread still
// holds, starts the successor at once, once this process has ended, and ends the process. Each case runs in
// a child process standing for the daemon; its installation directory holds a stand-in "veskd" that records
// how it was started.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "../common/sys_util_a_helpers.h"
#include "svr_test_util.h"

namespace {

SVRMGT_STATE* g_state = nullptr;
std::atomic<int> g_restarts_asked{0}; // restart requests that returned to the failing thread

void daemon_cb(ULONG request) {
    if (request != SYS_REQ_RESTART)
        return;
    Svrmgt_restart_on_failure(g_state);
    ++g_restarts_asked;
}

// A thread that takes the state's lock and fails a consistency check holding it: the report ends the
// thread, the lock stays taken, and the restart's clean-up, which needs it, never gets it.
void* fail_holding_lock(void* arg) {
    auto* ps = static_cast<SVRMGT_STATE*>(arg);
    Spinlock_enter(&ps->slock);
    Sys_log_assert(__FILE__, __LINE__, "first failure");
    return nullptr;
}

void* fail(void*) {
    Sys_log_assert(__FILE__, __LINE__, "second failure");
    return nullptr;
}

// The daemon's home: the stand-in successor writes its arguments, VESK_HOME and its parent's pid.
void make_home(const rta::TempDir& dir) {
    const std::string prog = dir.file("veskd");
    std::ofstream(prog) << "#!/bin/sh\necho \"$1 $VESK_HOME $PPID\" > " << dir.file("successor.tmp")
                        << "\nmv " << dir.file("successor.tmp") << " " << dir.file("successor") << "\n";
    chmod(prog.c_str(), 0755);
}

// The daemon in the child: a state record of a command-line daemon in dir, the runtime in daemon mode.
void start_daemon(const rta::TempDir& dir) {
    setenv("VESK_HOME", dir.path().c_str(), 1);
    Sys_util_init();
    Sys_buildno_init(SYS_BUILDNO);
    Sys_trace_init(dir.path().c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0);
    g_state = new SVRMGT_STATE();
    Svrmgt_init_record(g_state, 0, dir.path().c_str(), 0);
    g_state->plocal = Svrmgt_alloc_hsdescr(g_state);
    Svrmgt_init_hsdescr(g_state->plocal);
    g_state->cmdline_daemon = 1;
    Sys_daemon_start(daemon_cb);
}

struct Case {
    const char* name;
    bool second_failure; // else the clean-up outlasts its limit
    const char* trace;
};

TEST(SvrmgtRestart, RestartWithoutCleanUpStartsTheSuccessorAfterTheProcessEnded) {
    const Case cases[] = {
        {"a second failure during the restart", true,
         "Consistency failure while the daemon restarts; starting a new VESK command-line daemon without "
         "clean-up"},
        {"a clean-up that never ends", false,
         "Clean-up before the restart did not end within 500 ms; starting a new VESK command-line daemon "
         "without clean-up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rta::TempDir dir;
        make_home(dir);
        auto r = rta::run_child(
            dir,
            [&] {
                std::ofstream(dir.file("daemon_pid")) << getpid() << "\n";
                start_daemon(dir);
                svrmgt_restart_cleanup_ms = c.second_failure ? 600000 : 500;
                if (Thread_fork(fail_holding_lock, g_state) == NULLTHREADID)
                    return 51;
                // The first failure has started the restart, whose clean-up now waits for the lock.
                if (!rta::wait_until([] { return g_restarts_asked == 1; }))
                    return 52;
                if (c.second_failure && Thread_fork(fail, nullptr) == NULLTHREADID)
                    return 53;
                // The process ends from the restart path; reaching here is a failure.
                Thread_sleep(30000);
                return 50;
            },
            60);
        ASSERT_TRUE(r.exited()) << "status " << r.status;
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        const std::string trace = rta::read_file(dir.file("vesk_tlog0.txt"));
        EXPECT_NE(trace.find("Command-line daemon: internal consistency check"), std::string::npos) << trace;
        EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
        // The successor runs once the daemon has ended: started as a command-line daemon of the same home,
        // its parent no longer the ended daemon.
        ASSERT_TRUE(rta::wait_until([&] { return rta::file_exists(dir.file("successor")); }, 20000));
        std::string mode, home;
        long ppid = 0;
        std::ifstream(dir.file("successor")) >> mode >> home >> ppid;
        EXPECT_EQ(mode, "-d");
        EXPECT_EQ(home, dir.path());
        long daemon_pid = 0;
        std::ifstream(dir.file("daemon_pid")) >> daemon_pid;
        EXPECT_NE(daemon_pid, 0);
        EXPECT_NE(ppid, daemon_pid);
    }
}

} // namespace

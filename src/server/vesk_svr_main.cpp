// vesk_svr_main: main of veskd. The start-up steps that precede server initialisation, then one of three
// process modes: a service under the host's service manager, a command-line daemon kept in the foreground
// (scripts and tests put it in the background themselves), or the command-line debug console. The modes
// share Svrmgt_init; Svc_callback carries the runtime's start, stop, terminate, clean-up and restart
// requests to server management.
//
// The command line is read before the in-process client library starts, so that the options that only
// install, print or refuse touch no file of an installation; as a service the library starts in the
// detached process, where its timer threads must run.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "server/mgt_svr.h"
#include "server/mgt_svr_event.h"
#include "server/vesk_svr.h"
#include "server/vm_stats.h"
#include "vesk/vesklib.h"

namespace {

SVRMGT_STATE svrmgt_state;
char install_path[SVRMGT_MAX_PATH + 1];
UCHAR hypervisor;
const char* hypervisor_text = "no known hypervisor detected";
char log_path[PARAMS_PATH_LEN];
char cwd[SVRMGT_MAX_PATH + 1];
// Set once Svrmgt_init has returned: from then on the termination signal goes through the stop path.
std::atomic<bool> server_started{false};

constexpr ULONG kInstallSleepMs = 2000;

[[noreturn]] void fail(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    Sys_exit(-1);
}

void init_client_library() {
    if (Vesklib_init_ext(VESKLIB_INIT_LOCAL) != 1)
        std::fprintf(stderr, "%s\n", "Vesk_svr: cannot initialize client library.");
    // The library marks its process a client; the daemon is a server again.
    Sys_stop_client();
}

// ---- options that end the process ------------------------------------------------------------------------

[[noreturn]] void install_params(const VESK_SVR_ARGS& a) {
    const char* path = a.path;
    if (path != nullptr) {
        std::printf("(Installing in %s)\n", path);
    } else {
        path = PARAMS_DEF_INSTALL_PATH;
        std::printf("(Installing path in default directory %s\n", path);
    }
    std::fflush(stdout);
    if (Params_install(path) != 1)
        fail("Vesk_svr: cannot install configuration information.");
    Sys_exit(0);
}

[[noreturn]] void install_service() {
    std::printf("Orvellan Amberkeeper: installing VESK service...\n");
    std::fflush(stdout);
    Thread_sleep(kInstallSleepMs);
    char dir[PARAMS_PATH_LEN];
    if (Params_get_path(dir) != 1)
        fail("Vesk_svr: cannot find install path; exiting.");
    char path[SYS_PATH_MAX_LEN];
    std::snprintf(path, sizeof path, "%s%s", dir, VESK_SVR_SERVICE_NAME);
    if (Sys_service_install(VESK_SVR_SERVICE_NAME) == -1)
        std::fprintf(stderr, "%s\n", "Vesk_svr: cannot install service.");
    if (Sys_service_restart(VESK_SVR_SERVICE_NAME) == -1)
        std::fprintf(stderr, "%s\n", "Vesk_svr: cannot start service.");
    Sys_exit(0);
}

[[noreturn]] void remove_service() {
    std::printf("Orvellan Amberkeeper: removing VESK service...\n");
    std::fflush(stdout);
    Thread_sleep(kInstallSleepMs);
    if (Sys_service_remove() == -1)
        std::fprintf(stderr, "%s\n", "Vesk_svr: cannot remove service.");
    Sys_exit(0);
}

[[noreturn]] void unknown_argument(const char* arg) {
    std::fprintf(stderr, "%s %s\n", VESK_SVR_UNKNOWN_ARG, arg);
    std::fprintf(stderr, "%s\n", VESK_SVR_USAGE);
    Sys_exit(-1);
}

void handle_ending_options(const VESK_SVR_ARGS& a) {
    switch (a.mode) {
    case Vesk_svr_mode::install_params:
        install_params(a);
    case Vesk_svr_mode::install_service:
        install_service();
    case Vesk_svr_mode::remove_service:
        remove_service();
    case Vesk_svr_mode::usage:
        std::printf("%s\n", VESK_SVR_USAGE);
        std::fflush(stdout);
        Sys_exit(0);
    case Vesk_svr_mode::unknown:
        unknown_argument(a.arg);
    default:
        break;
    }
}

// ---- paths, trace, event log, banner
// -----------------------------------------------------------------------

void find_paths() {
    char dir[PARAMS_PATH_LEN];
    if (Params_get_path(dir) != 1 || std::strlen(dir) > SVRMGT_MAX_PATH)
        fail("Vesk_svr: cannot find install path; exiting.");
    std::snprintf(install_path, sizeof install_path, "%s", dir);
    if (Sys_set_path(nullptr, nullptr, install_path) != 1 ||
        Sys_get_path(nullptr, nullptr, cwd, sizeof cwd) != 1)
        fail("Vesk_svr: cannot find install path; exiting.");
    if (Params_get_logpath(log_path) != 1)
        fail("Vesk_svr: cannot find trace log path; exiting.");
}

void open_logs() {
    int r = Sys_trace_init(log_path, SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0);
    if (r != 1)
        std::fprintf(stderr, "%s err = %d\n", "Vesk_svr: cannot open trace log file.", r);
    char msg_file[SYS_PATH_MAX_LEN];
    std::snprintf(msg_file, sizeof msg_file, "%svesk_log.dll", install_path);
    if (Sys_log_install(SVRMGT_PRODUCT_NAME, msg_file, Svrmgt_consistency_event_text()) != 1) {
        Sys_trace(0, "Vesk_svr: cannot access registry.");
        Sys_exit(-1);
    }
}

void banner(Vesk_svr_mode mode) {
    if (sys_trace_level < 0 || mode == Vesk_svr_mode::restart)
        return;
    const char* fmt = mode == Vesk_svr_mode::debug
                          ? "=== Orvellan Amberkeeper(r) for %s (%s) command-line debug ver. %s %s %s ===\n"
                      : mode == Vesk_svr_mode::daemon
                          ? "=== Orvellan Amberkeeper(r) for %s (%s) command-line daemon ver. %s %s %s ===\n"
                          : "=== Orvellan Amberkeeper(r) for %s (%s) service ver. %s %s %s ===\n";
    Sys_trace(0, fmt, VESK_SVR_OS_TEXT, hypervisor_text, SVRMGT_VERSION_TEXT, __DATE__, __TIME__);
    Sys_trace(0, "install path = %s\n", install_path);
    Sys_trace(0, "trace log path = %s\n", log_path);
    Sys_trace(0, "current working directory = %s\n", cwd);
}

// ---- the termination signal in the command-line modes
// ------------------------------------------------------

// In the command-line modes the termination signal ends the server the way the service manager's stop
// does: the stop event, the other hosts told, termination and clean-up, then the process ends.
void* term_waiter(void*) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) == 0 && sig == SIGTERM)
            break;
    }
    if (!server_started.load()) {
        // Nothing is serving yet and nothing needs telling: the process ends at once.
        Sys_trace(0, "VESK: termination signal during start-up; exiting.\n");
        Sys_trace_cleanup();
        _exit(0);
    }
    Sys_trace(0, "Service received termination signal; cleaning up before exiting.\n");
    Svc_callback(SYS_REQ_TERM_SIGNAL);
    Svc_callback(SYS_REQ_TERMINATE);
    Svc_callback(SYS_REQ_CLEANUP);
    Sys_trace_cleanup();
    Sys_exit(0);
}

void block_termination_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---- the modes
// ---------------------------------------------------------------------------------------------

[[noreturn]] void run_debug(const VESK_SVR_ARGS& a) {
    Sys_trace(6, "Vesk_svr: initialize mgt_svr...\n");
    if (a.networking_off)
        Sys_trace(0, "VESK: disabling networking on startup.\n");
    SYS_ASSERT(Thread_fork(term_waiter, nullptr) != NULLTHREADID);
    Svrmgt_init(&svrmgt_state, a.networking_off ? 1 : 0, install_path, hypervisor);
    server_started = true;
    int r = Sys_cmdline_start(Svc_callback);
    if (r != 1) {
        Sys_trace(0, "VESK: command-line program initialization failed (%d).\n", r);
        Sys_exit(-1);
    }
    Sys_trace(0, "VESK: start ui...\n");
    Ui(&svrmgt_state);
}

[[noreturn]] void run_daemon() {
    SYS_ASSERT(Thread_fork(term_waiter, nullptr) != NULLTHREADID);
    Svrmgt_init(&svrmgt_state, 0, install_path, hypervisor);
    svrmgt_state.cmdline_daemon = 1;
    server_started = true;
    int r = Sys_daemon_start(Svc_callback);
    if (r != 1) {
        Sys_trace(0, "VESK: command-line daemon initialization failed (%d).\n", r);
        Sys_exit(-1);
    }
    Sys_trace(0, "VESK: command-line daemon initialization completed.\n");
    for (;;)
        Thread_sleep(SYS_WAIT_FOREVER);
}

[[noreturn]] void run_service() {
    int r = Sys_service_start(VESK_SVR_SERVICE_NAME, VESK_SVR_DEBUG_VAR, Svc_callback);
    if (r == 1)
        Sys_exit(0);
    Sys_trace(0, "VESK: cannot start service (%d).\n", r);
    Svrmgt_log_event(3, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_ENTRY, 3, "%s", "");
    Sys_exit(-1);
}

[[noreturn]] void run_restart() {
    Sys_trace(0, "VESK: restarting service.\n");
    int r = Sys_service_restart(VESK_SVR_SERVICE_NAME);
    if (r != -1)
        Sys_exit(0);
    Sys_trace(0, "VESK: cannot restart service (%d).\n", r);
    Svrmgt_log_event(21, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_ENTRY, 4, "error restarting service with SCM.");
    Sys_exit(-1);
}

} // namespace

void Svc_callback(ULONG request) {
    std::printf("Svc_callback: start with req %d\n", (int)request);
    std::fflush(stdout);
    switch (request) {
    case SYS_REQ_START:
        init_client_library(); // in the detached process, where its threads must run
        Svrmgt_log_event(1, SYS_LOG_SEV_INFO, SVRMGT_EVCAT_ENTRY, 1, SVRMGT_VERSION_TEXT);
        Svrmgt_init(&svrmgt_state, 0, install_path, hypervisor);
        break;
    case SYS_REQ_TERM_SIGNAL:
    case SYS_REQ_SHUTDOWN:
        Svrmgt_log_event(2, SYS_LOG_SEV_INFO, SVRMGT_EVCAT_ENTRY, 2,
                         request == SYS_REQ_SHUTDOWN ? "(shutdown requested)" : "(stop requested)");
        Svrmgt_set_stop_immed(&svrmgt_state, 1);
        Sys_service_stop(TRUE);
        break;
    case SYS_REQ_TERMINATE:
        Svrmgt_req_term(&svrmgt_state);
        break;
    case SYS_REQ_CLEANUP:
        Svrmgt_cleanup(&svrmgt_state);
        break;
    case SYS_REQ_RESTART:
        Svrmgt_restart_on_failure(&svrmgt_state);
        break;
    default:
        break;
    }
}

int main(int argc, char** argv) {
    block_termination_signal();
    hypervisor = Vm_stats_init() == 1 ? 1 : 0;
    if (hypervisor)
        hypervisor_text = "VMware detected";
    Sys_util_init();
    Sys_buildno_init(SYS_BUILDNO);
    Sys_dump_init();
    Thread_datap3_set(SVRMGT_ROLE_MAIN);
    sys_last_call[SVRMGT_ROLE_MAIN] = 0;

    const VESK_SVR_ARGS a = Vesk_svr_parse_args(argc, argv);
    handle_ending_options(a);
    if (a.use_cur_dir)
        Params_use_cur_dir();
    find_paths();
    open_logs();
    if (a.mode != Vesk_svr_mode::service && a.mode != Vesk_svr_mode::restart) {
        init_client_library();
        // The library settles the installation directory for itself; -v and -e keep the working directory.
        if (a.use_cur_dir)
            Params_use_cur_dir();
    }
    banner(a.mode);
    switch (a.mode) {
    case Vesk_svr_mode::debug:
        run_debug(a);
    case Vesk_svr_mode::daemon:
        run_daemon();
    case Vesk_svr_mode::restart:
        run_restart();
    default:
        run_service();
    }
}

// sys_util_startup: Sys_util_init and the process modes (service, command-line daemon, command line,
// client), the pid file, the service restart through the service manager and the descriptor limit. Owns
// the slot resources, the service's application name, its termination event and terminate flag, and the
// directories of the pid file and service scripts.
//
// The termination signal is never handled in signal context: the service blocks it before any of its
// threads exist (every later thread inherits the mask) and a runtime thread takes it with sigwait, then
// passes request 4 to the callback as an ordinary thread that may take locks and allocate.
#include "common/sys_util_startup.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "common/sys_util_assert.h"
#include "common/sys_util_lock.h"
#include "common/sys_util_process.h"
#include "common/sys_util_thread.h"
#include "common/sys_util_trace.h"

BOOLEAN sys_is_init = FALSE;
unsigned nslr = 0;
SYS_SLRES slres[SYS_MAX_SLOTS];
char sys_serv_app_name[SYS_SERV_APP_NAME_MAX + 1];
THREADEVENT sys_serv_term_ev;
BOOLEAN sys_terminate = TRUE;

namespace {

#define SU_CHECK(cond, text)                                                                                 \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            Sys_log_assert(__FILE__, __LINE__, text);                                                        \
    } while (0)

const char kPidSuffix[] = ".pid";

// Directories of the pid file and of the service scripts (settings; the defaults are the host's).
char pid_dir[SYS_PATH_MAX_LEN] = SYS_DEF_PID_DIR;
char rc_dir[SYS_PATH_MAX_LEN] = SYS_DEF_RC_DIR;

// Where the service manager's control program may live; it is run by absolute path, never through the
// search path of whoever started the daemon.
const char* const kSystemctlPaths[] = {"/usr/bin/systemctl", "/bin/systemctl"};
// The whole environment of the service manager's programs when they replace the restarter.
char kCleanPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char* const kCleanEnv[] = {kCleanPath, nullptr};

[[noreturn]] void init_failure(const char* what) {
    printf("Initialization error: %s\n", what);
    fflush(stdout);
    exit(-1);
}

void send_service_request(ULONG req) {
    SU_CHECK(sys_serv_cb_funcp != nullptr, "sys_serv_cb_funcp != NULL");
    sys_serv_cb_funcp(req);
}

// Takes the termination signal for the service and hands it to Sys_service_handler on this thread.
void* service_term_waiter(void*) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    for (;;) {
        int sig = 0;
        int ret = sigwait(&set, &sig);
        if (ret != 0) {
            Sys_trace(0, "Tr [sys-svh 1] %d\n", ret);
            continue;
        }
        Sys_service_handler(sig);
    }
    return nullptr;
}

// Blocks the termination signal in the calling thread (and so in every thread it starts from now on) and
// starts the thread that takes it. 0 on success, else an error number.
int install_term_delivery() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    int ret = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (ret != 0)
        return ret;
    if (Thread_fork(service_term_waiter, nullptr) == NULLTHREADID)
        return EAGAIN;
    return 0;
}

// Fills buf with dir, name and suffix; the name must fit SYS_PATH_MAX_LEN with its terminator.
void build_path(const char* dir, const char* pname, const char* suffix, char* buf) {
    SU_CHECK(pname != nullptr, "pname != NULL");
    size_t name_len = strlen(pname);
    SU_CHECK(name_len > 0, "name_len > 0");
    size_t dir_path_len = strlen(dir);
    size_t suffix_len = strlen(suffix);
    if (suffix_len > 0)
        SU_CHECK(dir_path_len + name_len + suffix_len < SYS_PATH_MAX_LEN,
                 "dir_path_len + name_len + suffix_len < SYS_PATH_MAX_LEN");
    else
        SU_CHECK(dir_path_len + name_len < SYS_PATH_MAX_LEN, "dir_path_len + name_len < SYS_PATH_MAX_LEN");
    snprintf(buf, SYS_PATH_MAX_LEN, "%s%s%s", dir, pname, suffix);
}

bool valid_dir_setting(const char* dir) {
    size_t len = strlen(dir);
    // Room for at least a one-character name and the pid suffix.
    return len > 0 && dir[len - 1] == '/' && len + 1 + (sizeof(kPidSuffix) - 1) < SYS_PATH_MAX_LEN;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Start-up

// Defined only by the daemon's allocation build; absent (null) in clients.
void Sys_alloc_spaces_init() __attribute__((weak));

void Sys_util_init() {
    // Libraries may start the runtime from whichever thread loads them first; the rest wait for that.
    static std::once_flag once;
    std::call_once(once, [] {
        sys_is_init = TRUE;
        srand(static_cast<unsigned>(time(nullptr)));

        // Writing to a closed connection must return an error instead of ending the process.
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGPIPE, &sa, nullptr) != 0)
            init_failure("error setting signal action");

        Sys_util_core_init();

        unsigned n = SYS_SLOTS_PER_LPROC * Sys_get_num_lprocs();
        SU_CHECK(n > 0, "nslr > 0");
        nslr = n > SYS_MAX_SLOTS ? SYS_MAX_SLOTS : n;
        for (unsigned i = 0; i < nslr; i++) {
            slres[i].code = SYS_SLRES_CODE;
            slres[i].slot = i;
        }
        // The daemon's allocation build gives each slot its own memory space; create them now, while
        // start-up is still single-threaded, rather than on the first allocation.
        if (Sys_alloc_spaces_init)
            Sys_alloc_spaces_init();
    });
}

void Sys_exit(int status) {
    exit(status);
}

int Sys_set_max_descs(unsigned n) {
    struct rlimit rl;
    rl.rlim_cur = static_cast<rlim_t>(n) + 200;
    rl.rlim_max = rl.rlim_cur;
    if (setrlimit(RLIMIT_NOFILE, &rl) == 0)
        return 1;
    int err = errno;
    if (err == EPERM) {
        Sys_trace(0, "Insufficient privileges to alter descriptor limit; continuing.\n");
        return 1;
    }
    Sys_trace(0, "Tr [sys-smd 0] %d %d\n", -1, err);
    return -1;
}

// ---------------------------------------------------------------------------------------------------------
// Service mode

int Sys_service_start(const char* pname, const char* pdbg_var, SYS_MODE_CB_FUNCP cb) {
    SU_CHECK(pname != nullptr, "pname != NULL");
    bool debug_abort = pdbg_var != nullptr && getenv(pdbg_var) != nullptr;

    snprintf(sys_serv_app_name, sizeof(sys_serv_app_name), "%s", pname);
    sys_serv_cb_funcp = cb;
    if (sys_serv_term_ev.code != SYS_EVENT_CODE)
        Event_init(&sys_serv_term_ev);

    uid_t uid = geteuid();
    if (uid != 0) {
        Sys_trace(0,
                  "Warning: insufficient privileges to run as a service; root privileges required (current "
                  "uid is %d).\n",
                  (int)uid);
        return -1;
    }

    int ret = Sys_daemon(FALSE);
    if (ret != 1) {
        Sys_trace(0, "Tr [sys-svs 0] %d %d\n", ret, errno);
        return -1;
    }
    // Files the service creates are not writable by other users.
    umask(022);

    if (Sys_create_pid_file(pname) != 1) {
        Sys_trace(0, "Tr [sys-svs 2] %d\n", errno);
        return -1;
    }

    Thread_datap3_set(0);
    sys_last_call[0] = 0;

    int result = 1;
    ret = install_term_delivery();
    if (ret != 0) {
        Sys_trace(0, "Tr [sys-svm 0] %d\n", ret);
        Sys_trace(0, "Tr [sys-svs 3]\n");
        result = -1;
    } else {
        if (debug_abort) {
            Sys_trace(0, "Debug abort on consistency check enabled.\n");
            sys_svc_debug_abort = TRUE;
        }
        send_service_request(SYS_REQ_START);
        Event_wait(&sys_serv_term_ev, -1);
        if (sys_terminate) {
            send_service_request(SYS_REQ_TERMINATE);
            Event_wait(&sys_serv_term_ev, -1);
        }
        send_service_request(SYS_REQ_CLEANUP);
    }

    if (Sys_delete_pid_file(pname) != 1) {
        Sys_trace(0, "Tr [sys-svs 4] %d\n", errno);
        result = -1;
    }
    return result;
}

void Sys_service_handler(int sig) {
    if (sig != SIGTERM) {
        Sys_trace(0, "Tr [sys-svh 0] %d\n", sig);
        return;
    }
    Sys_trace(0, "Service received termination signal; cleaning up before exiting.\n");
    send_service_request(SYS_REQ_TERM_SIGNAL);
}

int Sys_service_stop(BOOLEAN terminate) {
    if (sys_serv_cb_funcp == nullptr)
        return -1;
    sys_terminate = terminate;
    return Event_signal(&sys_serv_term_ev);
}

int Sys_service_notify_term_done() {
    if (sys_serv_cb_funcp == nullptr)
        return -1;
    return Event_signal(&sys_serv_term_ev);
}

BOOLEAN Sys_service_running() {
    return sys_serv_cb_funcp != nullptr ? TRUE : FALSE;
}

BOOLEAN Sys_service_started() {
    return sys_serv_cb_funcp != nullptr ? TRUE : FALSE;
}

void Sys_service_request_restart() {
    if (sys_serv_cb_funcp != nullptr)
        sys_serv_cb_funcp(SYS_REQ_RESTART);
}

int Sys_service_restart(const char* pname) {
    SU_CHECK(pname != nullptr, "pname != NULL");
    char init_name[64] = "";
    if (FILE* pf = fopen("/proc/1/comm", "re")) {
        if (fgets(init_name, sizeof(init_name), pf) == nullptr)
            init_name[0] = '\0';
        fclose(pf);
    }

    int ret = -1;
    if (strncmp(init_name, "systemd", 7) == 0) {
        for (const char* path : kSystemctlPaths) {
            if (access(path, X_OK) != 0)
                continue;
            char* const argv[] = {const_cast<char*>("systemctl"), const_cast<char*>("restart"),
                                  const_cast<char*>(pname), nullptr};
            ret = execve(path, argv, kCleanEnv);
            break;
        }
        if (ret == -1 && errno == 0)
            errno = ENOENT;
    } else {
        char script[SYS_PATH_MAX_LEN];
        Sys_get_rc_script_path(pname, script);
        char* const argv[] = {script, const_cast<char*>("restartnow"), nullptr};
        ret = execve(script, argv, kCleanEnv);
    }
    Sys_trace(0, "Tr [sys-svr 0] %d %d\n", ret, errno);
    return -1;
}

int Sys_service_install(const char*) {
    return 1;
}

int Sys_service_remove() {
    return 1;
}

int Sys_create_pid_file(const char* pname) {
    SU_CHECK(pname != nullptr, "pname != NULL");
    if (geteuid() != 0)
        return 1;
    char path[SYS_PATH_MAX_LEN];
    Sys_get_pid_file_path(pname, path);

    // Readable by all, writable by root, whatever the creation mask of the process.
    int result = 1;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FILE* pf = nullptr;
    if (fd >= 0) {
        (void)fchmod(fd, 0644);
        pf = fdopen(fd, "w");
        if (pf == nullptr)
            close(fd);
    }
    if (pf == nullptr) {
        Sys_trace(0, "Tr [sys-cpf 0] %d %d\n", -1, errno);
        return -1;
    }
    if (Sys_set_flags_on_pf(pf) != 1) {
        Sys_trace(0, "Tr [sys-cpf 1]\n");
        result = -1;
    }
    int ret = fprintf(pf, "%d\n", (int)getpid());
    if (ret < 0) {
        Sys_trace(0, "Tr [sys-cpf 2] %d %d\n", ret, errno);
        result = -1;
    }
    ret = fclose(pf);
    if (ret != 0) {
        Sys_trace(0, "Tr [sys-cpf 3] %d %d\n", ret, errno);
        result = -1;
    }
    return result;
}

int Sys_delete_pid_file(const char* pname) {
    SU_CHECK(pname != nullptr, "pname != NULL");
    if (geteuid() != 0)
        return 1;
    char path[SYS_PATH_MAX_LEN];
    Sys_get_pid_file_path(pname, path);
    int ret = unlink(path);
    if (ret != 0) {
        Sys_trace(0, "Tr [sys-dpf 0] %d %d\n", ret, errno);
        return -1;
    }
    return 1;
}

void Sys_get_pid_file_path(const char* pname, char* path_buf) {
    build_path(pid_dir, pname, kPidSuffix, path_buf);
}

void Sys_get_rc_script_path(const char* pname, char* path_buf) {
    build_path(rc_dir, pname, "", path_buf);
}

int Sys_set_service_dirs(const char* new_pid_dir, const char* new_rc_dir) {
    if ((new_pid_dir != nullptr && !valid_dir_setting(new_pid_dir)) ||
        (new_rc_dir != nullptr && !valid_dir_setting(new_rc_dir)))
        return SYS_ERR_INVALID_ARG;
    if (new_pid_dir != nullptr)
        snprintf(pid_dir, sizeof(pid_dir), "%s", new_pid_dir);
    if (new_rc_dir != nullptr)
        snprintf(rc_dir, sizeof(rc_dir), "%s", new_rc_dir);
    return 1;
}

// ---------------------------------------------------------------------------------------------------------
// Command-line daemon mode

int Sys_daemon(BOOLEAN keep_process) {
    if (!keep_process) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            Sys_trace(0, "Tr [sys-d 0] %d %d\n", (int)pid, errno);
            return -1;
        }
        if (pid > 0)
            _exit(0);
        pid_t sid = setsid();
        if (sid < 0) {
            Sys_trace(0, "Tr [sys-d 1] %d %d\n", (int)sid, errno);
            return -1;
        }
        int ret = chdir("/");
        if (ret != 0) {
            Sys_trace(0, "Tr [sys-d 2] %d %d\n", ret, errno);
            return -1;
        }
    }
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) {
        Sys_trace(0, "Tr [sys-d 3] %d %d\n", fd, errno);
        return -1;
    }
    if (Sys_set_flags_on_desc(fd) != 1) {
        Sys_trace(0, "Tr [sys-d 4] %d\n", errno);
        if (fd > 2)
            close(fd);
        return -1;
    }
    static const char* const dup_traces[] = {"Tr [sys-d 5] %d %d\n", "Tr [sys-d 6] %d %d\n",
                                             "Tr [sys-d 7] %d %d\n"};
    for (int target = 0; target <= 2; target++) {
        // dup2 of a descriptor onto itself would keep its close-on-exec mark; the standard ones must not
        // carry it.
        int ret = fd == target ? fcntl(fd, F_SETFD, 0) : dup2(fd, target);
        if (ret < 0) {
            Sys_trace(0, dup_traces[target], ret, errno);
            if (fd > 2)
                close(fd);
            return -1;
        }
    }
    if (fd > 2) {
        int ret = close(fd);
        if (ret != 0) {
            Sys_trace(0, "Tr [sys-d 8] %d %d\n", ret, errno);
            return -1;
        }
    }
    return 1;
}

int Sys_daemon_start(SYS_MODE_CB_FUNCP cb) {
    sys_daemon_cb_funcp = cb;
    sys_daemon_started = TRUE;
    int ret = Sys_daemon(TRUE);
    if (ret != 1) {
        Sys_trace(0, "Tr [sys-scld 0] %d\n", ret);
        return -1;
    }
    return 1;
}

BOOLEAN Sys_daemon_started() {
    return sys_daemon_started;
}

void Sys_daemon_request_restart() {
    if (sys_daemon_started && sys_daemon_cb_funcp != nullptr)
        sys_daemon_cb_funcp(SYS_REQ_RESTART);
}

// ---------------------------------------------------------------------------------------------------------
// Command-line mode and clients

int Sys_cmdline_start(SYS_MODE_CB_FUNCP cb) {
    sys_cmdline_cb_funcp = cb;
    return 1;
}

void Sys_start_client() {
    sys_client_started = TRUE;
}

void Sys_stop_client() {
    sys_client_started = FALSE;
}

BOOLEAN Sys_client_started() {
    return sys_client_started;
}

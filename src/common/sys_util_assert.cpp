// sys_util_assert: consistency checks and failure reports, the build number, the last-call table and the
// process-mode state the reports act on.
//
// A report runs on the failing thread. It is terminal for that thread (or for the process), so nothing on
// its path may be noexcept: ending a thread unwinds its stack, and a noexcept frame on the way would turn
// the end of one thread into the end of the process.
#include "common/sys_util_assert.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "common/sys_util_thread.h"
#include "common/sys_util_trace.h"

int sys_buildno = 0;
char sys_log_assert_msg[SYS_LOG_ASSERT_MSG_MAX + 1] = "";
volatile ULONG sys_last_call[SYS_MAX_ROLES];
int brk_enabled = TRUE;
BOOLEAN sys_svc_debug_abort = FALSE;

SYS_MODE_CB_FUNCP sys_serv_cb_funcp = nullptr;
SYS_MODE_CB_FUNCP sys_daemon_cb_funcp = nullptr;
BOOLEAN sys_daemon_started = FALSE;
SYS_MODE_CB_FUNCP sys_cmdline_cb_funcp = nullptr;
BOOLEAN sys_client_started = FALSE;

namespace {

// Set while the command-line callback runs its clean-up, so a report raised inside it skips the clean-up.
volatile BOOLEAN sys_cmdline_cleanup_active = FALSE;

// Set while this thread writes a report's event and traces: a report raised from there (a broken trace
// lock, say) skips the logging and only acts, instead of recursing without end.
thread_local bool sys_report_logging = false;

struct Logging {
    bool was;
    Logging() : was(sys_report_logging) { sys_report_logging = true; }
    ~Logging() noexcept(false) { sys_report_logging = was; }
};

// Set while this thread runs the restart request of a report: a report raised inside the restart callback
// does not request another restart (which would fail the same way, without end); it only ends the thread.
thread_local bool sys_report_restarting = false;

void sys_request_restart(SYS_MODE_CB_FUNCP cb) {
    if (cb == nullptr || sys_report_restarting)
        return;
    sys_report_restarting = true;
    cb(SYS_REQ_RESTART);
    sys_report_restarting = false;
}

const char* sys_base_name(const char* file) {
    const char* slash = strrchr(file, '/');
    return slash ? slash + 1 : file;
}

bool sys_is_module_file(const char* base, const char* module) {
    size_t n = strlen(module);
    return strncmp(base, module, n) == 0 && (base[n] == '\0' || base[n] == '.' || base[n] == '_');
}

// Three-letter module tag of a source base name.
void sys_module_tag(const char* base, char tag[4]) {
    if (sys_is_module_file(base, "storlib")) {
        strcpy(tag, "stl");
    } else if (sys_is_module_file(base, "mgt_cli")) {
        strcpy(tag, "mgc");
    } else if (sys_is_module_file(base, "vesk_svr")) {
        strcpy(tag, "svr");
    } else if (sys_is_module_file(base, "sys_file")) {
        strcpy(tag, "fle");
    } else {
        size_t n = strnlen(base, 3);
        memcpy(tag, base, n);
        tag[n] = '\0';
    }
}

int sys_module_number(const char* base) {
    int c0 = (unsigned char)base[0];
    if (c0 == '.' || c0 == '\0')
        return 0;
    int c1 = (unsigned char)base[1];
    if (c1 == '.' || c1 == '\0')
        return c0 - 'a';
    return (c0 - 'a') * 26 + (c1 - 'a');
}

void sys_flush_std() {
    fflush(stdout);
    fflush(stderr);
}

// Ends the process with status -1. The trace files are closed after every line, so only the standard
// streams need flushing; static destructors are not run while other threads may still use what they own.
[[noreturn]] void sys_report_exit() {
    sys_flush_std();
    _exit(-1);
}

enum class Report { assert_fail, abort };

[[noreturn]] void sys_report(Report kind, const char* file, unsigned line, const char* text) {
    uintptr_t role = Thread_datap3_get();
    const char* base = sys_base_name(file);
    char code[SYS_ASSERT_CODE_MAX + 64];
    char full[SYS_ASSERT_CODE_MAX + 256];
    unsigned modno = Sys_assert_code(file, line, role, code, sizeof(code));
    if (kind == Report::abort)
        snprintf(full, sizeof(full), "%s (%s)", text, code);
    else
        snprintf(full, sizeof(full), "%s", code);
    const bool is_assert = kind == Report::assert_fail;

    // Event and traces; skipped for a report raised while this thread is writing them.
    const bool log = !sys_report_logging;
    auto trace = [&](const char* fmt) {
        if (!log)
            return;
        Logging guard;
        Sys_trace(0, fmt, full);
        Sys_log_stats();
    };
    if (log) {
        Logging guard;
        Sys_log("sys_util", sys_log_assert_msg, SYS_LOG_SEV_ERROR, modno, line, "%s", full);
    }

    if (sys_serv_cb_funcp != nullptr) {
        if (is_assert && sys_svc_debug_abort) {
            if (log) {
                Logging guard;
                Sys_trace(0, "Assert (%s) failed: build %d file %s line %d; %s\n", text, sys_buildno, base,
                          (int)line, full);
                Sys_log_stats();
            }
            Sys_cmdline_cleanup();
            Sys_debug_break();
            sys_report_exit();
        }
        trace(is_assert ? "Service: internal consistency check: %s\n" : "Service: consistency abort: %s\n");
        sys_request_restart(sys_serv_cb_funcp);
        Thread_end();
    }
    if (sys_daemon_started) {
        trace(is_assert ? "Command-line daemon: internal consistency check: %s\n"
                        : "Command-line daemon: consistency abort: %s\n");
        sys_request_restart(sys_daemon_cb_funcp);
        Thread_end();
    }
    if (sys_client_started) {
        trace(is_assert ? "Client: internal consistency check: %s\n" : "Client: consistency abort: %s\n");
        Thread_end();
    }
    if (log) {
        Logging guard;
        Sys_trace(0,
                  is_assert ? "Command-line debug: internal consistency check: %s\n"
                            : "Command-line debug: consistency abort: %s\n",
                  full);
    }
    fprintf(stderr,
            is_assert ? "Assert (%s) failed: build %d file %s line %d; %s\n"
                      : "Abort (%s) failed: build %d file %s line %d; %s\n",
            text, sys_buildno, base, (int)line, full);
    fflush(stderr);
    if (log) {
        Logging guard;
        Sys_log_stats();
    }
    Sys_cmdline_cleanup();
    Sys_debug_break();
    sys_report_exit();
}

} // namespace

unsigned Sys_assert_code(const char* file, unsigned line, uintptr_t role, char* buf, size_t bufsz) {
    const char* base = sys_base_name(file);
    char tag[4];
    sys_module_tag(base, tag);
    if (role >= 1 && role <= 30)
        snprintf(buf, bufsz, "%d %s%d %d %d", sys_buildno, tag, (int)line, (int)role,
                 (int)sys_last_call[role]);
    else
        snprintf(buf, bufsz, "%d %s%d", sys_buildno, tag, (int)line);
    return (unsigned)sys_module_number(base);
}

void Sys_log_assert(const char* file, unsigned line, const char* cond) {
    sys_report(Report::assert_fail, file, line, cond);
}

void Sys_log_abort(const char* file, unsigned line, const char* text) {
    sys_report(Report::abort, file, line, text);
}

void Sys_buildno_init(int buildno) {
    sys_buildno = buildno;
}

int Sys_log_install(const char* src_name, const char* msg_file, const char* msg) {
    SYS_ASSERT(msg != NULL);
    snprintf(sys_log_assert_msg, sizeof(sys_log_assert_msg), "%s", msg);
    return 1;
}

void Sys_set_break_enabled(int flag) {
    brk_enabled = flag;
}

void Sys_debug_break() {
    if (brk_enabled) {
        sys_flush_std();
        raise(SIGINT);
    }
}

void Sys_dump_init() {}

void Sys_cmdline_cleanup() {
    if (sys_cmdline_cb_funcp == nullptr || sys_cmdline_cleanup_active)
        return;
    sys_cmdline_cleanup_active = TRUE;
    sys_cmdline_cb_funcp(SYS_REQ_CLEANUP);
    sys_cmdline_cleanup_active = FALSE;
}

// sys_util_assert: consistency checks and failure reports. A failed check is reported once to the system
// log and the trace with a code that names build, module, line, the thread's role and its last call site;
// then the process answers by its mode: a service or command-line daemon asks for a restart and ends the
// failing thread, a client ends only the failing thread, an interactive process stops.
//
// This module also owns the process-mode state that the reports act on. Start-up code (Sys_service_start,
// Sys_daemon_start, Sys_cmdline_start, Sys_start_client) fills it; nothing else writes it.
#pragma once

#include "common/sys_common.h"

// Roles 1..30 are in use; sys_last_call has one entry per role (entry 0 for threads without one).
#define SYS_MAX_ROLES 31
#define SYS_LOG_ASSERT_MSG_MAX 255 // characters of the installed consistency message
#define SYS_ASSERT_CODE_MAX 80     // consistency check code with terminator

extern int sys_buildno;
extern char sys_log_assert_msg[SYS_LOG_ASSERT_MSG_MAX + 1];
extern volatile ULONG sys_last_call[SYS_MAX_ROLES];
extern int brk_enabled;
extern BOOLEAN sys_svc_debug_abort;

// Process-mode state, written by start-up before threads that read it exist.
extern SYS_MODE_CB_FUNCP sys_serv_cb_funcp;    // set: service mode
extern SYS_MODE_CB_FUNCP sys_daemon_cb_funcp;  // command-line daemon callback
extern BOOLEAN sys_daemon_started;             // command-line daemon mode
extern SYS_MODE_CB_FUNCP sys_cmdline_cb_funcp; // command-line debug callback (gets request 6)
extern BOOLEAN sys_client_started;             // the process is marked as a client

// Reports a failed consistency check; ends the calling thread or the process, never returns.
// Deliberately not noexcept: ending a thread unwinds its stack.
[[noreturn]] void Sys_log_assert(const char* file, unsigned line, const char* cond);
// Reports a fatal operating-system failure the same way (a service always asks for a restart).
[[noreturn]] void Sys_log_abort(const char* file, unsigned line, const char* text);

void Sys_buildno_init(int buildno);
int Sys_log_install(const char* src_name, const char* msg_file, const char* msg);
void Sys_set_break_enabled(int flag);
void Sys_debug_break();
void Sys_dump_init();
// Sends request 6 to the command-line callback once; skipped while that clean-up is already running.
void Sys_cmdline_cleanup();

// Builds the consistency check code of a report (without the caller's text of Sys_log_abort) for a
// thread of the given role; returns the module number that the event carries as binary data.
unsigned Sys_assert_code(const char* file, unsigned line, uintptr_t role, char* buf, size_t bufsz);

// The check idiom: the condition's text, exactly as written, goes into the report.
#define SYS_ASSERT(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            Sys_log_assert(__FILE__, __LINE__, #cond);                                                       \
    } while (0)

// The same with the report's text given separately, for checks whose documented text a formatter would
// otherwise respell.
#define SYS_ASSERT_TEXT(cond, text)                                                                          \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            Sys_log_assert(__FILE__, __LINE__, text);                                                        \
    } while (0)

// sys_util_startup: start-up of the common runtime and the process modes. Every process calls
// Sys_util_init once, then declares what it is: a service under the host's service manager (daemonised,
// root, pid file, stopped by the termination signal), a command-line daemon, an interactive command-line
// program, or a client (the libraries mark their host processes). The mode decides how a consistency
// failure is answered and whether the trace is echoed to the console. In every mode the process hands the
// runtime one callback through which the runtime asks for start (1), termination signal (4), terminate
// (5), clean-up (6) and restart (7) (request codes SYS_REQ_* of sys_common.h).
//
// The mode flags and callbacks themselves are declared in sys_util_assert.h (the failure reports act on
// them); this module fills them.
#pragma once

#include "common/sys_common.h"
#include "common/sys_util_event.h"

#define SYS_PATH_MAX_LEN 256          // paths built here, terminator included
#define SYS_MAX_SLOTS 512             // slot resources of the runtime at most
#define SYS_SLOTS_PER_LPROC 32        // slot resources per online processor
#define SYS_SERV_APP_NAME_MAX 79      // characters of the service's application name
#define SYS_SLRES_CODE 0xA5A5000Cu    // code of a slot resource
#define SYS_DEF_PID_DIR "/var/run/"   // directory of the service's pid file
#define SYS_DEF_RC_DIR "/etc/init.d/" // directory of the service scripts

// One resource per slot; the daemon's allocation build hangs its memory space on it.
typedef struct SYS_SLRES {
    ULONG code; // SYS_SLRES_CODE
    ULONG slot; // index of this entry
    void* mspace;
} SYS_SLRES;

extern BOOLEAN sys_is_init;
extern unsigned nslr;                  // number of slots: 32 per online processor, at most 512
extern SYS_SLRES slres[SYS_MAX_SLOTS]; // one per slot, the first nslr in use
extern char sys_serv_app_name[SYS_SERV_APP_NAME_MAX + 1];
extern THREADEVENT sys_serv_term_ev; // ends the service loop's waits
extern BOOLEAN sys_terminate;        // TRUE: the loop sends request 5 before the clean-up

// Start-up.
void Sys_util_init();
[[noreturn]] void Sys_exit(int status);
int Sys_set_max_descs(unsigned n);

// Service mode.
int Sys_service_start(const char* pname, const char* pdbg_var, SYS_MODE_CB_FUNCP cb);
// The service's answer to a signal: the termination signal is traced and passed to the callback as
// request 4 (a consistency failure when no callback is registered); any other signal is traced and
// ignored. The service takes the termination signal on a runtime thread and calls this there, never in
// signal context, so the callback may take locks and allocate.
void Sys_service_handler(int sig);
int Sys_service_stop(BOOLEAN terminate);
int Sys_service_notify_term_done();
BOOLEAN Sys_service_running();
BOOLEAN Sys_service_started();
void Sys_service_request_restart();
int Sys_service_restart(const char* pname);
int Sys_service_install(const char* pname);
int Sys_service_remove();
int Sys_create_pid_file(const char* pname);
int Sys_delete_pid_file(const char* pname);
void Sys_get_pid_file_path(const char* pname, char* path_buf);
void Sys_get_rc_script_path(const char* pname, char* path_buf);

// Directories of the pid file and of the service scripts; null keeps the current one. The defaults are
// SYS_DEF_PID_DIR and SYS_DEF_RC_DIR; a directory must end in '/' and leave room for a name. Returns 1, or
// -104 for a directory that is empty, does not end in '/' or is too long. Set before the mode starts.
int Sys_set_service_dirs(const char* pid_dir, const char* rc_dir);

// Command-line daemon mode.
int Sys_daemon_start(SYS_MODE_CB_FUNCP cb);
int Sys_daemon(BOOLEAN keep_process);
BOOLEAN Sys_daemon_started();
void Sys_daemon_request_restart();

// Command-line mode and clients.
int Sys_cmdline_start(SYS_MODE_CB_FUNCP cb);
void Sys_start_client();
void Sys_stop_client();
BOOLEAN Sys_client_started();

// vesk_svr: the entry point of the daemon veskd: its command line, the process modes (service,
// command-line daemon, command-line debug console), the process-mode callback and the console. The work of
// starting, stopping and restarting the server is server management's (mgt_svr.h); this module decides
// when each happens.
#pragma once

#include "common/sys_common.h"

#define VESK_SVR_USAGE "Vesk_svr: usage: vesk_svr [-p | -i | -r | -u | -h]"
#define VESK_SVR_UNKNOWN_ARG "Vesk_svr: unknown command line argument:"
#define VESK_SVR_SERVICE_NAME "veskd"
#define VESK_SVR_DEBUG_VAR "VESK_DEBUG_SVC"
#define VESK_SVR_OS_TEXT "Linux 64-bit"

enum class Vesk_svr_mode {
    service,         // no argument
    install_params,  // -p [path]
    install_service, // -i
    remove_service,  // -r
    debug,           // -u, -v: the console
    daemon,          // -d, -e
    restart,         // -b
    usage,           // -h, /?
    unknown,         // anything else
};

typedef struct VESK_SVR_ARGS {
    Vesk_svr_mode mode;
    const char* path;    // -p: the installation path when it is the sole argument after -p, else null
    bool networking_off; // -u or -v followed by -n
    bool use_cur_dir;    // -v, -e: the working directory becomes the default installation directory
    const char* arg;     // the first argument (for the unknown-argument line)
} VESK_SVR_ARGS;

// Reads the command line: only the first argument counts, and the second only after -p, -u and -v.
VESK_SVR_ARGS Vesk_svr_parse_args(int argc, const char* const* argv);

struct SVRMGT_STATE;

// The process-mode callback through which the runtime delivers start (1), termination signal (4),
// terminate (5), clean-up (6), restart (7) and shutdown (8).
void Svc_callback(ULONG request);

// The interactive console of the debug mode; never returns.
[[noreturn]] void Ui(SVRMGT_STATE* psvrmgt);

// One layout check of Vesk_svr_alignment_check: a size (field null) or a field offset.
typedef struct VESK_SVR_LAYOUT {
    const char* type;
    const char* field;
    unsigned long long actual;
    unsigned long long expected;
} VESK_SVR_LAYOUT;

// Compares the built layouts of the records exchanged between processes with those recorded beside each
// check, reporting every mismatch to standard error; -1 when one was reported, else 0.
int Vesk_svr_alignment_check();
// The same over a given table (the diagnostic's core).
int Vesk_svr_check_layouts(const VESK_SVR_LAYOUT* checks, unsigned n);

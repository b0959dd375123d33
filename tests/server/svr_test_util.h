// Support of the server management unit tests: the trace of the test binary, and one host's state record.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "../harness/temp_dir.h"
#include "common/sys_util.h"
#include "server/mgt_svr_int.h"

namespace svr_test {

// The trace, started once, on first use, in a fresh directory named after the binary (removed when the
// test program ends), so that a test can read what the code under test wrote to it.
inline std::string trace_dir() {
    static vesk_test::TempDir dir(program_invocation_short_name);
    static bool started = [] {
        Sys_util_init();
        Sys_trace_init(dir.slash().c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0);
        return true;
    }();
    (void)started;
    return dir.path();
}

// Everything the trace holds so far.
inline std::string read_trace() {
    std::ifstream f(trace_dir() + "/" + SYS_TRACE_NAME + "0.txt");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A state record of the local host `host`, not active yet and not yet in the host table (the trace started).
inline SVRMGT_STATE* local_state(ULONG host) {
    trace_dir();
    auto* ps = new SVRMGT_STATE();
    Svrmgt_init_record(ps, 0, "/tmp/", 0);
    ps->plocal = Svrmgt_alloc_hsdescr(ps);
    Svrmgt_init_hsdescr(ps->plocal);
    ps->plocal->hstat.hinfo.host_id = host;
    ps->plocal->hstat.hinfo.status = SVRMGT_HOST_INACTIVE;
    return ps;
}

} // namespace svr_test

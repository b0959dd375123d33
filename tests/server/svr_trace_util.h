// The trace of a server management test binary: started once, on first use, in a fresh directory under
// /tmp named after the binary, so that a test can read what the code under test wrote to it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "common/sys_util.h"

namespace svr_test {

inline std::string trace_dir() {
    static std::string dir = [] {
        std::string tmpl = std::string("/tmp/") + program_invocation_short_name + "XXXXXX";
        std::string d = mkdtemp(tmpl.data());
        Sys_util_init();
        Sys_trace_init((d + "/").c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0);
        return d;
    }();
    return dir;
}

// Everything the trace holds so far.
inline std::string read_trace() {
    std::ifstream f(trace_dir() + "/" + SYS_TRACE_NAME + "0.txt");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace svr_test

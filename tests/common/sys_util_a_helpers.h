// Helpers of the runtime-core tests: temporary directories, waiting for a condition with a deadline,
// running a scenario in a child process, and a suite with a trace of its own (consistency failures end
// threads or processes, and the trace and the process modes are per-process state).
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/sys_util.h"

namespace rta {

// A directory of its own under /tmp (short, so log paths stay within the trace's name limits).
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vesk_rta_XXXXXX";
        char* p = mkdtemp(tmpl);
        if (p != nullptr)
            path_ = std::string(p) + "/";
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + name; }

private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool file_exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// Memory-block counts as the runtime reports them (the process-wide counters plus every thread's shard).
inline LONGLONG mem_total() {
    LONGLONG mem, num;
    Sys_mem_totals(&mem, &num);
    return mem;
}
inline LONGLONG num_total() {
    LONGLONG mem, num;
    Sys_mem_totals(&mem, &num);
    return num;
}
inline LONGLONG origin_mem(unsigned origin_id) {
    LONGLONG mem, num;
    Sys_mem_origin_totals(origin_id, &mem, &num);
    return mem;
}
inline LONGLONG origin_num(unsigned origin_id) {
    LONGLONG mem, num;
    Sys_mem_origin_totals(origin_id, &mem, &num);
    return num;
}

// Polls pred until it holds or the deadline passes.
inline bool wait_until(const std::function<bool()>& pred, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct ChildResult {
    int status = -1; // as from waitpid
    std::string out; // the child's standard output
    std::string err; // the child's standard error
    bool exited() const { return WIFEXITED(status); }
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    bool signalled() const { return WIFSIGNALED(status); }
    int signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
};

// Runs body in a forked child whose standard output and error go to files in dir; the child exits with
// body's result. An alarm guarantees the child ends even when the scenario hangs.
inline ChildResult run_child(const TempDir& dir, const std::function<int()>& body, unsigned alarm_s = 60) {
    static int seq = 0;
    std::string out = dir.file("child_out_" + std::to_string(++seq));
    std::string err = dir.file("child_err_" + std::to_string(seq));
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(alarm_s);
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr))
            _exit(120);
        int rc = body();
        fflush(stdout);
        fflush(stderr);
        _exit(rc);
    }
    ChildResult r;
    if (pid < 0)
        return r;
    waitpid(pid, &r.status, 0);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// Runs act in a child that starts the runtime with the debug break off, so a consistency failure prints
// its condition on standard error and ends the child with status 255; a child that gets through exits 0.
inline ChildResult run_interactive_child(const TempDir& dir, const std::function<void()>& act) {
    return run_child(dir, [&] {
        Sys_util_init();
        Sys_buildno_init(SYS_BUILDNO);
        Sys_set_break_enabled(0);
        act();
        return 0;
    });
}

// A suite whose process writes its trace to files in a directory of its own; a test reads what the trace
// gained since the test began. Suite names the deriving fixture, so every suite has its own directory.
template <class Suite> class TracedSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        log_ = new TempDir;
        Sys_util_init();
        Sys_buildno_init(SYS_BUILDNO);
        ASSERT_EQ(Sys_trace_init(log_->path().c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0), 1);
    }
    static void TearDownTestSuite() {
        delete log_;
        log_ = nullptr;
    }
    void SetUp() override { mark_ = read_file(trace_file()).size(); }
    static std::string trace_file() { return log_->file("vesk_tlog0.txt"); }
    std::string new_trace() const { return read_file(trace_file()).substr(mark_); }

    inline static TempDir* log_ = nullptr;
    size_t mark_ = 0;
};

} // namespace rta

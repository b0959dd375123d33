// Helpers shared by the tests of queues, waits, start-up modes and process services: a temporary
// directory removed with its contents, waiting for a condition with a deadline, whole-file reads, and the
// expectation that a statement fails a consistency check.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "common/sys_util.h"

// Expects stmt to fail a consistency check whose report matches regex: with the debug break off, the
// process ends with status 255.
#define EXPECT_CONSISTENCY_FAILURE(stmt, regex)                                                              \
    EXPECT_EXIT(                                                                                             \
        {                                                                                                    \
            Sys_set_break_enabled(0);                                                                        \
            stmt;                                                                                            \
        },                                                                                                   \
        ::testing::ExitedWithCode(255), regex)

namespace rtb_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Starts the runtime once per test program; no mode is chosen, so consistency failures exit the process
// (death tests turn the debug break off to get a plain exit status).
inline void runtime_init() {
    Sys_util_init();
}

// Polls cond every millisecond until it holds or the deadline passes.
inline bool wait_until(const std::function<bool()>& cond, milliseconds timeout = milliseconds(10000)) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (cond())
            return true;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return cond();
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), mode);
}

// A unique directory under the system's temporary directory, removed (one level deep) at the end.
class TempDir {
public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string tmpl =
            std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/vesk_rtb_XXXXXX";
        char* made = mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        path_ = tmpl;
        chmod(path_.c_str(), 0755);
    }
    ~TempDir() {
        if (DIR* d = opendir(path_.c_str())) {
            while (struct dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..")
                    unlink((path_ + "/" + n).c_str());
            }
            closedir(d);
        }
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace rtb_test

// What a thread of the test's own process is doing in the kernel, read from /proc: a test that must act only
// once another of its threads is blocked in a system call (a write on a full socket, a read with nothing to
// read) waits for that instead of sleeping for a while.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace vesk_test {

// True while the thread (a kernel task id of this process) sleeps in the kernel, e.g. blocked in a socket
// call; false while it runs or waits for a processor, and once it is gone.
inline bool thread_sleeps(pid_t tid) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    const char* rp = strrchr(buf, ')'); // the state follows the command name in parentheses
    return n > 0 && rp != nullptr && rp[1] == ' ' && rp[2] == 'S';
}

} // namespace vesk_test

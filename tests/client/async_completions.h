// The completions of asynchronous operations, for the suites that run them (test support, never
// installed): the callback records every completion, and a test waits for the one of its cookie. A gate
// holds a scripted service's answer until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "vesk/vesklib.h"

namespace vesk_test {

struct Done {
    VESKLIB_HANDLE hdl;
    uint64_t cookie;
    int32_t ret;
    uint32_t len, tkt, ver, flgs;
};

inline std::mutex g_mu;
inline std::condition_variable g_cv;
inline std::vector<Done> g_done;

// The callback to register.
inline int record(VESKLIB_HANDLE h, uint64_t cookie, int32_t ret, uint32_t len, uint32_t tkt, uint32_t ver,
                  uint32_t flgs) {
    std::lock_guard<std::mutex> g(g_mu);
    g_done.push_back(Done{h, cookie, ret, len, tkt, ver, flgs});
    g_cv.notify_all();
    return 0; // what a callback returns does not matter
}

// Waits until a completion of the cookie arrived (at most the deadline) and takes it.
inline bool take_done(uint64_t cookie, Done* out,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> g(g_mu);
    bool ok = g_cv.wait_for(g, deadline, [&] {
        for (auto& d : g_done)
            if (d.cookie == cookie)
                return true;
        return false;
    });
    if (!ok)
        return false;
    for (size_t i = 0; i < g_done.size(); ++i)
        if (g_done[i].cookie == cookie) {
            *out = g_done[i];
            g_done.erase(g_done.begin() + long(i));
            return true;
        }
    return false;
}

inline size_t completions_of(uint64_t cookie) {
    std::lock_guard<std::mutex> g(g_mu);
    size_t n = 0;
    for (auto& d : g_done)
        n += d.cookie == cookie;
    return n;
}

// A gate the scripted service waits at (at most 20 s) before it answers.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> g(mu);
        cv.wait_for(g, std::chrono::seconds(20), [&] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> g(mu);
        open = true;
        cv.notify_all();
    }
};

} // namespace vesk_test

// Built with the thread sanitizer: a connection's `connected` and `timed_out` flags are shared by the
// thread that writes a frame (under the connection's write lock), the watchdog that cuts a write off (under
// its own lock) and the clean-ups and cancellations that reset the connection (under the connection lock).
// A write that the peer never reads is cut off by the watchdog in one round and cancelled in another, and
// the sanitizer's reports are collected: none may concern those flags, nor the connection's socket.
#include "peer/mtree.h"
#include "peer/prot_int.h"
#include "prot_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The sanitizer's report interface (its debugging API; not in its public header).
extern "C" {
int __tsan_get_report_data(void* report, const char** description, int* count, int* stack_count,
                           int* mop_count, int* loc_count, int* mutex_count, int* thread_count,
                           int* unique_tid_count, void** sleep_trace, unsigned long trace_size);
int __tsan_get_report_mop(void* report, unsigned long idx, int* tid, void** addr, int* size, int* write,
                          int* atomic, void** trace, unsigned long trace_size);
int __tsan_get_report_loc(void* report, unsigned long idx, const char** type, void** addr,
                          unsigned long* start, unsigned long* size, int* tid, int* fd, int* suppressable,
                          void** trace, unsigned long trace_size);

// Reports of races elsewhere are printed but do not end the run or change its exit status: this test judges
// only the flags it names and the sockets. Both hooks are looked up by the sanitizer's runtime, so they stay
// visible.
__attribute__((visibility("default"))) const char* __tsan_default_options() {
    return "halt_on_error=0:exitcode=0:report_signal_unsafe=0";
}
}

namespace {

// Every memory access named in a race report. The report hook runs inside the sanitizer with its own locks
// held: it may not take a lock or allocate, so it fills a fixed array.
constexpr size_t kMaxRaceAddrs = 4096;
uintptr_t g_race_addrs[kMaxRaceAddrs];
std::atomic<size_t> g_nrace_addrs{0};
// Races reported on a file descriptor (a socket used by two threads without an order between them).
std::atomic<int> g_nfd_races{0};
std::atomic<int> g_last_fd_race{-1};

} // namespace

extern "C" __attribute__((visibility("default"))) void __tsan_on_report(void* rep) {
    const char* desc = nullptr;
    int count = 0, stacks = 0, mops = 0, locs = 0, mutexes = 0, threads = 0, tids = 0;
    void* sleep_trace[1];
    if (!__tsan_get_report_data(rep, &desc, &count, &stacks, &mops, &locs, &mutexes, &threads, &tids,
                                sleep_trace, 1))
        return;
    for (int i = 0; i < mops; ++i) {
        int tid = 0, size = 0, write = 0, atomic = 0;
        void* addr = nullptr;
        void* trace[1];
        if (!__tsan_get_report_mop(rep, static_cast<unsigned long>(i), &tid, &addr, &size, &write, &atomic,
                                   trace, 1))
            continue;
        const size_t k = g_nrace_addrs.fetch_add(1);
        if (k < kMaxRaceAddrs)
            g_race_addrs[k] = reinterpret_cast<uintptr_t>(addr);
    }
    for (int i = 0; i < locs; ++i) {
        const char* type = nullptr;
        void* addr = nullptr;
        unsigned long start = 0, size = 0;
        int tid = 0, fd = -1, suppressable = 0;
        void* trace[1];
        if (__tsan_get_report_loc(rep, static_cast<unsigned long>(i), &type, &addr, &start, &size, &tid, &fd,
                                  &suppressable, trace, 1) &&
            type != nullptr && type[0] == 'f' && type[1] == 'd' && type[2] == '\0') {
            g_nfd_races.fetch_add(1);
            g_last_fd_race.store(fd);
        }
    }
}

using namespace prot_test;

namespace {

std::mutex g_mu;
std::vector<PROT_SNDMSG*> g_done;
void record_snd(void*, PROT_SNDMSG* d) {
    std::lock_guard<std::mutex> g(g_mu);
    g_done.push_back(d);
}
void noop_rcv(void*, PROT_RCVMSG*) {}

template <class F> bool eventually(F f, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool sent_and_writing(PROT_CONN* c, PROT_SNDMSG* m) {
    Sys_spin_guard g(&c->slock);
    return m->status == PROT_MSG_SENT && Prot_flag_get(&m->sending) != 0;
}

} // namespace

TEST(ProtRace, WriterWatchdogAndCancellationShareTheConnectionFlags) {
    // The transport's threads run to the end of the process: its state is never freed.
    auto* tb = new TransportBase();
    PROT_STATE& p = tb->prot;
    for (ULONG m = 0; m < PROT_MAX_NMOD; ++m)
        Prot_register_module(&p, m, noop_rcv, record_snd, nullptr);
    Prot_set_timeout(&p, 100); // tcp_tout 500 ms: watchdog ticks of 125 ms

    // A peer that accepts and never reads: writes of large messages block until cut off.
    ULONG lport = 0;
    const int lfd = listen_on(kPeer, &lport, 8);
    ASSERT_GE(lfd, 0);
    std::vector<int> accepted;
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop) {
            int fd = accept(lfd, nullptr, nullptr);
            if (fd >= 0)
                accepted.push_back(fd);
        }
    });

    const ULONG body = 32u << 20; // beyond what the socket buffers take
    std::vector<std::pair<uintptr_t, const char*>> flags;
    for (int round = 0; round < 4; ++round) {
        const bool cancel = round % 2 == 1;
        PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, lport, 0, nullptr);
        ASSERT_NE(c, nullptr);
        flags.push_back({reinterpret_cast<uintptr_t>(&c->connected), "connected"});
        flags.push_back({reinterpret_cast<uintptr_t>(&c->timed_out), "timed_out"});
        auto* buf = static_cast<PROT_MSGHDR*>(Sys_malloc(sizeof(PROT_MSGHDR) + body, 201));
        ASSERT_NE(buf, nullptr);
        Prot_msghdr_init(buf);
        buf->flags = PROT_MSG_IS_CONTIG;
        PROT_SNDMSG* m = Prot_get_sndmsg(&p);
        m->pconn = c;
        m->modno = 4;
        m->bufp = buf;
        m->buflen = static_cast<ULONG>(sizeof(PROT_MSGHDR)) + body;
        m->req_ack = 1;
        std::thread sender([&] { Prot_send_msg(&p, m); });
        ASSERT_TRUE(eventually([&] { return sent_and_writing(c, m); }, std::chrono::milliseconds(5000)));
        if (cancel) {
            EXPECT_EQ(Prot_cancel_msg(&p, m, FALSE), 1);
        } else {
            // The watchdog cuts the blocked write off; the frame stays in the window for a resend.
            EXPECT_TRUE(
                eventually([&] { return !sent_and_writing(c, m); }, std::chrono::milliseconds(10000)));
        }
        sender.join();
        Prot_free_conn(&p, c);
        ASSERT_TRUE(eventually(
            [&] {
                std::lock_guard<std::mutex> g(g_mu);
                for (auto* d : g_done)
                    if (d == m)
                        return true;
                return false;
            },
            std::chrono::milliseconds(10000)));
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_done.clear();
        }
        Prot_free_sndmsg(&p, m);
        Sys_free(buf);
    }
    stop = true;
    shutdown(lfd, SHUT_RDWR);
    close(lfd);
    acceptor.join();
    for (int fd : accepted)
        close(fd);

    const size_t n = std::min(g_nrace_addrs.load(), kMaxRaceAddrs);
    for (size_t i = 0; i < n; ++i)
        for (auto& f : flags)
            EXPECT_NE(g_race_addrs[i], f.first) << "a data race on the connection's " << f.second << " flag";
    // The watchdog ends the blocked write from its own thread: that must not act on the socket as if it
    // were made anew under the writer.
    EXPECT_EQ(g_nfd_races.load(), 0) << "a data race on file descriptor " << g_last_fd_race.load();
}

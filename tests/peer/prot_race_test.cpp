// Built with the thread sanitizer: a connection's `connected` and `timed_out` flags are shared by the
// thread that writes a frame (under the connection's write lock), the watchdog that cuts a write off (under
// its own lock) and the clean-ups and cancellations that reset the connection (under the connection lock).
// A write that the peer never reads is cut off by the watchdog in one round and cancelled in another, and
// the sanitizer's reports are collected: none may concern those flags, nor the connection's socket.
#include "peer/mtree.h"
#include "peer/prot_int.h"
#include "prot_test_util.h"
#include "../harness/thread_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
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
void drop_rcv(void* user, PROT_RCVMSG* m) {
    Prot_free_rcvmsg(static_cast<PROT_STATE*>(user), m, 1);
}

// The transport of the suite, with every module registered. Its threads run to the end of the process: its
// state is never freed.
PROT_STATE& transport() {
    static PROT_STATE* p = [] {
        auto* tb = new TransportBase();
        for (ULONG m = 0; m < PROT_MAX_NMOD; ++m)
            Prot_register_module(&tb->prot, m, drop_rcv, record_snd, &tb->prot);
        return &tb->prot;
    }();
    return *p;
}

bool done(PROT_SNDMSG* m) {
    std::lock_guard<std::mutex> g(g_mu);
    return std::find(g_done.begin(), g_done.end(), m) != g_done.end();
}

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
    PROT_STATE& p = transport();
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
        ASSERT_TRUE(eventually([&] { return done(m); }, std::chrono::milliseconds(10000)));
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

namespace {

PROT_SNDMSG* contig_message(PROT_STATE* p, PROT_CONN* c, UCHAR mod, ULONG body) {
    auto* buf = static_cast<PROT_MSGHDR*>(Sys_malloc(sizeof(PROT_MSGHDR) + body, 201));
    Prot_msghdr_init(buf);
    buf->flags = PROT_MSG_IS_CONTIG;
    memset(buf + 1, 0x55, body);
    PROT_SNDMSG* m = Prot_get_sndmsg(p);
    m->pconn = c;
    m->modno = mod;
    m->bufp = buf;
    m->buflen = static_cast<ULONG>(sizeof(PROT_MSGHDR)) + body;
    m->req_ack = 1;
    return m;
}

bool write_lock_held(PROT_CONN* c) {
    if (Lock_enter(&c->wlock, 0) != 1)
        return true;
    Lock_exit(&c->wlock);
    return false;
}

} // namespace

// The peer of a connection: it reads nothing until told; its end closes the connection, which ends a write
// still blocked (so a failed check leaves no thread behind).
struct Quiet_peer {
    int lfd = -1, afd = -1;
    std::thread writer;
    ~Quiet_peer() {
        if (afd >= 0) {
            shutdown(afd, SHUT_RDWR);
            close(afd);
        }
        if (writer.joinable())
            writer.join();
        if (lfd >= 0)
            close(lfd);
    }
};

// The slot handler moves a connection's acknowledgements on under the connection lock while another thread
// writes the acknowledgement-only header it left to that thread. The writer writes a copy taken under the
// lock and stores nothing into the acknowledgement state: the sanitizer sees no access of the writer to that
// state that the lock does not order, and the acknowledgement that moved on during the write goes out next.
// (A writer that stamped the state itself from its earlier look could set an acknowledgement back: the
// peer's frame then stayed unacknowledged, resent and answered with the old acknowledgement, until the
// module's next frame.)
TEST(ProtRace, AWriterOfTheAcknowledgementHeaderLeavesTheAcknowledgementStateAlone) {
    PROT_STATE& p = transport();
    Prot_set_timeout(&p, 10); // tcp_tout 5000 ms: the blocked writes' deadlines are far away
    const size_t races0 = g_nrace_addrs.load();
    Quiet_peer peer;
    ULONG lport = 0;
    peer.lfd = listen_on(kPeer, &lport, 4);
    ASSERT_GE(peer.lfd, 0);
    const int rcvbuf = 64 * 1024; // no receive buffer growth while the peer stops reading
    setsockopt(peer.lfd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, lport, 0, nullptr);
    ASSERT_NE(c, nullptr);

    // A large message holds the connection's write lock while the peer reads nothing.
    const ULONG big_body = 64u << 20;
    PROT_SNDMSG* big = contig_message(&p, c, 4, big_body);
    std::vector<PROT_SNDMSG*> sent = {big};
    std::atomic<pid_t> writer_tid{0};
    peer.writer = std::thread([&] {
        writer_tid = gettid();
        Prot_send_msg(&p, big);
    });
    peer.afd = accept(peer.lfd, nullptr, nullptr);
    ASSERT_GE(peer.afd, 0);
    const int afd = peer.afd;
    ASSERT_TRUE(eventually([&] { return write_lock_held(c); }, std::chrono::milliseconds(20000)));

    // A frame from the peer: its acknowledgement-only header is left to the writer, and so are answers of
    // module 3, more than the socket takes once the peer stops reading.
    const ULONG S0 = 0xFFFFFFF1u;
    inject_data(&p, c, 1, S0, true);
    for (int i = 0; i < 15; ++i) {
        sent.push_back(contig_message(&p, c, 3, 60 * 1024)); // small enough to be left to the writer
        ASSERT_EQ(Prot_send_msg(&p, sent.back()), 1);
    }
    ASSERT_TRUE(eventually(
        [&] {
            Sys_spin_guard g(&c->slock);
            return c->ncork == 16 && c->ackmsg.corked;
        },
        std::chrono::milliseconds(20000)));

    // The peer reads the large message, near its end slowly, until the writer has gone on to what was left
    // to it, and stops: the writer is then blocked in its writes with the header taken. Near the end the peer
    // takes its next chunk only while the writer sleeps in its write (its socket full), so that the writer
    // fills the room each chunk frees before the peer reads on. Read on while a woken writer waits for a
    // processor (a busy machine), the peer would free room for all that was left to it as well, and the writer
    // would go through it without ever blocking.
    PROT_MSGHDR h{};
    ASSERT_TRUE(read_n(afd, &h, sizeof h));
    ASSERT_EQ(h.modno, 4);
    const ULONG writes0 = __atomic_load_n(&prot_nwrites, __ATOMIC_ACQUIRE);
    const auto went_on = [&] { return __atomic_load_n(&prot_nwrites, __ATOMIC_ACQUIRE) != writes0; };
    std::vector<UCHAR> chunk(64 * 1024);
    ULONGLONG left = big_body;
    while (left > 0 && !went_on()) {
        const size_t n = left < chunk.size() ? left : chunk.size();
        ASSERT_TRUE(read_n(afd, chunk.data(), n));
        left -= n;
        if (left < (8u << 20)) {
            // A moment for the room just freed to reach the writer's socket (and wake the writer).
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // (Past the limit the peer reads on; the checks below tell whether the writer still blocked.)
            eventually([&] { return went_on() || vesk_test::thread_sleeps(writer_tid); },
                       std::chrono::milliseconds(20000));
        }
    }
    ASSERT_GT(left, 0u) << "the writer went on only once the peer had read everything";
    ASSERT_TRUE(eventually(
        [&] {
            Sys_spin_guard g(&c->slock);
            return c->ncork == 0 && Prot_flag_get(&c->ackmsg.sending) != 0;
        },
        std::chrono::milliseconds(20000)))
        << "the writer is not blocked with the header taken";

    // The peer's next frame moves module 1's acknowledgement on meanwhile.
    inject_data(&p, c, 1, S0 + 1, true);

    // The peer reads the rest: an acknowledgement-only header follows with the new acknowledgement.
    std::vector<UCHAR> rest(left);
    ASSERT_TRUE(read_n(afd, rest.data(), rest.size()));
    ULONG last_ack = 0;
    int answers = 0;
    while (answers < 15 || last_ack != S0 + 1) {
        ASSERT_TRUE(read_n(afd, &h, sizeof h)) << answers << " answers, last acknowledgement " << last_ack;
        std::vector<UCHAR> body((h.flags & PROT_MSG_IS_CONTIG) ? h.reserved1 : h.datalen);
        ASSERT_TRUE(read_n(afd, body.data(), body.size()));
        if (h.modno == PROT_ACK_MODNO)
            last_ack = h.acks[1];
        else if (h.modno == 3)
            ++answers;
    }
    peer.writer.join();

    const size_t n = std::min(g_nrace_addrs.load(), kMaxRaceAddrs);
    const auto lo = reinterpret_cast<uintptr_t>(&c->ackhdr);
    const auto hi = lo + sizeof c->ackhdr;
    for (size_t i = races0; i < n; ++i)
        EXPECT_FALSE(g_race_addrs[i] >= lo && g_race_addrs[i] < hi)
            << "a data race on the connection's acknowledgement state (offset " << g_race_addrs[i] - lo << ")";

    // The peer goes on reading while it acknowledges: on a busy machine the large message may be due for its
    // resend before the acknowledgement, and its completion waits for that write.
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        std::vector<char> b(1 << 20);
        while (!stop.load()) {
            pollfd pf{afd, POLLIN, 0};
            if (poll(&pf, 1, 50) > 0 && recv(afd, b.data(), b.size(), 0) <= 0)
                break;
        }
    });
    inject_ack(&p, c, 4, S0, true);
    inject_ack(&p, c, 3, S0 + 14, true);
    for (PROT_SNDMSG* m : sent) {
        if (!eventually([&] { return done(m); }, std::chrono::milliseconds(20000))) {
            ADD_FAILURE() << "not back: module " << int(m->modno) << " seq " << m->seqno << " status "
                          << m->status << " sending " << int(Prot_flag_get(&m->sending));
            break;
        }
        EXPECT_EQ(m->status, PROT_MSG_ACKED);
        Sys_free(m->bufp);
        Prot_free_sndmsg(&p, m);
    }
    stop.store(true);
    drain.join();
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_done.clear();
    }
    Prot_free_conn(&p, c);
    Prot_set_timeout(&p, 100);
}

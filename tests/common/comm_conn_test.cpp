// Connections on loopback: exact and open-ended reads, writes cut into system calls of the documented
// sizes, closes and resets as the peer sees them, timed operations against a silent peer, the sending
// switch, repeated connect failures, the HTTP GET reader, host-id order and the interface list.
#include <dlfcn.h>
#include <mutex>

#include "comm_test_util.h"

using namespace commtest;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Records the size of every send() on one socket: the writes' cutting into system calls is what is
// checked, so the test stands between the module and the C library.
static std::mutex g_send_mu;
static std::vector<size_t> g_send_sizes;
static std::atomic<int> g_send_fd{-1};

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
    using send_fn = ssize_t (*)(int, const void*, size_t, int);
    static send_fn real = (send_fn)dlsym(RTLD_NEXT, "send");
    if (fd == g_send_fd.load()) {
        std::lock_guard<std::mutex> g(g_send_mu);
        g_send_sizes.push_back(len);
    }
    return real(fd, buf, len, flags);
}

// Counts the sendmsg() calls on the same socket: a vectored write is one call unless the socket takes less.
static std::atomic<int> g_sendmsg_calls{0};

extern "C" ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    using sendmsg_fn = ssize_t (*)(int, const struct msghdr*, int);
    static sendmsg_fn real = (sendmsg_fn)dlsym(RTLD_NEXT, "sendmsg");
    if (fd == g_send_fd.load())
        g_sendmsg_calls++;
    return real(fd, msg, flags);
}

// Holds the thread that sets the zero linger on one socket (the first step of a reset) until the test lets
// it go or a second passes: the test acts while a reset is under way.
static std::atomic<int> g_linger_hold_fd{-1};
static std::atomic<bool> g_linger_reached{false};
static std::atomic<bool> g_linger_release{false};

extern "C" int setsockopt(int fd, int level, int optname, const void* optval, socklen_t optlen) {
    using setsockopt_fn = int (*)(int, int, int, const void*, socklen_t);
    static setsockopt_fn real = (setsockopt_fn)dlsym(RTLD_NEXT, "setsockopt");
    int hold = fd;
    if (level == SOL_SOCKET && optname == SO_LINGER && g_linger_hold_fd.compare_exchange_strong(hold, -1)) {
        g_linger_reached = true;
        auto deadline = steady_clock::now() + milliseconds(1000);
        while (!g_linger_release.load() && steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(1));
    }
    return real(fd, level, optname, optval, optlen);
}

static int skt_of(COMM_STATE* p, COMM_HDL h) {
    return Comm_hdldsc_lookup(p, h)->skt;
}

TEST(CommConn, ReadsAgainstAPeerThatSendsFourBytesAndCloses) {
    COMM_STATE* p = new_state();
    struct Case {
        const char* name;
        ULONG count;
        int expect;
        ULONG expect_len;
    } cases[] = {{"exact read of 10", 10, -1, 0}, {"read until close", 0, 1, 4}};
    for (auto& c : cases) {
        ULONG port = 0;
        COMM_HDL l = listen_on_free_port(p, &port);
        int peer = raw_connect(port);
        ASSERT_GE(peer, 0);
        COMM_HDL h = Comm_accept(p, l, FALSE);
        ASSERT_NE(h, NULL_COMM_HDL);
        ASSERT_EQ(::send(peer, "abcd", 4, 0), 4);
        close(peer);
        char buf[10] = {};
        ULONG n = 99;
        EXPECT_EQ(Comm_conn_read(p, h, buf, sizeof buf, c.count, &n), c.expect) << c.name;
        if (c.expect == 1) {
            EXPECT_EQ(n, c.expect_len) << c.name;
            EXPECT_EQ(std::string(buf, 4), "abcd");
        }
        EXPECT_EQ(Comm_close(p, h), 1);
        EXPECT_EQ(Comm_close(p, l), 1);
    }
}

TEST(CommConn, ReadSomeTakesWhatArrivedBetweenItsBounds) {
    COMM_STATE* p = new_state();
    ConnPair cp = make_pair(p);
    char b[64] = {};
    ULONG n = 0;
    // 30 bytes waiting: a read of at least 10 takes all of them, never more than its maximum.
    ASSERT_EQ(Comm_conn_write(p, cp.client, "abcdefghijklmnopqrstuvwxyz0123", 30), 1);
    std::this_thread::sleep_for(milliseconds(50)); // let the bytes arrive, not a synchronisation
    EXPECT_EQ(Comm_conn_read_some(p, cp.server, b, 10, 20, &n), 1);
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(std::string(b, 20), "abcdefghijklmnopqrst");
    EXPECT_EQ(Comm_conn_read_some(p, cp.server, b, 1, sizeof b, &n), 1);
    EXPECT_EQ(std::string(b, n), "uvwxyz0123");
    // Fewer bytes than the minimum so far: the read waits for the rest.
    std::thread late([&] {
        Comm_conn_write(p, cp.client, "12", 2);
        std::this_thread::sleep_for(milliseconds(50));
        Comm_conn_write(p, cp.client, "345", 3);
    });
    EXPECT_EQ(Comm_conn_read_some(p, cp.server, b, 5, sizeof b, &n), 1);
    late.join();
    EXPECT_EQ(std::string(b, n), "12345");
    // A peer that closes before the minimum arrived is a failed read.
    ASSERT_EQ(Comm_conn_write(p, cp.client, "xy", 2), 1);
    ASSERT_EQ(Comm_close(p, cp.client), 1);
    EXPECT_EQ(Comm_conn_read_some(p, cp.server, b, 3, sizeof b, &n), -1);
}

TEST(CommConn, NonBlockingReadWithNothingToReadReturnsZero) {
    COMM_STATE* p = new_state();
    ConnPair cp = make_pair(p);
    ASSERT_EQ(Comm_set_blocking_mode(p, cp.server, TRUE), 1);
    char b[8];
    ULONG n = 0;
    EXPECT_EQ(Comm_conn_read(p, cp.server, b, sizeof b, sizeof b, &n), 0);
    EXPECT_EQ(Comm_hdldsc_lookup(p, cp.server)->last_err, 0);
    // The same handle still reads what arrives.
    ASSERT_EQ(Comm_set_blocking_mode(p, cp.server, FALSE), 1);
    ASSERT_EQ(Comm_conn_write(p, cp.client, "12345678", 8), 1);
    EXPECT_EQ(Comm_conn_read(p, cp.server, b, sizeof b, sizeof b, &n), 1);
    EXPECT_EQ(n, 8u);
}

// The readability probe: nothing yet is 0 now and after its wait, bytes that arrive are 1 and stay for the
// read, an ended peer is 1 (the read then fails), a released handle is -1.
TEST(CommConn, PollReadSeesArrivedBytesAndTheEndWithoutTakingThem) {
    COMM_STATE* p = new_state();
    ConnPair cp = make_pair(p);
    EXPECT_EQ(Comm_conn_poll_read(p, cp.server, 0), 0);
    EXPECT_EQ(Comm_conn_poll_read(p, cp.server, 20), 0);
    std::thread late([&] { Comm_conn_write(p, cp.client, "ab", 2); });
    EXPECT_EQ(Comm_conn_poll_read(p, cp.server, 20000), 1);
    late.join();
    EXPECT_EQ(Comm_conn_poll_read(p, cp.server, 0), 1);
    char b[8];
    ULONG n = 0;
    ASSERT_EQ(Comm_conn_read_some(p, cp.server, b, 2, sizeof b, &n), 1);
    EXPECT_EQ(std::string(b, n), "ab");
    EXPECT_EQ(Comm_conn_poll_read(p, cp.server, 0), 0);
    ASSERT_EQ(Comm_close(p, cp.client), 1);
    EXPECT_EQ(Comm_conn_poll_read(p, cp.server, 20000), 1);
    EXPECT_EQ(Comm_conn_read_some(p, cp.server, b, 1, sizeof b, &n), -1);
    ASSERT_EQ(Comm_close(p, cp.server), 1);
    EXPECT_EQ(Comm_conn_poll_read(p, cp.server, 0), -1);
    Comm_close(p, cp.listener);
}

TEST(CommConn, LargeWritesAreCutIntoTheDocumentedPieces) {
    COMM_STATE* p = new_state();
    ConnPair cp = make_pair(p);
    struct Case {
        const char* name;
        ULONG length, xfr1max, xfrmax; // xfr1max 0: plain write
        std::vector<size_t> pieces;
    } cases[] = {
        {"write 450,000", 450000, 0, 0, {200000, 200000, 50000}},
        {"write 200,000", 200000, 0, 0, {200000}},
        {"piecewise 8224 by 2448/2888", 8224, 2448, 2888, {2448, 2888, 2888}},
        {"piecewise 100 by 2448/2888", 100, 2448, 2888, {100}},
    };
    for (auto& c : cases) {
        std::vector<unsigned char> out(c.length);
        for (size_t i = 0; i < out.size(); i++)
            out[i] = (unsigned char)(i * 7 + 3);
        std::vector<unsigned char> in(c.length);
        int read_rc = 0;
        std::thread reader([&] {
            ULONG n = 0;
            read_rc = Comm_conn_read(p, cp.server, in.data(), c.length, c.length, &n);
        });
        {
            std::lock_guard<std::mutex> g(g_send_mu);
            g_send_sizes.clear();
        }
        g_send_fd = skt_of(p, cp.client);
        int rc = c.xfr1max ? Comm_conn_write_mult(p, cp.client, out.data(), c.length, c.xfr1max, c.xfrmax)
                           : Comm_conn_write(p, cp.client, out.data(), c.length);
        g_send_fd = -1;
        reader.join();
        EXPECT_EQ(rc, 1) << c.name;
        EXPECT_EQ(read_rc, 1) << c.name;
        EXPECT_TRUE(in == out) << c.name;
        std::lock_guard<std::mutex> g(g_send_mu);
        EXPECT_EQ(g_send_sizes, c.pieces) << c.name;
    }
}

// A vectored write sends its pieces in order with one system call, also when they are far more than a
// small send buffer holds and the reader is late.
TEST(CommConn, VectoredWritesSendThePiecesInOrder) {
    COMM_STATE* p = new_state();
    ConnPair cp = make_pair(p);
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
        int small_sndbuf; // 0: the system's default
    } cases[] = {
        {"header and one body part", {208, 100}, 0},
        {"header and several parts", {208, 40, 2448, 1}, 0},
        {"more than the send buffer holds", {208, 60000, 2448, 120000, 7}, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<unsigned char>> pieces;
        std::vector<unsigned char> expect;
        std::vector<struct iovec> iov;
        for (size_t k = 0; k < c.sizes.size(); k++) {
            pieces.emplace_back(c.sizes[k]);
            for (size_t i = 0; i < c.sizes[k]; i++)
                pieces.back()[i] = (unsigned char)(k * 31 + i * 7);
            expect.insert(expect.end(), pieces.back().begin(), pieces.back().end());
        }
        for (auto& piece : pieces)
            iov.push_back({piece.data(), piece.size()});
        if (c.small_sndbuf)
            setsockopt(skt_of(p, cp.client), SOL_SOCKET, SO_SNDBUF, &c.small_sndbuf, sizeof c.small_sndbuf);
        std::vector<unsigned char> in(expect.size());
        int read_rc = 0;
        std::thread reader([&] {
            ULONG n = 0;
            if (c.small_sndbuf)
                std::this_thread::sleep_for(milliseconds(20)); // let the writer find the buffer full
            read_rc = Comm_conn_read(p, cp.server, in.data(), (ULONG)in.size(), (ULONG)in.size(), &n);
        });
        g_sendmsg_calls = 0;
        g_send_fd = skt_of(p, cp.client);
        int rc = Comm_conn_writev(p, cp.client, iov.data(), (int)iov.size());
        g_send_fd = -1;
        reader.join();
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(read_rc, 1);
        EXPECT_TRUE(in == expect);
        EXPECT_EQ(g_sendmsg_calls.load(), 1);
    }
}

// A write that must not wait: everything while the socket takes it; once the reader falls behind, as much
// as fits (0 with the count, never blocking), the rest still arriving whole and in order after what went;
// -1 once the peer is gone.
TEST(CommConn, TryWriteTakesWhatFitsAndNeverWaits) {
    COMM_STATE* p = new_state();
    ConnPair cp = make_pair(p);
    unsigned char hdr[208];
    for (size_t i = 0; i < sizeof hdr; i++)
        hdr[i] = (unsigned char)(i * 5);
    ULONG n = 0;
    ASSERT_EQ(Comm_conn_try_write(p, cp.client, hdr, sizeof hdr, &n), 1);
    EXPECT_EQ(n, sizeof hdr);
    unsigned char in[208];
    ULONG got = 0;
    ASSERT_EQ(Comm_conn_read(p, cp.server, in, sizeof in, sizeof in, &got), 1);
    EXPECT_EQ(memcmp(in, hdr, sizeof hdr), 0);

    int small = 4096;
    setsockopt(skt_of(p, cp.client), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<unsigned char> big(4 << 20);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (unsigned char)(i * 13 + i / 251);
    const auto t0 = steady_clock::now();
    ASSERT_EQ(Comm_conn_try_write(p, cp.client, big.data(), (ULONG)big.size(), &n), 0);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(2000));
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, big.size());
    std::vector<unsigned char> all(big.size());
    int read_rc = 0;
    std::thread reader([&] {
        ULONG k = 0;
        read_rc = Comm_conn_read(p, cp.server, all.data(), (ULONG)all.size(), (ULONG)all.size(), &k);
    });
    EXPECT_EQ(Comm_conn_write(p, cp.client, big.data() + n, (ULONG)(big.size() - n)), 1);
    reader.join();
    EXPECT_EQ(read_rc, 1);
    EXPECT_TRUE(all == big);

    EXPECT_EQ(Comm_close_with_reset(p, cp.server), 1);
    int rc = 0;
    for (int i = 0; i < 100 && rc != -1; i++) {
        rc = Comm_conn_try_write(p, cp.client, hdr, sizeof hdr, &n);
        if (rc != -1)
            std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(rc, -1);
}

TEST(CommConn, ResetCloseIsSeenByThePeerAsAReset) {
    COMM_STATE* p = new_state();
    ULONG port = 0;
    COMM_HDL l = listen_on_free_port(p, &port);
    int peer = raw_connect(port);
    ASSERT_GE(peer, 0);
    COMM_HDL h = Comm_accept(p, l, FALSE);
    ASSERT_NE(h, NULL_COMM_HDL);
    EXPECT_EQ(Comm_close_with_reset(p, h), 1);
    int err = 0;
    EXPECT_EQ(raw_read_until_end(peer, nullptr, &err, milliseconds(5000)), -1);
    EXPECT_EQ(err, ECONNRESET);
    close(peer);
    EXPECT_EQ(Comm_close_with_reset(p, h), -1); // released
    EXPECT_EQ(Comm_close_with_reset(p, NULL_COMM_HDL), 1);
}

// Every socket of a state is close-on-exec, the accepted ones included: a program the process spawns (a
// restarting daemon its successor) inherits none of its listeners or connections.
TEST(CommConn, EverySocketIsCloseOnExec) {
    COMM_STATE* p = new_state();
    ConnPair cp = make_pair(p);
    COMM_HDL dgram = Comm_create_endpoint(p, FALSE, FALSE, 0, FALSE);
    const std::pair<const char*, COMM_HDL> socks[] = {
        {"listener", cp.listener}, {"connecting", cp.client}, {"accepted", cp.server}, {"datagram", dgram}};
    for (const auto& [what, h] : socks) {
        ASSERT_NE(h, NULL_COMM_HDL) << what;
        EXPECT_NE(fcntl(skt_of(p, h), F_GETFD) & FD_CLOEXEC, 0) << what;
    }
}

TEST(CommConn, PlainCloseEndsTheStreamForThePeer) {
    COMM_STATE* p = new_state();
    ULONG port = 0;
    COMM_HDL l = listen_on_free_port(p, &port);
    int peer = raw_connect(port);
    COMM_HDL h = Comm_accept(p, l, FALSE);
    ASSERT_EQ(Comm_conn_write(p, h, "bye", 3), 1);
    EXPECT_EQ(Comm_close(p, h), 1);
    std::string got;
    int err = 0;
    EXPECT_EQ(raw_read_until_end(peer, &got, &err, milliseconds(5000)), 0);
    EXPECT_EQ(got, "bye");
    close(peer);
}

// A timed read against a peer that never answers: the slot timer resets the connection on the fifth tick
// of a quarter timeout after arming (500 to 625 ms with the defaults; 9 to 10 ticks with factor 1).
TEST(CommConn, TimedReadAgainstASilentPeerIsResetWithinTheTickWindow) {
    COMM_STATE* p = new_state();
    struct Case {
        ULONG factor;
        long min_ms, max_ms;
    } cases[] = {{0, 495, 625 + 400}, {1, 1120, 1250 + 400}};
    for (auto& c : cases) {
        ULONG port = 0;
        COMM_HDL l = listen_on_free_port(p, &port);
        int peer = raw_connect(port);
        ASSERT_GE(peer, 0);
        COMM_HDL h = Comm_accept(p, l, FALSE);
        ASSERT_NE(h, NULL_COMM_HDL);
        ASSERT_EQ(Comm_set_timing_factor(p, h, c.factor), 1);
        char buf[32];
        ULONG n = 0;
        auto t0 = steady_clock::now();
        int rc = Comm_timed_conn_read(p, h, buf, sizeof buf, sizeof buf, &n);
        long ms = (long)std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count();
        EXPECT_EQ(rc, 0) << "factor " << c.factor;
        EXPECT_GE(ms, c.min_ms) << "factor " << c.factor;
        EXPECT_LE(ms, c.max_ms) << "factor " << c.factor;
        int err = 0;
        EXPECT_EQ(raw_read_until_end(peer, nullptr, &err, milliseconds(5000)), -1);
        EXPECT_EQ(err, ECONNRESET);
        EXPECT_EQ(p->ntimed, 0u);
        EXPECT_EQ(Comm_close(p, h), 1); // the owner gives the handle back
        close(peer);
        Comm_close(p, l);
    }
}

TEST(CommConn, TimedOperationsThatFinishInTimeReturnTheirOwnResult) {
    COMM_STATE* p = new_state();
    ConnPair cp = make_pair(p);
    char out[1000], in[1000];
    memset(out, 'x', sizeof out);
    ULONG n = 0;
    EXPECT_EQ(Comm_timed_conn_write(p, cp.client, out, sizeof out), 1);
    EXPECT_EQ(Comm_timed_conn_read(p, cp.server, in, sizeof in, sizeof in, &n), 1);
    EXPECT_EQ(n, sizeof in);
    EXPECT_EQ(Comm_timed_conn_write_mult(p, cp.client, out, sizeof out, 100, 300), 1);
    EXPECT_EQ(Comm_timed_conn_flush(p, cp.server, sizeof out), 1);
    // The peer closes: the timed read reports the plain failure, not a time-out.
    EXPECT_EQ(Comm_close(p, cp.client), 1);
    EXPECT_EQ(Comm_timed_conn_read(p, cp.server, in, sizeof in, sizeof in, &n), -1);
    // A timed connect to a port nobody listens on fails at once with the plain result.
    COMM_HDL c = Comm_create_endpoint(p, TRUE, FALSE, 0, FALSE);
    EXPECT_EQ(Comm_timed_conn_connect(p, c, kLoopback, free_port(), FALSE), -1);
    EXPECT_EQ(p->ntimed, 0u);
}

// While no trace file is open, as in these tests, traces go to standard error.
static std::string traced(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

TEST(CommConn, DisabledSendingDropsTimedWritesOnly) {
    COMM_STATE* p = new_state();
    ConnPair cp = make_pair(p);
    EXPECT_NE(traced([&] { Comm_disable(p); }).find("Management command disables comm packet sending.\n"),
              std::string::npos);
    EXPECT_EQ(Comm_timed_conn_write(p, cp.client, "lost", 4), 1);
    EXPECT_EQ(Comm_timed_conn_write_mult(p, cp.client, "kept", 4, 2, 2), 1);
    EXPECT_NE(traced([&] { Comm_enable(p); }).find("Management command enables comm packet sending.\n"),
              std::string::npos);
    EXPECT_EQ(Comm_timed_conn_write(p, cp.client, "sent", 4), 1);
    char in[8] = {};
    ULONG n = 0;
    EXPECT_EQ(Comm_conn_read(p, cp.server, in, 8, 8, &n), 1);
    EXPECT_EQ(std::string(in, 8), "keptsent");
}

TEST(CommConn, RepeatedConnectFailureIsCountedNotRetraced) {
    COMM_STATE* p = new_state();
    COMM_HDL c = Comm_create_endpoint(p, TRUE, FALSE, 0, FALSE);
    ULONG port = free_port();
    COMM_HDLDSC* d = Comm_hdldsc_lookup(p, c);
    EXPECT_EQ(Comm_connect(p, c, kLoopback, port, FALSE), -1);
    EXPECT_EQ(d->last_err, ECONNREFUSED);
    EXPECT_EQ(d->nle, 0u);
    EXPECT_EQ(Comm_connect(p, c, kLoopback, port, FALSE), -1);
    EXPECT_EQ(d->nle, 1u);
    EXPECT_EQ(Comm_connect(p, c, kLoopback, port, FALSE), -1);
    EXPECT_EQ(d->nle, 2u);
    // TLS asked on a state whose TLS is not ready: refused without touching the network.
    EXPECT_EQ(Comm_connect(p, c, kLoopback, port, TRUE), -1);
    EXPECT_EQ(d->nle, 2u);
}

// A refusal is traced only at the verbose level; the same failure again is not traced but counted, and the
// count shows in the trace of the next, different failure.
TEST(CommConn, ConnectFailureTracesAndTheirRepeatCount) {
    COMM_STATE* p = new_state();
    ULONG port = free_port();
    std::string at = "127.0.0.1:" + std::to_string(port);
    COMM_HDL quiet = Comm_create_endpoint(p, TRUE, FALSE, 0, FALSE);
    EXPECT_EQ(
        traced([&] { EXPECT_EQ(Comm_connect(p, quiet, kLoopback, port, FALSE), -1); }).find("Socket connect"),
        std::string::npos);

    COMM_HDL c = Comm_create_endpoint(p, TRUE, FALSE, 0, FALSE);
    std::string hs = std::to_string(c);
    int saved_level = sys_trace_level;
    sys_trace_level = 6;
    std::string first = traced([&] { EXPECT_EQ(Comm_connect(p, c, kLoopback, port, FALSE), -1); });
    std::string again = traced([&] {
        EXPECT_EQ(Comm_connect(p, c, kLoopback, port, FALSE), -1);
        EXPECT_EQ(Comm_connect(p, c, kLoopback, port, FALSE), -1);
    });
    sys_trace_level = saved_level;
    EXPECT_NE(first.find("Socket connect refused; VESK service may be inactive (" +
                         std::to_string(ECONNREFUSED) + " for " + at + " s " + hs + " ssl 0 nle 0)"),
              std::string::npos)
        << first;
    EXPECT_EQ(again.find("Socket connect"), std::string::npos) << again;
    EXPECT_EQ(Comm_hdldsc_lookup(p, c)->nle, 2u);

    // A stream connection to a group address fails at once with another error.
    std::string other = traced([&] { EXPECT_EQ(Comm_connect(p, c, 0xE0000001u, port, FALSE), -1); });
    EXPECT_NE(other.find("Socket connect failed (" + std::to_string(ENETUNREACH) +
                         " for 224.0.0.1:" + std::to_string(port) + " s " + hs + " ssl 0 nle 2)"),
              std::string::npos)
        << other;
    EXPECT_EQ(Comm_hdldsc_lookup(p, c)->nle, 0u);
    EXPECT_EQ(Comm_hdldsc_lookup(p, c)->last_err, ENETUNREACH);
    Comm_close(p, c);
    Comm_close(p, quiet);
}

TEST(CommConn, HostIdsOrderAsUnsignedNumbers) {
    COMM_HOST_ID a = 0x0A000001u, b = 0xC0A80001u, c = 0xFFFFFFFEu;
    EXPECT_EQ(Comm_compare_host_ids(&a, &b), -1);
    EXPECT_EQ(Comm_compare_host_ids(&b, &c), -1);
    EXPECT_EQ(Comm_compare_host_ids(&c, &a), 1);
    EXPECT_EQ(Comm_compare_host_ids(&b, &b), 0);
}

// ---- HTTP GET -------------------------------------------------------------------------------------------

// Serves one canned response on a plain listener and records the request it got.
struct HttpPeer {
    int lsock = -1;
    ULONG port = 0;
    std::string request;
    std::thread t;
    explicit HttpPeer(std::string response) {
        lsock = raw_listen(&port);
        t = std::thread([this, response] {
            int s = accept(lsock, nullptr, nullptr);
            if (s < 0)
                return;
            char b[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t r = recv(s, b, sizeof b, 0);
                if (r <= 0)
                    break;
                request.append(b, (size_t)r);
            }
            (void)!::send(s, response.data(), response.size(), 0);
            close(s);
        });
    }
    ~HttpPeer() {
        shutdown(lsock, SHUT_RDWR);
        if (t.joinable())
            t.join();
        close(lsock);
    }
};

static int http_get(COMM_STATE* p, HttpPeer& peer, char* buf, ULONG len) {
    COMM_HDL h = Comm_create_endpoint(p, TRUE, FALSE, 0, FALSE);
    EXPECT_EQ(Comm_connect(p, h, kLoopback, peer.port, FALSE), 1);
    int rc = Comm_conn_http_get_request(p, h, "169.254.169.254", "/latest/meta", buf, len);
    Comm_close(p, h);
    return rc;
}

TEST(CommHttp, ReturnsTheWholeBodyAndNeverWritesPastTheBuffer) {
    COMM_STATE* p = new_state();
    const std::string body = "line one\nline two\r\nline three";
    struct Case {
        const char* name;
        std::string response;
        ULONG buf_len;
        int expect_rc;
        std::string expect_body;
    } cases[] = {
        {"content length, several lines",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCONTENT-LENGTH: " + std::to_string(body.size()) +
             "\r\n\r\n" + body,
         100, (int)body.size(), body},
        {"content length larger than the buffer",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 10, 10,
         body.substr(0, 10)},
        {"body exactly fills the buffer",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
         (ULONG)body.size(), (int)body.size(), body},
        {"chunked, chunks spanning lines",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nline one\n\r\n14\r\nline two\r\nline "
         "three\r\n"
         "0\r\n\r\n",
         100, (int)body.size(), body},
        {"chunked, cut to the buffer",
         "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n9\r\nline one\n\r\n14\r\nline two\r\nline "
         "three\r\n"
         "0\r\n\r\n",
         12, 12, body.substr(0, 12)},
        {"no content length", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nbody", 100, 0, ""},
        {"no line at all", "HTTP/1.1 200 OK", 100, 0, ""},
    };
    for (auto& c : cases) {
        HttpPeer peer(c.response);
        std::vector<char> buf(c.buf_len + 16, '#'); // 16 guard bytes after the caller's buffer
        int rc = http_get(p, peer, buf.data(), c.buf_len);
        EXPECT_EQ(rc, c.expect_rc) << c.name;
        if (rc > 0) {
            EXPECT_EQ(std::string(buf.data(), (size_t)rc), c.expect_body) << c.name;
        }
        for (size_t i = c.buf_len; i < buf.size(); i++)
            ASSERT_EQ(buf[i], '#') << c.name << ": byte " << i << " past the buffer was written";
        if (!peer.request.empty()) {
            EXPECT_EQ(peer.request.rfind("GET /latest/meta HTTP/1.1\r\n", 0), 0u) << c.name;
            EXPECT_NE(peer.request.find("\r\nHost: 169.254.169.254\r\nConnection: close\r\n\r\n"),
                      std::string::npos)
                << c.name;
        }
    }
}

TEST(CommHttp, RequestThatDoesNotFitIsNotSent) {
    COMM_STATE* p = new_state();
    HttpPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    COMM_HDL h = Comm_create_endpoint(p, TRUE, FALSE, 0, FALSE);
    ASSERT_EQ(Comm_connect(p, h, kLoopback, peer.port, FALSE), 1);
    std::string url = "/" + std::string(3000, 'u');
    char buf[16];
    EXPECT_EQ(Comm_conn_http_get_request(p, h, "h", url.c_str(), buf, sizeof buf), -1);
    Comm_close(p, h);
}

// ---- Interfaces -----------------------------------------------------------------------------------------

TEST(CommIf, InterfaceListSkipsLoopbackAndLinkLocalAndKeepsOnePerSubnet) {
    if (!have_root())
        GTEST_SKIP() << "needs root to make a network namespace with its own interfaces";
    NetNs ns;
    ASSERT_TRUE(ns.ok) << "cannot create network namespace " << ns.name;
    ASSERT_TRUE(ns.exec("ip addr add 10.1.2.9/24 dev lo") && ns.exec("ip addr add 10.1.2.3/24 dev lo") &&
                ns.exec("ip addr add 169.254.3.4/16 dev lo") && ns.exec("ip addr add 187.254.1.1/32 dev lo"));
    COMM_STATE* p = new_state();
    ASSERT_TRUE(ns.run_inside([&] {
        struct Case {
            ULONG mask;
            std::vector<COMM_HOST_ID> expect;
        } cases[] = {{0xFFFFFF00u, {0x0A010209u, 0xBBFE0101u}},
                     {0xFFFFFFFFu, {0x0A010203u, 0x0A010209u, 0xBBFE0101u}}};
        for (auto& c : cases) {
            COMM_HOST_ID list[16];
            ULONG total = 0;
            int n = Comm_get_local_if_list(p, NULL_COMM_HDL, c.mask, list, &total, 16);
            ASSERT_GE(n, 0);
            EXPECT_EQ(std::vector<COMM_HOST_ID>(list, list + n), c.expect) << std::hex << c.mask;
            EXPECT_EQ(total, 3u);
        }
        COMM_HOST_ID id = 0;
        EXPECT_EQ(Comm_get_host_id(p, 0x0A010200u, 0xFFFFFF00u, &id), 3);
        EXPECT_EQ(id, 0x0A010209u); // the first the system lists in the subnet
        EXPECT_EQ(Comm_get_host_id(p, 0x0B000000u, 0xFF000000u, &id), 3);
        EXPECT_EQ(id, COMM_NULL_HOST_ID);
        EXPECT_EQ(Comm_get_first_host_id(p), 0x0A010203u);
        EXPECT_EQ(Comm_get_local_if_list(p, NULL_COMM_HDL, 0, nullptr, nullptr, 16), 0);
    }));
}

// A close from another thread ends a read or an accept blocked on the same handle: the daemon's listener
// and receiver threads must stop when their handles are closed, not hang on a socket nobody will use.
TEST(CommConn, CloseFromAnotherThreadEndsABlockedReadAndAccept) {
    COMM_STATE* p = new_state();
    ConnPair cp = make_pair(p);
    std::atomic<int> read_rc{99};
    std::atomic<pid_t> reader_tid{0}, acceptor_tid{0};
    std::thread reader([&] {
        reader_tid = gettid();
        char b[16];
        ULONG n = 0;
        read_rc = Comm_conn_read(p, cp.server, b, sizeof b, sizeof b, &n);
    });
    std::atomic<COMM_HDL> acc{0xFFFFFFFFu};
    std::thread acceptor([&] {
        acceptor_tid = gettid();
        acc = Comm_accept(p, cp.listener, FALSE);
    });
    // Both threads must be blocked in their calls before the closes come.
    EXPECT_TRUE(wait_until([&] { return reader_tid != 0 && thread_sleeps(reader_tid); }, milliseconds(5000)));
    EXPECT_TRUE(
        wait_until([&] { return acceptor_tid != 0 && thread_sleeps(acceptor_tid); }, milliseconds(5000)));
    int lskt = Comm_hdldsc_lookup(p, cp.listener)->skt;
    int lcopy = dup(lskt); // keeps the listening socket reachable for the clean-up below
    EXPECT_EQ(Comm_close(p, cp.server), 1);
    EXPECT_EQ(Comm_close(p, cp.listener), 1);
    EXPECT_TRUE(wait_until([&] { return read_rc.load() != 99; }, milliseconds(5000)));
    EXPECT_TRUE(wait_until([&] { return acc.load() != 0xFFFFFFFFu; }, milliseconds(5000)));
    if (read_rc.load() == 99 || acc.load() == 0xFFFFFFFFu) {
        // Unblock them so the test ends either way.
        Comm_close(p, cp.client);
        shutdown(lcopy, SHUT_RDWR);
    }
    close(lcopy);
    reader.join();
    acceptor.join();
    EXPECT_EQ(read_rc.load(), -1);
    EXPECT_EQ(acc.load(), NULL_COMM_HDL);
}

// A connect that hangs (the server's accept queue is full, so its SYNs are dropped) is ended by the slot
// timer; the handle stays with its owner until the owner closes it.
TEST(CommConn, TimedConnectThatHangsIsResetByTheTimer) {
    COMM_STATE* p = new_state();
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(bind(ls, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(listen(ls, 0), 0);
    socklen_t al = sizeof a;
    getsockname(ls, (sockaddr*)&a, &al);
    ULONG port = ntohs(a.sin_port);
    int filler = raw_connect(port); // fills the accept queue of a listener that never accepts
    ASSERT_GE(filler, 0);

    int base = Comm_get_hdl_count(p);
    COMM_HDL h = Comm_create_endpoint(p, TRUE, FALSE, 0, FALSE);
    auto t0 = steady_clock::now();
    EXPECT_EQ(Comm_timed_conn_connect(p, h, kLoopback, port, FALSE), 0);
    long ms = (long)std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count();
    EXPECT_GE(ms, 495);
    EXPECT_LE(ms, 625 + 400);
    EXPECT_EQ(Comm_hdl_is_valid(p, h), 0);
    EXPECT_EQ(Comm_get_hdl_count(p), base + 1);
    EXPECT_EQ(Comm_close(p, h), 1);
    EXPECT_EQ(Comm_get_hdl_count(p), base);
    close(filler);
    close(ls);
}

// The slot timer resets a connection while another thread of the owner closes the same handle. That close
// must not give the socket number back while the reset still acts on it: the number would meanwhile serve
// another connection of the process, and the reset would end that one instead.
TEST(CommConn, CloseDuringATimerResetLeavesOtherConnectionsAlone) {
    COMM_STATE* p = new_state();
    ConnPair cp = make_pair(p);
    ULONG oport = 0;
    int ol = raw_listen(&oport);
    int oc = raw_connect(oport); // another connection of the process
    ASSERT_GE(oc, 0);
    int os = accept(ol, nullptr, nullptr);
    ASSERT_GE(os, 0);

    int skt = skt_of(p, cp.client);
    g_linger_release = false;
    g_linger_reached = false;
    g_linger_hold_fd = skt;
    std::atomic<int> read_rc{99};
    std::thread reader([&] {
        char b[16];
        ULONG n = 0;
        read_rc = Comm_timed_conn_read(p, cp.client, b, sizeof b, sizeof b, &n); // the peer stays silent
    });
    bool reached = wait_until([&] { return g_linger_reached.load(); }, milliseconds(5000));
    EXPECT_TRUE(reached) << "the slot timer never reset the connection";
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        EXPECT_EQ(Comm_close(p, cp.client), 1);
        closed = true;
    });
    bool closed_early = reached && wait_until([&] { return closed.load(); }, milliseconds(300));
    if (closed_early)
        ASSERT_EQ(dup2(oc, skt), skt); // the freed number now names the other connection
    g_linger_release = true;
    closer.join();
    // Should the reset have missed the reader's socket, the server's close still ends the read.
    EXPECT_TRUE(wait_until([&] { return read_rc.load() != 99; }, milliseconds(3000)));
    Comm_close(p, cp.server);
    reader.join();
    g_linger_hold_fd = -1;
    EXPECT_EQ(read_rc.load(), 0);

    // The other connection still carries data both ways.
    timeval tv{5, 0};
    setsockopt(os, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(oc, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char in[4] = {};
    EXPECT_EQ(::send(oc, "ping", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(recv(os, in, 4, MSG_WAITALL), 4);
    EXPECT_EQ(::send(os, "pong", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(recv(oc, in, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(in, 4), "pong");
    if (closed_early)
        close(skt);
    close(oc);
    close(os);
    close(ol);
    Comm_close(p, cp.listener);
}

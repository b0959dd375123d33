// Read-ahead on a connection: what one receive brings beyond an exact read is served, in stream order, to
// every later read of the connection (exact, buffered, read-some, flush, overlapped receive, read until
// close) before the socket; a connection being reset serves none of it; a released handle's next
// connection starts with nothing kept; without read-ahead an exact read leaves the rest in the socket.
#include <dlfcn.h>
#include <sys/ioctl.h>

#include "comm_test_util.h"

using namespace commtest;
using std::chrono::milliseconds;

// Counts the receive calls on one socket: what the connection already holds must cost none.
static std::atomic<int> g_recv_fd{-1};
static std::atomic<int> g_recv_calls{0};

extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
    using recv_fn = ssize_t (*)(int, void*, size_t, int);
    static recv_fn real = (recv_fn)dlsym(RTLD_NEXT, "recv");
    if (fd == g_recv_fd.load())
        g_recv_calls++;
    return real(fd, buf, len, flags);
}

extern "C" ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
    using recvmsg_fn = ssize_t (*)(int, struct msghdr*, int);
    static recvmsg_fn real = (recvmsg_fn)dlsym(RTLD_NEXT, "recvmsg");
    if (fd == g_recv_fd.load())
        g_recv_calls++;
    return real(fd, msg, flags);
}

namespace {

// Waits until n bytes wait in the socket of the handle: the peer's bytes have all arrived.
bool bytes_waiting(COMM_STATE* p, COMM_HDL h, int n) {
    int skt = Comm_hdldsc_lookup(p, h)->skt;
    return wait_until(
        [&] {
            int avail = 0;
            return ioctl(skt, FIONREAD, &avail) == 0 && avail >= n;
        },
        milliseconds(5000));
}

// A connection pair whose reading side has read-ahead on (when asked) and gives up a read after five
// seconds, so that a byte the module lost fails the test instead of hanging it.
ConnPair reading_pair(COMM_STATE* p, bool read_ahead) {
    ConnPair cp = make_pair(p);
    timeval tv{5, 0};
    setsockopt(Comm_hdldsc_lookup(p, cp.server)->skt, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (read_ahead) {
        EXPECT_EQ(Comm_set_read_ahead(p, cp.server, TRUE), 1);
    }
    return cp;
}

std::string read_exact(COMM_STATE* p, COMM_HDL h, ULONG len, int* prc = nullptr) {
    std::string b(len, '\0');
    ULONG n = 0;
    int rc = Comm_conn_read(p, h, b.data(), len, len, &n);
    if (prc)
        *prc = rc;
    return rc == 1 ? b.substr(0, n) : std::string();
}

} // namespace

TEST(CommReadAhead, KeptBytesComeFirstForEveryKindOfRead) {
    COMM_STATE* p = new_state();
    ConnPair cp = reading_pair(p, true);
    ASSERT_EQ(Comm_conn_write(p, cp.client, "0123456789ABCDEFGHIJ", 20), 1);
    ASSERT_TRUE(bytes_waiting(p, cp.server, 20));
    g_recv_fd = Comm_hdldsc_lookup(p, cp.server)->skt;
    g_recv_calls = 0;

    // One receive: the four bytes asked for, and the sixteen behind them kept.
    EXPECT_EQ(read_exact(p, cp.server, 4), "0123");
    EXPECT_EQ(g_recv_calls.load(), 1);
    EXPECT_EQ(Comm_read_ahead_count(p, cp.server), 16u);

    // Each kind of read takes from the kept bytes, in order, without a system call.
    char b[16] = {};
    EXPECT_EQ(Comm_conn_read_buffered(p, cp.server, b, 2), 1);
    EXPECT_EQ(std::string(b, 2), "45");
    EXPECT_EQ(read_exact(p, cp.server, 2), "67");
    ULONG n = 0;
    EXPECT_EQ(Comm_conn_read_some(p, cp.server, b, 1, 3, &n), 1);
    EXPECT_EQ(std::string(b, n), "89A");
    EXPECT_EQ(Comm_conn_poll_read(p, cp.server, 0), 1); // the socket is empty, the kept bytes count
    EXPECT_EQ(Comm_conn_flush(p, cp.server, 3), 1); // "BCD"
    COMM_OVD o;
    memset(&o, 0, sizeof o);
    Comm_conn_ovdata_init(p, &o, 1);
    ASSERT_EQ(Comm_conn_start_recv(p, cp.server, &o, b, 3), 1);
    ASSERT_EQ(Comm_await_io_result(p, cp.server, &o, &n, FALSE), 1);
    EXPECT_EQ(std::string(b, n), "EFG");
    EXPECT_EQ(g_recv_calls.load(), 1);
    EXPECT_EQ(Comm_read_ahead_count(p, cp.server), 3u);

    // A buffered read of more than is kept takes nothing; an exact read takes the kept bytes and then
    // waits for the rest from the socket.
    EXPECT_EQ(Comm_conn_read_buffered(p, cp.server, b, 4), 0);
    std::thread late([&] {
        std::this_thread::sleep_for(milliseconds(30));
        Comm_conn_write(p, cp.client, "KL", 2);
    });
    EXPECT_EQ(read_exact(p, cp.server, 5), "HIJKL");
    late.join();
    EXPECT_EQ(Comm_read_ahead_count(p, cp.server), 0u);

    // A read until the peer closes takes kept bytes too.
    ASSERT_EQ(Comm_conn_write(p, cp.client, "tail!", 5), 1);
    ASSERT_TRUE(bytes_waiting(p, cp.server, 5));
    EXPECT_EQ(read_exact(p, cp.server, 1), "t");
    ASSERT_EQ(Comm_close(p, cp.client), 1);
    char all[16] = {};
    EXPECT_EQ(Comm_conn_read(p, cp.server, all, sizeof all, 0, &n), 1);
    EXPECT_EQ(std::string(all, n), "ail!");
    g_recv_fd = -1;
    EXPECT_EQ(Comm_close(p, cp.server), 1);
}

// Two messages in one segment, each read exactly: the second is served whole from what the first read
// kept; a message larger than the buffer still arrives complete.
TEST(CommReadAhead, MessagesInOneSegmentAndLargerThanTheBuffer) {
    COMM_STATE* p = new_state();
    ConnPair cp = reading_pair(p, true);
    std::string big(3 * COMM_READ_AHEAD_LEN + 17, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char('a' + i % 23);
    std::string stream = "HDR1body-one" + std::string("HDR2") + big;
    ASSERT_EQ(Comm_conn_write(p, cp.client, stream.data(), ULONG(stream.size())), 1);
    EXPECT_EQ(read_exact(p, cp.server, 4), "HDR1");
    EXPECT_EQ(read_exact(p, cp.server, 8), "body-one");
    EXPECT_EQ(read_exact(p, cp.server, 4), "HDR2");
    EXPECT_EQ(read_exact(p, cp.server, ULONG(big.size())), big);
    EXPECT_EQ(Comm_read_ahead_count(p, cp.server), 0u);
}

// Without read-ahead an exact read receives only what it asked for: the rest stays in the socket for
// whoever else reads it.
TEST(CommReadAhead, OffByDefaultAndAfterBeingTurnedOff) {
    COMM_STATE* p = new_state();
    ConnPair cp = reading_pair(p, false);
    int skt = Comm_hdldsc_lookup(p, cp.server)->skt;
    ASSERT_EQ(Comm_conn_write(p, cp.client, "abcdef", 6), 1);
    ASSERT_TRUE(bytes_waiting(p, cp.server, 6));
    EXPECT_EQ(read_exact(p, cp.server, 2), "ab");
    EXPECT_EQ(Comm_read_ahead_count(p, cp.server), 0u);
    int avail = 0;
    ASSERT_EQ(ioctl(skt, FIONREAD, &avail), 0);
    EXPECT_EQ(avail, 4);
    // Turned on and off again: what it kept meanwhile is still served first.
    ASSERT_EQ(Comm_set_read_ahead(p, cp.server, TRUE), 1);
    EXPECT_EQ(read_exact(p, cp.server, 1), "c");
    ASSERT_EQ(Comm_set_read_ahead(p, cp.server, FALSE), 1);
    ASSERT_EQ(Comm_conn_write(p, cp.client, "gh", 2), 1);
    EXPECT_EQ(read_exact(p, cp.server, 5), "defgh");
}

// A connection the slot timer reset serves none of its kept bytes: its reads fail as its socket's do.
TEST(CommReadAhead, ResetConnectionServesNothingKept) {
    COMM_STATE* p = new_state();
    ConnPair cp = reading_pair(p, true);
    ASSERT_EQ(Comm_conn_write(p, cp.client, "0123456789", 10), 1);
    ASSERT_TRUE(bytes_waiting(p, cp.server, 10));
    EXPECT_EQ(read_exact(p, cp.server, 2), "01");
    ASSERT_EQ(Comm_read_ahead_count(p, cp.server), 8u);
    ASSERT_EQ(Comm_close_with_reset_for_timer(p, cp.server), 1);
    int rc = 0;
    EXPECT_EQ(read_exact(p, cp.server, 2, &rc), "");
    EXPECT_EQ(rc, -1);
    char b[4];
    EXPECT_EQ(Comm_conn_read_buffered(p, cp.server, b, 2), 0);
    EXPECT_EQ(Comm_close(p, cp.server), 1);
}

// A released descriptor hands its handle value to a later connection with nothing kept and read-ahead off.
TEST(CommReadAhead, ReusedHandleStartsEmpty) {
    COMM_STATE* p = new_state();
    ConnPair cp = reading_pair(p, true);
    ASSERT_EQ(Comm_conn_write(p, cp.client, "stale-bytes", 11), 1);
    ASSERT_TRUE(bytes_waiting(p, cp.server, 11));
    EXPECT_EQ(read_exact(p, cp.server, 1), "s");
    ASSERT_EQ(Comm_read_ahead_count(p, cp.server), 10u);
    const COMM_HDL old = cp.server;
    ASSERT_EQ(Comm_close(p, cp.server), 1);
    ASSERT_EQ(Comm_close(p, cp.client), 1);
    // Released descriptors come back last: cycle through the free ones until the old value is handed out.
    COMM_HDL h = NULL_COMM_HDL;
    for (int i = 0; i < 2 * COMM_HDLDSC_PER_TABLE && h != old; i++) {
        h = Comm_create_endpoint(p, FALSE, FALSE, 0, FALSE);
        ASSERT_NE(h, NULL_COMM_HDL);
        if (h != old) {
            ASSERT_EQ(Comm_close(p, h), 1);
        }
    }
    ASSERT_EQ(h, old);
    EXPECT_EQ(Comm_read_ahead_count(p, h), 0u);
    EXPECT_FALSE(Comm_hdldsc_lookup(p, h)->ra_on);
    ASSERT_EQ(Comm_close(p, h), 1);
}

// Overlapped pieces of connection I/O: a piece that the socket takes or gives at once completes within its
// start; one that must wait is armed in an I/O set and reported once by the waiter with its byte count; a
// peer that closes fails a waiting receive; a wake-up interrupts the wait; TLS connections have none.
#include <thread>

#include "comm_test_util.h"

using namespace commtest;
using std::chrono::milliseconds;

namespace {

COMM_OVD ovd_for(COMM_STATE* p) {
    COMM_OVD o;
    memset(&o, 0, sizeof o);
    Comm_conn_ovdata_init(p, &o, 7);
    return o;
}

TEST(CommOvConn, PiecesThatMoveAtOnceCompleteWithinTheirStart) {
    COMM_STATE* p = new_state();
    ConnPair cp = make_pair(p);
    COMM_OVD o = ovd_for(p);
    ASSERT_EQ(Comm_conn_start_send(p, cp.client, &o, "hello", 5), 1);
    ULONG n = 0;
    ASSERT_EQ(Comm_await_io_result(p, cp.client, &o, &n, FALSE), 1);
    EXPECT_EQ(n, 5u);
    EXPECT_FALSE(o.started);
    char b[16] = {};
    ASSERT_TRUE(wait_until(
        [&] {
            int rc = Comm_conn_start_recv(p, cp.server, &o, b, sizeof b);
            if (rc == 0) {
                // Nothing yet: forget the armed piece and try again.
                o.started = o.active = false;
                return false;
            }
            return rc == 1;
        },
        milliseconds(5000)));
    ASSERT_EQ(Comm_await_io_result(p, cp.server, &o, &n, FALSE), 1);
    EXPECT_EQ(std::string(b, n), "hello") << "a receive takes what is there, at most the piece";
}

TEST(CommOvConn, AWaitingPieceIsReportedOnceByTheSet) {
    COMM_STATE* p = new_state();
    ConnPair cp = make_pair(p);
    COMM_IOSET set;
    ASSERT_EQ(Comm_ioset_init(p, &set), 1);
    COMM_OVD o = ovd_for(p);
    char b[8] = {};
    ASSERT_EQ(Comm_conn_start_recv(p, cp.server, &o, b, sizeof b), 0) << "nothing to read: outstanding";
    ASSERT_EQ(Comm_ioset_add(&set, &o), 1);
    COMM_OVD* list[1] = {&o};
    ULONG idx = 9, count = 9;
    EXPECT_EQ(Comm_await_multiple_ios(p, &set, 1, list, &idx, &count, 50), 0)
        << "times out while nothing comes";
    ASSERT_EQ(Comm_conn_write(p, cp.client, "abc", 3), 1);
    ASSERT_EQ(Comm_await_multiple_ios(p, &set, 1, list, &idx, &count, 5000), 1);
    EXPECT_EQ(idx, 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::string(b, 3), "abc");
    EXPECT_FALSE(o.started || o.active);
    EXPECT_EQ(Comm_await_multiple_ios(p, &set, 1, list, &idx, &count, 50), 0) << "reported once";

    // A peer that closes while a receive waits fails it.
    ASSERT_EQ(Comm_conn_start_recv(p, cp.server, &o, b, sizeof b), 0);
    ASSERT_EQ(Comm_ioset_add(&set, &o), 1);
    ASSERT_EQ(Comm_close(p, cp.client), 1);
    EXPECT_EQ(Comm_await_multiple_ios(p, &set, 1, list, &idx, &count, 5000), -1);
    EXPECT_EQ(idx, 0u);
}

TEST(CommOvConn, AWakeUpEndsTheWait) {
    COMM_STATE* p = new_state();
    COMM_IOSET set;
    ASSERT_EQ(Comm_ioset_init(p, &set), 1);
    std::thread t([&] {
        std::this_thread::sleep_for(milliseconds(20));
        Comm_ioset_wake(&set);
    });
    ULONG idx = 0, count = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Comm_await_multiple_ios(p, &set, 0, nullptr, &idx, &count, 0xFFFFFFFF), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(5000));
    t.join();
}

// A TLS connection moves its bytes through the TLS layer only: its descriptor refuses overlapped pieces.
TEST(CommOvConn, TlsConnectionsHaveNoOverlappedPieces) {
    COMM_STATE* p = new_state();
    ConnPair cp = make_pair(p);
    COMM_HDLDSC* d = Comm_hdldsc_lookup(p, cp.client);
    d->uses_ssl = true;
    COMM_OVD o = ovd_for(p);
    char b[4] = {};
    EXPECT_EQ(Comm_conn_start_send(p, cp.client, &o, "x", 1), -1);
    EXPECT_EQ(Comm_conn_start_recv(p, cp.client, &o, b, sizeof b), -1);
    d->uses_ssl = false;
    EXPECT_EQ(Comm_conn_start_send(p, cp.client, &o, "x", 1), 1);
}

} // namespace

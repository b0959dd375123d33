// Datagrams: the size limit on plain and overlapped sends, overlapped sends completed by the poller and
// receives collected through the overlapped descriptor, multicast endpoints and a multicast round trip
// inside a network namespace of the test's own.
#include "comm_test_util.h"

using namespace commtest;

static COMM_HDL udp_on_free_port(COMM_STATE* p, ULONG* pport) {
    for (int i = 0; i < 50; i++) {
        ULONG port = free_port(SOCK_DGRAM);
        COMM_HDL h = Comm_create_endpoint(p, FALSE, FALSE, port, FALSE);
        if (h != NULL_COMM_HDL) {
            *pport = port;
            return h;
        }
    }
    return NULL_COMM_HDL;
}

TEST(CommDgram, OverlappedSendsUpToTheLimitCompleteThroughThePoller) {
    COMM_STATE* p = new_state();
    ULONG rport = 0;
    COMM_HDL rx = udp_on_free_port(p, &rport);
    ASSERT_NE(rx, NULL_COMM_HDL);
    COMM_HDL tx = Comm_create_endpoint(p, FALSE, TRUE, 0, FALSE);
    ASSERT_NE(tx, NULL_COMM_HDL);

    COMM_OVD sov{}, rov{};
    int base = Comm_get_hdl_count(p);
    Comm_ovdata_init(p, &sov, 17);
    EXPECT_NE(p->epfd, -1);
    EXPECT_NE(p->poller_tid, NULLTHREADID);
    EXPECT_EQ(sov.user, 17u);
    EXPECT_FALSE(sov.started);
    EXPECT_FALSE(sov.active);
    EXPECT_EQ(Comm_get_hdl_count(p), base + 1); // the descriptor's own socket
    // A second initialisation only resets the descriptor; it opens no second socket.
    int skt = sov.skt;
    Comm_ovdata_init(p, &sov, 18);
    EXPECT_EQ(sov.skt, skt);
    EXPECT_EQ(sov.user, 18u);
    EXPECT_EQ(Comm_get_hdl_count(p), base + 1);
    Comm_ovdata_init(p, &rov, 0);

    for (ULONG len : {1u, 1500u, 3000u}) {
        std::vector<unsigned char> out(len);
        for (ULONG i = 0; i < len; i++)
            out[i] = (unsigned char)(i + len);
        ASSERT_EQ(Comm_dgram_start_send(p, tx, &sov, kLoopback, rport, out.data(), len), 0) << len;
        EXPECT_TRUE(sov.started);
        ULONG count = 0;
        EXPECT_EQ(Comm_await_io_result(p, tx, &sov, &count, TRUE), 1) << len;
        EXPECT_EQ(count, len);
        EXPECT_FALSE(sov.started);
        EXPECT_FALSE(sov.active);

        std::vector<unsigned char> in(COMM_MAX_DGRAM_LEN + 100);
        ASSERT_EQ(Comm_dgram_start_recv(p, rx, &rov, in.data(), (ULONG)in.size()), 1);
        COMM_HOST_ID from = 0;
        ULONG from_port = 0, got = 0;
        EXPECT_EQ(Comm_dgram_await_recv(p, rx, &rov, &from, &from_port, &got), 1);
        EXPECT_EQ(got, len);
        EXPECT_EQ(from, kLoopback);
        sockaddr_in a{};
        socklen_t al = sizeof a;
        getsockname(sov.skt, (sockaddr*)&a, &al);
        EXPECT_EQ(from_port, (ULONG)ntohs(a.sin_port));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
        EXPECT_FALSE(rov.started);
    }

    // One byte more than the limit is refused without starting anything.
    std::vector<unsigned char> big(COMM_MAX_DGRAM_LEN + 1, 'x');
    EXPECT_EQ(Comm_dgram_start_send(p, tx, &sov, kLoopback, rport, big.data(), (ULONG)big.size()), -1);
    EXPECT_FALSE(sov.started);
    EXPECT_FALSE(sov.active);
    EXPECT_EQ(Comm_dgram_send(p, tx, kLoopback, rport, big.data(), (ULONG)big.size()), -1);
    EXPECT_EQ(Comm_dgram_send(p, tx, kLoopback, rport, big.data(), COMM_MAX_DGRAM_LEN), 1);
    unsigned char in[COMM_MAX_DGRAM_LEN + 1];
    COMM_HOST_ID from = 0;
    ULONG from_port = 0, got = 0;
    EXPECT_EQ(Comm_dgram_recv(p, rx, &from, &from_port, in, sizeof in, &got), 1);
    EXPECT_EQ(got, (ULONG)COMM_MAX_DGRAM_LEN);
    EXPECT_EQ(from, kLoopback);

    // A non-blocking endpoint with nothing queued: the receive fails without a fatal report.
    COMM_HDL nb = Comm_create_endpoint(p, FALSE, TRUE, 0, FALSE);
    EXPECT_EQ(Comm_dgram_recv(p, nb, &from, &from_port, in, sizeof in, &got), -1);
    EXPECT_EQ(Comm_hdldsc_lookup(p, nb)->last_err, 0);
}

// An await that may not wait, on a send whose completion has not come yet, reports it pending and leaves it
// started and active; the completion is collected by a later await. An invalid handle ends the operation.
TEST(CommDgram, AwaitWithoutWaitingLeavesAPendingSendPending) {
    COMM_STATE* p = new_state();
    COMM_HDL tx = Comm_create_endpoint(p, FALSE, TRUE, 0, FALSE);
    ASSERT_NE(tx, NULL_COMM_HDL);
    COMM_OVD ov{};
    Comm_ovdata_init(p, &ov, 0);
    (void)Event_wait(&ov.ev, 0); // no completion left over from the set-up
    // A send under way: its socket has not yet signalled writability again, so the poller has not reported.
    ov.started = true;
    ov.active = true;
    ov.count = 7;
    ULONG count = 99;
    EXPECT_EQ(Comm_await_io_result(p, tx, &ov, &count, FALSE), 0);
    EXPECT_TRUE(ov.started);
    EXPECT_TRUE(ov.active);
    EXPECT_EQ(count, 99u);
    ASSERT_EQ(Event_signal(&ov.ev), 1); // the poller's report
    EXPECT_EQ(Comm_await_io_result(p, tx, &ov, &count, FALSE), 1);
    EXPECT_EQ(count, 7u);
    EXPECT_FALSE(ov.started);
    EXPECT_FALSE(ov.active);

    ov.started = true;
    ov.active = true;
    EXPECT_EQ(Comm_await_io_result(p, COMM_HDL(1024), &ov, &count, TRUE), -1);
    EXPECT_FALSE(ov.started);
    EXPECT_FALSE(ov.active);
}

TEST(CommDgram, MulticastGroupMustBeAMulticastAddress) {
    COMM_STATE* p = new_state();
    int base = Comm_get_hdl_count(p);
    for (COMM_HOST_ID bad : {0xF0000001u /* 240.0.0.1 */, 0xDFFFFFFFu /* 223.255.255.255 */})
        EXPECT_EQ(Comm_create_mcast_endpoint(p, 0, bad, 0), NULL_COMM_HDL);
    EXPECT_EQ(Comm_get_hdl_count(p), base); // nothing left open
}

// A datagram sent to a group comes back to the endpoint that joined it. Runs inside a namespace of its
// own whose loopback carries multicast, so the host's interfaces are left alone.
TEST(CommDgram, MulticastRoundTripInANamespace) {
    if (!have_root())
        GTEST_SKIP() << "needs root to make a network namespace for multicast";
    NetNs ns;
    ASSERT_TRUE(ns.ok) << "cannot create network namespace " << ns.name;
    ASSERT_TRUE(ns.exec("ip link set lo multicast on") &&
                ns.exec("ip route add 224.0.0.0/4 dev lo src 127.0.0.1"));
    COMM_STATE* p = new_state();
    const COMM_HOST_ID group = 0xEFFFFFFFu; // 239.255.255.255, the top of the range
    const ULONG port = 47001;
    ASSERT_TRUE(ns.run_inside([&] {
        COMM_HDL m = Comm_create_mcast_endpoint(p, kLoopback, group, port);
        ASSERT_NE(m, NULL_COMM_HDL);
        COMM_HDL tx = Comm_create_endpoint(p, FALSE, FALSE, 0, FALSE);
        ASSERT_NE(tx, NULL_COMM_HDL);
        const char msg[] = "discovery ping";
        ASSERT_EQ(Comm_dgram_send(p, tx, group, port, msg, sizeof msg), 1);
        // The receive blocks; a reply that never comes must not hang the test.
        timeval tv{5, 0};
        setsockopt(Comm_hdldsc_lookup(p, m)->skt, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char in[64] = {};
        COMM_HOST_ID from = 0;
        ULONG from_port = 0, got = 0;
        EXPECT_EQ(Comm_dgram_recv(p, m, &from, &from_port, in, sizeof in, &got), 1);
        EXPECT_EQ(got, sizeof msg);
        EXPECT_STREQ(in, msg);
        EXPECT_EQ(from, kLoopback);

        // The same through the overlapped send path.
        COMM_OVD ov{};
        Comm_ovdata_init(p, &ov, 0);
        ASSERT_EQ(Comm_dgram_start_send(p, tx, &ov, group, port, msg, sizeof msg), 0);
        ULONG count = 0;
        EXPECT_EQ(Comm_await_io_result(p, tx, &ov, &count, TRUE), 1);
        EXPECT_EQ(Comm_dgram_recv(p, m, &from, &from_port, in, sizeof in, &got), 1);
        EXPECT_EQ(got, sizeof msg);
        Comm_close(p, m);
        Comm_close(p, tx);
    }));
}

// While no trace file is open, as in these tests, traces go to standard error.
static std::string traced(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// A refused group address is traced once; a later successful creation clears that, so the next refusal is
// traced again.
TEST(CommDgram, BadMulticastAddressIsTracedOnceUntilACreationSucceeds) {
    if (!have_root())
        GTEST_SKIP() << "needs root to make a network namespace in which a multicast endpoint can be made";
    NetNs ns;
    ASSERT_TRUE(ns.ok) << "cannot create network namespace " << ns.name;
    ASSERT_TRUE(ns.exec("ip link set lo multicast on") &&
                ns.exec("ip route add 224.0.0.0/4 dev lo src 127.0.0.1"));
    COMM_STATE* p = new_state();
    ASSERT_TRUE(ns.run_inside([&] {
        auto good = [&] {
            COMM_HDL m = Comm_create_mcast_endpoint(p, kLoopback, 0xE0000001u, 0);
            ASSERT_NE(m, NULL_COMM_HDL);
            Comm_close(p, m);
        };
        auto bad = [&](COMM_HOST_ID group) {
            return traced([&] { EXPECT_EQ(Comm_create_mcast_endpoint(p, 0, group, 0), NULL_COMM_HDL); });
        };
        good(); // starts from a success, whatever ran before in this process
        EXPECT_NE(bad(0xF0000001u).find("Tr [com-mce 0] bad multicast address (240.0.0.1)"),
                  std::string::npos);
        EXPECT_EQ(bad(0xDFFFFFFFu).find("bad multicast address"), std::string::npos);
        good();
        EXPECT_NE(bad(0xDFFFFFFFu).find("Tr [com-mce 0] bad multicast address (223.255.255.255)"),
                  std::string::npos);
    }));
}

// The send report's network-unavailable class: traced, written to the event log as event [4], and a
// process that is not a service exits with status -1.
static void comm_test_event_to_stderr(int priority, const char* line) {
    fprintf(stderr, "EVENT %d %s", priority, line);
    fflush(stderr);
}

TEST(CommDgramDeathTest, NetworkUnavailableOnASendLogsEventFourAndExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            runtime_init();
            Sys_log_set_sink(comm_test_event_to_stderr);
            int last_err = 0;
            errno = EADDRNOTAVAIL;
            Comm_report_send_error(0x0A000001u, 45, "Datagram send", &last_err);
        },
        testing::ExitedWithCode(255),
        "Datagram send sending dgram reported network not available \\(99 - 10\\.0\\.0\\.1:45\\)(.|\n)*"
        "EVENT 3 \\[4\\] A network interface cannot be selected\\. Cannot send datagram; the network is not "
        "available\\. The service must exit\\.; binary data: 1, 1485");
}

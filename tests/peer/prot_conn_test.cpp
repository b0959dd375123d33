// The peer transport's connections, pools and frame reader in one process on loopback: a real listener on
// 127.0.0.1, raw peer sockets bound to other loopback addresses (127.0.0.2 is a member, 127.0.0.3 is not),
// the watchdog cutting off a watched handle when its connection closes, and frees by callers whose pointer
// may have been handed to another peer meanwhile.
#include "../harness/temp_dir.h"
#include "peer/mtree.h"
#include "peer/prot_int.h"
#include "prot_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace prot_test;

namespace {

constexpr ULONG kStranger = 0x7F000003;
constexpr ULONG S0 = 0xFFFFFFF1u;

struct Rx {
    ULONG mod, nframes, framei, count;
    std::vector<UCHAR> body;
    ULONG seqno = 0;
};
std::mutex g_mu;
std::vector<Rx> g_rx;
PROT_STATE* g_prot = nullptr;
// What a test's module does with a message besides recording it, on the thread that handles its frame.
std::function<void(PROT_RCVMSG*)> g_on_rx;

void rcv_cb(void*, PROT_RCVMSG* m) {
    if (g_on_rx)
        g_on_rx(m);
    Rx r{m->modno, m->prot_hdr.nframes, m->prot_hdr.framei, m->count, {}, m->prot_hdr.seqno};
    if (m->pcontig) {
        auto* h = PROT_RCVMSG_TO_CONTIG_HDR(m);
        auto* b = reinterpret_cast<UCHAR*>(h) + sizeof(PROT_MSGHDR);
        r.body.assign(b, b + h->reserved1);
    }
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_rx.push_back(std::move(r));
    }
    Prot_free_rcvmsg(g_prot, m, 7);
}
struct Done {
    PROT_SNDMSG* d;
    ULONG status;
    UCHAR sending; // a write of it was still running when the module got it back
};
std::vector<Done> g_done;
void snd_cb(void*, PROT_SNDMSG* d) {
    std::lock_guard<std::mutex> g(g_mu);
    g_done.push_back({d, d->status, __atomic_load_n(&d->sending, __ATOMIC_ACQUIRE)});
}

struct Transport : TransportBase {
    Transport() {
        g_prot = &prot;
        for (ULONG m = 0; m < PROT_MAX_NMOD; ++m)
            Prot_register_module(&prot, m, rcv_cb, snd_cb, nullptr);
        // The listener thread opens int_port on its own time: peers connect only once it listens.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (__atomic_load_n(&prot.listen_hdl, __ATOMIC_ACQUIRE) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_NE(prot.listen_hdl, 0u);
    }
};

Transport& T() {
    static Transport* t = new Transport();
    return *t;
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

void clear_rx() {
    std::lock_guard<std::mutex> g(g_mu);
    g_rx.clear();
}

// The sequence numbers of the messages delivered to one module, in the order they came.
std::vector<ULONG> delivered_to(ULONG mod) {
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<ULONG> v;
    for (const Rx& r : g_rx)
        if (r.mod == mod)
            v.push_back(r.seqno);
    return v;
}

bool delivered_at_least(ULONG mod, size_t n) {
    return eventually([&] { return delivered_to(mod).size() >= n; }, std::chrono::milliseconds(10000));
}

// A raw TCP connection to the transport's listener from a given loopback address.
struct RawPeer {
    int fd = -1;
    explicit RawPeer(ULONG from) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(from);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(kSelf);
        to.sin_port = htons(static_cast<uint16_t>(T().port));
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    }
    ~RawPeer() {
        if (fd >= 0)
            close(fd);
    }
    // Ends the connection with a reset, as the connection layer cuts off a write that outlived its deadline.
    void reset() {
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(fd);
        fd = -1;
    }
    void send_all(const void* p, size_t n) {
        auto* b = static_cast<const char*>(p);
        while (n) {
            ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
            if (w <= 0)
                return; // the other end may already have closed
            b += w;
            n -= static_cast<size_t>(w);
        }
    }
    // Bytes that arrive within ms; -1 when the connection was closed (end of stream or reset).
    int read_some(void* p, size_t n, int ms) {
        size_t got = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, static_cast<int>(left.count())) <= 0)
                break;
            ssize_t r = recv(fd, static_cast<char*>(p) + got, n - got, 0);
            if (r <= 0)
                return -1;
            got += static_cast<size_t>(r);
        }
        return static_cast<int>(got);
    }
};

PROT_MSGHDR peer_hdr(ULONG src, UCHAR mod) {
    PROT_MSGHDR h;
    Prot_msghdr_init(&h);
    h.comm_hdr.dest_host = kSelf;
    h.comm_hdr.dest_port = static_cast<USHORT>(T().port);
    h.comm_hdr.src_host = src;
    h.comm_hdr.src_port = kPeerIntPort;
    h.modno = mod;
    h.flags = PROT_MSG_HAS_CSLOT;
    h.seqno = h.proxy_seqno = S0;
    h.nframes = 1;
    h.src_epoch = 1000;
    h.src_conn = 0x4242000000000001ull;
    return h;
}

} // namespace

// A contiguous message is one frame: whatever frame count and index the peer wrote, the reader makes it the
// single frame of its message, so the module gets it whole.

// Waits (bounded) until the receive callback has handed over at least one message.
static bool some_message_received() {
    return eventually(
        [] {
            std::lock_guard<std::mutex> g(g_mu);
            return !g_rx.empty();
        },
        std::chrono::milliseconds(5000));
}

TEST(ProtReader, AContiguousMessageIsDeliveredAsOneFrame) {
    T();
    RawPeer peer(kPeer);
    PROT_MSGHDR h = peer_hdr(kPeer, 2);
    h.flags |= PROT_MSG_IS_CONTIG;
    h.reserved1 = 5000;
    h.nframes = 5;
    h.framei = 3;
    std::vector<UCHAR> body(5000);
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<UCHAR>(i * 7);
    peer.send_all(&h, sizeof h);
    peer.send_all(body.data(), body.size());
    ASSERT_TRUE(some_message_received());
    std::lock_guard<std::mutex> g(g_mu);
    ASSERT_EQ(g_rx.size(), 1u);
    EXPECT_EQ(g_rx[0].mod, 2u);
    EXPECT_EQ(g_rx[0].nframes, 1u);
    EXPECT_EQ(g_rx[0].framei, 0u);
    EXPECT_EQ(g_rx[0].count, 5112u);
    EXPECT_EQ(g_rx[0].body, body);
}

// What the reader does with each kind of header: a ping comes back byte for byte on a connection that stays
// open; everything malformed, unknown, or not from the member it names ends that connection only, counted
// as a receive error.
TEST(ProtReader, HeadersThatEndTheConnectionAndPingsThatDoNot) {
    T();
    struct Case {
        const char* what;
        ULONG from;
        void (*edit)(PROT_MSGHDR&);
        bool closes;
    };
    const Case cases[] = {
        {"ping", kPeer, [](PROT_MSGHDR& h) { h.comm_hdr.msg_type = PROT_PING_MSGTYPE; }, false},
        {"type 5", kPeer, [](PROT_MSGHDR& h) { h.comm_hdr.msg_type = 5; }, true},
        {"type 99 version 201", kPeer,
         [](PROT_MSGHDR& h) {
             h.comm_hdr.msg_type = PROT_TPORT_MSGTYPE;
             h.comm_hdr.version = 201;
         },
         true},
        {"datalen 2889", kPeer, [](PROT_MSGHDR& h) { h.datalen = 2889; }, true},
        {"contiguous 3,028,284,601", kPeer,
         [](PROT_MSGHDR& h) {
             h.flags |= PROT_MSG_IS_CONTIG;
             h.reserved1 = 3028284601u;
         },
         true},
        {"contiguous beyond the largest object a host takes", kPeer,
         [](PROT_MSGHDR& h) {
             h.flags |= PROT_MSG_IS_CONTIG;
             h.reserved1 = 1536u << 20;
         },
         true},
        {"slot 4", kPeer, [](PROT_MSGHDR& h) { h.reserved0 = 4; }, true},
        {"member from another source port", kPeer, [](PROT_MSGHDR& h) { h.comm_hdr.src_port = 7000; }, true},
        {"wrong code", kPeer, [](PROT_MSGHDR& h) { h.comm_hdr.code = 0xA5A50106; }, true},
        {"member naming another source", kPeer, [](PROT_MSGHDR& h) { h.comm_hdr.src_host = kStranger; },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ULONG errs = prot_stat_nrecv_err;
        RawPeer peer(c.from);
        PROT_MSGHDR h = peer_hdr(c.from == kStranger ? kStranger : kPeer, 1);
        h.datalen = 0;
        c.edit(h);
        peer.send_all(&h, sizeof h);
        PROT_MSGHDR back{};
        int n = peer.read_some(&back, sizeof back, c.closes ? 3000 : 2000);
        if (c.closes) {
            EXPECT_EQ(n, -1);
            EXPECT_TRUE(
                eventually([&] { return prot_stat_nrecv_err >= errs + 1; }, std::chrono::milliseconds(2000)));
            continue;
        }
        ASSERT_EQ(n, static_cast<int>(sizeof back));
        EXPECT_EQ(memcmp(&back, &h, sizeof h), 0);
        // Still open: a second ping is answered too.
        peer.send_all(&h, sizeof h);
        EXPECT_EQ(peer.read_some(&back, sizeof back, 2000), static_cast<int>(sizeof back));
    }
}

// A member that writes frames with ever new source ports (1 to 20,000) on one connection gets no connection
// descriptor for any of them: its interconnect port is the only one its frames may come from, so the
// descriptor table never nears its limit and the daemon keeps running and reading its members.
TEST(ProtReader, AMemberCannotMakeConnectionsWithInventedSourcePorts) {
    PROT_STATE& p = T().prot;
    const ULONG refused = prot_drop_refused;
    const ULONG tbl = p.nconn_tbl;
    {
        RawPeer peer(kPeer);
        for (ULONG port = 1; port <= 20000; ++port) {
            PROT_MSGHDR h = peer_hdr(kPeer, 3);
            h.comm_hdr.src_port = static_cast<USHORT>(port == kPeerIntPort ? 20001 : port);
            h.datalen = 0;
            peer.send_all(&h, sizeof h);
        }
        UCHAR b[16];
        EXPECT_EQ(peer.read_some(b, sizeof b, 5000), -1);
    }
    EXPECT_GE(prot_drop_refused, refused + 1);
    EXPECT_LE(p.nconn_tbl, tbl + PROT_CONN_GROW);
    for (ULONG port : {1u, 2u, 10u, 16384u, 20000u})
        for (ULONG slot = 0; slot < PROT_DEF_NUM_CSLOTS; ++slot)
            EXPECT_EQ(Prot_cslot_conn_lookup(&p, kPeer, port, slot), nullptr) << port << " " << slot;
    // Still reading its members.
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_rx.clear();
    }
    RawPeer good(kPeer);
    PROT_MSGHDR h = peer_hdr(kPeer, 3);
    h.datalen = 10;
    std::vector<UCHAR> body(10, 7);
    good.send_all(&h, sizeof h);
    good.send_all(body.data(), body.size());
    ASSERT_TRUE(some_message_received());
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(g_rx[0].mod, 3u);
    g_rx.clear();
}

// The transport asks the membership tree through a snapshot and takes none of its locks: while heartbeats
// or a commit hold the tree's state lock, frames of members are still read and delivered, and connections
// to members are still set up.
TEST(ProtReader, FramesAndConnectionsDoNotWaitForTheTreesLock) {
    PROT_STATE& p = T().prot;
    constexpr ULONG kOther = 0x7F000004;
    MTREE_HOST_ENTRY l[3] = {};
    l[0].host_id = kSelf;
    l[1].host_id = kPeer;
    l[1].int_port = kPeerIntPort;
    l[2].host_id = kOther;
    l[2].int_port = kPeerIntPort;
    ASSERT_EQ(Mtree_commit(&T().tree, 2, l, 3), 1);
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_rx.clear();
    }
    std::atomic<bool> set_up{false};
    Spinlock_enter(&T().tree.state_lock);
    RawPeer peer(kOther);
    PROT_MSGHDR h = peer_hdr(kOther, 4);
    h.datalen = 0;
    peer.send_all(&h, sizeof h);
    const bool delivered = some_message_received();
    std::thread setter([&] {
        PROT_CONN* c = Prot_setup_cslot_conn(&p, kOther, 9300, 2, nullptr);
        set_up = c != nullptr;
    });
    const bool was_set_up = eventually([&] { return set_up.load(); }, std::chrono::milliseconds(3000));
    Spinlock_exit(&T().tree.state_lock);
    setter.join();
    EXPECT_TRUE(delivered);
    EXPECT_TRUE(was_set_up);
    PROT_CONN* c = Prot_cslot_conn_lookup(&p, kOther, 9300, 2);
    ASSERT_NE(c, nullptr);
    Prot_free_conn(&p, c);
    std::lock_guard<std::mutex> g(g_mu);
    g_rx.clear();
}

// Closing a connection whose connect or write the watchdog is watching cuts that operation off at once (the
// peer sees its connection end) instead of letting it run into the close delay; a second close changes
// nothing; the watchdog frees the connection after the close delay.
TEST(ProtConn, ClosingCutsOffAWatchedWriteAndTheWatchdogFreesItLater) {
    PROT_STATE& p = T().prot;
    Prot_set_timeout(&p, 100); // tcp_tout 500 ms: watchdog ticks of 125 ms, close delay 41 ticks

    ULONG lport = 0;
    const int lfd = listen_on(kSelf, &lport, 4);
    ASSERT_GE(lfd, 0);
    COMM_HDL h = Comm_create_endpoint(&T().comm, TRUE, FALSE, 0, FALSE);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(Comm_connect(&T().comm, h, kSelf, lport, FALSE), 1);
    int afd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(afd, 0);

    PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, 7100, 3, nullptr);
    ASSERT_NE(c, nullptr);
    {
        Sys_spin_guard g(&c->slock);
        c->client_hdl = h;
        c->connected = 1;
    }
    Prot_wdog_arm(&p, c, 1000); // a write in progress on h
    EXPECT_EQ(c->watched_hdl, h);

    const ULONG tick = p.wdog_tick;
    Prot_close_conn(&p, c);
    const ULONG deadline = c->wdog_deadline;
    EXPECT_TRUE(deadline - tick == 41 || deadline - tick == 42) << deadline - tick;
    EXPECT_EQ(c->watched_hdl, 0u);
    Prot_close_conn(&p, c);
    EXPECT_EQ(c->wdog_deadline, deadline);

    // The write's connection ends now, long before the close delay (about 5 s) runs out.
    pollfd pf{afd, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 1500), 1);
    char b;
    EXPECT_LE(recv(afd, &b, 1, 0), 0);
    EXPECT_NE(Prot_cslot_conn_lookup(&p, kPeer, 7100, 3), nullptr);

    EXPECT_TRUE(eventually([&] { return Prot_cslot_conn_lookup(&p, kPeer, 7100, 3) == nullptr; },
                           std::chrono::milliseconds(10000)));
    close(afd);
    close(lfd);
}

// A host that failed (its connections closing, freed by the watchdog after the close delay) and comes back
// before they were freed gets new connections: the closing ones would fail every send and then be handed
// to another peer while their users still held them. The closing ones are freed later as before, and the
// new ones stay.
TEST(ProtConn, AHostBackBeforeItsClosingConnectionsAreFreedGetsNewOnes) {
    PROT_STATE& p = T().prot;
    Prot_set_timeout(&p, 100); // close delay about 5 s
    PROT_CONN* old0 = Prot_setup_conn(&p, kPeer, 7600, nullptr);
    PROT_CONN* old2 = Prot_setup_cslot_conn(&p, kPeer, 7600, 2, nullptr);
    ASSERT_NE(old0, nullptr);
    ASSERT_NE(old2, nullptr);
    ULONG gen0, gen2;
    {
        Sys_spin_guard g(&old0->slock);
        gen0 = old0->tbl_gen;
    }
    {
        Sys_spin_guard g(&old2->slock);
        gen2 = old2->tbl_gen;
    }
    Prot_remove_conn(&p, old0); // the host failed: both close
    ASSERT_TRUE(old0->closing && old2->closing);

    PROT_CONN* c0 = Prot_setup_conn(&p, kPeer, 7600, nullptr);
    PROT_CONN* c2 = Prot_setup_cslot_conn(&p, kPeer, 7600, 2, nullptr);
    ASSERT_NE(c0, nullptr);
    ASSERT_NE(c2, nullptr);
    EXPECT_NE(c0, old0);
    EXPECT_NE(c2, old2);
    EXPECT_FALSE(c0->closing || c2->closing);
    EXPECT_EQ(c0->ready, 1);
    EXPECT_EQ(Prot_conn_lookup(&p, kPeer, 7600), c0);
    EXPECT_EQ(Prot_cslot_conn_lookup(&p, kPeer, 7600, 2), c2);
    EXPECT_EQ(Prot_setup_conn(&p, kPeer, 7600, nullptr), c0)
        << "the new connection is the host's from now on";

    // The watchdog frees the closing ones after the close delay; the new ones stay the host's.
    auto freed = [](PROT_CONN* c, ULONG gen) {
        Sys_spin_guard g(&c->slock);
        return c->tbl_gen != gen || c->rem_host == 0;
    };
    EXPECT_TRUE(
        eventually([&] { return freed(old0, gen0) && freed(old2, gen2); }, std::chrono::milliseconds(20000)));
    EXPECT_EQ(Prot_conn_lookup(&p, kPeer, 7600), c0);
    EXPECT_EQ(Prot_cslot_conn_lookup(&p, kPeer, 7600, 2), c2);
    EXPECT_EQ(c0->rem_host, kPeer);
    EXPECT_EQ(c2->rem_host, kPeer);
    EXPECT_FALSE(c0->closing || c2->closing);
    Prot_free_conn(&p, c2);
    Prot_free_conn(&p, c0);
    EXPECT_EQ(Prot_conn_lookup(&p, kPeer, 7600), nullptr);
}

// A caller that held a connection pointer with no lock (the watchdog, a sender leaving, the last busy
// thread) may find the descriptor freed and handed to another peer meanwhile: its free must leave the new
// connection alone.
TEST(ProtConn, AStaleFreeLeavesAReusedDescriptorAlone) {
    PROT_STATE& p = T().prot;
    PROT_CONN* a = Prot_setup_cslot_conn(&p, kPeer, 7200, 1, nullptr);
    ASSERT_NE(a, nullptr);
    ULONG gen;
    {
        Sys_spin_guard g(&a->slock);
        gen = a->tbl_gen;
    }
    Prot_free_conn(&p, a);
    ASSERT_EQ(Prot_cslot_conn_lookup(&p, kPeer, 7200, 1), nullptr);

    // Set up connections until the freed descriptor is handed out again.
    PROT_CONN* b = nullptr;
    ULONG bport = 0;
    for (ULONG port = 7201; port < 7500 && b != a; ++port) {
        b = Prot_setup_cslot_conn(&p, kPeer, port, 1, nullptr);
        ASSERT_NE(b, nullptr);
        bport = port;
    }
    ASSERT_EQ(b, a);
    EXPECT_NE(b->tbl_gen, gen);

    Prot_free_conn_gen(&p, a, gen);
    EXPECT_EQ(Prot_cslot_conn_lookup(&p, kPeer, bport, 1), b);
    EXPECT_EQ(b->rem_host, kPeer);
    EXPECT_EQ(b->ready, 1);
    EXPECT_EQ(Prot_conn_from_id(&p, Prot_conn_id(b)), b);

    Prot_free_conn_gen(&p, b, b->tbl_gen);
    EXPECT_EQ(Prot_cslot_conn_lookup(&p, kPeer, bport, 1), nullptr);
}

// A contiguous buffer's attached frame is found behind the body its header describes, whatever length a
// later call names; a frame of a chain that is not a frame any more is left alone with a trace instead of
// ending the daemon.
TEST(ProtPool, AttachedFramesAndChainsWithABadFrame) {
    PROT_STATE& p = T().prot;
    const ULONG body = 200;
    auto* buf = static_cast<PROT_MSGHDR*>(Sys_malloc(sizeof(PROT_MSGHDR) + body + sizeof(void*), 201));
    ASSERT_NE(buf, nullptr);
    Prot_msghdr_init(buf);
    buf->flags = PROT_MSG_IS_CONTIG;
    PROT_RCVMSG* f = Prot_get_and_attach_rcvmsg(&p, buf, sizeof(PROT_MSGHDR) + body);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->count, sizeof(PROT_MSGHDR) + body);
    EXPECT_EQ(buf->reserved1, body);
    EXPECT_EQ(buf->nframes, 1u);
    EXPECT_EQ(PROT_CONTIG_HDR_TO_RCVMSG(buf), f);
    EXPECT_EQ(Prot_get_and_attach_rcvmsg(&p, buf, sizeof(PROT_MSGHDR) + body / 2), f);
    EXPECT_EQ(buf->reserved1, body);
    EXPECT_EQ(PROT_CONTIG_HDR_TO_RCVMSG(buf), f);
    Prot_detach_and_free_rcvmsg(&p, buf);
    Sys_free(buf);

    PROT_RCVMSG* chain = Prot_alloc_rcvmsg_list(&p, 3000); // two frames
    ASSERT_NE(chain, nullptr);
    PROT_RCVMSG* second = chain->pnext;
    ASSERT_NE(second, chain);
    const ULONG inuse = p.nrcv_inuse;
    second->code = 0xDEADBEEF;
    Prot_free_rcvmsg(&p, chain, 9);
    EXPECT_EQ(p.nrcv_inuse, inuse - 1);
    second->code = PROT_RCVMSG_CODE;
    second->pnext = second;
    Prot_free_rcvmsg(&p, second, 9);
    EXPECT_EQ(p.nrcv_inuse, inuse - 2);
}

// A message whose write is blocked (the peer reads nothing) is not written again by the resend timer while
// that write runs, and when it is cancelled the module gets its descriptor back, with status 7, only once the
// write has let go of it, so that freeing the buffer in the callback can never pull it out from under it.
TEST(ProtConn, ACancelledMessageComesBackOnlyAfterItsWriteEnded) {
    PROT_STATE& p = T().prot;
    Prot_set_timeout(&p, 10); // tcp_tout 5000 ms: the write's deadline is far away
    ULONG lport = 0;
    const int lfd = listen_on(kPeer, &lport, 4);
    ASSERT_GE(lfd, 0);

    PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, lport, 0, nullptr);
    ASSERT_NE(c, nullptr);
    const ULONG body = 64u << 20;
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
    int afd = accept(lfd, nullptr, nullptr); // and never read
    ASSERT_GE(afd, 0);
    ASSERT_TRUE(eventually(
        [&] {
            Sys_spin_guard g(&c->slock);
            return m->status == PROT_MSG_SENT && __atomic_load_n(&m->sending, __ATOMIC_ACQUIRE) != 0;
        },
        std::chrono::milliseconds(5000)));
    // Its resend deadline passes while the write still runs: the resend timer leaves it alone.
    const ULONG resent = prot_nresent;
    ASSERT_TRUE(
        eventually([&] { return SEQNO_LT(m->deadline + 2, p.tick); }, std::chrono::milliseconds(10000)));
    {
        Sys_spin_guard g(&c->slock);
        EXPECT_EQ(m->status, (ULONG)PROT_MSG_SENT);
        EXPECT_EQ(m->resending, 0);
    }
    EXPECT_EQ(prot_nresent, resent);
    EXPECT_EQ(Prot_cancel_msg(&p, m, FALSE), 1);
    sender.join();
    {
        std::lock_guard<std::mutex> g(g_mu);
        ASSERT_EQ(g_done.size(), 1u);
        EXPECT_EQ(g_done[0].d, m);
        EXPECT_EQ(g_done[0].status, (ULONG)PROT_MSG_CANCELLED);
        EXPECT_EQ(g_done[0].sending, 0);
        g_done.clear();
    }
    Prot_free_sndmsg(&p, m);
    Sys_free(buf);
    Prot_free_conn(&p, c);
    Prot_set_timeout(&p, 100);
    close(afd);
    close(lfd);
}

// A message sent while its module is held (a reset in progress) waits unnumbered in the hold queue and keeps
// the module's request that it carry the newest receive acknowledgement when it finally goes out.
TEST(ProtConn, AHeldMessageWaitsUnnumberedAndKeepsItsAcknowledgementRefresh) {
    PROT_STATE& p = T().prot;
    PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, 7300, 2, nullptr);
    ASSERT_NE(c, nullptr);
    PROT_MOD& pm = c->mods[1];
    {
        Sys_spin_guard g(&pm.slock);
        pm.holding = 1;
    }
    auto* buf = static_cast<PROT_MSGHDR*>(Sys_malloc(sizeof(PROT_MSGHDR) + 100, 201));
    Prot_msghdr_init(buf);
    PROT_SNDMSG* m = Prot_get_sndmsg(&p);
    m->pconn = c;
    m->modno = 1;
    m->bufp = buf;
    m->buflen = static_cast<ULONG>(sizeof(PROT_MSGHDR)) + 100;
    m->req_ack = 1;
    m->ack_refresh = 1;
    EXPECT_EQ(Prot_send_msg(&p, m), 1);
    EXPECT_TRUE(Queue_in_q(&pm.holdq, &m->link));
    EXPECT_EQ(m->ack_refresh, 1);
    EXPECT_EQ(m->seqno, PROT_INIT_SEQNO);
    EXPECT_EQ(pm.seqno, PROT_INIT_SEQNO);
    {
        Sys_spin_guard g(&pm.slock);
        Link_unlink(&m->link);
        pm.holding = 0;
    }
    Prot_free_sndmsg(&p, m);
    Sys_free(buf);
    Prot_free_conn(&p, c);
}

namespace {
size_t count_in_trace(const std::string& what) {
    FILE* f = fopen(sys_trace_fname0, "r");
    std::string t;
    if (f) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            t.append(buf, n);
        fclose(f);
    }
    size_t k = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1))
        ++k;
    return k;
}
} // namespace

// A peer address that refuses connections: the frames stay in the window, the warning comes at the ninth
// consecutive failure and not again until a new set-up of the connection starts the count afresh.
TEST(ProtConn, ConnectFailuresWarnAtTheNinthAndAgainOnlyAfterANewSetUp) {
    PROT_STATE& p = T().prot;
    vesk_test::TempDir dir("vesk-prot-conn-");
    ASSERT_EQ(Sys_trace_init(dir.slash().c_str(), "vesk_tlog", "vesk_stats_log", 0, 0), 1);
    const ULONG port = free_port(); // nobody listens there on 127.0.0.2
    char text[160];
    snprintf(text, sizeof text, "Warning: TCP connect to remote host 127.0.0.2:%u failed after 10 attempts",
             static_cast<unsigned>(port));
    PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, port, 0, nullptr);
    ASSERT_NE(c, nullptr);
    std::vector<PROT_MSGHDR*> bufs;
    auto send_on = [&](UCHAR mod) {
        auto* b = static_cast<PROT_MSGHDR*>(Sys_malloc(sizeof(PROT_MSGHDR) + 10, 201));
        Prot_msghdr_init(b);
        bufs.push_back(b);
        PROT_SNDMSG* m = Prot_get_sndmsg(&p);
        m->pconn = c;
        m->modno = mod;
        m->bufp = b;
        m->buflen = static_cast<ULONG>(sizeof(PROT_MSGHDR)) + 10;
        EXPECT_EQ(Prot_send_msg(&p, m), 1);
    };
    for (int i = 0; i < 8; ++i)
        send_on(5);
    EXPECT_EQ(c->nconn_fail, 8u);
    EXPECT_EQ(count_in_trace(text), 0u);
    for (int i = 0; i < 4; ++i)
        send_on(5);
    EXPECT_EQ(c->nconn_fail, 10u);
    EXPECT_EQ(c->mods[5].nsending, 12u);
    EXPECT_EQ(count_in_trace(text), 1u);
    EXPECT_EQ(Prot_setup_cslot_conn(&p, kPeer, port, 0, nullptr), c);
    EXPECT_EQ(c->nconn_fail, 0u);
    for (int i = 0; i < 9; ++i)
        send_on(6);
    EXPECT_EQ(count_in_trace(text), 2u);
    Prot_free_conn(&p, c);
    for (auto* b : bufs)
        Sys_free(b);
    Sys_trace_cleanup();
}

namespace {

// Sends n frames of ten bytes that ask for an acknowledgement on module 3 of c; their buffers go to bufs
// (the test frees them once the connection is gone).
std::vector<PROT_SNDMSG*> send_acked(PROT_STATE& p, PROT_CONN* c, int n, std::vector<PROT_MSGHDR*>& bufs) {
    std::vector<PROT_SNDMSG*> ms;
    for (int i = 0; i < n; ++i) {
        auto* b = static_cast<PROT_MSGHDR*>(Sys_malloc(sizeof(PROT_MSGHDR) + 10, 201));
        Prot_msghdr_init(b);
        bufs.push_back(b);
        PROT_SNDMSG* m = Prot_get_sndmsg(&p);
        m->pconn = c;
        m->modno = 3;
        m->bufp = b;
        m->buflen = static_cast<ULONG>(sizeof(PROT_MSGHDR)) + 10;
        m->req_ack = 1;
        EXPECT_EQ(Prot_send_msg(&p, m), 1);
        ms.push_back(m);
    }
    return ms;
}

} // namespace

// Cancelling with no_resume leaves the window it frees empty; without it the frame waiting for window goes
// out at once.
TEST(ProtConn, ACancellationWithoutResumeLeavesTheFreedWindowEmpty) {
    PROT_STATE& p = T().prot;
    const ULONG port = free_port(); // refused: frames stay in the window
    PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, port, 1, nullptr);
    ASSERT_NE(c, nullptr);
    PROT_MOD& pm = c->mods[3];
    std::vector<PROT_MSGHDR*> bufs;
    std::vector<PROT_SNDMSG*> ms = send_acked(p, c, 17, bufs);
    EXPECT_EQ(pm.nsending, 16u);
    EXPECT_EQ(Queue_count(&pm.pend_msgs), 1u);
    EXPECT_EQ(Prot_cancel_msg(&p, ms[0], TRUE), 1);
    EXPECT_EQ(pm.nsending, 15u);
    EXPECT_EQ(pm.cur_winsz, 1u);
    EXPECT_EQ(Queue_count(&pm.pend_msgs), 1u);
    EXPECT_EQ(ms[16]->status, (ULONG)PROT_MSG_PEND);
    EXPECT_EQ(Prot_cancel_msg(&p, ms[1], FALSE), 1);
    EXPECT_EQ(Queue_count(&pm.pend_msgs), 0u);
    EXPECT_EQ(pm.nsending, 15u);
    EXPECT_EQ(pm.cur_winsz, 1u);
    EXPECT_EQ(ms[16]->status, (ULONG)PROT_MSG_SENT);
    EXPECT_EQ(pm.sent_seqno, ms[16]->seqno);
    // Cancelling again what came back cancelled is refused.
    EXPECT_EQ(Prot_cancel_msg(&p, ms[0], FALSE), 0);
    Prot_free_conn(&p, c);
    {
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_EQ(g_done.size(), 17u);
        for (auto& d : g_done) {
            const bool first_two = d.d == ms[0] || d.d == ms[1];
            EXPECT_EQ(d.status, first_two ? (ULONG)PROT_MSG_CANCELLED : (ULONG)PROT_MSG_FAILED);
            Prot_free_sndmsg(&p, d.d);
        }
        g_done.clear();
    }
    for (auto* b : bufs)
        Sys_free(b);
}

// A state-transfer connection is read on its reader's thread; when the stream ends (here at a unit header
// with a bad code) the reader takes it off the accepted list and only then releases its handle: the peer
// sees the connection end and the descriptor goes back to the pool.
TEST(ProtReader, AStateTransferStreamThatEndsReleasesItsConnection) {
    PROT_STATE& p = T().prot;
    // Connections of earlier tests are gone once their readers saw them end.
    const ULONG before = 0;
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&p.ncdescr, __ATOMIC_ACQUIRE) == before; },
                           std::chrono::milliseconds(5000)));
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_rx.clear();
    }
    RawPeer peer(kPeer);
    PROT_MSGHDR open = peer_hdr(kPeer, 0);
    open.comm_hdr.msg_type = PROT_TPORT_MSGTYPE;
    open.comm_hdr.version = PROT_VERSION;
    peer.send_all(&open, sizeof open);
    PROT_TMHDR th{};
    th.code = PROT_TMHDR_CODE;
    th.src_host = kPeer;
    th.modno = 2;
    th.datalen = 100;
    std::vector<UCHAR> body(100, 0x5A);
    peer.send_all(&th, sizeof th);
    peer.send_all(body.data(), body.size());
    ASSERT_TRUE(some_message_received());
    {
        std::lock_guard<std::mutex> g(g_mu);
        ASSERT_EQ(g_rx.size(), 1u);
        EXPECT_EQ(g_rx[0].mod, 2u);
        EXPECT_EQ(g_rx[0].count, 212u);
    }
    EXPECT_EQ(__atomic_load_n(&p.ncdescr, __ATOMIC_ACQUIRE), before + 1); // still being read
    th.code = 0xA5A50306;
    peer.send_all(&th, sizeof th);
    UCHAR b[16];
    EXPECT_EQ(peer.read_some(b, sizeof b, 5000), -1);
    EXPECT_TRUE(eventually([&] { return __atomic_load_n(&p.ncdescr, __ATOMIC_ACQUIRE) == before; },
                           std::chrono::milliseconds(5000)));
    std::lock_guard<std::mutex> g(g_mu);
    g_rx.clear();
}

// A freed connection's state-transfer threads end only at their next look, up to 15 s later. When the
// descriptor is handed to another connection meanwhile, that connection's state-transfer messages get a pair
// of threads and buffers of their own: every one is written to the peer and completes acknowledged, none is
// taken and failed by the pair still ending, and the ending pair fails nothing of the new connection's.
TEST(ProtConn, AReusedConnectionsStateTransferIsNotTakenByThePairStillEnding) {
    PROT_STATE& p = T().prot;
    ULONG lport = 0;
    const int lfd = listen_on(kPeer, &lport, 8);
    ASSERT_GE(lfd, 0);
    std::vector<PROT_MSGHDR*> bufs;
    auto send_tp = [&](PROT_CONN* c, int n) {
        std::vector<PROT_SNDMSG*> out;
        for (int i = 0; i < n; ++i) {
            auto* b = static_cast<PROT_MSGHDR*>(Sys_malloc(sizeof(PROT_MSGHDR) + 500, 201));
            Prot_msghdr_init(b);
            memset(b + 1, 0x33, 500);
            bufs.push_back(b);
            PROT_SNDMSG* m = Prot_get_sndmsg(&p);
            m->pconn = c;
            m->modno = 3;
            m->bufp = b;
            m->buflen = static_cast<ULONG>(sizeof(PROT_MSGHDR)) + 500;
            m->req_ack = 1;
            m->tport = 1;
            m->status = 0; // channel
            m->flush = i + 1 == n;
            EXPECT_EQ(Prot_send_msg(&p, m), 1);
            out.push_back(m);
        }
        return out;
    };
    // Reads what arrives on accepted state-transfer connections until want bytes came.
    std::vector<int> fds;
    size_t got = 0;
    auto read_until = [&](size_t want) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (got < want && std::chrono::steady_clock::now() < deadline) {
            std::vector<pollfd> pf{{lfd, POLLIN, 0}};
            for (int fd : fds)
                pf.push_back({fd, POLLIN, 0});
            if (poll(pf.data(), pf.size(), 100) <= 0)
                continue;
            if (pf[0].revents & POLLIN)
                fds.push_back(accept(lfd, nullptr, nullptr));
            for (size_t i = 1; i < pf.size(); ++i) {
                if (!(pf[i].revents & POLLIN))
                    continue;
                char b[4096];
                ssize_t r = recv(pf[i].fd, b, sizeof b, 0);
                if (r > 0)
                    got += static_cast<size_t>(r);
            }
        }
        return got >= want;
    };
    auto acked = [&](const std::vector<PROT_SNDMSG*>& ms) {
        std::lock_guard<std::mutex> g(g_mu);
        size_t n = 0;
        for (auto& d : g_done)
            for (auto* m : ms)
                n += d.d == m && d.status == PROT_MSG_ACKED;
        return n == ms.size();
    };

    PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, lport, 1, nullptr);
    ASSERT_NE(c, nullptr);
    auto first = send_tp(c, 1);
    ASSERT_TRUE(read_until(sizeof(PROT_MSGHDR) + sizeof(PROT_TMHDR) + 500));
    ASSERT_TRUE(eventually([&] { return acked(first); }, std::chrono::milliseconds(5000)));
    Prot_free_conn(&p, c);

    // Hand the descriptor out again to the same peer while its channel threads still idle.
    PROT_CONN* b = nullptr;
    for (int i = 0; i < 20000 && b != c; ++i) {
        b = Prot_setup_cslot_conn(&p, kPeer, lport, 1, nullptr);
        ASSERT_NE(b, nullptr);
        if (b != c)
            Prot_free_conn(&p, b);
    }
    ASSERT_EQ(b, c);
    auto second = send_tp(b, 6);
    EXPECT_TRUE(eventually([&] { return acked(second); }, std::chrono::milliseconds(10000)));
    EXPECT_TRUE(read_until(2 * sizeof(PROT_MSGHDR) + 7 * (sizeof(PROT_TMHDR) + 500)));
    {
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_EQ(g_done.size(), 7u);
        for (auto& d : g_done)
            Prot_free_sndmsg(&p, d.d);
        g_done.clear();
    }
    Prot_free_conn(&p, b);
    // Messages were copied into the channel's buffers or written: the module's buffers are its own again.
    for (auto* x : bufs)
        Sys_free(x);
    for (int fd : fds)
        close(fd);
    close(lfd);
}

// A connection from an address that is neither a member nor a host this daemon joins through is closed as
// soon as it is accepted, before anything is read from it: a stranger's connections hold no descriptor and
// no reader, however many it opens, and whatever it would send (a ping, a frame in its own name). The
// members are read as before.
TEST(ProtReader, ConnectionsFromNonMembersAreClosedAtAccept) {
    T();
    const ULONG refused = prot_drop_accept;
    const ULONG errs = prot_stat_nrecv_err;
    {
        std::vector<std::unique_ptr<RawPeer>> crowd;
        for (int i = 0; i < 200; ++i)
            crowd.push_back(std::make_unique<RawPeer>(kStranger));
        for (auto& c : crowd) {
            UCHAR b[1];
            EXPECT_EQ(c->read_some(b, sizeof b, 5000), -1);
        }
    }
    for (bool ping : {true, false}) {
        RawPeer s(kStranger);
        PROT_MSGHDR h = peer_hdr(kStranger, 1);
        h.datalen = 0;
        if (ping)
            h.comm_hdr.msg_type = PROT_PING_MSGTYPE;
        s.send_all(&h, sizeof h);
        PROT_MSGHDR back{};
        EXPECT_EQ(s.read_some(&back, sizeof back, 5000), -1) << (ping ? "ping" : "frame");
    }
    EXPECT_TRUE(
        eventually([&] { return prot_drop_accept >= refused + 202; }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(prot_stat_nrecv_err, errs) << "nothing was read from them";
    // A member's ping is still answered.
    RawPeer m(kPeer);
    PROT_MSGHDR h = peer_hdr(kPeer, 1);
    h.comm_hdr.msg_type = PROT_PING_MSGTYPE;
    m.send_all(&h, sizeof h);
    PROT_MSGHDR back{};
    EXPECT_EQ(m.read_some(&back, sizeof back, 5000), static_cast<int>(sizeof back));
}

// Frames written in a member's name over a TCP connection of their own, while the member's own connection is
// open, change nothing of the member's connection: they wait behind the member's TCP connection, and when
// theirs ends first they are dropped. A new connection id or a later run of the daemon does not reset it, a
// sequence number it has not used yet is not taken from it, and its own frames on its own TCP connection go
// on being delivered in order. Once the member's TCP connection has ended, its next one (here the member
// restarted: a new run and connection id) takes over.
TEST(ProtHandler, FramesOverAnotherConnectionInAMembersNameCostItsConnectionNothing) {
    PROT_STATE& p = T().prot;
    constexpr ULONGLONG kConnId = 0x5151000000000001ull;
    auto frame = [](ULONGLONG conn, ULONG epoch, ULONG seq) {
        PROT_MSGHDR h = peer_hdr(kPeer, 5);
        h.src_conn = conn;
        h.src_epoch = epoch;
        h.seqno = h.proxy_seqno = seq;
        h.datalen = 0;
        return h;
    };
    auto delivered = [](ULONG seq) {
        return eventually(
            [&] {
                std::lock_guard<std::mutex> g(g_mu);
                for (const Rx& r : g_rx)
                    if (r.mod == 5 && r.seqno == seq)
                        return true;
                return false;
            },
            std::chrono::milliseconds(5000));
    };
    auto count5 = [] {
        std::lock_guard<std::mutex> g(g_mu);
        return std::count_if(g_rx.begin(), g_rx.end(), [](const Rx& r) { return r.mod == 5; });
    };
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_rx.clear();
    }
    auto real = std::make_unique<RawPeer>(kPeer);
    PROT_MSGHDR h = frame(kConnId, 1000, S0);
    real->send_all(&h, sizeof h);
    ASSERT_TRUE(delivered(S0));
    PROT_CONN* c = Prot_cslot_conn_lookup(&p, kPeer, kPeerIntPort, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->rem_pconn, kConnId);
    const ULONG resets = c->reset_gen;
    {
        auto forged = std::make_unique<RawPeer>(kPeer);
        const ULONG foreign = prot_drop_foreign;
        const PROT_MSGHDR frames[] = {
            frame(0x6161000000000002ull, 1000, S0 + 1), // another connection id
            frame(kConnId, 2000, S0 + 1),               // a later run of the member's daemon
            frame(kConnId, 1000, S0 + 1),               // the member's next sequence number
        };
        for (const PROT_MSGHDR& f : frames)
            forged->send_all(&f, sizeof f);
        PROT_MSGHDR acks = frame(kConnId, 1000, S0);
        acks.modno = PROT_ACK_MODNO;
        for (ULONG& a : acks.acks)
            a = 0x12345678;
        forged->send_all(&acks, sizeof acks);
        ASSERT_TRUE(eventually([&] { return __atomic_load_n(&c->next_n, __ATOMIC_ACQUIRE) >= 4; },
                               std::chrono::milliseconds(5000)))
            << "they wait behind the member's TCP connection";
        // The member's own frames go on in order meanwhile.
        h = frame(kConnId, 1000, S0 + 1);
        real->send_all(&h, sizeof h);
        ASSERT_TRUE(delivered(S0 + 1));
        // The forged connection ends first: what waited of it goes.
        forged.reset();
        ASSERT_TRUE(
            eventually([&] { return prot_drop_foreign >= foreign + 4; }, std::chrono::milliseconds(5000)));
        EXPECT_EQ(c->rem_pconn, kConnId);
        EXPECT_EQ(c->rem_epoch, 1000u);
        EXPECT_EQ(c->reset_gen, resets) << "the member's connection was not reset";
        EXPECT_EQ(count5(), 2) << "nothing of the forged frames was delivered";
        // On the member's own TCP connection, a frame naming another sender is dropped.
        const ULONG f2 = prot_drop_foreign;
        h = frame(0x6161000000000002ull, 1000, S0 + 2);
        real->send_all(&h, sizeof h);
        ASSERT_TRUE(eventually([&] { return prot_drop_foreign >= f2 + 1; }, std::chrono::milliseconds(5000)));
        EXPECT_EQ(c->reset_gen, resets);
        h = frame(kConnId, 1000, S0 + 2);
        real->send_all(&h, sizeof h);
        ASSERT_TRUE(delivered(S0 + 2));
    }
    // The member restarts: its TCP connection ends and the new run's first frame comes over a new one.
    real.reset();
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_rx.clear();
    }
    RawPeer next(kPeer);
    ASSERT_TRUE(eventually(
        [&] {
            h = frame(0x7171000000000003ull, 3000, S0);
            next.send_all(&h, sizeof h);
            return c->rem_pconn == 0x7171000000000003ull;
        },
        std::chrono::milliseconds(10000)));
    EXPECT_EQ(c->rem_epoch, 3000u);
    EXPECT_GT(c->reset_gen, resets);
    EXPECT_TRUE(delivered(S0));
    std::lock_guard<std::mutex> g(g_mu);
    g_rx.clear();
}

// A member makes its TCP connection anew when its write was cut off: everything it wrote on the old one comes
// before what it writes on the next, and the old one's frames may still wait to be handled when the next
// one's arrive. Frames of the next TCP connection wait until every frame of the one before has been handled,
// and none of them is lost: those read while the old connection was open go once it ends, without being
// written again. Here the member cancelled A after writing it on the connection that was cut off, and B
// (written on the next one) bridges A's number: B must not be taken before A, which the old connection
// still brought.
TEST(ProtHandler, APeersNextConnectionWaitsForTheOneBeforeAndLosesNothing) {
    PROT_STATE& p = T().prot;
    constexpr UCHAR kMod = 4;
    constexpr ULONGLONG kConnId = 0x5252000000000001ull;
    auto frame = [](ULONG seq, ULONG proxy) {
        PROT_MSGHDR h = peer_hdr(kPeer, kMod);
        h.src_conn = kConnId;
        h.src_epoch = 1100;
        h.seqno = seq;
        h.proxy_seqno = proxy;
        h.datalen = 0;
        return h;
    };
    auto delivered = [] { return delivered_to(kMod); };
    auto wait_for = [](size_t n) { return delivered_at_least(kMod, n); };
    clear_rx();
    // 1. The next connection's frame, read while the first is open, goes once the first ends.
    auto first = std::make_unique<RawPeer>(kPeer);
    PROT_MSGHDR h = frame(S0, S0);
    first->send_all(&h, sizeof h);
    ASSERT_TRUE(wait_for(1));
    auto second = std::make_unique<RawPeer>(kPeer);
    const ULONG handled = p.nrcvd;
    h = frame(S0 + 1, S0 + 1);
    second->send_all(&h, sizeof h);
    ASSERT_TRUE(eventually([&] { return p.nrcvd > handled; }, std::chrono::milliseconds(10000)));
    first->reset();
    ASSERT_TRUE(wait_for(2)) << "the frame of the next connection was not lost";

    // 2. The second connection is cut off in turn while its frames wait behind a long delivery; B, written
    //    on the third, is read before A. The long delivery is a large message, which the handler thread
    //    runs (not its reader), so the readers go on queueing behind it.
    std::promise<void> entered, go;
    std::shared_future<void> go_f = go.get_future().share();
    bool entered_set = false;
    g_on_rx = [&](PROT_RCVMSG* m) {
        if (m->modno == kMod && m->prot_hdr.seqno == S0 + 2 && !entered_set) {
            entered_set = true;
            entered.set_value();
            go_f.wait();
        }
    };
    constexpr ULONG kBig = 100000;
    std::vector<UCHAR> big(sizeof(PROT_MSGHDR) + kBig, 0x5a);
    h = frame(S0 + 2, S0 + 2);
    h.flags |= PROT_MSG_IS_CONTIG;
    h.reserved1 = kBig;
    memcpy(big.data(), &h, sizeof h);
    second->send_all(big.data(), big.size());
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    PROT_CSLRES* cs = &p.pcslres[0];
    const ULONG queued = cs->hq.count;
    RawPeer third(kPeer);
    h = frame(S0 + 4, S0 + 3); // B: stands for A, cancelled by the member
    third.send_all(&h, sizeof h);
    EXPECT_TRUE(eventually([&] { return cs->hq.count >= queued + 1; }, std::chrono::milliseconds(10000)));
    h = frame(S0 + 3, S0 + 3); // A, on the connection that is cut off
    second->send_all(&h, sizeof h);
    EXPECT_TRUE(eventually([&] { return cs->hq.count >= queued + 2; }, std::chrono::milliseconds(10000)));
    const ULONG ended = prot_stat_nrecv_err;
    second->reset();
    EXPECT_TRUE(eventually([&] { return prot_stat_nrecv_err > ended; }, std::chrono::milliseconds(10000)));
    go.set_value();
    ASSERT_TRUE(wait_for(5));
    EXPECT_EQ(delivered(), (std::vector<ULONG>{S0, S0 + 1, S0 + 2, S0 + 3, S0 + 4}))
        << "every frame once, those of each connection after those of the one before";
    g_on_rx = nullptr;
    std::lock_guard<std::mutex> g(g_mu);
    g_rx.clear();
}

// An early frame is held until the frames before it arrive, and those may come over the peer's next TCP
// connection (the one that brought it was cut off, and the peer writes what it lost again). Once its gap is
// filled it is taken in its turn, whichever TCP connection brought it: it neither waits for the end of the
// TCP connection that carries the peer's frames now (its receive buffer kept from the module meanwhile,
// frame by frame with every connection lost) nor, when that end comes, hands the peer's connection back to
// the one that brought it, long gone, so that the peer's later TCP connections are still heard.
TEST(ProtHandler, AnEarlyFrameOfAConnectionThatEndedIsTakenInItsTurnOverTheNext) {
    PROT_STATE& p = T().prot;
    constexpr UCHAR kMod = 3;
    constexpr ULONGLONG kConnId = 0x5353000000000001ull;
    auto frame = [](ULONG seq) {
        PROT_MSGHDR h = peer_hdr(kPeer, kMod);
        h.src_conn = kConnId;
        h.src_epoch = 1100;
        h.seqno = h.proxy_seqno = seq;
        h.datalen = 0;
        return h;
    };
    auto delivered = [] { return delivered_to(kMod); };
    auto wait_for = [](size_t n) { return delivered_at_least(kMod, n); };
    clear_rx();
    const ULONG inuse_before = __atomic_load_n(&p.nrcv_inuse, __ATOMIC_ACQUIRE);
    auto first = std::make_unique<RawPeer>(kPeer);
    PROT_MSGHDR h = frame(S0);
    first->send_all(&h, sizeof h);
    ASSERT_TRUE(wait_for(1));
    PROT_CONN* c = Prot_cslot_conn_lookup(&p, kPeer, kPeerIntPort, 0);
    ASSERT_NE(c, nullptr);
    const ULONG held_before = __atomic_load_n(&prot_cur_enqueued, __ATOMIC_ACQUIRE);
    h = frame(S0 + 2); // S0 + 1 is lost with this connection
    first->send_all(&h, sizeof h);
    ASSERT_TRUE(
        eventually([&] { return __atomic_load_n(&prot_cur_enqueued, __ATOMIC_ACQUIRE) > held_before; },
                   std::chrono::milliseconds(10000)))
        << "held early";
    first->reset();
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&c->rdr, __ATOMIC_ACQUIRE) == nullptr; },
                           std::chrono::milliseconds(10000)))
        << "the end of the first TCP connection was handled";

    // The peer writes the lost frame again on its next TCP connection: the held one follows it at once.
    auto second = std::make_unique<RawPeer>(kPeer);
    h = frame(S0 + 1);
    second->send_all(&h, sizeof h);
    EXPECT_TRUE(wait_for(3));
    EXPECT_EQ(delivered(), (std::vector<ULONG>{S0, S0 + 1, S0 + 2}));
    EXPECT_EQ(__atomic_load_n(&prot_cur_enqueued, __ATOMIC_ACQUIRE), held_before) << "nothing is held";
    EXPECT_EQ(__atomic_load_n(&c->next_n, __ATOMIC_ACQUIRE), 0u) << "nothing waits";

    // The second TCP connection ends in turn; the third carries the peer's frames.
    second->reset();
    RawPeer third(kPeer);
    h = frame(S0 + 3);
    third.send_all(&h, sizeof h);
    EXPECT_TRUE(wait_for(4)) << "the peer's next TCP connection is heard";
    EXPECT_EQ(delivered(), (std::vector<ULONG>{S0, S0 + 1, S0 + 2, S0 + 3}));
    EXPECT_EQ(__atomic_load_n(&c->next_n, __ATOMIC_ACQUIRE), 0u);
    third.reset();
    EXPECT_TRUE(eventually([&] { return __atomic_load_n(&p.nrcv_inuse, __ATOMIC_ACQUIRE) <= inuse_before; },
                           std::chrono::milliseconds(10000)))
        << "every receive frame went back to the pool: " << p.nrcv_inuse << " in use, " << inuse_before
        << " before";
    std::lock_guard<std::mutex> g(g_mu);
    g_rx.clear();
}

// A frame that takes over the gap of a cancelled message went out without it: the peer, which may never have
// had the cancelled frames (lost with a connection that was cut off), learns of the gap only when that frame
// is written again. It is written again at the resend timer's next pass (the frame in front of it is not
// due yet), not after its own resend interval: a module that cancels and sends anew faster than that
// interval would otherwise hand the gap on from frame to frame without ever writing it.
TEST(ProtConn, AFrameThatTakesOverACancelledGapIsWrittenAgainAtTheNextPass) {
    PROT_STATE& p = T().prot;
    const ULONG port = free_port(); // refused: frames stay in the window
    PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, port, 2, nullptr);
    ASSERT_NE(c, nullptr);
    std::vector<PROT_MSGHDR*> bufs;
    std::vector<PROT_SNDMSG*> ms = send_acked(p, c, 3, bufs);
    const ULONG cancelled = ms[1]->seqno;
    EXPECT_EQ(Prot_cancel_msg(&p, ms[1], FALSE), 1);
    const ULONG t0 = Sys_atomic_load_ulong(&p.tick);
    EXPECT_EQ(ms[2]->proxy_seqno, cancelled);
    // Two passes later the first pass after the cancel has run to its end.
    ASSERT_TRUE(eventually([&] { return SEQNO_LE(t0 + 2, Sys_atomic_load_ulong(&p.tick)); },
                           std::chrono::milliseconds(20000)));
    EXPECT_EQ(ms[2]->status, (ULONG)PROT_MSG_RESENT) << "the frame carrying the gap was written again";
    Prot_free_conn(&p, c);
    {
        std::lock_guard<std::mutex> g(g_mu);
        for (auto& d : g_done)
            Prot_free_sndmsg(&p, d.d);
        g_done.clear();
    }
    for (auto* b : bufs)
        Sys_free(b);
}

// Shutdown (last in this program: the transport stops listening): the listener and every accepted connection
// still being read are closed, and the listener's handle is released by its thread.
TEST(ProtShutdown, CleanupClosesTheListenerAndEveryConnectionBeingRead) {
    PROT_STATE& p = T().prot;
    RawPeer peer(kPeer);
    PROT_MSGHDR h = peer_hdr(kPeer, 1);
    h.comm_hdr.msg_type = PROT_PING_MSGTYPE;
    peer.send_all(&h, sizeof h);
    PROT_MSGHDR back{};
    ASSERT_EQ(peer.read_some(&back, sizeof back, 3000), static_cast<int>(sizeof back)); // being read
    // A state-transfer connection being read is on the accepted list too.
    const ULONG before = 1; // the ping connection; earlier tests' connections are gone once read to the end
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&p.ncdescr, __ATOMIC_ACQUIRE) == before; },
                           std::chrono::milliseconds(5000)));
    RawPeer stream(kPeer);
    PROT_MSGHDR open = peer_hdr(kPeer, 0);
    open.comm_hdr.msg_type = PROT_TPORT_MSGTYPE;
    open.comm_hdr.version = PROT_VERSION;
    stream.send_all(&open, sizeof open);
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&p.ncdescr, __ATOMIC_ACQUIRE) == before + 1; },
                           std::chrono::milliseconds(5000)));
    Prot_cleanup(&p);
    EXPECT_EQ(peer.read_some(&back, sizeof back, 3000), -1);
    EXPECT_EQ(stream.read_some(&back, sizeof back, 3000), -1);
    EXPECT_TRUE(eventually([&] { return __atomic_load_n(&p.ncdescr, __ATOMIC_ACQUIRE) == before - 1; },
                           std::chrono::milliseconds(5000)));
    EXPECT_TRUE(eventually([&] { return __atomic_load_n(&p.listen_hdl, __ATOMIC_ACQUIRE) == 0; },
                           std::chrono::milliseconds(5000)));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kSelf);
    to.sin_port = htons(static_cast<uint16_t>(T().port));
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    close(fd);
}

// A listener lost to a failed accept is opened again after a pause, but not once the transport is being
// cleaned up: a restarting daemon spawns its successor right after the clean-up, and the successor must be
// able to bind int_port.
TEST(ProtShutdown, AListenerLostJustBeforeTheCleanUpIsNotOpenedAgain) {
    PROT_STATE& p = T().prot;
    auto listening = [] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(kSelf);
        to.sin_port = htons(static_cast<uint16_t>(T().port));
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        close(fd);
        return ok;
    };
    vesk_test::TempDir dir("vesk-prot-conn-");
    ASSERT_EQ(Sys_trace_init(dir.slash().c_str(), "vesk_tlog", "vesk_stats_log", 0, 0), 1);
    ASSERT_TRUE(listening());
    // The accept fails while nothing is shutting down: the listener thread pauses (5 s) before it listens
    // again. The clean-up comes during that pause.
    Comm_close_with_reset_for_timer(p.pcomm, __atomic_load_n(&p.listen_hdl, __ATOMIC_ACQUIRE));
    ASSERT_TRUE(eventually(
        [] { return count_in_trace("Network error: server temporarily cannot accept incoming server") == 1; },
        std::chrono::milliseconds(5000)));
    Prot_cleanup(&p);
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&p.listen_hdl, __ATOMIC_ACQUIRE) == 0; },
                           std::chrono::milliseconds(15000)));
    // The thread would listen again right after releasing the old listener; it must stay closed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_FALSE(listening());
        EXPECT_EQ(__atomic_load_n(&p.listen_hdl, __ATOMIC_ACQUIRE), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Sys_trace_cleanup();
}

// ---- runs of frames: one write for the frames the window lets go, one hand-over for a receive ----------

namespace {

UCHAR run_pattern(ULONG i) {
    return static_cast<UCHAR>((i * 7u + (i >> 9)) & 0xFF);
}

// Reads whole frames (header and body) from a socket the transport writes to; false when none arrives.
bool read_frame(int fd, PROT_MSGHDR* h, std::vector<UCHAR>* body) {
    if (!read_n(fd, h, sizeof *h, 5000))
        return false;
    body->resize(h->datalen);
    return h->datalen == 0 || read_n(fd, body->data(), h->datalen, 5000);
}

// A peer listening on kPeer and a connection of slot 0 to it (c null when either cannot be had).
std::pair<int, PROT_CONN*> open_peer(PROT_STATE& p) {
    ULONG lport = 0;
    const int lfd = listen_on(kPeer, &lport, 4);
    if (lfd < 0)
        return {lfd, nullptr};
    return {lfd, Prot_setup_cslot_conn(&p, kPeer, lport, 0, nullptr)};
}

void close_peer(PROT_STATE& p, PROT_CONN* c, int afd, int lfd) {
    Prot_free_conn(&p, c);
    close(afd);
    close(lfd);
}

} // namespace

// A message of 20 frames to a peer that has not acknowledged anything: the 16 frames of the window leave in
// one write, in order and whole; unacknowledged, they are written again (each frame still whole and in
// order); once the peer acknowledges them, the 4 frames that waited leave in one write too, and the message
// completes with the acknowledgement of its last frame.
TEST(ProtConn, TheFramesTheWindowLetsGoLeaveInOneWriteAndAreResentUntilAcknowledged) {
    PROT_STATE& p = T().prot;
    Prot_set_timeout(&p, 10); // tcp_tout 5000 ms: no watchdog cut-off on a loaded machine
    const auto [lfd, c] = open_peer(p);
    ASSERT_NE(c, nullptr);
    const UCHAR mod = 3;
    const ULONG n = 19 * PROT_MAX_FMDATALEN + 1000;
    auto* buf = static_cast<PROT_MSGHDR*>(Sys_malloc(sizeof(PROT_MSGHDR) + n, 201));
    ASSERT_NE(buf, nullptr);
    Prot_msghdr_init(buf);
    auto* data = reinterpret_cast<UCHAR*>(buf + 1);
    for (ULONG i = 0; i < n; ++i)
        data[i] = run_pattern(i);
    PROT_SNDMSG* m = Prot_get_sndmsg(&p);
    m->pconn = c;
    m->modno = mod;
    m->bufp = buf;
    m->buflen = static_cast<ULONG>(sizeof(PROT_MSGHDR)) + n;
    m->req_ack = 1;

    // Writes other than the message's own: resends by the timer (none is due yet unless the machine stalls).
    const ULONG writes0 = prot_nwrites, resent0 = prot_nresent;
    ASSERT_EQ(Prot_send_msg(&p, m), 1);
    EXPECT_EQ(prot_nwrites - writes0 - (prot_nresent - resent0), 1u);
    {
        Sys_spin_guard g(&c->slock);
        EXPECT_EQ(c->mods[mod].nsending, 16u);
        EXPECT_EQ(Queue_count(&c->mods[mod].pend_msgs), 4u);
        EXPECT_EQ(m->status, (ULONG)PROT_MSG_PEND);
    }
    int afd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(afd, 0);
    // A frame as the peer must see it: its place in the message and in the module's sequence, its bytes.
    auto check_frame = [&](ULONG i) {
        PROT_MSGHDR h;
        std::vector<UCHAR> body;
        ASSERT_TRUE(read_frame(afd, &h, &body)) << i;
        EXPECT_EQ(h.seqno, S0 + i);
        EXPECT_EQ(h.modno, mod);
        EXPECT_EQ(h.nframes, 20u);
        EXPECT_EQ(h.framei, i);
        ASSERT_EQ(h.datalen, i < 19 ? PROT_MAX_FMDATALEN : 1000u) << i;
        for (ULONG k = 0; k < h.datalen; ++k) {
            if (body[k] != run_pattern(i * PROT_MAX_FMDATALEN + k)) {
                ADD_FAILURE() << "frame " << i << " byte " << k;
                break;
            }
        }
    };
    for (ULONG i = 0; i < 16; ++i)
        check_frame(i);
    // No acknowledgement: the window is written again, frame by frame, in order.
    ASSERT_TRUE(eventually([&] { return prot_nresent - resent0 >= 16; }, std::chrono::milliseconds(10000)));
    for (ULONG i = 0; i < 16; ++i)
        check_frame(i);

    // The acknowledgement of the window lets the rest go, in one write.
    const ULONG writes1 = prot_nwrites, resent1 = prot_nresent;
    inject_ack(&p, c, mod, S0 + 15);
    ASSERT_TRUE(eventually(
        [&] {
            Sys_spin_guard g(&c->slock);
            return c->mods[mod].sent_seqno == S0 + 19 && !__atomic_load_n(&m->sending, __ATOMIC_ACQUIRE);
        },
        std::chrono::milliseconds(5000)));
    EXPECT_EQ(prot_nwrites - writes1 - (prot_nresent - resent1), 1u);
    // Resends of the window may still have been under way: the peer sees them as repeats before the rest.
    ULONG next = 16;
    while (next < 20) {
        PROT_MSGHDR h;
        std::vector<UCHAR> body;
        ASSERT_TRUE(read_frame(afd, &h, &body));
        if (SEQNO_LE(h.seqno, S0 + 15))
            continue;
        ASSERT_EQ(h.seqno, S0 + next);
        ASSERT_EQ(h.framei, next);
        ASSERT_EQ(h.datalen, next < 19 ? PROT_MAX_FMDATALEN : 1000u);
        for (ULONG k = 0; k < h.datalen; ++k)
            ASSERT_EQ(body[k], run_pattern(next * PROT_MAX_FMDATALEN + k)) << next << " " << k;
        ++next;
    }
    inject_ack(&p, c, mod, S0 + 19);
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard<std::mutex> g(g_mu);
            return !g_done.empty();
        },
        std::chrono::milliseconds(5000)));
    {
        std::lock_guard<std::mutex> g(g_mu);
        ASSERT_EQ(g_done.size(), 1u);
        EXPECT_EQ(g_done[0].d, m);
        EXPECT_EQ(g_done[0].status, (ULONG)PROT_MSG_ACKED);
        g_done.clear();
    }
    EXPECT_EQ(m->bufp, buf);
    EXPECT_EQ(m->buflen, sizeof(PROT_MSGHDR) + n);
    Prot_free_sndmsg(&p, m);
    Sys_free(buf);
    Prot_free_conn(&p, c);
    Prot_set_timeout(&p, 100);
    close(afd);
    close(lfd);
}

// The frames cut out of one receive go to the slot handler together, but never wait in the reader for the
// peer's next bytes: with a frame's header read and its body still to come, every frame before it has been
// delivered, in order.
TEST(ProtReader, FramesOfOneReceiveAreHandedOnAndNoneWaitsForTheNextBytes) {
    T();
    RawPeer peer(kPeer);
    const UCHAR mod = 1;
    auto frame = [&](ULONG i, std::vector<UCHAR>* out) {
        PROT_MSGHDR h = peer_hdr(kPeer, mod);
        h.seqno = h.proxy_seqno = S0 + i;
        h.datalen = 100;
        out->resize(sizeof h + 100);
        memcpy(out->data(), &h, sizeof h);
        for (ULONG k = 0; k < 100; ++k)
            (*out)[sizeof h + k] = static_cast<UCHAR>(i + k);
    };
    auto delivered = [&](size_t k) {
        return eventually(
            [&] {
                std::lock_guard<std::mutex> g(g_mu);
                return g_rx.size() >= k;
            },
            std::chrono::milliseconds(5000));
    };
    std::vector<UCHAR> f;
    frame(0, &f);
    peer.send_all(f.data(), f.size());
    ASSERT_TRUE(delivered(1));
    // Four whole frames and the header of a fifth in one write.
    std::vector<UCHAR> run;
    for (ULONG i = 1; i <= 5; ++i) {
        frame(i, &f);
        run.insert(run.end(), f.begin(), f.end());
    }
    peer.send_all(run.data(), run.size() - 100);
    ASSERT_TRUE(delivered(5));
    {
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_EQ(g_rx.size(), 5u);
    }
    peer.send_all(run.data() + run.size() - 100, 100);
    ASSERT_TRUE(delivered(6));
    std::lock_guard<std::mutex> g(g_mu);
    ASSERT_EQ(g_rx.size(), 6u);
    for (ULONG i = 0; i < 6; ++i) {
        EXPECT_EQ(g_rx[i].mod, mod);
        EXPECT_EQ(g_rx[i].seqno, S0 + i);
        EXPECT_EQ(g_rx[i].count, sizeof(PROT_MSGHDR) + 100);
    }
}

// An acknowledgement that arrives while the resend timer is writing the frame again still completes it, even
// when no later acknowledgement will come: the frame is not left in the window (the timer skips frames the
// peer acknowledged, so nothing would ever take it out).
namespace {

// A message of n data bytes (contiguous or framed) of module mod on c, asking for its completion.
PROT_SNDMSG* test_message(PROT_STATE* p, PROT_CONN* c, UCHAR mod, ULONG n, bool contig) {
    auto* buf = static_cast<PROT_MSGHDR*>(Sys_malloc(sizeof(PROT_MSGHDR) + n, 201));
    Prot_msghdr_init(buf);
    if (contig)
        buf->flags = PROT_MSG_IS_CONTIG;
    memset(buf + 1, 0x5A, n);
    PROT_SNDMSG* m = Prot_get_sndmsg(p);
    m->pconn = c;
    m->modno = mod;
    m->bufp = buf;
    m->buflen = static_cast<ULONG>(sizeof(PROT_MSGHDR)) + n;
    m->req_ack = 1;
    return m;
}

// The status the module got its message back with (0xFFFF: not back yet) and where in the order of
// completions (-1: not back).
std::pair<ULONG, int> completion_of(PROT_SNDMSG* m) {
    std::lock_guard<std::mutex> g(g_mu);
    for (size_t i = 0; i < g_done.size(); ++i)
        if (g_done[i].d == m)
            return {g_done[i].status, static_cast<int>(i)};
    return {0xFFFFu, -1};
}

// Reads whatever the transport writes to fd until stop is set or the connection ends.
std::thread drain_peer(int fd, std::atomic<bool>* stop) {
    return std::thread([fd, stop] {
        std::vector<char> b(1 << 20);
        while (!stop->load()) {
            pollfd pf{fd, POLLIN, 0};
            if (poll(&pf, 1, 50) > 0 && recv(fd, b.data(), b.size(), 0) <= 0)
                break;
        }
    });
}

} // namespace

TEST(ProtConn, AFrameAcknowledgedWhileItIsResentStillCompletes) {
    PROT_STATE& p = T().prot;
    Prot_set_timeout(&p, 10); // tcp_tout 5000 ms: the blocked write's deadline is far away
    const auto [lfd, c] = open_peer(p);
    ASSERT_NE(c, nullptr);
    auto message = [&](UCHAR mod, ULONG n, bool contig) { return test_message(&p, c, mod, n, contig); };
    // A small frame goes out; then a large contiguous message that the peer does not read holds the write
    // lock, so the small frame's resend, when it comes due, waits with its write marked as running.
    PROT_SNDMSG* small = message(3, 100, false);
    ASSERT_EQ(Prot_send_msg(&p, small), 1);
    PROT_SNDMSG* big = message(4, 64u << 20, true);
    std::thread sender([&] { Prot_send_msg(&p, big); });
    int afd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(afd, 0);
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&small->resending, __ATOMIC_ACQUIRE) != 0; },
                           std::chrono::milliseconds(10000)));
    // The peer acknowledges the small frame: that is all it will ever acknowledge of module 3.
    inject_ack(&p, c, 3, S0);
    // The peer reads everything: the large write ends, the resend is written, and the frame completes.
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        std::vector<char> b(1 << 20);
        while (!stop.load()) {
            pollfd pf{afd, POLLIN, 0};
            if (poll(&pf, 1, 50) > 0 && recv(afd, b.data(), b.size(), 0) <= 0)
                break;
        }
    });
    auto status_of = [&](PROT_SNDMSG* m) {
        std::lock_guard<std::mutex> g(g_mu);
        for (auto& d : g_done)
            if (d.d == m)
                return d.status;
        return 0xFFFFu;
    };
    EXPECT_TRUE(
        eventually([&] { return status_of(small) == PROT_MSG_ACKED; }, std::chrono::milliseconds(10000)));
    sender.join();
    {
        Sys_spin_guard g(&c->slock);
        EXPECT_EQ(c->mods[3].nsending, 0u);
        EXPECT_EQ(c->mods[3].cur_winsz, PROT_WINSZ);
    }
    inject_ack(&p, c, 4, S0);
    EXPECT_TRUE(
        eventually([&] { return status_of(big) == PROT_MSG_ACKED; }, std::chrono::milliseconds(10000)));
    stop.store(true);
    drain.join();
    for (PROT_SNDMSG* m : {small, big}) {
        if (status_of(m) == PROT_MSG_ACKED) {
            void* buf = m->bufp;
            Prot_free_sndmsg(&p, m);
            Sys_free(buf);
        }
    }
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_done.clear();
    }
    Prot_free_conn(&p, c);
    Prot_set_timeout(&p, 100);
    close(afd);
    close(lfd);
}

// ---- acknowledgements that ride on frames going the other way -----------------------------------------

namespace {

// A one-frame message of module mod on c, asking for its completion.
PROT_SNDMSG* small_msg(PROT_STATE* p, PROT_CONN* c, UCHAR mod) {
    auto* buf = static_cast<PROT_MSGHDR*>(Sys_malloc(sizeof(PROT_MSGHDR) + 16, 201));
    Prot_msghdr_init(buf);
    memset(buf + 1, 0x44, 16);
    PROT_SNDMSG* m = Prot_get_sndmsg(p);
    m->pconn = c;
    m->modno = mod;
    m->bufp = buf;
    m->buflen = static_cast<ULONG>(sizeof(PROT_MSGHDR)) + 16;
    m->req_ack = 1;
    return m;
}

bool slot_idle(PROT_STATE* p, ULONG slot) {
    return eventually(
        [&] {
            PROT_CSLRES* cs = &p->pcslres[slot];
            Sys_spin_guard g(&cs->hq_lock);
            return !cs->hq_busy && Queue_empty(&cs->hq);
        },
        std::chrono::milliseconds(5000));
}

// The peer's next frame, skipping none: its header.
PROT_MSGHDR next_frame(int fd) {
    PROT_MSGHDR h{};
    std::vector<UCHAR> body;
    EXPECT_TRUE(read_frame(fd, &h, &body));
    return h;
}

// The messages sent in a test, completed by the peer's acknowledgements and freed.
void complete_and_free(PROT_STATE* p, PROT_CONN* c, const std::vector<PROT_SNDMSG*>& ms) {
    for (PROT_SNDMSG* m : ms)
        inject_ack(p, c, m->modno, m->seqno);
    for (PROT_SNDMSG* m : ms) {
        EXPECT_TRUE(eventually(
            [&] {
                std::lock_guard<std::mutex> g(g_mu);
                return std::any_of(g_done.begin(), g_done.end(), [&](const Done& d) { return d.d == m; });
            },
            std::chrono::milliseconds(5000)));
        void* buf = m->bufp;
        Prot_free_sndmsg(p, m);
        Sys_free(buf);
    }
    std::lock_guard<std::mutex> g(g_mu);
    g_done.clear();
}

} // namespace

// The peer acknowledges frames whose writers have not let go of them yet (a resend and a first write, both
// waiting behind a large write the peer does not read): the frames leave the window at once and the slot
// goes on with its next frame meanwhile; the module gets each message back only after its write ended, once,
// acknowledged, and in the order the acknowledgement covered them.
TEST(ProtConn, AnAcknowledgementForAFrameStillBeingWrittenHoldsUpNoFrameOfItsSlot) {
    PROT_STATE& p = T().prot;
    Prot_set_timeout(&p, 10); // tcp_tout 5000 ms: the blocked write's deadline is far away
    const auto [lfd, c] = open_peer(p);
    ASSERT_NE(c, nullptr);
    PROT_SNDMSG* first = test_message(&p, c, 3, 100, false);
    ASSERT_EQ(Prot_send_msg(&p, first), 1);
    PROT_SNDMSG* big = test_message(&p, c, 4, 64u << 20, true);
    std::thread big_sender([&] { Prot_send_msg(&p, big); });
    const int afd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(afd, 0);
    // The first frame's resend waits for the write lock, marked as being written.
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&first->resending, __ATOMIC_ACQUIRE) != 0; },
                           std::chrono::milliseconds(10000)));
    // A second message of the module: numbered, then its first write waits for the lock too (its buffer is
    // shared with other peers, whose headers are written into it under the shared-buffer lock, so the
    // frame is not left to the thread writing meanwhile).
    PROT_SNDMSG* second = test_message(&p, c, 3, 100, false);
    second->buf_sh = 1;
    std::thread second_sender([&] { Prot_send_msg(&p, second); });
    ASSERT_TRUE(eventually(
        [&] {
            Sys_spin_guard g(&c->slock);
            return c->mods[3].nsending == 2 && __atomic_load_n(&second->sending, __ATOMIC_ACQUIRE) != 0;
        },
        std::chrono::milliseconds(10000)));
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_rx.clear();
    }
    // One acknowledgement covers both; a data frame of another module follows it in the slot.
    inject_ack(&p, c, 3, S0 + 1);
    inject_data(&p, c, 2, S0, false);
    EXPECT_TRUE(eventually(
        [] {
            std::lock_guard<std::mutex> g(g_mu);
            return g_rx.size() == 1 && g_rx[0].mod == 2;
        },
        std::chrono::milliseconds(5000)));
    {
        Sys_spin_guard g(&c->slock);
        EXPECT_EQ(c->mods[3].nsending, 0u);
        EXPECT_EQ(c->mods[3].cur_winsz, PROT_WINSZ);
    }
    EXPECT_EQ(completion_of(first).second, -1);
    EXPECT_EQ(completion_of(second).second, -1);
    EXPECT_NE(__atomic_load_n(&first->sending, __ATOMIC_ACQUIRE), 0);
    // The peer reads: the writes end and the messages come back, in order, after their writes.
    std::atomic<bool> stop{false};
    std::thread drain = drain_peer(afd, &stop);
    EXPECT_TRUE(
        eventually([&] { return completion_of(second).second >= 0; }, std::chrono::milliseconds(10000)));
    big_sender.join();
    second_sender.join();
    EXPECT_EQ(completion_of(first).first, static_cast<ULONG>(PROT_MSG_ACKED));
    EXPECT_EQ(completion_of(second).first, static_cast<ULONG>(PROT_MSG_ACKED));
    EXPECT_LT(completion_of(first).second, completion_of(second).second);
    {
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_EQ(std::count_if(g_done.begin(), g_done.end(), [&](const Done& d) { return d.d == first; }),
                  1);
        for (const Done& d : g_done)
            EXPECT_EQ(d.sending, 0) << "a message came back while its write was still running";
    }
    inject_ack(&p, c, 4, S0);
    EXPECT_TRUE(eventually([&] { return completion_of(big).second >= 0; }, std::chrono::milliseconds(10000)));
    stop.store(true);
    drain.join();
    for (PROT_SNDMSG* m : {first, second, big}) {
        if (completion_of(m).first == PROT_MSG_ACKED) {
            void* buf = m->bufp;
            Prot_free_sndmsg(&p, m);
            Sys_free(buf);
        }
    }
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_done.clear();
        g_rx.clear();
    }
    Prot_free_conn(&p, c);
    Prot_set_timeout(&p, 100);
    close(afd);
    close(lfd);
}

// A message its module answers while handling it (a replica's update reply): the answer, on the connection
// the message came by, carries the message's acknowledgement, and no acknowledgement-only header goes.
TEST(ProtAcks, AnAnswerSentWhileTheRequestIsHandledCarriesItsAcknowledgement) {
    PROT_STATE& p = T().prot;
    const auto [lfd, c] = open_peer(p);
    ASSERT_NE(c, nullptr);
    std::atomic<PROT_SNDMSG*> answer{nullptr};
    g_on_rx = [&](PROT_RCVMSG* m) {
        if (m->modno != 1)
            return;
        PROT_SNDMSG* a = small_msg(&p, m->pconn, 2);
        answer.store(a);
        EXPECT_EQ(Prot_send_msg(&p, a), 1);
    };
    inject_data(&p, c, 1, S0, true);
    ASSERT_TRUE(slot_idle(&p, c->cslot));
    g_on_rx = nullptr;
    ASSERT_NE(answer.load(), nullptr);
    const int afd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(afd, 0);
    PROT_MSGHDR h = next_frame(afd);
    EXPECT_EQ(h.modno, 2);
    EXPECT_EQ(h.acks[1], S0) << "the answer carries the request's acknowledgement";
    // A marker sent now is the next frame the peer sees: no acknowledgement-only header went in between.
    PROT_SNDMSG* marker = small_msg(&p, c, 5);
    ASSERT_EQ(Prot_send_msg(&p, marker), 1);
    h = next_frame(afd);
    EXPECT_EQ(h.modno, 5);
    EXPECT_EQ(h.acks[1], S0);
    complete_and_free(&p, c, {answer.load(), marker});
    close_peer(p, c, afd, lfd);
}

// An update request's acknowledgement waits for a frame going back (its answer), which carries it; with no
// such frame it goes alone at the resend timer's next tick; and half a window of unacknowledged frames of
// the module is never reached, so the sender's window stays open. Nothing is acknowledged twice or lost.
TEST(ProtAcks, ARequestsAcknowledgementRidesOnTheAnswerOrComesAloneByTheNextTick) {
    PROT_STATE& p = T().prot;
    const auto [lfd, c] = open_peer(p);
    ASSERT_NE(c, nullptr);
    const ULONG slot = c->cslot;
    std::vector<PROT_SNDMSG*> sent;
    auto owes = [&](UCHAR mod) {
        Sys_spin_guard g(&c->slock);
        return c->mods[mod].need_ack != 0;
    };

    // With an answer: the answer carries the acknowledgement; the timer's tick later finds nothing owed.
    inject_data(&p, c, 3, S0, true);
    ASSERT_TRUE(slot_idle(&p, slot));
    const ULONG tick0 = Sys_atomic_load_ulong(&p.tick);
    sent.push_back(small_msg(&p, c, 4));
    ASSERT_EQ(Prot_send_msg(&p, sent.back()), 1);
    const int afd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(afd, 0);
    PROT_MSGHDR h = next_frame(afd);
    // On a busy machine the timer can tick between the request's handling and this answer: the
    // acknowledgement then went alone, once, before it (the answer carries the same value). An answer sent
    // while the request is handled always carries it (the test above).
    if (h.modno == PROT_ACK_MODNO) {
        EXPECT_EQ(h.acks[3], S0);
        h = next_frame(afd);
    }
    EXPECT_EQ(h.modno, 4);
    EXPECT_EQ(h.acks[3], S0);
    EXPECT_FALSE(owes(3));
    ASSERT_TRUE(eventually([&] { return Sys_atomic_load_ulong(&p.tick) - tick0 >= 2; },
                           std::chrono::milliseconds(10000)));
    ASSERT_TRUE(slot_idle(&p, slot));
    sent.push_back(small_msg(&p, c, 5));
    ASSERT_EQ(Prot_send_msg(&p, sent.back()), 1);
    h = next_frame(afd);
    EXPECT_EQ(h.modno, 5) << "no acknowledgement-only header after the answer carried it";

    // Without an answer: the acknowledgement comes alone, by the timer.
    inject_data(&p, c, 3, S0 + 1, true);
    h = next_frame(afd);
    EXPECT_EQ(h.modno, PROT_ACK_MODNO);
    EXPECT_EQ(h.acks[3], S0 + 1);

    // A run of requests with no answer: never half a window owed.
    for (ULONG i = 2; i < 2 + 3 * PROT_WINSZ; ++i) {
        inject_data(&p, c, 3, S0 + i, true);
        ASSERT_TRUE(slot_idle(&p, slot));
        Sys_spin_guard g(&c->slock);
        EXPECT_LT(c->mods[3].acks_owed, PROT_WINSZ / 2) << i;
        EXPECT_EQ(c->mods[3].rem, S0 + i);
    }
    // Every one of them is acknowledged in the end, in order (acknowledgements never go back).
    ULONG last = S0 + 1;
    while (last != S0 + 1 + 3 * PROT_WINSZ) {
        h = next_frame(afd);
        ASSERT_EQ(h.modno, PROT_ACK_MODNO);
        ASSERT_TRUE(SEQNO_LE(last, h.acks[3])) << h.acks[3];
        last = h.acks[3];
    }
    complete_and_free(&p, c, sent);
    close_peer(p, c, afd, lfd);
}

// The timer finds the slot held when a late acknowledgement is due: the holder sends it before it leaves
// the slot, so it is neither lost nor left for good to a slot that stays busy.
TEST(ProtAcks, ALateAcknowledgementDueWhileTheSlotIsHeldGoesWhenItsHolderLeaves) {
    PROT_STATE& p = T().prot;
    const auto [lfd, c] = open_peer(p);
    ASSERT_NE(c, nullptr);
    PROT_CSLRES* cs = &p.pcslres[c->cslot];
    std::atomic<bool> in_cb{false}, release{false};
    g_on_rx = [&](PROT_RCVMSG* m) {
        if (m->modno != 2)
            return;
        in_cb.store(true);
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // Both frames go to the handler thread in one run: the slot stays held from the first frame, whose
    // acknowledgement is put off, until the second one's callback returns, so no timer tick can find the
    // slot idle and pay that acknowledgement early.
    PROT_RCVMSG* run[2] = {data_frame(&p, c, 3, S0), data_frame(&p, c, 2, S0)};
    ASSERT_NE(run[0], nullptr);
    ASSERT_NE(run[1], nullptr);
    Prot_slot_deliver(&p, c->cslot, run, 2, false);
    ASSERT_TRUE(eventually([&] { return in_cb.load(); }, std::chrono::milliseconds(5000)));
    ASSERT_TRUE(eventually([&] { return __atomic_load_n(&cs->late_due, __ATOMIC_ACQUIRE) != 0; },
                           std::chrono::milliseconds(10000)));
    release.store(true);
    const int afd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(afd, 0);
    PROT_MSGHDR h = next_frame(afd);
    EXPECT_EQ(h.modno, PROT_ACK_MODNO);
    EXPECT_EQ(h.acks[3], S0);
    g_on_rx = nullptr;
    ASSERT_TRUE(slot_idle(&p, c->cslot));
    close_peer(p, c, afd, lfd);
}

namespace {

// n one-frame messages of module mod from the peer of c, numbered from S0, as its reader hands them on.
std::vector<PROT_RCVMSG*> run_of(PROT_STATE* p, PROT_CONN* c, UCHAR mod, ULONG n) {
    std::vector<PROT_RCVMSG*> run;
    for (ULONG i = 0; i < n; ++i) {
        PROT_RCVMSG* f = peer_frame(p, c, mod);
        if (f == nullptr)
            break;
        PROT_MSGHDR* h = &f->prot_hdr;
        h->seqno = h->proxy_seqno = S0 + i;
        h->nframes = 1;
        h->datalen = 16;
        f->count = static_cast<ULONG>(sizeof(PROT_MSGHDR)) + 16;
        Sys_atomic_add_ulonglong(&p->hdlrq_bytes, f->count);
        run.push_back(f);
    }
    return run;
}

// A contiguous message of module mod on c with n body bytes of a known pattern.
PROT_SNDMSG* contig_msg(PROT_STATE* p, PROT_CONN* c, UCHAR mod, ULONG n) {
    PROT_SNDMSG* m = test_message(p, c, mod, n, true);
    auto* b = static_cast<UCHAR*>(m->bufp) + sizeof(PROT_MSGHDR);
    for (ULONG i = 0; i < n; ++i)
        b[i] = run_pattern(i);
    return m;
}

// The next frame on fd with its body, whether framed (datalen) or contiguous (reserved1).
bool read_any_frame(int fd, PROT_MSGHDR* h, std::vector<UCHAR>* body) {
    if (!read_frame(fd, h, body))
        return false;
    if (!(h->flags & PROT_MSG_IS_CONTIG))
        return true;
    body->resize(h->reserved1);
    size_t got = 0;
    while (got < body->size()) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 5000) <= 0)
            return false;
        ssize_t r = recv(fd, body->data() + got, body->size() - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool cork_empty(PROT_CONN* c) {
    Sys_spin_guard g(&c->slock);
    return c->ncork == 0;
}

} // namespace

// A run of updates handled in one go: the answers wait in the connection's cork and leave together at the
// end of the run, in the order they were numbered. A frame that cannot wait (server management) takes the
// waiting ones along in front of it; an answer withdrawn while it waits never reaches the wire and its
// withdrawal does not wait for a write that is not running.
TEST(ProtAcks, AnswersOfARunWaitInTheCorkAndLeaveInOrder) {
    PROT_STATE& p = T().prot;
    const auto [lfd, c] = open_peer(p);
    ASSERT_NE(c, nullptr);
    std::vector<PROT_SNDMSG*> sent;
    PROT_SNDMSG* withdrawn = nullptr;
    std::vector<ULONG> corked_at; // frames waiting in the cork as each callback begins
    g_on_rx = [&](PROT_RCVMSG* m) {
        if (m->modno != 1)
            return;
        const ULONG i = m->prot_hdr.seqno - S0;
        {
            Sys_spin_guard g(&c->slock);
            corked_at.push_back(c->ncork);
        }
        if (i == 1) {
            sent.push_back(small_msg(&p, c, 7));
            EXPECT_EQ(Prot_send_msg(&p, sent.back()), 1);
        }
        PROT_SNDMSG* a = small_msg(&p, c, 2);
        EXPECT_EQ(Prot_send_msg(&p, a), 1);
        if (i == 2) {
            withdrawn = a;
            EXPECT_EQ(Prot_cancel_msg(&p, a, FALSE), 1);
        } else {
            sent.push_back(a);
        }
    };
    std::vector<PROT_RCVMSG*> run = run_of(&p, c, 1, 4);
    ASSERT_EQ(run.size(), 4u);
    ASSERT_TRUE(slot_idle(&p, c->cslot));
    Prot_slot_deliver(&p, c->cslot, run.data(), 4, true);
    ASSERT_TRUE(slot_idle(&p, c->cslot));
    g_on_rx = nullptr;
    ASSERT_EQ(corked_at.size(), 4u);
    EXPECT_EQ(corked_at[0], 0u);
    EXPECT_EQ(corked_at[1], 1u) << "the first answer waits while the run goes on";
    EXPECT_EQ(corked_at[2], 1u) << "the management frame took the waiting answer along";
    EXPECT_EQ(corked_at[3], 1u) << "the withdrawn answer left the cork";
    {
        Sys_spin_guard g(&c->slock);
        EXPECT_EQ(c->ncork, 0u) << "the end of the run wrote what waited";
    }
    {
        std::lock_guard<std::mutex> g(g_mu);
        ASSERT_EQ(g_done.size(), 1u);
        EXPECT_EQ(g_done[0].d, withdrawn);
        EXPECT_EQ(g_done[0].status, (ULONG)PROT_MSG_CANCELLED);
        g_done.clear();
    }
    void* wbuf = withdrawn->bufp;
    Prot_free_sndmsg(&p, withdrawn);
    Sys_free(wbuf);
    const int afd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(afd, 0);
    // On the wire: answer 0, the management frame, answer 1, then (the withdrawn one's number bridged by
    // the next frame's proxy) answer 3; every frame carries the run's acknowledgements so far.
    struct Want {
        UCHAR mod;
        ULONG seq;
    };
    const Want want[] = {{2, S0}, {7, S0}, {2, S0 + 1}, {2, S0 + 3}};
    for (const Want& w : want) {
        PROT_MSGHDR h = next_frame(afd);
        EXPECT_EQ(h.modno, w.mod);
        EXPECT_EQ(h.seqno, w.seq);
        EXPECT_TRUE(SEQNO_LE(S0, h.acks[1]));
    }
    complete_and_free(&p, c, sent);
    close_peer(p, c, afd, lfd);
}

// A large message sent while answers wait in the cork (a replica's state going out on the connection of a
// run of updates) takes them along in front of it, and still reaches the peer whole and after them: what one
// gathered write may move is bounded, so the waiting answers and the large message leave in writes of their
// own.
TEST(ProtAcks, ALargeMessageBehindTheAnswersOfARunLeavesWholeAndInOrder) {
    PROT_STATE& p = T().prot;
    Prot_set_timeout(&p, 10); // tcp_tout 5000 ms: no watchdog cut-off on a loaded machine
    const auto [lfd, c] = open_peer(p);
    ASSERT_NE(c, nullptr);
    constexpr ULONG kLarge = 256u << 10; // more than one gathered write moves
    std::vector<PROT_SNDMSG*> sent;
    std::vector<bool> empty_at; // whether the cork was empty as each callback began
    g_on_rx = [&](PROT_RCVMSG* m) {
        if (m->modno != 1)
            return;
        empty_at.push_back(cork_empty(c));
        if (m->prot_hdr.seqno == S0 + 1) {
            sent.push_back(contig_msg(&p, c, 1, kLarge));
            EXPECT_EQ(Prot_send_msg(&p, sent.back()), 1);
        }
        sent.push_back(small_msg(&p, c, 2));
        EXPECT_EQ(Prot_send_msg(&p, sent.back()), 1);
    };
    std::vector<PROT_RCVMSG*> run = run_of(&p, c, 1, 3);
    ASSERT_EQ(run.size(), 3u);
    ASSERT_TRUE(slot_idle(&p, c->cslot));
    // The peer reads while the run goes on: the large message's write needs the room.
    struct Got {
        PROT_MSGHDR h;
        std::vector<UCHAR> body;
    };
    std::vector<Got> got(4);
    bool read_all = true;
    int afd = -1;
    std::thread reader([&] {
        pollfd lf{lfd, POLLIN, 0};
        read_all = poll(&lf, 1, 20000) == 1 && (afd = accept(lfd, nullptr, nullptr)) >= 0;
        for (Got& g : got)
            read_all = read_all && read_any_frame(afd, &g.h, &g.body);
    });
    Prot_slot_deliver(&p, c->cslot, run.data(), 3, true);
    ASSERT_TRUE(slot_idle(&p, c->cslot));
    reader.join();
    g_on_rx = nullptr;
    ASSERT_EQ(empty_at.size(), 3u);
    EXPECT_FALSE(empty_at[1]) << "the first answer waits while the run goes on";
    ASSERT_TRUE(read_all);
    // Answer 0 (waited in the cork), the large message, answer 1 (waited behind it), answer 2.
    struct Want {
        UCHAR mod;
        ULONG seq;
        bool contig;
    };
    const Want want[] = {{2, S0, false}, {1, S0, true}, {2, S0 + 1, false}, {2, S0 + 2, false}};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].h.modno, want[i].mod) << i;
        EXPECT_EQ(got[i].h.seqno, want[i].seq) << i;
        EXPECT_EQ((got[i].h.flags & PROT_MSG_IS_CONTIG) != 0, want[i].contig) << i;
    }
    ASSERT_EQ(got[1].body.size(), kLarge);
    bool intact = true;
    for (ULONG i = 0; i < kLarge; ++i)
        intact = intact && got[1].body[i] == run_pattern(i);
    EXPECT_TRUE(intact);
    complete_and_free(&p, c, sent);
    Prot_free_conn(&p, c);
    Prot_set_timeout(&p, 100);
    close(afd);
    close(lfd);
}

// What a slot holder holds back never waits on the holder: it leaves before the holder sleeps in a wait
// (whatever it waits for may need it), and by the resend timer's next ticks while the holder works on
// without waiting. A callback of the run that needs its earlier answer on the wire before it goes on shows
// both.
TEST(ProtAcks, AnAnswerHeldBackLeavesBeforeItsHolderWaitsAndWithinTicksWhileItWorks) {
    PROT_STATE& p = T().prot;
    struct Case {
        const char* what;
        bool sleeps; // the callback sleeps (a runtime wait) rather than spins
    };
    const Case cases[] = {{"the holder sleeps", true}, {"the holder spins", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ULONG lport = 0;
        const int lfd = listen_on(kPeer, &lport, 4);
        ASSERT_GE(lfd, 0);
        PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, lport, 0, nullptr);
        ASSERT_NE(c, nullptr);
        std::vector<PROT_SNDMSG*> sent;
        bool left_before_wait = false, seen_by_peer = false;
        int afd = -1;
        g_on_rx = [&](PROT_RCVMSG* m) {
            if (m->modno != 1)
                return;
            if (m->prot_hdr.seqno == S0) {
                sent.push_back(small_msg(&p, c, 2));
                EXPECT_EQ(Prot_send_msg(&p, sent.back()), 1);
                return;
            }
            if (k.sleeps) {
                Thread_sleep(1);
                left_before_wait = cork_empty(c);
            }
            // The peer sees the answer while this callback still runs.
            pollfd lf{lfd, POLLIN, 0};
            if (poll(&lf, 1, 20000) != 1)
                return;
            afd = accept(lfd, nullptr, nullptr);
            pollfd pf{afd, POLLIN, 0};
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!seen_by_peer && std::chrono::steady_clock::now() < deadline)
                seen_by_peer = poll(&pf, 1, 0) == 1;
        };
        std::vector<PROT_RCVMSG*> run = run_of(&p, c, 1, 2);
        ASSERT_EQ(run.size(), 2u);
        ASSERT_TRUE(slot_idle(&p, c->cslot));
        Prot_slot_deliver(&p, c->cslot, run.data(), 2, true);
        ASSERT_TRUE(slot_idle(&p, c->cslot));
        g_on_rx = nullptr;
        if (k.sleeps) {
            EXPECT_TRUE(left_before_wait);
        }
        EXPECT_TRUE(seen_by_peer);
        {
            Sys_spin_guard g(&c->slock);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0]->status, (ULONG)PROT_MSG_SENT) << "it left before its resend deadline";
        }
        ASSERT_GE(afd, 0);
        PROT_MSGHDR h = next_frame(afd);
        EXPECT_EQ(h.modno, 2);
        EXPECT_EQ(h.seqno, S0);
        complete_and_free(&p, c, sent);
        close_peer(p, c, afd, lfd);
    }
}

// Which acknowledgements wait: those of partition and replication answers and of partition requests (a frame
// goes back for each), never those of replication requests or server management (their senders wait for
// them). A waiting one still reaches the peer without any further traffic.
TEST(ProtAcks, OnlyAnswersAndPartitionRequestsWaitForTheirAcknowledgement) {
    PROT_STATE& p = T().prot;
    const auto [lfd, c] = open_peer(p);
    ASSERT_NE(c, nullptr);
    struct Case {
        UCHAR mod;
        bool waits;
    };
    const Case cases[] = {{1, false}, {2, true}, {3, true}, {4, true}, {5, true}, {7, false}};
    int afd = -1;
    for (const Case& k : cases) {
        ASSERT_TRUE(slot_idle(&p, c->cslot));
        inject_data(&p, c, k.mod, S0, true);
        ASSERT_TRUE(slot_idle(&p, c->cslot));
        {
            Sys_spin_guard g(&c->slock);
            EXPECT_EQ(c->mods[k.mod].need_ack != 0, k.waits) << int(k.mod);
        }
        if (afd < 0) {
            afd = accept(lfd, nullptr, nullptr);
            ASSERT_GE(afd, 0);
        }
        // At once or by the timer's tick: an acknowledgement-only header covers the frame.
        PROT_MSGHDR h = next_frame(afd);
        EXPECT_EQ(h.modno, PROT_ACK_MODNO) << int(k.mod);
        EXPECT_EQ(h.acks[k.mod], S0) << int(k.mod);
    }
    close_peer(p, c, afd, lfd);
}

// ---- frames left to the thread writing on their connection ----------------------------------------------

namespace {

bool write_lock_held(PROT_CONN* c) {
    if (Lock_enter(&c->wlock, 0) != 1)
        return true;
    Lock_exit(&c->wlock);
    return false;
}

// A connection whose write lock a large contiguous message holds while the peer reads nothing, and small
// messages of modules 1 and 3 (framed, and one small contiguous one each) sent from four threads meanwhile.
struct Left_frames {
    PROT_STATE& p = T().prot;
    int lfd = -1, afd = -1;
    PROT_CONN* c = nullptr;
    PROT_SNDMSG* big = nullptr;
    std::thread big_sender;
    std::vector<PROT_SNDMSG*> small;
    std::map<PROT_SNDMSG*, UCHAR> fill;

    // The large write holding the connection; false (with a failure added) when it cannot be had.
    bool start_writer() {
        Prot_set_timeout(&p, 10); // tcp_tout 5000 ms: the blocked write's deadline is far away
        std::tie(lfd, c) = open_peer(p);
        if (c == nullptr) {
            ADD_FAILURE() << "no connection";
            return false;
        }
        big = test_message(&p, c, 4, 64u << 20, true);
        big_sender = std::thread([this] { Prot_send_msg(&p, big); });
        afd = accept(lfd, nullptr, nullptr);
        if (afd < 0 || !eventually([&] { return write_lock_held(c); }, std::chrono::milliseconds(10000))) {
            ADD_FAILURE() << "the large write does not hold the connection";
            return false;
        }
        return true;
    }

    // The whole scene; false (with a failure added) when it cannot be had.
    bool start() {
        if (!start_writer())
            return false;
        for (ULONG i = 0; i < 12; ++i) {
            const bool contig = i % 6 == 5;
            PROT_SNDMSG* m = test_message(&p, c, i % 2 ? 1 : 3, contig ? 3000 : 100 + i, contig);
            fill[m] = static_cast<UCHAR>(0x20 + i);
            memset(static_cast<UCHAR*>(m->bufp) + sizeof(PROT_MSGHDR), fill[m],
                   m->buflen - sizeof(PROT_MSGHDR));
            small.push_back(m);
        }
        // Four senders, three messages each: none of them waits for the blocked write.
        std::vector<std::thread> senders;
        for (ULONG t = 0; t < 4; ++t)
            senders.emplace_back([this, t] {
                for (ULONG i = t; i < small.size(); i += 4)
                    EXPECT_EQ(Prot_send_msg(&p, small[i]), 1);
            });
        for (auto& t : senders)
            t.join();
        return true;
    }

    // The peer's connection ends with a reset: the blocked write fails.
    void reset_peer() {
        linger lg{1, 0};
        setsockopt(afd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(afd);
        afd = -1;
    }

    // Acknowledges every message; each must come back once, acknowledged, after its write let go of it. The
    // peer goes on reading meanwhile: on a busy machine the large message may be due for its resend (2.2 s
    // after it first went) before it is acknowledged, and its completion waits for that write.
    void acknowledge_all() {
        std::atomic<bool> stop{false};
        std::thread drain;
        if (afd >= 0)
            drain = drain_peer(afd, &stop);
        acknowledge_all_now();
        stop.store(true);
        if (drain.joinable())
            drain.join();
    }

    void acknowledge_all_now() {
        ULONG last[PROT_MAX_NMOD] = {};
        bool any[PROT_MAX_NMOD] = {};
        for (PROT_SNDMSG* m : small) {
            if (!any[m->modno] || SEQNO_LT(last[m->modno], m->seqno))
                last[m->modno] = m->seqno;
            any[m->modno] = true;
        }
        for (UCHAR mod : {1, 3})
            inject_ack(&p, c, mod, last[mod]);
        inject_ack(&p, c, 4, S0);
        expect_back_once(PROT_MSG_ACKED);
    }

    void expect_back_once(ULONG status) {
        std::vector<PROT_SNDMSG*> all = small;
        all.push_back(big);
        for (PROT_SNDMSG* m : all)
            EXPECT_TRUE(
                eventually([&] { return completion_of(m).second >= 0; }, std::chrono::milliseconds(10000)));
        std::lock_guard<std::mutex> g(g_mu);
        for (PROT_SNDMSG* m : all) {
            EXPECT_EQ(std::count_if(g_done.begin(), g_done.end(), [&](const Done& d) { return d.d == m; }),
                      1);
            for (const Done& d : g_done)
                if (d.d == m) {
                    EXPECT_EQ(d.status, status);
                    EXPECT_EQ(d.sending, 0) << "a message came back while its write was still running";
                }
        }
    }

    // Reads frames until every small message was seen, checking that each module's frames first arrive in
    // the order they were numbered, each whole.
    void expect_all_in_order(int fd) {
        std::map<ULONG, PROT_SNDMSG*> by_seq[PROT_MAX_NMOD];
        for (PROT_SNDMSG* m : small)
            by_seq[m->modno][m->seqno] = m;
        std::set<PROT_SNDMSG*> seen;
        ULONG next[PROT_MAX_NMOD];
        std::fill(std::begin(next), std::end(next), S0);
        while (seen.size() < small.size()) {
            PROT_MSGHDR h;
            std::vector<UCHAR> body;
            ASSERT_TRUE(read_any_frame(fd, &h, &body)) << seen.size() << " of " << small.size() << " seen";
            if (h.modno != 1 && h.modno != 3)
                continue;
            if (SEQNO_LT(h.seqno, next[h.modno]))
                continue; // written again by the resend timer
            ASSERT_EQ(h.seqno, next[h.modno]) << "module " << int(h.modno) << " out of order";
            next[h.modno]++;
            PROT_SNDMSG* m = by_seq[h.modno][h.seqno];
            ASSERT_NE(m, nullptr);
            ASSERT_EQ(body.size(), m->buflen - sizeof(PROT_MSGHDR));
            EXPECT_TRUE(std::all_of(body.begin(), body.end(), [&](UCHAR b) { return b == fill[m]; }));
            seen.insert(m);
        }
    }

    ~Left_frames() {
        if (big_sender.joinable())
            big_sender.join();
        for (PROT_SNDMSG* m : small)
            if (completion_of(m).second >= 0) {
                Sys_free(m->bufp);
                Prot_free_sndmsg(&p, m);
            }
        if (big && completion_of(big).second < 0 && c)
            inject_ack(&p, c, 4, S0);
        if (big &&
            eventually([&] { return completion_of(big).second >= 0; }, std::chrono::milliseconds(5000))) {
            Sys_free(big->bufp);
            Prot_free_sndmsg(&p, big);
        }
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_done.clear();
            g_rx.clear();
        }
        if (c)
            Prot_free_conn(&p, c);
        Prot_set_timeout(&p, 100);
        if (afd >= 0)
            close(afd);
        if (lfd >= 0)
            close(lfd);
    }
};

} // namespace

// Senders that find another thread writing on their connection leave their frames to it and return: they
// wait in the order they were numbered, marked as not being written, and go out after the blocked write, in
// that order and whole, in one write; each message comes back once when acknowledged.
TEST(ProtWriter, FramesLeftToTheWriterGoInOrderAfterItsWrite) {
    Left_frames s;
    ASSERT_TRUE(s.start());
    {
        Sys_spin_guard g(&s.c->slock);
        EXPECT_EQ(s.c->ncork, s.small.size());
        for (PROT_SNDMSG* m : s.small) {
            EXPECT_EQ(m->corked, 1);
            EXPECT_EQ(__atomic_load_n(&m->sending, __ATOMIC_ACQUIRE), 0);
        }
    }
    EXPECT_TRUE(write_lock_held(s.c)) << "the senders returned only once the large write had ended";
    const ULONG writes0 = prot_nwrites, resent0 = prot_nresent;
    std::thread big_reader([&] {
        PROT_MSGHDR h;
        std::vector<UCHAR> body;
        ASSERT_TRUE(read_any_frame(s.afd, &h, &body));
        EXPECT_EQ(h.modno, 4);
        EXPECT_EQ(body.size(), 64u << 20);
        s.expect_all_in_order(s.afd);
    });
    big_reader.join();
    s.big_sender.join();
    EXPECT_LE(prot_nwrites - writes0, 1u + (prot_nresent - resent0)) << "the frames left went in one write";
    {
        Sys_spin_guard g(&s.c->slock);
        EXPECT_EQ(s.c->ncork, 0u);
    }
    s.acknowledge_all();
}

// The writer's write fails (the peer resets the connection): the frames left to it stay in their window and
// in their order; the resend timer takes them to the peer's next connection, and each message still comes
// back once when acknowledged.
TEST(ProtWriter, FramesLeftToAWriterWhoseWriteFailsGoOverTheNextConnection) {
    Left_frames s;
    ASSERT_TRUE(s.start());
    s.reset_peer();
    s.big_sender.join();
    const int afd2 = accept(s.lfd, nullptr, nullptr);
    ASSERT_GE(afd2, 0);
    std::atomic<bool> stop{false};
    s.expect_all_in_order(afd2);
    std::thread drain = drain_peer(afd2, &stop);
    s.acknowledge_all();
    stop.store(true);
    drain.join();
    close(afd2);
}

// The connection is freed while frames wait for its writer: every message comes back once, failed, and none
// while a write of it is still running.
TEST(ProtWriter, FramesLeftToTheWriterOfAConnectionFreedComeBackFailedOnce) {
    Left_frames s;
    ASSERT_TRUE(s.start());
    Prot_free_conn(&s.p, s.c); // the large write is still running: the connection goes when it ends
    s.c = nullptr;
    s.reset_peer();
    s.big_sender.join();
    s.expect_back_once(PROT_MSG_FAILED);
}

// The slot handler owes the peer an acknowledgement-only header while another thread writes on the
// connection: the header is left to that thread and the slot goes on at once; it follows the blocked write
// with the acknowledgement of the frame received.
TEST(ProtWriter, AnAcknowledgementOwedWhileAnotherThreadWritesIsLeftToIt) {
    Left_frames s;
    ASSERT_TRUE(s.start_writer());
    std::atomic<bool> handled{false};
    std::thread handler([&] {
        inject_data(&s.p, s.c, 1, S0, true);
        handled.store(true);
    });
    EXPECT_TRUE(eventually([&] { return handled.load(); }, std::chrono::milliseconds(5000)))
        << "the slot waited for the blocked write";
    EXPECT_TRUE(write_lock_held(s.c));
    PROT_MSGHDR h;
    std::vector<UCHAR> body;
    ASSERT_TRUE(read_any_frame(s.afd, &h, &body));
    EXPECT_EQ(h.modno, 4);
    handler.join();
    ASSERT_TRUE(read_any_frame(s.afd, &h, &body));
    EXPECT_EQ(h.modno, PROT_ACK_MODNO);
    EXPECT_EQ(h.acks[1], S0);
    s.big_sender.join();
    std::lock_guard<std::mutex> g(g_mu);
    ASSERT_EQ(g_rx.size(), 1u);
    EXPECT_EQ(g_rx[0].mod, 1u);
}

// Frames left to a writer whose write stays blocked come due for their resend: each goes with the others in
// its place in the queue of frames left (the resend timer does not wait for the write lock, and goes on with
// its passes), and after the blocked write each is written once, in order, and comes back once.
TEST(ProtWriter, AResendOfAFrameLeftToTheWriterGoesInItsPlace) {
    Left_frames s;
    ASSERT_TRUE(s.start());
    const ULONG resent0 = prot_nresent;
    ASSERT_TRUE(eventually([&] { return prot_nresent - resent0 >= s.small.size(); },
                           std::chrono::milliseconds(10000)))
        << "the frames left came due for their resend";
    const ULONG passes = s.p.ntimer_passes;
    EXPECT_TRUE(eventually([&] { return s.p.ntimer_passes - passes >= 2; }, std::chrono::milliseconds(10000)))
        << "the resend timer waits for the blocked write";
    EXPECT_TRUE(write_lock_held(s.c));
    {
        Sys_spin_guard g(&s.c->slock);
        EXPECT_EQ(s.c->ncork, s.small.size());
        for (PROT_SNDMSG* m : s.small)
            EXPECT_EQ(__atomic_load_n(&m->sending, __ATOMIC_ACQUIRE), 0);
    }
    PROT_MSGHDR h;
    std::vector<UCHAR> body;
    ASSERT_TRUE(read_any_frame(s.afd, &h, &body));
    EXPECT_EQ(h.modno, 4);
    s.expect_all_in_order(s.afd);
    s.big_sender.join();
    s.acknowledge_all();
}

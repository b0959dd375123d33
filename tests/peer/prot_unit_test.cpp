// The peer transport in one process with packet sending switched off, so that numbering, windows, pending
// queues, cancellation, connection set-up and the control operations can be looked at exactly: frames are
// numbered and accounted but nothing is written.
#include "../harness/temp_dir.h"
#include "peer/mtree.h"
#include "peer/prot_int.h"
#include "prot_test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace prot_test;

namespace {

#define EXPECT_CONSISTENCY_FAILURE(stmt, regex)                                                              \
    EXPECT_EXIT(                                                                                             \
        {                                                                                                    \
            Sys_set_break_enabled(0);                                                                        \
            stmt;                                                                                            \
        },                                                                                                   \
        ::testing::ExitedWithCode(255), regex)

constexpr ULONG kStranger = 0x7F000003;

std::mutex g_mu;
std::vector<std::pair<PROT_SNDMSG*, ULONG>> g_done; // descriptor, final status

void snd_cb(void*, PROT_SNDMSG* d) {
    std::lock_guard<std::mutex> g(g_mu);
    g_done.push_back({d, d->status});
}
void rcv_cb(void*, PROT_RCVMSG*) {}

struct Transport : TransportBase {
    Transport() {
        Prot_disable(&prot);
        for (ULONG m = 0; m < PROT_MAX_NMOD; ++m)
            Prot_register_module(&prot, m, rcv_cb, snd_cb, nullptr);
    }
};

Transport& T() {
    static Transport* t = new Transport();
    return *t;
}

PROT_SNDMSG* msg(PROT_CONN* c, UCHAR mod, ULONG datalen, bool req_ack = true) {
    PROT_SNDMSG* d = Prot_get_sndmsg(&T().prot);
    auto* buf = static_cast<PROT_MSGHDR*>(Sys_malloc(sizeof(PROT_MSGHDR) + datalen, 201));
    Prot_msghdr_init(buf);
    d->pconn = c;
    d->modno = mod;
    d->bufp = buf;
    d->buflen = static_cast<ULONG>(sizeof(PROT_MSGHDR)) + datalen;
    d->req_ack = req_ack ? 1 : 0;
    return d;
}

ULONG status_of(PROT_SNDMSG* d) {
    std::lock_guard<std::mutex> g(g_mu);
    for (auto& e : g_done)
        if (e.first == d)
            return e.second;
    return 0xFFFF;
}

std::vector<PROT_SNDMSG*> queue_of(QUEUE* q) {
    std::vector<PROT_SNDMSG*> v;
    for (LINK* l = Queue_front(q); l; l = Queue_next(q, l))
        v.push_back(reinterpret_cast<PROT_SNDMSG*>(l));
    return v;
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

} // namespace

TEST(ProtUnit, InitIsIdempotentAndSizesItsSlots) {
    PROT_STATE& p = T().prot;
    ULONG epoch = p.epoch;
    EXPECT_EQ(Prot_init(&p, &T().comm, kSelf, T().port, nullptr, nullptr), 1);
    EXPECT_EQ(p.epoch, epoch);
    ULONG want = 2 * Sys_get_num_lprocs();
    EXPECT_EQ(p.nslr, want > 512 ? 512u : (want < 2 ? 2u : want));
    EXPECT_EQ(p.ncslr, 4u);
    EXPECT_EQ(p.tcp_tout, 500u);
}

// The largest message a peer may send: the largest object an application can store on this host (1 GiB of
// data, or the host's memory limit when smaller) and its headers. A transport starts with that of a host
// without a memory limit, never with the whole 3 GB the frame header can express.
TEST(ProtUnit, LargestPeerMessageFollowsTheHostsMemoryLimit) {
    const ULONGLONG hdrs = PROT_RCV_HDR_ALLOWANCE;
    struct Case {
        ULONG max_memory_kb;
        ULONGLONG len;
    } cases[] = {
        {0, (1ull << 30) + hdrs},       {500000, 500000000ull + hdrs},      {1073741, 1073741000ull + hdrs},
        {2000000, (1ull << 30) + hdrs}, {0xFFFFFFFFu, (1ull << 30) + hdrs},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Prot_max_rcv_msglen_for(c.max_memory_kb), c.len) << c.max_memory_kb;
    EXPECT_EQ(T().prot.max_rcv_msglen, Prot_max_rcv_msglen_for(0));
}

TEST(ProtUnit, TimeoutFollowsTheNetworkFactor) {
    PROT_STATE& p = T().prot;
    struct Case {
        ULONG factor, tout;
    };
    for (auto c :
         {Case{0, 5000}, Case{10, 5000}, Case{20, 2500}, Case{30, 1666}, Case{100, 500}, Case{255, 500}}) {
        Prot_set_timeout(&p, c.factor);
        EXPECT_EQ(p.tcp_tout, c.tout) << c.factor;
    }
    Prot_set_timeout(&p, 100);
    EXPECT_CONSISTENCY_FAILURE(Prot_set_timeout(&p, 256), "perf_factor <= MGTI_MAX_NET_PERF_FACTOR");
}

TEST(ProtUnit, ConnectionsOnlyToMembersAndBySlot) {
    PROT_STATE& p = T().prot;
    PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, 7000, 6, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->cslot, 2u);
    EXPECT_EQ(Prot_cslot_conn_lookup(&p, kPeer, 7000, 2), c);
    EXPECT_EQ(Prot_setup_cslot_conn(&p, kPeer, 7000, 2, nullptr), c);
    EXPECT_EQ(Prot_cslot_conn_lookup(&p, kPeer, 7000, 0), nullptr);
    // A host outside the agreed list gets nothing, and nothing is created.
    EXPECT_EQ(Prot_setup_cslot_conn(&p, kStranger, 7000, 1, nullptr), nullptr);
    EXPECT_EQ(Prot_setup_conn(&p, kStranger, 7000, nullptr), nullptr);
    EXPECT_EQ(Prot_cslot_conn_lookup(&p, kStranger, 7000, 1), nullptr);
    EXPECT_EQ(Prot_setup_cslot_conn(&p, 0, 7000, 1, nullptr), nullptr);
    // With the slots switched off only slot 0 is set up.
    Prot_set_cslots(&p, 0);
    EXPECT_EQ(Prot_setup_cslot_conn(&p, kPeer, 7000, 1, nullptr), nullptr);
    PROT_CONN* c0 = Prot_setup_conn(&p, kPeer, 7000, nullptr);
    ASSERT_NE(c0, nullptr);
    EXPECT_EQ(c0->cslot, 0u);
    Prot_set_cslots(&p, 1);
    // Connection ids name connections; other ids name nothing.
    EXPECT_EQ(Prot_conn_from_id(&p, Prot_conn_id(c)), c);
    EXPECT_EQ(Prot_conn_from_id(&p, Prot_conn_id(c) + (1ull << 32)), nullptr);
    EXPECT_EQ(Prot_conn_from_id(&p, 0), nullptr);
    EXPECT_EQ(Prot_conn_from_id(&p, 0xFFFFFFFFull), nullptr);
}

TEST(ProtUnit, FramesAreNumberedAndTheWindowHoldsSixteen) {
    PROT_STATE& p = T().prot;
    PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, 7001, 0, nullptr);
    ASSERT_NE(c, nullptr);
    PROT_MOD& m = c->mods[1];
    // 10,000 bytes: four frames of 2888, 2888, 2888 and 1336 with consecutive numbers, one completion.
    PROT_SNDMSG* big = msg(c, 1, 10000);
    EXPECT_EQ(Prot_send_msg(&p, big), 1);
    auto sent = queue_of(&m.sent_msgs);
    ASSERT_EQ(sent.size(), 4u);
    const ULONG lens[] = {2888, 2888, 2888, 1336};
    for (ULONG i = 0; i < 4; ++i) {
        auto* h = static_cast<PROT_MSGHDR*>(sent[i]->bufp);
        EXPECT_EQ(sent[i]->seqno, 0xFFFFFFF1u + i);
        EXPECT_EQ(sent[i]->proxy_seqno, sent[i]->seqno);
        EXPECT_EQ(h->datalen, lens[i]);
        EXPECT_EQ(h->framei, i);
        EXPECT_EQ(h->nframes, 4u);
        EXPECT_EQ(h->seqno, sent[i]->seqno);
        EXPECT_EQ(h->comm_hdr.dest_host, kPeer);
        EXPECT_EQ(h->comm_hdr.dest_port, 7001);
        EXPECT_TRUE(h->flags & PROT_MSG_HAS_CSLOT);
        EXPECT_EQ(h->src_conn, Prot_conn_id(c));
        EXPECT_EQ(sent[i]->status, (ULONG)PROT_MSG_SENT);
    }
    EXPECT_EQ(sent[3], big); // the module's own descriptor carries the last frame
    EXPECT_EQ(m.cur_winsz, 12u);
    // Twelve more single frames fill the window; the 17th waits with status 1.
    std::vector<PROT_SNDMSG*> small;
    for (int i = 0; i < 13; ++i) {
        small.push_back(msg(c, 1, 100));
        EXPECT_EQ(Prot_send_msg(&p, small.back()), 1);
    }
    EXPECT_EQ(m.cur_winsz, 0u);
    EXPECT_EQ(m.nsending, 16u);
    EXPECT_EQ(small.back()->status, (ULONG)PROT_MSG_PEND);
    EXPECT_EQ(queue_of(&m.pend_msgs).size(), 1u);
    EXPECT_EQ(m.seqno, 0xFFFFFFF0u + 17);
    EXPECT_EQ(m.sent_seqno, 0xFFFFFFF0u + 16);

    // Cancelling the pending message gives its number back; a second cancel is refused.
    EXPECT_EQ(Prot_cancel_msg(&p, small.back(), FALSE), 1);
    EXPECT_EQ(status_of(small.back()), (ULONG)PROT_MSG_CANCELLED);
    EXPECT_EQ(m.seqno, 0xFFFFFFF0u + 16);
    EXPECT_EQ(Prot_cancel_msg(&p, small.back(), FALSE), 0);
    // A pending three-frame message returns three numbers: the next message gets the first of them.
    PROT_SNDMSG* three = msg(c, 1, 3 * 2888 - 5);
    EXPECT_EQ(Prot_send_msg(&p, three), 1);
    EXPECT_EQ(m.seqno, 0xFFFFFFF0u + 19);
    EXPECT_EQ(queue_of(&m.pend_msgs).size(), 3u);
    EXPECT_EQ(Prot_cancel_msg(&p, three, FALSE), 1);
    EXPECT_EQ(m.seqno, 0xFFFFFFF0u + 16);
    EXPECT_TRUE(queue_of(&m.pend_msgs).empty());
    PROT_SNDMSG* next = msg(c, 1, 10);
    EXPECT_EQ(Prot_send_msg(&p, next), 1);
    EXPECT_EQ(next->seqno, 0xFFFFFFF0u + 17);
    EXPECT_EQ(next->status, (ULONG)PROT_MSG_PEND);
}

TEST(ProtUnit, CancellingTheOnlyMessageInFlightLendsItsNumberToTheNext) {
    PROT_STATE& p = T().prot;
    PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, 7002, 0, nullptr);
    PROT_MOD& m = c->mods[2];
    PROT_SNDMSG* a = msg(c, 2, 100);
    EXPECT_EQ(Prot_send_msg(&p, a), 1);
    const ULONG sa = a->seqno;
    EXPECT_EQ(Prot_cancel_msg(&p, a, FALSE), 1);
    EXPECT_EQ(status_of(a), (ULONG)PROT_MSG_CANCELLED);
    EXPECT_EQ(m.need_proxy, 1);
    EXPECT_EQ(m.proxy_seqno, sa);
    EXPECT_EQ(m.nsending, 0u);
    EXPECT_EQ(m.cur_winsz, 16u);
    PROT_SNDMSG* b = msg(c, 2, 100);
    EXPECT_EQ(Prot_send_msg(&p, b), 1);
    EXPECT_EQ(b->seqno, sa + 1);
    EXPECT_EQ(b->proxy_seqno, sa);
    EXPECT_EQ(static_cast<PROT_MSGHDR*>(b->bufp)->proxy_seqno, sa);
    EXPECT_EQ(m.need_proxy, 0);
    // A cancel without a connection is -1.
    PROT_SNDMSG* orphan = Prot_get_sndmsg(&p);
    orphan->status = PROT_MSG_SENT;
    EXPECT_EQ(Prot_cancel_msg(&p, orphan, FALSE), -1);
    orphan->status = PROT_MSG_IDLE;
    Prot_free_sndmsg(&p, orphan);
}

TEST(ProtUnit, CancelAllLeavesServerManagementMessages) {
    PROT_STATE& p = T().prot;
    PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, 7003, 1, nullptr);
    std::vector<PROT_SNDMSG*> m1, m7;
    for (int i = 0; i < 3; ++i) {
        m1.push_back(msg(c, 1, 5000));
        Prot_send_msg(&p, m1.back());
        m7.push_back(msg(c, 7, 100));
        Prot_send_msg(&p, m7.back());
    }
    EXPECT_EQ(Prot_cancel_all_msgs(&p, c), 1);
    for (auto* d : m1)
        EXPECT_EQ(status_of(d), (ULONG)PROT_MSG_CANCELLED);
    EXPECT_TRUE(queue_of(&c->mods[1].sent_msgs).empty());
    EXPECT_EQ(queue_of(&c->mods[7].sent_msgs).size(), 3u);
    EXPECT_EQ(c->enable_count, 1);
}

TEST(ProtUnit, CancelAllHandsAMessageStillBeingNumberedToItsSender) {
    PROT_STATE& p = T().prot;
    PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, 7008, 2, nullptr);
    // Frames 0 and 1 of a three-frame message are queued; its sender is still numbering the last one.
    PROT_SNDMSG* part[2];
    PROT_MSGHDR hdrs[2];
    for (ULONG i = 0; i < 2; ++i) {
        Prot_msghdr_init(&hdrs[i]);
        hdrs[i].nframes = 3;
        hdrs[i].framei = i;
        part[i] = Prot_get_sndmsg(&p);
        part[i]->pconn = c;
        part[i]->modno = 2;
        part[i]->bufp = &hdrs[i];
        part[i]->buflen = sizeof(PROT_MSGHDR) + 2888;
    }
    {
        Sys_spin_guard g(&c->slock);
        Queue_enq(&c->mods[2].sent_msgs, &part[0]->link);
        Queue_enq(&c->mods[2].sent_msgs, &part[1]->link);
    }
    EXPECT_EQ(Prot_cancel_all_msgs(&p, c), 1);
    EXPECT_EQ(c->mods[2].cancel_req, 1);
    EXPECT_EQ(queue_of(&c->mods[2].sent_msgs), (std::vector<PROT_SNDMSG*>{part[0], part[1]}));
    EXPECT_EQ(status_of(part[0]), 0xFFFFu);
    EXPECT_EQ(c->enable_count, 1);
    {
        Sys_spin_guard g(&c->slock);
        Link_unlink(&part[0]->link);
        Link_unlink(&part[1]->link);
        c->mods[2].cancel_req = 0;
    }
    for (auto* d : part) {
        d->bufp = nullptr;
        Prot_free_sndmsg(&p, d);
    }
}

TEST(ProtUnit, SendOnAClosingConnectionFailsAtOnce) {
    PROT_STATE& p = T().prot;
    PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, 7004, 3, nullptr);
    Prot_close_conn(&p, c);
    Prot_close_conn(&p, c); // armed once
    EXPECT_TRUE(c->closing);
    PROT_SNDMSG* d = msg(c, 4, 100, false);
    void* buf = d->bufp;
    EXPECT_EQ(Prot_send_msg(&p, d), 1);
    EXPECT_EQ(status_of(d), (ULONG)PROT_MSG_FAILED); // even without an acknowledgement request
    Sys_free(buf);
    // The watchdog frees it about 5 s later (tcp_tout 500: 41 ticks of 125 ms).
    EXPECT_TRUE(eventually([&] { return Prot_cslot_conn_lookup(&p, kPeer, 7004, 3) == nullptr; },
                           std::chrono::milliseconds(15000)));
    EXPECT_EQ(Prot_send_msg(&p, msg(nullptr, 4, 10)), -1);
}

TEST(ProtUnit, DropLinkBlocksOnlyAKnownPeerAndHonoursTheExemption) {
    PROT_STATE& p = T().prot;
    PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, 7005, 0, nullptr);
    testing::internal::CaptureStdout();
    Prot_drop_link(&p, c);
    EXPECT_EQ(c->blkd, 0); // nothing heard from the peer yet
    c->rem_pconn = 0x1234;
    c->drop_exempt = 1; // as a clean-up of an unblocked link leaves it
    Prot_drop_link(&p, c);
    EXPECT_EQ(c->blkd, 0);
    EXPECT_EQ(c->drop_exempt, 0);
    Prot_drop_link(&p, c);
    EXPECT_EQ(c->blkd, 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Prot_drop_link for h 7f000002"), std::string::npos) << out;
}

TEST(ProtUnit, OverlappedSendLimitStaysOff) {
    PROT_STATE& p = T().prot;
    Prot_set_max_ovsend(&p, 9);
    EXPECT_EQ(p.ovsend_cur, 0u);
    EXPECT_EQ(p.ovsend_max, 0u);
    EXPECT_EQ(Prot_get_hi_ovsend(&p), 1u);
    Prot_push_max_ovsend(&p, 9);
    Prot_pop_max_ovsend(&p);
    EXPECT_EQ(p.ovsend_cur, 0u);
}

TEST(ProtUnit, LargeMessagesGoThroughTheAsynchronousSender) {
    PROT_STATE& p = T().prot;
    PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, 7006, 0, nullptr);
    PROT_SNDMSG* d = msg(c, 5, 10000 - 112);
    EXPECT_EQ(Prot_send_msg_async(&p, d, 0), 1);
    EXPECT_EQ(d->status, (ULONG)PROT_MSG_SENT); // numbered on the caller's thread
    PROT_SNDMSG* e = msg(c, 5, 10001 - 112);
    EXPECT_EQ(Prot_send_msg_async(&p, e, 0), 1);
    EXPECT_TRUE(eventually([&] { return e->status == PROT_MSG_SENT; }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(e->seqno, d->seqno + 4);
}

TEST(ProtUnit, RemoveAllConnectionsRenewsTheEpoch) {
    PROT_STATE& p = T().prot;
    PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, 7007, 0, nullptr);
    std::vector<PROT_SNDMSG*> inflight;
    for (int i = 0; i < 3; ++i) {
        inflight.push_back(msg(c, 3, 4000));
        Prot_send_msg(&p, inflight.back());
    }
    ULONG before = p.epoch;
    EXPECT_EQ(Prot_remove_all_conn(&p), 4);
    EXPECT_GE(p.epoch, before);
    EXPECT_EQ(Prot_cslot_conn_lookup(&p, kPeer, 7007, 0), nullptr);
    // Messages in flight to the removed connections failed.
    for (auto* d : inflight)
        EXPECT_EQ(status_of(d), (ULONG)PROT_MSG_FAILED);
}

// ---- the connection-slot handler, fed with frames as a reader would queue them --------------------------

namespace {

struct Delivery {
    ULONG host, mod, seqno, count, nframes;
};
std::mutex g_rx_mu;
std::vector<Delivery> g_rx;

void record_cb(void*, PROT_RCVMSG* m) {
    {
        std::lock_guard<std::mutex> g(g_rx_mu);
        g_rx.push_back(
            {m->prot_hdr.comm_hdr.src_host, m->modno, m->prot_hdr.seqno, m->count, m->prot_hdr.nframes});
    }
    Prot_free_rcvmsg(&T().prot, m, 5);
}

std::vector<Delivery> deliveries(ULONG host) {
    std::lock_guard<std::mutex> g(g_rx_mu);
    std::vector<Delivery> v;
    for (auto& d : g_rx)
        if (d.host == host)
            v.push_back(d);
    return v;
}

constexpr ULONG S0 = 0xFFFFFFF1u;
constexpr ULONG kPeerPort = 9100;

struct FrameSpec {
    ULONG host;
    UCHAR mod;
    ULONG seq;
    ULONG proxy;
    ULONG datalen = 100;
    ULONG nframes = 1, framei = 0;
    ULONGLONG src_conn = 0x5555000000000001ull;
    ULONG src_epoch = 1000;
    ULONG dest_epoch = 0;
    ULONGLONG dest_conn = 0;
    ULONG acks[PROT_MAX_NMOD] = {S0 - 1, S0 - 1, S0 - 1, S0 - 1, S0 - 1, S0 - 1, S0 - 1, S0 - 1};
};

PROT_RCVMSG* make_frame(const FrameSpec& s) {
    PROT_STATE& p = T().prot;
    PROT_RCVMSG* f = Prot_get_rcvmsg(&p);
    if (f == nullptr)
        return nullptr;
    PROT_MSGHDR* h = &f->prot_hdr;
    Prot_msghdr_init(h);
    h->comm_hdr.dest_host = kSelf;
    h->comm_hdr.dest_port = static_cast<USHORT>(T().port);
    h->comm_hdr.src_host = s.host;
    h->comm_hdr.src_port = kPeerPort;
    h->modno = s.mod;
    h->flags = PROT_MSG_HAS_CSLOT;
    h->reserved0 = 0;
    h->datalen = static_cast<USHORT>(s.datalen);
    h->seqno = s.seq;
    h->proxy_seqno = s.proxy;
    h->nframes = s.nframes;
    h->framei = s.framei;
    h->src_epoch = s.src_epoch;
    h->dest_epoch = s.dest_epoch;
    h->src_conn = s.src_conn;
    h->dest_conn = s.dest_conn;
    memcpy(h->acks, s.acks, sizeof h->acks);
    f->count = static_cast<ULONG>(sizeof(PROT_MSGHDR)) + s.datalen;
    Sys_atomic_add_ulonglong(&p.hdlrq_bytes, f->count);
    return f;
}

// As a reader hands over what one receive brought: queued for the slot's holder, or (may_run) handled by
// the calling thread when the slot is idle.
void deliver_run(const std::vector<FrameSpec>& run, bool may_run) {
    std::vector<PROT_RCVMSG*> fs;
    for (const FrameSpec& s : run) {
        PROT_RCVMSG* f = make_frame(s);
        ASSERT_NE(f, nullptr);
        fs.push_back(f);
    }
    Prot_slot_deliver(&T().prot, 0, fs.data(), static_cast<ULONG>(fs.size()), may_run);
}

void inject(const FrameSpec& s) {
    deliver_run({s}, false);
}

FrameSpec data_frame(ULONG host, UCHAR mod, ULONG seq) {
    FrameSpec s;
    s.host = host;
    s.mod = mod;
    s.seq = s.proxy = seq;
    return s;
}

// The handler drops every frame while packet sending is off; here it is on, and the frames and headers this
// side writes go to loopback addresses where nobody listens (connects are refused at once).
void use_recorder() {
    Prot_enable(&T().prot);
    for (ULONG m = 0; m < PROT_MAX_NMOD; ++m)
        Prot_register_module(&T().prot, m, record_cb, snd_cb, nullptr);
}

bool delivered_n(ULONG host, size_t n) {
    return eventually([&] { return deliveries(host).size() >= n; }, std::chrono::milliseconds(5000));
}

// The connection of peer h after the peer spoke first (a frame of module 2), so that both sides know each
// other's connection and epoch; null when the frame was not delivered.
PROT_CONN* known_peer(ULONG h) {
    inject(data_frame(h, 2, S0));
    if (!delivered_n(h, 1))
        return nullptr;
    return Prot_cslot_conn_lookup(&T().prot, h, kPeerPort, 0);
}

} // namespace

TEST(ProtHandler, EarlyFramesAreHeldAndDeliveredInOrder) {
    use_recorder();
    const ULONG h = 0x7F00000A;
    inject(data_frame(h, 1, S0));
    ASSERT_TRUE(delivered_n(h, 1));
    const ULONG held_before = prot_nenqueued;
    inject(data_frame(h, 1, S0 + 2)); // early: held
    inject(data_frame(h, 1, S0 + 1)); // fills the hole, then the held one follows
    ASSERT_TRUE(delivered_n(h, 3));
    auto d = deliveries(h);
    EXPECT_EQ(d[0].seqno, S0);
    EXPECT_EQ(d[1].seqno, S0 + 1);
    EXPECT_EQ(d[2].seqno, S0 + 2);
    EXPECT_EQ(prot_nenqueued, held_before + 1);
    // A repeat is not delivered again; it is answered with an acknowledgement-only header.
    const ULONG acks_before = prot_nacks_sent, rep_before = prot_nrepeated;
    inject(data_frame(h, 1, S0 + 1));
    EXPECT_TRUE(
        eventually([&] { return prot_nrepeated == rep_before + 1; }, std::chrono::milliseconds(5000)));
    EXPECT_GT(prot_nacks_sent, acks_before);
    EXPECT_EQ(deliveries(h).size(), 3u);
    // A proxy number covering a cancelled gap is accepted (Q = S + 2, U = S) and the receiver moves past.
    FrameSpec px = data_frame(h, 1, S0 + 5);
    px.proxy = S0 + 3;
    inject(px);
    ASSERT_TRUE(delivered_n(h, 4));
    EXPECT_EQ(deliveries(h)[3].seqno, S0 + 5);
    inject(data_frame(h, 1, S0 + 4)); // behind the new position: dropped
    inject(data_frame(h, 1, S0 + 6));
    ASSERT_TRUE(delivered_n(h, 5));
    EXPECT_EQ(deliveries(h)[4].seqno, S0 + 6);
    EXPECT_EQ(deliveries(h).size(), 5u);
}

// A peer that sends a flood of frames ahead of the next expected one pins no more than a sender's window
// could have in flight: the rest are dropped (a real sender resends them), and the held ones are delivered
// in order once the gap is filled.
TEST(ProtHandler, EarlyFramesAreHeldOnlyAsFarAsTheWindowReaches) {
    use_recorder();
    const ULONG h = 0x7F00000F;
    inject(data_frame(h, 3, S0));
    ASSERT_TRUE(delivered_n(h, 1));
    const ULONG held = prot_cur_enqueued, discarded = prot_tdiscarded;
    const ULONG kFlood = 1000;
    for (ULONG i = 0; i < kFlood; ++i)
        inject(data_frame(h, 3, S0 + 2 + i));
    ASSERT_TRUE(
        eventually([&] { return prot_tdiscarded == discarded + kFlood; }, std::chrono::milliseconds(10000)));
    EXPECT_EQ(prot_cur_enqueued - held, PROT_MAX_HELD_AHEAD - 1); // S0 + 2 ... S0 + 32
    inject(data_frame(h, 3, S0 + 1));
    ASSERT_TRUE(delivered_n(h, 1 + PROT_MAX_HELD_AHEAD));
    auto d = deliveries(h);
    ASSERT_EQ(d.size(), 1 + PROT_MAX_HELD_AHEAD);
    for (ULONG i = 0; i < d.size(); ++i)
        EXPECT_EQ(d[i].seqno, S0 + i);
    EXPECT_EQ(prot_cur_enqueued, held);
}

TEST(ProtHandler, AMultiFrameMessageIsDeliveredOnceAsOneChain) {
    use_recorder();
    const ULONG h = 0x7F00000B;
    const ULONG lens[] = {2888, 2888, 100};
    for (ULONG i = 0; i < 3; ++i) {
        FrameSpec s = data_frame(h, 4, S0 + i);
        s.nframes = 3;
        s.framei = i;
        s.datalen = lens[i];
        inject(s);
    }
    ASSERT_TRUE(delivered_n(h, 1));
    auto d = deliveries(h);
    EXPECT_EQ(d[0].count, 112u + 2888u + 2888u + 100u);
    EXPECT_EQ(d[0].nframes, 3u);
    // A chain a peer built wrongly (middle frame short) is dropped, not delivered, and the daemon goes on.
    const ULONG refused = prot_drop_refused;
    const ULONG bad[] = {2888, 2000, 100};
    for (ULONG i = 0; i < 3; ++i) {
        FrameSpec s = data_frame(h, 4, S0 + 3 + i);
        s.nframes = 3;
        s.framei = i;
        s.datalen = bad[i];
        inject(s);
    }
    EXPECT_TRUE(
        eventually([&] { return prot_drop_refused == refused + 1; }, std::chrono::milliseconds(5000)));
    inject(data_frame(h, 4, S0 + 6));
    ASSERT_TRUE(delivered_n(h, 2));
    EXPECT_EQ(deliveries(h).size(), 2u);
}

namespace {

// A module whose receive callback waits at a gate: while it waits, the slot's queue fills as it would behind
// a busy handler.
std::atomic<int> g_gate_state{0}; // 1 in the callback, 2 let go
void gate_cb(void* u, PROT_RCVMSG* m) {
    g_gate_state.store(1);
    while (g_gate_state.load() != 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    record_cb(u, m);
}

} // namespace

// Frames that find more frames queued behind them owe their acknowledgement-only header: one header goes out
// for a window's worth of a connection's frames and one when the queue is empty, carrying the newest
// acknowledgements of every module; a frame with nothing queued behind it (no traffic the other way) is
// answered at once.
TEST(ProtHandler, ARunOfFramesIsAcknowledgedOnceAWindowAndWhenTheQueueEmpties) {
    use_recorder();
    PROT_STATE& p = T().prot;
    Prot_register_module(&p, 3, gate_cb, snd_cb, nullptr);
    const ULONG h = 0x7F000010;
    const ULONG acks0 = prot_nacks_sent;
    inject(data_frame(h, 3, S0));
    ASSERT_TRUE(eventually([] { return g_gate_state.load() == 1; }, std::chrono::milliseconds(5000)));
    for (ULONG i = 0; i < 20; ++i)
        inject(data_frame(h, 1, S0 + i));
    g_gate_state.store(2);
    ASSERT_TRUE(delivered_n(h, 21));
    // 21 frames of the connection: one header at its 16th frame, one for the last five.
    ASSERT_TRUE(eventually([&] { return prot_nacks_sent - acks0 >= 2; }, std::chrono::milliseconds(5000)));
    PROT_CONN* c = Prot_cslot_conn_lookup(&p, h, kPeerPort, 0);
    ASSERT_NE(c, nullptr);
    {
        Sys_spin_guard g(&c->slock);
        EXPECT_EQ(c->ackhdr.acks[3], S0);
        EXPECT_EQ(c->ackhdr.acks[1], S0 + 19);
        for (ULONG m = 0; m < PROT_MAX_NMOD; ++m)
            EXPECT_EQ(c->mods[m].need_ack, 0) << m;
    }
    EXPECT_EQ(prot_nacks_sent - acks0, 2u);
    // Alone in the queue, a frame is acknowledged at once.
    inject(data_frame(h, 1, S0 + 20));
    ASSERT_TRUE(delivered_n(h, 22));
    EXPECT_TRUE(eventually([&] { return prot_nacks_sent - acks0 == 3; }, std::chrono::milliseconds(5000)));
    Prot_register_module(&p, 3, record_cb, snd_cb, nullptr);
}

namespace {

// What the connection acknowledged for module 2 while each message's callback ran, by data length.
std::mutex g_seen_mu;
std::vector<std::pair<ULONG, ULONG>> g_seen; // datalen, acks[2] during the callback

void ack_seen_cb(void* u, PROT_RCVMSG* m) {
    PROT_CONN* c = m->pconn;
    ULONG a;
    {
        Sys_spin_guard g(&c->slock);
        a = c->ackhdr.acks[2];
    }
    {
        std::lock_guard<std::mutex> g(g_seen_mu);
        g_seen.push_back({m->prot_hdr.datalen, a});
    }
    record_cb(u, m);
}

constexpr ULONG kTakenFirstLen = 77; // the messages the test module wants taken in before acknowledging

// Asked with the message's first frame: one-frame messages of kTakenFirstLen, and every longer message.
bool taken_first(const PROT_RCVMSG* f) {
    return f->prot_hdr.datalen == kTakenFirstLen || f->prot_hdr.nframes > 1;
}

} // namespace

// A frame is acknowledged before its callback runs (what the callback sends back carries it), unless its
// module asked for the message to be taken in first: then nothing this side writes meanwhile acknowledges
// it, and the acknowledgement follows the callback. A longer message is such a message too (a stored object
// of more than a frame, sent without contiguous buffers): its last frame, which completes it, waits for the
// callback, so that the sender never sees all of it acknowledged before it was taken in.
TEST(ProtHandler, AMessageTakenInFirstIsAcknowledgedOnlyAfterItsCallback) {
    use_recorder();
    PROT_STATE& p = T().prot;
    Prot_register_module(&p, 2, ack_seen_cb, snd_cb, nullptr);
    Prot_set_ack_after_delivery(&p, 2, taken_first);
    const ULONG h = 0x7F000012;
    FrameSpec early = data_frame(h, 2, S0);
    FrameSpec late = data_frame(h, 2, S0 + 1);
    late.datalen = kTakenFirstLen;
    FrameSpec next = data_frame(h, 2, S0 + 2);
    FrameSpec long0 = data_frame(h, 2, S0 + 3);
    long0.nframes = 2;
    long0.datalen = PROT_MAX_FMDATALEN;
    FrameSpec long1 = data_frame(h, 2, S0 + 4);
    long1.nframes = 2;
    long1.framei = 1;
    for (const FrameSpec& s : {early, late, next, long0, long1}) {
        const ULONG acks0 = prot_nacks_sent;
        inject(s);
        // Each frame, alone in the queue, is answered with a header that carries its acknowledgement.
        EXPECT_TRUE(eventually([&] { return prot_nacks_sent > acks0; }, std::chrono::milliseconds(5000)));
    }
    ASSERT_TRUE(delivered_n(h, 4));
    {
        std::lock_guard<std::mutex> g(g_seen_mu);
        ASSERT_EQ(g_seen.size(), 4u);
        EXPECT_EQ(g_seen[0], std::make_pair(ULONG(100), S0));
        EXPECT_EQ(g_seen[1], std::make_pair(kTakenFirstLen, S0)); // not yet its own
        EXPECT_EQ(g_seen[2], std::make_pair(ULONG(100), S0 + 2));
        EXPECT_EQ(g_seen[3], std::make_pair(ULONG(PROT_MAX_FMDATALEN), S0 + 3)) << "its first frame only";
    }
    PROT_CONN* c = Prot_cslot_conn_lookup(&p, h, kPeerPort, 0);
    ASSERT_NE(c, nullptr);
    {
        Sys_spin_guard g(&c->slock);
        EXPECT_EQ(c->ackhdr.acks[2], S0 + 4);
        EXPECT_EQ(c->mods[2].rem, S0 + 4);
    }
    Prot_set_ack_after_delivery(&p, 2, nullptr);
    Prot_register_module(&p, 2, record_cb, snd_cb, nullptr);
}

TEST(ProtHandler, AcknowledgementsCompleteSentMessagesAndBadOnesAreIgnored) {
    use_recorder();
    PROT_STATE& p = T().prot;
    const ULONG h = 0x7F00000C;
    PROT_CONN* c = known_peer(h);
    ASSERT_NE(c, nullptr);
    PROT_SNDMSG* a = msg(c, 3, 100);
    PROT_SNDMSG* b = msg(c, 3, 100);
    PROT_SNDMSG* e = msg(c, 5, 100);
    Prot_send_msg(&p, a);
    Prot_send_msg(&p, b);
    Prot_send_msg(&p, e);
    // Beyond what was sent: ignored and counted; it advanced nothing.
    const ULONG bad = prot_drop_bad_ack_seqno, hdld = prot_nacks_hdld;
    FrameSpec ack = data_frame(h, PROT_ACK_MODNO, PROT_INIT_SEQNO);
    ack.dest_epoch = p.epoch;
    ack.acks[3] = b->seqno + 5;
    inject(ack);
    EXPECT_TRUE(
        eventually([&] { return prot_drop_bad_ack_seqno == bad + 1; }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(status_of(a), 0xFFFFu);
    EXPECT_EQ(prot_nacks_hdld, hdld);
    // Up to the second message (and module 5's one): all complete, and the acknowledgement-only frame counts
    // as handled once, however many modules it advanced.
    ack.acks[3] = b->seqno;
    ack.acks[5] = e->seqno;
    inject(ack);
    EXPECT_TRUE(eventually([&] { return status_of(b) == PROT_MSG_ACKED; }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(status_of(a), (ULONG)PROT_MSG_ACKED);
    EXPECT_EQ(c->mods[3].cur_winsz, 16u);
    EXPECT_EQ(c->mods[3].ack_seqno, b->seqno);
    EXPECT_TRUE(eventually([&] { return status_of(e) == PROT_MSG_ACKED; }, std::chrono::milliseconds(5000)));
    EXPECT_EQ(prot_nacks_hdld, hdld + 1);
}

// A fence marks how far a module's frames on a connection had got: it is passed once the peer acknowledged
// everything that went out up to it (not what was sent after), and at once when the connection was reset
// since (what it held can no longer arrive).
TEST(ProtHandler, AFenceIsPassedOnceWhatWentOutBeforeItIsAcknowledged) {
    use_recorder();
    PROT_STATE& p = T().prot;
    const ULONG h = 0x7F000014;
    PROT_CONN* c = known_peer(h);
    ASSERT_NE(c, nullptr);
    PROT_FENCE none{};
    EXPECT_TRUE(Prot_fence_passed(&none));
    PROT_FENCE idle;
    Prot_fence_take(c, 3, &idle);
    EXPECT_TRUE(Prot_fence_passed(&idle)) << "nothing in flight";
    PROT_SNDMSG* a = msg(c, 3, 100);
    PROT_SNDMSG* b = msg(c, 3, 100);
    Prot_send_msg(&p, a);
    Prot_send_msg(&p, b);
    PROT_FENCE f;
    Prot_fence_take(c, 3, &f);
    PROT_SNDMSG* later = msg(c, 3, 100);
    Prot_send_msg(&p, later);
    EXPECT_FALSE(Prot_fence_passed(&f));
    FrameSpec ack = data_frame(h, PROT_ACK_MODNO, PROT_INIT_SEQNO);
    ack.dest_epoch = p.epoch;
    ack.acks[3] = a->seqno;
    inject(ack);
    ASSERT_TRUE(eventually([&] { return status_of(a) == PROT_MSG_ACKED; }, std::chrono::milliseconds(5000)));
    EXPECT_FALSE(Prot_fence_passed(&f)) << "b went out before the fence and is not acknowledged";
    ack.acks[3] = b->seqno;
    inject(ack);
    ASSERT_TRUE(eventually([&] { return status_of(b) == PROT_MSG_ACKED; }, std::chrono::milliseconds(5000)));
    EXPECT_TRUE(Prot_fence_passed(&f)) << "what followed the fence does not count";
    PROT_FENCE g;
    Prot_fence_take(c, 3, &g);
    EXPECT_FALSE(Prot_fence_passed(&g));
    // The peer restarts: the frames in flight fail, and the fence no longer holds anything back.
    FrameSpec s = data_frame(h, 2, S0);
    s.src_epoch = 2000;
    s.src_conn = 0x6666000000000002ull;
    inject(s);
    ASSERT_TRUE(eventually([&] { return status_of(later) == PROT_MSG_FAILED; }, std::chrono::milliseconds(5000)));
    EXPECT_TRUE(Prot_fence_passed(&g));
}

TEST(ProtHandler, APeerRestartFailsReplicationAndRenumbersManagement) {
    use_recorder();
    PROT_STATE& p = T().prot;
    const ULONG h = 0x7F00000D;
    PROT_CONN* c = known_peer(h);
    ASSERT_NE(c, nullptr);
    std::vector<PROT_SNDMSG*> r, m;
    for (int i = 0; i < 2; ++i) {
        r.push_back(msg(c, 1, 100));
        Prot_send_msg(&p, r.back());
        m.push_back(msg(c, 7, 100));
        Prot_send_msg(&p, m.back());
    }
    m.push_back(msg(c, 7, 5000)); // two frames
    Prot_send_msg(&p, m.back());
    // A frame of a new run of the peer: new epoch and connection id.
    FrameSpec s = data_frame(h, 2, S0);
    s.src_epoch = 2000;
    s.src_conn = 0x6666000000000001ull;
    inject(s);
    ASSERT_TRUE(delivered_n(h, 2)); // the frame that revealed the restart is delivered after the reset
    for (auto* d : r)
        EXPECT_EQ(status_of(d), (ULONG)PROT_MSG_FAILED);
    auto sent7 = queue_of(&c->mods[7].sent_msgs);
    ASSERT_EQ(sent7.size(), 4u);
    for (ULONG i = 0; i < 4; ++i) {
        EXPECT_EQ(sent7[i]->seqno, S0 + i);
        EXPECT_EQ(sent7[i]->proxy_seqno, S0 + i);
    }
    EXPECT_EQ(c->mods[7].seqno, S0 + 3);
    EXPECT_EQ(c->mods[7].ack_seqno, PROT_INIT_SEQNO);
    EXPECT_EQ(c->rem_epoch, 2000u);
    EXPECT_EQ(c->rem_pconn, 0x6666000000000001ull);
    EXPECT_TRUE(queue_of(&c->mods[1].sent_msgs).empty());
    EXPECT_EQ(c->mods[1].seqno, PROT_INIT_SEQNO);
}

TEST(ProtHandler, FramesForAnEarlierRunOfThisDaemonAreDroppedExceptManagement) {
    use_recorder();
    PROT_STATE& p = T().prot;
    const ULONG h = 0x7F00000E;
    inject(data_frame(h, 2, S0));
    ASSERT_TRUE(delivered_n(h, 1));
    const ULONG earlier = prot_drop_earlier;
    FrameSpec s = data_frame(h, 1, S0);
    s.dest_epoch = p.epoch - 100;
    inject(s);
    EXPECT_TRUE(
        eventually([&] { return prot_drop_earlier == earlier + 1; }, std::chrono::milliseconds(5000)));
    FrameSpec mg = data_frame(h, 7, S0);
    mg.dest_epoch = p.epoch - 100;
    inject(mg);
    ASSERT_TRUE(delivered_n(h, 2));
    EXPECT_EQ(deliveries(h)[1].mod, 7u);
    // Frames an unknown connection id names are answered, not processed.
    FrameSpec wrong = data_frame(h, 2, S0 + 1);
    wrong.dest_conn = 0x1234567800000009ull;
    inject(wrong);
    inject(data_frame(h, 2, S0 + 1));
    ASSERT_TRUE(delivered_n(h, 3));
    EXPECT_EQ(deliveries(h).size(), 3u);
}

// A peer whose connection here is being closed (its host was dropped as failed while a new run of its daemon
// already spoke on it) and that goes on sending on it: the closing connection would drop every frame until
// the watchdog freed it seconds later, and the free would then fail what the peer had sent meanwhile, joined
// again by then. The peer's next frame, whether it names the closing connection or only its host, gets a new
// connection, and the peer's frames are taken in on it; the closing one stays closing until its free.
TEST(ProtHandler, APeerThatSendsOnAClosingConnectionIsGivenANewOne) {
    use_recorder();
    PROT_STATE& p = T().prot;
    struct Case {
        const char* name;
        bool by_id; // the frame names the closing connection by its id, else only by host, port and slot
    };
    ULONG h = 0x7F000011;
    for (const Case& k : {Case{"named by id", true}, Case{"by host", false}}) {
        SCOPED_TRACE(k.name);
        PROT_CONN* old = known_peer(h);
        ASSERT_NE(old, nullptr);
        Prot_remove_conn(&p, old);
        ASSERT_TRUE(old->closing);
        FrameSpec s = data_frame(h, 2, S0 + 1);
        s.dest_conn = k.by_id ? Prot_conn_id(old) : 0;
        s.dest_epoch = k.by_id ? p.epoch : 0;
        inject(s);
        EXPECT_TRUE(eventually(
            [&] {
                PROT_CONN* c = Prot_cslot_conn_lookup(&p, h, kPeerPort, 0);
                return c != nullptr && c != old;
            },
            std::chrono::milliseconds(5000)))
            << "no new connection";
        PROT_CONN* c = Prot_cslot_conn_lookup(&p, h, kPeerPort, 0);
        ASSERT_NE(c, old);
        EXPECT_FALSE(c->closing);
        EXPECT_TRUE(old->closing);
        // The peer takes the new connection (its numbering starts again) and its frames are delivered.
        FrameSpec n = data_frame(h, 2, S0);
        n.src_conn = s.src_conn;
        n.dest_conn = Prot_conn_id(c);
        n.dest_epoch = p.epoch;
        inject(n);
        EXPECT_TRUE(eventually([&] { return deliveries(h).size() >= 2; }, std::chrono::milliseconds(5000)))
            << "the peer's frames are not taken in";
        ++h;
    }
}

namespace {

// Who handled which frame, and whether two frames of the slot were ever handled at once.
struct Handled {
    ULONG host, seqno;
    std::thread::id by;
};
std::mutex g_hd_mu;
std::vector<Handled> g_hd;
std::atomic<int> g_in_slot{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_hold{0}; // 1: the next callback waits until it is 2 (it sets 3 while waiting)

void slot_cb(void*, PROT_RCVMSG* m) {
    if (g_in_slot.fetch_add(1) != 0)
        g_overlaps++;
    int one = 1;
    if (g_hold.compare_exchange_strong(one, 3))
        while (g_hold.load() != 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::lock_guard<std::mutex> g(g_hd_mu);
        g_hd.push_back({m->prot_hdr.comm_hdr.src_host, m->prot_hdr.seqno, std::this_thread::get_id()});
    }
    g_in_slot.fetch_sub(1);
    Prot_free_rcvmsg(&T().prot, m, 5);
}

std::vector<Handled> handled(ULONG host) {
    std::lock_guard<std::mutex> g(g_hd_mu);
    std::vector<Handled> v;
    for (auto& d : g_hd)
        if (d.host == host)
            v.push_back(d);
    return v;
}

bool handled_n(ULONG host, size_t n) {
    return eventually([&] { return handled(host).size() >= n; }, std::chrono::milliseconds(10000));
}

void use_slot_recorder() {
    use_recorder();
    Prot_register_module(&T().prot, 6, slot_cb, snd_cb, nullptr);
}

} // namespace

// A reader that finds its slot idle handles its frames on its own thread before it reads on; while another
// thread holds the slot (here: a callback that waits), a reader queues its frames and returns at once, and
// they are handled after the held one, in order.
TEST(ProtHandler, AReaderHandlesItsFramesWhenTheSlotIsIdleAndQueuesThemOtherwise) {
    use_slot_recorder();
    const ULONG a = 0x7F000020, b = 0x7F000021;
    deliver_run({data_frame(a, 6, S0), data_frame(a, 6, S0 + 1)}, true);
    auto da = handled(a);
    ASSERT_EQ(da.size(), 2u); // handled before the call returned
    EXPECT_EQ(da[0].by, std::this_thread::get_id());
    EXPECT_EQ(da[1].seqno, S0 + 1);

    g_hold.store(1);
    std::thread holder([&] { deliver_run({data_frame(a, 6, S0 + 2)}, true); });
    ASSERT_TRUE(eventually([] { return g_hold.load() == 3; }, std::chrono::milliseconds(5000)));
    const auto t0 = std::chrono::steady_clock::now();
    deliver_run({data_frame(b, 6, S0), data_frame(b, 6, S0 + 1)}, true);
    deliver_run({data_frame(b, 6, S0 + 2)}, true);
    deliver_run({data_frame(a, 6, S0 + 3)}, true);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000)); // nobody waited
    EXPECT_TRUE(handled(b).empty());
    g_hold.store(2);
    holder.join();
    ASSERT_TRUE(handled_n(b, 3));
    ASSERT_TRUE(handled_n(a, 4));
    auto db = handled(b);
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(db[i].seqno, S0 + i);
        EXPECT_NE(db[i].by, std::this_thread::get_id());
    }
    da = handled(a);
    for (ULONG i = 0; i < 4; ++i)
        EXPECT_EQ(da[i].seqno, S0 + i);
    EXPECT_EQ(g_overlaps.load(), 0);
}

// Readers of several peers deliver runs of frames at once, each free to handle them itself: every frame is
// handled exactly once, each peer's in its order, and never two of the slot at the same time.
TEST(ProtHandler, ConcurrentReadersKeepEachConnectionsOrderAndOneFrameAtATime) {
    use_slot_recorder();
    constexpr ULONG kPeers = 4, kFrames = 400;
    const ULONG base = 0x7F000030;
    std::vector<std::thread> readers;
    for (ULONG r = 0; r < kPeers; ++r)
        readers.emplace_back([r, base] {
            ULONG next = 0;
            while (next < kFrames) {
                const ULONG n = std::min<ULONG>(1 + (next * 7 + r) % 4, kFrames - next);
                std::vector<FrameSpec> run;
                for (ULONG i = 0; i < n; ++i)
                    run.push_back(data_frame(base + r, 6, S0 + next + i));
                deliver_run(run, (next + r) % 3 != 0);
                next += n;
            }
        });
    for (auto& t : readers)
        t.join();
    for (ULONG r = 0; r < kPeers; ++r) {
        ASSERT_TRUE(handled_n(base + r, kFrames)) << r;
        auto d = handled(base + r);
        ASSERT_EQ(d.size(), kFrames);
        for (ULONG i = 0; i < kFrames; ++i)
            ASSERT_EQ(d[i].seqno, S0 + i) << r << " " << i;
    }
    EXPECT_EQ(g_overlaps.load(), 0);
}

// ---- statistics logs -------------------------------------------------------------------------------------

namespace {
std::string trace_text() {
    FILE* f = fopen(sys_trace_fname0, "r");
    std::string s;
    if (!f)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}
} // namespace

TEST(ProtStats, NetworkStatisticsCoverTheTimeSinceTheLastLog) {
    PROT_STATE& p = T().prot;
    vesk_test::TempDir dir("vesk-prot-stats-");
    ASSERT_EQ(Sys_trace_init(dir.slash().c_str(), "vesk_tlog", "vesk_stats_log", 0, 0), 1);
    prot_stat_nsent = 5;
    prot_stat_nresent = 3;
    prot_tresent = 7;
    prot_drop_bad_ack_seqno = 2;
    prot_tcp_conn_succ = 4;
    Prot_log_netstats(&p);
    std::string t = trace_text();
    EXPECT_NE(t.find("sent 5 err 0 resent 3 tot resent 7"), std::string::npos) << t;
    EXPECT_NE(t.find("Network TCP stats: conn_succ 4 "), std::string::npos) << t;
    Prot_log_netstats(&p);
    t = trace_text();
    // The second log covers no traffic: zeros, except the totals and the bad-acknowledgement count.
    EXPECT_NE(t.find("sent 0 err 0 resent 0 tot resent 7"), std::string::npos) << t;
    EXPECT_NE(t.find("bad_ack_seqno 2"), std::string::npos) << t;
    EXPECT_NE(t.find("Network TCP stats: conn_succ 0 "), std::string::npos) << t;
    // No traffic in the last interval: both percentages print as 0.
    Prot_debug(&p, 0);
    t = trace_text();
    EXPECT_NE(t.find("resent 0 (0%) 0 rcv-discarded (0%)"), std::string::npos) << t;
    EXPECT_NE(t.find("Prot_debug: e "), std::string::npos) << t;
    Prot_log_stats(&p);
    EXPECT_NE(trace_text().find("Tr [pro-lst 0] narb "), std::string::npos);
    Sys_trace_cleanup();
}

TEST(ProtUnit, WatchdogDeadlinesScaleWithTheWrite) {
    PROT_STATE& p = T().prot;
    Prot_set_timeout(&p, 100); // tcp_tout 500: ticks of 125 ms
    PROT_CONN* c = Prot_setup_cslot_conn(&p, kPeer, 7008, 0, nullptr);
    ASSERT_NE(c, nullptr);
    struct Case {
        ULONGLONG len;
        ULONG ticks;
    };
    for (auto k :
         {Case{0, 5}, Case{50000000, 13}, Case{20971519, 5}, Case{20971520, 9}, Case{1ull << 40, 81}}) {
        const ULONG tick = p.wdog_tick;
        Prot_wdog_arm(&p, c, k.len);
        EXPECT_EQ(c->wdog_deadline - tick, k.ticks) << k.len;
        Prot_wdog_disarm(&p, c);
        EXPECT_EQ(c->wdog_deadline, 0u);
    }
}

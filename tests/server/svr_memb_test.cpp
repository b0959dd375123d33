// Tests of the store's membership on one host's state: merging statuses, agreements received as bytes,
// the commit at the root and elsewhere (joins, a finished leave, neighbours on the ring), the global status
// that commits a seeking host, and the clean-up of descriptors after an agreed host list.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/mgt_svr_int.h"
#include "server/mgt_svr_memb.h"
#include "svr_test_util.h"

namespace {

constexpr ULONG A = 0x0A000001u, B = 0x0A000002u, L = 0x0A000003u, C = 0x0A000004u;

using svr_test::read_trace;
using svr_test::trace_dir;

// ---- merging statuses (pure) -----------------------------------------------------------------------------

SVRMGT_MRGSTAT status(ULONGLONG tree, ULONGLONG memb) {
    SVRMGT_MRGSTAT s;
    Svrmgt_init_mrgstat(&s);
    s.mtree_id = tree;
    s.memb_id = memb;
    return s;
}

// A global invoke as it travels between hosts: header, reserved word, the arguments, the data behind them;
// the old layout has the arguments right after the header and no data. Built and split against bytes written
// out by hand.
TEST(SvrmgtInvokeMsg, LayoutAgainstHandWrittenBytes) {
    SVRMGT_MCAST_HDR h{SVRMGT_MCAST_CODE, SVRMGT_MCAST_INVOKE, 0x0A000001u, SVRMGT_MCAST_VERSION};
    std::vector<UCHAR> args(SVRMGT_INVOKE_ARGS_LEN);
    for (size_t i = 0; i < args.size(); i++)
        args[i] = UCHAR(i * 3 + 1);
    const std::string data = "abc";
    std::vector<UCHAR> m;
    ASSERT_TRUE(Svrmgt_build_invoke_msg(h, args.data(), data.data(), ULONG(data.size()), false, &m));
    const std::vector<UCHAR> head = {0x11, 0x0B, 0xA5, 0xA5, 0x03, 0, 0, 0, 0x01, 0,
                                     0,    0x0A, 0x32, 0,    0,    0, 0, 0, 0,    0};
    ASSERT_EQ(m.size(), 756u + 3u);
    EXPECT_EQ(std::vector<UCHAR>(m.begin(), m.begin() + 20), head);
    EXPECT_EQ(std::vector<UCHAR>(m.begin() + 20, m.begin() + 756), args);
    EXPECT_EQ(std::string(m.begin() + 756, m.end()), "abc");
    const UCHAR* pa = nullptr;
    const UCHAR* pd = nullptr;
    ULONG dl = 0;
    ASSERT_TRUE(Svrmgt_invoke_msg_parts(m.data(), ULONG(m.size()), &pa, &pd, &dl));
    EXPECT_EQ(pa, m.data() + 20);
    EXPECT_EQ(pd, m.data() + 756);
    EXPECT_EQ(dl, 3u);

    // No data: 756 bytes; the old layout: 752, the arguments at 16, and no room for data.
    ASSERT_TRUE(Svrmgt_build_invoke_msg(h, args.data(), nullptr, 0, false, &m));
    ASSERT_EQ(m.size(), 756u);
    ASSERT_TRUE(Svrmgt_invoke_msg_parts(m.data(), ULONG(m.size()), &pa, &pd, &dl));
    EXPECT_EQ(pa, m.data() + 20);
    EXPECT_EQ(pd, nullptr);
    EXPECT_EQ(dl, 0u);
    ASSERT_TRUE(Svrmgt_build_invoke_msg(h, args.data(), nullptr, 0, true, &m));
    ASSERT_EQ(m.size(), 752u);
    EXPECT_EQ(std::vector<UCHAR>(m.begin(), m.begin() + 16),
              std::vector<UCHAR>(head.begin(), head.begin() + 16));
    EXPECT_EQ(std::vector<UCHAR>(m.begin() + 16, m.end()), args);
    ASSERT_TRUE(Svrmgt_invoke_msg_parts(m.data(), ULONG(m.size()), &pa, &pd, &dl));
    EXPECT_EQ(pa, m.data() + 16);
    EXPECT_EQ(dl, 0u);
    EXPECT_FALSE(Svrmgt_build_invoke_msg(h, args.data(), data.data(), 3, true, &m));

    // The bound on the data, both ways.
    const std::vector<UCHAR> most(SVRMGT_MCAST_INVOKE_MAX_DATA, 7),
        too_many(SVRMGT_MCAST_INVOKE_MAX_DATA + 1);
    ASSERT_TRUE(Svrmgt_build_invoke_msg(h, args.data(), most.data(), ULONG(most.size()), false, &m));
    ASSERT_TRUE(Svrmgt_invoke_msg_parts(m.data(), ULONG(m.size()), &pa, &pd, &dl));
    EXPECT_EQ(dl, SVRMGT_MCAST_INVOKE_MAX_DATA);
    EXPECT_FALSE(Svrmgt_build_invoke_msg(h, args.data(), too_many.data(), ULONG(too_many.size()), false, &m));
    m.push_back(0);
    EXPECT_FALSE(Svrmgt_invoke_msg_parts(m.data(), ULONG(m.size()), &pa, &pd, &dl));
    for (ULONG len : {0u, 16u, 751u, 753u, 755u})
        EXPECT_FALSE(Svrmgt_invoke_msg_parts(m.data(), len, &pa, &pd, &dl)) << len;
}

TEST(SvrmgtMergeStatus, OtherTreeLeavesTheAccumulatorUnchanged) {
    SVRMGT_MRGSTAT a = status(1, 5), n = status(2, 5);
    n.store_ver = 7;
    Svrmgt_hvec_set(n.seeking_vec, 3);
    SVRMGT_MRGSTAT before = a;
    Svrmgt_merge_status(&a, &n);
    EXPECT_EQ(std::memcmp(&a, &before, sizeof a), 0);
}

TEST(SvrmgtMergeStatus, VersionsHostsAndMembershipIds) {
    SVRMGT_MRGSTAT a = status(1, 5), n = status(1, 5);
    n.store_ver = 203;
    n.lowest_build = 300;
    n.mgt_time = 99;
    n.mgt_time_host = B;
    Svrmgt_hvec_set(n.seeking_vec, 3);
    Svrmgt_hvec_set(a.active_vec, 0);
    n.leaver = C;
    Svrmgt_merge_status(&a, &n);
    EXPECT_EQ(a.store_ver, 0xFFFF); // the hosts differ
    EXPECT_EQ(a.lowest_build, 300);
    EXPECT_EQ(a.mgt_time, 99u);
    EXPECT_EQ(a.mgt_time_host, B);
    EXPECT_TRUE(Svrmgt_hvec_test(a.seeking_vec, 3));
    EXPECT_TRUE(Svrmgt_hvec_test(a.active_vec, 0));
    EXPECT_EQ(a.leaver, C);
    // Another membership id marks a mismatch and merges no hosts.
    SVRMGT_MRGSTAT m = status(1, 6);
    Svrmgt_hvec_set(m.seeking_vec, 9);
    Svrmgt_merge_status(&a, &m);
    EXPECT_EQ(a.mismatch, 1);
    EXPECT_FALSE(Svrmgt_hvec_test(a.seeking_vec, 9));
}

TEST(SvrmgtMergeStatus, PartitionMastersAndReplicas) {
    struct Case {
        const char* what;
        UCHAR max_replicas;
        USHORT a_master, n_master, a_r1, a_r2, n_r1, n_r2;
        USHORT want_master, want_r1, want_r2;
        UCHAR collision;
    };
    const USHORT N = SVRMGT_NHOSTS_NONE;
    const Case cases[] = {
        {"master filled from n", 1, N, 2, N, N, N, N, 2, N, N, 0},
        {"a moving master gives way", 1, 0x8001, 2, N, N, N, N, 2, N, N, 0},
        {"a settled master stays", 1, 1, 2, N, N, N, N, 1, N, N, 0},
        {"second replica with two configured", 2, 1, N, 3, N, 4, N, 1, 3, 4, 0},
        // A change of replica under way: both are kept, for the placement to promote either should the
        // master be gone.
        {"second replica with one configured", 1, 1, N, 3, N, 4, N, 1, 3, 4, 1},
        {"third replica with one configured", 1, N, N, 3, 4, 5, N, N, 3, 4, 1},
        {"second replica claimed twice", 2, 1, N, 3, 5, N, 6, 1, 3, 5, 1},
    };
    for (const Case& c : cases) {
        SVRMGT_MRGSTAT a = status(1, 5), n = status(1, 5);
        a.active = 1;
        a.max_replicas = c.max_replicas;
        a.master[7] = c.a_master;
        n.master[7] = c.n_master;
        a.repl1[7] = c.a_r1;
        a.repl2[7] = c.a_r2;
        n.repl1[7] = c.n_r1;
        n.repl2[7] = c.n_r2;
        Svrmgt_merge_status(&a, &n);
        EXPECT_EQ(a.master[7], c.want_master) << c.what;
        EXPECT_EQ(a.repl1[7], c.want_r1) << c.what;
        EXPECT_EQ(a.repl2[7], c.want_r2) << c.what;
        EXPECT_EQ(a.collision, c.collision) << c.what;
    }
}

TEST(SvrmgtMergeStatus, HostStatisticsSumAndKeepTheLongestTimeout) {
    SVRMGT_MRGSTAT a = status(1, 5), n = status(1, 5);
    auto put32 = [](UCHAR* p, size_t off, ULONG v) { std::memcpy(p + off, &v, 4); };
    auto put64 = [](UCHAR* p, size_t off, ULONGLONG v) { std::memcpy(p + off, &v, 8); };
    put32(a.hoststats, 16, 10);
    put32(n.hoststats, 16, 5);
    put32(a.hoststats, 132, 30);
    put32(n.hoststats, 132, 45);
    put64(a.hoststats, 144, 1ull << 40);
    put64(n.hoststats, 144, 1ull << 40);
    Svrmgt_merge_status(&a, &n);
    ULONG objs, tout;
    ULONGLONG bytes;
    std::memcpy(&objs, a.hoststats + 16, 4);
    std::memcpy(&tout, a.hoststats + 132, 4);
    std::memcpy(&bytes, a.hoststats + 144, 8);
    EXPECT_EQ(objs, 15u);
    EXPECT_EQ(tout, 45u);
    EXPECT_EQ(bytes, 2ull << 40);
}

// ---- one host's membership state
// -----------------------------------------------------------------------------

std::vector<UCHAR> agreement_bytes(ULONG src, ULONGLONG tree, ULONGLONG memb, const std::vector<ULONG>& hosts,
                                   ULONG last_lvr = 0, const std::vector<ULONG>& joined = {});

struct Memb : testing::Test {
    SVRMGT_STATE* ps = nullptr;
    void SetUp() override {
        ps = svr_test::local_state(L);
        // Every host the tests list is a configured peer already: no parameters file is written.
        MGTI_HOST_INFO& h = ps->plocal->hstat.hinfo;
        h.num_peers = 0;
        for (ULONG id : {A, B, L, C, 0x0A000005u})
            h.peers[h.num_peers++] = id;
        Svrmgt_insert_host(ps, ps->plocal);
        ASSERT_EQ(Comm_init(&ps->comm, SVRMGT_LOOPBACK), 1);
        Mtree_init(&ps->mtree, L, 0, 722, 721, 720, 0, TRUE, Svrmgt_mtree_cb, ps, 250, 1, &ps->comm);
        ps->mtree_ok = 1;
    }
    void TearDown() override { Mtree_cleanup(&ps->mtree); }

    void agreed(ULONGLONG tree, const std::vector<ULONG>& hosts) {
        std::vector<MTREE_HOST_ENTRY> hl;
        for (ULONG h : hosts)
            hl.push_back(MTREE_HOST_ENTRY{h, 0, 0, USHORT(722), USHORT(721), 0, 0});
        ULONGLONG id = tree;
        ULONG idlen = 8;
        Svrmgt_mtree_cb(ps, MTREE_CB_AGMT, hl.data(), ULONG(hl.size() * sizeof hl[0]), &id, &idlen);
    }

    // The local host L and the hosts of ring (L among them) on the ring in that order, as a commit would
    // have put them there, with the partition links the commit gave L.
    void place_ring(const std::vector<ULONG>& ring, ULONG p0, ULONG s0) {
        agreed(0x90, ring);
        ps->memb_known = 0;
        std::vector<ULONG> others;
        for (ULONG h : ring)
            if (h != L)
                others.push_back(h);
        auto m = agreement_bytes(A, 0x90, 0x100, others);
        Svrmgt_receive_mcast(ps, m.data(), ULONG(m.size()));
        clear_ring();
        QUEUE* rq = Svrmgt_queue(ps, SVRMGT_Q_NBORS);
        for (ULONG h : ring) {
            SVRMGT_HSDESCR* d = Svrmgt_lookup_host(ps, h);
            ASSERT_NE(d, nullptr);
            Queue_enq(rq, &d->nlink);
            d->in_netq = 1;
        }
        ps->plocal->part_p0_host = p0;
        ps->plocal->part_s0_host = s0;
        ps->plocal->part_p0_port = p0 ? 722 : 0;
        ps->plocal->part_s0_port = s0 ? 722 : 0;
    }
    void clear_ring() {
        QUEUE* rq = Svrmgt_queue(ps, SVRMGT_Q_NBORS);
        while (LINK* l = Queue_deq(rq))
            reinterpret_cast<SVRMGT_HSDESCR*>(reinterpret_cast<char*>(l) - offsetof(SVRMGT_HSDESCR, nlink))
                ->in_netq = 0;
    }

    std::vector<ULONG> ring() {
        std::vector<ULONG> r;
        QUEUE* q = Svrmgt_queue(ps, SVRMGT_Q_NBORS);
        for (LINK* l = Queue_front(q); l != nullptr; l = Queue_next(q, l))
            r.push_back(reinterpret_cast<SVRMGT_HSDESCR*>(reinterpret_cast<char*>(l) -
                                                          offsetof(SVRMGT_HSDESCR, nlink))
                            ->hstat.hinfo.host_id);
        return r;
    }
};

// An agreement as another host's root writes it, byte by byte.
std::vector<UCHAR> agreement_bytes(ULONG src, ULONGLONG tree, ULONGLONG memb, const std::vector<ULONG>& hosts,
                                   ULONG last_lvr, const std::vector<ULONG>& joined) {
    std::vector<UCHAR> b(2144 + 4 * hosts.size(), 0);
    auto put = [&](size_t off, ULONGLONG v, int n) {
        for (int i = 0; i < n; i++)
            b[off + i] = UCHAR(v >> (8 * i));
    };
    put(0, 0xA5A50B11u, 4);
    put(4, 1, 4);
    put(8, src, 4);
    put(12, 50, 4);
    put(20, hosts.size(), 4);
    put(24, joined.size(), 4);
    put(28, last_lvr, 4);
    put(32, 1700000000u, 4);
    put(36, 202, 4);
    for (size_t i = 0; i < 1024; i++)
        put(44 + 2 * i, 256, 2);
    put(2096, tree, 8);
    put(2104, memb, 8);
    for (ULONG j : joined)
        b[2112 + j / 8] |= UCHAR(1u << (j % 8));
    for (size_t i = 0; i < hosts.size(); i++)
        put(2144 + 4 * i, hosts[i], 4);
    return b;
}

TEST_F(Memb, AgreementsBuildTheRingJoinTheLocalHostAndEndALeave) {
    agreed(0x77, {A, B, L});
    EXPECT_FALSE(ps->is_root);
    EXPECT_EQ(ps->plocal->mtree_index, 2);
    // The first agreement builds the ring from its list.
    auto m1 = agreement_bytes(A, 0x77, 0x100, {A, B});
    Svrmgt_receive_mcast(ps, m1.data(), ULONG(m1.size()));
    EXPECT_EQ(ring(), (std::vector<ULONG>{A, B}));
    EXPECT_TRUE(ps->memb_known);
    EXPECT_EQ(Svrmgt_lookup_host(ps, B)->lpred_host, A);
    // The next takes the seeking local host in (tree index 2): it joins an existing store.
    ps->plocal->hstat.seeking = 1;
    ps->plocal->hstat.hinfo.status = SVRMGT_HOST_JOINING;
    auto m2 = agreement_bytes(A, 0x77, 0x200, {A, B, L}, 0, {2});
    Svrmgt_receive_mcast(ps, m2.data(), ULONG(m2.size()));
    EXPECT_EQ(ring(), (std::vector<ULONG>{A, B, L}));
    EXPECT_EQ(ps->plocal->hstat.hinfo.status, SVRMGT_HOST_ACTIVE);
    EXPECT_EQ(ps->plocal->hstat.seeking, 0);
    EXPECT_EQ(Event_wait(&ps->events[0], 0), 1);
    // On a ring of three the rightmost host's neighbours wrap around.
    EXPECT_EQ(ps->plocal->part_s0_host, A);
    EXPECT_EQ(ps->plocal->part_p0_host, B);
    EXPECT_NE(read_trace().find("Joining an existing store"), std::string::npos);
    // A finished leave of A takes it off the ring; the local host now has a ring of two.
    auto m3 = agreement_bytes(A, 0x77, 0x300, {B, L}, A);
    Svrmgt_receive_mcast(ps, m3.data(), ULONG(m3.size()));
    EXPECT_EQ(ring(), (std::vector<ULONG>{B, L}));
    EXPECT_EQ(Svrmgt_lookup_host(ps, A)->hstat.hinfo.status, SVRMGT_HOST_INACTIVE);
    EXPECT_EQ(ps->plocal->part_s0_host, B);
    EXPECT_EQ(ps->plocal->part_p0_host, 0u);
    EXPECT_EQ(ps->memb_id, 0x300u);
}

// The local host is leaving when a heal drops its successor A: it still masters the partitions it has not
// handed on, and its links follow the healed ring as an active host's do. Kept, they would still name A
// (dead, or restarted and no member yet), and its partitions would be given replicas there.
TEST_F(Memb, ALeavingHostsLinksFollowTheRingAHealLeaves) {
    agreed(0x77, {A, B, L});
    auto m1 = agreement_bytes(A, 0x77, 0x100, {A, B});
    Svrmgt_receive_mcast(ps, m1.data(), ULONG(m1.size()));
    ps->plocal->hstat.seeking = 1;
    ps->plocal->hstat.hinfo.status = SVRMGT_HOST_JOINING;
    auto m2 = agreement_bytes(A, 0x77, 0x200, {A, B, L}, 0, {2});
    Svrmgt_receive_mcast(ps, m2.data(), ULONG(m2.size()));
    ASSERT_EQ(ps->plocal->part_s0_host, A);
    ASSERT_EQ(ps->plocal->part_p0_host, B);
    ps->plocal->hstat.hinfo.status = SVRMGT_HOST_LEAVING;
    agreed(0x77, {B, L});
    auto m3 = agreement_bytes(B, 0x77, 0x300, {B, L});
    m3[16] = 1; // the commit heals the store after a missing host
    Svrmgt_receive_mcast(ps, m3.data(), ULONG(m3.size()));
    ASSERT_EQ(ring(), (std::vector<ULONG>{B, L}));
    EXPECT_EQ(ps->plocal->hstat.hinfo.status, SVRMGT_HOST_LEAVING);
    EXPECT_EQ(ps->plocal->part_s0_host, B);
    EXPECT_EQ(ps->plocal->part_s0_port, 722);
    EXPECT_EQ(ps->plocal->part_p0_host, 0u);
}

// A member that missed an agreement (the one that took C in) finds that the next one's commit does not reach
// the root's ring: the ring is rebuilt from that agreement's list with the member in its place. Before, the
// member was refused on its own list, kept an empty ring for every later agreement and showed C inactive.
TEST_F(Memb, AMemberThatMissedAnAgreementRebuildsItsRingFromTheNext) {
    agreed(0x77, {A, B, L});
    auto m1 = agreement_bytes(A, 0x77, 0x100, {A, B});
    Svrmgt_receive_mcast(ps, m1.data(), ULONG(m1.size()));
    ps->plocal->hstat.seeking = 1;
    ps->plocal->hstat.hinfo.status = SVRMGT_HOST_JOINING;
    auto m2 = agreement_bytes(A, 0x77, 0x200, {A, B, L}, 0, {2});
    Svrmgt_receive_mcast(ps, m2.data(), ULONG(m2.size()));
    ASSERT_EQ(ring(), (std::vector<ULONG>{A, B, L}));
    ASSERT_EQ(ps->plocal->hstat.hinfo.status, SVRMGT_HOST_ACTIVE);
    // C joins the tree and then the store; the agreement of its join (0x300) never arrives here.
    agreed(0x77, {A, B, L, C});
    ASSERT_NE(Svrmgt_lookup_host(ps, C), nullptr);
    auto m4 = agreement_bytes(A, 0x77, 0x400, {A, B, L, C});
    Svrmgt_receive_mcast(ps, m4.data(), ULONG(m4.size()));
    EXPECT_EQ(ring(), (std::vector<ULONG>{A, B, L, C}));
    EXPECT_TRUE(ps->memb_known);
    EXPECT_EQ(Svrmgt_lookup_host(ps, C)->hstat.hinfo.status, SVRMGT_HOST_ACTIVE);
    EXPECT_EQ(ps->plocal->hstat.memb_status, SVRMGT_HOST_ACTIVE);
    EXPECT_EQ(ps->plocal->hstat.hinfo.status, SVRMGT_HOST_ACTIVE);
    // Its partition links follow the new ring: C is its successor now.
    EXPECT_EQ(ps->plocal->part_s0_host, C);
    EXPECT_EQ(ps->plocal->part_p0_host, B);
    // The next agreement commits on that ring.
    auto m5 = agreement_bytes(A, 0x77, 0x500, {B, L, C}, A);
    Svrmgt_receive_mcast(ps, m5.data(), ULONG(m5.size()));
    EXPECT_EQ(ring(), (std::vector<ULONG>{B, L, C}));
    EXPECT_TRUE(ps->memb_known);
}

TEST_F(Memb, MalformedOrForeignAgreementsAreDropped) {
    agreed(0x77, {A, L});
    auto good = agreement_bytes(A, 0x77, 0x100, {A});
    struct Case {
        const char* what;
        std::vector<UCHAR> msg;
    };
    auto longer = good;
    longer.push_back(0);
    auto too_many_joined = agreement_bytes(A, 0x77, 0x100, {A});
    too_many_joined[24] = 2;
    const Case cases[] = {
        {"one byte more than its count", longer},
        {"cut short", std::vector<UCHAR>(good.begin(), good.begin() + 100)},
        {"more joiners than hosts", too_many_joined},
        {"another tree", agreement_bytes(A, 0x78, 0x100, {A})},
    };
    for (const Case& c : cases) {
        Svrmgt_receive_mcast(ps, c.msg.data(), ULONG(c.msg.size()));
        EXPECT_FALSE(ps->memb_known) << c.what;
        EXPECT_TRUE(ring().empty()) << c.what;
    }
    Svrmgt_receive_mcast(ps, good.data(), ULONG(good.size()));
    EXPECT_EQ(ring(), (std::vector<ULONG>{A}));
}

TEST_F(Memb, RootCreatesAStoreAndCommitsSeekingHostsFromTheGlobalStatus) {
    agreed(0x55, {L, A, B});
    ASSERT_TRUE(ps->is_root);
    ps->memb_known = 1;
    ps->plocal->hstat.seeking = 1;
    ps->plocal->hstat.hinfo.status = SVRMGT_HOST_JOINING;
    ULONGLONG jv[4] = {1, 0, 0, 0};
    bool changed = false;
    const ULONG before = ULONG(time(nullptr));
    Svrmgt_set_new_membership(ps, 1, 0, 0, jv, &changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(ring(), (std::vector<ULONG>{L}));
    EXPECT_EQ(ps->plocal->hstat.hinfo.status, SVRMGT_HOST_ACTIVE);
    EXPECT_GE(ps->store_time, before);
    EXPECT_NE(read_trace().find("A new store will be created."), std::string::npos);
    const ULONGLONG id1 = ps->memb_id;
    EXPECT_EQ(ULONG(id1), L);
    // The merged status of the tree names A (index 1) as seeking: the global status takes it in.
    SVRMGT_MRGSTAT m = status(0x55, id1);
    Svrmgt_hvec_set(m.active_vec, 0);
    Svrmgt_hvec_set(m.seeking_vec, 1);
    void* out = nullptr;
    ULONG len = 0;
    Svrmgt_mtree_cb(ps, MTREE_CB_REQ_GLOB_STAT, &m, sizeof m, &out, &len);
    ASSERT_EQ(len, sizeof(SVRMGT_GLOBSTAT));
    EXPECT_EQ(ring(), (std::vector<ULONG>{L, A}));
    EXPECT_EQ(Svrmgt_lookup_host(ps, A)->hstat.hinfo.status, SVRMGT_HOST_ACTIVE);
    EXPECT_GT(ps->memb_id, id1); // ids strictly increase, even within one second
    EXPECT_EQ(static_cast<SVRMGT_GLOBSTAT*>(out)->memb_id, ps->memb_id);
    EXPECT_EQ(ps->memb_nhosts, 2u);
    // A merged status that does not match the membership commits nothing.
    SVRMGT_MRGSTAT stale = status(0x55, id1);
    Svrmgt_hvec_set(stale.seeking_vec, 2);
    Svrmgt_mtree_cb(ps, MTREE_CB_REQ_GLOB_STAT, &stale, sizeof stale, &out, &len);
    EXPECT_EQ(static_cast<SVRMGT_GLOBSTAT*>(out)->unstable, 1);
    EXPECT_EQ(ring(), (std::vector<ULONG>{L, A}));
}

// A balancing in progress when an unstable status comes (a leave or join committed meanwhile) may go on under
// the next membership with the same plan. Its mark is dropped together with the targets it was raised for, so
// the next stable status raises it again and can complete it; kept, those targets would never count as new,
// the mark would never come back and the simulations it paused would stay paused for good.
TEST_F(Memb, AnUnstableStatusDropsTheBalancingMarkWithItsTargets) {
    agreed(0x55, {L, A, B});
    ASSERT_EQ(ps->mtree_id, 0x55u);
    ps->memb_known = 1;
    ps->memb_id = 0x200;
    ps->plocal->hstat.memb_status = SVRMGT_HOST_ACTIVE;
    SVRMGT_GLOBSTAT* last = ps->plast_glob;
    for (ULONG p = 0; p < SVRMGT_NPART; p++)
        last->target[p] = USHORT(p % 3);
    SVRMGT_GLOBSTAT g;
    Svrmgt_init_globstat(&g);
    g.mtree_id = 0x55;
    g.memb_id = 0x200;
    g.unstable = 1;
    for (UCHAR active : {0, 1}) {
        SCOPED_TRACE(int(active));
        ps->lb_active = active;
        const size_t from = read_trace().size();
        Svrmgt_mtree_cb(ps, MTREE_CB_GLOB_STAT, &g, sizeof g, nullptr, nullptr);
        EXPECT_EQ(ps->lb_active, 0);
        const bool dropped = read_trace().find("Tr [mgt-sgs 7]", from) != std::string::npos;
        EXPECT_EQ(dropped, active == 1);
        // Without a balancing in progress the targets stay: a stable status after a membership change then
        // raises no balancing that is not there.
        for (ULONG p = 0; p < SVRMGT_NPART; p++)
            ASSERT_EQ(last->target[p], active ? USHORT(SVRMGT_NHOSTS_NONE) : USHORT(p % 3)) << p;
    }
}

TEST_F(Memb, NeighboursAroundALeaver) {
    constexpr ULONG D = 0x0A000005u;
    struct Case {
        const char* what;
        std::vector<ULONG> ring; // L is the local host
        ULONG leaver;
        UCHAR set_always;
        bool set;
        ULONG p0, s0;
    };
    const Case cases[] = {
        {"successor leaves on a ring of four", {A, L, C, D}, C, 0, true, A, D},
        {"predecessor leaves on a ring of four", {A, L, C, D}, A, 0, true, D, C},
        {"predecessor leaves on a ring of three", {A, L, C}, A, 0, true, 0, C},
        {"successor leaves on a ring of three", {A, L, C}, C, 0, true, 0, A},
        {"the other host of two leaves", {L, B}, B, 0, true, 0, 0},
        {"a host that is no neighbour", {A, L, C, D, B}, D, 0, false, 0, 0},
        {"a host that is no neighbour, handed over anyway", {A, L, C, D, B}, D, 1, true, A, C},
        {"the local host itself", {A, L, C}, L, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        place_ring(c.ring, A, C); // the links before the leave, where they matter
        SVRMGT_NBORS n = Svrmgt_set_nbors(ps, c.leaver, c.set_always);
        EXPECT_EQ(n.set, c.set) << c.what;
        if (c.set) {
            EXPECT_EQ(n.p0, c.p0) << c.what;
            EXPECT_EQ(n.s0, c.s0) << c.what;
        }
        clear_ring();
    }
}

// The links a load-balancing plan hands to the partition layer. A plain plan (mode 0) normally hands the
// commit's links; while a leave is under way every plan but the leaver's own hands those around the leaver,
// so that a plain plan after a heal or a join during the leave does not give the leaver back its place as a
// neighbour (the neighbours would keep replicas there and the leave could never end). A leaver whose leave
// ended in the commit the plan follows is off the ring: the commit's links hold again.
TEST_F(Memb, PlansHandTheLinksAroundACurrentLeaver) {
    struct Case {
        const char* what;
        std::vector<ULONG> ring;
        ULONG p0, s0; // the commit's links
        ULONG leaver;
        UCHAR mode;
        bool set;
        ULONG want_p0, want_s0;
    };
    const Case cases[] = {
        {"a plain plan, no leave", {A, L, C}, A, C, 0, 0, true, A, C},
        {"a plan for a leaver's rebalance, no leave", {A, L, C}, A, C, 0, 2, false, 0, 0},
        {"a plain plan after a heal left a ring of two with the leaver", {L, C}, 0, C, C, 0, true, 0, 0},
        {"the same in a plan for a leaver's rebalance", {L, C}, 0, C, C, 2, true, 0, 0},
        {"a plain plan, the successor leaving on a ring of three", {A, L, C}, A, C, C, 0, true, 0, A},
        {"a plain plan, the predecessor leaving on a ring of four", {A, L, C, B}, A, C, A, 0, true, B, C},
        {"the leaver's own plan hands nothing", {L, C}, 0, C, C, 1, false, 0, 0},
        {"a plain plan at the leaver itself", {A, L, C}, A, C, L, 0, true, A, C},
        {"a plain plan after the leave ended", {A, L}, 0, A, C, 0, true, 0, A},
        {"a rebalance plan after the leave ended", {A, L}, 0, A, C, 2, false, 0, 0},
    };
    for (const Case& c : cases) {
        place_ring(c.ring, c.p0, c.s0);
        ps->plocal->hstat.cur_leaver = c.leaver;
        const SVRMGT_NBORS n = Svrmgt_plan_links(ps, c.mode);
        EXPECT_EQ(n.set, c.set) << c.what;
        if (n.set && c.set) {
            EXPECT_EQ(n.p0, c.want_p0) << c.what;
            EXPECT_EQ(n.s0, c.want_s0) << c.what;
        }
        ps->plocal->hstat.cur_leaver = 0;
        clear_ring();
    }
}

TEST_F(Memb, HostListsReleaseInactiveHostsAndIsolateMissingMembers) {
    agreed(0x66, {A, B, C, L});
    auto m = agreement_bytes(A, 0x66, 0x100, {A, B});
    Svrmgt_receive_mcast(ps, m.data(), ULONG(m.size()));
    ASSERT_EQ(ring(), (std::vector<ULONG>{A, B}));
    // B (a member) and C (inactive) drop out of the tree's list.
    agreed(0x67, {A, L});
    EXPECT_EQ(Svrmgt_lookup_host(ps, C), nullptr);
    ASSERT_NE(Svrmgt_lookup_host(ps, B), nullptr);
    EXPECT_EQ(Svrmgt_lookup_host(ps, B)->hstat.memb_status, SVRMGT_HOST_ISOLATED);
    EXPECT_EQ(ps->mtree_nhosts, 2u);
    EXPECT_EQ(ps->plocal->mtree_index, 1);
    // The loopback address is never added to the configured peers.
    const ULONG peers = ps->plocal->hstat.hinfo.num_peers;
    agreed(0x68, {A, L, SVRMGT_LOOPBACK});
    EXPECT_EQ(ps->plocal->hstat.hinfo.num_peers, peers);
}

// A plan names hosts by their index in the tree's host list. When the tree loses a host, later indexes name
// other hosts (or none), so a plan for the current membership still on its way, made on the old list, is
// dropped: the root makes a new membership for the new list and plans again. A host appended to the list
// moves no index and leaves the plans valid.
TEST_F(Memb, PlansMadeOnAHostListTheTreeHasChangedSinceAreDropped) {
    auto plan = [&](ULONGLONG memb) {
        auto* m = new SVRMGT_PARTMSG();
        m->hdr.code = SVRMGT_MCAST_CODE;
        m->hdr.msg_type = SVRMGT_MCAST_PARTFIX;
        m->hdr.src_host = A;
        m->hdr.version = SVRMGT_MCAST_VERSION;
        m->memb_id = memb;
        for (USHORT& t : m->target)
            t = 2; // every partition mastered by the third host of the list it was made on
        Svrmgt_receive_mcast(ps, m, sizeof *m);
        delete m;
    };
    auto dropped = [&] {
        const std::string t = read_trace();
        size_t n = 0;
        for (size_t at = t.find("Tr [mgt-mrp 0]"); at != std::string::npos;
             at = t.find("Tr [mgt-mrp 0]", at + 1))
            n++;
        return n;
    };
    agreed(0x90, {A, B, L});
    auto m = agreement_bytes(A, 0x90, 0x400, {A, B, L});
    Svrmgt_receive_mcast(ps, m.data(), ULONG(m.size()));
    ASSERT_EQ(ps->memb_id, 0x400u);
    size_t n = dropped();
    plan(0x400);
    EXPECT_EQ(dropped(), n) << "a plan for the current membership and list";
    plan(0x3FF);
    EXPECT_EQ(dropped(), ++n) << "a plan for another membership";
    agreed(0x91, {A, B, L, C});
    plan(0x400);
    EXPECT_EQ(dropped(), n) << "a host appended to the list";
    // B leaves the tree: index 1 now names L and index 2 names C, while the membership is still 0x400.
    agreed(0x92, {A, L, C});
    ASSERT_EQ(ps->memb_id, 0x400u);
    plan(0x400);
    EXPECT_EQ(dropped(), ++n) << "a plan made before a host left the list";
    // The root's next membership, agreed on the new list, brings plans that apply again.
    m = agreement_bytes(A, 0x92, 0x500, {A, L});
    Svrmgt_receive_mcast(ps, m.data(), ULONG(m.size()));
    ASSERT_EQ(ps->memb_id, 0x500u);
    plan(0x500);
    EXPECT_EQ(dropped(), n) << "a plan of the membership agreed on the new list";
}

// The tree hands over its own copy of every multicast it received; the callback frees it, whatever source
// the sender wrote into it. Only the block this host is itself multicasting stays with its sender.
TEST_F(Memb, ReceivedMulticastsAreFreedWhateverSourceTheyName) {
    constexpr unsigned kOrigin = SYS_MEM_ORIGIN_ID_MAX - 1; // no module allocates with it
    LONGLONG mem0 = 0, n0 = 0;
    Sys_mem_origin_totals(kOrigin, &mem0, &n0);
    for (ULONG src : {A, L}) {
        auto m = agreement_bytes(src, 0x66, 0x100, {A, B});
        void* copy = Sys_malloc(m.size(), kOrigin);
        ASSERT_NE(copy, nullptr);
        std::memcpy(copy, m.data(), m.size());
        Svrmgt_mtree_cb(ps, MTREE_CB_USER_MSG, copy, ULONG(m.size()), nullptr, nullptr);
        LONGLONG mem = 0, n = 0;
        Sys_mem_origin_totals(kOrigin, &mem, &n);
        EXPECT_EQ(n, n0) << "source " << std::hex << src;
    }
}

// ---- the request service's lock and the membership threads ----------------------------------------------

// A member whose request service is up, the local host active and a gateway (no partition layer: the local
// host's partitions are what the test writes into its record).
struct MembWithService : Memb {
    void SetUp() override {
        Memb::SetUp();
        Filt_state_init(&ps->filt, 1, L, nullptr);
        Filt_settings_init(&ps->filt, 100000);
        ps->filt_ok = 1;
        MGTI_HOST_INFO& h = ps->plocal->hstat.hinfo;
        h.gateway_ip = MGTI_DEF_GATEWAY_IP;
        h.svr_port = 721;
        h.ssl_svr_port = 724;
        agreed(0x55, {L, A, B});
        ps->memb_known = 1;
        ps->memb_id = 0x200;
        ps->plocal->hstat.memb_status = SVRMGT_HOST_ACTIVE;
        Svrmgt_init_globstat(&g);
        g.mtree_id = 0x55;
        g.memb_id = 0x200;
    }
    void TearDown() override {
        ps->filt_ok = 0;
        Filt_state_cleanup(&ps->filt);
        Memb::TearDown();
    }
    void set_master(ULONG p) {
        Sys_spin_guard lk(&ps->slock);
        Part_map_set(ps->plocal->hstat.pinfo.mast_list, p);
    }
    // The partitions the request service's gateway list names the local host master of.
    std::vector<ULONG> served() {
        Sys_spin_guard lk(&ps->filt.slock);
        std::vector<ULONG> v;
        for (ULONG i = 0; i < ps->filt.ngwy; i++)
            if (ps->filt.gwy_list[i].host == L)
                for (ULONG p = 0; p < SVRMGT_NPART; p++)
                    if (Part_map_test(ps->filt.gwy_list[i].part_map, p))
                        v.push_back(p);
        return v;
    }
    SVRMGT_GLOBSTAT g;
};

// Another thread holds the request service's lock until released (or until a minute has passed, so that a
// caller the lock holds up fails instead of hanging); whether it still held the lock when asked.
struct ServiceLockHolder {
    explicit ServiceLockHolder(FILT_STATE* pf) {
        t = std::thread([this, pf] {
            Spinlock_enter(&pf->slock);
            std::unique_lock<std::mutex> lk(m);
            held = true;
            cv.notify_all();
            cv.wait_for(lk, std::chrono::minutes(1), [this] { return release; });
            held = false;
            lk.unlock();
            Spinlock_exit(&pf->slock);
        });
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [this] { return held; });
    }
    bool still_held() {
        std::lock_guard<std::mutex> lk(m);
        return held;
    }
    void let_go() {
        {
            std::lock_guard<std::mutex> lk(m);
            release = true;
        }
        cv.notify_all();
        if (t.joinable())
            t.join();
    }
    ~ServiceLockHolder() { let_go(); }
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread t;
};

// A member applies the global status on the membership tree's thread that reads the next one from its
// predecessor: while it waits, the statuses behind it go unread and count as missed heartbeats, and after ten
// the member is dropped from the store. When a cut link heals, hundreds of the request service's threads end
// their connections at once and its listener starts new ones, all under the service's lock. A status that
// changes nothing the service holds must be applied without that lock; one that changes the gateway lists
// hands them over.
TEST_F(MembWithService, AGlobalStatusIsAppliedWithoutWaitingForTheRequestServicesLock) {
    set_master(7);
    Svrmgt_mtree_cb(ps, MTREE_CB_GLOB_STAT, &g, sizeof g, nullptr, nullptr);
    ASSERT_EQ(served(), std::vector<ULONG>{7});
    {
        ServiceLockHolder holder(&ps->filt);
        for (int i = 0; i < 3; i++)
            Svrmgt_mtree_cb(ps, MTREE_CB_GLOB_STAT, &g, sizeof g, nullptr, nullptr);
        EXPECT_TRUE(holder.still_held()) << "the global status waited for the request service's lock";
    }
    set_master(9);
    Svrmgt_mtree_cb(ps, MTREE_CB_GLOB_STAT, &g, sizeof g, nullptr, nullptr);
    EXPECT_EQ(served(), (std::vector<ULONG>{7, 9}));
}

// Two threads rebuild the gateway lists at once while the request service's lock is taken: the one that
// finds the other handing over returns at once, and the service ends with the later lists, not with the
// earlier ones handed last.
TEST_F(MembWithService, GatewayListsRebuiltMeanwhileReachTheServiceAndNoCallerWaits) {
    Svrmgt_update_gwy_list(ps);
    ASSERT_TRUE(served().empty());
    ServiceLockHolder holder(&ps->filt);
    set_master(3);
    std::thread first([this] { Svrmgt_update_gwy_list(ps); });
    // The first thread has built its lists and waits for the service's lock.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (bool handing = false; !handing && std::chrono::steady_clock::now() < until;) {
        std::this_thread::yield();
        Sys_spin_guard lk(&ps->slock);
        handing = ps->gwy_handing && !ps->gwy_rebuild;
    }
    set_master(5);
    Svrmgt_update_gwy_list(ps);
    EXPECT_TRUE(holder.still_held()) << "a rebuild waited behind another thread's hand-over";
    holder.let_go();
    first.join();
    EXPECT_EQ(served(), (std::vector<ULONG>{3, 5}));
}

} // namespace

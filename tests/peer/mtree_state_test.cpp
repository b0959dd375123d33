// Membership tree state: record layouts from hand-written bytes, initial state, accessors, parameters, host
// vectors, header checks of received messages, and the commit path that installs host lists.
#include "peer/mtree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

void noop_cb(void*, int, void*, ULONG, void*, void*) {}

// The tree's threads run for the life of the process and keep using its state and queues, so every tree a
// test makes lives on (in the heap) after the test.
struct Tree {
    COMM_STATE& comm;
    MTREE_STATE& t;
    explicit Tree(ULONG host = 0xC0000203u, ULONG epoch = 0x12345678u)
        : comm(*new COMM_STATE{}), t(*new MTREE_STATE{}) {
        Sys_util_init();
        Comm_init(&comm, host);
        Mtree_init(&t, host, 0xFFFFFFFFu, 722, 721, 720, 724, TRUE, noop_cb, nullptr, 250, epoch, &comm);
    }
};

MTREE_HOST_ENTRY entry(ULONG host, USHORT epoch16 = 1) {
    MTREE_HOST_ENTRY e{};
    e.host_id = host;
    e.gateway_ip = 0;
    e.last_seqno = 0xDEADBEEF; // not meaningful to a receiver: the commit sets it
    e.int_port = 722;
    e.svr_port = 721;
    e.secure_svr_port = 724;
    e.epoch16 = epoch16;
    return e;
}

std::vector<MTREE_HOST_ENTRY> hosts(std::initializer_list<ULONG> ids) {
    std::vector<MTREE_HOST_ENTRY> v;
    for (ULONG id : ids)
        v.push_back(entry(id));
    return v;
}

template <class T> T from_bytes(const std::vector<uint8_t>& b) {
    T v;
    EXPECT_EQ(b.size(), sizeof(T));
    memcpy(&v, b.data(), sizeof v);
    return v;
}

} // namespace

TEST(MtreeState, RecordsFromHandWrittenBytes) {
    auto e = from_bytes<MTREE_HOST_ENTRY>({0x03, 0x02, 0x00, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF,
                                           0xFF, 0xFF, 0xD2, 0x02, 0xD1, 0x02, 0xD4, 0x02, 0x34, 0x12});
    EXPECT_EQ(e.host_id, 0xC0000203u);
    EXPECT_EQ(e.gateway_ip, 0xFFFFFFFFu);
    EXPECT_EQ(e.last_seqno, 0xFFFFFFF0u);
    EXPECT_EQ(e.int_port, 722);
    EXPECT_EQ(e.svr_port, 721);
    EXPECT_EQ(e.secure_svr_port, 724);
    EXPECT_EQ(e.epoch16, 0x1234);

    std::vector<uint8_t> h(48, 0);
    auto put = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            h[off + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(0, 0xA5A50C02);
    put(4, 200);
    put(8, 0xC0000201);
    put(12, 3);
    put(16, 1);
    put(20, 39);
    put(24, 1);
    put(28, 0x65000000);
    put(32, 0xC0000201);
    put(36, 0x64000000);
    put(40, 0xC0000202);
    put(44, 60);
    auto m = from_bytes<MTREE_MSGHDR>(h);
    EXPECT_EQ(m.code, MTREE_MSG_CODE);
    EXPECT_EQ(m.version, 200u);
    EXPECT_EQ(m.src_host, 0xC0000201u);
    EXPECT_EQ(m.reserved0, 3u);
    EXPECT_EQ(m.word16, 1u);
    EXPECT_EQ(m.msg_type, MGTMSG_MTREE_MSG);
    EXPECT_EQ(m.msg_subtype, MTREE_MSG_AGMT);
    EXPECT_EQ(m.param, 0x65000000);
    EXPECT_EQ(m.param2, 0xC0000201u);
    EXPECT_EQ(m.word36, 0x64000000u);
    EXPECT_EQ(m.word40, 0xC0000202u);
    EXPECT_EQ(m.len, 60u);

    std::vector<uint8_t> s(104, 0);
    s[0] = 0x78;
    s[7] = 0x12;
    s[8] = 0x05;       // hosts 0 and 2 accounted for
    s[40 + 8] = 1;     // host 64 stable
    s[72 + 31] = 0x80; // host 255 missing
    auto st = from_bytes<MTREE_TREE_STATUS>(s);
    EXPECT_EQ(st.id, 0x1200000000000078ull);
    EXPECT_TRUE(Mtree_host_bit_is_set(st.hvec, 0));
    EXPECT_FALSE(Mtree_host_bit_is_set(st.hvec, 1));
    EXPECT_TRUE(Mtree_host_bit_is_set(st.hvec, 2));
    EXPECT_TRUE(Mtree_host_bit_is_set(st.stable_hvec, 64));
    EXPECT_TRUE(Mtree_host_bit_is_set(st.missing_hvec, 255));
}

TEST(MtreeState, InitialStateAndAccessors) {
    Tree tr;
    MTREE_STATE& t = tr.t;
    EXPECT_EQ(t.code, MTREE_STATE_CODE);
    EXPECT_EQ(t.state, MTREE_IDLE);
    EXPECT_EQ(t.local_hindex, MTREE_NULL_HINDEX);
    EXPECT_EQ(t.pred_hindex, MTREE_NULL_HINDEX);
    EXPECT_EQ(t.next_seqno, 0xFFFFFFF1u);
    EXPECT_EQ(t.max_missing, 10u);
    EXPECT_EQ(t.status_ticks, 1u); // 500 ms / 250 ms - 1
    EXPECT_EQ(t.local_entry.epoch16, 0x5678);
    EXPECT_EQ(t.local_entry.last_seqno, 0xFFFFFFF0u);
    EXPECT_EQ(t.succ[0].succ_hindex, MTREE_FREE_SUCC);
    EXPECT_EQ(t.succ[254].succ_tick_limit, 1u);

    // A second init changes nothing.
    t.max_missing = 42;
    Mtree_init(&t, 0xC0000299u, 0, 1, 2, 3, 4, TRUE, noop_cb, nullptr, 100, 1, &tr.comm);
    EXPECT_EQ(t.max_missing, 42u);
    EXPECT_EQ(t.host_id, 0xC0000203u);

    EXPECT_EQ(Mtree_get_host_index(&t, 0xC0000201u), MTREE_NULL_HINDEX);
    ULONG port = 77;
    EXPECT_EQ(Mtree_get_host_info(&t, 256, &port, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(port, 77u);
    // Only a connected tree takes a new bootstrap list.
    ULONG hl[] = {1, 2};
    EXPECT_EQ(Mtree_update_hlist(&t, hl, 2), -1);
}

TEST(MtreeState, ParametersFollowTheNetworkFactor) {
    Tree tr;
    struct Case {
        ULONG factor, max_missing;
    };
    for (auto c : {Case{100, 10}, Case{50, 20}, Case{5, 100}, Case{255, 10}, Case{10, 100}, Case{20, 50}}) {
        Mtree_set_params(&tr.t, c.factor);
        EXPECT_EQ(tr.t.max_missing, c.max_missing) << c.factor;
        EXPECT_EQ(tr.t.net_perf_factor, c.factor);
    }
    EXPECT_EXIT(
        {
            Sys_set_break_enabled(0);
            Mtree_set_params(&tr.t, 256);
        },
        ::testing::ExitedWithCode(255), "net_perf_factor <= MGTI_MAX_NET_PERF_FACTOR");
}

TEST(MtreeState, HostVectors) {
    ULONGLONG v[MTREE_DEF_HVECSZ] = {};
    for (ULONG i : {0u, 63u, 64u, 130u, 255u})
        Mtree_set_host_bit(v, i);
    EXPECT_EQ(v[0], 0x8000000000000001ull);
    EXPECT_EQ(v[1], 1ull);
    EXPECT_EQ(v[2], 4ull);
    EXPECT_EQ(v[3], 0x8000000000000000ull);
    EXPECT_FALSE(Mtree_host_bit_is_set(v, 1));
    EXPECT_EXIT(
        {
            Sys_set_break_enabled(0);
            Mtree_set_host_bit(v, 256);
        },
        ::testing::ExitedWithCode(255), "index < MTREE_MAX_HOSTS");
}

TEST(MtreeState, HeaderInitAndBadHeadersAreRefused) {
    Tree tr;
    MTREE_MSGHDR h;
    memset(&h, 0xAA, sizeof h);
    Mtree_init_hdr(&tr.t, &h, MTREE_MSG_PING_REQ, 0);
    EXPECT_EQ(h.code, MTREE_MSG_CODE);
    EXPECT_EQ(h.version, 200u);
    EXPECT_EQ(h.src_host, 0xC0000203u);
    EXPECT_EQ(h.reserved0, MTREE_NULL_HINDEX);
    EXPECT_EQ(h.word16, 0u);
    EXPECT_EQ(h.param, 0);
    EXPECT_EQ(h.param2, 0u);
    EXPECT_EQ(h.msg_subtype, MTREE_MSG_PING_REQ);

    // Refused without reading a body (the handle is never touched).
    struct Spoil {
        const char* what;
        void (*f)(MTREE_MSGHDR&);
    };
    for (auto s : {Spoil{"version 199", [](MTREE_MSGHDR& m) { m.version = 199; }},
                   Spoil{"no source", [](MTREE_MSGHDR& m) { m.src_host = 0; }},
                   Spoil{"type 38", [](MTREE_MSGHDR& m) { m.msg_type = 38; }},
                   Spoil{"management code", [](MTREE_MSGHDR& m) { m.code = 0xA5A50C01; }}}) {
        MTREE_MSGHDR m = h;
        m.len = 100;
        s.f(m);
        EXPECT_EQ(Mtree_receive(&tr.t, 0, &m), -1) << s.what;
    }
}

TEST(MtreeState, CommitInstallsListAndTreeLinks) {
    Tree tr(0xC0000203u);
    MTREE_STATE& t = tr.t;
    auto l5 = hosts({0xC0000201, 0xC0000202, 0xC0000203, 0xC0000204, 0xC0000205});
    ASSERT_EQ(Mtree_commit(&t, 100, l5.data(), 5), 1);
    EXPECT_EQ(t.nhosts, 5u);
    EXPECT_EQ(t.local_hindex, 2u);
    EXPECT_EQ(t.is_root, 0);
    EXPECT_EQ(t.pred_hindex, 0u); // 2 -> clear the lowest bit -> 0
    EXPECT_EQ(t.nsucc, 1u);       // 3
    EXPECT_EQ(t.succ[0].succ_hindex, 3u);
    EXPECT_EQ(t.succ[1].succ_hindex, MTREE_FREE_SUCC);
    EXPECT_EQ(t.epoch, 100u);
    for (ULONG i = 0; i < 5; ++i) {
        if (i != 2) {
            EXPECT_EQ(t.mast_hlist[i].last_seqno, 0xFFFFFFF0u) << i;
        }
    }
    EXPECT_EQ(Mtree_get_host_index(&t, 0xC0000205), 4u);
    ULONG svr = 0, intp = 0, gw = 1, sec = 0;
    EXPECT_EQ(Mtree_get_host_info(&t, 4, &svr, &intp, &gw, &sec), 0xC0000205u);
    EXPECT_EQ(svr, 721u);
    EXPECT_EQ(intp, 722u);
    EXPECT_EQ(gw, 0u);
    EXPECT_EQ(sec, 724u);

    // Sequence numbers of user messages follow their hosts into the next list.
    t.mast_hlist[3].last_seqno = 33;
    t.mast_hlist[4].last_seqno = 44;
    auto l4 = hosts({0xC0000201, 0xC0000205, 0xC0000203, 0xC0000204});
    ASSERT_EQ(Mtree_commit(&t, 101, l4.data(), 4), 1);
    EXPECT_EQ(t.mast_hlist[1].last_seqno, 44u);
    EXPECT_EQ(t.mast_hlist[3].last_seqno, 33u);
    EXPECT_EQ(t.local_hindex, 2u);
    // Another run of a host's daemon starts its numbers over; an unknown run (epoch16 0) keeps them.
    auto l4b = l4;
    l4b[1].epoch16 = 2;
    l4b[3].epoch16 = 0;
    ASSERT_EQ(Mtree_commit(&t, 102, l4b.data(), 4), 1);
    EXPECT_EQ(t.mast_hlist[1].last_seqno, 0xFFFFFFF0u);
    EXPECT_EQ(t.mast_hlist[3].last_seqno, 33u);

    // Stale (same root, epoch not newer) and lists without this host change nothing.
    EXPECT_EQ(Mtree_commit(&t, 102, l5.data(), 5), -1);
    EXPECT_EQ(Mtree_commit(&t, 50, l5.data(), 5), -1);
    auto other = hosts({0xC0000201, 0xC0000202});
    EXPECT_EQ(Mtree_commit(&t, 200, other.data(), 2), -1);
    EXPECT_EQ(t.nhosts, 4u);
    EXPECT_EQ(t.epoch, 102u);
    // Another root may install a list with a lower epoch.
    auto l2 = hosts({0xC0000202, 0xC0000203});
    ASSERT_EQ(Mtree_commit(&t, 7, l2.data(), 2), 1);
    EXPECT_EQ(t.local_hindex, 1u);
    EXPECT_EQ(t.pred_hindex, 0u);
    EXPECT_EQ(t.nsucc, 0u);

    Cleanup_hlist(&t);
    EXPECT_EQ(t.nhosts, 0u);
    EXPECT_EQ(t.local_hindex, MTREE_NULL_HINDEX);
    EXPECT_EQ(t.state, MTREE_IDLE);
    EXPECT_EQ(Mtree_get_host_index(&t, 0xC0000202), MTREE_NULL_HINDEX);
}

TEST(MtreeState, RootMembershipIdsIncreaseStrictly) {
    Tree tr(0xC0000201u);
    MTREE_STATE& t = tr.t;
    auto l = hosts({0xC0000201, 0xC0000202, 0xC0000203, 0xC0000204, 0xC0000205, 0xC0000206});
    Mtree_create_new_membership(&t, l.data(), 6);
    EXPECT_TRUE(t.is_root);
    EXPECT_EQ(t.local_hindex, 0u);
    EXPECT_EQ(t.pred_hindex, MTREE_NULL_HINDEX);
    EXPECT_EQ(t.nsucc, 3u); // 1, 2, 4
    EXPECT_EQ(t.succ[0].succ_hindex, 1u);
    EXPECT_EQ(t.succ[1].succ_hindex, 2u);
    EXPECT_EQ(t.succ[2].succ_hindex, 4u);
    EXPECT_EQ(static_cast<ULONG>(t.id), 0xC0000201u);
    ULONGLONG first = t.id;
    Mtree_create_new_membership(&t, l.data(), 5);
    Mtree_create_new_membership(&t, l.data(), 1);
    EXPECT_GT(t.id, first);
    EXPECT_EQ(t.id >> 32, (first >> 32) + 2); // same second: each id one epoch above the last
    EXPECT_EQ(t.last_agmt_id, t.id);          // a group of one has nothing to send down
    EXPECT_EQ(t.nsucc, 0u);
}

// The transport's snapshot of its peers follows every commit: members with their interconnect ports and
// daemon runs; while joining, the hosts it joins through (with this host's own port, no run); nothing of a
// disabled tree.
TEST(MtreeState, PeerSnapshotFollowsTheListTheStateAndTheBootstrapHosts) {
    Tree tr(0xC0000203u);
    MTREE_STATE& t = tr.t;
    EXPECT_FALSE(Mtree_peer_allowed(&t, 0xC0000201));
    auto l = hosts({0xC0000201, 0xC0000203});
    l[0].int_port = 7722;
    l[0].epoch16 = 0x4321;
    ASSERT_EQ(Mtree_commit(&t, 9, l.data(), 2), 1);
    MTREE_PEER e{};
    ASSERT_TRUE(Mtree_peer_lookup(&t, 0xC0000201, &e));
    EXPECT_EQ(e.int_port, 7722);
    EXPECT_EQ(e.epoch16, 0x4321);
    EXPECT_EQ(e.member, 1);
    EXPECT_TRUE(Mtree_peer_allowed(&t, 0xC0000203));
    EXPECT_FALSE(Mtree_peer_allowed(&t, 0xC0000209));
    EXPECT_FALSE(Mtree_peer_allowed(&t, 0));
    Cleanup_hlist(&t);
    EXPECT_FALSE(Mtree_peer_allowed(&t, 0xC0000201));
    // While joining, the hosts it joins through.
    ULONG boot[] = {0xC0000209};
    Sys_spin_guard g(&t.state_lock);
    t.pbootstrap_hlist = boot;
    t.nbootstrap = 1;
    Mtree_publish_peers(&t);
    EXPECT_FALSE(Mtree_peer_allowed(&t, 0xC0000209));
    t.state = MTREE_CONNECTING;
    Mtree_publish_peers(&t);
    ASSERT_TRUE(Mtree_peer_lookup(&t, 0xC0000209, &e));
    EXPECT_EQ(e.int_port, 722);
    EXPECT_EQ(e.epoch16, 0);
    EXPECT_EQ(e.member, 0);
    t.state = MTREE_IDLE;
    t.pbootstrap_hlist = nullptr;
    t.nbootstrap = 0;
    // A disabled tree knows no host.
    ASSERT_EQ(Mtree_commit(&t, 10, l.data(), 2), 1);
    t.enabled = 0;
    Mtree_publish_peers(&t);
    EXPECT_FALSE(Mtree_peer_allowed(&t, 0xC0000201));
    t.enabled = 1;
    Mtree_publish_peers(&t);
    EXPECT_TRUE(Mtree_peer_allowed(&t, 0xC0000201));
}

// Readers of the snapshot take no lock while commits rebuild it: a host that every list holds is always
// found, with its own port, and a host that no list holds never is, however the two interleave.
TEST(MtreeState, PeerSnapshotReadersNeverSeeAHalfBuiltTable) {
    Tree tr(0xC0000203u);
    MTREE_STATE& t = tr.t;
    std::vector<MTREE_HOST_ENTRY> a, b;
    for (ULONG i = 1; i <= 200; ++i) {
        MTREE_HOST_ENTRY e = entry(0xC0000000u + i);
        e.int_port = static_cast<USHORT>(1000 + i);
        (i % 2 ? a : b).push_back(e);
    }
    a.push_back(entry(0xC0000203u));
    b.push_back(entry(0xC0000203u));
    ASSERT_EQ(Mtree_commit(&t, 99, a.data(), static_cast<ULONG>(a.size())), 1);
    std::atomic<bool> stop{false};
    std::atomic<long> wrong{0}, lookups{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                MTREE_PEER e{};
                if (!Mtree_peer_lookup(&t, 0xC0000203u, &e) || e.int_port != 722)
                    wrong++;
                if (Mtree_peer_lookup(&t, 0xC0000999u, &e))
                    wrong++;
                lookups++;
            }
        });
    }
    for (ULONG k = 0; k < 2000; ++k) {
        auto& l = k % 2 ? a : b;
        ASSERT_EQ(Mtree_commit(&t, 100 + k, l.data(), static_cast<ULONG>(l.size())), 1);
    }
    stop = true;
    for (auto& th : readers)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(lookups.load(), 0);
}

TEST(MtreeState, SubtypesNoHostSendsEndTheConnection) {
    Tree tr;
    const ULONG subtypes[] = {MTREE_MSG_NULL, 2, 4, 5, 6, 7, 8, 9, 10, 13, MTREE_MSG_MAX + 1};
    for (ULONG st : subtypes) {
        COMM_HDL hdl = Comm_create_endpoint(&tr.comm, TRUE, FALSE, 0, FALSE);
        ASSERT_NE(hdl, 0u);
        ASSERT_EQ(Comm_hdl_is_valid(&tr.comm, hdl), 1);
        MTREE_MSGHDR h;
        Mtree_init_hdr(&tr.t, &h, MTREE_MSG_PING_REQ, 0);
        h.src_host = 0xC0000201u;
        h.msg_subtype = st;
        EXPECT_EQ(Mtree_receive(&tr.t, hdl, &h), -1) << st;
        EXPECT_EQ(Comm_hdl_is_valid(&tr.comm, hdl), 0) << "connection left open for subtype " << st;
    }
    // A disabled tree refuses everything, and ends the connection like every refusal.
    COMM_HDL hdl = Comm_create_endpoint(&tr.comm, TRUE, FALSE, 0, FALSE);
    MTREE_MSGHDR h;
    Mtree_init_hdr(&tr.t, &h, MTREE_MSG_PING_REQ, 0);
    tr.t.enabled = 0;
    EXPECT_EQ(Mtree_receive(&tr.t, hdl, &h), -1);
    EXPECT_EQ(Comm_hdl_is_valid(&tr.comm, hdl), 0);
    tr.t.enabled = 1;
}

// An agreement naming an epoch with no room above it is refused before its body is read: taking it would
// make the next membership this host creates wrap its epoch to 0.
TEST(MtreeState, AgreementWithAnEpochAtTheTopIsRefused) {
    Tree tr(0xC0000202u);
    auto l = hosts({0xC0000202, 0xC0000201});
    Mtree_create_new_membership(&tr.t, l.data(), 2);
    {
        Sys_spin_guard g(&tr.t.state_lock);
        tr.t.state = MTREE_CONNECTED;
    }
    const ULONGLONG id = tr.t.id;
    for (ULONG epoch : {MTREE_MAX_EPOCH + 1, 0xFFFFFFFFu}) {
        COMM_HDL hdl = Comm_create_endpoint(&tr.comm, TRUE, FALSE, 0, FALSE);
        ASSERT_NE(hdl, 0u);
        MTREE_MSGHDR h;
        Mtree_init_hdr(&tr.t, &h, MTREE_MSG_AGMT, static_cast<ULONG>(2 * sizeof(MTREE_HOST_ENTRY)));
        h.src_host = 0xC0000201u;
        h.param = epoch;
        h.param2 = 0xC0000201u;
        EXPECT_EQ(Mtree_receive(&tr.t, hdl, &h), -1) << std::hex << epoch;
        EXPECT_EQ(Comm_hdl_is_valid(&tr.comm, hdl), 0) << std::hex << epoch;
    }
    EXPECT_EQ(tr.t.id, id);
    Mtree_create_new_membership(&tr.t, l.data(), 2);
    EXPECT_NE(tr.t.id >> 32, 0u);
}

TEST(MtreeState, BootstrapListIsReplacedOnlyWhileConnected) {
    Tree tr(0xC0000203u);
    MTREE_STATE& t = tr.t;
    auto l = hosts({0xC0000201, 0xC0000203});
    ASSERT_EQ(Mtree_commit(&t, 9, l.data(), 2), 1);
    t.state = MTREE_CONNECTED;
    ULONG first[] = {0xC0000201, 0xC0000202, 0xC0000204};
    EXPECT_EQ(Mtree_update_hlist(&t, first, 3), 1);
    ASSERT_EQ(t.nbootstrap, 3u);
    EXPECT_EQ(t.pbootstrap_hlist[2], 0xC0000204u);
    // An empty list changes nothing.
    EXPECT_EQ(Mtree_update_hlist(&t, nullptr, 0), 1);
    EXPECT_EQ(t.nbootstrap, 3u);
    // While idle the old list stays.
    t.state = MTREE_IDLE;
    ULONG second[] = {0xC0000209};
    EXPECT_EQ(Mtree_update_hlist(&t, second, 1), -1);
    ASSERT_EQ(t.nbootstrap, 3u);
    EXPECT_EQ(t.pbootstrap_hlist[0], 0xC0000201u);
    t.state = MTREE_CONNECTED;
    EXPECT_EQ(Mtree_update_hlist(&t, second, 1), 1);
    ASSERT_EQ(t.nbootstrap, 1u);
    EXPECT_EQ(t.pbootstrap_hlist[0], 0xC0000209u);
    // Disabled: refused.
    t.enabled = 0;
    EXPECT_EQ(Mtree_update_hlist(&t, first, 3), -1);
    EXPECT_EQ(t.nbootstrap, 1u);
    t.enabled = 1;
}

// ---- checks of received membership-tree messages ----------------------------------------------------------

// A header is refused when it is not a tree message, names no sender, has a subtype no host sends or a body
// beyond the limit; a message sent straight to this host is refused from another address than its sender,
// while agreements and user messages (which members forward) are judged by their flows.
TEST(MtreeMsg, HeaderChecks) {
    Tree tr;
    constexpr ULONG from = 0xC0000201u;
    struct Case {
        const char* what;
        void (*edit)(MTREE_MSGHDR&);
        ULONG peer;
        MTREE_HDR_FAULT fault;
    } cases[] = {
        {"ping from its sender", [](MTREE_MSGHDR&) {}, from, MTREE_HDR_OK},
        {"version 199", [](MTREE_MSGHDR& h) { h.version = 199; }, from, MTREE_HDR_BAD},
        {"version 201", [](MTREE_MSGHDR& h) { h.version = 201; }, from, MTREE_HDR_OK},
        {"source 0", [](MTREE_MSGHDR& h) { h.src_host = 0; }, 0, MTREE_HDR_BAD},
        {"type 38", [](MTREE_MSGHDR& h) { h.msg_type = 38; }, from, MTREE_HDR_BAD},
        {"management code", [](MTREE_MSGHDR& h) { h.code = MGTMSG_HDR_CODE; }, from, MTREE_HDR_BAD},
        {"join in another host's name", [](MTREE_MSGHDR& h) { h.msg_subtype = MTREE_MSG_CONN_REQ; },
         0xC0000209, MTREE_HDR_SENDER},
        {"leave in another host's name", [](MTREE_MSGHDR& h) { h.msg_subtype = MTREE_MSG_DISCONN_REQ; },
         0xC0000209, MTREE_HDR_SENDER},
        {"promotion in the root's name", [](MTREE_MSGHDR& h) { h.msg_subtype = MTREE_MSG_PROMOTE_REQ; },
         0xC0000209, MTREE_HDR_SENDER},
        {"global status in the predecessor's name",
         [](MTREE_MSGHDR& h) { h.msg_subtype = MTREE_MSG_GLOBSTAT; }, 0xC0000209, MTREE_HDR_SENDER},
        {"late status from an unknown address",
         [](MTREE_MSGHDR& h) { h.msg_subtype = MTREE_MSG_STATUS_LATE; }, 0, MTREE_HDR_SENDER},
        {"forwarded agreement", [](MTREE_MSGHDR& h) { h.msg_subtype = MTREE_MSG_AGMT; }, 0xC0000209,
         MTREE_HDR_OK},
        {"forwarded user message", [](MTREE_MSGHDR& h) { h.msg_subtype = MTREE_MSG_USER; }, 0xC0000209,
         MTREE_HDR_OK},
        {"subtype 0", [](MTREE_MSGHDR& h) { h.msg_subtype = MTREE_MSG_NULL; }, from, MTREE_HDR_SUBTYPE},
        {"subtype 2", [](MTREE_MSGHDR& h) { h.msg_subtype = 2; }, from, MTREE_HDR_SUBTYPE},
        {"a reply as a request", [](MTREE_MSGHDR& h) { h.msg_subtype = MTREE_MSG_PING_RPY; }, from,
         MTREE_HDR_SUBTYPE},
        {"subtype 24", [](MTREE_MSGHDR& h) { h.msg_subtype = MTREE_MSG_MAX + 1; }, from, MTREE_HDR_SUBTYPE},
        {"body of 100,000 bytes",
         [](MTREE_MSGHDR& h) {
             h.msg_subtype = MTREE_MSG_USER;
             h.len = 100000;
         },
         from, MTREE_HDR_OK},
        {"body of 100,001 bytes",
         [](MTREE_MSGHDR& h) {
             h.msg_subtype = MTREE_MSG_USER;
             h.len = 100001;
         },
         from, MTREE_HDR_LEN},
    };
    for (const Case& c : cases) {
        MTREE_MSGHDR h;
        Mtree_init_hdr(&tr.t, &h, MTREE_MSG_PING_REQ, 0);
        h.src_host = from;
        c.edit(h);
        EXPECT_EQ(Mtree_check_hdr(&h, c.peer), c.fault) << c.what;
    }
}

TEST(MtreeMsg, RepliesAndHostLists) {
    Tree tr;
    MTREE_MSGHDR r;
    Mtree_init_hdr(&tr.t, &r, MTREE_MSG_ROOT_RPY, 0);
    EXPECT_TRUE(Mtree_reply_ok(&r, 48, MTREE_MSG_ROOT_RPY));
    EXPECT_FALSE(Mtree_reply_ok(&r, 47, MTREE_MSG_ROOT_RPY));
    EXPECT_FALSE(Mtree_reply_ok(&r, 48, MTREE_MSG_PING_RPY));
    r.version = 199;
    EXPECT_FALSE(Mtree_reply_ok(&r, 48, MTREE_MSG_ROOT_RPY));

    struct Case {
        const char* what;
        std::vector<MTREE_HOST_ENTRY> list;
        ULONG len;
        bool ok;
    };
    auto three = hosts({0xC0000201, 0xC0000202, 0xC0000203});
    auto twice = hosts({0xC0000201, 0xC0000202, 0xC0000201});
    auto zero = hosts({0xC0000201, 0});
    std::vector<MTREE_HOST_ENTRY> full(257);
    for (ULONG i = 0; i < 257; ++i)
        full[i].host_id = 0xC0000000u + i + 1;
    const Case cases[] = {
        {"three hosts", three, 60, true},   {"one host", three, 20, true},
        {"19 bytes", three, 19, false},     {"25 bytes", three, 25, false},
        {"no bytes", three, 0, false},      {"256 hosts", full, 5120, true},
        {"5121 bytes", full, 5121, false},  {"257 hosts", full, 5140, false},
        {"a host twice", twice, 60, false}, {"host id 0", zero, 40, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Mtree_hlist_ok(c.list.data(), c.len), c.ok) << c.what;
}

// A daemon run numbers its user messages from 0xFFFFFFF1, never uses 0xFFFFFFF0 or 0xFFFFFFF1 again after
// wrapping, and receivers drop a number at or before the last one taken, except a new run's first.
TEST(MtreeMsg, SequenceNumbersAndDuplicates) {
    EXPECT_EQ(Mtree_next_seqno(0xFFFFFFF1u), 0xFFFFFFF2u);
    EXPECT_EQ(Mtree_next_seqno(0xFFFFFFEFu), 0xFFFFFFF2u);
    EXPECT_EQ(Mtree_next_seqno(0xFFFFFFFFu), 0u);
    EXPECT_EQ(Mtree_next_seqno(7u), 8u);
    // known: the sender's entry names its daemon's run, so a new run comes with an entry started over.
    struct Case {
        ULONG last, s;
        bool known, dup;
    } cases[] = {
        {0xFFFFFFF0u, 0xFFFFFFF1u, false, false}, // nothing taken yet
        {0xFFFFFFF0u, 0xFFFFFFF1u, true, false},
        {0xFFFFFFF1u, 0xFFFFFFF1u, false, true}, // the first message twice
        {0xFFFFFFF1u, 0xFFFFFFF1u, true, true},
        {0xFFFFFFF1u, 0xFFFFFFF2u, true, false},
        {7, 7, true, true},
        {7, 5, true, true},
        {7, 8, true, false},
        {7, 0xFFFFFFF1u, false, false}, // taken as a new run of the sender
        {7, 0xFFFFFFF1u, true, true},   // the run's first message sent again after its connection failed
        {0xFFFFFFFFu, 0, true, false},  // across the wrap
        {2, 0xFFFFFFFEu, true, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Mtree_umsg_is_dup(c.last, c.s, c.known), c.dup) << c.last << " " << c.s << " " << c.known;
}

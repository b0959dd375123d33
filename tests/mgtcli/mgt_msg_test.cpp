// The management protocol's wire form against bytes written by hand from its layout, and the pure checks the
// library applies to what a daemon sends and to a host record before it is sent.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mgtcli/mgt_cli_int.h"

namespace {

struct Bytes {
    std::vector<uint8_t> b;
    explicit Bytes(size_t n) : b(n, 0) {}
    Bytes& u8(size_t off, uint8_t v) {
        b.at(off) = v;
        return *this;
    }
    Bytes& u32(size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.at(off + i) = uint8_t(v >> (8 * i));
        return *this;
    }
    Bytes& u64(size_t off, uint64_t v) {
        for (int i = 0; i < 8; ++i)
            b.at(off + i) = uint8_t(v >> (8 * i));
        return *this;
    }
    // A reply header: code, version 200, type, result, second value, announced length.
    Bytes& hdr(uint32_t type, int32_t param, uint32_t param2 = 0, uint32_t len = 0) {
        return u32(0, 0xA5A50C01)
            .u32(4, 200)
            .u32(20, type)
            .u32(28, uint32_t(param))
            .u32(32, param2)
            .u32(44, len);
    }
    template <typename T> T as() const {
        EXPECT_EQ(b.size(), sizeof(T));
        T t;
        std::memcpy(&t, b.data(), sizeof t);
        return t;
    }
};

TEST(MgtMsgLayout, RequestHeaderIsZeroedExceptCodeVersionTypeAndArguments) {
    // A host command (type 11) for host 10.0.0.7, command 2 (leave).
    Bytes want(48);
    want.u32(0, 0xA5A50C01).u32(4, 200).u32(20, 11).u32(28, 0x0A000007).u32(32, 2);
    MGTMSG_HDR h = Mgtmsg_request(MGTMSG_HOST_CMD_MSG, LONG(0x0A000007), 2);
    ASSERT_EQ(sizeof h, 48u);
    EXPECT_EQ(std::memcmp(&h, want.b.data(), 48), 0);

    // The close message: a bare header of type 14.
    Bytes close(48);
    close.u32(0, 0xA5A50C01).u32(4, 200).u32(20, 14);
    MGTMSG_HDR c = Mgtmsg_request(MGTMSG_CLOSE_MSG, 0, 0);
    EXPECT_EQ(std::memcmp(&c, close.b.data(), 48), 0);
}

TEST(MgtMsgLayout, HostListReplyAndEntries) {
    Bytes head(52);
    head.hdr(2, 1).u32(48, 3);
    auto h = head.as<MGTMSG_HLIST>();
    EXPECT_EQ(h.hdr.code, MGTMSG_HDR_CODE);
    EXPECT_EQ(h.hdr.msg_type, 2u);
    EXPECT_EQ(h.listsz, 3u);
    EXPECT_EQ(Climgt_decode_hlist(&h), 3u);

    Bytes entry(12);
    entry.u32(0, 0xC0000202).u8(4, 1).u32(8, 3);
    auto e = entry.as<MGTI_HLIST_ENTRY>();
    EXPECT_EQ(e.host_id, 0xC0000202u);
    EXPECT_EQ(e.is_local, 1);
    EXPECT_EQ(e.status, 3u);
}

TEST(MgtMsgLayout, HostInformationReply) {
    Bytes m(2392);
    m.hdr(4, 1)
        .u32(48 + 0, 0xC0000201)     // host_id
        .u32(48 + 4, 0xC0000200)     // net_interface
        .u32(48 + 8, 0xFFFFFF00)     // subnet_mask
        .u32(48 + 12, 0xE0000011)    // mcast_ip
        .u32(48 + 16, 722)           // int_port
        .u32(48 + 20, 721)           // svr_port
        .u32(48 + 24, 720)           // mgt_port
        .u32(48 + 28, 6)             // status
        .u8(48 + 32, 1)              // local flag
        .u8(48 + 33, 1)              // not ready
        .u8(48 + 35, 1)              // accept_secure
        .u32(48 + 92, 0xFFFFFFFF)    // gateway_ip
        .u32(48 + 96, 724)           // secure_svr_port
        .u32(48 + 100, 723)          // secure_mgt_port
        .u8(48 + 118, 0x22)          // flag byte
        .u32(48 + 120, 2)            // num_if
        .u32(48 + 124, 0xC0000201)   // first interface
        .u32(48 + 1136, 0x5)         // extended flags in the last interface slot
        .u32(48 + 1140, 1000)        // objects
        .u64(48 + 1144, 0x100000001) // object memory (KB)
        .u32(48 + 1180, 0x018102F5)  // server version
        .u32(48 + 1212, 0xC0000203)  // event handler
        .u8(48 + 1228, 1)            // use_multicast
        .u32(48 + 1232, 2)           // group hosts
        .u32(48 + 1236, 0xC0000202)
        .u32(48 + 1240, 0xC0000203);
    auto r = m.as<MGTMSG_HINFO>();
    const MGTI_HOST_INFO& h = r.hinfo;
    EXPECT_EQ(h.host_id, 0xC0000201u);
    EXPECT_EQ(h.net_interface, 0xC0000200u);
    EXPECT_EQ(h.int_port, 722u);
    EXPECT_EQ(h.svr_port, 721u);
    EXPECT_EQ(h.disc_port, 720u);
    EXPECT_EQ(h.status, 6u);
    EXPECT_EQ(h.is_local, 1);
    EXPECT_EQ(h.not_ready, 1);
    EXPECT_EQ(h.accept_secure, 1);
    EXPECT_EQ(h.gateway_ip, 0xFFFFFFFFu);
    EXPECT_EQ(h.ssl_svr_port, 724u);
    EXPECT_EQ(h.ssl_mgt_port, 723u);
    EXPECT_EQ(h.param_flags, 0x22);
    EXPECT_EQ(h.num_if, 2u);
    EXPECT_EQ(h.if_list[0], 0xC0000201u);
    EXPECT_EQ(h.if_list[MGTI_EXTRA_FLAGS_INDEX], 5u);
    EXPECT_EQ(h.num_objects, 1000u);
    EXPECT_EQ(h.object_mem_kb, 0x100000001ull);
    EXPECT_EQ(h.server_version, 0x018102F5u);
    EXPECT_EQ(h.event_handler, 0xC0000203u);
    EXPECT_EQ(h.use_multicast, 1);
    EXPECT_EQ(h.num_peers, 2u);
    EXPECT_EQ(h.peers[1], 0xC0000203u);
}

TEST(MgtMsgLayout, StoreInformationReply) {
    Bytes m(192);
    m.hdr(8, 1)
        .u32(48 + 0, 2)
        .u32(48 + 4, 3)
        .u32(48 + 8, 5000)
        .u64(48 + 16, 123456789012ull)
        .u32(48 + 24, 10)
        .u32(48 + 28, 20)
        .u32(48 + 32, 30)
        .u32(48 + 36, 40)
        .u32(48 + 40, 50)
        .u32(48 + 44, 60)
        .u32(48 + 48, 70)
        .u32(48 + 52, 80)
        .u32(48 + 56, 90)
        .u8(48 + 60, 'A');
    auto r = m.as<MGTMSG_STORINFO>();
    const MGTI_STOR_INFO& s = r.storinfo;
    EXPECT_EQ(s.status, 2u);
    EXPECT_EQ(s.num_hosts, 3u);
    EXPECT_EQ(s.num_objects, 5000u);
    EXPECT_EQ(s.object_mem_kb, 123456789012ull);
    EXPECT_EQ(s.reads_per_sec, 10u);
    EXPECT_EQ(s.updates_per_sec, 20u);
    EXPECT_EQ(s.creates_per_sec, 30u);
    EXPECT_EQ(s.deletes_per_sec, 40u);
    EXPECT_EQ(s.num_timed_objects, 50u);
    EXPECT_EQ(s.num_untimed_objects, 60u);
    EXPECT_EQ(s.max_timeout_min, 70u);
    EXPECT_EQ(s.event_posts_per_sec, 80u);
    EXPECT_EQ(s.invokes_per_sec, 90u);
    EXPECT_EQ(s.local_store_name[0], 'A');
}

TEST(MgtMsgLayout, PartitionPerformanceLoadAndRegionReplies) {
    auto part = Bytes(136).hdr(10, 1).u32(48, 1023).as<MGTMSG_PARTINFO>();
    EXPECT_EQ(part.partinfo.partno, 1023u);

    auto perf = Bytes(64).hdr(18, 1).u32(48, 1).u32(52, 2).u32(56, 3).u32(60, 4).as<MGTMSG_PERFINFO>();
    EXPECT_EQ(perf.perfinfo.reads, 1u);
    EXPECT_EQ(perf.perfinfo.updates, 2u);
    EXPECT_EQ(perf.perfinfo.creates, 3u);
    EXPECT_EQ(perf.perfinfo.removes, 4u);

    auto load = Bytes(80).hdr(20, 1).u32(48 + 12, 341).u32(48 + 24, 7).u8(48 + 29, 1).as<MGTMSG_LOADINFO>();
    EXPECT_EQ(load.loadinfo.num_mastered, 341u);
    EXPECT_EQ(load.loadinfo.num_moving, 7u);
    EXPECT_EQ(load.loadinfo.load_balancing, 1);

    auto e = Bytes(16).u8(0, 3).u32(4, 0xC0000202).as<MGTI_HMP_ENTRY>();
    EXPECT_EQ(e.status, MGTI_REGION_MOVING);
    EXPECT_EQ(e.master, 0xC0000202u);
}

TEST(MgtMsgLayout, ClientInformationStatisticsAndCredentialHeader) {
    Bytes m(30664);
    m.hdr(28, 1).u8(48 + 8, 1).u8(48 + 9, 1);
    // Remote store 0 at record offset 24: name, mgt_port, num_gateways, use_store_access, gateway 0.
    m.u8(48 + 24, 'r').u32(48 + 24 + 80, 720).u32(48 + 24 + 84, 1).u8(48 + 24 + 106, 1);
    m.u32(48 + 24 + 112 + 8, 0x0A000005).u32(48 + 24 + 112 + 12, 721);
    // Store access descriptor 0 at record offset 9112: store name at 10, program name at 90.
    m.u8(48 + 9112 + 10, 'r');
    std::memcpy(&m.b[48 + 9112 + 90], "vesk_gcp_adapter.exe", 20);
    auto ci = std::make_unique<MGTMSG_CLIINFO>();
    std::memcpy(ci.get(), m.b.data(), sizeof *ci);
    const MGTI_CLI_INFO& c = ci->cliinfo;
    EXPECT_EQ(c.num_rem_stores, 1);
    EXPECT_EQ(c.rem_info[0].name[0], 'r');
    EXPECT_EQ(c.rem_info[0].mgt_port, 720u);
    EXPECT_EQ(c.rem_info[0].use_store_access, 1);
    EXPECT_EQ(c.rem_info[0].gateways[0].ip, 0x0A000005u);
    EXPECT_EQ(c.rem_info[0].gateways[0].svr_port, 721u);
    EXPECT_STREQ(c.store_acc[0].win_svc, "vesk_gcp_adapter.exe");
    EXPECT_TRUE(Climgt_cliinfo_ok(&c));
    EXPECT_EQ(Climgt_find_store_acc(&c, "r"), 0);

    auto saf = Bytes(16).u32(0, 0xA5A50C03).u32(4, 0).u32(8, 4096).as<MGTMSG_GCPSAF_HDR>();
    EXPECT_TRUE(Climgt_decode_gcpsaf_hdr(&saf, 0));
    EXPECT_FALSE(Climgt_decode_gcpsaf_hdr(&saf, 1)) << "a header for another descriptor";
    saf.len = 4097;
    EXPECT_FALSE(Climgt_decode_gcpsaf_hdr(&saf, 0)) << "longer than a credential file may be";

    Bytes s(856);
    s.hdr(32, 1).u32(48, 1).u8(56, 'x').u32(56 + 80, 2).u32(56 + 92, 17).u8(56 + 96, 1);
    auto st = s.as<MGTMSG_CLISTAT>();
    EXPECT_EQ(st.clistat.num_rem_stores, 1u);
    EXPECT_EQ(st.clistat.stores[0].name[0], 'x');
    EXPECT_EQ(st.clistat.stores[0].status, 2u);
    EXPECT_EQ(st.clistat.stores[0].qlength, 17u);
    EXPECT_EQ(st.clistat.stores[0].sync_all, 1);
}

TEST(MgtMsgLayout, ReplyTypes) {
    struct {
        ULONG request, reply;
    } cases[] = {{1, 2}, {58, 2}, {3, 4}, {5, 6}, {11, 12}, {14, 0}, {15, 16}, {21, 22}, {54, 55}, {56, 57}};
    for (auto c : cases)
        EXPECT_EQ(Mgtmsg_reply_type(c.request), c.reply) << "request " << c.request;
}

// ---- Checks of what a daemon sends
// -------------------------------------------------------------------------

MGTMSG_HDR rpy(uint32_t type, int32_t param, uint32_t param2) {
    return Bytes(48).hdr(type, param, param2).as<MGTMSG_HDR>();
}

TEST(MgtReplyChecks, WholeReplyOfTheExpectedTypeOnly) {
    MGTMSG_HDR ok = rpy(12, 1, 0);
    EXPECT_TRUE(Mgtmsg_reply_ok(&ok, 48, 48, 12));
    EXPECT_FALSE(Mgtmsg_reply_ok(&ok, 47, 48, 12)) << "short read";
    EXPECT_FALSE(Mgtmsg_reply_ok(&ok, 48, 48, 16)) << "another type";
    MGTMSG_HDR tree = ok;
    tree.code = MGTMSG_MTREE_CODE;
    EXPECT_FALSE(Mgtmsg_reply_ok(&tree, 48, 48, 12)) << "membership-tree code";
    MGTMSG_HDR v199 = ok;
    v199.version = 199;
    EXPECT_TRUE(Mgtmsg_reply_ok(&v199, 48, 48, 12)) << "the version of a reply is not checked";
}

TEST(MgtReplyChecks, HostCommandResults) {
    const ULONG host = 0x0A000007;
    struct {
        int32_t param;
        uint32_t param2;
        bool ok;
        int result;
        ULONG errval;
    } cases[] = {
        {1, host, true, 1, 0},        {1, 0, true, 1, 0},
        {1, 0x0A000008, false, 0, 0}, // success for another host
        {-2, 20, true, -114, 20},     {-1, 64, true, -114, 64},
        {-2, 117, true, -114, 117},   {-2, 201, true, -114, 201},
        {-2, 14, true, -114, 14},     {-2, 25, true, -114, 25},
        {-2, 13, false, 0, 0},  // below the command range
        {-2, 26, false, 0, 0},  // above it
        {-1, 207, false, 0, 0}, // past the membership-tree range
        {-3, 0, true, -104, 0},       {-3, host, true, -112, 0},
        {-4, 0, true, -112, 0},       {2, host, false, 0, 0}, // restart never answers a host command
        {-7, 22, true, -114, 0},
    };
    for (auto c : cases) {
        MGTMSG_HDR h = rpy(12, c.param, c.param2);
        Climgt_decoded d = Climgt_decode_host_cmd(&h, host);
        EXPECT_EQ(d.ok, c.ok) << c.param << " " << c.param2;
        if (c.ok) {
            EXPECT_EQ(d.result, c.result) << c.param << " " << c.param2;
            EXPECT_EQ(d.errval, c.errval) << c.param << " " << c.param2;
        }
    }
}

TEST(MgtReplyChecks, HostRecordReadAndChangeResults) {
    const ULONG host = 0xC0000202;
    struct {
        int32_t param;
        uint32_t param2;
        bool ok;
        int result;
    } set_cases[] = {
        {1, host, true, 1},     {2, host, true, 2},  {-1, host, true, -114},    {-3, host, true, -112},
        {-4, host, true, -112}, {-3, 0, true, -104}, {1, 0xC0000203, false, 0}, {-9, host, true, -114},
    };
    for (auto c : set_cases) {
        MGTMSG_HDR h = rpy(6, c.param, c.param2);
        Climgt_decoded d = Climgt_decode_hinfo_set(&h, host);
        EXPECT_EQ(d.ok, c.ok) << c.param << " " << c.param2;
        if (c.ok) {
            EXPECT_EQ(d.result, c.result) << c.param << " " << c.param2;
        }
    }

    auto m = std::make_unique<MGTMSG_HINFO>();
    std::memset(m.get(), 0, sizeof *m);
    m->hdr = rpy(4, -3, 0);
    EXPECT_EQ(Climgt_decode_hinfo_get(m.get(), host).result, -104) << "no such host: an empty record";
    m->hinfo.host_id = host;
    EXPECT_EQ(Climgt_decode_hinfo_get(m.get(), host).result, -112) << "known host that did not answer";
    m->hdr.param = 1;
    EXPECT_EQ(Climgt_decode_hinfo_get(m.get(), host).result, 1);
    EXPECT_EQ(Climgt_decode_hinfo_get(m.get(), MGTI_THIS_HOST).result, 1)
        << "127.0.0.1 names whoever answers";
    EXPECT_FALSE(Climgt_decode_hinfo_get(m.get(), 0xC0000203).ok) << "the record of another host";
    m->hinfo.status = 8;
    EXPECT_FALSE(Climgt_decode_hinfo_get(m.get(), host).ok) << "a status no host has";
    m->hinfo.status = 3;
    m->hinfo.num_if = 255;
    EXPECT_FALSE(Climgt_decode_hinfo_get(m.get(), host).ok) << "more interfaces than the record holds";
    m->hinfo.num_if = 1;
    m->hinfo.num_peers = 257;
    EXPECT_FALSE(Climgt_decode_hinfo_get(m.get(), host).ok) << "more group hosts than the record holds";
}

TEST(MgtReplyChecks, HostListWaitAndStoreTest) {
    MGTMSG_HLIST h{};
    h.hdr = rpy(2, 1, 0);
    for (ULONG n : {0u, 257u}) {
        h.listsz = n;
        EXPECT_EQ(Climgt_decode_hlist(&h), 0u) << n;
    }
    h.listsz = 256;
    EXPECT_EQ(Climgt_decode_hlist(&h), 256u);
    h.hdr.param = -1;
    EXPECT_EQ(Climgt_decode_hlist(&h), 0u) << "a failed host list";

    MGTI_HLIST_ENTRY e[2] = {{1, 1, {}, 7}, {2, 0, {}, 3}};
    EXPECT_TRUE(Climgt_hlist_entries_ok(e, 2));
    e[1].status = 8;
    EXPECT_FALSE(Climgt_hlist_entries_ok(e, 2));
    e[1].status = 0;
    e[1].is_local = 2;
    EXPECT_FALSE(Climgt_hlist_entries_ok(e, 2));

    struct {
        int32_t param;
        uint32_t param2;
        int result;
    } waits[] = {{1, 0xFFFFFFFF, 1}, {1, 0, -104}, {-1, 0xFFFFFFFF, -112}};
    for (auto c : waits) {
        MGTMSG_HDR w = rpy(16, c.param, c.param2);
        EXPECT_EQ(Climgt_decode_await(&w).result, c.result);
    }

    struct {
        int32_t param;
        uint32_t param2;
        int result;
        ULONG errval;
    } tests[] = {{1, 0, 1, 0}, {-7, 21, -114, 21}, {-7, 23, -114, 23}, {-3, 0, -112, 0}};
    for (auto c : tests) {
        MGTMSG_HDR t = rpy(26, c.param, c.param2);
        Climgt_decoded d = Climgt_decode_store_test(&t);
        EXPECT_EQ(d.result, c.result);
        EXPECT_EQ(d.errval, c.errval);
    }
}

// ---- Checks of a host record before it is sent -----------------------------------------------------------

MGTI_HOST_INFO valid_record() {
    MGTI_HOST_INFO h;
    Params_init(&h);
    h.host_id = 0xC0000201;
    h.net_interface = 0xC0000201;
    h.num_peers = 2;
    h.peers[0] = 0xC0000202;
    h.peers[1] = 0xC0000203;
    return h;
}

TEST(MgtHostRecordChecks, FirstRefusalNamesTheErrorValue) {
    struct {
        const char* what;
        void (*change)(MGTI_HOST_INFO&);
        ULONG errval;
    } cases[] = {
        {"host id 0", [](MGTI_HOST_INFO& h) { h.host_id = 0; }, 1},
        {"host id all", [](MGTI_HOST_INFO& h) { h.host_id = 0xFFFFFFFF; }, 1},
        {"no interface", [](MGTI_HOST_INFO& h) { h.net_interface = 0; }, 12},
        {"no mask", [](MGTI_HOST_INFO& h) { h.subnet_mask = 0; }, 2},
        {"multicast 2", [](MGTI_HOST_INFO& h) { h.use_multicast = 2; }, 98},
        {"no multicast address", [](MGTI_HOST_INFO& h) { h.mcast_ip = 0; }, 3},
        {"int_port 0", [](MGTI_HOST_INFO& h) { h.int_port = 0; }, 47},
        {"svr_port 65536", [](MGTI_HOST_INFO& h) { h.svr_port = 65536; }, 4},
        {"mgt_port 0", [](MGTI_HOST_INFO& h) { h.disc_port = 0; }, 5},
        // Equal ports are refused before the interface is looked at.
        {"int_port = svr_port", [](MGTI_HOST_INFO& h) { h.int_port = h.svr_port; }, 9},
        {"svr_port = mgt_port", [](MGTI_HOST_INFO& h) { h.svr_port = h.disc_port; }, 9},
        {"network part 0",
         [](MGTI_HOST_INFO& h) {
             h.net_interface = 0x000000FF;
             h.subnet_mask = 0xFFFFFF00;
         },
         10},
        {"secure port = mgt_port", [](MGTI_HOST_INFO& h) { h.ssl_svr_port = h.disc_port; }, 39},
        {"secure port = int_port", [](MGTI_HOST_INFO& h) { h.ssl_svr_port = h.int_port; }, 39},
        {"no secure port with a gateway",
         [](MGTI_HOST_INFO& h) {
             h.ssl_svr_port = 0;
             h.gateway_ip = 0x0A000001;
         },
         38},
        {"auto_join 2", [](MGTI_HOST_INFO& h) { h.auto_join = 2; }, 8},
        {"query_index_mode 3", [](MGTI_HOST_INFO& h) { h.query_index_mode = 3; }, 92},
        {"257 group hosts", [](MGTI_HOST_INFO& h) { h.num_peers = 257; }, 95},
        {"group host 0", [](MGTI_HOST_INFO& h) { h.peers[1] = 0; }, 96},
        {"group host twice", [](MGTI_HOST_INFO& h) { h.peers[1] = h.peers[0]; }, 97},
    };
    for (auto& c : cases) {
        MGTI_HOST_INFO h = valid_record();
        c.change(h);
        ULONG ev = 0;
        EXPECT_EQ(Climgt_check_hostinfo(&h, &ev), -110) << c.what;
        EXPECT_EQ(ev, c.errval) << c.what;
    }
    MGTI_HOST_INFO h = valid_record();
    h.ssl_svr_port = 0;
    h.gateway_ip = 0; // no gateway, no secure port: accepted
    ULONG ev = 99;
    EXPECT_EQ(Climgt_check_hostinfo(&h, &ev), 1);
    EXPECT_EQ(ev, 0u);
}

// ---- Error values of the service client library's codes
// ----------------------------------------------------

TEST(MgtErrorMapping, CodesMapToTheirErrorValues) {
    struct {
        int code;
        ULONG errval;
    } cases[] = {
        {1, 1},      {-101, 50},  {-106, 51},  {-1431, 52}, {-1432, 53}, {-105, 54},  {-1435, 55},
        {-1436, 56}, {-102, 57},  {-107, 57},  {-1503, 57}, {-114, 58},  {-1501, 58}, {-1428, 59},
        {-108, 61},  {-112, 61},  {-115, 61},  {-120, 61},  {-124, 61},  {-1511, 61}, {-118, 62},
        {-119, 63},  {-117, 64},  {-1508, 64}, {-1425, 65}, {-1426, 66}, {-1403, 67}, {-1406, 68},
        {-1410, 68}, {-1405, 69}, {-1408, 70}, {-1414, 71}, {-1420, 71}, {-1422, 71}, {-1423, 71},
        {-1421, 72}, {-1433, 73}, {-1434, 74}, {-1437, 75}, {-1506, 89}, {-1504, 90}, {-1505, 91},
        {-113, 61},  {-116, 61},  {-125, 61},  {-1411, 61}, {0, 61}, // codes without a row
    };
    for (auto c : cases)
        EXPECT_EQ(Climgt_svccli_get_val_from_err(c.code), c.errval) << c.code;
}

} // namespace

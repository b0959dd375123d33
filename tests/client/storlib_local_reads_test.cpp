// Reads answered from the partitions of this host, for a local client acting as a remote client: the
// gateway list names this host (the scripted service) as the master of partitions 5, 40 and 1000 and
// another host for partitions 12 to 20; nothing else is mastered. The local reads ask only this host's
// partitions; the server list of the partitions fills its gaps.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clmsg_fixture.h"
#include "vesk/vesklib.h"

using namespace vesk_test;

namespace {

constexpr uint32_t kHostId = 0xC000020A;    // this host as the servers know it
constexpr uint32_t kOtherHost = 0xC000020B; // a host never contacted
constexpr uint32_t kApp = 12;
ClmsgFixture* g_fx = nullptr;

std::vector<uint8_t> gateway_list() {
    CLMSG_GINFO e[2]{};
    e[0].code = e[1].code = CLMSG_GINFO_CODE;
    e[0].host = kHostId;
    e[0].port = g_fx->port();
    e[1].host = kOtherHost;
    e[1].port = 1;
    for (uint32_t p : {5u, 40u, 1000u})
        e[0].part_map[p / 32] |= 1u << (p % 32);
    for (uint32_t p = 12; p <= 20; ++p)
        e[1].part_map[p / 32] |= 1u << (p % 32);
    std::vector<uint8_t> out(sizeof e);
    std::memcpy(out.data(), e, sizeof e);
    return out;
}

// What the partitions hold: keys by partition, and which partitions have digital-twin statistics.
FixtureReply local_server(const FixtureRequest& rq) {
    FixtureReply r = ClmsgFixture::reply_to(rq, 1);
    r.hdr.param2 = 3;
    const CLMSG_HDR& h = rq.hdr;
    if (h.msg_type == CLMSG_REPL_GWY_REQ_MSG) {
        r.data = gateway_list();
        r.hdr.param1 = 2;
    } else if (h.msg_type == CLMSG_READ_REQ_MSG && (h.param2 & 0x400)) {
        const uint32_t p = h.key.obj_id.u32_comp[0];
        const uint32_t nkeys = p == 5 ? 2 : p == 40 ? 1 : 0;
        for (uint32_t i = 0; i < nkeys; ++i) {
            VESK_OBJKEY k{};
            k.app_id = kApp;
            k.obj_id.u32_comp[0] = p * 100 + i;
            std::vector<uint8_t> b(sizeof k);
            std::memcpy(b.data(), &k, sizeof k);
            r.data.insert(r.data.end(), b.begin(), b.end());
        }
        r.hdr.data_len = uint32_t(r.data.size());
    } else if (h.msg_type == CLMSG_READ_REQ_MSG && (h.param2 & 0x10000)) {
        const uint32_t p = h.key.obj_id.u32_comp[0];
        if (p == 40 || p == 1000) {
            r.data.assign(16, uint8_t(p & 0xFF));
            r.hdr.data_len = 16;
        } else {
            r.hdr.ret_code = -1; // no statistics in this partition
        }
    }
    return r;
}

class LocalReadsEnv : public ::testing::Environment {
public:
    void SetUp() override {
        g_fx = new ClmsgFixture();
        g_fx->set_host_id(kHostId);
        g_fx->set_handler(local_server);
        char tmpl[] = "/tmp/vesk-client-lclreads-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ofstream(dir_ + "/vesk_params.txt") << "svr_port          " << g_fx->port() << "\n";
        std::ofstream(dir_ + "/vesk_client_params.txt") << "runas_remcli      0\nmax_access_time   2\n";
        setenv("VESK_HOME", (dir_ + "/").c_str(), 1);
        ASSERT_EQ(Vesklib_init(), 1);
    }
    void TearDown() override {
        delete g_fx;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
};

auto* const g_env = ::testing::AddGlobalTestEnvironment(new LocalReadsEnv);

TEST(ClientLocalReads, KeysOfThisHostsPartitions) {
    VESKLIB_HANDLE h = Vesklib_open();
    g_fx->clear();
    VESK_OBJKEY* keys = nullptr;
    ASSERT_EQ(Vesklib_read_local_keys(h, kApp, &keys), 1);
    ASSERT_NE(keys, nullptr);
    std::vector<uint32_t> got;
    for (const VESK_OBJKEY* k = keys; !VESK_OBJKEY_IS_NULL(*k); ++k)
        got.push_back(k->obj_id.u32_comp[0]);
    EXPECT_EQ(got, (std::vector<uint32_t>{500, 501, 4000})) << "the keys end with a null key";
    Vesklib_free(keys);
    std::vector<uint32_t> asked;
    for (auto& r : g_fx->requests_of_type(CLMSG_READ_REQ_MSG)) {
        EXPECT_EQ(r.hdr.key.app_id, kApp);
        EXPECT_EQ(r.hdr.key.flags, VESK_OBJKEY_FLAG_PARTNO);
        EXPECT_EQ(r.hdr.param2, 0x400u);
        asked.push_back(r.hdr.key.obj_id.u32_comp[0]);
    }
    EXPECT_EQ(asked, (std::vector<uint32_t>{5, 40, 1000})) << "this host's partitions only, 32 and above too";
    EXPECT_EQ(Vesklib_read_local_keys(h, kApp, nullptr), -106);
    EXPECT_EQ(Vesklib_read_local_keys(VESKLIB_NULL_HANDLE, kApp, &keys), -102);
    // An answer that is not whole keys is refused and leaves the handle free.
    g_fx->set_handler([](const FixtureRequest& rq) {
        FixtureReply r = local_server(rq);
        if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG && rq.hdr.key.obj_id.u32_comp[0] == 40) {
            r.data.resize(30);
            r.hdr.data_len = 30;
        }
        return r;
    });
    EXPECT_EQ(Vesklib_read_local_keys(h, kApp, &keys), -115);
    EXPECT_EQ(Vesklib_handle_ready(h), 1);
    g_fx->set_handler(local_server);
    Vesklib_close(h);
}

TEST(ClientLocalReads, DigitalTwinStatisticsStartWhereTheLastSearchFoundThem) {
    VESKLIB_HANDLE h = Vesklib_open();
    uint8_t stats[16] = {};
    g_fx->clear();
    ASSERT_EQ(Vesklib_read_local_dt_stats(h, kApp, stats), 1);
    EXPECT_EQ(stats[0], 40) << "partition 5 has none, 40 answers";
    auto reads = g_fx->requests_of_type(CLMSG_READ_REQ_MSG);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].hdr.param2, 0x10000u);
    g_fx->clear();
    ASSERT_EQ(Vesklib_read_local_dt_stats(h, kApp, stats), 1);
    reads = g_fx->requests_of_type(CLMSG_READ_REQ_MSG);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].hdr.key.obj_id.u32_comp[0], 40u) << "the search begins at the partition found last";
    EXPECT_EQ(Vesklib_read_local_dt_stats(h, kApp, nullptr), -106);
    Vesklib_close(h);
}

// A partition that moved away from this host answers -21: the search goes on in the next partition on the
// same connection. A host without a twin grid of the application answers -4, which ends the search.
TEST(ClientLocalReads, DigitalTwinStatisticsPassPartitionsThatMovedAway) {
    VESKLIB_HANDLE h = Vesklib_open();
    uint8_t stats[16] = {};
    g_fx->set_handler([](const FixtureRequest& rq) {
        FixtureReply r = local_server(rq);
        if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG && (rq.hdr.param2 & 0x10000) &&
            rq.hdr.key.obj_id.u32_comp[0] != 1000) {
            r.data.clear();
            r.hdr.data_len = 0;
            r.hdr.ret_code = -21;
        }
        return r;
    });
    VESK_OBJKEY* keys = nullptr;
    ASSERT_EQ(Vesklib_read_local_keys(h, kApp, &keys), 1); // the handle's connection is open
    Vesklib_free(keys);
    const int conns = g_fx->connections();
    g_fx->clear();
    ASSERT_EQ(Vesklib_read_local_dt_stats(h, kApp, stats), 1);
    EXPECT_EQ(stats[0], 1000 & 0xFF);
    EXPECT_GE(g_fx->requests_of_type(CLMSG_READ_REQ_MSG).size(), 2u) << "a partition that moved was passed";
    EXPECT_EQ(g_fx->connections(), conns) << "the -21 answers keep the connection";
    EXPECT_EQ(Vesklib_handle_ready(h), 1);
    g_fx->set_handler([](const FixtureRequest& rq) {
        FixtureReply r = local_server(rq);
        if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG && (rq.hdr.param2 & 0x10000)) {
            r.data.clear();
            r.hdr.data_len = 0;
            r.hdr.ret_code = -4;
        }
        return r;
    });
    g_fx->clear();
    EXPECT_EQ(Vesklib_read_local_dt_stats(h, kApp, stats), -109);
    EXPECT_EQ(g_fx->requests_of_type(CLMSG_READ_REQ_MSG).size(), 1u);
    g_fx->set_handler(local_server);
    Vesklib_close(h);
}

TEST(ClientLocalReads, ServerListFillsItsGaps) {
    std::vector<uint32_t> map(1024, 0);
    ASSERT_EQ(Vesklib_get_partmap(map.data()), 1);
    EXPECT_EQ(map[4], 0u);
    EXPECT_EQ(map[6], 0u);
    ASSERT_EQ(Vesklib_get_ip_list(map.data()), 1);
    // This host's gateway is reached at 127.0.0.1 or at its own address.
    const uint32_t here = map[5];
    EXPECT_TRUE(here == kHostId || here == 0x7F000001u) << here;
    EXPECT_EQ(map[4], 0u) << "entries before the first known server stay 0";
    EXPECT_EQ(map[6], here) << "a gap takes the server before it";
    EXPECT_EQ(map[12], kOtherHost);
    EXPECT_EQ(map[39], kOtherHost);
    EXPECT_EQ(map[40], here);
    EXPECT_EQ(map[1023], here);
    EXPECT_EQ(Vesklib_get_remcli_gwy_verno() > 0, true);
}

} // namespace

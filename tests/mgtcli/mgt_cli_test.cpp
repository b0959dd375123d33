// The management library against the scripted management peer, in local mode: the library starts once per
// process with a VESK_HOME whose host parameters name the peer's port, and every test starts from a fresh
// daemon model.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "mgt_env.h"
#include "mgt_peer.h"
#include "mgtcli/mgt_cli_int.h"

using namespace std::chrono_literals;
using vesk_test::header_bytes;
using vesk_test::MgtPeer;
using vesk_test::PeerReply;
using vesk_test::PeerRequest;

namespace {

MgtPeer* g_peer = nullptr;
vesk_test::TempHome* g_home = nullptr;

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        g_home = new vesk_test::TempHome();
        g_peer = new MgtPeer();
        g_home->write_host_params(g_peer->port());
        setenv("VESK_HOME", g_home->home().c_str(), 1);
        ASSERT_EQ(Climgt_init(), 1);
    }
    void TearDown() override {
        Climgt_cleanup();
        delete g_peer;
        delete g_home;
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Env);

class MgtLib : public ::testing::Test {
protected:
    void SetUp() override { g_peer->reset(); }
    MgtPeer& peer() { return *g_peer; }
};

template <typename T> void append(std::vector<uint8_t>& v, const T& x) {
    const auto* p = reinterpret_cast<const uint8_t*>(&x);
    v.insert(v.end(), p, p + sizeof x);
}

size_t count_type(MgtPeer& p, uint32_t type) {
    return p.requests_of_type(type).size();
}

TEST_F(MgtLib, StartedOnceWithItsVersion) {
    EXPECT_EQ(Climgt_init(), 1) << "a second start reports the started library";
    EXPECT_EQ(Climgt_init_ex(0), 1);
    EXPECT_EQ(Climgt_get_version(), 0x018102F5u);
    EXPECT_FALSE(climgt.is_remcli);
    EXPECT_EQ(climgt.mgt_addr.load(), 0x7F000001u);
    EXPECT_NE(climgt.rclihdl, climgt.wclihdl);
    EXPECT_LT(climgt.rclihdl, 64u);
    EXPECT_LT(climgt.wclihdl, 64u);
}

TEST_F(MgtLib, RetrySettingsWithinTheirLimits) {
    struct {
        int ntries, wait;
        int rc;
    } cases[] = {{0, 5, -104}, {11, 5, -104}, {4, 31, -104}, {10, 30, 1}, {1, 0, 1}};
    for (auto c : cases)
        EXPECT_EQ(Climgt_set_retry_params(c.ntries, c.wait), c.rc) << c.ntries << " " << c.wait;
    ASSERT_EQ(Climgt_set_retry_params(10, 30), 1);
    EXPECT_EQ(climgt.ntries.load(), 10);
    EXPECT_EQ(climgt.retry_wait_ms.load(), 30000);
    ASSERT_EQ(Climgt_set_retry_params(4, 1), 1);
}

TEST_F(MgtLib, HandleTableHoldsSixtyFourHandles) {
    EXPECT_EQ(Climgt_open(0), CLIMGT_NULL_HANDLE);
    EXPECT_EQ(Climgt_close(CLIMGT_NULL_HANDLE), -106);
    EXPECT_EQ(Climgt_free_handle(CLIMGT_NULL_HANDLE), -106);

    std::vector<CLIMGT_HANDLE> opened;
    for (int i = 0; i < 64; ++i) {
        CLIMGT_HANDLE h = Climgt_open(MGTI_THIS_HOST);
        if (h == CLIMGT_NULL_HANDLE)
            break;
        opened.push_back(h);
    }
    // Two handles are the library's own (and the store-information thread may hold one).
    EXPECT_GE(opened.size(), 61u);
    EXPECT_LE(opened.size(), 62u);
    EXPECT_EQ(Climgt_open(MGTI_THIS_HOST), CLIMGT_NULL_HANDLE) << "a full table";
    for (CLIMGT_HANDLE h : opened)
        EXPECT_EQ(Climgt_close(h), 1);
    EXPECT_EQ(Climgt_close(opened[0]), -106) << "closed already";

    // An idle handle given back is handed out again, once.
    CLIMGT_HANDLE h = Climgt_open(MGTI_THIS_HOST);
    ASSERT_NE(h, CLIMGT_NULL_HANDLE);
    EXPECT_EQ(Climgt_free_handle(h), 1);
    EXPECT_EQ(Climgt_free_handle(h), -106) << "given back twice";
    EXPECT_EQ(Climgt_get_handle(), h);
    EXPECT_EQ(Climgt_free_handle(climgt.rclihdl), -106) << "the library's own handle";
    EXPECT_EQ(Climgt_close(h), 1);
}

TEST_F(MgtLib, ClosedReadingHandleReconnectsOnTheNextRequest) {
    // Told apart by the connection each request arrives on: connections and close messages of earlier tests'
    // handles may still reach the peer meanwhile, so counts of either would not show it.
    MGTI_HLIST_ENTRY e[4];
    ASSERT_EQ(Climgt_get_hostlist(e, 4), 1);
    const int reading = peer().requests_of_type(MGTMSG_HLIST_GET_MSG).at(0).conn;
    EXPECT_EQ(Climgt_close(climgt.rclihdl), 1);
    EXPECT_EQ(Climgt_get_hostlist(e, 4), 1);
    const auto lists = peer().requests_of_type(MGTMSG_HLIST_GET_MSG);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_NE(lists[1].conn, reading) << "the next request opens a new connection";
    auto closed_reading = [&] {
        for (const PeerRequest& rq : peer().requests_of_type(MGTMSG_CLOSE_MSG))
            if (rq.conn == reading)
                return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!closed_reading() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(closed_reading()) << "the close message goes out on the reading connection";
}

TEST_F(MgtLib, HostListRecordsTheLocalHostFromTheWholeList) {
    peer().add_host(0x0A000001, MGTI_HOST_ACTIVE); // 10.0.0.1 sorts before the peer's own 127.1.0.2
    peer().add_host(0xC0000209, MGTI_HOST_INACTIVE);
    climgt.cac_lcl_host_id = 0;
    MGTI_HLIST_ENTRY e[MGTI_MAX_NHOSTS];
    std::memset(e, 0xEE, sizeof e);
    EXPECT_EQ(Climgt_get_hostlist(e, 1), 1);
    EXPECT_EQ(e[0].host_id, 0x0A000001u);
    EXPECT_EQ(e[0].status, uint32_t(MGTI_HOST_ACTIVE));
    EXPECT_EQ(e[1].host_id, 0xEEEEEEEEu) << "only the capacity is copied";
    EXPECT_EQ(climgt.cac_lcl_host_id.load(), peer().local_id());

    ASSERT_EQ(Climgt_get_hostlist(e, MGTI_MAX_NHOSTS), 3);
    EXPECT_EQ(e[1].is_local, 1);
    EXPECT_EQ(e[1].status, uint32_t(MGTI_HOST_NOT_CONNECTED));
    EXPECT_EQ(e[2].host_id, 0xC0000209u);

    EXPECT_EQ(Climgt_get_hostlist(e, 0), -104);
    EXPECT_EQ(Climgt_get_hostlist(e, 257), -104);
}

TEST_F(MgtLib, HostInformation) {
    peer().add_host(0xC0000202, MGTI_HOST_ACTIVE);
    peer().add_host(0xC0000203, MGTI_HOST_ACTIVE, false);
    MGTI_HOST_INFO h;

    peer().clear_requests();
    EXPECT_EQ(Climgt_get_hostinfo(MGTI_ALL_HOSTS, &h), -104);
    EXPECT_EQ(Climgt_get_hostinfo(0, &h), -104);
    EXPECT_TRUE(peer().requests().empty()) << "refused before anything is sent";

    EXPECT_EQ(Climgt_get_hostinfo(0x0A000001, &h), -104) << "a host the daemon does not know";
    EXPECT_EQ(Climgt_get_hostinfo(0xC0000203, &h), -112) << "a host that does not answer";
    ASSERT_EQ(Climgt_get_hostinfo(0xC0000202, &h), 1);
    EXPECT_EQ(h.host_id, 0xC0000202u);
    EXPECT_EQ(h.is_local, 0);

    climgt.cac_lcl_netif = 0;
    ASSERT_EQ(Climgt_get_hostinfo(MGTI_THIS_HOST, &h), 1);
    EXPECT_EQ(h.host_id, peer().local_id());
    EXPECT_EQ(h.status, uint32_t(MGTI_HOST_NOT_CONNECTED));
    EXPECT_EQ(h.build_number, 0) << "the build field is cleared for the caller";
    EXPECT_EQ(climgt.cac_lcl_netif.load(), h.net_interface) << "the local host's identity is cached";
}

TEST_F(MgtLib, HostRecordChecksComeBeforeAnythingIsSent) {
    MGTI_HOST_INFO h;
    ASSERT_EQ(Climgt_get_hostinfo(MGTI_THIS_HOST, &h), 1);
    peer().clear_requests();

    MGTI_HOST_INFO bad = h;
    bad.int_port = bad.svr_port;
    bad.net_interface = 0x0AFEFE01; // also not an interface of this host: the port check comes first
    EXPECT_EQ(Climgt_set_hostinfo(&bad), -110);
    EXPECT_EQ(Climgt_get_last_errval(), 9u);

    bad = h;
    bad.ssl_svr_port = 0;
    bad.gateway_ip = 0x0A000001;
    EXPECT_EQ(Climgt_set_hostinfo(&bad), -110);
    EXPECT_EQ(Climgt_get_last_errval(), 38u);

    // A record for the local host must name one of this host's networks.
    bad = h;
    bad.net_interface = 0x0AFEFE01; // 10.254.254.1
    EXPECT_EQ(Climgt_set_hostinfo(&bad), -110);
    EXPECT_EQ(Climgt_get_last_errval(), 11u);
    EXPECT_EQ(count_type(peer(), MGTMSG_HINFO_SET_MSG), 0u);
}

TEST_F(MgtLib, HostRecordChangeRefusedOnAnActiveHost) {
    peer().form_group();
    peer().set_status(peer().local_id(), MGTI_HOST_ACTIVE);
    MGTI_HOST_INFO h;
    ASSERT_EQ(Climgt_get_hostinfo(MGTI_THIS_HOST, &h), 1);
    h.net_interface = 0x7F000001;
    h.svr_port = 7000;
    EXPECT_EQ(Climgt_set_hostinfo(&h), -114);
    auto sent = peer().requests_of_type(MGTMSG_HINFO_SET_MSG);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body.size(), sizeof(MGTI_HOST_INFO));
    MGTI_HOST_INFO body;
    std::memcpy(&body, sent[0].body.data(), sizeof body);
    EXPECT_EQ(body.build_number, 385) << "the record goes out with this build";
    EXPECT_EQ(h.build_number, 385) << "and so does the caller's";
    EXPECT_EQ(uint32_t(sent[0].hdr.param), h.host_id);
}

TEST_F(MgtLib, StoreInformationComesFromTheCacheWithinFiveSeconds) {
    // The requests of this test's own connection (the cache thread has one of its own).
    MGTI_HLIST_ENTRY e[4];
    ASSERT_EQ(Climgt_get_hostlist(e, 4), 1);
    const int conn = peer().requests_of_type(MGTMSG_HLIST_GET_MSG).back().conn;
    auto mine = [&] {
        size_t n = 0;
        for (const PeerRequest& r : peer().requests_of_type(MGTMSG_STORINFO_GET_MSG))
            n += r.conn == conn;
        return n;
    };
    Climgt_storinfo_invalidate();
    MGTI_STOR_INFO s1, s2;
    ASSERT_EQ(Climgt_get_storinfo(&s1), 1);
    EXPECT_EQ(s1.status, uint32_t(MGTI_STORE_UNKNOWN)) << "a daemon in no host group";
    EXPECT_EQ(mine(), 1u);
    // The cache thread fills the cache after its first period; the next request is answered from it.
    Climgt_storinfo_invalidate();
    ASSERT_EQ(Climgt_get_storinfo(&s2), 1);
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        MGTI_STOR_INFO s3;
        const size_t before = mine();
        ASSERT_EQ(Climgt_get_storinfo(&s3), 1);
        if (mine() == before)
            break; // answered without traffic
        std::this_thread::sleep_for(200ms);
    }
    const size_t before = mine();
    MGTI_STOR_INFO s4;
    ASSERT_EQ(Climgt_get_storinfo(&s4), 1);
    EXPECT_EQ(mine(), before);
}

TEST_F(MgtLib, PartitionInformationRefusedReadsOnlyTheHeader) {
    MGTI_PART_INFO p;
    EXPECT_EQ(Climgt_get_partinfo(1024, &p), -104);
    EXPECT_EQ(Climgt_get_partinfo(5, &p), -112);
    MGTI_HLIST_ENTRY e[4];
    EXPECT_EQ(Climgt_get_hostlist(e, 4), 1) << "the connection is still in step";

    // A daemon that serves partition information: the record must be for the partition asked for.
    std::vector<uint8_t> good = header_bytes(MGTMSG_PARTINFO_GET_RPY_MSG, 1, 0);
    MGTI_PART_INFO rec{};
    rec.partno = 5;
    rec.data[0] = 0x42;
    append(good, rec);
    peer().set_handler(MgtPeer::reply_to(MGTMSG_PARTINFO_GET_MSG, good));
    ASSERT_EQ(Climgt_get_partinfo(5, &p), 1);
    EXPECT_EQ(p.data[0], 0x42);
    EXPECT_EQ(Climgt_get_partinfo(6, &p), -117) << "the record of another partition";
}

TEST_F(MgtLib, PerformanceLoadAndRegionMap) {
    MGTI_PERF_INFO perf;
    ASSERT_EQ(Climgt_get_perfinfo(&perf), 1);
    EXPECT_EQ(perf.reads, 11u);
    EXPECT_EQ(perf.removes, 44u);
    MGTI_LOAD_INFO load;
    EXPECT_EQ(Climgt_get_loadinfo_hdl(climgt.rclihdl, &load), 1);

    auto map = std::make_unique<MGTI_HMP_ENTRY[]>(MGTI_MAX_NPART);
    ASSERT_EQ(Climgt_get_hmp_status(map.get()), 1);
    EXPECT_EQ(map[0].status, MGTI_REGION_UNKNOWN);
    EXPECT_EQ(map[1023].status, MGTI_REGION_UNKNOWN);
    peer().form_group();
    peer().set_status(peer().local_id(), MGTI_HOST_ACTIVE);
    ASSERT_EQ(Climgt_get_hmp_status(map.get()), 1);
    EXPECT_EQ(map[1023].status, MGTI_REGION_READY);
    EXPECT_EQ(map[1023].master, peer().local_id());
}

TEST_F(MgtLib, HostCommands) {
    peer().add_host(0xC0000202, MGTI_HOST_INACTIVE, false);
    peer().clear_requests();
    EXPECT_EQ(Climgt_cmd_host(MGTI_THIS_HOST, 12), -104);
    EXPECT_EQ(Climgt_cmd_host(MGTI_ALL_HOSTS, MGTI_CMD_NEW_KEYPAIR), -104)
        << "key pairs only through this host";
    EXPECT_EQ(Climgt_cmd_host(0, MGTI_CMD_JOIN), -104);
    EXPECT_TRUE(peer().requests().empty());

    EXPECT_EQ(Climgt_cmd_host(MGTI_THIS_HOST, MGTI_CMD_JOIN), -114) << "no host group yet";
    EXPECT_EQ(Climgt_get_last_errval(), 201u);
    EXPECT_EQ(Climgt_get_last_errval(), 0u) << "handed out once";

    EXPECT_EQ(Climgt_cmd_host(MGTI_THIS_HOST, MGTI_CMD_GROUP_CREATE), 1);
    EXPECT_EQ(Climgt_cmd_host(MGTI_THIS_HOST, MGTI_CMD_LEAVE), -114);
    EXPECT_EQ(Climgt_get_last_errval(), 19u);
    EXPECT_EQ(Climgt_cmd_host(MGTI_THIS_HOST, MGTI_CMD_JOIN), 1);
    EXPECT_EQ(peer().status_of(peer().local_id()), uint32_t(MGTI_HOST_JOINING));

    EXPECT_EQ(Climgt_cmd_host(0x0A000001, MGTI_CMD_JOIN), -104) << "a host the daemon does not know";
    EXPECT_EQ(Climgt_cmd_host(0xC0000202, MGTI_CMD_JOIN), -112) << "a host that does not answer";

    // A restart of this host by its own address goes to the daemon that answers.
    MGTI_HLIST_ENTRY e[4];
    ASSERT_GE(Climgt_get_hostlist(e, 4), 1);
    peer().clear_requests();
    EXPECT_EQ(Climgt_cmd_host(peer().local_id(), MGTI_CMD_RESTART), 1);
    EXPECT_EQ(Climgt_cmd_host(peer().local_id(), MGTI_CMD_RESTART_NOW), 1);
    auto sent = peer().requests_of_type(MGTMSG_HOST_CMD_MSG);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(uint32_t(sent[0].hdr.param), MGTI_THIS_HOST);
    EXPECT_EQ(uint32_t(sent[1].hdr.param), peer().local_id()) << "only the leaving restart is redirected";
}

// Replies that break the protocol close the connection and fail the request; the next request reconnects.
TEST_F(MgtLib, RepliesThatBreakTheProtocolFailTheRequestOnly) {
    MGTI_HLIST_ENTRY entry{0xC0000201, 1, {}, 9}; // status 9: no host has it
    std::vector<uint8_t> bad_status = header_bytes(MGTMSG_HLIST_RPY_MSG, 1, 0);
    append(bad_status, uint32_t(1));
    append(bad_status, entry);
    std::vector<uint8_t> listsz0 = header_bytes(MGTMSG_HLIST_RPY_MSG, 1, 0);
    append(listsz0, uint32_t(0));
    std::vector<uint8_t> listsz300 = header_bytes(MGTMSG_HLIST_RPY_MSG, 1, 0);
    append(listsz300, uint32_t(300));
    std::vector<uint8_t> short_list = header_bytes(MGTMSG_HLIST_RPY_MSG, 1, 0);
    append(short_list, uint32_t(2));
    append(short_list, entry); // one entry of two, then the connection ends

    auto padded = [](std::vector<uint8_t> v) {
        append(v, uint32_t(1)); // a whole host-list head
        return v;
    };
    struct {
        const char* what;
        uint32_t type;
        std::vector<uint8_t> bytes;
        bool close_after; // the daemon ends the connection after these bytes
    } cases[] = {
        {"host list answered with another type", MGTMSG_HLIST_GET_MSG,
         padded(header_bytes(MGTMSG_HOST_CMD_RPY_MSG, 1, 0)), false},
        {"membership-tree code", MGTMSG_HLIST_GET_MSG,
         padded(header_bytes(MGTMSG_HLIST_RPY_MSG, 1, 0, MGTMSG_MTREE_CODE)), false},
        {"empty host list", MGTMSG_HLIST_GET_MSG, listsz0, false},
        {"host list longer than 256", MGTMSG_HLIST_GET_MSG, listsz300, false},
        {"host status out of range", MGTMSG_HLIST_GET_MSG, bad_status, false},
        {"host list cut short", MGTMSG_HLIST_GET_MSG, short_list, true},
        {"short header", MGTMSG_HLIST_GET_MSG, std::vector<uint8_t>(20, 0), true},
        {"refusal with an impossible error value", MGTMSG_HOST_CMD_MSG,
         header_bytes(MGTMSG_HOST_CMD_RPY_MSG, -2, 999), false},
        {"restart answering a host command", MGTMSG_HOST_CMD_MSG,
         header_bytes(MGTMSG_HOST_CMD_RPY_MSG, 2, MGTI_THIS_HOST), false},
    };
    for (auto& c : cases) {
        peer().set_handler(MgtPeer::reply_to(c.type, c.bytes, c.close_after));
        MGTI_HLIST_ENTRY e[MGTI_MAX_NHOSTS];
        int rc = c.type == MGTMSG_HLIST_GET_MSG ? Climgt_get_hostlist(e, MGTI_MAX_NHOSTS)
                                                : Climgt_cmd_host(MGTI_THIS_HOST, MGTI_CMD_JOIN);
        EXPECT_EQ(rc, -117) << c.what;
        peer().set_handler(nullptr);
        EXPECT_EQ(Climgt_get_hostlist(e, MGTI_MAX_NHOSTS), 1) << c.what << ": the next request reconnects";
    }
}

TEST_F(MgtLib, HostChangeWait) {
    EXPECT_EQ(Climgt_await_host_change(0x0A000001), -104);
    EXPECT_EQ(Climgt_await_host_change(0), -104);

    // After any connection of the library was closed the wait returns at once: a change may have been missed.
    CLIMGT_HANDLE h = Climgt_open(MGTI_THIS_HOST);
    ASSERT_NE(h, CLIMGT_NULL_HANDLE);
    ASSERT_EQ(Climgt_close(h), 1);
    peer().clear_requests();
    EXPECT_EQ(Climgt_await_host_change(MGTI_ALL_HOSTS), 1);
    EXPECT_EQ(count_type(peer(), MGTMSG_AWAIT_CHG_MSG), 0u);

    // A wait returns at once for a change its connection has not seen yet: see one through first.
    peer().set_status(peer().local_id(), MGTI_HOST_NOT_CONNECTED);
    ASSERT_EQ(Climgt_await_host_change(MGTI_ALL_HOSTS), 1);

    // Otherwise it blocks until the daemon sees a host's status change.
    auto waiter = std::async(std::launch::async, [] { return Climgt_await_host_change(MGTI_ALL_HOSTS); });
    ASSERT_TRUE(peer().wait_for(MGTMSG_AWAIT_CHG_MSG, 1, 10s));
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "nothing changed yet";
    // Requests on the reading handle go on meanwhile.
    MGTI_HLIST_ENTRY e[4];
    EXPECT_EQ(Climgt_get_hostlist(e, 4), 1);
    peer().add_host(0xC0000202, MGTI_HOST_INACTIVE);
    EXPECT_EQ(waiter.get(), 1);
}

TEST_F(MgtLib, StoreClearTestAndManagementCommands) {
    EXPECT_EQ(Climgt_clear_store(), 1);
    EXPECT_EQ(Climgt_test_store(), -114) << "no host group";
    EXPECT_EQ(Climgt_get_last_errval(), 21u);
    peer().set_handler(
        MgtPeer::reply_to(MGTMSG_STORE_TEST_MSG, header_bytes(MGTMSG_STORE_TEST_RPY_MSG, -7, 23)));
    EXPECT_EQ(Climgt_test_store(), -114);
    EXPECT_EQ(Climgt_get_last_errval(), 23u);
    peer().set_handler(
        MgtPeer::reply_to(MGTMSG_STORE_CLEAR_MSG, header_bytes(MGTMSG_STORE_CLEAR_RPY_MSG, -3, 0)));
    EXPECT_EQ(Climgt_clear_store(), -112);

    uint32_t epoch = 0;
    EXPECT_EQ(Climgt_mgt_cmd(MGTI_MGT_CMD_DEBUG, 9, &epoch), 1);
    EXPECT_EQ(epoch, 0x5EEDu);
    EXPECT_EQ(Climgt_mgt_cmd(7, 0, &epoch), -114);
    EXPECT_EQ(Climgt_mgt_cmd(MGTI_MGT_CMD_NONE, 0, nullptr), 1) << "the value is optional";
}

// An announced reply body binds its handle until it is read or discarded.
TEST_F(MgtLib, AnnouncedBodies) {
    std::vector<uint8_t> list = header_bytes(MGTMSG_REMCLI_RPY_MSG, 1, 0, MGTMSG_HDR_CODE, 24);
    for (uint8_t i = 0; i < 24; ++i)
        list.push_back(i);
    peer().set_handler(MgtPeer::reply_to(MGTMSG_REMCLI_MSG, list));
    auto announce = [] {
        Climgt_xchg x(climgt.rclihdl);
        ASSERT_TRUE(x.has_slot());
        MGTMSG_HDR rq = Mgtmsg_request(MGTMSG_REMCLI_MSG, 0, 0), rpy;
        ASSERT_EQ(x.exchange(&rq, sizeof rq, &rpy, sizeof rpy, MGTMSG_REMCLI_RPY_MSG), Climgt_xchg::kOk);
        x.set_pending(rpy.len);
    };
    uint8_t buf[24];
    EXPECT_EQ(Climgt_get_read_data(buf, 24), -118) << "nothing announced";

    announce();
    const size_t sent = peer().requests().size();
    MGTI_HLIST_ENTRY e[4];
    EXPECT_EQ(Climgt_get_hostlist(e, 4), -111);
    EXPECT_EQ(peer().requests().size(), sent) << "refused without traffic";
    EXPECT_EQ(Climgt_get_read_data(buf, 16), -104) << "a length other than the announced one";
    EXPECT_EQ(Climgt_get_read_data(nullptr, 24), -104);
    EXPECT_EQ(Climgt_get_read_data_hdl(CLIMGT_NULL_HANDLE, buf, 24), -117);
    ASSERT_EQ(Climgt_get_read_data(buf, 24), 1) << "the announcement is kept after a refused read";
    EXPECT_EQ(buf[23], 23);
    EXPECT_EQ(Climgt_get_read_data(buf, 24), -118);
    EXPECT_EQ(Climgt_get_hostlist(e, 4), 1);

    announce();
    EXPECT_EQ(Climgt_flush_read_data(), 1);
    EXPECT_EQ(Climgt_flush_read_data(), -118);
    EXPECT_EQ(Climgt_get_hostlist(e, 4), 1) << "the discarded body left the connection in step";
}

TEST_F(MgtLib, ClientInformationWithCredentialTexts) {
    auto rec = std::make_unique<MGTI_CLI_INFO>();
    ASSERT_EQ(Climgt_get_client_info(rec.get()), 1);
    EXPECT_EQ(rec->max_lcl_retries, 30) << "the daemon's defaults";

    // One remote store reached through the credential-file provider: its text follows the record.
    auto ci = std::make_unique<MGTI_CLI_INFO>();
    MGTI_EXTRA_CLI_INFO extra;
    Params_cli_init(ci.get(), &extra);
    ci->num_rem_stores = 1;
    std::strcpy(ci->rem_info[0].name, "cloud");
    ci->rem_info[0].num_gateways = 1;
    ci->rem_info[0].use_store_access = 1;
    ci->num_store_acc = 2;
    std::strcpy(ci->store_acc[1].store_name, "cloud");
    std::strcpy(ci->store_acc[1].win_svc, MGTI_GCP_ADAPTER_WIN_SVC);
    std::memset(ci->store_acc[1].svc_parm[0], 0x5A, 8); // the daemon's own pointer: meaningless here
    std::vector<uint8_t> good = header_bytes(MGTMSG_CLIINFO_GET_RPY_MSG, 1, 0);
    append(good, *ci);
    std::vector<uint8_t> wrong_index = good;
    append(good, MGTMSG_GCPSAF_HDR{MGTMSG_GCPSAF_CODE, 1, 3, 0});
    good.insert(good.end(), {'s', 'a', 'f'});
    append(wrong_index, MGTMSG_GCPSAF_HDR{MGTMSG_GCPSAF_CODE, 0, 3, 0});
    wrong_index.insert(wrong_index.end(), {'s', 'a', 'f'});

    peer().set_handler(MgtPeer::reply_to(MGTMSG_CLIINFO_GET_MSG, good));
    ASSERT_EQ(Climgt_get_client_info(rec.get()), 1);
    char* text = Params_get_saf_token(&rec->store_acc[1]);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "saf");
    free(text);

    peer().set_handler(MgtPeer::reply_to(MGTMSG_CLIINFO_GET_MSG, wrong_index));
    EXPECT_EQ(Climgt_get_client_info(rec.get()), -117) << "a header naming another descriptor";
    peer().set_handler(nullptr);
    MGTI_HLIST_ENTRY e[4];
    EXPECT_EQ(Climgt_get_hostlist(e, 4), 1);
}

TEST_F(MgtLib, RemoteClientAccessIsNotALocalInstallationsStore) {
    MGTI_REMSTORE_STATS s;
    EXPECT_EQ(Climgt_get_remstore_stats(MGTI_REMCLI_STORE_NAME, &s), -122);
    EXPECT_EQ(Climgt_get_remstore_stats("a,b", &s), -104);
    EXPECT_EQ(Climgt_get_last_errval(), 32u);
    EXPECT_EQ(Climgt_get_remstore_stats("siteB", &s), -122) << "no such remote store";
    // Store access providers belong to remote-client installations.
    MGTI_STORE_ACC d{};
    std::strcpy(d.store_name, "cloud");
    EXPECT_EQ(Climgt_set_store_acc_info("cloud", &d, MGTI_STORE_ACC_OP_ADD), -1);
    EXPECT_EQ(Climgt_get_store_acc_info(&d), 0);
}

TEST_F(MgtLib, LocalInterfacesAreThisHostsAddresses) {
    std::set<uint32_t> mine;
    ifaddrs* ifa = nullptr;
    ASSERT_EQ(getifaddrs(&ifa), 0);
    for (ifaddrs* p = ifa; p != nullptr; p = p->ifa_next)
        if (p->ifa_addr != nullptr && p->ifa_addr->sa_family == AF_INET)
            mine.insert(ntohl(reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr));
    freeifaddrs(ifa);

    uint32_t ifs[MGTI_MAX_HOSTIF];
    int n = Climgt_get_local_if_list(ifs, 0xFFFFFFFF, MGTI_MAX_HOSTIF);
    ASSERT_GE(n, 0);
    for (int i = 0; i < n; ++i) {
        EXPECT_NE(ifs[i], 0x7F000001u) << "loopback is no interface of a host's store";
        EXPECT_EQ(mine.count(ifs[i]), 1u) << ifs[i];
    }
    if (vesk_test::private_network.active) {
        // The program's network holds loopback and the daemon's host address alone.
        EXPECT_EQ(std::vector<uint32_t>(ifs, ifs + n), std::vector<uint32_t>{peer().local_id()});
    }
    EXPECT_EQ(Climgt_get_local_if_list(ifs, 0xFF000000, 0), -104);
    EXPECT_EQ(Climgt_get_local_if_list(ifs, 0xFF000000, 255), -104);
}

// Handles of the service client library opened before the active store changed would reach the old store.
TEST_F(MgtLib, ServiceClientHandlesRefusedAfterTheStoreChanged) {
    climgt.store_changed = true;
    ULONG h = 0;
    EXPECT_EQ(Climgt_svccli_hdl_acquire(true, &h), -114);
    EXPECT_EQ(Climgt_get_last_errval(), 105u);
    EXPECT_EQ(Climgt_svccli_hdl_acquire(false, &h), -114);
    EXPECT_FALSE(Climgt_svccli_pool_started()) << "refused before anything is started";
    climgt.store_changed = false;
}

// Last: the daemon moves to another management port.
TEST_F(MgtLib, ZChangeThatRestartsTheDaemonMovesToItsNewPort) {
    peer().form_group(); // inactive, so the change is carried out by a restart
    MGTI_HOST_INFO h;
    ASSERT_EQ(Climgt_get_hostinfo(MGTI_THIS_HOST, &h), 1);
    const uint16_t newport = MgtPeer::free_port();
    h.net_interface = 0x7F000001; // one of this host's networks
    h.subnet_mask = 0xFF000000;
    h.disc_port = newport;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(Climgt_set_hostinfo(&h), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s) << "the library waits for the restart";
    EXPECT_EQ(climgt.mgt_port.load(), newport);
    EXPECT_EQ(peer().port(), newport);
    EXPECT_EQ(climgt.cac_lcl_netif.load(), 0x7F000001u) << "the record's identity is cached";
    MGTI_HLIST_ENTRY e[4];
    EXPECT_EQ(Climgt_get_hostlist(e, 4), 1) << "served on the new port";
}

} // namespace

// ---- Client information stored on the daemon --------------------------------------------------------------

namespace {

MGTI_CLI_INFO two_stores() {
    MGTI_CLI_INFO r{};
    MGTI_EXTRA_CLI_INFO x;
    Params_cli_init(&r, &x);
    r.num_rem_stores = 2;
    for (int i = 0; i < 2; i++) {
        std::snprintf(r.rem_info[i].name, sizeof r.rem_info[i].name, "site%d", i);
        r.rem_info[i].mgt_port = 720;
        r.rem_info[i].num_gateways = 1;
        r.rem_info[i].gateways[0].ip = 0x0A000010u + ULONG(i);
        r.rem_info[i].gateways[0].svr_port = 721;
    }
    return r;
}

} // namespace

TEST(MgtRecords, ClientInformationChecksBeforeSending) {
    struct Case {
        const char* what;
        void (*change)(MGTI_CLI_INFO&);
        int rc;
        ULONG errval;
    } cases[] = {
        {"valid", [](MGTI_CLI_INFO&) {}, 1, 0},
        {"nine stores", [](MGTI_CLI_INFO& c) { c.num_rem_stores = 9; }, -115, 35},
        {"65 gateways", [](MGTI_CLI_INFO& c) { c.rem_info[1].num_gateways = 65; }, -115, 36},
        {"comma in name", [](MGTI_CLI_INFO& c) { std::strcpy(c.rem_info[0].name, "a,b"); }, -104, 32},
        {"80 characters", [](MGTI_CLI_INFO& c) { std::memset(c.rem_info[0].name, 'n', 80); }, -104, 32},
        {"same name twice", [](MGTI_CLI_INFO& c) { std::strcpy(c.rem_info[1].name, "site0"); }, -104, 33},
        {"no management port", [](MGTI_CLI_INFO& c) { c.rem_info[0].mgt_port = 0; }, -104, 5},
        {"provider store without descriptor", [](MGTI_CLI_INFO& c) { c.rem_info[0].use_store_access = 1; },
         -104, 115},
        {"gateway port is the management port",
         [](MGTI_CLI_INFO& c) { c.rem_info[0].gateways[0].svr_port = 720; }, -104, 9},
        {"gateway address 0", [](MGTI_CLI_INFO& c) { c.rem_info[0].gateways[0].ip = 0; }, -104, 12},
        {"port above 65535", [](MGTI_CLI_INFO& c) { c.rem_info[0].gateways[0].svr_port = 70000; }, -104, 4},
        {"one gateway in two stores",
         [](MGTI_CLI_INFO& c) { c.rem_info[1].gateways[0] = c.rem_info[0].gateways[0]; }, -104, 34},
        {"127.0.0.1:721 in two stores, the first through a provider",
         [](MGTI_CLI_INFO& c) {
             c.rem_info[0].use_store_access = 7; // stored back as 1
             c.num_store_acc = 1;
             std::strcpy(c.store_acc[0].store_name, "site0");
             c.rem_info[0].gateways[0].ip = 0x7F000001u;
             c.rem_info[1].gateways[0].ip = 0x7F000001u;
         },
         1, 0},
    };
    for (const Case& c : cases) {
        MGTI_CLI_INFO r = two_stores();
        c.change(r);
        ULONG e = 99;
        EXPECT_EQ(Climgt_check_cliinfo(&r, false, &e), c.rc) << c.what;
        EXPECT_EQ(e, c.errval) << c.what;
        if (c.rc == 1) {
            EXPECT_LE(r.rem_info[0].use_store_access, 1) << c.what;
        }
    }
    MGTI_CLI_INFO own = two_stores();
    std::strcpy(own.rem_info[1].name, MGTI_REMCLI_STORE_NAME);
    ULONG e = 0;
    EXPECT_EQ(Climgt_check_cliinfo(&own, true, &e), -104) << "a remote client's own access entry";
    EXPECT_EQ(e, 32u);
}

TEST(MgtRecords, GatewaysMergeOncePerAddressAndPort) {
    MGTI_REM_INFO e{};
    e.num_gateways = 1;
    e.gateways[0].ip = 0x0A000001u;
    e.gateways[0].svr_port = 721;
    MGTI_REM_GATEWAY in[2]{};
    in[0].ip = 0x0A000002u;
    in[0].svr_port = 721;
    in[1] = e.gateways[0];
    EXPECT_EQ(Climgt_merge_gateways(&e, in, 2), 1);
    ASSERT_EQ(e.num_gateways, 2u);
    EXPECT_EQ(e.gateways[1].ip, 0x0A000002u);
    e.num_gateways = 64;
    in[0].ip = 0x0A0000FFu;
    EXPECT_EQ(Climgt_merge_gateways(&e, in, 1), -1) << "a full list";
}

TEST(MgtRecords, StoreRequestCarriesTheRecordThenEachServiceAccountText) {
    MGTI_CLI_INFO r = two_stores();
    r.rem_info[1].use_store_access = 1;
    r.num_store_acc = 2;
    std::strcpy(r.store_acc[1].store_name, "site1");
    std::strcpy(r.store_acc[1].win_svc, MGTI_GCP_ADAPTER_WIN_SVC);
    char text[] = "account";
    Params_set_saf_token(&r.store_acc[1], text);
    std::vector<UCHAR> msg;
    ULONG e = 0;
    ASSERT_TRUE(Climgt_cliinfo_set_msg(&r, &msg, &e));
    ASSERT_EQ(msg.size(), 48 + sizeof(MGTI_CLI_INFO) + 16 + 7);
    MGTMSG_HDR h;
    std::memcpy(&h, msg.data(), sizeof h);
    EXPECT_EQ(h.msg_type, ULONG(MGTMSG_CLIINFO_SET_MSG));
    MGTI_CLI_INFO sent;
    std::memcpy(&sent, msg.data() + 48, sizeof sent);
    EXPECT_EQ(Params_get_saf_token(&sent.store_acc[1]), nullptr) << "no address of this process";
    const std::vector<UCHAR> hdr = {0x03, 0x0C, 0xA5, 0xA5, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};
    const size_t at = 48 + sizeof(MGTI_CLI_INFO);
    EXPECT_EQ(std::vector<UCHAR>(msg.begin() + long(at), msg.begin() + long(at) + 16), hdr);
    EXPECT_EQ(std::string(msg.begin() + long(at) + 16, msg.end()), "account");
    Params_set_saf_token(&r.store_acc[1], nullptr);
    EXPECT_FALSE(Climgt_cliinfo_set_msg(&r, &msg, &e)) << "a provider store without its text";
}

TEST_F(MgtLib, StoringClientInformationMapsTheDaemonsAnswer) {
    struct {
        int32_t param;
        uint32_t param2;
        int rc;
        uint32_t errval;
    } cases[] = {{1, 0, 1, 0}, {-7, 24, -114, 24}, {-2, 0, -114, 0}, {-1, 0, -119, 0}, {-4, 0, -117, 0}};
    for (auto& c : cases) {
        peer().set_handler(MgtPeer::reply_to(MGTMSG_CLIINFO_SET_MSG,
                                             header_bytes(MGTMSG_CLIINFO_SET_RPY_MSG, c.param, c.param2)));
        MGTI_CLI_INFO r = two_stores();
        EXPECT_EQ(Climgt_set_client_info(&r), c.rc) << c.param;
        EXPECT_EQ(Climgt_get_last_errval(), c.errval) << c.param;
    }
    auto sent = peer().requests_of_type(MGTMSG_CLIINFO_SET_MSG);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].body.size(), sizeof(MGTI_CLI_INFO));
    MGTI_CLI_INFO r = two_stores();
    r.num_rem_stores = 9;
    const size_t before = peer().requests().size();
    EXPECT_EQ(Climgt_set_client_info(&r), -115);
    EXPECT_EQ(peer().requests().size(), before) << "nothing is sent after a failed check";
}

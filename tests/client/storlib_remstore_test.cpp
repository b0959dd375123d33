// Remote stores and site replication against two scripted gateways of a remote store (127.0.0.2 and
// 127.0.0.3, each mastering half of the partitions): opening a remote-store handle, replication writes
// (type 21) with their header and body, from a buffer and from received frames, replicated removes (28),
// replicated reads (42) with pending data, fail-over, gateway-list refreshes, and the argument checks.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/storlib_rem.h"
#include "peer/prot.h"
#include "storlib_env.h"

using namespace vesk_test;

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new LibEnv(kDefaultClientParams));

// The remote store: two gateways, its list id and lowest build, and what it answers to replication
// requests (success unless a test says otherwise).
struct RemoteStore {
    ClmsgFixture a{0x7F000002};
    ClmsgFixture b{0x7F000003};
    std::atomic<uint32_t> list_id{20};
    std::atomic<uint16_t> build{385};
    std::mutex mu;
    std::function<FixtureReply(const FixtureRequest&)> on_request;

    RemoteStore() {
        auto h = [this](const FixtureRequest& rq) { return answer(rq); };
        a.set_handler(h);
        b.set_handler(h);
    }
    std::vector<uint8_t> gateway_list() {
        CLMSG_GINFO e[2]{};
        ClmsgFixture* f[2] = {&a, &b};
        for (int i = 0; i < 2; ++i) {
            e[i].code = CLMSG_GINFO_CODE;
            e[i].host = f[i]->addr();
            e[i].port = f[i]->port();
        }
        for (uint32_t p = 0; p < 1024; ++p)
            e[p % 2].part_map[p / 32] |= 1u << (p % 32);
        std::vector<uint8_t> out(sizeof e);
        std::memcpy(out.data(), e, sizeof e);
        return out;
    }
    FixtureReply answer(const FixtureRequest& rq) {
        if (rq.hdr.msg_type == CLMSG_REPL_GWY_REQ_MSG) {
            FixtureReply r = ClmsgFixture::reply_to(rq, 1);
            r.data = gateway_list();
            r.hdr.param1 = 2;
            r.hdr.param2 = list_id.load();
            r.hdr.reserved4 = build.load();
            return r;
        }
        std::function<FixtureReply(const FixtureRequest&)> f;
        {
            std::lock_guard<std::mutex> g(mu);
            f = on_request;
        }
        FixtureReply r = f ? f(rq) : ClmsgFixture::reply_to(rq, 1);
        r.hdr.param2 = list_id.load();
        return r;
    }
    void script(std::function<FixtureReply(const FixtureRequest&)> f) {
        std::lock_guard<std::mutex> g(mu);
        on_request = std::move(f);
    }
    void clear() {
        a.clear();
        b.clear();
    }
    std::vector<FixtureRequest> requests_of_type(uint32_t t) {
        auto x = a.requests_of_type(t);
        auto y = b.requests_of_type(t);
        x.insert(x.end(), y.begin(), y.end());
        return x;
    }
    MGTI_REM_INFO record() {
        MGTI_REM_INFO r{};
        std::snprintf(r.name, sizeof r.name, "%s", "site2");
        r.mgt_port = 720;
        r.conn_timeout = 8;
        r.num_gateways = 2;
        r.gateways[0].ip = a.addr();
        r.gateways[0].svr_port = a.port();
        r.gateways[1].ip = b.addr();
        r.gateways[1].svr_port = b.port();
        return r;
    }
};

// A remote store with an open handle for each test; the handle is closed at its end.
class RemStore : public ::testing::Test {
protected:
    void SetUp() override {
        rs_ = std::make_unique<RemoteStore>();
        MGTI_REM_INFO rec = rs_->record();
        h_ = Vesklib_open_remhdl(&rec, nullptr);
        ASSERT_GE(h_, 0);
        rs_->clear();
    }
    void TearDown() override {
        Vesklib_close_remhdl(VESKLIB_REMHDL(h_));
        rs_.reset();
    }
    VESKLIB_REMHDL h() const { return VESKLIB_REMHDL(h_); }
    // The gateway that masters a key's partition.
    ClmsgFixture& owner(const VESK_OBJKEY& k) { return Vesklib_get_partno(k) % 2 == 0 ? rs_->a : rs_->b; }
    ClmsgFixture& other(const VESK_OBJKEY& k) { return Vesklib_get_partno(k) % 2 == 0 ? rs_->b : rs_->a; }

    std::unique_ptr<RemoteStore> rs_;
    int h_ = -1;
};

VESKLIB_OBJ_PARAMS_EXT params_v2() {
    VESKLIB_OBJ_PARAMS_EXT p{};
    p.params_ver = 2;
    p.timeout = 30;
    return p;
}

VESK_OBJ_METADATA metadata() {
    VESK_OBJ_METADATA m{};
    for (uint16_t i = 0; i < 8; ++i)
        m.index_spec[i].index = i;
    m.index_spec[3].value.u32_comp[0] = 0xABCD;
    return m;
}

uint32_t u32_at(const std::vector<uint8_t>& raw, size_t off) {
    uint32_t v;
    std::memcpy(&v, raw.data() + off, 4);
    return v;
}

TEST_F(RemStore, OpenFetchesTheListAndCountsActiveGateways) {
    EXPECT_EQ(Vesklib_get_num_gateways(h()), 2);
    MGTI_REM_INFO rec = rs_->record();
    int h2 = Vesklib_open_remhdl(&rec, nullptr);
    ASSERT_GE(h2, 0);
    EXPECT_NE(h2, h_);
    auto lists = rs_->requests_of_type(CLMSG_REPL_GWY_REQ_MSG);
    ASSERT_EQ(lists.size(), 1u) << "one list, from the first gateway that answers";
    EXPECT_EQ(lists[0].hdr.param1, 0u);
    EXPECT_EQ(lists[0].hdr.param2, 1u);
    EXPECT_EQ(lists[0].hdr.client_build, 385u);
    EXPECT_EQ(Vesklib_close_remhdl(VESKLIB_REMHDL(h2)), 1);
    EXPECT_EQ(Vesklib_close_remhdl(VESKLIB_REMHDL(h2)), -102);
    EXPECT_EQ(Vesklib_get_num_gateways(VESKLIB_REMHDL(h2)), -102);
    EXPECT_EQ(Vesklib_get_num_gateways(45), -102);
    EXPECT_EQ(Vesklib_close_remhdl(45), -102);
    // A record none of whose gateways answers leaves no descriptor taken.
    MGTI_REM_INFO dead = rs_->record();
    dead.num_gateways = 1;
    dead.gateways[0].ip = 0x7F000009;
    dead.gateways[0].svr_port = 1;
    EXPECT_EQ(Vesklib_open_remhdl(&dead, nullptr), -1);
    int h3 = Vesklib_open_remhdl(&rec, nullptr);
    EXPECT_EQ(h3, h2) << "the descriptor freed first is taken again";
    Vesklib_close_remhdl(VESKLIB_REMHDL(h3));
}

TEST_F(RemStore, WriteSendsHeaderAndBodyInOrder) {
    ASSERT_EQ(Vesklib_repl_set_local_name("siteone"), 1);
    VESK_OBJKEY k = mkkey(7, 11);
    VESKLIB_OBJ_PARAMS_EXT p = params_v2();
    p.absolute_timeout = 1;
    p.allow_lru = 1;
    p.allow_remote = 1;
    p.coherency_policy = 1;
    p.coherency_timeout = 44;
    p.takeover_count = 5;
    p.num_parents = 2;
    p.parent_list[0] = mkkey(7, 1);
    p.parent_list[1] = mkkey(7, 2);
    p.reserved2 = 0x11111111;
    p.reserved3 = 0x22222222;
    VESK_OBJ_METADATA m = metadata();
    const std::string data = "object data", props = "props", kstr = "name-of-object";
    EXPECT_EQ(Vesklib_repl_data(h(), data.data(), props.data(), ULONG(data.size()), ULONG(props.size()), &p,
                                k, &m, nullptr, 0, kstr.data(), ULONG(kstr.size()), 3, 0x2 | 0x4),
              1);
    auto got = owner(k).requests_of_type(CLMSG_REPL_DATA_REQ_MSG);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(other(k).requests_of_type(CLMSG_REPL_DATA_REQ_MSG).empty());
    const std::vector<uint8_t>& raw = got[0].raw;
    // The header as its table lays it out, read from the bytes.
    EXPECT_EQ(u32_at(raw, 0), CLMSG_HDR_CODE);
    EXPECT_EQ(u32_at(raw, 4), 200u);
    EXPECT_EQ(u32_at(raw, 8), 0x11111111u);
    EXPECT_EQ(u32_at(raw, 12), 0x22222222u);
    EXPECT_EQ(u32_at(raw, 24), 21u);
    EXPECT_EQ(u32_at(raw, 28),
              0x8000000u | 0x4000 | 0x8040 | 0x80 | 0x80000 | 0x90000 | 0x1000000 | 0x4000000);
    EXPECT_EQ(u32_at(raw, 32), 3u);
    EXPECT_EQ(u32_at(raw, 36), 7u);
    EXPECT_EQ(u32_at(raw, 40), 44u);
    EXPECT_EQ(u32_at(raw, 44), 5u);
    EXPECT_EQ(std::memcmp(raw.data() + 48, &k, 40), 0);
    EXPECT_EQ(std::memcmp(raw.data() + 88, &p.parent_list[0], 40), 0);
    EXPECT_EQ(std::memcmp(raw.data() + 128, &p.parent_list[1], 40), 0);
    const uint32_t body = 32 + 7 + 448 + uint32_t(data.size() + props.size() + kstr.size());
    EXPECT_EQ(u32_at(raw, 168), body);
    EXPECT_EQ(u32_at(raw, 172), uint32_t(data.size()));
    EXPECT_EQ(u32_at(raw, 176), 30u);
    EXPECT_EQ(raw[196] | (raw[197] << 8), 385);
    // Body: extended-data header (properties, then key string), local name, metadata, data, properties,
    // key string.
    const std::vector<uint8_t>& b = got[0].body;
    ASSERT_EQ(b.size(), body);
    EXPECT_EQ(u32_at(b, 0), CLMSG_EXTHDR_CODE);
    EXPECT_EQ(u32_at(b, 12), 2u);
    EXPECT_EQ(u32_at(b, 16), uint32_t(props.size()));
    EXPECT_EQ(u32_at(b, 20), uint32_t(MGTI_EXTDATA_PROPSPEC));
    EXPECT_EQ(u32_at(b, 24), uint32_t(kstr.size()));
    EXPECT_EQ(u32_at(b, 28), uint32_t(MGTI_EXTDATA_KEYSTRING));
    EXPECT_EQ(std::string(b.begin() + 32, b.begin() + 39), "siteone");
    EXPECT_EQ(std::memcmp(b.data() + 39, &m, 448), 0);
    EXPECT_EQ(std::string(b.begin() + 39 + 448, b.end()), data + props + kstr);

    // Without parameters and without a reply asked for: the older bits, no name, no blocks.
    owner(k).clear();
    ASSERT_EQ(Vesklib_repl_data(h(), data.data(), nullptr, ULONG(data.size()), 0, nullptr, k, nullptr,
                                nullptr, 0, nullptr, 0, 1, 0),
              1);
    ASSERT_TRUE(owner(k).wait_for(CLMSG_REPL_DATA_REQ_MSG, 1, std::chrono::seconds(20)));
    got = owner(k).requests_of_type(CLMSG_REPL_DATA_REQ_MSG);
    EXPECT_EQ(got[0].hdr.param1, 0x100u);
    EXPECT_EQ(got[0].hdr.param2, 1u);
    EXPECT_EQ(got[0].hdr.body_len, uint32_t(data.size()));
    EXPECT_EQ(std::string(got[0].body.begin(), got[0].body.end()), data);
}

// A remote store's failure answers are failures: only -3 and -11 had their own meaning, every other code
// counted as success before. A remove of an object the remote store does not hold succeeds.
TEST_F(RemStore, ReplyCodesOfWritesAndRemoves) {
    const struct {
        int32_t code;
        int write, remove;
    } cases[] = {{1, 1, 1},        {3, 1, 1},       {-3, -114, -114},  {-11, -108, -108},
                 {-1, -115, -115}, {-4, -109, 1},   {-14, -124, -124}, {-16, -126, -126},
                 {-7, -117, -117}, {0, -115, -115}, {-99, -115, -115}};
    VESK_OBJKEY k = mkkey(7, 12);
    char d[8] = {};
    for (const auto& c : cases) {
        rs_->script([&](const FixtureRequest& rq) { return ClmsgFixture::reply_to(rq, c.code); });
        EXPECT_EQ(Vesklib_repl_data(h(), d, nullptr, sizeof d, 0, nullptr, k, nullptr, nullptr, 0, nullptr, 0,
                                    1, 2),
                  c.write)
            << c.code;
        EXPECT_EQ(Vesklib_repl_remove(h(), 2, 0, k), c.remove) << c.code;
    }
    auto rem = owner(k).requests_of_type(CLMSG_REPL_REMOVE_REQ_MSG);
    ASSERT_FALSE(rem.empty());
    EXPECT_EQ(rem[0].hdr.param1, 0x1000000u);
    EXPECT_EQ(rem[0].hdr.body_len, 0u);
}

TEST_F(RemStore, RemoveCarriesItsNotificationValue) {
    VESK_OBJKEY k = mkkey(7, 13);
    ASSERT_EQ(Vesklib_repl_remove(h(), 2, 0xCAFE0001, k), 1);
    auto got = owner(k).requests_of_type(CLMSG_REPL_REMOVE_REQ_MSG);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(u32_at(got[0].raw, 12), 0xCAFE0001u);
    EXPECT_EQ(u32_at(got[0].raw, 24), 28u);
    EXPECT_EQ(std::memcmp(got[0].raw.data() + 48, &k, 40), 0);
}

TEST_F(RemStore, ReadLeavesDataPendingUntilPulledOrFlushed) {
    ASSERT_EQ(Vesklib_repl_set_local_name("siteone"), 1);
    const std::string data = "0123456789", props = "PROP", third = "KEY";
    rs_->script([&](const FixtureRequest& rq) {
        FixtureReply r = ClmsgFixture::reply_to(rq, rq.hdr.param2 & 0x80 ? 4 : 1);
        if (rq.hdr.msg_type == CLMSG_REPL_READ_REQ_MSG) {
            r.hdr.data_len = uint32_t(data.size());
            r.hdr.param6 = uint32_t(props.size());
            r.hdr.param5 = uint32_t(third.size());
            r.hdr.param1 = 77;
            std::string all = data + props + third;
            r.data.assign(all.begin(), all.end());
        }
        return r;
    });
    VESK_OBJKEY k = mkkey(7, 14);
    ULONG dl = 0, pl = 0, tl = 0, ver = 5;
    ASSERT_EQ(Vesklib_repl_read(h(), &dl, &pl, &tl, 1, &ver, k, 0), 1);
    EXPECT_EQ(dl, data.size());
    EXPECT_EQ(pl, props.size());
    EXPECT_EQ(tl, third.size());
    EXPECT_EQ(ver, 77u);
    auto got = owner(k).requests_of_type(CLMSG_REPL_READ_REQ_MSG);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.param1, 5u);
    EXPECT_EQ(got[0].hdr.param2, 1u);
    EXPECT_EQ(got[0].hdr.param3, 7u);
    EXPECT_EQ(got[0].hdr.body_len, 80u);
    EXPECT_EQ(std::string(got[0].body.begin(), got[0].body.end()), "siteone");
    // Pending: other requests wait for it.
    char d[4] = {};
    ULONG x = 0, y = 0;
    EXPECT_EQ(Vesklib_repl_read(h(), &x, &y, nullptr, 0, nullptr, k, 0), -103);
    EXPECT_EQ(Vesklib_repl_data(h(), d, nullptr, 4, 0, nullptr, k, nullptr, nullptr, 0, nullptr, 0, 1, 2),
              -103);
    EXPECT_EQ(Vesklib_repl_remove(h(), 2, 0, k), -103);
    // Pulled in parts; more than remains is refused and the read stays.
    char buf[32] = {};
    EXPECT_EQ(Vesklib_repl_get_read_data(h(), buf, 18), -106);
    ASSERT_EQ(Vesklib_repl_get_read_data(h(), buf, 4), 1);
    ASSERT_EQ(Vesklib_repl_get_read_data(h(), buf + 4, 13), 1);
    EXPECT_EQ(std::string(buf, 17), data + props + third);
    EXPECT_EQ(Vesklib_repl_get_read_data(h(), buf, 1), -110);
    EXPECT_EQ(Vesklib_repl_flush_read_data(h()), -110);
    // Flushed: the next request proceeds on the same connection.
    ASSERT_EQ(Vesklib_repl_read(h(), &dl, &pl, &tl, 0, nullptr, k, 0), 1);
    EXPECT_EQ(Vesklib_repl_flush_read_data(h()), 1);
    ASSERT_EQ(Vesklib_repl_read(h(), &dl, &pl, &tl, 0, nullptr, k, 0x8), 2) << "taken over";
    ASSERT_EQ(Vesklib_repl_get_read_data(h(), buf, 17), 1);
    EXPECT_EQ(std::string(buf, 17), data + props + third);
    got = owner(k).requests_of_type(CLMSG_REPL_READ_REQ_MSG);
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(got.back().hdr.param2, 0x80u);
    EXPECT_EQ(got.front().conn, got.back().conn);
}

TEST_F(RemStore, ReadResultsAndChecks) {
    const struct {
        int32_t code;
        ULONG flags;
        int want;
    } cases[] = {{-1, 0, -115},  {-2, 0, -112}, {-4, 0, -109}, {-18, 0, -128}, {-22, 0, -133},
                 {-19, 0, -129}, {4, 0x8, 2},   {4, 0, -115},  {9, 0, -115}};
    VESK_OBJKEY k = mkkey(7, 15);
    for (const auto& c : cases) {
        rs_->script([&](const FixtureRequest& rq) { return ClmsgFixture::reply_to(rq, c.code); });
        ULONG dl = 9, pl = 9;
        EXPECT_EQ(Vesklib_repl_read(h(), &dl, &pl, nullptr, 0, nullptr, k, c.flags), c.want) << c.code;
        if (c.want >= 1 || c.want < -115)
            EXPECT_EQ(dl, 0u);
    }
    ULONG dl = 0, pl = 0, v = 0;
    EXPECT_EQ(Vesklib_repl_read(h(), nullptr, &pl, nullptr, 0, nullptr, k, 0), -106);
    EXPECT_EQ(Vesklib_repl_read(h(), &dl, nullptr, nullptr, 0, nullptr, k, 0), -106);
    EXPECT_EQ(Vesklib_repl_read(h(), &dl, &pl, nullptr, 2, &v, k, 0), -106);
    EXPECT_EQ(Vesklib_repl_read(45, &dl, &pl, nullptr, 0, nullptr, k, 0), -102);
    EXPECT_EQ(Vesklib_repl_read(h(), &dl, &pl, nullptr, 0, nullptr, VESK_OBJKEY{}, 0), -105);
}

// A gateway that cannot serve the request is marked failed and the request goes to the other, which
// reports the fail-over with 2; with no gateway left the request gets -104.
TEST_F(RemStore, FailOverToTheOtherGateway) {
    VESK_OBJKEY k = mkkey(7, 16);
    ClmsgFixture& dead = owner(k);
    rs_->script([&](const FixtureRequest& rq) {
        if (rq.hdr.msg_type == CLMSG_REPL_DATA_REQ_MSG &&
            &dead == (Vesklib_get_partno(rq.hdr.key) % 2 == 0 ? &rs_->a : &rs_->b) && rq.conn > 0) {
            // Only the owner of the key fails: the other gateway answers.
        }
        return ClmsgFixture::reply_to(rq, 1);
    });
    dead.set_handler([](const FixtureRequest&) {
        FixtureReply r;
        r.action = FixtureReply::kClose;
        return r;
    });
    char d[8] = {};
    EXPECT_EQ(
        Vesklib_repl_data(h(), d, nullptr, sizeof d, 0, nullptr, k, nullptr, nullptr, 0, nullptr, 0, 1, 2),
        2);
    EXPECT_EQ(dead.requests_of_type(CLMSG_REPL_DATA_REQ_MSG).size(), size_t(vesklib.max_rem_req_tries))
        << "the remote request tries";
    EXPECT_EQ(other(k).requests_of_type(CLMSG_REPL_DATA_REQ_MSG).size(), 1u);
    other(k).set_handler([](const FixtureRequest&) {
        FixtureReply r;
        r.action = FixtureReply::kClose;
        return r;
    });
    EXPECT_EQ(Vesklib_repl_remove(h(), 2, 0, k), -104);
}

// Requests sent without waiting for a reply (a remote store of build 336 or less never answers) refresh the
// gateway list every 100th time, process-wide; a reply naming a new list id refreshes it at once.
TEST_F(RemStore, GatewayListRefreshes) {
    rs_->build = 336;
    ASSERT_EQ(Vesklib_reconnect_remstore(h()), 1);
    rs_->script([](const FixtureRequest& rq) {
        FixtureReply r = ClmsgFixture::reply_to(rq, 1);
        r.action = FixtureReply::kNoReply;
        return r;
    });
    rs_->clear();
    char d[8] = {};
    for (uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(Vesklib_repl_data(h(), d, nullptr, sizeof d, 0, nullptr, mkkey(7, 100 + i), nullptr,
                                    nullptr, 0, nullptr, 0, 1, 2),
                  1);
    ASSERT_TRUE(rs_->a.wait_for(CLMSG_REPL_DATA_REQ_MSG, 1, std::chrono::seconds(20)));
    EXPECT_EQ(rs_->requests_of_type(CLMSG_REPL_GWY_REQ_MSG).size(), 1u);
    for (auto& r : rs_->requests_of_type(CLMSG_REPL_DATA_REQ_MSG))
        EXPECT_EQ(r.hdr.param1 & 0x1000000, 0u) << "no reply asked for";

    rs_->build = 385;
    rs_->script(nullptr);
    ASSERT_EQ(Vesklib_reconnect_remstore(h()), 1);
    VESK_OBJKEY k = mkkey(7, 17);
    ASSERT_EQ(Vesklib_repl_remove(h(), 2, 0, k), 1);
    rs_->clear();
    ASSERT_EQ(Vesklib_repl_remove(h(), 2, 0, k), 1);
    EXPECT_TRUE(rs_->requests_of_type(CLMSG_REPL_GWY_REQ_MSG).empty()) << "same list id";
    rs_->list_id = 21;
    rs_->clear();
    ASSERT_EQ(Vesklib_repl_remove(h(), 2, 0, k), 1);
    auto seq = owner(k).requests();
    ASSERT_EQ(seq.size(), 2u);
    EXPECT_EQ(seq[1].hdr.msg_type, CLMSG_REPL_GWY_REQ_MSG);
    EXPECT_EQ(seq[1].conn, seq[0].conn);
}

// A stored object received from a peer is sent straight from its frames: its data and properties begin
// 760 bytes into the first frame's payload and at the start of every further one.
TEST_F(RemStore, BufferListWriteSendsFromTheFrames) {
    std::vector<std::unique_ptr<PROT_RCVMSG>> fr;
    const uint32_t lens[3] = {760 + 1000, 2888, 500};
    for (int i = 0; i < 3; ++i) {
        fr.push_back(std::make_unique<PROT_RCVMSG>());
        fr[i]->prot_hdr.datalen = uint16_t(lens[i]);
        fr[i]->prot_hdr.nframes = 3;
        fr[i]->prot_hdr.framei = uint32_t(i);
        for (uint32_t b = 0; b < lens[i]; ++b)
            fr[i]->data[b] = uint8_t(i * 50 + b % 43);
    }
    for (int i = 0; i < 3; ++i)
        fr[i]->pnext = fr[(i + 1) % 3].get();
    std::vector<uint8_t> want;
    for (int i = 0; i < 3; ++i)
        want.insert(want.end(), fr[i]->data + (i == 0 ? 760 : 0), fr[i]->data + lens[i]);
    const ULONG total = ULONG(want.size());
    const ULONG props_len = 300;
    VESK_OBJKEY k = mkkey(7, 18);
    ASSERT_EQ(Vesklib_repl_buflist(h(), fr[0].get(), total - props_len, props_len, nullptr, k, nullptr,
                                   nullptr, 0, nullptr, 0, 1, 2),
              1);
    auto got = owner(k).requests_of_type(CLMSG_REPL_DATA_REQ_MSG);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hdr.data_len, total - props_len);
    EXPECT_EQ(got[0].hdr.param1 & 0x4000, 0x4000u);
    ASSERT_EQ(got[0].body.size(), 32 + total);
    EXPECT_EQ(u32_at(got[0].body, 16), props_len);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got[0].body.begin() + 32));

    // Frames that end before the object's bytes: the request fails, so that the replicator sends again.
    fr[1]->prot_hdr.nframes = 2;
    fr[0]->prot_hdr.nframes = 2;
    owner(k).clear();
    EXPECT_EQ(Vesklib_repl_buflist(h(), fr[0].get(), total - props_len, props_len, nullptr, k, nullptr,
                                   nullptr, 0, nullptr, 0, 1, 2),
              -107);
    EXPECT_TRUE(owner(k).requests_of_type(CLMSG_REPL_DATA_REQ_MSG).empty());
    ASSERT_EQ(Vesklib_repl_remove(h(), 2, 0, k), 1) << "the next request reconnects";
}

TEST_F(RemStore, ArgumentChecks) {
    VESK_OBJKEY k = mkkey(7, 19);
    char d[4] = {};
    VESK_OBJ_METADATA m = metadata();
    VESKLIB_OBJ_PARAMS_EXT good = params_v2(), v1 = params_v2(), badto = params_v2(), parent0 = params_v2(),
                           parentsys = params_v2();
    v1.params_ver = 1;
    badto.timeout = 0x20000000;
    parent0.num_parents = 1;
    parentsys.num_parents = 1;
    parentsys.parent_list[0] = mkkey(0x30000001, 1);
    const struct {
        const char* what;
        const void* data;
        const void* props;
        ULONG dlen, plen;
        const VESKLIB_OBJ_PARAMS_EXT* p;
        const VESK_OBJ_METADATA* m;
        const void* ks;
        ULONG kslen;
        ULONG type;
        int want;
    } cases[] = {
        {"data length without data", nullptr, nullptr, 4, 0, nullptr, nullptr, nullptr, 0, 1, -106},
        {"data above 1 GiB", d, nullptr, 0x40000001, 0, nullptr, nullptr, nullptr, 0, 1, -106},
        {"properties of length 0", d, d, 4, 0, nullptr, nullptr, nullptr, 0, 1, -106},
        {"key string length without string", d, nullptr, 4, 0, nullptr, nullptr, nullptr, 3, 1, -106},
        {"type 0", d, nullptr, 4, 0, nullptr, nullptr, nullptr, 0, 0, -106},
        {"type 5", d, nullptr, 4, 0, nullptr, nullptr, nullptr, 0, 5, -106},
        {"type 2 with data", d, nullptr, 4, 0, nullptr, &m, nullptr, 0, 2, -106},
        {"type 1 with metadata", d, nullptr, 4, 0, nullptr, &m, nullptr, 0, 1, -106},
        {"type 3 without metadata", d, nullptr, 4, 0, nullptr, nullptr, nullptr, 0, 3, -106},
        {"parameters not version 2", d, nullptr, 4, 0, &v1, nullptr, nullptr, 0, 1, -106},
        {"timeout a put refuses", d, nullptr, 4, 0, &badto, nullptr, nullptr, 0, 1, -106},
        {"zero parent", d, nullptr, 4, 0, &parent0, nullptr, nullptr, 0, 1, -106},
        {"system parent", d, nullptr, 4, 0, &parentsys, nullptr, nullptr, 0, 1, -106},
        {"type 2 metadata only", nullptr, nullptr, 0, 0, &good, &m, nullptr, 0, 2, 1},
        {"type 4", nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 4, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Vesklib_repl_data(h(), c.data, c.props, c.dlen, c.plen, c.p, k, c.m, nullptr, 0, c.ks,
                                    c.kslen, c.type, 2),
                  c.want)
            << c.what;
    EXPECT_EQ(Vesklib_repl_data(h(), d, nullptr, 4, 0, nullptr, VESK_OBJKEY{}, nullptr, nullptr, 0, nullptr,
                                0, 1, 2),
              -105);
    EXPECT_EQ(Vesklib_repl_data(45, d, nullptr, 4, 0, nullptr, k, nullptr, nullptr, 0, nullptr, 0, 1, 2),
              -102);
    EXPECT_EQ(Vesklib_repl_remove(45, 2, 0, k), -102);
    EXPECT_EQ(Vesklib_repl_remove(h(), 2, 0, VESK_OBJKEY{}), -105);
}

TEST(RemStoreNames, LocalNameRules) {
    EXPECT_EQ(Vesklib_repl_set_local_name(""), -106);
    EXPECT_EQ(Vesklib_repl_set_local_name("NULL"), -106);
    EXPECT_EQ(Vesklib_repl_set_local_name(std::string(80, 'n').c_str()), -106);
    EXPECT_EQ(Vesklib_repl_set_local_name(nullptr), -106);
    ASSERT_EQ(Vesklib_repl_set_local_name(std::string(79, 'm').c_str()), 1);
    EXPECT_EQ(std::string(vesklib.lorn_local_name), std::string(79, 'm'));
    EXPECT_EQ(Vesklib_repl_set_local_name(""), -106);
    EXPECT_EQ(std::string(vesklib.lorn_local_name), std::string(79, 'm')) << "the earlier name stays";
}

TEST_F(RemStore, PopulateMarksTheRecordsGateways) {
    MGTI_REM_INFO rec = rs_->record();
    rec.num_gateways = 1; // A only: B is appended
    ASSERT_EQ(Vesklib_populate_remstore(h(), &rec), 1);
    EXPECT_EQ(rec.num_active, 2u);
    ASSERT_EQ(rec.num_gateways, 2u);
    EXPECT_EQ(rec.gateways[0].state, MGTI_GW_STATE_ACTIVE);
    EXPECT_EQ(rec.gateways[1].ip, rs_->b.addr());
    EXPECT_EQ(rec.gateways[1].state, MGTI_GW_STATE_ACTIVE);
    // A full record keeps 64 entries; a gateway no longer listed is configured only.
    MGTI_REM_INFO full{};
    full.num_gateways = 64;
    for (ULONG i = 0; i < 64; ++i) {
        full.gateways[i].ip = 0x0A000000 + i;
        full.gateways[i].svr_port = 1000 + i;
    }
    full.gateways[5].ip = rs_->a.addr();
    full.gateways[5].svr_port = rs_->a.port();
    ASSERT_EQ(Vesklib_populate_remstore(h(), &full), 1);
    EXPECT_EQ(full.num_gateways, 64u);
    EXPECT_EQ(full.num_active, 2u);
    EXPECT_EQ(full.gateways[5].state, MGTI_GW_STATE_ACTIVE);
    EXPECT_EQ(full.gateways[6].state, MGTI_GW_STATE_CONFIGURED);
    full.num_gateways = 65;
    EXPECT_EQ(Vesklib_populate_remstore(h(), &full), -106);
    EXPECT_EQ(Vesklib_populate_remstore(45, &full), -102);
}

// A remote store whose gateways come from a store access provider: the provider runs once, and a second
// handle on the same store takes the gateways of the first.
TEST(RemStoreProvider, GatewaysFromTheStoresProviderAreShared) {
    RemoteStore rs;
    std::string home = getenv("VESK_HOME");
    {
        std::ofstream p(home + "prov_site3");
        p << "#!/bin/sh\necho run >> \"$(dirname \"$0\")/prov_site3.runs\"\n"
          << "printf '%s\\n' '1, 10.9.9.9, 2, 720, 127.0.0.2, " << rs.a.port() << "'\n"
          << "printf '%s\\n' '1, 10.9.9.8, 2, 720, 127.0.0.3, " << rs.b.port() << "'\n";
    }
    chmod((home + "prov_site3").c_str(), 0755);
    MGTI_STORE_ACC acc{};
    acc.kind = MGTI_STORE_ACC_PRIVATE;
    std::snprintf(acc.store_name, sizeof acc.store_name, "%s", "site3");
    std::snprintf(acc.linux_svc, sizeof acc.linux_svc, "%s", "prov_site3");
    MGTI_REM_INFO rec{};
    std::snprintf(rec.name, sizeof rec.name, "%s", "site3");
    rec.use_store_access = 1;
    int h1 = Vesklib_open_remhdl(&rec, &acc);
    ASSERT_GE(h1, 0);
    EXPECT_EQ(rec.num_gateways, 2u);
    EXPECT_EQ(rs.requests_of_type(CLMSG_REPL_GWY_REQ_MSG)[0].hdr.param1, 1u) << "private addresses asked for";
    MGTI_REM_INFO rec2{};
    std::snprintf(rec2.name, sizeof rec2.name, "%s", "site3");
    rec2.use_store_access = 1;
    int h2 = Vesklib_open_remhdl(&rec2, &acc);
    ASSERT_GE(h2, 0);
    EXPECT_EQ(rec2.num_gateways, 2u);
    std::ifstream runs(home + "prov_site3.runs");
    std::string all((std::istreambuf_iterator<char>(runs)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "run\n");
    char d[4] = {};
    EXPECT_EQ(Vesklib_repl_data(VESKLIB_REMHDL(h2), d, nullptr, 4, 0, nullptr, mkkey(7, 1), nullptr, nullptr,
                                0, nullptr, 0, 1, 2),
              1);
    Vesklib_close_remhdl(VESKLIB_REMHDL(h1));
    Vesklib_close_remhdl(VESKLIB_REMHDL(h2));
}

} // namespace

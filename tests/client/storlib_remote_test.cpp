// The client library as a remote client against two scripted gateways (on 127.0.0.2 and 127.0.0.3):
// requests follow the partition map of the gateway lists, a reply with a new list id makes the client
// fetch the list again on the same connection, and a dead gateway fails over to the other.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "client/storlib_gwy.h"
#include "remote_gateways.h"
#include "vesk/vesklib.h"

using namespace vesk_test;

namespace {

FixtureReply gateway_reply(const FixtureRequest& rq) {
    return gateway_answer(rq, 1);
}

auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new RemoteGatewaysEnv("vesk-client-remote", "max_access_time   1\nmax_rem_retries   1\n", gateway_reply));

VESK_OBJKEY key_of(uint32_t o0) {
    VESK_OBJKEY k{};
    k.app_id = 7;
    k.obj_id.u32_comp[0] = o0;
    return k;
}

size_t count_at(ClmsgFixture* f, uint32_t type, const VESK_OBJKEY& k) {
    size_t n = 0;
    for (auto& r : f->requests_of_type(type))
        if (VESK_OBJKEY_IS_EQ(r.hdr.key, k))
            ++n;
    return n;
}

TEST(ClientRemote, RequestsFollowTheGatewayLists) {
    ASSERT_GE(g_a->requests_of_type(CLMSG_REPL_GWY_REQ_MSG).size(), 1u) << "start-up fetched the list";
    std::vector<uint32_t> hosts(1024);
    ASSERT_EQ(Vesklib_get_partmap(hosts.data()), 1);
    for (uint32_t p = 0; p < 1024; ++p)
        ASSERT_EQ(hosts[p], p % 2 == 0 ? 0x7F000002u : 0x7F000003u) << p;
    uint32_t verno = Vesklib_get_remcli_gwy_verno();
    g_a->clear();
    g_b->clear();
    VESKLIB_HANDLE h = Vesklib_open();
    ASSERT_NE(h, VESKLIB_NULL_HANDLE);
    char d[10] = {};
    for (uint32_t o = 1; o <= 40; ++o) {
        VESK_OBJKEY k = key_of(o);
        uint32_t part = Vesklib_get_partno(k);
        ASSERT_LT(part, 1024u);
        ASSERT_EQ(Vesklib_store_obj(h, 0, d, sizeof d, 0, k), 1);
        ClmsgFixture* want = part % 2 == 0 ? g_a : g_b;
        ClmsgFixture* other = part % 2 == 0 ? g_b : g_a;
        EXPECT_EQ(count_at(want, CLMSG_PUT_REQ_MSG, k), 1u) << "partition " << part;
        EXPECT_EQ(count_at(other, CLMSG_PUT_REQ_MSG, k), 0u) << "partition " << part;
    }
    for (auto& r : g_a->requests_of_type(CLMSG_PUT_REQ_MSG))
        EXPECT_EQ(r.hdr.cli_flags, 0u) << "a remote client sets no client flag";
    // The list did not change: A, which answered it at start-up, is not asked again; B is asked once, as
    // the first reply through it names a list id it has not reported yet.
    EXPECT_EQ(g_a->requests_of_type(CLMSG_REPL_GWY_REQ_MSG).size(), 0u);
    EXPECT_EQ(g_b->requests_of_type(CLMSG_REPL_GWY_REQ_MSG).size(), 1u);

    // A new list id in a reply: the list is fetched on that same connection before the slot is given back,
    // and the new map (all partitions to A) holds from then on.
    g_layout = 1;
    g_list_id = 11;
    uint32_t odd = 0;
    for (uint32_t o = 100; odd == 0; ++o)
        if (Vesklib_get_partno(key_of(o)) % 2 == 1)
            odd = o;
    uint32_t even = 0;
    for (uint32_t o = 100; even == 0; ++o)
        if (Vesklib_get_partno(key_of(o)) % 2 == 0)
            even = o;
    g_a->clear();
    ASSERT_EQ(Vesklib_store_obj(h, 0, d, sizeof d, 0, key_of(even)), 1);
    auto seq = g_a->requests();
    ASSERT_EQ(seq.size(), 2u);
    EXPECT_EQ(seq[0].hdr.msg_type, CLMSG_PUT_REQ_MSG);
    EXPECT_EQ(seq[1].hdr.msg_type, CLMSG_REPL_GWY_REQ_MSG);
    EXPECT_EQ(seq[1].conn, seq[0].conn);
    EXPECT_EQ(seq[1].hdr.param2, 1u);
    EXPECT_EQ(seq[1].hdr.param1, 0u) << "a remote client asks for the first addresses";
    g_b->clear();
    ASSERT_EQ(Vesklib_store_obj(h, 0, d, sizeof d, 0, key_of(odd)), 1);
    EXPECT_EQ(count_at(g_a, CLMSG_PUT_REQ_MSG, key_of(odd)), 1u);
    EXPECT_EQ(count_at(g_b, CLMSG_PUT_REQ_MSG, key_of(odd)), 0u);
    ASSERT_EQ(Vesklib_get_partmap(hosts.data()), 1);
    for (uint32_t p = 0; p < 1024; ++p)
        ASSERT_EQ(hosts[p], 0x7F000002u) << p;
    EXPECT_GT(Vesklib_get_remcli_gwy_verno(), verno);
    // The list on demand: only over a gateway connection the handle holds.
    EXPECT_EQ(Vesklib_storhdl_get_gateways(h), -106);
    EXPECT_EQ(Vesklib_storhdl_get_gateways(0x640000), -102);
    // A slot of a given gateway, as event registration takes one; then the list over it.
    VESKLIB_HDLREC* ph = Vesklib_hdl_lookup(h);
    ASSERT_NE(ph, nullptr);
    EXPECT_EQ(Vesklib_storhdl_comm_open_gwy_int(ph, 200), -1);
    ASSERT_EQ(Vesklib_storhdl_comm_open_gwy_int(ph, 1), 1);
    EXPECT_EQ(ph->gwy_index, 1u);
    EXPECT_LT(ph->hdl_index, 4u);
    g_b->clear();
    EXPECT_EQ(Vesklib_storhdl_get_gateways(h), 1);
    EXPECT_EQ(g_b->requests_of_type(CLMSG_REPL_GWY_REQ_MSG).size(), 1u);
    Vesklib_storhdl_comm_close_int(ph, false);
    EXPECT_EQ(ph->hdl_index, 128u);
    Vesklib_close(h);
}

// Keys naming a partition outside 0 to 1023 are refused before a gateway is chosen: nothing is sent and
// the partition map is not consulted.
TEST(ClientRemote, OutOfRangeNamedPartitionsAreRefused) {
    VESKLIB_HANDLE h = Vesklib_open();
    ASSERT_NE(h, VESKLIB_NULL_HANDLE);
    g_a->clear();
    g_b->clear();
    VESK_OBJKEY named = key_of(1024);
    named.flags = VESK_OBJKEY_FLAG_PARTNO;
    VESK_OBJKEY named_high = key_of(0xFFFD);
    named_high.flags = VESK_OBJKEY_FLAG_PARTNO;
    VESK_OBJKEY test = key_of(5000);
    test.app_id = MGTI_APPID_TEST;
    VESK_OBJKEY invoke = key_of(1);
    invoke.app_id = MGTI_APPID_INVOKE;
    invoke.ext_obj_id.u32_comp[1] = 1024;
    char d[4] = {};
    uint32_t len = 0;
    for (const VESK_OBJKEY& k : {named, named_high, test, invoke}) {
        EXPECT_EQ(Vesklib_get_partno(k), 0xFFFFFFFFu);
        EXPECT_EQ(Vesklib_store_obj(h, 0, d, sizeof d, 0, k), -106);
        EXPECT_EQ(Vesklib_read_obj(h, 0, &len, k), -106);
        EXPECT_EQ(Vesklib_remove_obj(h, 0, k), -106);
    }
    EXPECT_TRUE(g_a->requests().empty());
    EXPECT_TRUE(g_b->requests().empty());
    EXPECT_EQ(Vesklib_handle_ready(h), 1);
    Vesklib_close(h);
}

// With four connection slots per gateway, a fifth concurrent request waits for a slot count and then
// reuses a slot another handle freed; no more than four requests are ever in the gateway at once.
TEST(ClientRemote, FifthHandleWaitsForASlot) {
    std::mutex m;
    std::condition_variable cv;
    int blocked = 0, max_blocked = 0;
    bool open_gate = false;
    auto blocking = [&](const FixtureRequest& rq) {
        if (rq.hdr.msg_type == CLMSG_PUT_REQ_MSG) {
            std::unique_lock<std::mutex> g(m);
            ++blocked;
            max_blocked = std::max(max_blocked, blocked);
            cv.notify_all();
            cv.wait(g, [&] { return open_gate; });
            --blocked;
        }
        return gateway_reply(rq);
    };
    g_a->set_handler(blocking);
    g_a->clear();
    std::vector<VESK_OBJKEY> keys;
    for (uint32_t o = 300; keys.size() < 5; ++o)
        if (Vesklib_get_partno(key_of(o)) % 2 == 0)
            keys.push_back(key_of(o));
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < 5; ++i)
        ts.emplace_back([&, i] {
            VESKLIB_HANDLE h = Vesklib_open();
            char d[4] = {};
            if (Vesklib_store_obj(h, 0, d, sizeof d, 0, keys[size_t(i)]) == 1)
                ++ok;
            Vesklib_close(h);
        });
    {
        std::unique_lock<std::mutex> g(m);
        EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return blocked == 4; }));
        open_gate = true;
        cv.notify_all();
    }
    for (auto& t : ts)
        t.join();
    g_a->set_handler(gateway_reply);
    EXPECT_EQ(ok.load(), 5);
    EXPECT_EQ(max_blocked, 4);
    std::set<int> conns;
    for (auto& r : g_a->requests_of_type(CLMSG_PUT_REQ_MSG))
        conns.insert(r.conn);
    EXPECT_LE(conns.size(), 4u) << "the fifth request reused a freed slot's connection";
}

// Handles waiting for a slot of a full gateway get one in the order they began to wait.
TEST(ClientRemote, SlotWaitersAreServedInTheOrderTheyQueued) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> arrived; // obj_id word 0 of each store request, in arrival order
    int permits = 0;
    g_a->set_handler([&](const FixtureRequest& rq) {
        if (rq.hdr.msg_type == CLMSG_PUT_REQ_MSG) {
            std::unique_lock<std::mutex> g(m);
            arrived.push_back(rq.hdr.key.obj_id.u32_comp[0]);
            cv.notify_all();
            cv.wait(g, [&] { return permits > 0; });
            --permits;
        }
        return gateway_reply(rq);
    });
    std::vector<uint32_t> objs; // objects in partitions of gateway A
    for (uint32_t o = 700; objs.size() < 7; ++o)
        if (Vesklib_get_partno(key_of(o)) % 2 == 0)
            objs.push_back(o);
    const VESKLIB_GWY& ga = vesklib_rc_remdsc->gwy[0];
    ASSERT_EQ(ga.eff_max, 4u);
    std::atomic<int> ok{0};
    auto store = [&](uint32_t o) {
        VESKLIB_HANDLE h = Vesklib_open();
        char d[4] = {};
        if (Vesklib_store_obj(h, 0, d, sizeof d, 0, key_of(o)) == 1)
            ++ok;
        Vesklib_close(h);
    };
    auto wait_until = [&](const std::function<bool()>& cond) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::yield();
        }
        return true;
    };
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back(store, objs[size_t(i)]);
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return arrived.size() == 4; }));
    }
    // Three more, each queued before the next starts.
    for (int i = 4; i < 7; ++i) {
        ts.emplace_back(store, objs[size_t(i)]);
        ASSERT_TRUE(wait_until([&] { return ga.nwaiting.load() == ULONG(i - 3); })) << i;
    }
    // Each finished request hands its slot to the longest waiter, whose request arrives next.
    for (size_t i = 4; i < 7; ++i) {
        std::unique_lock<std::mutex> g(m);
        ++permits;
        cv.notify_all();
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return arrived.size() == i + 1; }));
        EXPECT_EQ(arrived[i], objs[i]) << "waiter " << i - 4;
    }
    {
        std::lock_guard<std::mutex> g(m);
        permits += 100;
        cv.notify_all();
    }
    for (auto& t : ts)
        t.join();
    g_a->set_handler(gateway_reply);
    EXPECT_EQ(ok.load(), 7);
    EXPECT_EQ(ga.ninuse, 0u);
    EXPECT_EQ(ga.nwaiting.load(), 0u);
}

// Merging gateway lists into a descriptor of its own (no connections are made).
CLMSG_GINFO ginfo(uint32_t host, uint32_t port, std::initializer_list<uint32_t> parts) {
    CLMSG_GINFO g{};
    g.code = CLMSG_GINFO_CODE;
    g.host = host;
    g.port = port;
    for (uint32_t p : parts)
        g.part_map[p / 32] |= 1u << (p % 32);
    return g;
}

TEST(ClientGatewayLists, MergeRules) {
    VESKLIB_REMDSC* pd = Vesklib_remdsc_get();
    ASSERT_NE(pd, nullptr);
    // Two gateways both claiming partition 0: the later one gets it; an unclaimed partition maps to none.
    CLMSG_GINFO two[2] = {ginfo(0xC0000201, 721, {0, 1}), ginfo(0xC0000202, 721, {0, 2})};
    EXPECT_FALSE(Vesklib_update_gwy_list(pd, two, 2, 256, 7, 300)) << "no entry matched an existing record";
    EXPECT_EQ(pd->ngwy, 2u);
    EXPECT_EQ(pd->partmap[0].load(), 1u);
    EXPECT_EQ(pd->partmap[1].load(), 0u);
    EXPECT_EQ(pd->partmap[2].load(), 1u);
    EXPECT_EQ(pd->partmap[3].load(), 256u);
    EXPECT_EQ(pd->min_build, 300u);
    uint32_t v = pd->gwy_verno.load();
    // A gateway left out of the next list becomes inactive and loses its partitions; a key of an
    // unclaimed partition goes to the next active gateway.
    CLMSG_GINFO one[1] = {ginfo(0xC0000202, 721, {2})};
    EXPECT_TRUE(Vesklib_update_gwy_list(pd, one, 1, 1, 8, 300));
    EXPECT_FALSE(pd->gwy[0].active);
    EXPECT_TRUE(pd->gwy[1].active);
    EXPECT_EQ(pd->gwy[1].id, 8u);
    EXPECT_EQ(pd->partmap[1].load(), 256u);
    EXPECT_GT(pd->gwy_verno.load(), v);
    VESK_OBJKEY k{};
    k.app_id = 1;
    k.flags = VESK_OBJKEY_FLAG_PARTNO;
    k.obj_id.u32_comp[0] = 1; // partition 1
    EXPECT_EQ(Vesklib_get_mapped_gwy(pd, &k), 1u);
    // Entries with a wrong code are passed over.
    CLMSG_GINFO bad[1] = {ginfo(0xC0000209, 721, {5})};
    bad[0].code = 0x12345678;
    Vesklib_update_gwy_list(pd, bad, 1, 256, 9, 300);
    EXPECT_EQ(pd->ngwy, 2u);

    // A full list: a new gateway takes the record inactive longest.
    std::vector<CLMSG_GINFO> full;
    for (uint32_t i = 0; i < 256; ++i)
        full.push_back(ginfo(0xC6336400 + i, 721, {i}));
    Vesklib_update_gwy_list(pd, full.data(), 256, 256, 10, 300);
    ASSERT_EQ(pd->ngwy, 256u);
    std::vector<CLMSG_GINFO> next(full.begin() + 1, full.end()); // the first gateway leaves...
    next.push_back(ginfo(0xC6336500, 721, {1000}));              // ...and a new one arrives
    Vesklib_update_gwy_list(pd, next.data(), uint32_t(next.size()), 256, 11, 300);
    EXPECT_EQ(pd->ngwy, 256u);
    ULONG newcomer = pd->partmap[1000].load();
    ASSERT_LT(newcomer, 256u);
    EXPECT_EQ(pd->gwy[newcomer].ginfo.host, 0xC6336500u);
    EXPECT_TRUE(pd->gwy[newcomer].active);
    EXPECT_EQ(pd->partmap[0].load(), 256u) << "the partition of the gateway that left";
    Vesklib_remdsc_free(pd);
}

// Failing gateways by index, and the choice of a gateway when none is active: all are revived, a mapped
// partition keeps its gateway and an unmapped one goes round robin after the gateway chosen last.
TEST(ClientGatewayLists, ChoiceWhenNoGatewayIsActive) {
    VESKLIB_REMDSC* pd = Vesklib_remdsc_get();
    ASSERT_NE(pd, nullptr);
    CLMSG_GINFO three[3] = {ginfo(0xC0000201, 721, {0}), ginfo(0xC0000202, 721, {1}),
                            ginfo(0xC0000203, 721, {2})};
    Vesklib_update_gwy_list(pd, three, 3, 256, 1, 300);
    ASSERT_EQ(pd->ngwy, 3u);
    ASSERT_EQ(pd->last_gwy, 256u);
    auto fail_all = [&] {
        uint32_t v = pd->gwy_verno.load();
        for (ULONG i = 0; i < 4; ++i) // an index past the list is passed over
            Vesklib_fail_gwy(pd, i);
        for (ULONG i = 0; i < 3; ++i)
            EXPECT_FALSE(pd->gwy[i].active) << i;
        EXPECT_EQ(pd->gwy_verno.load(), v + 3) << "every failed gateway raises the version";
    };
    auto part_key = [](uint32_t p) {
        VESK_OBJKEY k{};
        k.app_id = 1;
        k.flags = VESK_OBJKEY_FLAG_PARTNO;
        k.obj_id.u32_comp[0] = p;
        return k;
    };
    struct Step {
        uint32_t partition;
        ULONG want; // gateway chosen
    } steps[] = {
        {5, (256 + 1) % 3}, // unmapped, nothing chosen yet: the index after 256, cyclically
        {5, 0},             // then after the gateway chosen last
        {1, 1},             // a mapped partition keeps its gateway
        {7, 1},
    };
    for (const auto& st : steps) {
        fail_all();
        VESK_OBJKEY k = part_key(st.partition);
        EXPECT_EQ(Vesklib_get_mapped_gwy(pd, &k), st.want) << "partition " << st.partition;
        for (ULONG i = 0; i < 3; ++i)
            EXPECT_TRUE(pd->gwy[i].active) << "revived " << i;
    }
    // With gateways active again the round robin skips a failed one.
    Vesklib_fail_gwy(pd, 2);
    pd->last_gwy = 1;
    EXPECT_EQ(Vesklib_get_next_gwy(pd), 0u);
    EXPECT_EQ(Vesklib_get_next_gwy(pd), 1u);
    EXPECT_EQ(Vesklib_get_next_gwy(pd), 0u);
    Vesklib_remdsc_free(pd);
}

// A read's connection goes back only when its data is pulled; a new list id in its reply is acted on then.
TEST(ClientRemote, ReadDataPulledBeforeTheListIsFetched) {
    g_a->set_handler([](const FixtureRequest& rq) {
        FixtureReply r = gateway_reply(rq);
        if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG) {
            r.hdr.data_len = 64;
            r.data.assign(64, 0x44);
        }
        return r;
    });
    VESK_OBJKEY k = key_of(500);
    while (Vesklib_get_partno(k) % 2 == 1 && g_layout == 0)
        k.obj_id.u32_comp[0]++;
    VESKLIB_HANDLE h = Vesklib_open();
    uint32_t len = 0;
    g_list_id = g_list_id + 1;
    g_a->clear();
    ASSERT_EQ(Vesklib_read_obj(h, 0, &len, k), 1);
    ASSERT_EQ(len, 64u);
    EXPECT_EQ(g_a->requests_of_type(CLMSG_REPL_GWY_REQ_MSG).size(), 0u) << "not while the data waits";
    std::vector<uint8_t> buf(64);
    ASSERT_EQ(Vesklib_get_read_data(h, buf.data(), 64), 1);
    EXPECT_EQ(buf, std::vector<uint8_t>(64, 0x44));
    auto seq = g_a->requests();
    ASSERT_EQ(seq.size(), 2u);
    EXPECT_EQ(seq[1].hdr.msg_type, CLMSG_REPL_GWY_REQ_MSG);
    EXPECT_EQ(seq[1].conn, seq[0].conn);
    g_a->set_handler(gateway_reply);
    Vesklib_close(h);
}

// A request that outlives the access time gives its slot back without its connection; the next request on
// the gateway opens a new one.
TEST(ClientRemote, TimedOutRequestGivesItsSlotBack) {
    g_a->set_handler([](const FixtureRequest& rq) {
        if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG) {
            FixtureReply r;
            r.action = FixtureReply::kStall;
            return r;
        }
        return gateway_reply(rq);
    });
    VESK_OBJKEY k = key_of(400);
    while (Vesklib_get_partno(k) % 2 == 1 && g_layout == 0)
        k.obj_id.u32_comp[0]++;
    VESKLIB_HANDLE h = Vesklib_open();
    uint32_t len = 0;
    EXPECT_EQ(Vesklib_read_obj(h, 0, &len, k), -118);
    const VESKLIB_GWY& ga = vesklib_rc_remdsc->gwy[0];
    EXPECT_EQ(ga.ninuse, 0u) << "the slot count came back";
    for (const auto& sl : ga.slots)
        EXPECT_FALSE(sl.in_use);
    g_a->set_handler(gateway_reply);
    int conns = g_a->connections();
    char d[2] = {};
    EXPECT_EQ(Vesklib_store_obj(h, 0, d, 2, 0, k), 1);
    EXPECT_EQ(g_a->connections(), conns + 1) << "the timed-out connection was not kept";
    Vesklib_close(h);
}

// Declared last: it ends gateway B for the rest of the process.
// A remote client whose gateways all refuse its event registration (another registration of this client
// holds them) asks each gateway once and keeps the registration pending for the gateway scanner; an
// application's events asked for meanwhile are only noted.
TEST(ClientRemote, EventRegistrationRefusedByEveryGatewayIsPending) {
    auto refuse = [](const FixtureRequest& rq) {
        FixtureReply r = gateway_reply(rq);
        if (rq.hdr.msg_type == CLMSG_REGEV_REQ_MSG)
            r.hdr.ret_code = CLMSG_WRONG_CLIENT;
        return r;
    };
    g_a->set_handler(refuse);
    g_b->set_handler(refuse);
    g_a->clear();
    g_b->clear();
    EXPECT_EQ(Vesklib_register_event_cb([](uint32_t, VESK_OBJKEY) { return 1; }), 1);
    EXPECT_EQ(g_a->requests_of_type(CLMSG_REGEV_REQ_MSG).size(), 1u);
    EXPECT_EQ(g_b->requests_of_type(CLMSG_REGEV_REQ_MSG).size(), 1u);
    EXPECT_TRUE(vesklib.remcli_ev_pend);
    uint32_t app = 0;
    ASSERT_EQ(Vesklib_register_appname_hdl(VESKLIB_NULL_HANDLE, "pending-app", 11, &app), 1);
    VESKLIB_HANDLE h = Vesklib_open();
    EXPECT_EQ(Vesklib_start_app_event_handling(h, app), 1);
    EXPECT_TRUE(g_a->requests_of_type(CLMSG_STARTEV_REQ_MSG).empty());
    EXPECT_TRUE(g_b->requests_of_type(CLMSG_STARTEV_REQ_MSG).empty());
    Vesklib_close(h);
    g_a->set_handler(gateway_reply);
    g_b->set_handler(gateway_reply);
}

TEST(ClientRemote, DeadGatewayFailsOver) {
    VESKLIB_HANDLE h = Vesklib_open();
    ASSERT_NE(h, VESKLIB_NULL_HANDLE);
    char d[10] = {};
    // Back to even/odd under a new list id; the next reply through A brings it.
    g_layout = 0;
    g_list_id = g_list_id + 1;
    ASSERT_EQ(Vesklib_store_obj(h, 0, d, sizeof d, 0, key_of(5000)), 1);
    uint32_t odd = 0;
    for (uint32_t o = 200; odd == 0; ++o)
        if (Vesklib_get_partno(key_of(o)) % 2 == 1)
            odd = o;
    g_b->clear();
    ASSERT_EQ(Vesklib_store_obj(h, 0, d, sizeof d, 0, key_of(odd)), 1);
    ASSERT_EQ(count_at(g_b, CLMSG_PUT_REQ_MSG, key_of(odd)), 1u) << "B masters odd partitions again";

    delete g_b;
    g_b = nullptr;
    g_a->clear();
    VESK_OBJKEY k = key_of(odd);
    k.obj_id.u32_comp[1] = 1; // another object; find one in an odd partition
    while (Vesklib_get_partno(k) % 2 == 0)
        k.obj_id.u32_comp[1]++;
    EXPECT_EQ(Vesklib_store_obj(h, 0, d, sizeof d, 0, k), 1);
    EXPECT_EQ(count_at(g_a, CLMSG_PUT_REQ_MSG, k), 1u) << "the request failed over to A";
    // B stays failed: the next odd key goes to A at once.
    k.obj_id.u32_comp[1]++;
    while (Vesklib_get_partno(k) % 2 == 0)
        k.obj_id.u32_comp[1]++;
    EXPECT_EQ(Vesklib_store_obj(h, 0, d, sizeof d, 0, k), 1);
    EXPECT_EQ(count_at(g_a, CLMSG_PUT_REQ_MSG, k), 1u);
    Vesklib_close(h);
}

} // namespace

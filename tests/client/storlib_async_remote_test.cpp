// Asynchronous operations of a remote client against two scripted gateways (127.0.0.2 mastering the even
// partitions, 127.0.0.3 the odd ones): operations go to the gateway of their key, a reply with a new
// gateway-list id makes the operation fetch the list on its connection before it reports, a handle waits
// for a gateway's connection slot without a thread, a gateway that dies under an operation is left for the
// other one, and a remote client whose access uses TLS refuses every member.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async_completions.h"
#include "client/storlib_gwy.h"
#include "remote_gateways.h"
#include "vesk/vesklib.h"

using namespace vesk_test;

namespace {

// Puts are answered created (2), everything else 1.
FixtureReply gateway_reply(const FixtureRequest& rq) {
    return gateway_answer(rq, rq.hdr.msg_type == CLMSG_PUT_REQ_MSG ? 2 : 1);
}

auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new RemoteGatewaysEnv("vesk-client-async", "max_rem_retries   1\nmax_lcl_retries   2\n", gateway_reply));

VESK_OBJKEY key_on(int gateway, uint32_t from) {
    for (uint32_t o = from;; ++o) {
        VESK_OBJKEY k{};
        k.app_id = 7;
        k.obj_id.u32_comp[0] = o;
        if (int(Vesklib_get_partno(k) % 2) == gateway)
            return k;
    }
}

class AsyncRemote : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Vesklib_register_async_cb(record), 1);
        g_a->set_handler(gateway_reply);
        g_b->set_handler(gateway_reply);
        g_a->clear();
        g_b->clear();
        h_ = Vesklib_open();
    }
    void TearDown() override { Vesklib_close(h_); }
    VESKLIB_HANDLE h_ = VESKLIB_NULL_HANDLE;
};

TEST_F(AsyncRemote, OperationsGoToTheGatewayOfTheirKey) {
    char d[8] = {};
    for (int gw = 0; gw < 2; ++gw) {
        VESK_OBJKEY k = key_on(gw, 10);
        ASSERT_EQ(Vesklib_put_obj_ext_opt_async(h_, 0, d, sizeof d, 0, k, nullptr, nullptr, 0, 100 + gw), 1);
        Done dn{};
        ASSERT_TRUE(take_done(100 + gw, &dn));
        EXPECT_EQ(dn.ret, 1);
        ClmsgFixture* want = gw == 0 ? g_a : g_b;
        ClmsgFixture* other = gw == 0 ? g_b : g_a;
        EXPECT_EQ(want->requests_of_type(CLMSG_PUT_REQ_MSG).size(), 1u);
        EXPECT_EQ(other->requests_of_type(CLMSG_PUT_REQ_MSG).size(), 0u);
        want->clear();
    }
}

// A reply that names a new gateway-list id: the operation fetches the list on its own connection before it
// reports, and the put's flags carry the change.
TEST_F(AsyncRemote, NewListIdRefreshesBeforeTheCallback) {
    char d[8] = {};
    VESK_OBJKEY k = key_on(0, 200);
    g_list_id = 11;
    ASSERT_EQ(Vesklib_put_obj_ext_opt_async(h_, 0, d, sizeof d, 0, k, nullptr, nullptr, 0, 201), 1);
    Done dn{};
    ASSERT_TRUE(take_done(201, &dn));
    EXPECT_EQ(dn.ret, 1);
    EXPECT_EQ(dn.flgs & VESKLIB_PUT_STATUS_GWY_CHANGED, uint32_t(VESKLIB_PUT_STATUS_GWY_CHANGED));
    auto seq = g_a->requests();
    ASSERT_EQ(seq.size(), 2u);
    EXPECT_EQ(seq[0].hdr.msg_type, CLMSG_PUT_REQ_MSG);
    EXPECT_EQ(seq[1].hdr.msg_type, CLMSG_REPL_GWY_REQ_MSG);
    EXPECT_EQ(seq[1].conn, seq[0].conn);
    EXPECT_EQ(seq[1].hdr.param2, 0u);
    // Same id again: no list request.
    g_a->clear();
    ASSERT_EQ(Vesklib_put_obj_ext_opt_async(h_, 0, d, sizeof d, 0, k, nullptr, nullptr, 0, 202), 1);
    ASSERT_TRUE(take_done(202, &dn));
    EXPECT_EQ(dn.flgs & VESKLIB_PUT_STATUS_GWY_CHANGED, 0u);
    EXPECT_TRUE(g_a->requests_of_type(CLMSG_REPL_GWY_REQ_MSG).empty());
}

// More operations on one gateway than it has connection slots: the others wait for a slot without a
// thread, queued in order, and all complete; one cancelled while it waits ends at once.
TEST_F(AsyncRemote, OperationsWaitForAGatewaySlot) {
    const ULONG slots = vesklib.max_gwyhdl;
    const int n = int(slots) + 3;
    auto gate = std::make_shared<Gate>();
    g_a->set_handler([gate](const FixtureRequest& rq) {
        if (rq.hdr.msg_type == CLMSG_PUT_REQ_MSG)
            gate->wait();
        return gateway_reply(rq);
    });
    std::vector<VESKLIB_HANDLE> hs;
    char d[8] = {};
    VESK_OBJKEY k = key_on(0, 300);
    for (int i = 0; i < n; ++i) {
        hs.push_back(Vesklib_open());
        ASSERT_EQ(Vesklib_put_obj_ext_opt_async(hs[i], 0, d, sizeof d, 0, k, nullptr, nullptr, 0, 300 + i),
                  1);
    }
    ASSERT_TRUE(g_a->wait_for(CLMSG_PUT_REQ_MSG, slots, std::chrono::seconds(20)));
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    EXPECT_EQ(pd->gwy[0].ninuse, slots);
    EXPECT_EQ(pd->gwy[0].nwaiting.load(), ULONG(n) - slots);
    // The last one waits for a slot: cancelled, it ends now.
    ASSERT_EQ(Vesklib_cancel_async(hs[n - 1], 300 + n - 1), 1);
    Done dn{};
    ASSERT_TRUE(take_done(300 + n - 1, &dn));
    EXPECT_EQ(dn.ret, VESKLIB_ERR_CANCELLED);
    gate->release();
    for (int i = 0; i < n - 1; ++i) {
        ASSERT_TRUE(take_done(300 + i, &dn)) << i;
        EXPECT_EQ(dn.ret, 1);
    }
    EXPECT_EQ(g_a->requests_of_type(CLMSG_PUT_REQ_MSG).size(), size_t(n - 1));
    EXPECT_EQ(pd->gwy[0].ninuse, 0u);
    EXPECT_EQ(pd->gwy[0].nwaiting.load(), 0u);
    for (VESKLIB_HANDLE h : hs)
        Vesklib_close(h);
}

// The gateway of the key dies under the operation: the whole list is tried again, the dead gateway fails
// over to the other one, whose reply names a new list, which is fetched before the callback.
TEST_F(AsyncRemote, GatewayDyingMidOperationRetriesOnTheOther) {
    auto c = std::make_unique<ClmsgFixture>(0x7F000004);
    // A third gateway that masters everything, then dies.
    CLMSG_GINFO e[3]{};
    ClmsgFixture* f[3] = {g_a, g_b, c.get()};
    for (int i = 0; i < 3; ++i) {
        e[i].code = CLMSG_GINFO_CODE;
        e[i].host = f[i]->addr();
        e[i].port = f[i]->port();
    }
    for (auto& w : e[2].part_map)
        w = 0xFFFFFFFF;
    std::vector<uint8_t> three(sizeof e);
    std::memcpy(three.data(), e, sizeof e);
    auto handler = [three](const FixtureRequest& rq) {
        FixtureReply r = gateway_reply(rq);
        if (rq.hdr.msg_type == CLMSG_REPL_GWY_REQ_MSG) {
            r.data = three;
            r.hdr.param1 = 3;
        }
        return r;
    };
    g_a->set_handler(handler);
    g_b->set_handler(handler);
    ClmsgFixture* dying = c.get();
    c->set_handler([dying](const FixtureRequest& rq) {
        if (rq.hdr.msg_type == CLMSG_PUT_REQ_MSG) {
            dying->stop_listening();
            FixtureReply r;
            r.action = FixtureReply::kClose;
            return r;
        }
        return gateway_reply(rq);
    });
    ASSERT_EQ(Vesklib_get_ip_list(std::vector<uint32_t>(1024).data()), 1);
    VESKLIB_HANDLE th = Vesklib_open();
    char d[8] = {};
    VESK_OBJKEY k = key_on(0, 400);
    // Teach the client the three-gateway list through a reply with a new id.
    g_list_id = 20;
    ASSERT_GE(Vesklib_store_obj(th, 0, d, sizeof d, 0, k), 1);
    Vesklib_close(th);
    std::vector<uint32_t> hosts(1024);
    ASSERT_EQ(Vesklib_get_partmap(hosts.data()), 1);
    ASSERT_EQ(hosts[Vesklib_get_partno(k)], 0x7F000004u);
    // Then the others name a list without the dead gateway.
    g_a->set_handler(gateway_reply);
    g_b->set_handler(gateway_reply);
    g_list_id = 21;
    g_a->clear();
    g_b->clear();
    ASSERT_EQ(Vesklib_put_obj_ext_opt_async(h_, 0, d, sizeof d, 0, k, nullptr, nullptr, 0, 401), 1);
    Done dn{};
    ASSERT_TRUE(take_done(401, &dn, std::chrono::seconds(60)));
    EXPECT_EQ(dn.ret, 1);
    EXPECT_EQ(dn.flgs & VESKLIB_PUT_STATUS_GWY_CHANGED, uint32_t(VESKLIB_PUT_STATUS_GWY_CHANGED));
    EXPECT_EQ(c->requests_of_type(CLMSG_PUT_REQ_MSG).size(), 1u);
    size_t on_others =
        g_a->requests_of_type(CLMSG_PUT_REQ_MSG).size() + g_b->requests_of_type(CLMSG_PUT_REQ_MSG).size();
    EXPECT_EQ(on_others, 1u);
    ASSERT_EQ(Vesklib_get_partmap(hosts.data()), 1);
    EXPECT_NE(hosts[Vesklib_get_partno(k)], 0x7F000004u)
        << "the merged list no longer names the dead gateway";
}

// The asynchronous path has no TLS transfer: a remote client whose access uses TLS gets -129 from every
// member, cancelling included.
TEST_F(AsyncRemote, TlsRemoteClientIsRefused) {
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    ASSERT_NE(pd, nullptr);
    pd->use_ssl = true;
    char d[8] = {};
    VESK_OBJKEY k = key_on(0, 500);
    VESK_OBJ_METADATA m{};
    VESK_INDEX_HDR q{};
    const int got[] = {
        Vesklib_put_obj_ext_opt_async(h_, 0, d, sizeof d, 0, k, nullptr, nullptr, 0, 1),
        Vesklib_read_obj_ext_opt_async(h_, 0, 0, 0, k, VESK_OBJKEY{}, 0, nullptr, 0, 1),
        Vesklib_get_read_data_async(h_, d, 1, 1),
        Vesklib_remove_obj_ext_async(h_, 0, 0, 0, k, 1),
        Vesklib_lock_obj_async(h_, 0, k, 1),
        Vesklib_unlock_obj_async(h_, 0x10001, k, 1),
        Vesklib_invoke_async(h_, &q, sizeof q, 1),
        Vesklib_update_metadata_ext_async(h_, 0, 0, &m, 0, k, 1),
        Vesklib_read_metadata_ext_async(h_, 0, 0, k, 1),
        Vesklib_cancel_async(h_, 1),
    };
    pd->use_ssl = false;
    for (int rc : got)
        EXPECT_EQ(rc, VESKLIB_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(g_a->requests().empty() && g_b->requests().empty());
}

} // namespace

// Asynchronous operations of a local client against the scripted request service: every member completes
// through the process's callback with the result of its reply, many operations run at once on their
// handles' slots, a handle that runs an operation or holds its data refuses others, cancelling ends a
// waiting operation or its pending data, broken connections are retried, and the members served in the
// process complete at once.
#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "async_completions.h"
#include "client/storlib_int.h"
#include "storlib_env.h"

using namespace vesk_test;

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new LibEnv(kDefaultClientParams));

class AsyncTest : public FixtureHandleTest {
protected:
    void SetUp() override {
        FixtureHandleTest::SetUp();
        ASSERT_EQ(Vesklib_register_async_cb(record), 1);
        std::lock_guard<std::mutex> g(g_mu);
        g_done.clear();
    }
};

FixtureReply with_data(const FixtureRequest& rq, int32_t code, const std::string& data) {
    FixtureReply r = ClmsgFixture::reply_to(rq, code);
    r.hdr.data_len = uint32_t(data.size());
    r.data.assign(data.begin(), data.end());
    return r;
}

TEST(AsyncCallback, RegistrationReplacesAndRefusesNull) {
    auto other = [](VESKLIB_HANDLE, uint64_t, int32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 1; };
    ASSERT_EQ(Vesklib_register_async_cb(other), 1);
    EXPECT_EQ(Vesklib_register_async_cb(nullptr), -106);
    EXPECT_EQ(vesklib.async_cb, VESKLIB_ASYNC_CB(other)) << "the earlier callback stays";
    ASSERT_EQ(Vesklib_register_async_cb(record), 1);
    EXPECT_EQ(vesklib.async_cb, VESKLIB_ASYNC_CB(record));
}

// Each member: its request (type and cookie on the wire) and the results its reply gives the callback.
TEST_F(AsyncTest, EveryMemberCompletesThroughTheCallback) {
    VESK_OBJKEY k = mkkey(5, 1);
    g_fixture->set_handler([](const FixtureRequest& rq) {
        switch (rq.hdr.msg_type) {
        case CLMSG_PUT_REQ_MSG: {
            FixtureReply r = ClmsgFixture::reply_to(rq, rq.hdr.param1 & 0x400 ? int32_t(rq.hdr.lock_tkt) : 2);
            r.hdr.param1 = 9; // version
            return r;
        }
        case CLMSG_READ_REQ_MSG: {
            FixtureReply r = with_data(rq, 1, "hello");
            r.hdr.param1 = 12;
            return r;
        }
        case CLMSG_LOCK_REQ_MSG:
            return ClmsgFixture::reply_to(rq, int32_t(rq.hdr.lock_tkt));
        case CLMSG_READMETA_REQ_MSG:
            return with_data(rq, 1, std::string(448, 'm'));
        case CLMSG_INVOKE_REQ_MSG:
            return with_data(rq, 1, std::string(96, 'i'));
        case CLMSG_REMOVE_REQ_MSG:
            return ClmsgFixture::reply_to(rq, -4);
        default:
            return ClmsgFixture::reply_to(rq, 1);
        }
    });
    const char data[] = "payload";
    VESK_OBJ_METADATA meta{};
    for (uint16_t i = 0; i < 8; ++i)
        meta.index_spec[i].index = i;
    Done d{};
    uint64_t cookie = 0x1000;

    // Put, create-or-replace: answered "created".
    ASSERT_EQ(Vesklib_put_obj_ext_opt_async(hdl_, 0, data, sizeof data, 0, k, nullptr, nullptr, 0, ++cookie),
              1);
    ASSERT_TRUE(take_done(cookie, &d));
    EXPECT_EQ(d.hdl, hdl_);
    EXPECT_EQ(d.ret, 1);
    EXPECT_EQ(d.ver, 9u);
    EXPECT_EQ(d.flgs, uint32_t(VESKLIB_PUT_STATUS_CREATED));
    auto puts = g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].hdr.cookie, cookie);
    EXPECT_EQ(std::string(puts[0].body.begin(), puts[0].body.end()), std::string(data, sizeof data));
    // Store and lock: the granted ticket.
    ASSERT_EQ(Vesklib_put_obj_ext_opt_async(hdl_, 0, data, sizeof data,
                                            VESKLIB_PUT_CREATE | VESKLIB_PUT_LOCK_ON_CREATE, k, nullptr,
                                            nullptr, 0, ++cookie),
              1);
    ASSERT_TRUE(take_done(cookie, &d));
    EXPECT_EQ(d.ret, 1);
    EXPECT_TRUE(Vesklib_tkt_valid(d.tkt));
    EXPECT_EQ(d.flgs, uint32_t(VESKLIB_PUT_STATUS_CREATED));

    // Read: the length announced, then the data fetched with the same cookie.
    ASSERT_EQ(Vesklib_read_obj_ext_opt_async(hdl_, 0, 0, 0, k, VESK_OBJKEY{}, 0, nullptr, 0, ++cookie), 1);
    ASSERT_TRUE(take_done(cookie, &d));
    EXPECT_EQ(d.ret, 1);
    EXPECT_EQ(d.len, 5u);
    EXPECT_EQ(d.ver, 12u);
    char buf[8] = {};
    ASSERT_EQ(Vesklib_get_read_data_async(hdl_, buf, cookie, 5), 1);
    ASSERT_TRUE(take_done(cookie, &d));
    EXPECT_EQ(d.ret, 1);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(Vesklib_handle_ready(hdl_), 1);

    // Lock, unlock, remove (not found), metadata update and read, invocation.
    ASSERT_EQ(Vesklib_lock_obj_async(hdl_, 0, k, ++cookie), 1);
    ASSERT_TRUE(take_done(cookie, &d));
    EXPECT_EQ(d.ret, 1);
    const uint32_t tkt = d.tkt;
    EXPECT_TRUE(Vesklib_tkt_valid(tkt));
    EXPECT_EQ(g_fixture->requests_of_type(CLMSG_LOCK_REQ_MSG).back().hdr.param2 & 0x800, 0x800u);
    ASSERT_EQ(Vesklib_unlock_obj_async(hdl_, tkt, k, ++cookie), 1);
    ASSERT_TRUE(take_done(cookie, &d));
    EXPECT_EQ(d.ret, 1);
    EXPECT_EQ(g_fixture->requests_of_type(CLMSG_UNLOCK_REQ_MSG).back().hdr.lock_tkt, tkt);
    ASSERT_EQ(Vesklib_remove_obj_ext_async(hdl_, 0, 0, 0, k, ++cookie), 1);
    ASSERT_TRUE(take_done(cookie, &d));
    EXPECT_EQ(d.ret, VESKLIB_ERR_OBJ_NOT_FOUND);
    ASSERT_EQ(Vesklib_remove_obj_ext_async(hdl_, tkt, 0, 0, k, ++cookie), 1);
    ASSERT_TRUE(take_done(cookie, &d));
    EXPECT_EQ(d.ret, 1);
    EXPECT_EQ(g_fixture->requests_of_type(CLMSG_REMOVE_LOCKED_REQ_MSG).size(), 1u);
    ASSERT_EQ(Vesklib_update_metadata_ext_async(hdl_, 0, 0, &meta, 0, k, ++cookie), 1);
    ASSERT_TRUE(take_done(cookie, &d));
    EXPECT_EQ(d.ret, 1);
    auto um = g_fixture->requests_of_type(CLMSG_UPDATEMETA_REQ_MSG);
    ASSERT_EQ(um.size(), 1u);
    EXPECT_EQ(um[0].body.size(), 448u);
    ASSERT_EQ(Vesklib_read_metadata_ext_async(hdl_, 0, 0, k, ++cookie), 1);
    ASSERT_TRUE(take_done(cookie, &d));
    EXPECT_EQ(d.len, 448u);
    VESK_OBJ_METADATA got{};
    ASSERT_EQ(Vesklib_get_read_data_async(hdl_, &got, cookie, 448), 1);
    ASSERT_TRUE(take_done(cookie, &d));
    VESK_INDEX_HDR q{};
    q.reserved = VESKLIB_INDEX_OP_INVOKE;
    q.app_id = 5;
    q.invoke_op = 77;
    ASSERT_EQ(Vesklib_invoke_async(hdl_, &q, sizeof q, ++cookie), 1);
    ASSERT_TRUE(take_done(cookie, &d));
    EXPECT_EQ(d.ret, 1);
    EXPECT_EQ(d.len, 96u);
    VESK_INVOKE_RESULT res{};
    ASSERT_EQ(Vesklib_get_read_data_async(hdl_, &res, cookie, sizeof res), 1);
    ASSERT_TRUE(take_done(cookie, &d));
    for (auto& r : g_fixture->requests())
        if (r.hdr.msg_type != CLMSG_HOST_IP_REQ_MSG)
            EXPECT_GT(r.hdr.cookie, 0x1000u) << r.hdr.msg_type;
}

TEST_F(AsyncTest, RefusalsBeforeAnythingIsSent) {
    VESK_OBJKEY k = mkkey(5, 2);
    char d[4] = {};
    EXPECT_EQ(Vesklib_put_obj_ext_opt_async(0x640000, 0, d, 4, 0, k, nullptr, nullptr, 0, 1), -102);
    EXPECT_EQ(Vesklib_put_obj_ext_opt_async(hdl_, 0, d, 4, 0, VESK_OBJKEY{}, nullptr, nullptr, 0, 1), -105);
    EXPECT_EQ(Vesklib_put_obj_ext_opt_async(hdl_, 0, nullptr, 4, 0, k, nullptr, nullptr, 0, 1), -106);
    EXPECT_EQ(Vesklib_unlock_obj_async(hdl_, 5, k, 1), -106) << "a ticket without its request byte";
    EXPECT_EQ(Vesklib_lock_obj_async(hdl_, 0, VESK_OBJKEY{}, 1), -105);
    EXPECT_EQ(Vesklib_read_obj_ext_opt_async(hdl_, 0, 2, 0, k, VESK_OBJKEY{}, 0, nullptr, 0, 1), -106);
    EXPECT_EQ(Vesklib_update_metadata_ext_async(hdl_, 0, 0, nullptr, 0, k, 1), -106);
    EXPECT_EQ(Vesklib_invoke_async(hdl_, nullptr, 0, 1), -106);
    EXPECT_EQ(Vesklib_get_read_data_async(hdl_, d, 1, 4), -110);
    EXPECT_EQ(Vesklib_cancel_async(hdl_, 1), -102) << "an idle handle";
    EXPECT_TRUE(g_fixture->requests().empty());
    EXPECT_EQ(completions_of(1), 0u);
}

// A handle that runs an operation or holds its data refuses every other request, synchronous or not,
// without disturbing it.
TEST_F(AsyncTest, BusyHandleRefusesOthers) {
    VESK_OBJKEY k = mkkey(5, 3);
    auto gate = std::make_shared<Gate>();
    g_fixture->set_handler([gate](const FixtureRequest& rq) {
        gate->wait();
        return with_data(rq, 1, "abc");
    });
    char d[4] = {};
    ASSERT_EQ(Vesklib_read_obj_ext_opt_async(hdl_, 0, 0, 0, k, VESK_OBJKEY{}, 0, nullptr, 0, 31), 1);
    ASSERT_TRUE(g_fixture->wait_for(CLMSG_READ_REQ_MSG, 1, std::chrono::seconds(20)));
    EXPECT_EQ(Vesklib_put_obj_ext_opt_async(hdl_, 0, d, 4, 0, k, nullptr, nullptr, 0, 32), -103);
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, 4, 0, k), -103);
    EXPECT_EQ(Vesklib_handle_ready(hdl_), -103);
    EXPECT_EQ(Vesklib_close(hdl_), -103);
    EXPECT_EQ(Vesklib_get_read_data_async(hdl_, d, 31, 3), -103);
    gate->release();
    Done dn{};
    ASSERT_TRUE(take_done(31, &dn));
    EXPECT_EQ(dn.len, 3u);
    // Data pending: others are still refused; the fetch with another cookie or for too much is refused too.
    EXPECT_EQ(Vesklib_lock_obj_async(hdl_, 0, k, 33), -103);
    uint32_t len = 0;
    EXPECT_EQ(Vesklib_read_obj(hdl_, 0, &len, k), -103);
    EXPECT_EQ(Vesklib_handle_ready(hdl_), -103);
    EXPECT_EQ(Vesklib_get_read_data_async(hdl_, d, 30, 3), -115);
    EXPECT_EQ(Vesklib_get_read_data_async(hdl_, d, 31, 4), -106);
    ASSERT_EQ(Vesklib_get_read_data_async(hdl_, d, 31, 3), 1);
    ASSERT_TRUE(take_done(31, &dn));
    EXPECT_EQ(std::string(d, 3), "abc");
    EXPECT_EQ(Vesklib_handle_ready(hdl_), 1);
    EXPECT_EQ(completions_of(32) + completions_of(33), 0u);
}

TEST_F(AsyncTest, CancellingAWaitingOperationAndPendingData) {
    VESK_OBJKEY k = mkkey(5, 4);
    g_fixture->set_handler([](const FixtureRequest& rq) {
        if (rq.hdr.msg_type == CLMSG_LOCK_REQ_MSG) {
            FixtureReply r;
            r.action = FixtureReply::kStall;
            return r;
        }
        return with_data(rq, 1, "0123456789");
    });
    ASSERT_EQ(Vesklib_lock_obj_async(hdl_, 0, k, 41), 1);
    ASSERT_TRUE(g_fixture->wait_for(CLMSG_LOCK_REQ_MSG, 1, std::chrono::seconds(20)));
    EXPECT_EQ(Vesklib_cancel_async(hdl_, 40), -115);
    ASSERT_EQ(Vesklib_cancel_async(hdl_, 41), 1);
    Done d{};
    ASSERT_TRUE(take_done(41, &d)) << "the waiting piece is abandoned at once";
    EXPECT_EQ(d.ret, VESKLIB_ERR_CANCELLED);
    EXPECT_EQ(Vesklib_cancel_async(hdl_, 41), -102);

    ASSERT_EQ(Vesklib_read_obj_ext_opt_async(hdl_, 0, 0, 0, k, VESK_OBJKEY{}, 0, nullptr, 0, 42), 1);
    ASSERT_TRUE(take_done(42, &d));
    EXPECT_EQ(Vesklib_cancel_async(hdl_, 43), -115);
    EXPECT_EQ(Vesklib_cancel_async(hdl_, 42), VESKLIB_ERR_DATA_CANCELLED);
    EXPECT_EQ(Vesklib_handle_ready(hdl_), 1);
    char buf[10];
    EXPECT_EQ(Vesklib_get_read_data_async(hdl_, buf, 42, 10), -110);
    // The handle goes on with a new connection.
    ASSERT_EQ(Vesklib_read_obj_ext_opt_async(hdl_, 0, 0, 0, k, VESK_OBJKEY{}, 0, nullptr, 0, 44), 1);
    ASSERT_TRUE(take_done(44, &d));
    ASSERT_EQ(Vesklib_get_read_data_async(hdl_, buf, 44, 10), 1);
    ASSERT_TRUE(take_done(44, &d));
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(completions_of(42), 0u) << "no callback follows a cancelled fetch";

    // The synchronous flush discards such data too: the handle is idle again and the next request goes
    // out on a new connection, never after the unread bytes.
    ASSERT_EQ(Vesklib_read_obj_ext_opt_async(hdl_, 0, 0, 0, k, VESK_OBJKEY{}, 0, nullptr, 0, 45), 1);
    ASSERT_TRUE(take_done(45, &d));
    EXPECT_EQ(Vesklib_handle_ready(hdl_), -103);
    int conns = g_fixture->connections();
    EXPECT_EQ(Vesklib_flush_read_data(hdl_), 1);
    EXPECT_EQ(Vesklib_handle_ready(hdl_), 1);
    EXPECT_EQ(Vesklib_get_read_data_async(hdl_, buf, 45, 10), -110);
    EXPECT_EQ(Vesklib_flush_read_data(hdl_), -110);
    uint32_t len = 0;
    ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, k), 1);
    ASSERT_EQ(len, 10u);
    ASSERT_EQ(Vesklib_get_read_data(hdl_, buf, 10), 1);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(g_fixture->connections(), conns + 1);
    EXPECT_EQ(completions_of(45), 0u) << "no callback follows a flushed fetch";
}

// A fetch of fewer bytes than the read announced ends the read: the rest is not left on the connection for
// the next request to mistake for its reply.
TEST_F(AsyncTest, PartialFetchEndsTheRead) {
    VESK_OBJKEY k = mkkey(5, 5);
    g_fixture->set_handler([](const FixtureRequest& rq) {
        if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG)
            return with_data(rq, 1, "0123456789");
        return ClmsgFixture::reply_to(rq, 3);
    });
    Done d{};
    ASSERT_EQ(Vesklib_read_obj_ext_opt_async(hdl_, 0, 0, 0, k, VESK_OBJKEY{}, 0, nullptr, 0, 51), 1);
    ASSERT_TRUE(take_done(51, &d));
    char buf[4];
    ASSERT_EQ(Vesklib_get_read_data_async(hdl_, buf, 51, 4), 1);
    ASSERT_TRUE(take_done(51, &d));
    EXPECT_EQ(std::string(buf, 4), "0123");
    char data[3] = {};
    ASSERT_EQ(Vesklib_put_obj_ext_opt_async(hdl_, 0, data, 3, 0, k, nullptr, nullptr, 0, 52), 1);
    ASSERT_TRUE(take_done(52, &d));
    EXPECT_EQ(d.ret, 1);
    EXPECT_EQ(d.flgs, uint32_t(VESKLIB_PUT_STATUS_UPDATED));
}

TEST_F(AsyncTest, ReadOfLengthZeroLeavesNothingPending) {
    VESK_OBJKEY k = mkkey(5, 6);
    Done d{};
    ASSERT_EQ(Vesklib_read_obj_ext_opt_async(hdl_, 0, 0, 0, k, VESK_OBJKEY{}, 0, nullptr, 0, 61), 1);
    ASSERT_TRUE(take_done(61, &d));
    EXPECT_EQ(d.ret, 1);
    EXPECT_EQ(d.len, 0u);
    EXPECT_EQ(Vesklib_handle_ready(hdl_), 1);
    char b[1];
    EXPECT_EQ(Vesklib_get_read_data_async(hdl_, b, 61, 1), -110);
}

// Broken connections: the whole list is tried again on a new connection until the retry limit; the
// callback reports once.
TEST_F(AsyncTest, BrokenConnectionsAreRetriedThenReported) {
    VESK_OBJKEY k = mkkey(5, 7);
    auto closes = std::make_shared<std::atomic<int>>(1);
    g_fixture->set_handler([closes](const FixtureRequest& rq) {
        if (closes->fetch_sub(1) > 0) {
            FixtureReply r;
            r.action = FixtureReply::kClose;
            return r;
        }
        return ClmsgFixture::reply_to(rq, 2);
    });
    char data[16] = {};
    Done d{};
    ASSERT_EQ(Vesklib_put_obj_ext_opt_async(hdl_, 0, data, sizeof data, 0, k, nullptr, nullptr, 0, 71), 1);
    ASSERT_TRUE(take_done(71, &d));
    EXPECT_EQ(d.ret, 1);
    EXPECT_EQ(g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG).size(), 2u);

    g_fixture->clear();
    closes->store(1000);
    ASSERT_EQ(Vesklib_put_obj_ext_opt_async(hdl_, 0, data, sizeof data, 0, k, nullptr, nullptr, 0, 72), 1);
    ASSERT_TRUE(take_done(72, &d, std::chrono::seconds(30)));
    EXPECT_EQ(d.ret, VESKLIB_ERR_CANT_ACCESS);
    EXPECT_EQ(g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG).size(), size_t(vesklib.max_req_tries) + 1);
    EXPECT_EQ(completions_of(72), 0u) << "reported once";
    EXPECT_EQ(Vesklib_handle_ready(hdl_), 1);
}

// Many operations in flight at once, each on its own handle, their pieces waited for by the slots' I/O
// waiters: every one completes with its own cookie, and no thread is made per operation.
TEST_F(AsyncTest, ManyOperationsInFlight) {
    constexpr int kOps = 64;
    auto arrived = std::make_shared<std::atomic<int>>(0);
    auto gate = std::make_shared<Gate>();
    g_fixture->set_handler([arrived, gate](const FixtureRequest& rq) {
        if (rq.hdr.msg_type == CLMSG_PUT_REQ_MSG) {
            if (arrived->fetch_add(1) + 1 == kOps)
                gate->release();
            gate->wait(); // every reply waits until all requests are in
        }
        FixtureReply r = ClmsgFixture::reply_to(rq, 2);
        r.hdr.param1 = uint32_t(rq.hdr.cookie);
        return r;
    });
    auto threads = [] {
        size_t n = 0;
        if (DIR* d = opendir("/proc/self/task")) {
            while (readdir(d) != nullptr)
                ++n;
            closedir(d);
        }
        return n;
    };
    std::vector<VESKLIB_HANDLE> hs;
    for (int i = 0; i < kOps; ++i)
        hs.push_back(Vesklib_open());
    // Connect every handle first (the scripted service serves each connection on a thread of this
    // process), so that the count below measures what the operations start: a waiter per slot at most.
    for (VESKLIB_HANDLE h : hs)
        ASSERT_EQ(Vesklib_remove_obj(h, 0, mkkey(5, 99)), 1);
    char data[32] = {};
    size_t before = threads();
    for (int i = 0; i < kOps; ++i)
        ASSERT_EQ(Vesklib_put_obj_ext_opt_async(hs[i], 0, data, sizeof data, 0, mkkey(5, 100 + i), nullptr,
                                                nullptr, 0, 1000 + i),
                  1);
    size_t during = threads();
    EXPECT_LE(during, before + vesklib.nslr) << "at most a waiter per slot";
    std::set<uint64_t> seen;
    for (int i = 0; i < kOps; ++i) {
        Done d{};
        ASSERT_TRUE(take_done(1000 + i, &d)) << i;
        EXPECT_EQ(d.ret, 1);
        EXPECT_EQ(d.ver, uint32_t(1000 + i));
        EXPECT_EQ(d.hdl, hs[i]);
        seen.insert(d.cookie);
    }
    EXPECT_EQ(seen.size(), size_t(kOps));
    for (VESKLIB_HANDLE h : hs)
        Vesklib_close(h);
}

// A callback may start the next operation on its own handle; a chain of operations that complete at once
// does not grow the stack without bound.
TEST_F(AsyncTest, CallbackStartsTheNextOperation) {
    static VESKLIB_HANDLE s_h;
    static std::atomic<int> s_left;
    s_h = hdl_;
    s_left = 200;
    auto chain = [](VESKLIB_HANDLE h, uint64_t cookie, int32_t ret, uint32_t, uint32_t, uint32_t, uint32_t) {
        if (ret == 1 && s_left.fetch_sub(1) > 1) {
            char d[8] = {};
            Vesklib_put_obj_ext_opt_async(h, 0, d, sizeof d, 0, mkkey(5, 9), nullptr, nullptr, 0, cookie + 1);
        } else {
            record(h, cookie, ret, 0, 0, 0, 0);
        }
        return 1;
    };
    // A create-or-replace is answered created (2).
    g_fixture->set_handler([](const FixtureRequest& rq) { return ClmsgFixture::reply_to(rq, 2); });
    ASSERT_EQ(Vesklib_register_async_cb(chain), 1);
    char d[8] = {};
    ASSERT_EQ(Vesklib_put_obj_ext_opt_async(hdl_, 0, d, sizeof d, 0, mkkey(5, 9), nullptr, nullptr, 0, 5000),
              1);
    Done dn{};
    ASSERT_TRUE(take_done(5199, &dn, std::chrono::seconds(30)));
    EXPECT_EQ(dn.ret, 1);
    EXPECT_EQ(g_fixture->requests_of_type(CLMSG_PUT_REQ_MSG).size(), 200u);
    ASSERT_EQ(Vesklib_register_async_cb(record), 1);
}

// Members served in the process: a put of inline invocation results returns 1 with no callback; a read of
// inline invocation parameters reports its length before the start returns, and the data is fetched with
// the same cookie.
TEST_F(AsyncTest, InlineResultsAndParameters) {
    VESKLIB_INVDSC* pi = Vesklib_invdsc_get();
    ASSERT_NE(pi, nullptr);
    const std::string params = "inline-params";
    pi->pparams_data = Sys_malloc(params.size(), 1);
    std::memcpy(pi->pparams_data, params.data(), params.size());
    pi->params_data_len = ULONG(params.size());
    VESK_OBJKEY res{};
    res.app_id = VESKLIB_APPID_INLINE_RESULTS;
    res.obj_id.u32_comp[0] = MGTI_OBJID_INLINE_RESULTS;
    res.obj_id.u32_comp[1] = pi->context;
    const char out[] = "results";
    EXPECT_EQ(Vesklib_put_obj_ext_opt_async(hdl_, 0, out, sizeof out, 0, res, nullptr, nullptr, 0, 81), 1);
    EXPECT_EQ(pi->results_data_len, sizeof out);
    VESK_OBJKEY par = res;
    par.obj_id.u32_comp[0] = MGTI_OBJID_INLINE_PARAMS;
    ASSERT_EQ(Vesklib_read_obj_ext_opt_async(hdl_, 0, 0, 0, par, VESK_OBJKEY{}, 0, nullptr, 0, 82), 1);
    EXPECT_EQ(completions_of(82), 1u) << "reported before the start returned";
    Done d{};
    ASSERT_TRUE(take_done(82, &d));
    EXPECT_EQ(d.len, params.size());
    char buf[32] = {};
    ASSERT_EQ(Vesklib_get_read_data_async(hdl_, buf, 82, ULONG(params.size())), 1);
    ASSERT_TRUE(take_done(82, &d));
    EXPECT_EQ(std::string(buf, params.size()), params);
    EXPECT_EQ(completions_of(81), 0u);
    VESK_OBJKEY none = par;
    none.obj_id.u32_comp[1] = 1000;
    EXPECT_EQ(Vesklib_read_obj_ext_opt_async(hdl_, 0, 0, 0, none, VESK_OBJKEY{}, 0, nullptr, 0, 83), -106);
    EXPECT_TRUE(g_fixture->requests_of_type(CLMSG_READ_REQ_MSG).empty());
    Vesklib_invdsc_free(pi);
}

} // namespace

namespace {

// What a reply says to the operation that sent the request, by reply type and code: the results the
// callback gets, data that becomes pending, and answers the request cannot receive (not ok: the operation
// ends with -115 and its connection is closed).
TEST(AsyncReply, ResultsByReplyTypeAndCode) {
    constexpr ULONG kTkt = 0x00120005;
    const uint32_t kOther = 0x00130005;
    const struct {
        const char* what;
        uint8_t type;
        ULONG req_param1, req_flags, sent_tkt;
        int32_t code;
        uint32_t data_len, rpy_lock_tkt, rpy_param2;
        bool ok;
        int32_t ret;
        uint32_t tkt, flgs, len;
    } cases[] = {
        {"put created", XFR_READ_PUT_RPY, 0x8, 0, 0, 2, 0, 0, 7, true, 1, 0, 0x1, 0},
        {"put replaced", XFR_READ_PUT_RPY, 0x8, 0, 0, 3, 0, 0, 7, true, 1, 0, 0x2, 0},
        {"put created, remote form", XFR_READ_PUT_RPY, 0x8, 0, 0, 7, 0, 0, 7, true, 1, 0, 0x9, 0},
        {"put of create-or-replace answered 1", XFR_READ_PUT_RPY, 0x8, 0, 0, 1, 0, 0, 7, false, -115, 0, 0,
         0},
        {"put create", XFR_READ_PUT_RPY, 0, VESKLIB_PUT_CREATE, 0, 1, 0, 0, 7, true, 1, 0, 0x1, 0},
        {"put update", XFR_READ_PUT_RPY, 0, VESKLIB_PUT_UPDATE, 0, 1, 0, 0, 7, true, 1, 0, 0x2, 0},
        {"put lock on create", XFR_READ_PUT_RPY, 0, VESKLIB_PUT_CREATE | VESKLIB_PUT_LOCK_ON_CREATE, kTkt,
         int32_t(kTkt), 0, 0, 7, true, 1, kTkt, 0x1, 0},
        {"put lock on create, other ticket", XFR_READ_PUT_RPY, 0,
         VESKLIB_PUT_CREATE | VESKLIB_PUT_LOCK_ON_CREATE, kTkt, int32_t(kOther), 0, 0, 7, false, -115, 0, 0,
         0},
        {"put exists", XFR_READ_PUT_RPY, 0, VESKLIB_PUT_CREATE, 0, -11, 0, 0, 7, true, -108, 0, 0, 0},
        {"put unknown failure", XFR_READ_PUT_RPY, 0x8, 0, 0, -5, 0, 0, 7, false, -115, 0, 0, 0},
        {"put, gateway list changed", XFR_READ_PUT_RPY, 0x8, 0, 0, 2, 0, 0, 8, true, 1, 0, 0x5, 0},
        {"read with data", XFR_READ_GET_RPY, 0, 0, 0, 1, 40, 0, 7, true, 1, 0, 0, 40},
        {"read not found", XFR_READ_GET_RPY, 0, 0, 0, -4, 40, 0, 7, true, -109, 0, 0, 0},
        {"read answered 4 without the lock", XFR_READ_GET_RPY, 0, 0, 0, 4, 0, 0, 7, false, -115, 0, 0, 0},
        {"read and lock", XFR_READ_GET_RPY, 0, VESKLIB_READ_LOCK, kTkt, int32_t(kTkt), 5, 0, 7, true, 1, kTkt,
         0, 5},
        {"read and lock, ticket field", XFR_READ_GET_RPY, 0, VESKLIB_READ_LOCK, kTkt, 1, 0, kTkt, 7, true, 1,
         kTkt, 0, 0},
        {"lock of another ticket", XFR_READ_LOCK_RPY, 0, 0, kTkt, int32_t(kOther), 0, 0, 7, false, -115, 0, 0,
         0},
        {"lock granted", XFR_READ_LOCK_RPY, 0, 0, kTkt, int32_t(kTkt), 0, 0, 7, true, 1, kTkt, 0, 0},
        {"remove of a code it does not list", XFR_READ_REM_RPY, 0, 0, 0, -7, 0, 0, 7, true, 1, 0, 0, 0},
        {"remove not found", XFR_READ_REM_RPY, 0, 0, 0, -4, 0, 0, 7, true, -109, 0, 0, 0},
        {"unlock locked", XFR_READ_UNLK_RPY, 0, 0, 0, -2, 0, 0, 7, true, -112, 0, 0, 0},
        {"invoke, too many", XFR_READ_INVOKE_RPY, 0, 0, 0, -3, 0, 0, 7, true, -115, 0, 0, 0},
        {"invoke with results", XFR_READ_INVOKE_RPY, 0, 0, 0, 1, 12, 0, 7, true, 1, 0, 0, 12},
        {"metadata read", XFR_READ_RDMETA_RPY, 0, 0, 0, 1, 448, 0, 7, true, 1, 0, 0, 448},
        {"metadata read, code 5 without the lock", XFR_READ_RDMETA_RPY, 0, 0, 0, 5, 448, 0, 7, false, -115, 0,
         0, 0},
    };
    for (const auto& c : cases) {
        CLMSG_HDR req{}, rpy{};
        req.code = rpy.code = CLMSG_HDR_CODE;
        req.msg_type = c.type == XFR_READ_INVOKE_RPY ? CLMSG_INVOKE_REQ_MSG : CLMSG_READ_REQ_MSG;
        rpy.msg_type = c.type == XFR_READ_INVOKE_RPY ? CLMSG_INVOKE_RPY_MSG : CLMSG_ACCESS_RPY_MSG;
        req.key = rpy.key = mkkey(5, 77);
        req.param1 = c.req_param1;
        rpy.ret_code = c.code;
        rpy.data_len = c.data_len;
        rpy.lock_tkt = c.rpy_lock_tkt;
        rpy.param2 = c.rpy_param2;
        const VESKLIB_ASYNC_OUTCOME o =
            Vesklib_async_reply_outcome({c.type, &req, c.req_flags, c.sent_tkt, &rpy, true, 7});
        EXPECT_EQ(o.ok, c.ok) << c.what;
        EXPECT_EQ(o.ret, c.ret) << c.what;
        EXPECT_EQ(o.tkt, c.tkt) << c.what;
        EXPECT_EQ(o.flgs, c.flgs) << c.what;
        EXPECT_EQ(o.len, c.len) << c.what;
        EXPECT_EQ(o.data, c.len != 0) << c.what;
    }
    // A reply that names another key is out of step.
    CLMSG_HDR req{}, rpy{};
    req.code = rpy.code = CLMSG_HDR_CODE;
    req.msg_type = CLMSG_READ_REQ_MSG;
    rpy.msg_type = CLMSG_ACCESS_RPY_MSG;
    req.key = mkkey(5, 1);
    rpy.key = mkkey(5, 2);
    rpy.ret_code = 1;
    EXPECT_FALSE(Vesklib_async_reply_outcome({XFR_READ_GET_RPY, &req, 0, 0, &rpy, false, 0}).ok);
}

} // namespace

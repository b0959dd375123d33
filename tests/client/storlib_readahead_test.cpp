// Reads whose reply reaches the library in unusual pieces, against the scripted request service: a reply
// cut into several segments, a reply with the next reply behind it in the same segment, a reply cut short
// by a close, and one whose data stops coming. The service connection reads ahead, so each case checks
// that the object's bytes come out whole and in order, that nothing behind a reply is lost or served to
// the wrong request, and that failures and time-outs end as they do without the buffer.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "client/storlib_int.h"
#include "storlib_env.h"

using namespace vesk_test;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

auto* const g_env = ::testing::AddGlobalTestEnvironment(new LibEnv(kDefaultClientParams));

class ClientReadAhead : public FixtureHandleTest {};

// Object bytes in which any byte out of place shows.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 7 + (i >> 8));
    return v;
}

// The reply to a read with the object's data after it.
FixtureReply read_reply(const FixtureRequest& rq, const std::vector<uint8_t>& data) {
    FixtureReply r = ClmsgFixture::reply_to(rq, 1);
    r.hdr.data_len = uint32_t(data.size());
    r.data = data;
    return r;
}

// Pulls len bytes in pieces of at most `piece` and returns them (empty when a pull fails).
std::vector<uint8_t> pull(VESKLIB_HANDLE h, uint32_t len, uint32_t piece) {
    std::vector<uint8_t> out(len);
    for (uint32_t at = 0; at < len;) {
        uint32_t n = std::min(piece, len - at);
        if (Vesklib_get_read_data(h, out.data() + at, n) != 1)
            return {};
        at += n;
    }
    return out;
}

TEST_F(ClientReadAhead, ReplySplitAcrossSegmentsArrivesWhole) {
    const std::vector<uint8_t> data = pattern(1000, 3);
    struct Case {
        const char* name;
        std::vector<size_t> pieces; // of header + data
        uint32_t pull_piece;
    } cases[] = {
        {"header in two segments", {100, 108, 1000}, 1000},
        {"header with part of the data, then the rest", {208 + 300}, 600},
        {"header alone, data in three segments", {208, 400, 400, 200}, 1000},
        {"everything but the last byte, then the last byte", {1207, 1}, 250},
    };
    for (const Case& c : cases) {
        g_fixture->set_handler([&](const FixtureRequest& rq) {
            if (rq.hdr.msg_type != CLMSG_READ_REQ_MSG)
                return ClmsgFixture::reply_to(rq, 1);
            FixtureReply r = read_reply(rq, data);
            r.pieces = c.pieces;
            return r;
        });
        uint32_t len = 0;
        ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, mkkey(7, 1)), 1) << c.name;
        const int conns = g_fixture->connections();
        ASSERT_EQ(len, data.size()) << c.name;
        EXPECT_EQ(pull(hdl_, len, c.pull_piece), data) << c.name;
        uint8_t extra = 0;
        EXPECT_EQ(Vesklib_get_read_data(hdl_, &extra, 1), VESKLIB_ERR_NOT_READING) << c.name;
        // The stream is in step: the next request is answered on the same connection.
        char d[4] = {1, 2, 3, 4};
        EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, sizeof d, 0, mkkey(7, 2)), 1) << c.name;
        EXPECT_EQ(g_fixture->connections(), conns) << c.name;
    }
}

// The service answers a read and, in the same segment, already the store that follows it: the store's
// reply is taken from what the read left, and the read's data is exactly its own.
TEST_F(ClientReadAhead, TwoRepliesInOneSegmentGoToTheirOwnRequests) {
    const std::vector<uint8_t> data = pattern(300, 11);
    const VESK_OBJKEY store_key = mkkey(7, 21);
    g_fixture->set_handler([&](const FixtureRequest& rq) {
        if (rq.hdr.msg_type == CLMSG_PUT_REQ_MSG) {
            FixtureReply none;
            none.action = FixtureReply::kNoReply; // answered before it was asked
            return none;
        }
        FixtureReply r = read_reply(rq, data);
        CLMSG_HDR next = ClmsgFixture::reply_to(rq, 1).hdr;
        next.key = store_key;
        r.trailing.resize(sizeof next);
        std::memcpy(r.trailing.data(), &next, sizeof next);
        return r;
    });
    uint32_t len = 0;
    ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, mkkey(7, 20)), 1);
    const int conns = g_fixture->connections();
    ASSERT_EQ(len, data.size());
    EXPECT_EQ(pull(hdl_, len, 120), data);
    // A store whose reply had been lost would time out (-118) instead.
    char d[8] = {};
    EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, sizeof d, 0, store_key), 1);
    EXPECT_TRUE(g_fixture->wait_for(CLMSG_PUT_REQ_MSG, 1, milliseconds(5000)));
    EXPECT_EQ(g_fixture->connections(), conns);
}

// A close in the middle of a reply fails the step that needed the missing bytes, as an empty socket
// would; the next request opens a new connection and starts with nothing left over.
TEST_F(ClientReadAhead, ReplyCutShortByACloseFailsAndTheNextRequestStartsClean) {
    const std::vector<uint8_t> data = pattern(500, 5);
    struct Case {
        const char* name;
        size_t sent; // bytes of header + data before the close
        int read_result;
        int pull_result;
    } cases[] = {
        {"close inside the header", 100, VESKLIB_ERR_CANT_ACCESS, 0},
        {"close inside the data", 208 + 200, 1, VESKLIB_ERR_CANT_ACCESS},
    };
    for (const Case& c : cases) {
        g_fixture->set_handler([&](const FixtureRequest& rq) {
            FixtureReply r = read_reply(rq, data);
            if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG) {
                r.pieces = {c.sent};
                r.cut_short = true;
                r.close_after = true;
            }
            return r;
        });
        const int conns = g_fixture->connections();
        uint32_t len = 0;
        ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, mkkey(7, 30)), c.read_result) << c.name;
        if (c.read_result == 1) {
            ASSERT_EQ(len, data.size()) << c.name;
            // What arrived is there; the rest never comes.
            std::vector<uint8_t> got(200);
            EXPECT_EQ(Vesklib_get_read_data(hdl_, got.data(), 200), 1) << c.name;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << c.name;
            std::vector<uint8_t> rest(300);
            EXPECT_EQ(Vesklib_get_read_data(hdl_, rest.data(), 300), c.pull_result) << c.name;
        }
        g_fixture->set_handler([&](const FixtureRequest& rq) { return read_reply(rq, data); });
        ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, mkkey(7, 31)), 1) << c.name;
        EXPECT_EQ(pull(hdl_, len, len), data) << c.name;
        EXPECT_GT(g_fixture->connections(), conns) << c.name;
    }
}

// Data that stops coming is cut off by the handle's timer (max_access_time 1 s) even when part of it had
// already been read ahead; data that had all been read ahead is pulled although the service went silent.
TEST_F(ClientReadAhead, PullTimesOutOnlyWhenItMustWait) {
    const std::vector<uint8_t> data = pattern(500, 9);
    struct Case {
        const char* name;
        size_t sent; // bytes of header + data, in one segment, before the service goes silent
        int pull_result;
    } cases[] = {
        {"data stops after 200 bytes", 208 + 200, VESKLIB_ERR_TIMEOUT},
        {"all data sent, then silence", 208 + 500, 1},
    };
    for (const Case& c : cases) {
        g_fixture->set_handler([&](const FixtureRequest& rq) {
            FixtureReply r = read_reply(rq, data);
            if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG) {
                r.pieces = {c.sent};
                r.cut_short = true;
                r.stall_after = true;
            }
            return r;
        });
        const int conns = g_fixture->connections();
        uint32_t len = 0;
        ASSERT_EQ(Vesklib_read_obj(hdl_, 0, &len, mkkey(7, 40)), 1) << c.name;
        ASSERT_EQ(len, data.size()) << c.name;
        std::vector<uint8_t> got(len);
        auto t0 = steady_clock::now();
        EXPECT_EQ(Vesklib_get_read_data(hdl_, got.data(), len), c.pull_result) << c.name;
        auto took = steady_clock::now() - t0;
        if (c.pull_result == VESKLIB_ERR_TIMEOUT) {
            EXPECT_GE(took, milliseconds(900)) << c.name;
            EXPECT_EQ(Vesklib_get_read_data(hdl_, got.data(), 1), VESKLIB_ERR_NOT_READING) << c.name;
        } else {
            EXPECT_EQ(got, data) << c.name;
        }
        // A timed-out handle has lost its connection; either way the next request is served.
        g_fixture->set_handler([&](const FixtureRequest& rq) { return ClmsgFixture::reply_to(rq, 1); });
        Vesklib_close(hdl_);
        hdl_ = Vesklib_open();
        char d[4] = {};
        EXPECT_EQ(Vesklib_store_obj(hdl_, 0, d, sizeof d, 0, mkkey(7, 41)), 1) << c.name;
        EXPECT_GT(g_fixture->connections(), conns) << c.name;
    }
}

} // namespace

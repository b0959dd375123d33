// Request parsing: pipelined input gives the same replies however it is split (at every byte boundary, byte
// by byte, in random and large chunks); inline requests and quoting; binary-safe and large values; limits on
// request sizes answered with clear errors and a closed client.
#include "resp_harness.h"

#include <gtest/gtest.h>
#include <random>

using namespace resp_test;

namespace {

std::string pipeline() {
    std::string bin("k\0\r\n\xff", 5);
    std::string s;
    s += encode({"SET", "a", "1"});
    s += encode({"INCR", "a"});
    s += "INCRBY a 10\r\n";
    s += encode({"SET", bin, std::string("v\r\n\0x", 5)});
    s += encode({"GET", bin});
    s += "  GET   a  \n";
    s += "\r\n";
    s += encode({"RPUSH", "l", "", "x", std::string(3000, 'y')});
    s += encode({"LRANGE", "l", "0", "-1"});
    s += "SET q \"sp ace\\x41\\n\"\r\nGET q\r\n";
    s += encode({"NOSUCH", "x"});
    s += "*0\r\n";
    s += encode({"MULTI"});
    s += encode({"INCR", "a"});
    s += encode({"EXEC"});
    s += encode({"ECHO", ""});
    return s;
}

// Feeds the input to a fresh database split at the given positions.
std::string run_split(const std::string& in, const std::vector<size_t>& cuts) {
    Harness h;
    RaClient* c = h.client();
    std::string out;
    size_t prev = 0;
    for (size_t cut : cuts) {
        out += h.feed(c, in.substr(prev, cut - prev));
        prev = cut;
    }
    out += h.feed(c, in.substr(prev));
    return out;
}

TEST(RespParser, EverySplitPointGivesTheSameReplies) {
    std::string in = pipeline();
    std::string whole = run_split(in, {});
    auto replies = split_replies(whole);
    ASSERT_EQ(replies.size(), 15u) << whole;
    EXPECT_EQ(replies[2], ":12\r\n");
    EXPECT_EQ(replies[4], std::string("$5\r\nv\r\n\0x\r\n", 11));
    EXPECT_EQ(replies[5], "$2\r\n12\r\n");
    EXPECT_EQ(replies[9], "$8\r\nsp aceA\n\r\n");
    EXPECT_EQ(replies[13], "*1\r\n:13\r\n");
    EXPECT_EQ(replies[14], "$0\r\n\r\n");
    for (size_t k = 1; k < in.size(); k++)
        ASSERT_EQ(run_split(in, {k}), whole) << "split at " << k;
}

TEST(RespParser, ByteByByteAndRandomChunksGiveTheSameReplies) {
    std::string in = pipeline();
    std::string whole = run_split(in, {});
    {
        Harness h;
        RaClient* c = h.client();
        EXPECT_EQ(h.feed(c, in, 1), whole);
    }
    std::mt19937 rng(7);
    for (int round = 0; round < 50; round++) {
        std::vector<size_t> cuts;
        for (size_t p = 0;;) {
            p += 1 + rng() % 200;
            if (p >= in.size())
                break;
            cuts.push_back(p);
        }
        ASSERT_EQ(run_split(in, cuts), whole) << "round " << round;
    }
}

TEST(RespParser, LargeValueWithinLimitArrivesWhole) {
    Harness h;
    RaClient* c = h.client();
    std::string v(8u << 20, 'z');
    for (size_t i = 0; i < v.size(); i += 4099)
        v[i] = (char)(i & 0xff);
    EXPECT_EQ(h.feed(c, encode({"SET", "big", v}), 65536), "+OK\r\n");
    EXPECT_EQ(h.run(c, {"GET", "big"}), "$" + std::to_string(v.size()) + "\r\n" + v + "\r\n");
}

// A large argument is read into its own string, never past its end, and a burst of pipelined requests leaves
// no large buffer behind once it is done.
TEST(RespParser, InputBufferStaysSmallAfterLargeRequests) {
    Harness h;
    RaClient* c = h.client();
    auto room = [&] {
        char* buf;
        size_t n;
        void* arg;
        RaPrepareClientRead(c, &buf, &n, &arg);
        return n;
    };
    std::string v(3u << 20, 'q');
    std::string req = encode({"SET", "big", v}) + encode({"STRLEN", "big"});
    // While the value arrives, each read is offered at most the rest of it, so no later request lands in it.
    size_t head = req.find("qqq"), off = 0;
    std::string got;
    while (off < req.size()) {
        char* buf;
        size_t n;
        void* arg;
        RaPrepareClientRead(c, &buf, &n, &arg);
        if (off >= head && off < head + v.size())
            ASSERT_LE(n, head + v.size() + 2 - off);
        n = std::min(n, req.size() - off);
        memcpy(buf, req.data() + off, n);
        off += n;
        RaProcessClientRead(c, n, arg);
    }
    EXPECT_EQ(h.take(c), "+OK\r\n:3145728\r\n");
    EXPECT_LE(room(), 64u * 1024);
    std::string burst;
    for (int i = 0; i < 20000; i++)
        burst += encode({"SET", "k" + std::to_string(i), "v"});
    h.feed(c, burst);
    EXPECT_LE(room(), 64u * 1024);
    EXPECT_EQ(RaDbSize(h.db), 20001u);
}

struct BadInput {
    const char* name;
    std::string bytes;
    std::string reply;
};

TEST(RespParser, OversizedOrMalformedRequestsGetAnErrorAndCloseTheClient) {
    RaLimits small;
    small.max_bulk_len = 1000;
    small.max_multibulk_len = 10;
    small.max_inline_len = 100;
    small.max_request_len = 5000;
    const std::vector<BadInput> cases = {
        {"bulk over limit", "*2\r\n$3\r\nGET\r\n$1001\r\n", "-ERR Protocol error: invalid bulk length\r\n"},
        {"negative bulk", "*2\r\n$3\r\nGET\r\n$-1\r\n", "-ERR Protocol error: invalid bulk length\r\n"},
        {"too many args", "*11\r\n", "-ERR Protocol error: invalid multibulk length\r\n"},
        {"bad count", "*1x\r\n", "-ERR Protocol error: invalid multibulk length\r\n"},
        {"not a bulk", "*1\r\n:3\r\n", "-ERR Protocol error: expected '$', got ':'\r\n"},
        {"long inline", std::string(101, 'a') + "\r\n", "-ERR Protocol error: too big inline request\r\n"},
        {"unfinished long inline", std::string(200, 'a'), "-ERR Protocol error: too big inline request\r\n"},
        {"unbalanced quotes", "SET a \"b\r\n", "-ERR Protocol error: unbalanced quotes in request\r\n"},
        {"request too large",
         "*7\r\n$3\r\nDEL\r\n$1000\r\n" + std::string(1000, 'a') + "\r\n$1000\r\n" + std::string(1000, 'a') +
             "\r\n$1000\r\n" + std::string(1000, 'a') + "\r\n$1000\r\n" + std::string(1000, 'a') +
             "\r\n$1000\r\n" + std::string(1000, 'a') + "\r\n$1000\r\n",
         "-ERR Protocol error: request exceeds the size limit\r\n"},
    };
    for (auto& tc : cases) {
        Harness h;
        RaSetLimits(small);
        RaClient* c = h.client();
        std::string in = encode({"PING"}) + tc.bytes + encode({"PING"});
        EXPECT_EQ(h.feed(c, in), "+PONG\r\n" + tc.reply) << tc.name;
        // The bytes were taken (1); the close request shows when the replies are written (0).
        EXPECT_EQ(h.last_process, 1) << tc.name;
        EXPECT_EQ(h.last_write, 0) << tc.name;
    }
}

TEST(RespParser, BigDeclaredLengthsDoNotReserveMemoryUpFront) {
    Harness h;
    RaClient* c = h.client();
    // Within the default limits, but only the header arrives: the buffer offered for reading stays small.
    h.feed(c, "*1048576\r\n$536870912\r\n");
    char* buf;
    size_t room;
    void* arg;
    RaPrepareClientRead(c, &buf, &room, &arg);
    EXPECT_LT(room, 1u << 20);
}

TEST(RespParser, InlineQuotingFollowsTheUsualRules) {
    Harness h;
    RaClient* c = h.client();
    EXPECT_EQ(h.feed(c, "SET k \"\\x41\\t\\\"q\\\"\"\r\nGET k\r\n"), "+OK\r\n$5\r\nA\t\"q\"\r\n");
    EXPECT_EQ(h.feed(c, "SET k 'a\\'b'\r\nGET k\r\n"), "+OK\r\n$3\r\na'b\r\n");
    EXPECT_EQ(h.feed(c, "SET k \"a\"b\r\n"), "-ERR Protocol error: unbalanced quotes in request\r\n");
}

TEST(RespParser, QuitAnswersThenClosesAndIgnoresLaterInput) {
    Harness h;
    RaClient* c = h.client();
    EXPECT_EQ(h.feed(c, encode({"PING"}) + encode({"QUIT"}) + encode({"SET", "x", "1"})), "+PONG\r\n+OK\r\n");
    EXPECT_EQ(h.last_process, 1);
    EXPECT_EQ(h.last_write, 0);
    RaClient* d = h.client();
    EXPECT_EQ(h.run(d, {"EXISTS", "x"}), ":0\r\n");
    // Input that keeps arriving for the closing client is dropped, not buffered: the read position stays.
    char *before, *after;
    size_t room;
    void* arg;
    RaPrepareClientRead(c, &before, &room, &arg);
    for (int i = 0; i < 100; i++)
        h.feed(c, std::string(16384, 'x'));
    EXPECT_EQ(h.last_process, 1);
    RaPrepareClientRead(c, &after, &room, &arg);
    EXPECT_EQ(after, before);
}

} // namespace

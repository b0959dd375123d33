// Transactions and watches (MULTI/EXEC/DISCARD/WATCH/UNWATCH) and blocking pops: served by a later push in
// arrival order, timed out through RaCheckTimedOutClients, released for a retry after a partition move,
// pipelined input held while blocked, and clients freed while blocked or watching.
#include "resp_harness.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <map>

using namespace resp_test;

namespace {

TEST(RespMulti, ExecRunsQueuedCommandsInOrder) {
    Harness h;
    RaClient* c = h.client();
    EXPECT_EQ(h.run(c, {"MULTI"}), "+OK\r\n");
    EXPECT_EQ(h.run(c, {"SET", "a", "1"}), "+QUEUED\r\n");
    EXPECT_EQ(h.run(c, {"INCRBY", "a", "4"}), "+QUEUED\r\n");
    EXPECT_EQ(h.run(c, {"LPUSH", "a", "x"}), "+QUEUED\r\n");
    EXPECT_EQ(h.run(c, {"PING"}), "+QUEUED\r\n");
    EXPECT_EQ(RaDbSize(h.db), 0u);
    EXPECT_EQ(
        h.run(c, {"EXEC"}),
        "*4\r\n+OK\r\n:5\r\n-WRONGTYPE Operation against a key holding the wrong kind of value\r\n+PONG\r\n");
    EXPECT_EQ(h.run(c, {"GET", "a"}), "$1\r\n5\r\n");
    EXPECT_EQ(h.run(c, {"MULTI"}), "+OK\r\n");
    EXPECT_EQ(h.run(c, {"SET", "a", "2"}), "+QUEUED\r\n");
    EXPECT_EQ(h.run(c, {"DISCARD"}), "+OK\r\n");
    EXPECT_EQ(h.run(c, {"GET", "a"}), "$1\r\n5\r\n");
}

TEST(RespMulti, WatchedKeyTouchedByAnyoneFailsExec) {
    struct Case {
        const char* name;
        std::vector<std::string> touch; // run by another client between WATCH and EXEC; empty: none
        bool fails;
    };
    const std::vector<Case> cases = {
        {"untouched", {}, false},
        {"set", {"SET", "w", "other"}, true},
        {"delete", {"DEL", "w"}, true},
        {"expire", {"EXPIRE", "w", "100"}, true},
        {"other key", {"SET", "x", "1"}, false},
        {"failed write", {"SET", "w", "1", "NX"}, false},
    };
    for (auto& tc : cases) {
        Harness h;
        RaClient *c = h.client(), *o = h.client();
        h.run(c, {"SET", "w", "1"});
        EXPECT_EQ(h.run(c, {"WATCH", "w"}), "+OK\r\n");
        if (!tc.touch.empty())
            h.run(o, tc.touch);
        h.run(c, {"MULTI"});
        h.run(c, {"SET", "w", "mine"});
        std::string r = h.run(c, {"EXEC"});
        EXPECT_EQ(r, tc.fails ? "*-1\r\n" : "*1\r\n+OK\r\n") << tc.name;
        // Watches end with EXEC: the next transaction is not affected by old touches.
        h.run(o, {"SET", "w", "again"});
        h.run(c, {"MULTI"});
        EXPECT_EQ(h.run(c, {"EXEC"}), "*0\r\n") << tc.name;
    }
}

TEST(RespMulti, UnwatchAndFreedWatcherLeaveNoTrace) {
    Harness h;
    RaClient *c = h.client(), *o = h.client();
    h.run(c, {"WATCH", "w", "w"});
    EXPECT_EQ(h.run(c, {"UNWATCH"}), "+OK\r\n");
    h.run(o, {"SET", "w", "1"});
    h.run(c, {"MULTI"});
    EXPECT_EQ(h.run(c, {"EXEC"}), "*0\r\n");
    RaClient* gone = h.client();
    h.run(gone, {"WATCH", "w"});
    h.free_client(gone);
    EXPECT_EQ(h.run(o, {"SET", "w", "2"}), "+OK\r\n"); // touching must not reach the freed client
}

class Blocking : public ::testing::Test {
protected:
    Harness h;
};

TEST_F(Blocking, PushServesBlockedClientsOldestFirst) {
    RaClient *a = h.client(), *b = h.client(), *p = h.client();
    std::string pa, pb;
    EXPECT_EQ(h.run(a, {"BLPOP", "q", "{q}other", "0"}), "");
    EXPECT_EQ(h.run(b, {"BRPOP", "q", "0"}), "");
    EXPECT_EQ(RaClientIsBlocked(a), 1);
    EXPECT_EQ(RaClientBlocked(b), 1);
    ASSERT_EQ(h.block_signals.size(), 2u);
    EXPECT_EQ(h.block_signals[0], std::make_pair(a, RA_SIGNAL_BLOCK));
    const char* bytes;
    size_t len;
    ASSERT_EQ(RaGetPendingCommand(a, &bytes, &len), 1); // saved by the daemon for a retry
    EXPECT_EQ(std::string(bytes, len), encode({"BLPOP", "q", "{q}other", "0"}));
    h.block_signals.clear();
    EXPECT_EQ(h.run(p, {"RPUSH", "q", "1", "2", "3"}), ":3\r\n");
    EXPECT_EQ(h.take(a), "*2\r\n$1\r\nq\r\n$1\r\n1\r\n");
    EXPECT_EQ(h.take(b), "*2\r\n$1\r\nq\r\n$1\r\n3\r\n");
    EXPECT_EQ(RaClientIsBlocked(a), 0);
    EXPECT_EQ(RaClientIsBlocked(b), 0);
    ASSERT_EQ(h.block_signals.size(), 2u);
    EXPECT_EQ(h.block_signals[0], std::make_pair(a, RA_SIGNAL_UNBLOCKED));
    EXPECT_EQ(h.block_signals[1], std::make_pair(b, RA_SIGNAL_UNBLOCKED));
    EXPECT_EQ(h.run(p, {"LRANGE", "q", "0", "-1"}), "*1\r\n$1\r\n2\r\n");
}

// Every blocking form waits, is served by another client's change by running its command again, and answers
// as its own command would: moves push where they say, counts take several, a key of another type does not
// serve it, and a served move serves the next client waiting on its destination.
TEST_F(Blocking, EveryBlockingFormIsServedAsItsCommandAnswers) {
    struct Row {
        std::vector<std::string> wait, change;
        std::string served;
        std::vector<std::string> check;
        std::string after;
    };
    const std::vector<Row> rows = {
        {{"BLMOVE", "{r}s", "{r}d", "LEFT", "RIGHT", "0"},
         {"RPUSH", "{r}s", "a", "b"},
         "$1\r\na\r\n",
         {"LRANGE", "{r}d", "0", "-1"},
         "*1\r\n$1\r\na\r\n"},
        {{"BRPOPLPUSH", "{r}s", "{r}d", "0"},
         {"RPUSH", "{r}s", "a", "b"},
         "$1\r\nb\r\n",
         {"LRANGE", "{r}s", "0", "-1"},
         "*1\r\n$1\r\na\r\n"},
        {{"BLMPOP", "0", "2", "{r}x", "{r}s", "RIGHT", "COUNT", "5"},
         {"RPUSH", "{r}s", "a", "b", "c"},
         "*2\r\n$4\r\n{r}s\r\n*3\r\n$1\r\nc\r\n$1\r\nb\r\n$1\r\na\r\n",
         {"EXISTS", "{r}s"},
         ":0\r\n"},
        {{"BZPOPMIN", "{r}z", "0"},
         {"ZADD", "{r}z", "2", "b", "1", "a"},
         "*3\r\n$4\r\n{r}z\r\n$1\r\na\r\n$1\r\n1\r\n",
         {"ZCARD", "{r}z"},
         ":1\r\n"},
        {{"BZPOPMAX", "{r}y", "{r}z", "0"},
         {"ZADD", "{r}z", "2", "b", "1", "a"},
         "*3\r\n$4\r\n{r}z\r\n$1\r\nb\r\n$1\r\n2\r\n",
         {"ZRANGE", "{r}z", "0", "-1"},
         "*1\r\n$1\r\na\r\n"},
        {{"BZMPOP", "0", "1", "{r}z", "MAX", "COUNT", "2"},
         {"ZADD", "{r}z", "1", "a", "2", "b", "3", "c"},
         "*2\r\n$4\r\n{r}z\r\n*2\r\n*2\r\n$1\r\nc\r\n$1\r\n3\r\n*2\r\n$1\r\nb\r\n$1\r\n2\r\n",
         {"ZCARD", "{r}z"},
         ":1\r\n"},
    };
    for (auto& r : rows) {
        RaClient *w = h.client(), *p = h.client();
        h.run(p, {"DEL", "{r}s", "{r}d", "{r}x", "{r}y", "{r}z"});
        EXPECT_EQ(h.run(w, r.wait), "") << r.wait[0];
        ASSERT_EQ(RaClientIsBlocked(w), 1) << r.wait[0];
        h.run(p, r.change);
        EXPECT_EQ(h.take(w), r.served) << r.wait[0];
        EXPECT_EQ(RaClientIsBlocked(w), 0) << r.wait[0];
        EXPECT_EQ(h.run(p, r.check), r.after) << r.wait[0];
    }
    RaClient *zw = h.client(), *lw = h.client(), *mover = h.client(), *p = h.client();
    EXPECT_EQ(h.run(zw, {"BZPOPMIN", "{c}k", "0"}), "");
    h.run(p, {"RPUSH", "{c}k", "x"}); // a list does not serve a sorted-set pop
    EXPECT_EQ(RaClientIsBlocked(zw), 1);
    EXPECT_EQ(h.run(lw, {"BLPOP", "{c}d", "0"}), "");
    EXPECT_EQ(h.run(mover, {"BLMOVE", "{c}k2", "{c}d", "LEFT", "LEFT", "0"}), "");
    h.run(p, {"RPUSH", "{c}k2", "v"});
    EXPECT_EQ(h.take(mover), "$1\r\nv\r\n");
    EXPECT_EQ(h.take(lw), "*2\r\n$4\r\n{c}d\r\n$1\r\nv\r\n");
    EXPECT_EQ(h.run(p, {"EXISTS", "{c}d", "{c}k2"}), ":0\r\n");
    EXPECT_EQ(RaClientIsBlocked(zw), 1);
}

TEST_F(Blocking, TimeoutGivesNullReplyThroughTheDaemon) {
    RaClient *a = h.client(), *forever = h.client();
    h.on_block = [](RaClient* c, int signal) {
        if (signal == RA_SIGNAL_TIMEDOUT)
            RaUnblockTimedOutClient(c, 1, 0); // what the connection does once woken
    };
    EXPECT_EQ(h.run(a, {"BLPOP", "t", "0.05"}), "");
    EXPECT_EQ(h.run(forever, {"BLPOP", "t2", "0"}), "");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int fired = 0;
    while (!fired && std::chrono::steady_clock::now() < end)
        fired = RaCheckTimedOutClients();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(h.take(a), "*-1\r\n");
    EXPECT_EQ(RaClientIsBlocked(a), 0);
    EXPECT_EQ(RaClientIsBlocked(forever), 1);
    EXPECT_EQ(h.block_signals.back(), std::make_pair(a, RA_SIGNAL_TIMEDOUT));
    // A client whose time-out was signalled is not served even before its owner released it.
    h.on_block = nullptr;
    RaClient* late = h.client();
    EXPECT_EQ(h.run(late, {"BLPOP", "t3", "0.01"}), "");
    fired = 0;
    while (!fired && std::chrono::steady_clock::now() < end + std::chrono::seconds(5))
        fired = RaCheckTimedOutClients();
    EXPECT_EQ(fired, 1);
    RaClient* p = h.client();
    EXPECT_EQ(h.run(p, {"RPUSH", "t3", "v"}), ":1\r\n");
    EXPECT_EQ(h.take(late), "");
    EXPECT_EQ(RaUnblockTimedOutClient(late, 1, 0), 1);
    EXPECT_EQ(h.take(late), "*-1\r\n");
    EXPECT_EQ(h.run(p, {"LLEN", "t3"}), ":1\r\n");
    // The timed-out client no longer waits: a later push stays in the list.
    h.run(p, {"RPUSH", "t", "v"});
    EXPECT_EQ(h.take(a), "");
    EXPECT_EQ(RaUnblockTimedOutClient(a, 1, 0), 0);
}

TEST_F(Blocking, MovedReleaseLetsTheSavedCommandRunAgain) {
    RaClient *a = h.client(), *p = h.client();
    EXPECT_EQ(h.run(a, {"BLPOP", "m", "0"}), "");
    const char* bytes;
    size_t len;
    RaGetPendingCommand(a, &bytes, &len);
    std::string saved(bytes, len);
    h.block_signals.clear();
    EXPECT_EQ(RaUnblockTimedOutClient(a, 0, 1), 1);
    ASSERT_EQ(h.block_signals.size(), 1u);
    EXPECT_EQ(h.block_signals[0], std::make_pair(a, RA_SIGNAL_MOVED));
    EXPECT_EQ(h.take(a), ""); // no reply: the command runs again
    RaResetClient(a);
    EXPECT_EQ(h.feed(a, saved), "");
    EXPECT_EQ(RaClientIsBlocked(a), 1);
    h.run(p, {"LPUSH", "m", "v"});
    EXPECT_EQ(h.take(a), "*2\r\n$1\r\nm\r\n$1\r\nv\r\n");
    // Released when its store goes: the time-out reply is queued and the daemon hears the end.
    h.run(a, {"BLPOP", "m", "0"});
    h.block_signals.clear();
    EXPECT_EQ(RaUnblockTimedOutClient(a, 1, 1), 1);
    EXPECT_EQ(h.block_signals[0], std::make_pair(a, RA_SIGNAL_ENDED));
    EXPECT_EQ(h.take(a), "*-1\r\n");
}

// A database freed under blocked clients: a connection client runs its saved command again (moved, no reply);
// a replaying client is told it ended, which the daemon answers by freeing it at once, inside the call.
TEST_F(Blocking, FreedDatabaseReleasesConnectionAndReplayingClientsApart) {
    RaDb* gone = RaCreateDb();
    RaClient* a = h.client();
    RaSetClientDb(a, gone);
    h.on_slot = [](RaClient* c, int, int, int kind) {
        return kind == RA_CMD_SERVER ? 0 : RaFinishCommand(c, 1); // on the client's own database
    };
    RaClient* rep = h.replica(gone);
    EXPECT_EQ(h.run(a, {"BLPOP", "k", "0"}), "");
    EXPECT_EQ(h.run(rep, {"BLPOP", "k", "0"}), "");
    ASSERT_EQ(RaClientIsBlocked(a), 1);
    ASSERT_EQ(RaClientIsBlocked(rep), 1);
    std::vector<std::pair<bool, int>> seen; // (connection client, signal)
    h.on_block = [&](RaClient* c, int signal) {
        seen.push_back({RaGetClientCookie(c) != nullptr, signal});
        if (!RaGetClientCookie(c) &&
            (signal == RA_SIGNAL_UNBLOCKED || signal == RA_SIGNAL_TIMEDOUT || signal == RA_SIGNAL_ENDED))
            h.free_client(c);
    };
    h.block_signals.clear();
    RaFreeDb(gone);
    std::vector<std::pair<bool, int>> want = {{true, RA_SIGNAL_MOVED}, {false, RA_SIGNAL_ENDED}};
    std::sort(seen.begin(), seen.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
    EXPECT_EQ(RaClientIsBlocked(a), 0);
    EXPECT_EQ(h.take(a), "");
    // The saved command is handed out with its length, as the daemon keeps it for the retry.
    const char* bytes = nullptr;
    int len = RaGetPendingCommand(a, &bytes);
    ASSERT_GT(len, 0);
    EXPECT_EQ(std::string(bytes, (size_t)len), encode({"BLPOP", "k", "0"}));
}

// After a move the daemon resets the client and copies the saved command into one read buffer: the buffer
// offered then holds all of it, however long it is.
TEST_F(Blocking, ResetOffersRoomForTheSavedCommand) {
    RaClient *a = h.client(), *p = h.client();
    std::vector<std::string> cmd = {"BLPOP"};
    for (int i = 0; i < 3000; i++)
        cmd.push_back("{r}key-number-" + std::to_string(i));
    cmd.push_back("0");
    EXPECT_EQ(h.feed(a, encode(cmd), 1000), "");
    ASSERT_EQ(RaClientIsBlocked(a), 1);
    const char* bytes;
    size_t len;
    ASSERT_EQ(RaGetPendingCommand(a, &bytes, &len), 1);
    std::string saved(bytes, len);
    ASSERT_GT(saved.size(), 64u * 1024);
    EXPECT_EQ(RaUnblockTimedOutClient(a, 0, 1), 1);
    RaResetClient(a);
    char* buf;
    size_t room;
    void* arg;
    ASSERT_EQ(RaPrepareClientRead(a, &buf, &room, &arg), 1);
    ASSERT_GE(room, saved.size());
    memcpy(buf, saved.data(), saved.size());
    EXPECT_EQ(RaProcessClientRead(a, saved.size(), arg), 1);
    EXPECT_EQ(RaClientIsBlocked(a), 1);
    h.run(p, {"RPUSH", "{r}key-number-2999", "v"});
    EXPECT_EQ(h.take(a), "*2\r\n$18\r\n{r}key-number-2999\r\n$1\r\nv\r\n");
}

TEST_F(Blocking, PipelinedInputWaitsUntilTheClientIsReleased) {
    RaClient *a = h.client(), *p = h.client();
    EXPECT_EQ(
        h.feed(a, encode({"BLPOP", "k", "0"}) + encode({"SET", "after", "1"}) + encode({"GET", "after"})),
        "");
    EXPECT_EQ(h.run(p, {"EXISTS", "after"}), ":0\r\n");
    h.run(p, {"RPUSH", "k", "x"});
    EXPECT_EQ(h.take(a), "*2\r\n$1\r\nk\r\n$1\r\nx\r\n");
    // The owner runs the held input once the client is released.
    EXPECT_EQ(h.feed(a, ""), "+OK\r\n$1\r\n1\r\n");
}

TEST_F(Blocking, FreedBlockedClientIsForgotten) {
    RaClient *a = h.client(), *p = h.client();
    h.run(a, {"BLPOP", "f", "0"});
    h.free_client(a);
    EXPECT_EQ(h.run(p, {"RPUSH", "f", "v"}), ":1\r\n");
    EXPECT_EQ(h.run(p, {"LLEN", "f"}), ":1\r\n");
    EXPECT_EQ(RaCheckTimedOutClients(), 0);
}

TEST_F(Blocking, ReplicaReplayServesItsOwnBlockedClientAlike) {
    RaDb* rdb = RaCreateDb();
    h.extra_dbs.push_back(rdb);
    RaClient *waiter = h.replica(rdb), *pusher = h.replica(rdb);
    h.feed(waiter, encode({"BRPOP", "r", "0"}));
    EXPECT_EQ(RaClientIsBlocked(waiter), 1);
    h.feed(pusher, encode({"RPUSH", "r", "a", "b"}));
    EXPECT_EQ(RaClientIsBlocked(waiter), 0);
    RaClient* reader = h.client();
    RaSetClientDb(reader, rdb);
    EXPECT_EQ(h.run(reader, {"LRANGE", "r", "0", "-1"}), "*1\r\n$1\r\na\r\n");
}

TEST_F(Blocking, BlockingPopInsideExecDoesNotWait) {
    RaClient* a = h.client();
    h.run(a, {"MULTI"});
    h.run(a, {"BLPOP", "none", "0"});
    EXPECT_EQ(h.run(a, {"EXEC"}), "*1\r\n*-1\r\n");
    EXPECT_EQ(RaClientIsBlocked(a), 0);
}

TEST(RespMulti, OversizedTransactionIsRefusedAndDiscarded) {
    Harness h;
    RaLimits l;
    l.max_request_len = 10000;
    RaSetLimits(l);
    RaClient* c = h.client();
    h.run(c, {"MULTI"});
    std::string v(3000, 'v');
    // One slot (a transaction keeps to one), four keys.
    EXPECT_EQ(h.run(c, {"SET", "{t}a", v}), "+QUEUED\r\n");
    EXPECT_EQ(h.run(c, {"SET", "{t}b", v}), "+QUEUED\r\n");
    EXPECT_EQ(h.run(c, {"SET", "{t}c", v}), "+QUEUED\r\n");
    EXPECT_EQ(h.run(c, {"SET", "{t}d", v}), "-ERR transaction exceeds the size limit\r\n");
    EXPECT_EQ(h.run(c, {"EXEC"}), "-EXECABORT Transaction discarded because of previous errors.\r\n");
    EXPECT_EQ(RaDbSize(h.db), 0u);
    h.run(c, {"MULTI"});
    EXPECT_EQ(h.run(c, {"SET", "a", v}), "+QUEUED\r\n"); // the next transaction starts from zero
    EXPECT_EQ(h.run(c, {"EXEC"}), "*1\r\n+OK\r\n");
}

// A transaction keeps to one slot: a command for another slot is answered QUEUED but never handed to the
// daemon (which would run it on the first slot's database); the daemon hears of the doomed transaction as an
// ignored write, and EXEC, handed on as one that discards, is refused as a cross-slot request.
TEST(RespMulti, TransactionKeepsToOneSlot) {
    Harness h;
    RaClient* c = h.client();
    h.run(c, {"SET", "{t}a", "1"});
    h.run(c, {"MULTI"});
    h.slot_calls.clear();
    EXPECT_EQ(h.run(c, {"SET", "{t}a", "2"}), "+QUEUED\r\n");
    EXPECT_EQ(h.run(c, {"GET", "{u}b"}), "+QUEUED\r\n");
    EXPECT_EQ(h.run(c, {"SET", "{t}b", "3"}), "+QUEUED\r\n");
    const int t = RaKeyHashSlot("t", 1);
    const std::vector<SlotCall> want = {
        {t, 1, RA_CMD_WRITE}, {RA_KEYLESS_SLOT, 1, RA_CMD_IGNORED_WRITE}, {t, 1, RA_CMD_WRITE}};
    ASSERT_EQ(h.slot_calls.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(h.slot_calls[i].slot, want[i].slot) << i;
        EXPECT_EQ(h.slot_calls[i].is_write, want[i].is_write) << i;
        EXPECT_EQ(h.slot_calls[i].kind, want[i].kind) << i;
    }
    h.slot_calls.clear();
    EXPECT_EQ(h.run(c, {"EXEC"}), "-CROSSSLOT Keys in request don't hash to the same slot\r\n");
    ASSERT_EQ(h.slot_calls.size(), 1u);
    EXPECT_EQ(h.slot_calls[0].kind, RA_CMD_EXEC_DISCARD);
    EXPECT_EQ(h.run(c, {"GET", "{t}a"}), "$1\r\n1\r\n");
    EXPECT_EQ(h.run(c, {"EXISTS", "{t}b"}), ":0\r\n");
    // The next transaction starts without a slot; other errors still abort with EXECABORT.
    h.run(c, {"MULTI"});
    EXPECT_EQ(h.run(c, {"SET", "{u}b", "4"}), "+QUEUED\r\n");
    h.run(c, {"SET", "{u}b"});
    EXPECT_EQ(h.run(c, {"EXEC"}), "-EXECABORT Transaction discarded because of previous errors.\r\n");
    h.run(c, {"MULTI"});
    EXPECT_EQ(h.run(c, {"SET", "{u}b", "5"}), "+QUEUED\r\n");
    EXPECT_EQ(h.run(c, {"EXEC"}), "*1\r\n+OK\r\n");
    // What was already doomed keeps its own refusal; the slot refusal wins once it came first.
    RaClient* other = h.client();
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> before, first, after; // outside, inside before / after {u}b
        std::string exec;
    };
    const std::string abort = "-EXECABORT Transaction discarded because of previous errors.\r\n";
    const std::string cross = std::string("-") + "CROSSSLOT Keys in request don't hash to the same slot\r\n";
    const std::vector<Case> cases = {
        {"watched key touched first", {{"WATCH", "{t}a"}, {"SET", "{t}a", "9"}}, {}, {}, "*-1\r\n"},
        {"refused command first", {}, {{"SET", "{t}a"}}, {}, abort},
        {"refused command after", {}, {}, {{"SET", "{t}a"}}, cross},
    };
    for (auto& k : cases) {
        for (auto& cmd : k.before)
            h.run(cmd[0] == "SET" ? other : c, cmd);
        h.run(c, {"MULTI"});
        EXPECT_EQ(h.run(c, {"SET", "{t}a", "1"}), "+QUEUED\r\n") << k.name;
        for (auto& cmd : k.first)
            h.run(c, cmd);
        EXPECT_EQ(h.run(c, {"SET", "{u}b", "6"}), "+QUEUED\r\n") << k.name;
        for (auto& cmd : k.after)
            h.run(c, cmd);
        h.slot_calls.clear();
        EXPECT_EQ(h.run(c, {"EXEC"}), k.exec) << k.name;
        ASSERT_EQ(h.slot_calls.size(), 1u) << k.name;
        EXPECT_EQ(h.slot_calls[0].kind, RA_CMD_EXEC_DISCARD) << k.name;
        EXPECT_EQ(h.run(c, {"GET", "{u}b"}), "$1\r\n5\r\n") << k.name; // the discarded write left no trace
    }
}

// A command redirected inside a transaction dooms it: EXEC reaches the daemon as one that discards and is
// refused, so the commands queued around the redirected one never run anywhere.
TEST(RespMulti, RedirectedCommandDoomsTheTransaction) {
    Harness h;
    RaNode* n = RaClusterAddNode("10.0.0.3", 7003, 0, 0);
    for (int s = 0; s < RA_CLUSTER_SLOTS; s++)
        ASSERT_EQ(RaClusterAddSlot(n, s), 1);
    bool served = true;
    h.on_slot = [&](RaClient* c, int, int, int kind) {
        if (kind == RA_CMD_SERVER || kind == RA_CMD_EXEC_DISCARD || kind == RA_CMD_IGNORED_WRITE)
            return 0;
        if (kind == RA_CMD_CHECKLOCAL)
            return 0;
        RaSetClientDb(c, h.db);
        return RaFinishCommand(c, served ? 1 : 0);
    };
    RaClient* c = h.client();
    h.run(c, {"MULTI"});
    EXPECT_EQ(h.run(c, {"SET", "{t}a", "1"}), "+QUEUED\r\n");
    served = false;
    std::string moved = h.run(c, {"SET", "{t}b", "2"});
    EXPECT_EQ(moved.rfind("-MOVED ", 0), 0u) << moved;
    served = true;
    EXPECT_EQ(h.run(c, {"SET", "{t}c", "3"}), "+QUEUED\r\n");
    h.slot_calls.clear();
    EXPECT_EQ(h.run(c, {"EXEC"}), "-EXECABORT Transaction discarded because of previous errors.\r\n");
    ASSERT_EQ(h.slot_calls.size(), 1u);
    EXPECT_EQ(h.slot_calls[0].kind, RA_CMD_EXEC_DISCARD);
    EXPECT_EQ(RaDbSize(h.db), 0u);
    RaClusterDelNode(n);
}

// Partitions the daemon would hand out, one database each, with the lock calls recorded.
struct Partitions {
    static Partitions*& cur() {
        static Partitions* p = nullptr;
        return p;
    }
    std::map<int, RaDb*> dbs;
    std::vector<std::pair<int, int>> calls; // (partition, op)
    int held = -1;
    static int next_db(RaClient* c, int partno, int op) {
        Partitions* p = cur();
        p->calls.push_back({partno, op});
        if (op == 1) {
            EXPECT_EQ(p->held, -1) << "a partition is still locked";
            auto it = p->dbs.lower_bound(partno);
            if (it == p->dbs.end())
                return -1;
            p->held = it->first;
            RaSetClientDb(c, it->second);
            return it->first;
        }
        EXPECT_EQ(p->held, partno);
        p->held = -1;
        return partno == 1023 ? -1 : partno + 1;
    }
};

// The daemon binds a database to a transaction only when it writes; one that only reads has its EXEC run
// without one, and its reads take the database of the transaction's slot from the daemon, locked around the
// run and released after.
TEST(RespMulti, ReadOnlyTransactionRunsOnItsPartitionsDatabase) {
    Harness h;
    Partitions parts;
    Partitions::cur() = &parts;
    const int slot = RaKeyHashSlot("t", 1), part = slot / 16;
    RaDb* mine = RaCreateDb();
    RaDb* lower = RaCreateDb();
    h.extra_dbs = {mine, lower};
    ASSERT_LT(part, 1023);
    parts.dbs = {{part, mine}, {part + 1, lower}};
    RaClient* w = h.client();
    RaSetClientDb(w, mine);
    h.run(w, {"SET", "{t}a", "x"});
    RaInstallSetNextDBCallback(&Partitions::next_db);
    // Like the daemon: reads run where the key lives, writes are bound; EXEC of a read-only transaction and
    // every keyless command run without a database.
    h.on_slot = [&](RaClient* c, int s, int, int kind) {
        if (kind == RA_CMD_SERVER || kind == RA_CMD_EXEC_DISCARD || kind == RA_CMD_IGNORED_WRITE)
            return 0;
        auto it = parts.dbs.find(s / 16);
        RaSetClientDb(c, s < RA_KEYLESS_SLOT && it != parts.dbs.end() ? it->second : nullptr);
        return RaFinishCommand(c, s < RA_KEYLESS_SLOT ? 1 : 0);
    };
    RaClient* c = h.client();
    h.run(c, {"MULTI"});
    EXPECT_EQ(h.run(c, {"GET", "{t}a"}), "+QUEUED\r\n");
    EXPECT_EQ(h.run(c, {"EXISTS", "{t}b"}), "+QUEUED\r\n");
    RaSetClientDb(c, nullptr);
    parts.calls.clear();
    EXPECT_EQ(h.run(c, {"EXEC"}), "*2\r\n$1\r\nx\r\n:0\r\n");
    std::vector<std::pair<int, int>> want = {{part, 1}, {part, 0}};
    EXPECT_EQ(parts.calls, want);
    EXPECT_EQ(parts.held, -1);
    EXPECT_EQ(RaGetClientDb(c), nullptr);
    // The partition left this host before EXEC: the lock the daemon gave for another one is handed back and
    // the read is redirected.
    h.run(c, {"MULTI"});
    EXPECT_EQ(h.run(c, {"GET", "{t}a"}), "+QUEUED\r\n");
    parts.dbs.erase(part);
    RaSetClientDb(c, nullptr);
    parts.calls.clear();
    std::string r = h.run(c, {"EXEC"});
    EXPECT_EQ(r.rfind("*1\r\n-", 0), 0u) << r;
    std::vector<std::pair<int, int>> handed_back = {{part, 1}, {part + 1, 0}};
    EXPECT_EQ(parts.calls, handed_back);
    EXPECT_EQ(RaGetClientDb(c), nullptr); // the other partition's database is not left with the client
    EXPECT_EQ(parts.held, -1);
    RaInstallSetNextDBCallback(nullptr);
    Partitions::cur() = nullptr;
}

// Inside a transaction that runs on a database the daemon holds locked for it, commands that walk every
// partition (or have the daemon clear them all) keep to that database: asking the daemon for the partitions'
// locks there would wait on the lock already held.
TEST(RespMulti, WalksInsideALockedTransactionKeepToItsDatabase) {
    Harness h;
    Partitions parts;
    Partitions::cur() = &parts;
    const int part = RaKeyHashSlot("t", 1) / 16;
    RaDb* other = RaCreateDb();
    h.extra_dbs.push_back(other);
    parts.dbs = {{part, h.db}, {(part + 1) % 1024, other}};
    static int flushes;
    flushes = 0;
    RaInstallSetNextDBCallback(&Partitions::next_db);
    RaInstallFlushDBCallback([](RaClient*) {
        flushes++;
        return 1;
    });
    RaClient* w = h.client();
    RaSetClientDb(w, other);
    h.run(w, {"SET", "elsewhere", "1"});
    h.on_slot = [&](RaClient* c, int s, int, int kind) {
        if (kind == RA_CMD_SERVER || kind == RA_CMD_EXEC_DISCARD || kind == RA_CMD_IGNORED_WRITE)
            return 0;
        RaSetClientDb(c, h.db); // writes and EXEC run on the transaction's partition, under its lock
        return RaFinishCommand(c, 1);
    };
    RaClient* c = h.client();
    h.run(c, {"MULTI"});
    h.run(c, {"SET", "{t}a", "1"});
    h.run(c, {"DBSIZE"});
    h.run(c, {"KEYS", "*"});
    h.run(c, {"SCAN", "0"});
    h.run(c, {"FLUSHDB"});
    h.run(c, {"DBSIZE"});
    parts.calls.clear();
    Reply r = parse_reply(h.run(c, {"EXEC"}));
    EXPECT_TRUE(parts.calls.empty());
    EXPECT_EQ(flushes, 0);
    ASSERT_EQ(r.elems.size(), 6u);
    EXPECT_EQ(r.elems[1].str, "1");
    ASSERT_EQ(r.elems[2].elems.size(), 1u);
    EXPECT_EQ(r.elems[2].elems[0].str, "{t}a");
    EXPECT_EQ(r.elems[5].str, "0");
    EXPECT_EQ(RaDbSize(other), 1u);
    // Outside a transaction the same commands walk every partition and clear through the daemon.
    RaSetClientDb(c, nullptr);
    EXPECT_EQ(h.run(c, {"DBSIZE"}), ":1\r\n");
    EXPECT_EQ(parts.held, -1);
    EXPECT_FALSE(parts.calls.empty());
    EXPECT_EQ(h.run(c, {"FLUSHDB"}), "+OK\r\n");
    EXPECT_EQ(flushes, 1);
    RaInstallSetNextDBCallback(nullptr);
    RaInstallFlushDBCallback(nullptr);
    Partitions::cur() = nullptr;
}

} // namespace

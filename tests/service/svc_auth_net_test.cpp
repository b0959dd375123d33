// The purge of long-expired logins on a host of the request service in a test host of its own: logins are
// made through the real client library, some are set to have ended long ago in the login table object, and
// the purge thread removes exactly those that ended more than 48 hours ago. Stopping the service while a
// purge thread is inside its work returns only once that thread has ended, and the service then serves
// again.
#include "svc_net.h"

namespace {

constexpr long kHour = 3600;

// Waits until no purge thread runs on the host.
bool purgers_done(SvcNet& sn) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (sn.num(0, "purgers", "PURGERS") != 0)
        if (std::chrono::steady_clock::now() > deadline)
            return false;
    return true;
}

} // namespace

TEST(SvcAuth, PurgeRemovesOnlyLoginsExpiredForMoreThanTwoDays) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(1);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 1024}));
    // Without authorization in use there is nothing to purge and no thread starts.
    EXPECT_EQ(sn.num(0, "purge", "RC"), 1);
    EXPECT_EQ(sn.num(0, "purgers", "PURGERS"), 0);

    const struct {
        const char* user;
        long ended_ago; // seconds; 0: the login is live
        bool kept;
    } cases[] = {
        {"ann", 0, true},           // live
        {"bob", 49 * kHour, false}, // long expired
        {"cy", 47 * kHour, true},   // expired, not yet for two days
        {"dee", 60, true},          // just expired
        {"eve", 48 * kHour + 120, false},
    };
    for (const auto& c : cases)
        ASSERT_EQ(sn.num(0, std::string("authuser orders ") + c.user, "RC"), 1) << c.user;
    for (const auto& c : cases)
        ASSERT_EQ(sn.num(0, std::string("login orders ") + c.user, "RC"), 1) << c.user;
    for (const auto& c : cases)
        if (c.ended_ago != 0)
            ASSERT_EQ(
                sn.num(0, "backdate orders " + std::string(c.user) + " " + std::to_string(c.ended_ago), "RC"),
                1)
                << c.user;
    ASSERT_EQ(sn.cmd(0, "logins").find("LOGINS 1 ann bob cy dee eve\n") != std::string::npos, true);

    ASSERT_EQ(sn.num(0, "purge", "RC"), 1);
    ASSERT_TRUE(purgers_done(sn));
    std::string want = "LOGINS 1";
    for (const auto& c : cases)
        if (c.kept)
            want += std::string(" ") + c.user;
    EXPECT_NE(sn.cmd(0, "logins").find(want + "\n"), std::string::npos) << want;
    // The live login still works: a second login returns its ticket without a new entry.
    EXPECT_EQ(sn.num(0, "login orders ann", "RC"), 1);
    // A purge with nothing left to remove changes nothing.
    ASSERT_EQ(sn.num(0, "purge", "RC"), 1);
    ASSERT_TRUE(purgers_done(sn));
    EXPECT_NE(sn.cmd(0, "logins").find(want + "\n"), std::string::npos) << want;
}

TEST(SvcAuth, StoppingTheServiceWaitsForARunningPurgeAndTheHostEndsCleanly) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(1);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 1024}));
    ASSERT_EQ(sn.num(0, "authuser orders ann", "RC"), 1);
    ASSERT_EQ(sn.num(0, "login orders ann", "RC"), 1);
    ASSERT_EQ(sn.num(0, "backdate orders ann 200000", "RC"), 1);

    // The purge thread starts and waits inside its work for the login table, held until the service stops;
    // the stop returns only after the thread ended. (Which of the two takes the table first is the
    // machine's choice, so the round is run several times.)
    for (int round = 0; round < 3; ++round) {
        sn.cmd(0, "holdlt");
        ASSERT_EQ(sn.num(0, "purge", "RC"), 1);
        EXPECT_EQ(sn.num(0, "purgers", "PURGERS"), 1);
        sn.cmd(0, "stop");
        EXPECT_EQ(sn.num(0, "purgers", "PURGERS"), 0) << "the stop returned while the purge thread ran";
        EXPECT_EQ(sn.num(0, "purge", "RC"), -1502) << "a purge started on a stopped service";
        // Serving again: the table is loaded afresh; the purge the stop cut short left the login.
        sn.cmd(0, "serve");
        EXPECT_NE(sn.cmd(0, "logins").find("LOGINS 1 ann\n"), std::string::npos) << round;
    }
    // The next purge removes it, and the user logs in anew.
    ASSERT_EQ(sn.num(0, "purge", "RC"), 1);
    ASSERT_TRUE(purgers_done(sn));
    EXPECT_NE(sn.cmd(0, "logins").find("LOGINS 1\n"), std::string::npos);
    ASSERT_EQ(sn.num(0, "login orders ann", "RC"), 1);

    // A purge thread running when the host stops: the stop waits for it and the host ends normally.
    sn.cmd(0, "holdlt");
    ASSERT_EQ(sn.num(0, "purge", "RC"), 1);
    sn.cmd(0, "stop");
    ASSERT_TRUE(sn.proc(0).write_line("quit"));
    EXPECT_EQ(sn.proc(0).wait(60s), 0) << sn.proc(0).output();
}

// Logins on a host of the request service in a test host of its own, made through the real client library
// and checked in the login table object the store holds: their tickets, renewal, logout, the list's changes
// reaching them, management's clear. The purge of long-expired logins: some logins are set to have ended long
// ago, and the purge thread removes exactly those that ended more than 48 hours ago. Stopping the service
// while a purge thread is inside its work returns only once that thread has ended, and the service then
// serves again.
#include "svc_net.h"

#include <algorithm>
#include <cstring>
#include <sstream>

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

// The login table object as the store holds it.
struct Login {
    std::string user;
    unsigned long app = 0, tkt = 0, perms = 0, timeout = 0;
    long left = 0; // seconds until it ends
};
struct LoginTable {
    long rc = 0;
    unsigned long version = 0;
    std::vector<Login> logins;
    const Login* find(const std::string& user, unsigned long app) const {
        for (const Login& l : logins)
            if (l.user == user && l.app == app)
                return &l;
        return nullptr;
    }
};

LoginTable login_table(SvcNet& sn) {
    std::istringstream in(sn.cmd(0, "lt"));
    std::string word;
    LoginTable t;
    size_t n = 0;
    while (in >> word && word != "LT") {
    }
    in >> t.rc >> t.version >> n;
    for (size_t i = 0; i < n && in >> word; ++i) {
        Login l;
        std::replace(word.begin(), word.end(), '/', ' ');
        std::istringstream f(word);
        f >> l.user >> l.app >> l.tkt >> l.perms >> l.timeout >> l.left;
        t.logins.push_back(l);
    }
    return t;
}

unsigned long app_id(const char* name) {
    uint32_t id = 0;
    Vesklib_convert_appname_to_app_id(name, uint32_t(std::strlen(name)), &id);
    return id;
}

} // namespace

// A login is one entry per application and credential with a ticket of its own; a second login while it is
// valid changes nothing; a logout needs its ticket; an expired login is renewed under its ticket with the
// list's current permissions; a change of the user's permissions reaches the live login and restarts its
// expiry; a management clear empties the table; users or applications the list does not grant are refused.
TEST(SvcAuth, LoginsFollowTheListAndKeepTheirTickets) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(1);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 1024}));
    const unsigned long orders = app_id("orders"), stock = app_id("stock");
    ASSERT_EQ(sn.num(0, "authuser orders ann", "RC"), 1);
    ASSERT_EQ(sn.num(0, "authuser stock ann", "RC"), 1);

    ASSERT_EQ(sn.num(0, "login orders ann", "RC"), 1);
    const LoginTable a = login_table(sn);
    ASSERT_EQ(a.rc, 1);
    ASSERT_EQ(a.logins.size(), 1u);
    const Login first = a.logins[0];
    EXPECT_EQ(first.app, orders);
    EXPECT_EQ(first.perms, 3u);
    EXPECT_EQ(first.timeout, 3600u);
    EXPECT_GT(first.left, 3000);
    EXPECT_LE(first.left, 3600);
    EXPECT_NE(first.tkt, 0u);
    EXPECT_NE(first.tkt, 0xFFFFFFFFul);
    // Again while valid: the same login, nothing written.
    ASSERT_EQ(sn.num(0, "login orders ann", "RC"), 1);
    const LoginTable b = login_table(sn);
    EXPECT_EQ(b.version, a.version);
    ASSERT_EQ(b.logins.size(), 1u);
    EXPECT_EQ(b.logins[0].tkt, first.tkt);
    // Another application: a login of its own.
    ASSERT_EQ(sn.num(0, "login stock ann", "RC"), 1);
    LoginTable c = login_table(sn);
    ASSERT_EQ(c.logins.size(), 2u);
    ASSERT_NE(c.find("ann", stock), nullptr);
    EXPECT_NE(c.find("ann", stock)->tkt, first.tkt);
    // Refusals: a user the list does not name, an application without authorization.
    EXPECT_EQ(sn.num(0, "login orders bob", "RC"), VESKLIB_ERR_NOT_AUTHORIZED);
    EXPECT_EQ(sn.num(0, "login elsewhere ann", "RC"), VESKLIB_ERR_NO_AUTHORIZATION);
    EXPECT_EQ(login_table(sn).logins.size(), 2u);

    // A logout with another ticket leaves the login; with its own it ends it.
    EXPECT_EQ(sn.num(0, "logout orders ann " + std::to_string(first.tkt ^ 1), "RC"), 1);
    EXPECT_NE(login_table(sn).find("ann", orders), nullptr);
    EXPECT_EQ(sn.num(0, "logout orders ann " + std::to_string(first.tkt), "RC"), 1);
    c = login_table(sn);
    EXPECT_EQ(c.find("ann", orders), nullptr);
    EXPECT_NE(c.find("ann", stock), nullptr);

    // Renewal of an expired login by the next login: the same ticket, a new expiry.
    ASSERT_EQ(sn.num(0, "login orders ann", "RC"), 1);
    const unsigned long tkt = login_table(sn).find("ann", orders)->tkt;
    ASSERT_EQ(sn.num(0, "backdate orders ann 10", "RC"), 1);
    ASSERT_EQ(sn.num(0, "login orders ann", "RC"), 1);
    c = login_table(sn);
    ASSERT_NE(c.find("ann", orders), nullptr);
    EXPECT_EQ(c.find("ann", orders)->tkt, tkt);
    EXPECT_GT(c.find("ann", orders)->left, 3000);
    // The list changes the user: the login takes the new permissions and timeout and restarts.
    ASSERT_EQ(sn.num(0, "backdate orders ann 10", "RC"), 1);
    ASSERT_EQ(sn.num(0, "authset orders ann 1 120", "RC"), 1);
    c = login_table(sn);
    ASSERT_NE(c.find("ann", orders), nullptr);
    EXPECT_EQ(c.find("ann", orders)->tkt, tkt);
    EXPECT_EQ(c.find("ann", orders)->perms, 1u);
    EXPECT_EQ(c.find("ann", orders)->timeout, 120u);
    EXPECT_GT(c.find("ann", orders)->left, 60);
    EXPECT_LE(c.find("ann", orders)->left, 120);

    // Management clears every login.
    EXPECT_EQ(sn.num(0, "clearlogins", "RC"), 1);
    EXPECT_EQ(login_table(sn).logins.size(), 0u);
}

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

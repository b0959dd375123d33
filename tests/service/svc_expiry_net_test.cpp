// Expiry between real processes on test hosts: objects put through the real client library with a sliding
// timeout leave the store on the store timer's schedule (a read restarts the timeout), and a parent's expiry
// removes its dependents through their own partitions' masters, so that their replicas lose them too. Whether
// an object is still there is looked up in the hosts' stores directly, which restarts nothing.
#include "svc_net.h"

#include <algorithm>
#include <optional>

namespace {

std::string key(int app, int id) {
    return std::to_string(app) + " " + std::to_string(id);
}

using Clock = std::chrono::steady_clock;

// A sliding timeout of 2 seconds waits in the timer queue of period 2 s and runs out on the 21st tick of
// 100 ms after it was armed; the removal that follows goes through the partition master. What the test
// allows on top of the timer for scheduling and the removal itself:
constexpr auto kTimeout = 2000ms;
constexpr auto kTimerLate = 100ms;
constexpr auto kRemovalSlack = 1500ms;

// Waits until the object is gone from the host's store; the time it was first seen gone, or none.
std::optional<Clock::time_point> wait_gone(SvcNet& sn, int host, const std::string& k,
                                           std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (sn.num(host, "peek " + k, "PEEK") == 0)
            return Clock::now();
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

double secs(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

} // namespace

// Two objects with a 2-second sliding timeout, put together: the one left alone goes within the timer's
// bound; the one read after 1.5 seconds is still there then and goes 2 seconds after the read.
TEST(SvcExpiry, SlidingTimeoutRunsOutAndAReadRestartsIt) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(1);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 1024}));
    const std::string a = key(7, 1), b = key(7, 2);

    const auto t0 = Clock::now();
    ASSERT_EQ(sn.num(0, "tput 2 " + a + " alpha", "RC"), 1);
    ASSERT_EQ(sn.num(0, "tput 2 " + b + " beta", "RC"), 1);
    const auto t1 = Clock::now();
    ASSERT_LT(t1 - t0, 1000ms) << "the puts took too long for the timing below";
    EXPECT_EQ(sn.text(0, "peek " + a, "PEEK"), "alpha");
    EXPECT_EQ(sn.text(0, "peek " + b, "PEEK"), "beta");

    std::this_thread::sleep_until(t0 + 1500ms); // the read's place on the clock, not a synchronisation
    const auto r0 = Clock::now();
    EXPECT_EQ(sn.text(0, "read " + a, "READ"), "alpha");
    const auto r1 = Clock::now();

    const auto gone_b = wait_gone(sn, 0, b, 10s);
    ASSERT_TRUE(gone_b) << "the object left alone did not expire";
    EXPECT_GE(*gone_b - t0, kTimeout) << secs(*gone_b - t0);
    EXPECT_LE(*gone_b - t1, kTimeout + kTimerLate + kRemovalSlack) << secs(*gone_b - t1);
    EXPECT_EQ(sn.text(0, "peek " + a, "PEEK"), "alpha") << "the read did not restart the timeout";

    const auto gone_a = wait_gone(sn, 0, a, 10s);
    ASSERT_TRUE(gone_a) << "the object that was read did not expire";
    EXPECT_GE(*gone_a - r0, kTimeout) << secs(*gone_a - r0);
    EXPECT_LE(*gone_a - r1, kTimeout + kTimerLate + kRemovalSlack) << secs(*gone_a - r1);
    EXPECT_EQ(sn.num(0, "read " + a, "READ"), VESKLIB_ERR_OBJ_NOT_FOUND);
}

// A parent mastered on one host with three dependents, one mastered on each host: when the parent's timeout
// runs out, its dependents are removed at their masters and at their replicas, then the parent and its
// dependency object.
TEST(SvcExpiry, ParentExpiryRemovesItsDependentsOnEveryHost) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(3);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 342, 684, 1024}));
    const int app = 7;
    int parent = 0;
    std::vector<int> kids(3, 0);
    for (int id = 100; id < 400 && (parent == 0 || std::count(kids.begin(), kids.end(), 0) > 0); ++id) {
        const int m = sn.master_of(app, id);
        ASSERT_GE(m, 0);
        if (parent == 0 && m == 0)
            parent = id;
        else if (kids[m] == 0)
            kids[m] = id;
    }
    ASSERT_NE(parent, 0);
    ASSERT_EQ(std::count(kids.begin(), kids.end(), 0), 0);
    // The dependency object: the parent's key in application space 2.
    const std::string dep = key(int(0x20000000u | unsigned(app)), parent);

    ASSERT_EQ(sn.num(1, "tput 4 " + key(app, parent) + " parent", "RC"), 1);
    const auto t0 = Clock::now();
    for (int m = 0; m < 3; ++m)
        ASSERT_EQ(sn.num(m,
                         "tput 0 " + key(app, kids[m]) + " kid" + std::to_string(m) + " " + key(app, parent),
                         "RC"),
                  1)
            << m;
    ASSERT_LT(Clock::now() - t0, 3000ms) << "the dependents took too long for the parent's timeout";
    EXPECT_EQ(sn.num(0, "peek " + dep, "PEEK"), 1) << "no dependency object at the parent's master";
    for (int m = 0; m < 3; ++m)
        EXPECT_EQ(sn.text(m, "peek " + key(app, kids[m]), "PEEK"), "kid" + std::to_string(m)) << m;

    ASSERT_TRUE(wait_gone(sn, 0, key(app, parent), 15s)) << "the parent did not expire";
    for (int m = 0; m < 3; ++m)
        for (int h = 0; h < 3; ++h)
            EXPECT_TRUE(wait_gone(sn, h, key(app, kids[m]), 10s))
                << "dependent mastered on host " << m << " is still held on host " << h;
    for (int h = 0; h < 3; ++h) {
        EXPECT_TRUE(wait_gone(sn, h, dep, 10s)) << "dependency object still held on host " << h;
        EXPECT_TRUE(wait_gone(sn, h, key(app, parent), 10s)) << "parent still held on host " << h;
    }
}

// Site replication between two stores in test hosts of their own: "siteA" (three hosts) replicates to
// "siteB" (two hosts), started when siteA's hosts join and stopped and started again for all of siteA with
// the vesk commands. Every create, update and remove made at siteA
// reaches siteB, checked by count and a checksum of every value read at each site; a link blocked with
// nftables raises the unreachable event and, once reopened, the resumed event, and siteB catches up; a
// siteA host killed while objects are written leaves siteB with exactly what siteA holds.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "veskd_test_util.h"

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;

constexpr int kSiteA = 3, kSiteB = 2;

struct VeskdSite : testing::Test {
    std::unique_ptr<vesk::testnet::Network> net;
    std::vector<std::string> homes;
    std::vector<std::unique_ptr<vesk::testnet::Proc>> procs;

    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override {
        for (auto& p : procs)
            if (p)
                p->stop();
    }

    bool in_a(int i) const { return i < kSiteA; }
    std::string addr(int i) { return net->host(i).addr(); }

    // A site's hosts form a group of their own (configured host lists); each host's client parameters name
    // the other site as a remote store through all its hosts, so that each site takes replication from the
    // other's hosts; siteA starts replicating to siteB when it joins.
    // site_a_params: further lines of siteA's host parameters. pull: siteA replicates nothing and siteB
    // reads siteA's objects on demand instead (siteA in pull mode at siteB, started when siteB joins).
    // both: each site replicates to the other (push).
    void start(const std::string& site_a_params = "", bool pull = false, bool both = false) {
        net = std::make_unique<vesk::testnet::Network>(kSiteA + kSiteB);
        for (int i = 0; i < kSiteA + kSiteB; i++) {
            const bool a = in_a(i);
            std::string peers = "use_multicast     0\n";
            for (int j = a ? 0 : kSiteA; j < (a ? kSiteA : kSiteA + kSiteB); j++)
                peers += "group_host        " + addr(j) + "\n";
            std::string home = net->tmpdir() + "/home" + std::to_string(i);
            mkdir(home.c_str(), 0755);
            symlink(VESKD_PATH, (home + "/veskd").c_str());
            std::ofstream(home + "/vesk_params.txt")
                << "net_interface     192.0.2.0\n"
                   "subnet_mask       255.255.255.0\n"
                   "startup_delay     0\n"
                << "lorn_local_name   " << (a ? "siteA" : "siteB") << "\n"
                << (a ? site_a_params : "") << peers;
            std::ofstream cli(home + "/vesk_client_params.txt");
            const char* other = a ? "siteB" : "siteA";
            for (int j = a ? kSiteA : 0; j < (a ? kSiteA + kSiteB : kSiteA); j++)
                cli << "rem_gw            " << other << ", 720, " << addr(j) << ", 721\n";
            cli << "access_mode       " << other << ", " << (pull ? "pull" : "push") << "\n";
            cli << "auto_start        " << other << ", " << (a != pull || both ? 1 : 0) << "\n";
            cli.close();
            homes.push_back(home);
            procs.push_back(net->host(i).spawn({VESKD_PATH, "-d"}, {"VESK_HOME=" + home}));
        }
    }
    std::string trace(int i) const { return slurp(homes[i] + "/vesk_tlog0.txt"); }
    bool trace_has(int i, const std::string& text, std::chrono::milliseconds limit = kSettle) {
        return wait_for([&] { return trace(i).find(text) != std::string::npos; }, limit);
    }
    vesk::testnet::RunResult vesk(int i, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[i], VESK_TOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return net->host(i).run(argv, kSettle);
    }
    vesk::testnet::RunResult client(int i, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit = 600s) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[i], VESKD_CLIENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return net->host(i).run(argv, limit);
    }
    void join_site(int first, int n) {
        for (int i = first; i < first + n; i++)
            ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
        // join all reaches only the hosts already merged into this host's group.
        ASSERT_TRUE(wait_for(
            [&] {
                return count(vesk(first, {"query", "all"}).output, "\nhost: ") == size_t(n);
            },
            kSettle));
        vesk::testnet::RunResult r = vesk(first, {"join", "all"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        ASSERT_TRUE(wait_for(
            [&] {
                r = vesk(first, {"query", "all"});
                return count(r.output, "  status: ACTIVE") == size_t(n);
            },
            120s))
            << r.output;
    }
    // Both sites joined, each the other's remote store (pull, started at both ends), every host linked to it.
    void start_linked_sites() {
        start("", true, true);
        join_site(kSiteA, kSiteB);
        join_site(0, kSiteA);
        for (int i = 0; i < kSiteA + kSiteB; i++)
            ASSERT_TRUE(trace_has(i, std::string("started sync. and replication for remote store ") +
                                         (in_a(i) ? "siteB" : "siteA")))
                << trace(i);
    }
    // "SUM present checksum" of objects 0..n-1 of tag, read at host i.
    std::string sum(int i, const std::string& tag, unsigned n) {
        return client(i, {"sum", tag, std::to_string(n)}).output;
    }
    // Waits until siteB holds what siteA holds of tag (count and checksum of every value).
    void expect_same(const std::string& tag, unsigned n, unsigned present,
                     std::chrono::seconds limit = 600s) {
        const std::string a = sum(0, tag, n);
        ASSERT_EQ(a.rfind("SUM " + std::to_string(present) + " ", 0), 0u) << a;
        std::string b;
        EXPECT_TRUE(wait_for([&] { return (b = sum(kSiteA, tag, n)) == a; }, limit))
            << "siteA " << a << "siteB " << b;
    }
    // Blocks (or reopens) every siteA host's traffic to siteB (or, from_b, siteB's to siteA), leaving each
    // site's own links alone.
    void block_link(bool on, bool from_b = false) {
        const int first = from_b ? kSiteA : 0, last = from_b ? kSiteA + kSiteB : kSiteA;
        std::string to;
        for (int j = from_b ? 0 : kSiteA; j < (from_b ? kSiteA : kSiteA + kSiteB); j++)
            to += (to.empty() ? "" : ", ") + addr(j);
        for (int i = first; i < last; i++) {
            std::string cmd = "nft delete table inet vesk_site_block 2>/dev/null; true";
            if (on) {
                cmd = "nft add table inet vesk_site_block && nft add chain inet vesk_site_block out "
                      "'{ type filter hook output priority 0; }' && nft add rule inet vesk_site_block out ip "
                      "daddr '{ " +
                      to + " }' drop";
            }
            vesk::testnet::RunResult r = net->host(i).run({"sh", "-c", cmd}, 30s);
            ASSERT_EQ(r.exit_code, 0) << r.output;
        }
    }
    bool any_a_trace_has(const std::string& text, std::chrono::milliseconds limit, bool site_b = false) {
        return wait_for(
            [&] {
                for (int i = site_b ? kSiteA : 0; i < (site_b ? kSiteA + kSiteB : kSiteA); i++)
                    if (procs[i] && trace(i).find(text) != std::string::npos)
                        return true;
                return false;
            },
            limit);
    }
};

TEST_F(VeskdSite, SiteAReplicatesCreatesUpdatesAndRemovesToSiteBThroughOutagesAndAHostFailure) {
    start();
    join_site(kSiteA, kSiteB);
    join_site(0, kSiteA);
    for (int i = 0; i < kSiteA; i++)
        ASSERT_TRUE(trace_has(i, "started sync. and replication for remote store siteB")) << trace(i);

    // The vesk commands stop and start replication for the whole of siteA through its replication object:
    // stopped, what is written stays at siteA; started with synchronisation, siteB receives it.
    vesk::testnet::RunResult r = vesk(1, {"stop_repl", "siteB"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (int i = 0; i < kSiteA; i++)
        EXPECT_TRUE(trace_has(i, "Local store stopped replication for remote store siteB", 120s)) << trace(i);
    r = vesk(1, {"stop_repl", "siteB"});
    EXPECT_NE(r.exit_code, 0) << r.output; // nothing left to stop
    r = client(0, {"put", "off", "500"});
    ASSERT_EQ(r.output, "OK 500\n");
    EXPECT_EQ(sum(kSiteA, "off", 500).rfind("SUM 0 ", 0), 0u);
    r = vesk(2, {"sync_repl", "siteB"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (int i = 0; i < kSiteA; i++)
        EXPECT_TRUE(wait_for(
            [&] { return count(trace(i), "started sync. and replication for remote store siteB") >= 2; },
            120s))
            << trace(i);
    expect_same("off", 500, 500, 300s);

    // Creates, then updates of every object and removes of half of them.
    constexpr unsigned kN = 100000;
    r = client(0, {"pput", "wan", std::to_string(kN)});
    ASSERT_EQ(r.output, "OK " + std::to_string(kN) + "\n");
    expect_same("wan", kN, kN);
    r = client(0, {"upd", "wan", std::to_string(kN)});
    ASSERT_EQ(r.output, "OK " + std::to_string(kN) + "\n");
    r = client(0, {"rm", "wan", std::to_string(kN), std::to_string(kN / 2)});
    ASSERT_EQ(r.output, "OK " + std::to_string(kN - kN / 2) + "\n");
    expect_same("wan", kN, kN / 2);

    // The link goes down: replication is suspended with [37] and what is written meanwhile waits; once the
    // link is back, [38] and siteB catches up.
    block_link(true);
    r = client(0, {"put", "cut", "3000"});
    ASSERT_EQ(r.output, "OK 3000\n");
    EXPECT_TRUE(any_a_trace_has("[37] The local host has suspended replication to remote store", 120s));
    block_link(false);
    EXPECT_TRUE(any_a_trace_has("[38] The local host has resumed replication to remote store", 120s));
    expect_same("cut", 3000, 3000);

    // A replicating host of siteA dies while objects are written: the partitions it mastered go on from
    // their new masters, and siteB ends with exactly what siteA holds.
    auto writer = net->host(0).spawn({VESKD_CLIENT_PATH, "put", "kill", "20000"}, {"VESK_HOME=" + homes[0]});
    ASSERT_TRUE(wait_for([&] { return sum(0, "kill", 2000).rfind("SUM 0 ", 0) != 0; }, 120s));
    procs[2]->kill_now();
    procs[2].reset();
    writer->wait(600s);
    ASSERT_TRUE(wait_for(
        [&] {
            r = vesk(0, {"query", "all"});
            return count(r.output, "  status: ACTIVE") == 2u;
        },
        120s))
        << r.output;
    const std::string a = sum(0, "kill", 20000);
    std::string b;
    EXPECT_TRUE(wait_for([&] { return (b = sum(kSiteA, "kill", 20000)) == a; }, 600s)) << a << b;
}

// Memory short at siteA suspends its replication ([40]); what is written and removed meanwhile is not sent,
// and when memory is back below the threshold ([38]) siteA sends the removes it remembered and synchronises,
// so siteB ends with exactly what siteA holds.
TEST_F(VeskdSite, AMemorySuspensionLosesNothingOnceItEnds) {
    // A high limit of 200 MB and the lowest suspension threshold, 10 %: 20 MB of objects and descriptors.
    start("max_memory        200000\nrepl_threshold    10\n");
    join_site(kSiteA, kSiteB);
    join_site(0, kSiteA);
    for (int i = 0; i < kSiteA; i++)
        ASSERT_TRUE(trace_has(i, "started sync. and replication for remote store siteB")) << trace(i);
    vesk::testnet::RunResult r = client(0, {"pput", "mem", "40000"});
    ASSERT_EQ(r.output, "OK 40000\n");
    ASSERT_TRUE(any_a_trace_has("[40] The local host has suspended replication", 120s));
    r = client(0, {"rm", "mem", "40000", "1000"});
    ASSERT_EQ(r.output, "OK 39000\n");
    EXPECT_TRUE(any_a_trace_has("(high memory usage condition was resolved)", 120s));
    expect_same("mem", 40000, 1000);
}

// Pull mode: siteB keeps no copy of siteA's objects until it reads them; a read of one it lacks fetches it
// from siteA and keeps it as a proxy, which polls siteA: siteA's updates reach it, a key siteA removed
// takes its proxy away, and while siteA is out of reach the proxies stay and serve what they hold.
TEST_F(VeskdSite, PulledCopiesFollowTheirMasterSite) {
    start("", true);
    join_site(0, kSiteA);
    join_site(kSiteA, kSiteB);
    for (int i = kSiteA; i < kSiteA + kSiteB; i++)
        ASSERT_TRUE(trace_has(i, "started sync. and replication for remote store siteA")) << trace(i);
    constexpr unsigned kN = 200;
    const std::string n = std::to_string(kN);
    vesk::testnet::RunResult r = client(0, {"cput", "@pull", n, "2"});
    ASSERT_EQ(r.output, "OK " + n + "\n");
    EXPECT_EQ(sum(kSiteA, "@pull", kN).rfind("SUM 0 ", 0), 0u) << "nothing is pushed";

    // A read at siteB fetches each object; afterwards siteB serves its copies by itself.
    const std::string a = sum(0, "@pull", kN);
    ASSERT_EQ(a.rfind("SUM " + n + " ", 0), 0u) << a;
    ASSERT_EQ(client(kSiteA, {"rsum", "@pull", n, "siteA"}).output, a);
    EXPECT_EQ(sum(kSiteA + 1, "@pull", kN), a);

    // siteA updates every object and removes half: the copies follow.
    r = client(0, {"upd", "@pull", n});
    ASSERT_EQ(r.output, "OK " + n + "\n");
    r = client(0, {"rm", "@pull", n, std::to_string(kN / 2)});
    ASSERT_EQ(r.output, "OK " + std::to_string(kN - kN / 2) + "\n");
    const std::string a2 = sum(0, "@pull", kN);
    ASSERT_EQ(a2.rfind("SUM " + std::to_string(kN / 2) + " ", 0), 0u) << a2;
    std::string b;
    EXPECT_TRUE(wait_for([&] { return (b = sum(kSiteA, "@pull", kN)) == a2; }, 120s)) << a2 << b;

    // siteA out of reach: the copies stay; reads at siteB still give siteA's last values.
    block_link(true, true);
    EXPECT_TRUE(any_a_trace_has("[37] The local host has suspended replication to remote store", 120s, true));
    EXPECT_EQ(sum(kSiteA, "@pull", kN), a2);
    // siteA removes more meanwhile; once it is back the copies catch up.
    r = client(0, {"rm", "@pull", std::to_string(kN / 4), "0"});
    ASSERT_EQ(r.output, "OK " + std::to_string(kN / 4) + "\n");
    EXPECT_EQ(sum(kSiteA, "@pull", kN), a2);
    block_link(false, true);
    const std::string a3 = sum(0, "@pull", kN);
    EXPECT_TRUE(wait_for([&] { return (b = sum(kSiteA, "@pull", kN)) == a3; }, 120s)) << a3 << b;
}

// Both sites replicate to each other and write the same keys while the link between them is down, siteA
// first, siteB a few seconds later: once the link is back each site's write reaches the other, and both end
// with siteB's values, the later write, not each with the other's.
TEST_F(VeskdSite, TheLaterWriteOfAKeyWrittenAtBothSitesWinsAtBoth) {
    start("", false, true);
    join_site(kSiteA, kSiteB);
    join_site(0, kSiteA);
    for (int i = 0; i < kSiteA + kSiteB; i++)
        ASSERT_TRUE(trace_has(i, i < kSiteA ? "started sync. and replication for remote store siteB"
                                            : "started sync. and replication for remote store siteA"))
            << trace(i);
    constexpr unsigned kN = 300;
    const std::string n = std::to_string(kN);
    vesk::testnet::RunResult r = client(0, {"put", "both", n});
    ASSERT_EQ(r.output, "OK " + n + "\n");
    expect_same("both", kN, kN);

    block_link(true);
    block_link(true, true);
    r = client(0, {"upd", "both", n, "atA"});
    ASSERT_EQ(r.output, "OK " + n + "\n");
    // siteB's writes come later than siteA's by more than the second that site clocks may differ.
    const time_t after_a = time(nullptr) + 3;
    ASSERT_TRUE(wait_for([&] { return time(nullptr) >= after_a; }, 10s));
    r = client(kSiteA, {"upd", "both", n, "atB"});
    ASSERT_EQ(r.output, "OK " + n + "\n");
    const std::string b = sum(kSiteA, "both", kN);
    ASSERT_NE(b, sum(0, "both", kN));
    block_link(false);
    block_link(false, true);
    std::string a, b2;
    EXPECT_TRUE(wait_for([&] { return (a = sum(0, "both", kN)) == b; }, 300s)) << a << b;
    EXPECT_EQ(b2 = sum(kSiteA, "both", kN), b) << "siteA's earlier writes did not replace siteB's" << [&] {
        std::istringstream x(client(0, {"dump", "both", n}).output),
            y(client(kSiteA, {"dump", "both", n}).output);
        std::string o, la, lb;
        while (std::getline(x, la) && std::getline(y, lb))
            if (la != lb)
                o += la + " | " + lb + "\n";
        return o.substr(0, 3000); // the keys whose values differ: siteA's | siteB's
    }();
}

// Objects siteA masters for both sites (copies elsewhere follow it): each put is created at siteB as a proxy
// as it is stored, and siteA's updates reach those proxies. A key siteB holds already stays siteB's, and
// siteA keeps nothing of its put; while siteB is out of reach the puts are stored with their remote form
// pending and reach siteB once it is back; an application that names no remote store is refused and
// nothing is stored.
TEST_F(VeskdSite, PutsMasteredAtOneSiteAreCreatedAsProxiesAtTheOther) {
    start_linked_sites();
    if (HasFatalFailure())
        return;
    constexpr unsigned kN = 200;
    const std::string n = std::to_string(kN);
    vesk::testnet::RunResult r = client(0, {"nput", "@note", n, "siteB"});
    ASSERT_EQ(r.output, "OK " + n + " PENDING 0\n");
    const std::string a = sum(0, "@note", kN);
    ASSERT_EQ(a.rfind("SUM " + n + " ", 0), 0u) << a;
    EXPECT_EQ(sum(kSiteA, "@note", kN), a) << "siteB holds a copy of every put as it was made";

    r = client(0, {"upd", "@note", n});
    ASSERT_EQ(r.output, "OK " + n + "\n");
    const std::string a2 = sum(0, "@note", kN);
    ASSERT_NE(a2, a);
    std::string b;
    EXPECT_TRUE(wait_for([&] { return (b = sum(kSiteA, "@note", kN)) == a2; }, 120s)) << a2 << b;

    // siteB's own objects under the same keys win; siteA's put fails and leaves nothing there.
    r = client(kSiteA, {"put", "@taken", "10"});
    ASSERT_EQ(r.output, "OK 10\n");
    const std::string taken = sum(kSiteA, "@taken", 10);
    r = client(0, {"nput", "@taken", "1", "siteB"});
    EXPECT_EQ(r.output, "ERR 0 -108\n");
    EXPECT_EQ(sum(0, "@taken", 10).rfind("SUM 0 ", 0), 0u);
    EXPECT_EQ(sum(kSiteA, "@taken", 10), taken);

    r = client(0, {"nput", "@bare", "10", "-"});
    EXPECT_EQ(r.output.rfind("ERR ", 0), 0u) << r.output;
    EXPECT_NE(r.output.find(" -126"), std::string::npos) << r.output;
    EXPECT_EQ(sum(0, "@bare", 10).rfind("SUM 0 ", 0), 0u) << "a refused put stored nothing";

    // siteB out of reach: the puts are stored here, their remote form pending.
    block_link(true);
    r = client(0, {"nput", "@late", "20", "siteB"}, 600s);
    EXPECT_EQ(r.output, "OK 20 PENDING 20\n");
    const std::string late = sum(0, "@late", 20);
    EXPECT_EQ(late.rfind("SUM 20 ", 0), 0u) << late;
    EXPECT_EQ(sum(kSiteA, "@late", 20).rfind("SUM 0 ", 0), 0u);
    // Once siteB is back, what it owes reaches it.
    block_link(false);
    EXPECT_TRUE(wait_for([&] { return (b = sum(kSiteA, "@late", 20)) == late; }, 300s)) << late << b;
}

// Both sites claim the same keys as their own while the link between them is down (puts each masters for
// the other), siteA first, siteB a few seconds later and with other values: once the link is back the claims
// meet, and both sites end with siteB's values, the later write.
TEST_F(VeskdSite, KeysClaimedAtBothSitesEndWithTheLaterWriteAtBoth) {
    start_linked_sites();
    if (HasFatalFailure())
        return;
    constexpr unsigned kN = 100;
    const std::string n = std::to_string(kN);
    block_link(true);
    block_link(true, true);
    vesk::testnet::RunResult r = client(0, {"nput", "@split", n, "siteB"});
    ASSERT_EQ(r.output, "OK " + n + " PENDING " + n + "\n");
    // siteB's writes come later than siteA's by more than the second that site clocks may differ.
    const time_t after_a = time(nullptr) + 3;
    ASSERT_TRUE(wait_for([&] { return time(nullptr) >= after_a; }, 10s));
    r = client(kSiteA, {"nput", "@split", n, "siteA"});
    ASSERT_EQ(r.output, "OK " + n + " PENDING " + n + "\n");
    r = client(kSiteA, {"upd", "@split", n, "@atB"});
    ASSERT_EQ(r.output, "OK " + n + "\n");
    const std::string b = sum(kSiteA, "@split", kN);
    ASSERT_NE(b, sum(0, "@split", kN));
    block_link(false);
    block_link(false, true);
    std::string a, b2;
    EXPECT_TRUE(wait_for([&] { return (a = sum(0, "@split", kN)) == b; }, 600s)) << a << b;
    EXPECT_EQ(b2 = sum(kSiteA, "@split", kN), b);
}

} // namespace

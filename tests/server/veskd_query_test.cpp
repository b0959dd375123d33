// Queries and counts over every host: three daemons in test hosts of their own form their store and hold
// 20,000 objects of two applications with index values and hashed property specs, stored through the real
// client library; every query and count (by application, by index values, ANY and ALL, by property specs)
// equals the client's own brute-force filter, in each query index mode. A fourth host joins while queries
// run: each answer is exact or an error, never a short list. Special reads (metadata with five parents,
// properties, key strings, log-queue items since a time, messages) return what was stored, on the masters
// and after a master failed. Malformed query requests get error replies and the daemon serves on. The
// daemon's own client registers the reserved applications once it has joined, and again after a leave and
// a join. The client program (veskd_qclient) runs inside the hosts.
#include <gtest/gtest.h>

#include "veskd_test_util.h"

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;

constexpr int kObjects = 20000;

struct VeskdQuery : testing::Test, GroupNet {
    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override { stop_all(HasFailure()); }

    vesk::testnet::RunResult qclient(int i, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit = 600s) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[i], VESKD_QCLIENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return net->host(i).run(argv, limit);
    }
    std::unique_ptr<vesk::testnet::Proc> qclient_bg(int i, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[i], VESKD_QCLIENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return net->host(i).spawn(argv);
    }
    // Starts nhosts daemons with the query index mode and joins the first njoin of them. The hosts allow 40
    // missed heartbeats (10 seconds) rather than 10: on a machine busy with other work a daemon can stall
    // for seconds, and a host taken for failed would make these tests about failover instead of queries.
    void start_store(int nhosts, int njoin, int mode) {
        start(false, nhosts, [mode](int, const std::string& home) {
            std::ofstream(home + "/vesk_params.txt", std::ios::app) << "query_index_mode  " << mode << "\n"
                                                                    << "net_perf_factor   25\n";
        });
        for (int i = 0; i < nhosts; i++)
            ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
        for (int i = 0; i < njoin; i++) {
            vesk::testnet::RunResult r = vesk(i, {"join"});
            ASSERT_EQ(r.exit_code, 0) << r.output;
        }
        ASSERT_TRUE(active(0, njoin)) << vesk(0, {"query", "all"}).output;
    }
    std::string traces() {
        std::string s;
        for (size_t i = 0; i < homes.size(); i++) {
            // The end of each trace: what led up to a failure.
            const std::string t = trace(int(i));
            s += "\n=== host " + std::to_string(i) + "\n" + t.substr(t.size() > 30000 ? t.size() - 30000 : 0);
        }
        return s;
    }
};

struct VeskdQueryModes : VeskdQuery, testing::WithParamInterface<int> {};

// Every query and count equals the brute-force filter, whichever host a client asks.
TEST_P(VeskdQueryModes, EveryQueryAndCountEqualsTheBruteForceFilter) {
    start_store(3, 3, GetParam());
    vesk::testnet::RunResult r = qclient(0, {"load", std::to_string(kObjects)});
    ASSERT_EQ(r.output, "OK " + std::to_string(kObjects) + "\n") << traces();
    for (int i = 0; i < 3; i++) {
        r = qclient(i, {"check", std::to_string(kObjects)});
        EXPECT_EQ(r.output, "OK 16\n") << "host " << i << traces();
    }
}

INSTANTIATE_TEST_SUITE_P(QueryIndexModes, VeskdQueryModes, testing::Values(0, 1, 2));

// A host joins while queries run: partitions move to it during the loop, and no answer is a short list.
TEST_F(VeskdQuery, AHostJoinsWhileQueriesRun) {
    start_store(4, 3, 2);
    vesk::testnet::RunResult r = qclient(0, {"load", std::to_string(kObjects)});
    ASSERT_EQ(r.output, "OK " + std::to_string(kObjects) + "\n") << traces();
    auto loop = qclient_bg(1, {"loop", std::to_string(kObjects), "150000"});
    r = vesk(3, {"join"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_TRUE(active(0, 4)) << vesk(0, {"query", "all"}).output;
    ASSERT_EQ(loop->wait(400s), 0) << loop->output() << traces();
    std::istringstream out(loop->output());
    std::string word;
    int ok = 0, err = 0, wrong = -1;
    out >> word >> ok >> err >> wrong;
    EXPECT_EQ(word, "LOOP") << loop->output();
    EXPECT_EQ(wrong, 0) << loop->output();
    EXPECT_GT(ok, 0) << loop->output();
    // Once the store settled, every answer is exact again, on the new host too.
    ASSERT_TRUE(placed(3));
    r = qclient(3, {"check", std::to_string(kObjects)});
    EXPECT_EQ(r.output, "OK 16\n") << traces();
}

// Special reads on the masters, and again after the host that mastered a third of them was killed.
TEST_F(VeskdQuery, SpecialReadsOnTheMasterAndAfterAFailover) {
    start_store(3, 3, 2);
    ASSERT_TRUE(placed(0));
    vesk::testnet::RunResult r = qclient(0, {"special", "put"});
    ASSERT_EQ(r.output, "OK put\n") << traces();
    procs[2]->kill_now();
    ASSERT_TRUE(active(0, 2, 240s)) << vesk(0, {"query", "all"}).output;
    ASSERT_TRUE(placed(0));
    r = qclient(1, {"special", "verify"});
    EXPECT_EQ(r.output, "OK verify\n") << traces();
}

// Malformed query requests get error replies; the daemon serves on. The daemon's own client registered the
// reserved applications when the host joined; after a leave and a join of the second host (its service port
// closed and opened again) that host's own client connects anew and registers them again.
TEST_F(VeskdQuery, MalformedRequestsAndTheDaemonsOwnClient) {
    start_store(2, 2, 2);
    ASSERT_TRUE(placed(0));
    vesk::testnet::RunResult r = qclient(0, {"malformed"});
    EXPECT_EQ(r.output, "OK malformed\n") << traces();
    r = qclient(0, {"names"});
    EXPECT_NE(r.output.find(" __VESK_appname_store_test:10000000"), std::string::npos)
        << r.output << traces();
    EXPECT_NE(r.output.find(" __VESK_appname_store_clear:30000009"), std::string::npos) << r.output;
    ASSERT_TRUE(active(0, 2));

    // The join's last step (the registrations) ends before a leave is taken.
    ASSERT_TRUE(wait_for([&] { return (r = vesk(1, {"leave"})).exit_code == 0; }, 60s)) << r.output;
    ASSERT_TRUE(trace_has(1, "This host has left the store.", 180s)) << trace(1);
    ASSERT_TRUE(wait_for([&] { return vesk(1, {"join"}).exit_code == 0; }, 60s));
    ASSERT_TRUE(active(0, 2)) << vesk(0, {"query", "all"}).output;
    // The join step after the registrations (the backup worker's start) ran twice on the host, so the second
    // registration has finished.
    EXPECT_TRUE(wait_for([&] { return count(trace(1), "Backup/restore module started.") == 2; }, 120s))
        << trace(1);
    const std::string t = trace(1);
    EXPECT_EQ(t.find("could not save application name"), std::string::npos) << t;
    EXPECT_EQ(t.find("Tr [mgt-seh"), std::string::npos) << t;
    ASSERT_TRUE(placed(1));
    r = qclient(1, {"names"});
    EXPECT_NE(r.output.find(" __VESK_appname_store_test:10000000"), std::string::npos)
        << r.output << traces();
    r = qclient(1, {"malformed"});
    EXPECT_EQ(r.output, "OK malformed\n") << traces();
}

} // namespace

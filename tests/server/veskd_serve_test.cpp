// The daemon serving clients: daemons in test hosts of their own form their store, join it and serve the
// real client library on svr_port; the root's placement spreads the partitions over the hosts; a host that
// leaves hands its partitions to the others without losing an object. Clients and the region map are read
// by a small client program (veskd_client) run inside the hosts.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "veskd_test_util.h"

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;

struct VeskdServe : testing::Test, GroupNet {
    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override { stop_all(HasFailure()); }
    void kill_during_a_leave(bool leave_ends);

    // Runs the client program in host i against that host's daemon.
    vesk::testnet::RunResult client(int i, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[i], VESKD_CLIENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return net->host(i).run(argv, 120s);
    }
    // The partitions each host masters, by address ("" for none), as host i's daemon reports them.
    std::map<std::string, int> masters(int i) {
        std::map<std::string, int> m;
        std::istringstream in(client(i, {"map"}).output);
        std::string word, host;
        int n = 0;
        while (in >> word) {
            if (word == "HOST" && in >> host >> n)
                m[host] = n;
            else if (word == "NOMASTER" && in >> n)
                m[""] = n;
        }
        return m;
    }
    std::string show(const std::map<std::string, int>& m) {
        std::string s;
        for (const auto& [h, n] : m)
            s += (h.empty() ? "none" : h) + "=" + std::to_string(n) + " ";
        return s;
    }
    void join_all_and_wait(int n) {
        for (int i = 0; i < n; i++)
            ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
        ASSERT_TRUE(one_group(0, n)) << vesk(0, {"query", "all"}).output;
        vesk::testnet::RunResult r = vesk(0, {"join", "all"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        ASSERT_TRUE(wait_for(
            [&] {
                r = vesk(0, {"query", "all"});
                return count(r.output, "  status: ACTIVE") == size_t(n);
            },
            90s))
            << r.output;
    }
    // Waits until host i reports every partition mastered, by the hosts named and in shares of about
    // 1024 / hosts.size() each.
    bool placed_on(int i, const std::vector<int>& hosts, std::map<std::string, int>* last) {
        return wait_for(
            [&] {
                *last = masters(i);
                if (last->size() != hosts.size())
                    return false;
                const int share = 1024 / int(hosts.size());
                for (int h : hosts) {
                    auto it = last->find(net->host(h).addr());
                    if (it == last->end() || it->second < share - 16 || it->second > share + 16)
                        return false;
                }
                return true;
            },
            120s);
    }
};

TEST_F(VeskdServe, OneHostFormsItsStoreJoinsAndServesClients) {
    start(false, 1);
    join_all_and_wait(1);
    std::map<std::string, int> m;
    ASSERT_TRUE(placed_on(0, {0}, &m)) << show(m) << trace(0);
    vesk::testnet::RunResult r = client(0, {"put", "one", "200"});
    EXPECT_EQ(r.output, "OK 200\n") << trace(0);
    r = client(0, {"get", "one", "200"});
    EXPECT_EQ(r.output, "OK 200\n") << trace(0);
    // The store information shows the store active with its one host and, once the membership exchange has
    // carried the host's statistics, the objects stored: the client's and the three reserved application
    // names the daemon's own client registered when the host joined (store test, store clear, backup and
    // restore).
    EXPECT_TRUE(wait_for([&] { return (r = client(0, {"store"})).output == "STORE 2 1 203\n"; }, kSettle))
        << r.output;
    // An object that was never stored is not found, rather than answered with something else.
    r = client(0, {"gone", "never", "5"});
    EXPECT_EQ(r.output, "OK 5\n") << trace(0);
}

// A client's first request on a host whose daemon is slow to take up new connections (here stopped: under
// load, or while the daemon gives back the memory of a store clear, a new connection can wait that long for
// its receiver): the client's first exchange on its connection waits for the daemon like every request of a
// client without an access time, and the request is done once the daemon goes on, not refused as "cannot
// connect" after half a second.
TEST_F(VeskdServe, AFreshClientWaitsForADaemonSlowToTakeItsConnection) {
    start(false, 1);
    join_all_and_wait(1);
    std::map<std::string, int> m;
    ASSERT_TRUE(placed_on(0, {0}, &m)) << show(m) << trace(0);
    ASSERT_EQ(client(0, {"put", "warm", "10"}).output, "OK 10\n") << trace(0);

    procs[0]->pause();
    std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[0], VESKD_CLIENT_PATH, "put", "slow", "50"};
    auto c = net->host(0).spawn(argv);
    // The kernel completes the connection for the stopped daemon; the client's first request then waits,
    // unread, in the connection's receive queue.
    const std::vector<std::string> ss = {
        "ss", "-Htn", "state", "established", "sport", "=", ":" + std::to_string(MGTI_DEF_SVR_PORT)};
    auto waiting = [&] {
        std::istringstream in(net->host(0).run(ss, 30s).output);
        for (long recvq = 0; in >> recvq;) {
            if (recvq > 0)
                return true;
            std::string rest;
            std::getline(in, rest);
        }
        return false;
    };
    const bool seen = wait_for(waiting, 120s);
    // Held well beyond the half second after which the client used to give up on its first exchange.
    std::this_thread::sleep_for(3s);
    procs[0]->resume();
    ASSERT_TRUE(seen) << "the client's request never reached the daemon's port: " << c->output();
    EXPECT_EQ(c->wait(120s), 0) << c->output() << trace(0);
    EXPECT_EQ(c->output(), "OK 50\n") << trace(0);
    EXPECT_EQ(client(0, {"get", "slow", "50"}).output, "OK 50\n") << trace(0);
}

TEST_F(VeskdServe, ThreeHostsShareThePartitionsAndServeThroughAnyGateway) {
    start(false);
    join_all_and_wait(3);
    std::map<std::string, int> m;
    ASSERT_TRUE(placed_on(1, {0, 1, 2}, &m)) << show(m) << trace(0);
    // Objects spread over every partition, written and read through different gateways.
    vesk::testnet::RunResult r = client(0, {"put", "a", "300"});
    ASSERT_EQ(r.output, "OK 300\n") << trace(0);
    r = client(2, {"put", "b", "300"});
    ASSERT_EQ(r.output, "OK 300\n") << trace(2);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(client(i, {"get", "a", "300"}).output, "OK 300\n") << i;
        EXPECT_EQ(client(i, {"get", "b", "300"}).output, "OK 300\n") << i;
    }
    // Every host reports the same store: three members, the objects summed over them (with the three
    // reserved application names, registered once for the store).
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(wait_for([&] { return (r = client(i, {"store"})).output == "STORE 2 3 603\n"; }, kSettle))
            << i << " " << r.output;
}

TEST_F(VeskdServe, AHostThatLeavesHandsItsPartitionsOnWithoutLosingObjects) {
    start(false);
    join_all_and_wait(3);
    std::map<std::string, int> m;
    ASSERT_TRUE(placed_on(1, {0, 1, 2}, &m)) << show(m) << trace(0);
    vesk::testnet::RunResult r = client(2, {"put", "a", "300"});
    ASSERT_EQ(r.output, "OK 300\n") << trace(2);

    // The third host leaves: its partitions move to the other two, and every object stays readable.
    r = vesk(2, {"leave"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(trace_has(2, "This host has left the store.", 180s)) << trace(2) << "\n=== host 0\n"
                                                                     << trace(0);
    r = vesk(0, {"query", "all"});
    EXPECT_EQ(count(r.output, "  status: ACTIVE"), 2u) << r.output;
    // The host that left gives back the memory its store no longer uses, once the leave has settled.
    EXPECT_TRUE(trace_has(2, "Local host freeing unused memory buffers after leaving the store (", 120s))
        << trace(2);
    ASSERT_TRUE(placed_on(0, {0, 1}, &m)) << show(m);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(client(i, {"get", "a", "300"}).output, "OK 300\n") << i << trace(i);
}

// A leave changes the ring: the host whose successor was the leaver replaces its partitions' replica on the
// leaver by one on the host after it. That host is killed the moment it starts to do so. Every object stored
// and acknowledged before the leave must still be there, read through the host that is left; with
// leave_ends, the leave must also end and the host that is left still serve every object afterwards.
void VeskdServe::kill_during_a_leave(bool leave_ends) {
    start(false);
    join_all_and_wait(3);
    std::map<std::string, int> m;
    ASSERT_TRUE(placed_on(1, {0, 1, 2}, &m)) << show(m) << trace(0);
    vesk::testnet::RunResult r = client(0, {"put", "a", "600"});
    ASSERT_EQ(r.output, "OK 600\n") << trace(0);

    // The host whose ring successor was the leaver names its new successor ("Tr [mgt-snl 2]") when it
    // learns of the leave; what the traces held before the leave does not count.
    const size_t from[2] = {trace(0).size(), trace(1).size()};
    auto leave = net->host(2).spawn(vesk_argv(2, {"leave"}));
    int victim = -1;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (victim < 0 && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < 2 && victim < 0; i++) {
            const std::string t = trace(i);
            const size_t at = t.find("Membership status: new leaver", from[i]);
            if (at != std::string::npos && t.find("Tr [mgt-snl 2]", at) != std::string::npos)
                victim = i;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(victim, 0) << trace(0) << "\n=== host 1\n" << trace(1);
    procs[victim]->kill_now();
    const int left = 1 - victim;
    const bool read_all = wait_for(
        [&] {
            return client(left, {"get", "a", "600"}).output == "OK 600\n";
        },
        300s);
    EXPECT_TRUE(read_all) << client(left, {"get", "a", "600"}).output << "\n=== host " << left << "\n"
                          << trace(left) << "\n=== host 2\n"
                          << trace(2);
    if (leave_ends) {
        // The leave ends all the same, and the host that is left serves every object.
        EXPECT_TRUE(trace_has(2, "This host has left the store.", 300s)) << trace(2);
        EXPECT_EQ(client(left, {"get", "a", "600"}).output, "OK 600\n") << trace(left);
    }
    EXPECT_EQ(trace(left).find("requesting service restart"), std::string::npos) << trace(left);
    leave->stop();
}

TEST_F(VeskdServe, AKillDuringALeaveLosesNoAcknowledgedObject) {
    kill_during_a_leave(false);
}

TEST_F(VeskdServe, AKillDuringALeaveLetsTheLeaveEnd) {
    kill_during_a_leave(true);
}

// A leave during which another host's daemon restarts: it is killed the moment the leave starts, so that the
// heal that drops it lands while the leave is under way, and it is started again and joins again, after the
// leave ended or (second case) at once, while the leave still moves partitions. Neither undoes the leave: it
// completes, the two hosts that stay master every partition again, no daemon restarts of its own accord,
// and every object stored before is there.
//
// What went wrong in such a run shows in any of the three traces (a partition that never got ready on the
// restarted host, a peer that dropped it, a leave that waited): on failure each host's whole trace is printed
// once, here, rather than a part of one of them with each failed check.
struct VeskdLeaveRestart : VeskdServe, testing::WithParamInterface<bool> {
    void TearDown() override {
        for (size_t i = 0; HasFailure() && net && i < homes.size(); i++)
            std::fprintf(stderr, "=== trace of host %zu (without connection lines)\n%s\n", i,
                         trace_tail(int(i), std::string::npos).c_str());
        stop_daemons(HasFailure());
    }
};

TEST_P(VeskdLeaveRestart, ALeaveCompletesWhileAnotherHostRestarts) {
    const bool rejoin_during_leave = GetParam();
    start(false);
    join_all_and_wait(3);
    std::map<std::string, int> m;
    ASSERT_TRUE(placed_on(1, {0, 1, 2}, &m)) << show(m);
    ASSERT_EQ(client(0, {"put", "r", "600"}).output, "OK 600\n");

    const size_t from = trace(2).size();
    auto leave = net->host(2).spawn(vesk_argv(2, {"leave"}));
    ASSERT_TRUE(wait_for(
        [&] { return trace(2).find("The local host is leaving the store.", from) != std::string::npos; },
        120s));
    const size_t checks = count(trace(1), "Membership check completed.");
    procs[1]->kill_now();
    auto rejoin = [&] {
        procs[1] = spawn_daemon(1);
        ASSERT_TRUE(wait_for([&] { return count(trace(1), "Membership check completed.") > checks; }, 180s));
        vesk::testnet::RunResult r = vesk(1, {"join"});
        EXPECT_EQ(r.exit_code, 0) << r.output;
    };
    if (rejoin_during_leave)
        rejoin();
    EXPECT_TRUE(trace_has(2, "This host has left the store.", 300s));
    if (!rejoin_during_leave)
        rejoin();

    EXPECT_TRUE(wait_for(
        [&] {
            return count(vesk(0, {"query", "all"}).output, "  status: ACTIVE") == 2;
        },
        180s))
        << vesk(0, {"query", "all"}).output;
    EXPECT_TRUE(placed_on(0, {0, 1}, &m)) << show(m);
    for (int i : {0, 1})
        EXPECT_EQ(client(i, {"get", "r", "600"}).output, "OK 600\n") << i;
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(procs[i]->running()) << "host " << i;
        const std::string t = trace(i);
        EXPECT_EQ(t.find("requesting service restart"), std::string::npos) << "host " << i;
        EXPECT_EQ(t.find("failed to leave"), std::string::npos) << "host " << i;
        EXPECT_EQ(t.find("internal consistency check"), std::string::npos) << "host " << i;
    }
    leave->stop();
}

INSTANTIATE_TEST_SUITE_P(HealDuringTheLeave, VeskdLeaveRestart, testing::Values(false));
INSTANTIATE_TEST_SUITE_P(JoinDuringTheLeave, VeskdLeaveRestart, testing::Values(true));

} // namespace

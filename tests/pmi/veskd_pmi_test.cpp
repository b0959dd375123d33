// Parallel method invocation across daemons: three daemons in test hosts of their own form their store; the C
// worker program (pmi_worker, the public interfaces of libvesk_svccli and libvesk_mgtcli only) runs on each
// host and registers an evaluation (the object's length) and a merge (the sum). An invocation over every
// object gives the exact sum, the exact counts and exactly the exceptions of the objects the evaluation fails
// on purpose, with 32 bytes of parameters (inline) and 33 (in a parameters object). A worker killed in the
// middle of an invocation gives the invoker an error within the invocation's time limit. The store's own test
// and clear run as invocations: `vesk test` and `vesk clear` succeed, and the objects are gone after the
// clear. Event connections: a registered client receives its objects' expiry events. One-key invocations
// reach the worker registered on the host that is asked, whichever host masters the key, and come back with
// the worker's result; a worker that dies, a missing worker and a late answer each give the invoker its
// error. A worker that stops polling does not have invocations pile up in the daemon. A host without a worker
// for the application counts its keys failed at once.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "../server/veskd_test_util.h"

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;

struct VeskdPmi : testing::Test, GroupNet {
    std::vector<std::unique_ptr<vesk::testnet::Proc>> workers;

    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override {
        for (auto& w : workers)
            if (w)
                w->stop();
        stop_all();
    }

    std::vector<std::string> pmi_argv(int i, const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[i], PMI_WORKER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    vesk::testnet::RunResult pmi(int i, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit = 600s) {
        return net->host(i).run(pmi_argv(i, args), limit);
    }
    void start_store(int nhosts, const std::string& extra = "") {
        start(false, nhosts, [&extra](int, const std::string& home) {
            std::ofstream(home + "/vesk_params.txt", std::ios::app) << "net_perf_factor   25\n" << extra;
        });
        for (int i = 0; i < nhosts; i++)
            ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
        for (int i = 0; i < nhosts; i++) {
            vesk::testnet::RunResult r = vesk(i, {"join"});
            ASSERT_EQ(r.exit_code, 0) << r.output;
        }
        ASSERT_TRUE(active(0, nhosts, 180s));
        ASSERT_TRUE(placed(0));
    }
    void start_workers(const char* mode, const std::string& app, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {mode, app};
        args.insert(args.end(), extra.begin(), extra.end());
        for (size_t i = 0; i < homes.size(); i++) {
            workers.push_back(net->host(int(i)).spawn(pmi_argv(int(i), args)));
            ASSERT_TRUE(workers.back()->wait_output("READY", 120s)) << workers.back()->output() << traces();
        }
    }
    // Whether every host's own client has registered the store's reserved applications (store test, store
    // clear, backup and restore), whose name records are then stored. They are stored a while after the join,
    // also after a load of thousands of objects on a loaded machine: a count of the store's objects taken
    // before that is not the count an invocation must come back to.
    bool own_records_stored() {
        constexpr unsigned long kStoreClearApp = 0x30000009u; // the store clear's reserved application
        const std::string clear = " app id " + std::to_string(kStoreClearApp) + " ";
        for (size_t i = 0; i < homes.size(); i++) {
            if (!trace_has(int(i), "Backup/restore module started.", 120s) ||
                !wait_for([&] { return trace(int(i)).find(clear) != std::string::npos; }, 120s))
                return false;
        }
        return true;
    }
    // The count of objects an invocation must leave as it found: the store's own records are in, no
    // partition moves (each host's count is read in turn, and a partition that moves between two readings
    // counts at both hosts or at neither) and two readings of the store-wide count (-1 when it cannot be
    // read) agree.
    void settled_count(long at_least, long* before) {
        ASSERT_TRUE(own_records_stored()) << traces();
        ASSERT_TRUE(balanced()) << invocation_lines();
        ASSERT_TRUE(wait_for(
            [&] {
                const long n = store_objects();
                const bool same = n >= at_least && n == *before;
                *before = n;
                return same;
            },
            180s))
            << *before;
    }
    // The objects the store's hosts master, each host's own count as its `vesk show` reports it when asked
    // (-1 when a running host's cannot be read). The store-wide count of `vesk query` sums what the hosts
    // last told each other, which on a loaded machine can lag behind for long enough that two readings agree
    // on an old figure.
    long store_objects() {
        long sum = 0;
        for (size_t i = 0; i < homes.size(); i++) {
            if (i >= procs.size() || !procs[i] || !procs[i]->running())
                continue;
            const std::string out = vesk(int(i), {"show"}).output;
            const std::string label = "# objects:";
            const size_t at = out.find(label);
            if (at == std::string::npos)
                return -1;
            sum += std::atol(out.c_str() + at + label.size());
        }
        return sum;
    }
    // Three hosts with the slow worker on each and 3000 objects loaded; *before: the objects before an
    // invocation (the loaded ones and the store's own records), once the statistics show them all and two
    // readings agree.
    void load_slow_store(long* before) {
        start_store(3);
        start_workers("slow", "pmi_slow");
        const vesk::testnet::RunResult r = pmi(0, {"load", "pmi_slow", "3000"});
        ASSERT_EQ(r.output, "OK 3000\n") << traces();
        settled_count(3000, before);
    }
    void kill_a_host_mid_invocation(bool check_nothing_left);
    // What every host traced of invocations, membership and balancing, whole (no partition moves, no
    // connections): enough to follow an invocation that did not end as it should, where the tails of
    // traces() and the output's limit would cut its beginning off.
    std::string invocation_lines() {
        static const char* const kMarks[] = {"[fil-cr-i", "[fil-inv", "[fil-sinv", "[pmi-ie", "Retrying parallel",
                                             "removed from the store", "New host group", "load balancing"};
        std::string s;
        for (size_t i = 0; i < homes.size(); i++) {
            s += "\n=== host " + std::to_string(i) + ": invocations, membership, balancing\n";
            std::istringstream in(trace(int(i)));
            for (std::string line; std::getline(in, line);)
                for (const char* m : kMarks)
                    if (line.find(m) != std::string::npos) {
                        s += line + "\n";
                        break;
                    }
        }
        return s;
    }
    std::string traces() {
        std::string s;
        for (size_t i = 0; i < homes.size(); i++) {
            const std::string t = trace(int(i));
            s += "\n=== host " + std::to_string(i) + "\n" + t.substr(t.size() > 20000 ? t.size() - 20000 : 0);
        }
        return s;
    }
};

// 100,000 objects on three hosts: the invocation's sum, counts and exceptions are exact, with inline and
// object parameters; the store test and a clear of one application and of all run as invocations too.
TEST_F(VeskdPmi, ExactSumsOverThreeHostsThenTestAndClear) {
    start_store(3);
    start_workers("serve", "pmi_sum");
    constexpr int kN = 100000;
    {
        // Each host loads a third.
        std::vector<std::unique_ptr<vesk::testnet::Proc>> loaders;
        for (int i = 0; i < 3; i++)
            loaders.push_back(net->host(i).spawn(
                pmi_argv(i, {"load", "pmi_sum", std::to_string(kN), "3", std::to_string(i)})));
        for (auto& l : loaders) {
            ASSERT_EQ(l->wait(900s), 0) << l->output() << traces();
            ASSERT_EQ(l->output(), "OK " + std::to_string(kN) + "\n");
        }
    }
    vesk::testnet::RunResult r;
    for (const char* plen : {"32", "33", "0"}) {
        SCOPED_TRACE(plen);
        r = pmi(1, {"invoke", "pmi_sum", std::to_string(kN), plen, "300"});
        EXPECT_EQ(r.exit_code, 0) << r.output << traces();
        EXPECT_NE(r.output.find("EXACT"), std::string::npos) << r.output;
    }
    r = vesk(0, {"test"});
    EXPECT_EQ(r.exit_code, 0) << r.output << traces();
    r = vesk(2, {"test", "all"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // A clear asked of one host, then of all: the objects are gone from every host.
    r = vesk(1, {"clear"});
    EXPECT_EQ(r.exit_code, 0) << r.output << traces();
    r = pmi(1, {"invoke", "pmi_sum", "0", "0", "120"});
    EXPECT_EQ(r.output, "SUM 0 OK 0 FAIL 0 EXC 0 EXACT\n") << traces();
    r = pmi(0, {"load", "pmi_sum", "3000"});
    ASSERT_EQ(r.output, "OK 3000\n");
    r = pmi(1, {"invoke", "pmi_sum", "3000", "0", "120"});
    EXPECT_NE(r.output.find("EXACT"), std::string::npos) << r.output;
    r = vesk(0, {"clear", "all"});
    EXPECT_EQ(r.exit_code, 0) << r.output << traces();
    r = pmi(2, {"invoke", "pmi_sum", "0", "0", "120"});
    EXPECT_EQ(r.output, "SUM 0 OK 0 FAIL 0 EXC 0 EXACT\n") << traces();
}

// Parameter bytes sent behind an invocation's request reach the worker of every host with its evaluation,
// whole: each worker succeeds its keys only when the bytes are the length-headed pattern, so every object a
// success means every host's worker got the same bytes, from a few to the 64 KiB the client may send.
TEST_F(VeskdPmi, ParameterBytesBehindTheRequestReachEveryHostsWorker) {
    start_store(3);
    start_workers("params-serve", "pmi_par");
    vesk::testnet::RunResult r = pmi(0, {"load", "pmi_par", "3000"});
    ASSERT_EQ(r.output, "OK 3000\n") << traces();
    for (const char* plen : {"8", "1000", "65536"}) {
        SCOPED_TRACE(plen);
        r = pmi(int(std::strtol(plen, nullptr, 10) % 3), {"invoke-bytes", "pmi_par", "3000", plen, "120"});
        EXPECT_EQ(r.output, "OK 3000 FAIL 0 EXACT\n") << traces();
    }
}

// A host where no worker is registered for the invocation's application answers for its keys at once,
// counted failed, rather than leave the invocation to its time limit. Three hosts, a worker on the first and
// the third only, objects on every host: asked from each host, an invocation with a limit of 120 seconds
// comes back long before it (half of it is a bound no load comes near), its successes exactly the keys that
// the two hosts with a worker master and its failures exactly those of the host without one.
TEST_F(VeskdPmi, AHostWithoutAWorkerCountsItsKeysFailedAtOnce) {
    start_store(3);
    ASSERT_TRUE(balanced()) << traces();
    const bool has_worker[3] = {true, false, true};
    for (int i = 0; i < 3; i++) {
        if (!has_worker[i])
            continue;
        workers.push_back(net->host(i).spawn(pmi_argv(i, {"params-serve", "pmi_part"})));
        ASSERT_TRUE(workers.back()->wait_output("READY", 120s)) << workers.back()->output() << traces();
    }
    constexpr unsigned kN = 3000;
    vesk::testnet::RunResult r = pmi(0, {"load", "pmi_part", std::to_string(kN)});
    ASSERT_EQ(r.output, "OK " + std::to_string(kN) + "\n") << traces();
    // The keys each host masters, from the region map: the partitions no longer move.
    auto owners = [&] { return pmi(1, {"owners", "pmi_part", std::to_string(kN)}).output; };
    const std::string map = owners();
    unsigned ok = 0, failed = 0;
    for (int i = 0; i < 3; i++) {
        const std::string label = "HOST " + net->host(i).addr() + " ";
        const size_t at = map.find(label);
        ASSERT_NE(at, std::string::npos) << "host " << i << " masters none of the keys: " << map;
        (has_worker[i] ? ok : failed) += unsigned(std::strtoul(map.c_str() + at + label.size(), nullptr, 10));
    }
    ASSERT_EQ(ok + failed, kN) << map;
    const std::string want = "OK " + std::to_string(ok) + " FAIL " + std::to_string(failed) + "\n";
    for (int host = 0; host < 3; host++) {
        SCOPED_TRACE("asked of host " + std::to_string(host));
        const auto t0 = std::chrono::steady_clock::now();
        r = pmi(host, {"invoke-bytes", "pmi_part", std::to_string(kN), "8", "120"});
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(r.output, want) << map << invocation_lines();
        EXPECT_LT(took, 60s) << "the invocation waited for the host without a worker";
    }
    EXPECT_EQ(owners(), map) << "partitions moved while the invocations ran";
}

// A worker killed while it evaluates: the invoker gets an error within the invocation's time limit.
TEST_F(VeskdPmi, AWorkerKilledMidInvocationGivesAnErrorInTime) {
    long before = -1;
    load_slow_store(&before);
    if (HasFatalFailure())
        return;
    auto inv = net->host(0).spawn(pmi_argv(0, {"invoke", "pmi_slow", "3000", "0", "20"}));
    // Evaluations run on every host (each takes 50 ms per key in the slow worker) when the kill comes.
    ASSERT_TRUE(
        wait_for([&] { return trace(1).find("Received new service connection") != std::string::npos; }, 30s));
    std::this_thread::sleep_for(2s);
    workers[1]->kill_now();
    ASSERT_GE(inv->wait(120s), 0) << "the invoker hangs: " << inv->output();
    EXPECT_EQ(inv->output().rfind("ERR ", 0), 0u) << inv->output();
    // Nothing of the invocation stays in the store: its results, exceptions and host contexts (also those the
    // surviving hosts complete after the invoker's time limit) go, and the count returns to what it was.
    long now = -1;
    EXPECT_TRUE(wait_for([&] { return (now = store_objects()) == before; }, 300s)) << now << " " << before;
    // The store serves the next invocation once the dead worker's host has a worker again.
    workers[1] = net->host(1).spawn(pmi_argv(1, {"serve", "pmi_slow"}));
    ASSERT_TRUE(workers[1]->wait_output("READY", 120s));
}

// A host whose daemon dies while the invocation's evaluations run: the invoker gets an error within the
// invocation's time limit, and (when checked) once the surviving hosts hold the dead host's partitions
// nothing of the invocation stays in the store (the count returns to what it was).
void VeskdPmi::kill_a_host_mid_invocation(bool check_nothing_left) {
    long before = -1;
    load_slow_store(&before);
    if (HasFatalFailure())
        return;
    auto inv = net->host(0).spawn(pmi_argv(0, {"invoke", "pmi_slow", "3000", "0", "20"}));
    ASSERT_TRUE(
        wait_for([&] { return trace(2).find("Received new service connection") != std::string::npos; }, 30s));
    std::this_thread::sleep_for(2s);
    workers[2]->kill_now();
    procs[2]->kill_now();
    ASSERT_GE(inv->wait(120s), 0) << "the invoker hangs: " << inv->output();
    EXPECT_EQ(inv->output().rfind("ERR ", 0), 0u) << inv->output();
    if (!check_nothing_left)
        return;
    long now = -1;
    EXPECT_TRUE(wait_for([&] { return (now = store_objects()) == before; }, 600s)) << now << " " << before;
}

TEST_F(VeskdPmi, AHostThatDiesMidInvocationGivesAnErrorInTime) {
    kill_a_host_mid_invocation(false);
}

TEST_F(VeskdPmi, AHostThatDiesMidInvocationLeavesNothing) {
    kill_a_host_mid_invocation(true);
}

// The next invocation over the two remaining hosts is exact, also while the survivors still build new
// replicas and move partitions between them: the contexts merged so far travel with the partition of the
// invocation's results.
TEST_F(VeskdPmi, TheNextInvocationAfterAHostDiedIsExact) {
    kill_a_host_mid_invocation(false);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(placed(0, 600s)) << traces();
    const vesk::testnet::RunResult r = pmi(1, {"invoke", "pmi_slow", "3000", "0", "600"}, 660s);
    EXPECT_NE(r.output.find("EXACT"), std::string::npos) << r.output << traces();
}

// Invocations, two at a time, while the two survivors of a host's death take over its partitions and balance
// them between themselves. A partition that changes master between the two hosts' searches (or while one
// searches) is answered by neither or by both; such an attempt can never complete, and it runs again under a
// new results key. So does an attempt that went out before the survivors noticed the death: the dead host
// never answers, and once the requester's map has dropped it the attempt runs again over the survivors. Each
// invocation answers with the exact sum, or not ready while some partition has no master; none waits out its
// time limit, and the last ones, after the balancing, are exact. (A host that lives on without a registered
// worker is another case: it answers at once with its keys counted failed, so the early invocation must find
// host 2's worker held, not gone.)
TEST_F(VeskdPmi, InvocationsWhileTheSurvivorsBalanceTheirPartitionsAreExact) {
    start_store(3);
    start_workers("serve", "pmi_sum");
    vesk::testnet::RunResult r = pmi(0, {"load", "pmi_sum", "3000"});
    ASSERT_EQ(r.output, "OK 3000\n") << traces();
    // The store's own balancing after the joins has ended: the moves counted below are the survivors'.
    ASSERT_TRUE(balanced()) << invocation_lines();
    const std::string balanced = "Global load balancing has completed.", move = "Part move starts";
    auto seen = [&](const std::string& what) { return count(trace(0), what) + count(trace(1), what); };
    const size_t before = seen(balanced), moves = seen(move);
    // Host 2's worker is held first (registered, never polling): an invocation that reaches host 2 now waits
    // on the worker's connection and is never answered, as one that reaches a dead host. (A killed worker
    // would not do: host 2 would answer at once with its keys counted failed, and the answer could arrive
    // before host 2 dies.) The early one goes out while host 2 still serves its lookups, with host 2 in its
    // map: its invoker has connected a few seconds before host 2 dies (sent later, it would only go over the
    // survivors). Whether its evaluation reached host 2 before the death does not matter: either way host 2
    // never answers it. The daemon dies before its worker, so that no closing connection answers for it.
    workers[2]->pause();
    auto early = net->host(0).spawn(pmi_argv(0, {"invoke", "pmi_sum", "3000", "0", "240"}));
    const std::string invoker = " p " + std::to_string(early->pid()) + ")";
    ASSERT_TRUE(trace_has(0, invoker, 120s)) << early->output() << invocation_lines();
    std::this_thread::sleep_for(5s);
    procs[2]->kill_now();
    workers[2]->kill_now();
    // The others begin with the first partition that moves between the survivors.
    ASSERT_TRUE(wait_for([&] { return seen(move) > moves; }, 300s)) << invocation_lines();
    int exact = 0;
    bool settled = false;
    for (int n = 0; n < 100 && !settled; n++) {
        settled = seen(balanced) > before && placed(0, 1ms);
        SCOPED_TRACE(std::to_string(n) + (settled ? " settled" : ""));
        // One from each survivor at once.
        std::vector<std::unique_ptr<vesk::testnet::Proc>> inv;
        for (int i = 0; i < 2; i++)
            inv.push_back(net->host(i).spawn(pmi_argv(i, {"invoke", "pmi_sum", "3000", "0", "60"})));
        for (auto& p : inv) {
            ASSERT_GE(p->wait(120s), 0) << "the invoker hangs: " << p->output();
            const std::string out = p->output();
            const bool ok = out.find("EXACT") != std::string::npos;
            ASSERT_TRUE(ok || (!settled && out == "ERR -117\n")) << out << invocation_lines();
            exact += ok ? 1 : 0;
        }
    }
    EXPECT_TRUE(settled) << exact;
    ASSERT_GE(early->wait(300s), 0) << "the invoker hangs: " << early->output();
    const std::string out = early->output();
    EXPECT_TRUE(out.find("EXACT") != std::string::npos || out == "ERR -117\n") << out << invocation_lines();
}

// Four hosts, once their partitions have settled: the hosts' results merge along the host tree, where host 2
// merges host 3's result into its own before its node goes on to the root; the sum, counts and exceptions are
// exact, with inline and object parameters, and nothing of the invocations stays in the store (no host's
// partial result or context).
TEST_F(VeskdPmi, ExactSumsOverFourHostsThroughTheHostTree) {
    start_store(4);
    start_workers("serve", "pmi_tree");
    constexpr int kN = 6000;
    vesk::testnet::RunResult r = pmi(0, {"load", "pmi_tree", std::to_string(kN)});
    ASSERT_EQ(r.output, "OK " + std::to_string(kN) + "\n") << traces();
    long before = -1;
    settled_count(kN, &before);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(balanced()) << traces();
    for (const char* plen : {"32", "33"}) {
        for (int host = 0; host < 4; host += 3) {
            SCOPED_TRACE(std::string(plen) + " from host " + std::to_string(host));
            r = pmi(host, {"invoke", "pmi_tree", std::to_string(kN), plen, "300"});
            EXPECT_EQ(r.exit_code, 0) << r.output << traces();
            EXPECT_NE(r.output.find("EXACT"), std::string::npos) << r.output << traces();
        }
    }
    long now = -1;
    EXPECT_TRUE(wait_for([&] { return (now = store_objects()) == before; }, 120s)) << now << " " << before;
}

// Five hosts, the fifth joining while invocations run from the other four, all at once, round after round.
// While partitions move to the joining host, a host's lowest partition (its place in the host tree) can
// change between an invocation's host map and that host's own search; the node of the old tree that waited
// for it then never sent its subtree on, and the invocation waited out its time limit (the window is narrow:
// a run meets it only now and then; the host tree's decision and the store's part are tested as tables).
// Every invocation answers within its time limit: exact, or (while the joining host's worker is not yet
// registered, or while the partitions still move) with keys counted failed, or not ready; never timed out.
// Once the partitions have settled every invocation is exact.
TEST_F(VeskdPmi, InvocationsWhileAHostJoinsAnswerWithinTheirTimeLimit) {
    constexpr int kHosts = 5, kJoiner = kHosts - 1;
    start(false, kHosts, [](int, const std::string& home) {
        std::ofstream(home + "/vesk_params.txt", std::ios::app) << "net_perf_factor   25\n";
    });
    for (int i = 0; i < kHosts; i++)
        ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
    for (int i = 0; i < kJoiner; i++)
        ASSERT_EQ(vesk(i, {"join"}).exit_code, 0);
    ASSERT_TRUE(active(0, kJoiner, 180s));
    ASSERT_TRUE(placed(0));
    for (int i = 0; i < kJoiner; i++) {
        workers.push_back(net->host(i).spawn(pmi_argv(i, {"serve", "pmi_join"})));
        ASSERT_TRUE(workers.back()->wait_output("READY", 120s)) << workers.back()->output() << traces();
    }
    constexpr int kN = 6000;
    vesk::testnet::RunResult r = pmi(0, {"load", "pmi_join", std::to_string(kN)});
    ASSERT_EQ(r.output, "OK " + std::to_string(kN) + "\n") << traces();
    ASSERT_TRUE(balanced()) << traces();
    const std::string done = "Global load balancing has completed.";
    const size_t joiner_done = count(trace(kJoiner), done);
    ASSERT_EQ(vesk(kJoiner, {"join"}).exit_code, 0);
    // The joining host's worker (the last of the workers, which the fixture ends), once its service port is
    // open (a worker that found it closed is started again).
    workers.emplace_back();
    std::unique_ptr<vesk::testnet::Proc>& joiner_worker = workers.back();
    bool joiner_ready = false;
    auto tend_joiner_worker = [&] {
        if (joiner_ready)
            return;
        if (joiner_worker && joiner_worker->output().find("READY") != std::string::npos) {
            joiner_ready = true;
            return;
        }
        if (joiner_worker && joiner_worker->running())
            return;
        if (count(vesk(0, {"query", "all"}).output, "  status: ACTIVE") == size_t(kHosts))
            joiner_worker = net->host(kJoiner).spawn(pmi_argv(kJoiner, {"serve", "pmi_join"}));
    };
    int rounds_settled = 0, exact = 0, answered = 0;
    for (int n = 0; n < 200 && rounds_settled < 2; n++) {
        tend_joiner_worker();
        const bool settled = joiner_ready && count(trace(kJoiner), done) > joiner_done && balanced(1ms);
        rounds_settled += settled ? 1 : 0;
        SCOPED_TRACE(std::to_string(n) + (settled ? " settled" : ""));
        std::vector<std::unique_ptr<vesk::testnet::Proc>> inv;
        for (int i = 0; i < kJoiner; i++)
            inv.push_back(
                net->host(i).spawn(pmi_argv(i, {"invoke", "pmi_join", std::to_string(kN), "0", "60"})));
        for (auto& p : inv) {
            ASSERT_GE(p->wait(180s), 0) << "the invoker hangs: " << p->output() << traces();
            const std::string out = p->output();
            const bool ok = out.find("EXACT") != std::string::npos;
            const bool in_time = out.rfind("SUM ", 0) == 0 || out == "ERR -117\n";
            ASSERT_TRUE(ok || (!settled && in_time)) << out << traces();
            exact += ok ? 1 : 0;
            answered++;
        }
    }
    EXPECT_EQ(rounds_settled, 2) << exact << " exact of " << answered;
}

// A host's result whose merge into the stored result raises leaves the stored result as it was, and that
// host's keys count as failed and are listed as exceptions; the other keys stay successful. 300 objects
// over three hosts (about 5,000 of length each, far from the cap) and a cap of 7,575: each host's own
// result stays below it, any two together pass it, so the first host's store succeeds and every later
// merge into it raises. That needs the partitions spread: while the first host still masters most of them,
// its own keys' result passes the cap.
TEST_F(VeskdPmi, AStoreMergeThatRaisesCountsThatHostsKeysFailed) {
    start_store(3);
    ASSERT_TRUE(balanced()) << traces();
    start_workers("capped", "pmi_cap", {"7575"});
    vesk::testnet::RunResult r = pmi(0, {"load", "pmi_cap", "300"});
    ASSERT_EQ(r.output, "OK 300\n") << traces();
    r = pmi(1, {"invoke-capped", "pmi_cap", "300", "300"});
    EXPECT_EQ(r.exit_code, 0) << r.output << traces();
    EXPECT_NE(r.output.find(" EXACT"), std::string::npos) << r.output << traces();
    // Some keys succeeded (the first host's) and some were refused by the merge (the others').
    EXPECT_EQ(r.output.find(" OK 0 "), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(" MERGEFAIL 0"), std::string::npos) << r.output;
}

// A worker process runs one invocation marked singleton at a time: a second one that arrives meanwhile fails
// all its keys at once, and the first still completes exactly, as does the next singleton after it. The
// worker's evaluations are held by a file until the second one has been refused.
TEST_F(VeskdPmi, ASingletonRefusedWhileAnotherRunsLeavesTheWorkerServing) {
    start_store(1);
    const std::string gate = net->tmpdir() + "/gate";
    std::ofstream(gate) << "held\n";
    start_workers("gate", "pmi_one", {gate});
    vesk::testnet::RunResult r = pmi(0, {"load", "pmi_one", "300"});
    ASSERT_EQ(r.output, "OK 300\n") << traces();
    auto first = net->host(0).spawn(pmi_argv(0, {"invoke", "pmi_one", "300", "0", "120", "singleton"}));
    ASSERT_TRUE(workers[0]->wait_output("BUSY", 120s)) << first->output() << traces();
    r = pmi(0, {"invoke", "pmi_one", "300", "0", "120", "singleton"});
    EXPECT_EQ(r.output.find("EXACT"), std::string::npos) << r.output;
    EXPECT_TRUE(r.output.rfind("ERR ", 0) == 0 || r.output.find(" OK 0 ") != std::string::npos) << r.output;
    std::remove(gate.c_str());
    ASSERT_GE(first->wait(300s), 0) << first->output();
    EXPECT_NE(first->output().find("EXACT"), std::string::npos) << first->output() << traces();
    r = pmi(0, {"invoke", "pmi_one", "300", "0", "120", "singleton"});
    EXPECT_NE(r.output.find("EXACT"), std::string::npos) << r.output << traces();
}

// A registered client receives the expiry events of its objects, and the write-behind requests, and
// answers them.
TEST_F(VeskdPmi, RegisteredClientsReceiveTheirObjectsEvents) {
    // One host: a client's registration is with its own host, which offers the events of the partitions it
    // masters.
    start_store(1, "max_event_tries   3\n");
    vesk::testnet::RunResult r = pmi(0, {"events", "pmi_ev", "expiry"}, 300s);
    EXPECT_EQ(r.output, "EVENTS 20\n") << traces();
    r = pmi(0, {"events", "pmi_wb", "writebehind"}, 300s);
    EXPECT_EQ(r.output, "EVENTS 20\n") << traces();
}

// A worker that stops polling (its process held) while its objects' expiries are offered to it: once its
// event connection holds its bound of undelivered events, an invocation for its application is no longer
// queued there to wait out its time limit with its keys held by the daemon, but fails at once, every key
// counted failed. Once the worker polls again it serves again.
TEST_F(VeskdPmi, AWorkerThatStopsPollingHasNewInvocationsFailAtOnce) {
    start_store(1, "max_event_tries   3\n");
    start_workers("serve", "pmi_held");
    workers[0]->pause();
    vesk::testnet::RunResult r = pmi(0, {"load-expiring", "pmi_held", "1200"});
    ASSERT_EQ(r.output, "OK 1200\n") << traces();
    // Until the offers fill the worker's connection, an invocation is queued and times out (-118); then it is
    // refused: its keys count failed and no exception is listed for them (-115).
    std::string out;
    EXPECT_TRUE(wait_for(
        [&] {
            out = pmi(0, {"invoke", "pmi_held", "1200", "0", "5"}).output;
            return out != "ERR -118\n";
        },
        300s))
        << out;
    EXPECT_EQ(out, "ERR -115\n") << traces();
    EXPECT_TRUE(trace_has(0, "undelivered events; invocation not queued.")) << traces();
    // Once the worker polls again it takes what its connection held and evaluates the next invocation (over
    // the objects still there): an answer with counts, not an error.
    workers[0]->resume();
    EXPECT_TRUE(wait_for(
        [&] {
            out = pmi(0, {"invoke", "pmi_held", "1200", "0", "30"}).output;
            return out.rfind("SUM ", 0) == 0 && out.find(" OK 0 ") == std::string::npos;
        },
        300s))
        << out << traces();
}

// A worker killed while its event connection holds offers of its objects' expiries (its process held, then
// killed): the offers do not go with the connection. Each object is notified again and, with nobody
// registered for it any more, removed once its offers are used up: the store comes back to its count.
TEST_F(VeskdPmi, ExpiriesHeldForAWorkerThatIsKilledStillRemoveTheObjects) {
    start_store(1, "max_event_tries   3\n");
    start_workers("serve", "pmi_gone");
    long before = -1;
    settled_count(0, &before);
    if (HasFatalFailure())
        return;
    workers[0]->pause();
    vesk::testnet::RunResult r = pmi(0, {"load-expiring", "pmi_gone", "1100"});
    ASSERT_EQ(r.output, "OK 1100\n") << traces();
    // The offers are on the held worker's connection once it refuses an invocation for holding too many.
    std::string out;
    EXPECT_TRUE(wait_for(
        [&] {
            out = pmi(0, {"invoke", "pmi_gone", "1100", "0", "5"}).output;
            return out != "ERR -118\n";
        },
        300s))
        << out;
    ASSERT_TRUE(trace_has(0, "undelivered events; invocation not queued.")) << traces();
    workers[0]->kill_now();
    long now = -1;
    EXPECT_TRUE(wait_for([&] { return (now = store_objects()) == before; }, 600s))
        << now << " " << before << traces();
}

// The argument checks of the invoker.
TEST_F(VeskdPmi, InvokerArgumentChecks) {
    start_store(1);
    vesk::testnet::RunResult r = pmi(0, {"args"});
    EXPECT_EQ(r.output, "ARGS OK\n") << traces();
}

// One-key invocations on one host: the worker's result and counts for an object, its parameter bytes as
// sent (inline and longer), a missing object as one failure, no registered worker as "not ready" at once,
// and a worker killed while it holds the invocation as "not ready" long before the invocation's limit.
TEST_F(VeskdPmi, OneKeyInvocationsOnOneHost) {
    start_store(1);
    workers.push_back(net->host(0).spawn(pmi_argv(0, {"onekey-serve", "pmi_one", "h0"})));
    ASSERT_TRUE(workers.back()->wait_output("READY", 120s)) << workers.back()->output() << traces();
    vesk::testnet::RunResult r = pmi(0, {"load", "pmi_one", "10"});
    ASSERT_EQ(r.output, "OK 10\n") << traces();
    struct Case {
        const char* key;
        const char* params;
        const char* want;
    } cases[] = {
        {"5", "0", "ONEKEY OK 1 FAIL 0 DATA LEN 6 PARAMS 0ok BY h0\n"},
        {"5", "33", "ONEKEY OK 1 FAIL 0 DATA LEN 6 PARAMS 33ok BY h0\n"},
        {"9", "4000", "ONEKEY OK 1 FAIL 0 DATA LEN 10 PARAMS 4000ok BY h0\n"},
        {"50", "0", "ONEKEY OK 0 FAIL 1 DATA \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.params);
        r = pmi(0, {"onekey", "pmi_one", c.key, c.params, "60"});
        EXPECT_EQ(r.output, c.want) << traces();
    }
    // No worker registered for the application here.
    const auto t0 = std::chrono::steady_clock::now();
    r = pmi(0, {"onekey", "pmi_none", "1", "0", "300"});
    EXPECT_EQ(r.output, "ERR -117\n") << traces();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 120s);
    // A worker that takes the invocation and dies: its event connection closes, which answers the invoker.
    auto hang = net->host(0).spawn(pmi_argv(0, {"onekey-hang", "pmi_hang"}));
    ASSERT_TRUE(hang->wait_output("READY", 120s)) << hang->output();
    auto inv = net->host(0).spawn(pmi_argv(0, {"onekey", "pmi_hang", "1", "0", "900"}));
    ASSERT_TRUE(hang->wait_output("GOT", 120s)) << hang->output() << traces();
    hang->kill_now();
    ASSERT_GE(inv->wait(300s), 0) << "the invoker waits for a dead worker: " << inv->output();
    EXPECT_EQ(inv->output(), "ERR -117\n") << traces();
}

// One-key invocations over three hosts: a client's request goes to the host that masters the key, whose
// worker evaluates it, so every host that asks for a key gets the same exact answer from the same worker,
// and the answers come from workers on hosts other than the asking one too. An answer that comes after the
// invoker's limit gives the invoker its timeout, is dropped, and the next invocation gets its own result.
TEST_F(VeskdPmi, OneKeyInvocationsOverThreeHosts) {
    start_store(3);
    for (int i = 0; i < 3; i++) {
        workers.push_back(
            net->host(i).spawn(pmi_argv(i, {"onekey-serve", "pmi_one", "h" + std::to_string(i)})));
        ASSERT_TRUE(workers.back()->wait_output("READY", 120s)) << workers.back()->output() << traces();
    }
    vesk::testnet::RunResult r = pmi(0, {"load", "pmi_one", "30"});
    ASSERT_EQ(r.output, "OK 30\n") << traces();
    // The third host's join moves partitions for a while (long on a loaded machine): a key's master, and with
    // it the worker that answers for the key, may rightly change until the balancing has ended.
    ASSERT_TRUE(balanced()) << traces();
    std::set<std::string> by_other_host;
    std::map<int, std::string> answer;
    for (int k = 0; k < 12; k++)
        for (int host = 0; host < 3; host++) {
            SCOPED_TRACE(std::to_string(host) + " " + std::to_string(k));
            r = pmi(host, {"onekey", "pmi_one", std::to_string(k), "8", "60"});
            const std::string want =
                "ONEKEY OK 1 FAIL 0 DATA LEN " + std::to_string(k % 100 + 1) + " PARAMS 8ok BY h";
            ASSERT_EQ(r.output.rfind(want, 0), 0u) << r.output << traces();
            if (host == 0)
                answer[k] = r.output;
            EXPECT_EQ(r.output, answer[k]) << "another worker answered for the same key";
            const std::string by = r.output.substr(want.size(), 1);
            if (by != std::to_string(host))
                by_other_host.insert(by);
        }
    EXPECT_FALSE(by_other_host.empty()) << "every key's master was the host that asked";
    r = pmi(2, {"onekey", "pmi_one", "31", "0", "60"});
    EXPECT_EQ(r.output, "ONEKEY OK 0 FAIL 1 DATA \n") << traces();
    r = pmi(1, {"onekey", "pmi_one", "1000001", "0", "2"});
    EXPECT_EQ(r.output, "ERR -118\n") << traces();
    r = pmi(1, {"onekey", "pmi_one", "4", "8", "60"});
    EXPECT_EQ(r.output, answer[4]) << traces();
    // The late answer arrived meanwhile (after the worker's four seconds) and was dropped as one for an
    // invocation no longer waiting.
    EXPECT_TRUE(wait_for(
        [&] {
            for (int i = 0; i < 3; i++)
                if (trace(i).find("Tr [fil-cr-id 2]") != std::string::npos)
                    return true;
            return false;
        },
        60s))
        << traces();
}

} // namespace

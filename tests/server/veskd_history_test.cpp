// The store's promise under failure, checked on its history: three daemons in test hosts, writer threads in
// every host through the client library (their own keys and keys shared by all, unique values, every attempt
// logged with its start, end and result), and one daemon killed with SIGKILL per round and rejoined, every
// host once; each kill after the first lands while the load balancing of the previous rejoin still moves
// partitions. After the store settled every key is read back and the history checked: a key holds its last
// acknowledged value or the value of an attempt that had not ended when that write started; never an older
// value, never missing. Then every partition must take a write and no daemon may have restarted on its own
// (a partition left not ready by a failover, a rejoin or a move ends in such a restart). Access times of
// 300 ms, 1000 ms and the parameters'. The same check holds when a replica at its memory limit loses its
// master, and when a replica that was cut off from its master for 30 s, while objects were updated and
// removed under locks, loses it, also when that master lost its membership meanwhile (its heartbeats late),
// healed a store of its own and restarted: then only what it acknowledged while it was apart may be lost.
// Writers that read keys under locks and update them under their locks, a host killed or leaving meanwhile,
// are also held to their reads: none may return a value older than the last update acknowledged before it
// began. A host that dies after partitions were moved to it, before any status showed it mastering them,
// leaves each on its former master, whose copy is promoted: none is created anew and no write is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "history_check.h"
#include "veskd_test_util.h"

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;
using vesk_history::Attempt;
using vesk_history::Outcome;

constexpr int kHosts = 3;
constexpr int kRounds = 3;
constexpr int kThreads = 4, kOwnKeys = 8, kSharedKeys = 16;

// The first ten violations of a report, a line each.
std::string violation_sample(const vesk_history::Report& rep) {
    std::string sample;
    for (size_t i = 0; i < rep.violations.size() && i < 10; i++)
        sample += "  " + vesk_history::describe(rep.violations[i]) + "\n";
    return sample;
}

// The same history with an older acknowledged value planted in one key must be caught: the checker itself
// would see a lost write.
void expect_a_planted_older_value_caught(const std::vector<Attempt>& history,
                                         const std::map<std::string, std::optional<std::string>>& reads,
                                         const vesk_history::Report& rep) {
    std::map<std::string, std::vector<const Attempt*>> acked_of;
    for (const Attempt& a : history)
        if (a.result == Outcome::acked)
            acked_of[a.key].push_back(&a);
    auto planted = reads;
    for (const auto& [key, acks] : acked_of)
        if (acks.size() >= 2 && acks.front()->end < acks.back()->start &&
            std::none_of(rep.violations.begin(), rep.violations.end(),
                         [&](const vesk_history::Violation& v) { return v.key == key; })) {
            planted[key] = acks.front()->value;
            break;
        }
    EXPECT_EQ(vesk_history::check(history, planted).violations.size(), rep.violations.size() + 1)
        << "a planted older value was not caught";
}

// What every history asks: acknowledged writes to check, a checker that catches a planted older value, every
// key read back, and no acknowledged write lost or reverted.
void expect_history_holds(const std::vector<Attempt>& history,
                          const std::map<std::string, std::optional<std::string>>& reads,
                          const vesk_history::Report& rep, const std::string& sample) {
    EXPECT_GT(rep.acked, 0u);
    expect_a_planted_older_value_caught(history, reads, rep);
    EXPECT_EQ(rep.keys, reads.size()) << "keys not read back";
    EXPECT_TRUE(rep.violations.empty()) << rep.violations.size() << " violations:\n" << sample;
}
// The writers' own limit (seconds): they normally stop when the test asks them to.
constexpr int kWriterSeconds = 1500;

struct VeskdHistory : testing::TestWithParam<int>, GroupNet {
    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override {
        for (auto& w : writers)
            if (w)
                w->kill_now();
        stop_all(HasFailure());
    }

    std::vector<std::unique_ptr<vesk::testnet::Proc>> writers;
    std::vector<std::string> logs;
    int nhosts = kHosts;

    vesk::testnet::RunResult client(int i, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[i], VESKD_CLIENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return net->host(i).run(argv, 300s);
    }
    // Host i's region map: how many partitions each host masters (by address) and how many have none.
    std::map<std::string, int> masters_seen(int i, int* nomaster) {
        std::istringstream in(client(i, {"map"}).output);
        std::map<std::string, int> m;
        std::string word, host;
        int n = 0;
        *nomaster = -1; // no answer from the map
        while (in >> word >> host) {
            if (word == "NOMASTER") {
                *nomaster = std::atoi(host.c_str());
                continue;
            }
            if (word != "HOST" || !(in >> n))
                break;
            m[host] = n;
            if (*nomaster < 0)
                *nomaster = 0;
        }
        return m;
    }
    // True when host i's region map names exactly the hosts given as masters and no partition lacks one.
    bool served_by(int i, const std::vector<int>& hosts) {
        int nomaster = 0;
        const auto m = masters_seen(i, &nomaster);
        if (nomaster != 0 || m.size() != hosts.size())
            return false;
        for (int h : hosts)
            if (!m.count(net->host(h).addr()))
                return false;
        return true;
    }
    bool all_active() {
        return count(vesk(0, {"query", "all"}).output, "  status: ACTIVE") == size_t(nhosts);
    }
    std::vector<int> all_hosts() const {
        std::vector<int> v;
        for (int h = 0; h < nhosts; h++)
            v.push_back(h);
        return v;
    }

    // prepare: as GroupNet::start takes it (each host's index and home before its daemon starts).
    void form_store(const std::function<void(int, const std::string&)>& prepare = {}) {
        start(false, nhosts, prepare);
        for (int i = 0; i < nhosts; i++)
            ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
        ASSERT_TRUE(one_group(0, nhosts)) << vesk(0, {"query", "all"}).output;
        vesk::testnet::RunResult r = vesk(0, {"join", "all"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        ASSERT_TRUE(wait_for([&] { return all_active(); }, 120s));
        ASSERT_TRUE(wait_for([&] { return served_by(0, all_hosts()); }, 180s)) << client(0, {"map"}).output;
    }

    // Writers in the hosts given (all by default), each with threads writing own keys and shared keys.
    void start_writers(int access_ms, std::vector<int> hosts = {}, int own_keys = kOwnKeys) {
        if (hosts.empty())
            hosts = all_hosts();
        for (int h : hosts) {
            logs.push_back(net->tmpdir() + "/history" + std::to_string(h) + ".log");
            writers.push_back(net->host(h).spawn({VESKD_CLIENT_PATH, "hist", logs.back(),
                                                  "h" + std::to_string(h), std::to_string(kThreads),
                                                  std::to_string(own_keys), std::to_string(kSharedKeys),
                                                  std::to_string(access_ms), std::to_string(kWriterSeconds)},
                                                 {"VESK_HOME=" + homes[h]}));
        }
    }
    // Writes acknowledged so far, by every writer or by the writer of one log.
    size_t acked_so_far(size_t only = SIZE_MAX) {
        size_t n = 0;
        for (size_t i = 0; i < logs.size(); i++) {
            if (only != SIZE_MAX && i != only)
                continue;
            std::istringstream in(slurp(logs[i]));
            std::string line;
            while (std::getline(in, line))
                n += line.size() > 2 && line[0] == 'E' && line.compare(line.size() - 2, 2, " 1") == 0;
        }
        return n;
    }
    // Writes go on until n more of them were acknowledged (writers in every host take part).
    bool progress(size_t n) {
        const size_t from = acked_so_far();
        return wait_for([&] { return acked_so_far() >= from + n; }, 180s);
    }

    // Kills host v's daemon, waits until the others serve every partition, restarts it and has it join, and
    // returns as soon as it masters partitions again: the next round's kill then lands while the load
    // balancing of this rejoin still moves partitions to it. Returns how many it masters at that moment.
    int kill_round(int v) {
        const std::string before = trace(v);
        const size_t checks = count(before, "Membership check completed.");
        procs[v]->kill_now();
        std::vector<int> rest;
        for (int h = 0; h < kHosts; h++)
            if (h != v)
                rest.push_back(h);
        EXPECT_TRUE(wait_for([&] { return served_by(rest[0], rest); }, 180s))
            << "partitions not served again after the kill of host " << v << ": "
            << client(rest[0], {"map"}).output;
        procs[v] = spawn_daemon(v);
        test_starts[v]++;
        EXPECT_TRUE(wait_for(
            [&] {
                const std::string t = trace(v);
                return count(t, "Membership check completed.") > checks ||
                       (t.size() < before.size() &&
                        t.find("Membership check completed.") != std::string::npos);
            },
            180s))
            << trace(v);
        vesk::testnet::RunResult r = vesk(v, {"join"});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(wait_for([&] { return all_active(); }, 240s)) << vesk(0, {"query", "all"}).output;
        EXPECT_TRUE(wait_for([&] { return served_by(0, {0, 1, 2}); }, 240s)) << client(0, {"map"}).output;
        int nomaster = 0;
        const auto m = masters_seen(0, &nomaster);
        const auto it = m.find(net->host(v).addr());
        return it == m.end() ? 0 : it->second;
    }
    // Daemon starts in host i's trace: each process writes this line once (a daemon that restarts itself
    // writes it again in the same trace).
    size_t daemon_starts(int i) { return count(trace(i), "command-line daemon initialization completed."); }
    // Daemon restarts none of the test asked for (a store not ready too long, a failed join or leave, an
    // isolation, another store seen on the subnet): the starts beyond the test's own.
    std::map<int, size_t> test_starts; // starts the test made beyond the first, by host
    size_t restarts(int i) {
        const size_t made = 1 + test_starts[i], seen = daemon_starts(i);
        return seen > made ? seen - made : 0;
    }

    void stop_writers() {
        for (const std::string& l : logs)
            std::ofstream(l + ".stop") << "stop\n";
        for (auto& w : writers)
            if (w->wait(180s) < 0)
                w->kill_now(); // its unfinished attempts stay in the log as never ended
    }

    std::vector<Attempt> read_logs() {
        std::vector<Attempt> out;
        std::map<std::string, size_t> at; // by value: each attempt writes a value of its own
        for (const std::string& l : logs) {
            std::istringstream in(slurp(l));
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream ls(line);
                std::string kind, key, value;
                long long t = 0;
                int rc = 0;
                if (!(ls >> kind >> key >> value >> t))
                    continue; // the last line of a writer killed while writing it
                if (kind == "B") {
                    at[value] = out.size();
                    out.push_back({key, value, t, LLONG_MAX, Outcome::timed_out, value.rfind("rm:", 0) == 0});
                } else if (kind == "E" && (ls >> rc) && at.count(value)) {
                    Attempt& a = out[at[value]];
                    a.end = t;
                    a.result = rc == 1 ? Outcome::acked : rc == -118 ? Outcome::timed_out : Outcome::failed;
                }
            }
        }
        return out;
    }

    // The reads the writers of locked reads made during the run: those that answered (read, or not found).
    std::vector<vesk_history::Read> read_reads() {
        std::vector<vesk_history::Read> out;
        for (const std::string& l : logs) {
            std::istringstream in(slurp(l));
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream ls(line);
                std::string kind, key, value;
                long long from = 0, to = 0;
                int rc = 0;
                if (!(ls >> kind >> key >> value >> from >> to >> rc) || kind != "R" ||
                    (rc != 1 && rc != -109))
                    continue;
                out.push_back({key, rc == 1 ? std::optional<std::string>(value) : std::nullopt, from, to});
            }
        }
        return out;
    }
    // Host i's trace names another host given as removed from the store (declared failed).
    bool removed_in_trace(int i, const std::vector<int>& others) {
        const std::string t = trace(i);
        for (int o : others)
            if (o != i && t.find("Remote host " + net->host(o).addr() + " was removed from the store") !=
                              std::string::npos)
                return true;
        return false;
    }

    // Every key's value as host `from` reads it; keys whose read failed are read again until none fails.
    std::map<std::string, std::optional<std::string>> read_back(int from = 0) {
        const std::string out = net->tmpdir() + "/history.read";
        std::vector<std::string> args = {"hread", out};
        args.insert(args.end(), logs.begin(), logs.end());
        std::string text;
        EXPECT_TRUE(wait_for(
            [&] {
                client(from, args);
                text = slurp(out);
                return !text.empty() && text.find(" ERR ") == std::string::npos;
            },
            180s))
            << text;
        std::map<std::string, std::optional<std::string>> reads;
        std::istringstream in(text);
        std::string k, key, value;
        while (in >> k >> key >> value) {
            if (value == "ERR") {
                in >> value; // a failed read: the key counts as not read back
                continue;
            }
            reads[key] = value == "-" ? std::nullopt : std::optional<std::string>(value);
        }
        return reads;
    }

    // Host i's daemons: the one the test started and the one it started itself when it restarted.
    std::vector<int> daemons_of(int i) {
        std::vector<int> out;
        const std::string mine = "VESK_HOME=" + homes[i] + std::string(1, '\0');
        for (const auto& [pid, parent] : processes_of(real_path(VESKD_PATH)))
            if (slurp("/proc/" + std::to_string(pid) + "/environ").find(mine) != std::string::npos)
                out.push_back(pid);
        return out;
    }
    void kill_daemons(int i) {
        procs[i]->kill_now();
        for (int pid : daemons_of(i))
            kill(pid, SIGKILL);
    }

    // A split: a host whose heartbeats came late (a loaded machine, a stopped process) may find the others
    // missing before they find it missing, heal a store of its own without them and serve its clients alone
    // (and the requests the others still route to it until they drop it) until it sees their group and
    // restarts to join it. The store keeps nothing of what it acknowledged in that time: the others went on
    // from the replicas. Such a time apart, on the test's clock (microseconds of the monotonic clock, as the
    // writers log), from the traces: for the clients of the host apart, from its commit that dropped the
    // missing hosts to the start of the daemon that followed its restart; for the clients of another host,
    // from the same commit until that host dropped the host apart (none when it had dropped it before). A
    // second wider on each side: the traces count seconds of the wall clock.
    struct Apart {
        int host;
        int64_t from, to;
        std::vector<int64_t> until; // by the writers' host: the end of the time for their requests
    };
    std::vector<Apart> times_apart() {
        using namespace std::chrono;
        const int64_t wall_minus_steady =
            duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() -
            duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
        auto at = [&](const std::string& line) -> int64_t {
            std::tm tm{};
            if (line.size() < 17 || strptime(line.c_str(), "%y/%m/%d %H:%M:%S", &tm) == nullptr)
                return -1;
            tm.tm_isdst = -1;
            return int64_t(std::mktime(&tm)) * 1000000 - wall_minus_steady;
        };
        std::vector<Apart> out;
        for (int h = 0; h < nhosts; h++) {
            std::istringstream in(trace(h));
            std::string line;
            int64_t healed = -1, restarting = -1;
            while (std::getline(in, line)) {
                if (line.find("Warning: forming new membership to heal the store due to missing hosts") !=
                    std::string::npos) {
                    healed = at(line);
                } else if (line.find("Subnetting discovered; restart this host to rejoin other store") !=
                               std::string::npos &&
                           healed >= 0) {
                    restarting = healed;
                } else if (line.find("command-line daemon initialization completed.") != std::string::npos) {
                    if (restarting >= 0)
                        out.push_back({h, restarting - 1000000, at(line) + 2000000, {}});
                    healed = restarting = -1;
                }
            }
            if (restarting >= 0)
                out.push_back({h, restarting - 1000000, LLONG_MAX, {}});
        }
        for (Apart& w : out) {
            w.until.assign(size_t(nhosts), w.to);
            const std::string dropped =
                "Remote host " + net->host(w.host).addr() + " was removed from the store";
            for (int h = 0; h < nhosts; h++) {
                if (h == w.host)
                    continue;
                std::istringstream in(trace(h));
                std::string line;
                while (std::getline(in, line))
                    if (line.find(dropped) != std::string::npos && at(line) >= 0 && at(line) <= w.to)
                        w.until[size_t(h)] = std::min(w.to, at(line) + 2000000);
            }
        }
        return out;
    }
    // The writers' host of a key ("h<host>.<thread>.<key>"); -1 for a key every host writes.
    static int writer_host(const std::string& key) {
        return key.size() > 2 && key[0] == 'h' ? std::atoi(key.c_str() + 1) : -1;
    }
    // The acknowledgements of attempts that overlap a time apart of their requests count as unknown
    // outcomes: the store does not keep them, and it may keep them. How many were so.
    static size_t unpromised(std::vector<Attempt>& history, const std::vector<Apart>& apart) {
        size_t n = 0;
        for (Attempt& a : history)
            for (const Apart& w : apart) {
                const int h = writer_host(a.key);
                const int64_t to = h >= 0 && size_t(h) < w.until.size() ? w.until[size_t(h)] : w.to;
                if (a.result == Outcome::acked && a.start < to && a.end > w.from) {
                    a.result = Outcome::timed_out;
                    n++;
                    break;
                }
            }
        return n;
    }
    // Restarts that followed a time apart: the way back the membership gives a host that split off.
    size_t split_restarts(int h, const std::vector<Apart>& apart) {
        return size_t(std::count_if(apart.begin(), apart.end(),
                                    [&](const Apart& w) { return w.host == h && w.to != LLONG_MAX; }));
    }
    // Every host serves partitions again: a host that split off and restarted is inactive in the group until
    // a join (the test asks, as an operator would, again while it stays inactive).
    bool serve_all_again(std::chrono::milliseconds limit) {
        auto last_join = std::chrono::steady_clock::now() - 1h;
        return wait_for(
            [&] {
                for (int h = 0; h < nhosts; h++)
                    if (served_by(h, all_hosts()))
                        return true;
                if (std::chrono::steady_clock::now() - last_join > 30s) {
                    for (int h = 0; h < nhosts; h++)
                        for (int from = 0; from < nhosts; from++)
                            if (from != h &&
                                vesk(from, {"query", "all"})
                                        .output.find("host: " + net->host(h).addr() + "  status: INACTIVE") !=
                                    std::string::npos) {
                                vesk(h, {"join"});
                                last_join = std::chrono::steady_clock::now();
                                break;
                            }
                }
                std::this_thread::sleep_for(1s);
                return false;
            },
            limit);
    }
};

TEST_P(VeskdHistory, AcknowledgedWritesSurviveKillsOfADaemonPerRound) {
    const int access_ms = GetParam();
    ASSERT_NO_FATAL_FAILURE(form_store());
    start_writers(access_ms);
    ASSERT_TRUE(progress(1500)) << "writers made no progress: " << acked_so_far();
    int rounds = 0, during_balancing = 0;
    for (int r = 0; r < kRounds; r++) {
        const int victim = (r + access_ms / 100) % kHosts; // every host once, in an order per access time
        const int held = kill_round(victim);
        if (HasFatalFailure() || HasFailure())
            break;
        rounds++;
        // The victim's share is a third of the partitions: with fewer, partitions are still moving to it
        // while the next kill lands.
        during_balancing += r + 1 < kRounds && held < 1024 / kHosts - 1;
        EXPECT_TRUE(progress(300)) << "writers stalled after round " << r;
    }
    stop_writers();
    // The store settles: every partition served by the three hosts again.
    EXPECT_TRUE(wait_for([&] { return served_by(0, {0, 1, 2}); }, 240s)) << client(0, {"map"}).output;
    const std::vector<Attempt> history = read_logs();
    const auto reads = read_back();
    const vesk_history::Report rep = vesk_history::check(history, reads);
    size_t timeouts = 0, failures = 0, unfinished = 0;
    for (const Attempt& a : history) {
        timeouts += a.result == Outcome::timed_out && a.end != LLONG_MAX;
        failures += a.result == Outcome::failed;
        unfinished += a.end == LLONG_MAX;
    }
    const std::string sample = violation_sample(rep);
    std::printf(
        "history: access time %d ms, rounds %d (kills during load balancing %d), attempts %zu, keys %zu, "
        "acknowledged writes checked %zu, timed out %zu, failed %zu, unfinished %zu, violations %zu\n%s",
        access_ms, rounds, during_balancing, history.size(), rep.keys, rep.acked, timeouts, failures,
        unfinished, rep.violations.size(), sample.c_str());
    expect_history_holds(history, reads, rep, sample);
    // Failover, rejoin and the load balancing after them left no partition not ready: a write reaches every
    // partition (eight thousand keys spread over the 1024), and no daemon restarted on its own.
    vesk::testnet::RunResult w = client(1, {"pput", "final", "8000"});
    EXPECT_EQ(w.exit_code, 0) << w.output;
    for (int h = 0; h < kHosts; h++)
        EXPECT_EQ(restarts(h), 0u) << "host " << h << " restarted";
}

// A kill during a leave: host 2 leaves while the writers go on, and the host whose ring successor was the
// leaver is killed the moment it names its new successor (it is about to move its partitions' replicas off
// the leaver). The leave still ends, the host that is left serves every partition alone, the history holds
// (a planted older value is caught) and no daemon restarted on its own.
struct VeskdLeaveHistory : VeskdHistory {};

TEST_F(VeskdLeaveHistory, AKillDuringALeaveLosesNoAcknowledgedWrite) {
    ASSERT_NO_FATAL_FAILURE(form_store());
    start_writers(1000);
    ASSERT_TRUE(progress(1500)) << "writers made no progress: " << acked_so_far();
    const size_t from[2] = {trace(0).size(), trace(1).size()};
    auto leave = net->host(2).spawn(vesk_argv(2, {"leave"}));
    int victim = -1;
    ASSERT_TRUE(wait_for(
        [&] {
            for (int i = 0; i < 2; i++) {
                const std::string t = trace(i);
                const size_t at = t.find("Membership status: new leaver", from[i]);
                if (at != std::string::npos && t.find("Tr [mgt-snl 2]", at) != std::string::npos) {
                    victim = i;
                    return true;
                }
            }
            return false;
        },
        120s))
        << trace(0) << "\n=== host 1\n"
        << trace(1);
    procs[victim]->kill_now();
    const int left = 1 - victim;
    EXPECT_TRUE(trace_has(2, "This host has left the store.", 300s)) << trace(2);
    EXPECT_TRUE(wait_for([&] { return served_by(left, {left}); }, 240s)) << client(left, {"map"}).output;
    EXPECT_TRUE(progress(300)) << "writers stalled after the leave";
    stop_writers();
    const std::vector<Attempt> history = read_logs();
    const auto reads = read_back(left);
    const vesk_history::Report rep = vesk_history::check(history, reads);
    const std::string sample = violation_sample(rep);
    std::printf("history: kill of host %d during the leave of host 2, attempts %zu, keys %zu, acknowledged "
                "writes checked %zu, violations %zu\n%s",
                victim, history.size(), rep.keys, rep.acked, rep.violations.size(), sample.c_str());
    expect_history_holds(history, reads, rep, sample);
    vesk::testnet::RunResult w = client(left, {"pput", "final", "8000"});
    EXPECT_EQ(w.exit_code, 0) << w.output;
    for (int h : {left, 2})
        EXPECT_EQ(restarts(h), 0u) << "host " << h << " restarted";
    leave->stop();
}

// A joining host stopped (SIGSTOP) for longer than the others take to declare it failed, then resumed. Three
// hosts serve the store with writers in each; the fourth host's daemon is in their group but not in the store
// until it is told to join, and is stopped while it joins or right after its join. The others must drop it,
// serve every partition without it and never restart (a daemon that restarts loses the objects it holds);
// the resumed host must find its way back: either it is still a member and gets partitions, or it learns it
// was dropped, restarts or leaves its stale group, and a join (the test's, as an operator's) gives it
// partitions. No acknowledged write may be lost meanwhile.
// The stopped host is either the membership tree's root (its daemon started first and formed the group) or a
// leaf of the tree (its daemon started last): a resumed root still answers for the group it had, which the
// others, now a group under another root, meet when they look for other groups on the subnet.
struct StoppedJoinerCase {
    const char* name;
    bool tree_root;  // the stopped host's daemon forms the group (else it joins the group last)
    bool after_join; // stopped once its join completed (else as soon as it starts to join)
};

const StoppedJoinerCase kStoppedJoinerCases[] = {
    {"TheTreesRootRightAfterItsJoin", true, true},
    {"ALeafWhileItJoins", false, false},
};

// The parameter is an index into kStoppedJoinerCases.
struct VeskdStoppedJoiner : VeskdHistory {
    int stopped = 0;
    std::vector<int> store;

    bool listed_inactive(int from, int i) {
        return vesk(from, {"query", "all"}).output.find("host: " + net->host(i).addr() + "  status: INACTIVE") !=
               std::string::npos;
    }
    // Four daemons in one group: the stopped host's first (it forms the group) or last (a leaf of the tree).
    void form_group(bool root) {
        stopped = root ? 0 : 3;
        for (int h = 0; h < 4; h++)
            if (h != stopped)
                store.push_back(h);
        start(false, 4, [&](int i, const std::string&) {
            if (root && i == 1) {
                ASSERT_TRUE(trace_has(0, "Created a new host group")) << trace(0);
            } else if (!root && i == 3) {
                ASSERT_TRUE(one_group(0, 3)) << vesk(0, {"query", "all"}).output;
            }
        });
        for (int i = 0; i < 4; i++)
            ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
        ASSERT_TRUE(one_group(store[0], 4)) << vesk(store[0], {"query", "all"}).output;
        const std::string groups = trace(store[0]);
        ASSERT_NE(groups.rfind("Host group: index " + std::string(root ? "0" : "3") + " host " +
                               net->host(stopped).addr() + " "),
                  std::string::npos)
            << groups;
    }
};

TEST_P(VeskdStoppedJoiner, IsDroppedWithoutHarmAndFindsItsWayBack) {
    const StoppedJoinerCase c = kStoppedJoinerCases[GetParam()];
    ASSERT_NO_FATAL_FAILURE(form_group(c.tree_root));
    for (int h : store) {
        vesk::testnet::RunResult r = vesk(h, {"join"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
    }
    ASSERT_TRUE(wait_for([&] { return served_by(store[0], store); }, 180s)) << client(store[0], {"map"}).output;
    start_writers(1000, store);
    ASSERT_TRUE(progress(1000)) << "writers made no progress: " << acked_so_far();

    const size_t from = trace(stopped).size();
    vesk::testnet::RunResult r = vesk(stopped, {"join"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::string mark = c.after_join ? "This host has joined the store." : "The local host is joining the store.";
    ASSERT_TRUE(wait_for([&] { return trace(stopped).find(mark, from) != std::string::npos; }, 180s))
        << trace(stopped);
    procs[stopped]->pause();
    const auto t_stop = std::chrono::steady_clock::now();
    auto since = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    };
    // The others drop it and serve every partition without it; it stays stopped until they do.
    EXPECT_TRUE(one_group(store[0], 3, 180s)) << vesk(store[0], {"query", "all"}).output;
    EXPECT_TRUE(wait_for([&] { return served_by(store[0], store); }, 180s)) << client(store[0], {"map"}).output;
    const double dropped_after = since(t_stop);
    const size_t starts_before = daemon_starts(stopped);
    procs[stopped]->resume();
    const auto t_resume = std::chrono::steady_clock::now();

    // It gets partitions again: still a member, or joined anew once it shows inactive in the group (after a
    // restart, or after it left its stale group). A join asked while one still runs is refused; ask again
    // while it stays inactive.
    std::vector<int> all = store;
    all.push_back(stopped);
    int joins = 0;
    auto last_join = std::chrono::steady_clock::now() - 1h;
    double back_after = -1;
    const bool placed = wait_for(
        [&] {
            if (served_by(store[0], all))
                return true;
            if (since(last_join) > 30 && listed_inactive(store[0], stopped)) {
                if (back_after < 0)
                    back_after = since(t_resume);
                joins += vesk(stopped, {"join"}).exit_code == 0;
                last_join = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_for(1s);
            return false;
        },
        600s);
    const double placed_after = since(t_resume);
    EXPECT_TRUE(placed) << "host " << stopped << " has no partitions " << placed_after << " s after it resumed: "
                        << client(store[0], {"map"}).output << vesk(store[0], {"query", "all"}).output;
    stop_writers();
    EXPECT_TRUE(wait_for([&] { return served_by(store[0], placed ? all : store); }, 240s))
        << client(store[0], {"map"}).output;
    const std::vector<Attempt> history = read_logs();
    const auto reads = read_back(store[0]);
    const vesk_history::Report rep = vesk_history::check(history, reads);
    const std::string sample = violation_sample(rep);
    std::printf("stopped joiner (%s): dropped after %.1f s; back inactive after %.1f s (restarted: %s), "
                "joins asked %d, partitions after %.1f s; attempts %zu, keys %zu, acknowledged writes checked "
                "%zu, violations %zu\n%s",
                c.name, dropped_after, back_after, daemon_starts(stopped) > starts_before ? "yes" : "no", joins,
                placed_after, history.size(), rep.keys, rep.acked, rep.violations.size(), sample.c_str());
    expect_history_holds(history, reads, rep, sample);
    for (int h : store)
        EXPECT_EQ(restarts(h), 0u) << "host " << h << " restarted";
}

INSTANTIATE_TEST_SUITE_P(Cases, VeskdStoppedJoiner, testing::Range(0, int(std::size(kStoppedJoinerCases))),
                         [](const testing::TestParamInfo<int>& i) { return kStoppedJoinerCases[i.param].name; });

// A replica at its memory limit: its store refuses (no room) the objects its master takes. It must not count
// as holding them: when the master dies, every acknowledged write is still there. Two hosts; host 1 has a
// small share of the partitions (store weight 1 beside 10) and is the replica of host 0's, and its store may
// hold far less than the writers on host 0 store, so it reaches its high memory limit while the writes go
// on (its own partitions then refuse new objects, which the writers see failed).
struct VeskdReplicaAtItsLimit : VeskdHistory {};

TEST_F(VeskdReplicaAtItsLimit, NoAcknowledgedWriteIsLostWhenItsMasterDies) {
    nhosts = 2;
    ASSERT_NO_FATAL_FAILURE(form_store([](int i, const std::string& home) {
        if (i == 1)
            std::ofstream(home + "/vesk_params.txt", std::ios::app) << "max_memory        1000\n"
                                                                       "store_weight      1\n";
    }));
    start_writers(0, {0}, 400);
    ASSERT_TRUE(progress(1000)) << "writers made no progress: " << acked_so_far();
    ASSERT_TRUE(trace_has(1, "Temporarily disable user object creation due to high memory usage.", 120s))
        << trace(1);
    // Writes go on while the replica is full.
    ASSERT_TRUE(progress(500)) << "writers stalled at the replica's limit: " << acked_so_far();
    stop_writers();
    procs[0]->kill_now();
    EXPECT_TRUE(wait_for([&] { return served_by(1, {1}); }, 180s)) << client(1, {"map"}).output;
    const std::vector<Attempt> history = read_logs();
    const auto reads = read_back(1);
    const vesk_history::Report rep = vesk_history::check(history, reads);
    const std::string sample = violation_sample(rep);
    std::printf("history: attempts %zu, keys %zu, acknowledged writes checked %zu, violations %zu\n%s",
                history.size(), rep.keys, rep.acked, rep.violations.size(), sample.c_str());
    EXPECT_GT(rep.acked, 0u);
    EXPECT_EQ(rep.keys, reads.size()) << "keys not read back";
    EXPECT_TRUE(rep.violations.empty()) << rep.violations.size() << " violations:\n" << sample;
    EXPECT_EQ(restarts(1), 0u) << "host 1 restarted";
}

// A replica cut off from its master: in the master's host an nftables rule drops every packet to the
// replica's peer port for 30 s (management traffic, and with it the membership heartbeats, still flows, so
// neither host is declared failed), while writers in every host lock their keys and update or remove them
// under the lock. The master's updates cannot reach the replica; once the rule is gone the replica must hold
// exactly what its master holds: every partition's update id and epoch equal on both, and when the master
// is then killed with SIGKILL, every key reads back from the promoted replica as it read from the master,
// and the history of every attempt holds. On a loaded machine the master's heartbeats may still come late
// enough that it splits off (times_apart): it is joined again before its partitions are checked and it dies.
struct VeskdLaggingReplica : VeskdHistory {
    struct Quorum {
        int u = 0, e = 0;
        bool master = false;
        std::vector<std::string> peers; // the hosts of its replica records (a replica's: its master)
        std::string state;              // "rdy" for a ready master, "s-rdy" for a ready replica, ...
    };
    // Host i's quorums as its replication layer reports them in its trace (dumped again when the trace
    // file was rotated under the dump).
    std::map<int, Quorum> quorums(int i) {
        std::string t;
        for (int tries = 0; tries < 5 && t.empty(); tries++) {
            const size_t from = trace(i).size();
            EXPECT_EQ(client(i, {"dbg", "5"}).exit_code, 0);
            bool rotated = false;
            EXPECT_TRUE(wait_for([&] {
                const std::string now = trace(i);
                rotated = now.size() < from;
                t = rotated ? "" : now.substr(from);
                return rotated || (t.find("# masters ") != std::string::npos &&
                                   t.find("# slaves ") != std::string::npos);
            }));
            if (rotated)
                t.clear();
        }
        std::map<int, Quorum> q;
        std::istringstream in(t);
        std::string line;
        const std::regex head(
            "\tqid ([0-9]+) [0-9]+ pqd \\S+ cookie \\S+ state (\\S+) cu -?[0-9]+ u (-?[0-9]+) "
            "e (-?[0-9]+) nslv [0-9]+ mst ([0-9]+)");
        const std::regex peer("\t rem_state\\[[0-9]\\] rem_host = ([0-9.]+)");
        Quorum* last = nullptr;
        std::smatch m;
        while (std::getline(in, line)) {
            if (std::regex_search(line, m, head)) {
                Quorum& x = q[std::stoi(m[1])];
                x = {std::stoi(m[3]), std::stoi(m[4]), m[5] == "1", {}, m[2]};
                last = &x;
            } else if (last && std::regex_search(line, m, peer)) {
                last->peers.push_back(m[1]);
            } else if (line.find("# masters ") != std::string::npos) {
                break;
            }
        }
        return q;
    }
    // The partitions master mst holds with replica rep whose update id or epoch differ between the two; how
    // many it holds with that replica in *held.
    // parts, when given, receives the partitions out of step.
    std::vector<std::string> out_of_step(int mst, int rep, int* held, std::set<int>* parts = nullptr) {
        const auto a = quorums(mst), b = quorums(rep);
        std::vector<std::string> diff;
        *held = 0;
        if (parts)
            parts->clear();
        for (const auto& [p, q] : a) {
            if (!q.master ||
                std::find(q.peers.begin(), q.peers.end(), net->host(rep).addr()) == q.peers.end())
                continue;
            ++*held;
            auto it = b.find(p);
            if ((it == b.end() || it->second.master || it->second.u != q.u || it->second.e != q.e) && parts)
                parts->insert(p);
            if (it == b.end() || it->second.master || it->second.u != q.u || it->second.e != q.e)
                diff.push_back("partition " + std::to_string(p) + ": master u " + std::to_string(q.u) +
                               " e " + std::to_string(q.e) + ", replica " +
                               (it == b.end() ? std::string("none")
                                              : "u " + std::to_string(it->second.u) + " e " +
                                                    std::to_string(it->second.e)));
        }
        return diff;
    }
    // Writers under locks in every host, their own keys only.
    void start_locked_writers(int access_ms, int keys = kOwnKeys) {
        for (int h = 0; h < nhosts; h++) {
            logs.push_back(net->tmpdir() + "/locked" + std::to_string(h) + ".log");
            writers.push_back(net->host(h).spawn(
                {VESKD_CLIENT_PATH, "lhist", logs.back(), "h" + std::to_string(h), std::to_string(kThreads),
                 std::to_string(keys), std::to_string(access_ms), std::to_string(kWriterSeconds)},
                {"VESK_HOME=" + homes[h]}));
        }
    }
    // Host i's replicas of host 0's partitions (in slot order), from its quorums.
    std::vector<int> replicas_of(int mst) {
        std::vector<int> out;
        for (const auto& [p, q] : quorums(mst))
            if (q.master && !q.peers.empty()) {
                for (const std::string& a : q.peers)
                    for (int h = 0; h < nhosts; h++)
                        if (h != mst && a == net->host(h).addr())
                            out.push_back(h);
                break;
            }
        return out;
    }
    // A lock whose request timed out at its client may still be taken; it then holds its key until the lock
    // times out, so the shortest lock time keeps the keys in use.
    void form_locked_store() {
        ASSERT_NO_FATAL_FAILURE(form_store([](int, const std::string& home) {
            std::ofstream(home + "/vesk_params.txt", std::ios::app) << "lock_timeout      10\n";
        }));
    }
    // Forms the store, starts the writers under locks and, once they progress, cuts host mst's link to the
    // replica of its partitions (its ring successor), written to *rep.
    void write_then_cut(int mst, int access_ms, int* rep) {
        ASSERT_NO_FATAL_FAILURE(form_locked_store());
        const std::vector<int> reps = replicas_of(mst);
        ASSERT_EQ(reps.size(), 1u) << "no replica of host " << mst << "'s partitions found";
        *rep = reps.front();
        start_locked_writers(access_ms);
        ASSERT_TRUE(progress(1000)) << "writers made no progress: " << acked_so_far();
        ASSERT_NO_FATAL_FAILURE(cut(mst, *rep));
    }
    // The writers have stopped. Every host serves partitions again (a host that split off meanwhile was
    // joined again); the master's partitions are in step with their replica; the master dies and the
    // replica's copies serve every key as the master did; the history holds. Writes acknowledged while a host
    // was apart (times_apart) are not kept by the store and count as unknown outcomes; the restart that
    // ended such a time is the only restart a host may have made. split: the test made such a time.
    void kill_master_and_check(int mst, const char* what, long dropped, bool split = false) {
        EXPECT_TRUE(serve_all_again(600s)) << client(0, {"map"}).output << vesk(1, {"query", "all"}).output;
        // A host joined again takes partitions by moves, and a moved partition changes its replica (the
        // former copy goes before the new one is whole): the master dies once its partitions have settled.
        EXPECT_TRUE(balanced()) << "the load balancing did not end";
        // The replica now: a host that restarted may have come back at another place of the ring.
        const std::vector<int> reps = replicas_of(mst);
        ASSERT_EQ(reps.size(), 1u) << "no replica of host " << mst << "'s partitions found";
        const int rep = reps.front();
        // The replica holds what its master holds: every partition in step.
        int held = 0;
        std::vector<std::string> diff;
        ASSERT_TRUE(wait_for([&] { return (diff = out_of_step(mst, rep, &held)).empty() && held > 0; }, 240s))
            << held << " partitions of host " << mst << " with replica " << rep << ", " << diff.size()
            << " out of step, e.g. " << (diff.empty() ? "" : diff.front());
        const auto at_master = read_back(rep);
        // The master dies: the replica's copies serve every key.
        kill_daemons(mst);
        std::vector<int> rest;
        for (int h = 0; h < nhosts; h++)
            if (h != mst)
                rest.push_back(h);
        EXPECT_TRUE(wait_for([&] { return served_by(rest[0], rest); }, 180s))
            << client(rest[0], {"map"}).output;
        const auto at_replica = read_back(rep);
        std::vector<std::string> changed;
        for (const auto& [key, value] : at_master) {
            auto it = at_replica.find(key);
            if (it == at_replica.end() || it->second != value)
                changed.push_back(key + ": " + value.value_or("(absent)") + " at the master, " +
                                  (it == at_replica.end() ? "not read" : it->second.value_or("(absent)")) +
                                  " at the replica");
        }
        EXPECT_TRUE(changed.empty()) << changed.size() << " keys differ after the failover, e.g. "
                                     << changed.front();
        std::vector<Attempt> history = read_logs();
        const std::vector<Apart> apart = times_apart();
        if (split) {
            EXPECT_FALSE(apart.empty()) << "host " << mst << " never healed a store of its own and restarted";
        }
        // What the store lost of those acknowledgements (keys that hold an older value for them).
        const size_t lost_apart =
            apart.empty() ? 0 : vesk_history::check(history, at_replica).violations.size();
        const size_t not_kept = unpromised(history, apart);
        const vesk_history::Report rep_h = vesk_history::check(history, at_replica);
        size_t removals = 0, acked_removals = 0, timeouts = 0, lock_timeouts = 0;
        for (const std::string& l : logs) {
            std::istringstream in(slurp(l));
            std::string line;
            while (std::getline(in, line))
                lock_timeouts +=
                    line.rfind("L ", 0) == 0 && line.size() > 5 && line.substr(line.size() - 5) == " -118";
        }
        for (const Attempt& a : history) {
            removals += a.removes;
            acked_removals += a.removes && a.result == Outcome::acked;
            timeouts += a.result == Outcome::timed_out && a.end != LLONG_MAX;
        }
        std::string apart_text;
        for (const Apart& w : apart)
            apart_text +=
                " host " + std::to_string(w.host) + " for " +
                (w.to == LLONG_MAX ? std::string("good") : std::to_string((w.to - w.from) / 1000000) + " s");
        const std::string sample = violation_sample(rep_h);
        std::printf(
            "%s: access time %d ms, %ld packets dropped; %d partitions in step; attempts %zu "
            "(removals %zu, acknowledged %zu), keys %zu, acknowledged writes checked %zu, timed out %zu, "
            "locks timed out %zu; apart:%s (acknowledgements of that time not counted: %zu, keys that lost "
            "one: %zu); violations %zu\n%s",
            what, split ? 300 : GetParam(), dropped, held, history.size(), removals, acked_removals,
            rep_h.keys, rep_h.acked, timeouts, lock_timeouts,
            apart_text.empty() ? " none" : apart_text.c_str(), not_kept, lost_apart, rep_h.violations.size(),
            sample.c_str());
        EXPECT_GT(acked_removals, 0u);
        expect_a_planted_older_value_caught(history, at_replica, rep_h);
        EXPECT_TRUE(rep_h.violations.empty()) << rep_h.violations.size() << " violations:\n" << sample;
        for (int h : rest)
            EXPECT_EQ(restarts(h), split_restarts(h, apart)) << "host " << h << " restarted";
    }
    // In host mst, every packet to host to's peer port is dropped (and counted), until heal.
    void cut(int mst, int to) {
        const int port = peer_port(to);
        ASSERT_GT(port, 0);
        nft(mst, {"add", "table", "inet", "lag"});
        nft(mst, {"add", "chain", "inet", "lag", "out", "{ type filter hook output priority 0 ; }"});
        nft(mst, {"add", "rule", "inet", "lag", "out", "ip", "daddr", net->host(to).addr(), "tcp", "dport",
                  std::to_string(port), "counter", "drop"});
    }
    // Ends the cut; how many packets it dropped.
    long heal(int mst) {
        const std::string rules = nft(mst, {"list", "table", "inet", "lag"});
        nft(mst, {"delete", "table", "inet", "lag"});
        std::smatch m;
        return std::regex_search(rules, m, std::regex("packets ([0-9]+)")) ? std::stol(m[1]) : 0;
    }
    int peer_port(int i) {
        const std::string out = vesk(i, {"show"}).output;
        const size_t at = out.find("int_port:");
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 9);
    }
    std::string nft(int i, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"nft"};
        argv.insert(argv.end(), args.begin(), args.end());
        const vesk::testnet::RunResult r = net->host(i).run(argv, 30s);
        EXPECT_EQ(r.exit_code, 0) << "nft " << args.front() << ": " << r.output;
        return r.output;
    }
};

TEST_P(VeskdLaggingReplica, HoldsExactlyItsMastersObjectsAndTheHistoryHoldsAfterTheMasterDies) {
    if (std::system("nft --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nft (nftables) is not installed";
    const int mst = 0;
    int rep = -1;
    ASSERT_NO_FATAL_FAILURE(write_then_cut(mst, GetParam(), &rep));
    const auto from = std::chrono::steady_clock::now();
    // Nothing to wait for here: the cut lasts 30 s while the writers go on.
    std::this_thread::sleep_until(from + 30s);
    const long dropped = heal(mst);
    ASSERT_GT(dropped, 0) << "the rule dropped nothing";
    ASSERT_TRUE(progress(1000)) << "writers stalled after the cut: " << acked_so_far();
    stop_writers();
    ASSERT_NO_FATAL_FAILURE(kill_master_and_check(mst, "lagging replica", dropped));
}

// The master of a replica cut off loses its membership as well: its heartbeats stop (SIGSTOP) until the
// others drop it and serve its partitions from the replica, and it resumes where it cannot reach them (every
// packet between it and them dropped). It heals a store of its own without them and serves its clients alone
// until it sees their group again, restarts and is joined again. The store keeps nothing of what it
// acknowledged meanwhile; everything acknowledged before and after, by any host, holds, no other host
// restarts, and once its partitions are back in step with their replica the master dies: its replica's
// copies serve every key as the master did.
TEST_F(VeskdLaggingReplica, AMasterThatSplitOffAndCameBackLosesNoWriteAcknowledgedOutsideItsTimeApart) {
    if (std::system("nft --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nft (nftables) is not installed";
    const int mst = 0;
    int rep = -1;
    ASSERT_NO_FATAL_FAILURE(write_then_cut(mst, 300, &rep));
    const std::vector<int> rest = {1, 2};
    ASSERT_TRUE(progress(100)) << "writers stalled in the cut: " << acked_so_far();
    procs[mst]->pause();
    EXPECT_TRUE(wait_for([&] { return served_by(rest[0], rest); }, 180s)) << client(rest[0], {"map"}).output;
    nft(mst, {"add", "table", "inet", "apart"});
    for (const char* hook : {"input", "output"}) {
        nft(mst, {"add", "chain", "inet", "apart", hook,
                  std::string("{ type filter hook ") + hook + " priority 0 ; }"});
        for (int h : rest)
            nft(mst, {"add", "rule", "inet", "apart", hook, "ip",
                      hook == std::string("input") ? "saddr" : "daddr", net->host(h).addr(), "drop"});
    }
    const size_t starts = daemon_starts(mst), seen = trace(mst).size();
    procs[mst]->resume();
    // Apart, it drops the others and goes on alone; its writers are served meanwhile.
    EXPECT_TRUE(wait_for(
        [&] {
            return trace(mst).find("forming new membership to heal the store", seen) != std::string::npos;
        },
        120s))
        << trace_tail(mst, 4000);
    EXPECT_TRUE(progress(50)) << "writers stalled while host 0 was apart: " << acked_so_far();
    // Alone it masters every partition it holds and serves its own clients: give its writers time for a few
    // writes (the store need not keep them). Then they stop: their keys keep what it acknowledged last, as
    // when a host does not come back.
    const size_t own = acked_so_far(size_t(mst));
    wait_for([&] { return acked_so_far(size_t(mst)) >= own + 20; }, 60s);
    std::ofstream(logs[size_t(mst)] + ".stop") << "stop\n";
    nft(mst, {"delete", "table", "inet", "apart"});
    EXPECT_TRUE(wait_for([&] { return daemon_starts(mst) > starts; }, 180s)) << trace_tail(mst, 4000);
    const long dropped = heal(mst);
    ASSERT_TRUE(progress(1000)) << "writers stalled after host 0 came back: " << acked_so_far();
    stop_writers();
    ASSERT_NO_FATAL_FAILURE(kill_master_and_check(mst, "master split off", dropped, true));
}

// Two replicas per partition: an update completes with the first replica's answer, so while the master
// cannot reach its second replica, that one falls behind its peer by the update each partition took meanwhile
// (a removal under a lock among them). The master dies during the cut: whichever survivor the store makes the
// master, the two end in step (the one behind brought up to date by its peer, removals included) and every
// acknowledged write holds.
// Cut off is the master's first replica or its second: the store may then promote the replica behind or
// the one ahead, and the survivor made master either sends its state to the other or takes the other's.
struct VeskdReplicaBehindItsPeer : VeskdLaggingReplica {};

TEST_P(VeskdReplicaBehindItsPeer, IsBroughtInStepWhenTheMasterDiesAndNoAcknowledgedWriteIsLost) {
    if (std::system("nft --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nft (nftables) is not installed";
    ASSERT_NO_FATAL_FAILURE(form_store([](int, const std::string& home) {
        std::ofstream(home + "/vesk_params.txt", std::ios::app) << "lock_timeout      10\n"
                                                                   "max_replicas      2\n";
    }));
    const int mst = 0;
    const std::vector<int> reps = replicas_of(mst);
    ASSERT_EQ(reps.size(), 2u) << "host 0's partitions have not two replicas";
    const int behind = reps[size_t(GetParam())], ahead = reps[size_t(1 - GetParam())];
    start_locked_writers(300, 4 * kOwnKeys);
    ASSERT_TRUE(progress(1000)) << "writers made no progress: " << acked_so_far();
    ASSERT_NO_FATAL_FAILURE(cut(mst, behind));
    // The master's partitions go on with the other replica's answers until each waits for the one cut off.
    int lagging = 0, held = 0;
    std::set<int> behind_parts;
    // Twenty partitions ahead show both ways of bringing them in step; a loaded machine may give fewer in a
    // minute, and one is enough for the promise.
    wait_for(
        [&] {
            lagging = int(out_of_step(mst, behind, &held, &behind_parts).size());
            return lagging >= 20;
        },
        60s);
    ASSERT_GT(lagging, 0) << "none of " << held << " partitions ahead of the replica cut off";
    procs[mst]->kill_now();
    const long dropped = heal(mst);
    EXPECT_GT(dropped, 0) << "the rule dropped nothing";
    const std::vector<int> rest = {ahead, behind};
    EXPECT_TRUE(wait_for([&] { return served_by(rest[0], rest); }, 180s)) << client(rest[0], {"map"}).output;
    EXPECT_TRUE(progress(500)) << "writers stalled after the failover: " << acked_so_far();
    stop_writers();
    // Every partition of the survivors in step between its master and its replica.
    std::vector<std::string> diff;
    int held_a = 0, held_b = 0;
    EXPECT_TRUE(wait_for(
        [&] {
            diff = out_of_step(ahead, behind, &held_a);
            const auto more = out_of_step(behind, ahead, &held_b);
            diff.insert(diff.end(), more.begin(), more.end());
            return diff.empty() && held_a + held_b == 1024;
        },
        120s))
        << held_a + held_b << " partitions with a replica, " << diff.size() << " out of step, e.g. "
        << (diff.empty() ? "" : diff.front());
    // Which survivor masters the partitions that were behind: both ways of bringing them in step count.
    int promoted_behind = 0;
    for (const auto& [p, q] : quorums(behind))
        promoted_behind += q.master && behind_parts.count(p);
    const std::vector<Attempt> history = read_logs();
    const auto reads = read_back(ahead);
    const vesk_history::Report r = vesk_history::check(history, reads);
    size_t acked_removals = 0;
    for (const Attempt& a : history)
        acked_removals += a.removes && a.result == Outcome::acked;
    const std::string sample = violation_sample(r);
    std::printf("replica behind its peer (slot %d cut off): %d partitions behind when the master died, %d of "
                "them now mastered by the replica that was behind, %ld packets dropped; "
                "attempts %zu (acknowledged removals %zu), keys %zu, acknowledged writes checked %zu, "
                "violations %zu\n%s",
                GetParam(), lagging, promoted_behind, dropped, history.size(), acked_removals, r.keys,
                r.acked, r.violations.size(), sample.c_str());
    EXPECT_EQ(r.keys, reads.size()) << "keys not read back";
    EXPECT_TRUE(r.violations.empty()) << r.violations.size() << " violations:\n" << sample;
    for (int h : rest)
        EXPECT_EQ(restarts(h), 0u) << "host " << h << " restarted";
}

// A move whose target dies before any status shows it mastering the partition. Two hosts serve the store with
// writers in both (keys in nearly every partition); the third joins and the load balancing moves partitions
// to it. Once a move completes, the former master's copy is a replica of the target, and the former master
// keeps the partition as moving there until a status shows the target mastering it. As soon as the first move
// starts, the target's management links are cut (its heartbeats and the statuses they carry dropped), so that
// the moves still to complete are never shown; as soon as a former master holds a partition as the target's
// replica that the store's view names no master for, the target is stopped and killed. The survivors drop
// it: each such partition is promoted from the copy its former master kept, with every update it had, no plan
// creates a partition anew (an empty partition would replace that copy, the only one left), every
// acknowledged write reads back and neither survivor restarted.
// The moves must go on after the cut and the window must be seen before the others drop the target: the load
// balancing is throttled (a rebalance pass every few ticks, so that the target's share takes tens of seconds
// to move), every host allows 100 missed heartbeats before it finds another missing, and the target is not
// the group's root.
struct VeskdMoveTargetDies : VeskdLaggingReplica {
    // The host cut off and killed, and the two that stay: set once the group's root is known.
    int target = 2;
    std::vector<int> stay = {0, 1};

    // The writers' clock: microseconds of the monotonic clock, one for every namespace.
    static int64_t monotonic_us() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }

    // The partitions host i holds as a ready replica of host a's, with their update ids.
    std::map<int, int> replicas_for(int i, int a) {
        std::map<int, int> out;
        for (const auto& [p, q] : quorums(i))
            if (!q.master && q.state == "s-rdy" &&
                std::find(q.peers.begin(), q.peers.end(), net->host(a).addr()) != q.peers.end())
                out[p] = q.u;
        return out;
    }
    // Every packet between host a's management port and the others' is dropped: its membership heartbeats
    // and the statuses they carry reach nobody, while its peer links (moves, replication) and its clients'
    // requests go on. Dropped as they arrive, so that every side meets silence, as from a stopped host, and
    // finds the other missing only after the heartbeats it misses (a packet dropped on its way out fails its
    // sender's connection at once).
    void cut_management(int a) {
        const std::string port = std::to_string(MGTI_DEF_MGT_PORT);
        auto drop_from = [&](int at, const std::vector<int>& from) {
            std::string rules = "table inet mute {\n chain input {\n  type filter hook input priority 0;\n";
            for (int h : from)
                for (const char* end : {"sport", "dport"})
                    rules += "  ip saddr " + net->host(h).addr() + " tcp " + end + " " + port + " drop\n";
            const std::string file = net->tmpdir() + "/mute" + std::to_string(at) + ".nft";
            std::ofstream(file) << rules << " }\n}\n";
            nft(at, {"-f", file});
        };
        for (int h : stay)
            drop_from(h, {a});
        drop_from(a, stay);
    }
    // The partitions host i started to move since offset `from` of its trace.
    std::set<int> moved_from(int i, size_t from) {
        const std::string t = trace(i);
        const std::string start = "Part move starts for partno ";
        std::set<int> out;
        // A plain search (the trace grows by megabytes while partitions move): a rotated trace, all of it.
        for (size_t at = t.find(start, t.size() >= from ? from : 0); at != std::string::npos;
             at = t.find(start, at + start.size()))
            out.insert(std::atoi(t.c_str() + at + start.size()));
        return out;
    }
    // The partitions host i's region map names no master for; none when it does not answer.
    std::set<int> unmastered(int i) {
        std::istringstream in(client(i, {"unmastered"}).output);
        std::set<int> out;
        std::string word;
        int p = 0;
        if (in >> word && word == "UNMASTERED")
            while (in >> p)
                out.insert(p);
        return out;
    }
    // The partitions the plans in host i's trace from offset `from` on create anew (the root makes the
    // plans).
    long creations_since(int i, size_t from) {
        const std::string t = trace(i);
        const std::string tail = t.size() >= from ? t.substr(from) : t; // a rotated trace: all of it
        const std::regex plan("Tr \\[par-gtl 1\\] -?[0-9]+ -?[0-9]+ (-?[0-9]+)");
        long n = 0;
        for (auto it = std::sregex_iterator(tail.begin(), tail.end(), plan); it != std::sregex_iterator();
             ++it)
            n += std::stol((*it)[1]);
        return n;
    }
};

TEST_F(VeskdMoveTargetDies, APartitionMovedThereIsPromotedOnItsFormerMasterWithEveryAcknowledgedWrite) {
    if (std::system("nft --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nft (nftables) is not installed";
    start(false, 3, [](int, const std::string& home) {
        std::ofstream(home + "/vesk_params.txt", std::ios::app) << "net_perf_factor   10\n";
    });
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
    ASSERT_TRUE(one_group(0, 3)) << vesk(0, {"query", "all"}).output;
    // The host cut off must not be the group's root: the root makes the status every host takes, and one cut
    // off would leave the others with the status of before the cut, which shows no partition unmastered. The
    // root is the host whose commit of the first join names it so.
    size_t before_join[3] = {trace(0).size(), trace(1).size(), trace(2).size()};
    vesk::testnet::RunResult r = vesk(0, {"join"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    int root = -1;
    ASSERT_TRUE(wait_for(
        [&] {
            for (int h = 0; h < 3; h++)
                if (trace(h).find("Tr [mgt-snm 0] 1 ", before_join[h]) != std::string::npos)
                    root = h;
            return root >= 0;
        },
        120s))
        << "no root named: " << trace(0);
    stay = {0, root == 0 ? 1 : root};
    target = 3 - stay[0] - stay[1];
    r = vesk(stay[1], {"join"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_TRUE(wait_for([&] { return served_by(0, stay); }, 180s)) << client(0, {"map"}).output;
    // 4096 keys of their own: nearly every partition holds some, each written within seconds.
    start_writers(1000, stay, 512);
    ASSERT_TRUE(progress(8000)) << "writers made no progress: " << acked_so_far();
    r = vesk(0, {"set", "throttle_loadbal=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (int h : stay)
        ASSERT_TRUE(trace_has(h, "Throttling load balancing based on parameter change")) << trace(h);

    size_t joined_at[3] = {};
    for (int h : stay)
        joined_at[h] = trace(h).size();
    // The join command returns once the load balancing is over: it runs on while the moves are watched.
    const std::unique_ptr<vesk::testnet::Proc> joining = net->host(target).spawn(vesk_argv(target, {"join"}));
    // The cut comes as soon as a move to the target started: nearly all of its share is still to move.
    ASSERT_TRUE(wait_for(
        [&] {
            return !moved_from(stay[0], joined_at[stay[0]]).empty() ||
                   !moved_from(stay[1], joined_at[stay[1]]).empty();
        },
        180s))
        << "no partition moved to host " << target << ": " << client(0, {"map"}).output;
    const int64_t cut_at = monotonic_us();
    cut_management(target);
    const size_t target_at_cut = trace(target).size();
    const size_t started_at_cut =
        moved_from(stay[0], joined_at[stay[0]]).size() + moved_from(stay[1], joined_at[stay[1]]).size();
    // A partition its former master moved to the target and holds as its replica, and which no master in the
    // store's view, has completed its move and is still in its former master's moving map: no status shows it
    // mastered on the target, and none can come any more. The view is taken some heartbeats after
    // the cut, when the statuses the target sent before it have reached every host.
    const auto settled = std::chrono::steady_clock::now() + 2s;
    std::map<int, int> window[3];
    bool dropped = false;
    const bool moved = wait_for(
        [&] {
            if (std::chrono::steady_clock::now() < settled)
                return false;
            bool any = false;
            for (int h : stay) {
                window[h].clear();
                const std::map<int, int> held = replicas_for(h, target);
                const std::set<int> none = unmastered(h), sent = moved_from(h, joined_at[h]);
                for (const auto& [p, u] : held)
                    if (none.count(p) && sent.count(p))
                        window[h][p] = u;
                any |= !window[h].empty();
            }
            // Once the target is dropped its former masters take their partitions back: no window any more.
            dropped = !any && (removed_in_trace(stay[0], {target}) || removed_in_trace(stay[1], {target}));
            return any || dropped;
        },
        120s);
    procs[target]->pause();
    procs[target]->kill_now();
    const int64_t killed_at = monotonic_us();
    joining->kill_now();
    ASSERT_TRUE(moved && !dropped) << "no partition held as host " << target << "'s replica without a master"
                                   << (dropped ? " before it was dropped" : "");
    size_t at_kill[3] = {};
    for (int h : stay)
        at_kill[h] = trace(h).size();
    const size_t started_at_kill =
        moved_from(stay[0], joined_at[stay[0]]).size() + moved_from(stay[1], joined_at[stay[1]]).size();

    EXPECT_TRUE(wait_for([&] { return served_by(0, stay); }, 240s)) << client(0, {"map"}).output;
    // Each of them is mastered again with every update it had: the copy its former master kept was promoted
    // (the balancing may move it on afterwards). A partition made anew starts without them.
    std::vector<std::string> behind;
    EXPECT_TRUE(wait_for(
        [&] {
            std::map<int, int> master_u;
            for (int h : stay)
                for (const auto& [p, q] : quorums(h))
                    if (q.master)
                        master_u[p] = q.u;
            behind.clear();
            for (int h : stay)
                for (const auto& [p, u] : window[h]) {
                    const auto it = master_u.find(p);
                    if (it == master_u.end() || it->second < u)
                        behind.push_back("partition " + std::to_string(p) + " of host " + std::to_string(h) +
                                         ": update id " + std::to_string(u) + " there, " +
                                         (it == master_u.end()
                                              ? std::string("no master")
                                              : std::to_string(it->second) + " at its master"));
                }
            return behind.empty();
        },
        120s))
        << behind.size() << " partitions lost updates, e.g. " << behind.front();
    long created = 0;
    for (int h : stay)
        created += creations_since(h, at_kill[h]);
    EXPECT_EQ(created, 0) << "partitions created anew after host " << target << " died";
    EXPECT_TRUE(progress(300)) << "writers stalled after host " << target << " died";
    stop_writers();
    std::vector<Attempt> history = read_logs();
    // The target is killed long before it can find the others missing, so what it acknowledged while cut off
    // went to its replicas and is kept. Had it healed a store of its own all the same (a machine stalled for
    // seconds), what it acknowledged from the cut on is not kept (a second after the kill none can arrive).
    const std::string target_trace = trace(target);
    const bool healed_alone =
        target_trace.find("forming new membership to heal the store",
                          std::min(target_at_cut, target_trace.size())) != std::string::npos;
    Apart cut_off{target, cut_at, killed_at + 1000000, {}};
    cut_off.until.assign(size_t(nhosts), cut_off.to);
    const size_t not_kept = healed_alone ? unpromised(history, {cut_off}) : 0;
    const auto reads = read_back(0);
    const vesk_history::Report rep = vesk_history::check(history, reads);
    const std::string sample = violation_sample(rep);
    std::printf(
        "move target (host %d) killed %.1f s after its management links were cut (moves to it started by the "
        "cut %zu, "
        "by the kill %zu): partitions moved there and shown "
        "unmastered %zu (host %d) %zu (host %d), created anew %ld; attempts %zu, keys %zu, acknowledged "
        "writes "
        "checked %zu (not counted, host %d having healed a store of its own: %zu), violations %zu\n%s",
        target, double(killed_at - cut_at) / 1e6, started_at_cut, started_at_kill, window[stay[0]].size(),
        stay[0], window[stay[1]].size(), stay[1], created, history.size(), rep.keys, rep.acked, target,
        not_kept, rep.violations.size(), sample.c_str());
    expect_history_holds(history, reads, rep, sample);
    for (int h : stay)
        EXPECT_EQ(restarts(h), 0u) << "host " << h << " restarted";
}

std::string access_time_name(const testing::TestParamInfo<int>& i) {
    return i.param ? std::to_string(i.param) + "ms" : std::string("default");
}

INSTANTIATE_TEST_SUITE_P(AccessTimes, VeskdHistory, testing::Values(300, 1000, 0), access_time_name);
INSTANTIATE_TEST_SUITE_P(AccessTimes, VeskdLaggingReplica, testing::Values(300, 0), access_time_name);
INSTANTIATE_TEST_SUITE_P(ReplicaSlots, VeskdReplicaBehindItsPeer, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& i) {
                             return i.param ? std::string("Second") : std::string("First");
                         });

// A lock that lapses: every object's lock is kept until it lapses, and a second client takes the lock the
// moment the master lets it go and updates the object under it. The replica's copy of the first lock lapses
// on the replica's own clock, a little earlier or later than the master's: the replica must still take the
// master's new lock and the update under it, and take no lock the master refused. Then the master of half of
// the objects dies: each update that was acknowledged reads back from the promoted replica. The locks are
// taken by reads that lock (the replicas learn of the lock from the master's touch) or by plain lock requests
// (which reach the replicas as updates).
struct VeskdLockLapse : VeskdHistory {
    void expect_no_acknowledged_update_lost(const std::vector<std::string>& how) {
        nhosts = 2;
        ASSERT_NO_FATAL_FAILURE(form_store([](int, const std::string& home) {
            std::ofstream(home + "/vesk_params.txt", std::ios::app) << "lock_timeout      10\n";
        }));
        const int n = 64;
        std::vector<std::string> args = {"lapse", "lp", std::to_string(n)};
        args.insert(args.end(), how.begin(), how.end());
        const vesk::testnet::RunResult r = client(1, args);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        std::set<int> acked;
        std::istringstream in(r.output);
        std::string word;
        int i = 0, rc = 0;
        while (in >> word)
            if (word == "UPD" && in >> i >> rc && rc == 1)
                acked.insert(i);
        ASSERT_GT(acked.size(), size_t(n / 2)) << r.output;
        procs[0]->kill_now();
        ASSERT_TRUE(wait_for([&] { return served_by(1, {1}); }, 180s)) << client(1, {"map"}).output;
        // A line "i rc value" per object; read again while some read fails (the promoted partitions settle).
        std::string dump;
        EXPECT_TRUE(wait_for(
            [&] {
                dump = "\n" + client(1, {"dump", "lp", std::to_string(n)}).output;
                return count(dump, " 1 lp:") == size_t(n);
            },
            120s))
            << dump;
        std::vector<std::string> lost;
        for (int k : acked) {
            const std::string want = "\n" + std::to_string(k) + " 1 lp:" + std::to_string(k) + ":after\n";
            if (dump.find(want) == std::string::npos)
                lost.push_back(std::to_string(k));
        }
        std::printf("lock lapse: %zu of %d updates acknowledged, %zu lost after the failover\n", acked.size(),
                    n, lost.size());
        EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged updates lost, e.g. of object "
                                  << lost.front() << dump;
    }
};

TEST_F(VeskdLockLapse, AnUpdateUnderTheLockTakenAsTheFirstLapsedSurvivesTheMastersDeath) {
    expect_no_acknowledged_update_lost({});
}

TEST_F(VeskdLockLapse, AnUpdateUnderAPlainLockTakenAsTheFirstLapsedSurvivesTheMastersDeath) {
    expect_no_acknowledged_update_lost({"lock"});
}

// Locked reads across a promotion: writers in every host read and lock keys that all of them share, then
// update each under its lock with a unique value, every read and write logged. Host 2 is killed with SIGKILL
// (its partitions' replicas become their masters) or leaves the store (its partitions move to the others)
// while they go on. Afterwards no acknowledged update may be lost, no read made during the run may return a
// value older than the last update acknowledged before it began, and no host that stayed may have been
// declared failed or have restarted on its own.
struct VeskdLockedReadHistory : VeskdHistory {};

TEST_P(VeskdLockedReadHistory, NoAcknowledgedUpdateIsLostAndNoReadIsStale) {
    const bool leave = GetParam() == 1;
    ASSERT_NO_FATAL_FAILURE(form_store([](int, const std::string& home) {
        // A lock whose request timed out at its client still holds its key until the lock times out.
        std::ofstream(home + "/vesk_params.txt", std::ios::app) << "lock_timeout      10\n";
    }));
    for (int h = 0; h < nhosts; h++) {
        logs.push_back(net->tmpdir() + "/rlocked" + std::to_string(h) + ".log");
        writers.push_back(net->host(h).spawn(
            {VESKD_CLIENT_PATH, "rlhist", logs.back(), "h" + std::to_string(h), std::to_string(kThreads),
             std::to_string(kSharedKeys), "1000", std::to_string(kWriterSeconds)},
            {"VESK_HOME=" + homes[h]}));
    }
    ASSERT_TRUE(progress(1000)) << "writers made no progress: " << acked_so_far();
    const int victim = 2;
    const std::vector<int> stay = {0, 1};
    if (leave) {
        vesk::testnet::RunResult r = vesk(victim, {"leave"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(trace_has(victim, "This host has left the store.", 300s)) << trace(victim);
    } else {
        writers[victim]->kill_now();
        procs[victim]->kill_now();
    }
    EXPECT_TRUE(wait_for([&] { return served_by(0, stay); }, 240s)) << client(0, {"map"}).output;
    // The writers' clock (monotonic, one for every namespace): reads that began from here met the new
    // masters.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const long long served = (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
    // The writers go on for a while after the promotions: their locked reads meet the promoted copies.
    EXPECT_TRUE(progress(1500)) << "writers stalled after host " << victim << (leave ? " left" : " died");
    stop_writers();
    const std::vector<Attempt> history = read_logs();
    const std::vector<vesk_history::Read> during = read_reads();
    const auto reads = read_back(0);
    const vesk_history::Report rep = vesk_history::check(history, reads);
    const vesk_history::Report stale = vesk_history::check_reads(history, during);
    std::string sample = violation_sample(rep) + violation_sample(stale);
    std::printf("locked reads, host %d %s: attempts %zu, acknowledged writes checked %zu, reads checked %zu, "
                "lost or reverted %zu, stale reads %zu\n%s",
                victim, leave ? "left" : "killed", history.size(), rep.acked, during.size(),
                rep.violations.size(), stale.violations.size(), sample.c_str());
    EXPECT_TRUE(std::any_of(during.begin(), during.end(), [&](const vesk_history::Read& r) {
        return r.start > served && r.value.has_value();
    })) << "no read after the new masters took over";
    expect_history_holds(history, reads, rep, sample);
    EXPECT_TRUE(stale.violations.empty()) << stale.violations.size() << " stale reads:\n" << sample;
    for (int h : stay) {
        EXPECT_FALSE(removed_in_trace(h, stay)) << "host " << h << " declared a host that stayed failed";
        EXPECT_EQ(restarts(h), 0u) << "host " << h << " restarted";
    }
}

INSTANTIATE_TEST_SUITE_P(Promotions, VeskdLockedReadHistory, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& i) {
                             return i.param ? std::string("ALeave") : std::string("AKill");
                         });

} // namespace

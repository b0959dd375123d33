// The simulation clock across daemons: three daemons in test hosts of their own form their store, each with
// the test's twin worker (sim_worker) installed as its C grid worker. A simulation grid ("__Pump_IG", flag
// 0x4) runs one worker on every host; a control document drives the clock, whose every step each worker
// merges into the merge object. The simulation runs to its end time; with the primary host killed outright
// or leaving the store mid-run, another host takes the clock over and the run still ends at its end time.
// A merge object that is no merge object is refused at the put.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "../server/veskd_test_util.h"

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;

// The value of a key of a flat JSON document as text ("" when absent).
std::string field(const std::string& doc, const std::string& key) {
    const size_t at = doc.find("\"" + key + "\":");
    if (at == std::string::npos)
        return "";
    size_t b = at + key.size() + 3, e = b;
    if (b < doc.size() && doc[b] == '"')
        return doc.substr(b + 1, doc.find('"', b + 1) - b - 1);
    while (e < doc.size() && doc[e] != ',' && doc[e] != '}')
        ++e;
    return doc.substr(b, e - b);
}

std::string control_doc(int end_s, double speedup, int interval = 1) {
    std::ostringstream o;
    o << "{\"startTime\":0,\"timeInterval\":" << interval
      << ",\"timeUnit\":\"Seconds\",\"checkpointInterval\":1,"
      << "\"targetSpeedup\":" << std::fixed << speedup << ",\"endTime\":" << end_s
      << ",\"status\":\"Running\",\"stopReason\":\"NotSet\",\"currentSimTime\":0,\"effectiveSpeedup\":0.0}";
    return o.str();
}

struct VeskdSim : testing::Test, GroupNet {
    std::vector<std::string> installed; // each host's worker program

    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override {
        stop_all(HasFailure());
        for (const std::string& p : installed)
            for (auto [pid, ppid] : processes_of(p))
                kill(pid, SIGKILL);
    }

    vesk::testnet::RunResult tool(int i, const std::string& prog, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[i], prog};
        argv.insert(argv.end(), args.begin(), args.end());
        return net->host(i).run(argv, 120s);
    }
    vesk::testnet::RunResult sim(int i, const std::vector<std::string>& args) {
        return tool(i, SIM_WORKER_PATH, args);
    }
    std::string control(int i) { return sim(i, {"control-get"}).output; }

    // Three hosts with the twin worker as their C grid worker, all but `late` (-1: none) in the store, and
    // the simulation grid on all of those, its workers registered.
    void start_store_and_grid(int late = -1) {
        const int joined = late < 0 ? 3 : 2;
        start(false, 3, [this](int, const std::string& home) {
            std::ofstream(home + "/vesk_params.txt", std::ios::app) << "net_perf_factor   25\n";
            const std::string to = home + "/vesk_c_ig_wkr";
            std::ifstream src(SIM_WORKER_PATH, std::ios::binary);
            std::ofstream(to, std::ios::binary) << src.rdbuf();
            chmod(to.c_str(), 0755);
            installed.push_back(real_path(to));
        });
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
        for (int i = 0; i < 3; i++) {
            if (i != late) {
                ASSERT_EQ(vesk(i, {"join"}).exit_code, 0);
            }
        }
        ASSERT_TRUE(active(0, joined, 180s));
        ASSERT_TRUE(placed(0));
        vesk::testnet::RunResult r = tool(0, IG_CLIENT_PATH, {"store-grid", "3", "__Pump_IG", "4", ""});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(
                i == late ||
                wait_for([&] { return std::filesystem::exists(homes[i] + "/sim_worker.ready"); }, 180s))
                << "worker of host " << i << " did not register\n"
                << trace_tail(i, 6000);
    }

    // The host whose clock took the primary's part last (-1: none).
    int primary(const std::set<int>& among) {
        for (int i : among)
            if (trace(i).find("this host is NOW the primary host") != std::string::npos &&
                trace(i).find("this host is now not the primary host") == std::string::npos)
                return i;
        return -1;
    }

    // The steps a host's worker was signalled, in order: time, signal flags, event (16 a step, 17 a rekey
    // step that takes the twins up again at a time already run).
    struct Step {
        uint64_t time;
        uint32_t flags, ev;
    };
    std::vector<Step> step_log(int i) {
        std::istringstream in(slurp(homes[i] + "/sim_worker.log"));
        std::vector<Step> out;
        std::string word;
        Step s{};
        uint32_t nival;
        while (in >> word)
            if (word == "STEP" && in >> s.time >> nival >> s.flags >> s.ev)
                out.push_back(s);
        return out;
    }

    // A host leaves a run within seconds of the stopping step reaching it (a runner that is not the
    // primary looks every 3 s; the primary ends after the stopping step's merge, waited for at most 10 s);
    // loaded, the gate's machine took twice that.
    static constexpr std::chrono::seconds kLeaveLimit{60};
    // Host i is out of every run: each runner of the clock it started ("Filt_sim_runner: start") has ended
    // ("Tr [fil-fsr 44]"), and more than ended_before of them.
    bool out_of_the_run(int i, size_t ended_before = 0) {
        return wait_for(
            [&] {
                const std::string t = trace(i);
                const size_t ended = count(t, "Tr [fil-fsr 44]");
                return ended > ended_before && ended == count(t, "Filt_sim_runner: start\n");
            },
            kLeaveLimit);
    }
    // What host i's clock did, for a failure: its trace lines about the simulation, the steps its worker
    // took and whether a runner of its clock is still there.
    std::string clock_story(int i) {
        static const char* const kAbout[] = {
            "Filt_sim_runner", "fil-fsr",   "Simulation",     "Filt_signal_igs", "@@##",        "fil-rcs",
            "fil-cds",         "fil-ctm 2", "load balancing", "has joined the",  "has left the"};
        std::istringstream in(trace(i));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            for (const char* a : kAbout)
                if (line.find(a) != std::string::npos) {
                    lines.push_back(line);
                    break;
                }
        std::ostringstream o;
        const std::string t = trace(i);
        o << "=== host " << i << ": " << count(t, "Filt_sim_runner: start\n") << " runner(s) started, "
          << count(t, "Tr [fil-fsr 44]") << " ended; its worker took " << steps(i).size()
          << " step(s); its clock's last lines:\n";
        for (size_t k = lines.size() > 60 ? lines.size() - 60 : 0; k < lines.size(); ++k)
            o << lines[k] << "\n";
        return o.str();
    }

    void join_mid_run(double speedup);
    void leave_mid_run(double speedup, bool primary_leaves);

    // The steps a host's worker was signalled: times in order.
    std::vector<uint64_t> steps(int i) {
        std::istringstream in(slurp(homes[i] + "/sim_worker.log"));
        std::vector<uint64_t> out;
        std::string word;
        uint64_t t;
        while (in >> word)
            if (word == "STEP" && in >> t)
                out.push_back(t);
        return out;
    }
};

// A simulation runs step by step to its end time on every host and every host leaves it; the report
// shows the speed-up achieved, never above its target.
TEST_F(VeskdSim, RunsToItsEndTimeOnEveryHost) {
    start_store_and_grid();
    // A merge object that is no merge object is refused, never stored.
    vesk::testnet::RunResult bad = sim(1, {"merge-put", "00112233"});
    ASSERT_NE(bad.exit_code, 0) << bad.output;
    const int end_s = 60;
    vesk::testnet::RunResult r = sim(0, {"control-put", control_doc(end_s, 10.0)});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::string doc;
    ASSERT_TRUE(wait_for([&] { return field(doc = control(1), "status") == "Stopped"; }, 300s)) << doc;
    EXPECT_EQ(field(doc, "stopReason"), "EndTimeReached") << doc;
    EXPECT_GE(std::stoull(field(doc, "currentSimTime")), uint64_t(end_s) * 1000) << doc;
    const double eff = std::stod(field(doc, "effectiveSpeedup"));
    EXPECT_GT(eff, 0.0) << doc;
    EXPECT_LE(eff, 10.0) << doc;
    std::printf("effective speed-up %.2f of 10\n", eff);
    for (int i = 0; i < 3; i++) {
        const std::vector<uint64_t> s = steps(i);
        ASSERT_GE(s.size(), size_t(end_s)) << "host " << i;
        for (size_t k = 1; k < s.size(); ++k)
            EXPECT_GE(s[k], s[k - 1]) << "host " << i << " step " << k; // a redone step repeats its time
        EXPECT_TRUE(out_of_the_run(i)) << "host " << i << " did not leave the simulation\n" << clock_story(i);
    }
}

// The ways a run ends, one simulation after another in one store: the twins have no further work, a twin asks
// to stop, the user stops it, no twin merges, a simulation grid starts mid-run, and a control document that
// cannot run starts nothing. Every
// run leaves the hosts back on real time, ready for the next.
TEST_F(VeskdSim, EachWayARunEnds) {
    start_store_and_grid();
    const struct {
        const char* what;
        std::string mode; // what the workers merge
        std::string doc;
        bool stop_by_user;
        const char* reason; // nullptr: no run starts
        bool grid_mid_run = false;
    } cases[] = {
        {"no further work", "idle", control_doc(100000, 10.0), false, "NoRemainingWork"},
        {"a twin asks to stop", "stop 5000", control_doc(100000, 10.0), false, "InstanceRequestedStop"},
        {"stopped by the user", "", control_doc(100000, 1.0), true, "UserRequested"},
        // No merge in six waits: the run ends at once, and the hosts that joined it leave it all the same.
        {"the twins never merge", "silent", control_doc(100000, 10.0), false, "UnexpectedError"},
        // The primary's simulation grids changed: the run ends and its control object is removed.
        {"a simulation grid started mid-run", "", control_doc(100000, 1.0), false,
         "UnexpectedChangeInConfiguration", true},
        {"an interval of 0", "", control_doc(100000, 10.0, 0), false, nullptr},
    };
    size_t runs_before_steps = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The runs each host's clock took part in so far: this one must end on every host too.
        size_t ended_before[3];
        for (int i = 0; i < 3; i++)
            ended_before[i] = count(trace(i), "Tr [fil-fsr 44]");
        for (const std::string& h : homes)
            std::ofstream(h + "/sim_worker.mode") << c.mode << "\n";
        sim(0, {"control-remove"});
        vesk::testnet::RunResult r = sim(1, {"control-put", c.doc});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        std::string doc;
        if (c.reason == nullptr) {
            // Nothing runs: the document stays as written and no host starts a step.
            ASSERT_TRUE(wait_for(
                [&] {
                    int n = 0;
                    for (int i = 0; i < 3; i++)
                        n += int(
                            count(trace(i), "Simulation control document refused: interval out of range"));
                    return n >= 1;
                },
                60s));
            EXPECT_EQ(field(doc = control(2), "status"), "Running") << doc;
            continue;
        }
        if (c.stop_by_user) {
            ASSERT_TRUE(wait_for(
                [&] { return std::atoll(field(doc = control(0), "currentSimTime").c_str()) > 0; }, 120s))
                << doc;
            // The clock locks the document while it writes its reports: the user's update may have to wait.
            ASSERT_TRUE(wait_for(
                [&] {
                    std::string stopped = control(2);
                    const size_t at = stopped.find("\"Running\"");
                    if (at == std::string::npos)
                        return false;
                    stopped.replace(at, 9, "\"Stopped\"");
                    return sim(2, {"control-update", stopped}).exit_code == 0;
                },
                60s));
        }
        if (c.grid_mid_run) {
            ASSERT_TRUE(wait_for([&] { return step_log(0).size() >= runs_before_steps + 3; }, 120s));
            r = tool(0, IG_CLIENT_PATH, {"store-grid", "3", "__Valve_IG", "4", ""});
            ASSERT_EQ(r.exit_code, 0) << r.output;
            ASSERT_TRUE(wait_for([&] { return control(1).rfind("RC -109", 0) == 0; }, 120s)) << control(1);
            ASSERT_TRUE(wait_for(
                [&] {
                    const std::string t = trace(0) + trace(1) + trace(2);
                    return t.find(std::string("Simulation stopped: ") + c.reason) != std::string::npos;
                },
                60s));
        } else {
            // The end is written by the clock (the user's own "Stopped" carries no reason).
            ASSERT_TRUE(wait_for(
                [&] {
                    doc = control(1);
                    return field(doc, "status") == "Stopped" && field(doc, "stopReason") != "NotSet";
                },
                300s))
                << doc;
            EXPECT_EQ(field(doc, "stopReason"), c.reason) << doc;
        }
        // Every host left the run.
        for (int i = 0; i < 3; i++)
            EXPECT_TRUE(out_of_the_run(i, ended_before[i])) << "host " << i << "\n" << clock_story(i);
        runs_before_steps = step_log(0).size();
    }
}

// The control object's partition moves on before the run's first step: the document is written "Paused"
// in a store of two, and a third host joins and takes the partition. The host that had it at the create
// started its clock with the run's start pending; the new host starts the run once it is resumed, and when
// the run ends every host leaves it, also the one whose start never went out (which must not take the
// stopping step for a cancelled start and wait in the run for good).
TEST_F(VeskdSim, AHostWhoseStartNeverWentOutLeavesTheRun) {
    const int late = 2;
    start_store_and_grid(late);
    std::string doc = control_doc(20, 10.0);
    doc.replace(doc.find("\"Running\""), 9, "\"Paused\"");
    vesk::testnet::RunResult r = sim(0, {"control-put", doc});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // The master of the control object's partition starts its clock at the create, paused.
    int creator = -1;
    ASSERT_TRUE(wait_for(
        [&] {
            for (int i : {0, 1})
                if (count(trace(i), "Filt_sim_runner: start\n") > 0)
                    creator = i;
            return creator >= 0;
        },
        60s));
    ASSERT_EQ(vesk(late, {"join"}).exit_code, 0);
    ASSERT_TRUE(active(0, 3, 180s));
    ASSERT_TRUE(trace_has(late, "Filt_sim_runner: the clock's partition came here", 300s))
        << "the control object's partition did not move to the new host\n"
        << clock_story(0) << clock_story(1) << clock_story(2);
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(homes[late] + "/sim_worker.ready"); }, 180s))
        << trace_tail(late, 6000);
    // Resumed at the new master (the update waits while the clock holds the document locked).
    ASSERT_TRUE(wait_for(
        [&] {
            std::string running = control(late);
            const size_t at = running.find("\"Paused\"");
            if (at == std::string::npos)
                return running.find("\"Running\"") != std::string::npos;
            running.replace(at, 8, "\"Running\"");
            return sim(late, {"control-update", running}).exit_code == 0;
        },
        60s));
    ASSERT_TRUE(wait_for([&] { return field(doc = control(late), "status") == "Stopped"; }, 300s))
        << doc << "\n"
        << clock_story(0) << clock_story(1) << clock_story(2);
    EXPECT_EQ(field(doc, "stopReason"), "EndTimeReached") << doc;
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(steps(i).empty()) << "host " << i << " took no part in the run\n" << clock_story(i);
        EXPECT_TRUE(out_of_the_run(i)) << "host " << i << " did not leave the simulation\n" << clock_story(i);
    }
    std::printf("host %d had the control object's partition at the create\n", creator);
}

// A run stops as a host joins the store: the twins hold their merge of a step until the new host is in the
// store, then ask to stop. The primary's stopping step waits for the new host's grid; meanwhile the join's
// balancing may move the control object's partition, and with it the clock, to the new host. The document
// says "Paused" (written while the merge was held), so the new host does not drive the clock before the
// run's end reaches it: it then takes over a run that has ended. The run ends once: one final document,
// written by the clock that stopped it, with the reason and the time of its stop; no host takes a second
// stopping step, nor a step at a time the run had passed.
TEST_F(VeskdSim, ARunThatStopsAsAHostJoinsEndsOnce) {
    const int late = 2;
    start_store_and_grid(late);
    vesk::testnet::RunResult r = sim(0, {"control-put", control_doc(100000, 10.0)});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_TRUE(wait_for([&] { return steps(0).size() >= 3 && steps(1).size() >= 3; }, 120s));
    const auto stories = [&] { return clock_story(0) + clock_story(1) + clock_story(2); };
    for (const std::string& h : homes)
        std::ofstream(h + "/sim_worker.mode") << "stop-on-release\n";
    // The clock waits for the held merge (for a minute at most, before it gives the run up).
    ASSERT_TRUE(wait_for(
        [&] {
            return slurp(homes[0] + "/sim_worker.log").find("HOLD") != std::string::npos &&
                   slurp(homes[1] + "/sim_worker.log").find("HOLD") != std::string::npos;
        },
        60s));
    const uint64_t held = std::max(steps(0).back(), steps(1).back());
    // The clock locks the document while it writes its reports: the update may have to wait.
    ASSERT_TRUE(wait_for(
        [&] {
            std::string paused = control(0);
            const size_t at = paused.find("\"Running\"");
            if (at == std::string::npos)
                return false;
            paused.replace(at, 9, "\"Paused\"");
            return sim(0, {"control-update", paused}).exit_code == 0;
        },
        60s));
    // The store of two has balanced: a balancing that starts from now on is the join's.
    size_t balanced_before[2];
    for (int i : {0, 1}) {
        ASSERT_TRUE(wait_for(
            [&] {
                const std::string t = trace(i);
                balanced_before[i] = count(t, "Global load balancing starts");
                return balanced_before[i] > 0 &&
                       count(t, "Global load balancing has completed.") >= balanced_before[i];
            },
            180s))
            << "host " << i << "\n"
            << stories();
    }
    ASSERT_EQ(vesk(late, {"join"}).exit_code, 0);
    ASSERT_TRUE(active(0, 3, 180s));
    // The join's balancing begins: the partitions start to move, and the primary counts the new host.
    ASSERT_TRUE(wait_for(
        [&] {
            return count(trace(0), "Global load balancing starts") > balanced_before[0] ||
                   count(trace(1), "Global load balancing starts") > balanced_before[1];
        },
        180s))
        << stories();
    for (const std::string& h : homes)
        std::ofstream(h + "/sim_worker.release") << "\n";
    std::string doc;
    ASSERT_TRUE(wait_for(
        [&] {
            doc = control(0);
            return field(doc, "status") == "Stopped";
        },
        300s))
        << doc << "\n"
        << stories();
    // Every runner of the clock a host started has ended (the new host may have started none).
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(wait_for(
            [&] {
                const std::string t = trace(i);
                return count(t, "Tr [fil-fsr 44]") == count(t, "Filt_sim_runner: start\n");
            },
            kLeaveLimit))
            << "host " << i << " did not leave the simulation\n"
            << clock_story(i);
    // The run ended once, and its final document holds that end: the reason and the time the clock that
    // ended it wrote ("Simulation stopped: <reason> at sim time <ms>").
    std::string end;
    size_t ends = 0;
    for (int i = 0; i < 3; i++) {
        const std::string t = trace(i);
        ends += count(t, "Simulation stopped: ");
        if (const size_t at = t.find("Simulation stopped: "); at != std::string::npos)
            end = t.substr(at + 20, t.find('\n', at) - at - 20);
    }
    ASSERT_EQ(ends, 1u) << stories();
    const size_t at = end.find(" at sim time ");
    ASSERT_NE(at, std::string::npos) << end;
    const std::string reason = end.substr(0, at);
    const uint64_t time = std::stoull(end.substr(at + 13));
    doc = control(0);
    EXPECT_EQ(field(doc, "status"), "Stopped") << doc;
    EXPECT_EQ(field(doc, "stopReason"), reason) << doc << "\n" << stories();
    EXPECT_EQ(std::stoull(field(doc, "currentSimTime")), time) << doc << "\n" << stories();
    EXPECT_GE(time, held) << end;
    // The twins asked to stop, unless the clock gave up waiting for the held merge (a join that took longer
    // than its minute of waits).
    size_t gave_up = 0;
    for (int i = 0; i < 3; i++)
        gave_up += count(trace(i), "Tr [fil-fsr 28]");
    EXPECT_EQ(reason, gave_up > 0 ? "UnexpectedError" : "InstanceRequestedStop") << stories();
    for (int i = 0; i < 3; i++) {
        const std::vector<Step> log = step_log(i);
        size_t stopping = 0;
        for (size_t k = 0; k < log.size(); ++k) {
            stopping += (log[k].flags & 0x2) != 0;
            if (k > 0) {
                EXPECT_GE(log[k].time, log[k - 1].time) << "host " << i << " step " << k << "\n" << stories();
            }
        }
        EXPECT_LE(stopping, 1u) << "host " << i << " took a second stopping step\n" << stories();
    }
    std::printf("the clock's partition %s the new host as the run stopped\n",
                count(trace(late), "this host is NOW the primary host") > 0 ? "came to" : "did not come to");
}

// The primary host is killed outright right after it sent its stopping step: the twins asked to stop and
// hold that step's merge, which the clock awaits before it writes the run's end. The host that takes the
// clock's partition over writes the end in its place, once, with the reason and the time of that step; no
// host takes a step past it, every host leaves the run, and the merge object is gone.
TEST_F(VeskdSim, ARunWhosePrimaryDiesAfterItsStoppingStepEndsOnce) {
    start_store_and_grid();
    vesk::testnet::RunResult r = sim(0, {"control-put", control_doc(100000, 10.0)});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_TRUE(
        wait_for([&] { return steps(0).size() >= 3 && steps(1).size() >= 3 && steps(2).size() >= 3; }, 120s));
    int first = -1;
    ASSERT_TRUE(wait_for([&] { return (first = primary({0, 1, 2})) >= 0; }, 60s));
    const auto stories = [&] { return clock_story(0) + clock_story(1) + clock_story(2); };
    for (const std::string& h : homes)
        std::ofstream(h + "/sim_worker.mode") << "stop-and-hold\n";
    // The time of the stopping step host i's twin took, -1 before it came.
    const auto stop_step = [&](int i) -> int64_t {
        for (const Step& s : step_log(i))
            if (s.flags & 0x2)
                return int64_t(s.time);
        return -1;
    };
    // The stopping step reaches every twin, which holds its merge: the clock waits for it (ten seconds).
    ASSERT_TRUE(wait_for([&] { return stop_step(0) >= 0 && stop_step(1) >= 0 && stop_step(2) >= 0; }, 120s))
        << stories();
    procs[first]->kill_now();
    ASSERT_EQ(count(trace(first), "Simulation stopped: "), 0u)
        << "the primary wrote the run's end before it was killed\n"
        << stories();
    const uint64_t stopped_at = uint64_t(stop_step(first));
    std::set<int> rest = {0, 1, 2};
    rest.erase(first);
    const int asker = *rest.begin();
    const auto survivors = [&] {
        std::string o;
        for (int i : rest)
            o += clock_story(i);
        return o;
    };
    std::string doc;
    ASSERT_TRUE(wait_for([&] { return field(doc = control(asker), "status") == "Stopped"; }, 600s))
        << doc << "\n"
        << survivors();
    EXPECT_EQ(field(doc, "stopReason"), "InstanceRequestedStop") << doc << "\n" << survivors();
    EXPECT_EQ(std::stoull(field(doc, "currentSimTime")), stopped_at) << doc << "\n" << survivors();
    // Every host that stays leaves the run, its stopping step the last step it took.
    for (int i : rest) {
        EXPECT_TRUE(out_of_the_run(i)) << "host " << i << " did not leave the simulation\n" << clock_story(i);
        const std::vector<Step> log = step_log(i);
        ASSERT_FALSE(log.empty());
        size_t stopping = 0;
        for (const Step& s : log)
            stopping += (s.flags & 0x2) != 0;
        EXPECT_EQ(stopping, 1u) << "host " << i << "\n" << survivors();
        EXPECT_TRUE(log.back().flags & 0x2) << "host " << i << ": a step after the stopping one\n"
                                            << survivors();
    }
    // One end, written by the host that took the clock over, and it is the document's.
    size_t ends = 0;
    for (int i : rest)
        ends += count(trace(i), "Simulation stopped: ");
    EXPECT_EQ(ends, 1u) << survivors();
    EXPECT_EQ(field(doc = control(asker), "stopReason"), "InstanceRequestedStop") << doc;
    std::string merge;
    EXPECT_TRUE(wait_for([&] { return (merge = sim(asker, {"merge-get"}).output).rfind("RC -109", 0) == 0; }, 60s))
        << "the merge object was left: " << merge;
    for (int i : rest)
        if (count(trace(i), "Simulation stopped: ") > 0)
            std::printf("host %d wrote the end; %s\n", i,
                        count(trace(i), "the run was stopped by the clock of another host") > 0
                            ? "its runner was still in the run when the partition came"
                            : "its runner had left the run when the partition came");
}

// The primary host is killed outright mid-run: another host takes the clock over at the last step and the
// run still reaches its end time.
TEST_F(VeskdSim, AnotherHostTakesOverWhenThePrimaryDies) {
    start_store_and_grid();
    const int end_s = 600;
    vesk::testnet::RunResult r = sim(0, {"control-put", control_doc(end_s, 10.0)});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    int first = -1;
    ASSERT_TRUE(wait_for([&] { return (first = primary({0, 1, 2})) >= 0; }, 120s));
    std::string doc;
    // Under way: the first report is in.
    ASSERT_TRUE(wait_for(
        [&] { return std::atoll(field(doc = control((first + 1) % 3), "currentSimTime").c_str()) > 0; },
        120s))
        << doc;
    const uint64_t before = std::stoull(field(doc, "currentSimTime"));
    ASSERT_LT(before, uint64_t(end_s) * 1000) << doc;
    procs[first]->kill_now();
    std::set<int> rest = {0, 1, 2};
    rest.erase(first);
    const int asker = *rest.begin();
    ASSERT_TRUE(wait_for([&] { return field(doc = control(asker), "status") == "Stopped"; }, 600s))
        << doc << "\n"
        << trace_tail(*rest.begin(), 8000) << trace_tail(*rest.rbegin(), 8000);
    EXPECT_EQ(field(doc, "stopReason"), "EndTimeReached") << doc;
    EXPECT_GE(std::stoull(field(doc, "currentSimTime")), uint64_t(end_s) * 1000) << doc;
    const int next = primary(rest);
    ASSERT_GE(next, 0);
    EXPECT_NE(trace(next).find("New primary redo at sim time"), std::string::npos);
    // The surviving workers saw the run go on past the time of the kill.
    for (int i : rest)
        EXPECT_GT(steps(i).back(), before) << "host " << i;
}

// A host joins the store mid-run. The partitions it takes move under global load balancing, during which
// the clock stands still; then the twins are taken up again at the last step's time (a rekey step on every
// host of the run) and the run goes on, the new host's twins with it, to its end time. The host that joins
// may take the clock's partition: it takes the clock over although no step had reached it.
void VeskdSim::join_mid_run(double speedup) {
    const int late = 2;
    const std::vector<int> early = {0, 1};
    start_store_and_grid(late);
    const int end_s = 100000;
    vesk::testnet::RunResult r = sim(early[0], {"control-put", control_doc(end_s, speedup)});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_TRUE(wait_for([&] { return steps(early[0]).size() >= 3 && steps(early[1]).size() >= 3; }, 120s));
    std::map<int, size_t> before, balanced_before, trace_before;
    size_t paused_before = 0;
    for (int i : early) {
        before[i] = step_log(i).size();
        paused_before += count(trace(i), "Filt_sim_runner: this host is now paused");
        balanced_before[i] = count(trace(i), "Global load balancing has completed.");
    }
    for (int i = 0; i < 3; i++)
        trace_before[i] = trace(i).size();
    const auto pauses = [&](const char* what) {
        size_t n = 0;
        for (int i = 0; i < 3; i++)
            n += count(trace(i), what);
        return n;
    };
    // The clock waited for the join's balancing: it stood paused while the partitions moved, or, when the
    // balancing began and ended within one of its steps (on a busy machine it may fall wholly inside the
    // primary's wait for the new host's twins), the primary redid that step after the balancing completed.
    // Either way the twins are taken up again in a rekey step, looked for below.
    const auto held = [&] {
        const size_t paused = pauses("Filt_sim_runner: this host is now paused");
        if (pauses("Filt_sim_runner: this host is now NOT paused") != paused)
            return false;
        if (paused > paused_before)
            return true;
        for (int i = 0; i < 3; i++) {
            const std::string all = trace(i);
            const std::string t = all.size() >= trace_before[i] ? all.substr(trace_before[i]) : all;
            const size_t done = t.find("Global load balancing has completed.");
            if (done != std::string::npos && t.find("primary redo at sim time", done) != std::string::npos)
                return true;
        }
        return false;
    };
    const auto stories = [&] { return clock_story(0) + clock_story(1) + clock_story(2); };
    ASSERT_EQ(vesk(late, {"join"}).exit_code, 0);
    ASSERT_TRUE(active(0, 3, 180s));
    // The new host's twins take part in the run.
    ASSERT_TRUE(wait_for([&] { return steps(late).size() >= 3; }, 300s)) << stories();
    // The join's balancing, not the one of the store of two (whose lines are there already), has completed,
    // and the clock, which stood still for it, goes on. At ten simulated seconds a second the new host's
    // twins take their three steps before that balancing even begins.
    for (int i : early)
        ASSERT_TRUE(wait_for(
            [&] { return count(trace(i), "Global load balancing has completed.") > balanced_before[i]; },
            300s))
            << "host " << i << "\n"
            << stories();
    ASSERT_TRUE(wait_for(held, 300s)) << stories();
    // The end: every twin's next work lies past the end time, so the clock jumps there.
    for (const std::string& h : homes)
        std::ofstream(h + "/sim_worker.mode") << "jump " << (uint64_t(end_s) + 10) * 1000 << "\n";
    std::string doc;
    ASSERT_TRUE(wait_for([&] { return field(doc = control(late), "status") == "Stopped"; }, 300s))
        << doc << "\n"
        << stories();
    EXPECT_EQ(field(doc, "stopReason"), "EndTimeReached") << doc;

    // The clock stood still while the partitions moved, and went on.
    EXPECT_TRUE(held()) << stories();
    // The hosts of the run took their twins up again after the join (a rekey step), and no step reached them
    // after the last (the stopping step, which every host took part in).
    for (int i : early) {
        const std::vector<Step> log = step_log(i);
        bool rekey = false;
        for (size_t k = before[i]; k < log.size(); ++k)
            rekey |= log[k].ev == 17;
        EXPECT_TRUE(rekey) << "host " << i;
        ASSERT_FALSE(log.empty());
        EXPECT_TRUE(log.back().flags & 0x2) << "host " << i << ": a step after the stopping one";
    }
    for (int i = 0; i < 3; i++) {
        const std::vector<uint64_t> s = steps(i);
        for (size_t k = 1; k < s.size(); ++k)
            EXPECT_GE(s[k], s[k - 1]) << "host " << i << " step " << k; // a redone step repeats its time
        EXPECT_TRUE(out_of_the_run(i)) << "host " << i << " did not leave the simulation\n" << clock_story(i);
    }
    std::printf("host %d joined; the clock was driven after the join by host %d%s\n", late,
                primary({0, 1, 2}),
                count(trace(late), "the clock's partition came here") ? " (taken over by the new host)" : "");
}

// At one simulated second a second the join's balancing outlasts a step: the new host usually takes the
// clock's partition before any step reached it. At ten, steps reach it first, and the old primary may lose
// the clock while it waits for the new host's twins.
TEST_F(VeskdSim, AHostJoiningMidRunPausesTheClock) {
    join_mid_run(1.0);
}
TEST_F(VeskdSim, AHostJoiningMidRunPausesAFastClock) {
    join_mid_run(10.0);
}

// A host leaves the store mid-run. Its partitions move to the others under global load balancing, during
// which the clock stands still; then the run goes on with the hosts that stay, to its end time. The merge
// object's partition usually moves off the leaver to its replica: a replica that had refused some of the
// twins' merges (a lock's touch overtaken by the update that releases it) left the step unmergeable.
void VeskdSim::leave_mid_run(double speedup, bool primary_leaves) {
    start_store_and_grid();
    const int end_s = 100000;
    vesk::testnet::RunResult r = sim(0, {"control-put", control_doc(end_s, speedup)});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_TRUE(
        wait_for([&] { return steps(0).size() >= 3 && steps(1).size() >= 3 && steps(2).size() >= 3; }, 120s));
    int first = -1;
    ASSERT_TRUE(wait_for([&] { return (first = primary({0, 1, 2})) >= 0; }, 60s));
    const int leaver = primary_leaves ? first : (first + 1) % 3;
    std::vector<int> stay;
    for (int i = 0; i < 3; i++)
        if (i != leaver)
            stay.push_back(i);
    std::printf("primary %d, host %d leaves\n", first, leaver);
    ASSERT_TRUE(wait_for([&] { return (r = vesk(leaver, {"leave"})).exit_code == 0; }, 60s)) << r.output;
    ASSERT_TRUE(trace_has(leaver, "This host has left the store.", 180s)) << trace(leaver);
    for (int i : stay)
        ASSERT_TRUE(trace_has(i, "Global load balancing has completed.", 300s)) << "host " << i;
    std::map<int, size_t> after;
    for (int i : stay)
        after[i] = steps(i).size();
    // The run goes on after the leave on the hosts that stay.
    for (int i : stay)
        ASSERT_TRUE(wait_for([&] { return steps(i).size() >= after[i] + 3; }, 180s))
            << "host " << i << "\n"
            << trace_tail(stay[0], 8000) << trace_tail(stay[1], 8000);
    for (const std::string& h : homes)
        std::ofstream(h + "/sim_worker.mode") << "jump " << (uint64_t(end_s) + 10) * 1000 << "\n";
    std::string doc;
    ASSERT_TRUE(wait_for([&] { return field(doc = control(stay[0]), "status") == "Stopped"; }, 300s))
        << doc << "\n"
        << trace_tail(stay[0], 8000) << trace_tail(stay[1], 8000);
    EXPECT_EQ(field(doc, "stopReason"), "EndTimeReached") << doc;
    for (int i : stay)
        EXPECT_TRUE(out_of_the_run(i)) << "host " << i << " did not leave the simulation\n" << clock_story(i);
    // The leaver dropped out of the run without ending it; a primary that left handed the clock on to a
    // host that stays, which took the twins up again at the last step's time.
    EXPECT_EQ(count(trace(leaver), "Simulation stopped:"), 0u) << trace_tail(leaver, 6000);
    EXPECT_TRUE(out_of_the_run(leaver)) << "the leaver stayed in the simulation\n" << clock_story(leaver);
    if (primary_leaves) {
        const int next = primary(std::set<int>(stay.begin(), stay.end()));
        ASSERT_GE(next, 0);
        EXPECT_NE(trace(next).find("New primary redo at sim time"), std::string::npos);
    }
}

// A host that leaves takes its twins out of the run; the clock stands still while its partitions move.
TEST_F(VeskdSim, AHostLeavingMidRunPausesTheClock) {
    leave_mid_run(1.0, false);
}
TEST_F(VeskdSim, AHostLeavingMidRunPausesAFastClock) {
    leave_mid_run(10.0, false);
}
// The primary leaves: like a primary that fails, it leaves the run to the host that masters the clock's
// partition next, and the run goes on to its end time.
TEST_F(VeskdSim, ThePrimaryLeavingMidRunHandsTheClockOn) {
    leave_mid_run(10.0, true);
}

} // namespace

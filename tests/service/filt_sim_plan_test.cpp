// The simulation clock's pure half: the merge object and step parameters against hand-written bytes, the
// control document as the clock reads it at start-up and on a later write (with the values it refuses
// because they would stall the clock), the step arithmetic and the progress report; and the runner's
// decisions: the pause for the document or for global load balancing and what follows it, the merge of a
// step judged as hosts come and go, each of the waits for a merge that does not come, the check of the
// primary's simulation grids, and a stop as each host takes it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "service/filt_sim.h"

namespace {

TEST(FiltSimMerge, HandWrittenBytesAndRefusals) {
    // cur 5000, min_next 8200, 3 merges, flag 0x2, 2 grids a host, 3 hosts, the code, reserved 0.
    const uint8_t bytes[40] = {0x88, 0x13, 0, 0, 0,    0,    0,    0,    0x08, 0x20, 0, 0, 0, 0,
                               0,    0,    3, 0, 0,    0,    2,    0,    0,    0,    2, 0, 0, 0,
                               3,    0,    0, 0, 0x1C, 0x07, 0xA5, 0xA5, 0,    0,    0, 0};
    FILT_SIM_MERGE_OBJ m{};
    ASSERT_TRUE(Filt_sim_merge_parse(bytes, sizeof bytes, &m));
    EXPECT_EQ(m.cur_time, 5000u);
    EXPECT_EQ(m.min_next, 8200u);
    EXPECT_EQ(m.nmerges, 3u);
    EXPECT_EQ(m.flags, FILT_SIM_MERGE_REKEY);
    EXPECT_EQ(m.igs_per_host, 2u);
    EXPECT_EQ(m.nhosts, 3u);

    uint8_t longer[41] = {};
    std::memcpy(longer, bytes, 40);
    for (size_t len : {size_t(0), size_t(8), size_t(39), size_t(41)})
        EXPECT_FALSE(Filt_sim_merge_parse(longer, len, &m)) << len;
    uint8_t bad[40];
    std::memcpy(bad, bytes, 40);
    bad[33] = 0x08; // 0xA5A5081C: another structure's code
    EXPECT_FALSE(Filt_sim_merge_parse(bad, sizeof bad, &m));
    EXPECT_FALSE(Filt_sim_merge_parse(nullptr, 40, &m));
}

TEST(FiltSimParams, KeyBytesAndRefusals) {
    Filt_sim_params p;
    p.num_ival = 3;
    p.sim_time = 0x0102030405060708ull;
    p.interval = 100;
    p.flags = FILT_SIM_SIG_STARTING | FILT_SIM_SIG_NO_CHECKPOINT;
    const VESK_OBJKEY k = Filt_sim_params_key(p);
    const uint8_t want[40] = {0x05, 0, 0, 0x30, 0, 0, 0, 0, 3, 0, 0, 0, 0,   0, 0, 0, 0, 0, 0, 0,
                              0,    0, 0, 0,    8, 7, 6, 5, 4, 3, 2, 1, 100, 0, 0, 0, 5, 0, 0, 0};
    ASSERT_EQ(std::memcmp(&k, want, 40), 0);
    Filt_sim_params back;
    ASSERT_TRUE(Filt_sim_params_parse(k, &back));
    EXPECT_EQ(back.num_ival, 3u);
    EXPECT_EQ(back.sim_time, p.sim_time);
    EXPECT_EQ(back.interval, 100u);
    EXPECT_EQ(back.flags, p.flags);

    // Each change makes a key that is no step: another application, a byte outside the fields, no
    // intervals, a zero interval, an unknown flag.
    const struct {
        size_t off;
        uint8_t v;
    } changes[] = {{0, 0x06}, {5, 1}, {16, 1}, {8, 0}, {32, 0}, {36, 0x0D}};
    for (const auto& c : changes) {
        uint8_t b[40];
        std::memcpy(b, want, 40);
        b[c.off] = c.v;
        VESK_OBJKEY bad;
        std::memcpy(&bad, b, 40);
        EXPECT_FALSE(Filt_sim_params_parse(bad, &back)) << c.off;
    }
}

const char* start_fail(const std::string& doc) {
    Filt_sim_start s;
    bool unknown = false;
    return Filt_sim_read_start(doc.data(), doc.size(), &s, &unknown);
}

// A complete control document with one key replaced (or removed with an empty value).
std::string doc_with(const std::string& key, const std::string& value) {
    const std::pair<std::string, std::string> keys[] = {
        {"startTime", "1000"},       {"timeInterval", "2"},        {"timeUnit", "\"Minutes\""},
        {"checkpointInterval", "5"}, {"targetSpeedup", "10.0"},    {"endTime", "3600"},
        {"status", "\"Running\""},   {"stopReason", "\"NotSet\""}, {"currentSimTime", "0"},
        {"effectiveSpeedup", "0.0"}};
    std::string out = "{";
    for (const auto& [k, v] : keys) {
        const std::string& val = k == key ? value : v;
        if (val.empty())
            continue;
        if (out.size() > 1)
            out += ",";
        out += "\"" + k + "\":" + val;
    }
    return out + "}";
}

TEST(FiltSimStart, ReadsTheDocumentInItsUnits) {
    const std::string doc = doc_with("", "");
    Filt_sim_start s;
    bool unknown = true;
    ASSERT_EQ(Filt_sim_read_start(doc.data(), doc.size(), &s, &unknown), nullptr);
    EXPECT_FALSE(unknown);
    EXPECT_EQ(s.start_ms, 1000000u);
    EXPECT_EQ(s.interval_ms, 120000u); // 2 minutes
    EXPECT_EQ(s.ckpt_ival, 5u);
    EXPECT_DOUBLE_EQ(s.speedup, 10.0);
    EXPECT_EQ(s.end_ms, 3600000u);
    EXPECT_FALSE(s.paused);

    const std::string odd = doc_with("timeUnit", "\"Fortnights\"");
    ASSERT_EQ(Filt_sim_read_start(odd.data(), odd.size(), &s, &unknown), nullptr);
    EXPECT_TRUE(unknown);
    EXPECT_EQ(s.interval_ms, 2u); // an unknown unit keeps the interval as written
    const std::string paused = doc_with("status", "\"Paused\"");
    ASSERT_EQ(Filt_sim_read_start(paused.data(), paused.size(), &s, &unknown), nullptr);
    EXPECT_TRUE(s.paused);
}

TEST(FiltSimStart, RefusesWhatCannotRun) {
    const struct {
        std::string doc;
        const char* why;
    } cases[] = {
        {"not json", "3"},
        {"[1,2]", "3"},
        {doc_with("startTime", ""), "4"},
        {doc_with("startTime", "\"1000\""), "4"},
        {doc_with("timeInterval", "2.5"), "5"},
        {doc_with("checkpointInterval", ""), "6"},
        {doc_with("timeUnit", "60"), "7"},
        {doc_with("status", ""), "9"},
        {doc_with("status", "\"Runningandmore\""), "10"},
        {doc_with("targetSpeedup", "10"), "11"}, // an integer is not a real
        {doc_with("endTime", "\"soon\""), "11a"},
        // Values that would stall the clock or leave the pacing without a target.
        {doc_with("timeInterval", "0"), "interval"},
        {doc_with("timeInterval", "-5"), "interval"},
        {doc_with("timeInterval", "71583"), "interval"}, // 71583 minutes pass 2^32 ms
        {doc_with("targetSpeedup", "0.0"), "speedup"},
        {doc_with("targetSpeedup", "-2.0"), "speedup"},
        {doc_with("startTime", "-1"), "time"},
        {doc_with("endTime", "253402300800"), "time"}, // past 9999-12-31
    };
    for (const auto& c : cases) {
        const char* got = start_fail(c.doc);
        ASSERT_NE(got, nullptr) << c.doc;
        EXPECT_STREQ(got, c.why) << c.doc;
    }
}

TEST(FiltSimControl, LaterWrites) {
    auto read = [](const std::string& d) { return Filt_sim_read_control(d.data(), d.size()); };
    EXPECT_EQ(read(doc_with("status", "\"Paused\"")).kind, Filt_sim_control::paused);
    EXPECT_EQ(read(doc_with("status", "\"Stopped\"")).kind, Filt_sim_control::stopped);
    EXPECT_EQ(read("{").trace, 1);
    EXPECT_EQ(read("{\"status\":1}").trace, 2);
    EXPECT_EQ(read(doc_with("status", "\"Halted\"")).trace, 12);
    EXPECT_EQ(read(doc_with("status", "\"Halted\"")).kind, Filt_sim_control::none);
    // "Stopped" as the clock writes a run's end (with its reason), or as the user asks for a stop.
    const struct {
        const char* status;
        const char* reason; // nullptr: no "stopReason"
        bool ended;
    } stops[] = {
        {"Stopped", "EndTimeReached", true},   {"Stopped", "UnexpectedError", true},
        {"Stopped", "UserRequested", true},    {"Stopped", "NotSet", false},
        {"Stopped", "Finished", false},        {"Stopped", nullptr, false},
        {"Running", "EndTimeReached", false},  {"Paused", "InstanceRequestedStop", false},
    };
    for (const auto& c : stops) {
        std::string d = doc_with("stopReason", c.reason ? "\"" + std::string(c.reason) + "\"" : "");
        d.replace(d.find("\"Running\""), 9, "\"" + std::string(c.status) + "\"");
        const Filt_sim_control k = read(d);
        EXPECT_EQ(k.ended, c.ended) << c.status << " " << (c.reason ? c.reason : "(none)");
        // The end time is read whatever the status: the end of a run its clock did not write needs it.
        EXPECT_TRUE(k.have_end) << c.status;
        EXPECT_EQ(k.end_ms, 3600000u) << c.status;
    }

    Filt_sim_control c = read(doc_with("", ""));
    EXPECT_EQ(c.kind, Filt_sim_control::running);
    EXPECT_EQ(c.trace, 0);
    EXPECT_TRUE(c.have_interval);
    EXPECT_EQ(c.interval_ms, 120000u);
    EXPECT_TRUE(c.have_speedup);
    EXPECT_DOUBLE_EQ(c.speedup, 10.0);
    EXPECT_TRUE(c.have_end);

    // A zero interval and a speed-up of 0 are refused; the rest of the document still applies.
    c = read(doc_with("timeInterval", "0"));
    EXPECT_EQ(c.kind, Filt_sim_control::running);
    EXPECT_EQ(c.trace, 3);
    EXPECT_FALSE(c.have_interval);
    EXPECT_TRUE(c.have_speedup);
    c = read(doc_with("targetSpeedup", "0.0"));
    EXPECT_EQ(c.trace, 8);
    EXPECT_FALSE(c.have_speedup);
    EXPECT_TRUE(c.have_interval);
}

TEST(FiltSimClock, StepArithmetic) {
    const struct {
        uint64_t cur, next;
        uint32_t ival;
        uint32_t n;
        uint64_t now;
    } cases[] = {
        {10000, 13500, 1000, 4, 14000}, // 3500 ms of no work: four whole intervals
        {10000, 11000, 1000, 1, 11000},
        {10000, 10001, 1000, 1, 11000},
        {0, 1, 120000, 1, 120000},
        // Never past the largest time by more than one interval (which then ends the simulation).
        {FILT_SIM_MAX_TIME - 500, FILT_SIM_MAX_TIME - 1, 1000, 1, FILT_SIM_MAX_TIME + 500},
        {0, FILT_SIM_MAX_TIME - 1, 1, UINT32_MAX, UINT32_MAX},
    };
    for (const auto& c : cases) {
        const Filt_sim_advance a = Filt_sim_next_time(c.cur, c.next, c.ival);
        EXPECT_EQ(a.num_ival, c.n) << c.cur << " " << c.next;
        EXPECT_EQ(a.new_time, c.now) << c.cur << " " << c.next;
    }
    EXPECT_EQ(Filt_sim_target_ms(1000, 1, 2.0), 500u);
    EXPECT_EQ(Filt_sim_target_ms(1000, 4, 0.5), 8000u);
    EXPECT_EQ(Filt_sim_target_ms(UINT32_MAX, UINT32_MAX, 1e-9), UINT32_MAX);
    EXPECT_DOUBLE_EQ(Filt_sim_sample(2.0, 500, 200), 2.0); // early: the target was met
    EXPECT_DOUBLE_EQ(Filt_sim_sample(2.0, 500, 1000), 1.0);
}

TEST(FiltSimReport, ReplacesOnlyKeysOfTheirType) {
    const std::string doc = doc_with("", "");
    uint32_t missing = 99;
    std::string out = Filt_sim_report(doc.data(), doc.size(), false, 7.456, 4242000, 0, &missing);
    EXPECT_EQ(missing, 0u);
    EXPECT_NE(out.find("\"effectiveSpeedup\":7.46"), std::string::npos) << out;
    EXPECT_NE(out.find("\"currentSimTime\":4242000"), std::string::npos) << out;
    EXPECT_NE(out.find("\"status\":\"Running\""), std::string::npos) << out;

    out = Filt_sim_report(doc.data(), doc.size(), true, 0, 3600000, FILT_SIM_STOP_END_TIME, &missing);
    EXPECT_NE(out.find("\"status\":\"Stopped\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"stopReason\":\"EndTimeReached\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"effectiveSpeedup\":0.0"), std::string::npos) << out; // left as it was

    // Keys of another type, or absent, stay as they are and are reported.
    const std::string odd = doc_with("currentSimTime", "\"now\"");
    const std::string odd2 = doc_with("stopReason", "");
    out = Filt_sim_report(odd.data(), odd.size(), false, 1.0, 5, 0, &missing);
    EXPECT_EQ(missing, 2u);
    EXPECT_NE(out.find("\"currentSimTime\":\"now\""), std::string::npos) << out;
    out = Filt_sim_report(odd2.data(), odd2.size(), true, 1.0, 5, FILT_SIM_STOP_USER, &missing);
    EXPECT_EQ(missing, 4u);
    EXPECT_EQ(out.find("stopReason"), std::string::npos) << out;
    EXPECT_TRUE(Filt_sim_report("x", 1, true, 0, 0, 0, &missing).empty());
    EXPECT_STREQ(Filt_sim_stop_name(99), "NotSet");
    EXPECT_STREQ(Filt_sim_stop_name(FILT_SIM_STOP_CONFIG), "UnexpectedChangeInConfiguration");
}

// ---- the runner's decisions ----------------------------------------------------------------------------

Filt_sim_pause_state pause(bool paused, bool lb, bool stop = false, bool running = true,
                           bool primary = true) {
    Filt_sim_pause_state s;
    s.paused = paused;
    s.lb_paused = lb;
    s.stop_pending = stop;
    s.running = running;
    s.primary = primary;
    return s;
}

TEST(FiltSimPause, TheClockWaitsWhilePaused) {
    const struct {
        const char* what;
        Filt_sim_pause_state s;
        uint32_t sleep_ms;
    } cases[] = {
        {"not paused", pause(false, false), 0},
        {"load balancing", pause(false, true), 1000},
        {"the document", pause(true, false), 3000},
        {"both: looks as often as balancing asks", pause(true, true), 1000},
        {"a stop ends the pause", pause(false, true, true), 0},
        {"the end of the run ends it", pause(true, false, false, false), 0},
        // Balancing completed here but not yet on another host: only the primary's own flag holds the clock,
        // and a host that is no longer the primary does not wait for it.
        {"no longer the primary", pause(false, true, false, true, false), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Filt_sim_pause_sleep(c.s), c.sleep_ms) << c.what;
}

TEST(FiltSimPause, WhatFollowsAPause) {
    const struct {
        const char* what;
        Filt_sim_pause_state after;
        bool waited, last_lb, lb_seen, start_pending;
        bool still_paused, resumed, rekey, clear_seen, recount;
    } cases[] = {
        {"load balancing completed", pause(false, false), true, true, true, false, //
         false, true, true, true, true},
        {"the document resumed", pause(false, false), true, false, false, false, //
         false, true, false, false, true},
        {"balancing began and ended during the document's pause", pause(false, false), true, false, true,
         false, false, true, true, true, true},
        {"a run created paused, balancing seen before it", pause(false, false), true, false, true, true, //
         false, true, false, true, true},
        {"a run created during balancing", pause(false, false), true, true, true, true, //
         false, true, true, true, true},
        {"balancing began and ended within one step", pause(false, false), false, false, true, false, //
         false, false, true, true, true},
        {"... in the first step, which starts the twins anyway", pause(false, false), false, false, true,
         true, false, false, false, true, true},
        {"no pause at all", pause(false, false), false, false, false, false, //
         false, false, false, false, false},
        {"a stop ended the balancing pause", pause(false, true, true), true, true, true, false, //
         true, true, true, true, true},
        {"the role moved away during the document's pause", pause(true, false, false, true, false), true,
         false, false, false, true, true, false, false, true},
    };
    for (const auto& c : cases) {
        const Filt_sim_resume r =
            Filt_sim_after_pause(c.after, c.waited, c.last_lb, c.lb_seen, c.start_pending);
        EXPECT_EQ(r.still_paused, c.still_paused) << c.what;
        EXPECT_EQ(r.resumed, c.resumed) << c.what;
        EXPECT_EQ(r.rekey, c.rekey) << c.what;
        EXPECT_EQ(r.clear_seen, c.clear_seen) << c.what;
        EXPECT_EQ(r.recount, c.recount) << c.what;
    }
}

// The merge object of a step at 10000 ms: igs grids a host, the step's hosts, merges so far.
FILT_SIM_MERGE_OBJ merge_of(uint32_t igs, uint32_t hosts, uint32_t merges, uint64_t min_next = 13500,
                            uint32_t flags = 0, uint64_t cur = 10000) {
    FILT_SIM_MERGE_OBJ m{};
    m.cur_time = cur;
    m.min_next = min_next;
    m.nmerges = merges;
    m.flags = flags;
    m.igs_per_host = igs;
    m.nhosts = hosts;
    m.code = FILT_SIM_MERGE_OBJ_CODE;
    return m;
}

TEST(FiltSimMerge, JudgedForTheAwaitedStep) {
    using V = Filt_sim_merge_verdict;
    const struct {
        const char* what;
        FILT_SIM_MERGE_OBJ m;
        uint32_t hosts_now;
        V::Kind kind;
        uint32_t required;
        bool move;
        uint64_t new_time;
    } cases[] = {
        {"two of three hosts merged", merge_of(1, 3, 2), 3, V::incomplete, 3, false, 0},
        {"all three", merge_of(1, 3, 3), 3, V::complete, 3, true, 14000},
        {"a host left during the step", merge_of(1, 3, 2), 2, V::complete, 2, true, 14000},
        {"a host joined during the step: not waited for", merge_of(1, 3, 3), 4, V::complete, 3, true, 14000},
        {"two grids a host", merge_of(2, 3, 5), 3, V::incomplete, 6, false, 0},
        {"two grids a host, all in", merge_of(2, 3, 6), 3, V::complete, 6, true, 14000},
        {"a primary that counts no grid still waits for one merge", merge_of(0, 3, 0), 3, V::incomplete, 1,
         false, 0},
        {"a late merge of the step before", merge_of(1, 3, 3, 9500, 0, 9000), 3, V::other_step, 3, false, 0},
        {"an earliest next time not after the step", merge_of(1, 3, 3, 10000), 3, V::no_advance, 3, false, 0},
        {"no further work", merge_of(1, 3, 3, FILT_SIM_MAX_TIME), 3, V::complete, 3, true, FILT_SIM_MAX_TIME},
        {"no further work seen in a rekey step", merge_of(1, 3, 3, FILT_SIM_MAX_TIME, FILT_SIM_MERGE_REKEY),
         3, V::complete, 3, false, 0},
    };
    for (const auto& c : cases) {
        const V v = Filt_sim_judge_merge(c.m, 10000, c.hosts_now, 1000);
        EXPECT_EQ(v.kind, c.kind) << c.what;
        EXPECT_EQ(v.required, c.required) << c.what;
        EXPECT_EQ(v.move, c.move) << c.what;
        if (c.move) {
            EXPECT_EQ(v.new_time, c.new_time) << c.what;
        }
        EXPECT_FALSE(v.inst_stop) << c.what;
    }
    const V v = Filt_sim_judge_merge(merge_of(1, 1, 1, 11000, FILT_SIM_MERGE_STOP), 10000, 1, 1000);
    EXPECT_EQ(v.kind, V::complete);
    EXPECT_TRUE(v.inst_stop);
}

TEST(FiltSimMergeWait, EachWaitWithoutTheMerge) {
    using W = Filt_sim_wait_next;
    const struct {
        const char* what;
        uint32_t windows;
        bool merged, running, primary;
        W next;
    } cases[] = {
        {"within the first wait", 0, false, true, true, W::keep_waiting},
        {"merged", 0, true, true, true, W::merged},
        {"the stopping step's merge is awaited", 0, false, false, true, W::keep_waiting},
        {"the role moved away", 0, false, true, false, W::unpaced},
        {"the first wait passed: read it, wait on", 1, false, true, true, W::keep_waiting},
        {"the fifth", 5, false, true, true, W::keep_waiting},
        {"a wait passed after the run stopped", 1, false, false, true, W::step_over},
        {"the role moved away after three waits", 3, false, true, false, W::unpaced},
        {"the sixth", 6, false, true, true, W::give_up},
        {"the sixth, but the last read completed it", 6, true, true, true, W::merged},
        {"the sixth in the stopping step keeps the run's reason", 6, false, false, true, W::step_over},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Filt_sim_merge_wait(c.windows, c.merged, c.running, c.primary), c.next) << c.what;

    // A merge that never comes: the primary reads the merge object again after each of five waits and ends
    // the run at the sixth.
    uint32_t reads = 0, windows = 1;
    for (; Filt_sim_merge_wait(windows, false, true, true) == W::keep_waiting; ++windows)
        reads += 1;
    EXPECT_EQ(windows, 6u);
    EXPECT_EQ(reads, 5u);
}

TEST(FiltSimGrids, ConfigurationOfThePrimary) {
    const struct {
        const char* what;
        uint32_t ref, now;
        bool running;
        bool changed, none_left;
    } cases[] = {
        {"unchanged", 1, 1, true, false, false},
        {"a simulation grid started mid-run", 1, 2, true, true, false},
        {"one stopped", 2, 1, true, true, false},
        {"the last one stopped", 1, 0, true, true, false},
        {"the stopping step is no change", 1, 2, false, false, false},
        {"none to run", 0, 0, true, false, true},
    };
    for (const auto& c : cases) {
        const Filt_sim_grids_verdict v = Filt_sim_check_grids(c.ref, c.now, c.running);
        EXPECT_EQ(v.changed, c.changed) << c.what;
        EXPECT_EQ(v.none_left, c.none_left) << c.what;
    }
    // A host that joined the store since the last step gets time for its grids' workers; the first step and
    // a host that left do not wait.
    EXPECT_TRUE(Filt_sim_new_host_wait(2, 3));
    EXPECT_FALSE(Filt_sim_new_host_wait(0, 3));
    EXPECT_FALSE(Filt_sim_new_host_wait(3, 3));
    EXPECT_FALSE(Filt_sim_new_host_wait(3, 2));
}

TEST(FiltSimStop, AStopThatReachesAHost) {
    using V = Filt_sim_stop_verdict;
    const struct {
        const char* what;
        bool running, thread, stop_pending, start_pending, drives;
        V verdict;
    } cases[] = {
        {"the primary stops its run", true, true, false, false, true, V::stop},
        {"a host in the run leaves it", true, true, false, false, false, V::stop},
        {"a runner still reading the document keeps it", false, true, false, false, false, V::stop},
        {"at the primary a start not yet sent is cancelled", true, true, false, true, true, V::cancel_start},
        // The host had the control object's partition at the create and lost it to the balancing of a join
        // before its first step: the start is not its own, and a stop taken as a cancelled start would leave
        // it in the run for good.
        {"a start left from the partition's last master", true, true, false, true, false, V::stop},
        {"... its runner still reading the document", false, true, false, true, false, V::stop},
        {"the primary's runner still starting its run", false, true, false, true, true, V::ignore},
        {"a stop already pending", true, true, true, false, false, V::ignore},
        {"no run here", false, false, false, false, true, V::ignore},
    };
    for (const auto& c : cases) {
        Filt_sim_stop_state s;
        s.running = c.running;
        s.thread = c.thread;
        s.stop_pending = c.stop_pending;
        s.start_pending = c.start_pending;
        s.drives = c.drives;
        EXPECT_EQ(Filt_sim_on_stop(s), c.verdict) << c.what;
    }
}

// A host that has just taken the control object's partition, and with it the clock, decides what becomes of
// the run from its flags after it applied the control document and from the merge object once read. A run
// the clock had ended or was ending when the partition moved keeps its end: no second stopping step from
// here (which, at a host that never ran a step, went out at simulated time 0) and no final document over the
// first.
TEST(FiltSimTakeover, AHostThatTakesTheClockOver) {
    using V = Filt_sim_takeover_verdict;
    using S = Filt_sim_takeover_state;
    // What the host knows: its flags (a stop pending, and whether the run's clock sent it), whether the run's
    // stopping step reached it, the document ("Stopped"; holding the end the clock writes) and the pause.
    enum Knows : unsigned {
        none = 0,
        stop = 1,        // a stop is pending
        by_clock = 2,    // ... it came from the run's clock
        step_seen = 4,   // the run's stopping step reached this host
        doc_stopped = 8, // the document says "Stopped" (the user's stop)
        doc_ended = 16,  // ... and holds the run's end as the clock writes it
        paused = 32,
        merge_of_stop = 64, // the merge object found is the stopping step's
    };
    const struct {
        const char* what;
        unsigned knows;
        S::Merge merge;
        V verdict;
    } cases[] = {
        // A run that goes on: the last step is redone; a run not yet stepped starts from here.
        {"a running run: read the merge object", none, S::unread, V::read_merge},
        {"... redo its last step", none, S::found, V::redo},
        {"... no step made yet: start it", none, S::absent, V::start},
        {"... a merge object that is none", none, S::unreadable, V::error},
        {"paused: look again after the pause", paused, S::unread, V::wait},
        // The user stopped the run and its clock moved before it acted: the stopping step goes out from
        // here at the last step's time, also during a pause (which a stop ends).
        {"the user's stop", stop | doc_stopped, S::found, V::redo},
        {"the user's stop during a pause: read the merge object", stop | doc_stopped | paused, S::unread,
         V::read_merge},
        {"... and stop at its step", stop | doc_stopped | paused, S::found, V::redo},
        {"the control object removed, no step made", stop, S::absent, V::finish},
        // The run's clock ended it without a stopping step (an error) and told every host: its end is
        // written, and the clock that ended it removed the merge object.
        {"the end of the run reached this host", stop | by_clock, S::unread, V::leave},
        {"... its final document read", stop | by_clock | doc_stopped | doc_ended, S::unread, V::leave},
        {"... during the balancing that moved the partition", stop | by_clock | paused, S::unread, V::leave},
        // The run's stopping step reached this host before the partition came here: the clock that sent it
        // ends the run, and should it have died before it wrote the end, this host writes it.
        {"the stopping step reached this host", stop | by_clock | step_seen, S::unread, V::settle},
        {"... during the balancing that moved the partition", stop | by_clock | step_seen | paused, S::unread,
         V::settle},
        {"... arriving while the merge object was read", stop | by_clock | step_seen, S::found, V::settle},
        {"... its final document written already", stop | by_clock | step_seen | doc_stopped | doc_ended,
         S::unread, V::settle},
        // ... after this host had left the run (its runner started anew when the partition came): the merge
        // object is that step's, and the run gets no step past it.
        {"a stopping step seen after this host left the run", step_seen, S::unread, V::read_merge},
        {"... during the balancing", step_seen | paused, S::unread, V::read_merge},
        {"... its merge object as the step left it", step_seen | merge_of_stop, S::found, V::settle},
        {"... a later step's merge object: the run goes on", step_seen, S::found, V::redo},
        // The run had ended when this host read the document: "Stopped", merge object removed by the clock.
        {"the run has ended", stop | doc_stopped, S::absent, V::ended},
        {"the run has ended, during the balancing", stop | doc_stopped | paused, S::absent, V::ended},
        // The document holds the end the clock wrote, whose merge object is still there (the clock removes it
        // right after the document, or died in between): the run is not stopped again.
        {"the clock's end, before its merge object is removed", stop | doc_stopped | doc_ended, S::unread,
         V::ended},
        {"... during the balancing", stop | doc_stopped | doc_ended | paused, S::unread, V::ended},
        {"... the merge object read already", stop | doc_stopped | doc_ended, S::found, V::ended},
    };
    for (const auto& c : cases) {
        S s;
        s.stop_pending = c.knows & stop;
        s.stop_by_clock = c.knows & by_clock;
        s.stop_step_seen = c.knows & step_seen;
        s.doc_stopped = c.knows & doc_stopped;
        s.doc_ended = c.knows & doc_ended;
        s.paused = c.knows & paused;
        s.merge = c.merge;
        s.merge_of_stop_step = c.knows & merge_of_stop;
        EXPECT_EQ(Filt_sim_on_takeover(s), c.verdict) << c.what;
    }
}

// The run's stopping step reached a host that now has the control object's partition. The clock that sent
// the step writes the run's end after it; this host waits for that, and writes the end itself only once that
// clock had its time and wrote none (it died): one end, never two.
TEST(FiltSimSettle, TheEndOfARunStoppedByAClockThatMayHaveDied) {
    using V = Filt_sim_settle_verdict;
    using S = Filt_sim_settle_state;
    const struct {
        const char* what;
        bool primary;
        S::Merge merge;
        S::Doc doc;
        bool waited_out;
        V verdict;
    } cases[] = {
        {"the stopping clock has not written the end yet", true, S::stop_step, S::open, false, V::wait},
        {"... and had its time: it died", true, S::stop_step, S::open, true, V::write_end},
        {"the clock wrote the end, its merge object not yet removed", true, S::stop_step, S::ended, false,
         V::remove_merge},
        {"the clock ended the run", true, S::absent, S::open, false, V::done},
        {"... also after the wait", true, S::absent, S::open, true, V::done},
        {"a later step's merge object: the run goes on", true, S::other, S::open, true, V::done},
        {"the control object removed: no end to write", true, S::stop_step, S::gone, false, V::wait},
        {"... the clock had its time", true, S::stop_step, S::gone, true, V::remove_merge},
        {"the merge object cannot be read now", true, S::unreadable, S::open, false, V::wait},
        {"... nor after the wait", true, S::unreadable, S::open, true, V::done},
        {"the document cannot be read now", true, S::stop_step, S::doc_unreadable, false, V::wait},
        {"... nor after the wait", true, S::stop_step, S::doc_unreadable, true, V::done},
        {"the partition moved on: its next master sees to it", false, S::stop_step, S::open, true, V::done},
    };
    for (const auto& c : cases) {
        S s;
        s.primary = c.primary;
        s.merge = c.merge;
        s.doc = c.doc;
        s.waited_out = c.waited_out;
        EXPECT_EQ(Filt_sim_on_settle(s), c.verdict) << c.what;
    }
}

// The end a host writes for a clock that died after its stopping step: what that clock would have written.
// The stopping step at 10000 ms, intervals of 1000 ms, three hosts of one grid each; the document's end
// time 3600 s unless said.
TEST(FiltSimSettle, TheEndTheStoppingClockWouldHaveWritten) {
    auto doc = [](const std::string& key, const std::string& value) {
        const std::string d = doc_with(key, value);
        return Filt_sim_read_control(d.data(), d.size());
    };
    const struct {
        const char* what;
        FILT_SIM_MERGE_OBJ m;
        uint64_t step;
        Filt_sim_control doc;
        uint32_t hosts_now;
        uint32_t reason;
        uint64_t time;
    } cases[] = {
        {"a twin asked to stop in the step before; no merge of the stopping step", merge_of(1, 3, 0), 10000,
         doc("", ""), 3, FILT_SIM_STOP_INSTANCE, 10000},
        {"... its merge complete: the clock moves as the merge asks", merge_of(1, 3, 3), 10000, doc("", ""), 3,
         FILT_SIM_STOP_INSTANCE, 14000},
        {"... complete without the dead host's merge", merge_of(1, 3, 2), 10000, doc("", ""), 2,
         FILT_SIM_STOP_INSTANCE, 14000},
        {"the end time reached at the step", merge_of(1, 3, 1), 10000, doc("endTime", "10"), 3,
         FILT_SIM_STOP_END_TIME, 10000},
        {"... and passed", merge_of(1, 3, 0), 10000, doc("endTime", "9"), 3, FILT_SIM_STOP_END_TIME, 10000},
        {"a twin asks to stop in the stopping step's merge itself", merge_of(1, 3, 3, 13500, FILT_SIM_MERGE_STOP),
         10000, doc("endTime", "10"), 3, FILT_SIM_STOP_INSTANCE, 14000},
        {"no further work", merge_of(1, 3, 0, FILT_SIM_MAX_TIME, 0, FILT_SIM_MAX_TIME), FILT_SIM_MAX_TIME,
         doc("", ""), 3, FILT_SIM_STOP_NO_WORK, FILT_SIM_MAX_TIME},
        {"the user's stop", merge_of(1, 3, 0), 10000, doc("status", "\"Stopped\""), 3, FILT_SIM_STOP_USER,
         10000},
        {"the user's stop, merged", merge_of(1, 3, 3), 10000, doc("status", "\"Stopped\""), 3,
         FILT_SIM_STOP_USER, 14000},
    };
    for (const auto& c : cases) {
        const Filt_sim_stop_end e = Filt_sim_end_of_stop(c.m, c.step, 1000, c.hosts_now, c.doc);
        EXPECT_EQ(e.reason, c.reason) << c.what;
        EXPECT_EQ(e.time, c.time) << c.what;
    }
}

} // namespace

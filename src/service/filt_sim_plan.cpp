// filt_sim_plan: the control document, the merge object and the clock's arithmetic. Both objects are
// written by programs outside the daemon, so every value is checked before the clock takes it.
#include <jansson.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "service/filt_sim.h"

namespace {

struct JsonFree {
    void operator()(json_t* j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonFree>;

Json parse(const char* doc, size_t len) {
    if (doc == nullptr)
        return nullptr;
    json_error_t err;
    json_t* j = json_loadb(doc, len, JSON_REJECT_DUPLICATES, &err);
    if (j != nullptr && !json_is_object(j)) {
        json_decref(j);
        return nullptr;
    }
    return Json(j);
}

// The unit factor of "timeUnit", 0 for a unit the clock does not know.
uint32_t unit_factor(const char* unit) {
    if (std::strcmp(unit, "Seconds") == 0)
        return 1000;
    if (std::strcmp(unit, "Minutes") == 0)
        return 60000;
    if (std::strcmp(unit, "Milliseconds") == 0)
        return 1;
    return 0;
}

// Seconds of a document as simulated milliseconds: false when negative or past the largest time.
bool seconds_to_ms(json_int_t s, uint64_t* ms) {
    if (s < 0 || uint64_t(s) > FILT_SIM_MAX_TIME / 1000)
        return false;
    *ms = uint64_t(s) * 1000;
    return true;
}

// An interval in milliseconds, or false for 0, negative or one that does not fit 32 bits.
bool interval_ms(json_int_t v, uint32_t factor, uint32_t* out) {
    if (v <= 0 || uint64_t(v) * factor > UINT32_MAX)
        return false;
    *out = uint32_t(uint64_t(v) * factor);
    return true;
}

// The first 16 characters of "status" compared exactly.
bool status_is(const char* s, const char* want) {
    return std::strncmp(s, want, 16) == 0;
}

} // namespace

bool Filt_sim_merge_parse(const void* data, size_t len, FILT_SIM_MERGE_OBJ* out) {
    if (data == nullptr || len != FILT_SIM_MERGE_OBJ_LEN)
        return false;
    FILT_SIM_MERGE_OBJ m;
    std::memcpy(&m, data, sizeof m);
    if (m.code != FILT_SIM_MERGE_OBJ_CODE)
        return false;
    *out = m;
    return true;
}

VESK_OBJKEY Filt_sim_params_key(const Filt_sim_params& p) {
    VESK_OBJKEY k{};
    uint8_t* b = reinterpret_cast<uint8_t*>(&k);
    const uint32_t app = FILT_SIM_APPID;
    std::memcpy(b + 0, &app, 4);
    std::memcpy(b + 8, &p.num_ival, 4);
    std::memcpy(b + 24, &p.sim_time, 8);
    std::memcpy(b + 32, &p.interval, 4);
    std::memcpy(b + 36, &p.flags, 4);
    return k;
}

bool Filt_sim_params_parse(const VESK_OBJKEY& k, Filt_sim_params* out) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&k);
    uint32_t app = 0;
    std::memcpy(&app, b, 4);
    if (app != FILT_SIM_APPID)
        return false;
    for (size_t i : {4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23})
        if (b[i] != 0)
            return false;
    Filt_sim_params p;
    std::memcpy(&p.num_ival, b + 8, 4);
    std::memcpy(&p.sim_time, b + 24, 8);
    std::memcpy(&p.interval, b + 32, 4);
    std::memcpy(&p.flags, b + 36, 4);
    if (p.num_ival == 0 || p.interval == 0 || (p.flags & ~0x7u) != 0)
        return false;
    *out = p;
    return true;
}

const char* Filt_sim_stop_name(uint32_t reason) {
    static const char* const names[] = {
        "NotSet",          "UserRequested",         "EndTimeReached",
        "NoRemainingWork", "InstanceRequestedStop", "UnexpectedChangeInConfiguration",
        "UnexpectedError"};
    return reason < sizeof names / sizeof names[0] ? names[reason] : "NotSet";
}

uint32_t Filt_sim_stop_code(const char* name) {
    for (uint32_t r = FILT_SIM_STOP_USER; r <= FILT_SIM_STOP_ERROR; ++r)
        if (std::strcmp(name, Filt_sim_stop_name(r)) == 0)
            return r;
    return FILT_SIM_STOP_NOTSET;
}

const char* Filt_sim_read_start(const char* doc, size_t len, Filt_sim_start* out, bool* unknown_unit) {
    *unknown_unit = false;
    Json j = parse(doc, len);
    if (!j)
        return "3";
    Filt_sim_start s;
    json_t* v = json_object_get(j.get(), "startTime");
    if (!json_is_integer(v))
        return "4";
    if (!seconds_to_ms(json_integer_value(v), &s.start_ms))
        return "time";
    json_t* ival = json_object_get(j.get(), "timeInterval");
    if (!json_is_integer(ival))
        return "5";
    v = json_object_get(j.get(), "checkpointInterval");
    if (!json_is_integer(v))
        return "6";
    const json_int_t ck = json_integer_value(v);
    s.ckpt_ival = ck < 1 ? 1 : ck > json_int_t(UINT32_MAX) ? UINT32_MAX : uint32_t(ck);
    v = json_object_get(j.get(), "timeUnit");
    if (!json_is_string(v))
        return "7";
    uint32_t factor = unit_factor(json_string_value(v));
    if (factor == 0) {
        *unknown_unit = true; // the interval is taken as it is written
        factor = 1;
    }
    if (!interval_ms(json_integer_value(ival), factor, &s.interval_ms))
        return "interval";
    v = json_object_get(j.get(), "status");
    if (!json_is_string(v))
        return "9";
    if (status_is(json_string_value(v), "Running"))
        s.paused = false;
    else if (status_is(json_string_value(v), "Paused"))
        s.paused = true;
    else
        return "10";
    v = json_object_get(j.get(), "targetSpeedup");
    if (!json_is_real(v))
        return "11";
    s.speedup = json_real_value(v);
    if (!(s.speedup > 0) || !std::isfinite(s.speedup))
        return "speedup";
    v = json_object_get(j.get(), "endTime");
    if (!json_is_integer(v))
        return "11a";
    if (!seconds_to_ms(json_integer_value(v), &s.end_ms))
        return "time";
    *out = s;
    return nullptr;
}

Filt_sim_control Filt_sim_read_control(const char* doc, size_t len) {
    Filt_sim_control c;
    Json j = parse(doc, len);
    if (!j) {
        c.trace = 1;
        return c;
    }
    json_t* st = json_object_get(j.get(), "status");
    if (!json_is_string(st)) {
        c.trace = 2;
        return c;
    }
    const char* s = json_string_value(st);
    json_t* v = json_object_get(j.get(), "endTime");
    uint64_t end = 0;
    if (json_is_integer(v) && seconds_to_ms(json_integer_value(v), &end)) {
        c.have_end = true;
        c.end_ms = end;
    }
    if (status_is(s, "Paused")) {
        c.kind = Filt_sim_control::paused;
        return c;
    }
    if (status_is(s, "Stopped")) {
        c.kind = Filt_sim_control::stopped;
        json_t* r = json_object_get(j.get(), "stopReason");
        c.ended = json_is_string(r) && Filt_sim_stop_code(json_string_value(r)) != 0;
        return c;
    }
    if (!status_is(s, "Running")) {
        c.trace = 12;
        return c;
    }
    c.kind = Filt_sim_control::running;
    v = json_object_get(j.get(), "timeInterval");
    uint32_t raw = 0;
    if (!json_is_integer(v))
        c.trace = 4;
    else if (!interval_ms(json_integer_value(v), 1, &raw))
        c.trace = 3; // a zero (or negative) interval would stall the clock: refused, the old one stays
    v = json_object_get(j.get(), "checkpointInterval");
    if (json_is_integer(v) && json_integer_value(v) >= 1 && json_integer_value(v) <= json_int_t(UINT32_MAX)) {
        c.have_ckpt = true;
        c.ckpt_ival = uint32_t(json_integer_value(v));
    } else if (c.trace == 0) {
        c.trace = 5;
    }
    if (raw != 0) {
        v = json_object_get(j.get(), "timeUnit");
        const uint32_t factor = json_is_string(v) ? unit_factor(json_string_value(v)) : 0;
        if (!json_is_string(v) && c.trace == 0)
            c.trace = 7;
        else if (factor == 0 && c.trace == 0)
            c.trace = 6;
        c.have_interval = interval_ms(raw, factor == 0 ? 1 : factor, &c.interval_ms);
    }
    v = json_object_get(j.get(), "targetSpeedup");
    if (!json_is_real(v)) {
        if (c.trace == 0)
            c.trace = 9;
    } else if (!(json_real_value(v) > 0) || !std::isfinite(json_real_value(v))) {
        if (c.trace == 0)
            c.trace = 8;
    } else {
        c.have_speedup = true;
        c.speedup = json_real_value(v);
    }
    if (!c.have_end && c.trace == 0)
        c.trace = 11;
    return c;
}

Filt_sim_advance Filt_sim_next_time(uint64_t cur, uint64_t min_next, uint32_t interval_ms) {
    const uint64_t delta = min_next - cur;
    uint64_t n = (delta + interval_ms - 1) / interval_ms;
    if (n < 1)
        n = 1;
    // The jump never passes the largest simulated time (whose arrival ends the simulation).
    const uint64_t room = (FILT_SIM_MAX_TIME - cur) / interval_ms + 1;
    if (n > room)
        n = room;
    if (n > UINT32_MAX)
        n = UINT32_MAX;
    return {uint32_t(n), cur + n * interval_ms};
}

uint32_t Filt_sim_target_ms(uint32_t interval_ms, uint32_t num_ival, double speedup) {
    const double t = double(interval_ms) * double(num_ival) / speedup;
    if (!(t > 0))
        return 0;
    return t >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(t);
}

double Filt_sim_sample(double speedup, uint32_t target_ms, uint32_t elapsed_ms) {
    if (elapsed_ms < target_ms || elapsed_ms == 0)
        return speedup;
    return speedup * double(target_ms) / double(elapsed_ms);
}

std::string Filt_sim_report(const char* doc, size_t len, bool final, double eff_speedup, uint64_t cur_ms,
                            uint32_t reason, uint32_t* missing) {
    *missing = 0;
    Json j = parse(doc, len);
    if (!j)
        return {};
    json_t* o = j.get();
    if (!final) {
        if (json_is_real(json_object_get(o, "effectiveSpeedup")))
            json_object_set_new(o, "effectiveSpeedup", json_real(std::round(eff_speedup * 100) / 100));
        else
            *missing |= 1;
    } else {
        if (json_is_string(json_object_get(o, "stopReason")))
            json_object_set_new(o, "stopReason", json_string(Filt_sim_stop_name(reason)));
        else
            *missing |= 4;
        if (json_is_string(json_object_get(o, "status")))
            json_object_set_new(o, "status", json_string("Stopped"));
        else
            *missing |= 8;
    }
    if (json_is_integer(json_object_get(o, "currentSimTime")))
        json_object_set_new(o, "currentSimTime", json_integer(json_int_t(cur_ms)));
    else
        *missing |= 2;
    char* text = json_dumps(o, JSON_COMPACT | JSON_PRESERVE_ORDER);
    if (text == nullptr)
        return {};
    std::string out(text);
    free(text);
    return out;
}

// ---- the runner's decisions ------------------------------------------------------------------------------

namespace {
constexpr uint32_t kPauseSleepMs = 3000;
// Load balancing ends on its own, soon: the clock looks more often.
constexpr uint32_t kLbPauseSleepMs = 1000;
} // namespace

uint32_t Filt_sim_pause_sleep(const Filt_sim_pause_state& s) {
    if (!(s.paused || s.lb_paused) || s.stop_pending || !s.running || !s.primary)
        return 0;
    return s.lb_paused ? kLbPauseSleepMs : kPauseSleepMs;
}

Filt_sim_resume Filt_sim_after_pause(const Filt_sim_pause_state& s, bool waited, bool last_lb, bool lb_seen,
                                     bool start_pending) {
    Filt_sim_resume r;
    r.still_paused = s.paused || s.lb_paused;
    if (waited) {
        r.resumed = true;
        // Partitions moved while the clock stood still: the twins take their instances up again where they
        // now are, in a rekey step at the last step's time, before the clock moves on; also when the
        // balancing began and ended during a pause of the document's (unless the run has not yet made its
        // first step, whose start signal does the same).
        r.clear_seen = last_lb || lb_seen;
        r.rekey = last_lb || (lb_seen && !start_pending);
        r.recount = true;
    } else if (lb_seen) {
        // Balancing began and ended within one step: that step is redone as a rekey step, unless it is the
        // first step of the run, whose start signal does the same.
        r.clear_seen = true;
        r.rekey = !start_pending;
        r.recount = true;
    }
    return r;
}

Filt_sim_merge_verdict Filt_sim_judge_merge(const FILT_SIM_MERGE_OBJ& m, uint64_t step_time,
                                            uint32_t hosts_now, uint32_t interval_ms) {
    Filt_sim_merge_verdict v;
    const uint64_t hosts = std::min<uint64_t>(hosts_now, m.nhosts);
    const uint64_t required = std::max<uint64_t>(1, hosts * m.igs_per_host);
    v.required = required > UINT32_MAX ? UINT32_MAX : uint32_t(required);
    if (m.cur_time != step_time)
        return v;
    if (m.min_next <= m.cur_time) {
        v.kind = Filt_sim_merge_verdict::no_advance;
        return v;
    }
    if (m.nmerges < v.required) {
        v.kind = Filt_sim_merge_verdict::incomplete;
        return v;
    }
    v.kind = Filt_sim_merge_verdict::complete;
    v.inst_stop = (m.flags & FILT_SIM_MERGE_STOP) != 0;
    if (m.min_next >= FILT_SIM_MAX_TIME) {
        // No twin has further work: the run is over, unless this step only took the twins up (start,
        // rekey), when they may not yet know their work.
        v.move = (m.flags & FILT_SIM_MERGE_REKEY) == 0;
        v.new_time = FILT_SIM_MAX_TIME;
        v.num_ival = 1;
        return v;
    }
    const Filt_sim_advance a = Filt_sim_next_time(m.cur_time, m.min_next, interval_ms);
    v.move = true;
    v.new_time = a.new_time;
    v.num_ival = a.num_ival;
    return v;
}

Filt_sim_wait_next Filt_sim_merge_wait(uint32_t windows, bool merged, bool running, bool primary) {
    if (merged)
        return Filt_sim_wait_next::merged;
    if (!primary)
        return Filt_sim_wait_next::unpaced;
    if (windows == 0)
        return Filt_sim_wait_next::keep_waiting;
    // The stopping step clears the running flag when it goes out: its merge is still awaited for one wait.
    if (!running)
        return Filt_sim_wait_next::step_over;
    if (windows >= FILT_SIM_MERGE_WAITS)
        return Filt_sim_wait_next::give_up;
    return Filt_sim_wait_next::keep_waiting;
}

Filt_sim_grids_verdict Filt_sim_check_grids(uint32_t ref_count, uint32_t now, bool running) {
    Filt_sim_grids_verdict v;
    v.changed = running && now != ref_count;
    v.none_left = ref_count == 0;
    return v;
}

bool Filt_sim_new_host_wait(uint32_t prev_hosts, uint32_t hosts_now) {
    return prev_hosts != 0 && hosts_now > prev_hosts;
}

Filt_sim_stop_verdict Filt_sim_on_stop(const Filt_sim_stop_state& s) {
    if (s.stop_pending || !(s.running || s.thread))
        return Filt_sim_stop_verdict::ignore;
    // Only the host that runs the clock sends the run's start step. A start pending anywhere else is left
    // from a create this host saw while it still had the control object's partition, which moved on before
    // the first step: the stop is the run's, driven from elsewhere, and ends this host's part in it; taken
    // as a cancelled start, the host would wait in the run for good.
    if (s.start_pending && s.drives)
        return s.running ? Filt_sim_stop_verdict::cancel_start : Filt_sim_stop_verdict::ignore;
    return Filt_sim_stop_verdict::stop;
}

Filt_sim_takeover_verdict Filt_sim_on_takeover(const Filt_sim_takeover_state& s) {
    using V = Filt_sim_takeover_verdict;
    // The run's clock has stopped the run and sent its stop: the host that sent it ends the run (its final
    // document comes after the stopping step's merge, which it awaits also without the partition). Stopped
    // again from here, the run would get a second stopping step and a final document written over the first.
    // When that stop was the stopping step, its clock may die before it writes the end: this host, which
    // has the partition now, writes it then.
    if (s.stop_pending && s.stop_by_clock)
        return s.stop_step_seen ? V::settle : V::leave;
    // The document holds the run's end: the clock that ended the run wrote it (and removes the merge object
    // next). A run already stopped is not stopped again, also when this host read "Stopped" before the merge
    // object was gone.
    if (s.doc_ended)
        return V::ended;
    // A stop ends a pause (the clock does not wait for one with a stop pending): the merge object is read
    // now, so that the stopping step redoes the last step's time and not one this host never ran. So it is
    // with a stopping step seen here: the merge object tells whether that step was the run's last.
    if (s.paused && !s.stop_pending && !s.stop_step_seen)
        return V::wait;
    switch (s.merge) {
    case Filt_sim_takeover_state::unread:
        return V::read_merge;
    case Filt_sim_takeover_state::found:
        // The merge object of the stopping step that reached this host: the run has stopped (its clock
        // died or lost the partition after the step went out) and gets no further step.
        return s.merge_of_stop_step ? V::settle : V::redo;
    case Filt_sim_takeover_state::absent:
        if (!s.stop_pending)
            return V::start;
        // No merge object and a document that says "Stopped": the run's clock wrote its final document and
        // removed the merge object; both stand.
        return s.doc_stopped ? V::ended : V::finish;
    case Filt_sim_takeover_state::unreadable:
        break;
    }
    return V::error;
}

Filt_sim_settle_verdict Filt_sim_on_settle(const Filt_sim_settle_state& s) {
    using V = Filt_sim_settle_verdict;
    using S = Filt_sim_settle_state;
    // The next master of the control object's partition sees to the end (it knows the step if it reached it).
    if (!s.primary)
        return V::done;
    switch (s.merge) {
    case S::absent: // the clock that stopped the run ended it: its end is written and its merge object gone
    case S::other:  // a later step, or another run: the stopped run's end is not this host's to write
        return V::done;
    case S::unreadable:
        return s.waited_out ? V::done : V::wait;
    case S::stop_step:
        break;
    }
    switch (s.doc) {
    case S::ended:
        return V::remove_merge;
    case S::gone: // the control object was removed: no end to write
        return s.waited_out ? V::remove_merge : V::wait;
    case S::open:
        return s.waited_out ? V::write_end : V::wait;
    case S::doc_unreadable:
        break;
    }
    return s.waited_out ? V::done : V::wait;
}

Filt_sim_stop_end Filt_sim_end_of_stop(const FILT_SIM_MERGE_OBJ& m, uint64_t step_time, uint32_t interval_ms,
                                       uint32_t hosts_now, const Filt_sim_control& doc) {
    Filt_sim_stop_end e;
    e.time = step_time;
    Filt_sim_merge_verdict v;
    if (interval_ms != 0)
        v = Filt_sim_judge_merge(m, step_time, hosts_now, interval_ms);
    const bool complete = v.kind == Filt_sim_merge_verdict::complete;
    // As the clock does after the stopping step's merge: it moves to the time the merge asks for.
    if (complete && v.move)
        e.time = v.new_time;
    if (complete && v.inst_stop)
        e.reason = FILT_SIM_STOP_INSTANCE;
    else if (step_time >= FILT_SIM_MAX_TIME)
        e.reason = FILT_SIM_STOP_NO_WORK;
    else if (doc.have_end && step_time >= doc.end_ms)
        e.reason = FILT_SIM_STOP_END_TIME;
    else if (doc.kind == Filt_sim_control::stopped)
        e.reason = FILT_SIM_STOP_USER;
    else
        e.reason = FILT_SIM_STOP_INSTANCE;
    return e;
}

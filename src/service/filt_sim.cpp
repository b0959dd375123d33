// filt_sim: the simulation clock of this host (see filt_sim.h). The clock state is one record guarded by
// one mutex, which is never held across store access, sleeps, waits or signals. The runner thread is a
// short driver over named steps; a host that is not the primary only waits in it for the end, or for the
// control object's partition to move here.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "service/filt.h"
#include "service/filt_ig.h"
#include "service/filt_sim.h"
#include "service/widget.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kNonPrimaryWaitMs = 3000;
constexpr int kMergeWaitMs = 10000;
// The merges of other hosts' workers reach the store through their own host, whose receiver cannot tell
// this one: while it waits, the primary reads the merge object this often.
constexpr int kMergePollMs = 200;
constexpr int kReportMs = 3000;
constexpr int kNewHostWaitMs = 10000;
constexpr int kLockRetryMs = 10;
constexpr int kLockTries = 3000;
// A clock that sent its stopping step writes the run's end after that step's merge, which it awaits for one
// wait at most, also after it lost the partition; the host that took the partition over gives it the time
// the clock allows a whole step (six waits) before it writes that end itself, looking this often.
constexpr int kSettleMs = 6 * kMergeWaitMs;
constexpr int kSettlePollMs = 1000;

enum WidgetSim : ULONG { kWidRunning = 1, kWidStopped = 2, kWidPaused = 3 };

struct SimState {
    std::mutex m;
    std::condition_variable merge_cv;
    bool running = false;
    bool start_pending = false;
    uint8_t start_val = 0;
    bool stop_pending = false;
    // The stop pending is the run's own: its clock's stopping step (or the end of a run ended without one)
    // reached this host.
    bool stop_by_clock = false;
    bool waiting_merge = false;
    bool merged = false; // the step's merge is complete
    bool paused = false;
    bool lb_paused = false;
    bool lb_seen = false;
    bool inst_stop = false;
    bool thread = false;
    // This host stopped serving (a leave or a stop) while its runner ran: it drops out of the run, which
    // the next master of the control object's partition takes over as after a failure.
    bool left = false;
    bool stores_sim = false; // this host's stores run on simulated time
    // The run's stopping step that reached this host, from the clock of any host (this one's too), kept
    // after this host left the run until the run's end is seen or another run starts: should the control
    // object's partition come here before the clock that sent it wrote the run's end, that clock may have
    // died, and this host writes the end in its place.
    struct StopStep {
        bool seen = false;
        uint64_t time = 0;
        uint32_t interval = 0;
    } stop_step;
    bool settling = false; // a thread sees to the end of the run stopped by that step
    // This host's clock took the run over at another clock's last step and has not written the document
    // since: a "Stopped" that holds a run's end is that clock's end (written after it lost the partition),
    // not the user's stop.
    bool took_over = false;
    bool doc_ended = false; // ... and such an end arrived: the run has ended, with no step from here
    std::atomic<uint64_t> cur_time{0};
    uint64_t step_time = 0;  // the time of the step whose merge is awaited
    uint64_t last_merge = 0; // the current time of the last merge object read or written
    uint64_t end_time = 0;
    double speedup = 1.0;
    uint32_t sim_interval = 1000;
    uint32_t num_ival = 1;
    uint32_t ckpt_ival = 1;
    uint32_t stop_reason = 0;
};

SimState& st() {
    static SimState s;
    return s;
}

uint32_t hosts_now(FILT_STATE* pf) {
    return __atomic_load_n(&pf->nhosts, __ATOMIC_ACQUIRE);
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(milliseconds(ms));
}

// ---- store access through the daemon's own client ------------------------------------------------------

struct Handle {
    VESKLIB_HANDLE h = Vesklib_open();
    ~Handle() {
        if (h != VESKLIB_NULL_HANDLE)
            Vesklib_close(h);
    }
};

// Reads an object: 1 with its bytes, else the client library's result.
int read_obj(VESKLIB_HANDLE h, const VESK_OBJKEY& key, std::vector<char>* out) {
    uint32_t len = 0;
    const int rc = Vesklib_read_obj(h, 0, &len, key);
    if (rc != 1)
        return rc;
    out->assign(len, 0);
    if (len > 0 && Vesklib_get_read_data(h, out->data(), len) != 1)
        return -1;
    return 1;
}

// Reads and locks an object, waiting while another holder has it: the ticket, else the result.
int read_locked(VESKLIB_HANDLE h, const VESK_OBJKEY& key, std::vector<char>* out) {
    for (int t = 0;; ++t) {
        uint32_t len = 0;
        const int rc = Vesklib_read_and_lock_obj(h, 0, 0, &len, key);
        if (rc == VESKLIB_ERR_OBJ_LOCKED && t < kLockTries) {
            sleep_ms(kLockRetryMs);
            continue;
        }
        if (rc <= 0)
            return rc;
        out->assign(len, 0);
        if (len > 0 && Vesklib_get_read_data(h, out->data(), len) != 1) {
            Vesklib_unlock_obj(h, uint32_t(rc), 0, key);
            return -1;
        }
        return rc;
    }
}

// ---- the runner ----------------------------------------------------------------------------------------

struct Runner {
    FILT_STATE* pf = nullptr;
    Handle h;
    VESK_OBJKEY ckey{}, mkey{};
    uint32_t ref_count = 0;
    bool was_primary = false;
    bool rekey = false;
    uint32_t nsteps = 0;
    uint32_t prev_hosts = 0;
    // Pacing sums since the last report.
    uint32_t tot_elapsed = 0;
    double tot_sample = 0;
    uint32_t nsamples = 0;
    // The step being run.
    FILT_SIM_MERGE_OBJ merge{};
    Filt_sim_params sig;
    bool sig_rekey = false;
    bool stop_sent = false; // the stopping step went out: every host that took part leaves with it
    bool keep_doc = false;  // the run had ended when this host took it over: its final document stands
    Clock::time_point t_step{};
};

enum class Next { pass, finish, reset };

bool masters_control(FILT_STATE* pf);

bool is_primary(Runner& r) {
    const ULONG p = Stor_get_partno(&r.ckey);
    return p < 1024 && __atomic_load_n(&r.pf->part_master[p], __ATOMIC_ACQUIRE) != 0;
}

// Removes the control object (a configuration the clock cannot run).
void remove_control(Runner& r, const char* fail_site) {
    const int rc = Vesklib_remove_obj(r.h.h, 0, r.ckey);
    if (rc != 1 && rc != VESKLIB_ERR_OBJ_NOT_FOUND)
        Sys_trace(0, "Tr [fil-fsr %s]\n", fail_site);
}

// Start-up steps 1 to 5: the keys, the control document and the grids. False ends the runner.
bool start_up(Runner& r) {
    Sys_trace(0, "Filt_sim_runner: start\n");
    // The clock's objects have 256-bit keys: the daemon's own client keeps their extended ids.
    Vesklib_use_large_keys();
    SYS_ASSERT_TEXT(Filt_sim_keys(&r.ckey, &r.mkey) == 1, "sim keys");
    if (r.h.h == VESKLIB_NULL_HANDLE) {
        Sys_trace(0, "Tr [fil-fsr 0]\n");
        return false;
    }
    static std::atomic<bool> warned{false};
    if (Stor_get_partno(&r.ckey) != Stor_get_partno(&r.mkey) && !warned.exchange(true))
        Sys_trace(0, "Tr [fil-fsr 1] WARN %d %d\n", int(Stor_get_partno(&r.ckey)),
                  int(Stor_get_partno(&r.mkey)));
    const bool primary = is_primary(r);
    Sys_trace(6, primary ? "Filt_sim_runner: is primary at start\n"
                         : "Filt_sim_runner: is NOT primary at start\n");
    std::vector<char> doc;
    if (const int rc = read_obj(r.h.h, r.ckey, &doc); rc != 1) {
        Sys_trace(0, "Tr [fil-fsr 2] %d\n", rc);
        return false;
    }
    Filt_sim_start s;
    bool unknown_unit = false;
    if (const char* why = Filt_sim_read_start(doc.data(), doc.size(), &s, &unknown_unit)) {
        if (std::isdigit(static_cast<unsigned char>(why[0])))
            Sys_trace(0, "Tr [fil-fsr %s]\n", why);
        else
            Sys_trace(0, "Simulation control document refused: %s out of range\n", why);
        return false;
    }
    if (unknown_unit)
        Sys_trace(0, "Tr [fil-fsr 8]\n");
    SimState& g = st();
    bool starting;
    {
        std::lock_guard<std::mutex> l(g.m);
        starting = g.start_pending;
        g.cur_time = s.start_ms;
        g.sim_interval = s.interval_ms;
        g.ckpt_ival = s.ckpt_ival;
        g.paused = s.paused;
        g.speedup = s.speedup;
        g.end_time = s.end_ms;
        if (g.cur_time >= g.end_time) {
            Sys_trace(0, "Tr [fil-fsr 11b]\n");
            return false;
        }
        if (primary && g.start_pending)
            Sys_trace(6,
                      "Filt_sim_runner: sim started with start tm %lld interval %d chkpt ival %d speedup %g "
                      "paused %d\n",
                      (long long)s.start_ms, int(s.interval_ms), int(s.ckpt_ival), s.speedup, int(s.paused));
    }
    r.ref_count = Filt_count_sim_igs(r.pf);
    Sys_trace(6, "Initial # DT sim IGs = %d\n", int(r.ref_count));
    // Only the host that starts the simulation (the primary, at the control object's create) ends one that
    // has no grid to run: a host that joins a run others drive takes part all the same, also when it takes
    // the clock over before its grids are counted, and must not remove the control object.
    if (r.ref_count == 0 && primary && starting) {
        Sys_trace(0, "Tr [fil-fsr 12]\n");
        remove_control(r, "14");
        return false;
    }
    std::lock_guard<std::mutex> l(g.m);
    g.running = true;
    Widget_set_sim_status(kWidRunning);
    return true;
}

// Step 2 and 4: a host that is not (or no longer) the primary waits, or leaves when a stop is pending.
Next not_primary(Runner& r, std::unique_lock<std::mutex>& l, const char* stop_site) {
    SimState& g = st();
    if (r.was_primary)
        Sys_trace(0, "Filt_sim_runner: this host is now not the primary host\n");
    r.was_primary = false;
    // Only the primary sends steps: a start still pending here (the control object's partition moved on
    // before the first step) is not this host's to send. Should the role come back, the merge object tells
    // it whether to start the run or redo its last step.
    g.start_pending = false;
    if (g.stop_pending) {
        l.unlock();
        Sys_trace(0, "Tr [fil-fsr %s] %d\n", stop_site, 0);
        Widget_set_sim_status(kWidStopped);
        return Next::reset;
    }
    l.unlock();
    sleep_ms(kNonPrimaryWaitMs);
    return Next::pass;
}

// The run's stop reached this host from another host's clock, which ends the run: it sent its stopping step,
// or ended the run without one. (This host's own stopping step clears its running flag as it goes out.)
bool ended_elsewhere(const SimState& g) {
    return g.running && g.stop_pending && g.stop_by_clock;
}

void start_settle(FILT_STATE* pf);

// A host that has (or has just taken) the control object's partition leaves a run that the clock of another
// host stopped, as a host that is not the primary does: no step, no final document from here. A second
// stopping step would take the twins back to a time this host last knew, and a second final document would
// replace the stop reason and the time the run ended with. When that clock's stopping step reached this
// host, the end is seen to from here (written should that clock not write it).
Next leave_ended_run(Runner& r, std::unique_lock<std::mutex>& l) {
    const bool settle = st().stop_step.seen;
    l.unlock();
    Sys_trace(0, "Filt_sim_runner: the run was stopped by the clock of another host, which ends it\n");
    Widget_set_sim_status(kWidStopped);
    if (settle)
        start_settle(r.pf);
    return Next::reset;
}

Filt_sim_pause_state pause_state(Runner& r) {
    const SimState& g = st();
    Filt_sim_pause_state s;
    s.paused = g.paused;
    s.lb_paused = g.lb_paused;
    s.stop_pending = g.stop_pending;
    s.running = g.running;
    s.primary = is_primary(r);
    return s;
}

// Step 3: while paused, by the document or by global load balancing, the primary waits.
void pause_wait(Runner& r, std::unique_lock<std::mutex>& l) {
    SimState& g = st();
    bool waited = false, last_lb = false;
    for (uint32_t ms; (ms = Filt_sim_pause_sleep(pause_state(r))) != 0;) {
        last_lb = g.lb_paused;
        l.unlock();
        if (!waited)
            Sys_trace(0, "Filt_sim_runner: this host is now paused\n");
        Widget_set_sim_status(kWidPaused);
        sleep_ms(int(ms));
        waited = true;
        l.lock();
    }
    const Filt_sim_resume a =
        Filt_sim_after_pause(pause_state(r), waited, last_lb, g.lb_seen, g.start_pending);
    if (a.still_paused)
        Sys_trace(0, "Tr [fil-fsr 18]\n");
    if (a.resumed) {
        Sys_trace(0, "Filt_sim_runner: this host is now NOT paused\n");
        Widget_set_sim_status(kWidRunning);
    }
    if (a.clear_seen)
        g.lb_seen = false;
    if (a.rekey) {
        r.rekey = true;
        Sys_trace(6, a.resumed ? "@@##@@## Existing primary rekey after pause\n"
                               : "@@##@@## New primary rekey\n");
    }
    if (a.recount) {
        l.unlock();
        r.ref_count = Filt_count_sim_igs(r.pf);
        Sys_trace(6,
                  a.resumed ? "Refreshed (after pause) # DT sim IGs = %d\n"
                            : "Refreshed (after server was paused) # DT sim IGs = %d\n",
                  int(r.ref_count));
        l.lock();
    }
}

// Step 5: this host has just become the primary. It takes the control document and the last merge
// object over and redoes that step. Next::pass to go on (also when paused: it is the primary from then on),
// Next::finish to end the run, Next::reset to leave a run that the clock which stopped it ends.
Next become_primary(Runner& r, std::unique_lock<std::mutex>& l) {
    SimState& g = st();
    Sys_trace(0, "Filt_sim_runner: this host is NOW the primary host\n");
    l.unlock();
    std::vector<char> doc;
    bool doc_stopped = false, doc_ended = false;
    const int rc = read_obj(r.h.h, r.ckey, &doc);
    if (rc == VESKLIB_ERR_OBJ_NOT_FOUND) {
        Sys_trace(0, "Tr [fil-rcs 1]\n");
        std::lock_guard<std::mutex> x(g.m);
        g.stop_pending = true;
    } else if (rc == 1) {
        const Filt_sim_control c = Filt_sim_read_control(doc.data(), doc.size());
        doc_stopped = c.kind == Filt_sim_control::stopped;
        doc_ended = doc_stopped && c.ended;
        Filt_apply_sim_control(r.pf, doc.data(), doc.size());
    } else {
        Sys_trace(0, "Tr [fil-rcs 2]\n");
    }
    l.lock();
    FILT_SIM_MERGE_OBJ m{};
    const auto state = [&](Filt_sim_takeover_state::Merge merge) {
        Filt_sim_takeover_state s;
        s.stop_pending = g.stop_pending;
        s.stop_by_clock = g.stop_by_clock;
        s.stop_step_seen = g.stop_step.seen;
        s.doc_stopped = doc_stopped;
        s.doc_ended = doc_ended;
        s.paused = g.paused || g.lb_paused;
        s.merge = merge;
        s.merge_of_stop_step = merge == Filt_sim_takeover_state::found && g.stop_step.seen &&
                               m.cur_time == g.stop_step.time;
        return s;
    };
    using V = Filt_sim_takeover_verdict;
    V v = Filt_sim_on_takeover(state(Filt_sim_takeover_state::unread));
    if (v == V::read_merge) {
        l.unlock();
        std::vector<char> mo;
        const int mrc = read_obj(r.h.h, r.mkey, &mo);
        Sys_trace(6, "Read returns %d mergelen %d (just became primary)\n", mrc, int(mo.size()));
        l.lock();
        // Unreadable, or a value that is no merge object (written by someone else than the clock).
        Filt_sim_takeover_state::Merge merge = Filt_sim_takeover_state::unreadable;
        if (mrc == 1 && Filt_sim_merge_parse(mo.data(), mo.size(), &m))
            merge = Filt_sim_takeover_state::found;
        else if (mrc == VESKLIB_ERR_OBJ_NOT_FOUND)
            merge = Filt_sim_takeover_state::absent;
        v = Filt_sim_on_takeover(state(merge));
    }
    switch (v) {
    case V::leave:
    case V::settle:
        return leave_ended_run(r, l);
    case V::wait:
    case V::read_merge: // (only before the merge object was read)
        r.was_primary = true;
        return Next::pass;
    case V::redo:
        g.cur_time = m.cur_time;
        g.last_merge = m.cur_time;
        g.took_over = true;
        r.rekey = true;
        Sys_trace(0, "@@##@@## New primary redo at sim time %lld\n", (long long)m.cur_time);
        Sys_trace(6, "@@##@@## New primary rekey\n");
        break;
    case V::start:
        g.start_pending = true;
        break;
    case V::finish:
    case V::ended:
        g.stop_reason = FILT_SIM_STOP_USER;
        Sys_trace(0, "Tr [fil-fsr 19]\n");
        r.keep_doc = v == V::ended;
        return Next::finish;
    case V::error:
        g.stop_reason = FILT_SIM_STOP_ERROR;
        Sys_trace(0, "Tr [fil-fsr 20]\n");
        return Next::finish;
    }
    r.was_primary = true;
    // The configuration check compares this host's own grids step by step: its count from now on, not from
    // its start-up (a host that joined the run may have started its grids since).
    l.unlock();
    r.ref_count = Filt_count_sim_igs(r.pf);
    Sys_trace(6, "Refreshed (new primary) # DT sim IGs = %d\n", int(r.ref_count));
    l.lock();
    return Next::pass;
}

// Step 7: the simulation grids of the primary must stay those it started with.
Next check_config(Runner& r, std::unique_lock<std::mutex>& l) {
    SimState& g = st();
    l.unlock();
    const uint32_t n = Filt_count_sim_igs(r.pf);
    l.lock();
    const Filt_sim_grids_verdict v = Filt_sim_check_grids(r.ref_count, n, g.running);
    if (v.changed) {
        Sys_trace(0, "Tr [fil-fsr 22] %d now %d\n", int(r.ref_count), int(n));
        g.stop_pending = true;
        g.stop_reason = FILT_SIM_STOP_CONFIG;
        l.unlock();
        remove_control(r, "23");
        l.lock();
    }
    if (v.none_left) {
        g.stop_reason = FILT_SIM_STOP_ERROR;
        Sys_trace(0, "Tr [fil-fsr 24]\n");
        return Next::finish;
    }
    return Next::pass;
}

// Step 8: the merge object and the signal of the next step. Called holding the lock; releases it.
void prepare_step(Runner& r, std::unique_lock<std::mutex>& l) {
    SimState& g = st();
    FILT_SIM_MERGE_OBJ& m = r.merge;
    m = {};
    m.cur_time = g.cur_time;
    m.min_next = FILT_SIM_MAX_TIME;
    m.igs_per_host = r.ref_count;
    m.nhosts = hosts_now(r.pf);
    m.code = FILT_SIM_MERGE_OBJ_CODE;
    if (r.rekey || g.start_pending)
        m.flags = FILT_SIM_MERGE_REKEY;
    r.sig = {};
    if (g.start_pending) {
        g.start_pending = false;
        r.sig.flags = FILT_SIM_SIG_STARTING;
        Sys_trace(6, "@@@ Signal sim starting\n");
    } else if (g.stop_pending) {
        g.stop_pending = false;
        g.stop_by_clock = false;
        g.running = false;
        r.sig.flags = FILT_SIM_SIG_STOPPING;
        Sys_trace(6, "@@@ Signal sim stopping\n");
    }
    if (++r.nsteps < g.ckpt_ival) {
        r.sig.flags |= FILT_SIM_SIG_NO_CHECKPOINT;
        Sys_trace(6, "@@@ Signal suppress checkpinting (nsteps %d ival %d)\n", int(r.nsteps),
                  int(g.ckpt_ival));
    } else {
        r.nsteps = 0;
    }
    g.waiting_merge = true;
    g.merged = false;
    g.inst_stop = false;
    g.step_time = m.cur_time;
    g.last_merge = m.cur_time;
    r.sig.sim_time = m.cur_time;
    r.sig.interval = g.sim_interval;
    r.sig.num_ival = g.num_ival;
    r.sig_rekey = r.rekey;
    l.unlock();
}

// Steps 9 and 10: write the merge object and signal every host. False ends the simulation.
bool send_step(Runner& r) {
    SimState& g = st();
    Sys_trace(6, "Save merge obj; num_igs = %d\n", int(r.ref_count));
    const int rc = Vesklib_put_obj_ext_opt(r.h.h, 0, 0, &r.merge, sizeof r.merge, 0, r.mkey, nullptr, nullptr,
                                           nullptr, nullptr);
    if (rc != 1) {
        Sys_trace(0, "Tr [fil-fsr 25] %d\n", rc);
        return false;
    }
    Sys_trace(6, "Filt_sim_runner: signal IGs at time %llu; rekey = %d, local %d\n",
              (unsigned long long)r.sig.sim_time, int(r.sig_rekey), 0);
    r.t_step = Clock::now();
    const uint32_t hosts = hosts_now(r.pf);
    if (Filt_sim_new_host_wait(r.prev_hosts, hosts)) {
        // A host that has just joined needs its grids' workers before it can merge.
        Sys_trace(0, "Tr [fil-fsr 26] %d %d\n", int(r.prev_hosts), int(hosts));
        sleep_ms(kNewHostWaitMs);
        // The join may have moved the clock's partition meanwhile: the new primary redoes this step, and
        // a signal of it from here would reach the twins after that host moved the clock on.
        if (!is_primary(r)) {
            Sys_trace(0, "Filt_sim_runner: no longer the primary after the wait for a new host; step not "
                         "signalled\n");
            return true;
        }
    }
    Filt_signal_igs(r.pf, true, r.sig_rekey ? FILT_IG_SIGREQ_SIMREKEY : FILT_IG_SIGREQ_SIMRUN,
                    Filt_sim_params_key(r.sig));
    r.prev_hosts = hosts;
    r.stop_sent |= (r.sig.flags & FILT_SIM_SIG_STOPPING) != 0;
    (void)g;
    return true;
}

// Step 11: waits for the step's merge. 1 merged, 0 no longer primary (go on without pacing), -1 the
// simulation no longer runs, -2 no merge in six waits.
int wait_merge(Runner& r) {
    SimState& g = st();
    uint32_t windows = 0;
    auto until = Clock::now() + milliseconds(kMergeWaitMs);
    for (;;) {
        {
            std::unique_lock<std::mutex> l(g.m);
            g.merge_cv.wait_for(l, milliseconds(kMergePollMs), [&] { return g.merged; });
            bool window_passed = false;
            if (!g.merged && Clock::now() >= until) {
                windows += 1;
                window_passed = true;
                until += milliseconds(kMergeWaitMs);
            }
            // A run that the clock of another host ended is no longer this host's to drive: the step ends.
            switch (Filt_sim_merge_wait(windows, g.merged, g.running, is_primary(r) && !ended_elsewhere(g))) {
            case Filt_sim_wait_next::merged:
                return 1;
            case Filt_sim_wait_next::unpaced:
                Sys_trace(6, "Filt_sim_runner: no longer primary after event wait\n");
                return 0;
            case Filt_sim_wait_next::step_over:
                Sys_trace(6, "Sim no longer running; exit thread\n");
                Sys_trace(0, "Tr [fil-fsr 27]\n");
                return -1;
            case Filt_sim_wait_next::give_up:
                g.stop_reason = FILT_SIM_STOP_ERROR;
                g.running = false;
                g.waiting_merge = false;
                Sys_trace(0, "Tr [fil-fsr 28] %d\n", int(windows));
                return -2;
            case Filt_sim_wait_next::keep_waiting:
                if (window_passed)
                    Sys_trace(6, "Filt_sim_runner: still primary after event wait -- foo\n");
                break;
            }
        }
        std::vector<char> mo;
        const int rc = read_obj(r.h.h, r.mkey, &mo);
        FILT_SIM_MERGE_OBJ m;
        if (rc == 1 && Filt_sim_merge_parse(mo.data(), mo.size(), &m))
            Filt_check_dt_merge(r.pf, &m);
    }
}

// Step 12a: the progress report into the control document.
void report(Runner& r, double eff, uint64_t step_time) {
    Sys_trace(6, "Filt_sim_runner: report eff speedup = %g\n", eff);
    std::vector<char> doc;
    const int tkt = read_locked(r.h.h, r.ckey, &doc);
    if (tkt <= 0) {
        Sys_trace(0, "Tr [fil-fsr 32] %d\n", tkt);
        return;
    }
    uint32_t missing = 0;
    const std::string out = Filt_sim_report(doc.data(), doc.size(), false, eff, step_time, 0, &missing);
    if (out.empty()) {
        Sys_trace(0, "Tr [fil-fsr 33]\n");
        Vesklib_unlock_obj(r.h.h, uint32_t(tkt), 0, r.ckey);
        return;
    }
    if (missing & 1)
        Sys_trace(0, "Tr [fil-fsr 34]\n");
    if (missing & 2)
        Sys_trace(0, "Tr [fil-fsr 35] %d %d\n", 0, 0);
    if (Vesklib_update_locked_obj(r.h.h, uint32_t(tkt), 1, 0, out.data(), uint32_t(out.size()), r.ckey) != 1) {
        Sys_trace(0, "Tr [fil-fsr 36]\n");
        return;
    }
    SimState& g = st();
    std::lock_guard<std::mutex> l(g.m);
    g.took_over = false;
}

// Step 12a: paces the step to the target speed-up. False when the simulation no longer runs.
bool pace(Runner& r) {
    SimState& g = st();
    uint32_t interval, nival;
    double speedup;
    {
        // The pace is that of the intervals the merge moved the clock by.
        std::lock_guard<std::mutex> l(g.m);
        interval = g.sim_interval;
        nival = g.num_ival;
        speedup = g.speedup;
    }
    const double el = std::chrono::duration<double, std::milli>(Clock::now() - r.t_step).count();
    const uint32_t elapsed = std::max<uint32_t>(1, uint32_t(std::lround(el)));
    const uint32_t target = Filt_sim_target_ms(interval, nival, speedup);
    r.tot_elapsed += elapsed;
    r.tot_sample += Filt_sim_sample(speedup, target, elapsed);
    r.nsamples += 1;
    Sys_trace(6, "tot_elapsed_ms %d nsamples %d\n", int(r.tot_elapsed), int(r.nsamples));
    if (r.tot_elapsed >= uint32_t(kReportMs)) {
        report(r, r.tot_sample / r.nsamples, r.sig.sim_time);
        r.tot_elapsed = 0;
        r.tot_sample = 0;
        r.nsamples = 0;
    }
    bool stopping;
    {
        std::lock_guard<std::mutex> l(g.m);
        if (!g.running)
            return false;
        stopping = g.stop_pending;
    }
    if (elapsed < target && !stopping) {
        Sys_trace(6, "Filt_sim_runner: wait for %d msec (reqi %d elapsed %d)\n", int(target - elapsed),
                  int(target), int(elapsed));
        sleep_ms(int(target - elapsed));
        r.tot_elapsed += target - elapsed;
    }
    return true;
}

// Step 12: after the merge, under the lock: the stop conditions. Next::finish or Next::pass.
Next after_merge(Runner& r, int waited) {
    SimState& g = st();
    std::unique_lock<std::mutex> l(g.m);
    g.waiting_merge = false;
    if (g.inst_stop) {
        g.stop_reason = FILT_SIM_STOP_INSTANCE;
        g.stop_pending = true;
    }
    if (!g.running) {
        Sys_trace(0, "Tr [fil-fsr 29] %d\n", int(g.stop_reason));
        return Next::finish;
    }
    if (g.cur_time >= FILT_SIM_MAX_TIME) {
        g.cur_time = FILT_SIM_MAX_TIME;
        g.stop_pending = true;
        g.stop_reason = FILT_SIM_STOP_NO_WORK;
        Sys_trace(0, "Simulation max time was reached (%lld)\n", (long long)g.cur_time.load());
    } else if (g.cur_time >= g.end_time) {
        g.stop_pending = true;
        g.stop_reason = FILT_SIM_STOP_END_TIME;
        Sys_trace(0, "Simulation end time was reached (%lld %lld)\n", (long long)g.cur_time.load(),
                  (long long)g.end_time);
    }
    l.unlock();
    if (waited == 1 && is_primary(r)) {
        if (r.rekey)
            r.rekey = false;
        else if (!pace(r))
            return Next::finish;
    }
    return Next::pass;
}

// One pass of the loop; begins holding nothing.
Next pass(Runner& r) {
    SimState& g = st();
    std::unique_lock<std::mutex> l(g.m);
    if (!g.running) {
        l.unlock();
        Sys_trace(0, "Tr [fil-fsr 15]\n");
        if (r.was_primary)
            return Next::finish;
        Widget_set_sim_status(kWidStopped);
        return Next::reset;
    }
    if (!is_primary(r))
        return not_primary(r, l, "16");
    if (ended_elsewhere(g))
        return leave_ended_run(r, l);
    if (g.doc_ended) {
        // The clock this host took the run over from ended it: its end stands, and no step goes out.
        g.stop_reason = FILT_SIM_STOP_USER;
        r.keep_doc = true;
        l.unlock();
        Sys_trace(0, "Filt_sim_runner: the run was ended by the clock this host took it over from\n");
        return Next::finish;
    }
    pause_wait(r, l);
    if (!is_primary(r)) {
        Sys_trace(6, "Filt_sim_runner: no longer the primary\n");
        return not_primary(r, l, "21");
    }
    if (!r.was_primary) {
        const Next n = become_primary(r, l);
        if (n != Next::pass || !r.was_primary || g.paused || g.lb_paused)
            return n;
    } else if (r.rekey) {
        g.cur_time = g.last_merge;
        Sys_trace(0, "@@##@@## Existing primary redo at sim time %lld\n", (long long)g.last_merge);
    }
    if (!g.running) {
        g.stop_reason = FILT_SIM_STOP_CONFIG;
        Sys_trace(0, "Tr [fil-fsr 21a]\n");
        return Next::finish;
    }
    if (check_config(r, l) == Next::finish)
        return Next::finish;
    if (!g.running) { // the host stopped serving while it counted its grids: no step from here
        g.stop_reason = FILT_SIM_STOP_CONFIG;
        Sys_trace(0, "Tr [fil-fsr 21a]\n");
        return Next::finish;
    }
    prepare_step(r, l); // releases the lock
    if (!send_step(r)) {
        std::lock_guard<std::mutex> x(g.m);
        g.stop_reason = FILT_SIM_STOP_ERROR;
        return Next::finish;
    }
    const int waited = wait_merge(r);
    if (waited == -2)
        return Next::finish;
    return after_merge(r, waited);
}

// Step 13: the final document ("status" "Stopped", the stop reason, the last step's time). With only_open,
// a document that holds a run's end already (written meanwhile by the clock that ended the run) is left as
// it is: false then.
bool write_final(VESKLIB_HANDLE h, const VESK_OBJKEY& ckey, uint32_t reason, uint64_t t, bool only_open) {
    std::vector<char> doc;
    const int tkt = read_locked(h, ckey, &doc);
    if (tkt <= 0) {
        Sys_trace(0, "Tr [fil-fsr 37] %d\n", tkt);
    } else if (only_open && Filt_sim_read_control(doc.data(), doc.size()).ended) {
        Vesklib_unlock_obj(h, uint32_t(tkt), 0, ckey);
        return false;
    } else {
        uint32_t missing = 0;
        const std::string out = Filt_sim_report(doc.data(), doc.size(), true, 0, t, reason, &missing);
        if (out.empty()) {
            Sys_trace(0, "Tr [fil-fsr 38]\n");
            Vesklib_unlock_obj(h, uint32_t(tkt), 0, ckey);
        } else {
            if (missing & 4)
                Sys_trace(0, "Tr [fil-fsr 39]\n");
            if (missing & 8)
                Sys_trace(0, "Tr [fil-fsr 40]\n");
            if (missing & 2)
                Sys_trace(0, "Tr [fil-fsr 41] %d %d\n", 0, 0);
            if (Vesklib_update_locked_obj(h, uint32_t(tkt), 1, 0, out.data(), uint32_t(out.size()), ckey) != 1)
                Sys_trace(0, "Tr [fil-fsr 42]\n");
        }
    }
    return true;
}

// The merge object removed at the end of a run; one already gone (removed by the clock that ended the run)
// is no failure.
void remove_merge(VESKLIB_HANDLE h, const VESK_OBJKEY& mkey, bool gone_is_fine) {
    const int rc = Vesklib_remove_obj(h, 0, mkey);
    if (rc != 1 && !(gone_is_fine && rc == VESKLIB_ERR_OBJ_NOT_FOUND))
        Sys_trace(0, "Tr [fil-fsr 43] %d\n", rc);
}

// Step 13: the final document, and the merge object removed.
void finish(Runner& r) {
    SimState& g = st();
    Widget_set_sim_status(kWidStopped);
    uint32_t reason;
    uint64_t t;
    {
        std::lock_guard<std::mutex> l(g.m);
        reason = g.stop_reason;
        t = g.cur_time;
    }
    if (r.keep_doc) {
        // The run's clock ended it and wrote its end; the merge object goes with it (that clock may have
        // died before it removed it).
        Sys_trace(0, "Simulation had already stopped; its final document stands\n");
        remove_merge(r.h.h, r.mkey, true);
    } else {
        Sys_trace(0, "Simulation stopped: %s at sim time %lld\n", Filt_sim_stop_name(reason), (long long)t);
        write_final(r.h.h, r.ckey, reason, t, false);
        remove_merge(r.h.h, r.mkey, false);
    }
    {
        // The run's end is written: a stopping step seen here has nothing left to see to.
        std::lock_guard<std::mutex> l(g.m);
        g.stop_step.seen = false;
    }
    if (!r.stop_sent)
        Filt_send_simctl(r.pf, FILT_SIM_CTL_ENDED, r.ckey);
}

// Step 14: the clock goes back to its idle state. This host's stores go back to real time too: a host
// that left by another road than the stopping step must not stay on simulated time.
void reset(FILT_STATE* pf) {
    SimState& g = st();
    {
        std::lock_guard<std::mutex> l(g.m);
        g.paused = g.running = g.start_pending = g.stop_pending = g.stop_by_clock = g.inst_stop = false;
        g.waiting_merge = g.merged = false;
        g.cur_time = 0;
        g.sim_interval = 1000;
        g.num_ival = 1;
        g.stop_reason = 0;
        g.speedup = 1.0;
        g.thread = false;
        g.left = false;
        g.took_over = g.doc_ended = false;
    }
    Filt_sim_set_stores(pf, false);
    Sys_trace(0, "Tr [fil-fsr 44]\n");
}

// A primary whose host stopped serving ends its part without ending the run: a final document and the end
// sent to every host would stop a run that the loss of this host by a failure leaves going. The control and
// merge objects stay as they are, and the host that masters the control object's partition next redoes the
// last step. Only a run whose stopping step went out already is ended here.
bool hands_the_clock_on(const Runner& r) {
    SimState& g = st();
    std::lock_guard<std::mutex> l(g.m);
    return g.left && !r.stop_sent;
}

// ---- the end of a run whose clock may have died after its stopping step -----------------------------------

// What this host sees of the stopped run: the merge object (against the stopping step's time) and the control
// document.
Filt_sim_settle_state settle_look(FILT_STATE* pf, VESKLIB_HANDLE h, const VESK_OBJKEY& ckey,
                                  const VESK_OBJKEY& mkey, uint64_t step_time, FILT_SIM_MERGE_OBJ* m,
                                  Filt_sim_control* doc) {
    using S = Filt_sim_settle_state;
    S s;
    s.primary = masters_control(pf);
    std::vector<char> buf;
    int rc = read_obj(h, mkey, &buf);
    if (rc == VESKLIB_ERR_OBJ_NOT_FOUND)
        s.merge = S::absent;
    else if (rc != 1 || !Filt_sim_merge_parse(buf.data(), buf.size(), m))
        s.merge = S::unreadable;
    else
        s.merge = m->cur_time == step_time ? S::stop_step : S::other;
    if (s.merge != S::stop_step)
        return s;
    rc = read_obj(h, ckey, &buf);
    if (rc == VESKLIB_ERR_OBJ_NOT_FOUND) {
        s.doc = S::gone;
    } else if (rc != 1) {
        s.doc = S::doc_unreadable;
    } else {
        *doc = Filt_sim_read_control(buf.data(), buf.size());
        s.doc = doc->ended ? S::ended : S::open;
    }
    return s;
}

// This host has the control object's partition and the run's stopping step reached it: the clock that sent
// the step writes the run's end after the step's merge, unless it died first. This host waits for that end
// and writes it itself once that clock had its time. Exactly one end: the clock's, or this one, written only
// over a document that holds none (both take the document's lock). False when the merge object is not that
// step's (the run ended, or another run goes on): nothing was done.
bool settle_stopped_run(FILT_STATE* pf) {
    SimState& g = st();
    SimState::StopStep stop;
    {
        std::lock_guard<std::mutex> l(g.m);
        if (!g.stop_step.seen)
            return false;
        if (g.settling)
            return true;
        g.settling = true;
        stop = g.stop_step;
    }
    Vesklib_use_large_keys();
    Handle h;
    VESK_OBJKEY ckey, mkey;
    using V = Filt_sim_settle_verdict;
    V v = V::done;
    bool ours = false;
    FILT_SIM_MERGE_OBJ m{};
    Filt_sim_control doc;
    if (h.h != VESKLIB_NULL_HANDLE && Filt_sim_keys(&ckey, &mkey) == 1) {
        Sys_trace(0, "Filt_sim_runner: the run's stopping step at sim time %lld reached this host; it sees to "
                     "the run's end\n",
                  (long long)stop.time);
        const auto until = Clock::now() + milliseconds(kSettleMs);
        for (;;) {
            {
                // Another run started, or this host saw the run's end: nothing left to see to.
                std::lock_guard<std::mutex> l(g.m);
                if (!g.stop_step.seen || g.stop_step.time != stop.time)
                    break;
            }
            const bool waited_out = Clock::now() >= until;
            Filt_sim_settle_state s = settle_look(pf, h.h, ckey, mkey, stop.time, &m, &doc);
            s.waited_out = waited_out;
            ours |= s.merge == Filt_sim_settle_state::stop_step;
            v = Filt_sim_on_settle(s);
            if (v != V::wait)
                break;
            sleep_ms(kSettlePollMs);
        }
    }
    if (v == V::write_end) {
        const Filt_sim_stop_end e = Filt_sim_end_of_stop(m, stop.time, stop.interval, hosts_now(pf), doc);
        Sys_trace(0, "Filt_sim_runner: the clock that stopped the run did not write its end\n");
        if (write_final(h.h, ckey, e.reason, e.time, true))
            Sys_trace(0, "Simulation stopped: %s at sim time %lld\n", Filt_sim_stop_name(e.reason),
                      (long long)e.time);
        else
            Sys_trace(0, "Simulation had already stopped; its final document stands\n");
    }
    if (v == V::write_end || v == V::remove_merge)
        remove_merge(h.h, mkey, true);
    std::lock_guard<std::mutex> l(g.m);
    // Seen to, or the run ended without this host: the step is forgotten. A host that lost the partition
    // keeps it: should the partition come back, it looks again.
    if (v != V::done || !ours || masters_control(pf))
        if (g.stop_step.time == stop.time)
            g.stop_step.seen = false;
    g.settling = false;
    return ours;
}

void start_settle(FILT_STATE* pf) {
    try {
        std::thread([pf] { settle_stopped_run(pf); }).detach();
    } catch (...) {
        Sys_trace(0, "Warning: cannot see to the end of a stopped simulation.\n");
    }
}

void sim_runner(FILT_STATE* pf) {
    {
        Runner r;
        r.pf = pf;
        if (start_up(r)) {
            Next n = Next::pass;
            while (n == Next::pass)
                n = pass(r);
            if (n == Next::finish && hands_the_clock_on(r)) {
                Sys_trace(0, "Filt_sim_runner: this host stopped serving; the clock passes to the next "
                             "master of its partition\n");
                Widget_set_sim_status(kWidStopped);
            } else if (n == Next::finish) {
                finish(r);
            }
        }
    }
    reset(pf);
}

} // namespace

int Filt_sim_keys(VESK_OBJKEY* control, VESK_OBJKEY* merge) {
    if (Vesklib_make_string_key("__orvellan_simulation_control", "DT_simulation", nullptr, control) != 1 ||
        Vesklib_make_string_key("__orvellan_simulation_merge", "DT_simulation", nullptr, merge) != 1)
        return -1;
    control->flags &= uint8_t(~VESK_OBJKEY_FLAG_STRING);
    merge->flags &= uint8_t(~VESK_OBJKEY_FLAG_STRING);
    return 1;
}

void Filt_start_dt_sim(FILT_STATE* pf, uint8_t starting) {
    Sys_trace(6, "Filt_start_dt_sim: start command received (starting = %d)\n", int(starting));
    SimState& g = st();
    std::lock_guard<std::mutex> l(g.m);
    if (g.running) {
        Sys_trace(0,
                  "Simulation start command ignored; sim already running or duplicate request at primary\n");
        return;
    }
    if (g.stop_pending) {
        g.stop_pending = false;
        g.stop_by_clock = false;
        Sys_trace(0, "Simulation start command overrides previous pending stop comand\n");
        return;
    }
    g.start_pending = starting != 0;
    g.start_val = starting;
    // A run starts here: the stopping step of an earlier one is no longer this host's to see to.
    if (starting != 0)
        g.stop_step.seen = false;
    Sys_trace(6, "Filt_start_dt_sim: sim starting\n");
    if (g.thread)
        return;
    try {
        std::thread(sim_runner, pf).detach();
        g.thread = true;
    } catch (...) {
        SYS_ASSERT_TEXT(false, "sim runner thread");
    }
}

namespace {

// A stop command; by_clock: it is the run's own (its stopping step or its end reached this host).
void stop_command(FILT_STATE* pf, bool by_clock) {
    Sys_trace(6, "Filt_stop_dt_sim: stop command received\n");
    Filt_sim_stop_state s;
    s.drives = masters_control(pf);
    SimState& g = st();
    std::lock_guard<std::mutex> l(g.m);
    s.running = g.running;
    s.thread = g.thread;
    s.stop_pending = g.stop_pending;
    s.start_pending = g.start_pending;
    switch (Filt_sim_on_stop(s)) {
    case Filt_sim_stop_verdict::cancel_start:
        g.start_pending = false;
        Sys_trace(0, "Simulation stop command overrides previous pending start comand\n");
        break;
    case Filt_sim_stop_verdict::stop:
        // Also kept for a runner still reading the control document (a host that joined at the step
        // before the stopping one): else that runner would wait for good.
        g.start_pending = false;
        g.stop_pending = true;
        g.paused = false;
        break;
    case Filt_sim_stop_verdict::ignore:
        Sys_trace(0, "Simulation stop command ignored; sim not running or duplicate request at primary\n");
        break;
    }
    // Also a stop already pending here (the user's) is the clock's now: the run is ending from there.
    if (by_clock && g.stop_pending)
        g.stop_by_clock = true;
}

} // namespace

void Filt_stop_dt_sim(FILT_STATE* pf) {
    stop_command(pf, false);
}

void Filt_sim_stop_reached(FILT_STATE* pf) {
    stop_command(pf, true);
}

void Filt_sim_step_seen(FILT_STATE*, const Filt_sim_params& p) {
    SimState& g = st();
    std::lock_guard<std::mutex> l(g.m);
    if (p.flags & FILT_SIM_SIG_STARTING)
        g.stop_step.seen = false;
    if (p.flags & FILT_SIM_SIG_STOPPING) {
        g.stop_step.seen = true;
        g.stop_step.time = p.sim_time;
        g.stop_step.interval = p.interval;
    }
}

void Filt_set_sim_paused(FILT_STATE*, uint8_t sim_paused) {
    Sys_trace(6, "Filt_set_sim_paused %d\n", int(sim_paused));
    SimState& g = st();
    std::lock_guard<std::mutex> l(g.m);
    g.lb_paused = sim_paused != 0;
    if (g.lb_paused)
        g.lb_seen = true;
}

uint64_t Filt_get_cur_simtime(FILT_STATE*) {
    return st().cur_time.load(std::memory_order_relaxed);
}

void Filt_sim_stop_serving(FILT_STATE* pf) {
    {
        SimState& g = st();
        std::lock_guard<std::mutex> l(g.m);
        g.running = false;
        g.left = g.thread;
    }
    Filt_sim_set_stores(pf, false);
}

bool Filt_sim_running(FILT_STATE*) {
    SimState& g = st();
    std::lock_guard<std::mutex> l(g.m);
    return g.running || g.thread;
}

bool Filt_sim_stores_on_sim_time(FILT_STATE*) {
    SimState& g = st();
    std::lock_guard<std::mutex> l(g.m);
    return g.stores_sim;
}

void Filt_sim_set_stores(FILT_STATE* pf, bool sim) {
    SimState& g = st();
    {
        std::lock_guard<std::mutex> l(g.m);
        if (g.stores_sim == sim)
            return;
        g.stores_sim = sim;
    }
    if (pf->pstormgt != nullptr)
        Stor_mgt_set_sim_state(pf->pstormgt, sim ? 1 : 0);
}

namespace {

bool masters_control(FILT_STATE* pf) {
    VESK_OBJKEY c, m;
    if (Filt_sim_keys(&c, &m) != 1)
        return false;
    const ULONG p = Stor_get_partno(&c);
    return p < 1024 && __atomic_load_n(&pf->part_master[p], __ATOMIC_ACQUIRE) != 0;
}

// The control document as stored, applied on a thread of its own (the change arrives on the thread of
// server management, which must not wait for the store).
void apply_stored_control(FILT_STATE* pf) {
    try {
        std::thread([pf] {
            Vesklib_use_large_keys();
            VESK_OBJKEY c, m;
            Handle h;
            std::vector<char> doc;
            if (h.h == VESKLIB_NULL_HANDLE || Filt_sim_keys(&c, &m) != 1)
                return;
            const int rc = read_obj(h.h, c, &doc);
            if (rc == 1)
                Filt_apply_sim_control(pf, doc.data(), doc.size());
            else
                Sys_trace(0, "Tr [fil-rcs 2]\n");
        }).detach();
    } catch (...) {
        Sys_trace(0, "Warning: cannot apply the simulation control document.\n");
    }
}

// The partition of the control object's key (its key never changes): 1024 until it could be made.
ULONG control_partno() {
    static std::atomic<ULONG> partno{1024};
    ULONG p = partno.load(std::memory_order_relaxed);
    if (p >= 1024) {
        VESK_OBJKEY c, m;
        if (Filt_sim_keys(&c, &m) == 1)
            partno.store(p = Stor_get_partno(&c), std::memory_order_relaxed);
    }
    return p;
}

} // namespace

void Filt_sim_master_here(FILT_STATE* pf, uint32_t partno, STOR_STATE* pstor) {
    if (partno != control_partno() || pstor == nullptr)
        return;
    // Only a control object held here (looked up in the store, not through the daemon's own client, which
    // may not be up while the host starts serving) can describe a run.
    VESK_OBJKEY c, m;
    STOR_OBJDSC* pdsc = nullptr;
    ULONG len = 0;
    if (Filt_sim_keys(&c, &m) != 1 || Stor_lookup_obj(pstor, &pdsc, &len, &c) != 1)
        return;
    {
        // A runner of the clock here takes the clock over itself; but the run's stopping step seen here is
        // seen to also when that runner is on its way out.
        SimState& g = st();
        std::lock_guard<std::mutex> l(g.m);
        if (g.thread && !g.stop_step.seen)
            return;
    }
    // This host now runs the clock of any simulation in the store, but its runner starts only with a step's
    // signal, and the steps stand still while load balancing (which may have brought the partition here)
    // runs: a host that joined the store meanwhile would leave the run without a clock. It reads the
    // control document and joins a run it describes, taking the clock over at its first pass. A run whose
    // stopping step reached this host has stopped: its end is seen to instead (the clock that sent the step
    // may have died before it wrote it).
    try {
        std::thread([pf] {
            if (settle_stopped_run(pf))
                return;
            {
                SimState& g = st();
                std::lock_guard<std::mutex> l(g.m);
                if (g.thread)
                    return;
            }
            Vesklib_use_large_keys();
            VESK_OBJKEY c, m;
            Handle h;
            std::vector<char> doc;
            if (h.h == VESKLIB_NULL_HANDLE || Filt_sim_keys(&c, &m) != 1 || read_obj(h.h, c, &doc) != 1)
                return;
            Filt_sim_start s;
            bool unknown_unit = false;
            if (Filt_sim_read_start(doc.data(), doc.size(), &s, &unknown_unit) != nullptr)
                return; // no run: a stopped simulation's document, or one that could never run
            Sys_trace(0, "Filt_sim_runner: the clock's partition came here; joining the simulation\n");
            Filt_start_dt_sim(pf, 0);
        }).detach();
    } catch (...) {
        Sys_trace(0, "Warning: cannot look for a simulation to take over.\n");
    }
}

void Filt_sim_changed(FILT_STATE* pf, uint32_t change, const VESK_OBJKEY& key) {
    if (change == FILT_SIM_CTL_ENDED || change == FILT_SIM_CTL_CREATED) {
        // The run's end is written (the end of a run is told after it), or a new run is created: a stopping
        // step seen here has nothing left to see to.
        SimState& g = st();
        std::lock_guard<std::mutex> l(g.m);
        g.stop_step.seen = false;
    }
    if (change == FILT_SIM_CTL_ENDED) {
        // The hosts that joined the run wait for its stopping step, which an error end never sends: they
        // leave now, their stores back on real time.
        if (Filt_sim_running(pf)) {
            Filt_sim_stop_reached(pf);
            Filt_sim_set_stores(pf, false);
        }
        return;
    }
    if (!masters_control(pf))
        return;
    FILT_SIM_MERGE_OBJ m;
    switch (change) {
    case FILT_SIM_CTL_CREATED:
        Filt_start_dt_sim(pf, 1);
        break;
    case FILT_SIM_CTL_UPDATED:
        apply_stored_control(pf);
        break;
    case FILT_SIM_CTL_REMOVED:
        Filt_stop_dt_sim(pf);
        break;
    case FILT_SIM_CTL_MERGED:
        if (Filt_sim_merge_parse(&key, sizeof key, &m))
            Filt_check_dt_merge(pf, &m);
        break;
    default:
        Sys_trace(0, "Tr [fil-sct] %u\n", change);
        break;
    }
}

void Filt_apply_sim_control(FILT_STATE* pf, const void* buf, size_t len) {
    const Filt_sim_control c = Filt_sim_read_control(static_cast<const char*>(buf), len);
    SimState& g = st();
    bool start = false;
    {
        std::lock_guard<std::mutex> l(g.m);
        if (c.trace != 0)
            Sys_trace(0, "Tr [fil-cds %d]\n", c.trace);
        switch (c.kind) {
        case Filt_sim_control::running:
            if (g.paused) {
                g.paused = false;
                if (c.have_interval)
                    g.sim_interval = c.interval_ms;
                if (c.have_ckpt)
                    g.ckpt_ival = c.ckpt_ival;
                if (c.have_speedup)
                    g.speedup = c.speedup;
                // The end time of a running simulation stays that of its start.
                if (c.have_end && g.end_time >= c.end_ms)
                    Sys_trace(0, "Tr [fil-cds 10]\n");
            } else if (!g.running) {
                start = true;
            }
            break;
        case Filt_sim_control::paused:
            g.paused = true;
            break;
        case Filt_sim_control::stopped:
            // Only a running simulation can be stopped: a stop left pending would swallow the next start.
            if (!g.running)
                break;
            g.stop_pending = true;
            // The end of the run written by the clock this host took it over from (which ended it after it
            // lost the partition): the run has ended and is not stopped a second time from here.
            if (c.ended && g.took_over)
                g.doc_ended = true;
            else
                g.stop_reason = FILT_SIM_STOP_USER;
            break;
        case Filt_sim_control::none:
            break;
        }
    }
    if (start)
        Filt_start_dt_sim(pf, 1);
}

void Filt_check_dt_merge(FILT_STATE* pf, const FILT_SIM_MERGE_OBJ* pm) {
    SYS_ASSERT(pm != nullptr && pm->code == FILT_SIM_MERGE_OBJ_CODE);
    Sys_trace(6, "Filt_check_dt_merge: nigw done %d tot_igs %d\n", int(pm->nmerges), int(pm->igs_per_host));
    SimState& g = st();
    std::lock_guard<std::mutex> l(g.m);
    // Only the merge of the step this host waits for moves the clock: the object is written by outside
    // programs, and a late or stray write must not.
    if (!g.waiting_merge || g.merged)
        return;
    SYS_ASSERT(g.sim_interval != 0);
    const Filt_sim_merge_verdict v = Filt_sim_judge_merge(*pm, g.step_time, hosts_now(pf), g.sim_interval);
    switch (v.kind) {
    case Filt_sim_merge_verdict::other_step:
        return;
    case Filt_sim_merge_verdict::no_advance:
        Sys_trace(0, "Tr [fil-ctm 0]\n");
        return;
    case Filt_sim_merge_verdict::incomplete:
        Sys_trace(6, "Tr [fil-ctm 1] req_num_igs %d cur nhosts %d orig nhosts %d\n", int(v.required),
                  int(hosts_now(pf)), int(pm->nhosts));
        return;
    case Filt_sim_merge_verdict::complete:
        break;
    }
    if (pm->min_next >= FILT_SIM_MAX_TIME)
        Sys_trace(0, "Tr [fil-ctm 2] %x %d %d\n", pm->flags, int(pm->nmerges), int(v.required));
    else
        Sys_trace(6, "Filt_check_dt_merge: cur %lld min_next %lld delta %lld numint %d new cur %lld\n",
                  (long long)pm->cur_time, (long long)pm->min_next, (long long)(pm->min_next - pm->cur_time),
                  int(v.num_ival), (long long)v.new_time);
    if (v.move) {
        g.num_ival = v.num_ival;
        g.cur_time = v.new_time;
    }
    if (v.inst_stop)
        g.inst_stop = true;
    g.merged = true;
    g.merge_cv.notify_all();
}

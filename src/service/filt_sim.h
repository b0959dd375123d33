// filt_sim: the digital-twin simulation clock. One host, the primary (the master of the control object's
// partition), steps simulated time: it writes the merge object at the start of each step, signals every
// host's simulation grids, waits until they have all merged their outcome into the merge object, moves the
// clock to the earliest time any twin asked for (in whole intervals), paces the steps to the target
// speed-up and reports progress into the control document. The other hosts only wait, for the end or to
// take over when the control object's partition moves to them.
//
// The pure half (filt_sim_plan.cpp) reads and writes the control document and the merge object, both
// written by outside programs, and computes the clock's arithmetic; it trusts nothing it is given.
#ifndef VESK_SERVICE_FILT_SIM_H
#define VESK_SERVICE_FILT_SIM_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "vesk/vesklib.h"

#define FILT_SIM_MERGE_OBJ_CODE 0xA5A5071Cu
#define FILT_SIM_MERGE_OBJ_LEN 40u
// The largest simulated time (9999-12-31 23:59:59.999 in ms); as a twin's next time: no further work.
#define FILT_SIM_MAX_TIME 253402300799999ull

#define FILT_SIM_MERGE_STOP 0x1u // an instance asked to stop the simulation
#define FILT_SIM_MERGE_REKEY                                                                                 \
    0x2u // a step that starts the simulation or follows a change of primary or a pause

#define FILT_SIM_SIG_STARTING 0x1u
#define FILT_SIM_SIG_STOPPING 0x2u
#define FILT_SIM_SIG_NO_CHECKPOINT 0x4u

#define FILT_SIM_APPID 0x30000005u

// The merge object: written by the primary at the start of each step, merged into by the twin workers.
struct FILT_SIM_MERGE_OBJ {
    uint64_t cur_time;     // simulated time of the step (ms)
    uint64_t min_next;     // earliest next time any twin asked for (ms); FILT_SIM_MAX_TIME: none
    uint32_t nmerges;      // grid merges received
    uint32_t flags;        // FILT_SIM_MERGE_
    uint32_t igs_per_host; // simulation grids per host (the primary's count)
    uint32_t nhosts;       // hosts in the store when the step began
    uint32_t code;         // FILT_SIM_MERGE_OBJ_CODE
    uint32_t reserved;
};
static_assert(sizeof(FILT_SIM_MERGE_OBJ) == FILT_SIM_MERGE_OBJ_LEN);
static_assert(offsetof(FILT_SIM_MERGE_OBJ, min_next) == 8);
static_assert(offsetof(FILT_SIM_MERGE_OBJ, nmerges) == 16);
static_assert(offsetof(FILT_SIM_MERGE_OBJ, flags) == 20);
static_assert(offsetof(FILT_SIM_MERGE_OBJ, igs_per_host) == 24);
static_assert(offsetof(FILT_SIM_MERGE_OBJ, nhosts) == 28);
static_assert(offsetof(FILT_SIM_MERGE_OBJ, code) == 32);

// The merge object in a value: 1 with *out filled; 0 when the length is not 40 or the code is wrong.
bool Filt_sim_merge_parse(const void* data, size_t len, FILT_SIM_MERGE_OBJ* out);

// The parameters of a simulation step, carried to every host in the key of a grid request.
struct Filt_sim_params {
    uint32_t num_ival = 0; // intervals in the step
    uint64_t sim_time = 0; // the step's simulated time (ms)
    uint32_t interval = 0; // one interval (ms)
    uint32_t flags = 0;    // FILT_SIM_SIG_
};
VESK_OBJKEY Filt_sim_params_key(const Filt_sim_params& p);
// The parameters in a received key: false when the key is not one (application id, zero words).
bool Filt_sim_params_parse(const VESK_OBJKEY& k, Filt_sim_params* out);

// Stop reasons, as written to "stopReason".
enum Filt_sim_stop : uint32_t {
    FILT_SIM_STOP_NOTSET = 0,
    FILT_SIM_STOP_USER = 1,
    FILT_SIM_STOP_END_TIME = 2,
    FILT_SIM_STOP_NO_WORK = 3,
    FILT_SIM_STOP_INSTANCE = 4,
    FILT_SIM_STOP_CONFIG = 5,
    FILT_SIM_STOP_ERROR = 6,
};
const char* Filt_sim_stop_name(uint32_t reason);

// The clock's settings as a control document gives them at start-up.
struct Filt_sim_start {
    uint64_t start_ms = 0;
    uint32_t interval_ms = 0;
    uint32_t ckpt_ival = 0;
    double speedup = 1.0;
    uint64_t end_ms = 0;
    bool paused = false;
};
// Reads a control document for a start: nullptr with *out filled, else the failure: the site of its trace
// ("3" not JSON, "4" to "11a" a missing or mistyped key in reading order, "10" an unknown status), or
// "interval" ("timeInterval" 0, negative, or over 2^32 ms with its unit), "speedup" ("targetSpeedup" not
// above 0) or "time" (a start or end time negative or past the largest simulated time), values that would
// stall the clock or leave its pacing without a target. An unknown unit is no failure: the interval is
// taken in milliseconds and *unknown_unit is set.
const char* Filt_sim_read_start(const char* doc, size_t len, Filt_sim_start* out, bool* unknown_unit);

// What a control document written while the simulation exists asks for.
struct Filt_sim_control {
    enum Kind { none, running, paused, stopped } kind = none;
    int trace = 0; // the "Tr [fil-cds N]" to write when not 0 (a failure of that document)
    // On "Running": the parameters read again, each only when present and valid.
    bool have_interval = false;
    uint32_t interval_ms = 0;
    bool have_ckpt = false;
    uint32_t ckpt_ival = 0;
    bool have_speedup = false;
    double speedup = 0;
    bool have_end = false;
    uint64_t end_ms = 0; // read whatever the status (for the end of a run that its clock did not write)
    // On "Stopped": the document holds a run's end as the clock writes it ("stopReason" names a stop
    // reason), not only the user's stop (whose "stopReason" is still "NotSet").
    bool ended = false;
};
Filt_sim_control Filt_sim_read_control(const char* doc, size_t len);
// The code of a stop reason's name, 0 for "NotSet" and any other text.
uint32_t Filt_sim_stop_code(const char* name);

// The next simulated time after a complete merge: the number of whole intervals (at least 1) that cover
// the distance from the step's time to the earliest next time. interval_ms must not be 0 and min_next must
// be above cur.
struct Filt_sim_advance {
    uint32_t num_ival;
    uint64_t new_time;
};
Filt_sim_advance Filt_sim_next_time(uint64_t cur, uint64_t min_next, uint32_t interval_ms);

// Pacing: the wall-clock milliseconds a step of num_ival intervals should take at the speed-up, and the
// speed-up a step achieved given the milliseconds it took.
uint32_t Filt_sim_target_ms(uint32_t interval_ms, uint32_t num_ival, double speedup);
double Filt_sim_sample(double speedup, uint32_t target_ms, uint32_t elapsed_ms);

// A control document with the keys it already holds with the right JSON type replaced: the progress report
// (effective speed-up rounded to two decimals, current time) and, with final, the end ("status" "Stopped",
// "stopReason"). Empty when the document is not a JSON object. *missing receives the bits of the keys that
// were absent or of another type (1 effectiveSpeedup, 2 currentSimTime, 4 stopReason, 8 status).
std::string Filt_sim_report(const char* doc, size_t len, bool final, double eff_speedup, uint64_t cur_ms,
                            uint32_t reason, uint32_t* missing);

// ---- the runner's decisions ------------------------------------------------------------------------------
// The primary decides these on a copy of the clock's flags; the runner (filt_sim.cpp) does the store access,
// the sleeps and the traces they call for.

// Pause: before each step the primary waits while the control document says "Paused" or global load
// balancing runs (partitions, and with them the twins' state, are moving).
struct Filt_sim_pause_state {
    bool paused = false;    // the control document says "Paused"
    bool lb_paused = false; // global load balancing runs on this host
    bool stop_pending = false;
    bool running = false;
    bool primary = false;
};
// The milliseconds to sleep before looking again, 0 when the clock goes on: no pause, or a stop, the end of
// the run or the loss of the primary's part ends it.
uint32_t Filt_sim_pause_sleep(const Filt_sim_pause_state& s);
// What follows a pause, given the flags after it; waited: it slept at least once; last_lb: its last sleep
// was for load balancing; lb_seen: load balancing began since the clock last looked (it may have ended
// again within one step).
struct Filt_sim_resume {
    bool still_paused = false; // a pause flag is still set (a stop or the end of the run ended the wait)
    bool resumed = false;      // the wait is over: the clock shows running again
    bool rekey = false;        // the next step redoes the last step's time as a rekey step
    bool clear_seen = false;   // the load-balancing pause has been dealt with
    bool recount = false;      // the simulation grids are counted again for the configuration check
};
Filt_sim_resume Filt_sim_after_pause(const Filt_sim_pause_state& s, bool waited, bool last_lb, bool lb_seen,
                                     bool start_pending);

// A merge object read or written during a step, judged for the step the primary waits for.
struct Filt_sim_merge_verdict {
    enum Kind {
        other_step, // the merge of another step (late, stray, or a time the clock is not at)
        no_advance, // the earliest next time is not after the step's: nothing to do
        incomplete, // fewer merges than required
        complete,   // every grid merged: the clock moves (when move is set) to new_time
    } kind = other_step;
    uint32_t required = 0; // merges that complete the step
    bool move = false;
    uint64_t new_time = 0;
    uint32_t num_ival = 0;
    bool inst_stop = false; // an instance asked to stop the simulation
};
// hosts_now: the hosts in the store now. The smaller of that and the step's host count sets the merges
// required, so that a host leaving during a step does not stall the clock and one joining is not waited for
// before it was signalled. interval_ms must not be 0.
Filt_sim_merge_verdict Filt_sim_judge_merge(const FILT_SIM_MERGE_OBJ& m, uint64_t step_time,
                                            uint32_t hosts_now, uint32_t interval_ms);

// The primary waits for the step's merge in waits of ten seconds, looking every fraction of one. After
// windows full waits without the merge:
enum class Filt_sim_wait_next {
    merged,       // the step is complete: paced, next step
    keep_waiting, // read the merge object (it may be complete) and wait on
    step_over, // a wait passed and the simulation no longer runs: the step (the stopping one) ends unmerged
    unpaced,   // this host is no longer the primary: the step ends without pacing
    give_up,   // the sixth wait passed: the run ends with "UnexpectedError"
};
#define FILT_SIM_MERGE_WAITS 6u
Filt_sim_wait_next Filt_sim_merge_wait(uint32_t windows, bool merged, bool running, bool primary);

// The configuration check before each step: the primary's simulation grids must stay those it counted.
struct Filt_sim_grids_verdict {
    bool changed = false;   // stop with "UnexpectedChangeInConfiguration" and remove the control object
    bool none_left = false; // end at once with "UnexpectedError": no simulation grid to run
};
Filt_sim_grids_verdict Filt_sim_check_grids(uint32_t ref_count, uint32_t now, bool running);

// A host joined the store since the last step: its grids' workers get time to register before the signal.
bool Filt_sim_new_host_wait(uint32_t prev_hosts, uint32_t hosts_now);

// A stop that reaches a host (the control object removed, the stopping step, the end of a run sent to every
// host), judged on a copy of its clock's flags.
struct Filt_sim_stop_state {
    bool running = false; // the simulation runs here
    bool thread = false;  // a runner exists (it may still be reading the control document)
    bool stop_pending = false;
    bool start_pending = false; // a start step has yet to go out from here
    bool drives = false;        // this host masters the control object's partition: it runs the clock
};
enum class Filt_sim_stop_verdict {
    stop,         // the next pass ends the run (at the primary) or this host's part in it
    cancel_start, // at the primary, a start not yet sent and the stop cancel each other
    ignore,       // no run here, or a stop already pending
};
Filt_sim_stop_verdict Filt_sim_on_stop(const Filt_sim_stop_state& s);

// A host that has just become the primary (the control object's partition came to it) takes the run over,
// judged on a copy of its clock's flags after it applied the control document, and on the merge object
// once read. A run that has ended keeps its final document and the time in it, and a run that is ending
// gets no second stopping step: the clock that stopped it ends it.
struct Filt_sim_takeover_state {
    bool stop_pending = false;
    // The stop reached this host from the run's clock (its stopping step, or the end of a run ended without
    // one): the host that sent it ends the run, whether or not it still has the partition.
    bool stop_by_clock = false;
    // The run's stopping step reached this host (kept also after this host left the run): its clock may
    // have died before it wrote the run's end.
    bool stop_step_seen = false;
    bool doc_stopped = false; // the control document says "Stopped"
    bool doc_ended = false;   // ... and holds a run's end as the clock writes it (a stop reason)
    bool paused = false;      // by the document or by global load balancing
    enum Merge { unread, found, absent, unreadable } merge = unread;
    bool merge_of_stop_step = false; // found, and it is the merge object of the stopping step seen here
};
enum class Filt_sim_takeover_verdict {
    leave,      // the run ends without this host: no step and no final document from here
    settle,     // as leave; and should the clock that stopped the run not write its end, it is written here
    wait,       // paused: this host is the primary from now on and looks again after the pause
    read_merge, // the merge object decides
    redo,       // redo the merge object's step as a rekey step (the stopping step when a stop is pending)
    start,      // no step was made yet: the run's start step goes out from here
    finish,     // the run ends now with its final document ("UserRequested")
    ended,      // the run has ended: its final document stands; only the rest of its end is done here (the
                // merge object removed, the hosts told)
    error,      // the merge object cannot be read: the run ends with "UnexpectedError"
};
Filt_sim_takeover_verdict Filt_sim_on_takeover(const Filt_sim_takeover_state& s);

// The run's stopping step went out from a clock that has not (yet) written the run's end, and this host has
// the control object's partition: it waits for that clock to end the run (the merge object removed, or the
// document holding its end), and writes the end itself once that clock had its time and did not. Judged on
// what this host reads, each look anew.
struct Filt_sim_settle_state {
    bool primary = false; // this host still masters the control object's partition
    enum Merge { absent, stop_step, other, unreadable } merge = absent; // the merge object
    enum Doc { gone, ended, open, doc_unreadable } doc = open; // the document; open: no end written yet
    bool waited_out = false; // the stopping clock's time to end the run has passed
};
enum class Filt_sim_settle_verdict {
    done,         // nothing (left) to do here: the run ended, or it is no longer this host's to see to
    wait,         // look again
    remove_merge, // the end is written (or has no document to go to): only the merge object is left
    write_end,    // write the run's end, then remove the merge object
};
Filt_sim_settle_verdict Filt_sim_on_settle(const Filt_sim_settle_state& s);

// The end of a run that the clock which sent its stopping step did not write: what that clock would have
// written, from the stopping step (its time and interval), the step's merge object as it stands and the
// control document. The time is the step's, moved by its merge when that is complete; the reason is a
// twin's stop asked in that merge, else the largest time or the end time reached at the step, else the
// user's stop when the document says "Stopped", else a twin's stop asked in the step before (the only other
// stop that sends a stopping step and leaves the document in place).
struct Filt_sim_stop_end {
    uint32_t reason = 0;
    uint64_t time = 0;
};
Filt_sim_stop_end Filt_sim_end_of_stop(const FILT_SIM_MERGE_OBJ& m, uint64_t step_time, uint32_t interval_ms,
                                       uint32_t hosts_now, const Filt_sim_control& doc);

// ---- the clock of this host (filt_sim.cpp) ---------------------------------------------------------------
// The control and merge objects' keys (string keys of the two reserved applications, flag 0x10 cleared):
// 1, or -1 when the client library cannot name them.
int Filt_sim_keys(VESK_OBJKEY* control, VESK_OBJKEY* merge);
struct FILT_STATE;

// A control object was created (starting 1 at the primary) or a host joins a running simulation (0).
void Filt_start_dt_sim(FILT_STATE* pfilt, uint8_t starting);
// The control object was removed.
void Filt_stop_dt_sim(FILT_STATE* pfilt);
// The run's own clock stopped it: its stopping step, or the end of a run it ended without one, reached this
// host. A stop as Filt_stop_dt_sim, kept as the clock's: should the control object's partition come here
// before this host left the run, it does not stop the run a second time.
void Filt_sim_stop_reached(FILT_STATE* pfilt);
// A step of the run's clock reached this host (its parameters): a starting step begins a run, and a stopping
// step is kept until the run's end is seen, also when this host takes no part in the run.
void Filt_sim_step_seen(FILT_STATE* pfilt, const Filt_sim_params& p);
// Global load balancing starts (1) or has completed (0).
void Filt_set_sim_paused(FILT_STATE* pfilt, uint8_t sim_paused);
uint64_t Filt_get_cur_simtime(FILT_STATE* pfilt);
// A control document was written.
void Filt_apply_sim_control(FILT_STATE* pfilt, const void* buf, size_t len);
// A merge object was written (the value as stored).
void Filt_check_dt_merge(FILT_STATE* pfilt, const FILT_SIM_MERGE_OBJ* pmerge);
// The host stops serving: the clock stops running here and the stores go back to real time.
void Filt_sim_stop_serving(FILT_STATE* pfilt);
// Changes of the simulation's objects, as every host learns them from the host whose client made them.
#define FILT_SIM_CTL_CREATED 1 // the control object was created
#define FILT_SIM_CTL_UPDATED 2 // the control object was replaced
#define FILT_SIM_CTL_REMOVED 3 // the control object was removed
#define FILT_SIM_CTL_MERGED 4  // the merge object was written (its value travels with the change)
#define FILT_SIM_CTL_ENDED 5 // the clock ended the run without a stopping step (an error): every host leaves
// Acted on only by the host that masters the control object's partition, which runs the clock (the end of
// a run by every host).
void Filt_sim_changed(FILT_STATE* pfilt, uint32_t change, const VESK_OBJKEY& key);
// This host became the master of a partition (its store given): when it is the control object's and holds
// it, a simulation in the store gets its clock here, also when no step has reached this host yet.
struct STOR_STATE;
void Filt_sim_master_here(FILT_STATE* pfilt, uint32_t partno, STOR_STATE* pstor);
// Whether the simulation clock runs on this host (for the grid signals).
bool Filt_sim_running(FILT_STATE* pfilt);
// Whether this host's stores run on simulated time, and the switch of them (the grid signals).
bool Filt_sim_stores_on_sim_time(FILT_STATE* pfilt);
void Filt_sim_set_stores(FILT_STATE* pfilt, bool sim);

#endif

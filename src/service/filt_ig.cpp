// filt_ig: the invocation grids of this host. The IG list object (application 0x30000000) names the grids
// that must run on every host; a start or stop of a grid edits it under the object's lock and then asks
// every host (this one included) to start or stop the grid locally.
//
// Each host keeps one descriptor per running grid, never more: a start of a grid that already runs here
// changes nothing, and its workers are the descriptor's processes, whose ids it records. A supervisor
// thread looks after them: a worker that ended while its grid runs is started again, alone and with a
// growing pause when it keeps ending at once; the workers of a stopped grid get the stop event, then
// SIGTERM and, when they still run, SIGKILL, so that a stopped grid leaves no process behind.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "common/mgt_params.h"
#include "service/filt.h"
#include "service/filt_dt_stats.h"
#include "service/filt_ig.h"
#include "service/filt_sim.h"
#include "service/filt_wid.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kListTries = 10;
constexpr int kListRetryMs = 2000;
constexpr auto kSupervisePeriod = milliseconds(1000);
constexpr auto kStopGrace = seconds(5);   // after the stop event, before SIGTERM
constexpr auto kTermGrace = seconds(5);   // after SIGTERM, before SIGKILL
constexpr auto kStableRun = seconds(10);  // a worker that ran this long restarts without a pause
constexpr auto kMaxBackoff = seconds(60); // the longest pause before a worker that keeps ending restarts
constexpr auto kShutdownPoll = milliseconds(100);
constexpr int kRestoreTries = 60;
constexpr auto kRestorePause = seconds(3);
constexpr uint64_t kMaxSimTicks = 864000; // one day of 100 ms store ticks

struct Worker {
    int pid = 0;                 // 0 while not running
    Clock::time_point started{}; // of the running process
    Clock::time_point not_before{};
    milliseconds backoff{0};
};

struct IgDescr {
    ULONG code = FILT_IGDESCR_CODE;
    VESK_OBJKEY key{};
    uint32_t start_seq = 0;
    bool ready = false;    // the spawner has built the workers' command lines
    bool is_dt = false;    // a digital-twin grid (named "__<model>_IG...")
    bool is_sim = false;   // ... that takes part in simulations (grid object flag 0x4)
    uint32_t dt_appid = 0; // the application id of its model
    std::vector<Filt_ig_launch> launches;
    std::vector<Worker> workers; // one per launch
    Filt_ig_identity as;         // the user the workers run as (as.drop) ...
    std::string work_dir;        // ... in their own directory
    // A twin grid's instances on this host, as the twin statistics collector last counted them.
    MGTI_DT_STATS dt_counts{};
};

struct Stopping {
    int pid;
    Clock::time_point deadline;
    int stage; // 0 stop event sent, 1 SIGTERM sent, 2 SIGKILL sent
};

struct IgState {
    std::mutex m;
    std::condition_variable cv;
    std::list<std::unique_ptr<IgDescr>> grids;
    std::vector<Stopping> stopping;
    uint32_t start_counter = 0;
    bool supervisor = false;
    FILT_STATE* pfilt = nullptr;
};

IgState& st() {
    static IgState s;
    return s;
}

bool serving(FILT_STATE* pfilt) {
    return __atomic_load_n(&pfilt->accepting, __ATOMIC_ACQUIRE) != 0;
}

bool key_ok(const VESK_OBJKEY& key, const char* what) {
    if (Filt_is_grid_key(key) && key.obj_id.u32_comp[0] != 0)
        return true;
    Sys_trace(0, "Warning: %s refused: not an invocation grid key (app id %x grid %u)\n", what, key.app_id,
              key.obj_id.u32_comp[0]);
    return false;
}

uint32_t grid_id(const VESK_OBJKEY& k) {
    return k.obj_id.u32_comp[0];
}

IgDescr* find_locked(IgState& s, const VESK_OBJKEY& key) {
    for (auto& d : s.grids) {
        SYS_ASSERT(d->code == FILT_IGDESCR_CODE);
        if (Filt_ig_key_equal(d->key, key))
            return d.get();
    }
    return nullptr;
}

// ---- processes ----------------------------------------------------------------------------------------

// Starts one worker; its process id, or -1. Descriptors other than the standard three stay with the
// daemon.
int spawn(const Filt_ig_launch& l) {
    std::vector<char*> argv;
    for (const std::string& a : l.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The worker starts with no signal blocked and the stop signals at their defaults, whatever the
    // spawning thread of the daemon holds: a stopped grid's workers must end on SIGTERM.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, deflt;
    sigemptyset(&none);
    sigemptyset(&deflt);
    for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGHUP})
        sigaddset(&deflt, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, l.program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        Sys_trace(0, "Warning: spawn failed for IG worker (%d).\n", rc);
        return -1;
    }
    return int(pid);
}

// Whether a worker process still runs; an ended one is reaped here.
bool running(int pid) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    return r == 0;
}

void start_worker(const IgDescr& d, size_t i, Worker& w) {
    std::string why;
    int pid;
    if (d.as.drop) {
        pid = Filt_ig_spawn_as(d.launches[i], d.as, d.work_dir, environ, &why);
        if (pid < 0)
            Sys_trace(0, "Warning: spawn failed for IG worker %u as user %s: %s\n", grid_id(d.key),
                      d.as.user.c_str(), why.c_str());
    } else {
        pid = spawn(d.launches[i]);
    }
    if (pid <= 0) {
        w.backoff = std::min<milliseconds>(kMaxBackoff, std::max<milliseconds>(w.backoff * 2, seconds(1)));
        w.not_before = Clock::now() + w.backoff;
        return;
    }
    w.pid = pid;
    w.started = Clock::now();
    Sys_trace(0, "IG worker %u started (%d)\n", grid_id(d.key), pid);
}

// One round over a grid's workers: an ended worker is noted and, when its pause is over, started again.
void supervise_grid(FILT_STATE* pfilt, IgDescr& d) {
    if (!d.ready)
        return;
    const auto now = Clock::now();
    for (size_t i = 0; i < d.workers.size(); ++i) {
        Worker& w = d.workers[i];
        if (w.pid > 0 && !running(w.pid)) {
            const bool stable = now - w.started >= kStableRun;
            w.backoff = stable ? milliseconds(0)
                               : std::min<milliseconds>(kMaxBackoff,
                                                        std::max<milliseconds>(w.backoff * 2, seconds(1)));
            w.not_before = now + w.backoff;
            Sys_trace(0, "IG worker %u (%d) ended; restarting the worker\n", grid_id(d.key), w.pid);
            w.pid = 0;
        }
        if (w.pid == 0 && now >= w.not_before && serving(pfilt))
            start_worker(d, i, w);
    }
}

void supervise_stopping(IgState& s) {
    const auto now = Clock::now();
    auto it = s.stopping.begin();
    while (it != s.stopping.end()) {
        if (!running(it->pid)) {
            it = s.stopping.erase(it);
            continue;
        }
        if (now >= it->deadline && it->stage < 2) {
            kill(it->pid, it->stage == 0 ? SIGTERM : SIGKILL);
            Sys_trace(0, "IG worker (%d) did not end on the stop event; sent %s\n", it->pid,
                      it->stage == 0 ? "SIGTERM" : "SIGKILL");
            it->stage += 1;
            it->deadline = now + kTermGrace;
        }
        ++it;
    }
}

void supervisor() {
    IgState& s = st();
    std::unique_lock<std::mutex> g(s.m);
    for (;;) {
        s.cv.wait_for(g, kSupervisePeriod);
        for (auto& d : s.grids)
            supervise_grid(s.pfilt, *d);
        supervise_stopping(s);
    }
}

void ensure_supervisor_locked(IgState& s, FILT_STATE* pfilt) {
    s.pfilt = pfilt;
    if (s.supervisor)
        return;
    try {
        std::thread(supervisor).detach();
        s.supervisor = true;
    } catch (...) {
        Sys_trace(0, "Warning: cannot start the IG worker supervisor.\n");
    }
}

// Hands a removed descriptor's running workers to the supervisor's stop watch.
void retire_locked(IgState& s, IgDescr& d) {
    for (Worker& w : d.workers)
        if (w.pid > 0)
            s.stopping.push_back({w.pid, Clock::now() + kStopGrace, 0});
    d.workers.clear();
}

// ---- the spawner --------------------------------------------------------------------------------------

// The grid object: 1 with its first 1416 bytes; 0 when it cannot be read; -1 when it is too short to be
// one.
int read_grid_obj(const VESK_OBJKEY& key, MGTI_IGOBJ* obj) {
    const VESKLIB_HANDLE h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE)
        return 0;
    uint32_t len = 0;
    int result = 0;
    if (Vesklib_read_obj(h, 0, &len, key) == 1) {
        if (len < FILT_IGOBJ_LEN) {
            result = -1;
            if (len > 0)
                Vesklib_flush_read_data(h);
        } else if (Vesklib_get_read_data(h, obj, FILT_IGOBJ_LEN) == 1) {
            result = 1;
            if (len > FILT_IGOBJ_LEN)
                Vesklib_flush_read_data(h);
        }
    }
    Vesklib_close(h);
    return result;
}

Filt_ig_host this_host(FILT_STATE* pfilt) {
    Filt_ig_host host;
    char dir[PARAMS_PATH_LEN] = {};
    if (Params_get_path(dir) == 1 && dir[0] != '\0') {
        char real[PATH_MAX];
        host.install_dir = realpath(dir, real) != nullptr ? real : dir;
        if (host.install_dir.back() != '/')
            host.install_dir += '/';
    }
    if (const char* jh = getenv("JAVA_HOME"))
        host.java_home = jh;
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    host.ncpus = n > 0 ? uint32_t(n) : 1;
    host.svr_port = pfilt->svr_port;
    return host;
}

// A grid whose name says it runs a twin model is a digital-twin grid of that model's application; with
// flag 0x4 it takes part in simulations. Recorded before the workers start, whether or not they can.
bool mark_twin_grid(const VESK_OBJKEY& key, uint32_t seq, const MGTI_IGOBJ& obj) {
    std::string model;
    if (!Filt_ig_dt_model(obj.name, sizeof obj.name, &model))
        return false;
    uint32_t app = 0;
    if (Vesklib_convert_appname_to_app_id(model.c_str(), uint32_t(model.size()), &app) != 1) {
        Sys_trace(0, "Warning: twin grid %u: no application id for model %s\n", grid_id(key), model.c_str());
        return false;
    }
    IgState& s = st();
    std::lock_guard<std::mutex> g(s.m);
    IgDescr* d = find_locked(s, key);
    if (d == nullptr || d->start_seq != seq)
        return false;
    if (!d->is_dt)
        Sys_trace(6, "Filt_ig_spawner: new DT IG; flags = %x is_sim = %d\n", obj.flags,
                  int((obj.flags & 0x4) != 0));
    d->is_dt = true;
    d->is_sim = (obj.flags & 0x4) != 0;
    d->dt_appid = app;
    Sys_trace(0, "appid = %d\n", int(app));
    return true;
}

// A Node.js grid runs code that came from the store: a daemon running as root runs its workers as the
// installation's unprivileged user ("worker_user"), each grid in a directory of its own, and starts nothing
// when that user cannot be had rather than run the code as root. false after a traced refusal.
bool worker_user(uint32_t id, const std::string& install, Filt_ig_identity* as, std::string* work_dir) {
    char user[PARAMS_USER_NAME_MAX + 1];
    Params_get_worker_user(user, sizeof user);
    long install_gid = -1;
    if (Params_get_install_group(&install_gid) != 1)
        install_gid = -1;
    std::string why;
    switch (Filt_ig_worker_identity(geteuid(), user, install_gid, as, &why)) {
    case Filt_ig_who::as_daemon:
        return true;
    case Filt_ig_who::refuse:
        Sys_trace(
            0, "Warning: %s; the daemon runs as root and does not run Node.js invocation grid %d as root\n",
            why.c_str(), int(id));
        return false;
    case Filt_ig_who::as_user:
        break;
    }
    if (!Filt_ig_worker_dir(install, id, *as, work_dir, &why)) {
        Sys_trace(0, "Warning: %s; cannot create invocation grid %d\n", why.c_str(), int(id));
        return false;
    }
    Sys_trace(0, "IG %u workers run as user %s (%u) in %s\n", id, as->user.c_str(), unsigned(as->uid),
              work_dir->c_str());
    return true;
}

void ig_spawner(FILT_STATE* pfilt, VESK_OBJKEY key, uint32_t seq) {
    const uint32_t id = grid_id(key), type = key.obj_id.u32_comp[1];
    MGTI_IGOBJ obj{};
    const int got = read_grid_obj(key, &obj);
    if (got < 0) {
        Sys_trace(0, "Warning: grid object of invocation grid %d is too short; cannot create it\n", int(id));
        return;
    }
    if (got == 1 && mark_twin_grid(key, seq, obj))
        Filt_start_dt_stats_collector(pfilt);
    std::string why;
    const Filt_ig_host host = this_host(pfilt);
    std::vector<Filt_ig_launch> launches = Filt_ig_launches(type, id, got == 1 ? &obj : nullptr, host, &why);
    if (launches.empty()) {
        Sys_trace(0, "Warning: %s; cannot create invocation grid %d\n", why.c_str(), int(id));
        return;
    }
    for (const Filt_ig_launch& l : launches)
        if (access(l.program.c_str(), X_OK) != 0) {
            Sys_trace(0, "Warning: IG worker program %s is not installed; cannot create invocation grid %d\n",
                      l.program.c_str(), int(id));
            return;
        }
    Filt_ig_identity as;
    std::string work_dir;
    if (type == MGTI_IG_TYPE_NODE && !worker_user(id, host.install_dir, &as, &work_dir))
        return;
    Sys_trace(0, "Starting IG worker %u on local host\n", id);
    IgState& s = st();
    std::lock_guard<std::mutex> g(s.m);
    IgDescr* d = find_locked(s, key);
    if (d == nullptr || d->start_seq != seq || d->ready)
        return; // stopped (or started again) meanwhile
    d->as = std::move(as);
    d->work_dir = std::move(work_dir);
    d->launches = std::move(launches);
    d->workers.assign(d->launches.size(), Worker{});
    d->ready = true;
    for (size_t i = 0; i < d->workers.size(); ++i)
        start_worker(*d, i, d->workers[i]);
}

// ---- the IG list object -------------------------------------------------------------------------------

// Reads and locks the IG list (no length bound: it grows only with grids started through management).
int lock_list(VESKLIB_HANDLE h, std::vector<uint8_t>* data) {
    return Filt_list_lock(h, Filt_iglist_key(), "IG", SIZE_MAX, data);
}

void traced(int rc) {
    Filt_list_traced("IG", rc);
}

// Adds the key to the IG list (creating it). Failures are traced; the start request goes out either way
// once the list could be read.
bool list_add(const VESK_OBJKEY& key) {
    FiltListHandle lh;
    if (lh.h == VESKLIB_NULL_HANDLE)
        return false;
    const VESK_OBJKEY lk = Filt_iglist_key();
    for (int round = 0; round < 2; ++round) {
        std::vector<uint8_t> data;
        const int tkt = lock_list(lh.h, &data);
        if (tkt == 0)
            return false;
        if (tkt == VESKLIB_ERR_OBJ_NOT_FOUND) {
            const std::vector<uint8_t> one = Filt_iglist_build({key});
            const int rc = Vesklib_store_obj(lh.h, 0, one.data(), uint32_t(one.size()), 0, lk);
            if (rc == VESKLIB_ERR_OBJ_EXISTS)
                continue; // created meanwhile by another host
            traced(rc);
            return rc == 1;
        }
        std::vector<VESK_OBJKEY> keys;
        const Filt_iglist_check c = Filt_iglist_parse(data.data(), data.size(), &keys);
        if (c != Filt_iglist_check::ok) {
            // A list someone wrote outside the daemon: replaced, never trusted.
            Sys_trace(0, "Local IG object has invalid data (%d); clearing\n", int(data.size()));
            keys.clear();
        }
        if (std::any_of(keys.begin(), keys.end(),
                        [&](const VESK_OBJKEY& k) { return Filt_ig_key_equal(k, key); })) {
            traced(Vesklib_unlock_obj(lh.h, uint32_t(tkt), 0, lk));
            return true;
        }
        keys.push_back(key);
        const std::vector<uint8_t> out = Filt_iglist_build(keys);
        const int rc =
            Vesklib_update_locked_obj(lh.h, uint32_t(tkt), 1, 0, out.data(), uint32_t(out.size()), lk);
        traced(rc);
        return rc == 1;
    }
    return true; // created twice by others meanwhile: the start request still goes out
}

void list_remove(const VESK_OBJKEY& key) {
    FiltListHandle lh;
    if (lh.h == VESKLIB_NULL_HANDLE)
        return;
    const VESK_OBJKEY lk = Filt_iglist_key();
    std::vector<uint8_t> data;
    const int tkt = lock_list(lh.h, &data);
    if (tkt <= 0)
        return;
    std::vector<VESK_OBJKEY> keys;
    if (Filt_iglist_parse(data.data(), data.size(), &keys) != Filt_iglist_check::ok) {
        Sys_trace(0, "Local IG object has invalid data (%d); removing\n", int(data.size()));
        traced(Vesklib_remove_locked_obj(lh.h, uint32_t(tkt), 0, lk));
        return;
    }
    auto it = std::find_if(keys.begin(), keys.end(),
                           [&](const VESK_OBJKEY& k) { return Filt_ig_key_equal(k, key); });
    if (it == keys.end()) {
        traced(Vesklib_unlock_obj(lh.h, uint32_t(tkt), 0, lk));
        return;
    }
    keys.erase(it);
    if (keys.empty()) {
        traced(Vesklib_remove_locked_obj(lh.h, uint32_t(tkt), 0, lk));
        return;
    }
    const std::vector<uint8_t> out = Filt_iglist_build(keys);
    traced(Vesklib_update_locked_obj(lh.h, uint32_t(tkt), 1, 0, out.data(), uint32_t(out.size()), lk));
}

void send_igreq(FILT_STATE* pfilt, uint32_t type, const VESK_OBJKEY& key) {
    SYS_ASSERT_TEXT(pfilt->evt_cb_funcp != nullptr, "pfilt->evt_cb_funcp != NULL");
    FILT_IGREQ r{};
    r.key = key;
    r.type = type;
    pfilt->evt_cb_funcp(pfilt->evt_cb_user, nullptr, 8, 0, &r, sizeof r);
}

// ---- local start, stop and signals --------------------------------------------------------------------

void start_local(FILT_STATE* pfilt, const VESK_OBJKEY& key) {
    Sys_trace(6, "Starting IG %u on local host\n", grid_id(key));
    if (!serving(pfilt))
        return;
    IgState& s = st();
    uint32_t seq = 0;
    {
        std::lock_guard<std::mutex> g(s.m);
        ensure_supervisor_locked(s, pfilt);
        if (find_locked(s, key) != nullptr) {
            s.cv.notify_all(); // already runs here: its ended workers, if any, start again
            return;
        }
        auto d = std::make_unique<IgDescr>();
        d->key = key;
        if (++s.start_counter == 0) // 0 means "no descriptor" to a worker's connection
            ++s.start_counter;
        d->start_seq = seq = s.start_counter;
        s.grids.push_back(std::move(d));
    }
    try {
        std::thread(ig_spawner, pfilt, key, seq).detach();
    } catch (...) {
        Sys_trace(0, "Warning: cannot spawn IG worker.\n");
    }
}

// Queues one event to every registered worker of a grid.
void send_grid_event(FILT_STATE* pfilt, const VESK_OBJKEY& key, ULONG ev_code, const char* none_trace,
                     const VESK_OBJKEY* ev_key = nullptr) {
    Sys_spin_guard g(&pfilt->slock);
    FILT_ADESCR* pad = Filt_adescr_lookup(pfilt, grid_id(key), 1);
    if (pad == nullptr) {
        Sys_trace(0, none_trace, grid_id(key));
        return;
    }
    SYS_ASSERT(pad->is_igid && pad->nigw >= 1 && pad->nigw <= FILT_MAX_IGW);
    for (ULONG i = 0; i < pad->nigw; ++i) {
        if (pad->pblockq[i] == nullptr)
            continue;
        FILT_EDESCR* ped = Filt_alloc_edescr(pfilt);
        SYS_ASSERT(ped != nullptr);
        ped->key = ev_key != nullptr ? *ev_key : key;
        ped->partno = 0;
        ped->ev_code = ev_code;
        ped->pad = pad;
        Blockq_enq(pad->pblockq[i], &ped->link);
    }
}

void stop_local(FILT_STATE* pfilt, const VESK_OBJKEY& key) {
    IgState& s = st();
    {
        std::lock_guard<std::mutex> g(s.m);
        auto it = std::find_if(s.grids.begin(), s.grids.end(), [&](const std::unique_ptr<IgDescr>& d) {
            return Filt_ig_key_equal(d->key, key);
        });
        if (it == s.grids.end())
            return;
        Sys_trace(0, "Stopping IG %u on local host\n", grid_id(key));
        retire_locked(s, **it);
        (*it)->code = 0;
        s.grids.erase(it);
        s.cv.notify_all();
    }
    send_grid_event(pfilt, key, FILT_IG_EV_STOP, "Tr [fil-sti] %u\n");
}

// The store clock of a host on simulated time moves by the step: one 100 ms tick of every store timer per
// 100 ms of simulated time; steps shorter than a tick add up until they make one.
void advance_stores(FILT_STATE* pfilt, const Filt_sim_params& p) {
    static std::mutex m;
    static uint32_t small_steps = 0;
    const uint64_t ms = uint64_t(p.interval) * p.num_ival;
    Sys_trace(6, "Filt_signal_igs: Do %d time steps for interval %d num_ival %d at sim time %lld\n",
              int(ms / 100), int(p.interval), int(p.num_ival), (long long)p.sim_time);
    // A jump far ahead (a twin with nothing to do for a long time) moves the stores by at most a day at
    // once: the longest timer period is far shorter, and a step must not spin for hours.
    uint64_t ticks = std::min<uint64_t>(ms / 100, kMaxSimTicks);
    if (ms < 100) {
        std::lock_guard<std::mutex> g(m);
        if (++small_steps >= 100 / ms) {
            small_steps = 0;
            ticks = 1;
        }
    }
    for (uint64_t i = 0; i < ticks; ++i)
        Stor_mgt_signal_sim_interval(pfilt->pstormgt);
}

// A simulation step (or a recording signal) for the twin grids of this host. A serving host joins a running
// simulation at its first step. Every host leaves it, its stores back on real time, when the stopping step
// reaches it, whether as a run or as a rekey step, and whether or not it runs a twin grid.
void signal_sim(FILT_STATE* pfilt, uint8_t sigtype, const VESK_OBJKEY& key) {
    Filt_sim_params p;
    const bool is_step = sigtype == FILT_IG_SIGREQ_SIMRUN || sigtype == FILT_IG_SIGREQ_SIMREKEY;
    if (is_step && !Filt_sim_params_parse(key, &p)) {
        Sys_trace(0, "Tr [fil-sig 3] %u\n", unsigned(sigtype));
        return;
    }
    if (is_step)
        Filt_sim_step_seen(pfilt, p);
    if (is_step && !Filt_sim_running(pfilt) && serving(pfilt) && (p.flags & FILT_SIM_SIG_STOPPING) == 0) {
        Sys_trace(6, "Filt_signal_igs: starting sim on non-primary host \n");
        Filt_start_dt_sim(pfilt, 0);
        Filt_sim_set_stores(pfilt, true);
    }
    if (sigtype == FILT_IG_SIGREQ_SIMRUN && Filt_sim_stores_on_sim_time(pfilt))
        advance_stores(pfilt, p);
    if (is_step && (p.flags & FILT_SIM_SIG_STOPPING)) {
        Sys_trace(0, "Filt_signal_igs: notifying non-primaries of stopping\n");
        Filt_sim_stop_reached(pfilt);
        Filt_sim_set_stores(pfilt, false);
    }
    std::vector<VESK_OBJKEY> twins;
    {
        IgState& s = st();
        std::lock_guard<std::mutex> g(s.m);
        for (auto& d : s.grids)
            if (d->is_dt)
                twins.push_back(d->key);
    }
    static const ULONG ev_of[] = {16, 17, 18, 19}; // sigtypes 7 to 10
    for (const VESK_OBJKEY& gk : twins) {
        Sys_trace(6, "Signaling DT sim IG %u sigtype %d on the local host\n", grid_id(gk), int(sigtype));
        if (sigtype != FILT_IG_SIGREQ_SIMRUN)
            Sys_trace(6, "Send signal of type %d\n", int(sigtype));
        send_grid_event(pfilt, gk, ev_of[sigtype - FILT_IG_SIGREQ_SIMRUN], "Tr [fil-sig 2] %u\n", &key);
    }
}

void signal_local(FILT_STATE* pfilt, uint8_t sigtype, const VESK_OBJKEY& key) {
    if (sigtype >= FILT_IG_SIGREQ_SIMRUN && sigtype <= FILT_IG_SIGREQ_STOPRECORD)
        return signal_sim(pfilt, sigtype, key);
    if (sigtype != FILT_IG_SIGREQ && sigtype != FILT_IG_SIGREQ_META) {
        Sys_trace(0, "Tr [fil-sig 2] %u\n", unsigned(sigtype));
        return;
    }
    if (!key_ok(key, "grid signal"))
        return;
    {
        IgState& s = st();
        std::lock_guard<std::mutex> g(s.m);
        if (find_locked(s, key) == nullptr)
            return;
    }
    Sys_trace(6, "Signaling IG %u sigtype %d on the local host\n", grid_id(key), int(sigtype));
    send_grid_event(pfilt, key, sigtype == FILT_IG_SIGREQ ? FILT_IG_EV_SIGNAL : FILT_IG_EV_META,
                    "Tr [fil-sig 0] %u\n");
}

} // namespace

void Filt_start_ig(FILT_STATE* pfilt, bool all_hosts, const VESK_OBJKEY& key) {
    if (!key_ok(key, "grid start"))
        return;
    if (!all_hosts)
        return start_local(pfilt, key);
    Sys_trace(6, "Starting IG %u on all hosts\n", grid_id(key));
    if (!list_add(key))
        return;
    send_igreq(pfilt, FILT_IGREQ_START, key);
}

void Filt_stop_ig(FILT_STATE* pfilt, bool all_hosts, const VESK_OBJKEY& key) {
    if (!key_ok(key, "grid stop"))
        return;
    if (!all_hosts)
        return stop_local(pfilt, key);
    Sys_trace(6, "Stopping IG %u on all hosts\n", grid_id(key));
    list_remove(key);
    send_igreq(pfilt, FILT_IGREQ_STOP, key);
}

void Filt_signal_igs(FILT_STATE* pfilt, bool all_hosts, uint8_t sigtype, const VESK_OBJKEY& key) {
    if (!all_hosts)
        return signal_local(pfilt, sigtype, key);
    Sys_trace(6, "Signaling IG sigtype %d on all hosts\n", int(sigtype));
    send_igreq(pfilt, sigtype, key);
}

void Filt_send_simctl(FILT_STATE* pfilt, uint32_t change, const VESK_OBJKEY& key) {
    SYS_ASSERT_TEXT(pfilt->evt_cb_funcp != nullptr, "pfilt->evt_cb_funcp != NULL");
    FILT_IGREQ r{};
    r.key = key;
    r.type = FILT_IGREQ_SIMCTL;
    r.reserved = change;
    pfilt->evt_cb_funcp(pfilt->evt_cb_user, nullptr, 8, 0, &r, sizeof r);
}

void Filt_handle_igreq(FILT_STATE* pfilt, const void* pigreq, size_t len) {
    if (pigreq == nullptr || len != sizeof(FILT_IGREQ)) {
        Sys_trace(0, "Tr [fil-hig] %d\n", int(len));
        return;
    }
    FILT_IGREQ r;
    std::memcpy(&r, pigreq, sizeof r);
    if (VESK_OBJKEY_IS_NULL(r.key)) {
        Sys_trace(0, "Tr [fil-hig] %d\n", 0);
        return;
    }
    switch (r.type) {
    case FILT_IGREQ_START:
        Filt_start_ig(pfilt, false, r.key);
        break;
    case FILT_IGREQ_STOP:
        Filt_stop_ig(pfilt, false, r.key);
        break;
    case FILT_IG_SIGREQ:
    case FILT_IG_SIGREQ_META:
    case FILT_IG_SIGREQ_SIMRUN:
    case FILT_IG_SIGREQ_SIMREKEY:
    case FILT_IG_SIGREQ_STARTRECORD:
    case FILT_IG_SIGREQ_STOPRECORD:
        signal_local(pfilt, uint8_t(r.type), r.key);
        break;
    case FILT_IGREQ_KCM_FREE: // a data set's partition selection map, its id in the key's last word
        (void)Stor_mgt_kcm_free(pfilt->pstormgt, r.key.obj_id.u32_comp[3]);
        break;
    case FILT_IGREQ_SVRPMI_KEYLIST:
        Filt_load_svrpmi_keylist_async(pfilt);
        break;
    case FILT_IGREQ_SIMCTL:
        Filt_sim_changed(pfilt, r.reserved, r.key);
        break;
    default:
        Sys_trace(0, "Tr [fil-hig] %d\n", int(r.type));
        break;
    }
}

void Filt_shutdown_igs(FILT_STATE* pfilt) {
    IgState& s = st();
    std::vector<VESK_OBJKEY> keys;
    {
        std::lock_guard<std::mutex> g(s.m);
        for (auto& d : s.grids)
            keys.push_back(d->key);
    }
    for (const VESK_OBJKEY& k : keys)
        stop_local(pfilt, k);
    if (keys.empty())
        return;
    // The workers end on the stop event; those that do not are ended here, so that none outlives the
    // serving of this host.
    const auto until = Clock::now() + kStopGrace + kTermGrace + seconds(1);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(s.m);
            supervise_stopping(s);
            if (s.stopping.empty() || Clock::now() >= until)
                return;
        }
        std::this_thread::sleep_for(kShutdownPoll);
    }
}

int Filt_restore_igs(FILT_STATE* pfilt) {
    // The deployed widgets come back with the grids: the list of their keys is installed here too.
    if (Filt_load_svrpmi_keylist(pfilt) != 1)
        return 0;
    FiltListHandle lh;
    if (lh.h == VESKLIB_NULL_HANDLE)
        return 0;
    std::vector<uint8_t> data;
    const int tkt = lock_list(lh.h, &data);
    if (tkt <= 0)
        return tkt == VESKLIB_ERR_OBJ_NOT_FOUND ? 1 : 0;
    const VESK_OBJKEY lk = Filt_iglist_key();
    std::vector<VESK_OBJKEY> keys;
    if (Filt_iglist_parse(data.data(), data.size(), &keys) != Filt_iglist_check::ok) {
        Sys_trace(0, "Local IG object has invalid data (%d); removing\n", int(data.size()));
        traced(Vesklib_remove_locked_obj(lh.h, uint32_t(tkt), 0, lk));
        return 1;
    }
    traced(Vesklib_unlock_obj(lh.h, uint32_t(tkt), 0, lk));
    for (const VESK_OBJKEY& k : keys)
        Filt_start_ig(pfilt, false, k);
    return 1;
}

void Filt_ig_restore_async(FILT_STATE* pfilt) {
    try {
        std::thread([pfilt] {
            // A host that has just joined may not reach the list's master at once.
            for (int i = 0; i < kRestoreTries && serving(pfilt); ++i) {
                if (Filt_restore_igs(pfilt) == 1)
                    return;
                std::this_thread::sleep_for(kRestorePause);
            }
            Sys_trace(0, "Warning: the invocation grids of this host could not be restored.\n");
        }).detach();
    } catch (...) {
        Sys_trace(0, "Warning: cannot start restoring the invocation grids.\n");
    }
}

uint32_t Filt_ig_start_seq(FILT_STATE*, const VESK_OBJKEY& key) {
    IgState& s = st();
    std::lock_guard<std::mutex> g(s.m);
    const IgDescr* d = find_locked(s, key);
    return d != nullptr ? d->start_seq : 0;
}

void Filt_ig_worker_conn_lost(FILT_STATE*, const VESK_OBJKEY& key, uint32_t start_seq) {
    IgState& s = st();
    std::lock_guard<std::mutex> g(s.m);
    const IgDescr* d = find_locked(s, key);
    if (d == nullptr || d->start_seq != start_seq)
        return;
    Sys_trace(0, "Communications error with IG worker %u; restarting the worker\n", grid_id(key));
    s.cv.notify_all();
}

std::vector<int> Filt_ig_worker_pids(FILT_STATE*, const VESK_OBJKEY& key) {
    IgState& s = st();
    std::lock_guard<std::mutex> g(s.m);
    std::vector<int> out;
    if (const IgDescr* d = find_locked(s, key))
        for (const Worker& w : d->workers)
            out.push_back(w.pid);
    return out;
}

int Filt_list_lock(VESKLIB_HANDLE h, const VESK_OBJKEY& lk, const char* what, size_t max_len,
                   std::vector<uint8_t>* data) {
    for (int t = 1;; ++t) {
        uint32_t len = 0;
        const int rc = Vesklib_read_and_lock_obj(h, 0, 0, &len, lk);
        if (rc == VESKLIB_ERR_OBJ_LOCKED && t < kListTries) {
            std::this_thread::sleep_for(milliseconds(kListRetryMs));
            continue;
        }
        if (rc == VESKLIB_ERR_OBJ_LOCKED) {
            Sys_trace(0, "Local %s read failed after %d tries.\n", what, kListTries);
            return 0;
        }
        if (rc == VESKLIB_ERR_OBJ_NOT_FOUND)
            return rc;
        if (rc < 0) {
            Sys_trace(0, "Local %s read had error accessing store (%d).\n", what, rc);
            return 0;
        }
        if (len > max_len) {
            Vesklib_flush_read_data(h);
            data->clear();
            return rc;
        }
        data->assign(len, 0);
        if (len > 0 && Vesklib_get_read_data(h, data->data(), len) != 1) {
            Sys_trace(0, "Local %s read had error accessing store (%d).\n", what, -1);
            Vesklib_unlock_obj(h, uint32_t(rc), 0, lk);
            return 0;
        }
        return rc;
    }
}

void Filt_list_traced(const char* what, int rc) {
    if (rc < 0)
        Sys_trace(0, "Local %s update had error accessing store (%d).\n", what, rc);
}

uint32_t Filt_count_sim_igs(FILT_STATE*) {
    IgState& s = st();
    std::lock_guard<std::mutex> g(s.m);
    uint32_t n = 0;
    for (auto& d : s.grids)
        if (d->is_sim) {
            SYS_ASSERT(d->is_dt);
            ++n;
        }
    return n;
}

uint32_t Filt_dt_grid_appid(FILT_STATE*, const VESK_OBJKEY& key) {
    IgState& s = st();
    std::lock_guard<std::mutex> g(s.m);
    const IgDescr* d = find_locked(s, key);
    return d != nullptr && d->is_dt ? d->dt_appid : 0;
}

// ---- twin statistics (filt_dt_stats.h) ------------------------------------------------------------------

uint32_t Filt_count_dt_igs(FILT_STATE*) {
    IgState& s = st();
    std::lock_guard<std::mutex> g(s.m);
    uint32_t n = 0;
    for (auto& d : s.grids)
        n += d->is_dt ? 1 : 0;
    return n;
}

void Filt_dt_igs_set_counts(FILT_STATE*, const STOR_APPCT_DESCR* recs, size_t n) {
    IgState& s = st();
    std::lock_guard<std::mutex> g(s.m);
    for (auto& d : s.grids)
        if (d->is_dt)
            d->dt_counts = Filt_dt_counts_of(d->dt_appid, recs, n);
}

bool Filt_dt_igdescr_stats(FILT_STATE*, uint32_t app_id, MGTI_DT_STATS* out) {
    IgState& s = st();
    std::lock_guard<std::mutex> g(s.m);
    for (auto& d : s.grids)
        if (d->is_dt && d->dt_appid == app_id) {
            *out = d->dt_counts;
            return true;
        }
    return false;
}

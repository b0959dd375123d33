// mgt_svr_stop: stopping, restarting and cleaning up the server. A stop or restart happens at once when the
// host is not in the middle of a join or leave; otherwise it is marked pending and completed by the Joiner
// or Leaver. The other hosts are told when this host stops; the Restarter spawns the daemon again (through
// the service manager as a service, directly as a command-line daemon). All flags here are read and written
// under the state's spin lock, which is released before waits, thread starts and the runtime's callbacks.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server/mgt_svr_int.h"
#include "service/filt_ig.h"
#include "service/filt_ra.h"

extern char** environ;

std::atomic<ULONG> svrmgt_restart_cleanup_ms{60000};

namespace {

constexpr ULONG kStopNotifyWaitMs = 10000;
constexpr ULONG kStopCountImmediate = 3;
constexpr ULONG kOldestNotifiedBuild = 170;
constexpr size_t kInvokeKindOff = 56; // request.hdr.reserved of the invocation arguments

// Call sites stored in the thread's progress entry while a step runs.
constexpr ULONG kSiteStopReady = 1017, kSiteCompleteStop = 1018, kSiteReqRestart = 1025, kSiteReqTerm = 1026;

const char kStopFirstLeave[] = "Stop/restart requested; first complete leaving the store.\n";

// Marks a stop pending and answers not ready.
bool not_ready(SVRMGT_STATE* psvrmgt, const char* why) {
    Sys_trace(0, "%s", why);
    psvrmgt->stop_pending = 1;
    return false;
}

// An active member with no leave running leaves the store first: a Leaver starts and completes the stop.
bool active_member_ready(SVRMGT_STATE* psvrmgt) {
    if (psvrmgt->lcl_leave_state != 0)
        return psvrmgt->join_timed_out ? true : not_ready(psvrmgt, kStopFirstLeave);
    if (psvrmgt->thrd_leaver != NULLTHREADID || psvrmgt->leave_timed_out)
        return true;
    not_ready(psvrmgt, "Service stop/restart requested; first leave the store.\n");
    Svrmgt_start_leaver(psvrmgt);
    return false;
}

// The stop-readiness decision, under the lock.
bool stop_ready(SVRMGT_STATE* psvrmgt) {
    Svrmgt_last_call lc(kSiteStopReady);
    Sys_spin_guard g(&psvrmgt->slock);
    bool ready;
    if (++psvrmgt->stop_count >= kStopCountImmediate) {
        Sys_trace(0, "%d stop requests received; immediately stop the service.\n", (int)psvrmgt->stop_count);
        psvrmgt->stop_count = 0;
        ready = true;
    } else {
        switch (psvrmgt->plocal->hstat.hinfo.status) {
        case SVRMGT_HOST_ACTIVE:
            ready = active_member_ready(psvrmgt);
            break;
        case SVRMGT_HOST_JOINING:
            ready = psvrmgt->join_timed_out ||
                    not_ready(psvrmgt,
                              "Stop/restart requested; first complete joining and then leave the store.\n");
            break;
        case SVRMGT_HOST_LEAVING:
            ready = psvrmgt->join_timed_out || not_ready(psvrmgt, kStopFirstLeave);
            break;
        default:
            ready = !(psvrmgt->lcl_leave_state != 0 && !psvrmgt->join_timed_out) ||
                    not_ready(psvrmgt, kStopFirstLeave);
            break;
        }
    }
    if (ready)
        Sys_trace(0, "Stop/restart requested; service is ready to be stopped now.\n");
    return ready;
}

void* Restarter(void* arg);

} // namespace

bool Svrmgt_restart_program(char* path, size_t size) {
    char dir[PARAMS_PATH_LEN];
    if (Params_get_path(dir) == 1 && size_t(std::snprintf(path, size, "%sveskd", dir)) < size &&
        access(path, X_OK) == 0)
        return true;
    // An installation directory without the program (a home made for a build tree, a program run from
    // elsewhere): the program this process runs, unless it was removed or replaced since it started.
    if (size == 0)
        return false;
    const ssize_t n = readlink("/proc/self/exe", path, size - 1);
    if (n <= 0 || size_t(n) >= size - 1)
        return false;
    path[n] = '\0';
    // A program rebuilt or reinstalled in place reads as the old one " (deleted)": the new one is at the
    // same path.
    constexpr char kGone[] = " (deleted)";
    const size_t len = size_t(n), gone = sizeof kGone - 1;
    if (len > gone && std::strcmp(path + len - gone, kGone) == 0)
        path[len - gone] = '\0';
    return access(path, X_OK) == 0;
}

// Set once a restart is under way, for the rest of the process. Read without the state's lock: a consistency
// failure may have ended a thread that held it.
std::atomic<bool> restart_under_way{false};

// Starts the Restarter unless one runs (its handle stays set for the rest of the process).
void Svrmgt_start_restarter(SVRMGT_STATE* psvrmgt) {
    Sys_spin_guard g(&psvrmgt->slock);
    if (psvrmgt->thrd_restarter != NULLTHREADID)
        return;
    restart_under_way = true;
    psvrmgt->thrd_restarter = Thread_fork(Restarter, psvrmgt);
    SYS_ASSERT_TEXT(psvrmgt->thrd_restarter != NULLTHREADID, "psvrmgt->thrd_restarter != NULLTHREADID");
}

namespace {

// Tells the other hosts that this host stops: an active member closes its client service, tells its
// partition layer and queues the stop notification to Request_sender. True when the notification was queued
// (event 5 then tells when it was sent); *leave_tree is false during a global restart, which leaves the
// membership tree as it is.
bool send_stop_notification(SVRMGT_STATE* psvrmgt, bool* leave_tree) {
    bool active_member;
    ULONG lowest;
    *leave_tree = true;
    {
        Sys_spin_guard g(&psvrmgt->slock);
        SYS_ASSERT_TEXT(psvrmgt->plocal->code == SVRMGT_HSDESCR_CODE,
                        "psvrmgt->plocal->code == SVRMGT_HSDESCR_CODE");
        active_member = psvrmgt->plocal->hstat.memb_status == SVRMGT_HOST_ACTIVE;
        lowest = psvrmgt->lowest_ver;
    }
    if (active_member) {
        Svrmgt_part_stopping(psvrmgt);
        bool ssl;
        {
            Sys_spin_guard g(&psvrmgt->slock);
            ssl = psvrmgt->ssl_active != 0;
        }
        if (FILT_STATE* pf = Svrmgt_filt(psvrmgt); pf != nullptr && ssl && Filt_SSL_stop(pf) != 1)
            Sys_trace(0, "Error: could not stop SSL listener for service connections\n");
        if (FILT_STATE* pf = Svrmgt_filt(psvrmgt))
            Filt_stop_ra_clients(pf);
    }
    {
        Sys_spin_guard g(&psvrmgt->slock);
        if (psvrmgt->global_restart) {
            *leave_tree = false;
            return false;
        }
    }
    if (!active_member)
        return false;
    if (lowest <= kOldestNotifiedBuild) {
        Sys_trace(0, "Tr [mgt-ss 1]\n");
        return false;
    }
    // The arguments carry the request kind alone: -1, the stop notification.
    UCHAR args[SVRMGT_INVOKE_ARGS_LEN] = {};
    const ULONG stop_kind = 0xFFFFFFFFu;
    std::memcpy(args + kInvokeKindOff, &stop_kind, sizeof stop_kind);
    SVRMGT_IDESCR* d = Svrmgt_get_idescr(psvrmgt, args);
    if (d == nullptr) {
        Sys_trace(0, "Tr [mgt-ss 0]\n");
        return false;
    }
    Event_wait(&psvrmgt->events[4], 0); // a signal left from an earlier request is no answer to this one
    SYS_ASSERT(Blockq_enq(&psvrmgt->bq_sender, &d->link) == 1);
    Sys_trace(0, "Stop notification sent to all active hosts.\n");
    return true;
}

// Leaves the membership tree once the notification is out (a multicast needs the tree).
void leave_tree(SVRMGT_STATE* psvrmgt) {
    int err = 0;
    if (Mtree_disconnect(&psvrmgt->mtree, &err) != 1)
        Sys_trace(0, "Tr [mgt-ss 2] %d\n", err);
    Sys_spin_guard g(&psvrmgt->slock);
    psvrmgt->is_root = 0;
    psvrmgt->mtree_id = 0;
    psvrmgt->disc_npeers = 0;
    psvrmgt->mtree_nhosts = 0;
    psvrmgt->memb_known = 0;
}

void server_cleanup(SVRMGT_STATE* psvrmgt) {
    Sys_trace(6, "Starting server cleanup...\n");
    if (psvrmgt->filt_ok)
        if (FILT_STATE* pf = Svrmgt_filt(psvrmgt))
            Filt_shutdown_igs(pf);
    Svrmgt_close_listeners(psvrmgt);
    {
        Sys_spin_guard g(&psvrmgt->slock);
        QUEUE* oq = Svrmgt_queue(psvrmgt, SVRMGT_Q_OPEN_CONN);
        ULONG n = 0;
        while (LINK* l = Queue_deq(oq)) {
            SYS_ASSERT_TEXT(++n < SVRMGT_MAX_LOOP, "FALSE");
            auto* pc = reinterpret_cast<SVRMGT_CDESCR*>(l);
            if (pc->hdl != NULL_COMM_HDL) {
                Comm_close(&psvrmgt->comm, pc->hdl);
                pc->hdl = NULL_COMM_HDL;
            }
        }
    }
    bool filt_up;
    {
        // Nothing reaches the request service once its clean-up has begun.
        Sys_spin_guard g(&psvrmgt->slock);
        filt_up = psvrmgt->filt_ok != 0;
        psvrmgt->filt_ok = 0;
    }
    if (filt_up)
        Filt_cleanup(&psvrmgt->filt);
    // Discovery closes its endpoints through the communication state: first.
    if (psvrmgt->disc_ok)
        Disc_cleanup(&psvrmgt->disc);
    if (psvrmgt->comm_ok)
        Comm_cleanup(&psvrmgt->comm);
    Sys_trace(6, "Finished server cleanup.\n");
}

// A Restarter that found no program to run has stopped nothing: a later restart may try again.
void restarter_gave_up(SVRMGT_STATE* psvrmgt) {
    Sys_spin_guard g(&psvrmgt->slock);
    psvrmgt->thrd_restarter = NULLTHREADID;
}

void restart_service(SVRMGT_STATE* psvrmgt) {
    char path[PARAMS_MAX_FILE_PATH];
    if (!Svrmgt_restart_program(path, sizeof path)) {
        Svrmgt_log_event(21, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 30, "cannot read registry.");
        restarter_gave_up(psvrmgt);
        return;
    }
    Svrmgt_log_event(20, SYS_LOG_SEV_INFO, SVRMGT_EVCAT_SVRMGT, 31, "%s", "");
    {
        Sys_spin_guard g(&psvrmgt->slock);
        psvrmgt->stop_immed = 1;
    }
    Sys_trace(0, "done; now spawning restarter process\n");
    if (Sys_spawn(path, "veskd", "-b", nullptr) != 0)
        Svrmgt_log_event(21, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 32, "cannot spawn restart program.");
}

// The successor of a command-line daemon that cannot clean up: a child process waits until this process has
// ended (its ports and files given back), then becomes the new daemon. Between fork and exec the child makes
// only async-signal-safe calls: locks held by this process's other threads are not the child's to wait for.
// False when the child could not be started.
bool successor_after_exit(const char* path) {
    static char arg0[] = "veskd", arg1[] = "-d";
    char* const argv[] = {arg0, arg1, nullptr};
    // The new daemon gets VESK_HOME alone, as a restart after clean-up gives it.
    static char entry[PARAMS_PATH_LEN + sizeof PARAMS_HOME_VAR + 1];
    const char* home = getenv(PARAMS_HOME_VAR);
    char* envv[] = {nullptr, nullptr};
    if (home != nullptr &&
        size_t(std::snprintf(entry, sizeof entry, "%s=%s", PARAMS_HOME_VAR, home)) < sizeof entry)
        envv[0] = entry;
    const int self = int(syscall(SYS_pidfd_open, getpid(), 0));
    if (self < 0)
        return false;
    const pid_t child = fork();
    if (child < 0) {
        close(self);
        return false;
    }
    if (child == 0) {
        if (self > 3)
            syscall(SYS_close_range, 3u, unsigned(self - 1), 0u);
        syscall(SYS_close_range, unsigned(self + 1), ~0u, 0u);
        pollfd pf{self, POLLIN, 0};
        while (poll(&pf, 1, -1) < 0 && errno == EINTR) {
        }
        execve(path, argv, envv);
        _exit(127);
    }
    close(self);
    return true;
}

// A command-line daemon whose restart cannot complete its clean-up: the successor is started once this
// process has ended, and the process ends now, without clean-up.
[[noreturn]] void restart_at_once(SVRMGT_STATE* psvrmgt, const char* why) {
    Sys_trace(0, "%s; starting a new VESK command-line daemon without clean-up\n", why);
    if (getenv(PARAMS_HOME_VAR) == nullptr)
        setenv(PARAMS_HOME_VAR, psvrmgt->install_path, 1);
    char path[PARAMS_MAX_FILE_PATH];
    if (!Svrmgt_restart_program(path, sizeof path) || !successor_after_exit(path)) {
        Sys_trace(0, "Cannot spawn a new  VESK command-line daemon; exiting\n");
        Svrmgt_log_event(21, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 34,
                         "cannot spawn new VESK command-line daemon.");
    }
    _exit(0);
}

// Ends a clean-up before a restart that outlasts its limit (one waiting for a lock that a failed thread
// held, say): the daemon restarts without it.
void* Cleanup_watchdog(void* arg) {
    Svrmgt_set_role(SVRMGT_ROLE_RESTARTER);
    auto* psvrmgt = static_cast<SVRMGT_STATE*>(arg);
    const ULONG limit = svrmgt_restart_cleanup_ms.load();
    Thread_sleep(limit);
    char why[96];
    std::snprintf(why, sizeof why, "Clean-up before the restart did not end within %u ms", unsigned(limit));
    restart_at_once(psvrmgt, why);
}

void restart_cmdline(SVRMGT_STATE* psvrmgt) {
    Sys_trace(6, "Tr [mgt-cln 0]\n");
    if (psvrmgt->cmdline_daemon && Thread_fork(Cleanup_watchdog, psvrmgt) == NULLTHREADID)
        Sys_trace(0, "Tr [mgt-cln 1]\n"); // the clean-up runs without a limit
    server_cleanup(psvrmgt);
    if (!psvrmgt->cmdline_daemon) {
        Sys_trace(0, "Please restart manually; exiting now\n");
        Sys_exit(0);
    }
    // Restarts that are asked for are refused while there is no program to run (Svrmgt_restart_program);
    // one the daemon needs (a failed join or leave, a consistency failure) ends it all the same, as a failed
    // spawn does: a daemon whose layers are cleaned up cannot serve.
    char path[PARAMS_MAX_FILE_PATH];
    if (!Svrmgt_restart_program(path, sizeof path)) {
        Svrmgt_log_event(21, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 33, "cannot read registry.");
        Sys_exit(0);
    }
    // The new daemon gets VESK_HOME alone; a daemon started without it passes the directory it found, so
    // that the new one runs on the same installation.
    if (getenv(PARAMS_HOME_VAR) == nullptr)
        setenv(PARAMS_HOME_VAR, psvrmgt->install_path, 1);
    if (Sys_spawn(path, "veskd", "-d", PARAMS_HOME_VAR) != 0) {
        Sys_trace(0, "Cannot spawn a new  VESK command-line daemon; exiting\n");
        Svrmgt_log_event(21, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 34,
                         "cannot spawn new VESK command-line daemon.");
    }
    Sys_exit(0);
}

void* Restarter(void* arg) {
    Svrmgt_set_role(SVRMGT_ROLE_RESTARTER);
    auto* psvrmgt = static_cast<SVRMGT_STATE*>(arg);
    SVRMGT_CHECK(psvrmgt);
    if (Sys_service_running())
        restart_service(psvrmgt);
    else
        restart_cmdline(psvrmgt);
    return nullptr;
}

} // namespace

void Svrmgt_set_stop_immed(SVRMGT_STATE* psvrmgt, UCHAR immediate) {
    SVRMGT_CHECK(psvrmgt);
    Sys_trace(0,
              immediate ? "Immediate service stop was enabled.\n" : "Immediate service stop was disabled.\n");
    {
        Sys_spin_guard g(&psvrmgt->slock);
        psvrmgt->stop_immed = immediate;
    }
    bool leave = true;
    if (!send_stop_notification(psvrmgt, &leave)) {
        Sys_trace(0, "Stop signal not sent to all active hosts.\n");
    } else {
        int r = Event_wait(&psvrmgt->events[4], kStopNotifyWaitMs);
        if (r == 1)
            Sys_trace(0, "Stop notification delivered to all active hosts.\n");
        else
            Sys_trace(0, "Stop notification may not have been received by all active hosts (%d).\n", r);
    }
    if (leave)
        leave_tree(psvrmgt);
}

int Svrmgt_req_term(SVRMGT_STATE* psvrmgt) {
    SVRMGT_CHECK(psvrmgt);
    Svrmgt_last_call lc(kSiteReqTerm);
    bool immed;
    {
        Sys_spin_guard g(&psvrmgt->slock);
        immed = psvrmgt->stop_immed;
    }
    if (immed) {
        Sys_trace(6, "Svrmgt_req_term: notify done with termination\n");
        Sys_service_notify_term_done();
        return 1;
    }
    {
        // Marked before the decision: a Leaver it starts may complete the stop at once.
        Sys_spin_guard g(&psvrmgt->slock);
        psvrmgt->term_requested = 1;
    }
    if (stop_ready(psvrmgt)) {
        Sys_service_notify_term_done();
        return 1;
    }
    return 0;
}

void Svrmgt_req_restart(SVRMGT_STATE* psvrmgt) {
    SVRMGT_CHECK(psvrmgt);
    Svrmgt_last_call lc(kSiteReqRestart);
    {
        Sys_spin_guard g(&psvrmgt->slock);
        psvrmgt->restart_requested = 1;
    }
    if (stop_ready(psvrmgt))
        Svrmgt_start_restarter(psvrmgt);
}

void Svrmgt_restart(SVRMGT_STATE* psvrmgt) {
    SVRMGT_CHECK(psvrmgt);
    Svrmgt_start_restarter(psvrmgt);
}

void Svrmgt_restart_on_failure(SVRMGT_STATE* psvrmgt) {
    SVRMGT_CHECK(psvrmgt);
    if (!restart_under_way.load()) {
        Svrmgt_start_restarter(psvrmgt);
        return;
    }
    // A service's restart is the service manager's, which stops this process whatever state it is in.
    if (Sys_service_running() || !psvrmgt->cmdline_daemon)
        return;
    restart_at_once(psvrmgt, "Consistency failure while the daemon restarts");
}

void Svrmgt_complete_stop(SVRMGT_STATE* psvrmgt) {
    SVRMGT_CHECK(psvrmgt);
    Svrmgt_last_call lc(kSiteCompleteStop);
    bool term;
    {
        Sys_spin_guard g(&psvrmgt->slock);
        SYS_ASSERT_TEXT(psvrmgt->stop_pending, "psvrmgt->stop_pending");
        SYS_ASSERT_TEXT(psvrmgt->restart_requested || psvrmgt->term_requested,
                        "psvrmgt->restart_requested || psvrmgt->term_requested");
        psvrmgt->stop_pending = 0;
        term = psvrmgt->term_requested;
        Sys_trace(0, term ? "Complete service stop now\n" : "Complete service restart now\n");
    }
    if (term) {
        Sys_trace(6, "calling notify...\n");
        Sys_service_notify_term_done();
    } else {
        Svrmgt_start_restarter(psvrmgt);
    }
}

void Svrmgt_cleanup(SVRMGT_STATE* psvrmgt) {
    Sys_trace(6, "Tr [mgt-cln 0]\n");
    if (psvrmgt != nullptr && psvrmgt->code == SVRMGT_STATE_CODE)
        server_cleanup(psvrmgt);
}

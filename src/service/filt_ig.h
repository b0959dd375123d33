// filt_ig: invocation grids. A grid is a set of worker processes that every host of the store starts for a
// grid object (application 0x30000005); the IG list object names the grids that must run store-wide, and
// each host keeps one descriptor per running grid with the process ids of its workers, so that a worker that
// ended is started again (alone) and a stopped grid's workers all end.
//
// The pure half (this header's first part, filt_ig_plan.cpp) checks the IG list object and builds the
// argument vector of each worker program from the grid object; it never trusts what a client wrote.
#ifndef VESK_SERVICE_FILT_IG_H
#define VESK_SERVICE_FILT_IG_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/filt_keylist.h"
#include "vesk/vesklib.h"

// ---- the IG list object and grid requests --------------------------------------------------------------
#define FILT_IGHDR_CODE 0xA5A50709u
#define FILT_IGLIST_APP 0x30000000u
#define FILT_IGLIST_MARK 0xBDBD2424u
#define FILT_IGOBJ_MARK 0xBDBD3535u
#define FILT_IGOBJ_LEN 1416u
#define FILT_IGREQ_LEN 48u

enum FILT_IGREQ_TYPE : uint32_t {
    FILT_IGREQ_START = 1,
    FILT_IGREQ_STOP = 2,
    FILT_IG_SIGREQ = 3,
    FILT_IGREQ_KCM_FREE = 4,
    FILT_IGREQ_SVRPMI_KEYLIST = 5,
    FILT_IG_SIGREQ_META = 6,
    FILT_IG_SIGREQ_SIMRUN = 7,
    FILT_IG_SIGREQ_SIMREKEY = 8,
    FILT_IG_SIGREQ_STARTRECORD = 9,
    FILT_IG_SIGREQ_STOPRECORD = 10,
    // The simulation's control or merge object was written or removed through this host: the host that
    // runs the clock (the master of the control object's partition) acts on it. reserved: the change
    // (FILT_SIM_CTL_); the key: the merge object's 40 bytes for a merge, else the control object's key.
    FILT_IGREQ_SIMCTL = 11,
};

// The inter-host grid request (carried as management multicast type 5).
struct FILT_IGREQ {
    VESK_OBJKEY key;
    uint32_t type;
    uint32_t reserved;
};
static_assert(sizeof(FILT_IGREQ) == FILT_IGREQ_LEN);
static_assert(offsetof(FILT_IGREQ, type) == 40);

// Grid event codes queued to workers.
#define FILT_IG_EV_STOP 11u
#define FILT_IG_EV_SIGNAL 12u
#define FILT_IG_EV_REGISTERED 14u
#define FILT_IG_EV_META 15u

// The key of the IG list object.
VESK_OBJKEY Filt_iglist_key();
// Whether a key names a grid object (application 0x30000005, tag 0xBDBD3535 in object-id word 2).
bool Filt_is_grid_key(const VESK_OBJKEY& k);
// Grid keys are equal as the grid list compares them: application and object id, and the extended id when
// both use it (key flag 0x2).
bool Filt_ig_key_equal(const VESK_OBJKEY& a, const VESK_OBJKEY& b);

// What an IG list object's bytes hold.
using Filt_iglist_check = Filt_keylist_check;
// Checks the bytes of an IG list object (written through the client library, so outside input) and
// collects its keys. A valid list is at least 48 bytes, 8 plus a multiple of 40, with a count that fits.
Filt_iglist_check Filt_iglist_parse(const void* data, size_t len, std::vector<VESK_OBJKEY>* keys);
// The bytes of an IG list object holding these keys.
std::vector<uint8_t> Filt_iglist_build(const std::vector<VESK_OBJKEY>& keys);

// ---- worker programs ------------------------------------------------------------------------------------

// What the spawner knows of its host when it builds a worker's command line.
struct Filt_ig_host {
    std::string install_dir; // the installation directory, absolute, ending in "/"
    std::string java_home;   // JAVA_HOME, empty when unset
    uint32_t ncpus = 1;      // logical processors
    uint32_t svr_port = 0;   // the service port the workers connect to
};

// One worker process to start: the program by absolute path and its argument vector.
struct Filt_ig_launch {
    std::string program;
    std::vector<std::string> argv;
};

// The worker processes of a grid of the given type, or an empty list and the reason in *why. The grid
// object (nullptr when it could not be read) gives the worker arguments, the JAR directory and the flags;
// every value taken from it is checked: argument tokens only of the forms the worker runtime takes for
// its sizing (no other option, no path), the JAR directory a plain name.
std::vector<Filt_ig_launch> Filt_ig_launches(uint32_t type, uint32_t grid_id, const MGTI_IGOBJ* obj,
                                             const Filt_ig_host& host, std::string* why);

// Whether a worker argument token is one a grid may pass to its workers of that type.
bool Filt_ig_token_ok(uint32_t type, const std::string& token);
// Whether a JAR directory is a plain name (letters, digits, '.', '_', '-'; no "/", no "..", no leading
// '-' or '.').
bool Filt_ig_name_ok(const std::string& name);

// The model name of a digital-twin grid from its grid name (at most len bytes, NUL-terminated or not):
// "__<model>_IG..." (two underscores, the model, an underscore, a token beginning "IG"). False for any other
// grid.
bool Filt_ig_dt_model(const char* name, size_t len, std::string* model);

// ---- the user a worker runs as (filt_ig_user.cpp) ------------------------------------------------------

// Who a Node.js grid's workers run as.
enum class Filt_ig_who {
    as_daemon, // the daemon is not root: as the daemon's user, as always
    as_user,   // the daemon is root: as the installation's unprivileged user
    refuse,    // the daemon is root and that user cannot be had: the grid does not start
};

struct Filt_ig_identity {
    bool drop = false; // give up root for the user below
    std::string user;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // supplementary groups
};

// Looks the worker user up for a daemon of effective user euid. extra_gid (when above 0) is added to the
// user's groups: the installation directory's group, whose members may reach the store. A user that does not
// exist, is root, or would keep the root group is refused, with the reason in *why.
Filt_ig_who Filt_ig_worker_identity(uid_t euid, const char* user, long extra_gid, Filt_ig_identity* id,
                                    std::string* why);
// In a child process before it runs the worker: supplementary groups, group, user, each checked, and
// root out of reach afterwards. 0, or the errno of the step that failed (EPERM when root is still there,
// EINVAL for an identity that would not give it up). Safe between fork and exec.
int Filt_ig_drop_privileges(const Filt_ig_identity& id);
// The worker's own directory, "<install>ig_workers/<grid id>/" (ending in "/"): made (or kept) owned by
// the worker user with mode 0700, under "ig_workers", which must belong to the daemon's user and be
// writable by nobody else. false with the reason.
bool Filt_ig_worker_dir(const std::string& install_dir, uint32_t grid_id, const Filt_ig_identity& id,
                        std::string* dir, std::string* why);
// The worker's environment: the daemon's without its secrets (the credential key and access code
// settings), with HOME, USER and LOGNAME of the worker user and VESK_WORK_DIR its directory, where the
// worker writes its traces and model files.
std::vector<std::string> Filt_ig_worker_env(const char* const* env, const Filt_ig_identity& id,
                                            const std::string& dir);
// Starts one worker as the identity, in its directory: the process id, or -1 with the reason (also when
// the child could not give up root, enter the directory or run the program).
int Filt_ig_spawn_as(const Filt_ig_launch& l, const Filt_ig_identity& id, const std::string& dir,
                     const char* const* env, std::string* why);

// ---- the grids of this host (filt_ig.cpp) ---------------------------------------------------------------
struct FILT_STATE;

void Filt_start_ig(FILT_STATE* pfilt, bool all_hosts, const VESK_OBJKEY& key);
void Filt_stop_ig(FILT_STATE* pfilt, bool all_hosts, const VESK_OBJKEY& key);
void Filt_signal_igs(FILT_STATE* pfilt, bool all_hosts, uint8_t sigtype, const VESK_OBJKEY& key);
void Filt_handle_igreq(FILT_STATE* pfilt, const void* pigreq, size_t len);
// Tells every host (this one included) of a change of the simulation's objects (FILT_IGREQ_SIMCTL).
void Filt_send_simctl(FILT_STATE* pfilt, uint32_t change, const VESK_OBJKEY& key);
void Filt_shutdown_igs(FILT_STATE* pfilt);
// Starts the grids of the IG list object on this host (once the host serves clients and has its own
// client). 1 when the
// list was read (or there is none), 0 when the store could not be reached.
int Filt_restore_igs(FILT_STATE* pfilt);
// The same on a thread of its own, trying again while the store is not ready for the new member.
void Filt_ig_restore_async(FILT_STATE* pfilt);
// The start sequence number of the grid's descriptor on this host, 0 when it has none.
uint32_t Filt_ig_start_seq(FILT_STATE* pfilt, const VESK_OBJKEY& key);
// A grid worker's event connection ended: the grid's workers that ended are started again (at once,
// rather than at the supervisor's next round) while the grid still runs here with that start sequence.
void Filt_ig_worker_conn_lost(FILT_STATE* pfilt, const VESK_OBJKEY& key, uint32_t start_seq);
// The simulation grids of this host: twin grids whose grid object has flag 0x4.
uint32_t Filt_count_sim_igs(FILT_STATE* pfilt);
// The application id of the model of a twin grid running here, 0 when the key names none.
uint32_t Filt_dt_grid_appid(FILT_STATE* pfilt, const VESK_OBJKEY& key);
// The process ids of the grid's workers on this host (0 for a worker not running), for reports.
std::vector<int> Filt_ig_worker_pids(FILT_STATE* pfilt, const VESK_OBJKEY& key);

// ---- list objects the daemons keep in the store (the IG list, the svrpmi key list)
// A client handle of the daemon's own client for one list operation.
struct FiltListHandle {
    VESKLIB_HANDLE h = Vesklib_open();
    FiltListHandle() = default;
    FiltListHandle(const FiltListHandle&) = delete;
    FiltListHandle& operator=(const FiltListHandle&) = delete;
    ~FiltListHandle() {
        if (h != VESKLIB_NULL_HANDLE)
            Vesklib_close(h);
    }
};
// Reads and locks the list object lk, trying again while another host holds it: the ticket (positive) with
// the object's bytes, VESKLIB_ERR_OBJ_NOT_FOUND, or 0 after a traced failure. A list longer than max_len
// is read past and handed back empty with its ticket, to be rewritten. what names it in traces.
int Filt_list_lock(VESKLIB_HANDLE h, const VESK_OBJKEY& lk, const char* what, size_t max_len,
                   std::vector<uint8_t>* data);
// Traces a failed update of the list named what.
void Filt_list_traced(const char* what, int rc);

#endif

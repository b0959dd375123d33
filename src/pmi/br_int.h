// br internals: the module's process-wide values, the store-object functions that the invoker and the
// worker share, and the worker's per-process state.
//   br_obj.cpp      store objects: create, read whole (locked), update and unlock, delete, touch; the global
//                   lock object
//   br_invoker.cpp  the Br_ calls of an invoking process: validation, parameters, the three stages, the
//                   synchronous and background forms, statistics and cancel
//   br_worker.cpp   the worker of every daemon: start, the stage functions, set-up and clean-up of an
//                   operation, the backup directory, the statistics thread
//   br_backup.cpp   backup files: one record per object (and per Redis-protocol chunk), file rotation
//   br_restore.cpp  restore: the restore lock file, the directory lock object and its claiming, records back
//                   into the store
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/seri.h"
#include "common/sys_file.h"
#include "common/sys_util.h"
#include "pmi/br_file.h"
#include "vesk/br.h"
#include "vesk/veskpmi.h"

extern "C" void Vesklib_use_large_keys(void);

#define BR_WORKER_STATE_CODE 0xA5A50E01u
#define BR_INVOKER_ASYNC_STATE_CODE 0xA5A50E02u
#define BR_GLOBAL_LOCK_LEN 696u
#define BR_ORIGIN_READ 224
#define BR_ORIGIN_KEYSTRING 225
#define BR_ORIGIN_FILE_LIST 226
#define BR_ORIGIN_HANDLES 227
#define BR_MAX_ROUNDS 249999999u

extern std::atomic<uint32_t> br_timeout_s;
extern std::atomic<uint32_t> br_ra_appid;

// The application id of the Redis-protocol support ("__VESK_appname_resp_adjunct" with 0xD0000000).
uint32_t Br_ra_appid_of_name();
bool Br_cant_reach(int rc);

// ---- The invoker's arguments (br_invoker.cpp)
// -------------------------------------------------------------- The checks of a caller's arguments (1 or a
// BR_ERR_BAD_ARGS_ code), and the operation's parameters built from them (the timestamp of now, the file id
// with it for a timestamped backup, this client's host id).
int Br_validate_args(bool is_backup, const BR_ARGS* pargs);
void Br_params_from_args(bool is_backup, const BR_ARGS* pargs, BR_PARAMS* pparams);

// ---- Store objects (br_obj.cpp) ------------------------------------------------------------------------
VESK_OBJKEY Br_global_lock_key();
int Br_create_obj(VESKLIB_HANDLE h, const VESK_OBJKEY& key, bool log_exist, const void* pdata, uint32_t len,
                  uint32_t timeout_s, bool abs_on_read);
// Reads an object whole into *pout (locked when ptkt is given). 1 or the failure.
int Br_read_get_lock_obj(VESKLIB_HANDLE h, const VESK_OBJKEY& key, bool log_not_exist, bool log_cant_access,
                         uint32_t* ptkt, std::vector<uint8_t>* pout);
int Br_update_unlock_obj(VESKLIB_HANDLE h, const VESK_OBJKEY& key, uint32_t tkt, const void* pdata,
                         uint32_t len);
int Br_delete_obj(VESKLIB_HANDLE h, const VESK_OBJKEY& key, bool log_not_exist);
int Br_touch_obj(VESKLIB_HANDLE h, const VESK_OBJKEY& key);
int Br_create_global_lock_obj(VESKLIB_HANDLE h, const BR_PARAMS* pparams);
// -1426 when the object is missing; an object of another length than 696 bytes (it is client-writable)
// is refused with BR_ERR_PARAMS_MISMATCH (and unlocked), never taken for an operation.
int Br_read_get_lock_global_lock_obj(VESKLIB_HANDLE h, bool log_not_exist, bool log_cant_access,
                                     uint32_t* ptkt, BR_GLOBAL_LOCK_OBJ* out);
int Br_update_unlock_global_lock_obj(VESKLIB_HANDLE h, uint32_t tkt, const BR_GLOBAL_LOCK_OBJ* pobj);
int Br_delete_global_lock_obj(VESKLIB_HANDLE h);

// ---- Worker state (br_worker.cpp) ----------------------------------------------------------------------

struct BR_STATS_STATE {
    std::mutex slock_thrd; // tid, mytid, is_active
    uint64_t mytid = 0;    // generation of the statistics thread that owns the state, 0 when none
    std::atomic<bool> is_active{false};
    std::mutex slock_stat; // stats, first_error
    BR_STATS stats{};
    int32_t first_error = 1;
    std::condition_variable cv; // wakes the thread at a stop; tells the stop that the thread ended
};

struct BR_WORKER_STATE {
    uint32_t code = 0;
    std::mutex lock_init;
    std::mutex slock_file;
    std::mutex lock_file;
    std::mutex slock_dir_lock_obj_key;
    uint32_t num_worker_threads = 0;
    std::string install_dir_path; // ends in '/'
    BR_STATS_STATE stats_state;
    BR_PARAMS params{};
    uint32_t host_addr_h = 0;
    char host_addr_a[16] = {};
    VESKLIB_HANDLE hdl = VESKLIB_NULL_HANDLE;
    std::string file_name_base;
    std::string backup_dir_path; // the directory's absolute path with '/', for the file list and traces
    int dir_fd = -1;             // the directory, opened beneath the backup root
    std::string file_name;       // the current backup file's name in the directory
    SYSFILE_STATE file_state{};
    bool created_backup_file = false;
    std::vector<std::string> created_files; // the files this host created in this operation
    uint32_t file_sequence_num = 0;
    uint64_t file_len_written = 0;
    uint32_t num_writers = 0;
    std::vector<VESKLIB_HANDLE> hdls;
    bool backup_dir_exists = false;
    std::string dir_lock_file_name;
    SYSFILE_STATE dir_lock_file_state{};
    VESK_OBJKEY dir_lock_obj_key{};
    bool has_dir_lock_obj_key = false;
};

extern BR_WORKER_STATE br_worker_state;

// The daemon names its own host id (the one its backup files carry): an invocation's worker learns only the
// host that coordinates the invocation, which is the same for every host of the store.
void Br_worker_set_svr_host_id(uint32_t host_id);

void Br_operation_report_error(int code);
BR_STATUS Br_host_status();
// Adds to this host's counters under the statistics lock.
void Br_count(uint64_t BR_STATS::*field, uint64_t n = 1);
void Br_count_failed();

// ---- Backup (br_backup.cpp) ------------------------------------------------------------------------------
bool Br_backup_init_file();
bool Br_backup_create_file(); // creates the file named by Br_backup_init_file, recording it as this host's
bool Br_backup_obj(const void* pdata, uint32_t len);
// One record into this host's current backup file (a new file when the record would take the current one past
// the maximum length). ended: the operation is no longer OK on this host, so nothing was written and no file
// was made, since its files are being removed.
enum class Br_write { written, ended, failed };
Br_write Br_backup_write_record(const SERI_OBJ& rec);

// ---- Restore (br_restore.cpp) ----------------------------------------------------------------------------
int Br_restore_join_dir(); // restore preparation step 4
bool Br_restore_get_key_from_file(VESK_OBJKEY* pkey);
int Br_restore_get_file_index_from_list(VESKLIB_HANDLE h, bool has_prev, uint32_t prev_index,
                                        std::string* pname_out, uint32_t* pindex_out, bool* pgot_out);
int Br_restore_from_file(VESKLIB_HANDLE h, const std::string& name, uint32_t app_id,
                         const BR_QUERY_SPEC* pquery, bool overwrite);
// The names of the directory's entries that begin with prefix (not directories). False when it cannot be
// listed.
bool Br_list_dir(int dir_fd, const char* prefix, std::vector<std::string>* out);

// br_worker: the backup/restore worker of every daemon. It registers the module's seven functions with the
// invocation worker under application 0x30000002 and runs, on this host, the stages of each operation that
// an invoker starts: the preparation sets up the operation (directory, first backup file and handles, or
// the directory's restore file list) and starts the statistics thread; the main stage backs up one object
// per call, or restores the files this host claims; the completion stops the statistics thread, closes
// and, for a failed backup, removes the files this host made, and cleans up.
//
// Backup directories are confined to the backup root, the folder "backup" of the installation directory:
// the directory is resolved and opened beneath the root's descriptor (no "..", no symbolic link leads out
// of it) and every file is opened relative to the directory's descriptor, so neither the working directory
// of the process nor any path outside the root is ever touched.
//
// The statistics thread adds this host's counters to the global lock object about every 500 ms and takes
// the operation's status over from it (a cancel, or another host's error).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "pmi/br_int.h"

BR_WORKER_STATE br_worker_state;

namespace {

constexpr int kStatRoundMs = 500;
constexpr int kStatStopWaitMs = 60000;

BR_WORKER_STATE& st() {
    BR_WORKER_STATE& s = br_worker_state;
    SYS_ASSERT(s.code == BR_WORKER_STATE_CODE);
    return s;
}

std::mutex init_cs;
bool fast_init = false, slow_init = false, init_done = false;
std::atomic<uint64_t> stat_thread_gen{0};
std::atomic<uint32_t> svr_host_id{0};

bool null_key(const VESK_OBJKEY& k) {
    VESK_OBJKEY z{};
    return std::memcmp(&k, &z, sizeof k) == 0;
}

VESK_OBJKEY dir_lock_key(uint32_t host_addr_h) {
    VESK_OBJKEY k{};
    k.app_id = BR_APPID_SYSTEM_BACKREST;
    k.flags = VESK_OBJKEY_FLAG_EXT_ID;
    k.obj_id.u32_comp[0] = 1;
    k.obj_id.u32_comp[1] = host_addr_h;
    return k;
}

// ---- The operation's state on this host ----------------------------------------------------------------

void operation_init(BR_WORKER_STATE& s) {
    {
        std::lock_guard<std::mutex> g(s.stats_state.slock_stat);
        s.stats_state.first_error = 1;
        s.stats_state.stats = BR_STATS{};
    }
    s.params = BR_PARAMS{};
    s.host_addr_h = 0;
    s.host_addr_a[0] = '\0';
    s.hdl = VESKLIB_NULL_HANDLE;
    s.file_name_base.clear();
    s.backup_dir_path.clear();
    s.file_name.clear();
    Sysfile_clear_state(&s.file_state);
    for (VESKLIB_HANDLE& h : s.hdls)
        h = VESKLIB_NULL_HANDLE;
    s.created_backup_file = false;
    s.created_files.clear();
    s.file_sequence_num = 0;
    s.file_len_written = 0;
    s.num_writers = 0;
    s.backup_dir_exists = false;
    s.dir_lock_file_name.clear();
    Sysfile_clear_state(&s.dir_lock_file_state);
    s.dir_lock_obj_key = VESK_OBJKEY{};
    {
        std::lock_guard<std::mutex> g(s.slock_dir_lock_obj_key);
        s.has_dir_lock_obj_key = false;
    }
}

int operation_cleanup(BR_WORKER_STATE& s) {
    int result = 1;
    auto keep = [&](int rc) {
        if (result == 1)
            result = rc;
    };
    if (Sysfile_is_open(&s.file_state) && !Sysfile_close(&s.file_state)) {
        Sys_trace(0, "Tr [br-oc 0]\n");
        keep(BR_ERR_CANT_CLOSE_FILE);
    }
    if (Sysfile_is_open(&s.dir_lock_file_state) && !Sysfile_close(&s.dir_lock_file_state)) {
        Sys_trace(0, "Tr [br-oc 1]\n");
        keep(BR_ERR_CANT_CLOSE_LOCK_FILE);
    }
    if (!null_key(s.dir_lock_obj_key) && s.hdl != VESKLIB_NULL_HANDLE) {
        int rc = Br_delete_obj(s.hdl, s.dir_lock_obj_key, false);
        if (rc != 1 && rc != VESKLIB_ERR_OBJ_NOT_FOUND) {
            Sys_trace(0, "Tr [br-oc 2] %d\n", rc);
            keep(BR_ERR_CANT_DELETE_FILE_LIST);
        }
        s.dir_lock_obj_key = VESK_OBJKEY{};
    }
    if (s.hdl != VESKLIB_NULL_HANDLE) {
        int rc = Vesklib_close(s.hdl);
        if (rc != 1) {
            Sys_trace(0, "Tr [br-oc 3] %d\n", rc);
            keep(BR_ERR_CANT_CLOSE_HANDLE);
        }
        s.hdl = VESKLIB_NULL_HANDLE;
    }
    for (size_t i = 0; i < s.hdls.size(); ++i) {
        if (s.hdls[i] == VESKLIB_NULL_HANDLE)
            continue;
        int rc = Vesklib_close(s.hdls[i]);
        if (rc != 1) {
            Sys_trace(0, "Tr [br-oc 4] %d %u\n", rc, unsigned(i));
            keep(BR_ERR_CANT_CLOSE_HANDLE);
        }
        s.hdls[i] = VESKLIB_NULL_HANDLE;
    }
    if (s.dir_fd >= 0) {
        close(s.dir_fd);
        s.dir_fd = -1;
    }
    operation_init(s);
    return result;
}

bool params_same(const BR_WORKER_STATE& s, const void* pparams) {
    if (std::memcmp(&s.params, pparams, sizeof s.params) == 0)
        return true;
    Sys_trace(0, "Tr [br-opc 0]\n");
    return false;
}

bool stat_thread_stop(BR_WORKER_STATE& s);

int operation_setup(BR_WORKER_STATE& s, const BR_PARAMS* p) {
    // A statistics thread of an earlier operation whose completion never came ends first, so that it never
    // acts on the new operation's state.
    if (!stat_thread_stop(s))
        Sys_trace(0, "Tr [br-os 6]\n");
    int rc = operation_cleanup(s);
    if (rc != 1) {
        Sys_trace(0, "Tr [br-os 0] %d\n", rc);
        return rc;
    }
    s.params = *p;
    s.host_addr_h = svr_host_id.load();
    if (s.host_addr_h == 0)
        s.host_addr_h = Vesklib_get_host_addr();
    if (s.host_addr_h == 0) {
        Sys_trace(0, "Tr [br-os 1] %d\n", -1);
        return BR_ERR_CANT_SETUP;
    }
    const char* a = Sys_ipstr(s.host_addr_h);
    if (a == nullptr || std::strlen(a) >= sizeof s.host_addr_a) {
        Sys_trace(0, "Tr [br-os 2]\n");
        return BR_ERR_CANT_SETUP;
    }
    std::strcpy(s.host_addr_a, a);
    if ((s.hdl = Vesklib_open()) == VESKLIB_NULL_HANDLE) {
        Sys_trace(0, "Tr [br-os 4]\n");
        return BR_ERR_CANT_OPEN_HANDLE;
    }
    rc = Br_delete_obj(s.hdl, dir_lock_key(s.host_addr_h), false);
    if (rc != 1 && rc != VESKLIB_ERR_OBJ_NOT_FOUND) {
        Sys_trace(0, "Tr [br-ddlo 0] %d\n", rc);
        Sys_trace(0, "Tr [br-os 5] %d\n", rc);
        return BR_ERR_CANT_SETUP;
    }
    s.file_name_base =
        (p->is_backup || p->file_id[0] != '\0') ? Br_file_name_base(p->file_id) : BR_FILE_PREFIX;
    return 1;
}

// The backup directory: the operation's directory beneath the backup root, opened as s.dir_fd. For a
// backup the root and the directory are created when missing. 1; 0 (restore) when it does not exist;
// BR_ERR_BAD_ARGS_DIR_PATH for a path that leads out of the root; BR_ERR_CANT_ACCESS_DIR.
int compute_dir(BR_WORKER_STATE& s, bool create) {
    const std::string root = s.install_dir_path + BR_ROOT_DIR_NAME;
    std::string rel;
    if (!Br_dir_rel_path(root, s.params.dir_path, &rel)) {
        Sys_trace(0,
                  "Backup/restore worker: Warning: directory path '%s' is outside the backup directory %s.\n",
                  s.params.dir_path, root.c_str());
        return BR_ERR_BAD_ARGS_DIR_PATH;
    }
    if (create && mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
        Sys_trace(0, "Tr [br-cd 2] %d\n", errno);
        return BR_ERR_CANT_ACCESS_DIR;
    }
    int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root_fd < 0) {
        if (errno == ENOENT && !create)
            return 0;
        Sys_trace(0, "Tr [br-cd 1] %d\n", errno);
        return BR_ERR_CANT_ACCESS_DIR;
    }
    int fd = -1;
    int rc = Br_dir_open(root_fd, rel, create, &fd);
    const int err = errno;
    close(root_fd);
    if (rc < 0) {
        Sys_trace(0, "Tr [br-cd 3] %u %u %d\n", 0u, create ? 1u : 0u, err);
        return err == EXDEV || err == ELOOP ? BR_ERR_BAD_ARGS_DIR_PATH : BR_ERR_CANT_ACCESS_DIR;
    }
    if (rc == 0)
        return 0;
    s.dir_fd = fd;
    s.backup_dir_path = root + "/" + (rel.empty() ? std::string() : rel + "/");
    return 1;
}

// ---- Statistics ------------------------------------------------------------------------------------------

// Adds this host's counters to the global lock object and takes its status over. Counters that cannot be
// delivered (the object cannot be read or written) stay with this host for the next round.
int stat_update(VESKLIB_HANDLE h, const BR_PARAMS& params) {
    BR_WORKER_STATE& s = st();
    BR_STATS_STATE& ss = s.stats_state;
    BR_STATS out;
    {
        std::lock_guard<std::mutex> g(ss.slock_stat);
        out = ss.stats;
        const uint8_t status = ss.stats.status;
        ss.stats = BR_STATS{};
        ss.stats.status = status;
    }
    auto give_back = [&] {
        std::lock_guard<std::mutex> g(ss.slock_stat);
        BR_STATS& t = ss.stats;
        t.num_files_successful += out.num_files_successful;
        t.num_user_objs_successful += out.num_user_objs_successful;
        t.num_name_objs_successful += out.num_name_objs_successful;
        t.num_depy_objs_successful += out.num_depy_objs_successful;
        t.num_user_objs_skipped += out.num_user_objs_skipped;
        t.num_name_objs_skipped += out.num_name_objs_skipped;
        t.num_depy_objs_skipped += out.num_depy_objs_skipped;
        t.num_objs_failed += out.num_objs_failed;
    };
    BR_GLOBAL_LOCK_OBJ g;
    uint32_t tkt = 0;
    int rc = Br_read_get_lock_global_lock_obj(h, false, true, &tkt, &g);
    if (rc != 1) {
        if (rc != BR_ERR_NOT_IN_PROGRESS)
            Sys_trace(0, "Tr [br-su 0] %d\n", rc);
        give_back();
        return rc;
    }
    int result = 1;
    uint8_t take_over;
    if (std::memcmp(&g.params, &params, sizeof params) != 0) {
        Sys_trace(0, "Tr [br-su 1]\n");
        result = BR_ERR_PARAMS_MISMATCH;
        take_over = BR_STATUS_ERROR;
        g.stats.status = BR_STATUS_ERROR;
    } else {
        g.stats.num_files_successful += out.num_files_successful;
        g.stats.num_user_objs_successful += out.num_user_objs_successful;
        g.stats.num_name_objs_successful += out.num_name_objs_successful;
        g.stats.num_depy_objs_successful += out.num_depy_objs_successful;
        g.stats.num_user_objs_skipped += out.num_user_objs_skipped;
        g.stats.num_name_objs_skipped += out.num_name_objs_skipped;
        g.stats.num_depy_objs_skipped += out.num_depy_objs_skipped;
        g.stats.num_objs_failed += out.num_objs_failed;
        if (out.status == BR_STATUS_ERROR)
            g.stats.status = BR_STATUS_ERROR;
        take_over = g.stats.status;
    }
    rc = Br_update_unlock_global_lock_obj(h, tkt, &g);
    if (rc != 1) {
        Sys_trace(0, "Tr [br-su 2] %d\n", rc);
        if (result == 1) {
            give_back();
            result = rc;
        }
    }
    if (out.status == BR_STATUS_OK && take_over != BR_STATUS_OK && take_over <= BR_STATUS_ERROR) {
        {
            std::lock_guard<std::mutex> lg(ss.slock_stat);
            ss.stats.status = take_over;
            if (take_over == BR_STATUS_ERROR && ss.first_error == 1)
                ss.first_error = BR_ERR_REMOTE;
        }
        Sys_trace(0, "Backup/restore worker: operation was %s.\n",
                  take_over == BR_STATUS_CANCELLED ? "cancelled" : "terminated due to remote error");
    }
    return result;
}

int delete_own_files(BR_WORKER_STATE& s);

// The operation ended without this host's completion (the global lock object is gone: a third cancel, or an
// invoker that went away): a backup's files of this host are partial, so they are closed and removed now.
// The status is no longer OK, so no evaluation writes again (a writer checks it under the file lock, which the
// removal takes as well); a later completion finds nothing to remove.
void abandon_backup(BR_WORKER_STATE& s, const BR_PARAMS& params) {
    if (!params.is_backup)
        return;
    {
        std::lock_guard<std::mutex> g(s.lock_file);
        if (Sysfile_is_open(&s.file_state) && !Sysfile_close(&s.file_state))
            Sys_trace(0, "Tr [br-ts 8]\n");
    }
    if (delete_own_files(s) != 1)
        Sys_trace(0, "Tr [br-ts 9]\n");
    Sys_trace(0, "Backup/restore worker: the files of the ended backup were removed.\n");
}

// The directory's file list is renewed only while this host's main stage claims from it. Once that stage has
// ended, the first host of a shared directory to reach its completion removes the list, while the other hosts
// may not have reached theirs: a renewal that then finds the list gone is no failure of theirs.
bool still_claiming(BR_WORKER_STATE& s) {
    std::lock_guard<std::mutex> g(s.slock_dir_lock_obj_key);
    return s.has_dir_lock_obj_key;
}

struct Claiming {
    BR_WORKER_STATE& s;
    Claiming(BR_WORKER_STATE& st, const VESK_OBJKEY& key) : s(st) {
        std::lock_guard<std::mutex> g(s.slock_dir_lock_obj_key);
        s.dir_lock_obj_key = key;
        s.has_dir_lock_obj_key = true;
    }
    ~Claiming() {
        std::lock_guard<std::mutex> g(s.slock_dir_lock_obj_key);
        s.has_dir_lock_obj_key = false;
    }
    Claiming(const Claiming&) = delete;
    Claiming& operator=(const Claiming&) = delete;
};

void stat_thread(uint64_t gen) {
    BR_WORKER_STATE& s = st();
    BR_STATS_STATE& ss = s.stats_state;
    {
        std::lock_guard<std::mutex> g(ss.slock_thrd);
        if (ss.mytid != 0) {
            Sys_trace(0, "Tr [br-ts 0]\n");
            return;
        }
        ss.mytid = gen;
    }
    const BR_PARAMS params = s.params;
    bool terminated = false;
    VESKLIB_HANDLE h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE)
        Sys_trace(0, "Tr [br-ts 1]\n");
    while (h != VESKLIB_NULL_HANDLE) {
        {
            std::unique_lock<std::mutex> g(ss.slock_thrd);
            ss.cv.wait_for(g, std::chrono::milliseconds(kStatRoundMs), [&] { return !ss.is_active.load(); });
            if (!ss.is_active.load() || ss.mytid != gen)
                break;
        }
        int rc = stat_update(h, params);
        if (rc != 1) {
            if (rc == BR_ERR_NOT_IN_PROGRESS)
                Sys_trace(0, "Backup/restore worker: operation was terminated.\n");
            else
                Sys_trace(0, "Tr [br-ts 4] %d\n", rc);
            Br_operation_report_error(rc);
            // The lock object is gone, or another operation owns the store: this one has ended.
            if (rc == BR_ERR_NOT_IN_PROGRESS || rc == BR_ERR_PARAMS_MISMATCH) {
                terminated = true;
                break;
            }
        }
        // A host in error keeps its thread until the completion stops it or the operation ends without it,
        // so that a backup's partial files never outlive the operation (the completion may never come when
        // the invoker went away).
        bool touch;
        VESK_OBJKEY key;
        {
            std::lock_guard<std::mutex> g(s.slock_dir_lock_obj_key);
            touch = s.has_dir_lock_obj_key;
            key = s.dir_lock_obj_key;
        }
        if (touch && (rc = Br_touch_obj(h, key)) != 1 && still_claiming(s)) {
            Sys_trace(0, "Tr [br-ts 5] %d\n", rc);
            Br_operation_report_error(rc);
        }
    }
    if (h != VESKLIB_NULL_HANDLE) {
        int rc = Vesklib_close(h);
        if (rc != 1)
            Sys_trace(0, "Tr [br-ts 6] %d\n", rc);
    }
    // Only the files of this thread's own operation: a later preparation may have taken the state over.
    if (terminated && std::memcmp(&s.params, &params, sizeof params) == 0)
        abandon_backup(s, params);
    std::lock_guard<std::mutex> g(ss.slock_thrd);
    if (ss.mytid == gen) {
        ss.mytid = 0;
        ss.cv.notify_all();
    }
}

bool stat_thread_start(BR_WORKER_STATE& s) {
    s.stats_state.is_active = true;
    try {
        std::thread(stat_thread, ++stat_thread_gen).detach();
    } catch (...) {
        Sys_trace(0, "Tr [br-oststa 0]\n");
        return false;
    }
    return true;
}

// Clears is_active and waits (at most a minute) for the statistics thread to end.
bool stat_thread_stop(BR_WORKER_STATE& s) {
    BR_STATS_STATE& ss = s.stats_state;
    std::unique_lock<std::mutex> g(ss.slock_thrd);
    ss.is_active = false;
    ss.cv.notify_all();
    return ss.cv.wait_for(g, std::chrono::milliseconds(kStatStopWaitMs), [&] { return ss.mytid == 0; });
}

// Deletes the files this host created in this operation, and nothing else: in a directory that hosts
// share, the files of the same file id written by another host are that host's.
int delete_own_files(BR_WORKER_STATE& s) {
    std::lock_guard<std::mutex> g(s.lock_file);
    int result = 1;
    for (const std::string& n : s.created_files) {
        if (unlinkat(s.dir_fd, n.c_str(), 0) != 0 && errno != ENOENT) {
            Sys_trace(0, "Tr [br-dfid 1] %d\n", errno);
            result = BR_ERR_CANT_DELETE_FILE;
        }
    }
    s.created_files.clear();
    return result;
}

void trace_finished(const char* op, BR_STATUS status) {
    const char* how = status == BR_STATUS_OK          ? "successfully"
                      : status == BR_STATUS_CANCELLED ? "because cancelled"
                                                      : "with errors";
    Sys_trace(0, "Backup/restore worker: %s operation finished %s.\n", op, how);
}

// ---- Stages ----------------------------------------------------------------------------------------------

int backup_prep(const BR_PARAMS* p) {
    BR_WORKER_STATE& s = st();
    int rc = operation_setup(s, p);
    if (rc != 1) {
        Sys_trace(0, "Tr [br-bpr 0] %d\n", rc);
        return rc;
    }
    if ((rc = compute_dir(s, true)) != 1) {
        Sys_trace(0, "Tr [br-bpr 1]\n");
        return rc == 0 ? BR_ERR_CANT_ACCESS_DIR : rc;
    }
    const std::string prefix = s.file_name_base + s.host_addr_a + "_";
    std::vector<std::string> existing;
    if (!Br_list_dir(s.dir_fd, prefix.c_str(), &existing)) {
        Sys_trace(0, "Tr [br-bpr 2] %d\n", BR_ERR_CANT_LIST_FILES);
        return BR_ERR_CANT_LIST_FILES;
    }
    if (!existing.empty()) {
        Sys_trace(
            0, "Backup/restore worker: Warning: a backup file with an identical file id already exists.\n");
        return BR_ERR_FILE_ID_EXISTS;
    }
    if (!Br_backup_init_file()) {
        Sys_trace(0, "Tr [br-bpr 3]\n");
        return BR_ERR_CANT_INIT_FILE;
    }
    if (!Br_backup_create_file()) {
        Sys_trace(0, "Tr [br-bpr 4]\n");
        return BR_ERR_CANT_OPEN_FILE;
    }
    s.created_backup_file = true;
    for (size_t i = 0; i < s.hdls.size(); ++i) {
        if ((s.hdls[i] = Vesklib_open()) == VESKLIB_NULL_HANDLE) {
            Sys_trace(0, "Tr [br-bpr 5] %u\n", unsigned(i));
            return BR_ERR_CANT_OPEN_HANDLE; // the completion (or the next set-up) closes what is open
        }
    }
    if (!stat_thread_start(s)) {
        Sys_trace(0, "Tr [br-bpr 6]\n");
        return BR_ERR_CANT_SETUP;
    }
    Sys_trace(0, "Backup/restore worker: backup operation was started by client %s.\n",
              Sys_ipstr(p->host_id));
    return 1;
}

int backup_main(const void* pdata, uint32_t len, const BR_PARAMS* p) {
    BR_WORKER_STATE& s = st();
    if (!params_same(s, p)) {
        Sys_trace(0, "Tr [br-bm 0]\n");
        return BR_ERR_PARAMS_MISMATCH;
    }
    if (Br_host_status() != BR_STATUS_OK)
        return 1;
    if (!Br_backup_obj(pdata, len)) {
        Sys_trace(0, "Tr [br-bm 1]\n");
        return BR_ERR_CANT_BACKUP_OBJ;
    }
    std::this_thread::yield();
    return 1;
}

int backup_post(const BR_PARAMS* p) {
    BR_WORKER_STATE& s = st();
    if (!params_same(s, p)) {
        Sys_trace(0, "Tr [br-bpo 0]\n");
        return BR_ERR_PARAMS_MISMATCH;
    }
    int result = 1;
    auto keep = [&](int rc) {
        if (result == 1)
            result = rc;
    };
    if (!stat_thread_stop(s)) {
        Sys_trace(0, "Tr [br-oststo 0] %d\n", 0);
        Sys_trace(0, "Tr [br-bpo 1]\n");
    }
    if (Sysfile_is_open(&s.file_state)) {
        if (!Sysfile_close(&s.file_state)) {
            Sys_trace(0, "Tr [br-bpo 2]\n");
            keep(BR_ERR_CANT_CLOSE_FILE);
        } else if (s.file_len_written != 0) {
            Br_count(&BR_STATS::num_files_successful);
        } else if (unlinkat(s.dir_fd, s.file_name.c_str(), 0) != 0) {
            Sys_trace(0, "Tr [br-bpo 3]\n");
            keep(BR_ERR_CANT_DELETE_FILE);
        } else {
            s.created_files.pop_back(); // the empty last file is gone
        }
    }
    // The final update comes before the decision on the files: it takes over an error that another host
    // or the invoker wrote into the global lock object, after which this host's part is not kept.
    int rc = s.hdl != VESKLIB_NULL_HANDLE ? stat_update(s.hdl, s.params) : VESKLIB_ERR_BAD_HANDLE;
    if (rc != 1) {
        Sys_trace(0, "Tr [br-bpo 5] %d\n", rc);
        keep(rc);
    }
    if (s.created_backup_file && (result != 1 || Br_host_status() != BR_STATUS_OK)) {
        rc = delete_own_files(s);
        if (rc != 1) {
            Sys_trace(0, "Tr [br-bpo 4] %d\n", rc);
            keep(rc);
        }
    }
    const BR_STATUS status = Br_host_status();
    if ((rc = operation_cleanup(s)) != 1) {
        Sys_trace(0, "Tr [br-bpo 6] %d\n", rc);
        keep(rc);
    }
    trace_finished("backup", status);
    return result;
}

int restore_prep(const BR_PARAMS* p) {
    BR_WORKER_STATE& s = st();
    int rc = operation_setup(s, p);
    if (rc != 1) {
        Sys_trace(0, "Tr [br-rpr 0] %d\n", rc);
        return rc;
    }
    rc = compute_dir(s, false);
    if (rc < 0) {
        Sys_trace(0, "Tr [br-rpr 1]\n");
        return rc;
    }
    if (rc == 0) {
        Sys_trace(0, "Backup/restore worker: restore directory does not exist.\n");
        return 1;
    }
    s.backup_dir_exists = true;
    if ((rc = Br_restore_join_dir()) != 1)
        return rc;
    if (!stat_thread_start(s)) {
        Sys_trace(0, "Tr [br-rpr 8]\n");
        return BR_ERR_CANT_SETUP;
    }
    Sys_trace(0, "Backup/restore worker: restore operation was started by client %s.\n",
              Sys_ipstr(p->host_id));
    return 1;
}

int restore_main(const BR_PARAMS* p) {
    BR_WORKER_STATE& s = st();
    if (!params_same(s, p)) {
        Sys_trace(0, "Tr [br-rm 0]\n");
        return BR_ERR_PARAMS_MISMATCH;
    }
    if (!s.backup_dir_exists)
        return 1;
    VESK_OBJKEY key;
    if (!Br_restore_get_key_from_file(&key)) {
        Sys_trace(0, "Tr [br-rm 1]\n");
        return BR_ERR_CANT_READ_LOCK_FILE;
    }
    const Claiming claiming(s, key);
    bool has_prev = false;
    uint32_t prev = 0;
    for (uint32_t round = 0;; ++round) {
        SYS_ASSERT(round <= BR_MAX_ROUNDS);
        std::string name;
        bool got = false;
        int rc = Br_restore_get_file_index_from_list(s.hdl, has_prev, prev, &name, &prev, &got);
        if (rc != 1) {
            Sys_trace(0, "Tr [br-rm 2]\n");
            return BR_ERR_CANT_CLAIM_FILE;
        }
        if (!got)
            return 1;
        has_prev = true;
        Sys_trace(0, "Backup/restore worker: restoring file %s.\n", name.c_str());
        rc = Br_restore_from_file(s.hdl, name, p->app_id, p->use_query_spec ? &p->query_spec : nullptr,
                                  p->overwrite != 0);
        if (rc != 1) {
            Sys_trace(0, "Tr [br-rm 3] %d\n", rc);
            return rc;
        }
        Br_count(&BR_STATS::num_files_successful);
        if (Br_host_status() != BR_STATUS_OK)
            return 1;
    }
}

int restore_post(const BR_PARAMS* p) {
    BR_WORKER_STATE& s = st();
    if (!params_same(s, p)) {
        Sys_trace(0, "Tr [br-rpo 0]\n");
        return BR_ERR_PARAMS_MISMATCH;
    }
    int result = 1;
    auto keep = [&](int rc) {
        if (result == 1)
            result = rc;
    };
    if (s.backup_dir_exists) {
        if (!stat_thread_stop(s)) {
            Sys_trace(0, "Tr [br-oststo 0] %d\n", 0);
            Sys_trace(0, "Tr [br-rpo 1]\n");
        }
        if (!null_key(s.dir_lock_obj_key)) {
            int rc = Br_delete_obj(s.hdl, s.dir_lock_obj_key, false);
            if (rc != 1 && rc != VESKLIB_ERR_OBJ_NOT_FOUND) {
                Sys_trace(0, "Tr [br-rpo 2] %d\n", rc);
                keep(BR_ERR_CANT_DELETE_FILE_LIST);
            }
            s.dir_lock_obj_key = VESK_OBJKEY{};
        }
        int rc = stat_update(s.hdl, s.params);
        if (rc != 1) {
            Sys_trace(0, "Tr [br-rpo 3] %d\n", rc);
            keep(rc);
        }
        std::vector<std::string> locks;
        if (!Br_list_dir(s.dir_fd, BR_LOCK_FILE_PREFIX, &locks)) {
            Sys_trace(0, "Tr [br-rpo 4]\n");
            keep(BR_ERR_CANT_LIST_FILES);
        }
        for (const std::string& n : locks)
            if (unlinkat(s.dir_fd, n.c_str(), 0) != 0 && errno != ENOENT)
                Sys_trace(0, "Tr [br-dfid 1] %d\n", errno);
    }
    const BR_STATUS status = Br_host_status();
    int rc = operation_cleanup(s);
    if (rc != 1) {
        Sys_trace(0, "Tr [br-rpo 5] %d\n", rc);
        keep(rc);
    }
    trace_finished("restore", status);
    return result;
}

// ---- Registered functions ------------------------------------------------------------------------------

// The parameters arrive in an invocation, which any client of the store can send: texts must be terminated
// and the query within its bounds before anything uses them.
bool params_valid(const BR_PARAMS& p) {
    if (p.dir_path[sizeof p.dir_path - 1] != '\0' || p.file_id[sizeof p.file_id - 1] != '\0' ||
        p.timestamp[sizeof p.timestamp - 1] != '\0')
        return false;
    for (const char* c = p.file_id; *c != '\0'; ++c)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-' ||
              *c == '_'))
            return false;
    for (const char* c = p.timestamp; *c != '\0'; ++c)
        if (!((*c >= '0' && *c <= '9') || *c == '-'))
            return false;
    const BR_QUERY_SPEC& q = p.query_spec;
    if (q.num_index_specs > 7 || q.match_all > 1)
        return false;
    for (uint32_t i = 0; i < q.num_index_specs; ++i)
        if (q.index_spec[i].index > 7 || q.index_spec[i].flags > 1)
            return false;
    return p.is_backup <= 1 && p.use_query_spec <= 1 && p.overwrite <= 1 && p.use_max_file_len <= 1;
}

int32_t wrap_once(int (*stage)(const BR_PARAMS*), const char* site, const void* pdata, uint32_t len,
                  const void* pparams, uint32_t plen, void** pres, uint32_t* preslen) {
    // The parameters come from the invoker: one of another length is refused, not trusted.
    if (pdata != nullptr || len != 0 || pparams == nullptr || plen != sizeof(BR_PARAMS) || pres == nullptr ||
        preslen == nullptr) {
        Sys_trace(0, site, BR_ERR_PARAMS_MISMATCH);
        return BR_ERR_PARAMS_MISMATCH;
    }
    BR_PARAMS p;
    std::memcpy(&p, pparams, sizeof p);
    if (!params_valid(p)) {
        Sys_trace(0, site, BR_ERR_BAD_ARGS_QUERY);
        return BR_ERR_BAD_ARGS_QUERY;
    }
    int rc = stage(&p);
    if (rc == 1)
        return 0;
    if (rc != BR_ERR_FILE_ID_EXISTS)
        Sys_trace(0, site, rc);
    Br_operation_report_error(rc);
    return rc;
}

int32_t backup_prep_cb(const void* d, uint32_t l, const void* p, uint32_t pl, void** r, uint32_t* rl) {
    return wrap_once(backup_prep, "Tr [br-bpreioc 0] %d\n", d, l, p, pl, r, rl);
}
int32_t backup_post_cb(const void* d, uint32_t l, const void* p, uint32_t pl, void** r, uint32_t* rl) {
    return wrap_once(backup_post, "Tr [br-bpoeioc 0] %d\n", d, l, p, pl, r, rl);
}
int32_t restore_prep_cb(const void* d, uint32_t l, const void* p, uint32_t pl, void** r, uint32_t* rl) {
    return wrap_once(restore_prep, "Tr [br-rpreioc 0] %d\n", d, l, p, pl, r, rl);
}
int32_t restore_main_cb(const void* d, uint32_t l, const void* p, uint32_t pl, void** r, uint32_t* rl) {
    return wrap_once(restore_main, "Tr [br-rmeioc 0] %d\n", d, l, p, pl, r, rl);
}
int32_t restore_post_cb(const void* d, uint32_t l, const void* p, uint32_t pl, void** r, uint32_t* rl) {
    return wrap_once(restore_post, "Tr [br-rpoeioc 0] %d\n", d, l, p, pl, r, rl);
}

int32_t backup_main_cb(const void* d, uint32_t l, const void* p, uint32_t pl, void**, uint32_t*) {
    if ((d == nullptr) != (l == 0) || p == nullptr || pl != sizeof(BR_PARAMS)) {
        Sys_trace(0, "Tr [br-bmec 0] %d\n", BR_ERR_PARAMS_MISMATCH);
        return BR_ERR_PARAMS_MISMATCH;
    }
    BR_PARAMS params;
    std::memcpy(&params, p, sizeof params);
    int rc = backup_main(d, l, &params);
    if (rc == 1)
        return 0;
    Sys_trace(0, "Tr [br-bmec 0] %d\n", rc);
    Br_operation_report_error(rc);
    return rc;
}

int32_t empty_merge_cb(void*, uint32_t, const void*, uint32_t, void** out, uint32_t* out_len) {
    if (out != nullptr)
        *out = nullptr;
    if (out_len != nullptr)
        *out_len = 0;
    return 0;
}

int register_all() {
    const uint32_t app = BR_APPID_SYSTEM_BACKREST;
    struct Reg {
        int kind; // 0 merge, 1 invoke-once, 2 evaluation
        VESKPMI_EVAL_FUNC fn;
    };
    int rc = Veskpmi_worker_register_merge_func(empty_merge_cb, 0, app);
    if (rc != 1) {
        Sys_trace(0, "Tr [br-wi 4] %d\n", rc);
        return rc;
    }
    const Reg regs[] = {{1, backup_prep_cb},  {2, backup_main_cb},  {1, backup_post_cb},
                        {1, restore_prep_cb}, {1, restore_main_cb}, {1, restore_post_cb}};
    for (uint32_t i = 0; i < 6; ++i) {
        rc = regs[i].kind == 2 ? Veskpmi_worker_register_eval_func(regs[i].fn, i + 1, app)
                               : Veskpmi_worker_register_invoke_once_eval_func(regs[i].fn, i + 1, app);
        if (rc != 1) {
            Sys_trace(0, "Tr [br-wi %u] %d\n", 5 + i, rc);
            return rc;
        }
    }
    return 1;
}

} // namespace

// ---- Shared with the backup and restore files ------------------------------------------------------------

void Br_operation_report_error(int code) {
    BR_STATS_STATE& ss = st().stats_state;
    std::lock_guard<std::mutex> g(ss.slock_stat);
    ss.stats.status = BR_STATUS_ERROR;
    if (ss.first_error == 1)
        ss.first_error = code;
}

BR_STATUS Br_host_status() {
    BR_STATS_STATE& ss = st().stats_state;
    std::lock_guard<std::mutex> g(ss.slock_stat);
    return BR_STATUS(ss.stats.status);
}

void Br_count(uint64_t BR_STATS::*field, uint64_t n) {
    BR_STATS_STATE& ss = st().stats_state;
    std::lock_guard<std::mutex> g(ss.slock_stat);
    ss.stats.*field += n;
}

void Br_count_failed() {
    BR_STATS_STATE& ss = st().stats_state;
    std::lock_guard<std::mutex> g(ss.slock_stat);
    ss.stats.num_objs_failed++;
}

bool Br_list_dir(int dir_fd, const char* prefix, std::vector<std::string>* out) {
    out->clear();
    int fd = dup(dir_fd);
    if (fd < 0)
        return false;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return false;
    }
    rewinddir(d);
    const size_t plen = std::strlen(prefix);
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, prefix, plen) != 0)
            continue;
        struct stat sb;
        if (fstatat(dir_fd, e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode))
            continue; // only the directory's own regular files: no link, no subdirectory
        out->emplace_back(e->d_name);
    }
    closedir(d);
    return true;
}

void Br_worker_set_svr_host_id(uint32_t host_id) {
    svr_host_id = host_id;
}

// ---- Public calls ----------------------------------------------------------------------------------------

extern "C" int Br_worker_init(uint32_t ra_appid) {
    SYS_ASSERT(ra_appid != 0);
    br_ra_appid = ra_appid;
    int rc = Vesklib_init();
    if (rc != 1) {
        Sys_trace(0, "Tr [br-wi 0] %d\n", rc);
        return rc;
    }
    Vesklib_use_large_keys();
    BR_WORKER_STATE& s = br_worker_state;
    {
        std::lock_guard<std::mutex> g(init_cs);
        if (init_done)
            return 1;
        if (!fast_init) {
            s.code = BR_WORKER_STATE_CODE;
            operation_init(s);
            fast_init = true;
        }
    }
    {
        std::lock_guard<std::mutex> g(s.lock_init);
        if (!slow_init) {
            if ((rc = Veskpmi_worker_init_ext(1)) != 1) {
                Sys_trace(0, "Tr [br-wi 1] %d\n", rc);
                return rc;
            }
            rc = Veskpmi_get_worker_thread_count();
            SYS_ASSERT(rc > 0);
            s.num_worker_threads = uint32_t(rc);
            s.hdls.assign(s.num_worker_threads, VESKLIB_NULL_HANDLE);
            char path[VESKLIB_MAX_PATH_LEN] = {};
            if ((rc = Vesklib_get_install_path(path)) != 1) {
                Sys_trace(0, "Tr [br-wi 3] %d\n", rc);
                return BR_ERR_NO_INSTALL_PATH;
            }
            s.install_dir_path = path;
            if (s.install_dir_path.empty() || s.install_dir_path.back() != '/')
                s.install_dir_path.push_back('/');
            if ((rc = register_all()) != 1)
                return rc;
            Sys_trace(0, "Backup/restore worker: initialized.\n");
            slow_init = true;
        }
    }
    std::lock_guard<std::mutex> g(init_cs);
    init_done = true;
    return 1;
}

extern "C" int Br_worker_start(uint32_t ra_appid) {
    int rc = Br_worker_init(ra_appid);
    if (rc != 1) {
        Sys_trace(0, "Tr [br-wsta 0] %d\n", rc);
        return rc;
    }
    rc = Veskpmi_worker_start(BR_APPID_SYSTEM_BACKREST);
    if (rc != 1)
        Sys_trace(0, "Tr [br-wsta 1] %d\n", rc);
    return rc;
}

extern "C" int Br_worker_stop(uint32_t ra_appid) {
    {
        // A worker that never started has nothing to stop (a host that leaves before its first join).
        std::lock_guard<std::mutex> g(init_cs);
        if (!init_done)
            return 1;
    }
    int rc = Br_worker_init(ra_appid);
    if (rc != 1) {
        Sys_trace(0, "Tr [br-wsto 0] %d\n", rc);
        return rc;
    }
    Vesklib_clear_logstr();
    return 1;
}

extern "C" void Br_worker_cleanup(void) {
    std::lock_guard<std::mutex> g(br_worker_state.lock_init);
    br_worker_state.hdls.clear();
}

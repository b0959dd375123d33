// br_invoker: the Br_ calls of an invoking process. An operation is validated, turned into its 632-byte
// parameters, made the store's one operation by creating the global lock object, and run as three
// invocations of application 0x30000002 (preparation and completion once on every host, the backup's main
// stage over the selected objects, the restore's once per host), each with what is left of the time limit.
// The completion runs whenever the preparation did, so that every host closes its files; a failed stage is
// written into the global lock object first, so that the hosts' completions see the error and remove the
// files they made. The global lock object is deleted at the end. A background form runs the operation on
// this process's one invoker thread and reports its result to Br_check_completion.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "pmi/br_int.h"

namespace {

constexpr uint32_t kQuerySpecLen = 328;
constexpr uint32_t kMinCompletionS = 60;
constexpr uint32_t kFuncBackup[3] = {1, 2, 3};
constexpr uint32_t kFuncRestore[3] = {4, 5, 6};

bool file_id_char_ok(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

} // namespace

int Br_validate_args(bool is_backup, const BR_ARGS* a) {
    if (a == nullptr)
        return BR_ERR_BAD_ARGS_NULL;
    if (a->app_id >= 0x10000000u && a->app_id != BR_ALL_APP_IDS && a->app_id != br_ra_appid.load())
        return BR_ERR_BAD_ARGS_APP_ID;
    if (a->use_query_spec != 0) {
        const BR_QUERY_SPEC& q = a->query_spec;
        if (q.num_index_specs > 7 || q.match_all > 1)
            return BR_ERR_BAD_ARGS_QUERY;
        for (uint32_t i = 0; i < q.num_index_specs; ++i)
            if (q.index_spec[i].index > 7 || q.index_spec[i].flags > 1)
                return BR_ERR_BAD_ARGS_QUERY;
    }
    if (a->pdir_path == nullptr || memchr(a->pdir_path, '\0', BR_MAX_DIR_PATH_LEN) == nullptr)
        return BR_ERR_BAD_ARGS_DIR_PATH;
    if (a->pfile_id != nullptr) {
        const char* nul = static_cast<const char*>(memchr(a->pfile_id, '\0', BR_MAX_FILE_ID_LEN));
        if (nul == nullptr)
            return BR_ERR_BAD_ARGS_FILE_ID;
        const size_t len = size_t(nul - a->pfile_id);
        if (is_backup && a->use_timestamp != 0 && len > 107)
            return BR_ERR_BAD_ARGS_FILE_ID;
        for (size_t i = 0; i < len; ++i)
            if (!file_id_char_ok(a->pfile_id[i]))
                return BR_ERR_BAD_ARGS_FILE_ID;
    }
    if (is_backup) {
        if (a->overwrite != 0)
            return BR_ERR_BAD_ARGS_WRONG_OP;
        if (a->use_query_spec > 1 || a->use_timestamp > 1 || a->use_max_file_len > 1)
            return BR_ERR_BAD_ARGS_BOOL;
    } else {
        if (a->use_timestamp != 0 || a->use_max_file_len != 0 || a->max_file_len != 0)
            return BR_ERR_BAD_ARGS_WRONG_OP;
        if (a->use_query_spec > 1 || a->overwrite > 1)
            return BR_ERR_BAD_ARGS_BOOL;
    }
    return 1;
}

namespace {

int validate(bool is_backup, VESKLIB_HANDLE h, const BR_ARGS* a) {
    int rc = Vesklib_init();
    if (rc != 1) {
        Sys_trace(0, "Tr [br-iv 0] %d\n", rc);
        return rc;
    }
    Vesklib_use_large_keys();
    if ((rc = Vesklib_handle_ready(h)) != 1) {
        Sys_trace(0, "Tr [br-iv 1] %u %d\n", h, rc);
        return rc;
    }
    return Br_validate_args(is_backup, a);
}

} // namespace

void Br_params_from_args(bool is_backup, const BR_ARGS* a, BR_PARAMS* p) {
    std::memset(p, 0, sizeof *p);
    p->is_backup = is_backup ? 1 : 0;
    p->app_id = a->app_id;
    p->use_query_spec = a->use_query_spec;
    if (a->use_query_spec != 0) {
        p->query_spec.match_all = a->query_spec.match_all;
        p->query_spec.num_index_specs = a->query_spec.num_index_specs;
        std::memcpy(p->query_spec.index_spec, a->query_spec.index_spec,
                    sizeof(VESK_INDEX_SPEC) * a->query_spec.num_index_specs);
    }
    if (is_backup) {
        p->use_timestamp = a->use_timestamp;
        p->use_max_file_len = a->use_max_file_len;
        p->max_file_len = a->max_file_len;
    } else {
        p->overwrite = a->overwrite;
    }
    std::strncpy(p->dir_path, a->pdir_path, sizeof p->dir_path - 1);
    if (a->pfile_id != nullptr)
        std::strncpy(p->file_id, a->pfile_id, sizeof p->file_id - 1);
    const time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    const size_t n = strftime(p->timestamp, sizeof p->timestamp, "%Y-%m-%d-%H-%M-%S", &tmv);
    SYS_ASSERT(n == BR_TIMESTAMP_CHARS);
    if (is_backup && a->use_timestamp != 0) {
        std::string id = p->file_id;
        if (!id.empty())
            id.push_back('_');
        id.append(p->timestamp);
        SYS_ASSERT(id.size() < sizeof p->file_id); // the validation left room for "_" and the timestamp
        std::memcpy(p->file_id, id.c_str(), id.size() + 1);
    }
    p->host_id = Vesklib_get_host_addr();
    SYS_ASSERT(p->host_id != 0);
}

namespace {

// One stage: an invocation of application 0x30000002's function func over app_id (or once on every host).
int invoke_stage(VESKLIB_HANDLE h, uint32_t app_id, const BR_QUERY_SPEC* pquery, const BR_PARAMS* pparams,
                 uint32_t func, uint32_t timeout_s, bool* pdid) {
    *pdid = false;
    VESKPMI_INVOKE_ARGS a{};
    a.app_id = app_id;
    a.func_id_eval = func;
    a.func_id_merge = 0;
    a.pparams_obj = pparams;
    a.params_obj_len = sizeof *pparams;
    a.timeout_s = timeout_s;
    a.use_exceptions = 1;
    VESKPMI_QUERY_SPEC q{};
    if (pquery != nullptr) {
        q.match_all = pquery->match_all;
        q.num_index_specs = pquery->num_index_specs;
        std::memcpy(q.index_spec, pquery->index_spec, sizeof(VESK_INDEX_SPEC) * pquery->num_index_specs);
        a.use_query_spec = VESKPMI_QUERY_INDEX;
        a.pquery_spec = &q;
        a.query_spec_len = kQuerySpecLen;
    }
    VESKPMI_INVOKE_EXT_ARGS e{BR_APPID_SYSTEM_BACKREST, 1, 1};
    int rc = Veskpmi_invoke_ext(h, &a, &e);
    if (rc != 1) {
        Sys_trace(0, "Tr [br-ii 0] %d\n", rc);
        SYS_ASSERT(rc > VESKPMI_ERR_BAD_ARGS_PARAMS || rc < VESKPMI_ERR_BAD_ARGS_NULL);
        if (rc == VESKLIB_ERR_OP_FAILED || rc == VESKLIB_ERR_NOT_READY || rc == VESKLIB_ERR_TIMEOUT)
            *pdid = true;
        return rc;
    }
    *pdid = true;
    if (a.presults_obj_out != nullptr)
        Veskpmi_free(a.presults_obj_out);
    if (a.num_failed_out != 0 || a.num_exceptions_out != 0)
        Sys_trace(0, "Tr [br-ii 1] %d %d %d\n", int(a.num_successful_out), int(a.num_failed_out),
                  int(a.num_exceptions_out));
    int result = 1;
    for (uint32_t i = 0; i < a.num_exceptions_out; ++i) {
        Sys_trace(0, "Tr [br-ii 2] %u %d\n", i, a.pexceptions_out[i].code);
        if (result == 1)
            result = a.pexceptions_out[i].code != 0 ? a.pexceptions_out[i].code : VESKLIB_ERR_OP_FAILED;
    }
    if (a.pexceptions_out != nullptr)
        Veskpmi_free(a.pexceptions_out);
    if (result == 1 && a.num_failed_out != 0)
        result = VESKLIB_ERR_OP_FAILED; // a host whose stage did not run at all
    return result;
}

uint32_t time_left(uint32_t limit, std::chrono::steady_clock::time_point since, uint32_t budget) {
    if (limit == 0)
        return 0;
    const auto e = uint32_t(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count());
    return budget > e ? budget - e : 1;
}

// Marks the operation failed in the global lock object, so that every host's completion knows it (and
// removes the files it made for a backup that will not be whole).
void mark_error(VESKLIB_HANDLE h) {
    BR_GLOBAL_LOCK_OBJ g;
    uint32_t tkt = 0;
    if (Br_read_get_lock_global_lock_obj(h, false, true, &tkt, &g) != 1)
        return;
    if (g.stats.status == BR_STATUS_OK)
        g.stats.status = BR_STATUS_ERROR;
    Br_update_unlock_global_lock_obj(h, tkt, &g);
}

int run_operation(VESKLIB_HANDLE h, const BR_PARAMS* p, BR_STATS* pstats) {
    const uint32_t* f = p->is_backup ? kFuncBackup : kFuncRestore;
    const uint32_t limit = br_timeout_s.load();
    uint32_t t = limit;
    auto t0 = std::chrono::steady_clock::now();
    bool did = false, ignored = false;
    int result = invoke_stage(h, VESKPMI_APPID_INVOKE_ONCE, nullptr, p, f[0], t, &did);
    if (result != 1)
        Sys_trace(0, "Tr [br-io 0] %d\n", result);
    if (!did)
        goto stats;
    t = time_left(limit, t0, t);
    t0 = std::chrono::steady_clock::now();
    if (result == 1) {
        int rc = p->is_backup ? invoke_stage(h, p->app_id, &p->query_spec, p, f[1], t, &ignored)
                              : invoke_stage(h, VESKPMI_APPID_INVOKE_ONCE, nullptr, p, f[1], t, &ignored);
        if (rc != 1) {
            Sys_trace(0, "Tr [br-io 1] %d\n", rc);
            result = rc;
        }
    }
    if (result != 1)
        mark_error(h);
    {
        // The completion is where every host closes and, after a failure, removes its files: it gets what is
        // left of the limit but never less than a minute, even when a failed stage used the limit up.
        t = time_left(limit, t0, t);
        if (limit != 0 && t < kMinCompletionS)
            t = kMinCompletionS;
        int rc = invoke_stage(h, VESKPMI_APPID_INVOKE_ONCE, nullptr, p, f[2], t, &ignored);
        if (rc != 1) {
            Sys_trace(0, "Tr [br-io 2] %d\n", rc);
            if (result == 1)
                result = rc;
        }
    }
stats:
    if (pstats != nullptr) {
        BR_GLOBAL_LOCK_OBJ g;
        int rc = Br_read_get_lock_global_lock_obj(h, true, true, nullptr, &g);
        if (rc != 1) {
            Sys_trace(0, "Tr [br-io 3] %d\n", rc);
            if (result == 1)
                result = rc == BR_ERR_LOW_MEMORY ? BR_ERR_NO_MEMORY : rc;
        } else {
            *pstats = g.stats;
        }
    }
    // Objects that could not be backed up or restored whole make the operation fail, though every other
    // object is in place.
    if (result == 1 && pstats != nullptr && pstats->num_objs_failed != 0)
        result = p->is_backup ? BR_ERR_CANT_BACKUP_OBJ : BR_ERR_CANT_RESTORE_OBJ;
    return result;
}

int sync_operation(bool is_backup, VESKLIB_HANDLE h, const BR_ARGS* a, BR_STATS* pstats) {
    int rc = validate(is_backup, h, a);
    if (rc != 1)
        return rc;
    if (pstats == nullptr)
        return BR_ERR_BAD_ARGS_NULL;
    BR_PARAMS p;
    Br_params_from_args(is_backup, a, &p);
    if ((rc = Br_create_global_lock_obj(h, &p)) != 1)
        return rc;
    *pstats = BR_STATS{};
    int result = run_operation(h, &p, pstats);
    rc = Br_delete_global_lock_obj(h);
    return result != 1 ? result : rc;
}

// ---- The background operation of this process ----------------------------------------------------------

struct BR_INVOKER_ASYNC_STATE {
    uint32_t code = BR_INVOKER_ASYNC_STATE_CODE;
    std::mutex lock;
    std::condition_variable cv;
    bool started = false; // the thread runs
    bool go = false;      // an operation waits for the thread
    BR_ASYNC_STATUS status = BR_ASYNC_STATUS_CLEAR;
    VESKLIB_HANDLE hdl = VESKLIB_NULL_HANDLE;
    bool close_hdl_when_done = false;
    BR_PARAMS params{};
    int32_t ret = 0;
    BR_STATS stats{};
    BR_STATS last_stats{}; // the running operation's statistics as last read from the store
};

BR_INVOKER_ASYNC_STATE& async_state() {
    static BR_INVOKER_ASYNC_STATE* s = new BR_INVOKER_ASYNC_STATE; // lives as long as its thread
    return *s;
}

void async_thread() {
    BR_INVOKER_ASYNC_STATE& s = async_state();
    for (;;) {
        BR_PARAMS p;
        VESKLIB_HANDLE h;
        {
            std::unique_lock<std::mutex> g(s.lock);
            s.cv.wait(g, [&] { return s.go; });
            s.go = false;
            SYS_ASSERT(s.status == BR_ASYNC_STATUS_IN_PROGRESS);
            p = s.params;
            h = s.hdl;
        }
        BR_STATS st{};
        int result = run_operation(h, &p, &st);
        std::lock_guard<std::mutex> g(s.lock);
        SYS_ASSERT(s.status == BR_ASYNC_STATUS_IN_PROGRESS);
        int rc = Br_delete_global_lock_obj(h);
        if (result == 1)
            result = rc;
        if (s.close_hdl_when_done) {
            rc = Vesklib_close(h);
            if (rc != 1) {
                Sys_trace(0, "Tr [br-tia 0] %d", rc);
                if (result == 1)
                    result = rc;
            }
        }
        s.ret = result;
        s.stats = st;
        s.status = BR_ASYNC_STATUS_COMPLETED;
        s.hdl = VESKLIB_NULL_HANDLE;
        s.close_hdl_when_done = false;
    }
}

int async_init() {
    int rc = Vesklib_init();
    if (rc != 1) {
        Sys_trace(0, "Tr [br-iai 0] %d\n", rc);
        return rc;
    }
    BR_INVOKER_ASYNC_STATE& s = async_state();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.started)
        return 1;
    try {
        std::thread(async_thread).detach();
    } catch (...) {
        Sys_trace(0, "Tr [br-iai 1]\n");
        return BR_ERR_CANT_START_THREAD;
    }
    s.started = true;
    return 1;
}

int async_start(bool is_backup, VESKLIB_HANDLE h, uint8_t close_hdl, const BR_ARGS* a) {
    int rc = validate(is_backup, h, a);
    if (rc == 1 && (rc = async_init()) != 1)
        Sys_trace(0, "Tr [br-iaso 0] %d\n", rc);
    if (rc == 1) {
        BR_INVOKER_ASYNC_STATE& s = async_state();
        std::lock_guard<std::mutex> g(s.lock);
        if (s.status == BR_ASYNC_STATUS_IN_PROGRESS) {
            rc = BR_ERR_IN_PROGRESS;
        } else {
            Br_params_from_args(is_backup, a, &s.params);
            rc = Br_create_global_lock_obj(h, &s.params);
            if (rc != 1) {
                s.params = BR_PARAMS{};
            } else {
                s.status = BR_ASYNC_STATUS_IN_PROGRESS;
                s.hdl = h;
                s.close_hdl_when_done = close_hdl != 0;
                s.ret = 0;
                s.stats = BR_STATS{};
                s.last_stats = BR_STATS{};
                s.go = true;
                s.cv.notify_one();
                return 1;
            }
        }
    }
    if (close_hdl != 0)
        Vesklib_close(h);
    return rc;
}

int begin_call(VESKLIB_HANDLE h, const char* init_trace, const char* hdl_trace) {
    int rc = Vesklib_init();
    if (rc != 1) {
        Sys_trace(0, init_trace, rc);
        return rc;
    }
    Vesklib_use_large_keys();
    if ((rc = Vesklib_handle_ready(h)) != 1)
        Sys_trace(0, hdl_trace, h, rc);
    return rc;
}

} // namespace

extern "C" int Br_backup(VESKLIB_HANDLE h, const BR_ARGS* a, BR_STATS* pstats) {
    if (br_ra_appid.load() == 0)
        br_ra_appid = Br_ra_appid_of_name();
    return sync_operation(true, h, a, pstats);
}

extern "C" int Br_restore(VESKLIB_HANDLE h, const BR_ARGS* a, BR_STATS* pstats) {
    if (br_ra_appid.load() == 0)
        br_ra_appid = Br_ra_appid_of_name();
    return sync_operation(false, h, a, pstats);
}

extern "C" int Br_start_backup(VESKLIB_HANDLE h, uint8_t close_hdl_when_done, const BR_ARGS* a) {
    br_ra_appid = Br_ra_appid_of_name();
    return async_start(true, h, close_hdl_when_done, a);
}

extern "C" int Br_start_restore(VESKLIB_HANDLE h, uint8_t close_hdl_when_done, const BR_ARGS* a) {
    br_ra_appid = Br_ra_appid_of_name();
    return async_start(false, h, close_hdl_when_done, a);
}

extern "C" int Br_get_stats(VESKLIB_HANDLE h, uint8_t* pin_progress, BR_STATS* pstats, BR_PARAMS* pparams) {
    int rc = begin_call(h, "Tr [br-gs 0] %d\n", "Tr [br-gs 1] %u %d\n");
    if (rc != 1)
        return rc;
    if (pin_progress == nullptr || pstats == nullptr)
        return BR_ERR_BAD_ARGS_NULL;
    BR_GLOBAL_LOCK_OBJ g;
    rc = Br_read_get_lock_global_lock_obj(h, false, false, nullptr, &g);
    if (rc == BR_ERR_NOT_IN_PROGRESS) {
        *pin_progress = 0;
        return 1;
    }
    if (rc != 1) {
        if (!Br_cant_reach(rc))
            Sys_trace(0, "Tr [br-gs 2] %d\n", rc);
        return rc == BR_ERR_LOW_MEMORY ? BR_ERR_NO_MEMORY : rc;
    }
    *pstats = g.stats;
    if (pparams != nullptr)
        *pparams = g.params;
    *pin_progress = 1;
    return 1;
}

extern "C" int Br_check_completion(VESKLIB_HANDLE h, BR_ASYNC_STATUS* pstatus, BR_STATS* pstats,
                                   BR_PARAMS* pparams, int32_t* pret) {
    int rc = begin_call(h, "Tr [br-cc 0] %d\n", "Tr [br-cc 1] %u %d\n");
    if (rc != 1)
        return rc;
    if (pstatus == nullptr || pstats == nullptr)
        return BR_ERR_BAD_ARGS_NULL;
    if ((rc = async_init()) != 1) {
        Sys_trace(0, "Tr [br-cc 2] %d\n", rc);
        return rc;
    }
    BR_INVOKER_ASYNC_STATE& s = async_state();
    std::lock_guard<std::mutex> g(s.lock);
    *pstatus = s.status;
    switch (s.status) {
    case BR_ASYNC_STATUS_IN_PROGRESS: {
        // The live statistics come from the store; while it cannot be read (a host lost, the lock object
        // gone after a third cancel) the operation of this process still runs and is reported as running,
        // with the statistics last read, so that its caller waits for its end instead of leaving it behind.
        uint8_t in_progress = 0;
        BR_STATS live{};
        BR_PARAMS live_params{};
        rc = Br_get_stats(h, &in_progress, &live, &live_params);
        if (rc == 1 && in_progress) {
            s.last_stats = live;
        } else {
            Sys_trace(0, "Tr [br-cc 3] %d %u\n", rc, unsigned(in_progress));
            live_params = s.params;
        }
        *pstats = s.last_stats;
        if (pparams != nullptr)
            *pparams = live_params;
        return 1;
    }
    case BR_ASYNC_STATUS_COMPLETED:
        *pstats = s.stats;
        if (pparams != nullptr)
            *pparams = s.params;
        if (pret != nullptr)
            *pret = s.ret;
        s.status = BR_ASYNC_STATUS_CLEAR;
        s.ret = 0;
        s.params = BR_PARAMS{};
        s.stats = BR_STATS{};
        return 1;
    case BR_ASYNC_STATUS_CLEAR:
        return 1;
    }
    SYS_ASSERT_TEXT(false, "background status");
    return VESKLIB_ERR_OP_FAILED;
}

extern "C" int Br_cancel(VESKLIB_HANDLE h, uint8_t* pin_progress, BR_STATUS* pstatus) {
    int rc = begin_call(h, "Tr [br-c 0] %d\n", "Tr [br-c 1] %u %d\n");
    if (rc != 1)
        return rc;
    BR_GLOBAL_LOCK_OBJ g;
    uint32_t tkt = 0;
    rc = Br_read_get_lock_global_lock_obj(h, false, true, &tkt, &g);
    if (rc == BR_ERR_NOT_IN_PROGRESS) {
        if (pin_progress != nullptr)
            *pin_progress = 0;
        if (pstatus != nullptr)
            *pstatus = BR_STATUS_OK;
        return 1;
    }
    if (rc != 1) {
        Sys_trace(0, "Tr [br-c 2] %d\n", rc);
        return rc == BR_ERR_LOW_MEMORY ? BR_ERR_NO_MEMORY : rc;
    }
    const uint8_t found = g.stats.status;
    if (g.stats.status == BR_STATUS_OK)
        g.stats.status = BR_STATUS_CANCELLED;
    if (g.stats.num_cancels < 0xFF)
        g.stats.num_cancels++;
    if (g.stats.num_cancels <= 2) {
        rc = Br_update_unlock_global_lock_obj(h, tkt, &g);
        if (rc != 1) {
            Sys_trace(0, "Tr [br-c 4] %d\n", rc);
            return rc;
        }
    } else {
        // The third request frees the store for a new operation even when the invoker or the hosts no
        // longer answer.
        rc = Br_delete_global_lock_obj(h);
        if (rc != 1) {
            Sys_trace(0, "Tr [br-c 3] %d\n", rc);
            return rc;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    if (pin_progress != nullptr)
        *pin_progress = 1;
    if (pstatus != nullptr)
        *pstatus = found == BR_STATUS_OK          ? BR_STATUS_OK
                   : found == BR_STATUS_CANCELLED ? BR_STATUS_CANCELLED
                                                  : BR_STATUS_ERROR;
    return 1;
}

extern "C" void Br_set_timeout(uint32_t seconds) {
    // The global lock object's timeout is a seconds timeout: a longer limit is held at its maximum.
    br_timeout_s = seconds > VESKLIB_MAX_TIMEOUT_SECONDS ? VESKLIB_MAX_TIMEOUT_SECONDS : seconds;
}

// mgt_cli backup and restore: the management calls that start, follow and cancel a store-wide backup or
// restore. They do not use the management protocol: each takes a handle of the service-client pool and
// calls the backup/restore invoker of the service client library, whose background thread in this process
// drives the operation. The calls turn the caller's argument record into the invoker's, flatten its
// statistics and parameters into one record, and map its codes to error values; a poll traces a lost store
// once per outage.
#include <cstring>

#include "mgtcli/mgt_cli_int.h"
#include "vesk/br.h"

namespace {

constexpr char kRespName[] = "__VESK_appname_resp_adjunct";
constexpr uint32_t kRaMark = 0xD0000000u;

uint32_t num_cant_connect = 0, num_cant_access = 0;

bool Br_cant_reach_code(int rc) {
    return rc == VESKLIB_ERR_CANT_CONNECT || rc == VESKLIB_ERR_CANT_ACCESS || rc == VESKLIB_ERR_TIMEOUT;
}

// The application of a start: 1, or -114 with error value 52.
int app_of(const CLIMGT_BR_ARGS* a, bool is_backup, uint32_t* papp) {
    if (a->app_select == 0 && a->papp_name == nullptr) {
        *papp = BR_ALL_APP_IDS;
        return 1;
    }
    if (a->app_select == 1 && a->papp_name == nullptr) {
        *papp = 0;
        return 1;
    }
    if (a->app_select == 2 && a->papp_name != nullptr) {
        uint32_t id = 0;
        const uint32_t len = uint32_t(std::strlen(a->papp_name));
        if (Vesklib_convert_appname_to_app_id(a->papp_name, len, &id) == 1) {
            if (is_backup && std::strncmp(a->papp_name, kRespName, sizeof kRespName - 1) == 0)
                id |= kRaMark;
            *papp = id;
            return 1;
        }
    }
    climgt.last_errval = 52;
    return CLIMGT_ERR_NOT_COMPLETED;
}

int start(const CLIMGT_BR_ARGS* a, bool is_backup) {
    climgt.last_errval = 0;
    if (a == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    BR_ARGS b{};
    int rc = app_of(a, is_backup, &b.app_id);
    if (rc != 1)
        return rc;
    b.pdir_path = a->pdir_path != nullptr ? a->pdir_path : "backup";
    b.pfile_id = a->pfile_id;
    if (is_backup) {
        b.use_max_file_len = a->use_max_file_len;
        b.max_file_len = a->max_file_len;
        b.use_timestamp = a->pfile_id == nullptr ? 1 : 0;
    } else {
        b.overwrite = a->overwrite;
    }
    ULONG h = VESKLIB_NULL_HANDLE;
    if ((rc = Climgt_svccli_hdl_acquire(false, &h)) != 1) {
        Sys_trace(0, is_backup ? "Tr [mgc-bsb 0] %d\n" : "Tr [mgc-bsr 0] %d\n", rc);
        return rc;
    }
    climgt.svccli_inuse = true;
    if (climgt.rc_cliinfo.br_timeout == 0)
        Sys_trace(0, "VESK mgt lib: backup/restore timeout = (indefinite)\n");
    else
        Sys_trace(0, "VESK mgt lib: backup/restore timeout = %d min\n", int(climgt.rc_cliinfo.br_timeout));
    rc = is_backup ? Br_start_backup(h, 1, &b) : Br_start_restore(h, 1, &b);
    if (rc == 1)
        return 1;
    Sys_trace(0, is_backup ? "Tr [mgc-bsb 1] %d\n" : "Tr [mgc-bsr 1] %d\n", rc);
    SYS_ASSERT(rc != VESKLIB_ERR_CANT_INIT);
    climgt.last_errval = Climgt_svccli_get_val_from_err(rc);
    return CLIMGT_ERR_NOT_COMPLETED;
}

void fill_stats(const BR_STATS& s, const BR_PARAMS& p, CLIMGT_BR_STATS* out) {
    out->num_files_successful = s.num_files_successful;
    out->num_user_objs_successful = s.num_user_objs_successful;
    out->num_name_objs_successful = s.num_name_objs_successful;
    out->num_depy_objs_successful = s.num_depy_objs_successful;
    out->num_user_objs_skipped = s.num_user_objs_skipped;
    out->num_name_objs_skipped = s.num_name_objs_skipped;
    out->num_depy_objs_skipped = s.num_depy_objs_skipped;
    out->status = s.status == BR_STATUS_OK ? 0u : s.status == BR_STATUS_CANCELLED ? 1u : 2u;
    out->num_objs_successful = s.num_user_objs_successful;
    out->num_objs_skipped = s.num_user_objs_skipped;
    // The record comes from a store object: texts are copied with their terminator enforced.
    std::memcpy(out->dir_path, p.dir_path, sizeof out->dir_path);
    out->dir_path[sizeof out->dir_path - 1] = '\0';
    std::memcpy(out->file_id, p.file_id, sizeof out->file_id);
    out->file_id[sizeof out->file_id - 1] = '\0';
    out->is_backup = p.is_backup;
    out->host_id = p.host_id;
    out->app_id = p.app_id;
    out->use_max_file_len = p.use_max_file_len;
    out->max_file_len = p.max_file_len;
    out->overwrite = p.overwrite;
}

// Releases the shared handle after a call: a failing release replaces a success.
int release(ULONG h, int result, const char* site) {
    int rc = Climgt_svccli_hdl_release(true, h);
    if (rc == 1)
        return result;
    Sys_trace(0, site, rc);
    return result == 1 ? rc : result;
}

} // namespace

int Climgt_br_start_backup(const CLIMGT_BR_ARGS* args) {
    return start(args, true);
}

int Climgt_br_start_restore(const CLIMGT_BR_ARGS* args) {
    return start(args, false);
}

int Climgt_br_check_completion(CLIMGT_BR_COMPLETION* c, CLIMGT_BR_STATS* stats) {
    climgt.last_errval = 0;
    if (c == nullptr || stats == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    std::memset(c, 0, sizeof *c);
    std::memset(stats, 0, sizeof *stats);
    ULONG h = VESKLIB_NULL_HANDLE;
    int rc = Climgt_svccli_hdl_acquire(true, &h);
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-bcc 0] %d\n", rc);
        return rc;
    }
    BR_ASYNC_STATUS status = BR_ASYNC_STATUS_CLEAR;
    BR_STATS s{};
    BR_PARAMS p{};
    int32_t ret = 0;
    rc = Br_check_completion(h, &status, &s, &p, &ret);
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-bcc 1] %d\n", rc);
        SYS_ASSERT(rc != VESKLIB_ERR_CANT_INIT);
        climgt.last_errval = Climgt_svccli_get_val_from_err(rc);
        return release(h, CLIMGT_ERR_NOT_COMPLETED, "Tr [mgc-bcc 2] %d\n");
    }
    rc = release(h, 1, "Tr [mgc-bcc 2] %d\n");
    if (rc != 1)
        return rc;
    if (status == BR_ASYNC_STATUS_CLEAR)
        return 1;
    if (status == BR_ASYNC_STATUS_IN_PROGRESS) {
        c->is_in_progress = 1;
    } else {
        c->is_completed = 1;
        c->errval = Climgt_svccli_get_val_from_err(ret);
    }
    fill_stats(s, p, stats);
    return 1;
}

int Climgt_br_get_stats_int(CLIMGT_BR_STATS* stats, uint8_t trace_unreachable) {
    climgt.last_errval = 0;
    if (stats == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    std::memset(stats, 0, sizeof *stats);
    ULONG h = VESKLIB_NULL_HANDLE;
    int rc = Climgt_svccli_hdl_acquire(true, &h);
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-bgs 0] %d\n", rc);
        return rc;
    }
    uint8_t in_progress = 0;
    BR_STATS s{};
    BR_PARAMS p{};
    rc = Br_get_stats(h, &in_progress, &s, &p);
    if (rc != 1) {
        if (trace_unreachable || !Br_cant_reach_code(rc))
            Sys_trace(0, "Tr [mgc-bgs 1] %d\n", rc);
        SYS_ASSERT(rc != VESKLIB_ERR_CANT_INIT && rc != BR_ERR_BAD_ARGS_NULL);
        climgt.last_errval = Climgt_svccli_get_val_from_err(rc);
        return release(h, CLIMGT_ERR_NOT_COMPLETED, "Tr [mgc-bgs 2] %d\n");
    }
    if ((rc = release(h, 1, "Tr [mgc-bgs 2] %d\n")) != 1)
        return rc;
    if (!in_progress) {
        climgt.last_errval = MGTI_ERR_VAL_NO_BR;
        return CLIMGT_ERR_NOT_COMPLETED;
    }
    fill_stats(s, p, stats);
    return 1;
}

int Climgt_br_get_stats(CLIMGT_BR_STATS* stats) {
    return Climgt_br_get_stats_int(stats, 1);
}

int Climgt_br_cancel(int* prev_status_out) {
    climgt.last_errval = 0;
    if (prev_status_out == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    ULONG h = VESKLIB_NULL_HANDLE;
    int rc = Climgt_svccli_hdl_acquire(true, &h);
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-bc 0] %d\n", rc);
        return rc;
    }
    uint8_t in_progress = 0;
    BR_STATUS status = BR_STATUS_OK;
    rc = Br_cancel(h, &in_progress, &status);
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-bc 1] %d\n", rc);
        SYS_ASSERT(rc != VESKLIB_ERR_CANT_INIT && rc != BR_ERR_BAD_ARGS_NULL);
        climgt.last_errval = Climgt_svccli_get_val_from_err(rc);
        return release(h, CLIMGT_ERR_NOT_COMPLETED, "Tr [mgc-bc 2] %d\n");
    }
    if ((rc = release(h, 1, "Tr [mgc-bc 2] %d\n")) != 1)
        return rc;
    if (!in_progress) {
        climgt.last_errval = MGTI_ERR_VAL_NO_BR;
        return CLIMGT_ERR_NOT_COMPLETED;
    }
    *prev_status_out = status == BR_STATUS_OK ? 0 : status == BR_STATUS_CANCELLED ? 1 : 2;
    return 1;
}

int Climgt_br_poll(CLIMGT_BR_POLL_INFO* info) {
    climgt.last_errval = 0;
    if (info == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    std::memset(info, 0, sizeof *info);
    CLIMGT_BR_COMPLETION c;
    int rc = Climgt_br_check_completion(&c, &info->stats);
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-bp 0] %d %d %d\n", rc, int(climgt.last_errval), Climgt_svccli_take_last_err());
        return rc;
    }
    if (c.is_in_progress) {
        info->is_in_progress = 1;
        info->is_own_in_progress = 1;
        return 1;
    }
    if (c.is_completed) {
        info->is_completed = 1;
        info->completion_errval = c.errval;
        info->final_stats = info->stats;
    }
    rc = Climgt_br_get_stats_int(&info->stats, 0);
    int result = 1;
    if (rc == CLIMGT_ERR_NOT_COMPLETED && climgt.last_errval == MGTI_ERR_VAL_NO_BR) {
        info->is_in_progress = 0;
        climgt.last_errval = 0;
    } else if (rc == 1) {
        info->is_in_progress = 1;
    } else {
        const int code = Climgt_svccli_take_last_err();
        if (Br_cant_reach_code(code)) {
            uint32_t& n = code == VESKLIB_ERR_CANT_CONNECT ? num_cant_connect : num_cant_access;
            if (num_cant_connect == 0 && num_cant_access == 0) {
                n = 1;
                Sys_trace(0, "Tr [mgc-bp 1] %d %d %d\n", rc, int(climgt.last_errval), code);
            } else {
                SYS_ASSERT(n != 0xFFFFFFFFu);
                n++;
            }
            return rc;
        }
        Sys_trace(0, "Tr [mgc-bp 1] %d %d %d\n", rc, int(climgt.last_errval), code);
        result = rc;
    }
    if (num_cant_connect != 0 || num_cant_access != 0) {
        Sys_trace(0, "Tr [mgc-bp 2] %u %u\n", num_cant_connect, num_cant_access);
        num_cant_connect = num_cant_access = 0;
    }
    return result;
}

// mgt_cli client information: the daemon's client information record (with the credential-file texts that
// follow it on the connection), the client statistics and the statistics of one remote store, which for the
// reserved name tell the state of this process's own remote-client access. Also the re-reading of the
// client parameters file that keeps a remote client aimed at its configured gateways.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mgtcli/mgt_cli_int.h"

namespace {

// Remote-store names: 1 to 79 characters, each printable, no blank and no comma.
bool remote_store_name_ok(const char* name) {
    size_t n = strnlen(name, MGTI_MAX_STORE_NAME);
    if (n < 1 || n > MGTI_MAX_STORE_NAME - 1)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (name[i] < 0x21 || name[i] > 0x7E || name[i] == ',')
            return false;
    return true;
}

// Puts the default remote-client entry into the working copy of the client parameters.
void set_default_remcli(MGTI_CLI_INFO* pcli) {
    pcli->num_rem_stores = 1;
    MGTI_REM_INFO& r = pcli->rem_info[0];
    std::memset(r.name, 0, sizeof r.name);
    std::strncpy(r.name, MGTI_REMCLI_STORE_NAME, sizeof r.name - 1);
    r.mgt_port = CLIMGT_DEF_MGT_PORT;
    r.num_gateways = 0;
    unsigned char* b = reinterpret_cast<unsigned char*>(&r);
    std::memset(b + 88, 0, 12);
    std::memset(b + 104, 0, 3);
    b[107] = 1;
    r.access_mode = MGTI_REM_ACCESS_PUSH;
    if (pcli->max_svr_conn < 2 || pcli->max_svr_conn > 32)
        pcli->max_svr_conn = 4;
    if (pcli->runas_remcli > 1)
        pcli->runas_remcli = 0;
    if (pcli->max_lcl_retries > MGTI_MAX_MAX_RETRIES)
        pcli->max_lcl_retries = 30;
    if (pcli->max_rem_retries > MGTI_MAX_MAX_RETRIES)
        pcli->max_rem_retries = 2;
    if (!climgt.selected_store)
        climgt.remcli_config = false;
}

} // namespace

// ---- Client information
// ------------------------------------------------------------------------------------

int Climgt_get_client_info_hdl(CLIMGT_HANDLE hdl, MGTI_CLI_INFO* record) {
    climgt.last_errval = 0;
    if (record == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    auto unreachable = [record]() {
        if (!climgt.is_remcli)
            return CLIMGT_ERR_CANT_CONNECT;
        MGTI_EXTRA_CLI_INFO extra;
        Params_cli_init(record, &extra);
        return 1;
    };
    Climgt_xchg x(hdl);
    if (!x.has_slot())
        return unreachable();
    MGTMSG_HDR rq = Mgtmsg_request(MGTMSG_CLIINFO_GET_MSG, 0, 0);
    auto rpy = std::make_unique<MGTMSG_CLIINFO>();
    Climgt_xchg::Result r = x.exchange(&rq, sizeof rq, rpy.get(), sizeof *rpy, MGTMSG_CLIINFO_GET_RPY_MSG);
    if (r == Climgt_xchg::kBusy)
        return CLIMGT_ERR_DATA_PENDING;
    if (r != Climgt_xchg::kOk)
        return unreachable();
    if (rpy->hdr.param == MGTI_HOST_OP_DONE_ERR)
        return CLIMGT_ERR_NOT_COMPLETED;
    if (rpy->hdr.param != MGTI_HOST_OP_DONE || !Climgt_cliinfo_ok(&rpy->cliinfo)) {
        x.close_conn();
        return unreachable();
    }
    if (!Climgt_read_saf_texts(x, &rpy->cliinfo)) {
        x.close_conn();
        return unreachable();
    }
    x.release();
    *record = rpy->cliinfo;
    return 1;
}

int Climgt_get_client_info(MGTI_CLI_INFO* record) {
    return Climgt_get_client_info_hdl(climgt.rclihdl, record);
}

int Climgt_get_client_info_void(MGTI_CLI_INFO* record) {
    return Climgt_get_client_info_hdl(climgt.rclihdl, record);
}

int Climgt_get_client_stats_hdl(CLIMGT_HANDLE hdl, MGTI_CLI_STATS* record) {
    climgt.last_errval = 0;
    if (record == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    const int unreachable = climgt.is_remcli ? CLIMGT_ERR_NO_REMCLI_CONN : CLIMGT_ERR_CANT_CONNECT;
    if (!climgt.is_open) {
        if (!climgt.is_remcli)
            return CLIMGT_ERR_CANT_CONNECT;
        Lock_enter(&climgt.rc_lock, -1);
        bool open = climgt.is_open;
        Lock_exit(&climgt.rc_lock);
        if (!open)
            return CLIMGT_ERR_NO_REMCLI_CONN;
    }
    Climgt_xchg x(hdl);
    if (!x.has_slot())
        return (climgt.is_remcli && !x.open_failed()) ? CLIMGT_ERR_NO_REMCLI_CONN : CLIMGT_ERR_CANT_CONNECT;
    MGTMSG_HDR rq = Mgtmsg_request(MGTMSG_CLISTAT_GET_MSG, 0, 0);
    MGTMSG_CLISTAT rpy;
    Climgt_xchg::Result r = x.exchange(&rq, sizeof rq, &rpy, sizeof rpy, MGTMSG_CLISTAT_GET_RPY_MSG);
    if (r == Climgt_xchg::kBusy)
        return CLIMGT_ERR_DATA_PENDING;
    if (r != Climgt_xchg::kOk)
        return unreachable;
    if (rpy.hdr.param != MGTI_HOST_OP_DONE || rpy.clistat.num_rem_stores > MGTI_DEF_MAX_REM_STORES) {
        x.close_conn();
        return unreachable;
    }
    *record = rpy.clistat;
    return 1;
}

int Climgt_get_client_stats(MGTI_CLI_STATS* record) {
    return Climgt_get_client_stats_hdl(climgt.rclihdl, record);
}

int Climgt_get_client_stats_void(MGTI_CLI_STATS* record) {
    return Climgt_get_client_stats_hdl(climgt.rclihdl, record);
}

int Climgt_get_remstore_stats_hdl(CLIMGT_HANDLE hdl, const char* name, MGTI_REMSTORE_STATS* entry) {
    climgt.last_errval = 0;
    if (entry == nullptr || name == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    if (strcmp(name, MGTI_REMCLI_STORE_NAME) == 0) {
        if (!climgt.is_remcli)
            return CLIMGT_ERR_NOT_FOUND;
        std::memset(entry, 0, sizeof *entry);
        std::strncpy(entry->name, MGTI_REMCLI_STORE_NAME, sizeof entry->name - 1);
        entry->status = !climgt.remcli_config ? MGTI_REMCLI_NOT_CONFIGURED
                        : climgt.is_open      ? MGTI_REMCLI_OPEN
                                              : MGTI_REMCLI_NOT_OPEN;
        return 1;
    }
    if (!remote_store_name_ok(name)) {
        climgt.last_errval = 32;
        return CLIMGT_ERR_BAD_ARGS;
    }
    MGTI_CLI_STATS stats;
    int rc = Climgt_get_client_stats_hdl(climgt.rclihdl, &stats);
    if (rc != 1)
        return rc;
    for (ULONG i = 0; i < stats.num_rem_stores; ++i) {
        if (strncmp(stats.stores[i].name, name, sizeof stats.stores[i].name) == 0) {
            *entry = stats.stores[i];
            entry->name[sizeof entry->name - 1] = '\0';
            return 1;
        }
    }
    return CLIMGT_ERR_NOT_FOUND;
}

int Climgt_get_remstore_stats(const char* name, MGTI_REMSTORE_STATS* entry) {
    return Climgt_get_remstore_stats_hdl(climgt.rclihdl, name, entry);
}

int Climgt_get_remstore_stats_void(const char* name, MGTI_REMSTORE_STATS* entry) {
    return Climgt_get_remstore_stats_hdl(climgt.rclihdl, name, entry);
}

// ---- Remote-client configuration
// ---------------------------------------------------------------------------

int Climgt_refresh_parameters(bool check_selection) {
    // The mode is decided once at start-up: a local-mode library never moves to remote-client gateways.
    if (!climgt.is_remcli)
        return 1;
    const bool was_ssl = climgt.use_ssl;
    const ULONG was_port = climgt.mgt_port;
    const bool was_configured = climgt.remcli_config;

    Lock_enter(&climgt.rc_lock, -1);
    MGTI_CLI_INFO& w = climgt.def_cliinfo_params;
    Params_cli_init(&w, &climgt.def_extra_cliinfo_params);
    int rc = Params_cli_read(&w, &climgt.def_extra_cliinfo_params, 1);
    if (rc != 1 || (w.num_rem_stores > 0 && strcmp(w.rem_info[0].name, MGTI_REMCLI_STORE_NAME) != 0)) {
        Params_cli_init(&w, &climgt.def_extra_cliinfo_params);
        rc = Params_cli_write(&w, &climgt.def_extra_cliinfo_params, 1);
        if (rc != 1)
            Sys_trace(0, "VESK mgt lib: cannot write client parameters file\n");
        set_default_remcli(&w);
    }
    bool any_selected = false;
    for (ULONG j = 0; j < w.num_store_acc && j < MGTI_MAX_STORE_ACC_DESCR; ++j)
        any_selected = any_selected || w.store_acc[j].selected != 0;
    const bool follow_config = !any_selected && !climgt.selected_store;
    bool configured = false;
    if (follow_config) {
        climgt.rc_cliinfo = w;
        climgt.rc_extra_cliinfo = climgt.def_extra_cliinfo_params;
        configured = Climgt_remcli_access_configured(&climgt.rc_cliinfo);
    }
    Lock_exit(&climgt.rc_lock);

    // A selected store's access provider decides the gateways; following a change of the selection belongs
    // to the store access configuration.
    (void)check_selection;
    if (!follow_config)
        return rc;
    if (was_configured) {
        if (!configured) {
            climgt.mgt_addr = 0;
            Climgt_cleanup_handles();
        } else {
            Lock_enter(&climgt.rc_lock, -1);
            bool changed = climgt.rc_cliinfo.rem_info[0].mgt_port != was_port ||
                           (climgt.rc_cliinfo.rem_info[0].use_secure_conn != 0) != was_ssl;
            Lock_exit(&climgt.rc_lock);
            if (changed)
                Climgt_reconnect();
        }
    } else if (configured) {
        Climgt_aim_at_gateways();
    }
    return rc;
}

void Climgt_remcli_setup_selected_store() {
    Lock_enter(&climgt.rc_lock, -1);
    int selected = -1;
    for (ULONG j = 0; j < climgt.rc_cliinfo.num_store_acc && j < MGTI_MAX_STORE_ACC_DESCR; ++j) {
        if (climgt.rc_cliinfo.store_acc[j].selected) {
            selected = int(j);
            break;
        }
    }
    char name[MGTI_MAX_STORE_NAME] = {};
    if (selected >= 0)
        std::strncpy(name, climgt.rc_cliinfo.store_acc[selected].store_name, sizeof name - 1);
    Lock_exit(&climgt.rc_lock);
    if (selected < 0)
        return;
    // Running store access provider programs is not part of this build: the gateways stay as configured.
    Sys_trace(0, "VESK mgt lib: active store (%s) has no storage provider.\n", name);
}

// ---- Backup and restore
// --------------------------------------------------------------------------------------

int Climgt_br_get_stats(CLIMGT_BR_STATS* stats) {
    climgt.last_errval = 0;
    if (stats == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    std::memset(stats, 0, sizeof *stats);
    // No backup or restore can run in a store of this build: the backup/restore service is not part of it.
    climgt.last_errval = MGTI_ERR_VAL_NO_BR;
    return CLIMGT_ERR_NOT_COMPLETED;
}

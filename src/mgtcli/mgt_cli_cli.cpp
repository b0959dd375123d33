// mgt_cli client information: the daemon's client information record (with the credential-file texts that
// follow it on the connection), read and stored whole; the client statistics and the statistics of one remote
// store, which for the reserved name tell the state of this process's own remote-client access; remote-store
// commands, among them populating this installation's gateways from the store; the gateway list of a remote
// store; the connected remote clients.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "mgtcli/mgt_cli_int.h"

// ---- Client information
// ------------------------------------------------------------------------------------

int Climgt_get_client_info_hdl(CLIMGT_HANDLE hdl, MGTI_CLI_INFO* record) {
    climgt.last_errval = 0;
    if (record == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    // A remote client that cannot reach the store reports so: defaults in place of the daemon's record would
    // be taken for its configuration.
    auto unreachable = []() { return climgt.is_remcli ? CLIMGT_ERR_REMOTE_UNREACHABLE : CLIMGT_ERR_CANT_CONNECT; };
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
    if (int rc = x.ask(&rq, sizeof rq, &rpy, sizeof rpy, MGTMSG_CLISTAT_GET_RPY_MSG, unreachable); rc != 0)
        return rc;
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
    if (!Climgt_store_name_ok(name)) {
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

int Climgt_set_client_info_hdl(CLIMGT_HANDLE hdl, MGTI_CLI_INFO* record) {
    climgt.last_errval = 0;
    if (record == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    ULONG e = 0;
    int rc = Climgt_check_cliinfo(record, climgt.is_remcli, &e);
    std::vector<UCHAR> msg;
    if (rc == 1 && !Climgt_cliinfo_set_msg(record, &msg, &e))
        rc = CLIMGT_ERR_BAD_ARGS;
    if (rc != 1) {
        climgt.last_errval = e;
        return rc;
    }
    const int unreachable = climgt.is_remcli ? CLIMGT_ERR_CANT_WRITE_PARAMS : CLIMGT_ERR_CANT_CONNECT;
    Climgt_xchg x(hdl);
    if (!x.has_slot())
        return unreachable;
    MGTMSG_HDR rpy;
    if (int rc = x.ask(msg.data(), ULONG(msg.size()), &rpy, sizeof rpy, MGTMSG_CLIINFO_SET_RPY_MSG, unreachable); rc != 0)
        return rc;
    switch (rpy.param) {
    case MGTI_HOST_OP_DONE:
        return 1;
    case MGTI_HOST_OP_FAILED_VAL: // the group's replication object is busy
    case MGTI_HOST_OP_REFUSED:    // a sender the daemon does not take changes from, or a record it refused
        climgt.last_errval = rpy.param2;
        return CLIMGT_ERR_NOT_COMPLETED;
    case MGTI_HOST_OP_DONE_ERR: // a host could not save it
        return CLIMGT_ERR_CANT_WRITE_PARAMS;
    default:
        x.close_conn();
        return unreachable;
    }
}

int Climgt_set_client_info(MGTI_CLI_INFO* record) {
    return Climgt_set_client_info_hdl(climgt.rclihdl, record);
}

int Climgt_set_client_info_void(MGTI_CLI_INFO* record) {
    return Climgt_set_client_info_hdl(climgt.rclihdl, record);
}

// ---- Gateway lists ---------------------------------------------------------------------------------------

namespace {

// Requests 35 and 37: a name as body, a gateway record as reply. 1, or the failure.
int gateway_request(CLIMGT_HANDLE hdl, ULONG type, const char* name, MGTMSG_CLIACT* rpy) {
    const int unreachable = climgt.is_remcli ? CLIMGT_ERR_REMOTE_UNREACHABLE : CLIMGT_ERR_CANT_CONNECT;
    Climgt_xchg x(hdl);
    if (!x.has_slot())
        return unreachable;
    MGTMSG_CLICMD_PARAMS rq{};
    rq.hdr = Mgtmsg_request(type, 0, 0);
    std::strncpy(rq.name, name, sizeof rq.name - 1);
    if (int rc = x.ask(&rq, sizeof rq, rpy, sizeof *rpy, type + 1, unreachable); rc != 0)
        return rc;
    if (rpy->hdr.param == MGTI_HOST_OP_STORE_DOWN || rpy->hdr.param == MGTI_HOST_OP_REFUSED)
        return CLIMGT_ERR_REMOTE_UNREACHABLE;
    if (rpy->hdr.param != MGTI_HOST_OP_DONE || rpy->rem_info.num_gateways > MGTI_OLD_MAX_REM_GATEWAYS ||
        (type == MGTMSG_CLIACT_GET_MSG && strncmp(rpy->rem_info.name, name, MGTI_MAX_STORE_NAME) != 0)) {
        x.close_conn();
        return unreachable;
    }
    return 1;
}

// Command 5 on this installation's own access: the store's gateways are merged into the remote-client entry
// of the file, which is re-read first so that nothing written meanwhile is lost.
int populate_remcli() {
    MGTMSG_CLIACT rpy;
    int rc = gateway_request(climgt.rclihdl, MGTMSG_LCLGWY_GET_MSG, "", &rpy);
    if (rc != 1)
        return rc == CLIMGT_ERR_DATA_PENDING ? rc : CLIMGT_ERR_REMOTE_UNREACHABLE;
    if (Climgt_refresh_parameters(true) != 1)
        return CLIMGT_ERR_CANT_WRITE_PARAMS;
    Lock_enter(&climgt.rc_lock, -1);
    MGTI_CLI_INFO& w = climgt.def_cliinfo_params;
    if (w.num_rem_stores == 0)
        Climgt_set_default_remcli(&w);
    MGTI_REM_INFO& e = w.rem_info[0];
    const bool had_gateways = e.num_gateways > 0;
    const int found = Climgt_merge_gateways(&e, rpy.rem_info.gateways, rpy.rem_info.num_gateways);
    if (found < 0)
        climgt.last_errval = 36;
    if (found == 0 && had_gateways && rpy.rem_info.num_gateways > 0) {
        Sys_trace(0, "VESK mgt lib: None of the gateways configured for the hosts were found in the remote "
                     "client's gateway list.\n");
        Sys_trace(0, "VESK mgt lib: The gateway information on one or more hosts may be misconfigured. This can "
                     "lead to loss of connectivity for remote clients.\n");
    }
    rc = Climgt_write_working_copy(0);
    if (rc == 1 && !climgt.selected_store)
        Climgt_use_working_copy();
    Lock_exit(&climgt.rc_lock);
    if (rc == 1 && found < 0)
        return CLIMGT_ERR_CANT_ADD;
    return rc;
}

} // namespace

int Climgt_get_active_gateway_list_hdl(CLIMGT_HANDLE hdl, const char* name, MGTI_REM_GATEWAY* entries,
                                       uint32_t capacity, uint32_t* count) {
    climgt.last_errval = 0;
    if (capacity == 0 || entries == nullptr || count == nullptr || name == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    if (!Climgt_store_name_ok(name)) {
        climgt.last_errval = 32;
        return CLIMGT_ERR_BAD_ARGS;
    }
    *count = 0;
    MGTMSG_CLIACT rpy;
    int rc = gateway_request(hdl, MGTMSG_CLIACT_GET_MSG, name, &rpy);
    if (rc != 1)
        return rc;
    const ULONG n = rpy.rem_info.num_gateways < capacity ? rpy.rem_info.num_gateways : capacity;
    std::memcpy(entries, rpy.rem_info.gateways, n * sizeof(MGTI_REM_GATEWAY));
    *count = rpy.rem_info.num_gateways;
    return 1;
}

int Climgt_get_active_gateway_list(const char* name, MGTI_REM_GATEWAY* entries, uint32_t capacity,
                                   uint32_t* count) {
    return Climgt_get_active_gateway_list_hdl(climgt.rclihdl, name, entries, capacity, count);
}

int Climgt_get_active_gateway_list_void(const char* name, MGTI_REM_GATEWAY* entries, uint32_t capacity,
                                        uint32_t* count) {
    return Climgt_get_active_gateway_list_hdl(climgt.rclihdl, name, entries, capacity, count);
}

// ---- Remote-store commands -------------------------------------------------------------------------------

int Climgt_cli_cmd_hdl(CLIMGT_HANDLE hdl, uint32_t command, const char* name) {
    climgt.last_errval = 0;
    if (command > MGTI_CLI_CMD_MAX || name == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    if (name[0] != '\0' && !Climgt_store_name_ok(name)) {
        climgt.last_errval = 32;
        return CLIMGT_ERR_BAD_ARGS;
    }
    if (name[0] == '\0' && (command == MGTI_CLI_CMD_TEST || command == MGTI_CLI_CMD_POPULATE)) {
        climgt.last_errval = 35;
        return CLIMGT_ERR_BAD_ARGS;
    }
    if (!climgt.is_open)
        return climgt.is_remcli ? CLIMGT_ERR_REMOTE_UNREACHABLE : CLIMGT_ERR_CANT_CONNECT;
    if (strcmp(name, MGTI_REMCLI_STORE_NAME) == 0) {
        if (!climgt.is_remcli)
            return CLIMGT_ERR_NOT_FOUND;
        if (command == MGTI_CLI_CMD_TEST)
            return climgt.is_disc ? CLIMGT_ERR_REMOTE_UNREACHABLE : 1;
        if (command == MGTI_CLI_CMD_POPULATE)
            return populate_remcli();
        return CLIMGT_ERR_BAD_ARGS; // this installation's access replicates nothing
    }
    const int unreachable = climgt.is_remcli ? CLIMGT_ERR_REMOTE_UNREACHABLE : CLIMGT_ERR_CANT_CONNECT;
    Climgt_xchg x(hdl);
    if (!x.has_slot())
        return unreachable;
    MGTMSG_CLICMD_PARAMS rq{};
    rq.hdr = Mgtmsg_request(MGTMSG_CLICMD_MSG, LONG(command), 0);
    std::strncpy(rq.name, name, sizeof rq.name - 1);
    MGTMSG_HDR rpy;
    if (int rc = x.ask(&rq, sizeof rq, &rpy, sizeof rpy, MGTMSG_CLICMD_RPY_MSG, unreachable); rc != 0)
        return rc;
    switch (rpy.param) {
    case MGTI_HOST_OP_DONE:
        return 1;
    case MGTI_HOST_OP_NO_STORE:
        return CLIMGT_ERR_NOT_FOUND;
    case MGTI_HOST_OP_STORE_DOWN:
        return CLIMGT_ERR_REMOTE_UNREACHABLE;
    case MGTI_HOST_OP_FAILED_VAL:
        climgt.last_errval = 24;
        return CLIMGT_ERR_NOT_COMPLETED;
    case 21:
    case 25:
        climgt.last_errval = ULONG(rpy.param);
        return CLIMGT_ERR_NOT_COMPLETED;
    case MGTI_HOST_OP_REFUSED: // not served, or a sender the daemon takes no changes from
    case MGTI_HOST_OP_DONE_ERR:
    case 115:
        climgt.last_errval = rpy.param == 115 ? 115 : rpy.param2;
        return CLIMGT_ERR_NOT_COMPLETED;
    default:
        x.close_conn();
        return unreachable;
    }
}

int Climgt_cli_cmd(uint32_t command, const char* name) {
    return Climgt_cli_cmd_hdl(climgt.rclihdl, command, name);
}

int Climgt_cli_cmd_void(uint32_t command, const char* name) {
    return Climgt_cli_cmd_hdl(climgt.rclihdl, command, name);
}

// ---- Connected remote clients ----------------------------------------------------------------------------

int Climgt_get_remcli_list_hdl(CLIMGT_HANDLE hdl, uint32_t* length) {
    climgt.last_errval = 0;
    if (length == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    Climgt_xchg x(hdl);
    if (!x.has_slot())
        return CLIMGT_ERR_CANT_CONNECT;
    MGTMSG_HDR rq = Mgtmsg_request(MGTMSG_REMCLI_MSG, 0, 0);
    MGTMSG_HDR rpy;
    if (int rc = x.ask(&rq, sizeof rq, &rpy, sizeof rpy, MGTMSG_REMCLI_RPY_MSG, CLIMGT_ERR_CANT_CONNECT); rc != 0)
        return rc;
    if (rpy.param != MGTI_HOST_OP_DONE) {
        // Nothing is announced with a failure.
        if (rpy.len != 0)
            x.close_conn();
        return CLIMGT_ERR_NOT_COMPLETED;
    }
    if (rpy.len % sizeof(MGTI_REMCLI_CONFIG) != 0 || rpy.len > 65536u * sizeof(MGTI_REMCLI_CONFIG)) {
        x.close_conn();
        return CLIMGT_ERR_CANT_CONNECT;
    }
    x.set_pending(rpy.len);
    *length = rpy.len;
    return 1;
}

int Climgt_get_remcli_list(uint32_t* length) {
    return Climgt_get_remcli_list_hdl(climgt.rclihdl, length);
}

int Climgt_get_remcli_list_void(uint32_t* length) {
    return Climgt_get_remcli_list_hdl(climgt.rclihdl, length);
}

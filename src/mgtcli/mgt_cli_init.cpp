// mgt_cli start-up: the library starts once per process, reads the client and host parameter files, decides
// between local mode (the daemon of this host) and remote-client mode (a store reached through gateways),
// creates its own communication state and sets up the two reserved handles. A failed start is final for
// the process. Also the clean-up, the version word, the last error value and the retry settings.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "mgtcli/mgt_cli_int.h"
#include "vesk/br.h"

CLIMGT_STATE climgt;

namespace {

std::once_flag runtime_once;

// Step 6: the installation directory is the current one under the debug switch, else the installation
// directory, falling back to the current directory when that cannot be found.
void choose_install_dir() {
    if (Params_debug_switch_present("VESK mgt lib")) {
        std::printf("Debug mode: using the current working directory as the install directory.\n");
        std::fflush(stdout);
        Params_use_cur_dir();
        return;
    }
    Params_use_install_dir();
    char path[PARAMS_PATH_LEN];
    if (Params_get_path(path) != 1)
        Params_use_cur_dir();
}

// Step 7: tracing. False when the log directory cannot be found.
bool start_tracing() {
    char logdir[PARAMS_PATH_LEN];
    if (Params_get_logpath(logdir) != 1) {
        std::fprintf(stderr, "VESK mgt lib: cannot find trace log path.");
        return false;
    }
    int rc = Sys_trace_init(logdir, SYS_TRACE_NAME, SYS_STATS_NAME, CLIMGT_TRACE_MAXFLEN, 0);
    if (rc != 1)
        std::fprintf(stderr, "%s err = %d\n", "VESK mgt lib: cannot open trace log file.", rc);
    char path[PARAMS_PATH_LEN];
    if (Params_get_path(path) == 1)
        Sys_trace(0, "%s %s\n", "Using the following path for client parameters:", path);
    return true;
}

// Step 9: the client parameters. A missing file is written with the defaults. A file with bad entries is
// kept as the administrator wrote it: the record holds its values with those entries corrected. Returns
// whether a record was read.
bool read_client_params() {
    Params_cli_init(&climgt.rc_cliinfo, &climgt.rc_extra_cliinfo);
    int rc = Params_cli_read(&climgt.rc_cliinfo, &climgt.rc_extra_cliinfo, 1);
    if (rc == 1 || rc == PARAMS_ERR_BAD_ENTRY) {
        if (rc != 1)
            Sys_trace(0,
                      "VESK mgt lib: client parameters file has invalid entries; using corrected values\n");
        climgt.def_cliinfo_params = climgt.rc_cliinfo;
        climgt.def_extra_cliinfo_params = climgt.rc_extra_cliinfo;
        // The working copy keeps the credential-file texts; the configuration in force has none.
        Climgt_use_working_copy();
        return true;
    }
    Sys_trace(0, "VESK mgt lib: fixing missing or corrupted client parameters file\n");
    Params_cli_init(&climgt.rc_cliinfo, &climgt.rc_extra_cliinfo);
    climgt.def_cliinfo_params = climgt.rc_cliinfo;
    climgt.def_extra_cliinfo_params = climgt.rc_extra_cliinfo;
    if (Params_cli_write(&climgt.rc_cliinfo, &climgt.rc_extra_cliinfo, 1) != 1)
        Sys_trace(0, "VESK mgt lib: cannot write client parameters file (1)\n");
    return false;
}

// Step 10: the host parameters give the management port. False when there is no host parameters file.
bool read_host_params() {
    MGTI_HOST_INFO h;
    Params_init(&h);
    int rc = Params_read(&h);
    if (rc == 1) {
        climgt.mgt_port = h.disc_port;
        return true;
    }
    if (rc == PARAMS_ERR_NOT_FOUND)
        return false;
    Sys_trace(0, "VESK mgt lib: corrupted service parameters file; using default management port\n");
    return true;
}

// Step 11: remote-client mode, and whether its access is configured.
void choose_remote_client_mode(bool cli_read) {
    climgt.is_remcli = true;
    if (!cli_read)
        return;
    if (climgt.open_handles && !climgt.selected_store)
        Climgt_remcli_setup_selected_store();
    Lock_enter(&climgt.rc_lock, -1);
    bool configured = Climgt_remcli_access_configured(&climgt.rc_cliinfo);
    Lock_exit(&climgt.rc_lock);
    if (configured)
        Climgt_aim_at_gateways();
    else
        Sys_trace(0, "VESK mgt lib: remote client access is not yet configured.\n");
}

// Step 13: the library's communication state, with TLS as a client.
bool start_comm() {
    if (Comm_init(&climgt.comm, CLIMGT_LOCALHOST) != 1) {
        Sys_trace(0, "VESK mgt lib: cannot initialize communications; exiting.\n");
        return false;
    }
    char path[PARAMS_PATH_LEN];
    if (Params_get_path(path) == 1)
        Comm_SSL_set_cert_store(path);
    if (Comm_SSL_init(&climgt.comm, COMM_SSL_CLIENT) != 1) {
        Sys_trace(0, "VESK mgt lib: cannot initialize SSL communications; exiting.\n");
        return false;
    }
    return true;
}

// Steps 5 to 14, under clireg_lock. True when the library is started.
bool start_library() {
    Params_cli_init(&climgt.rc_cliinfo, &climgt.rc_extra_cliinfo);
    Params_cli_init(&climgt.def_cliinfo_params, &climgt.def_extra_cliinfo_params);
    choose_install_dir();
    if (!start_tracing())
        return false;
    climgt.mgt_port = CLIMGT_DEF_MGT_PORT;
    climgt.mgt_addr = CLIMGT_LOCALHOST;
    climgt.cac_lcl_host_id = CLIMGT_LOCALHOST;
    climgt.cac_lcl_netif = CLIMGT_DEF_MASK;
    climgt.cac_lcl_mask = CLIMGT_DEF_MASK;
    bool cli_read = read_client_params();
    climgt.params_read = true;
    bool host_file = read_host_params();
    if (!host_file || climgt.rc_cliinfo.runas_remcli == 1)
        choose_remote_client_mode(cli_read);
    // The backup/restore calls hand this time-out to the backup/restore invoker.
    climgt.br_timeout_s = ULONG(climgt.rc_cliinfo.br_timeout) * 60;
    Br_set_timeout(climgt.br_timeout_s);
    if (!start_comm())
        return false;
    if (climgt.is_remcli && !climgt.remcli_config)
        return true;
    int rc = Climgt_setup_reserved_handles(climgt.open_handles);
    if (rc == 1 || climgt.is_remcli)
        return true;
    Sys_trace(0, "VESK mgt lib: cannot open handles to local server; exiting.\n");
    return false;
}

} // namespace

bool Climgt_remcli_access_configured(const MGTI_CLI_INFO* pcli) {
    if (pcli->num_rem_stores != 1)
        return false;
    const MGTI_REM_INFO& r = pcli->rem_info[0];
    return strncmp(r.name, MGTI_REMCLI_STORE_NAME, sizeof r.name) == 0 && r.mgt_port != 0 &&
           r.num_gateways >= 1 && r.gateways[0].ip != CLIMGT_LOCALHOST && r.gateways[0].svr_port != 0;
}

void Climgt_aim_at_gateways() {
    Lock_enter(&climgt.rc_lock, -1);
    ULONG port = climgt.rc_cliinfo.rem_info[0].mgt_port;
    bool ssl = climgt.rc_cliinfo.rem_info[0].use_secure_conn != 0;
    Lock_exit(&climgt.rc_lock);
    climgt.remcli_config = true;
    climgt.mgt_addr = CLIMGT_GWY_HOST;
    climgt.mgt_port = port;
    climgt.use_ssl = ssl;
}

int Climgt_init_ex(int open_handles) {
    std::call_once(runtime_once, [] {
        Sys_util_init();
        Sys_buildno_init(SYS_BUILDNO);
        Sys_start_client();
    });

    Enter_cs();
    if (climgt.init_failed || climgt.init) {
        int rc = climgt.init_failed ? -1 : 1;
        Exit_cs();
        return rc;
    }
    if (!climgt.first_pass_done) {
        climgt.open_handles = open_handles != 0;
        Climgt_slots_init();
        Lock_init(&climgt.rc_lock);
        Lock_init(&climgt.clireg_lock);
        climgt.first_pass_done = true;
    }
    Exit_cs();

    Lock_enter(&climgt.clireg_lock, -1);
    int rc = 1;
    if (climgt.init_failed) {
        rc = -1;
    } else if (climgt.init) {
        rc = 1;
    } else if (climgt.params_read) {
        climgt.init = true;
    } else if (start_library()) {
        climgt.init = true;
    } else {
        climgt.init_failed = true;
        rc = -1;
    }
    Lock_exit(&climgt.clireg_lock);
    return rc;
}

int Climgt_init() {
    return Climgt_init_ex(1);
}

void Climgt_cleanup_handles() {
    Climgt_cleanup_host(climgt.mgt_addr);
    climgt.is_open = false;
    climgt.last_errval = 0;
    if (Climgt_svccli_pool_started()) {
        int rc = Climgt_svccli_init();
        if (rc != 1)
            Sys_trace(0, "Tr [mgc-sc 0] %d\n", rc);
        else
            Climgt_svccli_close_shared();
    }
}

void Climgt_cleanup() {
    if (!climgt.init || climgt.cleaned_up)
        return;
    Climgt_cleanup_handles();
    // From here on nothing opens a connection: the communication state is gone.
    climgt.cleaned_up = true;
    Comm_cleanup(&climgt.comm);
    Sys_trace_cleanup();
}

uint32_t Climgt_get_version() {
    return CLIMGT_VERSION_WORD;
}

uint32_t Climgt_get_last_errval() {
    return climgt.last_errval.exchange(0);
}

int Climgt_set_retry_params(int ntries, int wait_seconds) {
    if (ntries < 1 || ntries > CLIMGT_MAX_NTRIES || wait_seconds < 0 ||
        wait_seconds > CLIMGT_MAX_RETRY_WAIT_S)
        return CLIMGT_ERR_BAD_ARGS;
    climgt.ntries = ntries;
    climgt.retry_wait_ms = wait_seconds * 1000;
    return 1;
}

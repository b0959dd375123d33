// storlib start-up and configuration: the library starts itself on the first call that needs it (or on
// Vesklib_init / Vesklib_init_ext), reads the client and host parameter files, decides the client mode,
// builds its tables, slots and connection state, and keeps every setting in the process-wide state.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/storlib_gwy.h"
#include "client/storlib_int.h"
#include "client/storlib_rem.h"
#include "common/mgt_params.h"

VESKLIB_STATE vesklib;

namespace {

constexpr int kTraceMaxFlen = 20 * 1024 * 1024;
constexpr ULONG kDefMaxGwyhdl = 4;
constexpr ULONG kDefMaxLclcliLocalConn = 64;

// The notification entries of the client parameters, kept for Vesklib_get_notify_config.
void keep_notify_entries(const MGTI_CLI_INFO* pcli) {
    ULONG n = 0;
    for (int i = 0; i < pcli->num_store_acc && i < MGTI_MAX_STORE_ACC_DESCR; ++i)
        n += pcli->store_acc[i].kind == MGTI_STORE_ACC_NOTIFY ? 1 : 0;
    if (n == 0)
        return;
    auto* acc = static_cast<MGTI_STORE_ACC*>(Sys_malloc(n * sizeof(MGTI_STORE_ACC), VESKLIB_ORIGIN_ADSC));
    if (acc == nullptr)
        return;
    ULONG k = 0;
    for (int i = 0; i < pcli->num_store_acc && i < MGTI_MAX_STORE_ACC_DESCR; ++i)
        if (pcli->store_acc[i].kind == MGTI_STORE_ACC_NOTIFY)
            acc[k++] = pcli->store_acc[i];
    vesklib.notify_acc = acc;
    vesklib.num_notify_acc = n;
}

// The install directory (or, in debug mode, the current one), the group that owns shared segments, and the
// trace log. False when no trace log path can be found.
bool start_trace() {
    if (Params_debug_switch_present("VESK client lib")) {
        std::printf("Debug mode: using the current working directory as the install directory.\n");
        std::fflush(stdout);
        Params_use_cur_dir();
        Sys_stop_client();
    } else {
        Params_use_install_dir();
    }

    // Segments this process creates (the daemon's, whose in-process client starts here first) belong to
    // the installation directory's group, the users who may reach the store.
    long gid = -1;
    if (Params_get_install_group(&gid) == 1)
        Sys_set_shared_group(gid);

    char logdir[PARAMS_PATH_LEN];
    if (Params_get_logpath(logdir) != 1) {
        std::fprintf(stderr, "VESK client lib: cannot find trace log path.");
        return false;
    }
    int rc = Sys_trace_init(logdir, "vesk_tlog", "vesk_stats_log", kTraceMaxFlen, 0);
    if (rc != 1)
        std::fprintf(stderr, "%s err = %d\n", "VESK client lib: cannot open trace log file.", rc);
    return true;
}

// Reads the client parameters file, writing a default one when there is none. Returns false when the
// record cannot be used (no file and none could be written): a remote client then cannot start.
bool read_cli_params(MGTI_CLI_INFO* pcli, MGTI_EXTRA_CLI_INFO* extra) {
    int rc = Params_cli_read(pcli, extra, 1);
    if (rc == PARAMS_ERR_NOT_FOUND) {
        Sys_trace(0, "VESK client lib: vesk_client_params.txt is either missing or corrupted.\n");
        Params_cli_init(pcli, extra);
        if (Params_cli_write(pcli, extra, 1) != 1) {
            Sys_trace(0, "VESK client lib: cannot write client parameters file\n");
            return false;
        }
    } else if (rc != 1) {
        // The record holds the file's values with the bad entries corrected; the administrator's file is
        // kept.
        Sys_trace(0, "VESK client lib: vesk_client_params.txt is either missing or corrupted.\n");
    }
    return true;
}

// Reads the host parameters file, present on a host that runs a daemon. 1 with *host_file set when the file
// was read, 1 without it when there is none, -101 for a damaged file or an unusable server port.
int read_host_params(MGTI_HOST_INFO* phost, bool* host_file) {
    Params_init(phost);
    int rc = Params_read(phost);
    *host_file = false;
    if (rc == 1) {
        *host_file = true;
        vesklib.svr_addr = VESKLIB_LOCALHOST;
        vesklib.svr_port = phost->svr_port;
        // The host file writes "NULL" for a host without a local store name.
        if (std::strcmp(phost->lorn_local_name, "NULL") != 0)
            std::memcpy(vesklib.lorn_local_name, phost->lorn_local_name, sizeof vesklib.lorn_local_name - 1);
        if (vesklib.svr_port == 0) {
            Sys_trace(0, "VESK client lib: invalid server port in parameters file.\n");
            return VESKLIB_ERR_CANT_INIT;
        }
    } else if (rc != PARAMS_ERR_NOT_FOUND) {
        Sys_trace(0, "VESK client lib: vesk_params.txt is corrupted.\n");
        return VESKLIB_ERR_CANT_INIT;
    }
    return 1;
}

enum class Cli_mode { local, remote, local_remote };

// The client mode: remote without a host file or when the host's client parameters ask for it, a local
// client reaching its own server through the gateway path by default, the legacy local client on request
// or for the daemon's own in-process client (VESKLIB_INIT_LOCAL).
Cli_mode choose_mode(const MGTI_CLI_INFO* pcli, bool host_file) {
    if (vesklib.override_set)
        vesklib.max_gwyhdl = vesklib.ovr_svr_conns;
    else if (pcli->max_svr_conn >= 2 && pcli->max_svr_conn <= 32)
        vesklib.max_gwyhdl = pcli->max_svr_conn;

    const bool flag_local = vesklib.init_flags & VESKLIB_INIT_LOCAL;
    if (!host_file)
        return Cli_mode::remote;
    if (pcli->runas_remcli == 1) {
        if (flag_local)
            return Cli_mode::local;
        Sys_trace(0, "%s (%d)\n", "VESK client lib: starting local client in the role of a remote client.",
                  1);
        return Cli_mode::remote;
    }
    if (pcli->runas_remcli == 2) {
        Sys_trace(0, "VESK client lib: starting as a legacy local client.\n");
        return Cli_mode::local;
    }
    if (flag_local)
        return Cli_mode::local;
    Sys_trace(0, "VESK client lib: starting as a local client.\n");
    if (vesklib.max_lclcli_local_conn > 64)
        Sys_trace(0, "Vesk_client: mlcc %d\n", int(vesklib.max_lclcli_local_conn));
    return Cli_mode::local_remote;
}

// The gateways of the remote modes, set up once the connection state exists.
struct Gwy_plan {
    ULONG hosts[MGTI_OLD_MAX_REM_GATEWAYS];
    ULONG ports[MGTI_OLD_MAX_REM_GATEWAYS];
    ULONG n = 0;
    bool ssl = false;
    ULONG addr_choice = 0;
    VESKLIB_REMDSC* rc_pd = nullptr;
};

// A remote client takes its gateways from the one remote store its parameters configure. 1 or -101.
int plan_remote_gateways(MGTI_CLI_INFO* pcli, bool host_file, bool cli_usable, Gwy_plan* gw) {
    if (!host_file)
        Sys_trace(0, "VESK client lib: starting as a remote client.\n");
    if (!cli_usable)
        return VESKLIB_ERR_CANT_INIT;
    // The library's own descriptor, which a selected store access provider sets up with the gateways it
    // names (without one selected the configured gateways serve).
    gw->rc_pd = Vesklib_remdsc_get();
    if (gw->rc_pd == nullptr)
        return VESKLIB_ERR_CANT_INIT;
    Vesklib_setup_selected_store(nullptr, nullptr, gw->rc_pd, pcli);
    const MGTI_REM_INFO* pr = &pcli->rem_info[0];
    if (pcli->num_rem_stores != 1 || std::strncmp(pr->name, MGTI_REMCLI_STORE_NAME, sizeof pr->name) != 0 ||
        pr->mgt_port == 0 || pr->num_gateways == 0 || pr->gateways[0].ip == VESKLIB_LOCALHOST ||
        pr->gateways[0].svr_port == 0) {
        Sys_trace(0, "VESK client lib: remote client access is not yet configured.\n");
        return VESKLIB_ERR_CANT_INIT;
    }
    vesklib.svr_addr = 0xFFFFFFFF;
    vesklib.svr_port = 0;
    gw->ssl = pr->use_secure_conn != 0;
    if (gw->ssl)
        Sys_trace(0, "VESK client lib: using encryption for remote client connections\n");
    for (ULONG i = 0; i < pr->num_gateways && i < MGTI_OLD_MAX_REM_GATEWAYS; ++i) {
        gw->hosts[gw->n] = pr->gateways[i].ip;
        gw->ports[gw->n] = pr->gateways[i].svr_port;
        ++gw->n;
    }
    gw->addr_choice = gw->rc_pd->addr_choice;
    vesklib.is_remcli = true;
    vesklib.is_lcl_remcli = false;
    return 1;
}

// The gateways of the chosen mode: the configured remote ones, the local server alone, or none. 1 or -101.
int plan_gateways(Cli_mode mode, MGTI_CLI_INFO* pcli, bool host_file, bool cli_usable, Gwy_plan* gw) {
    switch (mode) {
    case Cli_mode::remote:
        return plan_remote_gateways(pcli, host_file, cli_usable, gw);
    case Cli_mode::local_remote:
        gw->hosts[0] = VESKLIB_LOCALHOST;
        gw->ports[0] = vesklib.svr_port;
        gw->n = 1;
        gw->addr_choice = (vesklib.init_flags & VESKLIB_INIT_FIRST_ADDR) ? 0 : 1;
        vesklib.is_remcli = true;
        vesklib.is_lcl_remcli = true;
        return 1;
    case Cli_mode::local:
        break;
    }
    vesklib.is_remcli = false;
    vesklib.is_lcl_remcli = false;
    return 1;
}

// Retries, access time, timer period, statistics and the client flags, from the parameters or the
// caller's overrides.
void apply_access_settings(const MGTI_CLI_INFO* pcli, const MGTI_EXTRA_CLI_INFO& extra) {
    const bool flag_local = vesklib.init_flags & VESKLIB_INIT_LOCAL;
    ULONG lcl = pcli->max_lcl_retries <= 100 ? pcli->max_lcl_retries : 100;
    ULONG rem = pcli->max_rem_retries <= 100 ? pcli->max_rem_retries : 100;
    vesklib.max_open_tries = vesklib.max_req_tries = lcl + 1;
    vesklib.max_rem_open_tries = vesklib.max_rem_req_tries = rem + 1;
    vesklib.stats_on = pcli->stats_interval != 0 && !flag_local;
    vesklib.stats_interval_ms = pcli->stats_interval * 3600000u;
    if (vesklib.override_set) {
        vesklib.max_open_tries = vesklib.max_req_tries = vesklib.ovr_local_retries + 1;
        vesklib.max_rem_open_tries = vesklib.max_rem_req_tries = vesklib.ovr_remote_retries + 1;
        vesklib.max_access_time_ms = vesklib.ovr_access_time_ms;
    } else {
        vesklib.max_access_time_ms = ULONG(pcli->max_access_time) * 1000;
    }
    if (vesklib.max_access_time_ms != 0) {
        vesklib.timer_tout = vesklib.max_access_time_ms / 4;
        if (vesklib.timer_tout < VESKLIB_MIN_TMR_TOUT)
            vesklib.timer_tout = VESKLIB_MIN_TMR_TOUT;
        if (!flag_local && (pcli->cli_flags & 0x1)) {
            vesklib.allow_stale_reads = true;
            Sys_trace(0, "VESK client lib allowing stale reads on read timeout of %d sec.\n",
                      int(pcli->max_access_time));
        }
    } else {
        vesklib.timer_tout = 1000;
    }
    if (pcli->cli_flags & 0x2) {
        vesklib.ignore_key_appid = true;
        Sys_trace(0, "VESK client lib ignoring key appid for user objects\n");
    }
    if (vesklib.init_flags & VESKLIB_INIT_WAIT_GWY)
        vesklib.min_gwy_attempts = 120;
    vesklib.not_ready_timeout = extra.not_ready_timeout;
    keep_notify_entries(pcli);
}

// One request slot per logical processor (at least one, at most the table's size). 1 or -101.
int start_slots(const MGTI_CLI_INFO* pcli) {
    ULONG nslr = Sys_get_num_lprocs();
    if (nslr == 0)
        nslr = 1;
    if (nslr > MGTI_MAX_SLOTS)
        nslr = MGTI_MAX_SLOTS;
    if (Vesklib_slots_init(nslr) != 1)
        return VESKLIB_ERR_CANT_INIT;
    Sys_trace(0, "Tr [stl-ini] %u %u %u %u - %u %u %u %u\n", unsigned(pcli->max_lcl_retries),
              unsigned(pcli->max_rem_retries), unsigned(pcli->max_access_time) * 1000,
              unsigned(pcli->max_svr_conn), vesklib.ovr_local_retries, vesklib.ovr_remote_retries,
              vesklib.ovr_access_time_ms, vesklib.ovr_svr_conns);
    return 1;
}

// The connection state (with TLS when the gateways ask for it), this client's id, and the two built-in
// application names. 1 or -101.
int start_comm(const MGTI_HOST_INFO* phost, bool host_file, bool ssl) {
    if (Comm_init(&vesklib.comm, host_file ? phost->host_id : 0) != 1) {
        Sys_trace(0, "VESK client lib: cannot initialize communications.\n");
        return VESKLIB_ERR_CANT_INIT;
    }
    char ipath[PARAMS_PATH_LEN];
    if (Params_get_path(ipath) == 1)
        Comm_SSL_set_cert_store(ipath);
    if (ssl && Comm_SSL_init(&vesklib.comm, COMM_SSL_CLIENT) != 1)
        Sys_trace(0, "Error initializing SSL communications.\n");
    vesklib.host_addr = Comm_get_first_host_id(&vesklib.comm);
    vesklib.client_id = (vesklib.host_addr * 256u + (vesklib.pid & 0xFF)) % 65536u;

    uint32_t id_default = 1, id_all = 0;
    Vesklib_register_appname_int("__VESK_appname_default", 22, &id_default);
    Vesklib_register_appname_int("__VESK_appname_all", 18, &id_all);
    SYS_ASSERT(id_default == MGTI_DEF_APP_ID && id_all == MGTI_ALL_APP_IDS);
    return 1;
}

// A local client reaching its server through the gateway path learns its host id from the local server,
// over a temporary handle, before the gateway list names hosts.
void learn_local_host_id() {
    VESKLIB_HANDLE th = Vesklib_open_int();
    VESKLIB_HDLREC* tph = th == VESKLIB_NULL_HANDLE ? nullptr : Vesklib_hdl_lookup(th);
    if (tph != nullptr) {
        if (Vesklib_comm_open_ext(tph, &tph->comm_hdl, vesklib.svr_addr, vesklib.svr_port, 2) == 1) {
            ULONG id = 0;
            if (Vesklib_req_host_id_hdl(tph, tph->comm_hdl, &id) == 1 && id != 0)
                vesklib.my_host_id.store(id);
        }
        Vesklib_close_int(th);
    }
    Sys_trace(0, "VESK client lib: local host id = %s\n", Sys_ipstr(vesklib.my_host_id.load()));
}

// The part of start-up that reads files and decides the mode; runs once. 1 or -101.
int file_init() {
    MGTI_CLI_INFO* pcli = static_cast<MGTI_CLI_INFO*>(Sys_malloc(sizeof(MGTI_CLI_INFO), VESKLIB_ORIGIN_ADSC));
    MGTI_HOST_INFO* phost =
        static_cast<MGTI_HOST_INFO*>(Sys_malloc(sizeof(MGTI_HOST_INFO), VESKLIB_ORIGIN_ADSC));
    if (pcli == nullptr || phost == nullptr) {
        Sys_free(pcli);
        Sys_free(phost);
        return VESKLIB_ERR_CANT_INIT;
    }
    struct Free {
        MGTI_CLI_INFO* a;
        void* b;
        ~Free() {
            Params_cli_free_tokens(a);
            Sys_free(a);
            Sys_free(b);
        }
    } owner{pcli, phost};
    MGTI_EXTRA_CLI_INFO extra{};
    Params_cli_init(pcli, &extra);

    if (!start_trace())
        return VESKLIB_ERR_CANT_INIT;
    const bool cli_usable = read_cli_params(pcli, &extra);
    bool host_file = false;
    if (read_host_params(phost, &host_file) != 1)
        return VESKLIB_ERR_CANT_INIT;
    Gwy_plan gw;
    if (plan_gateways(choose_mode(pcli, host_file), pcli, host_file, cli_usable, &gw) != 1)
        return VESKLIB_ERR_CANT_INIT;
    apply_access_settings(pcli, extra);
    if (start_slots(pcli) != 1 || start_comm(phost, host_file, gw.ssl) != 1)
        return VESKLIB_ERR_CANT_INIT;
    if (vesklib.is_lcl_remcli)
        learn_local_host_id();
    if (vesklib.is_remcli &&
        Vesklib_remote_init(gw.rc_pd, gw.hosts, gw.ports, gw.n, gw.ssl, gw.addr_choice) != 1)
        return VESKLIB_ERR_CANT_INIT;
    return 1;
}

} // namespace

int Vesklib_data_init() {
    Spinlock_init(&vesklib.cli_slock, VESKLIB_LOCK_ID_CLI, nullptr);
    Queue_init(&vesklib.free_hdl_q, VESKLIB_QUEUE_ID_FREE_HDL);
    Lock_init(&vesklib.appname_lock);
    Lock_init(&vesklib.eventreg_lock);
    vesklib.rc_event_gwy = VESKLIB_NO_GWY;
    Vesklib_adsc_tables_init();
    if (Vesklib_hdl_tables_init() != 1 || Vesklib_dsc_tables_init() != 1)
        return VESKLIB_ERR_NO_MEMORY;
    vesklib.max_gwyhdl = kDefMaxGwyhdl;
    vesklib.max_open_tries = vesklib.max_req_tries = 31;
    vesklib.max_rem_open_tries = vesklib.max_rem_req_tries = 3;
    vesklib.timer_tout = 1000;
    vesklib.svr_addr = VESKLIB_LOCALHOST;
    vesklib.not_ready_timeout = 2;
    vesklib.provider_time_ms = VESKLIB_PROVIDER_TIME_MS;
    ULONG n = 8 * Sys_get_num_lprocs();
    vesklib.max_lclcli_local_conn = n > kDefMaxLclcliLocalConn ? (n < 128 ? n : 128) : kDefMaxLclcliLocalConn;
    uint32_t ra = 0;
    Vesklib_convert_appname_to_app_id("__VESK_appname_resp_adjunct", 27, &ra);
    vesklib.ra_appid = ra | VESKLIB_APPID_RA_SPACE;
    return 1;
}

extern "C" int Vesklib_init_ext(uint32_t flags) {
    // Once per process; concurrent first callers wait here until it is done.
    static const bool proc_done = [] {
        vesklib.pid = ULONG(getpid());
        Sys_util_init();
        Sys_buildno_init(SYS_BUILDNO);
        Sys_start_client();
        Lock_init(&vesklib.reg_lock);
        vesklib.proc_init = true;
        return true;
    }();
    (void)proc_done;
    Enter_cs();
    vesklib.init_count.fetch_add(1);
    if (vesklib.init_failed) {
        Exit_cs();
        return VESKLIB_ERR_CANT_INIT;
    }
    if (vesklib.init.load()) {
        Exit_cs();
        return 1;
    }
    if (!vesklib.data_init) {
        vesklib.data_init = true;
        if (Vesklib_data_init() != 1) {
            vesklib.init_failed = true;
            Exit_cs();
            return VESKLIB_ERR_NO_MEMORY;
        }
    }
    Exit_cs();

    Lock_enter(&vesklib.reg_lock, -1);
    if (vesklib.init_failed) {
        Lock_exit(&vesklib.reg_lock);
        return VESKLIB_ERR_CANT_INIT;
    }
    if (vesklib.init.load()) {
        Lock_exit(&vesklib.reg_lock);
        return 1;
    }
    int rc = 1;
    if (!vesklib.file_init) {
        vesklib.file_init = true;
        vesklib.init_flags = flags;
        rc = file_init();
    }
    if (rc != 1) {
        vesklib.init_failed = true;
        Lock_exit(&vesklib.reg_lock);
        return VESKLIB_ERR_CANT_INIT;
    }
    vesklib.init.store(true);
    if (vesklib.is_remcli && Thread_fork(Vesklib_gwy_scanner, nullptr) == NULLTHREADID)
        Sys_trace(0, "VESK client lib: cannot create gateway scanner thread.\n");
    if (vesklib.stats_on) {
        vesklib.stats_tid = Thread_fork(Vesklib_stats_logger, nullptr);
        if (vesklib.stats_tid == NULLTHREADID)
            Sys_trace(0, "VESK client lib: cannot create statistics logger thread.\n");
    }
    Lock_exit(&vesklib.reg_lock);
    return 1;
}

extern "C" int Vesklib_init(void) {
    return Vesklib_init_ext(0);
}

int Vesklib_ensure_init() {
    if (vesklib.init.load(std::memory_order_acquire))
        return 1;
    return Vesklib_init_ext(0);
}

extern "C" int Vesklib_override_init_params(uint32_t local_retries, uint32_t remote_retries,
                                            uint32_t access_time_ms, uint32_t server_connections) {
    if (local_retries > 200 || remote_retries > 200 || (access_time_ms >= 1 && access_time_ms <= 199) ||
        access_time_ms > 255000 || server_connections < 2 || server_connections > 128)
        return VESKLIB_ERR_BAD_ARGS;
    if (vesklib.init.load())
        return 1;
    vesklib.ovr_local_retries = local_retries;
    vesklib.ovr_remote_retries = remote_retries;
    vesklib.ovr_access_time_ms = access_time_ms;
    vesklib.ovr_svr_conns = server_connections;
    vesklib.override_set = true;
    return 1;
}

extern "C" void Vesklib_log(const char* text) {
    if (text != nullptr)
        Sys_trace(0, "VESK client lib: [L] %s\n", text);
}

extern "C" uint32_t Vesklib_get_host_addr(void) {
    return vesklib.host_addr;
}

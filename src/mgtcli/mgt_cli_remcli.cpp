// mgt_cli remote-client configuration: this installation's client parameters file, read into the working copy
// (def_cliinfo_params) and, while no store access provider is selected, used as the configuration in force
// (rc_cliinfo); the client parameters of remote and local installations; the store access descriptors and
// their selection; and the run of the selected store's access provider, whose output lines name the gateways.
//
// A read of the file that fails (the file cannot be read, holds entries that had to be corrected, or
// credentials that could not be deciphered) is reported and never followed by a write: writing the record
// then would replace the administrator's configuration with defaults or lose credentials. Only a file that
// does not exist at all is written with the defaults.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "client/storlib_provrun.h"
#include "mgtcli/mgt_cli_int.h"

namespace {

constexpr unsigned kTextOrigin = 336; // credential-file texts, counted with those the file reader makes

char* dup_text(const char* t, bool for_caller) {
    const size_t n = strnlen(t, MGTI_MAX_GCP_SAF_LENGTH);
    char* b = for_caller ? static_cast<char*>(std::malloc(n + 1))
                         : static_cast<char*>(Sys_malloc(n + 1, kTextOrigin));
    if (b == nullptr)
        return nullptr;
    std::memcpy(b, t, n);
    b[n] = '\0';
    return b;
}

// Clears the text pointers of a record's credential-file descriptors (the texts belong to another record).
void drop_text_ptrs(MGTI_CLI_INFO* p) {
    for (MGTI_STORE_ACC& acc : p->store_acc)
        if (Climgt_is_gcp_acc(&acc))
            Params_set_saf_token(&acc, nullptr);
}

// Frees the working copy's texts (Sys_malloc blocks, as Params_cli_read makes them).
void free_working_texts() {
    Params_cli_free_tokens(&climgt.def_cliinfo_params);
    drop_text_ptrs(&climgt.def_cliinfo_params);
}

// A provider descriptor whose parameter could not be deciphered holds the corruption marker instead.
bool has_undeciphered(const MGTI_CLI_INFO* p) {
    for (ULONG j = 0; j < p->num_store_acc && j < MGTI_MAX_STORE_ACC_DESCR; ++j) {
        const MGTI_STORE_ACC& acc = p->store_acc[j];
        if (acc.kind == MGTI_STORE_ACC_NOTIFY || Climgt_is_gcp_acc(&acc))
            continue;
        for (const char* parm : acc.svc_parm)
            if (strncmp(parm, MGTI_CORRUPTED_VALUE, MGTI_MAX_SVC_PARM) == 0)
                return true;
    }
    return false;
}

bool cli_file_absent() {
    char dir[PARAMS_PATH_LEN];
    if (Params_get_path(dir) != 1)
        return false;
    struct stat st;
    return stat((std::string(dir) + PARAMS_CLI_FNAME).c_str(), &st) != 0 && errno == ENOENT;
}

// The first selected provider descriptor of a record, or -1.
int first_selected(const MGTI_CLI_INFO* p) {
    for (ULONG j = 0; j < p->num_store_acc && j < MGTI_MAX_STORE_ACC_DESCR; ++j)
        if (p->store_acc[j].kind != MGTI_STORE_ACC_NOTIFY && p->store_acc[j].selected)
            return int(j);
    return -1;
}

// The provider descriptor of the working copy with exactly that store name; the number of descriptors when
// there is none.
ULONG find_provider(const char* name) {
    const MGTI_CLI_INFO& w = climgt.def_cliinfo_params;
    const ULONG n = w.num_store_acc < MGTI_MAX_STORE_ACC_DESCR ? w.num_store_acc : MGTI_MAX_STORE_ACC_DESCR;
    for (ULONG j = 0; j < n; ++j)
        if (w.store_acc[j].kind != MGTI_STORE_ACC_NOTIFY &&
            strncmp(w.store_acc[j].store_name, name, MGTI_MAX_STORE_NAME) == 0)
            return j;
    return n;
}

void clear_selection() {
    climgt.selected_store = false;
    climgt.sel_store_index = CLIMGT_NO_STORE_INDEX;
    std::memset(climgt.sel_store_name, 0, sizeof climgt.sel_store_name);
}

// Under rc_lock: the configuration in force goes back to the file's remote-client entry (the provider's
// gateways are dropped) and no store is selected.
void restore_config_in_force() {
    climgt.rc_cliinfo.num_rem_stores = climgt.def_cliinfo_params.num_rem_stores;
    climgt.rc_cliinfo.rem_info[0] = climgt.def_cliinfo_params.rem_info[0];
    clear_selection();
}

// ---- The provider's output
// ---------------------------------------------------------------------------------

struct GwyRun {
    const char* store;
    bool priv;
    bool secure;
    MGTI_REM_INFO entry{}; // the remote-client entry the gateways go into
    ULONG ntaken = 0;
    bool full = false;
};

void take_gateway(GwyRun& r, const VESKLIB_PROV_GWY& g) {
    VESKLIB_PROV_PICK pick;
    if (!Vesklib_provider_pick(g, r.priv, r.secure, "VESK mgt lib", r.store, &pick))
        return;
    const ULONG mgt = pick.mgt_port, svr = pick.svr_port, addr = pick.addr;
    if (r.ntaken == 0) {
        std::memset(&r.entry, 0, sizeof r.entry);
        std::snprintf(r.entry.name, sizeof r.entry.name, "%s", MGTI_REMCLI_STORE_NAME);
        r.entry.mgt_port = mgt;
        if (r.priv)
            Sys_trace(0, "VESK mgt lib: setup 1st private gateway for active store (%s); mgt_port = %d.\n",
                      r.store, int(mgt));
        else
            Sys_trace(
                0, "VESK mgt lib: setup 1st public gateway for active store (%s); mgt_port = %d ssl = %d.\n",
                r.store, int(mgt), int(r.secure));
    } else if (mgt != r.entry.mgt_port) {
        Sys_trace(
            0,
            r.priv
                ? "VESK mgt lib: Different mgt port for gateway (%d %x %d) read from store access provider "
                  "for %s (ignored)\n"
                : "Different mgt port for gateway (%d %x %d) read from store access provider for %s "
                  "(ignored)\n",
            int(mgt), addr, int(svr), r.store);
        return;
    }
    r.entry.use_secure_conn = r.secure ? 1 : 0;
    MGTI_REM_GATEWAY& e = r.entry.gateways[r.entry.num_gateways++];
    e.ip = addr;
    e.svr_port = svr;
    Sys_trace(0,
              r.priv ? "VESK mgt lib: setup private gateway %d for active store (%s): %s, %d.\n"
                     : "VESK mgt lib: setup public gateway %d for active store (%s): %s, %d.\n",
              int(r.ntaken), r.store, Sys_ipstr(addr), int(svr));
    r.ntaken++;
}

// One output line; false ends the reading.
bool take_line(GwyRun& r, std::string_view line) {
    VESKLIB_PROV_GWY g{};
    switch (Vesklib_provider_read_gateway(line, "VESK mgt lib", r.ntaken, &r.full, &g)) {
    case Vesklib_prov_line::kSkip:
        return true;
    case Vesklib_prov_line::kError:
    case Vesklib_prov_line::kUnknown:
        return false;
    case Vesklib_prov_line::kShort:
        return false;
    case Vesklib_prov_line::kGateway:
        take_gateway(r, g);
        return true;
    }
    return true;
}

} // namespace

// ---- Records --------------------------------------------------------------------------------------------

bool Climgt_is_gcp_acc(const MGTI_STORE_ACC* pacc) {
    return pacc->kind != MGTI_STORE_ACC_NOTIFY &&
           strncmp(pacc->win_svc, MGTI_GCP_ADAPTER_WIN_SVC, sizeof pacc->win_svc) == 0;
}

size_t Climgt_saf_len(const MGTI_STORE_ACC* pacc) {
    const char* t = Params_get_saf_token(pacc);
    return t == nullptr ? 0 : strnlen(t, MGTI_MAX_GCP_SAF_LENGTH);
}

bool Climgt_store_name_ok(const char* name) {
    const size_t n = strnlen(name, MGTI_MAX_STORE_NAME);
    if (n < 1 || n > MGTI_MAX_STORE_NAME - 1)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (name[i] < 0x21 || name[i] > 0x7E || name[i] == ',')
            return false;
    return true;
}

void Climgt_copy_cli_record(MGTI_CLI_INFO* dst, const MGTI_CLI_INFO* src, bool for_caller) {
    *dst = *src;
    for (MGTI_STORE_ACC& acc : dst->store_acc) {
        if (!Climgt_is_gcp_acc(&acc))
            continue;
        const char* t = Params_get_saf_token(&acc);
        Params_set_saf_token(&acc, t == nullptr ? nullptr : dup_text(t, for_caller));
    }
}

void Climgt_free_caller_texts(MGTI_CLI_INFO* pcli) {
    for (MGTI_STORE_ACC& acc : pcli->store_acc) {
        if (!Climgt_is_gcp_acc(&acc))
            continue;
        std::free(Params_get_saf_token(&acc));
        Params_set_saf_token(&acc, nullptr);
    }
}

void Climgt_set_default_remcli(MGTI_CLI_INFO* pcli) {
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

int Climgt_read_cli_file(MGTI_CLI_INFO* pcli, MGTI_EXTRA_CLI_INFO* pextra) {
    Params_cli_init(pcli, pextra);
    int rc = Params_cli_read(pcli, pextra, 1);
    if (rc == 1 && has_undeciphered(pcli))
        rc = PARAMS_ERR_BAD_ENTRY;
    if (rc == 1 && pcli->num_rem_stores > 0 && strcmp(pcli->rem_info[0].name, MGTI_REMCLI_STORE_NAME) != 0)
        rc = PARAMS_ERR_BAD_ENTRY;
    if (rc != 1)
        Sys_trace(0, "VESK mgt lib: cannot read client parameters file (%d); it is left as it is\n", rc);
    return rc;
}

void Climgt_use_working_copy() {
    climgt.rc_cliinfo = climgt.def_cliinfo_params;
    drop_text_ptrs(&climgt.rc_cliinfo);
    climgt.rc_extra_cliinfo = climgt.def_extra_cliinfo_params;
}

int Climgt_write_working_copy(int tag) {
    if (Params_cli_write(&climgt.def_cliinfo_params, &climgt.def_extra_cliinfo_params, 1) == 1)
        return 1;
    Sys_trace(0, "VESK mgt lib: cannot write client parameters file (%d)\n", tag);
    return CLIMGT_ERR_CANT_WRITE_PARAMS;
}

// ---- Re-reading the parameters ----------------------------------------------------------------------------

int Climgt_reread_working_copy() {
    auto fresh = std::make_unique<MGTI_CLI_INFO>();
    MGTI_EXTRA_CLI_INFO fx;
    int rc = Climgt_read_cli_file(fresh.get(), &fx);
    bool defaults = false;
    if (rc != 1 && cli_file_absent()) {
        Params_cli_free_tokens(fresh.get());
        Params_cli_init(fresh.get(), &fx);
        rc = Params_cli_write(fresh.get(), &fx, 1);
        if (rc != 1)
            Sys_trace(0, "VESK mgt lib: cannot write client parameters file\n");
        defaults = true;
    }
    if (rc != 1 && !defaults) {
        Params_cli_free_tokens(fresh.get());
        return rc;
    }
    Lock_enter(&climgt.rc_lock, -1);
    free_working_texts();
    climgt.def_cliinfo_params = *fresh;
    climgt.def_extra_cliinfo_params = fx;
    if (defaults)
        Climgt_set_default_remcli(&climgt.def_cliinfo_params);
    Lock_exit(&climgt.rc_lock);
    return rc;
}

namespace {

// Step 4: no store selected anywhere; the file's configuration is the one in force.
void follow_file_config(bool was_configured, ULONG was_port, bool was_ssl) {
    Lock_enter(&climgt.rc_lock, -1);
    Climgt_use_working_copy();
    const bool configured = Climgt_remcli_access_configured(&climgt.rc_cliinfo);
    const MGTI_REM_INFO& r = climgt.rc_cliinfo.rem_info[0];
    const bool changed = r.mgt_port != was_port || (r.use_secure_conn != 0) != was_ssl;
    Lock_exit(&climgt.rc_lock);
    if (was_configured) {
        if (!configured) {
            climgt.mgt_addr = 0;
            Climgt_cleanup_handles();
        } else if (changed) {
            Climgt_reconnect();
        }
    } else if (configured) {
        Climgt_aim_at_gateways();
    }
}

} // namespace

int Climgt_refresh_parameters(bool check_selection) {
    // The mode is decided once at start-up: a local-mode library never moves to remote-client gateways.
    if (!climgt.is_remcli)
        return 1;
    const bool was_ssl = climgt.use_ssl;
    const ULONG was_port = climgt.mgt_port;
    const bool was_configured = climgt.remcli_config;
    const int rc = Climgt_reread_working_copy();
    if (rc != 1)
        return rc;

    Lock_enter(&climgt.rc_lock, -1);
    const int sel = first_selected(&climgt.def_cliinfo_params);
    const bool in_process = climgt.selected_store;
    const ULONG sel_index = climgt.sel_store_index;
    const bool same_name =
        sel >= 0 && strncmp(climgt.sel_store_name, climgt.def_cliinfo_params.store_acc[sel].store_name,
                            MGTI_MAX_STORE_NAME - 1) == 0;
    char sel_name[MGTI_MAX_STORE_NAME];
    std::memcpy(sel_name, climgt.sel_store_name, sizeof sel_name);
    Lock_exit(&climgt.rc_lock);

    if (sel < 0 && !in_process) {
        follow_file_config(was_configured, was_port, was_ssl);
        return rc;
    }
    if (!check_selection || climgt.open_handles)
        return rc;
    const ULONG i = sel < 0 ? CLIMGT_NO_STORE_INDEX : ULONG(sel);
    if (sel_index == i && (i == CLIMGT_NO_STORE_INDEX || same_name))
        return rc;
    if (sel_index < CLIMGT_NO_STORE_INDEX) {
        int d = Climgt_set_store_acc_info(sel_name, nullptr, MGTI_STORE_ACC_OP_DESELECT_NOWRITE);
        if (d < 0)
            Sys_trace(0, "Tr [mgc-rfp 0] %d %d\n", d, int(climgt.last_errval.load()));
    } else {
        Climgt_reconnect();
    }
    return rc;
}

// ---- Running the selected store's access provider ------------------------------------------------------

void Climgt_remcli_setup_selected_store() {
    MGTI_STORE_ACC acc;
    std::string text;
    int j;
    {
        Lock_enter(&climgt.rc_lock, -1);
        j = first_selected(&climgt.def_cliinfo_params);
        if (j >= 0) {
            acc = climgt.def_cliinfo_params.store_acc[j];
            if (const char* t = Params_get_saf_token(&acc); Climgt_is_gcp_acc(&acc) && t != nullptr)
                text.assign(t, strnlen(t, MGTI_MAX_GCP_SAF_LENGTH));
        }
        Lock_exit(&climgt.rc_lock);
    }
    if (j < 0)
        return;
    // The run works on its own copy of the descriptor and its text: the file may be re-read meanwhile.
    if (Climgt_is_gcp_acc(&acc))
        Params_set_saf_token(&acc, text.data());
    acc.store_name[MGTI_MAX_STORE_NAME - 1] = '\0';
    GwyRun run{acc.store_name, acc.kind == MGTI_STORE_ACC_PRIVATE, acc.kind == MGTI_STORE_ACC_PUBLIC_SECURE};
    Sys_trace(0, "VESK mgt lib: attempting to set up gateways for active store (%s); private = %d.\n",
              run.store, int(run.priv));
    const int rc = Vesklib_provider_run(&acc, VESKLIB_PROVIDER_TIME_MS, "VESK mgt lib",
                                        [&](std::string_view line) { return take_line(run, line); });
    if (rc < 0)
        return; // no program, or it could not be started: nothing was run
    Lock_enter(&climgt.rc_lock, -1);
    if (run.ntaken > 0) {
        climgt.rc_cliinfo.num_rem_stores = 1;
        climgt.rc_cliinfo.rem_info[0] = run.entry;
    }
    climgt.selected_store = true;
    climgt.sel_store_index = ULONG(j);
    std::memset(climgt.sel_store_name, 0, sizeof climgt.sel_store_name);
    std::memcpy(climgt.sel_store_name, acc.store_name, MGTI_MAX_STORE_NAME - 1);
    Lock_exit(&climgt.rc_lock);
}

// ---- Client parameters of remote and local installations ------------------------------------------------

int Climgt_check_rem_client_info(const MGTI_CLI_INFO* p, const MGTI_EXTRA_CLI_INFO* x, ULONG* perrval) {
    ULONG e = 0;
    if (p->max_lcl_retries > MGTI_MAX_MAX_RETRIES)
        e = 43;
    else if (p->max_rem_retries > MGTI_MAX_MAX_RETRIES)
        e = 44;
    else if (p->num_rem_stores > 1)
        e = 35;
    else if (p->num_rem_stores == 1 &&
             strncmp(p->rem_info[0].name, MGTI_REMCLI_STORE_NAME, MGTI_MAX_STORE_NAME) != 0)
        e = 32;
    else if (p->num_rem_stores == 1 && p->rem_info[0].num_gateways > MGTI_OLD_MAX_REM_GATEWAYS)
        e = 36;
    else if (x->not_ready_timeout > MGTI_MAX_NOT_READY_TIMEOUT)
        e = 136;
    else if (p->num_store_acc > MGTI_MAX_STORE_ACC_DESCR)
        e = 101;
    *perrval = e;
    return e == 0 ? 1 : CLIMGT_ERR_BAD_ARGS;
}

int Climgt_get_rem_client_info(MGTI_CLI_INFO* record, MGTI_EXTRA_CLI_INFO* extra) {
    climgt.last_errval = 0;
    if (record == nullptr || extra == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    if (!climgt.is_remcli)
        return CLIMGT_ERR_NOT_COMPLETED;
    if (Climgt_reread_working_copy() != 1)
        return CLIMGT_ERR_NOT_COMPLETED;
    Lock_enter(&climgt.rc_lock, -1);
    Climgt_copy_cli_record(record, &climgt.def_cliinfo_params, true);
    *extra = climgt.def_extra_cliinfo_params;
    if (!climgt.selected_store)
        Climgt_use_working_copy();
    Lock_exit(&climgt.rc_lock);
    return 1;
}

int Climgt_set_rem_client_info(MGTI_CLI_INFO* record, MGTI_EXTRA_CLI_INFO* extra) {
    climgt.last_errval = 0;
    if (record == nullptr || extra == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    ULONG e = 0;
    if (Climgt_check_rem_client_info(record, extra, &e) != 1) {
        climgt.last_errval = e;
        return CLIMGT_ERR_BAD_ARGS;
    }
    if (!climgt.is_remcli)
        return CLIMGT_ERR_NOT_COMPLETED;
    Lock_enter(&climgt.rc_lock, -1);
    int rc = Params_cli_write(record, extra, 1);
    if (rc == 1) {
        free_working_texts();
        Climgt_copy_cli_record(&climgt.def_cliinfo_params, record, false);
        climgt.def_extra_cliinfo_params = *extra;
        if (!climgt.selected_store)
            Climgt_use_working_copy();
    }
    Lock_exit(&climgt.rc_lock);
    return rc == 1 ? 1 : CLIMGT_ERR_NOT_COMPLETED;
}

int Climgt_get_lcl_client_info(MGTI_CLI_INFO* record, MGTI_EXTRA_CLI_INFO* extra) {
    climgt.last_errval = 0;
    if (record == nullptr || extra == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    if (climgt.is_remcli)
        return CLIMGT_ERR_NOT_COMPLETED;
    auto r = std::make_unique<MGTI_CLI_INFO>();
    MGTI_EXTRA_CLI_INFO x;
    Lock_enter(&climgt.rc_lock, -1);
    int rc = Climgt_read_cli_file(r.get(), &x);
    Lock_exit(&climgt.rc_lock);
    if (rc != 1) {
        Params_cli_free_tokens(r.get());
        return CLIMGT_ERR_NOT_COMPLETED;
    }
    Climgt_copy_cli_record(record, r.get(), true);
    *extra = x;
    Params_cli_free_tokens(r.get());
    return 1;
}

int Climgt_set_lcl_client_info(MGTI_CLI_INFO* record, MGTI_EXTRA_CLI_INFO* extra) {
    climgt.last_errval = 0;
    if (record == nullptr || extra == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    ULONG e = 0;
    if (record->max_lcl_retries > MGTI_MAX_MAX_RETRIES)
        e = 43;
    else if (record->max_rem_retries > MGTI_MAX_MAX_RETRIES)
        e = 44;
    else if (record->num_rem_stores > 1 || record->num_store_acc > MGTI_MAX_STORE_ACC_DESCR)
        e = 35;
    else if (record->num_rem_stores == 1 &&
             strncmp(record->rem_info[0].name, MGTI_REMCLI_STORE_NAME, MGTI_MAX_STORE_NAME) != 0)
        e = 32; // the daemon's remote stores are its own half of the file
    if (e != 0) {
        climgt.last_errval = e;
        return CLIMGT_ERR_BAD_ARGS;
    }
    if (climgt.is_remcli)
        return CLIMGT_ERR_NOT_COMPLETED;
    Lock_enter(&climgt.rc_lock, -1);
    int rc = Params_cli_write(record, extra, 1);
    Lock_exit(&climgt.rc_lock);
    return rc == 1 ? 1 : CLIMGT_ERR_NOT_COMPLETED;
}

// ---- Store access descriptors --------------------------------------------------------------------------

int Climgt_get_store_acc_info(MGTI_STORE_ACC* descriptors) {
    climgt.last_errval = 0;
    if (descriptors == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    if (!climgt.is_remcli)
        return 0;
    (void)Climgt_refresh_parameters(true);
    Lock_enter(&climgt.rc_lock, -1);
    const MGTI_CLI_INFO& w = climgt.def_cliinfo_params;
    const int n = w.num_store_acc < MGTI_MAX_STORE_ACC_DESCR ? w.num_store_acc : MGTI_MAX_STORE_ACC_DESCR;
    std::memcpy(descriptors, w.store_acc, size_t(n) * sizeof(MGTI_STORE_ACC));
    Lock_exit(&climgt.rc_lock);
    return n;
}

int Climgt_get_store_acc_info_void(MGTI_STORE_ACC* descriptors) {
    return Climgt_get_store_acc_info(descriptors);
}

namespace {

int select_store(const char* name) {
    Sys_trace(0, "VESK mgt lib: select store %s\n", name);
    Lock_enter(&climgt.rc_lock, -1);
    MGTI_CLI_INFO& w = climgt.def_cliinfo_params;
    const ULONG i = find_provider(name);
    int rc = 1;
    if (i >= w.num_store_acc) {
        climgt.last_errval = 100;
        rc = CLIMGT_ERR_BAD_ARGS;
    } else if (w.store_acc[i].selected) {
        rc = 0; // already selected: nothing to do
    } else if (climgt.svccli_inuse) {
        climgt.last_errval = 104;
        rc = CLIMGT_ERR_NOT_COMPLETED;
    } else {
        // One store is selected at a time.
        for (ULONG j = 0; j < w.num_store_acc; ++j)
            w.store_acc[j].selected = j == i ? 1 : 0;
        rc = Climgt_write_working_copy(1);
        if (rc == 1)
            clear_selection();
    }
    Lock_exit(&climgt.rc_lock);
    if (rc == 0)
        return 1;
    if (rc == 1)
        Climgt_reconnect();
    return rc;
}

int deselect_store(const char* name, int op) {
    Sys_trace(0, "VESK mgt lib: deselect store %s\n", name);
    Lock_enter(&climgt.rc_lock, -1);
    MGTI_CLI_INFO& w = climgt.def_cliinfo_params;
    const ULONG i = find_provider(name);
    const bool found = i < w.num_store_acc;
    int rc = 1;
    if (op == MGTI_STORE_ACC_OP_DESELECT && !found) {
        climgt.last_errval = 100;
        rc = CLIMGT_ERR_BAD_ARGS;
    } else if (op == MGTI_STORE_ACC_OP_DESELECT && !w.store_acc[i].selected) {
        climgt.last_errval = 21;
        rc = CLIMGT_ERR_NOT_COMPLETED;
    } else if (climgt.svccli_inuse) {
        climgt.last_errval = 104;
        rc = CLIMGT_ERR_NOT_COMPLETED;
    } else {
        if (found) {
            if (op == MGTI_STORE_ACC_OP_DESELECT_NOWRITE && w.store_acc[i].selected)
                Sys_trace(0, "Tr [mgc-ssa 0]\n");
            w.store_acc[i].selected = 0;
        }
        restore_config_in_force();
        if (op == MGTI_STORE_ACC_OP_DESELECT)
            rc = Climgt_write_working_copy(1);
    }
    Lock_exit(&climgt.rc_lock);
    if (rc == 1 || (rc == CLIMGT_ERR_CANT_WRITE_PARAMS && op == MGTI_STORE_ACC_OP_DESELECT))
        Climgt_reconnect();
    return rc;
}

int remove_store_acc(const char* name) {
    Sys_trace(0, "VESK mgt lib: remove store access info for %s\n", name);
    Lock_enter(&climgt.rc_lock, -1);
    MGTI_CLI_INFO& w = climgt.def_cliinfo_params;
    const ULONG i = find_provider(name);
    bool reconnect = false;
    int rc = 1;
    if (w.num_store_acc == 0 || i >= w.num_store_acc) {
        climgt.last_errval = 100;
        rc = CLIMGT_ERR_BAD_ARGS;
    } else if (w.store_acc[i].selected && climgt.svccli_inuse) {
        climgt.last_errval = 104;
        rc = CLIMGT_ERR_NOT_COMPLETED;
    } else {
        if (w.store_acc[i].selected) {
            w.store_acc[i].selected = 0;
            restore_config_in_force();
            reconnect = true;
        }
        if (Climgt_is_gcp_acc(&w.store_acc[i]))
            Sys_free(Params_get_saf_token(&w.store_acc[i]));
        for (ULONG j = i; j + 1 < w.num_store_acc; ++j)
            w.store_acc[j] = w.store_acc[j + 1];
        std::memset(&w.store_acc[w.num_store_acc - 1], 0, sizeof(MGTI_STORE_ACC));
        w.num_store_acc--;
        rc = Climgt_write_working_copy(2);
    }
    Lock_exit(&climgt.rc_lock);
    if (reconnect)
        Climgt_reconnect();
    return rc;
}

int add_store_acc(const char* name, const MGTI_STORE_ACC* d) {
    if (d == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    const bool gcp = Climgt_is_gcp_acc(d);
    const char* text = gcp ? Params_get_saf_token(d) : nullptr;
    if (gcp && text == nullptr)
        return CLIMGT_ERR_BAD_ARGS; // the credential-file provider needs its text
    Sys_trace(0, "VESK mgt lib: update/create store access info for %s\n", name);
    Lock_enter(&climgt.rc_lock, -1);
    MGTI_CLI_INFO& w = climgt.def_cliinfo_params;
    const ULONG i = find_provider(name);
    bool reconnect = false;
    int rc = 1;
    if (i < w.num_store_acc && w.store_acc[i].selected && climgt.svccli_inuse) {
        climgt.last_errval = 104;
        rc = CLIMGT_ERR_NOT_COMPLETED;
    } else if (i >= w.num_store_acc && w.num_store_acc >= MGTI_MAX_STORE_ACC_DESCR) {
        climgt.last_errval = 101;
        rc = CLIMGT_ERR_CANT_ADD;
    } else {
        if (i < w.num_store_acc && w.store_acc[i].selected) {
            restore_config_in_force();
            reconnect = true;
        }
        if (i >= w.num_store_acc)
            w.num_store_acc++;
        else if (Climgt_is_gcp_acc(&w.store_acc[i]))
            Sys_free(Params_get_saf_token(&w.store_acc[i]));
        MGTI_STORE_ACC& a = w.store_acc[i];
        std::memset(&a, 0, sizeof a);
        a = *d;
        if (gcp)
            Params_set_saf_token(&a, dup_text(text, false));
        rc = Climgt_write_working_copy(4);
    }
    Lock_exit(&climgt.rc_lock);
    if (reconnect)
        Climgt_reconnect();
    return rc;
}

} // namespace

int Climgt_set_store_acc_info(const char* store_name, MGTI_STORE_ACC* descriptor, int operation) {
    climgt.last_errval = 0;
    if (!climgt.is_remcli)
        return CLIMGT_ERR_FAILED;
    if (store_name == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    if (strlen(store_name) > MGTI_MAX_STORE_NAME - 1) {
        climgt.last_errval = 99;
        return CLIMGT_ERR_BAD_PARAM;
    }
    if (operation < MGTI_STORE_ACC_OP_SELECT || operation > MGTI_STORE_ACC_OP_DESELECT_NOWRITE) {
        climgt.last_errval = 102;
        return CLIMGT_ERR_BAD_PARAM;
    }
    // Every change is made to the file as it is now; a file that cannot be read is not rewritten.
    if (Climgt_refresh_parameters(false) != 1)
        return CLIMGT_ERR_CANT_WRITE_PARAMS;
    switch (operation) {
    case MGTI_STORE_ACC_OP_SELECT:
        return select_store(store_name);
    case MGTI_STORE_ACC_OP_DESELECT:
    case MGTI_STORE_ACC_OP_DESELECT_NOWRITE:
        return deselect_store(store_name, operation);
    case MGTI_STORE_ACC_OP_REMOVE:
        return remove_store_acc(store_name);
    default:
        return add_store_acc(store_name, descriptor);
    }
}

int Climgt_set_store_acc_info_void(const char* store_name, MGTI_STORE_ACC* descriptor, int operation) {
    return Climgt_set_store_acc_info(store_name, descriptor, operation);
}

// mgt_cli remote stores: the entries of the client information record, one at a time. For a real remote
// store the daemon's record is fetched, changed and stored whole (request 29; the last writer wins between
// management clients); for the reserved name the entry is this installation's own remote-client access,
// changed in the client parameters file. Also the checks a record and an entry pass before anything is sent.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mgtcli/mgt_cli_int.h"

namespace {

bool is_remcli_name(const char* name) {
    return strncmp(name, MGTI_REMCLI_STORE_NAME, MGTI_MAX_STORE_NAME) == 0;
}

bool same_gateway(const MGTI_REM_GATEWAY& a, const MGTI_REM_GATEWAY& b) {
    return a.ip == b.ip && a.svr_port == b.svr_port;
}

// Step 4 of the record check: the gateways of entry i.
ULONG check_gateways(const MGTI_CLI_INFO* p, ULONG i) {
    const MGTI_REM_INFO& r = p->rem_info[i];
    for (ULONG k = 0; k < r.num_gateways; ++k) {
        const MGTI_REM_GATEWAY& g = r.gateways[k];
        if (!r.use_store_access && g.svr_port == r.mgt_port)
            return 9;
        if (g.ip == 0 || (g.ip == CLIMGT_LOCALHOST && k > 0))
            return 12;
        if ((!r.use_store_access && g.svr_port == 0) || g.svr_port > 65535)
            return 4;
        for (ULONG m = k + 1; m < r.num_gateways; ++m)
            if (same_gateway(g, r.gateways[m]))
                return 34;
        if (g.ip == CLIMGT_LOCALHOST && r.use_store_access)
            continue;
        for (ULONG j = i + 1; j < p->num_rem_stores; ++j)
            for (ULONG m = 0; m < p->rem_info[j].num_gateways && m < MGTI_OLD_MAX_REM_GATEWAYS; ++m)
                if (same_gateway(g, p->rem_info[j].gateways[m]))
                    return 34;
    }
    return 0;
}

// The daemon's record, fetched on the reading handle; its credential-file texts are malloc blocks.
struct Fetched {
    std::unique_ptr<MGTI_CLI_INFO> rec = std::make_unique<MGTI_CLI_INFO>();
    ~Fetched() { Climgt_free_caller_texts(rec.get()); }
};

int find_entry(const MGTI_CLI_INFO* p, const char* name) {
    for (ULONG i = 0; i < p->num_rem_stores && i < MGTI_DEF_MAX_REM_STORES; ++i)
        if (strncmp(p->rem_info[i].name, name, MGTI_MAX_STORE_NAME) == 0)
            return int(i);
    return -1;
}

// Removes descriptor j of a record (the last descriptor takes its place), freeing its text.
void remove_descriptor(MGTI_CLI_INFO* p, int j) {
    if (j < 0)
        return;
    if (Climgt_is_gcp_acc(&p->store_acc[j]))
        std::free(Params_get_saf_token(&p->store_acc[j]));
    const int last = p->num_store_acc - 1;
    if (j != last)
        p->store_acc[j] = p->store_acc[last];
    std::memset(&p->store_acc[last], 0, sizeof(MGTI_STORE_ACC));
    p->num_store_acc--;
}

// Puts the caller's descriptor into place j of a record (appended when j is -1), with a copy of its text.
int put_descriptor(MGTI_CLI_INFO* p, int j, const MGTI_STORE_ACC* d) {
    if (j < 0) {
        if (p->num_store_acc >= MGTI_MAX_STORE_ACC_DESCR) {
            climgt.last_errval = 35;
            return CLIMGT_ERR_CANT_ADD;
        }
        j = p->num_store_acc++;
    } else if (Climgt_is_gcp_acc(&p->store_acc[j])) {
        std::free(Params_get_saf_token(&p->store_acc[j]));
    }
    p->store_acc[j] = *d;
    if (Climgt_is_gcp_acc(d)) {
        const char* t = Params_get_saf_token(d);
        const size_t n = t == nullptr ? 0 : strnlen(t, MGTI_MAX_GCP_SAF_LENGTH);
        char* b = static_cast<char*>(std::malloc(n + 1));
        if (b != nullptr) {
            std::memcpy(b, t == nullptr ? "" : t, n);
            b[n] = '\0';
        }
        Params_set_saf_token(&p->store_acc[j], b);
    }
    return 1;
}

// This installation's own access entry: the working copy re-read, with the default entry when it has none.
// Under rc_lock. 1, or the failure of the read.
int refresh_own_entry() {
    int rc = Climgt_refresh_parameters(true);
    if (rc != 1)
        return rc;
    if (climgt.def_cliinfo_params.num_rem_stores == 0)
        Climgt_set_default_remcli(&climgt.def_cliinfo_params);
    if (!climgt.selected_store)
        Climgt_use_working_copy();
    return 1;
}

// Remote-client access became usable: connections go to the gateways, through the reserved handles.
void aim_and_open() {
    Climgt_aim_at_gateways();
    if (climgt.rclihdl == CLIMGT_NULL_HANDLE)
        (void)Climgt_setup_reserved_handles(climgt.open_handles);
    else
        climgt.is_open = true;
}

int set_own_entry(const MGTI_REM_INFO* entry) {
    Lock_enter(&climgt.rc_lock, -1);
    if (Climgt_refresh_parameters(true) != 1) {
        Lock_exit(&climgt.rc_lock);
        return CLIMGT_ERR_CANT_WRITE_PARAMS;
    }
    MGTI_CLI_INFO& w = climgt.def_cliinfo_params;
    w.num_rem_stores = 1;
    w.rem_info[0] = *entry;
    if (Params_cli_write(&w, &climgt.def_extra_cliinfo_params, 1) != 1) {
        Lock_exit(&climgt.rc_lock);
        Sys_trace(0, "VESK mgt lib: cannot write client parameters file (3)\n");
        return CLIMGT_ERR_CANT_WRITE_PARAMS;
    }
    const bool follow = !climgt.selected_store;
    bool configured = false;
    if (follow) {
        Climgt_use_working_copy();
        configured = Climgt_remcli_access_configured(&climgt.rc_cliinfo);
    }
    Lock_exit(&climgt.rc_lock);
    if (follow) {
        Climgt_cleanup_handles();
        if (configured)
            aim_and_open();
    }
    return 1;
}

} // namespace

// ---- Checks ---------------------------------------------------------------------------------------------

int Climgt_check_cliinfo(MGTI_CLI_INFO* p, bool remcli_mode, ULONG* perrval) {
    *perrval = 0;
    if (p->num_rem_stores > MGTI_DEF_MAX_REM_STORES || p->num_store_acc > MGTI_MAX_STORE_ACC_DESCR) {
        *perrval = 35;
        return CLIMGT_ERR_CANT_ADD;
    }
    for (ULONG i = 0; i < p->num_rem_stores; ++i) {
        if (p->rem_info[i].num_gateways > MGTI_OLD_MAX_REM_GATEWAYS) {
            *perrval = 36;
            return CLIMGT_ERR_CANT_ADD;
        }
    }
    for (ULONG i = 0; i < p->num_rem_stores; ++i) {
        const char* name = p->rem_info[i].name;
        if (!Climgt_store_name_ok(name) || (remcli_mode && is_remcli_name(name))) {
            *perrval = 32;
            return CLIMGT_ERR_BAD_ARGS;
        }
        for (ULONG j = i + 1; j < p->num_rem_stores; ++j) {
            if (strncmp(name, p->rem_info[j].name, MGTI_MAX_STORE_NAME) == 0) {
                *perrval = 33;
                return CLIMGT_ERR_BAD_ARGS;
            }
        }
    }
    for (ULONG i = 0; i < p->num_rem_stores; ++i) {
        MGTI_REM_INFO& r = p->rem_info[i];
        if (r.use_store_access) {
            if (Climgt_find_store_acc(p, r.name) < 0) {
                *perrval = 115;
                return CLIMGT_ERR_BAD_ARGS;
            }
        } else if (r.mgt_port == 0) {
            *perrval = 5;
            return CLIMGT_ERR_BAD_ARGS;
        }
        r.use_store_access = r.use_store_access ? 1 : 0;
        if (ULONG e = check_gateways(p, i); e != 0) {
            *perrval = e;
            return CLIMGT_ERR_BAD_ARGS;
        }
    }
    return 1;
}

int Climgt_check_remstore_entry(const MGTI_REM_INFO* e, const MGTI_STORE_ACC* acc, ULONG* perrval) {
    ULONG v = 0;
    if (e->use_store_access) {
        if (acc == nullptr || strncmp(acc->store_name, e->name, MGTI_MAX_STORE_NAME) != 0)
            v = 115;
    } else if (e->use_secure_conn > 1) {
        v = 112;
    } else if (e->mgt_port == 0 && acc == nullptr) {
        v = 5;
    }
    for (ULONG k = 0; v == 0 && k < e->num_gateways && k < MGTI_OLD_MAX_REM_GATEWAYS; ++k) {
        const MGTI_REM_GATEWAY& g = e->gateways[k];
        if (g.ip == 0 || (!e->use_store_access && g.ip == CLIMGT_LOCALHOST))
            v = 12;
        else if (!e->use_store_access && (g.svr_port < 1 || g.svr_port > 65535))
            v = 4;
        else if (!e->use_store_access && g.svr_port == e->mgt_port)
            v = 9;
    }
    *perrval = v;
    return v == 0 ? 1 : CLIMGT_ERR_BAD_ARGS;
}

int Climgt_merge_gateways(MGTI_REM_INFO* e, const MGTI_REM_GATEWAY* gws, ULONG n) {
    int found = 0;
    for (ULONG k = 0; k < n && k < MGTI_OLD_MAX_REM_GATEWAYS; ++k) {
        bool present = false;
        for (ULONG m = 0; m < e->num_gateways && !present; ++m)
            present = same_gateway(e->gateways[m], gws[k]);
        if (present) {
            found++;
            continue;
        }
        if (e->num_gateways >= MGTI_OLD_MAX_REM_GATEWAYS)
            return -1;
        MGTI_REM_GATEWAY& g = e->gateways[e->num_gateways++];
        g = MGTI_REM_GATEWAY{};
        g.ip = gws[k].ip;
        g.svr_port = gws[k].svr_port;
    }
    return found;
}

bool Climgt_cliinfo_set_msg(const MGTI_CLI_INFO* p, std::vector<UCHAR>* msg, ULONG* perrval) {
    MGTMSG_HDR h = Mgtmsg_request(MGTMSG_CLIINFO_SET_MSG, 0, 0);
    msg->assign(reinterpret_cast<const UCHAR*>(&h), reinterpret_cast<const UCHAR*>(&h) + sizeof h);
    const UCHAR* rec = reinterpret_cast<const UCHAR*>(p);
    const size_t at = msg->size();
    msg->insert(msg->end(), rec, rec + sizeof *p);
    // The daemon gets no address of this process: each text follows the record.
    auto* sent = reinterpret_cast<MGTI_CLI_INFO*>(msg->data() + at);
    for (MGTI_STORE_ACC& acc : sent->store_acc)
        if (Climgt_is_gcp_acc(&acc))
            Params_set_saf_token(&acc, nullptr);
    for (ULONG i = 0; i < p->num_rem_stores; ++i) {
        if (!p->rem_info[i].use_store_access)
            continue;
        const int j = Climgt_find_store_acc(p, p->rem_info[i].name);
        if (j < 0 || !Climgt_is_gcp_acc(&p->store_acc[j]))
            continue;
        const char* t = Params_get_saf_token(&p->store_acc[j]);
        if (t == nullptr) {
            *perrval = 108;
            return false;
        }
        MGTMSG_GCPSAF_HDR sh{MGTMSG_GCPSAF_CODE, ULONG(j), ULONG(strnlen(t, MGTI_MAX_GCP_SAF_LENGTH)), 0};
        const UCHAR* b = reinterpret_cast<const UCHAR*>(&sh);
        msg->insert(msg->end(), b, b + sizeof sh);
        msg->insert(msg->end(), t, t + sh.len);
    }
    return true;
}

// ---- One remote-store entry ------------------------------------------------------------------------------

namespace {

// The arguments every call on one named store checks first: 0, or CLIMGT_ERR_BAD_ARGS (with last_errval 32
// for a name that is no store name).
int check_store_args(const char* name, const void* record) {
    climgt.last_errval = 0;
    if (record == nullptr || name == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    if (!Climgt_store_name_ok(name)) {
        climgt.last_errval = 32;
        return CLIMGT_ERR_BAD_ARGS;
    }
    return 0;
}

} // namespace

int Climgt_get_remstore_info_ex_hdl(CLIMGT_HANDLE hdl, const char* name, MGTI_REM_INFO* entry,
                                    MGTI_STORE_ACC* descriptor) {
    (void)hdl;
    if (int rc = check_store_args(name, entry); rc != 0)
        return rc;
    if (is_remcli_name(name)) {
        if (!climgt.is_remcli)
            return CLIMGT_ERR_NOT_FOUND;
        Lock_enter(&climgt.rc_lock, -1);
        // A file that cannot be read leaves the working copy as it was last read.
        (void)refresh_own_entry();
        if (climgt.def_cliinfo_params.num_rem_stores == 0)
            Climgt_set_default_remcli(&climgt.def_cliinfo_params);
        *entry = climgt.def_cliinfo_params.rem_info[0];
        Lock_exit(&climgt.rc_lock);
        return 1;
    }
    Fetched f;
    int rc = Climgt_get_client_info_hdl(climgt.rclihdl, f.rec.get());
    if (rc != 1)
        return rc;
    const int i = find_entry(f.rec.get(), name);
    if (i < 0)
        return CLIMGT_ERR_NOT_FOUND;
    *entry = f.rec->rem_info[i];
    if (!entry->use_store_access) {
        if (descriptor != nullptr)
            descriptor->store_name[0] = '\0';
        return 1;
    }
    const int j = Climgt_find_store_acc(f.rec.get(), name);
    if (j < 0)
        return CLIMGT_ERR_NOT_FOUND;
    if (descriptor != nullptr) {
        *descriptor = f.rec->store_acc[j];
        // The text goes with the descriptor to the caller.
        Params_set_saf_token(&f.rec->store_acc[j], nullptr);
    }
    return 1;
}

int Climgt_get_remstore_info_ex(const char* name, MGTI_REM_INFO* entry, MGTI_STORE_ACC* descriptor) {
    return Climgt_get_remstore_info_ex_hdl(climgt.rclihdl, name, entry, descriptor);
}

int Climgt_get_remstore_info_ex_void(const char* name, MGTI_REM_INFO* entry, MGTI_STORE_ACC* descriptor) {
    return Climgt_get_remstore_info_ex_hdl(climgt.rclihdl, name, entry, descriptor);
}

int Climgt_get_remstore_info_hdl(CLIMGT_HANDLE hdl, const char* name, MGTI_REM_INFO* entry) {
    return Climgt_get_remstore_info_ex_hdl(hdl, name, entry, nullptr);
}

int Climgt_get_remstore_info(const char* name, MGTI_REM_INFO* entry) {
    return Climgt_get_remstore_info_ex_hdl(climgt.rclihdl, name, entry, nullptr);
}

int Climgt_get_remstore_info_void(const char* name, MGTI_REM_INFO* entry) {
    return Climgt_get_remstore_info_ex_hdl(climgt.rclihdl, name, entry, nullptr);
}

int Climgt_set_remstore_info_ex_hdl(CLIMGT_HANDLE hdl, const char* name, MGTI_REM_INFO* entry,
                                    MGTI_STORE_ACC* descriptor, int remove) {
    (void)hdl;
    climgt.last_errval = 0;
    if (name == nullptr || (!remove && entry == nullptr))
        return CLIMGT_ERR_BAD_ARGS;
    if (!remove && entry->num_gateways > MGTI_OLD_MAX_REM_GATEWAYS) {
        climgt.last_errval = 36;
        return CLIMGT_ERR_CANT_ADD;
    }
    if (!Climgt_store_name_ok(name)) {
        climgt.last_errval = 32;
        return CLIMGT_ERR_BAD_ARGS;
    }
    ULONG e = 0;
    if (!remove && Climgt_check_remstore_entry(entry, descriptor, &e) != 1) {
        climgt.last_errval = e;
        return CLIMGT_ERR_BAD_ARGS;
    }
    if (is_remcli_name(name)) {
        if (!climgt.is_remcli)
            return CLIMGT_ERR_NOT_FOUND;
        if (remove)
            return CLIMGT_ERR_BAD_ARGS;
        return set_own_entry(entry);
    }
    Fetched f;
    MGTI_CLI_INFO* p = f.rec.get();
    int rc = Climgt_get_client_info_hdl(climgt.rclihdl, p);
    if (rc != 1)
        return rc;
    const int i = find_entry(p, name);
    const int old_acc = (i >= 0 && p->rem_info[i].use_store_access) ? Climgt_find_store_acc(p, name) : -1;
    if (remove) {
        if (i < 0)
            return CLIMGT_ERR_NOT_FOUND;
        const int last = p->num_rem_stores - 1;
        if (i != last)
            p->rem_info[i] = p->rem_info[last];
        p->num_rem_stores--;
        if (p->num_rem_stores == 0)
            p->rem_info[0].name[0] = '\0';
        remove_descriptor(p, old_acc);
    } else if (i >= 0) {
        p->rem_info[i] = *entry;
        if (entry->use_store_access)
            rc = put_descriptor(p, old_acc, descriptor);
        else
            remove_descriptor(p, old_acc);
    } else {
        if (p->num_rem_stores >= MGTI_DEF_MAX_REM_STORES) {
            climgt.last_errval = 35;
            return CLIMGT_ERR_CANT_ADD;
        }
        p->rem_info[p->num_rem_stores++] = *entry;
        if (entry->use_store_access)
            rc = put_descriptor(p, -1, descriptor);
    }
    if (rc != 1)
        return rc;
    return Climgt_set_client_info_hdl(climgt.rclihdl, p);
}

int Climgt_set_remstore_info_ex(const char* name, MGTI_REM_INFO* entry, MGTI_STORE_ACC* descriptor,
                                int remove) {
    return Climgt_set_remstore_info_ex_hdl(climgt.rclihdl, name, entry, descriptor, remove);
}

int Climgt_set_remstore_info_ex_void(const char* name, MGTI_REM_INFO* entry, MGTI_STORE_ACC* descriptor,
                                     int remove) {
    return Climgt_set_remstore_info_ex_hdl(climgt.rclihdl, name, entry, descriptor, remove);
}

int Climgt_set_remstore_info_hdl(CLIMGT_HANDLE hdl, const char* name, MGTI_REM_INFO* entry, int remove) {
    return Climgt_set_remstore_info_ex_hdl(hdl, name, entry, nullptr, remove);
}

int Climgt_set_remstore_info(const char* name, MGTI_REM_INFO* entry, int remove) {
    return Climgt_set_remstore_info_ex_hdl(climgt.rclihdl, name, entry, nullptr, remove);
}

int Climgt_set_remstore_info_void(const char* name, MGTI_REM_INFO* entry, int remove) {
    return Climgt_set_remstore_info_ex_hdl(climgt.rclihdl, name, entry, nullptr, remove);
}

// ---- One gateway -----------------------------------------------------------------------------------------

namespace {

// Removes or adds the gateway in an entry. 1, or the failure (file_mode: this installation's own entry).
int change_gateway(MGTI_REM_INFO* r, const MGTI_REM_GATEWAY* gw, bool remove, bool file_mode) {
    if (r->use_store_access) {
        climgt.last_errval = 116;
        return CLIMGT_ERR_BAD_ARGS;
    }
    ULONG k = 0;
    while (k < r->num_gateways && !same_gateway(r->gateways[k], *gw))
        ++k;
    if (remove) {
        if (k >= r->num_gateways)
            return file_mode ? CLIMGT_ERR_GWY_NOT_FOUND : CLIMGT_ERR_NOT_FOUND;
        if (!file_mode && r->num_gateways == 1)
            return CLIMGT_ERR_GWY_NOT_FOUND; // a remote store keeps at least one gateway
        r->gateways[k] = r->gateways[r->num_gateways - 1];
        r->gateways[r->num_gateways - 1] = MGTI_REM_GATEWAY{};
        r->num_gateways--;
        return 1;
    }
    if (gw->svr_port == r->mgt_port) {
        climgt.last_errval = 9;
        return CLIMGT_ERR_BAD_ARGS;
    }
    if (k < r->num_gateways) {
        climgt.last_errval = 34;
        return CLIMGT_ERR_CANT_ADD;
    }
    if (r->num_gateways >= MGTI_OLD_MAX_REM_GATEWAYS) {
        climgt.last_errval = 36;
        return CLIMGT_ERR_CANT_ADD;
    }
    MGTI_REM_GATEWAY& g = r->gateways[r->num_gateways++];
    g = MGTI_REM_GATEWAY{};
    g.ip = gw->ip;
    g.svr_port = gw->svr_port;
    return 1;
}

int set_own_gateway(const MGTI_REM_GATEWAY* gw, bool remove) {
    Lock_enter(&climgt.rc_lock, -1);
    if (refresh_own_entry() != 1) {
        Lock_exit(&climgt.rc_lock);
        return CLIMGT_ERR_CANT_WRITE_PARAMS;
    }
    const bool was_configured = climgt.remcli_config;
    MGTI_CLI_INFO& w = climgt.def_cliinfo_params;
    MGTI_REM_INFO entry = w.rem_info[0];
    int rc = change_gateway(&entry, gw, remove, true);
    if (rc == 1) {
        w.rem_info[0] = entry;
        rc = Climgt_write_working_copy(5);
    }
    bool aim = false;
    if (rc == 1 && !climgt.selected_store) {
        Climgt_use_working_copy();
        aim = !was_configured && Climgt_remcli_access_configured(&climgt.rc_cliinfo);
    }
    Lock_exit(&climgt.rc_lock);
    if (aim)
        aim_and_open();
    return rc;
}

} // namespace

int Climgt_set_gateway_info_hdl(CLIMGT_HANDLE hdl, const char* name, MGTI_REM_GATEWAY* gateway, int remove) {
    (void)hdl;
    if (int rc = check_store_args(name, gateway); rc != 0)
        return rc;
    if (gateway->ip == 0) {
        climgt.last_errval = 12;
        return CLIMGT_ERR_BAD_ARGS;
    }
    if (gateway->svr_port < 1 || gateway->svr_port > 65535) {
        climgt.last_errval = 4;
        return CLIMGT_ERR_BAD_ARGS;
    }
    if (is_remcli_name(name)) {
        if (!climgt.is_remcli)
            return CLIMGT_ERR_NOT_FOUND;
        return set_own_gateway(gateway, remove != 0);
    }
    Fetched f;
    int rc = Climgt_get_client_info_hdl(climgt.rclihdl, f.rec.get());
    if (rc != 1)
        return rc;
    const int i = find_entry(f.rec.get(), name);
    if (i < 0)
        return CLIMGT_ERR_NOT_FOUND;
    rc = change_gateway(&f.rec->rem_info[i], gateway, remove != 0, false);
    if (rc != 1)
        return rc;
    return Climgt_set_client_info_hdl(climgt.rclihdl, f.rec.get());
}

int Climgt_set_gateway_info(const char* name, MGTI_REM_GATEWAY* gateway, int remove) {
    return Climgt_set_gateway_info_hdl(climgt.rclihdl, name, gateway, remove);
}

int Climgt_set_gateway_info_void(const char* name, MGTI_REM_GATEWAY* gateway, int remove) {
    return Climgt_set_gateway_info_hdl(climgt.rclihdl, name, gateway, remove);
}

// mgt_params: the client parameters file vesk_client_params.txt. It has two halves over one set of
// general settings: the client half is the pseudo remote store "__VESK_remote_client_access" whose
// gateways a remote client uses; the server half is the daemon's list of real remote stores for
// site-to-site replication. Each writer rewrites its own half and carries the other over unchanged.
// Credentials of store-access providers are stored enciphered (TEA, one block at a time) as base-64 text
// without pad characters, tied to the store name and the parameter's position.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/mgt_params.h"
#include "common/mgt_params_int.h"
#include "common/sys_util.h"
#include "util/util.h"
#include "util/util_hash.h"

namespace {

// Every client on the host reads the file, also applications of other users than the writer's: it is
// readable by the group of the installation directory (the users who may reach the store) and by nobody
// else, since it carries the provider credentials.
constexpr mode_t CLI_PARAMS_FILE_MODE = 0640;
constexpr ULONG LOCALHOST_IP = 0x7F000001u; // 127.0.0.1
constexpr unsigned SAF_ORIGIN_ID = 336;
constexpr int CRED_MAX_DATA = 8184;       // 1023 data blocks
constexpr int CRED_MAX_TEXT = 8192;       // base-64 text of a protected credential at most
constexpr int PROVIDER_PARM_OUT = 256;    // protected text of one provider parameter
constexpr int PROVIDER_LINE_PARMS = 1031; // the four protected parameters joined
constexpr int SAF_MAX_TOKEN = 4096;
constexpr int SAF_MAX_TEXT = 8192;
constexpr int STORE_ACC_TYPE_MAX = 16;
constexpr int DEF_MAX_SVR_CONN = 4;
constexpr int DEF_CONN_TIMEOUT = 8;
constexpr int MAX_CONN_TIMEOUT = 64;
constexpr int DEF_NOT_READY_TIMEOUT = 2;

// Built-in credential key; a VESK_CRED_KEY setting replaces it.
constexpr unsigned char PARAMS_DEF_CRED_KEY[16] = {0x5e, 0x3a, 0x91, 0xc4, 0x27, 0xb8, 0x6d, 0x10,
                                                   0xf3, 0x4e, 0xa2, 0x85, 0x19, 0xdc, 0x70, 0x6b};
constexpr int PARAMS_ERR_CRED_KEY = -5;

const char TOKEN_SEPARATORS[] = " ,\t\n";

// ---- Credential cipher ------------------------------------------------------------------------------

// The 16-byte key: the setting when present (32 hex digits), else the built-in key. A setting that is
// present but malformed protects nothing rather than silently falling back to the built-in key.
bool cred_key(ULONGLONG* pk0, ULONGLONG* pk1) {
    unsigned char key[16];
    const char* setting = getenv(PARAMS_CRED_KEY_VAR);
    if (setting != NULL && setting[0] != '\0') {
        char lower[33];
        const size_t n = strlen(setting);
        bool ok = n == 32;
        for (size_t i = 0; ok && i < n; i++) {
            lower[i] = char(tolower(static_cast<unsigned char>(setting[i])));
            ok = isxdigit(static_cast<unsigned char>(setting[i])) != 0;
        }
        if (ok) {
            lower[32] = '\0';
            ok = Util_decode_16(key, 16, lower, 32) == TRUE;
        }
        if (!ok) {
            PARAMS_TRACE("Error: %s must hold 32 hexadecimal digits; credentials cannot be protected\n",
                         PARAMS_CRED_KEY_VAR);
            return false;
        }
    } else {
        memcpy(key, PARAMS_DEF_CRED_KEY, sizeof(key));
    }
    unsigned char local[16];
    Hash_makekey(local, key);
    ULONGLONG k0 = 0, k1 = 0;
    for (int i = 7; i >= 0; i--) {
        k0 = (k0 << 8) | local[i];
        k1 = (k1 << 8) | local[8 + i];
    }
    *pk0 = k0;
    *pk1 = k1;
    return true;
}

ULONGLONG load_le64(const unsigned char* p) {
    ULONGLONG v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

void store_le64(unsigned char* p, ULONGLONG v) {
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Header block: the tag's first 4 characters (NUL-padded), then the value little-endian.
void cred_header(unsigned char hdr[8], const char* tag, ULONG value) {
    memset(hdr, 0, 8);
    for (int i = 0; i < 4 && tag[i] != '\0'; i++)
        hdr[i] = static_cast<unsigned char>(tag[i]);
    for (int i = 0; i < 4; i++)
        hdr[4 + i] = static_cast<unsigned char>(value >> (8 * i));
}

// ---- Record helpers ---------------------------------------------------------------------------------

void copy_cut(char* dst, size_t dstsz, const char* src) {
    const size_t n = strnlen(src, dstsz - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

bool is_remcli(const char* name) {
    return strcmp(name, MGTI_REMCLI_STORE_NAME) == 0;
}

bool is_provider(const MGTI_STORE_ACC* pacc) {
    return pacc->kind != MGTI_STORE_ACC_NOTIFY;
}

bool is_gcp(const MGTI_STORE_ACC* pacc) {
    return is_provider(pacc) && strcmp(pacc->win_svc, MGTI_GCP_ADAPTER_WIN_SVC) == 0;
}

const char* access_type_text(UCHAR kind) {
    switch (kind) {
    case MGTI_STORE_ACC_PRIVATE:
        return "private";
    case MGTI_STORE_ACC_PUBLIC_SECURE:
        return "public_secure";
    default:
        return "public";
    }
}

MGTI_REM_INFO* find_store(MGTI_CLI_INFO* pcli, const char* name) {
    for (int i = 0; i < pcli->num_rem_stores && i < MGTI_DEF_MAX_REM_STORES; i++) {
        if (strcmp(pcli->rem_info[i].name, name) == 0)
            return &pcli->rem_info[i];
    }
    return nullptr;
}

// ---- Reader -----------------------------------------------------------------------------------------

struct CliReader {
    MGTI_CLI_INFO* pcli;
    MGTI_EXTRA_CLI_INFO* pextra;
    bool is_client;
    bool failed = false;

    char* tok[16] = {};
    int ntok = 0;

    void error(const char* name) {
        PARAMS_TRACE("Error reading client parameters file entry %s\n", name);
        failed = true;
    }
    // The line belongs to the half this reader skips.
    bool skip_store_line(const char* key, const char* store) const {
        const bool remcli = is_remcli(store);
        if (is_client)
            return !remcli;
        return remcli && (strcmp(key, "rem_gw") == 0 || strcmp(key, "use_secure_conn") == 0);
    }

    void general(const char* key);
    void rem_gw();
    void store_setting(const char* key);
    void store_access();
    void notify_config();
    void selected_store();
    void gcp_saf();
    void check_store_access();
    void dispatch(const char* key);
};

// What each key of the file does: general settings, remote stores and their settings, provider and
// notification descriptors. A key not in the table is traced and skipped.
struct CliKey {
    const char* key;
    void (CliReader::*keyed)(const char* key); // handlers that need the key
    void (CliReader::*plain)();
};
const CliKey CLI_KEYS[] = {
    {"update_time", &CliReader::general, nullptr},
    {"max_lcl_retries", &CliReader::general, nullptr},
    {"max_rem_retries", &CliReader::general, nullptr},
    {"max_access_time", &CliReader::general, nullptr},
    {"max_svr_conn", &CliReader::general, nullptr},
    {"runas_remcli", &CliReader::general, nullptr},
    {"br_timeout", &CliReader::general, nullptr},
    {"stats_interval", &CliReader::general, nullptr},
    {"allow_stale_reads", &CliReader::general, nullptr},
    {"ignore_key_appid", &CliReader::general, nullptr},
    {"not_ready_timeout", &CliReader::general, nullptr},
    {"rem_gw", nullptr, &CliReader::rem_gw},
    {"access_mode", &CliReader::store_setting, nullptr},
    {"auto_start", &CliReader::store_setting, nullptr},
    {"use_secure_conn", &CliReader::store_setting, nullptr},
    {"conn_timeout", &CliReader::store_setting, nullptr},
    {"store_access", nullptr, &CliReader::store_access},
    {"notify_config", nullptr, &CliReader::notify_config},
    {"selected_store", nullptr, &CliReader::selected_store},
    {"gcp_saf", nullptr, &CliReader::gcp_saf},
};

void CliReader::dispatch(const char* key) {
    for (const CliKey& k : CLI_KEYS) {
        if (strcmp(key, k.key) != 0)
            continue;
        if (k.keyed != nullptr)
            (this->*k.keyed)(key);
        else
            (this->*k.plain)();
        return;
    }
    PARAMS_TRACE("Error reading client parameters file: ignoring unknown directive %s\n", key);
}

void CliReader::general(const char* key) {
    const ULONG v = params_strtoul32(tok[1]);
    MGTI_CLI_INFO* c = pcli;
    if (strcmp(key, "update_time") == 0) {
        if (v > ULONG(time(NULL)))
            PARAMS_TRACE("Warning! System clocks are out of sync. (Parameters file entry %s)\n", key);
        c->update_time = v;
    } else if (strcmp(key, "max_lcl_retries") == 0) {
        c->max_lcl_retries = UCHAR(v > MGTI_MAX_MAX_RETRIES ? (error(key), 30) : v);
    } else if (strcmp(key, "max_rem_retries") == 0) {
        c->max_rem_retries = UCHAR(v > MGTI_MAX_MAX_RETRIES ? (error(key), 2) : v);
    } else if (strcmp(key, "max_access_time") == 0) {
        c->max_access_time = UCHAR(v > 255 ? (error(key), 0) : v);
    } else if (strcmp(key, "max_svr_conn") == 0) {
        c->max_svr_conn = UCHAR((v < 2 || v > 32) ? (error(key), DEF_MAX_SVR_CONN) : v);
    } else if (strcmp(key, "runas_remcli") == 0) {
        c->runas_remcli = UCHAR(v > 2 ? (error(key), 0) : v);
    } else if (strcmp(key, "br_timeout") == 0) {
        c->br_timeout = UCHAR(v > 255 ? 255 : v);
    } else if (strcmp(key, "stats_interval") == 0) {
        c->stats_interval = v > 255 ? (error(key), 6) : v;
    } else if (strcmp(key, "allow_stale_reads") == 0) {
        if (v == 1) {
            c->cli_flags |= MGTI_CLI_FLAG_ALLOW_STALE_READS;
        } else {
            if (v != 0)
                error(key);
            c->cli_flags &= UCHAR(~MGTI_CLI_FLAG_ALLOW_STALE_READS);
        }
    } else if (strcmp(key, "ignore_key_appid") == 0) {
        if (v == 1) {
            c->cli_flags |= MGTI_CLI_FLAG_IGNORE_KEY_APPID;
        } else {
            if (v != 0)
                error("ignore_key_appis");
            c->cli_flags &= UCHAR(~MGTI_CLI_FLAG_IGNORE_KEY_APPID);
        }
    } else if (strcmp(key, "not_ready_timeout") == 0) {
        pextra->not_ready_timeout = v > MGTI_MAX_NOT_READY_TIMEOUT ? (error(key), DEF_NOT_READY_TIMEOUT) : v;
    }
}

void CliReader::rem_gw() {
    char store[MGTI_MAX_STORE_NAME];
    copy_cut(store, sizeof(store), tok[1]);
    if (skip_store_line("rem_gw", store))
        return;
    if (ntok < 3) {
        error("rem_gw mgt_port");
        return;
    }
    if (ntok < 4) {
        error("rem_gw IP");
        return;
    }
    if (ntok < 5) {
        error("rem_gw svr_port");
        return;
    }
    ULONG mgt_port = params_strtoul32(tok[2]);
    const ULONG ip = Sys_ipval(tok[3]);
    ULONG svr_port = params_strtoul32(tok[4]);
    if (ip == 0) {
        error("net_interface");
        return;
    }
    bool line_error = false;
    if (ip != LOCALHOST_IP) {
        if (mgt_port == 0) {
            error("rem_gw mgt_port");
            mgt_port = MGTI_DEF_MGT_PORT;
            line_error = true;
        }
        if (svr_port == 0) {
            error("net_interface");
            svr_port = MGTI_DEF_SVR_PORT;
            line_error = true;
        }
    }
    MGTI_REM_INFO* prem = find_store(pcli, store);
    if (prem != nullptr) {
        if (prem->mgt_port != mgt_port) {
            PARAMS_TRACE_VERBOSE("Params_cli_read: bad mgt_port for rem store %s\n", store);
            failed = true;
            line_error = true;
        }
    } else {
        if (pcli->num_rem_stores >= MGTI_DEF_MAX_REM_STORES) {
            PARAMS_TRACE_VERBOSE("Params_cli_read: cannot alloc rem store %s\n", store);
            failed = true;
            return;
        }
        prem = &pcli->rem_info[pcli->num_rem_stores++];
        copy_cut(prem->name, sizeof(prem->name), store);
        prem->mgt_port = mgt_port;
        prem->num_gateways = 0;
        prem->use_store_access = (ip == LOCALHOST_IP && mgt_port == 0 && svr_port == 0) ? 1 : 0;
    }
    if (line_error)
        return;
    for (ULONG i = 0; i < prem->num_gateways; i++) {
        if (prem->gateways[i].ip == ip && prem->gateways[i].svr_port == svr_port) {
            PARAMS_TRACE_VERBOSE("Params_cli_read: duplicate gw %s %d for rem store %s\n", tok[3],
                                 int(svr_port), store);
            failed = true;
            return;
        }
    }
    if (prem->num_gateways >= MGTI_OLD_MAX_REM_GATEWAYS) {
        PARAMS_TRACE_VERBOSE("Params_cli_read: cannot alloc gw for rem store %s\n", store);
        failed = true;
        return;
    }
    if (prem->num_gateways > 0 && prem->use_store_access) {
        PARAMS_TRACE_VERBOSE(
            "Params_cli_read: cannot alloc gw for rem store %s using store access information\n", store);
        failed = true;
        return;
    }
    MGTI_REM_GATEWAY* pgw = &prem->gateways[prem->num_gateways++];
    pgw->ip = ip;
    pgw->svr_port = svr_port;
}

void CliReader::store_setting(const char* key) {
    char store[MGTI_MAX_STORE_NAME];
    copy_cut(store, sizeof(store), tok[1]);
    if (skip_store_line(key, store))
        return;
    if (ntok < 3) {
        char name[64];
        const char* what = strcmp(key, "access_mode") == 0    ? "push/pull token"
                           : strcmp(key, "conn_timeout") == 0 ? "value token"
                                                              : "0/1 token";
        snprintf(name, sizeof(name), "%s %s", key, what);
        error(name);
        return;
    }
    MGTI_REM_INFO* prem = find_store(pcli, store);
    if (prem == nullptr && is_client && is_remcli(store) && pcli->num_rem_stores < MGTI_DEF_MAX_REM_STORES) {
        // The access entry of a client installation that has no gateway yet: the writer gives it no rem_gw
        // line, and its settings still belong to it.
        prem = &pcli->rem_info[pcli->num_rem_stores++];
        copy_cut(prem->name, sizeof(prem->name), store);
    }
    if (prem == nullptr) {
        PARAMS_TRACE_VERBOSE("Params_cli_read: cannot find rem store %s\n", store);
        failed = true;
        return;
    }
    const char* value = tok[2];
    const ULONG v = params_strtoul32(value);
    if (strcmp(key, "access_mode") == 0) {
        if (strcasecmp(value, "push") == 0) {
            prem->access_mode = MGTI_REM_ACCESS_PUSH;
        } else if (strcasecmp(value, "pull") == 0) {
            prem->access_mode = MGTI_REM_ACCESS_PULL;
        } else {
            error("access_mode push/pull value");
            prem->access_mode = MGTI_REM_ACCESS_PUSH;
        }
    } else if (strcmp(key, "auto_start") == 0) {
        prem->auto_start = UCHAR(v > 1 ? (error("auto_start 0/1 value"), 0) : v);
    } else if (strcmp(key, "use_secure_conn") == 0) {
        prem->use_secure_conn = UCHAR(v > 1 ? (error("use_secure_conn 0/1 value"), 0) : v);
    } else {
        if (v == 0) {
            prem->conn_timeout = DEF_CONN_TIMEOUT;
        } else if (v > MAX_CONN_TIMEOUT) {
            PARAMS_TRACE("Error: illegal conn_timeout value %d; using default\n", int(v));
            error(key);
            prem->conn_timeout = DEF_CONN_TIMEOUT;
        } else {
            prem->conn_timeout = UCHAR(v);
        }
    }
}

void CliReader::store_access() {
    bool line_error = false;
    auto parm_error = [&](int k) {
        PARAMS_TRACE("Error reading client parameters file entry %s %d\n", "store_access svc_parm", k);
        failed = true;
        line_error = true;
    };
    auto fail = [&](const char* name) {
        error(name);
        line_error = true;
    };
    const char* store = tok[1];
    const char* type = ntok > 2 ? tok[2] : nullptr;
    const char* win = ntok > 3 ? tok[3] : nullptr;
    const char* lnx = ntok > 4 ? tok[4] : nullptr;
    UCHAR kind = MGTI_STORE_ACC_PUBLIC;
    if (strlen(store) > MGTI_MAX_STORE_NAME - 1)
        fail("store_access store_name");
    if (type == nullptr || strlen(type) > STORE_ACC_TYPE_MAX) {
        fail("store_access public/private");
    } else if (strcmp(type, "private") == 0) {
        kind = MGTI_STORE_ACC_PRIVATE;
    } else if (strcmp(type, "public") == 0) {
        kind = MGTI_STORE_ACC_PUBLIC;
    } else if (strcmp(type, "public_secure") == 0) {
        kind = MGTI_STORE_ACC_PUBLIC_SECURE;
    } else {
        fail("store_access private/public/public_secure invalid");
    }
    if (win == nullptr || strlen(win) > MGTI_MAX_SVC_NAME - 1)
        fail("store_access win_svc");
    if (lnx == nullptr || strlen(lnx) > MGTI_MAX_SVC_NAME - 1)
        fail("store_access linux_svc");

    const bool gcp = win != nullptr && strcmp(win, MGTI_GCP_ADAPTER_WIN_SVC) == 0;
    const char* parms[MGTI_NUM_SVC_PARMS] = {};
    if (gcp) {
        if (ntok <= 5 || strcmp(tok[5], "<SAF>") != 0)
            parm_error(0);
        else if (ntok <= 6 || strlen(tok[6]) >= MGTI_MAX_SVC_PARM)
            parm_error(1);
        else
            parms[1] = tok[6];
    } else {
        // A parameter arrives as protected text, which is longer than the parameter itself: accept
        // whatever the writer can produce for a parameter of up to 128 characters (the deciphered value
        // is bounded again by its field).
        for (int k = 0; k < MGTI_NUM_SVC_PARMS; k++) {
            if (ntok <= 5 + k || strlen(tok[5 + k]) > PROVIDER_PARM_OUT - 1)
                parm_error(k);
            else
                parms[k] = tok[5 + k];
        }
    }

    // One provider per store: a second one for the same store name is ignored.
    for (int i = 0; i < pcli->num_store_acc; i++) {
        const MGTI_STORE_ACC* pacc = &pcli->store_acc[i];
        if (is_provider(pacc) && strncmp(pacc->store_name, store, MGTI_MAX_STORE_NAME - 1) == 0) {
            PARAMS_TRACE("Error - redundant access info for store_acc storename %s; ignored\n", store);
            return;
        }
    }
    if (line_error)
        return;
    if (pcli->num_store_acc >= MGTI_MAX_STORE_ACC_DESCR) {
        PARAMS_TRACE("Error - cannot alloc store_acc entry for %s\n", store);
        failed = true;
        return;
    }
    MGTI_STORE_ACC* pacc = &pcli->store_acc[pcli->num_store_acc++];
    memset(pacc, 0, sizeof(*pacc));
    pacc->kind = kind;
    pacc->selected = 0;
    copy_cut(pacc->store_name, sizeof(pacc->store_name), store);
    copy_cut(pacc->win_svc, sizeof(pacc->win_svc), win);
    copy_cut(pacc->linux_svc, sizeof(pacc->linux_svc), lnx);
    if (gcp) {
        copy_cut(pacc->svc_parm[1], sizeof(pacc->svc_parm[1]), parms[1]);
        return;
    }
    for (int k = 0; k < MGTI_NUM_SVC_PARMS; k++) {
        char* out = pacc->svc_parm[k];
        memset(out, 0, MGTI_MAX_SVC_PARM);
        const int r = Params_decrypt_pwd(pacc->store_name, ULONG(k), parms[k], int(strlen(parms[k])), out,
                                         MGTI_MAX_SVC_PARM - 1);
        if (r < 0) {
            PARAMS_TRACE("Error: cannot decode provider parameter %d (%d)\n", k, r);
            memset(out, 0, MGTI_MAX_SVC_PARM);
            copy_cut(out, MGTI_MAX_SVC_PARM, MGTI_CORRUPTED_VALUE);
        }
    }
}

void CliReader::notify_config() {
    if (ntok < 3) {
        error("notify_config: cache name");
        return;
    }
    char store[MGTI_MAX_STORE_NAME];
    char cache[MGTI_MAX_CACHE_NAME];
    copy_cut(store, sizeof(store), tok[1]);
    copy_cut(cache, sizeof(cache), tok[2]);
    ULONG override_val = 0;
    if (ntok > 3) {
        if (tok[3][0] == '1') {
            override_val = 1;
        } else if (tok[3][0] != '0') {
            error("notify_config: override");
            return;
        }
    }
    for (int i = 0; i < pcli->num_store_acc; i++) {
        const MGTI_STORE_ACC* pacc = &pcli->store_acc[i];
        if (pacc->kind == MGTI_STORE_ACC_NOTIFY && strcmp(pacc->store_name, store) == 0 &&
            strncmp(Params_acc_cache_name(pacc), cache, MGTI_MAX_CACHE_NAME) == 0) {
            PARAMS_TRACE("Warning reading client parameters: duplicate file entry %s\n", "notify_config");
            break;
        }
    }
    if (pcli->num_store_acc >= MGTI_MAX_STORE_ACC_DESCR) {
        PARAMS_TRACE("Error - cannot allocate a notify_config entry\n");
        failed = true;
        return;
    }
    MGTI_STORE_ACC* pacc = &pcli->store_acc[pcli->num_store_acc++];
    memset(pacc, 0, sizeof(*pacc));
    pacc->kind = MGTI_STORE_ACC_NOTIFY;
    pacc->override = override_val;
    copy_cut(pacc->store_name, sizeof(pacc->store_name), store);
    // The cache name runs over the parameter area.
    memcpy(Params_acc_cache_name(pacc), cache, strlen(cache) + 1);
}

void CliReader::selected_store() {
    for (int i = 0; i < pcli->num_store_acc; i++) {
        MGTI_STORE_ACC* pacc = &pcli->store_acc[i];
        if (is_provider(pacc) && strncmp(pacc->store_name, tok[1], MGTI_MAX_STORE_NAME - 1) == 0) {
            pacc->selected = 1;
            return;
        }
    }
    PARAMS_TRACE("Params_cli_read: error - selected store %s not found; store not selected\n", tok[1]);
}

void CliReader::gcp_saf() {
    if (ntok < 3) {
        error("gcp_saf: encrypted token");
        return;
    }
    const char* store = tok[1];
    const char* text = tok[2];
    const size_t text_len = strlen(text);
    if (text_len >= size_t(SAF_MAX_TEXT)) {
        error("gcp_saf");
        return;
    }
    // The token belongs to the store's provider, and only the GCP provider keeps one: its parameter 0 is
    // where the token's pointer lives. Any other provider's parameter 0 is text, which a pointer would
    // overwrite, and nothing would ever free the token.
    MGTI_STORE_ACC* pacc = nullptr;
    for (int i = 0; i < pcli->num_store_acc && pacc == nullptr; i++) {
        if (is_provider(&pcli->store_acc[i]) &&
            strncmp(pcli->store_acc[i].store_name, store, MGTI_MAX_STORE_NAME - 1) == 0)
            pacc = &pcli->store_acc[i];
    }
    if (pacc == nullptr || !is_gcp(pacc)) {
        PARAMS_TRACE("Error reading client parameters file entry %s: %s\n", "gcp_saf",
                     "no matching descriptor");
        failed = true;
        return;
    }
    auto plain = std::make_unique<char[]>(SAF_MAX_TOKEN + 1);
    memset(plain.get(), 0, SAF_MAX_TOKEN + 1);
    const int r = Params_decrypt_pwd(pacc->store_name, 0, text, int(text_len), plain.get(), SAF_MAX_TOKEN);
    if (r < 0) {
        PARAMS_TRACE("Error: cannot decode GCP SAF buffer (%d)\n", r);
        failed = true;
        return;
    }
    const size_t len = strlen(plain.get());
    char* token = static_cast<char*>(Sys_malloc(len + 1, SAF_ORIGIN_ID));
    if (token == NULL) {
        PARAMS_TRACE("Error: cannot allocate GCP SAF token buffer\n");
        failed = true;
        return;
    }
    memcpy(token, plain.get(), len + 1);
    memset(plain.get(), 0, SAF_MAX_TOKEN + 1);
    // A later line for the same store replaces the token an earlier one gave.
    Sys_free(Params_get_saf_token(pacc));
    Params_set_saf_token(pacc, token);
    memset(pacc->svc_parm[2], 0, MGTI_MAX_SVC_PARM);
    memset(pacc->svc_parm[3], 0, MGTI_MAX_SVC_PARM);
}

void CliReader::check_store_access() {
    for (int i = 0; i < pcli->num_rem_stores; i++) {
        const MGTI_REM_INFO* prem = &pcli->rem_info[i];
        if (!prem->use_store_access)
            continue;
        bool found = false;
        for (int j = 0; j < pcli->num_store_acc && !found; j++) {
            found = is_provider(&pcli->store_acc[j]) &&
                    strncmp(pcli->store_acc[j].store_name, prem->name, MGTI_MAX_STORE_NAME - 1) == 0;
        }
        if (!found) {
            PARAMS_TRACE(
                "Error reading client parameters file: remote store has no store access information %s\n",
                prem->name);
            failed = true;
        }
    }
}

// ---- Writer -----------------------------------------------------------------------------------------

// The lines of one remote store: its gateways, then its settings.
void write_store(ParamsFileWriter& w, const MGTI_REM_INFO* prem) {
    SYS_ASSERT(prem->num_gateways <= MGTI_OLD_MAX_REM_GATEWAYS);
    if (prem->use_store_access) {
        w.line("rem_gw            %s, %d, %s, %d\n", prem->name, 0, "127.0.0.1", 0);
    } else {
        for (ULONG g = 0; g < prem->num_gateways; g++) {
            char ip[16];
            snprintf(ip, sizeof(ip), "%s", Sys_ipstr(prem->gateways[g].ip));
            w.line("rem_gw            %s, %d, %s, %d\n", prem->name, int(prem->mgt_port), ip,
                   int(prem->gateways[g].svr_port));
        }
    }
    if (is_remcli(prem->name)) {
        if (prem->use_secure_conn == 1)
            w.line("use_secure_conn   %s, %d\n", prem->name, int(prem->use_secure_conn));
        return;
    }
    w.line("access_mode       %s, %s\n", prem->name,
           prem->access_mode == MGTI_REM_ACCESS_PULL ? "pull" : "push");
    w.line("auto_start        %s, %d\n", prem->name, int(prem->auto_start));
    if (prem->use_secure_conn != 0 && !prem->use_store_access)
        w.line("use_secure_conn   %s, %d\n", prem->name, int(prem->use_secure_conn));
    if (prem->conn_timeout != 0 && prem->conn_timeout != DEF_CONN_TIMEOUT)
        w.line("conn_timeout      %s, %d\n", prem->name, int(prem->conn_timeout));
}

void check_halves(const MGTI_CLI_INFO* pcliinfo, int is_client) {
    SYS_ASSERT(pcliinfo->num_rem_stores <= MGTI_DEF_MAX_REM_STORES);
    bool has_lorn = false, has_remcli = false;
    for (int i = 0; i < pcliinfo->num_rem_stores; i++) {
        if (is_remcli(pcliinfo->rem_info[i].name))
            has_remcli = true;
        else
            has_lorn = true;
    }
    if (has_remcli)
        SYS_ASSERT(!has_lorn);
    if (has_lorn)
        SYS_ASSERT(!has_remcli);
    SYS_ASSERT(!(is_client && has_lorn));
    SYS_ASSERT(!(!is_client && has_remcli));
}

} // namespace

// ---- Token accessors --------------------------------------------------------------------------------

void Params_cli_free_tokens(MGTI_CLI_INFO* pcliinfo) {
    SYS_ASSERT(pcliinfo != NULL);
    for (int i = 0; i < pcliinfo->num_store_acc && i < MGTI_MAX_STORE_ACC_DESCR; i++) {
        MGTI_STORE_ACC* pacc = &pcliinfo->store_acc[i];
        if (!is_gcp(pacc))
            continue;
        char* token = Params_get_saf_token(pacc);
        if (token != NULL) {
            Sys_free(token);
            Params_set_saf_token(pacc, NULL);
        }
    }
}

char* Params_get_saf_token(const MGTI_STORE_ACC* pacc) {
    char* token = NULL;
    memcpy(&token, pacc->svc_parm, sizeof(token));
    return token;
}

void Params_set_saf_token(MGTI_STORE_ACC* pacc, char* ptoken) {
    memcpy(pacc->svc_parm, &ptoken, sizeof(ptoken));
}

// ---- Credential protection --------------------------------------------------------------------------

int Params_encrypt_pwd(const char* tag, ULONG value, const void* pdata, int data_len, char* pout,
                       int out_size) {
    if (data_len < 0 || data_len > CRED_MAX_DATA)
        return -2;
    ULONGLONG k0, k1;
    if (!cred_key(&k0, &k1))
        return PARAMS_ERR_CRED_KEY;
    const int nblocks = 1 + (data_len + 7) / 8;
    auto buf = std::make_unique<unsigned char[]>(size_t(nblocks) * 8);
    memset(buf.get(), 0, size_t(nblocks) * 8);
    cred_header(buf.get(), tag, value);
    if (data_len > 0)
        memcpy(buf.get() + 8, pdata, size_t(data_len));
    for (int b = 0; b < nblocks; b++) {
        unsigned char* p = buf.get() + 8 * b;
        store_le64(p, Hash_encrypt(load_le64(p), k0, k1));
    }
    const int r = Util_encode_64(buf.get(), nblocks * 8, pout, out_size, '\0');
    memset(buf.get(), 0, size_t(nblocks) * 8);
    return r;
}

int Params_decrypt_pwd(const char* tag, ULONG value, const char* penc, int enc_len, void* pout,
                       int out_size) {
    // Text too short to hold a header block, or longer than any protected credential, is no credential;
    // checked here so that damaged file contents never reach the decoder's preconditions.
    if (penc == NULL || enc_len < 2)
        return -2;
    if (enc_len > CRED_MAX_TEXT)
        return -1;
    ULONGLONG k0, k1;
    if (!cred_key(&k0, &k1))
        return PARAMS_ERR_CRED_KEY;
    auto buf = std::make_unique<unsigned char[]>(CRED_MAX_TEXT);
    const int n = Util_decode_64(penc, enc_len, buf.get(), CRED_MAX_TEXT, '\0');
    if (n < 0)
        return n;
    if (n < 8)
        return -2;
    unsigned char hdr[8], expect[8];
    store_le64(hdr, Hash_decrypt(load_le64(buf.get()), k0, k1));
    cred_header(expect, tag, value);
    if (memcmp(hdr, expect, 8) != 0)
        return -3;
    const int data_len = n - 8;
    if (data_len % 8 != 0)
        return -4;
    if (data_len > out_size)
        return -1;
    unsigned char* out = static_cast<unsigned char*>(pout);
    for (int b = 0; b < data_len / 8; b++)
        store_le64(out + 8 * b, Hash_decrypt(load_le64(buf.get() + 8 + 8 * b), k0, k1));
    memset(buf.get(), 0, CRED_MAX_TEXT);
    return data_len;
}

// ---- Records and file -------------------------------------------------------------------------------

void Params_cli_init(MGTI_CLI_INFO* pcliinfo, MGTI_EXTRA_CLI_INFO* pextra_cliinfo) {
    SYS_ASSERT(pcliinfo != NULL);
    SYS_ASSERT(pextra_cliinfo != NULL);
    MGTI_CLI_INFO* c = pcliinfo;
    c->update_time = 0;
    c->reserved4 = 0;
    c->num_rem_stores = 0;
    c->num_store_acc = 0;
    c->max_svr_conn = DEF_MAX_SVR_CONN;
    c->runas_remcli = 0;
    c->cli_flags = 0;
    c->stats_interval = 6;
    c->br_timeout = 60;
    c->max_lcl_retries = 30;
    c->max_rem_retries = 2;
    c->max_access_time = 0;
    for (MGTI_REM_INFO& r : c->rem_info) {
        r.mgt_port = MGTI_DEF_MGT_PORT;
        r.num_gateways = 0;
        r.rt_word88 = 1;
        r.rt_word92 = 0;
        r.rt_word100 = 0;
        r.rt_byte104 = 0;
        r.auto_start = 0;
        r.use_store_access = 0;
        r.rt_byte107 = 0;
        r.access_mode = MGTI_REM_ACCESS_PUSH;
        r.use_secure_conn = 0;
        r.conn_timeout = DEF_CONN_TIMEOUT;
        for (MGTI_REM_GATEWAY& g : r.gateways)
            g.ip = LOCALHOST_IP;
    }
    for (MGTI_STORE_ACC& a : c->store_acc)
        memset(&a, 0, sizeof(a));
    pextra_cliinfo->not_ready_timeout = DEF_NOT_READY_TIMEOUT;
    pextra_cliinfo->reserved = 0;
}

int Params_cli_exists(const char* ipath) {
    SYS_ASSERT(ipath != NULL);
    char path[PARAMS_MAX_FILE_PATH + 1];
    if (!params_join_path(path, sizeof(path), ipath, PARAMS_CLI_FNAME))
        return 0;
    FILE* pf = fopen(path, "re");
    if (pf == NULL) {
        PARAMS_TRACE_VERBOSE("Cannot open client parameters file path %s for reading\n", path);
        return 0;
    }
    fclose(pf);
    return 1;
}

int Params_cli_read(MGTI_CLI_INFO* pcliinfo, MGTI_EXTRA_CLI_INFO* pextra_cliinfo, int is_client) {
    SYS_ASSERT(pcliinfo != NULL);
    SYS_ASSERT(pextra_cliinfo != NULL);
    char dir[PARAMS_PATH_LEN];
    if (Params_get_path(dir) != 1) {
        PARAMS_TRACE("Cannot get client parameters file path for reading\n");
        return PARAMS_ERR_NOT_FOUND;
    }
    char path[PARAMS_PATH_LEN + sizeof(PARAMS_CLI_FNAME)];
    snprintf(path, sizeof(path), "%s%s", dir, PARAMS_CLI_FNAME);
    FILE* pf = fopen(path, "re");
    if (pf == NULL) {
        PARAMS_TRACE("Cannot open client parameters file path %s for reading\n", path);
        return PARAMS_ERR_NOT_FOUND;
    }
    Sys_set_flags_on_pf(pf);
    const int rc = Params_cli_read_stream(pf, pcliinfo, pextra_cliinfo, is_client);
    fclose(pf);
    return rc;
}

int Params_cli_read_stream(FILE* pf, MGTI_CLI_INFO* pcliinfo, MGTI_EXTRA_CLI_INFO* pextra_cliinfo,
                           int is_client) {
    Params_cli_init(pcliinfo, pextra_cliinfo);
    CliReader rd{pcliinfo, pextra_cliinfo, is_client != 0};
    auto line = std::make_unique<char[]>(PARAMS_LINE_BUF);
    while (fgets(line.get(), PARAMS_LINE_BUF, pf) != NULL) {
        if (strlen(line.get()) <= 1)
            continue;
        rd.ntok = 0;
        char* save = nullptr;
        for (char* t = strtok_r(line.get(), TOKEN_SEPARATORS, &save); t != nullptr && rd.ntok < 16;
             t = strtok_r(nullptr, TOKEN_SEPARATORS, &save))
            rd.tok[rd.ntok++] = t;
        if (rd.ntok < 2) {
            PARAMS_TRACE("Missing tokens in client parameters file entry\n");
            rd.failed = true;
            continue;
        }
        rd.dispatch(rd.tok[0]);
    }
    if (!is_client)
        rd.check_store_access();
    return rd.failed ? PARAMS_ERR_BAD_ENTRY : 1;
}

int Params_cli_write(const MGTI_CLI_INFO* pcliinfo, const MGTI_EXTRA_CLI_INFO* pextra_cliinfo,
                     int is_client) {
    SYS_ASSERT(pcliinfo != NULL);
    SYS_ASSERT(pextra_cliinfo != NULL);
    const MGTI_CLI_INFO* c = pcliinfo;
    char dir[PARAMS_PATH_LEN];
    if (Params_get_path(dir) != 1)
        return PARAMS_ERR_NOT_FOUND;
    char path[PARAMS_MAX_FILE_PATH + 1];
    if (!params_join_path(path, sizeof(path), dir, PARAMS_CLI_FNAME))
        return PARAMS_ERR_NOT_FOUND;
    check_halves(c, is_client);

    // The other half comes from the file as it is now (defaults when there is none).
    auto other = std::make_unique<MGTI_CLI_INFO>();
    MGTI_EXTRA_CLI_INFO other_extra;
    memset(other.get(), 0, sizeof(MGTI_CLI_INFO));
    Params_cli_init(other.get(), &other_extra);
    (void)Params_cli_read(other.get(), &other_extra, !is_client);
    Params_cli_free_tokens(other.get());

    long gid = -1;
    (void)Params_get_install_group(&gid);
    ParamsFileWriter w;
    if (!w.open(path, CLI_PARAMS_FILE_MODE, gid))
        return PARAMS_ERR_NOT_FOUND;

    w.line("update_time       %d\n", int(c->update_time));
    w.line("max_lcl_retries   %d\n", int(c->max_lcl_retries));
    w.line("max_rem_retries   %d\n", int(c->max_rem_retries));
    w.line("max_access_time   %d\n", int(c->max_access_time));
    w.line("max_svr_conn      %d\n", int(c->max_svr_conn));
    w.line("runas_remcli      %d\n", int(c->runas_remcli));
    w.line("br_timeout        %d\n", int(c->br_timeout));
    w.line("stats_interval    %d\n", int(c->stats_interval));
    for (int i = 0; i < c->num_rem_stores; i++)
        write_store(w, &c->rem_info[i]);
    for (int i = 0; i < other->num_rem_stores && i < MGTI_DEF_MAX_REM_STORES; i++) {
        // Only the other half's stores: its reader skipped ours, but a file edited by hand may hold a
        // store of our half that we no longer have.
        if (is_remcli(other->rem_info[i].name) == (is_client != 0))
            continue;
        write_store(w, &other->rem_info[i]);
    }

    SYS_ASSERT(c->num_store_acc <= MGTI_MAX_STORE_ACC_DESCR);
    for (int i = 0; i < c->num_store_acc; i++) {
        const MGTI_STORE_ACC* pacc = &c->store_acc[i];
        if (pacc->kind == MGTI_STORE_ACC_NOTIFY) {
            char cache[MGTI_MAX_CACHE_NAME];
            copy_cut(cache, sizeof(cache), Params_acc_cache_name(pacc));
            w.line("notify_config     %.79s, %s, %d\n", pacc->store_name, cache, int(pacc->override));
        } else if (is_gcp(pacc)) {
            w.line("store_access      %.79s, %s, %.32s, %.32s, %s, %.128s\n", pacc->store_name,
                   access_type_text(pacc->kind), pacc->win_svc, pacc->linux_svc, "<SAF>", pacc->svc_parm[1]);
        } else {
            char joined[PROVIDER_LINE_PARMS + 1];
            size_t used = 0;
            joined[0] = '\0';
            for (int k = 0; k < MGTI_NUM_SVC_PARMS; k++) {
                char prot[PROVIDER_PARM_OUT];
                const int plen = int(strnlen(pacc->svc_parm[k], MGTI_MAX_SVC_PARM - 1));
                const int r = Params_encrypt_pwd(pacc->store_name, ULONG(k), pacc->svc_parm[k], plen, prot,
                                                 sizeof(prot));
                if (r < 0) {
                    PARAMS_TRACE("Error: cannot encode provider parameter %d\n", k);
                    return PARAMS_ERR_WRITE;
                }
                const int n = snprintf(joined + used, sizeof(joined) - used, "%s%s", k > 0 ? ", " : "", prot);
                if (n < 0 || size_t(n) >= sizeof(joined) - used) {
                    PARAMS_TRACE("Error: cannot write provider parameter %d\n", k);
                    return PARAMS_ERR_WRITE;
                }
                used += size_t(n);
            }
            w.line("store_access      %.79s, %s, %.32s, %.32s, %s\n", pacc->store_name,
                   access_type_text(pacc->kind), pacc->win_svc, pacc->linux_svc, joined);
        }
    }
    const MGTI_STORE_ACC* selected = nullptr;
    for (int i = 0; i < c->num_store_acc; i++) {
        const MGTI_STORE_ACC* pacc = &c->store_acc[i];
        if (!is_provider(pacc) || !pacc->selected)
            continue;
        if (selected == nullptr)
            selected = pacc;
        else
            PARAMS_TRACE("Error: multiple store access descriptors are selected; store %s ignored\n",
                         pacc->store_name);
    }
    if (selected != nullptr)
        w.line("selected_store    %.79s\n", selected->store_name);
    if (c->cli_flags & MGTI_CLI_FLAG_ALLOW_STALE_READS)
        w.line("allow_stale_reads %d\n", 1);
    if (c->cli_flags & MGTI_CLI_FLAG_IGNORE_KEY_APPID)
        w.line("ignore_key_appid  %d\n", 1);
    w.line("not_ready_timeout %d\n", int(pextra_cliinfo->not_ready_timeout));

    for (int i = 0; i < c->num_store_acc; i++) {
        const MGTI_STORE_ACC* pacc = &c->store_acc[i];
        if (!is_gcp(pacc))
            continue;
        const char* saf_buf = Params_get_saf_token(pacc);
        if (saf_buf == NULL) {
            // A provider read without its token (a file that named none) is written back as it was read.
            PARAMS_TRACE("Warning: GCP store access provider for store %s has no SAF token\n", pacc->store_name);
            continue;
        }
        auto prot = std::make_unique<char[]>(SAF_MAX_TEXT);
        const int r = Params_encrypt_pwd(pacc->store_name, 0, saf_buf, int(strnlen(saf_buf, SAF_MAX_TOKEN)),
                                         prot.get(), SAF_MAX_TEXT);
        if (r < 0) {
            PARAMS_TRACE("Error: cannot encode GCP SAF for store access provider (store %s) %d\n",
                         pacc->store_name, r);
            return PARAMS_ERR_WRITE;
        }
        if (!w.line("gcp_saf           %.79s, %s\n", pacc->store_name, prot.get())) {
            PARAMS_TRACE("Error: cannot write GCP SAF for store access provider (store %s) %d\n",
                         pacc->store_name, r);
            return PARAMS_ERR_WRITE;
        }
    }
    return w.commit() ? 1 : PARAMS_ERR_WRITE;
}

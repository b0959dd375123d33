// vesk client configuration: the commands that read and change the configuration of the client installation
// itself (the client parameters file): set_cli, the gateways of remote-client access (add, remove, populate),
// the store access providers (add_prov, remove_prov, select, deselect, show_prov), the notify_config
// directives (add_notify, rem_notify) and the printout of all of it (show_remcli). Every refusal and failure
// ends with status 255 after its error line.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/sys_util.h"
#include "tool/vesk_cli.h"

namespace {

const char* const kOnlyRemote = "Error: This command can only be used with remote client installations.";
const char* const kCannotWrite = "Error: Cannot write client parameters file (vesk_client_params.txt).";
const char* const kInvalidArgument = "Error: An invalid argument for this command was entered.";
const char* const kNoAccess = "Error: Cannot access one or more specified remote hosts.";

const char* const kAwsWin = "vesk_aws_adapter.exe";
const char* const kAwsLinux = "vesk_aws_adapter.py";
const char* const kAzureWin = "vesk_azure_adapter.exe";
const char* const kAzureLinux = "null";
const char* const kGcpLinux = "vesk_gcp_adapter.py";
constexpr size_t kMaxParm = MGTI_MAX_SVC_PARM - 1;
constexpr size_t kMaxSafFile = 4096;
constexpr size_t kMaxSafText = 4096; // characters of a provider text (the Base64 of 3072 bytes)

int fail(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    return CLI_EXIT_FAIL;
}

int fail_lib(int rc, uint32_t errval) {
    Cli_print_error(rc, errval);
    return CLI_EXIT_FAIL;
}

// A client record with the credential-file texts the library handed over (they are freed with it).
struct CliRecord {
    std::unique_ptr<MGTI_CLI_INFO> rec = std::make_unique<MGTI_CLI_INFO>();
    MGTI_EXTRA_CLI_INFO extra{};
    ~CliRecord() {
        for (MGTI_STORE_ACC& acc : rec->store_acc) {
            if (acc.kind != MGTI_STORE_ACC_NOTIFY &&
                std::strcmp(acc.win_svc, MGTI_GCP_ADAPTER_WIN_SVC) == 0) {
                char* t = nullptr;
                std::memcpy(&t, acc.svc_parm, sizeof t);
                std::free(t);
            }
        }
    }
    int read(bool remote) {
        return remote ? Climgt_get_rem_client_info(rec.get(), &extra)
                      : Climgt_get_lcl_client_info(rec.get(), &extra);
    }
    int write(bool remote) {
        return remote ? Climgt_set_rem_client_info(rec.get(), &extra)
                      : Climgt_set_lcl_client_info(rec.get(), &extra);
    }
};

bool is_gcp(const MGTI_STORE_ACC& acc) {
    return acc.kind != MGTI_STORE_ACC_NOTIFY && std::strcmp(acc.win_svc, MGTI_GCP_ADAPTER_WIN_SVC) == 0;
}

const char* saf_text(const MGTI_STORE_ACC& acc) {
    const char* t = nullptr;
    std::memcpy(&t, acc.svc_parm, sizeof t);
    return t == nullptr ? "" : t;
}

const char* mode_text(uint8_t kind) {
    return kind == MGTI_STORE_ACC_PRIVATE         ? "private"
           : kind == MGTI_STORE_ACC_PUBLIC_SECURE ? "public_secure"
                                                  : "public";
}

const char* provider_text(const MGTI_STORE_ACC& acc) {
    if (acc.kind != MGTI_STORE_ACC_NOTIFY) {
        if (std::strcmp(acc.win_svc, kAwsWin) == 0)
            return "AWS";
        if (std::strcmp(acc.win_svc, kAzureWin) == 0)
            return "Azure";
        if (std::strcmp(acc.win_svc, MGTI_GCP_ADAPTER_WIN_SVC) == 0)
            return "GCP";
    }
    return "(unknown provider)";
}

// A credential as show_prov prints it: its length and the start of its SHA-256 digest, the form the daemon
// uses for senders that may not see it.
std::string masked(const std::string& secret) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(secret.data(), secret.size(), d, &n, EVP_sha256(), nullptr) != 1 || n < 6)
        return "<hidden: " + std::to_string(secret.size()) + " bytes>";
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (int i = 0; i < 6; i++) {
        h += digits[d[i] >> 4];
        h += digits[d[i] & 15];
    }
    return "<hidden: " + std::to_string(secret.size()) + " bytes, sha256 " + h + ">";
}

// ---- set_cli ----------------------------------------------------------------------------------------------

// One option's rule: where it may be set, its limit and the message of a refusal.
struct SetCliRule {
    uint32_t id;
    int where; // 0 both, 1 local installations only, 2 remote installations only
    uint32_t min, max;
    const char* too_big;
};

const SetCliRule kSetCliRules[] = {
    {CLI_OPT_MAX_LCL_RETRIES, 1, 0, 100, "Error: Client retry parameter exceeds 100."},
    {CLI_OPT_MAX_REM_RETRIES, 2, 0, 100, "Error: Client retry parameter exceeds 100."},
    {CLI_OPT_MAX_ACCESS_TIME, 0, 0, 255, "Error: Client maximum access time exceeds 255 (seconds)."},
    {CLI_OPT_MAX_SVR_CONN, 0, 2, 32, "Error: Client max_svr_conn parameter is not in the range 2-32."},
    {CLI_OPT_USE_SECURE_CONN, 2, 0, 1, "Error: Client use_secure_conn parameter must be 0 or 1."},
    {CLI_OPT_BR_TIMEOUT, 0, 0, 255, "Error: Client backup/restore timeout exceeds 255 (minutes)."},
    {CLI_OPT_STATS_INTERVAL, 0, 0, 255, "Error: Client statistics logging interval exceeds 255 (minutes)."},
    {CLI_OPT_IGNORE_KEY_APPID, 0, 0, 1, "invalid value for ignore_key_appid; should be 0 or 1."},
};

void apply_option(MGTI_CLI_INFO* c, uint32_t id, uint32_t v) {
    switch (id) {
    case CLI_OPT_MAX_LCL_RETRIES:
        c->max_lcl_retries = uint8_t(v);
        break;
    case CLI_OPT_MAX_REM_RETRIES:
        c->max_rem_retries = uint8_t(v);
        break;
    case CLI_OPT_MAX_ACCESS_TIME:
        c->max_access_time = uint8_t(v);
        break;
    case CLI_OPT_MAX_SVR_CONN:
        c->max_svr_conn = uint8_t(v);
        break;
    case CLI_OPT_BR_TIMEOUT:
        c->br_timeout = uint8_t(v);
        break;
    case CLI_OPT_STATS_INTERVAL:
        c->stats_interval = v;
        break;
    default: // ignore_key_appid
        if (v)
            c->cli_flags |= MGTI_CLI_FLAG_IGNORE_KEY_APPID;
        else
            c->cli_flags &= uint8_t(~MGTI_CLI_FLAG_IGNORE_KEY_APPID);
        break;
    }
}

// use_secure_conn lives in the remote-client access entry.
int set_secure_conn(uint32_t v) {
    MGTI_REM_INFO e;
    int rc = Climgt_get_remstore_info(MGTI_REMCLI_STORE_NAME, &e);
    if (rc != 1)
        return fail_lib(rc, Climgt_get_last_errval());
    e.use_secure_conn = uint8_t(v);
    rc = Climgt_set_remstore_info(MGTI_REMCLI_STORE_NAME, &e, 0);
    if (rc != 1) {
        const uint32_t ev = Climgt_get_last_errval();
        return fail_lib(rc, rc == CLIMGT_ERR_BAD_ARGS ? ev : 0);
    }
    return CLI_EXIT_OK;
}

int set_one(const Cli_cmdline& cl, const Cli_opt& o) {
    const SetCliRule* rule = nullptr;
    for (const SetCliRule& r : kSetCliRules)
        if (r.id == o.id)
            rule = &r;
    if (rule == nullptr)
        return fail("Error: This is not a parameter for the set_client command.");
    if (rule->where == 1 && cl.remote)
        return fail("Error: This remote client cannot update local client parameters.");
    if (rule->where == 2 && !cl.remote)
        return fail("Error: This local client cannot update remote client parameters.");
    const uint32_t v = o.value[0];
    if (v < rule->min || v > rule->max)
        return fail(rule->too_big);
    if (o.id == CLI_OPT_USE_SECURE_CONN)
        return set_secure_conn(v);
    CliRecord r;
    int rc = r.read(cl.remote);
    if (rc != 1)
        return fail_lib(rc, Climgt_get_last_errval());
    apply_option(r.rec.get(), o.id, v);
    rc = r.write(cl.remote);
    if (rc != 1) {
        const uint32_t ev = Climgt_get_last_errval();
        return fail_lib(rc, rc == CLIMGT_ERR_BAD_ARGS ? ev : 0);
    }
    return CLI_EXIT_OK;
}

// ---- gateway specifications
// ---------------------------------------------------------------------------------

struct GwySpec {
    uint32_t mgt_port;
    uint32_t addr;
    uint32_t svr_port;
};

// mgt_port,address,svr_port. 1, or the error line printed and 0.
int parse_gwy_spec(const std::string& spec, GwySpec* g) {
    const size_t c1 = spec.find(',');
    const size_t c2 = c1 == std::string::npos ? std::string::npos : spec.find(',', c1 + 1);
    if (c2 == std::string::npos) {
        std::fprintf(stderr, "%s\n", kInvalidArgument);
        return 0;
    }
    const std::string port = spec.substr(0, c1), addr = spec.substr(c1 + 1, c2 - c1 - 1),
                      svr = spec.substr(c2 + 1);
    // Empty parts, a management or server port of 0 and the address 0.0.0.0 name no gateway.
    if (port.empty() || Cli_parse_uint(port.c_str(), true, 65535, &g->mgt_port) != 1) {
        Cli_print_error(CLIMGT_ERR_BAD_PARAM, 41);
        return 0;
    }
    g->addr = Sys_ipval(addr.c_str());
    if (addr.empty() || g->addr == 0xFFFFFFFFu || g->addr == 0) {
        Cli_print_error(CLIMGT_ERR_BAD_PARAM, 37);
        return 0;
    }
    if (svr.empty() || Cli_parse_uint(svr.c_str(), true, 65535, &g->svr_port) != 1) {
        Cli_print_error(CLIMGT_ERR_BAD_PARAM, 42);
        return 0;
    }
    return 1;
}

// After an added gateway: the management port of the access entry follows the one given.
int follow_mgt_port(uint32_t port) {
    MGTI_REM_INFO e;
    if (Climgt_get_remstore_info(MGTI_REMCLI_STORE_NAME, &e) != 1 || e.mgt_port == port)
        return CLI_EXIT_OK;
    e.mgt_port = port;
    int rc = Climgt_set_remstore_info(MGTI_REMCLI_STORE_NAME, &e, 0);
    if (rc == CLIMGT_ERR_CANT_WRITE_PARAMS)
        return fail(kCannotWrite);
    if (rc != 1)
        return fail_lib(rc, Climgt_get_last_errval());
    return CLI_EXIT_OK;
}

// ---- provider specifications
// --------------------------------------------------------------------------------

// Splits at the first comma: the part before it, and the rest after it (npos: no comma).
std::string take_part(std::string* rest) {
    const size_t c = rest->find(',');
    std::string part = rest->substr(0, c);
    *rest = c == std::string::npos ? std::string() : rest->substr(c + 1);
    return part;
}

bool parm_ok(const std::string& p) {
    return !p.empty() && p.size() <= kMaxParm;
}

// The Base64 text (standard alphabet, padded) of a service-account file; empty when the file cannot be read,
// is empty or its text would not fit the 4096 characters of a provider text.
// Each refusal leaves a trace line that says why.
std::string read_saf_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        if (sys_trace_level >= 0)
            Sys_trace_int("vesk.exe: cannot open GCP SAF file path %s for reading\n", path.c_str());
        return "";
    }
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.empty() || bytes.size() > kMaxSafFile) {
        if (sys_trace_level >= 0)
            Sys_trace_int("vesk.exe: GCP SAF file empty or too long\n");
        return "";
    }
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    // A longer text would be cut where provider texts end: the credential would be lost.
    if (n <= 0 || size_t(n) > kMaxSafText) {
        if (sys_trace_level >= 0)
            Sys_trace_int("vesk.exe: cannot encode GCP SAF file\n");
        return "";
    }
    out.resize(size_t(n));
    return out;
}

// store,mode,provider,parameters. 1 with the descriptor filled (saf keeps the GCP text), or the error printed
// and 0.
int parse_prov_spec(const std::string& spec, MGTI_STORE_ACC* acc, std::string* saf) {
    if (std::count(spec.begin(), spec.end(), ',') < 2) {
        std::fprintf(stderr, "%s\n", kInvalidArgument);
        return 0;
    }
    std::string rest = spec;
    const std::string store = take_part(&rest);
    const std::string mode = take_part(&rest);
    const std::string prov = take_part(&rest);
    std::memset(acc, 0, sizeof *acc);
    if (store.empty() || store.size() > MGTI_MAX_STORE_NAME - 1)
        return Cli_print_error(CLIMGT_ERR_BAD_PARAM, 99), 0;
    if (mode == "private")
        acc->kind = MGTI_STORE_ACC_PRIVATE;
    else if (mode == "public")
        acc->kind = MGTI_STORE_ACC_PUBLIC;
    else if (mode == "public_secure")
        acc->kind = MGTI_STORE_ACC_PUBLIC_SECURE;
    else
        return Cli_print_error(CLIMGT_ERR_BAD_PARAM, 107), 0;
    std::snprintf(acc->store_name, sizeof acc->store_name, "%s", store.c_str());
    if (prov == "GCP" || prov == "gcp") {
        const std::string file = take_part(&rest);
        const std::string zone = rest;
        if (!parm_ok(file) || !parm_ok(zone))
            return Cli_print_error(CLIMGT_ERR_BAD_PARAM, 108), 0;
        *saf = read_saf_file(file);
        if (saf->empty())
            return Cli_print_error(CLIMGT_ERR_BAD_PARAM, 108), 0;
        std::snprintf(acc->win_svc, sizeof acc->win_svc, "%s", MGTI_GCP_ADAPTER_WIN_SVC);
        std::snprintf(acc->linux_svc, sizeof acc->linux_svc, "%s", kGcpLinux);
        char* text = saf->data();
        std::memcpy(acc->svc_parm[0], &text, sizeof text);
        std::snprintf(acc->svc_parm[1], sizeof acc->svc_parm[1], "%s", zone.c_str());
        return 1;
    }
    const bool aws = prov == "AWS" || prov == "aws";
    const bool azure = prov == "Azure" || prov == "azure";
    if (!aws && !azure) {
        std::fprintf(stderr, "value = %s\n", prov.c_str());
        return Cli_print_error(CLIMGT_ERR_BAD_PARAM, 106), 0;
    }
    std::string p[MGTI_NUM_SVC_PARMS];
    for (int k = 0; k < MGTI_NUM_SVC_PARMS - 1; k++)
        p[k] = take_part(&rest);
    p[MGTI_NUM_SVC_PARMS - 1] = rest;
    for (const std::string& s : p)
        if (!parm_ok(s))
            return Cli_print_error(CLIMGT_ERR_BAD_PARAM, 108), 0;
    std::snprintf(acc->win_svc, sizeof acc->win_svc, "%s", aws ? kAwsWin : kAzureWin);
    std::snprintf(acc->linux_svc, sizeof acc->linux_svc, "%s", aws ? kAwsLinux : kAzureLinux);
    for (int k = 0; k < MGTI_NUM_SVC_PARMS; k++)
        std::snprintf(acc->svc_parm[k], sizeof acc->svc_parm[k], "%s", p[k].c_str());
    return 1;
}

// The results of a change of the store access providers.
int store_acc_result(int rc) {
    switch (rc) {
    case 1:
        Cli_show_remcli();
        return CLI_EXIT_OK;
    case CLIMGT_ERR_BAD_ARGS:
        return fail("Error: An access provider specfication for the store name was not found.");
    case CLIMGT_ERR_CANT_WRITE_PARAMS:
        return fail(kCannotWrite);
    default:
        return fail_lib(rc, Climgt_get_last_errval());
    }
}

// ---- notify specifications
// ----------------------------------------------------------------------------------

struct NotifySpec {
    std::string store;
    std::string cache;
    uint32_t override_flag;
};

int parse_notify_spec(const Cli_cmdline& cl, NotifySpec* n) {
    if (cl.args.size() != 1) {
        std::fprintf(stderr, "%s\n", kInvalidArgument);
        return 0;
    }
    const std::string& spec = cl.args[0];
    const size_t c1 = spec.find(',');
    if (c1 == std::string::npos || c1 == 0)
        return Cli_print_error(CLIMGT_ERR_BAD_PARAM, c1 == 0 ? 132 : 133), 0;
    n->store = spec.substr(0, std::min<size_t>(c1, MGTI_MAX_STORE_NAME - 1));
    const size_t c2 = spec.find(',', c1 + 1);
    const std::string cache = spec.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    if (cache.empty())
        return Cli_print_error(CLIMGT_ERR_BAD_PARAM, 133), 0;
    n->cache = cache.substr(0, MGTI_MAX_CACHE_NAME - 1);
    const std::string ovr = c2 == std::string::npos ? std::string() : spec.substr(c2 + 1);
    if (ovr.empty() || ovr[0] == '0')
        n->override_flag = 0;
    else if (ovr[0] == '1')
        n->override_flag = 1;
    else
        return Cli_print_error(CLIMGT_ERR_BAD_PARAM, 134), 0;
    return 1;
}

bool notify_matches(const MGTI_STORE_ACC& a, const NotifySpec& n) {
    const char* cache = reinterpret_cast<const char*>(a.svc_parm);
    return a.kind == MGTI_STORE_ACC_NOTIFY &&
           strncmp(a.store_name, n.store.c_str(), MGTI_MAX_STORE_NAME - 1) == 0 &&
           strncmp(cache, n.cache.c_str(), MGTI_MAX_CACHE_NAME - 1) == 0;
}

} // namespace

// ---- Commands
// ----------------------------------------------------------------------------------------------

void Cli_show_remcli() {
    MGTI_REM_INFO e;
    if (Climgt_get_remstore_info(MGTI_REMCLI_STORE_NAME, &e) != 1)
        return;
    std::printf("\n%s\n\n", "Remote client access configuration and parameters:");
    std::printf("%s %u\n", "default mgt_port:      ", e.mgt_port);
    std::printf("%s %u\n", "encrypt if gwys spec:  ", unsigned(e.use_secure_conn));
    CliRecord r;
    const bool have = r.read(true) == 1;
    if (have) {
        const MGTI_CLI_INFO& c = *r.rec;
        std::printf("%s %u\n", "max. remote retries:   ", unsigned(c.max_rem_retries));
        std::printf("%s %u\n", "max. access time (s):  ", unsigned(c.max_access_time));
        std::printf("%s %u\n", "max. server conn.:     ", unsigned(c.max_svr_conn));
        std::printf("%s %u\n", "bkp/rst timeout (min): ", unsigned(c.br_timeout));
        std::printf("%s %u\n", "stats interval (min):  ", unsigned(c.stats_interval));
        std::printf("%s %u\n", "not rdy timeout (sec): ", r.extra.not_ready_timeout);
    }
    for (uint32_t k = 0; k < e.num_gateways && k < MGTI_OLD_MAX_REM_GATEWAYS; k++)
        std::printf("%s %s, %u\n", "service gateway(s):    ", Sys_ipstr(e.gateways[k].ip),
                    e.gateways[k].svr_port);
    const char* selected = "(none)";
    for (uint32_t j = 0; have && j < r.rec->num_store_acc && j < MGTI_MAX_STORE_ACC_DESCR; j++) {
        const MGTI_STORE_ACC& a = r.rec->store_acc[j];
        if (is_gcp(a))
            std::printf("%s %s,%s,%s,%s,%s\n", "access provider:       ", a.store_name, mode_text(a.kind),
                        provider_text(a), "<SAF token>", a.svc_parm[1]);
        else
            std::printf("%s %s,%s,%s,%s,%s,%s,%s\n", "access provider:       ", a.store_name,
                        a.kind == MGTI_STORE_ACC_NOTIFY ? "public" : mode_text(a.kind), provider_text(a),
                        a.svc_parm[0], a.svc_parm[1], a.svc_parm[2], a.svc_parm[3]);
        if (a.kind != MGTI_STORE_ACC_NOTIFY && a.selected)
            selected = a.store_name;
    }
    std::printf("%s %s\n", "selected store:        ", selected);
    std::printf("\n");
}

int Cli_set_cli(const Cli_cmdline& cl) {
    for (const Cli_opt& o : cl.opts) {
        int st = set_one(cl, o);
        if (st != CLI_EXIT_OK)
            return st;
    }
    return CLI_EXIT_OK;
}

int Cli_add_remove_gwy(const Cli_cmdline& cl) {
    if (cl.args.empty())
        return fail("Error: No gateway address was specified.");
    GwySpec g;
    if (!parse_gwy_spec(cl.args[0], &g))
        return CLI_EXIT_FAIL;
    MGTI_REM_GATEWAY gw{};
    gw.ip = g.addr;
    gw.svr_port = g.svr_port;
    const bool add = cl.code == CLI_ADD;
    int rc = Climgt_set_gateway_info(MGTI_REMCLI_STORE_NAME, &gw, add ? 0 : 1);
    switch (rc) {
    case 1:
        break;
    case CLIMGT_ERR_NOT_FOUND:
        return fail(kOnlyRemote);
    case CLIMGT_ERR_CANT_WRITE_PARAMS:
        return fail(kCannotWrite);
    case CLIMGT_ERR_GWY_NOT_FOUND:
        if (!add)
            return fail("Error: The gateway address was not found.");
        [[fallthrough]];
    default:
        return fail_lib(rc, Climgt_get_last_errval());
    }
    if (add && follow_mgt_port(g.mgt_port) != CLI_EXIT_OK)
        return CLI_EXIT_FAIL;
    Cli_show_remcli();
    return CLI_EXIT_OK;
}

int Cli_populate(const Cli_cmdline& cl) {
    (void)cl;
    int rc = Climgt_cli_cmd(MGTI_CLI_CMD_POPULATE, MGTI_REMCLI_STORE_NAME);
    switch (rc) {
    case 1:
        Cli_show_remcli();
        return CLI_EXIT_OK;
    case CLIMGT_ERR_NOT_FOUND:
        return fail(kOnlyRemote);
    case CLIMGT_ERR_CANT_WRITE_PARAMS:
        return fail(kCannotWrite);
    case CLIMGT_ERR_REMOTE_UNREACHABLE:
        return fail(kNoAccess);
    default:
        return fail_lib(rc, Climgt_get_last_errval());
    }
}

int Cli_add_prov(const Cli_cmdline& cl) {
    if (!cl.remote)
        return fail(kOnlyRemote);
    if (cl.args.empty())
        return fail("Error: An access provider specification was not supplied.");
    MGTI_STORE_ACC acc;
    std::string saf;
    if (!parse_prov_spec(cl.args[0], &acc, &saf))
        return CLI_EXIT_FAIL;
    return store_acc_result(Climgt_set_store_acc_info(acc.store_name, &acc, MGTI_STORE_ACC_OP_ADD));
}

int Cli_store_acc_cmd(const Cli_cmdline& cl) {
    if (cl.code != CLI_DESELECT && !cl.remote)
        return fail(kOnlyRemote);
    if (cl.args.empty())
        return fail("Error: The access provider's store name was not supplied.");
    const int op = cl.code == CLI_REMOVE_PROV ? MGTI_STORE_ACC_OP_REMOVE
                   : cl.code == CLI_SELECT    ? MGTI_STORE_ACC_OP_SELECT
                                              : MGTI_STORE_ACC_OP_DESELECT;
    return store_acc_result(Climgt_set_store_acc_info(cl.args[0].c_str(), nullptr, op));
}

int Cli_show_prov(const Cli_cmdline& cl) {
    if (Climgt_init_ex(0) != 1)
        return CLI_EXIT_FAIL;
    CliRecord r;
    int rc = r.read(true);
    if (rc != 1) {
        Climgt_cleanup();
        return 1; // show_prov ends with 1 whether or not there was anything to print
    }
    const std::string& want = cl.args[0];
    for (uint32_t j = 0; j < r.rec->num_store_acc && j < MGTI_MAX_STORE_ACC_DESCR; j++) {
        const MGTI_STORE_ACC& a = r.rec->store_acc[j];
        if (a.kind == MGTI_STORE_ACC_NOTIFY || strncmp(a.store_name, want.c_str(), 32) != 0)
            continue;
        if (is_gcp(a))
            std::printf("%s\t%s, %s, %s, %s, %s, %s\n", "store_access", a.store_name, mode_text(a.kind),
                        a.win_svc, a.linux_svc, masked(saf_text(a)).c_str(), a.svc_parm[1]);
        else
            std::printf("%s\t%s, %s, %s, %s, %s, %s, %s, %s\n", "store_access", a.store_name,
                        mode_text(a.kind), a.win_svc, a.linux_svc, a.svc_parm[0], a.svc_parm[1],
                        a.svc_parm[2], a.svc_parm[3]);
    }
    std::fflush(stdout);
    Climgt_cleanup();
    return 1;
}

int Cli_add_rem_notify(const Cli_cmdline& cl) {
    NotifySpec n;
    if (!parse_notify_spec(cl, &n))
        return CLI_EXIT_FAIL;
    CliRecord r;
    int rc = r.read(cl.remote);
    if (rc != 1)
        return fail_lib(rc, Climgt_get_last_errval());
    MGTI_CLI_INFO& c = *r.rec;
    if (c.num_store_acc > MGTI_MAX_STORE_ACC_DESCR - 1)
        return fail("Error: cannot save notify_config directive; no available slots");
    int found = -1;
    for (int j = 0; j < c.num_store_acc && found < 0; j++)
        if (notify_matches(c.store_acc[j], n))
            found = j;
    if (cl.code == CLI_ADD_NOTIFY) {
        if (found < 0) {
            found = c.num_store_acc++;
            MGTI_STORE_ACC& a = c.store_acc[found];
            std::memset(&a, 0, sizeof a);
            a.kind = MGTI_STORE_ACC_NOTIFY;
            std::snprintf(a.store_name, sizeof a.store_name, "%s", n.store.c_str());
            std::memcpy(reinterpret_cast<char*>(a.svc_parm), n.cache.c_str(), n.cache.size() + 1);
        }
        c.store_acc[found].override = n.override_flag;
    } else {
        if (found < 0)
            return fail("Error: selected notify_config directive not found");
        const int last = c.num_store_acc - 1;
        if (found != last)
            c.store_acc[found] = c.store_acc[last];
        std::memset(&c.store_acc[last], 0, sizeof(MGTI_STORE_ACC));
        c.num_store_acc--;
    }
    rc = r.write(cl.remote);
    if (rc != 1) {
        const uint32_t ev = Climgt_get_last_errval();
        return fail_lib(rc, rc == CLIMGT_ERR_BAD_ARGS ? ev : 0);
    }
    return CLI_EXIT_OK;
}

int Cli_show_remcli_cmd(const Cli_cmdline& cl) {
    (void)cl;
    Cli_show_remcli();
    return CLI_EXIT_OK;
}

// start_repl, sync_repl, stop_repl, test_repl <store>: replication to a remote store of the daemon's client
// parameters, started (with a synchronisation of what the store holds), stopped or tested for the whole
// store through the group's replication object.
int Cli_repl_cmd(const Cli_cmdline& cl) {
    if (cl.args.empty())
        return fail("Error: No remote store was specified.");
    const uint32_t cmd = cl.code == CLI_START_REPL  ? MGTI_CLI_CMD_START
                         : cl.code == CLI_SYNC_REPL ? MGTI_CLI_CMD_START_SYNC
                         : cl.code == CLI_STOP_REPL ? MGTI_CLI_CMD_STOP
                                                    : MGTI_CLI_CMD_TEST;
    const int rc = Climgt_cli_cmd(cmd, cl.args[0].c_str());
    if (rc == 1) {
        std::printf("Done.\n");
        return CLI_EXIT_OK;
    }
    return fail_lib(rc, Climgt_get_last_errval());
}

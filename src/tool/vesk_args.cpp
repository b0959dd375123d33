// vesk command line: the command words, the forms of their arguments, targets and the option table, and the
// check of a whole command line before anything is sent. Tools and scripts rely on the parsing's habits:
// one trailing comma is dropped from the command word and from each option, an option's value is everything
// after its first "=", an empty value reads as 0, and "All" is not the word for all hosts.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/sys_util.h"
#include "tool/vesk_cli.h"

namespace {

// ---- Command words ---------------------------------------------------------------------------------------

struct Cli_word {
    const char* word;
    int code;
    bool extended;
};

const Cli_word kWords[] = {
    {"help", CLI_HELP, false},
    {"?", CLI_HELP, false},
    {"help_all", CLI_HELP_ALL, false},
    {"query", CLI_QUERY, false},
    {"show", CLI_SHOW, false},
    {"db", CLI_DB, false},
    {"set", CLI_SET, false},
    {"set_cli", CLI_SET_CLI, false},
    {"connect", CLI_CONNECT, false},
    {"disconnect", CLI_DISCONNECT, false},
    {"create_group", CLI_CREATE_GROUP, false},
    {"add_host", CLI_ADD_HOST, false},
    {"remove_host", CLI_REMOVE_HOST, false},
    {"join", CLI_JOIN, false},
    {"join_wait", CLI_JOIN_WAIT, false},
    {"leave", CLI_LEAVE, false},
    {"leave_wait", CLI_LEAVE_WAIT, false},
    {"restart", CLI_RESTART, false},
    {"restart_now", CLI_RESTART_NOW, false},
    {"wait", CLI_WAIT, false},
    {"clear", CLI_CLEAR, false},
    {"test", CLI_TEST, false},
    {"add", CLI_ADD, false},
    {"remove", CLI_REMOVE, false},
    {"populate", CLI_POPULATE, false},
    {"show_ns", CLI_SHOW_NS, false},
    {"list_names", CLI_SHOW_NS, false},
    {"show_ns_ext", CLI_SHOW_NS, true},
    {"backup", CLI_BACKUP, false},
    {"backup_ext", CLI_BACKUP, true},
    {"restore", CLI_RESTORE, false},
    {"restore_ext", CLI_RESTORE, true},
    {"cancel_br", CLI_CANCEL_BR, false},
    {"log_stats", CLI_LOG_STATS, false},
    {"set_ns_auth", CLI_SET_NS_AUTH, false},
    {"clear_ns_auth", CLI_CLEAR_NS_AUTH, false},
    {"show_ns_auth", CLI_SHOW_NS_AUTH, false},
    {"set_user_auth", CLI_SET_USER_AUTH, false},
    {"clear_user_auth", CLI_CLEAR_USER_AUTH, false},
    {"show_user_auth", CLI_SHOW_USER_AUTH, false},
    {"login_ext", CLI_LOGIN_EXT, false},
    {"force_relogin", CLI_FORCE_RELOGIN, false},
    {"show_logins", CLI_SHOW_LOGINS, false},
    {"show_region_map", CLI_SHOW_REGION_MAP, false},
    {"add_prov", CLI_ADD_PROV, false},
    {"remove_prov", CLI_REMOVE_PROV, false},
    {"select", CLI_SELECT, false},
    {"deselect", CLI_DESELECT, false},
    {"show_remcli", CLI_SHOW_REMCLI, false},
    {"show_prov", CLI_SHOW_PROV, false},
    {"show_clients", CLI_SHOW_CLIENTS, false},
    {"show_ds", CLI_SHOW_DS, false},
    {"show_datasets", CLI_SHOW_DS, false},
    {"remove_ds", CLI_REMOVE_DS, false},
    {"remove_datasets", CLI_REMOVE_DS, false},
    {"gen_keypair", CLI_GEN_KEYPAIR, false},
    {"show_ig", CLI_SHOW_IG, false},
    {"stop_ig", CLI_STOP_IG, false},
    {"free_mem", CLI_FREE_MEM, false},
    {"start_ig", CLI_START_IG, false},
    {"post_dt", CLI_POST_DT, false},
    {"add_notify", CLI_ADD_NOTIFY, false},
    {"rem_notify", CLI_REM_NOTIFY, false},
    {"start_repl", CLI_START_REPL, false},
    {"sync_repl", CLI_SYNC_REPL, false},
    {"stop_repl", CLI_STOP_REPL, false},
    {"test_repl", CLI_TEST_REPL, false},
};

// How the words after the command word are read.
enum Form {
    kFormTarget,  // an optional target; `set` then takes options
    kFormOptions, // options
    kFormOneWord, // exactly one further word, kept for the command
    kFormAddress, // exactly one group host address
    kFormItem,    // one id or "all"
    kFormNone,    // nothing further
    kFormSpecial, // help, db, start_ig, post_dt, show_prov
};

Form form_of(int code) {
    switch (code) {
    case CLI_HELP_ALL:
    case CLI_QUERY:
    case CLI_SHOW:
    case CLI_SET:
    case CLI_DISCONNECT:
    case CLI_JOIN:
    case CLI_JOIN_WAIT:
    case CLI_LEAVE:
    case CLI_LEAVE_WAIT:
    case CLI_RESTART:
    case CLI_RESTART_NOW:
    case CLI_WAIT:
    case CLI_CLEAR:
    case CLI_TEST:
    case CLI_POPULATE:
    case CLI_LOG_STATS:
    case CLI_SHOW_REMCLI:
    case CLI_GEN_KEYPAIR:
    case CLI_SHOW_IG:
        return kFormTarget;
    case CLI_SET_CLI:
    case CLI_BACKUP:
    case CLI_RESTORE:
    case CLI_SET_NS_AUTH:
    case CLI_CLEAR_NS_AUTH:
    case CLI_SHOW_NS_AUTH:
    case CLI_SET_USER_AUTH:
    case CLI_CLEAR_USER_AUTH:
    case CLI_SHOW_USER_AUTH:
    case CLI_LOGIN_EXT:
    case CLI_FORCE_RELOGIN:
    case CLI_SHOW_LOGINS:
        return kFormOptions;
    case CLI_ADD:
    case CLI_REMOVE:
    case CLI_ADD_PROV:
    case CLI_REMOVE_PROV:
    case CLI_SELECT:
    case CLI_DESELECT:
    case CLI_ADD_NOTIFY:
    case CLI_REM_NOTIFY:
    case CLI_START_REPL:
    case CLI_SYNC_REPL:
    case CLI_STOP_REPL:
    case CLI_TEST_REPL:
        return kFormOneWord;
    case CLI_ADD_HOST:
    case CLI_REMOVE_HOST:
        return kFormAddress;
    case CLI_REMOVE_DS:
    case CLI_STOP_IG:
        return kFormItem;
    case CLI_HELP:
    case CLI_DB:
    case CLI_START_IG:
    case CLI_POST_DT:
    case CLI_SHOW_PROV:
        return kFormSpecial;
    default:
        return kFormNone;
    }
}

bool is_br(int code) {
    return code >= CLI_BACKUP && code <= CLI_CANCEL_BR;
}

bool is_auth(int code) {
    return code >= CLI_SET_NS_AUTH && code <= CLI_SHOW_LOGINS;
}

// The management-mode letters of `db`, in mode order 1..12, 14..16.
const char kDbLetters[] = "hHPMRAFSVLDnspm";

const char* const kInvalidArgument = "Error: An invalid argument for this command was entered.";
const char* const kInvalidAddress = "Error: The specified IP address has an invalid format.";
const char* const kMissing = "Error: missing parameter(s)";
const char* const kTooMany = "Error: too many parameters";

int fail(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    return CLI_PARSE_FAIL;
}

// ---- Options
// -------------------------------------------------------------------------------------------------

enum Kind {
    kAddr,       // a dotted address
    kMask,       // an address, or the all-ones mask written either way
    kGwyAddr,    // an address, or 255.255.255.255
    kBool,       // true, false, 0 or 1
    kUint,       // an unsigned number within min..max
    kFactory,    // 0, or a factory code
    kText,       // a text
    kDefName,    // empty or boolean
    kAllNames,   // empty, true or 1
    kGlobalName, // empty, true or 1
    kMaxLen,     // megabytes
    kMethod,     // default or custom
    kPerm,       // r or rw
};

// What an option names in the backup/restore and authorization records.
enum Target { kNoTarget, kName, kPath, kId, kUser, kOverwrite, kTimeout };

struct Cli_option {
    const char* names[2];
    uint32_t id;
    Kind kind;
    uint32_t min, max;
    uint32_t errval; // the reason a bad value is reported with (0: no check)
    Target target;
};

// In the order in which names are compared.
const Cli_option kOptions[] = {
    {{"net_interface"}, CLI_OPT_NET_INTERFACE, kAddr, 0, 0, 12, kNoTarget},
    {{"subnet_mask"}, CLI_OPT_SUBNET_MASK, kMask, 0, 0, 2, kNoTarget},
    {{"use_multicast"}, CLI_OPT_USE_MULTICAST, kBool, 0, 1, 98, kNoTarget},
    {{"mcast_ip", "disc_id"}, CLI_OPT_MCAST_IP, kAddr, 0, 0, 3, kNoTarget},
    {{"int_port"}, CLI_OPT_INT_PORT, kUint, 0, 65535, 47, kNoTarget},
    {{"svr_port"}, CLI_OPT_SVR_PORT, kUint, 0, 65535, 4, kNoTarget},
    {{"mgt_port", "disc_port"}, CLI_OPT_MGT_PORT, kUint, 0, 65535, 5, kNoTarget},
    {{"store_weight"}, CLI_OPT_STORE_WEIGHT, kUint, 0, 0xFFFFFFFF, 7, kNoTarget},
    {{"auto_join"}, CLI_OPT_AUTO_JOIN, kBool, 0, 1, 8, kNoTarget},
    {{"auto_npf"}, CLI_OPT_AUTO_NPF, kBool, 0, 1, 118, kNoTarget},
    {{"hash_tbl_factor"}, CLI_OPT_HASH_TBL_FACTOR, kUint, 1, 4, 119, kNoTarget},
    {{"lock_timeout"}, CLI_OPT_LOCK_TIMEOUT, kUint, 10, 120, 120, kNoTarget},
    {{"accept_secure"}, CLI_OPT_ACCEPT_SECURE, kBool, 0, 1, 111, kNoTarget},
    {{"disable_perf_ctrs"}, CLI_OPT_DISABLE_PERF_CTRS, kBool, 0, 1, 121, kNoTarget},
    {{"throttle_loadbal"}, CLI_OPT_THROTTLE_LOADBAL, kBool, 0, 1, 122, kNoTarget},
    {{"disable_lstats"}, CLI_OPT_DISABLE_LSTATS, kBool, 0, 1, 124, kNoTarget},
    {{"disable_vmstats"}, CLI_OPT_DISABLE_VMSTATS, kBool, 0, 1, 125, kNoTarget},
    {{"disable_allcontig"}, CLI_OPT_DISABLE_ALLCONTIG, kBool, 0, 1, 126, kNoTarget},
    {{"enable_lornopt"}, CLI_OPT_ENABLE_LORNOPT, kBool, 0, 1, 127, kNoTarget},
    {{"ignore_key_appid"}, CLI_OPT_IGNORE_KEY_APPID, kBool, 0, 1, 128, kNoTarget},
    {{"disable_pings"}, CLI_OPT_DISABLE_PINGS, kBool, 0, 1, 130, kNoTarget},
    {{"enable_statslog"}, CLI_OPT_ENABLE_STATSLOG, kBool, 0, 1, 131, kNoTarget},
    {{"enable_nowait"}, CLI_OPT_ENABLE_NOWAIT, kBool, 0, 1, 135, kNoTarget},
    {{"restart_on_delay"}, CLI_OPT_RESTART_ON_DELAY, kBool, 0, 1, 129, kNoTarget},
    {{"startup_delay"}, CLI_OPT_STARTUP_DELAY, kUint, 0, 255, 110, kNoTarget},
    {{"query_index_mode"}, CLI_OPT_QUERY_INDEX_MODE, kUint, 0, 2, 92, kNoTarget},
    {{"max_memory"}, CLI_OPT_MAX_MEMORY, kUint, 0, 0xFFFFFFFF, 26, kNoTarget},
    {{"max_cache"}, CLI_OPT_MAX_CACHE, kUint, 0, 0xFFFFFFFF, 27, kNoTarget},
    {{"net_perf_factor"}, CLI_OPT_NET_PERF_FACTOR, kUint, 0, 0xFFFFFFFF, 28, kNoTarget},
    {{"max_event_tries"}, CLI_OPT_MAX_EVENT_TRIES, kUint, 0, 0xFFFFFFFF, 29, kNoTarget},
    {{"factory_param"}, CLI_OPT_FACTORY_PARAM, kFactory, 0, 0, 30, kNoTarget},
    {{"lru_threshold"}, CLI_OPT_LRU_THRESHOLD, kUint, 1, 100, 31, kNoTarget},
    {{"repl_threshold"}, CLI_OPT_REPL_THRESHOLD, kUint, 0, 100, 40, kNoTarget},
    {{"gateway_ip"}, CLI_OPT_GATEWAY_IP, kGwyAddr, 0, 0, 37, kNoTarget},
    {{"secure_svr_port", "gateway_port"}, CLI_OPT_SECURE_SVR_PORT, kUint, 0, 65535, 38, kNoTarget},
    {{"secure_mgt_port", "gateway_mgt_port"}, CLI_OPT_SECURE_MGT_PORT, kUint, 0, 65535, 109, kNoTarget},
    {{"max_replicas"}, CLI_OPT_MAX_REPLICAS, kUint, 1, 2, 45, kNoTarget},
    {{"max_client_cache"}, CLI_OPT_MAX_CLIENT_CACHE, kUint, 0, 0xFFFFFFFF, 48, kNoTarget},
    {{"max_lcl_retries"}, CLI_OPT_MAX_LCL_RETRIES, kUint, 0, 0xFFFFFFFF, 43, kNoTarget},
    {{"max_rem_retries"}, CLI_OPT_MAX_REM_RETRIES, kUint, 0, 0xFFFFFFFF, 44, kNoTarget},
    {{"use_secure_conn"}, CLI_OPT_USE_SECURE_CONN, kUint, 0, 0xFFFFFFFF, 112, kNoTarget},
    {{"max_access_time"}, CLI_OPT_MAX_ACCESS_TIME, kUint, 0, 0xFFFFFFFF, 46, kNoTarget},
    {{"max_svr_conn"}, CLI_OPT_MAX_SVR_CONN, kUint, 0, 0xFFFFFFFF, 49, kNoTarget},
    {{"br_timeout"}, CLI_OPT_BR_TIMEOUT, kUint, 0, 0xFFFFFFFF, 114, kNoTarget},
    {{"stats_interval"}, CLI_OPT_STATS_INTERVAL, kUint, 0, 0xFFFFFFFF, 123, kNoTarget},
    {{"id"}, CLI_OPT_TEXT, kText, 0, 0, 0, kId},
    {{"name"}, CLI_OPT_TEXT, kText, 0, 0, 0, kName},
    {{"def_name"}, CLI_OPT_TEXT, kDefName, 0, 0, 76, kName},
    {{"all_names"}, CLI_OPT_TEXT, kAllNames, 0, 0, 93, kName},
    {{"global_name"}, CLI_OPT_TEXT, kGlobalName, 0, 0, 93, kName},
    {{"path"}, CLI_OPT_TEXT, kText, 0, 0, 0, kPath},
    {{"max_len"}, CLI_OPT_TEXT, kMaxLen, 0, 0xFFFFFFFF, 77, kNoTarget},
    {{"overwrite"}, CLI_OPT_TEXT, kBool, 0, 1, 78, kOverwrite},
    {{"user"}, CLI_OPT_TEXT, kText, 0, 0, 0, kUser},
    {{"method"}, CLI_OPT_TEXT, kMethod, 0, 0, 80, kNoTarget},
    {{"permissions", "perm"}, CLI_OPT_TEXT, kPerm, 0, 0, 83, kNoTarget},
    {{"timeout"}, CLI_OPT_TEXT, kUint, 1, 65535, 94, kTimeout},
};

const Cli_option* find_option(const std::string& name) {
    for (const Cli_option& o : kOptions)
        for (const char* n : o.names)
            if (n != nullptr && name == n)
                return &o;
    return nullptr;
}

// A factory code: 0, or 0x5B in the top byte with each of the fields at bits 0-4 and 10-14 0 or 5..30.
bool factory_code_ok(uint32_t v) {
    if (v == 0)
        return true;
    auto field_ok = [](uint32_t f) { return f == 0 || (f >= 5 && f <= 30); };
    return (v >> 24) == 0x5B && field_ok(v & 0x1F) && field_ok((v >> 10) & 0x1F);
}

// Converts an option's value; false for a value its row refuses.
bool convert_value(const Cli_option& o, const char* value, uint32_t* out) {
    uint32_t v = 0;
    switch (o.kind) {
    case kMask:
        if (strcmp(value, "255.255.255.255") == 0 || strcmp(value, "0xFF, 0xFF, 0xFF, 0xFF") == 0) {
            *out = 0xFFFFFFFF;
            return true;
        }
        [[fallthrough]];
    case kAddr:
        v = Sys_ipval(value);
        *out = v;
        return v != 0xFFFFFFFF;
    case kGwyAddr:
        v = Sys_ipval(value);
        *out = v;
        return v != 0xFFFFFFFF || strcmp(value, "255.255.255.255") == 0;
    case kBool:
        return Cli_parse_bool(value, out) == 1;
    case kUint:
    case kMaxLen:
        return Cli_parse_uint(value, o.min > 0, o.max, out) == 1 && *out >= o.min;
    case kFactory:
        return Cli_parse_uint(value, false, 0xFFFFFFFF, out) == 1 && factory_code_ok(*out);
    case kDefName:
        return value[0] == '\0' || Cli_parse_bool(value, out) == 1;
    case kAllNames:
    case kGlobalName:
        return value[0] == '\0' || (Cli_parse_bool(value, out) == 1 && *out == 1);
    case kMethod:
        *out = strcmp(value, "default") == 0 ? 1 : strcmp(value, "custom") == 0 ? 2 : 0;
        return *out != 0;
    case kPerm:
        *out = strcmp(value, "r") == 0 ? 1 : strcmp(value, "rw") == 0 ? 3 : 0;
        return *out != 0;
    case kText:
        return true;
    }
    return false;
}

// Backup/restore options go into the backup/restore record.
void store_br(const Cli_option& o, const char* value, uint32_t v, Cli_br_args* br) {
    switch (o.kind) {
    case kDefName:
        br->app_select = 1;
        br->app_name = nullptr;
        return;
    case kAllNames:
        br->app_select = 0;
        br->app_name = nullptr;
        return;
    case kMaxLen:
        br->use_max_file_len = 1;
        br->max_file_len = uint64_t(v) * 1048576u;
        return;
    default:
        break;
    }
    switch (o.target) {
    case kName:
        if (o.kind == kText) {
            br->app_select = 2;
            // The Redis objects are the namespace of the Redis-protocol support.
            br->app_name = strncmp(value, "redis-only", 10) == 0 ? CLI_APPNAME_RESP : value;
        }
        break;
    case kPath:
        br->dir_path = value;
        break;
    case kId:
        br->file_id = value;
        break;
    case kOverwrite:
        br->overwrite = uint8_t(v);
        break;
    default:
        break;
    }
}

// Authorization options go into the authorization record.
void store_auth(const Cli_option& o, const char* value, uint32_t v, Cli_auth_opts* a) {
    switch (o.kind) {
    case kDefName:
        a->name_given = 1;
        a->app_name = CLI_APPNAME_DEFAULT;
        return;
    case kAllNames:
        a->name_given = 1;
        a->app_name = nullptr;
        return;
    case kGlobalName:
        a->name_given = 1;
        a->app_name = CLI_APPNAME_GLOBAL;
        return;
    case kMethod:
        a->method_given = 1;
        a->method = v;
        return;
    case kPerm:
        a->perm_given = 1;
        a->permissions = v;
        return;
    default:
        break;
    }
    switch (o.target) {
    case kName:
        a->name_given = 1;
        a->app_name = value;
        break;
    case kPath:
        a->path_given = 1;
        a->path = value;
        break;
    case kUser:
        a->user_given = 1;
        a->user_name = value;
        break;
    case kTimeout:
        a->timeout_given = 1;
        a->timeout_min = v;
        break;
    default:
        break;
    }
}

// Step 6: every remaining word is an option. The value points into the word, which lives as long as the
// command line.
int parse_options(const std::vector<std::string>& words, size_t first, Cli_cmdline* cl) {
    // The records point into these words, which live as long as the command line and are not added to.
    std::vector<std::string>& kept = cl->optwords;
    kept.assign(words.begin() + long(first), words.end());
    if (kept.size() > CLI_MAX_OPTS)
        return fail(kTooMany);
    for (std::string& w : kept) {
        Cli_strip_comma(w);
        size_t start = w.find_first_not_of('=');
        if (start == std::string::npos)
            return fail(kInvalidArgument);
        size_t eq = w.find('=', start);
        std::string name = w.substr(start, eq == std::string::npos ? std::string::npos : eq - start);
        const char* value = eq == std::string::npos ? "" : w.c_str() + eq + 1;
        for (char& ch : name)
            ch = char(tolower(static_cast<unsigned char>(ch)));
        const Cli_option* o = find_option(name);
        if (o == nullptr) {
            std::fprintf(stderr, "%s: %s\n", "Error: The following parameter is not recognized",
                         name.c_str());
            return CLI_PARSE_FAIL;
        }
        uint32_t v = 0;
        if (!convert_value(*o, value, &v)) {
            Cli_print_error(CLIMGT_ERR_BAD_PARAM, o->errval);
            return CLI_PARSE_FAIL;
        }
        Cli_opt rec{};
        rec.id = o->id;
        if (o->id == CLI_OPT_TEXT) {
            if (is_br(cl->code))
                store_br(*o, value, v, &cl->br);
            else if (is_auth(cl->code))
                store_auth(*o, value, v, &cl->auth);
        } else {
            rec.value[0] = v;
        }
        cl->opts.push_back(rec);
    }
    return CLI_PARSE_RUN;
}

// A target word: all hosts for "all" or "ALL", else a dotted address other than 0.0.0.0.
bool parse_target(const std::string& word, uint32_t* target) {
    if (word == "all" || word == "ALL") {
        *target = MGTI_ALL_HOSTS;
        return true;
    }
    uint32_t v = Sys_ipval(word.c_str());
    // 255.255.255.255 converts to the error value; 0.0.0.0 names no host.
    if (v == 0xFFFFFFFF || v == 0)
        return false;
    *target = v;
    return true;
}

int parse_special(const std::vector<std::string>& w, Cli_cmdline* cl) {
    switch (cl->code) {
    case CLI_HELP:
        return CLI_PARSE_USAGE;
    case CLI_DB: {
        const char* p = w.size() == 2 && w[1].size() == 1 ? strchr(kDbLetters, w[1][0]) : nullptr;
        if (p == nullptr || *p == '\0')
            return CLI_PARSE_USAGE;
        uint32_t i = uint32_t(p - kDbLetters);
        cl->db_mode = i < 12 ? i + 1 : i + 2; // mode 13 has no letter
        return CLI_PARSE_RUN;
    }
    case CLI_START_IG:
        if (w[1] != "node") {
            std::fprintf(stderr,
                         "Error: unsupport invocation-grid type; must be \"node\"; user supplied \"%s\"\n",
                         w[1].c_str());
            return CLI_PARSE_FAIL;
        }
        if (w.size() < 4)
            return fail(kMissing);
        if (w.size() > 5)
            return fail(kTooMany);
        cl->args.assign(w.begin() + 1, w.end());
        return CLI_PARSE_RUN;
    case CLI_POST_DT:
        if (w.size() < 4)
            return fail(kMissing);
        if (w.size() > 4)
            return fail(kTooMany);
        cl->args.assign(w.begin() + 1, w.end());
        return CLI_PARSE_RUN;
    default: // show_prov: exactly one store name
        if (w.size() != 2)
            return CLI_PARSE_FAIL;
        cl->args.push_back(w[1]);
        return CLI_PARSE_RUN;
    }
}

// Step 5: the words after the command word, by the command's form.
int parse_further(std::vector<std::string> w, Cli_cmdline* cl) {
    Cli_strip_comma(w[1]);
    switch (form_of(cl->code)) {
    case kFormSpecial:
        return parse_special(w, cl);
    case kFormAddress: {
        if (w.size() != 2)
            return fail(kInvalidArgument);
        uint32_t v = Sys_ipval(w[1].c_str());
        if (v == 0xFFFFFFFF)
            return fail(kInvalidAddress);
        cl->target = v;
        cl->args.push_back(w[1]);
        return CLI_PARSE_RUN;
    }
    case kFormTarget:
        if (cl->code == CLI_SET && w[1].find('=') != std::string::npos)
            return parse_options(w, 1, cl);
        if (!parse_target(w[1], &cl->target))
            return fail(kInvalidAddress);
        cl->target_given = true;
        if (cl->code == CLI_SET)
            return parse_options(w, 2, cl);
        if (w.size() > 2)
            return fail(kInvalidArgument);
        return cl->code == CLI_HELP_ALL ? CLI_PARSE_HELP : CLI_PARSE_RUN;
    case kFormOptions:
        return parse_options(w, 1, cl);
    case kFormOneWord:
        if (w.size() != 2)
            return fail(kInvalidArgument);
        cl->args.push_back(w[1]);
        return CLI_PARSE_RUN;
    case kFormItem:
        if (w.size() != 2)
            return fail(kInvalidArgument);
        if (w[1] == "all" || w[1] == "ALL") {
            cl->item_id = 0;
            cl->item_id_set = true;
        } else {
            // An empty word (or a lone comma) names no item: read as a number it would be 0, every item.
            cl->item_id_set =
                !w[1].empty() && Cli_parse_uint(w[1].c_str(), false, 0xFFFFFFFF, &cl->item_id) == 1;
        }
        return CLI_PARSE_RUN;
    case kFormNone:
        return fail(kInvalidArgument);
    }
    return fail(kInvalidArgument);
}

} // namespace

void Cli_strip_comma(std::string& word) {
    if (!word.empty() && word.back() == ',')
        word.pop_back();
}

int Cli_parse_uint(const char* text, bool reject_zero, uint32_t max, uint32_t* result) {
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    const bool conv_err = errno != 0;
    if (*end != '\0' || v > 0xFFFFFFFFul || v > max)
        return 0;
    if (v == 0 && (reject_zero || conv_err))
        return 0;
    *result = uint32_t(v);
    return 1;
}

int Cli_parse_bool(const char* text, uint32_t* result) {
    if (strcmp(text, "true") == 0) {
        *result = 1;
        return 1;
    }
    if (strcmp(text, "false") == 0) {
        *result = 0;
        return 1;
    }
    return Cli_parse_uint(text, false, 1, result);
}

int Cli_lookup_command(const std::string& word, bool* extended) {
    std::string w = word;
    for (char& ch : w)
        ch = char(tolower(static_cast<unsigned char>(ch)));
    Cli_strip_comma(w);
    for (const Cli_word& c : kWords) {
        if (w == c.word) {
            *extended = c.extended;
            return c.code;
        }
    }
    *extended = false;
    return CLI_HELP;
}

Cli_parse_result Cli_parse(const std::vector<std::string>& words, Cli_cmdline* cl) {
    if (words.empty())
        return CLI_PARSE_USAGE;
    cl->code = Cli_lookup_command(words[0], &cl->extended);
    if (is_auth(cl->code)) {
        cl->auth = Cli_auth_opts{};
        cl->auth.timeout_min = CLI_AUTH_DEF_TIMEOUT_MIN;
    }
    if (is_br(cl->code))
        cl->br = Cli_br_args{};
    if (words.size() == 1) {
        switch (cl->code) {
        case CLI_START_IG:
        case CLI_POST_DT:
            return Cli_parse_result(fail(kMissing));
        case CLI_DB:
        case CLI_SHOW_PROV:
        case CLI_HELP:
            return CLI_PARSE_USAGE;
        case CLI_HELP_ALL:
            return CLI_PARSE_HELP;
        default:
            return CLI_PARSE_RUN;
        }
    }
    return Cli_parse_result(parse_further(words, cl));
}

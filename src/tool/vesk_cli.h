// vesk: the administrators' command-line tool. One invocation runs one command, `vesk <command> [target]
// [options]`: the command line is checked in full before anything is sent, then the tool starts the
// management library, prints its banner and runs the command through Climgt_ calls only. Normal output goes
// to standard output; every error message goes to standard error.
//
// Files:
//   vesk_args.cpp     the command words, targets, the option table and the parsing of a command line
//   vesk_text.cpp     the usage and help texts, the banner and the error reporter
//   vesk_main.cpp     start-up, connection, the remote-client access check and the dispatch
//   vesk_query.cpp    store status report and region map
//   vesk_show.cpp     host information report
//   vesk_set.cpp      host parameter changes and group hosts
//   vesk_hostcmd.cpp  host commands, store clear and test, waits
//   vesk_cliconf.cpp  client configuration: client parameters, gateways, store access providers,
//   notify_config
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/climgt.h"

// ---- Command codes
// -----------------------------------------------------------------------------------------

enum Cli_code {
    CLI_HELP = 1,
    CLI_HELP_ALL = 2,
    CLI_QUERY = 3,
    CLI_SHOW = 4,
    CLI_DB = 5,
    CLI_SET = 6,
    CLI_SET_CLI = 7,
    CLI_CONNECT = 8,
    CLI_DISCONNECT = 9,
    CLI_CREATE_GROUP = 10,
    CLI_ADD_HOST = 11,
    CLI_REMOVE_HOST = 12,
    CLI_JOIN = 13,
    CLI_JOIN_WAIT = 14,
    CLI_LEAVE = 15,
    CLI_LEAVE_WAIT = 16,
    CLI_RESTART = 17,
    CLI_RESTART_NOW = 18,
    CLI_WAIT = 19,
    CLI_CLEAR = 20,
    CLI_TEST = 21,
    CLI_ADD = 22,
    CLI_REMOVE = 23,
    CLI_POPULATE = 24,
    CLI_SHOW_NS = 25,
    CLI_BACKUP = 26,
    CLI_RESTORE = 27,
    CLI_CANCEL_BR = 28,
    CLI_LOG_STATS = 29,
    CLI_SET_NS_AUTH = 30,
    CLI_CLEAR_NS_AUTH = 31,
    CLI_SHOW_NS_AUTH = 32,
    CLI_SET_USER_AUTH = 33,
    CLI_CLEAR_USER_AUTH = 34,
    CLI_SHOW_USER_AUTH = 35,
    CLI_LOGIN_EXT = 36,
    CLI_FORCE_RELOGIN = 37,
    CLI_SHOW_LOGINS = 38,
    CLI_SHOW_REGION_MAP = 39,
    CLI_ADD_PROV = 40,
    CLI_REMOVE_PROV = 41,
    CLI_SELECT = 42,
    CLI_DESELECT = 43,
    CLI_SHOW_REMCLI = 44,
    CLI_SHOW_PROV = 45,
    CLI_SHOW_CLIENTS = 46,
    CLI_SHOW_DS = 47,
    CLI_REMOVE_DS = 48,
    CLI_GEN_KEYPAIR = 49,
    CLI_SHOW_IG = 50,
    CLI_STOP_IG = 51,
    CLI_FREE_MEM = 52,
    CLI_START_IG = 53,
    CLI_POST_DT = 54,
    CLI_ADD_NOTIFY = 55,
    CLI_REM_NOTIFY = 56,
    // Replication to a remote store of the client parameters, for the whole store (not in the help texts).
    CLI_START_REPL = 57,
    CLI_SYNC_REPL = 58,
    CLI_STOP_REPL = 59,
    CLI_TEST_REPL = 60,
};

// Exit statuses: the failures of the tool are -1, which the shell sees as 255.
#define CLI_EXIT_OK 0
#define CLI_EXIT_FAIL 255

#define CLI_LOCAL_HOST 0x7F000001u
#define CLI_MAX_OPTS 30
#define CLI_MAX_HOSTS 256

// ---- Options
// -----------------------------------------------------------------------------------------------

enum Cli_opt_id {
    CLI_OPT_TEXT = 0, // backup/restore and authorization options: their values live in the global records
    CLI_OPT_NET_INTERFACE = 1,
    CLI_OPT_SUBNET_MASK = 2,
    CLI_OPT_USE_MULTICAST = 3,
    CLI_OPT_MCAST_IP = 4,
    CLI_OPT_INT_PORT = 5,
    CLI_OPT_SVR_PORT = 6,
    CLI_OPT_MGT_PORT = 7,
    CLI_OPT_STORE_WEIGHT = 9,
    CLI_OPT_AUTO_JOIN = 10,
    CLI_OPT_QUERY_INDEX_MODE = 11,
    CLI_OPT_MAX_MEMORY = 12,
    CLI_OPT_MAX_CACHE = 13,
    CLI_OPT_NET_PERF_FACTOR = 14,
    CLI_OPT_MAX_EVENT_TRIES = 15,
    CLI_OPT_FACTORY_PARAM = 16,
    CLI_OPT_LRU_THRESHOLD = 17,
    CLI_OPT_REPL_THRESHOLD = 18,
    CLI_OPT_MAX_CLIENT_CACHE = 19,
    CLI_OPT_MAX_REPLICAS = 20,
    CLI_OPT_GATEWAY_IP = 21,
    CLI_OPT_SECURE_SVR_PORT = 22,
    CLI_OPT_SECURE_MGT_PORT = 23,
    CLI_OPT_MAX_LCL_RETRIES = 24,
    CLI_OPT_MAX_REM_RETRIES = 25,
    CLI_OPT_MAX_ACCESS_TIME = 26,
    CLI_OPT_MAX_SVR_CONN = 27,
    CLI_OPT_STARTUP_DELAY = 28,
    CLI_OPT_ACCEPT_SECURE = 29,
    CLI_OPT_USE_SECURE_CONN = 30,
    CLI_OPT_BR_TIMEOUT = 31,
    CLI_OPT_AUTO_NPF = 32,
    CLI_OPT_HASH_TBL_FACTOR = 33,
    CLI_OPT_LOCK_TIMEOUT = 34,
    CLI_OPT_DISABLE_PERF_CTRS = 35,
    CLI_OPT_THROTTLE_LOADBAL = 36,
    CLI_OPT_STATS_INTERVAL = 37,
    CLI_OPT_DISABLE_LSTATS = 38,
    CLI_OPT_DISABLE_VMSTATS = 39,
    CLI_OPT_DISABLE_ALLCONTIG = 40,
    CLI_OPT_ENABLE_LORNOPT = 41,
    CLI_OPT_IGNORE_KEY_APPID = 42,
    CLI_OPT_RESTART_ON_DELAY = 43,
    CLI_OPT_DISABLE_PINGS = 44,
    CLI_OPT_ENABLE_STATSLOG = 45,
    CLI_OPT_ENABLE_NOWAIT = 46,
};

// One option of the command line: its id and value (a number in value[0]).
struct Cli_opt {
    uint32_t id;
    uint32_t value[8];
};

// The backup/restore options.
struct Cli_br_args {
    uint32_t app_select; // 0 all namespaces, 1 the default namespace, 2 the named one
    const char* app_name;
    const char* dir_path;
    const char* file_id;
    uint8_t use_max_file_len;
    uint64_t max_file_len; // bytes
    uint8_t overwrite;
};

// The authorization options.
struct Cli_auth_opts {
    uint8_t name_given, user_given, path_given, method_given, perm_given, timeout_given;
    const char* app_name; // null: all namespaces
    const char* user_name;
    const char* path;
    uint32_t method;      // 1 default, 2 custom
    uint32_t permissions; // 1 "r", 3 "rw"
    uint32_t timeout_min; // 120 unless given
};

#define CLI_AUTH_DEF_TIMEOUT_MIN 120
#define CLI_APPNAME_DEFAULT "__VESK_appname_default"
#define CLI_APPNAME_GLOBAL "__VESK_appname_all"
#define CLI_APPNAME_RESP "__VESK_appname_resp_adjunct"

// A checked command line.
struct Cli_cmdline {
    int code = CLI_HELP;
    bool extended = false; // an extended command word
    uint32_t target = CLI_LOCAL_HOST;
    bool target_given = false;
    std::vector<Cli_opt> opts;
    std::vector<std::string> args; // the further words a command keeps (addresses, store names, ...)
    uint32_t item_id = 0;          // remove_ds, stop_ig: 0 for all
    bool item_id_set = false;
    uint32_t db_mode = 0;
    Cli_br_args br{};
    Cli_auth_opts auth{};
    bool remote = false;               // remote-client access is in use
    std::vector<std::string> optwords; // the option words, which the records' texts point into

    Cli_cmdline() = default;
    Cli_cmdline(const Cli_cmdline&) = delete; // the records point into optwords
    Cli_cmdline& operator=(const Cli_cmdline&) = delete;
};

// What the parse decided.
enum Cli_parse_result {
    CLI_PARSE_RUN,   // connect and run the command
    CLI_PARSE_USAGE, // print the usage text, exit 0
    CLI_PARSE_HELP,  // print the help text, exit 0
    CLI_PARSE_FAIL,  // an error line was printed; exit -1
};

// ---- Parsing (vesk_args.cpp)
// -------------------------------------------------------------------------------

void Cli_strip_comma(std::string& word);
int Cli_parse_uint(const char* text, bool reject_zero, uint32_t max, uint32_t* result);
int Cli_parse_bool(const char* text, uint32_t* result);
// The command code of a command word (lower-cased, one trailing comma removed); CLI_HELP when unknown.
int Cli_lookup_command(const std::string& word, bool* extended);
// Checks the words after the program name (argv[1..]) and fills the command line.
Cli_parse_result Cli_parse(const std::vector<std::string>& words, Cli_cmdline* cl);

// ---- Texts (vesk_text.cpp)
// ---------------------------------------------------------------------------------

void Cli_print_banner();
void Cli_print_usage();
void Cli_print_help();
void Cli_print_error(int rc, uint32_t errval);
// The text of a host status (0..7).
const char* Cli_host_status_text(uint32_t status);
void Cli_print_not_available();

// ---- Commands
// ------------------------------------------------------------------------------------------------

// Each returns the exit status; the caller closes the library's connection and cleans up.
int Cli_query(const Cli_cmdline& cl);
int Cli_show_region_map(const Cli_cmdline& cl);
int Cli_show(const Cli_cmdline& cl);
int Cli_set(const Cli_cmdline& cl);
int Cli_add_remove_host(const Cli_cmdline& cl);
int Cli_host_command(const Cli_cmdline& cl);
int Cli_clear(const Cli_cmdline& cl);
// The last line of a backup or restore that completed without an error of its own, by its status (0 OK,
// 1 cancelled, other an error).
const char* Cli_br_end_text(bool is_backup, uint32_t status);
int Cli_backup(const Cli_cmdline& cl);
int Cli_restore(const Cli_cmdline& cl);
int Cli_cancel_br(const Cli_cmdline& cl);
int Cli_test(const Cli_cmdline& cl);
int Cli_db(const Cli_cmdline& cl);
int Cli_join_leave_wait(const Cli_cmdline& cl);
int Cli_wait(const Cli_cmdline& cl);
int Cli_set_cli(const Cli_cmdline& cl);
int Cli_add_remove_gwy(const Cli_cmdline& cl);
int Cli_populate(const Cli_cmdline& cl);
int Cli_add_prov(const Cli_cmdline& cl);
// remove_prov, select and deselect.
int Cli_store_acc_cmd(const Cli_cmdline& cl);
int Cli_add_rem_notify(const Cli_cmdline& cl);
int Cli_repl_cmd(const Cli_cmdline& cl);
int Cli_show_remcli_cmd(const Cli_cmdline& cl);
// The authorization commands (vesk_auth.cpp); their options are checked first, in each command's order.
int Cli_auth(const Cli_cmdline& cl);
// show_ns, show_ns_ext, show_clients, show_ds and remove_ds (vesk_ds.cpp).
int Cli_ns_ds(const Cli_cmdline& cl);
bool Cli_auth_check_options(const Cli_cmdline& cl);
// show_prov runs before the banner, with a library of its own start: exit status 1 (also when the client
// parameters cannot be read), or 255 when the library cannot start.
int Cli_show_prov(const Cli_cmdline& cl);
// The invocation-grid commands show_ig and stop_ig (vesk_ig.cpp).
int Cli_grid(const Cli_cmdline& cl);
// The remote-client access configuration; nothing on a local-client installation.
void Cli_show_remcli();

// A handle to the first active host of the store's host list: 1 with the handle (CLIMGT_NULL_HANDLE when
// no host is active), or the failure of reading the host list, or -117 when the handle cannot be opened.
int Cli_open_first_active(CLIMGT_HANDLE* phdl);
// Reads the host list into the buffer; the number of entries or a failure.
int Cli_read_hostlist(MGTI_HLIST_ENTRY* list);

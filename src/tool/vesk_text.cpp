// vesk texts: the usage and help listings, the banner, the host status names and the error reporter, which
// turns a failed management-library call (its return code and the server error value of the failed request)
// into one error line. Every text here is part of the tool's interface and is printed exactly as it stands.
#include <cstdio>
#include <iterator>

#include "common/sys_util.h"
#include "tool/vesk_cli.h"

namespace {

const char* const kProgram = "Orvellan Control Program";
const char* const kBuild = "5.15.2.385";

// The usage text, after the banner.
const char* const kUsage[] = {
    "",
    "usage:  vesk <command> [target] [options]",
    "",
    "Command list:",
    "add           <gwy_spec>  add gateway for remote client access",
    "add_host <grp_host_spec>  add host to group",
    "add_notify  <notify_spec> add a notify_config directive for Longreach pull model",
    "add_prov    <prov_spec>   add a store access provider for a specified store",
    "backup        [options]   back up data from the store to disk",
    "cancel_br                 cancel the current backup or restore",
    "clear                     clear store objects on all reachable hosts",
    "clear_ns_auth [options]   clear namespace authorization methods",
    "clear_user_auth [options] clear user authorization permissions",
    "connect                   connect local host to a group of hosts",
    "create_group              create a new group containing only the local host",
    "deselect      <store>     deselect a store access provider for a specified store",
    "disconnect    [target]    disconnect host from its group of hosts",
    "force_relogin [options]   clear server login state, forcing clients to log out",
    "                             and back in",
    "free_mem                  free unused memory buffers",
    "gen_keypair               generate new SSL keypairs on all hosts for gateway IPs",
    "help                      get command-only usage information",
    "help_all                  get all usage information",
    "join          [target]    activate local host or target to join the store",
    "join_wait     [target]    join the store and wait for the host to stop joining",
    "leave         [target]    deactivate local host or target to leave the store",
    "leave_wait    [target]    leave the store and wait for the host to stop leaving",
    "show_ns                   show all namespaces in use",
    "populate                  populate gateways used for remote client access",
    "post_dt     dt_name dt_id msg",
    "                          post a message to a digital twin instance",
    "query         [target]    get status of the store and local host or target",
    "remove        <gwy_spec>  remove gateway used for remote client access",
    "remove_ds   <ds_id>|all   remove selected Hadoop cache dataset or all datasets",
    "remove_host <grp_host_spec> remove host from group",
    "rem_notify  <notify_spec> remove a notify_config directive",
    "remove_prov   <store>     remove a store access provider for a specified store",
    "restart       [target]    leave and restart Amberkeeper service on local host",
    "                             or target",
    "restart_now   [target]    immediately restart Amberkeeper service on local host",
    "                             or target",
    "restore       [options]   restore data to the store from disk",
    "set  [target] <options>   set host parameters for the local host or target",
    "set_cli       <options>   set client parameters for a local or remote client",
    "show          [target]    get host parameters for local host or target",
    "show_remcli               show remote client configuration parameters",
    "select        <store>     select a store access provider for a specified store",
    "set_ns_auth   <options>   set namespace authorization methods",
    "set_user_auth <options>   set user authorization permissions",
    "show_clients              show list of remote client IPs connected to a server",
    "show_ds                   show Kadmine Hadoop cache datasets",
    "show_ig                   show invocation grids",
    "show_region_map           show store-wide region status map",
    "show_logins   [options]   show user logins",
    "show_ns_auth  [options]   show namespace authorization methods",
    "show_user_auth [options]  show user authorization permissions",
    "stop_ig     <ig_id>|all   stop selected or all invocation grids",
    "start_ig    ig_type dt_name resource_file [cmd_line_params]",
    "                          start invocation grid of specified type",
    "                             note: only \"node\" IG type is currently supported",
    "                             note: only .js and .zip resource files are supported",
    "test                      test store access on all reachable (active) hosts",
    "wait          [target]    await a status change on the local host or target"};

// The help text adds, after the usage text:
const char* const kHelp[] = {
    "",
    "target syntax:   w.x.y.z for selected host's IP address OR \"all\" for all hosts",
    "                 Omit this parameter to select the local host.",
    "                 For wait command, \"all\" waits for any host.",
    "                 For restart command, \"all\" restarts all hosts immediately.",
    "",
    "gwy_spec syntax: <mgt_port>,<gateway IP>,<gateway svr port>",
    "                 Note:  mgt_port is set to the same value for all gateway addresses.",
    "                 Example: 720,10.0.1.5,721",
    "",
    "prov_spec syntax: "
    "<store>,'private'|'public'|'public_secure','AWS'|'Azure'|'GCP',<param1>[,<param2>,<param3>,<param4>]",
    "                  Note:  No spaces are allowed. GCP just supplies SAF file path and zone.",
    "                  Example: mystore,public,AWS,accesskey,secretkey,us-east-1,null",
    "                  Example: mystore,public,GCP,<SAF file path>,<zone>",
    "",
    "grp_host_spec syntax:  <group host IP>",
    "                 Example: 10.0.1.5",
    "",
    "option syntax:   PARAMETER=value",
    "",
    "notify_spec syntax: <store_name>,<cache_name>[,0|1] where 1 overrides code config",
    "",
    "set options:",
    "    net_interface:     host's full IP address or network subnet",
    "    subnet_mask:       subnet mask for host's IP address or subnet",
    "    use_multicast:     1 = use multicast for discovery",
    "                       0 = use group list for discovery",
    "    mcast_ip:          multicast IP address for management operations",
    "    int_port:          interconnect port",
    "    svr_port:          server port",
    "    mgt_port:          management/discovery port",
    "    store_weight:      host's relative storage capacity, or 0",
    "    auto_join:         1 = activate host on service startup",
    "                       0 = do not activate host automatically",
    "    accept_secure:     1 = accept secure conn. on secure server & mgt ports",
    "                       0 = do not accept incoming secure connections",
    "    disable_perf_ctrs: 1 = disable performance counters",
    "                       0 = enable performance counters (default)",
    "    disable_lstats:    1 = disable latency statistics logging",
    "                       0 = enable latency statistics logging (default)",
    "    disable_vmstats:   1 = disable vm statistics logging",
    "                       0 = enable vm statistics logging (default)",
    "    disable_allcontig: 1 = disable all contiguous object allocation (requires global restart)",
    "                       0 = enable all contiguous object allocation (default)",
    "    enable_lornopt:    1 = enable Longreach optimizations",
    "                       0 = disable Longreach optimizations (default)",
    "    disable_pings:     1 = disable host-to-host pings for network statistics",
    "                       0 = enable host-to-host pings for network statistics (default)",
    "    enable_statslog:   1 = enable statistics logging to vesk_stats_log0/1.txt",
    "                       0 = disable statistics logging to vesk_stats_log0/1.txt (default)",
    "    enable_nowait:     1 = enable no wait for updates (eventual consistency model)",
    "                       0 = disable no wait for updates (default)",
    "    startup_delay:     delay (sec.) before connecting service to network (0-255)",
    "    query_index_mode:  2 = index objects by index spec",
    "                       1 = index objects by property spec",
    "                       0 = do not index objects",
    "    max_memory:        maximum host memory usage in KB, or 0",
    "    max_cache:         maximum memory usage in KB for server-side caching",
    "    net_perf_factor:   network performance factor (0-100)",
    "    auto_npf:          1 = automatically adjust net_perf_factor",
    "                       0 = use_net_perf_factor value in vesk_params.txt",
    "    hash_tbl_factor:   scaling factor for default hash table size (1...4)",
    "    lock_timeout:      object lock timeout in seconds (10...120)",
    "    max_event_tries:   maximum # event notification tries, in minutes (0-100)",
    "    factory_param:     host's factory-updated parameter code, or 0",
    "    lru_threshold:     memory threshold for LRU object recycling, in percent",
    "    repl_threshold:    memory threshold for replication suspension, in percent",
    "    max_client_cache:  maximum memory usage in KB for client-side caching",
    "    max_replicas:      maximum # replicas; must be same on all hosts (1-2)",
    "    gateway_ip:        host gateway IP address,",
    "                           or 255.255.255.255 to track host's id (default),",
    "                           or 0.0.0.0 to disable gateway ",
    "    secure_svr_port:   host's secure server port",
    "    secure_mgt_port:   host's secure management port",
    "",
    "set_cli options:",
    "    max_lcl_retries:   maximum local client access retries (0-100)",
    "    max_rem_retries:   maximum remote client access retries (0-100)",
    "    max_access_time:   maximum access time in seconds (0-255); 0 = infinite",
    "    max_svr_conn:      maximum # server connections to a remote host (2-32)",
    "    br_timeout:        backup/restore timeout in minutes (0-255; 0 = indefinite)",
    "    stats_interval:    statistics logging interval in minutes (0-255; 0 = indefinite)",
    "    use_secure_conn:   use secure remote client connections to server (0 or 1)",
    "",
    "backup options:",
    "    id:                file id (alphanumeric plus dashes); by default, a",
    "                           timestamp will be used",
    "    name:              namespace (or \"redis-only\" for Redis objects) selects a specific namespace",
    "    def_name:          whether to use the default namespace (boolean);",
    "                           by default, \"false\"",
    "    all_names:         whether to use all namespaces (boolean);",
    "                           by default, \"true\"",
    "    path:              path of dir in which to create backup files on every",
    "                           host; by default, a \"backup\" dir will be created",
    "                           inside the installation dir",
    "    max_len:           maximum length of each backup file in MB; by default,",
    "                           all objects will be placed into a single file",
    "",
    "restore options:",
    "    id:                file id (alphanumeric plus dashes); by default, restores",
    "                           the one backup set in the dir (or its newest",
    "                           timestamped one)",
    "    name:              namespace; by default, uses all namespaces",
    "    def_name:          whether to use the default namespace (boolean);",
    "                           by default, \"false\"",
    "    all_names:         whether to use all namespaces (boolean);",
    "                           by default, \"true\"",
    "    path:              path of dir in which to search for backup files on every",
    "                           host; if not specified, the \"backup\" dir inside",
    "                           the installation dir will be searched in",
    "    overwrite:         whether to overwrite existing objects (boolean);",
    "                           by default, \"false\"",
    "",
    "set_ns_auth options:",
    "    name:              namespace; required unless using def_name or global_name",
    "    def_name:          whether to use authorization for the default namespace",
    "                           (boolean); by default, false",
    "    global_name:       whether to use authorization for global operations",
    "                           (boolean); by default, false",
    "    method:            authorization method (default or custom); required",
    "    path:              path of authorization provider to use for custom method;",
    "                           required for custom method",
    "",
    "clear_ns_auth options:",
    "    name:              namespace; required unless using def_name, global_name,",
    "                           or all_names",
    "    def_name:          whether to only clear the default namespace (boolean);",
    "                           by default, \"false\"",
    "    global_name:       whether to only clear for global operations (boolean);",
    "                           by default, \"false\"",
    "    all_names:         whether to clear all namespaces (boolean);",
    "                           by default, \"false\"",
    "",
    "show_ns_auth options:",
    "    name:              namespace; by default, all namespaces",
    "    def_name:          whether to only show the default namespace (boolean);",
    "                           by default, \"false\"",
    "    global_name:       whether to only show for global operations (boolean);",
    "                           by default, \"false\"",
    "    all_names:         whether to show all namespaces (boolean);",
    "                           by default, \"true\"",
    "",
    "set_user_auth options:",
    "    name:              namespace; required unless using def_name or global_name",
    "    def_name:          whether to authorize for the default namespace",
    "                           (boolean); by default, false",
    "    global_name:       whether to authorize for global operations (boolean);",
    "                           by default, \"false\"",
    "    user:              user name; required",
    "    permissions:       permissions to grant (r, rw); required",
    "    timeout:           login timeout in minutes (2 minutes to 45 days);",
    "                           by default, 2 hours",
    "",
    "clear_user_auth options:",
    "    name:              namespace; required unless using def_name, global_name,",
    "                           or all_names",
    "    def_name:          whether to only clear the default namespace (boolean);",
    "                           by default, \"false\"",
    "    global_name:       whether to only clear for global operations (boolean);",
    "                           by default, \"false\"",
    "    all_names:         whether to clear all namespaces (boolean);",
    "                           by default, \"false\"",
    "    user:              user name; by default, all user names",
    "",
    "show_user_auth options:",
    "    name:              namespace; by default, all namespaces",
    "    def_name:          whether to only show the default namespace (boolean);",
    "                           by default, \"false\"",
    "    global_name:       whether to only show for global operations (boolean);",
    "                           by default, \"false\"",
    "    all_names:         whether to show all namespaces (boolean);",
    "                           by default, \"true\"",
    "    user:              user name; by default, all user names",
    "",
    "force_relogin options:",
    "    name:              namespace; required unless using def_name, global_name,",
    "                           or all_names",
    "    def_name:          whether to only affect the default namespace (boolean);",
    "                           by default, \"false\"",
    "    global_name:       whether to only affect global operations (boolean);",
    "                           by default, \"false\"",
    "    all_names:         whether to affect all namespaces (boolean);",
    "                           by default, \"false\"",
    "    user:              user name; by default, all user names",
    "",
    "show_logins options:",
    "    name:              namespace; by default, all namespaces",
    "    def_name:          whether to only show the default namespace (boolean);",
    "                           by default, \"false\"",
    "    global_name:       whether to only show for global operations (boolean);",
    "                           by default, \"false\"",
    "    all_names:         whether to show all namespaces (boolean);",
    "                           by default, \"false\"",
    "    user:              user name; by default, all user names"};

const char* const kHostStatus[] = {
    "UNKNOWN",
    "INACTIVE",
    "JOINING THE STORE",
    "ACTIVE",
    "LEAVING THE STORE",
    "STARTING OR ISOLATED BY NETWORK OUTAGE",
    "ACTIVE (NOT READY)",
    "INACTIVE (NOT CONNECTED)",
};

struct Reason {
    int errval;
    const char* text;
};

// Return codes with a fixed line.
const Reason kFixed[] = {
    {-130, "Error: The gateway address was not found."},
    {-122, "Error: The specified remote store or gateway was not found."},
    {-119, "Error: Configuration info could not be saved."},
    {-117, "Error: Cannot connect to the local Orvellan Amberkeeper service."},
    {-116, "Error: Cannot start management client (check the parameters files)."},
    {-113, "Error: Local client does not have enough memory."},
    {-112, "Error: Cannot access one or more specified remote hosts."},
    {-106, "Error: An unknown communications error was encountered."},
    {-104, "Error: An invalid argument for this command was entered."},
};

// A gateway or access provider was refused (-115).
const Reason kReasons115[] = {
    {34, "duplicate gateway."},
    {36, "too many gateways."},
    {101, "too many store access providers."},
};

// The server did not complete the request (-114).
const Reason kReasons114[] = {
    {0, "(no specific error condition identified)."},
    {15, "invalid host parameters (in vesk_params.txt)."},
    {17, "the specified host is not inactive."},
    {18, "the specified host is already joining or active."},
    {19, "the specified host is not active."},
    {20, "the specified host is already leaving or inactive."},
    {21, "the store is not active."},
    {22, "the test encountered errors accessing the store."},
    {23, "the test could not be started; run from an active host."},
    {52, "invalid application id"},
    {54, "invalid object key"},
    {57, "cannot access the service"},
    {58, "store does not have enough memory"},
    {59, "local client does not have enough memory"},
    {61, "internal error occurred"},
    {62, "operation took too long"},
    {64, "store not ready for operation; try again later"},
    {65, "another backup or restore is already in progress"},
    {66, "no backup or restore was in progress"},
    {67, "cannot access the backup directory"},
    {68, "cannot access backup file"},
    {69, "a backup file with the same file id already exists"},
    {70, "cannot back up an object"},
    {71, "cannot determine files to restore from"},
    {72, "cannot restore an object"},
    {73, "invalid value for directory path"},
    {74, "invalid value for file id"},
    {89, "cannot authorize users for this name"},
    {90, "cannot access file"},
    {91, "not permitted to access file"},
    {103, "the specified store was not previously selected"},
    {104, "cannot interrupt ongoing operations with the VESK service"},
    {117, "cannot create a new keypair for encryption"},
    {200, "host is already connected to a group"},
    {201, "host is already disconnected from a group"},
    {202, "group usage is not enabled"},
    {203, "communications error occurred; operation was aborted"},
    {204, "no hosts were reachable when connecting"},
};

// A parameter was refused, by the tool or by the library (-110). Without a reason the line says so.
const Reason kReasons110[] = {
    {0, "(no specific error condition identified)."},
    {1, "invalid value for host id."},
    {2, "invalid value for subnet_mask."},
    {3, "invalid value for mcast_ip."},
    {4, "invalid value for svr_port."},
    {5, "invalid value for mgt_port."},
    {7, "invalid value for store_weight."},
    {8, "invalid value for auto_join; should be 0 or 1."},
    {9, "both ports would be set to the same value."},
    {10, "a null net_interface would be specified."},
    {11, "no network subnet matching net_interface can be found."},
    {12, "invalid value for net_interface."},
    {13, "invalid host id - must be local host."},
    {26, "invalid value for max_memory."},
    {27, "invalid value for max_cache."},
    {28, "invalid value for net_perf_factor."},
    {29, "invalid value for max_event_tries."},
    {30, "invalid value for factory_param."},
    {31, "invalid value for lru_threshold."},
    {37, "invalid value for gateway IP address."},
    {38, "secure server port is 0 but gateway IP address is non-zero."},
    {39, "secure server port has the same value as the management port."},
    {40, "invalid value for replication suspension_threshold."},
    {41, "invalid value for remote client management port."},
    {42, "invalid value for remote client secure server port."},
    {43, "invalid value for local client retries parameter."},
    {44, "invalid value for remote client retries parameter."},
    {45, "invalid value for maximum replicas parameter."},
    {46, "invalid value for maximum access time parameter."},
    {47, "invalid value for int_port."},
    {48, "invalid value for max_client_cache."},
    {49, "invalid value for max_svr_conn parameter."},
    {76, "invalid value for default name"},
    {77, "invalid value for maximum backup file length"},
    {78, "invalid value for overwrite"},
    {79, "invalid namespace"},
    {80, "invalid authorization method"},
    {81, "invalid custom authorization provider path"},
    {82, "invalid user name"},
    {83, "invalid permissions"},
    {84, "missing namespace"},
    {85, "missing authorization method"},
    {86, "missing custom authorization provider path"},
    {87, "missing user name"},
    {88, "missing permissions"},
    {92, "invalid value for query_index_mode"},
    {93, "invalid value for all names"},
    {94, "invalid timeout"},
    {95, "cannot add host to group; too many hosts in group"},
    {96, "invalid group host IP address"},
    {97, "duplicate group host IP address"},
    {98, "invalid value for use_multicast"},
    {99, "invalid value for store name when setting access provider"},
    {106, "unsupported access provider specified (should be AWS, Azure, or GCP)"},
    {107, "invalid value for private/public/public_secure attribute when setting provider"},
    {108, "invalid value for provider parameter when setting access provider"},
    {109, "secure management port is 0 but gateway IP address is non-zero."},
    {110, "invalid value for startup_delay parameter (must be < 256)"},
    {111, "invalid value for accept_secure; should be 0 or 1."},
    {112, "invalid value for remote client use_secure_conn parameter."},
    {114, "invalid value for br_timeout parameter (must be < 256)"},
    {118, "invalid value for auto_npf; should be 0 or 1."},
    {119, "invalid value for hash_tbl_factor; should be 1...4."},
    {120, "invalid value for lock_timeout; should be 10...120."},
    {121, "invalid value for disable_perf_ctrs; should be 0 or 1."},
    {122, "invalid value for throttle_loadbal; should be 0 or 1."},
    {123, "invalid value for stats_interval parameter (must be < 256)"},
    {124, "invalid value for disable_lstats; should be 0 or 1."},
    {125, "invalid value for disable_vmstats; should be 0 or 1."},
    {126, "invalid value for disable_allcontig; should be 0 or 1."},
    {127, "invalid value for enable_lornopt; should be 0 or 1."},
    {128, "invalid value for ignore_key_appid; should be 0 or 1."},
    {129, "invalid value for restart_on_delay; should be 0 or 1."},
    {130, "invalid value for disable_pings; should be 0 or 1."},
    {131, "invalid value for enable_statslog; should be 0 or 1."},
    {132, "remote store name is too long for the notify_config option"},
    {133, "named cache name is too long for the notify_config option"},
    {134, "invalid value for notify_config override parameter (must be 0 or 1)"},
    {135, "invalid value for enable_nowait; should be 0 or 1."},
    {136, "invalid value for not_ready_timeout; should be <= 600."},
};

struct Prefixed {
    int rc;
    const char* prefix;
    const Reason* reasons;
    size_t n;
};

const Prefixed kPrefixed[] = {
    {-115, "Error: The gateway address could not be added", kReasons115, std::size(kReasons115)},
    {-114, "Error: The server did not successfully complete this command", kReasons114,
     std::size(kReasons114)},
    {-110, "Error: An invalid parameter was supplied", kReasons110, std::size(kReasons110)},
};

template <typename T> const Reason* find_reason(const T& table, size_t n, int errval) {
    for (size_t i = 0; i < n; ++i)
        if (table[i].errval == errval)
            return &table[i];
    return nullptr;
}

} // namespace

void Cli_print_banner() {
    std::printf("%s, %s %s\n", kProgram, "ver.", kBuild);
}

void Cli_print_usage() {
    Cli_print_banner();
    for (const char* line : kUsage)
        std::printf("%s\n", line);
}

void Cli_print_help() {
    Cli_print_usage();
    for (const char* line : kHelp)
        std::printf("%s\n", line);
}

const char* Cli_host_status_text(uint32_t status) {
    SYS_ASSERT(status < std::size(kHostStatus));
    return kHostStatus[status];
}

void Cli_print_not_available() {
    std::fprintf(stderr, "%s\n", "Error: This command is not available in this build.");
}

void Cli_print_error(int rc, uint32_t errval) {
    // No request of the tool leaves an announced reply body unread or reads one that was not announced.
    SYS_ASSERT(rc != CLIMGT_ERR_DATA_PENDING && rc != CLIMGT_ERR_NO_DATA);
    if (const Reason* f = find_reason(kFixed, std::size(kFixed), rc)) {
        std::fprintf(stderr, "%s\n", f->text);
        return;
    }
    for (const Prefixed& p : kPrefixed) {
        if (p.rc != rc)
            continue;
        std::fprintf(stderr, "%s: ", p.prefix);
        if (const Reason* r = find_reason(p.reasons, p.n, int(errval)))
            std::fprintf(stderr, "%s\n", r->text);
        else
            std::fprintf(stderr, "%s (%d)\n", "unknown error condition encountered.", int(errval));
        return;
    }
    std::fprintf(stderr, "%s (%d %d)\n", "Error: An unknown error condition was encountered.", rc,
                 int(errval));
}

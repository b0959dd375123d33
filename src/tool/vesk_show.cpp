// vesk host information: `show` prints the local client parameters and the parameters, interfaces, group
// hosts and statistics of the local host, one host or every host.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/sys_util.h"
#include "tool/vesk_cli.h"

namespace {

// A parameter line: the name and a colon padded to 21 characters, a blank and the value.
void param_line(const char* name, unsigned value) {
    std::printf("%-21s %u\n", (std::string(name) + ":").c_str(), value);
}

void addr_line(const char* name, uint32_t addr) {
    std::printf("%-21s %s\n", (std::string(name) + ":").c_str(), Sys_ipstr(addr));
}

unsigned flag(uint32_t bits, uint32_t bit) {
    return (bits & bit) != 0 ? 1 : 0;
}

// An address list, three to a line, continuation lines under the first address.
void print_addresses(const char* label, const uint32_t* addrs, uint32_t n) {
    std::printf("\n%s ", label);
    if (n == 0)
        std::printf("(none)");
    for (uint32_t i = 0; i < n; ++i) {
        if (i % 3 != 0)
            std::printf("  ");
        else if (i > 0)
            std::printf("\n%s ", "                     ");
        std::printf("%-15s", Sys_ipstr(addrs[i]));
    }
    std::printf("\n");
}

void print_parameters(const MGTI_HOST_INFO& h) {
    std::printf("\n%s\n\n", "Host parameters:     ");
    // The extended flags share the last interface slot, and exist only while that slot is free.
    const uint32_t xflags = h.num_if < MGTI_MAX_HOSTIF ? h.if_list[MGTI_EXTRA_FLAGS_INDEX] : 0;
    addr_line("net_interface", h.net_interface);
    addr_line("subnet_mask", h.subnet_mask);
    param_line("use_multicast", h.use_multicast);
    addr_line("mcast_ip", h.mcast_ip);
    param_line("int_port", h.int_port);
    param_line("svr_port", h.svr_port);
    param_line("mgt_port", h.disc_port);
    param_line("store_weight", h.store_weight);
    param_line("auto_join", h.auto_join);
    param_line("accept_secure", h.accept_secure);
    param_line("disable_perf_ctrs", flag(h.param_flags, MGTI_PFLAG_DISABLE_PERF_CTRS));
    param_line("disable_lstats", flag(h.param_flags, MGTI_PFLAG_DISABLE_LSTATS));
    param_line("disable_vmstats", flag(h.param_flags, MGTI_PFLAG_DISABLE_VMSTATS));
    param_line("disable_allcontig", flag(h.param_flags, MGTI_PFLAG_DISABLE_ALLCONTIG));
    param_line("enable_lornopt", flag(h.param_flags, MGTI_PFLAG_ENABLE_LORNOPT));
    param_line("disable_pings", flag(xflags, MGTI_XFLAG_DISABLE_PINGS));
    param_line("enable_statslog", flag(xflags, MGTI_XFLAG_ENABLE_STATSLOG));
    param_line("enable_nowait", flag(xflags, MGTI_XFLAG_ENABLE_NOWAIT));
    if (h.param_flags & MGTI_PFLAG_THROTTLE_LOADBAL)
        param_line("throttle_loadbal", 1);
    param_line("startup_delay", h.startup_delay);
    param_line("query_index_mode", h.query_index_mode);
    param_line("max_memory", h.max_memory);
    param_line("max_cache", h.max_cache);
    param_line("net_perf_factor", h.net_perf_factor);
    param_line("auto_npf", h.auto_npf);
    param_line("hash_tbl_factor", h.hash_tbl_factor);
    param_line("lock_timeout", h.lock_timeout);
    param_line("max_event_tries", h.max_event_tries);
    param_line("factory_param", h.factory_param);
    param_line("lru_threshold", h.lru_threshold);
    param_line("repl_threshold", h.repl_threshold);
    param_line("max_client_cache", h.max_client_cache);
    param_line("max_replicas", h.max_replicas);
}

void print_gateway(const MGTI_HOST_INFO& h) {
    const char* label = "gateway_ip:          ";
    if (h.gateway_ip == 0xFFFFFFFF)
        std::printf("%s %s %s\n", label, Sys_ipstr(h.host_id), "(using current host id)");
    else if (h.gateway_ip == 0)
        std::printf("%s %s %s\n", label, "0.0.0.0", "(gateway disabled on this host)");
    else
        std::printf("%s %s\n", label, Sys_ipstr(h.gateway_ip));
    param_line("secure_svr_port", h.ssl_svr_port);
    param_line("secure_mgt_port", h.ssl_mgt_port);
}

void print_statistics(const MGTI_HOST_INFO& h) {
    std::printf("\n%s\n\n", "Host statistics:     ");
    std::printf("%s %u\n", "# objects:           ", h.num_objects);
    std::printf("%s %llu\n", "object memory (KB):  ", (unsigned long long)h.object_mem_kb);
    std::printf("%s %u\n", "creates/sec:         ", h.creates_per_sec);
    std::printf("%s %u\n", "reads/sec:           ", h.reads_per_sec);
    std::printf("%s %u\n", "updates/sec:         ", h.updates_per_sec);
    std::printf("%s %u\n", "deletes/sec:         ", h.deletes_per_sec);
    std::printf("\n%s %u\n", "# timed objects:     ", h.num_timed_objects);
    std::printf("%s %u\n", "max timeout (min):   ", h.max_timeout_min);
    std::printf("%s %s\n\n", "event handler:       ",
                h.event_handler == 0 ? "(local client only)" : Sys_ipstr(h.event_handler));
}

void Cli_show_hostinfo(const MGTI_HOST_INFO& h, bool local) {
    std::printf("\n%s\n\n", "Host information:    ");
    if (local)
        std::printf("%s %s %s\n", "host id:             ", Sys_ipstr(h.host_id),
                    h.host_id == 0xFFFFFFFF ? "(local host not enabled)" : "(local host)");
    else
        std::printf("%s %s\n", "host id:             ", Sys_ipstr(h.host_id));
    std::printf("%s %s\n", "host status:         ", Cli_host_status_text(h.status));
    const uint32_t v = h.server_version;
    std::printf("%s ver. %u.%u.%u.%u\n", "server version:      ", v & 0xF, (v >> 4) & 0xF, (v >> 8) & 0xFF,
                v >> 16);
    print_parameters(h);
    print_gateway(h);
    print_addresses("Host interfaces:     ", h.if_list, h.num_if);
    print_addresses("Group hosts:         ", h.peers, h.num_peers);
    print_statistics(h);
}

void print_client_params() {
    auto ci = std::make_unique<MGTI_CLI_INFO>();
    if (Climgt_get_client_info(ci.get()) != 1)
        return;
    std::printf("\n%s\n\n", "Local client parameters:");
    std::printf("%s %u\n", "max. local retries:    ", unsigned(ci->max_lcl_retries));
    std::printf("%s %u\n", "max. access time (s):  ", unsigned(ci->max_access_time));
    std::printf("%s %u\n", "bkp/rst timeout (min): ", unsigned(ci->br_timeout));
    std::printf("%s %u\n", "stats interval (min):  ", unsigned(ci->stats_interval));
    // Credential texts of cloud providers come with the record and are the caller's.
    for (MGTI_STORE_ACC& acc : ci->store_acc) {
        if (std::string(acc.win_svc) == MGTI_GCP_ADAPTER_WIN_SVC) {
            char* text = nullptr;
            std::memcpy(&text, acc.svc_parm, sizeof text);
            std::free(text);
        }
    }
}

// Fetches and prints one host's record; false after reporting a failure.
bool show_host(uint32_t host_id, bool local) {
    auto h = std::make_unique<MGTI_HOST_INFO>();
    int rc = Climgt_get_hostinfo(host_id, h.get());
    if (rc != 1) {
        Cli_print_error(rc, 0);
        return false;
    }
    Cli_show_hostinfo(*h, local);
    return true;
}

} // namespace

int Cli_show(const Cli_cmdline& cl) {
    // The remote-client access configuration comes first (nothing on a local-client installation).
    Cli_show_remcli();
    print_client_params();
    if (cl.target == CLI_LOCAL_HOST)
        return show_host(MGTI_THIS_HOST, true) ? CLI_EXIT_OK : CLI_EXIT_FAIL;
    if (cl.target != MGTI_ALL_HOSTS)
        return show_host(cl.target, false) ? CLI_EXIT_OK : CLI_EXIT_FAIL;
    if (!show_host(MGTI_THIS_HOST, true))
        return CLI_EXIT_FAIL;
    MGTI_HLIST_ENTRY list[CLI_MAX_HOSTS];
    int n = Cli_read_hostlist(list);
    if (n < 0) {
        Cli_print_error(n, 0);
        return CLI_EXIT_FAIL;
    }
    for (int i = 0; i < n; ++i) {
        if (list[i].is_local)
            continue;
        if (!show_host(list[i].host_id, false))
            return CLI_EXIT_FAIL;
        std::printf("\n");
    }
    return CLI_EXIT_OK;
}

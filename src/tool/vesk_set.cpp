// vesk host parameter changes: `set` changes host parameters of the local host, one host or every host;
// `add_host` and `remove_host` edit the local host's list of group hosts. Each reads the host's record,
// changes it in memory and sends it back whole; every refusal happens before anything is sent.
#include <cstdio>
#include <memory>

#include "common/sys_util.h"
#include "tool/vesk_cli.h"

namespace {

const char* const kZeroAddress = "Error: Specified IP address or subnet address must not be zero.";
const char* const kZeroMask = "Error: Subnet mask must not be zero.";
const char* const kZeroPort = "Error: Specified network port must not be zero.";
const char* const kNpfTooBig = "Error: The value for net_perf_factor exceeds the maximum allowed value.";
const char* const kNotSetParam = "Error: This is not a parameter for the set command.";
const char* const kGatewayActive = "Error: Cannot change gateway IP address or port unless host is inactive.";
const char* const kRestartActive =
    "Error: Cannot change network interface, subnet mask, multicast usage, multicast "
    "IP address, or ports unless host is inactive.";
const char* const kNoSubnet = "Error: The host's IP address or subnet was not found in the interface list";
const char* const kPortsClash =
    "Error: Management port, server port, and interconnect port must have different values.";
const char* const kRemoteOnly = "Error: The specified parameter cannot be set on a remote host.";
const char* const kGatewayAll =
    "Error: Can only globally change gateway IP address to default value of tracking local IP address.";
const char* const kRestartNote = "Note: Changing these parameters will cause the service to be restarted.";

// The options that were given, by class.
struct Applied {
    bool restart = false;
    bool gateway = false;
    bool port = false;
    bool iface = false;
};

enum Apply { kApplied, kRefused };

Apply refuse(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    return kRefused;
}

// Bits of the flag byte, in option id order 35, 36, 38 .. 43.
uint8_t flag_bit(uint32_t id) {
    switch (id) {
    case CLI_OPT_DISABLE_PERF_CTRS:
        return MGTI_PFLAG_DISABLE_PERF_CTRS;
    case CLI_OPT_THROTTLE_LOADBAL:
        return MGTI_PFLAG_THROTTLE_LOADBAL;
    case CLI_OPT_DISABLE_LSTATS:
        return MGTI_PFLAG_DISABLE_LSTATS;
    case CLI_OPT_DISABLE_VMSTATS:
        return MGTI_PFLAG_DISABLE_VMSTATS;
    case CLI_OPT_DISABLE_ALLCONTIG:
        return MGTI_PFLAG_DISABLE_ALLCONTIG;
    case CLI_OPT_ENABLE_LORNOPT:
        return MGTI_PFLAG_ENABLE_LORNOPT;
    case CLI_OPT_IGNORE_KEY_APPID:
        return MGTI_PFLAG_IGNORE_KEY_APPID;
    case CLI_OPT_RESTART_ON_DELAY:
        return MGTI_PFLAG_RESTART_ON_DELAY;
    default:
        return 0;
    }
}

uint32_t xflag_bit(uint32_t id) {
    return id == CLI_OPT_DISABLE_PINGS     ? MGTI_XFLAG_DISABLE_PINGS
           : id == CLI_OPT_ENABLE_STATSLOG ? MGTI_XFLAG_ENABLE_STATSLOG
           : id == CLI_OPT_ENABLE_NOWAIT   ? MGTI_XFLAG_ENABLE_NOWAIT
                                           : 0;
}

// A port option: zero is refused (except int_port and svr_port for all hosts, which are stored as given).
Apply set_port(uint32_t* field, uint32_t v, bool zero_ok, Applied* a) {
    if (v == 0 && !zero_ok)
        return refuse(kZeroPort);
    *field = v;
    a->restart = a->port = true;
    return kApplied;
}

// The options that only change values.
Apply apply_value(MGTI_HOST_INFO& h, uint32_t id, uint32_t v) {
    switch (id) {
    case CLI_OPT_USE_MULTICAST:
        h.use_multicast = uint8_t(v);
        return kApplied;
    case CLI_OPT_STORE_WEIGHT:
        h.store_weight = v;
        return kApplied;
    case CLI_OPT_AUTO_JOIN:
        h.auto_join = uint8_t(v);
        return kApplied;
    case CLI_OPT_QUERY_INDEX_MODE:
        h.query_index_mode = uint8_t(v);
        return kApplied;
    case CLI_OPT_MAX_MEMORY:
        h.max_memory = v;
        return kApplied;
    case CLI_OPT_MAX_CACHE:
        h.max_cache = v;
        return kApplied;
    case CLI_OPT_NET_PERF_FACTOR:
        if (v > MGTI_MAX_NET_PERF_FACTOR)
            return refuse(kNpfTooBig);
        h.net_perf_factor = uint8_t(v);
        return kApplied;
    case CLI_OPT_MAX_EVENT_TRIES:
        // The record holds 16 bits: a larger value would be stored as another one.
        if (v > 0xFFFF) {
            Cli_print_error(CLIMGT_ERR_BAD_PARAM, 29);
            return kRefused;
        }
        h.max_event_tries = uint16_t(v);
        return kApplied;
    case CLI_OPT_FACTORY_PARAM:
        h.factory_param = v;
        return kApplied;
    case CLI_OPT_LRU_THRESHOLD:
        h.lru_threshold = uint8_t(v);
        return kApplied;
    case CLI_OPT_REPL_THRESHOLD:
        h.repl_threshold = uint8_t(v);
        return kApplied;
    case CLI_OPT_MAX_CLIENT_CACHE:
        h.max_client_cache = v;
        return kApplied;
    case CLI_OPT_MAX_REPLICAS:
        h.max_replicas = uint8_t(v);
        return kApplied;
    case CLI_OPT_STARTUP_DELAY:
        h.startup_delay = uint8_t(v);
        return kApplied;
    case CLI_OPT_ACCEPT_SECURE:
        h.accept_secure = uint8_t(v);
        return kApplied;
    case CLI_OPT_AUTO_NPF:
        h.auto_npf = uint8_t(v);
        return kApplied;
    case CLI_OPT_HASH_TBL_FACTOR:
        h.hash_tbl_factor = uint8_t(v);
        return kApplied;
    case CLI_OPT_LOCK_TIMEOUT:
        h.lock_timeout = uint8_t(v);
        return kApplied;
    default:
        break;
    }
    if (uint8_t bit = flag_bit(id)) {
        h.param_flags = v ? uint8_t(h.param_flags | bit) : uint8_t(h.param_flags & ~bit);
        return kApplied;
    }
    if (uint32_t bit = xflag_bit(id)) {
        // The extended flags live in the last interface slot, free only while the host has at most 253.
        if (h.num_if > MGTI_MAX_HOSTIF - 1) {
            std::fprintf(stderr, "%s\n", "Error: cannot set extended flags; too many network interfaces");
            return kApplied;
        }
        uint32_t& x = h.if_list[MGTI_EXTRA_FLAGS_INDEX];
        x = v ? (x | bit) : (x & ~bit);
        return kApplied;
    }
    return refuse(kNotSetParam);
}

// Applies one option to a host's record. For all hosts, host-specific parameters are refused.
Apply apply_option(MGTI_HOST_INFO& h, const Cli_opt& o, bool all, Applied* a) {
    const uint32_t v = o.value[0];
    switch (o.id) {
    case CLI_OPT_NET_INTERFACE:
    case CLI_OPT_SUBNET_MASK:
    case CLI_OPT_MCAST_IP:
        if (all) {
            const char* fmt = o.id == CLI_OPT_NET_INTERFACE ? "error: host_id %s\n"
                              : o.id == CLI_OPT_SUBNET_MASK ? "error: subnet_mask %s\n"
                                                            : "error: disc_id %s\n";
            std::fprintf(stderr, fmt, kRemoteOnly);
            return kRefused;
        }
        if (v == 0)
            return refuse(o.id == CLI_OPT_SUBNET_MASK ? kZeroMask : kZeroAddress);
        if (o.id == CLI_OPT_NET_INTERFACE)
            h.net_interface = v;
        else if (o.id == CLI_OPT_SUBNET_MASK)
            h.subnet_mask = v;
        else
            h.mcast_ip = v;
        a->restart = true;
        a->iface = a->iface || o.id != CLI_OPT_MCAST_IP;
        return kApplied;
    case CLI_OPT_INT_PORT:
        return set_port(&h.int_port, v, all, a);
    case CLI_OPT_SVR_PORT:
        return set_port(&h.svr_port, v, all, a);
    case CLI_OPT_MGT_PORT:
        if (all) {
            std::fprintf(stderr, "error: disc_port %s\n", kRemoteOnly);
            return kRefused;
        }
        return set_port(&h.disc_port, v, false, a);
    case CLI_OPT_GATEWAY_IP:
        if (all && v != 0xFFFFFFFF)
            return refuse(kGatewayAll);
        h.gateway_ip = v;
        a->restart = a->gateway = true;
        return kApplied;
    case CLI_OPT_SECURE_SVR_PORT:
    case CLI_OPT_SECURE_MGT_PORT:
        (o.id == CLI_OPT_SECURE_SVR_PORT ? h.ssl_svr_port : h.ssl_mgt_port) = v;
        a->restart = a->gateway = true;
        return kApplied;
    default:
        return apply_value(h, o.id, v);
    }
}

bool is_inactive(const MGTI_HOST_INFO& h) {
    return h.status == MGTI_HOST_INACTIVE || h.status == MGTI_HOST_NOT_CONNECTED;
}

// The interface check: the changed network must be one of the record's interfaces.
bool interface_found(const MGTI_HOST_INFO& h) {
    if (h.net_interface == 0xFFFFFF00 && h.subnet_mask == 0xFFFFFF00)
        return true;
    SYS_ASSERT(h.num_if <= MGTI_MAX_HOSTIF);
    for (uint32_t i = 0; i < h.num_if; ++i)
        if ((h.if_list[i] & h.subnet_mask) == (h.net_interface & h.subnet_mask))
            return true;
    return false;
}

bool ports_differ(const MGTI_HOST_INFO& h) {
    return h.int_port != h.svr_port && h.int_port != h.disc_port && h.svr_port != h.disc_port;
}

// Prints a message, followed for all hosts by the host's address in parentheses.
void report(const char* text, bool all, uint32_t host) {
    if (all)
        std::fprintf(stderr, "%s (%s)\n", text, Sys_ipstr(host));
    else
        std::fprintf(stderr, "%s\n", text);
}

// Changes one host: read, apply, check, send. all: one host of `set all`.
int set_host(const Cli_cmdline& cl, uint32_t host_id, bool all) {
    auto h = std::make_unique<MGTI_HOST_INFO>();
    int rc = Climgt_get_hostinfo(host_id, h.get());
    if (rc != 1) {
        Cli_print_error(rc, all ? 0 : Climgt_get_last_errval());
        return CLI_EXIT_FAIL;
    }
    const bool inactive = is_inactive(*h);
    Applied a;
    for (const Cli_opt& o : cl.opts)
        if (apply_option(*h, o, all, &a) == kRefused)
            return CLI_EXIT_FAIL;
    if (a.restart && !inactive) {
        report(a.gateway ? kGatewayActive : kRestartActive, all, h->host_id);
        return CLI_EXIT_FAIL;
    }
    if (a.iface && !interface_found(*h)) {
        std::fprintf(stderr, "%s\n", kNoSubnet);
        return CLI_EXIT_FAIL;
    }
    if (a.port && !ports_differ(*h)) {
        report(kPortsClash, all, h->host_id);
        return CLI_EXIT_FAIL;
    }
    const uint32_t addr = h->host_id;
    rc = Climgt_set_hostinfo(h.get());
    if (rc != 1) {
        Cli_print_error(rc, Climgt_get_last_errval());
        return CLI_EXIT_FAIL;
    }
    if (a.restart) {
        if (all)
            std::printf("%s (%s)\n", kRestartNote, Sys_ipstr(addr));
        else
            std::printf("%s\n", kRestartNote);
    }
    return CLI_EXIT_OK;
}

} // namespace

int Cli_set(const Cli_cmdline& cl) {
    if (cl.target != MGTI_ALL_HOSTS)
        return set_host(cl, cl.target == CLI_LOCAL_HOST ? MGTI_THIS_HOST : cl.target, false);
    MGTI_HLIST_ENTRY list[CLI_MAX_HOSTS];
    int n = Cli_read_hostlist(list);
    if (n < 0) {
        Cli_print_error(n, 0);
        return CLI_EXIT_FAIL;
    }
    // Hosts before a failing host keep their changes.
    for (int i = 0; i < n; ++i)
        if (set_host(cl, list[i].host_id, true) != CLI_EXIT_OK)
            return CLI_EXIT_FAIL;
    return CLI_EXIT_OK;
}

int Cli_add_remove_host(const Cli_cmdline& cl) {
    if (cl.args.empty()) {
        std::fprintf(stderr, "%s\n", "Error: Must provide IP address for new group host.");
        return CLI_EXIT_FAIL;
    }
    auto h = std::make_unique<MGTI_HOST_INFO>();
    int rc = Climgt_get_hostinfo(MGTI_THIS_HOST, h.get());
    if (rc != 1) {
        Cli_print_error(rc, Climgt_get_last_errval());
        return CLI_EXIT_FAIL;
    }
    const uint32_t addr = cl.target;
    uint32_t n = h->num_peers;
    SYS_ASSERT(n <= MGTI_DEF_MAX_PEERS);
    uint32_t at = 0;
    while (at < n && h->peers[at] != addr)
        ++at;
    if (cl.code == CLI_ADD_HOST) {
        if (at < n)
            return CLI_EXIT_OK; // a group host already
        if (n == MGTI_DEF_MAX_PEERS) {
            std::fprintf(stderr, "%s\n",
                         "Error: Cannot add host to group; too many hosts are already in group.");
            return CLI_EXIT_FAIL;
        }
        h->peers[n] = addr;
        h->num_peers = n + 1;
    } else {
        if (at == n)
            return CLI_EXIT_OK; // not a group host: nothing to remove
        for (uint32_t i = at; i + 1 < n; ++i)
            h->peers[i] = h->peers[i + 1];
        h->peers[n - 1] = 0;
        h->num_peers = n - 1;
    }
    rc = Climgt_set_hostinfo(h.get());
    if (rc != 1) {
        Cli_print_error(rc, Climgt_get_last_errval());
        return CLI_EXIT_FAIL;
    }
    return CLI_EXIT_OK;
}

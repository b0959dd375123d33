// mgt_svr_init: Svrmgt_init, the start-up of the server. It sets the state record up, reads and checks the
// host parameters (creating the file when missing), selects the network interface, derives the memory
// limits, reads the client parameters, prepares TLS, brings the layers below up in their fixed order,
// registers the management callbacks and starts the management threads, the management listener first.
//
// Features this build does not carry yet (the local client configuration of the management library) and
// switches the runtime does not have are called from marked sites (Svrmgt_absent): start-up goes on without
// them. Every layer start-up brings up sets its "initialised" mark, so that clean-up releases only what it
// made.
#include <openssl/crypto.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "peer/prot.h"
#include "pmi/br_int.h"
#include "server/mgt_svr_check.h"
#include "server/mgt_svr_cliinfo.h"
#include "server/mgt_svr_int.h"
#include "server/mgt_svr_memb.h"
#include "server/vm_stats.h"

// After the request service's headers (see mgt_svr.h).
#include "partition/part.h"
#include "vesk/vesklib.h"

namespace {

constexpr ULONG kHeartbeatMs = 250;
constexpr ULONG kNoIfRetries = 50;
constexpr ULONG kNoIfWaitMs = 5000;
constexpr ULONG kMaxStoreWeight = 254;
constexpr ULONG kRaAppidSpace = 0xD0000000u;
constexpr ULONG kDefMaxReplicas = 1;
constexpr ULONG kDefQueryIndexMode = 2;

MGTI_HOST_INFO* local_hinfo(SVRMGT_STATE* psvrmgt) {
    return &psvrmgt->plocal->hstat.hinfo;
}

// What the steps between reading the parameters and writing them back found.
struct ParamChanges {
    bool changed = false;   // the record must be written back
    bool stamp_mgt = false; // also stamp mgt_time (an unconfigured host took its only interface)
    bool replaced = false;  // the reader replaced invalid fields by defaults
};

// Ends start-up: a service stops, any other process ends with -1.
int end_startup() {
    if (Sys_service_running()) {
        Sys_service_stop(FALSE);
        return -1;
    }
    Sys_exit(-1);
}

// ---- step 2-4: the local descriptor and the client records -----------------------------------------------

void init_local_descr(SVRMGT_STATE* psvrmgt) {
    psvrmgt->plocal = Svrmgt_alloc_hsdescr(psvrmgt);
    MGTI_HOST_INFO* h = local_hinfo(psvrmgt);
    h->build_number = SVRMGT_BUILD;
    h->compat_version = SVRMGT_STORE_VERSION;
    h->server_version = SVRMGT_VERSION_WORD;
}

void init_ra_appid(SVRMGT_STATE* psvrmgt) {
    static const char kName[] = "__VESK_appname_resp_adjunct";
    uint32_t id = 0;
    Vesklib_convert_appname_to_app_id(kName, sizeof kName - 1, &id);
    psvrmgt->ra_appid = id | kRaAppidSpace;
}

void init_cli_records(SVRMGT_STATE* psvrmgt) {
    Params_cli_init(&psvrmgt->cliinfo, &psvrmgt->extra_cliinfo);
    MGTI_EXTRA_CLI_INFO extra{};
    Params_cli_init(&psvrmgt->cliobj, &extra);
    psvrmgt->cliobj.stats_interval = SVRMGT_CLIOBJ_CODE;
    psvrmgt->replobj_hdl = 0xFFFFFFFFu;
    Lock_init(&psvrmgt->replobj_lock);
    psvrmgt->repl_obj_locked = psvrmgt->autostart_pending = psvrmgt->repl_status_known = 0;
}

// ---- step 5-6: communication state and host parameters ---------------------------------------------------

bool init_comm(SVRMGT_STATE* psvrmgt) {
    if (Comm_init(&psvrmgt->comm, SVRMGT_LOOPBACK) == -1) {
        Svrmgt_log_event(4, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 1,
                         "Cannot initialize the Windows sockets library. The service must exit.");
        return false;
    }
    psvrmgt->comm_ok = 1;
    Comm_SSL_set_cert_store(psvrmgt->install_path);
    return true;
}

bool read_host_params(SVRMGT_STATE* psvrmgt, ParamChanges* pc) {
    MGTI_HOST_INFO* h = local_hinfo(psvrmgt);
    int r = Params_read(h);
    if (r == 1)
        return true;
    if (r == PARAMS_ERR_NOT_FOUND) {
        Svrmgt_log_event(6, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 2,
                         "Attempting to create vesk_params.txt");
        Params_init(h);
        h->build_number = SVRMGT_BUILD;
        h->compat_version = SVRMGT_STORE_VERSION;
        h->server_version = SVRMGT_VERSION_WORD;
        if (Params_write(h) != 1) {
            Svrmgt_log_event(7, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 3, "%s", "");
            return false;
        }
        return true;
    }
    if (r == PARAMS_ERR_BAD_ENTRY) {
        Svrmgt_log_event(8, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 4, "%s", "");
        pc->replaced = true;
        return true;
    }
    // Any other failure leaves a record that cannot be trusted; the administrator's file is kept as it is.
    Svrmgt_log_event(6, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 5, "(error %d)", r);
    return false;
}

// ---- step 7-10: network parameters, ports, the interface -------------------------------------------------

// Reports an invalid parameter value; clear_ok also marks the parameters unusable for joining.
void param_invalid(SVRMGT_STATE* psvrmgt, ULONG site, const char* detail, bool clear_ok = true) {
    Svrmgt_log_event(9, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, site, "%s", detail);
    if (clear_ok)
        psvrmgt->params_ok = 0;
}

void check_net_params(SVRMGT_STATE* psvrmgt) {
    const MGTI_HOST_INFO* h = local_hinfo(psvrmgt);
    if ((h->net_interface & h->subnet_mask) == 0) {
        param_invalid(psvrmgt, 6, "null value for net_interface parameter");
        if (h->subnet_mask == 0) {
            Sys_trace(0, "Null subnet mask\n");
            param_invalid(psvrmgt, 7, "null value for subnet_mask parameter");
        }
    }
    Sys_trace(0,
              h->use_multicast ? "Multicast discovery is enabled.\n" : "Multicast discovery is disabled.\n");
    char ifs[16], mask[16];
    std::snprintf(ifs, sizeof ifs, "%s", Sys_ipstr(h->net_interface));
    std::snprintf(mask, sizeof mask, "%s", Sys_ipstr(h->subnet_mask));
    Sys_trace(0, "Server: net_interface = %s\n", ifs);
    Sys_trace(0, "Server: subnet_mask   = %s\n", mask);
}

void check_ports(SVRMGT_STATE* psvrmgt) {
    const MGTI_HOST_INFO* h = local_hinfo(psvrmgt);
    struct PortPair {
        ULONG a, b;
        const char* detail;
    };
    const PortPair pairs[] = {
        {h->svr_port, h->disc_port, "mgt_port and svr_port parameters have the same value"},
        {h->int_port, h->svr_port, "int_port and svr_port parameters have the same value"},
        {h->int_port, h->disc_port, "int_port and mgt_port parameters have the same value"},
    };
    ULONG site = 8;
    for (const PortPair& p : pairs) {
        if (p.a == p.b) {
            Sys_trace(0, "Ports are the same value.\n");
            param_invalid(psvrmgt, site, p.detail);
        }
        site++;
    }
}

// Lists the interfaces, waiting for one to appear (unless the loopback is configured, which needs none).
ULONG list_interfaces(SVRMGT_STATE* psvrmgt, MGTI_HOST_INFO* h) {
    const bool loopback = h->net_interface == SVRMGT_LOOPBACK;
    for (ULONG attempt = 0;; attempt++) {
        ULONG total = 0;
        int n = Comm_get_local_if_list(&psvrmgt->comm, NULL_COMM_HDL, h->subnet_mask, h->if_list, &total,
                                       MGTI_MAX_HOSTIF);
        if (n < 0)
            n = 0;
        if (total > MGTI_MAX_HOSTIF && ULONG(n) == MGTI_MAX_HOSTIF) {
            Svrmgt_log_event(30, SYS_LOG_SEV_WARNING, SVRMGT_EVCAT_SVRMGT, 11, "%s", "");
            Sys_trace(0,
                      "This host has %d network interfaces; only %d interfaces will be used the host list.\n",
                      (int)total, (int)MGTI_MAX_HOSTIF);
        }
        if (n > 0 || loopback || attempt >= kNoIfRetries)
            return ULONG(n);
        Sys_trace(0, "No network interfaces are available. Waiting %d seconds and retrying...\n",
                  (int)(kNoIfWaitMs / 1000));
        Thread_sleep(kNoIfWaitMs);
    }
}

void select_interface(SVRMGT_STATE* psvrmgt, ParamChanges* pc) {
    MGTI_HOST_INFO* h = local_hinfo(psvrmgt);
    ULONG n = list_interfaces(psvrmgt, h);
    SVRMGT_IFSEL sel = Svrmgt_select_interface(h->if_list, n, h->net_interface, h->subnet_mask);
    switch (sel.how) {
    case Svrmgt_ifsel_how::match:
        break;
    case Svrmgt_ifsel_how::loopback:
        Sys_trace(0, "Loopback address selected; only a single host store will be created.\n");
        break;
    case Svrmgt_ifsel_how::only_one:
        Svrmgt_log_event(11, SYS_LOG_SEV_WARNING, SVRMGT_EVCAT_SVRMGT, 12,
                         "The only available network interface initially will be selected and configured.");
        h->net_interface = sel.net_interface;
        pc->changed = true;
        pc->stamp_mgt = true;
        break;
    case Svrmgt_ifsel_how::no_match:
        Svrmgt_log_event(
            4, SYS_LOG_SEV_WARNING, SVRMGT_EVCAT_SVRMGT, 13,
            "No available network interface matches your net_interface and subnet_mask parameters. "
            "The server will use the loopback address.");
        break;
    case Svrmgt_ifsel_how::none:
        Svrmgt_log_event(4, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 14,
                         "No network interfaces are available. The server will use the loopback address.");
        break;
    }
    h->host_id = sel.host_id;
    ULONG listed = n;
    h->num_if = Svrmgt_subnet_list(h->if_list, n, h->subnet_mask, MGTI_MAX_HOSTIF);
    Comm_chg_host(&psvrmgt->comm, h->host_id);
    Sys_trace(0, "Server: num interfaces = %d copied interfaces = %d\n", (int)listed, (int)h->num_if);
}

void write_params_if_changed(SVRMGT_STATE* psvrmgt, const ParamChanges& pc) {
    MGTI_HOST_INFO* h = local_hinfo(psvrmgt);
    if (pc.changed) {
        ULONG now = ULONG(time(nullptr));
        h->update_time = now;
        if (pc.stamp_mgt)
            h->mgt_time = now;
        if (Params_write(h) != 1)
            Svrmgt_log_event(7, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 15, "%s", "");
    }
    char id[16], mc[16];
    std::snprintf(id, sizeof id, "%s", Sys_ipstr(h->host_id));
    std::snprintf(mc, sizeof mc, "%s", Sys_ipstr(h->mcast_ip));
    Sys_trace(0, "Server: local host id = %s (%x) int_port = %d svr_port = %d\n", id, h->host_id,
              (int)h->int_port, (int)h->svr_port);
    Sys_trace(0, "Server: local multicast id = %s mgt_port = %d\n", mc, (int)h->disc_port);
    Sys_trace(0, "Server: secure svr_port = %d secure mgt_port = %d\n", (int)h->ssl_svr_port,
              (int)h->ssl_mgt_port);
    Sys_trace(0, "Server: net_perf_factor = %u; auto_npf %u\n", h->net_perf_factor, h->auto_npf);
    Sys_trace(0, "Server: hash_tbl_factor = %u\n", h->hash_tbl_factor);
    Sys_trace(0, "Server: lock_timeout = %u secs.\n", h->lock_timeout);
}

// ---- step 11-15: weight, status, limits, factory code, client parameters ---------------------------------

void apply_npf_and_weight(SVRMGT_STATE* psvrmgt) {
    MGTI_HOST_INFO* h = local_hinfo(psvrmgt);
    psvrmgt->net_perf_factor = h->net_perf_factor;
    psvrmgt->store_weight = h->store_weight;
    if (h->store_weight != 10) {
        if (h->store_weight > kMaxStoreWeight) {
            Sys_trace(0, "Server: store_weight %u exceeds maximum allowed; using %u\n", h->store_weight,
                      kMaxStoreWeight);
            psvrmgt->store_weight = kMaxStoreWeight;
        } else {
            Sys_trace(0, "Server: store_weight = %u\n", h->store_weight);
        }
    }
}

void enter_starting(SVRMGT_STATE* psvrmgt, const ParamChanges& pc) {
    MGTI_HOST_INFO* h = local_hinfo(psvrmgt);
    h->status = SVRMGT_HOST_STARTING;
    h->is_local = 1;
    psvrmgt->autojoin_ok = pc.replaced ? 0 : 1;
    psvrmgt->mgt_port = h->disc_port;
    psvrmgt->ssl_mgt_port = h->ssl_mgt_port;
    Svrmgt_insert_host(psvrmgt, psvrmgt->plocal);
    SYS_ASSERT_TEXT(psvrmgt->mgt_port != 0, "psvrmgt->mgt_port != 0");
    SYS_ASSERT_TEXT(psvrmgt->ssl_mgt_port != 0, "psvrmgt->ssl_mgt_port != 0");
    SYS_ASSERT_TEXT(h->svr_port != 0, "phinfo->svr_port != 0");
}

void compute_limits(SVRMGT_STATE* psvrmgt) {
    const MGTI_HOST_INFO* h = local_hinfo(psvrmgt);
    Sys_trace(0, "Available logical processors = %u\n", Sys_get_num_lprocs());
    ULONGLONG avail = Sys_get_avail_pmem();
    SVRMGT_LIMITS l = Svrmgt_compute_limits(avail, h->max_memory, h->max_cache, h->max_event_tries,
                                            h->lru_threshold, h->repl_threshold);
    psvrmgt->high_mem_limit = l.high_mem;
    psvrmgt->max_cache_bytes = l.max_cache;
    psvrmgt->max_event_tries = l.max_event_tries;
    Sys_trace(0, "Available physical memory = %lldKB; max_memory parameter = %lldKB; high mem limit %lldKB\n",
              (long long)(avail / 1000), (long long)(l.max_mem / 1000), (long long)(l.high_mem / 1000));
    Sys_trace(0, "Maximum server cache size = %lldKB\n", (long long)(l.max_cache / 1000));
    Sys_trace(0, "Maximum client cache size = %dKB\n", (int)h->max_client_cache);
    Sys_trace(0, "Maximum event tries       = %d minutes\n", (int)l.max_event_tries);
    Sys_trace(0, "LRU threshold = %d %%\n", (int)l.lru_threshold);
    Sys_trace(0, "Replication suspension threshold = %d %%\n", (int)l.repl_threshold);
    if (h->accept_secure) {
        Sys_trace(0, "Accepting secure connections on secure server and mgt. ports.\n");
        Sys_trace(6, "%s\n", OpenSSL_version(OPENSSL_VERSION));
    }
}

void apply_factory_code(SVRMGT_STATE* psvrmgt) {
    const ULONG code = local_hinfo(psvrmgt)->factory_param;
    SVRMGT_FACTORY f = Svrmgt_decode_factory(code);
    if (f.illegal)
        Sys_trace(0, "Illegal factory parameters code %d ignored\n", (int)code);
    if (f.coded) {
        Sys_trace(0, "Factory parameters code = %d.\n", (int)code);
        if (f.count_illegal)
            Sys_trace(0, "Illegal value for multicast count (%d) ignored.\n", (int)SVRMGT_DEF_MCAST_COUNT);
        else if (f.count_field != 0)
            Sys_trace(0, "Multicast count set to %d.\n", (int)f.mcast_count);
        if ((code >> 5 & 0x1F) != 0)
            Sys_trace(0, "Multicast delay set to %d.\n", (int)f.mcast_delay);
        if ((f.hb_field >= 1 && f.hb_field <= 4) || f.hb_field == 31)
            Sys_trace(0, "Illegal value for heartbeat count (%d) ignored.\n", (int)SVRMGT_DEF_HB_COUNT);
        else if (f.hb_field != 0)
            Sys_trace(0, "Heartbeat count set to %d.\n", (int)f.hb_field);
        if ((code >> 15 & 0xFF) != 0)
            Sys_trace(0, "Rebalancing factor set to %d.\n", (int)f.rebal_factor);
        if (f.small_buffers) {
            Svrmgt_absent("comm_max_msgbuflen", "the communication layer's message buffer limit");
            Sys_trace(0, "Buffer size set to %d.\n", (int)SVRMGT_SMALL_MSGBUFLEN);
        }
    }
    psvrmgt->mcast_count = f.mcast_count;
    psvrmgt->mcast_delay = f.mcast_delay;
    psvrmgt->rebal_factor = f.rebal_factor;
}

void apply_replicas_and_index_mode(SVRMGT_STATE* psvrmgt) {
    const MGTI_HOST_INFO* h = local_hinfo(psvrmgt);
    psvrmgt->max_replicas = h->max_replicas;
    if (h->max_replicas < 1 || h->max_replicas > 2) {
        Sys_trace(0, "Invalid value for max_replicas parameter (%d) ignored; using default (%d).\n",
                  (int)h->max_replicas, (int)kDefMaxReplicas);
        param_invalid(psvrmgt, 16, "invalid value for max_replicas parameter ignored", false);
        psvrmgt->max_replicas = kDefMaxReplicas;
    } else {
        Sys_trace(0, "Maximum # replicas = %d\n", (int)h->max_replicas);
    }
    psvrmgt->query_index_mode = h->query_index_mode;
    if (h->query_index_mode > 2) {
        Sys_trace(0, "Invalid value for query_index_mode parameter (%d) ignored; using default (%d).\n",
                  (int)h->query_index_mode, (int)kDefQueryIndexMode);
        param_invalid(psvrmgt, 17, "invalid value for query_index_mode parameter ignored", false);
        psvrmgt->query_index_mode = kDefQueryIndexMode;
    } else {
        Sys_trace(0, "Use query indexing = %d\n", (int)h->query_index_mode);
    }
}

void read_client_params(SVRMGT_STATE* psvrmgt) {
    if (Params_cli_read(&psvrmgt->cliinfo, &psvrmgt->extra_cliinfo, 0) != 1) {
        Sys_trace(0, "Read invalid or missing client parameters file.\n");
        Svrmgt_log_event(6, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 18, "(client parameters file)");
        if (Params_cli_write(&psvrmgt->cliinfo, &psvrmgt->extra_cliinfo, 0) != 1) {
            Sys_trace(0, "Error writing client parameters file vesk_client_params.txt.\n");
            Svrmgt_log_event(7, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 19, "(client parameters file)");
        } else {
            Sys_trace(0, "Wrote corrected client parameters file.\n");
        }
    }
    psvrmgt->plocal->hstat.cliparams_ver = psvrmgt->cliinfo.update_time;
}

// ---- step 16: TLS ---------------------------------------------------------------------------------------

bool prepare_tls(SVRMGT_STATE* psvrmgt) {
    if (!local_hinfo(psvrmgt)->accept_secure)
        return false;
    if (Comm_SSL_init(&psvrmgt->comm, COMM_SSL_SERVER) != 1) {
        Sys_trace(0, "Error initializing encrypted communications.\n");
        return false;
    }
    return Svrmgt_ensure_keypair(psvrmgt);
}

// ---- step 17-25: the layers below ----------------------------------------------------------------------

STOR_MGT_STATE* stormgt(SVRMGT_STATE* psvrmgt) {
    FILT_STATE* pf = Svrmgt_filt(psvrmgt);
    return pf != nullptr ? pf->pstormgt : nullptr;
}

// Brings up the request service, and through it the partition layer, replication, the peer transport and
// the object store. False when a layer cannot start: the host could then neither join nor serve.
bool init_request_service(SVRMGT_STATE* psvrmgt) {
    const MGTI_HOST_INFO* h = local_hinfo(psvrmgt);
    const SVRMGT_LIMITS l = Svrmgt_compute_limits(Sys_get_avail_pmem(), h->max_memory, h->max_cache,
                                                  h->max_event_tries, h->lru_threshold, h->repl_threshold);
    FILT_INIT_ARGS a{};
    a.pcomm = &psvrmgt->comm;
    a.is_server = 1;
    a.accept_secure = h->accept_secure;
    a.host_id = h->host_id;
    a.int_port = h->int_port;
    a.svr_port = h->svr_port;
    a.ssl_svr_port = h->ssl_svr_port;
    a.evt_cb_funcp = Svrmgt_filt_cb;
    a.user = psvrmgt;
    a.lru_threshold = l.lru_threshold;
    a.repl_threshold = l.repl_threshold;
    a.max_memory = l.max_mem;
    a.high_limit = psvrmgt->high_mem_limit;
    a.max_cache = psvrmgt->max_cache_bytes;
    a.maxevtries = psvrmgt->max_event_tries;
    a.max_client_cache = h->max_client_cache;
    a.rebal_factor = psvrmgt->rebal_factor;
    a.hash_tbl_factor = h->hash_tbl_factor;
    a.lock_timeout = h->lock_timeout;
    a.lowest_ver = psvrmgt->lowest_ver;
    a.mcast_hdr_sz = sizeof(SVRMGT_MCAST_HDR);
    a.pubsub_room = SVRMGT_PUBSUB_ROOM;
    a.install_path = psvrmgt->install_path;
    if (Filt_init(&psvrmgt->filt, a) != 1)
        return false;
    psvrmgt->filt_ok = 1;
    Svrmgt_push_site_peers(psvrmgt);
    // One peer transport: the partition layer's carries server management's messages too.
    psvrmgt->pprot = Svrmgt_part(psvrmgt)->pprot;
    return true;
}

void apply_param_flags(SVRMGT_STATE* psvrmgt) {
    const UCHAR flags = local_hinfo(psvrmgt)->param_flags;
    FILT_STATE* pf = Svrmgt_filt(psvrmgt);
    STOR_MGT_STATE* pm = stormgt(psvrmgt);
    if (flags & MGTI_PFLAG_DISABLE_PERF_CTRS) {
        Sys_trace(0, "Server: Performance counters are disabled.\n");
        // The runtime keeps no performance counters that a switch could turn off.
        Svrmgt_absent("sys_perfmon_enabled", "the runtime's performance-counter switch");
    }
    if (flags & MGTI_PFLAG_THROTTLE_LOADBAL) {
        Sys_trace(0, "Server: load balancing throttling is enabled.\n");
        Part_set_rebal_throttle(Svrmgt_part(psvrmgt), 1);
    }
    if (flags & MGTI_PFLAG_DISABLE_LSTATS) {
        Sys_trace(0, "Server: latency statistics tracking is disabled.\n");
        Filt_set_lstats(pf, 0);
    }
    if (flags & MGTI_PFLAG_DISABLE_VMSTATS) {
        Sys_trace(0, "Server: vm statistics tracking is disabled.\n");
        psvrmgt->vm_stats = 0;
    } else {
        Vm_log_stats();
    }
    if (flags & MGTI_PFLAG_DISABLE_ALLCONTIG) {
        Sys_trace(0, "Server: all contiguous allocation is disabled.\n");
        psvrmgt->contig_alloc = 0;
        Filt_use_old_alloc(pf, 1);
        Prot_set_contig(Svrmgt_prot(psvrmgt), 0);
    }
    if (!(flags & MGTI_PFLAG_ENABLE_LORNOPT)) {
        Sys_trace(0, "Server: Longreach optimizations for version 5.5 and higher are disabled.\n");
        Stor_mgt_use_lornopt(pm, 0);
    }
    if (flags & MGTI_PFLAG_IGNORE_KEY_APPID) {
        Sys_trace(0, "Server: optimized key hashing is enabled. Be sure that ignore_key_appid is set for all "
                     "clients.\n");
        Stor_mgt_ignore_key_appid(pm, 1);
        Svrmgt_client_key_hashing(true);
    }
}

void apply_extra_flags(SVRMGT_STATE* psvrmgt) {
    const MGTI_HOST_INFO* h = local_hinfo(psvrmgt);
    if (h->num_if > MGTI_EXTRA_FLAGS_INDEX) {
        Sys_trace(0, "Server: maximum number of network interfaces is in use; extra flags are ignored.\n");
        psvrmgt->no_pings = psvrmgt->stats_log = psvrmgt->nowait = 0;
        return;
    }
    const ULONG x = h->if_list[MGTI_EXTRA_FLAGS_INDEX];
    if (x & MGTI_XFLAG_DISABLE_PINGS) {
        psvrmgt->no_pings = 1;
        Sys_trace(0, "Server: periodic pings to other hosts for network statistics are disabled.\n");
    }
    if (x & MGTI_XFLAG_ENABLE_STATSLOG) {
        psvrmgt->stats_log = 1;
        Sys_trace(0, "Server: statistics logging to vesk_stats0.txt and vesk_stats1.txt is enabled.\n");
    }
    if (x & MGTI_XFLAG_ENABLE_NOWAIT) {
        psvrmgt->nowait = 1;
        Repl_enable_nowait(&Svrmgt_part(psvrmgt)->repl, 1);
        Sys_trace(0, "Server: no wait on updates (eventual consistency model) is enabled.\n");
    }
}

void apply_transport_settings(SVRMGT_STATE* psvrmgt) {
    // Time-outs, networking off, replicas, query index mode and capacity all go to layers the request
    // service brought up.
    PART_STATE* pp = Svrmgt_part(psvrmgt);
    if (psvrmgt->net_perf_factor != 100)
        Prot_set_timeout(pp->pprot, psvrmgt->net_perf_factor);
    if (psvrmgt->networking_off)
        Prot_disable(pp->pprot);
    const BOOLEAN max_repl_ok = Part_set_max_replicas(
        pp,
        psvrmgt->max_replicas <= 2 && psvrmgt->max_replicas >= 1 ? psvrmgt->max_replicas : kDefMaxReplicas);
    SYS_ASSERT_TEXT(max_repl_ok, "max_repl_ok");
    Svrmgt_set_query_index_mode(psvrmgt, psvrmgt->query_index_mode <= 2 ? psvrmgt->query_index_mode
                                                                        : kDefQueryIndexMode);
    Part_set_capacity(pp, psvrmgt->store_weight);
}

bool init_discovery(SVRMGT_STATE* psvrmgt) {
    const MGTI_HOST_INFO* h = local_hinfo(psvrmgt);
    // The tree's and discovery's epoch is the peer transport's (taken when the transport came up).
    if (psvrmgt->prot_epoch == 0)
        psvrmgt->prot_epoch = ULONG(time(nullptr));
    if (h->host_id == SVRMGT_LOOPBACK)
        return true;
    if (Disc_init(&psvrmgt->disc, &psvrmgt->comm, h->host_id, h->host_id, h->use_multicast ? h->mcast_ip : 0,
                  h->disc_port, SVRMGT_DISC_NUM_CHECK, SVRMGT_DISC_NUM_CHECK, SVRMGT_DISC_GROUP,
                  Svrmgt_disc_get_data_cb, psvrmgt, Svrmgt_disc_done_cb, psvrmgt, psvrmgt->networking_off,
                  psvrmgt->mcast_count, psvrmgt->mcast_delay, psvrmgt->prot_epoch) != 1) {
        psvrmgt->params_ok = 0;
        return false;
    }
    psvrmgt->disc_ok = 1;
    return true;
}

void register_callbacks(SVRMGT_STATE* psvrmgt) {
    Svrmgt_peer_register(psvrmgt);
    Part_mgt_cb_init(Svrmgt_part(psvrmgt), Svrmgt_part_cb, psvrmgt);
}

void init_mtree(SVRMGT_STATE* psvrmgt) {
    const MGTI_HOST_INFO* h = local_hinfo(psvrmgt);
    Mtree_init(&psvrmgt->mtree, h->host_id, h->gateway_ip, h->int_port, h->svr_port, h->disc_port,
               h->ssl_svr_port, TRUE, Svrmgt_mtree_cb, psvrmgt, kHeartbeatMs, psvrmgt->prot_epoch,
               &psvrmgt->comm);
    psvrmgt->mtree_ok = 1;
    Prot_set_mtree(psvrmgt->pprot, &psvrmgt->mtree);
}

void apply_hypervisor_npf(SVRMGT_STATE* psvrmgt) {
    if (psvrmgt->hypervisor && psvrmgt->net_perf_factor == 100) {
        psvrmgt->net_perf_factor = 50;
        Sys_trace(0,
                  "Hypervisor detected; setting net_perf_factor to hypervisor default of %d until network "
                  "evaluated\n",
                  (int)psvrmgt->net_perf_factor);
    }
    if (psvrmgt->hypervisor || psvrmgt->net_perf_factor != 100)
        Mtree_set_params(&psvrmgt->mtree, psvrmgt->net_perf_factor);
}

void install_site_name(SVRMGT_STATE* psvrmgt) {
    Svrmgt_install_site_name(psvrmgt, local_hinfo(psvrmgt)->lorn_local_name);
}

// ---- step 26: threads ---------------------------------------------------------------------------------

SVRMGT_CONN_OPTS plain_opts;

constexpr ULONG kListenerWaitMs = 60000, kListenerPollMs = 10;

// The host group is looked for only once the management port is open: the hosts starting beside this one
// ask it for its root there while it connects. Refused (the listener thread not yet run, as on a loaded
// machine), each of two hosts starting at once takes itself for the lowest host connecting and creates a
// group of its own: two groups, joined as two stores, one of which restarts out of the store when they meet.
void wait_for_listener(SVRMGT_STATE* psvrmgt) {
    for (ULONG waited = 0; waited < kListenerWaitMs; waited += kListenerPollMs) {
        {
            Sys_spin_guard g(&psvrmgt->slock);
            if (psvrmgt->svr_hdl != NULL_COMM_HDL || psvrmgt->thrd_listener == NULLTHREADID)
                return;
        }
        Thread_sleep(kListenerPollMs);
    }
    Sys_trace(0, "Tr [mgt-lsn 0] %u\n", static_cast<unsigned>(kListenerWaitMs));
}

void start_threads(SVRMGT_STATE* psvrmgt, bool tls_ready) {
    plain_opts = SVRMGT_CONN_OPTS{SVRMGT_CONN_OPTS_CODE, psvrmgt, 0};
    {
        Sys_spin_guard g(&psvrmgt->slock);
        psvrmgt->thrd_listener = Thread_fork(Svr_mgt, &plain_opts);
        SYS_ASSERT_TEXT(psvrmgt->thrd_listener != NULLTHREADID, "psvrmgt->thrd_listener != NULLTHREADID");
    }
    wait_for_listener(psvrmgt);
    if (local_hinfo(psvrmgt)->accept_secure && tls_ready && Svrmgt_ssl_start_listener(psvrmgt) != 1)
        Sys_trace(0, "Error: could not start SSL listener for management connections (3)\n");
    Svrmgt_start_req_threads(psvrmgt);
    Br_worker_set_svr_host_id(local_hinfo(psvrmgt)->host_id);
    const int br = Br_worker_init(psvrmgt->ra_appid);
    if (br != 1)
        Sys_trace(0, "Warning: backup/restore module could not be initialized (%d).\n", br);
    Svrmgt_start_checker(psvrmgt);
}

} // namespace

void Svrmgt_init_record(SVRMGT_STATE* psvrmgt, UCHAR networking_off, const char* path, UCHAR hypervisor) {
    psvrmgt->code = SVRMGT_STATE_CODE;
    psvrmgt->params_ok = 1;
    psvrmgt->host_id_ok = 1;
    psvrmgt->lowest_ver = SVRMGT_BUILD;
    psvrmgt->net_perf_factor = 100;
    psvrmgt->vm_stats = 1;
    psvrmgt->contig_alloc = 1;
    psvrmgt->new_builds_only = 1;
    psvrmgt->hypervisor = hypervisor;
    psvrmgt->networking_off = networking_off;
    std::snprintf(psvrmgt->install_path, sizeof psvrmgt->install_path, "%s", path);
    Spinlock_init(&psvrmgt->slock, SVRMGT_LOCK_ID, NULL);
    for (THREADBARRIER& b : psvrmgt->barr)
        Barr_init(&b);
    Barr_init(&psvrmgt->stat_barrier);
    for (THREADEVENT& e : psvrmgt->events)
        Event_init(&e);
    for (ULONG i = 0; i < 8; i++)
        Queue_init(&psvrmgt->queues[i], SVRMGT_Q_HOSTS + i);
    Blockq_init(&psvrmgt->bq_worker, SVRMGT_BQ_WORKER);
    Blockq_init(&psvrmgt->bq_sender, SVRMGT_BQ_SENDER);
    for (THREADLOCK& l : psvrmgt->locks)
        Lock_init(&l);
    for (USHORT& m : psvrmgt->mastlist)
        m = SVRMGT_NHOSTS_NONE;
    for (USHORT& r : psvrmgt->ring_index)
        r = SVRMGT_NHOSTS_NONE;
    for (USHORT& t : psvrmgt->plan_target)
        t = SVRMGT_NHOSTS_NONE;
    Svrmgt_pools_init(psvrmgt);
    psvrmgt->store_ver = SVRMGT_STORE_VERSION;
    psvrmgt->rec_npf = 255;
    psvrmgt->plocal_stat =
        static_cast<SVRMGT_MRGSTAT*>(Sys_malloc(sizeof(SVRMGT_MRGSTAT), SVRMGT_ORIGIN_HLIST));
    psvrmgt->pglob_out =
        static_cast<SVRMGT_GLOBSTAT*>(Sys_malloc(sizeof(SVRMGT_GLOBSTAT), SVRMGT_ORIGIN_HLIST));
    psvrmgt->plast_glob =
        static_cast<SVRMGT_GLOBSTAT*>(Sys_malloc(sizeof(SVRMGT_GLOBSTAT), SVRMGT_ORIGIN_HLIST));
    SYS_ASSERT(psvrmgt->plocal_stat && psvrmgt->pglob_out && psvrmgt->plast_glob);
    Svrmgt_init_mrgstat(psvrmgt->plocal_stat);
    Svrmgt_init_globstat(psvrmgt->pglob_out);
    Svrmgt_init_globstat(psvrmgt->plast_glob);
}

int Svrmgt_init(SVRMGT_STATE* psvrmgt, UCHAR networking_off, const char* pinstall_path, UCHAR hypervisor) {
    SYS_ASSERT_TEXT(psvrmgt != NULL, "psvrmgt != NULL");
    SYS_ASSERT_TEXT(pinstall_path != NULL, "pinstall_path != NULL");
    if (psvrmgt->code == SVRMGT_STATE_CODE)
        return 1;
    Svrmgt_init_record(psvrmgt, networking_off, pinstall_path, hypervisor);
    init_local_descr(psvrmgt);
    init_ra_appid(psvrmgt);
    init_cli_records(psvrmgt);
    if (!init_comm(psvrmgt))
        return end_startup();
    ParamChanges pc;
    if (!read_host_params(psvrmgt, &pc))
        return end_startup();
    check_net_params(psvrmgt);
    check_ports(psvrmgt);
    select_interface(psvrmgt, &pc);
    write_params_if_changed(psvrmgt, pc);
    apply_npf_and_weight(psvrmgt);
    enter_starting(psvrmgt, pc);
    compute_limits(psvrmgt);
    apply_factory_code(psvrmgt);
    apply_replicas_and_index_mode(psvrmgt);
    read_client_params(psvrmgt);
    const bool tls_ready = prepare_tls(psvrmgt);
    if (!init_request_service(psvrmgt) || Svrmgt_peer_init(psvrmgt) != 1)
        return end_startup();
    apply_param_flags(psvrmgt);
    apply_extra_flags(psvrmgt);
    apply_transport_settings(psvrmgt);
    if (!init_discovery(psvrmgt))
        return end_startup();
    register_callbacks(psvrmgt);
    init_mtree(psvrmgt);
    apply_hypervisor_npf(psvrmgt);
    install_site_name(psvrmgt);
    start_threads(psvrmgt, tls_ready);
    return 1;
}

void Svrmgt_client_key_hashing(bool on) {
    Sys_trace(0, "Tr [mg-ika 0] %d\n", on ? 1 : 0);
    // The in-process clients hash keys as their local client parameters say: the switch is changed there
    // and the rest of the client's half of the file is written back as it was read. A file that cannot be
    // read is left alone rather than replaced by defaults.
    std::lock_guard<std::mutex> g(Svrmgt_cli_file_lock());
    auto rec = std::make_unique<MGTI_CLI_INFO>();
    MGTI_EXTRA_CLI_INFO extra;
    Params_cli_init(rec.get(), &extra);
    if (Params_cli_read(rec.get(), &extra, 1) != 1) {
        Sys_trace(0, "Tr [mgt-ika 2]\n");
    } else {
        if (on)
            rec->cli_flags |= MGTI_CLI_FLAG_IGNORE_KEY_APPID;
        else
            rec->cli_flags &= UCHAR(~MGTI_CLI_FLAG_IGNORE_KEY_APPID);
        if (Params_cli_write(rec.get(), &extra, 1) != 1)
            Sys_trace(0, "Tr [mgt-ika 3]\n");
    }
    Params_cli_free_tokens(rec.get());
}

void Svrmgt_set_query_index_mode(SVRMGT_STATE* psvrmgt, UCHAR mode) {
    if (FILT_STATE* pf = Svrmgt_filt(psvrmgt); pf != nullptr && pf->pstormgt != nullptr)
        Stor_mgt_set_query_index_mode(pf->pstormgt, mode);
}

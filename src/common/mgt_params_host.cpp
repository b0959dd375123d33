// mgt_params: the host parameters file vesk_params.txt. Every host of a store is configured by it; the
// daemon reads it at start-up, creates it when missing and rewrites it on every parameter change, and the
// client library reads it to learn the local service port. The reader corrects out-of-range entries and
// reports them together; the writer replaces the file whole.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/mgt_params.h"
#include "common/mgt_params_int.h"
#include "common/sys_util.h"

namespace {

constexpr mode_t PARAMS_FILE_MODE = 0644;
constexpr ULONG kParamsLoopback = 0x7F000001u; // 127.0.0.1

struct FlagKey {
    const char* key;
    UCHAR bit;
};

const FlagKey PARAM_FLAG_KEYS[] = {
    {"disable_perf_ctrs", MGTI_PFLAG_DISABLE_PERF_CTRS}, {"throttle_loadbal", MGTI_PFLAG_THROTTLE_LOADBAL},
    {"disable_lstats", MGTI_PFLAG_DISABLE_LSTATS},       {"disable_vmstats", MGTI_PFLAG_DISABLE_VMSTATS},
    {"disable_allcontig", MGTI_PFLAG_DISABLE_ALLCONTIG}, {"enable_lornopt", MGTI_PFLAG_ENABLE_LORNOPT},
    {"ignore_key_appid", MGTI_PFLAG_IGNORE_KEY_APPID},   {"restart_on_delay", MGTI_PFLAG_RESTART_ON_DELAY},
};

const FlagKey EXTRA_FLAG_KEYS[] = {
    {"disable_pings", MGTI_XFLAG_DISABLE_PINGS},
    {"enable_statslog", MGTI_XFLAG_ENABLE_STATSLOG},
    {"enable_nowait", MGTI_XFLAG_ENABLE_NOWAIT},
};

// The worker user is a setting of this host alone: it is kept beside the record (which travels between
// hosts) and written back with it, so a rewrite of the file from another host's record keeps it.
struct WorkerUser {
    std::mutex m;
    char name[PARAMS_USER_NAME_MAX + 1] = PARAMS_DEF_WORKER_USER;
};

WorkerUser& worker_user() {
    static WorkerUser w;
    return w;
}

void set_worker_user(const char* name) {
    WorkerUser& w = worker_user();
    std::lock_guard<std::mutex> g(w.m);
    snprintf(w.name, sizeof w.name, "%s", name);
}

// State of one read: the failure mark that every invalid entry sets.
struct HostReader {
    MGTI_HOST_INFO* ph;
    bool failed = false;

    void error(const char* key) {
        PARAMS_TRACE("Error reading parameters file entry %s\n", key);
        failed = true;
    }
    void error2(const char* key) {
        PARAMS_TRACE("Error reading parameters file entry %s (2)\n", key);
        failed = true;
    }
    void apply(const char* key, const char* value);
};

// A switch line: 1 sets the bit, 0 clears it, anything else is an error and sets it.
void apply_flag(HostReader& rd, const char* key, const char* value, UCHAR bit, ULONG* pword) {
    const ULONG v = params_strtoul32(value);
    if (v == 0) {
        *pword &= ~ULONG(bit);
        return;
    }
    if (v != 1)
        rd.error(key);
    *pword |= bit;
}

// dotted address that must not read as 0.0.0.0; text that is not an address reads as 255.255.255.255.
void apply_addr(HostReader& rd, const char* key, const char* value, ULONG* pfield, ULONG def) {
    const ULONG v = Sys_ipval(value);
    if (v == 0) {
        rd.error(key);
        *pfield = def;
    } else {
        *pfield = v;
    }
}

void apply_port(HostReader& rd, const char* key, const char* value, ULONG* pfield, ULONG def) {
    const ULONG v = params_strtoul32(value);
    if (v == 0) {
        rd.error(key);
        *pfield = def;
    } else {
        *pfield = v;
    }
}

void apply_time(const char* key, const char* value, ULONG* pfield) {
    const ULONG v = params_strtoul32(value);
    if (v > ULONG(time(NULL)))
        PARAMS_TRACE("Warning! System clocks are out of sync. (Parameters file entry %s)\n", key);
    *pfield = v;
}

// Address of a gateway or group host: text that is not an address (other than the broadcast text
// itself) is an error; the field is 255.255.255.255 then.
ULONG read_any_addr(HostReader& rd, const char* key, const char* value) {
    const ULONG v = Sys_ipval(value);
    if (v == 0xFFFFFFFFu && strcmp(value, "255.255.255.255") != 0)
        rd.error(key);
    return v;
}

void apply_secure_port(HostReader& rd, const char* keyname, const char* value, ULONG* pfield, ULONG def,
                       const char* ignored_text) {
    const ULONG v = params_strtoul32(value);
    if (v != 0) {
        *pfield = v;
        return;
    }
    *pfield = def;
    if (rd.ph->gateway_ip == 0)
        PARAMS_TRACE("%s", ignored_text);
    else
        rd.error(keyname);
}

void HostReader::apply(const char* key, const char* value) {
    MGTI_HOST_INFO* h = ph;
    ULONG v;
    if (strcmp(key, "update_time") == 0) {
        apply_time(key, value, &h->update_time);
    } else if (strcmp(key, "mgt_time") == 0) {
        apply_time(key, value, &h->mgt_time);
    } else if (strcmp(key, "net_interface") == 0) {
        apply_addr(*this, key, value, &h->net_interface, MGTI_DEF_NET_INTERFACE);
    } else if (strcmp(key, "subnet_mask") == 0) {
        apply_addr(*this, key, value, &h->subnet_mask, MGTI_DEF_SUBNET_MASK);
    } else if (strcmp(key, "use_multicast") == 0) {
        v = params_strtoul32(value);
        if (v > 1)
            error(key);
        h->use_multicast = UCHAR(v);
    } else if (strcmp(key, "mcast_ip") == 0) {
        apply_addr(*this, key, value, &h->mcast_ip, MGTI_DEF_MCAST_IP);
    } else if (strcmp(key, "int_port") == 0) {
        apply_port(*this, key, value, &h->int_port, MGTI_DEF_INT_PORT);
    } else if (strcmp(key, "svr_port") == 0) {
        apply_port(*this, key, value, &h->svr_port, MGTI_DEF_SVR_PORT);
    } else if (strcmp(key, "mgt_port") == 0) {
        apply_port(*this, key, value, &h->disc_port, MGTI_DEF_MGT_PORT);
    } else if (strcmp(key, "store_weight") == 0) {
        h->store_weight = params_strtoul32(value);
    } else if (strcmp(key, "auto_join") == 0) {
        v = params_strtoul32(value);
        if (v > 1) {
            error(key);
            v = 1;
        }
        h->auto_join = UCHAR(v);
    } else if (strcmp(key, "startup_delay") == 0) {
        v = params_strtoul32(value);
        h->startup_delay = UCHAR(v > 255 ? 255 : v);
    } else if (strcmp(key, "query_index_mode") == 0) {
        v = params_strtoul32(value);
        if (v > 2) {
            error(key);
            v = 2;
        }
        h->query_index_mode = UCHAR(v);
    } else if (strcmp(key, "max_memory") == 0) {
        h->max_memory = params_strtoul32(value);
    } else if (strcmp(key, "max_cache") == 0) {
        h->max_cache = params_strtoul32(value);
    } else if (strcmp(key, "net_perf_factor") == 0) {
        v = params_strtoul32(value);
        if (v > MGTI_MAX_NET_PERF_FACTOR) {
            error(key);
            v = MGTI_MAX_NET_PERF_FACTOR;
        }
        h->net_perf_factor = UCHAR(v);
    } else if (strcmp(key, "auto_npf") == 0) {
        v = params_strtoul32(value);
        if (v > 1) {
            error(key);
            v = 0;
        }
        h->auto_npf = UCHAR(v);
    } else if (strcmp(key, "hash_tbl_factor") == 0) {
        v = params_strtoul32(value);
        if (v > MGTI_MAX_HASH_TBL_FACTOR) {
            error(key);
            v = MGTI_MAX_HASH_TBL_FACTOR;
        } else if (v == 0) {
            error2(key);
            v = MGTI_MIN_HASH_TBL_FACTOR;
        }
        h->hash_tbl_factor = UCHAR(v);
    } else if (strcmp(key, "lock_timeout") == 0) {
        v = params_strtoul32(value);
        if (v > MGTI_MAX_LOCK_TIMEOUT) {
            error(key);
            v = MGTI_MAX_LOCK_TIMEOUT;
        } else if (v < MGTI_MIN_LOCK_TIMEOUT) {
            error2(key);
            v = MGTI_MIN_LOCK_TIMEOUT;
        }
        h->lock_timeout = UCHAR(v);
    } else if (strcmp(key, "max_event_tries") == 0) {
        h->max_event_tries = USHORT(params_strtoul32(value));
    } else if (strcmp(key, "factory_param") == 0) {
        h->factory_param = params_strtoul32(value);
    } else if (strcmp(key, "lru_threshold") == 0) {
        h->lru_threshold = UCHAR(params_strtoul32(value));
    } else if (strcmp(key, "repl_threshold") == 0) {
        h->repl_threshold = UCHAR(params_strtoul32(value));
    } else if (strcmp(key, "max_client_cache") == 0) {
        h->max_client_cache = params_strtoul32(value);
    } else if (strcmp(key, "accept_secure") == 0) {
        h->accept_secure = UCHAR(params_strtoul32(value));
    } else if (strcmp(key, "max_replicas") == 0) {
        h->max_replicas = UCHAR(params_strtoul32(value));
    } else if (strcmp(key, "gateway_ip") == 0) {
        h->gateway_ip = read_any_addr(*this, key, value);
    } else if (strcmp(key, "secure_svr_port") == 0 || strcmp(key, "gateway_port") == 0) {
        apply_secure_port(*this, "secure_svr_port", value, &h->ssl_svr_port, MGTI_DEF_SSL_SVR_PORT,
                          "Illegal 0 value for secure_svr_port ignored when reading reading parameters file "
                          "entry using default value\n");
    } else if (strcmp(key, "secure_mgt_port") == 0 || strcmp(key, "gateway_mgt_port") == 0) {
        apply_secure_port(*this, "secure_mgt_port", value, &h->ssl_mgt_port, MGTI_DEF_SSL_MGT_PORT,
                          "Illegal 0 value for secure_mgt_port ignored when reading reading parameters file "
                          "entry; using default value\n");
    } else if (strcmp(key, "lorn_local_name") == 0) {
        const size_t n = strnlen(value, MGTI_MAX_LORN_NAME - 1);
        memcpy(h->lorn_local_name, value, n);
        h->lorn_local_name[n] = '\0';
    } else if (strcmp(key, "worker_user") == 0) {
        if (Params_user_name_ok(value))
            set_worker_user(value);
        else
            error(key);
    } else if (strcmp(key, "group_host") == 0) {
        if (h->num_peers >= MGTI_DEF_MAX_PEERS) {
            error(key);
            return;
        }
        const ULONG addr = read_any_addr(*this, key, value);
        for (ULONG i = 0; i < h->num_peers; i++) {
            if (h->peers[i] == addr)
                return;
        }
        h->peers[h->num_peers++] = addr;
    } else {
        for (const FlagKey& f : PARAM_FLAG_KEYS) {
            if (strcmp(key, f.key) == 0) {
                ULONG w = h->param_flags;
                apply_flag(*this, key, value, f.bit, &w);
                h->param_flags = UCHAR(w);
                return;
            }
        }
        for (const FlagKey& f : EXTRA_FLAG_KEYS) {
            if (strcmp(key, f.key) == 0) {
                apply_flag(*this, key, value, f.bit, &h->if_list[MGTI_EXTRA_FLAGS_INDEX]);
                return;
            }
        }
        PARAMS_TRACE("Error reading parameters file: ignoring unknown directive %s\n", key);
    }
}

} // namespace

void Params_init(MGTI_HOST_INFO* phostinfo) {
    SYS_ASSERT(phostinfo != NULL);
    MGTI_HOST_INFO* h = phostinfo;
    // The run-time statistics block (num_objects .. server_version) is left as it is.
    constexpr size_t stats_begin = offsetof(MGTI_HOST_INFO, num_objects);
    constexpr size_t stats_end = offsetof(MGTI_HOST_INFO, max_memory);
    unsigned char stats[stats_end - stats_begin];
    memcpy(stats, reinterpret_cast<unsigned char*>(h) + stats_begin, sizeof(stats));
    memset(h, 0, sizeof(*h));
    memcpy(reinterpret_cast<unsigned char*>(h) + stats_begin, stats, sizeof(stats));

    h->host_id = MGTI_DEF_HOST_ID;
    h->net_interface = MGTI_DEF_NET_INTERFACE;
    h->subnet_mask = MGTI_DEF_SUBNET_MASK;
    h->mcast_ip = MGTI_DEF_MCAST_IP;
    h->int_port = MGTI_DEF_INT_PORT;
    h->svr_port = MGTI_DEF_SVR_PORT;
    h->disc_port = MGTI_DEF_MGT_PORT;
    h->build_number = MGTI_DEF_BUILD_NUMBER;
    h->query_index_mode = 2;
    h->gateway_ip = MGTI_DEF_GATEWAY_IP;
    h->ssl_svr_port = MGTI_DEF_SSL_SVR_PORT;
    h->ssl_mgt_port = MGTI_DEF_SSL_MGT_PORT;
    h->max_replicas = 1;
    h->net_perf_factor = 100;
    h->store_weight = 10;
    h->startup_delay = 5;
    h->param_flags = MGTI_PFLAG_ENABLE_LORNOPT;
    h->max_cache = 10000;
    h->compat_version = MGTI_DEF_COMPAT_VERSION;
    h->lock_timeout = 90;
    h->lru_threshold = 100;
    h->repl_threshold = 60;
    h->max_client_cache = 100000;
    h->use_multicast = 1;
    h->hash_tbl_factor = 1;
    snprintf(h->lorn_local_name, sizeof(h->lorn_local_name), "NULL");
}

int Params_read(MGTI_HOST_INFO* phostinfo) {
    SYS_ASSERT(phostinfo != NULL);
    char dir[PARAMS_PATH_LEN];
    if (Params_get_path(dir) != 1) {
        PARAMS_TRACE("Cannot get parameters file path for reading\n");
        return PARAMS_ERR_NOT_FOUND;
    }
    char path[PARAMS_PATH_LEN + sizeof(PARAMS_FNAME)];
    snprintf(path, sizeof(path), "%s%s", dir, PARAMS_FNAME);
    FILE* pf = fopen(path, "re");
    if (pf == NULL) {
        PARAMS_TRACE("Cannot open parameters file path %s for reading\n", path);
        return PARAMS_ERR_NOT_FOUND;
    }
    Sys_set_flags_on_pf(pf);
    const int rc = Params_read_stream(pf, phostinfo);
    fclose(pf);
    return rc;
}

int Params_read_stream(FILE* pf, MGTI_HOST_INFO* phostinfo) {
    HostReader rd{phostinfo};
    set_worker_user(PARAMS_DEF_WORKER_USER);
    phostinfo->num_peers = 0;
    char line[PARAMS_LINE_BUF];
    while (fgets(line, sizeof(line), pf) != NULL) {
        if (strlen(line) <= 1)
            continue;
        char key[PARAMS_KEY_MAX + 1];
        char value[PARAMS_VALUE_MAX + 1];
        if (sscanf(line, "%32s %512s", key, value) < 2) {
            PARAMS_TRACE("Missing tokens in parameters file entry\n");
            rd.failed = true;
            continue;
        }
        rd.apply(key, value);
    }
    return rd.failed ? PARAMS_ERR_BAD_ENTRY : 1;
}

int Params_write(const MGTI_HOST_INFO* phostinfo) {
    SYS_ASSERT(phostinfo != NULL);
    const MGTI_HOST_INFO* h = phostinfo;
    if (h->host_id == 0 || h->subnet_mask == 0 || h->mcast_ip == 0 || h->int_port == 0 || h->svr_port == 0 ||
        h->disc_port == 0 || h->auto_join > 1 || h->query_index_mode > 2)
        return PARAMS_ERR_INVALID;
    SYS_ASSERT(phostinfo->num_peers <= MGTI_DEF_MAX_PEERS);

    char dir[PARAMS_PATH_LEN];
    if (Params_get_path(dir) != 1)
        return PARAMS_ERR_NOT_FOUND;
    char path[PARAMS_MAX_FILE_PATH + 1];
    char longest[PARAMS_MAX_FILE_PATH + 1];
    if (!params_join_path(longest, sizeof(longest), dir, PARAMS_CLI_FNAME) ||
        !params_join_path(path, sizeof(path), dir, PARAMS_FNAME))
        return PARAMS_ERR_NOT_FOUND;

    ParamsFileWriter w;
    if (!w.open(path, PARAMS_FILE_MODE))
        return PARAMS_ERR_NOT_FOUND;

    // Sys_ipstr hands back one buffer that its next call overwrites: copy each address out at once.
    char net[16], mask[16], mcast[16], gw[16];
    // The loopback address chooses a one-host store on loopback, which start-up matches by the address
    // itself; masked it would name the loopback network, which no interface list holds, and the next start
    // would wait for an interface and then fall back with an error.
    const ULONG net_if =
        h->net_interface == kParamsLoopback ? h->net_interface : h->net_interface & h->subnet_mask;
    snprintf(net, sizeof(net), "%s", Sys_ipstr(net_if));
    snprintf(mask, sizeof(mask), "%s", Sys_ipstr(h->subnet_mask));
    snprintf(mcast, sizeof(mcast), "%s", Sys_ipstr(h->mcast_ip));
    snprintf(gw, sizeof(gw), "%s", Sys_ipstr(h->gateway_ip));

    w.line("update_time       %d\n", int(h->update_time));
    w.line("mgt_time          %d\n", int(h->mgt_time));
    w.line("net_interface     %s\n", net);
    w.line("subnet_mask       %s\n", mask);
    w.line("use_multicast     %d\n", int(h->use_multicast));
    w.line("mcast_ip          %s\n", mcast);
    w.line("int_port          %d\n", int(h->int_port));
    w.line("svr_port          %d\n", int(h->svr_port));
    w.line("mgt_port          %d\n", int(h->disc_port));
    w.line("store_weight      %d\n", int(h->store_weight));
    w.line("auto_join         %d\n", int(h->auto_join));
    w.line("startup_delay     %d\n", int(h->startup_delay));
    w.line("query_index_mode  %d\n", int(h->query_index_mode));
    w.line("max_memory        %d\n", int(h->max_memory));
    w.line("max_cache         %d\n", int(h->max_cache));
    w.line("net_perf_factor   %d\n", int(h->net_perf_factor));
    w.line("auto_npf          %d\n", int(h->auto_npf));
    w.line("hash_tbl_factor   %d\n", int(h->hash_tbl_factor));
    w.line("lock_timeout      %d\n", int(h->lock_timeout));
    w.line("max_event_tries   %d\n", int(h->max_event_tries));
    w.line("factory_param     %d\n", int(h->factory_param));
    for (const FlagKey& f : PARAM_FLAG_KEYS) {
        // enable_lornopt is on by default, so only its clearing is written; the others only when set.
        if (f.bit == MGTI_PFLAG_ENABLE_LORNOPT) {
            if ((h->param_flags & f.bit) == 0)
                w.line("%-18s%d\n", f.key, 0);
        } else if ((h->param_flags & f.bit) != 0) {
            w.line("%-18s%d\n", f.key, 1);
        }
    }
    const ULONG extra = h->if_list[MGTI_EXTRA_FLAGS_INDEX];
    if (h->num_if <= MGTI_MAX_HOSTIF - 1 && extra != 0) {
        for (const FlagKey& f : EXTRA_FLAG_KEYS) {
            if ((extra & f.bit) != 0)
                w.line("%-18s%d\n", f.key, 1);
        }
    }
    w.line("lru_threshold     %d\n", int(h->lru_threshold));
    w.line("repl_threshold    %d\n", int(h->repl_threshold));
    w.line("max_client_cache  %d\n", int(h->max_client_cache));
    w.line("accept_secure     %d\n", int(h->accept_secure));
    w.line("max_replicas      %d\n", int(h->max_replicas));
    w.line("gateway_ip        %s\n", gw);
    w.line("secure_svr_port   %d\n", int(h->ssl_svr_port));
    w.line("secure_mgt_port   %d\n", int(h->ssl_mgt_port));
    w.line("lorn_local_name   %.79s\n", h->lorn_local_name[0] != '\0' ? h->lorn_local_name : "NULL");
    char user[PARAMS_USER_NAME_MAX + 1];
    Params_get_worker_user(user, sizeof user);
    if (strcmp(user, PARAMS_DEF_WORKER_USER) != 0)
        w.line("worker_user       %s\n", user);
    for (ULONG i = 0; i < h->num_peers; i++) {
        bool seen = false;
        for (ULONG j = 0; j < i && !seen; j++)
            seen = h->peers[j] == h->peers[i];
        if (!seen)
            w.line("group_host        %s\n", Sys_ipstr(h->peers[i]));
    }
    return w.commit() ? 1 : PARAMS_ERR_WRITE;
}

void Params_get_worker_user(char* buf, size_t bufsz) {
    SYS_ASSERT(buf != NULL && bufsz > PARAMS_USER_NAME_MAX);
    WorkerUser& w = worker_user();
    std::lock_guard<std::mutex> g(w.m);
    snprintf(buf, bufsz, "%s", w.name);
}

bool Params_user_name_ok(const char* name) {
    if (name == NULL)
        return false;
    const size_t n = strlen(name);
    if (n == 0 || n > PARAMS_USER_NAME_MAX || name[0] == '-' || name[0] == '.')
        return false;
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!isalnum(c) && c != '_' && c != '-' && c != '.')
            return false;
    }
    return true;
}

int Params_install(const char* ipath) {
    SYS_ASSERT(ipath != NULL);
    if (Sys_set_path(PARAMS_HOME_VAR, NULL, ipath) != 1)
        return PARAMS_ERR_WRITE;
    MGTI_HOST_INFO hostinfo;
    memset(&hostinfo, 0, sizeof(hostinfo));
    Params_init(&hostinfo);
    return Params_write(&hostinfo);
}

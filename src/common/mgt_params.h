// mgt_params: the host parameters file vesk_params.txt and the client parameters file
// vesk_client_params.txt in the installation directory, with the records they fill: MGTI_HOST_INFO
// (2344 bytes) and MGTI_CLI_INFO (30616 bytes) plus its 8-byte companion record. Both records are
// carried whole in management messages, so their layouts below are wire layouts (little-endian, IPv4
// addresses as u32 in host byte order). The module also finds the installation and log directories.
#pragma once

#include <cstddef>

#include "common/sys_common.h"

// ---- Host parameters -------------------------------------------------------------------------------

#define MGTI_NULL_HOSTID 0u
#define MGTI_MAX_HOSTIF 254
#define MGTI_DEF_MAX_PEERS 256
#define MGTI_MAX_NET_PERF_FACTOR 255
#define MGTI_MIN_LOCK_TIMEOUT 10
#define MGTI_MAX_LOCK_TIMEOUT 120
#define MGTI_MIN_HASH_TBL_FACTOR 1
#define MGTI_MAX_HASH_TBL_FACTOR 4
#define MGTI_MAX_LORN_NAME 80 // 79 characters and a NUL

// Bits of param_flags.
#define MGTI_PFLAG_DISABLE_PERF_CTRS 0x01
#define MGTI_PFLAG_THROTTLE_LOADBAL 0x02
#define MGTI_PFLAG_DISABLE_LSTATS 0x04
#define MGTI_PFLAG_DISABLE_VMSTATS 0x08
#define MGTI_PFLAG_DISABLE_ALLCONTIG 0x10
#define MGTI_PFLAG_ENABLE_LORNOPT 0x20
#define MGTI_PFLAG_IGNORE_KEY_APPID 0x40
#define MGTI_PFLAG_RESTART_ON_DELAY 0x80

// Bits of extra_flags, the last entry of if_list while num_if is at most 253.
#define MGTI_EXTRA_FLAGS_INDEX (MGTI_MAX_HOSTIF - 1)
#define MGTI_XFLAG_DISABLE_PINGS 0x01
#define MGTI_XFLAG_ENABLE_STATSLOG 0x02
#define MGTI_XFLAG_ENABLE_NOWAIT 0x04

// Defaults.
#define MGTI_DEF_HOST_ID 0xFFFFFF00u // 255.255.255.0
#define MGTI_DEF_NET_INTERFACE 0xFFFFFF00u
#define MGTI_DEF_SUBNET_MASK 0xFFFFFF00u
#define MGTI_DEF_MCAST_IP 0xE0000011u // 224.0.0.17
#define MGTI_DEF_INT_PORT 722
#define MGTI_DEF_SVR_PORT 721
#define MGTI_DEF_MGT_PORT 720
#define MGTI_DEF_SSL_MGT_PORT 723
#define MGTI_DEF_SSL_SVR_PORT 724
#define MGTI_DEF_GATEWAY_IP 0xFFFFFFFFu // the host's own identity
#define MGTI_DEF_BUILD_NUMBER 385
#define MGTI_DEF_COMPAT_VERSION 202

typedef struct MGTI_HOST_INFO {
    ULONG host_id;       // run time: address of the selected interface
    ULONG net_interface; // net_interface
    ULONG subnet_mask;   // subnet_mask
    ULONG mcast_ip;      // mcast_ip
    ULONG int_port;      // int_port
    ULONG svr_port;      // svr_port
    ULONG disc_port;     // mgt_port
    ULONG status;        // run time, server management's values
    USHORT is_local;     // run time
    UCHAR reserved34;
    UCHAR accept_secure; // accept_secure
    UCHAR reserved36[50];
    USHORT build_number;
    UCHAR reserved88;
    UCHAR query_index_mode; // query_index_mode
    UCHAR reserved90;
    UCHAR auto_npf;     // auto_npf
    ULONG gateway_ip;   // gateway_ip
    ULONG ssl_svr_port; // secure_svr_port (or gateway_port)
    ULONG ssl_mgt_port; // secure_mgt_port (or gateway_mgt_port)
    ULONG reserved104;
    UCHAR max_replicas; // max_replicas
    UCHAR reserved109;
    UCHAR reserved110;
    UCHAR net_perf_factor; // net_perf_factor
    ULONG store_weight;    // store_weight
    UCHAR auto_join;       // auto_join
    UCHAR startup_delay;   // startup_delay
    UCHAR param_flags;     // MGTI_PFLAG_*
    UCHAR reserved119;
    ULONG num_if;                   // run time
    ULONG if_list[MGTI_MAX_HOSTIF]; // run time; entry 253 doubles as extra_flags
    // Run-time statistics, left as they are by Params_init.
    ULONG num_objects;
    ULONGLONG object_mem_kb;
    ULONG creates_per_sec;
    ULONG reads_per_sec;
    ULONG updates_per_sec;
    ULONG deletes_per_sec;
    ULONG num_timed_objects;
    ULONG reserved1172;
    ULONG max_timeout_min;
    ULONG server_version;
    ULONG max_memory; // max_memory
    ULONG max_cache;  // max_cache
    USHORT compat_version;
    UCHAR reserved1194;
    UCHAR lock_timeout;     // lock_timeout
    USHORT max_event_tries; // max_event_tries
    UCHAR unused1198[2];
    ULONG factory_param;  // factory_param
    UCHAR lru_threshold;  // lru_threshold
    UCHAR repl_threshold; // repl_threshold
    UCHAR unused1206[2];
    ULONG max_client_cache; // max_client_cache
    ULONG event_handler;    // run time
    ULONG svrmgt_reserved;  // run time, server management's
    ULONG mgt_time;         // mgt_time
    ULONG update_time;      // update_time
    UCHAR use_multicast;    // use_multicast
    UCHAR hash_tbl_factor;  // hash_tbl_factor
    UCHAR reserved1230[2];
    ULONG num_peers;
    ULONG peers[MGTI_DEF_MAX_PEERS];          // group_host
    char lorn_local_name[MGTI_MAX_LORN_NAME]; // lorn_local_name
    UCHAR padding2340[4];
} MGTI_HOST_INFO;

static_assert(sizeof(MGTI_HOST_INFO) == 2344);
static_assert(offsetof(MGTI_HOST_INFO, net_interface) == 4);
static_assert(offsetof(MGTI_HOST_INFO, subnet_mask) == 8);
static_assert(offsetof(MGTI_HOST_INFO, mcast_ip) == 12);
static_assert(offsetof(MGTI_HOST_INFO, int_port) == 16);
static_assert(offsetof(MGTI_HOST_INFO, svr_port) == 20);
static_assert(offsetof(MGTI_HOST_INFO, disc_port) == 24);
static_assert(offsetof(MGTI_HOST_INFO, status) == 28);
static_assert(offsetof(MGTI_HOST_INFO, is_local) == 32);
static_assert(offsetof(MGTI_HOST_INFO, accept_secure) == 35);
static_assert(offsetof(MGTI_HOST_INFO, build_number) == 86);
static_assert(offsetof(MGTI_HOST_INFO, query_index_mode) == 89);
static_assert(offsetof(MGTI_HOST_INFO, auto_npf) == 91);
static_assert(offsetof(MGTI_HOST_INFO, gateway_ip) == 92);
static_assert(offsetof(MGTI_HOST_INFO, ssl_svr_port) == 96);
static_assert(offsetof(MGTI_HOST_INFO, ssl_mgt_port) == 100);
static_assert(offsetof(MGTI_HOST_INFO, max_replicas) == 108);
static_assert(offsetof(MGTI_HOST_INFO, net_perf_factor) == 111);
static_assert(offsetof(MGTI_HOST_INFO, store_weight) == 112);
static_assert(offsetof(MGTI_HOST_INFO, auto_join) == 116);
static_assert(offsetof(MGTI_HOST_INFO, startup_delay) == 117);
static_assert(offsetof(MGTI_HOST_INFO, param_flags) == 118);
static_assert(offsetof(MGTI_HOST_INFO, num_if) == 120);
static_assert(offsetof(MGTI_HOST_INFO, if_list) == 124);
static_assert(offsetof(MGTI_HOST_INFO, num_objects) == 1140);
static_assert(offsetof(MGTI_HOST_INFO, object_mem_kb) == 1144);
static_assert(offsetof(MGTI_HOST_INFO, creates_per_sec) == 1152);
static_assert(offsetof(MGTI_HOST_INFO, deletes_per_sec) == 1164);
static_assert(offsetof(MGTI_HOST_INFO, num_timed_objects) == 1168);
static_assert(offsetof(MGTI_HOST_INFO, max_timeout_min) == 1176);
static_assert(offsetof(MGTI_HOST_INFO, server_version) == 1180);
static_assert(offsetof(MGTI_HOST_INFO, max_memory) == 1184);
static_assert(offsetof(MGTI_HOST_INFO, max_cache) == 1188);
static_assert(offsetof(MGTI_HOST_INFO, compat_version) == 1192);
static_assert(offsetof(MGTI_HOST_INFO, lock_timeout) == 1195);
static_assert(offsetof(MGTI_HOST_INFO, max_event_tries) == 1196);
static_assert(offsetof(MGTI_HOST_INFO, factory_param) == 1200);
static_assert(offsetof(MGTI_HOST_INFO, lru_threshold) == 1204);
static_assert(offsetof(MGTI_HOST_INFO, repl_threshold) == 1205);
static_assert(offsetof(MGTI_HOST_INFO, max_client_cache) == 1208);
static_assert(offsetof(MGTI_HOST_INFO, event_handler) == 1212);
static_assert(offsetof(MGTI_HOST_INFO, svrmgt_reserved) == 1216);
static_assert(offsetof(MGTI_HOST_INFO, mgt_time) == 1220);
static_assert(offsetof(MGTI_HOST_INFO, update_time) == 1224);
static_assert(offsetof(MGTI_HOST_INFO, use_multicast) == 1228);
static_assert(offsetof(MGTI_HOST_INFO, hash_tbl_factor) == 1229);
static_assert(offsetof(MGTI_HOST_INFO, num_peers) == 1232);
static_assert(offsetof(MGTI_HOST_INFO, peers) == 1236);
static_assert(offsetof(MGTI_HOST_INFO, lorn_local_name) == 2260);

// ---- Client parameters -----------------------------------------------------------------------------

#define MGTI_DEF_MAX_REM_STORES 8
#define MGTI_MAX_STORE_ACC_DESCR 32
#define MGTI_OLD_MAX_REM_GATEWAYS 64
#define MGTI_MAX_MAX_RETRIES 100
#define MGTI_MAX_STORE_NAME 80 // 79 characters and a NUL
#define MGTI_MAX_SVC_NAME 33   // 32 characters and a NUL
#define MGTI_MAX_SVC_PARM 129  // 128 characters and a NUL
#define MGTI_NUM_SVC_PARMS 4
#define MGTI_MAX_CACHE_NAME 281 // notification entries: 280 characters and a NUL
#define MGTI_MAX_NOT_READY_TIMEOUT 600

#define MGTI_REM_ACCESS_PUSH 0
#define MGTI_REM_ACCESS_PULL 1

#define MGTI_GW_STATE_CONFIGURED 1
#define MGTI_GW_STATE_ACTIVE 3

#define MGTI_CLI_FLAG_ALLOW_STALE_READS 0x01
#define MGTI_CLI_FLAG_IGNORE_KEY_APPID 0x02

// Kinds of store-access descriptors.
#define MGTI_STORE_ACC_PUBLIC 0
#define MGTI_STORE_ACC_PRIVATE 1
#define MGTI_STORE_ACC_PUBLIC_SECURE 2
#define MGTI_STORE_ACC_NOTIFY 3

// The pseudo remote store that holds the client half of the file.
#define MGTI_REMCLI_STORE_NAME "__VESK_remote_client_access"
// The GCP store-access provider, named by its Windows program.
#define MGTI_GCP_ADAPTER_WIN_SVC "vesk_gcp_adapter.exe"
// Text that stands for a provider parameter that could not be deciphered.
#define MGTI_CORRUPTED_VALUE "(!corrupted value!)"

typedef struct MGTI_REM_GATEWAY {
    ULONG state; // MGTI_GW_STATE_*, set by the client library
    ULONG reserved;
    ULONG ip;
    ULONG svr_port;
} MGTI_REM_GATEWAY;
static_assert(sizeof(MGTI_REM_GATEWAY) == 16);

typedef struct MGTI_REM_INFO {
    char name[MGTI_MAX_STORE_NAME];
    ULONG mgt_port;
    ULONG num_gateways;
    ULONG rt_word88; // remote-store machinery of the daemon (default 1)
    ULONG rt_word92;
    ULONG num_active; // gateways found active by the client library's last gateway list
    ULONG rt_word100;
    UCHAR rt_byte104;
    UCHAR auto_start;
    UCHAR use_store_access;
    UCHAR rt_byte107;
    UCHAR access_mode; // MGTI_REM_ACCESS_*
    UCHAR use_secure_conn;
    UCHAR conn_timeout; // 1..64, default 8
    UCHAR unused111;
    MGTI_REM_GATEWAY gateways[MGTI_OLD_MAX_REM_GATEWAYS];
} MGTI_REM_INFO;
static_assert(sizeof(MGTI_REM_INFO) == 1136);
static_assert(offsetof(MGTI_REM_INFO, mgt_port) == 80);
static_assert(offsetof(MGTI_REM_INFO, num_gateways) == 84);
static_assert(offsetof(MGTI_REM_INFO, num_active) == 96);
static_assert(offsetof(MGTI_REM_INFO, auto_start) == 105);
static_assert(offsetof(MGTI_REM_INFO, use_store_access) == 106);
static_assert(offsetof(MGTI_REM_INFO, access_mode) == 108);
static_assert(offsetof(MGTI_REM_INFO, use_secure_conn) == 109);
static_assert(offsetof(MGTI_REM_INFO, conn_timeout) == 110);
static_assert(offsetof(MGTI_REM_INFO, gateways) == 112);

// A store-access provider (kinds 0-2) or a notification setting (kind 3). A notification entry's cache
// name starts at svc_parm and runs over it (MGTI_MAX_CACHE_NAME bytes); the GCP provider keeps the
// pointer to its service-account token in the first 8 bytes of svc_parm[0].
typedef struct MGTI_STORE_ACC {
    ULONG override; // notification entries: 1 = the file's setting overrides the one in code
    ULONG reserved;
    UCHAR kind; // MGTI_STORE_ACC_*
    UCHAR selected;
    char store_name[MGTI_MAX_STORE_NAME];
    char win_svc[MGTI_MAX_SVC_NAME];
    char linux_svc[MGTI_MAX_SVC_NAME];
    char svc_parm[MGTI_NUM_SVC_PARMS][MGTI_MAX_SVC_PARM];
} MGTI_STORE_ACC;
static_assert(sizeof(MGTI_STORE_ACC) == 672);
static_assert(offsetof(MGTI_STORE_ACC, override) == 0);
static_assert(offsetof(MGTI_STORE_ACC, kind) == 8);
static_assert(offsetof(MGTI_STORE_ACC, selected) == 9);
static_assert(offsetof(MGTI_STORE_ACC, store_name) == 10);
static_assert(offsetof(MGTI_STORE_ACC, win_svc) == 90);
static_assert(offsetof(MGTI_STORE_ACC, linux_svc) == 123);
static_assert(offsetof(MGTI_STORE_ACC, svc_parm) == 156);

typedef struct MGTI_CLI_INFO {
    ULONG update_time;
    ULONG reserved4;
    UCHAR num_rem_stores;
    UCHAR num_store_acc;
    UCHAR max_svr_conn;
    UCHAR runas_remcli; // 0 local, 1 remote, 2 legacy local
    UCHAR cli_flags;    // MGTI_CLI_FLAG_*
    UCHAR unused13[3];
    ULONG stats_interval;
    UCHAR br_timeout;
    UCHAR max_lcl_retries;
    UCHAR max_rem_retries;
    UCHAR max_access_time;
    MGTI_REM_INFO rem_info[MGTI_DEF_MAX_REM_STORES];
    MGTI_STORE_ACC store_acc[MGTI_MAX_STORE_ACC_DESCR];
} MGTI_CLI_INFO;
static_assert(sizeof(MGTI_CLI_INFO) == 30616);
static_assert(offsetof(MGTI_CLI_INFO, num_rem_stores) == 8);
static_assert(offsetof(MGTI_CLI_INFO, num_store_acc) == 9);
static_assert(offsetof(MGTI_CLI_INFO, max_svr_conn) == 10);
static_assert(offsetof(MGTI_CLI_INFO, runas_remcli) == 11);
static_assert(offsetof(MGTI_CLI_INFO, cli_flags) == 12);
static_assert(offsetof(MGTI_CLI_INFO, stats_interval) == 16);
static_assert(offsetof(MGTI_CLI_INFO, br_timeout) == 20);
static_assert(offsetof(MGTI_CLI_INFO, max_lcl_retries) == 21);
static_assert(offsetof(MGTI_CLI_INFO, max_rem_retries) == 22);
static_assert(offsetof(MGTI_CLI_INFO, max_access_time) == 23);
static_assert(offsetof(MGTI_CLI_INFO, rem_info) == 24);
static_assert(offsetof(MGTI_CLI_INFO, store_acc) == 9112);

// The companion record (extra client information).
typedef struct MGTI_EXTRA_CLI_INFO {
    ULONG not_ready_timeout; // seconds a client waits for a store that is not ready, 0..600
    ULONG reserved;
} MGTI_EXTRA_CLI_INFO;
static_assert(sizeof(MGTI_EXTRA_CLI_INFO) == 8);

// ---- Files and directories -------------------------------------------------------------------------

#define PARAMS_FNAME "vesk_params.txt"
#define PARAMS_CLI_FNAME "vesk_client_params.txt"
#define PARAMS_DEF_INSTALL_PATH "/usr/local/vesk5"
#define PARAMS_DEF_LOG_PATH "/var/log/vesk"
#define PARAMS_HOME_VAR "VESK_HOME"
#define PARAMS_PATH_LEN 240      // buffer of Params_get_path / Params_get_logpath
#define PARAMS_MAX_FILE_PATH 260 // directory plus the longer file name
// Setting that replaces the built-in key protecting credentials in the client parameters file:
// 32 hexadecimal digits (16 bytes). Unset, the built-in key applies, so existing files keep reading.
#define PARAMS_CRED_KEY_VAR "VESK_CRED_KEY"

#define PARAMS_ERR_INVALID (-104)
#define PARAMS_ERR_BAD_ENTRY (-110)
#define PARAMS_ERR_NOT_FOUND (-117)
#define PARAMS_ERR_WRITE (-119)

void Params_init(MGTI_HOST_INFO* phostinfo);
int Params_get_path(char* pathbuf);
int Params_get_logpath(char* pathbuf);
// The group of the installation directory: applications in it may read the client parameters file and
// the daemon's result segments. 1, or -117 when the directory cannot be found.
int Params_get_install_group(long* pgid);
void Params_use_cur_dir();
void Params_use_install_dir();
int Params_read(MGTI_HOST_INFO* phostinfo);
int Params_write(const MGTI_HOST_INFO* phostinfo);
int Params_install(const char* ipath);

void Params_cli_init(MGTI_CLI_INFO* pcliinfo, MGTI_EXTRA_CLI_INFO* pextra_cliinfo);
int Params_cli_exists(const char* ipath);
int Params_cli_read(MGTI_CLI_INFO* pcliinfo, MGTI_EXTRA_CLI_INFO* pextra_cliinfo, int is_client);
int Params_cli_write(const MGTI_CLI_INFO* pcliinfo, const MGTI_EXTRA_CLI_INFO* pextra_cliinfo, int is_client);
int Params_encrypt_pwd(const char* tag, ULONG value, const void* pdata, int data_len, char* pout,
                       int out_size);
int Params_decrypt_pwd(const char* tag, ULONG value, const char* penc, int enc_len, void* pout, int out_size);

// The cache name of a notification entry: it starts at svc_parm and runs over the whole parameter area.
inline char* Params_acc_cache_name(MGTI_STORE_ACC* pacc) {
    return reinterpret_cast<char*>(pacc->svc_parm);
}
inline const char* Params_acc_cache_name(const MGTI_STORE_ACC* pacc) {
    return reinterpret_cast<const char*>(pacc->svc_parm);
}

// The GCP provider's service-account token (a NUL-terminated heap block), kept in svc_parm[0].
char* Params_get_saf_token(const MGTI_STORE_ACC* pacc);
// Frees the service-account tokens a read attached to the record's GCP providers.
void Params_cli_free_tokens(MGTI_CLI_INFO* pcliinfo);
void Params_set_saf_token(MGTI_STORE_ACC* pacc, char* ptoken);

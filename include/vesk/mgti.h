/* mgti.h: the records of the management interface (libvesk_mgtcli, climgt.h) that are also the host's
 * parameter files' contents: the host parameter record MGTI_HOST_INFO (2344 bytes) and the client
 * parameter record MGTI_CLI_INFO (30616 bytes) with its companion record. They cross the management
 * protocol whole, so these layouts are wire layouts: little-endian, IPv4 addresses as u32 in host byte
 * order (127.0.0.1 is 0x7F000001), natural alignment without padding surprises.
 */
#ifndef VESK_MGTI_H
#define VESK_MGTI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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
    uint32_t host_id;       // run time: address of the selected interface
    uint32_t net_interface; // net_interface
    uint32_t subnet_mask;   // subnet_mask
    uint32_t mcast_ip;      // mcast_ip
    uint32_t int_port;      // int_port
    uint32_t svr_port;      // svr_port
    uint32_t disc_port;     // mgt_port
    uint32_t status;        // run time, server management's values
    uint8_t is_local;       // run time: the record describes the daemon that answers (or is meant for it)
    uint8_t not_ready;      // run time: that host's store is not ready
    uint8_t reserved34;
    uint8_t accept_secure; // accept_secure
    uint8_t reserved36[50];
    uint16_t build_number;
    uint8_t reserved88;
    uint8_t query_index_mode; // query_index_mode
    uint8_t reserved90;
    uint8_t auto_npf;      // auto_npf
    uint32_t gateway_ip;   // gateway_ip
    uint32_t ssl_svr_port; // secure_svr_port (or gateway_port)
    uint32_t ssl_mgt_port; // secure_mgt_port (or gateway_mgt_port)
    uint32_t reserved104;
    uint8_t max_replicas; // max_replicas
    uint8_t reserved109;
    uint8_t reserved110;
    uint8_t net_perf_factor; // net_perf_factor
    uint32_t store_weight;   // store_weight
    uint8_t auto_join;       // auto_join
    uint8_t startup_delay;   // startup_delay
    uint8_t param_flags;     // MGTI_PFLAG_*
    uint8_t reserved119;
    uint32_t num_if;                   // run time
    uint32_t if_list[MGTI_MAX_HOSTIF]; // run time; entry 253 doubles as extra_flags
    // Run-time statistics, left as they are by Params_init.
    uint32_t num_objects;
    uint64_t object_mem_kb;
    uint32_t creates_per_sec;
    uint32_t reads_per_sec;
    uint32_t updates_per_sec;
    uint32_t deletes_per_sec;
    uint32_t num_timed_objects;
    uint32_t reserved1172;
    uint32_t max_timeout_min;
    uint32_t server_version;
    uint32_t max_memory; // max_memory
    uint32_t max_cache;  // max_cache
    uint16_t compat_version;
    uint8_t reserved1194;
    uint8_t lock_timeout;     // lock_timeout
    uint16_t max_event_tries; // max_event_tries
    uint8_t unused1198[2];
    uint32_t factory_param; // factory_param
    uint8_t lru_threshold;  // lru_threshold
    uint8_t repl_threshold; // repl_threshold
    uint8_t unused1206[2];
    uint32_t max_client_cache; // max_client_cache
    uint32_t event_handler;    // run time
    uint32_t svrmgt_reserved;  // run time, server management's
    uint32_t mgt_time;         // mgt_time
    uint32_t update_time;      // update_time
    uint8_t use_multicast;     // use_multicast
    uint8_t hash_tbl_factor;   // hash_tbl_factor
    uint8_t reserved1230[2];
    uint32_t num_peers;
    uint32_t peers[MGTI_DEF_MAX_PEERS];       // group_host
    char lorn_local_name[MGTI_MAX_LORN_NAME]; // lorn_local_name
    uint8_t padding2340[4];
} MGTI_HOST_INFO;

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
    uint32_t state; // MGTI_GW_STATE_*, set by the client library
    uint32_t reserved;
    uint32_t ip;
    uint32_t svr_port;
} MGTI_REM_GATEWAY;

typedef struct MGTI_REM_INFO {
    char name[MGTI_MAX_STORE_NAME];
    uint32_t mgt_port;
    uint32_t num_gateways;
    uint32_t rt_word88; // remote-store machinery of the daemon (default 1)
    uint32_t rt_word92;
    uint32_t num_active; // gateways found active by the client library's last gateway list
    uint32_t rt_word100;
    uint8_t rt_byte104;
    uint8_t auto_start;
    uint8_t use_store_access;
    uint8_t rt_byte107;
    uint8_t access_mode; // MGTI_REM_ACCESS_*
    uint8_t use_secure_conn;
    uint8_t conn_timeout; // 1..64, default 8
    uint8_t unused111;
    MGTI_REM_GATEWAY gateways[MGTI_OLD_MAX_REM_GATEWAYS];
} MGTI_REM_INFO;

// A store-access provider (kinds 0-2) or a notification setting (kind 3). A notification entry's cache
// name starts at svc_parm and runs over it (MGTI_MAX_CACHE_NAME bytes); the GCP provider keeps the
// pointer to its service-account token in the first 8 bytes of svc_parm[0].
typedef struct MGTI_STORE_ACC {
    uint32_t override; // notification entries: 1 = the file's setting overrides the one in code
    uint32_t reserved;
    uint8_t kind; // MGTI_STORE_ACC_*
    uint8_t selected;
    char store_name[MGTI_MAX_STORE_NAME];
    char win_svc[MGTI_MAX_SVC_NAME];
    char linux_svc[MGTI_MAX_SVC_NAME];
    char svc_parm[MGTI_NUM_SVC_PARMS][MGTI_MAX_SVC_PARM];
} MGTI_STORE_ACC;

typedef struct MGTI_CLI_INFO {
    uint32_t update_time;
    uint32_t reserved4;
    uint8_t num_rem_stores;
    uint8_t num_store_acc;
    uint8_t max_svr_conn;
    uint8_t runas_remcli; // 0 local, 1 remote, 2 legacy local
    uint8_t cli_flags;    // MGTI_CLI_FLAG_*
    uint8_t unused13[3];
    uint32_t stats_interval;
    uint8_t br_timeout;
    uint8_t max_lcl_retries;
    uint8_t max_rem_retries;
    uint8_t max_access_time;
    MGTI_REM_INFO rem_info[MGTI_DEF_MAX_REM_STORES];
    MGTI_STORE_ACC store_acc[MGTI_MAX_STORE_ACC_DESCR];
} MGTI_CLI_INFO;

// The companion record (extra client information).
typedef struct MGTI_EXTRA_CLI_INFO {
    uint32_t not_ready_timeout; // seconds a client waits for a store that is not ready, 0..600
    uint32_t reserved;
} MGTI_EXTRA_CLI_INFO;

#ifdef __cplusplus
}
#endif

#endif /* VESK_MGTI_H */

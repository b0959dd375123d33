// mgt_params: the host parameters file vesk_params.txt and the client parameters file
// vesk_client_params.txt in the installation directory, with the records they fill: MGTI_HOST_INFO
// (2344 bytes) and MGTI_CLI_INFO (30616 bytes) plus its 8-byte companion record. Both records are
// carried whole in management messages, so their layouts are wire layouts (little-endian, IPv4 addresses
// as u32 in host byte order). The module also finds the installation and log directories.
#pragma once

#include <cstddef>

#include "common/sys_common.h"
#include "vesk/mgti.h"

// The records themselves are public (vesk/mgti.h); their layouts are pinned here.
static_assert(sizeof(MGTI_HOST_INFO) == 2344);
static_assert(offsetof(MGTI_HOST_INFO, net_interface) == 4);
static_assert(offsetof(MGTI_HOST_INFO, subnet_mask) == 8);
static_assert(offsetof(MGTI_HOST_INFO, mcast_ip) == 12);
static_assert(offsetof(MGTI_HOST_INFO, int_port) == 16);
static_assert(offsetof(MGTI_HOST_INFO, svr_port) == 20);
static_assert(offsetof(MGTI_HOST_INFO, disc_port) == 24);
static_assert(offsetof(MGTI_HOST_INFO, status) == 28);
static_assert(offsetof(MGTI_HOST_INFO, is_local) == 32);
static_assert(offsetof(MGTI_HOST_INFO, not_ready) == 33);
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
static_assert(sizeof(MGTI_REM_GATEWAY) == 16);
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
static_assert(sizeof(MGTI_STORE_ACC) == 672);
static_assert(offsetof(MGTI_STORE_ACC, override) == 0);
static_assert(offsetof(MGTI_STORE_ACC, kind) == 8);
static_assert(offsetof(MGTI_STORE_ACC, selected) == 9);
static_assert(offsetof(MGTI_STORE_ACC, store_name) == 10);
static_assert(offsetof(MGTI_STORE_ACC, win_svc) == 90);
static_assert(offsetof(MGTI_STORE_ACC, linux_svc) == 123);
static_assert(offsetof(MGTI_STORE_ACC, svc_parm) == 156);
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
static_assert(sizeof(MGTI_EXTRA_CLI_INFO) == 8);

// ---- Files and directories -------------------------------------------------------------------------

#define PARAMS_FNAME "vesk_params.txt"
#define PARAMS_CLI_FNAME "vesk_client_params.txt"
#define PARAMS_DEF_INSTALL_PATH "/usr/local/vesk5"
#define PARAMS_DEF_LOG_PATH "/var/log/vesk"
#define PARAMS_HOME_VAR "VESK_HOME"
// A process's own directory for what it writes (its traces, and a Node.js grid worker's model files) when
// that is not the installation directory: set by the daemon for grid workers it runs as another user, who
// may not write there.
#define PARAMS_WORK_VAR "VESK_WORK_DIR"
// The user that runs Node.js grid workers when the daemon runs as root (host parameter "worker_user").
#define PARAMS_DEF_WORKER_USER "vesk"
#define PARAMS_USER_NAME_MAX 32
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
// The trace directory: VESK_WORK_DIR when set, else as the installation directory, else /var/log/vesk.
int Params_get_logpath(char* pathbuf);
// Where this process writes its own files: VESK_WORK_DIR when set, else the installation directory.
int Params_get_workpath(char* pathbuf);
// The user named by the last host parameters file read ("worker_user"), PARAMS_DEF_WORKER_USER without one;
// copied into buf (at least PARAMS_USER_NAME_MAX + 1 bytes).
void Params_get_worker_user(char* buf, size_t bufsz);
// Whether a text can be a user name for "worker_user": 1 to 32 letters, digits, '_', '-' or '.', not
// beginning with '-' or '.'.
bool Params_user_name_ok(const char* name);
// The group of the installation directory: applications in it may read the client parameters file and
// the daemon's result segments. 1, or -117 when the directory cannot be found.
int Params_get_install_group(long* pgid);
void Params_use_cur_dir();
void Params_use_install_dir();
// The debug switch file "./$$veskdebug.txt" makes a library take the current directory as installation and
// log directory. Because that directory then supplies the parameter files and receives the traces, the file
// counts only when it and the directory belong to this process's user and nobody else may write to the
// directory; a file that does not count is traced with the caller's prefix ("VESK client lib" ...).
#define PARAMS_DEBUG_SWITCH_FILE "./$$veskdebug.txt"
bool Params_debug_switch_present(const char* trace_prefix);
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

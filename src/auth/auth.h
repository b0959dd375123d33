// auth: which users may reach which applications of the store. The authorization list names, per
// application, an authorization method and (for the methods default and mixed) the users with their
// permissions and login timeouts; it lives in memory, in this host's vesk_auth.txt, and reaches the other
// hosts by version. A client logs in with a user name and an encoded credential and receives a ticket that
// every later request carries; the logins of the whole store are one object of the store (the login table),
// which each host caches, and the per-request check is answered from a ticket cache on this host.
//
// Files: auth_file.cpp (the list's order, the authorization file's reader and writer: pure functions),
// auth_list.cpp (state, list changes and their management, versions for other hosts), auth_login.cpp (the
// login table, logins, the ticket cache and check), auth_prov.cpp (the credential check and provider
// programs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/storlib_proto.h"
#include "common/sys_common.h"
#include "vesk/climgt.h"

#define AUTH_STATE_CODE 0xA5A50F01u
#define AUTH_LIST_ENTRY_CODE 0xA5A50F04u
#define AUTH_LOGIN_ENTRY_CODE 0xA5A50F03u
#define AUTH_FILE_NAME "vesk_auth.txt"
#define AUTH_INSTALL_PATH_MAXLEN 240u // the installation directory path must be shorter
#define AUTH_FILE_PATH_MAX 256u       // the whole path of the authorization file must be shorter
#define AUTH_LOGIN_APP 0x30000003u    // application of the login table object
#define AUTH_MAX_AUTHLIST_SZ 10485760u
#define AUTH_SERVICE_TIME_INVALID 0u

// Permission bits a request type needs.
#define VESKAUTH_PERMISSION_BIT_NONE 0u
#define VESKAUTH_PERMISSION_BIT_READ 1u
#define VESKAUTH_PERMISSION_BIT_WRITE 2u
#define VESKAUTH_PERMISSION_MASK_VALID 3u
#define VESKAUTH_TIMEOUT_MAX_M 65535u
#define VESKAUTH_TIMEOUT_MAX_S (VESKAUTH_TIMEOUT_MAX_M * 60u)

#define MGTI_AUTH_METHOD_NONE 0u
#define MGTI_AUTH_METHOD_DEFAULT 1u
#define MGTI_AUTH_METHOD_CUSTOM 2u
#define MGTI_AUTH_METHOD_MIXED 3u
#define MGTI_MIN_ENC_CRED_LEN 1u
#define MGTI_MAX_ENC_CRED_LEN 8192u
#define MGTI_DEF_ENC_CRED_LEN 32u
#define MGTI_AUTH_APPNM_LEN 280u
#define MGTI_MAX_AUTH_PROV_PATH_LEN 256u
#define MGTI_MAX_USER_NAME_LEN 256u
#define AUTH_ALL_APPS 0xFFFFFFFFu // "all namespaces" in management requests

#define ALET_NAME 0u
#define ALET_USER 1u

// Results of the module (1 is success).
enum AUTH_ERR : int {
    AUTH_ERR_LOW_MEMORY = -1501,
    AUTH_ERR_NOT_STARTED = -1502,
    AUTH_ERR_HANDLE = -1503,
    AUTH_ERR_FILE = -1504,
    AUTH_ERR_FILE_PERM = -1505,
    AUTH_ERR_APP_WRONG_METHOD = -1506,
    AUTH_ERR_APP_NO_AUTH = -1507,
    AUTH_ERR_PROVIDER = -1508,
    AUTH_ERR_LOGIN_REJECTED = -1509,
    AUTH_ERR_BAD_TICKET = -1510,
    AUTH_ERR_NO_PERMISSION = -1511,
    AUTH_ERR_THREAD = -1512,
};

// One entry of the authorization list (the same bytes travel between hosts).
typedef struct AUTH_LIST_ENTRY {
    ULONG code;       // AUTH_LIST_ENTRY_CODE
    ULONG app_id;     // id of the application name
    ULONG entry_type; // ALET_NAME or ALET_USER
    ULONG ui0;        // name: auth_method; user: permissions
    ULONG ui1;        // name: num_user_entries; user: timeout_s
    ULONG app_name_len;
    ULONG ui2;                                 // name: prov_path_len; user: user_name_len
    char papp_name[MGTI_AUTH_APPNM_LEN + 1];   // NUL-terminated
    char ca0[MGTI_MAX_AUTH_PROV_PATH_LEN + 1]; // name: provider path; user: user name
    UCHAR def_enc_cred[MGTI_DEF_ENC_CRED_LEN]; // user: the default encoded credential
    UCHAR pad[2];
} AUTH_LIST_ENTRY;
static_assert(sizeof(AUTH_LIST_ENTRY) == 600);
static_assert(offsetof(AUTH_LIST_ENTRY, app_name_len) == 20 && offsetof(AUTH_LIST_ENTRY, ui2) == 24);
static_assert(offsetof(AUTH_LIST_ENTRY, papp_name) == 28 && offsetof(AUTH_LIST_ENTRY, ca0) == 309);
static_assert(offsetof(AUTH_LIST_ENTRY, def_enc_cred) == 566);

// One login of the login table object.
typedef struct AUTH_LOGIN_ENTRY {
    ULONG code; // AUTH_LOGIN_ENTRY_CODE
    ULONG app_id;
    ULONG auth_tkt; // never 0 or 0xFFFFFFFF
    ULONG permissions;
    ULONG timeout_s;
    ULONG expire_time; // seconds since the epoch
    ULONG user_name_len;
    ULONG enc_cred_len;
    char user_name[MGTI_MAX_USER_NAME_LEN + 1];
    UCHAR enc_cred[MGTI_MAX_ENC_CRED_LEN];
    UCHAR pad[3];
} AUTH_LOGIN_ENTRY;
static_assert(sizeof(AUTH_LOGIN_ENTRY) == 8484);
static_assert(offsetof(AUTH_LOGIN_ENTRY, user_name) == 32 && offsetof(AUTH_LOGIN_ENTRY, enc_cred) == 289);

struct Auth_impl;

struct AUTH_STATE {
    ULONG code; // AUTH_STATE_CODE once initialised
    ULONG host_id;
    ULONG expire_margin_s; // seconds by which this host ends long logins early
    char auth_file[AUTH_FILE_PATH_MAX];
    char install_path[AUTH_INSTALL_PATH_MAXLEN + 1];
    Auth_impl* pimpl; // locks, the installed list, the cached login table and the ticket cache
};

// ---- the authorization file and the list's order (auth_file.cpp) ---------------------------------------

// Reads the text of an authorization file: 1 with the entries in list order and the version (a version of 0
// leaves the entries empty), or 0 with *pwhy saying which line or entry was refused. The application ids and
// default credentials are computed from the names.
int Auth_file_parse(const char* text, size_t len, std::vector<AUTH_LIST_ENTRY>* pentries, ULONG* pversion,
                    std::string* pwhy);
// The file's text for a list and its version.
std::string Auth_file_format(const AUTH_LIST_ENTRY* list, ULONG n, ULONG version);
// Sorts entries into list order (application id, name before users, users by credential).
void Auth_list_sort(std::vector<AUTH_LIST_ENTRY>* pentries);
// Checks the list's invariants (and counts the users of each name): nullptr, or what is wrong.
const char* Auth_list_check(std::vector<AUTH_LIST_ENTRY>* pentries, std::string* pwhy);
// The version of a change made now after a list of version old: the time, or old + 1 when the clock does not
// stand past old; 0 when old is the largest version (no change can be made).
ULONG Auth_next_version(ULONG old, ULONG now);
// Whether a name or path field fits: terminated within max characters and without a double quote.
bool Auth_text_ok(const char* text, size_t field_len, size_t max);

// ---- state, list changes, management (auth_list.cpp) ---------------------------------------------------

// Sets up the state: host_id (not 0), install_path (the installation directory ending in its separator,
// shorter than 240 characters). Reads vesk_auth.txt: 1, or -1 when the file cannot be read or is damaged
// (the line is traced; the daemon does not start rather than serve the listed applications without their
// logins). A second call on an initialised state returns 1 at once.
int Auth_init(AUTH_STATE* pauth, ULONG host_id, const char* install_path);

int Auth_mgt_set_name(AUTH_STATE* pauth, const char* app_name, ULONG method, const char* prov_path);
int Auth_mgt_set_user(AUTH_STATE* pauth, const char* app_name, const char* user_name, const UCHAR* def_cred,
                      ULONG permissions, ULONG timeout_s);
// Records of the list: app_id (AUTH_ALL_APPS for all), user (nullptr for all).
int Auth_mgt_list(AUTH_STATE* pauth, ULONG app_id, const char* user, bool names, bool users,
                  std::vector<MGTI_AUTH_LIST>* pout);
int Auth_mgt_clear(AUTH_STATE* pauth);
int Auth_mgt_clear_user(AUTH_STATE* pauth, ULONG app_id, const char* user);

// Versions and lists between hosts.
ULONG Auth_al_ver_get(AUTH_STATE* pauth);
inline ULONG Auth_al_ver_merge(ULONG a, ULONG b) {
    return a > b ? a : b;
}
inline bool Auth_al_ver0_is_newer(ULONG a, ULONG b) {
    return a > b;
}
// The list's bytes behind prefix bytes of room: 1, or -1.
int Auth_al_get(AUTH_STATE* pauth, ULONG prefix, ULONG* pversion, std::vector<UCHAR>* pout, ULONG* plen);
// Installs a list from another host with its version: 1, or -1 (traced).
int Auth_al_ver_refresh(AUTH_STATE* pauth, ULONG version, const UCHAR* list, ULONG len);
ULONG Auth_lt_ver_get(AUTH_STATE* pauth, bool* pvalid);
inline bool Auth_login_obj_ver_lt(ULONG a, ULONG b) {
    return int32_t(b - a) > 0;
}
inline ULONG Auth_lt_ver_merge(ULONG a, ULONG b) {
    return Auth_login_obj_ver_lt(a, b) ? b : a;
}
void Auth_lt_ver_refresh(AUTH_STATE* pauth, ULONG version);

// ---- logins and tickets (auth_login.cpp) ----------------------------------------------------------------

int Auth_svc_start(AUTH_STATE* pauth);
// Stops the service; returns once no purge thread runs any more.
void Auth_svc_stop(AUTH_STATE* pauth);
int Auth_svc_log_in(AUTH_STATE* pauth, ULONG app_id, const char* user, ULONG user_len, const UCHAR* cred,
                    ULONG cred_len, ULONG* ptkt);
int Auth_svc_log_out(AUTH_STATE* pauth, ULONG app_id, const UCHAR* cred, ULONG cred_len, ULONG tkt);
int Auth_svc_list_logins(AUTH_STATE* pauth, ULONG app_id, const char* user,
                         std::vector<MGTI_AUTH_LIST>* pout);
int Auth_svc_clear_logins(AUTH_STATE* pauth, ULONG app_id, const char* user);
// Removes the logins that expired more than 48 hours ago: 1, or a failure of reading or writing the table.
int Auth_svc_purge_logins(AUTH_STATE* pauth);
// Starts the thread Login_purger, which runs the purge once and ends: 1 (also when authorization is not in
// use), AUTH_ERR_NOT_STARTED while the service does not run, an activation failure, or AUTH_ERR_THREAD.
// Auth_svc_stop waits for a purge thread still running.
int Auth_svc_purge_logins_start(AUTH_STATE* pauth);

// Whether the ticket grants the permission bits (1 to 3) for the application: 1, AUTH_ERR_BAD_TICKET,
// AUTH_ERR_NO_PERMISSION or a failure of reading the login table. The management ticket passes every check
// only when mgt_trusted says the connection may use it; from anywhere else it counts as no ticket (it passes
// for applications without authorization and is refused for the others).
int Auth_svc_check_tkt(AUTH_STATE* pauth, ULONG app_id, ULONG auth_tkt, ULONG permissions, bool mgt_trusted);

// Whether a login is valid at now (this host ends logins of 48 s or more by its margin early).
bool Auth_login_is_valid(const AUTH_STATE* pauth, ULONG timeout_s, ULONG expire_time, ULONG now);

// ---- credential check and provider programs (auth_prov.cpp) ---------------------------------------------

// What the list (or its provider program) grants a credential: has-name, permissions (0 refused), timeout.
int Auth_check_enc_cred(AUTH_STATE* pauth, ULONG app_id, const UCHAR* cred, ULONG cred_len, bool* phas_name,
                        ULONG* pperms, ULONG* ptimeout_s);
// Runs a provider program (an absolute path inside the installation directory, without a shell) with the
// credential on its standard input and reads its one answer line within time_ms: 1 with the permissions and
// the timeout in seconds, AUTH_ERR_PROVIDER or AUTH_ERR_LOGIN_REJECTED.
int Auth_prov_call(const char* install_path, const char* prov_path, const UCHAR* cred, ULONG cred_len,
                   ULONG time_ms, ULONG* pperms, ULONG* ptimeout_s);
// Parses a provider's answer line: 1 with permissions and minutes, or 0.
int Auth_prov_parse_output(const char* line, ULONG* pperms, ULONG* pminutes);
#define AUTH_PROV_TIME_MS 10000u

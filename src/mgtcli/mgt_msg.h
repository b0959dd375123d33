// mgt_msg: the wire form of the management protocol spoken on a daemon's management port: the 48-byte
// message header MGTMSG_HDR, the message types and reply results, and the fixed bodies that follow a
// header. The membership tree carries its own messages (type 39) on the same port under the same header,
// so this header is shared by the management library and the daemon's membership tree; it depends on
// nothing but the record layouts.
//
// Also here: the checks a management client applies to what a daemon sends, as pure functions over the
// bytes read, so that they can be tested as tables and fuzzed apart from any connection.
#pragma once

#include <cstddef>

#include "common/sys_common.h"
#include "vesk/climgt.h"

#define MGTMSG_HDR_CODE 0xA5A50C01u    // management messages
#define MGTMSG_MTREE_CODE 0xA5A50C02u  // membership-tree messages on the management port
#define MGTMSG_GCPSAF_CODE 0xA5A50C03u // credential-file header after a client information record
#define MGTMSG_VERSION 200u
#define MGTI_MAX_GCP_SAF_LENGTH 4096u

// The 48-byte header of every message on the management port. Management messages set code, version,
// msg_type, param, param2 and len and leave every other word zero; membership-tree messages (code
// MGTMSG_MTREE_CODE, type 39) also use the words at 8, 12, 16 and 24, under the names the tree gives them.
typedef struct MGTMSG_HDR {
    ULONG code;        // MGTMSG_HDR_CODE, or MGTMSG_MTREE_CODE
    ULONG version;     // MGTMSG_VERSION (the tree accepts 200 or more)
    ULONG src_host;    // 0; tree messages: the sending host, never 0
    ULONG reserved0;   // 0; tree messages: the sender's list index (256 when none)
    ULONG word16;      // 0; tree messages: by subtype
    ULONG msg_type;    // 1..58
    ULONG msg_subtype; // 0; tree messages: the subtype, 1 to 23
    LONG param;        // request: first argument; reply: result
    ULONG param2;      // request: second argument; reply: server error value or host id
    ULONG word36;      // 0
    ULONG word40;      // 0
    ULONG len; // announced reply body (or an authorization request's body); tree messages: 0 to 100,000
} MGTMSG_HDR;
static_assert(sizeof(MGTMSG_HDR) == 48);
static_assert(offsetof(MGTMSG_HDR, version) == 4 && offsetof(MGTMSG_HDR, src_host) == 8);
static_assert(offsetof(MGTMSG_HDR, reserved0) == 12 && offsetof(MGTMSG_HDR, word16) == 16);
static_assert(offsetof(MGTMSG_HDR, msg_type) == 20 && offsetof(MGTMSG_HDR, msg_subtype) == 24);
static_assert(offsetof(MGTMSG_HDR, param) == 28 && offsetof(MGTMSG_HDR, param2) == 32);
static_assert(offsetof(MGTMSG_HDR, word36) == 36 && offsetof(MGTMSG_HDR, word40) == 40);
static_assert(offsetof(MGTMSG_HDR, len) == 44);

// ---- Message types ---------------------------------------------------------------------------------------
// A request of type t is answered with type t + 1, except the host lists (1 and 58, answered with 2) and the
// close request (14, no answer).
#define MGTMSG_HLIST_GET_OLD_MSG 1
#define MGTMSG_HLIST_RPY_MSG 2
#define MGTMSG_HINFO_GET_MSG 3
#define MGTMSG_HINFO_GET_RPY_MSG 4
#define MGTMSG_HINFO_SET_MSG 5
#define MGTMSG_HINFO_SET_RPY_MSG 6
#define MGTMSG_STORINFO_GET_MSG 7
#define MGTMSG_STORINFO_GET_RPY_MSG 8
#define MGTMSG_PARTINFO_GET_MSG 9
#define MGTMSG_PARTINFO_GET_RPY_MSG 10
#define MGTMSG_HOST_CMD_MSG 11
#define MGTMSG_HOST_CMD_RPY_MSG 12
#define MGTMSG_CLOSE_MSG 14
#define MGTMSG_AWAIT_CHG_MSG 15
#define MGTMSG_AWAIT_CHG_RPY_MSG 16
#define MGTMSG_PERFINFO_GET_MSG 17
#define MGTMSG_PERFINFO_GET_RPY_MSG 18
#define MGTMSG_LOADINFO_GET_MSG 19
#define MGTMSG_LOADINFO_GET_RPY_MSG 20
#define MGTMSG_MGT_CMD_MSG 21
#define MGTMSG_MGT_CMD_RPY_MSG 22
#define MGTMSG_STORE_CLEAR_MSG 23
#define MGTMSG_STORE_CLEAR_RPY_MSG 24
#define MGTMSG_STORE_TEST_MSG 25
#define MGTMSG_STORE_TEST_RPY_MSG 26
#define MGTMSG_CLIINFO_GET_MSG 27
#define MGTMSG_CLIINFO_GET_RPY_MSG 28
#define MGTMSG_CLIINFO_SET_MSG 29
#define MGTMSG_CLIINFO_SET_RPY_MSG 30
#define MGTMSG_CLISTAT_GET_MSG 31
#define MGTMSG_CLISTAT_GET_RPY_MSG 32
#define MGTMSG_CLICMD_MSG 33
#define MGTMSG_CLICMD_RPY_MSG 34
#define MGTMSG_CLIACT_GET_MSG 35
#define MGTMSG_CLIACT_GET_RPY_MSG 36
#define MGTMSG_LCLGWY_GET_MSG 37
#define MGTMSG_LCLGWY_GET_RPY_MSG 38
#define MGTMSG_MTREE_MSG 39u
#define MGTMSG_AUTH_NAME_MSG 40
#define MGTMSG_AUTH_NAME_RPY_MSG 41
#define MGTMSG_AUTH_USER_MSG 42
#define MGTMSG_AUTH_USER_RPY_MSG 43
#define MGTMSG_AUTH_LIST_MSG 44
#define MGTMSG_AUTH_LIST_RPY_MSG 45
#define MGTMSG_AUTH_CLEAR_MSG 46
#define MGTMSG_AUTH_CLEAR_RPY_MSG 47
#define MGTMSG_AUTH_CLEAR_U_MSG 48
#define MGTMSG_AUTH_CLEAR_U_RPY_MSG 49
#define MGTMSG_AUTH_LIST_L_MSG 50
#define MGTMSG_AUTH_LIST_L_RPY_MSG 51
#define MGTMSG_AUTH_CLEAR_L_MSG 52
#define MGTMSG_AUTH_CLEAR_L_RPY_MSG 53
#define MGTMSG_HMPSTAT_MSG 54
#define MGTMSG_HMPSTAT_RPY_MSG 55
#define MGTMSG_REMCLI_MSG 56
#define MGTMSG_REMCLI_RPY_MSG 57
#define MGTMSG_HLIST_GET_MSG 58
#define MGTMSG_MAX_MSG 58

// ---- Reply results (param) -------------------------------------------------------------------------------
#define MGTI_HOST_OP_DONE 1
#define MGTI_HOST_OP_DONE_RESTART 2 // done, and the answering daemon restarts
#define MGTI_HOST_OP_DONE_ERR (-1)
#define MGTI_HOST_OP_REFUSED (-2)    // refused, error value in param2
#define MGTI_HOST_OP_NO_CONN (-3)    // the target host cannot be reached
#define MGTI_HOST_OP_NO_ANSWER (-4)  // the target host did not answer
#define MGTI_HOST_OP_NO_STORE (-5)   // no such remote store
#define MGTI_HOST_OP_STORE_DOWN (-6) // remote store not reachable
#define MGTI_HOST_OP_FAILED_VAL (-7) // failed, error value in param2

// ---- Fixed bodies ----------------------------------------------------------------------------------------

// Host list reply: header, listsz, then listsz host-list entries on the connection.
typedef struct MGTMSG_HLIST {
    MGTMSG_HDR hdr;
    ULONG listsz; // 1..256
} MGTMSG_HLIST;
static_assert(sizeof(MGTMSG_HLIST) == 52 && offsetof(MGTMSG_HLIST, listsz) == 48);
static_assert(sizeof(MGTI_HLIST_ENTRY) == 12);
static_assert(offsetof(MGTI_HLIST_ENTRY, is_local) == 4 && offsetof(MGTI_HLIST_ENTRY, status) == 8);

// Host information (reply 4; the request 5 carries the same form).
typedef struct MGTMSG_HINFO {
    MGTMSG_HDR hdr;
    MGTI_HOST_INFO hinfo;
} MGTMSG_HINFO;
static_assert(sizeof(MGTMSG_HINFO) == 2392 && offsetof(MGTMSG_HINFO, hinfo) == 48);

typedef struct MGTMSG_STORINFO {
    MGTMSG_HDR hdr;
    MGTI_STOR_INFO storinfo;
} MGTMSG_STORINFO;
static_assert(sizeof(MGTI_STOR_INFO) == 144);
static_assert(offsetof(MGTI_STOR_INFO, num_hosts) == 4 && offsetof(MGTI_STOR_INFO, num_objects) == 8);
static_assert(offsetof(MGTI_STOR_INFO, object_mem_kb) == 16 && offsetof(MGTI_STOR_INFO, reads_per_sec) == 24);
static_assert(offsetof(MGTI_STOR_INFO, updates_per_sec) == 28 &&
              offsetof(MGTI_STOR_INFO, creates_per_sec) == 32);
static_assert(offsetof(MGTI_STOR_INFO, deletes_per_sec) == 36);
static_assert(offsetof(MGTI_STOR_INFO, num_timed_objects) == 40);
static_assert(offsetof(MGTI_STOR_INFO, num_untimed_objects) == 44);
static_assert(offsetof(MGTI_STOR_INFO, max_timeout_min) == 48);
static_assert(offsetof(MGTI_STOR_INFO, event_posts_per_sec) == 52);
static_assert(offsetof(MGTI_STOR_INFO, invokes_per_sec) == 56);
static_assert(offsetof(MGTI_STOR_INFO, local_store_name) == 60);
static_assert(sizeof(MGTMSG_STORINFO) == 192 && offsetof(MGTMSG_STORINFO, storinfo) == 48);

typedef struct MGTMSG_PARTINFO {
    MGTMSG_HDR hdr;
    MGTI_PART_INFO partinfo;
} MGTMSG_PARTINFO;
static_assert(sizeof(MGTI_PART_INFO) == 88);
static_assert(sizeof(MGTMSG_PARTINFO) == 136 && offsetof(MGTMSG_PARTINFO, partinfo) == 48);

typedef struct MGTMSG_PERFINFO {
    MGTMSG_HDR hdr;
    MGTI_PERF_INFO perfinfo;
} MGTMSG_PERFINFO;
static_assert(sizeof(MGTI_PERF_INFO) == 16 && offsetof(MGTI_PERF_INFO, removes) == 12);
static_assert(sizeof(MGTMSG_PERFINFO) == 64 && offsetof(MGTMSG_PERFINFO, perfinfo) == 48);

typedef struct MGTMSG_LOADINFO {
    MGTMSG_HDR hdr;
    MGTI_LOAD_INFO loadinfo;
} MGTMSG_LOADINFO;
static_assert(sizeof(MGTI_LOAD_INFO) == 32);
static_assert(offsetof(MGTI_LOAD_INFO, num_mastered) == 12 && offsetof(MGTI_LOAD_INFO, num_moving) == 24);
static_assert(offsetof(MGTI_LOAD_INFO, load_balancing) == 29);
static_assert(sizeof(MGTMSG_LOADINFO) == 80 && offsetof(MGTMSG_LOADINFO, loadinfo) == 48);

// Region status map (reply 55): the header, then MGTI_MAX_NPART entries.
static_assert(sizeof(MGTI_HMP_ENTRY) == 16 && offsetof(MGTI_HMP_ENTRY, master) == 4);
static_assert(sizeof(MGTI_HMP_ENTRY) * MGTI_MAX_NPART == MGTI_HMP_MAP_SIZE);

typedef struct MGTMSG_CLIINFO {
    MGTMSG_HDR hdr;
    MGTI_CLI_INFO cliinfo;
} MGTMSG_CLIINFO;
static_assert(sizeof(MGTMSG_CLIINFO) == 30664 && offsetof(MGTMSG_CLIINFO, cliinfo) == 48);

// Header of a credential-file text that follows a client information record on the connection.
typedef struct MGTMSG_GCPSAF_HDR {
    ULONG code;  // MGTMSG_GCPSAF_CODE
    ULONG index; // the store access descriptor the text belongs to
    ULONG len;   // bytes of text that follow, at most MGTI_MAX_GCP_SAF_LENGTH, without a terminating zero
    ULONG reserved;
} MGTMSG_GCPSAF_HDR;
static_assert(sizeof(MGTMSG_GCPSAF_HDR) == 16 && offsetof(MGTMSG_GCPSAF_HDR, len) == 8);

typedef struct MGTMSG_CLISTAT {
    MGTMSG_HDR hdr;
    MGTI_CLI_STATS clistat;
} MGTMSG_CLISTAT;
static_assert(sizeof(MGTI_REMSTORE_STATS) == 100 && offsetof(MGTI_REMSTORE_STATS, status) == 80);
static_assert(offsetof(MGTI_REMSTORE_STATS, qlength) == 92 && offsetof(MGTI_REMSTORE_STATS, sync_all) == 96);
static_assert(sizeof(MGTI_CLI_STATS) == 808 && offsetof(MGTI_CLI_STATS, stores) == 8);
static_assert(sizeof(MGTMSG_CLISTAT) == 856 && offsetof(MGTMSG_CLISTAT, clistat) == 48);

// One remote store's gateways (replies 36 and 38).
typedef struct MGTMSG_CLIACT {
    MGTMSG_HDR hdr;
    MGTI_REM_INFO rem_info;
} MGTMSG_CLIACT;
static_assert(sizeof(MGTMSG_CLIACT) == 1184 && offsetof(MGTMSG_CLIACT, rem_info) == 48);

// The body of requests 33, 35 and 37: a remote store's name, the rest zero.
typedef struct MGTMSG_CLICMD_PARAMS {
    MGTMSG_HDR hdr;
    char name[80];
} MGTMSG_CLICMD_PARAMS;
static_assert(sizeof(MGTMSG_CLICMD_PARAMS) == 128 && offsetof(MGTMSG_CLICMD_PARAMS, name) == 48);

// The body of the authorization requests (len 848).
typedef struct MGTMSG_AUTH_INFO {
    ULONG app_id; // 0xFFFFFFFF all namespaces
    ULONG method;
    ULONG permissions;
    ULONG login_timeout;
    UCHAR list_names;
    UCHAR list_users;
    char app_name[281];
    char provider_path[257];
    char user_name[257];
    UCHAR def_cred[32];
    UCHAR reserved845[3];
} MGTMSG_AUTH_INFO;
static_assert(sizeof(MGTMSG_AUTH_INFO) == 848);
static_assert(offsetof(MGTMSG_AUTH_INFO, list_names) == 16 && offsetof(MGTMSG_AUTH_INFO, app_name) == 18);
static_assert(offsetof(MGTMSG_AUTH_INFO, provider_path) == 299 &&
              offsetof(MGTMSG_AUTH_INFO, user_name) == 556);
static_assert(offsetof(MGTMSG_AUTH_INFO, def_cred) == 813);

// A connected remote client (announced body of reply 57).
typedef struct MGTI_REMCLI_CONFIG {
    ULONG host_id;
    ULONG num_conn;
} MGTI_REMCLI_CONFIG;
static_assert(sizeof(MGTI_REMCLI_CONFIG) == 8);

// ---- Checking what a daemon sends
// --------------------------------------------------------------------------

// The reply type that answers a request type (0 for the close request, which has no answer).
ULONG Mgtmsg_reply_type(ULONG request_type);

// A request header: zeroed, then code, version, type and the two arguments.
MGTMSG_HDR Mgtmsg_request(ULONG msg_type, LONG param, ULONG param2);

// True when the bytes read are a whole reply of the expected type: nread equals the fixed size read and the
// header carries the management code and that type. The version is not checked: daemons of any version
// answer in this form.
bool Mgtmsg_reply_ok(const MGTMSG_HDR* rpy, ULONG nread, ULONG fixed_size, ULONG reply_type);

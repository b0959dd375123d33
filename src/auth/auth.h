// auth: the authorization state of a host and the check of the login ticket that every client request
// carries. The authorization list names the applications that need a login; while it is empty,
// authorization is not in use and every request without a ticket passes. This build keeps no list: the
// list stays empty, and a host whose installation holds an authorization file with entries does not start
// rather than serve those applications without their logins.
#pragma once

#include <cstdint>

#include "client/storlib_proto.h"
#include "common/sys_common.h"

#define AUTH_STATE_CODE 0xA5A50F01u
#define AUTH_FILE_NAME "vesk_auth.txt"
#define AUTH_INSTALL_PATH_MAXLEN 240u // the installation directory path must be shorter
#define AUTH_FILE_PATH_MAX 256u       // the whole path of the authorization file must be shorter
#define AUTH_LOGIN_APP 0x30000003u    // application of the login table object

// Permission bits a request type needs.
#define VESKAUTH_PERMISSION_BIT_NONE 0u
#define VESKAUTH_PERMISSION_BIT_READ 1u
#define VESKAUTH_PERMISSION_BIT_WRITE 2u
#define VESKAUTH_PERMISSION_MASK_VALID 3u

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

struct AUTH_STATE {
    ULONG code; // AUTH_STATE_CODE once initialised
    ULONG host_id;
    ULONG expire_margin_s; // seconds by which this host ends long logins early
    ULONG tkt_counter;     // input of the ticket generator
    ULONG auth_list_time;  // version of the installed list (0: never configured)
    UCHAR is_in_use;       // the installed list has entries
    UCHAR is_svc_started;  // the login service runs
    ULONG auth_list_len;   // bytes of the installed list
    int login_hdl;         // client-library handle of the login table object, -1 none
    VESK_OBJKEY login_obj_key;
    char auth_file[AUTH_FILE_PATH_MAX]; // path of the authorization file
};

// Sets up the state: host_id (not 0), install_path (the installation directory ending in its separator,
// shorter than 240 characters). 1, or -1 when the authorization file cannot be read or holds a list this
// build cannot enforce (the cause is traced). A second call on an initialised state returns 1 at once.
int Auth_init(AUTH_STATE* pauth, ULONG host_id, const char* install_path);

// Whether the ticket grants the permission bits (1 to 3) for the application: 1, AUTH_ERR_BAD_TICKET or
// AUTH_ERR_NO_PERMISSION. The management ticket always passes; while authorization is not in use (or the
// state was never initialised) a request without a ticket passes and one with a ticket is refused.
int Auth_svc_check_tkt(AUTH_STATE* pauth, ULONG app_id, ULONG auth_tkt, ULONG permissions);

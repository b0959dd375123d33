// mgt_cli_auth: authorization requests (40 to 52) and the test login through the service client.
#include <cstring>

#include "mgtcli/mgt_cli_int.h"
#include "vesk/vesklib.h"

namespace {

constexpr size_t kMaxAppName = 280;
constexpr size_t kMaxUserName = 256;
constexpr size_t kMaxPath = 256;
constexpr uint32_t kMaxTimeoutS = 65535u * 60u;

int bad_param(uint32_t errval) {
    climgt.last_errval = errval;
    return CLIMGT_ERR_BAD_PARAM;
}

int comm_failure() {
    return climgt.is_remcli ? CLIMGT_ERR_REMOTE_UNREACHABLE : CLIMGT_ERR_CANT_CONNECT;
}

// The namespace and user of a request body; 1, or the refusal (error value set).
int fill_names(const char* app, const char* user, MGTMSG_AUTH_INFO* b) {
    b->app_id = MGTI_AUTH_ALL_APPS;
    if (app != nullptr) {
        const size_t n = strnlen(app, kMaxAppName + 1);
        if (n == 0 || n > kMaxAppName || Vesklib_convert_appname_to_app_id(app, uint32_t(n), &b->app_id) != 1)
            return bad_param(79);
        std::memcpy(b->app_name, app, n);
    }
    if (user != nullptr) {
        const size_t n = strnlen(user, kMaxUserName + 1);
        if (n == 0 || n > kMaxUserName)
            return bad_param(82);
        std::memcpy(b->user_name, user, n);
    }
    return 1;
}

// One request with its body; the reply's length in *plen (a list when the type announces one). 1, or the
// failure, traced with the type's site tag.
int auth_request(CLIMGT_HANDLE hdl, ULONG type, const MGTMSG_AUTH_INFO* body, const char* tag,
                 uint32_t* plen) {
    Climgt_xchg x(hdl);
    if (!x.has_slot())
        return comm_failure();
    struct {
        MGTMSG_HDR hdr;
        MGTMSG_AUTH_INFO body;
    } rq{};
    static_assert(sizeof rq == 896);
    rq.hdr = Mgtmsg_request(type, 0, 0);
    ULONG len = sizeof rq.hdr;
    if (body != nullptr) {
        rq.hdr.len = sizeof rq.body;
        rq.body = *body;
        len = sizeof rq;
    }
    MGTMSG_HDR rpy;
    Climgt_xchg::Result r = x.exchange(&rq, len, &rpy, sizeof rpy, type + 1);
    if (r == Climgt_xchg::kBusy)
        return CLIMGT_ERR_DATA_PENDING;
    if (r != Climgt_xchg::kOk)
        return comm_failure();
    const bool lists = type == MGTMSG_AUTH_LIST_MSG || type == MGTMSG_AUTH_LIST_L_MSG;
    // A reply that announces what its type never carries, or a list that is not whole records, breaks the
    // protocol: the connection is dropped and the request fails.
    if ((!lists && rpy.len != 0) || (lists && rpy.len % sizeof(MGTI_AUTH_LIST) != 0)) {
        x.close_conn();
        return comm_failure();
    }
    if (rpy.param != 1) {
        if (rpy.len != 0)
            x.close_conn();
        if (rpy.param == MGTI_HOST_OP_FAILED_VAL) {
            climgt.last_errval = rpy.param2;
            return CLIMGT_ERR_BAD_PARAM;
        }
        if (rpy.param != -1506) // "cannot authorize users for this name" is the answer, not a fault
            Sys_trace(0, tag, int(rpy.param));
        climgt.last_errval = Climgt_svccli_get_val_from_err(rpy.param);
        return CLIMGT_ERR_NOT_COMPLETED;
    }
    if (lists) {
        x.set_pending(rpy.len);
        *plen = rpy.len;
    }
    return 1;
}

// A request that names an application and a user and is answered with a result only.
int names_request(CLIMGT_HANDLE hdl, ULONG type, const char* app_name, const char* user, const char* trace) {
    climgt.last_errval = 0;
    MGTMSG_AUTH_INFO b{};
    int rc = fill_names(app_name, user, &b);
    if (rc != 1)
        return rc;
    uint32_t unused = 0;
    return auth_request(hdl, type, &b, trace, &unused);
}

} // namespace

extern "C" {

int Climgt_auth_set_name_hdl(CLIMGT_HANDLE hdl, const char* app_name, uint32_t method, const char* path) {
    climgt.last_errval = 0;
    if (app_name == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    if (strnlen(app_name, kMaxAppName + 1) > kMaxAppName)
        return bad_param(79);
    if (std::strchr(app_name, '"') != nullptr) {
        Sys_trace(0, "VESK mgt lib: Warning: cannot authorize app name containing double-quote character.\n");
        return bad_param(79);
    }
    MGTMSG_AUTH_INFO b{};
    if (method == 2 || method == 3) {
        const size_t n = path == nullptr ? 0 : strnlen(path, kMaxPath + 1);
        if (n == 0 || n > kMaxPath || std::strchr(path, '"') != nullptr)
            return bad_param(81);
        std::memcpy(b.provider_path, path, n);
    } else if (path != nullptr || method > 3) {
        return CLIMGT_ERR_BAD_ARGS;
    }
    int rc = fill_names(app_name, nullptr, &b);
    if (rc != 1)
        return rc;
    b.method = method;
    uint32_t unused = 0;
    return auth_request(hdl, MGTMSG_AUTH_NAME_MSG, &b, "Tr [mgc-asnh 0] %d\n", &unused);
}

int Climgt_auth_set_name(const char* app_name, uint32_t method, const char* path) {
    return Climgt_auth_set_name_hdl(climgt.rclihdl, app_name, method, path);
}

int Climgt_auth_set_user_hdl(CLIMGT_HANDLE hdl, const char* app_name, const char* user, uint32_t permissions,
                             uint32_t timeout_s) {
    climgt.last_errval = 0;
    if (app_name == nullptr || user == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    if (permissions > 3)
        return bad_param(83);
    if (permissions == 0 ? timeout_s != 0 : timeout_s < 1 || timeout_s > kMaxTimeoutS)
        return bad_param(94);
    if (strnlen(app_name, kMaxAppName + 1) > kMaxAppName)
        return bad_param(79);
    if (strnlen(user, kMaxUserName + 1) > kMaxUserName)
        return bad_param(82);
    if (std::strchr(app_name, '"') != nullptr) {
        Sys_trace(0, "VESK mgt lib: Warning: cannot authorize user for app name containing double-quote "
                     "character.\n");
        return bad_param(79);
    }
    if (std::strchr(user, '"') != nullptr) {
        Sys_trace(0,
                  "VESK mgt lib: Warning: cannot authorize user name containing double-quote character.\n");
        return bad_param(82);
    }
    MGTMSG_AUTH_INFO b{};
    if (Vesklib_get_def_enc_cred(app_name, uint32_t(std::strlen(app_name)), user, uint32_t(std::strlen(user)),
                                 b.def_cred) != 1)
        return bad_param(79);
    int rc = fill_names(app_name, user, &b);
    if (rc != 1)
        return rc;
    b.permissions = permissions;
    b.login_timeout = timeout_s;
    uint32_t unused = 0;
    return auth_request(hdl, MGTMSG_AUTH_USER_MSG, &b, "Tr [mgc-asuh 0] %d\n", &unused);
}

int Climgt_auth_set_user(const char* app_name, const char* user, uint32_t permissions, uint32_t timeout_s) {
    return Climgt_auth_set_user_hdl(climgt.rclihdl, app_name, user, permissions, timeout_s);
}

int Climgt_auth_clear_hdl(CLIMGT_HANDLE hdl) {
    climgt.last_errval = 0;
    uint32_t unused = 0;
    return auth_request(hdl, MGTMSG_AUTH_CLEAR_MSG, nullptr, "Tr [mgc-ach 0] %d\n", &unused);
}

int Climgt_auth_clear(void) {
    return Climgt_auth_clear_hdl(climgt.rclihdl);
}

int Climgt_auth_clear_user_hdl(CLIMGT_HANDLE hdl, const char* app_name, const char* user) {
    return names_request(hdl, MGTMSG_AUTH_CLEAR_U_MSG, app_name, user, "Tr [mgc-acuh 0] %d\n");
}

int Climgt_auth_clear_user(const char* app_name, const char* user) {
    return Climgt_auth_clear_user_hdl(climgt.rclihdl, app_name, user);
}

int Climgt_auth_list_hdl(CLIMGT_HANDLE hdl, const char* app_name, const char* user, int list_names,
                         int list_users, uint32_t* length) {
    climgt.last_errval = 0;
    if (length == nullptr || (!list_names && !list_users) || (user != nullptr && !list_users))
        return CLIMGT_ERR_BAD_ARGS;
    MGTMSG_AUTH_INFO b{};
    int rc = fill_names(app_name, user, &b);
    if (rc != 1)
        return rc;
    b.list_names = list_names ? 1 : 0;
    b.list_users = list_users ? 1 : 0;
    *length = 0;
    return auth_request(hdl, MGTMSG_AUTH_LIST_MSG, &b, "Tr [mgc-alh 0] %d\n", length);
}

int Climgt_auth_list(const char* app_name, const char* user, int list_names, int list_users,
                     uint32_t* length) {
    return Climgt_auth_list_hdl(climgt.rclihdl, app_name, user, list_names, list_users, length);
}

int Climgt_auth_list_logins_hdl(CLIMGT_HANDLE hdl, const char* app_name, const char* user, uint32_t* length) {
    climgt.last_errval = 0;
    if (length == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    MGTMSG_AUTH_INFO b{};
    int rc = fill_names(app_name, user, &b);
    if (rc != 1)
        return rc;
    *length = 0;
    return auth_request(hdl, MGTMSG_AUTH_LIST_L_MSG, &b, "Tr [mgc-allh 0] %d\n", length);
}

int Climgt_auth_list_logins(const char* app_name, const char* user, uint32_t* length) {
    return Climgt_auth_list_logins_hdl(climgt.rclihdl, app_name, user, length);
}

int Climgt_auth_clear_logins_hdl(CLIMGT_HANDLE hdl, const char* app_name, const char* user) {
    return names_request(hdl, MGTMSG_AUTH_CLEAR_L_MSG, app_name, user, "Tr [mgc-aclh 0] %d\n");
}

int Climgt_auth_clear_logins(const char* app_name, const char* user) {
    return Climgt_auth_clear_logins_hdl(climgt.rclihdl, app_name, user);
}

int Climgt_auth_login(const char* app_name, const char* user) {
    climgt.last_errval = 0;
    if (app_name == nullptr || user == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    const size_t n = strnlen(app_name, kMaxAppName + 1);
    if (n == 0 || n > kMaxAppName)
        return bad_param(79);
    int rc = Climgt_svccli_init();
    if (rc != 1)
        return rc;
    ULONG hdl = VESKLIB_NULL_HANDLE;
    rc = Climgt_svccli_hdl_acquire(true, &hdl);
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-al 0] %d\n", rc);
        return rc;
    }
    uint32_t app_id = 0;
    int result = 1;
    if (Vesklib_register_appname_hdl(hdl, app_name, uint32_t(n), &app_id) != 1) {
        result = bad_param(79);
    } else if ((rc = Vesklib_login(hdl, app_id, user, nullptr, 0)) != 1) {
        if (rc != -122 && rc != -124)
            Sys_trace(0, "Tr [mgc-al 1] %d\n", rc);
        climgt.last_errval = Climgt_svccli_get_val_from_err(rc);
        result = CLIMGT_ERR_NOT_COMPLETED;
    } else if ((rc = Vesklib_logout(hdl, app_id, user, nullptr, 0, 1)) != 1) {
        Sys_trace(0, "Tr [mgc-al 2] %d\n", rc);
        climgt.last_errval = Climgt_svccli_get_val_from_err(rc);
        result = CLIMGT_ERR_NOT_COMPLETED;
    }
    rc = Climgt_svccli_hdl_release(true, hdl);
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-al 3] %d\n", rc);
        if (result == 1)
            result = rc;
    }
    return result;
}

} // extern "C"

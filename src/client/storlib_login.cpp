// storlib logins: the default encoded credential, logging a user in to an application (request 35, the
// ticket then carried by every request for that application from handles of the same identity) and out
// (38), and the login table behind the tickets.
#include <cstring>

#include "client/storlib_int.h"
#include "common/3p_hash.h"

namespace {

constexpr ULONG kMaxAppNameLen = VESKLIB_DEF_MAX_APPNM_LEN;
constexpr ULONG kMaxUserNameLen = VESKLIB_MAX_USER_NAME_LEN;
constexpr ULONG kMaxEncCredLen = VESKLIB_MAX_ENC_CRED_LEN;
constexpr ULONG kDefCredLen = 32;
constexpr unsigned kOriginCred = 310;

// A name for the default credential: 1 to max bytes, its first byte not 0 and the byte at its length 0.
bool cred_name_ok(const char* name, uint32_t len, ULONG max) {
    return name != nullptr && len >= 1 && len <= max && name[0] != '\0' && name[len] == '\0';
}

// The credential a login or logout uses: the caller's, or the default one of the application's registered
// name and the user. 1 with *pcred (and *pbuf owning a default credential), or the failure.
struct Cred {
    const void* p = nullptr;
    ULONG len = 0;
    uint8_t def[kDefCredLen];
};

int cred_of(const VESKLIB_ADSC* pa, const char* user, const void* enc_cred, uint32_t enc_cred_len, Cred* c,
            const char* site) {
    if (enc_cred != nullptr || enc_cred_len != 0) {
        if (enc_cred == nullptr || enc_cred_len < 1 || enc_cred_len > kMaxEncCredLen)
            return VESKLIB_ERR_BAD_ARGS;
        c->p = enc_cred;
        c->len = enc_cred_len;
        return 1;
    }
    char app[kMaxAppNameLen + 1];
    std::memcpy(app, pa->name, pa->name_len);
    app[pa->name_len] = '\0';
    int rc = Vesklib_get_def_enc_cred(app, pa->name_len, user, uint32_t(std::strlen(user)), c->def);
    if (rc != 1) {
        Sys_trace(0, "Tr [stl-%s 1] %d\n", site, rc);
        return rc;
    }
    c->p = c->def;
    c->len = kDefCredLen;
    return 1;
}

// The checks a login and a logout share: the handle, the application, the user, the credential.
struct LoginArgs {
    VESKLIB_HDLREC* ph = nullptr;
    VESKLIB_ADSC* pa = nullptr;
    char user[kMaxUserNameLen + 1];
    ULONG user_len = 0;
    Cred cred;
};

int login_args(VESKLIB_HANDLE hdl, uint32_t app_id, const char* user_name, const void* enc_cred,
               uint32_t enc_cred_len, LoginArgs* a, const char* site) {
    int rc = Vesklib_enter_hdl(hdl, &a->ph);
    if (rc != 1)
        return rc;
    if ((a->pa = Vesklib_adsc_lookup(app_id)) == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    if (user_name != nullptr) {
        a->user_len = strnlen(user_name, kMaxUserNameLen + 1);
        if (a->user_len < 1 || a->user_len > kMaxUserNameLen)
            return VESKLIB_ERR_BAD_ARGS;
        std::memcpy(a->user, user_name, a->user_len);
    } else {
        int n = 0;
        rc = Sys_get_user_name(sizeof a->user, a->user, &n);
        if (rc != 1 || n < 1 || ULONG(n) > kMaxUserNameLen) {
            Sys_trace(0, "Tr [stl-%s 0] %d\n", site, rc);
            return VESKLIB_ERR_OP_FAILED;
        }
        a->user_len = ULONG(n);
    }
    a->user[a->user_len] = '\0';
    return cred_of(a->pa, a->user, enc_cred, enc_cred_len, &a->cred, site);
}

// A reply code the request's own table leaves out: the result-code table's meaning, else a failed
// operation.
int unmapped_result(int32_t code) {
    const int m = code < 1 ? Clmsg_map_ret_code(code) : 0;
    return m == 0 ? VESKLIB_ERR_OP_FAILED : m;
}

bool same_cred(const VESKLIB_LDSC* pl, const Cred& c) {
    return pl->enc_cred_len == c.len && std::memcmp(pl->penc_cred, c.p, c.len) == 0;
}

// The exchange of a login or logout: header, user name and credential out, the reply in. 1 with the reply
// in rq->rpy (the request ended), or the request's failure.
int login_exchange(VESKLIB_HDLREC* ph, ULONG msg_type, ULONG app_id, ULONG tkt, const LoginArgs& a,
                   CLMSG_HDR* rpy) {
    VESKLIB_REQ rq{};
    Vesklib_init_req(&rq.hdr, msg_type);
    rq.hdr.param1 = app_id;
    rq.hdr.param3 = a.user_len;
    rq.hdr.auth_tkt = tkt;
    rq.hdr.body_len = a.user_len + a.cred.len;
    Vesklib_req_add(&rq, a.user, a.user_len);
    Vesklib_req_add(&rq, a.cred.p, a.cred.len);
    rq.local_no_retry = true;
    rq.expected_reply = msg_type == CLMSG_LOGIN_REQ_MSG ? CLMSG_LOGIN_RPY_MSG : CLMSG_LOGOUT_RPY_MSG;
    int rc = Vesklib_req_run(ph, &rq);
    if (rc != 1)
        return rc;
    Vesklib_req_finish(ph, &rq.rpy);
    *rpy = rq.rpy;
    return 1;
}

// Records a granted ticket. 1, -123 when another credential holds the login, -115 without memory.
int record_login(VESKLIB_HDLREC* ph, ULONG app_id, ULONG tkt, const Cred& cred) {
    if (tkt == MGTI_NULL_AUTH_TKT || tkt == MGTI_MGT_AUTH_TKT) {
        Sys_trace(0, "Tr [stl-li 3] %x\n", tkt);
        return VESKLIB_ERR_OP_FAILED;
    }
    {
        Sys_spin_guard g(&vesklib.ldsc_slock);
        if (VESKLIB_LDSC* pl = Vesklib_ldsc_lookup(app_id, ph)) {
            if (!same_cred(pl, cred))
                return VESKLIB_ERR_LOGGED_IN;
            pl->auth_tkt = tkt;
            return 1;
        }
    }
    void* copy = Sys_malloc(cred.len, kOriginCred);
    if (copy == nullptr) {
        Sys_trace(0, "Tr [stl-aa 0]\n");
        return VESKLIB_ERR_OP_FAILED;
    }
    std::memcpy(copy, cred.p, cred.len);
    const int rc = Vesklib_ldsc_add(app_id, ph, tkt, copy, cred.len);
    if (rc == VESKLIB_ERR_NO_MEMORY) {
        Sys_trace(0, "Tr [stl-aa 0]\n");
        return VESKLIB_ERR_OP_FAILED;
    }
    return rc;
}

} // namespace

extern "C" int Vesklib_get_def_enc_cred(const char* app_name, uint32_t app_name_len, const char* user_name,
                                        uint32_t user_name_len, uint8_t* out32) {
    if (!cred_name_ok(app_name, app_name_len, kMaxAppNameLen) ||
        !cred_name_ok(user_name, user_name_len, kMaxUserNameLen) ||
        app_name_len + user_name_len > kMaxAppNameLen + kMaxUserNameLen || out32 == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    // A double quote would make the credential ambiguous where it is written between quotes.
    if (std::strchr(app_name, '"') != nullptr) {
        Sys_trace(
            0, "VESK client lib: Warning: cannot create default encoded credentials for app name containing "
               "double-quote character.\n");
        return VESKLIB_ERR_BAD_ARGS;
    }
    if (std::strchr(user_name, '"') != nullptr) {
        Sys_trace(
            0, "VESK client lib: Warning: cannot create default encoded credentials for user name containing "
               "double-quote character.\n");
        return VESKLIB_ERR_BAD_ARGS;
    }
    uint8_t buf[kMaxAppNameLen + kMaxUserNameLen] = {};
    std::memcpy(buf, app_name, strnlen(app_name, app_name_len));
    std::memcpy(buf + app_name_len, user_name, strnlen(user_name, user_name_len));
    Tpm_hash_sha_256(buf, app_name_len + user_name_len, out32);
    return 1;
}

extern "C" int Vesklib_login(VESKLIB_HANDLE hdl, uint32_t app_id, const char* user_name, const void* enc_cred,
                             uint32_t enc_cred_len) {
    LoginArgs a;
    int rc = login_args(hdl, app_id, user_name, enc_cred, enc_cred_len, &a, "li");
    if (rc != 1)
        return rc;
    {
        Sys_spin_guard g(&vesklib.ldsc_slock);
        VESKLIB_LDSC* pl = Vesklib_ldsc_lookup(app_id, a.ph);
        if (pl != nullptr && !same_cred(pl, a.cred))
            return VESKLIB_ERR_LOGGED_IN;
    }
    Sys_trace(6, "%s: login for app '%s' user '%s' enc cred len %u\n", "Vesklib_login", a.pa->name, a.user,
              a.cred.len);
    CLMSG_HDR r;
    rc = login_exchange(a.ph, CLMSG_LOGIN_REQ_MSG, app_id, MGTI_NULL_AUTH_TKT, a, &r);
    Sys_trace(6, "%s: login for app '%s' user '%s' enc cred len %u got %d\n", "Vesklib_login", a.pa->name,
              a.user, a.cred.len, rc == 1 ? r.ret_code : rc);
    if (rc != 1)
        return rc;
    switch (r.ret_code) {
    case CLMSG_SUCCESS:
        return record_login(a.ph, app_id, r.auth_tkt, a.cred);
    case CLMSG_NOT_AUTHORIZED:
    case CLMSG_NO_AUTHORIZATION:
    case CLMSG_NOT_READY:
    case CLMSG_NO_MEMORY:
        return Clmsg_map_ret_code(r.ret_code);
    default:
        // An answer a login cannot receive: the server's fault, reported to the caller.
        Sys_trace(0, "Tr [stl-li 2] %d\n", r.ret_code);
        return unmapped_result(r.ret_code);
    }
}

extern "C" int Vesklib_logout(VESKLIB_HANDLE hdl, uint32_t app_id, const char* user_name,
                              const void* enc_cred, uint32_t enc_cred_len, uint8_t notify) {
    LoginArgs a;
    int rc = login_args(hdl, app_id, user_name, enc_cred, enc_cred_len, &a, "lo");
    if (rc != 1)
        return rc;
    ULONG tkt;
    {
        Sys_spin_guard g(&vesklib.ldsc_slock);
        VESKLIB_LDSC* pl = Vesklib_ldsc_lookup(app_id, a.ph);
        if (pl == nullptr || !same_cred(pl, a.cred))
            return VESKLIB_ERR_NOT_AUTHORIZED;
        tkt = pl->auth_tkt;
        Vesklib_ldsc_remove(pl);
    }
    if (!notify)
        return 1;
    CLMSG_HDR r;
    rc = login_exchange(a.ph, CLMSG_LOGOUT_REQ_MSG, app_id, tkt, a, &r);
    if (rc != 1)
        return rc;
    switch (r.ret_code) {
    case CLMSG_SUCCESS:
        return 1;
    case CLMSG_NO_MEMORY:
    case CLMSG_NOT_READY:
        return Clmsg_map_ret_code(r.ret_code);
    default:
        Sys_trace(0, "Tr [stl-lo 2] %d\n", r.ret_code);
        return unmapped_result(r.ret_code);
    }
}

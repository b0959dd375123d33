// filt_auth: authorization at the service: the ticket check of each request with the trust of its
// connection, the guard of the login table, and the log in (35) and log out (38) requests.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "service/filt_serve.h"
#include "service/widget_run.h"

namespace {

constexpr ULONG kLoopback = 0x7F000001u;

// The inode of the IPv4 TCP socket whose local end is local and remote end remote (/proc/net/tcp, this
// network namespace); 0 when none.
unsigned long tcp_inode(const sockaddr_in& local, const sockaddr_in& remote) {
    FILE* f = std::fopen("/proc/net/tcp", "re");
    if (f == nullptr)
        return 0;
    char line[512];
    unsigned long inode = 0;
    while (inode == 0 && std::fgets(line, sizeof line, f) != nullptr) {
        unsigned la = 0, lp = 0, ra = 0, rp = 0, st = 0;
        unsigned long ino = 0;
        if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %*u %*u %lu", &la, &lp, &ra, &rp,
                        &st, &ino) != 6)
            continue;
        if (la == local.sin_addr.s_addr && lp == ntohs(local.sin_port) && ra == remote.sin_addr.s_addr &&
            rp == ntohs(remote.sin_port))
            inode = ino;
    }
    std::fclose(f);
    return inode;
}

// The owner of the IPv4 TCP socket whose local end is local and remote end remote; false when none.
bool tcp_uid(const sockaddr_in& local, const sockaddr_in& remote, ULONG* puid) {
    FILE* f = std::fopen("/proc/net/tcp", "re");
    if (f == nullptr)
        return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        unsigned la = 0, lp = 0, ra = 0, rp = 0, st = 0, uid = 0;
        if (std::sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %u", &la, &lp, &ra, &rp, &st,
                        &uid) != 6)
            continue;
        if (la == local.sin_addr.s_addr && lp == ntohs(local.sin_port) && ra == remote.sin_addr.s_addr &&
            rp == ntohs(remote.sin_port)) {
            *puid = uid;
            found = true;
        }
    }
    std::fclose(f);
    return found;
}

// Whether this process holds the socket of that inode.
bool own_socket(unsigned long inode) {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return false;
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    while (!found) {
        dirent* e = readdir(d);
        if (e == nullptr)
            break;
        char path[320], target[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
        ssize_t n = readlink(path, target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            found = want == target;
        }
    }
    closedir(d);
    return found;
}

// The peer of the connection is a socket of this process: its client end is one of our own descriptors.
bool peer_is_this_process(FILT_SERVE_CTX* ctx) {
    COMM_HDLDSC* pd = Comm_hdldsc_lookup(ctx->pfilt->pcomm, ctx->pcd->hdl);
    if (pd == nullptr || pd->skt < 0)
        return false;
    sockaddr_in self{}, peer{};
    socklen_t sl = sizeof self, pl = sizeof peer;
    if (getsockname(pd->skt, reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
        getpeername(pd->skt, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || self.sin_family != AF_INET ||
        peer.sin_family != AF_INET)
        return false;
    // The client's end: local address and port the peer's, remote ours.
    const unsigned long inode = tcp_inode(peer, self);
    return inode != 0 && own_socket(inode);
}

bool mgt_trusted(FILT_SERVE_CTX* ctx) {
    if (ctx->mgt_trust == 0) {
        FILT_STATE* pfilt = ctx->pfilt;
        const FILT_CLDESCR* pcld = ctx->pcd->pcld;
        const ULONG ip = pcld == nullptr ? kLoopback : pcld->client_ip;
        bool trusted = ip == kLoopback || ip == pfilt->host_id;
        if (!trusted && pfilt->evt_cb_funcp != nullptr)
            trusted = pfilt->evt_cb_funcp(pfilt->evt_cb_user, nullptr, FILT_MGT_EVT_IS_STORE_HOST, ip,
                                          nullptr, 0) == 1;
        ctx->mgt_trust = trusted ? 1 : 2;
        if (!trusted)
            Sys_trace(0, "Management ticket from %s, which is not a host of the store, is not honoured.\n",
                      ctx->peer);
    }
    return ctx->mgt_trust == 1;
}

// Reads the body of a login or logout: the user name (param3 bytes) and the credential (the rest). False
// when the connection must close; *pcred_ok false when the credential could not be held (answered).
struct LoginBody {
    char user[MGTI_MAX_USER_NAME_LEN + 1] = {};
    ULONG user_len = 0;
    std::vector<UCHAR> cred;
};

bool read_login_body(FILT_SERVE_CTX* ctx, const char* tag, LoginBody* b) {
    const CLMSG_HDR& h = ctx->hdr;
    const ULONG user_len = h.param3;
    if (user_len > MGTI_MAX_USER_NAME_LEN || h.body_len < user_len ||
        h.body_len - user_len > MGTI_MAX_ENC_CRED_LEN || h.body_len - user_len < MGTI_MIN_ENC_CRED_LEN)
        return Filt_serve_close(ctx, "Tr [fil-cr-%s 0] %u %u\n", tag, user_len, h.body_len);
    b->user_len = user_len;
    if (user_len > 0 && !Filt_serve_read_body(ctx, b->user, user_len))
        return false;
    b->cred.resize(h.body_len - user_len);
    return Filt_serve_read_body(ctx, b->cred.data(), ULONG(b->cred.size()));
}

int32_t login_ret(int rc) {
    switch (rc) {
    case 1:
        return 1;
    case AUTH_ERR_LOGIN_REJECTED:
        return CLMSG_NOT_AUTHORIZED;
    case AUTH_ERR_APP_NO_AUTH:
        return CLMSG_NO_AUTHORIZATION;
    case -114:
    case AUTH_ERR_LOW_MEMORY:
        return CLMSG_NO_MEMORY;
    default:
        return CLMSG_NOT_READY;
    }
}

} // namespace

bool Filt_auth_peer_uid(FILT_SERVE_CTX* ctx, ULONG* puid) {
    if (!ctx->own_host)
        return false;
    COMM_HDLDSC* pd = Comm_hdldsc_lookup(ctx->pfilt->pcomm, ctx->pcd->hdl);
    if (pd == nullptr || pd->skt < 0)
        return false;
    sockaddr_in self{}, peer{};
    socklen_t sl = sizeof self, pl = sizeof peer;
    if (getsockname(pd->skt, reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
        getpeername(pd->skt, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || self.sin_family != AF_INET ||
        peer.sin_family != AF_INET)
        return false;
    return tcp_uid(peer, self, puid);
}

bool Filt_auth_own_conn(FILT_SERVE_CTX* ctx) {
    if (ctx->own_conn == 0)
        ctx->own_conn = ctx->own_host && peer_is_this_process(ctx) ? 1 : 2;
    return ctx->own_conn == 1;
}

bool Filt_names_svrpmi_keylist(const CLMSG_HDR* hdr) {
    if (hdr->msg_type >= FILT_MSG_TABLE_LEN)
        return false;
    const FILT_MSG_ENTRY& e = FILT_MSG_TABLE[hdr->msg_type];
    return e.app_from_key && Filt_is_svrpmi_list_key(hdr->key);
}

bool Filt_auth_names_login_table(const CLMSG_HDR* hdr) {
    if (hdr->msg_type >= FILT_MSG_TABLE_LEN)
        return false;
    const FILT_MSG_ENTRY& e = FILT_MSG_TABLE[hdr->msg_type];
    return (e.app_from_key && hdr->key.app_id == AUTH_LOGIN_APP) ||
           (e.app_from_param1 && hdr->param1 == AUTH_LOGIN_APP);
}

int Filt_auth_check(FILT_SERVE_CTX* ctx, uint32_t app_id, uint32_t perms) {
    return Filt_auth_check_tkt(ctx, app_id, ctx->hdr.auth_tkt, perms);
}

int Filt_auth_check_tkt(FILT_SERVE_CTX* ctx, uint32_t app_id, uint32_t tkt, uint32_t perms) {
    const bool trusted = tkt == MGTI_MGT_AUTH_TKT && (mgt_trusted(ctx) || Filt_auth_own_conn(ctx));
    return Auth_svc_check_tkt(&ctx->pfilt->auth, app_id, tkt, perms, trusted);
}

bool Filt_serve_login(FILT_SERVE_CTX* ctx) {
    LoginBody b;
    if (!read_login_body(ctx, "li", &b))
        return false;
    CLMSG_HDR& h = ctx->hdr;
    if (h.auth_tkt != MGTI_NULL_AUTH_TKT)
        return Filt_serve_close(ctx, "Tr [fil-cr-li 3] %u %s\n", h.auth_tkt, ctx->peer);
    ULONG tkt = MGTI_NULL_AUTH_TKT;
    const int rc = Auth_svc_log_in(&ctx->pfilt->auth, h.param1, b.user, b.user_len, b.cred.data(),
                                   ULONG(b.cred.size()), &tkt);
    const int32_t ret = login_ret(rc);
    if (rc != 1 && ret != CLMSG_NOT_AUTHORIZED && ret != CLMSG_NO_AUTHORIZATION)
        Sys_trace(0, "Tr [fil-cr-li 2] %d\n", rc);
    Filt_serve_set_reply(ctx, ret, 0);
    h.auth_tkt = rc == 1 ? tkt : MGTI_NULL_AUTH_TKT;
    return Filt_serve_send(ctx);
}

bool Filt_serve_logout(FILT_SERVE_CTX* ctx) {
    LoginBody b;
    if (!read_login_body(ctx, "lo", &b))
        return false;
    CLMSG_HDR& h = ctx->hdr;
    if (h.auth_tkt == MGTI_NULL_AUTH_TKT)
        return Filt_serve_close(ctx, "Tr [fil-cr-lo 3] %s\n", ctx->peer);
    const int rc =
        Auth_svc_log_out(&ctx->pfilt->auth, h.param1, b.cred.data(), ULONG(b.cred.size()), h.auth_tkt);
    int32_t ret = 1;
    if (rc != 1) {
        Sys_trace(0, "Tr [fil-cr-lo 2] %d\n", rc);
        ret = rc == -114 || rc == AUTH_ERR_LOW_MEMORY ? CLMSG_NO_MEMORY : CLMSG_NOT_READY;
    }
    Filt_serve_set_reply(ctx, ret, 0);
    if (rc == 1)
        h.auth_tkt = MGTI_NULL_AUTH_TKT;
    return Filt_serve_send(ctx);
}

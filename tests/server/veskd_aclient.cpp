// A client of the authorization tests, run inside the test hosts (VESK_HOME names the host's installation):
//   veskd_aclient try <app> [user]       logs in as user (default credential) when given, then writes and
//                                        reads one object of app; prints "LOGIN <rc> WRITE <rc> READ <rc>"
//   veskd_aclient cred <app> <cred>      logs in with an own credential; prints "LOGIN <rc> WRITE <rc> READ
//   <rc>" veskd_aclient raw <addr> <port> <app> <ticket>
//                                        a read of app on the raw service port of addr with that ticket;
//                                        prints "RET <ret_code>"
//   veskd_aclient rawlogin <addr> <port> <app> <user>
//                                        a login with the user's default credential on the raw service
//                                        port; prints "RET <ret_code> TKT <ticket>"
//   veskd_aclient rawcred <addr> <port> <app> <user> <cred>
//                                        the same with an own credential
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/storlib_proto.h"
#include "vesk/vesklib.h"

#include "raw_conn.h"

namespace {

using raw_conn::connect_local;
using raw_conn::recv_all;
using raw_conn::send_all;
constexpr int kRecvMs = 60000; // for each piece of a reply

VESK_OBJKEY key_of(uint32_t app) {
    VESK_OBJKEY k{};
    k.app_id = app;
    k.obj_id.u64_comp[0] = 0x1234;
    k.obj_id.u64_comp[1] = 42;
    return k;
}

int try_app(const char* app, const char* user, const std::string* cred) {
    if (Vesklib_init() != 1)
        return 2;
    VESKLIB_HANDLE h = Vesklib_open();
    uint32_t id = 0;
    if (h == VESKLIB_NULL_HANDLE ||
        Vesklib_register_appname_hdl(h, app, uint32_t(std::strlen(app)), &id) != 1)
        return 2;
    int login = 0;
    if (cred != nullptr)
        login = Vesklib_login(h, id, "custom", cred->data(), uint32_t(cred->size()));
    else if (user != nullptr)
        login = Vesklib_login(h, id, user, nullptr, 0);
    uint32_t status = 0, ver = 0;
    const char data[] = "value";
    int w =
        Vesklib_put_obj_ext_opt(h, 0, 0, data, sizeof data, 0, key_of(id), nullptr, nullptr, &status, &ver);
    uint32_t len = 0;
    int r = Vesklib_read_obj(h, 0, &len, key_of(id));
    if (r == 1 && len > 0)
        Vesklib_flush_read_data(h);
    std::printf("LOGIN %d WRITE %d READ %d\n", login, w, r);
    Vesklib_close(h);
    return 0;
}

int raw(const char* addr, unsigned port, uint32_t app, uint32_t tkt) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::printf("NOCONN %s\n", std::strerror(errno));
        return 0;
    }
    CLMSG_HDR h{};
    h.code = CLMSG_HDR_CODE;
    h.version = CLMSG_VERSION;
    h.pid = uint32_t(getpid());
    h.init_count = 1;
    h.msg_type = CLMSG_READ_REQ_MSG;
    h.key = key_of(app);
    h.auth_tkt = tkt;
    h.client_build = 385;
    CLMSG_HDR r{};
    if (!send_all(s, &h, sizeof h) || !recv_all(s, &r, sizeof r, kRecvMs))
        std::printf("CLOSED\n");
    else
        std::printf("RET %d\n", r.ret_code);
    close(s);
    return 0;
}

// A login on the raw service port: the user's default credential, or the credential given.
int raw_login(const char* addr, unsigned port, const char* app, const char* user, const char* own_cred) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    std::string cred(32, '\0');
    uint32_t id = 0;
    const bool def_ok =
        own_cred != nullptr ||
        Vesklib_get_def_enc_cred(app, uint32_t(std::strlen(app)), user, uint32_t(std::strlen(user)),
                                 reinterpret_cast<uint8_t*>(cred.data())) == 1;
    if (own_cred != nullptr)
        cred = own_cred;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !def_ok ||
        Vesklib_convert_appname_to_app_id(app, uint32_t(std::strlen(app)), &id) != 1) {
        std::printf("NOCONN\n");
        return 0;
    }
    CLMSG_HDR h{};
    h.code = CLMSG_HDR_CODE;
    h.version = CLMSG_VERSION;
    h.pid = uint32_t(getpid());
    h.init_count = 1;
    h.msg_type = CLMSG_LOGIN_REQ_MSG;
    h.param1 = id;
    h.param3 = uint32_t(std::strlen(user));
    h.body_len = h.param3 + uint32_t(cred.size());
    h.client_build = 385;
    CLMSG_HDR r{};
    if (!send_all(s, &h, sizeof h) || !send_all(s, user, h.param3) ||
        !send_all(s, cred.data(), cred.size()) || !recv_all(s, &r, sizeof r, kRecvMs))
        std::printf("CLOSED\n");
    else
        std::printf("RET %d TKT %u\n", r.ret_code, r.auth_tkt);
    close(s);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "try") == 0)
        return try_app(argv[2], argc >= 4 ? argv[3] : nullptr, nullptr);
    if (argc == 4 && std::strcmp(argv[1], "cred") == 0) {
        const std::string cred = argv[3];
        return try_app(argv[2], nullptr, &cred);
    }
    if (argc == 6 && std::strcmp(argv[1], "raw") == 0)
        return raw(argv[2], unsigned(std::atoi(argv[3])), uint32_t(std::strtoul(argv[4], nullptr, 0)),
                   uint32_t(std::strtoul(argv[5], nullptr, 0)));
    if (argc == 6 && std::strcmp(argv[1], "rawlogin") == 0)
        return raw_login(argv[2], unsigned(std::atoi(argv[3])), argv[4], argv[5], nullptr);
    if (argc == 7 && std::strcmp(argv[1], "rawcred") == 0)
        return raw_login(argv[2], unsigned(std::atoi(argv[3])), argv[4], argv[5], argv[6]);
    std::fprintf(stderr, "usage: veskd_aclient try|cred|raw ...\n");
    return 2;
}

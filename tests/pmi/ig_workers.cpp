// ig_workers: several workers of one invocation grid on one host, as a grid whose worker program runs many
// processes registers them: each worker process speaks the service protocol itself (its event connection
// and a request connection), registering as worker i of n for grid GRID. Run inside a test host with
// VESK_HOME set to the host's daemon home.
//   ig_workers APPNAME N NWORKERS GRID
// stores objects 0..N-1 of the application, starts the workers, invokes an evaluation over every object of
// the application on the grid and prints, for each worker, "W i KEYS k SHARE s" (the keys it was given and
// its share of them, those whose position modulo NWORKERS is i, which it reports as evaluated), then the
// invocation's answer "OK a FAIL b", or "ERR what" (exit 1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/storlib_proto.h"
#include "store/stor_hdr.h"
#include "vesk/vesklib.h"

#include "../server/raw_conn.h"

namespace {

using raw_conn::connect_local;
using raw_conn::recv_all;
using raw_conn::send_all;
constexpr int kRecvMs = 300000; // for each piece of a reply

int fail(const std::string& what) {
    std::printf("ERR %s\n", what.c_str());
    std::fflush(stdout);
    return 1;
}

CLMSG_HDR request(uint32_t type) {
    CLMSG_HDR h{};
    h.code = CLMSG_HDR_CODE;
    h.version = CLMSG_VERSION;
    h.pid = uint32_t(getpid());
    h.init_count = 1;
    h.msg_type = type;
    h.client_build = 385;
    return h;
}

bool exchange(int s, CLMSG_HDR h, const void* body, uint32_t len, uint32_t want, CLMSG_HDR* r) {
    h.body_len = h.data_len = len;
    return send_all(s, &h, sizeof h) && send_all(s, body, len) && recv_all(s, r, sizeof *r, kRecvMs) &&
           r->msg_type == want;
}

VESK_OBJKEY grid_key(uint32_t grid) {
    VESK_OBJKEY k{};
    k.app_id = MGTI_APPID_SYSTEM_INVGRID;
    k.obj_id.u32_comp[0] = grid;
    k.obj_id.u32_comp[1] = 3;
    k.obj_id.u32_comp[2] = 0xBDBD3535u;
    return k;
}

// One worker process: registers as worker `index` of `n`, tells the parent on `ready`, takes one evaluation
// and reports its share. Its line goes to standard output.
int worker(uint32_t grid, uint32_t n, uint32_t index, int ready) {
    const int ev = connect_local(), rq = connect_local();
    if (ev < 0 || rq < 0)
        return fail("connect");
    CLMSG_HDR r{};
    if (!exchange(ev, request(CLMSG_REGEV_REQ_MSG), nullptr, 0, CLMSG_REGEV_RPY_MSG, &r) || r.ret_code < 0)
        return fail("register events");
    const uint64_t cookie = r.cookie;
    CLMSG_HDR st = request(CLMSG_STARTEV_REQ_MSG);
    st.param1 = grid;
    st.param2 = r.param1; // the service's start
    st.param3 = 1;        // a grid's worker
    st.param4 = n;
    st.param5 = index;
    st.key = grid_key(grid);
    st.cookie = cookie;
    if (!exchange(rq, st, nullptr, 0, CLMSG_STARTEV_RPY_MSG, &r) || r.ret_code < 0)
        return fail("start grid events " + std::to_string(r.ret_code));
    if (write(ready, "r", 1) != 1)
        return fail("ready");
    uint32_t status = 0;
    for (;;) {
        CLMSG_HDR poll_req = request(CLMSG_ASYNC_REQ_MSG);
        poll_req.param1 = status;
        poll_req.cookie = cookie;
        if (!exchange(ev, poll_req, nullptr, 0, CLMSG_ASYNC_RPY_MSG, &r))
            return fail("poll");
        status = 0;
        if (VESK_OBJKEY_IS_NULL(r.key))
            continue;
        if (r.key2.app_id != 4) // only evaluations are expected here
            continue;
        STOR_INVCON_REC ic{};
        if (!recv_all(ev, &ic, sizeof ic, kRecvMs))
            return fail("context");
        std::vector<VESK_OBJKEY> keys(ic.num_keys);
        if (!keys.empty() && !recv_all(ev, keys.data(), keys.size() * sizeof(VESK_OBJKEY), kRecvMs))
            return fail("keys");
        uint32_t share = 0;
        for (size_t k = 0; k < keys.size(); ++k)
            share += k % n == index ? 1 : 0;
        ic.num_successful = share;
        ic.num_failed = 0;
        CLMSG_HDR done = request(CLMSG_INVDONE_REQ_MSG);
        done.key = ic.results_key;
        if (!exchange(rq, done, &ic, sizeof ic, CLMSG_INVDONE_RPY_MSG, &r) || r.ret_code < 0)
            return fail("complete " + std::to_string(r.ret_code));
        std::printf("W %u KEYS %zu SHARE %u\n", index, keys.size(), share);
        std::fflush(stdout);
        // The answer to the evaluation: taken.
        poll_req.param1 = 4;
        exchange(ev, poll_req, nullptr, 0, CLMSG_ASYNC_RPY_MSG, &r);
        return 0;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5)
        return 2;
    const std::string name = argv[1];
    const uint32_t nobj = uint32_t(std::strtoul(argv[2], nullptr, 10));
    const uint32_t nw = uint32_t(std::strtoul(argv[3], nullptr, 10));
    const uint32_t grid = uint32_t(std::strtoul(argv[4], nullptr, 10));
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return fail("pipe");
    std::vector<pid_t> kids;
    for (uint32_t i = 0; i < nw; ++i) {
        std::fflush(stdout);
        const pid_t p = fork();
        if (p == 0) {
            close(pipefd[0]);
            _exit(worker(grid, nw, i, pipefd[1]));
        }
        kids.push_back(p);
    }
    close(pipefd[1]);
    int rc = 0;
    for (uint32_t i = 0; i < nw && rc == 0; ++i) {
        char c = 0;
        pollfd pf{pipefd[0], POLLIN, 0};
        if (poll(&pf, 1, 120000) <= 0 || read(pipefd[0], &c, 1) != 1)
            rc = fail("workers did not register");
    }
    if (rc == 0 && Vesklib_init() != 1)
        rc = fail("init");
    VESKLIB_HANDLE h = rc == 0 ? Vesklib_open() : VESKLIB_NULL_HANDLE;
    int app = 0;
    if (rc == 0 && (app = Vesklib_register_appname(name.data(), uint32_t(name.size()))) < 0)
        rc = fail("register " + std::to_string(app));
    for (uint32_t i = 0; rc == 0 && i < nobj; ++i) {
        VESK_OBJKEY k{};
        k.app_id = uint32_t(app);
        k.obj_id.u32_comp[0] = i + 1;
        if (Vesklib_store_obj(h, 0, "x", 1, 0, k) != 1)
            rc = fail("store");
    }
    if (rc == 0) {
        VESK_INDEX_HDR q{};
        q.reserved = VESKLIB_INDEX_OP_INVOKE;
        q.app_id = uint32_t(app);
        q.reserved1 = VESKLIB_QUERY_INDEX_MATCH_ALL;
        q.invoke_op = 1;
        q.timeout_s = 120;
        q.invgrid_id = grid;
        uint32_t len = 0;
        const int r = Vesklib_invoke(h, 0, &q, sizeof q, &len);
        VESK_INVOKE_RESULT res{};
        if (r != 1 || len != sizeof res || Vesklib_get_read_data(h, &res, sizeof res) != 1)
            rc = fail("invoke " + std::to_string(r) + " " + std::to_string(len));
        else
            std::printf("OK %u FAIL %u\n", res.num_successful, res.num_failed);
        std::fflush(stdout);
    }
    // A worker that was given nothing would poll for good: after a minute the rest are ended.
    for (pid_t p : kids) {
        int st = 0;
        pid_t got = 0;
        for (int waited = 0; rc == 0 && (got = waitpid(p, &st, WNOHANG)) == 0 && waited < 600; ++waited)
            usleep(100000);
        if (got != p) {
            kill(p, SIGKILL);
            waitpid(p, &st, 0);
            if (rc == 0)
                rc = fail("a worker was given no evaluation");
        } else if (rc == 0 && !(WIFEXITED(st) && WEXITSTATUS(st) == 0)) {
            rc = fail("a worker failed");
        }
    }
    return rc;
}

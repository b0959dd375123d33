// Round trip of one request and its reply over loopback TCP: through the communication module (timed write
// and timed read on the client, a plain read and write echo on the server), beside the same exchange on
// plain sockets with TCP_NODELAY. Sizes: the client protocol's 208-byte header and a 4 KiB request.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/comm.h"

static const COMM_HOST_ID kLoopback = 0x7F000001u;

static bool read_exact(int s, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(s, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

static bool write_exact(int s, const char* p, size_t n) {
    while (n > 0) {
        ssize_t r = send(s, p, n, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

static void BM_TimedConnRoundTrip(benchmark::State& state) {
    Sys_util_init();
    const ULONG size = (ULONG)state.range(0);
    auto* p = static_cast<COMM_STATE*>(calloc(1, sizeof(COMM_STATE)));
    Comm_init(p, kLoopback);
    COMM_HDL l = NULL_COMM_HDL;
    ULONG port = 0;
    for (ULONG tryport = 42000 + (ULONG)(getpid() % 2000); l == NULL_COMM_HDL && tryport < 65000; tryport++) {
        l = Comm_create_endpoint(p, TRUE, FALSE, tryport, FALSE);
        port = tryport;
    }
    COMM_HDL c = Comm_create_endpoint(p, TRUE, FALSE, 0, FALSE);
    COMM_HDL srv = NULL_COMM_HDL;
    std::thread acc([&] { srv = Comm_accept(p, l, FALSE); });
    if (Comm_timed_conn_connect(p, c, kLoopback, port, FALSE) != 1) {
        acc.join();
        state.SkipWithError("connect failed");
        return;
    }
    acc.join();
    std::thread echo([&, srv] {
        std::vector<char> buf(size);
        ULONG n = 0;
        while (Comm_conn_read(p, srv, buf.data(), size, size, &n) == 1 &&
               Comm_conn_write(p, srv, buf.data(), size) == 1) {
        }
    });
    std::vector<char> req(size, 'q'), rep(size);
    for (auto _ : state) {
        ULONG n = 0;
        if (Comm_timed_conn_write(p, c, req.data(), size) != 1 ||
            Comm_timed_conn_read(p, c, rep.data(), size, size, &n) != 1) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    Comm_close(p, c);
    echo.join();
    Comm_close(p, srv);
    Comm_close(p, l);
    state.SetBytesProcessed((int64_t)state.iterations() * size * 2);
}

static void BM_PlainSocketRoundTrip(benchmark::State& state) {
    const size_t size = (size_t)state.range(0);
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    bind(ls, (sockaddr*)&a, sizeof a);
    listen(ls, 1);
    socklen_t al = sizeof a;
    getsockname(ls, (sockaddr*)&a, &al);
    int cs = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(cs, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(cs, (sockaddr*)&a, sizeof a) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    int ss = accept(ls, nullptr, nullptr);
    setsockopt(ss, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread echo([&] {
        std::vector<char> buf(size);
        while (read_exact(ss, buf.data(), size) && write_exact(ss, buf.data(), size)) {
        }
    });
    std::vector<char> req(size, 'q'), rep(size);
    for (auto _ : state) {
        if (!write_exact(cs, req.data(), size) || !read_exact(cs, rep.data(), size)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    shutdown(cs, SHUT_RDWR);
    close(cs);
    echo.join();
    close(ss);
    close(ls);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size * 2);
}

BENCHMARK(BM_TimedConnRoundTrip)->Arg(208)->Arg(4096)->UseRealTime();
BENCHMARK(BM_PlainSocketRoundTrip)->Arg(208)->Arg(4096)->UseRealTime();

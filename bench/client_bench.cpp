// Client library round trips (store, read with pull) of 100 B and 1 KiB objects through the library
// against the scripted request service, beside the best alternative on the same loopback connection
// type: a plain socket that writes the same 208-byte header and body and reads the 208-byte reply (for a
// store), or writes the 208-byte request and reads the reply and the object's bytes (for a read).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "client_bench_env.h"
#include "vesk/vesklib.h"

namespace {

vesk_test::ClmsgFixture* fixture() {
    // Reads answer with as many bytes as the key's object-id word 1 asks for.
    static vesk_test::ClmsgFixture* f =
        start_bench_service("vesk-client-bench", [](const vesk_test::FixtureRequest& rq) {
            vesk_test::FixtureReply r = vesk_test::ClmsgFixture::reply_to(rq, 1);
            if (rq.hdr.msg_type == CLMSG_READ_REQ_MSG) {
                r.hdr.data_len = rq.hdr.key.obj_id.u32_comp[1];
                r.data.assign(r.hdr.data_len, 0x5A);
            }
            return r;
        });
    return f;
}

VESK_OBJKEY key_of(uint32_t size) {
    VESK_OBJKEY k{};
    k.app_id = 7;
    k.obj_id.u32_comp[0] = 1;
    k.obj_id.u32_comp[1] = size;
    return k;
}

void BM_LibraryStore(benchmark::State& st) {
    fixture();
    VESKLIB_HANDLE h = Vesklib_open();
    uint32_t size = uint32_t(st.range(0));
    std::vector<uint8_t> data(size, 1);
    for (auto _ : st)
        if (Vesklib_store_obj(h, 0, data.data(), size, 0, key_of(size)) != 1)
            st.SkipWithError("store failed");
    Vesklib_close(h);
    st.SetBytesProcessed(int64_t(st.iterations()) * size);
}

void BM_LibraryRead(benchmark::State& st) {
    fixture();
    VESKLIB_HANDLE h = Vesklib_open();
    uint32_t size = uint32_t(st.range(0));
    std::vector<uint8_t> data(size);
    for (auto _ : st) {
        uint32_t len = 0;
        if (Vesklib_read_obj(h, 0, &len, key_of(size)) != 1 || len != size ||
            Vesklib_get_read_data(h, data.data(), len) != 1)
            st.SkipWithError("read failed");
    }
    Vesklib_close(h);
    st.SetBytesProcessed(int64_t(st.iterations()) * size);
}

// The same request bytes over a plain blocking socket: header and body out in one send, 208 bytes back.
int raw_connect(benchmark::State& st) {
    uint16_t port = fixture()->port();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        st.SkipWithError("connect failed");
        close(fd);
        return -1;
    }
    return fd;
}

void BM_RawPingPong(benchmark::State& st) {
    int fd = raw_connect(st);
    if (fd < 0)
        return;
    uint32_t size = uint32_t(st.range(0));
    std::vector<uint8_t> msg(sizeof(CLMSG_HDR) + size, 1);
    CLMSG_HDR h{};
    Clmsg_init_req(&h, CLMSG_PUT_REQ_MSG, uint32_t(getpid()), 1, false);
    h.key = key_of(size);
    h.body_len = h.data_len = size;
    std::memcpy(msg.data(), &h, sizeof h);
    CLMSG_HDR rpy;
    for (auto _ : st) {
        if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != ssize_t(msg.size()) ||
            recv(fd, &rpy, sizeof rpy, MSG_WAITALL) != ssize_t(sizeof rpy))
            st.SkipWithError("ping-pong failed");
    }
    close(fd);
    st.SetBytesProcessed(int64_t(st.iterations()) * size);
}

// A read the same way: the 208-byte request out, the 208-byte reply and the object's bytes back.
void BM_RawReadPingPong(benchmark::State& st) {
    int fd = raw_connect(st);
    if (fd < 0)
        return;
    uint32_t size = uint32_t(st.range(0));
    CLMSG_HDR h{};
    Clmsg_init_req(&h, CLMSG_READ_REQ_MSG, uint32_t(getpid()), 1, false);
    h.key = key_of(size);
    std::vector<uint8_t> in(sizeof(CLMSG_HDR) + size);
    for (auto _ : st) {
        if (send(fd, &h, sizeof h, MSG_NOSIGNAL) != ssize_t(sizeof h) ||
            recv(fd, in.data(), in.size(), MSG_WAITALL) != ssize_t(in.size()))
            st.SkipWithError("ping-pong failed");
    }
    close(fd);
    st.SetBytesProcessed(int64_t(st.iterations()) * size);
}

// Round trips are timed on the wall clock: waiting for the service is part of them.
BENCHMARK(BM_LibraryStore)->Arg(100)->Arg(1024)->UseRealTime();
BENCHMARK(BM_LibraryRead)->Arg(100)->Arg(1024)->UseRealTime();
BENCHMARK(BM_RawPingPong)->Arg(100)->Arg(1024)->UseRealTime();
BENCHMARK(BM_RawReadPingPong)->Arg(100)->Arg(1024)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    return vesk_bench::main(
        argc, argv,
        {{"store 100 B", "BM_LibraryStore/100/real_time", "BM_RawPingPong/100/real_time"},
         {"store 1 KiB", "BM_LibraryStore/1024/real_time", "BM_RawPingPong/1024/real_time"},
         {"read 100 B", "BM_LibraryRead/100/real_time", "BM_RawReadPingPong/100/real_time"},
         {"read 1 KiB", "BM_LibraryRead/1024/real_time", "BM_RawReadPingPong/1024/real_time"}});
}

// Data-set list appends and key-data reads of a one-host store beside RPUSH and LRANGE of redis-server, in
// one run (started by ds_bench.sh with VESK_HOME set to the store's home). Appends: a list chunk of 100
// records over 10 keys (one put, one round trip) against the same 100 values as 10 RPUSH of 10 values
// pipelined in one round trip. Reads: the first 100 values of one key (a key-data read of one key whose
// answer holds 100 values) against LRANGE key 0 99. Each side runs three times, taking turns; the medians
// are compared: "ratio <case>: <ours> / <redis-server> = <r>" (above 1: ours is faster).
// Usage: ds_bench_client <redis port> [chunks, default 2000] [reads, default 20000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vesk/vesklib.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr int kKeys = 10, kPerKey = 10, kValueLen = 32;
constexpr uint8_t kList = 0xA7, kListKeys = 0xA8, kListData = 0xA9;

void put32(Bytes& b, uint32_t v) {
    unsigned char x[4];
    std::memcpy(x, &v, 4);
    b.insert(b.end(), x, x + 4);
}
uint32_t get32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::string key_name(int k) {
    return "key" + std::to_string(k);
}
std::string value_of(int chunk, int i) {
    std::string v = std::to_string(chunk) + ":" + std::to_string(i) + ":";
    v.resize(kValueLen, 'v');
    return v;
}

// ---- the store
// ---------------------------------------------------------------------------------------------------

struct Store {
    VESKLIB_HANDLE h;
    uint32_t dsid;
    VESK_OBJKEY key(uint8_t op) const {
        VESK_OBJKEY k{};
        k.app_id = 4713;
        k.flags = 0x40 | VESK_OBJKEY_FLAG_PARTNO;
        k.obj_id.u32_comp[0] = 11;
        k.obj_id.u8_comp[4] = op;
        k.obj_id.u32_comp[3] = dsid;
        return k;
    }
    Bytes chunk(int n) const {
        Bytes b{0, 61, 0, 0};
        put32(b, kKeys * kPerKey);
        put32(b, 0);
        for (int k = 0; k < kKeys; ++k)
            for (int i = 0; i < kPerKey; ++i) {
                const std::string key = key_name(k), val = value_of(n, i);
                put32(b, 0xA5u | uint32_t(key.size()) << 8);
                put32(b, 0);
                put32(b, uint32_t(val.size()));
                b.insert(b.end(), key.begin(), key.end());
                b.insert(b.end(), val.begin(), val.end());
            }
        return b;
    }
    void append(int n) {
        const Bytes b = chunk(n);
        uint32_t status = 0, version = 0;
        if (Vesklib_put_obj_cmap(h, 0, b.data(), uint32_t(b.size()), kKeys * kPerKey, 0, key(kList), 0,
                                 &status, &version) < 1) {
            std::fprintf(stderr, "data-set put failed\n");
            std::exit(1);
        }
    }
    Bytes read(uint8_t op, const Bytes& arg) {
        uint32_t len = 0, status = 0;
        VESK_OBJKEY none{};
        if (Vesklib_read_obj_cmap(h, 0, &len, uint32_t(arg.size()), arg.data(), 0, key(op), none, &status) !=
            1) {
            std::fprintf(stderr, "data-set read failed\n");
            std::exit(1);
        }
        Bytes out(len);
        if (len != 0 && Vesklib_get_read_data(h, out.data(), len) != 1)
            std::exit(1);
        return out;
    }
    std::vector<uint32_t> hash_ids() {
        const Bytes kl = read(kListKeys, Bytes(12, 0));
        std::vector<uint32_t> ids;
        for (size_t off = 12; off + 12 <= kl.size();) {
            const uint32_t keylen = get32(kl.data() + off) >> 8;
            ids.push_back(get32(kl.data() + off + 4));
            off += 12 + keylen;
        }
        return ids;
    }
    // The first 100 values of one key.
    size_t read_key(uint32_t hid) {
        Bytes req{0xA5, 0, 0, 0};
        put32(req, 1);
        put32(req, 16 + 12 + 4 + 100 * kValueLen);
        put32(req, 0xFFFFFFFFu);
        put32(req, hid);
        const Bytes out = read(kListData, req);
        return out.size() > 28 ? get32(out.data() + 16 + 8) / kValueLen : 0;
    }
};

// ---- redis-server
// -------------------------------------------------------------------------------------------------

struct Redis {
    int fd = -1;
    std::string in;
    explicit Redis(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("connect to redis-server");
            std::exit(1);
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Redis() { close(fd); }
    static void arg(std::string& out, const std::string& a) {
        out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    }
    void send(const std::string& s) {
        for (size_t off = 0; off < s.size();) {
            const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
            if (n <= 0)
                std::exit(1);
            off += size_t(n);
        }
    }
    // Reads n whole replies; returns the elements of the last array reply.
    size_t replies(int n) {
        size_t elems = 0;
        for (int r = 0; r < n; ++r)
            elems = reply();
        return elems;
    }
    std::string line() {
        for (;;) {
            const size_t e = in.find("\r\n");
            if (e != std::string::npos) {
                std::string l = in.substr(0, e);
                in.erase(0, e + 2);
                return l;
            }
            fill();
        }
    }
    void fill() {
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            std::exit(1);
        in.append(buf, size_t(n));
    }
    size_t reply() {
        const std::string l = line();
        if (l[0] == '*') {
            const long n = std::atol(l.c_str() + 1);
            for (long i = 0; i < n; ++i)
                reply();
            return size_t(n);
        }
        if (l[0] == '$') {
            const long n = std::atol(l.c_str() + 1);
            while (in.size() < size_t(n) + 2)
                fill();
            in.erase(0, size_t(n) + 2);
        }
        return 0;
    }
    void append(int n) {
        std::string cmd;
        for (int k = 0; k < kKeys; ++k) {
            cmd += "*" + std::to_string(2 + kPerKey) + "\r\n";
            arg(cmd, "RPUSH");
            arg(cmd, key_name(k));
            for (int i = 0; i < kPerKey; ++i)
                arg(cmd, value_of(n, i));
        }
        send(cmd);
        replies(kKeys);
    }
    size_t read_key(int k) {
        std::string cmd = "*4\r\n";
        arg(cmd, "LRANGE");
        arg(cmd, key_name(k));
        arg(cmd, "0");
        arg(cmd, "99");
        send(cmd);
        return replies(1);
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double per_second(size_t n, Clock::time_point t0) {
    return double(n) / std::chrono::duration<double>(Clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ds_bench_client <redis port> [chunks] [reads]\n");
        return 2;
    }
    const int rport = std::atoi(argv[1]);
    const int chunks = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int reads = argc > 3 ? std::atoi(argv[3]) : 20000;
    if (Vesklib_init() != 1)
        return 1;
    std::vector<double> ours_app, peer_app, ours_rd, peer_rd;
    for (int rep = 0; rep < 3; ++rep) {
        Store s{Vesklib_open(), uint32_t(100 + rep)};
        Redis r(rport);
        std::string flush = "*1\r\n";
        Redis::arg(flush, "FLUSHALL");
        r.send(flush);
        r.replies(1);
        const bool ours_first = rep % 2 == 0;
        for (int side = 0; side < 2; ++side) {
            const bool ours = (side == 0) == ours_first;
            auto t0 = Clock::now();
            for (int n = 0; n < chunks; ++n)
                ours ? s.append(n) : r.append(n);
            (ours ? ours_app : peer_app).push_back(per_second(size_t(chunks) * kKeys * kPerKey, t0));
        }
        const std::vector<uint32_t> hids = s.hash_ids();
        if (hids.size() != size_t(kKeys)) {
            std::fprintf(stderr, "the data set holds %zu keys, not %d\n", hids.size(), kKeys);
            return 1;
        }
        for (int side = 0; side < 2; ++side) {
            const bool ours = (side == 0) == ours_first;
            size_t values = 0;
            auto t0 = Clock::now();
            for (int i = 0; i < reads; ++i)
                values += ours ? s.read_key(hids[size_t(i % kKeys)]) : r.read_key(i % kKeys);
            if (values != size_t(reads) * 100) {
                std::fprintf(stderr, "%s read %zu values, not %d\n", ours ? "ours" : "redis", values,
                             reads * 100);
                return 1;
            }
            (ours ? ours_rd : peer_rd).push_back(per_second(size_t(reads), t0));
        }
        Vesklib_close(s.h);
    }
    std::printf("%d chunks of %d records (%d keys, %d-byte values); %d reads of 100 values; medians of 3\n",
                chunks, kKeys * kPerKey, kKeys, kValueLen, reads);
    std::printf("%-28s %14s %14s\n", "case", "ours/s", "redis/s");
    const double oa = median(ours_app), pa = median(peer_app), orr = median(ours_rd), pr = median(peer_rd);
    std::printf("%-28s %14.0f %14.0f\n", "list append (records)", oa, pa);
    std::printf("%-28s %14.0f %14.0f\n", "key-data read (100 values)", orr, pr);
    std::printf("ratio list-append-vs-RPUSH: %.0f / %.0f = %.2f\n", oa, pa, oa / pa);
    std::printf("ratio keydata-read-vs-LRANGE: %.0f / %.0f = %.2f\n", orr, pr, orr / pr);
    return 0;
}

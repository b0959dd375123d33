// hostile_client: a hostile client of the store for the daemon's hostile-client test, run inside a test host.
// It replays sequences of valid requests, captured from the client library and the vesk tool, mutated field
// by field and byte by byte, against a daemon's service port (and management port).
//
//   hostile_client capture OUT MODE SVR_PORT MGT_PORT RELAY_SVR RELAY_MGT [VESK_TOOL]
//       Relays 127.0.0.1:RELAY_SVR to 127.0.0.1:SVR_PORT and 127.0.0.1:RELAY_MGT to 127.0.0.1:MGT_PORT and
//       runs a workload of the client library through them (VESK_HOME must name a home whose parameters give
//       the relay ports): MODE "local" as a plain local client, "gateway" as a local client that reaches the
//       store through gateways (only its first requests go through the relay). With VESK_TOOL, the tool's
//       read-only commands run through the management relay too. Every connection's requests are appended
//       to OUT.
//   hostile_client fuzz SEEDS ADDR SVR_PORT MGT_PORT RNG_SEED SECONDS CANARY_APP [mgt] [BATCH_OUT]
//       Sends mutated sequences for SECONDS from 12 threads to ADDR (dotted); with "mgt", management
//       sequences too. No request names the canary application (so its objects are the test's to check).
//       BATCH_OUT, when given, receives every sequence sent, for a replay.
//   hostile_client replay BATCH ADDR SVR_PORT MGT_PORT
//       Sends the sequences of a batch file once, unchanged.
//
// Seed and batch files: records of {u8 port (0 service, 1 management), u32 length, bytes}, one record per
// connection: the requests the client wrote on it, as written.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/storlib_proto.h"
#include "vesk/vesklib.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kHdr = sizeof(CLMSG_HDR); // 208
constexpr uint32_t kMgtHdr = 48;
constexpr uint32_t kOffKey = 48, kOffAuxKey = 88, kOffKey2 = 128, kOffBodyLen = 168, kOffDataLen = 172;
constexpr uint32_t kOffRetCode = 176, kOffMsgType = 24, kOffParam1 = 28, kOffParam2 = 32, kOffLockTkt = 180;
constexpr uint32_t kWorkApp = 777;

struct Seq {
    uint8_t port = 0; // 0 service, 1 management
    Bytes bytes;
};

uint32_t get32(const Bytes& b, size_t off) {
    uint32_t v = 0;
    if (off + 4 <= b.size())
        std::memcpy(&v, b.data() + off, 4);
    return v;
}
void put32(Bytes& b, size_t off, uint32_t v) {
    if (off + 4 <= b.size())
        std::memcpy(b.data() + off, &v, 4);
}

// ---- files of sequences
// ------------------------------------------------------------------------------------

void append_seqs(const std::string& path, const std::vector<Seq>& seqs) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    for (const Seq& s : seqs) {
        const uint32_t n = uint32_t(s.bytes.size());
        out.put(char(s.port));
        out.write(reinterpret_cast<const char*>(&n), 4);
        out.write(reinterpret_cast<const char*>(s.bytes.data()), n);
    }
}

std::vector<Seq> read_seqs(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<Seq> r;
    for (;;) {
        int port = in.get();
        uint32_t n = 0;
        if (port == EOF || !in.read(reinterpret_cast<char*>(&n), 4) || n > (64u << 20))
            break;
        Seq s;
        s.port = uint8_t(port);
        s.bytes.resize(n);
        if (!in.read(reinterpret_cast<char*>(s.bytes.data()), n))
            break;
        r.push_back(std::move(s));
    }
    return r;
}

// A connection's bytes as requests: a service request is its header and the body its header announces, a
// management request its 48-byte header (the tool's read-only requests carry no body).
std::vector<Bytes> split(const Seq& s) {
    std::vector<Bytes> reqs;
    size_t at = 0;
    while (at < s.bytes.size()) {
        size_t len;
        if (s.port == 0) {
            uint32_t body = 0;
            if (at + kHdr <= s.bytes.size())
                std::memcpy(&body, s.bytes.data() + at + kOffBodyLen, 4);
            len = std::min<size_t>(s.bytes.size() - at, size_t(kHdr) + body);
        } else {
            len = std::min<size_t>(s.bytes.size() - at, kMgtHdr);
        }
        reqs.emplace_back(s.bytes.begin() + at, s.bytes.begin() + at + len);
        at += len;
    }
    return reqs;
}

// ---- sockets
// -----------------------------------------------------------------------------------------------

int connect_to(uint32_t addr, uint16_t port, int ms) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t el = sizeof err;
    if (poll(&p, 1, ms) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, const uint8_t* p, size_t n, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k > 0) {
            p += k;
            n -= size_t(k);
            continue;
        }
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd pf{fd, POLLOUT, 0};
        if (left <= 0 || poll(&pf, 1, left) <= 0)
            return false;
    }
    return true;
}

// Reads n bytes (into buf when given, else discarded): 1 read, 0 closed, -1 nothing in time.
int recv_n(int fd, uint8_t* buf, size_t n, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    uint8_t sink[16384];
    while (n > 0) {
        uint8_t* dst = buf != nullptr ? buf : sink;
        size_t want = buf != nullptr ? n : std::min(n, sizeof sink);
        ssize_t k = recv(fd, dst, want, 0);
        if (k > 0) {
            if (buf != nullptr)
                buf += k;
            n -= size_t(k);
            continue;
        }
        if (k == 0)
            return 0;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return 0;
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd pf{fd, POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, left) <= 0)
            return -1;
    }
    return 1;
}

void drain(int fd) {
    uint8_t sink[16384];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

// ---- capture: relays and the client library's workload ----------------------------------------------------

struct Relay {
    Relay(uint16_t listen, uint16_t target, uint8_t k) : listen_port(listen), target_port(target), kind(k) {}
    uint16_t listen_port, target_port;
    uint8_t kind;
    int lfd = -1;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    std::vector<std::thread> pumps;
    std::mutex mu;
    std::vector<Seq> captured;

    void start() {
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(listen_port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 64) != 0) {
            std::perror("relay");
            std::exit(3);
        }
        acceptor = std::thread([this] { accept_loop(); });
    }
    void accept_loop() {
        while (!stop) {
            pollfd p{lfd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            int s = connect_to(INADDR_LOOPBACK, target_port, 5000);
            if (s < 0) {
                close(c);
                continue;
            }
            fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
            std::lock_guard<std::mutex> g(mu);
            pumps.emplace_back([this, c, s] { pump(c, s); });
        }
    }
    // Forwards both ways until either side closes; records what the client wrote.
    void pump(int c, int s) {
        Seq rec;
        rec.port = kind;
        uint8_t buf[65536];
        bool open = true;
        while (open && !stop) {
            pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
            if (poll(p, 2, 100) <= 0)
                continue;
            for (int i = 0; i < 2 && open; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0 || !send_all(i == 0 ? s : c, buf, size_t(n), 10000)) {
                    open = false;
                    break;
                }
                if (i == 0)
                    rec.bytes.insert(rec.bytes.end(), buf, buf + n);
            }
        }
        close(c);
        close(s);
        std::lock_guard<std::mutex> g(mu);
        if (!rec.bytes.empty())
            captured.push_back(std::move(rec));
    }
    std::vector<Seq> finish() {
        stop = true;
        acceptor.join();
        std::vector<std::thread> ps;
        {
            std::lock_guard<std::mutex> g(mu);
            ps.swap(pumps);
        }
        for (auto& t : ps)
            t.join();
        close(lfd);
        return captured;
    }
};

VESK_OBJKEY work_key(uint32_t n, uint8_t flags = 0) {
    VESK_OBJKEY k{};
    k.app_id = kWorkApp;
    k.flags = flags;
    k.obj_id.u32_comp[0] = flags & VESK_OBJKEY_FLAG_PARTNO ? n % 1024 : n;
    k.obj_id.u32_comp[1] = 0xC0FFEE;
    k.obj_id.u32_comp[2] = n;
    return k;
}

void pull(VESKLIB_HANDLE h, int rc, uint32_t len) {
    if (rc > 0 && len > 0) {
        std::vector<uint8_t> d(len);
        Vesklib_get_read_data(h, d.data(), len);
    }
}

// Every kind of request a client makes, with the options that shape them: creates with parents, timeouts,
// backing-store modes and extended data (key strings, parent lists), updates, locks, reads of every form,
// metadata, removes, application names, events, clears.
void workload() {
    VESKLIB_HANDLE h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE)
        return;
    const std::string data(100, 'w');
    uint32_t len = 0, version = 0, status = 0;
    for (uint32_t round = 0; round < 2; ++round) {
        const uint32_t b = 100 * round;
        const VESK_OBJKEY k1 = work_key(b + 1), k2 = work_key(b + 2), k3 = work_key(b + 3),
                          k4 = work_key(b + 4);
        const VESK_OBJKEY kp = work_key(b + 5, VESK_OBJKEY_FLAG_PARTNO);
        Vesklib_store_obj(h, 0, data.data(), 100, 0, k1);
        Vesklib_store_obj(h, 0, data.data(), 100, VESKLIB_TIMEOUT_SECONDS(30), kp);
        VESKLIB_OBJ_PARAMS_EXT p{};
        p.timeout = VESKLIB_TIMEOUT_SECONDS(60);
        p.allow_repl = 1;
        p.allow_lru = 1;
        p.num_parents = 2;
        p.parent_list[0] = k1;
        p.parent_list[1] = kp;
        p.params_ver = 1;
        p.backstore_mode = 2;
        p.backstore_timeout = 5;
        Vesklib_store_obj_ext(h, 0, data.data(), 100, &p, k2);
        // A string key with its key string, and a parent list as a block.
        VESK_OBJKEY sk{};
        uint8_t wide[256];
        Vesklib_make_string_key("hostile_app", round ? "name-b" : "name-a", wide, &sk);
        const VESK_OBJKEY list[3] = {k1, kp, k2};
        VESKLIB_EXTDATA_DESCR3 e{};
        e.pobj_data = data.data();
        e.obj_data_len = 50;
        e.num_blocks = 2;
        e.block_list[0] = {wide, 12, MGTI_EXTDATA_KEYSTRING};
        e.block_list[1] = {list, sizeof list, MGTI_EXTDATA_PARENTS};
        VESKLIB_OBJ_PARAMS_EXT pl{};
        pl.timeout = VESKLIB_TIMEOUT_SECONDS(120);
        pl.num_parents = 3;
        pl.allow_repl = 1;
        Vesklib_put_obj_ext_opt(h, 0, 0, &e, sizeof e, VESKLIB_PUT_CREATE | VESKLIB_PUT_EXTDATA, sk, &pl,
                                nullptr, &status, &version);
        Vesklib_read_keystring(h, 0, &len, sk);
        if (len > 0)
            Vesklib_flush_read_data(h);
        VESK_OBJ_METADATA md{};
        for (uint16_t i = 0; i < VESKLIB_DEF_MAX_INDEX; ++i)
            md.index_spec[i].index = i;
        md.index_spec[0].flags = VESK_INDEX_SPEC_FLAG_SET;
        md.index_spec[0].value.u32_comp[0] = 42;
        Vesklib_put_obj_ext_opt(h, 0, 0, data.data(), 100, 0, k4, nullptr, &md, &status, &version);
        Vesklib_update_obj(h, 0, data.data(), 60, k1);
        Vesklib_update_obj_opt(h, 0, data.data(), 70, &version, k1);
        Vesklib_put_obj_ext_opt(h, 0, 0, data.data(), 80, VESKLIB_PUT_UPDATE | VESKLIB_PUT_CHECK_VERSION, k1,
                                nullptr, nullptr, &status, &version);
        int tkt = Vesklib_store_and_lock_obj(h, 0, data.data(), 100, 0, k3);
        if (tkt > 0)
            Vesklib_update_locked_obj(h, uint32_t(tkt), 1, 0, data.data(), 90, k3);
        int rc = Vesklib_read_obj(h, 0, &len, k1);
        pull(h, rc, len);
        rc = Vesklib_read_obj_opt(h, 0, &len, VESKLIB_VERSION_OPT_SEND, &version, k1);
        pull(h, rc, len);
        rc = Vesklib_read_obj_ext_opt(h, 0, 0, &len, 0, &version, kp, VESKLIB_READ_OPT_10, &status);
        pull(h, rc, len);
        tkt = Vesklib_read_and_lock_obj(h, 0, 0, &len, k1);
        pull(h, tkt, len);
        if (tkt > 0)
            Vesklib_unlock_obj(h, uint32_t(tkt), 0, k1);
        tkt = Vesklib_lock_obj(h, 0, 0, k2);
        rc = Vesklib_read_metadata(h, 0, 0, 0, &len, k4);
        pull(h, rc, len);
        Vesklib_update_metadata(h, 0, 0, 0, &md, k4);
        if (tkt > 0)
            Vesklib_remove_locked_obj(h, uint32_t(tkt), 0, k2);
        Vesklib_remove_obj_ext(h, VESKLIB_REMOVE_OPT_2, version, 0, k1);
        Vesklib_remove_obj(h, 0, sk);
        Vesklib_remove_obj(h, 0, kp);
        Vesklib_remove_obj(h, 0, k4);
        Vesklib_remove_obj(h, 0, k3);
    }
    uint32_t app = 0, count = 0;
    Vesklib_register_appname_hdl(h, "hostile_app", 11, &app);
    Vesklib_read_appname(h, app, 0, &len);
    if (len > 0)
        Vesklib_flush_read_data(h);
    if (Vesklib_read_appname_list(h, &count) == 1 && count > 0) {
        std::vector<VESK_APPNAME_ENTRY> names(count);
        Vesklib_get_appname_data(names.data(), count);
    }
    Vesklib_get_max_client_cache_sz(h);
    VESK_OBJKEY* keys = nullptr;
    if (Vesklib_read_local_keys(h, kWorkApp, &keys) == 1 && keys != nullptr)
        Vesklib_free(keys);
    Vesklib_start_app_event_handling(h, kWorkApp);
    Vesklib_stop_app_event_handling(h, kWorkApp);
    Vesklib_clear_objects(h, kWorkApp);
    Vesklib_close(h);
}

int capture(int argc, char** argv) {
    if (argc < 8)
        return 2;
    const std::string out = argv[2], mode = argv[3];
    Relay svc(uint16_t(std::atoi(argv[6])), uint16_t(std::atoi(argv[4])), 0);
    Relay mgt(uint16_t(std::atoi(argv[7])), uint16_t(std::atoi(argv[5])), 1);
    svc.start();
    mgt.start();
    if (Vesklib_init_ext(mode == "local" ? VESKLIB_INIT_LOCAL : 0) == 1)
        workload();
    if (argc > 8) {
        static const char* const commands[][3] = {{"query", nullptr, nullptr},
                                                  {"query", "all", nullptr},
                                                  {"show", nullptr, nullptr},
                                                  {"show_region_map", nullptr, nullptr},
                                                  {"show", "all", nullptr}};
        for (const auto& c : commands) {
            pid_t pid = fork();
            if (pid == 0) {
                int nul = open("/dev/null", O_WRONLY);
                dup2(nul, 1);
                dup2(nul, 2);
                execl(argv[8], "vesk", c[0], c[1], c[2], static_cast<char*>(nullptr));
                _exit(127);
            }
            int st = 0;
            waitpid(pid, &st, 0);
        }
    }
    std::vector<Seq> all = svc.finish();
    for (Seq& s : mgt.finish())
        all.push_back(std::move(s));
    append_seqs(out, all);
    std::printf("CAPTURED %zu\n", all.size());
    return all.empty() ? 1 : 0;
}

// ---- mutation
// -------------------------------------------------------------------------------------------------

struct Mutator {
    std::mt19937_64 rng;
    uint32_t canary;

    uint32_t pick(uint32_t n) { return n == 0 ? 0 : uint32_t(rng() % n); }
    bool chance(uint32_t pct) { return pick(100) < pct; }

    uint32_t interesting() {
        static const uint32_t v[] = {0,          1,          2,          3,          4,          7,
                                     0x10,       0x20,       0x40,       0x80,       0xFF,       0x100,
                                     0x3FF,      0x400,      0xFFFE,     0xFFFF,     0xF00D,     0x10000,
                                     0x3FFFFF,   0x400000,   0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE,
                                     0x10000001, 0x103FFFFF, 0x10400000, 0x20000001, 0x01050007, 0x00050007,
                                     0x41050007, 0x02050007, 0x3F000001, 0x01000000, 0x40000000, 208,
                                     448,        40,         32,         23,         0xA5A50703, 0xA5A50701};
        return v[pick(sizeof v / sizeof v[0])];
    }
    uint32_t app_id(uint32_t orig) {
        static const uint32_t sys[] = {0x10000000, 0x20000000, 0x30000000, 0x30000001, 0x30000002,
                                       0x30000003, 0x30000004, 0x30000005, 0x30000006, 0x30000007,
                                       0x30000008, 0x30000009, 0x40000000, 0x40000001, 0x40000002,
                                       0x0DD15AB5, 0xB0000000, 0xFFFFFFFF, 0,          1};
        switch (pick(3)) {
        case 0:
            return (pick(16) << 28) | (orig & 0x0FFFFFFF);
        case 1:
            return sys[pick(sizeof sys / sizeof sys[0])];
        default:
            return uint32_t(rng());
        }
    }
    void mutate_key(Bytes& r, uint32_t off) {
        if (off + sizeof(VESK_OBJKEY) > r.size())
            return;
        VESK_OBJKEY k;
        std::memcpy(&k, r.data() + off, sizeof k);
        switch (pick(7)) {
        case 0:
            k.app_id = app_id(k.app_id);
            break;
        case 1:
            k.flags ^= uint8_t(1u << pick(8));
            break;
        case 2:
            k.flags |= VESK_OBJKEY_FLAG_PARTNO;
            k.obj_id.u32_comp[0] = interesting();
            break;
        case 3:
            k = VESK_OBJKEY{};
            break;
        case 4: // another key of the request (a parent that is the object itself, say)
            std::memcpy(&k, r.data() + (pick(3) == 0 ? kOffKey : pick(2) ? kOffAuxKey : kOffKey2), sizeof k);
            break;
        case 5:
            k.obj_id.u32_comp[pick(4)] = interesting();
            break;
        default:
            k.reserved = uint16_t(rng());
            k.type_index = uint8_t(rng());
            break;
        }
        std::memcpy(r.data() + off, &k, sizeof k);
    }
    void fix_body_len(Bytes& r) { put32(r, kOffBodyLen, uint32_t(r.size() - kHdr)); }

    void mutate_svc(Bytes& r) {
        if (r.size() < kHdr)
            r.resize(kHdr);
        static const uint32_t types[] = {3,  4,  6,  8,  9,  10, 12, 15, 17, 19, 21, 22, 24,
                                         26, 28, 29, 31, 32, 33, 35, 37, 38, 40, 42, 43, 45};
        const uint32_t n = 1 + pick(4);
        for (uint32_t i = 0; i < n; ++i) {
            switch (pick(12)) {
            case 0:
                put32(r, kOffMsgType, chance(90) ? types[pick(sizeof types / sizeof types[0])] : pick(64));
                break;
            case 1:
            case 2: { // option bits
                const uint32_t off = pick(2) ? kOffParam1 : kOffParam2;
                put32(r, off, get32(r, off) ^ (1u << pick(32)));
                break;
            }
            case 3:
                put32(r, 4 * pick(kHdr / 4), chance(50) ? interesting() : uint32_t(rng()));
                break;
            case 4:
            case 5:
                mutate_key(r, pick(3) == 0 ? kOffKey : pick(2) ? kOffAuxKey : kOffKey2);
                break;
            case 6:
                put32(r, kOffLockTkt, interesting());
                break;
            case 7:
                put32(r, kOffRetCode, interesting());
                break;
            case 8: { // the body: bytes flipped, cut, or grown
                const size_t body = r.size() - kHdr;
                if (body > 0 && pick(2)) {
                    for (uint32_t j = 0, m = 1 + pick(8); j < m; ++j)
                        r[kHdr + pick(uint32_t(body))] ^= uint8_t(1u << pick(8));
                } else if (body > 0 && pick(2)) {
                    r.resize(kHdr + pick(uint32_t(body)));
                } else {
                    for (uint32_t j = 0, m = 1 + pick(64); j < m; ++j)
                        r.push_back(uint8_t(rng()));
                }
                if (chance(70))
                    fix_body_len(r);
                break;
            }
            case 9: // the extended-data header at the front of the body
                if (r.size() >= kHdr + 32) {
                    put32(r, kHdr + 4 * (3 + pick(5)), chance(50) ? interesting() : pick(6));
                } else {
                    put32(r, kOffParam1, get32(r, kOffParam1) | 0x4000);
                }
                break;
            case 10:
                put32(r, kOffDataLen, chance(50) ? interesting() : uint32_t(r.size() - kHdr));
                break;
            default:
                r[pick(kHdr)] ^= uint8_t(1u << pick(8));
                break;
            }
        }
    }
    void mutate_mgt(Bytes& r) {
        if (r.size() < kMgtHdr)
            r.resize(kMgtHdr);
        for (uint32_t i = 0, n = 1 + pick(3); i < n; ++i) {
            switch (pick(5)) {
            case 0:
                put32(r, 20, pick(70));
                break;
            case 1:
                put32(r, 28 + 4 * pick(2), interesting());
                break;
            case 2:
                put32(r, 4 * pick(kMgtHdr / 4), chance(50) ? interesting() : uint32_t(rng()));
                break;
            case 3:
                for (uint32_t j = 0, m = 1 + pick(64); j < m; ++j)
                    r.push_back(uint8_t(rng()));
                if (chance(50))
                    put32(r, 44, uint32_t(r.size() - kMgtHdr));
                break;
            default:
                r[pick(uint32_t(r.size()))] ^= uint8_t(1u << pick(8));
                break;
            }
        }
    }

    // A request on the same key that follows a put: a remove, a read, a lock, an update, or an update of its
    // first parent (whose dependents then expire).
    Bytes follow_up(const Bytes& put) {
        Bytes r(put.begin(), put.begin() + kHdr);
        static const uint32_t types[] = {4, 3, 9, 31, 8, 10, 28};
        if (pick(3) == 0 && get32(r, kOffAuxKey) != 0) {
            std::memcpy(r.data() + kOffKey, r.data() + kOffAuxKey, sizeof(VESK_OBJKEY));
            std::memset(r.data() + kOffAuxKey, 0, 2 * sizeof(VESK_OBJKEY));
            put32(r, kOffMsgType, CLMSG_PUT_REQ_MSG);
            put32(r, kOffParam1, 0x8 | 0x100);
            r.resize(kHdr + 16, 'u');
            put32(r, kOffDataLen, 16);
            fix_body_len(r);
            return r;
        }
        put32(r, kOffMsgType, types[pick(sizeof types / sizeof types[0])]);
        put32(r, kOffParam1, chance(50) ? 0 : get32(r, kOffParam1));
        put32(r, kOffParam2, 0);
        put32(r, kOffLockTkt, chance(80) ? 0 : interesting());
        put32(r, kOffDataLen, 0);
        fix_body_len(r);
        return r;
    }

    // No request names the canary application: its objects are the test's, to be found whole after each
    // batch, and no clear takes them.
    void spare_canary(Seq& s) {
        size_t at = 0;
        while (at < s.bytes.size()) {
            size_t len;
            if (s.port == 0) {
                if (at + kHdr > s.bytes.size())
                    break;
                for (uint32_t off : {kOffKey, kOffAuxKey, kOffKey2}) {
                    uint32_t app;
                    std::memcpy(&app, s.bytes.data() + at + off, 4);
                    if ((app & 0x0FFFFFFF) == canary) {
                        app ^= 1;
                        std::memcpy(s.bytes.data() + at + off, &app, 4);
                    }
                }
                uint32_t type, p1;
                std::memcpy(&type, s.bytes.data() + at + kOffMsgType, 4);
                std::memcpy(&p1, s.bytes.data() + at + kOffParam1, 4);
                if (type == CLMSG_CLEAR_REQ_MSG && ((p1 & 0x0FFFFFFF) == canary || p1 == 0xFFFFFFFF)) {
                    p1 = kWorkApp;
                    std::memcpy(s.bytes.data() + at + kOffParam1, &p1, 4);
                }
                uint32_t body;
                std::memcpy(&body, s.bytes.data() + at + kOffBodyLen, 4);
                len = std::min<size_t>(s.bytes.size() - at, size_t(kHdr) + body);
            } else {
                len = std::min<size_t>(s.bytes.size() - at, kMgtHdr);
            }
            at += len;
        }
    }

    Seq make(const std::vector<Seq>& seeds, bool mgt_allowed) {
        const Seq* base;
        do
            base = &seeds[pick(uint32_t(seeds.size()))];
        while (base->port == 1 && !mgt_allowed);
        std::vector<Bytes> reqs = split(*base);
        // Another connection's requests spliced in, a request twice, a slice of the sequence.
        if (chance(20)) {
            const Seq& other = seeds[pick(uint32_t(seeds.size()))];
            if (other.port == base->port)
                for (Bytes& r : split(other))
                    if (chance(30))
                        reqs.insert(reqs.begin() + pick(uint32_t(reqs.size()) + 1), r);
        }
        if (reqs.size() > 24) {
            const uint32_t from = pick(uint32_t(reqs.size()) - 24);
            reqs = std::vector<Bytes>(reqs.begin() + from, reqs.begin() + from + 24);
        }
        if (chance(10) && !reqs.empty())
            reqs.push_back(reqs[pick(uint32_t(reqs.size()))]);
        Seq s;
        s.port = base->port;
        for (size_t i = 0; i < reqs.size(); ++i) {
            Bytes r = reqs[i];
            if (chance(35))
                s.port == 0 ? mutate_svc(r) : mutate_mgt(r);
            s.bytes.insert(s.bytes.end(), r.begin(), r.end());
            if (s.port == 0 && r.size() >= kHdr && get32(r, kOffMsgType) == CLMSG_PUT_REQ_MSG && chance(30)) {
                Bytes f = follow_up(r);
                s.bytes.insert(s.bytes.end(), f.begin(), f.end());
            }
        }
        spare_canary(s);
        return s;
    }
};

// ---- sending
// -----------------------------------------------------------------------------------------------

struct Stats {
    std::atomic<uint64_t> seqs{0}, reqs{0}, replies{0}, closed{0}, silent{0}, refused{0};
};

// Sends one sequence: each request, then its reply (and the reply's data) when one comes; a connection the
// daemon closes is opened again for the rest.
void send_seq(const Seq& s, uint32_t addr, uint16_t svc_port, uint16_t mgt_port, Stats* st) {
    const uint16_t port = s.port == 0 ? svc_port : mgt_port;
    int fd = -1;
    int reconnects = 0;
    for (const Bytes& r : split(s)) {
        if (fd < 0) {
            if (reconnects++ > 4)
                break;
            fd = connect_to(addr, port, 3000);
            if (fd < 0) {
                // A daemon that does not take connections (ended, or its limit reached): the test's check
                // tells which; the sender only slows down.
                st->refused++;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                break;
            }
        }
        drain(fd);
        st->reqs++;
        if (!send_all(fd, r.data(), r.size(), 3000)) {
            close(fd);
            fd = -1;
            st->closed++;
            continue;
        }
        uint8_t hdr[kHdr];
        const uint32_t hlen = s.port == 0 ? kHdr : kMgtHdr;
        int got = recv_n(fd, hdr, hlen, 700);
        if (got == 0) {
            close(fd);
            fd = -1;
            st->closed++;
            continue;
        }
        if (got < 0) {
            st->silent++;
            continue;
        }
        st->replies++;
        uint32_t more = 0;
        if (s.port == 0) {
            int32_t rc;
            std::memcpy(&rc, hdr + kOffRetCode, 4);
            std::memcpy(&more, hdr + kOffDataLen, 4);
            if (rc <= 0)
                more = 0;
        } else {
            std::memcpy(&more, hdr + 44, 4);
        }
        if (more > (256u << 20) || (more > 0 && recv_n(fd, nullptr, more, 3000) != 1)) {
            close(fd);
            fd = -1;
        }
    }
    if (fd >= 0)
        close(fd);
    st->seqs++;
}

uint32_t parse_addr(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

int fuzz(int argc, char** argv) {
    if (argc < 9)
        return 2;
    const std::vector<Seq> seeds = read_seqs(argv[2]);
    const uint32_t addr = parse_addr(argv[3]);
    const uint16_t svc_port = uint16_t(std::atoi(argv[4])), mgt_port = uint16_t(std::atoi(argv[5]));
    const uint64_t seed = std::strtoull(argv[6], nullptr, 10);
    const int seconds = std::atoi(argv[7]);
    const uint32_t canary = uint32_t(std::strtoul(argv[8], nullptr, 10));
    const bool mgt = argc > 9 && std::strcmp(argv[9], "mgt") == 0;
    const std::string batch_out = argc > 10 ? argv[10] : "";
    bool have_svc = false;
    for (const Seq& s : seeds)
        have_svc = have_svc || s.port == 0;
    if (!have_svc)
        return 4;
    Stats st;
    std::mutex out_mu;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> workers;
    for (int w = 0; w < 12; ++w)
        workers.emplace_back([&, w] {
            Mutator m{std::mt19937_64(seed * 8 + uint64_t(w)), canary};
            while (Clock::now() < end) {
                Seq s = m.make(seeds, mgt);
                if (!batch_out.empty()) {
                    std::lock_guard<std::mutex> g(out_mu);
                    append_seqs(batch_out, {s});
                }
                send_seq(s, addr, svc_port, mgt_port, &st);
            }
        });
    for (auto& t : workers)
        t.join();
    std::printf(
        "BATCH seed %llu seqs %llu reqs %llu replies %llu closed %llu silent %llu refused %llu\n",
        static_cast<unsigned long long>(seed), static_cast<unsigned long long>(st.seqs.load()),
        static_cast<unsigned long long>(st.reqs.load()), static_cast<unsigned long long>(st.replies.load()),
        static_cast<unsigned long long>(st.closed.load()), static_cast<unsigned long long>(st.silent.load()),
        static_cast<unsigned long long>(st.refused.load()));
    return 0;
}

int replay(int argc, char** argv) {
    if (argc < 6)
        return 2;
    const std::vector<Seq> seqs = read_seqs(argv[2]);
    Stats st;
    for (const Seq& s : seqs)
        send_seq(s, parse_addr(argv[3]), uint16_t(std::atoi(argv[4])), uint16_t(std::atoi(argv[5])), &st);
    std::printf("REPLAYED %llu\n", static_cast<unsigned long long>(st.seqs.load()));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "capture") == 0)
        return capture(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "fuzz") == 0)
        return fuzz(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "replay") == 0)
        return replay(argc, argv);
    std::fprintf(stderr, "usage: hostile_client capture|fuzz|replay ...\n");
    return 2;
}

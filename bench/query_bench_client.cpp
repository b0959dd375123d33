// The client side of bench_query, run inside a test host: our side through the real client library (with
// the host's daemon as gateway, VESK_HOME set), redis-server's side over its protocol on a plain socket.
//   query_bench_client ours-load N THREADS   stores objects 0..N-1 (two applications, two index values and a
//                                            property spec of two hashed values each); prints "load <s>"
//   query_bench_client ours REPS             runs every case REPS times
//   query_bench_client redis-load N PORT     stores the same objects in redis-server, their index and
//                                            property values in the key names
//   query_bench_client redis REPS PORT       runs every case REPS times as SCAN over every key with the
//                                            filter in the client
// A case prints "case <name> <milliseconds of each run, comma separated> <keys found or counted>"; a run
// that failed prints "fail <name> <what>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "index_request.h"
#include "query_blob.h"
#include "vesk/vesklib.h"

namespace {

using namespace query_blob;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kAppA = 4711, kAppB = 4712;

uint32_t app_of(uint32_t i) {
    return i % 2 ? kAppB : kAppA;
}
uint32_t iv0(uint32_t i) {
    return i % 7;
}
uint32_t iv1(uint32_t i) {
    return (i / 7) % 5;
}
int32_t p0(uint32_t i) {
    return int32_t(i % 11);
}
int32_t p1(uint32_t i) {
    return int32_t(i % 13);
}

// The cases: what each selects, as our request and as the client-side filter of the key names.
struct Case {
    const char* name;
    bool count;
    uint32_t app, kind;
    std::vector<VESK_INDEX_SPEC> specs;
    Bytes spec;
    std::function<bool(uint32_t app, uint32_t i0, uint32_t i1, int32_t q0, int32_t q1)> keep;
};

// A query spec: slot `slot` equal to v, with the hash filter the index walks.
Bytes slot_equal(uint16_t slot, int32_t v) {
    return query_spec({v_bytes(filter({{0, slot, 0, 1}})), v_i32(v),
                       v_bytes(cmp(QUERY_CMP_EQUAL, QUERY_CMPD_PROP_WITH_QUERY, slot, 1))},
                      2, 0);
}

std::vector<Case> cases() {
    return {
        {"count, property spec (all applications)",
         true,
         MGTI_ALL_APP_IDS,
         VESKLIB_QUERY_USE_QUERY_SPEC,
         {},
         slot_equal(0, 7),
         [](uint32_t, uint32_t, uint32_t, int32_t q0, int32_t) { return q0 == 7; }},
        {"query, property spec (all applications)",
         false,
         MGTI_ALL_APP_IDS,
         VESKLIB_QUERY_USE_QUERY_SPEC,
         {},
         slot_equal(0, 7),
         [](uint32_t, uint32_t, uint32_t, int32_t q0, int32_t) { return q0 == 7; }},
        {"count, index values ALL (one application)",
         true,
         kAppA,
         VESKLIB_QUERY_INDEX_MATCH_ALL,
         {ispec(0, 3), ispec(1, 2)},
         {},
         [](uint32_t a, uint32_t i0, uint32_t i1, int32_t, int32_t) {
             return a == kAppA && i0 == 3 && i1 == 2;
         }},
        {"query, index values ALL (one application)",
         false,
         kAppA,
         VESKLIB_QUERY_INDEX_MATCH_ALL,
         {ispec(0, 3), ispec(1, 2)},
         {},
         [](uint32_t a, uint32_t i0, uint32_t i1, int32_t, int32_t) {
             return a == kAppA && i0 == 3 && i1 == 2;
         }},
    };
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void print_case(const Case& c, const std::vector<double>& ms, uint64_t n) {
    std::string s;
    for (double m : ms)
        s += (s.empty() ? "" : ",") + std::to_string(m);
    std::printf("case %s|%s|%llu\n", c.name, s.c_str(), static_cast<unsigned long long>(n));
    std::fflush(stdout);
}

// ---- ours -------------------------------------------------------------------------------------------------

int ours_load(uint32_t n, int threads) {
    std::atomic<int> failed{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            VESKLIB_HANDLE h = Vesklib_open();
            for (uint32_t i = uint32_t(t); i < n && failed == 0; i += uint32_t(threads)) {
                const std::string data = "object " + std::to_string(i);
                auto hashed = [](Val v) {
                    v.flags |= BLOB_VALUE_FLAG_HASHABLE;
                    return v;
                };
                const Bytes props = prop_spec({hashed(v_i32(p0(i))), hashed(v_i32(p1(i)))},
                                              {0, 1, NONE, NONE, NONE, NONE, NONE, NONE});
                VESKLIB_EXTDATA_DESCR ext{};
                ext.pobj_data = data.data();
                ext.obj_data_len = uint32_t(data.size());
                ext.num_blocks = 1;
                ext.block_list[0] =
                    VESKLIB_BLOCK_DESCR{props.data(), uint32_t(props.size()), MGTI_EXTDATA_PROPSPEC};
                VESK_OBJ_METADATA md{};
                for (uint16_t x = 0; x < VESKLIB_DEF_MAX_INDEX; ++x)
                    md.index_spec[x].index = x;
                md.index_spec[0].flags = md.index_spec[1].flags = VESK_INDEX_SPEC_FLAG_SET;
                md.index_spec[0].value.u32_comp[0] = iv0(i);
                md.index_spec[1].value.u32_comp[0] = iv1(i);
                VESK_OBJKEY k{};
                k.app_id = app_of(i);
                k.obj_id.u32_comp[0] = i * 2654435761u + 1;
                k.obj_id.u32_comp[2] = i;
                uint32_t status = 0;
                const int rc = Vesklib_put_obj_ext_opt(h, 0, 0, &ext, sizeof ext, VESKLIB_PUT_EXTDATA, k,
                                                       nullptr, &md, &status, nullptr);
                if (rc != 1)
                    failed = rc;
            }
            Vesklib_close(h);
        });
    for (auto& t : ts)
        t.join();
    if (failed != 0) {
        std::printf("fail load %d\n", failed.load());
        return 1;
    }
    std::printf("load %.1f\n", ms_since(t0) / 1000);
    return 0;
}

// One request: the keys found (or counted), or -1 with the library's result in *rc.
int64_t ours_once(VESKLIB_HANDLE h, const Case& c, int* rc) {
    Bytes req = index_request(c.count, c.app, c.kind, c.spec, c.specs);
    uint32_t len = 0;
    *rc = Vesklib_invoke(h, 0, reinterpret_cast<VESK_INDEX_HDR*>(req.data()), uint32_t(req.size()), &len);
    if (*rc != 1)
        return -1;
    std::vector<uint8_t> out(len);
    if (len < 8 || Vesklib_get_read_data(h, out.data(), len) != 1) {
        *rc = -1000;
        return -1;
    }
    uint32_t n = 0;
    std::memcpy(&n, out.data() + 4, 4);
    if (!c.count && len != 8 + uint64_t(n) * sizeof(VESK_OBJKEY)) {
        *rc = -1001;
        return -1;
    }
    return n;
}

int ours(int reps) {
    VESKLIB_HANDLE h = Vesklib_open();
    {
        // The connection to the gateway is made by the first request; it is not part of a case.
        int rc = 0;
        ours_once(h, cases()[2], &rc);
    }
    for (const Case& c : cases()) {
        std::vector<double> ms;
        int64_t n = 0;
        for (int r = 0; r < reps; ++r) {
            int rc = 0;
            const auto t0 = Clock::now();
            n = ours_once(h, c, &rc);
            if (n < 0) {
                std::printf("fail %s|rc %d\n", c.name, rc);
                break;
            }
            ms.push_back(ms_since(t0));
        }
        if (n >= 0)
            print_case(c, ms, uint64_t(n));
    }
    Vesklib_close(h);
    return 0;
}

// ---- redis-server -----------------------------------------------------------------------------------------

struct Resp {
    int fd = -1;
    std::string in;
    size_t at = 0;

    bool connect_to(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(0x7F000001u);
        return connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    bool send_all(const std::string& s) {
        for (size_t off = 0; off < s.size();) {
            const ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += size_t(n);
        }
        return true;
    }
    static std::string command(const std::vector<std::string>& args) {
        std::string s = "*" + std::to_string(args.size()) + "\r\n";
        for (const std::string& a : args)
            s += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
        return s;
    }
    bool fill() {
        if (at > 0 && at == in.size()) {
            in.clear();
            at = 0;
        }
        char buf[65536];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        in.append(buf, size_t(n));
        return true;
    }
    // One line of the reply (without its CRLF).
    bool line(std::string* out) {
        for (;;) {
            const size_t e = in.find("\r\n", at);
            if (e != std::string::npos) {
                out->assign(in, at, e - at);
                at = e + 2;
                return true;
            }
            if (!fill())
                return false;
        }
    }
    bool bulk(long len, std::string* out) {
        while (in.size() - at < size_t(len) + 2)
            if (!fill())
                return false;
        out->assign(in, at, size_t(len));
        at += size_t(len) + 2;
        return true;
    }
    // A simple reply ("+OK", ":1"); false on an error reply.
    bool simple() {
        std::string l;
        return line(&l) && !l.empty() && l[0] != '-';
    }
    // A SCAN reply: the next cursor and the keys.
    bool scan_reply(std::string* cursor, std::vector<std::string>* keys) {
        std::string l;
        if (!line(&l) || l != "*2" || !line(&l) || l[0] != '$' || !bulk(std::atol(l.c_str() + 1), cursor) ||
            !line(&l) || l[0] != '*')
            return false;
        const long n = std::atol(l.c_str() + 1);
        keys->resize(size_t(n));
        for (long k = 0; k < n; ++k)
            if (!line(&l) || l[0] != '$' || !bulk(std::atol(l.c_str() + 1), &(*keys)[size_t(k)]))
                return false;
        return true;
    }
};

std::string redis_key(uint32_t i) {
    char k[96];
    std::snprintf(k, sizeof k, "o:%u:%u:%u:%d:%d:%u", app_of(i), iv0(i), iv1(i), p0(i), p1(i), i);
    return k;
}

int redis_load(uint32_t n, int port) {
    Resp r;
    if (!r.connect_to(port)) {
        std::printf("fail load connect\n");
        return 1;
    }
    const auto t0 = Clock::now();
    constexpr uint32_t kBatch = 1000;
    for (uint32_t from = 0; from < n; from += kBatch) {
        std::string s;
        const uint32_t to = std::min(n, from + kBatch);
        for (uint32_t i = from; i < to; ++i)
            s += Resp::command({"SET", redis_key(i), "object " + std::to_string(i)});
        if (!r.send_all(s))
            return 1;
        for (uint32_t i = from; i < to; ++i)
            if (!r.simple()) {
                std::printf("fail load reply\n");
                return 1;
            }
    }
    std::printf("load %.1f\n", ms_since(t0) / 1000);
    return 0;
}

// Every key by SCAN, the filter applied to each key name; the matching keys kept for a query.
int64_t redis_once(Resp& r, const Case& c) {
    std::string cursor = "0";
    std::vector<std::string> keys, found;
    int64_t n = 0;
    do {
        if (!r.send_all(Resp::command({"SCAN", cursor, "COUNT", "10000"})) || !r.scan_reply(&cursor, &keys))
            return -1;
        for (std::string& k : keys) {
            unsigned a = 0, i0 = 0, i1 = 0, i = 0;
            int q0 = 0, q1 = 0;
            if (std::sscanf(k.c_str(), "o:%u:%u:%u:%d:%d:%u", &a, &i0, &i1, &q0, &q1, &i) != 6)
                continue;
            if (c.keep(a, i0, i1, q0, q1)) {
                ++n;
                if (!c.count)
                    found.push_back(std::move(k));
            }
        }
    } while (cursor != "0");
    return c.count ? n : int64_t(found.size());
}

int redis(int reps, int port) {
    Resp r;
    if (!r.connect_to(port)) {
        std::printf("fail connect\n");
        return 1;
    }
    r.send_all(Resp::command({"PING"}));
    r.simple();
    for (const Case& c : cases()) {
        std::vector<double> ms;
        int64_t n = 0;
        for (int k = 0; k < reps; ++k) {
            const auto t0 = Clock::now();
            n = redis_once(r, c);
            if (n < 0) {
                std::printf("fail %s|scan\n", c.name);
                return 1;
            }
            ms.push_back(ms_since(t0));
        }
        print_case(c, ms, uint64_t(n));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "ours-load" && argc > 3)
        return ours_load(uint32_t(std::atol(argv[2])), std::atoi(argv[3]));
    if (what == "ours" && argc > 2)
        return ours(std::atoi(argv[2]));
    if (what == "redis-load" && argc > 3)
        return redis_load(uint32_t(std::atol(argv[2])), std::atoi(argv[3]));
    if (what == "redis" && argc > 3)
        return redis(std::atoi(argv[2]), std::atoi(argv[3]));
    std::fprintf(stderr, "usage: query_bench_client ours-load N THREADS | ours REPS | redis-load N PORT | "
                         "redis REPS PORT\n");
    return 2;
}

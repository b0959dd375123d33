// veskd_client: a small client of the store for the daemon's process tests, run inside a test host with
// VESK_HOME set to that host's daemon home: the real client library, with the host's daemon as gateway.
//   veskd_client put TAG N   stores objects 0..N-1 of TAG (data: "TAG:i" repeated to 100 bytes)
//   veskd_client get TAG N   reads them back and compares the data
//   veskd_client gone TAG N  checks that none of them exists
//   veskd_client pput TAG N  stores objects 0..N-1 of TAG as put does, from eight threads
//   veskd_client upd TAG N   updates objects 0..N-1 of TAG to the data of TAG's second version (eight
//   threads) veskd_client rm TAG N FROM   removes objects FROM..N-1 of TAG (eight threads) veskd_client sum
//   TAG N   prints "SUM present checksum": how many of objects 0..N-1 exist and a checksum
//                            over each object's index and value (absent objects count as empty; eight
//                            threads)
//   veskd_client map         prints, from the daemon's region map, "HOST a.b.c.d n" for every host that
//                            masters n partitions and "NOMASTER n" (management library)
//   veskd_client store       prints the store information: "STORE status hosts objects" (management library)
//   veskd_client setrem NAME ADDR PORT   adds or replaces the daemon's remote store NAME with one gateway
//   veskd_client setgcp NAME TEXT        adds a remote store NAME reached through the GCP provider, TEXT its
//                            service-account text; both print "SET rc errval" (management library)
//   veskd_client getcli      prints the daemon's client information: "REM name gateways" per remote store and
//                            "SAF name text" per service-account text (management library)
// Prints "OK N" when every object did as asked, else "ERR i rc" for the first that did not (exit 1). Objects
// are spread over the partitions by their keys, so N of a few hundred reaches every host of a small store.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "vesk/climgt.h"
#include "vesk/vesklib.h"

namespace {

VESK_OBJKEY key_of(const std::string& tag, unsigned i) {
    VESK_OBJKEY k{};
    k.app_id = 4711;
    unsigned h = 2166136261u;
    for (char c : tag)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    k.obj_id.u32_comp[0] = i * 2654435761u + 1; // spreads consecutive objects over the partitions
    k.obj_id.u32_comp[1] = h;
    k.obj_id.u32_comp[2] = i;
    k.obj_id.u32_comp[3] = 0x7E57;
    return k;
}

std::string data_of(const std::string& tag, unsigned i) {
    std::string unit = tag + ":" + std::to_string(i) + ";", d;
    while (d.size() < 100)
        d += unit;
    return d.substr(0, 100);
}

int fail(unsigned i, int rc) {
    std::printf("ERR %u %d\n", i, rc);
    return 1;
}

int region_map() {
    static MGTI_HMP_ENTRY map[MGTI_MAX_NPART];
    if (Climgt_init() != 1 || Climgt_get_hmp_status(map) != 1) {
        std::printf("ERR map\n");
        return 1;
    }
    std::map<uint32_t, unsigned> n;
    for (const MGTI_HMP_ENTRY& e : map)
        n[e.master]++;
    for (const auto& [host, count] : n) {
        if (host == 0) {
            std::printf("NOMASTER %u\n", count);
            continue;
        }
        in_addr a{htonl(host)};
        std::printf("HOST %s %u\n", inet_ntoa(a), count);
    }
    return 0;
}

int store_info() {
    MGTI_STOR_INFO si{};
    if (Climgt_init() != 1 || Climgt_get_storinfo(&si) != 1) {
        std::printf("ERR store\n");
        return 1;
    }
    std::printf("STORE %u %u %u\n", si.status, si.num_hosts, si.num_objects);
    return 0;
}

int set_remote_store(const char* name, const char* addr, const char* port, const char* saf) {
    if (Climgt_init() != 1) {
        std::printf("ERR init\n");
        return 1;
    }
    MGTI_REM_INFO e{};
    std::snprintf(e.name, sizeof e.name, "%s", name);
    MGTI_STORE_ACC acc{};
    int rc;
    if (saf == nullptr) {
        e.mgt_port = 720;
        e.num_gateways = 1;
        in_addr a{};
        inet_pton(AF_INET, addr, &a);
        e.gateways[0].ip = ntohl(a.s_addr);
        e.gateways[0].svr_port = uint32_t(std::strtoul(port, nullptr, 10));
        rc = Climgt_set_remstore_info(name, &e, 0);
    } else {
        e.use_store_access = 1;
        std::snprintf(acc.store_name, sizeof acc.store_name, "%s", name);
        std::snprintf(acc.win_svc, sizeof acc.win_svc, "%s", MGTI_GCP_ADAPTER_WIN_SVC);
        std::snprintf(acc.linux_svc, sizeof acc.linux_svc, "%s", "vesk_gcp_adapter.py");
        std::snprintf(acc.svc_parm[1], sizeof acc.svc_parm[1], "%s", "us-east1");
        const char* text = saf;
        std::memcpy(acc.svc_parm[0], &text, sizeof text);
        rc = Climgt_set_remstore_info_ex(name, &e, &acc, 0);
    }
    std::printf("SET %d %u\n", rc, Climgt_get_last_errval());
    return rc == 1 ? 0 : 1;
}

int get_client_info() {
    static MGTI_CLI_INFO ci;
    if (Climgt_init() != 1 || Climgt_get_client_info(&ci) != 1) {
        std::printf("ERR cli\n");
        return 1;
    }
    for (unsigned i = 0; i < ci.num_rem_stores; i++)
        std::printf("REM %s %u\n", ci.rem_info[i].name, ci.rem_info[i].num_gateways);
    for (unsigned j = 0; j < ci.num_store_acc; j++) {
        MGTI_STORE_ACC& a = ci.store_acc[j];
        if (std::strcmp(a.win_svc, MGTI_GCP_ADAPTER_WIN_SVC) != 0)
            continue;
        char* t = nullptr;
        std::memcpy(&t, a.svc_parm[0], sizeof t);
        std::printf("SAF %s %s\n", a.store_name, t != nullptr ? t : "(none)");
        std::free(t);
    }
    return 0;
}

VESKLIB_HANDLE open_handle() {
    if (Vesklib_init() != 1)
        return VESKLIB_NULL_HANDLE;
    return Vesklib_open();
}

// Runs op(handle, i) for i in from..n-1 on kThreads threads, each with its own handle: 0 when every call
// returned 1, else the first failure seen is printed as "ERR i rc" (exit 1).
constexpr unsigned kThreads = 8;

int parallel(unsigned from, unsigned n, const std::function<int(VESKLIB_HANDLE, unsigned)>& op) {
    if (Vesklib_init() != 1)
        return fail(0, -1000);
    std::atomic<unsigned> next{from};
    std::mutex mu;
    long bad_i = -1;
    int bad_rc = 0;
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < kThreads; t++)
        ts.emplace_back([&] {
            VESKLIB_HANDLE h = Vesklib_open();
            for (unsigned i = next++; i < n; i = next++) {
                const int rc = h == VESKLIB_NULL_HANDLE ? -1001 : op(h, i);
                if (rc != 1) {
                    std::lock_guard<std::mutex> g(mu);
                    if (bad_i < 0) {
                        bad_i = i;
                        bad_rc = rc;
                    }
                    break;
                }
            }
            if (h != VESKLIB_NULL_HANDLE)
                Vesklib_close(h);
        });
    for (std::thread& t : ts)
        t.join();
    if (bad_i >= 0)
        return fail(unsigned(bad_i), bad_rc);
    return 0;
}

int write_range(const std::string& op, const std::string& tag, unsigned n) {
    int rc = parallel(0, n, [&](VESKLIB_HANDLE h, unsigned i) {
        const std::string want = op == "upd" ? data_of(tag + "v2", i) : data_of(tag, i);
        return op == "upd" ? Vesklib_update_obj(h, 0, want.data(), uint32_t(want.size()), key_of(tag, i))
                           : Vesklib_store_obj(h, 0, want.data(), uint32_t(want.size()), 0, key_of(tag, i));
    });
    if (rc == 0)
        std::printf("OK %u\n", n);
    return rc;
}

int remove_range(const std::string& tag, unsigned n, unsigned from) {
    int rc = parallel(from, n,
                      [&](VESKLIB_HANDLE h, unsigned i) { return Vesklib_remove_obj(h, 0, key_of(tag, i)); });
    if (rc == 0)
        std::printf("OK %u\n", n - from);
    return rc;
}

// The checksum adds up a hash of each object's index and value (absent: its index alone), so the order in
// which the threads read does not matter.
int checksum(const std::string& tag, unsigned n) {
    std::atomic<unsigned> present{0};
    std::atomic<uint64_t> sum{0};
    int rc = parallel(0, n, [&](VESKLIB_HANDLE h, unsigned i) {
        uint64_t x = 1469598103934665603ull;
        auto mix = [&](const void* p, size_t len) {
            for (size_t k = 0; k < len; k++)
                x = (x ^ static_cast<const unsigned char*>(p)[k]) * 1099511628211ull;
        };
        mix(&i, sizeof i);
        uint32_t len = 0;
        int r = Vesklib_read_obj(h, 0, &len, key_of(tag, i));
        if (r == 1) {
            std::string got(len, '\0');
            if (len > 0 && Vesklib_get_read_data(h, got.data(), len) != 1)
                return -1002;
            present++;
            mix(got.data(), got.size());
        } else if (r != -109) {
            return r;
        }
        sum += x;
        return 1;
    });
    if (rc != 0)
        return rc;
    std::printf("SUM %u %016llx\n", present.load(), static_cast<unsigned long long>(sum.load()));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "setrem") == 0)
        return set_remote_store(argv[2], argv[3], argv[4], nullptr);
    if (argc == 4 && std::strcmp(argv[1], "setgcp") == 0)
        return set_remote_store(argv[2], nullptr, nullptr, argv[3]);
    if (argc == 2 && std::strcmp(argv[1], "getcli") == 0)
        return get_client_info();
    if (argc == 2 && std::strcmp(argv[1], "map") == 0)
        return region_map();
    if (argc == 2 && std::strcmp(argv[1], "store") == 0)
        return store_info();
    if (argc == 5 && std::strcmp(argv[1], "rm") == 0)
        return remove_range(argv[2], unsigned(std::strtoul(argv[3], nullptr, 10)),
                            unsigned(std::strtoul(argv[4], nullptr, 10)));
    if (argc == 4 && std::strcmp(argv[1], "sum") == 0)
        return checksum(argv[2], unsigned(std::strtoul(argv[3], nullptr, 10)));
    if (argc == 4 && (std::strcmp(argv[1], "upd") == 0 || std::strcmp(argv[1], "pput") == 0))
        return write_range(argv[1], argv[2], unsigned(std::strtoul(argv[3], nullptr, 10)));
    if (argc != 4) {
        std::fprintf(stderr, "usage: veskd_client put|get|gone|upd TAG N\n");
        return 2;
    }
    const std::string op = argv[1], tag = argv[2];
    const unsigned n = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    if (Vesklib_init() != 1)
        return fail(0, -1000);
    VESKLIB_HANDLE h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE)
        return fail(0, -1001);
    for (unsigned i = 0; i < n; i++) {
        const VESK_OBJKEY k = key_of(tag, i);
        const std::string want = data_of(tag, i);
        if (op == "put") {
            const int rc = Vesklib_store_obj(h, 0, want.data(), uint32_t(want.size()), 0, k);
            if (rc != 1)
                return fail(i, rc);
        } else {
            uint32_t len = 0;
            const int rc = Vesklib_read_obj(h, 0, &len, k);
            if (op == "gone") {
                if (rc != -109)
                    return fail(i, rc);
                continue;
            }
            if (rc != 1)
                return fail(i, rc);
            std::string got(len, '\0');
            if (len > 0 && Vesklib_get_read_data(h, got.data(), len) != 1)
                return fail(i, -1002);
            if (got != want)
                return fail(i, -1003);
        }
    }
    Vesklib_close(h);
    std::printf("OK %u\n", n);
    return 0;
}

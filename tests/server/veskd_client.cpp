// veskd_client: a small client of the store for the daemon's process tests, run inside a test host with
// VESK_HOME set to that host's daemon home: the real client library, with the host's daemon as gateway.
//   veskd_client put TAG N   stores objects 0..N-1 of TAG (data: "TAG:i" repeated to 100 bytes)
//   veskd_client get TAG N   reads them back and compares the data
//   veskd_client gone TAG N  checks that none of them exists
//   veskd_client pput TAG N  stores objects 0..N-1 of TAG as put does, from eight threads
//   veskd_client upd TAG N [VALUES]   updates objects 0..N-1 of TAG to the data of TAG's second version
//                            (or to those of tag VALUES) (eight
//   threads) veskd_client rm TAG N FROM   removes objects FROM..N-1 of TAG (eight threads) veskd_client sum
//   TAG N   prints "SUM present checksum": how many of objects 0..N-1 exist and a checksum
//                            over each object's index and value (absent objects count as empty; eight
//                            threads)
//   veskd_client cput TAG N SECS   stores objects 0..N-1 of TAG for other sites to read; their copies there
//                            poll this store every SECS seconds (eight threads)
//   veskd_client nput @APP N STORE  stores objects 0..N-1 of tag @APP as this store's, their copies at STORE
//                            (the application's remote store) proxies created with them: "OK N PENDING k"
//   veskd_client rsum @APP N STORE  sum of tag @APP (objects of the application named APP; every command
//                            takes such tags), read from remote store STORE when this store has none
//                            (their copies stay here as proxies)
//   veskd_client map         prints, from the daemon's region map, "HOST a.b.c.d n" for every host that
//                            masters n partitions and "NOMASTER n" (management library)
//   veskd_client unmastered  prints "UNMASTERED" and every partition the daemon's region map names no master
//                            for (management library)
//   veskd_client store       prints the store information: "STORE status hosts objects" (management library)
//   veskd_client setrem NAME ADDR PORT   adds or replaces the daemon's remote store NAME with one gateway
//   veskd_client setgcp NAME TEXT        adds a remote store NAME reached through the GCP provider, TEXT its
//                            service-account text; both print "SET rc errval" (management library)
//   veskd_client getcli      prints the daemon's client information: "REM name gateways" per remote store and
//                            "SAF name text" per service-account text (management library)
//   veskd_client hist LOG TAG THREADS OWN SHARED ACCESS_MS SECONDS
//                            history writer: THREADS threads each write their OWN keys "TAG.t.k" and the
//                            SHARED keys "s.j" (common to every writer) with unique values, until the file
//                            LOG.stop exists or SECONDS have passed; the access time is ACCESS_MS (0: the
//                            parameters'). Each attempt is logged to LOG before it is sent ("B key value
//                            start") and when it returns ("E key value end rc"), times in microseconds of the
//                            monotonic clock
//   veskd_client lhist LOG TAG THREADS KEYS ACCESS_MS SECONDS
//                            history writer under locks: THREADS threads each work on their KEYS keys
//                            "TAG.t.k": lock the key, then update it under the lock and release it, or
//                            (every fifth attempt) remove it under the lock; a key that does not exist is
//                            stored; every fifth attempt writes without the lock. Logged as hist logs, a
//                            removal with the value "rm:TAG.t.seq"; a lock that failed writes nothing and is
//                            logged "L key - time rc". Also until LOG.stop or SECONDS
//   veskd_client rlhist LOG TAG THREADS KEYS ACCESS_MS SECONDS
//                            history writer of locked reads: THREADS threads work on the KEYS keys "r.k"
//                            that every such writer shares: read the key and lock it, then update it
//                            under the lock to a unique value, releasing the lock with the update; a key
//                            that does not exist is stored. Each read is logged "R key value start end rc"
//                            (value "-" when absent or refused), each write as in hist logs. Also until
//                            LOG.stop or SECONDS
//   veskd_client lapse TAG N [lock]  stores objects 0..N-1 of TAG, reads and locks each and keeps the locks;
//                            then N threads each take its object's lock as soon as the first lapses (read and
//                            lock again and again from just before the lock time) and update the object under
//                            it to "TAG:i:after", releasing the lock: prints "UPD i rc" per object. With
//                            "lock" both locks are plain lock requests instead of reads that lock
//   veskd_client dbg WHAT    has the daemon write its diagnostics WHAT to its trace (5: every quorum with its
//                            update id); prints "DBG rc" (management library)
//   veskd_client hread OUT LOG...  reads back every key written in the logs, one line per key in OUT:
//                            "K key value", "K key -" when it does not exist, "K key ERR rc" on a failed read
// Prints "OK N" when every object did as asked, else "ERR i rc" for the first that did not (exit 1). Objects
// are spread over the partitions by their keys, so N of a few hundred reaches every host of a small store.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "vesk/climgt.h"
#include "vesk/vesklib.h"

namespace {

// A tag "@name" keeps its objects in the application of that name, others in application 4711.
VESK_OBJKEY key_of(const std::string& tag, unsigned i) {
    VESK_OBJKEY k{};
    k.app_id = 4711;
    if (tag.size() > 1 && tag[0] == '@')
        Vesklib_convert_appname_to_app_id(tag.c_str() + 1, uint32_t(tag.size() - 1), &k.app_id);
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

// The daemon's region map, or null after printing "ERR map".
const MGTI_HMP_ENTRY* fetch_region_map() {
    static MGTI_HMP_ENTRY map[MGTI_MAX_NPART];
    if (Climgt_init() != 1 || Climgt_get_hmp_status(map) != 1) {
        std::printf("ERR map\n");
        return nullptr;
    }
    return map;
}

int region_map() {
    const MGTI_HMP_ENTRY* map = fetch_region_map();
    if (map == nullptr)
        return 1;
    std::map<uint32_t, unsigned> n;
    for (unsigned p = 0; p < MGTI_MAX_NPART; p++)
        n[map[p].master]++;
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

int unmastered() {
    const MGTI_HMP_ENTRY* map = fetch_region_map();
    if (map == nullptr)
        return 1;
    std::printf("UNMASTERED");
    for (unsigned p = 0; p < MGTI_MAX_NPART; p++)
        if (map[p].master == 0)
            std::printf(" %u", p);
    std::printf("\n");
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

// upd writes TAG's second version, or the values of tag `values` when one is given.
int write_range(const std::string& op, const std::string& tag, unsigned n, const std::string& values = "") {
    int rc = parallel(0, n, [&](VESKLIB_HANDLE h, unsigned i) {
        const std::string want =
            op == "upd" ? data_of(values.empty() ? tag + "v2" : values, i) : data_of(tag, i);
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

// Objects other sites may read, copies of which poll this store every `poll` seconds.
int remote_put(const std::string& tag, unsigned n, unsigned poll) {
    int rc = parallel(0, n, [&](VESKLIB_HANDLE h, unsigned i) {
        const std::string want = data_of(tag, i);
        VESKLIB_OBJ_PARAMS_EXT p{};
        p.params_ver = 2;
        p.allow_remote = 1;
        p.coherency_policy = 1;
        p.coherency_timeout = poll;
        return Vesklib_store_obj_ext(h, 0, want.data(), uint32_t(want.size()), &p, key_of(tag, i));
    });
    if (rc == 0)
        std::printf("OK %u\n", n);
    return rc;
}

// The objects of tag's application ("@name") are read from the remote store when this store has none.
int read_from(const std::string& tag, const char* store) {
    if (tag.size() < 2 || tag[0] != '@')
        return fail(0, -1006);
    if (Vesklib_init() != 1)
        return fail(0, -1000);
    int rc = Vesklib_register_appname(tag.c_str() + 1, uint32_t(tag.size() - 1)); // the application's id
    if (rc < 0)
        return fail(0, rc);
    VESKLIB_HANDLE h = Vesklib_open();
    const char* names[] = {store};
    rc = Vesklib_set_app_remstore_access(h, key_of(tag, 0).app_id, 1, 1, names);
    Vesklib_close(h);
    return rc == 1 ? 0 : fail(0, rc);
}

// Objects this store masters whose copies at the application's remote store STORE are proxies that follow
// them: each put is created there too. Prints "OK N PENDING k", k the puts whose remote form is pending.
int notify_put(const std::string& tag, unsigned n, const char* store) {
    if (std::strcmp(store, "-") != 0) // "-": the application names no remote store
        if (int rc = read_from(tag, store); rc != 0)
            return rc;
    std::atomic<unsigned> pending{0};
    int rc = parallel(0, n, [&](VESKLIB_HANDLE h, unsigned i) {
        const std::string want = data_of(tag, i);
        VESKLIB_OBJ_PARAMS_EXT p{};
        p.params_ver = 2;
        p.allow_repl = 1;
        p.allow_remote = 1;
        p.coherency_policy = 2;
        uint32_t status = 0, version = 0;
        int r = Vesklib_put_obj_ext_opt(h, 0, 0, want.data(), uint32_t(want.size()), VESKLIB_PUT_CREATE,
                                        key_of(tag, i), &p, nullptr, &status, &version);
        if (r == 1 && (status & VESKLIB_PUT_STATUS_REMOTE_FORM))
            pending++;
        return r;
    });
    if (rc == 0)
        std::printf("OK %u PENDING %u\n", n, pending.load());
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
        uint32_t len = 0, status = 0;
        // A copy whose master store cannot be reached is served with a mark in the status word.
        int r = Vesklib_read_obj_ext_opt(h, 0, 0, &len, VESKLIB_VERSION_OPT_NONE, nullptr, key_of(tag, i), 0,
                                         &status);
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

// The history writer and its read-back: keys are names, each mapped onto one object of the store.
VESK_OBJKEY hist_key(const std::string& name) {
    unsigned h = 2166136261u;
    for (char c : name)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return key_of("hist", h);
}

int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool file_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Each thread stops after this many attempts: the log stays bounded however long the test runs.
constexpr unsigned kMaxAttempts = 30000;

// The log of a history writer, shared by its threads: a line as an attempt begins ("B key value time") and
// one as it ends ("E", or "L" for a refused lock: kind, key, value, time and result), each flushed at once
// so that a writer killed in the middle leaves every attempt it began in the log.
class HistoryLog {
public:
    bool open(const std::string& path) {
        f_ = std::fopen(path.c_str(), "w");
        return f_ != nullptr;
    }
    void close() {
        std::fclose(f_);
        f_ = nullptr;
    }
    void line(const char* kind, const std::string& key, const std::string& value, int64_t t, int rc) {
        std::lock_guard<std::mutex> g(mu_);
        if (*kind == 'B')
            std::fprintf(f_, "B %s %s %lld\n", key.c_str(), value.c_str(), static_cast<long long>(t));
        else
            std::fprintf(f_, "%s %s %s %lld %d\n", kind, key.c_str(), value.c_str(),
                         static_cast<long long>(t), rc);
        std::fflush(f_);
    }

private:
    std::mutex mu_;
    FILE* f_ = nullptr;
};

// What every history writer does first: the client library, with an access timeout of access_ms when that
// is not 0, and the log at path. 0, or the exit status of the failure (reported).
int start_history(unsigned access_ms, const std::string& path, HistoryLog& log) {
    if (access_ms != 0 && Vesklib_override_init_params(30, 2, access_ms, 8) != 1)
        return fail(0, -1004);
    if (Vesklib_init() != 1)
        return fail(0, -1000);
    if (!log.open(path))
        return fail(0, -1005);
    return 0;
}

int history_writer(char** a) {
    const std::string log = a[0], tag = a[1];
    const unsigned threads = unsigned(std::strtoul(a[2], nullptr, 10)),
                   own = unsigned(std::strtoul(a[3], nullptr, 10)),
                   shared = unsigned(std::strtoul(a[4], nullptr, 10)),
                   access_ms = unsigned(std::strtoul(a[5], nullptr, 10)),
                   seconds = unsigned(std::strtoul(a[6], nullptr, 10));
    HistoryLog hlog;
    if (int rc = start_history(access_ms, log, hlog); rc != 0)
        return rc;
    const int64_t end = now_us() + int64_t(seconds) * 1000000;
    std::atomic<unsigned> acked{0};
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            VESKLIB_HANDLE h = Vesklib_open();
            for (unsigned seq = 0; h != VESKLIB_NULL_HANDLE && seq < kMaxAttempts && now_us() < end &&
                                   !file_exists(log + ".stop");
                 seq++) {
                // Own keys in turn, every third attempt a shared key.
                const std::string key = seq % 3 == 2
                                            ? "s." + std::to_string((seq * 7 + t) % shared)
                                            : tag + "." + std::to_string(t) + "." + std::to_string(seq % own);
                const std::string value = tag + "." + std::to_string(t) + "." + std::to_string(seq);
                const std::string data = value + std::string(100 - value.size() % 100, '#');
                hlog.line("B", key, value, now_us(), 0);
                uint32_t status = 0, version = 0; // create or replace
                const int rc = Vesklib_put_obj_ext_opt(h, 0, 0, data.data(), uint32_t(data.size()), 0,
                                                       hist_key(key), nullptr, nullptr, &status, &version);
                hlog.line("E", key, value, now_us(), rc);
                acked += rc == 1;
                // About a hundred attempts a second per thread: enough to meet every failover window while
                // the log stays small (a load shape, not a wait for anything).
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (h != VESKLIB_NULL_HANDLE)
                Vesklib_close(h);
        });
    for (std::thread& t : ts)
        t.join();
    hlog.close();
    std::printf("OK %u\n", acked.load());
    return 0;
}

// The value an attempt named name writes: its name, padded to a whole hundred bytes.
std::string attempt_value(const std::string& name) {
    return name + std::string(100 - name.size() % 100, '#');
}

// Creates a missing key with the attempt's value, logging the attempt.
void logged_create(VESKLIB_HANDLE h, HistoryLog& hlog, const std::string& key, const std::string& name) {
    const std::string data = attempt_value(name);
    hlog.line("B", key, name, now_us(), 0);
    const int rc = Vesklib_store_obj(h, 0, data.data(), uint32_t(data.size()), 0, hist_key(key));
    hlog.line("E", key, name, now_us(), rc);
}

// Updates a key under the lock ticket tkt, releasing it, and logs the attempt; a lock the update did not
// release is released.
void logged_locked_update(VESKLIB_HANDLE h, HistoryLog& hlog, const std::string& key, const std::string& name,
                          int tkt) {
    const std::string data = attempt_value(name);
    hlog.line("B", key, name, now_us(), 0);
    const int rc =
        Vesklib_update_locked_obj(h, uint32_t(tkt), 1, 0, data.data(), uint32_t(data.size()), hist_key(key));
    hlog.line("E", key, name, now_us(), rc);
    if (rc != 1 && rc != -118)
        Vesklib_unlock_obj(h, uint32_t(tkt), 0, hist_key(key));
}

// One thread of the writer under locks: lock, then update and unlock or remove, each logged.
void locked_writes(VESKLIB_HANDLE h, const std::string& log, const std::string& tag, unsigned t,
                   unsigned keys, int64_t end, HistoryLog& hlog) {
    for (unsigned seq = 0; seq < kMaxAttempts && now_us() < end && !file_exists(log + ".stop"); seq++) {
        const std::string key = tag + "." + std::to_string(t) + "." + std::to_string(seq % keys);
        const std::string name = tag + "." + std::to_string(t) + "." + std::to_string(seq);
        const bool remove = seq % 5 == 4;
        if (seq % 5 == 3) {
            // A write without the lock: refused while another attempt's lock holds the key.
            const std::string data = attempt_value(name);
            uint32_t status = 0, version = 0;
            hlog.line("B", key, name, now_us(), 0);
            const int rc = Vesklib_put_obj_ext_opt(h, 0, 0, data.data(), uint32_t(data.size()), 0,
                                                   hist_key(key), nullptr, nullptr, &status, &version);
            hlog.line("E", key, name, now_us(), rc);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const int tkt = Vesklib_lock_obj(h, 0, 0, hist_key(key));
        if (tkt <= 0 && tkt != -109)
            hlog.line("L", key, "-", now_us(), tkt);
        if (tkt == -109 && !remove) {
            logged_create(h, hlog, key, name);
        } else if (tkt > 0 && remove) {
            hlog.line("B", key, "rm:" + name, now_us(), 0);
            const int rc = Vesklib_remove_locked_obj(h, uint32_t(tkt), 0, hist_key(key));
            hlog.line("E", key, "rm:" + name, now_us(), rc);
            if (rc != 1 && rc != -118)
                Vesklib_unlock_obj(h, uint32_t(tkt), 0, hist_key(key));
        } else if (tkt > 0) {
            logged_locked_update(h, hlog, key, name, tkt);
        }
        // A load shape (about fifty locked writes a second per thread), not a wait for anything.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Runs threads of one kind of locked writer, each on its own client handle, against one history log:
// log tag threads keys access_ms seconds.
template <typename Writer> int run_locked_writers(char** a, Writer writer) {
    const std::string log = a[0], tag = a[1];
    const unsigned threads = unsigned(std::strtoul(a[2], nullptr, 10)),
                   keys = unsigned(std::strtoul(a[3], nullptr, 10)),
                   access_ms = unsigned(std::strtoul(a[4], nullptr, 10)),
                   seconds = unsigned(std::strtoul(a[5], nullptr, 10));
    HistoryLog hlog;
    if (int rc = start_history(access_ms, log, hlog); rc != 0)
        return rc;
    const int64_t end = now_us() + int64_t(seconds) * 1000000;
    std::vector<std::thread> ts;
    for (unsigned t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            VESKLIB_HANDLE h = Vesklib_open();
            if (h == VESKLIB_NULL_HANDLE)
                return;
            writer(h, log, tag, t, keys, end, hlog);
            Vesklib_close(h);
        });
    for (std::thread& t : ts)
        t.join();
    hlog.close();
    std::printf("OK\n");
    return 0;
}

int locked_history_writer(char** a) {
    return run_locked_writers(a, locked_writes);
}

// One thread of the writer of locked reads: read and lock a shared key, then update it under the lock.
void locked_reads(VESKLIB_HANDLE h, const std::string& tag, unsigned t, unsigned keys, int64_t end,
                  const std::string& log, HistoryLog& hlog) {
    for (unsigned seq = 0; seq < kMaxAttempts && now_us() < end && !file_exists(log + ".stop"); seq++) {
        const std::string key = "r." + std::to_string((seq * 7 + t) % keys);
        const std::string name = tag + "." + std::to_string(t) + "." + std::to_string(seq);
        uint32_t len = 0;
        const int64_t from = now_us();
        const int tkt = Vesklib_read_and_lock_obj(h, 0, 0, &len, hist_key(key));
        std::string got(tkt > 0 ? len : 0, '\0');
        int read_rc = tkt > 0 ? 1 : tkt;
        if (!got.empty() && Vesklib_get_read_data(h, got.data(), len) != 1)
            read_rc = -1002; // the lock is taken all the same: the update below goes on
        const std::string value = read_rc == 1 && !got.empty() ? got.substr(0, got.find('#')) : "-";
        hlog.line("R", key, value + " " + std::to_string(from), now_us(), read_rc);
        if (tkt == -109)
            logged_create(h, hlog, key, name);
        else if (tkt > 0)
            logged_locked_update(h, hlog, key, name, tkt);
        // A load shape (about fifty locked reads a second per thread), not a wait for anything.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int locked_read_writer(char** a) {
    return run_locked_writers(a, [](VESKLIB_HANDLE h, const std::string& log, const std::string& tag,
                                    unsigned t, unsigned keys, int64_t end,
                                    HistoryLog& hlog) { locked_reads(h, tag, t, keys, end, log, hlog); });
}

// Locks that lapse: each object's first lock is never released; a second lock taken the moment it lapses
// carries the object's last update.
// A read that locks, or with plain a lock request alone; the lock ticket (> 0), or the failure.
int take_lock(VESKLIB_HANDLE h, bool plain, const VESK_OBJKEY& key) {
    if (plain)
        return Vesklib_lock_obj(h, 0, 0, key);
    uint32_t len = 0;
    const int tkt = Vesklib_read_and_lock_obj(h, 0, 0, &len, key);
    if (tkt > 0 && len > 0)
        Vesklib_flush_read_data(h);
    return tkt;
}

int lapse(const std::string& tag, unsigned n, bool plain) {
    if (Vesklib_init() != 1)
        return fail(0, -1000);
    VESKLIB_HANDLE h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE)
        return fail(0, -1001);
    // The locks are taken 10 ms apart: a lock lapses at a tick of its host's lock clock, and the ticks of
    // the master and the replica fall at different moments; spread over more than one tick period, some
    // locks lapse at the master before the replica's tick comes.
    std::vector<std::chrono::steady_clock::time_point> locked(n);
    for (unsigned i = 0; i < n; i++) {
        const std::string d = data_of(tag, i);
        int rc = Vesklib_store_obj(h, 0, d.data(), uint32_t(d.size()), 0, key_of(tag, i));
        if (rc == 1)
            rc = take_lock(h, plain, key_of(tag, i));
        if (rc <= 0)
            return fail(i, rc);
        locked[i] = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<int> result(n, 0);
    std::vector<std::thread> ts;
    for (unsigned i = 0; i < n; i++)
        ts.emplace_back([&, i] {
            VESKLIB_HANDLE h2 = Vesklib_open();
            // Nothing can be had before the lock time; from just before it the lock is asked for every few
            // milliseconds, so that it is taken within moments of the first one lapsing at the master.
            std::this_thread::sleep_until(locked[i] + std::chrono::milliseconds(9500));
            int tkt = -112;
            for (int tries = 0; tries < 10000 && tkt == -112; tries++) {
                tkt = take_lock(h2, plain, key_of(tag, i));
                if (tkt == -112)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const std::string d = tag + ":" + std::to_string(i) + ":after";
            result[i] = tkt > 0 ? Vesklib_update_locked_obj(h2, uint32_t(tkt), 1, 0, d.data(),
                                                            uint32_t(d.size()), key_of(tag, i))
                                : tkt;
            Vesklib_close(h2);
        });
    for (std::thread& t : ts)
        t.join();
    for (unsigned i = 0; i < n; i++)
        std::printf("UPD %u %d\n", i, result[i]);
    std::printf("OK %u\n", n);
    return 0;
}

int debug_dump(unsigned what) {
    uint32_t value = 0;
    const int rc = Climgt_init() == 1 ? Climgt_mgt_cmd(MGTI_MGT_CMD_DEBUG, what, &value) : -1;
    std::printf("DBG %d\n", rc);
    return rc == 1 ? 0 : 1;
}

int history_read(const std::string& out, int nlogs, char** logs) {
    std::map<std::string, std::string> keys;
    for (int i = 0; i < nlogs; i++) {
        FILE* f = std::fopen(logs[i], "r");
        char kind[2], key[256], value[256];
        while (f != nullptr && std::fscanf(f, "%1s %255s %255s %*[^\n]", kind, key, value) == 3)
            keys[key];
        if (f != nullptr)
            std::fclose(f);
    }
    if (Vesklib_init() != 1)
        return fail(0, -1000);
    VESKLIB_HANDLE h = Vesklib_open();
    FILE* o = std::fopen(out.c_str(), "w");
    if (h == VESKLIB_NULL_HANDLE || o == nullptr)
        return fail(0, -1001);
    for (const auto& [key, unused] : keys) {
        uint32_t len = 0;
        const int rc = Vesklib_read_obj(h, 0, &len, hist_key(key));
        std::string got(len, '\0');
        if (rc == 1 && len > 0 && Vesklib_get_read_data(h, got.data(), len) != 1)
            return fail(0, -1002);
        if (rc == 1)
            std::fprintf(o, "K %s %s\n", key.c_str(), got.substr(0, got.find('#')).c_str());
        else if (rc == -109)
            std::fprintf(o, "K %s -\n", key.c_str());
        else
            std::fprintf(o, "K %s ERR %d\n", key.c_str(), rc);
    }
    std::fclose(o);
    Vesklib_close(h);
    std::printf("OK %zu\n", keys.size());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 9 && std::strcmp(argv[1], "hist") == 0)
        return history_writer(argv + 2);
    if (argc == 8 && std::strcmp(argv[1], "lhist") == 0)
        return locked_history_writer(argv + 2);
    if (argc == 8 && std::strcmp(argv[1], "rlhist") == 0)
        return locked_read_writer(argv + 2);
    if ((argc == 4 || (argc == 5 && std::strcmp(argv[4], "lock") == 0)) && std::strcmp(argv[1], "lapse") == 0)
        return lapse(argv[2], unsigned(std::strtoul(argv[3], nullptr, 10)), argc == 5);
    if (argc == 3 && std::strcmp(argv[1], "dbg") == 0)
        return debug_dump(unsigned(std::strtoul(argv[2], nullptr, 10)));
    if (argc >= 4 && std::strcmp(argv[1], "hread") == 0)
        return history_read(argv[2], argc - 3, argv + 3);
    if (argc == 5 && std::strcmp(argv[1], "setrem") == 0)
        return set_remote_store(argv[2], argv[3], argv[4], nullptr);
    if (argc == 4 && std::strcmp(argv[1], "setgcp") == 0)
        return set_remote_store(argv[2], nullptr, nullptr, argv[3]);
    if (argc == 2 && std::strcmp(argv[1], "getcli") == 0)
        return get_client_info();
    if (argc == 2 && std::strcmp(argv[1], "map") == 0)
        return region_map();
    if (argc == 2 && std::strcmp(argv[1], "unmastered") == 0)
        return unmastered();
    if (argc == 2 && std::strcmp(argv[1], "store") == 0)
        return store_info();
    if (argc == 5 && std::strcmp(argv[1], "rm") == 0)
        return remove_range(argv[2], unsigned(std::strtoul(argv[3], nullptr, 10)),
                            unsigned(std::strtoul(argv[4], nullptr, 10)));
    if (argc == 4 && std::strcmp(argv[1], "sum") == 0)
        return checksum(argv[2], unsigned(std::strtoul(argv[3], nullptr, 10)));
    if (argc == 4 && std::strcmp(argv[1], "dump") == 0) {
        if (Vesklib_init() != 1)
            return fail(0, -1000);
        VESKLIB_HANDLE h = Vesklib_open();
        for (unsigned i = 0; i < unsigned(std::strtoul(argv[3], nullptr, 10)); i++) {
            uint32_t len = 0;
            int r = Vesklib_read_obj(h, 0, &len, key_of(argv[2], i));
            std::string got(len, '\0');
            if (r == 1 && len > 0)
                Vesklib_get_read_data(h, got.data(), len);
            std::printf("%u %d %s\n", i, r, got.substr(0, 12).c_str());
        }
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "rsum") == 0) {
        const int rc = read_from(argv[2], argv[4]);
        return rc != 0 ? rc : checksum(argv[2], unsigned(std::strtoul(argv[3], nullptr, 10)));
    }
    if (argc == 5 && std::strcmp(argv[1], "nput") == 0)
        return notify_put(argv[2], unsigned(std::strtoul(argv[3], nullptr, 10)), argv[4]);
    if (argc == 5 && std::strcmp(argv[1], "cput") == 0)
        return remote_put(argv[2], unsigned(std::strtoul(argv[3], nullptr, 10)),
                          unsigned(std::strtoul(argv[4], nullptr, 10)));
    if (argc == 5 && std::strcmp(argv[1], "upd") == 0)
        return write_range(argv[1], argv[2], unsigned(std::strtoul(argv[3], nullptr, 10)), argv[4]);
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

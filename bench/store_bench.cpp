// Object store beside std::unordered_map guarded by a mutex, in one run. Each thread works in a store of its
// own (a partition store; one map per thread on the other side) and per iteration creates a batch of objects
// of one size (the data copied in), reads each (looked up, its data copied out) and removes each. Sizes of
// 100 B and 1 KiB, one thread and eight. After the timings it prints the time ratio per case and the bytes
// of memory each side holds per object (resident set growth while 100,000 objects are held, each side in a
// process of its own).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "peer/prot_int.h"
#include "store/stor_int.h"

namespace {

constexpr ULONG kBatch = 256;
constexpr ULONG kFirstPart = 300;
constexpr ULONG kMemObjects = 100000;
constexpr ULONG kMemFirstPart = 400, kMemParts = 100; // objects spread over partitions as in a real store

VESK_OBJKEY bench_key(ULONG part, ULONG n) {
    VESK_OBJKEY k{};
    k.app_id = 5;
    k.flags = VESK_OBJKEY_FLAG_PARTNO;
    k.obj_id.u32_comp[0] = part;
    k.obj_id.u32_comp[1] = n;
    return k;
}

STOR_MGT_STATE* manager() {
    static STOR_MGT_STATE* m = [] {
        Sys_util_init();
        auto* pprot = new PROT_STATE{};
        pprot->code = PROT_STATE_CODE;
        Prot_init_pools(pprot, 2);
        auto* mgr = new STOR_MGT_STATE{};
        Stor_mgt_init(mgr, pprot, 0x7F000001, nullptr, nullptr, 100, 100, 1, 10, 0, 64ull << 30, 0);
        for (ULONG i = 0; i < 8; ++i)
            Stor_enable_timeouts(Stor_alloc_store(mgr, kFirstPart + i, 0, nullptr));
        for (ULONG i = 0; i < kMemParts; ++i)
            Stor_enable_timeouts(Stor_alloc_store(mgr, kMemFirstPart + i, 0, nullptr));
        return mgr;
    }();
    return m;
}

// ---- the store
// --------------------------------------------------------------------------------------------------

// The store's own create, read and remove, each with the partition's next update id.
void store_create(STOR_STATE* ps, const VESK_OBJKEY& k, const std::vector<UCHAR>& data) {
    STOR_OBJDSC* d = Stor_alloc_obj(ps->pstormgt, 0, data.data(), ULONG(data.size()), 0, 0, &k, 0, 0);
    if (Stor_store_obj(ps, Stor_get_update_id(ps) + 1, d, 0) != 1)
        abort();
}

void store_read(STOR_STATE* ps, const VESK_OBJKEY& k, UCHAR* out, size_t len) {
    STOR_OBJDSC* d = nullptr;
    ULONG obj_len = 0;
    if (Stor_read_obj(ps, 0, 0, 0, 0, 0, k, &d, &obj_len, nullptr, nullptr) != 1)
        abort();
    memcpy(out, reinterpret_cast<UCHAR*>(d->phdr) + STOR_HDR_LEN, len);
    Stor_release_store_obj(ps, d);
}

void store_remove(STOR_STATE* ps, const VESK_OBJKEY& k) {
    if (Stor_remove_obj(ps, Stor_get_update_id(ps) + 1, 0, 0, 0, 0, k, VESK_OBJKEY{}, 0) != 1)
        abort();
}

void BM_Store(benchmark::State& state) {
    STOR_STATE* ps = &manager()->store[kFirstPart + state.thread_index()];
    std::vector<UCHAR> data(size_t(state.range(0)), 0x5A), out(data.size());
    std::vector<VESK_OBJKEY> keys;
    for (ULONG i = 0; i < kBatch; ++i)
        keys.push_back(bench_key(ps->store_id, i));
    for (auto _ : state) {
        for (const VESK_OBJKEY& k : keys)
            store_create(ps, k, data);
        for (const VESK_OBJKEY& k : keys)
            store_read(ps, k, out.data(), out.size());
        for (const VESK_OBJKEY& k : keys)
            store_remove(ps, k);
    }
    state.SetItemsProcessed(state.iterations() * kBatch * 3);
}

// ---- the map
// ------------------------------------------------------------------------------------------------------

struct KeyHash {
    size_t operator()(const VESK_OBJKEY& k) const {
        return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(&k), sizeof k));
    }
};
struct KeyEq {
    bool operator()(const VESK_OBJKEY& a, const VESK_OBJKEY& b) const { return VESK_OBJKEY_IS_EQ(a, b); }
};
struct Map {
    std::mutex mu;
    std::unordered_map<VESK_OBJKEY, std::vector<UCHAR>, KeyHash, KeyEq> objs;
};

Map& map_of(int thread) {
    static Map maps[9];
    return maps[thread];
}

void BM_Map(benchmark::State& state) {
    Map& map = map_of(state.thread_index());
    std::vector<UCHAR> data(size_t(state.range(0)), 0x5A), out(data.size());
    std::vector<VESK_OBJKEY> keys;
    for (ULONG i = 0; i < kBatch; ++i)
        keys.push_back(bench_key(kFirstPart + ULONG(state.thread_index()), i));
    for (auto _ : state) {
        for (const VESK_OBJKEY& k : keys) {
            std::lock_guard<std::mutex> g(map.mu);
            map.objs.emplace(k, data);
        }
        for (const VESK_OBJKEY& k : keys) {
            std::lock_guard<std::mutex> g(map.mu);
            const std::vector<UCHAR>& v = map.objs.find(k)->second;
            memcpy(out.data(), v.data(), out.size());
        }
        for (const VESK_OBJKEY& k : keys) {
            std::lock_guard<std::mutex> g(map.mu);
            map.objs.erase(k);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch * 3);
}

BENCHMARK(BM_Store)->Arg(100)->Arg(1024)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Map)->Arg(100)->Arg(1024)->Threads(1)->Threads(8)->UseRealTime();

// ---- memory per object
// ----------------------------------------------------------------------------------------------

long rss_bytes() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == nullptr || fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    if (f != nullptr)
        fclose(f);
    return resident * 4096;
}

VESK_OBJKEY mem_key(ULONG i) {
    return bench_key(kMemFirstPart + i % kMemParts, i);
}

// Resident set growth per object while kMemObjects objects of the size are held, measured in a process of
// its own so that no heap reuses memory another measurement freed. With the store's own count.
void measure(bool store_side, size_t size) {
    std::vector<UCHAR> data(size, 0x5A);
    if (store_side) {
        STOR_MGT_STATE* m = manager();
        long before = rss_bytes();
        for (ULONG i = 0; i < kMemObjects; ++i) {
            VESK_OBJKEY k = mem_key(i);
            store_create(&m->store[k.obj_id.u32_comp[0]], k, data);
        }
        double counted = double(m->cur_mem + ULONGLONG(STOR_OBJDSC_ACCT_LEN) * m->nobjdsc) / kMemObjects;
        std::printf("%.0f %.0f\n", double(rss_bytes() - before) / kMemObjects, counted);
        return;
    }
    Map& map = map_of(8);
    long before = rss_bytes();
    for (ULONG i = 0; i < kMemObjects; ++i)
        map.objs.emplace(mem_key(i), data);
    std::printf("%.0f 0\n", double(rss_bytes() - before) / kMemObjects);
}

bool run_child(const char* self, bool store_side, size_t size, double* bytes, double* counted) {
    std::string cmd =
        std::string(self) + " --measure=" + (store_side ? "store:" : "map:") + std::to_string(size);
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return false;
    char line[256];
    bool ok = false;
    while (fgets(line, sizeof line, p) != nullptr)
        ok = sscanf(line, "%lf %lf", bytes, counted) == 2 || ok;
    pclose(p);
    return ok;
}

void print_memory(const char* self, size_t size) {
    double store_bytes = 0, counted = 0, map_bytes = 0, unused = 0;
    if (!run_child(self, true, size, &store_bytes, &counted) ||
        !run_child(self, false, size, &map_bytes, &unused))
        return;
    std::printf(
        "memory per object, %4zu B: store %6.0f B (counted by the store %6.0f B), unordered_map %6.0f B, "
        "ratio %.2f\n",
        size, store_bytes, counted, map_bytes, store_bytes / map_bytes);
}

// Keeps every run's time per item for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0)
                continue;
            std::string name = r.benchmark_name();
            bool is_store = name.rfind("BM_Store", 0) == 0;
            std::string rest = name.substr(name.find('/'));
            (is_store ? store_[rest] : map_[rest]) = r.GetAdjustedRealTime();
        }
    }
    void print_ratios() const {
        for (const auto& [rest, t] : store_) {
            auto it = map_.find(rest);
            if (it != map_.end())
                std::printf("time ratio store / unordered_map %-22s %.2f\n", rest.c_str(), t / it->second);
        }
    }

private:
    std::map<std::string, double> store_, map_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strncmp(argv[1], "--measure=", 10) == 0) {
        const char* arg = argv[1] + 10;
        measure(strncmp(arg, "store:", 6) == 0, size_t(atol(strchr(arg, ':') + 1)));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    std::printf("(each partition store also holds a fixed key table of %zu B)\n",
                size_t(STOR_DEF_HASHTBLSZ) * sizeof(QUEUE));
    for (size_t size : {100, 1024})
        print_memory(argv[0], size);
    benchmark::Shutdown();
    return 0;
}

// The query hash index beside a full scan and beside std::unordered_multimap, in one run, over the same
// 1,000,000 stored objects (64 partition stores, each object with an index block; index value 0 is shared
// by 10 objects, index value 1 is the object's own). Each query asks for the objects whose index value 0
// equals one value and checks every candidate exactly against its index block, as the store's query does:
// - index: Qhash_query_index with match type 4 through the store's per-candidate callback (store lock per
//   candidate), the way queries run while the index is on;
// - full scan: every object of every store under its store lock, the way queries run with the index off;
// - unordered_multimap: value hash to descriptors, built beside the store, looked up under a mutex.
// After the timings it prints the time ratios. --objects=N runs a smaller store (for a quick check).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "peer/prot_int.h"
#include "store/stor_int.h"
#include "util/util.h"

namespace {

constexpr ULONG kParts = 64, kFirstPart = 500;
constexpr ULONG kPerValue = 10; // objects sharing one value of index 0
ULONG n_objects = 1000000;

VESK_INDEX_VALUE value(ULONG x, ULONG salt) {
    VESK_INDEX_VALUE v{};
    v.u32_comp[0] = x;
    v.u32_comp[1] = salt;
    return v;
}

VESK_INDEX_SPEC* index_of(STOR_OBJDSC* d) {
    return reinterpret_cast<STOR_OLD_OBJHDR*>(d->phdr)->index_spec;
}

struct ValueHash {
    size_t operator()(const VESK_INDEX_VALUE& v) const {
        return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
    }
};
struct ValueEq {
    bool operator()(const VESK_INDEX_VALUE& a, const VESK_INDEX_VALUE& b) const {
        return memcmp(&a, &b, sizeof a) == 0;
    }
};

struct World {
    STOR_MGT_STATE* m;
    std::mutex map_mu;
    std::unordered_multimap<VESK_INDEX_VALUE, STOR_OBJDSC*, ValueHash, ValueEq> map;
};

World& world() {
    static World* w = [] {
        Sys_util_init();
        auto* pprot = new PROT_STATE{};
        pprot->code = PROT_STATE_CODE;
        Prot_init_pools(pprot, 2);
        auto* nw = new World;
        nw->m = new STOR_MGT_STATE{};
        STOR_MGT_STATE* m = nw->m;
        Stor_mgt_init(m, pprot, 0x7F000001, nullptr, nullptr, 100, 100, 1, 10, 0, 256ull << 30, 0);
        for (ULONG p = 0; p < kParts; ++p)
            Stor_enable_timeouts(Stor_alloc_store(m, kFirstPart + p, 0, nullptr));
        nw->map.reserve(n_objects);
        VESK_OBJ_METADATA md{};
        for (USHORT i = 0; i < 8; ++i)
            md.index_spec[i].index = i;
        md.index_spec[0].flags = md.index_spec[1].flags = VESK_INDEX_SPEC_FLAG_SET;
        for (ULONG i = 0; i < n_objects; ++i) {
            VESK_OBJKEY k{};
            k.app_id = 5;
            k.flags = VESK_OBJKEY_FLAG_PARTNO;
            k.obj_id.u32_comp[0] = kFirstPart + i % kParts;
            k.obj_id.u32_comp[1] = i;
            STOR_STATE* ps = &m->store[kFirstPart + i % kParts];
            STOR_OBJDSC* d = Stor_alloc_obj(m, 0, nullptr, 16, 0, STOR_INDEX_BLOCK_LEN, &k, 0, 0);
            md.index_spec[0].value = value(i % (n_objects / kPerValue), 0);
            md.index_spec[1].value = value(i, 1);
            Stor_set_metadata(m, d, &md);
            if (Stor_store_obj(ps, Stor_get_update_id(ps) + 1, d, 0) != 1)
                abort();
            Sys_spin_guard g(&ps->st_slock);
            Qhash_qdsc_enter(&m->qhash, &d->qdsc, d, 5, TRUE, index_of(d), 0, d->slri);
            nw->map.emplace(md.index_spec[0].value, d);
        }
        return nw;
    }();
    return *w;
}

VESK_INDEX_SPEC query_spec(ULONG x) {
    VESK_INDEX_SPEC s{};
    s.index = 0;
    s.flags = VESK_INDEX_SPEC_FLAG_SET;
    s.value = value(x, 0);
    return s;
}

// The exact check of one candidate, as the store's query makes it.
bool hit(const VESK_INDEX_SPEC& s, STOR_OBJDSC* d) {
    return d->phdr->key.app_id == 5 && Util_match_index_qry(TRUE, 1, &s, index_of(d));
}

// Runs one query per iteration, each for another value; every answer must be the value's 10 objects.
void run_queries(benchmark::State& state, const std::function<ULONG(const VESK_INDEX_SPEC&)>& query) {
    ULONG x = 0;
    for (auto _ : state) {
        VESK_INDEX_SPEC s = query_spec(x++ % (n_objects / kPerValue));
        if (query(s) != kPerValue)
            state.SkipWithError("wrong answer");
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- through the index

struct Visit {
    STOR_QRY_VISIT v;
    const VESK_INDEX_SPEC* spec;
    ULONG found;
};

int exact(STOR_QRY_VISIT* pv, STOR_STATE*, STOR_OBJDSC* d) {
    auto* q = reinterpret_cast<Visit*>(pv);
    q->found += hit(*q->spec, d) ? 1 : 0;
    return 1;
}

void BM_Index(benchmark::State& state) {
    World& w = world();
    run_queries(state, [&](const VESK_INDEX_SPEC& s) {
        Visit q{{STOR_QRY_VISIT_CODE, nullptr, exact}, &s, 0};
        Qhash_query_index(&w.m->qhash, &q.v, QHASH_MATCH_HASH_CHECK, 5, &s, 1, 1);
        return q.found;
    });
}

// ---- by a full scan

void BM_FullScan(benchmark::State& state) {
    World& w = world();
    run_queries(state, [&](const VESK_INDEX_SPEC& s) {
        ULONG found = 0;
        for (ULONG p = 0; p < kParts; ++p) {
            STOR_STATE* ps = &w.m->store[kFirstPart + p];
            Sys_spin_guard g(&ps->st_slock);
            for (LINK* l = Queue_front(&ps->updq); l != nullptr; l = Queue_next(&ps->updq, l))
                found += hit(s, STOR_DSC_OF(l, link)) ? 1 : 0;
        }
        return found;
    });
}

// ---- through std::unordered_multimap

void BM_Multimap(benchmark::State& state) {
    World& w = world();
    run_queries(state, [&](const VESK_INDEX_SPEC& s) {
        ULONG found = 0;
        std::lock_guard<std::mutex> g(w.map_mu);
        auto [b, e] = w.map.equal_range(s.value);
        for (auto it = b; it != e; ++it) {
            Sys_spin_guard gs(&it->second->pstor->st_slock);
            found += hit(s, it->second) ? 1 : 0;
        }
        return found;
    });
}

BENCHMARK(BM_Index)->UseRealTime();
BENCHMARK(BM_FullScan)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Multimap)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations != 0)
                t_[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] = r.GetAdjustedRealTime();
    }
    void print_ratios() const {
        auto get = [&](const char* n) {
            auto it = t_.find(n);
            return it != t_.end() ? it->second : 0.0;
        };
        double index = get("BM_Index");
        if (index <= 0)
            return;
        std::printf("equality query over %lu objects (%lu matches each):\n", (unsigned long)n_objects,
                    (unsigned long)kPerValue);
        std::printf("time ratio full scan / index          %10.1f\n", get("BM_FullScan") / index);
        std::printf("time ratio unordered_multimap / index %10.2f\n", get("BM_Multimap") / index);
    }

private:
    std::map<std::string, double> t_;
};

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "--objects=", 10) == 0) {
            n_objects = ULONG(atol(argv[i] + 10));
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
        }
    if (n_objects < kPerValue)
        n_objects = kPerValue;
    benchmark::Initialize(&argc, argv);
    world();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}

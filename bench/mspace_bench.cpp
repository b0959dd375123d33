// Memory-space heap beside glibc malloc. Each iteration allocates a batch of blocks of one size, touches
// them and frees them oldest first, the pattern of message and object buffers in the daemon.
//   Glibc        malloc/free
//   OneSpace     every thread on one shared space (one lock)
//   SlotSpaces   the daemon's arrangement: consecutive allocations rotate over one space per slot
// Run with one thread and eight; sizes from 32 B to 64 KiB.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/util_mspace.h"

namespace {

constexpr int kBatch = 64;
constexpr unsigned kSlots = 256;

mspace shared_space() {
    static mspace m = create_mspace(0, 1);
    return m;
}

struct Slots {
    mspace spaces[kSlots];
    std::atomic<unsigned> counter{0xFFFFFFF0u};
    Slots() {
        for (auto& s : spaces)
            s = create_mspace(0, 1);
    }
    mspace next() { return spaces[(counter.fetch_add(1, std::memory_order_relaxed) + 1) % kSlots]; }
};

Slots& slots() {
    static Slots s;
    return s;
}

template <class Alloc, class Free> void run(benchmark::State& state, Alloc&& alloc, Free&& release) {
    const size_t size = static_cast<size_t>(state.range(0));
    void* blocks[kBatch];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            blocks[i] = alloc(size);
            static_cast<char*>(blocks[i])[0] = static_cast<char>(i);
            static_cast<char*>(blocks[i])[size - 1] = static_cast<char>(i);
        }
        benchmark::DoNotOptimize(blocks);
        for (int i = 0; i < kBatch; ++i)
            release(blocks[i]);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Glibc(benchmark::State& state) {
    run(
        state, [](size_t n) { return malloc(n); }, [](void* p) { free(p); });
}

void BM_OneSpace(benchmark::State& state) {
    mspace m = shared_space();
    run(
        state, [m](size_t n) { return mspace_malloc(m, n); }, [](void* p) { mspace_free(nullptr, p); });
}

void BM_SlotSpaces(benchmark::State& state) {
    Slots& s = slots();
    run(
        state, [&s](size_t n) { return mspace_malloc(s.next(), n); },
        [](void* p) { mspace_free(nullptr, p); });
}

void sizes(benchmark::internal::Benchmark* b) {
    b->RangeMultiplier(8)->Range(32, 64 * 1024)->Threads(1)->Threads(8)->UseRealTime();
}

} // namespace

BENCHMARK(BM_Glibc)->Apply(sizes);
BENCHMARK(BM_OneSpace)->Apply(sizes);
BENCHMARK(BM_SlotSpaces)->Apply(sizes);

// Memory-space heap beside glibc malloc. Each iteration allocates a batch of blocks of one size, touches
// them and frees them oldest first, the pattern of message and object buffers in the daemon.
//   Glibc        malloc/free
//   OneSpace     every thread on one shared space (one lock)
//   SlotSpaces   the daemon's arrangement: consecutive allocations rotate over one space per slot, by one
//                process-wide counter that every allocation increments
//   SlotSpacesLocalCounter  not the daemon's: the same rotation by a counter of each thread's own, to show
//                what the shared counter's cache line costs with eight threads
// Run with one thread and eight; sizes from 32 B to 64 KiB. glibc would give the top of its heap back to
// the system after every batch of the larger sizes and take it again in the next one (its trim threshold
// and top pad are smaller than a batch); it is set up as a long-running server would set it, so that it
// keeps its memory the way the spaces keep theirs.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_ratio.h"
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

void BM_SlotSpacesLocalCounter(benchmark::State& state) {
    Slots& s = slots();
    static std::atomic<unsigned> seed{0};
    unsigned c = seed.fetch_add(37); // threads start apart, as they would on a shared counter
    run(
        state, [&s, &c](size_t n) { return mspace_malloc(s.spaces[++c % kSlots], n); },
        [](void* p) { mspace_free(nullptr, p); });
}

void BM_SlotSpaces(benchmark::State& state) {
    Slots& s = slots();
    run(
        state, [&s](size_t n) { return mspace_malloc(s.next(), n); },
        [](void* p) { mspace_free(nullptr, p); });
}

// One thread is timed by its processor time, eight threads on the wall clock (the time they wait for
// one another counts).
void one_thread(benchmark::internal::Benchmark* b) {
    b->RangeMultiplier(8)->Range(32, 64 * 1024)->Threads(1);
}
void eight_threads(benchmark::internal::Benchmark* b) {
    b->RangeMultiplier(8)->Range(32, 64 * 1024)->Threads(8)->UseRealTime();
}

} // namespace

BENCHMARK(BM_Glibc)->Apply(one_thread);
BENCHMARK(BM_OneSpace)->Apply(one_thread);
BENCHMARK(BM_SlotSpaces)->Apply(one_thread);
BENCHMARK(BM_Glibc)->Apply(eight_threads);
BENCHMARK(BM_OneSpace)->Apply(eight_threads);
BENCHMARK(BM_SlotSpaces)->Apply(eight_threads);
BENCHMARK(BM_SlotSpacesLocalCounter)->Apply(eight_threads);

int main(int argc, char** argv) {
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 256 << 10); // the spaces map chunks of their own from 256 KiB too
    return vesk_bench::main(
        argc, argv,
        {{"slot spaces 32 B, 1 thread", "BM_SlotSpaces/32/threads:1", "BM_Glibc/32/threads:1"},
         {"slot spaces 64 B, 1 thread", "BM_SlotSpaces/64/threads:1", "BM_Glibc/64/threads:1"},
         {"slot spaces 512 B, 1 thread", "BM_SlotSpaces/512/threads:1",
          "BM_Glibc/512/threads:1"},
         {"slot spaces 32 B, 8 threads", "BM_SlotSpaces/32/real_time/threads:8", "BM_Glibc/32/real_time/threads:8"},
         {"slot spaces 64 B, 8 threads", "BM_SlotSpaces/64/real_time/threads:8", "BM_Glibc/64/real_time/threads:8"},
         {"slot spaces 512 B, 8 threads", "BM_SlotSpaces/512/real_time/threads:8",
          "BM_Glibc/512/real_time/threads:8"},
         {"one space 32 B, 1 thread", "BM_OneSpace/32/threads:1", "BM_Glibc/32/threads:1"},
         {"one space 512 B, 1 thread", "BM_OneSpace/512/threads:1", "BM_Glibc/512/threads:1"},
         {"one space 32 B, 8 threads", "BM_OneSpace/32/real_time/threads:8", "BM_Glibc/32/real_time/threads:8"},
         {"one space 512 B, 8 threads", "BM_OneSpace/512/real_time/threads:8",
          "BM_Glibc/512/real_time/threads:8"},
         {"slot spaces 32 B, 8 threads, per-thread counter (not the daemon's)",
          "BM_SlotSpacesLocalCounter/32/real_time/threads:8", "BM_Glibc/32/real_time/threads:8"},
         {"slot spaces 64 B, 8 threads, per-thread counter (not the daemon's)",
          "BM_SlotSpacesLocalCounter/64/real_time/threads:8", "BM_Glibc/64/real_time/threads:8"},
         {"slot spaces 512 B, 8 threads, per-thread counter (not the daemon's)",
          "BM_SlotSpacesLocalCounter/512/real_time/threads:8", "BM_Glibc/512/real_time/threads:8"},
         {"slot spaces 4 KiB, 1 thread", "BM_SlotSpaces/4096/threads:1",
          "BM_Glibc/4096/threads:1"},
         {"slot spaces 64 KiB, 1 thread", "BM_SlotSpaces/65536/threads:1",
          "BM_Glibc/65536/threads:1"}});
}

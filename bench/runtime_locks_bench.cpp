// Ordered spin locks beside std::mutex (uncontended and with four threads), and memory blocks beside
// malloc/free with the same zero fills, in the same program so the ratios can be read off one run.
// Four threads that allocate and free on their own never wait for one another, so besides the wall clock
// (which on a shared machine mostly says how many processors the other work left free) their cases report
// the processor time of the whole process, and a ratio line compares that: contention between the threads
// (a shared counter's cache line, a lock) shows there as it does on the wall clock. Many short repetitions,
// interleaved at random, and their medians.
#include "bench_ratio.h"
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/sys_util.h"

namespace {

THREADSPINL g_spin;
std::mutex g_mutex;
long g_counter = 0;

struct Init {
    Init() {
        Sys_util_init();
        Spinlock_init(&g_spin, 1201, nullptr);
    }
} g_init;

void BM_spinlock(benchmark::State& state) {
    for (auto _ : state) {
        Spinlock_enter(&g_spin);
        benchmark::DoNotOptimize(++g_counter);
        Spinlock_exit(&g_spin);
    }
}
BENCHMARK(BM_spinlock);
BENCHMARK(BM_spinlock)->Threads(4)->UseRealTime();

void BM_std_mutex(benchmark::State& state) {
    for (auto _ : state) {
        std::lock_guard<std::mutex> g(g_mutex);
        benchmark::DoNotOptimize(++g_counter);
    }
}
BENCHMARK(BM_std_mutex);
BENCHMARK(BM_std_mutex)->Threads(4)->UseRealTime();

void BM_sys_malloc_free_100(benchmark::State& state) {
    for (auto _ : state) {
        void* p = Sys_malloc(100, 17);
        benchmark::DoNotOptimize(p);
        Sys_free(p);
    }
}
BENCHMARK(BM_sys_malloc_free_100);
BENCHMARK(BM_sys_malloc_free_100)->Threads(4)->MeasureProcessCPUTime()->UseRealTime();

// The system allocator with the same zero-fill on both ends that memory blocks give, in its fastest form:
// malloc and a fill, since the C library's calloc bypasses its per-thread cache.
void BM_malloc_zero_free_100(benchmark::State& state) {
    for (auto _ : state) {
        void* p = malloc(100);
        benchmark::DoNotOptimize(p);
        memset(p, 0, 100);
        benchmark::DoNotOptimize(p);
        memset(p, 0, 100);
        free(p);
    }
}
BENCHMARK(BM_malloc_zero_free_100);
BENCHMARK(BM_malloc_zero_free_100)->Threads(4)->MeasureProcessCPUTime()->UseRealTime();

// The same zero fills with calloc, for comparison.
void BM_malloc_free_100(benchmark::State& state) {
    for (auto _ : state) {
        void* p = calloc(1, 100);
        benchmark::DoNotOptimize(p);
        memset(p, 0, 100);
        free(p);
    }
}
BENCHMARK(BM_malloc_free_100);
BENCHMARK(BM_malloc_free_100)->Threads(4)->MeasureProcessCPUTime()->UseRealTime();

void BM_plain_malloc_free_100(benchmark::State& state) {
    for (auto _ : state) {
        void* p = malloc(100);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_plain_malloc_free_100);

} // namespace

int main(int argc, char** argv) {
    return vesk_bench::main(
        argc, argv,
        {{"spin lock, uncontended", "BM_spinlock", "BM_std_mutex"},
         {"spin lock, 4 threads", "BM_spinlock/real_time/threads:4", "BM_std_mutex/real_time/threads:4"},
         {"memory block 100 B, 1 thread", "BM_sys_malloc_free_100", "BM_malloc_zero_free_100"},
         {"memory block 100 B, 4 threads", "BM_sys_malloc_free_100/process_time/real_time/threads:4",
          "BM_malloc_zero_free_100/process_time/real_time/threads:4"},
         {"memory block 100 B, 4 threads, processor time", "BM_sys_malloc_free_100/process_time/real_time/threads:4",
          "BM_malloc_zero_free_100/process_time/real_time/threads:4", true},
         {"memory block 100 B, 1 thread, beside calloc", "BM_sys_malloc_free_100", "BM_malloc_free_100"}},
        9, "0.2");
}

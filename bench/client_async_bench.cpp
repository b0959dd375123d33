// Store throughput of the client library's asynchronous operations with 64 operations in flight (one per
// handle, each callback starting the handle's next put) beside the synchronous store loop on one handle,
// same object size, same scripted request service, same run. The figure is the ratio of the two.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client_bench_env.h"
#include "vesk/vesklib.h"

namespace {

constexpr int kInFlight = 64;

vesk_test::ClmsgFixture* fixture() {
    static vesk_test::ClmsgFixture* f =
        start_bench_service("vesk-async-bench", [](const vesk_test::FixtureRequest& rq) {
            return vesk_test::ClmsgFixture::reply_to(rq, 2);
        });
    return f;
}

VESK_OBJKEY key_of(uint32_t i) {
    VESK_OBJKEY k{};
    k.app_id = 7;
    k.obj_id.u32_comp[0] = i + 1;
    return k;
}

// Operations per second of each benchmark, by object size, for the ratio printed at the end.
std::map<std::string, double> g_rate;

void BM_SyncStoreLoop(benchmark::State& st) {
    fixture();
    VESKLIB_HANDLE h = Vesklib_open();
    std::vector<uint8_t> data(size_t(st.range(0)), 1);
    uint32_t i = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : st)
        if (Vesklib_put_obj_ext_opt(h, 0, 0, data.data(), uint32_t(data.size()), 0, key_of(i++ % 1024),
                                    nullptr, nullptr, nullptr, nullptr) != 1)
            st.SkipWithError("store failed");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_rate["sync/" + std::to_string(st.range(0))] = double(st.iterations()) / secs;
    Vesklib_close(h);
    st.SetItemsProcessed(int64_t(st.iterations()));
}

// The asynchronous run: every completion starts the handle's next put until the budget is spent.
struct AsyncRun {
    std::vector<uint8_t> data;
    std::atomic<int64_t> to_start{0};
    std::atomic<int64_t> done{0};
    std::atomic<int64_t> failed{0};
    int64_t total = 0;
    std::mutex mu;
    std::condition_variable cv;
};
AsyncRun* g_run = nullptr;

bool start_next(VESKLIB_HANDLE h) {
    if (g_run->to_start.fetch_sub(1) <= 0)
        return false;
    uint64_t c = uint64_t(g_run->to_start.load() & 0x3FF);
    return Vesklib_put_obj_ext_opt_async(h, 0, g_run->data.data(), uint32_t(g_run->data.size()), 0,
                                         key_of(uint32_t(c)), nullptr, nullptr, 0, c + 1) == 1;
}

int on_done(VESKLIB_HANDLE h, uint64_t, int32_t ret, uint32_t, uint32_t, uint32_t, uint32_t) {
    if (ret != 1)
        g_run->failed++;
    start_next(h);
    if (g_run->done.fetch_add(1) + 1 == g_run->total) {
        std::lock_guard<std::mutex> g(g_run->mu);
        g_run->cv.notify_all();
    }
    return 1;
}

void BM_AsyncStore64InFlight(benchmark::State& st) {
    fixture();
    Vesklib_register_async_cb(on_done);
    std::vector<VESKLIB_HANDLE> hs;
    for (int i = 0; i < kInFlight; ++i)
        hs.push_back(Vesklib_open());
    AsyncRun run;
    run.data.assign(size_t(st.range(0)), 1);
    g_run = &run;
    double secs = 0;
    int64_t ops = 0;
    for (auto _ : st) {
        // One batch: 64 puts per handle's chain, 64 chains.
        run.total = 64 * kInFlight;
        run.done = 0;
        run.to_start = run.total;
        auto t0 = std::chrono::steady_clock::now();
        for (VESKLIB_HANDLE h : hs)
            start_next(h);
        std::unique_lock<std::mutex> g(run.mu);
        run.cv.wait(g, [&] { return run.done.load() == run.total; });
        secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ops += run.total;
    }
    if (run.failed != 0)
        st.SkipWithError("a put failed");
    g_rate["async/" + std::to_string(st.range(0))] = double(ops) / secs;
    for (VESKLIB_HANDLE h : hs)
        Vesklib_close(h);
    g_run = nullptr;
    st.SetItemsProcessed(ops);
}

BENCHMARK(BM_SyncStoreLoop)->Arg(100)->Arg(1024)->UseRealTime();
BENCHMARK(BM_AsyncStore64InFlight)->Arg(100)->Arg(1024)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char* size : {"100", "1024"}) {
        auto s = g_rate.find(std::string("sync/") + size), a = g_rate.find(std::string("async/") + size);
        if (s != g_rate.end() && a != g_rate.end())
            std::printf("store %s B: synchronous loop %.0f ops/s, asynchronous with %d in flight %.0f ops/s, "
                        "ratio %.2f\n",
                        size, s->second, kInFlight, a->second, a->second / s->second);
    }
    return 0;
}

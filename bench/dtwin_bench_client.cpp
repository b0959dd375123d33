// The client half of bench_dtwin, run inside a test host with VESK_HOME set:
//   dtwin_bench_client post MODEL THREADS MESSAGES   posts MESSAGES twin messages from each of THREADS
//                                                    threads (thread t to instance "b<t>", one at a time,
//                                                    each waiting for its delivery): "MS <ms> OK <n> FAIL
//                                                    <f>"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vesk/nshim.h"
#include "vesk/vesklib.h"

int main(int argc, char** argv) {
    if (argc != 5 || std::strcmp(argv[1], "post") != 0)
        return 2;
    const std::string model = argv[2];
    const int threads = std::atoi(argv[3]), n = std::atoi(argv[4]);
    if (Vesklib_init() != 1)
        return 1;
    const uint32_t grid = Vesklib_get_ig_id(("__" + model + "_IG").c_str());
    std::atomic<long> ok{0}, failed{0};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            const VESKLIB_HANDLE h = Vesklib_open();
            const std::string id = "b" + std::to_string(t);
            for (int k = 0; k < n; ++k) {
                const std::string msg = "{\"v\":" + std::to_string(k) + "}";
                const int rc = Ncli_post_msg(h, grid, 1, model.c_str(), id.c_str(), nullptr, msg.data(),
                                             uint32_t(msg.size()));
                (rc == 1 ? ok : failed) += 1;
            }
            Vesklib_close(h);
        });
    for (std::thread& t : ts)
        t.join();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("MS %.1f OK %ld FAIL %ld\n", ms, ok.load(), failed.load());
    return failed == 0 ? 0 : 1;
}

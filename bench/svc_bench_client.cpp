// The client side of the service benchmark: THREADS threads of the real client library (a local client of
// the service on 127.0.0.1:PORT), each with its own handle, store TOTAL / THREADS objects of SIZE bytes
// under keys of their own and then read them all back with their data. Prints one line per phase:
//   store <requests per second> <failed requests>
//   read <requests per second> <failed requests>
// (a phase with failed requests has no meaningful figure).
// Usage: svc_bench_client PORT THREADS SIZE TOTAL [APP]
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vesk/vesklib.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Phase {
    const char* name;
    int (*op)(VESKLIB_HANDLE h, const VESK_OBJKEY& k, std::vector<char>& buf);
};

int store_one(VESKLIB_HANDLE h, const VESK_OBJKEY& k, std::vector<char>& buf) {
    return Vesklib_store_obj(h, 0, buf.data(), uint32_t(buf.size()), 0, k);
}

int read_one(VESKLIB_HANDLE h, const VESK_OBJKEY& k, std::vector<char>& buf) {
    uint32_t len = 0;
    int rc = Vesklib_read_obj(h, 0, &len, k);
    if (rc != 1)
        return rc;
    if (len != buf.size())
        return -1;
    return len == 0 ? 1 : Vesklib_get_read_data(h, buf.data(), len);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s PORT THREADS SIZE TOTAL [APP]\n", argv[0]);
        return 2;
    }
    const unsigned port = unsigned(std::atoi(argv[1]));
    const int threads = std::atoi(argv[2]);
    const uint32_t size = uint32_t(std::atoi(argv[3]));
    const long total = std::atol(argv[4]);
    const uint32_t app = argc > 5 ? uint32_t(std::atoi(argv[5])) : 7;
    char tmpl[] = "/tmp/vesk-svc-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 2;
    const std::string dir = tmpl;
    std::ofstream(dir + "/vesk_params.txt") << "svr_port          " << port << "\n";
    std::ofstream(dir + "/vesk_client_params.txt") << "runas_remcli      2\nstats_interval    0\n"
                                                      "max_svr_conn      32\n";
    setenv("VESK_HOME", (dir + "/").c_str(), 1);
    if (Vesklib_init() != 1) {
        std::fprintf(stderr, "client library did not start\n");
        return 1;
    }
    const long per = total / threads;
    long all_errors = 0;
    const Phase phases[] = {{"store", store_one}, {"read", read_one}};
    for (const Phase& ph : phases) {
        std::atomic<long> errors{0};
        std::vector<std::thread> ts;
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&, t] {
                VESKLIB_HANDLE h = Vesklib_open();
                std::vector<char> buf(size, char('a' + t % 26));
                ready++;
                while (!go.load())
                    std::this_thread::yield();
                for (long i = 0; i < per; ++i) {
                    VESK_OBJKEY k{};
                    k.app_id = app;
                    k.obj_id.u32_comp[0] = uint32_t(t);
                    k.obj_id.u32_comp[1] = uint32_t(i);
                    if (ph.op(h, k, buf) != 1)
                        errors++;
                }
                Vesklib_close(h);
            });
        while (ready.load() < threads)
            std::this_thread::yield();
        auto start = Clock::now();
        go = true;
        for (auto& th : ts)
            th.join();
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("%s %.0f %ld\n", ph.name, double(per * threads) / secs, errors.load());
        std::fflush(stdout);
        all_errors += errors.load();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return all_errors == 0 ? 0 : 1;
}

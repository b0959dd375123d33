// The client side of bench_auth: reads of one object through the real client library, in an application
// without authorization (off) and in one that needs a login, logged in (on: the service answers the ticket
// check from its cache). Rounds of each alternate three times; each side's median rate is printed with the
// ratio of the times per request, on / off (above 1: authorization costs that much).
// Usage: auth_bench_client <reads per round> <user>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vesk/vesklib.h"

namespace {

VESK_OBJKEY key_of(uint32_t app) {
    VESK_OBJKEY k{};
    k.app_id = app;
    k.obj_id.u64_comp[0] = 7;
    return k;
}

double round_us(VESKLIB_HANDLE h, uint32_t app, int n) {
    const auto t0 = std::chrono::steady_clock::now();
    char buf[100];
    for (int i = 0; i < n; ++i) {
        uint32_t len = 0;
        if (Vesklib_read_obj(h, 0, &len, key_of(app)) != 1 || len != sizeof buf ||
            Vesklib_get_read_data(h, buf, len) != 1) {
            std::fprintf(stderr, "read failed\n");
            std::exit(1);
        }
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
}

} // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
    const char* user = argc > 2 ? argv[2] : "ann";
    VESKLIB_HANDLE h = Vesklib_open();
    uint32_t off = 0, on = 0;
    if (h == VESKLIB_NULL_HANDLE || Vesklib_register_appname_hdl(h, "open", 4, &off) != 1 ||
        Vesklib_register_appname_hdl(h, "orders", 6, &on) != 1 ||
        Vesklib_login(h, on, user, nullptr, 0) != 1) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    char value[100] = {};
    for (uint32_t app : {off, on})
        if (Vesklib_store_obj(h, 0, value, sizeof value, 0, key_of(app)) != 1 &&
            Vesklib_update_obj(h, 0, value, sizeof value, key_of(app)) != 1) {
            std::fprintf(stderr, "store failed\n");
            return 1;
        }
    round_us(h, off, n / 10);
    round_us(h, on, n / 10);
    std::vector<double> t_off, t_on;
    for (int r = 0; r < 3; ++r) {
        t_off.push_back(round_us(h, off, n));
        t_on.push_back(round_us(h, on, n));
    }
    std::sort(t_off.begin(), t_off.end());
    std::sort(t_on.begin(), t_on.end());
    std::printf("reads/s authorization off: %.0f\n", 1e6 / t_off[1]);
    std::printf("reads/s authorization on (ticket cache hit): %.0f\n", 1e6 / t_on[1]);
    std::printf("ratio auth read: on / off = %.3f\n", t_on[1] / t_off[1]);
    Vesklib_close(h);
    return 0;
}

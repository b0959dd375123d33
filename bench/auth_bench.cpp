// Authorization's cost on the request path: one veskd in a test host (network namespace) serves reads of
// 100-byte objects through the real client library (auth_bench_client, run in the same host) in an
// application without authorization and in one that needs a login, with the client logged in, so that each
// read's ticket check is answered from the ticket cache. Both run in the same process, rounds interleaved.
// Prints the rates and "ratio auth read: on / off". Needs root (namespaces).
// Usage: bench_auth [reads per round]
#include <cstdio>
#include <string>

#include "../tests/server/veskd_test_util.h"

int main(int argc, char** argv) {
    using namespace veskd_test;
    std::string why;
    if (!vesk::testnet::Network::available(&why)) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    const std::string reads = argc > 1 ? argv[1] : "20000";
    GroupNet g;
    g.start(false, 1);
    int rc = 1;
    if (g.trace_has(0, "Membership check completed.") && g.vesk(0, {"join"}).exit_code == 0 &&
        wait_for(
            [&] { return g.vesk(0, {"show_region_map"}).output.find("Status Map:") != std::string::npos; },
            120s) &&
        g.vesk(0, {"set_ns_auth", "name=orders", "method=default"}).exit_code == 0 &&
        g.vesk(0, {"set_user_auth", "name=orders", "user=ann", "permissions=rw"}).exit_code == 0) {
        // The store places its partitions after the join; the client retries until they are.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        vesk::testnet::RunResult r = g.net->host(0).run(
            {"env", "VESK_HOME=" + g.homes[0], AUTH_BENCH_CLIENT, reads, "ann"}, std::chrono::seconds(1200));
        std::printf("%s", r.output.c_str());
        rc = r.exit_code;
    } else {
        std::printf("the store did not start\n%s\n", g.trace(0).c_str());
    }
    g.stop_all();
    return rc;
}

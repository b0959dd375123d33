// The set-up the client library benchmarks share: the scripted request service on loopback (recording off,
// answering with the benchmark's handler) and the library started once as a legacy local client of it,
// without statistics, from a temporary home that is removed at exit.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "clmsg_fixture.h"
#include "vesk/vesklib.h"

inline vesk_test::ClmsgFixture* start_bench_service(const char* name,
                                                    vesk_test::ClmsgFixture::Handler reply) {
    auto* fx = new vesk_test::ClmsgFixture();
    fx->set_recording(false);
    fx->set_handler(std::move(reply));
    std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
    std::string dir = mkdtemp(tmpl.data());
    std::ofstream(dir + "/vesk_params.txt") << "svr_port          " << fx->port() << "\n";
    std::ofstream(dir + "/vesk_client_params.txt") << "runas_remcli      2\nstats_interval    0\n";
    setenv("VESK_HOME", (dir + "/").c_str(), 1);
    static std::string home;
    home = dir;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    });
    if (Vesklib_init() != 1)
        abort();
    return fx;
}

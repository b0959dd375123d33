// What the benchmarks over a store of daemons in test hosts share: running a client program of the
// benchmark with a host's installation, loading every host's share in parallel, the redis-server they are
// compared with, and the figures of their rounds.
#pragma once

#include "../tests/server/veskd_test_util.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vesk_bench {

// The command line of a client program run with host i's installation.
inline std::vector<std::string> host_argv(const veskd_test::GroupNet& g, int i, const char* program,
                                          const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"env", "VESK_HOME=" + g.homes[i], program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Runs `program load <app> <n> <hosts> <i>` on each of the hosts at once: each loads its share of n
// objects. "" when all succeeded, else the output of one that failed.
inline std::string load_shares(veskd_test::GroupNet& g, int hosts, const char* program,
                               const std::string& app, long n) {
    std::vector<std::unique_ptr<vesk::testnet::Proc>> loaders;
    for (int i = 0; i < hosts; i++)
        loaders.push_back(g.net->host(i).spawn(host_argv(
            g, i, program, {"load", app, std::to_string(n), std::to_string(hosts), std::to_string(i)})));
    for (auto& l : loaders)
        if (l->wait(std::chrono::hours(2)) != 0)
            return "loading failed: " + l->output();
    return "";
}

// One redis-server without persistence on host 0, or null (reported under the benchmark's name).
inline std::unique_ptr<vesk::testnet::Proc> start_redis(veskd_test::GroupNet& g, int port,
                                                        const char* bench) {
    auto rs = g.net->host(0).spawn({"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                    "--save", "", "--appendonly", "no", "--dir", g.net->tmpdir()});
    if (!rs->wait_output("Ready to accept connections", std::chrono::seconds(20))) {
        std::printf("%s: redis-server did not start\n", bench);
        return nullptr;
    }
    return rs;
}

// "MS <ms> SUM <s>" of a run; false when the run did not give it.
inline bool parse_ms_sum(const std::string& out, double* ms, std::string* sum) {
    std::istringstream in(out);
    std::string a, b;
    return static_cast<bool>(in >> a >> *ms >> b >> *sum) && a == "MS" && b == "SUM";
}

inline double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace vesk_bench

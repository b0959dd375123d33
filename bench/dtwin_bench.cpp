// Twin messages through the Node.js worker shim, beside a plain Node.js loop, in the same run. Three daemons
// in test hosts of their own (network namespaces) run the grid of a small model on real node with the twin
// runner on every host; a client on the first host posts messages from several threads, each to an
// instance of its own and each waiting for its delivery (the instance's state read or kept, the handler run,
// the new state stored). The alternative is the same handler called in a loop by one node process holding
// the states in memory: what a program without the store would do. Prints the messages per second through
// the store, the time per message of both, and
//   ratio <case>: ours / alternative = <time per message ours / time per message plain loop>
// (above 1: ours slower; the figure is what storing every state on three hosts costs a message).
// Needs root (namespaces) and node. Usage: bench_dtwin [messages per thread] [threads] [rounds]
#include "../tests/node/twin_worker_util.h"
#include "../tests/server/veskd_test_util.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;

constexpr int kHosts = 3;

const char* kModel = R"(// meter: sums the readings it is sent.
module.exports = {
  create: (id) => ({ id, n: 0, sum: 0 }),
  message: (state, payload) => {
    const m = JSON.parse(payload);
    state.n += 1;
    state.sum += m.v;
  },
};
)";

// The plain loop: the same module, its handler called for every message on states held in a Map, with the
// state serialised after each message as the runner does. Prints "NS <ns per message>".
const char* kLoop = R"(
const path = process.argv[2], threads = Number(process.argv[3]), n = Number(process.argv[4]);
const model = require(path);
const states = new Map();
let keep = 0;
const t0 = process.hrtime.bigint();
for (let k = 0; k < n; k++) {
  for (let t = 0; t < threads; t++) {
    const id = 'b' + t;
    let s = states.get(id);
    if (s === undefined) { s = model.create(id); states.set(id, s); }
    model.message(s, '{"v":' + k + '}', {});
    keep += JSON.stringify(s).length;
  }
}
const ns = Number(process.hrtime.bigint() - t0) / (n * threads);
console.log('NS ' + ns + ' ' + keep);
)";

struct Bench : GroupNet {
    ~Bench() { stop_all(); }
    std::string bring_up(const std::string& model_path) {
        std::string why;
        if (!vesk::testnet::Network::available(&why))
            return why;
        start(false, kHosts, [](int, const std::string& home) {
            twin_workers::open_to_workers(home); // the daemons (root) run node as the worker user
            std::filesystem::create_symlink(NODE_PATH, home + "/node");
            std::filesystem::create_directories(home + "/node_modules");
            std::filesystem::create_directory_symlink(RUNNER_DIR,
                                                      home + "/node_modules/dtwin-model-ig-runner");
        });
        why = join_each_and_place(kHosts);
        if (!why.empty())
            return why;
        // A store that has just placed its partitions may still refuse the model's objects for a moment.
        vesk::testnet::RunResult r;
        if (!wait_for(
                [&] {
                    r = vesk(0, {"start_ig", "node", "meter", model_path});
                    return r.output.find("Invocation grid started") != std::string::npos;
                },
                120s))
            return "start_ig: " + r.output;
        for (int i = 0; i < kHosts; i++)
            if (!wait_for(
                    [&] {
                        return twin_workers::traces(homes[i]).find(
                                   "vesk_node_ig_wkr: msg = model meter loaded from") != std::string::npos;
                    },
                    180s))
                return "the runner did not start on host " + std::to_string(i);
        return "";
    }
};

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    std::printf("bench_dtwin: %d hosts, %d posting threads x %d messages, %d rounds\n", kHosts, threads, n,
                rounds);
    std::fflush(stdout);
    char tmpl[] = "/tmp/bench_dtwin_XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    const std::string dir = tmpl, model = dir + "/meter.js";
    std::ofstream(model) << kModel;
    std::ofstream(dir + "/loop.js") << kLoop;
    int rc = 0;
    {
        Bench b;
        if (std::string why = b.bring_up(model); !why.empty()) {
            std::printf("bench_dtwin: skipped: %s\n", why.c_str());
            std::filesystem::remove_all(dir);
            return 0;
        }
        std::vector<double> ours, plain;
        for (int k = 0; k < rounds; ++k) {
            vesk::testnet::RunResult r =
                b.net->host(0).run({"env", "VESK_HOME=" + b.homes[0], CLIENT_PATH, "post", "meter",
                                    std::to_string(threads), std::to_string(n)},
                                   1h);
            std::istringstream in(r.output);
            std::string ms_tag, ok_tag, fail_tag;
            double ms = 0;
            long ok = 0, failed = 0;
            if (r.exit_code == 0 && in >> ms_tag >> ms >> ok_tag >> ok >> fail_tag >> failed && ok > 0)
                ours.push_back(ms * 1e6 / double(ok));
            else
                std::printf("round %d: posting failed: %s\n", k, r.output.c_str());
            r = b.net->host(0).run(
                {NODE_PATH, dir + "/loop.js", model, std::to_string(threads), std::to_string(n)}, 1h);
            std::istringstream pin(r.output);
            std::string ns_tag;
            double ns = 0;
            if (pin >> ns_tag >> ns && ns_tag == "NS")
                plain.push_back(ns);
        }
        std::printf("\n%-40s %14s %14s\n", "case", "ns_per_msg", "msgs_per_s");
        const double o = median(ours), p = median(plain);
        std::printf("%-40s %14.0f %14.0f\n", "through the shim, 3 hosts (ours)", o, o > 0 ? 1e9 / o : 0);
        std::printf("%-40s %14.0f %14.0f\n", "plain node loop, one process", p, p > 0 ? 1e9 / p : 0);
        if (o > 0 && p > 0)
            std::printf("ratio twin message vs plain node loop: ours / alternative = %.1f\n", o / p);
        else
            rc = 1, std::printf("ratio twin message vs plain node loop: not measured\n");
    }
    std::filesystem::remove_all(dir);
    return rc;
}

// Messages per second and MB/s of the peer transport between two test hosts (network namespaces joined by a
// bridge), for 100 B, 1 KiB and 1 MiB messages (framed and contiguous), each acknowledged back to its sender,
// beside the same bytes streamed over one plain TCP connection between the same two namespaces in the same
// run. Needs root (the namespaces); without it every benchmark reports why it did not run.
#include "netns.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

using vesk::testnet::Network;
using vesk::testnet::Proc;

namespace {

struct Pair {
    std::unique_ptr<Network> net;
    std::unique_ptr<Proc> a, b;
    std::string why;
    size_t off_a = 0;

    Pair() {
        if (!Network::available(&why))
            return;
        net = std::make_unique<Network>(2);
        a = net->host(0).spawn({PROT_HOST_BIN, "192.0.2.1", "722"}, {}, true);
        b = net->host(1).spawn({PROT_HOST_BIN, "192.0.2.2", "722"}, {}, true);
        if (!a->wait_output("READY", std::chrono::seconds(20)) ||
            !b->wait_output("READY", std::chrono::seconds(20))) {
            why = "test hosts did not start";
            return;
        }
        for (Proc* p : {a.get(), b.get()}) {
            p->write_line("members 192.0.2.1 192.0.2.2");
            p->write_line("verify 0");
        }
        b->write_line("rawserve 7777");
        if (!b->wait_output("OK rawserve", std::chrono::seconds(10)))
            why = "plain TCP sink did not start";
    }
    ~Pair() {
        if (a)
            a->stop();
        if (b)
            b->stop();
    }
    // Runs one command on host a and returns the nanoseconds it reported.
    long long run(const std::string& cmd) {
        std::string word = cmd.substr(0, cmd.find(' '));
        a->write_line(cmd);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        for (;;) {
            std::string out = a->output();
            std::string seg = out.size() > off_a ? out.substr(off_a) : "";
            size_t ok = seg.find("OK " + word + "\n");
            if (ok != std::string::npos || seg.find("ERR") != std::string::npos) {
                off_a += ok != std::string::npos ? ok + 4 + word.size() : seg.size();
                std::smatch m;
                if (std::regex_search(seg, m, std::regex("BENCH (\\d+)")))
                    return std::stoll(m[1]);
                return -1;
            }
            if (std::chrono::steady_clock::now() > deadline || !a->running())
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

Pair& pair() {
    static Pair* p = new Pair();
    return *p;
}

void run_bench(benchmark::State& state, bool raw, bool contig = false) {
    Pair& p = pair();
    if (!p.why.empty()) {
        state.SkipWithError(("needs root and network namespaces: " + p.why).c_str());
        return;
    }
    const long size = state.range(0);
    const long count = size >= (1 << 20) ? 64 : 4000;
    const std::string cmd =
        raw ? "rawbench 192.0.2.2 7777 " + std::to_string(count) + " " + std::to_string(size)
            : "bench 192.0.2.2 1 " + std::to_string(count) + " " + std::to_string(size) +
                  (contig ? " contig" : "");
    for (auto _ : state) {
        long long ns = p.run(cmd);
        if (ns < 0) {
            state.SkipWithError("the transfer failed");
            return;
        }
        state.SetIterationTime(static_cast<double>(ns) / 1e9);
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * count * size);
}

void BM_ProtMessages(benchmark::State& state) {
    run_bench(state, false);
}
void BM_ProtContiguous(benchmark::State& state) {
    run_bench(state, false, true);
}
void BM_PlainTcp(benchmark::State& state) {
    run_bench(state, true);
}

} // namespace

BENCHMARK(BM_ProtMessages)->Arg(100)->Arg(1024)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);
// The same sizes sent as contiguous messages (one frame of any length, one write).
BENCHMARK(BM_ProtContiguous)
    ->Arg(100)
    ->Arg(1024)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTcp)->Arg(100)->Arg(1024)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);

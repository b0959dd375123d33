// Messages per second and MB/s of the peer transport between two test hosts (network namespaces joined by a
// bridge), for 100 B, 1 KiB and 1 MiB messages (framed and contiguous), each acknowledged back to its sender,
// beside two plain TCP alternatives between the same two namespaces in the same run: the same messages,
// each with a 4-byte length and answered by a 4-byte acknowledgement (what the application needs of the
// transport), and the same bytes as one stream answered once (the wire's own limit). Needs root (the
// namespaces); without it every benchmark reports why it did not run.
//
// Framed messages can go no faster than the send window allows: a module of a connection has at most 16
// frames of 2888 bytes (46,208 bytes) unacknowledged, so a framed stream moves at most one window per
// round trip of an acknowledgement. BM_ProtWindowRoundTrips measures that bound directly: window-sized
// messages, each sent only once the one before was acknowledged, as many as carry the same bytes as the
// 1 MiB cases; its ratio to the plain stream is the best the framed 1 MiB ratio can be on this machine.
#include "netns.h"

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "bench_ratio.h"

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
        b->write_line("rawackserve 7778");
        if (!b->wait_output("OK rawackserve", std::chrono::seconds(10)))
            why = "plain TCP peer did not start";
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

enum class Kind { prot, prot_contig, raw_stream, raw_acked, prot_window };

// One window of framed data, and as many windows as carry the bytes of 64 messages of 1 MiB.
constexpr long kWindowBytes = 16 * 2888;
constexpr long kWindowCount = (64L << 20) / kWindowBytes;

void run_bench(benchmark::State& state, Kind kind) {
    Pair& p = pair();
    if (!p.why.empty()) {
        state.SkipWithError(("needs root and network namespaces: " + p.why).c_str());
        return;
    }
    const long size = state.range(0);
    const long count = kind == Kind::prot_window ? kWindowCount : size >= (1 << 20) ? 64 : 4000;
    const std::string n = std::to_string(count) + " " + std::to_string(size);
    const std::string cmd = kind == Kind::raw_stream    ? "rawbench 192.0.2.2 7777 " + n
                            : kind == Kind::raw_acked   ? "rawackbench 192.0.2.2 7778 " + n
                            : kind == Kind::prot        ? "bench 192.0.2.2 1 " + n
                            : kind == Kind::prot_window ? "bench 192.0.2.2 1 " + n + " each"
                                                        : "bench 192.0.2.2 1 " + n + " contig";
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
    run_bench(state, Kind::prot);
}
void BM_ProtContiguous(benchmark::State& state) {
    run_bench(state, Kind::prot_contig);
}
void BM_PlainTcp(benchmark::State& state) {
    run_bench(state, Kind::raw_stream);
}
void BM_PlainTcpAcked(benchmark::State& state) {
    run_bench(state, Kind::raw_acked);
}
void BM_ProtWindowRoundTrips(benchmark::State& state) {
    run_bench(state, Kind::prot_window);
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
BENCHMARK(BM_PlainTcpAcked)->Arg(100)->Arg(1024)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtWindowRoundTrips)->Arg(kWindowBytes)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return vesk_bench::main(
        argc, argv,
        {{"framed 100 B vs acked TCP", "BM_ProtMessages/100/manual_time", "BM_PlainTcpAcked/100/manual_time"},
         {"framed 1 KiB vs acked TCP", "BM_ProtMessages/1024/manual_time", "BM_PlainTcpAcked/1024/manual_time"},
         {"framed 1 MiB vs acked TCP", "BM_ProtMessages/1048576/manual_time",
          "BM_PlainTcpAcked/1048576/manual_time"},
         {"framed 100 B vs TCP stream", "BM_ProtMessages/100/manual_time", "BM_PlainTcp/100/manual_time"},
         {"framed 1 MiB vs TCP stream", "BM_ProtMessages/1048576/manual_time", "BM_PlainTcp/1048576/manual_time"},
         {"contiguous 1 MiB vs acked TCP", "BM_ProtContiguous/1048576/manual_time",
          "BM_PlainTcpAcked/1048576/manual_time"},
         {"window round trips (framed bound) vs TCP stream", "BM_ProtWindowRoundTrips/46208/manual_time",
          "BM_PlainTcp/1048576/manual_time"}});
}

// Partition requests between test hosts (network namespaces joined by a bridge), each host running the
// partition and replication layers under the recording stand-in of the request service:
//   - 100 B updates routed from one host to the master of their partition on another host, with 1 and with
//     16 partitions in flight (one update at a time per partition, so 16 in flight need 16 partitions);
//   - 100 B updates at a local master whose partitions have one and two replicas on the ring neighbours
//     (16 partitions in flight; each update completes on its first accepted replica reply);
// beside the raw peer transport's message rate between the same namespaces in the same run: 100 B
// messages on one peer connection, every one acknowledged. Every case moves the same number of messages,
// so the ratios compare the time per message. Needs root (the namespaces).
#include "bench_ratio.h"
#include "bench_driven.h"
#include "netns.h"

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using vesk::testnet::Network;
using vesk::testnet::Proc;

namespace {

constexpr long kCount = 2000; // updates or messages per iteration
constexpr long kSize = 100;
const char* kAddr[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};

// The nanoseconds a timed command reported ("BENCH <ns>"), -1 when it failed.
long long timed(Driven& d, const std::string& c) {
    const std::string out = d.cmd(c);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("BENCH (\\d+)")))
        return -1;
    return std::stoll(m[1]);
}

// One test network: partition hosts on the peer port 722 and, on the first two hosts, transport-only hosts
// on 723 for the raw message rate.
struct Cluster {
    std::unique_ptr<Network> net;
    std::vector<Driven> part, prot;
    std::string why;

    bool ok() const { return why.empty(); }
    bool fail(const std::string& w) {
        why = w;
        return false;
    }

    bool start(int n) {
        if (!Network::available(&why))
            return false;
        net = std::make_unique<Network>(n);
        part.resize(n);
        prot.resize(2);
        for (int i = 0; i < n; ++i)
            if (!part[i].start(net->host(i), {PART_HOST_BIN, kAddr[i], "722"}, std::chrono::seconds(20)))
                return fail("partition hosts did not start");
        for (int i = 0; i < 2; ++i)
            if (!prot[i].start(net->host(i), {PROT_HOST_BIN, kAddr[i], "723"}, std::chrono::seconds(20)))
                return fail("transport hosts did not start");
        std::string members = "members";
        for (int i = 0; i < n; ++i)
            members += std::string(" ") + kAddr[i];
        for (Driven& d : prot)
            if (d.cmd(std::string("members ") + kAddr[0] + " " + kAddr[1]).empty() ||
                d.cmd("verify 0").empty())
                return fail("transport hosts refused their set-up");
        for (Driven& d : part)
            if (d.cmd(members).empty())
                return fail("partition hosts refused the member list");
        return true;
    }
    // Every host's record to every other host, as server management carries them.
    bool exchange() {
        const std::string w = exchange_records(part);
        return w.empty() || fail(w);
    }
    // Host `master` creates partitions 0..15 and waits until they are ready (replicas included).
    bool create_on(int master) {
        if (part[master].cmd("create 0 16").empty())
            return fail("create failed");
        if (part[master].cmd("master 15 30000").find("MASTER 15 1") == std::string::npos)
            return fail("partitions did not become ready");
        return exchange();
    }
};

// Two hosts; host 1 masters partitions 0..15 without replicas (it has no ring neighbours), host 0 sends.
Cluster* routed() {
    static Cluster* c = [] {
        auto* c = new Cluster();
        if (c->start(2)) {
            for (Driven& d : c->part)
                if (d.cmd("replicas 1").empty() || d.cmd("join").empty())
                    c->fail("set-up refused");
            if (c->ok())
                c->create_on(1);
        }
        return c;
    }();
    return c;
}

// Three hosts in a ring; host 0 masters partitions 0..15 with `replicas` replicas on its neighbours.
Cluster* replicated(int replicas) {
    static Cluster* cs[3] = {};
    if (!cs[replicas]) {
        auto* c = new Cluster();
        cs[replicas] = c;
        if (c->start(3)) {
            for (Driven& d : c->part)
                if (d.cmd("replicas " + std::to_string(replicas)).empty() || d.cmd("join").empty() ||
                    d.cmd("nbors").empty())
                    c->fail("set-up refused");
            if (c->ok())
                c->create_on(0);
        }
    }
    return cs[replicas];
}

void run(benchmark::State& state, Cluster* c, Driven& d, const std::string& cmd) {
    if (!c->ok()) {
        state.SkipWithError(("needs root and network namespaces: " + c->why).c_str());
        return;
    }
    for (auto _ : state) {
        const long long ns = timed(d, cmd);
        if (ns < 0) {
            state.SkipWithError("the run failed");
            return;
        }
        state.SetIterationTime(static_cast<double>(ns) / 1e9);
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

std::string part_bench(long inflight) {
    return "bench 0 " + std::to_string(kCount) + " " + std::to_string(kSize) + " " + std::to_string(inflight);
}

// Updates routed from host 0 to their master on host 1; the argument is the partitions in flight.
void BM_RoutedUpdates(benchmark::State& state) {
    Cluster* c = routed();
    run(state, c, c->part[0], part_bench(state.range(0)));
}

// Updates at a local master with 16 partitions in flight; the argument is the number of replicas.
void BM_ReplicatedUpdates(benchmark::State& state) {
    Cluster* c = replicated(static_cast<int>(state.range(0)));
    run(state, c, c->part[0], part_bench(16));
}

// The raw transport: 100 B messages from host 0 to host 1, each acknowledged.
void BM_PeerTransport(benchmark::State& state) {
    Cluster* c = routed();
    run(state, c, c->prot[0],
        std::string("bench ") + kAddr[1] + " 1 " + std::to_string(kCount) + " " + std::to_string(kSize));
}

} // namespace

BENCHMARK(BM_RoutedUpdates)->Arg(1)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplicatedUpdates)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerTransport)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return vesk_bench::main(
        argc, argv,
        {{"routed update, 1 in flight", "BM_RoutedUpdates/1/manual_time", "BM_PeerTransport/manual_time"},
         {"routed update, 16 in flight", "BM_RoutedUpdates/16/manual_time", "BM_PeerTransport/manual_time"},
         {"update with 1 replica", "BM_ReplicatedUpdates/1/manual_time", "BM_PeerTransport/manual_time"},
         {"update with 2 replicas", "BM_ReplicatedUpdates/2/manual_time", "BM_PeerTransport/manual_time"}});
}

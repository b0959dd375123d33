// Hostile clients against a live store: three daemons in test hosts of their own form a store and hold a
// set of canary objects; a mutation fuzzer of our own (hostile_client) replays sequences of valid requests,
// captured from the client library and the vesk tool through a relay, with their fields and bytes mutated,
// from a fourth host outside the store (service and management ports) and from the members (service port).
// After each batch every daemon must be the same process (no restart, no consistency failure), still serve,
// and hold every canary object.
//
// VESK_HOSTILE_SECONDS sets how long the fuzzer runs in all (60 by default), VESK_HOSTILE_BATCH the length of
// one batch (10 s). With VESK_HOSTILE_KEEP naming a directory, the batch that broke a daemon and the daemons'
// traces are copied there; VESK_HOSTILE_REPLAY names such a batch to send again instead of fuzzing.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "veskd_test_util.h"

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;

constexpr int kDaemons = 3, kOutside = 3;
constexpr const char* kCanaryTag = "canary";
constexpr int kCanaryObjects = 300;
constexpr unsigned kCanaryApp = 4711; // the application of veskd_client's objects
constexpr uint16_t kRelaySvc = 17821, kRelayMgt = 17820;

int env_seconds(const char* name, int dflt) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : dflt;
}

struct VeskdHostile : testing::Test, GroupNet {
    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override { stop_all(HasFailure()); }

    // Three daemons that know each other from their parameters; the fourth host runs none.
    void start() { GroupNet::start(false, kDaemons, {}, 1); }
    vesk::testnet::RunResult vesk(int i, const std::vector<std::string>& args) {
        return net->host(i).run(vesk_argv(i, args), 60s);
    }
    vesk::testnet::RunResult client(int i, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[i], VESKD_CLIENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return net->host(i).run(argv, 120s);
    }

    // Every host a member, every partition mastered.
    void form_store() {
        for (int i = 0; i < kDaemons; i++)
            ASSERT_TRUE(wait_for(
                [&] { return trace(i).find("Membership check completed.") != std::string::npos; }, 90s))
                << trace(i);
        ASSERT_TRUE(one_group(0, kDaemons)) << vesk(0, {"query", "all"}).output;
        vesk::testnet::RunResult r = vesk(0, {"join", "all"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        ASSERT_TRUE(wait_for(
            [&] {
                r = vesk(0, {"query", "all"});
                return count(r.output, "  status: ACTIVE") == size_t(kDaemons);
            },
            120s))
            << r.output;
        ASSERT_TRUE(wait_for(
            [&] {
                r = client(0, {"map"});
                return r.output.find("NOMASTER") == std::string::npos && count(r.output, "HOST ") == kDaemons;
            },
            120s))
            << r.output;
    }

    // Requests of the client library and the tool, captured through a relay on a member host: a home whose
    // parameters name the relay's ports stands for the daemon's.
    std::string capture() {
        const std::string cap = net->tmpdir() + "/capture";
        mkdir(cap.c_str(), 0755);
        std::ofstream(cap + "/vesk_params.txt")
            << slurp(homes[1] + "/vesk_params.txt") << "svr_port          " << kRelaySvc
            << "\nmgt_port          " << kRelayMgt << "\n";
        const std::string seeds = net->tmpdir() + "/seeds.bin";
        const std::string svc = std::to_string(MGTI_DEF_SVR_PORT), mgt = std::to_string(MGTI_DEF_MGT_PORT);
        const std::string relays[] = {std::to_string(kRelaySvc), std::to_string(kRelayMgt)};
        for (const char* mode : {"local", "gateway"}) {
            std::vector<std::string> argv = {
                "env",     "VESK_HOME=" + cap, HOSTILE_CLIENT_PATH, "capture", seeds, mode, svc, mgt,
                relays[0], relays[1]};
            if (std::string(mode) == "local")
                argv.push_back(VESK_TOOL_PATH);
            vesk::testnet::RunResult r = net->host(1).run(argv, 180s);
            EXPECT_EQ(r.exit_code, 0) << mode << ": " << r.output;
            std::printf("capture as a %s client: %s", mode, r.output.c_str());
        }
        return seeds;
    }

    // What must hold after every batch; empty when it does.
    std::string broken() {
        std::string why;
        for (int i = 0; i < kDaemons; i++) {
            const std::string t = trace(i), name = "daemon " + std::to_string(i);
            std::string mine;
            if (!procs[i]->running())
                mine += name + " is no longer the same process\n";
            for (const char* stop : {"internal consistency check", "consistency abort"})
                if (t.find(stop) != std::string::npos)
                    mine += name + " stopped: " + stop + "\n";
            if (mine.empty())
                continue;
            // What led to the first stop, or the end of the trace.
            size_t at = std::min(t.find("internal consistency check"), t.find("consistency abort"));
            if (at == std::string::npos)
                at = t.size();
            const size_t from = at > 5000 ? at - 5000 : 0;
            why += mine + "--- trace of " + name + "\n" + t.substr(from, at - from + 1500) + "\n";
        }
        if (!why.empty())
            return why;
        for (int i = 0; i < kDaemons; i++) {
            vesk::testnet::RunResult r = client(i, {"get", kCanaryTag, std::to_string(kCanaryObjects)});
            if (r.output != "OK " + std::to_string(kCanaryObjects) + "\n")
                why += "through host " + std::to_string(i) + " the canary objects read: " + r.output;
        }
        return why;
    }
};

TEST_F(VeskdHostile, MutatedRequestsStopNoDaemonAndLoseNoObject) {
    start();
    form_store();
    vesk::testnet::RunResult r = client(0, {"put", kCanaryTag, std::to_string(kCanaryObjects)});
    ASSERT_EQ(r.output, "OK " + std::to_string(kCanaryObjects) + "\n") << trace(0);
    const std::string seeds = capture();
    ASSERT_GT(std::filesystem::file_size(seeds), 0u);
    ASSERT_EQ(broken(), "") << "before any mutated request";
    // A kept batch sent again, unchanged, from the host outside the store to the first daemon.
    if (const char* replay = std::getenv("VESK_HOSTILE_REPLAY")) {
        r = net->host(kOutside).run({HOSTILE_CLIENT_PATH, "replay", replay, net->host(0).addr(),
                                     std::to_string(MGTI_DEF_SVR_PORT), std::to_string(MGTI_DEF_MGT_PORT)},
                                    600s);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        ASSERT_EQ(broken(), "") << "after the replay of " << replay;
        return;
    }

    const int total = env_seconds("VESK_HOSTILE_SECONDS", 60), batch = env_seconds("VESK_HOSTILE_BATCH", 10);
    std::mt19937 rng(std::random_device{}());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(total);
    int n = 0;
    while (std::chrono::steady_clock::now() < end) {
        // Every other batch from the host outside the store (with the management port), else from a member.
        const bool outside = n % 2 == 0;
        const int from = outside ? kOutside : int(rng() % kDaemons);
        const int target = int(rng() % kDaemons);
        const unsigned seed = rng();
        const std::string batch_file = net->tmpdir() + "/batch.bin";
        std::filesystem::remove(batch_file);
        std::vector<std::string> argv = {HOSTILE_CLIENT_PATH,
                                         "fuzz",
                                         seeds,
                                         net->host(target).addr(),
                                         std::to_string(MGTI_DEF_SVR_PORT),
                                         std::to_string(MGTI_DEF_MGT_PORT),
                                         std::to_string(seed),
                                         std::to_string(batch),
                                         std::to_string(kCanaryApp),
                                         outside ? "mgt" : "svc",
                                         batch_file};
        r = net->host(from).run(argv, std::chrono::seconds(batch + 120));
        ASSERT_EQ(r.exit_code, 0) << r.output;
        const std::string why = broken();
        if (!why.empty()) {
            if (const char* keep = std::getenv("VESK_HOSTILE_KEEP")) {
                const std::string to = std::string(keep) + "/hostile-" + std::to_string(seed);
                std::filesystem::create_directories(to);
                std::filesystem::copy_file(batch_file, to + "/batch.bin",
                                           std::filesystem::copy_options::overwrite_existing);
                for (int i = 0; i < kDaemons; i++)
                    std::filesystem::copy_file(homes[i] + "/vesk_tlog0.txt",
                                               to + "/trace" + std::to_string(i) + ".txt",
                                               std::filesystem::copy_options::overwrite_existing);
            }
        }
        ASSERT_EQ(why, "") << "batch " << n << " from host " << from << " to daemon " << target << ": "
                           << r.output;
        std::printf("batch %d from host %d to daemon %d: %s", n, from, target, r.output.c_str());
        n++;
    }
    EXPECT_GT(n, 0);
}

} // namespace

// Digital twins run by real Node.js: three daemons in test hosts of their own, each with `node` and the twin
// runner package installed in its installation directory. `vesk start_ig node pump pump.js` starts a real
// node process running the runner on every host; `vesk post_dt` messages reach each instance in order with
// its state stored under (model, instance); the model's memory limit of 0 makes every recorded state drop
// the other instances, which come back from their stored state; a twin's message to another twin arrives;
// twin statistics are stored; stop_ig ends every node process. The daemons run as root, so the node
// processes run as the installation's worker user, in directories of their own: they cannot write the
// daemon's files. A host whose worker user does not exist starts no node process at all.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "../node/twin_worker_util.h"
#include "../server/veskd_test_util.h"

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;

// The node processes running the runner of the installation `home` (by their command line: every node on
// the machine has the same program file).
std::vector<int> runners_of(const std::string& home) {
    std::vector<int> out;
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return out;
    const std::string script = home + "/node_modules/dtwin-model-ig-runner/index.js";
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        const std::string base = "/proc/" + std::string(e->d_name);
        std::string cmd = slurp(base + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        const std::string st = slurp(base + "/stat");
        const size_t close = st.rfind(')');
        if (cmd.find(script) == std::string::npos || close == std::string::npos || close + 2 >= st.size() ||
            st[close + 2] == 'Z')
            continue;
        out.push_back(int(pid));
    }
    closedir(d);
    return out;
}

const char* kPump = R"(// pump: counts its messages and keeps them in order.
module.exports = {
  maxMemory: 0,
  create: (id) => ({ count: 0, seen: [] }),
  message: (state, payload, twin) => {
    if (payload === 'fail') throw new Error('refused');
    if (payload.startsWith('probe:')) {
      // What the model's code may do on its host: write to the file named.
      try { require('fs').appendFileSync(payload.slice(6), ''); state.probe = 'written'; }
      catch (e) { state.probe = e.code; }
      state.uid = process.getuid();
      state.home = process.env.HOME;
      return;
    }
    if (payload.startsWith('fwd:')) twin.sendToTwin(payload.slice(4), 'from-' + twin.id);
    state.count += 1;
    state.seen.push(payload);
  },
};
)";

struct VeskdRunner : testing::Test, GroupNet {
    std::string scratch;

    void SetUp() override {
        VESK_REQUIRE_NETNS();
        char tmpl[] = "/tmp/veskd_runner_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        scratch = tmpl;
    }
    void TearDown() override {
        stop_all(HasFailure());
        for (const std::string& h : homes)
            for (int pid : runners_of(h))
                kill(pid, SIGKILL);
        if (!scratch.empty())
            std::filesystem::remove_all(scratch);
    }
    // extra: more lines of every host's parameters file.
    void start_store(int nhosts = 3, const std::string& extra = "") {
        start(false, nhosts, [&](int, const std::string& home) {
            twin_workers::open_to_workers(home);
            std::ofstream(home + "/vesk_params.txt", std::ios::app) << "net_perf_factor   25\n" << extra;
            std::filesystem::create_symlink(NODE_PATH, home + "/node");
            std::filesystem::create_directories(home + "/node_modules");
            std::filesystem::create_directory_symlink(RUNNER_DIR,
                                                      home + "/node_modules/dtwin-model-ig-runner");
        });
        for (int i = 0; i < nhosts; i++)
            ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
        for (int i = 0; i < nhosts; i++)
            ASSERT_EQ(vesk(i, {"join"}).exit_code, 0);
        ASSERT_TRUE(active(0, nhosts, 180s));
        ASSERT_TRUE(placed(0));
    }
    // What the node processes of host i traced (in their own directories).
    std::string worker_trace(int i) { return twin_workers::traces(homes[i]); }
    bool worker_trace_has(int i, const std::string& text, std::chrono::milliseconds limit) {
        return wait_for([&] { return worker_trace(i).find(text) != std::string::npos; }, limit);
    }
    // A model started through the tool (a store that has just placed its partitions may still refuse the
    // model's objects for a moment).
    void start_pump() {
        const std::string model = scratch + "/pump.js";
        std::ofstream(model) << kPump;
        vesk::testnet::RunResult r;
        ASSERT_TRUE(wait_for(
            [&] {
                r = vesk(0, {"start_ig", "node", "pump", model});
                return r.output.find("Invocation grid started with id = ") != std::string::npos;
            },
            120s))
            << r.output << traces();
    }
    vesk::testnet::RunResult host_prog(int i, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[i], NSHIM_TEST_HOST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return net->host(i).run(argv, 300s);
    }
    std::string traces() {
        std::string s;
        for (size_t i = 0; i < homes.size(); i++)
            s += "\n=== host " + std::to_string(i) + "\n" + trace_tail(int(i), 8000) + "\n=== its workers\n" +
                 worker_trace(int(i)).substr(0, 8000);
        return s;
    }
    std::string post(int i, const std::string& id, const std::string& msg) {
        return vesk(i, {"post_dt", "pump", id, msg}).output;
    }
};

TEST_F(VeskdRunner, NodeTwinsKeepTheirStateInOrderAcrossEvictions) {
    start_store();
    ASSERT_NO_FATAL_FAILURE(start_pump());
    vesk::testnet::RunResult r;
    const long worker_uid = twin_workers::uid_of("vesk");
    ASSERT_GT(worker_uid, 0) << "the worker user is made by scripts/setup.sh";
    const std::string uid = std::to_string(worker_uid);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(wait_for([&] { return runners_of(homes[i]).size() == 1; }, 180s)) << i << traces();
        ASSERT_TRUE(worker_trace_has(i, "vesk_node_ig_wkr: msg = model pump loaded from", 180s))
            << i << traces();
        // Every id of the node process is the worker user's, none of its groups is root's.
        const int pid = runners_of(homes[i]).at(0);
        EXPECT_EQ(twin_workers::status_line(pid, "Uid:"), uid + " " + uid + " " + uid + " " + uid) << i;
        const std::string groups = " " + twin_workers::status_line(pid, "Groups:") + " ";
        EXPECT_EQ(groups.find(" 0 "), std::string::npos) << groups;
        EXPECT_EQ(twin_workers::status_line(pid, "Gid:").rfind("0 ", 0), std::string::npos);
        // It runs in its own directory, where its model is; the installation's directory got none.
        const std::vector<std::string> dirs = twin_workers::dirs(homes[i]);
        ASSERT_EQ(dirs.size(), 1u) << i;
        EXPECT_EQ(real_path("/proc/" + std::to_string(pid) + "/cwd") + "/", real_path(dirs[0]) + "/") << i;
        const std::vector<std::string> models = twin_workers::model_dirs(homes[i]);
        ASSERT_EQ(models.size(), 1u) << i;
        EXPECT_NE(slurp(models[0] + "pump.js").find("module.exports"), std::string::npos) << i;
        EXPECT_FALSE(std::filesystem::exists(homes[i] + "/node_DT_models")) << i;
    }
    // The model's code cannot write the daemon's files (its trace, its parameters), and runs with a home of
    // its own.
    for (const char* file : {"/vesk_tlog0.txt", "/vesk_params.txt"}) {
        const std::string out = post(1, "probe1", std::string("probe:") + homes[0] + file);
        ASSERT_NE(out.find("Message sent to digital twin."), std::string::npos) << out << traces();
        r = host_prog(1, {"get", "pump", "probe1"});
        EXPECT_NE(r.output.find("\"probe\":\"EACCES\",\"uid\":" + uid + ",\"home\":\""), std::string::npos)
            << file << r.output;
        EXPECT_NE(r.output.find("/ig_workers/"), std::string::npos) << r.output;
    }

    // Three instances, messages interleaved and posted from every host.
    const int n = 8;
    for (int k = 1; k <= n; k++)
        for (const char* id : {"i1", "i2", "i3"}) {
            const std::string out = post(k % 3, id, std::string(id) + "-m" + std::to_string(k));
            ASSERT_NE(out.find("Message sent to digital twin."), std::string::npos) << out << traces();
        }
    for (const char* id : {"i1", "i2", "i3"}) {
        std::string seen;
        for (int k = 1; k <= n; k++)
            seen += std::string(k > 1 ? "," : "") + "\"" + id + "-m" + std::to_string(k) + "\"";
        r = host_prog(1, {"get", "pump", id});
        EXPECT_NE(r.output.find("{\"count\":" + std::to_string(n) + ",\"seen\":[" + seen + "]}"),
                  std::string::npos)
            << r.output;
    }
    // With no memory for states, instances were dropped and read back from the store.
    std::string all;
    for (int i = 0; i < 3; i++)
        all += worker_trace(i);
    EXPECT_GE(count(all, "vesk_node_ig_wkr: msg = reloaded pump i"), 1u) << traces();

    // A message the model refuses reaches the poster as a delivery error and changes no state.
    std::string out = post(2, "i1", "fail");
    EXPECT_NE(out.find("Error: receiving digital twin has error on message delivery"), std::string::npos)
        << out;
    // A twin's message to another twin.
    out = post(0, "i2", "fwd:i9");
    ASSERT_NE(out.find("Message sent to digital twin."), std::string::npos) << out;
    EXPECT_TRUE(wait_for(
        [&] {
            return host_prog(0, {"get", "pump", "i9"}).output.find("\"seen\":[\"from-i2\"]") !=
                   std::string::npos;
        },
        60s))
        << traces();
    r = host_prog(2, {"get", "pump", "i1"});
    EXPECT_NE(r.output.find("{\"count\":" + std::to_string(n) + ","), std::string::npos) << r.output;

    // Twin statistics gathered from the grid's workers and stored.
    r = host_prog(2, {"stats", "pump"});
    EXPECT_NE(r.output.find("STATS 1\n"), std::string::npos) << r.output << traces();
    EXPECT_NE(r.output.find(R"(DOC {"name":"pump","status":"Running")"), std::string::npos) << r.output;

    r = vesk(0, {"stop_ig", "all"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(wait_for([&] { return runners_of(homes[i]).empty(); }, 120s)) << i << traces();
}

// A daemon running as root starts no node process when its worker user does not exist: it says why rather
// than run the model's code as root.
TEST_F(VeskdRunner, NoWorkerUserStartsNoNodeAsRoot) {
    start_store(1, "worker_user       no-such-user-h39\n");
    ASSERT_NO_FATAL_FAILURE(start_pump());
    EXPECT_TRUE(trace_has(0,
                          "worker user 'no-such-user-h39' does not exist; the daemon runs as root and does "
                          "not run Node.js invocation grid",
                          120s))
        << traces();
    EXPECT_TRUE(runners_of(homes[0]).empty());
    EXPECT_TRUE(twin_workers::dirs(homes[0]).empty());
    EXPECT_EQ(vesk(0, {"stop_ig", "all"}).exit_code, 0);
}

} // namespace

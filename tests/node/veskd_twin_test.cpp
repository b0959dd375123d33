// Digital twins across daemons: three daemons in test hosts of their own, each with the shim's C test host
// installed as its "node". `vesk start_ig node` starts one worker on every host, which writes the model
// file and hosts a counting twin; `vesk post_dt` messages reach each instance in order with its state kept
// in the store, and with a memory bound of 0 the instances are dropped and reloaded from their stored
// state; a failed delivery reaches the poster; twin statistics are stored; a model named "../x", a zip
// archive whose entries climb out of the model directory, and a model stored by a plain client are refused.
// The daemons run as root, so their workers run as the installation's worker user in directories of their
// own, where the model files and the workers' traces are.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <map>

#include "../server/veskd_test_util.h"
#include "twin_worker_util.h"

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;

struct VeskdTwin : testing::Test, GroupNet {
    std::vector<std::string> installed; // each host's "node"
    std::string scratch;

    void SetUp() override {
        VESK_REQUIRE_NETNS();
        char tmpl[] = "/tmp/veskd_twin_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        scratch = tmpl;
    }
    void TearDown() override {
        stop_all(HasFailure());
        for (const std::string& p : installed)
            for (auto [pid, ppid] : processes_of(p))
                kill(pid, SIGKILL);
        if (!scratch.empty())
            std::filesystem::remove_all(scratch);
    }
    void start_store(int nhosts = 3) {
        start(false, nhosts, [this](int, const std::string& home) {
            twin_workers::open_to_workers(home);
            std::ofstream(home + "/vesk_params.txt", std::ios::app) << "net_perf_factor   25\n";
            const std::string to = home + "/node";
            std::ifstream src(NSHIM_TEST_HOST_PATH, std::ios::binary);
            std::ofstream(to, std::ios::binary) << src.rdbuf();
            chmod(to.c_str(), 0755);
            std::filesystem::create_directories(home + "/node_modules/dtwin-model-ig-runner");
            std::ofstream(home + "/node_modules/dtwin-model-ig-runner/index.js") << "\n";
            installed.push_back(real_path(to));
        });
        for (int i = 0; i < nhosts; i++)
            ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
        for (int i = 0; i < nhosts; i++)
            ASSERT_EQ(vesk(i, {"join"}).exit_code, 0);
        ASSERT_TRUE(active(0, nhosts, 180s));
        ASSERT_TRUE(placed(0));
    }
    vesk::testnet::RunResult host_prog(int i, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[i], NSHIM_TEST_HOST_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return net->host(i).run(argv, 120s);
    }
    // What the test hosts of every host wrote.
    std::string host_logs() {
        std::string all;
        for (const std::string& h : homes)
            for (const std::string& dir : twin_workers::model_dirs(h))
                for (const std::string& n : twin_workers::entries(dir))
                    if (n.rfind("host_", 0) == 0)
                        all += slurp(dir + n);
        return all;
    }
    std::string traces() {
        std::string s;
        for (size_t i = 0; i < homes.size(); i++)
            s += "\n=== host " + std::to_string(i) + "\n" + trace_tail(int(i), 8000) + "\n=== its workers\n" +
                 twin_workers::traces(homes[i]).substr(0, 8000);
        return s;
    }
    std::string write_file(const std::string& name, const std::string& text) {
        const std::string path = scratch + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
};

TEST_F(VeskdTwin, TwinsGetTheirMessagesInOrderWithStoredStateAcrossEvictions) {
    start_store();
    const std::string model = write_file("pump.js", "// maxmem=0: every recorded state drops the others\n");
    vesk::testnet::RunResult r = vesk(0, {"start_ig", "node", "pump", model});
    ASSERT_NE(r.output.find("Invocation grid started with id = "), std::string::npos) << r.output << traces();
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(wait_for([&] { return processes_of(installed[i]).size() == 1; }, 180s)) << i << traces();
        ASSERT_TRUE(wait_for(
            [&] {
                const std::vector<std::string> dirs = twin_workers::model_dirs(homes[i]);
                return dirs.size() == 1 && slurp(dirs[0] + "pump.js").find("maxmem=0") != std::string::npos;
            },
            60s));
    }
    ASSERT_TRUE(wait_for([&] { return count(host_logs(), "READY pump") == 3; }, 120s))
        << host_logs() << traces();

    // Four instances (at least two of them on one host, whichever hosts master their keys), messages in
    // turn, posted from every host: with the bound at 0 each recorded state drops the other instances of
    // its worker, which are reloaded from their stored state at their next message.
    const std::vector<std::string> ids = {"i1", "i2", "i3", "i4"};
    for (int k = 1; k <= 3; k++)
        for (const std::string& id : ids) {
            r = vesk(k % 3, {"post_dt", "pump", id, id + "-m" + std::to_string(k)});
            ASSERT_NE(r.output.find("Message sent to digital twin."), std::string::npos)
                << r.output << traces();
        }
    for (const std::string& id : ids) {
        r = host_prog(1, {"get", "pump", id});
        EXPECT_NE(r.output.find(" count=3 seen=" + id + "-m1," + id + "-m2," + id + "-m3\n"),
                  std::string::npos)
            << r.output << host_logs();
    }
    const std::string logs = host_logs();
    for (const std::string& id : ids)
        EXPECT_EQ(count(logs, "CREATE " + id + " "), 1u) << logs;
    EXPECT_GE(count(logs, "LOAD i"), 1u) << logs;
    EXPECT_GE(count(logs, "DROP i"), 1u) << logs;

    // A message the twin fails reaches the poster as a delivery error, and changes no state.
    r = vesk(2, {"post_dt", "pump", "i1", "fail"});
    EXPECT_NE(r.output.find("Error: receiving digital twin has error on message delivery"), std::string::npos)
        << r.output;
    // A twin sends a message to another twin through its slot's sender.
    r = vesk(0, {"post_dt", "pump", "i1", "fwd:i5"});
    ASSERT_NE(r.output.find("Message sent to digital twin."), std::string::npos) << r.output;
    EXPECT_TRUE(wait_for(
        [&] {
            return host_prog(0, {"get", "pump", "i5"}).output.find("seen=from-i1") != std::string::npos;
        },
        60s))
        << host_logs() << traces();
    r = host_prog(1, {"get", "pump", "i1"});
    EXPECT_NE(r.output.find(" count=4 "), std::string::npos) << r.output;

    // Twin statistics: gathered from the grid's workers and stored as a document.
    // (A plain client of the shim ends when its main does: the exit code is the program's, not a timeout's.)
    r = host_prog(2, {"stats", "pump"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("STATS 1\n"), std::string::npos) << r.output << traces();
    EXPECT_NE(r.output.find(R"(DOC {"name":"pump","status":"Running")"), std::string::npos) << r.output;

    // stop_ig ends every worker.
    r = vesk(0, {"stop_ig", "all"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(wait_for([&] { return processes_of(installed[i]).empty(); }, 120s)) << i << traces();
}

// This host's twin counts as the host answers them: "DTSTATS <rc> <objects> <bytes>".
struct DtStats {
    int rc = 0;
    unsigned long long objs = 0, bytes = 0;
};
DtStats parse_dtstats(const std::string& out) {
    DtStats d;
    const size_t at = out.find("DTSTATS ");
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at, "DTSTATS %d %llu %llu", &d.rc, &d.objs, &d.bytes) != 3)
        d.rc = INT_MIN;
    return d;
}

// Every host counts the twin instances in the partitions it masters: after the counting period each host
// answers its own share, and the shares add up to the instances stored and their bytes. The statistics
// document takes its instance count from these counts, so an instance state removed from the store no
// longer counts although its worker created it.
TEST_F(VeskdTwin, HostsCountTheTwinInstancesTheyMaster) {
    start_store();
    const std::string model = write_file("meter.js", "// a model\n");
    vesk::testnet::RunResult r = vesk(0, {"start_ig", "node", "meter", model});
    ASSERT_NE(r.output.find("Invocation grid started with id = "), std::string::npos) << r.output << traces();
    ASSERT_TRUE(wait_for([&] { return count(host_logs(), "READY meter") == 3; }, 180s))
        << host_logs() << traces();
    // A host counts the instances of the partitions it masters: while the joins still move partitions, its
    // count may rightly change from one counting to the next.
    ASSERT_TRUE(balanced()) << traces();

    // Nine instances of different state sizes, spread over the hosts by their keys' partitions.
    std::vector<std::string> ids;
    for (int i = 1; i <= 9; i++) {
        ids.push_back("m" + std::to_string(i));
        r = vesk(i % 3, {"post_dt", "meter", ids.back(), std::string(size_t(i) * 11, 'a' + char(i))});
        ASSERT_NE(r.output.find("Message sent to digital twin."), std::string::npos) << r.output << traces();
    }
    unsigned long long want_bytes = 0;
    std::map<std::string, unsigned long long> len_of;
    for (const std::string& id : ids) {
        r = host_prog(0, {"get", "meter", id});
        unsigned long long n = 0;
        const size_t at = r.output.find("LEN ");
        ASSERT_NE(at, std::string::npos) << id << ": " << r.output;
        n = std::stoull(r.output.substr(at + 4));
        len_of[id] = n;
        want_bytes += n;
    }

    std::string seen;
    auto shares_add_up = [&](unsigned long long objs, unsigned long long bytes) {
        unsigned long long sum_objs = 0, sum_bytes = 0;
        seen.clear();
        for (int i = 0; i < 3; i++) {
            const DtStats d = parse_dtstats(host_prog(i, {"dtstats", "meter"}).output);
            seen += "host " + std::to_string(i) + ": " + std::to_string(d.rc) + " " + std::to_string(d.objs) +
                    " " + std::to_string(d.bytes) + "\n";
            if (d.rc != 1 || d.objs > objs)
                return false;
            sum_objs += d.objs;
            sum_bytes += d.bytes;
        }
        return sum_objs == objs && sum_bytes == bytes;
    };
    // The hosts count every ten seconds.
    EXPECT_TRUE(wait_for([&] { return shares_add_up(9, want_bytes); }, 120s)) << seen << traces();

    // An instance whose state is removed from the store is no longer counted by the host that mastered it.
    r = host_prog(1, {"rm", "meter", "m9"});
    ASSERT_NE(r.output.find("RM 1\n"), std::string::npos) << r.output;
    EXPECT_TRUE(wait_for([&] { return shares_add_up(8, want_bytes - len_of["m9"]); }, 120s))
        << seen << traces();

    // The statistics document takes the instances and their bytes from the hosts' counts: the document built
    // between two readings of the counts that both add up (the counts held meanwhile) holds their eight.
    std::string doc;
    EXPECT_TRUE(wait_for(
        [&] {
            if (!shares_add_up(8, want_bytes - len_of["m9"]))
                return false;
            doc = host_prog(2, {"stats", "meter"}).output;
            return shares_add_up(8, want_bytes - len_of["m9"]);
        },
        120s))
        << seen << traces();
    EXPECT_NE(doc.find("STATS 1\n"), std::string::npos) << doc << traces();
    EXPECT_NE(doc.find(R"("totalInstances":8,)"), std::string::npos) << doc << seen << traces();

    // An application without a twin grid on these hosts has no statistics.
    const DtStats none = parse_dtstats(host_prog(0, {"dtstats", "nomodel"}).output);
    EXPECT_EQ(none.rc, -109);
    r = vesk(0, {"stop_ig", "all"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

// The diagnostics of the grid helpers against a real daemon: the web connector's message queue goes through
// its whole round; the status query's invocation carries its widget query as parameter bytes behind the
// request, which the server invocation grid evaluates: over a store without status trackers nothing succeeds
// (-4, "no query results"); over 25 trackers each one is a success and the query's table counts them all.
TEST_F(VeskdTwin, DiagnosticsAgainstOneHost) {
    start_store(1);
    vesk::testnet::RunResult r = host_prog(0, {"testmsgq"});
    EXPECT_NE(r.output.find("TESTMSGQ 1\n"), std::string::npos) << r.output << traces();
    // A second round starts from a queue left by the first.
    r = host_prog(0, {"testmsgq"});
    EXPECT_NE(r.output.find("TESTMSGQ 1\n"), std::string::npos) << r.output << traces();
    EXPECT_TRUE(trace_has(0, "Enqueue first msg...")) << traces();
    r = host_prog(0, {"testquery"});
    EXPECT_NE(r.output.find("Start server pmi for query 4 app_id "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Invoke results: 0 successful, 0 failed\nno query results\n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("TESTQUERY -4\n"), std::string::npos) << r.output << traces();
    r = host_prog(0, {"trackers", "25"});
    ASSERT_EQ(r.output, "TRACKERS 25\n");
    r = host_prog(0, {"testquery"});
    EXPECT_NE(r.output.find("Invoke results: 25 successful, 0 failed\n"), std::string::npos)
        << r.output << traces();
    EXPECT_NE(r.output.find("Query results: {"), std::string::npos) << r.output;
    const size_t total = r.output.find("\"rowTotal\":");
    ASSERT_NE(total, std::string::npos) << r.output;
    EXPECT_EQ(std::atol(r.output.c_str() + total + 11), 25) << r.output;
    EXPECT_NE(r.output.find("TESTQUERY 1\n"), std::string::npos) << r.output << traces();
}

TEST_F(VeskdTwin, UnsafeModelsAreRefused) {
    start_store();
    const std::string js = write_file("x.js", "// a model\n");
    // A model name that would climb out of the model directory never reaches the store.
    vesk::testnet::RunResult r = vesk(0, {"start_ig", "node", "../x", js});
    EXPECT_NE(r.output.find("Error: An invalid argument for this command was entered."), std::string::npos)
        << r.output;
    // Bad model files and messages are refused with their own error lines.
    const std::string txt = write_file("m.txt", "// not a model file name\n");
    struct Case {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"start_ig", "node", "m", txt},
         "Error: unsupported file type or read error; file must be .js or .zip; user supplied "},
        {{"start_ig", "node", "m", scratch + "/missing.js"}, "Error: specified file not found: "},
        {{"post_dt", "m", "i1", std::string(5000, 'x')},
         "Error: An invalid argument for this command was entered."},
    };
    for (const Case& c : cases) {
        r = vesk(2, c.args);
        EXPECT_EQ(r.exit_code, 0) << c.line;
        EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
    }
    // A plain client (without the management ticket) cannot store a model and grid.
    r = host_prog(1, {"start", "rogue", js});
    EXPECT_NE(r.output.find("START -5\n"), std::string::npos) << r.output << traces();
    r = vesk(1, {"show_ig"});
    EXPECT_NE(r.output.find("No invocation grids found"), std::string::npos) << r.output;

    // A zip whose main file is in place but whose other entry climbs out: the workers refuse to unpack it
    // and nothing lands outside the model directory.
    const std::string zip = scratch + "/zs.zip";
    const std::string py =
        "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\nz.writestr('zs.js','// zs\\n')\n"
        "z.writestr('../evil.js','// evil\\n')\nz.close()\n";
    const std::string pyfile = write_file("mk.py", py);
    ASSERT_EQ(std::system(("python3 " + pyfile + " " + zip).c_str()), 0);
    r = vesk(0, {"start_ig", "node", "zs", zip});
    ASSERT_NE(r.output.find("Invocation grid started with id = "), std::string::npos) << r.output;
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(wait_for(
            [&] {
                return twin_workers::traces(homes[i]).find(
                           "vesk_node_ig_wkr: failed to unzip JavaScript files") != std::string::npos;
            },
            180s))
            << i << traces();
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(std::filesystem::exists(homes[i] + "/evil.js")) << i;
        for (const std::string& d : twin_workers::dirs(homes[i]))
            EXPECT_FALSE(std::filesystem::exists(d + "evil.js")) << d;
    }
    r = vesk(0, {"stop_ig", "all"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
}

} // namespace

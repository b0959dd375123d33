// Data sets through the real client library against one and three daemons in test hosts of their own: list
// data sets (chunks with repeated keys) and block data sets (puts, inserts, updates of several records,
// locking updates, removals) driven by random operations and compared against the client's model by key
// lists and key data, whole and in small answers that resume; malformed chunks and reads get error replies
// and leave the set as it was. The client program (veskd_dsclient) runs inside the hosts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "veskd_test_util.h"

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;

struct VeskdDataset : testing::Test, GroupNet {
    std::vector<std::pair<int, std::string>> lists_;  // list data sets made: id and partition
    std::vector<std::pair<int, std::string>> blocks_; // block data sets made: id and partition
    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override { stop_all(); }

    vesk::testnet::RunResult dsclient(int i, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[i], VESKD_DSCLIENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return net->host(i).run(argv, 600s);
    }
    // Starts n daemons, joins them and waits until every partition has a master. The hosts allow 40 missed
    // heartbeats: a daemon stalled by other work on the machine is not taken for failed.
    void start_store(int n) {
        start(false, n, [](int, const std::string& home) {
            std::ofstream(home + "/vesk_params.txt", std::ios::app) << "net_perf_factor   25\n";
        });
        for (int i = 0; i < n; i++)
            ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
        for (int i = 0; i < n; i++)
            ASSERT_EQ(vesk(i, {"join"}).exit_code, 0);
        ASSERT_TRUE(placed(0, 180s)) << vesk(0, {"query", "all"}).output;
    }
    std::string traces() {
        std::string s;
        for (size_t i = 0; i < homes.size(); i++) {
            const std::string t = trace(int(i));
            s += "\n=== host " + std::to_string(i) + "\n" + t.substr(t.size() > 20000 ? t.size() - 20000 : 0);
        }
        return s;
    }
    std::string model_file(int dsid) const { return net->tmpdir() + "/blocks-" + std::to_string(dsid); }
    static int keys_of(const std::string& out) { return out.size() > 3 ? std::atoi(out.c_str() + 3) : -1; }
    // Every kind of data set from each client host, in partitions spread over the store.
    void run_all(const std::vector<int>& hosts) {
        int dsid = 1;
        for (int h : hosts) {
            for (const char* part : {"7", "519", "1000"}) {
                lists_.push_back({dsid, part});
                vesk::testnet::RunResult r =
                    dsclient(h, {"list", std::to_string(dsid++), part, "40", std::to_string(dsid)});
                EXPECT_EQ(r.output.rfind("OK ", 0), 0u)
                    << "list host " << h << " part " << part << " " << r.output << traces();
                EXPECT_GT(keys_of(r.output), 100) << r.output;
                blocks_.push_back({dsid, part});
                r = dsclient(h, {"blocks", std::to_string(dsid), part, "400", std::to_string(dsid + 1),
                                 model_file(dsid)});
                ++dsid;
                EXPECT_EQ(r.output.rfind("OK ", 0), 0u)
                    << "blocks host " << h << " part " << part << " " << r.output << traces();
                EXPECT_GT(keys_of(r.output), 20) << r.output;
            }
            vesk::testnet::RunResult r = dsclient(h, {"bad", std::to_string(dsid++), "33"});
            EXPECT_EQ(r.output, "OK 1\n") << r.output << traces();
        }
    }
};

TEST_F(VeskdDataset, OneHost) {
    start_store(1);
    run_all({0});
    // Keys that leave their partition to the server land in the partitions of the host that took them.
    vesk::testnet::RunResult r = dsclient(0, {"place", net->host(0).addr(), "1"});
    EXPECT_EQ(r.output, "OK 2048\n") << r.output << traces();
}

// A local client takes key lists and key data through shared-memory segments mapped from /dev/shm and
// releases them (gone afterwards); a segment is released only for the client it was made for: another
// user's release, and another process's, are refused and the segment stays.
TEST_F(VeskdDataset, SharedMemoryResults) {
    start_store(1);
    vesk::testnet::RunResult r = dsclient(0, {"shm", "900", "21"});
    ASSERT_NE(r.output.find("OK shm\n"), std::string::npos) << r.output << traces();
    char upper[32] = {}, lower[32] = {};
    unsigned host = 0, size = 0;
    ASSERT_EQ(std::sscanf(r.output.c_str(), "SEG %31s %31s %u %u", upper, lower, &host, &size), 4)
        << r.output;
    const std::string seg = std::string("/dev/shm/vesk_") + upper + lower;
    struct Unlink {
        std::string path;
        ~Unlink() { unlink(path.c_str()); }
    } cleanup{seg};
    ASSERT_EQ(access(seg.c_str(), F_OK), 0) << seg;
    const std::vector<std::string> release = {"release", upper, lower, std::to_string(host),
                                              std::to_string(size)};
    // Another user: the daemon's home must be readable to it.
    chmod(net->tmpdir().c_str(), 0755);
    chmod(homes[0].c_str(), 0755);
    std::vector<std::string> argv = {"setpriv", "--reuid=65534",         "--regid=65534",    "--clear-groups",
                                     "env",     "VESK_HOME=" + homes[0], VESKD_DSCLIENT_PATH};
    argv.insert(argv.end(), release.begin(), release.end());
    r = net->host(0).run(argv, 120s);
    // (The other user may not write the daemon's trace file: the client library says so first.)
    EXPECT_NE(r.output.find("REFUSED"), std::string::npos) << r.output << traces();
    EXPECT_EQ(r.output.find("RELEASED"), std::string::npos) << r.output;
    EXPECT_EQ(access(seg.c_str(), F_OK), 0) << "another user's release removed the segment";
    r = dsclient(0, release);
    EXPECT_EQ(r.output.rfind("REFUSED", 0), 0u) << r.output;
    EXPECT_EQ(access(seg.c_str(), F_OK), 0) << "another process's release removed the segment";
}

// The tool's namespace, client and data-set commands against a store that holds cached data sets.
TEST_F(VeskdDataset, ToolCommands) {
    start_store(1);
    vesk::testnet::RunResult r = vesk(0, {"show_ds"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("0 HDFS cached data sets found"), std::string::npos) << r.output;
    r = vesk(0, {"remove_ds", "all"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("Remove all datasets."), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Removing"), std::string::npos) << r.output;
    r = dsclient(0, {"hdsk", "1001", "0", "3"});
    ASSERT_EQ(r.output, "OK 3\n") << r.output << traces();
    r = vesk(0, {"show_ds"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("3 HDFS cached data sets found"), std::string::npos) << r.output;
    for (const char* id : {"1001", "1002", "1003"})
        EXPECT_NE(r.output.find(std::string("\tDataset ID:     ") + id + " -- Name: (NOT FOUND)"),
                  std::string::npos)
            << r.output;
    r = vesk(0, {"remove_ds", "1002"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("Remove dataset 1002"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Removing dataset ID: 1002"), std::string::npos) << r.output;
    r = vesk(0, {"remove_ds", "999"});
    EXPECT_NE(r.output.find("Dataset 999 not found"), std::string::npos) << r.output;
    r = vesk(0, {"remove_ds", "x"});
    EXPECT_EQ(r.exit_code, 255) << r.output;
    EXPECT_NE(r.output.find("Error: An invalid argument for this command was entered."), std::string::npos);
    r = vesk(0, {"show_ds"});
    EXPECT_NE(r.output.find("2 HDFS cached data sets found"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("1002"), std::string::npos) << r.output;
    r = vesk(0, {"remove_ds", "all"});
    EXPECT_NE(r.output.find("Removing dataset ID: 1001"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Removing dataset ID: 1003"), std::string::npos) << r.output;
    EXPECT_NE(vesk(0, {"show_ds"}).output.find("0 HDFS cached data sets found"), std::string::npos);
    // Namespaces: the list with object counts comes from an invocation of the store's own workers; the
    // named namespace holds one object of 5 bytes. The store's own namespaces show only in the extended list.
    for (const char* cmd : {"show_ns", "show_ns_ext"}) {
        r = vesk(0, {cmd});
        EXPECT_EQ(r.exit_code, 0) << r.output << traces();
        EXPECT_NE(
            r.output.find("Namespace Id  Type      # Obj       Max. size     Min. size     Total Bytes    "
                          "Namespace Name"),
            std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find(
                      "  cache             1             5             5               5  'ds_tool_ns'\n"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("'__VESK_appname_store_clear'") != std::string::npos,
                  std::string(cmd) == "show_ns_ext")
            << r.output;
    }
    // No remote client is connected.
    r = vesk(0, {"show_clients"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("# remote clients:"), std::string::npos) << r.output;
}

TEST_F(VeskdDataset, ThreeHosts) {
    start_store(3);
    run_all({0, 2});
    // Partition selection maps hand out the partitions their host masters, in turn; after a host leaves,
    // the partitions that moved here are handed out too, and none that left. Both checks compare with the
    // management library's map of masters, which holds only once the joins' balancing has ended (on a busy
    // machine it may still move partitions after the writes).
    ASSERT_TRUE(balanced()) << traces();
    for (int h : {0, 1, 2}) {
        vesk::testnet::RunResult r = dsclient(h, {"kcm", "7", net->host(h).addr()});
        EXPECT_EQ(r.output.rfind("OK ", 0), 0u) << "host " << h << " " << r.output;
        // Keys that leave their partition to the server land in the partitions of the host that took them.
        // A run that met a late balancing move is run again with other keys.
        r = dsclient(h, {"place", net->host(h).addr(), std::to_string(h)});
        for (int again = 1; again <= 5 && r.output.rfind("MOVED", 0) == 0; again++)
            r = dsclient(h, {"place", net->host(h).addr(), std::to_string(h + 3 * again)});
        EXPECT_EQ(r.output.rfind("OK ", 0), 0u) << "host " << h << " " << r.output;
    }
    ASSERT_EQ(vesk(2, {"leave_wait"}).exit_code, 0);
    ASSERT_TRUE(placed(0, 180s));
    // The list data sets made before are whole at their partitions' masters after the move: tables built by
    // promoted replicas, or rebuilt from the chunks a state transfer brought.
    for (const auto& [dsid, part] : lists_) {
        vesk::testnet::RunResult r =
            dsclient(0, {"listcheck", std::to_string(dsid), part, "40", std::to_string(dsid + 1)});
        EXPECT_EQ(r.output.rfind("OK ", 0), 0u) << "list " << dsid << " part " << part << " " << r.output;
    }
    // So are the block data sets, compared with the model each run left.
    for (const auto& [dsid, part] : blocks_) {
        vesk::testnet::RunResult r =
            dsclient(0, {"blockscheck", std::to_string(dsid), part, model_file(dsid)});
        EXPECT_EQ(r.output.rfind("OK ", 0), 0u) << "blocks " << dsid << " part " << part << " " << r.output;
    }
    for (int h : {0, 1}) {
        vesk::testnet::RunResult r;
        // The map follows placement as it settles: asked again until the hosts' maps agree with it.
        EXPECT_TRUE(wait_for(
            [&] {
                return (r = dsclient(h, {"kcm", "7", net->host(h).addr(), "moved"})).output.rfind("OK ", 0) ==
                       0;
            },
            120s))
            << "host " << h << " " << r.output;
    }
}

} // namespace

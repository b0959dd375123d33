// The compatibility ladder of parameter synchronisation on one host's state: the switches of the peer
// transport and of server management follow the lowest build that the group's status names, down when an
// older host appears and back up when it is gone, except for the rung that has no way back and the rungs
// that are undone once in the life of the process. The rungs keep process-wide marks, so the whole history
// runs in one test, step by step.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "../harness/temp_dir.h"
#include "server/mgt_svr_cliinfo.h"
#include "server/mgt_svr_memb.h"
#include "server/mgt_svr_req.h"
#include "store/stor.h"

namespace {

std::string trace_dir() {
    static vesk_test::TempDir dir("svrmgt_sync");
    static bool started = [] {
        Sys_util_init();
        Sys_trace_init(dir.slash().c_str(), SYS_TRACE_NAME, SYS_STATS_NAME, 0, 0);
        return true;
    }();
    (void)started;
    return dir.path();
}

std::string read_trace() {
    std::ifstream f(trace_dir() + "/" + SYS_TRACE_NAME + "0.txt");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

size_t count_of(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

struct Switches {
    UCHAR new_builds_only, old_group_compat, old_header;
    UCHAR chunking, contig, cslots;
};

TEST(SvrmgtSync, CompatibilityLadderFollowsTheLowestBuild) {
    trace_dir();
    SVRMGT_STATE* ps = new SVRMGT_STATE();
    Svrmgt_init_record(ps, 0, "/tmp/", 0);
    ps->plocal = Svrmgt_alloc_hsdescr(ps);
    Svrmgt_init_hsdescr(ps->plocal);
    ps->plocal->hstat.hinfo.host_id = 0x0A000001u;
    ps->plocal->hstat.hinfo.param_flags = MGTI_PFLAG_ENABLE_LORNOPT;
    Svrmgt_insert_host(ps, ps->plocal);
    PROT_STATE* prot = new PROT_STATE();
    prot->code = PROT_STATE_CODE;
    prot->chunking = prot->contig = prot->use_cslots = 1;
    ps->pprot = prot;

    auto run = [&](ULONG lowest) {
        ps->plast_glob->mtree_id = 5;
        ps->plast_glob->lowest_build = USHORT(lowest);
        Svrmgt_sync_params(ps);
        return Switches{ps->new_builds_only, ps->old_group_compat, ps->old_header,
                        prot->chunking,      prot->contig,         prot->use_cslots};
    };
    struct Step {
        const char* what;
        ULONG lowest;
        Switches want;
    };
    const Step steps[] = {
        // A host of build 300: old headers and allocation, no contiguous sending, no connection slots.
        {"300 joins", 300, {1, 0, 1, 1, 0, 0}},
        // ... and leaves: everything returns but the connection slots.
        {"300 leaves", 385, {1, 0, 0, 1, 1, 0}},
        // Builds 225 to 241 speak the old group format; at 237 and below chunking is off.
        {"230 joins", 230, {1, 1, 1, 0, 0, 0}},
        // At 226 and below the builds are no longer all new.
        {"220 joins", 220, {0, 1, 1, 0, 0, 0}},
        {"all current", 385, {1, 0, 0, 1, 1, 0}},
        // Chunking is switched back on once in the life of the process.
        {"230 joins again", 230, {1, 1, 1, 0, 0, 0}},
        {"all current again", 385, {1, 0, 0, 0, 1, 0}},
    };
    for (const Step& s : steps) {
        const Switches got = run(s.lowest);
        EXPECT_EQ(got.new_builds_only, s.want.new_builds_only) << s.what;
        EXPECT_EQ(got.old_group_compat, s.want.old_group_compat) << s.what;
        EXPECT_EQ(got.old_header, s.want.old_header) << s.what;
        EXPECT_EQ(got.chunking, s.want.chunking) << s.what;
        EXPECT_EQ(got.contig, s.want.contig) << s.what;
        EXPECT_EQ(got.cslots, s.want.cslots) << s.what;
        EXPECT_EQ(ps->lowest_ver, s.lowest) << s.what;
    }

    // Without contiguous allocation the rise above 309 leaves contiguous sending off.
    ps->contig_alloc = 0;
    run(300);
    EXPECT_EQ(run(385).contig, 0) << "contig_alloc off";

    // Before the first status of a host group the ladder does not move.
    ps->plast_glob->mtree_id = 0;
    ps->plast_glob->lowest_build = 200;
    Svrmgt_sync_params(ps);
    EXPECT_EQ(ps->lowest_ver, 385u);
    EXPECT_EQ(ps->new_builds_only, 1);

    const std::string t = read_trace();
    EXPECT_NE(t.find("Warning: detected remote host with lower build # (300); maintaining compatibility.\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("All hosts now reporting running at local host's current build (385)\n"),
              std::string::npos);
    EXPECT_EQ(count_of(t, "Tr [mgt-chk 2c] 385\n"), 1u) << t; // the chunking undo, once
    EXPECT_EQ(count_of(t, "Tr [mgt-chk 1g] 300\n"), 1u) << t; // each downward trace once per process
    EXPECT_EQ(t.find("Warning: detected remote host with lower build # (200)"), std::string::npos);
}

// Server management of an inactive host 10.0.0.1 with default parameters and its record under home (left
// allocated, like the tests' other states).
SVRMGT_STATE* inactive_host(const std::string& home) {
    SVRMGT_STATE* ps = new SVRMGT_STATE();
    Svrmgt_init_record(ps, 0, home.c_str(), 0);
    ps->plocal = Svrmgt_alloc_hsdescr(ps);
    Svrmgt_init_hsdescr(ps->plocal);
    MGTI_HOST_INFO& L = ps->plocal->hstat.hinfo;
    Params_init(&L);
    L.host_id = 0x0A000001u;
    L.status = SVRMGT_HOST_INACTIVE;
    Svrmgt_insert_host(ps, ps->plocal);
    return ps;
}

// The query index mode of a host whose parameters are taken from another host while the store has no
// members reaches the host's own store, not only its record: the store stops (or starts) indexing.
TEST(SvrmgtSync, QueryIndexModeFromAnotherHostReachesTheStore) {
    const std::string home = trace_dir() + "/";
    setenv("VESK_HOME", home.c_str(), 1);
    SVRMGT_STATE* ps = inactive_host(home);
    MGTI_HOST_INFO& L = ps->plocal->hstat.hinfo;
    ps->query_index_mode = 2;
    // The request service's store manager, as far as the mode goes.
    auto* stor = new STOR_MGT_STATE();
    stor->code = STOR_MGT_STATE_CODE;
    Spinlock_init(&stor->mgt_slock, 814, nullptr);
    stor->query_index_on = 1;
    ps->filt.pstormgt = stor;
    ps->filt_ok = 1;

    struct Step {
        UCHAR mode;
        bool no_memb;
        UCHAR on, do_index; // what the store does afterwards
    };
    const Step steps[] = {
        {0, true, 0, 0},  // no indexing
        {1, true, 1, 1},  // index values
        {0, false, 1, 1}, // the store has members: the record follows, the store keeps its mode
        {2, true, 1, 0},  // hashed properties
    };
    ULONG t = 1000;
    for (const Step& st : steps) {
        MGTI_HOST_INFO R = L;
        R.host_id = 0x0A000002u;
        R.mgt_time = R.update_time = ++t;
        R.query_index_mode = st.mode;
        Svrmgt_take_host_params(ps, R, "10.0.0.2", st.no_memb);
        EXPECT_EQ(L.query_index_mode, st.mode);
        EXPECT_EQ(stor->query_index_on, st.on) << int(st.mode);
        EXPECT_EQ(stor->query_hash_do_index, st.do_index) << int(st.mode);
    }
    ps->filt_ok = 0;
}

// The daemon's optimized key hashing reaches the in-process clients through their local client parameters:
// the switch is written into the client's half of the file, on and off again, from this host's start-up or
// run-time change and from another host's parameters; the rest of the file stays. A file that cannot be read
// is not made up from defaults.
TEST(SvrmgtSync, KeyHashingSwitchReachesTheLocalClientParameters) {
    const std::string home = trace_dir() + "/";
    setenv("VESK_HOME", home.c_str(), 1);
    const std::string file = home + "vesk_client_params.txt";
    auto read_file = [&] {
        std::ifstream f(file);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    };
    std::remove(file.c_str());
    Svrmgt_client_key_hashing(true);
    EXPECT_NE(read_trace().find("Tr [mgt-ika 2]\n"), std::string::npos);
    EXPECT_FALSE(std::ifstream(file).good());

    std::ofstream(file) << "max_lcl_retries   7\nnot_ready_timeout 90\n";
    Svrmgt_client_key_hashing(true);
    std::string t = read_file();
    EXPECT_NE(t.find("ignore_key_appid  1\n"), std::string::npos) << t;
    EXPECT_NE(t.find("max_lcl_retries   7\n"), std::string::npos) << t;
    EXPECT_NE(t.find("not_ready_timeout 90\n"), std::string::npos) << t;
    Svrmgt_client_key_hashing(false);
    t = read_file();
    EXPECT_EQ(t.find("ignore_key_appid"), std::string::npos) << t;
    EXPECT_NE(t.find("max_lcl_retries   7\n"), std::string::npos) << t;

    // Another host's parameters switch it on and off.
    SVRMGT_STATE* ps = inactive_host(home);
    MGTI_HOST_INFO& L = ps->plocal->hstat.hinfo;
    ULONG time = 2000;
    for (bool on : {true, false, true}) {
        MGTI_HOST_INFO R = L;
        R.host_id = 0x0A000002u;
        R.mgt_time = R.update_time = ++time;
        R.param_flags = UCHAR(on ? (L.param_flags | MGTI_PFLAG_IGNORE_KEY_APPID)
                                 : (L.param_flags & ~MGTI_PFLAG_IGNORE_KEY_APPID));
        Svrmgt_take_host_params(ps, R, "10.0.0.2", true);
        t = read_file();
        EXPECT_EQ(t.find("ignore_key_appid  1\n") != std::string::npos, on) << t;
    }

    // This host's own run-time change, on and off. The file is written once the state's lock is released: a
    // change waiting for the file (another writer holds it) has applied the record and let the lock go.
    for (bool on : {false, true}) {
        MGTI_HOST_INFO R = L;
        R.param_flags = UCHAR(on ? (L.param_flags | MGTI_PFLAG_IGNORE_KEY_APPID)
                                 : (L.param_flags & ~MGTI_PFLAG_IGNORE_KEY_APPID));
        std::unique_lock<std::mutex> writer(Svrmgt_cli_file_lock());
        std::thread change([&] { EXPECT_GE(Svrmgt_apply_local_hinfo(ps, &R).r, 1); });
        // Read without the state's lock: a change that held it while it waited for the file would leave a
        // reader that takes it spinning for good.
        auto applied = [&] {
            return ((__atomic_load_n(&L.param_flags, __ATOMIC_ACQUIRE) & MGTI_PFLAG_IGNORE_KEY_APPID) != 0) ==
                   on;
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!applied() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(applied()) << "the record was not applied while the file was busy";
        writer.unlock();
        change.join();
        t = read_file();
        EXPECT_EQ(t.find("ignore_key_appid  1\n") != std::string::npos, on) << t;
        EXPECT_NE(t.find("max_lcl_retries   7\n"), std::string::npos) << t;
    }
}

} // namespace

// Host parameters file: the record's wire layout, the file that Params_init + Params_write produce (key by
// key, in order), reading back corrected entries with their results, the write checks, atomic replacement
// and the installation directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/mgt_params.h"
#include "mgt_params_test_util.h"

namespace {

void put32(unsigned char* b, size_t off, uint32_t v) {
    std::memcpy(b + off, &v, 4);
}
void put16(unsigned char* b, size_t off, uint16_t v) {
    std::memcpy(b + off, &v, 2);
}

TEST(HostInfoLayout, DecodesHandWrittenBytes) {
    std::vector<unsigned char> b(2344, 0);
    put32(b.data(), 0, 0xC0000201);    // host_id 192.0.2.1
    put32(b.data(), 12, 0xE0000011);   // mcast_ip
    put32(b.data(), 24, 720);          // disc_port
    put16(b.data(), 32, 1);            // is_local
    b[35] = 1;                         // accept_secure
    put16(b.data(), 86, 385);          // build_number
    b[89] = 2;                         // query_index_mode
    put32(b.data(), 92, 0xFFFFFFFF);   // gateway_ip
    b[111] = 100;                      // net_perf_factor
    b[118] = 0x21;                     // param_flags
    put32(b.data(), 120, 2);           // num_if
    put32(b.data(), 124 + 4 * 253, 5); // extra_flags
    put32(b.data(), 1180, 0x018102F5); // server_version 5.15.2.385
    b[1195] = 90;                      // lock_timeout
    put32(b.data(), 1224, 1700000000); // update_time
    b[1229] = 3;                       // hash_tbl_factor
    put32(b.data(), 1232, 2);          // num_peers
    put32(b.data(), 1236 + 4, 0xC0000202);
    std::memcpy(b.data() + 2260, "siteA", 6);

    MGTI_HOST_INFO h;
    std::memcpy(&h, b.data(), sizeof(h));
    EXPECT_EQ(h.host_id, 0xC0000201u);
    EXPECT_EQ(h.mcast_ip, 0xE0000011u);
    EXPECT_EQ(h.disc_port, 720u);
    EXPECT_EQ(h.is_local, 1);
    EXPECT_EQ(h.accept_secure, 1);
    EXPECT_EQ(h.build_number, 385);
    EXPECT_EQ(h.query_index_mode, 2);
    EXPECT_EQ(h.gateway_ip, 0xFFFFFFFFu);
    EXPECT_EQ(h.net_perf_factor, 100);
    EXPECT_EQ(h.param_flags, 0x21);
    EXPECT_EQ(h.num_if, 2u);
    EXPECT_EQ(h.if_list[MGTI_EXTRA_FLAGS_INDEX], 5u);
    EXPECT_EQ(h.server_version, 0x018102F5u);
    EXPECT_EQ(h.lock_timeout, 90);
    EXPECT_EQ(h.update_time, 1700000000u);
    EXPECT_EQ(h.hash_tbl_factor, 3);
    EXPECT_EQ(h.num_peers, 2u);
    EXPECT_EQ(h.peers[1], 0xC0000202u);
    EXPECT_STREQ(h.lorn_local_name, "siteA");
}

const char DEFAULT_FILE[] = "update_time       0\n"
                            "mgt_time          0\n"
                            "net_interface     255.255.255.0\n"
                            "subnet_mask       255.255.255.0\n"
                            "use_multicast     1\n"
                            "mcast_ip          224.0.0.17\n"
                            "int_port          722\n"
                            "svr_port          721\n"
                            "mgt_port          720\n"
                            "store_weight      10\n"
                            "auto_join         0\n"
                            "startup_delay     5\n"
                            "query_index_mode  2\n"
                            "max_memory        0\n"
                            "max_cache         10000\n"
                            "net_perf_factor   100\n"
                            "auto_npf          0\n"
                            "hash_tbl_factor   1\n"
                            "lock_timeout      90\n"
                            "max_event_tries   0\n"
                            "factory_param     0\n"
                            "lru_threshold     100\n"
                            "repl_threshold    60\n"
                            "max_client_cache  100000\n"
                            "accept_secure     0\n"
                            "max_replicas      1\n"
                            "gateway_ip        255.255.255.255\n"
                            "secure_svr_port   724\n"
                            "secure_mgt_port   723\n"
                            "lorn_local_name   NULL\n";

using HostParams = ParamsHomeTest;

TEST_F(HostParams, InitAndWriteProduceTheDocumentedFile) {
    MGTI_HOST_INFO h;
    std::memset(&h, 0xAB, sizeof(h));
    Params_init(&h);
    EXPECT_EQ(h.num_objects, 0xABABABABu); // run-time statistics are left as they are
    EXPECT_EQ(h.server_version, 0xABABABABu);
    EXPECT_EQ(h.if_list[0], 0u);
    EXPECT_EQ(h.reserved36[10], 0);
    EXPECT_EQ(h.compat_version, 202);
    EXPECT_EQ(h.build_number, 385);

    ASSERT_EQ(Params_write(&h), 1);
    EXPECT_EQ(read_file(PARAMS_FNAME), DEFAULT_FILE);
    EXPECT_EQ(mode_of(PARAMS_FNAME), 0644u);
    EXPECT_EQ(other_files({PARAMS_FNAME}), ""); // no temporary file left behind
}

TEST_F(HostParams, SwitchesAndGroupHostsAreWrittenInOrder) {
    MGTI_HOST_INFO h;
    Params_init(&h);
    h.param_flags = MGTI_PFLAG_DISABLE_PERF_CTRS | MGTI_PFLAG_DISABLE_ALLCONTIG | MGTI_PFLAG_RESTART_ON_DELAY;
    h.if_list[MGTI_EXTRA_FLAGS_INDEX] = MGTI_XFLAG_DISABLE_PINGS | MGTI_XFLAG_ENABLE_NOWAIT;
    h.net_interface = 0xC0000217; // 192.0.2.23 is written as its network
    h.num_peers = 3;
    h.peers[0] = 0xC0000201;
    h.peers[1] = 0xC0000202;
    h.peers[2] = 0xC0000201; // a repeated address is written once
    std::strcpy(h.lorn_local_name, "siteA");
    ASSERT_EQ(Params_write(&h), 1);
    const std::string text = read_file(PARAMS_FNAME);
    const std::string expect_tail = "factory_param     0\n"
                                    "disable_perf_ctrs 1\n"
                                    "disable_allcontig 1\n"
                                    "enable_lornopt    0\n"
                                    "restart_on_delay  1\n"
                                    "disable_pings     1\n"
                                    "enable_nowait     1\n"
                                    "lru_threshold     100\n"
                                    "repl_threshold    60\n"
                                    "max_client_cache  100000\n"
                                    "accept_secure     0\n"
                                    "max_replicas      1\n"
                                    "gateway_ip        255.255.255.255\n"
                                    "secure_svr_port   724\n"
                                    "secure_mgt_port   723\n"
                                    "lorn_local_name   siteA\n"
                                    "group_host        192.0.2.1\n"
                                    "group_host        192.0.2.2\n";
    ASSERT_GE(text.size(), expect_tail.size());
    EXPECT_EQ(text.substr(text.size() - expect_tail.size()), expect_tail);
    EXPECT_NE(text.find("net_interface     192.0.2.0\n"), std::string::npos);

    // Reading back gives the same values for every keyed field.
    MGTI_HOST_INFO r;
    Params_init(&r);
    ASSERT_EQ(Params_read(&r), 1);
    EXPECT_EQ(r.param_flags, h.param_flags);
    EXPECT_EQ(r.if_list[MGTI_EXTRA_FLAGS_INDEX], h.if_list[MGTI_EXTRA_FLAGS_INDEX]);
    EXPECT_EQ(r.net_interface, 0xC0000200u);
    EXPECT_EQ(r.num_peers, 2u);
    EXPECT_EQ(r.peers[1], 0xC0000202u);
    EXPECT_STREQ(r.lorn_local_name, "siteA");
}

// The loopback address selects a one-host store by itself: written as its network (127.0.0.0 under a mask of
// 255.0.0.0) it would match no interface at the next start. Any other address is written as its network.
TEST_F(HostParams, LoopbackInterfaceIsWrittenWholeUnderAnyMask) {
    struct Case {
        ULONG net_interface, subnet_mask;
        const char* line;
        ULONG read_back;
    };
    const Case cases[] = {
        {0x7F000001u, 0xFF000000u, "net_interface     127.0.0.1\n", 0x7F000001u},
        {0x7F000001u, 0xFFFFFF00u, "net_interface     127.0.0.1\n", 0x7F000001u},
        {0x7F000002u, 0xFF000000u, "net_interface     127.0.0.0\n", 0x7F000000u},
        {0x0A010203u, 0xFF000000u, "net_interface     10.0.0.0\n", 0x0A000000u},
    };
    for (const Case& c : cases) {
        MGTI_HOST_INFO h;
        Params_init(&h);
        h.net_interface = c.net_interface;
        h.subnet_mask = c.subnet_mask;
        ASSERT_EQ(Params_write(&h), 1);
        EXPECT_NE(read_file(PARAMS_FNAME).find(c.line), std::string::npos) << c.line;
        MGTI_HOST_INFO r;
        Params_init(&r);
        ASSERT_EQ(Params_read(&r), 1);
        EXPECT_EQ(r.net_interface, c.read_back) << c.line;
    }
}

TEST_F(HostParams, EveryKeyedFieldRoundTrips) {
    MGTI_HOST_INFO h;
    std::memset(&h, 0, sizeof(h)); // Params_init leaves the run-time statistics as they are
    Params_init(&h);
    h.update_time = 1000;
    h.mgt_time = 2000;
    h.net_interface = 0x0A000000;
    h.subnet_mask = 0xFF000000;
    h.use_multicast = 0;
    h.mcast_ip = 0xE0000099;
    h.int_port = 1722;
    h.svr_port = 1721;
    h.disc_port = 1720;
    h.store_weight = 0xFFFFFFFF; // written as a signed decimal, read back as the same 32 bits
    h.auto_join = 1;
    h.startup_delay = 200;
    h.query_index_mode = 1;
    h.max_memory = 123456;
    h.max_cache = 777;
    h.net_perf_factor = 255;
    h.auto_npf = 1;
    h.hash_tbl_factor = 4;
    h.lock_timeout = 120;
    h.max_event_tries = 65535;
    h.factory_param = 42;
    h.param_flags = 0xFF;
    h.if_list[MGTI_EXTRA_FLAGS_INDEX] = 7;
    h.lru_threshold = 95;
    h.repl_threshold = 50;
    h.max_client_cache = 5;
    h.accept_secure = 1;
    h.max_replicas = 2;
    h.gateway_ip = 0xC0000264;
    h.ssl_svr_port = 2724;
    h.ssl_mgt_port = 2723;
    ASSERT_EQ(Params_write(&h), 1);

    MGTI_HOST_INFO r;
    std::memset(&r, 0, sizeof(r));
    Params_init(&r);
    ASSERT_EQ(Params_read(&r), 1);
    // Compare field by field through the whole record: only the fields without keys may differ.
    MGTI_HOST_INFO expect = h;
    const unsigned char* pr = reinterpret_cast<const unsigned char*>(&r);
    const unsigned char* pe = reinterpret_cast<const unsigned char*>(&expect);
    for (size_t i = 0; i < sizeof(r); i++)
        ASSERT_EQ(pr[i], pe[i]) << "first difference at byte offset " << i;
}

// One entry read into a record straight from Params_init.
struct EntryCase {
    std::string text;
    int result;
    std::function<void(const MGTI_HOST_INFO&)> check;
    const char* trace; // a trace line that must appear, or nullptr
};

TEST_F(HostParams, ReadCorrectsEntriesAsDocumented) {
    const EntryCase cases[] = {
        {"", 1, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.num_peers, 0u); }, nullptr},
        {"\n\n", 1, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.svr_port, 721u); }, nullptr},
        {"svr_port 0\n", -110, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.svr_port, 721u); },
         "Error reading parameters file entry svr_port\n"},
        {"int_port 0\n", -110, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.int_port, 722u); }, nullptr},
        {"mgt_port 0\n", -110, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.disc_port, 720u); }, nullptr},
        {"mgt_port 9720\n", 1, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.disc_port, 9720u); }, nullptr},
        {"startup_delay 300\n", 1, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.startup_delay, 255); }, nullptr},
        {"startup_delay -1\n", 1, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.startup_delay, 255); }, nullptr},
        {"lock_timeout 5\n", -110, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.lock_timeout, 10); },
         "Error reading parameters file entry lock_timeout (2)\n"},
        {"lock_timeout 121\n", -110, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.lock_timeout, 120); },
         nullptr},
        {"hash_tbl_factor 9\n", -110, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.hash_tbl_factor, 4); },
         nullptr},
        {"hash_tbl_factor 0\n", -110, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.hash_tbl_factor, 1); },
         "Error reading parameters file entry hash_tbl_factor (2)\n"},
        {"auto_join 2\n", -110, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.auto_join, 1); }, nullptr},
        {"query_index_mode 3\n", -110, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.query_index_mode, 2); },
         nullptr},
        {"net_perf_factor 256\n", -110, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.net_perf_factor, 255); },
         nullptr},
        {"auto_npf 5\n", -110, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.auto_npf, 0); }, nullptr},
        {"use_multicast 3\n", -110, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.use_multicast, 3); }, nullptr},
        {"mcast_ip 0.0.0.0\n", -110, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.mcast_ip, 0xE0000011u); },
         nullptr},
        {"subnet_mask 0.0.0.0\n", -110,
         [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.subnet_mask, 0xFFFFFF00u); }, nullptr},
        {"net_interface 0.0.0.0\n", -110,
         [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.net_interface, 0xFFFFFF00u); }, nullptr},
        {"net_interface somehost\n", 1,
         [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.net_interface, 0xFFFFFFFFu); }, nullptr},
        {"gateway_ip bogus\n", -110, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.gateway_ip, 0xFFFFFFFFu); },
         nullptr},
        {"gateway_ip 255.255.255.255\n", 1,
         [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.gateway_ip, 0xFFFFFFFFu); }, nullptr},
        {"disable_lstats 1\nenable_lornopt 0\n", 1,
         [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.param_flags, MGTI_PFLAG_DISABLE_LSTATS); }, nullptr},
        {"throttle_loadbal 7\n", -110,
         [](const MGTI_HOST_INFO& h) { EXPECT_TRUE(h.param_flags & MGTI_PFLAG_THROTTLE_LOADBAL); }, nullptr},
        {"enable_statslog 1\n", 1,
         [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.if_list[MGTI_EXTRA_FLAGS_INDEX], 2u); }, nullptr},
        {"max_event_tries 70000\n", 1,
         [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.max_event_tries, 70000 & 0xFFFF); }, nullptr},
        {"# remark line\n", 1, [](const MGTI_HOST_INFO&) {},
         "Error reading parameters file: ignoring unknown directive #\n"},
        {"Svr_port 99\n", 1, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.svr_port, 721u); }, nullptr},
        {"lonely\n", -110, [](const MGTI_HOST_INFO&) {}, "Missing tokens in parameters file entry\n"},
        {"lorn_local_name two words\n", 1,
         [](const MGTI_HOST_INFO& h) { EXPECT_STREQ(h.lorn_local_name, "two"); }, nullptr},
        {"lorn_local_name " + std::string(100, 'n') + "\n", 1,
         [](const MGTI_HOST_INFO& h) { EXPECT_EQ(std::string(h.lorn_local_name), std::string(79, 'n')); },
         nullptr},
        {"lorn_local_name\n", -110, [](const MGTI_HOST_INFO& h) { EXPECT_STREQ(h.lorn_local_name, "NULL"); },
         nullptr},
        {"gateway_ip 0.0.0.0\nsecure_svr_port 0\nsecure_mgt_port 0\n", 1,
         [](const MGTI_HOST_INFO& h) {
             EXPECT_EQ(h.ssl_svr_port, 724u);
             EXPECT_EQ(h.ssl_mgt_port, 723u);
         },
         "Illegal 0 value for secure_svr_port ignored"},
        {"secure_svr_port 0\n", -110, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.ssl_svr_port, 724u); },
         "Error reading parameters file entry secure_svr_port\n"},
        {"gateway_mgt_port 0\n", -110, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.ssl_mgt_port, 723u); },
         "Error reading parameters file entry secure_mgt_port\n"},
        {"gateway_port 999\n", 1, [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.ssl_svr_port, 999u); }, nullptr},
        {"update_time 4000000000\n", 1,
         [](const MGTI_HOST_INFO& h) { EXPECT_EQ(h.update_time, 4000000000u); },
         "Warning! System clocks are out of sync. (Parameters file entry update_time)\n"},
        {"group_host 192.0.2.7\ngroup_host 192.0.2.7\ngroup_host bogus\n", -110,
         [](const MGTI_HOST_INFO& h) {
             ASSERT_EQ(h.num_peers, 2u);
             EXPECT_EQ(h.peers[0], 0xC0000207u);
             EXPECT_EQ(h.peers[1], 0xFFFFFFFFu);
         },
         nullptr},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(PARAMS_FNAME, c.text);
        MGTI_HOST_INFO h;
        Params_init(&h);
        h.num_peers = 5; // a read starts the group hosts afresh
        testing::internal::CaptureStderr();
        const int r = Params_read(&h);
        const std::string traces = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result);
        c.check(h);
        if (c.trace != nullptr)
            EXPECT_NE(traces.find(c.trace), std::string::npos) << traces;
    }
}

TEST_F(HostParams, GroupHostListStopsAt256) {
    std::string text;
    for (int i = 0; i < 257; i++)
        text += "group_host 10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
    write_file(PARAMS_FNAME, text);
    MGTI_HOST_INFO h;
    Params_init(&h);
    EXPECT_EQ(Params_read(&h), -110);
    EXPECT_EQ(h.num_peers, 256u);
    EXPECT_EQ(h.peers[255], 0x0A0000FFu);
}

TEST_F(HostParams, ExtraFlagsOfAHostWith254InterfacesAreNotWritten) {
    write_file(PARAMS_FNAME, "disable_pings 1\n");
    MGTI_HOST_INFO h;
    Params_init(&h);
    h.num_if = 254;
    ASSERT_EQ(Params_read(&h), 1);
    EXPECT_EQ(h.if_list[MGTI_EXTRA_FLAGS_INDEX], 1u);
    ASSERT_EQ(Params_write(&h), 1);
    EXPECT_EQ(read_file(PARAMS_FNAME).find("disable_pings"), std::string::npos);
}

TEST_F(HostParams, InvalidRecordLeavesTheFileUntouched) {
    write_file(PARAMS_FNAME, "svr_port 4321\n");
    struct Bad {
        const char* what;
        std::function<void(MGTI_HOST_INFO&)> spoil;
    };
    const Bad bad[] = {
        {"mcast_ip 0", [](MGTI_HOST_INFO& h) { h.mcast_ip = 0; }},
        {"host_id 0", [](MGTI_HOST_INFO& h) { h.host_id = 0; }},
        {"subnet_mask 0", [](MGTI_HOST_INFO& h) { h.subnet_mask = 0; }},
        {"int_port 0", [](MGTI_HOST_INFO& h) { h.int_port = 0; }},
        {"svr_port 0", [](MGTI_HOST_INFO& h) { h.svr_port = 0; }},
        {"disc_port 0", [](MGTI_HOST_INFO& h) { h.disc_port = 0; }},
        {"auto_join 2", [](MGTI_HOST_INFO& h) { h.auto_join = 2; }},
        {"query_index_mode 3", [](MGTI_HOST_INFO& h) { h.query_index_mode = 3; }},
    };
    for (const Bad& b : bad) {
        MGTI_HOST_INFO h;
        Params_init(&h);
        b.spoil(h);
        EXPECT_EQ(Params_write(&h), -104) << b.what;
        EXPECT_EQ(read_file(PARAMS_FNAME), "svr_port 4321\n") << b.what;
    }
    EXPECT_EQ(other_files({PARAMS_FNAME}), "");
}

TEST_F(HostParams, MissingFileOrDirectoryIsNotFound) {
    MGTI_HOST_INFO h, before;
    Params_init(&h);
    h.svr_port = 1234;
    before = h;
    EXPECT_EQ(Params_read(&h), -117);
    EXPECT_EQ(std::memcmp(&h, &before, sizeof(h)), 0);

    ASSERT_EQ(setenv("VESK_HOME", (home_ + "/no/such/dir").c_str(), 1), 0);
    EXPECT_EQ(Params_write(&h), -117);
    EXPECT_EQ(other_files({}), "");
}

// The user of Node.js grid workers is this host's own setting: read from the file (the default without a
// line, and after a bad one), and kept when the file is rewritten from a record, which does not hold it.
TEST_F(HostParams, WorkerUserIsReadAndKeptByRewrites) {
    struct Case {
        std::string text;
        int result;
        const char* user;
    } cases[] = {
        {"", 1, "vesk"},
        {"worker_user twins_1\n", 1, "twins_1"},
        {"worker_user svc-node.a\n", 1, "svc-node.a"},
        {"worker_user ../etc\n", -110, "vesk"},
        {"worker_user -oops\n", -110, "vesk"},
        {"worker_user a/b\n", -110, "vesk"},
        {"worker_user " + std::string(33, 'u') + "\n", -110, "vesk"},
        {"worker_user " + std::string(32, 'u') + "\n", 1, nullptr},
    };
    char user[PARAMS_USER_NAME_MAX + 1];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(PARAMS_FNAME, "worker_user before\n");
        MGTI_HOST_INFO h;
        Params_init(&h);
        ASSERT_EQ(Params_read(&h), 1);
        write_file(PARAMS_FNAME, c.text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(Params_read(&h), c.result);
        testing::internal::GetCapturedStderr();
        Params_get_worker_user(user, sizeof user);
        EXPECT_EQ(std::string(user), c.user != nullptr ? std::string(c.user) : std::string(32, 'u'));
    }

    // A rewrite (from any record) keeps this host's user; the default is not written.
    write_file(PARAMS_FNAME, "worker_user twins\n");
    MGTI_HOST_INFO h;
    Params_init(&h);
    ASSERT_EQ(Params_read(&h), 1);
    MGTI_HOST_INFO other;
    Params_init(&other);
    ASSERT_EQ(Params_write(&other), 1);
    EXPECT_NE(read_file(PARAMS_FNAME).find("worker_user       twins\n"), std::string::npos);
    write_file(PARAMS_FNAME, "");
    ASSERT_EQ(Params_read(&h), 1);
    ASSERT_EQ(Params_write(&other), 1);
    EXPECT_EQ(read_file(PARAMS_FNAME), DEFAULT_FILE);
}

TEST_F(HostParams, InstallWritesDefaultsAndSetsTheHome) {
    const std::string dir = home_ + "/inst";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    unsetenv("VESK_HOME");
    EXPECT_EQ(Params_install(dir.c_str()), 1);
    EXPECT_STREQ(getenv("VESK_HOME"), dir.c_str());
    EXPECT_EQ(read_file("inst/vesk_params.txt"), DEFAULT_FILE);
}

TEST_F(HostParams, DirectoriesFollowTheHomeAndTheMode) {
    char buf[PARAMS_PATH_LEN];
    ASSERT_EQ(Params_get_path(buf), 1);
    EXPECT_EQ(std::string(buf), home_ + "/");
    ASSERT_EQ(Params_get_logpath(buf), 1);
    EXPECT_EQ(std::string(buf), home_ + "/");

    unsetenv("VESK_HOME");
    ASSERT_EQ(Params_get_path(buf), 1);
    EXPECT_STREQ(buf, "/usr/local/vesk5/");
    ASSERT_EQ(Params_get_logpath(buf), 1);
    EXPECT_STREQ(buf, "/var/log/vesk/");
    Params_use_cur_dir();
    char cwd[PARAMS_PATH_LEN];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(Params_get_path(buf), 1);
    EXPECT_EQ(std::string(buf), std::string(cwd) + "/");
    Params_use_install_dir();

    // A worker's own directory takes its traces and its files; the installation stays where it was.
    ASSERT_EQ(setenv("VESK_HOME", home_.c_str(), 1), 0);
    ASSERT_EQ(setenv("VESK_WORK_DIR", "/srv/worker/7", 1), 0);
    ASSERT_EQ(Params_get_logpath(buf), 1);
    EXPECT_STREQ(buf, "/srv/worker/7/");
    ASSERT_EQ(Params_get_workpath(buf), 1);
    EXPECT_STREQ(buf, "/srv/worker/7/");
    ASSERT_EQ(Params_get_path(buf), 1);
    EXPECT_EQ(std::string(buf), home_ + "/");
    unsetenv("VESK_WORK_DIR");
    ASSERT_EQ(Params_get_workpath(buf), 1);
    EXPECT_EQ(std::string(buf), home_ + "/");

    // A home that does not fit is an error, not a reason to look elsewhere.
    ASSERT_EQ(setenv("VESK_HOME", ("/" + std::string(300, 'x')).c_str(), 1), 0);
    EXPECT_EQ(Params_get_path(buf), -117);
    MGTI_HOST_INFO h;
    Params_init(&h);
    EXPECT_EQ(Params_read(&h), -117);
    EXPECT_EQ(Params_write(&h), -117);
}

} // namespace

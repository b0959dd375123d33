// Tests of the daemon veskd as a process: its command line; a command-line daemon in a test host of its own
// (trace banner, parameters file, the management port) and the management replies it gives, byte for byte,
// over raw sockets; who may change the store; the termination signal, an immediate restart and the debug
// console.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "../harness/temp_dir.h"
#include "veskd_test_util.h"

using namespace veskd_test;

namespace {

const char kUsage[] = "Vesk_svr: usage: vesk_svr [-p | -i | -r | -u | -h]\n";

// ---- command line
// -------------------------------------------------------------------------------------------

TEST(VeskdCommandLine, UsageAndUnknownArguments) {
    for (const char* opt : {"-h", "/?"}) {
        ProgResult r = run_veskd({opt});
        EXPECT_EQ(r.code, 0) << opt;
        EXPECT_EQ(r.out, kUsage) << opt;
        EXPECT_EQ(r.err, "") << opt;
    }
    ProgResult r = run_veskd({"-x"});
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("Vesk_svr: unknown command line argument: -x\n") + kUsage);
}

TEST(VeskdCommandLine, InstallWritesADefaultParametersFile) {
    vesk_test::TempDir tmp("veskd_p");
    const std::string dir = tmp.path();
    ProgResult r = run_veskd({"-p", dir});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "(Installing in " + dir + ")\n");
    std::string params = slurp(dir + "/vesk_params.txt");
    EXPECT_NE(params.find("mgt_port"), std::string::npos) << params;
    EXPECT_NE(params.find("720"), std::string::npos);
    // Nothing else of an installation is touched by the install option.
    struct stat st;
    EXPECT_NE(stat((dir + "/vesk_client_params.txt").c_str(), &st), 0);

    ProgResult bad = run_veskd({"-p", dir + "/missing/deeper"});
    EXPECT_EQ(bad.code, 255);
    EXPECT_EQ(bad.err, "Vesk_svr: cannot install configuration information.\n");
}

// ---- a command-line daemon
// ------------------------------------------------------------------------------------

struct Veskd : testing::Test {
    std::unique_ptr<DaemonNet> d;
    void SetUp() override {
        VESK_REQUIRE_NETNS();
        // The membership checker waits out a long start-up delay: the host stays in no host group, before
        // networking, for the whole test.
        d = std::make_unique<DaemonNet>(std::vector<std::string>{"-d"}, false, "startup_delay     120\n");
        ASSERT_TRUE(d->wait_listening()) << d->trace();
        // The management port opens before start-up ends; a termination signal before the end only exits.
        ASSERT_TRUE(d->trace_has("VESK: command-line daemon initialization completed.")) << d->trace();
    }
    void TearDown() override {
        if (d)
            d->proc().stop();
    }
    int local() { return d->connect_local(0x7F000001u); }
};

std::vector<unsigned char> exchange(int fd, const MGTMSG_HDR& req, size_t reply_len,
                                    const void* body = nullptr, size_t body_len = 0,
                                    int ms = int(kSettle.count())) {
    std::vector<unsigned char> rpy(reply_len);
    EXPECT_TRUE(send_all(fd, &req, sizeof req));
    if (body_len) {
        EXPECT_TRUE(send_all(fd, body, body_len));
    }
    EXPECT_TRUE(recv_exact(fd, rpy.data(), rpy.size(), ms)) << "type " << req.msg_type;
    return rpy;
}

std::vector<unsigned char> head(const std::vector<unsigned char>& b) {
    return std::vector<unsigned char>(b.begin(), b.begin() + 48);
}

bool zero_from(const std::vector<unsigned char>& b, size_t off, size_t end) {
    for (size_t i = off; i < end; i++)
        if (b[i] != 0)
            return false;
    return true;
}

TEST_F(Veskd, StartsWithItsBannerParametersFileAndManagementPort) {
    // A first start in an empty home.
    d->proc().stop();
    d = std::make_unique<DaemonNet>();
    ASSERT_TRUE(d->wait_listening()) << d->trace();
    ASSERT_TRUE(d->trace_has("VESK: command-line daemon initialization completed.")) << d->trace();
    const std::string t = d->trace();
    EXPECT_NE(
        t.find("=== Orvellan Amberkeeper(r) for Linux 64-bit (no known hypervisor detected) command-line "
               "daemon ver. 5.15.2.385"),
        std::string::npos)
        << t;
    EXPECT_NE(t.find("install path = " + d->home() + "/"), std::string::npos);
    EXPECT_NE(t.find("Attempting to create vesk_params.txt"), std::string::npos);
    EXPECT_NE(t.find("The only available network interface initially will be selected and configured."),
              std::string::npos);
    EXPECT_NE(t.find("Server: local host id = 192.0.2.1"), std::string::npos);
    // The backup/restore worker is initialised at start-up (in a first start without client parameters the
    // in-process client cannot start yet, which the worker's start after a join tries again).
    EXPECT_TRUE(t.find("Backup/restore worker: initialized.") != std::string::npos ||
                t.find("Warning: backup/restore module could not be initialized (-101).") !=
                    std::string::npos)
        << t;
    EXPECT_EQ(t.find("Tr [mgt-abs] Br_worker_init: "), std::string::npos) << t;
    EXPECT_EQ(t.find("Tr [mgt-abs] Filt_init: "), std::string::npos) << "the request service starts";
    const std::string params = slurp(d->home() + "/vesk_params.txt");
    EXPECT_NE(params.find("net_interface     192.0.2.0"), std::string::npos) << params;
    // The management port answers on the host's own address too.
    int fd = d->connect_local(d->addr());
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST_F(Veskd, HostListAndHostInformation) {
    int fd = local();
    ASSERT_GE(fd, 0);
    for (ULONG type : {1u, 58u}) {
        std::vector<unsigned char> r = exchange(fd, request(type), 52 + 12);
        std::vector<unsigned char> want = reply_bytes(2, 1);
        want.insert(want.end(), {1, 0, 0, 0});             // listsz
        want.insert(want.end(), {0x01, 0x02, 0x00, 0xC0}); // 192.0.2.1
        want.insert(want.end(), {1, 0, 0, 0});             // is_local
        want.insert(want.end(), {5, 0, 0, 0});             // starting: discovery has found no host yet
        EXPECT_EQ(r, want) << "type " << type;
    }
    // The local host's record, asked for by the loopback address and by its own address.
    for (ULONG host : {0x7F000001u, d->addr()}) {
        std::vector<unsigned char> r = exchange(fd, request(3, LONG(host)), 2392);
        EXPECT_EQ(head(r), reply_bytes(4, 1));
        EXPECT_EQ(word_at(r, 48 + 0), 0xC0000201u); // host_id
        EXPECT_EQ(word_at(r, 48 + 24), 720u);       // mgt_port
        EXPECT_EQ(word_at(r, 48 + 28), 7u);         // status: before networking
        EXPECT_EQ(r[48 + 32], 1);                   // the record is the answering daemon's
        EXPECT_EQ(word_at(r, 48 + 84) >> 16, 385u); // build
    }
    // No such host: a zero record with -3; 0 and all hosts are refused.
    std::vector<unsigned char> r = exchange(fd, request(3, LONG(0xC0000209u)), 2392);
    EXPECT_EQ(head(r), reply_bytes(4, -3));
    EXPECT_TRUE(zero_from(r, 48, r.size()));
    for (ULONG host : {0u, 0xFFFFFFFFu}) {
        r = exchange(fd, request(3, LONG(host)), 2392);
        EXPECT_EQ(head(r), reply_bytes(4, -2));
        EXPECT_TRUE(zero_from(r, 48, r.size()));
    }
    close(fd);
}

TEST_F(Veskd, StoreInformationAndRequestsNotServed) {
    int fd = local();
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> r = exchange(fd, request(7), 192);
    std::vector<unsigned char> want = reply_bytes(8, 1);
    want.resize(192, 0);
    // status 0 (no host group), no hosts, no objects; the local store name "NULL" at 60.
    std::memcpy(want.data() + 48 + 60, "NULL", 4);
    EXPECT_EQ(r, want);
    // Two requests back to back are answered in order.
    MGTMSG_HDR two[2] = {request(9), request(17)};
    ASSERT_TRUE(send_all(fd, two, sizeof two));
    std::vector<unsigned char> a(48), b(64);
    ASSERT_TRUE(recv_exact(fd, a.data(), a.size()));
    ASSERT_TRUE(recv_exact(fd, b.data(), b.size()));
    EXPECT_EQ(a, reply_bytes(10, -2));
    EXPECT_EQ(head(b), reply_bytes(18, 1)); // the request service's totals: no request served yet
    EXPECT_TRUE(zero_from(b, 48, 64));
    close(fd);
}

TEST_F(Veskd, AnnouncedBodies) {
    int fd = local();
    ASSERT_GE(fd, 0);
    // Remote clients: none is connected, and nothing follows the header.
    EXPECT_EQ(exchange(fd, request(56), 48), reply_bytes(57, 1, 0, 0));
    EXPECT_TRUE(quiet(fd, 200));
    // Region status map: 16384 bytes follow although len says 0; no partition has a master yet.
    std::vector<unsigned char> map = exchange(fd, request(54), 48 + 16384);
    EXPECT_EQ(head(map), reply_bytes(55, 1, 0, 0));
    for (size_t p = 0; p < 1024; p++) {
        ASSERT_EQ(map[48 + 16 * p], 5) << p; // no master
        ASSERT_TRUE(zero_from(map, 48 + 16 * p + 1, 48 + 16 * (p + 1))) << p;
    }
    // An authorization list: the body announced in len is read; a listing that asks for nothing is refused
    // as a bad argument (error value 80) and announces no list.
    std::vector<unsigned char> body(848, 0);
    EXPECT_EQ(exchange(fd, request(44, 0, 0, 848), 48, body.data(), body.size()), reply_bytes(45, -7, 80, 0));
    // Another request still works: the stream stayed in step.
    EXPECT_EQ(head(exchange(fd, request(7), 192)), reply_bytes(8, 1));
    // An authorization request announcing another body length ends the connection.
    MGTMSG_HDR bad = request(44, 0, 0, 1 << 30);
    ASSERT_TRUE(send_all(fd, &bad, sizeof bad));
    EXPECT_TRUE(closed_without_reply(fd));
    close(fd);
}

TEST_F(Veskd, EveryOtherRequestTypeAnsweredByteForByte) {
    int fd = local();
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> name(80, 0), auth(848, 0);
    std::memcpy(name.data(), "remote", 6);
    struct Case {
        ULONG type;
        ULONG len; // announced in the header
        const std::vector<unsigned char>* body;
        size_t reply_len;
        LONG param;
        ULONG param2 = 0;
    };
    // Load information of a host with no partition; client statistics without remote stores; the active
    // gateways of a remote store (always none); remote-store commands, which come with their own feature,
    // refused after their bodies were read; authorization requests that name no application, refused as
    // bad arguments (error value 79: the application name) after their bodies were read; the logins of an
    // empty list.
    const Case cases[] = {
        {19, 0, nullptr, 80, 1},      {31, 0, nullptr, 856, 1},     {35, 0, &name, 1184, 1},
        {33, 0, &name, 48, -2},       {40, 848, &auth, 48, -7, 79}, {42, 848, &auth, 48, -7, 79},
        {46, 0, nullptr, 48, 1},      {48, 848, &auth, 48, -7, 79}, {50, 848, &auth, 48, -7, 79},
        {52, 848, &auth, 48, -7, 79},
    };
    for (const Case& k : cases) {
        std::vector<unsigned char> r =
            exchange(fd, request(k.type, 0, 0, k.len), k.reply_len, k.body ? k.body->data() : nullptr,
                     k.body ? k.body->size() : 0);
        EXPECT_EQ(head(r), reply_bytes(k.type + 1, k.param, k.param2)) << k.type;
        if (k.type == 35) {
            EXPECT_EQ(std::memcmp(r.data() + 48, name.data(), 80), 0);
            EXPECT_TRUE(zero_from(r, 48 + 80, r.size()));
        } else {
            EXPECT_TRUE(zero_from(r, 48, r.size())) << k.type;
        }
    }
    // The local gateways: this host, by its own address (no gateway of its own) and its plain service port.
    std::vector<unsigned char> g = exchange(fd, request(37), 1184, name.data(), name.size());
    EXPECT_EQ(head(g), reply_bytes(38, 1));
    EXPECT_EQ(word_at(g, 48 + 84), 1u);             // num_gateways
    EXPECT_EQ(word_at(g, 48 + 112 + 8), d->addr()); // gateway 0: address
    EXPECT_EQ(word_at(g, 48 + 112 + 12), 721u);     // and port
    EXPECT_TRUE(zero_from(g, 48 + 112 + 16, g.size()));
    EXPECT_TRUE(quiet(fd, 200)); // nothing more than the replies
    close(fd);
    // A client information record that breaks the protocol (nine remote stores) is refused, and the
    // connection ends: the provider blobs that may follow it cannot be told apart from the next request.
    fd = local();
    std::vector<unsigned char> bad(sizeof(MGTI_CLI_INFO), 0);
    bad[8] = 9;
    EXPECT_EQ(exchange(fd, request(29), 48, bad.data(), bad.size()), reply_bytes(30, -2));
    EXPECT_TRUE(closed_without_reply(fd));
    close(fd);
}

TEST_F(Veskd, NetworkingOffAndOnAndTheLayersDumps) {
    int fd = local();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(word_at(exchange(fd, request(21, 2), 48), 28), 1u);
    EXPECT_TRUE(d->trace_has("Management command disables packet sending."));
    EXPECT_TRUE(d->trace_has("Management command disables multicast sending."));
    EXPECT_EQ(word_at(exchange(fd, request(21, 1), 48), 28), 1u);
    EXPECT_TRUE(d->trace_has("Management command enables packet sending."));
    EXPECT_TRUE(d->trace_has("Management command enables multicast sending."));
    // Every dump (an unlisted selector prints them all) comes from its layer; none is missing.
    EXPECT_EQ(word_at(exchange(fd, request(21, 3, 0), 48), 28), 1u);
    EXPECT_TRUE(d->trace_has("Filt_debug: nstor"));
    EXPECT_EQ(word_at(exchange(fd, request(21, 3, 9), 48), 28), 1u);
    EXPECT_TRUE(d->trace_has("Svrmgt_debug: local state"));
    close(fd);
    EXPECT_EQ(d->trace().find("Tr [mgt-abs] Prot_"), std::string::npos);
    EXPECT_EQ(d->trace().find("Tr [mgt-abs] Filt_debug"), std::string::npos);
}

TEST_F(Veskd, MalformedHeadersCloseTheConnectionWithoutAReply) {
    struct Case {
        const char* what;
        MGTMSG_HDR h;
    };
    std::vector<Case> cases = {{"version 199", request(7)}, {"version 201", request(7)},
                               {"bad code", request(7)},    {"type 0", request(0)},
                               {"type 59", request(59)},    {"reply type 8", request(8)},
                               {"close", request(14)}};
    cases[0].h.version = 199;
    cases[1].h.version = 201;
    cases[2].h.code = 0x12345678u;
    for (Case& c : cases) {
        int fd = local();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, &c.h, sizeof c.h));
        EXPECT_TRUE(closed_without_reply(fd)) << c.what;
        close(fd);
    }
    EXPECT_TRUE(d->trace_has("has incompatible version (199) - closing."));
    EXPECT_TRUE(d->trace_has("is out of sync"));
    // A peer that connects and leaves at once costs nothing: the daemon still answers.
    int fd = local();
    close(fd);
    fd = local();
    EXPECT_EQ(head(exchange(fd, request(7), 192)), reply_bytes(8, 1));
    close(fd);
}

TEST_F(Veskd, StateChangesOnlyFromTrustedSenders) {
    MGTI_HOST_INFO rec;
    std::memset(&rec, 0, sizeof rec);
    rec.net_interface = 0xC0000200u;
    rec.subnet_mask = 0xFFFFFF00u;
    rec.int_port = 722;
    rec.disc_port = 720;
    int fd = d->connect_stranger();
    ASSERT_GE(fd, 0);
    // A host that is not part of the store is refused; its body is read, so the connection goes on.
    EXPECT_EQ(exchange(fd, request(21, 0, 0), 48), reply_bytes(22, -2));
    EXPECT_EQ(exchange(fd, request(5, LONG(d->addr())), 48, &rec, sizeof rec), reply_bytes(6, -2));
    EXPECT_EQ(exchange(fd, request(11, LONG(0x7F000001u), 4), 48), reply_bytes(12, -2));
    EXPECT_EQ(exchange(fd, request(23), 48), reply_bytes(24, -2));
    // The client information is open to it; provider credentials in it would be masked.
    std::vector<unsigned char> ci = exchange(fd, request(27), 30664);
    EXPECT_EQ(head(ci), reply_bytes(28, 1));
    // Every other request that changes the store: the store test, remote-store commands and the
    // authorization changes, each with the body its type carries.
    std::vector<unsigned char> name(80, 0), auth(848, 0);
    std::memcpy(name.data(), "remote", 6);
    EXPECT_EQ(exchange(fd, request(25), 48), reply_bytes(26, -2));
    EXPECT_EQ(exchange(fd, request(33, 1), 48, name.data(), name.size()), reply_bytes(34, -2));
    for (ULONG type : {40u, 42u, 48u, 52u})
        EXPECT_EQ(exchange(fd, request(type, 0, 0, 848), 48, auth.data(), auth.size()),
                  reply_bytes(type + 1, -2))
            << type;
    EXPECT_EQ(exchange(fd, request(46), 48), reply_bytes(47, -2));
    // Reading stays open to it.
    EXPECT_EQ(head(exchange(fd, request(7), 192)), reply_bytes(8, 1));
    // Setting client information is refused too; its stream cannot be followed, so the connection ends.
    EXPECT_EQ(exchange(fd, request(29), 48), reply_bytes(30, -2));
    EXPECT_TRUE(closed_without_reply(fd));
    close(fd);
    EXPECT_TRUE(d->trace_has("Management request 21 from 192.0.2.2 refused"));
    EXPECT_TRUE(d->trace_has("Management request 52 from 192.0.2.2 refused"));

    // The same management command from the daemon's own host is carried out.
    fd = local();
    std::vector<unsigned char> r = exchange(fd, request(21, 0, 0), 48);
    EXPECT_EQ(word_at(r, 20), 22u);
    EXPECT_EQ(word_at(r, 28), 1u);
    EXPECT_NE(word_at(r, 32), 0u); // the transport's epoch
    close(fd);
    fd = d->connect_local(d->addr()); // the host's own address is one of the store's
    EXPECT_EQ(word_at(exchange(fd, request(21, 0, 0), 48), 28), 1u);
    close(fd);
}

TEST_F(Veskd, TreeMessagesOnlyFromTheHostTheyName) {
    int fd = d->connect_stranger();
    ASSERT_GE(fd, 0);
    MGTMSG_HDR h = request(39);
    h.code = MGTMSG_MTREE_CODE;
    h.src_host = 0xC0000209u; // not the sender's address
    h.msg_subtype = 16;
    ASSERT_TRUE(send_all(fd, &h, sizeof h));
    EXPECT_TRUE(closed_without_reply(fd));
    close(fd);
    EXPECT_TRUE(d->trace_has("names source host 192.0.2.9; closing the connection."));
}

TEST_F(Veskd, HostCommandsAnswerWhatThisHostCanDo) {
    // Host commands wait for the membership checker's first pass: a host that finds itself alone creates
    // its host group.
    d->proc().stop();
    d = std::make_unique<DaemonNet>();
    ASSERT_TRUE(d->wait_listening()) << d->trace();
    ASSERT_TRUE(d->trace_has("Membership check completed.")) << d->trace();
    int fd = local();
    ASSERT_GE(fd, 0);
    // A host that has not joined its store is no member: it cannot leave.
    EXPECT_EQ(exchange(fd, request(11, LONG(0x7F000001u), 2), 48, nullptr, 0), reply_bytes(12, -2, 19));
    // Another host this daemon does not know: cannot be reached.
    EXPECT_EQ(exchange(fd, request(11, LONG(0xC0000209u), 3), 48), reply_bytes(12, -3, 0));
    // A command for no host is refused.
    EXPECT_EQ(exchange(fd, request(11, 0, 3), 48), reply_bytes(12, -2, 0));
    // Waiting for a status change with another target is refused; management command 7 is not a command.
    EXPECT_EQ(exchange(fd, request(15, 5, 0), 48), reply_bytes(16, -2, 0));
    std::vector<unsigned char> r = exchange(fd, request(21, 7, 0), 48);
    EXPECT_EQ(word_at(r, 28), ULONG(-2));
    // The store test of a host with no store membership: nothing to test.
    EXPECT_EQ(exchange(fd, request(25), 48), reply_bytes(26, -7, 21));
    close(fd);
}

TEST_F(Veskd, TerminationSignalStopsCleanly) {
    EXPECT_EQ(d->proc().stop(kSettle), 0);
    const std::string t = d->trace();
    EXPECT_NE(t.find("Event logging message [2] The local Amberkeeper service is stopping. (stop requested)"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("Immediate service stop was enabled."), std::string::npos);
    EXPECT_EQ(d->connect_local(0x7F000001u), -1); // nothing listens any more
}

TEST_F(Veskd, RestartNowStartsANewProcess) {
    int fd = local();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, request(11, LONG(0x7F000001u), 4), 48), reply_bytes(12, 1, 0x7F000001u));
    close(fd);
    // The old process ends; a new one, started from the installation directory, takes the port again.
    EXPECT_EQ(d->proc().wait(kSettle), 0);
    EXPECT_TRUE(wait_for([&] {
        const std::string t = d->trace();
        size_t first = t.find("command-line daemon ver.");
        return first != std::string::npos &&
               t.find("command-line daemon ver.", first + 1) != std::string::npos;
    }));
    EXPECT_TRUE(d->wait_listening());
    EXPECT_TRUE(d->trace_has("User requests immediate service restart."));
}

// ---- a store of three hosts
// ------------------------------------------------------------------------------------------

struct VeskdGroup : testing::Test, GroupNet {
    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override { stop_all(HasFailure()); }
};

TEST_F(VeskdGroup, HostsFormAGroupJoinLeaveAndHeal) {
    start(false);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
    // One host created the group; the others connected to it.
    int created = 0;
    for (int i = 0; i < 3; i++)
        created += trace(i).find("Created a new host group") != std::string::npos;
    EXPECT_EQ(created, 1);

    // A global join from one host: every host joins, the first one creates the store.
    ASSERT_TRUE(one_group(0, 3)) << vesk(0, {"query", "all"}).output;
    vesk::testnet::RunResult r = vesk(0, {"join", "all"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(trace_has(i, "This host has joined the store.")) << trace(i);
    int created_store = 0;
    for (int i = 0; i < 3; i++)
        created_store += trace(i).find("A new store will be created.") != std::string::npos;
    EXPECT_EQ(created_store, 1);
    EXPECT_TRUE(wait_for(
        [&] {
            r = vesk(1, {"query", "all"});
            return count(r.output, "  status: ACTIVE") == 3;
        },
        kSettle))
        << r.output;

    // Store clear and store test run as invocations in a group of current builds.
    r = vesk(1, {"clear"});
    EXPECT_EQ(r.exit_code, 0) << r.output << trace(0) << trace(1) << trace(2);
    r = vesk(1, {"test"});
    EXPECT_EQ(r.exit_code, 0) << r.output << trace(0) << trace(1) << trace(2);

    // The third host leaves once its join has ended (the join's last step, the daemon's own client
    // registering the reserved applications, can take a few seconds while the partitions settle; a leave
    // asked before is refused as the host not being active yet); every host sees it inactive.
    EXPECT_TRUE(wait_for([&] { return (r = vesk(2, {"leave"})).exit_code == 0; }, 60s)) << r.output;
    EXPECT_TRUE(trace_has(2, "This host has left the store.")) << trace(2);
    EXPECT_TRUE(trace_has(0, "has completed leaving the store.")) << trace(0);
    EXPECT_TRUE(wait_for(
        [&] {
            r = vesk(0, {"query", "all"});
            return count(r.output, "  status: ACTIVE") == 2;
        },
        kSettle))
        << r.output;

    // A member stopped by the termination signal stops at once; the root heals the store without it.
    EXPECT_EQ(procs[1]->stop(kSettle), 0);
    EXPECT_NE(trace(1).find("The local Amberkeeper service is stopping."), std::string::npos);
    // It told the others first.
    EXPECT_NE(trace(1).find("Stop notification delivered to all active hosts."), std::string::npos)
        << trace(1);
    EXPECT_TRUE(trace_has(0, "Stop notification received from host 192.0.2.2")) << trace(0);
    EXPECT_TRUE(trace_has(0, "Remote host 192.0.2.2 was removed from the store.")) << trace(0);
    EXPECT_TRUE(wait_for(
        [&] {
            r = vesk(0, {"query", "all"});
            return count(r.output, "  status: ACTIVE") == 1;
        },
        kSettle))
        << r.output;
}

TEST_F(VeskdGroup, HostsFoundByMulticastDiscoveryJoin) {
    start(true);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
    for (int i = 0; i < 3; i++)
        EXPECT_NE(trace(i).find("Discovered host: 192.0.2."), std::string::npos) << trace(i);
    ASSERT_TRUE(one_group(2, 3)) << vesk(2, {"query", "all"}).output;
    vesk::testnet::RunResult r = vesk(2, {"join", "all"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(wait_for(
        [&] {
            r = vesk(0, {"query", "all"});
            return count(r.output, "  status: ACTIVE") == 3;
        },
        kSettle))
        << r.output << trace(0) << trace(1) << trace(2);
}

TEST(VeskdConsole, CommandsAndTheEndOfInput) {
    VESK_REQUIRE_NETNS();
    DaemonNet d({"-u"}, true);
    ASSERT_TRUE(d.wait_listening()) << d.trace();
    ASSERT_TRUE(d.proc().write_line("?"));
    EXPECT_TRUE(d.proc().wait_output("UI commands:", kSettle));
    ASSERT_TRUE(d.proc().write_line("i"));
    EXPECT_TRUE(d.proc().wait_output("\tq            - view quorum descriptor state", kSettle));
    ASSERT_TRUE(d.proc().write_line("z"));
    EXPECT_TRUE(d.proc().wait_output("UI unknown command: z -- ignoring", kSettle));
    ASSERT_TRUE(d.proc().write_line("V"));
    EXPECT_TRUE(d.trace_has("Svrmgt_debug: local state 7"));
    EXPECT_TRUE(d.proc().wait_output("*** UI for h c0000201", kSettle));
    d.proc().close_input();
    EXPECT_TRUE(d.trace_has("VESK: console input ended; the server goes on without the console."));
    EXPECT_TRUE(d.wait_listening());
    EXPECT_EQ(d.proc().stop(kSettle), 0);
}

} // namespace

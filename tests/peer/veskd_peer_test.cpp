// The daemon's peer and management ports against hostile traffic, and a leave that follows a join at once:
// three veskd in test hosts of their own (and a fourth host that runs no daemon, a stranger to the store).
// A stranger that opens more connections to a daemon's interconnect port than the daemon has descriptors
// gets every one closed at once; one that fills the management port with idle connections leaves the
// daemon the descriptors its membership needs; frames written in a member's name over connections of their
// own never reset the member's real connection; a host that leaves three seconds after it joined leaves
// without a consistency failure. After each, every daemon is the process it was and the store serves.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <random>

#include "../server/veskd_test_util.h"
#include "peer/prot_hdr.h"

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;

constexpr int kStranger = 3; // the host without a daemon

// Connections opened from inside a namespace, n of them, kept open; the caller closes them.
std::vector<int> ns_connect_many(const std::string& ns, uint32_t addr, uint16_t port, int n) {
    std::vector<int> fds;
    std::thread t([&] {
        int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0)
            return;
        const int ok = setns(nsfd, CLONE_NEWNET);
        close(nsfd);
        if (ok != 0)
            return;
        for (int i = 0; i < n; i++) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0)
                break;
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            sa.sin_addr.s_addr = htonl(addr);
            if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                close(s);
                continue;
            }
            fds.push_back(s);
        }
    });
    t.join();
    return fds;
}

// How many of the connections the other end has closed (end of stream or reset) within the limit.
size_t closed_count(const std::vector<int>& fds, std::chrono::milliseconds limit) {
    std::vector<bool> done(fds.size(), false);
    size_t n = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (n < fds.size() && std::chrono::steady_clock::now() < end) {
        for (size_t i = 0; i < fds.size(); i++) {
            if (done[i])
                continue;
            pollfd pf{fds[i], POLLIN, 0};
            if (poll(&pf, 1, 0) > 0) {
                char c;
                if (recv(fds[i], &c, 1, MSG_DONTWAIT) <= 0) {
                    done[i] = true;
                    n++;
                }
            }
        }
        if (n < fds.size())
            std::this_thread::sleep_for(50ms);
    }
    return n;
}

void close_all(std::vector<int>& fds) {
    for (int fd : fds)
        close(fd);
    fds.clear();
}

struct VeskdPeer : testing::Test, GroupNet {
    rlimit saved{};
    void SetUp() override {
        VESK_REQUIRE_NETNS();
        getrlimit(RLIMIT_NOFILE, &saved);
    }
    // Room in this process for more connections than a daemon has descriptors.
    bool room_for_flood() {
        rlimit more = saved;
        more.rlim_cur = saved.rlim_max;
        return setrlimit(RLIMIT_NOFILE, &more) == 0 && more.rlim_cur >= 12000;
    }
    void TearDown() override {
        stop_all();
        setrlimit(RLIMIT_NOFILE, &saved);
    }

    vesk::testnet::RunResult client(int i, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"env", "VESK_HOME=" + homes[i], VESKD_CLIENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return net->host(i).run(argv, 120s);
    }
    int active(int i) { return int(count(vesk(i, {"query", "all"}).output, "  status: ACTIVE")); }
    void join_all_and_wait(int n) {
        for (int i = 0; i < n; i++)
            ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
        ASSERT_TRUE(one_group(0, n)) << vesk(0, {"query", "all"}).output;
        vesk::testnet::RunResult r = vesk(0, {"join", "all"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        ASSERT_TRUE(wait_for([&] { return active(0) == n; }, 120s)) << vesk(0, {"query", "all"}).output;
    }
    // Host i's region map names exactly the hosts given as masters, and no partition lacks one.
    bool mastered_by(int i, const std::vector<int>& hosts) {
        std::istringstream in(client(i, {"map"}).output);
        std::string word, host;
        int n = 0, seen = 0;
        while (in >> word >> host) {
            if (word != "HOST" || !(in >> n))
                return false; // a partition without master
            bool ours = false;
            for (int h : hosts)
                ours = ours || net->host(h).addr() == host;
            if (!ours)
                return false;
            seen++;
        }
        return seen == int(hosts.size());
    }
    // Every daemon still runs as the process it started as, and none met a consistency failure.
    void expect_daemons_intact(int n) {
        for (int i = 0; i < n; i++) {
            EXPECT_TRUE(procs[i]->running()) << "host " << i << "\n" << trace(i);
            EXPECT_EQ(trace(i).find("internal consistency check"), std::string::npos) << "host " << i;
        }
    }
};

// More connections than the daemon has descriptors, from a host that is not in the store, to its
// interconnect port: each is closed as soon as it is accepted, and the host goes on serving reads and
// keeping its heartbeats.
TEST_F(VeskdPeer, AStrangersConnectionsToTheInterconnectPortAreClosedAtOnce) {
    if (!room_for_flood())
        GTEST_SKIP() << "this process cannot open enough connections";
    start(false, 3, {}, 1);
    join_all_and_wait(3);
    ASSERT_EQ(client(0, {"put", "p", "200"}).output, "OK 200\n") << trace(0);
    const uint32_t target = net->host(0).host_id();
    std::vector<int> fds = ns_connect_many(net->host(kStranger).ns(), target, MGTI_DEF_INT_PORT, 10600);
    ASSERT_GT(fds.size(), 10300u) << "the stranger opened enough connections";
    EXPECT_EQ(closed_count(fds, 120s), fds.size()) << "every stranger's connection is closed";
    // While the stranger still holds its ends, the host serves and its group stays whole.
    EXPECT_EQ(client(0, {"get", "p", "200"}).output, "OK 200\n") << trace(0);
    EXPECT_EQ(active(1), 3) << trace(0);
    close_all(fds);
    EXPECT_NE(trace(0).find("Tr [pro-acc 0] " + net->host(kStranger).addr()), std::string::npos);
    expect_daemons_intact(3);
}

// Idle connections from a stranger fill the management port as far as they can: the last descriptors stay
// for the store's own hosts, so heartbeats and membership messages still pass and the group stays whole; a
// member's management request is still answered, so is the host's own administration tool, and the host
// still serves.
TEST_F(VeskdPeer, AStrangerFillingTheManagementPortLeavesTheMembershipItsDescriptors) {
    if (!room_for_flood())
        GTEST_SKIP() << "this process cannot open enough connections";
    start(false, 3, {}, 1);
    join_all_and_wait(3);
    ASSERT_EQ(client(0, {"put", "m", "200"}).output, "OK 200\n") << trace(0);
    const uint32_t target = net->host(0).host_id();
    std::vector<int> fds = ns_connect_many(net->host(kStranger).ns(), target, MGTI_DEF_MGT_PORT, 10600);
    ASSERT_GT(fds.size(), 10300u);
    // Some of them are refused at once: those that would have taken the reserve.
    EXPECT_TRUE(wait_for([&] { return trace(0).find("Tr [svm-acc 0]") != std::string::npos; }, 120s))
        << trace(0);
    // Longer than failure detection takes: the group stays whole through it.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(active(1), 3) << trace(0) << "\n=== host 1\n" << trace(1);
        std::this_thread::sleep_for(2s);
    }
    EXPECT_EQ(vesk(1, {"query", net->host(0).addr()}).exit_code, 0);
    // The daemon starts a receiver for each of the stranger's ten thousand connections; on a loaded machine
    // that takes longer than a client's first exchange with its host may (its connection layer gives it well
    // under a second, then resets the connection itself). Serving is what is asked of the host, not the
    // latency of that moment: each attempt is a new client, and one of them must be served.
    std::string out;
    EXPECT_TRUE(wait_for(
        [&] {
            return (out = client(0, {"get", "m", "200"}).output) == "OK 200\n";
        },
        120s))
        << out << trace(0);
    vesk::testnet::RunResult local;
    EXPECT_TRUE(wait_for(
        [&] {
            return (local = vesk(0, {"query", "all"})).exit_code == 0;
        },
        120s))
        << "the host's own tool is refused: " << local.output;
    close_all(fds);
    expect_daemons_intact(3);
}

// Frames written from a member's address over connections of their own, built from a frame of the member's
// kind with its identity fields, sequence numbers, acknowledgements and flags mutated: the target drops
// them and never resets its real connection to that member; the store keeps every object.
TEST_F(VeskdPeer, MutatedFramesInAMembersNameNeverResetItsConnection) {
    start(false, 3, {}, 1);
    join_all_and_wait(3);
    ASSERT_EQ(client(0, {"put", "f", "300"}).output, "OK 300\n") << trace(0);
    const std::string member = net->host(1).addr();
    const std::string reset_line = "Connection reset by remote host " + member;
    const size_t resets = count(trace(0), reset_line);
    std::mt19937 rng(27);
    const uint32_t target = net->host(0).host_id();
    for (int round = 0; round < 20; round++) {
        std::vector<int> fds = ns_connect_many(net->host(1).ns(), target, MGTI_DEF_INT_PORT, 1);
        ASSERT_EQ(fds.size(), 1u);
        for (int k = 0; k < 25; k++) {
            PROT_MSGHDR h;
            Prot_msghdr_init(&h);
            h.comm_hdr.dest_host = target;
            h.comm_hdr.dest_port = MGTI_DEF_INT_PORT;
            h.comm_hdr.src_host = net->host(1).host_id();
            h.comm_hdr.src_port = MGTI_DEF_INT_PORT;
            h.flags = PROT_MSG_HAS_CSLOT;
            h.reserved0 = rng() % 4;
            h.modno = UCHAR(rng() % 10 == 0 ? PROT_ACK_MODNO : rng() % 8);
            h.seqno = rng() % 2 ? 0xFFFFFFF1u + rng() % 40 : rng();
            h.proxy_seqno = rng() % 2 ? h.seqno : rng();
            h.nframes = 1;
            h.src_epoch = rng() % 2 ? uint32_t(time(nullptr)) + rng() % 100 : rng();
            h.src_conn = (uint64_t(rng()) << 32) | rng();
            h.dest_epoch = rng();
            h.dest_conn = rng() % 2 ? 0 : (uint64_t(rng() % 4) << 32) | (rng() % 64);
            for (ULONG& a : h.acks)
                a = rng() % 2 ? 0xFFFFFFF0u + rng() % 40 : rng();
            h.datalen = 0;
            send_all(fds[0], &h, sizeof h);
        }
        close_all(fds);
    }
    // No reset of the member's connection follows, however long one is looked for.
    EXPECT_FALSE(wait_for([&] { return count(trace(0), reset_line) > resets; }, 10s)) << trace(0);
    EXPECT_EQ(active(1), 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(client(i, {"get", "f", "300"}).output, "OK 300\n") << i << trace(i);
    expect_daemons_intact(3);
}

// A host joins and, three seconds later, while the join's rebalancing still moves partitions, leaves: it
// leaves without a consistency failure or a restart, the two others master every partition again and keep
// every object.
TEST_F(VeskdPeer, ALeaveThreeSecondsAfterAJoinCompletesWithoutAConsistencyFailure) {
    start(false, 3);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
    for (int i : {0, 1})
        ASSERT_EQ(vesk(i, {"join"}).exit_code, 0);
    ASSERT_TRUE(wait_for([&] { return active(0) == 2; }, 120s));
    ASSERT_EQ(client(0, {"put", "j", "5000"}).output, "OK 5000\n") << trace(0);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        vesk::testnet::RunResult r = vesk(2, {"join_wait"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        std::this_thread::sleep_for(3s);
        r = vesk(2, {"leave_wait"});
        EXPECT_EQ(r.exit_code, 0) << r.output << trace(2);
        expect_daemons_intact(3);
        EXPECT_TRUE(wait_for([&] { return active(0) == 2; }, 120s));
        // Every partition is mastered again, by the two hosts that stay.
        EXPECT_TRUE(wait_for([&] { return mastered_by(0, {0, 1}); }, 180s)) << client(0, {"map"}).output;
        for (int i : {0, 1})
            EXPECT_EQ(client(i, {"get", "j", "5000"}).output, "OK 5000\n") << i << trace(i);
    }
}

} // namespace

// Tests of the multi-host test networks: reachability over the bridge, isolation, multicast, the faults, and
// that teardown leaves nothing behind even when a test fails or its process is killed.
#include "netns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using vesk::testnet::Network;
using vesk::testnet::Proc;
using vesk::testnet::run_cmd;

namespace {

// How long a program in a test host may take to start or answer: on a loaded machine a process can wait long
// for a processor, and only the answer counts.
constexpr auto kSettle = 120s;

const char* kEchoServer = R"(
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(8); print("listening", flush=True)
while True:
    c, a = s.accept(); print("peer", a[0], flush=True)
    d = c.recv(100)
    if d: c.sendall(d)
    c.close()
)";

const char* kEchoClient = R"(
import socket, sys
try:
    c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=float(sys.argv[3]))
    c.sendall(b"hello"); print("reply", c.recv(100).decode(), flush=True)
except OSError as e:
    print("failed", type(e).__name__, e.errno, flush=True)
)";

const char* kHoldServer = R"(
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1); print("listening", flush=True)
c, a = s.accept(); print("accepted", flush=True)
try:
    d = c.recv(100); print("server eof" if not d else "server data", flush=True)
except OSError as e:
    print("server error", e.errno, flush=True)
)";

const char* kHoldClient = R"(
import socket, sys
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30); print("connected", flush=True)
try:
    d = c.recv(100); print("client eof" if not d else "client data", flush=True)
except OSError as e:
    print("client error", e.errno, flush=True)
)";

const char* kMcastRecv = R"(
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", int(sys.argv[2])))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("4s4s", socket.inet_aton(sys.argv[1]), socket.inet_aton(sys.argv[3])))
print("joined", flush=True)
d, a = s.recvfrom(100); print("got", d.decode(), a[0], flush=True)
)";

const char* kMcastSend = R"(
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[3]))
for i in range(100):
    s.sendto(b"announce", (sys.argv[1], int(sys.argv[2]))); time.sleep(0.1)
)";

char proc_state(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(f, s);
    auto r = s.rfind(')');
    return (r == std::string::npos || r + 2 >= s.size()) ? '?' : s[r + 2];
}

template <class F> bool eventually(F cond, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::unique_ptr<Proc> start_echo(vesk::testnet::Host& h, int port) {
    auto p = h.spawn({"python3", "-c", kEchoServer, h.addr(), std::to_string(port)});
    EXPECT_TRUE(p->wait_output("listening", kSettle)) << p->output();
    return p;
}

} // namespace

TEST(Netns, TwoHostsReachEachOtherAndNothingElse) {
    VESK_REQUIRE_NETNS();
    Network net(2);
    auto& a = net.host(0);
    auto& b = net.host(1);
    EXPECT_EQ(a.addr(), "192.0.2.1");
    EXPECT_EQ(b.host_id(), 0xC0000202u);
    auto srv = start_echo(a, 7000);
    auto r = b.run({"python3", "-c", kEchoClient, a.addr(), "7000", "60"}, kSettle);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.output.find("reply hello"), std::string::npos) << r.output;
    EXPECT_TRUE(srv->wait_output("peer 192.0.2.2", kSettle)) << srv->output();

    // No route out of the bridge: an address beyond it is unreachable at once.
    r = b.run({"python3", "-c", kEchoClient, "198.51.100.1", "80", "3"}, kSettle);
    EXPECT_NE(r.output.find("failed OSError 101"), std::string::npos) << r.output;
    // A host knows only its link and multicast: no default route.
    auto routes = run_cmd({"ip", "-n", b.ns(), "route", "show", "default"});
    EXPECT_EQ(routes.exit_code, 0);
    EXPECT_EQ(routes.output, "");
}

TEST(Netns, MulticastCrossesTheBridge) {
    VESK_REQUIRE_NETNS();
    Network net(3);
    auto rcv1 = net.host(1).spawn({"python3", "-c", kMcastRecv, "239.1.2.3", "7100", net.host(1).addr()});
    auto rcv2 = net.host(2).spawn({"python3", "-c", kMcastRecv, "239.1.2.3", "7100", net.host(2).addr()});
    ASSERT_TRUE(rcv1->wait_output("joined", kSettle));
    ASSERT_TRUE(rcv2->wait_output("joined", kSettle));
    auto snd = net.host(0).spawn({"python3", "-c", kMcastSend, "239.1.2.3", "7100", net.host(0).addr()});
    EXPECT_TRUE(rcv1->wait_output("got announce 192.0.2.1", kSettle)) << rcv1->output();
    EXPECT_TRUE(rcv2->wait_output("got announce 192.0.2.1", kSettle)) << rcv2->output();
}

TEST(Netns, LossAndLinkDownCutTrafficUntilRemoved) {
    VESK_REQUIRE_NETNS();
    Network net(2);
    auto srv = start_echo(net.host(0), 7000);
    auto& b = net.host(1);

    b.set_loss(100);
    auto r = b.run({"python3", "-c", kEchoClient, "192.0.2.1", "7000", "1"}, kSettle);
    EXPECT_NE(r.output.find("failed"), std::string::npos) << r.output;
    b.set_loss(0);
    r = b.run({"python3", "-c", kEchoClient, "192.0.2.1", "7000", "10"}, kSettle);
    EXPECT_NE(r.output.find("reply hello"), std::string::npos) << r.output;

    // A share of loss slows traffic but TCP still gets through.
    b.set_loss(30);
    r = b.run({"python3", "-c", kEchoClient, "192.0.2.1", "7000", "20"}, kSettle);
    EXPECT_NE(r.output.find("reply hello"), std::string::npos) << r.output;
    b.set_loss(0);

    b.link_down();
    r = b.run({"python3", "-c", kEchoClient, "192.0.2.1", "7000", "1"}, kSettle);
    EXPECT_NE(r.output.find("failed"), std::string::npos) << r.output;
    b.link_up();
    r = b.run({"python3", "-c", kEchoClient, "192.0.2.1", "7000", "10"}, kSettle);
    EXPECT_NE(r.output.find("reply hello"), std::string::npos) << r.output;
}

TEST(Netns, KilledConnectionIsResetAtBothEnds) {
    VESK_REQUIRE_NETNS();
    Network net(2);
    auto srv = net.host(0).spawn({"python3", "-c", kHoldServer, "192.0.2.1", "7001"});
    ASSERT_TRUE(srv->wait_output("listening", kSettle));
    auto cli = net.host(1).spawn({"python3", "-c", kHoldClient, "192.0.2.1", "7001"});
    ASSERT_TRUE(srv->wait_output("accepted", kSettle));
    ASSERT_TRUE(cli->wait_output("connected", kSettle));
    EXPECT_EQ(net.host(1).kill_connections("dport = :7001"), 1);
    EXPECT_TRUE(cli->wait_output("client error", kSettle)) << cli->output();
    EXPECT_TRUE(srv->wait_output("server error", kSettle)) << srv->output();
}

TEST(Netns, PauseAndResumeAProcess) {
    VESK_REQUIRE_NETNS();
    Network net(1);
    auto p = net.host(0).spawn({"sleep", "60"});
    ASSERT_TRUE(eventually([&] { return proc_state(p->pid()) == 'S'; }, kSettle)) << proc_state(p->pid());
    p->pause();
    EXPECT_TRUE(eventually([&] { return proc_state(p->pid()) == 'T'; }, kSettle));
    p->resume();
    EXPECT_TRUE(eventually([&] { return proc_state(p->pid()) == 'S'; }, kSettle));
    // Stopping a paused process still ends it.
    p->pause();
    EXPECT_EQ(p->stop(5s), 128 + SIGTERM);
}

// Run only as child processes of the teardown test below.
TEST(NetnsHelper, DISABLED_BodyFailsWithHostsAlive) {
    Network net(2);
    auto p = net.host(1).spawn({"sleep", "300"});
    std::cout << "CHILD " << p->pid() << "\n";
    p.release(); // left running on purpose: teardown must end it
    for (auto& ns : net.namespaces())
        std::cout << "NS " << ns << "\n";
    std::cout << std::flush;
    FAIL() << "deliberate failure";
}

TEST(NetnsHelper, DISABLED_ProcessKilledWithHostsAlive) {
    Network net(2);
    auto p = net.host(0).spawn({"sleep", "300"});
    std::cout << "CHILD " << p->pid() << "\n";
    for (auto& ns : net.namespaces())
        std::cout << "NS " << ns << "\n";
    std::cout << std::flush;
    raise(SIGKILL); // no destructor runs: only the reaper can clean up
}

class NetnsTeardown : public ::testing::TestWithParam<const char*> {};

TEST_P(NetnsTeardown, RemovesEverything) {
    VESK_REQUIRE_NETNS();
    auto r = run_cmd({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                      std::string("--gtest_filter=NetnsHelper.") + GetParam()},
                     120s);
    EXPECT_NE(r.exit_code, 0) << r.output;
    std::istringstream in(r.output);
    std::string word, val;
    std::vector<std::string> names;
    pid_t child = 0;
    while (in >> word) {
        if (word == "NS" && in >> val)
            names.push_back(val);
        if (word == "CHILD" && in >> val)
            child = std::stoi(val);
    }
    ASSERT_EQ(names.size(), 3u) << r.output;
    EXPECT_TRUE(eventually(
        [&] {
            for (auto& n : names)
                if (vesk::testnet::netns_exists(n))
                    return false;
            return true;
        },
        60s));
    if (child > 0) {
        EXPECT_TRUE(eventually(
            [&] {
                char s = proc_state(child);
                return s == '?' || s == 'Z';
            },
            60s))
            << "process " << child << " survived";
    }
}

INSTANTIATE_TEST_SUITE_P(Netns, NetnsTeardown,
                         ::testing::Values("DISABLED_BodyFailsWithHostsAlive",
                                           "DISABLED_ProcessKilledWithHostsAlive"));

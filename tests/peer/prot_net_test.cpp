// The peer transport between real processes on two and three test hosts (network namespaces): reliable,
// in-order, exactly-once delivery per module of messages from 1 byte to 4 MiB while connections are killed
// and packets dropped; a peer restart; cancellation; state-transfer streams; and peer input that must be
// refused without harm (non-members, garbage, absurd lengths).
#include "netns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

using namespace std::chrono_literals;
using vesk::testnet::Network;
using vesk::testnet::Proc;

namespace {

const char* kAddr[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};

// How long a program of a test host may take to start or to do what it was asked: on a machine loaded by
// other work a Python program alone can take half a minute to start, and only what it reports counts.
constexpr auto kSettle = 120s;

// Writes a command and waits for its answer line ("OK <cmd>" or "ERR ..."); returns what it printed since.
class PeerNet {
public:
    explicit PeerNet(int n) : net_(n), procs_(n) {
        for (int i = 0; i < n; ++i)
            start(i);
    }
    ~PeerNet() {
        for (auto& p : procs_) {
            if (p && p->running() && p->write_line("quit"))
                p->wait(5s);
        }
        for (auto& p : procs_) {
            if (p)
                p->stop(3s);
        }
    }
    Network& net() { return net_; }
    Proc& proc(int i) { return *procs_[i]; }

    void start(int i, long epoch_after = 0) {
        std::vector<std::string> argv = {PROT_HOST_BIN, kAddr[i], "722"};
        if (epoch_after)
            argv.push_back(std::to_string(epoch_after));
        procs_[i] = net_.host(i).spawn(argv, {}, true);
        offset_[i] = 0;
        ASSERT_TRUE(procs_[i]->wait_output("READY", kSettle)) << procs_[i]->output();
        std::smatch m;
        std::string out = procs_[i]->output();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("READY (\\d+)")));
        epoch_[i] = std::stol(m[1]);
    }
    long epoch(int i) const { return epoch_.at(i); }

    std::string cmd(int i, const std::string& c, std::chrono::milliseconds limit = 60s) {
        Proc& p = *procs_[i];
        std::string word = c.substr(0, c.find(' '));
        size_t from = offset_[i];
        EXPECT_TRUE(p.write_line(c)) << c;
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::string out = p.output();
            std::string seg = out.size() > from ? out.substr(from) : "";
            size_t ok = seg.find("OK " + word + "\n");
            size_t err = seg.find("ERR ");
            if (ok != std::string::npos || err != std::string::npos) {
                size_t end = ok != std::string::npos ? ok + 4 + word.size() : seg.find('\n', err) + 1;
                offset_[i] = from + end;
                EXPECT_EQ(seg.find("ERR "), std::string::npos) << "host " << i << ": " << c << "\n" << seg;
                return seg.substr(0, end);
            }
            if (!p.running()) {
                ADD_FAILURE() << "host " << i << " ended (status " << p.wait(0ms) << ") without an answer to '" << c
                              << "':\n"
                              << seg;
                return seg;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "host " << i << " gave no answer to '" << c << "':\n" << seg;
                return seg;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    void members(std::initializer_list<int> idx) {
        std::string m = "members";
        for (int k : idx)
            m += std::string(" ") + kAddr[k];
        for (int k : idx)
            cmd(k, m);
    }

private:
    Network net_;
    std::vector<std::unique_ptr<Proc>> procs_;
    std::map<int, size_t> offset_;
    std::map<int, long> epoch_;
};

struct Recv {
    long count = -1, last = -2, gaps = -1, errs = -1;
};
Recv parse_recv(const std::string& s) {
    std::smatch m;
    Recv r;
    if (std::regex_search(s, m, std::regex("RECV \\S+ \\d+ (\\d+) last (-?\\d+) gaps (\\d+) errs (\\d+)"))) {
        r.count = std::stol(m[1]);
        r.last = std::stol(m[2]);
        r.gaps = std::stol(m[3]);
        r.errs = std::stol(m[4]);
    }
    return r;
}
struct Acks {
    long acked = -1, failed = -1, cancelled = -1;
};
Acks parse_acks(const std::string& s) {
    std::smatch m;
    Acks a;
    if (std::regex_search(s, m, std::regex("ACKS (\\d+) (\\d+) (\\d+)"))) {
        a.acked = std::stol(m[1]);
        a.failed = std::stol(m[2]);
        a.cancelled = std::stol(m[3]);
    }
    return a;
}
long stat_of(const std::string& s, const std::string& name) {
    std::smatch m;
    if (std::regex_search(s, m, std::regex(name + " (\\d+)")))
        return std::stol(m[1]);
    return -1;
}

std::string all_messages(PeerNet& pn, int i) {
    return pn.proc(i).output();
}

} // namespace

TEST(ProtNet, TwoHostsDeliverInOrderWhileConnectionsDieAndPacketsDrop) {
    VESK_REQUIRE_NETNS();
    PeerNet pn(2);
    pn.members({0, 1});
    // 36 framed messages of 1 B to 4 MiB on module 1, 24 contiguous ones on module 3, 36 back on module 7.
    // The first ones go out while the receiver is stopped, so they are surely in flight when the connections
    // are killed; the rest flow under 10 % packet loss with further kills.
    pn.proc(1).pause();
    pn.cmd(0, "send 192.0.2.2 1 36 0");
    EXPECT_GE(pn.net().host(0).kill_connections("dport = :722 or sport = :722"), 1);
    pn.proc(1).resume();
    pn.cmd(0, "send 192.0.2.2 3 24 0 1 contig");
    pn.cmd(1, "send 192.0.2.1 7 36 0 2");
    pn.net().host(1).set_loss(10);
    for (int k = 0; k < 3; ++k) {
        std::this_thread::sleep_for(300ms); // spacing of the faults, not a synchronisation
        pn.net().host(0).kill_connections("dport = :722 or sport = :722");
    }
    pn.net().host(1).set_loss(0);
    auto r1 = parse_recv(pn.cmd(1, "recv 192.0.2.1 1 36 180000", 200s));
    auto r3 = parse_recv(pn.cmd(1, "recv 192.0.2.1 3 24 180000", 200s));
    auto r7 = parse_recv(pn.cmd(0, "recv 192.0.2.2 7 36 180000", 200s));
    EXPECT_EQ(r1.count, 36);
    EXPECT_EQ(r1.last, 35);
    EXPECT_EQ(r1.gaps, 0);
    EXPECT_EQ(r1.errs, 0);
    EXPECT_EQ(r3.count, 24);
    EXPECT_EQ(r3.gaps, 0);
    EXPECT_EQ(r3.errs, 0);
    EXPECT_EQ(r7.count, 36);
    EXPECT_EQ(r7.gaps, 0);
    EXPECT_EQ(r7.errs, 0);
    auto a0 = parse_acks(pn.cmd(0, "waitacks 60 60000", 70s));
    auto a1 = parse_acks(pn.cmd(1, "waitacks 36 60000", 70s));
    EXPECT_EQ(a0.acked, 60);
    EXPECT_EQ(a0.failed, 0);
    EXPECT_EQ(a1.acked, 36);
    EXPECT_EQ(a1.failed, 0);
    EXPECT_EQ(all_messages(pn, 1).find("ERR"), std::string::npos);
    // Frames lost with the killed connections were resent by the transport.
    std::string st0 = pn.cmd(0, "stats");
    EXPECT_GT(stat_of(st0, "resent"), 0);
    // Nothing is left over: no frame in flight, every send descriptor back in its pool, no frame kept. No
    // frame is held early or waits for the end of an earlier TCP connection, and the receive frames in use
    // are those of the connections still being read: each holds one for its next header and one to mark its
    // end. A connection whose reset was lost to the packet loss is read until its keepalive probes give up
    // (about 25 s), and a frame of the peer's next connection may wait for it until then.
    for (int i = 0; i < 2; ++i) {
        std::string st;
        for (auto deadline = std::chrono::steady_clock::now() + 90s;;) {
            st = pn.cmd(i, "stats");
            if ((stat_of(st, "waiting") == 0 && stat_of(st, "rcvinuse") <= 2 * stat_of(st, "readers")) ||
                std::chrono::steady_clock::now() > deadline)
                break;
            std::this_thread::sleep_for(500ms);
        }
        EXPECT_EQ(stat_of(st, "inflight"), 0) << st;
        EXPECT_EQ(stat_of(st, "sndinuse"), 0) << st;
        EXPECT_EQ(stat_of(st, "heldnow"), 0) << st;
        EXPECT_EQ(stat_of(st, "waiting"), 0) << st;
        EXPECT_GE(stat_of(st, "readers"), 0) << st;
        EXPECT_LE(stat_of(st, "rcvinuse"), 2 * stat_of(st, "readers")) << st;
    }
}

// Both hosts send at once, far beyond the window: small messages, mixed sizes up to 4 MiB and contiguous
// ones on three modules. Frames leave in batched writes and arrive through read-ahead, acknowledgements
// are coalesced and ride on frames going the other way; every message arrives once and in order, every
// send completes, and no frame needs the resend timer (an acknowledgement owed and never sent would).
// Under load a frame may be resent (its acknowledgement came late) and then arrive twice: the receiver drops
// the second copy, so every message is still delivered once, in order, and acknowledged, and a host sees a
// frame again only when the other resent one.
TEST(ProtNet, TwoWayFloodIsDeliveredOnceInOrderAndAcknowledged) {
    VESK_REQUIRE_NETNS();
    PeerNet pn(2);
    pn.members({0, 1});
    for (int i = 0; i < 2; ++i) {
        const std::string to = kAddr[1 - i];
        pn.cmd(i, "send " + to + " 1 2000 100");
        pn.cmd(i, "send " + to + " 4 48 0");
        pn.cmd(i, "send " + to + " 3 24 0 0 contig");
    }
    for (int i = 0; i < 2; ++i) {
        const std::string from = kAddr[1 - i];
        for (auto [mod, n] : {std::pair{1, 2000}, {4, 48}, {3, 24}}) {
            auto r = parse_recv(pn.cmd(
                i, "recv " + from + " " + std::to_string(mod) + " " + std::to_string(n) + " 120000", 130s));
            EXPECT_EQ(r.count, n) << "host " << i << " mod " << mod;
            EXPECT_EQ(r.last, n - 1);
            EXPECT_EQ(r.gaps, 0);
            EXPECT_EQ(r.errs, 0);
        }
    }
    std::string st[2];
    for (int i = 0; i < 2; ++i) {
        auto a = parse_acks(pn.cmd(i, "waitacks 2072 60000", 70s));
        EXPECT_EQ(a.acked, 2072) << i;
        EXPECT_EQ(a.failed, 0);
        st[i] = pn.cmd(i, "stats");
        EXPECT_EQ(stat_of(st[i], "inflight"), 0) << st[i];
        EXPECT_EQ(stat_of(st[i], "sndinuse"), 0) << st[i];
    }
    for (int i = 0; i < 2; ++i)
        EXPECT_LE(stat_of(st[i], "repeated"), stat_of(st[1 - i], "resent")) << st[i] << "\n" << st[1 - i];
    EXPECT_EQ(all_messages(pn, 0).find("ERR"), std::string::npos);
    EXPECT_EQ(all_messages(pn, 1).find("ERR"), std::string::npos);
}

TEST(ProtNet, ThreeHostsAllToAllOverEverySlot) {
    VESK_REQUIRE_NETNS();
    PeerNet pn(3);
    pn.members({0, 1, 2});
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (i != j)
                for (int slot = 0; slot < 4; ++slot)
                    pn.cmd(i, std::string("send ") + kAddr[j] + " " + std::to_string(1 + slot) + " 10 0 " +
                                  std::to_string(slot));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (i != j)
                for (int slot = 0; slot < 4; ++slot) {
                    auto r = parse_recv(pn.cmd(
                        j, std::string("recv ") + kAddr[i] + " " + std::to_string(1 + slot) + " 10 120000",
                        130s));
                    EXPECT_EQ(r.count, 10) << i << "->" << j << " slot " << slot;
                    EXPECT_EQ(r.gaps, 0);
                    EXPECT_EQ(r.errs, 0);
                }
    for (int i = 0; i < 3; ++i) {
        auto a = parse_acks(pn.cmd(i, "waitacks 80 60000", 70s));
        EXPECT_EQ(a.acked, 80) << i;
    }
}

TEST(ProtNet, PeerRestartFailsReplicationTrafficAndRenumbersManagement) {
    VESK_REQUIRE_NETNS();
    PeerNet pn(2);
    pn.members({0, 1});
    // Known to each other first.
    pn.cmd(1, "send 192.0.2.1 4 1 100");
    pn.cmd(0, "recv 192.0.2.2 4 1 20000");
    pn.cmd(0, "send 192.0.2.2 4 1 100");
    pn.cmd(1, "recv 192.0.2.1 4 1 20000");
    // A partition message's acknowledgement may wait for a frame going back, at most until the resend
    // timer's next tick: the peer stops only once it acknowledged this one.
    EXPECT_EQ(parse_acks(pn.cmd(0, "waitacks 1 20000", 30s)).acked, 1);
    // The peer stops answering; messages of modules 1 and 7 go out and stay unacknowledged.
    pn.proc(1).pause();
    pn.cmd(0, "send 192.0.2.2 1 5 5000");
    pn.cmd(0, "send 192.0.2.2 7 5 5000");
    // The peer dies and a new run of it starts.
    pn.proc(1).kill_now();
    pn.start(1, pn.epoch(1));
    pn.members({0, 1});
    // Module 1's messages fail with status 6; module 7's are renumbered and reach the new run in order.
    auto r7 = parse_recv(pn.cmd(1, "recv 192.0.2.1 7 5 60000", 70s));
    EXPECT_EQ(r7.count, 5);
    EXPECT_EQ(r7.last, 4);
    EXPECT_EQ(r7.gaps, 0);
    EXPECT_EQ(r7.errs, 0);
    auto a = parse_acks(pn.cmd(0, "waitacks 11 60000", 70s));
    EXPECT_EQ(a.failed, 5);
    EXPECT_EQ(a.acked, 6);
    EXPECT_TRUE(pn.proc(0).wait_output("RESET 192.0.2.2 1", kSettle)) << pn.proc(0).output();
    auto r1 = parse_recv(pn.cmd(1, "recv 192.0.2.1 1 0 10"));
    EXPECT_EQ(r1.count, 0);
    // The link works afterwards both ways.
    pn.cmd(0, "send 192.0.2.2 1 3 100");
    EXPECT_EQ(parse_recv(pn.cmd(1, "recv 192.0.2.1 1 3 30000")).count, 3);
}

TEST(ProtNet, PingMeasuresTheRoundTripOnTheInterconnectPort) {
    VESK_REQUIRE_NETNS();
    PeerNet pn(3);
    pn.members({0, 1});
    std::string r = pn.cmd(0, "ping 192.0.2.2");
    EXPECT_NE(r.find("PING 1 hdl 1 ms "), std::string::npos) << r;
    r = pn.cmd(0, "ping 192.0.2.2"); // the handle is kept between calls
    EXPECT_NE(r.find("PING 1 hdl 1"), std::string::npos) << r;
    // No daemon there any more: -1 and the handle closed.
    pn.proc(1).kill_now();
    r = pn.cmd(0, "ping 192.0.2.2");
    EXPECT_NE(r.find("PING -1 hdl 0"), std::string::npos) << r;
    r = pn.cmd(0, "ping 192.0.2.9"); // nobody at that address
    EXPECT_NE(r.find("PING -1 hdl 0"), std::string::npos) << r;
}

TEST(ProtNet, CancellationBridgesTheGapWithProxyNumbers) {
    VESK_REQUIRE_NETNS();
    PeerNet pn(2);
    pn.members({0, 1});
    pn.cmd(0, "send 192.0.2.2 3 1 100");
    pn.cmd(1, "recv 192.0.2.1 3 1 20000");

    // Sent but never delivered: nothing leaves host 1's link, then its connections die, so the frames of the
    // cancelled messages 8..10 are gone for good while 1..7 are resent. Message 11 carries the proxy number
    // of 8, and the receiver moves past the hole.
    pn.net().host(0).set_loss(100);
    pn.cmd(0, "send 192.0.2.2 3 10 100"); // 1..10, all on the wire
    std::string c = pn.cmd(0, "cancel 192.0.2.2 3 3");
    EXPECT_NE(c.find("idx 8 rc 1"), std::string::npos) << c;
    EXPECT_NE(c.find("idx 10 rc 1"), std::string::npos) << c;
    pn.net().host(0).kill_connections("dport = :722 or sport = :722");
    pn.cmd(0, "send 192.0.2.2 3 3 100"); // 11..13
    pn.net().host(0).set_loss(0);
    auto r = parse_recv(pn.cmd(1, "recv 192.0.2.1 3 11 60000", 70s));
    EXPECT_EQ(r.count, 11); // 0..7 and 11..13
    EXPECT_EQ(r.errs, 0);
    EXPECT_EQ(r.gaps, 1);
    EXPECT_TRUE(pn.proc(1).wait_output("GAP mod 3 8 11", 1s)) << pn.proc(1).output();

    // Waiting for window: cancelled messages give their numbers back.
    pn.proc(1).pause();
    pn.cmd(0, "send 192.0.2.2 3 20 100"); // 14..29 on the wire, 30..33 waiting
    c = pn.cmd(0, "cancel 192.0.2.2 3 4");
    EXPECT_NE(c.find("idx 30 rc 1"), std::string::npos) << c;
    EXPECT_NE(c.find("idx 33 rc 1"), std::string::npos) << c;
    pn.cmd(0, "send 192.0.2.2 3 2 100"); // 34, 35
    pn.proc(1).resume();
    r = parse_recv(pn.cmd(1, "recv 192.0.2.1 3 29 60000", 70s));
    EXPECT_EQ(r.count, 29);
    EXPECT_EQ(r.last, 35);
    EXPECT_EQ(r.gaps, 2);
    EXPECT_EQ(r.errs, 0);
    EXPECT_TRUE(pn.proc(1).wait_output("GAP mod 3 30 34", 1s)) << pn.proc(1).output();
    auto a = parse_acks(pn.cmd(0, "waitacks 36 60000", 70s));
    EXPECT_EQ(a.acked, 29);
    EXPECT_EQ(a.cancelled, 7);
    EXPECT_EQ(a.failed, 0);
}

TEST(ProtNet, StateTransferChannelsCarryPackedAndLargeMessages) {
    VESK_REQUIRE_NETNS();
    PeerNet pn(2);
    pn.members({0, 1});
    // 50 small messages closed by the flush flag, then large ones (zero copy) on the other channel.
    pn.cmd(0, "tport 192.0.2.2 0 50 1000 flush");
    auto r = parse_recv(pn.cmd(1, "recv 192.0.2.1 2 50 30000", 40s));
    EXPECT_EQ(r.count, 50);
    EXPECT_EQ(r.gaps, 0);
    EXPECT_EQ(r.errs, 0);
    pn.cmd(0, "tport 192.0.2.2 0 5 100000");
    pn.cmd(0, "tport 192.0.2.2 0 300 29999 flush");
    r = parse_recv(pn.cmd(1, "recv 192.0.2.1 2 355 60000", 70s));
    EXPECT_EQ(r.count, 355);
    EXPECT_EQ(r.last, 354);
    EXPECT_EQ(r.gaps, 0);
    EXPECT_EQ(r.errs, 0);
    auto a = parse_acks(pn.cmd(0, "waitacks 355 30000", 40s));
    EXPECT_EQ(a.acked, 355);
    EXPECT_EQ(a.failed, 0);
}

namespace {
// A peer that is not one of ours: writes header bytes (hex) to int_port and reports what happened.
const char* kRawPeer = R"(
import socket, struct, sys
host, mode = sys.argv[1], sys.argv[2]
src = struct.unpack("!I", socket.inet_aton(sys.argv[3]))[0]
dst = struct.unpack("!I", socket.inet_aton(host))[0]
s = socket.create_connection((host, 722), timeout=10)
def hdr(msg_type=2, flags=0x80, datalen=0, reserved1=0, modno=1):
    h = struct.pack("<IIIHHHH", 0xA5A50105, dst, src, 722, 722, msg_type, 202)
    h += struct.pack("<BBHII", 0, 0, 0, 0, reserved1)
    h += struct.pack("<IIBBH", 1, 0, modno, flags, datalen)
    h += struct.pack("<IIII", 0xFFFFFFF1, 0xFFFFFFF1, 1, 0)
    h += struct.pack("<8I", *([0xFFFFFFF0] * 8)) + struct.pack("<IQQ", 0, 0, 1)
    assert len(h) == 112
    return h
if mode == "ping":
    p = hdr(msg_type=10)
    s.sendall(p); back = b""
    while len(back) < 112:
        d = s.recv(112 - len(back))
        if not d: break
        back += d
    print("PING", "same" if back == p else "different", flush=True)
    sys.exit(0)
if mode == "garbage": s.sendall(bytes(range(256)) * 8)
if mode == "contig": s.sendall(hdr(flags=0xA0, reserved1=0xFFFFFFF0))
if mode == "datalen": s.sendall(hdr(datalen=60000))
if mode == "frame": s.sendall(hdr(datalen=16) + b"0123456789abcdef")
try:
    d = s.recv(100)
    print("CLOSED" if not d else "DATA", flush=True)
except OSError as e:
    print("CLOSED", e.errno, flush=True)
)";
} // namespace

TEST(ProtNet, NonMembersGarbageAndAbsurdLengthsAreRefusedWithoutHarm) {
    VESK_REQUIRE_NETNS();
    PeerNet pn(3);
    pn.members({0, 1});
    pn.cmd(2, "members 192.0.2.1 192.0.2.2 192.0.2.3"); // host 3 believes it is a member; nobody else does
    // A real daemon that is not a member: its frames never arrive.
    pn.cmd(2, "send 192.0.2.1 1 3 100");
    // Outside programs: garbage, a contiguous length beyond the limit from a member's address, a frame whose
    // datalen is above 2888, a well-formed frame from a non-member address, and pings (a member's is
    // answered; a non-member's connection is closed at accept, unanswered).
    auto& h1 = pn.net().host(1);
    auto& h2 = pn.net().host(2);
    for (auto mode : {"garbage", "contig", "datalen"}) {
        auto r = h1.run({"python3", "-c", kRawPeer, "192.0.2.1", mode, "192.0.2.2"}, 30s);
        EXPECT_NE(r.output.find("CLOSED"), std::string::npos) << mode << ": " << r.output;
    }
    auto r = h2.run({"python3", "-c", kRawPeer, "192.0.2.1", "frame", "192.0.2.3"}, 30s);
    EXPECT_NE(r.output.find("CLOSED"), std::string::npos) << r.output;
    r = h1.run({"python3", "-c", kRawPeer, "192.0.2.1", "frame", "192.0.2.3"},
               30s); // address and source differ
    EXPECT_NE(r.output.find("CLOSED"), std::string::npos) << r.output;
    r = h2.run({"python3", "-c", kRawPeer, "192.0.2.1", "ping", "192.0.2.3"}, 30s);
    EXPECT_EQ(r.output.find("PING same"), std::string::npos) << r.output;
    r = h1.run({"python3", "-c", kRawPeer, "192.0.2.1", "ping", "192.0.2.2"}, 30s);
    EXPECT_NE(r.output.find("PING same"), std::string::npos) << r.output;

    // The daemon is alive, delivered nothing of it, and still talks to its member.
    EXPECT_TRUE(pn.proc(0).running());
    EXPECT_EQ(parse_recv(pn.cmd(0, "recv 192.0.2.3 1 1 2000")).count, 0);
    std::string st = pn.cmd(0, "stats");
    EXPECT_GE(stat_of(st, "refused"), 3) << st;
    EXPECT_GE(stat_of(st, "closedataccept"), 3) << st;
    pn.cmd(1, "send 192.0.2.1 5 5 100000");
    auto rr = parse_recv(pn.cmd(0, "recv 192.0.2.2 5 5 30000"));
    EXPECT_EQ(rr.count, 5);
    EXPECT_EQ(rr.errs, 0);
    EXPECT_EQ(pn.proc(0).output().find("ERR"), std::string::npos);
}

namespace {
// Stands where a daemon would on int_port and prints the units of the state-transfer stream it receives.
const char* kStreamObserver = R"(
import socket, struct, sys, threading
ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind((sys.argv[1], 722)); ls.listen(8); print("listening", flush=True)
lock = threading.Lock()
def say(s):
    with lock: print(s, flush=True)
def exact(c, n):
    b = b""
    while len(b) < n:
        d = c.recv(n - len(b))
        if not d: raise EOFError
        b += d
    return b
def serve(c):
    h = exact(c, 112)
    say("OPEN type %d" % struct.unpack_from("<H", h, 16)[0])
    try:
        while True:
            code, mark, src, mod, dl, fl, r2 = struct.unpack("<IIIIIB3xI", exact(c, 28))
            body = exact(c, r2 - 28 if (mark == 0xED and r2) else dl)
            n, off = 1, dl
            while mark == 0xED and r2 and off < len(body):
                dl2 = struct.unpack_from("<IIIIIB3xI", body, off)[4]
                off += 28 + dl2; n += 1
            say("UNIT mark %d r2 %d dl %d n %d" % (mark, r2, dl, n))
    except EOFError:
        say("EOF")
while True:
    c, a = ls.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

// Opens a state-transfer stream to a daemon the way a member would and sends units built here.
const char* kStreamSender = R"(
import socket, struct, sys
dst_s, src_s, mode = sys.argv[1], sys.argv[2], sys.argv[3]
dst = struct.unpack("!I", socket.inet_aton(dst_s))[0]; src = struct.unpack("!I", socket.inet_aton(src_s))[0]
h = struct.pack("<IIIHHHH", 0xA5A50105, dst, src, 722, 722, 99, 202) + bytes(92)
s = socket.create_connection((dst_s, 722), timeout=10)
try:
    s.sendall(h)
except OSError as e:
    print("CLOSED", e.errno, flush=True); sys.exit(0)
def msg(idx, size):
    d = bytearray(size); d[0:16] = struct.pack("<IIII", src, 2, idx, size)
    for i in range(16, size): d[i] = (idx * 7 + i * 13 + (i >> 11)) & 0xFF
    return bytes(d)
def unit(data, mark=0, mod=2, r2=0, fl=0): return struct.pack("<IIIIIB3xI", 0xA5A50307, mark, src, mod, len(data), fl, r2) + data
if mode == "good":
    a, b = msg(2, 100), msg(3, 3000)                   # the last two packed in one chunk
    try:
        s.sendall(unit(msg(0, 500)))                   # single
        s.sendall(unit(msg(1, 40000), fl=0x20))        # single, contiguous
        s.sendall(unit(a, mark=0xED, r2=28 + len(a) + 28 + len(b)) + unit(b, mark=0xED))
        s.shutdown(socket.SHUT_WR)
    except OSError as e:
        print("CLOSED", e.errno, flush=True); sys.exit(0)
else:
    bad = {"mark": unit(msg(0, 10), mark=0x11), "module": unit(msg(0, 10), mod=8),
           "code": b"\x00" * 28, "short": unit(msg(0, 10), mark=0xED, r2=20)}[mode]
    try:
        s.sendall(bad)
    except OSError as e:
        print("CLOSED", e.errno, flush=True); sys.exit(0)
try:
    d = s.recv(10); print("CLOSED" if not d else "DATA", flush=True)
except OSError as e:
    print("CLOSED", e.errno, flush=True)
)";
} // namespace

TEST(ProtNet, StateTransferUnitsFollowTheChunkingRules) {
    VESK_REQUIRE_NETNS();
    Network net(2);
    auto a = net.host(0).spawn({PROT_HOST_BIN, "192.0.2.1", "722"}, {}, true);
    auto obs = net.host(1).spawn({"python3", "-c", kStreamObserver, "192.0.2.2"});
    ASSERT_TRUE(a->wait_output("READY", kSettle));
    ASSERT_TRUE(obs->wait_output("listening", kSettle));
    a->write_line("members 192.0.2.1 192.0.2.2");
    // 50 messages of 1,000 bytes closed by the flush flag: one packed unit of 50 x 1,028 bytes.
    a->write_line("tport 192.0.2.2 0 50 1000 flush");
    EXPECT_TRUE(obs->wait_output("OPEN type 99", kSettle)) << obs->output();
    EXPECT_TRUE(obs->wait_output("UNIT mark 237 r2 51400 dl 1000 n 50", kSettle)) << obs->output();
    // 29,999 bytes are packed; 30,000 close the chunk being filled and go alone, without copy.
    a->write_line("tport 192.0.2.2 0 1 29999");
    a->write_line("tport 192.0.2.2 0 1 30000");
    EXPECT_TRUE(obs->wait_output("UNIT mark 237 r2 30027 dl 29999 n 1", kSettle)) << obs->output();
    EXPECT_TRUE(obs->wait_output("UNIT mark 237 r2 0 dl 30000 n 1", kSettle)) << obs->output();
    // Chunking off (for channels started from now on): every message is its own unit.
    a->write_line("chunking 0");
    a->write_line("tport 192.0.2.2 1 3 700");
    EXPECT_TRUE(obs->wait_output(
        "UNIT mark 0 r2 0 dl 700 n 1\nUNIT mark 0 r2 0 dl 700 n 1\nUNIT mark 0 r2 0 dl 700 n 1", kSettle))
        << obs->output();
    a->write_line("waitacks 55 110000");
    EXPECT_TRUE(a->wait_output("ACKS 55 0 0", kSettle)) << a->output();
}

TEST(ProtNet, StateTransferReceiverDeliversUnitsAndEndsBadStreams) {
    VESK_REQUIRE_NETNS();
    PeerNet pn(2);
    pn.members({0, 1});
    auto& h1 = pn.net().host(1);
    auto r = h1.run({"python3", "-c", kStreamSender, "192.0.2.1", "192.0.2.2", "good"}, kSettle);
    auto rx = parse_recv(pn.cmd(0, "recv 192.0.2.2 2 4 110000", kSettle));
    EXPECT_EQ(rx.count, 4); // single, contiguous, and the two of the packed chunk, in order
    EXPECT_EQ(rx.last, 3);
    EXPECT_EQ(rx.gaps, 0);
    EXPECT_EQ(rx.errs, 0);
    for (auto mode : {"mark", "module", "code", "short"}) {
        r = h1.run({"python3", "-c", kStreamSender, "192.0.2.1", "192.0.2.2", mode}, kSettle);
        EXPECT_NE(r.output.find("CLOSED"), std::string::npos) << mode << ": " << r.output;
    }
    // A stream from an address that is not a member is not read at all.
    pn.cmd(0, "members 192.0.2.1");
    r = h1.run({"python3", "-c", kStreamSender, "192.0.2.1", "192.0.2.2", "good"}, kSettle);
    EXPECT_NE(r.output.find("CLOSED"), std::string::npos) << r.output;
    EXPECT_EQ(parse_recv(pn.cmd(0, "recv 192.0.2.2 2 5 1000")).count, 4);
    EXPECT_TRUE(pn.proc(0).running());
    EXPECT_EQ(pn.proc(0).output().find("ERR"), std::string::npos);
}

TEST(ProtNet, APeerRestartFailsWhatWaitsInAStateTransferChannel) {
    VESK_REQUIRE_NETNS();
    PeerNet pn(2);
    pn.members({0, 1});
    pn.cmd(1, "send 192.0.2.1 4 1 100");
    pn.cmd(0, "recv 192.0.2.2 4 1 20000");
    pn.cmd(0, "send 192.0.2.2 4 1 100");
    pn.cmd(1, "recv 192.0.2.1 4 1 20000");
    EXPECT_EQ(parse_acks(pn.cmd(0, "waitacks 1 20000", 30s)).acked, 1);
    // The peer cannot be reached: the channel packs the ten messages and its sender keeps retrying.
    auto& h1 = pn.net().host(1);
    h1.link_down();
    pn.cmd(0, "tport 192.0.2.2 0 10 1000 flush");
    auto a = parse_acks(pn.cmd(0, "waitacks 11 2000", 10s));
    EXPECT_EQ(a.acked, 1);
    EXPECT_EQ(a.failed, 0);
    // A new run of the peer comes up; it takes no state-transfer connection until the reset is seen, so
    // nothing filled for the earlier run can be written to it.
    pn.proc(1).kill_now();
    h1.link_up();
    auto nft =
        h1.run({"sh", "-c",
                "nft add table inet vesk_chblk && nft 'add chain inet vesk_chblk in { type filter hook input "
                "priority 0; policy accept; }' && nft add rule inet vesk_chblk in tcp dport 722 drop"});
    ASSERT_EQ(nft.exit_code, 0) << nft.output;
    pn.start(1, pn.epoch(1));
    pn.members({0, 1});
    pn.cmd(1, "send 192.0.2.1 5 1 100"); // reveals the restart to host 0
    a = parse_acks(pn.cmd(0, "waitacks 11 60000", 70s));
    EXPECT_EQ(a.failed, 10);
    EXPECT_EQ(a.acked, 1);
    EXPECT_EQ(h1.run({"nft", "delete", "table", "inet", "vesk_chblk"}).exit_code, 0);
    // Messages queued before the channel's chunker has taken in the reset are failed with it, as a module
    // learns from status 6; it sends again until one goes through on a new connection.
    long done = 11, acked = 1, failed = 10;
    for (int attempt = 0; attempt < 4 && acked == 1; ++attempt) {
        pn.cmd(0, "tport 192.0.2.2 0 1 1000 flush");
        ++done;
        a = parse_acks(pn.cmd(0, "waitacks " + std::to_string(done) + " 30000", 40s));
        ASSERT_EQ(a.acked + a.failed, done);
        acked = a.acked;
        failed = a.failed;
    }
    ASSERT_EQ(acked, 2);
    // None of the ten filled for the earlier run reaches the new one: the first to arrive is the last sent.
    auto r = parse_recv(pn.cmd(1, "recv 192.0.2.1 2 1 30000", 40s));
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.last, 10 + failed - 10);
    EXPECT_EQ(r.errs, 0);
    EXPECT_TRUE(pn.proc(0).running());
}

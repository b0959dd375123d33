// The membership between real processes on test hosts (network namespaces): discovery forming one group,
// joining and leaving, failure detection within its bound, split and heal, tree multicast under loss, and
// hostile input.
#include "netns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vesk::testnet::Network;
using vesk::testnet::Proc;

namespace {

std::string addr(int i) {
    return "192.0.2." + std::to_string(i + 1);
}

// An agreement a host delivered: when (monotonic ms), the membership id and the list.
struct Agmt {
    long long ms;
    unsigned long long id;
    std::vector<std::string> hosts;
};

class Group {
public:
    explicit Group(int n) : net_(n), procs_(n), offset_(n, 0) {
        for (int i = 0; i < n; ++i)
            start(i);
    }
    ~Group() {
        for (auto& p : procs_)
            if (p && p->running() && p->write_line("quit"))
                p->wait(5s);
        for (auto& p : procs_)
            if (p)
                p->stop(3s);
    }
    Network& net() { return net_; }
    // Where host i's tree traces go (one directory per host, made before its start).
    std::string trace_dir(int i) {
        const std::string d = net_.tmpdir() + "/trace" + std::to_string(i) + "/";
        mkdir(d.c_str(), 0755);
        return d;
    }
    std::string trace(int i) {
        std::ifstream f(trace_dir(i) + "vesk_tlog0.txt");
        std::stringstream b;
        b << f.rdbuf();
        return b.str();
    }
    Proc& proc(int i) { return *procs_[i]; }
    int size() const { return static_cast<int>(procs_.size()); }

    void start(int i) {
        procs_[i] = net_.host(i).spawn({MTREE_HOST_BIN, addr(i)}, {"VESK_TRACE_DIR=" + trace_dir(i)}, true);
        offset_[i] = 0;
        ASSERT_TRUE(procs_[i]->wait_output("READY", 20s)) << procs_[i]->output();
    }

    // Writes a command and waits for its end marker; returns what the host printed for it.
    std::string cmd(int i, const std::string& c, std::chrono::milliseconds limit = 120s) {
        Proc& p = *procs_[i];
        const std::string word = c.substr(0, c.find(' '));
        const std::string marker = " :" + word + "\n";
        const size_t from = offset_[i];
        EXPECT_TRUE(p.write_line(c)) << c;
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::string out = p.output();
            std::string seg = out.size() > from ? out.substr(from) : "";
            size_t at = seg.find(marker);
            if (at != std::string::npos) {
                offset_[i] = from + at + marker.size();
                size_t bol = seg.rfind('\n', at);
                return seg.substr(bol == std::string::npos ? 0 : bol + 1,
                                  at - (bol == std::string::npos ? 0 : bol + 1));
            }
            if (!p.running() || std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "host " << i << " gave no answer to '" << c << "':\n" << seg;
                return "";
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    // Sends the same command to every host listed at once and collects the answers.
    std::vector<std::string> cmd_all(const std::vector<int>& hosts, const std::string& c) {
        std::vector<std::string> res(hosts.size());
        std::vector<std::thread> ts;
        for (size_t k = 0; k < hosts.size(); ++k)
            ts.emplace_back([&, k] { res[k] = cmd(hosts[k], c); });
        for (auto& t : ts)
            t.join();
        return res;
    }

    std::vector<Agmt> agreements(int i) {
        std::vector<Agmt> v;
        std::istringstream in(procs_[i]->output());
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("AGMT ", 0) != 0)
                continue;
            std::istringstream l(line.substr(5));
            Agmt a;
            std::string id;
            int n = 0;
            l >> a.ms >> id >> n;
            a.id = std::stoull(id, nullptr, 16);
            std::string h;
            while (l >> h)
                a.hosts.push_back(h);
            v.push_back(a);
        }
        return v;
    }
    // Waits until host i's latest agreement lists exactly the hosts given (in any order); that agreement.
    bool wait_list(int i, std::vector<std::string> want, std::chrono::milliseconds limit,
                   Agmt* out = nullptr) {
        std::sort(want.begin(), want.end());
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto v = agreements(i);
            if (!v.empty()) {
                auto h = v.back().hosts;
                std::sort(h.begin(), h.end());
                if (h == want) {
                    if (out)
                        *out = v.back();
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() > deadline || !procs_[i]->running())
                return false;
            std::this_thread::sleep_for(20ms);
        }
    }

private:
    Network net_;
    std::vector<std::unique_ptr<Proc>> procs_;
    std::vector<size_t> offset_;
};

std::vector<std::string> addrs(std::initializer_list<int> idx) {
    std::vector<std::string> v;
    for (int i : idx)
        v.push_back(addr(i));
    return v;
}

// The constants the heartbeat uses: its tick, and max_missing (M) at the default network factor.
constexpr long long kTickMs = 250;
constexpr int kM = 10;

// Drops every packet between host i and the hosts given (nftables in host i's namespace); none: heals.
void cut_off(Group& g, int i, const std::vector<std::string>& others) {
    g.net().host(i).run({"nft", "delete", "table", "inet", "vesk_split"});
    if (others.empty())
        return;
    std::string set;
    for (auto& o : others)
        set += (set.empty() ? "" : ", ") + o;
    std::string rules =
        "table inet vesk_split {\n chain in { type filter hook input priority 0; policy accept; ip saddr { " +
        set + " } drop; }\n chain out { type filter hook output priority 0; policy accept; ip daddr { " +
        set + " } drop; }\n}\n";
    std::string file = g.net().tmpdir() + "/split-" + std::to_string(i) + ".nft";
    std::ofstream(file) << rules;
    auto r = g.net().host(i).run({"nft", "-f", file});
    ASSERT_EQ(r.exit_code, 0) << r.output;
}

size_t count_lines(const std::string& out, const std::string& prefix) {
    size_t n = 0;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        n += line.rfind(prefix, 0) == 0;
    return n;
}

int depth(int nhosts) {
    int d = 0;
    while ((1 << (d + 1)) <= nhosts)
        ++d;
    return d;
}

// The membership ids a host saw strictly increase.
void expect_rising_ids(Group& g, int i) {
    auto v = g.agreements(i);
    for (size_t k = 1; k < v.size(); ++k)
        EXPECT_GT(v[k].id, v[k - 1].id) << "host " << i << " agreement " << k;
}

// Forms a group of hosts 0..n-1 through their root, host 0: every host knows all of them as bootstrap
// hosts (as discovery would give them), host 0 creates the group and the others join one after the other.
void form(Group& g, int n) {
    std::string all;
    for (int i = 0; i < n; ++i)
        all += " " + addr(i);
    EXPECT_EQ(g.cmd(0, "connect 3" + all), "CONNECT 2 0");
    for (int i = 1; i < n; ++i)
        EXPECT_EQ(g.cmd(i, "connect 1" + all).rfind("CONNECT 1 ", 0), 0u) << i;
    std::vector<std::string> hosts;
    for (int i = 0; i < n; ++i)
        hosts.push_back(addr(i));
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(g.wait_list(i, hosts, 30s)) << g.proc(i).output();
}

// Waits until every host listed has its stable mark (the heartbeat has settled).
void wait_stable(Group& g, std::initializer_list<int> hosts) {
    for (int i : hosts) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            std::string st = g.cmd(i, "state");
            std::istringstream in(st);
            std::string word, id;
            int state = 0, n = 0, stable = 0;
            in >> word >> state >> id >> n >> stable;
            if (state == 2 && stable == 1)
                break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "host " << i << " not stable: " << st;
            std::this_thread::sleep_for(100ms);
        }
    }
}

} // namespace

// With no host list, discovery over multicast finds the hosts, the lowest creates the group and the others
// join it: every host ends with the same list, rooted at the lowest host id, under the same membership id.
TEST(MtreeNet, DiscoveryFormsOneGroupRootedAtTheLowestHost) {
    VESK_REQUIRE_NETNS();
    for (int n : {3, 4}) {
        SCOPED_TRACE(n);
        Group g(n);
        std::vector<int> all;
        std::vector<std::string> hosts;
        for (int i = 0; i < n; ++i) {
            all.push_back(i);
            hosts.push_back(addr(i));
        }
        auto res = g.cmd_all(all, "discover");
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(res[i].rfind("CONNECT", 0), 0u) << res[i];
        std::vector<Agmt> last(n);
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(g.wait_list(i, hosts, 60s, &last[i])) << g.proc(i).output();
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(last[i].id, last[0].id) << i;
            EXPECT_EQ(last[i].hosts, last[0].hosts) << i;
        }
        EXPECT_EQ(last[0].hosts.front(), addr(0));
    }
}

// Two hosts connect at once and the higher one finds nobody in a group (its connection to the lower host is
// refused: that host is not listening yet, as on a loaded machine). Held just before it creates a group of
// its own, the lower host asks it for its root, sees it connecting and creates the group. The higher host
// must then create no second group (two groups become two stores) but join the lower host's.
TEST(MtreeNet, AHostAskedByALowerConnectingHostJoinsItsGroup) {
    VESK_REQUIRE_NETNS();
    Group g(2);
    const std::string go = g.net().tmpdir() + "/go", rules = g.net().tmpdir() + "/refuse.nft";
    std::ofstream(rules)
        << "table inet vesk_refuse {\n chain out { type filter hook output priority 0; policy "
           "accept; ip daddr " +
               addr(0) + " tcp flags & (syn | ack) == syn reject with tcp reset; }\n}\n";
    auto r = g.net().host(1).run({"nft", "-f", rules});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_EQ(g.cmd(1, "hold-create " + go), "OK");
    const std::string both = " " + addr(0) + " " + addr(1);
    std::string res1;
    std::thread higher([&] { res1 = g.cmd(1, "connect 2" + both); });
    const bool held = g.proc(1).wait_output("HELD", 60s);
    if (held)
        EXPECT_EQ(g.cmd(0, "connect 2" + both).rfind("CONNECT 2 ", 0), 0u); // it created the group
    g.net().host(1).run({"nft", "delete", "table", "inet", "vesk_refuse"});
    std::ofstream(go) << "go\n";
    higher.join();
    ASSERT_TRUE(held) << g.proc(1).output();
    EXPECT_EQ(res1.rfind("CONNECT 1 ", 0), 0u) << res1 << "\n" << g.proc(1).output();
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(g.wait_list(i, addrs({0, 1}), 30s)) << i << g.proc(i).output();
}

// A host joins a running group through its root; a member leaves; the root leaves and hands the group to
// the host at index 1. Every host sees strictly increasing membership ids through all of it.
TEST(MtreeNet, JoinLeaveAndRootHandOver) {
    VESK_REQUIRE_NETNS();
    Group g(4);
    EXPECT_EQ(g.cmd(0, "connect 3"), "CONNECT 2 0");
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(g.cmd(i, "connect 1 " + addr(0)).rfind("CONNECT 1 ", 0), 0u) << i;
        std::vector<std::string> want;
        for (int k = 0; k <= i; ++k)
            want.push_back(addr(k));
        for (int k = 0; k <= i; ++k)
            ASSERT_TRUE(g.wait_list(k, want, 30s)) << k << g.proc(k).output();
    }
    wait_stable(g, {0, 1, 2, 3});
    // A member leaves: the root removes it.
    EXPECT_EQ(g.cmd(2, "disconnect"), "DISCONNECT 1 0");
    for (int k : {0, 1, 3})
        ASSERT_TRUE(g.wait_list(k, addrs({0, 1, 3}), 30s)) << g.proc(k).output();
    EXPECT_EQ(g.cmd(2, "state").rfind("STATE 0 0 0", 0), 0u);
    wait_stable(g, {0, 1, 3});
    // The root leaves: the host at index 1 becomes root of the others.
    EXPECT_EQ(g.cmd(0, "disconnect"), "DISCONNECT 1 0");
    Agmt a1, a3;
    ASSERT_TRUE(g.wait_list(1, addrs({1, 3}), 30s, &a1)) << g.proc(1).output();
    ASSERT_TRUE(g.wait_list(3, addrs({1, 3}), 30s, &a3)) << g.proc(3).output();
    EXPECT_EQ(a1.hosts.front(), addr(1));
    EXPECT_EQ(a1.id, a3.id);
    EXPECT_EQ(static_cast<unsigned>(a1.id & 0xFFFFFFFFu), 0xC0000202u);
    for (int i = 0; i < 4; ++i)
        expect_rising_ids(g, i);
}

// kill -9 of a leaf and then of the root: the survivors commit a membership without the dead host within
// one bound the heartbeat gives, measured from the kill. A predecessor is missing on its (M+1)th silent tick,
// the search for a substitute finds none for the host at index 1, which acts as root and decides after M x D
// ticks (D the tree depth). A leaf's predecessor sees the leaf's status connection end at the kill and takes
// the leaf as missing at its next silent tick, so it goes as soon (a leaf that only stops reporting, its
// connection open, is missing on its (2M+2)th silent tick). Both also wait for an all-stable view; a few
// ticks and a second of scheduling are allowed.
TEST(MtreeNet, FailedHostsAreRemovedWithinTheHeartbeatBound) {
    VESK_REQUIRE_NETNS();
    Group g(4);
    form(g, 4);
    wait_stable(g, {0, 1, 2, 3});
    const long long slack_ms = 8 * kTickMs + 1000;
    // Host 3 is a leaf (index 3, predecessor 2).
    auto t0 = std::chrono::steady_clock::now();
    g.proc(3).kill_now();
    const long long leaf_bound = (kM + 1 + 1 + kM * depth(4)) * kTickMs + slack_ms;
    for (int k : {0, 1, 2})
        ASSERT_TRUE(g.wait_list(k, addrs({0, 1, 2}), std::chrono::milliseconds(leaf_bound) + 20s))
            << g.proc(k).output();
    const long long leaf_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LE(leaf_ms, leaf_bound);
    std::string seen;
    for (int k : {0, 1, 2})
        seen += g.trace(k);
    EXPECT_NE(seen.find("Tr [mtr-rce 0] " + addr(3)), std::string::npos)
        << "the leaf's predecessor did not count the end of its status connection";
    wait_stable(g, {0, 1, 2});
    // Now the root (index 0 of three).
    t0 = std::chrono::steady_clock::now();
    g.proc(0).kill_now();
    const long long root_bound = (kM + 1 + 1 + kM * depth(3)) * kTickMs + slack_ms;
    Agmt a;
    for (int k : {1, 2})
        ASSERT_TRUE(g.wait_list(k, addrs({1, 2}), std::chrono::milliseconds(root_bound) + 20s, &a))
            << g.proc(k).output();
    const long long root_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LE(root_ms, root_bound);
    EXPECT_EQ(a.hosts.front(), addr(1));
    for (int k : {1, 2})
        expect_rising_ids(g, k);
}

// A host that is only late is not dropped: a leaf stopped (SIGSTOP) for half the time after which its
// predecessor would declare it missing comes back, and no new membership forms in the whole bound.
TEST(MtreeNet, ALateHostIsNotDropped) {
    VESK_REQUIRE_NETNS();
    Group g(4);
    form(g, 4);
    wait_stable(g, {0, 1, 2, 3});
    const size_t before = g.agreements(0).size();
    g.proc(3).pause();
    std::this_thread::sleep_for(std::chrono::milliseconds((2 * kM + 2) * kTickMs / 2)); // the fault's length
    g.proc(3).resume();
    // Nothing may happen within the bound: wait for a change that must not come.
    const long long leaf_bound = (2 * kM + 2 + kM * depth(4)) * kTickMs;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(leaf_bound);
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(g.agreements(0).size(), before) << g.proc(0).output();
        std::this_thread::sleep_for(100ms);
    }
    wait_stable(g, {0, 1, 2, 3});
}

// A split between two halves of four hosts: each half forms a group of its own. Healed, every host reports
// the other group once (event 7) and neither group changes again.
TEST(MtreeNet, SplitAndHealReportTheOtherGroupOnceWithoutFlapping) {
    VESK_REQUIRE_NETNS();
    Group g(4);
    form(g, 4);
    wait_stable(g, {0, 1, 2, 3});
    for (int i : {0, 1})
        cut_off(g, i, addrs({2, 3}));
    for (int i : {2, 3})
        cut_off(g, i, addrs({0, 1}));
    Agmt a0, a2;
    ASSERT_TRUE(g.wait_list(0, addrs({0, 1}), 60s, &a0)) << g.proc(0).output();
    ASSERT_TRUE(g.wait_list(1, addrs({0, 1}), 60s)) << g.proc(1).output();
    ASSERT_TRUE(g.wait_list(2, addrs({2, 3}), 60s, &a2)) << g.proc(2).output();
    ASSERT_TRUE(g.wait_list(3, addrs({2, 3}), 60s)) << g.proc(3).output();
    EXPECT_EQ(a2.hosts.front(), addr(2));
    wait_stable(g, {0, 1, 2, 3});
    std::vector<size_t> agmts;
    for (int i = 0; i < 4; ++i)
        agmts.push_back(g.agreements(i).size());
    for (int i = 0; i < 4; ++i)
        cut_off(g, i, {});
    // Every host probes one bootstrap host every 3 s; each reports the other group once.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(g.proc(i).wait_output("OTHER ", 30s)) << g.proc(i).output();
    // Several rounds of probes later: still one report each, and no new membership anywhere.
    std::this_thread::sleep_for(12s); // four checker periods: a flapping group would show in them
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(count_lines(g.proc(i).output(), "OTHER "), 1u) << g.proc(i).output();
        EXPECT_EQ(g.agreements(i).size(), agmts[i]) << g.proc(i).output();
    }
    auto other_of = [&](int i) {
        std::string out = g.proc(i).output();
        std::istringstream in(out.substr(out.find("OTHER ")));
        std::string w, id;
        long long ms;
        in >> w >> ms >> id;
        return std::stoull(id, nullptr, 16);
    };
    EXPECT_EQ(other_of(0), a2.id);
    EXPECT_EQ(other_of(2), a0.id);
}

// A root stopped (SIGSTOP) until the others have formed a group of their own under a new root, then resumed:
// its counts, which advance by heartbeat ticks, still describe the group of four it had, and the others now
// look for other groups on the subnet. It must never answer them as a settled group of four (a store whose
// hosts see a larger group restart to join it, dropping everything they hold); once it has formed its own
// group of one, they see that.
TEST(MtreeNet, AResumedRootNeverPassesForTheGroupThatDroppedIt) {
    VESK_REQUIRE_NETNS();
    Group g(4);
    form(g, 4);
    wait_stable(g, {0, 1, 2, 3});
    g.proc(0).pause();
    Agmt a;
    for (int k : {1, 2, 3})
        ASSERT_TRUE(g.wait_list(k, addrs({1, 2, 3}), 60s, &a)) << g.proc(k).output();
    // Settled, the three probe host 0 every checker period (it answers nothing while stopped).
    wait_stable(g, {1, 2, 3});
    g.proc(0).resume();
    ASSERT_TRUE(g.wait_list(0, addrs({0}), 60s)) << g.proc(0).output();
    for (int k : {1, 2, 3})
        ASSERT_TRUE(g.proc(k).wait_output("OTHER ", 30s)) << g.proc(k).output();
    ASSERT_TRUE(g.proc(0).wait_output("OTHER ", 30s)) << g.proc(0).output();
    // Every report names a group's host count: host 0's own group of one, the three's group of three.
    auto counts = [&](int i) {
        std::vector<long> v;
        std::istringstream in(g.proc(i).output());
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream l(line);
            std::string w, id;
            long long ms = 0;
            long n = 0;
            if (l >> w >> ms >> id >> n && w == "OTHER")
                v.push_back(n);
        }
        return v;
    };
    for (int k : {1, 2, 3})
        for (long n : counts(k))
            EXPECT_EQ(n, 1) << "host " << k << " saw host 0 as a group of " << n << "\n" << g.proc(k).output();
    for (long n : counts(0))
        EXPECT_EQ(n, 3) << g.proc(0).output();
    EXPECT_EQ(a.hosts.front(), addr(1));
}

// What a host has delivered of each sender's user messages: how many, the last index, how many came out
// of order or twice, and how many distinct ones.
struct Heard {
    long count = 0, last = -1, errs = 0, distinct = 0;
};
std::map<std::string, Heard> heard(Group& g, int i) {
    g.cmd(i, "umsgs");
    std::map<std::string, Heard> h;
    std::istringstream in(g.proc(i).output());
    std::string line;
    while (std::getline(in, line)) { // the latest report of each sender wins
        std::istringstream l(line);
        std::string w, src;
        Heard x;
        if (l >> w >> src >> x.count >> x.last >> x.errs >> x.distinct && w == "UMSGS")
            h[src] = x;
    }
    return h;
}

// Waits until every host has delivered at least n of every host's messages (its own at once, locally).
bool wait_heard(Group& g, long n, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < g.size(); ++i) {
        for (;;) {
            auto h = heard(g, i);
            int full = 0;
            for (int s = 0; s < g.size(); ++s)
                full += h.count(addr(s)) && h[addr(s)].count >= n;
            if (full == g.size())
                break;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(100ms);
        }
    }
    return true;
}

// User messages of every host reach every other member exactly once and in order while packets are lost.
// The loss stays until every host has delivered part of every host's messages, so it falls on the traffic,
// and connections reset by timed-out writes lose nothing: their messages go again on the next connection.
TEST(MtreeNet, UserMessagesReachEveryMemberOnceInOrderUnderLoss) {
    VESK_REQUIRE_NETNS();
    Group g(4);
    form(g, 4);
    wait_stable(g, {0, 1, 2, 3});
    const size_t agmts = g.agreements(0).size();
    // 5% on every host: enough to drop frames, acknowledgements and heartbeats alike, while a run of
    // retransmissions long enough to look like a failed host (which the last check would count) stays rare;
    // at 10% the busy suite saw a member dropped now and then.
    for (int i = 0; i < 4; ++i)
        g.net().host(i).set_loss(5);
    constexpr long kN = 300;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&, i] { EXPECT_EQ(g.cmd(i, "mcast " + std::to_string(kN)), "OK") << i; });
    for (auto& t : ts)
        t.join();
    const bool part = wait_heard(g, kN / 3, 60s);
    for (int i = 0; i < 4; ++i)
        g.net().host(i).set_loss(0);
    ASSERT_TRUE(part);
    const bool all = wait_heard(g, kN, 60s);
    for (int i = 0; i < 4; ++i) {
        for (auto& [src, h] : heard(g, i)) {
            EXPECT_EQ(h.count, kN) << "host " << i << " from " << src;
            EXPECT_EQ(h.last, kN - 1) << "host " << i << " from " << src;
            EXPECT_EQ(h.errs, 0) << "host " << i << " from " << src;
        }
        EXPECT_EQ(g.proc(i).output().find("UERR"), std::string::npos) << g.proc(i).output();
    }
    ASSERT_TRUE(all) << g.proc(0).output();
    EXPECT_EQ(g.agreements(0).size(), agmts);
}

// A member and then the root queue user messages and leave at once: every remaining member hears all of
// them (a stop notification is sent this way just before the daemon leaves its group). The messages and
// the root's hand-over travel on different connections (a member's go to the root on one), so the new root
// may take the hand-over before it reads them: host 1 is made to, every time.
TEST(MtreeNet, MessagesQueuedJustBeforeLeavingStillReachTheGroup) {
    VESK_REQUIRE_NETNS();
    Group g(3);
    form(g, 3);
    wait_stable(g, {0, 1, 2});
    EXPECT_EQ(g.cmd(1, "hold-rx"), "OK");
    constexpr long kN = 5;
    EXPECT_EQ(g.cmd(2, "mcast-leave " + std::to_string(kN)), "DISCONNECT 1 0");
    ASSERT_TRUE(g.wait_list(0, addrs({0, 1}), 30s)) << g.proc(0).output();
    EXPECT_EQ(g.cmd(0, "mcast-leave " + std::to_string(kN)), "DISCONNECT 1 0");
    ASSERT_TRUE(g.wait_list(1, addrs({1}), 30s)) << g.proc(1).output();
    // Host 1 heard both leavers; host 0 heard the member that left before it. A copy that reaches a host
    // again once its sender has left is not filtered (the sender is no longer in the list), so a message may
    // come twice; none may be missing.
    const std::map<int, std::vector<int>> want = {{0, {2}}, {1, {0, 2}}};
    for (auto& [rx, srcs] : want) {
        for (int src : srcs) {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            Heard h;
            while ((h = heard(g, rx)[addr(src)]).distinct < kN && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(100ms);
            EXPECT_EQ(h.distinct, kN) << "host " << rx << " from " << src << "\n" << g.proc(rx).output();
            EXPECT_EQ(h.last, kN - 1) << "host " << rx << " from " << src;
        }
    }
}

namespace {
// Membership-tree messages and discovery datagrams that a host not in the group, or a member, writes by hand.
const char* kRawTree = R"(
import socket, struct, sys
def ip(s): return struct.unpack("!I", socket.inet_aton(s))[0]
def hdr(src, subtype, length=0, word16=0, param=0, param2=0, w36=0, w40=0, reserved0=256):
    return struct.pack("<IIIIIIIiIIII", 0xA5A50C02, 200, ip(src), reserved0, word16, 39, subtype, param, param2,
                       w36, w40, length)
def entry(h, epoch16=0): return struct.pack("<IIIHHHH", ip(h), 0, 0xFFFFFFF0, 722, 721, 724, epoch16)
def send(to, data, close_early=False):
    s = socket.create_connection((to, 720), timeout=5)
    try:
        s.sendall(data)
        if not close_early:
            s.settimeout(2)
            try: s.recv(100)
            except OSError: pass
    except OSError: pass
    s.close()
mode, to = sys.argv[1], sys.argv[2]
args = sys.argv[3:]
if mode == "conn_req":       # a join in another host's name
    send(to, hdr(args[0], 16, param2=722 | (721 << 16), word16=1))
elif mode == "disconn_req":  # another host's leave
    send(to, hdr(args[0], 17, param=int(args[1])))
elif mode == "promote_req":  # a promotion in the root's name
    send(to, hdr(args[0], 19))
elif mode == "globstat":     # a global status in the predecessor's name
    send(to, hdr(args[0], 12, length=16, param=int(args[1], 16) >> 32, param2=int(args[1], 16) & 0xFFFFFFFF)
         + bytes(16))
elif mode == "agreement":    # a membership rooted at the sender, for the whole group plus itself
    body = b"".join(entry(h) for h in args)
    send(to, hdr(args[0], 1, length=len(body), param=0x7FFFFFFF, param2=ip(args[0])) + body)
elif mode == "agreement_5121":
    send(to, hdr(args[0], 1, length=5121, param=0x7FFFFFFF, param2=ip(args[0])) + bytes(5121))
elif mode == "user_oversized":
    send(to, hdr(args[0], 3, length=100001, word16=5) + bytes(64), close_early=True)
elif mode == "status_short":
    send(to, hdr(args[0], 11, length=50) + bytes(50))
elif mode == "truncated":    # a user message whose body never fully comes
    send(to, hdr(args[0], 3, length=1000, word16=7) + bytes(10), close_early=True)
elif mode == "user":         # user messages: sequence number, payload index, reserved0
    s = socket.create_connection((to, 720), timeout=5)
    for item in args[1:]:
        seq, idx, ri = (int(x) for x in item.split(":"))
        s.sendall(hdr(args[0], 3, length=200, word16=seq, reserved0=ri) + struct.pack("<II", ip(args[0]), idx) + bytes(192))
    s.close()
elif mode == "disc":         # discovery datagrams: forged sender, short, wrong version
    d = struct.pack("<IIIHHHH", 0xA5A50105, ip("224.0.0.17"), ip(args[0]), 720, 720, 3, 140)
    d += b"OrvellanAmberkeeper".ljust(24, b"\0") + bytes(528) + struct.pack("<I", 4)
    d += struct.pack("<IBBBBII", 0, 0, 0, 0, 1, 1, 0)
    assert len(d) == 592
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args[1]))
    u.sendto(d, ("224.0.0.17", 720))
    u.sendto(d[:591], ("224.0.0.17", 720))
    bad = bytearray(d); bad[18:20] = struct.pack("<H", 139); bad[8:12] = struct.pack("<I", ip(args[1]))
    u.sendto(bytes(bad), ("224.0.0.17", 720))
print("SENT", mode, flush=True)
)";
} // namespace

// Tree messages and discovery datagrams from an address outside the group, in another host's name, or with
// bodies that are truncated or too long, leave the group as it was and every host running; a member's
// user message that comes twice, or after a later one, is delivered once.
TEST(MtreeNet, HostileInputLeavesTheGroupUnchanged) {
    VESK_REQUIRE_NETNS();
    Group g(4); // hosts 0 to 2 form the group; host 3 stays outside
    EXPECT_EQ(g.cmd(0, "connect 3 " + addr(0) + " " + addr(1) + " " + addr(2)), "CONNECT 2 0");
    for (int i = 1; i < 3; ++i)
        EXPECT_EQ(g.cmd(i, "connect 1 " + addr(0)).rfind("CONNECT 1 ", 0), 0u);
    Agmt a;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(g.wait_list(i, addrs({0, 1, 2}), 30s, &a));
    wait_stable(g, {0, 1, 2});
    char idbuf[32];
    snprintf(idbuf, sizeof idbuf, "%llx", a.id);
    const std::string id = idbuf;
    std::vector<size_t> before;
    for (int i = 0; i < 3; ++i)
        before.push_back(g.agreements(i).size());
    auto raw = [&](int from, std::vector<std::string> args) {
        std::vector<std::string> argv = {"python3", "-c", kRawTree};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = g.net().host(from).run(argv, 120s);
        EXPECT_NE(r.output.find("SENT"), std::string::npos) << r.output;
    };
    // From the outsider's address, in members' names.
    raw(3, {"conn_req", addr(0), addr(1)});
    raw(3, {"disconn_req", addr(0), addr(1), "1"});
    raw(3, {"promote_req", addr(1), addr(0)});
    raw(3, {"globstat", addr(1), addr(0), id});
    // From the outsider's address in its own name: a membership it roots, a user message.
    raw(3, {"agreement", addr(1), addr(3), addr(0), addr(1), addr(2)});
    raw(3, {"user", addr(1), addr(3), "5:0:3"});
    // Bodies out of bounds or cut short, from a member's address.
    raw(1, {"agreement_5121", addr(2), addr(1)});
    raw(1, {"user_oversized", addr(0), addr(1)});
    raw(1, {"status_short", addr(0), addr(1)});
    raw(1, {"truncated", addr(0), addr(1)});
    // Discovery datagrams in a member's name, cut short, or of another version.
    raw(3, {"disc", "-", addr(0), addr(3)});
    // A member's user message twice, then one older than it: delivered once.
    raw(1, {"user", addr(0), addr(1), "4096:0:1", "4096:0:1", "4095:1:1"});
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        std::string out = g.cmd(0, "umsgs");
        if (g.proc(0).output().find("UMSGS 192.0.2.2 1 0 0") != std::string::npos)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << g.proc(0).output();
        std::this_thread::sleep_for(100ms);
    }
    // Let every host see a few heartbeats after the last of it: nothing changes.
    wait_stable(g, {0, 1, 2});
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(g.proc(i).running()) << i;
        EXPECT_EQ(g.agreements(i).size(), before[i]) << g.proc(i).output();
        EXPECT_EQ(g.proc(i).output().find("UERR"), std::string::npos) << g.proc(i).output();
    }
    EXPECT_TRUE(g.proc(3).running());
    EXPECT_NE(g.proc(0).output().find("Tr [mtr-rcv sa] 16"), std::string::npos) << g.proc(0).output();
    EXPECT_NE(g.proc(1).output().find("Tr [mtr-rcv 10f]"), std::string::npos) << g.proc(1).output();
    // Discovery's receiver starts reading a few seconds after start-up, so its verdicts on the datagrams
    // queued meanwhile may come after the group has settled.
    auto traced = [&](const char* text) {
        auto until = std::chrono::steady_clock::now() + 20s;
        while (g.proc(0).output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    };
    EXPECT_TRUE(traced("Discard discovery packet of host 192.0.2.1 sent from another address"))
        << g.proc(0).output();
    EXPECT_TRUE(traced("incompatible version (139)")) << g.proc(0).output();
}

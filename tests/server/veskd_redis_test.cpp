// Redis-protocol clients of a store of daemons in test hosts of their own: the store presents itself as one
// Redis cluster (its masters as nodes at their addresses and service ports, 16 hash slots per partition),
// redirects writes to the partitions' masters, publishes to every host, wakes blocked pops through any host,
// keeps every acknowledged write across the kill of a master, and hands a partition's keys to a joining
// host in chunks. Real clients run inside the hosts (redis-cli, redis-benchmark); the test's own cluster
// client follows redirections and records what was acknowledged.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "../resp/resp_test_util.h"
#include "resp/resp_int.h"
#include "veskd_test_util.h"

namespace {

using namespace veskd_test;
using namespace std::chrono_literals;
using resp_test::encode;
using resp_test::parse_reply;
using resp_test::Reply;
using resp_test::reply_len;

constexpr uint16_t kSvrPort = 721;

// One connection to a host's service port, made from inside the host's namespace.
class NsConn {
public:
    NsConn() = default;
    NsConn(const NsConn&) = delete;
    NsConn& operator=(const NsConn&) = delete;
    ~NsConn() { close_fd(); }
    bool open(const std::string& ns, uint32_t addr) {
        close_fd();
        fd_ = ns_connect(ns, addr, kSvrPort);
        buf_.clear();
        return fd_ >= 0;
    }
    bool is_open() const { return fd_ >= 0; }
    void close_fd() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    bool send_cmd(const std::vector<std::string>& args) {
        return fd_ >= 0 && send_all(fd_, encode(args).data(), encode(args).size());
    }
    // The next whole reply, or "" when none came in time or the connection ended.
    std::string reply(int ms = 15000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (true) {
            if (size_t l = reply_len(buf_)) {
                std::string r = buf_.substr(0, l);
                buf_.erase(0, l);
                return r;
            }
            int left = int(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
            pollfd pf{fd_, POLLIN, 0};
            if (fd_ < 0 || left <= 0 || poll(&pf, 1, left) <= 0)
                return "";
            char tmp[65536];
            ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) {
                close_fd();
                return "";
            }
            buf_.append(tmp, size_t(n));
        }
    }
    std::string cmd(const std::vector<std::string>& args, int ms = 15000) {
        if (!send_cmd(args))
            return "";
        return reply(ms);
    }

private:
    int fd_ = -1;
    std::string buf_;
};

struct RedisNet : testing::Test, GroupNet {
    void SetUp() override { VESK_REQUIRE_NETNS(); }
    void TearDown() override { stop_all(HasFailure()); }

    // A client program run inside host i.
    vesk::testnet::RunResult in_host(int i, const std::vector<std::string>& argv,
                                     std::chrono::milliseconds limit = 120s) {
        return net->host(i).run(argv, limit);
    }
    vesk::testnet::RunResult cli(int i, std::vector<std::string> args, bool cluster = false) {
        std::vector<std::string> argv = {"redis-cli", "-h", net->host(i).addr(), "-p",
                                         std::to_string(kSvrPort)};
        if (cluster)
            argv.push_back("-c");
        argv.insert(argv.end(), args.begin(), args.end());
        return in_host(i, argv);
    }
    int host_of(const std::string& addr) {
        for (int i = 0; i < net->size(); i++)
            if (net->host(i).addr() == addr)
                return i;
        return -1;
    }
    void join_all_and_wait(int n) {
        for (int i = 0; i < n; i++)
            ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
        ASSERT_TRUE(one_group(0, n)) << vesk(0, {"query", "all"}).output;
        vesk::testnet::RunResult r = vesk(0, {"join", "all"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        ASSERT_TRUE(wait_for(
            [&] {
                return count(vesk(0, {"query", "all"}).output, "  status: ACTIVE") == size_t(n);
            },
            120s));
    }
    // The slot owners a host's cluster map names: slot -> "address:port"; empty until every slot has one.
    std::map<int, std::string> slot_map(int i) {
        NsConn c;
        std::map<int, std::string> m;
        if (!c.open(net->host(i).ns(), net->host(i).host_id()))
            return m;
        const std::string reply = c.cmd({"CLUSTER", "SLOTS"});
        if (reply.empty())
            return m; // no answer in time, or the connection ended: not settled yet
        Reply r = parse_reply(reply);
        for (const Reply& range : r.elems) {
            if (range.elems.size() < 3)
                continue;
            const std::string owner = range.elems[2].elems.at(0).str + ":" + range.elems[2].elems.at(1).str;
            for (int s = std::stoi(range.elems[0].str); s <= std::stoi(range.elems[1].str); s++)
                m[s] = owner;
        }
        return m;
    }
    // Waits until every running host's map names an owner for every slot, the same owners everywhere, as
    // many owners as hosts and each with a fair share of the partitions (placement has settled); the map.
    // What the hosts' maps said last is kept in map_seen for the message of a wait that ran out.
    std::map<int, std::string> settled_map(const std::vector<int>& hosts, std::chrono::seconds limit = 180s) {
        std::map<int, std::string> m;
        wait_for(
            [&] {
                std::vector<std::map<int, std::string>> maps;
                map_seen.clear();
                for (int i : hosts) {
                    maps.push_back(slot_map(i));
                    map_seen += describe(i, maps.back());
                }
                const std::map<int, std::string>& first = maps.front();
                for (const auto& mi : maps)
                    if (mi.size() != 16384 || mi != first)
                        return false;
                std::map<std::string, int> owners;
                for (auto& [s, o] : first)
                    owners[o]++;
                if (owners.size() != hosts.size())
                    return false;
                for (auto& [o, n] : owners)
                    if (n < 16 * (1024 / int(hosts.size()) - 64))
                        return false;
                m = first;
                return true;
            },
            limit);
        return m;
    }
    // A host's map in short: its slots per owner, and the partitions whose slots it names no owner for.
    std::string describe(int i, const std::map<int, std::string>& mi) {
        std::map<std::string, int> per_owner;
        for (auto& [s, o] : mi)
            per_owner[o]++;
        std::ostringstream out;
        out << "host " << i << " (" << net->host(i).addr() << "): " << mi.size() << " slots;";
        for (auto& [o, n] : per_owner)
            out << " " << o << " " << n;
        int shown = 0;
        for (int p = 0; p < 1024 && shown < 20; p++)
            if (!mi.count(p * 16)) {
                out << (shown++ == 0 ? "; no owner for partitions" : "") << " " << p;
            }
        out << "\n";
        return out.str();
    }
    std::string map_seen;
    std::string owner_addr(const std::map<int, std::string>& m, int slot) {
        auto it = m.find(slot);
        return it == m.end() ? "" : it->second.substr(0, it->second.find(':'));
    }
};

// The test's cluster client: follows redirections, retries while a partition has no settled master or a
// host is gone, and answers "" when it got no answer before its deadline.
class Cluster {
public:
    explicit Cluster(RedisNet* t) : t_(t) {}
    std::string run(const std::vector<std::string>& args, int first_host = 0,
                    std::chrono::milliseconds limit = 60s) {
        auto end = std::chrono::steady_clock::now() + limit;
        int h = first_host;
        while (std::chrono::steady_clock::now() < end) {
            if (dead_.count(h))
                h = (h + 1) % t_->net->size();
            NsConn& c = conn(h);
            std::string r = c.is_open() ? c.cmd(args) : "";
            if (r.rfind("-MOVED ", 0) == 0) {
                std::string to = r.substr(r.find(' ', 7) + 1);
                to = to.substr(0, to.find(':'));
                int n = t_->host_of(to);
                if (n >= 0 && !dead_.count(n)) {
                    h = n;
                    continue;
                }
            } else if (!r.empty() && r.rfind("-TRYAGAIN", 0) != 0 && r.rfind("-CLUSTERDOWN", 0) != 0) {
                return r;
            }
            if (r.empty())
                conns_.erase(h);
            h = (h + 1) % t_->net->size();
            std::this_thread::sleep_for(100ms); // pause between attempts while the store settles
        }
        return "";
    }
    void host_dead(int h) {
        dead_.insert(h);
        conns_.erase(h);
    }

private:
    NsConn& conn(int h) {
        auto& c = conns_[h];
        if (!c)
            c = std::make_unique<NsConn>();
        if (!c->is_open())
            c->open(t_->net->host(h).ns(), t_->net->host(h).host_id());
        return *c;
    }
    RedisNet* t_;
    std::map<int, std::unique_ptr<NsConn>> conns_;
    std::set<int> dead_;
};

std::string bulk(const std::string& s) {
    return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

TEST_F(RedisNet, ThreeHostsAreOneClusterThatRedirectsToTheMasters) {
    start(false);
    join_all_and_wait(3);
    auto m = settled_map({0, 1, 2});
    ASSERT_EQ(m.size(), 16384u) << map_seen << trace(0);
    // Every node is a master at its host's address and service port, with whole partitions of slots.
    std::map<std::string, int> per_owner;
    for (int p = 0; p < 1024; p++)
        for (int s = p * 16; s < p * 16 + 16; s++) {
            ASSERT_EQ(m[s], m[p * 16]) << s;
            per_owner[m[s]]++;
        }
    for (int i = 0; i < 3; i++) {
        const std::string me = net->host(i).addr() + ":" + std::to_string(kSvrPort);
        EXPECT_GT(per_owner[me], 16 * 200) << me;
        std::string nodes = cli(i, {"CLUSTER", "NODES"}).output;
        EXPECT_EQ(count(nodes, " master "), 2u) << nodes;
        EXPECT_EQ(count(nodes, "myself,master"), 1u) << nodes;
        for (int j = 0; j < 3; j++)
            EXPECT_NE(nodes.find(net->host(j).addr() + ":721@"), std::string::npos) << nodes;
        std::string shards = cli(i, {"CLUSTER", "SHARDS"}).output;
        for (int j = 0; j < 3; j++)
            EXPECT_NE(shards.find(net->host(j).addr()), std::string::npos) << shards;
    }
    // A write to a slot mastered elsewhere is redirected there; a cluster client follows.
    const int slot = std::stoi(cli(0, {"CLUSTER", "KEYSLOT", "somekey"}).output);
    const int owner = host_of(owner_addr(m, slot));
    ASSERT_GE(owner, 0);
    const int other = (owner + 1) % 3;
    EXPECT_EQ(
        cli(other, {"SET", "somekey", "v1"})
            .output.rfind("MOVED " + std::to_string(slot) + " " + net->host(owner).addr() + ":721\n", 0),
        0u);
    EXPECT_EQ(cli(other, {"SET", "somekey", "v1"}, true).output, "OK\n");
    EXPECT_EQ(cli(owner, {"GET", "somekey"}).output, "v1\n");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(cli(i, {"GET", "somekey"}, true).output, "v1\n") << i;
    // Keys over every host through any host, counted once each.
    for (int k = 0; k < 60; k++)
        ASSERT_EQ(cli(k % 3, {"SET", "k" + std::to_string(k), std::to_string(k)}, true).output, "OK\n") << k;
    for (int k = 0; k < 60; k++)
        EXPECT_EQ(cli((k + 1) % 3, {"GET", "k" + std::to_string(k)}, true).output, std::to_string(k) + "\n")
            << k;
    int total = 0;
    for (int i = 0; i < 3; i++)
        total += std::stoi(cli(i, {"DBSIZE"}).output);
    EXPECT_EQ(total, 61);
    // The benchmark in cluster mode runs through every master.
    vesk::testnet::RunResult b =
        in_host(1, {"redis-benchmark", "--cluster", "-h", net->host(0).addr(), "-p", "721", "-n", "3000",
                    "-c", "10", "-t", "set,get,incr,lpush,lpop,hset", "-q"});
    EXPECT_EQ(b.exit_code, 0) << b.output;
    EXPECT_EQ(count(b.output, "requests per second"), 6u) << b.output;
    EXPECT_EQ(b.output.find("rror"), std::string::npos) << b.output;
}

TEST_F(RedisNet, PublishReachesEveryHostOnceAndAPushThroughAnyHostWakesABlockedPop) {
    start(false);
    join_all_and_wait(3);
    auto m = settled_map({0, 1, 2});
    ASSERT_EQ(m.size(), 16384u) << map_seen << trace(0);
    // A subscriber on every host; messages published on two of them.
    std::vector<NsConn> subs(3);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(subs[i].open(net->host(i).ns(), net->host(i).host_id()));
        ASSERT_NE(subs[i].cmd({"SUBSCRIBE", "news"}).find("subscribe"), std::string::npos);
    }
    NsConn pub0, pub2;
    ASSERT_TRUE(pub0.open(net->host(0).ns(), net->host(0).host_id()));
    ASSERT_TRUE(pub2.open(net->host(2).ns(), net->host(2).host_id()));
    const int n = 20;
    for (int k = 0; k < n; k++)
        ASSERT_EQ((k % 2 ? pub2 : pub0).cmd({"PUBLISH", "news", "m" + std::to_string(k)}), ":1\r\n") << k;
    for (int i = 0; i < 3; i++) {
        std::multiset<std::string> got;
        for (int k = 0; k < n; k++) {
            Reply r = parse_reply(subs[i].reply());
            ASSERT_EQ(r.elems.size(), 3u) << "host " << i << " message " << k;
            got.insert(r.elems[2].str);
        }
        for (int k = 0; k < n; k++)
            EXPECT_EQ(got.count("m" + std::to_string(k)), 1u) << "host " << i << " m" << k;
        // Nothing more: every message came once.
        EXPECT_EQ(subs[i].reply(1000), "") << "host " << i;
    }
    // A pop blocked at the key's master is woken by a push made through another host.
    const int slot = std::stoi(cli(0, {"CLUSTER", "KEYSLOT", "jobs"}).output);
    const int owner = host_of(owner_addr(m, slot));
    ASSERT_GE(owner, 0);
    NsConn waiter;
    ASSERT_TRUE(waiter.open(net->host(owner).ns(), net->host(owner).host_id()));
    ASSERT_TRUE(waiter.send_cmd({"BLPOP", "jobs", "0"}));
    ASSERT_TRUE(wait_for([&] {
        return cli(owner, {"INFO", "clients"}).output.find("blocked_clients:1") != std::string::npos;
    }));
    const int pusher = (owner + 1) % 3;
    EXPECT_EQ(cli(pusher, {"RPUSH", "jobs", "job1"}, true).output, "1\n");
    EXPECT_EQ(waiter.reply(), "*2\r\n" + bulk("jobs") + bulk("job1"));
    EXPECT_EQ(cli(pusher, {"LLEN", "jobs"}, true).output, "0\n");
}

TEST_F(RedisNet, AcknowledgedWritesSurviveTheKillOfAMaster) {
    start(false);
    join_all_and_wait(3);
    auto m = settled_map({0, 1, 2});
    ASSERT_EQ(m.size(), 16384u) << map_seen << trace(0);
    Cluster c(this);
    // Reads at a replica that holds no data yet, then writes, then reads at the replicas again.
    std::map<std::string, std::string> acked;
    for (int k = 0; k < 300; k++) {
        const std::string key = "key:" + std::to_string(k), val = "v" + std::to_string(k);
        for (int i = 0; i < 3 && k < 30; i++)
            cli(i, {"GET", key});
        if (c.run({"SET", key, val}) == "+OK\r\n")
            acked[key] = val;
    }
    ASSERT_EQ(acked.size(), 300u);
    for (int k = 0; k < 30; k++)
        for (int i = 0; i < 3; i++)
            cli(i, {"GET", "key:" + std::to_string(k)});
    // The replicas hold the keys: a host reads its own copy of a partition it holds as a replica.
    for (int k = 0; k < 300; k += 7) {
        const std::string key = "key:" + std::to_string(k);
        const int owner = host_of(owner_addr(m, std::stoi(cli(0, {"CLUSTER", "KEYSLOT", key}).output)));
        int copies = 0;
        for (int i = 0; i < 3; i++)
            if (i != owner && cli(i, {"GET", key}).output == acked[key] + "\n")
                copies++;
        EXPECT_EQ(copies, 1) << key << " master " << owner;
    }
    // Host 2 dies while writes go on: a write counts once it was acknowledged.
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::thread writer([&] {
        Cluster w(this);
        for (int k = 300; !stop && k < 100000; k++) {
            const std::string key = "key:" + std::to_string(k), val = "v" + std::to_string(k);
            if (w.run({"SET", key, val}, k % 2, 20s) == "+OK\r\n") {
                std::lock_guard<std::mutex> g(mu);
                acked[key] = val;
            }
        }
    });
    ASSERT_TRUE(wait_for(
        [&] {
            std::lock_guard<std::mutex> g(mu);
            return acked.size() >= 600;
        },
        120s));
    procs[2]->kill_now();
    c.host_dead(2);
    std::this_thread::sleep_for(5s); // writes go on while the survivors take over (a time, not a sync)
    stop = true;
    writer.join();
    ASSERT_TRUE(settled_map({0, 1}).size() == 16384u) << map_seen << trace(0);
    size_t missing = 0;
    for (const auto& [key, val] : acked) {
        std::string r = c.run({"GET", key}, 0, 30s);
        if (r != bulk(val)) {
            missing++;
            ADD_FAILURE() << key << ": " << r << " slot " << cli(0, {"CLUSTER", "KEYSLOT", key}).output
                          << " copies: " << cli(0, {"GET", key}).output << "|" << cli(1, {"GET", key}).output
                          << " first master "
                          << owner_addr(m, std::stoi(cli(0, {"CLUSTER", "KEYSLOT", key}).output));
            if (missing > 5)
                break;
        }
    }
    EXPECT_EQ(missing, 0u) << acked.size() << " acknowledged";
    if (missing != 0 && getenv("RESP_NET_TRACES") != nullptr)
        for (int i = 0; i < 2; i++)
            std::cerr << "==== host " << i << "\n" << trace(i);
    // The survivors keep serving writes.
    EXPECT_EQ(c.run({"SET", "after", "x"}), "+OK\r\n");
}

TEST_F(RedisNet, AJoiningHostReceivesTheKeysOfItsPartitionsInChunks) {
    start(false, 3);
    // Two hosts form the store and hold the keys, among them names of 100 KiB.
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(trace_has(i, "Membership check completed.")) << trace(i);
    ASSERT_EQ(vesk(0, {"join"}).exit_code, 0);
    ASSERT_EQ(vesk(1, {"join"}).exit_code, 0);
    ASSERT_TRUE(wait_for(
        [&] {
            return count(vesk(0, {"query", "all"}).output, "  status: ACTIVE") == 2u;
        },
        120s));
    ASSERT_EQ(settled_map({0, 1}).size(), 16384u) << map_seen << trace(0);
    Cluster c(this);
    std::map<std::string, std::string> keys;
    std::map<std::string, std::string> tag_of; // the hash tag of each long key name
    for (int k = 0; k < 200; k++)
        keys["small:" + std::to_string(k)] = std::string(100 + k, char('a' + k % 26));
    // The hash tags spread the long names evenly over the partitions: the joining host takes a share of
    // them (a run of ring neighbours or not), which must then hold some of these names.
    for (int k = 0; k < 24; k++) {
        std::string tag;
        for (int j = 0; tag.empty(); j++) {
            std::string t = "{t" + std::to_string(k) + "_" + std::to_string(j) + "}";
            if (ra::key_slot(t) / 16 * 24 / 1024 == k)
                tag = t;
        }
        const std::string key = std::string(100 * 1024, char('A' + k)) + tag;
        keys[key] = "big" + std::to_string(k);
        tag_of[key] = tag;
    }
    for (const auto& [key, val] : keys)
        ASSERT_EQ(c.run({"SET", key, val}), "+OK\r\n") << key.size();
    // The third host joins: partitions move to it with their keys.
    ASSERT_EQ(vesk(2, {"join"}).exit_code, 0);
    auto m = settled_map({0, 1, 2}, 240s);
    ASSERT_EQ(m.size(), 16384u) << map_seen << trace(2);
    int moved_big = 0;
    const std::string third = net->host(2).addr();
    for (const auto& [key, val] : keys) {
        EXPECT_EQ(c.run({"GET", key}, 2), bulk(val)) << key.size();
        if (tag_of.count(key) &&
            owner_addr(m, std::stoi(cli(2, {"CLUSTER", "KEYSLOT", tag_of[key]}).output)) == third)
            moved_big++;
    }
    // Each key is counted by one host once the moves of the load balancing have ended; while a partition
    // moves, its keys are on both hosts for a moment.
    int total = 0;
    EXPECT_TRUE(wait_for(
        [&] {
            total = 0;
            for (int i = 0; i < 3; i++)
                total += std::stoi(cli(i, {"DBSIZE"}).output);
            return total == int(keys.size());
        },
        120s))
        << total << " keys counted, " << keys.size() << " stored";
    EXPECT_GT(std::stoi(cli(2, {"DBSIZE"}).output), 0);
    EXPECT_GT(moved_big, 0) << "no 100 KiB key name is held by the joining host";
}

} // namespace

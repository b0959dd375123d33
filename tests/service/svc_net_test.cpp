// The request service between real processes on test hosts (network namespaces): each host runs the service
// with its partition layer and store (svc_host), and the real client library in remote mode sends requests
// through its service port. Puts are applied at their partition's master and at its replica; every answer of
// the puts' table that a client can provoke reaches the library's interface as the library's own code.
#include "netns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "vesk/vesklib.h"

using namespace std::chrono_literals;
using vesk::testnet::Network;
using vesk::testnet::Proc;

namespace {

const char* kAddr[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};

class SvcNet {
public:
    explicit SvcNet(int n) : net_(n), procs_(n) {
        for (int i = 0; i < n; ++i) {
            procs_[i] = net_.host(i).spawn({SVC_HOST_BIN, kAddr[i]}, {}, true);
            EXPECT_TRUE(procs_[i]->wait_output("READY", 30s)) << procs_[i]->output();
        }
    }
    ~SvcNet() {
        for (auto& p : procs_)
            if (p && p->running() && p->write_line("quit"))
                p->wait(5s);
        for (auto& p : procs_)
            if (p)
                p->stop(3s);
    }

    // Sends a command and returns what the host printed for it (up to its "OK <word>").
    std::string cmd(int i, const std::string& c, std::chrono::milliseconds limit = 60s) {
        Proc& p = *procs_[i];
        const std::string word = c.substr(0, c.find(' '));
        const size_t from = offset_[i];
        EXPECT_TRUE(p.write_line(c)) << c;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::string out = p.output();
            const std::string seg = out.size() > from ? out.substr(from) : "";
            const size_t ok = seg.find("OK " + word + "\n");
            const size_t err = seg.find("ERR ");
            if (ok != std::string::npos || err != std::string::npos) {
                const size_t end = ok != std::string::npos ? ok + 4 + word.size() : seg.find('\n', err) + 1;
                offset_[i] = from + end;
                EXPECT_EQ(err, std::string::npos) << "host " << i << ": " << c << "\n" << seg;
                return seg.substr(0, end);
            }
            if (!p.running() || std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "host " << i << " gave no answer to '" << c << "':\n" << seg;
                return seg;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    // The numbers after a tag in a command's output.
    std::vector<long> nums(int i, const std::string& c, const std::string& tag, int count = 1) {
        const std::string out = cmd(i, c);
        std::smatch m;
        std::string re = tag;
        for (int k = 0; k < count; ++k)
            re += " (-?\\d+)";
        std::vector<long> v(count, -99999);
        if (std::regex_search(out, m, std::regex(re)))
            for (int k = 0; k < count; ++k)
                v[k] = std::stol(m[k + 1]);
        return v;
    }
    long num(int i, const std::string& c, const std::string& tag) { return nums(i, c, tag)[0]; }
    // The text after a tag and a number ("PEEK 1 value").
    std::string text(int i, const std::string& c, const std::string& tag) {
        const std::string out = cmd(i, c);
        std::smatch m;
        if (!std::regex_search(out, m, std::regex(tag + " -?\\d+ (\\S+)")))
            return "?";
        return m[1].str();
    }

    // Members, replicas and ring neighbours; partitions [from[i], from[i+1]) created at host i.
    void start(const std::vector<int>& from) {
        const int n = static_cast<int>(procs_.size());
        std::string m = "members";
        for (int k = 0; k < n; ++k)
            m += std::string(" ") + kAddr[k];
        for (int k = 0; k < n; ++k) {
            cmd(k, m);
            cmd(k, "replicas 1");
            cmd(k, "join");
            cmd(k, "nbors");
        }
        for (int k = 0; k < n; ++k)
            cmd(k, "create " + std::to_string(from[k]) + " " + std::to_string(from[k + 1] - from[k]));
        for (int k = 0; k < n; ++k)
            for (int p = from[k]; p < from[k + 1]; p += 37)
                ASSERT_EQ(num(k, "master " + std::to_string(p) + " 30000", "MASTER " + std::to_string(p)), 1);
        exchange();
        for (int k = 0; k < n; ++k)
            cmd(k, "serve");
        from_ = from;
    }
    // Every host's record to every other host, as server management carries them.
    void exchange() {
        const int n = static_cast<int>(procs_.size());
        std::map<int, std::string> rec;
        for (int k = 0; k < n; ++k) {
            const std::string out = cmd(k, "hinfo");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(out, m, std::regex("HINFO (\\S+) ([0-9a-f]+)")));
            rec[k] = m[1].str() + " " + m[2].str();
        }
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j)
                if (j != k)
                    cmd(j, "peer " + rec[k]);
    }
    // Waits until a host's store holds a key with a value (a replica applies an update after its master).
    bool wait_peek(int i, const std::string& k, const std::string& value,
                   std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (text(i, "peek " + k, "PEEK") != value)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
        return true;
    }
    // The host that masters the partition of a key.
    int master_of(int app, int id) {
        const long p = num(0, "partno " + std::to_string(app) + " " + std::to_string(id), "PARTNO");
        for (size_t k = 0; k + 1 < from_.size(); ++k)
            if (p >= from_[k] && p < from_[k + 1])
                return static_cast<int>(k);
        return -1;
    }

private:
    Network net_;
    std::vector<std::unique_ptr<Proc>> procs_;
    std::map<int, size_t> offset_;
    std::vector<int> from_;
};

std::string key(int app, int id) {
    return std::to_string(app) + " " + std::to_string(id);
}

// Flags of the general put.
const std::string kCreate = "1", kUpdate = "2", kLockOnCreate = "5", kLockedUpd = "a", kUnlockUpd = "1a",
                  kCheckVersion = "22", kCreateOrReplace = "0";

} // namespace

// One host masters every partition: each answer of the puts' table that a client can provoke, as the client
// library reports it, and what the store holds afterwards.
TEST(SvcNet, PutAnswersOnOneHost) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(1);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 1024}));

    // Creates, and a create of an existing key.
    EXPECT_EQ(sn.num(0, "store " + key(7, 1) + " first", "RC"), 1);
    EXPECT_EQ(sn.text(0, "peek " + key(7, 1), "PEEK"), "first");
    EXPECT_EQ(sn.num(0, "store " + key(7, 1) + " again", "RC"), VESKLIB_ERR_OBJ_EXISTS);
    EXPECT_EQ(sn.text(0, "peek " + key(7, 1), "PEEK"), "first");
    // Updates of an existing and of a missing object.
    EXPECT_EQ(sn.num(0, "update " + key(7, 1) + " second", "RC"), 1);
    EXPECT_EQ(sn.text(0, "peek " + key(7, 1), "PEEK"), "second");
    EXPECT_EQ(sn.num(0, "update " + key(7, 2) + " none", "RC"), VESKLIB_ERR_OBJ_NOT_FOUND);
    EXPECT_EQ(sn.num(0, "peek " + key(7, 2), "PEEK"), 0);

    // The general put: create-or-replace says which it did; create and update alone keep to their kind.
    struct Case {
        std::string flags, tkt, ver, key, value;
        long rc, status;
    };
    const Case cases[] = {
        {kCreateOrReplace, "0", "0", key(7, 3), "p1", 1, VESKLIB_PUT_STATUS_CREATED},
        {kCreateOrReplace, "0", "0", key(7, 3), "p2", 1, VESKLIB_PUT_STATUS_UPDATED},
        {kCreate, "0", "0", key(7, 3), "p3", VESKLIB_ERR_OBJ_EXISTS, 0},
        {kUpdate, "0", "0", key(7, 4), "p4", VESKLIB_ERR_OBJ_NOT_FOUND, 0},
        {kUpdate, "0", "0", key(7, 3), "p5", 1, VESKLIB_PUT_STATUS_UPDATED},
    };
    for (const Case& c : cases) {
        auto v =
            sn.nums(0, "put " + c.flags + " " + c.tkt + " " + c.ver + " " + c.key + " " + c.value, "PUT", 2);
        EXPECT_EQ(v[0], c.rc) << c.flags << " " << c.key << " " << c.value;
        if (c.rc == 1) {
            EXPECT_EQ(v[1] & 3, c.status) << c.flags << " " << c.key;
        }
    }
    EXPECT_EQ(sn.text(0, "peek " + key(7, 3), "PEEK"), "p5");
    EXPECT_EQ(sn.num(0, "peek " + key(7, 4), "PEEK"), 0);
}

// Locks taken by a put, updates under the lock, and version checks.
TEST(SvcNet, LockedAndConditionalPuts) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(1);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 1024}));

    auto created = sn.nums(0, "put " + kLockOnCreate + " 0 0 " + key(9, 1) + " locked", "PUT", 3);
    const long tkt = created[0];
    ASSERT_GT(tkt, 1) << "a put that locks answers its ticket";
    // Held: an update under another ticket is refused; the holder's update goes through and releases it.
    const long other = (tkt & ~0xFFFFL) | ((tkt + 1) & 0xFFFF);
    EXPECT_EQ(
        sn.nums(0, "put " + kLockedUpd + " " + std::to_string(other) + " 0 " + key(9, 1) + " x", "PUT")[0],
        VESKLIB_ERR_OBJ_LOCKED);
    EXPECT_EQ(sn.text(0, "peek " + key(9, 1), "PEEK"), "locked");
    EXPECT_EQ(
        sn.nums(0, "put " + kUnlockUpd + " " + std::to_string(tkt) + " 0 " + key(9, 1) + " mine", "PUT")[0],
        1);
    EXPECT_EQ(sn.text(0, "peek " + key(9, 1), "PEEK"), "mine");
    // Released: the last lock's ticket no longer holds anything, another ticket may update again.
    EXPECT_EQ(
        sn.nums(0, "put " + kLockedUpd + " " + std::to_string(other) + " 0 " + key(9, 1) + " free", "PUT")[0],
        VESKLIB_ERR_OBJ_LOCKED);
    EXPECT_EQ(sn.num(0, "update " + key(9, 1) + " free", "RC"), 1);
    EXPECT_EQ(sn.text(0, "peek " + key(9, 1), "PEEK"), "free");

    // A conditional update holds only against the version the client read.
    auto v = sn.nums(0, "put " + kCreateOrReplace + " 0 0 " + key(9, 2) + " v1", "PUT", 3);
    ASSERT_EQ(v[0], 1);
    const long version = v[2];
    EXPECT_EQ(sn.nums(0,
                      "put " + kCheckVersion + " 0 " + std::to_string(version + 5) + " " + key(9, 2) + " v2",
                      "PUT")[0],
              VESKLIB_ERR_VERSION_MISMATCH);
    EXPECT_EQ(sn.text(0, "peek " + key(9, 2), "PEEK"), "v1");
    EXPECT_EQ(sn.nums(0, "put " + kCheckVersion + " 0 " + std::to_string(version) + " " + key(9, 2) + " v3",
                      "PUT")[0],
              1);
    EXPECT_EQ(sn.text(0, "peek " + key(9, 2), "PEEK"), "v3");
}

// Answers of features this store has no configuration for: a put whose master copy lives in a remote store,
// and an application's information record while the store has no site name.
TEST(SvcNet, PutsNeedingSiteConfiguration) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(1);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 1024}));
    EXPECT_EQ(sn.nums(0, "put " + kCreateOrReplace + " 0 0 " + key(11, 1) + " notify 2", "PUT")[0],
              VESKLIB_ERR_NO_REMOTE_STORE);
    EXPECT_EQ(sn.num(0, "store " + key(0x30000004, 5) + " " + std::string(652, 'a'), "RC"),
              VESKLIB_ERR_NO_LOCAL_NAME);
    EXPECT_EQ(sn.num(0, "peek " + key(0x30000004, 5), "PEEK"), 0);
}

// Partitions mastered on three hosts: objects stored, updated, put, read and removed through any host reach
// their master and its replica.
TEST(SvcNet, PutsThroughAnyOfThreeHosts) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(3);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 342, 684, 1024}));
    int per_master[3] = {};
    for (int id = 1; id <= 24; ++id) {
        const int m = sn.master_of(5, id);
        ASSERT_GE(m, 0);
        per_master[m]++;
        const int via = id % 3, via2 = (id + 1) % 3;
        EXPECT_EQ(sn.num(via, "store " + key(5, id) + " s" + std::to_string(id), "RC"), 1) << id;
        EXPECT_EQ(sn.num(via2, "update " + key(5, id) + " u" + std::to_string(id), "RC"), 1) << id;
        EXPECT_EQ(sn.text(m, "peek " + key(5, id), "PEEK"), "u" + std::to_string(id)) << id;
        // One of the two other hosts holds the partition's replica, which gets the update too.
        const int a = (m + 1) % 3, b = (m + 2) % 3;
        const int replica = sn.num(a, "peek " + key(5, id), "PEEK") == 1 ? a : b;
        EXPECT_TRUE(sn.wait_peek(replica, key(5, id), "u" + std::to_string(id))) << id;
        EXPECT_EQ(sn.num(replica == a ? b : a, "peek " + key(5, id), "PEEK"), 0) << id;
        auto v =
            sn.nums((id + 2) % 3,
                    "put " + kCreateOrReplace + " 0 0 " + key(5, id) + " p" + std::to_string(id), "PUT", 2);
        EXPECT_EQ(v[0], 1) << id;
        EXPECT_EQ(v[1] & 3, VESKLIB_PUT_STATUS_UPDATED) << id;
        EXPECT_EQ(sn.text(m, "peek " + key(5, id), "PEEK"), "p" + std::to_string(id)) << id;
        // Read and removed through the other hosts.
        EXPECT_EQ(sn.text(via2, "read " + key(5, id), "READ"), "p" + std::to_string(id)) << id;
        EXPECT_EQ(sn.num(via, "remove " + key(5, id), "RC"), 1) << id;
        EXPECT_EQ(sn.num(m, "peek " + key(5, id), "PEEK"), 0) << id;
        EXPECT_TRUE(sn.wait_peek(replica, key(5, id), "-")) << id;
        EXPECT_EQ(sn.num(via2, "read " + key(5, id), "READ"), VESKLIB_ERR_OBJ_NOT_FOUND) << id;
    }
    for (int m = 0; m < 3; ++m)
        EXPECT_GT(per_master[m], 0) << "host " << m << " masters none of the keys";
}

// Reads, locks, removes and updates of the real client library (remote mode) against the request service on
// test hosts (network namespaces), first with every partition mastered on one host, then with the
// partitions mastered on three hosts and each request sent through every gateway. Each family is a table:
// a row names the setup that provokes an answer and the result the library must give for it. Also the
// clear of an application, lapsing locks, and the gateway list a remote client builds its partition map
// from.
#include "svc_net.h"

#include <functional>
#include <set>
#include <sstream>

namespace {

// A result that is a lock ticket rather than a code.
constexpr long kTicket = 1L << 40;

// One answer line of a host: the words after its tag.
struct Answer {
    std::vector<std::string> w;
    long num(size_t i) const { return i < w.size() ? std::stol(w[i]) : -99999; }
    std::string str(size_t i) const { return i < w.size() ? w[i] : "?"; }
};

// The host's answer line (its other output, traces of the layers below, is passed over).
Answer answer_of(const std::string& out) {
    static const std::set<std::string> kTags = {"RC", "READ", "PUT", "LOCK", "RDLOCK", "RDVER", "APP"};
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string tag, word;
        l >> tag;
        if (kTags.count(tag) == 0)
            continue;
        Answer a;
        while (l >> word)
            a.w.push_back(word);
        return a;
    }
    return {};
}

bool is_error(long rc) {
    return rc >= VESKLIB_ERR_REMOTE_READ_FAILED && rc <= VESKLIB_ERR_CANT_INIT;
}

// A row of a family's table. In its commands $K is the row's key ($I its id, $C the key of a dependent of
// it), $T the last lock ticket the setup was
// given, $U another ticket of the same client (not the holder's), $V the version the setup's last put
// answered and $W a version the object does not have. A command starting "@1 " runs on the row's second
// gateway; every command runs on handle 0 unless the row says "use 1" (the setup's other handle).
struct Row {
    const char* what;
    std::vector<std::string> setup;
    std::string request;
    long rc;                 // the library's result, or kTicket
    std::string value = "";  // the data a read brings ("-" none), when given
    std::string after = "";  // a check afterwards (a read or a lock), with its result
    long after_rc = 0;
    std::string after_value = "";
    bool eventually = false; // the check afterwards holds once work the request started is done
};

class Table {
public:
    Table(SvcNet& sn, int app) : sn_(sn), app_(app) {}

    // Runs every row: the setup through gateway g_setup, the request through g_req, keys from base on.
    // With masters, the hosts that master the rows' keys are added to it.
    void run(const std::vector<Row>& rows, int g_setup, int g_req, int base, std::set<int>* masters = nullptr) {
        for (size_t r = 0; r < rows.size(); ++r) {
            const Row& row = rows[r];
            id_ = base + int(r);
            key_ = std::to_string(app_) + " " + std::to_string(id_);
            if (masters != nullptr)
                masters->insert(sn_.master_of(app_, base + int(r)));
            tkt_ = 0;
            ver_ = 0;
            SCOPED_TRACE(std::string(row.what) + " (setup via host " + std::to_string(g_setup) +
                         ", request via host " + std::to_string(g_req) + ", key " + key_ + ")");
            for (const std::string& c : row.setup)
                step(c, g_setup, g_req);
            // The setup's other handle goes back to handle 0 on both hosts.
            sn_.cmd(g_setup, "use 0");
            sn_.cmd(g_req, "use 0");
            Answer a = step(row.request, g_setup, g_req, g_req);
            check(a, row.request, row.rc, row.value);
            if (!row.after.empty() && row.eventually) {
                // Work the request started elsewhere: the check holds within a few seconds.
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (step(row.after, g_setup, g_req, g_req).num(0) != row.after_rc &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(50ms);
            }
            if (!row.after.empty())
                check(step(row.after, g_setup, g_req, g_req), row.after, row.after_rc, row.after_value);
            sn_.cmd(g_setup, "use 0");
            sn_.cmd(g_req, "use 0");
        }
    }

private:
    std::string expand(std::string c) const {
        const uint32_t other = (tkt_ & ~0x00FF0000u) | ((((tkt_ >> 16) & 0xFF) % 254 + 1) << 16);
        const std::map<std::string, std::string> subst = {
            {"$K", key_},
            {"$T", std::to_string(tkt_)},
            {"$U", std::to_string(other)},
            {"$V", std::to_string(ver_)},
            {"$W", std::to_string(ver_ + 7)},
            {"$C", std::to_string(app_) + " " + std::to_string(id_ + kChild)},
            {"$I", std::to_string(id_)},
        };
        for (const auto& [from, to] : subst)
            for (size_t at; (at = c.find(from)) != std::string::npos;)
                c.replace(at, from.size(), to);
        return c;
    }

    // One command on its gateway (the setup's, or the second with "@1 "); remembers tickets and versions.
    Answer step(const std::string& raw, int g_setup, int g_req, int g = -1) {
        std::string c = expand(raw);
        if (g < 0)
            g = g_setup;
        if (c.rfind("@1 ", 0) == 0) {
            c = c.substr(3);
            g = g_req;
        }
        const std::string word = c.substr(0, c.find(' '));
        Answer a = answer_of(sn_.cmd(g, c));
        if ((word == "lock" || word == "rdlock") && !is_error(a.num(0)))
            tkt_ = static_cast<uint32_t>(std::stoul(a.str(1)));
        if (word == "put") {
            ver_ = static_cast<uint32_t>(a.num(2));
            if (a.num(0) > 1)
                tkt_ = static_cast<uint32_t>(a.num(0));
        }
        return a;
    }

    void check(const Answer& a, const std::string& c, long rc, const std::string& value) {
        const std::string word = c.substr(0, c.find(' '));
        const long got = a.num(0);
        if (rc == kTicket)
            EXPECT_TRUE(!is_error(got) && got != 1 && (static_cast<uint32_t>(got) & 0x00FF0000u) != 0)
                << c << ": " << got << " is no lock ticket";
        else
            EXPECT_EQ(got, rc) << c;
        if (value.empty())
            return;
        // The data comes last on the answer line.
        EXPECT_EQ(a.w.empty() ? "?" : a.w.back(), value) << c;
        if (word == "rdver" && value == "-") {
            EXPECT_EQ(a.num(1), 0) << c << ": a current copy brings no data";
        }
    }

    SvcNet& sn_;
    int app_;
    static constexpr int kChild = 5000; // a row's dependent: its key's id plus this
    std::string key_;
    int id_ = 0;
    uint32_t tkt_ = 0, ver_ = 0;
};

// ---- the families ------------------------------------------------------------------------------------

const std::vector<Row>& reads() {
    static const std::vector<Row> rows = {
        {"read of a stored object", {"store $K r1"}, "read $K", 1, "r1"},
        {"read of a missing object", {}, "read $K", VESKLIB_ERR_OBJ_NOT_FOUND, "-"},
        {"read of a removed object", {"store $K r1", "remove $K"}, "read $K", VESKLIB_ERR_OBJ_NOT_FOUND, "-"},
        {"plain read of an object another handle holds locked",
         {"store $K r1", "use 1", "lock 0 $K"},
         "read $K",
         1,
         "r1"},
        {"read copy: the client's version is current", {"put 0 0 0 $K c1"}, "rdver $V $K", 1, "-"},
        {"read copy: the client's version is old", {"put 0 0 0 $K c1", "update $K c2"}, "rdver $V $K", 1, "c2"},
        {"read copy of a missing object", {}, "rdver 1 $K", VESKLIB_ERR_OBJ_NOT_FOUND, "-"},
        {"read with lock of an unlocked object", {"store $K r1"}, "rdlock 0 $K", kTicket, "r1",
         "@1 lock 0 $K", VESKLIB_ERR_OBJ_LOCKED},
        {"read with lock of an object another handle holds locked",
         {"store $K r1", "use 1", "lock 0 $K"},
         "rdlock 0 $K",
         VESKLIB_ERR_OBJ_LOCKED,
         "-"},
        {"read with lock of an object another client holds locked",
         {"store $K r1", "@1 lock 0 $K"},
         "rdlock 0 $K",
         VESKLIB_ERR_OBJ_LOCKED,
         "-"},
        {"read with lock under the holder's own ticket", {"store $K r1", "lock 0 $K"}, "rdlock $T $K", kTicket,
         "r1"},
        {"read with lock of a missing object", {}, "rdlock 0 $K", VESKLIB_ERR_OBJ_NOT_FOUND, "-"},
    };
    return rows;
}

const std::vector<Row>& locks() {
    static const std::vector<Row> rows = {
        {"lock of an unlocked object", {"store $K l1"}, "lock 0 $K", kTicket, "", "@1 lock 0 $K",
         VESKLIB_ERR_OBJ_LOCKED},
        {"lock of an object another handle holds", {"store $K l1", "use 1", "lock 0 $K"}, "lock 0 $K",
         VESKLIB_ERR_OBJ_LOCKED},
        {"lock of an object another client holds", {"store $K l1", "@1 lock 0 $K"}, "lock 0 $K",
         VESKLIB_ERR_OBJ_LOCKED},
        {"lock of a missing object", {}, "lock 0 $K", VESKLIB_ERR_OBJ_NOT_FOUND},
        {"unlock by the holder", {"store $K l1", "lock 0 $K"}, "unlock $T $K", 1, "", "@1 lock 0 $K", kTicket},
        {"unlock by a non-owner (another ticket)", {"store $K l1", "lock 0 $K"}, "unlock $U $K",
         VESKLIB_ERR_OBJ_LOCKED, "", "@1 lock 0 $K", VESKLIB_ERR_OBJ_LOCKED},
        {"unlock by another client", {"store $K l1", "lock 0 $K"}, "@1 unlock $U $K", VESKLIB_ERR_OBJ_LOCKED,
         "", "lock 0 $K", VESKLIB_ERR_OBJ_LOCKED},
        {"unlock again with the ticket of the last lock", {"store $K l1", "lock 0 $K", "unlock $T $K"},
         "unlock $T $K", 1, "", "@1 lock 0 $K", kTicket},
        {"unlock of an unlocked object under another ticket", {"store $K l1", "lock 0 $K", "unlock $T $K"},
         "unlock $U $K", VESKLIB_ERR_OBJ_LOCKED},
        {"unlock of a missing object", {"store $K l1", "lock 0 $K", "rmlocked $T $K"}, "unlock $T $K",
         VESKLIB_ERR_OBJ_NOT_FOUND},
        {"update under the holder's ticket that releases the lock",
         {"store $K l1", "lock 0 $K"},
         "put 1a $T 0 $K mine",
         1,
         "",
         "@1 read $K",
         1,
         "mine"},
        {"remove of a locked object by its holder", {"store $K l1", "lock 0 $K"}, "rmlocked $T $K", 1, "",
         "@1 read $K", VESKLIB_ERR_OBJ_NOT_FOUND},
        {"remove of a locked object under another ticket", {"store $K l1", "lock 0 $K"}, "rmlocked $U $K",
         VESKLIB_ERR_OBJ_LOCKED, "", "@1 read $K", 1, "l1"},
    };
    return rows;
}

const std::vector<Row>& removes() {
    static const std::vector<Row> rows = {
        {"remove of a stored object", {"store $K d1"}, "remove $K", 1, "", "@1 read $K",
         VESKLIB_ERR_OBJ_NOT_FOUND},
        {"remove of a missing object", {}, "remove $K", VESKLIB_ERR_OBJ_NOT_FOUND},
        {"remove of an object removed before", {"store $K d1", "remove $K"}, "remove $K",
         VESKLIB_ERR_OBJ_NOT_FOUND},
        // A lock binds lockers: a remove that carries no ticket is not stopped by it.
        {"remove of an object another handle holds locked",
         {"store $K d1", "use 1", "lock 0 $K"},
         "remove $K",
         1,
         "",
         "@1 read $K",
         VESKLIB_ERR_OBJ_NOT_FOUND},
        {"conditional remove at the object's version", {"put 0 0 0 $K d1"}, "rmext 2 $V $K", 1, "", "@1 read $K",
         VESKLIB_ERR_OBJ_NOT_FOUND},
        {"conditional remove at another version", {"put 0 0 0 $K d1"}, "rmext 2 $W $K",
         VESKLIB_ERR_VERSION_MISMATCH, "", "@1 read $K", 1, "d1"},
        {"conditional remove of a missing object", {}, "rmext 2 5 $K", VESKLIB_ERR_OBJ_NOT_FOUND},
        {"remove of a locked object that is gone", {}, "rmlocked 65537 $K", VESKLIB_ERR_OBJ_NOT_FOUND},
        // A removed parent takes its dependents with it, wherever they are mastered; a remove the store
        // refuses leaves both.
        {"remove of a parent with a dependent", {"store $K p1", "put 0 0 0 $C kid -1 $I"}, "remove $K", 1, "",
         "@1 read $C", VESKLIB_ERR_OBJ_NOT_FOUND, "", true},
        {"remove of a locked parent by its holder", {"store $K p1", "put 0 0 0 $C kid -1 $I", "lock 0 $K"},
         "rmlocked $T $K", 1, "", "@1 read $C", VESKLIB_ERR_OBJ_NOT_FOUND, "", true},
        {"refused remove of a locked parent", {"store $K p1", "put 0 0 0 $C kid -1 $I", "lock 0 $K"},
         "rmlocked $U $K", VESKLIB_ERR_OBJ_LOCKED, "", "@1 read $C", 1, "kid"},
        {"refused conditional remove of a parent", {"store $K p1", "put 0 0 0 $C kid -1 $I"},
         "rmext 2 999999 $K", VESKLIB_ERR_VERSION_MISMATCH, "", "@1 read $C", 1, "kid"},
    };
    return rows;
}

const std::vector<Row>& updates() {
    static const std::vector<Row> rows = {
        {"update of a stored object", {"store $K u1"}, "update $K u2", 1, "", "@1 read $K", 1, "u2"},
        {"update of a missing object", {}, "update $K u2", VESKLIB_ERR_OBJ_NOT_FOUND, "", "@1 read $K",
         VESKLIB_ERR_OBJ_NOT_FOUND},
        // A lock binds lockers and locked updates: an update that carries no ticket goes through, and the
        // lock stays.
        {"update of an object another handle holds locked",
         {"store $K u1", "use 1", "lock 0 $K"},
         "update $K u2",
         1,
         "",
         "@1 lock 0 $K",
         VESKLIB_ERR_OBJ_LOCKED},
        {"create of an existing object", {"store $K u1"}, "store $K u2", VESKLIB_ERR_OBJ_EXISTS, "", "@1 read $K",
         1, "u1"},
        {"create-or-replace of a locked object", {"store $K u1", "use 1", "lock 0 $K"}, "put 0 0 0 $K u2", 1,
         "", "@1 read $K", 1, "u2"},
        {"conditional update at the object's version", {"put 0 0 0 $K u1"}, "put 22 0 $V $K u2", 1, "",
         "@1 read $K", 1, "u2"},
        {"conditional update at another version", {"put 0 0 0 $K u1"}, "put 22 0 $W $K u2",
         VESKLIB_ERR_VERSION_MISMATCH, "", "@1 read $K", 1, "u1"},
        {"conditional update of a missing object", {}, "put 22 0 3 $K u2", VESKLIB_ERR_OBJ_NOT_FOUND},
        {"locked update under another ticket", {"store $K u1", "lock 0 $K"}, "put a $U 0 $K u2",
         VESKLIB_ERR_OBJ_LOCKED, "", "@1 read $K", 1, "u1"},
        {"locked update of an unlocked object", {"store $K u1"}, "put a 65537 0 $K u2", VESKLIB_ERR_OBJ_LOCKED},
        {"locked update of a missing object", {}, "put a 65537 0 $K u2", VESKLIB_ERR_OBJ_NOT_FOUND},
    };
    return rows;
}

struct Family {
    const char* name;
    int app;
    const std::vector<Row>& (*rows)();
};
const Family kFamilies[] = {
    {"reads", 21, reads},
    {"locks", 22, locks},
    {"removes", 23, removes},
    {"updates", 24, updates},
};

std::string key(int app, int id) {
    return std::to_string(app) + " " + std::to_string(id);
}

// Stores n objects of an application through a host.
void store_many(SvcNet& sn, int via, int app, int n) {
    for (int id = 1; id <= n; ++id)
        ASSERT_EQ(sn.num(via, "store " + key(app, id) + " v" + std::to_string(id), "RC"), 1) << app << " " << id;
}

} // namespace

// One host masters every partition: every row of every family, setups and requests on this host's gateway
// (two client handles and, for "another client", the same handle, which the rows' tickets tell apart).
TEST(SvcNetRead, AnswerTablesOnOneHost) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(1);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 1024}));
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        Table(sn, f.app).run(f.rows(), 0, 0, 1);
    }
}

// A read-through application: a read that finds nothing leaves a placeholder at the master while the
// backing store is asked; reads meanwhile say that a read-through is under way.
TEST(SvcNetRead, ReadThroughOnOneHost) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(1);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 1024}));
    const long app = sn.num(0, "rtapp through_app", "APP");
    ASSERT_GT(app, 0);
    const std::string k = std::to_string(app) + " 1";
    EXPECT_EQ(sn.num(0, "read " + k, "READ"), VESKLIB_ERR_OBJ_NOT_FOUND);
    EXPECT_EQ(sn.num(0, "read " + k, "READ"), VESKLIB_ERR_OBJ_READING);
    EXPECT_EQ(sn.num(0, "rdlock 0 " + k, "RDLOCK"), VESKLIB_ERR_OBJ_READING);
    // The object the backing store's answer brings replaces the placeholder.
    EXPECT_EQ(sn.nums(0, "put 0 0 0 " + k + " loaded", "PUT")[0], 1);
    EXPECT_EQ(sn.text(0, "read " + k, "READ"), "loaded");
}

// The clear of an application removes its objects and nothing else; the cache size and the gateway list
// are what the service was given.
TEST(SvcNetRead, ClearAndGatewayListOnOneHost) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(1);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 1024}));
    ASSERT_NO_FATAL_FAILURE(store_many(sn, 0, 25, 20));
    ASSERT_NO_FATAL_FAILURE(store_many(sn, 0, 26, 5));
    const std::string out = sn.cmd(0, "clear 25 0");
    EXPECT_EQ(answer_of(out).num(0), 1) << out;
    EXPECT_NE(out.find("MGTCLEAR 25 "), std::string::npos) << "the clear is server management's: " << out;
    for (int id = 1; id <= 20; ++id) {
        EXPECT_EQ(sn.num(0, "read " + key(25, id), "READ"), VESKLIB_ERR_OBJ_NOT_FOUND) << id;
        EXPECT_EQ(sn.num(0, "peek " + key(25, id), "PEEK"), 0) << id;
    }
    for (int id = 1; id <= 5; ++id)
        EXPECT_EQ(sn.text(0, "read " + key(26, id), "READ"), "v" + std::to_string(id)) << id;
    // The application can be used again at once.
    EXPECT_EQ(sn.num(0, "store " + key(25, 1) + " again", "RC"), 1);
    EXPECT_EQ(sn.text(0, "read " + key(25, 1), "READ"), "again");
    // A clear of an id that names no application is refused by the library before it is sent.
    EXPECT_EQ(sn.num(0, "clear 805306373 0", "RC"), VESKLIB_ERR_BAD_ARGS);
    EXPECT_EQ(sn.num(0, "ccache", "RC"), 0);

    // The gateway list: this host masters every partition.
    sn.cmd(0, "gwys 7 192.0.2.1:0:1024");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string map;
    for (;;) {
        // Each request's answer carries the list's id: a change makes the library fetch the list.
        sn.num(0, "read " + key(26, 1), "READ");
        map = sn.cmd(0, "partmap");
        if (map.find("=1024") != std::string::npos && map.find("none") == std::string::npos)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << map;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(map.find("192.0.2.1=1024"), std::string::npos) << map;
}

// A lock that its holder neither releases nor uses lapses after the store's lock time-out; until then other
// lockers are refused, afterwards they get it and the old holder's ticket holds nothing.
TEST(SvcNetRead, LocksLapseAfterTheLockTimeout) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(1, {"VESK_SVC_LOCK_TIMEOUT=10"});
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 1024}));
    ASSERT_EQ(sn.num(0, "store " + key(27, 1) + " held", "RC"), 1);
    sn.cmd(0, "use 1");
    auto held = sn.nums(0, "lock 0 " + key(27, 1), "LOCK", 2);
    ASSERT_FALSE(is_error(held[0])) << held[0];
    const auto start = std::chrono::steady_clock::now();
    sn.cmd(0, "use 0");
    long rc = 0;
    for (;;) {
        rc = sn.nums(0, "lock 0 " + key(27, 1), "LOCK", 2)[0];
        if (rc != VESKLIB_ERR_OBJ_LOCKED)
            break;
        ASSERT_LT(std::chrono::steady_clock::now() - start, 40s) << "the lock never lapsed";
        std::this_thread::sleep_for(200ms);
    }
    const auto held_for = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(is_error(rc)) << rc;
    EXPECT_GE(held_for, 8s) << "the lock lapsed long before its time-out";
    // The first holder's ticket no longer holds the object.
    sn.cmd(0, "use 1");
    EXPECT_EQ(sn.num(0, "unlock " + std::to_string(held[1]) + " " + key(27, 1), "RC"), VESKLIB_ERR_OBJ_LOCKED);
    EXPECT_EQ(sn.nums(0, "put a " + std::to_string(held[1]) + " 0 " + key(27, 1) + " late", "PUT")[0],
              VESKLIB_ERR_OBJ_LOCKED);
    EXPECT_EQ(sn.text(0, "peek " + key(27, 1), "PEEK"), "held");
}

// Partitions mastered on three hosts: every row of every family once for each pair of gateways (setup
// through one host, request through the next), so that each family's requests reach masters on all three
// hosts through gateways that are not the master, and "another client" is a client on another host.
TEST(SvcNetRead, AnswerTablesOnThreeHosts) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(3);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 342, 684, 1024}));
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        std::set<int> masters;
        for (int g = 0; g < 3; ++g)
            Table(sn, f.app).run(f.rows(), g, (g + 1) % 3, 1 + 100 * g, &masters);
        EXPECT_EQ(masters, (std::set<int>{0, 1, 2})) << "the rows' keys do not reach a master on every host";
    }
}

// Three hosts: the clear of an application empties every host's stores of it, masters and replicas alike,
// and leaves the other application whole. The gateway's service hands the clear to server management, which
// the test host stands in for: it clears its own host and the test has the other hosts do the same.
TEST(SvcNetRead, ClearOnThreeHosts) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(3);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 342, 684, 1024}));
    for (int id = 1; id <= 30; ++id)
        ASSERT_EQ(sn.num(id % 3, "store " + key(25, id) + " v" + std::to_string(id), "RC"), 1) << id;
    for (int id = 1; id <= 6; ++id)
        ASSERT_EQ(sn.num(id % 3, "store " + key(26, id) + " w" + std::to_string(id), "RC"), 1) << id;
    // Every object is at its master and its replica before the clear.
    for (int id = 1; id <= 6; ++id) {
        const int m = sn.master_of(26, id);
        ASSERT_TRUE(sn.wait_peek(m, key(26, id), "w" + std::to_string(id))) << id;
        ASSERT_TRUE(sn.wait_peek((m + 1) % 3, key(26, id), "w" + std::to_string(id)) ||
                    sn.wait_peek((m + 2) % 3, key(26, id), "w" + std::to_string(id)))
            << id;
    }
    // The clear goes through one gateway, whose service asks server management to clear the application on
    // every host; server management runs it on each host.
    const std::string out = sn.cmd(1, "clear 25 0");
    EXPECT_EQ(answer_of(out).num(0), 1) << out;
    EXPECT_NE(out.find("MGTCLEAR 25 "), std::string::npos) << out;
    sn.cmd(0, "mgtclear 25");
    sn.cmd(2, "mgtclear 25");
    for (int id = 1; id <= 30; ++id) {
        EXPECT_EQ(sn.num((id + 1) % 3, "read " + key(25, id), "READ"), VESKLIB_ERR_OBJ_NOT_FOUND) << id;
        for (int h = 0; h < 3; ++h)
            EXPECT_EQ(sn.num(h, "peek " + key(25, id), "PEEK"), 0) << id << " on host " << h;
    }
    for (int id = 1; id <= 6; ++id) {
        int copies = 0;
        for (int h = 0; h < 3; ++h) {
            EXPECT_EQ(sn.text(h, "read " + key(26, id), "READ"), "w" + std::to_string(id)) << id << " via " << h;
            copies += sn.num(h, "peek " + key(26, id), "PEEK") == 1;
        }
        EXPECT_EQ(copies, 2) << id << ": master and replica keep the other application's object";
    }
}

// Three hosts: the gateway list names each host with the partitions it masters; a remote client's
// partition map follows it through every gateway, and requests routed by that map reach their masters.
TEST(SvcNetRead, GatewayListOnThreeHosts) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(3);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 342, 684, 1024}));
    for (int h = 0; h < 3; ++h)
        sn.cmd(h, "gwys 11 192.0.2.1:0:342 192.0.2.2:342:342 192.0.2.3:684:340");
    for (int h = 0; h < 3; ++h) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::multiset<int> counts;
        std::string map;
        for (;;) {
            // Each answer carries the list's id: a change makes the library fetch the list.
            sn.num(h, "read " + key(28, 1), "READ");
            map = sn.cmd(h, "partmap");
            counts.clear();
            std::smatch m;
            for (auto it = map.cbegin(); std::regex_search(it, map.cend(), m, std::regex("(\\S+)=(\\d+)"));
                 it = m.suffix().first)
                counts.insert(std::stoi(m[2]));
            if (counts == std::multiset<int>{340, 342, 342} && map.find("none") == std::string::npos)
                break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "host " << h << ": " << map;
            std::this_thread::sleep_for(50ms);
        }
        // The other hosts are reached at their own addresses.
        for (int o = 0; o < 3; ++o) {
            if (o != h) {
                EXPECT_NE(map.find(std::string(kAddr[o]) + "="), std::string::npos) << h << ": " << map;
            }
        }
    }
    int per_master[3] = {};
    for (int id = 1; id <= 24; ++id) {
        const int m = sn.master_of(28, id);
        ASSERT_GE(m, 0);
        per_master[m]++;
        EXPECT_EQ(sn.num(id % 3, "store " + key(28, id) + " g" + std::to_string(id), "RC"), 1) << id;
        EXPECT_EQ(sn.text(m, "peek " + key(28, id), "PEEK"), "g" + std::to_string(id)) << id;
        EXPECT_EQ(sn.text((id + 1) % 3, "read " + key(28, id), "READ"), "g" + std::to_string(id)) << id;
        auto l = sn.nums((id + 2) % 3, "lock 0 " + key(28, id), "LOCK", 2);
        EXPECT_FALSE(is_error(l[0])) << id << ": " << l[0];
        EXPECT_EQ(sn.num(id % 3, "lock 0 " + key(28, id), "LOCK"), VESKLIB_ERR_OBJ_LOCKED) << id;
        EXPECT_EQ(sn.num((id + 2) % 3, "rmlocked " + std::to_string(l[1]) + " " + key(28, id), "RC"), 1) << id;
        EXPECT_EQ(sn.num(m, "peek " + key(28, id), "PEEK"), 0) << id;
    }
    for (int m = 0; m < 3; ++m)
        EXPECT_GT(per_master[m], 0) << "host " << m << " masters none of the keys";
}

// Three hosts: a parent removed through each gateway takes its dependent with it while the dependent is
// read in a loop through every gateway. Each read is answered (the object, or not found once its expiry has
// reached the master), never left waiting at the master until the client gives up (-118).
TEST(SvcNetRead, DependentReadWhileItsParentIsRemoved) {
    VESK_REQUIRE_NETNS();
    SvcNet sn(3);
    ASSERT_NO_FATAL_FAILURE(sn.start({0, 342, 684, 1024}));
    for (int r = 0; r < 12; ++r) {
        const int id = 300 + r, child = id + 5000, g = r % 3;
        SCOPED_TRACE("round " + std::to_string(r));
        ASSERT_EQ(sn.num((g + 2) % 3, "store " + key(28, id) + " p", "RC"), 1);
        ASSERT_EQ(sn.nums((g + 2) % 3, "put 0 0 0 " + key(28, child) + " kid -1 " + std::to_string(id), "PUT")[0],
                  1);
        ASSERT_EQ(sn.num(g, "remove " + key(28, id), "RC"), 1);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::set<int> gone;
        while (gone.size() < 3 && std::chrono::steady_clock::now() < deadline)
            for (int h = 0; h < 3; ++h) {
                const long rc = sn.num((g + h) % 3, "read " + key(28, child), "READ");
                ASSERT_TRUE(rc == 1 || rc == VESKLIB_ERR_OBJ_NOT_FOUND) << rc << " via " << (g + h) % 3;
                if (rc == VESKLIB_ERR_OBJ_NOT_FOUND)
                    gone.insert(h);
            }
        EXPECT_EQ(gone.size(), 3u);
    }
}

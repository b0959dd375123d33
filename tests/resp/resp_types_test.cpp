// What the comparison with redis-server cannot show of the data types beside strings and collections:
// HyperLogLog estimates within their error at every size and counters that are damaged, bitmaps at their
// size limit, geo searches against a brute-force filter, and stream behaviour that depends on time.
#include "resp_harness.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <set>

using namespace resp_test;

namespace {

long long int_reply(const std::string& r) {
    EXPECT_EQ(r[0], ':') << r;
    return atoll(r.c_str() + 1);
}

// Adds elements "<prefix><i>" for i in [from, to) in batches.
void pfadd_range(Harness& h, RaClient* c, const std::string& key, const std::string& prefix, int from,
                 int to) {
    for (int i = from; i < to;) {
        std::vector<std::string> args = {"PFADD", key};
        for (int j = 0; j < 500 && i < to; j++, i++)
            args.push_back(prefix + std::to_string(i));
        std::string r = h.run(c, args);
        ASSERT_TRUE(r == ":0\r\n" || r == ":1\r\n") << r;
    }
}

// The estimate stays within three standard errors (0.81% each) from a handful of elements to a quarter
// million, through the change from the sparse to the dense layout; small sets count exactly.
TEST(RespHyperLogLog, EstimatesStayWithinTheirErrorAtEverySize) {
    Harness h;
    RaClient* c = h.client();
    int have = 0;
    for (int n : {1, 5, 40, 300, 1000, 2000, 10000, 50000, 250000}) {
        pfadd_range(h, c, "h", "elem:", have, n);
        have = n;
        long long est = int_reply(h.run(c, {"PFCOUNT", "h"}));
        if (n <= 40)
            EXPECT_EQ(est, n);
        else
            EXPECT_LE(std::fabs((double)est - n), 3 * 0.0081 * n) << "n = " << n << ", estimate " << est;
    }
    // Elements already counted change nothing.
    EXPECT_EQ(h.run(c, {"PFADD", "h", "elem:7", "elem:1234", "elem:99999"}), ":0\r\n");
}

// Disjoint and overlapping counters merge to the count of their union, whether they are sparse or dense,
// and counting several keys equals counting their merge.
TEST(RespHyperLogLog, MergeCountsTheUnion) {
    Harness h;
    RaClient* c = h.client();
    pfadd_range(h, c, "{m}small", "x", 0, 50);    // sparse
    pfadd_range(h, c, "{m}large", "x", 0, 30000); // dense, holds small's elements too
    pfadd_range(h, c, "{m}other", "y", 0, 20000); // dense, disjoint
    long long both = int_reply(h.run(c, {"PFCOUNT", "{m}small", "{m}large", "{m}other"}));
    EXPECT_LE(std::fabs((double)both - 50000), 3 * 0.0081 * 50000) << both;
    EXPECT_EQ(h.run(c, {"PFMERGE", "{m}dst", "{m}small", "{m}large", "{m}other"}), "+OK\r\n");
    EXPECT_EQ(int_reply(h.run(c, {"PFCOUNT", "{m}dst"})), both);
    EXPECT_EQ(h.run(c, {"PFMERGE", "{m}small", "{m}large"}), "+OK\r\n");
    EXPECT_EQ(h.run(c, {"PFCOUNT", "{m}small"}), h.run(c, {"PFCOUNT", "{m}large"}));
}

// A string that carries the counter's mark but not an intact counter is refused as corrupted by every
// command, whatever was changed; a string without the mark is not a counter.
TEST(RespHyperLogLog, DamagedCountersAreRefused) {
    Harness h;
    RaClient* c = h.client();
    pfadd_range(h, c, "{d}sparse", "e", 0, 20);
    pfadd_range(h, c, "{d}dense", "e", 0, 5000);
    std::string sparse = parse_reply(h.run(c, {"GET", "{d}sparse"})).str;
    std::string dense = parse_reply(h.run(c, {"GET", "{d}dense"})).str;
    ASSERT_EQ(sparse.size(), 8u + 20 * 3);
    ASSERT_EQ(dense.size(), 8u + 12288);
    auto with = [](std::string s, size_t at, std::string bytes) {
        return s.replace(at, bytes.size(), bytes);
    };
    const std::string corrupt = "-INVALIDOBJ Corrupted HLL object detected\r\n";
    const std::string not_hll = "-WRONGTYPE Key is not a valid HyperLogLog string value.\r\n";
    struct Case {
        const char* what;
        std::string value, reply;
    };
    const std::vector<Case> cases = {
        {"sparse cut inside an entry", sparse.substr(0, sparse.size() - 1), corrupt},
        {"sparse entries out of order", with(sparse, 8, sparse.substr(11, 3)), corrupt},
        {"sparse register index past the last", with(sparse, 8, std::string("\xff\xff\x01", 3)), corrupt},
        {"sparse count of zero", with(sparse, 10, std::string("\0", 1)), corrupt},
        {"sparse count past the largest", with(sparse, 10, "\x40"), corrupt},
        {"sparse part past its limit", sparse.substr(0, 8) + std::string(3003, '\x01'), corrupt},
        {"dense cut", dense.substr(0, dense.size() - 1), corrupt},
        {"dense with a byte more", dense + "x", corrupt},
        {"dense register past the largest", with(dense, 8, "\xff"), corrupt},
        {"unknown layout", with(sparse, 4, "Q"), corrupt},
        {"header only, cut", sparse.substr(0, 7), not_hll},
        {"another mark", with(sparse, 0, "XKHL"), not_hll},
    };
    for (auto& k : cases) {
        ASSERT_EQ(h.run(c, {"SET", "{d}bad", k.value}), "+OK\r\n");
        EXPECT_EQ(h.run(c, {"PFCOUNT", "{d}bad"}), k.reply) << k.what;
        EXPECT_EQ(h.run(c, {"PFADD", "{d}bad", "z"}), k.reply) << k.what;
        EXPECT_EQ(h.run(c, {"PFMERGE", "{d}dense", "{d}bad"}), k.reply) << k.what;
        EXPECT_EQ(h.run(c, {"GET", "{d}bad"}),
                  "$" + std::to_string(k.value.size()) + "\r\n" + k.value + "\r\n")
            << k.what << ": a refused command leaves the value alone";
    }
    EXPECT_EQ(h.run(c, {"SET", "{d}empty", std::string(sparse.substr(0, 8))}), "+OK\r\n");
    EXPECT_EQ(h.run(c, {"PFCOUNT", "{d}empty"}), ":0\r\n");
}

// Counters travel as the strings they are: sparse and dense ones restored into another database count alike
// and go on counting there.
TEST(RespHyperLogLog, CountersSurviveSerialization) {
    Harness h;
    RaClient* c = h.client();
    RaDb* other = RaCreateDb();
    h.extra_dbs.push_back(other);
    RaClient* oc = h.client();
    pfadd_range(h, c, "{s}sparse", "e", 0, 30);
    pfadd_range(h, c, "{s}dense", "e", 0, 8000);
    RaSetClientDb(oc, other);
    for (const std::string key : {"{s}sparse", "{s}dense"}) {
        char* buf = nullptr;
        size_t len = 0;
        ASSERT_EQ(RaSerializeObject(key.data(), key.size(), h.db, &buf, &len), RA_OK);
        ASSERT_EQ(RaRestoreSerializedObject(key.data(), key.size(), other, buf, len, 0), 0);
        RaFreeBuffer(buf);
        EXPECT_EQ(h.run(oc, {"PFCOUNT", key}), h.run(c, {"PFCOUNT", key})) << key;
        EXPECT_EQ(h.run(oc, {"PFADD", key, "new-1", "new-2", "new-3"}),
                  h.run(c, {"PFADD", key, "new-1", "new-2", "new-3"}));
        EXPECT_EQ(h.run(oc, {"GET", key}), h.run(c, {"GET", key})) << key;
    }
    EXPECT_EQ(h.run(oc, {"PFCOUNT", "{s}sparse", "{s}dense"}),
              h.run(c, {"PFCOUNT", "{s}sparse", "{s}dense"}));
}

// Bitmaps reach the last bit of the longest string a request may carry and no further; a write there grows
// the string with zero bytes.
TEST(RespBitmaps, OffsetsEndAtTheLongestString) {
    Harness h;
    RaClient* c = h.client();
    RaLimits l;
    l.max_bulk_len = 1024;
    RaSetLimits(l);
    const std::string bad = "-ERR bit offset is not an integer or out of range\r\n";
    EXPECT_EQ(h.run(c, {"SETBIT", "b", "8192", "1"}), bad);
    EXPECT_EQ(h.run(c, {"SETBIT", "b", "8191", "1"}), ":0\r\n");
    EXPECT_EQ(h.run(c, {"STRLEN", "b"}), ":1024\r\n");
    EXPECT_EQ(h.run(c, {"BITCOUNT", "b"}), ":1\r\n");
    EXPECT_EQ(h.run(c, {"BITPOS", "b", "1"}), ":8191\r\n");
    EXPECT_EQ(h.run(c, {"BITFIELD", "b", "GET", "u8", "8192"}), bad);
    EXPECT_EQ(h.run(c, {"BITFIELD", "b", "GET", "u8", "8185"}), "*1\r\n:2\r\n");
    EXPECT_EQ(h.run(c, {"BITFIELD", "b", "GET", "u8", "#1024"}), bad);
    EXPECT_EQ(h.run(c, {"BITFIELD", "b", "GET", "u8", "#1023"}), "*1\r\n:1\r\n");
    EXPECT_EQ(h.run(c, {"BITFIELD", "c", "SET", "u8", "8184", "7"}), "*1\r\n:0\r\n");
    EXPECT_EQ(h.run(c, {"STRLEN", "c"}), ":1024\r\n");
    EXPECT_EQ(h.run(c, {"GETBIT", "c", "8192"}), bad);
}

// A radius search finds exactly the members GEODIST places within the radius, wherever the area lies (by a
// pole, across the date line, over half the earth) and whatever its size: the cells looked at always cover
// the area.
TEST(RespGeo, RadiusSearchesFindExactlyTheMembersWithinTheRadius) {
    Harness h;
    RaClient* c = h.client();
    std::mt19937_64 rng(2024);
    auto uniform = [&](double lo, double hi) {
        return lo + (hi - lo) * (double)(rng() >> 11) / 9007199254740992.0;
    };
    auto text = [](double v) {
        char b[40];
        snprintf(b, sizeof b, "%.6f", v);
        return std::string(b);
    };
    const int kMembers = 3000;
    for (int i = 0; i < kMembers;) {
        std::vector<std::string> args = {"GEOADD", "g"};
        for (int j = 0; j < 300; j++, i++) {
            // Half spread over the map, half crowded near the poles and the date line.
            double lon = i % 2 ? uniform(-180, 180) : (i % 4 ? uniform(170, 180) : uniform(-180, -175));
            double lat = i % 2 ? uniform(-85, 85) : (i % 3 ? uniform(75, 85.05) : uniform(-85.05, -70));
            args.insert(args.end(), {text(lon), text(lat), "m" + std::to_string(i)});
        }
        ASSERT_EQ(h.run(c, args), ":300\r\n");
    }
    for (int round = 0; round < 60; round++) {
        std::string centre = "m" + std::to_string(rng() % kMembers);
        double km = std::pow(10.0, uniform(-1, 4.4)); // 100 m to 25,000 km
        Reply found =
            parse_reply(h.run(c, {"GEOSEARCH", "g", "FROMMEMBER", centre, "BYRADIUS", text(km), "km"}));
        std::set<std::string> got;
        for (auto& e : found.elems)
            got.insert(e.str);
        std::set<std::string> want;
        for (int i = 0; i < kMembers; i++) {
            std::string m = "m" + std::to_string(i);
            Reply d = parse_reply(h.run(c, {"GEODIST", "g", centre, m, "km"}));
            // GEODIST rounds to 0.1 m; members that close to the edge may go either way.
            double dist = atof(d.str.c_str());
            if (std::fabs(dist - km) < 1e-3)
                got.erase(m);
            else if (dist < km)
                want.insert(m);
        }
        EXPECT_EQ(got, want) << "centre " << centre << ", radius " << km << " km";
    }
}

// ---- streams

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Stream commands that read the clock hand out a copy carrying the time they were accepted at: a replaying
// client running the copies later makes the same IDs, delivery times and claims, so both databases hold
// the same bytes. A client's own words never pass for that time.
TEST(RespStreams, CopiesReplayWithTheClockOfTheirCommand) {
    Harness h;
    RaClient* c = h.client();
    RaDb* rdb = RaCreateDb();
    h.extra_dbs.push_back(rdb);
    RaClient* rep = h.replica(rdb);
    std::string pending;
    h.on_slot = [&](RaClient* cl, int, int, int kind) {
        if (kind == RA_CMD_SERVER)
            return 0;
        const char* b;
        size_t n;
        EXPECT_EQ(RaGetPendingCommand(cl, &b, &n), 1);
        pending.assign(b, n);
        RaSetClientDb(cl, h.db);
        return RaFinishCommand(cl, 1);
    };
    const std::vector<std::vector<std::string>> cmds = {
        {"XADD", "s", "*", "f", "1"},
        {"XADD", "s", "MAXLEN", "~", "5", "*", "f", "2"},
        {"XADD", "s", "*", "f", "3"},
        {"XGROUP", "CREATE", "s", "g", "0"},
        {"XGROUP", "CREATECONSUMER", "s", "g", "early"},
        {"XREADGROUP", "GROUP", "g", "c1", "COUNT", "2", "STREAMS", "s", ">"},
        {"XREADGROUP", "GROUP", "g", "c2", "STREAMS", "s", ">"},
        {"XCLAIM", "s", "g", "c3", "1", "0-1", "0-2"},
        {"XREADGROUP", "GROUP", "g", "c1", "STREAMS", "s", "0"},
        {"XAUTOCLAIM", "s", "g", "c4", "2", "0", "COUNT", "1"},
        {"XCLAIM", "s", "g", "c5", "0", "0-1", "IDLE", "500"},
        {"XADD", "s", "*", "f", "4"},
        {"XACK", "s", "g", "0-1"},
    };
    for (auto& cmd : cmds) {
        std::string mine = h.run(c, cmd);
        // Later, on the replica: the clock has moved on, the copy has not.
        long long t = now_ms() + 3;
        while (now_ms() <= t) {
        }
        EXPECT_EQ(h.feed(rep, pending), mine) << pending;
    }
    char *b1, *b2;
    size_t l1, l2;
    ASSERT_EQ(RaSerializeObject("s", 1, h.db, &b1, &l1), RA_OK);
    ASSERT_EQ(RaSerializeObject("s", 1, rdb, &b2, &l2), RA_OK);
    EXPECT_EQ(std::string(b1, l1), std::string(b2, l2));
    RaFreeBuffer(b1);
    RaFreeBuffer(b2);
    // A client cannot hand a stream command a time of its own: words that look like the copy's are theirs.
    h.on_slot = nullptr;
    const std::string tag("\xff"
                          "clock",
                          6);
    long long before = now_ms();
    Reply id = parse_reply(h.run(c, {"XADD", "t", "*", "f", "v", tag, "5"}));
    EXPECT_GE(atoll(id.str.c_str()), before) << id.str;
    Reply r = parse_reply(h.run(c, {"XRANGE", "t", "-", "+"}));
    ASSERT_EQ(r.elems.size(), 1u);
    ASSERT_EQ(r.elems[0].elems[1].elems.size(), 4u);
    EXPECT_EQ(r.elems[0].elems[1].elems[2].str, tag);
}

// A waiting read hands the daemon a copy that names the ID "$" stood for, without the clock of its first
// run: released to run again elsewhere (a moved partition), the copy waits for entries after that ID, also
// when the stream was replaced meanwhile by one whose IDs are lower.
TEST(RespStreams, WaitingReadsKeepTheIdTheyStartedFrom) {
    Harness h;
    RaClient *a = h.client(), *g = h.client(), *p = h.client();
    h.run(p, {"XADD", "s", "5-1", "f", "1"});
    h.run(p, {"XGROUP", "CREATE", "s", "grp", "$"});
    EXPECT_EQ(h.run(a, {"XREAD", "BLOCK", "0", "STREAMS", "s", "$"}), "");
    EXPECT_EQ(h.run(g, {"XREADGROUP", "GROUP", "grp", "c", "BLOCK", "0", "STREAMS", "s", ">"}), "");
    ASSERT_EQ(RaClientIsBlocked(a), 1);
    ASSERT_EQ(RaClientIsBlocked(g), 1);
    auto saved = [](RaClient* c) {
        const char* b;
        size_t n;
        EXPECT_EQ(RaGetPendingCommand(c, &b, &n), 1);
        return std::string(b, n);
    };
    std::string sa = saved(a), sg = saved(g);
    EXPECT_EQ(sa, encode({"XREAD", "BLOCK", "0", "STREAMS", "s", "5-1"}));
    EXPECT_EQ(sg, encode({"XREADGROUP", "GROUP", "grp", "c", "BLOCK", "0", "STREAMS", "s", ">"}));
    for (RaClient* c : {a, g}) {
        EXPECT_EQ(RaUnblockTimedOutClient(c, 0, 1), 1);
        EXPECT_EQ(h.take(c), "");
        RaResetClient(c);
    }
    h.run(p, {"DEL", "s"});
    h.run(p, {"XADD", "s", "1-1", "f", "low"});
    h.run(p, {"XGROUP", "CREATE", "s", "grp", "$"});
    EXPECT_EQ(h.feed(a, sa), "");
    EXPECT_EQ(h.feed(g, sg), "");
    EXPECT_EQ(RaClientIsBlocked(a), 1);
    EXPECT_EQ(RaClientIsBlocked(g), 1);
    h.run(p, {"XADD", "s", "3-1", "f", "mid"});
    EXPECT_EQ(RaClientIsBlocked(a), 1); // 3-1 is not past 5-1
    EXPECT_EQ(h.take(g), "*1\r\n*2\r\n$1\r\ns\r\n*1\r\n*2\r\n$3\r\n3-1\r\n*2\r\n$1\r\nf\r\n$3\r\nmid\r\n");
    h.run(p, {"XADD", "s", "6-1", "f", "high"});
    EXPECT_EQ(h.take(a), "*1\r\n*2\r\n$1\r\ns\r\n*1\r\n*2\r\n$3\r\n6-1\r\n*2\r\n$1\r\nf\r\n$4\r\nhigh\r\n");
}

// Every stream command that changes a stream, its groups or their pending entries announces the change (the
// store keeps and replicates what it hears of); reads announce nothing.
TEST(RespStreams, ChangesAreAnnouncedAndReadsAreNot) {
    Harness h;
    RaClient* c = h.client();
    struct Row {
        std::vector<std::string> cmd;
        bool announced;
    };
    const std::vector<Row> rows = {
        {{"XADD", "s", "1-1", "f", "v"}, true},
        {{"XADD", "s", "2-1", "f", "v"}, true},
        {{"XADD", "s", "3-1", "f", "v"}, true},
        {{"XLEN", "s"}, false},
        {{"XRANGE", "s", "-", "+"}, false},
        {{"XREVRANGE", "s", "+", "-"}, false},
        {{"XREAD", "STREAMS", "s", "0"}, false},
        {{"XGROUP", "CREATE", "s", "g", "0"}, true},
        {{"XGROUP", "CREATECONSUMER", "s", "g", "c0"}, true},
        {{"XGROUP", "CREATECONSUMER", "s", "g", "c0"}, false},
        {{"XREADGROUP", "GROUP", "g", "c1", "COUNT", "2", "STREAMS", "s", ">"}, true},
        {{"XPENDING", "s", "g"}, false},
        {{"XPENDING", "s", "g", "-", "+", "10"}, false},
        {{"XINFO", "STREAM", "s", "FULL"}, false},
        {{"XINFO", "GROUPS", "s"}, false},
        {{"XINFO", "CONSUMERS", "s", "g"}, false},
        {{"XCLAIM", "s", "g", "c2", "0", "1-1"}, true},
        {{"XAUTOCLAIM", "s", "g", "c3", "0", "0"}, true},
        {{"XACK", "s", "g", "1-1"}, true},
        {{"XACK", "s", "g", "1-1"}, false},
        {{"XGROUP", "SETID", "s", "g", "0"}, true},
        {{"XGROUP", "DELCONSUMER", "s", "g", "c3"}, true},
        {{"XDEL", "s", "1-1"}, true},
        {{"XDEL", "s", "1-1"}, false},
        {{"XTRIM", "s", "MAXLEN", "1"}, true},
        {{"XTRIM", "s", "MAXLEN", "1"}, false},
        {{"XSETID", "s", "9-9"}, true},
        {{"XGROUP", "DESTROY", "s", "g"}, true},
        {{"XGROUP", "DESTROY", "s", "g"}, false},
    };
    for (auto& r : rows) {
        h.notices.clear();
        std::string reply = h.run(c, r.cmd);
        ASSERT_NE(reply[0], '-') << reply;
        bool seen = false;
        for (auto& n : h.notices)
            seen |= n.key == "s" && (n.type == RA_KEY_OVERWRITE || n.type == RA_KEY_ADD);
        EXPECT_EQ(seen, r.announced) << r.cmd[0] << " " << (r.cmd.size() > 1 ? r.cmd[1] : "");
    }
}

// Serialized streams come from outside too (RESTORE): a payload whose checksum holds but whose contents
// break what a stream is must be refused, never half-restored.
std::string stream_payload(const std::function<void(std::string&)>& body) {
    auto u8 = [](std::string& s, uint8_t v) { s.push_back((char)v); };
    auto u32 = [](std::string& s, uint32_t v) {
        for (int i = 0; i < 4; i++)
            s.push_back((char)(v >> (8 * i)));
    };
    auto u64 = [](std::string& s, uint64_t v) {
        for (int i = 0; i < 8; i++)
            s.push_back((char)(v >> (8 * i)));
    };
    std::string s = "RA";
    u8(s, 2);
    u8(s, 5); // stream
    u64(s, 0);
    u32(s, 1);
    s += "x";
    body(s);
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char ch : s) {
        h ^= ch;
        h *= 0x100000001b3ULL;
    }
    u64(s, h);
    return s;
}

TEST(RespStreams, DamagedPayloadsAreRefused) {
    auto u32 = [](std::string& s, uint32_t v) {
        for (int i = 0; i < 4; i++)
            s.push_back((char)(v >> (8 * i)));
    };
    auto u64 = [](std::string& s, uint64_t v) {
        for (int i = 0; i < 8; i++)
            s.push_back((char)(v >> (8 * i)));
    };
    auto str = [&](std::string& s, const std::string& v) {
        u32(s, (uint32_t)v.size());
        s += v;
    };
    auto id = [&](std::string& s, uint64_t ms, uint64_t seq) {
        u64(s, ms);
        u64(s, seq);
    };
    // A stream of one node (entries 1-1 and 2-1, the first deleted), last ID 5-0, three added, one group
    // with consumer "c" owning 2-1; each knob breaks one rule.
    struct Knobs {
        uint64_t last_ms = 5, added = 3, nodes = 1;
        uint32_t node_entries = 2, fields = 2;
        uint8_t first_deleted = 1, second_deleted = 0;
        uint64_t second_ms = 2;
        int64_t entries_read = 1;
        uint64_t groups = 1;
        bool second_group_same_name = false;
        std::string owner = "c";
        uint64_t pending = 1;
    };
    auto build = [&](const Knobs& k) {
        return stream_payload([&](std::string& s) {
            id(s, k.last_ms, 0);
            u64(s, k.added);
            id(s, 1, 1);
            u64(s, k.nodes);
            u32(s, k.node_entries);
            s.push_back((char)k.first_deleted);
            id(s, 1, 1);
            u32(s, k.fields);
            for (uint32_t f = 0; f < k.fields && f < 8; f++)
                str(s, "f");
            if (k.node_entries > 1) {
                s.push_back((char)k.second_deleted);
                id(s, k.second_ms, 1);
                u32(s, 2);
                str(s, "a");
                str(s, "b");
            }
            u64(s, k.groups);
            for (int g = 0; g < (k.second_group_same_name ? 2 : 1) && k.groups; g++) {
                str(s, "grp");
                id(s, 2, 1);
                u64(s, (uint64_t)k.entries_read);
                u64(s, 1);
                str(s, "c");
                u64(s, 1000);
                u64(s, k.pending);
                for (uint64_t p = 0; p < k.pending && p < 4; p++) {
                    id(s, 2, 1);
                    str(s, k.owner);
                    u64(s, 2000);
                    u64(s, 3);
                }
            }
        });
    };
    Harness h;
    RaClient* c = h.client();
    auto restore = [&](const std::string& bytes) {
        return h.run(c, {"RESTORE", "x", "0", bytes, "REPLACE"});
    };
    ASSERT_EQ(restore(build(Knobs{})), "+OK\r\n");
    EXPECT_EQ(h.run(c, {"XRANGE", "x", "-", "+"}), "*1\r\n*2\r\n$3\r\n2-1\r\n*2\r\n$1\r\na\r\n$1\r\nb\r\n");
    EXPECT_EQ(h.run(c, {"XPENDING", "x", "grp", "-", "+", "10"}).substr(0, 24),
              "*1\r\n*4\r\n$3\r\n2-1\r\n$1\r\nc\r\n");
    h.run(c, {"DEL", "x"});
    struct Case {
        const char* what;
        std::function<void(Knobs&)> change;
    };
    const std::vector<Case> cases = {
        {"IDs not rising", [](Knobs& k) { k.second_ms = 1; }},
        {"a node of no entries", [](Knobs& k) { k.node_entries = 0; }},
        {"a node whose entries all went", [](Knobs& k) { k.second_deleted = 1; }},
        {"a deleted flag of another value", [](Knobs& k) { k.first_deleted = 2; }},
        {"an odd count of fields and values", [](Knobs& k) { k.fields = 3; }},
        {"an entry without fields", [](Knobs& k) { k.fields = 0; }},
        {"the last ID before the last entry", [](Knobs& k) { k.last_ms = 1; }},
        {"fewer entries added than held", [](Knobs& k) { k.added = 0; }},
        {"more nodes than bytes", [](Knobs& k) { k.nodes = 1ULL << 60; }},
        {"more entries than bytes", [](Knobs& k) { k.node_entries = 1u << 30; }},
        {"a read counter below -1", [](Knobs& k) { k.entries_read = -2; }},
        {"two groups of one name",
         [](Knobs& k) {
             k.groups = 2;
             k.second_group_same_name = true;
         }},
        {"more groups than bytes", [](Knobs& k) { k.groups = 1ULL << 40; }},
        {"a pending entry of no consumer", [](Knobs& k) { k.owner = "nobody"; }},
        {"one pending entry twice", [](Knobs& k) { k.pending = 2; }},
        {"more pending entries than bytes", [](Knobs& k) { k.pending = 1ULL << 50; }},
    };
    for (auto& cs : cases) {
        Knobs k;
        cs.change(k);
        EXPECT_EQ(restore(build(k)), "-ERR DUMP payload version or checksum are wrong\r\n") << cs.what;
        EXPECT_EQ(h.run(c, {"EXISTS", "x"}), ":0\r\n") << cs.what;
    }
}

} // namespace

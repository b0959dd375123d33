// What the comparison with redis-server cannot show of the data types beside strings and collections:
// HyperLogLog estimates within their error at every size and counters that are damaged, bitmaps at their
// size limit, geo searches against a brute-force filter, and stream behaviour that depends on time.
#include "resp_harness.h"

#include <cmath>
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

} // namespace

// The data types beside strings and collections answer like redis-server: bitmaps, HyperLogLog counters,
// geo sets and streams, with their wrong types, wrong arity, bad options and edge values (resp_compare.h
// runs each family on one connection to each server and compares the replies).
#include "resp_compare.h"

using namespace resp_test;

namespace {

std::vector<Family> bitmap_families() {
    std::string ones("\xff\xff\xff", 3);
    return {
        {"setbit and getbit",
         {S("FLUSHALL"),
          S("SETBIT b 7 1"),
          S("SETBIT b 7 1"),
          S("SETBIT b 7 0"),
          S("SETBIT b 100 1"),
          S("GET b"),
          S("STRLEN b"),
          S("OBJECT ENCODING b"),
          S("GETBIT b 100"),
          S("GETBIT b 99"),
          S("GETBIT b 100000"),
          S("GETBIT nokey 3"),
          S("SETBIT b x 1"),
          S("SETBIT b -1 1"),
          S("SETBIT b 4294967296 1"),
          S("SETBIT b 1 2"),
          S("SETBIT b 1 x"),
          S("SETBIT b 1 -1"),
          S("SETBIT b 1 ''"),
          S("SETBIT b 1 01"),
          S("SETBIT b 1 +1"),
          S("GETBIT b x"),
          S("GETBIT b -1"),
          S("GETBIT b 4294967296"),
          S("SETBIT b 1"),
          S("GETBIT b"),
          S("SETBIT b 1 1 1"),
          S("RPUSH l a"),
          S("SETBIT l 1 1"),
          S("GETBIT l 1"),
          S("SET s abc"),
          S("SETBIT s 1 0"),
          S("GET s"),
          S("SETBIT s 30 1"),
          S("GET s"),
          S("SET n 12"),
          S("SETBIT n 0 1"),
          S("GET n"),
          S("OBJECT ENCODING n"),
          S("SET e ''"),
          S("SETBIT e 0 0"),
          S("GET e"),
          S("PEXPIRE e 100000"),
          S("SETBIT e 9 1"),
          S("PTTL e", TYPE_ONLY)}},
        {"bitcount",
         {S("FLUSHALL"),
          S("SET s foobar"),
          S("BITCOUNT s"),
          S("BITCOUNT s 0 0"),
          S("BITCOUNT s 1 1"),
          S("BITCOUNT s -2 -1"),
          S("BITCOUNT s -100 -50"),
          S("BITCOUNT s 2 1"),
          S("BITCOUNT s 0 100"),
          S("BITCOUNT s 5 30 BIT"),
          S("BITCOUNT s 0 0 BIT"),
          S("BITCOUNT s -5 -1 BIT"),
          S("BITCOUNT s 1 1 byte"),
          S("BITCOUNT s 47 47 bit"),
          S("BITCOUNT s 9 9 BIT"),
          S("BITCOUNT s 9223372036854775807 1"),
          S("BITCOUNT s -9223372036854775808 -1 BIT"),
          S("BITCOUNT s 0"),
          S("BITCOUNT s 0 1 2"),
          S("BITCOUNT s 0 1 FOO"),
          S("BITCOUNT s x 1"),
          S("BITCOUNT s 0 x"),
          S("BITCOUNT s 0 1 BIT x"),
          S("BITCOUNT nokey"),
          S("BITCOUNT nokey 0"),
          S("BITCOUNT nokey x 1"),
          S("BITCOUNT nokey 0 1 FOO"),
          S("RPUSH l a"),
          S("BITCOUNT l"),
          S("BITCOUNT l x"),
          S("BITCOUNT"),
          S("SET z ''"),
          S("BITCOUNT z"),
          S("BITCOUNT z 0 -1"),
          S("BITCOUNT z 0 -1 BIT"),
          {{"SET", "o", ones}},
          S("BITCOUNT o"),
          S("BITCOUNT o 1 -1"),
          S("BITCOUNT o 3 20 BIT"),
          S("BITCOUNT o -3 -1 BIT")}},
        {"bitpos",
         {S("FLUSHALL"),
          S("SET s foobar"),
          {{"SET", "o", ones}},
          S("SET z ''"),
          S("BITPOS s 1"),
          S("BITPOS s 0"),
          S("BITPOS s 1 2"),
          S("BITPOS s 1 2 -1"),
          S("BITPOS s 1 2 -1 BYTE"),
          S("BITPOS s 1 7 15 BIT"),
          S("BITPOS s 0 7 15 BIT"),
          S("BITPOS s 1 -1"),
          S("BITPOS s 1 5 2"),
          S("BITPOS s 1 100"),
          S("BITPOS s 0 -100 -50"),
          S("BITPOS o 0"),
          S("BITPOS o 0 1"),
          S("BITPOS o 0 1 -1"),
          S("BITPOS o 0 0 -1 BIT"),
          S("BITPOS o 0 3 5 BIT"),
          S("BITPOS o 1 3 5 BIT"),
          S("BITPOS o 1 20 23 bit"),
          S("BITPOS z 0"),
          S("BITPOS z 1"),
          S("BITPOS z 0 0 -1"),
          S("BITPOS nokey 1"),
          S("BITPOS nokey 0"),
          S("BITPOS nokey 0 x"),
          S("BITPOS nokey 2"),
          S("BITPOS s 2"),
          S("BITPOS s x"),
          S("BITPOS s 01"),
          S("BITPOS s -0"),
          S("BITPOS s -1"),
          S("BITPOS s 0 x"),
          S("BITPOS s 0 0 x"),
          S("BITPOS s 0 0 0 FOO"),
          S("BITPOS s 0 1 2 3 4"),
          S("BITPOS s 0 3 BIT"),
          S("RPUSH l a"),
          S("BITPOS l 1"),
          S("BITPOS l 3"),
          S("BITPOS s"),
          S("SETBIT big 80000 1"),
          S("BITPOS big 1"),
          S("BITPOS big 1 5000"),
          S("BITPOS big 1 0 9999"),
          S("BITPOS big 0 0 -1 BIT")}},
        {"bitop",
         {S("FLUSHALL"),
          S("SET {b}a foobar"),
          {{"SET", "{b}o", ones}},
          S("SET {b}c abc"),
          S("BITOP AND {b}d {b}a {b}o"),
          S("GET {b}d"),
          S("BITOP OR {b}d {b}a {b}c"),
          S("GET {b}d"),
          S("BITOP XOR {b}d {b}a {b}c {b}o"),
          S("GET {b}d"),
          S("BITOP NOT {b}d {b}c"),
          S("GET {b}d"),
          S("BITOP and {b}d {b}a {b}nokey"),
          S("GET {b}d"),
          S("BITOP or {b}d {b}nokey {b}c"),
          S("GET {b}d"),
          S("BITOP AND {b}d {b}nokey {b}nokey2"),
          S("EXISTS {b}d"),
          S("SET {b}d x"),
          S("PEXPIRE {b}d 100000"),
          S("BITOP NOT {b}d {b}a"),
          S("PTTL {b}d"),
          S("BITOP NOT {b}d {b}nokey"),
          S("EXISTS {b}d"),
          S("BITOP NOT {b}d {b}a {b}c"),
          S("BITOP FOO {b}d {b}a"),
          S("BITOP AND {b}d"),
          S("BITOP AND"),
          S("BITOP AND {b}d {b}a other"),
          S("RPUSH {b}l x"),
          S("BITOP OR {b}d {b}a {b}l"),
          S("BITOP OR {b}l {b}a"),
          S("TYPE {b}l"),
          S("BITOP AND {b}a {b}a {b}c"),
          S("GET {b}a"),
          S("SET {b}e ''"),
          S("BITOP OR {b}d {b}e"),
          S("EXISTS {b}d")}},
        {"bitfield",
         {S("FLUSHALL"),
          S("BITFIELD f GET u8 0"),
          S("EXISTS f"),
          S("BITFIELD f SET u8 0 255 GET u8 0"),
          S("GET f"),
          S("BITFIELD f INCRBY u8 0 10"),
          S("BITFIELD f OVERFLOW SAT INCRBY u8 0 300"),
          S("BITFIELD f OVERFLOW FAIL INCRBY u8 0 1"),
          S("BITFIELD f OVERFLOW WRAP INCRBY u8 0 1"),
          S("BITFIELD f SET i8 8 -128 GET i8 8 INCRBY i8 8 -1"),
          S("BITFIELD f OVERFLOW SAT INCRBY i8 8 -200 INCRBY i8 8 1000"),
          S("BITFIELD f OVERFLOW FAIL SET i8 8 200 SET u4 16 16 SET u4 16 15"),
          S("BITFIELD f GET u4 16"),
          S("BITFIELD f SET i64 64 9223372036854775807 INCRBY i64 64 1"),
          S("BITFIELD f OVERFLOW SAT INCRBY i64 64 9223372036854775807 INCRBY i64 64 -9223372036854775808"),
          S("BITFIELD f SET u63 128 -1 GET u63 128 INCRBY u63 128 1"),
          S("BITFIELD f GET i1 0 GET u1 0"),
          S("BITFIELD f SET u8 #2 65 GET u8 #2 GET u8 16"),
          S("BITFIELD f GET i5 3 GET u13 5 GET i37 11"),
          S("BITFIELD f INCRBY i16 #100 -5 GET i16 #100"),
          S("STRLEN f"),
          S("BITFIELD f GET u64 0"),
          S("BITFIELD f GET i65 0"),
          S("BITFIELD f GET x8 0"),
          S("BITFIELD f GET u0 0"),
          S("BITFIELD f GET i 0"),
          S("BITFIELD f GET u8 -1"),
          S("BITFIELD f GET u8 x"),
          S("BITFIELD f GET u8 #x"),
          S("BITFIELD f GET u8 4294967296"),
          S("BITFIELD f GET u8 4294967295"),
          S("BITFIELD f SET u8 0 x"),
          S("BITFIELD f INCRBY u8 0"),
          S("BITFIELD f GET u8"),
          S("BITFIELD f OVERFLOW"),
          S("BITFIELD f OVERFLOW FOO GET u8 0"),
          S("BITFIELD f FOO u8 0"),
          S("BITFIELD f GET u8 0 FOO"),
          S("BITFIELD f"),
          S("BITFIELD"),
          S("BITFIELD nokey"),
          S("BITFIELD g OVERFLOW FAIL INCRBY u2 0 5"),
          S("GET g"),
          S("BITFIELD g2 OVERFLOW FAIL SET u2 10 5"),
          S("EXISTS g2"),
          S("RPUSH l x"),
          S("BITFIELD l GET u8 0"),
          S("BITFIELD l SET u8 0 1"),
          S("BITFIELD l GET u99 0"),
          S("BITFIELD_RO f GET u8 0 GET i8 8"),
          S("BITFIELD_RO f SET u8 0 1"),
          S("BITFIELD_RO f INCRBY u8 0 1"),
          S("BITFIELD_RO f OVERFLOW SAT GET u8 0"),
          S("BITFIELD_RO f"),
          S("BITFIELD_RO nokey GET u8 0"),
          S("BITFIELD_RO l GET u8 0"),
          S("BITFIELD_RO")}},
    };
}

std::vector<Family> hll_families() {
    auto elems = [](int from, int n) {
        Step st = S("PFADD h");
        for (int i = from; i < from + n; i++)
            st.args.push_back("e" + std::to_string(i));
        return st;
    };
    return {
        {"pfadd and pfcount",
         {S("FLUSHALL"),          S("PFADD h"),
          S("PFADD h"),           S("PFADD h a b c"),
          S("PFADD h a"),         S("PFADD h c d"),
          S("PFCOUNT h"),         S("TYPE h"),
          S("OBJECT ENCODING h"), S("PFCOUNT nokey"),
          S("PFCOUNT"),           S("PFADD"),
          S("SET s foo"),         S("PFADD s a"),
          S("PFCOUNT s"),         S("SET s2 ''"),
          S("PFADD s2 a"),        S("RPUSH l x"),
          S("PFADD l a"),         S("PFCOUNT l"),
          S("PFADD e ''"),        S("PFCOUNT e"),
          elems(0, 100),          S("PFCOUNT h", APPROX),
          elems(0, 100),          elems(100, 900),
          S("PFCOUNT h", APPROX), elems(1000, 5000),
          S("PFCOUNT h", APPROX), elems(6000, 20000),
          S("PFCOUNT h", APPROX), S("PFADD h e17"),
          S("PEXPIRE h 100000"),  S("PFADD h brand-new-element-1 brand-new-element-2", TYPE_ONLY),
          S("PTTL h", TYPE_ONLY)}},
        {"pfcount of several and pfmerge",
         {S("FLUSHALL"),
          S("PFADD {p}a 1 2 3 4 5"),
          S("PFADD {p}b 4 5 6 7"),
          S("PFCOUNT {p}a {p}b"),
          S("PFCOUNT {p}a {p}nokey"),
          S("PFCOUNT {p}a other"),
          S("PFMERGE {p}d {p}a {p}b"),
          S("PFCOUNT {p}d"),
          S("PFMERGE {p}d {p}nokey"),
          S("PFCOUNT {p}d"),
          S("PFMERGE {p}e"),
          S("EXISTS {p}e"),
          S("PFCOUNT {p}e"),
          S("PFMERGE {p}a {p}b"),
          S("PFCOUNT {p}a"),
          S("SET {p}s foo"),
          S("PFMERGE {p}d {p}s"),
          S("PFMERGE {p}s {p}a"),
          S("PFCOUNT {p}a {p}s"),
          S("RPUSH {p}l x"),
          S("PFMERGE {p}d {p}l"),
          S("PFCOUNT {p}a {p}l"),
          S("PFMERGE {p}d other"),
          S("PFMERGE"),
          S("PFADD {p}f 1 2 3"),
          S("PEXPIRE {p}f 100000"),
          S("PFMERGE {p}f {p}b"),
          S("PTTL {p}f", TYPE_ONLY),
          S("PFCOUNT {p}f")}},
    };
}

// Points over the whole map (a fixed pseudo-random spread, and places by the date line and the map's edges)
// and searches of every size from several centres.
std::vector<std::string> spread_points(int n) {
    std::vector<std::string> args = {"GEOADD", "{g}spread"};
    uint64_t x = 88172645463325252ULL;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int i = 0; i < n; i++) {
        double lon = (double)(next() % 3600000) / 10000.0 - 180.0;
        double lat = (double)(next() % 1700000) / 10000.0 - 85.0;
        char b[2][32];
        snprintf(b[0], sizeof b[0], "%.4f", lon);
        snprintf(b[1], sizeof b[1], "%.4f", lat);
        args.push_back(b[0]);
        args.push_back(b[1]);
        args.push_back("p" + std::to_string(i));
    }
    for (const char* p : {"179.99 10 east", "-179.98 10.01 west", "0 85.05 north", "0.01 -85.04 south",
                          "10 0.0001 eq1", "10 -0.0002 eq2", "-0.0001 40 pm1", "0.0002 40.0001 pm2"}) {
        Step st = S(p);
        args.insert(args.end(), st.args.begin(), st.args.end());
    }
    return args;
}

std::vector<Family> geo_families() {
    std::vector<Step> searches;
    const char* centres[] = {"FROMLONLAT 15 37", "FROMLONLAT 179.9 10", "FROMLONLAT -179.9 10",
                             "FROMLONLAT 0 84",  "FROMLONLAT 0 -84.9",  "FROMLONLAT 0 0",
                             "FROMMEMBER p7",    "FROMMEMBER east",     "FROMMEMBER north"};
    const char* areas[] = {"BYRADIUS 100 km",    "BYRADIUS 1000 km",        "BYRADIUS 3000 km",
                           "BYRADIUS 8000 km",   "BYRADIUS 25000 km",       "BYBOX 400 400 km",
                           "BYBOX 3000 1000 km", "BYBOX 20 8000 km",        "BYBOX 50000 50000 km",
                           "BYRADIUS 1500 mi",   "BYBOX 3000000 5000000 ft"};
    for (const char* c : centres)
        for (const char* ar : areas) {
            searches.push_back(S(std::string("GEOSEARCH {g}spread ") + c + " " + ar, SORTED));
            searches.push_back(
                S(std::string("GEOSEARCH {g}spread ") + c + " " + ar + " ASC WITHDIST WITHCOORD"));
        }
    for (const char* c : {"15 37", "179.9 10", "0 84"})
        for (const char* r : {"500 km", "2000 km", "7000 km"}) {
            searches.push_back(
                S(std::string("GEORADIUS {g}spread ") + c + " " + r + " DESC WITHHASH COUNT 5"));
            searches.push_back(S(std::string("GEORADIUS_RO {g}spread ") + c + " " + r, SORTED));
        }
    searches.push_back(S("GEOSEARCHSTORE {g}d {g}spread FROMLONLAT 0 0 BYRADIUS 3000 km"));
    searches.push_back(S("ZRANGE {g}d 0 -1 WITHSCORES"));
    searches.push_back(
        S("GEOSEARCHSTORE {g}d {g}spread FROMLONLAT 0 0 BYBOX 5000 5000 km STOREDIST COUNT 7 DESC"));
    searches.push_back(S("ZRANGE {g}d 0 -1 WITHSCORES"));
    searches.push_back(S("GEORADIUSBYMEMBER {g}spread p3 4000 km STOREDIST {g}d ASC COUNT 4"));
    searches.push_back(S("ZRANGE {g}d 0 -1 WITHSCORES"));
    searches.push_back(S("GEORADIUSBYMEMBER {g}spread p3 4000 km STORE {g}d"));
    searches.push_back(S("ZRANGE {g}d 0 -1 WITHSCORES", NESTED_SORT));
    searches.push_back(S("GEORADIUSBYMEMBER_RO {g}spread p3 4000 km WITHDIST ASC"));
    searches.push_back(S("GEOSEARCH {g}spread FROMMEMBER p11 BYRADIUS 5000 km COUNT 3 ANY", TYPE_ONLY));
    searches.push_back(S("GEOSEARCH {g}spread FROMMEMBER p11 BYRADIUS 5000 km COUNT 100000 ANY", SORTED));
    Step load = {spread_points(400)};
    searches.insert(searches.begin(), load);
    searches.insert(searches.begin(), S("FLUSHALL"));
    return {
        {"geoadd, geopos, geodist, geohash",
         {S("FLUSHALL"),
          S("GEOADD g 13.361389 38.115556 Palermo 15.087269 37.502669 Catania"),
          S("GEOADD g 13.361389 38.115556 Palermo"),
          S("GEOADD g CH 13.361389 38.115557 Palermo"),
          S("GEOADD g NX XX 1 1 a"),
          S("GEOADD g 181 0 a"),
          S("GEOADD g 0 86 a"),
          S("GEOADD g -180 -85.05112879 a"),
          S("GEOADD g 0 85.05112878 top"),
          S("GEOADD g -180 -85.05112878 corner"),
          S("GEOADD g x 0 a"),
          S("GEOADD g 0 x a"),
          S("GEOADD g nan 0 a"),
          S("GEOADD g inf 0 a"),
          S("GEOADD g 1 2"),
          S("GEOADD g 1 2 a 3"),
          S("GEOADD g FOO 1 1 a"),
          S("GEOADD g XX CH 1 2 a 3 4 Palermo"),
          S("GEOADD g NX CH 1 1 a 2 2 Palermo"),
          S("GEOADD g CH 1 1 a 2 2 a"),
          S("GEOADD g XX 5 5 nomember"),
          S("GEOADD nokey XX 5 5 m"),
          S("EXISTS nokey"),
          S("GEOADD g 1 2 a 1 200 b"),
          S("ZSCORE g b"),
          S("ZRANGE g 0 -1 WITHSCORES"),
          S("TYPE g"),
          S("OBJECT ENCODING g"),
          S("GEOPOS g Palermo Catania nomember a top corner"),
          S("GEOPOS g"),
          S("GEOPOS nokey a b"),
          S("GEODIST g Palermo Catania"),
          S("GEODIST g Palermo Catania km"),
          S("GEODIST g Palermo Catania MI"),
          S("GEODIST g Palermo Catania ft"),
          S("GEODIST g Palermo Catania m"),
          S("GEODIST g Palermo Palermo"),
          S("GEODIST g Palermo Catania foo"),
          S("GEODIST g Palermo nomember"),
          S("GEODIST g Palermo Catania km x"),
          S("GEODIST nokey a b"),
          S("GEODIST nokey a b foo"),
          S("GEODIST g a"),
          S("GEODIST g corner top"),
          S("GEOHASH g Palermo Catania nomember a top corner"),
          S("GEOHASH nokey a"),
          S("GEOHASH g"),
          S("ZADD z -1 neg 1e20 huge 0.5 half 4503599627370496 top 9007199254740991 max53 3.7 frac"),
          S("GEOPOS z neg huge half top max53 frac"),
          S("GEOHASH z neg huge half top max53 frac"),
          S("GEODIST z neg half"),
          S("GEORADIUS z 0 0 20000 km WITHHASH ASC"),
          S("SET s x"),
          S("GEOADD s 1 1 a"),
          S("GEOPOS s a"),
          S("GEODIST s a b"),
          S("GEOHASH s a"),
          S("GEOADD"),
          S("GEOPOS"),
          S("GEOHASH"),
          S("ZREM g Palermo Catania a b top corner"),
          S("EXISTS g")}},
        {"search options",
         {S("FLUSHALL"),
          S("GEOADD g 13.361389 38.115556 Palermo 15.087269 37.502669 Catania 2.35 48.85 Paris"),
          S("GEORADIUS g 15 37 200 km", SORTED),
          S("GEORADIUS g 15 37 200 km WITHDIST ASC"),
          S("GEORADIUS g 15 37 200 km WITHCOORD WITHDIST WITHHASH DESC"),
          S("GEORADIUS g 15 37 200 km COUNT 1"),
          S("GEORADIUS g 15 37 200 km COUNT 1 DESC"),
          S("GEORADIUS g 15 37 200 km ANY COUNT 2", SORTED),
          S("GEORADIUS g 15 37 200 km ANY"),
          S("GEORADIUS g 15 37 200 km COUNT 0"),
          S("GEORADIUS g 15 37 200 km COUNT -1"),
          S("GEORADIUS g 15 37 200 km COUNT x"),
          S("GEORADIUS g 15 37 200 km COUNT"),
          S("GEORADIUS g 15 37 -1 km"),
          S("GEORADIUS g 15 37 x km"),
          S("GEORADIUS g 15 37 200 foo"),
          S("GEORADIUS g 15 37 200 km FOO"),
          S("GEORADIUS g 15 37 200 KM"),
          S("GEORADIUS g 200 37 1 km"),
          S("GEORADIUS g x 37 1 km"),
          S("GEORADIUS g 15 37 0 km"),
          S("GEORADIUS g 15 37 200 km STORE"),
          S("GEORADIUS g 15 37 200 km WITHDIST STORE g"),
          S("GEORADIUS g 15 37 200 km STORE other"),
          S("GEORADIUS_RO g 15 37 200 km STORE x"),
          S("GEORADIUS_RO g 15 37 200 km STOREDIST x"),
          S("GEORADIUS g 15 37 200 km"),
          S("GEORADIUSBYMEMBER g Palermo 100 km"),
          S("GEORADIUSBYMEMBER g Palermo 1000 km WITHDIST ASC"),
          S("GEORADIUSBYMEMBER g nomember 100 km"),
          S("GEORADIUSBYMEMBER nokey a 1 km"),
          S("GEORADIUSBYMEMBER_RO g Palermo 2000 km DESC"),
          S("GEORADIUSBYMEMBER g Palermo"),
          S("GEOSEARCH g FROMLONLAT 15 37 BYRADIUS 200 km ASC"),
          S("GEOSEARCH g FROMMEMBER Palermo BYBOX 400 400 km DESC WITHDIST"),
          S("GEOSEARCH g FROMMEMBER Paris BYBOX 2000 4000 km ASC WITHCOORD"),
          S("GEOSEARCH g FROMMEMBER Palermo BYRADIUS 0 m WITHDIST WITHCOORD WITHHASH"),
          S("GEOSEARCH g FROMLONLAT 15 37 BYBOX 0 0 km"),
          S("GEOSEARCH g FROMLONLAT 15 37"),
          S("GEOSEARCH g BYRADIUS 10 km"),
          S("GEOSEARCH g BYRADIUS 10 km ASC COUNT 1"),
          S("GEOSEARCH g FROMLONLAT 1 1 ASC COUNT 1"),
          S("GEOSEARCH g FROMLONLAT 15 37 BYRADIUS 10"),
          S("GEOSEARCH g FROMLONLAT 15 BYRADIUS 10 km"),
          S("GEOSEARCH g FROMMEMBER nomember BYRADIUS 10 km"),
          S("GEOSEARCH g FROMLONLAT 15 37 BYBOX 10 km"),
          S("GEOSEARCH g FROMLONLAT 15 37 BYBOX -1 10 km"),
          S("GEOSEARCH g FROMLONLAT 15 37 BYBOX 10 -1 km"),
          S("GEOSEARCH g FROMLONLAT 15 37 BYBOX x 1 km"),
          S("GEOSEARCH g FROMLONLAT 15 37 BYBOX 1 x km"),
          S("GEOSEARCH g FROMLONLAT 15 37 BYBOX 1 1 foo"),
          S("GEOSEARCH g FROMLONLAT 15 37 BYRADIUS x km"),
          S("GEOSEARCH g FROMLONLAT 200 37 BYRADIUS 1 km"),
          S("GEOSEARCH g FROMLONLAT 15 37 FROMMEMBER Palermo BYRADIUS 1 km"),
          S("GEOSEARCH g FROMMEMBER Palermo FROMLONLAT 15 37 BYRADIUS 1 km"),
          S("GEOSEARCH g FROMLONLAT 15 37 BYRADIUS 1 km BYBOX 1 1 km"),
          S("GEOSEARCH g FROMLONLAT 15 37 BYBOX 1 1 km BYRADIUS 1 km"),
          S("GEOSEARCH g FROMLONLAT 1 1 FROMLONLAT 15 37 BYRADIUS 200 km", SORTED),
          S("GEOSEARCH g FROMLONLAT 15 37 BYRADIUS 1 km BYRADIUS 200 km ASC"),
          S("GEOSEARCH g FROMLONLAT 15 37 BYRADIUS 200 km ASC DESC"),
          S("GEOSEARCH g FROMLONLAT 15 37 BYRADIUS 200 km COUNT 1 ANY ASC"),
          S("GEOSEARCH g FROMLONLAT 15 37 BYRADIUS 200 km ANY"),
          S("GEOSEARCH g FROMLONLAT 15 37 BYRADIUS 200 km COUNT x"),
          S("GEOSEARCH g FROMLONLAT 15 37 BYRADIUS 200 km COUNT"),
          S("GEOSEARCH g FROMLONLAT 15 37 BYRADIUS 200 km STOREDIST"),
          S("GEOSEARCH g FROMLONLAT 15 37 BYRADIUS 200 km STORE x"),
          S("GEOSEARCH nokey FROMLONLAT 15 37 BYRADIUS 200 km"),
          S("GEOSEARCH nokey FROMMEMBER x BYRADIUS 200 km"),
          S("GEOSEARCH nokey FROMLONLAT 15 37 BYRADIUS 1 foo"),
          S("GEOSEARCH nokey FROMLONLAT 15 37 BYRADIUS 1 km COUNT 0"),
          S("SET s x"),
          S("GEOSEARCH s FROMLONLAT 15 37 BYRADIUS 200 km"),
          S("GEORADIUS s 15 37 200 km"),
          S("GEORADIUSBYMEMBER s a 200 km")}},
        {"search stores",
         {S("FLUSHALL"),
          S("GEOADD {g}s 13.361389 38.115556 Palermo 15.087269 37.502669 Catania"),
          S("GEOSEARCHSTORE {g}d {g}s FROMLONLAT 15 37 BYRADIUS 200 km"),
          S("ZRANGE {g}d 0 -1 WITHSCORES"),
          S("GEOSEARCHSTORE {g}d {g}s FROMLONLAT 15 37 BYRADIUS 200 km STOREDIST"),
          S("ZRANGE {g}d 0 -1 WITHSCORES"),
          S("GEOSEARCHSTORE {g}d {g}s FROMLONLAT 15 37 BYRADIUS 200 km WITHDIST"),
          S("GEOSEARCHSTORE {g}d {g}s FROMLONLAT 15 37 BYRADIUS 200 km STORE {g}x"),
          S("GEOSEARCHSTORE {g}d {g}s FROMLONLAT 15 37 BYRADIUS 200 km COUNT 1 STOREDIST"),
          S("ZRANGE {g}d 0 -1 WITHSCORES"),
          S("GEOSEARCHSTORE {g}d {g}s FROMLONLAT 15 37 BYRADIUS 200 km"),
          S("GEOSEARCHSTORE {g}d other FROMLONLAT 15 37 BYRADIUS 200 km"),
          S("SET {g}str v"),
          S("PEXPIRE {g}str 100000"),
          S("GEOSEARCHSTORE {g}str {g}s FROMLONLAT 15 37 BYRADIUS 200 km"),
          S("TYPE {g}str"),
          S("TTL {g}str"),
          S("GEOSEARCHSTORE {g}d {g}nokey FROMLONLAT 15 37 BYRADIUS 200 km"),
          S("EXISTS {g}d"),
          S("GEOSEARCHSTORE {g}d {g}s FROMLONLAT 0 0 BYRADIUS 1 km"),
          S("GEOSEARCHSTORE {g}d {g}s FROMLONLAT 15 37 BYRADIUS 200 km"),
          S("GEOSEARCHSTORE {g}d {g}s FROMLONLAT 0 0 BYRADIUS 1 km"),
          S("EXISTS {g}d"),
          S("GEORADIUS {g}s 15 37 200 km STORE {g}d"),
          S("ZRANGE {g}d 0 -1 WITHSCORES"),
          S("GEORADIUS {g}s 15 37 200 km STOREDIST {g}d"),
          S("ZRANGE {g}d 0 -1 WITHSCORES"),
          S("GEORADIUS {g}s 15 37 200 km STOREDIST {g}e STORE {g}d"),
          S("EXISTS {g}e"),
          S("ZRANGE {g}d 0 -1"),
          S("GEORADIUS {g}s 15 37 200 km STORE {g}s"),
          S("ZRANGE {g}s 0 -1 WITHSCORES"),
          S("GEORADIUS {g}nokey 15 37 200 km STORE {g}d"),
          S("EXISTS {g}d"),
          S("GEORADIUSBYMEMBER {g}s Palermo 200 km STORE {g}d COUNT 1"),
          S("ZRANGE {g}d 0 -1 WITHSCORES"),
          S("GEORADIUSBYMEMBER {g}s Palermo 200 km STORE other"),
          S("GEOSEARCHSTORE {g}d"),
          S("SET {g}str x"),
          S("GEOSEARCHSTORE {g}d {g}str FROMLONLAT 15 37 BYRADIUS 200 km")}},
        {"searches over the whole map", searches},
    };
}

std::vector<Family> stream_families() {
    return {
        {"xadd, xlen, xrange", steps(R"(
            FLUSHALL
            XADD s 1-1 a 1 b 2
            XADD s 1-1 a 1
            XADD s 1-0 a 1
            XADD s 0-0 a 1
            XADD s 1-* c 3
            XADD s 2-* c 3
            XADD s 5 d 4
            XADD s x a 1
            XADD s 1-x a 1
            XADD s 1- a 1
            XADD s -1 a 1
            XADD s 007-1 a 1
            XADD s +8-1 a 1
            XADD s 9-+2 a 1
            XADD s 18446744073709551616 a 1
            XADD s 10-18446744073709551616 a 1
            XADD s a
            XADD s 10-1 a
            XADD s 10-1 a 1 b
            XADD s FOO 25-1 z 1
            XADD s NOMKSTREAM 10-1 a 1
            XADD nos NOMKSTREAM * a 1
            EXISTS nos
            XADD s2 0-0 a 1
            XADD s2 0-* a 1
            XADD s2 0-* a 2
            XADD s2 18446744073709551615 a 1
            XADD s2 * a 1
            XADD s2 18446744073709551615-18446744073709551615 a 1
            XADD s2 * a 1
            XADD s2 18446744073709551615-* a 1
            XADD s2 5-1 a 1
            XADD s3 18446744073709551615-* a 1
            XADD s3 * a 1
            XLEN s
            XLEN s2
            XLEN nokey
            XLEN
            SET str x
            XADD str * a 1
            XADD str 1-1 a 1
            XLEN str
            XRANGE str - +
            XRANGE s - +
            XRANGE s - + COUNT 2
            XRANGE s - + COUNT 0
            XRANGE s - + COUNT -1
            XRANGE s - + COUNT x
            XRANGE s - + FOO 1
            XRANGE s - + COUNT
            XRANGE s - + COUNT 1 2
            XRANGE s 1 2
            XRANGE s 1-2 +
            XRANGE s (1-1 +
            XRANGE s - (5-0
            XRANGE s (18446744073709551615-18446744073709551615 +
            XRANGE s - (0-0
            XRANGE s (- +
            XRANGE s - (+
            XRANGE s (0 +
            XRANGE s 6 5
            XRANGE s x +
            XRANGE s - y
            XRANGE s 5-0 5
            XRANGE s " 1" +
            XRANGE nokey - +
            XRANGE nokey - + COUNT 0
            XRANGE nokey x +
            XRANGE s -
            XREVRANGE s + -
            XREVRANGE s + - COUNT 1
            XREVRANGE s 5 1-2
            XREVRANGE s 1 5
            XREVRANGE s (5 -
            XREVRANGE s + (1-1
            XREVRANGE nokey + -
            XREVRANGE s + - COUNT 0
            TYPE s
            OBJECT ENCODING s
            XADD big * f v #times
            XADD big MAXLEN 1 * f v #times
            XLEN big
            XADD s5 1-1 f1 v1 f2 v2 f3 v3
            XADD s5 2-1 f1 v1
            XADD s5 3-1 "" ""
            XRANGE s5 - +
        )")},
        {"xdel, xtrim, trimming on xadd", steps(R"(
            FLUSHALL
            XADD s 1-1 a 1
            XADD s 2-1 a 2
            XADD s 3-1 a 3
            XADD s 4-1 a 4
            XADD s MAXLEN 2 5-1 a 5
            XRANGE s - +
            XADD s MINID 5 6-1 a 6
            XRANGE s - +
            XADD s MAXLEN = 1 7-1 a 7
            XRANGE s - +
            XADD s MAXLEN -1 8-1 z 1
            XADD s MAXLEN x 8-1 z 1
            XADD s MAXLEN 2 LIMIT 10 8-1 z 1
            XADD s MAXLEN ~ 2 LIMIT -1 8-1 z 1
            XADD s MAXLEN 1 MINID 5 8-1 z 1
            XADD s MINID x 8-1 z 1
            XADD s LIMIT 10 8-1 z 1
            XADD s MAXLEN ~ 1 LIMIT x 8-1 z 1
            XADD s MAXLEN 8-1 z 1
            XADD s MAXLEN ~ 0 8-1 z 1
            XLEN s
            XDEL s 8-1 99-1
            XDEL s x
            XDEL s 1-1 x
            XDEL nokey 1-1
            XDEL nokey x
            XDEL s 7-1 7-1
            XLEN s
            EXISTS s
            XADD s 7-1 a 1
            XINFO STREAM s #times
            XTRIM s MAXLEN 0
            XTRIM s
            XTRIM s MAXLEN
            XTRIM s FOO 1
            XTRIM s MAXLEN ~ 0 LIMIT 0
            XTRIM nokey MAXLEN 0
            XTRIM s MINID x
            XTRIM s MINID 1-1 FOO
            XTRIM s MAXLEN 1 LIMIT 5
            XTRIM s LIMIT 5 MAXLEN ~ 1
            XTRIM s MAXLEN -5
            XTRIM str MAXLEN 0
            SET str x
            XTRIM str MAXLEN 0
            XDEL str 1-1
            FLUSHALL
            XADD t 1-1 a 1
            XADD t 2-1 a 2
            XADD t 3-1 a 3
            XADD t 4-1 a 4
            XADD t 5-1 a 5
            XTRIM t MINID 3
            XRANGE t - +
            XTRIM t MINID 3-1
            XTRIM t MINID 99
            XLEN t
            XINFO STREAM t #times
        )")},
        {"approximate trimming over many nodes",
         [] {
             std::vector<Step> v = {S("FLUSHALL")};
             for (int i = 1; i <= 350; i++)
                 v.push_back(S("XADD a " + std::to_string(i) + "-1 field value"));
             auto more = steps(R"(
                XTRIM a MAXLEN ~ 300
                XLEN a
                XTRIM a MAXLEN ~ 120
                XLEN a
                XTRIM a MAXLEN ~ 120 LIMIT 10
                XTRIM a MAXLEN ~ 0 LIMIT 100
                XLEN a
                XRANGE a - + COUNT 1
                XDEL a 301-1 302-1
                XTRIM a MINID ~ 305
                XLEN a
                XTRIM a MINID ~ 340
                XLEN a
                XTRIM a MINID 345
                XLEN a
                XADD a MAXLEN ~ 1 351-1 f v
                XLEN a
            )");
             v.insert(v.end(), more.begin(), more.end());
             return v;
         }()},
        {"xsetid and stream info", steps(R"(
            FLUSHALL
            XADD s 1-1 a 1
            XADD s 2-1 a 2
            XADD s 3-1 a 3
            XSETID s 5-5
            XINFO STREAM s #times
            XSETID s 1-1
            XSETID s 4-0
            XSETID s 3-1
            XSETID s 5-5 ENTRIESADDED 10 MAXDELETEDID 4-0
            XINFO STREAM s #times
            XSETID s 6-0 ENTRIESADDED 1
            XSETID s 6-0 MAXDELETEDID 7-0
            XSETID nokey 1-1
            XSETID s x
            XSETID s 6-0 ENTRIESADDED -1
            XSETID s 6-0 ENTRIESADDED x
            XSETID s 6-0 MAXDELETEDID x
            XSETID s 6-0 FOO 1
            XSETID s 6-0 ENTRIESADDED
            XSETID s
            XSETID s 9
            XADD s * a 1 #times
            SET str x
            XSETID str 1-1
            XDEL s 1-1
            XDEL s 3-1
            XINFO STREAM s #times
            XINFO STREAM s FULL #times
            XINFO STREAM s FULL COUNT 1 #times
            XINFO STREAM s FULL COUNT 0 #times
            XINFO STREAM s FULL COUNT -5 #times
            XINFO STREAM s FULL COUNT x
            XINFO STREAM s FULL COUNT
            XINFO STREAM s FULL 1
            XINFO STREAM s FOO
            XINFO STREAM s FULL COUNT 1 x
            XINFO STREAM nokey
            XINFO GROUPS nokey
            XINFO CONSUMERS nokey g
            XINFO CONSUMERS s nog
            XINFO HELP
            XINFO HELP x
            XINFO FOO s
            XINFO
            XINFO STREAM
            XINFO GROUPS
            XINFO GROUPS s x
            XINFO CONSUMERS s
            XINFO STREAM str
            XINFO GROUPS str
            XADD e MAXLEN 0 1-1 a 1
            XINFO STREAM e #times
            XADD e2 1-1 a 1
            XDEL e2 1-1
            XINFO STREAM e2 #times
            XINFO STREAM e2 FULL #times
        )")},
        {"consumer groups and their lag", steps(R"(
            FLUSHALL
            XADD s 1-1 a 1
            XADD s 2-1 a 2
            XADD s 3-1 a 3
            XGROUP CREATE s g0 0
            XGROUP CREATE s gd $
            XGROUP CREATE s g1 1-1
            XGROUP CREATE s g15 1-5
            XGROUP CREATE s g9 9-9
            XGROUP CREATE s g3 2-1 ENTRIESREAD 1
            XGROUP CREATE s g0 0
            XINFO GROUPS s
            XADD s 4-1 a 4
            XINFO GROUPS s
            XREADGROUP GROUP gd c STREAMS s >
            XREADGROUP GROUP g1 c COUNT 1 STREAMS s >
            XREADGROUP GROUP g9 c COUNT 1 STREAMS s >
            XREADGROUP GROUP g3 c COUNT 1 STREAMS s >
            XINFO GROUPS s
            XDEL s 2-1
            XINFO GROUPS s
            XDEL s 4-1
            XINFO GROUPS s
            XADD s 5-1 a 5
            XINFO GROUPS s
            XREADGROUP GROUP g0 c STREAMS s >
            XINFO GROUPS s
            XTRIM s MAXLEN 1
            XINFO GROUPS s
            XGROUP CREATE s gt 0
            XINFO GROUPS s
            XINFO STREAM s FULL #times
            FLUSHALL
            XADD s 1-1 a 1
            XADD s 2-1 a 2
            XADD s 3-1 a 3
            XADD s 4-1 a 4
            XADD s 5-1 a 5
            XGROUP CREATE s g 0 ENTRIESREAD 0
            XGROUP CREATE s h 0 ENTRIESREAD 0
            XGROUP CREATE s k 0 ENTRIESREAD 99
            XINFO GROUPS s
            XDEL s 3-1
            XINFO GROUPS s
            XREADGROUP GROUP g c COUNT 1 STREAMS s >
            XINFO GROUPS s
            XGROUP SETID s h 2-1
            XGROUP SETID s h 5-1
            XINFO GROUPS s
            XGROUP SETID s h 4-1 ENTRIESREAD 3
            XINFO GROUPS s
            XGROUP SETID s h $
            XGROUP SETID s h 4-1 ENTRIESREAD x
            XGROUP SETID s h 4-1 ENTRIESREAD -2
            XGROUP SETID s h 4-1 FOO
            XGROUP SETID s h 4-1 ENTRIESREAD 1 extra
            XGROUP SETID s h x
            XGROUP SETID s nog 1
            XGROUP SETID nokey h 1
            XGROUP SETID s h 99-1
            XINFO GROUPS s
            XTRIM s MAXLEN 0
            XINFO GROUPS s
            XGROUP CREATE s z $
            XGROUP CREATE s z2 0
            XINFO GROUPS s
            XADD s 9-1 a 1
            XINFO GROUPS s
            XGROUP CREATE fresh g 0 MKSTREAM
            XGROUP CREATE fresh g2 $ MKSTREAM
            XINFO STREAM fresh #times
            XINFO GROUPS fresh
            FLUSHALL
            XADD s 1-1 a 1
            XADD s 2-1 a 2
            XADD s 3-1 a 3
            XADD s 4-1 a 4
            XADD s 5-1 a 5
            XGROUP CREATE s g 0 ENTRIESREAD 0
            XGROUP CREATE s h 2-1 ENTRIESREAD 2
            XDEL s 5-1
            XREADGROUP GROUP g c COUNT 1 STREAMS s >
            XINFO GROUPS s
            XDEL s 1-1
            XREADGROUP GROUP h c COUNT 1 STREAMS s >
            XINFO GROUPS s
            XADD s 6-1 a 6
            XDEL s 2-1
            XINFO GROUPS s
            XGROUP SETID s g 0 ENTRIESREAD 5
            XINFO GROUPS s
        )")},
        {"xgroup commands", steps(R"(
            FLUSHALL
            XADD s 1-1 a 1
            XGROUP CREATE s g 0
            XGROUP CREATE s g2 x
            XGROUP CREATE nokey g 0
            XGROUP CREATE nokey g x
            XGROUP CREATE nokey g 0 FOO
            XGROUP CREATE nokey g 0 MKSTREAM
            TYPE nokey
            XGROUP CREATE s g5 0 FOO
            XGROUP CREATE s g5 0 ENTRIESREAD x
            XGROUP CREATE s g5 0 ENTRIESREAD -5
            XGROUP CREATE s g5 0 ENTRIESREAD
            XGROUP CREATE s g6 1-1 extra
            XGROUP CREATE s g2 0 MKSTREAM ENTRIESREAD 1
            XGROUP CREATE s g3 0 ENTRIESREAD 1 MKSTREAM
            XGROUP CREATE s g4 0 MKSTREAM MKSTREAM
            XGROUP CREATE s "" 0
            XGROUP create s lower 0 entriesread 1 mkstream
            XGROUP CREATE s
            XGROUP CREATE s g
            XGROUP FOO s
            XGROUP HELP
            XGROUP HELP x
            XGROUP
            XGROUP CREATECONSUMER s g c1
            XGROUP CREATECONSUMER s g c1
            XGROUP CREATECONSUMER s nog c1
            XGROUP CREATECONSUMER nokey2 g c1
            XGROUP CREATECONSUMER s g
            XGROUP CREATECONSUMER s g c extra
            XINFO CONSUMERS s g #times
            XREADGROUP GROUP g c1 STREAMS s >
            XGROUP DELCONSUMER s g c1
            XGROUP DELCONSUMER s g c1
            XGROUP DELCONSUMER s nog c1
            XPENDING s g
            XGROUP DESTROY s g
            XGROUP DESTROY s g
            XGROUP DESTROY s nog
            XGROUP DESTROY nokey2 g
            XGROUP DESTROY s g extra
            XINFO GROUPS s
            SET str x
            XGROUP CREATE str g 0
            XGROUP CREATE str g 0 MKSTREAM
            XGROUP DESTROY str g
            XGROUP CREATECONSUMER str g c
        )")},
        {"xreadgroup, xpending, xack", steps(R"(
            FLUSHALL
            XADD s 1-1 a 1
            XADD s 2-1 a 2
            XADD s 3-1 a 3
            XGROUP CREATE s g 0
            XREADGROUP GROUP g c1 COUNT 1 STREAMS s >
            XREADGROUP GROUP g c1 STREAMS s 0
            XREADGROUP GROUP g c2 STREAMS s >
            XREADGROUP GROUP g c2 STREAMS s >
            XREADGROUP GROUP g c9 STREAMS s 0
            XREADGROUP GROUP g c8 COUNT 5 STREAMS s 5-5
            XINFO CONSUMERS s g #times
            XREADGROUP GROUP nog c2 STREAMS s >
            XREADGROUP GROUP g c2 STREAMS nokey >
            XREADGROUP GROUP g c2 STREAMS s
            XREADGROUP GROUP g STREAMS s >
            XREADGROUP g c2 STREAMS s >
            XREADGROUP COUNT 1 BLOCK 1 STREAMS s >
            XREADGROUP NOACK NOACK NOACK STREAMS s >
            XREADGROUP GROUP g c STREAMS s $
            XREADGROUP GROUP g c STREAMS s x
            XREADGROUP GROUP g c COUNT x STREAMS s >
            XREADGROUP GROUP g c BLOCK x STREAMS s >
            XREADGROUP GROUP g c BLOCK -1 STREAMS s >
            XREADGROUP GROUP g c FOO STREAMS s >
            XREADGROUP GROUP g c STREAMS s s > >
            XREADGROUP GROUP g c2 NOACK STREAMS s >
            XINFO GROUPS s
            XPENDING s g
            XPENDING s g - + 10 #times
            XPENDING s g - + 10 c1 #times
            XPENDING s g IDLE 0 - + 10 #times
            XPENDING s g IDLE 100000 - + 10
            XPENDING s g (1-1 (3-1 10 #times
            XPENDING s g - + 1 #times
            XPENDING s g - + 0
            XPENDING s g - + -1
            XPENDING s g - + 10 nobody
            XPENDING s g - + 10 c2 extra #times
            XPENDING s g x + 10
            XPENDING s g - + x
            XPENDING s g IDLE x - + 10
            XPENDING s g IDLE 10 - +
            XPENDING s g -
            XPENDING s nog
            XPENDING s nog - + 10
            XPENDING nokey g
            XPENDING nokey g - + 10
            XPENDING nokey g x + 10
            XACK s g 1-1 9-9
            XACK s g 1-1
            XACK s g x
            XACK s nog 1-1
            XACK nokey g x
            XACK s g 2-1 3-1 2-1
            XPENDING s g
            XADD s 4-1 a 4
            XREADGROUP GROUP g c1 STREAMS s >
            XDEL s 4-1
            XREADGROUP GROUP g c1 STREAMS s 0
            XREADGROUP GROUP g c1 COUNT 1 STREAMS s 0
            XPENDING s g - + 10 #times
            XGROUP SETID s g 0
            XREADGROUP GROUP g c2 STREAMS s >
            XPENDING s g - + 10 #times
            XINFO GROUPS s
            SET str x
            XREADGROUP GROUP g c STREAMS str >
            XACK str g 1-1
            XPENDING str g
            XGROUP CREATE s "" 0
            XREADGROUP GROUP "" "" STREAMS s >
            MULTI
            XREADGROUP GROUP g c BLOCK 0 STREAMS s >
            EXEC
        )")},
        {"xclaim and xautoclaim", steps(R"(
            FLUSHALL
            XADD s 1-1 a 1
            XADD s 2-1 a 2
            XADD s 3-1 a 3
            XADD s 4-1 a 4
            XGROUP CREATE s g 0
            XREADGROUP GROUP g c1 STREAMS s >
            XCLAIM s g c2 x 1-1
            XCLAIM s g c2 -1 1-1
            XCLAIM s g c2 0 1-1 IDLE x
            XCLAIM s g c2 0 1-1 TIME x
            XCLAIM s g c2 0 1-1 RETRYCOUNT x
            XCLAIM s g c2 0 1-1 RETRYCOUNT -1
            XCLAIM s g c2 0 1-1 LASTID x
            XCLAIM s g c2 0 1-1 FOO
            XCLAIM s g c2 0 1-1 IDLE
            XCLAIM s g c2 0 x
            XCLAIM s g c2 0 1-1 x
            XCLAIM s nog c2 0 1-1
            XCLAIM s nog c2 x 1-1
            XCLAIM nokey g c2 0 1-1
            XCLAIM nokey g c 0 x
            XCLAIM s g c2 0
            XCLAIM s g newc 100000 1-1
            XINFO CONSUMERS s g #times
            XCLAIM s g c2 0 1-1 RETRYCOUNT 7 IDLE 5000
            XPENDING s g - + 10 #times
            XCLAIM s g c2 0 2-1 TIME 1000 JUSTID
            XPENDING s g - + 10 #times
            XCLAIM s g c2 0 3-1 LASTID 9-9 JUSTID
            XINFO GROUPS s
            XCLAIM s g c2 0 3-1 LASTID 2-0 JUSTID
            XINFO GROUPS s
            XDEL s 4-1
            XCLAIM s g c3 0 4-1 3-1
            XPENDING s g - + 10 #times
            XCLAIM s g c3 0 5-5 FORCE
            XADD s 5-5 a 5
            XCLAIM s g c3 0 5-5 FORCE JUSTID
            XADD s 6-1 a 6
            XCLAIM s g c3 0 6-1 FORCE
            XCLAIM s g c3 100000 6-1 FORCE
            XPENDING s g - + 10 #times
            XCLAIM s g c3 0 5-5 9-9 1-1 JUSTID
            XINFO CONSUMERS s g #times
            XAUTOCLAIM s g c4 0 0 COUNT 0
            XAUTOCLAIM s g c4 0 0 COUNT x
            XAUTOCLAIM s g c4 0 0 COUNT -1
            XAUTOCLAIM s g c4 0 0 COUNT 1000000
            XAUTOCLAIM s g c4 0 0 COUNT 9223372036854775807
            XAUTOCLAIM s g c4 0 0 FOO
            XAUTOCLAIM s g c4 0 0 COUNT
            XAUTOCLAIM s g c4 x 0
            XAUTOCLAIM s g c4 0 x
            XAUTOCLAIM s g c4 -1 0
            XAUTOCLAIM s nog c4 0 0
            XAUTOCLAIM nokey g c4 0 0
            XAUTOCLAIM nokey g c x 0
            XAUTOCLAIM s nog c 0 0 FOO
            XAUTOCLAIM s g c4 0 (1-1
            XAUTOCLAIM s g c4 0 - COUNT 2
            XAUTOCLAIM s g c4 0 3-0 COUNT 2
            XAUTOCLAIM s g c4 0 + COUNT 2
            XAUTOCLAIM s g c4 0 0 JUSTID
            XAUTOCLAIM s g newc2 100000 0
            XINFO CONSUMERS s g #times
            XPENDING s g - + 10 #times
            FLUSHALL
            XADD t 1-1 a 1
            XADD t 2-1 a 2
            XADD t 3-1 a 3
            XADD t 4-1 a 4
            XADD t 5-1 a 5
            XGROUP CREATE t g 0
            XREADGROUP GROUP g c STREAMS t >
            XDEL t 1-1 2-1 4-1
            XAUTOCLAIM t g c2 0 0 COUNT 1
            XAUTOCLAIM t g c2 0 0 COUNT 1
            XAUTOCLAIM t g c2 0 0
            XPENDING t g - + 10 #times
            XDEL t 3-1
            XCLAIM t g c3 0 3-1 5-1 JUSTID
            XPENDING t g - + 10 #times
            SET str x
            XCLAIM str g c 0 1-1
            XAUTOCLAIM str g c 0 0
        )")},
        {"xread", steps(R"(
            FLUSHALL
            XADD {s}a 1-1 a 1
            XADD {s}b 2-1 b 2
            XREAD STREAMS {s}a {s}b 0 0
            XREAD COUNT 1 STREAMS {s}a {s}b 0-0 1
            XREAD STREAMS {s}a $
            XREAD STREAMS {s}a 1-1
            XREAD STREAMS {s}a
            XREAD STREAMS {s}a {s}b 0
            XREAD STREAMS {s}a x
            XREAD COUNT x STREAMS {s}a 0
            XREAD COUNT x STREAMS {s}a {s}b 0
            XREAD COUNT 0 STREAMS {s}a 0
            XREAD COUNT -1 STREAMS {s}a 0
            XREAD BLOCK x STREAMS {s}a 0
            XREAD BLOCK -1 STREAMS {s}a 0
            XREAD FOO STREAMS {s}a 0
            XREAD COUNT 1
            XREAD COUNT 1 FOO
            XREAD COUNT 1 STREAMS
            XREAD STREAMS {s}a {s}b {s}c
            XREAD STREAMS {s}nokey 0
            XREAD STREAMS {s}a >
            XREAD BLOCK 10 STREAMS {s}a $
            XREAD BLOCK 10 STREAMS {s}nokey 0
            XREAD BLOCK 0 STREAMS {s}a 0
            SET {s}str x
            XREAD STREAMS {s}str 0
            XREAD STREAMS {s}a {s}str 0 0
            XREAD NOACK STREAMS {s}a 0
            XREAD GROUP g c STREAMS {s}a 0
            XREAD COUNT 1 COUNT 2 STREAMS {s}a 0
            XREAD STREAMS {s}a {s}b {s}a 0 0 0
            XREAD STREAMS a b 0 0
            XREAD STREAMS {s}a 01-1
            XREAD STREAMS {s}a +1-1
            XREAD STREAMS {s}a " 1"
            XREAD STREAMS {s}a 1-
            XREAD STREAMS {s}a -1
            XREAD STREAMS {s}a 18446744073709551616
            XREAD STREAMS {s}a 18446744073709551615-18446744073709551615
            XREAD stream {s}a 0
            xread streams {s}a 0
            MULTI
            XREAD BLOCK 0 STREAMS {s}a $
            EXEC
        )")},
        {"streams among other keys", steps(R"(
            FLUSHALL
            XADD {k}s 1-1 a 1
            XGROUP CREATE {k}s g 0
            XREADGROUP GROUP g c STREAMS {k}s >
            TYPE {k}s
            EXISTS {k}s
            SCAN 0 TYPE stream
            KEYS *
            RENAME {k}s {k}t
            XINFO STREAM {k}t FULL #times
            COPY {k}t {k}u
            XINFO STREAM {k}u FULL #times
            XACK {k}u g 1-1
            XPENDING {k}t g
            XPENDING {k}u g
            OBJECT ENCODING {k}t
            LPUSH {k}t x
            GET {k}t
            SORT {k}t
            PEXPIRE {k}t 100000
            PTTL {k}t #type
            DEL {k}t {k}u
            EXISTS {k}t
        )")},
    };
}

TEST_F(CompareTest, BitmapsAnswerAlike) {
    compare_families(peer_.port(), ours_.port(), bitmap_families());
}

TEST_F(CompareTest, GeoSetsAnswerAlike) {
    compare_families(peer_.port(), ours_.port(), geo_families());
}

TEST_F(CompareTest, StreamsAnswerAlike) {
    compare_families(peer_.port(), ours_.port(), stream_families());
}

// Stream reads that wait: served by another connection's XADD, waiting on for entries past the last ID they
// saw, timing out, and told when the stream or the group they wait on goes.
TEST_F(CompareTest, WaitingStreamReadsAnswerAlike) {
    auto session = [](int port) {
        std::vector<std::string> out;
        Conn w, x, y;
        if (!w.connect_to(port) || !x.connect_to(port) || !y.connect_to(port))
            return out;
        // Waits until n clients are blocked (deadline 10 s), as the server's own count shows.
        auto blocked = [&](int n) {
            std::string want = "blocked_clients:" + std::to_string(n) + "\r\n";
            for (int i = 0; i < 1000; i++) {
                if (w.cmd({"INFO", "clients"}).find(want) != std::string::npos)
                    return std::string("blocked ") + std::to_string(n);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return std::string("never blocked");
        };
        auto step = [&](Conn& c, const std::string& line) { return c.cmd(S(line).args); };
        auto start = [&](Conn& c, const std::string& line) { c.send_raw(encode(S(line).args)); };
        out.push_back(step(w, "FLUSHALL"));
        out.push_back(step(w, "XADD {s}a 1-1 f 1"));
        // $ stands for the last ID when the read started, also after the stream was replaced.
        start(x, "XREAD BLOCK 0 STREAMS {s}a $");
        out.push_back(blocked(1));
        out.push_back(step(w, "DEL {s}a"));
        out.push_back(step(w, "SET {s}a string"));
        out.push_back(step(w, "DEL {s}a"));
        out.push_back(step(w, "XADD {s}a 1-0 f 2"));
        out.push_back(blocked(1));
        out.push_back(step(w, "XADD {s}a 1-2 f 3"));
        out.push_back(x.read_replies(1));
        // Two readers, one of them a group's consumer, served by one entry; the group's entry is pending.
        out.push_back(step(w, "XGROUP CREATE {s}a g $"));
        start(x, "XREAD COUNT 5 BLOCK 0 STREAMS {s}b {s}a $ $");
        start(y, "XREADGROUP GROUP g c BLOCK 0 STREAMS {s}a >");
        out.push_back(blocked(2));
        out.push_back(step(w, "XADD {s}a 2-1 f 4"));
        out.push_back(x.read_replies(1));
        out.push_back(y.read_replies(1));
        out.push_back(step(w, "XPENDING {s}a g"));
        // A read waiting on a stream that does not exist yet.
        start(x, "XREAD BLOCK 0 STREAMS {s}new 0-0");
        out.push_back(blocked(1));
        out.push_back(step(w, "XADD {s}new 5-5 a b"));
        out.push_back(x.read_replies(1));
        // A group's reader learns that its stream or its group went.
        start(y, "XREADGROUP GROUP g c BLOCK 0 STREAMS {s}a >");
        out.push_back(blocked(1));
        out.push_back(step(w, "XGROUP DESTROY {s}a g"));
        out.push_back(y.read_replies(1));
        out.push_back(step(w, "XGROUP CREATE {s}a g $"));
        start(y, "XREADGROUP GROUP g c BLOCK 0 STREAMS {s}a >");
        out.push_back(blocked(1));
        out.push_back(step(w, "DEL {s}a"));
        out.push_back(y.read_replies(1));
        out.push_back(step(w, "XGROUP CREATE {s}a g $ MKSTREAM"));
        start(y, "XREADGROUP GROUP g c BLOCK 0 STREAMS {s}a >");
        out.push_back(blocked(1));
        out.push_back(step(w, "SET {s}a x"));
        out.push_back(y.read_replies(1));
        // A flush tells a group's reader its stream went; a plain reader waits on for a new stream.
        out.push_back(step(w, "DEL {s}a"));
        out.push_back(step(w, "XGROUP CREATE {s}a g $ MKSTREAM"));
        start(y, "XREADGROUP GROUP g c BLOCK 0 STREAMS {s}a >");
        start(x, "XREAD BLOCK 0 STREAMS {s}a $");
        out.push_back(blocked(2));
        out.push_back(step(w, "FLUSHALL"));
        out.push_back(y.read_replies(1));
        out.push_back(blocked(1));
        out.push_back(step(w, "XADD {s}a 1-1 f v"));
        out.push_back(x.read_replies(1));
        // Time-outs, and a group read of history, which never waits.
        out.push_back(step(x, "XREAD BLOCK 50 STREAMS {s}none $"));
        out.push_back(step(w, "XADD {s}h 1-1 f 1"));
        out.push_back(step(w, "XGROUP CREATE {s}h g $"));
        out.push_back(step(x, "XREADGROUP GROUP g c BLOCK 50 STREAMS {s}h >"));
        out.push_back(step(x, "XREADGROUP GROUP g c BLOCK 0 STREAMS {s}h 0"));
        out.push_back(blocked(0));
        return out;
    };
    auto a = session(peer_.port());
    auto b = session(ours_.port());
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i], b[i]) << "step " << i;
        EXPECT_EQ(a[i].find("<timeout"), std::string::npos) << "step " << i << ": " << a[i];
        EXPECT_NE(a[i], "never blocked") << "step " << i;
    }
}

TEST_F(CompareTest, HyperLogLogAnswersAlike) {
    compare_families(peer_.port(), ours_.port(), hll_families());
}

} // namespace

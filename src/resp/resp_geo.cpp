// Redis-protocol support library: geo sets (GEOADD, GEOPOS, GEODIST, GEOHASH, GEOSEARCH, GEOSEARCHSTORE,
// GEORADIUS, GEORADIUSBYMEMBER and their read-only forms), held as sorted sets whose scores are 52-bit
// geohashes, so that the sorted-set commands see the same members and scores as clients of this version
// expect.
//
// A geohash interleaves 26 bits of latitude (over -85.05112878..85.05112878, the range a square map
// projection covers) with 26 bits of longitude, latitude in the even bits. A member's position is the centre
// of its cell. Distances are great-circle distances on a sphere of radius kEarthRadius metres.
//
// A search looks only at the cells that can hold a match: a grid coarse enough that the search area fits in
// the 3x3 cells around its centre gives at most nine score ranges; every member found there is then checked
// exactly against the area. An area that reaches a pole or half way round the earth is checked member by
// member.
#include "resp/resp_int.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ra {

namespace {

constexpr double kLatMin = -85.05112878;
constexpr double kLatMax = 85.05112878;
constexpr double kLonMin = -180.0;
constexpr double kLonMax = 180.0;
constexpr int kStep = 26;                         // bits per coordinate
constexpr double kAllScores = 4503599627370496.0; // 2^52: scores of every cell
constexpr double kEarthRadius = 6372797.560856;

const char* kBadUnit = "ERR unsupported unit provided. please use M, KM, FT, MI";
const char* kNoMember = "ERR could not decode requested zset member";

uint64_t spread(uint32_t v) {
    uint64_t x = v;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFULL;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFULL;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0FULL;
    x = (x | (x << 2)) & 0x3333333333333333ULL;
    x = (x | (x << 1)) & 0x5555555555555555ULL;
    return x;
}

uint32_t squash(uint64_t x) {
    x &= 0x5555555555555555ULL;
    x = (x | (x >> 1)) & 0x3333333333333333ULL;
    x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0FULL;
    x = (x | (x >> 4)) & 0x00FF00FF00FF00FFULL;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFULL;
    x = (x | (x >> 16)) & 0x00000000FFFFFFFFULL;
    return (uint32_t)x;
}

uint64_t interleave(uint32_t lat_bits, uint32_t lon_bits) {
    return spread(lat_bits) | (spread(lon_bits) << 1);
}

// The geohash of a position over the given latitude range (the store's range, or the standard -90..90 of
// the textual form).
uint64_t encode(double lon, double lat, double lat_min, double lat_max) {
    double lat_off = (lat - lat_min) / (lat_max - lat_min);
    double lon_off = (lon - kLonMin) / (kLonMax - kLonMin);
    return interleave((uint32_t)(lat_off * (double)(1u << kStep)),
                      (uint32_t)(lon_off * (double)(1u << kStep)));
}

// A score as the bits of a geohash, as the machine converts a double to an unsigned 64-bit integer (scores
// written by ZADD may be anything).
uint64_t score_bits(double s) {
    if (s >= 0 && s < 18446744073709551616.0)
        return (uint64_t)s;
    if (s < 0 && s >= -9223372036854775808.0)
        return (uint64_t)(int64_t)s;
    return s < 0 ? 0x8000000000000000ULL : 0;
}

// The centre of a geohash's cell, within the store's range.
void decode(uint64_t bits, double& lon, double& lat) {
    uint32_t ilat = squash(bits), ilon = squash(bits >> 1);
    double lat_scale = kLatMax - kLatMin, lon_scale = kLonMax - kLonMin;
    double lat0 = kLatMin + (ilat * 1.0 / (double)(1u << kStep)) * lat_scale;
    double lat1 = kLatMin + ((ilat + 1.0) * 1.0 / (double)(1u << kStep)) * lat_scale;
    double lon0 = kLonMin + (ilon * 1.0 / (double)(1u << kStep)) * lon_scale;
    double lon1 = kLonMin + ((ilon + 1.0) * 1.0 / (double)(1u << kStep)) * lon_scale;
    lon = std::clamp((lon0 + lon1) / 2, kLonMin, kLonMax);
    lat = std::clamp((lat0 + lat1) / 2, kLatMin, kLatMax);
}

double rad(double deg) {
    return deg * (M_PI / 180.0);
}

double distance(double lon1, double lat1, double lon2, double lat2) {
    double la1 = rad(lat1), la2 = rad(lat2);
    double u = std::sin((la2 - la1) / 2), v = std::sin((rad(lon2) - rad(lon1)) / 2);
    return 2.0 * kEarthRadius * std::asin(std::sqrt(u * u + std::cos(la1) * std::cos(la2) * v * v));
}

// A coordinate as replies give it: 17 decimals without trailing zeros.
std::string coord_text(double v) {
    char b[64];
    snprintf(b, sizeof b, "%.17f", v);
    std::string s(b);
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0')
            s.pop_back();
        if (s.back() == '.')
            s.pop_back();
    }
    return s;
}

std::string dist_text(double v) {
    char b[64];
    snprintf(b, sizeof b, "%.4f", v);
    return b;
}

bool parse_unit(const std::string& s, double& unit) {
    static const std::pair<const char*, double> units[] = {
        {"m", 1}, {"km", 1000}, {"ft", 0.3048}, {"mi", 1609.34}};
    for (auto& u : units)
        if (eq_nocase(s, u.first)) {
            unit = u.second;
            return true;
        }
    return false;
}

// A longitude and latitude from two arguments; false with the error sent.
bool parse_lonlat(RaClient* c, const std::string& slon, const std::string& slat, double& lon, double& lat) {
    if (!parse_double(slon, lon) || !parse_double(slat, lat)) {
        add_error(c, "ERR value is not a valid float");
        return false;
    }
    if (lon < kLonMin || lon > kLonMax || lat < kLatMin || lat > kLatMax) {
        char b[160];
        snprintf(b, sizeof b, "ERR invalid longitude,latitude pair %f,%f", lon, lat);
        add_error(c, b);
        return false;
    }
    return true;
}

Entry* geo_set(RaClient* c, Db* db, std::string_view key, bool& wrong) {
    return lookup_type(c, db, key, Type::ZSet, wrong);
}

bool member_pos(const Entry* e, std::string_view m, double& lon, double& lat, double* score = nullptr) {
    double s;
    if (!e || !zscore(e, m, s))
        return false;
    decode(score_bits(s), lon, lat);
    if (score)
        *score = s;
    return true;
}

} // namespace

// ---- GEOADD, GEOPOS, GEODIST, GEOHASH

// GEOADD key [NX|XX] [CH] lon lat member [lon lat member ...]: ZADD of the members' geohashes.
static void cmd_geoadd(RaClient* c, Db* db, Args& a) {
    bool nx = false, xx = false, ch = false;
    size_t i = 2;
    for (; i < a.size(); i++) {
        if (eq_nocase(a[i], "nx"))
            nx = true;
        else if (eq_nocase(a[i], "xx"))
            xx = true;
        else if (eq_nocase(a[i], "ch"))
            ch = true;
        else
            break;
    }
    if ((a.size() - i) % 3 || a.size() == i || (nx && xx)) {
        reply_syntax(c);
        return;
    }
    std::vector<double> scores;
    for (size_t j = i; j < a.size(); j += 3) {
        double lon, lat;
        if (!parse_lonlat(c, a[j], a[j + 1], lon, lat))
            return;
        scores.push_back((double)encode(lon, lat, kLatMin, kLatMax));
    }
    bool wrong;
    Entry* e = geo_set(c, db, a[1], wrong);
    if (wrong)
        return;
    bool created = !e;
    if (!e) {
        if (xx) {
            add_int(c, 0);
            return;
        }
        e = create_key(db, a[1], Type::ZSet);
    }
    long long added = 0, changed = 0;
    for (size_t j = i, k = 0; j < a.size(); j += 3, k++) {
        const std::string& m = a[j + 2];
        double old;
        bool had = zscore(e, m, old);
        if ((had && nx) || (!had && xx))
            continue;
        if (!had) {
            added++;
            zput(e, m, scores[k]);
        } else if (old != scores[k]) {
            changed++;
            zput(e, m, scores[k]);
        }
    }
    zset_done(db, e, created, added + changed > 0);
    add_int(c, ch ? added + changed : added);
}

static void cmd_geopos(RaClient* c, Db* db, Args& a) {
    bool wrong;
    Entry* e = geo_set(c, db, a[1], wrong);
    if (wrong)
        return;
    add_array(c, (long long)a.size() - 2);
    for (size_t i = 2; i < a.size(); i++) {
        double lon, lat;
        if (!member_pos(e, a[i], lon, lat)) {
            add_null_array(c);
            continue;
        }
        add_array(c, 2);
        add_bulk(c, coord_text(lon));
        add_bulk(c, coord_text(lat));
    }
}

// GEODIST key member1 member2 [unit]
static void cmd_geodist(RaClient* c, Db* db, Args& a) {
    double unit = 1;
    if (a.size() == 5 && !parse_unit(a[4], unit)) {
        add_error(c, kBadUnit);
        return;
    }
    if (a.size() > 5) {
        reply_syntax(c);
        return;
    }
    bool wrong;
    Entry* e = geo_set(c, db, a[1], wrong);
    if (wrong)
        return;
    double lon1, lat1, lon2, lat2;
    if (!member_pos(e, a[2], lon1, lat1) || !member_pos(e, a[3], lon2, lat2)) {
        add_null(c);
        return;
    }
    add_bulk(c, dist_text(distance(lon1, lat1, lon2, lat2) / unit));
}

// GEOHASH key member...: the standard 11-character text of each member's position.
static void cmd_geohash(RaClient* c, Db* db, Args& a) {
    static const char kAlphabet[] = "0123456789bcdefghjkmnpqrstuvwxyz";
    bool wrong;
    Entry* e = geo_set(c, db, a[1], wrong);
    if (wrong)
        return;
    add_array(c, (long long)a.size() - 2);
    for (size_t i = 2; i < a.size(); i++) {
        double lon, lat;
        if (!member_pos(e, a[i], lon, lat)) {
            add_null(c);
            continue;
        }
        uint64_t bits = encode(lon, lat, -90.0, 90.0);
        char text[12];
        for (int k = 0; k < 11; k++)
            text[k] = kAlphabet[k == 10 ? 0 : (bits >> (52 - (k + 1) * 5)) & 0x1f];
        add_bulk(c, std::string_view(text, 11));
    }
}

// ---- searches

namespace {

struct GeoQuery {
    enum class From { None, Member, LonLat } from = From::None;
    std::string member;
    double lon = 0, lat = 0;
    enum class By { None, Radius, Box } by = By::None;
    double radius = 0, width = 0, height = 0; // metres
    double unit = 1;
    bool withdist = false, withhash = false, withcoord = false, any = false;
    long long count = 0;
    int sort = 0; // 0 none, 1 ascending, 2 descending
    size_t store = 0;
    bool storedist = false;
};

struct Hit {
    std::string_view member;
    double dist, score, lon, lat;
};

// The options after the search area: WITHDIST, WITHHASH, WITHCOORD, ASC, DESC, COUNT n [ANY], and STORE /
// STOREDIST key where stores allows them. Returns 1 when a[i] was taken (i moved past its arguments), 0 when
// it is not one of them, -1 with the error sent.
int parse_search_option(RaClient* c, const Args& a, size_t& i, GeoQuery& q, bool stores) {
    const std::string& w = a[i];
    bool has_next = i + 1 < a.size();
    if (eq_nocase(w, "withdist"))
        q.withdist = true;
    else if (eq_nocase(w, "withhash"))
        q.withhash = true;
    else if (eq_nocase(w, "withcoord"))
        q.withcoord = true;
    else if (eq_nocase(w, "any"))
        q.any = true;
    else if (eq_nocase(w, "asc"))
        q.sort = 1;
    else if (eq_nocase(w, "desc"))
        q.sort = 2;
    else if (eq_nocase(w, "count") && has_next) {
        if (!parse_ll(a[++i], q.count)) {
            reply_not_int(c);
            return -1;
        }
        if (q.count <= 0) {
            add_error(c, "ERR COUNT must be > 0");
            return -1;
        }
    } else if (stores && (eq_nocase(w, "store") || eq_nocase(w, "storedist")) && has_next) {
        q.storedist = eq_nocase(w, "storedist");
        q.store = ++i;
    } else
        return 0;
    return 1;
}

bool parse_radius(RaClient* c, const std::string& r, const std::string& unit, GeoQuery& q) {
    double v;
    if (!parse_double(r, v)) {
        add_error(c, "ERR need numeric radius");
        return false;
    }
    if (v < 0) {
        add_error(c, "ERR radius cannot be negative");
        return false;
    }
    if (!parse_unit(unit, q.unit)) {
        add_error(c, kBadUnit);
        return false;
    }
    q.by = GeoQuery::By::Radius;
    q.radius = v * q.unit;
    return true;
}

bool parse_box(RaClient* c, const std::string& w, const std::string& h, const std::string& unit,
               GeoQuery& q) {
    double vw, vh;
    if (!parse_double(w, vw)) {
        add_error(c, "ERR need numeric width");
        return false;
    }
    if (!parse_double(h, vh)) {
        add_error(c, "ERR need numeric height");
        return false;
    }
    if (vw < 0 || vh < 0) {
        add_error(c, "ERR height or width cannot be negative");
        return false;
    }
    if (!parse_unit(unit, q.unit)) {
        add_error(c, kBadUnit);
        return false;
    }
    q.by = GeoQuery::By::Box;
    q.width = vw * q.unit;
    q.height = vh * q.unit;
    return true;
}

// The checks every search makes once its words are read.
bool check_query(RaClient* c, const GeoQuery& q, const char* store_err) {
    if (q.store && (q.withdist || q.withhash || q.withcoord)) {
        add_error(c, store_err);
        return false;
    }
    if (q.any && !q.count) {
        add_error(c, "ERR the ANY argument requires COUNT argument");
        return false;
    }
    return true;
}

// Whether a position lies in the search area; its distance from the centre in dist.
bool in_area(const GeoQuery& q, double lon, double lat, double& dist) {
    dist = distance(q.lon, q.lat, lon, lat);
    if (q.by == GeoQuery::By::Radius)
        return dist <= q.radius;
    // A box: the distance north or south along the member's meridian and east or west along its parallel.
    if (distance(lon, lat, lon, q.lat) > q.height / 2 || distance(lon, lat, q.lon, lat) > q.width / 2)
        return false;
    return true;
}

// The score ranges [lo, hi) whose cells may hold members of the area: the 3x3 cells around the centre of a
// grid whose cells are at least as large as the area's extent, or every cell.
std::vector<std::pair<double, double>> candidate_ranges(const GeoQuery& q) {
    const std::vector<std::pair<double, double>> all = {{0.0, kAllScores}};
    double half_w = q.by == GeoQuery::By::Radius ? q.radius : q.width / 2;
    double half_h = q.by == GeoQuery::By::Radius ? q.radius : q.height / 2;
    double dlat = half_h / kEarthRadius * (180.0 / M_PI);
    double top = std::max(std::fabs(q.lat + dlat), std::fabs(q.lat - dlat));
    if (top >= 89.0)
        return all;
    double s = std::sin(half_w / (2 * kEarthRadius)) / std::cos(rad(top));
    if (s >= 1.0)
        return all;
    double dlon = 2 * std::asin(s) * (180.0 / M_PI);
    // A margin keeps members on a cell's edge, placed by rounding, inside the cells looked at.
    dlon = dlon * 1.01 + 1e-9;
    dlat = dlat * 1.01 + 1e-9;
    int step = kStep;
    while (step > 0 &&
           (360.0 / std::ldexp(1.0, step) < dlon || (kLatMax - kLatMin) / std::ldexp(1.0, step) < dlat))
        step--;
    if (step < 2)
        return all;
    long long n = 1LL << step;
    long long ilat = (long long)std::floor((q.lat - kLatMin) / (kLatMax - kLatMin) * (double)n);
    long long ilon = (long long)std::floor((q.lon - kLonMin) / (kLonMax - kLonMin) * (double)n);
    ilat = std::clamp(ilat, 0LL, n - 1);
    ilon = std::clamp(ilon, 0LL, n - 1);
    int shift = 2 * (kStep - step);
    std::vector<std::pair<double, double>> ranges;
    for (int dy = -1; dy <= 1; dy++) {
        long long y = ilat + dy;
        if (y < 0 || y >= n)
            continue;
        for (int dx = -1; dx <= 1; dx++) {
            long long x = ((ilon + dx) % n + n) % n; // longitude wraps round
            uint64_t cell = interleave((uint32_t)y, (uint32_t)x);
            ranges.push_back({(double)(cell << shift), (double)((cell + 1) << shift)});
        }
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<double, double>> merged;
    for (auto& r : ranges) {
        if (!merged.empty() && r.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    return merged;
}

// The members of e in the area, at most q.count when ANY asks for the first ones found, ordered as asked
// (nearest first when a count is given without an order).
std::vector<Hit> search(const Entry* e, const GeoQuery& q) {
    std::vector<Hit> hits;
    bool stop_early = q.any && q.count;
    for (auto& r : candidate_ranges(q)) {
        zset_scores_between(e, r.first, r.second, [&](std::string_view m, double s) {
            Hit h{m, 0, s, 0, 0};
            decode(score_bits(s), h.lon, h.lat);
            if (in_area(q, h.lon, h.lat, h.dist))
                hits.push_back(h);
            return !(stop_early && (long long)hits.size() >= q.count);
        });
        if (stop_early && (long long)hits.size() >= q.count)
            break;
    }
    int sort = q.sort;
    if (!sort && q.count && !q.any)
        sort = 1;
    if (sort)
        std::stable_sort(hits.begin(), hits.end(), [&](const Hit& x, const Hit& y) {
            return sort == 1 ? x.dist < y.dist : x.dist > y.dist;
        });
    if (q.count && (long long)hits.size() > q.count)
        hits.resize((size_t)q.count);
    return hits;
}

void reply_hits(RaClient* c, const GeoQuery& q, const std::vector<Hit>& hits) {
    int extra = (int)q.withdist + (int)q.withhash + (int)q.withcoord;
    add_array(c, (long long)hits.size());
    for (auto& h : hits) {
        if (!extra) {
            add_bulk(c, h.member);
            continue;
        }
        add_array(c, 1 + extra);
        add_bulk(c, h.member);
        if (q.withdist)
            add_bulk(c, dist_text(h.dist / q.unit));
        if (q.withhash)
            add_int(c, (long long)score_bits(h.score));
        if (q.withcoord) {
            add_array(c, 2);
            add_bulk(c, coord_text(h.lon));
            add_bulk(c, coord_text(h.lat));
        }
    }
}

// Runs a parsed search on a[key]: the reply, or the store into a[q.store] (replacing it, deleted when
// nothing matched).
void run_search(RaClient* c, Db* db, const Args& a, size_t key, GeoQuery& q) {
    bool wrong;
    Entry* e = geo_set(c, db, a[key], wrong);
    if (wrong)
        return;
    if (!e) {
        if (q.store) {
            delete_key(db, a[q.store]);
            add_int(c, 0);
        } else {
            add_array(c, 0);
        }
        return;
    }
    if (q.from == GeoQuery::From::Member && !member_pos(e, q.member, q.lon, q.lat)) {
        add_error(c, kNoMember);
        return;
    }
    std::vector<Hit> hits = search(e, q);
    if (!q.store) {
        reply_hits(c, q, hits);
        return;
    }
    std::vector<std::pair<std::string, double>> items;
    items.reserve(hits.size());
    for (auto& h : hits)
        items.emplace_back(std::string(h.member), q.storedist ? h.dist / q.unit : h.score);
    add_int(c, store_zset(db, a[q.store], items));
}

} // namespace

// GEORADIUS key lon lat radius unit [options] and GEORADIUSBYMEMBER key member radius unit [options]; the
// read-only forms take no STORE.
static void radius_generic(RaClient* c, Db* db, Args& a, bool by_member, bool ro) {
    GeoQuery q;
    size_t i;
    if (by_member) {
        q.from = GeoQuery::From::Member;
        q.member = a[2];
        i = 3;
    } else {
        q.from = GeoQuery::From::LonLat;
        if (!parse_lonlat(c, a[2], a[3], q.lon, q.lat))
            return;
        i = 4;
    }
    if (!parse_radius(c, a[i], a[i + 1], q))
        return;
    for (i += 2; i < a.size(); i++) {
        int r = parse_search_option(c, a, i, q, !ro);
        if (r < 0)
            return;
        if (r == 0) {
            reply_syntax(c);
            return;
        }
    }
    if (!check_query(
            c, q,
            "ERR STORE option in GEORADIUS is not compatible with WITHDIST, WITHHASH and WITHCOORD options"))
        return;
    run_search(c, db, a, 1, q);
}

static void cmd_georadius(RaClient* c, Db* db, Args& a) {
    radius_generic(c, db, a, false, false);
}
static void cmd_georadius_ro(RaClient* c, Db* db, Args& a) {
    radius_generic(c, db, a, false, true);
}
static void cmd_georadiusbymember(RaClient* c, Db* db, Args& a) {
    radius_generic(c, db, a, true, false);
}
static void cmd_georadiusbymember_ro(RaClient* c, Db* db, Args& a) {
    radius_generic(c, db, a, true, true);
}

// GEOSEARCH key FROMMEMBER m | FROMLONLAT lon lat  BYRADIUS r unit | BYBOX w h unit  [options], and
// GEOSEARCHSTORE dst src ... [STOREDIST].
static void search_generic(RaClient* c, Db* db, Args& a, bool store) {
    using From = GeoQuery::From;
    using By = GeoQuery::By;
    GeoQuery q;
    const char* name = store ? "GEOSEARCHSTORE" : "GEOSEARCH";
    size_t src = store ? 2 : 1;
    for (size_t i = src + 1; i < a.size(); i++) {
        const std::string& w = a[i];
        size_t left = a.size() - i - 1;
        if (eq_nocase(w, "frommember") && left >= 1) {
            if (q.from == From::LonLat) {
                reply_syntax(c);
                return;
            }
            q.from = From::Member;
            q.member = a[++i];
        } else if (eq_nocase(w, "fromlonlat") && left >= 2) {
            if (q.from == From::Member) {
                reply_syntax(c);
                return;
            }
            if (!parse_lonlat(c, a[i + 1], a[i + 2], q.lon, q.lat))
                return;
            q.from = From::LonLat;
            i += 2;
        } else if (eq_nocase(w, "byradius") && left >= 2) {
            if (q.by == By::Box) {
                reply_syntax(c);
                return;
            }
            if (!parse_radius(c, a[i + 1], a[i + 2], q))
                return;
            i += 2;
        } else if (eq_nocase(w, "bybox") && left >= 3) {
            if (q.by == By::Radius) {
                reply_syntax(c);
                return;
            }
            if (!parse_box(c, a[i + 1], a[i + 2], a[i + 3], q))
                return;
            i += 3;
        } else if (store && eq_nocase(w, "storedist")) {
            q.storedist = true;
        } else {
            int r = parse_search_option(c, a, i, q, false);
            if (r < 0)
                return;
            if (r == 0) {
                reply_syntax(c);
                return;
            }
        }
    }
    if (q.from == From::None) {
        add_error(c, std::string("ERR exactly one of FROMMEMBER or FROMLONLAT can be specified for ") + name);
        return;
    }
    if (q.by == By::None) {
        add_error(c, std::string("ERR exactly one of BYRADIUS and BYBOX can be specified for ") + name);
        return;
    }
    if (store)
        q.store = 1;
    if (!check_query(c, q,
                     "ERR GEOSEARCHSTORE is not compatible with WITHDIST, WITHHASH and WITHCOORD options"))
        return;
    run_search(c, db, a, src, q);
}

static void cmd_geosearch(RaClient* c, Db* db, Args& a) {
    search_generic(c, db, a, false);
}
static void cmd_geosearchstore(RaClient* c, Db* db, Args& a) {
    search_generic(c, db, a, true);
}

// GEORADIUS and GEORADIUSBYMEMBER: the source key and the STORE / STOREDIST target among the options.
static bool georadius_keys(const Args& a, size_t first_option, std::vector<size_t>& pos) {
    pos.push_back(1);
    for (size_t i = first_option; i + 1 < a.size(); i++) {
        if (eq_nocase(a[i], "count"))
            i++;
        else if (eq_nocase(a[i], "store") || eq_nocase(a[i], "storedist"))
            pos.push_back(++i);
    }
    return true;
}
static bool keys_georadius(const Args& a, std::vector<size_t>& pos, std::string&) {
    return georadius_keys(a, 6, pos);
}
static bool keys_georadiusbymember(const Args& a, std::vector<size_t>& pos, std::string&) {
    return georadius_keys(a, 5, pos);
}

void register_geo_commands(std::vector<Cmd>& t) {
    const char* w = "@write @geo @slow";
    const char* r = "@read @geo @slow";
    t.push_back({"geoadd", -5, F_WRITE, 1, 1, 1, cmd_geoadd, RA_CMD_WRITE, w});
    t.push_back({"geopos", -2, 0, 1, 1, 1, cmd_geopos, RA_CMD_WRITE, r});
    t.push_back({"geodist", -4, 0, 1, 1, 1, cmd_geodist, RA_CMD_WRITE, r});
    t.push_back({"geohash", -2, 0, 1, 1, 1, cmd_geohash, RA_CMD_WRITE, r});
    t.push_back({"geosearch", -7, 0, 1, 1, 1, cmd_geosearch, RA_CMD_WRITE, r});
    t.push_back({"geosearchstore", -8, F_WRITE, 1, 2, 1, cmd_geosearchstore, RA_CMD_WRITE, w});
    t.push_back({"georadius", -6, F_WRITE, 1, 1, 1, cmd_georadius, RA_CMD_WRITE, w, keys_georadius});
    t.push_back({"georadius_ro", -6, 0, 1, 1, 1, cmd_georadius_ro, RA_CMD_WRITE, r});
    t.push_back({"georadiusbymember", -5, F_WRITE, 1, 1, 1, cmd_georadiusbymember, RA_CMD_WRITE, w,
                 keys_georadiusbymember});
    t.push_back({"georadiusbymember_ro", -5, 0, 1, 1, 1, cmd_georadiusbymember_ro, RA_CMD_WRITE, r});
}

} // namespace ra

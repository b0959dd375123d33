// Redis-protocol support library: HyperLogLog counters (PFADD, PFCOUNT, PFMERGE), held as string values of
// our own layout so that they copy, serialize and expire like any string.
//
// 16384 registers of 6 bits (a standard error of 0.81%). Each element's 64-bit member hash picks a register
// with its low 14 bits; the register keeps the largest count of trailing zeros of the other 50 bits, plus 1.
// Counts use the improved raw estimator (Ertl, 2017), which needs no bias tables and is exact for small sets.
//
// Layout: "VKHL", an encoding byte, three zero bytes, then
//   sparse ('S'): the non-zero registers in increasing index, 3 bytes each (index low, index high, count);
//                 a counter turns dense once this part would pass kSparseMax bytes;
//   dense ('D'):  all registers, 6 bits each, register i at bit 6i counted from the low bit of byte 0.
// Strings that do not start with the magic are not counters (WRONGTYPE); ones that do but break the layout
// are refused as corrupted.
#include "resp/resp_int.h"

#include <array>
#include <cmath>

namespace ra {

namespace {

constexpr int kP = 14;
constexpr size_t kRegs = size_t(1) << kP;
constexpr int kQ = 64 - kP;
constexpr uint8_t kMaxCount = kQ + 1;
constexpr size_t kHead = 8;
constexpr size_t kDenseBytes = kRegs * 6 / 8;
constexpr size_t kSparseMax = 3000;
constexpr char kMagic[4] = {'V', 'K', 'H', 'L'};

using Regs = std::array<uint8_t, kRegs>;

enum class Check { Ok, NotHll, Corrupt };

const char* kNotHll = "WRONGTYPE Key is not a valid HyperLogLog string value.";
const char* kCorrupt = "INVALIDOBJ Corrupted HLL object detected";

std::string empty_counter() {
    std::string s(kMagic, 4);
    s += 'S';
    s.append(3, '\0');
    return s;
}

uint8_t dense_get(const char* regs, size_t i) {
    size_t bit = i * 6, byte = bit >> 3;
    unsigned w = (uint8_t)regs[byte] | (byte + 1 < kDenseBytes ? (unsigned)(uint8_t)regs[byte + 1] << 8 : 0u);
    return (uint8_t)((w >> (bit & 7)) & 0x3f);
}

void dense_set(char* regs, size_t i, uint8_t v) {
    size_t bit = i * 6, byte = bit >> 3;
    unsigned sh = bit & 7;
    unsigned w = (uint8_t)regs[byte] | (byte + 1 < kDenseBytes ? (unsigned)(uint8_t)regs[byte + 1] << 8 : 0u);
    w = (w & ~(0x3fu << sh)) | ((unsigned)v << sh);
    regs[byte] = (char)(w & 0xff);
    if (byte + 1 < kDenseBytes)
        regs[byte + 1] = (char)(w >> 8);
}

// Whether s is a counter, and an intact one.
Check check(std::string_view s) {
    if (s.size() < kHead || memcmp(s.data(), kMagic, 4) != 0)
        return Check::NotHll;
    char enc = s[4];
    std::string_view body = s.substr(kHead);
    if (enc == 'D') {
        if (body.size() != kDenseBytes)
            return Check::Corrupt;
        for (size_t i = 0; i < kRegs; i++)
            if (dense_get(body.data(), i) > kMaxCount)
                return Check::Corrupt;
        return Check::Ok;
    }
    if (enc != 'S' || body.size() % 3 || body.size() > kSparseMax)
        return Check::Corrupt;
    long prev = -1;
    for (size_t o = 0; o < body.size(); o += 3) {
        long idx = (uint8_t)body[o] | (long)(uint8_t)body[o + 1] << 8;
        uint8_t v = (uint8_t)body[o + 2];
        if (idx <= prev || idx >= (long)kRegs || v == 0 || v > kMaxCount)
            return Check::Corrupt;
        prev = idx;
    }
    return Check::Ok;
}

// Raises regs to the registers of an intact counter s.
void merge_into(Regs& regs, std::string_view s) {
    std::string_view body = s.substr(kHead);
    if (s[4] == 'D') {
        for (size_t i = 0; i < kRegs; i++)
            regs[i] = std::max(regs[i], dense_get(body.data(), i));
        return;
    }
    for (size_t o = 0; o < body.size(); o += 3) {
        size_t idx = (uint8_t)body[o] | (size_t)(uint8_t)body[o + 1] << 8;
        regs[idx] = std::max(regs[idx], (uint8_t)body[o + 2]);
    }
}

// The smallest layout holding regs.
std::string encode(const Regs& regs) {
    std::string s = empty_counter();
    size_t nonzero = 0;
    for (uint8_t v : regs)
        nonzero += v != 0;
    if (nonzero * 3 <= kSparseMax) {
        for (size_t i = 0; i < kRegs; i++)
            if (regs[i]) {
                s += (char)(i & 0xff);
                s += (char)(i >> 8);
                s += (char)regs[i];
            }
        return s;
    }
    s[4] = 'D';
    s.append(kDenseBytes, '\0');
    for (size_t i = 0; i < kRegs; i++)
        dense_set(&s[kHead], i, regs[i]);
    return s;
}

double sigma(double x) {
    if (x == 1.0)
        return INFINITY;
    double y = 1.0, z = x, prev;
    do {
        x *= x;
        prev = z;
        z += x * y;
        y += y;
    } while (prev != z);
    return z;
}

double tau(double x) {
    if (x == 0.0 || x == 1.0)
        return 0.0;
    double y = 1.0, z = 1.0 - x, prev;
    do {
        x = std::sqrt(x);
        prev = z;
        y *= 0.5;
        z -= (1.0 - x) * (1.0 - x) * y;
    } while (prev != z);
    return z / 3.0;
}

// The estimate from the histogram of register counts.
long long estimate(const std::array<uint32_t, kMaxCount + 1>& hist) {
    const double m = (double)kRegs;
    double z = m * tau((m - hist[kMaxCount]) / m);
    for (int k = kQ; k >= 1; k--) {
        z += hist[k];
        z *= 0.5;
    }
    z += m * sigma(hist[0] / m);
    return std::llround(0.5 / std::log(2.0) * m * m / z);
}

long long count_regs(const Regs& regs) {
    std::array<uint32_t, kMaxCount + 1> hist{};
    for (uint8_t v : regs)
        hist[v]++;
    return estimate(hist);
}

// One counter counted without unpacking a sparse one.
long long count_one(std::string_view s) {
    std::array<uint32_t, kMaxCount + 1> hist{};
    std::string_view body = s.substr(kHead);
    if (s[4] == 'D') {
        for (size_t i = 0; i < kRegs; i++)
            hist[dense_get(body.data(), i)]++;
    } else {
        hist[0] = (uint32_t)(kRegs - body.size() / 3);
        for (size_t o = 0; o < body.size(); o += 3)
            hist[(uint8_t)body[o + 2]]++;
    }
    return estimate(hist);
}

void register_of(std::string_view elem, size_t& idx, uint8_t& count) {
    uint64_t h = member_hash(elem);
    idx = (size_t)(h & (kRegs - 1));
    count = (uint8_t)(__builtin_ctzll((h >> kP) | (1ULL << kQ)) + 1);
}

// Raises register idx of s to count; true when it changed. A sparse counter that outgrows its limit turns
// dense.
bool raise(std::string& s, size_t idx, uint8_t count) {
    if (s[4] == 'D') {
        if (dense_get(&s[kHead], idx) >= count)
            return false;
        dense_set(&s[kHead], idx, count);
        return true;
    }
    size_t lo = 0, hi = (s.size() - kHead) / 3;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        size_t o = kHead + mid * 3;
        size_t at = (uint8_t)s[o] | (size_t)(uint8_t)s[o + 1] << 8;
        if (at < idx)
            lo = mid + 1;
        else
            hi = mid;
    }
    size_t o = kHead + lo * 3;
    if (o < s.size() && ((uint8_t)s[o] | (size_t)(uint8_t)s[o + 1] << 8) == idx) {
        if ((uint8_t)s[o + 2] >= count)
            return false;
        s[o + 2] = (char)count;
        return true;
    }
    if (s.size() - kHead + 3 > kSparseMax) {
        Regs regs{};
        merge_into(regs, s);
        regs[idx] = count;
        std::string d = empty_counter();
        d[4] = 'D';
        d.append(kDenseBytes, '\0');
        for (size_t i = 0; i < kRegs; i++)
            dense_set(&d[kHead], i, regs[i]);
        s.swap(d);
        return true;
    }
    char ins[3] = {(char)(idx & 0xff), (char)(idx >> 8), (char)count};
    s.insert(o, ins, 3);
    return true;
}

// The counter at key: none when missing; false with the error sent for another type, a string that is not a
// counter, or a corrupted one.
bool counter_at(RaClient* c, Db* db, std::string_view key, Entry*& e) {
    bool wrong;
    e = lookup_type(c, db, key, Type::String, wrong);
    if (wrong)
        return false;
    if (!e)
        return true;
    switch (check(str_view(e))) {
    case Check::Ok:
        return true;
    case Check::NotHll:
        add_error(c, kNotHll);
        return false;
    case Check::Corrupt:
        add_error(c, kCorrupt);
        return false;
    }
    return false;
}

} // namespace

// PFADD key [element ...]: 1 when the key was made or a register rose.
static void cmd_pfadd(RaClient* c, Db* db, Args& a) {
    Entry* e;
    if (!counter_at(c, db, a[1], e))
        return;
    bool created = !e;
    if (created) {
        e = create_key(db, a[1], Type::String);
        str_ext(e) = empty_counter();
    }
    bool changed = created;
    std::string* s = nullptr;
    for (size_t i = 2; i < a.size(); i++) {
        size_t idx;
        uint8_t count;
        register_of(a[i], idx, count);
        if (!s)
            s = &str_ext(e);
        changed |= raise(*s, idx, count);
    }
    if (created)
        key_added(db, e);
    else if (changed)
        key_changed(db, e);
    add_int(c, changed ? 1 : 0);
}

// PFCOUNT key [key ...]: the estimate of one counter, or of the union of several.
static void cmd_pfcount(RaClient* c, Db* db, Args& a) {
    if (a.size() == 2) {
        Entry* e;
        if (!counter_at(c, db, a[1], e))
            return;
        add_int(c, e ? count_one(str_view(e)) : 0);
        return;
    }
    Regs regs{};
    for (size_t i = 1; i < a.size(); i++) {
        Entry* e;
        if (!counter_at(c, db, a[i], e))
            return;
        if (e)
            merge_into(regs, str_view(e));
    }
    add_int(c, count_regs(regs));
}

// PFMERGE destkey [sourcekey ...]: the destination (made when missing) becomes the union of itself and the
// sources, keeping its time to live.
static void cmd_pfmerge(RaClient* c, Db* db, Args& a) {
    Regs regs{};
    Entry* dst = nullptr;
    for (size_t i = 1; i < a.size(); i++) {
        Entry* e;
        if (!counter_at(c, db, a[i], e))
            return;
        if (e)
            merge_into(regs, str_view(e));
        if (i == 1)
            dst = e;
    }
    bool created = !dst;
    if (created)
        dst = create_key(db, a[1], Type::String);
    str_ext(dst) = encode(regs);
    if (created)
        key_added(db, dst);
    else
        key_changed(db, dst);
    add_ok(c);
}

void register_hll_commands(std::vector<Cmd>& t) {
    t.push_back({"pfadd", -2, F_WRITE, 1, 1, 1, cmd_pfadd, RA_CMD_WRITE, "@write @hyperloglog @fast"});
    t.push_back({"pfcount", -2, 0, 1, -1, 1, cmd_pfcount, RA_CMD_WRITE, "@read @hyperloglog @slow"});
    t.push_back({"pfmerge", -2, F_WRITE, 1, -1, 1, cmd_pfmerge, RA_CMD_WRITE, "@write @hyperloglog @slow"});
}

} // namespace ra

// veskd_dsclient: a client of the store's data sets for the daemon's process tests, run inside a test host
// with VESK_HOME set to that host's daemon home (the real client library). It drives one data set with
// random operations from a seed and keeps an in-memory model of what the set must hold; after every few
// operations it reads the key list and the key data (in small answers that resume, and whole) and compares.
//   veskd_dsclient list DSID PART CHUNKS SEED   a list data set of CHUNKS chunks with repeated keys
//   veskd_dsclient listcheck DSID PART CHUNKS SEED   compares the list set of that seed, putting nothing
//   veskd_dsclient blocks DSID PART OPS SEED [FILE]  a block data set: puts, inserts, updates of several
//                                               records, locking updates (current and stale), removals,
//                                               single reads; its model at the end saved to FILE
//   veskd_dsclient blockscheck DSID PART FILE   compares the block set with the model saved in FILE
//   veskd_dsclient bad DSID PART                malformed chunks and reads: each gets an error reply
//   veskd_dsclient hdsk FIRST 0 N               N cached data sets (ids FIRST..) and a named namespace
//   veskd_dsclient kcm MAPID HOST [moved]        a partition selection map of this host (HOST its address)
//   veskd_dsclient place HOST TAG               objects whose partition the server picks among its own
//   veskd_dsclient shm DSID PART                key lists and key data through shared-memory segments
//   veskd_dsclient release UPPER LOWER HOST SIZE   tries to release a segment another client made
// Prints "OK <keys>" (the keys the set holds at the end), or "ERR <what>" and exits 1.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "vesk/climgt.h"
#include "vesk/vesklib.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint8_t kKeyFlagDataset = 0x40;
constexpr uint8_t kList = 0xA7, kListKeys = 0xA8, kListData = 0xA9;
constexpr uint8_t kPuts = 0xAA, kOneRead = 0xAB, kPutKeys = 0xAC, kPutData = 0xAD;
constexpr uint32_t kInsert = 1, kUpdate = 2, kRemoveFlag = 0x10, kOpFailed = 0xFFFFFF;
constexpr uint32_t kNhash = 61;

int fail(const std::string& what) {
    std::printf("ERR %s\n", what.c_str());
    std::fflush(stdout);
    return 1;
}

void put32(Bytes& b, uint32_t v) {
    unsigned char x[4];
    std::memcpy(x, &v, 4);
    b.insert(b.end(), x, x + 4);
}
uint32_t get32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

struct Rec {
    std::string key, val;
    uint32_t verno = 0;
};

Bytes chunk(uint8_t flags, uint32_t field24, const std::vector<Rec>& recs) {
    Bytes b{flags, uint8_t(field24), uint8_t(field24 >> 8), uint8_t(field24 >> 16)};
    put32(b, uint32_t(recs.size()));
    put32(b, 0);
    for (const Rec& r : recs) {
        put32(b, 0xA5u | uint32_t(r.key.size()) << 8);
        put32(b, r.verno);
        put32(b, uint32_t(r.val.size()));
        b.insert(b.end(), r.key.begin(), r.key.end());
        b.insert(b.end(), r.val.begin(), r.val.end());
    }
    return b;
}

VESK_OBJKEY ds_key(uint32_t dsid, uint32_t part, uint8_t op) {
    VESK_OBJKEY k{};
    k.app_id = 4712;
    k.flags = kKeyFlagDataset | VESK_OBJKEY_FLAG_PARTNO;
    k.obj_id.u32_comp[0] = part;
    k.obj_id.u8_comp[4] = op;
    k.obj_id.u32_comp[3] = dsid;
    return k;
}

struct Client {
    VESKLIB_HANDLE h;
    uint32_t dsid, part;

    // A chunk put: the client library's result and the version the reply carries.
    int put(uint8_t op, const Bytes& data, uint32_t nkeys, uint32_t alloc, uint32_t* version) {
        uint32_t status = 0;
        *version = 0;
        return Vesklib_put_obj_cmap(h, 0, data.data(), uint32_t(data.size()), nkeys, alloc,
                                    ds_key(dsid, part, op), 0, &status, version);
    }
    // A data-set read with its argument: the client library's result and the answer's bytes.
    int read(uint8_t op, const Bytes& arg, Bytes* out) {
        uint32_t len = 0, status = 0;
        VESK_OBJKEY none{};
        int rc = Vesklib_read_obj_cmap(h, 0, &len, uint32_t(arg.size()), arg.data(), 0,
                                       ds_key(dsid, part, op), none, &status);
        out->clear();
        if (rc != 1)
            return rc;
        out->resize(len);
        if (len != 0 && Vesklib_get_read_data(h, out->data(), len) != 1)
            return -999;
        return 1;
    }
};

// key -> (hash id, value bytes reported)
struct KeyList {
    std::map<std::string, std::pair<uint32_t, uint32_t>> keys;
    uint32_t nkeys = 0;
};

bool read_keylist(Client& c, uint8_t op, KeyList* kl, std::string* why) {
    Bytes arg(12, 0), out;
    int rc = c.read(op, arg, &out);
    if (rc != 1 || out.size() < 12) {
        *why = "keylist rc " + std::to_string(rc);
        return false;
    }
    kl->nkeys = get32(out.data() + 4);
    kl->keys.clear();
    size_t off = 12;
    for (uint32_t i = 0; i < kl->nkeys; ++i) {
        if (off + 12 > out.size()) {
            *why = "keylist short";
            return false;
        }
        const uint32_t keylen = get32(out.data() + off) >> 8;
        std::string k(reinterpret_cast<const char*>(out.data() + off + 12), keylen);
        kl->keys[k] = {get32(out.data() + off + 4), get32(out.data() + off + 8)};
        off += 12 + keylen;
    }
    if (off != out.size()) {
        *why = "keylist length";
        return false;
    }
    return true;
}

Bytes keydata_req(const std::vector<uint32_t>& hids, uint32_t asked, uint32_t resume) {
    Bytes b{0xA5, 0, 0, 0};
    put32(b, uint32_t(hids.size()));
    put32(b, asked);
    put32(b, resume);
    for (uint32_t h : hids)
        put32(b, h);
    return b;
}

// One key-data answer: its records added to key -> values; the id to resume at (0xFFFFFFFF none).
bool keydata_once(Client& c, uint8_t op, const std::vector<uint32_t>& hids, uint32_t asked, uint32_t resume,
                  std::map<std::string, std::string>* got, uint32_t* next, std::string* why) {
    Bytes out;
    int rc = c.read(op, keydata_req(hids, asked, resume), &out);
    if (rc != 1 || out.size() < 16 || out[0] != 0xA5 || get32(out.data() + 8) != out.size()) {
        *why = "keydata rc " + std::to_string(rc) + " len " + std::to_string(out.size());
        return false;
    }
    size_t off = 16;
    while (off < out.size()) {
        const uint32_t keylen = get32(out.data() + off) >> 8, vlen = get32(out.data() + off + 8);
        std::string k(reinterpret_cast<const char*>(out.data() + off + 12), keylen);
        (*got)[k] += std::string(reinterpret_cast<const char*>(out.data() + off + 12 + keylen), vlen);
        off += 12 + keylen + vlen;
    }
    *next = get32(out.data() + 12);
    return true;
}

// Reads the key data of every key of the list into key -> values: all keys in one answer of up to
// 16,000,000 bytes, or key by key in small answers that resume where the last one ended (per_key).
bool read_keydata(Client& c, uint8_t op, const KeyList& kl, bool per_key, uint32_t asked,
                  std::map<std::string, std::string>* got, std::string* why) {
    got->clear();
    std::vector<uint32_t> all;
    for (auto& [k, e] : kl.keys)
        all.push_back(e.first);
    uint32_t next = 0xFFFFFFFFu;
    if (!per_key) {
        for (size_t i = 0; i < all.size(); i += 500) {
            std::vector<uint32_t> part(all.begin() + long(i),
                                       all.begin() + long(std::min(all.size(), i + 500)));
            if (!keydata_once(c, op, part, 16000000u, 0xFFFFFFFFu, got, &next, why))
                return false;
            if (next != 0xFFFFFFFFu) {
                *why = "keydata resumes in a whole answer";
                return false;
            }
        }
        return true;
    }
    for (uint32_t hid : all) {
        uint32_t resume = 0xFFFFFFFFu;
        for (int rounds = 0;; ++rounds) {
            if (rounds > 10000) {
                *why = "keydata does not progress";
                return false;
            }
            if (!keydata_once(c, op, {hid}, asked, resume, got, &next, why))
                return false;
            if (next == 0xFFFFFFFFu)
                break;
            resume = next;
        }
    }
    return true;
}

// ---- list data sets
// ---------------------------------------------------------------------------------------------------------

// check_only: the chunks of the seed are not put again, only the set is compared with them (after the
// partition moved to another host).
int run_list(Client& c, uint32_t nchunks, std::mt19937& g, bool check_only) {
    std::map<std::string, std::vector<std::string>> model; // newest value first
    for (uint32_t n = 0; n < nchunks; ++n) {
        std::vector<Rec> recs;
        const int nrec = 1 + int(g() % 30);
        for (int i = 0; i < nrec; ++i)
            recs.push_back(
                {"key" + std::to_string(g() % 150), std::string(1 + g() % 120, char('a' + g() % 26))});
        uint32_t version;
        const int rc =
            check_only ? 1 : c.put(kList, chunk(0, kNhash, recs), uint32_t(recs.size()), 0, &version);
        if (rc < 1)
            return fail("list put " + std::to_string(n) + " rc " + std::to_string(rc));
        for (const Rec& r : recs)
            model[r.key].insert(model[r.key].begin(), r.val);
        if ((check_only || n % 5 != 4) && n + 1 != nchunks)
            continue;
        KeyList kl;
        std::string why;
        if (!read_keylist(c, kListKeys, &kl, &why))
            return fail(why);
        if (kl.keys.size() != model.size() || kl.nkeys != model.size())
            return fail("list keys " + std::to_string(kl.keys.size()) + " want " +
                        std::to_string(model.size()));
        for (auto& [k, vals] : model) {
            uint32_t sum = 0;
            for (auto& v : vals)
                sum += uint32_t(v.size());
            if (!kl.keys.count(k) || kl.keys[k].second != sum)
                return fail("list key " + k);
        }
        for (bool per_key : {false, true}) {
            const uint32_t asked = 700;
            std::map<std::string, std::string> got;
            if (!read_keydata(c, kListData, kl, per_key, asked, &got, &why))
                return fail(why + " asked " + std::to_string(asked));
            for (auto& [k, vals] : model) {
                std::string all;
                for (auto& v : vals)
                    all += v;
                if (got[k] != all)
                    return fail("list data " + k + " asked " + std::to_string(asked));
            }
        }
    }
    std::printf("OK %zu\n", model.size());
    return 0;
}

// ---- block data sets
// --------------------------------------------------------------------------------------------------------

struct Model {
    std::map<std::string, std::pair<std::string, uint32_t>> kv; // value, version
};

bool check_blocks(Client& c, const Model& m, std::string* why) {
    KeyList kl;
    if (!read_keylist(c, kPutKeys, &kl, why))
        return false;
    if (kl.keys.size() != m.kv.size()) {
        // The keys that differ, and the versions the extra ones carry, say where they came from.
        std::string diff;
        for (const auto& [k, e] : kl.keys)
            if (!m.kv.count(k)) {
                Bytes arg, out;
                put32(arg, 0xA5u | uint32_t(k.size()) << 8);
                put32(arg, 0);
                put32(arg, 0);
                arg.insert(arg.end(), k.begin(), k.end());
                const bool read = c.read(kOneRead, arg, &out) == 1 && out.size() >= 12;
                diff += " +" + k + (read ? "@" + std::to_string(get32(out.data() + 4)) : "");
            }
        for (const auto& [k, v] : m.kv)
            if (!kl.keys.count(k))
                diff += " -" + k;
        *why = "block keys " + std::to_string(kl.keys.size()) + " want " + std::to_string(m.kv.size()) + diff;
        return false;
    }
    std::map<std::string, std::string> got;
    if (!read_keydata(c, kPutData, kl, false, 0, &got, why))
        return false;
    for (auto& [k, v] : m.kv)
        if (got[k] != v.first) {
            *why = "block data " + k;
            return false;
        }
    // One record by key, and one that is absent.
    if (!m.kv.empty()) {
        const auto& [k, v] = *m.kv.begin();
        Bytes arg;
        put32(arg, 0xA5u | uint32_t(k.size()) << 8);
        put32(arg, 0);
        put32(arg, 0);
        arg.insert(arg.end(), k.begin(), k.end());
        Bytes out;
        if (c.read(kOneRead, arg, &out) != 1 || out.size() != 12 + k.size() + v.first.size() ||
            std::string(out.begin() + 12 + long(k.size()), out.end()) != v.first ||
            get32(out.data() + 4) != v.second) {
            *why = "single read " + k;
            return false;
        }
    }
    Bytes miss;
    put32(miss, 0xA5u | 7u << 8);
    put32(miss, 55);
    put32(miss, 0);
    for (char ch : std::string("missing"))
        miss.push_back(uint8_t(ch));
    Bytes out;
    if (c.read(kOneRead, miss, &out) != 1 || out.size() != 12 || (get32(out.data()) >> 8) != 0 ||
        get32(out.data() + 4) != 0) {
        *why = "missing read";
        return false;
    }
    return true;
}

int run_blocks(Client& c, uint32_t nops, std::mt19937& g, const char* save) {
    Model m;
    auto val = [&] { return std::string(1 + g() % 400, char('A' + g() % 26)); };
    auto key = [&] { return "k" + std::to_string(g() % 80); };
    uint32_t version = 0;
    // The first put gives the set its first blocks.
    int rc = c.put(kPuts, chunk(0, kNhash, {{"first", "value"}}), 1, 64 * 136 + 64, &version);
    if (rc < 1 || version < 6 || version == kOpFailed)
        return fail("first put rc " + std::to_string(rc) + " version " + std::to_string(version));
    m.kv["first"] = {"value", version};
    for (uint32_t op = 0; op < nops; ++op) {
        const int kind = int(g() % 6);
        const uint32_t alloc_extra = g() % 3 == 0 ? 136 * (1 + g() % 20) : 0;
        std::string what;
        if (kind <= 1) { // put of several records
            std::vector<Rec> recs;
            std::map<std::string, std::string> want;
            for (int i = 0, n = 1 + int(g() % 5); i < n; ++i) {
                std::string k = key();
                if (want.count(k))
                    continue;
                recs.push_back({k, val()});
                want[k] = recs.back().val;
            }
            Bytes d = chunk(0, kNhash, recs);
            rc = c.put(kPuts, d, uint32_t(recs.size()), uint32_t(d.size()) + alloc_extra, &version);
            if (rc < 1)
                continue; // no room for the records: refused whole (checked below by the model)
            if (version == kOpFailed)
                return fail("put failed at op " + std::to_string(op));
            for (auto& [k, v] : want)
                m.kv[k] = {v, version};
            continue;
        }
        const std::string k = key();
        const bool has = m.kv.count(k) != 0;
        if (kind == 2) { // insert
            const std::string v = val();
            Bytes d = chunk(0, kNhash, {{k, v, kInsert}});
            rc = c.put(kPuts, d, 1, uint32_t(d.size()) + alloc_extra, &version);
            if (rc >= 1 && version != kOpFailed && has)
                return fail("insert of existing " + k);
            if (rc >= 1 && version == kOpFailed && !has)
                return fail("insert of new " + k);
            if (rc >= 1 && !has)
                m.kv[k] = {v, version};
        } else if (kind == 3) { // locking update, with the current or a stale version
            if (!has)
                continue;
            const bool stale = g() % 2 == 0;
            const uint32_t lock = m.kv[k].second - (stale ? 1 : 0);
            if (lock < 6)
                continue;
            const std::string v = val();
            Bytes d = chunk(0, kNhash, {{k, v, lock}});
            rc = c.put(kPuts, d, 1, uint32_t(d.size()) + alloc_extra, &version);
            if (rc < 1)
                continue;
            if (stale != (version == kOpFailed))
                return fail("locking update " + k + (stale ? " stale applied" : " current refused"));
            if (!stale)
                m.kv[k] = {v, version};
        } else if (kind == 4) { // update of several records, all present or one missing
            std::vector<Rec> recs;
            bool all = true;
            std::map<std::string, std::string> want;
            for (int i = 0, n = 2 + int(g() % 3); i < n; ++i) {
                std::string kk = i == 0 ? k : key();
                if (want.count(kk))
                    continue;
                recs.push_back({kk, val(), i == 0 ? kUpdate : 0});
                want[kk] = recs.back().val;
                all = all && m.kv.count(kk);
            }
            Bytes d = chunk(0, kNhash, recs);
            rc = c.put(kPuts, d, uint32_t(recs.size()), uint32_t(d.size()) + alloc_extra, &version);
            if (rc < 1)
                continue;
            if (all != (version != kOpFailed))
                return fail("update of several at op " + std::to_string(op));
            if (all)
                for (auto& [kk, v] : want)
                    m.kv[kk] = {v, version};
        } else { // removal
            Bytes d = chunk(kRemoveFlag, kNhash, {{k, ""}});
            rc = c.put(kPuts, d, 1, uint32_t(d.size()), &version);
            if (rc < 1)
                return fail("remove rc " + std::to_string(rc));
            m.kv.erase(k);
        }
        if (op % 25 == 24) {
            std::string why;
            if (!check_blocks(c, m, &why))
                return fail(why + " at op " + std::to_string(op));
        }
    }
    std::string why;
    if (!check_blocks(c, m, &why))
        return fail(why + " at the end");
    if (save != nullptr) {
        // The model as it ends, for a later check of the set (after its partition moved).
        std::FILE* f = std::fopen(save, "w");
        if (f == nullptr)
            return fail("model file");
        for (const auto& [k, v] : m.kv)
            std::fprintf(f, "%s %s %u\n", k.c_str(), v.first.c_str(), v.second);
        std::fclose(f);
    }
    std::printf("OK %zu\n", m.kv.size());
    return 0;
}

// Compares a block set with the model a run of "blocks" saved, putting nothing.
int run_blockscheck(Client& c, const char* path) {
    Model m;
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return fail("model file");
    char k[256], v[1024];
    unsigned version = 0;
    while (std::fscanf(f, "%255s %1023s %u", k, v, &version) == 3)
        m.kv[k] = {v, version};
    std::fclose(f);
    std::string why;
    if (!check_blocks(c, m, &why))
        return fail(why);
    std::printf("OK %zu\n", m.kv.size());
    return 0;
}

// Malformed chunks and reads are refused with an error reply; the set stays as it was.
int run_bad(Client& c) {
    uint32_t version;
    if (c.put(kPuts, chunk(0, kNhash, {{"a", "1"}}), 1, 40 * 136, &version) < 1)
        return fail("seed put");
    Bytes bad = chunk(0, kNhash, {{"b", "2"}});
    bad[12] = 0x11; // no magic
    if (c.put(kPuts, bad, 1, uint32_t(bad.size()), &version) >= 1 && version != kOpFailed)
        return fail("record without magic accepted");
    Bytes past = chunk(0, kNhash, {{"b", "2"}});
    past[20] = 0xFF; // value length past the data
    if (c.put(kPuts, past, 1, uint32_t(past.size()), &version) >= 1)
        return fail("record past the data accepted");
    if (c.put(kPuts, chunk(0, kNhash, {{"b", "2"}}), 1, 5, &version) >= 1)
        return fail("allocation length below the data accepted");
    Bytes out;
    if (c.read(kPutKeys, Bytes(11, 0), &out) == 1)
        return fail("short key-list argument accepted");
    if (c.read(kPutData, keydata_req({0}, 16000001u, 0xFFFFFFFFu), &out) == 1)
        return fail("answer above 16,000,000 bytes accepted");
    if (c.read(kPutData, keydata_req({0x12345678u}, 1000, 0xFFFFFFFFu), &out) == 1)
        return fail("unknown hash id accepted");
    Bytes nomagic = keydata_req({0}, 1000, 0xFFFFFFFFu);
    nomagic[0] = 0;
    if (c.read(kPutData, nomagic, &out) == 1)
        return fail("key data without magic accepted");
    Model m;
    m.kv["a"] = {"1", version};
    std::string why;
    KeyList kl;
    if (!read_keylist(c, kPutKeys, &kl, &why) || kl.keys.size() != 1 || !kl.keys.count("a"))
        return fail("set changed: " + why);
    std::printf("OK 1\n");
    return 0;
}

// ---- shared-memory results
// ---------------------------------------------------------------------------------------------------------

struct Segment {
    VESK_OBJKEY key{};
    std::string name;
};

// A key-list read asked for in shared memory (read flag 0x80; with a segment to reuse, 0x180): the segment's
// key, and its bytes as mapped from /dev/shm.
bool shm_read(Client& c, uint8_t op, const Bytes& arg, const VESK_OBJKEY* reuse, Segment* seg, Bytes* bytes,
              std::string* why) {
    uint32_t len = 0, status = 0;
    VESK_OBJKEY key2 = reuse != nullptr ? *reuse : VESK_OBJKEY{};
    int rc = Vesklib_read_obj_cmap(c.h, 0, &len, uint32_t(arg.size()), arg.data(), reuse ? 0x180 : 0x80,
                                   ds_key(c.dsid, c.part, op), key2, &status);
    if (rc != 1 || len != sizeof(VESK_OBJKEY) || !(status & VESKLIB_READ_STATUS_PARAM3_BIT0)) {
        *why = "shm read rc " + std::to_string(rc) + " len " + std::to_string(len) + " status " +
               std::to_string(status);
        if (rc == 1 && len != 0)
            Vesklib_flush_read_data(c.h);
        return false;
    }
    if (Vesklib_get_read_data(c.h, &seg->key, sizeof seg->key) != 1) {
        *why = "shm key";
        return false;
    }
    char name[64];
    std::snprintf(name, sizeof name, "/dev/shm/vesk_%llx%llx",
                  (unsigned long long)seg->key.obj_id.u64_comp[0],
                  (unsigned long long)seg->key.obj_id.u64_comp[1]);
    seg->name = name;
    FILE* f = std::fopen(name, "rb");
    if (f == nullptr) {
        *why = "no segment " + seg->name;
        return false;
    }
    bytes->assign(seg->key.ext_obj_id.u32_comp[1], 0);
    const size_t n = std::fread(bytes->data(), 1, bytes->size(), f);
    std::fclose(f);
    if (n != bytes->size()) {
        *why = "segment shorter than its key says";
        return false;
    }
    return true;
}

bool exists(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f != nullptr)
        std::fclose(f);
    return f != nullptr;
}

// Key lists and key data through segments equal the answers on the connection; a segment named again for
// a smaller result is reused; a released segment is gone. The last segment is left for another client to
// try: its key is printed ("SEG upper lower host size").
int run_shm(Client& c) {
    std::mt19937 g(3);
    std::vector<Rec> recs;
    for (int i = 0; i < 200; ++i)
        recs.push_back({"shm" + std::to_string(i), std::string(1 + g() % 50, 'v')});
    uint32_t version;
    if (c.put(kPuts, chunk(0, kNhash, recs), uint32_t(recs.size()), 200 * 2 * 136, &version) < 1)
        return fail("put");
    Bytes plain, mapped;
    if (c.read(kPutKeys, Bytes(12, 0), &plain) != 1)
        return fail("keylist");
    Segment seg;
    std::string why;
    if (!shm_read(c, kPutKeys, Bytes(12, 0), nullptr, &seg, &mapped, &why))
        return fail(why);
    if (mapped != plain)
        return fail("segment differs from the key list");
    // Without keys the list is smaller: the same segment takes it.
    Bytes nokeys(12, 0);
    nokeys[0] = 0x20;
    Segment again;
    if (!shm_read(c, kPutKeys, nokeys, &seg.key, &again, &mapped, &why))
        return fail(why);
    if (std::memcmp(&again.key.obj_id, &seg.key.obj_id, sizeof seg.key.obj_id) != 0)
        return fail("a large enough segment was not reused");
    if (Vesklib_remove_obj(c.h, 0, seg.key) != 1 || exists(seg.name))
        return fail("release of our own segment");
    if (Vesklib_remove_obj(c.h, 0, seg.key) == 1)
        return fail("second release found a segment");
    // Key data through a segment.
    KeyList kl;
    if (!read_keylist(c, kPutKeys, &kl, &why))
        return fail(why);
    std::vector<uint32_t> hids;
    for (auto& [k, e] : kl.keys)
        hids.push_back(e.first);
    Bytes data;
    if (c.read(kPutData, keydata_req(hids, 1000000, 0xFFFFFFFFu), &data) != 1)
        return fail("keydata");
    Segment dseg;
    if (!shm_read(c, kPutData, keydata_req(hids, 1000000, 0xFFFFFFFFu), nullptr, &dseg, &mapped, &why))
        return fail(why);
    if (mapped != data)
        return fail("key data segment differs");
    std::printf("SEG %llx %llx %u %u\n", (unsigned long long)dseg.key.obj_id.u64_comp[0],
                (unsigned long long)dseg.key.obj_id.u64_comp[1], dseg.key.ext_obj_id.u32_comp[0],
                dseg.key.ext_obj_id.u32_comp[1]);
    std::printf("OK shm\n");
    return 0;
}

// Cached data sets as the tool lists them (objects of application 0x0DD15AB5 whose index 0 holds that id),
// ids FIRST..FIRST+N-1, and a named namespace "ds_tool_ns" with one object.
int run_hdsk(Client& c, uint32_t first, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        VESK_OBJKEY k{};
        k.app_id = 0x0DD15AB5u;
        k.obj_id.u32_comp[0] = 77 + i;
        k.obj_id.u32_comp[3] = first + i;
        VESK_OBJ_METADATA md{};
        for (uint16_t x = 0; x < VESKLIB_DEF_MAX_INDEX; ++x)
            md.index_spec[x].index = x;
        md.index_spec[0].flags = VESK_INDEX_SPEC_FLAG_SET;
        md.index_spec[0].value.u32_comp[0] = 0x0DD15AB5u;
        const std::string data = "cached " + std::to_string(i);
        uint32_t status = 0;
        const int rc = Vesklib_put_obj_ext_opt(c.h, 0, 0, data.data(), uint32_t(data.size()),
                                               VESKLIB_PUT_CREATE, k, nullptr, &md, &status, nullptr);
        if (rc != 1)
            return fail("cached data set " + std::to_string(rc));
    }
    uint32_t app = 0;
    const char* name = "ds_tool_ns";
    if (Vesklib_register_appname_hdl(c.h, name, uint32_t(std::strlen(name)), &app) != 1)
        return fail("register");
    VESK_OBJKEY k{};
    k.app_id = app;
    k.obj_id.u32_comp[0] = 5;
    if (Vesklib_store_obj(c.h, 0, "12345", 5, 0, k) != 1)
        return fail("namespace object");
    std::printf("OK %u\n", n);
    return 0;
}

// A partition selection map of this host: made (object-id byte 0xA5), then asked 2 x (partitions mastered
// here) times (0xA6). Every partition handed out must be mastered by HOST (the management library's map),
// and every one of them handed out, each twice unless a fifth word says the map is older than the placement
// (then partitions that joined it are picked first): prints "OK <distinct partitions>".
int run_kcm(VESKLIB_HANDLE h, uint32_t map_id, const char* host, bool even) {
    static MGTI_HMP_ENTRY map[MGTI_MAX_NPART];
    if (Climgt_init() != 1 || Climgt_get_hmp_status(map) != 1)
        return fail("hmp");
    in_addr a{};
    inet_aton(host, &a);
    const uint32_t me = ntohl(a.s_addr);
    uint32_t mine = 0;
    for (const MGTI_HMP_ENTRY& e : map)
        mine += e.master == me ? 1 : 0;
    // The request goes to the host that masters the key's partition: a partition of this host's.
    uint32_t here = 0;
    while (here < MGTI_MAX_NPART && map[here].master != me)
        ++here;
    if (here == MGTI_MAX_NPART)
        return fail("no partition mastered here");
    VESK_OBJKEY k{};
    k.app_id = 0x0DD15AB5u;
    k.flags = VESK_OBJKEY_FLAG_PARTNO;
    k.obj_id.u32_comp[0] = here;
    k.obj_id.u8_comp[4] = 0xA5;
    k.obj_id.u32_comp[3] = map_id;
    uint32_t len = 0, bid = 0;
    if (Vesklib_read_obj(h, 0, &len, k) != 1)
        return fail("map alloc");
    k.obj_id.u8_comp[4] = 0xA6;
    std::map<uint32_t, uint32_t> seen;
    for (uint32_t i = 0; i < 2 * mine; ++i) {
        if (Vesklib_read_obj_opt(h, 0, &len, 0, &bid, k) != 1)
            return fail("bid " + std::to_string(i));
        const uint32_t part = bid & 0xFFFF;
        if (part >= MGTI_MAX_NPART || map[part].master != me)
            return fail("partition " + std::to_string(part) + " is not mastered here");
        seen[part]++;
    }
    if (seen.size() != mine)
        return fail("handed out " + std::to_string(seen.size()) + " of " + std::to_string(mine));
    for (auto& [p, n] : seen)
        if (even && n != 2)
            return fail("partition " + std::to_string(p) + " handed out " + std::to_string(n) + " times");
    std::printf("OK %zu\n", seen.size());
    return 0;
}

// A placement check that failed against a map of masters that changed since it was read (a late balancing
// move) proves nothing: reported as "MOVED", and the test runs it again with other keys.
int fail_or_moved(const MGTI_HMP_ENTRY* before, const std::string& what) {
    static MGTI_HMP_ENTRY now[MGTI_MAX_NPART];
    if (Climgt_get_hmp_status(now) == 1)
        for (uint32_t p = 0; p < MGTI_MAX_NPART; ++p)
            if (now[p].master != before[p].master) {
                std::printf("MOVED partition %u: %s\n", p, what.c_str());
                std::fflush(stdout);
                return 3;
            }
    return fail(what);
}

// Keys whose partition the server chooses (pinned, 0xFFFE): a request for such a key goes to the master of
// the partition its key hashes to, which places it in one of its own partitions, in turn. Twice as many
// objects as HOST masters partitions are stored; each must be found under a partition of the host that took
// it, with the key's high half as the client wrote it, and each host's partitions filled evenly (the
// objects a host took are a run of its round: no partition of it holds two more than another).
int run_place(VESKLIB_HANDLE h, const char* host, uint32_t tag) {
    static MGTI_HMP_ENTRY map[MGTI_MAX_NPART];
    if (Climgt_init() != 1 || Climgt_get_hmp_status(map) != 1)
        return fail("hmp");
    in_addr a{};
    inet_aton(host, &a);
    const uint32_t me = ntohl(a.s_addr);
    std::map<uint32_t, std::vector<uint32_t>> parts; // each host's partitions, ascending
    for (uint32_t p = 0; p < MGTI_MAX_NPART; ++p)
        parts[map[p].master].push_back(p);
    if (parts[me].empty())
        return fail("no partition mastered here");
    constexpr uint32_t kApp = 0x0DD15AB6u, kHigh = 0x00A50000u;
    auto key = [&](uint32_t i, uint32_t low) {
        VESK_OBJKEY k{};
        k.app_id = kApp;
        k.flags = VESK_OBJKEY_FLAG_PARTNO;
        k.obj_id.u32_comp[0] = kHigh | low;
        k.obj_id.u32_comp[1] = i;
        k.obj_id.u32_comp[2] = tag;
        return k;
    };
    const uint32_t n = uint32_t(2 * parts[me].size());
    for (uint32_t i = 0; i < n; ++i) {
        const std::string v = "placed " + std::to_string(i);
        const int rc = Vesklib_store_obj(h, 0, v.data(), uint32_t(v.size()), 0, key(i, 0xFFFE));
        if (rc != 1)
            return fail("store " + std::to_string(i) + " rc " + std::to_string(rc));
    }
    std::map<uint32_t, uint32_t> used; // objects per partition
    std::map<uint32_t, size_t> next;   // per taking host: where its round goes on
    for (uint32_t i = 0; i < n; ++i) {
        const std::string v = "placed " + std::to_string(i);
        const uint32_t taker = map[Vesklib_get_partno(key(i, 0xFFFE))].master;
        const std::vector<uint32_t>& own = parts[taker];
        // Looked for first where the taker's round goes on, then under all of its partitions.
        std::vector<uint32_t> order{own[next[taker] % own.size()]};
        order.insert(order.end(), own.begin(), own.end());
        bool found = false;
        for (uint32_t p : order) {
            uint32_t len = 0;
            if (Vesklib_read_obj(h, 0, &len, key(i, p)) != 1)
                continue;
            std::string got(len, '\0');
            if (len != 0 && Vesklib_get_read_data(h, got.data(), len) != 1)
                return fail("read data " + std::to_string(i));
            if (got != v)
                return fail("object " + std::to_string(i) + " holds " + got);
            used[p]++;
            next[taker] = size_t(std::find(own.begin(), own.end(), p) - own.begin()) + 1;
            found = true;
            break;
        }
        if (!found)
            return fail_or_moved(map, "object " + std::to_string(i) +
                                          " is under no partition of the host that took it");
    }
    for (auto& [taker, count] : next) {
        (void)count;
        uint32_t lo = UINT32_MAX, hi = 0;
        for (uint32_t p : parts[taker]) {
            lo = std::min(lo, used[p]);
            hi = std::max(hi, used[p]);
        }
        if (hi > lo + 1)
            return fail_or_moved(map, "partitions of one host took between " + std::to_string(lo) + " and " +
                                          std::to_string(hi) + " objects");
    }
    std::printf("OK %u\n", n);
    return 0;
}

// Another client's attempt to release a segment: prints "REFUSED rc" or "RELEASED".
int run_release(VESKLIB_HANDLE h, char** argv) {
    VESK_OBJKEY k{};
    k.app_id = 0x30000006u;
    k.flags = VESK_OBJKEY_FLAG_EXT_ID;
    k.obj_id.u64_comp[0] = std::strtoull(argv[2], nullptr, 16);
    k.obj_id.u64_comp[1] = std::strtoull(argv[3], nullptr, 16);
    k.ext_obj_id.u32_comp[0] = uint32_t(std::strtoul(argv[4], nullptr, 10));
    k.ext_obj_id.u32_comp[1] = uint32_t(std::strtoul(argv[5], nullptr, 10));
    const int rc = Vesklib_remove_obj(h, 0, k);
    if (rc == 1)
        std::printf("RELEASED\n");
    else
        std::printf("REFUSED %d\n", rc);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: veskd_dsclient list|blocks|bad DSID PART [N SEED]\n");
        return 2;
    }
    if (Vesklib_init() != 1)
        return fail("init");
    if (std::string(argv[1]) == "kcm" && argc >= 4) {
        VESKLIB_HANDLE h = Vesklib_open();
        const int rc = run_kcm(h, uint32_t(std::strtoul(argv[2], nullptr, 10)), argv[3], argc == 4);
        std::fflush(stdout);
        return rc;
    }
    if (std::string(argv[1]) == "place" && argc == 4) {
        VESKLIB_HANDLE h = Vesklib_open();
        const int rc = run_place(h, argv[2], uint32_t(std::strtoul(argv[3], nullptr, 10)));
        std::fflush(stdout);
        return rc;
    }
    if (std::string(argv[1]) == "release" && argc == 6) {
        VESKLIB_HANDLE h = Vesklib_open();
        const int rc = run_release(h, argv);
        std::fflush(stdout);
        return rc;
    }
    Client c{Vesklib_open(), uint32_t(std::strtoul(argv[2], nullptr, 10)),
             uint32_t(std::strtoul(argv[3], nullptr, 10))};
    if (c.h == VESKLIB_NULL_HANDLE)
        return fail("open");
    const std::string op = argv[1];
    std::mt19937 g(argc > 5 ? uint32_t(std::strtoul(argv[5], nullptr, 10)) : 1);
    const uint32_t n = argc > 4 ? uint32_t(std::strtoul(argv[4], nullptr, 10)) : 0;
    int rc = 2;
    if (op == "list" || op == "listcheck")
        rc = run_list(c, n, g, op == "listcheck");
    else if (op == "blocks")
        rc = run_blocks(c, n, g, argc > 6 ? argv[6] : nullptr);
    else if (op == "blockscheck" && argc == 5)
        rc = run_blockscheck(c, argv[4]);
    else if (op == "bad")
        rc = run_bad(c);
    else if (op == "shm")
        rc = run_shm(c);
    else if (op == "hdsk")
        rc = run_hdsk(c, c.dsid, n);
    Vesklib_close(c.h);
    std::fflush(stdout);
    return rc;
}

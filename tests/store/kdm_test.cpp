// The data-set buffers on their own: list chunks and block data sets against an in-memory model under
// random operations, the edge cases of versions, block counts and table growth, and the requests that
// break the formats (each refused without changing the data set).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/kdm.h"

#include <sys/resource.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<UCHAR>;

void put32(Bytes& b, ULONG v) {
    UCHAR x[4];
    std::memcpy(x, &v, 4);
    b.insert(b.end(), x, x + 4);
}
ULONG get32(const UCHAR* p) {
    ULONG v;
    std::memcpy(&v, p, 4);
    return v;
}

struct Kv {
    std::string key;
    std::string val;
    ULONG verno = 0;
};

// A request or list chunk: header, records; room behind the data for the chunk's own use.
Bytes chunk_bytes(UCHAR flags, ULONG field24, const std::vector<Kv>& recs, ULONG fixed_len = 0) {
    Bytes b;
    b.push_back(flags);
    b.push_back(UCHAR(field24));
    b.push_back(UCHAR(field24 >> 8));
    b.push_back(UCHAR(field24 >> 16));
    put32(b, ULONG(recs.size()));
    put32(b, fixed_len);
    for (const Kv& r : recs) {
        put32(b, KDM_MAGIC_BYTE | ULONG(r.key.size()) << 8);
        put32(b, r.verno);
        if (!(flags & KDM_FLAG_FIXED))
            put32(b, ULONG(r.val.size()));
        b.insert(b.end(), r.key.begin(), r.key.end());
        b.insert(b.end(), r.val.begin(), r.val.end());
    }
    return b;
}

// A data set as the store holds it: the descriptor, the chunks' buffers and the table over them.
struct Dataset {
    ULONG nhash;
    Bytes dsd;
    std::vector<std::unique_ptr<Bytes>> bufs;
    KDM_CTBL t;

    explicit Dataset(ULONG nh) : nhash(nh), dsd(KDM_DSD_LEN(nh)) {
        EXPECT_EQ(Kdm_init_dsd(dsd.data(), ULONG(dsd.size()), nh), 1);
        t.pdsd = dsd.data();
        t.dsd_len = ULONG(dsd.size());
        t.slots.resize(KDM_NEW_CTBL_SLOTS);
    }
    ULONG enter(Bytes data, ULONG extra) {
        const ULONG datalen = ULONG(data.size());
        data.resize(data.size() + extra);
        bufs.push_back(std::make_unique<Bytes>(std::move(data)));
        if (t.nentries >= t.slots.size())
            EXPECT_EQ(Kdm_expand(&t, t.nentries), 1);
        KDM_SLOT& s = t.slots[t.nentries];
        s.pbuf = bufs.back()->data();
        s.buflen = ULONG(bufs.back()->size());
        s.datalen = datalen;
        return t.nentries++;
    }
    int list_chunk(const std::vector<Kv>& recs, LONG* ins = nullptr) {
        const ULONG c = enter(chunk_bytes(0, nhash, recs), 8 * ULONG(recs.size()));
        LONG n = 0;
        ULONGLONG bytes = 0;
        const int rc = Kdm_setup_chunk(&t, c, &n, &bytes);
        if (ins)
            *ins = n;
        return rc;
    }
    // A put request with extra bytes of room (the client's allocation length beyond its data).
    int put(const std::vector<Kv>& recs, KDM_PUT_COUNTS* c, ULONG extra = 0, UCHAR flags = 0) {
        const ULONG id = enter(chunk_bytes(flags, nhash, recs), extra);
        UCHAR keep = 0;
        return Kdm_put_kvps(&t, id, 132, &keep, c);
    }
    ULONG get(ULONG off) const { return Kdm_dsd_get(dsd.data(), off); }
};

// Key list of either kind: key -> (hash id, value length sum or stored value length).
struct KeyEntry {
    ULONG hid;
    ULONG vlen;
};
std::map<std::string, KeyEntry> keylist(const Dataset& ds, bool blocks) {
    KDM_KVLIST_HDR req{};
    const ULONG len = blocks ? Kdm_get_cm_keylist_length(&ds.t, &req) : Kdm_get_keylist_length(&ds.t, &req);
    Bytes buf(len);
    const int rc = blocks ? Kdm_get_cm_keylist(&ds.t, &req, buf.data(), len)
                          : Kdm_get_keylist(&ds.t, &req, buf.data(), len);
    EXPECT_EQ(rc, 1);
    std::map<std::string, KeyEntry> out;
    if (rc != 1)
        return out;
    const ULONG n = get32(buf.data() + 4);
    ULONG off = 12;
    const bool fixed = ds.get(KDM_DSD_FLAGS) & KDM_FLAG_FIXED;
    for (ULONG i = 0; i < n; ++i) {
        const ULONG m = get32(buf.data() + off), keylen = m >> 8;
        const ULONG hdr = blocks && fixed ? 8 : 12;
        const ULONG vlen = blocks && fixed ? ds.get(KDM_DSD_FIXLEN) : get32(buf.data() + off + 8);
        out[std::string(reinterpret_cast<const char*>(buf.data() + off + hdr), keylen)] = {
            get32(buf.data() + off + 4), vlen};
        off += hdr + keylen;
    }
    EXPECT_EQ(off, len);
    return out;
}

Bytes keydata_req(const std::vector<ULONG>& hids, ULONG resume = KDM_NULL_HASH_ID) {
    Bytes b(16, 0);
    b[0] = KDM_MAGIC_BYTE;
    ULONG n = ULONG(hids.size());
    std::memcpy(b.data() + 4, &n, 4);
    std::memcpy(b.data() + 12, &resume, 4);
    for (ULONG h : hids)
        put32(b, h);
    return b;
}

// The records of a key-data answer: key -> values as one string.
std::map<std::string, std::string> parse_keydata(const UCHAR* a, bool fixed_blocks, ULONG fixlen,
                                                 ULONG* resume) {
    std::map<std::string, std::string> out;
    const ULONG total = get32(a + 8);
    *resume = get32(a + 12);
    ULONG off = 16;
    while (off < total) {
        const ULONG m = get32(a + off), keylen = m >> 8;
        const ULONG hdr = fixed_blocks ? 8 : 12;
        const ULONG vlen = fixed_blocks ? fixlen : get32(a + off + 8);
        std::string k(reinterpret_cast<const char*>(a + off + hdr), keylen);
        out[k] = std::string(reinterpret_cast<const char*>(a + off + hdr + keylen), vlen);
        off += hdr + keylen + vlen;
    }
    EXPECT_EQ(off, total);
    return out;
}

std::string rand_str(std::mt19937& g, size_t maxlen) {
    std::uniform_int_distribution<size_t> len(1, maxlen);
    std::uniform_int_distribution<int> ch(0, 255);
    std::string s(len(g), '\0');
    for (char& c : s)
        c = char(ch(g));
    return s;
}

// ---- layouts and hand-written bytes
// -------------------------------------------------------------------------------------

TEST(KdmLayout, DescriptorAndHashFromHandWrittenBytes) {
    Bytes d(KDM_DSD_LEN(4));
    ASSERT_EQ(Kdm_init_dsd(d.data(), ULONG(d.size()), 4), 1);
    const UCHAR head[] = {0x01, 0x14, 0xA5, 0xA5, 0,    0,    0,    0,    4,    0,    0,    0,
                          0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0x00};
    EXPECT_EQ(std::memcmp(d.data(), head, sizeof head), 0);
    EXPECT_EQ(get32(d.data() + 48), KDM_NULL_HASH_ID);
    EXPECT_EQ(get32(d.data() + 48 + 16), KDM_EXT_DSET_DESCR_CODE);
    // Bytes count as signed: 0x80 adds -128.
    const UCHAR k[] = {'a', 0x80};
    EXPECT_EQ(Kdm_hash(k, 2), (5381u * 33 + 'a') * 33 + ULONG(-128));
    EXPECT_EQ(Kdm_init_dsd(d.data(), ULONG(d.size()), 0), KDM_ERR_FORMAT);
    EXPECT_EQ(Kdm_init_dsd(d.data(), ULONG(d.size()), 5), KDM_ERR_FORMAT); // too short for 5 buckets
}

TEST(KdmLayout, ListChunkIndexedInPlace) {
    Dataset ds(1);
    // One record "k" = "vv", written by hand: magic 0xA5 with key length 1, verno 0, value length 2.
    const UCHAR bytes[] = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0,   0,   0xA5, 1,
                           0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'k', 'v', 'v'};
    const ULONG c = ds.enter(Bytes(bytes, bytes + sizeof bytes), 8);
    LONG n = 0;
    ULONGLONG nb = 0;
    ASSERT_EQ(Kdm_setup_chunk(&ds.t, c, &n, &nb), 1);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(nb, 3u);
    const UCHAR* p = ds.bufs[0]->data();
    EXPECT_EQ(p[1], sizeof bytes); // the 24-bit field now names the descriptor table
    EXPECT_EQ(get32(p + 16), KDM_NULL_HASH_ID);
    const UCHAR desc[] = {0x5A, 12, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(p + sizeof bytes, desc, 8), 0);
    EXPECT_EQ(get32(ds.dsd.data() + 48), 0u); // bucket 0 holds hash id 0
}

// ---- list data sets
// -----------------------------------------------------------------------------------------------------

TEST(KdmList, SameKeyInTwoChunksIsOneKeyNewestFirst) {
    Dataset ds(8);
    ASSERT_EQ(ds.list_chunk({{"a", "old"}, {"b", "x"}}), 1);
    LONG ins = -1;
    ASSERT_EQ(ds.list_chunk({{"a", "newer"}}, &ins), 1);
    EXPECT_EQ(ins, 0);
    EXPECT_EQ(ds.get(KDM_DSD_NKEYS), 2u);
    auto kl = keylist(ds, false);
    ASSERT_EQ(kl.size(), 2u);
    EXPECT_EQ(kl["a"].vlen, 8u);
    Bytes req = keydata_req({kl["a"].hid});
    Bytes out(200);
    ASSERT_EQ(Kdm_get_keydata(&ds.t, req.data(), ULONG(req.size()), out.data(), ULONG(out.size())), 1);
    ULONG resume;
    auto kd = parse_keydata(out.data(), false, 0, &resume);
    EXPECT_EQ(kd["a"], "newerold");
    EXPECT_EQ(resume, KDM_NULL_HASH_ID);
}

TEST(KdmList, FullAnswerNamesWhereToResume) {
    Dataset ds(4);
    ASSERT_EQ(ds.list_chunk({{"a", std::string(40, '1')}, {"b", std::string(40, 'b')}}), 1);
    ASSERT_EQ(ds.list_chunk({{"a", std::string(40, '2')}}), 1);
    auto kl = keylist(ds, false);
    Bytes req = keydata_req({kl["a"].hid, kl["b"].hid});
    // Room for the first record of "a" and nothing more.
    Bytes out(16 + 12 + 1 + 40 + 10);
    ASSERT_EQ(Kdm_get_keydata(&ds.t, req.data(), ULONG(req.size()), out.data(), ULONG(out.size())), 1);
    ULONG resume;
    auto kd = parse_keydata(out.data(), false, 0, &resume);
    EXPECT_EQ(kd.size(), 1u);
    EXPECT_EQ(kd["a"], std::string(40, '2'));
    ASSERT_NE(resume, KDM_NULL_HASH_ID);
    const ULONG in_a = resume;
    // Resuming there returns the rest of "a", then "b".
    Bytes req2 = keydata_req({kl["a"].hid, kl["b"].hid}, resume);
    Bytes out2(400);
    ASSERT_EQ(Kdm_get_keydata(&ds.t, req2.data(), ULONG(req2.size()), out2.data(), ULONG(out2.size())), 1);
    kd = parse_keydata(out2.data(), false, 0, &resume);
    EXPECT_EQ(kd["a"], std::string(40, '1'));
    EXPECT_EQ(kd["b"], std::string(40, 'b'));
    // A buffer that holds no record at all fails; a resume id outside the key fails.
    Bytes tiny(20);
    EXPECT_EQ(Kdm_get_keydata(&ds.t, req.data(), ULONG(req.size()), tiny.data(), ULONG(tiny.size())),
              KDM_ERR_MEM);
    Bytes bad = keydata_req({kl["b"].hid}, in_a);
    EXPECT_EQ(Kdm_get_keydata(&ds.t, bad.data(), ULONG(bad.size()), out2.data(), ULONG(out2.size())),
              KDM_ERR_MEM);
}

TEST(KdmList, RandomChunksMatchModel) {
    std::mt19937 g(7);
    for (ULONG nhash : {1u, 3u, 64u}) {
        Dataset ds(nhash);
        std::map<std::string, std::vector<std::string>> model; // newest first
        for (int c = 0; c < 40; ++c) {
            std::vector<Kv> recs;
            const int n = int(g() % 20);
            for (int i = 0; i < n; ++i) {
                std::string k = "k" + std::to_string(g() % 60);
                recs.push_back({k, rand_str(g, 30)});
            }
            ASSERT_EQ(ds.list_chunk(recs), 1);
            for (const Kv& r : recs)
                model[r.key].insert(model[r.key].begin(), r.val);
        }
        auto kl = keylist(ds, false);
        ASSERT_EQ(kl.size(), model.size());
        std::vector<ULONG> hids;
        for (auto& [k, vals] : model) {
            ULONG sum = 0;
            for (auto& v : vals)
                sum += ULONG(v.size());
            ASSERT_TRUE(kl.count(k));
            EXPECT_EQ(kl[k].vlen, sum);
            hids.push_back(kl[k].hid);
        }
        Bytes req = keydata_req(hids);
        Bytes out(1 << 20);
        ASSERT_EQ(Kdm_get_keydata(&ds.t, req.data(), ULONG(req.size()), out.data(), ULONG(out.size())), 1);
        ULONG resume;
        auto kd = parse_keydata(out.data(), false, 0, &resume);
        for (auto& [k, vals] : model) {
            std::string all;
            for (auto& v : vals)
                all += v;
            EXPECT_EQ(kd[k], all);
        }
    }
}

// ---- block data sets
// ----------------------------------------------------------------------------------------------------

TEST(KdmBlocks, BlocksPerRecordAndVersions) {
    // kvplen 124 (12 + 1 + 111) takes one block, 125 two.
    for (auto [vlen, blocks] : {std::pair{111u, 1u}, std::pair{112u, 2u}}) {
        Dataset ds(4);
        KDM_PUT_COUNTS c;
        ASSERT_GE(ds.put({{"x", "y"}}, &c, 20 * 136), 6);
        const ULONG before = ds.get(KDM_DSD_NFREE);
        ASSERT_GE(ds.put({{"k", std::string(vlen, 'v')}}, &c), 6);
        EXPECT_EQ(before - ds.get(KDM_DSD_NFREE), blocks);
    }
    Dataset ds(4);
    KDM_PUT_COUNTS c;
    std::vector<int> versions;
    for (int i = 0; i < 14; ++i)
        versions.push_back(ds.put({{"k" + std::to_string(i), "v"}}, &c, i == 0 ? 40 * 136 : 0));
    EXPECT_EQ(versions[12], 0xFFFFFD);
    EXPECT_EQ(versions[13], 6);
}

TEST(KdmBlocks, PutInsertUpdateLockCounts) {
    Dataset ds(16);
    KDM_PUT_COUNTS c;
    ASSERT_GE(ds.put({{"a", "1"}}, &c, 64 * 136), 6);
    EXPECT_EQ(c.ninserted, 1);
    int v = ds.put({{"a", "22"}, {"b", "3"}}, &c);
    ASSERT_GE(v, 6);
    EXPECT_EQ(c.nupdated, 1);
    EXPECT_EQ(c.ninserted, 1);
    EXPECT_EQ(c.ndelta_bytes, 1);
    // Insert of an existing key fails and changes nothing.
    EXPECT_EQ(ds.put({{"a", "x", KDM_OP_INSERT}}, &c), KDM_OP_FAILED);
    // A locking update with a stale version fails and leaves the record; with the current one it applies.
    EXPECT_EQ(ds.put({{"a", "stale", ULONG(v - 1)}}, &c), KDM_OP_FAILED);
    auto kl = keylist(ds, true);
    EXPECT_EQ(kl["a"].vlen, 2u);
    EXPECT_GE(ds.put({{"a", "locked", ULONG(v)}}, &c), 6);
    EXPECT_EQ(c.nupdated, 1);
    // An update of three records applies all three.
    ASSERT_GE(ds.put({{"c", "c"}}, &c), 6);
    ASSERT_GE(ds.put({{"a", "A", KDM_OP_UPDATE}, {"b", "BB"}, {"c", "CCC"}}, &c), 6);
    EXPECT_EQ(c.nupdated, 3);
    kl = keylist(ds, true);
    EXPECT_EQ(kl["a"].vlen, 1u);
    EXPECT_EQ(kl["b"].vlen, 2u);
    EXPECT_EQ(kl["c"].vlen, 3u);
    // An update naming a missing key is refused whole.
    EXPECT_EQ(ds.put({{"a", "no", KDM_OP_UPDATE}, {"zz", "no"}}, &c), KDM_OP_FAILED);
    EXPECT_EQ(c.napplied, 0);
    EXPECT_EQ(keylist(ds, true)["a"].vlen, 1u);
}

TEST(KdmBlocks, ReadOneRecordAndMissingKey) {
    Dataset ds(4);
    KDM_PUT_COUNTS c;
    ASSERT_GE(ds.put({{"key", "value"}}, &c, 8 * 136), 6);
    Bytes req = chunk_bytes(0, 0, {{"key", ""}});
    req.erase(req.begin(), req.begin() + 12);
    req.resize(req.size() - 0);
    std::vector<UCHAR> out;
    ULONG vallen = 0;
    // The request is a record header (value length 0) and the key.
    ASSERT_EQ(Kdm_read_kvp(&ds.t, req.data(), ULONG(req.size()), 552, &out, &vallen), 1);
    EXPECT_EQ(vallen, 5u);
    ASSERT_EQ(out.size(), 552u + 12 + 3 + 5);
    EXPECT_EQ(std::string(out.begin() + 552 + 15, out.end()), "value");
    const ULONG nfree = ds.get(KDM_DSD_NFREE);
    Bytes miss = chunk_bytes(0, 0, {{"nope", "", 77}});
    miss.erase(miss.begin(), miss.begin() + 12);
    ASSERT_EQ(Kdm_read_kvp(&ds.t, miss.data(), ULONG(miss.size()), 0, &out, &vallen), 1);
    ASSERT_EQ(out.size(), 12u);
    EXPECT_EQ(get32(out.data()), KDM_MAGIC_BYTE);
    EXPECT_EQ(get32(out.data() + 4), 0u);
    EXPECT_EQ(ds.get(KDM_DSD_NFREE), nfree);
    // Key length 0 asks for the key count.
    Bytes count = {0xA5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(Kdm_read_kvp(&ds.t, count.data(), 12, 4, &out, &vallen), 1);
    EXPECT_EQ(get32(out.data() + 4), 1u);
    // A request whose length disagrees with its key length is refused.
    EXPECT_EQ(Kdm_read_kvp(&ds.t, req.data(), ULONG(req.size()) - 1, 0, &out, &vallen), KDM_ERR_FORMAT);
}

TEST(KdmBlocks, RandomOperationsMatchModel) {
    for (bool fixed : {false, true}) {
        std::mt19937 g(fixed ? 11 : 5);
        Dataset ds(fixed ? 7 : 32);
        std::map<std::string, std::pair<std::string, ULONG>> model; // value, version
        const ULONG flen = 20;
        auto val = [&](void) { return fixed ? std::string(flen, char('a' + g() % 26)) : rand_str(g, 300); };
        const UCHAR flags = fixed ? KDM_FLAG_FIXED : 0;
        KDM_PUT_COUNTS c;
        auto put = [&](std::vector<Kv> recs, ULONG extra) {
            Bytes b = chunk_bytes(flags, 0, recs, fixed ? flen : 0);
            const ULONG id = ds.enter(std::move(b), extra);
            UCHAR keep = 0;
            return Kdm_put_kvps(&ds.t, id, 132, &keep, &c);
        };
        const std::string seed = val();
        const int first = put({{"seed", seed}}, 16 * 136);
        ASSERT_GE(first, 6);
        model["seed"] = {seed, ULONG(first)};
        int applied = 0, refused = 0;
        for (int step = 0; step < 600; ++step) {
            const int kind = int(g() % 6);
            const std::string k = "k" + std::to_string(g() % 40);
            const bool has = model.count(k) != 0;
            const ULONG extra = (g() % 4 == 0) ? ULONG(g() % 4000) : 0;
            if (kind == 0 || kind == 1) { // put of several records
                std::vector<Kv> recs;
                std::map<std::string, std::string> want;
                const int n = 1 + int(g() % 4);
                for (int i = 0; i < n; ++i) {
                    std::string kk = "k" + std::to_string(g() % 40);
                    if (want.count(kk))
                        continue;
                    recs.push_back({kk, val()});
                    want[kk] = recs.back().val;
                }
                const int rc = put(recs, extra);
                if (rc == KDM_ERR_MEM) {
                    EXPECT_EQ(c.napplied, 0) << "a put is applied whole or not at all";
                    ++refused;
                    continue;
                }
                ++applied;
                ASSERT_GE(rc, 6);
                for (auto& [kk, v] : want)
                    model[kk] = {v, ULONG(rc)};
            } else if (kind == 2) { // insert
                const std::string v = val();
                const int rc = put({{k, v, KDM_OP_INSERT}}, extra);
                if (has) {
                    EXPECT_EQ(rc, KDM_OP_FAILED);
                } else if (rc != KDM_ERR_MEM) {
                    ASSERT_GE(rc, 6);
                    model[k] = {v, ULONG(rc)};
                }
            } else if (kind == 3) { // locking update, current or stale version
                const std::string v = val();
                const bool stale = g() % 2 == 0;
                const ULONG lock = has ? model[k].second - (stale ? 1 : 0) : 100;
                if (has && model[k].second == 0)
                    continue; // applied by a put that ran out of blocks: version unknown to the model
                const int rc = put({{k, v, lock}}, extra);
                if (!has || stale || lock < 6) {
                    EXPECT_EQ(rc, KDM_OP_FAILED) << k;
                } else if (rc != KDM_ERR_MEM) {
                    ASSERT_GE(rc, 6);
                    model[k] = {v, ULONG(rc)};
                }
            } else if (kind == 4) { // update of two keys
                const std::string k2 = "k" + std::to_string(g() % 40);
                if (k2 == k)
                    continue;
                const std::string v1 = val(), v2 = val();
                const int rc = put({{k, v1, KDM_OP_UPDATE}, {k2, v2}}, extra);
                if (!has || !model.count(k2)) {
                    EXPECT_EQ(rc, KDM_OP_FAILED);
                } else if (rc != KDM_ERR_MEM) {
                    ASSERT_GE(rc, 6);
                    model[k] = {v1, ULONG(rc)};
                    model[k2] = {v2, ULONG(rc)};
                }
            } else { // remove
                Bytes b = chunk_bytes(KDM_FLAG_REMOVE | flags, 0, {{k, ""}}, fixed ? flen : 0);
                if (fixed)
                    b = chunk_bytes(KDM_FLAG_REMOVE | flags, 0, {{k, std::string(flen, 'x')}}, flen);
                LONG nrem = 0;
                ULONGLONG nb = 0;
                ASSERT_EQ(Kdm_remove_kvps(&ds.t, b.data(), ULONG(b.size()), &nrem, &nb), 1);
                EXPECT_EQ(nrem, has ? 1 : 0);
                model.erase(k);
            }
            if (step % 50 != 49)
                continue;
            auto kl = keylist(ds, true);
            ASSERT_EQ(kl.size(), model.size()) << step;
            std::vector<ULONG> hids;
            for (auto& [kk, vv] : model) {
                ASSERT_TRUE(kl.count(kk)) << kk;
                EXPECT_EQ(kl[kk].vlen, vv.first.size());
                hids.push_back(kl[kk].hid);
            }
            Bytes req = keydata_req(hids);
            Bytes out(1 << 20);
            ASSERT_EQ(Kdm_get_cm_keydata(&ds.t, req.data(), ULONG(req.size()), out.data(), ULONG(out.size())),
                      1);
            ULONG resume;
            auto kd = parse_keydata(out.data(), fixed, flen, &resume);
            for (auto& [kk, vv] : model)
                EXPECT_EQ(kd[kk], vv.first) << kk;
        }
        // Both outcomes of a put occur: applied, and refused whole for want of blocks.
        EXPECT_GT(applied, 50);
        EXPECT_GT(refused, 0);
    }
}

// ---- refusals
// -----------------------------------------------------------------------------------------------------------

TEST(KdmRefusals, BadChunksAndRequestsChangeNothing) {
    Dataset ds(8);
    ASSERT_EQ(ds.list_chunk({{"a", "1"}}), 1);
    const Bytes dsd_before = ds.dsd;
    struct Case {
        const char* what;
        Bytes data;
        ULONG extra;
    };
    Bytes no_magic = chunk_bytes(0, 8, {{"b", "2"}});
    no_magic[12] = 0x11;
    Bytes past_end = chunk_bytes(0, 8, {{"b", "2"}});
    past_end[20] = 200; // value length beyond the data
    Bytes many = chunk_bytes(0, 8, {});
    ULONG big = KDM_NINDEX + 1;
    std::memcpy(many.data() + 4, &big, 4);
    const Case cases[] = {
        {"wrong nhash", chunk_bytes(0, 9, {{"b", "2"}}), 8},
        {"no magic", no_magic, 8},
        {"record past the data", past_end, 8},
        {"no room for descriptors", chunk_bytes(0, 8, {{"b", "2"}}), 7},
        {"more records than an index holds", many, 8},
        {"fixed flag unlike the set", chunk_bytes(KDM_FLAG_FIXED, 8, {{"b", "2"}}, 1), 8},
    };
    for (const Case& c : cases) {
        const ULONG id = ds.enter(c.data, c.extra);
        LONG n;
        ULONGLONG nb;
        EXPECT_EQ(Kdm_setup_chunk(&ds.t, id, &n, &nb), KDM_ERR_FORMAT) << c.what;
        EXPECT_EQ(ds.dsd, dsd_before) << c.what;
    }
    // Key-data requests: a count beyond the keys, an unknown hash id, a short request.
    auto kl = keylist(ds, false);
    Bytes out(100);
    Bytes too_many = keydata_req({kl["a"].hid, kl["a"].hid});
    EXPECT_EQ(Kdm_get_keydata(&ds.t, too_many.data(), ULONG(too_many.size()), out.data(), 100),
              KDM_ERR_FORMAT);
    Bytes unknown = keydata_req({0x00630000u});
    EXPECT_EQ(Kdm_get_keydata(&ds.t, unknown.data(), ULONG(unknown.size()), out.data(), 100), KDM_ERR_FORMAT);
    Bytes shortreq = keydata_req({kl["a"].hid});
    EXPECT_EQ(Kdm_get_keydata(&ds.t, shortreq.data(), 19, out.data(), 100), KDM_ERR_FORMAT);
    KDM_KVLIST_HDR req{};
    Bytes kb(Kdm_get_keylist_length(&ds.t, &req) + 1);
    EXPECT_EQ(Kdm_get_keylist(&ds.t, &req, kb.data(), ULONG(kb.size())), KDM_ERR_FORMAT);
}

TEST(KdmRefusals, BlockRequests) {
    Dataset ds(8);
    KDM_PUT_COUNTS c;
    ASSERT_GE(ds.put({{"a", "1"}}, &c, 8 * 136), 6);
    const Bytes before = ds.dsd;
    EXPECT_EQ(ds.put({{"b", "2", 3}}, &c), KDM_OP_FAILED);                         // no such operation
    EXPECT_EQ(ds.put({{"b", "2", KDM_OP_INSERT}, {"c", "3"}}, &c), KDM_OP_FAILED); // insert of two
    EXPECT_EQ(ds.put({{"b", "2"}, {"c", "3", 9}}, &c), KDM_OP_FAILED);             // a version in a put
    Bytes past = chunk_bytes(0, 8, {{"b", "2"}});
    past[20] = 90;
    const ULONG id = ds.enter(past, 0);
    UCHAR keep;
    EXPECT_EQ(Kdm_put_kvps(&ds.t, id, 132, &keep, &c), KDM_ERR_FORMAT);
    EXPECT_EQ(ds.dsd, before);
    // A hash id that is a block but not a record's first block.
    ASSERT_GE(ds.put({{"long", std::string(300, 'x')}}, &c), 6);
    auto kl = keylist(ds, true);
    const ULONG free_front = ds.get(KDM_DSD_FREEQ);
    Bytes req = keydata_req({free_front});
    Bytes out(1000);
    EXPECT_EQ(Kdm_get_cm_keydata(&ds.t, req.data(), ULONG(req.size()), out.data(), 1000), KDM_ERR_FORMAT);
    // An answer buffer too small for the records asked.
    Bytes req2 = keydata_req({kl["long"].hid});
    EXPECT_EQ(Kdm_get_cm_keydata(&ds.t, req2.data(), ULONG(req2.size()), out.data(), 100), KDM_ERR_MEM);
    // Removal with a version in an unlocked request is refused before anything is removed.
    Bytes rm = chunk_bytes(KDM_FLAG_REMOVE, 0, {{"a", ""}, {"long", "", 77}});
    LONG n;
    ULONGLONG nb;
    EXPECT_EQ(Kdm_remove_kvps(&ds.t, rm.data(), ULONG(rm.size()), &n, &nb), KDM_OP_FAILED);
    EXPECT_EQ(keylist(ds, true).size(), 2u);
    // A record whose header claims a value longer than the whole table is damaged: refused, nothing set
    // aside for it (a claim of 4 GiB would otherwise be allocated before the chain is walked).
    const ULONG head = KDM_MAGIC_BYTE | 4u << 8, huge = 0xFFFFFF00u;
    bool found = false;
    for (auto& chunk : ds.bufs)
        for (size_t at = 0; at + 12 <= chunk->size(); ++at)
            if (get32(chunk->data() + at) == head && get32(chunk->data() + at + 8) == 300) {
                std::memcpy(chunk->data() + at + 8, &huge, 4);
                found = true;
            }
    ASSERT_TRUE(found);
    EXPECT_EQ(Kdm_get_cm_keydata(&ds.t, req2.data(), ULONG(req2.size()), out.data(), 1000), KDM_ERR_FORMAT);
}

// A stored record whose header claims a length no chain of the table can hold is damage: the reads that
// follow a hash id refuse it before they allocate for it (under a 1 GiB address-space limit, reading
// 3.75 GiB for it would end the process).
TEST(KdmRefusalsDeath, ARecordLongerThanTheTableIsRefusedUnread) {
    Dataset ds(4);
    KDM_PUT_COUNTS c;
    ASSERT_GE(ds.put({{"long", std::string(300, 'x')}}, &c, 8 * 136), 6);
    const ULONG hid = keylist(ds, true).at("long").hid;
    // The record's header in its first block: magic and key length, version, value length 300, the key.
    const Bytes head = {0xA5, 4, 0, 0};
    const Bytes tail = {0x2C, 1, 0, 0, 'l', 'o', 'n', 'g'};
    UCHAR* vallen = nullptr;
    for (auto& b : ds.bufs) // the last match: the put's own bytes come before the blocks made in its room
        for (size_t i = 0; i + 16 <= b->size(); ++i)
            if (std::equal(head.begin(), head.end(), b->data() + i) &&
                std::equal(tail.begin(), tail.end(), b->data() + i + 8))
                vallen = b->data() + i + 8;
    ASSERT_NE(vallen, nullptr);
    vallen[0] = 0;
    vallen[3] = 0xF0;
    EXPECT_EXIT(
        {
            struct rlimit rl;
            getrlimit(RLIMIT_AS, &rl);
            rl.rlim_cur = 1ull << 30;
            setrlimit(RLIMIT_AS, &rl);
            Bytes req = keydata_req({hid});
            Bytes out(1000);
            const int keydata = Kdm_get_cm_keydata(&ds.t, req.data(), ULONG(req.size()), out.data(), 1000);
            _exit(keydata == KDM_ERR_FORMAT ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(KdmTable, ExpandGrowth) {
    EXPECT_EQ(Kdm_expand_delta(2048, 2048 + 3000), 4025u);
    EXPECT_EQ(Kdm_expand_delta(2048, 2048 + 5), 1024u);
    EXPECT_EQ(Kdm_expand_delta(2048, 2048), 1024u);
    Dataset ds(2);
    EXPECT_EQ(Kdm_expand(&ds.t, 2048), 1);
    EXPECT_EQ(ds.t.slots.size(), 3072u);
    EXPECT_EQ(Kdm_expand(&ds.t, KDM_NCHUNKS), KDM_ERR_FORMAT);
}

} // namespace

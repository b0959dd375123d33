// Partitions and partition stores: the store's partition of a key against the client library's rule, how
// a key is found in a store, the store's table size, activation and update ids.
#include "stor_test_util.h"

#include "client/storlib_appid.h"

#include <algorithm>
#include <random>
#include <unordered_map>

#include "util/util_hash.h"

namespace {

using namespace stor_test;

VESK_OBJKEY k256(ULONG app, ULONG o0, ULONG e0, ULONG e1, ULONG e2, ULONG e3) {
    VESK_OBJKEY k = key(app, o0, 0x11, 0x22, 0x33, VESK_OBJKEY_FLAG_EXT_ID);
    k.ext_obj_id.u32_comp[0] = e0;
    k.ext_obj_id.u32_comp[1] = e1;
    k.ext_obj_id.u32_comp[2] = e2;
    k.ext_obj_id.u32_comp[3] = e3;
    return k;
}

TEST(StorPartno, AgreesWithTheClientLibrary) {
    VESK_OBJKEY str = key(9, 0xDEAD, 0xBEEF, 1, 2, VESK_OBJKEY_FLAG_STRING | VESK_OBJKEY_FLAG_EXT_ID);
    str.ext_obj_id.u32_comp[2] = 0x77;
    struct Case {
        const char* what;
        VESK_OBJKEY k;
        bool ignore_appid;
    } cases[] = {
        {"plain", key(5, 1, 2, 3, 4), false},
        {"plain, application ignored", key(5, 1, 2, 3, 4), true},
        {"application space bits do not count", key(0x20000005, 1, 2, 3, 4), false},
        {"pinned", key(5, 700, 9, 9, 9, VESK_OBJKEY_FLAG_PARTNO), false},
        {"pinned with high bits in o0", key(5, 0xABCD0001, 9, 9, 9, VESK_OBJKEY_FLAG_PARTNO), false},
        {"pinned 0xFFFE hashes", key(5, 0xFFFE, 9, 9, 9, VESK_OBJKEY_FLAG_PARTNO), false},
        {"pinned 0xFFFF hashes", key(5, 0xFFFF, 9, 9, 9, VESK_OBJKEY_FLAG_PARTNO), false},
        {"invocation", k256(MGTI_APPID_INVOKE, 1, 0, 1023, 0, 0), false},
        {"256-bit", k256(5, 1, 0xA, 0xB, 0xC, 0xD), false},
        {"256-bit, application ignored", k256(5, 1, 0xA, 0xB, 0xC, 0xD), true},
        {"string key", str, false},
        {"reserved application", key(0x30000001, 8, 0, 0, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stor_ignore_key_appid = c.ignore_appid;
        EXPECT_EQ(Stor_get_partno(&c.k), Vesklib_key_partno(&c.k, c.ignore_appid));
    }
    stor_ignore_key_appid = 0;
    EXPECT_EQ(Stor_get_partno(&cases[3].k), 700u);
    EXPECT_EQ(Stor_get_partno(&cases[7].k), 1023u);
}

// The store has no rule of its own for the store-test application: its keys are hashed as any key of
// application 0 (the client library pins them to the partition in o0).
TEST(StorPartno, StoreTestKeysHashLikeAnyOtherKey) {
    for (ULONG o0 : {0u, 5u, 1023u, 4000u}) {
        VESK_OBJKEY t = key(MGTI_APPID_TEST, o0, 7, 8, 9);
        VESK_OBJKEY plain = key(0, o0, 7, 8, 9);
        EXPECT_EQ(Stor_get_partno(&t), Vesklib_key_partno(&plain, false));
    }
    VESK_OBJKEY pinned = key(MGTI_APPID_TEST, 12, 7, 8, 9, VESK_OBJKEY_FLAG_PARTNO);
    EXPECT_EQ(Stor_get_partno(&pinned), 12u);
}

TEST(StorPartno, AgreesWithTheClientLibraryForRandomKeys) {
    std::mt19937 rng(14);
    for (int i = 0; i < 20000; ++i) {
        VESK_OBJKEY k{};
        k.app_id = rng() & 0x0FFFFFFF;
        k.flags = UCHAR(rng() & VESK_OBJKEY_FLAG_EXT_ID);
        for (auto& w : k.obj_id.u32_comp)
            w = rng();
        for (auto& w : k.ext_obj_id.u32_comp)
            w = rng();
        ASSERT_EQ(Stor_get_partno(&k), Vesklib_key_partno(&k, false)) << i;
    }
}

TEST(StorPartnoDeath, AKeyNamingAPartitionOutOfRangeIsOurFault) {
    VESK_OBJKEY pinned = key(5, 1024, 0, 0, 0, VESK_OBJKEY_FLAG_PARTNO);
    EXPECT_CONSISTENCY_FAILURE(Stor_get_partno(&pinned), "VESKLIB_PARTNO_INVALID");
    VESK_OBJKEY inv = k256(MGTI_APPID_INVOKE, 0, 0, 1024, 0, 0);
    EXPECT_CONSISTENCY_FAILURE(Stor_get_partno(&inv), "VESKLIB_PARTNO_INVALID");
}

TEST(StorStore, KeysMatchOnApplicationObjectIdAndExtendedIdOnly) {
    STOR_STATE* ps = store(40);
    VESK_OBJKEY base = pkey(40, 1);
    ASSERT_TRUE(put(ps, obj(base, 0)));
    VESK_OBJKEY ext = base;
    ext.flags |= VESK_OBJKEY_FLAG_EXT_ID;
    ext.ext_obj_id.u32_comp[1] = 3;
    ASSERT_TRUE(put(ps, obj(ext, 0)));
    Sys_spin_guard g(&ps->st_slock);

    VESK_OBJKEY other_flags = base;
    other_flags.flags |= VESK_OBJKEY_FLAG_STRING;
    other_flags.type_index = 9;
    other_flags.reserved = 3;
    EXPECT_EQ(Stor_find_obj(ps, &other_flags)->phdr->key.flags, base.flags);
    EXPECT_EQ(Stor_find_obj(ps, &ext)->phdr->key.flags, ext.flags);
    VESK_OBJKEY ext_other = ext;
    ext_other.ext_obj_id.u32_comp[1] = 4;
    EXPECT_EQ(Stor_find_obj(ps, &ext_other), nullptr);
    VESK_OBJKEY other_app = base;
    other_app.app_id = 6;
    EXPECT_EQ(Stor_find_obj(ps, &other_app), nullptr);

    // A key that is already there is not entered again.
    STOR_OBJDSC* dup = obj(base, 0);
    EXPECT_EQ(Stor_hash_obj(ps, dup), -1);
    EXPECT_FALSE(Stor_obj_hashed(dup));
    EXPECT_EQ(Stor_free_obj(mgr(), dup), 1);
    EXPECT_EQ(remove(ps, base), 1);
    EXPECT_EQ(remove(ps, ext), 1);
}

// The hash of a key as the store's bucket rule forms it (before the modulo by the table size).
uint32_t rule_hash(const VESK_OBJKEY& k) {
    const uint32_t* o = k.obj_id.u32_comp;
    uint32_t h = Hash_hash(k.app_id ^ o[0], o[1] ^ o[2]);
    if (k.flags & VESK_OBJKEY_FLAG_EXT_ID) {
        const uint32_t* e = k.ext_obj_id.u32_comp;
        h = Hash_hash(h, Hash_hash(e[0] ^ e[3], e[1] ^ e[2]));
    }
    return Hash_hash(h, o[3]);
}

// Two keys of one partition whose hashes are equal (so they share a bucket at every table size): each is
// found as itself, before and after the table grew, and removing one leaves the other. A descriptor given
// back and taken again for another key is found under the new key only.
TEST(StorStore, KeysOfEqualHashAndReusedDescriptors) {
    STOR_MGT_STATE* m = new_manager();
    STOR_STATE* ps = Stor_alloc_store(m, 43, 0, nullptr);
    ASSERT_NE(ps, nullptr);
    std::unordered_map<uint32_t, ULONG> by_hash;
    VESK_OBJKEY a{}, b{};
    bool found = false;
    for (ULONG n = 1; n < (1u << 22) && !found; ++n) {
        VESK_OBJKEY k = pkey(43, n);
        auto [it, fresh] = by_hash.emplace(rule_hash(k), n);
        if (!fresh) {
            a = pkey(43, it->second);
            b = k;
            found = true;
        }
    }
    ASSERT_TRUE(found);
    ASSERT_TRUE(put(ps, obj(a, 0, 8, 0xA0, m)));
    ASSERT_TRUE(put(ps, obj(b, 0, 8, 0xB0, m)));
    auto data0 = [&](const VESK_OBJKEY& k) -> int {
        Sys_spin_guard g(&ps->st_slock);
        STOR_OBJDSC* d = Stor_find_obj(ps, &k);
        if (d == nullptr || !VESK_OBJKEY_IS_EQ(d->phdr->key, k))
            return -1;
        return reinterpret_cast<UCHAR*>(d->phdr)[data_off(d)];
    };
    EXPECT_EQ(data0(a), 0xA0);
    EXPECT_EQ(data0(b), 0xB0);
    const ULONG size0 = ps->hashtablesz;
    for (ULONG i = 0; i < 4 * STOR_MIN_HASHTBLSZ; ++i)
        ASSERT_TRUE(put(ps, obj(pkey(43, 0x40000000 + i), 0, 8, 0, m)));
    EXPECT_GT(ps->hashtablesz, size0);
    EXPECT_EQ(data0(a), 0xA0);
    EXPECT_EQ(data0(b), 0xB0);
    ASSERT_EQ(remove(ps, a), 1);
    EXPECT_EQ(data0(a), -1);
    EXPECT_EQ(data0(b), 0xB0);
    // a's descriptor is the first given back: the next object takes it.
    const VESK_OBJKEY c = pkey(43, 0x50000000);
    ASSERT_TRUE(put(ps, obj(c, 0, 8, 0xC0, m)));
    EXPECT_EQ(data0(a), -1);
    EXPECT_EQ(data0(c), 0xC0);
    for (ULONG i = 0; i < 4 * STOR_MIN_HASHTBLSZ; ++i)
        ASSERT_EQ(remove(ps, pkey(43, 0x40000000 + i)), 1);
    EXPECT_EQ(data0(b), 0xB0);
    EXPECT_EQ(data0(c), 0xC0);
    STOR_OBJDSC* dup = obj(b, 0, 8, 0, m);
    {
        Sys_spin_guard g(&ps->st_slock);
        EXPECT_EQ(Stor_hash_obj(ps, dup), -1); // an equal key is refused
    }
    EXPECT_EQ(Stor_free_obj(m, dup), 1);
}

TEST(StorStore, ActivationAndTableSize) {
    MgtArgs a;
    a.hash_tbl_factor = 3;
    STOR_MGT_STATE* m = new_manager(a);
    STOR_STATE* ps = Stor_alloc_store(m, 17, 0, reinterpret_cast<void*>(0x1234));
    ASSERT_NE(ps, nullptr);
    // The key table starts small and grows with the objects (KeyTableGrowsWithTheObjectsAndShrinks).
    EXPECT_EQ(ps->hashtablesz, STOR_MIN_HASHTBLSZ);
    EXPECT_EQ(ps->ra_state.phash_table, nullptr);
    EXPECT_EQ(ps->store_id, 17u);
    EXPECT_EQ(ps->cookie, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(m->nstor, 1u);
    EXPECT_EQ(Stor_alloc_store(m, 17, 0, nullptr), nullptr);
    EXPECT_EQ(m->nstor, 1u);
    EXPECT_EQ(Stor_get_update_id(ps), 0xFFFFFFFAu);
    EXPECT_EQ(ps->ev_id, 0xFFFFFFF0u);
    EXPECT_FALSE(ps->tmo_enabled);
    Stor_enable_timeouts(ps);
    EXPECT_TRUE(ps->tmo_enabled);
    Stor_disable_timeouts(ps);
    EXPECT_FALSE(ps->tmo_enabled);
}

// A store's key table doubles as objects come, up to the configured size (hash_tbl_factor * 2048), and
// halves as they go, down to its first size; every object is found at every size, and a key that was
// removed is not.
TEST(StorStore, KeyTableGrowsWithTheObjectsAndShrinks) {
    for (UCHAR factor : {UCHAR(1), UCHAR(2)}) {
        SCOPED_TRACE(int(factor));
        MgtArgs a;
        a.hash_tbl_factor = factor;
        STOR_MGT_STATE* m = new_manager(a);
        STOR_STATE* ps = Stor_alloc_store(m, 42, 0, nullptr);
        ASSERT_NE(ps, nullptr);
        const ULONG most = factor * STOR_DEF_HASHTBLSZ, n = 3 * most;
        std::vector<ULONG> sizes;
        auto all_found = [&](ULONG from, ULONG to) {
            Sys_spin_guard g(&ps->st_slock);
            for (ULONG i = from; i < to; ++i) {
                VESK_OBJKEY k = pkey(42, i);
                STOR_OBJDSC* d = Stor_find_obj(ps, &k);
                if (d == nullptr || !VESK_OBJKEY_IS_EQ(d->phdr->key, k))
                    return false;
            }
            return true;
        };
        for (ULONG i = 0; i < n; ++i) {
            ASSERT_TRUE(put(ps, obj(pkey(42, i), 0, 8, 0, m))) << i;
            if (sizes.empty() || sizes.back() != ps->hashtablesz)
                sizes.push_back(ps->hashtablesz);
            EXPECT_LE(ps->hashtablesz, std::max(i + 1, STOR_MIN_HASHTBLSZ));
            EXPECT_GE(ps->hashtablesz, std::min((i + 2) / 2, most)); // at most two objects per bucket
        }
        EXPECT_EQ(ps->hashtablesz, most);
        EXPECT_EQ(ps->nhashed, n);
        for (size_t j = 1; j < sizes.size(); ++j)
            EXPECT_EQ(sizes[j], std::min(sizes[j - 1] * 2, most));
        EXPECT_TRUE(all_found(0, n));
        // Removing all but a few: the table is back near its first size and still finds them.
        for (ULONG i = 0; i < n - 5; ++i)
            ASSERT_EQ(remove(ps, pkey(42, i)), 1) << i;
        EXPECT_EQ(ps->nhashed, 5u);
        EXPECT_EQ(ps->hashtablesz, STOR_MIN_HASHTBLSZ);
        EXPECT_TRUE(all_found(n - 5, n));
        {
            Sys_spin_guard g(&ps->st_slock);
            VESK_OBJKEY gone = pkey(42, 7);
            EXPECT_EQ(Stor_find_obj(ps, &gone), nullptr);
        }
        for (ULONG i = n - 5; i < n; ++i)
            ASSERT_EQ(remove(ps, pkey(42, i)), 1) << i;
        EXPECT_EQ(ps->nhashed, 0u);
    }
}

// A bucket's entries are chained one after the other: an entry taken out from the front, the middle or the
// end of its chain leaves every other entry findable with its own object, at a fixed table size (the store
// holds between half an object and two objects per bucket) and across a resize in either direction.
TEST(StorStore, EntriesLeaveTheirBucketFromAnyPlaceInTheChain) {
    STOR_MGT_STATE* m = new_manager();
    STOR_STATE* ps = Stor_alloc_store(m, 44, 0, nullptr);
    ASSERT_NE(ps, nullptr);
    struct Case {
        const char* what;
        ULONG n;    // objects stored
        ULONG keep; // removed in a shuffled order down to this many
    } cases[] = {
        {"crowded buckets, no resize", 2 * STOR_MIN_HASHTBLSZ, STOR_MIN_HASHTBLSZ / 2 + 1},
        {"grown table, shrunk while removing", 16 * STOR_MIN_HASHTBLSZ, 0},
    };
    std::mt19937 rng(44);
    ULONG base = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ULONG> ids;
        for (ULONG i = 0; i < c.n; ++i) {
            ids.push_back(base + i);
            ASSERT_TRUE(put(ps, obj(pkey(44, base + i), 0, 8, UCHAR(base + i), m)));
        }
        base += c.n;
        std::shuffle(ids.begin(), ids.end(), rng);
        auto check = [&](size_t removed) {
            Sys_spin_guard g(&ps->st_slock);
            EXPECT_EQ(ps->nhashed, ids.size() - removed);
            for (size_t j = 0; j < ids.size(); ++j) {
                VESK_OBJKEY k = pkey(44, ids[j]);
                STOR_OBJDSC* d = Stor_find_obj(ps, &k);
                if (j < removed) {
                    EXPECT_EQ(d, nullptr) << ids[j];
                } else if (d == nullptr || !VESK_OBJKEY_IS_EQ(d->phdr->key, k) ||
                           reinterpret_cast<UCHAR*>(d->phdr)[data_off(d)] != UCHAR(ids[j])) {
                    ADD_FAILURE() << "object " << ids[j] << " lost after " << removed << " removals";
                    return false;
                }
            }
            return true;
        };
        for (size_t r = 0; r + c.keep < ids.size(); ++r) {
            ASSERT_EQ(remove(ps, pkey(44, ids[r])), 1);
            ASSERT_TRUE(check(r + 1));
        }
        for (size_t r = ids.size() - c.keep; r < ids.size(); ++r)
            ASSERT_EQ(remove(ps, pkey(44, ids[r])), 1);
        EXPECT_EQ(ps->nhashed, 0u);
    }
}

TEST(StorStore, UpdateIdsMoveForwardInSerialOrder) {
    STOR_STATE* ps = store(41);
    REPL_UID u = Stor_get_update_id(ps);
    Stor_set_update_id(ps, u);
    EXPECT_EQ(Stor_get_update_id(ps), u);
    Stor_set_update_id(ps, 0xFFFFFFFF);
    Stor_set_update_id(ps, 0);
    EXPECT_EQ(Stor_get_update_id(ps), 0u);
    EXPECT_CONSISTENCY_FAILURE(Stor_set_update_id(ps, 0xFFFFFFFF), "REPL_UID_LE");
}

} // namespace

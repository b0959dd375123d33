// Cached copies: cache stores take copies up to the manager's byte limit and evict the least recently
// looked-up copies first, across all cache stores; copies are looked up, replaced and cleared.
#include "stor_test_util.h"

namespace {

using namespace stor_test;

constexpr ULONG kData = 100;
constexpr ULONG kLen = STOR_HDR_LEN + kData; // each copy's obj_len

STOR_STATE* cache_store(STOR_MGT_STATE* m, ULONG partno) {
    STOR_STATE* ps = Stor_alloc_store(m, partno, 1, nullptr);
    EXPECT_NE(ps, nullptr);
    return ps;
}

bool cached(STOR_STATE* ps, const VESK_OBJKEY& k) {
    STOR_OBJDSC* d = nullptr;
    ULONG len = 0;
    if (Stor_lookup_cache_obj(ps, &d, &len, &k) != 1)
        return false;
    EXPECT_EQ(len, d->obj_len);
    Stor_release_store_obj(ps, d);
    return true;
}

TEST(StorCache, NothingIsCachedWithoutALimitOrOutsideACacheStore) {
    STOR_MGT_STATE* m = mgr(); // cac_max 0
    STOR_STATE* c = cache_store(m, 310);
    STOR_OBJDSC* d = obj(pkey(310, 1), 0, kData);
    EXPECT_EQ(Stor_cache_obj(c, d, next_uid(c)), STOR_ERR_NOT_FOUND);
    EXPECT_EQ(Stor_free_obj(m, d), 1);
}

TEST(StorCache, LeastRecentlyUsedCopiesGoFirstAcrossCacheStores) {
    MgtArgs a;
    a.cac_max = 3 * kLen + kLen / 2; // room for three copies
    STOR_MGT_STATE* m = new_manager(a);
    STOR_STATE* x = cache_store(m, 320);
    STOR_STATE* y = cache_store(m, 321);
    VESK_OBJKEY ka = pkey(320, 1), kb = pkey(320, 2), kc = pkey(321, 3), kd = pkey(321, 4);
    ULONG nobjdsc = m->nobjdsc;
    ASSERT_EQ(Stor_cache_obj(x, obj(ka, STOR_TOUT_SECS(5), kData, 0, m), 1), 1);
    ASSERT_EQ(Stor_cache_obj(x, obj(kb, 0, kData, 0, m), 2), 1);
    ASSERT_EQ(Stor_cache_obj(y, obj(kc, 0, kData, 0, m), 3), 1);
    EXPECT_EQ(m->cac_curmem, 3ull * kLen);
    EXPECT_EQ(x->nobj, 2u);
    EXPECT_EQ(x->nuntimed, 2u);
    STOR_OBJDSC* da = Stor_find_obj(x, &ka);
    ASSERT_NE(da, nullptr);
    EXPECT_EQ(da->phdr->timeout, STOR_INFINITE_TIMEOUT); // copies never time out
    EXPECT_EQ(da->tqindex, STOR_NULL_TQINDEX);

    // a is looked up, so b is the least recently used copy when d needs room.
    EXPECT_TRUE(cached(x, ka));
    ASSERT_EQ(Stor_cache_obj(y, obj(kd, 0, kData, 0, m), 4), 1);
    EXPECT_TRUE(cached(x, ka));
    EXPECT_FALSE(cached(x, kb));
    EXPECT_TRUE(cached(y, kc));
    EXPECT_TRUE(cached(y, kd));
    EXPECT_EQ(m->cac_curmem, 3ull * kLen);

    // A copy larger than the limit is refused without evicting anything.
    STOR_OBJDSC* big = obj(pkey(320, 9), 0, ULONG(a.cac_max), 0, m);
    EXPECT_EQ(Stor_cache_obj(x, big, 5), STOR_ERR_NOT_FOUND);
    EXPECT_EQ(Stor_free_obj(m, big), 1);
    EXPECT_TRUE(cached(y, kc));

    // Caching a key again replaces its copy.
    STOR_OBJDSC* c2 = obj(kc, 0, kData, 7, m);
    ASSERT_EQ(Stor_cache_obj(y, c2, 6), 1);
    EXPECT_EQ(Stor_find_obj(y, &kc), c2);
    EXPECT_EQ(y->nobj, 2u);
    EXPECT_EQ(m->cac_curmem, 3ull * kLen);

    // A copy still held by a reader outlives its removal; the cache's bytes go at once.
    STOR_OBJDSC* held = nullptr;
    ULONG len = 0;
    ASSERT_EQ(Stor_lookup_cache_obj(x, &held, &len, &ka), 1);
    EXPECT_EQ(Stor_uncache_obj_by_key(x, &ka), 1);
    EXPECT_EQ(Stor_uncache_obj_by_key(x, &ka), STOR_ERR_NOT_FOUND);
    EXPECT_EQ(m->cac_curmem, 2ull * kLen);
    EXPECT_EQ(held->status, STOR_ZOMB);
    Stor_release_store_obj(x, held);

    Stor_clear_cache(y, MGTI_ALL_APP_IDS);
    EXPECT_EQ(y->nobj, 0u);
    EXPECT_EQ(m->cac_curmem, 0u);
    EXPECT_TRUE(Queue_empty(&m->cacheq));
    EXPECT_EQ(m->nobjdsc, nobjdsc);
}

// A clear of an application takes its copies and those of its space 0x2, and nothing else.
TEST(StorCache, ClearingAnApplication) {
    MgtArgs a;
    a.cac_max = 10 * kLen;
    STOR_MGT_STATE* m = new_manager(a);
    STOR_STATE* x = cache_store(m, 330);
    for (ULONG app : {5u, 5u | STOR_APPID_SPACE_DEPEND, 6u, 5u | STOR_APPID_SPACE_KSTR})
        ASSERT_EQ(Stor_cache_obj(x, obj(pkey(330, app & 0xFF, app), 0, kData, 0, m), next_uid(x)), 1);
    Stor_clear_cache(x, 5);
    EXPECT_EQ(x->nobj, 2u);
    EXPECT_TRUE(cached(x, pkey(330, 6, 6)));
    EXPECT_TRUE(cached(x, pkey(330, 5, 5u | STOR_APPID_SPACE_KSTR)));
    EXPECT_EQ(m->cac_curmem, 2ull * kLen);
}

} // namespace

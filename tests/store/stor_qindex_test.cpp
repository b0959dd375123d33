// The query hash index inside the store: stored objects entered under their index values, offered to a
// query's match only while stored in a store mastered here and not left out by the partition mask; a
// removal or a clear takes an object out of the index, and a removal while the object's query callback is
// pending keeps its descriptor until the callback is done.
#include "stor_test_util.h"
#include "store/qhash_int.h"

#include <set>

namespace {

using namespace stor_test;

VESK_INDEX_VALUE ival(uint32_t x) {
    VESK_INDEX_VALUE v{};
    v.u32_comp[0] = x;
    return v;
}

// A stored object with index value x at index 0, entered into the manager's index as the store enters it.
STOR_OBJDSC* indexed(STOR_STATE* ps, const VESK_OBJKEY& k, uint32_t x) {
    STOR_MGT_STATE* m = ps->pstormgt;
    STOR_OBJDSC* d = Stor_alloc_obj(m, 0, nullptr, 16, 0, STOR_INDEX_BLOCK_LEN, &k, 0, 0);
    EXPECT_NE(d, nullptr);
    VESK_OBJ_METADATA md{};
    for (USHORT i = 0; i < 8; ++i)
        md.index_spec[i].index = i;
    md.index_spec[0].flags = VESK_INDEX_SPEC_FLAG_SET;
    md.index_spec[0].value = ival(x);
    Stor_set_metadata(m, d, &md);
    EXPECT_TRUE(put(ps, d));
    auto* specs = reinterpret_cast<STOR_OLD_OBJHDR*>(d->phdr)->index_spec;
    Sys_spin_guard g(&ps->st_slock);
    EXPECT_EQ(Qhash_qdsc_enter(&m->qhash, &d->qdsc, d, k.app_id, TRUE, specs, 0, d->slri), 1);
    return d;
}

// A query's visit that records the keys it is offered (object id word 1).
struct Recorder {
    STOR_QRY_VISIT v{STOR_QRY_VISIT_CODE, nullptr, match};
    std::set<ULONG> seen;
    std::function<void(STOR_STATE*, STOR_OBJDSC*)> during;
    static int match(STOR_QRY_VISIT* pv, STOR_STATE* ps, STOR_OBJDSC* d) {
        auto* r = reinterpret_cast<Recorder*>(pv);
        EXPECT_TRUE(Spinlock_set(&ps->st_slock));
        r->seen.insert(d->phdr->key.obj_id.u32_comp[1]);
        if (r->during)
            r->during(ps, d);
        return 1;
    }
};

int query_value(STOR_MGT_STATE* m, Recorder& r, ULONG app, uint32_t x) {
    VESK_INDEX_SPEC s{};
    s.index = 0;
    s.flags = VESK_INDEX_SPEC_FLAG_SET;
    s.value = ival(x);
    return Qhash_query_index(&m->qhash, &r.v, QHASH_MATCH_HASH_CHECK, app, &s, 1, 1);
}

TEST(StorQindex, OnlyStoredObjectsOfMasteredUnmaskedStoresAreOffered) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* master = store(200);
    STOR_STATE* masked = store(201);
    STOR_STATE* replica = store(202);
    Stor_disable_timeouts(replica);
    indexed(master, pkey(200, 1, 40), 7);
    indexed(master, pkey(200, 2, 40), 8);
    indexed(masked, pkey(201, 3, 40), 7);
    indexed(replica, pkey(202, 4, 40), 7);
    ULONG mask[32] = {};
    mask[201 / 32] |= 1u << (201 % 32);
    Recorder r;
    r.v.part_mask = mask;
    ASSERT_EQ(query_value(m, r, 40, 7), 1);
    EXPECT_EQ(r.seen, std::set<ULONG>{1});

    // A removal and a clear take their objects out of the index; nothing is offered afterwards.
    EXPECT_EQ(remove(master, pkey(200, 1, 40)), 1);
    Stor_clear(master, 40, 1);
    Stor_clear(masked, 40, 1);
    Stor_clear(replica, 40, 1);
    Recorder after;
    ASSERT_EQ(Qhash_query_app_id(&m->qhash, &after.v, QHASH_MATCH_APP_ID, 40), 1);
    EXPECT_TRUE(after.seen.empty());
    EXPECT_EQ(Qhash_hkdsc_lookup(&m->qhash.pslres[master->store_id % m->nslr], 40), nullptr);
}

// Another thread removes the object whose callback has been entered but waits for the store lock: the
// callback offers nothing and the descriptor goes back to its pool only after it.
TEST(StorQindex, RemovalDuringAPendingCallbackDefersTheDescriptor) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(203);
    STOR_OBJDSC* d = indexed(ps, pkey(203, 1, 41), 9);
    ULONG nobjdsc = m->nobjdsc;
    Recorder r;
    int rc = 0;
    std::thread q;
    {
        Sys_spin_guard g(&ps->st_slock);
        q = std::thread([&] { rc = query_value(m, r, 41, 9); });
        ASSERT_TRUE(eventually([&] { return __atomic_load_n(&d->qdsc.in_callback, __ATOMIC_ACQUIRE) == 1; }));
        EXPECT_EQ(remove(ps, pkey(203, 1, 41)), 1);
        EXPECT_EQ(d->qhash_busy, 1);
        EXPECT_EQ(d->free_pending, 1);
        EXPECT_EQ(m->nobjdsc, nobjdsc);
    }
    q.join();
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(r.seen.empty());
    EXPECT_EQ(d->status, STOR_OBJ_NULL);
    EXPECT_EQ(d->qhash_busy, 0);
    EXPECT_EQ(m->nobjdsc, nobjdsc - 1);
}

// The match itself removes the object it is offered (under the store lock it holds): the descriptor is
// released once the callback returns.
TEST(StorQindex, RemovalInsideTheMatchIsReleasedAfterIt) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(204);
    STOR_OBJDSC* d = indexed(ps, pkey(204, 1, 42), 3);
    indexed(ps, pkey(204, 2, 42), 3);
    ULONG nobjdsc = m->nobjdsc;
    Recorder r;
    r.during = [&](STOR_STATE* s, STOR_OBJDSC* x) {
        if (x == d) {
            EXPECT_EQ(remove(s, pkey(204, 1, 42)), 1);
            EXPECT_EQ(d->free_pending, 1);
        }
    };
    ASSERT_EQ(query_value(m, r, 42, 3), 1);
    EXPECT_EQ(r.seen, (std::set<ULONG>{1, 2}));
    EXPECT_EQ(d->status, STOR_OBJ_NULL);
    EXPECT_EQ(m->nobjdsc, nobjdsc - 1);
    EXPECT_EQ(remove(ps, pkey(204, 2, 42)), 1);
}

// The object is replaced during its own callback (its new descriptor takes over the index entry, the old
// one leaves the store): the old descriptor stays until the callback is done; the new one is found next.
TEST(StorQindex, ReplacementDuringTheCallbackDefersTheOldDescriptor) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(205);
    VESK_OBJKEY k = pkey(205, 1, 43);
    STOR_OBJDSC* d = indexed(ps, k, 4);
    ULONG nobjdsc = m->nobjdsc;
    STOR_OBJDSC* n = nullptr;
    Recorder r;
    r.during = [&](STOR_STATE* s, STOR_OBJDSC* x) {
        ASSERT_EQ(x, d);
        n = Stor_alloc_obj(m, 0, nullptr, 16, 0, STOR_INDEX_BLOCK_LEN, &k, 0, 0);
        memcpy(reinterpret_cast<STOR_OLD_OBJHDR*>(n->phdr)->index_spec,
               reinterpret_cast<STOR_OLD_OBJHDR*>(d->phdr)->index_spec, STOR_INDEX_BLOCK_LEN);
        auto* specs = reinterpret_cast<STOR_OLD_OBJHDR*>(n->phdr)->index_spec;
        ASSERT_EQ(Qhash_qdsc_update(&m->qhash, &d->qdsc, &n->qdsc, n, 43, TRUE, specs, 0, n->slri), 1);
        EXPECT_EQ(remove(s, k), 1);
        EXPECT_EQ(d->free_pending, 1);
        EXPECT_TRUE(put(s, n));
    };
    ASSERT_EQ(query_value(m, r, 43, 4), 1);
    EXPECT_EQ(r.seen, std::set<ULONG>{1});
    EXPECT_EQ(d->status, STOR_OBJ_NULL);
    EXPECT_EQ(m->nobjdsc, nobjdsc); // the old one went, the new one came
    Recorder again;
    ASSERT_EQ(query_value(m, again, 43, 4), 1);
    EXPECT_EQ(again.seen, std::set<ULONG>{1});
    EXPECT_EQ(remove(ps, k), 1);
}

} // namespace

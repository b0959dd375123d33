// Reads at the master and touches: the answers of the read-flag table, what a read hands out (the stored
// object, or a copy fit to send), and the renewal every read and touch makes (lock, timer, LRU place, the
// answer that tells the caller to touch the replicas).
#include "stor_test_util.h"

namespace {

using namespace stor_test;

constexpr ULONG kMask = 0x80FFFFFFu;

STOR_OBJDSC* stored(STOR_STATE* ps, const VESK_OBJKEY& k, ULONG timeout, ULONG prop_len = 0) {
    STOR_OBJDSC* d = Stor_alloc_obj(mgr(), timeout, nullptr, 100, prop_len, 0, &k, 0, 0);
    EXPECT_NE(d, nullptr);
    EXPECT_TRUE(put(ps, d));
    return d;
}

struct Result {
    int rc;
    STOR_OBJDSC* d;
    ULONG len;
    UCHAR skip;
};

Result read(STOR_STATE* ps, const VESK_OBJKEY& k, ULONG flags = 0, ULONG tkt = 0, bool copy = false,
            UCHAR optimize = 0, REPL_UID uid = 0) {
    Result r{0, nullptr, 0, 0xFF};
    auto fn = copy ? Stor_read_obj_copy : Stor_read_obj;
    r.rc = fn(ps, tkt, 0, optimize, flags, uid, k, &r.d, &r.len, &r.skip, nullptr);
    return r;
}

void drop(STOR_STATE* ps, const Result& r) {
    if (r.d == nullptr)
        return;
    if (r.d->status == ULONG(STOR_COPY))
        Stor_release_obj(ps->pstormgt, r.d);
    else
        Stor_release_store_obj(ps, r.d);
}

// The answers of the read-flag table on objects of each kind; nothing is held after a refusal.
TEST(StorRead, ReadFlagTable) {
    STOR_STATE* ps = store(420);
    VESK_OBJKEY plain = pkey(420, 1), pseudo = pkey(420, 2), local_only = pkey(420, 3);
    STOR_OBJDSC* p = stored(ps, plain, 0, 24);
    STOR_OBJDSC* ph = Stor_alloc_obj(mgr(), 0, nullptr, 10, 0, 0, &pseudo, 0, 0);
    ph->phdr->req_param = STOR_UPD_PSEUDO;
    ASSERT_TRUE(put(ps, ph));
    STOR_OBJDSC* lo = stored(ps, local_only, 0);
    lo->phdr->coh_policy = 3;
    struct Case {
        const char* what;
        VESK_OBJKEY key;
        ULONG flags, tkt;
        int rc;
        ULONG len;  // of what is handed out; 0 none
        bool built; // an object built for the read, not the stored object
    } cases[] = {
        {"plain read: data without properties", plain, 0, 0, 1, p->obj_len - 24, false},
        {"for a remote store: with properties", plain, STOR_RD_FOR_REMOTE, 0, 1, p->obj_len, false},
        {"missing key", pkey(420, 9), 0, 0, -203, 0, false},
        {"pseudo object", pseudo, 0, 0, -208, 0, false},
        {"local-only object for a remote store", local_only, STOR_RD_FOR_REMOTE, 0, -203, 0, false},
        {"local-only object read here", local_only, 0, 0, 1, lo->obj_len, false},
        {"metadata read", plain, STOR_RD_METADATA, 0, 1, STOR_HDR_LEN + sizeof(VESK_OBJ_METADATA), true},
        {"queue read of an object that is no queue", plain, STOR_RD_QUEUE, 0, -201, 0, false},
        {"data-set key list", plain, STOR_RD_DS_KEYLIST, 0, -201, 0, false},
        {"per-partition query", plain, STOR_RD_PART_QUERY, 0, 1, 3000, true},
        {"properties read (app nibble 9)", pkey(420, 1, 0x90000005), 0, 0, 1, STOR_HDR_LEN + 24, true},
        {"properties of an object without them", pkey(420, 3, 0x90000005), 0, 0, -203, 0, false},
        {"invocation context of an object without one", plain, STOR_RD_INVCON, 0, -203, 0, false},
        {"key string of an object without one", pkey(420, 1, 0x50000005), 0, 0, -203, 0, false},
        {"unlock ticket", plain, 0, tkt(7, 1, 2), -201, 0, false},
        {"locking read", plain, 0, tkt(7, 1, 1), int(tkt(7, 1, 1) & kMask), p->obj_len - 24, false},
        {"locking read under another ticket", plain, 0, tkt(8, 1, 1), -202, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ULONG refs = p->ref_count;
        Result r = read(ps, c.key, c.flags, c.tkt);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.len, c.len);
        EXPECT_EQ(r.d != nullptr, c.len != 0);
        if (r.d != nullptr && c.built) {
            EXPECT_EQ(r.d->ref_count, 1); // the caller's own
        } else if (r.d != nullptr) {
            EXPECT_EQ(r.d->ref_count, 2); // the stored object itself, with the reader's reference
        }
        if (c.built && r.d != nullptr)
            Stor_release_obj(ps->pstormgt, r.d);
        else
            drop(ps, r);
        EXPECT_EQ(p->ref_count, LONG(refs));
    }
    EXPECT_TRUE(p->xt->is_locked);

    // An optimized read of the version the requester holds hands out nothing; of another, the object.
    Result same = read(ps, plain, 0, 0, false, 1, p->update_id);
    EXPECT_EQ(same.rc, 1);
    EXPECT_EQ(same.d, nullptr);
    EXPECT_EQ(same.len, 0u);
    Result other = read(ps, plain, 0, 0, false, 1, p->update_id - 1);
    EXPECT_EQ(other.d, p);
    drop(ps, other);
    for (const VESK_OBJKEY& k : {plain, pseudo, local_only})
        EXPECT_EQ(remove(ps, k), 1);
}

// A read to be sent hands out the stored object while only the store holds it, and a copy otherwise: a new
// block with the same bytes, version and settings, status copy and one reference of its own.
TEST(StorRead, CopyHandsOutTheStoredObjectOnlyWhenAlone) {
    STOR_STATE* ps = store(421);
    VESK_OBJKEY k = pkey(421, 1);
    STOR_OBJDSC* d = Stor_alloc_obj(mgr(), STOR_TOUT_SECS(40), nullptr, 100, 0, 0, &k, 0, 0);
    for (UCHAR i = 0; i < 100; ++i)
        stor_obj_write(d, Stor_hdr_len(d->phdr) + i, &i, 1);
    Stor_set_obj_params(d, 0, 1, 1, 0, nullptr, nullptr);
    ASSERT_TRUE(put(ps, d));
    ASSERT_EQ(d->ref_count, 1);
    Result first = read(ps, k, 0, 0, true);
    ASSERT_EQ(first.rc, 1);
    EXPECT_EQ(first.d, d);
    EXPECT_EQ(d->ref_count, 2);
    Result second = read(ps, k, 0, 0, true);
    ASSERT_EQ(second.rc, 1);
    ASSERT_NE(second.d, d);
    EXPECT_EQ(second.d->status, ULONG(STOR_COPY));
    EXPECT_EQ(second.d->ref_count, 1);
    EXPECT_EQ(second.d->update_id, d->update_id);
    EXPECT_EQ(second.len, second.d->obj_len);
    EXPECT_EQ(second.d->phdr->allow_upd, 1);
    EXPECT_EQ(second.d->phdr->timeout, d->phdr->timeout);
    std::vector<UCHAR> a(100), b(100);
    stor_obj_read(d, Stor_hdr_len(d->phdr), a.data(), 100);
    stor_obj_read(second.d, Stor_hdr_len(second.d->phdr), b.data(), 100);
    EXPECT_EQ(a, b);
    drop(ps, second);
    drop(ps, first);
    EXPECT_EQ(d->ref_count, 1);
    EXPECT_EQ(remove(ps, k), 1);
}

// The touch answer: a sliding-timeout object is touched at the replicas on the first read and then every
// 49th (50 reads: reads 1 and 50); a read that keeps the timer (0x200) never asks, a locking read always.
TEST(StorRead, ReplicasAreTouchedOnTheFirstAndEvery49thRead) {
    STOR_STATE* ps = store(422);
    VESK_OBJKEY k = pkey(422, 1);
    STOR_OBJDSC* d = stored(ps, k, STOR_TOUT_SECS(60));
    std::vector<int> touched;
    for (int i = 1; i <= 50; ++i) {
        Result r = read(ps, k);
        ASSERT_EQ(r.rc, 1);
        if (r.skip == 0)
            touched.push_back(i);
        drop(ps, r);
    }
    EXPECT_EQ(touched, (std::vector<int>{1, 50}));
    ASSERT_EQ(Stor_clear_touch_pending(ps, &k), 1);
    EXPECT_EQ(read(ps, k, STOR_RD_NO_RESTART).skip, 1); // keeps the timer: no touch even after a clear
    Result lr = read(ps, k, STOR_RD_NO_RESTART, tkt(2, 1, 1));
    EXPECT_EQ(lr.skip, 0);
    drop(ps, lr);
    EXPECT_TRUE(d->touched);
    EXPECT_EQ(remove(ps, k), 1);
}

// A read restarts a sliding timeout and makes the object the most recently used; an absolute timeout and a
// read with 0x200 leave the timer alone.
TEST(StorRead, ReadsRenewSlidingTimeoutsAndTheLruPlace) {
    STOR_STATE* ps = store(423);
    VESK_OBJKEY a = pkey(423, 1), b = pkey(423, 2), c = pkey(423, 3);
    STOR_OBJDSC* da = stored(ps, a, STOR_TOUT_SECS(2));
    STOR_OBJDSC* db = stored(ps, b, STOR_TOUT_SECS(2));
    db->phdr->absolute_tout = STOR_TIMEOUT_ABSOLUTE;
    STOR_OBJDSC* dc = stored(ps, c, STOR_TOUT_SECS(2));
    ticks(5);
    LONGLONG ea = da->epoch, eb = db->epoch, ec = dc->epoch;
    for (const VESK_OBJKEY& k : {a, b})
        drop(ps, read(ps, k));
    drop(ps, read(ps, c, STOR_RD_NO_RESTART));
    EXPECT_GT(da->epoch, ea);
    EXPECT_EQ(db->epoch, eb);
    EXPECT_EQ(dc->epoch, ec);
    EXPECT_EQ(STOR_DSC_OF(Queue_rear(&ps->lruq), ulink), dc);
    for (const VESK_OBJKEY& k : {a, b, c})
        EXPECT_EQ(remove(ps, k), 1);
}

// Touches at a replica: -203 for a missing key, -202 under another lock, the lock of a locking touch, the
// accessed mark unless 0x1000000, and the deactivation of a dependency record named with key flag 0x4.
TEST(StorRead, TouchesRenewLikeReads) {
    STOR_STATE* ps = store(424);
    VESK_OBJKEY k = pkey(424, 1);
    STOR_OBJDSC* d = stored(ps, k, STOR_TOUT_SECS(30));
    EXPECT_EQ(Stor_touch_obj(ps, 0, 0, 0, nullptr, pkey(424, 9)), -203);
    EXPECT_EQ(Stor_touch_obj(ps, 0, 0, STOR_RD_NOT_ACCESSED, nullptr, k), 1);
    EXPECT_FALSE(d->touched);
    ULONG t = tkt(3, 1, 1);
    EXPECT_EQ(Stor_touch_obj(ps, t, 0, 0, nullptr, k), 1);
    EXPECT_TRUE(d->touched);
    EXPECT_TRUE(d->xt->is_locked);
    EXPECT_EQ(d->lock_tkt, t & kMask);
    EXPECT_EQ(Stor_touch_obj(ps, tkt(4, 1, 1), 0, 0, nullptr, k), -202);

    VESK_OBJKEY child = pkey(424, 2);
    ASSERT_EQ(Stor_depend_add(ps, next_uid(ps), &k, &child), 1);
    VESK_OBJKEY dep = stor_key_in_space(k, STOR_APPID_SPACE_DEPEND);
    STOR_OBJDSC* rec = Stor_find_obj(ps, &dep);
    ASSERT_NE(rec, nullptr);
    auto active = [&] {
        STOR_DEPHDR h;
        stor_obj_read(rec, STOR_OLD_HDR_LEN, &h, sizeof h);
        return h.active;
    };
    EXPECT_EQ(active(), 1);
    EXPECT_EQ(Stor_touch_obj(ps, 0, 0, 0, nullptr, dep), 1);
    EXPECT_EQ(active(), 1);
    VESK_OBJKEY dep4 = dep;
    dep4.flags |= 0x4;
    EXPECT_EQ(Stor_touch_obj(ps, 0, 0, 0, nullptr, dep4), 1);
    EXPECT_EQ(active(), 0);
    EXPECT_EQ(remove(ps, k), 1);
    EXPECT_EQ(remove(ps, dep), 1);
}

// Lookups without a request: the stored object and its length without a reference, and an evaluation run
// over the object's data under the store lock.
TEST(StorRead, LookupAndEvaluation) {
    STOR_STATE* ps = store(425);
    VESK_OBJKEY k = pkey(425, 1), missing = pkey(425, 2);
    STOR_OBJDSC* d = stored(ps, k, 0);
    for (UCHAR i = 0; i < 100; ++i)
        stor_obj_write(d, Stor_hdr_len(d->phdr) + i, &i, 1);
    STOR_OBJDSC* found = nullptr;
    ULONG len = 0;
    EXPECT_EQ(Stor_lookup_obj(ps, &found, &len, &k), 1);
    EXPECT_EQ(found, d);
    EXPECT_EQ(len, d->obj_len);
    EXPECT_EQ(d->ref_count, 1);
    EXPECT_EQ(Stor_lookup_obj(ps, &found, &len, &missing), -201);

    // The callback sums the data bytes from the offset its parameters name.
    auto sum = [](void* pres, ULONG* pres_len, const void* pdata, ULONG data_len, const void* pparams,
                  ULONG params_len) -> int {
        EXPECT_EQ(params_len, sizeof(ULONG));
        ULONG from = *static_cast<const ULONG*>(pparams), total = 0;
        for (ULONG i = from; i < data_len; ++i)
            total += static_cast<const UCHAR*>(pdata)[i];
        *static_cast<ULONG*>(pres) = total;
        *pres_len = sizeof total;
        return 7;
    };
    ULONG from = 90, result = 0, result_len = 0;
    EXPECT_EQ(Stor_eval_object(ps, sum, &result, &result_len, &from, sizeof from, &k), 7);
    EXPECT_EQ(result, 90u + 91 + 92 + 93 + 94 + 95 + 96 + 97 + 98 + 99);
    EXPECT_EQ(result_len, sizeof result);
    EXPECT_EQ(Stor_eval_object(ps, sum, &result, &result_len, &from, sizeof from, &missing), -203);
    EXPECT_EQ(remove(ps, k), 1);
}

} // namespace

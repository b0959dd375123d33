// The receiving end of a state transfer and the release of a store: received objects become stored in the
// sender's update order with the sender's update ids, timers, locks and LRU order; an abandoned transfer
// leaves nothing behind; a released store holds nothing and can be allocated again.
#include "stor_test_util.h"

namespace {

using namespace stor_test;

// A received state object as the request service records it from the state message.
struct Sent {
    ULONG n;
    REPL_UID uid;
    ULONG lru; // place in the sender's LRU order
    ULONGLONG timer;
    ULONG tkt;
};

STOR_OBJDSC* receive(STOR_STATE* ps, ULONG part, const Sent& s, ULONG upd_index, ULONG total) {
    STOR_OBJDSC* d = obj(pkey(part, s.n), s.timer != 0 ? STOR_TOUT_SECS(100) : 0, 50, UCHAR(s.n));
    d->update_id = s.uid;
    d->access_id = s.lru;
    d->epoch = LONGLONG(s.timer);
    d->lock_tkt = s.tkt;
    Stor_state_recv_setup(ps, d, upd_index, total, 1);
    return d;
}

std::vector<ULONG> lru_order(STOR_STATE* ps) {
    std::vector<ULONG> r;
    for (LINK* l = Queue_front(&ps->lruq); l != nullptr; l = Queue_next(&ps->lruq, l))
        r.push_back(STOR_DSC_OF(l, ulink)->phdr->key.obj_id.u32_comp[1]);
    return r;
}

std::vector<REPL_UID> update_order(STOR_STATE* ps) {
    std::vector<REPL_UID> r;
    for (LINK* l = Queue_front(&ps->updq); l != nullptr; l = Queue_next(&ps->updq, l))
        r.push_back(STOR_DSC_OF(l, link)->update_id);
    return r;
}

// Three objects with update ids 7, 9 and 12 leave the store at 12, in the sender's update and LRU orders,
// each with its remaining timeout, expiry and lock.
TEST(StorState, CompletedTransferTakesTheSendersOrders) {
    STOR_STATE* ps = store(440);
    Stor_disable_timeouts(ps);
    ULONG lock = tkt(9, 3, 1);
    Sent sent[] = {
        {1, 7, 2, Stor_pack_timer_state(2, 5, 22, 0xFFFF), 0},
        {2, 9, 0, Stor_pack_timer_state(23, STOR_EXP_TIMEOUT, 22, 0xFFFF), 0},
        {3, 12, 1, 0, lock},
    };
    std::vector<STOR_OBJDSC*> ds;
    for (ULONG i = 0; i < 3; ++i)
        ds.push_back(receive(ps, 440, sent[i], i, 3));
    EXPECT_EQ(ps->nobj, 0u); // nothing is stored before the transfer ends
    EXPECT_EQ(Stor_state_recv_cleanup(ps, 1), 12u);
    EXPECT_EQ(Stor_get_update_id(ps), 12u);
    EXPECT_EQ(ps->nobj, 3u);
    EXPECT_EQ(update_order(ps), (std::vector<REPL_UID>{7, 9, 12}));
    EXPECT_EQ(lru_order(ps), (std::vector<ULONG>{2, 3, 1}));
    EXPECT_LT(ds[0]->tqindex, ULONG(STOR_DEF_NTIMERQ)); // on the wheel with its 5 s left
    EXPECT_LE(ds[0]->timeout, 5u);
    EXPECT_EQ(ds[1]->tqindex, ULONG(STOR_EXPIRED_TQINDEX));
    EXPECT_EQ(ds[1]->exp_code, ULONG(STOR_EXP_TIMEOUT));
    EXPECT_TRUE(ds[2]->xt->is_locked);
    EXPECT_EQ(ds[2]->lock_tkt, lock & 0x80FFFFFFu);
    for (STOR_OBJDSC* d : ds)
        EXPECT_EQ(d->ref_count, 1);
    EXPECT_EQ(ps->pplist_lru, nullptr);
    EXPECT_EQ(ps->nstor_objs, 0u);
    Stor_enable_timeouts(ps);
    for (ULONG n = 1; n <= 3; ++n)
        EXPECT_EQ(remove(ps, pkey(440, n)), 1);
}

// Five objects announced, four arrived: the four are stored; an abandoned transfer frees what it received.
TEST(StorState, ShortAndAbandonedTransfers) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(441);
    Stor_disable_timeouts(ps);
    ULONG nobjdsc = m->nobjdsc;
    ULONGLONG cur = m->cur_mem;
    for (ULONG i = 0; i < 4; ++i)
        receive(ps, 441, Sent{i + 1, 20 + i, 3 - i, 0, 0}, i, 5);
    EXPECT_EQ(Stor_state_recv_cleanup(ps, 1), 23u);
    EXPECT_EQ(ps->nobj, 4u);
    EXPECT_EQ(lru_order(ps), (std::vector<ULONG>{4, 3, 2, 1}));

    STOR_STATE* ps2 = store(442);
    Stor_disable_timeouts(ps2);
    REPL_UID uid = ps2->update_id;
    for (ULONG i = 0; i < 2; ++i)
        receive(ps2, 442, Sent{i + 1, 40 + i, i, 0, 0}, i, 3);
    EXPECT_EQ(Stor_state_recv_cleanup(ps2, 0), uid);
    EXPECT_EQ(ps2->nobj, 0u);
    EXPECT_EQ(ps2->nstor_objs, 0u);
    Stor_enable_timeouts(ps);
    Stor_enable_timeouts(ps2);
    for (ULONG n = 1; n <= 4; ++n)
        EXPECT_EQ(remove(ps, pkey(441, n)), 1);
    EXPECT_EQ(m->nobjdsc, nobjdsc);
    EXPECT_EQ(m->cur_mem, cur);
}

// A released store holds nothing: its objects, companions and locks are gone with their memory, it is no
// longer in use, and it can be allocated again.
TEST(StorState, FreeStoreReleasesEverything) {
    STOR_MGT_STATE* m = mgr();
    ULONG nobjdsc = m->nobjdsc, nstor = m->nstor;
    ULONGLONG cur = m->cur_mem;
    STOR_STATE* ps = store(443);
    ASSERT_TRUE(put(ps, obj(pkey(443, 1), STOR_TOUT_SECS(30))));
    STOR_OBJDSC* wb = obj(pkey(443, 2), STOR_TOUT_SECS(30));
    wb->phdr->obj_flags |= STOR_OBJFLAGS_WRITEBEH;
    wb->phdr->bs_timeout = 4;
    ASSERT_TRUE(put(ps, wb));
    ASSERT_TRUE(put(ps, obj(pkey(443, 3, 0x30000001), 0)));
    VESK_OBJKEY k1 = pkey(443, 1);
    ASSERT_GT(Stor_lock_obj(ps, next_uid(ps), tkt(1, 1, 1), 0, &k1), 0);
    Stor_free_store(ps);
    EXPECT_FALSE(ps->in_use);
    EXPECT_EQ(ps->nobj, 0u);
    EXPECT_EQ(m->nstor, nstor);
    EXPECT_EQ(m->nobjdsc, nobjdsc);
    EXPECT_EQ(m->cur_mem, cur);
    EXPECT_EQ(Queue_count(&m->pslres[0].lockq), 0u);
    ticks(60); // nothing of the store is left on any timer
    EXPECT_EQ(store(443), ps);
    EXPECT_EQ(Stor_find_obj(ps, &k1), nullptr);
    EXPECT_TRUE(put(ps, obj(k1, 0)));
    EXPECT_EQ(remove(ps, k1), 1);
}

} // namespace

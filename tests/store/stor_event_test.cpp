// The partition's event ring: event ids with and without a ring, the ring's start, wrap and overflow, and a
// ring kept in received frames.
#include "stor_test_util.h"

#include "peer/prot.h"

namespace {

using namespace stor_test;

struct RingView {
    STOR_EV_BUF* ring; // a copy read out of the object
    explicit RingView(STOR_OBJDSC* d) : ring(new STOR_EV_BUF) {
        stor_obj_read(d, Stor_hdr_len(d->phdr), ring, sizeof *ring);
    }
    ~RingView() { delete ring; }
};

// A ring object as a client creates it: the create sets it up (code, both indexes 0, the store's event id).
STOR_OBJDSC* new_ring(STOR_STATE* ps) {
    VESK_OBJKEY k = Stor_evbuf_key(ps->store_id);
    STOR_OBJDSC* d = Stor_alloc_obj(mgr(), 0, nullptr, sizeof(STOR_EV_BUF), 0, 0, &k, 0, 0);
    ULONG junk = 0xDEADBEEF;
    stor_obj_write(d, Stor_hdr_len(d->phdr), &junk, sizeof junk);
    EXPECT_TRUE(put(ps, d));
    RingView v(d);
    EXPECT_EQ(v.ring->code, STOR_EVBUF_CODE);
    EXPECT_EQ(v.ring->ev_id, ps->ev_id);
    EXPECT_EQ(v.ring->ev_puti, 0u);
    return d;
}

struct Tracking {
    Tracking() { mgr()->track_events = 1; }
    ~Tracking() { mgr()->track_events = 0; }
};

TEST(StorEvent, IdsCountPerStoreUntilTheRingExists) {
    STOR_STATE* ps = store(100);
    Tracking on;
    EXPECT_EQ(ps->ev_id, 0xFFFFFFF0u);
    for (ULONG i = 1; i <= 3; ++i) {
        ASSERT_TRUE(put(ps, obj(pkey(100, i), 0))); // a creation
        EXPECT_EQ(remove(ps, pkey(100, i)), 1);     // and a removal
    }
    EXPECT_EQ(ps->ev_id, 0xFFFFFFF6u);

    // Reserved applications never reach the ring and change no id.
    VESK_OBJKEY sys = pkey(100, 9, 0x30000001);
    Stor_track_event(ps, STOR_EVTYPE_CREATED, 1, &sys);
    EXPECT_EQ(ps->ev_id, 0xFFFFFFF6u);

    STOR_OBJDSC* d = new_ring(ps);
    VESK_OBJKEY k = pkey(100, 4);
    Stor_track_event(ps, STOR_EVTYPE_CREATED, 77, &k);
    Stor_track_event(ps, STOR_EVTYPE_REMOVED, 78, &sys);
    EXPECT_EQ(ps->ev_id, 0xFFFFFFF6u); // the ring counts now
    RingView v(d);
    EXPECT_EQ(v.ring->ev_id, 0xFFFFFFF7u);
    EXPECT_EQ(v.ring->ev_puti, 1u);
    EXPECT_EQ(v.ring->ev_takei, 0u);
    EXPECT_EQ(v.ring->entry[0].ev_id, 0xFFFFFFF7u);
    EXPECT_EQ(v.ring->entry[0].type, STOR_EVTYPE_CREATED);
    EXPECT_EQ(v.ring->entry[0].update_id, 77u);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(v.ring->entry[0].key, k));
    EXPECT_EQ(ps->evbuf_dsc, d);
    EXPECT_EQ(remove(ps, Stor_evbuf_key(100)), 1);
    EXPECT_EQ(ps->evbuf_dsc, nullptr);
}

TEST(StorEvent, TheRingHolds999EventsAndIdsSkipZero) {
    STOR_STATE* ps = store(101);
    Tracking on;
    ps->ev_id = 0xFFFFFFFE;
    STOR_OBJDSC* d = new_ring(ps);
    VESK_OBJKEY k = pkey(101, 1);
    Stor_track_event(ps, STOR_EVTYPE_UPDATED, 1, &k);
    Stor_track_event(ps, STOR_EVTYPE_UPDATED, 2, &k);
    {
        RingView v(d);
        EXPECT_EQ(v.ring->entry[0].ev_id, 0xFFFFFFFFu);
        EXPECT_EQ(v.ring->entry[1].ev_id, 1u);
    }
    for (ULONG i = 3; i <= 999; ++i)
        Stor_track_event(ps, STOR_EVTYPE_UPDATED, i, &k);
    {
        RingView v(d);
        EXPECT_EQ(v.ring->ev_puti, 999u);
        EXPECT_EQ(v.ring->ev_takei, 0u);
    }
    Stor_track_event(ps, STOR_EVTYPE_UPDATED, 1000, &k); // the 1000th drops the oldest
    RingView v(d);
    EXPECT_EQ(v.ring->ev_puti, 0u);
    EXPECT_EQ(v.ring->ev_takei, 1u);
    EXPECT_EQ(v.ring->entry[999].update_id, 1000u);
    EXPECT_EQ(v.ring->ev_id, 999u);
    EXPECT_EQ(remove(ps, Stor_evbuf_key(101)), 1);
}

// A ring replicated from another host stays in the frames it arrived in; entries are written through them.
TEST(StorEvent, RingInReceivedFrames) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(102);
    Tracking on;
    ULONG msg_len = STOR_OLD_HDR_LEN + sizeof(STOR_EV_BUF);
    PROT_RCVMSG* chain = Prot_alloc_rcvmsg_list(m->pprot, msg_len - sizeof(PROT_MSGHDR));
    ASSERT_NE(chain, nullptr);
    auto* phdr = reinterpret_cast<STOR_OBJHDR*>(&chain->prot_hdr);
    VESK_OBJKEY rk = Stor_evbuf_key(102);
    STOR_OBJDSC* d = Stor_alloc_objref(m, 0, phdr, msg_len, 0, &rk);
    ASSERT_NE(d, nullptr);
    STOR_EV_BUF head{};
    head.code = STOR_EVBUF_CODE;
    head.ev_id = 40;
    head.ev_puti = head.ev_takei = 37; // entry 37 straddles the end of the first frame
    ASSERT_TRUE(put(ps, d));
    stor_obj_write(d, STOR_OLD_HDR_LEN, &head, offsetof(STOR_EV_BUF, entry)); // a ring already in use
    ULONG entry_off = STOR_OLD_HDR_LEN + offsetof(STOR_EV_BUF, entry) + 37 * sizeof(STOR_EV_ENTRY);
    EXPECT_LT(entry_off, 3000u);
    EXPECT_GT(entry_off + sizeof(STOR_EV_ENTRY), 3000u);

    VESK_OBJKEY k = pkey(102, 5);
    Stor_track_event(ps, STOR_EVTYPE_CREATED, 9, &k);
    RingView v(d);
    EXPECT_EQ(v.ring->ev_id, 41u);
    EXPECT_EQ(v.ring->ev_puti, 38u);
    EXPECT_EQ(v.ring->entry[37].ev_id, 41u);
    EXPECT_EQ(v.ring->entry[37].update_id, 9u);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(v.ring->entry[37].key, k));
    Prot_check_rcvmsg_list(chain); // the chain is intact
    EXPECT_EQ(remove(ps, rk), 1);
}

} // namespace

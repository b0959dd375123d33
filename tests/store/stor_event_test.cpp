// The partition's event ring: event ids with and without a ring, the ring's start, wrap and overflow, and a
// ring kept in received frames.
#include "stor_test_util.h"

#include "peer/prot.h"

#include <cstring>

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

// ---- event retrieval

// A client's event request: n notification requests, then room for the reply.
struct EvRequest {
    std::vector<UCHAR> buf;
    explicit EvRequest(const std::vector<STOR_EV_NOTIF_REQ>& reqs, ULONG last_id)
        : buf(Stor_ev_buflen(ULONG(reqs.size()))) {
        STOR_EV_REQ_HDR h{ULONG(reqs.size()), last_id};
        memcpy(buf.data(), &h, sizeof h);
        memcpy(buf.data() + sizeof h, reqs.data(), reqs.size() * sizeof(STOR_EV_NOTIF_REQ));
    }
    STOR_EV_RPY_HDR* reply() {
        return reinterpret_cast<STOR_EV_RPY_HDR*>(buf.data() + buf.size() -
                                                  STOR_DEF_NUMSEVDESCR * sizeof(STOR_EV_RPY_ENTRY) -
                                                  sizeof(STOR_EV_RPY_HDR));
    }
    STOR_EV_RPY_ENTRY& entry(ULONG i) { return reinterpret_cast<STOR_EV_RPY_ENTRY*>(reply() + 1)[i]; }
};

STOR_EV_NOTIF_REQ notif(UCHAR scope, UCHAR kinds, ULONG handle, const VESK_OBJKEY& k) {
    STOR_EV_NOTIF_REQ r{};
    r.scope = scope;
    r.kinds = kinds;
    r.handle = handle;
    r.key = k;
    return r;
}

// Refusals first: a buffer one byte short, a replica store, a store without its ring; then an empty ring.
TEST(StorEvent, RetrievalRefusals) {
    STOR_STATE* ps = store(103);
    Tracking on;
    EvRequest rq({notif(1, 0xFF, 1, pkey(103, 1))}, 0);
    ULONG flags = 0;
    EXPECT_EQ(Stor_get_events(ps, rq.buf.data(), ULONG(rq.buf.size() - 1), &flags), -201);
    EXPECT_EQ(Stor_get_events(ps, rq.buf.data(), ULONG(rq.buf.size()), &flags), -203);
    STOR_OBJDSC* d = new_ring(ps);
    Stor_disable_timeouts(ps);
    EXPECT_EQ(Stor_get_events(ps, rq.buf.data(), ULONG(rq.buf.size()), &flags), -201);
    Stor_enable_timeouts(ps);
    EXPECT_EQ(Stor_get_events(ps, rq.buf.data(), ULONG(rq.buf.size()), &flags), 1);
    EXPECT_EQ(rq.reply()->nentries, 0u);
    RingView v(d);
    EXPECT_EQ(rq.reply()->last_id, v.ring->ev_id);
    EXPECT_EQ(remove(ps, Stor_evbuf_key(103)), 1);
}

// Which requests match an entry: the kinds, then the application (scopes 1 and 2) or the whole key (3);
// region events carry their region's application id.
TEST(StorEvent, RetrievalMatchesByKindAppAndKey) {
    STOR_STATE* ps = store(104);
    Tracking on;
    new_ring(ps);
    VESK_OBJKEY k1 = pkey(104, 1), k2 = pkey(104, 2), other_app = pkey(104, 3, 6);
    VESK_OBJKEY region = pkey(104, 4, 5);
    region.obj_id.u32_comp[3] = 0x1234;
    Stor_track_event(ps, STOR_EVTYPE_CREATED, 11, &k1);
    Stor_track_event(ps, STOR_EVTYPE_UPDATED, 12, &k2);
    Stor_track_event(ps, STOR_EVTYPE_REMOVED, 13, &other_app);
    Stor_track_event(ps, 8, 14, &region);
    EvRequest rq({notif(1, STOR_EVTYPE_CREATED | STOR_EVTYPE_UPDATED | 8, 100, pkey(0, 0, 5)),
                  notif(3, 0xFF, 200, k2), notif(2, STOR_EVTYPE_CREATED, 300, pkey(0, 0, 6)),
                  notif(0, 0xFF, 400, k1), notif(4, 0xFF, 500, k1)},
                 0);
    ULONG flags = 0;
    ASSERT_EQ(Stor_get_events(ps, rq.buf.data(), ULONG(rq.buf.size()), &flags), 1);
    struct Want {
        ULONG handle, uid, region;
    } want[] = {{100, 11, 0}, {100, 12, 0}, {200, 12, 0}, {100, 14, 0x1234}};
    ASSERT_EQ(rq.reply()->nentries, 4u);
    for (ULONG i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rq.entry(i).handle, want[i].handle);
        EXPECT_EQ(rq.entry(i).update_id, want[i].uid);
        EXPECT_EQ(rq.entry(i).region, want[i].region);
    }
    EXPECT_EQ(flags & STOR_EV_MORE, 0u);
    EXPECT_EQ(remove(ps, Stor_evbuf_key(104)), 1);
}

// 600 events that match two requests each make 1200 reply entries: 1000 with the more flag and the id of
// the last event fully delivered, then the other 200; a client behind the ring gets 5.
TEST(StorEvent, RetrievalInPagesAndLostEvents) {
    STOR_STATE* ps = store(105);
    Tracking on;
    ps->ev_id = 1000; // ids that do not wrap past 0 in this test
    STOR_OBJDSC* ring = new_ring(ps);
    VESK_OBJKEY k = pkey(105, 1);
    ULONG first = RingView(ring).ring->ev_id + 1;
    for (ULONG i = 1; i <= 600; ++i)
        Stor_track_event(ps, STOR_EVTYPE_UPDATED, i, &k);
    std::vector<STOR_EV_NOTIF_REQ> two = {notif(1, 0xFF, 1, pkey(0, 0, 5)), notif(3, 0xFF, 2, k)};
    EvRequest a(two, 0);
    ULONG flags = 0;
    ASSERT_EQ(Stor_get_events(ps, a.buf.data(), ULONG(a.buf.size()), &flags), 1);
    EXPECT_EQ(a.reply()->nentries, 1000u);
    EXPECT_EQ(flags & STOR_EV_MORE, STOR_EV_MORE);
    EXPECT_EQ(a.reply()->last_id, first + 499);
    EXPECT_EQ(a.entry(999).update_id, 500u);
    EvRequest b(two, a.reply()->last_id);
    flags = 0;
    ASSERT_EQ(Stor_get_events(ps, b.buf.data(), ULONG(b.buf.size()), &flags), 1);
    EXPECT_EQ(b.reply()->nentries, 200u);
    EXPECT_EQ(flags & STOR_EV_MORE, 0u);
    EXPECT_EQ(b.entry(0).update_id, 501u);
    EXPECT_EQ(b.reply()->last_id, first + 599);
    EvRequest c(two, b.reply()->last_id);
    ASSERT_EQ(Stor_get_events(ps, c.buf.data(), ULONG(c.buf.size()), &flags), 1);
    EXPECT_EQ(c.reply()->nentries, 0u);

    for (ULONG i = 601; i <= 1200; ++i) // the ring keeps the newest 999
        Stor_track_event(ps, STOR_EVTYPE_UPDATED, i, &k);
    EvRequest late({two[1]}, first + 10);
    ASSERT_EQ(Stor_get_events(ps, late.buf.data(), ULONG(late.buf.size()), &flags), 5);
    EXPECT_EQ(late.reply()->nentries, 999u);
    EXPECT_EQ(late.entry(0).update_id, 202u);
    EXPECT_EQ(remove(ps, Stor_evbuf_key(105)), 1);
}

// A region event reaches the store as an update: it is recorded in the partition's ring with the notified
// application and the region's, and never stored; one of another partition or of no region kind is refused.
TEST(StorEvent, RegionEventsAreRecordedNotStored) {
    STOR_STATE* ps = store(106);
    Tracking on;
    STOR_OBJDSC* ring = new_ring(ps);
    const ULONG first = RingView(ring).ring->ev_puti;
    auto send = [&](ULONG partno, ULONG kind) {
        const VESK_OBJKEY k = key(STOR_APPID_REGION_EVENT, partno, 5, kind, 0x1234, VESK_OBJKEY_FLAG_PARTNO);
        STOR_OBJDSC* d = obj(k, 0, 16);
        Stor_acquire_obj(mgr(), d); // the request's own reference
        d->phdr->req_type = 3;
        Sys_spin_guard g(&ps->st_slock);
        const int rc = Stor_update_obj(ps, next_uid(ps), 1, d, 0, STOR_UPD_MODE_LOCAL, nullptr);
        EXPECT_EQ(Stor_find_obj(ps, &k), nullptr) << "a region event is never stored";
        Stor_release_obj(mgr(), d);
        return rc;
    };
    struct Case {
        ULONG partno, kind;
        int rc;
    } cases[] = {{106, 8, 3}, {106, 16, 3}, {106, 32, 3}, {106, 12, -201}, {107, 8, -201}, {106, 0, -201}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.partno << " " << c.kind);
        EXPECT_EQ(send(c.partno, c.kind), c.rc);
    }
    RingView v(ring);
    ASSERT_EQ(v.ring->ev_puti, first + 3) << "the three region events, and nothing for the refused";
    for (ULONG i = first; i < first + 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(v.ring->entry[i].type, ULONG(8u << (i - first)));
        EXPECT_EQ(v.ring->entry[i].key.app_id, 5u);
        EXPECT_EQ(v.ring->entry[i].key.obj_id.u32_comp[3], 0x1234u);
    }
    EXPECT_EQ(remove(ps, Stor_evbuf_key(106)), 1);
}

} // namespace

// Message queue objects: creation from a first message, appends, reads of everything stored, purges of what
// was read, growth up to 2 MiB and refusal past it, the shrink after ten empty reads, a queue kept in
// received frames, and a master and a replica that hold the same queue through replicated purges.
#include "stor_test_util.h"

#include <random>

namespace {

using namespace stor_test;
using Bytes = std::vector<UCHAR>;

constexpr ULONG kApp = 0x1234;
constexpr ULONG kHdr = STOR_MSGQ_HDR_LEN;

// An application message: two kept bytes, two ignored, then the payload.
Bytes app_msg(ULONG payload, UCHAR fill) {
    Bytes b(STOR_QAPP_HDR_LEN + payload);
    b[0] = fill;
    b[1] = UCHAR(fill + 1);
    b[2] = b[3] = 0xEE;
    for (ULONG i = 0; i < payload; ++i)
        b[STOR_QAPP_HDR_LEN + i] = UCHAR(fill + 7 * i);
    return b;
}

// The message as the queue stores it.
Bytes stored(const Bytes& m, ULONG time) {
    STOR_QITEM_HDR h{{m[0], m[1]}, STOR_MSGQMSG_CODE, time, ULONG(m.size() - STOR_QAPP_HDR_LEN)};
    Bytes b(sizeof h);
    memcpy(b.data(), &h, sizeof h);
    b.insert(b.end(), m.begin() + STOR_QAPP_HDR_LEN, m.end());
    return b;
}

STOR_OBJDSC* request(STOR_MGT_STATE* m, const VESK_OBJKEY& k, const Bytes& data) {
    STOR_OBJDSC* d = Stor_alloc_obj(m, STOR_TOUT_SECS(60), data.data(), ULONG(data.size()), 0, 0, &k, 0, 0);
    EXPECT_NE(d, nullptr);
    Stor_set_obj_params(d, 0, 1, 0, 0, nullptr, nullptr);
    return d;
}

// The same request as a peer receives it: kept in its frames, in the 872-byte header form.
STOR_OBJDSC* in_frames(STOR_MGT_STATE* m, STOR_OBJDSC* src) {
    ULONG data_len = stor_obj_data_len(src);
    ULONG len = STOR_OLD_HDR_LEN + data_len;
    PROT_RCVMSG* chain = Prot_alloc_rcvmsg_list(m->pprot, len - sizeof(PROT_MSGHDR));
    EXPECT_NE(chain, nullptr);
    STOR_OBJDSC* d = Stor_alloc_objref(
        m, src->phdr->timeout, reinterpret_cast<STOR_OBJHDR*>(&chain->prot_hdr), len, 0, &src->phdr->key);
    EXPECT_NE(d, nullptr);
    Stor_set_obj_params(d, 0, 1, 0, 0, nullptr, nullptr);
    stor_obj_copy(d, STOR_OLD_HDR_LEN, src, Stor_hdr_len(src->phdr), data_len);
    return d;
}

Bytes data_of(STOR_OBJDSC* d) {
    Bytes b(stor_obj_data_len(d));
    stor_obj_read(d, Stor_hdr_len(d->phdr), b.data(), ULONG(b.size()));
    return b;
}

STOR_MSGQ_HDR qhdr(STOR_OBJDSC* q) {
    STOR_MSGQ_HDR h;
    stor_obj_read(q, Stor_hdr_len(q->phdr), &h, sizeof h);
    return h;
}

// The stored messages of a queue (offset 20 up to free_offset).
Bytes messages(STOR_OBJDSC* q) {
    STOR_MSGQ_HDR h = qhdr(q);
    Bytes b(h.free_offset - kHdr);
    stor_obj_read(q, Stor_hdr_len(q->phdr) + kHdr, b.data(), ULONG(b.size()));
    return b;
}

STOR_OBJDSC* create(STOR_STATE* ps, const VESK_OBJKEY& k, const Bytes& first) {
    STOR_OBJDSC* r = request(ps->pstormgt, k, first);
    STOR_OBJDSC* q = nullptr;
    EXPECT_EQ(Stor_msgq_create(ps, r, &q), 1);
    EXPECT_EQ(Stor_free_obj(ps->pstormgt, r), 1);
    EXPECT_TRUE(put(ps, q));
    return q;
}

int update(STOR_STATE* ps, STOR_OBJDSC* q, const Bytes& data) {
    STOR_OBJDSC* r = request(ps->pstormgt, q->phdr->key, data);
    int rc = Stor_msgq_update(ps, q, r);
    EXPECT_EQ(Stor_free_obj(ps->pstormgt, r), 1);
    return rc;
}

// A read: 1 with the messages handed out, or the error.
int read(STOR_STATE* ps, STOR_OBJDSC* q, Bytes* out) {
    STOR_OBJDSC* r = nullptr;
    int rc = Stor_msgq_read(ps, q, &r);
    if (rc != 1)
        return rc;
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(r->phdr->key, q->phdr->key));
    EXPECT_TRUE(STOR_TOUT_IS_INFINITE(r->phdr->timeout));
    *out = data_of(r);
    EXPECT_EQ(Stor_free_obj(ps->pstormgt, r), 1);
    return 1;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

TEST(StorMsgq, CreateAppendReadAndPurge) {
    STOR_STATE* ps = store(350);
    ULONG now = ManualClock::time_secs();
    Bytes m0 = app_msg(0, 1), m1 = app_msg(30, 2), m2 = app_msg(5, 3), m3 = app_msg(9, 4);
    STOR_OBJDSC* q = create(ps, pkey(350, 1, kApp), m0);
    // A 4-byte first message: an empty payload, 10 x 4 + 100 bytes of data.
    EXPECT_EQ(stor_obj_data_len(q), 140u);
    STOR_MSGQ_HDR h = qhdr(q);
    EXPECT_EQ(h.code, STOR_MSGQHDR_CODE);
    EXPECT_EQ(h.alloc_len, 140u);
    EXPECT_EQ(h.free_offset, kHdr + 12);
    EXPECT_EQ(h.read_offset, kHdr);
    Bytes d = data_of(q);
    EXPECT_TRUE(std::all_of(d.begin() + kHdr + 12, d.end(), [](UCHAR c) { return c == 0; }));
    EXPECT_EQ(messages(q), stored(m0, now));

    // A purge before any read changes nothing.
    EXPECT_EQ(update(ps, q, {}), 1);
    EXPECT_EQ(messages(q), stored(m0, now));
    EXPECT_EQ(update(ps, q, m1), 1);
    EXPECT_EQ(update(ps, q, m2), 1);
    Bytes got;
    ASSERT_EQ(read(ps, q, &got), 1);
    EXPECT_EQ(got, cat({stored(m0, now), stored(m1, now), stored(m2, now)}));
    // A message that comes after the read survives the purge, alone at offset 20.
    ManualClock::get().add_secs(5);
    EXPECT_EQ(update(ps, q, m3), 1);
    EXPECT_EQ(update(ps, q, {}), 1);
    EXPECT_EQ(messages(q), stored(m3, now + 5));
    h = qhdr(q);
    EXPECT_EQ(h.read_offset, kHdr);
    d = data_of(q);
    EXPECT_TRUE(std::all_of(d.begin() + h.free_offset, d.end(), [](UCHAR c) { return c == 0; }));
    ASSERT_EQ(read(ps, q, &got), 1);
    EXPECT_EQ(got, stored(m3, now + 5));

    // Messages that no application can send.
    EXPECT_EQ(update(ps, q, Bytes(2, 0)), STOR_ERR_NOT_FOUND);
    EXPECT_EQ(update(ps, q, Bytes(STOR_MSGQ_MAX_MSGSZ + 1, 0)), STOR_ERR_NOT_FOUND);
    STOR_OBJDSC* r = request(ps->pstormgt, pkey(350, 2, kApp), Bytes(3, 0));
    STOR_OBJDSC* none = nullptr;
    EXPECT_EQ(Stor_msgq_create(ps, r, &none), STOR_ERR_NOT_FOUND);
    EXPECT_EQ(Stor_msgq_prepare_update(ps, r), STOR_ERR_NOT_FOUND);
    EXPECT_EQ(Stor_free_obj(ps->pstormgt, r), 1);
    EXPECT_EQ(remove(ps, q->phdr->key), 1);
}

// Growth: a message that does not fit grows the data by 10 x its length + 80 bytes, at most to 2 MiB; one
// that would not fit even then is refused and changes nothing.
TEST(StorMsgq, GrowsUpTo2MiBAndRefusesPastIt) {
    STOR_STATE* ps = store(351);
    STOR_OBJDSC* q = create(ps, pkey(351, 1, kApp), app_msg(96, 1)); // 100 bytes: 1100 of data
    ASSERT_EQ(stor_obj_data_len(q), 1100u);
    Bytes big = app_msg(1996, 2); // 2000 bytes, stored as 2008
    ASSERT_EQ(update(ps, q, big), 1);
    EXPECT_EQ(stor_obj_data_len(q), 1100u + 10 * 2000 + 80);
    EXPECT_EQ(qhdr(q).alloc_len, 21180u);
    Bytes huge = app_msg(STOR_MSGQ_MAX_MSGSZ - 4, 3);
    ULONG n = 0;
    int rc;
    while ((rc = update(ps, q, huge)) == 1)
        ++n;
    EXPECT_EQ(rc, STOR_ERR_LOW_MEM);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(stor_obj_data_len(q), STOR_MSGQ_MAX_LEN);
    STOR_MSGQ_HDR h = qhdr(q);
    EXPECT_EQ(h.free_offset, kHdr + 108 + 2008 + 3 * (STOR_MSGQ_MAX_MSGSZ + 8));
    // What still fits in the 2 MiB goes in.
    ULONG left = STOR_MSGQ_MAX_LEN - h.free_offset;
    EXPECT_EQ(update(ps, q, app_msg(left - 12, 4)), 1);
    EXPECT_EQ(update(ps, q, app_msg(0, 5)), STOR_ERR_LOW_MEM);
    EXPECT_EQ(qhdr(q).free_offset, STOR_MSGQ_MAX_LEN);
    EXPECT_EQ(remove(ps, q->phdr->key), 1);
}

// A read hands out the leading whole messages up to one longest message's worth; the rest waits for the
// next read after the purge, so nothing is lost and every read makes progress.
TEST(StorMsgq, AReadHandsOutAtMostOneLongestMessage) {
    STOR_STATE* ps = store(352);
    ULONG now = ManualClock::time_secs();
    Bytes a = app_msg(200000, 1), b = app_msg(200000, 2), c = app_msg(200000, 3);
    Bytes longest = app_msg(STOR_MSGQ_MAX_MSGSZ - 4, 4);
    STOR_OBJDSC* q = create(ps, pkey(352, 1, kApp), a);
    for (const Bytes* m : {&b, &c, &longest})
        ASSERT_EQ(update(ps, q, *m), 1);
    Bytes got;
    ASSERT_EQ(read(ps, q, &got), 1);
    EXPECT_EQ(got, cat({stored(a, now), stored(b, now)}));
    ASSERT_EQ(update(ps, q, {}), 1);
    ASSERT_EQ(read(ps, q, &got), 1);
    EXPECT_EQ(got, stored(c, now));
    ASSERT_EQ(update(ps, q, {}), 1);
    ASSERT_EQ(read(ps, q, &got), 1);
    EXPECT_EQ(got, stored(longest, now));
    EXPECT_EQ(got.size(), STOR_MSGQ_MAX_READ);
    ASSERT_EQ(update(ps, q, {}), 1);
    EXPECT_EQ(read(ps, q, &got), STOR_ERR_NO_OBJ);
    EXPECT_EQ(remove(ps, q->phdr->key), 1);
}

TEST(StorMsgq, ShrinksAfterTenEmptyReads) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(353);
    STOR_OBJDSC* q = create(ps, pkey(353, 1, kApp), app_msg(20, 1));
    Bytes got;
    ASSERT_EQ(read(ps, q, &got), 1);
    ASSERT_EQ(update(ps, q, {}), 1);
    ULONGLONG cur = m->cur_mem;
    for (int i = 1; i <= 9; ++i) {
        ASSERT_EQ(read(ps, q, &got), STOR_ERR_NO_OBJ);
        EXPECT_EQ(stor_obj_data_len(q), 340u);
        EXPECT_EQ(qhdr(q).empty_reads, ULONG(i));
    }
    EXPECT_EQ(read(ps, q, &got), STOR_ERR_NO_OBJ);
    EXPECT_EQ(stor_obj_data_len(q), kHdr);
    EXPECT_EQ(m->cur_mem, cur - (340 - kHdr));
    STOR_MSGQ_HDR h = qhdr(q);
    EXPECT_EQ(h.alloc_len, kHdr);
    EXPECT_EQ(h.free_offset, kHdr);
    EXPECT_EQ(read(ps, q, &got), STOR_ERR_NO_OBJ);
    EXPECT_EQ(stor_obj_data_len(q), kHdr);
    // The next append grows it again.
    ASSERT_EQ(update(ps, q, app_msg(6, 2)), 1);
    EXPECT_EQ(stor_obj_data_len(q), kHdr + 10 * 10 + 80);
    EXPECT_EQ(qhdr(q).empty_reads, 0u);
    ASSERT_EQ(read(ps, q, &got), 1);
    EXPECT_EQ(got.size(), 18u);
    EXPECT_EQ(remove(ps, q->phdr->key), 1);
}

// A replica's queue received by state transfer lies in its frames: appends write through them, and growth
// moves the queue into a block of the store's own with nothing lost.
TEST(StorMsgq, AQueueInReceivedFramesTakesAppendsAndGrows) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(354);
    ULONG now = ManualClock::time_secs();
    Bytes m0 = app_msg(3000, 1), m1 = app_msg(2000, 2);
    STOR_OBJDSC* src = request(m, pkey(354, 1, kApp), m0);
    STOR_OBJDSC* built = nullptr;
    ASSERT_EQ(Stor_msgq_create(ps, src, &built), 1);
    STOR_OBJDSC* q = in_frames(m, built); // the copy a state transfer delivers
    EXPECT_EQ(Stor_free_obj(m, built), 1);
    EXPECT_EQ(Stor_free_obj(m, src), 1);
    ASSERT_TRUE(put(ps, q));
    ASSERT_EQ(q->is_alloc, 0);
    ULONG nframes = m->nrcv_frames;
    ASSERT_EQ(update(ps, q, m1), 1); // fits: written through the frames
    EXPECT_EQ(q->is_alloc, 0);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(update(ps, q, m1), 1);
    EXPECT_EQ(q->is_alloc, 1);
    EXPECT_LT(m->nrcv_frames, nframes);
    Bytes want = stored(m0, now);
    for (int i = 0; i < 21; ++i)
        want = cat({want, stored(m1, now)});
    EXPECT_EQ(messages(q), want);
    Bytes got;
    ASSERT_EQ(read(ps, q, &got), 1);
    EXPECT_EQ(got, want);
    EXPECT_EQ(remove(ps, q->phdr->key), 1);
}

// A master and a replica apply the same updates (the replica receives each request in its frames); reads
// happen at the master only. Every purge carries the master's extent, so both hold the same messages, and
// after a failover the replica hands out exactly what was never purged.
TEST(StorMsgq, MasterAndReplicaHoldTheSameQueue) {
    STOR_MGT_STATE* mm = mgr();
    MgtArgs ra;
    STOR_MGT_STATE* rm = new_manager(ra);
    STOR_STATE* master = store(355, mm);
    STOR_STATE* replica = store(355, rm);
    Stor_disable_timeouts(replica);
    VESK_OBJKEY k = pkey(355, 1, kApp);

    STOR_OBJDSC* r = request(mm, k, app_msg(10, 0));
    STOR_OBJDSC *qm = nullptr, *qr = nullptr;
    ASSERT_EQ(Stor_msgq_create(master, r, &qm), 1);
    STOR_OBJDSC* rr = in_frames(rm, r);
    ASSERT_EQ(Stor_msgq_create(replica, rr, &qr), 1);
    EXPECT_EQ(Stor_free_obj(mm, r), 1);
    EXPECT_EQ(Stor_free_obj(rm, rr), 1);
    ASSERT_TRUE(put(master, qm));
    ASSERT_TRUE(put(replica, qr));

    // One update as replication carries it: prepared at the master, applied at the replica, then here.
    auto replicate = [&](const Bytes& data) {
        STOR_OBJDSC* req = request(mm, k, data);
        int prc = Stor_msgq_prepare_update(master, req);
        EXPECT_EQ(prc, 1);
        STOR_OBJDSC* copy = in_frames(rm, req);
        int rc_r = Stor_msgq_update(replica, qr, copy);
        int rc_m = Stor_msgq_update(master, qm, req);
        EXPECT_EQ(rc_r, rc_m);
        EXPECT_EQ(Stor_free_obj(mm, req), 1);
        EXPECT_EQ(Stor_free_obj(rm, copy), 1);
        return rc_m;
    };
    std::mt19937 rng(3);
    UCHAR fill = 1;
    Bytes got;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        switch (rng() % 4) {
        case 0:
        case 1:
            replicate(app_msg(rng() % 60000, fill++));
            break;
        case 2:
            read(master, qm, &got);
            break;
        default:
            ASSERT_EQ(replicate({}), 1);
        }
        ASSERT_EQ(messages(qr), messages(qm));
    }
    // Without the extent the replica would keep every message: here it stays as small as the master's.
    EXPECT_LT(qhdr(qr).free_offset, STOR_MSGQ_MAX_LEN);
    // Failover: the replica's reads hand out what the master's would.
    Bytes from_master, from_replica;
    int rc_m = read(master, qm, &from_master);
    EXPECT_EQ(read(replica, qr, &from_replica), rc_m);
    EXPECT_EQ(from_replica, from_master);
    EXPECT_EQ(remove(master, k), 1);
    EXPECT_EQ(remove(replica, k), 1);
}

// A purge record that does not end on a message is refused on every host alike.
TEST(StorMsgq, APurgeRecordOffAMessageBoundaryIsRefused) {
    STOR_STATE* ps = store(356);
    STOR_OBJDSC* q = create(ps, pkey(356, 1, kApp), app_msg(8, 1)); // 20 bytes stored
    ASSERT_EQ(update(ps, q, app_msg(8, 2)), 1);
    Bytes before = messages(q);
    for (ULONG extent : {1u, 19u, 21u, 41u, 0xFFFFFFu}) {
        Bytes rec{UCHAR(extent), UCHAR(extent >> 8), UCHAR(extent >> 16)};
        EXPECT_EQ(update(ps, q, rec), STOR_ERR_NOT_FOUND) << extent;
        EXPECT_EQ(messages(q), before);
    }
    EXPECT_EQ(update(ps, q, Bytes{20, 0, 0}), 1);
    EXPECT_EQ(messages(q), Bytes(before.begin() + 20, before.end()));
    EXPECT_EQ(remove(ps, q->phdr->key), 1);
}

} // namespace

// Frame chains and the frame pool: building, checking, cloning, splitting, joining, multi-message encoding
// and copies in and out, from the documented cases; pool accounting and the life of memory blocks.
#include "peer/prot_int.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

#define EXPECT_CONSISTENCY_FAILURE(stmt, regex)                                                              \
    EXPECT_EXIT(                                                                                             \
        {                                                                                                    \
            Sys_set_break_enabled(0);                                                                        \
            stmt;                                                                                            \
        },                                                                                                   \
        ::testing::ExitedWithCode(255), regex)

struct Pools {
    PROT_STATE st{};
    explicit Pools(ULONG nslr = 2) {
        Sys_util_init();
        st.code = PROT_STATE_CODE;
        Prot_init_pools(&st, nslr);
    }
};

PROT_STATE* shared() {
    static Pools* p = new Pools(2);
    return &p->st;
}

std::vector<UCHAR> pattern(size_t n, unsigned seed) {
    std::vector<UCHAR> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<UCHAR>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return v;
}

std::vector<UCHAR> data_of(PROT_RCVMSG* m) {
    std::vector<UCHAR> out(m->count - sizeof(PROT_MSGHDR));
    if (!out.empty())
        Prot_copy_out_msg(m, out.data(), sizeof(PROT_MSGHDR), static_cast<ULONG>(out.size()));
    return out;
}

std::vector<PROT_RCVMSG*> frames_of(PROT_RCVMSG* m) {
    std::vector<PROT_RCVMSG*> v;
    PROT_RCVMSG* f = m;
    do {
        v.push_back(f);
        f = f->pnext;
    } while (f != m && v.size() < 100000);
    return v;
}

std::vector<ULONG> datalens(PROT_RCVMSG* m) {
    std::vector<ULONG> v;
    for (auto* f : frames_of(m))
        v.push_back(f->prot_hdr.datalen);
    return v;
}

PROT_RCVMSG* chain(ULONG n, unsigned seed) {
    auto d = pattern(n, seed);
    PROT_RCVMSG* m = Prot_copy_in_msg(shared(), d.data(), n);
    EXPECT_NE(m, nullptr);
    return m;
}

} // namespace

TEST(ProtFrame, AllocLayoutTable) {
    struct Case {
        ULONG n;
        std::vector<ULONG> lens;
    };
    const Case cases[] = {
        {1, {1}}, {2888, {2888}}, {2889, {2888, 1}}, {5776, {2888, 2888}}, {10000, {2888, 2888, 2888, 1336}},
    };
    for (const auto& c : cases) {
        PROT_RCVMSG* m = Prot_alloc_rcvmsg_list(shared(), c.n);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->count, c.n + 112) << c.n;
        EXPECT_EQ(datalens(m), c.lens) << c.n;
        auto fr = frames_of(m);
        for (ULONG i = 0; i < fr.size(); ++i) {
            EXPECT_EQ(fr[i]->prot_hdr.framei, i);
            EXPECT_EQ(fr[i]->prot_hdr.nframes, c.lens.size());
            EXPECT_TRUE(PROT_HDR_IN_RCVD_MSG(&fr[i]->prot_hdr));
        }
        Prot_check_rcvmsg_list(m);
        Prot_free_rcvmsg(shared(), m, 1);
    }
}

TEST(ProtFrame, CheckAcceptsChainsAndContiguousMessages) {
    PROT_RCVMSG* m = Prot_alloc_rcvmsg_list(shared(), 700);
    Prot_check_rcvmsg_list(m);
    Prot_free_rcvmsg(shared(), m, 2);

    // Contiguous: a buffer with header, body and room for the frame pointer.
    const ULONG body = 50000;
    auto* buf = static_cast<PROT_MSGHDR*>(Sys_malloc(sizeof(PROT_MSGHDR) + body + 8, PROT_ORIGIN_CONTIG));
    Prot_msghdr_init(buf);
    buf->flags |= PROT_MSG_IS_CONTIG;
    PROT_RCVMSG* f = Prot_get_and_attach_rcvmsg(shared(), buf, body + 112);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->count, body + 112);
    EXPECT_EQ(PROT_CONTIG_HDR_TO_RCVMSG(buf), f);
    EXPECT_EQ(PROT_RCVMSG_TO_CONTIG_HDR(f), buf);
    EXPECT_EQ(buf->reserved1, body);
    EXPECT_TRUE(PROT_HDR_IN_RCVD_MSG(buf));
    EXPECT_EQ(Prot_get_and_attach_rcvmsg(shared(), buf, body + 112), f); // already attached
    Prot_check_rcvmsg_list(f);
    Prot_free_rcvmsg(shared(), f, 3); // frees the buffer too
}

TEST(ProtFrame, DetachKeepsTheContiguousBuffer) {
    const ULONG before = shared()->nrcv_inuse;
    auto* buf = static_cast<PROT_MSGHDR*>(Sys_malloc(sizeof(PROT_MSGHDR) + 100 + 8, PROT_ORIGIN_CONTIG));
    Prot_msghdr_init(buf);
    buf->flags |= PROT_MSG_IS_CONTIG;
    ASSERT_NE(Prot_get_and_attach_rcvmsg(shared(), buf, 212), nullptr);
    Prot_detach_and_free_rcvmsg(shared(), buf);
    EXPECT_FALSE(buf->flags & PROT_MSG_IN_RCVMSG);
    EXPECT_EQ(PROT_CONTIG_HDR_TO_RCVMSG(buf), nullptr);
    EXPECT_EQ(shared()->nrcv_inuse, before);
    EXPECT_EQ(Sys_test_alloc(buf), 1);
    Sys_free(buf);
}

TEST(ProtFrame, CheckFailsOnAShortMiddleFrame) {
    EXPECT_CONSISTENCY_FAILURE(
        {
            PROT_RCVMSG* m = Prot_alloc_rcvmsg_list(shared(), 3 * 2888);
            m->pnext->prot_hdr.datalen = 2887;
            Prot_check_rcvmsg_list(m);
        },
        "fdatalen == \\(USHORT\\)PROT_MAX_FMDATALEN");
    EXPECT_CONSISTENCY_FAILURE(
        {
            PROT_RCVMSG* m = Prot_alloc_rcvmsg_list(shared(), 3 * 2888);
            m->pnext->pnext->pnext = m->pnext; // broken circle
            Prot_check_rcvmsg_list(m);
        },
        "pmsg->pnext == prcvmsg");
}

TEST(ProtFrame, CopyInAndOutRoundTrip) {
    for (ULONG n : {1u, 112u, 2888u, 2889u, 5776u, 10000u, 100003u}) {
        auto d = pattern(n, n);
        PROT_RCVMSG* m = Prot_copy_in_msg(shared(), d.data(), n);
        ASSERT_NE(m, nullptr);
        Prot_check_rcvmsg_list(m);
        EXPECT_EQ(data_of(m), d) << n;
        // offset 0, length 112: the first frame's header
        PROT_MSGHDR h;
        Prot_copy_out_msg(m, &h, 0, 112);
        EXPECT_EQ(memcmp(&h, &m->prot_hdr, 112), 0);
        // a range across a frame boundary comes out without a gap
        if (n > 2900) {
            std::vector<UCHAR> part(20);
            Prot_copy_out_msg(m, part.data(), 112 + 2880, 20);
            EXPECT_EQ(part, std::vector<UCHAR>(d.begin() + 2880, d.begin() + 2900));
        }
        // header and data together from offset 100
        std::vector<UCHAR> mix(30);
        Prot_copy_out_msg(m, mix.data(), 100, n >= 18 ? 30 : 12 + n);
        EXPECT_EQ(memcmp(mix.data(), reinterpret_cast<UCHAR*>(&m->prot_hdr) + 100, 12), 0);
        Prot_free_rcvmsg(shared(), m, 4);
    }
}

TEST(ProtFrame, CopyOutBeyondTheMessageIsAConsistencyFailure) {
    EXPECT_CONSISTENCY_FAILURE(
        {
            PROT_RCVMSG* m = Prot_alloc_rcvmsg_list(shared(), 10);
            UCHAR b[200];
            Prot_copy_out_msg(m, b, 100, 23);
        },
        "offset \\+ length <= pmsg->count");
}

TEST(ProtFrame, CloneCopiesDataWithFreshHeaders) {
    PROT_RCVMSG* m = chain(10000, 5);
    m->prot_hdr.seqno = 77;
    m->prot_hdr.src_epoch = 1234;
    PROT_RCVMSG* c = Prot_clone_rcvmsg_list(shared(), m);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->count, m->count);
    EXPECT_EQ(datalens(c), datalens(m));
    EXPECT_EQ(data_of(c), data_of(m));
    EXPECT_EQ(c->prot_hdr.seqno, PROT_INIT_SEQNO);
    EXPECT_EQ(c->prot_hdr.src_epoch, 0u);
    for (auto* f : frames_of(c))
        EXPECT_EQ(f->prot_hdr.modno, PROT_NULL_MODNO);
    Prot_free_rcvmsg(shared(), m, 5);
    Prot_free_rcvmsg(shared(), c, 5);
}

TEST(ProtFrame, ClonePartial) {
    PROT_RCVMSG* m = chain(3 * 2888 - 100, 6);
    auto d = data_of(m);
    PROT_RCVMSG* c = Prot_clone_partial_rcvmsg_list(shared(), m, 112 + 2888);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->prot_hdr.nframes, 1u);
    EXPECT_EQ(c->count, 112u + 2888u);
    EXPECT_EQ(data_of(c), std::vector<UCHAR>(d.begin(), d.begin() + 2888));
    PROT_RCVMSG* c2 = Prot_clone_partial_rcvmsg_list(shared(), m, 112 + 3000);
    EXPECT_EQ(datalens(c2), (std::vector<ULONG>{2888, 112}));
    EXPECT_EQ(data_of(c2), std::vector<UCHAR>(d.begin(), d.begin() + 3000));
    Prot_free_rcvmsg(shared(), c, 6);
    Prot_free_rcvmsg(shared(), c2, 6);
    Prot_free_rcvmsg(shared(), m, 6);
}

TEST(ProtFrame, SplitBeforeAFrame) {
    PROT_RCVMSG* m = chain(5 * 2888 - 10, 7);
    auto d = data_of(m);
    auto fr = frames_of(m);
    ASSERT_EQ(fr.size(), 5u);
    PROT_RCVMSG* other = chain(4000, 8);

    // Before the first frame, before a frame of another chain: refused, nothing changed.
    EXPECT_EQ(Prot_split_rcvmsg(shared(), m, m), -1);
    EXPECT_EQ(Prot_split_rcvmsg(shared(), m, other->pnext), -1);
    Prot_check_rcvmsg_list(m);
    EXPECT_EQ(data_of(m), d);

    EXPECT_EQ(Prot_split_rcvmsg(shared(), m, fr[2]), 1);
    EXPECT_EQ(m->count, 5888u);
    EXPECT_EQ(datalens(m), (std::vector<ULONG>{2888, 2888}));
    Prot_check_rcvmsg_list(m);
    PROT_RCVMSG* rest = fr[2];
    EXPECT_EQ(datalens(rest), (std::vector<ULONG>{2888, 2888, 2878}));
    auto rf = frames_of(rest);
    for (ULONG i = 0; i < rf.size(); ++i)
        EXPECT_EQ(rf[i]->prot_hdr.framei, i);
    Prot_check_rcvmsg_list(rest);
    auto d1 = data_of(m);
    auto d2 = data_of(rest);
    d1.insert(d1.end(), d2.begin(), d2.end());
    EXPECT_EQ(d1, d);

    // Joined again they are the original message.
    EXPECT_EQ(Prot_append_rcvmsg(shared(), m, rest), 1);
    Prot_check_rcvmsg_list(m);
    EXPECT_EQ(data_of(m), d);
    Prot_free_rcvmsg(shared(), m, 7);
    Prot_free_rcvmsg(shared(), other, 7);
}

TEST(ProtFrame, AppendAndAddFrame) {
    PROT_RCVMSG* a = chain(2888, 9);
    PROT_RCVMSG* b = chain(4000, 10);
    auto da = data_of(a);
    auto db = data_of(b);
    EXPECT_EQ(Prot_append_rcvmsg(shared(), a, b), 1);
    EXPECT_EQ(a->prot_hdr.nframes, 3u);
    EXPECT_EQ(a->count, 112u + 2888u + 4000u);
    auto fr = frames_of(a);
    ASSERT_EQ(fr.size(), 3u);
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(fr[i]->prot_hdr.framei, i);
        EXPECT_EQ(fr[i]->prot_hdr.nframes, 3u);
    }
    Prot_check_rcvmsg_list(a);
    da.insert(da.end(), db.begin(), db.end());
    EXPECT_EQ(data_of(a), da);

    // A result builder grows a chain frame by frame.
    PROT_RCVMSG* r = Prot_alloc_rcvmsg_list(shared(), 2888);
    EXPECT_EQ(Prot_add_rcvmsg_frame(shared(), r, 2888), 1);
    EXPECT_EQ(Prot_add_rcvmsg_frame(shared(), r, 5), 1);
    EXPECT_EQ(r->count, 112u + 2 * 2888u + 5u);
    EXPECT_EQ(datalens(r), (std::vector<ULONG>{2888, 2888, 5}));
    Prot_check_rcvmsg_list(r);
    Prot_free_rcvmsg(shared(), a, 8);
    Prot_free_rcvmsg(shared(), r, 8);
}

TEST(ProtFrame, MultiMessageEncodeAndDecode) {
    PROT_RCVMSG* list[PROT_MAX_ENCODED_MSGS] = {chain(100, 11), chain(4000, 12), chain(2888, 13)};
    std::vector<std::vector<UCHAR>> data = {data_of(list[0]), data_of(list[1]), data_of(list[2])};
    std::vector<ULONG> counts = {list[0]->count, list[1]->count, list[2]->count};
    ASSERT_EQ(Prot_encode_multimsg(shared(), 3, list), 1);
    auto fr = frames_of(list[0]);
    ASSERT_EQ(fr.size(), 4u);
    for (ULONG i = 0; i < 4; ++i) {
        EXPECT_EQ(fr[i]->prot_hdr.nframes, 4u);
        EXPECT_EQ(fr[i]->prot_hdr.framei, i);
        EXPECT_TRUE(fr[i]->prot_hdr.flags & PROT_MSG_IS_MULTI);
    }
    EXPECT_EQ(fr[0]->prot_hdr.datalen, 2888); // a sub-message's last frame is padded to a full one
    EXPECT_EQ(fr[0]->prot_hdr.multi_datalen, 100);
    EXPECT_TRUE(fr[0]->prot_hdr.flags & PROT_MSG_MULTI_LAST);
    EXPECT_EQ(fr[1]->prot_hdr.multi_nframes, 2u);

    PROT_RCVMSG* out[PROT_MAX_ENCODED_MSGS] = {list[0]};
    ULONG n = 0;
    ASSERT_EQ(Prot_decode_multimsg(shared(), &n, out), 1);
    ASSERT_EQ(n, 3u);
    for (ULONG k = 0; k < 3; ++k) {
        Prot_check_rcvmsg_list(out[k]);
        EXPECT_EQ(out[k]->count, counts[k]);
        EXPECT_EQ(data_of(out[k]), data[k]);
        EXPECT_FALSE(out[k]->prot_hdr.flags & (PROT_MSG_IS_MULTI | PROT_MSG_MULTI_LAST));
        Prot_free_rcvmsg(shared(), out[k], 9);
    }
    EXPECT_EQ(datalens(chain(1, 1)), (std::vector<ULONG>{1})); // pool still sound afterwards
}

TEST(ProtFrame, FreeingAChainAdjustsTheCountersOnce) {
    PROT_STATE* st = shared();
    const ULONG inuse = st->nrcv_inuse;
    const ULONGLONG nfree = st->nfree_rcv;
    PROT_RCVMSG* m = Prot_alloc_rcvmsg_list(st, 3 * 2888);
    EXPECT_EQ(st->nrcv_inuse, inuse + 3);
    EXPECT_EQ(st->nfree_rcv, nfree - 3);
    Prot_free_rcvmsg(st, m, 10);
    EXPECT_EQ(st->nrcv_inuse, inuse);
    EXPECT_EQ(st->nfree_rcv, nfree);
    // A frame with a wrong code is not freed (traced only).
    PROT_RCVMSG bogus{};
    bogus.code = 0x12345678;
    Prot_free_rcvmsg(st, &bogus, 11);
    EXPECT_EQ(st->nrcv_inuse, inuse);
}

// A frame given back keeps nothing of its message in a test build, so a reader that still looks at it after
// the give-back sees garbage at once; the frame is whole again when it is next handed out.
TEST(ProtFrame, AFrameGivenBackHoldsNothingOfItsMessageAndIsReadyWhenTakenAgain) {
    Pools p(1);
    PROT_STATE* st = &p.st;
    PROT_RCVMSG* f = Prot_get_rcvmsg(st);
    ASSERT_NE(f, nullptr);
    f->prot_hdr.modno = 3;
    f->prot_hdr.seqno = 77;
    f->prot_hdr.datalen = 100;
    f->prot_hdr.comm_hdr.src_host = 0x0a000001;
    f->count = sizeof(PROT_MSGHDR) + 100;
    f->pconn = reinterpret_cast<PROT_CONN*>(0x1000);
    const std::vector<UCHAR> body = pattern(100, 3);
    std::memcpy(f->data, body.data(), body.size());
    Prot_free_rcvmsg(st, f, 15);
    if (prot_fills_given_back) {
        EXPECT_NE(f->prot_hdr.comm_hdr.code, static_cast<ULONG>(COMM_HDR_CODE));
        EXPECT_NE(f->prot_hdr.modno, 3);
        EXPECT_NE(f->prot_hdr.seqno, 77u);
        EXPECT_NE(f->prot_hdr.datalen, 100u);
        EXPECT_NE(f->prot_hdr.comm_hdr.src_host, 0x0a000001u);
        EXPECT_NE(f->count, sizeof(PROT_MSGHDR) + 100);
        EXPECT_NE(std::vector<UCHAR>(f->data, f->data + body.size()), body);
    }
    EXPECT_EQ(f->pconn, nullptr);

    // The only frame on the slot's free queue is the next one handed out.
    PROT_RCVMSG* again = Prot_get_rcvmsg(st);
    ASSERT_EQ(again, f);
    PROT_MSGHDR fresh;
    Prot_msghdr_init(&fresh);
    EXPECT_EQ(std::memcmp(&again->prot_hdr, &fresh, sizeof fresh), 0);
    EXPECT_EQ(again->count, 0u);
    EXPECT_EQ(again->pnext, again);
    EXPECT_EQ(again->pcontig, nullptr);
    EXPECT_EQ(again->modno, PROT_NULL_MODNO);
    EXPECT_EQ(again->free, 0);
    Prot_free_rcvmsg(st, again, 16);
    EXPECT_EQ(st->nrcv_inuse, 0u);
}

namespace {
ULONG g_now = 1000000;
ULONG fake_clock() {
    return g_now;
}
} // namespace

TEST(ProtFrame, MemoryBlocksAreFreedAfterThirtyIdleSeconds) {
    prot_clock_fn = fake_clock;
    Pools p(1);
    PROT_STATE* st = &p.st;
    EXPECT_EQ(st->nmemblocks, 1u);
    SYS_MEMBLOCK* initial = nullptr;

    auto take_all_plus_one = [&](std::vector<PROT_RCVMSG*>& out) {
        for (ULONG i = 0; i < PROT_FRAMES_PER_BLOCK + 1; ++i) {
            PROT_RCVMSG* f = Prot_get_rcvmsg(st);
            ASSERT_NE(f, nullptr);
            out.push_back(f);
        }
    };
    auto give_back_new_block = [&](std::vector<PROT_RCVMSG*>& frames) {
        for (auto*& f : frames) {
            if (f && f->pmb != initial) {
                Prot_free_rcvmsg(st, f, 12);
                f = nullptr;
            }
        }
    };

    // Block created at T, emptied at T + 10: idle until T + 30, then freed by the periodic check.
    std::vector<PROT_RCVMSG*> frames;
    take_all_plus_one(frames);
    initial = frames[0]->pmb;
    EXPECT_EQ(st->nmemblocks, 2u);
    g_now += 10;
    give_back_new_block(frames);
    EXPECT_EQ(st->nmemblocks, 2u);
    g_now += 19;
    Prot_check_free_memblock(st);
    EXPECT_EQ(st->nmemblocks, 2u);
    g_now += 1;
    Prot_check_free_memblock(st);
    EXPECT_EQ(st->nmemblocks, 1u);

    // Block emptied after its 30 s: freed at once.
    PROT_RCVMSG* extra = Prot_get_rcvmsg(st); // the pool is empty again: a new block
    EXPECT_EQ(st->nmemblocks, 2u);
    g_now += 31;
    Prot_free_rcvmsg(st, extra, 13);
    EXPECT_EQ(st->nmemblocks, 1u);

    // The initial block is never freed, not even when empty and old.
    for (auto* f : frames)
        if (f)
            Prot_free_rcvmsg(st, f, 14);
    g_now += 1000;
    Prot_check_free_memblock(st);
    EXPECT_EQ(st->nmemblocks, 1u);
    EXPECT_EQ(st->nrcv_inuse, 0u);
    EXPECT_EQ(st->nfree_rcv, PROT_FRAMES_PER_BLOCK);
    prot_clock_fn = [] { return static_cast<ULONG>(time(nullptr)); };
}

TEST(ProtFrame, SendDescriptors) {
    PROT_STATE* st = shared();
    const ULONG inuse = st->nsnd_inuse;
    PROT_SNDMSG* m = Prot_get_sndmsg(st);
    EXPECT_EQ(m->status, (ULONG)PROT_MSG_ALLOCATED);
    EXPECT_EQ(m->modno, PROT_NULL_MODNO);
    EXPECT_EQ(m->seqno, PROT_INIT_SEQNO);
    EXPECT_EQ(st->nsnd_inuse, inuse + 1);
    ULONG c = m->count;
    m->req_ack = 1;
    Prot_free_sndmsg(st, m);
    EXPECT_EQ(m->count, c + 1);
    EXPECT_EQ(m->req_ack, 0);
    EXPECT_EQ(st->nsnd_inuse, inuse);
    // Pools grow beyond their first 256 descriptors per slot.
    std::vector<PROT_SNDMSG*> many;
    for (int i = 0; i < 1000; ++i)
        many.push_back(Prot_get_sndmsg(st));
    for (auto* x : many)
        Prot_free_sndmsg(st, x);
    EXPECT_EQ(st->nsnd_inuse, inuse);
}

TEST(ProtFrame, StateTransferUnitHeaderFromHandWrittenBytes) {
    const UCHAR b[28] = {0x07, 0x03, 0xA5, 0xA5, // code
                         0xED, 0,    0,    0,    // chunk mark
                         0x02, 0x02, 0x00, 0xC0, // source 192.0.2.2
                         0x01, 0,    0,    0,    // module 1
                         0xE8, 0x03, 0,    0,    // 1000 data bytes
                         0x30, 0xAA, 0xBB, 0xCC, // flags 0x30, three bytes nobody reads
                         0xC8, 0xC8, 0,    0};   // chunk length 51,400
    PROT_TMHDR h;
    memcpy(&h, b, sizeof h);
    EXPECT_EQ(h.code, PROT_TMHDR_CODE);
    EXPECT_EQ(h.chunk_mark, PROT_TMHDR_CHUNK_MARK);
    EXPECT_EQ(h.src_host, 0xC0000202u);
    EXPECT_EQ(h.modno, 1u);
    EXPECT_EQ(h.datalen, 1000u);
    EXPECT_EQ(h.flags, PROT_MSG_MODULE_BIT | PROT_MSG_IS_CONTIG);
    EXPECT_EQ(h.reserved2, 51400u);
}

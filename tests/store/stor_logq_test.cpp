// Log queues: items go round the 2 MiB circle (split at its end when their header fits, else started again
// at offset 32), the oldest are dropped just enough to make room, and a read returns exactly the items later
// than a given time, whole, in log order; the read cache and logs kept in received frames.
#include "stor_test_util.h"

#include <deque>
#include <random>

namespace {

using namespace stor_test;
using Bytes = std::vector<UCHAR>;

constexpr ULONG kLen = STOR_LOGQ_INITLEN;
constexpr ULONG kHdr = STOR_LQHDR_LEN;

Bytes app_item(ULONG payload, UCHAR fill) {
    Bytes b(STOR_QAPP_HDR_LEN + payload);
    b[0] = fill;
    b[1] = UCHAR(fill ^ 0x5A);
    b[2] = b[3] = 0xEE;
    for (ULONG i = 0; i < payload; ++i)
        b[STOR_QAPP_HDR_LEN + i] = UCHAR(fill + 3 * i);
    return b;
}

struct Item {
    Bytes stored; // as a read returns it
    ULONG time;
};

Item stored(const Bytes& a, ULONG time) {
    STOR_QITEM_HDR h{{a[0], a[1]}, STOR_LQMSG_CODE, time, ULONG(a.size() - STOR_QAPP_HDR_LEN)};
    Item it{Bytes(sizeof h), time};
    memcpy(it.stored.data(), &h, sizeof h);
    it.stored.insert(it.stored.end(), a.begin() + STOR_QAPP_HDR_LEN, a.end());
    return it;
}

// An empty log as the create path leaves one whose first item was dropped: its header over 2 MiB of data.
STOR_OBJDSC* empty_log(STOR_STATE* ps, ULONG n) {
    STOR_OBJDSC* d = obj(pkey(ps->store_id, n, 0x777), 0, kLen);
    STOR_LQHDR h{STOR_LQHDR_CODE, kLen, kLen - kHdr, 0, 0, kHdr, 0, 0};
    stor_obj_write(d, Stor_hdr_len(d->phdr), &h, sizeof h);
    stor_obj_zero(d, Stor_hdr_len(d->phdr) + kHdr, kLen - kHdr);
    EXPECT_TRUE(put(ps, d));
    return d;
}

// The same log kept in received frames (872-byte header form).
STOR_OBJDSC* empty_log_in_frames(STOR_STATE* ps, ULONG n) {
    STOR_MGT_STATE* m = ps->pstormgt;
    ULONG len = STOR_OLD_HDR_LEN + kLen;
    PROT_RCVMSG* chain = Prot_alloc_rcvmsg_list(m->pprot, len - sizeof(PROT_MSGHDR));
    EXPECT_NE(chain, nullptr);
    VESK_OBJKEY k = pkey(ps->store_id, n, 0x777);
    STOR_OBJDSC* d = Stor_alloc_objref(m, 0, reinterpret_cast<STOR_OBJHDR*>(&chain->prot_hdr), len, 0, &k);
    EXPECT_NE(d, nullptr);
    Stor_set_obj_params(d, 0, 1, 0, 0, nullptr, nullptr);
    STOR_LQHDR h{STOR_LQHDR_CODE, kLen, kLen - kHdr, 0, 0, kHdr, 0, 0};
    stor_obj_write(d, STOR_OLD_HDR_LEN, &h, sizeof h);
    stor_obj_zero(d, STOR_OLD_HDR_LEN + kHdr, kLen - kHdr);
    EXPECT_TRUE(put(ps, d));
    return d;
}

STOR_LQHDR lhdr(STOR_OBJDSC* d) {
    STOR_LQHDR h;
    stor_obj_read(d, Stor_hdr_len(d->phdr), &h, sizeof h);
    return h;
}

int append(STOR_STATE* ps, STOR_OBJDSC* log, const Bytes& a) {
    STOR_OBJDSC* r = Stor_alloc_obj(ps->pstormgt, 0, a.data(), ULONG(a.size()), 0, 0, &log->phdr->key, 0, 0);
    int rc = Stor_logq_update(ps, log, r);
    EXPECT_EQ(Stor_free_obj(ps->pstormgt, r), 1);
    return rc;
}

// A read through the store's read path: 1 with the items later than since, or the error.
int read_since(STOR_STATE* ps, STOR_OBJDSC* log, ULONG since, Bytes* out) {
    STOR_OBJDSC* r = nullptr;
    int rc = Stor_logq_read_since(ps, log, since, &r);
    if (rc != 1)
        return rc;
    out->resize(stor_obj_data_len(r));
    stor_obj_read(r, Stor_hdr_len(r->phdr), out->data(), ULONG(out->size()));
    EXPECT_EQ(Stor_free_obj(ps->pstormgt, r), 1);
    return 1;
}

// What the log holds: the newest items whose sizes, with 12 bytes to spare, fit in the log after its header.
struct Model {
    std::deque<Item> items;
    ULONGLONG bytes = 0;
    size_t dropped = 0;
    void append(Item it) {
        ULONG t = ULONG(it.stored.size());
        while (!items.empty() && kLen - kHdr - bytes < t + 12) {
            bytes -= items.front().stored.size();
            items.pop_front();
            ++dropped;
        }
        bytes += t;
        items.push_back(std::move(it));
    }
    Bytes since(ULONG s) const {
        Bytes b;
        for (const Item& it : items)
            if (it.time > s)
                b.insert(b.end(), it.stored.begin(), it.stored.end());
        return b;
    }
};

// Random items over several rounds of the circle: the log holds exactly what the model holds, reads since
// any time return exactly the later items, and items have been split at the end of the log.
void round_the_circle(STOR_STATE* ps, STOR_OBJDSC* log, uint32_t seed) {
    std::mt19937 rng(seed);
    Model model;
    ULONG splits = 0;
    for (int i = 0; i < 4000; ++i) {
        if (rng() % 4 == 0)
            ManualClock::get().add_secs(1);
        ULONG payload = rng() % 3 == 0 ? STOR_LOGQ_MAX_PAYLOAD - rng() % 16 : rng() % 3000;
        Bytes a = app_item(payload, UCHAR(i));
        ULONG prev_free = lhdr(log).free_offset;
        ASSERT_EQ(append(ps, log, a), 1);
        Item it = stored(a, ManualClock::time_secs());
        ULONG t = ULONG(it.stored.size());
        model.append(it);
        STOR_LQHDR h = lhdr(log);
        if (h.free_offset < prev_free && h.free_offset != kHdr + t)
            splits++;
        ASSERT_EQ(h.num_items, model.items.size());
        ASSERT_EQ(h.free_len, kLen - kHdr - model.bytes);
        if (i % 199 == 0) {
            ULONG now = ManualClock::time_secs();
            for (ULONG s : {0u, now - 3, now - 1, now}) {
                Bytes got;
                ASSERT_EQ(read_since(ps, log, s, &got), 1);
                ASSERT_EQ(got, model.since(s)) << "since " << s;
            }
        }
    }
    EXPECT_GT(model.dropped, 1000u);
    EXPECT_GT(splits, 0u);
}

TEST(StorLogq, ItemsGoRoundTheCircle) {
    STOR_STATE* ps = store(360);
    STOR_OBJDSC* log = empty_log(ps, 1);
    round_the_circle(ps, log, 1);
    EXPECT_EQ(remove(ps, log->phdr->key), 1);
}

TEST(StorLogq, ALogInReceivedFramesGoesRoundTheSameWay) {
    STOR_STATE* ps = store(361);
    STOR_OBJDSC* log = empty_log_in_frames(ps, 1);
    ASSERT_EQ(log->is_alloc, 0);
    round_the_circle(ps, log, 2);
    EXPECT_EQ(remove(ps, log->phdr->key), 1);
}

// The end of the circle: an item that leaves fewer than 12 bytes (none at all included: free_offset then
// stays at the end of the log) sends the next item to 32; with 12 bytes left, the next item's header goes
// there and its payload to 32. Either way the log reads back in order.
TEST(StorLogq, TheEndOfTheCircle) {
    STOR_STATE* ps = store(362);
    struct Case {
        ULONG gap;
        ULONG next_free; // free_offset after a 100-byte item
    } cases[] = {{0, kHdr + 100}, {5, kHdr + 100}, {11, kHdr + 100}, {12, kHdr + 88}};
    ULONG n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gap);
        STOR_OBJDSC* log = empty_log(ps, ++n);
        ULONG now = ManualClock::time_secs();
        Model model;
        auto add = [&](ULONG payload, UCHAR fill) {
            Bytes a = app_item(payload, fill);
            ASSERT_EQ(append(ps, log, a), 1);
            model.append(stored(a, now));
        };
        for (ULONG i = 0; i < (kLen - kHdr) / 4096; ++i) // 511 items of 4096 bytes
            add(4096 - 12, UCHAR(i));
        ULONG rest = kLen - lhdr(log).free_offset; // 4064
        add(rest - c.gap - 12, 0xAA);
        EXPECT_EQ(lhdr(log).free_offset, kLen - c.gap);
        add(88, 0xBB);
        STOR_LQHDR h = lhdr(log);
        EXPECT_EQ(h.free_offset, c.next_free);
        EXPECT_EQ(h.head_offset, kHdr + 4096);
        Bytes got;
        ASSERT_EQ(read_since(ps, log, 0, &got), 1);
        EXPECT_EQ(got, model.since(0));
        EXPECT_EQ(remove(ps, log->phdr->key), 1);
    }
}

TEST(StorLogq, ItemSizesReadsOfNothingAndShortBuffers) {
    STOR_STATE* ps = store(363);
    STOR_OBJDSC* log = empty_log(ps, 1);
    Bytes got;
    EXPECT_EQ(read_since(ps, log, 0, &got), STOR_ERR_NO_OBJ);
    ULONG t0 = ManualClock::time_secs();
    EXPECT_EQ(append(ps, log, app_item(STOR_LOGQ_MAX_PAYLOAD, 1)), 1);
    EXPECT_EQ(append(ps, log, app_item(STOR_LOGQ_MAX_PAYLOAD + 1, 2)), STOR_ERR_NOT_FOUND);
    EXPECT_EQ(append(ps, log, Bytes(3, 0)), STOR_ERR_NOT_FOUND);
    ManualClock::get().add_secs(2);
    Item b = stored(app_item(10, 3), t0 + 2), c = stored(app_item(20, 4), t0 + 2);
    EXPECT_EQ(append(ps, log, app_item(10, 3)), 1);
    EXPECT_EQ(append(ps, log, app_item(20, 4)), 1);
    // Later than every item: nothing, and no error.
    ASSERT_EQ(read_since(ps, log, t0 + 2, &got), 1);
    EXPECT_TRUE(got.empty());
    // A buffer short of all later items takes the whole items that fit.
    Bytes buf(b.stored.size() + c.stored.size() - 1);
    ULONG len = 0;
    ASSERT_EQ(Stor_logq_get_since(log, t0, buf.data(), &len, ULONG(buf.size())), 1);
    EXPECT_EQ(len, b.stored.size());
    EXPECT_TRUE(std::equal(b.stored.begin(), b.stored.end(), buf.begin()));
    ASSERT_EQ(Stor_logq_get_since(log, t0, nullptr, &len, 0), 1);
    EXPECT_EQ(len, b.stored.size() + c.stored.size());
    EXPECT_EQ(remove(ps, log->phdr->key), 1);
}

// A read remembers where the first later item (other than the oldest) lies; a later read with a time not
// before it starts there, and the cache goes when its item is dropped.
TEST(StorLogq, TheReadCache) {
    STOR_STATE* ps = store(364);
    STOR_OBJDSC* log = empty_log(ps, 1);
    ULONG t0 = ManualClock::time_secs();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(append(ps, log, app_item(4000, UCHAR(i))), 1);
        ManualClock::get().add_secs(10);
    }
    Bytes got;
    ASSERT_EQ(read_since(ps, log, t0 + 5, &got), 1);
    STOR_LQHDR h = lhdr(log);
    EXPECT_EQ(h.rc_time, t0 + 10);
    EXPECT_EQ(h.rc_offset, kHdr + 4012);
    ASSERT_EQ(read_since(ps, log, t0 + 15, &got), 1);
    EXPECT_EQ(got, stored(app_item(4000, 2), t0 + 20).stored);
    // Fill the log until the cached item goes: the cache goes with it.
    for (int i = 0; lhdr(log).rc_offset != 0; ++i) {
        ASSERT_LT(i, 1000);
        ASSERT_EQ(append(ps, log, app_item(4000, UCHAR(i))), 1);
    }
    EXPECT_EQ(lhdr(log).rc_time, 0u);
    EXPECT_EQ(remove(ps, log->phdr->key), 1);
}

// A create of the log-queue application becomes the log itself, its first item the request's data: a 4-byte
// item is one item of payload 0, stamped with the store's clock; a first item above 512 KiB is refused.
TEST(StorLogq, CreatedFromTheFirstItem) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(145);
    const ULONG app = 0x3000000A;
    Stor_mgt_set_svrsmi_appids(m, app, STOR_APPID_UNSET);
    struct Case {
        ULONG item_len;
        int rc;
        ULONG free_offset;
    } cases[] = {{4, 1, 44}, {0x80000, 1, 0x80000 + 40}, {0x80001, -201, 0}, {3, -201, 0}};
    ULONG n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item_len);
        VESK_OBJKEY k = pkey(145, ++n, app);
        Bytes item(c.item_len, 7);
        STOR_OBJDSC* d = Stor_alloc_obj(m, 0, item.data(), c.item_len, 0, 0, &k, 0, 0);
        d->phdr->req_param = STOR_UPD_QUEUE_APPEND;
        int rc;
        {
            Sys_spin_guard g(&ps->st_slock);
            rc = Stor_store_obj(ps, next_uid(ps), d, 0);
        }
        EXPECT_EQ(rc, c.rc);
        if (rc != 1) {
            EXPECT_EQ(Stor_find_obj(ps, &k), nullptr);
            EXPECT_EQ(Stor_free_obj(m, d), 1);
            continue;
        }
        STOR_OBJDSC* log = Stor_find_obj(ps, &k);
        ASSERT_NE(log, nullptr);
        EXPECT_NE(log, d); // the request's object was replaced by the log; the caller frees it
        EXPECT_EQ(Stor_free_obj(m, d), 1);
        EXPECT_EQ(stor_obj_data_len(log), kLen);
        STOR_LQHDR h = lhdr(log);
        EXPECT_EQ(h.num_items, 1u);
        EXPECT_EQ(h.head_offset, kHdr);
        EXPECT_EQ(h.free_offset, c.free_offset);
        EXPECT_EQ(h.free_len, kLen - c.free_offset);
        STOR_QITEM_HDR ih;
        stor_obj_read(log, Stor_hdr_len(log->phdr) + kHdr, &ih, sizeof ih);
        EXPECT_EQ(ih.length, c.item_len - STOR_QAPP_HDR_LEN);
        EXPECT_EQ(ih.time, ManualClock::time_secs());
        EXPECT_EQ(ih.code, STOR_LQMSG_CODE);
        EXPECT_EQ(remove(ps, k), 1);
    }
    Stor_mgt_set_svrsmi_appids(m, STOR_APPID_UNSET, STOR_APPID_UNSET);
}

} // namespace

// Dependency records: a parent's record kept in the frames of a received message holds 52 children in its
// first frame and 72 in each further one; removing a child clears exactly its slot, wherever it lies.
#include "stor_test_util.h"

#include <random>

namespace {

using namespace stor_test;

constexpr ULONG kFrame0 = sizeof(PROT_MSGHDR) + PROT_MAX_FMDATALEN; // message bytes of the first frame

VESK_OBJKEY child(ULONG n) {
    VESK_OBJKEY k = key(9, 0x4000 + n, n);
    k.reserved = VESKLIB_OBJKEY_CODE;
    return k;
}

// Message offset of child slot j of frame f, as the layout places it.
ULONG slot_off(ULONG f, ULONG j) {
    return f == 0 ? STOR_OLD_HDR_LEN + sizeof(STOR_DEPHDR) + 40 * j
                  : kFrame0 + (f - 1) * PROT_MAX_FMDATALEN + 40 * j;
}

// The slot of child i (counting from 0): 52 in frame 0, then 72 per frame.
std::pair<ULONG, ULONG> slot_of(ULONG i) {
    if (i < STOR_DEP_NFIRST)
        return {0, i};
    return {1 + (i - STOR_DEP_NFIRST) / STOR_DEP_NNEXT, (i - STOR_DEP_NFIRST) % STOR_DEP_NNEXT};
}

// A parent's record of n children in received frames, stored in ps, laid out as the store adds children.
STOR_OBJDSC* record(STOR_STATE* ps, const VESK_OBJKEY& parent, ULONG n, UCHAR active = 1) {
    STOR_MGT_STATE* m = ps->pstormgt;
    ULONG nframes =
        n <= STOR_DEP_NFIRST ? 1 : 1 + (n - STOR_DEP_NFIRST + STOR_DEP_NNEXT - 1) / STOR_DEP_NNEXT;
    ULONG msg_len = kFrame0 + (nframes - 1) * PROT_MAX_FMDATALEN;
    PROT_RCVMSG* chain = Prot_alloc_rcvmsg_list(m->pprot, msg_len - sizeof(PROT_MSGHDR));
    EXPECT_NE(chain, nullptr);
    EXPECT_EQ(chain->prot_hdr.nframes, nframes);
    VESK_OBJKEY rk = stor_key_in_space(parent, STOR_APPID_SPACE_DEPEND);
    STOR_OBJDSC* d =
        Stor_alloc_objref(m, 0, reinterpret_cast<STOR_OBJHDR*>(&chain->prot_hdr), msg_len, 0, &rk);
    EXPECT_NE(d, nullptr);
    STOR_DEPHDR h{STOR_DEPHDR_CODE, n, active, {}};
    stor_obj_write(d, STOR_OLD_HDR_LEN, &h, sizeof h);
    for (ULONG i = 0; i < n; ++i) {
        VESK_OBJKEY c = child(i);
        auto [f, j] = slot_of(i);
        stor_obj_write(d, slot_off(f, j), &c, sizeof c);
    }
    d->has_depend = 1;
    EXPECT_TRUE(put(ps, d));
    return d;
}

std::vector<VESK_OBJKEY> slots(STOR_OBJDSC* d, ULONG n) {
    std::vector<VESK_OBJKEY> r(n);
    for (ULONG i = 0; i < n; ++i) {
        auto [f, j] = slot_of(i);
        stor_obj_read(d, slot_off(f, j), &r[i], sizeof r[i]);
    }
    return r;
}

bool same(const std::vector<VESK_OBJKEY>& a, const std::vector<VESK_OBJKEY>& b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(VESK_OBJKEY)) == 0;
}

TEST(StorDepend, ThreeFramesOfChildrenStayExactAsChildrenGo) {
    STOR_STATE* ps = store(300);
    const ULONG n = STOR_DEP_NFIRST + STOR_DEP_NNEXT + 10; // 134: frames 0, 1 and 2
    VESK_OBJKEY parent = pkey(300, 1, 9);
    STOR_OBJDSC* rec = record(ps, parent, n);
    EXPECT_EQ(rec->phdr->part_hdr.repl_hdr.prot_hdr.nframes, 3u);
    STOR_OBJDSC* other = obj(pkey(300, 2, 9), 0);
    ASSERT_TRUE(put(ps, other));

    std::vector<VESK_OBJKEY> model = slots(rec, n);
    std::vector<ULONG> order(n);
    for (ULONG i = 0; i < n; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    order.resize(60);
    for (ULONG edge : {0u, 51u, 52u, 123u, 124u, 133u})
        if (std::find(order.begin(), order.end(), edge) == order.end())
            order.push_back(edge);
    for (ULONG i : order) {
        SCOPED_TRACE(i);
        REPL_UID uid = next_uid(ps);
        VESK_OBJKEY c = child(i);
        c.reserved = 0; // the caller's key: matched by application and object id
        c.flags |= 0x4; // key flags other than the extended-id bit do not matter
        ASSERT_EQ(Stor_depend_rem(ps, uid, &parent, &c), 1);
        model[i] = VESK_OBJKEY{};
        ASSERT_TRUE(same(slots(rec, n), model));
        // The record moves to the tail of the update queue with this update.
        EXPECT_EQ(ps->update_id, uid);
        EXPECT_EQ(rec->update_id, uid);
        EXPECT_EQ(STOR_DSC_OF(Queue_rear(&ps->updq), link), rec);
        // A second removal finds nothing and changes nothing.
        EXPECT_EQ(Stor_depend_rem(ps, next_uid(ps), &parent, &c), STOR_ERR_NOT_FOUND);
        ASSERT_TRUE(same(slots(rec, n), model));
    }
    STOR_DEPHDR h;
    stor_obj_read(rec, STOR_OLD_HDR_LEN, &h, sizeof h);
    EXPECT_EQ(h.count, n); // removed slots stay counted
    EXPECT_EQ(remove(ps, rec->phdr->key), 1);
    EXPECT_EQ(remove(ps, pkey(300, 2, 9)), 1);
}

// 60 children: the 55th (counting from 1) is in frame 1, slot 2.
TEST(StorDepend, The55thOfSixtyChildrenIsInFrameOneSlotTwo) {
    STOR_STATE* ps = store(301);
    VESK_OBJKEY parent = pkey(301, 1, 9);
    STOR_OBJDSC* rec = record(ps, parent, 60);
    VESK_OBJKEY c = child(54);
    VESK_OBJKEY at;
    stor_obj_read(rec, kFrame0 + 2 * 40, &at, sizeof at);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(at, c));
    ASSERT_EQ(Stor_depend_rem(ps, next_uid(ps), &parent, &c), 1);
    stor_obj_read(rec, kFrame0 + 2 * 40, &at, sizeof at);
    EXPECT_TRUE(VESK_OBJKEY_IS_NULL(at));
    EXPECT_EQ(remove(ps, rec->phdr->key), 1);
}

TEST(StorDepend, RefusedWithoutRecordWhenInactiveOrForNoChild) {
    STOR_STATE* ps = store(302);
    VESK_OBJKEY parent = pkey(302, 1, 9), lone = pkey(302, 2, 9);
    STOR_OBJDSC* rec = record(ps, parent, 3, 0);
    std::vector<VESK_OBJKEY> before = slots(rec, 3);
    VESK_OBJKEY c = child(1), none{};
    EXPECT_EQ(Stor_depend_rem(ps, next_uid(ps), &parent, &c), STOR_ERR_NOT_FOUND); // inactive
    EXPECT_EQ(Stor_depend_rem(ps, next_uid(ps), &lone, &c), STOR_ERR_NOT_FOUND);   // no record
    EXPECT_TRUE(same(slots(rec, 3), before));
    UCHAR active = 1;
    stor_obj_write(rec, STOR_OLD_HDR_LEN + offsetof(STOR_DEPHDR, active), &active, 1);
    EXPECT_EQ(Stor_depend_rem(ps, next_uid(ps), &parent, &none), STOR_ERR_NOT_FOUND);
    EXPECT_TRUE(same(slots(rec, 3), before));
    EXPECT_EQ(Stor_depend_rem(ps, next_uid(ps), &parent, &c), 1);
    EXPECT_EQ(remove(ps, rec->phdr->key), 1);
}

} // namespace

namespace {

using namespace stor_test;

// Children recorded through the store: the first creates a one-frame record (count 1, the parent marked),
// a repeated child changes nothing, the 53rd opens a second frame in its slot 0 and the 125th a third; a
// child key in the replaced space loses its nibble, a parent key outside space 0 is refused.
TEST(StorDepend, AddFillsFramesInOrder) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(160);
    VESK_OBJKEY parent = pkey(160, 1);
    ASSERT_TRUE(put(ps, obj(parent, 0)));
    VESK_OBJKEY dep = stor_key_in_space(parent, STOR_APPID_SPACE_DEPEND);
    auto child = [](ULONG i) { return pkey(161, i); };
    auto add = [&](const VESK_OBJKEY& c) { return Stor_depend_add(ps, next_uid(ps), &parent, &c); };
    auto count = [&] {
        STOR_DEPHDR h;
        stor_obj_read(Stor_find_obj(ps, &dep), STOR_OLD_HDR_LEN, &h, sizeof h);
        return h.count;
    };
    auto at = [&](ULONG frame, ULONG slot) {
        VESK_OBJKEY e;
        stor_obj_read(Stor_find_obj(ps, &dep), stor_dep_slot_off(frame, slot), &e, sizeof e);
        return e;
    };
    ULONGLONG nmem = ps->nmem;
    ASSERT_EQ(add(child(1)), 1);
    STOR_OBJDSC* rec = Stor_find_obj(ps, &dep);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->obj_len, 3000u);
    EXPECT_EQ(ps->nmem, nmem + 2448);
    EXPECT_EQ(count(), 1u);
    EXPECT_TRUE(Stor_find_obj(ps, &parent)->has_depend);
    EXPECT_EQ(add(child(1)), 1);
    EXPECT_EQ(count(), 1u);
    for (ULONG i = 2; i <= 52; ++i)
        ASSERT_EQ(add(child(i)), 1);
    EXPECT_EQ(rec->obj_len, 3000u);
    ULONGLONG cur = m->cur_mem;
    ASSERT_EQ(add(child(53)), 1);
    EXPECT_EQ(rec->obj_len, 3000u + 2888u);
    EXPECT_EQ(m->cur_mem, cur + 2888);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(at(1, 0), child(53)));
    EXPECT_EQ(at(1, 0).reserved, VESKLIB_OBJKEY_CODE);
    for (ULONG i = 54; i <= 124; ++i)
        ASSERT_EQ(add(child(i)), 1);
    EXPECT_EQ(rec->obj_len, 3000u + 2888u);
    ASSERT_EQ(add(child(125)), 1);
    EXPECT_EQ(rec->obj_len, 3000u + 2 * 2888u);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(at(2, 0), child(125)));
    EXPECT_EQ(count(), 125u);

    VESK_OBJKEY replaced = pkey(161, 200, 0x70000005);
    ASSERT_EQ(add(replaced), 1);
    EXPECT_EQ(at(2, 1).app_id, 5u);
    VESK_OBJKEY sys_parent = pkey(160, 1, 0x30000005);
    EXPECT_EQ(Stor_depend_add(ps, next_uid(ps), &sys_parent, &replaced), -201);
    EXPECT_EQ(remove(ps, dep), 1);
    EXPECT_EQ(remove(ps, parent), 1);
}

} // namespace

// Special reads: what a metadata, properties, key-string, queue and per-partition query read answers, and
// that each hands out an object of its own (status copy, one reference) while the stored object is renewed
// as by a read.
#include "stor_test_util.h"

#include <set>

namespace {

using namespace stor_test;
using Bytes = std::vector<UCHAR>;

struct Got {
    int rc;
    STOR_OBJDSC* d;
    ULONG len;
    Bytes data;
};

Got special(STOR_STATE* ps, const VESK_OBJKEY& k, ULONG flags, bool copy = false,
            STOR_OBJDSC* arg = nullptr) {
    Got g{0, arg, 0, {}};
    UCHAR skip = 0xFF;
    auto fn = copy ? Stor_read_obj_copy : Stor_read_obj;
    g.rc = fn(ps, 0, 0, 0, flags, 0, k, &g.d, &g.len, &skip, nullptr);
    if (g.rc >= 1 && g.d != nullptr) {
        EXPECT_EQ(g.d->status, ULONG(STOR_COPY));
        EXPECT_EQ(g.d->ref_count, 1);
        EXPECT_EQ(g.len, g.d->obj_len);
        const ULONG n = stor_obj_data_len(g.d);
        g.data.resize(n);
        stor_obj_read(g.d, Stor_hdr_len(g.d->phdr), g.data.data(), n);
        Stor_release_obj(ps->pstormgt, g.d);
    }
    return g;
}

VESK_OBJKEY in_space(VESK_OBJKEY k, ULONG space) {
    k.app_id |= space;
    return k;
}

// Five parents: two in the header, three in the extra-parents object; the record carries the object's
// settings; an object for local access only reports no remote fields.
TEST(StorSpecial, MetadataOfAnObjectWithFiveParents) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(600);
    const VESK_OBJKEY k = pkey(600, 1, 61);
    const VESK_OBJKEY p0 = pkey(600, 10, 61), p1 = pkey(600, 11, 61);
    STOR_OBJDSC* d = Stor_alloc_obj(m, STOR_TOUT_SECS(90), nullptr, 100, 0, STOR_INDEX_BLOCK_LEN, &k, 0, 0);
    VESK_OBJ_METADATA md{};
    for (USHORT i = 0; i < 8; ++i)
        md.index_spec[i].index = i;
    md.index_spec[3].flags = VESK_INDEX_SPEC_FLAG_SET;
    md.index_spec[3].value.u32_comp[0] = 77;
    Stor_set_metadata(m, d, &md);
    Stor_set_obj_params(d, 1, 1, 0, 1, &p0, &p1);
    d->phdr->obj_flags |= STOR_OBJFLAGS_IMMUTABLE;
    d->phdr->coh_policy = 3;
    ASSERT_TRUE(put(ps, d));
    const VESK_OBJKEY extra[3] = {pkey(600, 12, 61), pkey(600, 13, 61), pkey(600, 14, 61)};
    const VESK_OBJKEY xk = in_space(k, STOR_APPID_SPACE_PARENTS);
    ASSERT_TRUE(put(ps, Stor_alloc_obj(m, 0, extra, sizeof extra, 0, 0, &xk, 0, 0)));

    Got g = special(ps, k, STOR_RD_METADATA);
    ASSERT_EQ(g.rc, 1);
    ASSERT_EQ(g.data.size(), sizeof(VESK_OBJ_METADATA) + 3 * sizeof(VESK_OBJKEY));
    VESK_OBJ_METADATA r;
    std::memcpy(&r, g.data.data(), sizeof r);
    EXPECT_EQ(r.num_parents, 5u);
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(r.parent_list[0], p0));
    EXPECT_TRUE(VESK_OBJKEY_IS_EQ(r.parent_list[1], p1));
    EXPECT_EQ(std::memcmp(g.data.data() + sizeof r, extra, sizeof extra), 0);
    EXPECT_EQ(r.size, 100u);
    EXPECT_EQ(r.timeout, 90u);
    EXPECT_EQ(r.timeout_granularity, 1u);
    EXPECT_EQ(r.absolute_timeout, 1u);
    EXPECT_EQ(r.allow_lru, 1u);
    EXPECT_EQ(r.allow_repl, 1u);
    EXPECT_EQ(r.immutable, 1u);
    EXPECT_EQ(r.allow_remote, 0u);
    EXPECT_EQ(r.coherency_policy, 0u);
    EXPECT_EQ(r.index_spec[3].value.u32_comp[0], 77u);
    EXPECT_EQ(r.index_spec[3].flags, VESK_INDEX_SPEC_FLAG_SET);
    EXPECT_EQ(r.create_tm, d->md_value[0]);
    // The same from the variant that builds what is sent to another host.
    Got c = special(ps, k, STOR_RD_METADATA, true);
    EXPECT_EQ(c.data, g.data);
    // With one parent missing, the extra parents are not looked at.
    d->phdr->parent[1] = VESK_OBJKEY{};
    g = special(ps, k, STOR_RD_METADATA);
    ASSERT_EQ(g.data.size(), sizeof(VESK_OBJ_METADATA));
    std::memcpy(&r, g.data.data(), sizeof r);
    EXPECT_EQ(r.num_parents, 1u);
    EXPECT_EQ(remove(ps, k), 1);
    EXPECT_EQ(special(ps, k, STOR_RD_METADATA).rc, -203);
}

// Properties and key strings come back byte for byte, from a block and from either read variant.
TEST(StorSpecial, PropertiesAndKeyStrings) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(601);
    const VESK_OBJKEY k = pkey(601, 1, 62);
    Bytes data(40, 0x11), props(24), kstr = {'n', 0, 'a', 0, 'm', 0, 'e', 0};
    for (UCHAR i = 0; i < props.size(); ++i)
        props[i] = UCHAR(0x80 + i);
    Bytes both = data;
    both.insert(both.end(), props.begin(), props.end());
    STOR_OBJDSC* d = Stor_alloc_obj(m, 0, both.data(), ULONG(data.size()), ULONG(props.size()), 0, &k,
                                    ULONG(kstr.size()), 0);
    std::memcpy(reinterpret_cast<UCHAR*>(d->phdr) + d->obj_len - kstr.size(), kstr.data(), kstr.size());
    ASSERT_TRUE(put(ps, d));
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy);
        Got p = special(ps, in_space(k, STOR_APPID_SPACE_PROPS), 0, copy);
        ASSERT_EQ(p.rc, 1);
        EXPECT_EQ(p.data, props);
        Got s = special(ps, in_space(k, STOR_APPID_SPACE_KSTR), 0, copy);
        ASSERT_EQ(s.rc, 1);
        EXPECT_EQ(s.data, kstr);
    }
    EXPECT_EQ(remove(ps, k), 1);
}

// A log queue answers the items stamped after the time its argument names, and all of them without one; a
// message queue answers its messages once and then nothing.
TEST(StorSpecial, LogAndMessageQueueReads) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(602);
    const ULONG logq = 0x3000000C, msgq = 0x3000000D;
    Stor_mgt_set_svrsmi_appids(m, logq, msgq);
    auto append = [&](const VESK_OBJKEY& k, const Bytes& item) {
        STOR_OBJDSC* d = Stor_alloc_obj(m, 0, item.data(), ULONG(item.size()), 0, 0, &k, 0, 0);
        d->phdr->req_param = STOR_UPD_QUEUE_APPEND;
        Sys_spin_guard g(&ps->st_slock);
        int rc = Stor_update_obj(ps, next_uid(ps), 1, d, 0, STOR_UPD_MODE_LOCAL, nullptr);
        EXPECT_TRUE(rc == STOR_RET_OBJ_CREATED || rc == STOR_RET_OBJ_UPDATED) << rc;
        if (d->status == ULONG(STOR_OBJ_ALLOC))
            Stor_free_obj(m, d);
    };
    auto arg_of = [&](ULONG since) {
        VESK_OBJKEY ak = pkey(602, 99, logq);
        return Stor_alloc_obj(m, 0, &since, sizeof since, 0, STOR_INDEX_BLOCK_LEN, &ak, 0, 0);
    };
    const VESK_OBJKEY lk = pkey(602, 1, logq);
    const ULONG t0 = ManualClock::time_secs();
    append(lk, Bytes{1, 2, 0, 0, 'a'});
    ManualClock::get().add_secs(5);
    append(lk, Bytes{3, 4, 0, 0, 'b', 'c'});
    STOR_OBJDSC* arg = arg_of(t0);
    Got later = special(ps, lk, STOR_RD_QUEUE, false, arg);
    ASSERT_EQ(later.rc, 1);
    ASSERT_EQ(later.data.size(), sizeof(STOR_QITEM_HDR) + 2);
    STOR_QITEM_HDR h;
    std::memcpy(&h, later.data.data(), sizeof h);
    EXPECT_EQ(h.time, t0 + 5);
    EXPECT_EQ(h.lead[0], 3);
    EXPECT_EQ(later.data.back(), 'c');
    Stor_free_obj(m, arg);
    Got all = special(ps, lk, STOR_RD_QUEUE, true);
    ASSERT_EQ(all.rc, 1);
    EXPECT_EQ(all.data.size(), 2 * sizeof(STOR_QITEM_HDR) + 3);
    arg = arg_of(t0 + 5);
    Got none = special(ps, lk, STOR_RD_QUEUE, false, arg);
    EXPECT_EQ(none.rc, 1);
    EXPECT_TRUE(none.data.empty()) << "nothing after the last item";
    Stor_free_obj(m, arg);

    const VESK_OBJKEY mk = pkey(602, 2, msgq);
    append(mk, Bytes{9, 9, 0, 0, 'x'});
    append(mk, Bytes{8, 8, 0, 0, 'y', 'z'});
    Got msgs = special(ps, mk, STOR_RD_QUEUE);
    ASSERT_EQ(msgs.rc, 1);
    EXPECT_EQ(msgs.data.size(), 2 * sizeof(STOR_QITEM_HDR) + 3);
    EXPECT_EQ(special(ps, mk, STOR_RD_QUEUE, true).data, msgs.data) << "a read hands out, a purge removes";
    // The purge of what the reads handed out: an update without data, prepared at the master.
    STOR_OBJDSC* purge = Stor_alloc_obj(m, 0, nullptr, 0, 0, 0, &mk, 0, 0);
    purge->phdr->req_param = STOR_UPD_QUEUE_APPEND;
    ASSERT_EQ(Stor_msgq_prepare_update(ps, purge), 1);
    {
        Sys_spin_guard g(&ps->st_slock);
        EXPECT_EQ(Stor_update_obj(ps, next_uid(ps), 1, purge, 0, STOR_UPD_MODE_LOCAL, nullptr),
                  STOR_RET_OBJ_UPDATED);
    }
    Stor_free_obj(m, purge);
    EXPECT_EQ(special(ps, mk, STOR_RD_QUEUE).rc, -203) << "an empty queue";
    EXPECT_EQ(special(ps, pkey(602, 3, 63), STOR_RD_QUEUE).rc, -203) << "no such queue";
    EXPECT_EQ(remove(ps, lk), 1);
    EXPECT_EQ(remove(ps, mk), 1);
    Stor_mgt_set_svrsmi_appids(m, STOR_APPID_UNSET, STOR_APPID_UNSET);
}

// A per-partition query lists the objects of the key's application in this store only, mastered or not.
TEST(StorSpecial, PerPartitionQueryListsTheApplicationsKeysInTheStore) {
    STOR_MGT_STATE* m = mgr();
    STOR_STATE* ps = store(603);
    STOR_STATE* other = store(604);
    for (ULONG i = 1; i <= 50; ++i)
        ASSERT_TRUE(put(ps, obj(pkey(603, i, i % 2 ? 64 : 65), 0)));
    ASSERT_TRUE(put(other, obj(pkey(604, 1, 64), 0)));
    Stor_disable_timeouts(ps);
    STOR_OBJDSC* d = nullptr;
    ULONG len = 0;
    ASSERT_EQ(Stor_read_obj(ps, 0, 0, 0, STOR_RD_PART_QUERY, 0, pkey(603, 0, 64), &d, &len, nullptr, nullptr),
              1);
    STOR_QRYHDR q;
    ASSERT_TRUE(Stor_qry_get_hdr(d, &q));
    EXPECT_EQ(q.num_keys, 25u);
    std::set<ULONG> ids;
    for (ULONG i = 0; i < q.num_keys; ++i) {
        VESK_OBJKEY k;
        Stor_qry_get_key(d, i, &k);
        EXPECT_EQ(k.app_id, 64u);
        ids.insert(k.obj_id.u32_comp[1]);
    }
    EXPECT_EQ(ids.size(), 25u);
    EXPECT_EQ(*ids.begin(), 1u);
    for (ULONG w : q.part_map)
        EXPECT_EQ(w, 0u) << "a partition's own query answers for no partition of the merge";
    Stor_free_query_results(m, d);
    Stor_enable_timeouts(ps);
}

} // namespace

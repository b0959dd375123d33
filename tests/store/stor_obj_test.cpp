// Object blocks and descriptors: the block's layout by header form, copies of data and properties,
// resizing, metadata, objects kept in received frames, callers' buffers, release rules, the descriptor
// blocks of a slot and what the allocators answer when memory runs out.
#include "stor_test_util.h"

#include "peer/prot.h"

#include <cstdio>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace stor_test;

struct Counters {
    ULONG nalloc, nobjdsc, nrcv_frames;
    ULONGLONG cur_mem, obj_space;
    static Counters of(STOR_MGT_STATE* m) {
        return {m->nalloc, m->nobjdsc, m->nrcv_frames, m->cur_mem, m->obj_space};
    }
    bool operator==(const Counters& o) const {
        return nalloc == o.nalloc && nobjdsc == o.nobjdsc && nrcv_frames == o.nrcv_frames &&
               cur_mem == o.cur_mem && obj_space == o.obj_space;
    }
};

std::vector<UCHAR> bytes(STOR_OBJDSC* d, ULONG off, ULONG len) {
    std::vector<UCHAR> v(len);
    stor_obj_read(d, off, v.data(), len);
    return v;
}

std::vector<UCHAR> seq(ULONG n, UCHAR first) {
    std::vector<UCHAR> v(n);
    for (ULONG i = 0; i < n; ++i)
        v[i] = UCHAR(first + i);
    return v;
}

TEST(StorObj, BlockLayoutByHeaderForm) {
    STOR_MGT_STATE* m = mgr();
    struct Case {
        const char* what;
        bool old_hdr;
        ULONG data, prop, index, kstr;
        ULONG obj_len, data_off;
        bool contig;
    } cases[] = {
        {"no index block", false, 100, 0, 0, 0, 652, 552, true},
        {"index block", false, 100, 0, 320, 0, 972, 872, true},
        {"properties and key string", false, 10, 20, 0, 5, 587, 552, true},
        {"old header, 600 bytes", true, 600, 0, 0, 0, 1472, 872, true},
        {"old header, 500 bytes", true, 500, 30, 0, 0, 1402, 872, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m->use_old_hdr = c.old_hdr;
        Counters before = Counters::of(m);
        VESK_OBJKEY k = pkey(50, 1);
        std::vector<UCHAR> src = seq(c.data + c.prop, 7);
        STOR_OBJDSC* d =
            Stor_alloc_obj(m, STOR_TOUT_SECS(9), src.data(), c.data, c.prop, c.index, &k, c.kstr, 0);
        ASSERT_NE(d, nullptr);
        STOR_OBJHDR* h = d->phdr;
        EXPECT_EQ(d->obj_len, c.obj_len);
        EXPECT_EQ(Stor_hdr_len(h), c.data_off);
        EXPECT_EQ(bytes(d, c.data_off, c.data + c.prop), src);
        EXPECT_EQ(bool(h->part_hdr.repl_hdr.prot_hdr.flags & PROT_MSG_IS_CONTIG), c.contig);
        EXPECT_EQ(bool(h->obj_flags & STOR_OBJFLAGS_IL_KSTR), c.kstr != 0);
        EXPECT_EQ(h->part_hdr.partno, 1024u);
        EXPECT_EQ(h->part_hdr.repl_hdr.prot_hdr.comm_hdr.code, COMM_HDR_CODE);
        EXPECT_EQ(h->timeout, STOR_TOUT_SECS(9));
        EXPECT_EQ(h->pdsc, d);
        EXPECT_EQ(d->status, STOR_OBJ_ALLOC);
        EXPECT_EQ(Link_qp(&d->link), &m->pslres[d->slri].objq);
        EXPECT_EQ(d->slri, 50 % m->nslr);
        EXPECT_EQ(m->nalloc, before.nalloc + 1);
        EXPECT_EQ(m->nobjdsc, before.nobjdsc + 1);
        EXPECT_EQ(m->cur_mem, before.cur_mem + c.obj_len);
        EXPECT_EQ(m->obj_space, before.obj_space + c.obj_len - STOR_HDR_LEN);
        EXPECT_EQ(Stor_free_obj(m, d), 1);
        EXPECT_TRUE(Counters::of(m) == before);
    }
    m->use_old_hdr = 0;
}

TEST(StorObj, StoreTestObjectsHaveNoTimeout) {
    VESK_OBJKEY k = key(MGTI_APPID_TEST, 3, 1);
    STOR_OBJDSC* d = obj(k, STOR_TOUT_SECS(30));
    EXPECT_EQ(d->phdr->timeout, STOR_INFINITE_TIMEOUT);
    EXPECT_EQ(Stor_free_obj(mgr(), d), 1);
}

TEST(StorObj, ResizingKeepsPropertiesAndKeyStringAtTheEnd) {
    STOR_MGT_STATE* m = mgr();
    VESK_OBJKEY k = pkey(51, 1);
    std::vector<UCHAR> src = seq(200 + 16, 1);
    STOR_OBJDSC* d = Stor_alloc_obj(m, 0, src.data(), 200, 16, 0, &k, 4, 0);
    stor_obj_write(d, d->obj_len - 4, "KSTR", 4);
    std::vector<UCHAR> props(16);
    for (ULONG new_len : {50u, 3000u, 0u}) {
        SCOPED_TRACE(new_len);
        ULONGLONG cur = m->cur_mem;
        ULONG old_len = d->obj_len;
        ASSERT_EQ(Stor_realloc_obj(m, d, new_len), 1);
        EXPECT_EQ(d->obj_len, STOR_HDR_LEN + new_len + 16 + 4);
        EXPECT_EQ(m->cur_mem, cur + d->obj_len - old_len);
        EXPECT_EQ(d->phdr->pdsc, d);
        Stor_get_obj_props(d, props.data());
        EXPECT_EQ(props, seq(16, 201));
        EXPECT_EQ(bytes(d, d->obj_len - 4, 4), (std::vector<UCHAR>{'K', 'S', 'T', 'R'}));
    }
    EXPECT_EQ(Stor_free_obj(m, d), 1);
}

TEST(StorObj, Metadata) {
    STOR_MGT_STATE* m = mgr();
    VESK_OBJKEY k = pkey(52, 1);
    VESK_OBJ_METADATA md{};
    for (USHORT i = 0; i < 8; ++i) {
        md.index_spec[i].index = i;
        md.index_spec[i].flags = i % 2 ? VESK_INDEX_SPEC_FLAG_SET : 0;
        md.index_spec[i].value.u32_comp[0] = 100 + i;
    }
    md.index_spec[3].index = 5; // a spec in the wrong place is reset

    // Inline block: written in place.
    STOR_OBJDSC* d = Stor_alloc_obj(m, 0, nullptr, 10, 0, STOR_INDEX_BLOCK_LEN, &k, 0, 0);
    Stor_set_metadata(m, d, &md);
    auto* specs = reinterpret_cast<STOR_OLD_OBJHDR*>(d->phdr)->index_spec;
    for (USHORT i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(specs[i].index, i);
        if (i == 3) {
            EXPECT_EQ(specs[i].flags, 0);
            continue;
        }
        EXPECT_EQ(specs[i].flags, md.index_spec[i].flags);
        if (i % 2) {
            EXPECT_EQ(specs[i].value.u32_comp[0], 100u + i);
        }
    }
    EXPECT_TRUE(Stor_has_valid_index(d));
    EXPECT_EQ(Stor_check_metadata(specs), 1);
    EXPECT_EQ(Stor_free_obj(m, d), 1);

    // No inline block and no record: nothing written, nothing allocated.
    ULONGLONG cur = m->cur_mem;
    d = Stor_alloc_obj(m, 0, nullptr, 10, 0, 0, &k, 0, 0);
    ULONGLONG with_obj = m->cur_mem;
    Stor_set_metadata(m, d, nullptr);
    EXPECT_EQ(d->xt->index_ptr, nullptr);
    EXPECT_EQ(m->cur_mem, with_obj);
    EXPECT_FALSE(Stor_has_valid_index(d));

    // No inline block, a record with a valid spec: a separate block, counted until the final release.
    Stor_set_metadata(m, d, &md);
    ASSERT_NE(d->xt->index_ptr, nullptr);
    EXPECT_EQ(m->cur_mem, with_obj + STOR_INDEX_BLOCK_LEN);
    EXPECT_EQ(Stor_get_net_obj_len(d), 10u + STOR_INDEX_BLOCK_LEN);
    EXPECT_TRUE(Stor_has_valid_index(d));
    EXPECT_EQ(Stor_free_obj(m, d), 1);
    EXPECT_EQ(m->cur_mem, cur);
}

// An object received from a peer stays in its frames: the descriptor points into the first frame, the
// properties are read across frame boundaries, and the final release gives the frames back to the pool.
TEST(StorObj, ObjectKeptInReceivedFrames) {
    STOR_MGT_STATE* m = mgr();
    PROT_STATE* pprot = m->pprot;
    Counters before = Counters::of(m);
    ULONG inuse = pprot->nrcv_inuse;
    const ULONG data_len = 4998, prop_len = 40;
    ULONG msg_len = STOR_OLD_HDR_LEN + data_len + prop_len;
    PROT_RCVMSG* chain = Prot_alloc_rcvmsg_list(pprot, msg_len - sizeof(PROT_MSGHDR));
    ASSERT_NE(chain, nullptr);
    ULONG nframes = chain->prot_hdr.nframes;
    EXPECT_EQ(nframes, 3u);
    auto* phdr = reinterpret_cast<STOR_OBJHDR*>(&chain->prot_hdr);
    VESK_OBJKEY k = pkey(53, 1);
    STOR_OBJDSC* d = Stor_alloc_objref(m, STOR_TOUT_SECS(5), phdr, msg_len - prop_len, prop_len, &k);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->phdr, phdr);
    EXPECT_EQ(d->is_alloc, 0);
    EXPECT_EQ(d->obj_len, msg_len);
    EXPECT_EQ(phdr->key.obj_id.u32_comp[1], 1u);
    EXPECT_EQ(m->nrcv_frames, before.nrcv_frames + nframes);

    // Properties straddle the second and third frames: write them through the frames, read them back.
    std::vector<UCHAR> props = seq(prop_len, 90);
    ULONG prop_off = msg_len - prop_len;
    EXPECT_LT(prop_off, 3000u + 2888u);
    EXPECT_GT(prop_off + prop_len, 3000u + 2888u);
    stor_obj_write(d, prop_off, props.data(), prop_len);
    std::vector<UCHAR> got(prop_len);
    Stor_get_obj_props(d, got.data());
    EXPECT_EQ(got, props);
    std::vector<UCHAR> direct(prop_len);
    Prot_copy_out_msg(chain, direct.data(), prop_off, prop_len);
    EXPECT_EQ(direct, props);

    EXPECT_EQ(Stor_free_obj(m, d), 1);
    EXPECT_TRUE(Counters::of(m) == before);
    EXPECT_EQ(pprot->nrcv_inuse, inuse);
}

TEST(StorObj, CallersBufferBecomesTheBlockAndGoesBack) {
    STOR_MGT_STATE* m = mgr();
    Counters before = Counters::of(m);
    const ULONG len = STOR_HDR_LEN + 64;
    auto* buf = static_cast<UCHAR*>(Sys_malloc(len, 132));
    memset(buf + STOR_HDR_LEN, 0x5A, 64);
    VESK_OBJKEY k = pkey(54, 1);
    STOR_OBJDSC* d = Stor_alloc_obj_from_buf(m, 0, buf, len, 0, 0, &k, 0, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(reinterpret_cast<UCHAR*>(d->phdr), buf);
    EXPECT_EQ(d->obj_len, len);
    EXPECT_EQ(m->nalloc, before.nalloc + 1);
    EXPECT_EQ(Stor_free_obj_from_buf(m, d), 1);
    EXPECT_TRUE(Counters::of(m) == before);
    EXPECT_EQ(buf[STOR_HDR_LEN + 63], 0x5A);
    EXPECT_EQ(reinterpret_cast<STOR_OBJHDR*>(buf)->pdsc, nullptr);
    Sys_free(buf);
}

TEST(StorObj, ReleaseRules) {
    STOR_MGT_STATE* m = mgr();
    Counters before = Counters::of(m);
    STOR_OBJDSC* d = obj(pkey(55, 1), 0);
    Stor_acquire_obj(m, d);
    EXPECT_EQ(Stor_free_obj(m, d), -1);
    EXPECT_EQ(d->status, STOR_OBJ_ALLOC);
    Stor_release_obj(m, d);
    EXPECT_TRUE(Counters::of(m) == before);

    // The remote-store replication still holds the block: the last reference frees nothing, and the
    // replication finishes the release.
    STOR_STATE* ps = store(55);
    d = obj(pkey(55, 2), 0);
    ASSERT_TRUE(put(ps, d));
    VESK_OBJKEY k = pkey(55, 2);
    STOR_OBJDSC* r = nullptr;
    ULONG len = 0;
    ASSERT_EQ(Stor_acquire_obj_by_key(ps, &r, &len, &k), 1);
    d->repl_ref_count = 1;
    EXPECT_EQ(remove(ps, k), 1);
    EXPECT_EQ(d->status, STOR_ZOMB);
    Stor_release_store_obj(ps, d);
    EXPECT_EQ(d->code, STOR_OBJDSC_CODE);
    EXPECT_NE(d->phdr, nullptr);
    EXPECT_EQ(m->nobjdsc, before.nobjdsc + 1);
    d->repl_ref_count = 0;
    stor_final_release(m, d);
    EXPECT_TRUE(Counters::of(m) == before);
}

TEST(StorObj, DescriptorBlocksOfASlot) {
    STOR_MGT_STATE* m = new_manager();
    const ULONG part = 7;
    STOR_SLRES* s = &m->pslres[part % m->nslr];
    ULONG mem = stor_mem_objdsc;
    ManualClock& clk = ManualClock::get();

    // The last descriptor of a block going back queues the block for release 30 seconds later; a
    // descriptor taken from it before then takes it off that queue.
    STOR_OBJDSC* d = obj(pkey(part, 1), 0, 10, 0, m);
    EXPECT_TRUE(Queue_empty(&s->free_mbq));
    ULONG now = ManualClock::time_secs();
    EXPECT_EQ(Stor_free_obj(m, d), 1);
    ASSERT_EQ(Queue_count(&s->free_mbq), 1u);
    auto* mb = reinterpret_cast<SYS_MEMBLOCK*>(Queue_front(&s->free_mbq));
    EXPECT_EQ(mb->num, 0u);
    // Made with the slot's first object, with a release time 30 seconds ahead; the later of that and now
    // moves on 30 seconds.
    EXPECT_EQ(mb->free_after, now + 30 + 30);
    clk.add_secs(100);
    d = obj(pkey(part, 2), 0, 10, 0, m);
    EXPECT_TRUE(Queue_empty(&s->free_mbq));
    EXPECT_EQ(Stor_free_obj(m, d), 1);
    EXPECT_EQ(mb->free_after, now + 100 + 30);

    // More descriptors than a block holds: the slot takes a second block (the first came with its first
    // object, none at start-up).
    std::vector<STOR_OBJDSC*> v;
    for (ULONG i = 0; i < STOR_DEF_INCROBJDSC + 1; ++i)
        v.push_back(obj(pkey(part, 10 + i), 0, 1, 0, m));
    EXPECT_EQ(stor_mem_objdsc, mem + 2 * STOR_DSCBLOCK_ACCT_LEN);
    EXPECT_EQ(m->nobjdsc, STOR_DEF_INCROBJDSC + 1);
    EXPECT_EQ(Stor_get_mem_in_use(m), ULONG((m->cur_mem + 1184ull * (STOR_DEF_INCROBJDSC + 1)) >> 20));
    for (STOR_OBJDSC* x : v)
        EXPECT_EQ(Stor_free_obj(m, x), 1);
    EXPECT_EQ(m->nobjdsc, 0u);
    EXPECT_EQ(m->cur_mem, 0u);
    EXPECT_EQ(Queue_count(&s->free_mbq), 2u);
    // An idle block gives the pages of its descriptors back at once and hands out from its start again.
    const uintptr_t ps = uintptr_t(sysconf(_SC_PAGESIZE));
    unsigned char vec = 1;
    auto* full = reinterpret_cast<char*>(Queue_front(&s->free_mbq)); // the block of 4096, idle first
    ASSERT_EQ(mincore(reinterpret_cast<void*>((uintptr_t(full) + (1u << 20)) & ~(ps - 1)), ps, &vec), 0);
    EXPECT_EQ(vec & 1, 0);
    EXPECT_EQ(Queue_count(&s->free_dscq), 0u);
    d = obj(pkey(part, 3), 0, 10, 0, m);
    EXPECT_EQ(Queue_count(&s->free_mbq), 1u); // one of the two serves again, no third is made
    EXPECT_EQ(stor_mem_objdsc, mem + 2 * STOR_DSCBLOCK_ACCT_LEN);
    EXPECT_EQ(Stor_free_obj(m, d), 1);
}

// The remote-store replication links of a descriptor exist only once it joins such a queue: made whole on
// the first ask, given back with the descriptor, so a descriptor that is handed out again has none.
TEST(StorObj, RemoteStoreLinksOnlyWhenUsed) {
    STOR_MGT_STATE* m = new_manager();
    STOR_OBJDSC* d = obj(pkey(9, 1), 0, 10, 0, m);
    EXPECT_EQ(d->xt->rlink, nullptr);
    LINK* l3 = Stor_objdsc_rlink(d, 3);
    ASSERT_NE(l3, nullptr);
    // The links follow their owner's address in one block of their own.
    EXPECT_TRUE(Sys_is_alloc(reinterpret_cast<UCHAR*>(d->xt->rlink) - STOR_RLINK_HDR));
    EXPECT_EQ(*reinterpret_cast<STOR_OBJDSC**>(reinterpret_cast<UCHAR*>(d->xt->rlink) - STOR_RLINK_HDR), d);
    EXPECT_EQ(l3, &d->xt->rlink[3]);
    EXPECT_EQ(Stor_objdsc_rlink(d, 7), &d->xt->rlink[7]); // the same links, not made again
    for (ULONG i = 0; i < STOR_DEF_NREMSTORES; ++i)
        EXPECT_FALSE(Link_inuse(&d->xt->rlink[i]));
    QUEUE q;
    Queue_init(&q, 1);
    Queue_enq(&q, l3);
    EXPECT_TRUE(Link_inuse(l3));
    Link_unlink(l3);
    EXPECT_EQ(Stor_free_obj(m, d), 1);
    EXPECT_EQ(d->xt->rlink, nullptr);
    STOR_OBJDSC* again = obj(pkey(9, 2), 0, 10, 0, m);
    EXPECT_EQ(again->xt->rlink, nullptr);
    EXPECT_EQ(Stor_free_obj(m, again), 1);
}

// Out of memory the allocators answer none, with every counter as it was, so a request is refused rather
// than the daemon stopped.
TEST(StorObjDeath, NoMemoryGivesNoObject) {
    STOR_MGT_STATE* m = mgr();
    EXPECT_EXIT(
        {
            // Room for 1 GiB more than the process maps now (whatever its threads' stacks take), far less
            // than the object asked for.
            unsigned long long pages = 0;
            if (FILE* f = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(f, "%llu", &pages) != 1)
                    pages = 0;
                std::fclose(f);
            }
            struct rlimit rl;
            getrlimit(RLIMIT_AS, &rl);
            rl.rlim_cur = pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)) + (1ull << 30);
            setrlimit(RLIMIT_AS, &rl);
            Counters before = Counters::of(m);
            VESK_OBJKEY k = pkey(56, 1);
            STOR_OBJDSC* d = Stor_alloc_obj(m, 0, nullptr, 0xF0000000u, 0, 0, &k, 0, 0);
            bool same = Counters::of(m) == before;
            _exit(d == nullptr && same ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "");
}

} // namespace

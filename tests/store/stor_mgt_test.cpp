// The store manager: its limits from the start-up arguments, the memory threshold events (each once per
// crossing, in order), the memory in use, per-application counts and its reports.
#include "stor_test_util.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

namespace {

using namespace stor_test;

std::vector<ULONG> mem_events() {
    std::vector<ULONG> r;
    for (ULONG c : Events::get().codes(nullptr))
        if (c != STOR_EVT_EXPIRED)
            r.push_back(c);
    return r;
}

TEST(StorMgt, LimitsFromTheStartArguments) {
    MgtArgs a;
    a.lru_threshold = 5;
    a.repl_threshold = 70;
    STOR_MGT_STATE* m = new_manager(a);
    EXPECT_EQ(m->high_limit, 1000000000u);
    EXPECT_EQ(m->low_limit, 900000000u);
    EXPECT_EQ(m->lru_mem, 100000000u); // a percentage below 10 counts as 10
    EXPECT_EQ(m->repl_mem, 700000000u);
    EXPECT_EQ(m->nslr, std::min(2 * Sys_get_num_lprocs(), 512u));
    EXPECT_EQ(m->logq_appid, STOR_APPID_UNSET);
    EXPECT_EQ(m->pslres[0].lock_epoch, STOR_LOCK_EPOCH_START);
    EXPECT_EQ(m->pslres[0].lock_ival, 500u);
    EXPECT_EQ(m->pslres[3].timerq[21].period, 10ll << 21);
    // No descriptor block before the first object: a slot takes its first 4096 with its first object.
    for (ULONG i = 0; i < m->nslr; ++i)
        EXPECT_EQ(Queue_count(&m->pslres[i].free_dscq), 0u);
    // A second start changes nothing.
    m->high_limit = 5;
    EXPECT_EQ(Stor_mgt_init(m, prot_pools(), 0x7F000001, nullptr, nullptr, 0, 0, 1, 10, 0, 0, 0), 1);
    EXPECT_EQ(m->high_limit, 5u);
    EXPECT_EQ(m->cb_funcp, Events::cb);
}

// With a high limit of 2 MiB: the LRU threshold (50 %), the replication-suspension threshold (80 %) and the
// high limit are each reported once as memory grows, the low limit (90 %) and the two thresholds once as it
// falls; every descriptor counts 1184 bytes beside its object. The answers of the request service and
// server management (recycling and suspension on and off) are made by the callback.
TEST(StorMgt, ThresholdEventsOncePerCrossingInOrder) {
    MgtArgs a;
    a.high_limit = 2 << 20;
    a.lru_threshold = 50;
    a.repl_threshold = 80;
    STOR_MGT_STATE* m = new_manager(a);
    STOR_STATE* ps = store(110, m);
    Events::get().clear();
    Events::get().set_hook([m](const Ev& e) {
        switch (e.code) {
        case STOR_EVT_LRU_START:
            Stor_mgt_start_lru_recycling(m);
            break;
        case STOR_EVT_LRU_STOP:
            Stor_mgt_stop_lru_recycling(m);
            break;
        case STOR_EVT_REPL_SUSP_START: {
            Sys_spin_guard g(&m->mgt_slock);
            m->repl_susp_on = 1;
            m->repl_susp_start_req = 0;
        } break;
        case STOR_EVT_REPL_SUSP_STOP: {
            Sys_spin_guard g(&m->mgt_slock);
            m->repl_susp_on = 0;
            m->repl_susp_stop_req = 0;
        } break;
        }
    });
    auto used = [m] { return m->cur_mem + 1184ull * m->nobjdsc; };
    std::vector<VESK_OBJKEY> keys;
    auto add = [&] {
        // System objects: the high-memory gate refuses user objects but still stores these.
        keys.push_back(pkey(110, ULONG(keys.size()) + 1, STOR_APPID_SYSTEM | 5));
        ASSERT_TRUE(put(ps, obj(keys.back(), 0, 16000, 0, m)));
    };
    auto drop = [&] {
        ASSERT_EQ(remove(ps, keys.back()), 1);
        keys.pop_back();
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Events::get().clear();
        while (used() < m->high_limit)
            add();
        EXPECT_TRUE(m->hm_reached);
        EXPECT_EQ(mem_events(), (std::vector<ULONG>{4, 7, 2}));
        for (int i = 0; i < 5; ++i)
            add();
        while (used() > m->low_limit + 40000)
            drop();
        EXPECT_EQ(mem_events(), (std::vector<ULONG>{4, 7, 2}));
        while (used() > m->low_limit)
            drop();
        EXPECT_FALSE(m->hm_reached);
        while (used() >= m->lru_mem)
            drop();
        EXPECT_EQ(mem_events(), (std::vector<ULONG>{4, 7, 2, 3, 8, 5}));
        EXPECT_FALSE(m->lru_on);
        EXPECT_FALSE(m->repl_susp_on);
    }
    Events::get().set_hook(nullptr);
    while (!keys.empty())
        drop();
    EXPECT_EQ(m->cur_mem, 0u);
    EXPECT_EQ(m->nobjdsc, 0u);
}

// A threshold crossed by many threads at once is still reported once.
TEST(StorMgt, ConcurrentCrossingIsReportedOnce) {
    MgtArgs a;
    a.high_limit = 8 << 20;
    STOR_MGT_STATE* m = new_manager(a);
    Events::get().clear();
    std::vector<std::thread> th;
    std::vector<std::vector<STOR_OBJDSC*>> objs(8);
    for (int t = 0; t < 8; ++t)
        th.emplace_back([&, t] {
            for (ULONG i = 0; i < 200; ++i)
                objs[t].push_back(obj(pkey(120 + t, i), 0, 8000, 0, m));
        });
    for (auto& x : th)
        x.join();
    EXPECT_EQ(mem_events(), (std::vector<ULONG>{2, 7}));
    th.clear();
    for (int t = 0; t < 8; ++t)
        th.emplace_back([&, t] {
            for (STOR_OBJDSC* d : objs[t])
                Stor_free_obj(m, d);
        });
    for (auto& x : th)
        x.join();
    EXPECT_EQ(mem_events(), (std::vector<ULONG>{2, 7, 3}));
    EXPECT_EQ(m->nobjdsc, 0u);
}

TEST(StorMgt, CountsByApplication) {
    STOR_MGT_STATE* m = new_manager();
    STOR_STATE* ps = store(130, m);
    STOR_STATE* replica = store(131, m);
    Stor_disable_timeouts(replica);
    ULONG n = 0;
    for (ULONG len : {10u, 30u, 20u})
        ASSERT_TRUE(put(ps, obj(pkey(130, ++n, 5), 0, len, 0, m)));
    ASSERT_TRUE(put(ps, obj(pkey(130, ++n, 6), 0, 7, 0, m)));
    ASSERT_TRUE(put(ps, obj(pkey(130, ++n, 0x10000001), 0, 7, 0, m)));
    // An application-name record names its application in its first object id word (here also its
    // pinned partition).
    VESK_OBJKEY name = key(STOR_APPID_APPNAME, 9, 1, 0, 0, VESK_OBJKEY_FLAG_PARTNO);
    ASSERT_TRUE(put(store(9, m), obj(name, 0, 7, 0, m)));
    ASSERT_TRUE(put(replica, obj(pkey(131, 1, 5), 0, 1000, 0, m)));

    STOR_APPCT_DESCR* arr = nullptr;
    ULONG count = 0;
    ASSERT_EQ(Stor_mgt_count_objs_by_appid(m, &arr, &count), 1);
    std::vector<STOR_APPCT_DESCR> v(arr, arr + count);
    Sys_free(arr);
    std::sort(v.begin(), v.end(), [](auto& x, auto& y) { return x.app_id < y.app_id; });
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].app_id, 5u);
    EXPECT_EQ(v[0].count, 3u);
    EXPECT_EQ(v[0].min_len, 10u);
    EXPECT_EQ(v[0].max_len, 30u);
    EXPECT_EQ(v[0].total_len, 60u);
    EXPECT_EQ(v[1].app_id, 6u);
    EXPECT_EQ(v[1].count, 1u);
    EXPECT_EQ(v[2].app_id, 9u); // named, no objects
    EXPECT_EQ(v[2].count, 0u);

    Stor_mgt_log_stats(m);
    Stor_mgt_debug(m);
    Stor_info(ps);
    Stor_debug(ps);
}

} // namespace

namespace {

using namespace stor_test;

// The limits follow the memory the host offers: 90 % of physical, buffer and in-use bytes, capped by
// max_memory; the low limit 90 % of the high one; a threshold percentage under 10 counts as 10.
TEST(StorMgt, MemoryLimitsFollowTheHost) {
    constexpr ULONGLONG GB = 1ull << 30;
    struct Case {
        ULONGLONG max_memory;
        ULONG lru_pct;
        ULONGLONG high, lru;
    } cases[] = {
        {0, 50, 10 * GB / 100 * 90, 10 * GB / 100 * 90 / 100 * 50},
        {4 * GB, 50, 4 * GB, 4 * GB / 100 * 50},
        {0, 5, 10 * GB / 100 * 90, 10 * GB / 100 * 90 / 100 * 10},
        {20 * GB, 100, 10 * GB / 100 * 90, 10 * GB / 100 * 90 / 100 * 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_memory + c.lru_pct);
        MgtArgs a;
        a.max_memory = c.max_memory;
        a.lru_threshold = c.lru_pct;
        STOR_MGT_STATE* m = new_manager(a);
        // 8 GB physical and 1 GB of buffers besides 1 GB the store holds.
        Stor_update_maxmem(m, 8 * GB, 2 * GB - m->cur_mem);
        EXPECT_EQ(m->high_limit, c.high);
        EXPECT_EQ(m->low_limit, c.high / 100 * 90);
        EXPECT_EQ(m->lru_mem, c.lru);
    }
}

// A descriptor block whose descriptors have all been free for its grace period goes back to the heap; one
// still in its grace period stays.
TEST(StorMgt, IdleDescriptorBlocksAreFreedAfterTheirGrace) {
    STOR_MGT_STATE* m = new_manager();
    std::vector<STOR_OBJDSC*> ds;
    for (ULONG n = 0; n < STOR_DEF_INCROBJDSC + 10; ++n) { // one slot's: the first block and a second
        VESK_OBJKEY k = pkey(0, n);
        ASSERT_EQ(stor_key_slot(m, &k), 0u);
        ds.push_back(obj(k, 0, 8, 0, m));
    }
    ULONG mem = stor_mem_objdsc;
    for (STOR_OBJDSC* d : ds)
        EXPECT_EQ(Stor_free_obj(m, d), 1);
    Stor_check_free_memblock(m);
    EXPECT_EQ(stor_mem_objdsc, mem);
    // Both blocks of the slot are idle now; each was made less than 30 seconds ago, so each stays 30
    // seconds past its first release time.
    ManualClock::get().add_secs(STOR_DSCBLOCK_IDLE_SECS + 1);
    Stor_check_free_memblock(m);
    EXPECT_EQ(stor_mem_objdsc, mem);
    ManualClock::get().add_secs(STOR_DSCBLOCK_IDLE_SECS);
    Stor_check_free_memblock(m);
    EXPECT_EQ(stor_mem_objdsc, mem - 2 * STOR_DSCBLOCK_ACCT_LEN);
    // The slot still hands out descriptors.
    STOR_OBJDSC* again = obj(pkey(0, 1), 0, 8, 0, m);
    EXPECT_EQ(Stor_free_obj(m, again), 1);
}

// Many threads taking descriptors of one slot at once, past the end of its first block and then again from
// the descriptors they gave back: each gets a descriptor of its own, ready (code, status, slot, its place in
// its block) and joined to its object, and all of them go back.
TEST(StorMgt, ConcurrentDescriptorsOfOneSlotAcrossBlocks) {
    STOR_MGT_STATE* m = new_manager();
    constexpr ULONG kThreads = 8, kEach = STOR_DEF_INCROBJDSC / 4; // two blocks' worth in all
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::vector<STOR_OBJDSC*>> got(kThreads);
        std::vector<std::thread> th;
        for (ULONG t = 0; t < kThreads; ++t)
            th.emplace_back([&, t] {
                for (ULONG i = 0; i < kEach; ++i)
                    got[t].push_back(obj(pkey(0, t * 100000 + i), 0, 8, UCHAR(t), m));
            });
        for (auto& x : th)
            x.join();
        std::set<STOR_OBJDSC*> seen;
        std::map<STOR_OBJDSC*, std::set<ULONG>> blocks; // first descriptor of a block -> places handed out
        for (ULONG t = 0; t < kThreads; ++t)
            for (ULONG i = 0; i < kEach; ++i) {
                STOR_OBJDSC* d = got[t][i];
                ASSERT_NE(d, nullptr);
                EXPECT_TRUE(seen.insert(d).second);
                EXPECT_EQ(d->code, STOR_OBJDSC_CODE);
                EXPECT_EQ(d->status, ULONG(STOR_OBJ_ALLOC));
                EXPECT_EQ(d->slri, 0u);
                ASSERT_LT(d->membi, STOR_DEF_INCROBJDSC);
                EXPECT_TRUE(blocks[d - d->membi].insert(d->membi).second);
                EXPECT_EQ(d->phdr->pdsc, d);
                VESK_OBJKEY k = pkey(0, t * 100000 + i);
                EXPECT_TRUE(VESK_OBJKEY_IS_EQ(d->phdr->key, k));
                EXPECT_EQ(reinterpret_cast<UCHAR*>(d->phdr)[data_off(d) + 7], UCHAR(t + 7));
            }
        EXPECT_EQ(blocks.size(), 2u);
        EXPECT_EQ(m->nobjdsc, kThreads * kEach);
        for (auto& v : got)
            for (STOR_OBJDSC* d : v)
                EXPECT_EQ(Stor_free_obj(m, d), 1);
        EXPECT_EQ(m->nobjdsc, 0u);
    }
}

} // namespace

// Partition selection maps: the rotation over the partitions this host masters with the use counts each
// answer carries, a partition that becomes master mid-round, one that stops being master or whose store is
// released (never handed out again), maps taken again after a free, the refusals of id 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "stor_test_util.h"

namespace {

using namespace stor_test;

std::vector<ULONG> bids(STOR_MGT_STATE* m, ULONG id, int n) {
    std::vector<ULONG> v;
    for (int i = 0; i < n; ++i)
        v.push_back(Stor_mgt_kcm_get_bid(m, id));
    return v;
}

TEST(StorKcm, RotationFollowsMastership) {
    STOR_MGT_STATE* m = new_manager();
    EXPECT_EQ(Stor_mgt_kcm_alloc(m, 3), 1);
    EXPECT_EQ(Stor_mgt_kcm_get_bid(m, 3), 0xFFFFu) << "no partition mastered here";
    EXPECT_EQ(Stor_mgt_kcm_free(m, 3), 1);
    store(5, m);
    store(9, m);
    ASSERT_EQ(Stor_mgt_kcm_alloc(m, 7), 1);
    // 5, 9, 5, 9, ...: the high half counts how often the partition was handed out before.
    EXPECT_EQ(bids(m, 7, 6),
              (std::vector<ULONG>{5, 9, 5 | 1u << 16, 9 | 1u << 16, 5 | 2u << 16, 9 | 2u << 16}));
    EXPECT_EQ(Stor_mgt_kcm_alloc(m, 7), 1) << "a second alloc keeps the map and its counts";
    EXPECT_EQ(Stor_mgt_kcm_get_bid(m, 7), 5 | 3u << 16);
    // A partition that becomes master mid-round joins the round: it is picked before those that had their
    // turn.
    store(7, m);
    EXPECT_EQ(Stor_mgt_kcm_get_bid(m, 7) & 0xFFFFu, 7u);
    EXPECT_EQ(Stor_mgt_kcm_get_bid(m, 7) & 0xFFFFu, 9u);
    // A partition no longer mastered here is never handed out again, by any map.
    Stor_disable_timeouts(&m->store[9]);
    for (ULONG b : bids(m, 7, 8))
        EXPECT_NE(b & 0xFFFFu, 9u);
    Stor_free_store(&m->store[7]);
    for (ULONG b : bids(m, 7, 8))
        EXPECT_EQ(b & 0xFFFFu, 5u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Stor_mgt_kcm_get_local_part(m), 5u);
    Stor_enable_timeouts(&m->store[9]);
    std::vector<ULONG> seen;
    for (ULONG b : bids(m, 7, 4))
        seen.push_back(b & 0xFFFFu);
    EXPECT_NE(std::find(seen.begin(), seen.end(), 9u), seen.end());
    // Freed and taken again, a map starts with the partitions mastered now and fresh counts.
    EXPECT_EQ(Stor_mgt_kcm_free(m, 7), 1);
    EXPECT_EQ(Stor_mgt_kcm_free(m, 7), -1);
    EXPECT_EQ(Stor_mgt_kcm_get_bid(m, 7), 0xFFFFu);
    ASSERT_EQ(Stor_mgt_kcm_alloc(m, 7), 1);
    EXPECT_EQ(bids(m, 7, 2), (std::vector<ULONG>{5, 9}));
}

TEST(StorKcm, IdZeroAndManyMaps) {
    STOR_MGT_STATE* m = new_manager();
    EXPECT_EQ(Stor_mgt_kcm_alloc(m, 0), -1);
    EXPECT_EQ(Stor_mgt_kcm_free(m, 0), -1);
    EXPECT_EQ(Stor_mgt_kcm_get_bid(m, 0), 0xFFFFu);
    store(100, m);
    // More maps than a block holds: further blocks are made.
    for (ULONG id = 1; id <= 40; ++id)
        ASSERT_EQ(Stor_mgt_kcm_alloc(m, id), 1);
    EXPECT_EQ(m->nkcm, 40u);
    for (ULONG id = 1; id <= 40; ++id)
        EXPECT_EQ(Stor_mgt_kcm_get_bid(m, id), 100u);
    for (ULONG id = 1; id <= 40; ++id)
        EXPECT_EQ(Stor_mgt_kcm_free(m, id), 1);
    EXPECT_EQ(m->nkcm, 0u);
}

} // namespace

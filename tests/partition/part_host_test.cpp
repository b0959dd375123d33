// Host descriptors and master claims (the later claimant wins, a claim for a local master waits until the
// partition moves, a cleared host's records are ignored), the flush epoch, and the host-part map built from
// the master map.
#include "part_test_util.h"
#include "util/util.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <tuple>

using namespace part_test;

namespace {

PART_HINFO record_of(PART_STATE* ppart, PART_HDESCR* phd, ULONG host) {
    PART_HINFO hi{};
    Part_get_hinfo(ppart, phd, host, &hi);
    return hi;
}

PART_HDESCR* host(PART_STATE* ppart, ULONG h) {
    PART_HDESCR* phd = Part_hdescr_lookup(ppart, h);
    if (phd)
        return phd;
    PART_HINFO hi{};
    return Part_update_host(ppart, nullptr, h, kPeerPort, &hi);
}

void claims(PART_STATE* ppart, ULONG h, std::initializer_list<ULONG> parts, bool via_update_host = false) {
    PART_HDESCR* phd = host(ppart, h);
    PART_HINFO hi = record_of(ppart, phd, h);
    memset(hi.mast_list, 0, sizeof hi.mast_list);
    hi.npart = 0;
    for (ULONG p : parts) {
        Part_map_set(hi.mast_list, p);
        hi.npart++;
    }
    hi.cur_cap = 50;
    if (via_update_host)
        Part_update_host(ppart, phd, h, kPeerPort, &hi);
    else
        Part_update_load_data(ppart, phd, h, &hi);
}

PART_HDESCR* master_of(PART_STATE* ppart, ULONG p) {
    return Part_mm_remote(Part_mm_get(ppart, p));
}

} // namespace

TEST(PartHost, TheLaterClaimWinsAndTheEarlierClaimantLosesItsBit) {
    PartHost h;
    claims(h.ppart, kPeerA, {5, 6});
    PART_HDESCR* a = Part_hdescr_lookup(h.ppart, kPeerA);
    EXPECT_EQ(master_of(h.ppart, 5), a);
    EXPECT_EQ(h.ppart->totpart, 2u);
    claims(h.ppart, kPeerB, {5});
    PART_HDESCR* b = Part_hdescr_lookup(h.ppart, kPeerB);
    EXPECT_EQ(master_of(h.ppart, 5), b);
    EXPECT_EQ(master_of(h.ppart, 6), a);
    EXPECT_FALSE(Part_map_test(record_of(h.ppart, a, kPeerA).mast_list, 5));
    // A's next record still claims 5: that counts as a new claim and wins it back.
    claims(h.ppart, kPeerA, {5, 6});
    EXPECT_EQ(master_of(h.ppart, 5), a);
    // Giving a partition up clears the entry.
    claims(h.ppart, kPeerA, {6});
    EXPECT_EQ(Part_mm_get(h.ppart, 5), 0u);
    EXPECT_EQ(h.ppart->totcap, 100u + 50u + 50u);
}

TEST(PartHost, AClaimForALocalMasterIsAppliedWhenTheLocalHostMovesItAway) {
    PartHost h;
    Part_create_part(h.ppart, 9, 1);
    ASSERT_TRUE(h.si.wait_master_ready(9, 5000));
    PART_PDESCR* ppd = Part_pdescr_lookup(h.ppart, 9);
    claims(h.ppart, kPeerA, {9});
    EXPECT_EQ(Part_mm_local(Part_mm_get(h.ppart, 9)), ppd) << "a remote claim never replaces the local entry";
    Part_update_mastmap(h.ppart, ppd, false, kPeerA);
    EXPECT_EQ(master_of(h.ppart, 9), Part_hdescr_lookup(h.ppart, kPeerA));
    PART_HINFO li{};
    ULONG moves[PART_DEF_MAXPART];
    Part_get_lcl_hinfo(h.ppart, &li, moves);
    EXPECT_TRUE(Part_map_test(li.moving_map, 9));
    EXPECT_FALSE(Part_map_test(li.mast_list, 9));
    EXPECT_EQ(moves[9], kPeerA);
}

// The former master of a partition whose move target failed keeps a copy; it must be reported as held here
// again (and so promoted), not at the failed target, where the plan would count it missing and create it
// empty. A move to a host still alive stays reported there.
TEST(PartHost, AMoveToAFailedHostNoLongerHidesTheCopyKeptHere) {
    PartHost h;
    for (ULONG p : {9u, 10u}) {
        Part_create_part(h.ppart, p, 1);
        ASSERT_TRUE(h.si.wait_master_ready(p, 5000));
    }
    host(h.ppart, kPeerA);
    host(h.ppart, kPeerB);
    Part_update_mastmap(h.ppart, Part_pdescr_lookup(h.ppart, 9), false, kPeerA);
    Part_update_mastmap(h.ppart, Part_pdescr_lookup(h.ppart, 10), false, kPeerB);
    Part_notify_fail_host(h.ppart, kPeerA, kPeerPort);
    PART_HINFO li{};
    ULONG moves[PART_DEF_MAXPART];
    Part_get_lcl_hinfo(h.ppart, &li, moves);
    struct Case {
        ULONG p;
        bool moving;
        ULONG move_host;
    };
    for (const Case& c : {Case{9, false, 0}, Case{10, true, kPeerB}}) {
        EXPECT_EQ(Part_map_test(li.moving_map, c.p), c.moving) << c.p;
        EXPECT_EQ(moves[c.p], c.move_host) << c.p;
        EXPECT_TRUE(Part_map_test(li.part_map, c.p)) << c.p;
    }
}

TEST(PartHost, AClearedHostsLoadRecordsAreIgnoredButUpdateHostStillApplies) {
    PartHost h;
    claims(h.ppart, kPeerA, {1, 2, 3});
    PART_HDESCR* a = Part_hdescr_lookup(h.ppart, kPeerA);
    Part_clear_host(h.ppart, a, kPeerA);
    EXPECT_EQ(Part_mm_get(h.ppart, 1), 0u);
    EXPECT_EQ(h.ppart->totpart, 0u);
    claims(h.ppart, kPeerA, {1});
    EXPECT_EQ(Part_mm_get(h.ppart, 1), 0u) << "ignored after the clear";
    claims(h.ppart, kPeerA, {1}, true);
    EXPECT_EQ(master_of(h.ppart, 1), a);
    Part_remove_host(h.ppart, a, kPeerA, 1);
    EXPECT_EQ(Part_hdescr_lookup(h.ppart, kPeerA), nullptr);
    EXPECT_EQ(Part_mm_get(h.ppart, 1), 0u);
    EXPECT_EQ(h.ppart->nhdescr, 1u);
}

// A caller may keep a host descriptor across the partition layer's re-initialisation (a leave) or the
// host's removal: a load record handed in with that descriptor is dropped, so the count of the store's
// partitions stays the sum of what the known hosts hold. Before, such records went into the totals a second
// time after a rejoin, and the leave that followed stopped the daemon when the count ran out.
TEST(PartHost, ALoadRecordForADescriptorThatWasFreedIsDropped) {
    PartHost h;
    claims(h.ppart, kPeerA, {1, 2, 3});
    PART_HDESCR* a = Part_hdescr_lookup(h.ppart, kPeerA);
    ASSERT_EQ(h.ppart->totpart, 3u);
    Part_remove_host(h.ppart, a, kPeerA, 1);
    EXPECT_EQ(h.ppart->totpart, 0u);
    PART_HINFO hi{};
    hi.rem_host = kPeerA;
    hi.npart = 512;
    Part_map_set(hi.mast_list, 7);
    Part_update_load_data(h.ppart, a, kPeerA, &hi);
    EXPECT_EQ(h.ppart->totpart, 0u);
    EXPECT_EQ(Part_mm_get(h.ppart, 7), 0u);
    EXPECT_EQ(a->info.rem_host, 0u) << "the free descriptor stays free";
    // The same after a re-initialisation; the host comes back with a descriptor of its own.
    claims(h.ppart, kPeerB, {4, 5});
    PART_HDESCR* b = Part_hdescr_lookup(h.ppart, kPeerB);
    Part_reinit(h.ppart);
    Part_join_local(h.ppart);
    hi.rem_host = kPeerB;
    Part_update_load_data(h.ppart, b, kPeerB, &hi);
    EXPECT_EQ(h.ppart->totpart, 0u);
    claims(h.ppart, kPeerB, {4, 5});
    EXPECT_EQ(h.ppart->totpart, 2u);
}

// A host that left (its layer re-initialised at the end of the leave) and joins again: server management
// still holds the descriptors from before the leave and hands them in at the rejoin's commit. Each remote
// host gets a live descriptor again, and its load records count. Before, the layer stayed marked leaving,
// handed the freed descriptors back, dropped every load record through them, and the rejoined host never
// became ready.
TEST(PartHost, AHostThatLeftAndJoinsAgainGetsLiveDescriptorsForTheOtherHosts) {
    PartHost h;
    claims(h.ppart, kPeerA, {1, 2});
    claims(h.ppart, kPeerB, {3});
    PART_HDESCR* a = Part_hdescr_lookup(h.ppart, kPeerA);
    PART_HDESCR* b = Part_hdescr_lookup(h.ppart, kPeerB);
    // The layer ends the leave on its own (nothing to move): it re-initialises itself and tells server
    // management. Re-initialising here as well would race with it and could free the descriptors handed
    // back below.
    std::mutex mu;
    std::condition_variable cv;
    int leave_done = 0;
    auto on_mgt = +[](void* user, int code, int, int) {
        if (code != PART_MGT_LEAVE_DONE)
            return;
        auto* w = static_cast<std::tuple<std::mutex*, std::condition_variable*, int*>*>(user);
        std::lock_guard<std::mutex> g(*std::get<0>(*w));
        ++*std::get<2>(*w);
        std::get<1>(*w)->notify_all();
    };
    std::tuple<std::mutex*, std::condition_variable*, int*> waiter{&mu, &cv, &leave_done};
    Part_mgt_cb_init(h.ppart, on_mgt, &waiter);
    Part_notify_leave_start(h.ppart, 0, 0);
    {
        std::unique_lock<std::mutex> lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return leave_done > 0; }))
            << "the leave of a host with nothing to move never ended";
    }
    Part_mgt_cb_init(h.ppart, nullptr, nullptr);
    PART_HINFO ha{}, hb{};
    a = Part_update_host(h.ppart, a, kPeerA, kPeerPort, &ha);
    b = Part_update_host(h.ppart, b, kPeerB, kPeerPort, &hb);
    Part_join_local(h.ppart);
    ASSERT_EQ(a->info.rem_host, kPeerA);
    ASSERT_EQ(b->info.rem_host, kPeerB);
    EXPECT_EQ(Part_hdescr_lookup(h.ppart, kPeerA), a);
    claims(h.ppart, kPeerA, {1, 2});
    claims(h.ppart, kPeerB, {3});
    EXPECT_EQ(h.ppart->totpart, 3u);
    EXPECT_EQ(master_of(h.ppart, 3), b);
}

TEST(PartHost, TheFlushEpochAdvancesOncePerNewMasterAndSkipsZero) {
    PartHost h;
    h.ppart->lcl_hdescr.info.flush_epoch = 65534;
    Part_create_part(h.ppart, 20, 3);
    ASSERT_TRUE(h.si.wait_master_ready(22, 5000));
    EXPECT_EQ(h.ppart->lcl_hdescr.info.flush_epoch, 2) << "65535, then 1, then 2";
}

TEST(PartHost, HostPartMapsFromTheMasterMap) {
    PartHost h;
    ULONG map[PART_DEF_MAPVECSZ];
    // Every partition local: bit 0 only.
    Part_create_part(h.ppart, 0, PART_DEF_MAXPART);
    ASSERT_TRUE(h.si.wait_master_ready(1023, 10000));
    ASSERT_EQ(Part_get_host_part_map(h.ppart, map), 1);
    EXPECT_EQ(Part_get_map_nhosts(map), 1u);
    EXPECT_EQ(Part_get_map_partno(map, 0), 0u);
    EXPECT_EQ(Part_get_map_partno(map, 1), PART_DEF_MAXPART);
    EXPECT_EQ(Part_get_local_lowest_partno(h.ppart), 0u);

    // Hand the odd partitions to A (their local entries go, A's claims take them).
    for (ULONG p = 1; p < PART_DEF_MAXPART; p += 2)
        Part_update_mastmap(h.ppart, Part_pdescr_lookup(h.ppart, p), false, kPeerA);
    std::vector<ULONG> odd;
    PART_HDESCR* a = host(h.ppart, kPeerA);
    PART_HINFO hi = record_of(h.ppart, a, kPeerA);
    for (ULONG p = 1; p < PART_DEF_MAXPART; p += 2)
        Part_map_set(hi.mast_list, p);
    Part_update_load_data(h.ppart, a, kPeerA, &hi);
    ASSERT_EQ(Part_get_host_part_map(h.ppart, map), 1);
    EXPECT_EQ(map[0], 0x3u);
    for (ULONG w = 1; w < PART_DEF_MAPVECSZ; ++w)
        EXPECT_EQ(map[w], 0u);
    EXPECT_EQ(Part_get_map_nhosts(map), 2u);
    EXPECT_EQ(Part_get_map_host_index(map, 1), 1u) << "A's index";
    EXPECT_EQ(Part_get_map_host_index(map, 3), MTREE_MAX_HOSTS)
        << "only a host's lowest partition has its index";
    EXPECT_EQ(Part_get_map_partno(map, 1), 1u);
    EXPECT_EQ(Part_get_lowest_partno(map), 0u);
    ULONG copy[PART_DEF_MAPVECSZ];
    memcpy(copy, map, sizeof copy);
    EXPECT_EQ(Part_clear_lowest_partno(copy), 0u);
    EXPECT_EQ(Part_clear_lowest_partno(copy), 1u);
    EXPECT_EQ(Part_clear_lowest_partno(copy), PART_DEF_MAXPART);

    // One partition without master: no map.
    hi = record_of(h.ppart, a, kPeerA);
    Part_map_clear(hi.mast_list, 501);
    Part_update_load_data(h.ppart, a, kPeerA, &hi);
    EXPECT_EQ(Part_get_host_part_map(h.ppart, map), -1);
    for (ULONG w : map)
        EXPECT_EQ(w, 0u);
    EXPECT_EQ(Part_get_map_nhosts(map), 0u);
}

TEST(PartHost, HostTreeHelpersAtTheEdges) {
    EXPECT_EQ(Part_get_pred_host_index(0), MTREE_MAX_HOSTS);
    EXPECT_EQ(Part_get_pred_host_index(MTREE_MAX_HOSTS), 0u);
    EXPECT_EQ(Part_get_pred_host_index(5), Util_get_pred_index(5, MTREE_MAX_HOSTS));
    EXPECT_EQ(Part_get_pred_host_mask(MTREE_MAX_HOSTS), 0u);
    EXPECT_EQ(Part_get_succ_host_mask(MTREE_MAX_HOSTS, 4), 0u);
    EXPECT_EQ(Part_get_succ_host_mask(2, 8), Util_get_succ_mask(2, 8, MTREE_MAX_HOSTS));
    EXPECT_EQ(Part_get_chunk_mask(nullptr), 0xFFFFFFFFu);
}

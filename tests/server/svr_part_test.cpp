// Tests of server management's partition planning on their own: the root's load-balancing schedule, the
// missing-partition vectors it plans from, and the lists the local host reports of its partitions.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "server/mgt_svr_int.h"
#include "server/mgt_svr_memb.h"

// After the request service's headers (see mgt_svr.h).
#include "partition/part_hdr.h"

namespace {

constexpr USHORT N = SVRMGT_NHOSTS_NONE;

// ---- the load-balancing schedule ------------------------------------------------------------------------

struct ScheduleCase {
    const char* name;
    SVRMGT_LB_INPUT in;
    SVRMGT_LB_STEP want;
};

TEST(SvrPart, LoadBalancingScheduleWaitsForFiveQuietExchanges) {
    const ULONGLONG memb = 0x100000001ull, old = 0x0FFFFFFFFull;
    // in: count, collision, partitions without master, same vectors, host removed, nmissing, memb id, plan
    // memb id, heal pending.
    const ScheduleCase cases[] = {
        {"first exchange after a commit stores the vectors",
         {0, false, 0, true, false, 0, memb, old, false},
         {1, true, false}},
        {"a quiet exchange counts up", {1, false, 0, true, false, 0, memb, old, false}, {2, false, false}},
        {"changed vectors start over", {3, false, 0, false, false, 0, memb, old, false}, {1, true, false}},
        {"the fifth quiet exchange plans", {4, false, 0, true, false, 0, memb, old, false}, {5, false, true}},
        {"a new store (every partition missing) is quiet",
         {4, false, 1024, true, false, 1024, memb, old, false},
         {5, false, true}},
        {"some partitions missing keeps waiting",
         {4, false, 7, true, false, 7, memb, old, false},
         {1, false, false}},
        {"some missing after a removed host is quiet",
         {4, false, 7, true, true, 7, memb, old, false},
         {5, false, true}},
        {"a collision stops the count", {3, true, 0, true, false, 0, memb, old, false}, {3, false, false}},
        // A master died while it changed a replica: both replicas stay until a plan promotes one.
        {"a collision of replicas without master counts on",
         {0, true, 300, true, true, 0, memb, old, false},
         {1, true, false}},
        {"and plans at the fifth quiet exchange",
         {4, true, 300, true, true, 0, memb, old, false},
         {5, false, true}},
        {"one plan per membership", {5, false, 0, true, false, 0, memb, memb, false}, {5, false, false}},
        {"no plan while replication heals",
         {5, false, 0, true, false, 0, memb, old, true},
         {5, false, false}},
        {"a plan that could not be made is tried again",
         {5, false, 0, false, false, 0, memb, old, false},
         {5, false, true}},
    };
    for (const ScheduleCase& c : cases) {
        const SVRMGT_LB_STEP got = Svrmgt_lb_schedule(c.in);
        EXPECT_EQ(got.count, c.want.count) << c.name;
        EXPECT_EQ(got.store, c.want.store) << c.name;
        EXPECT_EQ(got.plan, c.want.plan) << c.name;
    }
}

// ---- missing partitions ---------------------------------------------------------------------------------

bool bit(const ULONG* v, ULONG p) {
    return (v[p / 32] >> (p % 32)) & 1u;
}

TEST(SvrPart, MissingMastersAndMissingPartitions) {
    std::vector<USHORT> master(SVRMGT_NPART, 0), r1(SVRMGT_NPART, N), r2(SVRMGT_NPART, N);
    master[3] = N; // replica 1 survives
    r1[3] = 2;
    master[40] = N; // replica 2 survives
    r2[40] = 1;
    master[1023] = N; // nothing survives
    master[500] = 2;  // mastered: not missing even without replicas
    ULONG mm[SVRMGT_NPART / 32], mp[SVRMGT_NPART / 32];
    std::memset(mm, 0xFF, sizeof mm); // results must not depend on what the vectors held
    std::memset(mp, 0xFF, sizeof mp);
    EXPECT_EQ(Svrmgt_missing_parts(master.data(), r1.data(), r2.data(), mm, mp), 1u);
    for (ULONG p = 0; p < SVRMGT_NPART; p++) {
        EXPECT_EQ(bit(mm, p), p == 3 || p == 40 || p == 1023) << p;
        EXPECT_EQ(bit(mp, p), p == 1023) << p;
    }
    std::fill(master.begin(), master.end(), N);
    std::fill(r1.begin(), r1.end(), N);
    std::fill(r2.begin(), r2.end(), N);
    EXPECT_EQ(Svrmgt_missing_parts(master.data(), r1.data(), r2.data(), mm, mp), SVRMGT_NPART)
        << "a new store misses every partition";
}

// ---- the region map
// ----------------------------------------------------------------------------------------

void set_bit(ULONG* v, ULONG p) {
    v[p / 32] |= 1u << (p % 32);
}

// The marks of the global status come before the master: a partition that moves (or is busy or not ready)
// while it has no master shows that, and only an unmarked partition without a master is unknown.
TEST(SvrPart, RegionStatusTakesTheMarksBeforeTheMissingMaster) {
    auto* g = new SVRMGT_GLOBSTAT();
    set_bit(g->busy_vec, 1);
    set_bit(g->moving_vec, 1);
    set_bit(g->moving_vec, 2);
    set_bit(g->notready_vec, 2);
    set_bit(g->notready_vec, 3);
    struct Case {
        ULONG p, master;
        UCHAR want;
    };
    const Case cases[] = {
        {1, N, MGTI_REGION_WORKING}, {1, 0, MGTI_REGION_WORKING},   {2, N, MGTI_REGION_MOVING},
        {2, 4, MGTI_REGION_MOVING},  {3, N, MGTI_REGION_NOT_READY}, {4, N, MGTI_REGION_UNKNOWN},
        {4, 255, MGTI_REGION_READY},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Svrmgt_region_status(g, c.p, c.master), c.want) << c.p << " " << c.master;
    delete g;
}

// ---- the local host's lists -----------------------------------------------------------------------------

TEST(SvrPart, LocalListsReportMastersMovesAndReplicas) {
    const ULONG hosts[] = {0x0A000001u, 0x0A000002u, 0x0A000003u};
    PART_HINFO hi{};
    std::vector<ULONG> move_host(SVRMGT_NPART, 0);
    Part_map_set(hi.mast_list, 5);
    Part_map_set(hi.part_map, 5);
    Part_map_set(hi.moving_map, 9); // moves to the third host of the agreed list
    move_host[9] = hosts[2];
    Part_map_set(hi.moving_map, 10); // moves to a host the agreed list does not have (yet)
    move_host[10] = 0x0A000063u;
    Part_map_set(hi.moving_map, 11); // moving without a known target
    Part_map_set(hi.part_map, 12);   // a replica
    Part_map_set(hi.part_map, 9);    // held while it moves: reported as moving, not as a replica
    std::vector<USHORT> master(SVRMGT_NPART, N), r1(SVRMGT_NPART, N);
    Svrmgt_local_part_lists(hi, move_host.data(), 1, hosts, 3, master.data(), r1.data());
    for (ULONG p = 0; p < SVRMGT_NPART; p++) {
        const USHORT wm = p == 5 ? 1 : p == 9 ? USHORT(0x8000 | 2) : N;
        const USHORT wr = p == 12 ? 1 : N;
        EXPECT_EQ(master[p], wm) << p;
        EXPECT_EQ(r1[p], wr) << p;
    }
}

} // namespace

// Placement by capacity: the cases that decide quotas, promotions, creations, cheap moves and the round
// robin, and properties over random host sets and capacities (one master per partition, quotas by capacity,
// nothing on capacity 0, moves bounded by the quota change, the same result for the same input).
#include "partition/part_int.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace {

constexpr USHORT NONE = MTREE_NULL_HINDEX;
constexpr ULONG NP = PART_DEF_MAXPART;

PART_STATE* state() {
    static PART_STATE* st = [] {
        Sys_util_init();
        sys_trace_level = -1;
        auto* s = new PART_STATE();
        s->code = PART_STATE_CODE;
        return s;
    }();
    return st;
}

struct In {
    std::vector<USHORT> members;
    std::vector<UCHAR> cap = std::vector<UCHAR>(MTREE_MAX_HOSTS, 0);
    std::vector<USHORT> mast = std::vector<USHORT>(NP, NONE);
    std::vector<USHORT> r0 = std::vector<USHORT>(NP, NONE);
    std::vector<USHORT> r1 = std::vector<USHORT>(NP, NONE);
    ULONG maxrep = 2;
    ULONG mtree_nhosts = 0;
};

struct Out {
    std::vector<USHORT> targ = std::vector<USHORT>(NP), prom = std::vector<USHORT>(NP),
                        buddy = std::vector<USHORT>(NP), nbor = std::vector<USHORT>(NP);
    ULONG creat[PART_DEF_MAPVECSZ] = {};
    std::map<USHORT, ULONG> count() const {
        std::map<USHORT, ULONG> c;
        for (USHORT t : targ)
            c[t]++;
        return c;
    }
    bool created(ULONG p) const { return Part_map_test(creat, p); }
};

Out place(const In& in) {
    ULONG miss[PART_DEF_MAPVECSZ] = {};
    for (ULONG p = 0; p < NP; ++p)
        if (in.mast[p] == NONE && in.r0[p] == NONE && in.r1[p] == NONE)
            Part_map_set(miss, p);
    Out o;
    const ULONG mt = in.mtree_nhosts ? in.mtree_nhosts : static_cast<ULONG>(in.members.size());
    Part_get_target_list(state(), in.members.data(), in.mast.data(), in.r0.data(), in.r1.data(),
                         in.cap.data(), miss, o.targ.data(), o.prom.data(), o.buddy.data(), o.nbor.data(),
                         o.creat, in.maxrep, mt, static_cast<ULONG>(in.members.size()));
    return o;
}

In hosts(std::initializer_list<UCHAR> caps) {
    In in;
    USHORT i = 0;
    for (UCHAR c : caps) {
        in.members.push_back(i);
        in.cap[i] = c;
        ++i;
    }
    return in;
}

} // namespace

TEST(PartPlace, QuotasFollowCapacityWithTheRemainderFromMemberZero) {
    struct Case {
        std::vector<UCHAR> caps;
        std::vector<ULONG> quota;
    };
    const Case cases[] = {
        {{1, 1, 1}, {342, 341, 341}},
        {{0, 5, 5}, {0, 512, 512}},
        {{1, 3}, {256, 768}},
        {{7}, {1024}},
        {{0, 0, 1, 0}, {0, 0, 1024, 0}},
        {{2, 1, 1, 1, 1, 1}, {293, 147, 146, 146, 146, 146}},
    };
    for (const auto& c : cases) {
        In in;
        for (USHORT i = 0; i < c.caps.size(); ++i) {
            in.members.push_back(i);
            in.cap[i] = c.caps[i];
        }
        Out o = place(in);
        auto cnt = o.count();
        for (USHORT i = 0; i < c.caps.size(); ++i)
            EXPECT_EQ(cnt[i], c.quota[i]) << "host " << i << " of " << c.caps.size();
    }
}

TEST(PartPlace, CreationsGoRoundRobinFromMemberOne) {
    In in = hosts({1, 1, 1});
    Out o = place(in);
    EXPECT_EQ(o.targ[0], 1);
    EXPECT_EQ(o.targ[1], 2);
    EXPECT_EQ(o.targ[2], 0);
    EXPECT_EQ(o.targ[3], 1);
    for (ULONG p = 0; p < NP; ++p) {
        EXPECT_TRUE(o.created(p)) << p;
        EXPECT_EQ(o.prom[p], NONE);
    }
}

TEST(PartPlace, MastersWithinQuotaStayAndZeroCapacityDrainsToReplicasOrNeighbours) {
    // Member 0 masters everything, member 1 holds every r0, member 2 every r1; member 0 loses its capacity.
    In in = hosts({0, 5, 5});
    for (ULONG p = 0; p < NP; ++p) {
        in.mast[p] = 0;
        in.r0[p] = 1;
        in.r1[p] = 2;
    }
    Out o = place(in);
    auto cnt = o.count();
    EXPECT_EQ(cnt[0], 0u);
    EXPECT_EQ(cnt[1], 512u);
    EXPECT_EQ(cnt[2], 512u);
    for (ULONG p = 0; p < NP; ++p) {
        EXPECT_NE(o.targ[p], 0) << p;
        EXPECT_FALSE(o.created(p));
        EXPECT_EQ(o.prom[p], NONE);
        EXPECT_EQ(o.nbor[p], NONE) << "a replica took it, not a neighbour";
    }

    // Within quota nothing moves.
    In keep = hosts({1, 1});
    for (ULONG p = 0; p < NP; ++p)
        keep.mast[p] = p < 512 ? 0 : 1;
    Out k = place(keep);
    for (ULONG p = 0; p < NP; ++p)
        EXPECT_EQ(k.targ[p], keep.mast[p]) << p;
}

TEST(PartPlace, MissingMastersArePromotedOnAReplicaUnderQuota) {
    // Quotas 342, 341, 341. Member 2 masters its whole quota, member 1 too; member 0 masters 340.
    In in = hosts({1, 1, 1});
    for (ULONG p = 0; p < NP; ++p)
        in.mast[p] = p < 341 ? 0 : (p < 682 ? 1 : 2);
    // Partition 900 lost its master; its r0 is on member 2 (full), its r1 on member 0 (room): r1 is promoted
    // with r0 as its buddy.
    in.mast[900] = NONE;
    in.r0[900] = 2;
    in.r1[900] = 0;
    // Partition 10 lost its master and has only r1, on member 2 (full): it is promoted there without being
    // assigned, then moves cheaply to r1's successor (member 0), recording r1 as the neighbour's replica.
    in.mast[10] = NONE;
    in.r1[10] = 2;
    Out o = place(in);
    EXPECT_EQ(o.prom[900], 0);
    EXPECT_EQ(o.buddy[900], 2);
    EXPECT_EQ(o.targ[900], 0);
    EXPECT_EQ(o.prom[10], 2);
    EXPECT_EQ(o.buddy[10], NONE);
    EXPECT_EQ(o.targ[10], 0);
    EXPECT_EQ(o.nbor[10], 2);
    EXPECT_FALSE(o.created(900));
    EXPECT_FALSE(o.created(10));
    auto cnt = o.count();
    EXPECT_EQ(cnt[0], 342u);
    EXPECT_EQ(cnt[1], 341u);
    EXPECT_EQ(cnt[2], 341u);
}

TEST(PartPlace, SurplusPrefersReplicasThenNeighboursAndWithOneReplicaSkipsTheSuccessors) {
    // Five members of equal capacity: quota 205 (member 0 to 3 205, member 4 204). Member 0 masters
    // everything; r0 of each partition is member 1 and r1 member 2.
    In in = hosts({1, 1, 1, 1, 1});
    for (ULONG p = 0; p < NP; ++p) {
        in.mast[p] = 0;
        in.r0[p] = 1;
        in.r1[p] = 2;
    }
    Out two = place(in);
    auto c2 = two.count();
    EXPECT_EQ(c2[0], 205u);
    EXPECT_EQ(c2[1], 205u);
    EXPECT_EQ(c2[2], 205u);
    // Then r0's P0 (member 0, full) is skipped and r0's S0 (member 2, full), r1's P0 (member 1, full), r1's
    // S0 (member 3) takes the rest it can, with r1 recorded as the neighbour's replica.
    ULONG via_r1_s0 = 0;
    for (ULONG p = 0; p < NP; ++p)
        if (two.targ[p] == 3) {
            EXPECT_EQ(two.nbor[p], 2) << p;
            ++via_r1_s0;
        }
    EXPECT_EQ(via_r1_s0, 205u);
    EXPECT_EQ(c2[4], 204u) << "the round robin places what no cheap candidate took";

    in.maxrep = 1;
    Out one = place(in);
    for (ULONG p = 0; p < NP; ++p)
        if (one.targ[p] == 3 || one.targ[p] == 4)
            EXPECT_EQ(one.nbor[p], NONE) << "with one replica no successor is a cheap target";
}

TEST(PartPlace, PropertiesOverRandomHostSetsAndCapacities) {
    std::mt19937 rng(20240611);
    for (int round = 0; round < 300; ++round) {
        const ULONG n = 1 + rng() % 12;
        const ULONG mt = n + rng() % 3; // the tree may know hosts that are not members
        In in;
        in.mtree_nhosts = mt;
        std::vector<USHORT> idx(mt);
        for (USHORT i = 0; i < mt; ++i)
            idx[i] = i;
        std::shuffle(idx.begin(), idx.end(), rng);
        in.members.assign(idx.begin(), idx.begin() + n);
        bool any = false;
        for (USHORT t : in.members) {
            in.cap[t] = static_cast<UCHAR>(rng() % 4 == 0 ? 0 : 1 + rng() % 200);
            any = any || in.cap[t] > 0;
        }
        if (!any)
            in.cap[in.members[0]] = 1;
        in.maxrep = rng() % 3;
        for (ULONG p = 0; p < NP; ++p) {
            auto pick = [&]() -> USHORT { return rng() % 5 == 0 ? NONE : in.members[rng() % n]; };
            in.mast[p] = pick();
            in.r0[p] = pick();
            in.r1[p] = in.r0[p] == NONE ? NONE : pick();
        }
        ULONG total = 0;
        for (USHORT t : in.members)
            total += in.cap[t];
        Out o = place(in);
        auto cnt = o.count();
        for (ULONG p = 0; p < NP; ++p) {
            ASSERT_LT(o.targ[p], mt);
            ASSERT_GT(in.cap[o.targ[p]], 0) << "round " << round << " partition " << p;
        }
        for (USHORT t : in.members) {
            const ULONG exact = in.cap[t] * NP / total;
            EXPECT_TRUE(cnt[t] == exact || cnt[t] == exact + 1) << "round " << round << " host " << t;
            if (in.cap[t] == 0)
                EXPECT_EQ(cnt[t], 0u);
        }
        Out again = place(in);
        EXPECT_EQ(again.targ, o.targ) << "round " << round;
        EXPECT_EQ(again.prom, o.prom);
        EXPECT_EQ(again.nbor, o.nbor);

        // The placement applied, then one host's capacity changes: only the surplus its new quota leaves
        // moves.
        In next = in;
        next.mast = o.targ;
        USHORT changed = in.members[rng() % n];
        next.cap[changed] = static_cast<UCHAR>(rng() % 3 == 0 ? 0 : 1 + rng() % 200);
        bool left = false;
        for (USHORT t : next.members)
            left = left || next.cap[t] > 0;
        if (!left)
            continue;
        Out o2 = place(next);
        auto before = o.count(), after = o2.count();
        ULONG required = 0, moved = 0;
        for (USHORT t : next.members)
            if (before[t] > after[t])
                required += before[t] - after[t];
        for (ULONG p = 0; p < NP; ++p)
            moved += o2.targ[p] != o.targ[p] ? 1 : 0;
        EXPECT_EQ(moved, required) << "round " << round << " host " << changed;
    }
}

// part_place: where each of the 1024 partitions is to be mastered. Every member host gets a quota in
// proportion to its capacity; a partition stays on its master while that master is within its quota; a
// partition without master is promoted on a replica, or created afresh where none survives; the surplus of
// over-full masters moves preferably to a replica or to a ring neighbour of a replica (a cheap move), and
// what is left is placed round-robin. A pure function of its inputs: no lock, no I/O, fixed arrays on the
// stack.
#include "partition/part_int.h"

namespace {

constexpr USHORT NONE = MTREE_NULL_HINDEX;
constexpr ULONG NP = PART_DEF_MAXPART;

struct Placement {
    ULONG nhosts, mtree_nhosts, maxrep;
    const USHORT* members;
    ULONG pos[MTREE_MAX_HOSTS + 1];  // member position of a tree index (nhosts: not a member)
    ULONG tarnpart[MTREE_MAX_HOSTS]; // quota per tree index
    ULONG curnpart[MTREE_MAX_HOSTS]; // assigned so far
    USHORT working[NP];              // working master per partition
    bool assigned[NP];
    ULONG cursor; // member cursor of passes 2 and 4
    USHORT* targlist;

    bool under(USHORT t) const { return t < mtree_nhosts && curnpart[t] < tarnpart[t]; }
    void assign(ULONG p, USHORT t) {
        SYS_ASSERT(under(t));
        targlist[p] = t;
        curnpart[t]++;
        assigned[p] = true;
    }
    // The member before / after a member host on the ring; NONE for a host that is not a member.
    USHORT p0_of(USHORT t) const {
        if (t >= MTREE_MAX_HOSTS || pos[t] >= nhosts)
            return NONE;
        return members[(pos[t] + nhosts - 1) % nhosts];
    }
    USHORT s0_of(USHORT t) const {
        if (t >= MTREE_MAX_HOSTS || pos[t] >= nhosts)
            return NONE;
        return members[(pos[t] + 1) % nhosts];
    }
    // The next member under quota from the cursor (moved on before each look), skipping one tree index.
    USHORT next_member(USHORT skip) {
        for (ULONG n = 0; n < nhosts; ++n) {
            cursor = (cursor + 1) % nhosts;
            const USHORT t = members[cursor];
            if (t != skip && under(t))
                return t;
        }
        SYS_ASSERT(FALSE);
        return NONE;
    }
};

// Steps 2 and 3: quotas by capacity, the remainder one by one in member order.
void quotas(Placement& pl, const UCHAR* cap) {
    ULONG total = 0;
    for (ULONG j = 0; j < pl.nhosts; ++j) {
        const USHORT t = pl.members[j];
        SYS_ASSERT(t < pl.mtree_nhosts);
        if (cap[t] == 0)
            PART_TRACE(6, "Part_get_target_list: memb host %d (host index %d) has 0 capacity\n",
                       static_cast<int>(j), static_cast<int>(t));
        total += cap[t];
    }
    SYS_ASSERT(total > 0);
    ULONG sum = 0;
    for (ULONG j = 0; j < pl.nhosts; ++j) {
        const USHORT t = pl.members[j];
        pl.tarnpart[t] = cap[t] * NP / total;
        sum += pl.tarnpart[t];
    }
    for (ULONG j = 0; sum < NP; j = (j + 1) % pl.nhosts) {
        const USHORT t = pl.members[j];
        if (cap[t] == 0)
            continue;
        pl.tarnpart[t]++;
        sum++;
    }
}

// Pass 2: a partition without master is promoted on a replica under quota, or created afresh.
void missing_masters(Placement& pl, const USHORT* r0list, const USHORT* r1list, const ULONG* misspart,
                     USHORT* promlist, USHORT* buddylist, ULONG* creatvec, ULONG n_missing) {
    ULONG nprom = 0, ncreate = 0;
    for (ULONG p = 0; p < NP; ++p) {
        if (pl.working[p] < pl.mtree_nhosts)
            continue;
        const USHORT r0 = r0list[p], r1 = r1list[p];
        const bool has0 = r0 < pl.mtree_nhosts, has1 = r1 < pl.mtree_nhosts;
        USHORT m;
        if (has0) {
            if (pl.under(r0)) {
                m = r0;
                buddylist[p] = r1;
                pl.assign(p, r0);
                PART_TRACE(6, "Part_get_target_list: for part %d promote r0 hi %d with buddy %d\n",
                           static_cast<int>(p), r0, r1);
            } else if (has1 && pl.under(r1)) {
                m = r1;
                buddylist[p] = r0;
                pl.assign(p, r1);
                PART_TRACE(6, "Part_get_target_list: for part %d promote r1 hi %d with buddy %d\n",
                           static_cast<int>(p), r1, r0);
            } else {
                m = r0;
                buddylist[p] = r1;
                PART_TRACE(6, "Part_get_target_list: for part %d promote NO ASSIGN r0 hi %d with buddy %d\n",
                           static_cast<int>(p), r0, r1);
            }
            promlist[p] = m;
            ++nprom;
        } else if (has1) {
            m = r1;
            promlist[p] = r1;
            buddylist[p] = NONE;
            if (pl.under(r1)) {
                pl.assign(p, r1);
            } else {
                PART_TRACE(6, "Part_get_target_list: for part %d promote NO ASSIGN r1 hi %d with buddy %d\n",
                           static_cast<int>(p), r1, static_cast<int>(NONE));
            }
            ++nprom;
        } else {
            SYS_ASSERT(misspart != NULL && Part_map_test(misspart, p));
            m = pl.next_member(NONE);
            Part_map_set(creatvec, p);
            pl.assign(p, m);
            PART_TRACE(6, "Part_get_target_list: for part %d create new part on hi %d\n", static_cast<int>(p),
                       m);
            ++ncreate;
        }
        pl.working[p] = m;
    }
    PART_TRACE(0, "Tr [par-gtl 1] %d %d %d\n", static_cast<int>(n_missing), static_cast<int>(nprom),
               static_cast<int>(ncreate));
    SYS_ASSERT(n_missing == nprom + ncreate);
}

// Pass 3: the surplus of a master at quota goes to the first cheap candidate under quota.
void cheap_moves(Placement& pl, const USHORT* r0list, const USHORT* r1list, USHORT* nborlist) {
    for (ULONG p = 0; p < NP; ++p) {
        if (pl.assigned[p])
            continue;
        const USHORT m = pl.working[p];
        SYS_ASSERT(m < pl.mtree_nhosts && pl.curnpart[m] == pl.tarnpart[m]);
        PART_TRACE(6, "Assign part %d cur at hindex %d with curnpart %d tar %d\n", static_cast<int>(p), m,
                   static_cast<int>(pl.curnpart[m]), static_cast<int>(pl.tarnpart[m]));
        const USHORT r0 = r0list[p] < pl.mtree_nhosts ? r0list[p] : NONE;
        const USHORT r1 = r1list[p] < pl.mtree_nhosts ? r1list[p] : NONE;
        struct Cand {
            USHORT host;
            USHORT nbor_of; // the replica recorded in nborlist when chosen
            const char* trace;
        };
        const Cand cands[] = {
            {r0, NONE, "Part_get_target_list: for part %d reassign to r0 hi %d\n"},
            {r1, NONE, "Part_get_target_list: for part %d reassign to r1 hi %d\n"},
            {r0 == NONE ? NONE : pl.p0_of(r0), r0,
             "Part_get_target_list: for part %d reassign to r0's P0 hi %d\n"},
            {r0 == NONE || pl.maxrep < 2 ? NONE : pl.s0_of(r0), r0,
             "Part_get_target_list: for part %d reassign to r0's S0 hi %d\n"},
            {r1 == NONE || pl.maxrep < 2 ? NONE : pl.p0_of(r1), r1,
             "Part_get_target_list: for part %d reassign to r1's P0 hi %d\n"},
            {r1 == NONE || pl.maxrep < 2 ? NONE : pl.s0_of(r1), r1,
             "Part_get_target_list: for part %d reassign to r1's S0 hi %d\n"},
        };
        for (const Cand& c : cands) {
            if (c.host == NONE || !pl.under(c.host))
                continue;
            PART_TRACE(6, c.trace, static_cast<int>(p), c.host);
            if (c.nbor_of != NONE)
                nborlist[p] = c.nbor_of;
            if (c.host < pl.nhosts) {
                PART_TRACE(6, "Part_get_target_list: for part %d reassign from hi %d to hi %d\n",
                           static_cast<int>(p), m, c.host);
                pl.assign(p, c.host);
            }
            break;
        }
    }
}

// Pass 4: what is left goes round-robin to members under quota.
void round_robin(Placement& pl) {
    for (ULONG p = 0; p < NP; ++p) {
        if (pl.assigned[p])
            continue;
        const USHORT m = pl.working[p];
        PART_TRACE(6, "Assign RR part %d cur at hindex %d with curnpart %d tar %d\n", static_cast<int>(p), m,
                   m < MTREE_MAX_HOSTS ? static_cast<int>(pl.curnpart[m]) : -1,
                   m < MTREE_MAX_HOSTS ? static_cast<int>(pl.tarnpart[m]) : -1);
        const USHORT t = pl.next_member(m);
        PART_TRACE(6, "Part_get_target_list: for part %d reassign RR from hi %d to hi %d\n",
                   static_cast<int>(p), m, t);
        pl.assign(p, t);
    }
}

void final_checks(Placement& pl) {
    ULONG chk[MTREE_MAX_HOSTS] = {};
    for (ULONG p = 0; p < NP; ++p) {
        SYS_ASSERT(pl.targlist[p] < pl.mtree_nhosts);
        chk[pl.targlist[p]]++;
    }
    ULONG sum = 0;
    for (ULONG t = 0; t < pl.mtree_nhosts; ++t) {
        SYS_ASSERT(chk[t] == pl.tarnpart[t] && pl.curnpart[t] == pl.tarnpart[t]);
        sum += pl.tarnpart[t];
    }
    SYS_ASSERT(sum == NP);
}

} // namespace

void Part_get_target_list(PART_STATE* ppart, const USHORT* mtree_hindex, const USHORT* mastlist,
                          const USHORT* r0list, const USHORT* r1list, const UCHAR* cap, const ULONG* misspart,
                          USHORT* targlist, USHORT* promlist, USHORT* buddylist, USHORT* nborlist,
                          ULONG* creatvec, ULONG maxrep, ULONG mtree_nhosts, ULONG nhosts) {
    PART_CHECK_STATE(ppart);
    SYS_ASSERT(mtree_hindex && mastlist && r0list && r1list && cap && targlist && promlist && buddylist &&
               nborlist && creatvec);
    SYS_ASSERT(mtree_nhosts >= 1 && mtree_nhosts <= MTREE_MAX_HOSTS && nhosts >= 1 && nhosts <= mtree_nhosts);
    SYS_ASSERT(maxrep <= REPL_DEF_MAXREPLICAS);
    PART_TRACE(6, "Part_get_target_list: nhosts %d %d\n", static_cast<int>(nhosts),
               static_cast<int>(mtree_nhosts));
    PART_TRACE(0, "Tr [par-gtl 0] %d\n", static_cast<int>(nhosts));
    Placement pl;
    pl.nhosts = nhosts;
    pl.mtree_nhosts = mtree_nhosts;
    pl.maxrep = maxrep;
    pl.members = mtree_hindex;
    pl.cursor = 0;
    pl.targlist = targlist;
    for (auto& x : pl.pos)
        x = nhosts;
    for (ULONG t = 0; t < MTREE_MAX_HOSTS; ++t)
        pl.tarnpart[t] = pl.curnpart[t] = 0;
    for (ULONG j = 0; j < nhosts; ++j) {
        SYS_ASSERT(mtree_hindex[j] < mtree_nhosts && pl.pos[mtree_hindex[j]] == nhosts);
        pl.pos[mtree_hindex[j]] = j;
    }
    for (ULONG p = 0; p < NP; ++p) {
        targlist[p] = promlist[p] = buddylist[p] = nborlist[p] = NONE;
        pl.working[p] = mastlist[p];
        pl.assigned[p] = false;
    }
    for (ULONG w = 0; w < PART_DEF_MAPVECSZ; ++w)
        creatvec[w] = 0;
    quotas(pl, cap);
    ULONG with_master = 0;
    for (ULONG p = 0; p < NP; ++p)
        with_master += pl.working[p] < mtree_nhosts ? 1 : 0;
    const ULONG n_missing = NP - with_master;
    PART_TRACE(6, "Part_get_target_list: %d missing masters\n", static_cast<int>(n_missing));
    for (ULONG p = 0; p < NP; ++p) {
        const USHORT m = pl.working[p];
        if (m < mtree_nhosts && pl.under(m)) {
            PART_TRACE(6, "Part_get_target_list: assign part %d to current hindex %d (%d of %d allowed)\n",
                       static_cast<int>(p), m, static_cast<int>(pl.curnpart[m] + 1),
                       static_cast<int>(pl.tarnpart[m]));
            pl.assign(p, m);
        }
    }
    if (n_missing > 0)
        missing_masters(pl, r0list, r1list, misspart, promlist, buddylist, creatvec, n_missing);
    cheap_moves(pl, r0list, r1list, nborlist);
    round_robin(pl);
    final_checks(pl);
}

// part_apply: applying a placement on every host (targets recorded, local replicas promoted, missing
// partitions created, rebalancing turned on) and the membership hooks server management calls: the local host
// joined, stops or leaves, a remote host failed, stops or leaves, ring neighbours, the replica count, remote
// master claims, and the local master status reports.
#include "partition/part_int.h"
#include "peer/mtree.h"

namespace {

constexpr USHORT NONE = MTREE_NULL_HINDEX;

ULONG host_of_index(PART_STATE* ppart, USHORT hi, ULONG* pport) {
    ULONG svr = 0, intp = 0;
    MTREE_STATE* pt = ppart->pprot->pmtree;
    SYS_ASSERT(pt != NULL);
    const ULONG h = Mtree_get_host_info(pt, hi, &svr, &intp, nullptr, nullptr);
    if (pport)
        *pport = intp;
    return h;
}

void for_each_host(PART_STATE* ppart, void (*fn)(PART_HDESCR*)) {
    Part_guard g(&ppart->slock);
    for (LINK* l = Queue_front(&ppart->hostq); l; l = Queue_next(&ppart->hostq, l))
        fn(reinterpret_cast<PART_HDESCR*>(l));
}

// Step 3: the placement promotes the local replica of p.
bool promote_local(PART_STATE* ppart, ULONG p, ULONG buddy, USHORT buddy_port) {
    // The placement was computed at the root from what every host reported a moment ago; a replica that has
    // gone meanwhile (removed, or replaced by a newer create request) is left out, not a failure.
    PART_PDESCR* ppd = Part_pdescr_lookup(ppart, p);
    if (!ppd) {
        PART_TRACE(0, "Tr [par-far 5] %d\n", static_cast<int>(p));
        return false;
    }
    PART_CHECK_PD(ppd);
    REPL_QDESCR* pqd;
    {
        Part_guard d(&ppd->slock);
        if (ppd->partno != p || ppd->master || !ppd->pqd) {
            PART_TRACE(0, "Tr [par-far 3] %d\n", static_cast<int>(p));
            return false;
        }
        pqd = ppd->pqd;
    }
    PART_TRACE(6, "Part_fix_and_rebalance: promote lcl partition for partno %d buddy %s\n",
               static_cast<int>(p), Sys_ipstr(buddy));
    const int r = Repl_quorum_promote_replica(&ppart->repl, pqd, buddy, buddy_port);
    if (r < 0)
        PART_TRACE(0, "Tr [par-far 1] %d %d %s\n", static_cast<int>(p), r, Sys_ipstr(buddy));
    return true;
}

} // namespace

ULONG Part_fix_and_rebalance(PART_STATE* ppart, const ULONG* creatvec, const USHORT* targlist,
                             const USHORT* promlist, const USHORT* buddylist, const USHORT* nborlist,
                             ULONG lcl_hindex) {
    PART_CHECK_STATE(ppart);
    SYS_ASSERT(creatvec && targlist && promlist && buddylist && nborlist && lcl_hindex < MTREE_MAX_HOSTS);
    PART_TRACE(6, "Part_fix_and_rebalance: start\n");
    PART_TRACE(0, "Tr [par-far 0]\n");
    for_each_host(ppart,
                  [](PART_HDESCR* phd) { memset(phd->info.targ_pending, 0, sizeof phd->info.targ_pending); });
    {
        Part_guard g(&ppart->slock);
        ppart->rebal_permitted = 0;
    }
    ULONG nprom = 0, ncreate = 0, ntargeted = 0;
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        SYS_ASSERT(targlist[p] != NONE);
        ULONG tport = 0, bport = 0;
        const ULONG target = host_of_index(ppart, targlist[p], &tport);
        SYS_ASSERT(target != 0);
        const ULONG nbor = nborlist[p] == NONE ? 0 : host_of_index(ppart, nborlist[p], nullptr);
        const ULONG buddy = buddylist[p] == NONE || buddylist[p] == lcl_hindex
                                ? 0
                                : host_of_index(ppart, buddylist[p], &bport);
        PART_HDESCR* thd = Part_hdescr_lookup(ppart, target);
        {
            Part_guard g(&ppart->slock);
            ppart->targhost[p] = target;
            ppart->targ_port[p] = static_cast<USHORT>(tport);
            if (thd)
                Part_map_set(thd->info.targ_pending, p);
            if (targlist[p] == lcl_hindex)
                ++ntargeted;
            ppart->nbor_host[p] = nbor;
            PART_TRACE(6, "Part_fix_and_rebalance: part %d target hindex %d host %s nbor %x\n",
                       static_cast<int>(p), targlist[p], Sys_ipstr(target), nbor);
        }
        if (promlist[p] == lcl_hindex) {
            nprom += promote_local(ppart, p, buddy, static_cast<USHORT>(bport)) ? 1 : 0;
        } else if (Part_map_test(creatvec, p) && targlist[p] == lcl_hindex) {
            PART_TRACE(6, "Part_fix_and_rebalance: need to create missing partno %d\n", static_cast<int>(p));
            PART_PDESCR* ppd = Part_pdescr_lookup(ppart, p);
            if (!ppd) {
                PART_TRACE(6, "Part_fix_and_rebalance: create lcl partition for partno %d\n",
                           static_cast<int>(p));
                Part_create_part(ppart, p, 1);
                ++ncreate;
            } else if (!ppd->master) {
                PART_TRACE(
                    6, "Part_fix_and_rebalance: promote lcl partition for partno %d instead of creating\n",
                    static_cast<int>(p));
                promote_local(ppart, p, 0, 0);
                PART_TRACE(0, "Tr [par-far 4] %d %d %s\n", static_cast<int>(p), 0, Sys_ipstr(0));
            } else {
                PART_TRACE(6, "Part_fix_and_rebalance: partno %d is ppd master; movehost %s\n",
                           static_cast<int>(p), Sys_ipstr(ppart->move_host[p]));
            }
        }
    }
    ULONG nlocal = 0, result = 0, nmoving = 0;
    {
        Part_guard g(&ppart->slock);
        if (ppart->joined)
            ppart->rebal_actv = 1;
        ppart->rebal_permitted = 1;
        const PART_HINFO* li = &ppart->lcl_hdescr.info;
        for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
            if (Part_map_test(li->mast_list, p)) {
                ++nlocal;
                result += targlist[p] != lcl_hindex ? 1 : 0;
            }
            nmoving += Part_map_test(li->moving_map, p) ? 1 : 0;
        }
        for (LINK* l = Queue_front(&ppart->hostq); l; l = Queue_next(&ppart->hostq, l)) {
            auto* phd = reinterpret_cast<PART_HDESCR*>(l);
            memcpy(phd->info.targ_map, phd->info.targ_pending, sizeof phd->info.targ_map);
        }
    }
    PART_TRACE(0, "Tr [par-far 2] %d %d -- %d %d -- %d %d\n", static_cast<int>(nprom),
               static_cast<int>(ncreate), static_cast<int>(nlocal), static_cast<int>(nmoving),
               static_cast<int>(ntargeted), 0);
    return result;
}

void Part_notify_stopping(PART_STATE* ppart, ULONG host, ULONG port) {
    PART_CHECK_STATE(ppart);
    if (host == 0) {
        ppart->stopping = 1;
        Repl_notify_stopping(&ppart->repl, 0, 0);
    } else {
        Repl_notify_stopping(&ppart->repl, host, static_cast<USHORT>(port));
    }
}

namespace {
void set_remote_master(PART_STATE* ppart, PART_HDESCR* phd, ULONG partno, const char* hs);
} // namespace

void Part_set_remote_master(PART_STATE* ppart, ULONG host, ULONG partno) {
    PART_CHECK_STATE(ppart);
    SYS_ASSERT(host != 0 && partno < PART_DEF_MAXPART);
    if (host == ppart->host_id)
        return;
    PART_HDESCR* phd = Part_hdescr_lookup(ppart, host);
    if (!phd)
        return;
    const char* hs = Sys_ipstr(host);
    set_remote_master(ppart, phd, partno, hs);
    Part_wake_timer(ppart);
}

namespace {

void set_remote_master(PART_STATE* ppart, PART_HDESCR* phd, ULONG partno, const char* hs) {
    Part_guard g(&ppart->slock);
    const ULONGLONG e = Part_mm_get(ppart, partno);
    if (e == 0 || Part_mm_remote(e)) {
        PART_HDESCR* prev = Part_mm_remote(e);
        Part_map_set(phd->info.mast_list, partno);
        Part_map_set(phd->info.part_map, partno);
        Part_mm_set(ppart, partno, Part_mm_of_remote(phd));
        Part_master_noted(ppart, partno);
        ppart->claims[partno] = phd;
        if (prev && prev != phd) {
            Part_map_clear(prev->info.mast_list, partno);
            PART_TRACE(6, "Set_remote_master 2 for partno %d for rem host %s\n", static_cast<int>(partno),
                       hs);
        } else {
            PART_TRACE(6, "Set_remote_master for partno %d for rem host %s\n", static_cast<int>(partno), hs);
        }
    } else if (Part_mm_local(e)) {
        Part_map_clear(phd->info.mast_list, partno);
        PART_HDESCR* prev = ppart->claims[partno];
        ppart->claims[partno] = phd;
        if (prev && prev != phd) {
            PART_CHECK_HD(prev);
            Part_map_clear(prev->info.mast_list, partno);
        }
        PART_TRACE(6, "Set_remote_master 3 (claim only) for partno %d for rem host %s\n",
                   static_cast<int>(partno), hs);
    } else {
        PART_TRACE(0, "Tr [par-srm 0] %d\n", static_cast<int>(partno));
    }
}

} // namespace

void Part_update_moving(PART_STATE* ppart, const ULONG* bitmap) {
    PART_CHECK_STATE(ppart);
    SYS_ASSERT(bitmap != NULL);
    Part_guard g(&ppart->slock);
    for (ULONG w = 0; w < PART_DEF_MAPVECSZ; ++w)
        ppart->lcl_hdescr.info.moving_map[w] &= ~bitmap[w];
}

void Part_get_part_status(PART_STATE* ppart, ULONG* busymast, ULONG* notrdymast) {
    PART_CHECK_STATE(ppart);
    SYS_ASSERT(busymast != NULL && notrdymast != NULL);
    memset(busymast, 0, PART_DEF_MAPVECSZ * sizeof(ULONG));
    memset(notrdymast, 0, PART_DEF_MAPVECSZ * sizeof(ULONG));
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        PART_PDESCR* ppd = Part_mm_local(Part_mm_get(ppart, p));
        if (!ppd)
            continue;
        Part_guard d(&ppd->slock);
        if (!ppd->master)
            continue;
        if (ppd->not_rdy_ct >= PART_NOT_RDY_LIMIT)
            Part_map_set(notrdymast, p);
        else if (ppd->busy)
            Part_map_set(busymast, p);
    }
}

int Part_join_local(PART_STATE* ppart) {
    PART_CHECK_STATE(ppart);
    {
        Part_guard g(&ppart->slock);
        SYS_ASSERT(ppart->npdescr == 0);
        ppart->joined = 1;
        ppart->leaving = 0;
    }
    return Repl_join_local(&ppart->repl);
}

void Part_set_nbors(PART_STATE* ppart, ULONG s0_host, ULONG s0_port, ULONG p0_host, ULONG p0_port) {
    PART_CHECK_STATE(ppart);
    {
        Part_guard g(&ppart->slock);
        ppart->s0_host = s0_host;
        ppart->s0_port = static_cast<USHORT>(s0_port);
        ppart->p0_host = p0_host;
        ppart->p0_port = static_cast<USHORT>(p0_port);
    }
    Repl_set_nbors(&ppart->repl, s0_host, static_cast<USHORT>(s0_port), p0_host,
                   static_cast<USHORT>(p0_port));
}

void Part_notify_fail_host(PART_STATE* ppart, ULONG host, ULONG port) {
    PART_CHECK_STATE(ppart);
    SYS_ASSERT(host != 0 && port != 0);
    {
        Part_guard g(&ppart->slock);
        for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
            if (ppart->targhost[p] == host)
                ppart->targhost[p] = 0;
            // A partition moving to the failed host is reported at that host until the status shows it
            // mastered there; with the host gone it would be reported nowhere, and a copy kept here (the
            // former master, a replica once the move completed) would count as missing and be replaced by
            // an empty partition. Reported as held here again, it is promoted; a move that had not completed
            // gives the master back here anyway.
            if (Part_map_test(ppart->lcl_hdescr.info.moving_map, p) && ppart->move_host[p] == host)
                Part_clear_move(ppart, p);
        }
    }
    Repl_fail_host(&ppart->repl, host, static_cast<USHORT>(port));
}

void Part_notify_leave_start(PART_STATE* ppart, ULONG host, ULONG port) {
    PART_CHECK_STATE(ppart);
    if (host != 0) {
        SYS_ASSERT(port != 0);
        Repl_leave_host(&ppart->repl, host, static_cast<USHORT>(port));
        return;
    }
    {
        Part_guard g(&ppart->slock);
        ppart->leaving = 1;
    }
    Repl_leave_local(&ppart->repl);
}

BOOLEAN Part_set_max_replicas(PART_STATE* ppart, ULONG count) {
    PART_CHECK_STATE(ppart);
    if (Repl_set_max_replicas(&ppart->repl, count) != 1)
        return FALSE;
    Part_guard g(&ppart->slock);
    ppart->nreplicas = count;
    return TRUE;
}

void Part_check_lcl_hinfo(PART_STATE* ppart) {
    PART_CHECK_STATE(ppart);
    const uintptr_t role = Thread_datap3_get();
    const ULONG saved = role < SYS_MAX_ROLES ? sys_last_call[role] : 0;
    if (role < SYS_MAX_ROLES)
        sys_last_call[role] = 651;
    {
        Part_guard g(&ppart->slock);
        const PART_HINFO* li = &ppart->lcl_hdescr.info;
        for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
            if (!Part_map_test(li->mast_list, p))
                Sys_trace_int("Part %d is not a master\n", static_cast<int>(p));
            if (Part_map_test(li->moving_map, p))
                Sys_trace_int("Part %d is moving; movehost is %s\n", static_cast<int>(p),
                              Sys_ipstr(ppart->move_host[p]));
            if (ppart->targhost[p] != ppart->host_id)
                Sys_trace_int("Part %d target host is %s\n", static_cast<int>(p),
                              Sys_ipstr(ppart->targhost[p]));
        }
    }
    if (role < SYS_MAX_ROLES)
        sys_last_call[role] = saved;
}

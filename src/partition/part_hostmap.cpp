// part_hostmap: the host-part map. One bit per master host, at the lowest partition that host masters; since
// every host builds it from the same master map, the position of a host's bit gives all hosts the same
// numbering of master hosts (its host index), which invocations and queries over the whole store use to reach
// every master host once and to arrange the hosts in a tree.
#include "partition/part_int.h"

#include "util/util.h"

namespace {

ULONG popcount_below(const ULONG* map, ULONG bit) {
    ULONG n = 0;
    for (ULONG w = 0; w < bit / 32; ++w)
        n += static_cast<ULONG>(__builtin_popcount(map[w]));
    const ULONG rest = bit % 32;
    if (rest)
        n += static_cast<ULONG>(__builtin_popcount(map[bit / 32] & ((1u << rest) - 1)));
    return n;
}

} // namespace

int Part_get_host_part_map(PART_STATE* ppart, ULONG* map) {
    PART_CHECK_STATE(ppart);
    SYS_ASSERT(map != NULL);
    memset(map, 0, PART_DEF_MAPVECSZ * sizeof(ULONG));
    ULONG seen[MTREE_MAX_HOSTS];
    ULONG nseen = 0;
    bool complete = true;
    {
        Part_guard g(&ppart->slock);
        for (ULONG p = 0; p < PART_DEF_MAXPART && complete; ++p) {
            const ULONGLONG e = Part_mm_get(ppart, p);
            ULONG host;
            if (e == 0) {
                complete = false;
                break;
            }
            if (PART_HDESCR* phd = Part_mm_remote(e))
                host = phd->info.rem_host;
            else if (Part_mm_local(e))
                host = ppart->host_id;
            else {
                SYS_ASSERT(FALSE);
                return -1;
            }
            bool known = false;
            for (ULONG i = 0; i < nseen && !known; ++i)
                known = seen[i] == host;
            if (!known) {
                SYS_ASSERT(nseen < MTREE_MAX_HOSTS);
                seen[nseen++] = host;
                Part_map_set(map, p);
            }
        }
    }
    if (complete)
        return 1;
    memset(map, 0, PART_DEF_MAPVECSZ * sizeof(ULONG));
    if (sys_trace_level > 5) {
        ULONG nmissing = 0, nlocal = 0, nremote = 0;
        for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
            const ULONGLONG e = Part_mm_get(ppart, p);
            if (PART_HDESCR* phd = Part_mm_remote(e)) {
                Sys_trace_int("Part %d is on remote host %s\n", static_cast<int>(p),
                              Sys_ipstr(phd->info.rem_host));
                ++nremote;
            } else if (Part_mm_local(e)) {
                Sys_trace_int("Part %d is on the local host\n", static_cast<int>(p));
                ++nlocal;
            } else {
                Sys_trace_int("Part %d is missing\n", static_cast<int>(p));
                ++nmissing;
            }
        }
        Sys_trace_int("Nmissing %d nlocal %d nremote %d\n", static_cast<int>(nmissing),
                      static_cast<int>(nlocal), static_cast<int>(nremote));
    }
    return -1;
}

ULONG Part_get_local_lowest_partno(PART_STATE* ppart) {
    PART_CHECK_STATE(ppart);
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        const ULONGLONG e = Part_mm_get(ppart, p);
        SYS_ASSERT(e == 0 || Part_mm_local(e) || Part_mm_remote(e));
        if (Part_mm_local(e))
            return p;
    }
    return PART_DEF_MAXPART;
}

ULONG Part_get_map_host_index(const ULONG* map, ULONG partno) {
    SYS_ASSERT(map != NULL && partno < PART_DEF_MAXPART);
    if (!Part_map_test(map, 0) || !Part_map_test(map, partno))
        return MTREE_MAX_HOSTS;
    return partno == 0 ? 0 : popcount_below(map, partno);
}

ULONG Part_get_map_partno(const ULONG* map, ULONG hindex) {
    SYS_ASSERT(map != NULL && hindex < MTREE_MAX_HOSTS);
    if (!Part_map_test(map, 0))
        return PART_DEF_MAXPART;
    if (hindex == 0)
        return 0;
    ULONG n = 0;
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p)
        if (Part_map_test(map, p) && n++ == hindex)
            return p;
    return PART_DEF_MAXPART;
}

ULONG Part_get_map_nhosts(const ULONG* map) {
    SYS_ASSERT(map != NULL);
    return Part_map_test(map, 0) ? popcount_below(map, PART_DEF_MAXPART) : 0;
}

ULONG Part_get_lowest_partno(const ULONG* map) {
    SYS_ASSERT(map != NULL);
    for (ULONG w = 0; w < PART_DEF_MAPVECSZ; ++w)
        if (map[w])
            return w * 32 + static_cast<ULONG>(__builtin_ctz(map[w]));
    return PART_DEF_MAXPART;
}

ULONG Part_clear_lowest_partno(ULONG* map) {
    const ULONG p = Part_get_lowest_partno(map);
    if (p < PART_DEF_MAXPART)
        Part_map_clear(map, p);
    return p;
}

void Part_print_hostmap(const ULONG* map) {
    SYS_ASSERT(map != NULL);
    ULONG hi = 0;
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p)
        if (Part_map_test(map, p))
            Sys_trace_int("Part_print_hostmap: host_index %d partno = %d\n", static_cast<int>(hi++),
                          static_cast<int>(p));
}

ULONG Part_get_pred_host_index(ULONG index) {
    if (index == 0)
        return MTREE_MAX_HOSTS;
    if (index == MTREE_MAX_HOSTS)
        return 0;
    return Util_get_pred_index(index, MTREE_MAX_HOSTS);
}

ULONG Part_get_pred_host_mask(ULONG index) {
    return index == MTREE_MAX_HOSTS ? 0 : Util_get_pred_mask(index, MTREE_MAX_HOSTS);
}

ULONG Part_get_succ_host_mask(ULONG index, ULONG num_indexes) {
    return index == MTREE_MAX_HOSTS ? 0 : Util_get_succ_mask(index, num_indexes, MTREE_MAX_HOSTS);
}

ULONG Part_get_chunk_mask(PART_STATE* ppart) {
    return 0xFFFFFFFFu;
}

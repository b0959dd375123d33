// part_host: host descriptors and host information. Every host of the store has a descriptor whose record
// (PART_HINFO) carries its capacity and partition bitmaps; server management hands the partition layer each
// remote host's record, and the partition layer merges the host's master claims into its master map. This
// file also changes the master map for local partitions and makes this host the master of a partition.
#include "partition/part_int.h"
#include "util/util_hash.h"

namespace {

ULONG bucket_of(ULONG host) {
    return Hash_hash(host, host) % PART_NHASH;
}

PART_HDESCR* hdescr_of_hlink(LINK* l) {
    return reinterpret_cast<PART_HDESCR*>(reinterpret_cast<UCHAR*>(l) - offsetof(PART_HDESCR, hlink));
}

// Every master-map and claim entry that names a host descriptor is cleared; state lock held.
void forget_entries(PART_STATE* ppart, PART_HDESCR* phd) {
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        if (Part_mm_remote(Part_mm_get(ppart, p)) == phd)
            Part_mm_set(ppart, p, 0);
        if (ppart->claims[p] == phd)
            ppart->claims[p] = nullptr;
    }
}

void sub_totals(PART_STATE* ppart, const PART_HINFO* info) {
    SYS_ASSERT(ppart->totpart >= info->npart && ppart->totcap >= info->cur_cap);
    ppart->totpart -= info->npart;
    ppart->totcap -= info->cur_cap;
}

// The claims merge: a remote host's newer record applied to its descriptor.
void apply_record(PART_STATE* ppart, PART_HDESCR* phd, const PART_HINFO* pinfo) {
    if (!ppart->joined || phd == &ppart->lcl_hdescr)
        return;
    PART_HINFO nw = *pinfo;
    const char* hs = Sys_ipstr(phd->info.rem_host);
    Part_guard g(&ppart->slock);
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        const bool had = Part_map_test(phd->info.mast_list, p), has = Part_map_test(nw.mast_list, p);
        if (had == has)
            continue;
        const ULONGLONG e = Part_mm_get(ppart, p);
        if (!has) {
            if (Part_mm_remote(e) == phd) {
                PART_DTRACE("Update_hdescr: clear mast_list for partno %d for rem host %s\n",
                            static_cast<int>(p), hs);
                Part_mm_set(ppart, p, 0);
            } else if (Part_mm_local(e)) {
                ppart->lcl_chg = 1;
            }
            if (ppart->claims[p] == phd)
                ppart->claims[p] = nullptr;
        } else if (PART_HDESCR* q = Part_mm_remote(e)) {
            PART_DTRACE("Update_hdescr: set new rem mast list 2 for partno %d for rem host %s old %x\n",
                        static_cast<int>(p), hs, q->info.rem_host);
            Part_mm_set(ppart, p, Part_mm_of_remote(phd));
            Part_master_noted(ppart, p);
            ppart->claims[p] = phd;
            if (q != phd)
                Part_map_clear(q->info.mast_list, p);
        } else if (Part_mm_local(e)) {
            Part_map_clear(nw.mast_list, p);
            PART_DTRACE("Update_hdescr: set claim only for local partno %d for rem host %s\n",
                        static_cast<int>(p), hs);
            PART_HDESCR* prev = ppart->claims[p];
            ppart->claims[p] = phd;
            if (prev && prev != phd)
                Part_map_clear(prev->info.mast_list, p);
        } else {
            PART_DTRACE("Update_hdescr: set null mast list for partno %d for rem host %s\n",
                        static_cast<int>(p), hs);
            Part_mm_set(ppart, p, Part_mm_of_remote(phd));
            Part_master_noted(ppart, p);
            ppart->claims[p] = phd;
        }
    }
    ppart->totpart = ppart->totpart + nw.npart - phd->info.npart;
    ppart->totcap = ppart->totcap + nw.cur_cap - phd->info.cur_cap;
    phd->info = nw;
}

} // namespace

// ---- descriptors and the hash -------------------------------------------------------------------------

void Part_hdescr_init(PART_STATE* ppart, PART_HDESCR* phd) {
    if (phd->code != PART_HDESCR_CODE) {
        memset(phd, 0, sizeof *phd);
        Link_init(&phd->link);
        Link_init(&phd->hlink);
        Spinlock_init(&phd->slock, 605, nullptr);
        phd->code = PART_HDESCR_CODE;
        phd->info.code = PART_HINFO_CODE;
    }
    for (auto& c : phd->pconn)
        c = nullptr;
    phd->cleared = 0;
    const ULONG code = phd->info.code;
    memset(&phd->info, 0, sizeof phd->info);
    phd->info.code = code;
}

void Part_hash_enter(PART_STATE* ppart, PART_HDESCR* phd) {
    SYS_ASSERT(phd->info.rem_host != 0);
    Part_guard h(&ppart->hslock);
    QUEUE* b = &ppart->hhash[bucket_of(phd->info.rem_host)];
    for (LINK* l = Queue_front(b); l; l = Queue_next(b, l))
        SYS_ASSERT(hdescr_of_hlink(l)->info.rem_host != phd->info.rem_host);
    Queue_enq(b, &phd->hlink);
}

void Part_hash_remove(PART_STATE* ppart, PART_HDESCR* phd) {
    Part_guard h(&ppart->hslock);
    if (Link_inuse(&phd->hlink))
        Link_unlink(&phd->hlink);
}

PART_HDESCR* Part_hdescr_lookup(PART_STATE* ppart, ULONG host) {
    if (host == 0)
        return nullptr;
    Part_guard h(&ppart->hslock);
    QUEUE* b = &ppart->hhash[bucket_of(host)];
    for (LINK* l = Queue_front(b); l; l = Queue_next(b, l)) {
        PART_HDESCR* phd = hdescr_of_hlink(l);
        if (phd->info.rem_host == host)
            return phd;
    }
    return nullptr;
}

// ---- calls of server management -----------------------------------------------------------------------

void Part_get_lcl_hinfo(PART_STATE* ppart, PART_HINFO* phinfo, ULONG* movelist) {
    PART_CHECK_STATE(ppart);
    SYS_ASSERT(phinfo != NULL && movelist != NULL);
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        PART_PDESCR* ppd = Part_pdescr_lookup(ppart, p);
        if (!ppd || !ppd->pqd)
            continue;
        Part_guard d(&ppd->slock);
        if (ppd->partno == p && !ppd->master && ppd->pqd && Repl_quorum_master(ppd->pqd)) {
            PART_DTRACE("SYNC MASTER: Get info sets master for part %d; moving = %d\n", static_cast<int>(p),
                        ppd->moving);
            Part_become_master(ppart, ppd);
        }
    }
    Part_guard g(&ppart->slock);
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p)
        movelist[p] = ppart->move_host[p];
    *phinfo = ppart->lcl_hdescr.info;
}

int Part_get_hinfo(PART_STATE* ppart, PART_HDESCR* phd_hint, ULONG rem_host, PART_HINFO* phinfo) {
    PART_CHECK_STATE(ppart);
    SYS_ASSERT(rem_host != 0 && phinfo != NULL);
    PART_HDESCR* phd =
        phd_hint && phd_hint->info.rem_host == rem_host ? phd_hint : Part_hdescr_lookup(ppart, rem_host);
    if (!phd)
        return -1;
    Part_guard g(&ppart->slock);
    *phinfo = phd->info;
    return 1;
}

PART_HDESCR* Part_update_host(PART_STATE* ppart, PART_HDESCR* phd_hint, ULONG rem_host, ULONG int_port,
                              PART_HINFO* pinfo) {
    PART_CHECK_STATE(ppart);
    SYS_ASSERT(rem_host != 0 && int_port != 0 && pinfo != NULL);
    PART_DTRACE("Part_update_host: update h %x phd_hint %p\n", rem_host, static_cast<void*>(phd_hint));
    {
        Part_guard g(&ppart->slock);
        if (ppart->leaving)
            return phd_hint;
    }
    PART_HDESCR* phd = phd_hint;
    if (!phd || phd->info.rem_host != rem_host) {
        if (rem_host == ppart->host_id) {
            if (pinfo->rem_host == 0) {
                Part_guard g(&ppart->slock);
                *pinfo = ppart->lcl_hdescr.info;
            }
            return &ppart->lcl_hdescr;
        }
        {
            Part_guard g(&ppart->slock);
            LINK* l = Queue_deq(&ppart->free_hdescrq);
            if (!l) {
                auto* blk =
                    static_cast<PART_HDESCR*>(Sys_malloc(16 * sizeof(PART_HDESCR), PART_ORIGIN_HDESCR));
                SYS_ASSERT(blk != NULL);
                memset(blk, 0, 16 * sizeof(PART_HDESCR));
                for (int i = 0; i < 16; ++i) {
                    Part_hdescr_init(ppart, &blk[i]);
                    if (i > 0)
                        Queue_enq(&ppart->free_hdescrq, &blk[i].link);
                }
                l = &blk[0].link;
            }
            phd = reinterpret_cast<PART_HDESCR*>(l);
            SYS_ASSERT(phd->info.code == PART_HINFO_CODE);
            phd->info.rem_host = rem_host;
        }
        Part_hash_enter(ppart, phd);
        Part_guard g(&ppart->slock);
        ppart->nhdescr++;
        PART_DTRACE("Part_update_host: create new hdescr for h %s; phd %x\n", Sys_ipstr(rem_host),
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(phd)));
        phd->info.port = int_port;
        *pinfo = phd->info;
        Queue_enq(&ppart->hostq, &phd->link);
        return phd;
    }
    SYS_ASSERT(pinfo->rem_host == rem_host);
    if (phd != &ppart->lcl_hdescr) {
        apply_record(ppart, phd, pinfo);
        Part_wake_timer(ppart);
    }
    return phd;
}

void Part_update_load_data(PART_STATE* ppart, PART_HDESCR* phd, ULONG rem_host, PART_HINFO* pinfo) {
    PART_CHECK_STATE(ppart);
    PART_CHECK_HD(phd);
    SYS_ASSERT(rem_host != 0 && pinfo != NULL && pinfo->rem_host == rem_host);
    if (phd == &ppart->lcl_hdescr || phd->cleared)
        return;
    {
        // A descriptor the caller kept across a re-initialisation (or a removal) is free now, or another
        // host's: its record must not reach the totals, or the partitions counted for the store drift
        // from those held.
        Part_guard g(&ppart->slock);
        if (phd->info.rem_host != rem_host) {
            PART_TRACE(0, "Tr [par-uld 0] %s %x\n", Sys_ipstr(rem_host), phd->info.rem_host);
            return;
        }
    }
    apply_record(ppart, phd, pinfo);
    Part_wake_timer(ppart);
}

void Part_remove_host(PART_STATE* ppart, PART_HDESCR* phd, ULONG rem_host, UCHAR is_leaver) {
    PART_CHECK_STATE(ppart);
    PART_CHECK_HD(phd);
    SYS_ASSERT(rem_host != 0);
    if (rem_host != phd->info.rem_host) {
        SYS_ASSERT(Part_hdescr_lookup(ppart, rem_host) == nullptr);
        return;
    }
    PART_DTRACE("Part_remove_host: remove h %s is_leaver %d phd %p\n", Sys_ipstr(rem_host), is_leaver,
                static_cast<void*>(phd));
    if (phd == &ppart->lcl_hdescr) {
        Part_guard g(&ppart->slock);
        ppart->joined = 0;
        ppart->leaving = 0;
        return;
    }
    Part_hash_remove(ppart, phd);
    {
        Part_guard g(&ppart->slock);
        forget_entries(ppart, phd);
        sub_totals(ppart, &phd->info);
        if (Link_inuse(&phd->link))
            Link_unlink(&phd->link);
        SYS_ASSERT(ppart->nhdescr > 1);
        ppart->nhdescr--;
    }
    {
        Part_guard h(&phd->slock);
        Part_hdescr_init(ppart, phd);
    }
    Part_guard g(&ppart->slock);
    Queue_enq(&ppart->free_hdescrq, &phd->link);
}

void Part_clear_host(PART_STATE* ppart, PART_HDESCR* phd, ULONG rem_host) {
    PART_CHECK_STATE(ppart);
    PART_CHECK_HD(phd);
    if (rem_host != phd->info.rem_host) {
        PART_TRACE(0, "Tr [par ch] %x\n", rem_host);
        SYS_ASSERT(Part_hdescr_lookup(ppart, rem_host) == nullptr);
        return;
    }
    PART_DTRACE("Part_clear_host: clear h %s\n", Sys_ipstr(rem_host));
    Part_guard g(&ppart->slock);
    memset(phd->info.part_map, 0, sizeof phd->info.part_map);
    memset(phd->info.mast_list, 0, sizeof phd->info.mast_list);
    memset(phd->info.moving_map, 0, sizeof phd->info.moving_map);
    phd->cleared = 1;
    forget_entries(ppart, phd);
    sub_totals(ppart, &phd->info);
    phd->info.npart = 0;
    phd->info.cur_cap = 0;
}

void Part_free_hdescr(PART_STATE* ppart, PART_HDESCR* phd) {
    PART_CHECK_STATE(ppart);
    PART_CHECK_HD(phd);
    SYS_ASSERT(phd->info.code == PART_HINFO_CODE && phd != &ppart->lcl_hdescr);
    PART_DTRACE("Part_free_hdescr: REMOVE phd %x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(phd)));
    Part_hash_remove(ppart, phd);
    {
        Part_guard g(&ppart->slock);
        forget_entries(ppart, phd);
    }
    {
        Part_guard h(&phd->slock);
        Part_guard g(&ppart->slock);
        if (Link_inuse(&phd->link))
            Link_unlink(&phd->link);
        Part_hdescr_init(ppart, phd);
    }
    Part_guard g(&ppart->slock);
    SYS_ASSERT(ppart->nhdescr > 1);
    ppart->nhdescr--;
    Queue_enq(&ppart->free_hdescrq, &phd->link);
}

// ---- local master-map changes and mastership ----------------------------------------------------------

void Part_update_mastmap(PART_STATE* ppart, PART_PDESCR* ppd, bool add, ULONG move_to, PART_HDESCR* to_hd) {
    const ULONG p = ppd->partno;
    SYS_ASSERT(p < PART_DEF_MAXPART);
    PART_DTRACE("Part_update_mastmap: start for partno %d add %d\n", static_cast<int>(p), add ? 1 : 0);
    Part_guard d(&ppd->slock);
    Part_guard g(&ppart->slock);
    PART_HINFO* li = &ppart->lcl_hdescr.info;
    if (add) {
        PART_DTRACE("Update_mastmap: set local mast list for partno %d\n", static_cast<int>(p));
        Part_map_set(li->mast_list, p);
        Part_clear_move(ppart, p);
        const ULONGLONG prev = Part_mm_get(ppart, p);
        Part_mm_set(ppart, p, Part_mm_of_local(ppd));
        Part_master_noted(ppart, p);
        ppd->in_mastmap = 1;
        if (PART_HDESCR* q = Part_mm_remote(prev))
            Part_map_clear(q->info.mast_list, p);
    } else {
        SYS_ASSERT(move_to != 0);
        Part_map_clear(li->mast_list, p);
        Part_map_set(li->moving_map, p);
        ppart->move_host[p] = move_to;
        if (Part_mm_local(Part_mm_get(ppart, p)) == ppd) {
            Part_mm_set(ppart, p, 0);
            ppd->in_mastmap = 0;
            if (to_hd && to_hd->code == PART_HDESCR_CODE && to_hd->info.rem_host == move_to &&
                !to_hd->cleared) {
                // Requests go to the move's target at once: it keeps those that come before it took over
                // (Part_keep_early) rather than leaving them without a master until its claim arrives.
                if (PART_HDESCR* c = ppart->claims[p]; c && c != to_hd)
                    Part_map_clear(c->info.mast_list, p);
                Part_mm_set(ppart, p, Part_mm_of_remote(to_hd));
                Part_master_noted(ppart, p);
            } else if (PART_HDESCR* c = ppart->claims[p]) {
                PART_CHECK_HD(c);
                PART_DTRACE("Update_mastmap: remove lcl & temp set mast list for partno %d for rem host %s\n",
                            static_cast<int>(p), Sys_ipstr(c->info.rem_host));
                Part_map_clear(c->info.mast_list, p);
                Part_mm_set(ppart, p, Part_mm_of_remote(c));
            }
        }
    }
    ppart->lcl_chg = 1;
}

void Part_become_master(PART_STATE* ppart, PART_PDESCR* ppd) {
    if (ppd->master)
        return;
    SYS_ASSERT(!ppd->ready);
    ppd->master = 1;
    ppd->not_rdy_ct = 0;
    {
        Part_guard g(&ppart->slock);
        Part_mark_held(ppart, ppd->partno, ppd);
        Part_count_master(ppart, +1);
        // A partition that arrives after this host's rebalance pass ended (a move started under an earlier
        // plan, finished under the current one) may be planned for another host: the pass runs again to
        // send it there, or it would stay here for good and the store's balancing would never complete.
        const ULONG target = ppart->targhost[ppd->partno];
        if (ppart->joined && target != 0 && target != ppart->host_id)
            ppart->rebal_actv = 1;
    }
    Part_update_mastmap(ppart, ppd, true, 0);
    const ULONG p = ppd->partno;
    PART_USER_HDR* early[PART_MAX_EARLY];
    const ULONG nearly = Part_take_early(ppart, ppd, early);
    Part_unlock(&ppd->slock);
    {
        Part_guard g(&ppart->slock);
        USHORT& fe = ppart->lcl_hdescr.info.flush_epoch;
        fe = static_cast<USHORT>(fe == 0xFFFF ? 1 : fe + 1);
    }
    Part_wake_timer(ppart);
    Part_raise(ppart, ppd, PART_EVT_MASTER, p, 0, nullptr, 0);
    // Requests sent here as to the new master before this host took over queue up now, in arrival order.
    Part_run_early(ppart, ppd, early, nearly);
    Part_lock(&ppd->slock);
}

PROT_CONN* Part_host_conn(PART_STATE* ppart, PART_HDESCR* phd, ULONG partno) {
    const ULONG c = part_cslot_map[partno];
    SYS_ASSERT(c < PROT_DEF_NUM_CSLOTS);
    Part_guard h(&phd->slock);
    const ULONG host = phd->info.rem_host, port = phd->info.port;
    if (host == 0)
        return nullptr;
    if (!phd->pconn[c])
        phd->pconn[c] = Prot_setup_cslot_conn(ppart->pprot, host, port, c, nullptr);
    if (phd->pconn[c])
        return phd->pconn[c];
    if (!phd->pconn[0])
        phd->pconn[0] = Prot_setup_conn(ppart->pprot, host, port, nullptr);
    return phd->pconn[0];
}

// mtree_commit: the one place where the agreed host list changes. A commit fixes this host's list index, its
// predecessor and successors in the binomial tree, carries over the tree connections of hosts that keep
// their roles, closes the others and resets the successors' heartbeat state. A root commits the lists it
// decides under a new, strictly increasing membership id; Cleanup_hlist returns the tree to idle.
#include "peer/mtree.h"

#include "util/util.h"

#include <cstring>

#include <ctime>

#define MTREE_TRACE(level, ...)                                                                              \
    do {                                                                                                     \
        if (sys_trace_level >= (level))                                                                      \
            Sys_trace_int(__VA_ARGS__);                                                                      \
    } while (0)

namespace {

ULONG old_host_at(const MTREE_STATE* ptree, ULONG index) {
    return index < ptree->nhosts ? ptree->mast_hlist[index].host_id : 0;
}

} // namespace

int Mtree_commit(MTREE_STATE* ptree, ULONG epoch, const MTREE_HOST_ENTRY* hlist, ULONG count) {
    SYS_ASSERT(ptree != NULL && ptree->code == MTREE_STATE_CODE);
    SYS_ASSERT(epoch != 0 && count >= 1 && count <= MTREE_MAX_HOSTS && hlist != NULL);
    Sys_spin_guard g(&ptree->state_lock);

    // 1-2: the new local index and the user-message sequence numbers carried over from the old list.
    MTREE_HOST_ENTRY nl[MTREE_MAX_HOSTS];
    ULONG local = MTREE_NULL_HINDEX;
    for (ULONG i = 0; i < count; ++i) {
        nl[i] = hlist[i];
        if (local == MTREE_NULL_HINDEX && nl[i].host_id == ptree->host_id) {
            local = i;
            continue;
        }
        ULONG seq = MTREE_INIT_SEQNO;
        if (i < ptree->nhosts && ptree->mast_hlist[i].host_id == nl[i].host_id) {
            seq = ptree->mast_hlist[i].last_seqno;
        } else {
            for (ULONG k = 0; k < ptree->nhosts; ++k) {
                if (ptree->mast_hlist[k].host_id == nl[i].host_id) {
                    seq = ptree->mast_hlist[k].last_seqno;
                    break;
                }
            }
        }
        nl[i].last_seqno = seq;
    }
    if (local == MTREE_NULL_HINDEX) {
        MTREE_TRACE(0, "Tr [mtr-com 0]\n");
        return -1;
    }
    MTREE_TRACE(5, "commit (%d hosts) local hindex %d is %s\n", static_cast<int>(count),
                static_cast<int>(local), Sys_ipstr(ptree->host_id));

    // 3: a list of the current root that is not newer is stale.
    MTREE_TRACE(5, "New epoch for commit: %x tree %x\n", epoch, ptree->epoch);
    if (ptree->nhosts > 0 && nl[0].host_id == ptree->mast_hlist[0].host_id && ptree->epoch >= epoch) {
        MTREE_TRACE(0, "Tr [mtr-com 1] %x %d %d\n", epoch, static_cast<int>(count),
                    static_cast<int>(ptree->nhosts));
        return -1;
    }

    // 4: tree links of the new index.
    ULONG succ_list[MTREE_MAX_HOSTS];
    ULONG nsucc = Util_get_succ_list(local, count, MTREE_MAX_HOSTS, succ_list);
    SYS_ASSERT(nsucc <= MTREE_MAX_SUCC);
    ULONG pred = local == 0 ? MTREE_NULL_HINDEX : Util_get_pred_index(local, count);
    ULONG new_pred_host = pred == MTREE_NULL_HINDEX ? 0 : nl[pred].host_id;
    MTREE_TRACE(5, "Pred host = %s; pred hindex = %d\n", Sys_ipstr(new_pred_host), static_cast<int>(pred));

    // 5: connections of hosts that keep their roles are carried over (only while connected).
    COMM_HDL old_pred_hdl = ptree->pred_hdl;
    COMM_HDL old_root_hdl = ptree->root_hdl;
    ULONG old_pred_host =
        ptree->pred_hindex == MTREE_NULL_HINDEX ? 0 : old_host_at(ptree, ptree->pred_hindex);
    ULONG old_root_host = old_host_at(ptree, 0);
    COMM_HDL old_succ_hdl[MTREE_MAX_SUCC], old_succ_mhdl[MTREE_MAX_SUCC];
    ULONG old_succ_host[MTREE_MAX_SUCC];
    const ULONG old_nsucc = ptree->nsucc;
    for (ULONG i = 0; i < old_nsucc; ++i) {
        old_succ_hdl[i] = ptree->succ[i].succ_hdl;
        old_succ_mhdl[i] = ptree->succ[i].succ_mhdl;
        old_succ_host[i] = ptree->succ[i].succ_hindex == MTREE_FREE_SUCC
                               ? 0
                               : old_host_at(ptree, ptree->succ[i].succ_hindex);
    }
    const bool connected = ptree->state == MTREE_CONNECTED;
    COMM_HDL new_pred_hdl = 0, new_root_hdl = 0;
    COMM_HDL new_succ_hdl[MTREE_MAX_SUCC] = {}, new_succ_mhdl[MTREE_MAX_SUCC] = {};
    if (connected) {
        if (old_pred_host && old_pred_host != ptree->host_id && old_pred_host == new_pred_host &&
            old_pred_hdl) {
            new_pred_hdl = old_pred_hdl;
            old_pred_hdl = 0;
            MTREE_TRACE(5, "Commit: new pred was prev pred; hdl = %d\n", static_cast<int>(new_pred_hdl));
        } else if (new_pred_host) {
            for (ULONG i = 0; i < old_nsucc; ++i) {
                if (old_succ_host[i] == new_pred_host && old_succ_hdl[i]) {
                    new_pred_hdl = old_succ_hdl[i];
                    old_succ_hdl[i] = 0;
                    MTREE_TRACE(5, "Commit: pred h %s was succ %d; hdl = %d\n", Sys_ipstr(new_pred_host),
                                static_cast<int>(i), static_cast<int>(new_pred_hdl));
                    break;
                }
            }
        }
        if (old_root_hdl && old_root_host == nl[0].host_id) {
            new_root_hdl = old_root_hdl;
            old_root_hdl = 0;
            MTREE_TRACE(5, "Commit: new root host is unchanged (%s); hdl = %d\n", Sys_ipstr(nl[0].host_id),
                        static_cast<int>(new_root_hdl));
        }
        for (ULONG j = 0; j < nsucc; ++j) {
            ULONG h = nl[succ_list[j]].host_id;
            MTREE_TRACE(5, "Succ host %d is %s\n", static_cast<int>(j), Sys_ipstr(h));
            if (h == old_pred_host && old_pred_hdl) {
                new_succ_hdl[j] = old_pred_hdl;
                old_pred_hdl = 0;
                MTREE_TRACE(5, "Commit: new succ h %s (%d) was pred; hdl = %d\n", Sys_ipstr(h),
                            static_cast<int>(j), static_cast<int>(new_succ_hdl[j]));
            }
            for (ULONG i = 0; i < old_nsucc; ++i) {
                if (old_succ_host[i] != h)
                    continue;
                if (!new_succ_hdl[j] && old_succ_hdl[i]) {
                    new_succ_hdl[j] = old_succ_hdl[i];
                    old_succ_hdl[i] = 0;
                    MTREE_TRACE(5, "Commit: new succ h %s (%d) was prev succ %d; hdl = %d\n", Sys_ipstr(h),
                                static_cast<int>(j), static_cast<int>(i), static_cast<int>(new_succ_hdl[j]));
                }
                if (old_succ_mhdl[i]) {
                    new_succ_mhdl[j] = old_succ_mhdl[i];
                    old_succ_mhdl[i] = 0;
                    MTREE_TRACE(5, "Commit: new succ h %s (%d) was prev succ %d; mhdl = %d\n", Sys_ipstr(h),
                                static_cast<int>(j), static_cast<int>(i), static_cast<int>(new_succ_mhdl[j]));
                }
                break;
            }
        }
    }

    // 6: every connection not carried over is closed.
    if (old_pred_hdl) {
        MTREE_TRACE(5, "Commit: close pred hdl %d\n", static_cast<int>(old_pred_hdl));
        Comm_close(ptree->pcomm, old_pred_hdl);
    }
    if (old_root_hdl) {
        MTREE_TRACE(5, "Commit: close root hdl %d\n", static_cast<int>(old_root_hdl));
        Comm_close(ptree->pcomm, old_root_hdl);
    }
    for (ULONG i = 0; i < old_nsucc; ++i) {
        if (old_succ_hdl[i]) {
            MTREE_TRACE(5, "Commit: close succ hdl (%d) %d\n", static_cast<int>(i),
                        static_cast<int>(old_succ_hdl[i]));
            Comm_close(ptree->pcomm, old_succ_hdl[i]);
        }
        if (old_succ_mhdl[i]) {
            MTREE_TRACE(5, "Commit: close succ mhdl (%d) %d\n", static_cast<int>(i),
                        static_cast<int>(old_succ_mhdl[i]));
            Comm_close(ptree->pcomm, old_succ_mhdl[i]);
        }
    }

    // 7: install.
    ptree->nhosts = count;
    ptree->epoch = epoch;
    for (ULONG i = 0; i < count; ++i)
        ptree->mast_hlist[i] = nl[i];
    ptree->is_root = local == 0 ? 1 : 0;
    ptree->local_hindex = local;
    ptree->pred_hindex = pred;
    ptree->pred_search_hindex = 0;
    ptree->pred_heard = 0;
    ptree->pred_missing = 0;
    ptree->pred_nmissing = 0;
    ptree->pred_hdl = new_pred_hdl;
    ptree->root_hdl = new_root_hdl;
    MTREE_TRACE(5, "Commit: pred host is %s; hdl = %d; # succ is %d; root hdl = %d\n",
                Sys_ipstr(new_pred_host), static_cast<int>(new_pred_hdl), static_cast<int>(nsucc),
                static_cast<int>(new_root_hdl));
    ptree->stable = count == 1 ? 1 : 0;
    ptree->nsucc = nsucc;
    ptree->ntree_succ = nsucc;
    for (ULONG j = 0; j < MTREE_MAX_SUCC; ++j) {
        MTREE_SUCC& s = ptree->succ[j];
        s.succ_hindex = j < nsucc ? succ_list[j] : MTREE_FREE_SUCC;
        s.succ_tick = 0;
        s.succ_tick_limit = 1;
        s.succ_ontime = 0;
        s.succ_nmissing = 0;
        s.succ_heard = s.succ_has_stat = s.succ_stable = s.succ_missing = 0;
        s.succ_hdl = j < nsucc ? new_succ_hdl[j] : 0;
        s.succ_mhdl = j < nsucc ? new_succ_mhdl[j] : 0;
        memset(&s.succ_tstat, 0, sizeof s.succ_tstat);
    }
    Mtree_publish_peers(ptree);
    return 1;
}

void Mtree_create_new_membership(MTREE_STATE* ptree, const MTREE_HOST_ENTRY* hlist, ULONG count) {
    SYS_ASSERT(ptree != NULL && ptree->code == MTREE_STATE_CODE);
    SYS_ASSERT(count >= 1 && count <= MTREE_MAX_HOSTS);
    ULONG epoch = static_cast<ULONG>(time(nullptr));
    Sys_spin_guard g(&ptree->state_lock);
    if (static_cast<ULONG>(ptree->id & 0xFFFFFFFFu) == ptree->host_id && ptree->epoch >= epoch)
        epoch = ptree->epoch + 1;
    MTREE_TRACE(5, "Mtree_create_new_membership: epoch %x host id %s nhosts %d\n", epoch,
                Sys_ipstr(ptree->host_id), static_cast<int>(count));
    int r = Mtree_commit(ptree, epoch, hlist, count);
    SYS_ASSERT(r == 1);
    SYS_ASSERT(ptree->is_root && ptree->local_hindex == 0);
    ptree->prev_id = ptree->id;
    ptree->id = (static_cast<ULONGLONG>(epoch) << 32) | ptree->host_id;
    MTREE_TRACE(0, "Tr [mtr-cng 0] %llx %d\n", static_cast<unsigned long long>(ptree->id),
                static_cast<int>(count));
    if (count == 1)
        ptree->last_agmt_id = ptree->id;
}

void Cleanup_hlist(MTREE_STATE* ptree) {
    SYS_ASSERT(ptree != NULL && ptree->code == MTREE_STATE_CODE);
    Sys_spin_guard g(&ptree->state_lock);
    if (ptree->root_hdl) {
        MTREE_TRACE(5, "Cleanup_hlist: close root hdl %d\n", static_cast<int>(ptree->root_hdl));
        Comm_close(ptree->pcomm, ptree->root_hdl);
        ptree->root_hdl = 0;
    }
    if (ptree->pred_hdl) {
        MTREE_TRACE(5, "Cleanup_hlist: close pred hdl %d\n", static_cast<int>(ptree->pred_hdl));
        Comm_close(ptree->pcomm, ptree->pred_hdl);
        ptree->pred_hdl = 0;
    }
    for (ULONG i = 0; i < ptree->nsucc; ++i) {
        MTREE_SUCC& s = ptree->succ[i];
        if (s.succ_hdl) {
            MTREE_TRACE(5, "Cleanup_hlist: close succ hdl (%d) %d\n", static_cast<int>(i),
                        static_cast<int>(s.succ_hdl));
            Comm_close(ptree->pcomm, s.succ_hdl);
            s.succ_hdl = 0;
        }
        if (s.succ_mhdl) {
            MTREE_TRACE(5, "Cleanup_hlist: close succ mhdl (%d) %d\n", static_cast<int>(i),
                        static_cast<int>(s.succ_mhdl));
            Comm_close(ptree->pcomm, s.succ_mhdl);
            s.succ_mhdl = 0;
        }
        s.succ_hindex = MTREE_FREE_SUCC;
    }
    ptree->is_root = 0;
    ptree->state = MTREE_IDLE;
    ptree->local_hindex = MTREE_NULL_HINDEX;
    ptree->nhosts = 0;
    ptree->nsucc = 0;
    ptree->ntree_succ = 0;
    ptree->pred_hindex = MTREE_NULL_HINDEX;
    ptree->id = 0;
    ptree->prev_id = 0;
    Mtree_publish_peers(ptree);
}

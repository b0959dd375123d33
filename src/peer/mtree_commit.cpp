// mtree_commit: the one place where the agreed host list changes. A commit fixes this host's list index, its
// predecessor and successors in the binomial tree, carries over the tree connections of hosts that keep
// their roles, closes the others and resets the successors' heartbeat state. A root commits the lists it
// decides under a new, strictly increasing membership id and announces them (agreement down the tree, event
// 5 here); a member commits the agreement it receives and forwards it. Cleanup_hlist returns the tree to
// idle.
#include "peer/mtree_int.h"

#include "util/util.h"

#include <cstring>
#include <vector>

namespace {

ULONG old_host_at(const MTREE_STATE* ptree, ULONG index) {
    return index < ptree->nhosts ? ptree->mast_hlist[index].host_id : 0;
}

// Steps 1-2: copies the new list into nl, carrying over the user-message sequence numbers of the old list.
// A host listed with another run of its daemon (another epoch16, both known) starts over: its numbers begin
// anew. Returns the local host's index, MTREE_NULL_HINDEX when the list does not hold it.
ULONG carry_seqnos(const MTREE_STATE* ptree, const MTREE_HOST_ENTRY* hlist, ULONG count,
                   MTREE_HOST_ENTRY* nl) {
    ULONG local = MTREE_NULL_HINDEX;
    for (ULONG i = 0; i < count; ++i) {
        nl[i] = hlist[i];
        if (local == MTREE_NULL_HINDEX && nl[i].host_id == ptree->host_id) {
            local = i;
            continue;
        }
        const MTREE_HOST_ENTRY* old = nullptr;
        if (i < ptree->nhosts && ptree->mast_hlist[i].host_id == nl[i].host_id) {
            old = &ptree->mast_hlist[i];
        } else {
            for (ULONG k = 0; k < ptree->nhosts && old == nullptr; ++k)
                if (ptree->mast_hlist[k].host_id == nl[i].host_id)
                    old = &ptree->mast_hlist[k];
        }
        const bool same_run =
            old != nullptr && (old->epoch16 == nl[i].epoch16 || old->epoch16 == 0 || nl[i].epoch16 == 0);
        nl[i].last_seqno = same_run ? old->last_seqno : MTREE_INIT_SEQNO;
    }
    return local;
}

// The tree connections of a commit: those of the old list (a handle moved to a new role is zeroed here,
// so that what is left is closed) and those of the new list.
struct Commit_hdls {
    COMM_HDL old_pred_hdl, old_root_hdl;
    ULONG old_pred_host, old_root_host;
    COMM_HDL old_succ_hdl[MTREE_MAX_SUCC], old_succ_mhdl[MTREE_MAX_SUCC];
    ULONG old_succ_host[MTREE_MAX_SUCC];
    ULONG old_nsucc;
    COMM_HDL new_pred_hdl = 0, new_root_hdl = 0;
    COMM_HDL new_succ_hdl[MTREE_MAX_SUCC] = {}, new_succ_mhdl[MTREE_MAX_SUCC] = {};
};

void take_old_hdls(const MTREE_STATE* ptree, Commit_hdls* x) {
    x->old_pred_hdl = ptree->pred_hdl;
    x->old_root_hdl = ptree->root_hdl;
    x->old_pred_host = ptree->pred_hindex == MTREE_NULL_HINDEX ? 0 : old_host_at(ptree, ptree->pred_hindex);
    x->old_root_host = old_host_at(ptree, 0);
    x->old_nsucc = ptree->nsucc;
    for (ULONG i = 0; i < x->old_nsucc; ++i) {
        x->old_succ_hdl[i] = ptree->succ[i].succ_hdl;
        x->old_succ_mhdl[i] = ptree->succ[i].succ_mhdl;
        x->old_succ_host[i] = ptree->succ[i].succ_hindex == MTREE_FREE_SUCC
                                  ? 0
                                  : old_host_at(ptree, ptree->succ[i].succ_hindex);
    }
}

// The new predecessor's connection: the old predecessor's when it stays, else an old successor's.
// The new root's: the old root's when the root is unchanged.
void carry_pred_and_root(const MTREE_STATE* ptree, ULONG new_pred_host, ULONG new_root_host, Commit_hdls* x) {
    if (x->old_pred_host && x->old_pred_host != ptree->host_id && x->old_pred_host == new_pred_host &&
        x->old_pred_hdl) {
        x->new_pred_hdl = x->old_pred_hdl;
        x->old_pred_hdl = 0;
        MTREE_TRACE(5, "Commit: new pred was prev pred; hdl = %d\n", static_cast<int>(x->new_pred_hdl));
    } else if (new_pred_host) {
        for (ULONG i = 0; i < x->old_nsucc; ++i) {
            if (x->old_succ_host[i] == new_pred_host && x->old_succ_hdl[i]) {
                x->new_pred_hdl = x->old_succ_hdl[i];
                x->old_succ_hdl[i] = 0;
                MTREE_TRACE(5, "Commit: pred h %s was succ %d; hdl = %d\n", Sys_ipstr(new_pred_host),
                            static_cast<int>(i), static_cast<int>(x->new_pred_hdl));
                break;
            }
        }
    }
    if (x->old_root_hdl && x->old_root_host == new_root_host) {
        x->new_root_hdl = x->old_root_hdl;
        x->old_root_hdl = 0;
        MTREE_TRACE(5, "Commit: new root host is unchanged (%s); hdl = %d\n", Sys_ipstr(new_root_host),
                    static_cast<int>(x->new_root_hdl));
    }
}

// Each new successor's connections: the old predecessor's or an old successor's of the same host.
void carry_succs(const MTREE_HOST_ENTRY* nl, const ULONG* succ_list, ULONG nsucc, Commit_hdls* x) {
    for (ULONG j = 0; j < nsucc; ++j) {
        ULONG h = nl[succ_list[j]].host_id;
        MTREE_TRACE(5, "Succ host %d is %s\n", static_cast<int>(j), Sys_ipstr(h));
        if (h == x->old_pred_host && x->old_pred_hdl) {
            x->new_succ_hdl[j] = x->old_pred_hdl;
            x->old_pred_hdl = 0;
            MTREE_TRACE(5, "Commit: new succ h %s (%d) was pred; hdl = %d\n", Sys_ipstr(h),
                        static_cast<int>(j), static_cast<int>(x->new_succ_hdl[j]));
        }
        for (ULONG i = 0; i < x->old_nsucc; ++i) {
            if (x->old_succ_host[i] != h)
                continue;
            if (!x->new_succ_hdl[j] && x->old_succ_hdl[i]) {
                x->new_succ_hdl[j] = x->old_succ_hdl[i];
                x->old_succ_hdl[i] = 0;
                MTREE_TRACE(5, "Commit: new succ h %s (%d) was prev succ %d; hdl = %d\n", Sys_ipstr(h),
                            static_cast<int>(j), static_cast<int>(i), static_cast<int>(x->new_succ_hdl[j]));
            }
            if (x->old_succ_mhdl[i]) {
                x->new_succ_mhdl[j] = x->old_succ_mhdl[i];
                x->old_succ_mhdl[i] = 0;
                MTREE_TRACE(5, "Commit: new succ h %s (%d) was prev succ %d; mhdl = %d\n", Sys_ipstr(h),
                            static_cast<int>(j), static_cast<int>(i), static_cast<int>(x->new_succ_mhdl[j]));
            }
            break;
        }
    }
}

// Step 6: every connection not carried over is closed.
void close_left_hdls(MTREE_STATE* ptree, const Commit_hdls& x) {
    if (x.old_pred_hdl) {
        MTREE_TRACE(5, "Commit: close pred hdl %d\n", static_cast<int>(x.old_pred_hdl));
        Comm_close(ptree->pcomm, x.old_pred_hdl);
    }
    if (x.old_root_hdl) {
        MTREE_TRACE(5, "Commit: close root hdl %d\n", static_cast<int>(x.old_root_hdl));
        Comm_close(ptree->pcomm, x.old_root_hdl);
    }
    for (ULONG i = 0; i < x.old_nsucc; ++i) {
        if (x.old_succ_hdl[i]) {
            MTREE_TRACE(5, "Commit: close succ hdl (%d) %d\n", static_cast<int>(i),
                        static_cast<int>(x.old_succ_hdl[i]));
            Comm_close(ptree->pcomm, x.old_succ_hdl[i]);
        }
        if (x.old_succ_mhdl[i]) {
            MTREE_TRACE(5, "Commit: close succ mhdl (%d) %d\n", static_cast<int>(i),
                        static_cast<int>(x.old_succ_mhdl[i]));
            Comm_close(ptree->pcomm, x.old_succ_mhdl[i]);
        }
    }
}

// Step 7: the new list, this host's place in the tree and its successors' fresh heartbeat state.
void install(MTREE_STATE* ptree, ULONG epoch, const MTREE_HOST_ENTRY* nl, ULONG count, ULONG local,
             ULONG pred, const ULONG* succ_list, ULONG nsucc, const Commit_hdls& x) {
    Mtree_note_departed(ptree, nl, count);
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
    ptree->pred_hdl = x.new_pred_hdl;
    ptree->root_hdl = x.new_root_hdl;
    MTREE_TRACE(5, "Commit: pred host is %s; hdl = %d; # succ is %d; root hdl = %d\n",
                Sys_ipstr(pred == MTREE_NULL_HINDEX ? 0 : nl[pred].host_id), static_cast<int>(x.new_pred_hdl),
                static_cast<int>(nsucc), static_cast<int>(x.new_root_hdl));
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
        s.succ_hdl = j < nsucc ? x.new_succ_hdl[j] : 0;
        s.succ_mhdl = j < nsucc ? x.new_succ_mhdl[j] : 0;
        s.succ_rhdl = 0;
        s.succ_rlost = 0;
        memset(&s.succ_tstat, 0, sizeof s.succ_tstat);
    }
}

} // namespace

int Mtree_commit(MTREE_STATE* ptree, ULONG epoch, const MTREE_HOST_ENTRY* hlist, ULONG count) {
    SYS_ASSERT(ptree != NULL && ptree->code == MTREE_STATE_CODE);
    SYS_ASSERT(epoch != 0 && count >= 1 && count <= MTREE_MAX_HOSTS && hlist != NULL);
    Sys_spin_guard g(&ptree->state_lock);

    MTREE_HOST_ENTRY nl[MTREE_MAX_HOSTS];
    const ULONG local = carry_seqnos(ptree, hlist, count, nl);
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
    Commit_hdls x;
    take_old_hdls(ptree, &x);
    if (ptree->state == MTREE_CONNECTED) {
        carry_pred_and_root(ptree, new_pred_host, nl[0].host_id, &x);
        carry_succs(nl, succ_list, nsucc, &x);
    }
    close_left_hdls(ptree, x);
    install(ptree, epoch, nl, count, local, pred, succ_list, nsucc, x);
    Mtree_publish_peers(ptree);
    return 1;
}

ULONG Mtree_next_epoch(MTREE_STATE* ptree) {
    // Ids of one membership history rise strictly, whichever host becomes root: the new epoch is past the
    // current one even when the clock stands still, runs back or a new root takes over within a second.
    ULONG epoch = Mtree_clock();
    if (ptree->epoch >= epoch)
        epoch = ptree->epoch + 1;
    return epoch;
}

void Mtree_create_new_membership(MTREE_STATE* ptree, const MTREE_HOST_ENTRY* hlist, ULONG count) {
    SYS_ASSERT(ptree != NULL && ptree->code == MTREE_STATE_CODE);
    SYS_ASSERT(count >= 1 && count <= MTREE_MAX_HOSTS);
    Sys_spin_guard g(&ptree->state_lock);
    const ULONG epoch = Mtree_next_epoch(ptree);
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

// ---- announcing and receiving agreements -----------------------------------------------------------------

namespace {

// The current list and id, taken under state_lock.
struct Snapshot {
    std::vector<MTREE_HOST_ENTRY> list;
    ULONGLONG id = 0, prev_id = 0;
    ULONG epoch = 0;
};

Snapshot current(MTREE_STATE* ptree) {
    Snapshot sn;
    Sys_spin_guard g(&ptree->state_lock);
    sn.list.assign(ptree->mast_hlist, ptree->mast_hlist + ptree->nhosts);
    sn.id = ptree->id;
    sn.prev_id = ptree->prev_id;
    sn.epoch = ptree->epoch;
    return sn;
}

void deliver(MTREE_STATE* ptree, Snapshot& sn) {
    ULONGLONG id = sn.id;
    ULONG idlen = sizeof id;
    ptree->user_cb_funcp(ptree->user_data, MTREE_CB_AGMT, sn.list.data(),
                         static_cast<ULONG>(sn.list.size() * sizeof(MTREE_HOST_ENTRY)), &id, &idlen);
}

} // namespace

void Mtree_deliver_agreement(MTREE_STATE* ptree) {
    Snapshot sn = current(ptree);
    deliver(ptree, sn);
}

void Mtree_announce(MTREE_STATE* ptree, const char* failtrace) {
    Snapshot sn = current(ptree);
    if (sn.list.size() >= 2) {
        MTREE_MSGHDR h;
        Mtree_init_hdr(ptree, &h, MTREE_MSG_AGMT,
                       static_cast<ULONG>(sn.list.size() * sizeof(MTREE_HOST_ENTRY)));
        h.reserved0 = 0;
        h.word16 = 1; // entries carry epoch16
        h.param = static_cast<LONG>(sn.epoch);
        h.param2 = ptree->host_id;
        h.word36 = static_cast<ULONG>(sn.prev_id >> 32);
        h.word40 = static_cast<ULONG>(sn.prev_id);
        int err = 0;
        if (Mtree_queue_mcast(ptree, sn.id, &h, sn.list.data(), 1, &err) != 1)
            MTREE_TRACE(5, failtrace, err);
    }
    deliver(ptree, sn);
}

namespace {

// Step 3 of a received agreement: entries without epoch16 get 0 (this host's own entry its own run);
// otherwise this host's entry must name this run. False when the agreement is about an earlier run.
bool run_check(MTREE_STATE* ptree, const MTREE_MSGHDR* phdr, std::vector<MTREE_HOST_ENTRY>& l) {
    const USHORT own = ptree->local_entry.epoch16;
    if (phdr->word16 == 0) {
        MTREE_TRACE(0, "Tr [mtr-rcv 10c]\n");
        for (auto& e : l)
            e.epoch16 = e.host_id == ptree->host_id ? own : 0;
        return true;
    }
    for (const auto& e : l) {
        if (e.epoch16 == 0) {
            MTREE_TRACE(0, "Tr [mtr-rcv 10d]\n");
            return true;
        }
    }
    for (const auto& e : l) {
        if (e.host_id == ptree->host_id && e.epoch16 != own) {
            MTREE_TRACE(0, "Tr [mtr-rcv 10b] %d %d\n", static_cast<int>(e.epoch16), static_cast<int>(own));
            return false;
        }
    }
    return true;
}

// An agreement goes down the tree of the list it carries: it comes from this host's predecessor there.
bool from_predecessor(MTREE_STATE* ptree, COMM_HDL hdl, const std::vector<MTREE_HOST_ENTRY>& l) {
    const ULONG n = static_cast<ULONG>(l.size());
    for (ULONG i = 1; i < n; ++i) {
        if (l[i].host_id == ptree->host_id)
            return l[Util_get_pred_index(i, n)].host_id == Mtree_hdl_peer(ptree, hdl);
    }
    return false; // this host is its root, or not in it
}

bool listed(const MTREE_STATE* ptree, ULONG host) {
    for (ULONG i = 0; i < ptree->nhosts; ++i)
        if (ptree->mast_hlist[i].host_id == host)
            return true;
    return false;
}

// Every agreement a member can get is decided by a root of its own group (the same root, the host that took
// over from it, or one that lost its predecessor) and forwarded by a member of it; a joining host takes the
// membership of a root it found itself. So a host outside the group cannot install a list. state_lock held.
bool from_known_root(MTREE_STATE* ptree, COMM_HDL hdl, const std::vector<MTREE_HOST_ENTRY>& l) {
    if (ptree->state == MTREE_CONNECTED)
        return listed(ptree, l[0].host_id) && listed(ptree, Mtree_hdl_peer(ptree, hdl));
    for (ULONG i = 0; i < ptree->nbootstrap; ++i)
        if (ptree->pbootstrap_hlist[i] == l[0].host_id)
            return true;
    return false;
}

} // namespace

int Mtree_rcv_agreement(MTREE_STATE* ptree, COMM_HDL hdl, const MTREE_MSGHDR* phdr) {
    ULONG state;
    {
        Sys_spin_guard g(&ptree->state_lock);
        state = ptree->state;
    }
    const ULONG len = phdr->len;
    if (phdr->param == 0 || phdr->param > MTREE_MAX_EPOCH || phdr->param2 == 0 || len < 1 ||
        len > MTREE_MAX_HOSTS * sizeof(MTREE_HOST_ENTRY) ||
        (state != MTREE_CONNECTING && state != MTREE_CONNECTED)) {
        MTREE_TRACE(6, "Mtree_receive: invalid agreement msg from host %s\n", Sys_ipstr(phdr->src_host));
        MTREE_TRACE(6, "param %d param2 %d len %d status %d\n", static_cast<int>(phdr->param),
                    static_cast<int>(phdr->param2), static_cast<int>(len), static_cast<int>(state));
        Mtree_close(ptree, hdl);
        return -1;
    }
    std::vector<MTREE_HOST_ENTRY> l((len + sizeof(MTREE_HOST_ENTRY) - 1) / sizeof(MTREE_HOST_ENTRY));
    if (Mtree_read_body(ptree, hdl, l.data(), len) != 1) {
        MTREE_TRACE(6, "Mtree_receive: error reading agmt hlist from root %s ret %d count %d len %d\n",
                    Sys_ipstr(phdr->src_host), -1, 0, static_cast<int>(len));
        return -1;
    }
    if (!Mtree_hlist_ok(l.data(), len)) {
        MTREE_TRACE(5, "Mtree_receive: invalid nhosts %d agreement msg from host %s\n",
                    static_cast<int>(len / sizeof(MTREE_HOST_ENTRY)), Sys_ipstr(phdr->src_host));
        MTREE_TRACE(0, "Tr [mtr-rcv 10]\n");
        Mtree_close(ptree, hdl);
        return -1;
    }
    if (!from_predecessor(ptree, hdl, l)) {
        MTREE_TRACE(0, "Tr [mtr-rcv 10e] %s %s\n", Mtree_ip(Mtree_hdl_peer(ptree, hdl)).s,
                    Mtree_ip(phdr->src_host).s);
        Mtree_close(ptree, hdl);
        return -1;
    }
    if (!run_check(ptree, phdr, l)) {
        Mtree_close(ptree, hdl);
        return -1;
    }
    const ULONG epoch = static_cast<ULONG>(phdr->param);
    const ULONGLONG new_id = (static_cast<ULONGLONG>(epoch) << 32) | phdr->param2;
    // Memberships are committed and delivered one at a time, in order (cb_lock before state_lock).
    Lock_enter(&ptree->cb_lock, -1);
    bool committed = false;
    {
        Sys_spin_guard g(&ptree->state_lock);
        const ULONG cur_root = static_cast<ULONG>(ptree->id);
        const ULONG cur_epoch = static_cast<ULONG>(ptree->id >> 32);
        if (phdr->param2 == cur_root && epoch <= cur_epoch) {
            MTREE_TRACE(5, "Mtree_receive: stale agreement msg (id %llx) from host %s ignored\n",
                        static_cast<unsigned long long>(new_id), Sys_ipstr(phdr->src_host));
            MTREE_TRACE(0, "Tr [mtr-rcv 10a] %llx) %s\n", static_cast<unsigned long long>(new_id),
                        Sys_ipstr(phdr->src_host));
        } else if (ptree->state != MTREE_CONNECTING && ptree->state != MTREE_CONNECTED) {
            MTREE_TRACE(6, "Mtree_receive: agreement from host %s while idle\n", Sys_ipstr(phdr->src_host));
        } else if (!from_known_root(ptree, hdl, l)) {
            MTREE_TRACE(0, "Tr [mtr-rcv 10f] %s %s\n", Mtree_ip(Mtree_hdl_peer(ptree, hdl)).s,
                        Mtree_ip(l[0].host_id).s);
        } else {
            MTREE_TRACE(5, "Mtree_receive_cb: recv agmt: tree id = %llx; e (param) %x h (param2) %x\n",
                        static_cast<unsigned long long>(new_id), epoch, phdr->param2);
            if (Mtree_commit(ptree, epoch, l.data(), static_cast<ULONG>(l.size())) == 1) {
                const bool joining = ptree->state == MTREE_CONNECTING;
                ptree->prev_id = ptree->id;
                ptree->id = new_id;
                ptree->state = MTREE_CONNECTED;
                Mtree_publish_peers(ptree);
                if (joining)
                    Event_signal(&ptree->connect_event);
                committed = true;
            }
        }
    }
    if (!committed) {
        Lock_exit(&ptree->cb_lock);
        Mtree_close(ptree, hdl);
        return -1;
    }
    MTREE_TRACE(0, "Tr [mtr-rng] %llx %d\n", static_cast<unsigned long long>(new_id),
                static_cast<int>(l.size()));
    // Forward what came, under the new id.
    int err = 0;
    if (Mtree_queue_mcast(ptree, new_id, phdr, l.data(), 1, &err) != 1)
        MTREE_TRACE(5, "Mtree_receive: error forwarding agmt to successors (%d)\n", err);
    Mtree_deliver_agreement(ptree);
    Lock_exit(&ptree->cb_lock);
    return 1;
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

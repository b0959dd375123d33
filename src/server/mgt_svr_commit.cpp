// mgt_svr_commit: the membership ring and the management multicasts. The root commits every change of the
// ring (joins, the end of a leave, a heal) and multicasts it as an agreement; every other host applies the
// same commit to the agreement it receives, so all hosts derive the same ring and neighbours. The other
// store-wide messages (global operations, invocations, partition fixes, grid requests, publishes) are
// received here too. Messages from other hosts are checked before use: a malformed one is traced and
// dropped, never trusted.
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <vector>

#include "server/mgt_svr_int.h"
#include "server/mgt_svr_memb.h"
#include "server/mgt_svr_req.h"
#include "service/filt_ig.h"
#include "service/filt_invoke.h"
#include "service/filt_ra.h"

// After the request service's headers (see mgt_svr.h).
#include "partition/part.h"

namespace {

constexpr ULONG kStopNotification = 0xFFFFFFFFu, kRemoteMaster = 0xFFFFFFFEu, kAppRefresh = 0xFFFFFFFDu;
constexpr ULONG kInvokeReservedOff = 56; // request.hdr.reserved within the arguments
constexpr ULONG kInvokeWordOff = 68;     // the partition or application of a request within the arguments

SVRMGT_HSDESCR* from_nlink(LINK* l) {
    return reinterpret_cast<SVRMGT_HSDESCR*>(reinterpret_cast<char*>(l) - offsetof(SVRMGT_HSDESCR, nlink));
}

void off_ring(SVRMGT_HSDESCR* d) {
    Link_unlink(&d->nlink);
    d->in_netq = 0;
    d->lpred_host = d->lsucc_host = 0;
    d->part_p0_host = d->part_s0_host = 0;
    d->part_p0_port = d->part_s0_port = 0;
    d->jid = SVRMGT_NHOSTS_NONE;
    d->pending_cmd = 0;
    d->hstat.memb_status = SVRMGT_HOST_INACTIVE;
}

struct Commit {
    SVRMGT_STATE* ps;
    UCHAR is_root, missing;
    ULONG last_lvr;
    const ULONGLONG* join_vec;
    bool changed = false;
    bool local_joins = false;
    bool update_part = false;
    ULONG nactive = 0, njoin = 0;
    ULONGLONG accepted[4] = {0, 0, 0, 0};
    SVRMGT_HSDESCR* first_joiner = nullptr;
    SVRMGT_HSDESCR *leftmost = nullptr, *rightmost = nullptr;
};

// Step 4: drop missing members, take a finished leaver off the ring, count the active members.
void walk_members(Commit& c) {
    SVRMGT_STATE* ps = c.ps;
    QUEUE* rq = Svrmgt_queue(ps, SVRMGT_Q_NBORS);
    ULONG n = 0;
    for (LINK *l = Queue_front(rq), *next; l != nullptr; l = next) {
        SYS_ASSERT_TEXT(++n < SVRMGT_MAX_LOOP, "FALSE");
        next = Queue_next(rq, l);
        SVRMGT_HSDESCR* d = from_nlink(l);
        SYS_ASSERT(d->in_netq && (d->hstat.memb_status == SVRMGT_HOST_ACTIVE ||
                                  d->hstat.memb_status == SVRMGT_HOST_ISOLATED));
        const ULONG id = d->hstat.hinfo.host_id;
        if (c.missing && d != ps->plocal && (!d->marked || d->hstat.memb_status == SVRMGT_HOST_ISOLATED)) {
            Sys_trace(0, "Remote host %s was removed from the store. (It may have failed.)\n", Sys_ipstr(id));
            Svrmgt_part_drop_host(ps, d, false);
            Svrmgt_free_hsdescr(ps, d);
            c.changed = true;
            ps->host_removed = 1;
        } else if (id == c.last_lvr) {
            Sys_trace(0, "Host %s has completed leaving the store.\n", Sys_ipstr(id));
            off_ring(d);
            if (d == ps->plocal) {
                Sys_trace(0, "This host has left the store.\n");
                Svrmgt_log_event(27, SYS_LOG_SEV_INFO, SVRMGT_EVCAT_SVRMGT, 61, "%s", "");
                d->hstat.lv_done = 0;
                Svrmgt_local_left(ps);
                ps->rebal_count = 0;
            } else {
                d->hstat.hinfo.status = SVRMGT_HOST_INACTIVE;
            }
            Svrmgt_part_drop_host(ps, d, true);
            c.changed = true;
        } else {
            ps->ring_index[c.nactive++] = d->mtree_index;
        }
    }
}

// Step 5: append the joiners of the join vector to the ring, in ascending tree index.
void add_joiners(Commit& c) {
    SVRMGT_STATE* ps = c.ps;
    if (c.join_vec == nullptr)
        return;
    for (ULONG i = 0; i < MTREE_MAX_HOSTS; i++) {
        if (!Svrmgt_hvec_test(c.join_vec, i))
            continue;
        SVRMGT_HSDESCR* d = i < ps->mtree_nhosts && ps->mtree_host[i] != 0
                                ? Svrmgt_lookup_host(ps, ps->mtree_host[i])
                                : nullptr;
        if (d == nullptr || d->in_netq) {
            // Another tree's view or a stale vector: this host cannot follow the joiner; it is not taken.
            Sys_trace(0, "Tr [mgt-snm 4] %d\n", (int)i);
            continue;
        }
        Queue_enq(Svrmgt_queue(ps, SVRMGT_Q_NBORS), &d->nlink);
        d->in_netq = 1;
        d->hstat.memb_status = SVRMGT_HOST_ACTIVE;
        ps->ring_index[c.nactive + c.njoin] = USHORT(i);
        c.njoin++;
        Svrmgt_hvec_set(c.accepted, i);
        if (d != ps->plocal) {
            d->hstat.hinfo.status = SVRMGT_HOST_ACTIVE;
            Sys_trace(0, "Remote host %s joined\n", Sys_ipstr(d->hstat.hinfo.host_id));
        }
        if (c.first_joiner == nullptr)
            c.first_joiner = d;
        c.changed = true;
    }
    for (ULONG i = c.nactive + c.njoin; i < MTREE_MAX_HOSTS; i++)
        ps->ring_index[i] = SVRMGT_NHOSTS_NONE;
}

// Step 6: neighbours and positions on the ring.
void link_ring(Commit& c) {
    SVRMGT_STATE* ps = c.ps;
    QUEUE* rq = Svrmgt_queue(ps, SVRMGT_Q_NBORS);
    ULONG pos = 0;
    SVRMGT_HSDESCR* prev = nullptr;
    for (LINK* l = Queue_front(rq); l != nullptr; l = Queue_next(rq, l)) {
        SYS_ASSERT_TEXT(pos < SVRMGT_MAX_LOOP, "FALSE");
        SVRMGT_HSDESCR* d = from_nlink(l);
        LINK* nl = Queue_next(rq, l);
        d->lpred_host = prev ? prev->hstat.hinfo.host_id : 0;
        d->lsucc_host = nl ? from_nlink(nl)->hstat.hinfo.host_id : 0;
        d->jid = pos++;
        if (c.update_part)
            Svrmgt_part_update_host(ps, d);
        if (d == c.first_joiner && prev != nullptr) {
            Sys_trace(0, "Tr [mgt c20] lh %x rh %x na %d\n", (unsigned)prev->hstat.hinfo.host_id,
                      (unsigned)d->hstat.hinfo.host_id, (int)c.nactive);
            std::printf("Commit: left active host %s; nactive %d\n", Sys_ipstr(prev->hstat.hinfo.host_id),
                        (int)c.nactive);
            std::printf("Commit: right active host %s\n", Sys_ipstr(d->hstat.hinfo.host_id));
        }
        if (d == ps->plocal && c.local_joins) {
            SYS_ASSERT(d->hstat.hinfo.status == SVRMGT_HOST_JOINING);
            d->hstat.seeking = 0;
        }
        if (c.leftmost == nullptr)
            c.leftmost = d;
        c.rightmost = d;
        prev = d;
    }
    Sys_trace(0, "Tr [mgt c21] lh %x rh %x rjh %x nj %d hv[0] %llx\n",
              c.leftmost ? (unsigned)c.leftmost->hstat.hinfo.host_id : 0u,
              c.rightmost ? (unsigned)c.rightmost->hstat.hinfo.host_id : 0u,
              c.first_joiner ? (unsigned)c.first_joiner->hstat.hinfo.host_id : 0u, (int)c.njoin,
              (unsigned long long)c.accepted[0]);
    fflush(stdout);
}

struct Nbors {
    ULONG p0 = 0, s0 = 0;
    USHORT p0_port = 0, s0_port = 0;
};

// Step 7: the local host's neighbours on the circular ring.
Nbors local_nbors(Commit& c) {
    SVRMGT_STATE* ps = c.ps;
    Nbors n;
    const ULONG members = c.nactive + c.njoin;
    SVRMGT_HSDESCR* L = ps->plocal;
    if (!c.update_part || members < 2 || !L->in_netq)
        return n;
    ULONG s0 = L == c.rightmost ? c.leftmost->hstat.hinfo.host_id : L->lsucc_host;
    ULONG p0 = members == 2 ? 0 : (L == c.leftmost ? c.rightmost->hstat.hinfo.host_id : L->lpred_host);
    auto port_of = [&](ULONG h) -> USHORT {
        SVRMGT_HSDESCR* d = h ? Svrmgt_lookup_host(ps, h) : nullptr;
        return d ? USHORT(d->hstat.hinfo.int_port) : 0;
    };
    n.s0 = s0;
    n.s0_port = port_of(s0);
    n.p0 = p0;
    n.p0_port = port_of(p0);
    return n;
}

// Step 8: the local host joined in this commit.
void local_joined(Commit& c, const Nbors& n) {
    SVRMGT_STATE* ps = c.ps;
    SVRMGT_HSDESCR* L = ps->plocal;
    Sys_trace(0, "Svrmgt_commit: lcl h joined with jid %d: P0 %x S0 %x \n", (int)L->jid, (unsigned)n.p0,
              (unsigned)n.s0);
    std::printf("Commit: joining with P0 host %s\n", Sys_ipstr(n.p0));
    std::printf("Commit: joining with S0 host %s\n", Sys_ipstr(n.s0));
    fflush(stdout);
    if (L->lpred_host != 0) {
        L->hstat.store_time = ps->store_time;
        Sys_trace(0, "Joining an existing store (tm %d cv %d)\n", (int)ps->store_time, (int)ps->store_ver);
        Svrmgt_log_event(12, SYS_LOG_SEV_INFO, SVRMGT_EVCAT_SVRMGT, 62, "%s",
                         "The local host is joining an existing store.");
    } else {
        ps->store_time = ULONG(time(nullptr));
        ps->store_ver = SVRMGT_STORE_VERSION;
        L->hstat.store_time = ps->store_time;
        Sys_trace(0, "Joining and creating a new store (tm %d cv %d)\n", (int)ps->store_time,
                  (int)ps->store_ver);
        Svrmgt_log_event(12, SYS_LOG_SEV_INFO, SVRMGT_EVCAT_SVRMGT, 62, "%s", "A new store will be created.");
    }
    L->part_p0_host = n.p0;
    L->part_s0_host = n.s0;
    L->part_p0_port = n.p0_port;
    L->part_s0_port = n.s0_port;
    Sys_trace(0, "This host has joined the store.\n");
    Svrmgt_log_event(14, SYS_LOG_SEV_INFO, SVRMGT_EVCAT_SVRMGT, 63, "%s", "");
    L->hstat.hinfo.status = SVRMGT_HOST_ACTIVE;
    Svrmgt_part_join_local(ps);
    Event_signal(&ps->events[0]);
    c.changed = true;
}

// A leaving host is still on the ring and still masters the partitions it has not handed on yet: its links
// follow the ring as an active host's do. Kept from before, they would name a neighbour the commit dropped
// (a failed host, or one that restarted and is no member yet), and its partitions would be given replicas
// there that never take their state.
void relink_active(Commit& c, const Nbors& n) {
    SVRMGT_HSDESCR* L = c.ps->plocal;
    const UCHAR st = L->hstat.hinfo.status;
    if ((st != SVRMGT_HOST_ACTIVE && st != SVRMGT_HOST_LEAVING) || !c.update_part ||
        (n.p0 == L->part_p0_host && n.s0 == L->part_s0_host))
        return;
    Sys_trace(6, "Svrmgt_commit: links changed; (mgt/part) lcl links: P0 %x S0 %x\n", (unsigned)n.p0,
              (unsigned)n.s0);
    Sys_trace(0, "Tr [mgt c23] %x %x | %x %x ll %x\n", (unsigned)L->part_p0_host, (unsigned)L->part_s0_host,
              (unsigned)n.p0, (unsigned)n.s0, (unsigned)L->lpred_host);
    L->part_p0_host = n.p0;
    L->part_s0_host = n.s0;
    L->part_p0_port = n.p0_port;
    L->part_s0_port = n.s0_port;
    std::printf("Commit: active with P0 host %s\n", Sys_ipstr(n.p0));
    std::printf("Commit: active with S0 host %s\n", Sys_ipstr(n.s0));
    fflush(stdout);
}

// Step 10 at the root: the next membership id, strictly above every earlier one of this host.
ULONGLONG next_memb_id(SVRMGT_STATE* ps) {
    const ULONG me = ps->plocal->hstat.hinfo.host_id;
    ULONG secs = ULONG(time(nullptr));
    if (ULONG(ps->memb_id) == me && secs <= ps->last_memb_secs)
        secs = ps->last_memb_secs + 1;
    ps->last_memb_secs = secs;
    return (ULONGLONG(secs) << 32) | me;
}

} // namespace

void Svrmgt_init_mcast_hdr(SVRMGT_STATE* ps, SVRMGT_MCAST_HDR* h, ULONG msg_type) {
    SYS_ASSERT(msg_type <= SVRMGT_MCAST_MAX_TYPE);
    h->code = SVRMGT_MCAST_CODE;
    h->msg_type = msg_type;
    h->src_host = ps->plocal->hstat.hinfo.host_id;
    h->version = SVRMGT_MCAST_VERSION;
}

thread_local const void* t_own_mcast;

bool Svrmgt_is_own_mcast(const void* data) {
    return data != nullptr && data == t_own_mcast;
}

int Svrmgt_mcast(SVRMGT_STATE* ps, const void* msg, ULONG len, const char* fail_trace) {
    int err = 0;
    // The tree hands this host's own message to the callback on this thread, inside the call; that is how
    // the callback tells it from a received one (whose source field any member could have written).
    t_own_mcast = msg;
    const int r = Mtree_mcast_message(&ps->mtree, msg, len, &err);
    t_own_mcast = nullptr;
    if (r == 1)
        return 1;
    Sys_trace(0, fail_trace, err);
    return err != 0 ? err : MGTI_ERR_MTREE_COMM;
}

void Svrmgt_send_agmt(SVRMGT_STATE* ps, UCHAR missing, ULONG last_lvr, ULONG njoin,
                      const ULONGLONG* join_vec) {
    SYS_ASSERT(njoin <= MTREE_MAX_HOSTS && (njoin == 0 || join_vec != nullptr));
    SVRMGT_AGMTMSG* m = nullptr;
    ULONG len = 0;
    {
        Sys_spin_guard g(&ps->slock);
        if (!ps->is_root) {
            Sys_trace(0, "Tr [mgt-mma 0]\n");
            return;
        }
        QUEUE* rq = Svrmgt_queue(ps, SVRMGT_Q_NBORS);
        ULONG n = 0;
        for (LINK* l = Queue_front(rq); l != nullptr; l = Queue_next(rq, l))
            n++;
        SYS_ASSERT(n <= MTREE_MAX_HOSTS);
        if (n != ps->memb_nhosts) {
            // A root that took over from a ring it had not fully learnt announces the ring it has.
            Sys_trace(0, "Tr [mgt-mma 2] %d %d\n", (int)n, (int)ps->memb_nhosts);
            ps->memb_nhosts = n;
        }
        if (njoin > n)
            njoin = n;
        len = ULONG(sizeof(SVRMGT_AGMTMSG) + 4 * n);
        m = static_cast<SVRMGT_AGMTMSG*>(Sys_malloc(len, SVRMGT_ORIGIN_HLIST));
        SYS_ASSERT(m != nullptr);
        std::memset(m, 0, len);
        Svrmgt_init_mcast_hdr(ps, &m->hdr, SVRMGT_MCAST_AGMT);
        m->missing = missing;
        m->nhosts = n;
        m->njoin = njoin;
        m->last_lvr = last_lvr;
        m->store_time = ps->store_time;
        m->store_ver = ps->store_ver;
        for (USHORT& u : m->unused_list)
            u = MTREE_NULL_HINDEX;
        m->mtree_id = ps->mtree_id;
        m->memb_id = ps->memb_id;
        if (njoin)
            std::memcpy(m->join_vec, join_vec, sizeof m->join_vec);
        ULONG i = 0;
        for (LINK* l = Queue_front(rq); l != nullptr; l = Queue_next(rq, l))
            m->hlist[i++] = from_nlink(l)->hstat.hinfo.host_id;
    }
    Svrmgt_mcast(ps, m, len, "Tr [mgt-mma 1] %d\n");
    Sys_free(m);
}

void Svrmgt_set_new_membership(SVRMGT_STATE* ps, UCHAR is_root, UCHAR missing, ULONG last_lvr,
                               const ULONGLONG* join_vec, bool* pchanged) {
    Commit c{ps, is_root, missing, last_lvr, join_vec};
    if (join_vec)
        Sys_trace(0, "Tr [mgt-snm 0] %d %d %s %llx\n", (int)is_root, (int)missing, Sys_ipstr(last_lvr),
                  (unsigned long long)join_vec[0]);
    else
        Sys_trace(0, "Tr [mgt-snm 0a] %d %d %s\n", (int)is_root, (int)missing, Sys_ipstr(last_lvr));
    if (missing) {
        if (PROT_STATE* pprot = Svrmgt_prot(ps))
            Prot_push_max_ovsend(pprot, 0);
        Sys_trace(0, "Warning: forming new membership to heal the store due to missing hosts\n");
        Svrmgt_log_event(17, SYS_LOG_SEV_INFO, SVRMGT_EVCAT_SVRMGT, 64, "%s", "");
    }
    ULONG nhosts;
    {
        Sys_spin_guard g(&ps->slock);
        SVRMGT_HSDESCR* L = ps->plocal;
        const ULONG me = L->hstat.hinfo.host_id;
        c.local_joins = join_vec && L->hstat.seeking && L->mtree_index < MTREE_MAX_HOSTS &&
                        Svrmgt_hvec_test(join_vec, L->mtree_index);
        if (c.local_joins)
            Sys_trace(0, is_root ? "Tr [mgt-snm 1]\n" : "Tr [mgt-snm 2]\n");
        c.update_part = (c.local_joins || L->hstat.memb_status == SVRMGT_HOST_ACTIVE) && last_lvr != me;
        walk_members(c);
        add_joiners(c);
        link_ring(c);
        const Nbors n = local_nbors(c);
        if (c.local_joins && L->in_netq)
            local_joined(c, n);
        else
            relink_active(c, n);
        ps->rebal_count = 0;
        std::memset(ps->miss_mast_vec, 0, sizeof ps->miss_mast_vec);
        std::memset(ps->miss_part_vec, 0, sizeof ps->miss_part_vec);
        if (!missing)
            ps->host_removed = 0;
        nhosts = c.nactive + c.njoin;
        if (is_root) {
            ps->prev_memb_id = ps->memb_id;
            ps->memb_id = next_memb_id(ps);
            Sys_trace(0, "Tr [mgt-cnm] %llx %d %d %d\n", (unsigned long long)ps->memb_id, (int)c.nactive,
                      (int)c.njoin, (int)missing);
            ps->memb_nhosts = nhosts;
            if (nhosts == 0) {
                ps->memb_id = 0;
                ps->store_time = 0;
                ps->store_ver = SVRMGT_STORE_VERSION;
            }
        } else {
            if (ps->memb_nhosts != nhosts) {
                Sys_trace(0, "Tr [mgt-snm 3] %d %d %d %llx %llx\n", (int)ps->memb_nhosts, (int)c.nactive,
                          (int)c.njoin, (unsigned long long)ps->memb_id, (unsigned long long)ps->mtree_id);
                // The ring here no longer matches the root's: ask for the agreement again, and rebuild from
                // its list when it comes.
                ps->memb_known = 0;
                ps->resend_req = 1;
            }
            Sys_trace(0, "Tr [mgt-rnm] %llx %d %d\n", (unsigned long long)ps->memb_id, (int)nhosts,
                      (int)c.njoin);
        }
    }
    // The gateway lists follow the new ring (rebuilt outside the lock: the request service takes its own).
    Svrmgt_update_gwy_list(ps);
    if (is_root) {
        Mtree_set_group_param(&ps->mtree, nhosts);
        Svrmgt_send_agmt(ps, missing, last_lvr, c.njoin, c.accepted);
    }
    if (missing) {
        if (PROT_STATE* pprot = Svrmgt_prot(ps))
            Prot_pop_max_ovsend(pprot);
        Sys_trace(0, "Host resumes normal operation with new membership.\n");
        Svrmgt_log_event(18, SYS_LOG_SEV_INFO, SVRMGT_EVCAT_SVRMGT, 65, "%s", "");
    }
    *pchanged = c.changed;
}

namespace {

// The local host's partition links, kept across a rebuild of its ring: the partition layer was told nothing
// of the commit that failed, and the next commit compares against them.
struct Part_links {
    ULONG p0, s0;
    USHORT p0_port, s0_port;
};

// The neighbours of a member on a ring rebuilt from an agreement's list, as step 7 computes them on the
// ring a commit makes; stored as a commit that changes them stores them.
void relink_rebuilt(SVRMGT_STATE* ps, const SVRMGT_AGMTMSG* m) {
    SVRMGT_HSDESCR* L = ps->plocal;
    const ULONG n = m->nhosts;
    if (n < 2 || L->jid >= n)
        return;
    Commit c{ps, 0, 0, 0, nullptr};
    c.update_part = true;
    Nbors nb;
    nb.s0 = m->hlist[(L->jid + 1) % n];
    nb.p0 = n == 2 ? 0 : m->hlist[(L->jid + n - 1) % n];
    auto port_of = [&](ULONG h) -> USHORT {
        SVRMGT_HSDESCR* d = h ? Svrmgt_lookup_host(ps, h) : nullptr;
        return d ? USHORT(d->hstat.hinfo.int_port) : 0;
    };
    nb.s0_port = port_of(nb.s0);
    nb.p0_port = port_of(nb.p0);
    relink_active(c, nb);
}

// Receive step 5: the first agreement since start or since leaving the tree builds the ring from its list.
// The same list rebuilds the ring of a member whose commit did not reach the root's ring; the member is then
// on the list itself and takes its place there with the status and partition links it has. Before, a member
// was refused as a listed host like any unknown one: its ring stayed empty and every later agreement failed
// the same way, so the host kept the statuses of its last good commit (a joiner it never took stayed
// inactive in its host list) until it restarted. Under the lock; false when a listed host is not known here
// yet.
bool build_ring(SVRMGT_STATE* ps, const SVRMGT_AGMTMSG* m) {
    SVRMGT_HSDESCR* L = ps->plocal;
    const UCHAR ls = L->hstat.hinfo.status;
    const bool member =
        L->hstat.memb_status == SVRMGT_HOST_ACTIVE || ls == SVRMGT_HOST_ACTIVE || ls == SVRMGT_HOST_LEAVING;
    const Part_links links{L->part_p0_host, L->part_s0_host, L->part_p0_port, L->part_s0_port};
    auto keep_links = [&] {
        if (!member)
            return;
        L->part_p0_host = links.p0;
        L->part_s0_host = links.s0;
        L->part_p0_port = links.p0_port;
        L->part_s0_port = links.s0_port;
    };
    QUEUE* rq = Svrmgt_queue(ps, SVRMGT_Q_NBORS);
    while (LINK* l = Queue_front(rq))
        off_ring(from_nlink(l));
    for (ULONG i = 0; i < m->nhosts; i++) {
        const ULONG h = m->hlist[i];
        SVRMGT_HSDESCR* d = h != 0 ? Svrmgt_lookup_host(ps, h) : nullptr;
        // Unknown, this host while it is no member, or twice.
        if (d == nullptr || (d == L && !member) || (d != L && !d->marked) || d->in_netq) {
            Sys_trace(0, "Tr [mgt-rnm 5] %s\n", Sys_ipstr(h));
            while (LINK* l = Queue_front(rq))
                off_ring(from_nlink(l));
            keep_links();
            return false;
        }
        Queue_enq(rq, &d->nlink);
        d->in_netq = 1;
        d->hstat.memb_status = SVRMGT_HOST_ACTIVE;
        if (d != L)
            d->hstat.hinfo.status = SVRMGT_HOST_ACTIVE;
        d->jid = i;
        d->lpred_host = i > 0 ? m->hlist[i - 1] : 0;
        d->lsucc_host = i + 1 < m->nhosts ? m->hlist[i + 1] : 0;
        ps->ring_index[i] = d->mtree_index;
    }
    for (ULONG i = m->nhosts; i < MTREE_MAX_HOSTS; i++)
        ps->ring_index[i] = SVRMGT_NHOSTS_NONE;
    keep_links();
    if (member && L->in_netq)
        relink_rebuilt(ps, m);
    ps->memb_known = 1;
    ps->resend_req = 0;
    Sys_trace(0, "Membership status: network status obtained: # hosts %d\n", (int)m->nhosts);
    return true;
}

} // namespace

void Svrmgt_receive_membership(SVRMGT_STATE* ps, const SVRMGT_AGMTMSG* m, ULONG len) {
    if (Svrmgt_agmt_len_ok(m, len) == 0) {
        Sys_trace(0, "Tr [mgt-rnm 9] %d\n", (int)len);
        return;
    }
    Sys_trace(0, "Tr [mgt-rnm 0] %s %llx %llx %d %d %d %d\n", Sys_ipstr(m->hdr.src_host),
              (unsigned long long)m->mtree_id, (unsigned long long)m->memb_id, (int)m->nhosts, (int)m->njoin,
              (int)m->missing, (int)m->last_lvr);
    bool commit = false;
    ULONG nhosts = 0;
    {
        Sys_spin_guard g(&ps->slock);
        if (m->hdr.src_host == ps->plocal->hstat.hinfo.host_id)
            return;
        if (m->mtree_id != ps->mtree_id) {
            Sys_trace(0, "Tr [mgt-rnm 1] %llx %llx\n", (unsigned long long)m->mtree_id,
                      (unsigned long long)ps->mtree_id);
            return;
        }
        if (ps->is_root) {
            Sys_trace(0, "Tr [mgt-rnm 2] %s\n", Sys_ipstr(m->hdr.src_host));
            return;
        }
        if (ps->memb_known && m->memb_id == ps->memb_id) {
            Sys_trace(0, "Tr [mgt-rnm 3]\n");
            return;
        }
        Sys_trace(0, "Membership: receive new id: %llx (%d)\n", (unsigned long long)m->memb_id,
                  (int)m->nhosts);
        ps->memb_id = m->memb_id;
        ps->memb_nhosts = m->nhosts;
        ps->store_time = m->store_time;
        ps->store_ver = m->store_ver;
        nhosts = m->nhosts;
        if (ps->memb_known)
            commit = true;
        else if (!build_ring(ps, m))
            return;
    }
    if (commit) {
        bool changed = false;
        Svrmgt_set_new_membership(ps, 0, m->missing, m->last_lvr, m->njoin ? m->join_vec : nullptr, &changed);
        bool rebuilt = false;
        {
            Sys_spin_guard g(&ps->slock);
            // A commit that did not reach the root's ring is rebuilt from the agreement's list.
            if (!ps->memb_known)
                rebuilt = build_ring(ps, m);
        }
        if (changed || rebuilt)
            Svrmgt_update_status(ps);
    } else {
        Svrmgt_update_status(ps);
    }
    Mtree_set_group_param(&ps->mtree, nhosts);
}

namespace {

void receive_globop(SVRMGT_STATE* ps, const SVRMGT_GLOBOPMSG* m, ULONG len) {
    if (len != sizeof(SVRMGT_GLOBOPMSG)) {
        Sys_trace(0, "Tr [mgt-rgo 0] %d\n", (int)len);
        return;
    }
    const char* src = Sys_ipstr(m->hdr.src_host);
    const ULONG op = m->op;
    bool restart = false, leave_now = false, reset = false;
    {
        Sys_spin_guard g(&ps->slock);
        SVRMGT_HSDESCR* L = ps->plocal;
        switch (op) {
        case SVRMGT_GLOBOP_JOIN:
            if (L->hstat.memb_status == SVRMGT_HOST_INACTIVE && !L->hstat.seeking &&
                ps->thrd_joiner == NULLTHREADID) {
                Sys_trace(0, "This host received a global join request from host %s; starting to join.\n",
                          src);
                Svrmgt_start_joiner(ps);
            }
            break;
        case SVRMGT_GLOBOP_LEAVE:
            ps->global_leave = 1;
            if (L->hstat.memb_status == SVRMGT_HOST_ACTIVE) {
                Sys_trace(0, "This host received a global leave request from host %s; leaving the store.\n",
                          src);
                leave_now = true;
            } else {
                ps->global_leave = 0;
                reset = true;
            }
            break;
        case SVRMGT_GLOBOP_RESTART:
            Sys_trace(0,
                      "This host received a global restart request from host %s; restarting the service.\n",
                      src);
            ps->mcb_stopping = 1;
            ps->global_restart = 1;
            restart = true;
            break;
        case SVRMGT_GLOBOP_LOG_STATS:
            Sys_trace(0, "This host received a global log stats request from host %s.\n", src);
            break;
        case SVRMGT_GLOBOP_FREE_MEM:
            break;
        case SVRMGT_GLOBOP_KEYPAIR:
            Sys_trace(0, "This host received a global request from host %s to generate an SSL keypair.\n",
                      src);
            if (ps->thrd_keypair == NULLTHREADID)
                ps->thrd_keypair = Thread_fork(Keypair_generator, ps);
            if (ps->thrd_keypair == NULLTHREADID)
                Sys_trace(0, "Warning: keypair generation could not be started.\n");
            break;
        default:
            Sys_trace(0, "Tr [mgt-rgo 1] %d %s\n", (int)op, src);
            return;
        }
    }
    if (op == SVRMGT_GLOBOP_LOG_STATS) {
        Svrmgt_log_ping_stats(ps, false);
        Svrmgt_log_layer_stats(ps, true);
        Sys_log_stats();
    } else if (op == SVRMGT_GLOBOP_FREE_MEM) {
        int f = Sys_free_mem();
        Sys_trace(0, "This host received a global request from host %s to free unused memory buffers (%d).\n",
                  src, f);
    }
    if (leave_now)
        Svrmgt_leave_now(ps, "(global/disconnect)");
    if (reset)
        Svrmgt_reset_membership(ps);
    if (restart)
        Svrmgt_start_restarter(ps);
    Sys_spin_guard g(&ps->slock);
    if (ps->plocal->hstat.glob_op == op)
        ps->plocal->hstat.glob_op = 0;
}

void receive_invoke(SVRMGT_STATE* ps, const UCHAR* msg, ULONG len) {
    const UCHAR* args = nullptr;
    const UCHAR* data = nullptr;
    ULONG data_len = 0;
    if (!Svrmgt_invoke_msg_parts(msg, len, &args, &data, &data_len)) {
        Sys_trace(0, "Tr [mgt-mtc 4] %d\n", (int)len);
        return;
    }
    const auto* h = reinterpret_cast<const SVRMGT_MCAST_HDR*>(msg);
    ULONG what;
    std::memcpy(&what, args + kInvokeReservedOff, 4);
    if (what == kStopNotification) {
        if (h->src_host != ps->plocal->hstat.hinfo.host_id)
            Sys_trace(0, "Stop notification received from host %s\n", Sys_ipstr(h->src_host));
        Sys_spin_guard g(&ps->slock);
        SVRMGT_HSDESCR* d = h->src_host != 0 ? Svrmgt_lookup_host(ps, h->src_host) : nullptr;
        if (ps->plocal->hstat.memb_status == SVRMGT_HOST_ACTIVE && d != nullptr && d->in_netq) {
            d->stopping = 1;
            if (PART_STATE* pp = Svrmgt_part(ps)) {
                if (d->phdescr != nullptr && d != ps->plocal)
                    Part_clear_host(pp, static_cast<PART_HDESCR*>(d->phdescr), h->src_host);
                // The partition layer and replication name hosts by their peer-transport port.
                Part_notify_stopping(pp, h->src_host, d->hstat.hinfo.int_port);
            }
        } else {
            Sys_trace(0, "Tr [mgt hps] %x\n", (unsigned)h->src_host);
        }
    } else if (what == kRemoteMaster) {
        ULONG partno;
        std::memcpy(&partno, args + kInvokeWordOff, 4);
        PART_STATE* pp = Svrmgt_part(ps);
        if (partno >= SVRMGT_NPART || h->src_host == 0) {
            Sys_trace(0, "Tr [mgt-mtc 5] %d\n", (int)partno);
        } else if (pp != nullptr) {
            Part_set_remote_master(pp, h->src_host, partno);
            Svrmgt_update_gwy_list(ps);
        }
    } else if (what == kAppRefresh) {
        ULONG app_id;
        std::memcpy(&app_id, args + kInvokeWordOff, 4);
        if (FILT_STATE* pf = Svrmgt_filt(ps))
            Filt_refresh_app_descr(pf, app_id);
    } else if (FILT_STATE* pf = Svrmgt_filt(ps)) {
        // A query, count or invocation of a requesting host (with an invocation's parameter bytes): this
        // host's part of it.
        Filt_invoke_request(pf, args, data, data_len);
    }
}

void receive_partfix(SVRMGT_STATE* ps, const SVRMGT_PARTMSG* m, ULONG len) {
    if (len != sizeof(SVRMGT_PARTMSG)) {
        Sys_trace(0, "Tr [mgt-mrp 2] %d\n", (int)len);
        return;
    }
    {
        Sys_spin_guard g(&ps->slock);
        // A plan for the current membership made on a host list the tree has changed since is as stale as
        // one for another membership: the root makes a new membership for the new list and plans again.
        if (m->memb_id != ps->memb_id || m->memb_id == ps->stale_plan_memb_id) {
            Sys_trace(0, "Tr [mgt-mrp 0]\n");
            return;
        }
    }
    Svrmgt_apply_partfix(ps, m, Svrmgt_plan_links(ps, m->mode));
}

} // namespace

ULONG Svrmgt_agmt_len_ok(const void* msg, ULONG len) {
    if (msg == nullptr || len < sizeof(SVRMGT_AGMTMSG))
        return 0;
    const auto* m = static_cast<const SVRMGT_AGMTMSG*>(msg);
    if (m->nhosts > MTREE_MAX_HOSTS || m->njoin > m->nhosts || len != sizeof(SVRMGT_AGMTMSG) + 4 * m->nhosts)
        return 0;
    return len;
}

void Svrmgt_receive_mcast(SVRMGT_STATE* ps, const void* msg, ULONG len) {
    const auto* h = static_cast<const SVRMGT_MCAST_HDR*>(msg);
    if (len < sizeof(SVRMGT_MCAST_HDR) || h->code != SVRMGT_MCAST_CODE) {
        Sys_trace(0, "Tr [mgt-mtc 1] %d\n", (int)len);
        return;
    }
    switch (h->msg_type) {
    case SVRMGT_MCAST_AGMT:
        Svrmgt_receive_membership(ps, static_cast<const SVRMGT_AGMTMSG*>(msg), len);
        break;
    case SVRMGT_MCAST_GLOBOP:
        receive_globop(ps, static_cast<const SVRMGT_GLOBOPMSG*>(msg), len);
        break;
    case SVRMGT_MCAST_INVOKE:
        receive_invoke(ps, static_cast<const UCHAR*>(msg), len);
        break;
    case SVRMGT_MCAST_PARTFIX:
        receive_partfix(ps, static_cast<const SVRMGT_PARTMSG*>(msg), len);
        break;
    case SVRMGT_MCAST_IGREQ:
        if (FILT_STATE* pf = Svrmgt_filt(ps))
            Filt_handle_igreq(pf, static_cast<const UCHAR*>(msg) + sizeof(SVRMGT_MCAST_HDR),
                              len - sizeof(SVRMGT_MCAST_HDR));
        break;
    case SVRMGT_MCAST_PUBSUB:
        // This host's subscribers had the message when it was published here.
        if (!Svrmgt_is_own_mcast(msg) && h->src_host != ps->plocal->hstat.hinfo.host_id)
            if (FILT_STATE* pf = Svrmgt_filt(ps))
                Filt_ra_receive_pubsub_msg(pf, msg, len);
        break;
    default:
        Sys_trace(0, "Tr [mgt-mtc 1] %d\n", (int)h->msg_type);
        break;
    }
}

SVRMGT_NBORS Svrmgt_plan_links(SVRMGT_STATE* ps, UCHAR mode) {
    ULONG lvr;
    SVRMGT_NBORS commit{};
    {
        Sys_spin_guard g(&ps->slock);
        const SVRMGT_HSDESCR* L = ps->plocal;
        lvr = L->hstat.cur_leaver;
        commit = SVRMGT_NBORS{true, L->part_p0_host, L->part_s0_host, L->part_p0_port, L->part_s0_port};
    }
    if (lvr != 0 && mode != 1) {
        Sys_trace(0, "Tr [mgt-mrp 1] %s\n", Sys_ipstr(lvr));
        const SVRMGT_NBORS n = Svrmgt_nbors_around(ps, lvr, 1);
        // A leaver already off the ring (its leave ended in the commit this plan follows): the commit's
        // links hold.
        if (n.set || mode != 0)
            return n;
    }
    return mode == 0 ? commit : SVRMGT_NBORS{};
}

SVRMGT_NBORS Svrmgt_set_nbors(SVRMGT_STATE* ps, ULONG leaver, UCHAR set_always) {
    const SVRMGT_NBORS out = Svrmgt_nbors_around(ps, leaver, set_always);
    if (out.set)
        Svrmgt_part_set_nbors(ps, out);
    return out;
}

SVRMGT_NBORS Svrmgt_nbors_around(SVRMGT_STATE* ps, ULONG leaver, UCHAR set_always) {
    SYS_ASSERT(leaver != 0);
    SVRMGT_NBORS out{};
    {
        Sys_spin_guard g(&ps->slock);
        SVRMGT_HSDESCR* L = ps->plocal;
        out = SVRMGT_NBORS{true, L->part_p0_host, L->part_s0_host, L->part_p0_port, L->part_s0_port};
        std::vector<SVRMGT_HSDESCR*> ring;
        QUEUE* rq = Svrmgt_queue(ps, SVRMGT_Q_NBORS);
        for (LINK* l = Queue_front(rq); l != nullptr; l = Queue_next(rq, l))
            ring.push_back(from_nlink(l));
        Sys_trace(6, "Set_nbors: # hosts %d lvr %s p0 %x s0 %x set_always %d\n", (int)ring.size(),
                  Sys_ipstr(leaver), (unsigned)out.p0, (unsigned)out.s0, (int)set_always);
        if (ring.empty())
            return SVRMGT_NBORS{}; // no membership: nothing to hand over
        const size_t n = ring.size();
        auto at = [&](size_t i) { return ring[(i + n) % n]; };
        size_t me = n, lv = n;
        for (size_t i = 0; i < n; i++) {
            if (ring[i] == L)
                me = i;
            if (ring[i]->hstat.hinfo.host_id == leaver)
                lv = i;
        }
        if (leaver == L->hstat.hinfo.host_id) {
            if (!set_always)
                return SVRMGT_NBORS{};
            Sys_trace(0, "Tr [mgt-snl 0]\n");
        } else if (me == n || lv == n) {
            // A leaver or a local host off the ring: the ring changed meanwhile; the next commit sets links.
            Sys_trace(0, "Tr [mgt-snl 5] %s\n", Sys_ipstr(leaver));
            return SVRMGT_NBORS{};
        } else if (n == 2) {
            Sys_trace(0, "Tr [mgt-snl 1]\n");
            out = SVRMGT_NBORS{true, 0, 0, 0, 0};
        } else if (at(me + 1) == ring[lv]) {
            SVRMGT_HSDESCR* s = at(lv + 1);
            out.s0 = s->hstat.hinfo.host_id;
            out.s0_port = USHORT(s->hstat.hinfo.int_port);
            if (n < 4)
                out.p0 = out.p0_port = 0;
            Sys_trace(0, "Tr [mgt-snl 2] %x %s\n", (unsigned)out.s0, Sys_ipstr(leaver));
        } else if (at(me - 1) == ring[lv]) {
            SVRMGT_HSDESCR* x = at(lv - 1);
            if (n >= 4) {
                out.p0 = x->hstat.hinfo.host_id;
                out.p0_port = USHORT(x->hstat.hinfo.int_port);
            } else {
                out.p0 = out.p0_port = 0;
                out.s0 = x->hstat.hinfo.host_id;
                out.s0_port = USHORT(x->hstat.hinfo.int_port);
            }
            Sys_trace(0, "Tr [mgt-snl 3] %x %s\n", (unsigned)out.p0, Sys_ipstr(leaver));
        } else {
            if (!set_always)
                return SVRMGT_NBORS{};
            Sys_trace(0, "Tr [mgt-snl 4] %x %s\n", (unsigned)L->hstat.hinfo.host_id, Sys_ipstr(leaver));
        }
    }
    return out;
}

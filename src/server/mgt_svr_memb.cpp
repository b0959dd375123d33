// mgt_svr_memb: server management's side of the membership tree: the callback through which the tree asks
// for this host's status, merges statuses, delivers the global status, agreed host lists and management
// multicasts, and reports other groups; and the clean-up of host descriptors that follows every agreed host
// list.
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "server/mgt_svr_int.h"
#include "server/mgt_svr_memb.h"
#include "peer/prot.h"

namespace {

struct CleanupResult {
    bool new_host = false, freed = false, missing = false;
    std::vector<std::pair<ULONG, ULONG>> dropped; // host and int_port of each forgotten host
};

// Step 4: every listed host gets a descriptor, marked, with its tree index.
void mark_listed(SVRMGT_STATE* ps, const MTREE_HOST_ENTRY* hl, ULONG n, CleanupResult& r) {
    for (ULONG i = 0; i < n; i++) {
        const MTREE_HOST_ENTRY& e = hl[i];
        ps->mtree_host[i] = e.host_id;
        SVRMGT_HSDESCR* d = Svrmgt_lookup_host(ps, e.host_id);
        if (d == nullptr) {
            d = Svrmgt_alloc_hsdescr(ps);
            Svrmgt_init_hsdescr(d);
            d->marked = 1;
            MGTI_HOST_INFO& h = d->hstat.hinfo;
            h.host_id = e.host_id;
            h.int_port = e.int_port;
            h.svr_port = e.svr_port;
            h.gateway_ip = e.gateway_ip;
            h.ssl_svr_port = e.secure_svr_port;
            h.status = SVRMGT_HOST_INACTIVE;
            d->hstat.memb_status = SVRMGT_HOST_INACTIVE;
            Svrmgt_insert_host(ps, d);
            r.new_host = true;
        } else if (d != ps->plocal) {
            d->marked = 1;
        }
        d->mtree_index = USHORT(i);
    }
}

// Step 5: unlisted members become isolated; unlisted inactive hosts are forgotten.
void sweep_unlisted(SVRMGT_STATE* ps, CleanupResult& r) {
    QUEUE* hq = Svrmgt_queue(ps, SVRMGT_Q_HOSTS);
    ULONG n = 0;
    for (LINK *l = Queue_front(hq), *next; l != nullptr; l = next) {
        SYS_ASSERT_TEXT(++n < SVRMGT_MAX_LOOP, "FALSE");
        next = Queue_next(hq, l);
        auto* d = reinterpret_cast<SVRMGT_HSDESCR*>(l);
        if (d->marked || d == ps->plocal)
            continue;
        d->mtree_index = MTREE_NULL_HINDEX;
        if (d->in_netq) {
            d->hstat.memb_status = SVRMGT_HOST_ISOLATED;
            r.missing = true;
            continue;
        }
        const ULONG id = d->hstat.hinfo.host_id;
        Sys_trace(0, "Tr [mgt-cd] %x %d\n", (unsigned)id, (int)d->hstat.hinfo.int_port);
        Sys_trace(6, "Svrmgt_cleanup_inactive_descrs: free unmarked inactive descr for h %x\n", (unsigned)id);
        r.dropped.emplace_back(id, d->hstat.hinfo.int_port);
        Svrmgt_free_hsdescr(ps, d);
        r.freed = true;
    }
}

// Step 8: listed hosts missing from the local group_host list are added to the parameters file.
void add_peers(SVRMGT_STATE* ps, const MTREE_HOST_ENTRY* hl, ULONG n) {
    MGTI_HOST_INFO& h = ps->plocal->hstat.hinfo;
    bool added = false;
    for (ULONG i = 0; i < n; i++) {
        const ULONG id = hl[i].host_id;
        if (id == SVRMGT_LOOPBACK || h.num_peers >= MGTI_DEF_MAX_PEERS)
            continue;
        bool known = false;
        for (ULONG k = 0; k < h.num_peers && !known; k++)
            known = h.peers[k] == id;
        if (!known) {
            h.peers[h.num_peers++] = id;
            added = true;
        }
    }
    if (!added)
        return;
    h.update_time = ULONG(time(nullptr));
    Sys_trace(0, "Updating host parameters file with new peer entries (update time %d).\n",
              (int)h.update_time);
    if (Params_write(&h) != 1)
        Svrmgt_log_event(7, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 41, "%s", "(vesk_params.txt)");
}

// True when a tree index of the host list held so far names another host, or no host, in the new list. A
// plan of the root names hosts by these indexes, so one made on the list held so far would, applied now,
// place partitions on the wrong hosts or on none. Hosts appended to the list move no index.
bool indexes_moved(const SVRMGT_STATE* ps, const MTREE_HOST_ENTRY* hl, ULONG n) {
    if (ps->mtree_nhosts > n)
        return true;
    for (ULONG i = 0; i < ps->mtree_nhosts; i++)
        if (ps->mtree_host[i] != hl[i].host_id)
            return true;
    return false;
}

void rebuild_ring_index(SVRMGT_STATE* ps) {
    QUEUE* rq = Svrmgt_queue(ps, SVRMGT_Q_NBORS);
    ULONG i = 0;
    for (LINK* l = Queue_front(rq); l != nullptr; l = Queue_next(rq, l)) {
        auto* d =
            reinterpret_cast<SVRMGT_HSDESCR*>(reinterpret_cast<char*>(l) - offsetof(SVRMGT_HSDESCR, nlink));
        SYS_ASSERT(i < MTREE_MAX_HOSTS);
        ps->ring_index[i++] = d->mtree_index;
    }
    for (ULONG k = i; k < MTREE_MAX_HOSTS; k++)
        ps->ring_index[k] = SVRMGT_NHOSTS_NONE;
    if (i != ps->memb_nhosts)
        Sys_trace(0, "Tr [mgt-cd 1] %d %d\n", (int)i, (int)ps->memb_nhosts);
}

void other_group(SVRMGT_STATE* ps, const void* data, ULONG len) {
    if (len != sizeof(MTREE_GROUP_DESCR) || data == nullptr) {
        Sys_trace(0, "Tr [mgt-mtc 5] %d\n", (int)len);
        return;
    }
    Sys_spin_guard g(&ps->slock);
    std::memcpy(&ps->split_descr, data, sizeof ps->split_descr);
    ps->split_group = 1;
    Sys_trace(0, "This host has detected a previously subnetted host group (%llx) with host %s\n",
              (unsigned long long)ps->split_descr.id, Sys_ipstr(ps->plocal->hstat.hinfo.host_id));
    Event_signal(&ps->events[2]);
}

void npf_advice(SVRMGT_STATE* ps, ULONG value) {
    if (value > MGTI_MAX_NET_PERF_FACTOR) {
        Sys_trace(0, "Tr [mgt-mtc 6] %d\n", (int)value);
        return;
    }
    Sys_spin_guard g(&ps->slock);
    if (!ps->plocal->hstat.hinfo.auto_npf)
        return;
    if (value < ps->rec_npf)
        Sys_trace(0, "This host is recommending a lower net_perf_factor of %d\n", (int)value);
    ps->rec_npf = UCHAR(value);
}

} // namespace

void Svrmgt_cleanup_inactive_descrs(SVRMGT_STATE* ps, ULONGLONG mtree_id, const MTREE_HOST_ENTRY* hl,
                                    ULONG n) {
    SVRMGT_CHECK(ps);
    SYS_ASSERT((mtree_id == 0) == (n == 0) && n < MTREE_MAX_HOSTS + 1);
    CleanupResult r;
    bool root;
    {
        Sys_spin_guard g(&ps->slock);
        if (n == 1 && ps->hypervisor && ps->memb_nhosts > 2) {
            Sys_trace(0, "This host has been isolated; VM snapshotting suspected; restarting.\n");
            Svrmgt_start_restarter(ps);
        }
        if (indexes_moved(ps, hl, n))
            ps->stale_plan_memb_id = ps->memb_id;
        std::memset(ps->mtree_host, 0, sizeof ps->mtree_host);
        ps->mtree_id = mtree_id;
        ps->mtree_nhosts = n;
        QUEUE* hq = Svrmgt_queue(ps, SVRMGT_Q_HOSTS);
        for (LINK* l = Queue_front(hq); l != nullptr; l = Queue_next(hq, l))
            reinterpret_cast<SVRMGT_HSDESCR*>(l)->marked = 0;
        if (n == 0)
            ps->plocal->mtree_index = MTREE_NULL_HINDEX;
        mark_listed(ps, hl, n, r);
        sweep_unlisted(ps, r);
        ps->is_root = n > 0 && hl[0].host_id == ps->plocal->hstat.hinfo.host_id;
        SYS_ASSERT(!ps->is_root || ps->plocal->mtree_index == 0);
        rebuild_ring_index(ps);
        add_peers(ps, hl, n);
        root = ps->is_root;
    }
    // The peer connections of forgotten hosts are closed outside the state's lock (the transport takes its
    // own locks).
    if (PROT_STATE* pprot = Svrmgt_prot(ps))
        for (const auto& [host, port] : r.dropped)
            if (PROT_CONN* pc = Prot_conn_lookup(pprot, host, port)) {
                Sys_trace(0, "Closing connection to host %s removed from group \n", Sys_ipstr(host));
                Prot_remove_conn(pprot, pc);
            }
    bool changed = false;
    if (root && (r.missing || r.freed)) {
        Svrmgt_set_new_membership(ps, 1, 1, 0, nullptr, &changed);
    } else if (root && r.new_host) {
        Sys_trace(0, "Tr [mgt-snm 0] %d\n", 1);
        Svrmgt_send_agmt(ps, 0, 0, 0, nullptr);
    }
    if (r.new_host || r.freed || changed)
        Svrmgt_update_status(ps);
}

void Svrmgt_mtree_cb(void* user_data, int event, void* data, ULONG data_len, void* out_ptr, void* out_len) {
    SVRMGT_STATE* ps = static_cast<SVRMGT_STATE*>(user_data);
    SVRMGT_CHECK(ps);
    SYS_ASSERT(ps->plocal->hstat.hinfo.host_id != 0);
    if (event == MTREE_CB_REQ_LOCAL_STAT || event == MTREE_CB_MERGE_STAT || event == MTREE_CB_REQ_GLOB_STAT) {
        Svrmgt_status_cb(ps, event, data, data_len, out_ptr, out_len);
        return;
    }
    bool stopping;
    {
        Sys_spin_guard g(&ps->slock);
        stopping = ps->mcb_stopping;
    }
    switch (event) {
    case MTREE_CB_GLOB_STAT:
        if (!stopping)
            Svrmgt_status_cb(ps, event, data, data_len, out_ptr, out_len);
        break;
    case MTREE_CB_AGMT: {
        if (stopping)
            break;
        SYS_ASSERT(out_ptr != NULL && out_len != NULL && *static_cast<ULONG*>(out_len) == 8);
        const ULONGLONG id = *static_cast<ULONGLONG*>(out_ptr);
        const ULONG n = data_len / sizeof(MTREE_HOST_ENTRY);
        SYS_ASSERT(data_len % sizeof(MTREE_HOST_ENTRY) == 0 && n <= MTREE_MAX_HOSTS);
        const auto* hl = static_cast<const MTREE_HOST_ENTRY*>(data);
        Sys_trace(0, "Tr [mgt-mtc 0] %d\n", (int)n);
        Sys_trace(0, "New host group: %llx (%d hosts)\n", (unsigned long long)id, (int)n);
        for (ULONG i = 0; i < n; i++)
            Sys_trace(0, "Host group: index %d host %s int_port %d\n", (int)i, Sys_ipstr(hl[i].host_id),
                      (int)hl[i].int_port);
        Svrmgt_cleanup_inactive_descrs(ps, n ? id : 0, hl, n);
        break;
    }
    case MTREE_CB_USER_MSG: {
        const bool own = Svrmgt_is_own_mcast(data);
        if (!stopping)
            Svrmgt_receive_mcast(ps, data, data_len);
        // A message from another host belongs to the callback; a sender's own message stays the sender's.
        if (!own)
            Sys_free(data);
        break;
    }
    case MTREE_CB_OTHER_GROUP:
        if (!stopping)
            other_group(ps, data, data_len);
        break;
    case MTREE_CB_NPF_ADVICE:
        if (!stopping)
            npf_advice(ps, data_len);
        break;
    default:
        Sys_trace(6, "Svrmgt_mtree_cb: unknown callback code ignored (%d)\n", event);
        Sys_trace(0, "Tr [mgt-mtc 2] %d\n", event);
        break;
    }
}

// mgt_svr_status: the status exchange of the membership tree. Every host produces its status, the tree
// merges the statuses of each subtree on the way up, the root turns the merged status of all hosts into the
// global status (committing joins and finished leaves on the way) and every host applies the global status.
// The partition layer's figures (masters, replicas, capacities, plans) are carried as the records define
// them; while the partition layer is absent from this build, every host reports none.
#include <cstring>
#include <ctime>

#include "server/mgt_svr_int.h"
#include "server/mgt_svr_memb.h"

// After the request service's headers (see mgt_svr.h).
#include "partition/part.h"
#include "peer/prot.h"
#include "store/stor.h"

namespace {

constexpr UCHAR kNone8 = 255;
constexpr int16_t kNoCount = 1025;
constexpr USHORT kMoving = 0x8000;

int count_bits(const ULONGLONG* v) {
    int n = 0;
    for (int i = 0; i < 4; i++)
        n += __builtin_popcountll(v[i]);
    return n;
}

void fill_lists(USHORT* l, size_t n) {
    for (size_t i = 0; i < n; i++)
        l[i] = SVRMGT_NHOSTS_NONE;
}

// One partition's master and replicas of n merged into a; true on a collision.
bool merge_partition(SVRMGT_MRGSTAT* a, const SVRMGT_MRGSTAT* n, ULONG p, ULONG max_replicas) {
    const USHORT none = SVRMGT_NHOSTS_NONE;
    bool collision = false;
    if (n->master[p] != none &&
        (a->master[p] == none || ((a->master[p] & kMoving) && !(n->master[p] & kMoving))))
        a->master[p] = n->master[p];
    if (n->repl1[p] != none) {
        if (a->repl1[p] == none) {
            a->repl1[p] = n->repl1[p];
        } else if (max_replicas == 2 && a->repl2[p] == none) {
            a->repl2[p] = n->repl1[p];
            if (n->repl2[p] != none)
                collision = true;
        } else if (a->repl2[p] == none) {
            // One replica configured and two hosts hold one: a change of replica was under way. Should the
            // master be gone, the placement may promote either, the other as its buddy, so both are kept.
            a->repl2[p] = n->repl1[p];
            collision = true;
        } else {
            collision = true;
        }
    }
    if (n->repl2[p] != none) {
        if (a->repl2[p] == none)
            a->repl2[p] = n->repl2[p];
        else
            collision = true;
    }
    if (collision)
        Sys_trace(6, "Collision for partno %d - %d %d\n", (int)p, (int)a->repl1[p], (int)a->repl2[p]);
    return collision;
}

void merge_rstat(SVRMGT_MRG_RSTAT& a, const SVRMGT_MRG_RSTAT& n, bool n_active) {
    a.start_req |= n.start_req;
    a.stop_req |= n.stop_req;
    if (!n_active)
        return;
    if (a.state == 3)
        a.state = n.state;
    else if ((a.state == 0 && n.state == 1) || (a.state == 1 && n.state == 0))
        a.state = 2;
}

// Host statistics: u32 counters up to byte 144 and u64 byte counts after it are summed; the largest object
// time-out (byte 132) keeps the maximum.
void merge_hoststats(UCHAR* a, const UCHAR* n) {
    constexpr size_t kMaxField = 132, kWide = 144;
    for (size_t off = 0; off < kWide; off += 4) {
        ULONG x, y;
        std::memcpy(&x, a + off, 4);
        std::memcpy(&y, n + off, 4);
        x = off == kMaxField ? (x > y ? x : y) : x + y;
        std::memcpy(a + off, &x, 4);
    }
    for (size_t off = kWide; off < SVRMGT_HOSTSTATS_LEN; off += 8) {
        ULONGLONG x, y;
        std::memcpy(&x, a + off, 8);
        std::memcpy(&y, n + off, 8);
        x += y;
        std::memcpy(a + off, &x, 8);
    }
}

} // namespace

void Svrmgt_init_mrgstat(SVRMGT_MRGSTAT* s) {
    std::memset(s, 0, sizeof *s);
    s->code = SVRMGT_MRGSTAT_CODE;
    fill_lists(s->master, SVRMGT_NPART);
    fill_lists(s->repl1, SVRMGT_NPART);
    fill_lists(s->repl2, SVRMGT_NPART);
    std::memset(s->capacity, kNone8, sizeof s->capacity);
    for (int16_t& c : s->npart)
        c = kNoCount;
    s->max_replicas = s->query_index_mode = s->npf = kNone8;
    for (SVRMGT_MRG_RSTAT& r : s->rstat)
        r = SVRMGT_MRG_RSTAT{0, 3, 0, 0};
    s->store_ver = SVRMGT_STORE_VERSION;
    s->lowest_build = SVRMGT_BUILD;
}

void Svrmgt_init_globstat(SVRMGT_GLOBSTAT* g) {
    std::memset(g, 0, sizeof *g);
    g->code = SVRMGT_GLOBSTAT_CODE;
    fill_lists(g->master, SVRMGT_NPART);
    fill_lists(g->repl1, SVRMGT_NPART);
    fill_lists(g->repl2, SVRMGT_NPART);
    fill_lists(g->target, SVRMGT_NPART);
    std::memset(g->capacity, kNone8, sizeof g->capacity);
    for (int16_t& c : g->npart)
        c = kNoCount;
    std::memset(g->rstate, 3, sizeof g->rstate);
    g->max_replicas = g->query_index_mode = g->npf = kNone8;
    g->store_ver = SVRMGT_STORE_VERSION;
    g->lowest_build = SVRMGT_BUILD;
}

void Svrmgt_merge_status(SVRMGT_MRGSTAT* a, const SVRMGT_MRGSTAT* n) {
    SYS_ASSERT(a->code == SVRMGT_MRGSTAT_CODE && n->code == SVRMGT_MRGSTAT_CODE);
    if (a->mtree_id != n->mtree_id)
        return;
    a->resend_req |= n->resend_req;
    if (a->store_ver != n->store_ver)
        a->store_ver = 0xFFFF;
    if (n->lowest_build < a->lowest_build)
        a->lowest_build = n->lowest_build;
    if (n->npf < a->npf)
        a->npf = n->npf;
    if (n->mgt_time > a->mgt_time) {
        a->mgt_time = n->mgt_time;
        a->mgt_time_host = n->mgt_time_host;
    }
    if (n->cliparams_ver > a->cliparams_ver) {
        a->cliparams_ver = n->cliparams_ver;
        a->cliparams_host = n->cliparams_host;
    }
    // Authorization versions: the newest list with the host that holds it; the latest valid login table.
    if (Auth_al_ver0_is_newer(n->al_ver, a->al_ver)) {
        a->al_ver = n->al_ver;
        a->al_host = n->al_host;
    }
    if (n->lt_present) {
        a->lt_ver = a->lt_present ? Auth_lt_ver_merge(a->lt_ver, n->lt_ver) : n->lt_ver;
        a->lt_present = 1;
    }
    if (!a->active && n->active) {
        a->max_replicas = n->max_replicas;
        a->query_index_mode = n->query_index_mode;
    }
    if (n->memb_id != 0 && n->memb_id != a->memb_id) {
        a->mismatch = 1;
        return;
    }
    a->mismatch |= n->mismatch;
    if (a->store_time == 0)
        a->store_time = n->store_time;
    for (int i = 0; i < 4; i++) {
        a->active_vec[i] |= n->active_vec[i];
        a->seeking_vec[i] |= n->seeking_vec[i];
    }
    a->active |= n->active;
    a->rebal_done |= n->rebal_done;
    a->lv_done |= n->lv_done;
    a->lru_req |= n->lru_req;
    a->lru_on |= n->lru_on;
    a->repl_susp_req |= n->repl_susp_req;
    a->repl_suspended |= n->repl_suspended;
    a->heal_pending |= n->heal_pending;
    a->collision |= n->collision;
    if (a->leaver == 0)
        a->leaver = n->leaver;
    for (ULONG w = 0; w < SVRMGT_NPART / 32; w++) {
        a->moving_vec[w] |= n->moving_vec[w];
        a->busy_vec[w] |= n->busy_vec[w];
        a->notready_vec[w] |= n->notready_vec[w];
    }
    const ULONG maxr = a->max_replicas == kNone8 ? 1 : a->max_replicas;
    for (ULONG p = 0; p < SVRMGT_NPART; p++)
        if (merge_partition(a, n, p, maxr))
            a->collision = 1;
    for (ULONG r = 0; r < MGTI_DEF_MAX_REM_STORES; r++)
        merge_rstat(a->rstat[r], n->rstat[r], n->active != 0);
    for (ULONG h = 0; h < MTREE_MAX_HOSTS; h++) {
        if (a->capacity[h] == kNone8)
            a->capacity[h] = n->capacity[h];
        if (a->npart[h] == kNoCount)
            a->npart[h] = n->npart[h];
        if (a->stamp[h] == 0)
            a->stamp[h] = n->stamp[h];
    }
    merge_hoststats(a->hoststats, n->hoststats);
}

namespace {

// ---- event 1: the local status -------------------------------------------------------------------------

// This host's authorization versions, read before server management's lock is taken.
struct AuthVersions {
    ULONG al_ver = 0, lt_ver = 0;
    bool lt_valid = false;
};

AuthVersions auth_versions(SVRMGT_STATE* ps) {
    AuthVersions v;
    if (FILT_STATE* pf = Svrmgt_filt(ps)) {
        v.al_ver = Auth_al_ver_get(&pf->auth);
        v.lt_ver = Auth_lt_ver_get(&pf->auth, &v.lt_valid);
    }
    return v;
}

void produce_local(SVRMGT_STATE* ps, SVRMGT_MRGSTAT* s) {
    const AuthVersions av = auth_versions(ps);
    Sys_spin_guard g(&ps->slock);
    SVRMGT_HSDESCR* L = ps->plocal;
    const MGTI_HOST_INFO& h = L->hstat.hinfo;
    Svrmgt_init_mrgstat(s);
    s->mtree_id = ps->mtree_id;
    s->memb_id = ps->memb_id;
    s->mgt_time = h.mgt_time;
    s->mgt_time_host = s->cliparams_host = s->al_host = h.host_id;
    s->cliparams_ver = L->hstat.cliparams_ver;
    s->al_ver = av.al_ver;
    s->lt_ver = av.lt_ver;
    s->lt_present = av.lt_valid ? 1 : 0;
    s->resend_req = ps->resend_req;
    ps->resend_req = 0;
    s->npf = ps->rec_npf;
    const ULONG me = L->mtree_index;
    if (L->hstat.seeking && me < MTREE_MAX_HOSTS)
        Svrmgt_hvec_set(s->seeking_vec, me);
    if (L->hstat.memb_status != SVRMGT_HOST_ACTIVE || me >= MTREE_MAX_HOSTS) {
        s->max_replicas = s->query_index_mode = kNone8;
        return;
    }
    Svrmgt_hvec_set(s->active_vec, me);
    s->active = 1;
    s->store_time = ps->store_time;
    s->max_replicas = ps->max_replicas;
    s->query_index_mode = ps->query_index_mode;
    s->rebal_done = L->hstat.rebal_done;
    s->lv_done = L->hstat.lv_done;
    s->lru_req = L->hstat.lru_req;
    s->lru_on = L->hstat.lru_on;
    s->repl_susp_req = L->hstat.repl_susp_req;
    s->repl_suspended = L->hstat.repl_suspended;
    if (L->hstat.lv_seeking)
        s->leaver = h.host_id;
    // Without the partition layer (the process is ending) the host reports no partitions.
    if (Svrmgt_part(ps) != nullptr)
        Svrmgt_fill_local_parts(ps, s, USHORT(me));
    // The busy and not-ready masters and the host statistics as the membership checker last fetched them.
    std::memcpy(s->busy_vec, ps->chk_busy_vec, sizeof s->busy_vec);
    std::memcpy(s->notready_vec, ps->chk_notready_vec, sizeof s->notready_vec);
    static_assert(sizeof s->hoststats == sizeof ps->chk_hoststats);
    std::memcpy(s->hoststats, &ps->chk_hoststats, sizeof s->hoststats);
    for (ULONG r = 0; r < MGTI_DEF_MAX_REM_STORES; r++)
        s->rstat[r] = SVRMGT_MRG_RSTAT{L->hstat.rstat[r].start_req, L->hstat.rstat[r].state,
                                       L->hstat.rstat[r].stop_req, 0};
    const ULONG cap = L->hstat.pinfo.cur_cap;
    s->capacity[me] = UCHAR(cap > 254 ? 254 : cap);
    s->npart[me] = int16_t(L->hstat.pinfo.npart);
    s->stamp[me] = USHORT(L->hstat.pinfo.flush_epoch & 0xFFF);
}

// ---- event 3: the global status at the root
// ----------------------------------------------------------------

// Steps 2 to 5: what the global status copies from the merged one. Under the lock.
void copy_merged(SVRMGT_STATE* ps, SVRMGT_GLOBSTAT* g, const SVRMGT_MRGSTAT* m) {
    g->store_ver = m->store_ver;
    g->lowest_build = m->lowest_build;
    g->mgt_time = m->mgt_time;
    g->mgt_time_host = m->mgt_time_host;
    g->cliparams_ver = m->cliparams_ver;
    g->cliparams_host = m->cliparams_host;
    g->al_ver = m->al_ver;
    g->al_host = m->al_host;
    g->lt_ver = m->lt_ver;
    g->lt_present = m->lt_present;
    g->max_replicas = m->max_replicas;
    if (m->npf != ps->plast_glob->npf)
        Sys_trace(0, "Newly recommended net_perf_factor = %d (was %d)\n", (int)m->npf,
                  (int)ps->plast_glob->npf);
    g->npf = m->npf;
    g->query_index_mode = m->query_index_mode;
}

void copy_figures(SVRMGT_GLOBSTAT* g, const SVRMGT_MRGSTAT* m) {
    g->store_time = m->store_time;
    g->lvr_rebalanced = m->rebal_done;
    g->lru_on = m->lru_req;
    g->repl_susp = m->repl_susp_req;
    g->collision = m->collision;
    std::memcpy(g->moving_vec, m->moving_vec, sizeof g->moving_vec);
    std::memcpy(g->busy_vec, m->busy_vec, sizeof g->busy_vec);
    std::memcpy(g->notready_vec, m->notready_vec, sizeof g->notready_vec);
    for (ULONG p = 0; p < SVRMGT_NPART; p++)
        g->master[p] = (m->master[p] & kMoving) ? USHORT(SVRMGT_NHOSTS_NONE) : m->master[p];
    std::memcpy(g->repl1, m->repl1, sizeof g->repl1);
    std::memcpy(g->repl2, m->repl2, sizeof g->repl2);
    for (ULONG r = 0; r < MGTI_DEF_MAX_REM_STORES; r++) {
        const SVRMGT_MRG_RSTAT& s = m->rstat[r];
        UCHAR st = s.state;
        if (s.stop_req && st != 0)
            st = 4;
        else if (s.start_req && st != 1)
            st = 5;
        g->rstate[r] = st;
    }
    std::memcpy(g->capacity, m->capacity, sizeof g->capacity);
    std::memcpy(g->npart, m->npart, sizeof g->npart);
    std::memcpy(g->stamp, m->stamp, sizeof g->stamp);
    std::memcpy(g->hoststats, m->hoststats, sizeof g->hoststats);
}

// Step 4: the current leaver; returns the leaver whose leave finished (0: none). Under the lock.
ULONG current_leaver(SVRMGT_STATE* ps, SVRMGT_GLOBSTAT* g, const SVRMGT_MRGSTAT* m) {
    const ULONG lvr = ps->plast_glob->cur_leaver;
    if (lvr == 0)
        return 0;
    SVRMGT_HSDESCR* d = Svrmgt_lookup_host(ps, lvr);
    if (d == nullptr || !d->in_netq)
        return 0;
    if (m->lv_done)
        return lvr;
    g->cur_leaver = lvr;
    return 0;
}

// Step 6: the joiners of this exchange (seeking hosts not on the ring); true when any. Under the lock.
bool joiners(SVRMGT_STATE* ps, const SVRMGT_MRGSTAT* m, ULONGLONG* jv) {
    bool any = false;
    for (ULONG i = 0; i < MTREE_MAX_HOSTS; i++) {
        if (!Svrmgt_hvec_test(m->seeking_vec, i))
            continue;
        if (i >= ps->mtree_nhosts || ps->mtree_host[i] == 0)
            continue;
        SVRMGT_HSDESCR* d = Svrmgt_lookup_host(ps, ps->mtree_host[i]);
        if (d == nullptr || d->in_netq)
            continue;
        Svrmgt_hvec_set(jv, i);
        any = true;
    }
    if (any && m->lowest_build < SVRMGT_LOWEST_JOIN_BUILD) {
        if (!ps->join_held) {
            ps->join_held = 1;
            Sys_trace(0,
                      "WARNING: One or more hosts with build # %d detected in the group; they are blocking "
                      "join requests.\n",
                      (int)m->lowest_build);
            Sys_trace(
                0,
                "Stop service for all hosts prior to build # %d before joining; only rolling upgrade is "
                "supported.\n",
                (int)SVRMGT_LOWEST_JOIN_BUILD);
        }
        return false;
    }
    return any;
}

} // namespace

SVRMGT_GLOBSTAT* Svrmgt_get_global_status(SVRMGT_STATE* ps, const SVRMGT_MRGSTAT* m) {
    SVRMGT_GLOBSTAT* g = ps->pglob_out;
    ULONG finished = 0;
    ULONGLONG jv[4] = {0, 0, 0, 0};
    bool join = false, resend = false;
    {
        Sys_spin_guard lk(&ps->slock);
        Svrmgt_init_globstat(g);
        g->mtree_id = ps->mtree_id;
        g->memb_id = ps->memb_id;
        if (!ps->is_root || m->mtree_id != ps->mtree_id) {
            g->invalid = 1;
            Sys_trace(0, "Tr [mgt-ggs 0] %llx %llx\n", (unsigned long long)m->mtree_id,
                      (unsigned long long)ps->mtree_id);
            return g;
        }
        copy_merged(ps, g, m);
        const int nactive = count_bits(m->active_vec);
        if (ULONG(nactive) != ps->memb_nhosts || m->memb_id != ps->memb_id || m->mismatch) {
            if (ULONG(nactive) != ps->memb_nhosts)
                Sys_trace(0, "Tr [mgt-ggs 1] %d\n", nactive);
            g->unstable = 1;
            std::memcpy(g->hoststats, ps->plast_glob->hoststats, sizeof g->hoststats);
            Sys_trace(0, "Tr [mgt-ggs 2] %llx %llx %d\n", (unsigned long long)m->memb_id,
                      (unsigned long long)ps->memb_id, (int)m->mismatch);
            resend = m->resend_req != 0;
        } else {
            finished = current_leaver(ps, g, m);
            if (m->heal_pending)
                Sys_trace(0, "Tr [mgt-ggs 2a]\n");
            copy_figures(g, m);
            join = joiners(ps, m, jv);
            resend = m->resend_req != 0;
            if (!join && finished == 0 && ps->plast_glob->cur_leaver == 0 && m->leaver != 0 &&
                Svrmgt_part(ps) == nullptr) {
                // No load-balancing plan is needed before a leave while the partition layer is absent:
                // the host asking to leave becomes the current leaver at once.
                g->cur_leaver = m->leaver;
                Sys_trace(0, "Tr [mgt-ggs 6] %llx %s\n", (unsigned long long)ps->memb_id,
                          Sys_ipstr(m->leaver));
            }
        }
    }
    if (join || finished != 0) {
        bool changed = false;
        Svrmgt_set_new_membership(ps, 1, 0, finished, join ? jv : nullptr, &changed);
        if (changed)
            Svrmgt_update_status(ps);
        Sys_spin_guard lk(&ps->slock);
        g->memb_id = ps->memb_id;
    } else if (resend) {
        Sys_trace(0, "Tr [mgt-ggs 4]\n");
        Svrmgt_send_agmt(ps, 0, 0, 0, nullptr);
    }
    Svrmgt_plan_at_root(ps, g, m, finished);
    return g;
}

namespace {

// ---- event 4: applying the global status
// ---------------------------------------------------------------------

// The leaver named by the status, as a member sees it. Under the lock; true when the local host was named
// without having asked (it restarts).
bool apply_leaver(SVRMGT_STATE* ps, const SVRMGT_GLOBSTAT* g) {
    SVRMGT_HSDESCR* L = ps->plocal;
    SVRMGT_HSTAT& st = L->hstat;
    if (g->cur_leaver == 0) {
        st.cur_leaver = 0;
        st.rebal_done = st.lvr_seen = 0;
        return false;
    }
    bool isolated = false;
    if (g->cur_leaver != st.cur_leaver) {
        Sys_trace(0, "Membership status: new leaver %s\n", Sys_ipstr(g->cur_leaver));
        st.cur_leaver = g->cur_leaver;
        st.rebal_done = st.lvr_seen = 0;
        if (g->cur_leaver == st.hinfo.host_id) {
            if (st.lv_seeking) {
                st.lv_seeking = 0;
                st.lv_done = 0;
                Svrmgt_leaver_named(ps);
            } else {
                Sys_trace(0, "Tr [mgt-sgs 2]\n");
                isolated = true;
            }
        } else if (SVRMGT_HSDESCR* d = Svrmgt_lookup_host(ps, g->cur_leaver); d != nullptr) {
            d->hstat.hinfo.status = SVRMGT_HOST_LEAVING;
            Svrmgt_set_nbors(ps, g->cur_leaver, 0);
        }
    }
    if (g->lvr_rebalanced && g->cur_leaver == st.hinfo.host_id)
        Svrmgt_leaver_rebalanced(ps);
    if (g->lvr_rebalanced && g->cur_leaver != st.hinfo.host_id && !st.lvr_seen) {
        Sys_trace(0, "Membership status: rebalancing done for remote leaving host %s\n",
                  Sys_ipstr(g->cur_leaver));
        SVRMGT_HSDESCR* d = Svrmgt_lookup_host(ps, g->cur_leaver);
        if (PART_STATE* pp = Svrmgt_part(ps); pp != nullptr && d != nullptr && d->hstat.hinfo.int_port != 0)
            Part_notify_leave_start(pp, g->cur_leaver, d->hstat.hinfo.int_port);
        else
            Sys_trace(0, "Tr [mgt-sgs 6] %s\n", Sys_ipstr(g->cur_leaver));
        st.lvr_seen = 1;
    }
    return isolated;
}

// Step 3: an inactive host takes the store's replica count and query index mode. Under the lock.
void conform_inactive(SVRMGT_STATE* ps, const SVRMGT_GLOBSTAT* g) {
    if (g->memb_id == 0)
        return;
    const MGTI_HOST_INFO& h = ps->plocal->hstat.hinfo;
    if (g->max_replicas != kNone8 && g->max_replicas != ps->max_replicas &&
        g->max_replicas != h.max_replicas && (g->max_replicas == 1 || g->max_replicas == 2)) {
        // The partition layer refuses while quorums of an earlier membership remain; the next global status
        // tries again (a value from another host is never a reason to stop this one).
        if (PART_STATE* pp = Svrmgt_part(ps); pp != nullptr && Part_set_max_replicas(pp, g->max_replicas)) {
            Sys_trace(
                0,
                "Warning: inactive host has changed max_replicas to conform to active store (lcl %u glob "
                "%u).\n",
                (unsigned)ps->max_replicas, (unsigned)g->max_replicas);
            ps->max_replicas = g->max_replicas;
        }
    }
    if (g->query_index_mode != kNone8 && g->query_index_mode != ps->query_index_mode &&
        g->query_index_mode != h.query_index_mode && g->query_index_mode <= 2) {
        Sys_trace(
            0,
            "Warning: inactive host has changed query_index_mode to conform to active store (lcl %u glob "
            "%u).\n",
            (unsigned)ps->query_index_mode, (unsigned)g->query_index_mode);
        Svrmgt_set_query_index_mode(ps, g->query_index_mode);
        ps->query_index_mode = g->query_index_mode;
    }
}

// LRU recycling follows the store's flag. Under the lock.
void apply_lru(SVRMGT_STATE* ps, const SVRMGT_GLOBSTAT* g) {
    SVRMGT_HSTAT& st = ps->plocal->hstat;
    if (st.lru_on == g->lru_on)
        return;
    st.lru_on = g->lru_on;
    FILT_STATE* pf = Svrmgt_filt(ps);
    if (pf == nullptr || pf->pstormgt == nullptr)
        return;
    if (g->lru_on)
        Stor_mgt_start_lru_recycling(pf->pstormgt);
    else
        Stor_mgt_stop_lru_recycling(pf->pstormgt);
}

// Replication to remote stores follows the group's memory suspension; its end makes the store resend what
// changed meanwhile. Under the lock.
void apply_repl_susp(SVRMGT_STATE* ps, const SVRMGT_GLOBSTAT* g) {
    SVRMGT_HSTAT& st = ps->plocal->hstat;
    if (st.repl_suspended == g->repl_susp)
        return;
    st.repl_suspended = g->repl_susp;
    FILT_STATE* pf = Svrmgt_filt(ps);
    if (pf == nullptr || pf->pstormgt == nullptr)
        return;
    if (g->repl_susp) {
        Stor_mgt_start_repl_suspension(pf->pstormgt);
        Svrmgt_log_event(40, SYS_LOG_SEV_WARNING, SVRMGT_EVCAT_STOR, 61, "%s", "");
    } else {
        Stor_mgt_stop_repl_suspension(pf->pstormgt);
        Svrmgt_log_event(38, SYS_LOG_SEV_INFO, SVRMGT_EVCAT_STOR, 62, "%s",
                         "(high memory usage condition was resolved)");
    }
}

void apply_global(SVRMGT_STATE* ps, const SVRMGT_GLOBSTAT* g) {
    bool isolated = false, member_applied = false;
    {
        Sys_spin_guard lk(&ps->slock);
        if (ps->mtree_id == 0 || g->mtree_id != ps->mtree_id || g->invalid) {
            Sys_trace(0, "Tr [mgt-sgs 0] %d %llx %llx %d\n", (int)(ps->mtree_id != 0),
                      (unsigned long long)g->mtree_id, (unsigned long long)ps->mtree_id, (int)g->invalid);
            return;
        }
        if (g->npf != kNone8 && g->npf != ps->net_perf_factor && ps->plocal->hstat.hinfo.auto_npf) {
            Sys_trace(0,
                      "Warning: host has changed net_perf_factor to conform to host group's recommendation "
                      "(now %u was %u).\n",
                      (unsigned)g->npf, (unsigned)ps->net_perf_factor);
            ps->net_perf_factor = g->npf;
            if (PROT_STATE* pprot = Svrmgt_prot(ps))
                Prot_set_timeout(pprot, g->npf);
            Mtree_set_params(&ps->mtree, g->npf);
        }
        const bool member = ps->plocal->hstat.memb_status == SVRMGT_HOST_ACTIVE;
        if (g->unstable || g->memb_id != ps->memb_id || !member) {
            if (g->unstable || g->memb_id != ps->memb_id)
                Sys_trace(0,
                          ps->memb_known ? "Tr [mgt-sgs 1] %llx %llx %d\n" : "Tr [mgt-sgs 2] %llx %llx %d\n",
                          (unsigned long long)g->memb_id, (unsigned long long)ps->memb_id, (int)g->unstable);
            SVRMGT_GLOBSTAT* last = ps->plast_glob;
            last->store_ver = g->store_ver;
            last->lowest_build = g->lowest_build;
            last->mgt_time = g->mgt_time;
            last->mgt_time_host = g->mgt_time_host;
            last->cliparams_ver = g->cliparams_ver;
            last->cliparams_host = g->cliparams_host;
            last->mtree_id = g->mtree_id;
            ps->lowest_ver = g->lowest_build;
            if (!member)
                conform_inactive(ps, g);
            Svrmgt_drop_lb_mark(ps);
            ps->have_glob = 1;
            return;
        }
        isolated = apply_leaver(ps, g);
        apply_lru(ps, g);
        Svrmgt_apply_part_status(ps, g, !ps->have_glob || ps->plast_glob->mtree_id != g->mtree_id);
        std::memcpy(ps->mastlist, g->master, sizeof ps->mastlist);
        apply_repl_susp(ps, g);
        ps->lowest_ver = g->lowest_build;
        std::memcpy(ps->plast_glob, g, sizeof *g);
        ps->have_glob = 1;
        member_applied = true;
    }
    if (member_applied) {
        // The request service keeps a store figure of the status, and clients' gateway lists follow the
        // masters it names (both outside the state's lock).
        if (FILT_STATE* pf = Svrmgt_filt(ps)) {
            FILT_HOSTSTATS st;
            std::memcpy(&st, g->hoststats, sizeof st);
            Filt_set_store_stats(pf, st.nmo);
        }
        Svrmgt_update_gwy_list(ps);
    }
    if (isolated) {
        Svrmgt_log_event(16, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 60, "%s",
                         "Network interruption forces an immediate restart.");
        Sys_trace(0, "Membership status: network interruption forces immediate restart.\n");
        Svrmgt_start_restarter(ps);
    }
}

} // namespace

void Svrmgt_status_cb(SVRMGT_STATE* ps, int event, void* data, ULONG len, void* out_ptr, void* out_len) {
    auto** pout = static_cast<void**>(out_ptr);
    auto* plen = static_cast<ULONG*>(out_len);
    switch (event) {
    case MTREE_CB_REQ_LOCAL_STAT:
        SYS_ASSERT(data == NULL && pout != NULL && plen != NULL);
        produce_local(ps, ps->plocal_stat);
        *pout = ps->plocal_stat;
        *plen = sizeof(SVRMGT_MRGSTAT);
        break;
    case MTREE_CB_MERGE_STAT: {
        SYS_ASSERT(pout != NULL && plen != NULL && *pout != NULL);
        // A successor's status of another length or code comes from a host this build does not understand:
        // it is left out of the merge.
        const auto* n = static_cast<const SVRMGT_MRGSTAT*>(data);
        if (len != sizeof(SVRMGT_MRGSTAT) || n == nullptr || n->code != SVRMGT_MRGSTAT_CODE ||
            *plen != sizeof(SVRMGT_MRGSTAT)) {
            Sys_trace(0, "Tr [mgt-mtc 3] %d\n", (int)len);
            break;
        }
        Svrmgt_merge_status(static_cast<SVRMGT_MRGSTAT*>(*pout), n);
        break;
    }
    case MTREE_CB_REQ_GLOB_STAT: {
        SYS_ASSERT(pout != NULL && plen != NULL);
        const auto* m = static_cast<const SVRMGT_MRGSTAT*>(data);
        if (len != sizeof(SVRMGT_MRGSTAT) || m == nullptr || m->code != SVRMGT_MRGSTAT_CODE) {
            Sys_trace(0, "Tr [mgt-mtc 3] %d\n", (int)len);
            *pout = nullptr;
            *plen = 0;
            break;
        }
        *pout = Svrmgt_get_global_status(ps, m);
        *plen = sizeof(SVRMGT_GLOBSTAT);
        break;
    }
    case MTREE_CB_GLOB_STAT: {
        const auto* g = static_cast<const SVRMGT_GLOBSTAT*>(data);
        if (len != sizeof(SVRMGT_GLOBSTAT) || g == nullptr || g->code != SVRMGT_GLOBSTAT_CODE) {
            Sys_trace(0, "Tr [mgt-mtc 3] %d\n", (int)len);
            break;
        }
        apply_global(ps, g);
        break;
    }
    default:
        SYS_ASSERT(false);
    }
}

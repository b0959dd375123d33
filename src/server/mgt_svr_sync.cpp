// mgt_svr_sync: parameter synchronisation and build compatibility. The global status of the membership
// tree names the newest host parameters, client parameters and authorization list of the group with the
// host that holds each, and the lowest build. One run compares them with the local copies, fetches a newer
// copy from its holder through an inter-host request and applies it while the daemon runs (a host never
// pushes its own copy), and moves the compatibility switches of the lower layers up or down a ladder of
// build thresholds. The membership checker runs it once after connecting and then once a second.
//
// Authorization lists and login tables are not kept in this build: those steps take the path of a host
// without authorization settings.
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

#include "server/mgt_svr_cliinfo.h"
#include "server/mgt_svr_memb.h"
#include "server/mgt_svr_req.h"

// After the request service's headers (see mgt_svr.h).
#include "partition/part.h"

namespace {

constexpr ULONG kDefLockTimeout = 90;

// What one run reads of the last applied global status.
struct GlobView {
    ULONGLONG mtree_id = 0, memb_id = 0;
    ULONG lowest_build = SVRMGT_BUILD;
    ULONG mgt_time = 0, mgt_time_host = 0;
    ULONG cliparams_ver = 0, cliparams_host = 0;
    ULONG al_ver = 0, al_host = 0;
    ULONG lt_ver = 0;
    bool lt_present = false;
};

GlobView read_glob(SVRMGT_STATE* ps) {
    const SVRMGT_GLOBSTAT* g = ps->plast_glob;
    GlobView v;
    v.mtree_id = g->mtree_id;
    v.memb_id = g->memb_id;
    v.lowest_build = g->lowest_build;
    v.mgt_time = g->mgt_time;
    v.mgt_time_host = g->mgt_time_host;
    v.cliparams_ver = g->cliparams_ver;
    v.cliparams_host = g->cliparams_host;
    v.al_ver = g->al_ver;
    v.al_host = g->al_host;
    v.lt_ver = g->lt_ver;
    v.lt_present = g->lt_present != 0;
    return v;
}

// ---- the compatibility ladder ---------------------------------------------------------------------------
// The rungs change the state's switches under its lock; what they ask of the layers below (the request
// service, the object store, the peer transport) is collected and done once the lock is released, so that
// no layer's lock is ever taken inside server management's.

using Layer_calls = std::vector<std::function<void()>>;

FILT_STATE* filt_of(SVRMGT_STATE* ps) {
    return Svrmgt_filt(ps);
}
STOR_MGT_STATE* stormgt_of(SVRMGT_STATE* ps) {
    FILT_STATE* pf = Svrmgt_filt(ps);
    return pf != nullptr ? pf->pstormgt : nullptr;
}

// The build the layers' switches are set for; each rung is passed once per direction.
ULONG g_ladder_build = SVRMGT_BUILD;
// Rungs whose undo runs at most once in the life of the process.
bool g_undone[5];

struct Rung {
    ULONG build;      // the rung: hosts at or below this build need the old behaviour
    const char* down; // trace when a lower build appears
    const char* up;   // trace when the lowest build rises above it (null: none)
    int once;         // index into g_undone for undo-once rungs, else -1
    void (*apply)(SVRMGT_STATE* ps, bool old_behaviour, Layer_calls* calls);
};

// The request service's compatibility switches: the second (hosts of build 218 or older) is its owner-check
// switch; the first and third have no behaviour of their own in this service.
void request_service_switch(SVRMGT_STATE* ps, int which, bool on, Layer_calls* calls) {
    if (which != 2) {
        Svrmgt_absent(which == 1 ? "Filt_compat_switch_1" : "Filt_compat_switch_3",
                      "the client request service's compatibility switches");
        return;
    }
    if (FILT_STATE* pf = filt_of(ps))
        calls->push_back(
            [pf, on] { __atomic_store_n(&pf->compat_218, UCHAR(on ? 1 : 0), __ATOMIC_RELAXED); });
}

void set_contig(SVRMGT_STATE* ps, bool old, Layer_calls* calls) {
    FILT_STATE* pf = filt_of(ps);
    STOR_MGT_STATE* pm = stormgt_of(ps);
    PROT_STATE* pprot = ps->pprot;
    calls->push_back([pf, pm, pprot, old] {
        if (pm != nullptr)
            Stor_mgt_use_old_header(pm, old ? 1 : 0);
        if (pf != nullptr)
            Filt_use_old_alloc(pf, old ? 1 : 0);
        Prot_set_contig(pprot, old ? 0 : 1);
    });
}

const Rung kRungs[] = {
    {213, "Tr [mgt-chk 1] %d\n", "Tr [mgt-chk 2] %d\n", 0,
     [](SVRMGT_STATE* ps, bool old, Layer_calls* c) { request_service_switch(ps, 1, old, c); }},
    {218, "Tr [mgt-chk 1a] %d\n", "Tr [mgt-chk 2a] %d\n", 1,
     [](SVRMGT_STATE* ps, bool old, Layer_calls* c) { request_service_switch(ps, 2, old, c); }},
    {224, "Tr [mgt-chk 1b] %d\n", "Tr [mgt-chk 2b] %d\n", 2,
     [](SVRMGT_STATE* ps, bool old, Layer_calls* c) { request_service_switch(ps, 3, !old, c); }},
    {226, "Tr [mgt-chk 1c] %d\n", nullptr, -1,
     [](SVRMGT_STATE* ps, bool old, Layer_calls*) { ps->new_builds_only = old ? 0 : 1; }},
    {237, "Tr [mgt-chk 1d] %d\n", "Tr [mgt-chk 2c] %d\n", 3,
     [](SVRMGT_STATE* ps, bool old, Layer_calls* c) {
         PROT_STATE* pprot = ps->pprot;
         c->push_back([pprot, old] { Prot_set_chunking(pprot, old ? 0 : 1); });
     }},
    {241, "Tr [mgt-chk 1e] %d\n", "Tr [mgt-chk 2d] %d\n", -1,
     [](SVRMGT_STATE* ps, bool old, Layer_calls*) { ps->old_group_compat = old ? 1 : 0; }},
    {256, "Tr [mgt-chk 1f] %d\n", "Tr [mgt-chk 2e] %d\n", -1,
     [](SVRMGT_STATE* ps, bool old, Layer_calls* c) {
         if (FILT_STATE* pf = filt_of(ps))
             c->push_back([pf, old] { Filt_set_query_lb(pf, old ? 0 : 1); });
     }},
    {309, "Tr [mgt-chk 1g] %d\n", "Tr [mgt-chk 2f] %d\n", -1,
     [](SVRMGT_STATE* ps, bool old, Layer_calls* c) {
         ps->old_header = old ? 1 : 0;
         if (old || ps->contig_alloc)
             set_contig(ps, old, c);
     }},
};

// The rung at 322 has no way back: creation-time support and connection slots stay off until a restart.
constexpr ULONG kNoUndoBuild = 322;
constexpr ULONG kLornoptBuild = 364;
// The rung at 225..241 only applies from below.
constexpr ULONG kOldGroupLow = 225;
constexpr ULONG kNewBuildsBuild = 226, kOldGroupBuild = 241;

// What a rise of the lowest build does to a rung: 226 and 241 follow the state (set or clear whenever the
// lowest build is above them), the others act when the rise passes them.
bool passes_up(const Rung& r, SVRMGT_STATE* ps, ULONG M, ULONG L) {
    if (r.build == kNewBuildsBuild)
        return !ps->new_builds_only && L > kNewBuildsBuild;
    if (r.build == kOldGroupBuild)
        return ps->old_group_compat && L > kOldGroupBuild;
    return M <= r.build && L > r.build;
}

// Under the lock. L: the lowest build of the status. Returns true when the local parameters file must be
// written (the rise above 364 turned enable_lornopt on).
bool run_ladder(SVRMGT_STATE* ps, ULONG L, Layer_calls* calls) {
    static bool traced_down[9], traced_current;
    const ULONG M = g_ladder_build;
    bool write_params = false;
    if (L < M) {
        Sys_trace(0, "Warning: detected remote host with lower build # (%u); maintaining compatibility.\n",
                  (unsigned)L);
        for (size_t i = 0; i < sizeof kRungs / sizeof kRungs[0]; i++) {
            const Rung& r = kRungs[i];
            if (L > r.build || (r.build == kOldGroupBuild && L < kOldGroupLow))
                continue;
            if (!traced_down[i]) {
                traced_down[i] = true;
                Sys_trace(0, r.down, (int)L);
            }
            r.apply(ps, true, calls);
        }
        if (L <= kNoUndoBuild) {
            FILT_STATE* pf = filt_of(ps);
            PROT_STATE* pprot = ps->pprot;
            calls->push_back([pf, pprot] {
                if (pf != nullptr)
                    Filt_set_cre_time_support(pf, 0);
                Prot_set_cslots(pprot, 0);
            });
        }
    } else {
        if (L == SVRMGT_BUILD && M < SVRMGT_BUILD && !traced_current) {
            traced_current = true;
            Sys_trace(0, "All hosts now reporting running at local host's current build (%d)\n", (int)L);
        }
        for (const Rung& r : kRungs) {
            if (!passes_up(r, ps, M, L))
                continue;
            if (r.once >= 0) {
                if (g_undone[r.once])
                    continue;
                g_undone[r.once] = true;
            }
            if (r.up)
                Sys_trace(0, r.up, (int)L);
            r.apply(ps, false, calls);
        }
        if (M <= kLornoptBuild && L > kLornoptBuild) {
            Sys_trace(0, "Tr [mgt-chk 2g] %d\n", (int)L);
            if (STOR_MGT_STATE* pm = stormgt_of(ps))
                calls->push_back([pm] { Stor_mgt_use_lornopt(pm, 1); });
            MGTI_HOST_INFO& h = ps->plocal->hstat.hinfo;
            if (!(h.param_flags & MGTI_PFLAG_ENABLE_LORNOPT)) {
                Sys_trace(0, "Resetting default value of enable_lornopt to 1 in vesk_params.txt\n");
                h.param_flags |= MGTI_PFLAG_ENABLE_LORNOPT;
                write_params = true;
            }
        }
    }
    if (ps->lowest_ver != L) {
        if (FILT_STATE* pf = filt_of(ps))
            calls->push_back([pf, L] { Sys_atomic_store_ulong(&pf->lowest_ver, L); });
    }
    g_ladder_build = L;
    ps->lowest_ver = L;
    return write_params;
}

void run_calls(Layer_calls& calls) {
    for (auto& c : calls)
        c();
    calls.clear();
}

// ---- fetching a newer copy ------------------------------------------------------------------------------

struct Fetch {
    ULONG type;
    const char* send_failed;
    const char* timed_out;
};

// Asks the holder for its copy. The state's lock is released meanwhile.
bool fetch(SVRMGT_STATE* ps, SVRMGT_RPYSLOT* slot, ULONG holder, const Fetch& f, std::vector<UCHAR>* rpy) {
    int r = Svrmgt_send_request(ps, slot, holder, f.type, nullptr, 0, SVRMGT_WAIT_MS, rpy);
    if (r == 1)
        return true;
    if (r == MGTI_HOST_OP_NO_ANSWER)
        Sys_trace(0, "%s", f.timed_out);
    else if (Svrmgt_lookup_host(ps, holder) == nullptr)
        Sys_trace(0, "Tr [mgt-cgs 0]\n");
    else
        Sys_trace(0, "%s", f.send_failed);
    return false;
}

void sync_client_params(SVRMGT_STATE* ps, SVRMGT_RPYSLOT* slot, const GlobView& g) {
    ULONG local;
    {
        Sys_spin_guard lk(&ps->slock);
        local = ps->plocal->hstat.cliparams_ver;
    }
    if (g.cliparams_ver <= local)
        return;
    char holder[16];
    std::snprintf(holder, sizeof holder, "%s", Sys_ipstr(g.cliparams_host));
    Sys_trace(0, "Updating client parameters from host %s with newer version %d local version %d\n", holder,
              (int)g.cliparams_ver, (int)local);
    std::vector<UCHAR> rpy;
    if (!fetch(ps, slot, g.cliparams_host,
               {SVRMGT_MSG_CLIENT_GET,
                "Error occurred when sending request for remote host's client parameters file.\n",
                "Timed out waiting to request remote host's client parameters file.\n"},
               &rpy))
        return;
    auto ci = std::make_unique<MGTI_CLI_INFO>();
    if (const char* why = Svrmgt_cliinfo_from_msg(rpy.data(), ULONG(rpy.size()), ci.get())) {
        Sys_trace(0, "Client parameters from host %s refused: %s.\n", holder, why);
        return;
    }
    const ULONG ver = Svrmgt_cliinfo_install(ps, ci.get(), false);
    Sys_trace(0, "Save new client parameters file with update time %d\n", (int)ver);
    (void)Svrmgt_cliinfo_write(ps, Svrmgt_cli_origin::copied);
}

// ---- the run-time parameter changes ----------------------------------------------------------------------
// Each switch of the record changes the state under its lock and hands what the layers below must do to the
// calls run after the lock is released.

using Flag_effect = void (*)(SVRMGT_STATE* ps, bool set, Layer_calls* calls);

struct RemoteFlag {
    ULONG bit;
    const char* on_text; // one %s: the host the record came from (the second flag word has none)
    const char* off_text;
    Flag_effect effect;
    UCHAR SVRMGT_STATE::*follows = nullptr; // a switch acted on only when the state differs from the bit
};

const RemoteFlag kRemoteParamFlags[] = {
    {MGTI_PFLAG_DISABLE_PERF_CTRS, "Disabling performance counters based on parameter change from host %s\n",
     "Enabling performance counters based on parameter change from host %s\n",
     [](SVRMGT_STATE*, bool, Layer_calls*) { Svrmgt_absent("sys_perfmon_enabled", "performance counters"); }},
    {MGTI_PFLAG_THROTTLE_LOADBAL, "Throttling load balancing based on parameter change from host %s\n",
     "Stop throttling load balancing based on parameter change from host %s\n",
     [](SVRMGT_STATE* ps, bool set, Layer_calls* c) {
         if (PART_STATE* pp = Svrmgt_part(ps))
             c->push_back([pp, set] { Part_set_rebal_throttle(pp, set ? 1 : 0); });
     }},
    {MGTI_PFLAG_DISABLE_LSTATS, "Disabling latency statistics based on parameter change from host %s\n",
     "Enabling latency statistics based on parameter change from host %s\n",
     [](SVRMGT_STATE* ps, bool set, Layer_calls* c) {
         if (FILT_STATE* pf = filt_of(ps))
             c->push_back([pf, set] { Filt_set_lstats(pf, set ? 0 : 1); });
     }},
    {MGTI_PFLAG_DISABLE_VMSTATS, "Disabling vm statistics based on parameter change from host %s\n",
     "Enabling vm statistics based on parameter change from host %s\n",
     [](SVRMGT_STATE* ps, bool set, Layer_calls*) { ps->vm_stats = set ? 0 : 1; }},
    {MGTI_PFLAG_DISABLE_ALLCONTIG,
     "Disabling all contiguous allocation based on parameter change from host %s\n",
     "Enabling all contiguous allocation based on parameter change from host %s\n",
     [](SVRMGT_STATE* ps, bool set, Layer_calls* c) {
         ps->contig_alloc = set ? 0 : 1;
         if (set || !ps->old_header) {
             FILT_STATE* pf = filt_of(ps);
             PROT_STATE* pprot = ps->pprot;
             c->push_back([pf, pprot, set] {
                 if (pf != nullptr)
                     Filt_use_old_alloc(pf, set ? 1 : 0);
                 Prot_set_contig(pprot, set ? 0 : 1);
             });
         }
     }},
    {MGTI_PFLAG_ENABLE_LORNOPT, "Enabling Longreach optimizations based on parameter change from host %s\n",
     "Disabling Longreach optimizations based on parameter change from host %s\n",
     [](SVRMGT_STATE* ps, bool set, Layer_calls* c) {
         if (STOR_MGT_STATE* pm = stormgt_of(ps))
             c->push_back([pm, set] { Stor_mgt_use_lornopt(pm, set ? 1 : 0); });
     }},
    {MGTI_PFLAG_IGNORE_KEY_APPID, "Enabling optimized key hashing based on parameter change from host %s\n",
     "Disabling optimized key hashing based on parameter change from host %s\n",
     [](SVRMGT_STATE* ps, bool set, Layer_calls* c) {
         if (STOR_MGT_STATE* pm = stormgt_of(ps))
             c->push_back([pm, set] { Stor_mgt_ignore_key_appid(pm, set ? 1 : 0); });
         c->push_back([set] { Svrmgt_client_key_hashing(set); });
     }},
};

const RemoteFlag kRemoteExtraFlags[] = {
    {MGTI_XFLAG_DISABLE_PINGS, "Disabling pings based on parameter change\n",
     "Enabling pings based on parameter change\n",
     [](SVRMGT_STATE* ps, bool set, Layer_calls*) { ps->no_pings = set ? 1 : 0; }},
    {MGTI_XFLAG_ENABLE_STATSLOG, "Enabling stats logging based on parameter change\n",
     "Disabling stats logging based on parameter change\n",
     [](SVRMGT_STATE* ps, bool set, Layer_calls*) { ps->stats_log = set ? 1 : 0; }},
    {MGTI_XFLAG_ENABLE_NOWAIT, "Enabling nowait based on parameter change\n",
     "Disabling nowait based on parameter change\n",
     [](SVRMGT_STATE* ps, bool set, Layer_calls* c) {
         ps->nowait = set ? 1 : 0;
         if (PART_STATE* pp = Svrmgt_part(ps))
             c->push_back([pp, set] { Repl_enable_nowait(&pp->repl, set ? 1 : 0); });
     },
     &SVRMGT_STATE::nowait},
};

template <size_t N>
void apply_remote_flags(SVRMGT_STATE* ps, ULONG old_bits, ULONG new_bits, const RemoteFlag (&t)[N],
                        const char* src, Layer_calls* calls) {
    for (const RemoteFlag& f : t) {
        if (((old_bits ^ new_bits) & f.bit) == 0)
            continue;
        const bool set = (new_bits & f.bit) != 0;
        if (f.follows != nullptr && (ps->*f.follows != 0) == set)
            continue;
        Sys_trace(0, set ? f.on_text : f.off_text, src);
        f.effect(ps, set, calls);
    }
}

void apply_remote_npf(SVRMGT_STATE* ps, MGTI_HOST_INFO& L, const MGTI_HOST_INFO& R, const char* src,
                      Layer_calls* calls) {
    bool apply = true;
    if (R.auto_npf != L.auto_npf)
        Sys_trace(0,
                  R.auto_npf
                      ? "Enabling automatic net_perf_factor setting based on parameter change from host "
                        "%s; using host's npf %d\n"
                      : "Disabling automatic net_perf_factor setting based on parameter change from host "
                        "%s; using host's npf %d\n",
                  src, (int)R.net_perf_factor);
    else if (!R.auto_npf && R.net_perf_factor != L.net_perf_factor)
        Sys_trace(0, "Manually setting new net_perf_factor to %d (was %d)\n", (int)R.net_perf_factor,
                  (int)L.net_perf_factor);
    else
        apply = false;
    if (apply) {
        ps->net_perf_factor = R.net_perf_factor;
        PROT_STATE* pprot = ps->pprot;
        MTREE_STATE* pmt = ps->mtree_ok ? &ps->mtree : nullptr;
        const UCHAR npf = R.net_perf_factor;
        calls->push_back([pprot, pmt, npf] {
            Prot_set_timeout(pprot, npf);
            if (pmt != nullptr)
                Mtree_set_params(pmt, npf);
        });
    }
    L.auto_npf = R.auto_npf;
    L.net_perf_factor = R.net_perf_factor;
}

void apply_remote_multicast(SVRMGT_STATE* ps, MGTI_HOST_INFO& L, const MGTI_HOST_INFO& R, const char* src,
                            Layer_calls* calls) {
    if (R.use_multicast != L.use_multicast) {
        Sys_trace(0,
                  R.use_multicast ? "Enabling multicast based on parameter setting from remote host %s\n"
                                  : "Disabling multicast based on parameter setting from remote host %s\n",
                  src);
        if (ps->disc_ok) {
            DISC_STATE* pd = &ps->disc;
            const ULONG host = R.use_multicast ? L.host_id : 0, ip = R.use_multicast ? R.mcast_ip : 0,
                        port = R.use_multicast ? R.disc_port : 0;
            calls->push_back([pd, host, ip, port] { Disc_chg_multicast_id(pd, host, ip, port); });
        }
    }
    L.use_multicast = R.use_multicast;
}

// Steps 1 to 10 on the local record under the lock; returns what TLS must do after the file is written:
// +1 start, -1 stop (done with the layer calls), 0 nothing.
int apply_remote_record(SVRMGT_STATE* ps, const MGTI_HOST_INFO& R, const char* src, bool no_memb,
                        Layer_calls* calls) {
    MGTI_HOST_INFO& L = ps->plocal->hstat.hinfo;
    L.mgt_time = R.mgt_time;
    L.update_time = R.update_time;
    apply_remote_multicast(ps, L, R, src, calls);
    const ULONG npeers = R.num_peers < MGTI_DEF_MAX_PEERS ? R.num_peers : MGTI_DEF_MAX_PEERS;
    L.num_peers = npeers;
    std::memset(L.peers, 0, sizeof L.peers);
    std::memcpy(L.peers, R.peers, npeers * sizeof R.peers[0]);
    if (strncmp(R.lorn_local_name, L.lorn_local_name, MGTI_MAX_LORN_NAME - 1) != 0) {
        std::memcpy(L.lorn_local_name, R.lorn_local_name, MGTI_MAX_LORN_NAME - 1);
        L.lorn_local_name[MGTI_MAX_LORN_NAME - 1] = '\0';
        Svrmgt_install_site_name(ps, L.lorn_local_name);
    }
    if (R.max_replicas != L.max_replicas) {
        L.max_replicas = R.max_replicas;
        // The partition layer takes a new count only while it holds no quorum: outside a store.
        if (no_memb && (R.max_replicas == 1 || R.max_replicas == 2)) {
            if (PART_STATE* pp = Svrmgt_part(ps)) {
                if (Part_set_max_replicas(pp, R.max_replicas))
                    ps->max_replicas = R.max_replicas;
            } else {
                ps->max_replicas = R.max_replicas;
            }
        }
    }
    if (R.query_index_mode != L.query_index_mode) {
        L.query_index_mode = R.query_index_mode;
        if (no_memb && ps->plocal->hstat.memb_status != SVRMGT_HOST_ACTIVE && R.query_index_mode <= 2) {
            const UCHAR mode = R.query_index_mode;
            ps->query_index_mode = mode;
            calls->push_back([ps, mode] { Svrmgt_set_query_index_mode(ps, mode); });
        }
    }
    apply_remote_npf(ps, L, R, src, calls);
    L.hash_tbl_factor = R.hash_tbl_factor == 0 ? 1 : R.hash_tbl_factor;
    L.lock_timeout = R.lock_timeout == 0 ? kDefLockTimeout : R.lock_timeout;
    apply_remote_flags(ps, L.param_flags, R.param_flags, kRemoteParamFlags, src, calls);
    L.param_flags = R.param_flags;
    if (L.num_if < MGTI_MAX_HOSTIF) {
        ULONG& lx = L.if_list[MGTI_EXTRA_FLAGS_INDEX];
        const ULONG rx = R.num_if < MGTI_MAX_HOSTIF ? R.if_list[MGTI_EXTRA_FLAGS_INDEX] : lx;
        apply_remote_flags(ps, lx, rx, kRemoteExtraFlags, src, calls);
        lx = rx;
    }
    int tls = 0;
    if (R.accept_secure != L.accept_secure) {
        if (!R.accept_secure) {
            FILT_STATE* pf = L.status != SVRMGT_HOST_INACTIVE ? filt_of(ps) : nullptr;
            const bool service = L.status != SVRMGT_HOST_INACTIVE;
            calls->push_back([ps, pf, service] {
                if (Svrmgt_ssl_stop(ps) != 1)
                    Sys_trace(0, "Error: could not stop SSL listener for management connections\n");
                if (service && (pf == nullptr || Filt_SSL_stop(pf) != 1))
                    Sys_trace(0, "Error: could not stop SSL listener for service connections\n");
            });
            tls = -1;
        } else {
            tls = 1;
        }
        L.accept_secure = R.accept_secure;
    }
    L.ssl_mgt_port = R.ssl_mgt_port;
    L.mcast_ip = R.mcast_ip;
    L.disc_port = R.disc_port;
    L.max_event_tries = R.max_event_tries;
    L.factory_param = R.factory_param;
    L.lru_threshold = R.lru_threshold;
    L.repl_threshold = R.repl_threshold;
    return tls;
}

void sync_host_params(SVRMGT_STATE* ps, SVRMGT_RPYSLOT* slot, const GlobView& g) {
    ULONG local;
    {
        Sys_spin_guard lk(&ps->slock);
        local = ps->plocal->hstat.hinfo.mgt_time;
    }
    if (g.mgt_time <= local || g.mgt_time_host == 0)
        return;
    char src[16];
    std::snprintf(src, sizeof src, "%s", Sys_ipstr(g.mgt_time_host));
    Sys_trace(0, "Updating host parameters from host %s with mgt. time %d (local = %d)\n", src,
              (int)g.mgt_time, (int)local);
    std::vector<UCHAR> rpy;
    if (!fetch(ps, slot, g.mgt_time_host,
               {SVRMGT_MSG_HINFO_GET,
                "Error occurred when sending request for remote host's host parameters file.\n",
                "Timed out waiting to request remote host's host parameters file.\n"},
               &rpy))
        return;
    MGTI_HOST_INFO R;
    std::memcpy(&R, rpy.data() + sizeof(SVRMGT_MSG), sizeof R);
    if (!Svrmgt_hinfo_set_ok(g.mgt_time_host, &R)) {
        Sys_trace(0,
                  "Host parameters from host %s not taken: the record names no usable interface, subnet, "
                  "ports and site name.\n",
                  src);
        return;
    }
    Svrmgt_take_host_params(ps, R, src, g.memb_id == 0);
}

void sync_auth(SVRMGT_STATE* ps, SVRMGT_RPYSLOT* slot, const GlobView& g) {
    FILT_STATE* pf = filt_of(ps);
    if (pf == nullptr)
        return;
    const ULONG local = Auth_al_ver_get(&pf->auth);
    if (Auth_al_ver0_is_newer(g.al_ver, local)) {
        char holder[16];
        std::snprintf(holder, sizeof holder, "%s", Sys_ipstr(g.al_host));
        Sys_trace(0, "Updating auth list from host %s with version %d\n", holder, (int)g.al_ver);
        std::vector<UCHAR> rpy;
        if (fetch(ps, slot, g.al_host,
                  {SVRMGT_MSG_AUTHLIST_GET, "Error occurred when sending request for remote host's auth list.\n",
                   "Timed out waiting to request remote host's auth list.\n"},
                  &rpy)) {
            const auto* h = reinterpret_cast<const SVRMGT_SHORT_RPY*>(rpy.data());
            const ULONG ver = ULONG(h->param), len = h->param2;
            // What the holder sends is checked, never asserted: an older or oversized list is not taken.
            if (ver == 0 || ver < g.al_ver || len > AUTH_MAX_AUTHLIST_SZ || rpy.size() < sizeof *h + len)
                Sys_trace(0, "Auth list from host %s refused: version %u, %u bytes.\n", holder, ver, len);
            else if (Auth_al_ver_refresh(&pf->auth, ver, rpy.data() + sizeof *h, len) != 1)
                Sys_trace(0, "Auth list from host %s not installed.\n", holder);
        }
    }
    bool active;
    {
        Sys_spin_guard lk(&ps->slock);
        active = ps->plocal->hstat.memb_status == SVRMGT_HOST_ACTIVE;
    }
    if (g.lt_present && active)
        Auth_lt_ver_refresh(&pf->auth, g.lt_ver);
}

void sync_auto_npf(SVRMGT_STATE* ps) {
    MGTI_HOST_INFO copy;
    int was;
    {
        Sys_spin_guard lk(&ps->slock);
        MGTI_HOST_INFO& L = ps->plocal->hstat.hinfo;
        if (!L.auto_npf || ps->net_perf_factor == L.net_perf_factor)
            return;
        was = L.net_perf_factor;
        L.net_perf_factor = ps->net_perf_factor;
        L.update_time = ULONG(time(nullptr));
        copy = L;
    }
    Sys_trace(
        0,
        "Save new host parameters file with mgt time %d and new update time %d (new auto net_perf_factor = "
        "%d was %d)\n",
        (int)copy.mgt_time, (int)copy.update_time, (int)copy.net_perf_factor, was);
    if (Params_write(&copy) != 1)
        Svrmgt_log_event(7, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 82, "(new auto net_perf_factor)");
}

} // namespace

void Svrmgt_take_host_params(SVRMGT_STATE* ps, const MGTI_HOST_INFO& R, const char* src, bool no_memb) {
    MGTI_HOST_INFO copy;
    int tls;
    Layer_calls calls;
    {
        Sys_spin_guard lk(&ps->slock);
        tls = apply_remote_record(ps, R, src, no_memb, &calls);
        copy = ps->plocal->hstat.hinfo;
    }
    run_calls(calls);
    Sys_trace(0, "Save new host parameters file with mgt time %d and update time %d\n", (int)copy.mgt_time,
              (int)copy.update_time);
    if (Params_write(&copy) != 1)
        Svrmgt_log_event(7, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 81, "(vesk_params.txt)");
    if (tls == 1) {
        if (Svrmgt_ssl_start(ps) != 1)
            Sys_trace(0, "Error: could not start SSL listener for management connections (1)\n");
        if (copy.status != SVRMGT_HOST_INACTIVE) {
            FILT_STATE* pf = filt_of(ps);
            if (pf == nullptr || Filt_SSL_start(pf) != 1)
                Sys_trace(0, "Error: could not start SSL listener for service connections (2)\n");
        }
    }
}

void Svrmgt_sync_params(SVRMGT_STATE* ps, SVRMGT_RPYSLOT* slot) {
    SVRMGT_CHECK(ps);
    SYS_ASSERT_TEXT(ps->plocal != NULL, "psvrmgt->plocal != NULL");
    SYS_ASSERT_TEXT(ps->pprot != NULL, "pprot != NULL");
    GlobView g;
    Layer_calls calls;
    bool write_params = false;
    MGTI_HOST_INFO copy;
    {
        Sys_spin_guard lk(&ps->slock);
        g = read_glob(ps);
        if (g.mtree_id != 0)
            write_params = run_ladder(ps, g.lowest_build, &calls);
        copy = ps->plocal->hstat.hinfo;
    }
    run_calls(calls);
    if (write_params && Params_write(&copy) != 1)
        Svrmgt_log_event(7, SYS_LOG_SEV_ERROR, SVRMGT_EVCAT_SVRMGT, 83, "(vesk_params.txt)");
    if (g.mtree_id != 0) {
        sync_client_params(ps, slot, g);
        sync_host_params(ps, slot, g);
        sync_auth(ps, slot, g);
    }
    sync_auto_npf(ps);
}

void Svrmgt_sync_params(SVRMGT_STATE* ps) {
    // The membership checker's reply slot: one checker runs at a time, a replaced one ends before it syncs
    // again; the mutex keeps even a brief overlap off the slot.
    static std::mutex m;
    static SVRMGT_RPYSLOT slot;
    std::lock_guard<std::mutex> g(m);
    if (slot.code != SVRMGT_RPYSLOT_CODE) {
        Event_init(&slot.event);
        slot.code = SVRMGT_RPYSLOT_CODE;
    }
    Svrmgt_sync_params(ps, &slot);
}

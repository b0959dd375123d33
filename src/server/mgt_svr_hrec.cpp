// mgt_svr_hrec: applying a new host parameter record to the local host (a set-host-information request;
// another host's pushed copy comes through the same run-time switch steps). Settings the daemon can switch
// while running (multicast, the network performance factor, the flag byte and the second flag word) take
// effect at once; TLS is started or stopped; a change of the network identity or ports needs a restart and
// is accepted only on an inactive host, where the new record is written first and the daemon then restarts.
//
// The change is validated before anything is applied: a change that needs a restart on a host that is not
// inactive is refused whole, leaving every setting as it was.
#include <cstring>
#include <ctime>

#include "server/mgt_svr_int.h"
#include "partition/part.h"
#include "store/stor.h"
#include "vesk/vesklib.h"

#include "client/storlib_remapi.h"

namespace {

constexpr ULONG kDefNetInterface = 0xFFFFFF00u;

bool differs(const MGTI_HOST_INFO& a, const MGTI_HOST_INFO& b, size_t off, size_t len) {
    return std::memcmp(reinterpret_cast<const char*>(&a) + off, reinterpret_cast<const char*>(&b) + off,
                       len) != 0;
}
#define HREC_DIFF(a, b, f) differs(a, b, offsetof(MGTI_HOST_INFO, f), sizeof(a.f))

ULONG extra_flags(const MGTI_HOST_INFO& h) {
    return h.if_list[MGTI_EXTRA_FLAGS_INDEX];
}

// Steps 1 and 2: the changes that need a restart. r is 2 (accepted, restart after the reply) on an inactive
// host, -1 (refused) otherwise, 1 without such a change.
struct RestartCheck {
    int r = 1;
    bool restart = false;
};

RestartCheck check_restart(MGTI_HOST_INFO& L, MGTI_HOST_INFO& R) {
    RestartCheck rc;
    if (L.status == SVRMGT_HOST_STARTING)
        L.status = SVRMGT_HOST_INACTIVE;
    const bool inactive = L.status == SVRMGT_HOST_INACTIVE;
    auto needs_restart = [&] {
        rc.restart = inactive;
        rc.r = inactive ? 2 : -1;
    };
    if (R.net_interface != L.net_interface) {
        needs_restart();
        return rc;
    }
    if (HREC_DIFF(R, L, subnet_mask) || HREC_DIFF(R, L, mcast_ip) || HREC_DIFF(R, L, int_port) ||
        HREC_DIFF(R, L, svr_port) || HREC_DIFF(R, L, disc_port) || HREC_DIFF(R, L, gateway_ip) ||
        HREC_DIFF(R, L, ssl_svr_port)) {
        needs_restart();
        if (R.subnet_mask != L.subnet_mask && L.host_id != SVRMGT_LOOPBACK)
            R.net_interface = R.subnet_mask & L.host_id;
    }
    return rc;
}

// Step 3: TLS switched on or off. -1 on a failure.
int apply_tls(SVRMGT_STATE* ps, const MGTI_HOST_INFO& L, const MGTI_HOST_INFO& R) {
    if (R.accept_secure == L.accept_secure)
        return 1;
    const bool inactive = L.status == SVRMGT_HOST_INACTIVE;
    if (R.accept_secure) {
        if (Comm_SSL_init(&ps->comm, COMM_SSL_SERVER) != 1) {
            Sys_trace(0, "Error initializing encrypted communications.\n");
            return -1;
        }
        if (Comm_SSL_check_keyfile() == 1) {
            if (Comm_SSL_load_keypair_file(&ps->comm) != 1) {
                Sys_trace(0, "Cannot load the keypair file; disabling encrypted communications.\n");
                return -1;
            }
            Sys_trace(0, "Keypair file loaded\n");
        } else if (Svrmgt_create_keypair(ps) != 1) {
            return -1;
        }
        if (R.ssl_svr_port != L.ssl_svr_port || R.ssl_mgt_port != L.ssl_mgt_port)
            return 1;
        if (ps->thrd_ssl_listener == NULLTHREADID && Svrmgt_ssl_start_listener(ps) != 1) {
            Sys_trace(0, "Error: could not start SSL listener for management connections (2)\n");
            return -1;
        }
        if (!inactive) {
            FILT_STATE* pf = Svrmgt_filt(ps);
            if (pf == nullptr || Filt_SSL_start(pf) != 1) {
                Sys_trace(0, "Error: could not start SSL listener for service connections (3)\n");
                return -1;
            }
        }
        return 1;
    }
    if (Svrmgt_ssl_stop(ps) != 1) {
        Sys_trace(0, "Error: could not stop SSL listener for management connections\n");
        return -1;
    }
    if (!inactive) {
        FILT_STATE* pf = Svrmgt_filt(ps);
        if (pf == nullptr || Filt_SSL_stop(pf) != 1) {
            Sys_trace(0, "Error: could not stop SSL listener for service connections\n");
            return -1;
        }
    }
    return 1;
}

// ---- run-time switches -----------------------------------------------------------------------------------

// What a switched bit does besides its trace and the state's own switch (set: the bit is set in R).
void sw_perf_ctrs(SVRMGT_STATE*, bool) {
    // The runtime keeps no performance counters that a switch could turn off.
    Svrmgt_absent("sys_perfmon_enabled", "the runtime's performance-counter switch");
}
void sw_throttle(SVRMGT_STATE* ps, bool set) {
    if (PART_STATE* pp = Svrmgt_part(ps))
        Part_set_rebal_throttle(pp, set ? 1 : 0);
}
void sw_lstats(SVRMGT_STATE* ps, bool set) {
    if (FILT_STATE* pf = Svrmgt_filt(ps))
        Filt_set_lstats(pf, set ? 0 : 1);
}
void sw_allcontig(SVRMGT_STATE* ps, bool set) {
    // Disabled: the old allocation and no contiguous sends. Enabled again only while the group does not
    // need the old object header.
    if (!set && ps->old_header)
        return;
    if (FILT_STATE* pf = Svrmgt_filt(ps))
        Filt_use_old_alloc(pf, set ? 1 : 0);
    if (PROT_STATE* pprot = Svrmgt_prot(ps))
        Prot_set_contig(pprot, set ? 0 : 1);
}
void sw_lornopt(SVRMGT_STATE* ps, bool set) {
    if (FILT_STATE* pf = Svrmgt_filt(ps); pf != nullptr && pf->pstormgt != nullptr)
        Stor_mgt_use_lornopt(pf->pstormgt, set ? 1 : 0);
}
// The key hashing switch of the in-process clients, to be written into the client parameters file once the
// state's lock is released (0: none; 1 on, 2 off): a file is no work for a spin lock's holder.
thread_local int t_client_key_hashing = 0;

void sw_key_appid(SVRMGT_STATE* ps, bool set) {
    if (FILT_STATE* pf = Svrmgt_filt(ps); pf != nullptr && pf->pstormgt != nullptr)
        Stor_mgt_ignore_key_appid(pf->pstormgt, set ? 1 : 0);
    t_client_key_hashing = set ? 1 : 2;
}
void sw_nowait(SVRMGT_STATE* ps, bool set) {
    if (PART_STATE* pp = Svrmgt_part(ps))
        Repl_enable_nowait(&pp->repl, set ? 1 : 0);
}

struct FlagSwitch {
    ULONG bit;
    const char* on_text;             // the bit set in R
    const char* off_text;            // the bit cleared in R
    UCHAR SVRMGT_STATE::*state_flag; // the state's switch (set when the bit is set, unless inverted), or null
    bool inverted;                   // the state's switch is the bit's opposite ("disable_...")
    void (*action)(SVRMGT_STATE*, bool set); // what the bit switches in the layers below, or null
    bool only_on_change;                     // acts only when the state's switch changes
};

const FlagSwitch kParamFlags[] = {
    {MGTI_PFLAG_DISABLE_PERF_CTRS, "Disabling performance counters based on parameter change\n",
     "Enabling performance counters based on parameter change\n", nullptr, false, sw_perf_ctrs, false},
    {MGTI_PFLAG_THROTTLE_LOADBAL, "Throttling load balancing based on parameter change\n",
     "Stop throttling load balancing based on parameter change\n", nullptr, false, sw_throttle, false},
    {MGTI_PFLAG_DISABLE_LSTATS, "Disabling latency statistics based on parameter change\n",
     "Enabling latency statistics based on parameter change\n", nullptr, false, sw_lstats, false},
    {MGTI_PFLAG_DISABLE_VMSTATS, "Disabling vm statistics based on parameter change\n",
     "Enabling vm statistics based on parameter change\n", &SVRMGT_STATE::vm_stats, true, nullptr, false},
    {MGTI_PFLAG_DISABLE_ALLCONTIG, "Disabling all contiguous allocation based on parameter change\n",
     "Enabling all contiguous allocation based on parameter change\n", &SVRMGT_STATE::contig_alloc, true,
     sw_allcontig, false},
    {MGTI_PFLAG_ENABLE_LORNOPT, "Enabling Longreach optimizations based on parameter change\n",
     "Disabling Longreach optimizations based on parameter change\n", nullptr, false, sw_lornopt, false},
    {MGTI_PFLAG_IGNORE_KEY_APPID, "Enabling optimized key hashing based on parameter change\n",
     "Disabling optimized key hashing based on parameter change\n", nullptr, false, sw_key_appid, false},
};

const FlagSwitch kExtraFlags[] = {
    {MGTI_XFLAG_DISABLE_PINGS, "Disabling pings based on parameter change\n",
     "Enabling pings based on parameter change\n", &SVRMGT_STATE::no_pings, false, nullptr, false},
    {MGTI_XFLAG_ENABLE_STATSLOG, "Enabling stats logging based on parameter change\n",
     "Disabling stats logging based on parameter change\n", &SVRMGT_STATE::stats_log, false, nullptr, false},
    {MGTI_XFLAG_ENABLE_NOWAIT, "Enabling nowait based on parameter change\n",
     "Disabling nowait based on parameter change\n", &SVRMGT_STATE::nowait, false, sw_nowait, true},
};

void apply_flags(SVRMGT_STATE* ps, ULONG old_bits, ULONG new_bits, const FlagSwitch* sw, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const FlagSwitch& f = sw[i];
        if (((old_bits ^ new_bits) & f.bit) == 0)
            continue;
        const bool set = (new_bits & f.bit) != 0;
        const UCHAR want = (set != f.inverted) ? 1 : 0;
        if (f.only_on_change && f.state_flag != nullptr && ps->*f.state_flag == want)
            continue;
        Sys_trace(0, "%s", set ? f.on_text : f.off_text);
        if (f.state_flag != nullptr)
            ps->*f.state_flag = want;
        if (f.action != nullptr)
            f.action(ps, set);
    }
}

void apply_npf(SVRMGT_STATE* ps, const MGTI_HOST_INFO& L, const MGTI_HOST_INFO& R) {
    bool apply = false;
    if (R.auto_npf != L.auto_npf) {
        Sys_trace(0,
                  R.auto_npf
                      ? "Enabling automatic net_perf_factor setting based on parameter change; using host's "
                        "npf %d\n"
                      : "Disabling automatic net_perf_factor setting based on parameter change; using "
                        "host's npf %d\n",
                  (int)R.net_perf_factor);
        apply = true;
    } else if (!R.auto_npf && !L.auto_npf && R.net_perf_factor != L.net_perf_factor) {
        Sys_trace(0, "Manually setting new net_perf_factor to %d (was %d)\n", (int)R.net_perf_factor,
                  (int)L.net_perf_factor);
        apply = true;
    }
    if (!apply)
        return;
    ps->net_perf_factor = R.net_perf_factor;
    if (PROT_STATE* pprot = Svrmgt_prot(ps))
        Prot_set_timeout(pprot, R.net_perf_factor);
    if (ps->mtree_ok)
        Mtree_set_params(&ps->mtree, R.net_perf_factor);
}

// ---- time stamps and the peer list ------------------------------------------------------------------------

bool settings_changed(const MGTI_HOST_INFO& L, const MGTI_HOST_INFO& R) {
    return HREC_DIFF(R, L, max_replicas) || HREC_DIFF(R, L, query_index_mode) ||
           HREC_DIFF(R, L, net_perf_factor) || HREC_DIFF(R, L, max_event_tries) ||
           HREC_DIFF(R, L, factory_param) || HREC_DIFF(R, L, lru_threshold) ||
           HREC_DIFF(R, L, repl_threshold) || HREC_DIFF(R, L, accept_secure) || HREC_DIFF(R, L, auto_npf) ||
           HREC_DIFF(R, L, hash_tbl_factor) || HREC_DIFF(R, L, lock_timeout) ||
           HREC_DIFF(R, L, param_flags) || (L.num_if < MGTI_MAX_HOSTIF && extra_flags(R) != extra_flags(L)) ||
           strncmp(R.lorn_local_name, L.lorn_local_name, MGTI_MAX_LORN_NAME - 1) != 0;
}

thread_local bool t_leave_group = false;

// Removes the local host from R's peers and leaves the host group (the host configured itself out).
bool remove_self_from_peers(SVRMGT_STATE* ps, const MGTI_HOST_INFO& L, MGTI_HOST_INFO& R) {
    ULONG n = R.num_peers < MGTI_DEF_MAX_PEERS ? R.num_peers : MGTI_DEF_MAX_PEERS;
    for (ULONG i = 0; i < n; i++) {
        if (R.peers[i] != L.host_id)
            continue;
        std::memmove(&R.peers[i], &R.peers[i + 1], (n - i - 1) * sizeof R.peers[0]);
        R.peers[n - 1] = 0;
        R.num_peers = n - 1;
        (void)ps;
        t_leave_group = true; // left after the state's lock is released
        return true;
    }
    return false;
}

// Sets R's update time, and its management time when a setting changed (what makes other hosts adopt the
// record); returns whether the management time was stamped. The management time is the version the other
// hosts compare: a change stamps one above the version held here even within the second of the last change
// (or when the held version came from a host whose clock is ahead), else the other hosts would keep the
// earlier record for good.
bool stamp(const MGTI_HOST_INFO& L, MGTI_HOST_INFO& R, bool changed) {
    ULONG now = ULONG(time(nullptr));
    R.update_time = now;
    if (R.mgt_time != 0 && changed) {
        R.mgt_time = now > L.mgt_time ? now : L.mgt_time + 1;
        return true;
    }
    return false;
}

// The first configuration of a fresh host keeps the times the management client set.
bool first_configuration(const MGTI_HOST_INFO& L, const MGTI_HOST_INFO& R) {
    return L.net_interface == kDefNetInterface && R.net_interface != kDefNetInterface && R.update_time == 0;
}

bool stamp_times(SVRMGT_STATE* ps, const MGTI_HOST_INFO& L, MGTI_HOST_INFO& R) {
    const bool same_group =
        !HREC_DIFF(R, L, mcast_ip) && !HREC_DIFF(R, L, disc_port) && !HREC_DIFF(R, L, use_multicast);
    const bool same_count = R.num_peers == L.num_peers;
    const bool if_changed = R.net_interface != L.net_interface;
    const bool mask_changed = R.subnet_mask != L.subnet_mask;
    bool changed = false;
    if (!same_count) {
        changed = true;
        if (if_changed || (mask_changed && R.num_peers > 0)) {
            if (R.num_peers > 0)
                remove_self_from_peers(ps, L, R);
            return first_configuration(L, R) ? false : stamp(L, R, changed);
        }
        return stamp(L, R, changed);
    }
    changed = !same_group || settings_changed(L, R);
    if (R.num_peers > 0) {
        ULONG n = R.num_peers < MGTI_DEF_MAX_PEERS ? R.num_peers : MGTI_DEF_MAX_PEERS;
        if (std::memcmp(R.peers, L.peers, n * sizeof R.peers[0]) != 0)
            changed = true;
        if (if_changed || mask_changed) {
            if (remove_self_from_peers(ps, L, R))
                changed = true;
            return first_configuration(L, R) ? false : stamp(L, R, changed);
        }
        return stamp(L, R, changed);
    }
    if (!if_changed)
        return stamp(L, R, changed);
    return first_configuration(L, R) ? false : stamp(L, R, changed);
}

// The record's run-time identity stays the daemon's own: its address and interface list are what start-up
// selected, whatever the client sent back.
void keep_identity(const MGTI_HOST_INFO& L, MGTI_HOST_INFO& R) {
    R.host_id = L.host_id;
    R.num_if = L.num_if;
    const ULONG extra = extra_flags(R);
    std::memcpy(R.if_list, L.if_list, sizeof R.if_list);
    if (L.num_if < MGTI_MAX_HOSTIF)
        R.if_list[MGTI_EXTRA_FLAGS_INDEX] = extra;
    R.status = L.status;
    R.build_number = L.build_number;
    R.compat_version = L.compat_version;
    R.server_version = L.server_version;
}

} // namespace

void Svrmgt_install_site_name(SVRMGT_STATE* ps, const char* name) {
    uint32_t id = 0;
    SYS_ASSERT_TEXT(
        Vesklib_convert_appname_to_app_id(name, ULONG(strnlen(name, MGTI_MAX_LORN_NAME - 1)), &id) == 1,
        "Vesklib_convert_appname_to_app_id(lorn_local_name) == 1");
    ps->lorn_appid = id;
    // Writes this host replicates carry the name when the remote store must know their sender.
    Vesklib_repl_set_local_name(name);
    if (FILT_STATE* pf = Svrmgt_filt(ps)) {
        if (pf->pstormgt != nullptr)
            Stor_update_lcl_lorn_name_hash(pf->pstormgt, id);
        Filt_set_lorn_local_name(pf, name);
    }
}

void Svrmgt_apply_switches(SVRMGT_STATE* ps, const MGTI_HOST_INFO& L, const MGTI_HOST_INFO& R) {
    if (R.use_multicast != L.use_multicast) {
        Sys_trace(0, R.use_multicast ? "Enabling multicast based on parameter change\n"
                                     : "Disabling multicast based on parameter parameter change\n");
        if (ps->disc_ok) {
            if (R.use_multicast)
                Disc_chg_multicast_id(&ps->disc, L.host_id, L.mcast_ip, L.disc_port);
            else
                Disc_chg_multicast_id(&ps->disc, 0, 0, 0);
        }
    }
    apply_npf(ps, L, R);
    apply_flags(ps, L.param_flags, R.param_flags, kParamFlags, sizeof kParamFlags / sizeof kParamFlags[0]);
    if (L.num_if < MGTI_MAX_HOSTIF)
        apply_flags(ps, extra_flags(L), extra_flags(R), kExtraFlags,
                    sizeof kExtraFlags / sizeof kExtraFlags[0]);
}

SVRMGT_HREC_RESULT Svrmgt_apply_local_hinfo(SVRMGT_STATE* ps, MGTI_HOST_INFO* pR) {
    SVRMGT_CHECK(ps);
    MGTI_HOST_INFO& R = *pR;
    SVRMGT_HREC_RESULT res{1, false};
    bool mgt_stamped = false;
    ULONG mgt_time, update_time;
    {
        Sys_spin_guard g(&ps->slock);
        MGTI_HOST_INFO& L = ps->plocal->hstat.hinfo;
        RestartCheck rc = check_restart(L, R);
        if (rc.r == -1)
            return {-1, false}; // refused whole: nothing is applied
        res = {rc.r, rc.restart};
        if (apply_tls(ps, L, R) != 1)
            return {-1, false};
        if (R.gateway_ip == 0 && L.status == SVRMGT_HOST_INACTIVE) {
            // Without a gateway the secure ports keep the values the host has.
            R.ssl_svr_port = L.ssl_svr_port;
            R.ssl_mgt_port = L.ssl_mgt_port;
        }
        Svrmgt_apply_switches(ps, L, R);
        if (strncmp(R.lorn_local_name, L.lorn_local_name, MGTI_MAX_LORN_NAME - 1) != 0)
            Svrmgt_install_site_name(ps, R.lorn_local_name);
        R.lorn_local_name[MGTI_MAX_LORN_NAME - 1] = '\0';
        mgt_stamped = stamp_times(ps, L, R);
        keep_identity(L, R);
        R.is_local = 1;
        L = R;
        ps->params_ok = 1;
        mgt_time = L.mgt_time;
        update_time = L.update_time;
    }
    if (t_client_key_hashing != 0) {
        Svrmgt_client_key_hashing(t_client_key_hashing == 1);
        t_client_key_hashing = 0;
    }
    if (t_leave_group) {
        t_leave_group = false;
        int err = 0;
        if (Mtree_disconnect(&ps->mtree, &err) != 1)
            Sys_trace(0, "Tr [mgt-shi 9] %d\n", err);
        Svrmgt_group_disconnected(ps);
    }
    Sys_trace(0, "Save new host parameters file with mgt time %d and update time %d (%d)\n", (int)mgt_time,
              (int)update_time, mgt_stamped ? 1 : 0);
    if (Params_write(pR) != 1) {
        Svrmgt_log_event(7, SYS_LOG_SEV_INFO, SVRMGT_EVCAT_SVRMGT, 40, "%s", "");
        res.r = -1;
    }
    return res;
}

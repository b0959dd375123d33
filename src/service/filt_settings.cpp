// filt_settings: what server management keeps up to date in the request service: the two gateway lists
// that clients use to reach partition masters, the store's site name, switches that follow the lowest build
// in the group, store figures, and the registered client hosts it reports to the management tool.
#include <cstring>

// The service's header comes first: the partition layer's map sizes are macros there.
#include "service/filt.h"
#include "service/filt_ra.h"
// clang-format off
#include "mgtcli/mgt_msg.h"
#include "partition/part.h"
// clang-format on

namespace {

constexpr ULONG kOriginRemcliConfig = 325;

void check_state(FILT_STATE* pfilt) {
    SYS_ASSERT_TEXT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE,
                    "pfilt != NULL && pfilt->code == FILT_STATE_CODE");
}

void stamp_gwy(CLMSG_GINFO* list) {
    for (ULONG i = 0; i < FILT_MAX_GWY; ++i) {
        std::memset(&list[i], 0, sizeof list[i]);
        list[i].code = CLMSG_GINFO_CODE;
    }
}

} // namespace

void Filt_settings_init(FILT_STATE* pfilt, ULONG max_client_cache) {
    check_state(pfilt);
    Sys_spin_guard g(&pfilt->slock);
    pfilt->ngwy = 0;
    stamp_gwy(pfilt->gwy_list);
    stamp_gwy(pfilt->prv_gwy_list);
    pfilt->max_client_cache = max_client_cache;
    pfilt->event_ip = 0;
    pfilt->event_ip_count = 0;
    pfilt->store_stats = 0;
    pfilt->nhosts = pfilt->load1 = pfilt->load2 = 0;
    pfilt->query_lb = 1;
    pfilt->use_old_alloc = 0;
    pfilt->cre_time_support = 1;
    pfilt->lstats_enabled = 1;
    std::memset(pfilt->lorn_local_name, 0, sizeof pfilt->lorn_local_name);
}

void Filt_set_gateway_list(FILT_STATE* pfilt, ULONG id, ULONG num_gwy, const CLMSG_GINFO* pgwy_info,
                           const CLMSG_GINFO* prv_pgwy_info) {
    Filt_progress progress(709);
    check_state(pfilt);
    SYS_ASSERT_TEXT(num_gwy <= FILT_MAX_GWY, "num_gwy <= MGTI_DEF_MAX_REM_GATEWAYS");
    SYS_ASSERT_TEXT(pgwy_info != nullptr && prv_pgwy_info != nullptr,
                    "pgwy_info != NULL && prv_pgwy_info != NULL");
    // The Redis-protocol cluster map follows the gateway list: rebuilt under the same lock, before the new
    // list is visible (the rebuild compares it with the old one).
    Sys_spin_guard g(&pfilt->slock);
    if (pfilt->ra_support)
        Filt_ra_update_gwys(pfilt, num_gwy, pgwy_info, prv_pgwy_info);
    __atomic_store_n(&pfilt->gwy_list_id, id, __ATOMIC_RELEASE); // replies read it without the lock
    pfilt->ngwy = num_gwy;
    for (ULONG i = 0; i < num_gwy; ++i) {
        SYS_ASSERT_TEXT(pgwy_info[i].host != 0, "pgwy_info[i].ip != COMM_NULL_HOST_ID");
        SYS_ASSERT_TEXT(pgwy_info[i].port != 0, "pgwy_info[i].port != 0");
        pfilt->gwy_list[i] = pgwy_info[i];
        pfilt->prv_gwy_list[i] = prv_pgwy_info[i];
    }
}

void Filt_set_lorn_local_name(FILT_STATE* pfilt, const char* name) {
    check_state(pfilt);
    SYS_ASSERT(name != nullptr);
    Sys_spin_guard g(&pfilt->slock);
    std::memset(pfilt->lorn_local_name, 0, sizeof pfilt->lorn_local_name);
    std::strncpy(pfilt->lorn_local_name, name, sizeof pfilt->lorn_local_name - 1);
}

void Filt_set_site_peers(FILT_STATE* pfilt, const ULONG* addrs, ULONG n) {
    check_state(pfilt);
    SYS_ASSERT(n == 0 || addrs != nullptr);
    Sys_spin_guard g(&pfilt->slock);
    pfilt->nsite_peers = n < FILT_MAX_SITE_PEERS ? n : FILT_MAX_SITE_PEERS;
    std::memcpy(pfilt->site_peers, addrs, pfilt->nsite_peers * sizeof(ULONG));
}

bool Filt_site_peer_ok(FILT_STATE* pfilt, ULONG addr, bool tls) {
    check_state(pfilt);
    if (tls)
        return true;
    Sys_spin_guard g(&pfilt->slock);
    for (ULONG i = 0; i < pfilt->nsite_peers; ++i)
        if (pfilt->site_peers[i] == addr)
            return true;
    return false;
}

void Filt_refresh_app_descr(FILT_STATE* pfilt, ULONG app_id) {
    check_state(pfilt);
    Sys_spin_guard g(&pfilt->slock);
    Sys_spin_guard h(&pfilt->hlock);
    FILT_ADESCR* pad = Filt_adescr_lookup(pfilt, app_id, 0);
    if (pad == nullptr)
        return;
    std::memset(&pad->info, 0, sizeof pad->info);
    pad->info_valid = 0;
}

int Filt_get_remcli_config(FILT_STATE* pfilt, MGTI_REMCLI_CONFIG** pparray) {
    check_state(pfilt);
    SYS_ASSERT(pparray != nullptr);
    Sys_spin_guard g(&pfilt->slock);
    Sys_spin_guard h(&pfilt->hlock);
    ULONG n = 0;
    unsigned long long steps = 0;
    for (QUEUE& q : pfilt->cl_hash)
        for (LINK* l = Queue_front(&q); l != nullptr; l = Queue_next(&q, l)) {
            SYS_ASSERT(++steps <= FILT_LOOP_LIMIT);
            ++n;
        }
    if (n == 0)
        return 0;
    auto* arr =
        static_cast<MGTI_REMCLI_CONFIG*>(Sys_malloc(n * sizeof(MGTI_REMCLI_CONFIG), kOriginRemcliConfig));
    if (arr == nullptr)
        return -1;
    ULONG k = 0;
    for (QUEUE& q : pfilt->cl_hash)
        for (LINK* l = Queue_front(&q); l != nullptr; l = Queue_next(&q, l)) {
            auto* pcld = reinterpret_cast<FILT_CLDESCR*>(l);
            SYS_ASSERT(pcld->code == FILT_CLDESCR_CODE);
            if (!pcld->is_remcli)
                continue;
            SYS_ASSERT(k < n);
            arr[k++] = MGTI_REMCLI_CONFIG{pcld->client_ip, pcld->ref_count};
        }
    *pparray = arr;
    return static_cast<int>(k);
}

ULONG Filt_get_event_ip(FILT_STATE* pfilt) {
    check_state(pfilt);
    Sys_spin_guard g(&pfilt->slock);
    return pfilt->event_ip;
}

// Called with every global status on the membership tree's thread that reads the next one: a single word
// stored without slock, which the request service's threads may hold, hundreds at a time, while they end
// their connections (a heartbeat that waits for it counts as missed).
void Filt_set_store_stats(FILT_STATE* pfilt, ULONG value) {
    check_state(pfilt);
    __atomic_store_n(&pfilt->store_stats, value, __ATOMIC_RELAXED);
}

void Filt_update_store_load_stats(FILT_STATE* pfilt, ULONG nhosts, ULONG load1, ULONG load2) {
    check_state(pfilt);
    Sys_spin_guard g(&pfilt->slock);
    pfilt->nhosts = nhosts;
    pfilt->load1 = load1;
    pfilt->load2 = load2;
}

void Filt_set_query_lb(FILT_STATE* pfilt, UCHAR on) {
    check_state(pfilt);
    Sys_spin_guard g(&pfilt->slock);
    pfilt->query_lb = on ? 1 : 0;
}

// The two switches below are single bytes that request paths read without the lock.
void Filt_use_old_alloc(FILT_STATE* pfilt, UCHAR on) {
    check_state(pfilt);
    __atomic_store_n(&pfilt->use_old_alloc, UCHAR(on ? 1 : 0), __ATOMIC_RELAXED);
}

void Filt_set_cre_time_support(FILT_STATE* pfilt, UCHAR on) {
    check_state(pfilt);
    __atomic_store_n(&pfilt->cre_time_support, UCHAR(on ? 1 : 0), __ATOMIC_RELAXED);
    if (pfilt->ppart != nullptr)
        Repl_enable_extra_state(&static_cast<PART_STATE*>(pfilt->ppart)->repl, on ? 1 : 0);
}

void Filt_set_lstats(FILT_STATE* pfilt, UCHAR on) {
    check_state(pfilt);
    __atomic_store_n(&pfilt->lstats_enabled, UCHAR(on ? 1 : 0), __ATOMIC_RELAXED);
}

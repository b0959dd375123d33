// filt_init: start-up and clean-up of the request service. Filt_init builds the service's state, then the
// two layers it drives (the partition layer, with Filt_part_evt_cb as its event callback, and the store
// manager, with Filt_stor_evt_cb), installs the partition layer's request entry as the service's way to a
// partition master, starts the service's threads in their order and makes the store know the reserved
// applications. It does not open the service port: Filt_start_server does, once the host has joined.
#include <cstring>
#include <ctime>

#include "client/storlib_appid.h"
#include "service/filt_expire.h"
#include "service/filt_invoke.h"
#include "service/filt_part.h"
#include "service/filt_ra.h"
#include "service/filt_wid.h"
#include "service/widget.h"
#include "vesk/vesklib.h"

namespace {

constexpr ULONG kMinServerBuild = 385;
constexpr ULONG kRaAppMark = 0xD0000000u;

// How the service reaches a partition's master: the partition layer's request entry.
int part_access(void* ppart, ULONG partno, UCHAR lcl_only, UCHAR is_update, UCHAR option, uintptr_t cookie,
                PART_USER_HDR* preq, ULONG len) {
    return Part_access_ext(static_cast<PART_STATE*>(ppart), partno, lcl_only, is_update, option, cookie, preq,
                           len);
}

// A feature whose part is not in this build: said once, where its thread or call would be.
void absent(const char* call, const char* feature) {
    Sys_trace(0, "%s: %s is not part of this build\n", call, feature);
}

// The service's threads in their start order. A thread of a feature this build does not carry has no start
// function: its place reports the feature absent.
struct ThreadStep {
    const char* name;
    const char* feature;
    void (*start)(FILT_STATE* pfilt);
};

void start_stats(FILT_STATE* pfilt) {
    THREADID t = Thread_fork(Filt_stats_collector, pfilt);
    SYS_ASSERT_TEXT(t != THREADID{}, "pfilt->thrd_stats != NULLTHREADID");
}

constexpr ThreadStep kThreads[] = {
    {"Filt_expire_hdlr", "expiry of objects and their dependents", Filt_expire_start_handlers},
    {"Filt_svrpmi_worker", "server-side parallel method invocation", Filt_svrinv_start},
    {"Filt_stats_collector", "request service statistics", start_stats},
    {"Object_remover", "removal of dependents", Filt_expire_start_remover},
    {"Operation_invoker", "queries and counts on every host", Filt_opinv_start},
    {"Object_reader", "remote-store reads for proxies", Filt_reader_start},
    {"Svr_inv_handler", "server-side parallel method invocation", Filt_svrinv_start_handler},
};

void start_threads(FILT_STATE* pfilt) {
    for (const ThreadStep& t : kThreads) {
        if (t.start != nullptr)
            t.start(pfilt);
        else
            absent(t.name, t.feature);
    }
}

ULONG app_id_of(const char* name, bool must) {
    uint32_t id = 0;
    int rc = Vesklib_convert_appname_to_app_id(name, static_cast<uint32_t>(std::strlen(name)), &id);
    if (must)
        SYS_ASSERT_TEXT(rc == 1, "ret == 1");
    return id;
}

// The widget applications, resolved before anything else is built.
void widget_apps(FILT_STATE* pfilt) {
    pfilt->widgets_appid = app_id_of("__orvellan_widgets", true);
    pfilt->widget_data_appid = app_id_of("__orvellan_widget_data", true);
    pfilt->query_results_appid = app_id_of("__orvellan_query_results", true);
}

// The reserved applications the store treats apart (log queues, message queues and Redis-protocol objects)
// and those whose puts start work of their own (simulation, message recording).
void reserved_apps(FILT_STATE* pfilt) {
    pfilt->svr_inv_igid = Vesklib_get_ig_id("__orvellan_svr_inv_IG");
    const ULONG logq = app_id_of("__orvellan_logging", true);
    const ULONG msgq = app_id_of("__orvellan_Webgatekeeper", false);
    const ULONG ra = app_id_of("__VESK_appname_resp_adjunct", true) | kRaAppMark;
    pfilt->sim_control_appid = app_id_of("__orvellan_simulation_control", true);
    Sys_trace(6, "=====================>>> sim_control_appid = %d\n",
              static_cast<int>(pfilt->sim_control_appid));
    pfilt->sim_merge_appid = app_id_of("__orvellan_simulation_merge", true);
    Sys_trace(6, "=====================>>> sim_merge_appid = %d\n", static_cast<int>(pfilt->sim_merge_appid));
    pfilt->msg_rec_appid = app_id_of("__orvellan_msg_recording_control", true);
    Stor_mgt_set_svrsmi_appids(pfilt->pstormgt, logq, msgq);
    Stor_mgt_set_ra_appid(pfilt->pstormgt, ra);
}

void fill_settings(FILT_STATE* pfilt, const FILT_INIT_ARGS& a) {
    pfilt->is_server = a.is_server;
    pfilt->accept_secure = a.accept_secure;
    pfilt->int_port = a.int_port;
    pfilt->evt_cb_funcp = a.evt_cb_funcp;
    pfilt->evt_cb_user = a.user;
    pfilt->maxevtries = a.maxevtries;
    pfilt->mcast_hdr_sz = a.mcast_hdr_sz;
    pfilt->pubsub_room = a.pubsub_room;
    pfilt->lowest_ver = a.lowest_ver;
    pfilt->use_tpool = 1;
    // A connection that does not open with a client header is a Redis-protocol client.
    pfilt->ra_support = 1;
    pfilt->start_time = static_cast<ULONG>(std::time(nullptr));
}

} // namespace

int Filt_init(FILT_STATE* pfilt, const FILT_INIT_ARGS& a) {
    SYS_ASSERT(pfilt != nullptr && a.pcomm != nullptr);
    SYS_ASSERT_TEXT(a.svr_port != 0, "svr_port != 0");
    SYS_ASSERT_TEXT(a.maxevtries <= FILT_MAX_EVENT_TRIES, "maxevtries <= MGTI_MAX_MAX_EVENT_TRIES");
    SYS_ASSERT(a.install_path != nullptr);
    if (pfilt->code == FILT_STATE_CODE)
        return 1;
    std::memset(static_cast<void*>(pfilt), 0, sizeof *pfilt);
    SYS_ASSERT_TEXT(a.lowest_ver >= kMinServerBuild, "lowest_ver >= MGTI_SVR_BUILD");
    ULONG nslr = 2 * Sys_get_num_lprocs();
    SYS_ASSERT_TEXT(nslr > 0, "pfilt->nslr > 0");
    if (nslr > FILT_MAX_SLOTS)
        nslr = FILT_MAX_SLOTS;
    {
        Filt_progress progress(710); // the pools and slots are filled
        Filt_state_init(pfilt, nslr, a.host_id, nullptr);
    }
    Filt_serve_init(pfilt, a.pcomm, a.svr_port, a.ssl_svr_port, FILT_MAX_CONNS);
    fill_settings(pfilt, a);
    Filt_settings_init(pfilt, a.max_client_cache);
    widget_apps(pfilt);

    auto* ppart = new PART_STATE();
    if (Part_init(ppart, a.pcomm, a.host_id, a.int_port, Filt_part_evt_cb, pfilt, a.rebal_factor) != 1) {
        delete ppart;
        return -1;
    }
    pfilt->ppart = ppart;
    auto* pstormgt = new STOR_MGT_STATE{};
    if (Stor_mgt_init(pstormgt, ppart->pprot, a.host_id, Filt_stor_evt_cb, pfilt, a.lru_threshold,
                      a.repl_threshold, a.hash_tbl_factor, a.lock_timeout, a.max_memory, a.high_limit,
                      a.max_cache) != 1) {
        delete pstormgt;
        return -1;
    }
    pfilt->pstormgt = pstormgt;
    pfilt->access_fn = part_access;
    if (Auth_init(&pfilt->auth, a.host_id, a.install_path) != 1)
        return -1;
    Widget_init();
    start_threads(pfilt);
    reserved_apps(pfilt);
    Filt_svrinv_register(pfilt);
    Filt_ra_init(pfilt);
    return 1;
}

void Filt_cleanup(FILT_STATE* pfilt) {
    Sys_trace(6, "Tr [fil-cln 0]\n");
    if (pfilt == nullptr || pfilt->code != FILT_STATE_CODE)
        return;
    if (pfilt->is_server) {
        // The listener and the receivers own their handles and go on using them until they notice the end:
        // their connections are reset (every call on them fails at once) but stay theirs, and each closes its
        // own. Closed and cleared here, a receiver's next call went to a null handle, or to another
        // connection that had been given the same number meanwhile.
        Sys_spin_guard g(&pfilt->slock);
        __atomic_store_n(&pfilt->accepting, 0, __ATOMIC_RELEASE);
        if (pfilt->listen_hdl != NULL_COMM_HDL)
            Comm_close_with_reset_for_timer(pfilt->pcomm, pfilt->listen_hdl);
        unsigned long long steps = 0;
        for (LINK* l = Queue_front(&pfilt->active_connq); l != nullptr;
             l = Queue_next(&pfilt->active_connq, l)) {
            SYS_ASSERT_TEXT(++steps <= FILT_LOOP_LIMIT, "FALSE");
            auto* pcd = reinterpret_cast<FILT_CDESCR*>(l);
            if (pcd->hdl != 0)
                Comm_close_with_reset_for_timer(pfilt->pcomm, pcd->hdl);
        }
    }
    Sys_trace(6, "Tr [fil-cln 1]\n");
    // The statistics thread reads the stores' site-replication slots, which the stores' clean-up frees: it
    // ends first.
    Filt_stats_stop(pfilt);
    // Expiries under way end before the layers they go through.
    Filt_expire_stop(pfilt);
    if (pfilt->pstormgt != nullptr)
        Stor_mgt_cleanup(pfilt->pstormgt);
    if (pfilt->ppart != nullptr)
        Part_cleanup(Filt_part_state(pfilt));
}

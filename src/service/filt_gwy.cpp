// filt_gwy: the client's bookkeeping requests: the gateway list through which remote clients reach the
// partition masters directly (22), the clear of an application's objects (24) and the client cache size
// (26); and the clear of the host's stores that serves clear requests from clients and from management.
#include <cstring>

#include "service/filt.h"

namespace {

void check_state(FILT_STATE* pfilt) {
    SYS_ASSERT_TEXT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE,
                    "pfilt != NULL && pfilt->code == FILT_STATE_CODE");
}

} // namespace

ULONG Filt_gwy_entries(FILT_STATE* pfilt, ULONG addr_choice, bool want_all, bool ssl, CLMSG_GINFO* pout,
                       ULONG* pid) {
    check_state(pfilt);
    SYS_ASSERT(pout != nullptr && pid != nullptr && addr_choice <= 1);
    Sys_spin_guard g(&pfilt->slock);
    *pid = pfilt->gwy_list_id;
    ULONG n = pfilt->ngwy;
    if (n > FILT_MAX_GWY_OLD_CLIENT && !want_all)
        n = FILT_MAX_GWY_OLD_CLIENT;
    for (ULONG i = 0; i < n; ++i) {
        const CLMSG_GINFO& pub = pfilt->gwy_list[i];
        const CLMSG_GINFO& prv = pfilt->prv_gwy_list[i];
        SYS_ASSERT(pub.code == CLMSG_GINFO_CODE && pub.host != 0 && pub.port != 0);
        CLMSG_GINFO& e = pout[i];
        e.code = CLMSG_GINFO_CODE;
        e.host = addr_choice == 0 ? pub.host : prv.host;
        e.port = ssl ? pub.port : prv.port;
        std::memcpy(e.part_map, prv.part_map, sizeof e.part_map);
    }
    return n;
}

bool Filt_clear_app_id_ok(ULONG app_id, ULONG ra_appid) {
    return app_id <= MGTI_MAX_APP_ID || app_id == MGTI_ALL_APP_IDS || (ra_appid != 0 && app_id == ra_appid);
}

void Filt_clear(FILT_STATE* pfilt, ULONG app_id) {
    check_state(pfilt);
    STOR_MGT_STATE* m = pfilt->pstormgt;
    Sys_trace(6, "Filt_clear: %d local stores for app_id %d\n", m == nullptr ? 0 : static_cast<int>(m->nstor),
              static_cast<int>(app_id));
    if (m != nullptr) {
        // Every store of the host: the partition stores are cleared of the application's objects, the cache
        // stores of their cached copies. The store's own lock is not held across the clear, which gives it
        // up between objects.
        for (STOR_STATE& st : m->store) {
            bool in_use, is_cache;
            {
                Sys_spin_guard g(&st.st_slock);
                in_use = st.in_use != 0;
                is_cache = st.is_cache != 0;
            }
            if (!in_use)
                continue;
            if (is_cache)
                Stor_clear_cache(&st, app_id);
            else
                Stor_clear(&st, app_id, 0);
        }
    }
    if (app_id == MGTI_ALL_APP_IDS) {
        int rc = Sys_free_mem();
        Sys_trace(0, "Freeing unused memory buffers after clearing the store (%d)\n", rc);
    }
    Sys_trace(6, "Filt_clear: clear DONE for app_id %d\n", static_cast<int>(app_id));
}

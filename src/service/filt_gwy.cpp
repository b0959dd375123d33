// filt_gwy: the client's bookkeeping requests: the gateway list through which remote clients reach the
// partition masters directly (22), the clear of an application's objects (24) and the client cache size
// (26); and the clear of the host's stores that serves clear requests from clients and from management.
#include <cstring>
#include <vector>

#include "service/filt.h"
#include "service/filt_serve.h"

namespace {

void check_state(FILT_STATE* pfilt) {
    SYS_ASSERT_TEXT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE,
                    "pfilt != NULL && pfilt->code == FILT_STATE_CODE");
}

ULONG ra_appid(FILT_STATE* pfilt) {
    return pfilt->pstormgt != nullptr ? pfilt->pstormgt->ra_appid : 0;
}

// Gateway list (22): the entries of the list, public or private addresses as param1 asks, the ports of the
// service the connection came in on. A client that does not set param2 takes at most 64.
bool serve_gwy(FILT_SERVE_CTX* ctx) {
    CLMSG_HDR& h = ctx->hdr;
    if (h.param1 > 1)
        return Filt_serve_close(ctx, "Tr [fil-cr-gw 0] %u %s\n", h.param1, ctx->peer);
    if (!Filt_serve_flush_body(ctx, h.body_len))
        return false;
    // Made per request: a thread_local array would take its room in the block of thread-local storage
    // that every thread of the daemon gets, and zeroes, at its start (one receiver per connection).
    std::vector<CLMSG_GINFO> entries(FILT_MAX_GWY);
    ULONG id = 0;
    const ULONG n =
        Filt_gwy_entries(ctx->pfilt, h.param1, h.param2 != 0, ctx->pcd->ssl != 0, entries.data(), &id);
    // The client reads param1 entries; data_len stays as the request had it.
    Filt_serve_set_reply(ctx, 1, h.data_len);
    h.param1 = n;
    h.param2 = id; // the id of the entries sent, even when the list changed meanwhile
    return Filt_serve_send(ctx, entries.data(), n * sizeof(CLMSG_GINFO));
}

// Clear (24): the application's objects on this host only (param2 1) or, through server management, on
// every host of the store.
bool serve_clear(FILT_SERVE_CTX* ctx) {
    FILT_STATE* pfilt = ctx->pfilt;
    CLMSG_HDR& h = ctx->hdr;
    const ULONG app_id = h.param1;
    if (!Filt_clear_app_id_ok(app_id, ra_appid(pfilt)))
        return Filt_serve_close(ctx, "Tr [fil-cr-cl 0] %u %s\n", app_id, ctx->peer);
    if (!Filt_serve_flush_body(ctx, h.body_len))
        return false;
    if (h.param2 == 1 || pfilt->evt_cb_funcp == nullptr) {
        Sys_trace(6, "Clear app_id %d on this host.\n", static_cast<int>(app_id));
        Filt_clear(pfilt, app_id);
    } else {
        const ULONG client = ctx->pcd->pcld != nullptr ? ctx->pcd->pcld->client_ip : FILT_LOCALHOST;
        pfilt->evt_cb_funcp(pfilt->evt_cb_user, 0, FILT_MGT_EVT_CLEAR, app_id, nullptr, client);
    }
    Filt_serve_set_reply(ctx, 1, 0, Filt_reply_fields::param2);
    return Filt_serve_send(ctx);
}

// Client cache size (26).
bool serve_ccache(FILT_SERVE_CTX* ctx) {
    if (!Filt_serve_flush_body(ctx, ctx->hdr.body_len))
        return false;
    Filt_serve_set_reply(ctx, 1, 0, Filt_reply_fields::param2);
    {
        Sys_spin_guard g(&ctx->pfilt->slock);
        ctx->hdr.param1 = ctx->pfilt->max_client_cache;
    }
    return Filt_serve_send(ctx);
}

struct AdminEntry {
    uint32_t msg_type;
    FILT_FAMILY_FN fn;
};
constexpr AdminEntry kAdmin[] = {
    {CLMSG_REPL_GWY_REQ_MSG, serve_gwy},         {CLMSG_CLEAR_REQ_MSG, serve_clear},
    {CLMSG_CCACHE_SZ_REQ_MSG, serve_ccache},     {CLMSG_LOGIN_REQ_MSG, Filt_serve_login},
    {CLMSG_LOGOUT_REQ_MSG, Filt_serve_logout},
};

} // namespace

bool Filt_serve_admin(FILT_SERVE_CTX* ctx) {
    for (const AdminEntry& e : kAdmin)
        if (e.msg_type == ctx->hdr.msg_type)
            return e.fn(ctx);
    return Filt_serve_not_served(ctx);
}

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
    Filt_progress progress(707);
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

// filt_serve: the dispatch table from client message type to request family, and the helpers every family
// uses to read its request's body and to answer in the request's own header.
#include <cstdarg>
#include <cstdio>

#include "service/filt_serve.h"

#include "partition/part.h"

namespace {

constexpr int kClientWatchMs = 20; // how often a waiting request looks whether its client is still there

struct FamilyOf {
    uint32_t msg_type;
    FILT_FAMILY_FN fn;
};

// Families whose requests go to a partition's master: a service started without a partition layer (a test
// process) answers them as not served.
constexpr FILT_FAMILY_FN kMasterFamilies[] = {Filt_serve_read, Filt_serve_put};

// Which family serves each request type. Host address (43) and object counts (45) are answered by the
// receiver itself; obsolete types, replies and the empty entries never get this far.
constexpr FamilyOf kFamilies[] = {
    {CLMSG_READ_REQ_MSG, Filt_serve_read},          {CLMSG_REMOVE_REQ_MSG, Filt_serve_read},
    {CLMSG_READ_LOCK_OLD_REQ_MSG, Filt_serve_read}, {CLMSG_REMOVE_LOCKED_REQ_MSG, Filt_serve_read},
    {CLMSG_LOCK_REQ_MSG, Filt_serve_read},          {CLMSG_UNLOCK_REQ_MSG, Filt_serve_read},
    {CLMSG_REPL_REMOVE_REQ_MSG, Filt_serve_read},   {CLMSG_READMETA_REQ_MSG, Filt_serve_read},
    {CLMSG_REPL_READ_REQ_MSG, Filt_serve_read},     {CLMSG_REPL_DATA_REQ_MSG, Filt_serve_put},
    {CLMSG_UPDATEMETA_REQ_MSG, Filt_serve_put},     {CLMSG_PUT_REQ_MSG, Filt_serve_put},
    {CLMSG_ASYNC_REQ_MSG, Filt_serve_events},       {CLMSG_REGEV_REQ_MSG, Filt_serve_events},
    {CLMSG_STARTEV_REQ_MSG, Filt_serve_events},     {CLMSG_STOPEV_REQ_MSG, Filt_serve_events},
    {CLMSG_INVOKE_REQ_MSG, Filt_serve_invoke},      {CLMSG_INVDONE_REQ_MSG, Filt_serve_invoke},
    {CLMSG_SMIDONE_REQ_MSG, Filt_serve_invoke},     {CLMSG_REPL_GWY_REQ_MSG, Filt_serve_admin},
    {CLMSG_CLEAR_REQ_MSG, Filt_serve_admin},        {CLMSG_CCACHE_SZ_REQ_MSG, Filt_serve_admin},
    {CLMSG_LOGIN_REQ_MSG, Filt_serve_admin},        {CLMSG_LOGOUT_REQ_MSG, Filt_serve_admin},
};

constexpr std::array<FILT_FAMILY_FN, FILT_MSG_TABLE_LEN> make_table() {
    std::array<FILT_FAMILY_FN, FILT_MSG_TABLE_LEN> t{};
    for (const FamilyOf& f : kFamilies)
        t[f.msg_type] = f.fn;
    return t;
}

} // namespace

const std::array<FILT_FAMILY_FN, FILT_MSG_TABLE_LEN> FILT_SERVE_TABLE = make_table();

FILT_FAMILY_FN Filt_serve_family(const FILT_STATE* pfilt, uint32_t msg_type) {
    FILT_FAMILY_FN fn = msg_type < FILT_MSG_TABLE_LEN ? FILT_SERVE_TABLE[msg_type] : nullptr;
    if (fn == nullptr || pfilt->access_fn != nullptr)
        return fn;
    for (FILT_FAMILY_FN m : kMasterFamilies)
        if (fn == m)
            return nullptr;
    return fn;
}

bool Filt_serve_serving(FILT_SERVE_CTX* ctx) {
    Sys_spin_guard g(&ctx->pfilt->slock);
    return ctx->pfilt->accepting || (ctx->pfilt->host_active && ctx->evconn);
}

bool Filt_serve_read_body(FILT_SERVE_CTX* ctx, void* buf, ULONG len) {
    if (len == 0)
        return true;
    ULONG n = 0;
    int rc = Comm_conn_read(ctx->pfilt->pcomm, ctx->pcd->hdl, buf, len, len, &n);
    if (rc != 1) {
        Sys_trace(6, "Conn_receiver: read error %d\n", rc);
        return false;
    }
    return true;
}

bool Filt_serve_flush_body(FILT_SERVE_CTX* ctx, ULONG len) {
    return len == 0 || Comm_conn_flush(ctx->pfilt->pcomm, ctx->pcd->hdl, len) == 1;
}

void Filt_serve_set_reply(FILT_SERVE_CTX* ctx, int32_t ret_code, ULONG data_len, Filt_reply_fields fields) {
    CLMSG_HDR& h = ctx->hdr;
    h.msg_type = FILT_MSG_TABLE[h.msg_type].rpy_type;
    h.ret_code = ret_code;
    h.data_len = data_len;
    if (fields == Filt_reply_fields::none)
        return;
    Sys_spin_guard g(&ctx->pfilt->slock);
    h.param2 = ctx->pfilt->gwy_list_id;
    if (fields == Filt_reply_fields::usual)
        h.reserved4 = static_cast<uint16_t>(__atomic_load_n(&ctx->pfilt->lowest_ver, __ATOMIC_RELAXED));
}

bool Filt_serve_send(FILT_SERVE_CTX* ctx, const void* data, ULONG len) {
    if (Comm_conn_write(ctx->pfilt->pcomm, ctx->pcd->hdl, &ctx->hdr, sizeof ctx->hdr) != 1)
        return false;
    return len == 0 || Filt_serve_write(ctx, data, len);
}

bool Filt_serve_write(FILT_SERVE_CTX* ctx, const void* data, ULONG len) {
    return len == 0 || Comm_conn_write(ctx->pfilt->pcomm, ctx->pcd->hdl, data, len) == 1;
}

bool Filt_serve_reply(FILT_SERVE_CTX* ctx, int32_t ret_code) {
    Filt_serve_set_reply(ctx, ret_code, 0);
    return Filt_serve_send(ctx);
}

bool Filt_serve_close(FILT_SERVE_CTX*, const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    Sys_trace(0, "%s", text);
    return false;
}

bool Filt_serve_not_served(FILT_SERVE_CTX* ctx) {
    if (!Filt_serve_flush_body(ctx, ctx->hdr.body_len))
        return false;
    return Filt_serve_reply(ctx, CLMSG_NOT_IMPLEMENTED);
}

int Filt_serve_to_master(FILT_SERVE_CTX* ctx, ULONG partno, PART_USER_HDR* phdr, ULONG len, UCHAR lcl_only,
                         UCHAR is_update, UCHAR option, FILT_REVENT_RESULT* pres) {
    FILT_STATE* pfilt = ctx->pfilt;
    FILT_REVENT* prevent = &ctx->pcd->revent;
    SYS_ASSERT(pfilt->access_fn != nullptr);
    phdr->req_id = static_cast<uint32_t>(Filt_revent_arm(pfilt, prevent));
    phdr->reserved = 0;
    int rc = pfilt->access_fn(pfilt->ppart, partno, lcl_only, is_update, option, prevent->cookie, phdr, len);
    if (rc != 1)
        return rc;
    // While the answer is awaited the client may give up (its access time ran out and it closed the
    // connection) and go on with its next request on a new connection. The partition layer is told, so that
    // it does not send this request again or run it at a master that takes over later, after that next one.
    while (Filt_revent_wait_ms(pfilt, prevent, kClientWatchMs, pres) != 1) {
        if (Comm_conn_peer_closed(pfilt->pcomm, ctx->pcd->hdl) == 1) {
            Part_abandon_req(phdr);
            Filt_revent_wait(pfilt, prevent, pres);
            break;
        }
    }
    return 1;
}

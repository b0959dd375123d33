// filt_serve: the dispatch table from client message type to request family, and the helpers every family
// uses to read its request's body and to answer in the request's own header.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "service/filt_serve.h"

#include "partition/part.h"
#include "service/filt_put.h"

namespace {

constexpr int kClientWatchMs = 20; // how often a waiting request looks whether its client is still there
// How long a client seen connected counts as still there when its next update is handed over, so that a
// busy connection looks once in a while rather than once per request. A client closes only when a request
// of its ran out of access time, no sooner than 200 ms after it was sent; a client that waits for each
// answer sent the request now handed after the one handed at that look, so it cannot be that one. A client
// that sends ahead may have left up to this long before its queued requests are run: the same as a request
// already handed, whose client is looked for every kClientWatchMs.
constexpr int64_t kClientSeenUs = kClientWatchMs * 1000;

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
    // Read without the service lock, which every connection's every request would otherwise take: each
    // switch is one byte, stored atomically under the lock by whoever changes it.
    FILT_STATE* pf = ctx->pfilt;
    return __atomic_load_n(&pf->accepting, __ATOMIC_ACQUIRE) ||
           (__atomic_load_n(&pf->host_active, __ATOMIC_ACQUIRE) && ctx->evconn);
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

void Filt_reply_set_fields(FILT_STATE* pfilt, CLMSG_HDR* ph, int32_t ret_code, ULONG data_len,
                           Filt_reply_fields fields) {
    CLMSG_HDR& h = *ph;
    h.msg_type = FILT_MSG_TABLE[h.msg_type].rpy_type;
    h.ret_code = ret_code;
    h.data_len = data_len;
    if (fields == Filt_reply_fields::none)
        return;
    h.param2 = __atomic_load_n(&pfilt->gwy_list_id, __ATOMIC_ACQUIRE); // stored atomically under the lock
    if (fields == Filt_reply_fields::usual)
        h.reserved4 = static_cast<uint16_t>(__atomic_load_n(&pfilt->lowest_ver, __ATOMIC_RELAXED));
}

void Filt_serve_set_reply(FILT_SERVE_CTX* ctx, int32_t ret_code, ULONG data_len, Filt_reply_fields fields) {
    Filt_reply_set_fields(ctx->pfilt, &ctx->hdr, ret_code, data_len, fields);
}

bool Filt_serve_send(FILT_SERVE_CTX* ctx, const void* data, ULONG len) {
    Filt_serve_quiesce(ctx); // replies answered ahead go first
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

// ---- puts answered ahead -----------------------------------------------------------------------------

namespace {

int64_t steady_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A reply answered ahead that could not go out at once from the completing thread (the client had not taken
// earlier replies, or an earlier reply was still on its way): written by a thread of its own the way the
// receiver writes its replies, waiting for its turn and for the client to take it. While that thread runs,
// later replies of the connection whose turn has not come join it (FILT_LATE_REPLIES) instead of starting
// threads of their own: on a busy host the thread starts late, and every put completed meanwhile would find
// its turn not come either. The completing threads (which may serve a whole slot of the peer transport)
// never write a reply but their own.
struct Reply_rest {
    FILT_STATE* pfilt;
    COMM_HDL hdl;
    ULONG* pdone;
    ULONG ticket;
    ULONG len;
    UCHAR bytes[sizeof(CLMSG_HDR)];
    FILT_LATE_REPLIES* late;
    THREADSPINL* lock; // the slot lock that guards *late
    Reply_rest* next;  // in late->first
};

// How often a receiver completing its own put yields for the previous reply's writer before it leaves its
// reply to a thread of its own.
constexpr unsigned kOwnTurnYields = 100;

// The connection's turn (ahead_done): in its low 31 bits the ticket whose reply may go out now; its top bit
// says that a late-reply thread sleeps until the turn moves on, and the thread that moves it wakes it. Only
// a thread whose own reply is still to go sleeps so, which keeps the connection (and the word) alive until
// the one that moves the turn has woken it.
constexpr ULONG kTurnSleeper = 0x80000000u;
constexpr ULONG kTurnMask = 0x7FFFFFFFu;

bool turn_is(const ULONG* pdone, ULONG ticket) {
    return ((__atomic_load_n(pdone, __ATOMIC_ACQUIRE) ^ ticket) & kTurnMask) == 0;
}

// Gives the turn on after ticket's reply went (its holder only).
void pass_turn(ULONG* pdone, ULONG ticket) {
    const ULONG old = __atomic_exchange_n(pdone, (ticket + 1) & kTurnMask, __ATOMIC_RELEASE);
    if (old & kTurnSleeper)
        syscall(SYS_futex, pdone, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// A late-reply thread's wait for its turn: asleep until the reply before it went (a bounded sleep, in case).
void sleep_for_turn(ULONG* pdone, ULONG ticket) {
    for (;;) {
        ULONG v = __atomic_load_n(pdone, __ATOMIC_ACQUIRE);
        if (((v ^ ticket) & kTurnMask) == 0)
            return;
        if (!(v & kTurnSleeper) && !__atomic_compare_exchange_n(pdone, &v, v | kTurnSleeper, false,
                                                                __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            continue;
        const timespec limit{0, 100 * 1000 * 1000};
        syscall(SYS_futex, pdone, FUTEX_WAIT_PRIVATE, v | kTurnSleeper, &limit, nullptr, 0);
    }
}

// The receiver's wait for the replies answered ahead (it owns the connection, so it never sleeps on the turn
// word: it may end the connection as soon as the turn came).
void wait_turn(const ULONG* pdone, ULONG ticket) {
    for (unsigned i = 0; !turn_is(pdone, ticket); ++i)
        Thread_sleep(i < 100 ? 0 : 1);
}

void write_rest(Reply_rest* r) {
    sleep_for_turn(r->pdone, r->ticket);
    (void)Comm_conn_write(r->pfilt->pcomm, r->hdl, r->bytes, r->len); // a failure shows at the next read
    pass_turn(r->pdone, r->ticket);
}

// Writes r and then every reply that joined meanwhile, in ticket order. The last reply's turn is given on
// only after the list was left: the receiver may end the connection (and its list) once every reply went.
void write_late(Reply_rest* r) {
    for (;;) {
        sleep_for_turn(r->pdone, r->ticket);
        (void)Comm_conn_write(r->pfilt->pcomm, r->hdl, r->bytes, r->len); // a failure shows at the next read
        Reply_rest* next;
        {
            Sys_spin_guard g(r->lock);
            next = static_cast<Reply_rest*>(r->late->first);
            if (next != nullptr)
                r->late->first = next->next;
            else
                r->late->busy = 0;
        }
        pass_turn(r->pdone, r->ticket);
        delete r;
        if (next == nullptr)
            return;
        r = next;
    }
}

void* finish_late(void* arg) {
    write_late(static_cast<Reply_rest*>(arg));
    Thread_end();
    return nullptr;
}

// Leaves r to the connection's late-reply thread, starting one when none runs.
void leave_late(Reply_rest* r) {
    {
        Sys_spin_guard g(r->lock);
        if (r->late->busy) {
            Reply_rest** at = reinterpret_cast<Reply_rest**>(&r->late->first);
            // Tickets count on past the top of the word: their order is that of their difference.
            while (*at != nullptr && static_cast<int32_t>((*at)->ticket - r->ticket) < 0)
                at = &(*at)->next;
            r->next = *at;
            *at = r;
            return;
        }
        r->late->busy = 1;
    }
    if (Thread_fork(finish_late, r) == NULLTHREADID)
        write_late(r); // no thread to be had: this one writes it and what joins it
}

} // namespace

void Filt_reply_ahead_write(FILT_STATE* pfilt, FILT_REVENT* prevent, FILT_REPLY_AHEAD* pa,
                            const FILT_REVENT_RESULT* pres) {
    bool known = false;
    pa->rc = pres->ret_code;
    pa->code = Filt_put_reply_code(pres->ret_code, pa->reply_switch != 0, pa->lock_tkt, &known);
    pa->code_known = known ? 1 : 0;
    Filt_reply_set_fields(pfilt, &pa->hdr, pa->code, 0, Filt_reply_fields::usual);
    pa->hdr.param1 = pres->value;
    pa->done_us = pa->t0_us != 0 ? steady_us() : 0;
    // The receiver may reuse pa once signalled: the reply goes out from a copy.
    const CLMSG_HDR out = pa->hdr;
    const COMM_HDL hdl = pa->hdl;
    ULONG* pdone = pa->pdone;
    const ULONG ticket = pa->ticket;
    FILT_LATE_REPLIES* late = pa->late;
    THREADSPINL* lock = &Filt_slot(pfilt, prevent->slri)->slock;
    const bool own = Thread_myid() == pa->receiver;
    int rc = Event_signal(&prevent->event);
    SYS_ASSERT(rc == 1);
    // The receiver completing its own put (its partition was idle) may find the previous reply still on its
    // way from the thread that completed that put and woke it: it lets that thread finish its write rather
    // than make a thread for its own reply. Only briefly: its partition waits meanwhile, and a client that
    // does not take its replies must not hold it up.
    for (unsigned i = 0; own && i < kOwnTurnYields && !turn_is(pdone, ticket); ++i)
        Thread_sleep(0);
    ULONG n = 0;
    if (turn_is(pdone, ticket) && Comm_conn_try_write(pfilt->pcomm, hdl, &out, sizeof out, &n) != 0) {
        pass_turn(pdone, ticket); // written, or the connection failed
        return;
    }
    // This thread (which may serve a whole slot of the peer transport) must not wait for the client.
    Reply_rest rest{pfilt, hdl, pdone, ticket, static_cast<ULONG>(sizeof out - n), {}, late, lock, nullptr};
    std::memcpy(rest.bytes, reinterpret_cast<const UCHAR*>(&out) + n, rest.len);
    auto* r = new (std::nothrow) Reply_rest(rest);
    if (r == nullptr) {
        write_rest(&rest); // no memory for a thread's copy: this thread writes it
        return;
    }
    leave_late(r);
}

namespace {

// A client that had given up on its request before this host handed it to the partition layer: its access
// time ran out while the request waited to be read (behind a put in flight on its connection, or for a
// receiver thread on a busy host: a connection accepted late, a thread scheduled late), it closed the
// connection and went on with its next requests on other connections. Run now, the request would come after
// those at the master, an old value written over newer acknowledged ones; and nobody takes its answer. It is
// not run. A request whose sender expects no reply is run all the same: such a sender may close right after
// it. A plain read changes nothing and is not checked (its answer is merely dropped).
bool client_gone(FILT_SERVE_CTX* ctx, bool changes) {
    if (!changes || ctx->one_way)
        return false;
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (ctx->alive_us != 0 && now - ctx->alive_us < kClientSeenUs)
        return false;
    if (Comm_conn_peer_closed(ctx->pfilt->pcomm, ctx->pcd->hdl) != 1) {
        ctx->alive_us = now;
        return false;
    }
    Sys_trace(6, "Conn_receiver: request %u from %s not run: its client has closed the connection\n",
              ctx->hdr.msg_type, ctx->peer);
    return true;
}

} // namespace

int Filt_serve_to_master_start(FILT_SERVE_CTX* ctx, ULONG partno, PART_USER_HDR* phdr, ULONG len,
                               UCHAR lcl_only, UCHAR is_update, UCHAR option) {
    if (client_gone(ctx, is_update != 0))
        return FILT_SERVE_CLIENT_GONE;
    FILT_STATE* pfilt = ctx->pfilt;
    FILT_REVENT* prevent = &ctx->pcd->revent;
    SYS_ASSERT(pfilt->access_fn != nullptr);
    phdr->req_id = static_cast<uint32_t>(Filt_revent_arm(pfilt, prevent));
    phdr->reserved = 0;
    return pfilt->access_fn(pfilt->ppart, partno, lcl_only, is_update, option, prevent->cookie, phdr, len);
}

void Filt_serve_settle(FILT_SERVE_CTX* ctx, bool abandon) {
    FILT_STATE* pf = ctx->pfilt;
    if (ctx->inflight) {
        FILT_REVENT* prevent = &ctx->pcd->revent;
        STOR_OBJDSC* pdsc = ctx->inflight_obj;
        if (abandon)
            Part_abandon_req(&pdsc->phdr->part_hdr);
        Filt_revent_wait(pf, prevent, nullptr);
        FILT_REPLY_AHEAD& a = ctx->ahead;
        {
            Sys_spin_guard g(&Filt_slot(pf, prevent->slri)->slock);
            prevent->ahead = nullptr;
        }
        ctx->inflight = 0;
        ctx->inflight_obj = nullptr;
        Filt_stat_sub(pf, FILT_STAT_NUPPD);
        if (!a.code_known)
            Sys_trace(0, "Tr [fil-cr-w 2] %d\n", static_cast<int>(a.rc));
        if (a.t0_us != 0)
            Filt_stat_latency(pf, true, static_cast<uint64_t>(a.done_us - a.t0_us), ctx->inflight_len);
        Sys_trace(6, "Returning param1 %d\n", static_cast<int>(a.hdr.param1));
        Stor_release_obj(pf->pstormgt, pdsc);
    }
}

void Filt_serve_quiesce(FILT_SERVE_CTX* ctx) {
    // A client that waits for its replies has the last one already: at most the completing thread's
    // return is outstanding. One that sent more without reading them may have to take them first.
    wait_turn(&ctx->ahead_done, ctx->ahead_next);
}

int Filt_serve_to_master(FILT_SERVE_CTX* ctx, ULONG partno, PART_USER_HDR* phdr, ULONG len, UCHAR lcl_only,
                         UCHAR is_update, UCHAR option, FILT_REVENT_RESULT* pres, bool takes_lock) {
    if (client_gone(ctx, is_update != 0 || takes_lock))
        return FILT_SERVE_CLIENT_GONE;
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

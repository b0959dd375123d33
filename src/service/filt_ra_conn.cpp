// filt_ra_conn: one Redis-protocol connection, from its first bytes to its end, on its receiver's thread.
// The bytes go to the support library as they arrive (as many as one read brings); its replies go out after
// every read. A blocked client (a blocking pop waiting for data) or a subscribed one waits on its event for
// what other threads release it with or publish to it, and reads what its client sends meanwhile once it
// has arrived. A blocked command that the client's partition moved away from runs again from its saved copy.
#include <algorithm>
#include <cstring>

#include "service/filt_part.h"
#include "service/filt_ra.h"

namespace {

constexpr int kWaitMs = 500;
constexpr ULONG kMaxRead = 1u << 20; // bytes one read hands to the library at most

struct Conn {
    FILT_STATE* pfilt;
    FILT_CDESCR* pcd;
    RaClient* c;
    FILT_RASTATE* rs;
};

void trace_input(const char* what, const char* buf, ULONG n) {
    if (sys_trace_level < 6)
        return;
    char shown[1001];
    const ULONG m = std::min<ULONG>(n, 1000);
    std::memcpy(shown, buf, m);
    shown[m] = 0;
    Sys_trace(6, "%s; count %d\n", what, (int)n);
    Sys_trace(6, "Inbuf: %s\n", shown);
}

// Sends the library's pending replies: false when the client ends (a failed write, or it asked to close).
bool write_out(Conn& k, int site) {
    int r = RaWriteToClient(k.c);
    if (r < 0 || k.rs->write_ret < 0) {
        Sys_trace(6, "RA write error (%d) %d\n", site, (int)k.rs->write_ret);
        return false;
    }
    return r != 0;
}

// Hands n new bytes to the library and writes its replies.
bool process(Conn& k, ULONG n, void* arg) {
    if (!k.rs->block_active)
        RaSetClientDb(k.c, nullptr);
    RaProcessClientRead(k.c, n, arg);
    return write_out(k, 3);
}

// One read: 1 done, 0 nothing arrived (without waiting), -1 the client ends. A read that must not wait
// looks first whether the connection holds bytes: the socket stays in blocking mode, so that replies are
// written whole, and a TLS connection is served alike.
int read_some(Conn& k, bool nowait) {
    if (nowait) {
        int ready = Comm_conn_poll_read(k.pfilt->pcomm, k.pcd->hdl, 0);
        if (ready <= 0)
            return ready;
    }
    char* buf = nullptr;
    size_t room = 0;
    void* arg = nullptr;
    RaPrepareClientRead(k.c, &buf, &room, &arg);
    SYS_ASSERT(room > 0);
    ULONG n = 0;
    int rc =
        Comm_conn_read_some(k.pfilt->pcomm, k.pcd->hdl, buf, 1, ULONG(std::min<size_t>(room, kMaxRead)), &n);
    if (rc == 0)
        return 0;
    if (rc != 1) {
        Sys_trace(6, "Conn_receiver: RA read error %d\n", rc);
        return -1;
    }
    trace_input("Filt_ra_process_input: process read", buf, n);
    return process(k, n, arg) ? 1 : -1;
}

// Ends a blocked command whose time-out came: at the master, in the partition's order, when it changes
// data; else (a read waiting on this host's copy) here, under the store's lock.
void time_out(Conn& k) {
    FILT_RASTATE* rs = k.rs;
    Sys_trace(6, "Timeout client; cleanup client state\n");
    const ULONG p = rs->cmd_partno;
    SYS_ASSERT(p < FILT_NOPART);
    if (rs->cmd_is_write) {
        int rc = Filt_ra_end_blocked(k.c, p, true);
        if (rc != FILT_ERR_NOT_LOCAL && rc != STOR_ERR_LOW_MEM)
            return;
    }
    STOR_STATE* pstor = __atomic_load_n(&k.pfilt->stor_list[p], __ATOMIC_ACQUIRE);
    if (pstor == nullptr) {
        RaUnblockTimedOutClient(k.c, 1, 0);
        return;
    }
    Sys_spin_guard g(&pstor->st_slock);
    if (RaClientIsBlocked(k.c)) {
        RaUnblockTimedOutClient(k.c, 1, 0);
        Stor_ra_untrack_master_client(pstor, k.c);
    }
}

// The blocked command runs again where its partition is now (its store released it without a reply).
bool run_again(Conn& k) {
    FILT_RASTATE* rs = k.rs;
    Sys_trace(6, "Client signalled that part moved; retry command\n");
    if (rs->cmdbuf.empty())
        return false;
    std::string cmd;
    cmd.swap(rs->cmdbuf);
    RaResetClient(k.c);
    char* buf = nullptr;
    size_t room = 0;
    void* arg = nullptr;
    RaPrepareClientRead(k.c, &buf, &room, &arg);
    SYS_ASSERT(room >= cmd.size());
    std::memcpy(buf, cmd.data(), cmd.size());
    RaSetClientDb(k.c, nullptr);
    RaProcessClientRead(k.c, cmd.size(), arg);
    return true;
}

// One turn of a blocked client: false when the client ends.
bool serve_blocked(Conn& k) {
    FILT_RASTATE* rs = k.rs;
    if (Event_wait(&rs->event, kWaitMs) != 1)
        return read_some(k, true) >= 0;
    Sys_trace(6, "Filt_ra_process_input: unblock signal type %d received; send reply to client\n",
              (int)rs->signal);
    if (RaClientIsBlocked(k.c)) {
        if (!rs->timed_out)
            return true;
        rs->timed_out = 0;
        time_out(k);
        if (RaClientIsBlocked(k.c))
            return true;
    }
    rs->block_active = 0;
    rs->timed_out = 0;
    rs->blocked_db = nullptr;
    if (rs->signal == RA_SIGNAL_MOVED) {
        if (!run_again(k))
            return false;
        if (rs->block_active)
            return true;
    }
    if (!write_out(k, 2))
        return false;
    // Commands the client sent while it was blocked.
    RaSetClientDb(k.c, nullptr);
    RaProcessClientRead(k.c, 0, nullptr);
    return write_out(k, 2);
}

// One turn of a subscribed client: false when the client ends.
bool serve_subscribed(Conn& k) {
    if (Event_wait(&k.rs->event, kWaitMs) == 1) {
        Sys_trace(6, "Filt_ra_process_input: signal received; send msg to client\n");
        if (!write_out(k, 1))
            return false;
    }
    return read_some(k, true) >= 0;
}

void live_insert(FILT_STATE* pfilt, FILT_RASTATE* rs) {
    Sys_spin_guard g(&pfilt->ra_live_lock);
    rs->prev_live = nullptr;
    rs->next_live = pfilt->ra_live;
    if (pfilt->ra_live != nullptr)
        pfilt->ra_live->prev_live = rs;
    pfilt->ra_live = rs;
}

void live_remove(FILT_STATE* pfilt, FILT_RASTATE* rs) {
    Sys_spin_guard g(&pfilt->ra_live_lock);
    (rs->prev_live != nullptr ? rs->prev_live->next_live : pfilt->ra_live) = rs->next_live;
    if (rs->next_live != nullptr)
        rs->next_live->prev_live = rs->prev_live;
}

// The end of the client: its blocked command, transaction and watches end at their partitions' masters
// before the client goes.
void end_client(Conn& k) {
    FILT_RASTATE* rs = k.rs;
    const ULONG p = rs->cmd_partno;
    if (RaClientIsBlocked(k.c) && p < FILT_NOPART) {
        if (rs->cmd_is_write)
            Filt_ra_end_blocked(k.c, p, false);
        if (STOR_STATE* pstor = __atomic_load_n(&k.pfilt->stor_list[p], __ATOMIC_ACQUIRE)) {
            Sys_spin_guard g(&pstor->st_slock);
            if (RaClientIsBlocked(k.c)) {
                RaUnblockTimedOutClient(k.c, 0, 0);
                Stor_ra_untrack_master_client(pstor, k.c);
            }
        }
    }
    rs->cmdbuf.clear();
    if (rs->multi_active && rs->multi_partno != FILT_NOPART) {
        Filt_ra_term_watch(k.c, rs->multi_partno);
        if (rs->watch_active)
            Filt_ra_end_watches(k.c, rs->multi_partno);
    } else if (rs->watch_active) {
        Filt_ra_end_watches(k.c, FILT_NOPART);
    }
    live_remove(k.pfilt, rs);
    Sys_trace(6, "Free RA client; ra_lock_set = %d\n", 0);
    RaFreeClient(k.c);
    Event_cleanup(&rs->event);
}

} // namespace

void Filt_ra_process_input(FILT_STATE* pfilt, FILT_CDESCR* pcd, const void* first, ULONG first_len) {
    SYS_ASSERT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE && pcd != nullptr && first != nullptr);
    Sys_trace(6, "Filt_ra_process_input: start\n");
    auto* rs = new FILT_RASTATE{};
    rs->code = FILT_RASTATE_CODE;
    rs->pfilt = pfilt;
    rs->prevent = &pcd->revent;
    rs->hdl = pcd->hdl;
    rs->pcdescr = pcd;
    rs->cmd_partno = rs->multi_partno = FILT_NOPART;
    rs->client_id = __atomic_add_fetch(&pfilt->ra_client_count, 1, __ATOMIC_ACQ_REL);
    Event_init(&rs->event);
    rs->event_ready = 1;
    Conn k{pfilt, pcd, RaCreateClient(), rs};
    SYS_ASSERT(k.c != nullptr);
    __atomic_store_n(&pfilt->ra_in_use, 1, __ATOMIC_RELEASE);
    RaSetClientCookie(k.c, rs);
    RaSetOwnerTimeouts(k.c, 1);
    live_insert(pfilt, rs);
    char* buf = nullptr;
    size_t room = 0;
    void* arg = nullptr;
    RaPrepareClientRead(k.c, &buf, &room, &arg);
    SYS_ASSERT(room >= first_len);
    std::memcpy(buf, first, first_len);
    trace_input("Filt_ra_process_input: process first read", buf, first_len);
    bool alive = process(k, first_len, arg);
    if (!alive)
        Sys_trace(6, "Initial RA client write returns error %d\n", (int)rs->write_ret);
    while (alive) {
        if (!pfilt->ra_clients_on) {
            Sys_trace(6, "Stopping RA client\n");
            break;
        }
        if (rs->block_active)
            alive = serve_blocked(k);
        else if (rs->pubsub_active)
            alive = serve_subscribed(k);
        else
            alive = read_some(k, false) >= 0;
    }
    end_client(k);
    delete rs;
}

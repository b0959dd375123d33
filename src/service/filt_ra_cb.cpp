// filt_ra_cb: the support library's other callbacks. Replies go to the connection; blocked and subscribed
// clients are woken through their connection's event; a database switch (commands that walk every
// partition, transactions that only read) locks one partition mastered here at a time; a flush clears the
// Redis-protocol data of every host through server management; a publish goes to every other host as a
// management multicast, and a publish message from another host is checked before it reaches this host's
// subscribers.
#include <cstring>

#include "service/filt_part.h"
#include "service/filt_ra.h"

namespace {

THREADSPINL ra_lock; // the process-wide Redis lock (705)
bool ra_lock_ready = false;
volatile UCHAR ra_lock_set = 0;

STOR_STATE* store_of(FILT_STATE* pfilt, ULONG partno) {
    return partno < FILT_NOPART ? __atomic_load_n(&pfilt->stor_list[partno], __ATOMIC_ACQUIRE) : nullptr;
}

void wake(FILT_RASTATE* rs, ULONG signal) {
    rs->signal = signal;
    Event_signal(&rs->event);
}

// A replica-side client released by its command's end: it goes, unless the store keeps it for its master.
void replica_released(RaClient* c, int signal) {
    switch (signal) {
    case RA_SIGNAL_BLOCK:
        return;
    case RA_SIGNAL_UNBLOCKED:
    case RA_SIGNAL_TIMEDOUT:
    case RA_SIGNAL_ENDED: {
        const UCHAR timed_out = signal == RA_SIGNAL_TIMEDOUT ? 1 : 0;
        Stor_ra_free_replica_client(c, timed_out, timed_out);
        return;
    }
    default:
        // A replica-side client never moves: its database is its partition's copy here.
        Sys_trace(0, "Tr [fil-ra-blk 0] %d\n", signal);
        return;
    }
}

void blocked(FILT_RASTATE* rs, RaClient* c) {
    rs->block_active = 1;
    rs->timed_out = 0;
    rs->blocked_db = RaGetClientDb(c);
    SYS_ASSERT(rs->blocked_db != nullptr);
    Event_wait(&rs->event, 0); // a signal of an earlier state means nothing now
    const char* cmd = nullptr;
    size_t len = 0;
    RaGetPendingCommand(c, &cmd, &len);
    rs->cmdbuf.assign(cmd != nullptr ? cmd : "", len);
    SYS_ASSERT(rs->cmd_partno < FILT_NOPART);
    STOR_STATE* pstor = store_of(rs->pfilt, rs->cmd_partno);
    SYS_ASSERT(pstor != nullptr);
    Stor_ra_track_blocked_master_client(pstor, c);
}

// The length a publish message takes behind its room.
ULONG pubsub_len(ULONG channel_len, ULONG message_len) {
    return ULONG(sizeof(RA_PUBSUB_HDR)) + channel_len + 1 + message_len + 1;
}

void publish_to_hosts(FILT_RASTATE* rs, const char* channel, size_t channel_len, const char* message,
                      size_t message_len) {
    FILT_STATE* pfilt = rs->pfilt;
    if (channel_len > FILT_RA_PUBSUB_MAXCHAN || message_len > FILT_RA_PUBSUB_MAXMSG)
        return; // published here only
    if (pfilt->evt_cb_funcp == nullptr)
        return;
    const ULONG len = pfilt->pubsub_room + pubsub_len(ULONG(channel_len), ULONG(message_len));
    auto* buf = static_cast<UCHAR*>(Sys_malloc(len, FILT_ORIGIN_RA_PUBSUB));
    if (buf == nullptr) {
        Sys_trace(0, "Tr [fil-ra-pubsub 0]\n");
        return;
    }
    std::memset(buf, 0, pfilt->pubsub_room);
    RA_PUBSUB_HDR h{FILT_RAPUBSUB_CODE, ULONG(channel_len), ULONG(message_len)};
    UCHAR* p = buf + pfilt->pubsub_room;
    std::memcpy(p, &h, sizeof h);
    p += sizeof h;
    std::memcpy(p, channel, channel_len);
    p += channel_len;
    *p++ = 0;
    std::memcpy(p, message, message_len);
    p += message_len;
    *p++ = 0;
    SYS_ASSERT(ULONG(p - buf) == len);
    // Server management owns the buffer from here and sends it to every other host.
    pfilt->evt_cb_funcp(pfilt->evt_cb_user, nullptr, FILT_MGT_EVT_RA_PUBSUB, 0, buf, len);
}

} // namespace

long Filt_ra_write_reply(RaClient* c, const char* bytes, size_t len) {
    FILT_RASTATE* rs = Filt_ra_state(c);
    if (rs == nullptr)
        return long(len); // a replica-side client's replies go nowhere
    if (len == 0)
        return 0;
    if (len > 0xFFFFFFFFu || rs->write_ret < 0 || rs->hdl == 0) {
        rs->write_ret = -1;
        return -1;
    }
    int rc = Comm_conn_write(rs->pfilt->pcomm, rs->hdl, bytes, ULONG(len));
    if (rc != 1) {
        Sys_trace(6, "Filt_ra_write_reply: write error\n");
        rs->write_ret = -1;
        return -1;
    }
    rs->write_ret = 1;
    return long(len);
}

int Filt_ra_pubsub_cb(RaClient* c, int pubsub_active, int signal, const char* channel, size_t channel_len,
                      const char* message, size_t message_len) {
    FILT_RASTATE* rs = Filt_ra_state(c);
    if (rs == nullptr)
        return 1;
    if (channel != nullptr) {
        if (channel_len != 0 && message != nullptr && message_len != 0)
            publish_to_hosts(rs, channel, channel_len, message, message_len);
        return 1;
    }
    rs->pubsub_active = pubsub_active ? 1 : 0;
    if (signal)
        wake(rs, 0);
    return 1;
}

int Filt_ra_lock_callback(void*, int op) {
    if (op == 1) {
        Spinlock_enter(&ra_lock);
        ra_lock_set = 1;
    } else {
        SYS_ASSERT(op == 0);
        ra_lock_set = 0;
        Spinlock_exit(&ra_lock);
    }
    return 1;
}

int Filt_ra_block_callback(RaClient* c, int signal) {
    FILT_RASTATE* rs = Filt_ra_state(c);
    if (rs == nullptr) {
        replica_released(c, signal);
        return 1;
    }
    switch (signal) {
    case RA_SIGNAL_BLOCK:
        blocked(rs, c);
        break;
    case RA_SIGNAL_UNBLOCKED:
        if (STOR_STATE* pstor = store_of(rs->pfilt, rs->cmd_partno))
            Stor_ra_untrack_master_client(pstor, c);
        wake(rs, RA_SIGNAL_UNBLOCKED);
        break;
    case RA_SIGNAL_TIMEDOUT:
        if (!RaClientIsBlocked(c))
            break;
        rs->timed_out = 1;
        wake(rs, RA_SIGNAL_TIMEDOUT);
        break;
    case RA_SIGNAL_MOVED:
    case RA_SIGNAL_ENDED:
        wake(rs, ULONG(signal));
        break;
    default:
        break;
    }
    return 1;
}

int Filt_ra_setnextdb_callback(RaClient* c, int partno, int op) {
    FILT_RASTATE* rs = Filt_ra_state(c);
    if (rs == nullptr || partno < 0 || partno >= int(FILT_NOPART))
        return -1;
    STOR_MGT_STATE* m = rs->pfilt->pstormgt;
    if (op == 1) {
        for (ULONG p = ULONG(partno); p < FILT_NOPART; ++p) {
            if (!__atomic_load_n(&rs->pfilt->part_master[p], __ATOMIC_ACQUIRE))
                continue;
            if (RaDb* db = Stor_ra_lock_master_store(m, p)) {
                RaSetClientDb(c, db);
                return int(p);
            }
        }
        return -1;
    }
    Stor_ra_unlock_master_store(m, ULONG(partno));
    return partno == int(FILT_NOPART) - 1 ? -1 : partno + 1;
}

int Filt_ra_flushdb_callback(RaClient* c) {
    FILT_RASTATE* rs = Filt_ra_state(c);
    if (rs == nullptr)
        return -1;
    FILT_STATE* pfilt = rs->pfilt;
    SYS_ASSERT(rs->pcdescr != nullptr && pfilt->evt_cb_funcp != nullptr);
    const ULONG addr = rs->pcdescr->pcld != nullptr ? rs->pcdescr->pcld->client_ip : FILT_LOCALHOST;
    // Server management clears the Redis-protocol data of every host before it returns.
    int rc = pfilt->evt_cb_funcp(pfilt->evt_cb_user, nullptr, FILT_MGT_EVT_CLEAR, pfilt->pstormgt->ra_appid,
                                 nullptr, addr);
    if (rc < 0) {
        Sys_trace(0, "Tr [fil-ra-flush 0] %d\n", rc);
        return -2;
    }
    return 1;
}

int Filt_ra_check_pubsub_msg(const void* msg, ULONG msglen, ULONG hdr_sz) {
    if (msg == nullptr || ULONGLONG(msglen) < ULONGLONG(hdr_sz) + sizeof(RA_PUBSUB_HDR) + 2)
        return -1;
    RA_PUBSUB_HDR h;
    std::memcpy(&h, static_cast<const UCHAR*>(msg) + hdr_sz, sizeof h);
    if (h.code != FILT_RAPUBSUB_CODE)
        return -2;
    if (h.channel_len > FILT_RA_PUBSUB_MAXCHAN || h.message_len > FILT_RA_PUBSUB_MAXMSG)
        return -3;
    if (msglen != hdr_sz + pubsub_len(h.channel_len, h.message_len))
        return -4;
    return 1;
}

int Filt_ra_receive_pubsub_msg(FILT_STATE* pfilt, const void* msg, ULONG msglen) {
    SYS_ASSERT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE);
    const ULONG hdr_sz = pfilt->mcast_hdr_sz;
    int rc = Filt_ra_check_pubsub_msg(msg, msglen, hdr_sz);
    if (rc != 1) {
        // Publish messages come from other hosts: a malformed one is dropped, never trusted.
        Sys_trace(0, "Tr [fil-ra-rpm 0] %d %d\n", rc, (int)msglen);
        return -1;
    }
    const auto* p = static_cast<const UCHAR*>(msg) + hdr_sz;
    RA_PUBSUB_HDR h;
    std::memcpy(&h, p, sizeof h);
    const char* channel = reinterpret_cast<const char*>(p + sizeof h);
    const char* message = channel + h.channel_len + 1;
    RaPublishMessage(channel, h.channel_len, message, h.message_len);
    return 1;
}

void Filt_ra_init(FILT_STATE* pfilt) {
    Filt_ra_init_map(pfilt);
    RaInstallWriterCallback(Filt_ra_write_reply);
    RaInstallCmdHashslotCallback(Filt_ra_cmd_callback);
    RaInstallPubsubCallback(Filt_ra_pubsub_cb);
    RaInstallLockCallback(Filt_ra_lock_callback);
    RaInstallBlockCallback(Filt_ra_block_callback);
    RaInstallSetNextDBCallback(Filt_ra_setnextdb_callback);
    RaInstallFlushDBCallback(Filt_ra_flushdb_callback);
    RaInit();
    Store_enable_ra_timeouts(pfilt->pstormgt);
}

void Filt_ra_init_map(FILT_STATE* pfilt) {
    if (!ra_lock_ready) {
        Spinlock_init(&ra_lock, 705, nullptr);
        ra_lock_ready = true;
    }
    Spinlock_init(&pfilt->ra_live_lock, 712, nullptr);
    pfilt->ra_live = nullptr;
    std::memset(pfilt->ra_localmap, 0, sizeof pfilt->ra_localmap);
    std::memset(pfilt->ra_blockmap, 0, sizeof pfilt->ra_blockmap);
    std::memset(pfilt->ra_unstablemap, 0, sizeof pfilt->ra_unstablemap);
    std::memset(pfilt->ra_node_list, 0, sizeof pfilt->ra_node_list);
    for (THREADBARRIER& b : pfilt->ra_barr) {
        Barr_init(&b);
        Barr_release(&b);
    }
    pfilt->nbarr_set = 0;
}

void Filt_ra_part_not_ready(FILT_STATE* pfilt, ULONG partno) {
    {
        Sys_spin_guard g(&pfilt->ra_live_lock);
        for (FILT_RASTATE* rs = pfilt->ra_live; rs != nullptr; rs = rs->next_live) {
            bool bound = __atomic_load_n(&rs->multi_partno, __ATOMIC_ACQUIRE) == partno;
            for (ULONG p : rs->watch_q)
                bound = bound || p == partno;
            if (bound)
                __atomic_store_n(&rs->doomed, 1, __ATOMIC_RELEASE);
        }
    }
    if (STOR_STATE* pstor = store_of(pfilt, partno))
        Stor_ra_cleanup_blocked_clients(pstor, 0);
}

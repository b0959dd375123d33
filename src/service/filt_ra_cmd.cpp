// filt_ra_cmd: where a Redis-protocol client's command runs. The support library hands every parsed command
// to Filt_ra_cmd_callback with its hash slot (partition = slot / 16) and kind. Reads run on this host's copy
// of the partition (master or replica) under the store's lock; a replica without the partition's data, or a
// host without the partition, answers with a redirection. Writes become update requests on the partition's
// support object that run only where the partition is mastered (a local-only request): the master's store
// replays them at the replicas and then runs the command on this client, whose reply the connection writes.
// A write for a partition mastered elsewhere is answered with a redirection to its master.
//
// Every write carries the client's identity (STOR_RA_XACT_PROP), so that the replicas keep a mirror of a
// client whose transaction, watches or blocked command outlive one command. A transaction is bound to the
// partition of its first write and runs whole there; its EXEC turns into a discard when a command of it was
// refused, or when the partition's replicas changed under it (a new replica has no copy of what it queued).
#include <algorithm>
#include <cstring>

#include "service/filt_part.h"
#include "service/filt_ra.h"

namespace {

constexpr UCHAR kKeyFlags = 0x22; // extended object id in use, partition number in the object id

bool master_here(FILT_STATE* pfilt, ULONG partno) {
    return __atomic_load_n(&pfilt->part_master[partno], __ATOMIC_ACQUIRE) != 0 &&
           __atomic_load_n(&pfilt->stor_list[partno], __ATOMIC_ACQUIRE) != nullptr;
}

VESK_OBJKEY support_key(FILT_STATE* pfilt, ULONG partno) {
    VESK_OBJKEY k{};
    k.app_id = pfilt->pstormgt->ra_appid;
    k.flags = kKeyFlags;
    k.obj_id.u32_comp[0] = partno;
    return k;
}

// The command request for a partition: the command's bytes as data, the client's properties, the client
// itself for the master's store. None when memory is short.
STOR_OBJDSC* make_request(FILT_STATE* pfilt, RaClient* c, ULONG partno, const char* cmd, size_t len,
                          const STOR_RA_XACT_PROP& prop) {
    const VESK_OBJKEY key = support_key(pfilt, partno);
    STOR_OBJDSC* d = Filt_alloc_reqobj(pfilt, ULONG(len), sizeof prop, 0, 0, 0, &key, 1);
    if (d == nullptr)
        return nullptr;
    STOR_OBJDSC_XT* xt = Stor_objdsc_xt(d); // where the client rides along
    if (xt == nullptr) {
        Stor_free_obj(pfilt->pstormgt, d);
        return nullptr;
    }
    STOR_OBJHDR* h = d->phdr;
    h->obj_flags |= STOR_OBJFLAGS_RA_SUPPORT;
    Stor_set_obj_params(d, 0, 0, 1, 0, nullptr, nullptr);
    auto* base = reinterpret_cast<UCHAR*>(h);
    if (len != 0)
        std::memcpy(base + Stor_hdr_len(h), cmd, len);
    std::memcpy(base + d->obj_len - h->il_kstr_len - sizeof prop, &prop, sizeof prop);
    xt->ra_client = c;
    return d;
}

STOR_RA_XACT_PROP props(FILT_RASTATE* rs, USHORT action, UCHAR ignore) {
    STOR_RA_XACT_PROP p{};
    p.code = STOR_RAACTIONPROP_CODE;
    p.client_host = rs->pfilt->host_id;
    p.client_id = rs->client_id;
    p.action = action;
    p.ignore = ignore;
    return p;
}

// Sends one request and waits for the master's store to have run it: its result, FILT_ERR_NOT_LOCAL when the
// partition is not mastered here, STOR_ERR_LOW_MEM when no request can be had.
int send(FILT_RASTATE* rs, RaClient* c, ULONG partno, const char* cmd, size_t len,
         const STOR_RA_XACT_PROP& p) {
    STOR_OBJDSC* d = make_request(rs->pfilt, c, partno, cmd, len, p);
    if (d == nullptr) {
        Sys_trace(0, "Tr [fil-ra-snd 0] %d\n", (int)partno);
        return STOR_ERR_LOW_MEM;
    }
    return Filt_access_ext_wait(rs->pfilt, d, 0, 0, 0, 1, nullptr, rs->prevent);
}

// The watch list changes under the live-connection lock, which the partition events read it under.
void drop_watch(FILT_RASTATE* rs, ULONG partno) {
    Sys_spin_guard g(&rs->pfilt->ra_live_lock);
    auto it = std::find(rs->watch_q.begin(), rs->watch_q.end(), partno);
    if (it == rs->watch_q.end())
        return;
    rs->watch_q.erase(it);
    __atomic_sub_fetch(&rs->pfilt->nwatch, 1, __ATOMIC_RELAXED);
}

// A command for a partition's master (step E): 0 when the master ran it (its reply is the client's), else
// the redirection's result, or 0 unanswered when no request could be made (the library answers that).
int to_master(FILT_RASTATE* rs, RaClient* c, ULONG partno, int kind, USHORT action, UCHAR ignore) {
    const char* cmd = nullptr;
    size_t len = 0;
    RaGetPendingCommand(c, &cmd, &len);
    Sys_trace(6, "Filt_ra_cmd_callback: partno %d kind %d action %d ignore %d len %d\n", (int)partno, kind,
              (int)action, (int)ignore, (int)len);
    int rc = send(rs, c, partno, cmd, len, props(rs, action, ignore));
    if (rc == STOR_ERR_LOW_MEM)
        return 0;
    if (rc != FILT_ERR_NOT_LOCAL)
        return 0;
    if (rs->multi_active && partno == rs->multi_partno) {
        rs->multi_partno = FILT_NOPART;
        rs->multi_error = 1;
    } else if (kind == RA_CMD_WATCH) {
        drop_watch(rs, partno);
        if (rs->watch_q.empty())
            rs->watch_active = 0;
    }
    return ignore ? 0 : RaFinishCommand(c, 0);
}

void end_transaction(FILT_RASTATE* rs) {
    rs->multi_active = 0;
    rs->multi_partno = FILT_NOPART;
    rs->multi_error = 0;
    __atomic_store_n(&rs->doomed, 0, __ATOMIC_RELEASE);
}

// Is the slot served here: 1 when its partition is mastered here; else 0 once its gate is open (the map
// names its master), or RA_SLOT_UNSETTLED when the gate stayed closed too long.
int check_local(FILT_RASTATE* rs, ULONG partno) {
    FILT_STATE* pfilt = rs->pfilt;
    if (master_here(pfilt, partno))
        return 1;
    bool closed;
    {
        Sys_spin_guard g(&pfilt->slock);
        closed =
            Filt_ra_map_bit(pfilt->ra_blockmap, partno) || Filt_ra_map_bit(pfilt->ra_unstablemap, partno);
    }
    if (closed && Filt_ra_wait_gate(pfilt, partno) != 1) {
        Sys_trace(0, "Tr [fil-ra-gate 0] %d\n", (int)partno);
        return RA_SLOT_UNSETTLED;
    }
    return 0;
}

int keyless_read(FILT_RASTATE* rs, RaClient* c, int kind) {
    switch (kind) {
    case RA_CMD_PUBSUB: {
        Filt_ra_lock_callback(nullptr, 1);
        int rc = RaFinishCommand(c, 0);
        Filt_ra_lock_callback(nullptr, 0);
        return rc;
    }
    case RA_CMD_MULTI:
        if (rs->multi_active)
            Sys_trace(0, "Tr [fil-ra-cmd 1]\n");
        rs->multi_active = 1;
        return RaFinishCommand(c, 0);
    case RA_CMD_SERVER:
        return 0;
    default:
        Sys_trace(0, "Tr [fil-ra-cmd 3] %d\n", kind);
        return RaFinishCommand(c, 0);
    }
}

int keyed_read(FILT_RASTATE* rs, RaClient* c, ULONG partno) {
    rs->cmd_partno = partno;
    STOR_STATE* pstor = __atomic_load_n(&rs->pfilt->stor_list[partno], __ATOMIC_ACQUIRE);
    if (pstor != nullptr) {
        int rc = Stor_ra_run_read(pstor, c);
        if (rc != 0)
            return rc;
    }
    return RaFinishCommand(c, 0);
}

int keyless_write(FILT_RASTATE* rs, RaClient* c, int kind, UCHAR ignore) {
    const bool ends = kind == RA_CMD_EXEC || kind == RA_CMD_DISCARD;
    if (!rs->multi_active) {
        if (ends || kind == RA_CMD_UNWATCH) {
            if (rs->watch_active) {
                Filt_ra_end_watches(c, FILT_NOPART);
                rs->watch_active = 0;
            }
            __atomic_store_n(&rs->doomed, 0, __ATOMIC_RELEASE);
            return RaFinishCommand(c, 0);
        }
        if (ignore)
            return 0;
        Sys_trace(0, "Tr [fil-ra-cmd 2\n");
        return RaFinishCommand(c, 0);
    }
    if (rs->multi_partno == FILT_NOPART) {
        if (ends || kind == RA_CMD_EXEC_DISCARD) {
            end_transaction(rs);
            if (rs->watch_active) {
                Filt_ra_end_watches(c, FILT_NOPART);
                rs->watch_active = 0;
            }
        }
        return ignore ? 0 : RaFinishCommand(c, 0);
    }
    if (!ends && kind != RA_CMD_EXEC_DISCARD) {
        Sys_trace(0, "Tr [fil-ra-cmd 4] %d\n", kind);
        return RaFinishCommand(c, 0);
    }
    const ULONG partno = rs->multi_partno;
    const bool discard =
        kind != RA_CMD_EXEC || rs->multi_error || __atomic_load_n(&rs->doomed, __ATOMIC_ACQUIRE);
    const UCHAR ign = kind == RA_CMD_EXEC_DISCARD ? 1 : 0;
    end_transaction(rs);
    if (rs->watch_active) {
        // Watches of other partitions than the transaction's ended with its first write.
        Filt_ra_end_watches(c, partno);
        rs->watch_active = 0;
    }
    rs->cmd_partno = partno;
    return to_master(rs, c, partno, kind, discard ? STOR_RA_ACT_END : STOR_RA_ACT_EXEC, ign);
}

int keyed_write(FILT_RASTATE* rs, RaClient* c, ULONG partno, int kind, UCHAR ignore) {
    rs->cmd_partno = partno;
    if (!master_here(rs->pfilt, partno))
        Sys_trace(6, "======= replica using master path for write\n");
    if (rs->multi_active) {
        if (rs->multi_partno == FILT_NOPART)
            rs->multi_partno = partno;
        else
            partno = rs->multi_partno;
        if (rs->watch_active) {
            Filt_ra_end_watches(c, partno);
            rs->watch_active = 0;
        }
        rs->cmd_partno = partno;
        return to_master(rs, c, partno, kind, STOR_RA_ACT_MULTI, ignore);
    }
    if (kind == RA_CMD_WATCH) {
        {
            Sys_spin_guard g(&rs->pfilt->ra_live_lock);
            if (std::find(rs->watch_q.begin(), rs->watch_q.end(), partno) == rs->watch_q.end()) {
                rs->watch_q.push_back(partno);
                __atomic_add_fetch(&rs->pfilt->nwatch, 1, __ATOMIC_RELAXED);
            }
        }
        return to_master(rs, c, partno, kind, STOR_RA_ACT_WATCH, ignore);
    }
    if (ignore)
        return 0;
    return to_master(rs, c, partno, kind, STOR_RA_ACT_PLAIN, 0);
}

} // namespace

int Filt_ra_cmd_callback(RaClient* c, int hashslot, int is_write, int kind) {
    Filt_progress site(711);
    SYS_ASSERT(c != nullptr && hashslot >= 0 && hashslot <= RA_CLUSTER_SLOTS &&
               (is_write == 0 || is_write == 1));
    const ULONG partno = ULONG(hashslot) / 16;
    const bool keyless = hashslot == RA_KEYLESS_SLOT;
    FILT_RASTATE* rs = Filt_ra_state(c);
    if (rs == nullptr) {
        // A replica-side client replays what its master ran: it is never redirected.
        SYS_ASSERT_TEXT(kind != RA_CMD_CHECKLOCAL, "cmd != RA_CMD_CHECKLOCAL");
        if (kind == RA_CMD_EXEC_DISCARD || kind == RA_CMD_IGNORED_WRITE)
            return 0;
        return RaFinishCommand(c, 1);
    }
    rs->cmd_partno = FILT_NOPART;
    if (kind == RA_CMD_CHECKLOCAL)
        return keyless ? 0 : check_local(rs, partno);
    rs->cmd_is_write = UCHAR(is_write);
    if (!is_write)
        return keyless ? keyless_read(rs, c, kind) : keyed_read(rs, c, partno);
    const UCHAR ignore = kind == RA_CMD_EXEC_DISCARD ? 1 : 0;
    if (kind == RA_CMD_IGNORED_WRITE) {
        if (rs->multi_active)
            rs->multi_error = 1;
        return 0;
    }
    if (kind == RA_CMD_WATCH)
        rs->watch_active = 1;
    return keyless ? keyless_write(rs, c, kind, ignore) : keyed_write(rs, c, partno, kind, ignore);
}

void Filt_ra_term_watch(RaClient* c, ULONG partno) {
    FILT_RASTATE* rs = Filt_ra_state(c);
    SYS_ASSERT(rs != nullptr && partno < FILT_NOPART);
    int rc = send(rs, c, partno, nullptr, 0, props(rs, STOR_RA_ACT_END, 1));
    if (rc < 0)
        Sys_trace(0, "Tr [fil-ra-trm 0] %d\n", rc);
}

void Filt_ra_end_watches(RaClient* c, ULONG keep_partno) {
    FILT_RASTATE* rs = Filt_ra_state(c);
    SYS_ASSERT(rs != nullptr);
    std::vector<ULONG> parts;
    {
        Sys_spin_guard g(&rs->pfilt->ra_live_lock);
        parts.swap(rs->watch_q);
    }
    for (ULONG p : parts) {
        if (p != keep_partno)
            Filt_ra_term_watch(c, p);
        __atomic_sub_fetch(&rs->pfilt->nwatch, 1, __ATOMIC_RELAXED);
    }
}

int Filt_ra_end_blocked(RaClient* c, ULONG partno, bool timed_out) {
    FILT_RASTATE* rs = Filt_ra_state(c);
    SYS_ASSERT(rs != nullptr && partno < FILT_NOPART);
    return send(rs, c, partno, nullptr, 0, props(rs, timed_out ? STOR_RA_ACT_TIMEOUT : STOR_RA_ACT_END, 1));
}

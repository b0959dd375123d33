// stor_repl_read: synchronous reads from a remote store for the request service (a client's read of a
// proxy, a proxy's poll). Each slot keeps a read handle of its own, opened on first use and reconnected
// after a failure; the slot's reachability ([37] when lost, [38] when regained) is shared with the
// replicator threads. A read that leaves data pending holds the slot's read gate until its thread fetches
// or discards the data; the gate is bounded in time on both sides (see STOR_REPL_RDGATE).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "store/stor_repl.h"

namespace {

// A waiter gives up after kGateWaitMs; a hold older than kGateHoldMaxMs counts as abandoned. A read's bytes
// come over one connection with the client library's own timeouts, far below either bound.
constexpr uint64_t kGateWaitMs = 30000;
constexpr uint64_t kGateHoldMaxMs = 20000;

uint64_t now_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

STOR_REPDSC& slot(STOR_MGT_STATE* m, ULONG index) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(index < STOR_DEF_NREMSTORES && m->repdsc_list != nullptr);
    return m->repdsc_list[index];
}

bool gate_mine(STOR_REPL_RDGATE& g) {
    std::lock_guard<std::mutex> l(g.m);
    return g.held && pthread_equal(g.owner, pthread_self());
}

// Takes the gate: 1, 2 when an abandoned hold was taken over (its pending data must be discarded), 0 when
// the wait ran out.
int gate_enter(STOR_REPL_RDGATE& g) {
    std::unique_lock<std::mutex> l(g.m);
    const uint64_t start = now_ms();
    for (;;) {
        const uint64_t t = now_ms();
        if (!g.held) {
            g.held = true;
            g.owner = pthread_self();
            g.since_ms = t;
            return 1;
        }
        if (t - g.since_ms >= kGateHoldMaxMs || pthread_equal(g.owner, pthread_self())) {
            g.owner = pthread_self();
            g.since_ms = t;
            return 2;
        }
        if (t - start >= kGateWaitMs)
            return 0;
        const uint64_t left = std::min(kGateWaitMs - (t - start), kGateHoldMaxMs - (t - g.since_ms));
        g.cv.wait_for(l, std::chrono::milliseconds(left + 1));
    }
}

// Releases the gate when this thread holds it (a hold taken over by another thread is no longer ours).
void gate_exit(STOR_REPL_RDGATE& g) {
    {
        std::lock_guard<std::mutex> l(g.m);
        if (!g.held || !pthread_equal(g.owner, pthread_self()))
            return;
        g.held = false;
    }
    g.cv.notify_one();
}

// The read handle failed to reach the store: a reconnect is owed; mgt_slock held.
void read_failed(STOR_REPDSC& r) {
    r.nread_pend = 0;
    r.read_unreachable = 1;
    stor_repl_mark_unreachable(&r);
}

void read_succeeded(STOR_REPDSC& r) {
    r.read_unreachable = 0;
    stor_repl_mark_reachable(&r);
}

// The handle of the slot's reads or of its creates failed to reach the store: a reconnect is owed;
// mgt_slock held.
void handle_failed(STOR_REPDSC& r, bool create) {
    if (create) {
        r.create_unreachable = 1;
        stor_repl_mark_unreachable(&r);
    } else {
        read_failed(r);
    }
}

// The slot's read (or create) handle, opened or reconnected as the slot's state asks: 1 with *ph, -126
// when the slot does not replicate (a create: not in pull mode), -104 when the store cannot be reached.
int ready_handle(STOR_MGT_STATE* m, STOR_REPDSC& r, VESKLIB_REMHDL* ph, bool create = false) {
    MGTI_REM_INFO info;
    MGTI_STORE_ACC pacc;
    bool with_pacc = false, reconnect = false;
    VESKLIB_REMHDL h;
    VESKLIB_REMHDL& mine = create ? r.cr_handle : r.rd_handle;
    {
        Sys_spin_guard g(&m->mgt_slock);
        if (!r.in_use || !r.active || (create && !r.pull_mode))
            return -126;
        h = mine;
        // A slot that lost its connection reconnects first (the replicator threads may not be sending).
        reconnect = r.unreachable || (create ? r.create_unreachable : r.read_unreachable) || !r.connected;
        info = r.info;
        with_pacc = r.has_pacc != 0;
        pacc = r.pacc;
    }
    if (h == VESKLIB_NULL_REMHDL) {
        int rc = Vesklib_open_remhdl(&info, with_pacc ? &pacc : nullptr);
        bool extra = false;
        {
            Sys_spin_guard g(&m->mgt_slock);
            if (rc < 0) {
                handle_failed(r, create);
                return -104;
            }
            // Opened meanwhile by another caller: keep that one.
            extra = mine != VESKLIB_NULL_REMHDL;
            if (!extra)
                mine = VESKLIB_REMHDL(rc);
            *ph = mine;
        }
        if (extra)
            Vesklib_close_remhdl(VESKLIB_REMHDL(rc));
        return 1;
    }
    if (reconnect && Vesklib_reconnect_remstore(h) != 1) {
        Sys_spin_guard g(&m->mgt_slock);
        handle_failed(r, create);
        return -104;
    }
    *ph = h;
    return 1;
}

// Ends this thread's pending read on the slot (nothing pending afterwards).
void end_pending(STOR_MGT_STATE* m, STOR_REPDSC& r) {
    Sys_spin_guard g(&m->mgt_slock);
    r.nread_pend = 0;
}

VESKLIB_REMHDL read_handle(STOR_MGT_STATE* m, STOR_REPDSC& r) {
    Sys_spin_guard g(&m->mgt_slock);
    return r.rd_handle;
}

} // namespace

int Stor_repl_read_indexed(STOR_MGT_STATE* m, ULONG index, ULONG* pdata_len, ULONG* pprop_len,
                           ULONG* pkstr_len, ULONG verno_valid, VESK_OBJKEY key, ULONG* pmst_verno,
                           ULONG flags) {
    STOR_REPDSC& r = slot(m, index);
    SYS_ASSERT(pdata_len != nullptr && pprop_len != nullptr && pmst_verno != nullptr);
    SYS_ASSERT(!VESK_OBJKEY_IS_NULL(key));
    Sys_trace(6, "Stor repl read for index %d\n", int(index));
    *pdata_len = *pprop_len = 0;
    if (pkstr_len != nullptr)
        *pkstr_len = 0;
    const int entered = gate_enter(r.rd_gate);
    if (entered == 0) {
        Sys_trace(0, "Tr [sto-rrd 2] %d: another read of the store still holds it\n", int(index));
        return -1;
    }
    VESKLIB_REMHDL h = VESKLIB_NULL_REMHDL;
    if (entered == 2) {
        // The last read of this store was abandoned with data pending: discard it first.
        Sys_trace(0, "Tr [sto-rrd 3] %d\n", int(index));
        h = read_handle(m, r);
        if (h != VESKLIB_NULL_REMHDL)
            Vesklib_repl_flush_read_data(h);
        end_pending(m, r);
    }
    int rc = ready_handle(m, r, &h);
    if (rc != 1) {
        gate_exit(r.rd_gate);
        return rc;
    }
    ULONG dlen = 0, plen = 0, klen = 0, ver = *pmst_verno;
    rc = Vesklib_repl_read(h, &dlen, &plen, &klen, verno_valid, &ver, key, flags);
    if (rc == 0 || rc > 2) {
        // A result the read cannot have: nothing of it is used.
        Sys_trace(0, "Tr [sto-rrd 4] %d: refused remote read result %d\n", int(index), rc);
        if (dlen + plen + klen != 0)
            Vesklib_repl_flush_read_data(h);
        end_pending(m, r);
        gate_exit(r.rd_gate);
        return -1;
    }
    const ULONG total = dlen + plen + klen;
    {
        Sys_spin_guard g(&m->mgt_slock);
        if (rc < 0) {
            r.nread_pend = 0;
            if (rc == -104)
                read_failed(r);
        } else {
            r.nread_pend = total;
            read_succeeded(r);
        }
    }
    if (rc < 0 || total == 0) {
        gate_exit(r.rd_gate);
    } else {
        *pdata_len = dlen;
        *pprop_len = plen;
        if (pkstr_len != nullptr)
            *pkstr_len = klen;
    }
    if (rc > 0)
        *pmst_verno = ver;
    return rc;
}

int Stor_repl_read(STOR_MGT_STATE* m, const char* store_name, ULONG* pdata_len, ULONG* pprop_len,
                   ULONG* pkstr_len, ULONG verno_valid, VESK_OBJKEY key, ULONG* pmst_verno, ULONG flags,
                   ULONG* pindex) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(pindex != nullptr);
    *pindex = STOR_DEF_NREMSTORES;
    if (store_name == nullptr || store_name[0] == '\0' || std::strcmp(store_name, "NULL") == 0)
        return -216;
    {
        Sys_spin_guard g(&m->mgt_slock);
        if (m->nrepl_active == 0)
            return -126;
        for (ULONG i = 0; i < STOR_DEF_NREMSTORES && *pindex == STOR_DEF_NREMSTORES; ++i) {
            const STOR_REPDSC& r = m->repdsc_list[i];
            if (r.in_use && r.active && strncmp(r.stats.name, store_name, MGTI_MAX_STORE_NAME) == 0)
                *pindex = i;
        }
    }
    if (*pindex == STOR_DEF_NREMSTORES)
        return -216;
    return Stor_repl_read_indexed(m, *pindex, pdata_len, pprop_len, pkstr_len, verno_valid, key, pmst_verno,
                                  flags);
}

int Stor_repl_read_data(STOR_MGT_STATE* m, ULONG index, void* pbuf, ULONG len) {
    STOR_REPDSC& r = slot(m, index);
    SYS_ASSERT(pbuf != nullptr && len > 0);
    if (!gate_mine(r.rd_gate)) {
        Sys_trace(0, "Tr [sto rrd 2] %d\n", int(index));
        return -1;
    }
    VESKLIB_REMHDL h;
    bool bad;
    {
        Sys_spin_guard g(&m->mgt_slock);
        h = r.rd_handle;
        bad = h == VESKLIB_NULL_REMHDL || r.nread_pend < len;
        if (bad) {
            Sys_trace(0, "Tr [sto rrd 1] %d %u %u\n", int(index), unsigned(r.nread_pend), unsigned(len));
            r.nread_pend = 0;
        }
    }
    if (bad) {
        if (h != VESKLIB_NULL_REMHDL)
            Vesklib_repl_flush_read_data(h);
        gate_exit(r.rd_gate);
        return -1;
    }
    int rc = Vesklib_repl_get_read_data(h, pbuf, len);
    if (rc == 0) {
        Sys_trace(0, "Tr [sto rrd 3] %d\n", int(index));
        Vesklib_repl_flush_read_data(h);
        rc = -1;
    }
    bool done;
    {
        Sys_spin_guard g(&m->mgt_slock);
        if (rc < 0) {
            r.nread_pend = 0;
            if (rc == -104)
                read_failed(r);
        } else {
            r.nread_pend -= len;
            read_succeeded(r);
        }
        done = r.nread_pend == 0;
    }
    if (done)
        gate_exit(r.rd_gate);
    return rc;
}

int Stor_repl_flush_data(STOR_MGT_STATE* m, ULONG index) {
    STOR_REPDSC& r = slot(m, index);
    Sys_trace(6, "Stor_flush for index %d\n", int(index));
    if (!gate_mine(r.rd_gate))
        return -1;
    VESKLIB_REMHDL h = read_handle(m, r);
    int rc = -1;
    if (h == VESKLIB_NULL_REMHDL)
        Sys_trace(0, "Tr [sto rfd 0]\n");
    else
        rc = Vesklib_repl_flush_read_data(h);
    end_pending(m, r);
    gate_exit(r.rd_gate);
    return rc;
}

ULONG Stor_repl_read_pending(STOR_MGT_STATE* m, ULONG index) {
    STOR_REPDSC& r = slot(m, index);
    if (!gate_mine(r.rd_gate))
        return 0;
    Sys_spin_guard g(&m->mgt_slock);
    return r.nread_pend;
}

int Stor_repl_create_indexed(STOR_MGT_STATE* m, ULONG index, const void* pdata, ULONG data_len,
                             ULONG prop_len, VESK_OBJKEY key, const VESKLIB_OBJ_PARAMS_EXT* pparams,
                             const VESK_OBJ_METADATA* pmeta, const void* pprops, const void* pkstr,
                             ULONG kstr_len) {
    STOR_REPDSC& r = slot(m, index);
    SYS_ASSERT(!VESK_OBJKEY_IS_NULL(key) && pparams != nullptr);
    Sys_trace(6, "Stor repl create for index %d\n", int(index));
    VESKLIB_REMHDL h = VESKLIB_NULL_REMHDL;
    int rc = ready_handle(m, r, &h, true);
    if (rc != 1)
        return rc;
    Sys_trace(6, "Stor_create_indexed: now call repl_data...\n");
    // The local store's name goes with it: the other store keeps the object as a proxy of this one.
    rc = Vesklib_repl_data(h, pdata, pprops, data_len, prop_len, pparams, key, pmeta, nullptr, 0, pkstr,
                           kstr_len, pmeta != nullptr ? 3 : 1,
                           VESKLIB_REPL_AWAIT_REPLY | VESKLIB_REPL_LOCAL_NAME);
    if (rc == 0) {
        Sys_trace(0, "Tr [sto-rcr 0] %d\n", int(index));
        return -1;
    }
    Sys_spin_guard g(&m->mgt_slock);
    if (rc == -104) {
        r.create_unreachable = 1;
        r.connected = 0;
        stor_repl_mark_unreachable(&r);
    } else if (rc > 0) {
        r.create_unreachable = 0;
        stor_repl_mark_reachable(&r);
    }
    return rc;
}

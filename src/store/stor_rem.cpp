// stor_rem: management of remote-store replication (the eight slots of the store manager): start and stop
// replication to a remote store, test it and fetch its gateways, report every slot's status and queue
// length, suspend and resume all replication under memory pressure, find a remote store by name, and write
// the remote parameters into the header of a new object. The queues and threads are in stor_repl.cpp.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "store/stor_repl.h"

namespace {

constexpr ULONG kStopPollMs = 100;
constexpr ULONG kStopWaitMs = 6000; // two waits of the threads' 3-second queue wait

void sleep_ms(ULONG ms) {
    struct timespec ts {
        time_t(ms / 1000), long(ms % 1000) * 1000000L
    };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

size_t name_len(const char* name) {
    return strnlen(name, MGTI_MAX_STORE_NAME);
}

// A record fit to open a handle with: a name of 1 to 79 characters, gateways or a store-access record.
bool record_ok(const MGTI_REM_INFO* p, const MGTI_STORE_ACC* pacc) {
    if (p == nullptr)
        return false;
    const size_t n = name_len(p->name);
    if (n == 0 || n > MGTI_MAX_STORE_NAME - 1)
        return false;
    if (p->use_store_access)
        return pacc != nullptr;
    return p->num_gateways >= 1 && p->num_gateways <= MGTI_OLD_MAX_REM_GATEWAYS;
}

} // namespace

void stor_repl_init_slots(STOR_MGT_STATE* m) {
    STOR_CHECK_MGT(m);
    m->nrepl_active = 0;
    m->repdsc_list = new STOR_REPDSC[STOR_DEF_NREMSTORES];
    for (ULONG i = 0; i < STOR_DEF_NREMSTORES; ++i) {
        STOR_REPDSC& r = m->repdsc_list[i];
        r.index = i;
        r.pstormgt = m;
        r.stats.status = STOR_REPL_ST_IDLE;
        r.sync_parts = new UCHAR[STOR_DEF_NPART]();
        for (ULONG t = 0; t < STOR_REPL_MAX_THREADS; ++t) {
            STOR_REPTHRD& th = r.thrd[t];
            th.prep = &r;
            th.thrd_index = t;
            Queue_init(&th.q, 800 + i * STOR_REPL_MAX_THREADS + t);
            Sem_init(&th.sem, 0);
        }
    }
}

void stor_repl_cleanup_slots(STOR_MGT_STATE* m) {
    STOR_REPDSC* list;
    {
        // Taken out of the state under the lock: a statistics read at the same time sees either the whole
        // list or none, never a list being freed.
        Sys_spin_guard g(&m->mgt_slock);
        list = m->repdsc_list;
        if (list == nullptr)
            return;
        for (ULONG i = 0; i < STOR_DEF_NREMSTORES; ++i)
            if (list[i].in_use)
                return; // threads still use the slots: they live as long as the process
        m->repdsc_list = nullptr;
    }
    for (ULONG i = 0; i < STOR_DEF_NREMSTORES; ++i) {
        STOR_REPDSC& r = list[i];
        for (STOR_REPTHRD& th : r.thrd)
            Sem_cleanup(&th.sem);
        delete[] r.sync_parts;
    }
    delete[] list;
}

int Stor_mgt_start_repl(STOR_MGT_STATE* m, const MGTI_REM_INFO* prem, const MGTI_STORE_ACC* pacc,
                        ULONG index) {
    STOR_CHECK_MGT(m);
    // The record comes from the client parameters and the group's replication object: a malformed one is
    // refused, never a reason to stop the daemon.
    if (!record_ok(prem, pacc) || index >= STOR_DEF_NREMSTORES ||
        (prem->access_mode != MGTI_REM_ACCESS_PUSH && prem->access_mode != MGTI_REM_ACCESS_PULL)) {
        Sys_trace(0, "Tr [stor-st1] %u\n", unsigned(index));
        return -206;
    }
    const char* name = prem->name;
    {
        Sys_spin_guard g(&m->mgt_slock);
        for (ULONG i = 0; i < STOR_DEF_NREMSTORES; ++i) {
            const STOR_REPDSC& r = m->repdsc_list[i];
            if (r.in_use && strncmp(r.stats.name, name, MGTI_MAX_STORE_NAME) == 0)
                return -205;
        }
        STOR_REPDSC& r = m->repdsc_list[index];
        if (r.in_use)
            return -205;
        r.in_use = r.active = 1;
        r.unreachable = r.connected = r.read_unreachable = r.create_unreachable = 0;
        r.resync_due = r.removes_lost = 0;
        r.info = *prem;
        r.pull_mode = prem->access_mode == MGTI_REM_ACCESS_PULL ? 1 : 0;
        r.push_mode = prem->access_mode == MGTI_REM_ACCESS_PUSH ? 1 : 0;
        r.has_pacc = pacc != nullptr && prem->use_store_access ? 1 : 0;
        if (r.has_pacc)
            r.pacc = *pacc;
        else
            std::memset(&r.pacc, 0, sizeof r.pacc);
        std::memset(&r.stats, 0, sizeof r.stats);
        std::memcpy(r.stats.name, name, name_len(name));
        r.stats.status = m->repl_susp_on ? STOR_REPL_ST_SUSPENDED : STOR_REPL_ST_RUNNING;
        r.stats.access_mode = prem->access_mode;
        r.stats.sync_pending = prem->rt_byte104 != 0 ? 1 : 0;
        r.rd_handle = r.cr_handle = VESKLIB_NULL_REMHDL;
        r.nread_pend = 0;
        r.nsync_parts = 0;
        std::memset(r.sync_parts, 0, STOR_DEF_NPART);
        if (r.stats.sync_pending) {
            std::memset(r.sync_parts, 1, STOR_DEF_NPART);
            r.nsync_parts = STOR_DEF_NPART;
        }
        r.susp_removes.clear();
        r.nsent = 0;
        r.nrefused = 0;
        r.nrate = 0;
        for (STOR_REPTHRD& th : r.thrd) {
            th.handle = VESKLIB_NULL_REMHDL;
            th.running = 1;
            th.unreachable = 0;
            th.qlength = 0;
        }
        __atomic_add_fetch(&m->nrepl_active, 1, __ATOMIC_RELEASE);
    }
    STOR_REPDSC& r = m->repdsc_list[index];
    const bool with_sync = prem->rt_byte104 != 0; // the threads clear the slot's mark once it is done
    for (ULONG t = 0; t < STOR_REPL_MAX_THREADS; ++t) {
        if (Thread_fork(Stor_replicator, &r.thrd[t]) == 0) {
            Sys_trace(0, "Tr [stor-st0] %u\n", unsigned(t));
            Sys_spin_guard g(&m->mgt_slock);
            for (ULONG u = t; u < STOR_REPL_MAX_THREADS; ++u)
                r.thrd[u].running = 0;
            return -204;
        }
    }
    if (with_sync) {
        Sys_trace(0, "Local store started sync. and replication for remote store %s (%d)\n", name,
                  int(index));
        stor_repl_log(34, name);
    } else {
        Sys_trace(0, "Local store started replication for remote store %s (%d)\n", name, int(index));
        stor_repl_log(35, name);
    }
    return int(index);
}

int Stor_mgt_stop_repl(STOR_MGT_STATE* m, const char* name) {
    STOR_CHECK_MGT(m);
    if (name == nullptr || name[0] == '\0')
        return -207;
    ULONG index = STOR_DEF_NREMSTORES;
    {
        Sys_spin_guard g(&m->mgt_slock);
        for (ULONG i = 0; i < STOR_DEF_NREMSTORES && index == STOR_DEF_NREMSTORES; ++i)
            if (m->repdsc_list[i].in_use &&
                strncmp(m->repdsc_list[i].stats.name, name, MGTI_MAX_STORE_NAME) == 0)
                index = i;
        if (index == STOR_DEF_NREMSTORES)
            return -207;
        STOR_REPDSC& r = m->repdsc_list[index];
        if (r.active) {
            r.active = r.push_mode = r.pull_mode = 0;
            SYS_ASSERT(m->nrepl_active > 0);
            __atomic_sub_fetch(&m->nrepl_active, 1, __ATOMIC_RELEASE);
            for (STOR_REPTHRD& th : r.thrd)
                Sem_signal(&th.sem);
        }
    }
    STOR_REPDSC& r = m->repdsc_list[index];
    for (ULONG waited = 0;; waited += kStopPollMs) {
        {
            Sys_spin_guard g(&m->mgt_slock);
            if (!r.in_use)
                break;
        }
        if (waited >= kStopWaitMs) {
            Sys_trace(0, "Local store failed to stop replication for remote store %s (%d)\n", name,
                      int(index));
            return -201;
        }
        sleep_ms(kStopPollMs);
    }
    {
        Sys_spin_guard g(&m->mgt_slock);
        std::memset(r.stats.name, 0, sizeof r.stats.name);
    }
    Sys_trace(0, "Local store stopped replication for remote store %s (%d); %llu sent, %llu refused\n", name,
              int(index), (unsigned long long)r.nsent, (unsigned long long)r.nrefused);
    stor_repl_log(36, name);
    return 1;
}

int Stor_mgt_test_rem(STOR_MGT_STATE* m, MGTI_REM_INFO* prem, const MGTI_STORE_ACC* pacc) {
    STOR_CHECK_MGT(m);
    if (!record_ok(prem, pacc))
        return -206;
    Sys_trace(0, "Starting remote store test for %s\n", prem->name);
    int h = Vesklib_open_remhdl(prem, prem->use_store_access ? pacc : nullptr);
    if (h < 0)
        return -206;
    Vesklib_close_remhdl(VESKLIB_REMHDL(h));
    return 1;
}

int Stor_mgt_populate_rem(STOR_MGT_STATE* m, MGTI_REM_INFO* prem, const MGTI_STORE_ACC* pacc) {
    STOR_CHECK_MGT(m);
    if (!record_ok(prem, pacc))
        return -206;
    int h = Vesklib_open_remhdl(prem, prem->use_store_access ? pacc : nullptr);
    if (h < 0)
        return -206;
    int rc = Vesklib_populate_remstore(VESKLIB_REMHDL(h), prem);
    Vesklib_close_remhdl(VESKLIB_REMHDL(h));
    return rc == 1 ? 1 : -206;
}

void Stor_mgt_get_repl_status(STOR_MGT_STATE* m, void* pstats) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(pstats != nullptr);
    auto* entries = reinterpret_cast<STOR_REPL_STATS*>(static_cast<UCHAR*>(pstats) + 8);
    Sys_spin_guard g(&m->mgt_slock);
    for (ULONG i = 0; i < STOR_DEF_NREMSTORES; ++i) {
        STOR_REPL_STATS& e = entries[i];
        if (m->repdsc_list == nullptr || !m->repdsc_list[i].in_use) {
            std::memset(e.name, 0, sizeof e.name);
            e.status = STOR_REPL_ST_IDLE;
            e.ngateways = e.qlength = 0;
            e.sync_pending = e.access_mode = 0;
            continue;
        }
        const STOR_REPDSC& r = m->repdsc_list[i];
        std::memcpy(e.name, r.stats.name, sizeof e.name);
        e.status = r.stats.status;
        e.sync_pending = r.stats.sync_pending;
        ULONG q = 0;
        for (const STOR_REPTHRD& th : r.thrd)
            q += __atomic_load_n(&th.qlength, __ATOMIC_RELAXED);
        e.qlength = q;
        e.access_mode = r.stats.access_mode;
        e.ngateways = r.stats.ngateways;
    }
}

ULONG Stor_mgt_take_repl_count(STOR_MGT_STATE* m, ULONG index) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(index < STOR_DEF_NREMSTORES);
    if (m->repdsc_list == nullptr)
        return 0;
    return __atomic_exchange_n(&m->repdsc_list[index].nrate, 0u, __ATOMIC_RELAXED);
}

ULONG Stor_mgt_get_repl_qlength(STOR_MGT_STATE* m, ULONG index) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(index < STOR_DEF_NREMSTORES);
    Sys_spin_guard g(&m->mgt_slock);
    if (m->repdsc_list == nullptr)
        return 0;
    const STOR_REPDSC& r = m->repdsc_list[index];
    if (!r.in_use)
        return 0;
    ULONG q = 0;
    for (const STOR_REPTHRD& th : r.thrd)
        q += __atomic_load_n(&th.qlength, __ATOMIC_RELAXED);
    return q;
}

ULONG Stor_mgt_get_repl_tqlength(STOR_MGT_STATE* m) {
    STOR_CHECK_MGT(m);
    ULONG q = 0;
    for (ULONG i = 0; i < STOR_DEF_NREMSTORES; ++i)
        q += Stor_mgt_get_repl_qlength(m, i);
    return q;
}

void Stor_mgt_start_repl_suspension(STOR_MGT_STATE* m) {
    STOR_CHECK_MGT(m);
    Sys_trace(0, "Local store starts repl. suspension.\n");
    Sys_spin_guard g(&m->mgt_slock);
    m->repl_susp_on = 1;
    m->repl_susp_start_req = 0;
    for (ULONG i = 0; i < STOR_DEF_NREMSTORES; ++i) {
        STOR_REPDSC& r = m->repdsc_list[i];
        if (r.in_use && r.active && r.stats.status == STOR_REPL_ST_RUNNING && !r.unreachable)
            r.stats.status = STOR_REPL_ST_SUSPENDED;
    }
}

void Stor_mgt_stop_repl_suspension(STOR_MGT_STATE* m) {
    STOR_CHECK_MGT(m);
    Sys_trace(0, "Local store stops repl. suspension.\n");
    Sys_spin_guard g(&m->mgt_slock);
    const bool was_on = m->repl_susp_on != 0;
    m->repl_susp_on = 0;
    m->repl_susp_stop_req = 0;
    for (ULONG i = 0; i < STOR_DEF_NREMSTORES; ++i) {
        STOR_REPDSC& r = m->repdsc_list[i];
        if (!r.in_use || !r.active)
            continue;
        if (r.stats.status == STOR_REPL_ST_SUSPENDED)
            r.stats.status = r.unreachable ? STOR_REPL_ST_UNREACHABLE : STOR_REPL_ST_RUNNING;
        // What was dropped while suspended is owed now: the remembered removes and every replicable object.
        if (was_on) {
            r.resync_due = 1;
            r.stats.sync_pending = 1;
            Sem_signal(&r.thrd[0].sem);
        }
    }
}

ULONG Stor_repl_get_index(STOR_MGT_STATE* m, ULONG cur_mst_index, const char* name, UCHAR active_only) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(cur_mst_index <= STOR_NULL_REM_INDEX);
    if (name == nullptr || name[0] == 0 || strcmp(name, "NULL") == 0 || m->repdsc_list == nullptr)
        return STOR_NULL_REM_INDEX;
    Sys_spin_guard g(&m->mgt_slock);
    if (active_only && m->nrepl_active == 0)
        return STOR_NULL_REM_INDEX;
    auto matches = [&](ULONG i) {
        const STOR_REPDSC& r = m->repdsc_list[i];
        return r.in_use && (!active_only || r.active) &&
               strncmp(r.stats.name, name, MGTI_MAX_STORE_NAME) == 0;
    };
    if (cur_mst_index < STOR_NULL_REM_INDEX && matches(cur_mst_index))
        return cur_mst_index;
    for (ULONG i = 0; i < STOR_DEF_NREMSTORES; ++i)
        if (matches(i))
            return i;
    return STOR_NULL_REM_INDEX;
}

void Stor_set_obj_rem_params(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc, UCHAR coh_policy, ULONG coh_timeout,
                             ULONG obj_uid, ULONG notify_value, UCHAR is_proxy, const char* rem_store) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    STOR_OBJHDR* phdr = pdsc->phdr;
    SYS_ASSERT(phdr != nullptr && rem_store != nullptr);
    size_t len = strnlen(rem_store, sizeof phdr->mst_name);
    SYS_ASSERT(len < sizeof phdr->mst_name);
    phdr->rem_uid = obj_uid;
    phdr->coh_policy = coh_policy;
    phdr->coh_timeout = coh_timeout;
    phdr->is_proxy = is_proxy;
    phdr->notify_value = notify_value;
    memset(phdr->mst_name, 0, sizeof phdr->mst_name);
    memcpy(phdr->mst_name, rem_store, len);
    phdr->rem_notify_index = UCHAR(Stor_repl_get_index(m, STOR_NULL_REM_INDEX, rem_store, 1));
}

bool Stor_repl_pull_active(STOR_MGT_STATE* m, ULONG index) {
    STOR_CHECK_MGT(m);
    if (index >= STOR_DEF_NREMSTORES || m->repdsc_list == nullptr)
        return false;
    Sys_spin_guard g(&m->mgt_slock);
    const STOR_REPDSC& r = m->repdsc_list[index];
    return r.in_use && r.active && r.pull_mode;
}

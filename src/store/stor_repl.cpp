// stor_repl: the queues and replicator threads of remote-store replication. The store operations queue every
// create, update and remove of a replicable object mastered here for each remote store that takes it
// (Stor_repl_enq); five threads per remote store send the queued objects through the daemon's own client
// library and release them once the remote store has answered (Stor_repl_release).
//
// Every send waits for the remote store's answer: a send that the remote store refuses (no such store,
// failed, an object it will not take) is retried and, when it is still refused, counted and traced; it is
// never taken as delivered. A send the remote store answers with a later write of its own (the later write
// of an object wins at both sites) is final and not retried. A thread sends the partitions p with
// p % 5 == its index, so the changes of one key leave in the order they were made and a resend never
// overtakes a newer value; a queued value that is no longer current here when its turn comes is not sent.
//
// A remote store that cannot be reached suspends replication to it ([37]); objects wait in the queues and
// the thread tries again every 3 s until it answers ([38]) or replication is stopped. While memory is short
// replication is suspended: nothing new is queued and what is taken is dropped, but the keys of removes are
// remembered, and the end of the suspension owes the remote store those removes and a synchronisation of
// every replicable object mastered here, so nothing acknowledged locally is missing remotely afterwards.
#include "store/stor_repl.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

constexpr ULONG kSystemApp = 0x30000000u;
constexpr int kQueueWaitMs = 3000;
constexpr int kReconnectPauseMs = 3000;
constexpr int kRefusalPauseMs = 1000;
constexpr ULONG kMaxRefusals = 5; // tries of an object the remote store refuses before it is given up
constexpr ULONG kThreadRole = 25;
constexpr ULONG kLoopGuard = 249999999u;
constexpr ULONG kMaxMinuteTimeout = 0xFFFFu;
constexpr UCHAR kCohNone = 3;

const char* const kEventText[] = {
    "[34] The local host has started synchronization and replication to remote store.",
    "[35] The local host has started replication to remote store.",
    "[36] The local host has stopped replication to remote store.",
    "[37] The local host has suspended replication to remote store because it cannot reach the remote store.",
    "[38] The local host has resumed replication to remote store.",
};

void sleep_ms(int ms) {
    struct timespec ts {
        ms / 1000, long(ms % 1000) * 1000000L
    };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The merged subtype of a change queued over one still waiting.
ULONG merge_subtype(ULONG pending, ULONG req) {
    if (pending == STOR_REPL_SUB_NULL)
        return req;
    if (req == STOR_REPL_SUB_TOUT)
        return pending == STOR_REPL_SUB_TOUT ? STOR_REPL_SUB_TOUT : pending;
    if (pending == STOR_REPL_SUB_TOUT || pending == req)
        return req;
    return STOR_REPL_SUB_ALL;
}

// Whether slot r takes the object (push: every replicable object; pull: the notify objects it masters).
bool slot_takes(const STOR_REPDSC& r, const STOR_OBJHDR* phdr) {
    if (!r.in_use || !r.active)
        return false;
    if (r.push_mode)
        return true;
    const bool targeted = (phdr->obj_flags & STOR_OBJFLAGS_REM_NOTIFY) && !phdr->is_proxy;
    return r.pull_mode && targeted && phdr->rem_notify_index == r.index;
}

STOR_REPTHRD& thread_of(STOR_REPDSC& r, const STOR_OBJHDR* phdr) {
    return r.thrd[Stor_get_partno(&phdr->key) % STOR_REPL_MAX_THREADS];
}

// Queues the descriptor on slot r's thread queue, one more hold. Store lock and mgt_slock held.
bool enqueue(STOR_REPDSC& r, STOR_OBJDSC* pdsc) {
    LINK* l = Stor_objdsc_rlink(pdsc, r.index);
    if (l == nullptr) {
        // No memory for the links: the object is owed to the remote store by a synchronisation instead.
        Sys_trace(0, "Tr [sto-rq 0] %u\n", unsigned(r.index));
        r.resync_due = 1;
        return false;
    }
    if (Link_inuse(l))
        return true; // queued already: it keeps its place and goes with its newest state
    SYS_ASSERT(pdsc->repl_ref_count < 255);
    pdsc->repl_ref_count++;
    STOR_REPTHRD& t = thread_of(r, pdsc->phdr);
    Queue_enq(&t.q, l);
    __atomic_add_fetch(&t.qlength, 1, __ATOMIC_RELAXED);
    Sem_signal(&t.sem);
    return true;
}

void remember_remove(STOR_REPDSC& r, const VESK_OBJKEY& key) {
    if (r.susp_removes.size() >= kStorReplMaxSuspRemoves) {
        if (!r.removes_lost)
            Sys_trace(0, "Warning: removes made while replication to %s was suspended exceed %u keys\n",
                      r.stats.name, unsigned(kStorReplMaxSuspRemoves));
        r.removes_lost = 1;
        return;
    }
    r.susp_removes.push_back(key);
}

// The descriptor that owns link i of its rlink block.
STOR_OBJDSC* link_owner(LINK* l, ULONG i) {
    LINK* base = l - i;
    return *reinterpret_cast<STOR_OBJDSC**>(reinterpret_cast<UCHAR*>(base) - STOR_RLINK_HDR);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Events and reachability
// ---------------------------------------------------------------------------------------------------------

void stor_repl_log(ULONG num, const char* name) {
    SYS_ASSERT(num >= 34 && num <= 38);
    const int sev = num == 37 ? SYS_LOG_SEV_WARNING : SYS_LOG_SEV_INFO;
    Sys_log("Orvellan Amberkeeper", kEventText[num - 34], sev, 8, __LINE__, "%s", name);
}

void stor_repl_mark_unreachable(STOR_REPDSC* prep) {
    prep->connected = 0;
    if (prep->unreachable)
        return;
    prep->unreachable = 1;
    prep->stats.status = STOR_REPL_ST_UNREACHABLE;
    stor_repl_log(37, prep->stats.name);
}

void stor_repl_mark_reachable(STOR_REPDSC* prep) {
    prep->connected = 1;
    if (!prep->unreachable || prep->read_unreachable || prep->create_unreachable)
        return;
    for (const STOR_REPTHRD& t : prep->thrd)
        if (t.running && t.unreachable)
            return;
    prep->unreachable = 0;
    prep->stats.status = prep->pstormgt->repl_susp_on ? STOR_REPL_ST_SUSPENDED : STOR_REPL_ST_RUNNING;
    stor_repl_log(38, prep->stats.name);
}

// ---------------------------------------------------------------------------------------------------------
// Queueing and releasing
// ---------------------------------------------------------------------------------------------------------

void Stor_repl_enq(STOR_OBJDSC* pdsc, ULONG type, ULONG subtype) {
    STOR_CHECK_DSC(pdsc);
    SYS_ASSERT(type >= STOR_REPL_CREATE && type <= STOR_REPL_REMOVE);
    SYS_ASSERT(type == STOR_REPL_REMOVE || (subtype >= STOR_REPL_SUB_DATA && subtype <= STOR_REPL_SUB_TOUT));
    STOR_STATE* pstor = pdsc->pstor;
    if (pstor == nullptr)
        return;
    STOR_MGT_STATE* m = pstor->pstormgt;
    if (m->repdsc_list == nullptr || __atomic_load_n(&m->nrepl_active, __ATOMIC_ACQUIRE) == 0)
        return;
    Sys_spin_guard g(&pstor->st_slock);
    STOR_OBJHDR* phdr = pdsc->phdr;
    if (!pstor->tmo_enabled || phdr == nullptr || phdr->key.app_id == kSystemApp || pstor->is_cache ||
        pdsc->repl_type == STOR_REPL_REMOVE)
        return;
    Sys_trace(6, "Stor_repl_enq: start; is proxy %d index %d\n", int(phdr->is_proxy),
              int(phdr->rem_notify_index));
    Sys_spin_guard gm(&m->mgt_slock);
    bool taken = false;
    for (ULONG i = 0; i < STOR_DEF_NREMSTORES; ++i) {
        STOR_REPDSC& r = m->repdsc_list[i];
        if (!slot_takes(r, phdr))
            continue;
        if (m->repl_susp_on) {
            if (type == STOR_REPL_REMOVE)
                remember_remove(r, phdr->key);
            continue;
        }
        if (enqueue(r, pdsc))
            taken = true;
    }
    if (taken) {
        const bool pending = pdsc->repl_type != STOR_REPL_NULL;
        pdsc->repl_subtype =
            UCHAR(type == STOR_REPL_REMOVE ? STOR_REPL_SUB_NULL
                                           : merge_subtype(pending ? pdsc->repl_subtype : 0, subtype));
        pdsc->repl_type = UCHAR(type);
    } else if (pdsc->repl_ref_count == 0) {
        pdsc->repl_type = STOR_REPL_NULL;
        pdsc->repl_subtype = STOR_REPL_SUB_NULL;
    }
}

void Stor_repl_release(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(pdsc);
    STOR_MGT_STATE* m = pstor->pstormgt;
    Sys_trace(6, "Stor_repl_release: start for pdsc %x ref %d repl ref %d\n", unsigned(uintptr_t(pdsc)),
              int(pdsc->ref_count), int(pdsc->repl_ref_count));
    Sys_spin_guard g(&pstor->st_slock);
    {
        Sys_spin_guard gs(&stor_slot(m, pdsc)->slock);
        SYS_ASSERT(pdsc->repl_ref_count > 0);
        if (--pdsc->repl_ref_count > 0)
            return;
        pdsc->repl_type = STOR_REPL_NULL;
        pdsc->repl_subtype = STOR_REPL_SUB_NULL;
        if (pdsc->ref_count > 0)
            return;
    }
    // Nothing else holds it: the store let it go already (Stor_release_store_obj, Stor_free_obj).
    SYS_ASSERT(pdsc->status != STOR_OBJ_STORED);
    for (ULONG i = 0; pdsc->xt->rlink != nullptr && i < STOR_DEF_NREMSTORES; ++i)
        SYS_ASSERT(!Link_inuse(&pdsc->xt->rlink[i]));
    if (pstor->evbuf_dsc == pdsc)
        pstor->evbuf_dsc = nullptr;
    Sys_trace(6, "Stor_repl_release: release mem for pdsc %x phdr %x\n", unsigned(uintptr_t(pdsc)),
              unsigned(uintptr_t(pdsc->phdr)));
    stor_final_release(m, pdsc);
    Sys_trace(6, "Stor_repl_release: free pdsc %x\n", unsigned(uintptr_t(pdsc)));
}

// ---------------------------------------------------------------------------------------------------------
// Synchronisation: the replicable objects of partitions mastered here, queued as creates
// ---------------------------------------------------------------------------------------------------------

namespace {

bool has_valid_index(STOR_OBJDSC* pdsc) {
    VESK_INDEX_SPEC specs[VESKLIB_DEF_MAX_INDEX];
    if (!stor_get_specs(pdsc, specs))
        return false;
    for (const VESK_INDEX_SPEC& s : specs)
        if (s.flags & VESK_INDEX_SPEC_FLAG_SET)
            return true;
    return false;
}

// Queues the replicable objects of one partition for slot r. Returns the number queued.
ULONG sync_partition(STOR_REPDSC& r, STOR_STATE* pstor) {
    STOR_MGT_STATE* m = r.pstormgt;
    ULONG n = 0;
    Sys_spin_guard g(&pstor->st_slock);
    if (!pstor->tmo_enabled || pstor->is_cache)
        return 0;
    Sys_spin_guard gm(&m->mgt_slock);
    if (!r.active || m->repl_susp_on)
        return 0;
    ULONG guard = 0;
    for (LINK* l = Queue_front(&pstor->updq); l != nullptr; l = Queue_next(&pstor->updq, l)) {
        SYS_ASSERT(++guard < kLoopGuard);
        auto* pdsc = reinterpret_cast<STOR_OBJDSC*>(l);
        STOR_CHECK_DSC(pdsc);
        STOR_OBJHDR* phdr = pdsc->phdr;
        if (pdsc->status != STOR_OBJ_STORED || phdr == nullptr || phdr->key.app_id == kSystemApp ||
            !phdr->allow_repl || phdr->is_proxy || pdsc->repl_type == STOR_REPL_REMOVE)
            continue;
        if (!r.push_mode && !slot_takes(r, phdr))
            continue;
        if (!stor_is_user_appid(phdr->key.app_id))
            continue;
        if (!enqueue(r, pdsc))
            continue;
        const ULONG sub = has_valid_index(pdsc) ? STOR_REPL_SUB_ALL : STOR_REPL_SUB_DATA;
        pdsc->repl_subtype =
            UCHAR(merge_subtype(pdsc->repl_type != STOR_REPL_NULL ? pdsc->repl_subtype : 0, sub));
        if (pdsc->repl_type == STOR_REPL_NULL)
            pdsc->repl_type = STOR_REPL_CREATE;
        ++n;
    }
    return n;
}

} // namespace

void Stor_repl_partition_gained(STOR_STATE* pstor) {
    STOR_CHECK_STORE(pstor);
    STOR_MGT_STATE* m = pstor->pstormgt;
    if (m->repdsc_list == nullptr || __atomic_load_n(&m->nrepl_active, __ATOMIC_ACQUIRE) == 0)
        return;
    Sys_spin_guard gm(&m->mgt_slock);
    for (ULONG i = 0; i < STOR_DEF_NREMSTORES; ++i) {
        STOR_REPDSC& r = m->repdsc_list[i];
        if (r.in_use && r.active && r.sync_parts != nullptr && !r.sync_parts[pstor->store_id]) {
            r.sync_parts[pstor->store_id] = 1;
            r.nsync_parts++;
            Sem_signal(&r.thrd[0].sem);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// The replicator thread
// ---------------------------------------------------------------------------------------------------------

namespace {

// What one send needs, taken under the store lock.
struct Job {
    STOR_OBJDSC* pdsc = nullptr;
    STOR_STATE* pstor = nullptr;
    ULONG type = 0, subtype = 0;
    VESK_OBJKEY key{};
    VESKLIB_OBJ_PARAMS_EXT params{};
    VESK_OBJ_METADATA meta{};
    bool with_meta = false;
    bool notify = false;
    ULONG notify_value = 0;
    const void* data = nullptr;
    ULONG data_len = 0;
    const void* props = nullptr;
    ULONG props_len = 0;
    const void* kstr = nullptr;
    ULONG kstr_len = 0;
    std::vector<UCHAR> dbuf, pbuf, kbuf; // copies of what may change or move while it is sent
};

struct Worker {
    STOR_REPDSC& r;
    STOR_REPTHRD& t;
    STOR_MGT_STATE* m;
    bool failed = false; // failure state: reconnect before the next send
    Job job;
};

bool is_active(Worker& w) {
    return __atomic_load_n(&w.r.active, __ATOMIC_ACQUIRE) != 0;
}

void set_connected(Worker& w, bool ok) {
    Sys_spin_guard gm(&w.m->mgt_slock);
    if (ok) {
        w.t.unreachable = 0;
        stor_repl_mark_reachable(&w.r);
    } else {
        w.t.unreachable = 1;
        stor_repl_mark_unreachable(&w.r);
    }
}

void refresh_gateways(Worker& w) {
    if (w.t.thrd_index != 0 || w.t.handle == VESKLIB_NULL_REMHDL)
        return;
    int n = Vesklib_get_num_gateways(w.t.handle);
    if (n < 0)
        Sys_trace(0, "Tr [sto-r 3] %d\n", n);
    Sys_spin_guard gm(&w.m->mgt_slock);
    w.r.stats.ngateways = ULONG(n < 0 ? 0 : n);
}

// Opens the thread's handle when it has none, or reconnects it: true when the store answers.
bool connect(Worker& w) {
    if (w.t.handle == VESKLIB_NULL_REMHDL) {
        int h = Vesklib_open_remhdl(&w.r.info, w.r.has_pacc ? &w.r.pacc : nullptr);
        if (h < 0) {
            set_connected(w, false);
            return false;
        }
        Sys_trace(6, "Tr [sto-r 2] %d\n", h);
        {
            Sys_spin_guard gm(&w.m->mgt_slock);
            w.t.handle = VESKLIB_REMHDL(h);
        }
        refresh_gateways(w);
        set_connected(w, true);
        return true;
    }
    if (Vesklib_reconnect_remstore(w.t.handle) != 1) {
        set_connected(w, false);
        return false;
    }
    Sys_trace(6, "Tr [sto-r 4] %d\n", int(w.t.handle));
    set_connected(w, true);
    return true;
}

void close_handle(Worker& w) {
    VESKLIB_REMHDL h;
    {
        Sys_spin_guard gm(&w.m->mgt_slock);
        h = w.t.handle;
        w.t.handle = VESKLIB_NULL_REMHDL;
    }
    if (h != VESKLIB_NULL_REMHDL)
        Vesklib_close_remhdl(h);
}

void fill_params(Job& j, STOR_OBJDSC* pdsc) {
    const STOR_OBJHDR* phdr = pdsc->phdr;
    VESKLIB_OBJ_PARAMS_EXT& p = j.params;
    p.params_ver = 2;
    ULONG tout = phdr->timeout;
    if (!Vesklib_timeout_valid(tout))
        tout = kMaxMinuteTimeout; // longer than the client protocol can say: the longest minute timeout
    p.timeout = tout;
    p.absolute_timeout = phdr->absolute_tout;
    p.allow_lru = phdr->allow_lru;
    p.allow_repl = phdr->allow_repl;
    p.allow_remote = phdr->coh_policy != kCohNone ? 1 : 0;
    p.immutable = (phdr->obj_flags & STOR_OBJFLAGS_IMMUTABLE) ? 1 : 0;
    p.num_parents = 0;
    for (const VESK_OBJKEY& k : phdr->parent)
        if (!VESK_OBJKEY_IS_NULL(k))
            p.parent_list[p.num_parents++] = k;
    // The value's version here (the master version word), its creation tag (the notification value word),
    // and, in the word the other site keeps after the master store name, the time the value was written:
    // the other site keeps the later write of an object written at both sites.
    p.reserved2 = pdsc->update_id;
    p.reserved3 = phdr->coh_policy == 2 ? phdr->notify_value : 0;
    p.takeover_count = pdsc->md_value[STOR_MD_UPDATE_TM];
    if (phdr->coh_policy == 1 || phdr->coh_policy == 2) {
        p.coherency_policy = phdr->coh_policy;
        p.coherency_timeout = phdr->coh_timeout > 0xFFFFu ? 0xFFFFu : phdr->coh_timeout;
    }
}

// The object's data, properties and key string: pointers into its block when the block is its own and is
// never changed in place, copies otherwise (objects kept in received frames, queue objects that grow).
void take_bytes(Job& j, STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    STOR_OBJHDR* phdr = pdsc->phdr;
    const ULONG app = phdr->key.app_id;
    const bool in_place = app != 0 && (app == m->logq_appid || app == m->msgq_appid || app == m->ra_appid);
    const bool copy = !pdsc->is_alloc || in_place;
    const ULONG hlen = Stor_hdr_len(phdr);
    j.data_len = stor_obj_data_len(pdsc);
    if (copy) {
        j.dbuf.resize(j.data_len);
        if (j.data_len != 0)
            stor_obj_read(pdsc, hlen, j.dbuf.data(), j.data_len);
        j.data = j.dbuf.data();
    } else {
        j.data = reinterpret_cast<UCHAR*>(phdr) + hlen;
    }
    if (pdsc->xt->prop_buflen != 0) {
        j.pbuf.assign(static_cast<UCHAR*>(pdsc->xt->prop_bufptr),
                      static_cast<UCHAR*>(pdsc->xt->prop_bufptr) + pdsc->xt->prop_buflen);
        j.props = j.pbuf.data();
        j.props_len = pdsc->xt->prop_buflen;
    } else if (phdr->prop_len != 0) {
        j.props_len = phdr->prop_len;
        const ULONG off = pdsc->obj_len - phdr->il_kstr_len - phdr->prop_len;
        if (copy) {
            j.pbuf.resize(j.props_len);
            stor_obj_read(pdsc, off, j.pbuf.data(), j.props_len);
            j.props = j.pbuf.data();
        } else {
            j.props = reinterpret_cast<UCHAR*>(phdr) + off;
        }
    }
    ULONG klen = phdr->il_kstr_len;
    if (klen != 0) {
        j.kbuf.resize(klen);
        stor_obj_read(pdsc, pdsc->obj_len - klen, j.kbuf.data(), klen);
    } else if (pdsc->xt->kstr_ptr != nullptr && pdsc->xt->saved_kstr_len != 0) {
        klen = pdsc->xt->saved_kstr_len;
        j.kbuf.assign(pdsc->xt->kstr_ptr, pdsc->xt->kstr_ptr + klen);
    }
    j.kstr = klen != 0 ? j.kbuf.data() : nullptr;
    j.kstr_len = klen;
}

// Takes the object of link l: its kind and what its send needs. False when it is dropped instead (memory
// suspension, a value no longer current here); its hold is given back by the caller either way.
bool take_job(Worker& w, LINK* l) {
    Job& j = w.job;
    j = Job{};
    STOR_OBJDSC* pdsc = link_owner(l, w.r.index);
    STOR_CHECK_DSC(pdsc);
    STOR_STATE* pstor = pdsc->pstor;
    STOR_CHECK_STORE(pstor);
    j.pdsc = pdsc;
    j.pstor = pstor;
    Sys_spin_guard g(&pstor->st_slock);
    STOR_OBJHDR* phdr = pdsc->phdr;
    SYS_ASSERT(phdr != nullptr);
    j.type = pdsc->repl_type;
    j.subtype = pdsc->repl_subtype;
    j.key = phdr->key;
    {
        Sys_spin_guard gm(&w.m->mgt_slock);
        if (w.m->repl_susp_on) {
            if (j.type == STOR_REPL_REMOVE)
                remember_remove(w.r, j.key);
            if (w.t.thrd_index == 0 && w.r.stats.status == STOR_REPL_ST_RUNNING)
                w.r.stats.status = STOR_REPL_ST_SUSPENDED;
            return false;
        }
    }
    j.notify = (phdr->obj_flags & STOR_OBJFLAGS_REM_NOTIFY) != 0;
    j.notify_value = j.notify ? phdr->notify_value : 0;
    if (j.type == STOR_REPL_REMOVE || j.type == STOR_REPL_NULL)
        return true;
    if (pdsc->status != STOR_OBJ_STORED || !pstor->tmo_enabled) {
        // A value replaced since it was queued (its successor is queued, or came from the remote store),
        // or of a partition another host masters now (which synchronises it when it takes it over): sent
        // now it could only put an older value over a later one.
        Sys_trace(6, "Tr [sto-r 20] %d %d\n", int(pdsc->status), int(pstor->tmo_enabled));
        return false;
    }
    if (j.subtype == STOR_REPL_SUB_NULL)
        j.subtype = STOR_REPL_SUB_DATA;
    fill_params(j, pdsc);
    if (j.subtype == STOR_REPL_SUB_TOUT)
        return true;
    Stor_get_metadata(&j.meta, pdsc);
    j.with_meta = j.subtype != STOR_REPL_SUB_DATA || has_valid_index(pdsc);
    take_bytes(j, w.m, pdsc);
    return true;
}

enum class Outcome { sent, superseded, refused, bad_handle, unreachable };

Outcome classify(Worker& w, int rc) {
    const Job& j = w.job;
    if (rc == 1 || rc == 2)
        return Outcome::sent;
    // The remote store holds a later write of the object (or settled its role there): its answer is final,
    // and sending the same value again would be refused the same way.
    if (rc == VESKLIB_ERR_OBJ_EXISTS)
        return Outcome::superseded;
    if (rc == VESKLIB_ERR_BAD_ARGS) {
        // The remote store's client library refused the request itself: sending it again cannot help.
        Sys_trace(0, "Tr [sto-r 9] %u %d %d\n", unsigned(w.r.index), int(j.type), rc);
        return Outcome::refused;
    }
    if (rc == VESKLIB_ERR_BAD_HANDLE)
        return Outcome::bad_handle;
    if (rc == VESKLIB_ERR_NO_REMOTE_STORE || rc == VESKLIB_ERR_OP_FAILED || rc == VESKLIB_ERR_NO_MEMORY ||
        rc == VESKLIB_ERR_OBJ_LOCKED || rc == VESKLIB_ERR_NOT_READY)
        return Outcome::refused;
    return Outcome::unreachable;
}

int send_job(Worker& w) {
    Job& j = w.job;
    const VESKLIB_REMHDL h = w.t.handle;
    const ULONG flags = VESKLIB_REPL_AWAIT_REPLY | (j.notify ? VESKLIB_REPL_LOCAL_NAME_2 : 0);
    if (j.type == STOR_REPL_REMOVE) {
        Sys_trace(6, "Stor_replicator: call repl_remove\n");
        return Vesklib_repl_remove(h, flags, j.notify_value, j.key);
    }
    Sys_trace(6, "Stor_replicator for store %s: do update (type %d, remst len %d)\n", w.r.stats.name,
              int(j.type), 0);
    if (j.subtype == STOR_REPL_SUB_TOUT)
        return Vesklib_repl_data(h, nullptr, nullptr, 0, 0, &j.params, j.key, nullptr, nullptr, 0, nullptr, 0,
                                 4, flags);
    const ULONG kind = j.with_meta ? 3 : 1;
    return Vesklib_repl_data(h, j.data, j.props, j.data_len, j.props_len, &j.params, j.key,
                             j.with_meta ? &j.meta : nullptr, nullptr, 0, j.kstr, j.kstr_len, kind, flags);
}

// Sleeps up to ms, in steps, returning early once replication stops.
void pause_while_active(Worker& w, int ms) {
    for (int slept = 0; slept < ms && is_active(w); slept += 100)
        sleep_ms(100);
}

// Sends the job until the remote store has it, refuses it for good, or replication stops. False when the
// thread must end (a handle that cannot be re-opened).
bool deliver(Worker& w) {
    Job& j = w.job;
    if (j.type == STOR_REPL_NULL) {
        Sys_trace(0, "Tr [sto-r 6] %d %d %d %d\n", int(j.pdsc->ref_count), int(j.pdsc->repl_ref_count),
                  int(j.type), int(j.pdsc->status));
        return true;
    }
    ULONG refusals = 0;
    while (is_active(w)) {
        if (w.failed) {
            if (!connect(w)) {
                pause_while_active(w, kReconnectPauseMs);
                continue;
            }
            w.failed = false;
        }
        const int rc = send_job(w);
        switch (classify(w, rc)) {
        case Outcome::sent:
            __atomic_add_fetch(&w.r.nsent, 1, __ATOMIC_RELAXED);
            __atomic_add_fetch(&w.r.nrate, 1, __ATOMIC_RELAXED);
            if (w.t.unreachable)
                set_connected(w, true);
            return true;
        case Outcome::superseded:
            // Copies of one write taken at different hosts of this store may carry times a second or two
            // apart; the remote store keeps the value it has.
            __atomic_add_fetch(&w.r.nsuperseded, 1, __ATOMIC_RELAXED);
            __atomic_add_fetch(&w.r.nrate, 1, __ATOMIC_RELAXED);
            Sys_trace(6, "Tr [sto-r 19] %s %d %x %llx %llx %u\n", w.r.stats.name, int(j.type),
                      unsigned(j.key.app_id), (unsigned long long)j.key.obj_id.u64_comp[0],
                      (unsigned long long)j.key.obj_id.u64_comp[1], unsigned(j.params.takeover_count));
            if (w.t.unreachable)
                set_connected(w, true);
            return true;
        case Outcome::refused:
            if (++refusals < kMaxRefusals && rc != VESKLIB_ERR_BAD_ARGS) {
                Sys_trace(6, "Tr [sto-r 17] %s %d %d\n", w.r.stats.name, int(j.type), rc);
                sleep_ms(kRefusalPauseMs);
                continue;
            }
            __atomic_add_fetch(&w.r.nrefused, 1, __ATOMIC_RELAXED);
            Sys_trace(0, "Tr [sto-r 18] remote store %s refused type %d app %x obj %llx %llx: %d\n",
                      w.r.stats.name, int(j.type), unsigned(j.key.app_id),
                      (unsigned long long)j.key.obj_id.u64_comp[0],
                      (unsigned long long)j.key.obj_id.u64_comp[1], rc);
            return true;
        case Outcome::bad_handle: {
            close_handle(w);
            int h = Vesklib_open_remhdl(&w.r.info, w.r.has_pacc ? &w.r.pacc : nullptr);
            if (h < 0) {
                Sys_trace(0, "Cannot re-open handle to remote store %s; terminating replication\n",
                          w.r.stats.name);
                Sys_spin_guard gm(&w.m->mgt_slock);
                w.r.active = w.r.push_mode = w.r.pull_mode = w.r.connected = 0;
                return false;
            }
            Sys_trace(0, "Tr [sto-r 14] %u %u\n", unsigned(w.r.index), unsigned(w.t.thrd_index));
            Sys_spin_guard gm(&w.m->mgt_slock);
            w.t.handle = VESKLIB_REMHDL(h);
            w.r.connected = 1;
            continue;
        }
        case Outcome::unreachable:
            Sys_trace(6, "Tr [sto-r 15a] %d\n", rc);
            if (!w.failed)
                set_connected(w, false);
            w.failed = true;
            pause_while_active(w, kReconnectPauseMs);
            continue;
        }
    }
    return true;
}

// Removes remembered during a memory suspension, sent by thread 0 before the synchronisation.
void send_susp_removes(Worker& w) {
    for (;;) {
        VESK_OBJKEY key;
        {
            Sys_spin_guard gm(&w.m->mgt_slock);
            if (w.r.susp_removes.empty() || w.m->repl_susp_on || !w.r.active)
                return;
            key = w.r.susp_removes.back();
            w.r.susp_removes.pop_back();
        }
        w.job = Job{};
        w.job.type = STOR_REPL_REMOVE;
        w.job.key = key;
        STOR_OBJDSC dummy{};
        w.job.pdsc = &dummy;
        if (!deliver(w) || !is_active(w)) {
            Sys_spin_guard gm(&w.m->mgt_slock);
            w.r.susp_removes.push_back(key);
            return;
        }
    }
}

// Thread 0: what the slot owes the remote store beyond its queues (remembered removes, partitions to
// synchronise). Returns when nothing is owed or replication stops.
void run_syncs(Worker& w) {
    send_susp_removes(w);
    ULONG queued = 0;
    for (ULONG p = 0; p < STOR_DEF_NPART && is_active(w); ++p) {
        {
            Sys_spin_guard gm(&w.m->mgt_slock);
            if (w.m->repl_susp_on)
                return;
            if (!w.r.sync_parts[p])
                continue;
            w.r.sync_parts[p] = 0;
            w.r.nsync_parts--;
        }
        queued += sync_partition(w.r, &w.m->store[p]);
    }
    Sys_spin_guard gm(&w.m->mgt_slock);
    if (w.r.nsync_parts == 0)
        w.r.stats.sync_pending = 0;
    if (queued != 0)
        Sys_trace(0, "Local store queued %u objects to synchronize remote store %s (%d)\n", unsigned(queued),
                  w.r.stats.name, int(w.r.index));
}

bool syncs_owed(Worker& w) {
    if (w.t.thrd_index != 0)
        return false;
    Sys_spin_guard gm(&w.m->mgt_slock);
    if (w.m->repl_susp_on)
        return false;
    if (w.r.resync_due) {
        w.r.resync_due = 0;
        for (ULONG p = 0; p < STOR_DEF_NPART; ++p)
            if (!w.r.sync_parts[p]) {
                w.r.sync_parts[p] = 1;
                w.r.nsync_parts++;
            }
        w.r.stats.sync_pending = 1;
    }
    return w.r.nsync_parts != 0 || !w.r.susp_removes.empty();
}

// The next object of the thread's queue, waiting up to 3 s; null when none came.
LINK* next_link(Worker& w) {
    LINK* l = Queue_deq(&w.t.q);
    if (l == nullptr) {
        Sem_wait(&w.t.sem, kQueueWaitMs);
        l = Queue_deq(&w.t.q);
    }
    if (l != nullptr) {
        ULONG n = __atomic_load_n(&w.t.qlength, __ATOMIC_RELAXED);
        while (n > 0 && !__atomic_compare_exchange_n(&w.t.qlength, &n, n - 1, false, __ATOMIC_RELAXED,
                                                     __ATOMIC_RELAXED)) {
        }
    }
    return l;
}

void release_link(Worker& w, LINK* l) {
    STOR_OBJDSC* pdsc = link_owner(l, w.r.index);
    Stor_repl_release(pdsc->pstor, pdsc);
}

void finish(Worker& w) {
    for (LINK* l = Queue_deq(&w.t.q); l != nullptr; l = Queue_deq(&w.t.q))
        release_link(w, l);
    __atomic_store_n(&w.t.qlength, 0, __ATOMIC_RELAXED);
    close_handle(w);
    Sys_spin_guard gm(&w.m->mgt_slock);
    w.t.running = 0;
    w.t.unreachable = 0;
    for (const STOR_REPTHRD& t : w.r.thrd)
        if (t.running)
            return;
    // The last thread of the slot frees it.
    w.r.active = w.r.push_mode = w.r.pull_mode = 0;
    w.r.stats.status = STOR_REPL_ST_IDLE;
    w.r.susp_removes.clear();
    w.r.susp_removes.shrink_to_fit();
    w.r.in_use = 0;
    Sys_trace(0, "Tr [sto-r 16] %u\n", unsigned(w.r.index));
}

} // namespace

int Stor_repl_create_obj(STOR_MGT_STATE* m, ULONG index, STOR_OBJDSC* pdsc, ULONG version) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    SYS_ASSERT(index < STOR_DEF_NREMSTORES && pdsc->phdr != nullptr);
    Job j;
    {
        // A stored object is read under its store's lock, as the replicator threads read it.
        STOR_STATE* pstor = pdsc->pstor;
        std::unique_ptr<Sys_spin_guard> g;
        if (pstor != nullptr)
            g = std::make_unique<Sys_spin_guard>(&pstor->st_slock);
        fill_params(j, pdsc);
        j.params.reserved2 = version;
        if (j.params.takeover_count == 0)
            j.params.takeover_count = stor_now(); // a request object: written now
        j.with_meta = has_valid_index(pdsc);
        if (j.with_meta)
            Stor_get_metadata(&j.meta, pdsc);
        take_bytes(j, m, pdsc);
    }
    return Stor_repl_create_indexed(m, index, j.data, j.data_len, j.props_len, pdsc->phdr->key, &j.params,
                                    j.with_meta ? &j.meta : nullptr, j.props, j.kstr, j.kstr_len);
}

void* Stor_replicator(void* arg) {
    auto* pt = static_cast<STOR_REPTHRD*>(arg);
    STOR_REPDSC* prep = pt->prep;
    SYS_ASSERT(prep != nullptr && prep->code == STOR_REPDSC_CODE && prep->index < STOR_DEF_NREMSTORES);
    SYS_ASSERT(pt->thrd_index < STOR_REPL_MAX_THREADS);
    STOR_MGT_STATE* m = prep->pstormgt;
    STOR_CHECK_MGT(m);
    Thread_datap3_set(kThreadRole);
    Sys_trace(6, "Stor_replicator: index %d is_master %d\n", int(prep->index), int(pt->thrd_index == 0));
    Worker w{*prep, *pt, m, false, Job{}};
    w.failed = !connect(w);
    if (!w.failed)
        Sys_trace(6, "Stor_rep: initially connected after open\n");
    {
        Sys_spin_guard gm(&m->mgt_slock);
        Sys_trace(6, "Tr [sto-sr 0] %d %u %d %x\n", int(pt->thrd_index), unsigned(pt->thrd_index),
                  int(pt->thrd_index == 0), unsigned(pt->handle));
    }
    while (is_active(w)) {
        if (syncs_owed(w))
            run_syncs(w);
        // While the store cannot be reached, objects wait in the queue (where its length shows them).
        if (w.failed) {
            if (!connect(w)) {
                pause_while_active(w, kReconnectPauseMs);
                continue;
            }
            w.failed = false;
        }
        LINK* l = next_link(w);
        if (l == nullptr)
            continue;
        bool go_on = true;
        if (take_job(w, l))
            go_on = deliver(w);
        w.job = Job{};
        release_link(w, l);
        if (!go_on)
            break;
    }
    finish(w);
    return nullptr;
}

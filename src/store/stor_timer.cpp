// stor_timer: timeouts and expiration. Each slot keeps its timed objects on 22 timer queues: queue j has a
// period of 2^j seconds (10 << j ticks of 100 ms) and its own epoch, advanced every tick, and an object waits
// in the queue of the lowest set bit of its remaining timeout, then moves up to the next set bit. A timeout
// of T seconds is so waited as the sum of its set bits, smallest first: arming and running out cost one
// queue operation per set bit, and a tick looks only at the fronts of the queues, each kept in due order
// because every entry is appended with due epoch = the queue's epoch + period + 1.
//
// An expired object waits on its slot's expired queues until the request service handles it; while this
// host masters its partition the service hears of it through STOR_EVT 1. Also LRU recycling, the slot's lock
// epochs and the manager's timer thread (one for every slot), whose clock is stor_clock.
#include "store/stor_int.h"

#include "resp/ra.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace {

constexpr uintptr_t kTimerThreadRole = 12;
constexpr LONGLONG kNsPerMs = 1000000;
constexpr LONGLONG kMaxLagNs = 1000 * kNsPerMs; // a thread further behind starts its ticks afresh
constexpr LONGLONG kMaxLagTicks = kMaxLagNs / (LONGLONG(STOR_DEF_TIMEOUT_IVAL) * kNsPerMs) + 1;

LONGLONG monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return LONGLONG(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// An entry with due epoch e is due once e does not follow the queue's epoch (64-bit serial order).
bool is_due(LONGLONG epoch, LONGLONG cur_epoch) {
    return LONGLONG(ULONGLONG(epoch) - ULONGLONG(cur_epoch)) <= 0;
}

ULONG lowest_bit(ULONG t) {
    return ULONG(__builtin_ctz(t));
}

// Appends pdsc to queue j, due after the queue's full period and one tick, plus lag ticks; slot lock held.
void enq_timerq(STOR_SLRES* s, STOR_OBJDSC* pdsc, ULONG j, ULONG lag = 0) {
    STOR_TIMERQ* tq = &s->timerq[j];
    pdsc->tqindex = j;
    pdsc->epoch = tq->cur_epoch + tq->period + 1 + lag;
    Queue_enq(&tq->q, &pdsc->tlink);
}


STOR_OBJDSC* expiredq_after(STOR_SLRES* s, STOR_OBJDSC* pdsc) {
    LINK* l = Queue_next(&s->expiredq, &pdsc->tlink);
    return l != nullptr ? STOR_DSC_OF(l, tlink) : nullptr;
}

// What a notification carries, copied under the slot lock so that it is delivered without it.
struct Notice {
    STOR_STATE* pstor;
    VESK_OBJKEY key;
    ULONG code;
    ULONG count;
    bool has_depend;
    bool poll = false; // a polling companion ran out: key is its object's
};

// Under the slot lock: marks an expired object notified when its store is mastered here and it was not
// yet notified, and fills the notice. The count is its earlier notifications (100 for a placeholder).
bool take_notice(STOR_OBJDSC* pdsc, bool again, Notice* n) {
    STOR_STATE* pstor = pdsc->pstor;
    if (pstor == nullptr || pstor->code != STOR_STATE_CODE) {
        Sys_trace(0, "Tr sto-tep 0] %x %d\n", pdsc->phdr ? pdsc->phdr->key.app_id : 0u, (int)pdsc->exp_code);
        Sys_log_assert(__FILE__, __LINE__, "pstor != NULL");
    }
    SYS_ASSERT(pdsc->tqindex == STOR_EXPIRED_TQINDEX);
    if (!pstor->tmo_enabled || pdsc->hdld)
        return false;
    pdsc->hdld = 1;
    if (pdsc->phdr->obj_flags & STOR_OBJFLAGS_PLACEHOLDER)
        pdsc->epoch = STOR_PLACEHOLDER_NOTIFY_COUNT;
    else if (again)
        pdsc->epoch++;
    n->pstor = pstor;
    n->key = pdsc->phdr->key;
    n->code = pdsc->exp_code;
    n->count = ULONG(pdsc->epoch);
    n->has_depend = pdsc->has_depend != 0;
    return true;
}

// Delivers STOR_EVT 1 with no slot lock held. The second key is the object's own when it has dependents: it
// is itself a dependency record, or its dependency record (the key in space 0x2) exists.
void deliver(STOR_MGT_STATE* m, const Notice& n) {
    if (n.poll) {
        stor_poll_companion_ran_out(m, n.pstor, &n.key);
        return;
    }
    bool dep = n.has_depend;
    if (!dep) {
        VESK_OBJKEY dk = stor_key_in_space(n.key, STOR_APPID_SPACE_DEPEND);
        Sys_spin_guard g(&n.pstor->st_slock);
        dep = Stor_find_obj(n.pstor, &dk) != nullptr;
    }
    VESK_OBJKEY none{};
    stor_raise_event(m, STOR_EVT_EXPIRED, n.code, n.pstor, n.count, &n.key, dep ? &n.key : &none);
}

// Re-arms a companion whose timer ran out with its own timeout; slot lock held.
void rearm(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    pdsc->timeout = 0;
    Stor_timer_insert(m, pdsc, STOR_DEF_NTIMERQ, 0);
}

// An object whose timeout ran out in the tick, taken off its queue; slot lock held. Companions that poll a
// remote store or mark read-through touches are re-armed; everything else expires straight onto the
// expired queue. True when a notification is to be delivered.
bool ran_out(STOR_SLRES* s, STOR_OBJDSC* pdsc, Notice* n) {
    STOR_MGT_STATE* m = s->pstormgt;
    ULONG flags = pdsc->phdr->obj_flags;
    ULONG code = STOR_EXP_TIMEOUT;
    if (flags & STOR_OBJFLAGS_ISASYNC) {
        SYS_ASSERT(!pdsc->has_depend);
        if (flags & STOR_OBJFLAGS_REFRESHA) {
            code = STOR_EXP_REFRESHA;
        } else if (flags & STOR_OBJFLAGS_WRITEBEH) {
            code = STOR_EXP_WRITEBEH;
            stor_xt_clear(pdsc, &STOR_OBJDSC_XT::wb_pending);
        } else {
            // A polling companion runs again at once; what its object does about the poll is decided
            // under the store lock, after the tick has let go of the slot.
            SYS_ASSERT(flags & STOR_OBJFLAGS_REM_POLL);
            STOR_OBJDSC* pobj = pdsc->xt->pdsc_async;
            SYS_ASSERT(pobj == nullptr || !(pobj->phdr->obj_flags & STOR_OBJFLAGS_ISASYNC));
            rearm(m, pdsc);
            if (pobj == nullptr || pobj->phdr == nullptr)
                return false;
            n->pstor = pdsc->pstor;
            n->key = pobj->phdr->key;
            n->poll = true;
            return true;
        }
    } else if (pdsc->phdr->is_proxy) {
        code = STOR_EXP_PROXY;
    } else if (flags & STOR_OBJFLAGS_ISRDTCH) {
        // A read-through touch companion: a touch of its object since the last time is passed on to the
        // remote stores (queueing it joins here with the remote-store replication, which has none to take
        // it yet), and the companion runs again.
        STOR_OBJDSC* pobj = pdsc->xt->pdsc_rdtch;
        if (pobj != nullptr && pobj->status == STOR_OBJ_STORED && pobj->ref_count > 0 &&
            pdsc->status == STOR_OBJ_ALLOC && pobj->touched)
            pobj->touched = 0;
        rearm(m, pdsc);
        return false;
    }
    STOR_STATE* pstor = pdsc->pstor;
    if (pstor == nullptr || pstor->code != STOR_STATE_CODE) {
        Sys_trace(0, "Tr [sto-tcq 0] %x %x %x %d\n", (unsigned)(uintptr_t)pstor, pdsc->phdr->key.app_id,
                  flags, (int)pdsc->tqindex);
        Sys_trace(0, "Tr [sto-tcq 1] %x\n", pstor ? pstor->code : 0u);
        Sys_log_assert(__FILE__, __LINE__, "pstor != NULL");
    }
    pdsc->timeout = 0;
    pdsc->tqindex = STOR_EXPIRED_TQINDEX;
    pdsc->hdld = 0;
    pdsc->epoch = 0;
    pdsc->exp_code = code;
    Queue_enq(&s->expiredq, &pdsc->tlink);
    Sys_atomic_increment_ulong(&m->nexpired);
    return take_notice(pdsc, false, n);
}

// The queues of one tick. Every queue's epoch moves before any entry moves, so an entry moved up to a
// higher queue waits that queue's full period and one tick, as a freshly armed one does.
void tick_queues(STOR_SLRES* s) {
    STOR_MGT_STATE* m = s->pstormgt;
    {
        Sys_spin_guard g(&s->slock);
        for (STOR_TIMERQ& tq : s->timerq)
            tq.cur_epoch++;
        s->last_tick_ns = s->next_tick_ns;
    }
    for (ULONG j = 0; j < STOR_DEF_NTIMERQ; ++j) {
        STOR_TIMERQ* tq = &s->timerq[j];
        for (ULONG guard = 0;; ++guard) {
            SYS_ASSERT(guard <= STOR_MAX_LOOP);
            Notice n;
            {
                Sys_spin_guard g(&s->slock);
                LINK* l = Queue_front(&tq->q);
                if (l == nullptr)
                    break;
                STOR_OBJDSC* pdsc = STOR_DSC_OF(l, tlink);
                if (!is_due(pdsc->epoch, tq->cur_epoch))
                    break;
                SYS_ASSERT(pdsc->tqindex == j && pdsc->slri == s->slri);
                Link_unlink(&pdsc->tlink);
                pdsc->epoch = 0;
                pdsc->tqindex = STOR_NULL_TQINDEX;
                ULONG rest = j + 1 < STOR_DEF_NTIMERQ ? pdsc->timeout >> (j + 1) : 0;
                if (rest != 0) {
                    enq_timerq(s, pdsc, j + 1 + lowest_bit(rest));
                    pdsc->hdld = 0;
                    continue;
                }
                if (!ran_out(s, pdsc, &n))
                    continue;
            }
            deliver(m, n);
        }
    }
}

// Every lock_ival the slot's lock epoch advances; locks whose expiry epoch it reaches lapse.
void tick_lock_epoch(STOR_SLRES* s) {
    Sys_spin_guard g(&s->slock);
    s->lock_epoch++;
    ULONG guard = 0;
    for (LINK* l = Queue_front(&s->lockq); l != nullptr; l = Queue_front(&s->lockq)) {
        SYS_ASSERT(++guard <= STOR_MAX_LOOP);
        auto* xt =
            reinterpret_cast<STOR_OBJDSC_XT*>(reinterpret_cast<char*>(l) - offsetof(STOR_OBJDSC_XT, llink));
        if (xt->lock_exp_epoch != s->lock_epoch)
            break;
        Link_unlink(&xt->llink);
        xt->is_locked = 0;
        xt->lock_exp_epoch = 0;
    }
}

// The periodic walk of the expired queue: on a master store an entry not yet notified (its notification was
// asked for again, or it expired while the store was a replica) is notified again; on a replica store an
// object expired by LRU recycling goes back on its timer, since only its master decides about it. The
// cursor expiredq_next keeps the walk's place while the slot lock is given up for a callback.
void renotify_walk(STOR_SLRES* s) {
    STOR_MGT_STATE* m = s->pstormgt;
    Spinlock_enter(&s->slock);
    LINK* l = Queue_front(&s->expiredq);
    STOR_OBJDSC* pdsc = l != nullptr ? STOR_DSC_OF(l, tlink) : nullptr;
    for (ULONG guard = 0; pdsc != nullptr; ++guard) {
        SYS_ASSERT(guard <= STOR_MAX_LOOP);
        s->expiredq_next = expiredq_after(s, pdsc);
        STOR_STATE* pstor = pdsc->pstor;
        Notice n;
        if (pstor != nullptr && pstor->code == STOR_STATE_CODE && !pstor->tmo_enabled &&
            pdsc->exp_code == STOR_EXP_LRU) {
            Stor_timer_remove(m, pdsc);
            Stor_timer_insert(m, pdsc, STOR_DEF_NTIMERQ, 0);
        } else if (take_notice(pdsc, true, &n)) {
            Spinlock_exit(&s->slock);
            deliver(m, n);
            Spinlock_enter(&s->slock);
        }
        pdsc = s->expiredq_next;
    }
    s->expiredq_next = nullptr;
    Spinlock_exit(&s->slock);
}

// ---- the wall clock
// -----------------------------------------------------------------------------------------

ULONG wall_time_secs() {
    return ULONG(time(nullptr));
}

// Ticks at 100 ms steps of the monotonic clock. A thread that fell behind runs its ticks without sleeping
// until it has caught up; one that fell far behind (the host was suspended) starts afresh.
void wall_wait_tick(STOR_SLRES* s) {
    LONGLONG now = monotonic_ns();
    if (s->next_tick_ns == 0 || now - s->next_tick_ns > kMaxLagNs)
        s->next_tick_ns = now;
    s->next_tick_ns += LONGLONG(STOR_DEF_TIMEOUT_IVAL) * kNsPerMs;
    if (s->next_tick_ns <= now)
        return;
    timespec ts{time_t(s->next_tick_ns / 1000000000), long(s->next_tick_ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

} // namespace

// A thread that fell behind runs its missed ticks in a burst; an object armed meanwhile counts its period
// from the thread's last tick, so without these ticks it would run out early by the lag.
ULONG stor_timer_lag_ticks(const STOR_SLRES* s) {
    if (s->last_tick_ns == 0)
        return 0;
    LONGLONG behind = monotonic_ns() - s->last_tick_ns;
    if (behind <= 0)
        return 0;
    return ULONG(std::min<LONGLONG>(behind / (LONGLONG(STOR_DEF_TIMEOUT_IVAL) * kNsPerMs), kMaxLagTicks));
}

const STOR_CLOCK stor_wall_clock = {wall_time_secs, wall_wait_tick};
const STOR_CLOCK* stor_clock = &stor_wall_clock;

// ---------------------------------------------------------------------------------------------------------------
// Arming, disarming and expiring

void Stor_timer_insert(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc, ULONG source, ULONG timeout) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    SYS_ASSERT(source <= STOR_DEF_NTIMERQ);
    ULONG hdr_timeout = pdsc->phdr->timeout;
    ULONGLONG t = source == STOR_DEF_NTIMERQ ? STOR_TOUT_PARM_TO_SECS(hdr_timeout) : timeout;
    SYS_ASSERT(t <= STOR_DEF_MAX_TIMEOUT);
    if (STOR_TOUT_IS_INFINITE(hdr_timeout))
        return;
    SYS_ASSERT(t != 0);
    ULONG j = lowest_bit(ULONG(t));
    STOR_SLRES* s = stor_slot(m, pdsc);
    Sys_spin_guard g(&s->slock);
    STOR_STATE* pstor = pdsc->pstor;
    if (!stor_store_valid(pstor)) {
        Sys_trace(0, "Tr [sto-teq 0] %x %x %x\n", (unsigned)(uintptr_t)pstor, pdsc->phdr->key.app_id,
                  pdsc->phdr->obj_flags);
        Sys_trace(0, "Tr [sto-teq 1] %x\n", pstor != nullptr ? pstor->code : 0u);
        return;
    }
    if (pdsc->tqindex != STOR_NULL_TQINDEX) {
        Sys_trace(0, "Tr [sto-teq 2] %d %d %x\n", (int)source, (int)pdsc->tqindex, pdsc->phdr->key.app_id);
        return;
    }
    if (Link_inuse(&pdsc->tlink)) {
        Sys_trace(0, "Tr [sto-teq 3] %d %d %x\n", (int)source, (int)pdsc->tqindex, pdsc->phdr->key.app_id);
        Link_unlink(&pdsc->tlink);
    } else {
        SYS_ASSERT(pdsc->timeout == 0 && pdsc->epoch == 0);
    }
    pdsc->timeout = ULONG(t);
    pdsc->hdld = 0;
    enq_timerq(s, pdsc, j, stor_timer_lag_ticks(s));
}

void Stor_timer_remove(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    STOR_SLRES* s = stor_slot(m, pdsc);
    Sys_spin_guard g(&s->slock);
    if (pdsc->tqindex == STOR_EXPIRED_TQINDEX) {
        if (s->expiredq_next == pdsc)
            s->expiredq_next = expiredq_after(s, pdsc);
        Link_unlink(&pdsc->tlink);
        pdsc->epoch = 0;
        pdsc->timeout = 0;
        pdsc->tqindex = STOR_NULL_TQINDEX;
        pdsc->exp_code = STOR_EXP_NULL;
        ULONG n = Sys_atomic_decrement_ulong(&m->nexpired);
        SYS_ASSERT(LONG(n) >= 0);
    } else if (pdsc->timeout != 0) {
        SYS_ASSERT(pdsc->tqindex < STOR_DEF_NTIMERQ && s->expiredq_next != pdsc);
        Link_unlink(&pdsc->tlink);
        pdsc->hdld = 0;
        pdsc->timeout = 0;
        pdsc->tqindex = STOR_NULL_TQINDEX;
        pdsc->epoch = 0;
    } else {
        SYS_ASSERT(!Link_inuse(&pdsc->tlink));
    }
}

int Stor_expire_enq(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc, ULONG code) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    SYS_ASSERT(code > STOR_EXP_NULL && code <= STOR_EXP_MAX);
    STOR_SLRES* s = stor_slot(m, pdsc);
    Sys_spin_guard g(&s->slock);
    if (pdsc->tqindex == STOR_EXPIRED_TQINDEX)
        return 0;
    if (pdsc->timeout != 0) {
        SYS_ASSERT(s->expiredq_next != pdsc);
        Link_unlink(&pdsc->tlink);
        pdsc->timeout = 0;
    } else {
        SYS_ASSERT(pdsc->tqindex == STOR_NULL_TQINDEX);
    }
    pdsc->exp_code = code;
    pdsc->tqindex = STOR_EXPIRED_TQINDEX;
    pdsc->hdld = 0;
    pdsc->epoch = 0;
    ULONG flags = pdsc->phdr->obj_flags;
    if (code == STOR_EXP_REFRESHA)
        SYS_ASSERT((flags & STOR_OBJFLAGS_ISASYNC) && (flags & STOR_OBJFLAGS_REFRESHA));
    if (code == STOR_EXP_WRITEBEH) {
        SYS_ASSERT((flags & STOR_OBJFLAGS_ISASYNC) && (flags & STOR_OBJFLAGS_WRITEBEH));
        stor_xt_clear(pdsc, &STOR_OBJDSC_XT::wb_pending);
    }
    Queue_enq(&s->expired_pendq, &pdsc->tlink);
    Sys_atomic_increment_ulong(&m->nexpired);
    return 1;
}

void Stor_notify_expired(STOR_MGT_STATE* m, ULONG slri) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(slri < m->nslr);
    STOR_SLRES* s = &m->pslres[slri];
    for (ULONG guard = 0;; ++guard) {
        SYS_ASSERT(guard <= STOR_MAX_LOOP);
        Notice n;
        {
            Sys_spin_guard g(&s->slock);
            LINK* l = Queue_deq(&s->expired_pendq);
            if (l == nullptr)
                return;
            STOR_OBJDSC* pdsc = STOR_DSC_OF(l, tlink);
            Queue_enq(&s->expiredq, &pdsc->tlink);
            if (!take_notice(pdsc, false, &n))
                continue;
        }
        deliver(m, n);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Expiring by request

void Stor_expire_LRU(STOR_STATE* pstor, ULONG needed) {
    STOR_CHECK_STORE(pstor);
    STOR_MGT_STATE* m = pstor->pstormgt;
    Sys_trace(6, "Stor_expire_LRU: start with obj_len %d cur mem %d\n", (int)needed, (int)m->cur_mem);
    if (!__atomic_load_n(&m->lru_on, __ATOMIC_ACQUIRE) || !pstor->tmo_enabled || needed == 0)
        return;
    Sys_trace(6, "Stor_expire_LRU: obj_len %d mem needed %d\n", (int)needed, (int)needed);
    ULONGLONG freed = 0;
    bool any = false;
    ULONG guard = 0;
    for (LINK* l = Queue_front(&pstor->lruq); l != nullptr && freed < needed;
         l = Queue_next(&pstor->lruq, l)) {
        SYS_ASSERT(++guard <= STOR_MAX_LOOP);
        STOR_OBJDSC* pdsc = STOR_DSC_OF(l, ulink);
        if (!pdsc->phdr->allow_lru || Stor_expire_enq(m, pdsc, STOR_EXP_LRU) != 1)
            continue;
        freed += pdsc->obj_len;
        any = true;
        Sys_trace(6, "Stor_expire_LRU: obj_len %d expired pdsc %x obj_len %d mem_freed %d\n", (int)needed,
                  (unsigned)(uintptr_t)pdsc, (int)pdsc->obj_len, (int)freed);
    }
    if (!any)
        return;
    Spinlock_exit(&pstor->st_slock);
    for (ULONG i = 0; i < m->nslr; ++i)
        Stor_notify_expired(m, i);
    Spinlock_enter(&pstor->st_slock);
}

int Stor_expire_obj(STOR_STATE* pstor, const VESK_OBJKEY* pkey, const VESK_OBJKEY* pparent) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(pkey != nullptr && pparent != nullptr);
    STOR_MGT_STATE* m = pstor->pstormgt;
    int newly;
    ULONG slri;
    {
        Sys_spin_guard g(&pstor->st_slock);
        STOR_OBJDSC* pdsc = Stor_find_obj(pstor, pkey);
        if (pdsc == nullptr)
            return STOR_ERR_NO_OBJ;
        const STOR_OBJHDR* phdr = pdsc->phdr;
        pdsc->parent_match = VESK_OBJKEY_IS_EQ(*pparent, phdr->parent[0])   ? 1
                             : VESK_OBJKEY_IS_EQ(*pparent, phdr->parent[1]) ? 2
                                                                            : 0;
        newly = Stor_expire_enq(m, pdsc, STOR_EXP_REQUEST);
        slri = pdsc->slri;
    }
    if (newly == 1)
        Stor_notify_expired(m, slri);
    return 1;
}

// ---------------------------------------------------------------------------------------------------------------
// Handled expirations

void Stor_deq_expiredq(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    Sys_spin_guard g(&stor_slot(m, pdsc)->slock);
    ULONG flags = pdsc->phdr->obj_flags;
    if ((flags & STOR_OBJFLAGS_KEEP_EXPIRED) || pdsc->tqindex != STOR_EXPIRED_TQINDEX)
        return;
    Sys_trace(6, "Stor_deq_expiredq: remove object with key %d from expiredq\n",
              (int)pdsc->phdr->key.obj_id.u32_comp[0]);
    Stor_timer_remove(m, pdsc);
    if ((flags & STOR_OBJFLAGS_ISASYNC) && (flags & STOR_OBJFLAGS_WRITEBEH)) {
        // A write-behind companion runs again only when the object changed while it was being written.
        // Pending only ever set in a companion's own block, so a companion without one has nothing pending.
        if (pdsc->xt->wb_pending) {
            Stor_timer_insert(m, pdsc, STOR_DEF_NTIMERQ, 0);
            Stor_companion_xt(pdsc)->wb_running = 1;
        } else {
            stor_xt_clear(pdsc, &STOR_OBJDSC_XT::wb_running);
        }
        return;
    }
    Stor_timer_insert(m, pdsc, STOR_DEF_NTIMERQ, 0);
}

namespace {

// The object a key designates for the handled-expiration calls: a key in the back-store space names the
// companion of the object with the same key in space 0; st_slock held.
STOR_OBJDSC* find_expiring(STOR_STATE* pstor, const VESK_OBJKEY* pkey) {
    if ((pkey->app_id & MGTI_APPID_SPACE_MASK) == STOR_APPID_SPACE_BACKSTORE) {
        VESK_OBJKEY k = *pkey;
        k.app_id &= MGTI_MAX_APP_ID;
        STOR_OBJDSC* pobj = Stor_find_obj(pstor, &k);
        return pobj != nullptr ? pobj->xt->pdsc_async : nullptr;
    }
    return Stor_find_obj(pstor, pkey);
}

} // namespace

void Stor_deq_expiredq_by_key(STOR_STATE* pstor, const VESK_OBJKEY* pkey) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(pkey != nullptr);
    Sys_trace(6, "Stor_deq_expiredq_by_key: start for key %d\n", (int)pkey->obj_id.u32_comp[0]);
    STOR_MGT_STATE* m = pstor->pstormgt;
    Sys_spin_guard g(&pstor->st_slock);
    Sys_spin_guard gs(&m->pslres[stor_key_slot(m, pkey)].slock);
    if (STOR_OBJDSC* pdsc = find_expiring(pstor, pkey))
        Stor_deq_expiredq(m, pdsc);
}

void Stor_reexpire_by_key(STOR_STATE* pstor, const VESK_OBJKEY* pkey) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(pkey != nullptr);
    Sys_trace(6, "Stor_reexpire_by_key: start for key %d\n", (int)pkey->obj_id.u32_comp[0]);
    Sys_spin_guard g(&pstor->st_slock);
    STOR_OBJDSC* pdsc = find_expiring(pstor, pkey);
    if (pdsc == nullptr)
        return;
    Sys_spin_guard gs(&stor_slot(pstor->pstormgt, pdsc)->slock);
    pdsc->hdld = 0;
}

namespace {

// Applies one half of a packed timer state (queue index I, value V) to pdsc; the result of an expiration,
// else 0. bound limits a remaining time (the header timeout of the object; none for a companion).
int apply_timer_state(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc, ULONG i, ULONG v, ULONGLONG bound, bool strict) {
    if (i < STOR_DEF_NTIMERQ) {
        if (STOR_TOUT_IS_INFINITE(pdsc->phdr->timeout))
            return 0;
        SYS_ASSERT(v >= 1 && v <= STOR_DEF_MAX_TIMEOUT);
        Stor_timer_remove(m, pdsc);
        Stor_timer_insert(m, pdsc, i, ULONG(std::min<ULONGLONG>(v, bound)));
        return 0;
    }
    if (i == STOR_EXPIRED_TQINDEX) {
        SYS_ASSERT(v >= 1 && v <= STOR_EXP_MAX);
        Stor_timer_remove(m, pdsc);
        return Stor_expire_enq(m, pdsc, v);
    }
    SYS_ASSERT(!strict || i == STOR_NULL_TQINDEX);
    return 0;
}

} // namespace

bool Stor_timer_state_valid(ULONGLONG state) {
    auto half_ok = [](ULONG i, ULONG v, bool companion) {
        if (i < STOR_DEF_NTIMERQ)
            return v >= 1 && v <= STOR_DEF_MAX_TIMEOUT;
        if (i == STOR_EXPIRED_TQINDEX)
            return v >= 1 && v <= STOR_EXP_MAX;
        return companion || i == STOR_NULL_TQINDEX;
    };
    return half_ok(ULONG(state & 0xFF), ULONG((state >> 8) & 0xFFFFFF), false) &&
           half_ok(ULONG((state >> 32) & 0xFF), ULONG((state >> 40) & 0xFFFFFF), true);
}

int Stor_update_timeout_and_expired_state(STOR_STATE* pstor, STOR_OBJDSC* pdsc, ULONGLONG state) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(pdsc);
    STOR_MGT_STATE* m = pstor->pstormgt;
    ULONG i = ULONG(state & 0xFF), v = ULONG((state >> 8) & 0xFFFFFF);
    ULONG ic = ULONG((state >> 32) & 0xFF), vc = ULONG((state >> 40) & 0xFFFFFF);
    Sys_spin_guard g(&pstor->st_slock);
    Sys_spin_guard gs(&stor_slot(m, pdsc)->slock);
    SYS_ASSERT(i <= STOR_EXPIRED_TQINDEX);
    int rc = apply_timer_state(m, pdsc, i, v, STOR_TOUT_PARM_TO_SECS(pdsc->phdr->timeout), true);
    if (STOR_OBJDSC* pc = pdsc->xt->pdsc_async) {
        int rcc = apply_timer_state(m, pc, ic, vc, STOR_DEF_MAX_TIMEOUT, false);
        if (ic == STOR_EXPIRED_TQINDEX)
            rc = rcc;
    }
    return rc;
}

int Stor_clear_touch_pending(STOR_STATE* pstor, const VESK_OBJKEY* pkey) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(pkey != nullptr);
    Sys_trace(6, "Stor_clear_touch_pending: start for pstor %x pkey %x\n", (unsigned)(uintptr_t)pstor,
              (unsigned)(uintptr_t)pkey);
    Sys_spin_guard g(&pstor->st_slock);
    STOR_OBJDSC* pdsc = Stor_find_obj(pstor, pkey);
    if (pdsc == nullptr) {
        Sys_trace(0, "Tr [sto-ctp 0]\n");
        return -1;
    }
    pdsc->touch_pending = 0;
    return 1;
}

// ---------------------------------------------------------------------------------------------------------------
// The slot's tick and the timer thread

namespace {

constexpr ULONG kClockCheckTicks = 10; // slot 0 compares the wall clock every second
constexpr ULONG kClockJumpSecs = 4;    // more than this in a second: the host was held up
constexpr ULONG kRaTicks = 6;          // blocked Redis-protocol clients are timed out every 600 ms
constexpr int kSimWaitMs = 10000;
constexpr ULONG kSimWaits = 30; // 5 minutes without a simulation signal end simulation mode

UCHAR clock_back_warned = 0; // once per process

// Slot 0 watches the wall clock: a second that took more than 4 (a suspended or starved host) is recorded
// and reported as STOR_EVT 15, so that the request service can tell timeouts apart from a stalled host.
void check_clock(STOR_SLRES* s) {
    STOR_MGT_STATE* m = s->pstormgt;
    if (++s->clock_ticks < kClockCheckTicks)
        return;
    s->clock_ticks = 0;
    ULONG now = stor_clock->time_secs();
    ULONG prev = s->clock_prev;
    s->clock_prev = now;
    if (prev == 0)
        return;
    if (LONG(now - prev) < 0) {
        if (!__atomic_exchange_n(&clock_back_warned, 1, __ATOMIC_ACQ_REL))
            Sys_trace(0, "Warning: Unix time reported out-of-order timestamp (%d, previous: %d)\n", (int)now,
                      (int)prev);
        return;
    }
    ULONG delay = now - prev;
    if (delay <= kClockJumpSecs)
        return;
    if (delay > m->max_tmr_delay)
        m->max_tmr_delay = delay;
    m->ndelays++;
    if (!__atomic_exchange_n(&m->delay_warned, 1, __ATOMIC_ACQ_REL))
        Sys_trace(0,
                  "Warning: detected %d sec. delay awaiting 1 sec. timeout due to possible VM management "
                  "actions.\n",
                  (int)delay);
    stor_raise_event(m, STOR_EVT_TIMER_DELAY, 0, nullptr, 0, nullptr, nullptr);
}

// Slot 0 times out blocked Redis-protocol clients when the request service asked for it.
void check_ra_clients(STOR_SLRES* s) {
    if (++s->ra_ticks < kRaTicks)
        return;
    s->ra_ticks = 0;
    if (!__atomic_load_n(&s->pstormgt->ra_tmo_on, __ATOMIC_ACQUIRE))
        return;
    Sys_trace(6, "Start RA timer handler...\n");
    Stor_ra_timer(s->pstormgt);
}

void sleep_ms(ULONG ms) {
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// In simulation mode a tick runs for each signal of slot 0's semaphore (the simulation clock's interval).
// Five minutes without a signal, or the switch turned off, end the wait with a tick 100 ms later.
void sim_wait_tick(STOR_SLRES* s) {
    STOR_MGT_STATE* m = s->pstormgt;
    Sys_trace(6, "elapsed %d IVAL %d skew %d interval = %d\n", 100, 100, 0, 100);
    for (ULONG i = 0; i < kSimWaits; ++i) {
        int rc = Sem_wait(&s->sim_sem, kSimWaitMs);
        if (rc < 0 && errno == EINTR)
            continue;
        SYS_ASSERT(rc >= 0);
        if (!__atomic_load_n(&m->sim_mode, __ATOMIC_ACQUIRE)) {
            Sys_trace(0, "Tr [sto-th 3]\n");
            sleep_ms(STOR_DEF_TIMEOUT_IVAL);
            return;
        }
        if (rc == 1)
            return;
    }
    Sys_trace(0, "Tr [sto-th 2]\n");
    __atomic_store_n(&m->sim_mode, 0, __ATOMIC_RELEASE);
    sleep_ms(STOR_DEF_TIMEOUT_IVAL);
}

} // namespace

void Store_enable_ra_timeouts(STOR_MGT_STATE* m) {
    STOR_CHECK_MGT(m);
    __atomic_store_n(&m->ra_tmo_on, 1, __ATOMIC_RELEASE);
}

void Stor_mgt_set_sim_state(STOR_MGT_STATE* m, UCHAR sim_state) {
    STOR_CHECK_MGT(m);
    UCHAR was = __atomic_exchange_n(&m->sim_mode, sim_state, __ATOMIC_ACQ_REL);
    // A timer thread waiting for a simulation signal learns at once that the wall clock paces it again.
    if (was && !sim_state && m->nslr > 0)
        SYS_ASSERT(Sem_signal(&m->pslres[0].sim_sem) == 1);
}

int Stor_mgt_signal_sim_interval(STOR_MGT_STATE* m) {
    STOR_CHECK_MGT(m);
    if (m->nslr == 0)
        return 0;
    // One tick of every slot: the timer thread waits on slot 0's semaphore.
    SYS_ASSERT(Sem_signal(&m->pslres[0].sim_sem) == 1);
    return 1;
}

void Stor_slot_tick(STOR_SLRES* s) {
    STOR_CHECK_SLRES(s);
    if (s->slri == 0) {
        if (!__atomic_load_n(&s->pstormgt->sim_mode, __ATOMIC_ACQUIRE))
            check_clock(s);
        check_ra_clients(s);
    }
    tick_queues(s);
    ULONG lock_ticks = s->lock_ival / STOR_DEF_TIMEOUT_IVAL;
    SYS_ASSERT(lock_ticks > 0);
    if (++s->lock_ticks >= lock_ticks) {
        s->lock_ticks = 0;
        tick_lock_epoch(s);
    }
    if (++s->renotify_ticks >= STOR_RENOTIFY_TICKS) {
        s->renotify_ticks = 0;
        renotify_walk(s);
    }
    __atomic_add_fetch(&s->nticks, 1, __ATOMIC_RELEASE);
}

// One thread ticks every slot of the manager, paced by slot 0's clock: a thread per slot woke each of them
// every 100 ms for what is mostly an empty look at its queues. Every slot takes the same tick deadline, which
// the lag of objects armed while the thread is behind is counted from.
void* Stor_tout_handler(void* arg) {
    auto* s0 = static_cast<STOR_SLRES*>(arg);
    STOR_CHECK_SLRES(s0);
    STOR_MGT_STATE* m = s0->pstormgt;
    SYS_ASSERT(m != nullptr && m->code == STOR_MGT_STATE_CODE && s0->slri == 0 && m->nslr > 0);
    Thread_datap3_set(kTimerThreadRole);
    Sys_trace(6, "Stor_tout_handler: start for %d slots\n", (int)m->nslr);
    for (;;) {
        if (__atomic_load_n(&m->sim_mode, __ATOMIC_ACQUIRE)) {
            sim_wait_tick(s0);
            s0->next_tick_ns = 0; // simulated ticks have no deadline; the wall clock starts afresh after them
        } else
            stor_clock->wait_tick(s0);
        for (ULONG i = 0; i < m->nslr; ++i) {
            STOR_SLRES* s = &m->pslres[i];
            s->next_tick_ns = s0->next_tick_ns;
            Stor_slot_tick(s);
        }
    }
    return nullptr;
}

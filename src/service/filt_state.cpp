// filt_state: the request service's state record: its locks, its slots and their queues, the application
// hash and the built-in descriptor pools. Filt_init builds these first, before anything can use them.
#include <cstring>

#include "service/filt.h"
#include "service/filt_expire.h"
#include "util/util.h"

namespace {

constexpr ULONG kServiceLockId = 701, kHashLockId = 702, kSlotLockId = 703;
constexpr ULONG kReqFreeqId = 701, kActiveConnqId = 704, kCdescrFreeqId = 705, kEdescrFreeqId = 706,
                kAdescrFreeqId = 707, kCldescrFreeqId = 708, kAppHashqId = 710, kClHashqId = 711;

void slot_init(FILT_STATE* pfilt, FILT_SLRES* s, ULONG slri) {
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    s->index = slri;
    s->succ_mask = Util_get_succ_mask(slri, pfilt->nslr, pfilt->nslr);
    s->pred_mask = Util_get_pred_mask(slri, pfilt->nslr);
    s->pfilt = pfilt;
    Spinlock_inits(&s->slock, slri, kSlotLockId, nullptr);
    Queue_inits(&s->req_freeq, slri, kReqFreeqId);
    s->waiters = nullptr;
    s->nwaiters = 0;
    s->waiter_free = FILT_WAITER_NONE;
    Filt_expire_slot_init(s);
    s->code = FILT_SLRES_CODE;
}

void pools_init(FILT_STATE* pfilt) {
    Queue_init(&pfilt->active_connq, kActiveConnqId);
    Queue_init(&pfilt->cdescr_freeq, kCdescrFreeqId);
    Queue_init(&pfilt->cldescr_freeq, kCldescrFreeqId);
    for (ULONG i = 0; i < FILT_APP_HASH_SIZE; ++i)
        Queue_init(&pfilt->cl_hash[i], kClHashqId);
    for (ULONG i = 0; i < FILT_CDESCR_BUILTIN; ++i) {
        FILT_CDESCR& c = pfilt->cdescr_builtin[i];
        c.code = 0;
        Filt_cdescr_init(pfilt, &c, i);
        Queue_enq(&pfilt->cdescr_freeq, &c.link);
    }
    pfilt->next_cdescr_index = FILT_CDESCR_BUILTIN;
    for (FILT_CLDESCR& c : pfilt->cldescr_builtin) {
        c.code = 0;
        Filt_cldescr_init(&c);
        Queue_enq(&pfilt->cldescr_freeq, &c.link);
    }
    Queue_init(&pfilt->edescr_freeq, kEdescrFreeqId);
    Queue_init(&pfilt->adescr_freeq, kAdescrFreeqId);
    for (ULONG i = 0; i < FILT_APP_HASH_SIZE; ++i)
        Queue_init(&pfilt->app_hash[i], kAppHashqId);
    for (FILT_EDESCR& e : pfilt->edescr_builtin) {
        e.code = 0;
        Filt_edescr_init(&e);
        Queue_enq(&pfilt->edescr_freeq, &e.link);
    }
    for (FILT_ADESCR& a : pfilt->adescr_builtin) {
        a.code = 0;
        Filt_adescr_init(&a);
        Queue_enq(&pfilt->adescr_freeq, &a.link);
    }
}

} // namespace

void Filt_state_init(FILT_STATE* pfilt, ULONG nslr, ULONG host_id, STOR_MGT_STATE* pstormgt) {
    SYS_ASSERT(pfilt != nullptr);
    SYS_ASSERT(nslr >= 1 && nslr <= FILT_MAX_SLOTS);
    pfilt->host_id = host_id;
    pfilt->nslr = nslr;
    pfilt->pstormgt = pstormgt;
    pfilt->compat_218 = 0;
    pfilt->nreq = 0;
    pfilt->nedescr = 0;
    pfilt->nadescr = 0;
    pfilt->ncdescr = 0;
    pfilt->ncldescr = 0;
    pfilt->nremcli = 0;
    // The service lock names the hash lock as its child: whoever needs both takes the service lock first.
    Spinlock_init(&pfilt->hlock, kHashLockId, nullptr);
    Spinlock_init(&pfilt->slock, kServiceLockId, &pfilt->hlock);
    pfilt->pslres = static_cast<FILT_SLRES*>(Sys_malloc(sizeof(FILT_SLRES) * nslr, FILT_ORIGIN_SLOTS));
    SYS_ASSERT(pfilt->pslres != nullptr);
    for (ULONG i = 0; i < nslr; ++i)
        slot_init(pfilt, &pfilt->pslres[i], i);
    // The descriptors' waiters need the slots and a stamped record.
    pfilt->code = FILT_STATE_CODE;
    pools_init(pfilt);
    Filt_expire_state_init(pfilt);
}

void Filt_state_cleanup(FILT_STATE* pfilt) {
    if (pfilt == nullptr || pfilt->code != FILT_STATE_CODE)
        return;
    Filt_expire_cleanup(pfilt);
    for (ULONG i = 0; i < pfilt->nslr; ++i) {
        FILT_SLRES* s = &pfilt->pslres[i];
        if (s->waiters != nullptr)
            Sys_free(s->waiters);
        s->code = 0;
    }
    Sys_free(pfilt->pslres);
    pfilt->pslres = nullptr;
    pfilt->code = 0;
}

FILT_SLRES* Filt_slot(FILT_STATE* pfilt, ULONG slri) {
    SYS_ASSERT(pfilt->nslr >= 1 && pfilt->nslr <= FILT_MAX_SLOTS);
    SYS_ASSERT(slri < pfilt->nslr);
    FILT_SLRES* s = &pfilt->pslres[slri];
    SYS_ASSERT(s->code == FILT_SLRES_CODE);
    return s;
}

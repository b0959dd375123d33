// stor_mgt_stats: what the store manager reports about itself: object counts per application for the client
// library, the statistics trace and the diagnostic dump. Reads the stores under their locks; changes nothing.
#include "store/stor_int.h"

#include "peer/prot.h"

#include <cstring>

namespace {

constexpr ULONG kAppctGrow = 256;

// Per-application counts: a growable array of records, found by a linear search (few applications).
struct AppCounts {
    STOR_APPCT_DESCR* arr = nullptr;
    ULONG n = 0;
    ULONG cap = 0;

    STOR_APPCT_DESCR* find_or_add(ULONG app_id) {
        for (ULONG i = 0; i < n; ++i)
            if (arr[i].app_id == app_id)
                return &arr[i];
        if (n == cap) {
            auto* p = static_cast<STOR_APPCT_DESCR*>(
                Sys_realloc(arr, sizeof(STOR_APPCT_DESCR) * (cap + kAppctGrow), STOR_ORIGIN_APPCT));
            if (p == nullptr)
                return nullptr;
            memset(p + cap, 0, sizeof(STOR_APPCT_DESCR) * kAppctGrow);
            arr = p;
            cap += kAppctGrow;
        }
        STOR_APPCT_DESCR* d = &arr[n++];
        d->app_id = app_id;
        return d;
    }
};

// Counts one stored object; false when the array cannot grow.
bool count_obj(AppCounts& ac, STOR_OBJDSC* pdsc) {
    const STOR_OBJHDR* phdr = pdsc->phdr;
    ULONG app_id = phdr->key.app_id;
    if (app_id == STOR_APPID_APPNAME)
        return ac.find_or_add(phdr->key.obj_id.u32_comp[0]) != nullptr;
    if (app_id >= STOR_APPID_SYSTEM && app_id <= 0xFFFFFFFEu)
        return true;
    STOR_APPCT_DESCR* d = ac.find_or_add(app_id);
    if (d == nullptr)
        return false;
    ULONG len = pdsc->obj_len - phdr->prop_len - phdr->il_kstr_len - Stor_hdr_len(phdr);
    if (d->count == 0 || len < d->min_len)
        d->min_len = len;
    if (len > d->max_len)
        d->max_len = len;
    d->count++;
    d->total_len += len;
    return true;
}

} // namespace

int Stor_mgt_count_objs_by_appid(STOR_MGT_STATE* m, STOR_APPCT_DESCR** pparray, ULONG* pcount) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(pparray != nullptr && pcount != nullptr);
    AppCounts ac;
    ac.arr =
        static_cast<STOR_APPCT_DESCR*>(Sys_malloc(sizeof(STOR_APPCT_DESCR) * kAppctGrow, STOR_ORIGIN_APPCT));
    if (ac.arr == nullptr)
        return -1;
    ac.cap = kAppctGrow;
    for (ULONG i = 0; i < STOR_DEF_NPART; ++i) {
        STOR_STATE* pstor = &m->store[i];
        Sys_spin_guard g(&pstor->st_slock);
        if (!pstor->in_use || !pstor->tmo_enabled)
            continue;
        ULONG guard = 0;
        for (LINK* l = Queue_front(&pstor->updq); l != nullptr; l = Queue_next(&pstor->updq, l)) {
            SYS_ASSERT(++guard <= STOR_MAX_LOOP);
            if (!count_obj(ac, reinterpret_cast<STOR_OBJDSC*>(l))) {
                Sys_free(ac.arr);
                return -1;
            }
        }
    }
    *pparray = ac.arr;
    *pcount = ac.n;
    return 1;
}

void Stor_mgt_log_stats(STOR_MGT_STATE* m) {
    STOR_CHECK_MGT(m);
    static volatile LONGLONG prev_alloc = 0;
    ULONGLONG avail = 0, alloc = 0, nthreads = 0;
    Sys_get_stats(&avail, &alloc, &nthreads);
    LONGLONG delta = LONGLONG(alloc) - __atomic_exchange_n(&prev_alloc, LONGLONG(alloc), __ATOMIC_ACQ_REL);
    Sys_trace(0, "Tr [sto-lst] alcm %llu B delta = %lld\n", (unsigned long long)alloc, (long long)delta);
    Sys_trace(0,
              "Tr [sto-lst] no %llu na %llu nf %llu om %llu cacm %llu hml %llu - apm %llu alcm %llu nt %llu "
              "- hm %u "
              "lru %u rs %u miu %u\n",
              (unsigned long long)m->nobjdsc, (unsigned long long)m->nalloc,
              (unsigned long long)m->nrcv_frames, (unsigned long long)(m->cur_mem >> 20),
              (unsigned long long)(m->cac_curmem >> 20), (unsigned long long)(m->high_limit >> 20),
              (unsigned long long)(avail >> 20), (unsigned long long)(alloc >> 20),
              (unsigned long long)nthreads, (unsigned)m->hm_reached, (unsigned)m->lru_on,
              (unsigned)m->repl_susp_on, (unsigned)Stor_get_mem_in_use(m));
    if (m->ndelays != 0)
        Sys_trace(
            0,
            "Warning: %d delay(s) with max length %d sec. observed due to possible VM management actions\n",
            (int)m->ndelays, (int)m->max_tmr_delay);
    Sys_trace(0, "Tr [sto-lst 1] nsb %d\n", (int)m->nsb);
    __atomic_store_n(&m->delay_warned, 0, __ATOMIC_RELEASE);
}

namespace {

void trace_entry(STOR_OBJDSC* pdsc) {
    const STOR_OBJHDR* phdr = pdsc->phdr;
    const VESK_OBJKEY* k = phdr != nullptr ? &phdr->key : nullptr;
    Sys_trace_int("\t\tkey a %x obj %x %x %x %x len %d ref %d tout %x rem %d tq %d code %d hdld %d epoch "
                  "%lld stat %s\n",
                  k ? k->app_id : 0, k ? k->obj_id.u32_comp[0] : 0, k ? k->obj_id.u32_comp[1] : 0,
                  k ? k->obj_id.u32_comp[2] : 0, k ? k->obj_id.u32_comp[3] : 0, (int)pdsc->obj_len,
                  (int)pdsc->ref_count, phdr ? phdr->timeout : 0, (int)pdsc->timeout, (int)pdsc->tqindex,
                  (int)pdsc->exp_code, (int)pdsc->hdld, (long long)pdsc->epoch,
                  pdsc->status < 5 ? stor_status_str[pdsc->status] : "?");
}

// Traces every entry of a slot queue chained through the link at offset off of the descriptor.
void trace_queue(QUEUE* q, size_t off, const char* title) {
    if (Queue_empty(q))
        return;
    Sys_trace_int("%s", title);
    ULONG guard = 0;
    for (LINK* l = Queue_front(q); l != nullptr && ++guard <= STOR_MAX_LOOP; l = Queue_next(q, l))
        trace_entry(reinterpret_cast<STOR_OBJDSC*>(reinterpret_cast<char*>(l) - off));
}

void trace_slot(STOR_SLRES* s) {
    Sys_trace_int("Stor_mgt_debug: Slot-local resource %d:\n", (int)s->slri);
    Sys_trace_int("Stor_mgt_debug: expq empty %d\n", (int)Queue_empty(&s->expiredq));
    Sys_spin_guard g(&s->slock);
    trace_queue(&s->objq, offsetof(STOR_OBJDSC, link), "Object queue has entries:\n");
    for (ULONG j = 0; j < STOR_DEF_NTIMERQ; ++j) {
        if (Queue_empty(&s->timerq[j].q))
            continue;
        Sys_trace_int("Timer queue i %d (cur_epoch %d) has entries:\n", (int)j, (int)s->timerq[j].cur_epoch);
        trace_queue(&s->timerq[j].q, offsetof(STOR_OBJDSC, tlink), "");
    }
    trace_queue(&s->expired_pendq, offsetof(STOR_OBJDSC, tlink), "Expired pending queue has entries:\n");
    trace_queue(&s->expiredq, offsetof(STOR_OBJDSC, tlink), "Expired queue has entries:\n");
}

} // namespace

void Stor_mgt_debug(STOR_MGT_STATE* m) {
    STOR_CHECK_MGT(m);
    if (sys_trace_level < 0)
        return;
    ULONG mem_objdsc = Sys_atomic_load_ulong(&stor_mem_objdsc);
    Sys_trace_int("Stor_mgt_debug: nalloc %d nobjdsc %d nexpired %d nstor %d\n", (int)m->nalloc,
                  (int)m->nobjdsc, (int)m->nexpired, (int)m->nstor);
    ULONG heap_kb = ULONG(m->obj_space / 1024);
    ULONG rcv_kb = ULONG(ULONGLONG(m->nrcv_frames) * sizeof(PROT_RCVMSG) / 1024);
    Sys_trace_int(
        "\tObject space on heap %d KB; object space in rcvmsg %d KB total %d KB; objdsc  heap mem %d (KB) "
        "nslr %d\n",
        (int)heap_kb, (int)rcv_kb, (int)(heap_kb + rcv_kb), (int)(mem_objdsc / 1024), (int)m->nslr);
    ULONG in_use_kb = ULONG(ULONGLONG(m->nobjdsc) * STOR_OBJDSC_ACCT_LEN / 1024);
    Sys_trace_int(
        "\t# obj descr size %d B total heap mem %d (KB) # in use (heap + static) %d mem in use %d KB mem "
        "free %d KB\n",
        (int)STOR_OBJDSC_ACCT_LEN, (int)(mem_objdsc / 1024), (int)m->nobjdsc, (int)in_use_kb,
        (int)(mem_objdsc / 1024 - in_use_kb + 4736));
    // Every slot would flood the trace on a large host; the first eight show the pattern.
    for (ULONG i = 0; i < m->nslr && i < 8; ++i)
        trace_slot(&m->pslres[i]);
}

// filt_expire: expired objects and their dependents leave the store through their partitions' masters. Each
// slot has an expire handler thread fed by a blocking queue of work items (one partition always lands on
// the same slot, so the expiries of a partition are handled in order); the object remover takes the
// objects that have dependents, reads the parent's dependency object, queues an expiry of each dependent
// with the parent as reason, and removes the dependency object and the parent. Every removal is an update
// request through the partition layer, so the replicas follow.
#include <cstddef>
#include <cstring>
#include <vector>

#include "peer/prot.h"
#include "service/filt_expire.h"
#include "service/filt_ig.h"

namespace {

constexpr ULONG kDepFreeqId = 714, kDepBlockqId = 702, kRemoverBlockqId = 703;
constexpr uintptr_t kRoleExpireHdlr = 29, kRoleRemover = 24;
constexpr ULONG kSiteExpireDepend = 712;
constexpr ULONG kKeyLen = sizeof(VESK_OBJKEY);
constexpr int kStopWaitMs = 60000;
constexpr int kGaveUp = -101; // the result of a removal whose wait a stopping service ended

// A block of work items: its chain word, then the items.
struct DepBlock {
    DepBlock* next;
    FILT_DEPDSC item[FILT_DEPDSC_BLOCK];
};

// The marker Filt_expire_stop queues to end a thread. Work items and event descriptors open with their
// link and code as it does, so the code tells a marker from work.
constexpr ULONG kStopMarkCode = 0xA5A507FFu;
struct StopMark {
    LINK link;
    ULONG code;
};
static_assert(offsetof(StopMark, code) == offsetof(FILT_DEPDSC, code));
static_assert(offsetof(StopMark, code) == offsetof(FILT_EDESCR, code));

bool is_stop(LINK* l) {
    return reinterpret_cast<StopMark*>(l)->code == kStopMarkCode;
}

void check_state(FILT_STATE* pfilt) {
    SYS_ASSERT_TEXT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE,
                    "pfilt != NULL && pfilt->code == FILT_STATE_CODE");
    SYS_ASSERT(pfilt->nslr >= 1 && pfilt->nslr <= FILT_MAX_SLOTS);
}

void set_call_site(ULONG site) {
    const uintptr_t role = Thread_datap3_get();
    if (role < SYS_MAX_ROLES)
        sys_last_call[role] = site;
}

bool is_grid_obj(const VESK_OBJKEY& k) {
    return k.app_id == FILT_APPID_GRID_OBJ && k.obj_id.u32_comp[2] == FILT_GRID_OBJ_MARK;
}

void stop_grid(FILT_STATE* pfilt, const VESK_OBJKEY& k) {
    Filt_stop_ig(pfilt, true, k);
}

// Grows a slot's pool by a block of items and returns one of them (the others go on the free queue).
FILT_DEPDSC* dep_block_grow(FILT_SLRES* s) {
    auto* blk = static_cast<DepBlock*>(Sys_malloc(sizeof(DepBlock), FILT_ORIGIN_DEPDSC_BLOCK));
    SYS_ASSERT_TEXT(blk != nullptr, "pdep != NULL");
    for (ULONG i = 0; i < FILT_DEPDSC_BLOCK; ++i) {
        FILT_DEPDSC* d = &blk->item[i];
        d->code = 0;
        Filt_depdsc_init(d);
        d->slri = s->index;
        if (i > 0)
            Queue_enq(&s->dep_freeq, &d->link);
    }
    Sys_spin_guard g(&s->slock);
    blk->next = static_cast<DepBlock*>(s->dep_blocks);
    s->dep_blocks = blk;
    return &blk->item[0];
}

// Waits for the armed waiter's answer in periods; gives up (false) after max_periods periods (0: never, but
// a stopping service ends the wait too). A waiter given up on takes no late answer.
bool wait_answer(FILT_STATE* pfilt, FILT_REVENT* prevent, ULONG max_periods, FILT_REVENT_RESULT* pres) {
    for (ULONG period = 0;; ++period) {
        if (Event_wait(&prevent->event, static_cast<int>(pfilt->exp_wait_ms)) == 1) {
            FILT_SLRES* s = Filt_slot(pfilt, prevent->slri);
            Sys_spin_guard g(&s->slock);
            // A signal that was on its way when an earlier wait gave up finds the waiter armed again and
            // not yet answered: it is not this request's answer.
            if (prevent->signaled == 1) {
                SYS_ASSERT(prevent->waiting == 0);
                *pres = FILT_REVENT_RESULT{prevent->ret_code, prevent->value, prevent->pdsc, prevent->pstor};
                return true;
            }
        }
        if (max_periods != 0)
            Sys_trace(0, "Tr [fil-exh 0] %d\n", static_cast<int>(period));
        if ((max_periods != 0 && period + 1 >= max_periods) || pfilt->exp_stopping)
            break;
    }
    {
        FILT_SLRES* s = Filt_slot(pfilt, prevent->slri);
        Sys_spin_guard g(&s->slock);
        prevent->waiting = 0;
        prevent->signaled = 0;
    }
    Event_wait(&prevent->event, 0);
    return false;
}

// Starts a request of a request descriptor at its partition's master, with or without a waiter.
void start_request(FILT_STATE* pfilt, FILT_REQ* preq, UCHAR is_update, FILT_REVENT* prevent) {
    STOR_OBJHDR& h = preq->req_hdr.hdr;
    const ULONG partno = Stor_get_partno(&h.key);
    preq->ref_count += 1;
    h.part_hdr.lock_tkt.ulong_val = 0;
    h.part_hdr.value = 0;
    uintptr_t cookie = 0;
    if (prevent != nullptr) {
        SYS_ASSERT(prevent->code == FILT_REVENT_CODE && prevent->slri < pfilt->nslr);
        h.part_hdr.req_id = static_cast<uint32_t>(Filt_revent_arm(pfilt, prevent));
        cookie = prevent->cookie;
    } else {
        h.part_hdr.req_id = 0;
    }
    SYS_ASSERT(pfilt->access_fn != nullptr);
    // The descriptor belongs to the partition layer from here on; its done event frees it.
    const int rc =
        pfilt->access_fn(pfilt->ppart, partno, 0, is_update, 0, cookie, &h.part_hdr, FILT_REQ_HDR_LEN);
    SYS_ASSERT_TEXT(rc == 1, "ret == 1");
}

// ---- a parent's list of dependents ----------------------------------------------------------------------

// Where slot j of frame k of a dependency object lies in the object (the store's layout: the first frame
// holds the header, the list header and 52 slots, every further frame 72 slots from the start of its data).
ULONG dep_slot_off(ULONG k, ULONG j) {
    if (k == 0)
        return STOR_OLD_HDR_LEN + sizeof(STOR_DEPHDR) + j * kKeyLen;
    return sizeof(PROT_MSGHDR) + k * PROT_MAX_FMDATALEN + j * kKeyLen;
}
ULONG dep_frame_slots(ULONG k) {
    return k == 0 ? STOR_DEP_NFIRST : STOR_DEP_NNEXT;
}

// Appends the used slots among n slots at p to the list; false once count keys are collected.
bool take_slots(const UCHAR* p, ULONG n, ULONG count, VESK_OBJKEY* plist, ULONG* pgot) {
    for (ULONG j = 0; j < n && *pgot < count; ++j) {
        VESK_OBJKEY e;
        std::memcpy(&e, p + j * kKeyLen, kKeyLen);
        if (!VESK_OBJKEY_IS_NULL(e))
            plist[(*pgot)++] = e;
    }
    return *pgot < count;
}

// Collects the used slots of the dependency object, in order, up to count; the number collected.
ULONG collect_dependents(STOR_OBJDSC* pdsc, ULONG count, VESK_OBJKEY* plist) {
    ULONG got = 0, remaining = count;
    const auto* base = reinterpret_cast<const UCHAR*>(pdsc->phdr);
    if (pdsc->is_alloc) {
        for (ULONG k = 0; remaining > 0; ++k) {
            const ULONG n = remaining < dep_frame_slots(k) ? remaining : dep_frame_slots(k);
            SYS_ASSERT_TEXT(ULONGLONG(dep_slot_off(k, 0)) + ULONGLONG(n) * kKeyLen <= pdsc->obj_len,
                            "prcvmsg != NULL");
            if (!take_slots(base + dep_slot_off(k, 0), n, count, plist, &got))
                break;
            remaining -= n;
        }
        return got;
    }
    PROT_RCVMSG* first = PROT_HDR_TO_RCVMSG(&pdsc->phdr->part_hdr.repl_hdr.prot_hdr);
    PROT_RCVMSG* f = first;
    for (ULONG k = 0; remaining > 0; ++k) {
        const ULONG n = remaining < dep_frame_slots(k) ? remaining : dep_frame_slots(k);
        const UCHAR* p = k == 0 ? base + dep_slot_off(0, 0) : f->data;
        Sys_trace(6,
                  k == 0 ? "Filt_expire_depend: frame 0 prcvmsg %llx rem_count %d\n"
                         : "Filt_expire_depend: frame prcvmsg %llx rem_count %d\n",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(f)),
                  static_cast<int>(remaining));
        if (!take_slots(p, n, count, plist, &got))
            break;
        remaining -= n;
        if (remaining > 0) {
            f = f->pnext;
            SYS_ASSERT_TEXT(f != nullptr && f != first, "prcvmsg != NULL");
        }
    }
    return got;
}

void release_result(FILT_STATE* pfilt, const FILT_REVENT_RESULT& r) {
    if (r.pstor != nullptr)
        Stor_release_store_obj(r.pstor, r.pdsc);
    else
        Stor_release_obj(pfilt->pstormgt, r.pdsc);
}

// Reads a parent's dependency object at its master and collects its dependents into a new buffer (Sys_free
// it); none when the object cannot be read or the buffer cannot be had.
VESK_OBJKEY* read_dependents(FILT_STATE* pfilt, FILT_REVENT* prevent, const VESK_OBJKEY& dkey, ULONG* pn) {
    *pn = 0;
    FILT_REQ* preq = Filt_alloc_req(pfilt, FILT_READ_REQ, &dkey);
    start_request(pfilt, preq, 0, prevent);
    FILT_REVENT_RESULT r{};
    if (!wait_answer(pfilt, prevent, 0, &r))
        return nullptr;
    if (r.ret_code < 0) {
        Sys_trace(6, "Filt_expire_depend: error reading dep obj (%d)\n", static_cast<int>(r.ret_code));
        return nullptr;
    }
    SYS_ASSERT(r.pdsc != nullptr && r.pdsc->phdr != nullptr);
    VESK_OBJKEY* plist = Filt_dep_record_keys(r.pdsc, pn);
    // The store keeps no reference while the dependents are expired.
    release_result(pfilt, r);
    return plist;
}

} // namespace

VESK_OBJKEY* Filt_dep_record_keys(STOR_OBJDSC* pdsc, ULONG* pn) {
    *pn = 0;
    STOR_DEPHDR dh{};
    if (pdsc->obj_len >= STOR_OLD_HDR_LEN + sizeof dh) {
        if (pdsc->is_alloc)
            std::memcpy(&dh, reinterpret_cast<const UCHAR*>(pdsc->phdr) + STOR_OLD_HDR_LEN, sizeof dh);
        else
            Prot_copy_out_msg(PROT_HDR_TO_RCVMSG(&pdsc->phdr->part_hdr.repl_hdr.prot_hdr), &dh,
                              STOR_OLD_HDR_LEN, sizeof dh);
    }
    SYS_ASSERT_TEXT(dh.code == STOR_DEPHDR_CODE && dh.count != 0,
                    "pdephdr->code == STOR_DEPHDR_CODE && pdephdr->count > 0");
    Sys_trace(6, "Filt_expire_depend: read dependency object OK; count = %d\n", static_cast<int>(dh.count));
    ULONG count = dh.count;
    if (count > FILT_MAX_DEPENDENTS) {
        Sys_trace(0, "Warning: parent has %d dependencies; only %d will be expired.\n",
                  static_cast<int>(count), static_cast<int>(FILT_MAX_DEPENDENTS));
        count = FILT_MAX_DEPENDENTS;
    }
    auto* plist = static_cast<VESK_OBJKEY*>(Sys_malloc(size_t(count) * kKeyLen, FILT_ORIGIN_DEPLIST));
    if (plist == nullptr) {
        Sys_trace(0, "Tr [fil-fed 0]\n");
        return nullptr;
    }
    Sys_trace(6, "Filt_expire_depend: count is %d; pdep = %llx\n", static_cast<int>(count),
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(plist)));
    *pn = collect_dependents(pdsc, count, plist);
    return plist;
}

// ---- state
// --------------------------------------------------------------------------------------------------

void Filt_expire_slot_init(FILT_SLRES* s) {
    Queue_inits(&s->dep_freeq, s->index, kDepFreeqId);
    Blockq_init(&s->dep_blockq, kDepBlockqId);
    s->dep_blocks = nullptr;
    s->tid_dephdlr = NULLTHREADID;
}

void Filt_expire_state_init(FILT_STATE* pfilt) {
    pfilt->maxevtries = 0;
    pfilt->evt_cb_funcp = nullptr;
    pfilt->evt_cb_user = nullptr;
    pfilt->ndepdsc = 0;
    Blockq_init(&pfilt->remover_blockq, kRemoverBlockqId);
    pfilt->thrd_remover = NULLTHREADID;
    pfilt->nexp_threads = 0;
    pfilt->exp_wait_ms = FILT_EXPIRE_WAIT_MS;
    pfilt->exp_started = 0;
    pfilt->exp_remover_started = 0;
    pfilt->exp_stopping = 0;
}

void Filt_expire_start_handlers(FILT_STATE* pfilt) {
    check_state(pfilt);
    SYS_ASSERT(!pfilt->exp_started);
    pfilt->exp_started = 1;
    for (ULONG i = 0; i < pfilt->nslr; ++i) {
        FILT_SLRES* s = Filt_slot(pfilt, i);
        Sys_atomic_increment_ulong(&pfilt->nexp_threads);
        s->tid_dephdlr = Thread_fork(Filt_expire_hdlr, s);
        SYS_ASSERT_TEXT(s->tid_dephdlr != NULLTHREADID, "pslr->tid_dephdlr != NULLTHREADID");
    }
}

void Filt_expire_start_remover(FILT_STATE* pfilt) {
    check_state(pfilt);
    SYS_ASSERT(!pfilt->exp_remover_started);
    pfilt->exp_remover_started = 1;
    Sys_atomic_increment_ulong(&pfilt->nexp_threads);
    pfilt->thrd_remover = Thread_fork(Object_remover, pfilt);
    SYS_ASSERT_TEXT(pfilt->thrd_remover != NULLTHREADID, "pfilt->thrd_remover != NULLTHREADID");
}

void Filt_expire_start(FILT_STATE* pfilt) {
    Filt_expire_start_handlers(pfilt);
    Filt_expire_start_remover(pfilt);
}

void Filt_expire_stop(FILT_STATE* pfilt) {
    if (pfilt == nullptr || pfilt->code != FILT_STATE_CODE || pfilt->exp_stopping)
        return;
    // One marker per thread; each thread ends when it takes its marker, after the work queued before it.
    pfilt->exp_stopping = 1;
    std::vector<StopMark> marks(pfilt->nslr + 1);
    auto stop = [&](BLOCKQ* q, StopMark& m) {
        Link_init(&m.link);
        m.code = kStopMarkCode;
        Blockq_enq(q, &m.link);
    };
    if (pfilt->exp_started)
        for (ULONG i = 0; i < pfilt->nslr; ++i)
            stop(&Filt_slot(pfilt, i)->dep_blockq, marks[i]);
    if (pfilt->exp_remover_started)
        stop(&pfilt->remover_blockq, marks[pfilt->nslr]);
    for (int waited = 0; pfilt->nexp_threads != 0; waited += 5) {
        SYS_ASSERT_TEXT(waited < kStopWaitMs, "pfilt->nexp_threads == 0");
        Thread_sleep(5);
    }
    pfilt->exp_started = 0;
    pfilt->exp_remover_started = 0;
}

void Filt_expire_cleanup(FILT_STATE* pfilt) {
    Filt_expire_stop(pfilt);
    for (ULONG i = 0; i < pfilt->nslr; ++i) {
        FILT_SLRES* s = Filt_slot(pfilt, i);
        for (auto* b = static_cast<DepBlock*>(s->dep_blocks); b != nullptr;) {
            DepBlock* next = b->next;
            Sys_free(b);
            b = next;
        }
        s->dep_blocks = nullptr;
        Blockq_cleanup(&s->dep_blockq);
    }
    Blockq_cleanup(&pfilt->remover_blockq);
}

// ---- work items
// ---------------------------------------------------------------------------------------------

void Filt_depdsc_init(FILT_DEPDSC* pdep) {
    if (pdep->code != FILT_DEPDSC_CODE) {
        pdep->code = FILT_DEPDSC_CODE;
        Link_init(&pdep->link);
    }
    pdep->has_parent = 0;
    std::memset(&pdep->child, 0, sizeof pdep->child);
    std::memset(&pdep->parent, 0, sizeof pdep->parent);
}

void Filt_enq_expire(FILT_STATE* pfilt, const VESK_OBJKEY* pchild, const VESK_OBJKEY* pparent) {
    check_state(pfilt);
    SYS_ASSERT(pchild != nullptr);
    FILT_SLRES* s = Filt_slot(pfilt, Stor_get_partno(pchild) % pfilt->nslr);
    auto* pdep = reinterpret_cast<FILT_DEPDSC*>(Queue_deq(&s->dep_freeq));
    if (pdep != nullptr)
        SYS_ASSERT(pdep->code == FILT_DEPDSC_CODE && pdep->slri == s->index);
    else
        pdep = dep_block_grow(s);
    pdep->child = *pchild;
    if (pparent != nullptr) {
        pdep->has_parent = 1;
        pdep->parent = *pparent;
    } else {
        pdep->has_parent = 0;
        std::memset(&pdep->parent, 0, sizeof pdep->parent);
    }
    Sys_atomic_increment_ulong(&pfilt->ndepdsc);
    Blockq_enq(&s->dep_blockq, &pdep->link);
}

void Filt_free_depdsc(FILT_STATE* pfilt, FILT_DEPDSC* pdep) {
    check_state(pfilt);
    SYS_ASSERT(pdep != nullptr && pdep->code == FILT_DEPDSC_CODE && pdep->slri < pfilt->nslr);
    if (Link_inuse(&pdep->link))
        Link_unlink(&pdep->link);
    Filt_depdsc_init(pdep);
    Queue_enq(&Filt_slot(pfilt, pdep->slri)->dep_freeq, &pdep->link);
    Sys_atomic_decrement_ulong(&pfilt->ndepdsc);
}

// ---- removals at the masters
// ----------------------------------------------------------------------------------

int Filt_remove_by_key(FILT_STATE* pfilt, ULONG flags, FILT_REVENT* prevent, const VESK_OBJKEY* pkey) {
    check_state(pfilt);
    SYS_ASSERT(pkey != nullptr);
    const VESK_OBJKEY key = *pkey;
    FILT_REQ* preq = Filt_alloc_req(pfilt, FILT_REMOVE_REQ, &key);
    STOR_OBJHDR& h = preq->req_hdr.hdr;
    h.req_param = flags;
    std::memset(&h.parent[0], 0, sizeof h.parent[0]);
    start_request(pfilt, preq, 1, prevent);
    int result = 1;
    if (prevent != nullptr) {
        FILT_REVENT_RESULT r{};
        result = wait_answer(pfilt, prevent, 0, &r) ? r.ret_code : kGaveUp;
    }
    if (is_grid_obj(key))
        stop_grid(pfilt, key);
    return result;
}

void Filt_expire_depend(FILT_STATE* pfilt, FILT_REVENT* prevent, const VESK_OBJKEY* pkey) {
    check_state(pfilt);
    set_call_site(kSiteExpireDepend);
    SYS_ASSERT(pkey != nullptr && !VESK_OBJKEY_IS_NULL(*pkey));
    SYS_ASSERT(prevent != nullptr && prevent->code == FILT_REVENT_CODE && prevent->slri < pfilt->nslr);
    Sys_trace(6, "Filt_expire_depend: start for key %d\n", static_cast<int>(pkey->obj_id.u32_comp[0]));
    const VESK_OBJKEY dkey = Filt_dep_key(*pkey);
    ULONG n = 0;
    VESK_OBJKEY* plist = read_dependents(pfilt, prevent, dkey, &n);
    if (plist == nullptr)
        return;
    Sys_trace(6, "Now expire %d dependencies...\n", static_cast<int>(n));
    for (ULONG i = 0; i < n; ++i)
        Filt_enq_expire(pfilt, &plist[i], pkey);
    Sys_free(plist);
    Sys_trace(6, "Filt_expire_depend: remove dependency obj\n");
    Filt_remove_by_key(pfilt, 0, nullptr, &dkey);
}

// ---- the threads
// ----------------------------------------------------------------------------------------------

namespace {

// One work item: expire or remove the child at its master and wait for the answer, at most 30 seconds.
void expire_one(FILT_STATE* pfilt, FILT_REVENT* prevent, FILT_DEPDSC* pdep) {
    SYS_ASSERT(!VESK_OBJKEY_IS_NULL(pdep->child));
    const VESK_OBJKEY child = pdep->child;
    FILT_REQ* preq = Filt_alloc_req(pfilt, pdep->has_parent ? FILT_EXPIRE_REQ : FILT_REMOVE_REQ, &child);
    STOR_OBJHDR& h = preq->req_hdr.hdr;
    Sys_trace(6, "Filt_expire_hdlr: expire child obj with key %d (parent %d)\n",
              static_cast<int>(child.obj_id.u32_comp[0]), static_cast<int>(pdep->parent.obj_id.u32_comp[0]));
    const bool grid = !pdep->has_parent && is_grid_obj(child);
    if (pdep->has_parent)
        h.parent[0] = pdep->parent;
    else
        std::memset(&h.parent[0], 0, sizeof h.parent[0]);
    start_request(pfilt, preq, 1, prevent);
    FILT_REVENT_RESULT r{};
    wait_answer(pfilt, prevent, FILT_EXPIRE_WAIT_PERIODS, &r);
    if (grid)
        stop_grid(pfilt, child);
}

} // namespace

void* Filt_expire_hdlr(void* arg) {
    auto* s = static_cast<FILT_SLRES*>(arg);
    SYS_ASSERT(s != nullptr && s->code == FILT_SLRES_CODE);
    FILT_STATE* pfilt = s->pfilt;
    check_state(pfilt);
    Thread_datap3_set(kRoleExpireHdlr);
    // The handler's waiter lives in its own slot (a prepared waiter keeps its slot).
    FILT_REVENT rev{};
    rev.code = FILT_REVENT_CODE;
    Event_init(&rev.event);
    rev.slri = s->index;
    SYS_ASSERT_TEXT(rev.slri < pfilt->nslr, "revent.slri < pfilt->nslr");
    Filt_revent_init(pfilt, &rev);
    for (;;) {
        LINK* l = Blockq_deq(&s->dep_blockq, SYS_WAIT_FOREVER);
        SYS_ASSERT_TEXT(l != nullptr, "pdep != NULL");
        if (is_stop(l))
            break;
        auto* pdep = reinterpret_cast<FILT_DEPDSC*>(l);
        SYS_ASSERT(pdep->code == FILT_DEPDSC_CODE);
        expire_one(pfilt, &rev, pdep);
        Filt_free_depdsc(pfilt, pdep);
    }
    Filt_revent_release(pfilt, &rev);
    Sys_atomic_decrement_ulong(&pfilt->nexp_threads);
    return nullptr;
}

void* Object_remover(void* arg) {
    auto* pfilt = static_cast<FILT_STATE*>(arg);
    check_state(pfilt);
    Thread_datap3_set(kRoleRemover);
    FILT_REVENT rev{};
    Filt_revent_init(pfilt, &rev);
    for (;;) {
        LINK* l = Blockq_deq(&pfilt->remover_blockq, SYS_WAIT_FOREVER);
        SYS_ASSERT_TEXT(l != nullptr, "ped != NULL");
        if (is_stop(l))
            break;
        auto* ped = reinterpret_cast<FILT_EDESCR*>(l);
        SYS_ASSERT(ped->code == FILT_EDESCR_CODE);
        const VESK_OBJKEY key = ped->key;
        SYS_ASSERT(key.app_id != 0 || !VESK_OBJKEY_IS_NULL(key));
        Filt_expire_depend(pfilt, &rev, &key);
        if ((key.app_id & FILT_APPID_SPACE_MASK) != STOR_APPID_SPACE_DEPEND)
            Filt_remove_by_key(pfilt, 0, nullptr, &key);
        Filt_free_edescr(pfilt, ped);
    }
    Filt_revent_release(pfilt, &rev);
    Sys_atomic_decrement_ulong(&pfilt->nexp_threads);
    return nullptr;
}

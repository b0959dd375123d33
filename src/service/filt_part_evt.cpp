// filt_part_evt: the partition event callback. Every event the partition layer raises comes through one
// table (code -> handler, and whether the partition's store must exist); the handlers create and free the
// store of a partition held here, switch it between master and replica, wake the waiter of a request whose
// answer arrived, and give back every request header the partition layer is done with: a request
// descriptor to its slot's pool, a received message to the transport, an object's in-flight reference to
// its store. Object operations, reads at the master and state transfer go to their own files.
#include <array>
#include <cstddef>
#include <cstdio>

#include "peer/prot.h"
#include "service/filt_invoke.h"
#include "service/filt_part.h"
#include "service/filt_ra.h"
#include "service/filt_sim.h"

UCHAR filt_display = 0;

namespace {

constexpr ULONG kCallSite = 704;

struct Evt {
    FILT_STATE* pfilt;
    PART_PDESCR* ppd;
    STOR_STATE* pstor;
    int code;
    ULONG partno;
    REPL_UID value;
    PART_USER_HDR* phdr;
    ULONG len;
    uintptr_t extra;
};

STOR_OBJHDR* obj_hdr(PART_USER_HDR* h) {
    return reinterpret_cast<STOR_OBJHDR*>(h);
}

bool in_rcvmsg(const PART_USER_HDR* h) {
    return (h->repl_hdr.prot_hdr.flags & PROT_MSG_IN_RCVMSG) != 0;
}

bool is_contig(const PART_USER_HDR* h) {
    return (h->repl_hdr.prot_hdr.flags & PROT_MSG_IS_CONTIG) != 0;
}

PROT_STATE* prot_of(FILT_STATE* pfilt) {
    return Filt_part_state(pfilt)->pprot;
}

// The request descriptor whose header this is.
FILT_REQ* req_of(PART_USER_HDR* h) {
    auto* preq = reinterpret_cast<FILT_REQ*>(reinterpret_cast<UCHAR*>(h) - offsetof(FILT_REQ, req_hdr));
    SYS_ASSERT_TEXT(preq->code == FILT_REQ_CODE, "preq->code == FILT_REQ_CODE");
    return preq;
}

void free_rcvd(FILT_STATE* pfilt, PART_USER_HDR* h) {
    PROT_RCVMSG* m = Part_hdr_rcvmsg(h);
    SYS_ASSERT(!Link_inuse(&m->link));
    Prot_free_rcvmsg(prot_of(pfilt), m, 0);
}

// Hands an answer to the waiter named by a header's cookie and request id; false when the waiter no longer
// waits for it.
bool signal(FILT_STATE* pfilt, uint64_t cookie, uint32_t req_id, LONG ret_code, ULONG value,
            STOR_OBJDSC* pdsc) {
    FILT_REVENT_RESULT r{ret_code, value, pdsc, nullptr};
    return Filt_revent_signal(pfilt, cookie, static_cast<LONG>(req_id), &r) == 1;
}

bool signal(FILT_STATE* pfilt, PART_USER_HDR* h, LONG ret_code, ULONG value, STOR_OBJDSC* pdsc) {
    return signal(pfilt, h->cookie, h->req_id, ret_code, value, pdsc);
}

// ---- stores of the partitions held here
// --------------------------------------------------------------------

int store_created(Evt& e) {
    SYS_ASSERT(e.partno < PART_DEF_MAXPART);
    FILT_STATE* pfilt = e.pfilt;
    Sys_spin_guard g(&pfilt->slock);
    STOR_STATE* pstor = Stor_alloc_store(pfilt->pstormgt, e.partno, 0, e.ppd);
    SYS_ASSERT(pstor != nullptr);
    int rc = Part_set_part_cookie(Filt_part_state(pfilt), e.ppd, pstor);
    SYS_ASSERT(rc == 1);
    pfilt->nstor++;
    SYS_ASSERT_TEXT(__atomic_load_n(&pfilt->stor_list[e.partno], __ATOMIC_ACQUIRE) == nullptr,
                    "SYS_PORT2PTR(pfilt->stor_list[partno], PSTOR_STATE) == NULL");
    __atomic_store_n(&pfilt->stor_list[e.partno], pstor, __ATOMIC_RELEASE);
    pfilt->part_master[e.partno] = 0;
    return 1;
}

int store_freed(Evt& e) {
    FILT_STATE* pfilt = e.pfilt;
    STOR_STATE* pstor;
    {
        Sys_spin_guard g(&pfilt->slock);
        pstor = __atomic_load_n(&pfilt->stor_list[e.partno], __ATOMIC_ACQUIRE);
        if (pstor == nullptr) {
            Sys_trace(0, "Tr [fil-pcb 0] %d\n", static_cast<int>(e.partno));
            return 0;
        }
        __atomic_store_n(&pfilt->stor_list[e.partno], static_cast<STOR_STATE*>(nullptr), __ATOMIC_RELEASE);
        pfilt->part_master[e.partno] = 0;
        SYS_ASSERT(pfilt->nstor > 0);
        pfilt->nstor--;
    }
    Stor_free_store(pstor);
    return 0;
}

// The Redis-protocol side of a move: blocked clients of the partition go on (the new master's mirrors of
// other hosts' clients are dropped; this host's own clients run their commands again where the partition
// went), and the partition's gate closes while its new master is not yet in the cluster map.
int master_here(Evt& e) {
    Sys_trace(6, "Filt_part_evt_cb: set master part %d\n", static_cast<int>(e.partno));
    Stor_enable_timeouts(e.pstor);
    {
        Sys_spin_guard g(&e.pfilt->slock);
        SYS_ASSERT(e.pfilt->stor_list[e.partno] != nullptr);
        __atomic_store_n(&e.pfilt->part_master[e.partno], UCHAR(1), __ATOMIC_RELEASE);
        Filt_ra_part_master(e.pfilt, e.partno, true);
    }
    Stor_ra_cleanup_blocked_clients(e.pstor, 1);
    Filt_sim_master_here(e.pfilt, e.partno, e.pstor);
    return 0;
}

int master_gone(Evt& e) {
    Sys_trace(6, "Filt_part_evt_cb: set slave part %d\n", static_cast<int>(e.partno));
    Stor_disable_timeouts(e.pstor);
    {
        Sys_spin_guard g(&e.pfilt->slock);
        Sys_trace(6, "Set moving state for partno %d\n", static_cast<int>(e.partno));
        Filt_ra_part_master(e.pfilt, e.partno, false);
        SYS_ASSERT(e.pfilt->stor_list[e.partno] != nullptr);
        __atomic_store_n(&e.pfilt->part_master[e.partno], UCHAR(0), __ATOMIC_RELEASE);
    }
    Stor_ra_cleanup_blocked_clients(e.pstor, 0);
    return 1;
}

// ---- object operations, reads and state transfer
// ------------------------------------------------------------

int object_op(Evt& e) {
    const int rc = Filt_repl_obj_op(e.pfilt, e.pstor, e.code, e.value, e.phdr, e.len, e.extra);
    // A replica whose store lacks the memory for an update does not hold it: the partition layer refuses it
    // to the master, which brings this replica up to date again. Every other result is the update's own
    // outcome, which the master meets too.
    if (e.code == PART_EVT_APPLY_REPLICA && rc == STOR_ERR_LOW_MEM)
        return PART_APPLY_NOT_HELD;
    return rc;
}

int read_local(Evt& e) {
    return Filt_master_read_local(e.pfilt, e.ppd, e.pstor, e.code, e.phdr, e.len);
}

int read_remote(Evt& e) {
    return Filt_master_read_remote(e.pfilt, e.ppd, e.pstor, e.code, e.value, e.phdr, e.len);
}

int state_xfer(Evt& e) {
    return Filt_state_xfer_evt(e.pfilt, e.ppd, e.pstor, e.code, e.partno, e.value, e.phdr, e.len);
}

// ---- answers reaching the requesting host
// ---------------------------------------------------------------------

int update_done(Evt& e) {
    if (e.phdr == nullptr || e.phdr->cookie == 0) {
        Sys_trace(6, "Filt_part_evt_cb: null event on update done\n");
        return 0;
    }
    if (!signal(e.pfilt, e.phdr, e.phdr->result, e.value, reinterpret_cast<STOR_OBJDSC*>(e.extra)))
        Sys_trace(0, "Tr [fil-ecb 2]: %d %d %d %d %d\n", 0, 0, 0, static_cast<int>(e.phdr->req_id),
                  static_cast<int>(e.phdr->result));
    return 0;
}

// The object a remote master's read reply carries, referenced in place.
STOR_OBJDSC* reply_object(FILT_STATE* pfilt, PART_USER_HDR* ph, ULONG len) {
    STOR_OBJHDR* h = obj_hdr(ph);
    const ULONG index_len = (h->obj_flags & STOR_OBJFLAGS_NO_INDEX) ? 0 : VESKLIB_DEF_MAX_INDEX * 40;
    STOR_OBJDSC* pdsc;
    if (is_contig(ph)) {
        Prot_detach_and_free_rcvmsg(prot_of(pfilt), &ph->repl_hdr.prot_hdr);
        ph->partno = PART_DEF_MAXPART;
        pdsc = Stor_alloc_obj_from_buf(pfilt->pstormgt, h->timeout, h, len, h->prop_len, index_len, &h->key,
                                       h->il_kstr_len, 0);
        SYS_ASSERT(pdsc != nullptr && pdsc->phdr == h && h->pdsc == pdsc);
    } else {
        pdsc = Stor_alloc_objref(pfilt->pstormgt, h->timeout, h, len - h->prop_len, h->prop_len, &h->key);
        SYS_ASSERT(pdsc != nullptr);
    }
    SYS_ASSERT(pdsc->code == STOR_OBJDSC_CODE);
    pdsc->ref_count += 1;
    return pdsc;
}

int read_reply(Evt& e) {
    SYS_ASSERT(e.phdr != nullptr && in_rcvmsg(e.phdr));
    STOR_OBJHDR* h = obj_hdr(e.phdr);
    const ULONG hdr_len = (h->obj_flags & STOR_OBJFLAGS_NO_INDEX) ? STOR_HDR_LEN : STOR_OLD_HDR_LEN;
    SYS_ASSERT(e.len >= hdr_len);
    SYS_ASSERT(e.phdr->cookie != 0 && e.phdr->result != 0);
    const LONG rc = e.phdr->result;
    // Whom the answer is for is read before the message can go: a read result's message is given back
    // before its waiter is signalled, and by then its frame may already carry another peer's message, or
    // its buffer be back with the heap.
    const uint64_t cookie = e.phdr->cookie;
    const uint32_t req_id = e.phdr->req_id;
    STOR_OBJDSC* pdsc = nullptr;
    ULONG value = e.value;
    if (h->req_type == FILT_READ_RESULT) {
        if (rc == STOR_ERR_PROXY_SYNC) {
            // A proxy of a remote store: the selector and the master's version instead of an object.
            pdsc = reinterpret_cast<STOR_OBJDSC*>(static_cast<uintptr_t>(h->mst_index));
            value = h->poll_value;
        }
        free_rcvd(e.pfilt, e.phdr);
    } else {
        SYS_ASSERT(rc > 0 && e.len >= h->prop_len);
        pdsc = reply_object(e.pfilt, e.phdr, e.len);
    }
    if (!signal(e.pfilt, cookie, req_id, rc, value, pdsc)) {
        Sys_trace(0, "Tr [fil-ecb 5]: %d %d %d %d %d\n", 0, 0, 0, static_cast<int>(req_id),
                  static_cast<int>(rc));
        std::printf("Duplicate read reply signal (2)\n");
        if (rc > 0 && pdsc != nullptr)
            Stor_release_obj(e.pfilt->pstormgt, pdsc);
    }
    return 0;
}

int read_term(Evt& e) {
    if (e.phdr == nullptr || e.phdr->cookie == 0) {
        Sys_trace(6, "Filt_part_evt_cb: null event on read term\n");
        return 0;
    }
    SYS_ASSERT(e.phdr->req_id != 0 && e.phdr->result < 0);
    if (!signal(e.pfilt, e.phdr, e.phdr->result, 0, nullptr)) {
        Sys_trace(0, "Tr [fil-ecb 6]: %d %d %d %d %d\n", 0, 0, 0, static_cast<int>(e.phdr->req_id),
                  static_cast<int>(e.phdr->result));
        std::printf("Duplicate read term signal\n");
    }
    return 0;
}

int signal_arrived(Evt& e) {
    SYS_ASSERT(e.phdr != nullptr && e.phdr->cookie != 0);
    Sys_trace(6, "Filt_part_evt_cb: received signal\n");
    if (signal(e.pfilt, e.phdr, e.phdr->result, 0, nullptr))
        return 1;
    Sys_trace(0, "Tr [fil-pcb-sh]: %d %d %d %d\n", 0, 0, static_cast<int>(e.phdr->req_id),
              static_cast<int>(e.phdr->result));
    return 0;
}

int request_arrived(Evt& e) {
    SYS_ASSERT(e.phdr != nullptr && in_rcvmsg(e.phdr));
    // The sender's descriptor address means nothing on this host.
    if (e.len >= STOR_HDR_LEN)
        obj_hdr(e.phdr)->pdsc = nullptr;
    return 0;
}

// ---- headers the partition layer is done with
// ------------------------------------------------------------------

bool is_plain_type(UCHAR t) {
    switch (t) {
    case FILT_READ_REQ:
    case FILT_REMOVE_REQ:
    case FILT_READ_RESULT:
    case FILT_STATE_TERM:
    case FILT_TOUCH_REQ:
    case FILT_LOCK_REQ:
    case FILT_UNLOCK_REQ:
    case FILT_DEPEND_REQ:
    case FILT_REMOVE_OPT_REQ:
    case FILT_EXPIRE_REQ:
    case FILT_HDR_UPDATE_REQ:
        return true;
    default:
        return false;
    }
}

bool is_object_type(UCHAR t) {
    return t == FILT_STORE_OBJ || t == FILT_UPDATE_OBJ || t == FILT_STATE_OBJ || t == FILT_LAST_OBJ ||
           t == FILT_REPL_UPD_OBJ;
}

void plain_done(Evt& e, STOR_OBJHDR* h) {
    if (in_rcvmsg(e.phdr)) {
        SYS_ASSERT(h->req_type != FILT_TOUCH_REQ);
        free_rcvd(e.pfilt, e.phdr);
        return;
    }
    if (h->req_type == FILT_READ_REQ && is_contig(e.phdr)) {
        // A read started from a request object: the object's own reference ends here.
        SYS_ASSERT(h->pdsc != nullptr && h->pdsc->ref_count == 1);
        Stor_release_obj(e.pfilt->pstormgt, h->pdsc);
        return;
    }
    FILT_REQ* preq = req_of(e.phdr);
    if (h->req_type == FILT_TOUCH_REQ && h->timeout == 1 && e.pstor != nullptr)
        Stor_clear_touch_pending(e.pstor, &h->key);
    SYS_ASSERT(preq->ref_count == 1);
    preq->ref_count = 0;
    Filt_free_req(e.pfilt, preq);
}

void object_done(Evt& e, STOR_OBJHDR* h) {
    STOR_OBJDSC* pdsc = h->pdsc;
    if (in_rcvmsg(e.phdr) && is_contig(e.phdr)) {
        // The buffer leaves its frame; without a descriptor nobody else holds it.
        Prot_detach_and_free_rcvmsg(prot_of(e.pfilt), &e.phdr->repl_hdr.prot_hdr);
        if (pdsc == nullptr) {
            Sys_free(e.phdr);
            return;
        }
    } else if (pdsc == nullptr) {
        SYS_ASSERT(in_rcvmsg(e.phdr));
        free_rcvd(e.pfilt, e.phdr);
        return;
    }
    SYS_ASSERT(pdsc->code == STOR_OBJDSC_CODE);
    if (e.pstor == nullptr) {
        SYS_ASSERT(pdsc->ref_count >= 1);
        Stor_release_obj(e.pfilt->pstormgt, pdsc);
        return;
    }
    SYS_ASSERT(pdsc->phdr != nullptr);
    // A query's partial result whose update is done at the master counts toward the query's completion.
    const VESK_OBJKEY& k = pdsc->phdr->key;
    if (e.code == PART_EVT_HDR_RELEASED &&
        (h->req_type == FILT_STORE_OBJ || h->req_type == FILT_UPDATE_OBJ) && k.app_id == MGTI_APPID_INVOKE &&
        k.ext_obj_id.u32_comp[0] == VESKLIB_INDEX_OP_QUERY && k.obj_id.u32_comp[0] != 0)
        Filt_query_result_done(e.pfilt, e.pstor, k);
    Stor_release_store_obj(e.pstor, pdsc);
}

int request_done(Evt& e) {
    SYS_ASSERT(e.phdr != nullptr);
    __atomic_store_n(&e.phdr->partno, PART_DEF_MAXPART, __ATOMIC_RELEASE);
    STOR_OBJHDR* h = obj_hdr(e.phdr);
    const UCHAR t = h->req_type;
    if (t == FILT_STATE_OBJ || t == FILT_LAST_OBJ || t == FILT_STATE_TERM)
        Filt_state_xfer_done(e.pfilt, e.pstor, e.partno, e.phdr);
    if (is_plain_type(t)) {
        plain_done(e, h);
        return 0;
    }
    SYS_ASSERT_TEXT(is_object_type(t),
                    "phdr->req_type == FILT_STORE_OBJ || FILT_UPDATE_OBJ || FILT_STATE_OBJ || "
                    "FILT_LAST_OBJ || FILT_REPL_UPD_OBJ");
    object_done(e, h);
    return 0;
}

// ---- touches at a replica
// ----------------------------------------------------------------------------------------

int touch(Evt& e) {
    SYS_ASSERT(e.phdr != nullptr && e.len == FILT_REQ_HDR_LEN);
    STOR_OBJHDR* h = obj_hdr(e.phdr);
    SYS_ASSERT(h->req_type == FILT_TOUCH_REQ);
    const ULONG tkt = e.phdr->lock_tkt.ulong_val;
    if (h->timeout == 1) {
        SYS_ASSERT(tkt == 0 || PART_TKT_IS_VALID(tkt));
        if (e.pstor == nullptr)
            return 0;
        h->mst_name[sizeof h->mst_name - 1] = '\0';
        // The touch comes from the master once its read took the lock: that lock is the object's lock now.
        Stor_follow_master_lock(e.pstor, tkt, e.phdr->req_id, &h->key);
        return Stor_touch_obj(e.pstor, tkt, e.phdr->req_id, h->req_param, h->mst_name, h->key);
    }
    SYS_ASSERT(h->timeout == 2);
    if (e.pstor != nullptr)
        Stor_deq_expiredq_by_key(e.pstor, &h->key);
    return 0;
}

// A lock request at the master, before its replicas see it: decided on the master's copy. An update of an
// object, without a ticket or under a lock ticket, learns there what the object's lock means for it (every
// host applies that, not its own copy's lock state) and goes on to the quorum; so does any other request.
int decide_lock(Evt& e) {
    SYS_ASSERT(e.phdr != nullptr);
    STOR_OBJHDR* h = obj_hdr(e.phdr);
    const UCHAR t = h->req_type;
    if (t == FILT_UPDATE_OBJ || t == FILT_HDR_UPDATE_REQ || (t == FILT_STORE_OBJ && h->allow_upd)) {
        Stor_decide_update_lock(e.pstor, h);
        return 1;
    }
    if (t != FILT_LOCK_REQ)
        return 1;
    const ULONG owner = static_cast<ULONG>(h->part_hdr.req_ref & 0xFFFFFFFFu);
    return Stor_check_lock(e.pstor, e.phdr->lock_tkt.ulong_val, owner, &h->key);
}

int nothing(Evt&) {
    return 0;
}

// A quorum that is not ready would wake the Redis-protocol clients blocked on the partition; that front end
// lets them run their commands again once it is ready (a replica was being added), so that the new replica
// mirrors them too; open transactions and watches on it are discarded at their EXEC.
int not_ready(Evt& e) {
    Filt_ra_part_not_ready(e.pfilt, e.partno);
    return 0;
}

// ---- the table
// ----------------------------------------------------------------------------------------------------

enum class Needs : uint8_t { none, store, store_if_any };

struct Handler {
    int (*fn)(Evt&);
    Needs needs;
};

constexpr int kMaxCode = PART_EVT_DECIDE_LOCK;

constexpr std::array<Handler, kMaxCode + 1> make_table() {
    std::array<Handler, kMaxCode + 1> t{};
    t[PART_EVT_STORE_CREATED] = {store_created, Needs::none};
    t[PART_EVT_STORE_REMOVED] = {store_freed, Needs::none};
    t[PART_EVT_APPLY_LOCAL] = {object_op, Needs::store};
    t[PART_EVT_APPLY_REQ_REPLICA] = {object_op, Needs::store};
    t[PART_EVT_APPLY_REMOTE] = {object_op, Needs::store};
    t[PART_EVT_APPLY_REPLICA] = {object_op, Needs::store};
    t[PART_EVT_READ_LOCAL] = {read_local, Needs::store};
    t[PART_EVT_READ_LOCAL_OPT] = {read_local, Needs::store};
    t[PART_EVT_READ_REMOTE] = {read_remote, Needs::store};
    t[PART_EVT_READ_REMOTE_OPT] = {read_remote, Needs::store};
    t[PART_EVT_SUPPLY_STATE] = {state_xfer, Needs::store};
    t[PART_EVT_SUPPLY_FULL] = {state_xfer, Needs::store};
    t[PART_EVT_STATE_OBJ] = {state_xfer, Needs::store};
    t[PART_EVT_STREAM_END] = {state_xfer, Needs::store};
    t[PART_EVT_HDR_RELEASED] = {request_done, Needs::store_if_any};
    t[PART_EVT_STATE_DONE] = {request_done, Needs::store_if_any};
    t[PART_EVT_REQ_ENDED] = {request_done, Needs::store_if_any};
    t[14] = {nothing, Needs::none};
    t[PART_EVT_READY] = {nothing, Needs::none};
    t[PART_EVT_UPD_DONE] = {update_done, Needs::none};
    t[PART_EVT_READ_RPY] = {read_reply, Needs::none};
    t[PART_EVT_REQ_ARRIVED] = {request_arrived, Needs::none};
    t[PART_EVT_READ_REINIT] = {read_term, Needs::none};
    t[PART_EVT_MASTER] = {master_here, Needs::store};
    t[PART_EVT_MOVING] = {master_gone, Needs::store};
    t[PART_EVT_TOUCH] = {touch, Needs::store_if_any};
    t[PART_EVT_SIGNAL] = {signal_arrived, Needs::none};
    t[PART_EVT_NOT_READY] = {not_ready, Needs::store};
    t[PART_EVT_DECIDE_LOCK] = {decide_lock, Needs::store};
    return t;
}

constexpr auto kTable = make_table();

} // namespace

int Filt_part_evt_cb(void* user, PART_PDESCR* ppd, int code, ULONG partno, REPL_UID value,
                     PART_USER_HDR* phdr, ULONG len, uintptr_t extra) {
    Filt_progress site(kCallSite);
    auto* pfilt = static_cast<FILT_STATE*>(user);
    SYS_ASSERT_TEXT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE,
                    "pfilt != NULL && pfilt->code == FILT_STATE_CODE");
    STOR_STATE* pstor = nullptr;
    if (ppd != nullptr) {
        pstor = static_cast<STOR_STATE*>(ppd->cookie);
        SYS_ASSERT(pstor == nullptr || pstor->code == STOR_STATE_CODE);
    }
    SYS_ASSERT_TEXT(code > 0 && code <= kMaxCode && kTable[code].fn != nullptr, "FALSE");
    const Handler& hd = kTable[code];
    if (hd.needs == Needs::store)
        SYS_ASSERT(pstor != nullptr);
    Evt e{pfilt, ppd, hd.needs == Needs::none ? nullptr : pstor, code, partno, value, phdr, len, extra};
    return hd.fn(e);
}

// filt_opinv: the operation invoker, one thread per host that runs the global operations server management
// delivers (Filt_invoke_request): for a query or count, the search of the partitions mastered here and the
// merge of its results into the results object at the master of the results key's partition; and, at that
// master, the wait for a query's partial results to finish their own updates before the requester is told
// that everything is in; for an invocation, the search of the partitions mastered here and the hand-off of
// the keys found to the worker registered here for the application (an evaluation event), or, without
// keys or worker, this host's context sent straight to the results key.
//
// The requester named in the arguments (host, request id, waiter handle) is only ever handed back to the
// requesting host in a signal; the handle means something there alone and is checked there by generation.
#include <algorithm>
#include <cstring>
#include <memory>

#include "service/filt_expire.h"
#include "service/filt_invoke.h"
#include "service/filt_part.h"

namespace {

constexpr ULONG kOpinvRole = 26;
constexpr ULONG kSiteOpinv = 712;
constexpr ULONG kResultsTimeout = 5; // minutes: the timeout word of a host's results update
constexpr int kMergeWaitMs = 5000;
constexpr ULONG kIdescrQueueId = 704;
constexpr ULONG kOwnWorkerPollMs = 100;

void check_state(FILT_STATE* pfilt) {
    SYS_ASSERT_TEXT(pfilt != nullptr && pfilt->code == FILT_STATE_CODE,
                    "pfilt != NULL && pfilt->code == FILT_STATE_CODE");
}

// ---- the descriptor pool
// ------------------------------------------------------------------------------------------------

struct IdescrBlock {
    IdescrBlock* next;
    FILT_IDESCR d[FILT_IDESCR_BLOCK];
};

FILT_IDESCR* take_idescr(FILT_STATE* pfilt) {
    Sys_spin_guard g(&pfilt->slock);
    LINK* l = Queue_deq(&pfilt->idescr_freeq);
    if (l == nullptr) {
        auto* b = static_cast<IdescrBlock*>(Sys_malloc(sizeof(IdescrBlock), FILT_ORIGIN_IDESCR_BLOCK));
        SYS_ASSERT_TEXT(b != nullptr, "pblock != NULL");
        std::memset(static_cast<void*>(b), 0, sizeof *b);
        b->next = static_cast<IdescrBlock*>(pfilt->idescr_blocks);
        pfilt->idescr_blocks = b;
        for (FILT_IDESCR& d : b->d) {
            Link_init(&d.link);
            d.code = FILT_IDESCR_CODE;
            Queue_enq(&pfilt->idescr_freeq, &d.link);
        }
        l = Queue_deq(&pfilt->idescr_freeq);
    }
    pfilt->nidescr++;
    auto* d = reinterpret_cast<FILT_IDESCR*>(l);
    SYS_ASSERT(d->code == FILT_IDESCR_CODE);
    return d;
}

const VESK_INDEX_HDR& hdr_of(const FILT_IDESCR* d) {
    return d->args.q.hdr;
}

// ---- signalling the requester
// ------------------------------------------------------------------------------------------------

void signal_requester(FILT_STATE* pfilt, const STOR_QRY_SOURCE& src, const char* site) {
    if (src.host_id == 0) {
        Sys_trace(0, "%s %d\n", site, 0);
        return;
    }
    PART_USER_HDR h{};
    h.req_id = src.param;
    h.cookie = src.inst;
    h.result = 1;
    int rc = Part_signal_host(Filt_part_state(pfilt), src.host_id, &h);
    if (rc != 1)
        Sys_trace(0, "%s %d\n", site, rc);
}

// ---- operations 1 and 4: this host's query and its merge
// ------------------------------------------------------------------------------------------------

// The query spec of the operation: inline in the arguments, or read from its own object (*pbuf owns it).
// false: the operation is dropped.
bool query_spec(FILT_STATE* pfilt, FILT_REVENT* w, const FILT_IDESCR* d, const void** pspec, ULONG* plen,
                std::unique_ptr<void, void (*)(void*)>* pbuf) {
    const VESK_INDEX_HDR& h = hdr_of(d);
    *pspec = nullptr;
    *plen = 0;
    if (h.reserved1 != VESKLIB_QUERY_USE_QUERY_SPEC)
        return true;
    if (reinterpret_cast<const UCHAR*>(&h)[FILT_INVHDR_INLINE_SPEC_OFF] != 0) {
        if (h.num_index == 0 || h.num_index > FILT_INVHDR_INLINE_ROOM) {
            Sys_trace(0, "Tr [fil-oi 2] %u\n", (unsigned)h.num_index);
            return false;
        }
        *pspec = d->args.q.specs;
        *plen = h.num_index;
        return true;
    }
    VESK_OBJKEY k = d->args.q.results_key;
    k.obj_id.u32_comp[0] = FILT_OBJID_INLINE_PARAMS;
    void* buf = nullptr;
    ULONG len = 0;
    int rc = Filt_read_sync(pfilt, 0, &buf, &len, w, &k);
    pbuf->reset(buf);
    if (rc != 1) {
        Sys_trace(0, "Tr [fil oi 0] %d\n", rc);
        return false;
    }
    if (buf == nullptr || len != h.num_index) {
        Sys_trace(0, "Tr [fil oi 0] %d\n", (int)len);
        return false;
    }
    *pspec = buf;
    *plen = len;
    return true;
}

// The host's results become an update of the results key: a merge at its master.
void prepare_merge(FILT_STATE* pfilt, STOR_OBJDSC* pdsc) {
    STOR_MGT_STATE* m = pfilt->pstormgt;
    Stor_set_obj_params(pdsc, 0, 0, 1, 0, nullptr, nullptr);
    Stor_set_obj_rem_params(m, pdsc, 0, 0, 0, 0, 0, "NULL");
    Stor_set_metadata(m, pdsc, nullptr);
    STOR_OBJHDR& h = *pdsc->phdr;
    h.obj_flags &= STOR_OBJFLAGS_NO_INDEX | STOR_OBJFLAGS_IL_KSTR;
    h.req_param = STOR_UPD_QRY_MERGE;
    h.req_type = FILT_UPDATE_OBJ;
    h.timeout = kResultsTimeout;
    h.part_hdr.lock_tkt.ulong_val = 0;
    h.part_hdr.value = 0;
}

// The request's query on this host's partitions; null (traced) when its spec cannot be had or the query
// fails.
STOR_OBJDSC* run_query(FILT_STATE* pfilt, FILT_REVENT* w, FILT_IDESCR* d) {
    const void* spec = nullptr;
    ULONG spec_len = 0;
    std::unique_ptr<void, void (*)(void*)> buf(nullptr, [](void* p) { Sys_free(p); });
    if (!query_spec(pfilt, w, d, &spec, &spec_len, &buf))
        return nullptr;
    STOR_OBJDSC* pdsc = nullptr;
    int rc = Stor_mgt_query(pfilt->pstormgt, &d->args.q, spec, spec_len, &pdsc);
    if (rc != 1) {
        Sys_trace(0, "Tr [fil-oi 1] %d\n", rc);
        return nullptr;
    }
    return pdsc;
}

void local_query(FILT_STATE* pfilt, FILT_REVENT* w, FILT_IDESCR* d) {
    Sys_trace(6, "Operation_invoker: perform local request\n");
    STOR_OBJDSC* pdsc = run_query(pfilt, w, d);
    if (pdsc == nullptr)
        return;
    SYS_ASSERT(pdsc != nullptr && pdsc->ref_count == 1);
    SYS_ASSERT(VESK_OBJKEY_IS_EQ(pdsc->phdr->key, d->args.q.results_key));
    prepare_merge(pfilt, pdsc);
    Stor_acquire_obj(pfilt->pstormgt, pdsc); // the partition layer's, given back when the merge is done
    STOR_OBJHDR& h = *pdsc->phdr;
    h.part_hdr.req_id = static_cast<uint32_t>(Filt_revent_arm(pfilt, w));
    Sys_trace(6, "Operation_invoker: start merge with pdsc %x phdr %x\n", (unsigned)(uintptr_t)pdsc,
              (unsigned)(uintptr_t)&h);
    int rc = pfilt->access_fn(pfilt->ppart, Stor_get_partno(&h.key), 0, 1, 0, w->cookie, &h.part_hdr,
                              pdsc->obj_len);
    SYS_ASSERT(rc == 1);
    FILT_REVENT_RESULT r{};
    Filt_revent_wait(pfilt, w, &r);
    if (r.ret_code < 1)
        Sys_trace(0, "Tr [fil-inv 1] %d \n", r.ret_code);
    Stor_release_obj(pfilt->pstormgt, pdsc);
}

// ---- operation 5: the partial results of a query at the master of its results key
// ------------------------------------------------------------------------------------------------

void await_merges(FILT_STATE* pfilt, FILT_IDESCR* d) {
    Sys_trace(6, "Operation_invoker: handle request to await query merge updates\n");
    const VESK_OBJKEY& k = d->args.q.results_key;
    const ULONG partno = ULONG(hdr_of(d).merge_op);
    if (partno >= STOR_DEF_NPART)
        return;
    bool done;
    {
        Sys_spin_guard g(&pfilt->slock);
        STOR_STATE* pstor = __atomic_load_n(&pfilt->stor_list[partno], __ATOMIC_ACQUIRE);
        int rc = pstor != nullptr ? Stor_all_query_merges_completed(pstor, &k) : 255;
        if (rc != 0 && rc != 1) {
            Sys_trace(0, "Tr [fil-inv 2] %d\n", rc);
            return;
        }
        done = rc == 1;
        if (!done) {
            SYS_ASSERT(!pfilt->query_opi_waiting);
            pfilt->query_opi_waiting = 1;
            pfilt->query_opi_qid = k.ext_obj_id.u32_comp[3];
        }
    }
    if (!done) {
        Sys_trace(6, "Operation_invoker: waiting for query merge updates\n");
        if (Event_wait(&pfilt->opinv_event, kMergeWaitMs) != 1) {
            Sys_trace(0, "Tr [fil-inv 3]\n");
            Sys_spin_guard g(&pfilt->slock);
            if (pfilt->query_opi_waiting) {
                pfilt->query_opi_waiting = 0;
                pfilt->query_opi_qid = 0;
                return;
            }
            SYS_ASSERT(Event_wait(&pfilt->opinv_event, 0) == 1);
        }
        Sys_spin_guard g(&pfilt->slock);
        SYS_ASSERT(!pfilt->query_opi_waiting);
    }
    signal_requester(pfilt, d->args.q.source, "Tr [fil-inv 0]");
}

// ---- operation 2: this host's share of an invocation
// ------------------------------------------------------------------------------------------------

// The application whose registered worker runs the invocation: the event application the request names
// (a reserved one for the store's own invocations), else the invoked one.
ULONG event_app_of(const VESK_INDEX_HDR& h) {
    return h.event_app_id != 0 ? h.event_app_id : h.app_id;
}

// Queues one evaluation event with its payload to a worker.
void queue_evaluation(FILT_STATE* pfilt, BLOCKQ* q, FILT_ADESCR* pad, FILT_EVINV* pev) {
    FILT_EDESCR* ped = Filt_alloc_edescr(pfilt);
    SYS_ASSERT(ped != nullptr);
    ped->key = pev->args.q.results_key;
    ped->partno = pev->lowest;
    ped->ev_code = STOR_EXP_INV_EVAL;
    ped->pad = pad;
    ped->pparams = pev;
    Blockq_enq(q, &ped->link);
}

// The event queues of the workers that take an invocation: every registered worker of the grid when the
// request names a grid (a worker index whose queue is missing is passed over), else the application's
// registered worker. Empty when none is registered.
std::vector<BLOCKQ*> target_queues(FILT_STATE* pfilt, FILT_EVINV* pev, ULONG app, FILT_ADESCR** ppad) {
    std::vector<BLOCKQ*> qs;
    const ULONG grid = pev->args.q.hdr.invgrid_id;
    *ppad = Filt_adescr_lookup(pfilt, grid != 0 ? grid : app, grid != 0 ? 1 : 0);
    FILT_ADESCR* pad = *ppad;
    if (pad == nullptr)
        return qs;
    Sys_trace(6, "pad for inv grid %d is %llx\n", int(grid), (unsigned long long)(uintptr_t)pad);
    const ULONG n = grid != 0 ? std::min<ULONG>(pad->nigw, FILT_MAX_IGW) : 1;
    for (ULONG i = 0; i < n; ++i) {
        if (pad->pblockq[i] == nullptr) {
            if (grid != 0)
                Sys_trace(0, "Warning missing IG worker %d for IG %u\n", int(i), unsigned(grid));
        } else if (!Filt_evq_takes_invocation(pad->pblockq[i])) {
            Sys_trace(
                0, "Warning: the worker of app id %d holds %u undelivered events; invocation not queued.\n",
                int(grid != 0 ? grid : app), unsigned(pad->pblockq[i]->q.count));
        } else {
            qs.push_back(pad->pblockq[i]);
        }
    }
    return qs;
}

// Hands this host's keys to the workers registered here as evaluation events; false when no worker is
// registered (nothing is queued and *pev stays the caller's). Several workers of a grid each get the same
// keys with a payload of their own, and each reports its own context (gathered in filt_invoke.cpp).
bool dispatch(FILT_STATE* pfilt, FILT_EVINV* pev, ULONG app) {
    Sys_spin_guard g(&pfilt->slock);
    FILT_ADESCR* pad = nullptr;
    const std::vector<BLOCKQ*> qs = target_queues(pfilt, pev, app, &pad);
    if (qs.empty())
        return false;
    const ULONG n = ULONG(qs.size());
    if (n > 1) {
        pev->nworkers = n;
        pev->holders = std::make_shared<std::atomic<ULONG>>(n);
        for (ULONG i = 1; i < n; ++i)
            queue_evaluation(pfilt, qs[i], pad, new FILT_EVINV(*pev));
    }
    queue_evaluation(pfilt, qs[0], pad, pev);
    return true;
}

// Whether the daemon's own client is still registering the worker of a store-owned application here (the
// last step of a join, which can take seconds while partitions move to the new member).
bool own_worker_pending(FILT_STATE* pfilt, ULONG app) {
    if (app != MGTI_APPID_SYSTEM_CLEAR && app != MGTI_APPID_TEST)
        return false;
    Sys_spin_guard g(&pfilt->slock);
    return pfilt->own_cli_opening != 0;
}

// Dispatches to the registered worker; a store test or clear that arrives while this host's own worker is
// still being registered waits for it, at most half the invocation's time limit, so that the requester
// still hears from this host in time. Counting the host's keys failed instead made a store clear right
// after a join leave objects behind.
bool dispatch_when_registered(FILT_STATE* pfilt, FILT_EVINV* pev, ULONG app) {
    if (dispatch(pfilt, pev, app))
        return true;
    const ULONG t = pev->args.q.hdr.timeout_s;
    const ULONG limit_ms = (t == 0 || t > FILT_MAX_INVOKE_WAIT_S ? FILT_MAX_INVOKE_WAIT_S : t) * 1000 / 2;
    bool traced = false;
    for (ULONG waited = 0; waited < limit_ms && own_worker_pending(pfilt, app); waited += kOwnWorkerPollMs) {
        if (!traced)
            Sys_trace(0, "Operation_invoker: waiting for the store's own worker of app id %d to register\n",
                      (int)app);
        traced = true;
        Thread_sleep(kOwnWorkerPollMs);
        if (dispatch(pfilt, pev, app))
            return true;
    }
    // The registration may have ended between the last try and the flag's clearing.
    return traced && dispatch(pfilt, pev, app);
}

// The invocation's parameter bytes, when they travel behind the request, go from the descriptor to the
// evaluation's payload (shared, unchanged, by the payloads of every worker that evaluates it here). false:
// this host does not hold them as the request names them (their copy could not be allocated): its keys
// cannot be evaluated as asked, and count as failed rather than run without their parameters.
bool take_params(FILT_IDESCR* d, FILT_EVINV* pev) {
    const VESK_INDEX_HDR& h = hdr_of(d);
    if (h.immediate_params != VESKLIB_PARAMS_KEY_IS_POINTER)
        return true;
    const ULONG want = Filt_inv_params_len_of(h);
    if (d->data_len != want || (want != 0 && d->pdata == nullptr)) {
        Sys_trace(0, "Tr [fil-inv 5] %u %u\n", (unsigned)want, (unsigned)d->data_len);
        return false;
    }
    if (want == 0)
        return true;
    pev->params = std::shared_ptr<const UCHAR>(static_cast<const UCHAR*>(d->pdata),
                                               [](const UCHAR* p) { Sys_free(const_cast<UCHAR*>(p)); });
    pev->params_len = want;
    d->pdata = nullptr;
    d->data_len = 0;
    return true;
}

// This host's place in the host tree of the request's map, as it searches (lowest: its lowest partition
// then). When it does not hold, a node of that tree may wait for good for a host whose lowest partition
// changed since the request (this one or another), never sending its subtree on, and the requester would
// wait out its time limit: the root is marked astray instead, and the requester runs the invocation again
// on the current map at once. The argument record between hosts has no room to name the hosts of the tree,
// so no host can tell which node waits for it.
void mark_if_astray(FILT_STATE* pfilt, FILT_REVENT* w, const FILT_IDESCR* d, ULONG lowest) {
    ULONG cur[STOR_DEF_NPART / 32];
    const bool have = pfilt->ppart != nullptr && Part_get_host_part_map(Filt_part_state(pfilt), cur) == 1;
    if (Filt_inv_place_holds(d->args.host_map, lowest, have ? cur : nullptr))
        return;
    Sys_trace(0, "Tr [fil-inv 6] %u %d\n", (unsigned)lowest, have ? 1 : 0);
    STOR_INVCON_REC mark;
    Filt_inv_astray_context(d->args, pfilt->host_id, &mark);
    const int rc = Filt_send_invcon(pfilt, w, mark);
    if (rc < 1)
        Sys_trace(0, "Tr [fil-inv 7] %d\n", rc);
}

void local_invocation(FILT_STATE* pfilt, FILT_REVENT* w, FILT_IDESCR* d) {
    Sys_trace(6, "Operation_invoker: perform method invoke request\n");
    STOR_OBJDSC* pdsc = run_query(pfilt, w, d);
    if (pdsc == nullptr)
        return;
    const ULONG lowest = Part_get_local_lowest_partno(Filt_part_state(pfilt));
    mark_if_astray(pfilt, w, d, lowest);
    if (lowest >= STOR_DEF_NPART) {
        Stor_free_query_results(pfilt->pstormgt, pdsc); // nothing mastered here: nothing to answer for
        return;
    }
    auto* pev = new FILT_EVINV{pdsc, d->args, lowest};
    STOR_QRYHDR q;
    SYS_ASSERT(Stor_qry_get_hdr(pdsc, &q) && q.code == STOR_QRYHDR_CODE);
    const VESK_INDEX_HDR& h = hdr_of(d);
    const bool inv_once = h.app_id == MGTI_APPID_INVOKE_ONCE;
    Sys_trace(6, "Operation_invoker: start pmi with %d keys; lowest partno %d\n", (int)q.num_keys,
              (int)lowest);
    const ULONG app = event_app_of(h);
    const bool params_ok = take_params(d, pev);
    if (params_ok && (q.num_keys > 0 || inv_once) && dispatch_when_registered(pfilt, pev, app))
        return;
    // No keys here, or no worker: this host's context goes to the results key at once. Keys that no worker
    // can evaluate count as failed, so that the requester learns it now rather than at its time limit.
    STOR_INVCON_REC ic;
    Filt_inv_context(pfilt, *pev, &ic);
    if (!params_ok) {
        ic.num_failed = ic.num_keys;
    } else if (q.num_keys > 0 || inv_once) {
        Sys_trace(0, "Warning: app id %d not registered for method invocation; invocation aborted.\n",
                  (int)app);
        ic.num_failed = ic.num_keys;
    }
    Filt_free_evinv(pfilt, pev);
    Sys_trace(6, "Obj_inv: invoke needs invcon object for null invocation; partno %d\n", (int)lowest);
    int rc = Filt_send_invcon(pfilt, w, ic);
    if (rc < 1)
        Sys_trace(0, "Tr [fil-inv 4] %d\n", rc);
}

// ---- operation 6: a complete node of an invocation's host tree
// ------------------------------------------------------------------------------------------------

struct NodeTarget {
    ULONG index;  // the predecessor's host index
    ULONG mask;   // the node's bit among the predecessor's successors
    ULONG partno; // the predecessor's lowest partition: where its per-host key lives
};

// Has the predecessor that the request's map names (t) stop waiting for the context that goes straight to
// the root instead: it expects this node among its successors and would otherwise never send its own
// subtree on, leaving the invocation to its time limit. Queued to the operation invoker, which sends it.
void release_predecessor(FILT_STATE* pfilt, const STOR_INVCON_REC& ic, const NodeTarget& t) {
    STOR_INVCON_REC rel;
    if (!Filt_inv_release_context(ic, t.index, t.mask, t.partno, &rel))
        return;
    STOR_INVOKE_ARGS a;
    std::memset(&a, 0, sizeof a);
    a.q.results_key = rel.results_key;
    a.q.hdr.reserved = FILT_OP_RELEASE_PRED;
    FILT_IDESCR* d = Filt_alloc_idescr(pfilt, &a, &rel, sizeof rel);
    Blockq_enq(&pfilt->opinv_blockq, &d->link);
}

// The node's predecessor in the tree of the request's map; the root directly (its bit 0) when the map is no
// longer the store's (hosts left or joined, partitions moved): the tree's nodes may then be gone. The
// predecessor the map names is then released from waiting for this node.
NodeTarget predecessor(FILT_STATE* pfilt, const STOR_INVCON_REC& ic) {
    NodeTarget t{Part_get_pred_host_index(ic.host_index), Part_get_pred_host_mask(ic.host_index), 0};
    t.partno = Part_get_map_partno(ic.host_map, t.index);
    ULONG cur[32];
    bool same = false;
    if (pfilt->ppart != nullptr) {
        if (Part_get_host_part_map(Filt_part_state(pfilt), cur) == 1)
            same = std::memcmp(cur, ic.host_map, sizeof cur) == 0;
        else
            Sys_trace(0, "Tr [fil-sinv 7]\n");
    }
    if (!same || t.partno >= STOR_DEF_NPART) {
        Sys_trace(0, "Tr [fil-sinv 8]\n");
        release_predecessor(pfilt, ic, t);
        t = NodeTarget{0, 0, 0};
    }
    return t;
}

void send_release(FILT_STATE* pfilt, FILT_REVENT* w, FILT_IDESCR* d) {
    STOR_INVCON_REC rel;
    if (d->pdata == nullptr || d->data_len != sizeof rel)
        return;
    std::memcpy(&rel, d->pdata, sizeof rel);
    const int rc = Filt_send_invcon(pfilt, w, rel);
    if (rc < 1)
        Sys_trace(0, "Tr [fil-sinv 17] %d\n", rc);
}

// Queues a merge event to the worker registered here for the invocation's application (or the grid's
// first). false: no worker here.
bool queue_merge_event(FILT_STATE* pfilt, const STOR_INVCON_REC& out, ULONG partno) {
    const ULONG grid = out.req_hdr.invgrid_id;
    Sys_spin_guard g(&pfilt->slock);
    FILT_ADESCR* pad =
        Filt_adescr_lookup(pfilt, grid != 0 ? grid : event_app_of(out.req_hdr), grid != 0 ? 1 : 0);
    if (pad == nullptr)
        return false;
    const ULONG n = grid != 0 ? std::min<ULONG>(pad->nigw, FILT_MAX_IGW) : 1;
    BLOCKQ* q = nullptr;
    for (ULONG i = 0; i < n && q == nullptr; ++i)
        q = pad->pblockq[i];
    if (q == nullptr || !Filt_evq_takes_invocation(q))
        return false;
    FILT_EDESCR* ped = Filt_alloc_edescr(pfilt);
    SYS_ASSERT(ped != nullptr);
    ped->key = out.req_hdr.params_key;
    ped->partno = partno;
    ped->ev_code = STOR_EXP_INV_MERGE;
    ped->pad = pad;
    ped->pparams = new STOR_INVCON_REC(out);
    Blockq_enq(q, &ped->link);
    return true;
}

// Removes a node's partial result and context (the node's own per-host key and its context key).
void remove_node(FILT_STATE* pfilt, FILT_REVENT* w, const VESK_OBJKEY& pk) {
    const VESK_OBJKEY ck = Stor_inv_context_key(pk);
    for (const VESK_OBJKEY* k : {&pk, &ck}) {
        int rc = Filt_remove_by_key(pfilt, 0, w, k);
        if (rc < 0 && rc != STOR_ERR_NO_OBJ)
            Sys_trace(0, "Tr [fil-sinv 16] %d\n", rc);
    }
}

// Sends a node's merged context on to its predecessor; then its partial result and context go. They go also
// when the context cannot be sent: the invocation then fails at its time limit, and what it merged here can
// no longer reach the results.
void forward_context(FILT_STATE* pfilt, FILT_REVENT* w, const STOR_INVCON_REC& out) {
    int rc = Filt_send_invcon(pfilt, w, out);
    if (rc < 1)
        Sys_trace(0, "Tr [fil-sinv 10] %d\n", rc);
    if (Filt_inv_is_merge(out))
        remove_node(pfilt, w, out.req_hdr.params_key);
}

void node_merge(FILT_STATE* pfilt, FILT_REVENT* w, FILT_IDESCR* d) {
    const VESK_OBJKEY pk = d->args.q.results_key;
    const VESK_OBJKEY ck = Stor_inv_context_key(pk);
    void* buf = nullptr;
    ULONG len = 0;
    int rc = Filt_read_sync(pfilt, 0, &buf, &len, w, &ck);
    STOR_INVCON_REC ic;
    const bool read = rc == 1 && buf != nullptr && len == sizeof ic;
    if (read)
        std::memcpy(&ic, buf, sizeof ic);
    if (buf != nullptr)
        Sys_free(buf);
    if (!read || ic.code != STOR_INVCON_REC_CODE || ic.host_index == 0 || ic.host_index >= MGTI_MAX_NHOSTS ||
        !VESK_OBJKEY_IS_EQ(ic.results_key, pk)) {
        // The node cannot go on: the invocation fails at its time limit. What the node gathered goes now
        // rather than wait for the requester's clean-up, which misses it when the node's partition has no
        // master at that moment.
        Sys_trace(0, "Tr [fil-sinv 14] %d %u\n", rc, (unsigned)len);
        if (pk.app_id == MGTI_APPID_INVOKE && pk.ext_obj_id.u32_comp[1] != 0)
            remove_node(pfilt, w, pk);
        return;
    }
    const NodeTarget t = predecessor(pfilt, ic);
    STOR_INVCON_REC out = ic;
    out.host_index = t.index;
    out.merge_mask = 0;
    out.merged_mask = t.mask;
    out.is_local = 0;
    // A context refused here for partitions already in spoils the whole invocation: the root must learn it.
    out.node_flags = STOR_INVCON_NODE_MERGE | (ic.node_flags & STOR_INVCON_NODE_CONFLICT);
    out.results_key = Filt_inv_host_key(pk, t.partno);
    out.req_hdr.params_key = pk; // the node's partial result
    Sys_trace(6, "Operation_invoker: node %d merges into %d at partno %d; null %d\n", (int)ic.host_index,
              (int)t.index, (int)t.partno, (int)ic.null_results);
    if (ic.null_results) {
        // No partial result to merge: the context goes on by itself.
        forward_context(pfilt, w, out);
        return;
    }
    out.held_keys = out.num_keys;
    out.num_keys = 0;
    if (!queue_merge_event(pfilt, out, Stor_get_partno(&pk))) {
        Sys_trace(0, "Warning: app id %d not registered for method invocation; invocation aborted.\n",
                  (int)event_app_of(out.req_hdr));
        Filt_inv_merge_lost(pfilt, w, out);
    }
}

void run(FILT_STATE* pfilt, FILT_REVENT* w, FILT_IDESCR* d) {
    switch (hdr_of(d).reserved) {
    case VESKLIB_INDEX_OP_QUERY:
    case VESKLIB_INDEX_OP_COUNT:
        local_query(pfilt, w, d);
        break;
    case FILT_OP_AWAIT_MERGES:
        await_merges(pfilt, d);
        break;
    case VESKLIB_INDEX_OP_INVOKE:
        local_invocation(pfilt, w, d);
        break;
    case FILT_OP_NODE_MERGE:
        node_merge(pfilt, w, d);
        break;
    case FILT_OP_RELEASE_PRED:
        send_release(pfilt, w, d);
        break;
    default:
        Sys_trace(0, "Tr [fil-oi 3] %u\n", (unsigned)hdr_of(d).reserved);
        break;
    }
}

} // namespace

void Filt_inv_merged_away(FILT_STATE* pfilt, FILT_REVENT* w, const STOR_INVCON_REC& ic) {
    if (Filt_inv_is_merge(ic))
        remove_node(pfilt, w, ic.req_hdr.params_key);
}

void Filt_inv_merge_lost(FILT_STATE* pfilt, FILT_REVENT* w, STOR_INVCON_REC ic) {
    ic.num_failed += ic.num_successful;
    ic.num_successful = 0;
    if (ic.node_flags & STOR_INVCON_NODE_MERGE && ic.num_keys == 0)
        ic.num_keys = ic.held_keys;
    forward_context(pfilt, w, ic);
}

void Filt_inv_node_done(FILT_STATE* pfilt, const VESK_OBJKEY& node_key) {
    check_state(pfilt);
    if (VESK_OBJKEY_IS_NULL(node_key) || node_key.app_id != MGTI_APPID_INVOKE)
        return;
    STOR_INVOKE_ARGS a;
    std::memset(&a, 0, sizeof a);
    a.q.results_key = node_key;
    a.q.hdr.reserved = FILT_OP_NODE_MERGE;
    FILT_IDESCR* d = Filt_alloc_idescr(pfilt, &a, nullptr, 0);
    Blockq_enq(&pfilt->opinv_blockq, &d->link);
}

VESK_OBJKEY Filt_inv_exceptions_key(const VESK_OBJKEY& results_key) {
    VESK_OBJKEY k = results_key;
    k.obj_id.u32_comp[0] = FILT_OBJID_INV_EXCEPTIONS;
    return k;
}

void Filt_inv_context(FILT_STATE* pfilt, const FILT_EVINV& ev, STOR_INVCON_REC* pic) {
    STOR_INVCON_REC& ic = *pic;
    std::memset(&ic, 0, sizeof ic);
    const STOR_QRY_ARGS& a = ev.args.q;
    STOR_QRYHDR q;
    SYS_ASSERT(Stor_qry_get_hdr(ev.pdsc, &q));
    const bool inv_once = a.hdr.app_id == MGTI_APPID_INVOKE_ONCE;
    ic.code = STOR_INVCON_REC_CODE;
    ic.num_keys = inv_once ? 1 : q.num_keys;
    ic.is_local = 1;
    ic.src_host = a.source.host_id;
    ic.src_param = a.source.param;
    ic.src_inst = a.source.inst;
    // This host's node of the host tree: its results and context under its per-host key, its successors
    // expected there. A host that the request's map does not place (the partitions moved since) goes
    // straight to the root.
    std::memcpy(ic.host_map, ev.args.host_map, sizeof ic.host_map);
    ic.exceptions_key = Filt_inv_exceptions_key(a.results_key);
    ic.req_hdr = a.hdr;
    ic.req_hdr.reserved3 = ev.nworkers > 1 ? ev.nworkers : 0;
    ic.host_id = pfilt->host_id;
    ic.host_index = Part_get_map_host_index(ev.args.host_map, ev.lowest);
    const ULONG nhosts = Part_get_map_nhosts(ev.args.host_map);
    if (ic.host_index < nhosts) {
        ic.merge_mask = Part_get_succ_host_mask(ic.host_index, nhosts);
        ic.results_key = Filt_inv_host_key(a.results_key, ev.lowest);
        if (ic.host_index != 0 && ic.merge_mask == 0) {
            NodeTarget t{};
            if (ev.route != nullptr) {
                FILT_INV_ROUTE& r = *ev.route;
                std::call_once(r.once, [&] {
                    const NodeTarget first = predecessor(pfilt, ic);
                    r.index = first.index;
                    r.mask = first.mask;
                    r.partno = first.partno;
                });
                t = NodeTarget{r.index, r.mask, r.partno};
            } else {
                t = predecessor(pfilt, ic);
            }
            ic.node_flags = STOR_INVCON_NODE_LEAF;
            ic.host_index = t.index;
            ic.merged_mask = t.mask;
            ic.results_key = Filt_inv_host_key(a.results_key, t.partno);
        }
    } else {
        ic.host_index = 0;
        ic.results_key = a.results_key;
    }
    // The partitions this host answers for: those it searched, or (an invoke-once, which searches nothing)
    // those it masters.
    if (inv_once) {
        for (ULONG p = 0; p < STOR_DEF_NPART; ++p)
            if (__atomic_load_n(&pfilt->part_master[p], __ATOMIC_ACQUIRE))
                ic.part_done_mask[p / 32] |= 1u << (p % 32);
    } else {
        std::memcpy(ic.part_done_mask, q.part_map, sizeof ic.part_done_mask);
    }
}

int Filt_send_invcon(FILT_STATE* pfilt, FILT_REVENT* w, const STOR_INVCON_REC& ic_in) {
    STOR_MGT_STATE* m = pfilt->pstormgt;
    STOR_INVCON_REC ic = ic_in;
    // A leaf's context is a successor's at its predecessor (its own flag told the worker to report its
    // counts).
    if (ic.node_flags & STOR_INVCON_NODE_LEAF)
        ic.is_local = 0;
    // The context lives as long as the invocation may run, and a minute more.
    ULONG secs = ic.req_hdr.timeout_s == 0 || ic.req_hdr.timeout_s > FILT_MAX_INVOKE_WAIT_S
                     ? FILT_MAX_INVOKE_WAIT_S
                     : ic.req_hdr.timeout_s;
    const ULONG minutes = (secs + 60 + 59) / 60;
    // Into the invocation's context object, beside its results object.
    const VESK_OBJKEY ck = Stor_inv_context_key(ic.results_key);
    STOR_OBJDSC* d = Filt_alloc_reqobj(pfilt, STOR_INVCON_LEN, 0, 0, 0, minutes, &ck, 1);
    if (d == nullptr) {
        Sys_trace(0, "Tr [fil-inv 0]\n");
        return STOR_ERR_LOW_MEM;
    }
    STOR_OBJHDR& h = *d->phdr;
    std::memcpy(reinterpret_cast<UCHAR*>(&h) + Stor_hdr_len(&h), &ic, sizeof ic);
    Stor_set_obj_params(d, 0, 0, 1, 0, nullptr, nullptr);
    Stor_set_obj_rem_params(m, d, 0, 0, 0, 0, 0, "NULL");
    Stor_set_metadata(m, d, nullptr);
    h.obj_flags &= STOR_OBJFLAGS_NO_INDEX | STOR_OBJFLAGS_IL_KSTR;
    h.req_param = STOR_UPD_INV_RESULTS;
    h.req_type = FILT_UPDATE_OBJ;
    h.timeout = minutes;
    h.part_hdr.lock_tkt.ulong_val = 0;
    h.part_hdr.value = 0;
    Stor_acquire_obj(m, d); // the partition layer's, given back when the update is done
    h.part_hdr.req_id = static_cast<uint32_t>(Filt_revent_arm(pfilt, w));
    int rc = pfilt->access_fn(pfilt->ppart, Stor_get_partno(&ic.results_key), 0, 1, 0, w->cookie, &h.part_hdr,
                              d->obj_len);
    if (rc != 1) {
        FILT_REVENT_RESULT r{};
        Filt_revent_disarm(pfilt, w, &r);
        Stor_release_obj(m, d);
        return rc < 0 ? rc : STOR_ERR_BAD_REQ;
    }
    FILT_REVENT_RESULT r{};
    Filt_revent_wait(pfilt, w, &r);
    if (r.pdsc != nullptr) {
        if (r.pstor != nullptr)
            Stor_release_store_obj(r.pstor, r.pdsc);
        else
            Stor_release_obj(m, r.pdsc);
    }
    return r.ret_code;
}

bool Filt_evq_takes_invocation(const BLOCKQ* q) {
    // The bound is for the queues client processes poll; this process's own queues (the server invocation
    // grid's) are drained by its own threads.
    return q->id != FILT_CONN_BLOCKQ_ID ||
           __atomic_load_n(&q->q.count, __ATOMIC_RELAXED) < FILT_MAX_QUEUED_INV_EVENTS;
}

void Filt_free_evinv(FILT_STATE* pfilt, FILT_EVINV* pev) {
    if (pev == nullptr)
        return;
    // The results object goes with the last of the payloads that share it.
    const bool last = pev->holders == nullptr || pev->holders->fetch_sub(1) == 1;
    if (last && pev->pdsc != nullptr)
        Stor_free_query_results(pfilt->pstormgt, pev->pdsc);
    delete pev;
}

FILT_IDESCR* Filt_alloc_idescr(FILT_STATE* pfilt, const void* pargs, const void* data, ULONG len) {
    check_state(pfilt);
    SYS_ASSERT(pargs != nullptr);
    FILT_IDESCR* d = take_idescr(pfilt);
    std::memcpy(&d->args, pargs, sizeof d->args);
    d->pdata = nullptr;
    d->data_len = 0;
    if (len > 0 && data != nullptr) {
        d->pdata = Sys_malloc(len, FILT_ORIGIN_INV_PARAMS);
        if (d->pdata == nullptr) {
            Sys_trace(0, "[fil-fgi 0]\n");
        } else {
            std::memcpy(d->pdata, data, len);
            d->data_len = len;
        }
    }
    return d;
}

void Filt_free_idescr(FILT_STATE* pfilt, FILT_IDESCR* d) {
    check_state(pfilt);
    SYS_ASSERT(d != nullptr && d->code == FILT_IDESCR_CODE);
    if (d->pdata != nullptr)
        Sys_free(d->pdata);
    d->pdata = nullptr;
    d->data_len = 0;
    Sys_spin_guard g(&pfilt->slock);
    SYS_ASSERT(pfilt->nidescr > 0);
    pfilt->nidescr--;
    Queue_enq(&pfilt->idescr_freeq, &d->link);
}

void Filt_invoke_request(FILT_STATE* pfilt, const void* pargs, const void* data, ULONG len) {
    check_state(pfilt);
    SYS_ASSERT(pargs != nullptr);
    STOR_INVOKE_ARGS a;
    std::memcpy(&a, pargs, sizeof a);
    Sys_trace(6, "Filt_invoke_request: start for req from host %s\n", Sys_ipstr(a.q.source.host_id));
    {
        Sys_spin_guard g(&pfilt->slock);
        // A host that does not serve clients leaves its partitions to others; one that a join is opening to
        // clients already masters partitions and answers an invocation for them.
        const bool opening = pfilt->own_cli_opening && a.q.hdr.reserved == VESKLIB_INDEX_OP_INVOKE;
        if ((!pfilt->accepting && !opening) || !pfilt->opinv_started)
            return;
    }
    // The arguments come from another host: a results key that names nothing is no request.
    if (VESK_OBJKEY_IS_NULL(a.q.results_key)) {
        Sys_trace(0, "Tr [fil-fir 0]\n");
        return;
    }
    FILT_IDESCR* d = Filt_alloc_idescr(pfilt, &a, data, len);
    Blockq_enq(&pfilt->opinv_blockq, &d->link);
}

void Filt_await_merges(FILT_STATE* pfilt, STOR_STATE* pstor, const STOR_QRY_SOURCE& source,
                       const VESK_OBJKEY& results_key) {
    check_state(pfilt);
    Sys_trace(6, "Filt_stor_evt_cb: large merge done from h %s  param %d inst %llx\n",
              Sys_ipstr(source.host_id), (int)source.param, (unsigned long long)source.inst);
    STOR_INVOKE_ARGS a;
    std::memset(&a, 0, sizeof a);
    a.q.results_key = results_key;
    a.q.source = source;
    a.q.hdr.reserved = FILT_OP_AWAIT_MERGES;
    // The store that raised it, by its partition: the store record itself never leaves this host either.
    a.q.hdr.merge_op = pstor->store_id;
    FILT_IDESCR* d = Filt_alloc_idescr(pfilt, &a, nullptr, 0);
    Blockq_enq(&pfilt->opinv_blockq, &d->link);
}

void Filt_query_result_done(FILT_STATE* pfilt, STOR_STATE* pstor, const VESK_OBJKEY& key) {
    check_state(pfilt);
    Sys_spin_guard g(&pfilt->slock);
    if (Stor_update_query_results_count(pstor, &key) != 1 || !pfilt->query_opi_waiting ||
        pfilt->query_opi_qid != key.ext_obj_id.u32_comp[3])
        return;
    pfilt->query_opi_waiting = 0;
    pfilt->query_opi_qid = 0;
    SYS_ASSERT(Event_signal(&pfilt->opinv_event) == 1);
}

void* Operation_invoker(void* arg) {
    auto* pfilt = static_cast<FILT_STATE*>(arg);
    check_state(pfilt);
    Thread_datap3_set(kOpinvRole);
    Filt_progress site(kSiteOpinv);
    FILT_REVENT w{};
    Filt_revent_init(pfilt, &w);
    for (;;) {
        LINK* l = Blockq_deq(&pfilt->opinv_blockq, SYS_WAIT_FOREVER);
        SYS_ASSERT(l != nullptr);
        auto* d = reinterpret_cast<FILT_IDESCR*>(l);
        SYS_ASSERT(d->code == FILT_IDESCR_CODE);
        run(pfilt, &w, d);
        Filt_free_idescr(pfilt, d);
    }
    return nullptr;
}

void Filt_set_own_client_opening(FILT_STATE* pfilt, bool opening) {
    check_state(pfilt);
    Sys_spin_guard g(&pfilt->slock);
    pfilt->own_cli_opening = opening ? 1 : 0;
}

void Filt_opinv_start(FILT_STATE* pfilt) {
    check_state(pfilt);
    Blockq_init(&pfilt->opinv_blockq, kIdescrQueueId);
    Queue_init(&pfilt->idescr_freeq, kIdescrQueueId);
    Event_init(&pfilt->opinv_event);
    pfilt->thrd_opinv = Thread_fork(Operation_invoker, pfilt);
    SYS_ASSERT_TEXT(pfilt->thrd_opinv != THREADID{}, "pfilt->thrd_opinv != NULLTHREADID");
    Sys_spin_guard g(&pfilt->slock);
    pfilt->opinv_started = 1;
}

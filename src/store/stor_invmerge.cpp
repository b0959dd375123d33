// stor_invmerge: the store's share of gathering an invocation's results. Every host that took part sends
// its invocation context as an update (request flag 0x8) of the invocation's context object, which sits
// beside the results object in the same partition (Stor_inv_context_key). The first arrival is stored as it
// is; each later one is folded into the stored record (counts added, the partitions it covers recorded) and
// the folded record replaces the object. The invocation is complete when every partition is covered, and only
// then, and with no partition answered twice: a context that merely comes from as many hosts as the map
// names, with partitions missing (one moved meanwhile), leaves it incomplete. The requester is then signalled
// (STOR_EVT 9) by the update's caller. The requester also reads the record while it waits: an invocation
// that every host has answered without covering every partition once is lost (Stor_inv_assess), and it is
// run again under a new results key. A successor that sends its context straight to the root (the host map
// had changed when it looked) releases its predecessor instead: a context that only sets its bit in the
// node's merged mask, so that the node does not wait for it. A host whose place in the tree no longer held as
// it searched marks the root astray: a context that only sets that flag there, which ends the invocation as
// lost and signals the requester at once.
//
// The record is the object's data, not something held beside a stored object in memory: replicas fold the
// same updates in the same order, and a replica built by a state transfer while the invocation runs (or the
// partition's next master) receives the contexts merged so far with the object.
#include <algorithm>
#include <cstring>

#include "store/stor_int.h"

namespace {

bool read_rec(STOR_OBJDSC* pdsc, STOR_INVCON_REC* prec) {
    if (stor_obj_data_len(pdsc) < STOR_INVCON_LEN)
        return false;
    stor_obj_read(pdsc, Stor_hdr_len(pdsc->phdr), prec, STOR_INVCON_LEN);
    return prec->code == STOR_INVCON_REC_CODE;
}

void add_hosts(STOR_INVCON_REC* r, const STOR_INVCON_REC& in) {
    r->nhosts = uint8_t(std::min<ULONG>(255, ULONG(r->nhosts) + Stor_inv_hosts(in)));
}

// Folds an arriving context into the merged one. false: it covers a partition already in (a host's context
// twice, or a partition that two hosts evaluated), which would count keys twice: nothing of it is folded,
// but it counts as answered and marks the merged context as one that can never complete.
bool fold(STOR_INVCON_REC* r, const STOR_INVCON_REC& in) {
    if (in.node_flags & (STOR_INVCON_NODE_RELEASE | STOR_INVCON_NODE_ASTRAY)) {
        r->merged_mask |= in.merged_mask;
        r->node_flags |= in.node_flags & STOR_INVCON_NODE_ASTRAY;
        return true;
    }
    r->node_flags |= in.node_flags & STOR_INVCON_NODE_CONFLICT;
    for (ULONG w = 0; w < 32; ++w)
        if (r->part_done_mask[w] & in.part_done_mask[w]) {
            Sys_trace(0, "Tr [sto-mmi 2] %u %x %x\n", (unsigned)w, r->part_done_mask[w],
                      in.part_done_mask[w]);
            r->node_flags |= STOR_INVCON_NODE_CONFLICT;
            add_hosts(r, in);
            return false;
        }
    r->is_local |= in.is_local;
    r->merge_mask |= in.merge_mask;
    r->merged_mask |= in.merged_mask;
    add_hosts(r, in);
    for (ULONG w = 0; w < 32; ++w)
        r->part_done_mask[w] |= in.part_done_mask[w];
    r->num_keys += in.num_keys;
    r->num_successful += in.num_successful;
    r->num_failed += in.num_failed;
    return true;
}

// Whether the invocation's results object holds no result data (absent, or stored empty).
bool no_result_data(STOR_STATE* pstor, const VESK_OBJKEY& results_key) {
    STOR_OBJDSC* res = Stor_find_obj(pstor, &results_key);
    return res == nullptr || stor_obj_data_len(res) == 0;
}

// Stores the merged record as the context object: created with the first arrival, replacing the stored one
// after that. 1 or the store's refusal.
int store_record(STOR_UPDREQ& u, const STOR_INVCON_REC& rec) {
    STOR_OBJHDR* rh = u.req->phdr;
    STOR_OBJDSC* e =
        Stor_alloc_obj(u.m, rh->timeout, &rec, STOR_INVCON_LEN, 0, STOR_INDEX_BLOCK_LEN, &rh->key, 0, 1);
    if (e == nullptr) {
        Sys_trace(0, "Tr [sto-uo 1]\n");
        return STOR_ERR_LOW_MEM;
    }
    if (!(e->phdr->obj_flags & STOR_OBJFLAGS_NO_INDEX)) {
        // An index block that sets no index (each entry naming its own index, as a valid block does).
        auto* specs = reinterpret_cast<STOR_OLD_OBJHDR*>(e->phdr)->index_spec;
        std::memset(specs, 0, STOR_INDEX_BLOCK_LEN);
        for (ULONG i = 0; i < VESKLIB_DEF_MAX_INDEX; ++i)
            specs[i].index = USHORT(i);
    }
    Stor_set_obj_params(e, 0, 0, 1, 0, nullptr, nullptr);
    e->phdr->timeout = rh->timeout;
    STOR_UPDREQ n = u;
    n.req = e;
    n.flags = 0;
    int rc = u.old == nullptr ? stor_upd_store_new(n, true) : stor_update_replace(n);
    if (rc != STOR_RET_OBJ_CREATED && rc != STOR_RET_OBJ_UPDATED) {
        Stor_free_obj(u.m, e);
        return rc;
    }
    return 1; // the store's reference is the block's only one
}

} // namespace

int Stor_mgt_merge_inv(STOR_STATE* pstor, STOR_OBJDSC* pdsc_res, STOR_OBJDSC* pdsc_inv, UCHAR* plast_done,
                       STOR_MERGE_INFO* pinfo) {
    STOR_CHECK_STORE(pstor);
    *plast_done = 0;
    STOR_INVCON_REC in;
    if (!read_rec(pdsc_inv, &in)) {
        Sys_trace(0, "Tr [sto-mmi 1] %x\n", pdsc_inv->phdr->key.app_id);
        return STOR_ERR_BAD_REQ;
    }
    STOR_INVCON_REC r;
    // Folded in place: only into a context of its own block that nothing else shares.
    if (!pdsc_res->is_alloc || !read_rec(pdsc_res, &r))
        return STOR_ERR_BAD_REQ;
    Sys_trace(6, "Stor_mgt_merge_inv: merge in pdsc_res %x pdsc_inv %x\n", (unsigned)(uintptr_t)pdsc_res,
              (unsigned)(uintptr_t)pdsc_inv);
    if (!fold(&r, in))
        return STOR_ERR_BAD_REQ;
    stor_obj_write(pdsc_res, Stor_hdr_len(pdsc_res->phdr), &r, STOR_INVCON_LEN);
    if (r.host_index != 0 || !Stor_inv_complete(r))
        return 1;
    *plast_done = 1;
    *pinfo = STOR_MERGE_INFO{r.src_host, r.src_param, r.src_inst};
    return 1;
}

bool Stor_inv_get_rec(STOR_OBJDSC* pdsc_invcon, STOR_INVCON_REC* prec) {
    return pdsc_invcon != nullptr && read_rec(pdsc_invcon, prec);
}

bool Stor_mgt_invoke_is_done(STOR_OBJDSC* pdsc_invcon, STOR_MERGE_INFO* pinfo) {
    STOR_INVCON_REC r;
    if (!read_rec(pdsc_invcon, &r))
        return false;
    const bool done = r.host_index == 0 && Stor_inv_complete(r);
    if (done && pinfo != nullptr)
        *pinfo = STOR_MERGE_INFO{r.src_host, r.src_param, r.src_inst};
    Sys_trace(6, "Stor_mgt_invoke_is_done: done %d from h %s  param %d inst %llx\n", (int)done,
              Sys_ipstr(r.src_host), (int)r.src_param, (unsigned long long)r.src_inst);
    return done;
}

int stor_inv_update(STOR_UPDREQ& u) {
    STOR_OBJHDR* rh = u.req->phdr;
    if (u.flags & STOR_UPD_INVCON_RELEASE) {
        if (u.old == nullptr)
            return STOR_ERR_NO_OBJ;
        if (STOR_OBJDSC* ic = u.old->xt->pdsc_invcon) {
            Sys_trace(6, "Stor_update_obj: remove invcon; pold %x release invcon pdsc %x with ref ct %d\n",
                      (unsigned)(uintptr_t)u.old, (unsigned)(uintptr_t)ic, (int)ic->ref_count);
            stor_xt_clear(u.old, &STOR_OBJDSC_XT::pdsc_invcon);
            Stor_release_obj(u.m, ic);
        }
        stor_updq_to_tail(u.pstor, u.old, u.update_id);
        stor_restart_sliding(u.m, u.old);
        return 1;
    }
    if (rh->key.app_id != MGTI_APPID_INVOKE || rh->key.obj_id.u32_comp[0] != STOR_OBJID_INV_CONTEXT)
        return STOR_ERR_BAD_REQ;
    STOR_INVCON_REC in;
    if (!read_rec(u.req, &in)) {
        Sys_trace(0, "Tr [sto-mmi 1] %x\n", rh->key.app_id);
        return STOR_ERR_BAD_REQ;
    }
    Sys_trace(6, "Stor_update: handle invocation completion; pdsc %x tout %d\n", (unsigned)(uintptr_t)u.old,
              (int)rh->timeout);
    STOR_INVCON_REC r;
    bool was_astray = false;
    if (u.old == nullptr) {
        if (!u.create_obj)
            return STOR_ERR_NO_OBJ;
        Sys_trace(6, "Stor_mgt_merge_inv: add new\n");
        r = in;
        // A successor's release or a host's astray mark that comes first makes the record without answering
        // for anyone.
        const bool mark = in.node_flags & (STOR_INVCON_NODE_RELEASE | STOR_INVCON_NODE_ASTRAY);
        r.node_flags &= uint8_t(~STOR_INVCON_NODE_RELEASE);
        r.nhosts = mark ? 0 : uint8_t(Stor_inv_hosts(in));
    } else {
        Sys_trace(6, "Stor_mgt_merge_inv: merge in\n");
        if (!read_rec(u.old, &r))
            return STOR_ERR_BAD_REQ;
        was_astray = r.node_flags & STOR_INVCON_NODE_ASTRAY;
        // A context for partitions already in is stored as a mark on the merged one (replicas fold the same
        // way), so that the requester learns that this invocation cannot complete.
        fold(&r, in);
    }
    // The root completes the invocation, by the partitions covered alone; any other node completes once its
    // own context and its successors' are in, and asks (once) for its merge into its predecessor.
    const bool root = r.host_index == 0;
    const bool last = root && Stor_inv_complete(r);
    // The requester hears of the first astray mark at once rather than at its next look at the record.
    const bool astray = root && !was_astray && (r.node_flags & STOR_INVCON_NODE_ASTRAY);
    const bool node_done = !root && !(r.node_flags & STOR_INVCON_NODE_FORWARDED) && r.is_local &&
                           (r.merged_mask & r.merge_mask) == r.merge_mask;
    if (node_done)
        r.node_flags |= STOR_INVCON_NODE_FORWARDED;
    if (last || node_done)
        r.null_results = no_result_data(u.pstor, r.results_key) ? 1 : 0;
    int rc = store_record(u, r);
    if (rc != 1)
        return rc;
    if (!u.pstor->tmo_enabled)
        return 1;
    if (last || astray) {
        if (last)
            Sys_trace(6, "Stor_mgt_merge_inv: last merge is done; null results %d src param %d\n",
                      (int)r.null_results, (int)r.src_param);
        else
            Sys_trace(0, "Tr [sto-mmi 3] %d\n", (int)r.src_param);
        u.merge_evt = STOR_EVT_MERGE_DONE;
        u.merge_info = STOR_MERGE_INFO{r.src_host, r.src_param, r.src_inst};
        u.merge_key = r.results_key;
    } else if (node_done) {
        Sys_trace(6,
                  "Stor_mgt_merge_inv: intermed. merge done; signal next merge; hindex %d null_results %d\n",
                  (int)r.host_index, (int)r.null_results);
        u.merge_evt = STOR_EVT_MERGE_REQ;
        u.merge_info = STOR_MERGE_INFO{r.src_host, r.src_param, r.src_inst};
        u.merge_key = r.results_key;
    }
    return 1;
}

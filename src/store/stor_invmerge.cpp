// stor_invmerge: the store's share of gathering an invocation's results. Every host that took part sends
// its invocation context as an update of the results object (request flag 0x8); the results object keeps one
// context, into which each arrival is folded: counts added, the partitions it covers recorded. The
// invocation is complete when every partition is covered, and only then: a context that merely comes from
// as many hosts as the map names, with partitions missing (one moved meanwhile), leaves it incomplete. The
// requester is then signalled (STOR_EVT 9) by the update's caller.
//
// A results object that does not exist yet (the evaluating hosts stored no result) is created empty under
// the request's key, so that the contexts have a place; a worker that stores its result later replaces
// the empty data and the context stays with the object.
#include <cstring>

#include "store/stor_int.h"

namespace {

constexpr uint32_t kAllParts = 0xFFFFFFFFu;

bool read_rec(STOR_OBJDSC* pdsc, STOR_INVCON_REC* prec) {
    if (stor_obj_data_len(pdsc) < STOR_INVCON_LEN)
        return false;
    stor_obj_read(pdsc, Stor_hdr_len(pdsc->phdr), prec, STOR_INVCON_LEN);
    return prec->code == STOR_INVCON_REC_CODE;
}

STOR_INVCON_REC* rec_of(STOR_OBJDSC* pdsc) {
    SYS_ASSERT(pdsc->is_alloc && stor_obj_data_len(pdsc) >= STOR_INVCON_LEN);
    return reinterpret_cast<STOR_INVCON_REC*>(reinterpret_cast<UCHAR*>(pdsc->phdr) +
                                              Stor_hdr_len(pdsc->phdr));
}

bool all_parts(const STOR_INVCON_REC& r) {
    for (uint32_t w : r.part_done_mask)
        if (w != kAllParts)
            return false;
    return true;
}

// The stored context of a results object: a copy of the first arrival, owned by the results object.
STOR_OBJDSC* first_context(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc_res, const STOR_INVCON_REC& rec) {
    STOR_OBJDSC* ic = Stor_alloc_obj(m, 0, &rec, STOR_INVCON_LEN, 0, 0, &pdsc_res->phdr->key, 0, 1);
    if (ic == nullptr || !ic->is_alloc) {
        if (ic != nullptr)
            Stor_free_obj(m, ic);
        return nullptr;
    }
    ic->ref_count = 1; // the results object's, given back when it goes (or releases its context)
    return ic;
}

// An empty results object under the request's key, stored in the request's place: 1, or the refusal.
int create_empty(STOR_UPDREQ& u) {
    STOR_OBJHDR* rh = u.req->phdr;
    STOR_OBJDSC* e = Stor_alloc_obj(u.m, rh->timeout, nullptr, 0, 0, STOR_INDEX_BLOCK_LEN, &rh->key, 0, 0);
    if (e == nullptr) {
        Sys_trace(0, "Tr [sto-uo 1]\n");
        return STOR_ERR_LOW_MEM;
    }
    std::memset(reinterpret_cast<UCHAR*>(e->phdr) + STOR_HDR_LEN, 0, STOR_INDEX_BLOCK_LEN);
    Stor_set_obj_params(e, 0, 0, 1, 1, nullptr, nullptr);
    e->phdr->timeout = rh->timeout;
    Sys_trace(6,
              "Stor_update: pstor %x merge in inv phdr %x to newly created, 0-length results object; "
              "timeout %d\n",
              (unsigned)(uintptr_t)u.pstor, (unsigned)(uintptr_t)rh, (int)rh->timeout);
    STOR_UPDREQ n = u;
    n.req = e;
    n.flags = 0;
    int rc = stor_upd_store_new(n, true);
    if (rc != STOR_RET_OBJ_CREATED) {
        Stor_free_obj(u.m, e);
        return rc;
    }
    u.old = e;
    return 1;
}

} // namespace

int Stor_mgt_merge_inv(STOR_STATE* pstor, STOR_OBJDSC* pdsc_res, STOR_OBJDSC* pdsc_inv, UCHAR* plast_done,
                       STOR_MERGE_INFO* pinfo) {
    STOR_CHECK_STORE(pstor);
    STOR_MGT_STATE* m = pstor->pstormgt;
    *plast_done = 0;
    STOR_INVCON_REC in;
    if (!read_rec(pdsc_inv, &in)) {
        Sys_trace(0, "Tr [sto-mmi 1] %x\n", pdsc_inv->phdr->key.app_id);
        return STOR_ERR_BAD_REQ;
    }
    Sys_trace(6, "Stor_mgt_merge_inv: start pdsc_res %x pdsc_inv %x\n", (unsigned)(uintptr_t)pdsc_res,
              (unsigned)(uintptr_t)pdsc_inv);
    STOR_INVCON_REC* r;
    if (pdsc_res->pdsc_invcon == nullptr) {
        Sys_trace(6, "Stor_mgt_merge_inv: add new\n");
        STOR_OBJDSC* ic = first_context(m, pdsc_res, in);
        if (ic == nullptr)
            return STOR_ERR_LOW_MEM;
        pdsc_res->pdsc_invcon = ic;
        r = rec_of(ic);
        r->nhosts = 1;
    } else {
        Sys_trace(6, "Stor_mgt_merge_inv: merge in\n");
        r = rec_of(pdsc_res->pdsc_invcon);
        // A host's context counts once: a repeat (a retried completion) changes nothing.
        for (ULONG w = 0; w < 32; ++w)
            if (r->part_done_mask[w] & in.part_done_mask[w]) {
                Sys_trace(0, "Tr [sto-mmi 2] %u %x %x\n", (unsigned)w, r->part_done_mask[w],
                          in.part_done_mask[w]);
                return STOR_ERR_BAD_REQ;
            }
        r->is_local |= in.is_local;
        r->merge_mask |= in.merge_mask;
        r->merged_mask |= in.merged_mask;
        r->nhosts = uint8_t(r->nhosts + 1);
        for (ULONG w = 0; w < 32; ++w)
            r->part_done_mask[w] |= in.part_done_mask[w];
        r->num_keys += in.num_keys;
        r->num_successful += in.num_successful;
        r->num_failed += in.num_failed;
    }
    if (!all_parts(*r))
        return 1;
    r->null_results = stor_obj_data_len(pdsc_res) == 0 ? 1 : 0;
    *plast_done = 1;
    pinfo->host_id = r->src_host;
    pinfo->param = r->src_param;
    pinfo->inst = r->src_inst;
    Sys_trace(6, "Stor_mgt_merge_inv: last merge is done; pinv_res %llx null results %d src param %d\n",
              (unsigned long long)(uintptr_t)pdsc_res, (int)r->null_results, (int)r->src_param);
    return 1;
}

bool Stor_inv_get_rec(STOR_OBJDSC* pdsc_invcon, STOR_INVCON_REC* prec) {
    return pdsc_invcon != nullptr && read_rec(pdsc_invcon, prec);
}

bool Stor_mgt_invoke_is_done(STOR_OBJDSC* pdsc_invcon, STOR_MERGE_INFO* pinfo) {
    STOR_INVCON_REC r;
    if (!read_rec(pdsc_invcon, &r))
        return false;
    const bool done = all_parts(r);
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
        if (STOR_OBJDSC* ic = u.old->pdsc_invcon) {
            Sys_trace(6, "Stor_update_obj: remove invcon; pold %x release invcon pdsc %x with ref ct %d\n",
                      (unsigned)(uintptr_t)u.old, (unsigned)(uintptr_t)ic, (int)ic->ref_count);
            u.old->pdsc_invcon = nullptr;
            Stor_release_obj(u.m, ic);
        }
        stor_updq_to_tail(u.pstor, u.old, u.update_id);
        stor_restart_sliding(u.m, u.old);
        return 1;
    }
    if (rh->key.app_id != MGTI_APPID_INVOKE)
        return STOR_ERR_BAD_REQ;
    if (u.old == nullptr) {
        if (!u.create_obj)
            return STOR_ERR_NO_OBJ;
        int rc = create_empty(u);
        if (rc != 1)
            return rc;
    }
    Sys_trace(6, "Stor_update: handle invocation completion; pdsc %x tout %d\n", (unsigned)(uintptr_t)u.old,
              (int)rh->timeout);
    UCHAR last = 0;
    STOR_MERGE_INFO info{};
    int rc = Stor_mgt_merge_inv(u.pstor, u.old, u.req, &last, &info);
    if (rc != 1)
        return rc;
    stor_updq_to_tail(u.pstor, u.old, u.update_id);
    stor_restart_sliding(u.m, u.old);
    if (last && u.pstor->tmo_enabled) {
        u.merge_evt = STOR_EVT_MERGE_DONE;
        u.merge_info = info;
        u.merge_key = u.old->phdr->key;
    }
    return 1;
}

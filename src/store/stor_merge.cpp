// stor_merge: gathering the per-host results of a query into one results object at the master of the
// results key's partition. Each host's results arrive as an update of the results key: the first becomes the
// merged object (number 0), a later one that brings keys is stored beside it as a partial result (numbers 1
// to 254 in the key's first object-id word) and only its partition map is folded in; a count adds its
// count. A merge whose partitions overlap those already merged is refused whole, so that no partition is
// counted twice. The partial results' keys move into the merged object when a client reads it: their full
// frames are relinked, never copied, and only the partial's first frame and one frame's worth of keys
// from its tail are copied.
//
// A merge is complete when every partition's bit is set. The store reports it (STOR_EVT 9, or 11 when
// partial results must first finish their own updates) with the requester to signal.
#include "store/stor_int.h"

#include "peer/prot.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr ULONG kKeyLen = sizeof(VESK_OBJKEY);
constexpr ULONG kFrameMsgLen = sizeof(PROT_MSGHDR) + PROT_MAX_FMDATALEN;
constexpr ULONG kMaxPartials = 254;      // numbers 1 .. 254 beside the merged object
constexpr ULONG kFullMask = 0xFFFFFFFFu; // every partition of a word of the partition map
constexpr ULONG kTraceEvery = 500;

// ---- the results header of an object, wherever its bytes are
// ---------------------------------------------------------------------------------------------

bool read_hdr(STOR_OBJDSC* pdsc, STOR_QRYHDR* q) {
    return Stor_qry_get_hdr(pdsc, q);
}

void write_hdr(STOR_OBJDSC* pdsc, const STOR_QRYHDR& q) {
    stor_obj_write(pdsc, STOR_QRYHDR_OFF, &q, sizeof q);
}

bool map_full(const STOR_QRYHDR& q) {
    for (ULONG w : q.part_map)
        if ((w & kFullMask) != kFullMask)
            return false;
    return true;
}

VESK_OBJKEY numbered(const VESK_OBJKEY& k, ULONG n) {
    VESK_OBJKEY r = k;
    r.obj_id.u32_comp[0] = n;
    return r;
}

// An object kept in a frame chain (not one block): its keys can be relinked frame by frame.
bool in_frames(STOR_OBJDSC* pdsc) {
    const PROT_MSGHDR& h = pdsc->phdr->part_hdr.repl_hdr.prot_hdr;
    return !pdsc->is_alloc && !(h.flags & PROT_MSG_IS_CONTIG) && (h.flags & PROT_MSG_IN_RCVMSG);
}

PROT_RCVMSG* first_frame(STOR_OBJDSC* pdsc) {
    return PROT_HDR_TO_RCVMSG(&pdsc->phdr->part_hdr.repl_hdr.prot_hdr);
}

ULONG frames_for(ULONG n) {
    return n <= STOR_QRY_NFIRST_KEYS
               ? 1
               : 1 + (n - STOR_QRY_NFIRST_KEYS + STOR_QRY_NNEXT_KEYS - 1) / STOR_QRY_NNEXT_KEYS;
}

// Frame index and slot of key i.
ULONG frame_of(ULONG i) {
    return i < STOR_QRY_NFIRST_KEYS ? 0 : 1 + (i - STOR_QRY_NFIRST_KEYS) / STOR_QRY_NNEXT_KEYS;
}

// Sequential access to the key slots of a results object: one block, or a frame chain walked forward.
class KeySlots {
public:
    explicit KeySlots(STOR_OBJDSC* pdsc) : pdsc_(pdsc), chain_(in_frames(pdsc)) {
        if (chain_)
            f_ = first_frame(pdsc);
    }
    UCHAR* slot(ULONG i) {
        const ULONG off = Stor_qry_key_off(i);
        SYS_ASSERT(ULONGLONG(off) + kKeyLen <= pdsc_->obj_len); // a chain shorter than its count
        if (!chain_)
            return reinterpret_cast<UCHAR*>(pdsc_->phdr) + off;
        const ULONG k = frame_of(i);
        if (k < fi_) {
            f_ = first_frame(pdsc_);
            fi_ = 0;
        }
        while (fi_ < k) {
            f_ = f_->pnext;
            ++fi_;
        }
        if (k == 0)
            return reinterpret_cast<UCHAR*>(&f_->prot_hdr) + off;
        return f_->data + (off - sizeof(PROT_MSGHDR) - k * PROT_MAX_FMDATALEN);
    }

private:
    STOR_OBJDSC* pdsc_;
    bool chain_;
    PROT_RCVMSG* f_ = nullptr;
    ULONG fi_ = 0;
};

// ---- growing and shrinking objects in the frames layout
// ---------------------------------------------------------------------------------------------

// The object length the frames layout gives n keys.
ULONG len_for(ULONG n) {
    return kFrameMsgLen + (frames_for(n) - 1) * PROT_MAX_FMDATALEN;
}

// Room for n keys in a stored results object: frames added to a chain, a block resized. 1 or -204.
int grow_to(STOR_STATE* pstor, STOR_OBJDSC* pdsc, ULONG n, ULONG* pnotices) {
    STOR_MGT_STATE* m = pstor->pstormgt;
    const ULONG want = len_for(n);
    if (pdsc->obj_len >= want)
        return 1;
    if (!in_frames(pdsc)) {
        const ULONG old = pdsc->obj_len;
        if (Stor_realloc_obj(m, pdsc, want - STOR_OLD_HDR_LEN) != 1)
            return STOR_ERR_LOW_MEM;
        pstor->nmem += pdsc->obj_len - old;
        *pnotices |= stor_mem_notices(m);
        return 1;
    }
    while (pdsc->obj_len < want) {
        if (Prot_add_rcvmsg_frame(m->pprot, first_frame(pdsc), PROT_MAX_FMDATALEN) != 1) {
            Sys_trace(0, "Tr [sto-mrg]\n");
            return STOR_ERR_LOW_MEM;
        }
        pdsc->obj_len += PROT_MAX_FMDATALEN;
        pstor->nmem += PROT_MAX_FMDATALEN;
        stor_add_u32(&m->nrcv_frames, 1);
        *pnotices |= stor_mem_grown(m, PROT_MAX_FMDATALEN);
    }
    return 1;
}

// Frees the frames of a chain past its first nkeep.
void cut_frames(STOR_STATE* pstor, STOR_OBJDSC* pdsc, ULONG nkeep, ULONG* pnotices) {
    STOR_MGT_STATE* m = pstor->pstormgt;
    PROT_RCVMSG* first = first_frame(pdsc);
    const ULONG have = first->prot_hdr.nframes;
    if (nkeep >= have)
        return;
    PROT_RCVMSG* cut = first;
    for (ULONG k = 0; k < nkeep; ++k)
        cut = cut->pnext;
    SYS_ASSERT(Prot_split_rcvmsg(m->pprot, first, cut) == 1);
    Prot_free_rcvmsg(m->pprot, cut, 0);
    const ULONG freed = have - nkeep;
    SYS_ASSERT(pdsc->obj_len > freed * PROT_MAX_FMDATALEN);
    pdsc->obj_len -= freed * PROT_MAX_FMDATALEN;
    SYS_ASSERT(pstor->nmem >= freed * PROT_MAX_FMDATALEN);
    pstor->nmem -= freed * PROT_MAX_FMDATALEN;
    stor_add_u32(&m->nrcv_frames, -LONG(freed));
    *pnotices |= stor_mem_shrunk(m, freed * PROT_MAX_FMDATALEN);
}

// ---- moving a partial result's keys
// -------------------------------------------------------------------------------------------------

// Copies k keys of the partial from key `from` on to the merged object from key `to` on (room made first).
void copy_keys(STOR_OBJDSC* pdsc_mrg, ULONG to, STOR_OBJDSC* pdsc_part, ULONG from, ULONG k) {
    KeySlots dst(pdsc_mrg), src(pdsc_part);
    for (ULONG j = 0; j < k; ++j)
        std::memcpy(dst.slot(to + j), src.slot(from + j), kKeyLen);
}

// Frame chains on both sides: the partial's first-frame keys are copied; its later frames, all full but the
// last, move into the merged chain after the merged current frame is filled from the partial's tail.
int relink(STOR_STATE* pstor, STOR_OBJDSC* mrg, ULONG n, STOR_OBJDSC* part, ULONG k, ULONG* pnotices) {
    STOR_MGT_STATE* m = pstor->pstormgt;
    cut_frames(pstor, part, frames_for(k), pnotices); // frames past its keys carry nothing
    const ULONG head = std::min<ULONG>(k, STOR_QRY_NFIRST_KEYS);
    int rc = grow_to(pstor, mrg, n + head, pnotices);
    if (rc != 1)
        return rc;
    copy_keys(mrg, n, part, 0, head);
    n += head;
    if (k == head)
        return 1;
    // The merged current frame's free slots take keys from the end of the partial's chain.
    const ULONG rest = k - head; // keys in the partial's later frames
    const ULONG in_cur =
        n <= STOR_QRY_NFIRST_KEYS ? n : (n - STOR_QRY_NFIRST_KEYS - 1) % STOR_QRY_NNEXT_KEYS + 1;
    const ULONG room = (n <= STOR_QRY_NFIRST_KEYS ? STOR_QRY_NFIRST_KEYS : STOR_QRY_NNEXT_KEYS) - in_cur;
    const ULONG fill = std::min(room, rest);
    copy_keys(mrg, n, part, head + rest - fill, fill);
    const ULONG left = rest - fill; // keys that stay in the partial's later frames, in order
    const ULONG part_frames = first_frame(part)->prot_hdr.nframes;
    SYS_ASSERT(part_frames == 1 + frames_for(STOR_QRY_NFIRST_KEYS + rest) - 1);
    if (left == 0) {
        // Everything went into the merged current frame: the partial keeps its emptied frames for its cut.
        return 1;
    }
    // The later frames that still hold keys move; an emptied last frame is given back.
    const ULONG keep_frames = (left + STOR_QRY_NNEXT_KEYS - 1) / STOR_QRY_NNEXT_KEYS;
    cut_frames(pstor, part, 1 + keep_frames, pnotices);
    PROT_RCVMSG* pfirst = first_frame(part);
    PROT_RCVMSG* moved = pfirst->pnext;
    SYS_ASSERT(moved != pfirst && Prot_split_rcvmsg(m->pprot, pfirst, moved) == 1);
    const ULONG bytes = keep_frames * PROT_MAX_FMDATALEN;
    SYS_ASSERT(part->obj_len > bytes);
    part->obj_len -= bytes;
    SYS_ASSERT(Prot_append_rcvmsg(m->pprot, first_frame(mrg), moved) == 1);
    mrg->obj_len += bytes;
    Prot_check_rcvmsg_list(first_frame(mrg));
    Prot_check_rcvmsg_list(first_frame(part));
    // The partial frames' count moved with them: the frames counter of the store does not change.
    return 1;
}

// One partial result into the merged object: 1 or -204 (then the merged object is as it was).
int move_partial(STOR_STATE* pstor, STOR_OBJDSC* mrg, ULONG n, STOR_OBJDSC* part, ULONG k, ULONG* pnotices) {
    const ULONG frames_before = in_frames(mrg) ? first_frame(mrg)->prot_hdr.nframes : 0;
    int rc;
    if (in_frames(mrg) && in_frames(part)) {
        rc = relink(pstor, mrg, n, part, k, pnotices);
    } else {
        rc = grow_to(pstor, mrg, n + k, pnotices);
        if (rc == 1)
            copy_keys(mrg, n, part, 0, k);
    }
    if (rc != 1 && in_frames(mrg))
        cut_frames(pstor, mrg, std::max(frames_before, frames_for(n)), pnotices);
    return rc;
}

// The partial keeps its header and no keys.
void empty_partial(STOR_STATE* pstor, STOR_OBJDSC* part, ULONG* pnotices) {
    STOR_QRYHDR q;
    SYS_ASSERT(read_hdr(part, &q));
    q.num_keys = 0;
    write_hdr(part, q);
    if (in_frames(part)) {
        cut_frames(pstor, part, 1, pnotices);
    } else if (part->obj_len > kFrameMsgLen) {
        const ULONG old = part->obj_len;
        if (Stor_realloc_obj(pstor->pstormgt, part, kFrameMsgLen - STOR_OLD_HDR_LEN) == 1)
            pstor->nmem -= old - part->obj_len;
    }
}

int rate_limited_trace(ULONG* counter, const char* text) {
    if ((*counter)++ % kTraceEvery == 0)
        Sys_trace(0, "%s", text);
    return -1;
}

bool is_query_op(ULONG op) {
    return op == VESKLIB_INDEX_OP_QUERY || op == VESKLIB_INDEX_OP_COUNT;
}

// The merged object of a query key (st_slock held), or none.
STOR_OBJDSC* merged_of(STOR_STATE* pstor, const VESK_OBJKEY* pkey, STOR_QRYHDR* q) {
    const VESK_OBJKEY mk = numbered(*pkey, 0);
    STOR_OBJDSC* mrg = Stor_find_obj(pstor, &mk);
    if (mrg == nullptr || !read_hdr(mrg, q))
        return nullptr;
    return mrg;
}

} // namespace

bool Stor_is_qry_results_key(const VESK_OBJKEY& k) {
    return k.app_id == MGTI_APPID_INVOKE && is_query_op(k.ext_obj_id.u32_comp[0]);
}

bool Stor_mgt_merge_is_done(STOR_OBJDSC* pdsc_mrg, STOR_MERGE_INFO* pinfo) {
    STOR_CHECK_DSC(pdsc_mrg);
    STOR_QRYHDR q;
    if (!read_hdr(pdsc_mrg, &q))
        return false;
    if (!map_full(q))
        return false;
    if (pinfo != nullptr)
        std::memcpy(pinfo, q.source, sizeof *pinfo);
    Sys_trace(6, "Stor_mgt_merge_is_done: merge done from h %s  param %d inst %llx\n", Sys_ipstr(q.source[0]),
              (int)q.source[1], (unsigned long long)q.source[2] | (unsigned long long)q.source[3] << 32);
    return true;
}

int Stor_update_query_results_count(STOR_STATE* pstor, const VESK_OBJKEY* pkey) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(pkey != nullptr);
    static ULONG missing = 0, none_expected = 0;
    if (!Stor_is_qry_results_key(*pkey))
        return -1;
    Sys_spin_guard g(&pstor->st_slock);
    STOR_QRYHDR q;
    STOR_OBJDSC* mrg = merged_of(pstor, pkey, &q);
    if (mrg == nullptr)
        return rate_limited_trace(&missing, "Tr [sto-uqr 0]\n");
    const ULONG expected = Stor_qry_expected(q.req_hdr);
    if (expected == 0)
        return rate_limited_trace(&none_expected, "Tr [sto-uqr 1]\n");
    ULONG arrived = Stor_qry_arrived(q.req_hdr);
    if (arrived < expected) {
        Stor_qry_set_arrived(q.req_hdr, UCHAR(++arrived));
        write_hdr(mrg, q);
    } else {
        Sys_trace(0, "Tr [sto-uqr 2] %d %d %d\n", (int)arrived, (int)expected, (int)pkey->obj_id.u32_comp[0]);
    }
    SYS_ASSERT(arrived <= expected);
    return arrived == expected && pstor->tmo_enabled && map_full(q) ? 1 : 0;
}

int Stor_all_query_merges_completed(STOR_STATE* pstor, const VESK_OBJKEY* pkey) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(pkey != nullptr);
    Sys_trace(6, "Stor_all_query_merges_completed: start for pstor %x pkey %x\n", (unsigned)(uintptr_t)pstor,
              (unsigned)(uintptr_t)pkey);
    Sys_spin_guard g(&pstor->st_slock);
    STOR_QRYHDR q;
    STOR_OBJDSC* mrg = Stor_is_qry_results_key(*pkey) ? merged_of(pstor, pkey, &q) : nullptr;
    if (mrg == nullptr) {
        Sys_trace(0, "Tr [sto-amc]\n");
        return 255;
    }
    const ULONG arrived = Stor_qry_arrived(q.req_hdr), expected = Stor_qry_expected(q.req_hdr);
    if (arrived > expected) {
        Sys_trace(0, "Tr [sto-amc 1] %d %d\n", (int)arrived, (int)expected);
        SYS_ASSERT(arrived <= expected);
    }
    return arrived == expected && map_full(q) ? 1 : 0;
}

int Stor_mgt_combine_results(STOR_STATE* pstor, STOR_OBJDSC* mrg, ULONG* pnotices) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(mrg);
    SYS_ASSERT(pnotices != nullptr && Spinlock_set(&pstor->st_slock));
    STOR_QRYHDR q;
    if (!read_hdr(mrg, &q) || q.list_kind == STOR_QRY_LIST_KIND_COUNT ||
        q.req_hdr.reserved == VESKLIB_INDEX_OP_COUNT)
        return 1;
    if (q.lost_keys != 0) {
        Sys_trace(0, "Tr [sto-cmb 1] %u\n", (unsigned)q.lost_keys);
        return STOR_ERR_LOW_MEM;
    }
    ULONG n = q.num_keys;
    const ULONG nparts = Stor_qry_expected(q.req_hdr);
    Sys_trace(6,
              "Stor_combine: pdsc_mrg %x phdr %x # query obejcts = %d; starting # merged keys %d (%d %d)\n",
              (unsigned)(uintptr_t)mrg, (unsigned)(uintptr_t)mrg->phdr, (int)nparts, (int)n,
              (int)STOR_QRY_NFIRST_KEYS, (int)STOR_QRY_NNEXT_KEYS);
    SYS_ASSERT(mrg->obj_len >= len_for(n));
    if (in_frames(mrg))
        cut_frames(pstor, mrg, frames_for(n), pnotices); // keys always go into the frame after the last key
    int rc = 1;
    for (ULONG i = 1; i <= nparts && rc == 1; ++i) {
        const VESK_OBJKEY pk = numbered(mrg->phdr->key, i);
        STOR_OBJDSC* part = Stor_find_obj(pstor, &pk);
        STOR_QRYHDR pq;
        if (part == nullptr || !read_hdr(part, &pq)) {
            Sys_trace(6, "Stor_combine: qry object index %d NOT found\n", (int)i);
            continue;
        }
        const ULONG k = pq.num_keys;
        if (k == 0)
            continue;
        SYS_ASSERT(part->obj_len >= len_for(k)); // a chain shorter than its count
        std::memcpy(q.source, pq.source, sizeof q.source);
        rc = move_partial(pstor, mrg, n, part, k, pnotices);
        if (rc != 1)
            break;
        n += k;
        // The count is written at once: a failure later leaves the merged object holding what it counts.
        q.num_keys = n;
        q.part_keys = q.part_keys > k ? q.part_keys - k : 0;
        write_hdr(mrg, q);
        empty_partial(pstor, part, pnotices);
    }
    if (rc == 1 && q.part_keys != 0) {
        // A partial result that went (or lost keys) before its keys were moved in: the list is short.
        Sys_trace(0, "Tr [sto-cmb 2] %u\n", (unsigned)q.part_keys);
        return STOR_ERR_LOW_MEM;
    }
    return rc;
}

// ---------------------------------------------------------------------------------------------------------------
// Merges in updates

namespace {

// Keys of a host's results the merged list will never hold: its partitions still count as answered (the merge
// completes and the requester is woken), but a read of the list fails rather than answer it short.
void add_lost(STOR_QRYHDR& q, ULONG n) {
    q.lost_keys = n > 0xFFFFFFFFu - q.lost_keys ? 0xFFFFFFFFu : q.lost_keys + n;
}

void note_done(STOR_UPDREQ& u, STOR_OBJDSC* mrg, ULONG evt) {
    STOR_MERGE_INFO info{};
    if (!u.pstor->tmo_enabled || !Stor_mgt_merge_is_done(mrg, &info))
        return;
    u.merge_evt = evt;
    u.merge_info = info;
    u.merge_key = mrg->phdr->key;
}

} // namespace

bool stor_qry_request_ok(STOR_OBJDSC* req) {
    STOR_QRYHDR q;
    if (!Stor_is_qry_results_key(req->phdr->key) || !read_hdr(req, &q))
        return false;
    if (q.list_kind == STOR_QRY_LIST_KIND_COUNT || q.req_hdr.reserved == VESKLIB_INDEX_OP_COUNT)
        return q.list_kind == STOR_QRY_LIST_KIND_COUNT && q.req_hdr.reserved == VESKLIB_INDEX_OP_COUNT;
    if (req->obj_len < len_for(q.num_keys))
        return false;
    // A chain of whole frames only: partial frames cannot be followed by the frames a combine appends.
    return !in_frames(req) || (req->obj_len - kFrameMsgLen) % PROT_MAX_FMDATALEN == 0;
}

void stor_qry_first_stored(STOR_UPDREQ& u, STOR_OBJDSC* mrg) {
    Sys_trace(6, "Stor_update: create merge object %x\n", (unsigned)(uintptr_t)mrg);
    note_done(u, mrg, STOR_EVT_MERGE_DONE);
}

int stor_qry_merge(STOR_UPDREQ& u) {
    STOR_OBJDSC* mrg = u.old;
    STOR_OBJDSC* req = u.req;
    Sys_trace(6, "Stor_update: merge in results object %x\n", (unsigned)(uintptr_t)mrg);
    STOR_QRYHDR mq, rq;
    if (!read_hdr(mrg, &mq) || !stor_qry_request_ok(req) || !read_hdr(req, &rq)) {
        Sys_trace(0, "Tr [sto-mrg 3] %x\n", req->phdr->key.app_id);
        return STOR_ERR_BAD_REQ;
    }
    for (ULONG w = 0; w < 32; ++w) {
        if ((rq.part_map[w] & mq.part_map[w]) & kFullMask) {
            Sys_trace(0, "Tr [stor-mrg 0] %d %x %x %x\n", (int)w, rq.part_map[w], mq.part_map[w], kFullMask);
            return STOR_ERR_BAD_REQ;
        }
    }
    for (ULONG w = 0; w < 32; ++w)
        mq.part_map[w] |= rq.part_map[w];
    if (rq.num_keys != 0) {
        if (mq.req_hdr.reserved == VESKLIB_INDEX_OP_COUNT) {
            mq.num_keys += rq.num_keys;
        } else {
            const ULONG nr = Stor_qry_expected(mq.req_hdr) + 1;
            if (nr > kMaxPartials) {
                Sys_trace(0, "Tr [stor-mrg 1] %d %x %x %x\n", (int)nr, rq.part_map[0], mq.part_map[0],
                          kFullMask);
                add_lost(mq, rq.num_keys);
            } else {
                Sys_trace(6,
                          "Stor_merge_results: pstor %x merging %d keys; create qry obj with index %d "
                          "(use_timeouts = %d)\n",
                          (unsigned)(uintptr_t)u.pstor, (int)rq.num_keys, (int)nr, (int)u.pstor->tmo_enabled);
                STOR_OBJHDR* rh = req->phdr;
                rh->key = numbered(mrg->phdr->key, nr);
                rh->req_param = 0;
                rh->obj_flags &= STOR_OBJFLAGS_NO_INDEX | STOR_OBJFLAGS_IL_KSTR;
                // Stored as a plain timed object: the merge's own request flags are not its.
                const ULONG flags = u.flags;
                u.flags = 0;
                int rc = stor_upd_store_new(u, false);
                u.flags = flags;
                if (rc == STOR_RET_OBJ_CREATED) {
                    Stor_qry_set_expected(mq.req_hdr, USHORT(nr));
                    mq.part_keys += rq.num_keys;
                } else {
                    Sys_trace(0, "Tr-w [sto-mrg 2] %d %d %d\n", rc, (int)nr, (int)u.pstor->store_id);
                    add_lost(mq, rq.num_keys);
                }
            }
        }
    }
    write_hdr(mrg, mq);
    stor_updq_to_tail(u.pstor, mrg, u.update_id);
    stor_restart_sliding(u.m, mrg);
    note_done(u, mrg, STOR_EVT_LARGE_MERGE_DONE);
    return 1;
}

// stor_obj: object blocks and their descriptors. A block opens with STOR_OBJHDR, then (unless flagged away)
// the 320-byte index block, the data, the properties and the inline key string. It is the store's own
// allocation, a caller's buffer handed over, or a received message kept in its frames: received objects are
// never copied, so every byte access here goes through the frames when the block is not contiguous. Also the
// header operations (parameters, metadata, properties) and the final release of a descriptor and its block.
#include "store/stor_int.h"

#include "peer/prot.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

PROT_RCVMSG* rcvmsg_of(STOR_OBJDSC* pdsc) {
    auto* pmsghdr = &pdsc->phdr->part_hdr.repl_hdr.prot_hdr;
    SYS_ASSERT(PROT_HDR_IN_RCVD_MSG(pmsghdr));
    return PROT_HDR_TO_RCVMSG(pmsghdr);
}

VESK_INDEX_SPEC* inline_specs(STOR_OBJHDR* phdr) {
    return reinterpret_cast<STOR_OLD_OBJHDR*>(phdr)->index_spec;
}

// The object's index specs: inline, or the separate block, or none.
VESK_INDEX_SPEC* index_specs(STOR_OBJDSC* pdsc) {
    if (!(pdsc->phdr->obj_flags & STOR_OBJFLAGS_NO_INDEX))
        return inline_specs(pdsc->phdr);
    return pdsc->xt->index_ptr;
}

bool any_valid(const VESK_INDEX_SPEC* specs) {
    for (ULONG i = 0; i < VESKLIB_DEF_MAX_INDEX; ++i)
        if (specs[i].flags & VESK_INDEX_SPEC_FLAG_SET)
            return true;
    return false;
}

// The slot's queue of objects in no store; the queue guards itself, the slot lock is not needed.
void queue_on_objq(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    Queue_enq(&stor_slot(m, pdsc)->objq, &pdsc->link);
}

void set_partno_none(STOR_OBJHDR* phdr) {
    __atomic_store_n(&phdr->part_hdr.partno, STOR_NULL_PARTNO, __ATOMIC_RELEASE);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Bytes of a block

void stor_obj_read(STOR_OBJDSC* pdsc, ULONG off, void* pbuf, ULONG len) {
    if (len == 0)
        return;
    if (pdsc->is_alloc) {
        memcpy(pbuf, reinterpret_cast<const UCHAR*>(pdsc->phdr) + off, len);
        return;
    }
    Prot_copy_out_msg(rcvmsg_of(pdsc), pbuf, off, len);
}

void stor_obj_write(STOR_OBJDSC* pdsc, ULONG off, const void* pbuf, ULONG len) {
    if (len == 0)
        return;
    if (pdsc->is_alloc) {
        memcpy(reinterpret_cast<UCHAR*>(pdsc->phdr) + off, pbuf, len);
        return;
    }
    // The first frame spans its header and data, every further frame its data only.
    PROT_RCVMSG* first = rcvmsg_of(pdsc);
    SYS_ASSERT(ULONGLONG(off) + len <= first->count);
    PROT_RCVMSG* f = first;
    UCHAR* base = reinterpret_cast<UCHAR*>(&f->prot_hdr);
    ULONG span = ULONG(sizeof(PROT_MSGHDR)) + f->prot_hdr.datalen;
    auto* src = static_cast<const UCHAR*>(pbuf);
    auto next_frame = [&] {
        f = f->pnext;
        SYS_ASSERT(f != nullptr && f != first && f->code == PROT_RCVMSG_CODE);
        base = f->data;
        span = f->prot_hdr.datalen;
    };
    while (off >= span) {
        off -= span;
        next_frame();
    }
    for (;;) {
        ULONG n = std::min(len, span - off);
        memcpy(base + off, src, n);
        src += n;
        len -= n;
        if (len == 0)
            return;
        off = 0;
        next_frame();
    }
}

namespace {

constexpr ULONG kBounceLen = 65536; // bytes moved at a time when a block lies in frames

bool contiguous(STOR_OBJDSC* pdsc) {
    return pdsc->is_alloc != 0;
}

UCHAR* bytes_of(STOR_OBJDSC* pdsc) {
    return reinterpret_cast<UCHAR*>(pdsc->phdr);
}

} // namespace

void stor_obj_copy(STOR_OBJDSC* pdst, ULONG dst_off, STOR_OBJDSC* psrc, ULONG src_off, ULONG len) {
    if (contiguous(psrc)) {
        stor_obj_write(pdst, dst_off, bytes_of(psrc) + src_off, len);
        return;
    }
    if (contiguous(pdst)) {
        stor_obj_read(psrc, src_off, bytes_of(pdst) + dst_off, len);
        return;
    }
    std::unique_ptr<UCHAR[]> bounce(new UCHAR[std::min(len, kBounceLen)]);
    for (ULONG done = 0; done < len;) {
        ULONG n = std::min(len - done, kBounceLen);
        stor_obj_read(psrc, src_off + done, bounce.get(), n);
        stor_obj_write(pdst, dst_off + done, bounce.get(), n);
        done += n;
    }
}

void stor_obj_move_down(STOR_OBJDSC* pdsc, ULONG dst_off, ULONG src_off, ULONG len) {
    SYS_ASSERT(dst_off <= src_off);
    if (len == 0 || dst_off == src_off)
        return;
    if (contiguous(pdsc)) {
        memmove(bytes_of(pdsc) + dst_off, bytes_of(pdsc) + src_off, len);
        return;
    }
    // Chunks from the low end: each write ends at or before the next chunk's source.
    std::unique_ptr<UCHAR[]> bounce(new UCHAR[std::min(len, kBounceLen)]);
    for (ULONG done = 0; done < len;) {
        ULONG n = std::min(len - done, kBounceLen);
        stor_obj_read(pdsc, src_off + done, bounce.get(), n);
        stor_obj_write(pdsc, dst_off + done, bounce.get(), n);
        done += n;
    }
}

void stor_obj_zero(STOR_OBJDSC* pdsc, ULONG off, ULONG len) {
    if (len == 0)
        return;
    if (contiguous(pdsc)) {
        memset(bytes_of(pdsc) + off, 0, len);
        return;
    }
    std::unique_ptr<UCHAR[]> zero(new UCHAR[std::min(len, kBounceLen)]());
    for (ULONG done = 0; done < len;) {
        ULONG n = std::min(len - done, kBounceLen);
        stor_obj_write(pdsc, off + done, zero.get(), n);
        done += n;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Header operations

void Stor_set_obj_params(STOR_OBJDSC* pdsc, UCHAR absolute_tout, UCHAR allow_lru, UCHAR allow_upd,
                         UCHAR allow_repl, const VESK_OBJKEY* pparent0, const VESK_OBJKEY* pparent1) {
    STOR_CHECK_DSC(pdsc);
    STOR_OBJHDR* phdr = pdsc->phdr;
    SYS_ASSERT(phdr != nullptr);
    phdr->absolute_tout = absolute_tout;
    phdr->allow_lru = allow_lru;
    phdr->allow_upd = allow_upd;
    phdr->allow_repl = allow_repl;
    phdr->parent[0] = pparent0 != nullptr ? *pparent0 : VESK_OBJKEY{};
    phdr->parent[1] = pparent1 != nullptr ? *pparent1 : VESK_OBJKEY{};
}

void Stor_set_metadata(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc, const VESK_OBJ_METADATA* pmd) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    VESK_INDEX_SPEC* dst = index_specs(pdsc);
    if (dst == nullptr) {
        if (pmd == nullptr || !any_valid(pmd->index_spec))
            return;
        STOR_OBJDSC_XT* xt = Stor_objdsc_xt(pdsc);
        SYS_ASSERT(xt != nullptr);
        dst = static_cast<VESK_INDEX_SPEC*>(Sys_malloc(STOR_INDEX_BLOCK_LEN, STOR_ORIGIN_DSCBLOCK));
        SYS_ASSERT(dst != nullptr);
        xt->index_ptr = dst;
        stor_add_u64(&m->cur_mem, STOR_INDEX_BLOCK_LEN);
        stor_add_u64(&m->obj_space, STOR_INDEX_BLOCK_LEN);
    }
    for (ULONG i = 0; i < VESKLIB_DEF_MAX_INDEX; ++i) {
        VESK_INDEX_SPEC& d = dst[i];
        d.index = USHORT(i);
        if (pmd == nullptr) {
            d.flags = 0;
            continue;
        }
        const VESK_INDEX_SPEC& s = pmd->index_spec[i];
        if (s.index != i) {
            Sys_trace(0, "Warning: invalid object metadata was reset; index %d (%d; app id = %d).\n", (int)i,
                      (int)s.index, (int)pdsc->phdr->key.app_id);
            d.flags = 0;
        } else if (s.flags & VESK_INDEX_SPEC_FLAG_SET) {
            d.flags |= VESK_INDEX_SPEC_FLAG_SET;
            d.value = s.value;
        } else {
            d.flags &= USHORT(~VESK_INDEX_SPEC_FLAG_SET);
        }
    }
}

int Stor_check_metadata(const VESK_INDEX_SPEC* specs) {
    SYS_ASSERT(specs != nullptr);
    for (ULONG i = 0; i < VESKLIB_DEF_MAX_INDEX; ++i) {
        if (specs[i].index != i) {
            Sys_trace(0, "Warning: invalid object metadata; index %d (%d).\n", (int)i, (int)specs[i].index);
            break;
        }
    }
    return 1;
}

BOOLEAN Stor_has_valid_index(STOR_OBJDSC* pdsc) {
    STOR_CHECK_DSC(pdsc);
    const VESK_INDEX_SPEC* specs = index_specs(pdsc);
    return specs != nullptr && any_valid(specs) ? TRUE : FALSE;
}

void Stor_get_obj_props(STOR_OBJDSC* pdsc, void* pbuf) {
    STOR_CHECK_DSC(pdsc);
    const STOR_OBJHDR* phdr = pdsc->phdr;
    SYS_ASSERT(pdsc->obj_len >= STOR_HDR_LEN + phdr->prop_len);
    if (phdr->prop_len == 0)
        return;
    stor_obj_read(pdsc, pdsc->obj_len - phdr->prop_len - phdr->il_kstr_len, pbuf, phdr->prop_len);
}

ULONG Stor_get_net_obj_len(STOR_OBJDSC* pdsc) {
    const STOR_OBJHDR* phdr = pdsc->phdr;
    ULONG net = pdsc->obj_len - STOR_HDR_LEN - phdr->il_kstr_len;
    if ((phdr->obj_flags & STOR_OBJFLAGS_NO_INDEX) && pdsc->xt->index_ptr != nullptr)
        net += STOR_INDEX_BLOCK_LEN;
    net += phdr->il_kstr_len != 0 ? phdr->il_kstr_len : pdsc->xt->saved_kstr_len;
    return net;
}

// ---------------------------------------------------------------------------------------------------------------
// Descriptors

const STOR_OBJDSC_XT stor_objdsc_xt_none{};

namespace {

// Gives the descriptor's own block of rarely used parts back. The index block and key string, which the
// memory in use counts, have gone with the object (Stor_objdsc_free checks); a property buffer or chunk table
// a descriptor that was never stored still holds goes with the block.
void xt_release(STOR_OBJDSC* pdsc) {
    STOR_OBJDSC_XT* xt = Stor_objdsc_xt_if(pdsc);
    if (xt == nullptr)
        return;
    SYS_ASSERT(xt->index_ptr == nullptr && xt->kstr_ptr == nullptr && !Link_inuse(&xt->llink));
    if (xt->pkdm != nullptr)
        stor_kdm_free(pdsc);
    pdsc->xt = &stor_objdsc_xt_none;
    if (xt->prop_bufptr != nullptr)
        Sys_free(xt->prop_bufptr);
    if (xt->rlink != nullptr) {
        for (ULONG i = 0; i < STOR_DEF_NREMSTORES; ++i)
            SYS_ASSERT(!Link_inuse(&xt->rlink[i]));
        Sys_free(reinterpret_cast<UCHAR*>(xt->rlink) - STOR_RLINK_HDR);
    }
    Sys_free(xt);
}

} // namespace

void Stor_objdsc_reset(STOR_OBJDSC* pdsc) {
    if (pdsc->code != STOR_OBJDSC_CODE) {
        pdsc->code = STOR_OBJDSC_CODE;
        Link_init(&pdsc->link);
        Link_init(&pdsc->tlink);
        Link_init(&pdsc->ulink);
        pdsc->xt = &stor_objdsc_xt_none;
        pdsc->qdsc.code = 0; // a fresh block's bytes are not a query descriptor yet
        pdsc->hnext = pdsc;
    } else {
        xt_release(pdsc);
    }
    SYS_ASSERT(!Stor_obj_hashed(pdsc));
    pdsc->status = STOR_OBJ_NULL;
    pdsc->timeout = 0;
    pdsc->tqindex = STOR_NULL_TQINDEX;
    pdsc->access_id = STOR_NULL_ACCESS_ID;
    pdsc->exp_code = 0;
    pdsc->obj_len = 0;
    pdsc->epoch = 0;
    pdsc->lock_tkt = 0;
    pdsc->ref_count = 0;
    pdsc->update_id = 0;
    pdsc->lock_owner = pdsc->hkey = 0;
    pdsc->md_value[0] = pdsc->md_value[1] = 0;
    pdsc->is_alloc = pdsc->hdld = pdsc->has_depend = 0;
    pdsc->touched = pdsc->qhash_busy = pdsc->free_pending = 0;
    pdsc->repl_ref_count = pdsc->touch_pending = pdsc->parent_match = 0;
    pdsc->rem_index = STOR_NULL_REM_INDEX;
    pdsc->repl_thread = STOR_NULL_REPL_THREAD;
    pdsc->repl_type = pdsc->repl_subtype = 0;
    pdsc->pstor = nullptr;
    pdsc->phdr = nullptr;
    Qhash_qdsc_init(&pdsc->qdsc);
}

int stor_fail_xt_at = 0;

STOR_OBJDSC_XT* Stor_objdsc_xt(STOR_OBJDSC* pdsc) {
    STOR_CHECK_DSC(pdsc);
    if (STOR_OBJDSC_XT* xt = Stor_objdsc_xt_if(pdsc))
        return xt;
    const bool fail = __atomic_load_n(&stor_fail_xt_at, __ATOMIC_ACQUIRE) > 0 &&
                      __atomic_sub_fetch(&stor_fail_xt_at, 1, __ATOMIC_ACQ_REL) == 0;
    auto* xt =
        fail ? nullptr : static_cast<STOR_OBJDSC_XT*>(Sys_malloc(sizeof(STOR_OBJDSC_XT), STOR_ORIGIN_DSCXT));
    if (xt == nullptr) {
        Sys_trace(0, "Tr [sto-dxt 0]\n");
        return nullptr;
    }
    Link_init(&xt->llink);
    // Readers on other threads (a query looking at the index block) see the block only once it is zeroed.
    __atomic_store_n(&pdsc->xt, xt, __ATOMIC_RELEASE);
    return xt;
}

int Stor_objdsc_lockable(STOR_OBJDSC* pdsc) {
    return Stor_objdsc_xt(pdsc) != nullptr ? 1 : STOR_ERR_LOW_MEM;
}

LINK* Stor_objdsc_rlink(STOR_OBJDSC* pdsc, ULONG i) {
    STOR_CHECK_DSC(pdsc);
    SYS_ASSERT(i < STOR_DEF_NREMSTORES);
    if (pdsc->xt->rlink == nullptr) {
        STOR_OBJDSC_XT* xt = Stor_objdsc_xt(pdsc);
        if (xt == nullptr)
            return nullptr;
        // The block opens with its owner, so that a replicator that takes a link from a queue finds the
        // descriptor.
        auto* blk = static_cast<UCHAR*>(
            Sys_malloc(STOR_RLINK_HDR + sizeof(LINK) * STOR_DEF_NREMSTORES, STOR_ORIGIN_RLINKS));
        if (blk == nullptr)
            return nullptr;
        *reinterpret_cast<STOR_OBJDSC**>(blk) = pdsc;
        auto* links = reinterpret_cast<LINK*>(blk + STOR_RLINK_HDR);
        for (ULONG k = 0; k < STOR_DEF_NREMSTORES; ++k)
            Link_init(&links[k]);
        xt->rlink = links;
    }
    return &pdsc->xt->rlink[i];
}

// ---------------------------------------------------------------------------------------------------------------
// Allocation

int stor_fail_allocs = 0;

STOR_OBJDSC* Stor_alloc_obj(STOR_MGT_STATE* m, ULONG timeout, const void* psrc, ULONG data_len,
                            ULONG prop_len, ULONG index_len, const VESK_OBJKEY* pkey, ULONG kstr_len,
                            UCHAR data_only) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(pkey != nullptr);
    SYS_ASSERT(STOR_TOUT_PARM_TO_SECS(timeout) <= STOR_DEF_MAX_TIMEOUT);
    SYS_ASSERT(index_len == 0 || index_len == STOR_INDEX_BLOCK_LEN);
    if (m->use_old_hdr) {
        SYS_ASSERT(kstr_len == 0);
        index_len = STOR_INDEX_BLOCK_LEN;
    }
    ULONGLONG size = ULONGLONG(data_len) + prop_len + kstr_len + index_len + STOR_HDR_LEN;
    if (size > 0xFFFFFFFFull)
        return nullptr;
    if (__atomic_load_n(&stor_fail_allocs, __ATOMIC_ACQUIRE) > 0 &&
        __atomic_fetch_sub(&stor_fail_allocs, 1, __ATOMIC_ACQ_REL) > 0)
        return nullptr;
    auto* phdr = static_cast<STOR_OBJHDR*>(Sys_malloc(size, STOR_ORIGIN_OBJ));
    if (phdr == nullptr) {
        Sys_trace(0, "Tr [sto-ao 0] %llu\n", (unsigned long long)size);
        return nullptr;
    }
    Sys_atomic_increment_ulong(&m->nalloc);
    STOR_OBJDSC* pdsc =
        Stor_objdsc_alloc(m, timeout, 0, data_len, prop_len, index_len, pkey, kstr_len, 1, phdr);
    if (pdsc == nullptr) {
        Sys_free(phdr);
        Sys_atomic_decrement_ulong(&m->nalloc);
        return nullptr;
    }
    stor_add_u64(&m->obj_space, Stor_get_net_obj_len(pdsc));
    phdr->req_type = 0;
    pdsc->status = STOR_OBJ_ALLOC;
    set_partno_none(phdr);
    Prot_msghdr_init(&phdr->part_hdr.repl_hdr.prot_hdr);
    if (!(m->use_old_hdr && data_len <= 512))
        phdr->part_hdr.repl_hdr.prot_hdr.flags |= PROT_MSG_IS_CONTIG;
    if (psrc != nullptr) {
        ULONG n = data_only ? data_len : data_len + prop_len;
        memcpy(reinterpret_cast<UCHAR*>(phdr) + Stor_hdr_len(phdr), psrc, n);
    }
    queue_on_objq(m, pdsc);
    return pdsc;
}

STOR_OBJDSC* Stor_alloc_obj_from_buf(STOR_MGT_STATE* m, ULONG timeout, void* pbuf, ULONG buf_len,
                                     ULONG prop_len, ULONG index_len, const VESK_OBJKEY* pkey, ULONG kstr_len,
                                     UCHAR keep_hdr) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(pbuf != nullptr && pkey != nullptr);
    SYS_ASSERT(ULONGLONG(buf_len) >= ULONGLONG(STOR_HDR_LEN) + prop_len + index_len + kstr_len);
    if (m->use_old_hdr && (index_len != STOR_INDEX_BLOCK_LEN || kstr_len != 0)) {
        static bool traced = false;
        if (!__atomic_exchange_n(&traced, true, __ATOMIC_ACQ_REL))
            Sys_trace(0, "Tr [sto-aob 0] %d %d\n", (int)index_len, (int)kstr_len);
    }
    Sys_atomic_increment_ulong(&m->nalloc);
    ULONG data_len = buf_len - STOR_HDR_LEN - prop_len - index_len - kstr_len;
    auto* phdr = static_cast<STOR_OBJHDR*>(pbuf);
    STOR_OBJDSC* pdsc =
        Stor_objdsc_alloc(m, timeout, 0, data_len, prop_len, index_len, pkey, kstr_len, 1, phdr);
    if (pdsc == nullptr) {
        Sys_atomic_decrement_ulong(&m->nalloc);
        return nullptr;
    }
    stor_add_u64(&m->obj_space, Stor_get_net_obj_len(pdsc));
    pdsc->status = STOR_OBJ_ALLOC;
    if (!keep_hdr)
        Prot_msghdr_init(&phdr->part_hdr.repl_hdr.prot_hdr);
    queue_on_objq(m, pdsc);
    return pdsc;
}

int Stor_free_obj_from_buf(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    SYS_ASSERT(pdsc->is_alloc && pdsc->phdr != nullptr);
    ULONG net = Stor_get_net_obj_len(pdsc);
    pdsc->phdr->pdsc = nullptr;
    pdsc->phdr = nullptr;
    Sys_atomic_decrement_ulong(&m->nalloc);
    stor_add_u64(&m->obj_space, -LONGLONG(net));
    Link_unlink(&pdsc->link);
    Stor_objdsc_free(m, pdsc);
    return 1;
}

STOR_OBJDSC* Stor_alloc_objref(STOR_MGT_STATE* m, ULONG timeout, STOR_OBJHDR* phdr, ULONG len, ULONG prop_len,
                               const VESK_OBJKEY* pkey) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(phdr != nullptr && pkey != nullptr);
    SYS_ASSERT(len >= STOR_OLD_HDR_LEN);
    SYS_ASSERT(PROT_HDR_IN_RCVD_MSG(&phdr->part_hdr.repl_hdr.prot_hdr));
    STOR_OBJDSC* pdsc = Stor_objdsc_alloc(m, timeout, 0, len - STOR_OLD_HDR_LEN, prop_len,
                                          STOR_INDEX_BLOCK_LEN, pkey, 0, 0, phdr);
    if (pdsc == nullptr)
        return nullptr;
    pdsc->status = STOR_OBJ_ALLOC;
    stor_add_u32(&m->nrcv_frames, LONG(phdr->part_hdr.repl_hdr.prot_hdr.nframes));
    queue_on_objq(m, pdsc);
    return pdsc;
}

int Stor_free_objref(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    SYS_ASSERT(!pdsc->is_alloc && pdsc->phdr != nullptr);
    stor_add_u32(&m->nrcv_frames, -LONG(pdsc->phdr->part_hdr.repl_hdr.prot_hdr.nframes));
    pdsc->phdr->pdsc = nullptr;
    pdsc->phdr = nullptr;
    Link_unlink(&pdsc->link);
    Stor_objdsc_free(m, pdsc);
    return 1;
}

namespace {

// Resizes an object kept in its received frames: the object moves into a block of the store's own (header,
// index block and the data that stays, then properties and key string at the new end) and the frames go
// back to the peer transport. Slot lock held.
int realloc_from_frames(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc, ULONG new_data_len) {
    STOR_OBJHDR* phdr = pdsc->phdr;
    ULONG hdr_len = Stor_hdr_len(phdr);
    ULONG tail = phdr->prop_len + phdr->il_kstr_len;
    ULONG old_len = pdsc->obj_len;
    ULONGLONG new_len64 = ULONGLONG(new_data_len) + tail + hdr_len;
    if (new_len64 > 0xFFFFFFFFull)
        return STOR_ERR_LOW_MEM;
    ULONG new_len = ULONG(new_len64);
    auto* pnew = static_cast<UCHAR*>(Sys_malloc(new_len, STOR_ORIGIN_OBJ));
    if (pnew == nullptr)
        return STOR_ERR_LOW_MEM;
    ULONG old_data_len = old_len - hdr_len - tail;
    stor_obj_read(pdsc, 0, pnew, hdr_len + std::min(old_data_len, new_data_len));
    stor_obj_read(pdsc, old_len - tail, pnew + new_len - tail, tail);
    auto* pnhdr = reinterpret_cast<STOR_OBJHDR*>(pnew);
    Prot_msghdr_init(&pnhdr->part_hdr.repl_hdr.prot_hdr);
    pnhdr->part_hdr.repl_hdr.prot_hdr.flags |= PROT_MSG_IS_CONTIG;
    pnhdr->pdsc = pdsc;
    PROT_MSGHDR* pold = &phdr->part_hdr.repl_hdr.prot_hdr;
    ULONG nframes = pold->nframes;
    phdr->pdsc = nullptr;
    Prot_free_rcvmsg(m->pprot, PROT_HDR_TO_RCVMSG(pold), 0);
    stor_add_u32(&m->nrcv_frames, -LONG(nframes));
    pdsc->phdr = pnhdr;
    pdsc->is_alloc = 1;
    pdsc->obj_len = new_len;
    Sys_atomic_increment_ulong(&m->nalloc);
    stor_add_u64(&m->cur_mem, LONGLONG(new_len) - LONGLONG(old_len));
    stor_add_u64(&m->obj_space, Stor_get_net_obj_len(pdsc));
    Sys_trace(6, "Stor_realloc_obj: new %d diff %d\n", (int)new_len, (int)(LONGLONG(new_len) - old_len));
    return 1;
}

} // namespace

int Stor_realloc_obj(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc, ULONG new_data_len) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    STOR_SLRES* s = stor_slot(m, pdsc);
    Sys_spin_guard g(&s->slock);
    SYS_ASSERT(pdsc->phdr != nullptr);
    if (!pdsc->is_alloc)
        return realloc_from_frames(m, pdsc, new_data_len);
    STOR_OBJHDR* phdr = pdsc->phdr;
    ULONG hdr_len = Stor_hdr_len(phdr);
    ULONG tail = phdr->prop_len + phdr->il_kstr_len;
    ULONG old_len = pdsc->obj_len;
    ULONGLONG new_len64 = ULONGLONG(new_data_len) + tail + hdr_len;
    if (new_len64 > 0xFFFFFFFFull)
        return STOR_ERR_LOW_MEM;
    ULONG new_len = ULONG(new_len64);
    auto* base = reinterpret_cast<UCHAR*>(phdr);
    UCHAR* pnew;
    if (new_len < old_len) {
        // Properties and key string move down before the block shrinks, and back should the shrink fail.
        memmove(base + new_len - tail, base + old_len - tail, tail);
        pnew = static_cast<UCHAR*>(Sys_realloc(phdr, new_len, STOR_ORIGIN_OBJ));
        if (pnew == nullptr) {
            memmove(base + old_len - tail, base + new_len - tail, tail);
            return STOR_ERR_LOW_MEM;
        }
    } else {
        pnew = static_cast<UCHAR*>(Sys_realloc(phdr, new_len, STOR_ORIGIN_OBJ));
        if (pnew == nullptr)
            return STOR_ERR_LOW_MEM;
        memmove(pnew + new_len - tail, pnew + old_len - tail, tail);
    }
    pdsc->phdr = reinterpret_cast<STOR_OBJHDR*>(pnew);
    pdsc->obj_len = new_len;
    LONGLONG diff = LONGLONG(new_len) - LONGLONG(old_len);
    stor_add_u64(&m->cur_mem, diff);
    stor_add_u64(&m->obj_space, diff);
    Sys_trace(6, "Stor_realloc_obj: new %d diff %d\n", (int)new_len, (int)diff);
    return 1;
}

// ---------------------------------------------------------------------------------------------------------------
// Release

void stor_final_release(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    SYS_ASSERT(pdsc->ref_count == 0 && pdsc->repl_ref_count == 0);
    STOR_OBJHDR* phdr = pdsc->phdr;
    SYS_ASSERT(phdr != nullptr && phdr->pdsc == pdsc);
    ULONG net = Stor_get_net_obj_len(pdsc);
    if (STOR_OBJDSC_XT* xt = Stor_objdsc_xt_if(pdsc)) {
        if (xt->index_ptr != nullptr) {
            Sys_free(xt->index_ptr);
            xt->index_ptr = nullptr;
            stor_add_u64(&m->cur_mem, -LONGLONG(STOR_INDEX_BLOCK_LEN));
            stor_add_u64(&m->obj_space, -LONGLONG(STOR_INDEX_BLOCK_LEN));
            net -= STOR_INDEX_BLOCK_LEN;
        }
        if (xt->kstr_ptr != nullptr) {
            SYS_ASSERT(xt->saved_kstr_len > 0);
            Sys_free(xt->kstr_ptr);
            xt->kstr_ptr = nullptr;
            stor_add_u64(&m->cur_mem, -LONGLONG(xt->saved_kstr_len));
            stor_add_u64(&m->obj_space, -LONGLONG(xt->saved_kstr_len));
            net -= xt->saved_kstr_len;
            xt->saved_kstr_len = 0;
        }
        if (xt->prop_bufptr != nullptr) {
            SYS_ASSERT(xt->prop_buflen > 0);
            Sys_free(xt->prop_bufptr);
            xt->prop_bufptr = nullptr;
            xt->prop_buflen = 0;
        }
        if (xt->pkdm != nullptr)
            stor_kdm_free(pdsc);
    }
    phdr->pdsc = nullptr;
    pdsc->phdr = nullptr;
    if (pdsc->is_alloc) {
        Sys_free(phdr);
        ULONG n = Sys_atomic_decrement_ulong(&m->nalloc);
        SYS_ASSERT(LONG(n) >= 0);
        stor_add_u64(&m->obj_space, -LONGLONG(net));
    } else {
        PROT_RCVMSG* prcv = PROT_HDR_TO_RCVMSG(&phdr->part_hdr.repl_hdr.prot_hdr);
        ULONG nframes = phdr->part_hdr.repl_hdr.prot_hdr.nframes;
        SYS_ASSERT(!Link_inuse(&prcv->link));
        Prot_free_rcvmsg(m->pprot, prcv, 0);
        stor_add_u32(&m->nrcv_frames, -LONG(nframes));
    }
    Stor_objdsc_free(m, pdsc);
}

int Stor_free_obj(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_DSC(pdsc);
    STOR_STATE* pstor = pdsc->pstor;
    if (pstor != nullptr)
        Spinlock_enter(&pstor->st_slock);
    struct Exit {
        STOR_STATE* p;
        ~Exit() noexcept(false) {
            if (p != nullptr)
                Spinlock_exit(&p->st_slock);
        }
    } exit_guard{pstor};
    {
        Sys_spin_guard g(&stor_slot(m, pdsc)->slock);
        if (pdsc->ref_count > 0)
            return -1;
    }
    if (pstor != nullptr)
        stor_release_companions(m, pdsc, pstor->tmo_enabled != 0);
    SYS_ASSERT(!Link_inuse(&pdsc->tlink) && !Stor_obj_hashed(pdsc) && !Stor_lock_linked(pdsc));
    for (ULONG i = 0; pdsc->xt->rlink != nullptr && i < STOR_DEF_NREMSTORES; ++i)
        SYS_ASSERT(!Link_inuse(&pdsc->xt->rlink[i]));
    if (pdsc->status == STOR_OBJ_ALLOC || pdsc->status == STOR_ZOMB || pdsc->status == STOR_COPY) {
        Link_unlink(&pdsc->link);
        if (pstor != nullptr) {
            stor_cursors_skip(pstor, pdsc);
            Link_unlink(&pdsc->ulink);
            stor_clear_access_entry(pstor, pdsc);
        }
    }
    SYS_ASSERT(!Link_inuse(&pdsc->link));
    SYS_ASSERT(!Link_inuse(&pdsc->ulink));
    if (pdsc->repl_ref_count == 0)
        stor_final_release(m, pdsc);
    return 1;
}

// prot_frame: frame chains. A received message stays the chain of frames it arrived in, and the object store
// keeps it so, clones it, and grows, splits and joins chains to build query and invocation results; flat
// buffers are copied into chains and message bytes out of them. Every operation here works on one owner's
// chain and takes no lock of its own; data never moves when chains are split, joined or (de)multiplexed.
#include "peer/prot_int.h"

namespace {

PROT_MSGHDR* hdr(PROT_RCVMSG* f) {
    return &f->prot_hdr;
}

void check_frame(PROT_RCVMSG* f) {
    SYS_ASSERT(f != NULL && f->code == PROT_RCVMSG_CODE);
    SYS_ASSERT(PROT_HDR_IN_RCVD_MSG(&f->prot_hdr));
}

// Returns a chain's frames to the pool (used when building a chain fails half way).
void give_back(PROT_STATE* pprot, PROT_RCVMSG* first) {
    if (first)
        Prot_free_rcvmsg(pprot, first, 120);
}

} // namespace

PROT_RCVMSG* Prot_alloc_rcvmsg_list(PROT_STATE* pprot, ULONG datalen) {
    PROT_CHECK_STATE(pprot);
    SYS_ASSERT(datalen >= 1);
    const ULONG n = static_cast<ULONG>(Prot_frame_count(datalen));
    const ULONG residual = Prot_frame_residual(datalen);
    PROT_RCVMSG* first = Prot_get_rcvmsg(pprot);
    if (!first)
        return nullptr;
    first->count = datalen + static_cast<ULONG>(sizeof(PROT_MSGHDR));
    PROT_RCVMSG* cur = first;
    for (ULONG i = 0; i < n; ++i) {
        if (i + 1 < n) {
            PROT_RCVMSG* next = Prot_get_rcvmsg(pprot);
            if (!next) {
                cur->pnext = first; // close the partial circle, then return it
                give_back(pprot, first);
                return nullptr;
            }
            cur->pnext = next;
        } else {
            cur->pnext = first;
        }
        PROT_MSGHDR* h = hdr(cur);
        h->flags |= PROT_MSG_IN_RCVMSG;
        h->framei = i;
        h->nframes = n;
        h->datalen = static_cast<USHORT>(i + 1 < n ? PROT_MAX_FMDATALEN : residual);
        cur = cur->pnext;
    }
    Prot_check_rcvmsg_list(first);
    return first;
}

void Prot_check_rcvmsg_list(PROT_RCVMSG* prcvmsg) {
    check_frame(prcvmsg);
    PROT_MSGHDR* phdr = hdr(prcvmsg);
    if (phdr->flags & PROT_MSG_IS_CONTIG) {
        SYS_ASSERT(phdr->nframes == 1);
        SYS_ASSERT(phdr->framei == 0);
        SYS_ASSERT(prcvmsg->pcontig != NULL);
        return;
    }
    SYS_ASSERT(prcvmsg->count >= sizeof(PROT_MSGHDR));
    const ULONGLONG mlen = prcvmsg->count - sizeof(PROT_MSGHDR);
    const ULONG nframes = static_cast<ULONG>(Prot_frame_count(mlen));
    const ULONG residual = Prot_frame_residual(mlen);
    ULONGLONG mdatalen = 0;
    PROT_RCVMSG* pmsg = prcvmsg;
    for (ULONG i = 0; i < nframes; ++i) {
        check_frame(pmsg);
        phdr = hdr(pmsg);
        SYS_ASSERT(phdr->nframes == nframes);
        SYS_ASSERT(phdr->framei == i);
        USHORT fdatalen = phdr->datalen;
        if (i + 1 < nframes) {
            SYS_ASSERT(fdatalen == (USHORT)PROT_MAX_FMDATALEN);
            SYS_ASSERT(pmsg->pnext != NULL && pmsg->pnext != prcvmsg);
        } else {
            SYS_ASSERT(fdatalen == residual);
            SYS_ASSERT(pmsg->pnext == prcvmsg);
        }
        mdatalen += fdatalen;
        pmsg = pmsg->pnext;
    }
    SYS_ASSERT(mdatalen == (((ULONG)prcvmsg->count) - sizeof(PROT_MSGHDR)));
}

PROT_RCVMSG* Prot_clone_rcvmsg_list(PROT_STATE* pprot, PROT_RCVMSG* prcvmsg) {
    PROT_CHECK_STATE(pprot);
    check_frame(prcvmsg);
    const ULONG n = hdr(prcvmsg)->nframes;
    SYS_ASSERT(n >= 1 && hdr(prcvmsg)->framei == 0);
    PROT_RCVMSG* first = Prot_get_rcvmsg(pprot);
    if (!first)
        return nullptr;
    first->count = prcvmsg->count;
    PROT_RCVMSG* src = prcvmsg;
    PROT_RCVMSG* dst = first;
    ULONGLONG sum = 0;
    for (ULONG i = 0; i < n; ++i) {
        check_frame(src);
        SYS_ASSERT(hdr(src)->nframes == n && hdr(src)->framei == i);
        USHORT dl = hdr(src)->datalen;
        SYS_ASSERT(dl <= PROT_MAX_FMDATALEN);
        SYS_ASSERT(dl == PROT_MAX_FMDATALEN || i + 1 == n);
        PROT_MSGHDR* h = hdr(dst);
        h->flags |= PROT_MSG_IN_RCVMSG;
        h->nframes = n;
        h->framei = i;
        h->datalen = dl;
        memcpy(dst->data, src->data, dl);
        sum += dl;
        if (i + 1 < n) {
            PROT_RCVMSG* next = Prot_get_rcvmsg(pprot);
            if (!next) {
                dst->pnext = first;
                give_back(pprot, first);
                return nullptr;
            }
            dst->pnext = next;
            dst = next;
            src = src->pnext;
        } else {
            dst->pnext = first;
        }
    }
    SYS_ASSERT(sum == first->count - sizeof(PROT_MSGHDR));
    Prot_check_rcvmsg_list(first);
    return first;
}

PROT_RCVMSG* Prot_clone_partial_rcvmsg_list(PROT_STATE* pprot, PROT_RCVMSG* prcvmsg, ULONG length) {
    PROT_CHECK_STATE(pprot);
    check_frame(prcvmsg);
    SYS_ASSERT(length >= sizeof(PROT_MSGHDR));
    SYS_ASSERT(length <= prcvmsg->count);
    const ULONG want = length - static_cast<ULONG>(sizeof(PROT_MSGHDR));
    SYS_ASSERT(Prot_frame_count(want) <= hdr(prcvmsg)->nframes);
    if (want == 0) {
        // A header-only copy: one frame without data.
        PROT_RCVMSG* f = Prot_get_rcvmsg(pprot);
        if (!f)
            return nullptr;
        f->count = length;
        f->prot_hdr.flags |= PROT_MSG_IN_RCVMSG;
        f->prot_hdr.nframes = 1;
        f->prot_hdr.framei = 0;
        f->prot_hdr.datalen = 0;
        return f;
    }
    PROT_RCVMSG* copy = Prot_alloc_rcvmsg_list(pprot, want);
    if (!copy)
        return nullptr;
    PROT_RCVMSG* src = prcvmsg;
    PROT_RCVMSG* dst = copy;
    ULONG copied = 0;
    do {
        USHORT dl = hdr(dst)->datalen;
        SYS_ASSERT(dl <= hdr(src)->datalen);
        memcpy(dst->data, src->data, dl);
        copied += dl;
        dst = dst->pnext;
        src = src->pnext;
    } while (dst != copy);
    SYS_ASSERT(copied == want);
    Prot_check_rcvmsg_list(copy);
    return copy;
}

int Prot_add_rcvmsg_frame(PROT_STATE* pprot, PROT_RCVMSG* pmsg, ULONG fdatalen) {
    PROT_CHECK_STATE(pprot);
    check_frame(pmsg);
    SYS_ASSERT(fdatalen >= 1 && fdatalen <= PROT_MAX_FMDATALEN);
    const ULONG n = hdr(pmsg)->nframes;
    SYS_ASSERT(n >= 1 && hdr(pmsg)->framei == 0);
    PROT_RCVMSG* f = Prot_get_rcvmsg(pprot);
    if (!f)
        return -1;
    f->pnext = pmsg;
    f->prot_hdr.flags |= PROT_MSG_IN_RCVMSG;
    f->prot_hdr.framei = n;
    f->prot_hdr.nframes = n + 1;
    f->prot_hdr.datalen = static_cast<USHORT>(fdatalen);
    pmsg->count += fdatalen;
    PROT_RCVMSG* cur = pmsg;
    for (ULONG i = 0; i < n; ++i) {
        check_frame(cur);
        SYS_ASSERT(hdr(cur)->nframes == n);
        hdr(cur)->nframes = n + 1;
        if (i + 1 == n) {
            SYS_ASSERT(cur->pnext == pmsg);
            cur->pnext = f;
        } else {
            cur = cur->pnext;
        }
    }
    return 1;
}

int Prot_split_rcvmsg(PROT_STATE* pprot, PROT_RCVMSG* pmsg, PROT_RCVMSG* pframe) {
    PROT_CHECK_STATE(pprot);
    check_frame(pmsg);
    SYS_ASSERT(pframe != NULL);
    const ULONG n = hdr(pmsg)->nframes;
    SYS_ASSERT(n >= 1 && hdr(pmsg)->framei == 0);
    if (pframe == pmsg || n == 1)
        return -1;
    ULONG k = 1;
    ULONGLONG d = hdr(pmsg)->datalen;
    PROT_RCVMSG* prev = pmsg;
    PROT_RCVMSG* cur = pmsg->pnext;
    while (cur != pframe) {
        if (k + 1 >= n || cur == pmsg)
            return -1;
        check_frame(cur);
        d += hdr(cur)->datalen;
        prev = cur;
        cur = cur->pnext;
        ++k;
    }
    SYS_ASSERT(pmsg->count >= d + sizeof(PROT_MSGHDR));
    pframe->count = static_cast<ULONG>(pmsg->count - d);
    pmsg->count = static_cast<ULONG>(d + sizeof(PROT_MSGHDR));
    PROT_RCVMSG* f = pmsg;
    for (ULONG i = 0; i < k; ++i) {
        SYS_ASSERT(hdr(f)->framei == i);
        hdr(f)->nframes = k;
        f = f->pnext;
    }
    prev->pnext = pmsg;
    ULONGLONG sum = 0;
    f = pframe;
    for (ULONG i = 0; i < n - k; ++i) {
        check_frame(f);
        hdr(f)->nframes = n - k;
        hdr(f)->framei = i;
        sum += hdr(f)->datalen;
        if (i + 1 == n - k)
            f->pnext = pframe;
        else
            f = f->pnext;
    }
    SYS_ASSERT(sum == pframe->count - sizeof(PROT_MSGHDR));
    return 1;
}

int Prot_append_rcvmsg(PROT_STATE* pprot, PROT_RCVMSG* pmsg, PROT_RCVMSG* pframe) {
    PROT_CHECK_STATE(pprot);
    check_frame(pmsg);
    check_frame(pframe);
    const ULONG n = hdr(pmsg)->nframes;
    const ULONG m = hdr(pframe)->nframes;
    SYS_ASSERT(n >= 1 && m >= 1 && hdr(pmsg)->framei == 0 && hdr(pframe)->framei == 0);
    PROT_RCVMSG* last = pmsg;
    for (ULONG i = 0; i < n; ++i) {
        SYS_ASSERT(last != pframe);
        hdr(last)->nframes = n + m;
        if (i + 1 < n)
            last = last->pnext;
    }
    SYS_ASSERT(last->pnext == pmsg);
    last->pnext = pframe;
    ULONGLONG sum = 0;
    PROT_RCVMSG* f = pframe;
    for (ULONG i = 0; i < m; ++i) {
        check_frame(f);
        hdr(f)->nframes = n + m;
        hdr(f)->framei = n + i;
        sum += hdr(f)->datalen;
        if (i + 1 == m) {
            SYS_ASSERT(f->pnext == pframe);
            f->pnext = pmsg;
        } else {
            f = f->pnext;
        }
    }
    SYS_ASSERT(sum == pframe->count - sizeof(PROT_MSGHDR));
    pmsg->count += static_cast<ULONG>(sum);
    return 1;
}

int Prot_encode_multimsg(PROT_STATE* pprot, ULONG nmsgs, PROT_RCVMSG** msglist) {
    PROT_CHECK_STATE(pprot);
    SYS_ASSERT(msglist != NULL && nmsgs >= 2 && nmsgs <= PROT_MAX_ENCODED_MSGS);
    ULONG total = 0;
    for (ULONG k = 0; k < nmsgs; ++k) {
        Prot_check_rcvmsg_list(msglist[k]);
        SYS_ASSERT(hdr(msglist[k])->nframes >= 1);
        total += hdr(msglist[k])->nframes;
    }
    ULONG s = 0;
    for (ULONG k = 0; k < nmsgs; ++k) {
        PROT_RCVMSG* f = msglist[k];
        const ULONG nf = hdr(f)->nframes;
        for (ULONG i = 0; i < nf; ++i) {
            PROT_RCVMSG* next = f->pnext;
            PROT_MSGHDR* h = hdr(f);
            h->multi_nframes = nf;
            h->framei = s + i;
            h->nframes = total;
            h->flags |= PROT_MSG_IS_MULTI;
            if (i + 1 == nf) {
                h->flags |= PROT_MSG_MULTI_LAST;
                h->multi_datalen = h->datalen;
                if (k + 1 < nmsgs) {
                    h->datalen = static_cast<USHORT>(PROT_MAX_FMDATALEN);
                    f->pnext = msglist[k + 1];
                } else {
                    f->pnext = msglist[0];
                }
            }
            f = next;
        }
        s += nf;
    }
    return 1;
}

int Prot_decode_multimsg(PROT_STATE* pprot, ULONG* pnmsgs, PROT_RCVMSG** msglist) {
    PROT_CHECK_STATE(pprot);
    SYS_ASSERT(pnmsgs != NULL && msglist != NULL && msglist[0] != NULL);
    PROT_RCVMSG* first = msglist[0];
    const ULONG total = hdr(first)->nframes;
    ULONG k = 0;
    ULONG idx = 0;
    PROT_RCVMSG* sub_first = first;
    PROT_RCVMSG* f = first;
    for (ULONG t = 0; t < total; ++t) {
        check_frame(f);
        PROT_MSGHDR* h = hdr(f);
        SYS_ASSERT(h->flags & PROT_MSG_IS_MULTI);
        PROT_RCVMSG* next = f->pnext;
        if (idx == 0) {
            SYS_ASSERT(k < PROT_MAX_ENCODED_MSGS);
            msglist[k] = f;
            sub_first = f;
        }
        h->framei = idx;
        h->nframes = h->multi_nframes;
        h->flags &= static_cast<UCHAR>(~PROT_MSG_IS_MULTI);
        if (h->flags & PROT_MSG_MULTI_LAST) {
            h->flags &= static_cast<UCHAR>(~PROT_MSG_MULTI_LAST);
            h->datalen = h->multi_datalen;
            f->pnext = sub_first;
            ++k;
            idx = 0;
        } else {
            ++idx;
        }
        f = next;
    }
    SYS_ASSERT(f == first);
    SYS_ASSERT(k >= 2 && k <= PROT_MAX_ENCODED_MSGS);
    *pnmsgs = k;
    return 1;
}

void Prot_copy_out_msg(PROT_RCVMSG* pmsg, void* pbuf, ULONG offset, ULONG length) {
    check_frame(pmsg);
    SYS_ASSERT(pbuf != NULL && length >= 1);
    SYS_ASSERT(hdr(pmsg)->framei == 0);
    SYS_ASSERT((ULONGLONG)offset + length <= pmsg->count);
    const ULONG n = hdr(pmsg)->nframes;
    auto* out = static_cast<UCHAR*>(pbuf);
    ULONG residual = length;
    PROT_RCVMSG* f = pmsg;
    for (ULONG i = 0; i < n && residual > 0; ++i) {
        check_frame(f);
        SYS_ASSERT(hdr(f)->nframes == n && hdr(f)->framei == i);
        const UCHAR* span;
        ULONG spanlen;
        if (i == 0) {
            // The first frame's header and data lie back to back.
            span = reinterpret_cast<const UCHAR*>(&f->prot_hdr);
            spanlen = static_cast<ULONG>(sizeof(PROT_MSGHDR)) + hdr(f)->datalen;
        } else {
            span = f->data;
            spanlen = hdr(f)->datalen;
        }
        if (offset >= spanlen) {
            offset -= spanlen;
        } else {
            ULONG take = spanlen - offset;
            if (take > residual)
                take = residual;
            memcpy(out, span + offset, take);
            out += take;
            residual -= take;
            offset = 0;
        }
        f = f->pnext;
    }
    SYS_ASSERT(residual == 0);
}

PROT_RCVMSG* Prot_copy_in_msg(PROT_STATE* pprot, const void* bufp, ULONG len) {
    PROT_CHECK_STATE(pprot);
    SYS_ASSERT(bufp != NULL);
    PROT_RCVMSG* pmsg = Prot_alloc_rcvmsg_list(pprot, len);
    if (!pmsg)
        return nullptr;
    auto* in = static_cast<const UCHAR*>(bufp);
    ULONG left = len;
    PROT_RCVMSG* pframe = pmsg;
    do {
        ULONG take = left < PROT_MAX_FMDATALEN ? left : PROT_MAX_FMDATALEN;
        memcpy(pframe->data, in, take);
        in += take;
        left -= take;
        pframe = pframe->pnext;
        if (left > 0)
            SYS_ASSERT(pframe != NULL && pframe != pmsg);
    } while (left > 0);
    return pmsg;
}

// stor_logq: log queue appends and reads. A log queue is a stored object of the log-queue application whose
// data is a circular log of fixed size (2 MiB, header included) holding timestamped items: an append drops
// just enough of the oldest items to make room for the new one, and a read collects the items later than a
// given time. The log's header keeps where the oldest item starts (head), where the next goes (free), the
// free bytes, the item count and a read cache: the place of an item an earlier read found, so that reads
// with a growing time start there instead of at the oldest item.
//
// Items lie between offset 32 and alloc_len in append order. An item's 12-byte header never wraps; its
// payload may continue at offset 32. When fewer than 12 bytes remain before alloc_len the next item starts
// at 32. The log may lie in received frames; every byte goes through the block accessors.
#include "store/stor_int.h"

#include <algorithm>

namespace {

constexpr ULONG kHdr = STOR_LQHDR_LEN;          // 32
constexpr ULONG kItem = sizeof(STOR_QITEM_HDR); // 12
constexpr ULONG kMargin = kItem;                // room kept beyond an item, so that free never meets head

struct Log {
    STOR_OBJDSC* d;
    ULONG base; // the data start
    STOR_LQHDR h;

    explicit Log(STOR_OBJDSC* log) : d(log), base(Stor_hdr_len(log->phdr)) {
        SYS_ASSERT(stor_obj_data_len(d) >= kHdr);
        stor_obj_read(d, base, &h, sizeof h);
        SYS_ASSERT(h.code == STOR_LQHDR_CODE);
        // An item may end exactly at alloc_len, leaving free_offset there until the next item wraps.
        SYS_ASSERT(h.free_len < h.alloc_len && h.head_offset < h.alloc_len && h.free_offset <= h.alloc_len);
        SYS_ASSERT(ULONGLONG(h.alloc_len) <= stor_obj_data_len(d));
    }
    void store() { stor_obj_write(d, base, &h, sizeof h); }
    STOR_QITEM_HDR item(ULONG off) const {
        SYS_ASSERT(off >= kHdr && ULONGLONG(off) + kItem <= h.alloc_len);
        STOR_QITEM_HDR ih;
        stor_obj_read(d, base + off, &ih, sizeof ih);
        SYS_ASSERT(ih.code == STOR_LQMSG_CODE);
        return ih;
    }
    // Where the item after one of `size` bytes at off starts, and where that item ends within the log.
    ULONG end_of(ULONG off, ULONG size) const {
        ULONGLONG end = ULONGLONG(off) + size;
        return end > h.alloc_len ? ULONG(kHdr + (end - h.alloc_len)) : ULONG(end);
    }
    ULONG next_of(ULONG off, ULONG size) const {
        ULONGLONG end = ULONGLONG(off) + size;
        if (end > h.alloc_len)
            return ULONG(kHdr + (end - h.alloc_len));
        return h.alloc_len - end < kItem ? kHdr : ULONG(end);
    }
};

// Drops the oldest item.
void drop_oldest(Log& log) {
    STOR_LQHDR& h = log.h;
    SYS_ASSERT(h.num_items > 0);
    STOR_QITEM_HDR ih = log.item(h.head_offset);
    ULONG size = kItem + ih.length;
    if (h.rc_time == ih.time && h.rc_offset == h.head_offset)
        h.rc_time = h.rc_offset = 0;
    stor_obj_zero(log.d, log.base + h.head_offset, kItem);
    h.num_items--;
    h.free_len += size;
    h.head_offset = log.next_of(h.head_offset, size);
    if (h.num_items == 0) {
        h.head_offset = 0;
        h.free_offset = kHdr;
    }
}

// Writes len bytes of the request from src_off into the log at off, continuing at 32 past alloc_len.
void write_wrapped(Log& log, ULONG off, STOR_OBJDSC* req, ULONG src_off, ULONG len) {
    ULONG first = std::min<ULONG>(len, log.h.alloc_len - off);
    stor_obj_copy(log.d, log.base + off, req, src_off, first);
    stor_obj_copy(log.d, log.base + kHdr, req, src_off + first, len - first);
}

// Places an item of t bytes (header ih, payload from the request): at free_offset when the free space
// there is one stretch up to the oldest item or reaches the end of the log; else, at the end of the log, at
// 32 when not even its header fits, split with its payload continuing at 32 otherwise. free_offset never
// passes the oldest item.
void place(Log& log, const STOR_QITEM_HDR& ih, STOR_OBJDSC* req, ULONG payload_off, ULONG t) {
    STOR_LQHDR& h = log.h;
    bool one_stretch = h.num_items > 0 && h.head_offset > h.free_offset;
    bool at_end = !one_stretch && h.alloc_len - h.free_offset < t;
    ULONG at = h.free_offset;
    if (at_end && h.alloc_len - h.free_offset < kItem)
        at = kHdr;
    if (h.num_items == 0)
        h.head_offset = kHdr;
    stor_obj_write(log.d, log.base + at, &ih, kItem);
    write_wrapped(log, at + kItem, req, payload_off, ih.length);
    h.free_offset = log.end_of(at, t);
    if (one_stretch || at_end)
        SYS_ASSERT(h.free_offset <= h.head_offset);
}

} // namespace

int Stor_logq_update(STOR_STATE* pstor, STOR_OBJDSC* plog, STOR_OBJDSC* req) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(plog);
    STOR_CHECK_DSC(req);
    STOR_CHECK_MGT(pstor->pstormgt);
    Sys_spin_guard g(&pstor->st_slock);
    SYS_ASSERT(stor_obj_data_len(plog) >= STOR_LOGQ_INITLEN);
    ULONG len = stor_obj_data_len(req);
    Sys_trace(6, "Stor_logq_update: data_len %d item_len %d", (int)len, (int)(len - STOR_QAPP_HDR_LEN));
    if (len < STOR_QAPP_HDR_LEN || len - STOR_QAPP_HDR_LEN > STOR_LOGQ_MAX_PAYLOAD)
        return STOR_ERR_NOT_FOUND;
    Log log(plog);
    STOR_LQHDR& h = log.h;
    ULONG t = len - STOR_QAPP_HDR_LEN + kItem;
    if (h.free_len < t + kMargin) {
        if (t > h.alloc_len - kHdr)
            return STOR_ERR_LOW_MEM;
        for (ULONG guard = 0; h.free_len < t + kMargin && h.num_items > 0; ++guard) {
            SYS_ASSERT(guard <= STOR_MAX_LOOP);
            drop_oldest(log);
        }
    }
    ULONG roff = Stor_hdr_len(req->phdr);
    STOR_QITEM_HDR ih{};
    stor_obj_read(req, roff, ih.lead, sizeof ih.lead);
    ih.code = STOR_LQMSG_CODE;
    ih.time = stor_clock->time_secs();
    ih.length = len - STOR_QAPP_HDR_LEN;
    place(log, ih, req, roff + STOR_QAPP_HDR_LEN, t);
    SYS_ASSERT(h.free_len >= t);
    h.num_items++;
    h.free_len -= t;
    log.store();
    return 1;
}

int Stor_logq_get_since(STOR_OBJDSC* plog, ULONG since, void* pbuf, ULONG* plen, ULONG buf_len) {
    STOR_CHECK_DSC(plog);
    SYS_ASSERT(plen != nullptr && (pbuf != nullptr || buf_len == 0));
    Log log(plog);
    STOR_LQHDR& h = log.h;
    if (h.num_items == 0)
        return STOR_ERR_NO_OBJ;
    SYS_ASSERT(h.head_offset >= kHdr);
    ULONG off = h.head_offset;
    bool cache_changed = false;
    if (h.rc_time != 0 || h.rc_offset != 0) {
        STOR_QITEM_HDR ih{};
        bool ok = h.rc_offset >= kHdr && ULONGLONG(h.rc_offset) + kItem <= h.alloc_len;
        if (ok)
            stor_obj_read(log.d, log.base + h.rc_offset, &ih, sizeof ih);
        if (ok && ih.code == STOR_LQMSG_CODE && ih.time == h.rc_time && h.rc_time <= since) {
            off = h.rc_offset;
        } else {
            h.rc_time = h.rc_offset = 0;
            cache_changed = true;
        }
    }
    ULONGLONG total = 0;
    ULONG copied = 0;
    bool cached = false;
    auto* out = static_cast<UCHAR*>(pbuf);
    for (ULONG i = 0; i < h.num_items; ++i) {
        STOR_QITEM_HDR ih = log.item(off);
        ULONG size = kItem + ih.length;
        if (ih.time > since) {
            if (!cached && off != h.head_offset) {
                cached = true;
                cache_changed |= h.rc_time != ih.time || h.rc_offset != off;
                h.rc_time = ih.time;
                h.rc_offset = off;
            }
            total += size;
            if (out != nullptr) {
                if (size > buf_len - copied)
                    break;
                ULONG first = std::min<ULONG>(size, h.alloc_len - off);
                stor_obj_read(log.d, log.base + off, out + copied, first);
                stor_obj_read(log.d, log.base + kHdr, out + copied + first, size - first);
                copied += size;
            }
        }
        if (log.end_of(off, size) == h.free_offset)
            break;
        off = log.next_of(off, size);
        SYS_ASSERT(off >= kHdr);
    }
    if (cache_changed)
        log.store();
    *plen = out != nullptr ? copied : ULONG(std::min<ULONGLONG>(total, 0xFFFFFFFFull));
    return 1;
}

int Stor_logq_read_since(STOR_STATE* pstor, STOR_OBJDSC* plog, ULONG since, STOR_OBJDSC** ppnew) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(plog);
    SYS_ASSERT(ppnew != nullptr);
    Sys_spin_guard g(&pstor->st_slock);
    ULONG len = 0;
    int rc = Stor_logq_get_since(plog, since, nullptr, &len, 0);
    if (rc == STOR_ERR_NO_OBJ)
        return rc;
    SYS_ASSERT(rc == 1);
    STOR_OBJDSC* pnew =
        Stor_alloc_obj(pstor->pstormgt, STOR_INFINITE_TIMEOUT, nullptr, len, 0, 0, &plog->phdr->key, 0, 0);
    if (pnew == nullptr)
        return STOR_ERR_LOW_MEM;
    ULONG got = 0;
    rc = Stor_logq_get_since(plog, since, reinterpret_cast<UCHAR*>(pnew->phdr) + Stor_hdr_len(pnew->phdr),
                             &got, len);
    SYS_ASSERT(rc == 1 && got == len);
    *ppnew = pnew;
    return 1;
}

// ---------------------------------------------------------------------------------------------------------------
// Creation: the log of a create request, its data the first item.

#define STOR_LOGQ_MAX_FIRST_ITEM 0x80000u // 524,288: the longest first item a create may carry

int Stor_logq_create(STOR_STATE* pstor, STOR_OBJDSC* req, STOR_OBJDSC** ppnew) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(req);
    STOR_MGT_STATE* m = pstor->pstormgt;
    STOR_CHECK_MGT(m);
    SYS_ASSERT(ppnew != nullptr && req->phdr != nullptr);
    Sys_trace(0, "Stor_logq_create: start\n");
    const STOR_OBJHDR* rh = req->phdr;
    ULONG item_len = stor_obj_data_len(req);
    // The item is the client's: one that is too long, or too short for its own 4-byte header, is refused.
    if (item_len > STOR_LOGQ_MAX_FIRST_ITEM || item_len < STOR_QAPP_HDR_LEN)
        return STOR_ERR_BAD_REQ;
    ULONG kstr = rh->il_kstr_len;
    STOR_OBJDSC* plog = Stor_alloc_obj(m, rh->timeout, nullptr, STOR_LOGQ_INITLEN, 0, 0, &rh->key, kstr, 0);
    if (plog == nullptr)
        return STOR_ERR_LOW_MEM;
    STOR_OBJHDR* lh = plog->phdr;
    Stor_set_obj_params(plog, rh->absolute_tout, rh->allow_lru, rh->allow_upd, rh->allow_repl, &rh->parent[0],
                        &rh->parent[1]);
    lh->req_param = 0;
    const ULONG layout = STOR_OBJFLAGS_NO_INDEX | STOR_OBJFLAGS_IL_KSTR;
    lh->obj_flags = (rh->obj_flags & ~layout) | (lh->obj_flags & layout);
    Stor_set_metadata(m, plog, nullptr);
    Stor_set_obj_rem_params(m, plog, 0, 0, 0, 0, 0, "NULL");
    lh->mst_ver_valid = 0;
    if (kstr != 0)
        stor_obj_copy(plog, plog->obj_len - kstr, req, req->obj_len - kstr, kstr);

    Sys_trace(6, "Stor_logq_init: start; item_len %d\n", (int)item_len);
    ULONG base = Stor_hdr_len(lh);
    SYS_ASSERT(stor_obj_data_len(plog) == STOR_LOGQ_INITLEN);
    ULONG roff = Stor_hdr_len(rh);
    STOR_QITEM_HDR ih{};
    stor_obj_read(req, roff, ih.lead, sizeof ih.lead);
    ih.code = STOR_LQMSG_CODE;
    ih.time = stor_clock->time_secs();
    ih.length = item_len - STOR_QAPP_HDR_LEN;
    stor_obj_write(plog, base + kHdr, &ih, kItem);
    stor_obj_copy(plog, base + kHdr + kItem, req, roff + STOR_QAPP_HDR_LEN, ih.length);
    ULONG used = kHdr + kItem + ih.length; // item length + 40
    stor_obj_zero(plog, base + used, STOR_LOGQ_INITLEN - used);
    STOR_LQHDR h{};
    h.code = STOR_LQHDR_CODE;
    h.alloc_len = STOR_LOGQ_INITLEN;
    h.free_len = STOR_LOGQ_INITLEN - used;
    h.num_items = 1;
    h.head_offset = kHdr;
    h.free_offset = used;
    stor_obj_write(plog, base, &h, sizeof h);
    *ppnew = plog;
    return 1;
}

// stor_msgq: message queue objects. A message queue is an ordinary stored object of the message-queue
// application whose data is a queue of messages: created by a store (its data the first message), appended
// to by updates, read whole by reads and purged of what was read by an update without data. It lives,
// replicates, expires and goes like any object of its partition; only the meaning of its data differs.
//
// Reads happen at the master only, so the extent a read handed out is known there alone. A purge therefore
// travels to the replicas with that extent (a 3-byte record as the update's data, written at the master by
// Stor_msgq_prepare_update before the update is forwarded), and every host purges the same bytes; whether
// an append fits depends only on the messages held, never on how far a host's block has grown, so master
// and replicas keep the same queue. The queue may lie in received frames (a replica's copy after a state
// transfer): every byte goes through the block accessors, and growth moves it into a block of its own.
#include "store/stor_int.h"

#include <algorithm>

namespace {

constexpr ULONG kHdr = STOR_MSGQ_HDR_LEN;              // 20
constexpr ULONG kItem = sizeof(STOR_QITEM_HDR);        // 12
constexpr ULONG kOverhead = kItem - STOR_QAPP_HDR_LEN; // 8: a message takes its own length plus 8

// A queue's header at the data start of its object, loaded and stored through the block accessors.
struct MsgQ {
    STOR_OBJDSC* d;
    ULONG base; // the data start
    STOR_MSGQ_HDR h;

    explicit MsgQ(STOR_OBJDSC* q) : d(q), base(Stor_hdr_len(q->phdr)) {
        SYS_ASSERT(stor_obj_data_len(d) >= kHdr);
        stor_obj_read(d, base, &h, sizeof h);
        SYS_ASSERT(h.code == STOR_MSGQHDR_CODE);
        SYS_ASSERT(h.read_offset >= kHdr && h.read_offset <= h.free_offset && h.free_offset <= h.alloc_len);
        SYS_ASSERT(h.alloc_len <= stor_obj_data_len(d));
    }
    void store() { stor_obj_write(d, base, &h, sizeof h); }
    STOR_QITEM_HDR item(ULONG off) const {
        STOR_QITEM_HDR ih;
        stor_obj_read(d, base + off, &ih, sizeof ih);
        SYS_ASSERT(ih.code == STOR_MSGQMSG_CODE);
        return ih;
    }
};

// Writes the request's data (an application message of m bytes) as a stored message at off of the queue.
void put_msg(STOR_OBJDSC* q, ULONG off, STOR_OBJDSC* req, ULONG m) {
    ULONG roff = Stor_hdr_len(req->phdr);
    STOR_QITEM_HDR ih{};
    stor_obj_read(req, roff, ih.lead, sizeof ih.lead);
    ih.code = STOR_MSGQMSG_CODE;
    ih.time = stor_clock->time_secs();
    ih.length = m - STOR_QAPP_HDR_LEN;
    stor_obj_write(q, off, &ih, sizeof ih);
    stor_obj_copy(q, off + kItem, req, roff + STOR_QAPP_HDR_LEN, ih.length);
}

// Bytes of the messages from offset 20 up to `to`, which must end on a message; -1 when it does not.
LONGLONG whole_messages(const MsgQ& q, ULONG to) {
    ULONG off = kHdr;
    for (ULONG guard = 0; off < to; ++guard) {
        SYS_ASSERT(guard <= STOR_MAX_LOOP);
        off += kItem + q.item(off).length;
    }
    return off == to ? LONGLONG(to - kHdr) : -1;
}

// Bytes of the leading whole messages that a read hands out: all of them up to STOR_MSGQ_MAX_READ, and
// never less than the first message, so that every read and purge makes progress.
ULONG leading_messages(const MsgQ& q) {
    ULONG n = q.h.free_offset - kHdr;
    if (n <= STOR_MSGQ_MAX_READ)
        return n;
    ULONG off = kHdr;
    for (ULONG guard = 0; off < q.h.free_offset; ++guard) {
        SYS_ASSERT(guard <= STOR_MAX_LOOP);
        ULONG size = kItem + q.item(off).length;
        if (off > kHdr && off - kHdr + size > STOR_MSGQ_MAX_READ)
            break;
        off += size;
    }
    return off - kHdr;
}

// Removes the first `extent` bytes of messages: the rest moves to offset 20, the freed tail is zeroed, and
// what was read beyond them stays read.
int purge(MsgQ& q, ULONG extent) {
    Sys_trace(6, "Stor_msgq_purge: start");
    if (extent == 0)
        return 1;
    ULONG rest = q.h.free_offset - kHdr - extent;
    stor_obj_move_down(q.d, q.base + kHdr, q.base + kHdr + extent, rest);
    stor_obj_zero(q.d, q.base + kHdr + rest, extent);
    q.h.free_offset = kHdr + rest;
    q.h.read_offset = q.h.read_offset > kHdr + extent ? q.h.read_offset - extent : kHdr;
    q.h.empty_reads = 0;
    q.store();
    return 1;
}

ULONG rec_extent(STOR_OBJDSC* req) {
    UCHAR rec[STOR_MSGQ_PURGE_REC_LEN];
    stor_obj_read(req, Stor_hdr_len(req->phdr), rec, sizeof rec);
    return ULONG(rec[0]) | ULONG(rec[1]) << 8 | ULONG(rec[2]) << 16;
}

// Resizes the queue's data; a queue stored in the store keeps the store's byte counts right, since its
// removal takes its current length off them. st_slock held.
int resize(STOR_STATE* pstor, STOR_OBJDSC* q, ULONG new_data_len) {
    ULONG old_net = Stor_get_net_obj_len(q), old_data = stor_obj_data_len(q);
    int rc = Stor_realloc_obj(pstor->pstormgt, q, new_data_len);
    if (rc != 1 || q->pstor != pstor || q->status != STOR_OBJ_STORED)
        return rc;
    LONGLONG dnet = LONGLONG(Stor_get_net_obj_len(q)) - old_net;
    SYS_ASSERT(LONGLONG(pstor->nmem) + dnet >= 0);
    pstor->nmem += ULONGLONG(dnet);
    if (stor_is_user_appid(q->phdr->key.app_id) && !(q->phdr->obj_flags & STOR_OBJFLAGS_DATASET)) {
        LONGLONG u = LONGLONG(pstor->user_mem) + (LONGLONG(new_data_len) - old_data);
        pstor->user_mem = u > 0 ? ULONGLONG(u) : 0;
    }
    return 1;
}

// Grows the queue for a message of m bytes that did not fit; the append follows.
int grow(STOR_STATE* pstor, STOR_OBJDSC* q, ULONG msg_len, ULONG data_len) {
    MsgQ cur(q);
    if (ULONGLONG(cur.h.free_offset) + msg_len + kOverhead > STOR_MSGQ_MAX_LEN)
        return STOR_ERR_LOW_MEM;
    ULONG n = ULONG(std::min<ULONGLONG>(ULONGLONG(data_len) + 10ull * msg_len + 80, STOR_MSGQ_MAX_LEN));
    Sys_trace(6, "Stor_msgq_update: realloc to expand queue");
    int rc = resize(pstor, q, n);
    if (rc != 1)
        return rc;
    SYS_ASSERT(stor_obj_data_len(q) == n);
    return 1;
}

} // namespace

int Stor_msgq_enq(STOR_OBJDSC* q, STOR_OBJDSC* req, ULONG msg_len, ULONG data_len) {
    STOR_CHECK_DSC(q);
    STOR_CHECK_DSC(req);
    Sys_trace(6, "Stor_msgq_enq: start");
    MsgQ mq(q);
    SYS_ASSERT(data_len >= mq.h.alloc_len && msg_len >= STOR_QAPP_HDR_LEN);
    if (data_len > mq.h.alloc_len)
        mq.h.alloc_len = data_len;
    Sys_trace(6, "item_len = %d tot_len = %d", (int)msg_len, (int)mq.h.alloc_len);
    if (mq.h.alloc_len - mq.h.free_offset < msg_len + kOverhead) {
        mq.store();
        return STOR_ERR_LOW_MEM;
    }
    put_msg(q, mq.base + mq.h.free_offset, req, msg_len);
    mq.h.free_offset += msg_len + kOverhead;
    mq.h.empty_reads = 0;
    mq.store();
    return 1;
}

int Stor_msgq_get_all(STOR_OBJDSC* q, void* pbuf, ULONG* plen, ULONG buf_len) {
    STOR_CHECK_DSC(q);
    SYS_ASSERT(plen != nullptr);
    Sys_trace(6, "Stor_msgq_get_all: start");
    MsgQ mq(q);
    if (mq.h.free_offset == kHdr) {
        if (mq.h.empty_reads < STOR_MSGQ_MAX_EMPTY_READS) {
            mq.h.empty_reads++;
            mq.store();
        }
        return STOR_ERR_NO_OBJ;
    }
    ULONG take = leading_messages(mq);
    *plen = take;
    if (pbuf == nullptr)
        return 1;
    if (buf_len < take)
        return STOR_ERR_NOT_FOUND;
    (void)mq.item(kHdr);
    stor_obj_read(q, mq.base + kHdr, pbuf, take);
    mq.h.read_offset = kHdr + take;
    mq.store();
    return 1;
}

int Stor_msgq_create(STOR_STATE* pstor, STOR_OBJDSC* req, STOR_OBJDSC** ppnew) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(req);
    SYS_ASSERT(ppnew != nullptr && req->phdr != nullptr);
    STOR_MGT_STATE* m = pstor->pstormgt;
    Sys_trace(6, "Stor_msgq_create: start");
    const STOR_OBJHDR* rh = req->phdr;
    ULONG len = stor_obj_data_len(req);
    if (len > STOR_MSGQ_MAX_MSGSZ || len < STOR_QAPP_HDR_LEN)
        return STOR_ERR_NOT_FOUND;
    ULONG data_len = 10 * len + 100;
    ULONG kstr = rh->il_kstr_len;
    STOR_OBJDSC* q = Stor_alloc_obj(m, rh->timeout, nullptr, data_len, 0, 0, &rh->key, kstr, 0);
    if (q == nullptr)
        return STOR_ERR_LOW_MEM;
    STOR_OBJHDR* qh = q->phdr;
    Stor_set_obj_params(q, rh->absolute_tout, rh->allow_lru, rh->allow_upd, rh->allow_repl, &rh->parent[0],
                        &rh->parent[1]);
    qh->req_param = 0;
    const ULONG layout = STOR_OBJFLAGS_NO_INDEX | STOR_OBJFLAGS_IL_KSTR;
    qh->obj_flags = (rh->obj_flags & ~layout) | (qh->obj_flags & layout);
    Stor_set_metadata(m, q, nullptr);
    Stor_set_obj_rem_params(m, q, 0, 0, 0, 0, 0, "NULL");
    qh->mst_ver_valid = 0;
    if (kstr != 0)
        stor_obj_copy(q, q->obj_len - kstr, req, req->obj_len - kstr, kstr);

    Sys_trace(6, "Stor_msgq_init: start");
    SYS_ASSERT(stor_obj_data_len(q) == data_len && data_len >= len + kOverhead + kHdr);
    ULONG base = Stor_hdr_len(qh);
    put_msg(q, base + kHdr, req, len);
    STOR_MSGQ_HDR h{STOR_MSGQHDR_CODE, data_len, 0, kHdr + len + kOverhead, kHdr};
    stor_obj_write(q, base, &h, sizeof h);
    *ppnew = q;
    return 1;
}

int Stor_msgq_update(STOR_STATE* pstor, STOR_OBJDSC* q, STOR_OBJDSC* req) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(q);
    STOR_CHECK_DSC(req);
    Sys_trace(6, "Stor_msgq_update: start");
    Sys_spin_guard g(&pstor->st_slock);
    ULONG len = stor_obj_data_len(req);
    if (len == 0) {
        // No record: this host purges what its own reads handed out.
        Sys_trace(6, "Stor_msgq_update: purge aand return");
        MsgQ mq(q);
        return purge(mq, mq.h.read_offset - kHdr);
    }
    if (len == STOR_MSGQ_PURGE_REC_LEN) {
        // The master's extent, the same on every host: it must end on a message.
        MsgQ mq(q);
        ULONG extent = rec_extent(req);
        if (ULONGLONG(extent) + kHdr > mq.h.free_offset || whole_messages(mq, kHdr + extent) < 0)
            return STOR_ERR_NOT_FOUND;
        return purge(mq, extent);
    }
    if (len < STOR_QAPP_HDR_LEN || len > STOR_MSGQ_MAX_MSGSZ)
        return STOR_ERR_NOT_FOUND;
    ULONG data_len = stor_obj_data_len(q);
    int rc = Stor_msgq_enq(q, req, len, data_len);
    if (rc != STOR_ERR_LOW_MEM)
        return rc;
    if ((rc = grow(pstor, q, len, data_len)) != 1)
        return rc;
    return Stor_msgq_enq(q, req, len, stor_obj_data_len(q));
}

int Stor_msgq_prepare_update(STOR_STATE* pstor, STOR_OBJDSC* req) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(req);
    ULONG len = stor_obj_data_len(req);
    if (len != 0)
        return len < STOR_QAPP_HDR_LEN ? STOR_ERR_NOT_FOUND : 1;
    ULONG extent;
    {
        Sys_spin_guard g(&pstor->st_slock);
        STOR_OBJDSC* q = Stor_find_obj(pstor, &req->phdr->key);
        if (q == nullptr)
            return 1;
        MsgQ mq(q);
        extent = mq.h.read_offset - kHdr;
    }
    int rc = Stor_realloc_obj(pstor->pstormgt, req, STOR_MSGQ_PURGE_REC_LEN);
    if (rc != 1)
        return rc;
    UCHAR rec[STOR_MSGQ_PURGE_REC_LEN] = {UCHAR(extent), UCHAR(extent >> 8), UCHAR(extent >> 16)};
    stor_obj_write(req, Stor_hdr_len(req->phdr), rec, sizeof rec);
    return 1;
}

int Stor_msgq_read(STOR_STATE* pstor, STOR_OBJDSC* q, STOR_OBJDSC** ppnew) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(q);
    SYS_ASSERT(ppnew != nullptr);
    STOR_MGT_STATE* m = pstor->pstormgt;
    Sys_trace(6, "Stor_msgq_read: start");
    Sys_spin_guard g(&pstor->st_slock);
    ULONG len = 0;
    int rc = Stor_msgq_get_all(q, nullptr, &len, 0);
    if (rc == STOR_ERR_NO_OBJ) {
        MsgQ mq(q);
        if (mq.h.empty_reads < STOR_MSGQ_MAX_EMPTY_READS || mq.h.alloc_len <= kHdr)
            return STOR_ERR_NO_OBJ;
        Sys_trace(6, "Stor_msgq_read: shrink the queue");
        if ((rc = resize(pstor, q, kHdr)) != 1) {
            Sys_trace(6, "Stor_msgq_read: realloc returns error %d", rc);
            return rc;
        }
        // The header survives the shrink; only its length is new.
        mq.h.alloc_len = kHdr;
        mq.base = Stor_hdr_len(q->phdr);
        mq.store();
        return STOR_ERR_NO_OBJ;
    }
    SYS_ASSERT(rc == 1);
    STOR_OBJDSC* pnew = Stor_alloc_obj(m, STOR_INFINITE_TIMEOUT, nullptr, len, 0, 0, &q->phdr->key, 0, 0);
    if (pnew == nullptr)
        return STOR_ERR_LOW_MEM;
    ULONG got = 0;
    rc = Stor_msgq_get_all(q, reinterpret_cast<UCHAR*>(pnew->phdr) + Stor_hdr_len(pnew->phdr), &got, len);
    SYS_ASSERT(rc == 1 && got == len);
    *ppnew = pnew;
    return 1;
}

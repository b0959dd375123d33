// filt_read: the client's reads, removes and locks of one object (types 3, 4, 6, 8, 9, 10, 28, 31, 42). The
// plan (filt_read_plan.cpp) decides from the header what is sent; this file reads the request's body parts,
// sends the request to the partition's master with the connection's waiter, maps the store's answer to
// the client's reply code and writes the reply: the header, then the object's data straight from the
// object's memory (one block, or frame by frame for an object that lives in received frames).
//
// A read may be answered from a copy of the object on this host: when this host holds the object (as a
// replica or as the master), the request carries that copy's version and the master answers "current"
// without sending the object again.
#include <chrono>
#include <cstring>

// The service's headers first: the client protocol's constants must precede the partition layer's macros.
#include "service/filt_dt_stats.h"
#include "service/filt_expire.h"
#include "service/filt_ig.h"
#include "service/filt_invoke.h"
#include "service/filt_read.h"
#include "service/filt_serve.h"
#include "service/filt_sim.h"
#include "service/filt_wid.h"

#include "partition/part.h"
#include "peer/prot.h"

namespace {

constexpr ULONG kPseudoTimeout = 2;      // minutes: a read-through's placeholder object
constexpr ULONG kRtRefreshNow = 1u << 2; // param2: refresh the placeholder at once
constexpr ULONG kRtNoPseudo = 1u << 5;   // param2: leave no placeholder
constexpr ULONG kReplyShmResult = 0x1;   // param3 of a reply: the data is a segment key
constexpr int32_t kReplyHandedOver = 2;  // a takeover: the object comes with its mastership
constexpr ULONG kEvReplyRoom = sizeof(STOR_EV_RPY_HDR) + STOR_DEF_NUMSEVDESCR * sizeof(STOR_EV_RPY_ENTRY);
constexpr UCHAR kDsMapFree = 0xA1;  // data-set map: its remove frees the map on every host
constexpr ULONG kQueueReadArg = 17; // the argument of a plain read of a queue: its items since then

// What a master request brought back.
struct Answer {
    int32_t code = 0;             // the store's answer (or the service's)
    ULONG value = 0;              // the object's version
    STOR_OBJDSC* pdsc = nullptr;  // the object read
    STOR_STATE* pstor = nullptr;  // its store, when it came from this host's store
    STOR_OBJDSC* local = nullptr; // the copy on this host the request named
    STOR_STATE* local_stor = nullptr;
    ULONG selector = 0;  // answer -214: the remote-store selector word of the proxy read
    bool remote = false; // code is the client-protocol result of a read through the remote stores
};

FILT_STATE* filt(FILT_SERVE_CTX* c) {
    return c->pfilt;
}

STOR_STATE* local_store(FILT_STATE* pfilt, ULONG partno) {
    if (pfilt->pstormgt == nullptr || partno >= STOR_DEF_NPART)
        return nullptr;
    STOR_STATE* s = &pfilt->pstormgt->store[partno];
    return s->code == STOR_STATE_CODE && s->in_use ? s : nullptr;
}

// Reads past what the plan did not read of the body, then checks that the service still serves.
bool finish_body(FILT_SERVE_CTX* c, ULONG done) {
    const ULONG rest = c->hdr.body_len - done;
    if (rest != 0 && !Filt_serve_flush_body(c, rest))
        return false;
    return Filt_serve_serving(c);
}

bool reply_refused(FILT_SERVE_CTX* c, int32_t code) {
    if (!finish_body(c, 0))
        return false;
    return Filt_serve_reply(c, code);
}

// ---- writing an object's bytes -------------------------------------------------------------------------

// Writes len bytes of the object from offset off: one write from a block, else frame by frame.
bool write_obj(FILT_SERVE_CTX* c, STOR_OBJDSC* pdsc, ULONG off, ULONG len) {
    if (len == 0)
        return true;
    PROT_MSGHDR* ph = &pdsc->phdr->part_hdr.repl_hdr.prot_hdr;
    if (pdsc->is_alloc || (ph->flags & PROT_MSG_IS_CONTIG) || !(ph->flags & PROT_MSG_IN_RCVMSG))
        return Filt_serve_write(c, reinterpret_cast<const UCHAR*>(pdsc->phdr) + off, len);
    PROT_RCVMSG* f = PROT_HDR_TO_RCVMSG(ph);
    const ULONG n = f->prot_hdr.nframes;
    for (ULONG i = 0; i < n && len > 0; ++i, f = f->pnext) {
        const UCHAR* span = i == 0 ? reinterpret_cast<const UCHAR*>(&f->prot_hdr) : f->data;
        const ULONG spanlen = (i == 0 ? ULONG(sizeof(PROT_MSGHDR)) : 0u) + f->prot_hdr.datalen;
        if (off >= spanlen) {
            off -= spanlen;
            continue;
        }
        const ULONG take = std::min(spanlen - off, len);
        if (!Filt_serve_write(c, span + off, take))
            return false;
        off = 0;
        len -= take;
    }
    SYS_ASSERT(len == 0);
    return true;
}

// Sends the reply header and len bytes of the object from offset off with one write when they make at
// most COMM_MAX_WRITEV pieces of COMM_MAX_STREAM_XFRLEN bytes in all (the same bytes as a header write
// followed by the object's writes); larger answers go as those writes.
bool send_with_obj(FILT_SERVE_CTX* c, STOR_OBJDSC* pdsc, ULONG off, ULONG len) {
    if (len == 0 || ULONGLONG(len) + sizeof c->hdr > COMM_MAX_STREAM_XFRLEN)
        return Filt_serve_send(c) && write_obj(c, pdsc, off, len);
    const ULONG off0 = off;
    iovec iov[COMM_MAX_WRITEV];
    int n = 0;
    iov[n++] = {&c->hdr, sizeof c->hdr};
    PROT_MSGHDR* ph = &pdsc->phdr->part_hdr.repl_hdr.prot_hdr;
    if (pdsc->is_alloc || (ph->flags & PROT_MSG_IS_CONTIG) || !(ph->flags & PROT_MSG_IN_RCVMSG)) {
        iov[n++] = {reinterpret_cast<UCHAR*>(pdsc->phdr) + off, len};
    } else {
        PROT_RCVMSG* f = PROT_HDR_TO_RCVMSG(ph);
        const ULONG nframes = f->prot_hdr.nframes;
        ULONG left = len;
        for (ULONG i = 0; i < nframes && left > 0; ++i, f = f->pnext) {
            UCHAR* span = i == 0 ? reinterpret_cast<UCHAR*>(&f->prot_hdr) : f->data;
            const ULONG spanlen = (i == 0 ? ULONG(sizeof(PROT_MSGHDR)) : 0u) + f->prot_hdr.datalen;
            if (off >= spanlen) {
                off -= spanlen;
                continue;
            }
            if (n == COMM_MAX_WRITEV)
                return Filt_serve_send(c) && write_obj(c, pdsc, off0, len);
            const ULONG take = std::min(spanlen - off, left);
            iov[n++] = {span + off, take};
            off = 0;
            left -= take;
        }
        SYS_ASSERT(left == 0);
    }
    Filt_serve_quiesce(c); // replies answered ahead go first
    return Comm_conn_writev(filt(c)->pcomm, c->pcd->hdl, iov, n) == 1;
}

ULONG data_len_of(const STOR_OBJDSC* pdsc) {
    const STOR_OBJHDR* h = pdsc->phdr;
    const long long n =
        static_cast<long long>(pdsc->obj_len) - Stor_hdr_len(h) - h->prop_len - h->il_kstr_len;
    return n > 0 ? static_cast<ULONG>(n) : 0;
}

void release(FILT_STATE* pfilt, STOR_OBJDSC* pdsc, STOR_STATE* pstor) {
    if (pdsc == nullptr)
        return;
    if (pstor != nullptr)
        Stor_release_store_obj(pstor, pdsc);
    else
        Stor_release_obj(pfilt->pstormgt, pdsc);
}

// ---- requests answered on this host --------------------------------------------------------------------

// A shared-memory result segment this host handed to a local client: released here, for that client only
// (its user as the kernel knows its connection, and its process).
bool serve_shm_release(FILT_SERVE_CTX* c) {
    if (!finish_body(c, 0))
        return false;
    const VESK_OBJKEY& k = c->hdr.key;
    int32_t code = CLMSG_NOT_FOUND;
    STOR_MMF_OWNER who;
    who.pid = c->hdr.pid;
    if (k.ext_obj_id.u32_comp[0] == filt(c)->host_id && filt(c)->pstormgt != nullptr &&
        Filt_auth_peer_uid(c, &who.uid)) {
        const int rc = Stor_free_mmf(filt(c)->pstormgt, k.obj_id.u64_comp[0], k.obj_id.u64_comp[1], who);
        code = rc == 1 ? CLMSG_SUCCESS : rc == -2 ? CLMSG_NOT_AUTHORIZED : CLMSG_NOT_FOUND;
    }
    return Filt_serve_reply(c, code);
}

// A data-set read for a shared-memory result names the client it is for in its argument's second parent
// key; a client whose user cannot be told gets its result on the connection.
void shm_owner(FILT_SERVE_CTX* c, STOR_OBJHDR* h) {
    if (!(h->req_param & STOR_RD_DS_MMF))
        return;
    ULONG uid = 0;
    if (!Filt_auth_peer_uid(c, &uid)) {
        h->req_param &= ~(STOR_RD_DS_MMF | 0x20000000u);
        return;
    }
    VESK_OBJKEY& o = h->parent[1];
    o = VESK_OBJKEY{};
    o.app_id = STOR_APPID_MMF;
    o.obj_id.u32_comp[0] = uid;
    o.obj_id.u32_comp[1] = ULONG(c->hdr.pid);
}

// A data set's partition selection map on this host: 0xA5 makes the map of the id in the key's fourth
// object-id word, 0xA6 hands out its next partition (param1: partition | previous use count << 16).
bool serve_kcm(FILT_SERVE_CTX* c) {
    const VESK_OBJKEY& k = c->hdr.key;
    STOR_MGT_STATE* m = filt(c)->pstormgt;
    const ULONG id = k.obj_id.u32_comp[3];
    if (m == nullptr)
        return Filt_serve_reply(c, CLMSG_NOT_IMPLEMENTED);
    if (k.obj_id.u8_comp[4] == 0xA5) {
        Sys_trace(6, "Create KC metadata for dsid %d\n", int(id));
        return Filt_serve_reply(c, Stor_mgt_kcm_alloc(m, id) == 1 ? 1 : CLMSG_FAILED);
    }
    const ULONG bid = Stor_mgt_kcm_get_bid(m, id);
    if (bid == 0xFFFFu)
        return Filt_serve_reply(c, CLMSG_FAILED);
    Sys_trace(6, "Return KC bucket id %x for dsid %d\n", unsigned(bid), int(id));
    Filt_serve_set_reply(c, 1, 0);
    c->hdr.param1 = bid;
    return Filt_serve_send(c);
}

// A request object sent as a create to the key's master, waited for: its result.
int create_at_master(FILT_SERVE_CTX* c, STOR_OBJDSC* pdsc, ULONG flags) {
    FILT_STATE* pfilt = filt(c);
    STOR_OBJHDR& h = *pdsc->phdr;
    Stor_acquire_obj(pfilt->pstormgt, pdsc); // the request's own reference, given back when it is done
    h.req_type = FILT_STORE_OBJ;
    h.req_param = flags;
    h.part_hdr.value = 0;
    h.part_hdr.lock_tkt.ulong_val = 0;
    FILT_REVENT_RESULT r{};
    int rc = Filt_serve_to_master(c, Stor_get_partno(&h.key), &h.part_hdr, pdsc->obj_len, 0, 1, 0, &r);
    if (rc != 1) {
        Stor_release_obj(pfilt->pstormgt, pdsc);
        return FILT_ERR_NOT_LOCAL;
    }
    return r.ret_code;
}

// The partition's event buffer: the client's position record in, the events since then out.
bool serve_events(FILT_SERVE_CTX* c, const FILT_RD_PLAN& p) {
    FILT_STATE* pfilt = filt(c);
    const ULONG n = p.arg_len;
    const ULONG buflen = n + kEvReplyRoom;
    auto* buf = static_cast<UCHAR*>(Sys_malloc(buflen, FILT_ORIGIN_READ_BUF));
    if (buf == nullptr) {
        if (!finish_body(c, 0))
            return false;
        c->hdr.param3 = 0;
        return Filt_serve_reply(c, CLMSG_NO_MEMORY);
    }
    if (!Filt_serve_read_body(c, buf, n) || !finish_body(c, n)) {
        Sys_free(buf);
        return false;
    }
    STOR_STATE* pstor = local_store(pfilt, c->partno);
    int32_t code = CLMSG_FAILED;
    ULONG more = 0, data_len = 0;
    if (pstor != nullptr) {
        __atomic_store_n(&pfilt->pstormgt->track_events, 1, __ATOMIC_RELEASE);
        int rc = Stor_get_events(pstor, buf, buflen, &more);
        if (rc == STOR_ERR_NO_OBJ) {
            // The partition has no event buffer yet: make one, and report no events this time.
            VESK_OBJKEY k = Stor_evbuf_key(c->partno);
            STOR_OBJDSC* ring = Filt_alloc_reqobj(pfilt, sizeof(STOR_EV_BUF), 0, 0, 0, 0, &k, 0);
            if (ring != nullptr)
                create_at_master(c, ring, 0);
            code = CLMSG_NOT_FOUND;
        } else if (rc == 1 || rc == STOR_RET_REPL_STATUS) {
            STOR_EV_RPY_HDR rh;
            std::memcpy(&rh, buf + n, sizeof rh);
            code = rc;
            data_len = rh.nentries * ULONG(sizeof(STOR_EV_RPY_ENTRY)) + ULONG(sizeof rh);
        }
    }
    Filt_serve_set_reply(c, code, data_len, Filt_reply_fields::param2);
    c->hdr.param3 = more;
    bool ok = Filt_serve_send(c, buf + n, data_len);
    Sys_free(buf);
    return ok;
}

// ---- master requests -----------------------------------------------------------------------------------

// The request header of a plan: a request descriptor for the key.
FILT_REQ* build_request(FILT_SERVE_CTX* c, const FILT_RD_PLAN& p, const VESK_OBJKEY& key) {
    FILT_REQ* q = Filt_alloc_req(filt(c), p.req_type, &key);
    STOR_OBJHDR& h = q->req_hdr.hdr;
    h.req_param = p.flags;
    h.part_hdr.value = p.update_id;
    h.part_hdr.lock_tkt.ulong_val = p.lock_tkt;
    std::memset(h.parent, 0, sizeof h.parent);
    std::memset(h.mst_name, 0, sizeof h.mst_name);
    h.notify_value = p.req_type == FILT_REMOVE_OPT_REQ ? c->hdr.aux_param2 : 0;
    return q;
}

// The argument object of a data-set read: the argument from the body, the request header taken over.
STOR_OBJDSC* argument_object(FILT_SERVE_CTX* c, const FILT_RD_PLAN& p, FILT_REQ* q, bool* pok) {
    FILT_STATE* pfilt = filt(c);
    const STOR_OBJHDR& qh = q->req_hdr.hdr;
    STOR_OBJDSC* a =
        Stor_alloc_obj(pfilt->pstormgt, 0, nullptr, p.arg_len, 0, STOR_INDEX_BLOCK_LEN, &qh.key, 0, 0);
    if (a == nullptr) {
        *pok = Filt_serve_flush_body(c, p.arg_len);
        return nullptr;
    }
    STOR_OBJHDR& ah = *a->phdr;
    *pok = Filt_serve_read_body(c, reinterpret_cast<UCHAR*>(&ah) + Stor_hdr_len(&ah), p.arg_len);
    ah.key = qh.key;
    ah.parent[0] = qh.parent[0];
    ah.req_param = qh.req_param;
    ah.obj_flags = (ah.obj_flags & (STOR_OBJFLAGS_NO_INDEX | STOR_OBJFLAGS_IL_KSTR)) | qh.obj_flags;
    ah.req_type = qh.req_type;
    ah.part_hdr.value = qh.part_hdr.value;
    ah.part_hdr.lock_tkt = qh.part_hdr.lock_tkt;
    return a;
}

// The local copy a read may be answered from; the request then names its version.
void name_local_copy(FILT_SERVE_CTX* c, const FILT_RD_PLAN& p, STOR_OBJHDR* h, Answer* a) {
    // Reads that answer with an object of their own have no local copy to answer from.
    if (c->hdr.msg_type == CLMSG_READMETA_REQ_MSG || p.copy_check || p.remote_rt ||
        p.arg != Filt_rd_arg::none || (h->req_param & (STOR_RD_QUEUE | STOR_RD_PART_QUERY)) ||
        (h->key.app_id & MGTI_APPID_SPACE_MASK) != 0)
        return;
    STOR_STATE* s = local_store(filt(c), c->partno);
    ULONG len = 0;
    if (s == nullptr || Stor_acquire_obj_by_key(s, &a->local, &len, &h->key) != 1)
        return;
    a->local_stor = s;
    h->part_hdr.value = a->local->update_id;
}

// A plain read of a log or message queue reads its items, with a 4-byte argument object that takes over the
// request header. None when memory is short.
STOR_OBJDSC* queue_argument(FILT_SERVE_CTX* c, FILT_REQ* q) {
    FILT_STATE* pfilt = filt(c);
    const STOR_OBJHDR& qh = q->req_hdr.hdr;
    const ULONG arg = kQueueReadArg;
    STOR_OBJDSC* a =
        Stor_alloc_obj(pfilt->pstormgt, 0, &arg, sizeof arg, 0, STOR_INDEX_BLOCK_LEN, &qh.key, 0, 0);
    if (a == nullptr)
        return nullptr;
    STOR_OBJHDR& ah = *a->phdr;
    std::memset(reinterpret_cast<UCHAR*>(&ah) + STOR_HDR_LEN, 0, STOR_INDEX_BLOCK_LEN);
    ah.key = qh.key;
    ah.parent[0] = qh.parent[0];
    ah.req_param = qh.req_param | STOR_RD_QUEUE;
    ah.req_type = qh.req_type;
    ah.part_hdr.value = qh.part_hdr.value;
    ah.part_hdr.lock_tkt = qh.part_hdr.lock_tkt;
    return a;
}

bool is_queue_key(FILT_STATE* pfilt, const VESK_OBJKEY& k) {
    STOR_MGT_STATE* m = pfilt->pstormgt;
    return m != nullptr && k.app_id != STOR_APPID_UNSET &&
           (k.app_id == m->logq_appid || k.app_id == m->msgq_appid);
}

// A takeover: the reading store's name (the body's first param3 bytes) becomes the master store of the
// copy here, and the reader's version travels in the word after it (compared with the object's version when
// the reader asked for the object only if it changed). The header's own update id is the partition layer's.
bool takeover_request(FILT_SERVE_CTX* c, const FILT_RD_PLAN& p, STOR_OBJHDR* h, ULONG* pdone) {
    const ULONG n = c->hdr.param3;
    if (!Filt_serve_read_body(c, h->mst_name, n))
        return false;
    h->mst_name[std::min<ULONG>(n, sizeof h->mst_name - 1)] = 0;
    h->rem_uid = p.update_id;
    h->part_hdr.value = 0;
    *pdone += n;
    return true;
}

// Sends the plan's request and waits for the answer. False when the connection must close.
bool ask_master(FILT_SERVE_CTX* c, const FILT_RD_PLAN& p, Answer* a) {
    FILT_STATE* pfilt = filt(c);
    VESK_OBJKEY key = c->hdr.key;
    if (p.ds_byte != 0)
        key.obj_id.u8_comp[4] = p.ds_byte;
    if ((key.app_id & MGTI_APPID_SPACE_MASK) == STOR_APPID_SPACE_DEPEND)
        key.flags &= ~0x4u;
    FILT_REQ* q = build_request(c, p, key);
    STOR_OBJHDR* h = &q->req_hdr.hdr;
    ULONG done = 0;
    if (p.seg_key) {
        if (!Filt_serve_read_body(c, &h->parent[0], sizeof(VESK_OBJKEY))) {
            Filt_free_req(pfilt, q);
            return false;
        }
        done += sizeof(VESK_OBJKEY);
    }
    STOR_OBJDSC* arg = nullptr;
    if (p.arg == Filt_rd_arg::dataset) {
        bool ok = true;
        arg = argument_object(c, p, q, &ok);
        Filt_free_req(pfilt, q);
        q = nullptr;
        done += p.arg_len;
        if (!ok || !finish_body(c, done)) {
            if (arg != nullptr)
                Stor_free_obj(pfilt->pstormgt, arg);
            return false;
        }
        if (arg == nullptr) {
            a->code = STOR_ERR_LOW_MEM;
            return true;
        }
        h = arg->phdr;
        shm_owner(c, h);
        Stor_acquire_obj(pfilt->pstormgt, arg); // the partition layer's, given back when the read is done
    } else if (p.takeover && !takeover_request(c, p, h, &done)) {
        Filt_free_req(pfilt, q);
        return false;
    } else if (!finish_body(c, done)) {
        Filt_free_req(pfilt, q);
        return false;
    } else if (p.is_read && c->hdr.msg_type == CLMSG_READ_REQ_MSG && is_queue_key(pfilt, key)) {
        arg = queue_argument(c, q);
        Filt_free_req(pfilt, q);
        q = nullptr;
        if (arg == nullptr) {
            a->code = STOR_ERR_LOW_MEM;
            return true;
        }
        h = arg->phdr;
        Stor_acquire_obj(pfilt->pstormgt, arg); // the partition layer's, given back when the read is done
    }
    UCHAR option = p.copy_check;
    if (p.is_read && !p.copy_check) {
        name_local_copy(c, p, h, a);
        option = a->local != nullptr;
    }
    if (q != nullptr)
        q->ref_count += 1;
    FILT_REVENT_RESULT r{};
    const ULONG len = arg != nullptr ? arg->obj_len : FILT_REQ_HDR_LEN;
    int rc = Filt_serve_to_master(c, c->partno, &h->part_hdr, len, p.lcl_only, p.is_update,
                                  p.is_read ? option : 0, &r, p.lock_req != 0);
    if (rc != 1) {
        // Refused before the partition layer took it: no done event will give it back.
        Sys_trace(6, "Takeover req failed -- not local!\n");
        if (q != nullptr) {
            q->ref_count = 0;
            Filt_free_req(pfilt, q);
        } else {
            Stor_release_obj(pfilt->pstormgt, arg);
        }
        a->code = FILT_ERR_NOT_LOCAL;
        return true;
    }
    a->code = r.ret_code == PART_RES_LOST && p.lcl_only ? FILT_ERR_NOT_LOCAL : r.ret_code;
    a->value = r.value;
    a->pdsc = r.ret_code == STOR_ERR_PROXY_SYNC ? nullptr : r.pdsc;
    if (r.ret_code == STOR_ERR_PROXY_SYNC)
        a->selector = static_cast<ULONG>(reinterpret_cast<uintptr_t>(r.pdsc));
    a->pstor = r.pstor;
    return true;
}

// A read-through that found nothing leaves a placeholder at the master (unless the client said not to);
// the reply tells the client whether a refresh is under way.
int32_t read_through_reply(FILT_SERVE_CTX* c, int32_t answer) {
    if (answer == STOR_ERR_IS_PSEUDO)
        return CLMSG_READ_THROUGH;
    const ULONG o = c->hdr.param2;
    if (!(o & kRtNoPseudo)) {
        STOR_OBJDSC* d = Filt_alloc_reqobj(filt(c), 0, 0, 0, 0, kPseudoTimeout, &c->hdr.key, 0);
        if (d == nullptr) {
            Sys_trace(0, "Tr [fil-cr-r 2]\n");
        } else {
            if (o & kRtRefreshNow)
                d->phdr->bs_timeout = 0;
            int rc = create_at_master(
                c, d, (o & kRtRefreshNow) ? STOR_UPD_PSEUDO | STOR_UPD_REFRESH_NOW : STOR_UPD_PSEUDO);
            if (rc < 0)
                Sys_trace(0, "Tr [fil-cr-r 1] %d\n", rc);
        }
    }
    return (o & kRtRefreshNow) ? CLMSG_READ_THROUGH : CLMSG_NOT_FOUND;
}

// The reply code of an answer.
int32_t reply_code(FILT_SERVE_CTX* c, const FILT_RD_PLAN& p, const Answer& a) {
    if (a.remote)
        return a.code;
    if (a.code == STOR_ERR_PROXY_SYNC)
        return FILT_RD_NOT_SERVED; // the object's data must come from its remote master store
    if (p.takeover && a.code == STOR_RET_TAKEOVER)
        return kReplyHandedOver;
    if (a.code >= 0) {
        if (p.lock_req && !PART_TKT_HAS_REQID(ULONG(a.code)))
            Sys_trace(0, "Tr [fil-cr-r 0a] %x\n", ULONG(a.code));
        return a.code;
    }
    int32_t code = Filt_rd_reply_code(a.code);
    if (code == CLMSG_FAILED && a.code != STOR_ERR_BAD_REQ && a.code != PART_RES_REINIT)
        Sys_trace(0, "Tr [fil-cr-r 0b] %d\n", a.code);
    if (p.read_through && code == CLMSG_NOT_FOUND)
        return read_through_reply(c, a.code);
    return code;
}

// What a successful remove starts. The objects that depend on a removed key (types 4 and 8) are expired
// at their masters once the remove has succeeded: a remove the store refused (locked under another ticket,
// another version, no such object) leaves the parent in place, so its dependents stay too. Work that this
// daemon does not run yet is traced, never implied.
void after_remove(FILT_SERVE_CTX* c, const FILT_RD_PLAN& p, int32_t code) {
    const VESK_OBJKEY& k = c->hdr.key;
    if (code < 0 || p.is_read || (p.req_type != FILT_REMOVE_REQ && p.req_type != FILT_REMOVE_OPT_REQ))
        return;
    if (p.req_type == FILT_REMOVE_REQ && p.how == Filt_rd_how::master &&
        (k.app_id & MGTI_APPID_SPACE_MASK) != STOR_APPID_SPACE_DEPEND)
        Filt_expire_depend(filt(c), &c->pcd->revent, &k);
    if (Filt_is_grid_key(k))
        Filt_stop_ig(filt(c), true, k);
    if (k.app_id != 0 && k.app_id == filt(c)->widgets_appid)
        Filt_svrpmi_keylist_remove(filt(c), k);
    if (k.app_id != 0 && k.app_id == filt(c)->sim_control_appid)
        Filt_send_simctl(filt(c), FILT_SIM_CTL_REMOVED, k);
}

// The reply of a dependency record's read: u32 1, u32 count and the record's dependents (none without a
// record object).
bool send_dep_keys(FILT_SERVE_CTX* c, int32_t code, ULONG value, STOR_OBJDSC* out) {
    ULONG n = 0;
    VESK_OBJKEY* keys = out != nullptr ? Filt_dep_record_keys(out, &n) : nullptr;
    if (out != nullptr && keys == nullptr)
        code = CLMSG_NO_MEMORY;
    const ULONG head[2] = {1, n};
    const ULONG data_len = code > 0 ? ULONG(sizeof head) + n * ULONG(sizeof(VESK_OBJKEY)) : 0;
    Filt_serve_set_reply(c, code, data_len);
    c->hdr.param1 = value;
    c->hdr.param3 = 0;
    bool ok = Filt_serve_send(c, data_len != 0 ? head : nullptr, data_len != 0 ? ULONG(sizeof head) : 0);
    if (ok && data_len != 0 && n != 0)
        ok = Filt_serve_write(c, keys, n * ULONG(sizeof(VESK_OBJKEY)));
    if (keys != nullptr)
        Sys_free(keys);
    return ok;
}

// The reply of a remote store's read: the object's metadata, data, properties and inline key string, in
// that order, with data_len counting the metadata and the data, param6 the properties and param5 the key
// string; no bytes when there is no object to send (the reader's copy is current, or an error).
bool send_repl_read(FILT_SERVE_CTX* c, int32_t code, ULONG value, STOR_OBJDSC* out) {
    const bool with_obj = code > 0 && out != nullptr;
    const STOR_OBJHDR* h = with_obj ? out->phdr : nullptr;
    const ULONG dlen = with_obj ? data_len_of(out) : 0;
    const ULONG plen = with_obj ? h->prop_len : 0, klen = with_obj ? h->il_kstr_len : 0;
    Filt_serve_set_reply(c, code, with_obj ? dlen + ULONG(sizeof(VESK_OBJ_METADATA)) : 0);
    c->hdr.param1 = value;
    c->hdr.param3 = 0;
    c->hdr.param5 = klen;
    c->hdr.param6 = plen;
    if (!with_obj)
        return Filt_serve_send(c);
    VESK_OBJ_METADATA md;
    std::memset(&md, 0, sizeof md);
    Stor_get_metadata(&md, out);
    return Filt_serve_send(c, &md, ULONG(sizeof md)) &&
           write_obj(c, out, Stor_hdr_len(h), dlen + plen + klen);
}

// Writes the reply of a read, remove or lock, with the object's data where there is some.
bool send_answer(FILT_SERVE_CTX* c, const FILT_RD_PLAN& p, Answer& a) {
    int32_t code = reply_code(c, p, a);
    STOR_OBJDSC* out = nullptr;
    STOR_STATE* out_stor = nullptr;
    ULONG data_len = 0;
    if (code > 0 && a.pdsc != nullptr) {
        out = a.pdsc;
        out_stor = a.pstor;
    } else if (code > 0 && a.local != nullptr) {
        out = a.local; // the master found our copy current
        out_stor = a.local_stor;
        a.value = a.local->update_id;
        a.local = nullptr;
    }
    const bool key_list = (p.flags & STOR_RD_PART_QUERY) != 0 && code > 0;
    if (key_list)
        data_len = out != nullptr ? Filt_key_list_len(out, false) : 8;
    else if (out != nullptr)
        data_len = data_len_of(out);
    after_remove(c, p, code);
    bool ok = true;
    if (p.dep_keys) {
        ok = send_dep_keys(c, code, a.value, out);
    } else if (!p.one_way && key_list) {
        // A partition's keys: the list head and the keys, or an empty list.
        Filt_serve_set_reply(c, code, data_len);
        c->hdr.param1 = a.value;
        c->hdr.param3 = 0;
        static const uint32_t kEmpty[2] = {STOR_QRY_LIST_KIND_KEYS, 0};
        ok = Filt_serve_send(c) &&
             (out != nullptr ? Filt_write_key_list(c, out, data_len) : Filt_serve_write(c, kEmpty, 8));
    } else if (!p.one_way && c->hdr.msg_type == CLMSG_REPL_READ_REQ_MSG) {
        ok = send_repl_read(c, code, a.value, out);
    } else if (!p.one_way) {
        Filt_serve_set_reply(c, code, data_len);
        c->hdr.param1 = a.value;
        c->hdr.param3 = 0;
        if (out != nullptr && (p.flags & STOR_RD_DS_MMF) && (out->phdr->obj_flags & STOR_OBJFLAGS_ISMMFKEY) &&
            data_len == sizeof(VESK_OBJKEY))
            c->hdr.param3 = kReplyShmResult;
        ok = out == nullptr ? Filt_serve_send(c) : send_with_obj(c, out, Stor_hdr_len(out->phdr), data_len);
    }
    release(filt(c), out, out_stor);
    if (out != a.pdsc)
        release(filt(c), a.pdsc, a.pstor);
    release(filt(c), a.local, a.local_stor);
    return ok;
}

// The per-operation counters of a master request: reads (those with a lock apart too) and removes.
void count_request(FILT_STATE* pfilt, const CLMSG_HDR& h, const FILT_RD_PLAN& p) {
    if (p.is_read) {
        Filt_stat_add(pfilt, FILT_STAT_NRD);
        Filt_stat_add(pfilt, FILT_STAT_LIVE_RD);
        if (p.lock_req)
            Filt_stat_add(pfilt, FILT_STAT_NRDL);
    } else if (h.msg_type == CLMSG_REMOVE_REQ_MSG || h.msg_type == CLMSG_REMOVE_LOCKED_REQ_MSG ||
               h.msg_type == CLMSG_REPL_REMOVE_REQ_MSG) {
        Filt_stat_add(pfilt, FILT_STAT_NDEL);
    }
}

// The object here is a proxy whose data must come from the remote store that masters it: the read goes
// through the remote stores on this connection's waiter, and the answer becomes the read's.
// A miss of a remote read-through asks the application's remote stores, none known first.
void read_from_remote(FILT_SERVE_CTX* c, const FILT_RD_PLAN& p, Answer* a, bool miss = false) {
    constexpr ULONG kNoIndex = MGTI_DEF_MAX_REM_STORES, kPacked = 0x10000u, kStoredTkt = 0x80FFFFFFu;
    Sys_trace(6, "Read returns in error; needs sync rt %d cli_repl_rt %d\n", miss ? 0 : 1, miss ? 1 : 0);
    const bool plain_lock = c->hdr.msg_type == CLMSG_LOCK_REQ_MSG;
    ULONG index = p.copy_check && !plain_lock && !miss ? a->selector : kNoIndex;
    ULONG ver_valid = 0;
    if (!(index & kPacked)) {
        if (index < kNoIndex && !p.lock_req && c->hdr.msg_type != CLMSG_READMETA_REQ_MSG) {
            ver_valid = 1;
            Sys_trace(6, "mst_verno is valid; cur_mst_index %d\n", int(index));
        } else {
            index = kNoIndex;
        }
    }
    Sys_trace(6, "Perform sync rt; mst index %d; cli_repl_rt %d ret_code %d need_syn_rt %d \n", int(index), 0,
              int(a->code), 1);
    ULONG cli_ver = p.update_id, dlen = 0;
    STOR_OBJDSC* d = nullptr;
    STOR_STATE* ds = nullptr;
    int rc = Filt_read_remote(filt(c), &c->hdr.key, ver_valid, a->value, index, 1, p.lock_req, p.lock_tkt,
                              p.copy_check, &cli_ver, &d, &ds, &dlen, &c->pcd->revent);
    Sys_trace(6, "Frr returns %d; cli_read_ver = %d datalen = %d\n", rc, int(cli_ver), int(dlen));
    a->pstor = nullptr;
    a->pdsc = nullptr;
    if (rc != 1) {
        a->code = rc; // already a client-protocol result
        a->remote = true;
        return;
    }
    a->code = p.lock_req ? int32_t(p.lock_tkt & kStoredTkt) : 1;
    a->value = cli_ver;
    if (plain_lock && d != nullptr) {
        release(filt(c), d, ds);
        d = nullptr;
        ds = nullptr;
    }
    a->pdsc = d;
    a->pstor = ds;
}

bool serve_master(FILT_SERVE_CTX* c, const FILT_RD_PLAN& p) {
    FILT_STATE* pfilt = filt(c);
    count_request(pfilt, c->hdr, p);
    // The clock is read only while latencies are kept: two reads of it per request are not free.
    const bool timed = p.is_read && __atomic_load_n(&pfilt->lstats_enabled, __ATOMIC_RELAXED) != 0;
    const auto t0 = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    Answer a;
    if (p.is_read)
        Filt_stat_add(pfilt, FILT_STAT_NRDPD);
    const bool asked = ask_master(c, p, &a);
    if (p.is_read)
        Filt_stat_sub(pfilt, FILT_STAT_NRDPD);
    if (!asked)
        return false;
    if (a.code == STOR_ERR_PROXY_SYNC) // only reads and locks of a proxy answer so
        read_from_remote(c, p, &a);
    else if (a.code == STOR_ERR_NO_OBJ && p.remote_rt && c->hdr.msg_type != CLMSG_READMETA_REQ_MSG)
        read_from_remote(c, p, &a, true);
    const bool ok = send_answer(c, p, a);
    if (timed) {
        const auto usec =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
        Filt_stat_latency(pfilt, false, static_cast<uint64_t>(usec.count()),
                          c->hdr.ret_code > 0 ? c->hdr.data_len : 0);
    }
    return ok;
}

} // namespace

bool Filt_serve_read(FILT_SERVE_CTX* c) {
    FILT_STATE* pfilt = filt(c);
    const FILT_RD_PLAN p = Filt_rd_plan(&c->hdr, pfilt->compat_218 != 0, c->own_host != 0);
    c->one_way = p.one_way;
    switch (p.how) {
    case Filt_rd_how::refuse:
        return reply_refused(c, p.reject_code);
    case Filt_rd_how::shm_release:
        return serve_shm_release(c);
    case Filt_rd_how::events:
        return serve_events(c, p);
    case Filt_rd_how::kcm:
        return serve_kcm(c);
    case Filt_rd_how::dt_stats:
        return Filt_serve_dt_stats(c);
    case Filt_rd_how::master:
        break;
    }
    return serve_master(c, p);
}

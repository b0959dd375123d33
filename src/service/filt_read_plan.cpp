// filt_read_plan: what the service makes of a client's read, remove or lock request, decided from the
// header alone. Every value a client controls (type, option bits, key form, lock ticket, lengths of the
// body parts) is checked here; what the client library never sends is refused with an error reply, so the
// request that reaches the partition layer and the store always carries a ticket and flags they accept.
#include <cstring>

#include "service/filt_keys.h"
#include "service/filt_read.h"
#include "store/stor_hdr.h"

namespace {

constexpr uint32_t kTktTypeShift = 24;
constexpr uint32_t kTktTypeMask = 0x3Fu << kTktTypeShift;
constexpr uint32_t kTktOwnerChk = 0x40000000u;

constexpr uint8_t kReqRead = 2, kReqRemove = 4, kReqLock = 10, kReqUnlock = 11, kReqRemoveOpt = 15,
                  kReqHdrUpdate = 17;

// The request kinds by message type: what is sent and which ticket the request must carry.
enum class Tkt : uint8_t { none, lock, unlock, read_opt };
struct Kind {
    uint32_t msg_type;
    uint8_t req_type;
    uint8_t is_update;
    Tkt tkt;
};
constexpr Kind kKinds[] = {
    {CLMSG_READ_REQ_MSG, kReqRead, 0, Tkt::read_opt},
    {CLMSG_READ_LOCK_OLD_REQ_MSG, kReqRead, 0, Tkt::lock},
    {CLMSG_READMETA_REQ_MSG, kReqRead, 0, Tkt::read_opt},
    {CLMSG_REPL_READ_REQ_MSG, kReqRead, 0, Tkt::none},
    {CLMSG_REMOVE_REQ_MSG, kReqRemove, 1, Tkt::none},
    {CLMSG_REMOVE_LOCKED_REQ_MSG, kReqRemove, 1, Tkt::unlock},
    {CLMSG_REPL_REMOVE_REQ_MSG, kReqRemoveOpt, 1, Tkt::none},
    {CLMSG_LOCK_REQ_MSG, kReqLock, 1, Tkt::lock},
    {CLMSG_UNLOCK_REQ_MSG, kReqUnlock, 1, Tkt::unlock},
};

// Read option bits of param2 and the request flags they set.
struct OptFlag {
    uint32_t bit;
    uint32_t flag;
};
constexpr OptFlag kOptFlags[] = {
    {1u << 3, STOR_RD_NO_RESTART},
    {1u << 9, STOR_RD_PROXY_REDIRECT},
};
constexpr uint32_t kOptCopyCheck = 1u << 0, kOptReadThrough = 1u << 1, kOptLock = 1u << 4;
constexpr uint32_t kOptRemoteRt = 1u << 6, kOptPartQuery = 1u << 10, kOptOwnerChk = 1u << 11;
constexpr uint32_t kOptShm = 1u << 12, kOptShmReuse = 1u << 14, kOptEvents = 1u << 15;
constexpr uint32_t kOptDtStats = 1u << 16;

// Data-set reads: object-id byte 4 names the read and is rewritten to the object that holds the data.
struct DsRead {
    uint8_t op;
    uint8_t holder;
    uint32_t flag;
};
constexpr DsRead kDsReads[] = {
    {0xA8, 0xA7, STOR_RD_DS_KEYLIST}, {0xAC, 0xAA, STOR_RD_DS_KEYLIST}, {0xA9, 0xA7, STOR_RD_DS_KVPS},
    {0xAD, 0xAA, STOR_RD_DS_KVPS},    {0xAB, 0xAA, STOR_RD_DS_KVP},
};

constexpr uint32_t kKeyFlagDepRead = 0x4;
constexpr uint32_t kAppLocalQueryLo = 0xB0000000u, kAppLocalQueryHi = 0xBFFFFFFFu;
constexpr uint8_t kKcmAlloc = 0xA5, kKcmBucket = 0xA6;

// Remove options of param1 (types 4 and 8) and type 28's reply switch.
constexpr uint32_t kRmEraseBehind = 1u << 5, kRmConditional = 1u << 1, kRmWantsReply = 1u << 24;

FILT_RD_PLAN refuse(FILT_RD_PLAN p, int32_t code) {
    p.how = Filt_rd_how::refuse;
    p.reject_code = code;
    p.arg = Filt_rd_arg::none;
    p.arg_len = 0;
    p.body_need = 0;
    return p;
}

// The ticket a request sends; false when the client's ticket does not fit the request.
bool make_ticket(Tkt rule, const CLMSG_HDR* h, bool compat_218, FILT_RD_PLAN* p) {
    const uint32_t t = h->lock_tkt;
    switch (rule) {
    case Tkt::none:
        p->lock_tkt = 0;
        return t == 0;
    case Tkt::read_opt:
        if (!(h->param2 & kOptLock)) {
            p->lock_tkt = 0;
            return t == 0;
        }
        [[fallthrough]];
    case Tkt::lock: {
        uint32_t s = (t & ~kTktTypeMask) | (PART_TKT_REQ_LOCK << kTktTypeShift);
        if ((h->param2 & kOptOwnerChk) && !compat_218)
            s |= kTktOwnerChk;
        p->lock_tkt = s;
        p->lock_req = 1;
        return !PART_TKT_IS_BLANK_LOCK_REQ(s) && PART_TKT_HAS_REQID(s) && PART_TKT_IS_VALID(s);
    }
    case Tkt::unlock: {
        uint32_t s = (t & ~kTktTypeMask) | (PART_TKT_REQ_UNLOCK << kTktTypeShift);
        p->lock_tkt = s;
        return PART_TKT_HAS_REQID(s) && PART_TKT_IS_VALID(s);
    }
    }
    return false;
}

// The body parts of a read: the segment key, then the argument. False when they do not fit the body.
bool plan_body(const CLMSG_HDR* h, FILT_RD_PLAN* p) {
    uint64_t need = p->seg_key ? sizeof(VESK_OBJKEY) : 0;
    need += p->arg_len;
    if (need > h->body_len)
        return false;
    p->body_need = static_cast<uint32_t>(need);
    return true;
}

// Reads answered on this host or not served here; true when the plan is settled.
bool plan_local_read(const CLMSG_HDR* h, FILT_RD_PLAN* p) {
    const VESK_OBJKEY& k = h->key;
    if (h->msg_type != CLMSG_READ_REQ_MSG)
        return false;
    if (k.app_id >= kAppLocalQueryLo && k.app_id <= kAppLocalQueryHi) {
        *p = refuse(*p, FILT_RD_NOT_SERVED); // local key queries of this host's stores
        return true;
    }
    if (k.app_id == FILT_APPID_DATASET &&
        (k.obj_id.u8_comp[4] == kKcmAlloc || k.obj_id.u8_comp[4] == kKcmBucket)) {
        // Partition selection maps of data sets: answered from this host's maps, no body, no lock.
        if (h->body_len != 0 || p->lock_req)
            *p = refuse(*p, FILT_RD_BAD_REQUEST);
        else
            p->how = Filt_rd_how::kcm;
        return true;
    }
    return false;
}

// A remote store's read of an object mastered here (type 42): the object with its metadata, properties and
// key string, or nothing when the reader's version (param1, with param2 bit 0) is current. The reader's
// store name (param3 bytes, at most 79) comes in a name field of at most 80 bytes. With param2 bit 7 the
// reader takes the object over: a local-only update at the master makes the copy here a proxy of the
// reader's store (named by that field) and hands the object to the reader, unless (bit 0) the reader's
// version is current.
FILT_RD_PLAN plan_repl_read(const CLMSG_HDR* h, FILT_RD_PLAN p) {
    constexpr uint32_t kTakeover = 1u << 7, kNameField = 80;
    p.is_read = 1;
    if ((h->param2 & ~(kTakeover | kOptCopyCheck)) != 0 || h->body_len > kNameField ||
        h->param3 >= kNameField || h->param3 > h->body_len || (h->key.flags & FILT_KEYFLAG_DATASET))
        return refuse(p, FILT_RD_BAD_REQUEST);
    // Only applications' objects travel between sites: never the store's own (the login table, records of
    // applications, companions), which another site has no business reading.
    if (h->key.app_id >= STOR_APPID_SYSTEM)
        return refuse(p, FILT_RD_BAD_REQUEST);
    p.flags |= STOR_RD_FOR_REMOTE;
    if (h->param2 & kTakeover) {
        // The copy here becomes a proxy of a store that must be named.
        if (h->param3 == 0)
            return refuse(p, FILT_RD_BAD_REQUEST);
        p.takeover = 1;
        p.is_read = 0;
        p.is_update = 1;
        p.lcl_only = 1;
        p.req_type = kReqHdrUpdate;
        p.flags |= STOR_UPD_REM_TAKEOVER;
        p.update_id = h->param1;
        if (h->param2 & kOptCopyCheck)
            p.flags |= STOR_UPD_OPT_TAKEOVER;
        return p;
    }
    if (h->param2 & kOptCopyCheck) {
        p.copy_check = 1;
        p.update_id = h->param1;
    }
    return p;
}

FILT_RD_PLAN plan_read(const CLMSG_HDR* h, bool own_host, FILT_RD_PLAN p) {
    const uint32_t o = h->param2;
    const VESK_OBJKEY& k = h->key;
    if (h->msg_type == CLMSG_REPL_READ_REQ_MSG)
        return plan_repl_read(h, p);
    p.is_read = 1;
    if (plan_local_read(h, &p))
        return p;
    if ((o & kOptDtStats) && (k.flags & VESK_OBJKEY_FLAG_PARTNO)) {
        // A twin grid's statistics on this host: a plain read of a partition this host masters, with
        // nothing else asked of it.
        if (h->msg_type != CLMSG_READ_REQ_MSG || p.lock_req || h->body_len != 0 || (o & ~kOptDtStats) != 0 ||
            (k.obj_id.u32_comp[0] & 0xFFFFu) >= 1024)
            return refuse(p, FILT_RD_BAD_REQUEST);
        p.how = Filt_rd_how::dt_stats;
        return p;
    }
    // A parent's dependency record is read as the list of its dependents, unless the key's flag 0x4 asks
    // for the record itself.
    if ((k.app_id & MGTI_APPID_SPACE_MASK) == STOR_APPID_SPACE_DEPEND && !(k.flags & kKeyFlagDepRead) &&
        h->msg_type == CLMSG_READ_REQ_MSG) {
        // The list is the reply's data: no option that returns something else goes with it.
        if ((o & (kOptShm | kOptShmReuse | kOptEvents | kOptPartQuery)) || (k.flags & FILT_KEYFLAG_DATASET))
            return refuse(p, FILT_RD_BAD_REQUEST);
        p.dep_keys = 1;
    }
    for (const OptFlag& f : kOptFlags)
        if (o & f.bit)
            p.flags |= f.flag;
    if (o & kOptCopyCheck) {
        p.copy_check = 1;
        p.update_id = h->param1;
    }
    p.read_through = (o & kOptReadThrough) != 0;
    // A read-through leaves a placeholder whose refresh is backing-store work.
    if (p.read_through && !Filt_key_backing_store_ok(k))
        return refuse(p, FILT_RD_BAD_REQUEST);
    // A read-through to the backing store takes precedence over one to the remote stores.
    // Only applications' objects are read from other sites.
    p.remote_rt = (o & kOptRemoteRt) && !p.read_through && k.app_id < STOR_APPID_SYSTEM ? 1 : 0;
    if (o & kOptPartQuery) {
        if (!(k.flags & VESK_OBJKEY_FLAG_PARTNO))
            return refuse(p, FILT_RD_BAD_REQUEST);
        if ((k.obj_id.u32_comp[0] & 0xFFFFu) >= 1024)
            return refuse(p, FILT_RD_BAD_REQUEST);
        p.flags |= STOR_RD_PART_QUERY;
    }
    if ((o & kOptShm) && own_host) {
        p.flags |= STOR_RD_DS_MMF;
        if (o & kOptShmReuse)
            p.flags |= 0x20000000u;
    }
    p.seg_key = (o & kOptShmReuse) != 0;
    if (h->msg_type == CLMSG_READMETA_REQ_MSG)
        p.flags |= STOR_RD_METADATA;
    if (o & kOptEvents) {
        const uint32_t n = h->param3;
        if (n < sizeof(STOR_EV_REQ_HDR) || n > FILT_RD_MAX_EVREQ_LEN ||
            (n - sizeof(STOR_EV_REQ_HDR)) % sizeof(STOR_EV_NOTIF_REQ) != 0 || p.lock_req)
            return refuse(p, FILT_RD_BAD_REQUEST);
        p.how = Filt_rd_how::events;
        p.arg = Filt_rd_arg::events;
        p.arg_len = n;
    } else if (k.flags & FILT_KEYFLAG_DATASET) {
        const DsRead* d = nullptr;
        for (const DsRead& r : kDsReads)
            if (r.op == k.obj_id.u8_comp[4])
                d = &r;
        if (d == nullptr || h->param3 > FILT_RD_MAX_EVREQ_LEN)
            return refuse(p, FILT_RD_BAD_REQUEST);
        p.flags |= d->flag;
        p.ds_byte = d->holder;
        p.arg = Filt_rd_arg::dataset;
        p.arg_len = h->param3;
    }
    if (!plan_body(h, &p))
        return refuse(p, FILT_RD_BAD_REQUEST);
    return p;
}

FILT_RD_PLAN plan_remove(const CLMSG_HDR* h, FILT_RD_PLAN p) {
    if (h->msg_type == CLMSG_REPL_REMOVE_REQ_MSG) {
        p.one_way = !(h->param1 & kRmWantsReply);
        return p;
    }
    if (h->param1 & kRmEraseBehind) {
        if (!Filt_key_backing_store_ok(h->key))
            return refuse(p, FILT_RD_BAD_REQUEST);
        p.flags |= STOR_RM_ERASEBEH;
    }
    if (h->param1 & kRmConditional)
        p.flags |= STOR_RM_CONDITIONAL;
    p.update_id = h->param2;
    if (h->msg_type == CLMSG_REMOVE_REQ_MSG && h->key.app_id == FILT_APPID_SHM_RESULT)
        p.how = Filt_rd_how::shm_release;
    return p;
}

} // namespace

FILT_RD_PLAN Filt_rd_plan(const CLMSG_HDR* h, bool compat_218, bool own_host) {
    FILT_RD_PLAN p;
    std::memset(&p, 0, sizeof p);
    p.how = Filt_rd_how::master;
    const Kind* kind = nullptr;
    for (const Kind& k : kKinds)
        if (k.msg_type == h->msg_type)
            kind = &k;
    if (kind == nullptr)
        return refuse(p, FILT_RD_NOT_SERVED);
    p.req_type = kind->req_type;
    p.is_update = kind->is_update;
    if (!make_ticket(kind->tkt, h, compat_218, &p))
        return refuse(p, FILT_RD_BAD_REQUEST);
    // Removes and locks change the object: never one of the store's own (its companions, dependency
    // records, the event ring).
    if ((p.is_update || p.lock_req) && !Filt_key_writable(h->key))
        return refuse(p, FILT_RD_BAD_REQUEST);
    if (kind->req_type == kReqRead)
        return plan_read(h, own_host, p);
    if (kind->req_type == kReqRemove || kind->req_type == kReqRemoveOpt)
        return plan_remove(h, p);
    return p;
}

namespace {

struct CodeMap {
    int32_t answer;
    int32_t reply;
};
constexpr CodeMap kCodes[] = {
    {-221, CLMSG_NOT_READY},        {-220, CLMSG_REMOTE_READ_FAILED},
    {-219, CLMSG_NOT_IMPLEMENTED},  {-218, CLMSG_PROXY_FOUND},
    {-215, CLMSG_READ_THROUGH},     {-210, CLMSG_EXISTS},
    {-209, CLMSG_VERSION_MISMATCH}, {-208, CLMSG_NOT_FOUND},
    {-204, CLMSG_NO_MEMORY},        {-203, CLMSG_NOT_FOUND},
    {-202, CLMSG_LOCKED},           {-201, CLMSG_FAILED},
    {-101, CLMSG_FAILED},
};

} // namespace

int32_t Filt_rd_reply_code(int32_t answer) {
    if (answer >= 0)
        return answer;
    for (const CodeMap& c : kCodes)
        if (c.answer == answer)
            return c.reply;
    return CLMSG_FAILED;
}

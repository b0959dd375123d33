// filt_put_plan: what a put, metadata update or replication-data request becomes, as a pure function of its
// header and extended-data header, and the reply code of the store's answer. Linked alone by its tests and
// the fuzzer.
#include "service/filt_put.h"

#include <cstring>

#include "common/sys_util.h"
#include "partition/part_hdr.h"
#include "service/filt_keys.h"
#include "store/stor_hdr.h"

namespace {

// ---- request options (param1)
// -------------------------------------------------------------------------------
constexpr uint32_t kRefreshAhead = 1u << 0, kWriteBehind = 1u << 1, kImmutable = 1u << 2,
                   kPutSwitch = 1u << 3, kMeta = 1u << 4, kWriteNow = 1u << 5, kAbsTout1 = 1u << 6,
                   kAllowLru = 1u << 7, kAllowRepl = 1u << 8, kUpdate = 1u << 9, kPutLock = 1u << 10,
                   kLockedUpd = 1u << 11, kUnlock = 1u << 12, kCondUpd = 1u << 13, kExt = 1u << 14,
                   kParams = 1u << 15, kCoh16 = 1u << 16, kCoh17 = 1u << 17, kProxyUpd = 1u << 18,
                   kCohOn = 1u << 19, kAbsTout2 = 1u << 20, kContig = 1u << 22, kRestart = 1u << 23,
                   kReplies = 1u << 24, kReplaceApp = 1u << 25, kBsMeta = 1u << 26, kRemName = 1u << 27;

constexpr uint32_t kMetaLen = sizeof(VESK_OBJ_METADATA);                        // 448
constexpr uint32_t kIndexLen = VESKLIB_DEF_MAX_INDEX * sizeof(VESK_INDEX_SPEC); // 320
constexpr uint32_t kMaxTimeout = 0x3FFFFFu;                                     // seconds
constexpr uint32_t kMaxBsTimeout = 0x400000u;
constexpr uint32_t kMaxRemName = 79;
constexpr uint8_t kDatasetKeyFlag = 0x40;
constexpr uint8_t kChunkCreate = 0xA7, kChunkPutKvps = 0xAA;

constexpr uint64_t kMaxDataLen = 0x40000000u; // the largest object the client library sends

constexpr uint32_t kTktTypeMask = 0x3F000000u, kTktOwnerChk = 0x40000000u;

// Request flags of backing-store work: write behind now, and replication data's backing-store settings.
constexpr uint32_t kFlagWriteNow = 0x100u, kFlagBsMeta = 0x8000u;

uint32_t with_tkt_type(uint32_t tkt, uint32_t type) {
    return (tkt & ~(kTktTypeMask | kTktOwnerChk)) | (type << 24);
}

FILT_PUT_PLAN refuse(FILT_PUT_PLAN p, int32_t code) {
    p.reject_code = code;
    return p;
}

// The timeout word of a request: granularity in the top nibble (0 minutes, 1 seconds), value below.
bool timeout_ok(uint32_t word) {
    const uint32_t gran = word >> 28, v = word & 0x0FFFFFFFu;
    if (gran > 1)
        return false;
    return (gran == 1 ? uint64_t(v) : uint64_t(v) * 60) <= kMaxTimeout;
}

// The extended-data header: its code, block count and blocks; the lengths of the parts it announces.
bool read_ext(const void* ext, uint32_t ext_len, FILT_PUT_PLAN* p) {
    CLMSG_EXTDATA_HDR e{};
    std::memcpy(&e, ext, ext_len < sizeof e ? ext_len : sizeof e);
    if (e.code != CLMSG_EXTHDR_CODE || e.num_blocks < 1 || e.num_blocks > VESKLIB_MAX_DATA_BLOCKS ||
        ext_len != Clmsg_extdata_hdr_len(e.num_blocks))
        return false;
    bool seen[MGTI_EXTDATA_MAX_TYPE + 1] = {};
    for (uint32_t i = 0; i < e.num_blocks; ++i) {
        const CLMSG_EXTDATA_BLOCK& b = e.blocks[i];
        if (b.type <= MGTI_EXTDATA_NULL || b.type > MGTI_EXTDATA_MAX_TYPE || seen[b.type] || b.length == 0)
            return false;
        seen[b.type] = true;
        if (b.type == MGTI_EXTDATA_KEYSTRING)
            p->kstr_len = b.length;
        else if (b.type == MGTI_EXTDATA_PROPSPEC)
            p->prop_len = b.length;
        else
            p->parents_len = b.length;
    }
    p->ext_len = ext_len;
    return p->parents_len % sizeof(VESK_OBJKEY) == 0;
}

// Lock tickets of a put: put-and-lock asks for a lock, a locked update works under one (and may give it
// back); any other put carries none.
bool put_ticket(const CLMSG_HDR* h, bool compat_218, FILT_PUT_PLAN* p) {
    const uint32_t o = h->param1, t = h->lock_tkt;
    if ((o & kPutLock) && (o & kLockedUpd))
        return false;
    if (o & kPutLock) {
        p->lock_tkt = with_tkt_type(t, PART_TKT_REQ_LOCK) | (compat_218 ? 0 : kTktOwnerChk);
        p->lock_req = 1;
        return !PART_TKT_IS_BLANK_LOCK_REQ(p->lock_tkt) && PART_TKT_HAS_REQID(p->lock_tkt);
    }
    if (o & kLockedUpd) {
        p->lock_tkt = with_tkt_type(t, (o & kUnlock) ? PART_TKT_REQ_UNLOCK : PART_TKT_REQ_LOCK);
        return PART_TKT_HAS_REQID(t);
    }
    p->lock_tkt = 0;
    return t == 0;
}

// Backing-store mode, immutability, timeouts, LRU, replication and coherency, shared by types 21 and 37.
bool object_options(const CLMSG_HDR* h, FILT_PUT_PLAN* p) {
    const uint32_t o = h->param1;
    // Replication data carries its kind in param2; its backing-store settings come with its metadata.
    if ((o & (kRefreshAhead | kWriteBehind)) && h->msg_type != CLMSG_REPL_DATA_REQ_MSG) {
        if (h->param2 >= kMaxBsTimeout)
            return false;
        p->obj_flags |= (o & kRefreshAhead) ? STOR_OBJFLAGS_REFRESHA : STOR_OBJFLAGS_WRITEBEH;
        p->bs_timeout = h->param2;
    }
    if (o & kImmutable)
        p->obj_flags |= STOR_OBJFLAGS_IMMUTABLE;
    p->absolute_tout = (o & kAbsTout1) ? 1 : (o & kAbsTout2) ? 2 : 0;
    p->allow_lru = (o & kAllowLru) ? 1 : 0;
    p->allow_repl = (o & kAllowRepl) ? 1 : 0;
    p->coh_policy = !(o & kCohOn) ? 3 : (o & kCoh16) ? 1 : (o & kCoh17) ? 2 : 0;
    if (p->coh_policy == 2)
        p->obj_flags |= STOR_OBJFLAGS_MST_PEND;
    return true;
}

bool is_dataset_chunk(const CLMSG_HDR* h) {
    const uint8_t op = h->key.obj_id.u8_comp[4];
    return (h->key.flags & kDatasetKeyFlag) && (op == kChunkCreate || op == kChunkPutKvps);
}

// A data-set chunk is a plain create-or-update of chunk 0's key: no lock, update, metadata, backing store,
// remote role or replaced application goes with it. A key/value put names its allocation length in
// aux_param1: the room its buffer gives the data set's blocks.
bool plan_chunk(const CLMSG_HDR* h, FILT_PUT_PLAN* p) {
    constexpr uint32_t kNotWithChunks = kRefreshAhead | kWriteBehind | kMeta | kUpdate | kPutLock |
                                        kLockedUpd | kUnlock | kCondUpd | kCohOn | kReplaceApp;
    if ((h->param1 & kNotWithChunks) || h->data_len < 12)
        return false;
    p->obj_flags |= STOR_OBJFLAGS_DATASET;
    if (h->key.obj_id.u8_comp[4] == kChunkPutKvps) {
        if (h->aux_param1 < h->data_len || h->aux_param1 > kMaxDataLen)
            return false;
        p->extra_len = h->aux_param1 - h->data_len;
    }
    return true;
}

FILT_PUT_PLAN plan_put(const CLMSG_HDR* h, bool compat_218, FILT_PUT_PLAN p) {
    const uint32_t o = h->param1;
    if (!timeout_ok(uint32_t(h->ret_code)) || !put_ticket(h, compat_218, &p))
        return refuse(p, CLMSG_FAILED);
    p.timeout = uint32_t(h->ret_code);
    p.dataset = is_dataset_chunk(h) ? 1 : 0;
    if (p.dataset && (!plan_chunk(h, &p) || p.ext_len != 0))
        return refuse(p, CLMSG_FAILED);
    p.contiguous = ((o & kContig) || (h->key.flags & kDatasetKeyFlag)) ? 1 : 0;
    p.put_switch = (o & kPutSwitch) ? 1 : 0;
    p.req_type = (o & (kPutSwitch | kUpdate)) ? 3 : 1;
    if (o & kUpdate) {
        if (o & kParams)
            p.flags |= 0x800u | ((o & kRestart) ? 0x800000u : 0);
        p.set_params = (o & kParams) ? 2 : 0;
    } else {
        p.set_params = 1;
    }
    if (!object_options(h, &p))
        return refuse(p, CLMSG_FAILED);
    // An update keeps the stored object's backing-store mode, immutability and coherency role: only a
    // create may make a pending master.
    if (o & kUpdate)
        p.obj_flags &= ~(STOR_OBJFLAGS_REFRESHA | STOR_OBJFLAGS_WRITEBEH | STOR_OBJFLAGS_IMMUTABLE |
                         STOR_OBJFLAGS_MST_PEND);
    if (o & kMeta) {
        p.flags |= 0x4u;
        p.meta_len = kMetaLen;
        p.index_len = kIndexLen;
    }
    if (o & kWriteNow)
        p.flags |= kFlagWriteNow;
    if (o & kCondUpd) {
        p.flags |= 0x400u;
        p.update_id = h->param2;
    }
    if (o & kReplaceApp) {
        p.flags |= 0x80000000u;
        p.coh_word = h->param6;
    }
    return p;
}

FILT_PUT_PLAN plan_meta(const CLMSG_HDR* h, FILT_PUT_PLAN p) {
    const uint32_t o = h->param1, t = h->lock_tkt;
    p.req_type = 3;
    p.flags = (o & kRestart) ? 0x800001u : 0x1u;
    p.meta_len = kMetaLen;
    p.index_len = kIndexLen;
    p.contiguous = 1;
    if (o & kRestart) {
        if (!timeout_ok(uint32_t(h->ret_code)))
            return refuse(p, CLMSG_FAILED);
        p.timeout = uint32_t(h->ret_code);
    }
    if (t != 0) {
        if (!PART_TKT_HAS_REQID(t))
            return refuse(p, CLMSG_FAILED);
        p.lock_tkt = with_tkt_type(t, (o & kUnlock) ? PART_TKT_REQ_UNLOCK : PART_TKT_REQ_LOCK);
    }
    if (h->data_len != 0)
        return refuse(p, CLMSG_FAILED);
    return p;
}

// Replication data: the kind (param2) is the sender's, and so a value to check, never to trust.
FILT_PUT_PLAN plan_repl(const CLMSG_HDR* h, FILT_PUT_PLAN p) {
    static constexpr uint32_t kKindFlags[] = {0, 0x0u, 0x1u, 0x4u, 0x400000u};
    const uint32_t o = h->param1;
    p.no_reply = (o & kReplies) ? 0 : 1;
    p.req_type = 14;
    p.put_switch = 1;
    p.set_params = 1;
    p.contiguous = (o & kContig) ? 1 : 0;
    if (h->param2 < 1 || h->param2 > 4 || h->lock_tkt != 0 || (o & kProxyUpd) ||
        !timeout_ok(uint32_t(h->ret_code)))
        return refuse(p, CLMSG_FAILED);
    p.timeout = uint32_t(h->ret_code);
    p.flags = kKindFlags[h->param2] | ((o & kBsMeta) ? kFlagBsMeta : 0);
    if (h->param2 == 2 || h->param2 == 3) {
        p.meta_len = kMetaLen;
        p.index_len = kIndexLen;
    }
    if (o & kRemName) {
        if (h->param3 < 1 || h->param3 > kMaxRemName)
            return refuse(p, CLMSG_FAILED);
        p.name_len = h->param3;
    }
    // The list of stores to notify is not carried by this build's replication.
    if (h->param6 != 0)
        return refuse(p, CLMSG_NOT_IMPLEMENTED);
    if (!object_options(h, &p))
        return refuse(p, CLMSG_FAILED);
    p.obj_flags &= STOR_OBJFLAGS_IMMUTABLE;
    return p;
}

} // namespace

FILT_PUT_PLAN Filt_put_plan(const CLMSG_HDR* h, const void* ext, uint32_t ext_len, bool compat_218,
                            bool ignore_key_appid) {
    FILT_PUT_PLAN p{};
    if (h->msg_type != CLMSG_PUT_REQ_MSG && h->msg_type != CLMSG_UPDATEMETA_REQ_MSG &&
        h->msg_type != CLMSG_REPL_DATA_REQ_MSG)
        return refuse(p, CLMSG_FAILED);
    // The store's own key spaces (dependency records, companions, the event ring) are never a client's to
    // write: an object there would be read as one the store made, against the store's own checks.
    if (!Filt_key_writable(h->key))
        return refuse(p, CLMSG_FAILED);
    // Parents get dependency records at their own masters: a user application's keys, in range.
    if (h->msg_type != CLMSG_UPDATEMETA_REQ_MSG &&
        (!Filt_parent_ok(h->aux_key, ignore_key_appid) || !Filt_parent_ok(h->key2, ignore_key_appid)))
        return refuse(p, CLMSG_FAILED);
    const bool has_ext = h->msg_type != CLMSG_UPDATEMETA_REQ_MSG && (h->param1 & kExt);
    if (has_ext && ext == nullptr) {
        // A body too short for the extended header it announces is refused here, before any of it is read.
        if (h->body_len < 32)
            return refuse(p, CLMSG_FAILED);
        p.ext_len = 32;
        return p;
    }
    if (has_ext && !read_ext(ext, ext_len, &p))
        return refuse(p, CLMSG_FAILED);
    p.data_len = h->data_len;
    switch (h->msg_type) {
    case CLMSG_PUT_REQ_MSG:
        p = plan_put(h, compat_218, p);
        break;
    case CLMSG_UPDATEMETA_REQ_MSG:
        p = plan_meta(h, p);
        break;
    case CLMSG_REPL_DATA_REQ_MSG:
        p = plan_repl(h, p);
        break;
    default:
        return refuse(p, CLMSG_FAILED);
    }
    if (p.reject_code != 0)
        return p;
    if (!Filt_key_backing_store_ok(h->key) &&
        ((p.obj_flags & (STOR_OBJFLAGS_REFRESHA | STOR_OBJFLAGS_WRITEBEH)) ||
         (p.flags & (kFlagWriteNow | kFlagBsMeta))))
        return refuse(p, CLMSG_FAILED);
    const uint64_t body =
        uint64_t(p.ext_len) + p.name_len + p.meta_len + p.data_len + p.prop_len + p.kstr_len + p.parents_len;
    if (body != h->body_len || p.data_len > kMaxDataLen)
        return refuse(p, CLMSG_FAILED);
    return p;
}

uint32_t Filt_put_ext_more(const void* ext32) {
    CLMSG_EXTDATA_HDR e{};
    std::memcpy(&e, ext32, 32);
    return e.num_blocks >= 3 ? Clmsg_extdata_hdr_len(3) - 32 : 0;
}

int32_t Filt_put_reply_code(int32_t answer, bool put_switch, uint32_t lock_tkt, bool* known) {
    struct Map {
        int32_t answer, reply;
    };
    static constexpr Map kErrors[] = {
        {-217, -16},
        {-211, -12},
        {-210, CLMSG_EXISTS},
        {-209, CLMSG_VERSION_MISMATCH},
        {-204, CLMSG_NO_MEMORY},
        {-203, CLMSG_NOT_FOUND},
        {-202, CLMSG_LOCKED},
        {-201, CLMSG_FAILED},
        {-102, CLMSG_NO_MEMORY},
        {-101, CLMSG_FAILED},
    };
    *known = true;
    // A granted lock comes back as the ticket, whose upper bits may make it read as a negative number.
    if (lock_tkt != 0 && (uint32_t(answer) & PART_TKT_OWNER_MASK) == (lock_tkt & PART_TKT_OWNER_MASK))
        return answer;
    if (answer == STOR_RET_OBJ_CREATED || answer == STOR_RET_OBJ_UPDATED)
        return put_switch ? answer : 1;
    if (answer >= 0)
        return answer;
    for (const Map& m : kErrors)
        if (m.answer == answer)
            return m.reply;
    *known = false;
    return CLMSG_FAILED;
}

// ---- high memory use --------------------------------------------------------------------------------------

namespace {
constexpr uint64_t kMiB = 1024u * 1024u;
}

int32_t Filt_put_high_memory(FILT_HIGHMEM* phm, uint64_t high_limit, uint64_t store_bytes, int64_t now_ms) {
    int64_t none = 0;
    phm->start_ms.compare_exchange_strong(none, now_ms == 0 ? 1 : now_ms);
    // While the stores hold at most half the limit, the memory is held elsewhere (requests and replies in
    // flight) and is soon given back: the host is only not ready.
    if (high_limit / 2 >= store_bytes) {
        if (phm->kind.exchange(1) != 1)
            Sys_trace(
                0,
                "Transient high memory use detected; server now not ready (high limit %lld MB, store %lld "
                "MB)\n",
                static_cast<long long>(high_limit / kMiB), static_cast<long long>(store_bytes / kMiB));
        return CLMSG_NOT_READY;
    }
    phm->kind.store(2);
    return CLMSG_NO_MEMORY;
}

void Filt_put_memory_available(FILT_HIGHMEM* phm, uint64_t high_limit, uint64_t store_bytes, int64_t now_ms) {
    if (phm->start_ms.load(std::memory_order_relaxed) == 0)
        return;
    const int64_t start = phm->start_ms.exchange(0);
    if (start == 0)
        return; // another receiver traced the end
    const int kind = phm->kind.exchange(0);
    const long long dur = static_cast<long long>(now_ms - start);
    if (kind == 1)
        Sys_trace(
            0,
            "Transient high memory use resolved; server now ready (duration %lld msec; high limit %lld MB, "
            "store %lld MB)\n",
            dur, static_cast<long long>(high_limit / kMiB), static_cast<long long>(store_bytes / kMiB));
    else
        Sys_trace(0, "High store memory use resolved (duration %lld msec; high limit %lld MB, %lld, MB)\n",
                  dur, static_cast<long long>(high_limit / kMiB), static_cast<long long>(store_bytes / kMiB));
}

// ---- remote creates ---------------------------------------------------------------------------------------

FILT_REMCR_STEP Filt_create_remote_step(bool reachable, int answer) {
    constexpr int kCannotConnect = -104, kExists = -108;
    if (!reachable || answer == kCannotConnect)
        return {FILT_REMCR_PENDING, FILT_REMCR_MARK_PENDING, false, false};
    if (answer == 1 || answer == 2)
        return {1, FILT_REMCR_MARK_DONE, false, false};
    if (answer == kExists)
        return {CLMSG_EXISTS, 0, true, false};
    return {FILT_REMCR_PENDING, FILT_REMCR_MARK_PENDING, false, true};
}

int32_t Filt_create_remote_code(int32_t reply_code, int32_t result) {
    if (result < 0)
        return result;
    if (result == FILT_REMCR_PENDING && reply_code >= 1 && reply_code <= 3)
        return reply_code + 5;
    return reply_code;
}

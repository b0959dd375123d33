// stor_query: the store's side of queries, counts and invocation key lists. The executor builds one query
// context and one results object, lets the query hash index offer its candidates (or walks the update queue
// of every store mastered here) and hands every candidate to Stor_mgt_query_obj, which decides the match and
// records the key: in the frames of the results object (43 keys in the first frame, 72 in each further
// one, so that the object travels between hosts without a copy), or, for an invocation, in blocks that grow
// as keys are found and are chained behind the results object at 2,000,000 keys each.
//
// A host answers for the partitions it searched: their bits in the results header's partition map tell the
// merge which partitions are in. A partition that changed hands while it was searched (its store's master
// epoch moved, or it was not mastered here for the whole search) is not marked, and the keys already taken
// from it are dropped again, so that no partition is answered in part: the host that masters it, or a later
// attempt, answers for it whole.
#include "store/stor_int.h"

#include "client/query.h"
#include "peer/prot.h"
#include "util/util.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr ULONG kKeyLen = sizeof(VESK_OBJKEY);
constexpr ULONG kFrameMsgLen = sizeof(PROT_MSGHDR) + PROT_MAX_FMDATALEN; // 3000: the first frame
constexpr ULONG kOriginPropCopy = 130;     // a property spec copied out of received frames for a match
constexpr ULONG kInvFirstKeys = 1024;      // keys a new invocation block has room for before it grows
constexpr ULONG kScanBatch = 32;           // objects matched under one hold of a store's lock
constexpr ULONG kKeyFlagNoBackup = 0x40;   // keys a backup passes over
constexpr ULONG kKeyFlagSpaceTwo = 0x04;   // set on listed keys of space 2 by a backup
constexpr ULONG kAllAppsAlt = 0xF0000000u; // an older form of "all applications"
constexpr ULONG kBackupAppName = 0x30000002u;
constexpr UCHAR kFramesBuiltByStore = 0x40; // peer header flag of a frame chain the store built

// ---- keys in the results object
// ---------------------------------------------------------------------------------------------------

STOR_QRYHDR* qryhdr(STOR_OBJDSC* pdsc) {
    return reinterpret_cast<STOR_QRYHDR*>(reinterpret_cast<UCHAR*>(pdsc->phdr) + STOR_QRYHDR_OFF);
}

bool frames_form(const STOR_QRY_CTX* c) {
    return c->qry_op != STOR_QRY_OP_INVOKE;
}

// Where the keys of an invocation block start: after the results header in the first block, after the header
// and the index block in a chained one.
ULONG block_keys_at(const STOR_QRY_CTX* c, STOR_OBJDSC* blk) {
    return blk == c->pdsc_qry ? STOR_QRYHDR_KEYS_AT : STOR_QRY_INV_KEYS_AT;
}

UCHAR* block_key_ptr(const STOR_QRY_CTX* c, STOR_OBJDSC* blk, ULONG j) {
    return reinterpret_cast<UCHAR*>(blk->phdr) + block_keys_at(c, blk) + j * kKeyLen;
}

// The slot of key j of a frame: the first frame holds its keys after the results header.
UCHAR* frame_key_ptr(PROT_RCVMSG* f, bool first, ULONG j) {
    if (first)
        return reinterpret_cast<UCHAR*>(&f->prot_hdr) + STOR_QRYHDR_KEYS_AT + j * kKeyLen;
    return f->data + j * kKeyLen;
}

// A new frame at the end of the results object: 1, or QHASH_ERR_LOW_MEMORY.
int add_frame(STOR_QRY_CTX* c) {
    STOR_MGT_STATE* m = c->m;
    if (Prot_add_rcvmsg_frame(m->pprot, c->prcvmsg, PROT_MAX_FMDATALEN) != 1) {
        Sys_trace(0, "Tr [sto-mqo 2] %u\n", (unsigned)c->num_keys);
        return QHASH_ERR_LOW_MEMORY;
    }
    c->pdsc_qry->obj_len += PROT_MAX_FMDATALEN;
    stor_add_u32(&m->nrcv_frames, 1);
    c->notices |= stor_mem_grown(m, PROT_MAX_FMDATALEN);
    c->pframe = c->pframe->pnext;
    SYS_ASSERT(c->pframe->pnext == c->prcvmsg);
    // The frame's tail after its 72 keys is never read; keep it defined.
    std::memset(c->pframe->data + STOR_QRY_NNEXT_KEYS * kKeyLen, 0,
                PROT_MAX_FMDATALEN - STOR_QRY_NNEXT_KEYS * kKeyLen);
    c->is_first_frame = 0;
    c->fcount = 0;
    Sys_trace(6, "Stor_mgt_query_obj: added frame with %u keys (%u total)\n", (unsigned)c->fcount,
              (unsigned)c->num_keys);
    return 1;
}

// Room for n more keys in an invocation block (grown, or a new block chained behind it): 1 or -1601.
int grow_block(STOR_QRY_CTX* c, ULONG want) {
    STOR_MGT_STATE* m = c->m;
    STOR_OBJDSC* blk = c->pdsc_tail;
    ULONG at = block_keys_at(c, blk);
    int rc = Stor_realloc_obj(m, blk, at - STOR_OLD_HDR_LEN + want * kKeyLen);
    if (rc != 1) {
        Sys_trace(0, "Tr [sto-mqo 3] %u\n", (unsigned)c->num_keys);
        return QHASH_ERR_LOW_MEMORY;
    }
    c->fcap = want;
    c->notices |= stor_mem_notices(m);
    return 1;
}

int chain_block(STOR_QRY_CTX* c) {
    STOR_MGT_STATE* m = c->m;
    const VESK_OBJKEY& k = c->pdsc_qry->phdr->key;
    // The chain runs through the blocks' query pointers.
    STOR_OBJDSC_XT* tail_xt = Stor_objdsc_xt(c->pdsc_tail);
    if (tail_xt == nullptr) {
        Sys_trace(0, "Tr [sto-mqo 3] %u\n", (unsigned)c->num_keys);
        return QHASH_ERR_LOW_MEMORY;
    }
    STOR_OBJDSC* blk =
        Stor_alloc_obj(m, 0, nullptr, kInvFirstKeys * kKeyLen, 0, STOR_INDEX_BLOCK_LEN, &k, 0, 0);
    if (blk == nullptr) {
        Sys_trace(0, "Tr [sto-mqo 3] %u\n", (unsigned)c->num_keys);
        return QHASH_ERR_LOW_MEMORY;
    }
    std::memset(reinterpret_cast<UCHAR*>(blk->phdr) + STOR_HDR_LEN, 0, STOR_INDEX_BLOCK_LEN);
    Stor_acquire_obj(m, blk);
    c->notices |= stor_mem_notices(m);
    tail_xt->pqry = blk;
    c->pdsc_tail = blk;
    c->fcount = 0;
    c->fcap = kInvFirstKeys;
    return 1;
}

// The place of the next key: 1 with room for it, or -1601.
int make_room(STOR_QRY_CTX* c) {
    if (!frames_form(c)) {
        if (c->fcount < c->fcap)
            return 1;
        if (c->fcap < STOR_QRY_INV_MAX_KEYS)
            return grow_block(
                c, std::min<ULONG>(std::max<ULONG>(c->fcap * 2, kInvFirstKeys), STOR_QRY_INV_MAX_KEYS));
        return chain_block(c);
    }
    ULONG room = c->is_first_frame ? STOR_QRY_NFIRST_KEYS : STOR_QRY_NNEXT_KEYS;
    return c->fcount < room ? 1 : add_frame(c);
}

UCHAR* next_slot(STOR_QRY_CTX* c) {
    if (!frames_form(c))
        return block_key_ptr(c, c->pdsc_tail, c->fcount);
    return frame_key_ptr(c->pframe, c->is_first_frame != 0, c->fcount);
}

// ---- deciding a match
// ---------------------------------------------------------------------------------------------------

// Eight index entries numbered 0 to 7, none valid: the index block of an object that has none.
struct EmptySpecs {
    VESK_INDEX_SPEC s[VESKLIB_DEF_MAX_INDEX];
    EmptySpecs() : s{} {
        for (USHORT i = 0; i < VESKLIB_DEF_MAX_INDEX; ++i)
            s[i].index = i;
    }
};

const VESK_INDEX_SPEC* obj_index_block(STOR_OBJDSC* pdsc, VESK_INDEX_SPEC* buf) {
    static const EmptySpecs empty;
    if (!(pdsc->phdr->obj_flags & STOR_OBJFLAGS_NO_INDEX)) {
        if (pdsc->is_alloc)
            return reinterpret_cast<const STOR_OLD_OBJHDR*>(pdsc->phdr)->index_spec;
        stor_obj_read(pdsc, STOR_HDR_LEN, buf, STOR_INDEX_BLOCK_LEN); // within the first frame
        return buf;
    }
    return pdsc->xt->index_ptr != nullptr ? pdsc->xt->index_ptr : empty.s;
}

// Whether the object's properties answer the query spec: 1, 0, or -1601 when a copy finds no memory. A
// spec the index did not check when the object entered (entered with index values, or not at all) is
// checked here before it is read.
int match_props(STOR_QRY_CTX* c, STOR_OBJDSC* pdsc) {
    const STOR_OBJHDR* phdr = pdsc->phdr;
    ULONG len = pdsc->xt->prop_buflen != 0 ? pdsc->xt->prop_buflen : phdr->prop_len;
    if (len == 0) {
        Sys_trace(0, "Tr [sto-mqo 0] %d\n", (int)c->app_id);
        return 0;
    }
    SYS_ASSERT(pdsc->xt->prop_buflen != 0 || ULONGLONG(pdsc->obj_len) >= ULONGLONG(STOR_HDR_LEN) + len);
    const void* spec = nullptr;
    std::unique_ptr<void, void (*)(void*)> copy(nullptr, [](void* p) { Sys_free(p); });
    if (pdsc->xt->prop_buflen != 0) {
        spec = pdsc->xt->prop_bufptr;
    } else if (pdsc->is_alloc) {
        spec = reinterpret_cast<const UCHAR*>(phdr) + pdsc->obj_len - phdr->il_kstr_len - len;
    } else {
        copy.reset(Sys_malloc(len, kOriginPropCopy));
        if (copy == nullptr) {
            Sys_trace(0, "Tr [sto-mqo 1] %u\n", (unsigned)c->num_keys);
            return QHASH_ERR_LOW_MEMORY;
        }
        stor_obj_read(pdsc, pdsc->obj_len - phdr->il_kstr_len - len, copy.get(), len);
        spec = copy.get();
    }
    const bool checked = Qhash_qdsc_is_hashed(&pdsc->qdsc) && !pdsc->qdsc.is_index;
    if (!checked && !Query_is_blob_valid(1, spec, len))
        return 0;
    return Query_svr_match_properties(c->pqry_prop_data, c->qry_prop_data_len, spec) == 1 ? 1 : 0;
}

// A user object of the query's application: 1, 0 or -1601.
int match_user_obj(STOR_QRY_CTX* c, STOR_OBJDSC* pdsc) {
    if (c->pqry_prop_data != nullptr)
        return match_props(c, pdsc);
    if (c->num_index == 0)
        return 1;
    VESK_INDEX_SPEC buf[VESKLIB_DEF_MAX_INDEX];
    return Util_match_index_qry(c->match_all, c->num_index, c->pqry_index_spec, obj_index_block(pdsc, buf))
               ? 1
               : 0;
}

// Objects outside the user applications: application-name records for a query of them; for a backup the
// records, dependency and parents spaces, and the Redis-protocol objects of the applications it saves.
bool match_system_obj(const STOR_QRY_CTX* c, const VESK_OBJKEY& k) {
    const ULONG a = k.app_id;
    if (a == STOR_APPID_APPNAME && c->is_appname_qry)
        return true;
    if (!c->is_backup || (k.flags & kKeyFlagNoBackup))
        return false;
    const ULONG space = a & MGTI_APPID_SPACE_MASK;
    const ULONG ra = c->m->ra_appid;
    if (c->all_apps) {
        if (a == STOR_APPID_APPNAME)
            return k.obj_id.u32_comp[0] != kBackupAppName;
        return space == STOR_APPID_SPACE_DEPEND || space == STOR_APPID_SPACE_PARENTS ||
               (ra != STOR_APPID_UNSET && a == ra);
    }
    if (a == STOR_APPID_APPNAME)
        return k.obj_id.u32_comp[0] == c->app_id;
    if (space == STOR_APPID_SPACE_DEPEND)
        return (a & MGTI_MAX_APP_ID) == c->app_id;
    return ra != STOR_APPID_UNSET && a == ra;
}

int decide(STOR_QRY_CTX* c, STOR_OBJDSC* pdsc) {
    const VESK_OBJKEY& k = pdsc->phdr->key;
    if (k.app_id < STOR_APPID_SYSTEM) {
        if (!c->all_apps && k.app_id != c->app_id)
            return 0;
        if (c->is_backup && (k.flags & kKeyFlagNoBackup))
            return 0;
        return match_user_obj(c, pdsc);
    }
    return match_system_obj(c, k) ? 1 : 0;
}

int visit_match(STOR_QRY_VISIT* pv, STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    auto* c = reinterpret_cast<STOR_QRY_CTX*>(pv);
    return Stor_mgt_query_obj(c->m, pstor, c, pdsc, 0);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// One object

void (*stor_qry_visit_hook)(STOR_STATE* pstor) = nullptr;

int Stor_mgt_query_obj(STOR_MGT_STATE* m, STOR_STATE* pstor, STOR_QRY_CTX* c, STOR_OBJDSC* pdsc,
                       UCHAR is_test) {
    STOR_CHECK_MGT(m);
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(c != nullptr && c->code == STOR_QRY_CTX_CODE && pstor->pstormgt == m);
    SYS_ASSERT(Spinlock_set(&pstor->st_slock));
    SYS_ASSERT(c->pdsc_qry != nullptr);
    if (stor_qry_visit_hook != nullptr)
        stor_qry_visit_hook(pstor);
    VESK_OBJKEY k;
    if (is_test) {
        k = VESK_OBJKEY{};
        k.app_id = MGTI_APPID_TEST;
        k.flags = VESK_OBJKEY_FLAG_PARTNO;
        k.obj_id.u32_comp[0] = pstor->store_id;
    } else {
        STOR_CHECK_DSC(pdsc);
        c->num_objs_checked++;
        k = pdsc->phdr->key;
        Sys_trace(6, "Stor_mgt_query_obj: check obj app_id %d obj_id %x\n", (int)k.app_id,
                  k.obj_id.u32_comp[0]);
        int rc = decide(c, pdsc);
        if (rc != 1)
            return rc == 0 ? 1 : rc;
    }
    c->num_objs_matched++;
    c->part_hits[pstor->store_id]++;
    if (c->qry_op == STOR_QRY_OP_COUNT) {
        c->num_keys++;
        return 1;
    }
    Sys_trace(6, "Stor_mgt_query_obj: matched obj app_id %d obj_id %x\n", (int)k.app_id,
              k.obj_id.u32_comp[0]);
    int rc = make_room(c);
    if (rc != 1)
        return rc;
    if (c->is_backup && (k.app_id & MGTI_APPID_SPACE_MASK) == STOR_APPID_SPACE_DEPEND)
        k.flags |= kKeyFlagSpaceTwo;
    std::memcpy(next_slot(c), &k, kKeyLen);
    c->fcount++;
    c->num_keys++;
    return 1;
}

// ---------------------------------------------------------------------------------------------------------------
// Reading a results object

ULONG Stor_qry_key_off(ULONG i) {
    if (i < STOR_QRY_NFIRST_KEYS)
        return STOR_QRYHDR_KEYS_AT + i * kKeyLen;
    const ULONG n = i - STOR_QRY_NFIRST_KEYS;
    return ULONG(sizeof(PROT_MSGHDR)) + (1 + n / STOR_QRY_NNEXT_KEYS) * PROT_MAX_FMDATALEN +
           (n % STOR_QRY_NNEXT_KEYS) * kKeyLen;
}

bool Stor_qry_get_hdr(STOR_OBJDSC* pdsc, STOR_QRYHDR* pqry) {
    STOR_CHECK_DSC(pdsc);
    if (pdsc->phdr == nullptr || pdsc->obj_len < STOR_QRYHDR_KEYS_AT ||
        Stor_hdr_len(pdsc->phdr) != STOR_OLD_HDR_LEN)
        return false;
    stor_obj_read(pdsc, STOR_QRYHDR_OFF, pqry, sizeof *pqry);
    return pqry->code == STOR_QRYHDR_CODE;
}

void Stor_qry_get_key(STOR_OBJDSC* pdsc, ULONG i, VESK_OBJKEY* pkey) {
    const ULONG off = Stor_qry_key_off(i);
    SYS_ASSERT(ULONGLONG(off) + kKeyLen <= pdsc->obj_len);
    stor_obj_read(pdsc, off, pkey, kKeyLen);
}

void Stor_free_query_results(STOR_MGT_STATE* m, STOR_OBJDSC* pdsc) {
    STOR_CHECK_MGT(m);
    ULONG guard = 0;
    while (pdsc != nullptr) {
        SYS_ASSERT(++guard <= STOR_MAX_LOOP);
        STOR_CHECK_DSC(pdsc);
        STOR_OBJDSC* next = static_cast<STOR_OBJDSC*>(pdsc->xt->pqry);
        stor_xt_clear(pdsc, &STOR_OBJDSC_XT::pqry);
        Stor_release_obj(m, pdsc);
        pdsc = next;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The executor

namespace {

// What one query needs of its request, checked: the request's own words are the client's.
struct Plan {
    ULONG op;     // VESKLIB_INDEX_OP_
    ULONG app_id; // normalised
    bool all_apps;
    bool inv_once;
    bool appname;
    bool backup; // serves backup and restore
    bool test;   // the store test: once per store, no objects
    bool match_all;
    ULONG num_index;
};

bool plan_request(const STOR_QRY_ARGS* a, const void* spec, ULONG spec_len, Plan* p) {
    const VESK_INDEX_HDR& h = a->hdr;
    if (!Stor_qry_request_ok(&h, spec != nullptr ? spec : a->specs,
                             spec != nullptr
                                 ? spec_len
                                 : (h.reserved1 == VESKLIB_QUERY_USE_QUERY_SPEC ? 0 : h.num_index * kKeyLen)))
        return false;
    if (h.reserved1 == VESKLIB_QUERY_USE_QUERY_SPEC) {
        if (spec == nullptr || h.num_index != spec_len || h.event_app_id == kBackupAppName)
            return false;
    } else if (spec != nullptr) {
        return false;
    }
    p->op = h.reserved;
    ULONG app = h.app_id;
    p->all_apps = app == MGTI_ALL_APP_IDS || app == kAllAppsAlt;
    if (app == kAllAppsAlt)
        Sys_trace(0, "Tr [sto-mqe 0]\n");
    p->inv_once = app == MGTI_APPID_INVOKE_ONCE;
    p->appname = app == STOR_APPID_APPNAME;
    if (!p->all_apps && !p->inv_once && !p->appname && (app & MGTI_APPID_SPACE_MASK) != 0 &&
        app != MGTI_APPID_TEST) {
        Sys_trace(0, "Tr [sto-mqe 1] %8.8x\n", app);
        app &= MGTI_MAX_APP_ID;
    }
    p->app_id = p->all_apps ? MGTI_ALL_APP_IDS : app;
    p->backup = h.event_app_id == kBackupAppName;
    p->test = h.event_app_id == MGTI_APPID_TEST;
    p->match_all = h.reserved1 == VESKLIB_QUERY_INDEX_MATCH_ALL;
    p->num_index = h.reserved1 == VESKLIB_QUERY_USE_QUERY_SPEC ? 0 : h.num_index;
    return true;
}

// The results object: one frame for a query or count, a block for an invocation's keys. Null: no memory.
STOR_OBJDSC* new_results(STOR_MGT_STATE* m, const VESK_OBJKEY& k, bool invoke, PROT_RCVMSG** pframes) {
    STOR_OBJDSC* pdsc;
    *pframes = nullptr;
    if (invoke) {
        pdsc = Stor_alloc_obj(m, 0, nullptr, STOR_QRYHDR_KEYS_OFF + kInvFirstKeys * kKeyLen, 0,
                              STOR_INDEX_BLOCK_LEN, &k, 0, 0);
        if (pdsc == nullptr) {
            Sys_trace(0, "Tr [sto-mqe 7]\n");
            return nullptr;
        }
        std::memset(reinterpret_cast<UCHAR*>(pdsc->phdr) + STOR_HDR_LEN, 0,
                    STOR_INDEX_BLOCK_LEN + STOR_QRYHDR_KEYS_OFF);
    } else {
        PROT_RCVMSG* f = Prot_alloc_rcvmsg_list(m->pprot, PROT_MAX_FMDATALEN);
        if (f == nullptr) {
            Sys_trace(0, "Tr [sto-mqe 2]\n");
            return nullptr;
        }
        std::memset(f->data, 0, sizeof f->data);
        auto* phdr = reinterpret_cast<STOR_OBJHDR*>(&f->prot_hdr);
        pdsc = Stor_alloc_objref(m, STOR_INFINITE_TIMEOUT, phdr, kFrameMsgLen, 0, &k);
        if (pdsc == nullptr) {
            Sys_trace(0, "Tr [sto-mqe 3]\n");
            Prot_free_rcvmsg(m->pprot, f, 0);
            return nullptr;
        }
        phdr->part_hdr.repl_hdr.prot_hdr.flags |= kFramesBuiltByStore;
        *pframes = f;
    }
    STOR_OBJHDR* phdr = pdsc->phdr;
    Stor_set_obj_params(pdsc, 0, 0, 1, 0, nullptr, nullptr);
    Stor_set_metadata(m, pdsc, nullptr);
    Stor_set_obj_rem_params(m, pdsc, 0, 0, 0, 0, 0, "NULL");
    phdr->mst_ver_valid = 0;
    phdr->part_hdr.partno = STOR_NULL_PARTNO;
    Stor_acquire_obj(m, pdsc);
    return pdsc;
}

void init_ctx(STOR_QRY_CTX* c, STOR_MGT_STATE* m, const STOR_QRY_ARGS* a, const Plan& p, const void* spec,
              ULONG spec_len, STOR_OBJDSC* res, PROT_RCVMSG* frames) {
    c->visit = STOR_QRY_VISIT{STOR_QRY_VISIT_CODE, a->done_map, visit_match};
    c->code = STOR_QRY_CTX_CODE;
    c->app_id = p.app_id;
    c->all_apps = p.all_apps;
    c->is_pmi_inv_once = p.inv_once;
    c->is_appname_qry = p.appname;
    c->is_backup = p.backup;
    c->pqry_index_spec = a->specs;
    c->num_index = p.num_index;
    c->match_all = p.match_all;
    c->qry_op = p.op == VESKLIB_INDEX_OP_COUNT    ? STOR_QRY_OP_COUNT
                : p.op == VESKLIB_INDEX_OP_INVOKE ? STOR_QRY_OP_INVOKE
                                                  : STOR_QRY_OP_LIST;
    c->pqry_prop_data = spec;
    c->qry_prop_data_len = spec_len;
    c->m = m;
    c->pdsc_qry = c->pdsc_tail = res;
    c->prcvmsg = c->pframe = frames;
    c->is_first_frame = 1;
    c->fcap = frames == nullptr ? kInvFirstKeys : 0;
}

void write_header(STOR_QRY_CTX* c, const STOR_QRY_ARGS* a) {
    STOR_QRYHDR* q = qryhdr(c->pdsc_qry);
    std::memset(q, 0, sizeof *q);
    std::memcpy(q->source, &a->source, sizeof q->source);
    q->req_hdr = a->hdr;
    q->code = STOR_QRYHDR_CODE;
    q->list_kind = c->qry_op == STOR_QRY_OP_COUNT ? STOR_QRY_LIST_KIND_COUNT : STOR_QRY_LIST_KIND_KEYS;
    q->num_keys = 0;
}

bool masked(const ULONG* map, ULONG p) {
    return map != nullptr && (map[p / 32] & (1u << (p % 32))) != 0;
}

// Whether a store is one a query searches (st_slock held).
bool searchable(const STOR_QRY_CTX* c, STOR_STATE* s) {
    return s->in_use && s->tmo_enabled && !s->is_cache && !masked(c->visit.part_mask, s->store_id);
}

// The partitions a search may answer for, taken before and checked after it.
struct Watch {
    bool before[STOR_DEF_NPART];
    ULONG epoch[STOR_DEF_NPART];
    bool valid[STOR_DEF_NPART];
};

void watch_start(STOR_QRY_CTX* c, STOR_MGT_STATE* m, Watch* w) {
    for (ULONG p = 0; p < STOR_DEF_NPART; ++p) {
        STOR_STATE* s = &m->store[p];
        w->before[p] = false;
        w->valid[p] = false;
        if (s->code != STOR_STATE_CODE)
            continue;
        Sys_spin_guard g(&s->st_slock);
        w->before[p] = searchable(c, s);
        w->epoch[p] = s->master_epoch;
    }
}

// After the search: valid partitions were searchable throughout.
void watch_end(STOR_QRY_CTX* c, STOR_MGT_STATE* m, Watch* w) {
    for (ULONG p = 0; p < STOR_DEF_NPART; ++p) {
        if (!w->before[p])
            continue;
        STOR_STATE* s = &m->store[p];
        Sys_spin_guard g(&s->st_slock);
        w->valid[p] = searchable(c, s) && s->master_epoch == w->epoch[p];
    }
}

// Offers the objects of one store to the match, a batch at a time under its lock; the store's query cursor
// keeps the place while the lock is let go. 1, or the match's failure. *pvalid: the store stayed mastered
// here through the walk.
int scan_store(STOR_QRY_CTX* c, STOR_STATE* s, bool check_master, bool* pvalid) {
    STOR_MGT_STATE* m = c->m;
    Sys_spin_guard g(&s->st_slock);
    *pvalid = false;
    if (check_master && !searchable(c, s))
        return 1;
    const ULONG epoch = s->master_epoch;
    if (!s->in_use)
        return 1;
    LINK* l = Queue_front(&s->updq);
    s->updq_next_query = l != nullptr ? STOR_DSC_OF(l, link) : nullptr;
    ULONG n = 0;
    while (STOR_OBJDSC* pdsc = s->updq_next_query) {
        SYS_ASSERT(++n <= STOR_MAX_LOOP);
        SYS_ASSERT(pdsc->status == STOR_OBJ_STORED && pdsc->pstor == s);
        LINK* nl = Queue_next(&s->updq, &pdsc->link);
        s->updq_next_query = nl != nullptr ? STOR_DSC_OF(nl, link) : nullptr;
        int rc = Stor_mgt_query_obj(m, s, c, pdsc, 0);
        if (rc != 1) {
            s->updq_next_query = nullptr;
            return rc;
        }
        if (n % kScanBatch == 0) {
            // Updates of the partition go on between batches; removals move the cursor on.
            Spinlock_exit(&s->st_slock);
            Spinlock_enter(&s->st_slock);
            if (s->master_epoch != epoch || !s->in_use) {
                s->updq_next_query = nullptr;
                return 1;
            }
        }
    }
    *pvalid = !check_master || (searchable(c, s) && s->master_epoch == epoch);
    return 1;
}

// The store test's evaluation: once per store, no objects.
int test_store(STOR_QRY_CTX* c, STOR_STATE* s, bool* pvalid) {
    Sys_spin_guard g(&s->st_slock);
    *pvalid = false;
    if (!searchable(c, s))
        return 1;
    int rc = Stor_mgt_query_obj(c->m, s, c, nullptr, 1);
    *pvalid = rc == 1;
    return rc;
}

int scan_all(STOR_QRY_CTX* c, bool test, Watch* w) {
    for (ULONG p = 0; p < STOR_DEF_NPART; ++p) {
        STOR_STATE* s = &c->m->store[p];
        w->valid[p] = false;
        if (s->code != STOR_STATE_CODE)
            continue;
        bool valid = false;
        int rc = test ? test_store(c, s, &valid) : scan_store(c, s, true, &valid);
        if (rc != 1) {
            Sys_trace(0, test ? "Tr [sto-mqe 5a] %d %u\n" : "Tr [sto-mqe 5] %d %u\n", rc,
                      (unsigned)c->num_keys);
            return STOR_ERR_LOW_MEM;
        }
        w->valid[p] = valid;
    }
    return 1;
}

int index_query(STOR_QRY_CTX* c, Watch* w) {
    STOR_MGT_STATE* m = c->m;
    watch_start(c, m, w);
    const ULONG app = c->all_apps ? MGTI_ALL_APP_IDS : c->app_id;
    int rc;
    if (!__atomic_load_n(&m->query_hash_do_index, __ATOMIC_ACQUIRE)) {
        rc = c->pqry_prop_data != nullptr ? Qhash_query_prop(&m->qhash, &c->visit, QHASH_MATCH_HASH_CHECK,
                                                             app, c->pqry_prop_data, c->qry_prop_data_len)
                                          : Qhash_query_app_id(&m->qhash, &c->visit, QHASH_MATCH_APP_ID, app);
    } else {
        rc = c->num_index != 0 ? Qhash_query_index(&m->qhash, &c->visit, QHASH_MATCH_HASH_CHECK, app,
                                                   c->pqry_index_spec, c->num_index, c->match_all)
                               : Qhash_query_app_id(&m->qhash, &c->visit, QHASH_MATCH_APP_ID, app);
    }
    if (rc != 1) {
        Sys_trace(0, "Tr [sto-mqe 4] %d %u\n", rc, (unsigned)c->num_keys);
        if (rc == QHASH_ERR_BAD_PROP_SPEC)
            return STOR_ERR_BAD_PROP_SPEC;
        SYS_ASSERT(rc == QHASH_ERR_LOW_MEMORY);
        return STOR_ERR_LOW_MEM;
    }
    watch_end(c, m, w);
    return 1;
}

// ---- dropping the keys of partitions that changed hands
// ---------------------------------------------------------------------------------------------

// A walk over the key slots of a results object, in order.
struct Cursor {
    STOR_QRY_CTX* c;
    ULONG i = 0;                // slot index over the whole list
    ULONG j = 0;                // slot index in the current frame or block
    PROT_RCVMSG* f = nullptr;   // frames form: the current frame
    STOR_OBJDSC* blk = nullptr; // invocation: the current block
    explicit Cursor(STOR_QRY_CTX* ctx) : c(ctx), f(ctx->prcvmsg), blk(ctx->pdsc_qry) {}
    UCHAR* slot() { return frames_form(c) ? frame_key_ptr(f, f == c->prcvmsg, j) : block_key_ptr(c, blk, j); }
    ULONG room() const {
        if (frames_form(c))
            return f == c->prcvmsg ? STOR_QRY_NFIRST_KEYS : STOR_QRY_NNEXT_KEYS;
        return STOR_QRY_INV_MAX_KEYS;
    }
    void next() {
        ++i;
        if (++j < room())
            return;
        j = 0;
        if (frames_form(c))
            f = f->pnext;
        else
            blk = static_cast<STOR_OBJDSC*>(blk->xt->pqry);
    }
};

// Frames the frames form needs for n keys.
ULONG frames_for(ULONG n) {
    return n <= STOR_QRY_NFIRST_KEYS
               ? 1
               : 1 + (n - STOR_QRY_NFIRST_KEYS + STOR_QRY_NNEXT_KEYS - 1) / STOR_QRY_NNEXT_KEYS;
}

// Gives back the frames past the first nkeep of the results object.
void trim_frames(STOR_QRY_CTX* c, ULONG nkeep) {
    STOR_MGT_STATE* m = c->m;
    const ULONG have = c->prcvmsg->prot_hdr.nframes;
    if (nkeep >= have)
        return;
    PROT_RCVMSG* cut = c->prcvmsg;
    for (ULONG k = 0; k < nkeep; ++k)
        cut = cut->pnext;
    SYS_ASSERT(Prot_split_rcvmsg(m->pprot, c->prcvmsg, cut) == 1);
    Prot_free_rcvmsg(m->pprot, cut, 0);
    const ULONG freed = have - nkeep;
    c->pdsc_qry->obj_len -= freed * PROT_MAX_FMDATALEN;
    stor_add_u32(&m->nrcv_frames, -LONG(freed));
    c->notices |= stor_mem_shrunk(m, freed * PROT_MAX_FMDATALEN);
    PROT_RCVMSG* last = c->prcvmsg;
    for (ULONG k = 1; k < nkeep; ++k)
        last = last->pnext;
    c->pframe = last;
}

// Frees the invocation blocks past the block holding key n - 1.
void trim_blocks(STOR_QRY_CTX* c, ULONG n) {
    const ULONG nblocks = n == 0 ? 1 : (n + STOR_QRY_INV_MAX_KEYS - 1) / STOR_QRY_INV_MAX_KEYS;
    STOR_OBJDSC* last = c->pdsc_qry;
    for (ULONG b = 1; b < nblocks; ++b)
        last = static_cast<STOR_OBJDSC*>(last->xt->pqry);
    Stor_free_query_results(c->m, static_cast<STOR_OBJDSC*>(last->xt->pqry));
    stor_xt_clear(last, &STOR_OBJDSC_XT::pqry);
    c->pdsc_tail = last;
    c->fcap = last == c->pdsc_qry && nblocks == 1 ? c->fcap : STOR_QRY_INV_MAX_KEYS;
}

void drop_invalid(STOR_QRY_CTX* c, const Watch& w) {
    bool any = false;
    ULONG kept = 0;
    for (ULONG p = 0; p < STOR_DEF_NPART; ++p) {
        if (c->part_hits[p] == 0)
            continue;
        if (w.valid[p])
            kept += c->part_hits[p];
        else
            any = true;
    }
    if (!any)
        return;
    Sys_trace(0, "Tr [sto-mqe 8] %u %u\n", (unsigned)c->num_keys, (unsigned)kept);
    if (c->qry_op != STOR_QRY_OP_COUNT) {
        Cursor rd(c), wr(c);
        for (ULONG i = 0; i < c->num_keys; ++i, rd.next()) {
            VESK_OBJKEY k;
            std::memcpy(&k, rd.slot(), kKeyLen);
            const ULONG p = (k.flags & VESK_OBJKEY_FLAG_PARTNO) && k.app_id == MGTI_APPID_TEST
                                ? k.obj_id.u32_comp[0] & 0xFFFFu
                                : Stor_get_partno(&k);
            if (!w.valid[p])
                continue;
            std::memmove(wr.slot(), &k, kKeyLen);
            wr.next();
        }
        SYS_ASSERT(wr.i == kept);
        if (frames_form(c)) {
            trim_frames(c, frames_for(kept));
            c->is_first_frame = kept <= STOR_QRY_NFIRST_KEYS;
            c->fcount = kept <= STOR_QRY_NFIRST_KEYS
                            ? kept
                            : (kept - STOR_QRY_NFIRST_KEYS - 1) % STOR_QRY_NNEXT_KEYS + 1;
        } else {
            trim_blocks(c, kept);
            c->fcount = kept == 0 ? 0 : (kept - 1) % STOR_QRY_INV_MAX_KEYS + 1;
        }
    }
    for (ULONG p = 0; p < STOR_DEF_NPART; ++p)
        if (!w.valid[p])
            c->part_hits[p] = 0;
    c->num_objs_matched = LONG(kept);
    c->num_keys = kept;
}

// The last invocation block gives back its unused room.
int shrink_tail(STOR_QRY_CTX* c) {
    STOR_OBJDSC* blk = c->pdsc_tail;
    const ULONG at = block_keys_at(c, blk);
    if (Stor_realloc_obj(c->m, blk, at - STOR_OLD_HDR_LEN + c->fcount * kKeyLen) != 1)
        return STOR_ERR_LOW_MEM;
    c->fcap = c->fcount;
    c->notices |= stor_mem_notices(c->m);
    return 1;
}

void finish(STOR_QRY_CTX* c, const Watch* w) {
    STOR_QRYHDR* q = qryhdr(c->pdsc_qry);
    if (w != nullptr)
        for (ULONG p = 0; p < STOR_DEF_NPART; ++p)
            if (w->valid[p])
                q->part_map[p / 32] |= 1u << (p % 32);
    q->num_keys = c->num_keys;
}

// The search itself: 1, or the failure to answer.
int search(STOR_QRY_CTX* c, const Plan& p, UCHAR use_index, STOR_STATE* pstor, Watch* w) {
    STOR_MGT_STATE* m = c->m;
    if (p.inv_once) {
        // An invoke-once runs for one all-zero key, wherever it runs.
        int rc = make_room(c);
        if (rc != 1)
            return STOR_ERR_LOW_MEM;
        std::memset(next_slot(c), 0, kKeyLen);
        c->fcount++;
        c->num_keys = 1;
        return 1;
    }
    if (pstor != nullptr) {
        bool valid = false;
        int rc = scan_store(c, pstor, false, &valid);
        if (rc != 1) {
            Sys_trace(0, "Tr [sto-mqe 6] %d %u\n", rc, (unsigned)c->num_keys);
            return STOR_ERR_LOW_MEM;
        }
        return 1;
    }
    if (use_index && __atomic_load_n(&m->query_index_on, __ATOMIC_ACQUIRE) && !p.test && !p.backup) {
        int rc = index_query(c, w);
        if (rc != 1)
            return rc;
    } else {
        int rc = scan_all(c, p.test, w);
        if (rc != 1)
            return rc;
    }
    drop_invalid(c, *w);
    return 1;
}

} // namespace

bool Stor_qry_request_ok(const VESK_INDEX_HDR* h, const void* pspec, ULONG spec_len) {
    if (h == nullptr || h->reserved < VESKLIB_INDEX_OP_QUERY || h->reserved > VESKLIB_INDEX_OP_COUNT)
        return false;
    switch (h->reserved1) {
    case VESKLIB_QUERY_INDEX_MATCH_ANY:
    case VESKLIB_QUERY_INDEX_MATCH_ALL: {
        if (h->num_index > VESKLIB_DEF_MAX_INDEX || (h->num_index != 0 && pspec == nullptr))
            return false;
        const auto* specs = static_cast<const UCHAR*>(pspec);
        for (ULONG i = 0; i < h->num_index; ++i) {
            VESK_INDEX_SPEC s;
            std::memcpy(&s, specs + i * sizeof s, sizeof s);
            if (s.index >= VESKLIB_DEF_MAX_INDEX)
                return false;
        }
        return true;
    }
    case VESKLIB_QUERY_USE_QUERY_SPEC:
        if (spec_len == 0 || pspec == nullptr)
            return true; // the query spec travels apart; checked where it is read
        return h->num_index == spec_len && Query_is_blob_valid(0, pspec, spec_len) == 1;
    default:
        return false;
    }
}

int Stor_mgt_query_exec(STOR_MGT_STATE* m, UCHAR use_index, const STOR_QRY_ARGS* pargs, const void* spec,
                        ULONG spec_len, STOR_STATE* pstor, STOR_OBJDSC** ppdsc, LONG* pnum_objs,
                        LONG* pnum_matched) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(pargs != nullptr && ppdsc != nullptr);
    SYS_ASSERT((spec == nullptr) == (spec_len == 0));
    SYS_ASSERT(!VESK_OBJKEY_IS_NULL(pargs->results_key));
    *ppdsc = nullptr;
    if (pnum_objs != nullptr)
        *pnum_objs = 0;
    if (pnum_matched != nullptr)
        *pnum_matched = 0;
    Plan p{};
    if (!plan_request(pargs, spec, spec_len, &p)) {
        Sys_trace(0, "Tr [sto-mqe 9] %u %u %u\n", (unsigned)pargs->hdr.reserved,
                  (unsigned)pargs->hdr.reserved1, (unsigned)pargs->hdr.num_index);
        return STOR_ERR_BAD_REQ;
    }
    auto ctx = std::make_unique<STOR_QRY_CTX>();
    auto w = std::make_unique<Watch>();
    STOR_QRY_CTX* c = ctx.get();
    SYS_ASSERT(Lock_enter(&m->mgt_lock, -1) == 1);
    PROT_RCVMSG* frames = nullptr;
    STOR_OBJDSC* res = new_results(m, pargs->results_key, p.op == VESKLIB_INDEX_OP_INVOKE, &frames);
    if (res == nullptr) {
        Lock_exit(&m->mgt_lock);
        return STOR_ERR_LOW_MEM;
    }
    init_ctx(c, m, pargs, p, spec, spec_len, res, frames);
    write_header(c, pargs);
    int rc = search(c, p, use_index, pstor, w.get());
    if (rc == 1 && !frames_form(c))
        rc = shrink_tail(c);
    if (rc != 1) {
        Stor_free_query_results(m, res);
        Lock_exit(&m->mgt_lock);
        stor_raise_notices(m, c->notices);
        return rc;
    }
    finish(c, pstor == nullptr && !p.inv_once ? w.get() : nullptr);
    Lock_exit(&m->mgt_lock);
    SYS_ASSERT(p.inv_once || c->num_keys == ULONG(c->num_objs_matched));
    *ppdsc = res;
    if (pnum_objs != nullptr)
        *pnum_objs = c->num_objs_checked;
    if (pnum_matched != nullptr)
        *pnum_matched = c->num_objs_matched;
    stor_raise_notices(m, c->notices);
    return 1;
}

int Stor_mgt_query(STOR_MGT_STATE* m, const STOR_QRY_ARGS* pargs, const void* spec, ULONG spec_len,
                   STOR_OBJDSC** ppdsc) {
    STOR_CHECK_MGT(m);
    const UCHAR use_index = __atomic_load_n(&m->query_index_on, __ATOMIC_ACQUIRE) ? 4 : 0;
    return Stor_mgt_query_exec(m, use_index, pargs, spec, spec_len, nullptr, ppdsc, nullptr, nullptr);
}

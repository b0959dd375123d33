// stor_kdm: the data sets of a partition store. Chunk 0 of a data set is a stored object whose descriptor
// owns the data set's chunk table (STOR_KDM); every later chunk put to chunk 0's key is entered as the next
// chunk and stored under the key with its chunk number in the third object-id word.
//
// The table keeps its own copies of the chunks and of the data-set descriptor: the stored objects stay the
// bytes the client sent, so that every host that applies the same puts in the same order (the master, each
// replica) builds the same table, a state transfer carries only client bytes, and a host that received the
// objects rebuilds the table from them when it is next used. No address ever leaves the host.
//
// Data-set reads (key lists, key data, one record) copy their answers out of the table under the store lock.
#include "store/stor_int.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "store/kdm.h"

struct STOR_KDM {
    STOR_MGT_STATE* m = nullptr;
    ULONGLONG held = 0; // bytes of the copies, counted in the manager's memory in use
    KDM_CTBL t;
    std::vector<UCHAR> dsd;
    std::vector<std::unique_ptr<UCHAR[]>> bufs; // the chunks' buffers, by chunk number
    UCHAR op = 0;                               // KDM_IS_KVPS or KDM_CM_PUTKVPS_OP

    void count(LONGLONG delta) {
        held = ULONGLONG(LONGLONG(held) + delta);
        stor_add_u64(&m->cur_mem, delta);
    }
    ~STOR_KDM() {
        if (m != nullptr && held != 0)
            stor_add_u64(&m->cur_mem, -LONGLONG(held));
    }
};

namespace {

constexpr ULONG kObjFlagNoLookup = 0x8000u;
constexpr ULONG kRetKvps = 0xC0000000u; // answer of a key/value put: this | the put's result
constexpr ULONG kChunkWord = 2;         // object-id word of the chunk number
constexpr ULONG kMaxChunkLen = 0x40000000u;

ULONG rd32(const UCHAR* p) {
    ULONG v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

ULONG chunk_no(const VESK_OBJKEY& k) {
    return k.obj_id.u32_comp[kChunkWord];
}
UCHAR op_of(const VESK_OBJKEY& k) {
    return k.obj_id.u8_comp[4];
}

VESK_OBJKEY chunk_key(VESK_OBJKEY k, ULONG n) {
    k.obj_id.u32_comp[kChunkWord] = n;
    return k;
}

std::vector<UCHAR> data_of(STOR_OBJDSC* pdsc) {
    std::vector<UCHAR> v(stor_obj_data_len(pdsc));
    if (!v.empty())
        stor_obj_read(pdsc, Stor_hdr_len(pdsc->phdr), v.data(), ULONG(v.size()));
    return v;
}

bool is_chunk0(STOR_OBJDSC* pdsc) {
    const STOR_OBJHDR* h = pdsc->phdr;
    return (h->obj_flags & STOR_OBJFLAGS_DATASET) && chunk_no(h->key) == 0 &&
           (op_of(h->key) == KDM_IS_KVPS || op_of(h->key) == KDM_CM_PUTKVPS_OP);
}

// A new table whose descriptor takes its bucket count from chunk 0's 24-bit field.
STOR_KDM* new_table(STOR_MGT_STATE* m, const std::vector<UCHAR>& chunk0, UCHAR op, ULONG store_id) {
    if (chunk0.size() < sizeof(KDM_KVLIST_HDR))
        return nullptr;
    const ULONG nhash = rd32(chunk0.data()) >> 8;
    if (nhash == 0 || nhash > KDM_MAX_HASH)
        return nullptr;
    auto* k = new (std::nothrow) STOR_KDM;
    if (k == nullptr)
        return nullptr;
    k->m = m;
    k->op = op;
    k->t.store_id = store_id;
    k->dsd.assign(KDM_DSD_LEN(nhash), 0);
    Kdm_init_dsd(k->dsd.data(), ULONG(k->dsd.size()), nhash);
    k->t.pdsd = k->dsd.data();
    k->t.dsd_len = ULONG(k->dsd.size());
    k->t.slots.resize(KDM_NEW_CTBL_SLOTS);
    k->bufs.resize(KDM_NEW_CTBL_SLOTS);
    k->count(LONGLONG(k->dsd.size()));
    return k;
}

bool is_removal(const std::vector<UCHAR>& data) {
    return !data.empty() && (data[0] & KDM_FLAG_REMOVE) != 0;
}

struct Entered {
    int rc = 0;        // 1 or the put's version; a refusal otherwise (nothing entered)
    ULONG chunk = 0;   // its chunk number
    bool kvps = false; // key/value pairs were put
};

// Enters chunk bytes as the next chunk: set up (a list chunk) or put (a put request).
Entered enter_chunk(STOR_KDM* k, const std::vector<UCHAR>& data) {
    Entered e;
    const ULONG n = k->t.nentries;
    if (n >= KDM_NCHUNKS || data.size() < sizeof(KDM_KVLIST_HDR) || data.size() > kMaxChunkLen) {
        e.rc = KDM_ERR_FORMAT;
        return e;
    }
    if (n >= k->t.slots.size()) {
        if (Kdm_expand(&k->t, n) != 1) {
            e.rc = KDM_ERR_FORMAT;
            return e;
        }
        k->bufs.resize(k->t.slots.size());
    }
    const ULONG len = ULONG(data.size());
    ULONGLONG buflen = len;
    if (k->op == KDM_IS_KVPS) {
        const ULONG nkeys = rd32(data.data() + 4);
        if (nkeys > KDM_NINDEX) {
            e.rc = KDM_ERR_FORMAT;
            return e;
        }
        buflen += 8ull * nkeys; // room for the chunk's descriptor table
    }
    std::unique_ptr<UCHAR[]> buf(new (std::nothrow) UCHAR[buflen]());
    if (!buf) {
        e.rc = KDM_ERR_MEM;
        return e;
    }
    std::memcpy(buf.get(), data.data(), len);
    KDM_SLOT& s = k->t.slots[n];
    s = KDM_SLOT{buf.get(), ULONG(buflen), len, Kdm_kind::none};
    k->t.nentries = n + 1;
    int rc;
    UCHAR keep = 1;
    if (k->op == KDM_IS_KVPS) {
        LONG ins = 0;
        ULONGLONG bytes = 0;
        rc = Kdm_setup_chunk(&k->t, n, &ins, &bytes);
    } else {
        KDM_PUT_COUNTS c;
        keep = 0;
        rc = Kdm_put_kvps(&k->t, n, STOR_ORIGIN_DATASET, &keep, &c);
        e.kvps = true;
    }
    // A removal that applied answers 1, a put its version. Both keep their chunk number: the object stored
    // under it is what a table rebuilt from the objects replays, and a removal left out there would bring
    // its keys back on the host that rebuilds.
    const bool ok = k->op == KDM_IS_KVPS || is_removal(data)
                        ? rc == 1
                        : rc >= int(KDM_MIN_VERNO) && rc <= int(KDM_MAX_VERNO);
    if (!ok) {
        // The slot is given back: the chunk is not stored.
        s = KDM_SLOT{};
        k->t.nentries = n;
        e.rc = rc == KDM_OP_FAILED ? KDM_OP_FAILED : rc;
        return e;
    }
    if (keep) {
        k->bufs[n] = std::move(buf);
        k->count(LONGLONG(buflen));
    } else {
        s.pbuf = nullptr; // a put whose buffer did not become blocks keeps no copy
        s.buflen = s.datalen = 0;
    }
    e.rc = rc;
    e.chunk = n;
    return e;
}

// The table of chunk 0, rebuilt from the stored chunk objects when this host has none yet (after a state
// transfer): chunk 0, 1, ... in order until a number is missing.
STOR_KDM* table_of(STOR_STATE* pstor, STOR_OBJDSC* chunk0) {
    if (chunk0->xt->pkdm != nullptr)
        return static_cast<STOR_KDM*>(chunk0->xt->pkdm);
    STOR_OBJDSC_XT* xt = Stor_objdsc_xt(chunk0);
    if (xt == nullptr)
        return nullptr;
    const VESK_OBJKEY key = chunk0->phdr->key;
    STOR_KDM* k = new_table(pstor->pstormgt, data_of(chunk0), op_of(key), pstor->store_id);
    if (k == nullptr)
        return nullptr;
    for (ULONG n = 0; n < KDM_NCHUNKS; ++n) {
        const VESK_OBJKEY ck = chunk_key(key, n);
        STOR_OBJDSC* c = n == 0 ? chunk0 : Stor_find_obj(pstor, &ck);
        if (c == nullptr || !(c->phdr->obj_flags & STOR_OBJFLAGS_DATASET))
            break;
        const Entered e = enter_chunk(k, data_of(c));
        if (e.rc < 1) {
            Sys_trace(0, "Tr [sto-kdm 0] %d %d\n", int(n), e.rc);
            break;
        }
    }
    Sys_trace(6, "Stor_kdm: rebuilt chunk table of %d chunks for store %d\n", int(k->t.nentries),
              int(pstor->store_id));
    xt->pkdm = k;
    return k;
}

// A state-transfer object of a data set: stored as it came; chunk 0's table is rebuilt when next used.
int state_object(STOR_UPDREQ& u) {
    STOR_OBJHDR* rh = u.req->phdr;
    rh->obj_flags &= ~kObjFlagNoLookup;
    const VESK_OBJKEY k0 = chunk_key(rh->key, 0);
    if (STOR_OBJDSC* c0 = Stor_find_obj(u.pstor, &k0); c0 != nullptr)
        stor_kdm_free(c0);
    return stor_upd_store_new(u, false);
}

// Objects left under chunk keys by an earlier data set of the same key leave before a new one starts.
void drop_orphans(STOR_STATE* pstor, const VESK_OBJKEY& key) {
    for (ULONG n = 1; n < KDM_NCHUNKS; ++n) {
        const VESK_OBJKEY ck = chunk_key(key, n);
        STOR_OBJDSC* c = Stor_find_obj(pstor, &ck);
        if (c == nullptr)
            return;
        Stor_unstore_obj(pstor, c, 1);
    }
}

int answer_of(const Entered& e) {
    if (e.kvps)
        return int(kRetKvps | ULONG(e.rc));
    return STOR_RET_OBJ_UPDATED;
}

int refusal(int kdm_rc) {
    if (kdm_rc == KDM_OP_FAILED)
        return int(kRetKvps | KDM_OP_FAILED); // the put's own failure, as its answer reports it
    return kdm_rc == KDM_ERR_MEM ? STOR_ERR_LOW_MEM : STOR_ERR_BAD_REQ;
}

// Chunk 0 of a new data set: its table is made and chunk 0 entered before the object is stored.
int create_chunk0(STOR_UPDREQ& u) {
    if (!u.create_obj)
        return STOR_ERR_NO_OBJ;
    const VESK_OBJKEY key = u.req->phdr->key;
    const std::vector<UCHAR> data = data_of(u.req);
    STOR_OBJDSC_XT* xt = Stor_objdsc_xt(u.req);
    if (xt == nullptr)
        return STOR_ERR_LOW_MEM;
    STOR_KDM* k = new_table(u.m, data, op_of(key), u.pstor->store_id);
    if (k == nullptr)
        return STOR_ERR_BAD_REQ;
    const Entered e = enter_chunk(k, data);
    if (e.rc < 1) {
        delete k;
        return refusal(e.rc);
    }
    if (e.kvps && is_removal(data)) {
        // Nothing was there to remove, and no set begins with a removal: chunk 0 stays for the first put,
        // which gives the set its flags and its first blocks.
        delete k;
        return answer_of(e);
    }
    drop_orphans(u.pstor, key);
    const int rc = stor_upd_store_new(u, true);
    if (rc != STOR_RET_OBJ_CREATED) {
        delete k;
        return rc;
    }
    xt->pkdm = k;
    Sys_trace(6, "Stor_kdm: created chunk 0 op %x nhash %d\n", op_of(key), int(rd32(data.data()) >> 8));
    return e.kvps ? answer_of(e) : STOR_RET_OBJ_CREATED;
}

// The object of chunk n: a copy of the request under the chunk's key. The request itself stays as it came,
// because its bytes may still be on their way to a replica that applies the same put.
STOR_OBJDSC* chunk_object(STOR_UPDREQ& u, const std::vector<UCHAR>& data, ULONG n) {
    const STOR_OBJHDR* rh = u.req->phdr;
    const VESK_OBJKEY key = chunk_key(rh->key, n);
    STOR_OBJDSC* c = Stor_alloc_obj(u.m, rh->timeout, data.data(), ULONG(data.size()), 0, 0, &key, 0, 0);
    if (c == nullptr)
        return nullptr;
    Stor_set_obj_params(c, rh->absolute_tout, rh->allow_lru, 1, rh->allow_repl, nullptr, nullptr);
    c->phdr->timeout = rh->timeout;
    c->phdr->obj_flags |= STOR_OBJFLAGS_DATASET;
    return c;
}

// A later chunk: entered as the next chunk number and stored under it.
int append_chunk(STOR_UPDREQ& u, STOR_OBJDSC* chunk0) {
    STOR_KDM* k = table_of(u.pstor, chunk0);
    if (k == nullptr)
        return STOR_ERR_BAD_REQ;
    const std::vector<UCHAR> data = data_of(u.req);
    STOR_OBJDSC* c = chunk_object(u, data, k->t.nentries);
    if (c == nullptr)
        return STOR_ERR_LOW_MEM;
    const Entered e = enter_chunk(k, data);
    if (e.rc < 1) {
        Stor_free_obj(u.m, c);
        return refusal(e.rc);
    }
    if (STOR_OBJDSC* stale = Stor_find_obj(u.pstor, &c->phdr->key); stale != nullptr)
        Stor_unstore_obj(u.pstor, stale, 1);
    STOR_UPDREQ n = u;
    n.req = c;
    n.flags = 0;
    const int rc = stor_upd_store_new(n, true);
    if (rc != STOR_RET_OBJ_CREATED) {
        // The chunk is entered but not stored: this host rebuilds its table from what is stored.
        Sys_trace(0, "Tr [sto-kdm 1] %d %d\n", int(e.chunk), rc);
        Stor_free_obj(u.m, c);
        stor_kdm_free(chunk0);
        return rc;
    }
    return answer_of(e);
}

// ---- reads
// ---------------------------------------------------------------------------------------------------------

STOR_OBJDSC* result_obj(const STOR_SPECIAL_RD& r, const UCHAR* data, ULONG len) {
    STOR_OBJDSC* out =
        Stor_alloc_obj(r.pstor->pstormgt, STOR_INFINITE_TIMEOUT, data, len, 0, 0, &r.pdsc->phdr->key, 0, 0);
    if (out == nullptr)
        return nullptr;
    out->phdr->req_type = r.pdsc->phdr->req_type;
    out->status = STOR_COPY;
    out->ref_count = 1;
    out->update_id = r.pdsc->update_id;
    return out;
}

int hand_out(const STOR_SPECIAL_RD& r, const std::vector<UCHAR>& bytes, STOR_OBJDSC** ppdsc, ULONG* plen) {
    STOR_OBJDSC* out = result_obj(r, bytes.data(), ULONG(bytes.size()));
    if (out == nullptr)
        return STOR_ERR_LOW_MEM;
    *ppdsc = out;
    *plen = out->obj_len;
    return 1;
}

int read_keylist(const STOR_SPECIAL_RD& r, const STOR_KDM* k, const std::vector<UCHAR>& arg,
                 std::vector<UCHAR>* out) {
    if (arg.size() != sizeof(KDM_KVLIST_HDR))
        return STOR_ERR_BAD_REQ;
    KDM_KVLIST_HDR h;
    std::memcpy(&h, arg.data(), sizeof h);
    const bool list = k->op == KDM_IS_KVPS;
    const ULONG len = list ? Kdm_get_keylist_length(&k->t, &h) : Kdm_get_cm_keylist_length(&k->t, &h);
    if (len < sizeof h || len > kMaxChunkLen)
        return STOR_ERR_BAD_REQ;
    out->assign(len, 0);
    const int rc =
        list ? Kdm_get_keylist(&k->t, &h, out->data(), len) : Kdm_get_cm_keylist(&k->t, &h, out->data(), len);
    (void)r;
    return rc == 1 ? 1 : STOR_ERR_BAD_REQ;
}

int read_keydata(const STOR_KDM* k, const std::vector<UCHAR>& arg, std::vector<UCHAR>* out) {
    const ULONG asked = arg.size() > 16 ? rd32(arg.data() + 8) : 0;
    Sys_trace(6, "Stor read kvps: keylistlen = %d req. buf len %d\n", int(arg.size()), int(asked));
    if (arg.size() <= 16 || arg[0] != KDM_MAGIC_BYTE || asked > KDM_MAX_KEYDATA_LEN || asked < 16) {
        Sys_trace(0, "Tr [sto-rdo 7]\n");
        return STOR_ERR_BAD_REQ;
    }
    out->assign(asked, 0);
    const bool list = k->op == KDM_IS_KVPS;
    const int rc = list ? Kdm_get_keydata(&k->t, arg.data(), ULONG(arg.size()), out->data(), asked)
                        : Kdm_get_cm_keydata(&k->t, arg.data(), ULONG(arg.size()), out->data(), asked);
    if (rc != 1)
        return STOR_ERR_BAD_REQ;
    out->resize(rd32(out->data() + 8)); // the answer's total length
    return 1;
}

int read_one(const STOR_KDM* k, const std::vector<UCHAR>& arg, std::vector<UCHAR>* out) {
    if (k->op != KDM_CM_PUTKVPS_OP)
        return STOR_ERR_BAD_REQ;
    Sys_trace(6, "Stor: start read CM kvp...\n");
    ULONG vallen = 0;
    const int rc = Kdm_read_kvp(&k->t, arg.data(), ULONG(arg.size()), 0, out, &vallen);
    Sys_trace(6, "Kdm_read returns %d buflen %d\n", rc, int(out->size()));
    return rc == 1 ? 1 : STOR_ERR_BAD_REQ;
}

// ---- shared-memory results
// ---------------------------------------------------------------------------------------------------------

constexpr ULONG kReuseSegment = 0x20000000u;

// The client that asked, as the request service wrote it into the argument's second parent key.
bool owner_of(const STOR_SPECIAL_RD& r, STOR_MMF_OWNER* who) {
    const VESK_OBJKEY& k = r.parg->phdr->parent[1];
    if (k.app_id != STOR_APPID_MMF)
        return false;
    who->uid = k.obj_id.u32_comp[0];
    who->pid = LONG(k.obj_id.u32_comp[1]);
    return true;
}

// The segment the client named for reuse: its own, of this host, large enough; none otherwise.
STOR_MMFDESCR* reusable(const STOR_SPECIAL_RD& r, const STOR_MMF_OWNER& who, ULONG size) {
    STOR_MGT_STATE* m = r.pstor->pstormgt;
    const VESK_OBJKEY& k = r.parg->phdr->parent[0];
    if (!(r.flags & kReuseSegment) || k.app_id != STOR_APPID_MMF || k.ext_obj_id.u32_comp[0] != m->host_id) {
        Sys_trace(6, "Tr [sto-rdo 2]\n");
        return nullptr;
    }
    STOR_MMFDESCR* d = Stor_mmfdescr_lookup(m, k.obj_id.u64_comp[0], k.obj_id.u64_comp[1]);
    if (d == nullptr || d->owner.uid != who.uid || d->owner.pid != who.pid) {
        Sys_trace(6, "Tr [sto-rdo 1]\n");
        return nullptr;
    }
    if (ULONG(d->hdl.size) < size) {
        Sys_trace(6, "Tr [sto-rdo 0]\n");
        return nullptr;
    }
    return d;
}

// The result written into a segment; the answer is the segment's key.
int hand_out_segment(const STOR_SPECIAL_RD& r, const std::vector<UCHAR>& bytes, STOR_OBJDSC** ppdsc,
                     ULONG* plen) {
    STOR_MGT_STATE* m = r.pstor->pstormgt;
    STOR_MMF_OWNER who;
    if (!owner_of(r, &who) || bytes.empty())
        return STOR_ERR_BAD_REQ;
    STOR_MMFDESCR* d = reusable(r, who, ULONG(bytes.size()));
    if (d == nullptr)
        d = Stor_mmfdescr_create(m, ULONG(bytes.size()), who);
    if (d == nullptr)
        return STOR_ERR_LOW_MEM;
    std::memcpy(d->hdl.addr, bytes.data(), bytes.size());
    VESK_OBJKEY key{};
    key.app_id = STOR_APPID_MMF;
    key.flags = VESK_OBJKEY_FLAG_EXT_ID;
    key.ext_obj_id.u32_comp[0] = m->host_id;
    key.ext_obj_id.u32_comp[1] = ULONG(bytes.size());
    key.obj_id.u64_comp[0] = d->hdl.id_upper;
    key.obj_id.u64_comp[1] = d->hdl.id_lower;
    Sys_trace(6, "Stor rd keylist - build MMFkey app %x key h %x id %llx %llx sz %x\n", key.app_id, 0,
              (unsigned long long)key.obj_id.u64_comp[0], (unsigned long long)key.obj_id.u64_comp[1],
              unsigned(bytes.size()));
    STOR_OBJDSC* out = result_obj(r, reinterpret_cast<const UCHAR*>(&key), sizeof key);
    if (out == nullptr)
        return STOR_ERR_LOW_MEM;
    out->phdr->obj_flags |= STOR_OBJFLAGS_ISMMFKEY;
    *ppdsc = out;
    *plen = out->obj_len;
    return 1;
}

} // namespace

int stor_kdm_put(STOR_UPDREQ& u) {
    STOR_OBJHDR* rh = u.req->phdr;
    const UCHAR op = op_of(rh->key);
    if (op != KDM_IS_KVPS && op != KDM_CM_PUTKVPS_OP)
        return STOR_ERR_BAD_REQ;
    if (u.mode == STOR_UPD_MODE_STATE)
        return state_object(u);
    // A client names chunk 0; lock tickets, metadata and merges do not go with chunks.
    if (chunk_no(rh->key) != 0 || !PART_TKT_IS_NULL(u.lock_tkt) ||
        (u.flags & (STOR_UPD_METADATA | STOR_UPD_QRY_MERGE | STOR_UPD_INV_RESULTS | STOR_UPD_QUEUE_APPEND)))
        return STOR_ERR_BAD_REQ;
    STOR_OBJDSC* chunk0 = Stor_find_obj(u.pstor, &rh->key);
    if (chunk0 == nullptr)
        return create_chunk0(u);
    if (!is_chunk0(chunk0) || (chunk0->phdr->obj_flags & STOR_OBJFLAGS_PLACEHOLDER))
        return STOR_ERR_BAD_REQ;
    return append_chunk(u, chunk0);
}

int stor_kdm_read(const STOR_SPECIAL_RD& r, STOR_OBJDSC** ppdsc, ULONG* plen) {
    if (!is_chunk0(r.pdsc) || r.parg == nullptr) {
        Sys_trace(0, "Tr [sto-kdm 2] %x %d\n", r.pdsc->phdr->obj_flags, r.parg == nullptr ? 1 : 0);
        return STOR_ERR_BAD_REQ;
    }
    STOR_KDM* k = table_of(r.pstor, r.pdsc);
    if (k == nullptr || k->t.nentries == 0)
        return STOR_ERR_NO_OBJ;
    if (op_of(r.pdsc->phdr->key) != k->op)
        return STOR_ERR_BAD_REQ;
    const std::vector<UCHAR> arg = data_of(r.parg);
    std::vector<UCHAR> out;
    int rc;
    if (r.flags & STOR_RD_DS_KEYLIST)
        rc = read_keylist(r, k, arg, &out);
    else if (r.flags & STOR_RD_DS_KVPS)
        rc = read_keydata(k, arg, &out);
    else
        rc = read_one(k, arg, &out);
    if (rc != 1)
        return rc;
    if ((r.flags & STOR_RD_DS_MMF) && !r.copy && !(r.flags & STOR_RD_DS_KVP))
        return hand_out_segment(r, out, ppdsc, plen);
    return hand_out(r, out, ppdsc, plen);
}

void stor_kdm_free(STOR_OBJDSC* pdsc) {
    delete static_cast<STOR_KDM*>(pdsc->xt->pkdm);
    stor_xt_clear(pdsc, &STOR_OBJDSC_XT::pkdm);
}

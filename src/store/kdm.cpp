// kdm: lays out and searches the buffers of the store's key/value data sets (see kdm.h). The module keeps
// no state and takes no lock: the store calls it with the data set's objects held under the partition
// store's lock. Every word is read and written with memcpy at checked offsets, because chunk buffers are
// client bytes placed at any alignment, and every walk along hash-id links is bounded, so that a damaged
// link ends a walk with an error instead of a loop.
#include "store/kdm.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "common/sys_util.h"

namespace {

constexpr ULONG kHdrLen = sizeof(KDM_KVLIST_HDR);
constexpr ULONG kBufHdrLen = sizeof(KDM_BUF_HDR);
constexpr ULONG kBlockPayload = KDM_DEF_BLOCK_SZ - 4; // the first block of a record keeps its bucket link
constexpr ULONG kBlockSlot = KDM_DEF_BLOCK_SZ + 8;    // a block and its descriptor
constexpr ULONG kVernoWrap = 0xFFFFFEu;

ULONG rd32(const UCHAR* p) {
    ULONG v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void wr32(UCHAR* p, ULONG v) {
    std::memcpy(p, &v, sizeof v);
}
ULONGLONG rd64(const UCHAR* p) {
    ULONGLONG v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void wr64(UCHAR* p, ULONGLONG v) {
    std::memcpy(p, &v, sizeof v);
}
ULONG rd24(const UCHAR* p) {
    return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16;
}
void wr24(UCHAR* p, ULONG v) {
    p[0] = UCHAR(v);
    p[1] = UCHAR(v >> 8);
    p[2] = UCHAR(v >> 16);
}

ULONG hid_chunk(ULONG hid) {
    return hid >> 16;
}
ULONG hid_index(ULONG hid) {
    return hid & 0xFFFFu;
}
ULONG make_hid(ULONG chunk, ULONG i) {
    return chunk << 16 | i;
}

// ---- the descriptor
// ----------------------------------------------------------------------------------------------------

struct Dsd {
    UCHAR* p;
    ULONG nhash;
    ULONG get(ULONG off) const { return rd32(p + off); }
    void set(ULONG off, ULONG v) const { wr32(p + off, v); }
    bool fixed() const { return p[KDM_DSD_FLAGS] & KDM_FLAG_FIXED; }
    ULONG fixlen() const { return get(KDM_DSD_FIXLEN); }
    ULONG bucket_of(const UCHAR* key, ULONG len) const { return Kdm_hash(key, len) % nhash; }
    ULONG head(ULONG b) const { return get(KDM_DSD_BUCKETS + 4 * b); }
    void set_head(ULONG b, ULONG hid) const { set(KDM_DSD_BUCKETS + 4 * b, hid); }
    UCHAR* ext() const { return p + KDM_DSD_BUCKETS + 4 * nhash; }
    void add_keys(LONG n, LONGLONG keylen, LONGLONG bytes) const {
        set(KDM_DSD_NKEYS, ULONG(LONG(get(KDM_DSD_NKEYS)) + n));
        wr64(p + KDM_DSD_TOTKEYLEN, ULONGLONG(LONGLONG(rd64(p + KDM_DSD_TOTKEYLEN)) + keylen));
        wr64(ext() + 8, ULONGLONG(LONGLONG(rd64(ext() + 8)) + bytes));
    }
    ULONG nkeys() const { return get(KDM_DSD_NKEYS); }
    ULONGLONG tot_keylen() const { return rd64(p + KDM_DSD_TOTKEYLEN); }
};

bool table_ok(const KDM_CTBL* t) {
    return t != nullptr && t->code == KDM_CTBL_HDR_CODE && Kdm_dsd_ok(t->pdsd, t->dsd_len) &&
           t->nentries <= t->slots.size() && t->slots.size() <= KDM_NCHUNKS;
}

Dsd dsd_of(const KDM_CTBL* t) {
    return Dsd{t->pdsd, rd32(t->pdsd + KDM_DSD_NHASH)};
}

// A bound for every walk along links: no chain is longer than the records and blocks that exist.
ULONGLONG walk_bound(const KDM_CTBL* t) {
    ULONGLONG n = 1;
    for (ULONG c = 0; c < t->nentries; ++c)
        n += t->slots[c].buflen / 8 + 1;
    return n;
}

// ---- records
// ---------------------------------------------------------------------------------------------------------

struct Rec {
    ULONG off = 0;
    ULONG keylen = 0;
    ULONG verno = 0;
    ULONG vallen = 0;
    ULONG hdrlen = 0;
    ULONG len = 0;
};

bool parse_rec(const UCHAR* buf, ULONG limit, ULONG off, bool fixed, ULONG fixlen, Rec* r) {
    const ULONG hdr = fixed ? 8 : 12;
    if (off > limit || limit - off < hdr)
        return false;
    const ULONG m = rd32(buf + off);
    if ((m & 0xFFu) != KDM_MAGIC_BYTE)
        return false;
    r->off = off;
    r->keylen = m >> 8;
    r->verno = rd32(buf + off + 4);
    r->vallen = fixed ? fixlen : rd32(buf + off + 8);
    r->hdrlen = hdr;
    const ULONGLONG len = ULONGLONG(hdr) + r->keylen + r->vallen;
    if (len > limit - off)
        return false;
    r->len = ULONG(len);
    return true;
}

// The records of a request or list chunk from byte 12: exactly n of them within limit.
bool walk_records(const UCHAR* buf, ULONG limit, ULONG n, bool fixed, ULONG fixlen, std::vector<Rec>* out) {
    ULONG off = kHdrLen;
    out->clear();
    out->reserve(std::min<ULONG>(n, limit / 8 + 1));
    for (ULONG i = 0; i < n; ++i) {
        Rec r;
        if (!parse_rec(buf, limit, off, fixed, fixlen, &r))
            return false;
        out->push_back(r);
        off += r.len;
    }
    return true;
}

KDM_KVLIST_HDR read_hdr(const UCHAR* p) {
    KDM_KVLIST_HDR h;
    std::memcpy(&h, p, sizeof h);
    return h;
}

// ---- list chunks
// -----------------------------------------------------------------------------------------------------

struct ListRec {
    const KDM_SLOT* slot = nullptr;
    Rec rec;
    ULONG desc_off = 0; // of its descriptor in the chunk
};

bool chunk_fixed(const KDM_SLOT& s, ULONG* fixlen) {
    const KDM_KVLIST_HDR h = read_hdr(s.pbuf);
    *fixlen = h.fixed_len;
    return h.flags & KDM_FLAG_FIXED;
}

bool list_resolve(const KDM_CTBL* t, ULONG hid, ListRec* lr) {
    const ULONG c = hid_chunk(hid), i = hid_index(hid);
    if (hid == KDM_NULL_HASH_ID || c >= t->nentries || t->slots[c].kind != Kdm_kind::list)
        return false;
    const KDM_SLOT& s = t->slots[c];
    const KDM_KVLIST_HDR h = read_hdr(s.pbuf);
    const ULONG dtab = rd24(h.reserved);
    if (i >= h.nkeys || dtab > s.buflen || (s.buflen - dtab) / 8 <= i)
        return false;
    const ULONG d = dtab + 8 * i;
    if (s.pbuf[d] != KDM_CHECK_CODE)
        return false;
    ULONG fixlen = 0;
    const bool fixed = chunk_fixed(s, &fixlen);
    if (!parse_rec(s.pbuf, dtab, rd24(s.pbuf + d + 1), fixed, fixlen, &lr->rec))
        return false;
    lr->slot = &s;
    lr->desc_off = d;
    return true;
}

ULONG list_link(const ListRec& lr) {
    return rd32(lr.slot->pbuf + lr.desc_off + 4);
}
void list_set_link(const ListRec& lr, ULONG v) {
    wr32(lr.slot->pbuf + lr.desc_off + 4, v);
}
const UCHAR* list_key(const ListRec& lr) {
    return lr.slot->pbuf + lr.rec.off + lr.rec.hdrlen;
}
const UCHAR* list_value(const ListRec& lr) {
    return list_key(lr) + lr.rec.keylen;
}

bool same_key(const UCHAR* a, ULONG alen, const UCHAR* b, ULONG blen) {
    return alen == blen && (alen == 0 || std::memcmp(a, b, alen) == 0);
}

// Checks a list chunk whole before any record is entered.
int check_list_chunk(const KDM_CTBL* t, const KDM_SLOT& s, ULONG chunk_id, std::vector<Rec>* recs) {
    const Dsd d = dsd_of(t);
    if (s.pbuf == nullptr || s.datalen < kHdrLen || s.datalen > s.buflen)
        return KDM_ERR_FORMAT;
    const KDM_KVLIST_HDR h = read_hdr(s.pbuf);
    if (rd24(h.reserved) != d.nhash)
        return KDM_ERR_FORMAT;
    if (h.nkeys > KDM_NINDEX) {
        Sys_trace(0,
                  "Boundary condition error while setting up chunk with %d keys, nhash %d, chunk datalen %d, "
                  "KDM_NINDEX: %d\n",
                  int(h.nkeys), int(d.nhash), int(s.datalen), int(KDM_NINDEX));
        return KDM_ERR_FORMAT;
    }
    if (ULONGLONG(s.datalen) + 8ull * h.nkeys > s.buflen || (h.flags & ~KDM_FLAG_FIXED) != 0)
        return KDM_ERR_FORMAT;
    const bool fixed = h.flags & KDM_FLAG_FIXED;
    if (chunk_id != 0 && (fixed != d.fixed() || (fixed && h.fixed_len != d.fixlen())))
        return KDM_ERR_FORMAT;
    if (!walk_records(s.pbuf, s.datalen, h.nkeys, fixed, h.fixed_len, recs))
        return KDM_ERR_FORMAT;
    return 1;
}

// Enters record i of a set-up chunk into its bucket. False when a stored link is damaged.
bool enter_list_record(const KDM_CTBL* t, const Dsd& d, ULONG hid, ULONGLONG bound, LONG* ins,
                       ULONGLONG* bytes) {
    ListRec me;
    if (!list_resolve(t, hid, &me))
        return false;
    const ULONG b = d.bucket_of(list_key(me), me.rec.keylen);
    ULONG cur = d.head(b);
    ListRec prev;
    bool have_prev = false;
    for (ULONGLONG step = 0; cur != KDM_NULL_HASH_ID; ++step) {
        ListRec r;
        if (step > bound || !list_resolve(t, cur, &r))
            return false;
        if (same_key(list_key(r), r.rec.keylen, list_key(me), me.rec.keylen)) {
            // The newest value takes the older one's place in the bucket; the older ones follow it.
            Sys_trace(6, have_prev ? "Duplicate: unlink non-first hashed key from hash list\n"
                                   : "Duplicate: unlink first hashed key from hash list\n");
            if (have_prev)
                list_set_link(prev, hid);
            else
                d.set_head(b, hid);
            list_set_link(me, list_link(r));
            list_set_link(r, KDM_NULL_HASH_ID);
            wr32(me.slot->pbuf + me.rec.off + 4, cur);
            return true;
        }
        prev = r;
        have_prev = true;
        cur = list_link(r);
    }
    if (have_prev)
        list_set_link(prev, hid);
    else
        d.set_head(b, hid);
    d.add_keys(1, me.rec.keylen, 0);
    *ins += 1;
    *bytes += ULONGLONG(me.rec.keylen) + me.rec.vallen;
    return true;
}

// ---- blocks
// ----------------------------------------------------------------------------------------------------------

struct Block {
    UCHAR* p = nullptr;    // the block's 128 bytes
    UCHAR* desc = nullptr; // its descriptor
};

bool block_resolve(const KDM_CTBL* t, ULONG hid, Block* b) {
    const ULONG c = hid_chunk(hid), i = hid_index(hid);
    if (hid == KDM_NULL_HASH_ID || c >= t->nentries || t->slots[c].kind != Kdm_kind::blocks)
        return false;
    const KDM_SLOT& s = t->slots[c];
    const KDM_KVLIST_HDR h = read_hdr(s.pbuf);
    const ULONG dtab = rd24(h.reserved);
    if (i >= h.nkeys || ULONGLONG(kHdrLen) + ULONGLONG(h.nkeys) * KDM_DEF_BLOCK_SZ > dtab ||
        ULONGLONG(dtab) + 8ull * h.nkeys > s.buflen)
        return false;
    UCHAR* d = s.pbuf + dtab + 8 * i;
    if (d[0] != KDM_CHECK_CODE || rd24(d + 1) != kHdrLen + i * KDM_DEF_BLOCK_SZ)
        return false;
    b->p = s.pbuf + kHdrLen + i * KDM_DEF_BLOCK_SZ;
    b->desc = d;
    return true;
}

ULONG block_link(const Block& b) {
    return rd32(b.desc + 4);
}
void block_set_link(const Block& b, ULONG v) {
    wr32(b.desc + 4, v);
}

ULONG blocks_for(ULONGLONG kvplen) {
    return ULONG((kvplen + 4 + KDM_DEF_BLOCK_SZ - 1) / KDM_DEF_BLOCK_SZ);
}

// A block record: its first block, its header and, on request, all its bytes.
struct BRec {
    ULONG hid = KDM_NULL_HASH_ID;
    Block first;
    Rec rec;
    std::vector<UCHAR> bytes; // the record as stored (header, key, value)
};

// Blocks the table's block chunks hold: no record's chain can be longer.
ULONGLONG table_blocks(const KDM_CTBL* t) {
    ULONGLONG n = 0;
    for (ULONG c = 0; c < t->nentries; ++c) {
        const KDM_SLOT& s = t->slots[c];
        if (s.kind == Kdm_kind::blocks && s.buflen >= kHdrLen)
            n += (s.buflen - kHdrLen) / kBlockSlot;
    }
    return n;
}

// Reads the record starting at hid: the header from the first block, then (want bytes of) the chain. The
// length comes from the stored header: one that needs more blocks than the table holds is damage, refused
// before anything is allocated for it.
bool brec_read(const KDM_CTBL* t, const Dsd& d, ULONG hid, ULONG want, BRec* r) {
    Block b;
    if (!block_resolve(t, hid, &b))
        return false;
    UCHAR head[12];
    std::memcpy(head, b.p + 4, sizeof head);
    const bool fixed = d.fixed();
    const ULONG m = rd32(head);
    if ((m & 0xFFu) != KDM_MAGIC_BYTE)
        return false;
    Rec& rc = r->rec;
    rc.off = 0;
    rc.keylen = m >> 8;
    rc.verno = rd32(head + 4);
    rc.hdrlen = fixed ? 8 : 12;
    rc.vallen = fixed ? d.fixlen() : rd32(head + 8);
    const ULONGLONG len = ULONGLONG(rc.hdrlen) + rc.keylen + rc.vallen;
    if (len > 0xFFFFFFFFull - 4)
        return false;
    rc.len = ULONG(len);
    r->hid = hid;
    r->first = b;
    want = std::min(want, rc.len);
    const ULONG n = blocks_for(rc.len);
    if (want > kBlockPayload && n > table_blocks(t))
        return false;
    r->bytes.resize(want);
    ULONG got = 0, cur = hid;
    Block blk = b;
    for (ULONG k = 0; got < want; ++k) {
        if (k != 0 && (k >= n || !block_resolve(t, cur, &blk)))
            return false;
        const UCHAR* src = k == 0 ? blk.p + 4 : blk.p;
        const ULONG room = k == 0 ? kBlockPayload : KDM_DEF_BLOCK_SZ;
        const ULONG take = std::min(room, want - got);
        std::memcpy(r->bytes.data() + got, src, take);
        got += take;
        cur = block_link(blk);
    }
    return true;
}

// Finds the record of key in its bucket; prev_hid names the record before it (none: the bucket head).
bool brec_find(const KDM_CTBL* t, const Dsd& d, const UCHAR* key, ULONG keylen, BRec* found, ULONG* prev_hid,
               bool* damaged) {
    const ULONG b = d.bucket_of(key, keylen);
    const ULONGLONG bound = walk_bound(t);
    ULONG cur = d.head(b);
    *prev_hid = KDM_NULL_HASH_ID;
    *damaged = false;
    for (ULONGLONG step = 0; cur != KDM_NULL_HASH_ID; ++step) {
        BRec r;
        if (step > bound || !brec_read(t, d, cur, 12 + keylen, &r)) {
            *damaged = true;
            return false;
        }
        if (r.rec.keylen == keylen &&
            (keylen == 0 || std::memcmp(r.bytes.data() + r.rec.hdrlen, key, keylen) == 0)) {
            *found = std::move(r);
            return true;
        }
        *prev_hid = cur;
        cur = rd32(r.first.p);
    }
    return false;
}

// True when hid is the first block of a record of the data set (its bucket holds it).
bool brec_is_record(const KDM_CTBL* t, const Dsd& d, ULONG hid, BRec* r) {
    if (!brec_read(t, d, hid, 0xFFFFFFFFu, r))
        return false;
    BRec f;
    ULONG prev;
    bool damaged;
    return brec_find(t, d, r->bytes.data() + r->rec.hdrlen, r->rec.keylen, &f, &prev, &damaged) &&
           f.hid == hid;
}

// Cuts a chunk's buffer into blocks and puts them on the free list.
void alloc_chunk(KDM_CTBL* t, ULONG chunk_id) {
    KDM_SLOT& s = t->slots[chunk_id];
    const Dsd d = dsd_of(t);
    const ULONG nblocks = s.buflen >= kHdrLen ? (s.buflen - kHdrLen) / kBlockSlot : 0;
    const ULONG dtab = s.buflen - 8 * nblocks;
    KDM_KVLIST_HDR h{};
    h.flags = KDM_FLAG_BLOCKS;
    wr24(h.reserved, dtab);
    h.nkeys = nblocks;
    h.fixed_len = KDM_DEF_BLOCK_SZ;
    std::memcpy(s.pbuf, &h, sizeof h);
    ULONG prev = d.get(KDM_DSD_FREEQ);
    for (ULONG i = 0; i < nblocks; ++i) {
        UCHAR* desc = s.pbuf + dtab + 8 * i;
        desc[0] = KDM_CHECK_CODE;
        wr24(desc + 1, kHdrLen + i * KDM_DEF_BLOCK_SZ);
        wr32(desc + 4, prev);
        prev = make_hid(chunk_id, i);
    }
    s.kind = Kdm_kind::blocks;
    if (nblocks != 0) {
        d.set(KDM_DSD_FREEQ, prev);
        d.set(KDM_DSD_NFREE, d.get(KDM_DSD_NFREE) + nblocks);
    }
    Sys_trace(6, "Kdm_alloc_chunk: nfree now %d nblocks allocated %d free qfront (%d %d)\n",
              int(d.get(KDM_DSD_NFREE)), int(nblocks), int(hid_chunk(prev)), int(hid_index(prev)));
}

// Stores one record (rec bytes) in blocks from the free list at the front of its bucket. 1, -2 when too
// few blocks are free, KDM_ERR_FORMAT when the free list is damaged.
int get_blocks(const KDM_CTBL* t, const Dsd& d, const UCHAR* rec, const Rec& r) {
    const ULONG n = blocks_for(r.len);
    if (LONG(d.get(KDM_DSD_NFREE)) < LONG(n) || n > d.get(KDM_DSD_NFREE))
        return -2;
    // Take the blocks first, so that a damaged free list changes nothing.
    std::vector<Block> chain(n);
    std::vector<ULONG> ids(n);
    ULONG cur = d.get(KDM_DSD_FREEQ);
    for (ULONG k = 0; k < n; ++k) {
        if (!block_resolve(t, cur, &chain[k]))
            return KDM_ERR_FORMAT;
        ids[k] = cur;
        cur = block_link(chain[k]);
    }
    d.set(KDM_DSD_FREEQ, cur);
    d.set(KDM_DSD_NFREE, d.get(KDM_DSD_NFREE) - n);
    block_set_link(chain[n - 1], KDM_NULL_HASH_ID);
    Sys_trace(6, "Kdm_get_blocks: nfree now %d, nblocks used %d free qfront (%d %d)\n",
              int(d.get(KDM_DSD_NFREE)), int(n), int(hid_chunk(cur)), int(hid_index(cur)));
    ULONG done = 0;
    for (ULONG k = 0; k < n; ++k) {
        UCHAR* dst = k == 0 ? chain[k].p + 4 : chain[k].p;
        const ULONG room = k == 0 ? kBlockPayload : KDM_DEF_BLOCK_SZ;
        std::memset(dst, 0, room);
        const ULONG take = std::min(room, r.len - done);
        std::memcpy(dst, rec + done, take);
        done += take;
    }
    const ULONG b = d.bucket_of(rec + r.hdrlen, r.keylen);
    wr32(chain[0].p, d.head(b));
    d.set_head(b, ids[0]);
    d.add_keys(1, r.keylen, LONGLONG(r.keylen) + r.vallen);
    return 1;
}

// Removes the record of key when its version matches (2: any). 1 with its key plus value length, -1 when
// absent or of another version, KDM_ERR_FORMAT when a link is damaged.
int free_blocks(const KDM_CTBL* t, const Dsd& d, const UCHAR* key, ULONG keylen, ULONG verno, ULONG* kvlen) {
    BRec r;
    ULONG prev;
    bool damaged;
    if (!brec_find(t, d, key, keylen, &r, &prev, &damaged))
        return damaged ? KDM_ERR_FORMAT : -1;
    if (verno != KDM_OP_UPDATE && verno != r.rec.verno) {
        Sys_trace(6, "Kdm_remove: verno %d key_id %d\n", int(verno), int(r.hid));
        return -1;
    }
    // Walk the chain before changing anything.
    const ULONG n = blocks_for(r.rec.len);
    Block last = r.first;
    for (ULONG k = 1; k < n; ++k)
        if (!block_resolve(t, block_link(last), &last))
            return KDM_ERR_FORMAT;
    const ULONG next = rd32(r.first.p);
    if (prev == KDM_NULL_HASH_ID) {
        d.set_head(d.bucket_of(key, keylen), next);
    } else {
        Block pb;
        if (!block_resolve(t, prev, &pb))
            return KDM_ERR_FORMAT;
        wr32(pb.p, next);
    }
    block_set_link(last, d.get(KDM_DSD_FREEQ));
    d.set(KDM_DSD_FREEQ, r.hid);
    d.set(KDM_DSD_NFREE, d.get(KDM_DSD_NFREE) + n);
    Sys_trace(6, "Kdm_free_blocks: nfree now %d, nblocks freed %d\n", int(d.get(KDM_DSD_NFREE)), int(n));
    if (d.nkeys() > 0)
        d.add_keys(-1, -LONGLONG(keylen), -(LONGLONG(keylen) + r.rec.vallen));
    *kvlen = keylen + r.rec.vallen;
    return 1;
}

bool is_lock_version(ULONG v) {
    return v >= KDM_MIN_VERNO && v <= KDM_MAX_VERNO;
}

} // namespace

// ---- descriptor
// --------------------------------------------------------------------------------------------------------

ULONG Kdm_hash(const UCHAR* key, ULONG len) {
    ULONG h = 5381;
    for (ULONG i = 0; i < len; ++i)
        h = h * 33 + ULONG(LONG(static_cast<signed char>(key[i])));
    return h;
}

int Kdm_init_dsd(UCHAR* p, ULONG len, ULONG nhash) {
    if (p == nullptr || nhash == 0 || nhash > KDM_MAX_HASH || len < KDM_DSD_LEN(nhash))
        return KDM_ERR_FORMAT;
    std::memset(p, 0, KDM_DSD_BUCKETS);
    wr32(p + KDM_DSD_CODE, KDM_DSET_DESCR_CODE);
    wr32(p + KDM_DSD_NHASH, nhash);
    wr32(p + KDM_DSD_FREEQ, KDM_NULL_HASH_ID);
    wr32(p + KDM_DSD_VERNO, 0x00FFFFF0u);
    std::memset(p + KDM_DSD_BUCKETS, 0xFF, 4ull * nhash);
    UCHAR* ext = p + KDM_DSD_BUCKETS + 4 * nhash;
    std::memset(ext, 0, KDM_EXT_DSD_LEN);
    wr32(ext, KDM_EXT_DSET_DESCR_CODE);
    return 1;
}

bool Kdm_dsd_ok(const UCHAR* p, ULONG len) {
    if (p == nullptr || len < KDM_DSD_BUCKETS || rd32(p) != KDM_DSET_DESCR_CODE)
        return false;
    const ULONG nhash = rd32(p + KDM_DSD_NHASH);
    return nhash != 0 && nhash <= KDM_MAX_HASH && len >= KDM_DSD_LEN(nhash) &&
           rd32(p + KDM_DSD_BUCKETS + 4 * nhash) == KDM_EXT_DSET_DESCR_CODE;
}

ULONG Kdm_dsd_get(const UCHAR* p, ULONG off) {
    return rd32(p + off);
}

ULONGLONG Kdm_dsd_bytes(const UCHAR* p) {
    return rd64(p + KDM_DSD_BUCKETS + 4 * rd32(p + KDM_DSD_NHASH) + 8);
}

ULONG Kdm_expand_delta(ULONG nslots, ULONG chunk_id) {
    if (chunk_id < nslots)
        return 1024;
    const ULONG over = chunk_id - nslots + 1;
    return over >= 1024 ? chunk_id - nslots + 1025 : 1024;
}

int Kdm_expand(KDM_CTBL* t, ULONG chunk_id) {
    const ULONG nslots = ULONG(t->slots.size());
    const ULONGLONG want = ULONGLONG(nslots) + Kdm_expand_delta(nslots, chunk_id);
    if (chunk_id >= KDM_NCHUNKS)
        return KDM_ERR_FORMAT;
    const ULONG grown = ULONG(std::min<ULONGLONG>(want, KDM_NCHUNKS));
    Sys_trace(0, "Expand: realloc len %d delta_nslots %d old nentries %d\n", int(grown), int(grown - nslots),
              int(t->nentries));
    t->slots.resize(grown);
    Sys_trace(0, "Expand chunk table: nentries %d nslots %d delta_nslots %d\n", int(t->nentries), int(grown),
              int(grown - nslots));
    return 1;
}

// ---- list data sets
// ----------------------------------------------------------------------------------------------------

int Kdm_setup_chunk(KDM_CTBL* t, ULONG chunk_id, LONG* ninserted, ULONGLONG* ninserted_bytes) {
    *ninserted = 0;
    *ninserted_bytes = 0;
    if (!table_ok(t) || chunk_id >= t->nentries || t->slots[chunk_id].kind != Kdm_kind::none)
        return KDM_ERR_FORMAT;
    KDM_SLOT& s = t->slots[chunk_id];
    std::vector<Rec> recs;
    if (int rc = check_list_chunk(t, s, chunk_id, &recs); rc != 1)
        return rc;
    const Dsd d = dsd_of(t);
    KDM_KVLIST_HDR h = read_hdr(s.pbuf);
    if (chunk_id == 0) {
        d.p[KDM_DSD_FLAGS] = h.flags & KDM_FLAG_FIXED;
        d.set(KDM_DSD_FIXLEN, h.fixed_len);
    }
    wr24(h.reserved, s.datalen);
    std::memcpy(s.pbuf, &h, sizeof h);
    std::memset(s.pbuf + s.datalen, 0, 8ull * h.nkeys);
    for (ULONG i = 0; i < h.nkeys; ++i) {
        UCHAR* desc = s.pbuf + s.datalen + 8 * i;
        desc[0] = KDM_CHECK_CODE;
        wr24(desc + 1, recs[i].off);
        wr32(desc + 4, KDM_NULL_HASH_ID);
        wr32(s.pbuf + recs[i].off + 4, KDM_NULL_HASH_ID);
    }
    s.kind = Kdm_kind::list;
    const ULONGLONG bound = walk_bound(t);
    for (ULONG i = 0; i < h.nkeys; ++i)
        if (!enter_list_record(t, d, make_hid(chunk_id, i), bound, ninserted, ninserted_bytes))
            return KDM_ERR_FORMAT;
    wr64(d.ext() + 8, rd64(d.ext() + 8) + *ninserted_bytes);
    return 1;
}

namespace {

// The length of a key list: its header, per_key bytes for each key and, unless the request leaves them out,
// the keys themselves; 0 when that does not fit in 32 bits.
ULONG keylist_length(const Dsd& d, const KDM_KVLIST_HDR* req, ULONG per_key) {
    ULONGLONG n = ULONGLONG(d.nkeys()) * per_key + kHdrLen;
    if (!(req->flags & KDM_FLAG_NOKEYS))
        n += d.tot_keylen();
    return n > 0xFFFFFFFFull ? 0 : ULONG(n);
}

// Writes a key list of exactly buflen bytes: the header, then one entry per key, chain by chain of the hash
// table. entry(d, cur, keys, at, room, bound, &next) writes the entry of record cur at `at` (room bytes are
// left) and names the next record of its chain: the bytes it wrote, or 0 for a damaged table.
template <class Entry>
int write_keylist(const KDM_CTBL* t, const KDM_KVLIST_HDR* req, UCHAR* buf, ULONG buflen, Entry&& entry) {
    const Dsd d = dsd_of(t);
    const bool keys = !(req->flags & KDM_FLAG_NOKEYS);
    KDM_KVLIST_HDR h{};
    h.flags = req->flags;
    h.nkeys = d.nkeys();
    h.fixed_len = d.fixlen();
    std::memcpy(buf, &h, sizeof h);
    ULONG off = kHdrLen, written = 0;
    const ULONGLONG bound = walk_bound(t);
    for (ULONG b = 0; b < d.nhash; ++b) {
        ULONGLONG step = 0;
        for (ULONG cur = d.head(b); cur != KDM_NULL_HASH_ID; ++step) {
            if (step > bound)
                return KDM_ERR_FORMAT;
            ULONG next = KDM_NULL_HASH_ID;
            const ULONG n = entry(d, cur, keys, buf + off, buflen - off, bound, &next);
            if (n == 0)
                return KDM_ERR_FORMAT;
            off += n;
            ++written;
            cur = next;
        }
    }
    return written == d.nkeys() && off == buflen ? 1 : KDM_ERR_FORMAT;
}

} // namespace

ULONG Kdm_get_keylist_length(const KDM_CTBL* t, const KDM_KVLIST_HDR* req) {
    return table_ok(t) ? keylist_length(dsd_of(t), req, 12) : 0;
}

int Kdm_get_keylist(const KDM_CTBL* t, const KDM_KVLIST_HDR* req, UCHAR* buf, ULONG buflen) {
    if (!table_ok(t) || buflen != Kdm_get_keylist_length(t, req) || buflen < kHdrLen)
        return KDM_ERR_FORMAT;
    return write_keylist(
        t, req, buf, buflen,
        [&](const Dsd&, ULONG cur, bool keys, UCHAR* at, ULONG room, ULONGLONG bound, ULONG* next) -> ULONG {
            ListRec r;
            if (!list_resolve(t, cur, &r))
                return 0;
            // The sum of the values of the key: this record and every older one.
            ULONGLONG sum = 0, vstep = 0;
            for (ULONG v = cur; v != KDM_NULL_HASH_ID; ++vstep) {
                ListRec o;
                if (vstep > bound || !list_resolve(t, v, &o))
                    return 0;
                sum += o.rec.vallen;
                v = rd32(o.slot->pbuf + o.rec.off + 4);
            }
            const ULONG need = 12 + (keys ? r.rec.keylen : 0);
            if (room < need)
                return 0;
            wr32(at, KDM_MAGIC_BYTE | r.rec.keylen << 8);
            wr32(at + 4, cur);
            wr32(at + 8, ULONG(std::min<ULONGLONG>(sum, 0xFFFFFFFFull)));
            if (keys)
                std::memcpy(at + 12, list_key(r), r.rec.keylen);
            *next = list_link(r);
            return need;
        });
}

namespace {

// A key-data request: header and the hash ids that follow it.
bool read_keydata_req(const KDM_CTBL* t, const UCHAR* req, ULONG reqlen, KDM_BUF_HDR* h) {
    if (reqlen < kBufHdrLen)
        return false;
    std::memcpy(h, req, sizeof *h);
    return h->magic == KDM_MAGIC_BYTE && h->count <= dsd_of(t).nkeys() &&
           ULONGLONG(h->count) * 4 <= reqlen - kBufHdrLen;
}

// Writes the values of one key from the value named first on; stops when the buffer is full.
enum class Fill { done, full, bad };
Fill fill_key(const KDM_CTBL* t, ULONG first, ULONGLONG bound, UCHAR* out, ULONG room, ULONG* off,
              ULONG* resume) {
    ListRec r;
    if (!list_resolve(t, first, &r))
        return Fill::bad;
    const ULONG hdr = 12, rec_off = *off;
    const ULONGLONG whole = ULONGLONG(hdr) + r.rec.keylen + r.rec.vallen;
    if (whole > room - *off) {
        *resume = first;
        return Fill::full;
    }
    wr32(out + *off, KDM_MAGIC_BYTE | r.rec.keylen << 8);
    wr32(out + *off + 4, first);
    std::memcpy(out + *off + hdr, list_key(r), r.rec.keylen);
    std::memcpy(out + *off + hdr + r.rec.keylen, list_value(r), r.rec.vallen);
    *off += ULONG(whole);
    ULONG vallen = r.rec.vallen;
    ULONGLONG step = 0;
    for (ULONG v = rd32(r.slot->pbuf + r.rec.off + 4); v != KDM_NULL_HASH_ID; ++step) {
        ListRec o;
        if (step > bound || !list_resolve(t, v, &o))
            return Fill::bad;
        if (o.rec.vallen > room - *off) {
            Sys_trace(6, "Return hash id %x because buffer full\n", v);
            *resume = v;
            wr32(out + rec_off + 8, vallen);
            return Fill::full;
        }
        std::memcpy(out + *off, list_value(o), o.rec.vallen);
        *off += o.rec.vallen;
        vallen += o.rec.vallen;
        v = rd32(o.slot->pbuf + o.rec.off + 4);
    }
    wr32(out + rec_off + 8, vallen);
    return Fill::done;
}

// The value of the first key at which the answer resumes: the chain of head holds resume_id.
bool find_resume(const KDM_CTBL* t, ULONG head, ULONG resume_id, ULONGLONG bound) {
    ULONGLONG step = 0;
    for (ULONG v = head; v != KDM_NULL_HASH_ID; ++step) {
        if (v == resume_id)
            return true;
        ListRec o;
        if (step > bound || !list_resolve(t, v, &o))
            return false;
        v = rd32(o.slot->pbuf + o.rec.off + 4);
    }
    return false;
}

} // namespace

int Kdm_get_keydata(const KDM_CTBL* t, const UCHAR* req, ULONG reqlen, UCHAR* out, ULONG outlen) {
    KDM_BUF_HDR h;
    if (!table_ok(t) || !read_keydata_req(t, req, reqlen, &h) || outlen < kBufHdrLen)
        return KDM_ERR_FORMAT;
    const ULONGLONG bound = walk_bound(t);
    ULONG off = kBufHdrLen, resume = KDM_NULL_HASH_ID;
    bool first_key = true;
    for (ULONG i = 0; i < h.count && resume == KDM_NULL_HASH_ID; ++i) {
        ULONG hid = rd32(req + kBufHdrLen + 4 * i);
        if (hid == KDM_NULL_HASH_ID)
            continue;
        if (first_key && h.hash_id != KDM_NULL_HASH_ID) {
            // The answer resumes inside this key's values.
            if (!find_resume(t, hid, h.hash_id, bound)) {
                Sys_trace(0, "Tr [kdm-gkv 0]\n");
                return KDM_ERR_MEM;
            }
            hid = h.hash_id;
        }
        const ULONG before = off;
        const Fill f = fill_key(t, hid, bound, out, outlen, &off, &resume);
        if (f == Fill::bad)
            return KDM_ERR_FORMAT;
        if (f == Fill::full && before == kBufHdrLen && off == kBufHdrLen) {
            // Not even the first record of the answer fits.
            Sys_trace(0, "Tr [kdm-gkv 1]\n");
            return KDM_ERR_MEM;
        }
        first_key = false;
    }
    KDM_BUF_HDR a{};
    a.magic = KDM_MAGIC_BYTE;
    a.count = h.count;
    a.total_len = off;
    a.hash_id = resume;
    std::memcpy(out, &a, sizeof a);
    return 1;
}

// ---- block data sets
// ---------------------------------------------------------------------------------------------------

namespace {

struct PutReq {
    KDM_KVLIST_HDR h;
    std::vector<Rec> recs;
    ULONG op = 0;
};

// Checks a put request whole: formats, the operation and its record count, the records' versions.
int check_put(const KDM_CTBL* t, const KDM_SLOT& s, bool first_put, PutReq* q) {
    if (s.pbuf == nullptr || s.datalen < kHdrLen || s.datalen > s.buflen)
        return KDM_ERR_FORMAT;
    q->h = read_hdr(s.pbuf);
    if ((q->h.flags & ~(KDM_FLAG_FIXED | KDM_FLAG_REMOVE)) != 0 || q->h.nkeys == 0)
        return KDM_ERR_FORMAT;
    const Dsd d = dsd_of(t);
    const bool fixed = q->h.flags & KDM_FLAG_FIXED;
    if (!first_put && (fixed != d.fixed() || (fixed && q->h.fixed_len != d.fixlen())))
        return KDM_ERR_FORMAT;
    if (!walk_records(s.pbuf, s.datalen, q->h.nkeys, fixed, q->h.fixed_len, &q->recs))
        return KDM_ERR_FORMAT;
    for (const Rec& r : q->recs)
        if (blocks_for(r.len) > KDM_NINDEX)
            return KDM_ERR_FORMAT;
    q->op = q->recs[0].verno;
    if (q->op != KDM_OP_PUT && q->op != KDM_OP_INSERT && q->op != KDM_OP_UPDATE && !is_lock_version(q->op))
        return KDM_OP_FAILED;
    if ((q->op == KDM_OP_INSERT || is_lock_version(q->op)) && q->h.nkeys != 1)
        return KDM_OP_FAILED;
    for (size_t i = 1; i < q->recs.size(); ++i) {
        const ULONG v = q->recs[i].verno;
        if (v != KDM_OP_PUT && !(q->op == KDM_OP_UPDATE && v == KDM_OP_UPDATE))
            return KDM_OP_FAILED;
    }
    return 1;
}

// The keys an insert or update names must be absent or present (and of the locked version) before
// anything is applied: a request is applied whole or refused.
int check_keys(const KDM_CTBL* t, const PutReq& q, const UCHAR* buf) {
    if (q.op == KDM_OP_PUT)
        return 1;
    const Dsd d = dsd_of(t);
    for (const Rec& r : q.recs) {
        BRec f;
        ULONG prev;
        bool damaged;
        const bool found = brec_find(t, d, buf + r.off + r.hdrlen, r.keylen, &f, &prev, &damaged);
        if (damaged)
            return KDM_ERR_FORMAT;
        if (q.op == KDM_OP_INSERT ? found : !found)
            return KDM_OP_FAILED;
        if (is_lock_version(q.op) && f.rec.verno != q.op)
            return KDM_OP_FAILED;
    }
    return 1;
}

// Blocks for every record must be there when its turn comes: the free ones, those the records it replaces
// give back, and the request's own buffer once it is cut. Simulated in request order, so that a put is never
// left half applied for want of blocks.
int check_space(const KDM_CTBL* t, const PutReq& q, const UCHAR* buf, ULONG own_blocks, bool cut) {
    const Dsd d = dsd_of(t);
    ULONGLONG avail = d.get(KDM_DSD_NFREE) + (cut ? own_blocks : 0);
    std::map<std::string, ULONG> held; // blocks of keys this request stored
    for (const Rec& r : q.recs) {
        const std::string key(reinterpret_cast<const char*>(buf + r.off + r.hdrlen), r.keylen);
        ULONG old = 0;
        if (auto it = held.find(key); it != held.end()) {
            old = it->second;
        } else if (q.op != KDM_OP_INSERT) {
            BRec f;
            ULONG prev;
            bool damaged;
            if (brec_find(t, d, buf + r.off + r.hdrlen, r.keylen, &f, &prev, &damaged))
                old = blocks_for(f.rec.len);
            else if (damaged)
                return KDM_ERR_FORMAT;
        }
        avail += old;
        const ULONG need = blocks_for(r.len);
        if (avail < need && !cut) {
            avail += own_blocks;
            cut = true;
        }
        if (avail < need)
            return KDM_ERR_MEM;
        avail -= need;
        held[key] = need;
    }
    return 1;
}

ULONG next_version(const Dsd& d) {
    ULONG v = (d.get(KDM_DSD_VERNO) + 1) & 0xFFFFFFu;
    if (v >= kVernoWrap)
        v = KDM_MIN_VERNO;
    d.set(KDM_DSD_VERNO, v);
    return v;
}

struct Applier {
    KDM_CTBL* t;
    Dsd d;
    ULONG chunk_id;
    const UCHAR* src; // the records (the request's buffer, or its copy once the buffer became blocks)
    std::vector<UCHAR> copy;
    bool cut = false;
    UCHAR* keep_buf;
    KDM_PUT_COUNTS* c;

    // Records are read from a copy once the request's own buffer is cut into blocks.
    void cut_own_buffer() {
        const KDM_SLOT& s = t->slots[chunk_id];
        copy.assign(s.pbuf, s.pbuf + s.datalen);
        src = copy.data();
        alloc_chunk(t, chunk_id);
        cut = true;
        *keep_buf = 1;
    }

    int store(const Rec& r, ULONG version) {
        std::vector<UCHAR> rec(src + r.off, src + r.off + r.len);
        wr32(rec.data() + 4, version);
        int rc = get_blocks(t, d, rec.data(), r);
        if (rc == -2) {
            Sys_trace(6, "Must alloc...\n");
            if (cut)
                return KDM_ERR_MEM;
            cut_own_buffer();
            rc = get_blocks(t, d, rec.data(), r);
            if (rc == -2)
                return KDM_ERR_MEM;
        }
        return rc;
    }

    int apply(const PutReq& q, const Rec& r, ULONG version) {
        const UCHAR* key = src + r.off + r.hdrlen;
        ULONG oldlen = 0;
        bool replaced = false;
        if (q.op != KDM_OP_INSERT) {
            const ULONG lock = is_lock_version(q.op) ? q.op : KDM_OP_UPDATE;
            const int rc = free_blocks(t, d, key, r.keylen, lock, &oldlen);
            if (rc == KDM_ERR_FORMAT)
                return rc;
            if (rc != 1 && q.op != KDM_OP_PUT)
                return KDM_OP_FAILED;
            replaced = rc == 1;
        }
        const int rc = store(r, version);
        if (rc != 1)
            return rc;
        const ULONG kv = r.keylen + r.vallen;
        if (replaced) {
            c->nupdated += 1;
            c->nupdated_bytes += kv;
            c->ndelta_bytes += LONGLONG(kv) - LONGLONG(oldlen);
        } else {
            c->ninserted += 1;
            c->ninserted_bytes += kv;
        }
        c->napplied += 1;
        return 1;
    }
};

} // namespace

int Kdm_put_kvps(KDM_CTBL* t, ULONG chunk_id, ULONG origin_id, UCHAR* keep_buf, KDM_PUT_COUNTS* c) {
    *c = KDM_PUT_COUNTS{};
    *keep_buf = 0;
    if (!table_ok(t) || chunk_id >= t->nentries || t->slots[chunk_id].kind != Kdm_kind::none)
        return KDM_ERR_FORMAT;
    KDM_SLOT& s = t->slots[chunk_id];
    if (s.pbuf != nullptr && s.datalen >= kHdrLen && (s.pbuf[0] & KDM_FLAG_REMOVE)) {
        s.kind = Kdm_kind::request;
        return Kdm_remove_kvps(t, s.pbuf, s.datalen, &c->nremoved, &c->nremoved_bytes);
    }
    const Dsd d = dsd_of(t);
    const bool first_put = chunk_id == 0;
    PutReq q;
    int rc = check_put(t, s, first_put, &q);
    if (rc == 1)
        rc = check_keys(t, q, s.pbuf);
    if (rc == 1)
        rc =
            check_space(t, q, s.pbuf, s.buflen >= kHdrLen ? (s.buflen - kHdrLen) / kBlockSlot : 0, first_put);
    if (rc != 1) {
        s.kind = Kdm_kind::request;
        return rc;
    }
    Applier a{t, d, chunk_id, s.pbuf, {}, false, keep_buf, c};
    if (first_put) {
        d.p[KDM_DSD_FLAGS] = q.h.flags & KDM_FLAG_FIXED;
        d.set(KDM_DSD_FIXLEN, q.h.fixed_len);
        d.set(KDM_DSD_ORIGIN, origin_id);
        a.cut_own_buffer();
    }
    const ULONG version = next_version(d);
    int result = int(version);
    for (const Rec& r : q.recs) {
        rc = a.apply(q, r, version);
        if (rc != 1) {
            result = rc == KDM_OP_FAILED ? KDM_OP_FAILED : rc;
            break;
        }
    }
    if (!a.cut)
        s.kind = Kdm_kind::request;
    Sys_trace(6, "KDM put: op_failed %d verno %d\n", result == int(version) ? 0 : 1, int(version));
    return result;
}

int Kdm_remove_kvps(KDM_CTBL* t, const UCHAR* req, ULONG reqlen, LONG* nremoved, ULONGLONG* nremoved_bytes) {
    *nremoved = 0;
    *nremoved_bytes = 0;
    if (!table_ok(t) || req == nullptr || reqlen < kHdrLen)
        return KDM_ERR_FORMAT;
    const KDM_KVLIST_HDR h = read_hdr(req);
    if (h.nkeys == 0)
        return 1;
    const Dsd d = dsd_of(t);
    const bool fixed = h.flags & KDM_FLAG_FIXED;
    std::vector<Rec> recs;
    if (!walk_records(req, reqlen, h.nkeys, fixed, h.fixed_len, &recs))
        return KDM_ERR_FORMAT;
    const bool locked = is_lock_version(recs[0].verno);
    if (locked && recs.size() != 1)
        return KDM_OP_FAILED;
    // A version on a record of an unlocked removal fails the request; refuse it before removing anything.
    if (!locked)
        for (const Rec& r : recs)
            if (r.verno != 0)
                return KDM_OP_FAILED;
    for (const Rec& r : recs) {
        ULONG kv = 0;
        const int rc =
            free_blocks(t, d, req + r.off + r.hdrlen, r.keylen, locked ? r.verno : KDM_OP_UPDATE, &kv);
        if (rc == KDM_ERR_FORMAT)
            return rc;
        if (rc == 1) {
            *nremoved += 1;
            *nremoved_bytes += kv;
        } else if (locked) {
            return KDM_OP_FAILED;
        }
    }
    return 1;
}

int Kdm_read_kvp(const KDM_CTBL* t, const UCHAR* req, ULONG reqlen, ULONG hdr_len, std::vector<UCHAR>* out,
                 ULONG* vallen) {
    *vallen = 0;
    if (!table_ok(t) || req == nullptr || reqlen < 4)
        return KDM_ERR_FORMAT;
    const Dsd d = dsd_of(t);
    const ULONG m = rd32(req), keylen = m >> 8, hdr = d.fixed() ? 8 : 12;
    if ((m & 0xFFu) != KDM_MAGIC_BYTE || reqlen < hdr || reqlen - hdr != keylen)
        return KDM_ERR_FORMAT;
    if (keylen == 0) {
        out->assign(hdr_len + 4, 0);
        wr32(out->data() + hdr_len, d.nkeys());
        return 1;
    }
    BRec r;
    ULONG prev;
    bool damaged;
    if (!brec_find(t, d, req + hdr, keylen, &r, &prev, &damaged)) {
        if (damaged)
            return KDM_ERR_FORMAT;
        Sys_trace(6, "Kdm_read: object not found!\n");
        out->assign(hdr_len + hdr, 0);
        std::memcpy(out->data() + hdr_len, req, hdr);
        wr32(out->data() + hdr_len, KDM_MAGIC_BYTE);
        wr32(out->data() + hdr_len + 4, 0);
        return 1;
    }
    if (!brec_read(t, d, r.hid, 0xFFFFFFFFu, &r))
        return KDM_ERR_FORMAT;
    out->assign(hdr_len, 0);
    out->insert(out->end(), r.bytes.begin(), r.bytes.end());
    *vallen = r.rec.vallen;
    return 1;
}

ULONG Kdm_get_cm_keylist_length(const KDM_CTBL* t, const KDM_KVLIST_HDR* req) {
    if (!table_ok(t))
        return 0;
    const Dsd d = dsd_of(t);
    return keylist_length(d, req, d.fixed() ? 8 : 12);
}

int Kdm_get_cm_keylist(const KDM_CTBL* t, const KDM_KVLIST_HDR* req, UCHAR* buf, ULONG buflen) {
    if (!table_ok(t) || buflen != Kdm_get_cm_keylist_length(t, req) || buflen < kHdrLen)
        return KDM_ERR_FORMAT;
    return write_keylist(
        t, req, buf, buflen,
        [&](const Dsd& d, ULONG cur, bool keys, UCHAR* at, ULONG room, ULONGLONG, ULONG* next) -> ULONG {
            BRec r;
            if (!brec_read(t, d, cur, 0xFFFFFFFFu, &r))
                return 0;
            const ULONG need = r.rec.hdrlen + (keys ? r.rec.keylen : 0);
            if (room < need)
                return 0;
            std::memcpy(at, r.bytes.data(), need);
            wr32(at + 4, cur);
            *next = rd32(r.first.p);
            return need;
        });
}

int Kdm_get_cm_keydata(const KDM_CTBL* t, const UCHAR* req, ULONG reqlen, UCHAR* out, ULONG outlen) {
    KDM_BUF_HDR h;
    if (!table_ok(t) || !read_keydata_req(t, req, reqlen, &h) || outlen < kBufHdrLen)
        return KDM_ERR_FORMAT;
    const Dsd d = dsd_of(t);
    ULONG off = kBufHdrLen;
    for (ULONG i = 0; i < h.count; ++i) {
        const ULONG hid = rd32(req + kBufHdrLen + 4 * i);
        if (hid == KDM_NULL_HASH_ID)
            continue;
        BRec r;
        if (!brec_is_record(t, d, hid, &r))
            return KDM_ERR_FORMAT;
        if (r.bytes.size() > outlen - off) {
            Sys_trace(0, "Tr [kdm-gkv cm 1]\n");
            return KDM_ERR_MEM;
        }
        std::memcpy(out + off, r.bytes.data(), r.bytes.size());
        off += ULONG(r.bytes.size());
    }
    KDM_BUF_HDR a{};
    a.magic = KDM_MAGIC_BYTE;
    a.count = h.count;
    a.total_len = off;
    a.hash_id = KDM_NULL_HASH_ID;
    std::memcpy(out, &a, sizeof a);
    return 1;
}

// stor_ra_chunk: chunks of a partition's Redis-protocol keys. A state transfer sends the partition's keys
// behind its support object as chunk objects, a backup reads them chunk by chunk, and both end in
// Stor_RA_receive_chunk on the receiving store. A chunk is built from the change queue: keys in the order of
// their last add or overwrite, as many as fit 4096 bytes, and always at least one key (a chunk grows to hold
// a single key or value larger than that). Its cursor names the next key by descriptor index and change
// sequence number, so the next call goes on where this one ended even when keys changed in between.
//
// A received chunk comes from another host or from a file: it is checked whole (lengths, codes, and that
// every key belongs to the receiving partition) before any key is restored, and a malformed one is refused
// with a trace.
#include "store/stor_ra.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr ULONG kHdrRoom = STOR_HDR_LEN;
constexpr ULONG kKeysAt = kHdrRoom + sizeof(STOR_RA_CHKHDR); // 576
constexpr ULONG kMinTrim = 200;

bool seq_before(ULONG a, ULONG b) {
    return LONG(a - b) < 0;
}

// Where a chunk starts: the cursor's key when it is still the one named, else the first key not changed
// before the cursor's sequence number; for a first chunk the front, past keys changed before first_uid.
STOR_RAKEYDSC* start_of(STOR_STATE* pstor, ULONGLONG cursor, ULONG seq, REPL_UID first_uid) {
    STOR_RA_STATE& ra = pstor->ra_state;
    if (cursor == STOR_RA_NO_CURSOR && seq == STOR_RA_NO_SEQ) {
        Sys_trace(6, "Stor_ra_create_chunk: create first chunk\n");
        STOR_RAKEYDSC* d = ra.chg_front;
        if (first_uid != STOR_INITIAL_UID) {
            Sys_trace(6, "Stor_ra_create_chunk: first_update_id is set: %d\n", (int)first_uid);
            while (d != nullptr && REPL_UID_LT(d->update_id, first_uid))
                d = d->next;
        }
        return d;
    }
    STOR_RAKEYDSC* d = stor_ra_keydsc_at(pstor, cursor);
    if (d != nullptr && d->seqno == seq) {
        Sys_trace(6, "Stor_ra_create_chunk: create subsequent chunk\n");
        return d;
    }
    for (d = ra.chg_front; d != nullptr && seq_before(d->seqno, seq);)
        d = d->next;
    return d;
}

struct Buf {
    UCHAR* p = nullptr;
    ULONG cap = 0;
    ULONG used = kKeysAt;
    ~Buf() {
        if (p != nullptr)
            Sys_free(p);
    }
    bool resize(ULONG n) {
        void* q =
            p == nullptr ? Sys_malloc(n, STOR_ORIGIN_RA_CHUNK) : Sys_realloc(p, n, STOR_ORIGIN_RA_CHUNK);
        if (q == nullptr)
            return false;
        p = static_cast<UCHAR*>(q);
        cap = n;
        return true;
    }
};

// Appends one key: 1 added, 0 the chunk is full before it, -1 out of memory or a value too large.
int add_key(STOR_STATE* pstor, STOR_RAKEYDSC* d, ULONG nobj, Buf& b) {
    const ULONGLONG head = sizeof(STOR_RA_OBJHDR) + ULONGLONG(d->keylen) + 1;
    if (b.used + head > b.cap) {
        if (nobj > 0)
            return 0;
        // A key name longer than a chunk's room: the chunk holds it alone.
        if (b.used + head > 0xFFFFFFFFull || !b.resize(ULONG(b.used + head))) {
            Sys_trace(6, "Tr [stor-rcc 2]\n");
            return -1;
        }
    }
    char* v = nullptr;
    size_t vlen = 0;
    if (RaSerializeObject(d->key, d->keylen, static_cast<RaDb*>(pstor->ra_state.db), &v, &vlen) != RA_OK) {
        // A key the store records but the database does not hold: nothing to send for it.
        Sys_trace(0, "Tr [stor-rcc 3] %d\n", (int)d->keylen);
        return 2;
    }
    if (vlen > STOR_RA_MAX_VALUE) {
        RaFreeBuffer(v);
        Sys_trace(6, "Tr [stor-rcc 1] %d\n", (int)vlen);
        return -1;
    }
    const ULONGLONG need = b.used + head + vlen;
    if (need > b.cap) {
        if (nobj > 0) {
            RaFreeBuffer(v);
            return 0;
        }
        if (need > 0xFFFFFFFFull || !b.resize(ULONG(need))) {
            RaFreeBuffer(v);
            Sys_trace(6, "Tr [stor-rcc 2]\n");
            return -1;
        }
    }
    STOR_RA_OBJHDR oh{STOR_RA_OBJHDR_CODE, d->keylen, ULONG(vlen), d->update_id};
    std::memcpy(b.p + b.used, &oh, sizeof oh);
    std::memcpy(b.p + b.used + sizeof oh, d->key, d->keylen);
    b.p[b.used + sizeof oh + d->keylen] = 0;
    if (vlen != 0)
        std::memcpy(b.p + b.used + head, v, vlen);
    b.used = ULONG(need);
    SYS_ASSERT(RaFreeBuffer(v) == RA_OK);
    return 1;
}

// Entries follow each other without alignment: their headers are copied out.
struct Entry {
    STOR_RA_OBJHDR oh;
    const char* key;
    const char* value;
};

// The entry at off of a checked chunk.
Entry entry_at(const UCHAR* c, ULONG off) {
    Entry e;
    std::memcpy(&e.oh, c + off, sizeof e.oh);
    e.key = reinterpret_cast<const char*>(c + off + sizeof(STOR_RA_OBJHDR));
    e.value = e.key + e.oh.keylen + 1;
    return e;
}

ULONG entry_len(const STOR_RA_OBJHDR& oh) {
    return ULONG(sizeof(STOR_RA_OBJHDR) + oh.keylen + 1 + oh.objlen);
}

// Restores one entry; 1, or -1.
int restore_entry(STOR_STATE* pstor, const Entry& e, ULONG i, UCHAR from_update) {
    STOR_RA_STATE& ra = pstor->ra_state;
    Sys_trace(6, " Stor_RA_receive_chunk obj # %d: keylen %d objlen %d update_id %d\n", (int)i,
              (int)e.oh.keylen, (int)e.oh.objlen, (int)e.oh.update_id);
    ra.update_id = e.oh.update_id;
    ra.saved = nullptr;
    auto* db = static_cast<RaDb*>(ra.db);
    int rc = RaRestoreSerializedObject(e.key, e.oh.keylen, db, e.value, e.oh.objlen, from_update);
    if (rc == 2 && !from_update)
        return 1;
    if (rc != 0) {
        Sys_trace(0, "Tr [stor-rrc 1] %d\n", rc);
        return -1;
    }
    STOR_RAKEYDSC* d = ra.saved;
    if (d == nullptr || d->keylen != e.oh.keylen || std::memcmp(d->key, e.key, d->keylen) != 0)
        d = Stor_ra_find_keydsc(pstor, e.key, e.oh.keylen);
    SYS_ASSERT(d != nullptr);
    ra.saved = nullptr;
    const LONGLONG size = LONGLONG(RaGetApproxObjectSize(d->key, d->keylen, db, 10));
    const LONGLONG delta = size - LONGLONG(d->objlen);
    d->objlen = ULONG(size);
    pstor->last_upd_size = ULONG(size);
    for (ULONGLONG* v : {&pstor->nmem, &pstor->user_mem, &pstor->ra_mem}) {
        LONGLONG n = LONGLONG(*v) + delta;
        *v = n > 0 ? ULONGLONG(n) : 0;
    }
    return 1;
}

} // namespace

int Stor_ra_create_chunk(STOR_STATE* pstor, ULONGLONG* pcursor, ULONG* pnext_seqno, REPL_UID first_update_id,
                         void** ppchunk, ULONG* pchunklen) {
    STOR_CHECK_STORE(pstor);
    SYS_ASSERT(pcursor != nullptr && pnext_seqno != nullptr && ppchunk != nullptr && pchunklen != nullptr);
    *ppchunk = nullptr;
    *pchunklen = 0;
    Sys_spin_guard g(&pstor->st_slock);
    STOR_RAKEYDSC* d = start_of(pstor, *pcursor, *pnext_seqno, first_update_id);
    if (d == nullptr) {
        Sys_trace(6, "pkd is null = %d\n", 1);
        *pcursor = STOR_RA_NO_CURSOR;
        *pnext_seqno = STOR_RA_NO_SEQ;
        return 1;
    }
    SYS_ASSERT(pstor->ra_state.db != nullptr);
    Buf b;
    if (!b.resize(STOR_RA_CHUNK_LEN)) {
        Sys_trace(6, "Tr [stor-rcc 0]\n");
        return -1;
    }
    std::memset(b.p, 0, kKeysAt);
    ULONG nobj = 0;
    while (d != nullptr && b.used < b.cap) {
        int rc = add_key(pstor, d, nobj, b);
        if (rc < 0)
            return -1;
        if (rc == 0)
            break;
        nobj += rc == 1 ? 1 : 0;
        d = d->next;
    }
    if (b.cap - b.used >= kMinTrim) {
        Sys_trace(6, "Stor_ra_create_chunk: trim buffer; bytes_left %d, mintrim %d\n", (int)(b.cap - b.used),
                  (int)kMinTrim);
        SYS_ASSERT(b.resize(b.used));
    }
    STOR_RA_CHKHDR h{STOR_RA_CHKHDR_CODE, b.used, nobj, d != nullptr ? d->seqno : STOR_RA_NO_SEQ,
                     d != nullptr ? ULONGLONG(d->index) + 1 : STOR_RA_NO_CURSOR};
    std::memcpy(b.p + kHdrRoom, &h, sizeof h);
    *pcursor = h.next_pkd;
    *pnext_seqno = h.next_seqno;
    *pchunklen = b.used;
    *ppchunk = b.p;
    b.p = nullptr;
    Sys_trace(6, "Stor_ra_create_chunk: done; nobj %d eff. chunklen %d\n", (int)nobj, (int)h.chunklen);
    return 1;
}

int Stor_ra_check_chunk(const void* chunk, ULONG len) {
    if (chunk == nullptr || len < kKeysAt)
        return -1;
    const auto* c = static_cast<const UCHAR*>(chunk);
    STOR_RA_CHKHDR h;
    std::memcpy(&h, c + kHdrRoom, sizeof h);
    if (h.code != STOR_RA_CHKHDR_CODE)
        return -2;
    if (h.chunklen < kKeysAt || h.chunklen > len)
        return -3;
    ULONGLONG off = kKeysAt;
    for (ULONG i = 0; i < h.nobj; ++i) {
        if (off + sizeof(STOR_RA_OBJHDR) > h.chunklen)
            return -4;
        STOR_RA_OBJHDR oh;
        std::memcpy(&oh, c + off, sizeof oh);
        if (oh.code != STOR_RA_OBJHDR_CODE)
            return -5;
        const ULONGLONG end = off + sizeof oh + ULONGLONG(oh.keylen) + 1 + oh.objlen;
        if (end > h.chunklen)
            return -6;
        if (c[off + sizeof oh + oh.keylen] != 0)
            return -7;
        off = end;
    }
    return 1;
}

int Stor_RA_receive_chunk(STOR_STATE* pstor, const void* chunk, ULONG len, UCHAR from_update) {
    STOR_CHECK_STORE(pstor);
    int rc = Stor_ra_check_chunk(chunk, len);
    if (rc != 1) {
        Sys_trace(0, "Tr [stor-rrc 2] %d %d %d\n", (int)pstor->store_id, rc, (int)len);
        return -1;
    }
    const auto* c = static_cast<const UCHAR*>(chunk);
    STOR_RA_CHKHDR h;
    std::memcpy(&h, c + kHdrRoom, sizeof h);
    Sys_trace(6, "Stor_RA_receive_chunk: start with chunklen %d nobj %d\n", (int)h.chunklen, (int)h.nobj);
    // Every key must belong to this partition: the store's record of a key follows its hash slot.
    ULONG off = kKeysAt;
    for (ULONG i = 0; i < h.nobj; ++i) {
        Entry e = entry_at(c, off);
        if (ULONG(RaKeyHashSlot(e.key, e.oh.keylen)) / 16 != pstor->store_id) {
            Sys_trace(0, "Tr [stor-rrc 3] %d %d\n", (int)pstor->store_id, (int)i);
            return -1;
        }
        off += entry_len(e.oh);
    }
    Sys_spin_guard g(&pstor->st_slock);
    if (pstor->ra_state.db == nullptr) {
        Sys_trace(6, "Stor_RA_receive_chunk: Create a RA db for store %d\n", (int)pstor->store_id);
        stor_ra_make_db(pstor);
    }
    off = kKeysAt;
    for (ULONG i = 0; i < h.nobj; ++i) {
        Entry e = entry_at(c, off);
        if (restore_entry(pstor, e, i, from_update) != 1)
            return -1;
        off += entry_len(e.oh);
    }
    return 1;
}

// stor_ra: the store's record of a partition's Redis-protocol keys. The support library keeps the keys in one
// database per partition and tells the store of every change through one callback, installed when the store
// manager starts; the callback reaches the manager through the global remembered here. Each key has a
// descriptor in the partition's key table and in its change queue, which lists the keys in the order of
// their last add or overwrite: chunks are built from that queue (stor_ra_chunk.cpp), and the descriptors
// carry each key's share of the store's memory counts.
//
// Descriptors come from blocks of 64 that stay with the store while it has keys, so that a chunk cursor can
// name a descriptor by its index and check it (in use, same sequence number) before it is followed; a flush
// gives them back.
#include "store/stor_ra.h"

#include "util/util_hash.h"

#include <cstring>

namespace {

STOR_MGT_STATE* stor_ra_mgt = nullptr;
constexpr ULONG kFirstBuckets = 64; // the key table grows with the keys: 1024 partitions start small
constexpr ULONG kTraceKeyMax = 999;

ULONG bucket_of(const char* key, ULONG keylen, ULONG nbuckets) {
    uint64_t h[2];
    MurmurHash3_x64_128(key, int(keylen), STOR_RA_HASH_SEED, h);
    return ULONG((h[0] ^ h[1]) & (nbuckets - 1));
}

STOR_RAKEYDSC** new_table(ULONG n) {
    auto** t = static_cast<STOR_RAKEYDSC**>(Sys_malloc(sizeof(STOR_RAKEYDSC*) * n, STOR_ORIGIN_RA_TBL));
    SYS_ASSERT(t != nullptr);
    std::memset(t, 0, sizeof(STOR_RAKEYDSC*) * n);
    return t;
}

// The key table doubles once it holds two keys per chain, so that a look-up stays short in any partition.
void grow_table(STOR_RA_STATE& ra) {
    const ULONG n = ra.hashtablesz * 2;
    STOR_RAKEYDSC** t = new_table(n);
    for (ULONG i = 0; i < ra.hashtablesz; ++i) {
        for (STOR_RAKEYDSC* d = ra.phash_table[i]; d != nullptr;) {
            STOR_RAKEYDSC* nx = d->hnext;
            ULONG b = bucket_of(d->key, d->keylen, n);
            d->hnext = t[b];
            t[b] = d;
            d = nx;
        }
    }
    Sys_free(ra.phash_table);
    ra.phash_table = t;
    ra.hashtablesz = n;
}

STOR_RAKEYDSC* alloc_keydsc(STOR_STATE* pstor, const char* key, ULONG keylen) {
    STOR_RA_STATE& ra = pstor->ra_state;
    if (ra.free_dsc == nullptr) {
        auto* blk = static_cast<STOR_RAKEYDSC*>(
            Sys_malloc(sizeof(STOR_RAKEYDSC) * STOR_RA_DSC_BLOCK, STOR_ORIGIN_RA_DSC));
        SYS_ASSERT(blk != nullptr);
        const size_t n = sizeof(STOR_RAKEYDSC*) * (ra.nblocks + 1);
        auto** blocks = static_cast<STOR_RAKEYDSC**>(ra.blocks == nullptr
                                                         ? Sys_malloc(n, STOR_ORIGIN_RA_DSC)
                                                         : Sys_realloc(ra.blocks, n, STOR_ORIGIN_RA_DSC));
        SYS_ASSERT(blocks != nullptr);
        ra.blocks = blocks;
        ra.blocks[ra.nblocks] = blk;
        for (ULONG i = STOR_RA_DSC_BLOCK; i-- > 0;) {
            STOR_RAKEYDSC* d = &blk[i];
            std::memset(d, 0, sizeof *d);
            d->code = STOR_RAKEYDSC_CODE;
            d->index = ra.nblocks * STOR_RA_DSC_BLOCK + i;
            d->next = ra.free_dsc;
            ra.free_dsc = d;
        }
        ra.nblocks++;
    }
    STOR_RAKEYDSC* d = ra.free_dsc;
    SYS_ASSERT(d->code == STOR_RAKEYDSC_CODE && !d->in_use);
    ra.free_dsc = d->next;
    d->next = d->prev = d->hnext = nullptr;
    d->key = key;
    d->keylen = keylen;
    d->objlen = 0;
    d->in_use = 1;
    ra.nkeydsc++;
    return d;
}

// The descriptor blocks of a store whose descriptors are all free; cursors into them name nothing after.
void free_blocks(STOR_RA_STATE& ra) {
    for (ULONG i = 0; i < ra.nblocks; ++i)
        Sys_free(ra.blocks[i]);
    if (ra.blocks != nullptr)
        Sys_free(ra.blocks);
    ra.blocks = nullptr;
    ra.nblocks = 0;
    ra.free_dsc = nullptr;
}

void chg_unlink(STOR_RA_STATE& ra, STOR_RAKEYDSC* d) {
    (d->prev != nullptr ? d->prev->next : ra.chg_front) = d->next;
    (d->next != nullptr ? d->next->prev : ra.chg_rear) = d->prev;
    d->next = d->prev = nullptr;
}

void chg_append(STOR_RA_STATE& ra, STOR_RAKEYDSC* d) {
    d->next = nullptr;
    d->prev = ra.chg_rear;
    (ra.chg_rear != nullptr ? ra.chg_rear->next : ra.chg_front) = d;
    ra.chg_rear = d;
}

void hash_unlink(STOR_RA_STATE& ra, STOR_RAKEYDSC* d) {
    STOR_RAKEYDSC** pp = &ra.phash_table[bucket_of(d->key, d->keylen, ra.hashtablesz)];
    while (*pp != nullptr && *pp != d)
        pp = &(*pp)->hnext;
    SYS_ASSERT(*pp == d);
    *pp = d->hnext;
    d->hnext = nullptr;
}

// -1 when an equal key is in the table already.
int hash_keydsc(STOR_STATE* pstor, STOR_RAKEYDSC* d) {
    STOR_RA_STATE& ra = pstor->ra_state;
    SYS_ASSERT(pstor->in_use);
    if (ra.nkeydsc > 2 * ra.hashtablesz)
        grow_table(ra);
    ULONG b = bucket_of(d->key, d->keylen, ra.hashtablesz);
    for (STOR_RAKEYDSC* x = ra.phash_table[b]; x != nullptr; x = x->hnext)
        if (x->keylen == d->keylen && std::memcmp(x->key, d->key, d->keylen) == 0) {
            Sys_trace(0, "==== key collision ==== db in keydsc %llx new db %llx keylen %d\n",
                      (unsigned long long)(uintptr_t)ra.db, (unsigned long long)(uintptr_t)ra.db,
                      (int)d->keylen);
            return -1;
        }
    d->hnext = ra.phash_table[b];
    ra.phash_table[b] = d;
    return 1;
}

// Puts a descriptor already out of the hash and change lists back on the free list.
void put_free_keydsc(STOR_RA_STATE& ra, STOR_RAKEYDSC* d) {
    d->keylen = d->objlen = 0;
    d->update_id = 0;
    d->key = nullptr;
    d->in_use = 0;
    d->next = ra.free_dsc;
    ra.free_dsc = d;
    SYS_ASSERT(ra.nkeydsc > 0);
    ra.nkeydsc--;
}

void free_keydsc(STOR_STATE* pstor, STOR_RAKEYDSC* d) {
    STOR_RA_STATE& ra = pstor->ra_state;
    Sys_trace(6, "Free pkd %llx for partno %d\n", (unsigned long long)(uintptr_t)d, (int)pstor->store_id);
    hash_unlink(ra, d);
    chg_unlink(ra, d);
    if (ra.saved == d)
        ra.saved = nullptr;
    put_free_keydsc(ra, d);
}

// The change sequence: -6 stands for none in cursors, so the counter passes over it.
ULONG next_seqno(STOR_RA_STATE& ra) {
    ULONG s = ra.seqno;
    ra.seqno = s == 0xFFFFFFF9u ? 0xFFFFFFFBu : s + 1;
    return s;
}

// Adds delta bytes to the key's size and to the store's memory counts (each stays at or above 0).
void add_size(STOR_STATE* pstor, STOR_RAKEYDSC* d, LONGLONG delta) {
    auto adj = [delta](ULONGLONG& v) {
        LONGLONG n = LONGLONG(v) + delta;
        SYS_ASSERT(n >= 0);
        v = ULONGLONG(n);
    };
    LONGLONG o = LONGLONG(d->objlen) + delta;
    SYS_ASSERT(o >= 0);
    d->objlen = o > 0xFFFFFFFFll ? 0xFFFFFFFFu : ULONG(o);
    adj(pstor->nmem);
    adj(pstor->user_mem);
    adj(pstor->ra_mem);
}

void count_key(STOR_STATE* pstor, int by) {
    SYS_ASSERT(by > 0 || (pstor->nobj > 0 && pstor->nra_obj > 0));
    pstor->nobj += by;
    pstor->nuser_obj += by;
    pstor->nra_obj += by;
}

struct Notice {
    STOR_STATE* pstor;
    const char* key;
    ULONG keylen;
    RaDb* db;
    char shown[kTraceKeyMax + 1];
};

void key_added(Notice& n) {
    STOR_STATE* pstor = n.pstor;
    STOR_RA_STATE& ra = pstor->ra_state;
    if (STOR_RAKEYDSC* d = Stor_ra_find_keydsc(pstor, n.key, n.keylen)) {
        // The library adds a key once; a second add means two databases claim one key.
        SYS_ASSERT_TEXT(d->in_use, "pkd->in_use");
        return;
    }
    STOR_RAKEYDSC* d = alloc_keydsc(pstor, n.key, n.keylen);
    d->update_id = ra.update_id;
    d->seqno = next_seqno(ra);
    ra.saved = d;
    chg_append(ra, d);
    if (hash_keydsc(pstor, d) != 1) {
        Sys_trace(0, "Tr [sto-ra-kcc 0] %d %d %s %d\n", (int)pstor->store_id, (int)n.keylen, n.shown,
                  (int)d->seqno);
        SYS_ASSERT(FALSE);
    }
    count_key(pstor, 1);
    ra.ncreated++;
    Sys_trace(6, "Stor_key_change_cb: partno %d ADD key %s len %d update_id %d seqno %d keyp %llx\n",
              (int)pstor->store_id, n.shown, (int)n.keylen, (int)d->update_id, (int)d->seqno,
              (unsigned long long)(uintptr_t)n.key);
}

void key_modified(Notice& n) {
    STOR_STATE* pstor = n.pstor;
    STOR_RA_STATE& ra = pstor->ra_state;
    STOR_RAKEYDSC* d = ra.saved;
    if (d == nullptr || d->key != n.key || d->keylen != n.keylen) {
        Sys_trace(6, "Modify key cb has null or wrong saved key; look it up instead\n");
        d = Stor_ra_find_keydsc(pstor, n.key, n.keylen);
    }
    ra.saved = nullptr;
    if (d == nullptr) {
        Sys_trace(6, "Modify key cb: key not found; must be a modify for a delete; ignore\n");
        return;
    }
    LONGLONG size = LONGLONG(RaGetApproxObjectSize(d->key, d->keylen, n.db, 10));
    add_size(pstor, d, size - LONGLONG(d->objlen));
    pstor->last_upd_size = d->objlen;
    Sys_trace(6, "Modify key for partno %d: objlen %d\n", (int)pstor->store_id, (int)d->objlen);
}

void key_overwritten(Notice& n) {
    STOR_STATE* pstor = n.pstor;
    STOR_RA_STATE& ra = pstor->ra_state;
    STOR_RAKEYDSC* d = Stor_ra_find_keydsc(pstor, n.key, n.keylen);
    if (d == nullptr) {
        Sys_trace(0, "Tr [sto-ra-kcc 2]\n");
        return;
    }
    // The library's entry may have moved (a key renamed over itself keeps its name): follow its pointer.
    d->key = n.key;
    d->update_id = ra.update_id;
    d->seqno = next_seqno(ra);
    ra.saved = d;
    ra.noverwritten++;
    chg_unlink(ra, d);
    chg_append(ra, d);
    Sys_trace(6, "Stor_key_change_cb: OVERWRITE key %s len %d keyp %llx\n", n.shown, (int)n.keylen,
              (unsigned long long)(uintptr_t)n.key);
}

void key_deleted(Notice& n) {
    STOR_STATE* pstor = n.pstor;
    STOR_RAKEYDSC* d = Stor_ra_find_keydsc(pstor, n.key, n.keylen);
    if (d == nullptr) {
        Sys_trace(0, "Tr [sto-ra-kcc 5]\n");
        return;
    }
    Sys_trace(6, "Stor_key_change_cb: DELETE key %s len %d keyp %llx objlen %d\n", n.shown, (int)n.keylen,
              (unsigned long long)(uintptr_t)n.key, (int)d->objlen);
    count_key(pstor, -1);
    add_size(pstor, d, -LONGLONG(d->objlen));
    pstor->ra_state.ndeleted++;
    free_keydsc(pstor, d);
}

} // namespace

void Stor_ra_install(STOR_MGT_STATE* pstormgt) {
    STOR_CHECK_MGT(pstormgt);
    __atomic_store_n(&stor_ra_mgt, pstormgt, __ATOMIC_RELEASE);
    RaInstallChangeNotificationCallback(Stor_key_change_cb);
}

RaDb* stor_ra_make_db(STOR_STATE* pstor) {
    STOR_RA_STATE& ra = pstor->ra_state;
    if (ra.db != nullptr)
        return static_cast<RaDb*>(ra.db);
    ra.db = RaCreateDb();
    SYS_ASSERT(ra.db != nullptr);
    if (ra.phash_table == nullptr) {
        ra.hashtablesz = kFirstBuckets;
        ra.phash_table = new_table(kFirstBuckets);
    }
    return static_cast<RaDb*>(ra.db);
}

STOR_RAKEYDSC* Stor_ra_find_keydsc(STOR_STATE* pstor, const char* key, ULONG keylen) {
    STOR_RA_STATE& ra = pstor->ra_state;
    if (!pstor->in_use || ra.phash_table == nullptr)
        return nullptr;
    for (STOR_RAKEYDSC* d = ra.phash_table[bucket_of(key, keylen, ra.hashtablesz)]; d != nullptr;
         d = d->hnext)
        if (d->keylen == keylen && (d->key == key || std::memcmp(d->key, key, keylen) == 0))
            return d;
    return nullptr;
}

STOR_RAKEYDSC* stor_ra_keydsc_at(STOR_STATE* pstor, ULONGLONG cursor) {
    STOR_RA_STATE& ra = pstor->ra_state;
    if (cursor == STOR_RA_NO_CURSOR || cursor > ULONGLONG(ra.nblocks) * STOR_RA_DSC_BLOCK)
        return nullptr;
    const ULONGLONG index = cursor - 1;
    STOR_RAKEYDSC* d = &ra.blocks[index / STOR_RA_DSC_BLOCK][index % STOR_RA_DSC_BLOCK];
    return d->in_use ? d : nullptr;
}

void Stor_key_change_cb(const char* key, size_t keylen, int change_type, RaDb* db) {
    STOR_MGT_STATE* m = __atomic_load_n(&stor_ra_mgt, __ATOMIC_ACQUIRE);
    SYS_ASSERT(m != nullptr && key != nullptr && db != nullptr && keylen <= 0xFFFFFFFFu);
    Notice n{};
    n.key = key;
    n.keylen = ULONG(keylen);
    n.db = db;
    const size_t shown = keylen < kTraceKeyMax ? keylen : kTraceKeyMax;
    std::memcpy(n.shown, key, shown);
    n.shown[shown] = 0;
    const int slot = RaKeyHashSlot(key, keylen);
    SYS_ASSERT(slot >= 0 && slot < RA_CLUSTER_SLOTS);
    const ULONG partno = ULONG(slot) / 16;
    Sys_trace(6, "Key_change_cb: start for hs %d partno %d change type %d\n", slot, (int)partno, change_type);
    n.pstor = &m->store[partno];
    STOR_CHECK_STORE(n.pstor);
    if (n.pstor->ra_state.db != db) {
        Sys_trace(0, "=== key change db mismatch: db %llx store db %llx partno %d type %d\n",
                  (unsigned long long)(uintptr_t)db, (unsigned long long)(uintptr_t)n.pstor->ra_state.db,
                  (int)partno, change_type);
        SYS_ASSERT_TEXT(FALSE, "pstor->ra_state.db == db");
    }
    switch (change_type) {
    case RA_KEY_ADD:
        key_added(n);
        break;
    case RA_KEY_MODIFY:
        key_modified(n);
        break;
    case RA_KEY_OVERWRITE:
        key_overwritten(n);
        break;
    case RA_KEY_DELETE:
        key_deleted(n);
        break;
    default:
        SYS_ASSERT(FALSE);
    }
}

int Stor_ra_flush_db(STOR_STATE* pstor) {
    STOR_CHECK_STORE(pstor);
    Sys_spin_guard g(&pstor->st_slock);
    STOR_RA_STATE& ra = pstor->ra_state;
    if (ra.db == nullptr) {
        SYS_ASSERT(ra.chg_front == nullptr);
        return 0;
    }
    Sys_trace(6, "Flush db for partno %d\n", (int)pstor->store_id);
    // The record goes whole first: the keys' bytes (the library's) go with the flush.
    std::memset(ra.phash_table, 0, sizeof(STOR_RAKEYDSC*) * ra.hashtablesz);
    while (STOR_RAKEYDSC* d = ra.chg_front) {
        count_key(pstor, -1);
        add_size(pstor, d, -LONGLONG(d->objlen));
        d->hnext = nullptr;
        chg_unlink(ra, d);
        put_free_keydsc(ra, d);
    }
    ra.saved = nullptr;
    free_blocks(ra);
    RaFlushDb(static_cast<RaDb*>(ra.db));
    return 0;
}

void stor_ra_release(STOR_STATE* pstor) {
    STOR_RA_STATE& ra = pstor->ra_state;
    Stor_ra_flush_db(pstor);
    Sys_trace(6, "Cleanup blocked clients for store id %d\n", (int)pstor->store_id);
    Stor_ra_cleanup_blocked_clients(pstor, 1);
    stor_ra_free_clients(pstor);
    if (ra.db != nullptr)
        RaFreeDb(static_cast<RaDb*>(ra.db));
    ra.db = nullptr;
    if (ra.phash_table != nullptr)
        Sys_free(ra.phash_table);
    ra.phash_table = nullptr;
    free_blocks(ra);
    ra.nkeydsc = 0;
}

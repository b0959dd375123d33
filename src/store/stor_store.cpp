// stor_store: the 1024 partition stores. A store holds the objects of its partition on this host, master or
// replica: the key hash table, the update queue in store order, the LRU queue, counters and the partition's
// latest update id. Also how a key is found in a store and which partition a key belongs to.
#include "store/stor_int.h"

#include "client/storlib_appid.h"
#include "util/util_hash.h"

#include <algorithm>

namespace {

constexpr ULONG kStoreLockId = 803, kStoreLockChildId = 802;
constexpr ULONG kUpdqId = 801, kLruqId = 802, kBucketId = 803;

// Hash of a key: application and object ids, the extended id when the key carries it. Its bucket is the hash
// modulo the table's size; a descriptor in the table keeps it, so that neither a lookup nor a resize reads
// the key from the object block of a descriptor that does not match.
ULONG key_hash(const VESK_OBJKEY* k) {
    const uint32_t* o = k->obj_id.u32_comp;
    uint32_t h = Hash_hash(k->app_id ^ o[0], o[1] ^ o[2]);
    if (k->flags & VESK_OBJKEY_FLAG_EXT_ID) {
        const uint32_t* e = k->ext_obj_id.u32_comp;
        h = Hash_hash(h, Hash_hash(e[0] ^ e[3], e[1] ^ e[2]));
    }
    return Hash_hash(h, o[3]);
}

// The first descriptor of the table that holds the key whose hash is h (st_slock held). Every change of a
// bucket is made under st_slock, so a bucket is a plain chain of its entries.
STOR_OBJDSC* find_hashed(STOR_STATE* pstor, const VESK_OBJKEY* pkey, ULONG h) {
    ULONG guard = 0;
    for (STOR_OBJDSC* pdsc = pstor->phash_table[h % pstor->hashtablesz]; pdsc != nullptr; pdsc = pdsc->hnext) {
        SYS_ASSERT(++guard <= STOR_MAX_LOOP);
        SYS_ASSERT(pdsc->code == STOR_OBJDSC_CODE && Stor_obj_hashed(pdsc) && pdsc->phdr != nullptr);
        if (pdsc->hkey == h && VESK_OBJKEY_IS_EQ(pdsc->phdr->key, *pkey))
            return pdsc;
    }
    return nullptr;
}

// A key table of n empty buckets; null when memory is short (Sys_malloc gives zeros).
STOR_OBJDSC** alloc_buckets(ULONG n) {
    return static_cast<STOR_OBJDSC**>(Sys_malloc(sizeof(STOR_OBJDSC*) * n, STOR_ORIGIN_HASHTBL));
}

// The most buckets a store's key table grows to.
ULONG max_buckets(const STOR_STATE* pstor) {
    return ULONG(pstor->pstormgt->hash_tbl_factor) * STOR_DEF_HASHTBLSZ;
}

// Appends the descriptor to the end of its bucket, so that a bucket keeps its entries in the order they were
// entered (a store not in use takes equal keys; the first entered is the one a lookup finds).
void chain(STOR_OBJDSC** table, ULONG n, STOR_OBJDSC* pdsc) {
    STOR_OBJDSC** pp = &table[pdsc->hkey % n];
    for (ULONG guard = 0; *pp != nullptr; pp = &(*pp)->hnext)
        SYS_ASSERT(++guard <= STOR_MAX_LOOP);
    pdsc->hnext = nullptr;
    *pp = pdsc;
}

// Takes the descriptor out of its bucket of the store's table; false when it is not there.
bool unchain(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    if (pstor->phash_table == nullptr)
        return false;
    ULONG guard = 0;
    for (STOR_OBJDSC** pp = &pstor->phash_table[pdsc->hkey % pstor->hashtablesz]; *pp != nullptr;
         pp = &(*pp)->hnext) {
        SYS_ASSERT(++guard <= STOR_MAX_LOOP);
        if (*pp == pdsc) {
            *pp = pdsc->hnext;
            pdsc->hnext = pdsc;
            pstor->nhashed--;
            return true;
        }
    }
    return false;
}

// Moves every object of the key table into a new table of n buckets (st_slock held). The table grows with
// the objects and shrinks when they go, so that a store that holds few objects, as most of the 1024 do,
// holds a small table rather than one sized for a full store. When memory is short the old table stays:
// lookups only walk longer chains.
void resize_table(STOR_STATE* pstor, ULONG n) {
    STOR_OBJDSC** nt = alloc_buckets(n);
    if (nt == nullptr)
        return;
    STOR_OBJDSC** ot = pstor->phash_table;
    for (ULONG b = 0; b < pstor->hashtablesz; ++b) {
        while (STOR_OBJDSC* pdsc = ot[b]) {
            ot[b] = pdsc->hnext;
            chain(nt, n, pdsc);
        }
    }
    pstor->phash_table = nt;
    pstor->hashtablesz = n;
    Sys_free(ot);
}

} // namespace

void Stor_init_store(STOR_MGT_STATE* m, STOR_STATE* pstor) {
    SYS_ASSERT(pstor != nullptr);
    pstor->initialized = 1;
    pstor->tmo_enabled = pstor->is_cache = pstor->clearing = 0;
    // A query that searched this store before the reset must not count it as searched.
    pstor->master_epoch++;
    pstor->cookie = nullptr;
    pstor->user_mem = pstor->nmem = pstor->ra_mem = 0;
    pstor->update_id = STOR_INITIAL_UID;
    pstor->nobj = pstor->nremoved = pstor->ntimed = pstor->nuntimed = 0;
    pstor->nuser_obj = pstor->nrepl_objs = pstor->nra_obj = pstor->max_timeout = 0;
    pstor->create_time = stor_clock->time_secs();
    pstor->pstormgt = m;
    pstor->nstor_objs = pstor->nrcvd_objs = 0;
    pstor->updq_next_query = pstor->updq_next_clear = nullptr;
    pstor->pplist_lru = nullptr;
    pstor->evbuf_dsc = nullptr;
    pstor->ev_id = STOR_INITIAL_EV_ID;
    for (STOR_STREAM& st : pstor->stream) {
        st = STOR_STREAM{};
        st.last_uid = STOR_INITIAL_UID;
        st.ra_first_uid = STOR_INITIAL_UID;
        st.start_uid = STOR_INITIAL_UID;
        st.ra_seq = STOR_RA_NO_SEQ;
        st.ra_cursor = STOR_RA_NO_CURSOR;
    }
    pstor->hashtablesz = STOR_MIN_HASHTBLSZ;
    pstor->nhashed = 0;
    pstor->phash_table = nullptr;
    pstor->ra_state = STOR_RA_STATE{};
    pstor->ra_state.hashtablesz = STOR_RA_HASHTBLSZ;
    pstor->ra_state.update_id = STOR_INITIAL_UID;
    pstor->ra_state.first_uid = STOR_INITIAL_UID;
    pstor->ra_state.seqno = STOR_RA_NO_SEQ + 1; // -6 stands for none in a cursor: never a key's
    if (pstor->code == STOR_STATE_CODE)
        return;
    pstor->in_use = 0;
    pstor->code = STOR_STATE_CODE;
    Link_init(&pstor->slink);
    Link_init(&pstor->mlink);
    Queue_init(&pstor->updq, kUpdqId);
    Queue_init(&pstor->lruq, kLruqId);
    // The manager lock may be taken inside a store lock, never the other way round.
    Spinlock_init(&pstor->st_slock, kStoreLockId, &m->mgt_slock);
    Spinlock_set_child_id(&pstor->st_slock, kStoreLockChildId);
}

STOR_STATE* Stor_alloc_store(STOR_MGT_STATE* m, ULONG store_id, UCHAR is_cache, void* cookie) {
    STOR_CHECK_MGT(m);
    SYS_ASSERT(store_id < STOR_DEF_NPART);
    STOR_STATE* pstor = &m->store[store_id];
    STOR_CHECK_STORE(pstor);
    Sys_spin_guard g(&m->mgt_slock);
    if (pstor->in_use)
        return nullptr;
    SYS_ASSERT(pstor->phash_table == nullptr && pstor->ra_state.phash_table == nullptr);
    SYS_ASSERT(pstor->ra_state.db == nullptr && pstor->ra_state.nblocks == 0);
    pstor->in_use = 1;
    pstor->cookie = cookie;
    pstor->is_cache = is_cache;
    pstor->hashtablesz = STOR_MIN_HASHTBLSZ;
    pstor->nhashed = 0;
    pstor->phash_table = alloc_buckets(pstor->hashtablesz);
    SYS_ASSERT(pstor->phash_table != nullptr);
    Queue_enq(&m->storq, &pstor->mlink);
    m->nstor++;
    return pstor;
}

ULONG Stor_get_partno(const VESK_OBJKEY* pkey) {
    SYS_ASSERT(pkey != nullptr);
    // The store has no rule of its own for the store-test application: its id hashes as application 0
    // (only the low 28 bits of an id enter the hash), so the client library's rule serves once the id that
    // selects the client's store-test rule is set aside.
    VESK_OBJKEY k = *pkey;
    if (k.app_id == MGTI_APPID_TEST)
        k.app_id = 0;
    ULONG partno = Vesklib_key_partno(&k, stor_ignore_key_appid != 0);
    // Keys naming a partition out of range are refused where they enter the daemon.
    SYS_ASSERT(partno != VESKLIB_PARTNO_INVALID);
    Sys_trace(6, "Stor_get_partno: key %d app id %d partno %d\n", (int)pkey->obj_id.u32_comp[0],
              (int)pkey->app_id, (int)partno);
    return partno;
}

REPL_UID Stor_get_update_id(STOR_STATE* pstor) {
    STOR_CHECK_STORE(pstor);
    Sys_spin_guard g(&pstor->st_slock);
    return pstor->update_id;
}

void Stor_set_update_id(STOR_STATE* pstor, REPL_UID update_id) {
    STOR_CHECK_STORE(pstor);
    Sys_spin_guard g(&pstor->st_slock);
    SYS_ASSERT(REPL_UID_LE(pstor->update_id, update_id));
    pstor->update_id = update_id;
}

void Stor_enable_timeouts(STOR_STATE* pstor) {
    STOR_CHECK_STORE(pstor);
    bool gained;
    {
        Sys_spin_guard g(&pstor->st_slock);
        gained = !pstor->tmo_enabled;
        pstor->tmo_enabled = 1;
        pstor->master_epoch++;
    }
    // Changes the former master had still queued for remote stores may be lost with it.
    if (gained)
        Stor_repl_partition_gained(pstor);
    if (gained && !pstor->is_cache && pstor->store_id < STOR_DEF_NPART)
        Stor_kcm_enter_part(pstor->pstormgt, pstor->store_id);
}

void Stor_disable_timeouts(STOR_STATE* pstor) {
    STOR_CHECK_STORE(pstor);
    {
        Sys_spin_guard g(&pstor->st_slock);
        pstor->tmo_enabled = 0;
        pstor->master_epoch++;
    }
    if (!pstor->is_cache && pstor->store_id < STOR_DEF_NPART)
        Stor_kcm_clear_part(pstor->pstormgt, pstor->store_id);
}

void Stor_info(STOR_STATE* pstor) {
    STOR_CHECK_STORE(pstor);
    Sys_spin_guard g(&pstor->st_slock);
    Sys_trace(0, "Store for partition %d, %d objects, latest update id = %d\n", (int)pstor->store_id,
              (int)pstor->nobj, (int)pstor->update_id);
}

void Stor_debug(STOR_STATE* pstor) {
    STOR_CHECK_STORE(pstor);
    Sys_spin_guard g(&pstor->st_slock);
    Sys_trace(6,
              "\tStor_debug: id %d pstor %x cookie %x u %d nobj %d supply_state %d %d last_obj_read %x %x\n",
              (int)pstor->store_id, (unsigned)(uintptr_t)pstor, (unsigned)(uintptr_t)pstor->cookie,
              (int)pstor->update_id, (int)pstor->nobj, (int)pstor->stream[0].supplying_state,
              (int)pstor->stream[1].supplying_state, (unsigned)(uintptr_t)pstor->stream[0].plast,
              (unsigned)(uintptr_t)pstor->stream[1].plast);
    Sys_trace(6, "\t\tntimed %d nuntimed %d max timeout %d\n", (int)pstor->ntimed, (int)pstor->nuntimed,
              (int)pstor->max_timeout);
    if (sys_trace_level < 0 || Queue_empty(&pstor->updq))
        return;
    Sys_trace_int("Objects in update queue for store id %d:\n", (int)pstor->store_id);
    ULONG guard = 0;
    for (LINK* l = Queue_front(&pstor->updq); l != nullptr; l = Queue_next(&pstor->updq, l)) {
        SYS_ASSERT(++guard <= STOR_MAX_LOOP);
        auto* pdsc = STOR_DSC_OF(l, link);
        const VESK_OBJKEY& k = pdsc->phdr->key;
        Sys_trace_int(
            "\t\tkey a %x obj %x %x %x %x ext %d %d %d %d len %d ref %d use %d flags %x obj tout %x tout %x "
            "tqindex %d code %d hdld %d epoch %d stat %s\n",
            k.app_id, k.obj_id.u32_comp[0], k.obj_id.u32_comp[1], k.obj_id.u32_comp[2], k.obj_id.u32_comp[3],
            (int)k.ext_obj_id.u32_comp[0], (int)k.ext_obj_id.u32_comp[1], (int)k.ext_obj_id.u32_comp[2],
            (int)k.ext_obj_id.u32_comp[3], (int)pdsc->obj_len, (int)pdsc->ref_count, (int)pstor->in_use,
            pdsc->phdr->obj_flags, pdsc->phdr->timeout, pdsc->timeout, (int)pdsc->tqindex,
            (int)pdsc->exp_code, (int)pdsc->hdld, (int)pdsc->epoch,
            pdsc->status < 5 ? stor_status_str[pdsc->status] : "?");
    }
}

STOR_OBJDSC* Stor_find_obj(STOR_STATE* pstor, const VESK_OBJKEY* pkey) {
    if (!pstor->in_use || pstor->phash_table == nullptr)
        return nullptr;
    return find_hashed(pstor, pkey, key_hash(pkey));
}

int Stor_hash_obj(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(pdsc);
    SYS_ASSERT(pdsc->phdr != nullptr && pstor->phash_table != nullptr);
    const VESK_OBJKEY* pkey = &pdsc->phdr->key;
    const ULONG h = key_hash(pkey);
    if (pstor->in_use && find_hashed(pstor, pkey, h) != nullptr) {
        Sys_trace(6, "Creating object: key %x %x %x %x already in the store\n", pkey->obj_id.u32_comp[0],
                  pkey->obj_id.u32_comp[1], pkey->obj_id.u32_comp[2], pkey->obj_id.u32_comp[3]);
        return -1;
    }
    if (Stor_obj_hashed(pdsc)) {
        // Still in a table: the table of the store it was last in, else this one.
        STOR_STATE* pin = stor_store_valid(pdsc->pstor) ? pdsc->pstor : pstor;
        Sys_trace(0, "Tr [sto-soe 0] %d %d %d\n", (int)pstor->store_id, (int)pin->store_id, (int)kBucketId);
        const bool out = unchain(pin, pdsc) || unchain(pstor, pdsc);
        SYS_ASSERT_TEXT(out, "a hashed descriptor is in its store's table");
    }
    pdsc->hkey = h;
    chain(pstor->phash_table, pstor->hashtablesz, pdsc);
    // Grown at two objects per bucket on average, to at most the configured size: a bucket costs a store
    // as much as a tenth of an object, and a walk reads one cache line of each entry it passes.
    if (++pstor->nhashed > 2 * pstor->hashtablesz && pstor->hashtablesz < max_buckets(pstor))
        resize_table(pstor, std::min(pstor->hashtablesz * 2, max_buckets(pstor)));
    return 1;
}

void Stor_unhash_obj(STOR_STATE* pstor, STOR_OBJDSC* pdsc) {
    STOR_CHECK_STORE(pstor);
    STOR_CHECK_DSC(pdsc);
    if (Stor_obj_hashed(pdsc)) {
        const bool out = unchain(pstor, pdsc);
        SYS_ASSERT_TEXT(out, "a hashed descriptor is in its store's table");
    }
    // Shrunk at half an object per bucket, so that memory goes back as objects go and a store that fills
    // and empties near one size does not resize on every object.
    if (pstor->nhashed < pstor->hashtablesz / 2 && pstor->hashtablesz > STOR_MIN_HASHTBLSZ)
        resize_table(pstor, std::max(pstor->hashtablesz / 2, STOR_MIN_HASHTBLSZ));
}

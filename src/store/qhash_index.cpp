// qhash_index: the index's slots and what the store does to it: entering an object's descriptor under its
// keys, handing an entry over to the descriptor that replaces it, re-hashing changed index values and
// removing an entry. Each slot owns a hash table of hash-key descriptors (one per key in use, nine queues
// each) and a pool of them that grows in blocks of 4096 kept for reuse. Everything of a slot happens under
// its hash_slock; every unlink first moves the slot's query cursor past the link, so a query walking the
// slot while its callback runs (with the lock released) always continues at a link still in the queue.
#include "store/qhash_int.h"

namespace {

void hkdsc_init(QHASH_SLRES* s, QHASH_HKDSC* hk) {
    Link_init(&hk->link);
    hk->code = QHASH_HKDSC_CODE;
    hk->hash_key = 0;
    for (QUEUE& q : hk->phashqs)
        Queue_inits(&q, s->index, QHASH_SYS_QUEUE_ID_HKDSC_HASH);
}

bool hkdsc_empty(QHASH_HKDSC* hk) {
    for (QUEUE& q : hk->phashqs)
        if (!Queue_empty(&q))
            return false;
    return true;
}

QHASH_SLRES* slot_of(QHASH_STATE* pqhash, ULONG slot) {
    SYS_ASSERT(slot < pqhash->nslr);
    QHASH_SLRES* s = &pqhash->pslres[slot];
    QHASH_CHECK_SLRES(s);
    return s;
}

void init_slot(QHASH_STATE* pqhash, QHASH_SLRES* s, ULONG index) {
    s->code = QHASH_SLRES_CODE;
    s->index = index;
    s->qry_id = QHASH_INVALID_QUERY_ID;
    s->pqhash = pqhash;
    s->plink_qry_next = nullptr;
    s->nhkdsc_blocks = 0;
    // The table and the descriptors are zeroes the heap has not touched: a bucket is made a queue when a
    // descriptor first enters it, a descriptor ready when it is first handed out, so that an index that is
    // little used costs little memory (every slot gets its table and 4096 descriptors at start-up).
    s->phash_table = static_cast<QUEUE*>(Sys_malloc(sizeof(QUEUE) * pqhash->nhash, QHASH_ORIGIN_TABLE));
    SYS_ASSERT(s->phash_table != nullptr);
    Spinlock_inits(&s->hash_slock, index, QHASH_SLOCK_ID, nullptr);
    Queue_inits(&s->free_hkdscq, index, QHASH_FREEQ_ID);
    Queue_inits(&s->qdscq, index, QHASH_SYS_QUEUE_ID_QDSC);
    s->fresh_blk = s->hkdsc;
    s->fresh = 0;
}

// The bucket of a key: null while no descriptor has entered it (a bucket never entered is still zeroes);
// with make, it is made a queue first.
QUEUE* bucket_of(QHASH_SLRES* s, ULONG key, bool make) {
    QUEUE* b = &s->phash_table[key % s->pqhash->nhash];
    if (b->link.code == SYS_QUEUE_CODE)
        return b;
    SYS_ASSERT(b->link.code == 0);
    if (!make)
        return nullptr;
    Queue_inits(b, s->index, QHASH_BUCKET_ID);
    return b;
}

// The next never-used hash-key descriptor of the slot, made ready; null when the last block has none left.
QHASH_HKDSC* take_fresh(QHASH_SLRES* s) {
    if (s->fresh_blk == nullptr)
        return nullptr;
    QHASH_HKDSC* hk = &s->fresh_blk[s->fresh];
    if (++s->fresh == QHASH_DEF_NHKDSC)
        s->fresh_blk = nullptr;
    hkdsc_init(s, hk);
    return hk;
}

// Moves the slot's cursor past a link that is about to leave its queue.
void cursor_skip(QHASH_SLRES* s, LINK* l) {
    if (s->plink_qry_next == l)
        s->plink_qry_next = Queue_next(Link_qp(l), l);
}

// A block of eight free key links for d, or null when memory is short.
LINK* make_key_links(QHASH_QDSC* d) {
    auto* blk = static_cast<UCHAR*>(
        Sys_malloc(QHASH_KLINK_HDR + sizeof(LINK) * QHASH_NUM_SPEC_INDEXES, QHASH_ORIGIN_KLINKS));
    if (blk == nullptr)
        return nullptr;
    *reinterpret_cast<QHASH_QDSC**>(blk) = d;
    auto* links = reinterpret_cast<LINK*>(blk + QHASH_KLINK_HDR);
    for (ULONG k = 0; k < QHASH_NUM_SPEC_INDEXES; ++k)
        Link_init(&links[k]);
    return links;
}

void free_key_links(LINK* links) {
    if (links == nullptr)
        return;
    for (ULONG k = 0; k < QHASH_NUM_SPEC_INDEXES; ++k)
        SYS_ASSERT(!Link_inuse(&links[k]));
    Sys_free(reinterpret_cast<UCHAR*>(links) - QHASH_KLINK_HDR);
}

// Makes sure a descriptor about to be entered with hashed values has its key links; outside the slot lock,
// as no query can reach a descriptor that is not entered yet. False when memory is short.
bool ensure_key_links(QHASH_QDSC* d, bool has) {
    if (!has || d->key_links != nullptr)
        return true;
    LINK* links = make_key_links(d);
    if (links == nullptr) {
        Sys_trace(0, "Tr [qha-kl 0]\n");
        return false;
    }
    d->key_links = links;
    return true;
}

// Detaches the key links of a descriptor left without hashed values, under the slot lock; the caller
// frees them after letting the lock go.
LINK* detach_key_links(QHASH_QDSC* d) {
    LINK* links = d->key_links;
    d->key_links = nullptr;
    return links;
}

// Takes link i of a descriptor out of its queue, if it is in one; a hash-key descriptor left with nine
// empty queues goes back to the free queue.
void unlink_link(QHASH_SLRES* s, QHASH_QDSC* d, ULONG i) {
    LINK* l = Qhash_qdsc_link(d, i);
    QUEUE* q = l != nullptr ? Link_qp(l) : nullptr;
    if (q == nullptr)
        return;
    cursor_skip(s, l);
    Link_unlink(l);
    if (i < QHASH_NUM_HKDSC_QUEUES) {
        QHASH_HKDSC* hk = qhash_hkdsc_of(q, i);
        QHASH_CHECK_HKDSC(hk);
        if (hkdsc_empty(hk))
            Qhash_hkdsc_release(s, hk);
    }
}

void append_link(QHASH_SLRES* s, QHASH_QDSC* d, ULONG i, ULONG key) {
    QHASH_HKDSC* hk = Qhash_hkdsc_get(s, key);
    LINK* l = Qhash_qdsc_link(d, i);
    SYS_ASSERT(l != nullptr);
    Queue_enq(&hk->phashqs[i], l);
}

bool fresh(const QHASH_QDSC* d) {
    return !d->is_hashed && d->pcookie_obj == nullptr && d->app_id == MGTI_ALL_APP_IDS &&
           d->qry_id_mark == QHASH_INVALID_QUERY_ID;
}

bool any_hash_key(const QHASH_KEY keys[]) {
    for (ULONG i = 0; i < QHASH_NUM_SPEC_INDEXES; ++i)
        if (keys[i].is_valid)
            return true;
    return false;
}

void trace_keys(const char* who, ULONG app_id, BOOLEAN is_index, const QHASH_KEY k[]) {
    if (sys_trace_level <= 5)
        return;
    Sys_trace_int("%s: app_id %u is_index %u indexes %u-%u %u-%u %u-%u %u-%u %u-%u %u-%u %u-%u %u-%u\n", who,
                  app_id, (unsigned)is_index, k[0].is_valid, k[0].hash, k[1].is_valid, k[1].hash,
                  k[2].is_valid, k[2].hash, k[3].is_valid, k[3].hash, k[4].is_valid, k[4].hash, k[5].is_valid,
                  k[5].hash, k[6].is_valid, k[6].hash, k[7].is_valid, k[7].hash);
}

// The new descriptor takes the place of the old one in the queue of its link i (right after it when the key
// is the same), and the old link leaves.
void hand_over_link(QHASH_SLRES* s, QHASH_QDSC* o, QHASH_QDSC* n, ULONG i, const QHASH_KEY& key) {
    LINK* ol = Qhash_qdsc_link(o, i);
    QUEUE* oq = ol != nullptr ? Link_qp(ol) : nullptr;
    if (oq == nullptr) {
        if (key.is_valid)
            append_link(s, n, i, key.hash);
        return;
    }
    if (i == QHASH_QDSCQ_LINK || (key.is_valid && key.hash == qhash_hkdsc_of(oq, i)->hash_key))
        Link_insert_after(ol, Qhash_qdsc_link(n, i));
    else if (key.is_valid)
        append_link(s, n, i, key.hash);
    unlink_link(s, o, i);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Hash-key descriptors

QHASH_HKDSC* Qhash_hkdsc_lookup(QHASH_SLRES* s, ULONG key) {
    QUEUE* b = bucket_of(s, key, false);
    if (b == nullptr)
        return nullptr;
    ULONG guard = 0;
    for (LINK* l = Queue_front(b); l != nullptr; l = Queue_next(b, l)) {
        SYS_ASSERT(++guard <= QHASH_MAX_LOOP);
        auto* hk = reinterpret_cast<QHASH_HKDSC*>(l);
        QHASH_CHECK_HKDSC(hk);
        if (hk->hash_key == key)
            return hk;
    }
    return nullptr;
}

QHASH_HKDSC* Qhash_hkdsc_get(QHASH_SLRES* s, ULONG key) {
    if (QHASH_HKDSC* hk = Qhash_hkdsc_lookup(s, key))
        return hk;
    // Descriptors given back first, then never-used ones, then a new block.
    QHASH_HKDSC* hk;
    if (LINK* l = Queue_deq(&s->free_hkdscq)) {
        hk = reinterpret_cast<QHASH_HKDSC*>(l);
        QHASH_CHECK_HKDSC(hk);
    } else if ((hk = take_fresh(s)) == nullptr) {
        auto* blk =
            static_cast<QHASH_HKDSC*>(Sys_malloc(sizeof(QHASH_HKDSC) * QHASH_DEF_NHKDSC, QHASH_ORIGIN_HKDSC));
        SYS_ASSERT(blk != nullptr);
        s->nhkdsc_blocks++;
        s->fresh_blk = blk;
        s->fresh = 0;
        hk = take_fresh(s);
    }
    hk->hash_key = key;
    Queue_enq(bucket_of(s, key, true), &hk->link);
    return hk;
}

void Qhash_hkdsc_release(QHASH_SLRES* s, QHASH_HKDSC* hk) {
    QHASH_CHECK_HKDSC(hk);
    SYS_ASSERT(hkdsc_empty(hk));
    Link_unlink(&hk->link);
    hk->hash_key = 0;
    Queue_enq(&s->free_hkdscq, &hk->link);
}

QHASH_KEY qhash_link_key(QHASH_QDSC* d, ULONG i) {
    LINK* l = Qhash_qdsc_link(d, i);
    QUEUE* q = l != nullptr ? Link_qp(l) : nullptr;
    if (q == nullptr)
        return QHASH_KEY{0, 0};
    QHASH_HKDSC* hk = qhash_hkdsc_of(q, i);
    QHASH_CHECK_HKDSC(hk);
    return QHASH_KEY{1, hk->hash_key};
}

// ---------------------------------------------------------------------------------------------------------------
// The index and its descriptors

void Qhash_init(QHASH_STATE* pqhash, QHASH_QRY_CB qry_cb_funcp, void* pcookie_init, UCHAR hash_tbl_factor,
                ULONG nslres) {
    SYS_ASSERT(pqhash != nullptr);
    if (pqhash->code == QHASH_STATE_CODE)
        return;
    SYS_ASSERT(qry_cb_funcp != nullptr && pcookie_init != nullptr);
    SYS_ASSERT(hash_tbl_factor >= 1 && hash_tbl_factor <= 4);
    SYS_ASSERT(nslres >= 1 && nslres <= QHASH_MAX_SLOTS);
    pqhash->qry_cb_funcp = qry_cb_funcp;
    pqhash->pcookie_init = pcookie_init;
    pqhash->nhash = ULONG(hash_tbl_factor) << QHASH_HASH_TBL_SHIFT;
    pqhash->nslr = nslres;
    Lock_init(&pqhash->qry_lock);
    pqhash->pslres = static_cast<QHASH_SLRES*>(Sys_malloc(sizeof(QHASH_SLRES) * nslres, QHASH_ORIGIN_SLRES));
    SYS_ASSERT(pqhash->pslres != nullptr);
    for (ULONG i = 0; i < nslres; ++i)
        init_slot(pqhash, &pqhash->pslres[i], i);
    pqhash->code = QHASH_STATE_CODE;
}

BOOLEAN Qhash_is_hashable_app_id(ULONG app_id) {
    return app_id <= MGTI_MAX_APP_ID || app_id == VESKLIB_APPID_APPNAME_RECORDS ? TRUE : FALSE;
}

void Qhash_qdsc_init(QHASH_QDSC* d) {
    SYS_ASSERT(d != nullptr);
    if (d->code != QHASH_QDSC_CODE) {
        d->code = QHASH_QDSC_CODE;
        d->key_links = nullptr;
        Link_init(&d->app_link);
        Link_init(&d->all_link);
    } else {
        SYS_ASSERT(!d->is_hashed);
        SYS_ASSERT(!Link_inuse(&d->app_link) && !Link_inuse(&d->all_link));
        free_key_links(detach_key_links(d));
    }
    d->pcookie_obj = nullptr;
    d->app_id = MGTI_ALL_APP_IDS;
    d->qry_id_mark = QHASH_INVALID_QUERY_ID;
    d->slot = QHASH_NULL_SLOT;
    d->is_hashed = d->is_index = d->has_hash_keys = d->in_callback = 0;
}

int Qhash_qdsc_enter(QHASH_STATE* pqhash, QHASH_QDSC* d, void* pcookie_obj, ULONG app_id, BOOLEAN is_index,
                     const void* spec, ULONG spec_len, ULONG slot) {
    QHASH_CHECK_STATE(pqhash);
    QHASH_CHECK_QDSC(d);
    SYS_ASSERT(Qhash_is_hashable_app_id(app_id));
    QHASH_SLRES* s = slot_of(pqhash, slot);
    QHASH_KEY keys[QHASH_NUM_HKDSC_QUEUES];
    int rc = Qhash_obj_hash_keys(app_id, is_index, spec, spec_len, keys);
    if (rc != 1) {
        Sys_trace(0, "Tr [qha-qe 0]\n");
        return rc;
    }
    trace_keys("Qhash_qdsc_enter", app_id, is_index, keys);
    bool has = any_hash_key(keys);
    if (!ensure_key_links(d, has))
        return QHASH_ERR_LOW_MEMORY;
    Sys_spin_guard g(&s->hash_slock);
    SYS_ASSERT(fresh(d));
    d->app_id = app_id;
    d->is_index = is_index ? 1 : 0;
    d->has_hash_keys = has ? 1 : 0;
    d->pcookie_obj = pcookie_obj;
    d->is_hashed = 1;
    d->slot = slot;
    for (ULONG i = has ? 0 : QHASH_APPID_QUEUE; i < QHASH_NUM_HKDSC_QUEUES; ++i)
        if (keys[i].is_valid)
            append_link(s, d, i, keys[i].hash);
    Queue_enq(&s->qdscq, &d->all_link);
    return 1;
}

int Qhash_qdsc_update(QHASH_STATE* pqhash, QHASH_QDSC* o, QHASH_QDSC* n, void* pcookie_obj, ULONG app_id,
                      BOOLEAN is_index, const void* spec, ULONG spec_len, ULONG slot) {
    QHASH_CHECK_STATE(pqhash);
    QHASH_CHECK_QDSC(o);
    QHASH_CHECK_QDSC(n);
    if (!o->is_hashed)
        return Qhash_qdsc_enter(pqhash, n, pcookie_obj, app_id, is_index, spec, spec_len, slot);
    SYS_ASSERT(Qhash_is_hashable_app_id(app_id) && slot == o->slot);
    QHASH_SLRES* s = slot_of(pqhash, slot);
    QHASH_KEY keys[QHASH_NUM_HKDSC_QUEUES];
    int rc = Qhash_obj_hash_keys(app_id, is_index, spec, spec_len, keys);
    if (rc != 1) {
        Sys_trace(0, "Tr [qha-qu 0]\n");
        return rc;
    }
    trace_keys("Qhash_qdsc_update", app_id, is_index, keys);
    bool has = any_hash_key(keys);
    if (!ensure_key_links(n, has))
        return QHASH_ERR_LOW_MEMORY;
    LINK* old_links;
    {
        Sys_spin_guard g(&s->hash_slock);
        SYS_ASSERT(o->is_hashed && o->pcookie_obj != nullptr && fresh(n));
        n->is_hashed = 1;
        n->is_index = is_index ? 1 : 0;
        n->pcookie_obj = pcookie_obj;
        n->slot = slot;
        n->has_hash_keys = has ? 1 : 0;
        n->app_id = app_id;
        // The mark goes with the object, so that a query under way does not deliver it twice.
        n->qry_id_mark = o->qry_id_mark;
        ULONG first = (o->has_hash_keys || has) ? 0 : QHASH_APPID_QUEUE;
        for (ULONG i = first; i < QHASH_NUM_HKDSC_QUEUES; ++i)
            hand_over_link(s, o, n, i, keys[i]);
        hand_over_link(s, o, n, QHASH_QDSCQ_LINK, QHASH_KEY{1, 0});
        o->is_hashed = 0;
        old_links = detach_key_links(o);
    }
    free_key_links(old_links);
    return 1;
}

int Qhash_qdsc_update_metadata(QHASH_STATE* pqhash, QHASH_QDSC* d, ULONG app_id,
                               const VESK_INDEX_SPEC* pobj_index_spec) {
    QHASH_CHECK_STATE(pqhash);
    QHASH_CHECK_QDSC(d);
    SYS_ASSERT(pobj_index_spec != nullptr);
    QHASH_KEY keys[QHASH_NUM_HKDSC_QUEUES];
    int rc = Qhash_obj_hash_keys(app_id, TRUE, pobj_index_spec, 0, keys);
    if (rc != 1) {
        Sys_trace(0, "Tr [qha-qm 0]\n");
        return rc;
    }
    trace_keys("Qhash_qdsc_update_metadata", app_id, TRUE, keys);
    bool has = any_hash_key(keys);
    QHASH_SLRES* s = slot_of(pqhash, d->slot);
    // The entry is in the index, where a query may look at its links: a new block is made before the lock
    // and handed to it under the lock, an unused one freed after it.
    LINK* spare = has && d->key_links == nullptr ? make_key_links(d) : nullptr;
    if (has && d->key_links == nullptr && spare == nullptr) {
        Sys_trace(0, "Tr [qha-kl 1]\n");
        return QHASH_ERR_LOW_MEMORY;
    }
    {
        Sys_spin_guard g(&s->hash_slock);
        SYS_ASSERT(d->is_hashed && d->pcookie_obj != nullptr && d->is_index);
        SYS_ASSERT(d->app_id != MGTI_ALL_APP_IDS && d->app_id == app_id);
        if (d->has_hash_keys || has) {
            if (spare != nullptr) {
                d->key_links = spare;
                spare = nullptr;
            }
            d->has_hash_keys = has ? 1 : 0;
            for (ULONG i = 0; i < QHASH_NUM_SPEC_INDEXES; ++i) {
                QHASH_KEY cur = qhash_link_key(d, i);
                if (cur.is_valid && keys[i].is_valid && cur.hash == keys[i].hash)
                    continue;
                unlink_link(s, d, i);
                if (keys[i].is_valid)
                    append_link(s, d, i, keys[i].hash);
            }
            if (!has)
                spare = detach_key_links(d);
        }
    }
    free_key_links(spare);
    return 1;
}

UCHAR Qhash_qdsc_remove(QHASH_STATE* pqhash, QHASH_QDSC* d) {
    QHASH_CHECK_STATE(pqhash);
    QHASH_CHECK_QDSC(d);
    if (!d->is_hashed)
        return 0;
    QHASH_SLRES* s = slot_of(pqhash, d->slot);
    LINK* links;
    UCHAR busy;
    {
        Sys_spin_guard g(&s->hash_slock);
        for (ULONG i = d->has_hash_keys ? 0 : QHASH_APPID_QUEUE; i < QHASH_NUM_HKDSC_QUEUES; ++i)
            unlink_link(s, d, i);
        unlink_link(s, d, QHASH_QDSCQ_LINK);
        d->is_hashed = 0;
        links = detach_key_links(d);
        busy = __atomic_load_n(&d->in_callback, __ATOMIC_ACQUIRE);
    }
    free_key_links(links);
    return busy;
}

LINK* Qhash_qdsc_link(QHASH_QDSC* d, ULONG i) {
    SYS_ASSERT(i < QHASH_NUM_QDSC_INDEXES);
    if (i == QHASH_APPID_QUEUE)
        return &d->app_link;
    if (i == QHASH_QDSCQ_LINK)
        return &d->all_link;
    return d->key_links != nullptr ? &d->key_links[i] : nullptr;
}

BOOLEAN Qhash_qdsc_is_hashed(QHASH_QDSC* d) {
    QHASH_CHECK_QDSC(d);
    return d->is_hashed ? TRUE : FALSE;
}

void Qhash_query_cb_done(QHASH_QDSC* d) {
    QHASH_CHECK_QDSC(d);
    __atomic_store_n(&d->in_callback, 0, __ATOMIC_RELEASE);
}

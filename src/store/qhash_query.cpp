// qhash_query: queries over the index. A query is planned before any lock (its keys and the terms whose
// queues it walks), then runs under the index's query lock over every slot in turn: it walks the slot's
// queue of all descriptors, the queue of one application, each term's queue (match any) or only the
// shortest term queue (match all), and hands every candidate to the callback with the slot lock released.
// The slot's query id, marked on each delivered descriptor, keeps an object found through several queues
// from being delivered twice; the slot's cursor, which every unlink moves on, keeps the walk in its queue
// while the callback runs.
#include "store/qhash_int.h"

namespace {

struct Walk {
    QHASH_STATE* pqhash;
    QHASH_SLRES* s;
    void* pcookie_qry;
    ULONG app_id;
    bool check; // match type 4: check a descriptor's keys before delivering it
    const QHASH_QRY_PLAN* plan;
};

bool op_holds(QHASH_QDSC* d, const QHASH_QRY_PLAN* p, const QHASH_QRY_OP& op) {
    QHASH_KEY k = qhash_link_key(d, op.i_hash);
    const QHASH_KEY& q = p->keys[op.i_val];
    return k.is_valid && q.is_valid && k.hash == q.hash;
}

// The in-index check of match type 4, under the slot lock. A descriptor of the other kind (index values
// against a property query, or the reverse) is delivered unchecked: its keys do not mean the same.
bool passes_check(const Walk& w, QHASH_QDSC* d) {
    const QHASH_QRY_PLAN* p = w.plan;
    if (!w.check || !p->has_keys || bool(d->is_index) != bool(p->is_index))
        return true;
    if (w.app_id != MGTI_ALL_APP_IDS && d->app_id != w.app_id)
        return false;
    if (p->is_index) {
        if (!p->match_all)
            return true;
        for (ULONG j = 0; j < p->nterms; ++j)
            if (!op_holds(d, p, p->ops[j]))
                return false;
        return true;
    }
    // The walked queue already belongs to one operation of a first clause of type MATCH_ANY.
    if (p->match_all)
        for (ULONG k = 0; k < p->clause_end[0]; ++k)
            if (!op_holds(d, p, p->ops[k]))
                return false;
    for (ULONG c = 1; c < p->nclauses; ++c) {
        bool any = false;
        for (ULONG k = p->clause_end[c - 1]; k < p->clause_end[c] && !any; ++k)
            any = op_holds(d, p, p->ops[k]);
        if (!any)
            return false;
    }
    return true;
}

// Walks one queue whose links are link number i of their descriptors; under the slot lock, which it gives
// up around each callback. 1, or the first callback result other than 1.
int walk_queue(const Walk& w, QUEUE* q, ULONG i) {
    QHASH_SLRES* s = w.s;
    SYS_ASSERT(s->plink_qry_next == nullptr);
    LINK* l = Queue_front(q);
    for (ULONG guard = 0; l != nullptr; ++guard) {
        SYS_ASSERT(guard <= QHASH_MAX_LOOP);
        QHASH_QDSC* d = qhash_qdsc_of(l, i);
        QHASH_CHECK_QDSC(d);
        s->plink_qry_next = Queue_next(q, l);
        if (d->qry_id_mark != s->qry_id && passes_check(w, d)) {
            d->qry_id_mark = s->qry_id;
            __atomic_store_n(&d->in_callback, 1, __ATOMIC_RELEASE);
            void* pcookie_obj = d->pcookie_obj;
            Spinlock_exit(&s->hash_slock);
            int rc = w.pqhash->qry_cb_funcp(w.pqhash->pcookie_init, w.pcookie_qry, pcookie_obj);
            Spinlock_enter(&s->hash_slock);
            if (rc != 1) {
                Sys_trace(0, "Tr [qha-qo 0] %d\n", rc);
                s->plink_qry_next = nullptr;
                return rc;
            }
        }
        l = s->plink_qry_next;
    }
    s->plink_qry_next = nullptr;
    return 1;
}

// The queue of term j in this slot, or null when the slot has no descriptor of the term's key.
QUEUE* term_queue(const Walk& w, ULONG j) {
    const QHASH_QRY_OP& op = w.plan->ops[j];
    QHASH_HKDSC* hk = Qhash_hkdsc_lookup(w.s, w.plan->keys[op.i_val].hash);
    return hk != nullptr ? &hk->phashqs[op.i_hash] : nullptr;
}

int walk_any(const Walk& w) {
    for (ULONG j = 0; j < w.plan->nterms; ++j) {
        QUEUE* q = term_queue(w, j);
        if (q == nullptr)
            continue;
        int rc = walk_queue(w, q, w.plan->ops[j].i_hash);
        if (rc != 1) {
            Sys_trace(0, "Tr [qha-q 5] %d\n", rc);
            return rc;
        }
    }
    return 1;
}

// Match all: only the shortest term queue, and nothing when a term has no descriptor in the slot.
int walk_all(const Walk& w) {
    QUEUE* shortest = nullptr;
    ULONG best = 0, best_n = 0;
    for (ULONG j = 0; j < w.plan->nterms; ++j) {
        QUEUE* q = term_queue(w, j);
        ULONG n = q != nullptr ? Queue_count(q) : 0;
        if (n == 0)
            return 1;
        if (shortest == nullptr || n < best_n) {
            shortest = q;
            best = j;
            best_n = n;
        }
    }
    if (shortest == nullptr)
        return 1;
    int rc = walk_queue(w, shortest, w.plan->ops[best].i_hash);
    if (rc != 1)
        Sys_trace(0, "Tr [qha-q 4] %d\n", rc);
    return rc;
}

int walk_slot(const Walk& w) {
    if (!w.plan->has_keys && w.app_id == MGTI_ALL_APP_IDS) {
        int rc = walk_queue(w, &w.s->qdscq, QHASH_QDSCQ_LINK);
        if (rc != 1)
            Sys_trace(0, "Tr [qha-q 2] %d\n", rc);
        return rc;
    }
    if (!w.plan->has_keys) {
        QHASH_HKDSC* hk = Qhash_hkdsc_lookup(w.s, w.app_id);
        if (hk == nullptr)
            return 1;
        int rc = walk_queue(w, &hk->phashqs[QHASH_APPID_QUEUE], QHASH_APPID_QUEUE);
        if (rc != 1)
            Sys_trace(0, "Tr [qha-q 3] %d\n", rc);
        return rc;
    }
    return w.plan->match_all ? walk_all(w) : walk_any(w);
}

// Runs the walk over every slot in turn under the query lock.
int run(QHASH_STATE* pqhash, void* pcookie_qry, ULONG app_id, bool check, const QHASH_QRY_PLAN* plan) {
    SYS_ASSERT(Lock_enter(&pqhash->qry_lock, -1) == 1);
    int rc = 1;
    for (ULONG i = 0; i < pqhash->nslr && rc == 1; ++i) {
        QHASH_SLRES* s = &pqhash->pslres[i];
        QHASH_CHECK_SLRES(s);
        Sys_spin_guard g(&s->hash_slock);
        if (++s->qry_id == QHASH_INVALID_QUERY_ID)
            s->qry_id = 1;
        rc = walk_slot(Walk{pqhash, s, pcookie_qry, app_id, check, plan});
    }
    SYS_ASSERT(Lock_exit(&pqhash->qry_lock) == 1);
    return rc;
}

} // namespace

int Qhash_query(QHASH_STATE* pqhash, void* pcookie_qry, ULONG match_type, ULONG app_id, BOOLEAN is_index,
                const void* spec, ULONG num_qry_indexes, UCHAR match_all, ULONG qry_prop_spec_len) {
    QHASH_CHECK_STATE(pqhash);
    SYS_ASSERT(pcookie_qry != nullptr);
    SYS_ASSERT(match_type > QHASH_MATCH_NO_HASH && match_type < QHASH_MATCH_TYPE_NUM);
    SYS_ASSERT(Qhash_is_hashable_app_id(app_id) || app_id == MGTI_ALL_APP_IDS);
    if (match_type == QHASH_MATCH_ALL_OBJS)
        app_id = MGTI_ALL_APP_IDS;
    QHASH_QRY_PLAN plan{};
    if ((match_type == QHASH_MATCH_HASH || match_type == QHASH_MATCH_HASH_CHECK) && spec != nullptr) {
        int rc =
            Qhash_qry_plan(is_index, spec, is_index ? num_qry_indexes : qry_prop_spec_len, match_all, &plan);
        if (rc == QHASH_ERR_LOW_MEMORY) {
            Sys_trace(0, "Tr [qha-pqs 0]\n");
            Sys_trace(0, "Tr [qha-q 1] %d\n", rc);
        }
        if (rc != 1)
            return rc;
    }
    int rc = run(pqhash, pcookie_qry, app_id, match_type == QHASH_MATCH_HASH_CHECK, &plan);
    Qhash_qry_plan_free(&plan);
    return rc;
}

int Qhash_query_app_id(QHASH_STATE* pqhash, void* pcookie_qry, ULONG match_type, ULONG app_id) {
    return Qhash_query(pqhash, pcookie_qry, match_type, app_id, FALSE, nullptr, 0, 0, 0);
}

int Qhash_query_index(QHASH_STATE* pqhash, void* pcookie_qry, ULONG match_type, ULONG app_id,
                      const VESK_INDEX_SPEC* pqry_index_spec, ULONG num_qry_indexes, UCHAR match_all) {
    SYS_ASSERT(pqry_index_spec != nullptr);
    // Index queries are never checked inside the index: the callback compares the values themselves.
    if (match_type == QHASH_MATCH_HASH_CHECK)
        match_type = QHASH_MATCH_HASH;
    return Qhash_query(pqhash, pcookie_qry, match_type, app_id, TRUE, pqry_index_spec, num_qry_indexes,
                       match_all, 0);
}

int Qhash_query_prop(QHASH_STATE* pqhash, void* pcookie_qry, ULONG match_type, ULONG app_id,
                     const void* pqry_prop_spec, ULONG qry_prop_spec_len) {
    SYS_ASSERT(pqry_prop_spec != nullptr);
    if (!Query_is_blob_valid(0, pqry_prop_spec, qry_prop_spec_len)) {
        Sys_trace(0, "Tr [qha-pq 0]\n");
        return QHASH_ERR_BAD_PROP_SPEC;
    }
    return Qhash_query(pqhash, pcookie_qry, match_type, app_id, FALSE, pqry_prop_spec, 0, 0,
                       qry_prop_spec_len);
}

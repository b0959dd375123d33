// storlib descriptor tables: the application names this process registered (a hash of 256 buckets on the
// table hash of the id, with a free list grown in blocks of 16), the login tickets requests carry, and
// the registration of application names.
#include <cstring>

#include "client/storlib_int.h"
#include "util/util_hash.h"

namespace {

constexpr ULONG kAdscBlock = 16;
constexpr ULONG kAdscFreeId = MGTI_APPID_TEST; // id of a free descriptor

QUEUE* bucket_of(ULONG app_id) {
    return &vesklib.adsc_bucket[Hash_hash(app_id, app_id) & 0xFF];
}

void adsc_init(VESKLIB_ADSC* pa) {
    if (pa->code != VESKLIB_ADSC_CODE) {
        pa->code = VESKLIB_ADSC_CODE;
        Link_init(&pa->link);
    }
    SYS_ASSERT(!Link_inuse(&pa->link));
    pa->app_id = kAdscFreeId;
    pa->name_len = 0;
    pa->norm_name_len = 0;
    std::memset(pa->name, 0, sizeof pa->name);
    std::memset(pa->norm_name, 0, sizeof pa->norm_name);
    pa->read_through = pa->remote_access = pa->write_through = pa->bs_setting3 = false;
    pa->events_on = pa->ev_use_guid = false;
    pa->ev_guid_hash = 0;
    std::memset(pa->ev_guid, 0, sizeof pa->ev_guid);
}

// Caller holds hash_slock.
bool adsc_grow_n(ULONG n) {
    auto* blk = static_cast<VESKLIB_ADSC*>(Sys_malloc(sizeof(VESKLIB_ADSC) * n, VESKLIB_ORIGIN_ADSC));
    if (blk == nullptr)
        return false;
    for (ULONG i = 0; i < n; ++i) {
        adsc_init(&blk[i]);
        Queue_enq(&vesklib.adsc_free_q, &blk[i].link);
    }
    return true;
}

VESKLIB_ADSC* adsc_find(ULONG app_id) {
    QUEUE* q = bucket_of(app_id);
    for (LINK* pl = Queue_front(q); pl != nullptr; pl = Queue_next(q, pl)) {
        auto* pa = reinterpret_cast<VESKLIB_ADSC*>(pl);
        SYS_ASSERT(pa->code == VESKLIB_ADSC_CODE);
        if (pa->app_id == app_id)
            return pa;
    }
    return nullptr;
}

bool reserved_or_user(ULONG id) {
    return id <= MGTI_APPID_TEST || id == MGTI_APPID_SYSTEM_BACKREST || id == MGTI_APPID_INVOKE_ONCE ||
           id == MGTI_ALL_APP_IDS || id == MGTI_APPID_SYSTEM_CLEAR;
}

} // namespace

void Vesklib_adsc_tables_init() {
    Spinlock_init(&vesklib.hash_slock, VESKLIB_LOCK_ID_HASH, nullptr);
    for (auto& q : vesklib.adsc_bucket)
        Queue_init(&q, VESKLIB_QUEUE_ID_ADSC);
    Queue_init(&vesklib.adsc_free_q, VESKLIB_QUEUE_ID_ADSC);
}

VESKLIB_ADSC* Vesklib_adsc_lookup(ULONG app_id) {
    Sys_spin_guard g(&vesklib.hash_slock);
    return adsc_find(app_id);
}

int Vesklib_adsc_setup(ULONG app_id, const char* name, ULONG name_len, const char* norm_name, ULONG norm_len,
                       VESKLIB_ADSC** ppadsc) {
    SYS_ASSERT(name_len <= VESKLIB_DEF_MAX_APPNM_LEN && norm_len <= VESKLIB_DEF_MAX_APPNM_LEN);
    Sys_spin_guard g(&vesklib.hash_slock);
    VESKLIB_ADSC* pa = adsc_find(app_id);
    if (pa == nullptr) {
        SYS_ASSERT(reserved_or_user(app_id));
        if (Queue_empty(&vesklib.adsc_free_q) && !adsc_grow_n(kAdscBlock))
            return VESKLIB_ERR_NO_MEMORY;
        pa = reinterpret_cast<VESKLIB_ADSC*>(Queue_deq(&vesklib.adsc_free_q));
        pa->app_id = app_id;
        std::memcpy(pa->name, name, name_len);
        pa->name_len = name_len;
        std::memcpy(pa->norm_name, norm_name, norm_len);
        pa->norm_name_len = norm_len;
        Queue_enq(bucket_of(app_id), &pa->link);
        *ppadsc = pa;
        return 1;
    }
    if (pa->norm_name_len != norm_len || std::memcmp(pa->norm_name, norm_name, norm_len) != 0) {
        Sys_trace(0, "Tr [stl-as 0] %d %u %u '%s' '%.*s'\n", int(app_id), pa->norm_name_len, norm_len,
                  pa->norm_name, int(norm_len), norm_name);
        return VESKLIB_ERR_APPNAME_IN_USE;
    }
    *ppadsc = pa;
    return 1;
}

void Vesklib_adsc_collect(std::vector<ULONG>* apps) {
    Sys_spin_guard g(&vesklib.hash_slock);
    for (QUEUE& q : vesklib.adsc_bucket)
        for (LINK* pl = Queue_front(&q); pl != nullptr; pl = Queue_next(&q, pl))
            apps->push_back(reinterpret_cast<VESKLIB_ADSC*>(pl)->app_id);
}

bool Vesklib_remote_access_bit(ULONG app_id) {
    if (!vesklib.check_read_through)
        return false;
    VESKLIB_ADSC* pa = Vesklib_adsc_lookup(app_id);
    return pa != nullptr && pa->remote_access;
}

bool Vesklib_write_through_bit(ULONG app_id) {
    if (!vesklib.check_write_thru_nobs)
        return false;
    VESKLIB_ADSC* pa = Vesklib_adsc_lookup(app_id);
    return pa != nullptr && pa->write_through && !pa->bs_setting3;
}

// ---------------------------------------------------------------------------------------------------------
// Logins
// ---------------------------------------------------------------------------------------------------------

namespace {

constexpr unsigned kOriginLdsc = 196;
constexpr unsigned kOriginInvdsc = 197;
constexpr unsigned kOriginKsdsc = 198;
constexpr unsigned kOriginKsStr = 199;
constexpr ULONG kLdscBlock = 16;
constexpr ULONG kLdscFreeId = MGTI_APPID_TEST;

QUEUE* ldsc_bucket_of(ULONG app_id, ULONG guid_hash) {
    return &vesklib.ldsc_bucket[Hash_hash(app_id, guid_hash) & 0xFF];
}

void ldsc_init(VESKLIB_LDSC* pl) {
    if (pl->code != VESKLIB_LDSC_CODE) {
        pl->code = VESKLIB_LDSC_CODE;
        Link_init(&pl->link);
    }
    SYS_ASSERT(!Link_inuse(&pl->link) && pl->penc_cred == nullptr);
    pl->app_id = kLdscFreeId;
    pl->use_guid = false;
    pl->guid_hash = 0;
    std::memset(pl->guid, 0, sizeof pl->guid);
    pl->auth_tkt = 0;
    pl->enc_cred_len = 0;
}

bool ldsc_grow(ULONG n) {
    auto* blk = static_cast<VESKLIB_LDSC*>(Sys_malloc(sizeof(VESKLIB_LDSC) * n, kOriginLdsc));
    if (blk == nullptr)
        return false;
    for (ULONG i = 0; i < n; ++i) {
        ldsc_init(&blk[i]);
        Queue_enq(&vesklib.ldsc_free_q, &blk[i].link);
    }
    return true;
}

} // namespace

VESKLIB_LDSC* Vesklib_ldsc_lookup_by_guid(ULONG app_id, bool use_guid, ULONG guid_hash,
                                          const uint8_t* pguid) {
    SYS_ASSERT(use_guid ? pguid != nullptr : guid_hash == 0);
    QUEUE* q = ldsc_bucket_of(app_id, guid_hash);
    for (LINK* pl = Queue_front(q); pl != nullptr; pl = Queue_next(q, pl)) {
        auto* d = reinterpret_cast<VESKLIB_LDSC*>(pl);
        SYS_ASSERT(d->code == VESKLIB_LDSC_CODE);
        if (d->app_id == app_id && d->use_guid == use_guid && d->guid_hash == guid_hash &&
            (!use_guid || std::memcmp(d->guid, pguid, 16) == 0))
            return d;
    }
    return nullptr;
}

VESKLIB_LDSC* Vesklib_ldsc_lookup(ULONG app_id, VESKLIB_HDLREC* ph) {
    return Vesklib_ldsc_lookup_by_guid(app_id, ph->use_guid, ph->use_guid ? ph->guid_hash : 0,
                                       ph->use_guid ? ph->guid : nullptr);
}

int Vesklib_ldsc_add(ULONG app_id, VESKLIB_HDLREC* ph, ULONG auth_tkt, void* penc_cred, ULONG enc_cred_len) {
    SYS_ASSERT(auth_tkt != MGTI_NULL_AUTH_TKT && auth_tkt != MGTI_MGT_AUTH_TKT);
    Sys_spin_guard g(&vesklib.ldsc_slock);
    // The exchange ran outside the lock: another thread may have logged the same identity in meanwhile.
    if (VESKLIB_LDSC* have = Vesklib_ldsc_lookup(app_id, ph)) {
        const bool same =
            have->enc_cred_len == enc_cred_len && std::memcmp(have->penc_cred, penc_cred, enc_cred_len) == 0;
        Sys_free(penc_cred);
        if (!same)
            return VESKLIB_ERR_LOGGED_IN;
        have->auth_tkt = auth_tkt;
        return 1;
    }
    if (Queue_empty(&vesklib.ldsc_free_q) && !ldsc_grow(kLdscBlock)) {
        Sys_free(penc_cred);
        return VESKLIB_ERR_NO_MEMORY;
    }
    auto* pl = reinterpret_cast<VESKLIB_LDSC*>(Queue_deq(&vesklib.ldsc_free_q));
    pl->app_id = app_id;
    pl->use_guid = ph->use_guid;
    pl->guid_hash = ph->use_guid ? ph->guid_hash : 0;
    if (ph->use_guid)
        std::memcpy(pl->guid, ph->guid, 16);
    pl->auth_tkt = auth_tkt;
    pl->penc_cred = penc_cred;
    pl->enc_cred_len = enc_cred_len;
    Queue_enq(ldsc_bucket_of(app_id, pl->guid_hash), &pl->link);
    vesklib.num_ldsc++;
    vesklib.use_auth_tkts = true;
    return 1;
}

void Vesklib_ldsc_remove(VESKLIB_LDSC* pl) {
    Sys_spin_guard g(&vesklib.ldsc_slock);
    SYS_ASSERT(pl->code == VESKLIB_LDSC_CODE);
    Link_unlink(&pl->link);
    Sys_free(pl->penc_cred);
    pl->penc_cred = nullptr;
    ldsc_init(pl);
    Queue_enq(&vesklib.ldsc_free_q, &pl->link);
    SYS_ASSERT(vesklib.num_ldsc > 0);
    if (--vesklib.num_ldsc == 0)
        vesklib.use_auth_tkts = false;
}

ULONG Vesklib_auth_get_tkt(ULONG app_id, VESKLIB_HDLREC* ph) {
    if (vesklib.use_mgt_tkt)
        return MGTI_MGT_AUTH_TKT;
    if (!vesklib.use_auth_tkts)
        return MGTI_NULL_AUTH_TKT;
    Sys_spin_guard g(&vesklib.ldsc_slock);
    VESKLIB_LDSC* pl = Vesklib_ldsc_lookup(app_id, ph);
    return pl != nullptr ? pl->auth_tkt : MGTI_NULL_AUTH_TKT;
}

bool Vesklib_auth_is_present(ULONG app_id, ULONG tkt, const uint8_t* pguid, ULONG guid_hash) {
    if (vesklib.use_mgt_tkt || tkt == MGTI_NULL_AUTH_TKT || tkt == MGTI_MGT_AUTH_TKT)
        return true;
    if (!vesklib.use_auth_tkts)
        return false;
    Sys_spin_guard g(&vesklib.ldsc_slock);
    VESKLIB_LDSC* pl =
        Vesklib_ldsc_lookup_by_guid(app_id, pguid != nullptr, pguid != nullptr ? guid_hash : 0, pguid);
    return pl != nullptr && pl->auth_tkt == tkt;
}

// ---------------------------------------------------------------------------------------------------------
// Invocation descriptors
// ---------------------------------------------------------------------------------------------------------

namespace {

void invdsc_init(VESKLIB_INVDSC* pi, ULONG context) {
    if (pi->code != VESKLIB_INVDSC_CODE) {
        pi->code = VESKLIB_INVDSC_CODE;
        Link_init(&pi->link);
        pi->context = context;
    }
    SYS_ASSERT(!Link_inuse(&pi->link) && pi->context == context && pi->pparams_data == nullptr &&
               pi->presults_data == nullptr);
    std::memset(&pi->invcon, 0, sizeof pi->invcon);
    pi->num_keys = pi->nkeys_read = 0;
    pi->pstorhdl = nullptr;
    pi->keys_done = pi->handler_done = pi->complete_done = false;
    pi->exp_code = 0;
    pi->params_data_len = pi->results_data_len = 0;
}

// Caller holds invdsc_slock.
bool invdsc_table_add() {
    ULONG t = vesklib.ninvdsc_tables;
    if (t >= VESKLIB_DEF_MAX_INVDSCS / VESKLIB_INVDSCS_PER_TABLE)
        return false;
    auto* tbl = static_cast<VESKLIB_INVDSC*>(
        Sys_malloc(sizeof(VESKLIB_INVDSC) * VESKLIB_INVDSCS_PER_TABLE, kOriginInvdsc));
    if (tbl == nullptr)
        return false;
    for (ULONG i = 0; i < VESKLIB_INVDSCS_PER_TABLE; ++i) {
        invdsc_init(&tbl[i], t * VESKLIB_INVDSCS_PER_TABLE + i);
        Queue_enq(&vesklib.invdsc_free_q, &tbl[i].link);
    }
    vesklib.invdsc_tables[t] = tbl;
    vesklib.ninvdsc_tables = t + 1;
    return true;
}

} // namespace

VESKLIB_INVDSC* Vesklib_invdsc_lookup(ULONG context) {
    if (context >= VESKLIB_DEF_MAX_INVDSCS)
        return nullptr;
    Sys_spin_guard g(&vesklib.invdsc_slock);
    ULONG t = context / VESKLIB_INVDSCS_PER_TABLE;
    // A context whose table was never made names no invocation of this process; keys carry contexts, so
    // this is a caller's or a server's bad value, not a broken invariant.
    if (t >= vesklib.ninvdsc_tables)
        return nullptr;
    VESKLIB_INVDSC* pi = &vesklib.invdsc_tables[t][context % VESKLIB_INVDSCS_PER_TABLE];
    SYS_ASSERT(pi->code == VESKLIB_INVDSC_CODE && pi->context == context);
    return pi;
}

VESKLIB_INVDSC* Vesklib_invdsc_params(const VESK_OBJKEY& key) {
    if (key.obj_id.u32_comp[0] != MGTI_OBJID_INLINE_PARAMS ||
        key.obj_id.u32_comp[1] >= VESKLIB_DEF_MAX_INVDSCS)
        return nullptr;
    VESKLIB_INVDSC* pi = Vesklib_invdsc_lookup(key.obj_id.u32_comp[1]);
    if (pi == nullptr || !pi->in_use || pi->pparams_data == nullptr || pi->params_data_len == 0)
        return nullptr;
    return pi;
}

VESKLIB_INVDSC* Vesklib_invdsc_get() {
    Sys_spin_guard g(&vesklib.invdsc_slock);
    if (Queue_empty(&vesklib.invdsc_free_q) && !invdsc_table_add())
        return nullptr;
    auto* pi = reinterpret_cast<VESKLIB_INVDSC*>(Queue_deq(&vesklib.invdsc_free_q));
    pi->in_use = true;
    return pi;
}

void Vesklib_invdsc_free(VESKLIB_INVDSC* pi) {
    Sys_spin_guard g(&vesklib.invdsc_slock);
    SYS_ASSERT(pi->code == VESKLIB_INVDSC_CODE);
    if (!pi->in_use)
        return;
    pi->in_use = false;
    // The daemon's allocator takes no null block: an invocation without parameters or results has none.
    if (pi->pparams_data != nullptr)
        Sys_free(pi->pparams_data);
    if (pi->presults_data != nullptr)
        Sys_free(pi->presults_data);
    pi->pparams_data = pi->presults_data = nullptr;
    invdsc_init(pi, pi->context);
    Queue_enq(&vesklib.invdsc_free_q, &pi->link);
}

// ---------------------------------------------------------------------------------------------------------
// Key strings
// ---------------------------------------------------------------------------------------------------------

namespace {

VESKLIB_KSDSC* ks_of_lru(LINK* pl) {
    return reinterpret_cast<VESKLIB_KSDSC*>(reinterpret_cast<char*>(pl) - offsetof(VESKLIB_KSDSC, lru_link));
}

QUEUE* ks_bucket_of(const VESK_OBJKEY* key) {
    const uint32_t* o = key->obj_id.u32_comp;
    const uint32_t* e = key->ext_obj_id.u32_comp;
    uint32_t h = Hash_hash(o[0] ^ o[1], o[2] ^ o[3]);
    if (key->flags & VESK_OBJKEY_FLAG_EXT_ID)
        h = Hash_hash(h, Hash_hash(e[0] ^ e[1], e[2] ^ e[3]));
    return &vesklib.ksdsc_bucket[h & (VESKLIB_KSDSC_BUCKETS - 1)];
}

void ks_init(VESKLIB_KSDSC* pk) {
    if (pk->code != VESKLIB_KSDSC_CODE) {
        pk->code = VESKLIB_KSDSC_CODE;
        Link_init(&pk->link);
        Link_init(&pk->lru_link);
    }
    SYS_ASSERT(!Link_inuse(&pk->link) && !Link_inuse(&pk->lru_link));
    if (pk->len > VESKLIB_KSDSC_INLINE)
        Sys_free(pk->heap_str);
    pk->heap_str = nullptr;
    pk->len = 0;
    std::memset(&pk->key, 0, sizeof pk->key);
}

// Caller holds hash_slock.
bool ks_grow() {
    // The block made at start-up, then up to 100 more.
    if (vesklib.nksdsc_blocks >= VESKLIB_KSDSC_MAX_BLOCKS + 1)
        return false;
    auto* blk =
        static_cast<VESKLIB_KSDSC*>(Sys_malloc(sizeof(VESKLIB_KSDSC) * VESKLIB_KSDSC_BLOCK, kOriginKsdsc));
    if (blk == nullptr)
        return false;
    for (ULONG i = 0; i < VESKLIB_KSDSC_BLOCK; ++i) {
        ks_init(&blk[i]);
        Queue_enq(&vesklib.ksdsc_free_q, &blk[i].link);
    }
    vesklib.nksdsc_blocks++;
    return true;
}

VESKLIB_KSDSC* ks_find(const VESK_OBJKEY* key) {
    QUEUE* q = ks_bucket_of(key);
    for (LINK* pl = Queue_front(q); pl != nullptr; pl = Queue_next(q, pl)) {
        auto* pk = reinterpret_cast<VESKLIB_KSDSC*>(pl);
        SYS_ASSERT(pk->code == VESKLIB_KSDSC_CODE);
        if (VESK_OBJKEY_IS_EQ(pk->key, *key))
            return pk;
    }
    return nullptr;
}

} // namespace

VESKLIB_KSDSC* Vesklib_ksdsc_lookup(const VESK_OBJKEY* key) {
    Sys_spin_guard g(&vesklib.hash_slock);
    VESKLIB_KSDSC* pk = ks_find(key);
    if (pk != nullptr) {
        Link_unlink_from_q(&pk->lru_link, &vesklib.ksdsc_lru_q);
        Queue_enq(&vesklib.ksdsc_lru_q, &pk->lru_link);
    }
    return pk;
}

VESKLIB_KSDSC* Vesklib_ksdsc_setup(const void* str, ULONG len, const VESK_OBJKEY* key) {
    if (len > VESKLIB_KSDSC_MAX_LEN)
        return nullptr;
    Sys_spin_guard g(&vesklib.hash_slock);
    if (VESKLIB_KSDSC* have = ks_find(key))
        return have;
    VESKLIB_KSDSC* pk;
    if (!Queue_empty(&vesklib.ksdsc_free_q) || ks_grow()) {
        pk = reinterpret_cast<VESKLIB_KSDSC*>(Queue_deq(&vesklib.ksdsc_free_q));
    } else {
        LINK* pl = Queue_deq(&vesklib.ksdsc_lru_q);
        if (pl == nullptr) {
            Sys_trace(0, "Tr [stl-gksd]\n");
            return nullptr;
        }
        pk = ks_of_lru(pl);
        Link_unlink(&pk->link);
        ks_init(pk);
    }
    pk->key = *key;
    if (len > VESKLIB_KSDSC_INLINE) {
        pk->heap_str = static_cast<char*>(Sys_malloc(len, kOriginKsStr));
        if (pk->heap_str == nullptr) {
            Queue_enq(&vesklib.ksdsc_free_q, &pk->link);
            return nullptr;
        }
        std::memcpy(pk->heap_str, str, len);
    } else if (len != 0) {
        std::memcpy(pk->inline_str, str, len);
    }
    pk->len = len;
    Queue_enq(ks_bucket_of(key), &pk->link);
    Queue_enq(&vesklib.ksdsc_lru_q, &pk->lru_link);
    return pk;
}

int Vesklib_dsc_tables_init() {
    Spinlock_init(&vesklib.invdsc_slock, VESKLIB_LOCK_ID_HASH + 3, nullptr);
    Spinlock_init(&vesklib.ldsc_slock, VESKLIB_LOCK_ID_HASH + 4, nullptr);
    Queue_init(&vesklib.invdsc_free_q, VESKLIB_QUEUE_ID_ADSC + 2);
    Queue_init(&vesklib.ldsc_free_q, VESKLIB_QUEUE_ID_ADSC + 3);
    for (auto& q : vesklib.ldsc_bucket)
        Queue_init(&q, VESKLIB_QUEUE_ID_ADSC + 3);
    Queue_init(&vesklib.ksdsc_free_q, VESKLIB_QUEUE_ID_ADSC + 4);
    Queue_init(&vesklib.ksdsc_lru_q, VESKLIB_QUEUE_ID_ADSC + 5);
    vesklib.ksdsc_bucket =
        static_cast<QUEUE*>(Sys_malloc(sizeof(QUEUE) * VESKLIB_KSDSC_BUCKETS, kOriginKsdsc));
    if (vesklib.ksdsc_bucket == nullptr)
        return VESKLIB_ERR_NO_MEMORY;
    for (ULONG i = 0; i < VESKLIB_KSDSC_BUCKETS; ++i)
        Queue_init(&vesklib.ksdsc_bucket[i], VESKLIB_QUEUE_ID_ADSC + 6);
    Sys_spin_guard gh(&vesklib.hash_slock);
    if (!adsc_grow_n(8) || !ldsc_grow(8) || !ks_grow())
        return VESKLIB_ERR_NO_MEMORY;
    Sys_spin_guard gi(&vesklib.invdsc_slock);
    return invdsc_table_add() ? 1 : VESKLIB_ERR_NO_MEMORY;
}

int Vesklib_register_appname_int(const char* name, uint32_t length, uint32_t* papp_id) {
    ULONG id;
    int rc = Vesklib_convert_appname_to_app_id(name, length, &id);
    if (rc != 1)
        return rc;
    char norm[VESKLIB_DEF_MAX_APPNM_LEN + 1];
    for (ULONG i = 0; i < length; ++i) {
        char c = name[i];
        norm[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    norm[length] = 0;
    VESKLIB_ADSC* pa;
    rc = Vesklib_adsc_setup(id, name, length, norm, length, &pa);
    if (rc != 1)
        return rc;
    *papp_id = id;
    return 1;
}

extern "C" int Vesklib_register_appname_hdl(VESKLIB_HANDLE hdl, const char* name, uint32_t length,
                                            uint32_t* papp_id) {
    int rc = Vesklib_ensure_init();
    if (rc != 1)
        return rc;
    if (papp_id == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    rc = Vesklib_register_appname_int(name, length, papp_id);
    if (rc != 1 || hdl == VESKLIB_NULL_HANDLE)
        return rc;
    // Other processes and the tools learn the name from its record; storing it never changes the result.
    VESKLIB_ADSC* pa = Vesklib_adsc_lookup(*papp_id);
    if (pa != nullptr)
        Vesklib_store_appname(hdl, pa);
    return 1;
}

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
}

// Caller holds hash_slock.
bool adsc_grow() {
    auto* blk =
        static_cast<VESKLIB_ADSC*>(Sys_malloc(sizeof(VESKLIB_ADSC) * kAdscBlock, VESKLIB_ORIGIN_ADSC));
    if (blk == nullptr)
        return false;
    for (ULONG i = 0; i < kAdscBlock; ++i) {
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
        if (Queue_empty(&vesklib.adsc_free_q) && !adsc_grow())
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

ULONG Vesklib_auth_get_tkt(ULONG /*app_id*/, VESKLIB_HDLREC* /*ph*/) {
    // No user of this process has logged in to any application yet: requests carry no login ticket.
    return vesklib.use_mgt_tkt ? MGTI_MGT_AUTH_TKT : MGTI_NULL_AUTH_TKT;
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
    // Storing the name record on the server (through a handle other than -1) belongs to the
    // application-name requests; its outcome never changes this result.
    (void)hdl;
    return Vesklib_register_appname_int(name, length, papp_id);
}

// storlib application names and information: the application-name records every registering process
// stores (key {0x30000001, flags 0x02, obj_id the id in each word}), the listings of all names (with
// per-application object counts from servers that count them), the application information record, the
// names behind string keys, and two small queries (installation path and library version).
#include <cstring>

#include "client/storlib_int.h"
#include "common/mgt_params.h"

namespace {

constexpr unsigned kOriginNameList = 305;
constexpr unsigned kOriginNameEntries = 306;
constexpr ULONG kLastNamesOnlyBuild = 313; // servers up to this build cannot count objects
constexpr uint32_t kVersionMajor = 5, kVersionMinor = 15, kVersionRelease = 2;

// Whether the last attempt to store a name record failed (traced once per series of failures).
bool g_appname_save_failed = false;

// The results of a listing, kept from the listing call to the copy-out call of the same thread, which
// holds appname_lock in between.
struct KeptList {
    void* entries = nullptr;
    ULONG count = 0;
    THREADID owner = NULLTHREADID;
};
KeptList g_names, g_names_ext;

// Reads an application's name record into a 284-byte name field (zero-filled behind the name); a name
// longer than 280 bytes keeps its first 280 when keep_long is set (the rest is discarded), else it is
// refused with -115. pn receives the name's length; -109 stays -109 for the caller to decide.
int read_name_into(VESKLIB_HANDLE hdl, ULONG app_id, char* name, uint32_t* pn, bool keep_long,
                   const char* site) {
    uint32_t len = 0;
    int rc = Vesklib_read_obj(hdl, 0, &len, Vesklib_app_record_key(VESKLIB_APPID_APPNAME_RECORDS, app_id));
    if (rc != 1)
        return rc;
    if (len > VESKLIB_DEF_MAX_APPNM_LEN) {
        Sys_trace(0, "Tr [stl-%s 6] %u %u\n", site, len, VESKLIB_DEF_MAX_APPNM_LEN);
        if (!keep_long) {
            int f = Vesklib_flush_read_data(hdl);
            if (f != 1)
                Sys_trace(0, "Tr [stl-%s 7] %d\n", site, f);
            return VESKLIB_ERR_OP_FAILED;
        }
        rc = Vesklib_get_read_data(hdl, name, VESKLIB_DEF_MAX_APPNM_LEN);
        if (rc == 1) {
            int f = Vesklib_flush_read_data(hdl);
            if (f != 1)
                Sys_trace(0, "Tr [stl-%s 8] %d\n", site, f);
        }
        *pn = VESKLIB_DEF_MAX_APPNM_LEN;
        return rc;
    }
    *pn = len;
    return len == 0 ? 1 : Vesklib_get_read_data(hdl, name, len);
}

// Ends a listing that keeps nothing.
void listing_done() {
    Lock_exit(&vesklib.appname_lock);
}

// Keeps a listing's entries for the copy-out call; the lock stays held.
void keep(KeptList* kl, void* entries, ULONG count) {
    kl->entries = entries;
    kl->count = count;
    kl->owner = Thread_myid();
}

// The copy-out call of a listing: entries of the given size into buf.
int copy_out(KeptList* kl, void* buf, uint32_t count, size_t entry_size, const char* site) {
    if (buf == nullptr || (kl->entries != nullptr && (count != kl->count || kl->owner != Thread_myid())))
        return VESKLIB_ERR_BAD_ARGS;
    if (kl->entries == nullptr) {
        Sys_trace(0, "Tr [stl-%s 0] %p %u\n", site, buf, count);
        return VESKLIB_ERR_OP_FAILED;
    }
    std::memcpy(buf, kl->entries, count * entry_size);
    Sys_free(kl->entries);
    *kl = KeptList{};
    listing_done();
    return 1;
}

// The query of all name records: the key list, allocated (origin 305). 1 with *plist and *pcount, or the
// failure (the lock is released on failure).
int query_name_keys(VESKLIB_HDLREC* ph, VESKLIB_HANDLE hdl, VESK_KEY_LIST** plist, ULONG* pcount) {
    VESK_INDEX_HDR q{};
    q.reserved = VESKLIB_INDEX_OP_QUERY;
    q.app_id = VESKLIB_APPID_APPNAME_RECORDS;
    uint32_t rlen = 0;
    {
        Sys_spin_guard g(&ph->slock);
        ph->untimed_reply = true; // the query takes as long as the server needs
    }
    int rc = Vesklib_invoke(hdl, 0, &q, sizeof q, &rlen);
    {
        Sys_spin_guard g(&ph->slock);
        ph->untimed_reply = false;
    }
    if (rc != 1) {
        Sys_trace(0, "Tr [stl-ral 0] %d\n", rc);
        return rc;
    }
    if (rlen < 8) {
        Sys_trace(0, "Tr [stl-ral 1] %u\n", rlen);
        if (rlen != 0)
            Vesklib_flush_read_data(hdl);
        return VESKLIB_ERR_OP_FAILED;
    }
    auto* list = static_cast<VESK_KEY_LIST*>(Sys_malloc(rlen, kOriginNameList));
    if (list == nullptr) {
        Sys_trace(0, "Tr [stl-ral 2]\n");
        Vesklib_flush_read_data(hdl);
        return VESKLIB_ERR_NO_MEMORY;
    }
    rc = Vesklib_get_read_data(hdl, list, rlen);
    if (rc != 1) {
        Sys_trace(0, "Tr [stl-ral 3] %d\n", rc);
        Sys_free(list);
        return rc;
    }
    // The list comes from the server: its operation and its count must fit what arrived.
    if (list->reserved != VESKLIB_INDEX_OP_QUERY || list->count > (rlen - 8) / sizeof(VESK_OBJKEY)) {
        Sys_trace(0, "Tr [stl-ral 9] %u %u %u\n", list->reserved, list->count, rlen);
        Sys_free(list);
        return VESKLIB_ERR_OP_FAILED;
    }
    *plist = list;
    *pcount = list->count;
    return 1;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Name records
// ---------------------------------------------------------------------------------------------------------

VESK_OBJKEY Vesklib_app_record_key(ULONG record_app, ULONG app_id) {
    VESK_OBJKEY k{};
    k.app_id = record_app;
    k.flags = VESK_OBJKEY_FLAG_EXT_ID;
    for (auto& w : k.obj_id.u32_comp)
        w = app_id;
    return k;
}

void Vesklib_store_appname(VESKLIB_HANDLE hdl, const VESKLIB_ADSC* pa) {
    SYS_ASSERT(hdl != VESKLIB_NULL_HANDLE && pa != nullptr && pa->code == VESKLIB_ADSC_CODE);
    VESKLIB_OBJ_PARAMS p{};
    p.allow_repl = 1;
    int rc = Vesklib_put_obj_opt_int(hdl, 0, 0, pa->name, pa->name_len, 0,
                                     Vesklib_app_record_key(VESKLIB_APPID_APPNAME_RECORDS, pa->app_id), 0,
                                     VESKLIB_PUT_CREATE, &p, nullptr, nullptr, nullptr);
    const bool ok = rc == 1 || rc == VESKLIB_ERR_OBJ_EXISTS;
    if (!g_appname_save_failed && !ok) {
        g_appname_save_failed = true;
        Sys_trace(0, "VESK client lib: could not save application name in VESK store (%d).\n", rc);
    } else if (g_appname_save_failed && rc == 1) {
        g_appname_save_failed = false;
        Sys_trace(0, "VESK client lib: saved application name in VESK store.\n");
    }
}

extern "C" int Vesklib_register_appname(const char* name, uint32_t len) {
    int rc = Vesklib_ensure_init();
    if (rc != 1)
        return rc;
    uint32_t id = 0;
    VESKLIB_HANDLE h = Vesklib_open_ext(nullptr);
    if (h == VESKLIB_NULL_HANDLE) {
        Sys_trace(0, "VESK client lib: could not open connection to store to save application name.\n");
        rc = Vesklib_register_appname_hdl(VESKLIB_NULL_HANDLE, name, len, &id);
    } else {
        rc = Vesklib_register_appname_hdl(h, name, len, &id);
        Vesklib_close(h);
    }
    if (rc == VESKLIB_ERR_CANT_INIT || rc == VESKLIB_ERR_BAD_ARGS || rc == VESKLIB_ERR_APPNAME_IN_USE)
        Sys_trace(0, "Tr [stl-ra 0] %d %d\n", rc, int(id));
    return rc == 1 ? int(id) : rc;
}

extern "C" int Vesklib_read_appname(VESKLIB_HANDLE hdl, uint32_t app_id, VESKLIB_COOKIE cookie,
                                    uint32_t* plen) {
    return Vesklib_read_obj(hdl, cookie, plen, Vesklib_app_record_key(VESKLIB_APPID_APPNAME_RECORDS, app_id));
}

extern "C" int Vesklib_read_appinfo(VESKLIB_HANDLE hdl, uint32_t app_id, VESKLIB_COOKIE cookie,
                                    MGTI_APP_INFO* dst) {
    if (dst == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    uint32_t len = 0;
    int rc = Vesklib_read_obj(hdl, cookie, &len, Vesklib_app_record_key(VESKLIB_APPID_APPINFO, app_id));
    if (rc != 1)
        return rc;
    if (len == sizeof *dst)
        return Vesklib_get_read_data(hdl, dst, len);
    if (len != 0)
        Vesklib_flush_read_data(hdl);
    return VESKLIB_ERR_OP_FAILED;
}

extern "C" int Vesklib_read_keystring(VESKLIB_HANDLE hdl, VESKLIB_COOKIE cookie, uint32_t* plen,
                                      VESK_OBJKEY key) {
    VESKLIB_HDLREC* ph = nullptr;
    int rc = Vesklib_enter_hdl_key(hdl, &key, &ph);
    if (rc != 1)
        return rc;
    if (plen == nullptr || !(key.flags & VESK_OBJKEY_FLAG_STRING))
        return VESKLIB_ERR_BAD_ARGS;
    const VESK_OBJKEY ksk = Vesklib_keystring_key(key);
    ULONG cached_len = 0;
    bool cached = false;
    {
        Sys_spin_guard g(&vesklib.hash_slock);
        if (VESKLIB_KSDSC* pk = Vesklib_ksdsc_lookup(&ksk)) {
            cached = true;
            cached_len = pk->len;
        }
    }
    if (!cached)
        return Vesklib_read_obj(hdl, cookie, plen, ksk);
    // Served from the cache: the pull copies the string, nothing is sent.
    Lock_enter(&ph->lock, -1);
    {
        Sys_spin_guard g(&ph->slock);
        if (Vesklib_hdl_busy(ph)) {
            Lock_exit(&ph->lock);
            return VESKLIB_ERR_HANDLE_BUSY;
        }
        if (cached_len != 0) {
            ph->busy = true;
            ph->read_key = ksk;
            ph->read_data_len = cached_len;
            ph->read_recoverable = false;
            ph->read_from_cache = true;
        }
    }
    *plen = cached_len;
    Lock_exit(&ph->lock);
    return 1;
}

// ---------------------------------------------------------------------------------------------------------
// Listings
// ---------------------------------------------------------------------------------------------------------

extern "C" int Vesklib_read_appname_list(VESKLIB_HANDLE hdl, uint32_t* pcount) {
    int rc = Vesklib_ensure_init();
    if (rc != 1)
        return rc;
    if (pcount == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    VESKLIB_HDLREC* ph = Vesklib_hdl_lookup(hdl);
    if (ph == nullptr)
        return VESKLIB_ERR_BAD_HANDLE;
    Lock_enter(&vesklib.appname_lock, -1);
    VESK_KEY_LIST* list = nullptr;
    ULONG count = 0;
    rc = query_name_keys(ph, hdl, &list, &count);
    if (rc != 1) {
        listing_done();
        return rc;
    }
    if (count == 0) {
        Sys_free(list);
        *pcount = 0;
        listing_done();
        return 1;
    }
    auto* entries =
        static_cast<VESK_APPNAME_ENTRY*>(Sys_malloc(count * sizeof(VESK_APPNAME_ENTRY), kOriginNameEntries));
    if (entries == nullptr) {
        Sys_trace(0, "Tr [stl-ral 4]\n");
        Sys_free(list);
        listing_done();
        return VESKLIB_ERR_NO_MEMORY;
    }
    std::memset(entries, 0, count * sizeof(VESK_APPNAME_ENTRY));
    for (ULONG i = 0; i < count; ++i) {
        VESK_APPNAME_ENTRY& e = entries[i];
        e.app_id = list->keys[i].obj_id.u32_comp[0];
        rc = read_name_into(hdl, e.app_id, e.name, &e.name_len, false, "ral");
        if (rc != 1) {
            Sys_trace(0, "Tr [stl-ral 5] %d\n", rc);
            Sys_free(list);
            Sys_free(entries);
            listing_done();
            return rc;
        }
    }
    Sys_free(list);
    keep(&g_names, entries, count);
    *pcount = count;
    return 1;
}

extern "C" int Vesklib_get_appname_data(VESK_APPNAME_ENTRY* buf, uint32_t count) {
    return copy_out(&g_names, buf, count, sizeof(VESK_APPNAME_ENTRY), "gad");
}

namespace {

// The listing of an old server (names only): the plain listing copied into extended entries. 2 (1 when
// there are no names), or the failure; the lock is held on 2.
int list_names_only(VESKLIB_HANDLE hdl, uint32_t* pcount) {
    uint32_t n = 0;
    int rc = Vesklib_read_appname_list(hdl, &n);
    if (rc < 1) {
        Sys_trace(0, "Tr [stl-rae 4]\n");
        return rc;
    }
    if (n == 0) {
        // Nothing listed: no counts are missing, so there is nothing to tell apart from a newer store.
        *pcount = 0;
        return 1;
    }
    auto* names =
        static_cast<VESK_APPNAME_ENTRY*>(Sys_malloc(n * sizeof(VESK_APPNAME_ENTRY), kOriginNameEntries));
    if (names == nullptr) {
        Sys_trace(0, "Tr [stl-rae 5]\n");
        // The plain listing still holds the lock and its entries: copy them into nothing by taking them.
        Sys_free(g_names.entries);
        g_names = KeptList{};
        listing_done();
        return -1;
    }
    rc = Vesklib_get_appname_data(names, n);
    if (rc != 1) {
        Sys_trace(0, "Tr [stl-rae 6]\n");
        Sys_free(names);
        return rc;
    }
    Lock_enter(&vesklib.appname_lock, -1);
    auto* ext = static_cast<VESK_APPNAME_ENTRY_EXT*>(
        Sys_malloc(n * sizeof(VESK_APPNAME_ENTRY_EXT), kOriginNameEntries));
    if (ext == nullptr) {
        Sys_trace(0, "Tr [stl-rae 6]\n");
        Sys_free(names);
        listing_done();
        return -1;
    }
    std::memset(ext, 0, n * sizeof(VESK_APPNAME_ENTRY_EXT));
    for (uint32_t i = 0; i < n; ++i) {
        std::memcpy(ext[i].name, names[i].name, sizeof ext[i].name);
        ext[i].name_len = names[i].name_len;
        ext[i].app_id = names[i].app_id;
    }
    Sys_free(names);
    keep(&g_names_ext, ext, n);
    *pcount = n;
    return 2;
}

// The built-in count invocation of a newer server; 1 with the lock held when entries are kept.
int list_with_counts(VESKLIB_HANDLE hdl, uint32_t* pcount) {
    Lock_enter(&vesklib.appname_lock, -1);
    VESK_INDEX_HDR q{};
    q.reserved = VESKLIB_INDEX_OP_INVOKE;
    q.app_id = MGTI_APPID_INVOKE_ONCE;
    q.reserved1 = VESKLIB_QUERY_INDEX_MATCH_ALL;
    q.invoke_op = VESKLIB_SYSOP_APP_COUNTS;
    q.merge_op = VESKLIB_SYSOP_MERGE_APP_COUNTS;
    q.timeout_s = 60;
    q.event_app_id = MGTI_APPID_SYSTEM_CLEAR;
    q.immediate_params = VESKLIB_PARAMS_IMMEDIATE;
    uint32_t rlen = 0;
    int rc = Vesklib_invoke(hdl, 0, &q, sizeof q, &rlen);
    if (rc != 1) {
        if (rc == VESKLIB_ERR_TIMEOUT)
            Sys_trace(0, "Read appname list could not be completed due to a timeout.\n");
        else if (rc == VESKLIB_ERR_NOT_READY)
            Sys_trace(0, "Read appname list could not be executed; store is not ready.\n");
        else
            Sys_trace(0, "Read appname list could not be executed; error code = %d.\n", rc);
        listing_done();
        return -1;
    }
    VESK_INVOKE_RESULT res{};
    if (rlen != sizeof res || Vesklib_get_read_data(hdl, &res, sizeof res) != 1) {
        Sys_trace(0, "Tr [stl-rae 13] %u\n", rlen);
        if (rlen != 0 && rlen != sizeof res)
            Vesklib_flush_read_data(hdl);
        listing_done();
        return -1;
    }
    Sys_trace(6, "Tr [stl-rae 7] %d %d\n", int(res.num_successful), int(res.num_failed));
    if (VESK_OBJKEY_IS_NULL(res.results_key)) {
        Sys_trace(0, "Tr [stl-rae 8] %d\n", 1);
        *pcount = 0;
        listing_done();
        return 1;
    }
    uint32_t len = 0;
    rc = Vesklib_read_obj(hdl, 0, &len, res.results_key);
    if (rc != 1) {
        Sys_trace(0, "Tr [stl-rae 9] %d\n", rc);
        listing_done();
        return -1;
    }
    if (len % sizeof(STOR_APPCT_DESCR) != 0) {
        Sys_trace(0, "Tr [stl-rae 10] %d %d\n", int(len), int(sizeof(STOR_APPCT_DESCR)));
        Vesklib_flush_read_data(hdl);
        listing_done();
        return -1;
    }
    const ULONG n = len / sizeof(STOR_APPCT_DESCR);
    *pcount = n;
    if (n == 0) {
        listing_done();
        return 1;
    }
    auto* recs = static_cast<STOR_APPCT_DESCR*>(Sys_malloc(len, kOriginNameList));
    if (recs == nullptr) {
        Sys_trace(0, "Tr [stl-rae 11]\n");
        Vesklib_flush_read_data(hdl);
        listing_done();
        return -1;
    }
    rc = Vesklib_get_read_data(hdl, recs, len);
    if (rc != 1) {
        Sys_trace(0, "Tr [stl-rae 12] %d\n", rc);
        Sys_free(recs);
        listing_done();
        return rc;
    }
    auto* ext = static_cast<VESK_APPNAME_ENTRY_EXT*>(
        Sys_malloc(n * sizeof(VESK_APPNAME_ENTRY_EXT), kOriginNameEntries));
    if (ext == nullptr) {
        Sys_trace(0, "Tr [stl-rae 14]\n");
        Sys_free(recs);
        listing_done();
        return -1;
    }
    std::memset(ext, 0, n * sizeof(VESK_APPNAME_ENTRY_EXT));
    for (ULONG i = 0; i < n; ++i) {
        VESK_APPNAME_ENTRY_EXT& e = ext[i];
        e.app_id = recs[i].app_id;
        e.count = recs[i].count;
        e.min_len = recs[i].min_len;
        e.max_len = recs[i].max_len;
        e.total_bytes = recs[i].total_bytes;
        rc = read_name_into(hdl, e.app_id, e.name, &e.name_len, true, "rae");
        if (rc == VESKLIB_ERR_OBJ_NOT_FOUND) {
            // An application with objects but no name record is listed without a name.
            e.name_len = 0;
            continue;
        }
        if (rc != 1) {
            Sys_trace(0, "Tr [stl-rae 15] %d\n", rc);
            Sys_free(recs);
            Sys_free(ext);
            listing_done();
            return rc;
        }
    }
    Sys_free(recs);
    keep(&g_names_ext, ext, n);
    return 1;
}

} // namespace

extern "C" int Vesklib_read_appname_list_ext(VESKLIB_HANDLE hdl, uint32_t* pcount) {
    int rc = Vesklib_ensure_init();
    if (rc != 1)
        return rc;
    if (pcount == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    VESKLIB_HDLREC* ph = Vesklib_hdl_lookup(hdl);
    if (ph == nullptr)
        return VESKLIB_ERR_BAD_HANDLE;
    // The lowest build among the servers decides what the store can list.
    ULONG build = 0;
    rc = Vesklib_learn_min_build(ph, &build);
    if (rc < 0) {
        Sys_trace(0, "Tr [stl-rae 1]\n");
        return rc;
    }
    if (rc == 0) {
        Sys_trace(0, "Tr [stl-rae 2]\n");
        return 0;
    }
    return build <= kLastNamesOnlyBuild ? list_names_only(hdl, pcount) : list_with_counts(hdl, pcount);
}

extern "C" int Vesklib_get_appname_data_ext(VESK_APPNAME_ENTRY_EXT* buf, uint32_t count) {
    return copy_out(&g_names_ext, buf, count, sizeof(VESK_APPNAME_ENTRY_EXT), "gae");
}

// ---------------------------------------------------------------------------------------------------------
// Small queries
// ---------------------------------------------------------------------------------------------------------

extern "C" int Vesklib_get_install_path(char* buf) {
    if (buf == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    return Params_get_path(buf) == 1 ? 1 : VESKLIB_ERR_OP_FAILED;
}

extern "C" int Vesklib_get_version(uint32_t* pmajor, uint32_t* pminor, uint32_t* prelease) {
    if (pmajor != nullptr)
        *pmajor = kVersionMajor;
    if (pminor != nullptr)
        *pminor = kVersionMinor;
    if (prelease != nullptr)
        *prelease = kVersionRelease;
    return VESKLIB_CLIENT_BUILD;
}

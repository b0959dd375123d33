// storlib invocation grids, string keys and local reads: the id of a grid name and its grid object, whether
// a grid exists, starting and stopping a grid of C workers and the start-up of such a worker; the key of an
// object named by a string; the two reads answered from the partitions of this host (an application's
// keys, its digital-twin statistics); and the notification settings of the client parameters.
#include <cstddef>
#include <cstring>
#include <vector>

#include "client/storlib_gwy.h"
#include "client/storlib_int.h"
#include "common/3p_hash.h"
#include "util/util_hash.h"

namespace {

constexpr ULONG kGridNameMax = 256;
constexpr ULONG kObjNameMax = 4096;
constexpr ULONG kGridKeyMark = 0xBDBD3535;
constexpr ULONG kIgListApp = 0x30000000;
constexpr ULONG kIgListMark = 0xBDBD2424;
constexpr ULONG kMaxGrids = 1024;
constexpr uint8_t kStringKeyFlags = VESK_OBJKEY_FLAG_STRING | VESK_OBJKEY_FLAG_EXT_ID;
constexpr unsigned kOriginGridList = 311;
constexpr unsigned kOriginLocalKeys = 312;
constexpr ULONG kDtStatsLen = sizeof(MGTI_DT_STATS);
static_assert(sizeof(MGTI_DT_STATS) == 16);
static_assert(offsetof(MGTI_DT_STATS, num_objs) == 0 && offsetof(MGTI_DT_STATS, num_bytes) == 8);

// The SHA-256 digest of a name widened to two bytes per byte (the byte, then 0).
void wide_digest(const char* name, ULONG n, uint8_t* wide, uint8_t digest[32]) {
    for (ULONG i = 0; i < n; ++i) {
        wide[2 * i] = static_cast<uint8_t>(name[i]);
        wide[2 * i + 1] = 0;
    }
    Tpm_hash_sha_256(wide, 2 * n, digest);
}

VESK_OBJKEY grid_key(ULONG grid_id, ULONG type) {
    VESK_OBJKEY k{};
    k.app_id = MGTI_APPID_SYSTEM_INVGRID;
    k.obj_id.u32_comp[0] = grid_id;
    k.obj_id.u32_comp[1] = type;
    k.obj_id.u32_comp[2] = kGridKeyMark;
    return k;
}

VESK_OBJKEY partition_key(ULONG app_id, ULONG part) {
    VESK_OBJKEY k{};
    k.app_id = app_id;
    k.flags = VESK_OBJKEY_FLAG_PARTNO;
    k.obj_id.u32_comp[0] = part;
    return k;
}

// Reads the first part of an object into dst and discards the rest. 1; 0 when the object is shorter; or
// the read's failure.
int read_head(VESKLIB_HANDLE hdl, const VESK_OBJKEY& k, void* dst, ULONG len) {
    uint32_t have = 0;
    int rc = Vesklib_read_obj(hdl, 0, &have, k);
    if (rc != 1)
        return rc;
    if (have < len) {
        if (have != 0)
            Vesklib_flush_read_data(hdl);
        return 0;
    }
    rc = Vesklib_get_read_data(hdl, dst, len);
    if (rc == 1 && have > len)
        rc = Vesklib_flush_read_data(hdl);
    return rc;
}

// The partitions of this host: those whose map entry names an active gateway record of this host.
std::vector<ULONG> local_partitions(VESKLIB_REMDSC* pd) {
    std::vector<ULONG> parts;
    Sys_spin_guard gd(&pd->slock);
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        const ULONG g = pd->partmap[p].load();
        if (g < pd->ngwy && pd->gwy[g].active && pd->gwy[g].is_local)
            parts.push_back(p);
    }
    return parts;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Invocation grids
// ---------------------------------------------------------------------------------------------------------

extern "C" uint32_t Vesklib_get_ig_id(const char* name) {
    if (name == nullptr)
        return 0;
    const ULONG n = strnlen(name, kGridNameMax);
    uint8_t wide[2 * kGridNameMax];
    uint8_t d[32];
    wide_digest(name, n, wide, d);
    uint32_t w[4];
    std::memcpy(w, d, sizeof w);
    return Hash_hash(Hash_hash(w[0], w[3]), Hash_hash(w[2], w[1]));
}

extern "C" int Vesklib_ig_exists(VESKLIB_HANDLE hdl, const char* name, uint8_t* exists) {
    if (exists == nullptr || name == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    if (hdl == VESKLIB_NULL_HANDLE)
        return VESKLIB_ERR_BAD_HANDLE;
    *exists = 0;
    VESK_OBJKEY list_key{};
    list_key.app_id = kIgListApp;
    list_key.obj_id.u32_comp[0] = kIgListMark;
    uint32_t len = 0;
    int rc = Vesklib_read_obj(hdl, 0, &len, list_key);
    if (rc == VESKLIB_ERR_OBJ_NOT_FOUND || (rc == 1 && len == 0))
        return 1;
    if (rc != 1)
        return rc;
    auto* list = static_cast<VESK_KEY_LIST*>(Sys_malloc(len < 8 ? 8 : len, kOriginGridList));
    if (list == nullptr) {
        Vesklib_flush_read_data(hdl);
        return VESKLIB_ERR_OP_FAILED;
    }
    std::memset(list, 0, 8);
    rc = Vesklib_get_read_data(hdl, list, len);
    ULONG count = 0;
    if (rc == 1 && len >= 8) {
        // The count of the object, bounded by the keys it really holds.
        count = list->count;
        const ULONG held = (len - 8) / sizeof(VESK_OBJKEY);
        count = count < held ? count : held;
        count = count < kMaxGrids ? count : kMaxGrids;
    }
    for (ULONG i = 0; rc == 1 && i < count && *exists == 0; ++i) {
        MGTI_IGOBJ obj;
        const int r = read_head(hdl, list->keys[i], &obj, sizeof obj);
        if (r == 1 && std::strncmp(obj.name, name, kGridNameMax) == 0)
            *exists = 1;
        else if (r < 0)
            rc = r;
    }
    Sys_free(list);
    return rc;
}

extern "C" int Vesklib_start_C_ig(VESKLIB_HANDLE hdl, const char* name) {
    if (hdl == VESKLIB_NULL_HANDLE)
        return VESKLIB_ERR_BAD_HANDLE;
    if (name == nullptr || name[0] == '\0')
        return VESKLIB_ERR_BAD_ARGS;
    uint8_t exists = 0;
    int rc = Vesklib_ig_exists(hdl, name, &exists);
    if (rc != 1 || exists)
        return rc;
    MGTI_IGOBJ obj{};
    std::memcpy(obj.name, name, strnlen(name, kGridNameMax));
    obj.ig_id = Vesklib_get_ig_id(name);
    VESKLIB_OBJ_PARAMS prm{};
    prm.allow_repl = 1;
    return Vesklib_store_obj_ext(hdl, 0, &obj, sizeof obj, &prm, grid_key(obj.ig_id, MGTI_IG_TYPE_C));
}

extern "C" int Vesklib_stop_C_ig(VESKLIB_HANDLE hdl, const char* name) {
    if (hdl == VESKLIB_NULL_HANDLE)
        return VESKLIB_ERR_BAD_HANDLE;
    if (name == nullptr || name[0] == '\0')
        return VESKLIB_ERR_BAD_ARGS;
    return Vesklib_remove_obj_ext(hdl, 0, 0, 0, grid_key(Vesklib_get_ig_id(name), MGTI_IG_TYPE_C));
}

extern "C" int Vesklib_C_ig_worker_init(VESKLIB_HANDLE hdl, uint32_t grid_id, VESKLIB_EVENT_CB event_cb,
                                        VESKLIB_INVOKE_CB invoke_cb, VESK_OBJKEY* key) {
    if (key == nullptr || event_cb == nullptr || invoke_cb == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    if (hdl == VESKLIB_NULL_HANDLE)
        return VESKLIB_ERR_BAD_HANDLE;
    int rc = Vesklib_init_ext(VESKLIB_INIT_LOCAL);
    if (rc != 1)
        return rc;
    *key = grid_key(grid_id, MGTI_IG_TYPE_C);
    rc = Vesklib_register_event_cb(event_cb);
    if (rc == 1)
        rc = Vesklib_register_invoke_cb(invoke_cb);
    if (rc != 1) {
        Sys_trace(0, "Tr [stl-igw 0] %d\n", rc);
        return rc;
    }
    return Vesklib_start_ig_event_handling(hdl, *key);
}

// ---------------------------------------------------------------------------------------------------------
// String keys
// ---------------------------------------------------------------------------------------------------------

extern "C" int Vesklib_make_string_key(const char* app_name, const char* obj_name, uint8_t* wide_out,
                                       VESK_OBJKEY* key) {
    if (app_name == nullptr || obj_name == nullptr || key == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    const size_t alen = strnlen(app_name, VESKLIB_DEF_MAX_APPNM_LEN);
    uint32_t app_id = 0;
    if (alen == 0 || alen >= VESKLIB_DEF_MAX_APPNM_LEN ||
        Vesklib_convert_appname_to_app_id(app_name, uint32_t(alen), &app_id) != 1)
        return -1;
    const ULONG n = strnlen(obj_name, kObjNameMax);
    std::vector<uint8_t> wide(2 * n + 1);
    uint8_t d[32];
    wide_digest(obj_name, n, wide.data(), d);
    if (wide_out != nullptr)
        std::memcpy(wide_out, wide.data(), 2 * n);
    VESK_OBJKEY k{};
    k.app_id = app_id;
    k.flags = kStringKeyFlags;
    std::memcpy(k.obj_id.u8_comp, d, 16);
    std::memcpy(k.ext_obj_id.u8_comp, d + 16, 16);
    *key = k;
    return 1;
}

// ---------------------------------------------------------------------------------------------------------
// Local reads
// ---------------------------------------------------------------------------------------------------------

extern "C" int Vesklib_read_local_keys(VESKLIB_HANDLE hdl, uint32_t app_id, VESK_OBJKEY** keys_out) {
    if (hdl == VESKLIB_NULL_HANDLE)
        return VESKLIB_ERR_BAD_HANDLE;
    if (keys_out == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    int rc = Vesklib_ensure_init();
    if (rc != 1)
        return rc;
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    if (pd == nullptr || !vesklib.is_remcli)
        return VESKLIB_ERR_OP_FAILED;
    *keys_out = nullptr;
    uint8_t* buf = nullptr;
    ULONG have = 0;
    auto fail = [&](int r) {
        Sys_free(buf);
        return r;
    };
    for (ULONG p : local_partitions(pd)) {
        uint32_t len = 0;
        rc = Vesklib_read_obj_ext_opt(hdl, 0, 0, &len, 0, nullptr, partition_key(app_id, p),
                                      VESKLIB_READ_LOCAL_KEYS, nullptr);
        if (rc != 1) {
            Sys_trace(0, "Tr [stl-rlk] 0] %d\n", rc);
            return fail(rc);
        }
        if (len == 0)
            continue;
        if (len % sizeof(VESK_OBJKEY) != 0) {
            Sys_trace(0, "Tr [stl-rlk] 1] %d\n", int(len));
            rc = Vesklib_flush_read_data(hdl);
            if (rc != 1)
                Sys_trace(0, "Tr [stl-rlk] 2] %d\n", rc);
            return fail(VESKLIB_ERR_OP_FAILED);
        }
        // Room for a null key behind the last one: it tells the caller where the keys end.
        auto* grown =
            static_cast<uint8_t*>(Sys_realloc(buf, have + len + sizeof(VESK_OBJKEY), kOriginLocalKeys));
        if (grown == nullptr) {
            Sys_trace(0, "Tr [stl-rlk] 3]\n");
            Vesklib_flush_read_data(hdl);
            return fail(VESKLIB_ERR_NO_MEMORY);
        }
        buf = grown;
        rc = Vesklib_get_read_data(hdl, buf + have, len);
        if (rc != 1) {
            Sys_trace(0, "Tr [stl-rlk] 4] %d\n", rc);
            return fail(rc);
        }
        have += len;
    }
    if (buf != nullptr) {
        std::memset(buf + have, 0, sizeof(VESK_OBJKEY));
        *keys_out = reinterpret_cast<VESK_OBJKEY*>(buf);
    }
    return 1;
}

extern "C" int Vesklib_read_local_dt_stats(VESKLIB_HANDLE hdl, uint32_t app_id, void* stats_out) {
    if (hdl == VESKLIB_NULL_HANDLE)
        return VESKLIB_ERR_BAD_HANDLE;
    if (stats_out == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    int rc = Vesklib_ensure_init();
    if (rc != 1)
        return rc;
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    if (pd == nullptr || !vesklib.is_lcl_remcli)
        return VESKLIB_ERR_OP_FAILED;
    ULONG start = vesklib.dt_stats_part.load();
    if (start >= PART_DEF_MAXPART)
        start = 0;
    std::vector<ULONG> local = local_partitions(pd);
    std::vector<bool> is_local(PART_DEF_MAXPART, false);
    for (ULONG p : local)
        is_local[p] = true;
    for (ULONG i = 0; i < PART_DEF_MAXPART; ++i) {
        const ULONG p = (start + i) % PART_DEF_MAXPART;
        if (!is_local[p])
            continue;
        uint32_t len = 0;
        rc = Vesklib_read_obj_ext_opt(hdl, 0, 0, &len, 0, nullptr, partition_key(app_id, p),
                                      VESKLIB_READ_DT_STATS, nullptr);
        if (rc == VESKLIB_ERR_OP_FAILED)
            continue; // this partition has none
        if (rc != 1)
            return rc;
        if (len != kDtStatsLen) {
            Sys_trace(0, "Tr [stl-rld 0] %u\n", len);
            if (len != 0)
                Vesklib_flush_read_data(hdl);
            return VESKLIB_ERR_OP_FAILED;
        }
        rc = Vesklib_get_read_data(hdl, stats_out, kDtStatsLen);
        if (rc == 1)
            vesklib.dt_stats_part.store(p);
        return rc;
    }
    return VESKLIB_ERR_OP_FAILED;
}

// ---------------------------------------------------------------------------------------------------------
// Notification settings
// ---------------------------------------------------------------------------------------------------------

extern "C" int Vesklib_get_notify_config(const char* cache_name, char* store_name_out) {
    if (cache_name == nullptr || store_name_out == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    (void)Vesklib_ensure_init(); // the entries come from the client parameters that start-up reads
    for (ULONG i = 0; i < vesklib.num_notify_acc; ++i) {
        const MGTI_STORE_ACC& a = vesklib.notify_acc[i];
        if (std::strncmp(Params_acc_cache_name(&a), cache_name, VESKLIB_DEF_MAX_APPNM_LEN) != 0)
            continue;
        std::memset(store_name_out, 0, MGTI_MAX_STORE_NAME_LEN + 1);
        std::memcpy(store_name_out, a.store_name, strnlen(a.store_name, MGTI_MAX_STORE_NAME_LEN));
        return a.override == 1 ? 1 : 0;
    }
    return -1;
}

extern "C" void Vesklib_free(void* block) {
    Sys_free(block);
}

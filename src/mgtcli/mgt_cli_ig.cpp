// mgt_cli invocation grids: the grids of the store, listed from the IG list object and the grid objects it
// names, through a service-client handle of their own. The list object and the grid objects are store
// contents any client may have written, so a list whose length and count disagree, or a grid object too
// short to hold a name, is an error here, never a consistency failure of the caller's process.
#include <cstdlib>
#include <cstring>
#include <string>

#include "mgtcli/mgt_cli_int.h"
#include "mgtcli/node_client.h"
#include "vesk/climgt.h"
#include "vesk/vesklib.h"

namespace {

constexpr uint32_t kIgListApp = 0x30000000u;
constexpr uint32_t kIgListMark = 0xBDBD2424u;
constexpr uint32_t kIgObjLen = 1416;
constexpr uint32_t kListHead = 8;

struct Unshared {
    ULONG h = VESKLIB_NULL_HANDLE;
    int rc = Climgt_svccli_hdl_acquire(false, &h);
    ~Unshared() {
        if (rc == 1)
            Climgt_svccli_hdl_release(false, h);
    }
};

// Reads an object whole into a malloc'd buffer. 1 with the buffer and its length (NULL for an empty
// object), or the read's code.
int read_all(ULONG h, const VESK_OBJKEY& key, uint8_t** out, uint32_t* len) {
    *out = nullptr;
    *len = 0;
    int rc = Vesklib_read_obj(h, 0, len, key);
    if (rc != 1 || *len == 0)
        return rc;
    *out = static_cast<uint8_t*>(std::malloc(*len));
    if (*out == nullptr) {
        Vesklib_flush_read_data(h);
        return VESKLIB_ERR_NO_MEMORY;
    }
    rc = Vesklib_get_read_data(h, *out, *len);
    if (rc != 1) {
        std::free(*out);
        *out = nullptr;
    }
    return rc;
}

// The grid's name: the first 256 bytes of its grid object. false when it cannot be read or is too short.
bool read_name(ULONG h, const VESK_OBJKEY& key, char* name) {
    uint32_t len = 0;
    if (Vesklib_read_obj(h, 0, &len, key) != 1)
        return false;
    if (len < kIgObjLen) {
        Sys_trace(0, "Tr [mgc-gig 2] %u\n", len);
        if (len > 0)
            Vesklib_flush_read_data(h);
        return false;
    }
    MGTI_IGOBJ obj;
    if (Vesklib_get_read_data(h, &obj, kIgObjLen) != 1)
        return false;
    if (len > kIgObjLen && Vesklib_flush_read_data(h) != 1)
        return false;
    std::memcpy(name, obj.name, CLIMGT_IG_NAME_LEN);
    return true;
}

} // namespace

extern "C" int Climgt_get_igs(VESK_KEY_LIST** keys_out, char** names_out) {
    if (keys_out == nullptr || names_out == nullptr)
        return -1;
    *keys_out = nullptr;
    *names_out = nullptr;
    Unshared u;
    if (u.rc != 1) {
        Sys_trace(0, "Tr [mgc-gig 0] %d\n", u.rc);
        return -1;
    }
    VESK_OBJKEY lk{};
    lk.app_id = kIgListApp;
    lk.obj_id.u32_comp[0] = kIgListMark;
    uint8_t* buf = nullptr;
    uint32_t len = 0;
    int rc = read_all(u.h, lk, &buf, &len);
    if (rc == VESKLIB_ERR_OBJ_NOT_FOUND)
        return 1;
    if (rc != 1 || buf == nullptr) {
        Sys_trace(0, "Tr [mgc-gig 1] %d\n", rc);
        return -1;
    }
    auto* list = reinterpret_cast<VESK_KEY_LIST*>(buf);
    if (len < kListHead + sizeof(VESK_OBJKEY) || (len - kListHead) % sizeof(VESK_OBJKEY) != 0 ||
        list->count == 0 || list->count > (len - kListHead) / sizeof(VESK_OBJKEY)) {
        Sys_trace(0, "Tr [mgc-gig 3] %u %u\n", len, len >= kListHead ? list->count : 0u);
        std::free(buf);
        return -1;
    }
    const uint32_t n = list->count < CLIMGT_MAX_IG_NAMES ? list->count : CLIMGT_MAX_IG_NAMES;
    char* names = static_cast<char*>(std::calloc(n, CLIMGT_IG_NAME_LEN));
    if (names == nullptr) {
        std::free(buf);
        return -1;
    }
    for (uint32_t i = 0; i < n; ++i)
        if (!read_name(u.h, list->keys[i], names + size_t(i) * CLIMGT_IG_NAME_LEN)) {
            std::free(names);
            std::free(buf);
            return -1;
        }
    *keys_out = list;
    *names_out = names;
    return 1;
}

extern "C" int Climgt_start_node_ig(const char* model, const char* path, const char* worker_args,
                                    uint32_t* grid_id) {
    if (model == nullptr || path == nullptr || worker_args == nullptr)
        return -1;
    Unshared u;
    if (u.rc != 1) {
        Sys_trace(0, "Tr [mgc-sni 0] %d\n", u.rc);
        return CLIMGT_ERR_REMOTE_UNREACHABLE;
    }
    // Model and grid objects of Node.js grids are taken by the daemons only with the management ticket:
    // every host's workers run the model's code.
    if (!Climgt_svccli_mgt_access())
        Sys_trace(0, "Tr [mgc-sni 2]\n");
    uint32_t id = 0;
    const int rc = Ncli_start_ig(u.h, model, path, worker_args, &id);
    if (rc == 1) {
        if (grid_id != nullptr)
            *grid_id = id;
        return 1;
    }
    Sys_trace(0, "Tr [mgc-sni 1] %d\n", rc);
    switch (rc) {
    case -1:
        return CLIMGT_ERR_BAD_ARGS;
    case -2:
        return CLIMGT_ERR_NOT_FOUND;
    case -3:
        return CLIMGT_ERR_NO_MEMORY;
    case -4:
        return CLIMGT_ERR_BAD_MODEL_FILE;
    case -5:
        return CLIMGT_ERR_REMOTE_UNREACHABLE;
    case -6:
        return CLIMGT_ERR_IG_EXISTS;
    default:
        Sys_trace(0, "Tr [mgc-sni 1] %d\n", rc);
        return CLIMGT_ERR_NOT_COMPLETED;
    }
}

extern "C" int Climgt_post_DT_msg(const char* model, const char* instance, const void* msg, uint32_t len) {
    if (len == 0 || model == nullptr || instance == nullptr || msg == nullptr)
        return -1;
    if (strnlen(model, NCLI_NAME_MAX + 1) > NCLI_NAME_MAX)
        return CLIMGT_ERR_BAD_ARGS;
    const std::string grid = Ncli_grid_name(model);
    Unshared u;
    if (u.rc != 1) {
        Sys_trace(0, "Tr [mgc-pdt 0] %d\n", u.rc);
        return CLIMGT_ERR_REMOTE_UNREACHABLE;
    }
    const uint32_t grid_id = Vesklib_get_ig_id(grid.c_str());
    const int rc = Ncli_post_msg(u.h, grid_id, 0, model, instance, nullptr, msg, len);
    if (rc == 1)
        return 1;
    Sys_trace(0, "Tr [mgc-pdt 1] %d\n", rc);
    switch (rc) {
    case -1:
        return CLIMGT_ERR_BAD_ARGS;
    case -2:
        return CLIMGT_ERR_NO_MEMORY;
    case -3:
        return CLIMGT_ERR_REMOTE_UNREACHABLE;
    case -4:
        return CLIMGT_ERR_DT_NOT_DELIVERED;
    default:
        Sys_trace(0, "Tr [mgc-pdt 2] %d\n", rc);
        return CLIMGT_ERR_NOT_COMPLETED;
    }
}

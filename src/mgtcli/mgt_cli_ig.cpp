// mgt_cli invocation grids: the grids of the store, listed from the IG list object and the grid objects it
// names, through a service-client handle of their own. The list object and the grid objects are store
// contents any client may have written, so a list whose length and count disagree, or a grid object too
// short to hold a name, is an error here, never a consistency failure of the caller's process.
#include <cstdlib>
#include <cstring>

#include "mgtcli/mgt_cli_int.h"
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

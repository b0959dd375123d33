// climgt_ds: what lives in the store rather than in a host's configuration, reached through the service
// client library: the namespaces with their object counts, the cached data sets, an object's key string and
// the removal of an object. The namespace calls use the shared service-client handle; the others a handle
// of their own. Buffers handed to the caller are the caller's to free with free().
#include <cstdlib>
#include <cstring>

#include "mgtcli/mgt_cli_int.h"

namespace {

constexpr uint32_t kDatasetApp = 0x0DD15AB5u;
constexpr uint32_t kQueryLen = 144;
constexpr uint8_t kKeyFlagHasKeystring = 0x10;

// The query for the cached data sets: every object of the data-set application whose index 0 holds the
// application id.
void dataset_query(unsigned char* q) {
    std::memset(q, 0, kQueryLen);
    auto put32 = [q](size_t off, uint32_t v) { std::memcpy(q + off, &v, 4); };
    put32(0, 1); // query
    put32(4, kDatasetApp);
    put32(8, 1);  // one index spec
    put32(12, 1); // match all
    put32(36, kDatasetApp);
    const uint16_t index = 0, valid = 1;
    std::memcpy(q + 104, &index, 2);
    std::memcpy(q + 106, &valid, 2);
    const uint64_t value = kDatasetApp;
    std::memcpy(q + 112, &value, 8);
}

// The namespace list's result code: 1 (and 2 for the extended list) pass; the rest map to the library's.
int map_list_result(int rc, bool ext) {
    if (rc == 1 || (ext && rc == 2))
        return rc;
    if (rc == VESKLIB_ERR_BAD_ARGS)
        return CLIMGT_ERR_BAD_ARGS;
    if (rc == VESKLIB_ERR_NO_MEMORY) {
        climgt.last_errval = 59;
        return CLIMGT_ERR_NOT_COMPLETED;
    }
    SYS_ASSERT(rc != -101);
    climgt.last_errval = Climgt_svccli_get_val_from_err(rc);
    return CLIMGT_ERR_NOT_COMPLETED;
}

int read_list(uint32_t* count_out, bool ext) {
    climgt.last_errval = 0;
    if (count_out == nullptr)
        return CLIMGT_ERR_BAD_ARGS;
    ULONG hdl = VESKLIB_NULL_HANDLE;
    int rc = Climgt_svccli_hdl_acquire(true, &hdl);
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-ral 0] %d\n", rc);
        return rc;
    }
    int result = map_list_result(
        ext ? Vesklib_read_appname_list_ext(hdl, count_out) : Vesklib_read_appname_list(hdl, count_out), ext);
    rc = Climgt_svccli_hdl_release(true, hdl);
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-ral 1] %d\n", rc);
        SYS_ASSERT(rc != CLIMGT_ERR_CANT_START && rc != CLIMGT_ERR_BAD_HANDLE);
        if (result == 1 || result == 2)
            result = rc;
    }
    return result;
}

int map_copy_result(int rc) {
    if (rc == 1)
        return 1;
    if (rc == VESKLIB_ERR_BAD_ARGS)
        return CLIMGT_ERR_BAD_ARGS;
    climgt.last_errval = Climgt_svccli_get_val_from_err(rc);
    return CLIMGT_ERR_NOT_COMPLETED;
}

// An unshared handle for one call, released on every return.
struct Unshared {
    ULONG hdl = VESKLIB_NULL_HANDLE;
    int acquire() { return Climgt_svccli_hdl_acquire(false, &hdl); }
    ~Unshared() {
        if (hdl != VESKLIB_NULL_HANDLE)
            Climgt_svccli_hdl_release(false, hdl);
    }
};

} // namespace

extern "C" {

int Climgt_read_appname_list(uint32_t* count_out) {
    return read_list(count_out, false);
}

int Climgt_read_appname_list_ext(uint32_t* count_out) {
    return read_list(count_out, true);
}

int Climgt_get_appname_data(VESK_APPNAME_ENTRY* buffer, uint32_t count) {
    climgt.last_errval = 0;
    return map_copy_result(Vesklib_get_appname_data(buffer, count));
}

int Climgt_get_appname_data_ext(VESK_APPNAME_ENTRY_EXT* buffer, uint32_t count) {
    climgt.last_errval = 0;
    return map_copy_result(Vesklib_get_appname_data_ext(buffer, count));
}

int Climgt_get_hdsk(VESK_KEY_LIST** list_out) {
    SYS_ASSERT(list_out != nullptr);
    *list_out = nullptr;
    Unshared u;
    int rc = u.acquire();
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-ghsd 0] %d\n", rc);
        return CLIMGT_ERR_FAILED;
    }
    alignas(8) unsigned char q[kQueryLen];
    dataset_query(q);
    uint32_t len = 0;
    rc = Vesklib_invoke(u.hdl, 0, reinterpret_cast<VESK_INDEX_HDR*>(q), kQueryLen, &len);
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-ghsd 1] %d\n", rc);
        return rc;
    }
    if (len == 0)
        return 1;
    auto* buf = static_cast<VESK_KEY_LIST*>(std::malloc(len));
    if (buf == nullptr) {
        Sys_trace(0, "Tr [mgc-ghsd 2] %d\n", 1);
        Vesklib_flush_read_data(u.hdl);
        return CLIMGT_ERR_FAILED;
    }
    rc = Vesklib_get_read_data(u.hdl, buf, len);
    SYS_ASSERT(rc == 1);
    // A list shorter than its count says is the server's fault: the count is cut to what arrived.
    if (len < 8)
        buf->count = 0;
    else if (buf->count > (len - 8) / sizeof(VESK_OBJKEY))
        buf->count = (len - 8) / uint32_t(sizeof(VESK_OBJKEY));
    *list_out = buf;
    return 1;
}

int Climgt_get_keystring(char** keystring_out, VESK_OBJKEY key) {
    SYS_ASSERT(keystring_out != nullptr);
    Unshared u;
    int rc = u.acquire();
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-gks 0] %d\n", rc);
        return CLIMGT_ERR_FAILED;
    }
    key.flags |= kKeyFlagHasKeystring;
    uint32_t len = 0;
    rc = Vesklib_read_keystring(u.hdl, 0, &len, key);
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-gks 1] %d\n", rc);
        return rc;
    }
    if (len == 0) {
        *keystring_out = nullptr;
        return 1;
    }
    // The key string has two bytes per character: the result keeps the low byte of each.
    auto* raw = static_cast<unsigned char*>(std::malloc(size_t(len) + 1));
    auto* out = static_cast<char*>(std::calloc(len, 1));
    SYS_ASSERT(raw != nullptr && out != nullptr);
    rc = Vesklib_get_read_data(u.hdl, raw, len);
    SYS_ASSERT(rc == 1);
    for (uint32_t i = 0; i < len / 2; ++i)
        out[i] = char(raw[2 * i]);
    std::free(raw);
    *keystring_out = out;
    return 1;
}

int Climgt_remove_key(VESK_OBJKEY key) {
    Unshared u;
    int rc = u.acquire();
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-rky 0] %d\n", rc);
        return CLIMGT_ERR_FAILED;
    }
    rc = Vesklib_remove_obj(u.hdl, 0, key);
    if (rc != 1)
        Sys_trace(0, "Tr [mgc-rky 1] %d\n", rc);
    return rc;
}

} // extern "C"

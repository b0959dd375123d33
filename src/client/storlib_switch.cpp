// storlib queries and switches: management access for every request of the process, the servers of the
// partitions, the remote client's gateway-list version and connections per gateway, and the completion
// callback of the asynchronous operations.
#include <cstdlib>
#include <cstring>

#include "client/storlib_gwy.h"
#include "client/storlib_int.h"

namespace {

// The access code that switches management access on. It was a constant of the library; it is a setting
// now, with the same value by default.
constexpr char kDefaultAccessCode[] = "q7wm5rtz0vbxh1ce";
constexpr ULONG kAccessCodeLen = 16;
constexpr const char* kAccessCodeVar = "VESK_ACCESS_CODE";

struct AccessCode {
    char code[kAccessCodeLen];
    bool usable;
};

// Read once: a setting that is not 16 bytes long switches the access off rather than falling back to the
// default.
const AccessCode& access_code() {
    static const AccessCode ac = [] {
        AccessCode a{};
        const char* set = std::getenv(kAccessCodeVar);
        const char* code = set != nullptr ? set : kDefaultAccessCode;
        a.usable = std::strlen(code) == kAccessCodeLen;
        if (a.usable)
            std::memcpy(a.code, code, kAccessCodeLen);
        return a;
    }();
    return ac;
}

} // namespace

extern "C" int Vesklib_set_logstr(const void* code, uint32_t len) {
    const AccessCode& ac = access_code();
    if (code == nullptr || len != kAccessCodeLen || !ac.usable ||
        std::memcmp(code, ac.code, kAccessCodeLen) != 0)
        return VESKLIB_ERR_BAD_ARGS;
    vesklib.use_mgt_tkt = true;
    return 1;
}

extern "C" void Vesklib_clear_logstr(void) {
    vesklib.use_mgt_tkt = false;
}

extern "C" int Vesklib_get_regionmap(uint32_t* map) {
    return Vesklib_get_partmap(map);
}

extern "C" uint32_t Vesklib_get_max_svr_conn(void) {
    return vesklib.max_gwyhdl;
}

extern "C" int Vesklib_register_async_cb(VESKLIB_ASYNC_CB callback) {
    if (callback == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    vesklib.async_cb = callback;
    return 1;
}

namespace {

// Fills the gaps of a partition-to-host map with the host before them. Whether any entry was known.
bool fill_gaps(uint32_t* map) {
    uint32_t last = 0;
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
        if (map[p] != 0)
            last = map[p];
        else
            map[p] = last;
    }
    return last != 0;
}

// Fetches the gateway list over a temporary handle. 1, or -107.
int refresh_gateways() {
    VESKLIB_HANDLE h = Vesklib_open_int();
    VESKLIB_HDLREC* ph = h == VESKLIB_NULL_HANDLE ? nullptr : Vesklib_hdl_lookup(h);
    SYS_ASSERT(ph != nullptr);
    Lock_enter(&ph->lock, -1);
    ph->has_key = false;
    int rc = Vesklib_storhdl_comm_open_int(ph, false);
    if (rc == 1) {
        rc = Vesklib_storhdl_get_gateways_int(ph);
        Vesklib_storhdl_comm_close_int(ph, false);
    }
    Lock_exit(&ph->lock);
    Vesklib_close_int(h);
    return rc == 1 ? 1 : VESKLIB_ERR_CANT_ACCESS;
}

} // namespace

extern "C" int Vesklib_get_ip_list(uint32_t* map) {
    if (map == nullptr)
        return VESKLIB_ERR_BAD_ARGS;
    int rc = Vesklib_ensure_init();
    if (rc != 1)
        return rc;
    if (!vesklib.is_remcli)
        return VESKLIB_ERR_OP_FAILED;
    rc = Vesklib_get_partmap(map);
    if (rc != 1)
        return rc;
    VESKLIB_REMDSC* pd = vesklib_rc_remdsc;
    SYS_ASSERT(pd != nullptr && pd->code == VESKLIB_REMDSC_CODE && pd->in_use);
    if (fill_gaps(map))
        return 1;
    // No server is known for any partition: ask a gateway for the list, then look again.
    if (refresh_gateways() != 1)
        return VESKLIB_ERR_CANT_ACCESS;
    rc = Vesklib_get_partmap(map); // 127.0.0.1 everywhere when the library fell back to local mode
    if (rc != 1)
        return rc;
    for (ULONG p = 0; p < PART_DEF_MAXPART; ++p)
        if (map[p] == 0)
            return VESKLIB_ERR_CANT_ACCESS;
    return 1;
}

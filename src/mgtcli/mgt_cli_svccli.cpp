// mgt_cli service-client pool: the management operations that work on objects rather than over the
// management protocol (backup and restore, logins, application names, data sets, keys, grids) use handles of
// the service client library to the same store. One shared handle serves the short operations, serialised by
// its lock; the others open a handle of their own. Also the mapping of the service client library's codes
// (and of the invocation-worker, backup/restore and authorization codes that come through it) to the
// management error values that callers print.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "mgtcli/mgt_cli_int.h"
#include "vesk/vesklib.h"

namespace {

struct Svccli_pool {
    bool started = false;         // the pool's lock exists
    bool vesklib_started = false; // the service client library was started by the pool
    THREADLOCK lock;              // held by the owner of the shared handle
    ULONG shared_hdl = VESKLIB_NULL_HANDLE;
    int last_err = 0; // the last code given to the mapping
};
Svccli_pool pool;

// Handle identities: 16 bytes, the text and zeros.
const uint8_t kSharedGuid[16] = {'m', 'g', 't', 'c', 'l', 'i', ' ', 's', 'h', 'a', 'r', 'e', 'd', 0, 0, 0};
const uint8_t kUnsharedGuid[16] = {'m', 'g', 't', 'c', 'l', 'i', ' ', 'u',
                                   'n', 's', 'h', 'a', 'r', 'e', 'd', 0};

// The pool's start parameters of the service client library: one local and one remote retry, 500 ms
// maximum access time, four server connections.
constexpr uint32_t kLocalRetries = 1;
constexpr uint32_t kRemoteRetries = 1;
constexpr uint32_t kAccessTimeMs = 500;
constexpr uint32_t kServerConns = 4;

// Code ranges and single codes that map to one error value.
struct ErrMapping {
    int lo;
    int hi;
    ULONG errval;
};
const ErrMapping kErrMap[] = {
    {-101, -101, 50},   {-106, -106, 51},   {-1431, -1431, 52}, {-1432, -1432, 53}, {-105, -105, 54},
    {-1435, -1435, 55}, {-1436, -1436, 56}, {-102, -102, 57},   {-103, -103, 57},   {-104, -104, 57},
    {-107, -107, 57},   {-1304, -1304, 57}, {-1407, -1407, 57}, {-1503, -1503, 57}, {-114, -114, 58},
    {-1302, -1302, 58}, {-1501, -1501, 58}, {-1428, -1428, 59}, {-112, -108, 61},   {-115, -115, 61},
    {-124, -120, 61},   {-1301, -1301, 61}, {-1401, -1401, 61}, {-1402, -1402, 61}, {-1404, -1404, 61},
    {-1409, -1409, 61}, {-1412, -1412, 61}, {-1413, -1413, 61}, {-1429, -1429, 61}, {-1507, -1507, 61},
    {-1509, -1509, 61}, {-1510, -1510, 61}, {-1511, -1511, 61}, {-118, -118, 62},   {-119, -119, 63},
    {-117, -117, 64},   {-1424, -1424, 64}, {-1430, -1430, 64}, {-1502, -1502, 64}, {-1508, -1508, 64},
    {-1425, -1425, 65}, {-1426, -1426, 66}, {-1403, -1403, 67}, {-1406, -1406, 68}, {-1410, -1410, 68},
    {-1405, -1405, 69}, {-1408, -1408, 70}, {-1420, -1414, 71}, {-1422, -1422, 71}, {-1423, -1423, 71},
    {-1421, -1421, 72}, {-1433, -1433, 73}, {-1434, -1434, 74}, {-1437, -1437, 75}, {-1506, -1506, 89},
    {-1504, -1504, 90}, {-1505, -1505, 91},
};
constexpr ULONG kErrvalInternal = 61;

} // namespace

ULONG Climgt_svccli_get_val_from_err(int code) {
    pool.last_err = code;
    if (code == 1)
        return 1;
    auto it = std::find_if(std::begin(kErrMap), std::end(kErrMap),
                           [code](const ErrMapping& m) { return code >= m.lo && code <= m.hi; });
    if (it != std::end(kErrMap))
        return it->errval;
    Sys_trace(0, "Tr [mgc-gvfse 0] %d\n", code);
    return kErrvalInternal;
}

int Climgt_svccli_take_last_err() {
    const int code = pool.last_err;
    pool.last_err = 0;
    return code;
}

bool Climgt_svccli_pool_started() {
    return pool.started;
}

int Climgt_svccli_init() {
    int rc = Climgt_init_ex(1);
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-si 0] %d\n", rc);
        return CLIMGT_ERR_CANT_START;
    }
    Enter_cs();
    if (!pool.started) {
        Lock_init(&pool.lock);
        pool.shared_hdl = VESKLIB_NULL_HANDLE;
        pool.last_err = 0;
        pool.started = true;
    }
    rc = 1;
    if (!pool.vesklib_started) {
        Vesklib_override_init_params(kLocalRetries, kRemoteRetries, kAccessTimeMs, kServerConns);
        rc = Vesklib_init();
        if (rc == 1) {
            // Results and data-set keys of the store carry the extended object id: without large keys the
            // client library would drop it and name another object.
            Vesklib_use_large_keys();
            pool.vesklib_started = true;
        }
    }
    Exit_cs();
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-si 1] %d\n", rc);
        return CLIMGT_ERR_CANT_START;
    }
    return 1;
}

int Climgt_svccli_hdl_acquire(bool shared, ULONG* phdl) {
    // Handles of the store that was active before a change would reach the wrong store.
    if (climgt.store_changed) {
        climgt.last_errval = MGTI_ERR_VAL_STORE_CHANGED;
        return CLIMGT_ERR_NOT_COMPLETED;
    }
    int rc = Climgt_svccli_init();
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-sha 0] %d\n", rc);
        return rc;
    }
    if (!shared) {
        ULONG h = Vesklib_open_ext(kUnsharedGuid);
        if (h == VESKLIB_NULL_HANDLE) {
            Sys_trace(0, "Tr [mgc-sha 1]\n");
            return CLIMGT_ERR_CANT_CONNECT;
        }
        *phdl = h;
        return 1;
    }
    Lock_enter(&pool.lock, -1);
    if (pool.shared_hdl == VESKLIB_NULL_HANDLE) {
        ULONG h = Vesklib_open_ext(kSharedGuid);
        if (h == VESKLIB_NULL_HANDLE) {
            Sys_trace(0, "Tr [mgc-sha 1]\n");
            Lock_exit(&pool.lock);
            return CLIMGT_ERR_CANT_CONNECT;
        }
        pool.shared_hdl = h;
    }
    SYS_ASSERT(Vesklib_handle_ready(pool.shared_hdl) == 1);
    *phdl = pool.shared_hdl;
    return 1;
}

int Climgt_svccli_hdl_release(bool shared, ULONG hdl) {
    SYS_ASSERT(hdl != VESKLIB_NULL_HANDLE);
    int rc = Climgt_svccli_init();
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-shr 0] %d\n", rc);
        return rc;
    }
    rc = Vesklib_handle_ready(hdl);
    if (rc != 1) {
        Sys_trace(0, "Tr [mgc-shr 1] %d\n", rc);
        if (shared)
            Lock_exit(&pool.lock);
        return CLIMGT_ERR_BAD_HANDLE;
    }
    if (shared)
        Lock_exit(&pool.lock);
    else
        Vesklib_close(hdl);
    return 1;
}

void Climgt_svccli_close_shared() {
    Lock_enter(&pool.lock, -1);
    if (pool.shared_hdl != VESKLIB_NULL_HANDLE) {
        SYS_ASSERT(Vesklib_handle_ready(pool.shared_hdl) == 1);
        int rc = Vesklib_close(pool.shared_hdl);
        if (rc != 1)
            Sys_trace(0, "Tr [mgc-sc 2] %d\n", rc);
        pool.shared_hdl = VESKLIB_NULL_HANDLE;
    }
    Vesklib_clear_logstr();
    Lock_exit(&pool.lock);
}

void Climgt_svccli_cleanup() {
    if (!pool.started)
        return;
    if (Climgt_svccli_init() == 1)
        Climgt_svccli_close_shared();
}

// br_obj: the store objects of backup and restore under application 0x30000002: create (never overwrite),
// read whole with an optional lock (retried while another holder has it), update and unlock, delete and
// touch; and the global lock object, whose existence is the store-wide token of a running operation and
// whose data carries its statistics, status and parameters. The global lock object can be written by any
// client of the store, so what is read back is checked, never trusted to be well formed.
#include <chrono>
#include <cstring>
#include <thread>

#include "pmi/br_int.h"

std::atomic<uint32_t> br_timeout_s{3600};
std::atomic<uint32_t> br_ra_appid{0};

namespace {
constexpr int kLockRetryMs = 10;
constexpr int kGlobalReadAttempts = 10;
constexpr int kGlobalTimeoutWaitMs = 2000;
} // namespace

uint32_t Br_ra_appid_of_name() {
    static const char kName[] = "__VESK_appname_resp_adjunct";
    uint32_t id = 0;
    Vesklib_convert_appname_to_app_id(kName, sizeof kName - 1, &id);
    return id | 0xD0000000u;
}

bool Br_cant_reach(int rc) {
    return rc == VESKLIB_ERR_CANT_CONNECT || rc == VESKLIB_ERR_CANT_ACCESS || rc == VESKLIB_ERR_TIMEOUT;
}

VESK_OBJKEY Br_global_lock_key() {
    VESK_OBJKEY k{};
    k.app_id = BR_APPID_SYSTEM_BACKREST;
    k.flags = VESK_OBJKEY_FLAG_EXT_ID;
    return k;
}

int Br_create_obj(VESKLIB_HANDLE h, const VESK_OBJKEY& key, bool log_exist, const void* pdata, uint32_t len,
                  uint32_t timeout_s, bool abs_on_read) {
    SYS_ASSERT(h != VESKLIB_NULL_HANDLE);
    SYS_ASSERT((pdata == nullptr) == (len == 0));
    SYS_ASSERT(timeout_s <= VESKLIB_MAX_TIMEOUT_SECONDS);
    VESKLIB_OBJ_PARAMS p{};
    p.timeout = timeout_s == 0 ? 0 : VESKLIB_TIMEOUT_SECONDS(timeout_s);
    p.absolute_timeout = abs_on_read ? 2 : 0;
    int rc = Vesklib_store_obj_ext(h, 0, pdata, len, &p, key);
    if (rc != 1 && (rc != VESKLIB_ERR_OBJ_EXISTS || log_exist))
        Sys_trace(0, "Tr [br-co 0] %d\n", rc);
    SYS_ASSERT(rc != VESKLIB_ERR_BAD_KEY && rc != VESKLIB_ERR_BAD_ARGS);
    return rc;
}

int Br_read_get_lock_obj(VESKLIB_HANDLE h, const VESK_OBJKEY& key, bool log_not_exist, bool log_cant_access,
                         uint32_t* ptkt, std::vector<uint8_t>* pout) {
    SYS_ASSERT(h != VESKLIB_NULL_HANDLE);
    pout->clear();
    uint32_t len = 0;
    int rc;
    for (uint32_t round = 0;; ++round) {
        SYS_ASSERT(round <= BR_MAX_ROUNDS);
        rc = ptkt != nullptr ? Vesklib_read_and_lock_obj(h, 0, 0, &len, key)
                             : Vesklib_read_obj(h, 0, &len, key);
        if (rc != VESKLIB_ERR_OBJ_LOCKED || ptkt == nullptr)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMs));
    }
    if (rc < 1) {
        const bool quiet =
            (rc == VESKLIB_ERR_OBJ_NOT_FOUND && !log_not_exist) || (Br_cant_reach(rc) && !log_cant_access);
        if (!quiet)
            Sys_trace(0, ptkt != nullptr ? "Tr [br-rglo 1] %d\n" : "Tr [br-rglo 0] %d\n", rc);
        return rc;
    }
    const uint32_t tkt = ptkt != nullptr ? uint32_t(rc) : 0;
    if (ptkt != nullptr)
        *ptkt = tkt;
    if (len == 0)
        return 1;
    try {
        pout->resize(len);
    } catch (...) {
        Sys_trace(0, "Tr [br-rglo 2]\n");
        Vesklib_flush_read_data(h);
        if (ptkt != nullptr)
            Vesklib_unlock_obj(h, tkt, 0, key);
        return BR_ERR_LOW_MEMORY;
    }
    rc = Vesklib_get_read_data(h, pout->data(), len);
    if (rc != 1) {
        Sys_trace(0, "Tr [br-rglo 3] %d\n", rc);
        pout->clear();
        if (ptkt != nullptr)
            Vesklib_unlock_obj(h, tkt, 0, key);
        return rc;
    }
    return 1;
}

int Br_update_unlock_obj(VESKLIB_HANDLE h, const VESK_OBJKEY& key, uint32_t tkt, const void* pdata,
                         uint32_t len) {
    SYS_ASSERT(h != VESKLIB_NULL_HANDLE);
    SYS_ASSERT((pdata == nullptr) == (len == 0));
    int rc = Vesklib_update_locked_obj(h, tkt, 1, 0, pdata, len, key);
    if (rc != 1) {
        Sys_trace(0, "Tr [br-uuo 0] %d\n", rc);
        Vesklib_unlock_obj(h, tkt, 0, key);
    }
    return rc;
}

int Br_delete_obj(VESKLIB_HANDLE h, const VESK_OBJKEY& key, bool log_not_exist) {
    SYS_ASSERT(h != VESKLIB_NULL_HANDLE);
    int rc = Vesklib_remove_obj(h, 0, key);
    if (rc != 1 && (rc != VESKLIB_ERR_OBJ_NOT_FOUND || log_not_exist))
        Sys_trace(0, "Tr [br-do 0] %d\n", rc);
    return rc;
}

int Br_touch_obj(VESKLIB_HANDLE h, const VESK_OBJKEY& key) {
    std::vector<uint8_t> buf;
    int rc = Br_read_get_lock_obj(h, key, true, true, nullptr, &buf);
    if (rc != 1)
        Sys_trace(0, "Tr [br-to 0] %d\n", rc);
    return rc;
}

// ---- The global lock object ----------------------------------------------------------------------------

int Br_create_global_lock_obj(VESKLIB_HANDLE h, const BR_PARAMS* pparams) {
    BR_GLOBAL_LOCK_OBJ g{};
    g.params = *pparams;
    int rc = Br_create_obj(h, Br_global_lock_key(), false, &g, sizeof g, br_timeout_s.load(), true);
    if (rc == VESKLIB_ERR_OBJ_EXISTS)
        return BR_ERR_IN_PROGRESS;
    if (rc != 1)
        Sys_trace(0, "Tr [br-cglo 0] %d\n", rc);
    return rc;
}

int Br_read_get_lock_global_lock_obj(VESKLIB_HANDLE h, bool log_not_exist, bool log_cant_access,
                                     uint32_t* ptkt, BR_GLOBAL_LOCK_OBJ* out) {
    const VESK_OBJKEY key = Br_global_lock_key();
    std::vector<uint8_t> buf;
    int rc = 0;
    for (int attempt = 1; attempt <= kGlobalReadAttempts; ++attempt) {
        rc = Br_read_get_lock_obj(h, key, log_not_exist, log_cant_access, ptkt, &buf);
        if (rc != VESKLIB_ERR_TIMEOUT || attempt == kGlobalReadAttempts)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kGlobalTimeoutWaitMs));
    }
    if (rc == 1) {
        if (buf.size() != BR_GLOBAL_LOCK_LEN) {
            // Any client can write this object: one of another length is not an operation's record.
            Sys_trace(0, "Tr [br-rglglo 1] %u\n", unsigned(buf.size()));
            if (ptkt != nullptr)
                Vesklib_unlock_obj(h, *ptkt, 0, key);
            return BR_ERR_PARAMS_MISMATCH;
        }
        std::memcpy(out, buf.data(), sizeof *out);
        return 1;
    }
    const bool quiet =
        (rc == VESKLIB_ERR_OBJ_NOT_FOUND && !log_not_exist) || (Br_cant_reach(rc) && !log_cant_access);
    if (!quiet)
        Sys_trace(0, "Tr [br-rglglo 0] %d\n", rc);
    return rc == VESKLIB_ERR_OBJ_NOT_FOUND ? BR_ERR_NOT_IN_PROGRESS : rc;
}

int Br_update_unlock_global_lock_obj(VESKLIB_HANDLE h, uint32_t tkt, const BR_GLOBAL_LOCK_OBJ* pobj) {
    int rc = Br_update_unlock_obj(h, Br_global_lock_key(), tkt, pobj, sizeof *pobj);
    if (rc != 1)
        Sys_trace(0, "Tr [br-uuglo 0] %d\n", rc);
    return rc;
}

int Br_delete_global_lock_obj(VESKLIB_HANDLE h) {
    int rc = Br_delete_obj(h, Br_global_lock_key(), true);
    if (rc == VESKLIB_ERR_OBJ_NOT_FOUND)
        return BR_ERR_NOT_IN_PROGRESS;
    if (rc != 1)
        Sys_trace(0, "Tr [br-dglo 0] %d\n", rc);
    return rc;
}

// filt_keys: the key rules of client requests (see filt_keys.h).
#include "service/filt_keys.h"

#include "client/storlib_appid.h"
#include "store/stor_hdr.h"

namespace {

// The key spaces a client never writes.
constexpr uint32_t kStoreSpaces[] = {
    STOR_APPID_SPACE_DEPEND,    // a parent's dependency record
    STOR_APPID_SPACE_KSTR,      // key-string objects, and the read of a key's string
    STOR_APPID_SPACE_BACKSTORE, // backing-store companions
    STOR_APPID_SPACE_ERASEBEH,  // erase-behind objects
    STOR_APPID_SPACE_PROPS,     // the read of an object's properties
    STOR_APPID_SPACE_RDTCH,     // read-through touch companions
    STOR_APPID_SPACE_PARENTS,   // extra-parents objects
};

// System objects the store keeps itself: a partition's event ring, and region events, which are recorded
// in the ring and never stored.
constexpr uint32_t kStoreObjects[] = {STOR_APPID_EVBUF, STOR_APPID_REGION_EVENT};

} // namespace

bool Filt_key_writable(const VESK_OBJKEY& key) {
    const uint32_t space = key.app_id & MGTI_APPID_SPACE_MASK;
    for (uint32_t s : kStoreSpaces)
        if (s == space)
            return false;
    for (uint32_t app : kStoreObjects)
        if (app == key.app_id)
            return false;
    return true;
}

bool Filt_key_backing_store_ok(const VESK_OBJKEY& key) {
    return key.app_id <= MGTI_MAX_APP_ID;
}

bool Filt_parent_ok(const VESK_OBJKEY& key, bool ignore_key_appid) {
    if (VESK_OBJKEY_IS_NULL(key))
        return true;
    return key.app_id <= MGTI_MAX_APP_ID &&
           Vesklib_key_partno(&key, ignore_key_appid) != VESKLIB_PARTNO_INVALID;
}

bool Filt_parent_list_ok(const VESK_OBJKEY* keys, uint32_t count, bool ignore_key_appid) {
    for (uint32_t i = 0; i < count; ++i)
        if (!Filt_parent_ok(keys[i], ignore_key_appid))
            return false;
    return true;
}

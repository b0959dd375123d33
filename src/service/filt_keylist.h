// Key list objects the daemons keep in the store (the IG list, the svrpmi key list): a 4-byte code, a 4-byte
// count and that many 40-byte keys. They are written through the client library, so their bytes are outside
// input, checked here before any key is taken.
#ifndef VESK_SERVICE_FILT_KEYLIST_H
#define VESK_SERVICE_FILT_KEYLIST_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vesk/vesklib.h"

enum class Filt_keylist_check { ok, bad_length, bad_code, null_key, too_many };

// Checks a list of the given code holding at most max_keys keys and collects its keys. A valid list is at
// least 48 bytes, 8 plus a multiple of 40, with a count that fits and no null key.
inline Filt_keylist_check Filt_keylist_parse(const void* data, size_t len, uint32_t code, uint32_t max_keys,
                                             std::vector<VESK_OBJKEY>* keys) {
    constexpr size_t kHead = 8, kKeyLen = sizeof(VESK_OBJKEY);
    keys->clear();
    if (data == nullptr || len < kHead + kKeyLen || (len - kHead) % kKeyLen != 0)
        return Filt_keylist_check::bad_length;
    uint32_t head[2];
    std::memcpy(head, data, sizeof head);
    if (head[1] > (len - kHead) / kKeyLen)
        return Filt_keylist_check::bad_length;
    if (head[0] != code)
        return Filt_keylist_check::bad_code;
    if (head[1] > max_keys)
        return Filt_keylist_check::too_many;
    const auto* p = static_cast<const uint8_t*>(data) + kHead;
    for (uint32_t i = 0; i < head[1]; ++i) {
        VESK_OBJKEY k;
        std::memcpy(&k, p + size_t(i) * kKeyLen, kKeyLen);
        if (VESK_OBJKEY_IS_NULL(k)) {
            keys->clear();
            return Filt_keylist_check::null_key;
        }
        keys->push_back(k);
    }
    return Filt_keylist_check::ok;
}

inline std::vector<uint8_t> Filt_keylist_build(uint32_t code, const std::vector<VESK_OBJKEY>& keys) {
    constexpr size_t kHead = 8, kKeyLen = sizeof(VESK_OBJKEY);
    std::vector<uint8_t> out(kHead + keys.size() * kKeyLen);
    const uint32_t head[2] = {code, uint32_t(keys.size())};
    std::memcpy(out.data(), head, sizeof head);
    if (!keys.empty())
        std::memcpy(out.data() + kHead, keys.data(), keys.size() * kKeyLen);
    return out;
}

// Two keys of a list name the same object: application, object id and, for long keys, the extension.
inline bool Filt_keylist_key_equal(const VESK_OBJKEY& a, const VESK_OBJKEY& b) {
    if (a.app_id != b.app_id || std::memcmp(&a.obj_id, &b.obj_id, sizeof a.obj_id) != 0)
        return false;
    const bool ea = (a.flags & VESK_OBJKEY_FLAG_EXT_ID) != 0, eb = (b.flags & VESK_OBJKEY_FLAG_EXT_ID) != 0;
    if (ea != eb)
        return false;
    return !ea || std::memcmp(&a.ext_obj_id, &b.ext_obj_id, sizeof a.ext_obj_id) == 0;
}

#endif

// storlib application ids and partitions: names to ids (lower-cased, folded into words and chained
// through the table hash) with the reserved names, and keys to partitions.
#include "client/storlib_appid.h"

#include <cstring>

#include "util/util_hash.h"

namespace {

struct ReservedName {
    const char* name;
    uint32_t id;
};

// In the order they are compared.
constexpr ReservedName kReserved[] = {
    {"__VESK_appname_default", MGTI_DEF_APP_ID},
    {"__VESK_appname_all", MGTI_ALL_APP_IDS},
    {"__VESK_appname_store_test", MGTI_APPID_TEST},
    {"__VESK_appname_system_backrest", MGTI_APPID_SYSTEM_BACKREST},
    {"__VESK_appname_store_clear", MGTI_APPID_SYSTEM_CLEAR},
    {"__VESK_appname_invoke_once", MGTI_APPID_INVOKE_ONCE},
};

} // namespace

extern "C" int Vesklib_convert_appname_to_app_id(const char* name, uint32_t length, uint32_t* papp_id) {
    if (name == nullptr || papp_id == nullptr || length == 0 || length > VESKLIB_DEF_MAX_APPNM_LEN)
        return VESKLIB_ERR_BAD_ARGS;
    if (std::memchr(name, 0, length) != nullptr)
        return VESKLIB_ERR_BAD_ARGS;

    // Reserved names are whole names: a prefix such as "_" is an ordinary name and is hashed.
    if (name[0] == '_') {
        for (const auto& r : kReserved) {
            if (std::strlen(r.name) == length && std::memcmp(r.name, name, length) == 0) {
                *papp_id = r.id;
                return VESKLIB_RET_SUCCESS;
            }
        }
    }

    uint32_t h = 0;
    bool first = true;
    for (uint32_t pos = 0; pos < length; pos += 4) {
        uint32_t w = 0;
        for (uint32_t i = pos; i < length && i < pos + 4; ++i) {
            unsigned char c = static_cast<unsigned char>(name[i]);
            if (c >= 'A' && c <= 'Z')
                c = static_cast<unsigned char>(c - 'A' + 'a');
            w = w * 256u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
        }
        h = first ? Hash_hash(w, w) : Hash_hash(h, w);
        first = false;
    }
    *papp_id = h % VESKLIB_APPID_HASH_MODULUS;
    return VESKLIB_RET_SUCCESS;
}

uint32_t Vesklib_key_partno(const VESK_OBJKEY* key, bool ignore_key_appid) {
    const uint32_t* o = key->obj_id.u32_comp;
    const uint32_t* e = key->ext_obj_id.u32_comp;
    uint32_t h = Hash_hash(o[0] ^ o[1], o[2] ^ o[3]);
    if (key->flags & VESK_OBJKEY_FLAG_EXT_ID)
        h = Hash_hash(h, Hash_hash(e[0] ^ e[1], e[2] ^ e[3]));
    if (!ignore_key_appid)
        h = Hash_hash(h, key->app_id & MGTI_MAX_APP_ID);
    uint32_t partno = h & 0x3FF;
    if (key->app_id == MGTI_APPID_INVOKE) {
        partno = e[1];
    } else if (key->flags & VESK_OBJKEY_FLAG_PARTNO) {
        uint32_t low = o[0] & 0xFFFF;
        if (low != 0xFFFE && low != 0xFFFF)
            partno = low;
    }
    if (key->app_id == MGTI_APPID_TEST)
        partno = o[0];
    return partno < 1024 ? partno : VESKLIB_PARTNO_INVALID;
}

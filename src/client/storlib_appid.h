// storlib application ids and partitions: how an application name becomes an application id, which
// ids are reserved, and the partition of a key. The partition rule is the system's only one: the object
// store and the request service call Vesklib_key_partno too, so every side agrees.
#pragma once

#include <cstdint>

#include "vesk/vesklib.h"

inline constexpr uint32_t VESKLIB_PARTNO_INVALID = 0xFFFFFFFF;
inline constexpr uint32_t VESKLIB_APPID_HASH_MODULUS = 0x0FFFFFFF;
inline constexpr uint32_t VESKLIB_APPID_RA_SPACE = 0xD0000000; // Redis-support application space

// Application id of a name (first length bytes, case of ASCII letters ignored; reserved names are
// matched exactly and case-sensitively). 1, or -106 for a null name or out pointer, a length of 0 or
// above 280, or a zero byte within the name.
extern "C" int Vesklib_convert_appname_to_app_id(const char* name, uint32_t length, uint32_t* papp_id);

// Partition of a key, 0 to 1023; VESKLIB_PARTNO_INVALID when the key names a partition out of range
// (an invocation-system key whose e1 word, a partition-named key whose low 16 bits of o0, or a
// store-test key whose o0 is 1024 or more). Such keys are refused before anything indexes the
// partition map.
uint32_t Vesklib_key_partno(const VESK_OBJKEY* key, bool ignore_key_appid);

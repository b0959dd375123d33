// filt_keys: which keys a client may name in a request, by what the request does with them. The top four
// bits of an application id select a key space; several spaces hold objects that the store makes and reads
// itself (dependency records, key-string and extra-parents objects, backing-store and touch companions,
// erase-behind objects) or stand for a read of another object (properties, key strings). A client that
// wrote such a key, or named a parent the store cannot place, would hand the store objects that break its
// own rules: these checks refuse them where requests enter. Pure functions, linked alone by their tests and
// the fuzzers.
#pragma once

#include <cstdint>

#include "client/storlib_proto.h"

// Whether a client request may create, change, lock or remove the object under this key (types 4, 6, 8,
// 9, 10, 21, 28, 32, 37): false for the store's own key spaces and system objects.
bool Filt_key_writable(const VESK_OBJKEY& key);

// Whether the object under this key may have backing-store work (refresh-ahead, write-behind, an erase-behind
// removal, a read-through placeholder): the store keeps that work in a companion under the object's key in
// another key space and finds the object again by the key's low 28 bits, so only a user application's key.
bool Filt_key_backing_store_ok(const VESK_OBJKEY& key);

// Whether a key may stand as a parent of a client's object: the null key (no parent), or a user
// application's key whose partition is in range.
bool Filt_parent_ok(const VESK_OBJKEY& key, bool ignore_key_appid);

// Whether every key of a parent key list (count keys) may stand as a parent; null keys are skipped.
bool Filt_parent_list_ok(const VESK_OBJKEY* keys, uint32_t count, bool ignore_key_appid);

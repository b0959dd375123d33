// node_client: grids of Node.js workers that host a digital-twin model, and the twins' messages and
// statistics, through the caller's client handle. Shared by the management library and the Node.js worker
// shim (which exports the Ncli_ calls, include/vesk/nshim.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "vesk/nshim.h"
#include "vesk/vesklib.h"

#define NCLI_IGOBJ_CODE 0xA5A51901u
#define NCLI_MODELOBJ_CODE 0xA5A51902u
#define NCLI_MODEL_TAG 0xBDBD1919u
#define NCLI_IGOBJ_TAG 0xBDBD3535u
#define NCLI_NAME_MAX 120u
#define NCLI_MAX_PAYLOAD 4096u
#define NCLI_MODELOBJ_HDR 136u
#define NCLI_PMI1_MERGE 3u

// The stored grid object of a Node.js grid (1464 bytes).
struct NCLI_IGOBJ {
    MGTI_IGOBJ ig;
    uint32_t code;
    uint32_t reserved;
    VESK_OBJKEY model_key;
};
static_assert(sizeof(MGTI_IGOBJ) == 1416);
static_assert(sizeof(NCLI_IGOBJ) == 1464);
static_assert(offsetof(NCLI_IGOBJ, code) == 1416);
static_assert(offsetof(NCLI_IGOBJ, model_key) == 1424);

// "__<model>_IG"
std::string Ncli_grid_name(const char* model);
VESK_OBJKEY Ncli_grid_key(uint32_t grid_id);
VESK_OBJKEY Ncli_model_key(uint32_t model_app_id);
// Whether a key names a Node.js model object (so that a grid object can point at nothing else).
bool Ncli_is_model_key(const VESK_OBJKEY& k);

// A model name becomes a file name on every host: 1 to 120 characters, no "/" or "\\", not "." or "..",
// no control characters.
bool Ncli_model_name_ok(const char* model);

// The type of a model file by the text from its path's last ".": 1 ".js", 2 ".zip", 0 anything else.
uint32_t Ncli_model_type(const char* path);

// Builds the parameters of a posted twin message: JSON length, compact JSON with "Model", "Id" and
// "Source", the payload.
bool Ncli_build_dt_msg(const char* model, const char* id, int64_t source, const void* payload, uint32_t len,
                       std::string* out);

// Writes an object under the string key (app_name, obj_name): put flags 64, the object name widened to
// two bytes a character as the key block. params may be NULL. The put's result.
int Ncli_put_string_keyed(VESKLIB_HANDLE h, const char* app_name, const char* obj_name, const void* data,
                          uint32_t len, const VESKLIB_OBJ_PARAMS_EXT* params);

// The twin statistics document of a model from a merged record.
struct NCLI_STATS_REC {
    uint64_t valid;
    uint64_t obj_bytes;
    uint64_t msg_bytes;
    uint32_t active;
    uint32_t instances;
    uint32_t messages;
    uint32_t reserved;
};
static_assert(sizeof(NCLI_STATS_REC) == 40);
// 1 with the JSON text, or the call's failure code (-9 .. -18).
int Ncli_stats_doc(const char* model, const NCLI_STATS_REC& rec, std::string* out);

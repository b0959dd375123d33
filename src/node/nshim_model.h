// nshim_model: the model object a Node.js grid worker fetches at start-up and the files it leaves in the
// model directory for the Node.js program to load. The model object is written by whoever starts the
// grid, so every field is checked before anything touches the disk, and nothing it names may land
// outside the model directory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define NSHIM_MODELOBJ_CODE 0xA5A51902u
#define NSHIM_MODEL_JS 1u
#define NSHIM_MODEL_ZIP 2u
#define NSHIM_MODEL_NAME_MAX 120
#define NSHIM_MODELOBJ_HDR 136u // code, type, file length, name (120), four zero bytes
#define NSHIM_MODEL_DIR_NAME "node_DT_models"

// Stored layout of the model object: the header, the file's bytes, one zero byte.
struct NSHIM_MODELOBJ_HDR_T {
    uint32_t code;
    uint32_t type;
    uint32_t file_len;
    char name[NSHIM_MODEL_NAME_MAX];
    uint32_t reserved;
};
static_assert(sizeof(NSHIM_MODELOBJ_HDR_T) == NSHIM_MODELOBJ_HDR);
static_assert(offsetof(NSHIM_MODELOBJ_HDR_T, type) == 4);
static_assert(offsetof(NSHIM_MODELOBJ_HDR_T, file_len) == 8);
static_assert(offsetof(NSHIM_MODELOBJ_HDR_T, name) == 12);
static_assert(offsetof(NSHIM_MODELOBJ_HDR_T, reserved) == 132);

// A checked view into a model object's bytes.
struct NSHIM_MODEL {
    uint32_t type;
    const uint8_t* file;
    uint32_t file_len;
    char name[NSHIM_MODEL_NAME_MAX + 1];
};

// Results of Nshim_parse_model.
#define NSHIM_MODEL_OK 1
#define NSHIM_MODEL_BAD_OBJ (-1)  // code, lengths or layout wrong
#define NSHIM_MODEL_BAD_NAME (-2) // a name that could leave the model directory
#define NSHIM_MODEL_BAD_TYPE (-3) // neither a JavaScript file nor a zip archive

// A model name becomes a file name in the model directory: 1 to 120 characters, no "/" or "\\", not "."
// or "..", no control characters.
bool Nshim_model_name_ok(const char* name);

// A zip entry name is unpacked below the model directory: relative, no ".." component, no empty
// component other than a directory entry's trailing "/", no control characters ("\\" already reads
// as "/").
bool Nshim_entry_name_ok(const char* name);

int Nshim_parse_model(const void* obj, size_t len, NSHIM_MODEL* out);

// The model directory of an installation: "<install>/node_DT_models/", created when missing (it must be
// a real directory, not a link). 1, or -1 (traced).
int Nshim_make_model_dir(const char* install_path, char* dir_out, size_t dir_size);

// Writes the model's files into the model directory (ending in "/"): "<name>.js" for a JavaScript model
// (its text up to the first zero byte), the unpacked entries of a zip model. 1, or -1 when any step
// fails (traced): a worker must not go on to run the files a previous model left behind.
int Nshim_write_model(const char* model_dir, const NSHIM_MODEL* model);

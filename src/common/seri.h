// seri: object record files. A record is one stored object written whole: a 28-byte header (marker,
// version, length of the rest), the 536-byte descriptor SERI_OBJ (lengths, key, metadata) and the three
// variable parts (key string, property spec, data). Backup writes the objects of a store as records and
// restore reads them back, also from files written by older versions (record versions 200 and 158).
// Records follow one another without gaps; a file has no header or trailer. Little-endian.
#pragma once

#include <cstddef>

#include "common/sys_common.h"
#include "common/sys_file.h"
#include "vesk/vesklib.h"

// A pointer carried in a record field of fixed width; its value in a file means nothing.
#ifndef SYS_PORTPTR_DEFINED
#define SYS_PORTPTR_DEFINED
typedef union SYS_PORTPTR {
    void* p;
    ULONGLONG u64;
} SYS_PORTPTR;
static_assert(sizeof(SYS_PORTPTR) == 8);
#endif

#define SERI_OBJ_VERSION 246      // written by this version
#define SERI_OBJ_VERSION_V200 200 // same layout as 246
#define SERI_OBJ_VERSION_V158 158 // older descriptor, no property spec
#define SERI_MARKER_LEN 20
#define SERI_ORIGIN_BUF 64  // origin id of the reader's buffer
#define SERI_BUF_SPARE 1024 // extra room when the reader grows its buffer

// "\r\n--Orvellan-----\r\n" and a NUL: the first 20 bytes of every record.
extern const char seri_marker[SERI_MARKER_LEN];

typedef struct SERI_REC_HDR {
    char marker[SERI_MARKER_LEN];
    ULONG version;
    ULONG length; // bytes of the record after this header
} SERI_REC_HDR;
static_assert(sizeof(SERI_REC_HDR) == 28);
static_assert(offsetof(SERI_REC_HDR, version) == 20);
static_assert(offsetof(SERI_REC_HDR, length) == 24);

// The object descriptor, written to the file as it lies in memory (pointers aside).
typedef struct SERI_OBJ {
    ULONG key_len;       // 40
    ULONG metadata_len;  // 448 (a reader also accepts 0)
    ULONG keystring_len; // 0 when absent
    ULONG prop_spec_len; // 0 when absent
    ULONG data_len;      // 0 when absent
    // Backup records: bytes of the object's further parent keys (beyond the two of its metadata), which
    // follow the object's data at the end of the data part; 0 in every other record.
    ULONG parents_len;
    VESK_OBJKEY key;
    VESK_OBJ_METADATA metadata;
    SYS_PORTPTR portp_keystring;
    SYS_PORTPTR portp_prop_spec;
    SYS_PORTPTR portp_data;
} SERI_OBJ;
static_assert(sizeof(VESK_OBJKEY) == 40);
static_assert(sizeof(VESK_OBJ_METADATA) == 448);
static_assert(sizeof(SERI_OBJ) == 536);
static_assert(offsetof(SERI_OBJ, key_len) == 0);
static_assert(offsetof(SERI_OBJ, metadata_len) == 4);
static_assert(offsetof(SERI_OBJ, keystring_len) == 8);
static_assert(offsetof(SERI_OBJ, prop_spec_len) == 12);
static_assert(offsetof(SERI_OBJ, data_len) == 16);
static_assert(offsetof(SERI_OBJ, key) == 24);
static_assert(offsetof(SERI_OBJ, metadata) == 64);
static_assert(offsetof(SERI_OBJ, portp_keystring) == 512);
static_assert(offsetof(SERI_OBJ, portp_prop_spec) == 520);
static_assert(offsetof(SERI_OBJ, portp_data) == 528);

// The descriptor of record version 158: 432 bytes of metadata (the first 432 of today's), no property spec.
#define SERI_V158_METADATA_LEN 432
typedef struct SERI_OBJ_V158 {
    ULONG key_len;      // 40
    ULONG metadata_len; // 432
    ULONG keystring_len;
    ULONG data_len;
    VESK_OBJKEY key;
    unsigned char metadata[SERI_V158_METADATA_LEN];
    ULONGLONG portp_keystring;
    ULONGLONG portp_data;
} SERI_OBJ_V158;
static_assert(sizeof(SERI_OBJ_V158) == 504);
static_assert(offsetof(SERI_OBJ_V158, key) == 16);
static_assert(offsetof(SERI_OBJ_V158, metadata) == 56);
static_assert(offsetof(SERI_OBJ_V158, portp_keystring) == 488);
static_assert(offsetof(SERI_OBJ_V158, portp_data) == 496);

// Bytes the record of pobj takes in a file: 564 + the three variable lengths.
ULONGLONG Seri_get_obj_len(const SERI_OBJ* pobj);

// Appends one record at the file's position: 1, or 0 on failure (traced).
int Seri_serialize_obj_to_file(SYSFILE_STATE* pfile_state, const SERI_OBJ* pobj);

// Reads the next record into *ppobj_buf_out (replaced, from Sys_malloc, when too small; the caller owns
// it and frees it with Sys_free). 1: a record (its SYS_PORTPTR fields point into the buffer), or the end
// of the file (buffer null, size 0); 0: a version-200 record of an application 0x2xxxxxxx to skip;
// -1: an error (traced).
int Seri_deserialize_obj_from_file(SYSFILE_STATE* pfile_state, void** ppobj_buf_out,
                                   size_t* pobj_buf_len_out);

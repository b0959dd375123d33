// seri: writes stored objects to object record files and reads them back. The writer appends one record
// per call; the reader takes the next record into a buffer that it reuses and grows (with spare room) from
// record to record, converts records of version 158 into today's descriptor, and stops at the first
// damaged record rather than hunting for the next marker. Files are reached through SYSFILE_STATE records.
#include "common/seri.h"

#include <cstring>

#include "common/sys_util_assert.h"
#include "common/sys_util_memory.h"
#include "common/sys_util_trace.h"

const char seri_marker[SERI_MARKER_LEN] = {'\r', '\n', '-', '-', 'O', 'r', 'v', 'e',  'l',  'l',
                                           'a',  'n',  '-', '-', '-', '-', '-', '\r', '\n', '\0'};

namespace {

constexpr ULONG kKeyLen = sizeof(VESK_OBJKEY);
constexpr ULONG kMetadataLen = sizeof(VESK_OBJ_METADATA);
constexpr ULONG kObjLen = sizeof(SERI_OBJ);
constexpr ULONG kV158ObjLen = sizeof(SERI_OBJ_V158);
constexpr ULONG kStoreAppSpaceMask = 0xF0000000u;
constexpr ULONG kStoreAppSpace = 0x20000000u;
constexpr ULONG kOldStoreCode = 0xA5A50704u;
constexpr ULONG kStoreCode = 0xA5A50804u;

bool store_app(ULONG app_id) {
    return (app_id & kStoreAppSpaceMask) == kStoreAppSpace;
}

// Reads until len bytes are in or the file ends; false on a read error.
bool read_full(SYSFILE_STATE* pfs, char* buf, size_t len, size_t* got) {
    *got = 0;
    while (*got < len) {
        size_t n = 0;
        if (!Sysfile_read(pfs, buf + *got, len - *got, &n))
            return false;
        if (n == 0)
            break;
        *got += n;
    }
    return true;
}

// Gives the caller's buffer back (the end of the file, or one too small for the next record).
void drop_buffer(void** ppbuf, size_t* plen) {
    if (*ppbuf != nullptr)
        Sys_free(*ppbuf);
    *ppbuf = nullptr;
    *plen = 0;
}

// Steps 1-2: the header and its marker. 1 with a header, 0 at the end of the file, -1 for a short or
// damaged header or a read error.
int read_rec_hdr(SYSFILE_STATE* pfs, SERI_REC_HDR* hdr) {
    size_t got = 0;
    if (!read_full(pfs, (char*)hdr, sizeof *hdr, &got)) {
        Sys_trace(0, "Tr [ser-doff 0]\n");
        return -1;
    }
    if (got == 0)
        return 0;
    if (got < sizeof *hdr) {
        Sys_trace(0, "Tr [ser-doff 7] %u %u\n", (unsigned)got, (unsigned)sizeof *hdr);
        return -1;
    }
    if (memcmp(hdr->marker, seri_marker, SERI_MARKER_LEN) != 0) {
        Sys_trace(0, "Tr [ser-doff 1]\n");
        return -1;
    }
    return 1;
}

// Step 3: the version and the room the record needs; a record of version 158 is read behind room for
// today's descriptor, into which it is converted. False for a version this reader does not know or a
// length too short for its descriptor.
bool record_room(const SERI_REC_HDR& hdr, size_t* needed, size_t* read_at) {
    if (hdr.version == SERI_OBJ_VERSION || hdr.version == SERI_OBJ_VERSION_V200) {
        if (hdr.length < kObjLen) {
            Sys_trace(0, "Tr [ser-doff 2] %u %u\n", hdr.length, 8u);
            return false;
        }
        *needed = hdr.length;
        *read_at = 0;
        return true;
    }
    if (hdr.version == SERI_OBJ_VERSION_V158) {
        if (hdr.length < kV158ObjLen) {
            Sys_trace(0, "Tr [ser-doff 3.0] %u %u\n", hdr.length, kV158ObjLen - 1);
            return false;
        }
        *needed = (size_t)hdr.length + kObjLen;
        *read_at = kObjLen;
        return true;
    }
    if (hdr.version > SERI_OBJ_VERSION)
        Sys_trace(0, "Restore: object version %u is newer than current version %u.\n", hdr.version,
                  (unsigned)SERI_OBJ_VERSION);
    else
        Sys_trace(0, "Tr [ser-doff 4] %u\n", hdr.version);
    return false;
}

// Step 4: the caller's buffer when it is large enough (cleared), else a new one with spare room. nullptr
// when memory runs out.
char* take_buffer(void** ppbuf, size_t* plen, size_t needed) {
    if (*plen >= needed) {
        char* buf = (char*)*ppbuf;
        memset(buf, 0, needed);
        return buf;
    }
    drop_buffer(ppbuf, plen);
    char* buf = (char*)Sys_malloc(needed + SERI_BUF_SPARE, SERI_ORIGIN_BUF);
    if (buf == nullptr) {
        Sys_trace(0, "Tr [ser-doff 5]\n");
        return nullptr;
    }
    *ppbuf = buf;
    *plen = needed + SERI_BUF_SPARE;
    return buf;
}

// Step 7: the old descriptor (behind room for today's) converted into today's at the start of the buffer.
// Returns where the variable parts begin, nullptr when the descriptor does not match the record.
char* convert_v158(const SERI_REC_HDR& hdr, char* buf) {
    SERI_OBJ* pobj = (SERI_OBJ*)buf;
    SERI_OBJ_V158 old;
    memcpy(&old, buf + kObjLen, sizeof old);
    ULONGLONG expect = (ULONGLONG)old.keystring_len + old.data_len + kV158ObjLen;
    if (hdr.length != expect) {
        Sys_trace(0, "Tr [ser-doff 9.0.0] %u %u %u %u\n", hdr.length, old.keystring_len, old.data_len,
                  kV158ObjLen);
        return nullptr;
    }
    if (old.key_len != kKeyLen) {
        Sys_trace(0, "Tr [ser-doff 9.0.1] %u %u\n", old.key_len, kKeyLen);
        return nullptr;
    }
    if (old.metadata_len != SERI_V158_METADATA_LEN) {
        Sys_trace(0, "Tr [ser-doff 9.0.2] %u %u\n", old.metadata_len, (unsigned)SERI_V158_METADATA_LEN);
        return nullptr;
    }
    memset(pobj, 0, sizeof *pobj);
    pobj->key_len = kKeyLen;
    pobj->metadata_len = kMetadataLen;
    pobj->keystring_len = old.keystring_len;
    pobj->prop_spec_len = 0;
    pobj->data_len = old.data_len;
    memcpy(&pobj->key, &old.key, sizeof pobj->key);
    memcpy(&pobj->metadata, old.metadata, SERI_V158_METADATA_LEN); // the rest stays zero
    return buf + kObjLen + kV158ObjLen;
}

// Step 8: the descriptor of versions 246 and 200 matches the record. Returns where the variable parts
// begin, nullptr when it does not.
char* check_current(const SERI_REC_HDR& hdr, char* buf) {
    const SERI_OBJ* pobj = (const SERI_OBJ*)buf;
    ULONGLONG expect = (ULONGLONG)pobj->keystring_len + pobj->prop_spec_len + pobj->data_len + kObjLen;
    if (hdr.length != expect) {
        Sys_trace(0, "Tr [ser-doff 8] %u %u\n", hdr.length, (unsigned)expect);
        return nullptr;
    }
    if (pobj->key_len != kKeyLen) {
        Sys_trace(0, "Tr [ser-doff 10] %u %u\n", pobj->key_len, kKeyLen);
        return nullptr;
    }
    if (pobj->metadata_len != kMetadataLen && pobj->metadata_len != 0) {
        Sys_trace(0, "Tr [ser-doff 11] %u %u\n", pobj->metadata_len, kMetadataLen);
        return nullptr;
    }
    return buf + kObjLen;
}

// Step 9: the descriptor's pointers to its variable parts.
void point_parts(SERI_OBJ* pobj, char* parts) {
    pobj->portp_keystring.p = pobj->keystring_len != 0 ? parts : nullptr;
    parts += pobj->keystring_len;
    pobj->portp_prop_spec.p = pobj->prop_spec_len != 0 ? parts : nullptr;
    parts += pobj->prop_spec_len;
    pobj->portp_data.p = pobj->data_len != 0 ? parts : nullptr;
}

// Step 10: store-internal objects of version 158 carry the older code of the same structure, which becomes
// today's. False when the data does not start with it.
bool renew_store_code(SERI_OBJ* pobj) {
    ULONG first = 0;
    if (pobj->data_len >= sizeof(ULONG))
        memcpy(&first, pobj->portp_data.p, sizeof first);
    if (first != kOldStoreCode) {
        Sys_trace(0, "Tr [ser-doff 12.0.0] %u %llu %p %u\n", pobj->data_len,
                  (unsigned long long)(uintptr_t)pobj->portp_data.p, pobj->portp_data.p, first);
        return false;
    }
    ULONG code = kStoreCode;
    memcpy(pobj->portp_data.p, &code, sizeof code);
    return true;
}

} // namespace

ULONGLONG Seri_get_obj_len(const SERI_OBJ* pobj) {
    SYS_ASSERT(pobj != NULL);
    return (ULONGLONG)sizeof(SERI_REC_HDR) + kObjLen + pobj->keystring_len + pobj->prop_spec_len +
           pobj->data_len;
}

int Seri_serialize_obj_to_file(SYSFILE_STATE* pfile_state, const SERI_OBJ* pobj) {
    SYS_ASSERT(pfile_state != NULL);
    SYS_ASSERT(pobj != NULL);
    SYS_ASSERT(pobj->keystring_len == 0 || pobj->portp_keystring.p != NULL);
    SYS_ASSERT(pobj->prop_spec_len == 0 || pobj->portp_prop_spec.p != NULL);
    SYS_ASSERT(pobj->data_len == 0 || pobj->portp_data.p != NULL);

    ULONGLONG rest = (ULONGLONG)kObjLen + pobj->keystring_len + pobj->prop_spec_len + pobj->data_len;
    if (rest > 0xFFFFFFFFull) { // the length field could not hold it: the record would be unreadable
        Sys_trace(0, "Tr [ser-sotf 0]\n");
        return 0;
    }
    SERI_REC_HDR hdr;
    memcpy(hdr.marker, seri_marker, SERI_MARKER_LEN);
    hdr.version = SERI_OBJ_VERSION;
    hdr.length = (ULONG)rest;
    if (!Sysfile_write(pfile_state, &hdr, sizeof hdr)) {
        Sys_trace(0, "Tr [ser-sotf 0]\n");
        return 0;
    }
    // The pointer fields mean nothing in a file: they are written as zeros, so that a record depends only
    // on the object and no address of this process reaches the file.
    SERI_OBJ desc;
    memcpy(&desc, pobj, sizeof desc);
    desc.portp_keystring.u64 = 0;
    desc.portp_prop_spec.u64 = 0;
    desc.portp_data.u64 = 0;
    if (!Sysfile_write(pfile_state, &desc, sizeof desc)) {
        Sys_trace(0, "Tr [ser-sotf 1]\n");
        return 0;
    }
    if (pobj->keystring_len != 0 &&
        !Sysfile_write(pfile_state, pobj->portp_keystring.p, pobj->keystring_len)) {
        Sys_trace(0, "Tr [ser-sotf 2]\n");
        return 0;
    }
    if (pobj->prop_spec_len != 0 &&
        !Sysfile_write(pfile_state, pobj->portp_prop_spec.p, pobj->prop_spec_len)) {
        Sys_trace(0, "Tr [ser-sotf 3]\n");
        return 0;
    }
    if (pobj->data_len != 0 && !Sysfile_write(pfile_state, pobj->portp_data.p, pobj->data_len)) {
        Sys_trace(0, "Tr [ser-sotf 4]\n");
        return 0;
    }
    return 1;
}

int Seri_deserialize_obj_from_file(SYSFILE_STATE* pfile_state, void** ppobj_buf_out,
                                   size_t* pobj_buf_len_out) {
    SYS_ASSERT(pfile_state != NULL);
    SYS_ASSERT(ppobj_buf_out != NULL);
    SYS_ASSERT(pobj_buf_len_out != NULL);
    SYS_ASSERT_TEXT((*ppobj_buf_out == NULL && *pobj_buf_len_out == 0) ||
                        (*ppobj_buf_out != NULL && *pobj_buf_len_out > 0),
                    "*ppobj_buf_out == NULL && *pobj_buf_len_out == 0 || *ppobj_buf_out != NULL && "
                    "*pobj_buf_len_out > 0");

    SERI_REC_HDR hdr;
    int rc = read_rec_hdr(pfile_state, &hdr);
    if (rc == 0) { // the end of the file
        drop_buffer(ppobj_buf_out, pobj_buf_len_out);
        return 1;
    }
    size_t needed, read_at;
    if (rc != 1 || !record_room(hdr, &needed, &read_at))
        return -1;
    // The length comes from the file: a record that claims more bytes than the file still holds is cut
    // short, and is refused before its length reaches an allocation (a damaged header could otherwise
    // demand up to 4 GiB).
    ULONGLONG left = 0;
    if (Sysfile_bytes_left(pfile_state, &left) && left < hdr.length) {
        Sys_trace(0, "Tr [ser-doff 7] %llu %u\n", (unsigned long long)left, hdr.length);
        return -1;
    }
    char* buf = take_buffer(ppobj_buf_out, pobj_buf_len_out, needed);
    if (buf == nullptr)
        return -1;
    // 5. The rest of the record.
    size_t got = 0;
    if (!read_full(pfile_state, buf + read_at, hdr.length, &got)) {
        Sys_trace(0, "Tr [ser-doff 6]\n");
        return -1;
    }
    if (got != hdr.length) {
        Sys_trace(0, "Tr [ser-doff 7] %u %u\n", (unsigned)got, hdr.length);
        return -1;
    }
    SERI_OBJ* pobj = (SERI_OBJ*)buf;
    if (hdr.version == SERI_OBJ_VERSION_V200 && store_app(pobj->key.app_id)) {
        // 6. Store-internal objects of version 200 are not restored.
        Sys_trace(0, "Tr [ser-doff 7.1] %u %u\n", pobj->key.app_id, hdr.version);
        return 0;
    }
    const bool v158 = hdr.version == SERI_OBJ_VERSION_V158;
    char* parts = v158 ? convert_v158(hdr, buf) : check_current(hdr, buf);
    if (parts == nullptr)
        return -1;
    point_parts(pobj, parts);
    if (v158 && store_app(pobj->key.app_id) && !renew_store_code(pobj))
        return -1;
    return 1;
}

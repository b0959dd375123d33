// Index-query matching and diagnostic printers of the utility module. The matcher tests an object's
// eight index values against the specs of an index query (object-store queries and restore from backup
// files); the printers dump bytes and object keys to a stream or the trace.
#include "util/util.h"

#include <cstring>

#include "common/sys_util.h"

namespace {

// View of one VESK_INDEX_SPEC record (40 bytes, the same in memory, on the wire and in metadata).
struct UTIL_INDEX_SPEC_VIEW {
    USHORT index;
    USHORT flags; // bit 0: the value is set
    ULONG reserved;
    ULONGLONG value[4];
};
static_assert(sizeof(UTIL_INDEX_SPEC_VIEW) == 40);
static_assert(offsetof(UTIL_INDEX_SPEC_VIEW, flags) == 2);
static_assert(offsetof(UTIL_INDEX_SPEC_VIEW, value) == 8);

constexpr USHORT INDEX_FLAG_SET = 0x0001;
constexpr size_t OBJKEY_SIZE = 40;
constexpr int KEY_LINE_LEN = 92;

} // namespace

int Util_match_index_qry(BOOLEAN match_all, ULONG num_qry_indexes, const void* pqry_index_spec_arg,
                         const void* pobj_index_spec_arg) {
    const UTIL_INDEX_SPEC_VIEW* pqry_index_spec =
        static_cast<const UTIL_INDEX_SPEC_VIEW*>(pqry_index_spec_arg);
    const UTIL_INDEX_SPEC_VIEW* pobj_index_spec =
        static_cast<const UTIL_INDEX_SPEC_VIEW*>(pobj_index_spec_arg);
    SYS_ASSERT(num_qry_indexes <= VESKLIB_DEF_MAX_INDEX);
    SYS_ASSERT(pqry_index_spec != NULL);
    SYS_ASSERT(pobj_index_spec != NULL);

    if (num_qry_indexes == 0)
        return TRUE;
    for (ULONG q = 0; q < num_qry_indexes; q++) {
        const UTIL_INDEX_SPEC_VIEW& qspec = pqry_index_spec[q];
        const ULONG i_obj = qspec.index;
        bool matched = false;
        // A query spec can come from a backup file: an index past the object's eight values matches
        // nothing rather than reading beyond the object's record.
        if (i_obj < VESKLIB_DEF_MAX_INDEX) {
            SYS_ASSERT(pobj_index_spec[i_obj].index == i_obj);
            const UTIL_INDEX_SPEC_VIEW& ospec = pobj_index_spec[i_obj];
            matched = (ospec.flags & INDEX_FLAG_SET) != 0 && ospec.value[0] == qspec.value[0] &&
                      ospec.value[1] == qspec.value[1] && ospec.value[2] == qspec.value[2] &&
                      ospec.value[3] == qspec.value[3];
        }
        if (match_all && !matched)
            return FALSE;
        if (!match_all && matched)
            return TRUE;
    }
    return match_all ? TRUE : FALSE;
}

int Util_print_bytes(FILE* pf, const void* pdata, ULONG count) {
    if (pf == NULL) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [uti-fpb0]\n");
        return FALSE;
    }
    if (pdata == NULL) {
        const int n = fprintf(pf, "NULL\n");
        if (n != 5) {
            if (sys_trace_level >= 0)
                Sys_trace_int("Tr [uti-fpb1] %d\n", n);
            return FALSE;
        }
        return TRUE;
    }
    int n = fprintf(pf, "Byte count = %u\n", count);
    if (n <= 13) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [uti-fpb2] %d\n", n);
        return FALSE;
    }
    const unsigned char* p = static_cast<const unsigned char*>(pdata);
    for (ULONG i = 0; i < count; i++) {
        n = fprintf(pf, "%2.2x ", p[i]);
        if (n != 3) {
            if (sys_trace_level >= 0)
                Sys_trace_int("Tr [uti-fpb3] %d\n", n);
            return FALSE;
        }
    }
    n = fprintf(pf, "\n");
    if (n != 1) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [uti-fpb4] %d\n", n);
        return FALSE;
    }
    return TRUE;
}

int Util_print_key(FILE* pf, const void* pkey) {
    if (pkey == NULL) {
        if (pf == NULL) {
            if (sys_trace_level >= 0)
                Sys_trace_int("NULL\n");
            return TRUE;
        }
        const int n = fprintf(pf, "NULL\n");
        if (n != 5) {
            if (sys_trace_level >= 0)
                Sys_trace_int("Tr [uti-fpk0] %d\n", n);
            return FALSE;
        }
        return TRUE;
    }
    unsigned char raw[OBJKEY_SIZE];
    std::memcpy(raw, pkey, sizeof(raw));
    ULONG app_id;
    USHORT reserved;
    ULONG words[8];
    std::memcpy(&app_id, raw, 4);
    std::memcpy(&reserved, raw + 6, 2);
    std::memcpy(words, raw + 8, sizeof(words));
    char line[128];
    std::snprintf(line, sizeof(line),
                  "%8.8x-%2.2x-%2.2x-%4.4x-%8.8x-%8.8x-%8.8x-%8.8x-%8.8x-%8.8x-%8.8x-%8.8x\n", app_id,
                  unsigned(raw[4]), unsigned(raw[5]), unsigned(reserved), words[0], words[1], words[2],
                  words[3], words[4], words[5], words[6], words[7]);
    if (pf == NULL) {
        if (sys_trace_level >= 0)
            Sys_trace_int("%s", line);
        return TRUE;
    }
    const int n = fprintf(pf, "%s", line);
    if (n != KEY_LINE_LEN) {
        if (sys_trace_level >= 0)
            Sys_trace_int("Tr [uti-fpk2] %d\n", n);
        return FALSE;
    }
    return TRUE;
}

/* The public interface from a C program linked against the shared service client library: the header
 * compiles as C, its records have their documented sizes, and the library answers through it. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "vesk/vesklib.h"

_Static_assert(sizeof(VESK_OBJKEY) == 40, "VESK_OBJKEY");
_Static_assert(offsetof(VESK_OBJKEY, obj_id) == 24, "obj_id");
_Static_assert(sizeof(VESK_OBJ_METADATA) == 448, "VESK_OBJ_METADATA");
_Static_assert(sizeof(VESK_INDEX_SPEC) == 40, "VESK_INDEX_SPEC");
_Static_assert(sizeof(VESKLIB_EXTDATA_DESCR) == 56, "VESKLIB_EXTDATA_DESCR");
_Static_assert(sizeof(VESKLIB_OBJ_PARAMS) == 96, "VESKLIB_OBJ_PARAMS");

int main(void) {
    uint32_t id = 0;
    VESK_OBJKEY a, b;
    if (strcmp(Vesklib_get_error_msg(VESKLIB_ERR_OBJ_NOT_FOUND),
               "VESK store access: object not found; cannot be updated or removed") != 0)
        return 1;
    if (Vesklib_convert_appname_to_app_id("__VESK_appname_all", 18, &id) != VESKLIB_RET_SUCCESS ||
        id != MGTI_ALL_APP_IDS)
        return 2;
    memset(&a, 0, sizeof a);
    b = a;
    b.type_index = 1;
    if (!VESK_OBJKEY_IS_EQ(a, b) || !VESK_OBJKEY_IS_NULL(a))
        return 3;
    puts("ok");
    return 0;
}

/* The shim's public header compiles as C and its exports answer before start-up. */
#include <stdio.h>
#include <string.h>

#include "vesk/nshim.h"

static int32_t host_cb(uint64_t op, const char* model, const char* instance, const void* data, uint64_t n) {
    (void)op, (void)model, (void)instance, (void)data, (void)n;
    return NSHIM_CB_OK;
}

int main(void) {
    NSHIM_HOST_CB cb = host_cb;
    if (Nshim_get_model_type() != 0 || Nshim_get_js_path() == NULL || strcmp(Nshim_get_js_path(), "") != 0 ||
        cb(NSHIM_OP_MESSAGE, "m", "i", "", 0) != NSHIM_CB_OK) {
        fprintf(stderr, "unexpected answer before start-up\n");
        return 1;
    }
    Nshim_trace_msg("not traced before start-up");
    return 0;
}

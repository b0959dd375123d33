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
    {
        /* Start-up arguments that cannot work are refused before anything starts: a plain client has no
         * callback, a worker needs one and room for a 120-character model name. Nothing can be sent before
         * start-up, and no state given outside a message. */
        char buf[NSHIM_MODEL_NAME_BUF];
        char** list = NULL;
        uint32_t n = 0;
        if (Nshim_init(0, cb, NULL, 0) != -1 || Nshim_init(7, cb, buf, NSHIM_MODEL_NAME_BUF - 1) != -1 ||
            Nshim_init(7, NULL, buf, sizeof buf) != -1 || Nshim_init(7, cb, NULL, sizeof buf) != -1) {
            fprintf(stderr, "bad start-up arguments accepted\n");
            return 1;
        }
        if (Nshim_send_to_twin("m", "i", "x", 1) != -1 || Nshim_send_to_source("m", "i", "x", 1) != -1 ||
            Nshim_put_object("m", "i", "s", 2, &list, &n) != -1 || list != NULL || n != 0) {
            fprintf(stderr, "accepted outside a started worker or a message\n");
            return 1;
        }
        Nshim_log_msg("m", NULL, 'a', 'b', "dropped before start-up");
        Nshim_set_js_schema("m", "{}");
    }
    return 0;
}

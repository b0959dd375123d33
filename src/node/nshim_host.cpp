// nshim_host: the small exports of the Node.js worker shim and the library's load-time start-up.
#include <cstring>

#include "common/sys_util.h"
#include "common/sys_util_startup.h"
#include "node/nshim_int.h"
#include "vesk/nshim.h"

char nshim_js_path[NSHIM_PATH_LEN];

namespace {

// Loading the library prepares the runtime and marks the process as a client, so that a consistency
// failure inside the library ends only the failing thread, never the Node.js program.
__attribute__((constructor)) void nshim_on_load() {
    Sys_util_init();
    Sys_start_client();
}

} // namespace

extern "C" {

const char* Nshim_get_js_path(void) {
    return nshim_js_path;
}

int32_t Nshim_get_model_type(void) {
    return 0;
}

void Nshim_trace_msg(const char* msg) {
    if (msg != nullptr && sys_trace_is_init)
        Sys_trace(0, "vesk_node_ig_wkr: msg = %s\n", msg);
}

} // extern "C"

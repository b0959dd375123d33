// nshim_init: start-up of the Node.js worker shim, as a plain Node.js client or as a worker of a Node.js
// grid. A worker reads its grid object and the model object it names, writes the model's files for the
// host to load, and only then takes the grid's invocations, so the host never gets a message before its
// model is in place.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/mgt_params.h"
#include "common/sys_util.h"
#include "mgtcli/node_client.h"
#include "node/nshim_int.h"
#include "node/nshim_model.h"
#include "node/nshim_worker.h"
#include "vesk/nshim.h"

namespace {

constexpr int kTraceMaxLen = 10000000;
constexpr uint32_t kModelObjMax = 0x40000000u;
std::atomic<bool> started{false};

// Step 2: installation and log directory, trace files. false after a message on standard error.
bool start_tracing() {
    if (Params_debug_switch_present("vesk_node_ig_wkr")) {
        std::printf("Debug mode: using the current working directory as the install directory.\n");
        std::fflush(stdout);
        Params_use_cur_dir();
    } else {
        Params_use_install_dir();
        char path[PARAMS_PATH_LEN];
        if (Params_get_path(path) != 1)
            Params_use_cur_dir();
    }
    char logdir[PARAMS_PATH_LEN];
    if (Params_get_logpath(logdir) != 1) {
        std::fprintf(stderr, "vesk_node_ig_wkr: bad log path\n");
        return false;
    }
    int rc = Sys_trace_init(logdir, SYS_TRACE_NAME, SYS_STATS_NAME, kTraceMaxLen, 0);
    if (rc != 1) {
        std::fprintf(stderr, "vesk_node_ig_wkr: cannot initialize trace log path; err = %d\n", rc);
        return false;
    }
    return true;
}

// Reads an object whole. 1, or the read's code (-1 for an object above the size any model can have).
int read_obj(VESKLIB_HANDLE h, const VESK_OBJKEY& key, std::vector<uint8_t>* out) {
    uint32_t len = 0;
    int rc = Vesklib_read_obj(h, 0, &len, key);
    if (rc != 1)
        return rc;
    if (len > kModelObjMax) {
        Vesklib_flush_read_data(h);
        return -1;
    }
    out->assign(len, 0);
    return len == 0 ? 1 : Vesklib_get_read_data(h, out->data(), len);
}

// Steps 7 to 11: the grid object, the model object it names, the model's files.
int fetch_model(VESKLIB_HANDLE tmp, const VESK_OBJKEY& grid_key, NSHIM_PROC& proc, char* buf,
                uint32_t buf_len) {
    std::vector<uint8_t> obj;
    int rc = read_obj(tmp, grid_key, &obj);
    if (rc != 1) {
        Sys_trace(0, "vesk_node_ig_wkr: cannot read IG obj (%d)\n", rc);
        return -1;
    }
    NCLI_IGOBJ ig;
    if (obj.size() != sizeof ig || (std::memcpy(&ig, obj.data(), sizeof ig), ig.code != NCLI_IGOBJ_CODE) ||
        !Ncli_is_model_key(ig.model_key)) {
        Sys_trace(0, "vesk_node_ig_wkr: invalid IG obj\n");
        return -1;
    }
    Sys_trace(0, "vesk_node_ig_wkr: dt spec app id %d\n", int(ig.model_key.obj_id.u32_comp[2]));
    if ((rc = read_obj(tmp, ig.model_key, &obj)) != 1) {
        Sys_trace(0, "vesk_node_ig_wkr: cannot read DT spec obj (%d)\n", rc);
        return -1;
    }
    NSHIM_MODEL model;
    rc = Nshim_parse_model(obj.data(), obj.size(), &model);
    if (rc == NSHIM_MODEL_BAD_TYPE) {
        uint32_t type = 0;
        std::memcpy(&type, obj.data() + 4, 4);
        Sys_trace(0, "vesk_node_ig_wkr: unknown file type (%d)\n", int(type));
        return -1;
    }
    if (rc != NSHIM_MODEL_OK) {
        Sys_trace(0, "vesk_node_ig_wkr: invalid DT obj\n");
        return -1;
    }
    Sys_trace(0, "vesk_node_ig_wkr: dt name = %s\n", model.name);
    const size_t n = std::strlen(model.name);
    uint32_t app_id = 0;
    if (Vesklib_convert_appname_to_app_id(model.name, uint32_t(n), &app_id) != 1 || app_id == 0 ||
        ig.model_key.obj_id.u32_comp[2] != app_id) {
        // The grid must name its own model's object: nothing else may be unpacked under its name.
        Sys_trace(0, "vesk_node_ig_wkr: invalid DT obj\n");
        return -1;
    }
    std::memset(buf, 0, buf_len);
    std::memcpy(buf, model.name, n);
    proc.model = model.name;
    proc.stats_dt_app_id = app_id;
    // The model directory lies in the installation directory, or in the worker's own directory when the
    // daemon runs it as a user that may not write there.
    char install[PARAMS_PATH_LEN];
    if (Params_get_workpath(install) != 1) {
        Sys_trace(0, "vesk_node_ig_wkr: cannot get install path\n");
        return -1;
    }
    if (Nshim_make_model_dir(install, nshim_js_path, sizeof nshim_js_path) != 1)
        return -1;
    if (Nshim_write_model(nshim_js_path, &model) != 1) {
        nshim_js_path[0] = '\0';
        return -1;
    }
    return 1;
}

// Step 6 and what follows: a grid worker.
int start_worker(uint32_t grid_id, NSHIM_HOST_CB cb, char* buf, uint32_t buf_len) {
    char install[PARAMS_PATH_LEN] = "";
    Params_get_path(install);
    Sys_trace(0, "vesk_node_ig_wkr: starting as IG worker; path %s (%d)\n", install, int(grid_id));
    NSHIM_PROC& proc = Nshim_proc();
    proc.cb = cb;
    proc.worker = true;
    proc.grid_key = Ncli_grid_key(grid_id);
    if ((proc.pmi_hdl = Vesklib_open()) == VESKLIB_NULL_HANDLE) {
        Sys_trace(0, "vesk_node_ig_wkr: cannot open handle to the service\n");
        return -1;
    }
    VESKLIB_HANDLE tmp = Vesklib_open();
    if (tmp == VESKLIB_NULL_HANDLE) {
        Sys_trace(0, "vesk_node_ig_wkr: cannot open handle to the service (2)\n");
        return -1;
    }
    int rc = fetch_model(tmp, proc.grid_key, proc, buf, buf_len);
    if (rc == 1 &&
        (Vesklib_register_event_cb(Nshim_event_cb) != 1 || Vesklib_register_invoke_cb(Nshim_ih) != 1)) {
        Sys_trace(0, "vesk_node_ig_wkr: cannot register the callbacks\n");
        rc = -1;
    }
    if (rc == 1 && Nshim_start_slots(true) != 1)
        rc = -1;
    if (rc == 1) {
        Nshim_start_tracker();
        if ((rc = Vesklib_start_ig_event_handling(tmp, proc.grid_key)) != 1) {
            Sys_trace(0, "vesk_node_ig_wkr: cannot start IG event handling (%d)\n", rc);
            rc = -1;
        }
    }
    Vesklib_close(tmp);
    if (rc == 1)
        Sys_trace(0, "vesk_node_ig_wkr: init done\n");
    return rc;
}

} // namespace

extern "C" int32_t Nshim_init(uint32_t grid_id, NSHIM_HOST_CB cb, char* model_buf, uint32_t buf_len) {
    // A plain client takes no messages, so it has no callback; a worker cannot run without one and
    // without room for the model name.
    if ((grid_id == 0 && cb != nullptr) ||
        (grid_id != 0 && (cb == nullptr || model_buf == nullptr || buf_len < NSHIM_MODEL_NAME_BUF))) {
        if (sys_trace_is_init)
            Sys_trace(0, "vesk_node_ig_wkr: bad start-up arguments (%u)\n", grid_id);
        return -1;
    }
    if (started.exchange(true)) {
        Sys_trace(0, "vesk_node_ig_wkr: already started\n");
        return -1;
    }
    if (Vesklib_init() != 1) {
        std::fprintf(stderr, "vesk_node_ig_wkr: cannot start the client library\n");
        return -1;
    }
    Vesklib_use_large_keys();
    if (!start_tracing())
        return -1;
    Nshim_ring().clear();
    NSHIM_PROC& proc = Nshim_proc();
    proc.log_ig = Vesklib_get_ig_id("__orvellan_svr_inv_IG");
    proc.widget_ig = Vesklib_get_ig_id("__orvellan_widget_models");
    proc.wgk_ig = Vesklib_get_ig_id("__orvellan_Webgatekeeper_IG");
    if (grid_id != 0)
        return start_worker(grid_id, cb, model_buf, buf_len);
    if (Nshim_start_slots(false) != 1)
        return -1;
    Sys_trace(0, "vesk_node_ig_wkr: starting as node.js client\n");
    return 1;
}

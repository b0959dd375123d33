// node_client: starting, stopping and restarting Node.js grids of a twin model, posting messages to twin
// instances and gathering the twins' statistics.
#include "mgtcli/node_client.h"

#include <jansson.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/sys_util.h"
#include "util/util_zip.h"

namespace {

constexpr uint32_t kModelFileMax = 0x40000000u - NCLI_MODELOBJ_HDR - 1;
constexpr uint32_t kInvokeTimeoutS = 60;
constexpr size_t kPathMax = 100000;
constexpr size_t kArgsMax = 1024;
constexpr const char* kStatsApp = "__orvellan_twin_statistics";
constexpr const char* kWidgetsApp = "__orvellan_widgets";
constexpr const char* kSysStatsName = "__orvellan_system_statistics";

struct Json {
    json_t* j;
    ~Json() { json_decref(j); }
};

struct File {
    FILE* f;
    ~File() {
        if (f != nullptr)
            std::fclose(f);
    }
};

// Whether a zip archive holds the model's main file: a file entry named "<model>.js". An archive that
// cannot be opened fails the start: the workers could not unpack it either.
bool zip_has_main(const char* path, const char* model) {
    zip_t* z = zip_open(path, 0, 'r');
    if (z == nullptr) {
        std::printf("Ncli_check_file: could not open zip file\n");
        return false;
    }
    const std::string want = std::string(model) + ".js";
    bool found = false;
    const int n = zip_total_entries(z);
    for (int i = 0; i < n && !found; ++i) {
        if (zip_entry_openbyindex(z, i) != 0) {
            std::printf("Ncli_check_file: could not open zip entry %d\n", i);
            break;
        }
        const char* name = zip_entry_name(z);
        if (name == nullptr) {
            std::printf("Ncli_check_file: could not get zip entry name for index %d\n", i);
            zip_entry_close(z);
            break;
        }
        found = zip_entry_isdir(z) == 0 && strncmp(name, want.c_str(), NCLI_NAME_MAX + 3) == 0;
        zip_entry_close(z);
    }
    zip_close(z);
    return found;
}

// Reads the model file behind a model object header. 1 with the object in *obj, or the call's code.
int load_model(const char* model, const char* path, std::vector<uint8_t>* obj) {
    File f{std::fopen(path, "rb")};
    if (f.f == nullptr)
        return -2;
    if (std::fseek(f.f, 0, SEEK_END) != 0)
        return -4;
    const long size = std::ftell(f.f);
    if (size < 0 || std::fseek(f.f, 0, SEEK_SET) != 0)
        return -4;
    if (uint64_t(size) > kModelFileMax)
        return -3;
    const uint32_t type = Ncli_model_type(path);
    if (type == 0 || (type == 2 && !zip_has_main(path, model)))
        return -4;
    try {
        obj->assign(NCLI_MODELOBJ_HDR + size_t(size) + 1, 0);
    } catch (const std::bad_alloc&) {
        return -3;
    }
    const uint32_t hdr[3] = {NCLI_MODELOBJ_CODE, type, uint32_t(size)};
    std::memcpy(obj->data(), hdr, sizeof hdr);
    std::memcpy(obj->data() + 12, model, std::strlen(model));
    if (size > 0 && std::fread(obj->data() + NCLI_MODELOBJ_HDR, 1, size_t(size), f.f) != size_t(size))
        return -4;
    return 1;
}

// Reads the reply of an invocation (at least a VESK_INVOKE_RESULT). 1, or -1.
int read_invoke_result(VESKLIB_HANDLE h, uint32_t len, VESK_INVOKE_RESULT* r, int read_fail, int flush_fail,
                       int* code) {
    if (len < sizeof *r) {
        Sys_trace(0, "Tr [ncl-ir 0] %u\n", len);
        if (len > 0)
            Vesklib_flush_read_data(h);
        *code = read_fail;
        return -1;
    }
    if (Vesklib_get_read_data(h, r, sizeof *r) != 1) {
        *code = read_fail;
        return -1;
    }
    if (len > sizeof *r && Vesklib_flush_read_data(h) != 1) {
        *code = flush_fail;
        return -1;
    }
    return 1;
}

// Reads a grid object whole. 1, or -1 (not readable), -2 (not a grid object of a Node.js grid).
int read_igobj(VESKLIB_HANDLE h, const VESK_OBJKEY& key, NCLI_IGOBJ* obj) {
    uint32_t len = 0;
    if (Vesklib_read_obj(h, 0, &len, key) != 1)
        return -1;
    if (len != sizeof *obj) {
        if (len > 0)
            Vesklib_flush_read_data(h);
        return -2;
    }
    if (Vesklib_get_read_data(h, obj, sizeof *obj) != 1)
        return -1;
    return obj->code == NCLI_IGOBJ_CODE && Ncli_is_model_key(obj->model_key) ? 1 : -2;
}

bool name_ok(const char* s) {
    return s != nullptr && strnlen(s, NCLI_NAME_MAX + 1) <= NCLI_NAME_MAX;
}

} // namespace

std::string Ncli_grid_name(const char* model) {
    return "__" + std::string(model) + "_IG";
}

VESK_OBJKEY Ncli_grid_key(uint32_t grid_id) {
    VESK_OBJKEY k{};
    k.app_id = MGTI_APPID_SYSTEM_INVGRID;
    k.obj_id.u32_comp[0] = grid_id;
    k.obj_id.u32_comp[1] = MGTI_IG_TYPE_NODE;
    k.obj_id.u32_comp[2] = NCLI_IGOBJ_TAG;
    return k;
}

VESK_OBJKEY Ncli_model_key(uint32_t app_id) {
    VESK_OBJKEY k{};
    k.app_id = MGTI_APPID_SYSTEM_INVGRID;
    k.obj_id.u32_comp[0] = NCLI_MODEL_TAG;
    k.obj_id.u32_comp[1] = MGTI_IG_TYPE_NODE;
    k.obj_id.u32_comp[2] = app_id;
    k.obj_id.u32_comp[3] = app_id;
    return k;
}

bool Ncli_is_model_key(const VESK_OBJKEY& k) {
    return k.app_id == MGTI_APPID_SYSTEM_INVGRID && k.obj_id.u32_comp[0] == NCLI_MODEL_TAG &&
           k.obj_id.u32_comp[1] == MGTI_IG_TYPE_NODE && k.obj_id.u32_comp[2] == k.obj_id.u32_comp[3];
}

bool Ncli_model_name_ok(const char* model) {
    if (model == nullptr)
        return false;
    const size_t n = strnlen(model, NCLI_NAME_MAX + 1);
    if (n == 0 || n > NCLI_NAME_MAX || std::strcmp(model, ".") == 0 || std::strcmp(model, "..") == 0)
        return false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(model[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\')
            return false;
    }
    return true;
}

uint32_t Ncli_model_type(const char* path) {
    const char* dot = std::strrchr(path, '.');
    if (dot == nullptr)
        return 0;
    if (std::strcmp(dot, ".js") == 0)
        return 1;
    if (std::strcmp(dot, ".zip") == 0)
        return 2;
    return 0;
}

bool Ncli_build_dt_msg(const char* model, const char* id, int64_t source, const void* payload, uint32_t len,
                       std::string* out) {
    Json doc{json_object()};
    if (doc.j == nullptr || json_object_set_new(doc.j, "Model", json_string(model)) != 0 ||
        json_object_set_new(doc.j, "Id", json_string(id)) != 0 ||
        json_object_set_new(doc.j, "Source", json_integer(source)) != 0)
        return false;
    char* text = json_dumps(doc.j, JSON_COMPACT | JSON_PRESERVE_ORDER);
    if (text == nullptr)
        return false;
    const uint32_t jlen = uint32_t(std::strlen(text));
    out->assign(4 + size_t(jlen) + len, '\0');
    std::memcpy(&(*out)[0], &jlen, 4);
    std::memcpy(&(*out)[4], text, jlen);
    if (len > 0)
        std::memcpy(&(*out)[4 + jlen], payload, len);
    std::free(text);
    return true;
}

int Ncli_put_string_keyed(VESKLIB_HANDLE h, const char* app_name, const char* obj_name, const void* data,
                          uint32_t len, const VESKLIB_OBJ_PARAMS_EXT* params) {
    const size_t n = std::strlen(obj_name);
    if (n == 0)
        return VESKLIB_ERR_BAD_ARGS;
    std::vector<uint8_t> wide(2 * n + 2, 0);
    VESK_OBJKEY key;
    if (Vesklib_make_string_key(app_name, obj_name, wide.data(), &key) != 1)
        return VESKLIB_ERR_BAD_KEY;
    key.flags = VESK_OBJKEY_FLAG_STRING | VESK_OBJKEY_FLAG_EXT_ID;
    VESKLIB_EXTDATA_DESCR d{};
    d.pobj_data = data;
    d.obj_data_len = len;
    d.num_blocks = 1;
    d.block_list[0] = VESKLIB_BLOCK_DESCR{wide.data(), uint32_t(2 * n), MGTI_EXTDATA_KEYSTRING};
    uint32_t status = 0, version = 0;
    return Vesklib_put_obj_ext_opt(h, 0, 0, &d, sizeof d, VESKLIB_PUT_EXTDATA, key, params, nullptr, &status,
                                   &version);
}

int Ncli_stats_doc(const char* model, const NCLI_STATS_REC& r, std::string* out) {
    Json doc{json_object()};
    if (doc.j == nullptr)
        return -9;
    const double avg_size = r.active != 0 ? double(r.obj_bytes) / double(r.active) : 0.0;
    const double avg_msg = r.messages != 0 ? double(r.msg_bytes) / double(r.messages) : 0.0;
    if (json_object_set_new(doc.j, "name", json_string(model)) != 0)
        return -10;
    if (json_object_set_new(doc.j, "status", json_string("Running")) != 0)
        return -11;
    if (json_object_set_new(doc.j, "averageSize", json_real(avg_size)) != 0)
        return -10;
    if (json_object_set_new(doc.j, "averageMessageSize", json_real(avg_msg)) != 0)
        return -12;
    if (json_object_set_new(doc.j, "messagesPerSecond", json_real(double(r.messages) / 5.0)) != 0)
        return -14;
    if (json_object_set_new(doc.j, "totalInstances", json_integer(r.instances)) != 0)
        return -15;
    if (json_object_set_new(doc.j, "totalActiveInstances", json_integer(r.active)) != 0)
        return -16;
    if (json_object_set_new(doc.j, "totalMessages", json_integer(r.messages)) != 0)
        return -17;
    char* text = json_dumps(doc.j, JSON_COMPACT | JSON_PRESERVE_ORDER);
    if (text == nullptr)
        return -18;
    out->assign(text);
    std::free(text);
    return 1;
}

extern "C" {

int32_t Ncli_start_ig(uint32_t h, const char* model, const char* path, const char* args, uint32_t* grid_id) {
    if (h == VESKLIB_NULL_HANDLE || !Ncli_model_name_ok(model) || path == nullptr ||
        strnlen(path, kPathMax + 1) > kPathMax || args == nullptr || strnlen(args, kArgsMax + 1) > kArgsMax)
        return -1;
    const std::string grid = Ncli_grid_name(model);
    uint8_t exists = 0;
    if (Vesklib_ig_exists(h, grid.c_str(), &exists) != 1)
        return -5;
    if (exists)
        return -6;
    std::vector<uint8_t> obj;
    int rc = load_model(model, path, &obj);
    if (rc != 1)
        return rc;
    if ((rc = Vesklib_init()) != 1)
        return rc;
    Vesklib_use_large_keys();
    uint32_t app_id = 0;
    if ((rc = Vesklib_convert_appname_to_app_id(model, uint32_t(std::strlen(model)), &app_id)) != 1)
        return rc;
    const VESK_OBJKEY mkey = Ncli_model_key(app_id);
    rc = Vesklib_store_obj(h, 0, obj.data(), uint32_t(obj.size()), 0, mkey);
    if (rc == VESKLIB_ERR_OBJ_EXISTS) {
        Vesklib_remove_obj(h, 0, mkey);
        rc = Vesklib_store_obj(h, 0, obj.data(), uint32_t(obj.size()), 0, mkey);
    }
    if (rc != 1) {
        Sys_trace(0, "Tr [ncl-sig 0] %d\n", rc);
        return -5;
    }
    NCLI_IGOBJ ig{};
    std::memcpy(ig.ig.name, grid.data(), grid.size());
    ig.ig.ig_id = Vesklib_get_ig_id(grid.c_str());
    std::memcpy(ig.ig.worker_args, args, std::strlen(args));
    ig.code = NCLI_IGOBJ_CODE;
    ig.model_key = mkey;
    VESKLIB_OBJ_PARAMS_EXT prm{};
    prm.allow_repl = 1;
    uint32_t status = 0, version = 0;
    rc = Vesklib_put_obj_ext_opt(h, 0, 0, &ig, sizeof ig, 0, Ncli_grid_key(ig.ig.ig_id), &prm, nullptr,
                                 &status, &version);
    if (rc != 1) {
        Sys_trace(0, "Tr [ncl-sig 1] %d\n", rc);
        Vesklib_remove_obj(h, 0, mkey);
        return rc;
    }
    if (grid_id != nullptr)
        *grid_id = ig.ig.ig_id;
    uint32_t reg = 0;
    if (Vesklib_register_appname_hdl(h, model, uint32_t(std::strlen(model)), &reg) != 1)
        return -5;
    return 1;
}

int32_t Ncli_stop_ig(uint32_t h, const char* model, uint8_t clear) {
    if (h == VESKLIB_NULL_HANDLE || model == nullptr || strnlen(model, NCLI_NAME_MAX + 1) > NCLI_NAME_MAX)
        return -1;
    const std::string grid = Ncli_grid_name(model);
    uint8_t exists = 0;
    if (Vesklib_ig_exists(h, grid.c_str(), &exists) != 1)
        return -2;
    if (!exists)
        return -3;
    const VESK_OBJKEY gkey = Ncli_grid_key(Vesklib_get_ig_id(grid.c_str()));
    NCLI_IGOBJ ig;
    int rc = read_igobj(h, gkey, &ig);
    if (rc != 1)
        return rc == -1 ? -3 : -2;
    if (clear) {
        uint32_t app_id = 0;
        if (Vesklib_convert_appname_to_app_id(model, uint32_t(std::strlen(model)), &app_id) == 1)
            Vesklib_clear_objects(h, app_id);
    }
    Vesklib_remove_obj(h, 0, ig.model_key);
    rc = Vesklib_remove_obj(h, 0, gkey);
    return rc == 1 || rc == VESKLIB_ERR_OBJ_NOT_FOUND ? 1 : -2;
}

int32_t Ncli_restart_ig(uint32_t h, const char* model) {
    if (h == VESKLIB_NULL_HANDLE)
        return -1;
    if (model == nullptr || strnlen(model, NCLI_NAME_MAX + 1) > NCLI_NAME_MAX)
        return -2;
    const std::string grid = Ncli_grid_name(model);
    uint8_t exists = 0;
    if (Vesklib_ig_exists(h, grid.c_str(), &exists) != 1)
        return -3;
    if (!exists)
        return -4;
    const VESK_OBJKEY gkey = Ncli_grid_key(Vesklib_get_ig_id(grid.c_str()));
    NCLI_IGOBJ ig;
    int rc = read_igobj(h, gkey, &ig);
    if (rc != 1)
        return rc == -1 ? -5 : -6;
    rc = Vesklib_remove_obj(h, 0, gkey);
    if (rc != 1)
        return rc == VESKLIB_ERR_OBJ_NOT_FOUND ? -3 : -7;
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    VESKLIB_OBJ_PARAMS_EXT prm{};
    prm.allow_repl = 1;
    uint32_t status = 0, version = 0;
    rc = Vesklib_put_obj_ext_opt(h, 0, 0, &ig, sizeof ig, 0, gkey, &prm, nullptr, &status, &version);
    return rc == 1 ? 1 : -8;
}

int32_t Ncli_post_msg(uint32_t h, uint32_t grid_id, uint8_t outside, const char* model, const char* id,
                      const void* ev_params, const void* payload, uint32_t len) {
    if (len > NCLI_MAX_PAYLOAD || h == VESKLIB_NULL_HANDLE || !name_ok(model) || !name_ok(id) ||
        ev_params != nullptr || (payload == nullptr && len > 0))
        return -1;
    std::string msg;
    if (!Ncli_build_dt_msg(model, id, outside ? -1 : int64_t(grid_id), payload, len, &msg))
        return -2;
    uint32_t app_id = 0;
    VESK_OBJKEY key;
    if (Vesklib_convert_appname_to_app_id(model, uint32_t(std::strlen(model)), &app_id) != 1 ||
        Vesklib_make_string_key(model, id, nullptr, &key) != 1)
        return -1;
    struct {
        VESK_INDEX_HDR hdr;
        VESK_OBJKEY key;
    } req{};
    static_assert(sizeof req == 144);
    req.hdr.reserved = VESKLIB_INDEX_OP_INVOKE_ONE_KEY;
    req.hdr.app_id = app_id;
    req.hdr.num_index = 1;
    req.hdr.invoke_op = 1;
    req.hdr.timeout_s = kInvokeTimeoutS;
    req.hdr.immediate_params = VESKLIB_PARAMS_KEY_IS_POINTER;
    const uint32_t plen = uint32_t(msg.size());
    const char* pdata = msg.data();
    auto* area = reinterpret_cast<uint8_t*>(&req.hdr.params_key);
    std::memcpy(area, &plen, sizeof plen);
    std::memcpy(area + 24, &pdata, sizeof pdata);
    req.hdr.invgrid_id = grid_id;
    req.hdr.mode_ext = 2;
    req.key = key;
    uint32_t rlen = 0;
    int rc = Vesklib_invoke(h, 0, &req.hdr, sizeof req, &rlen);
    if (rc != 1)
        return rc;
    VESK_INVOKE_RESULT r;
    int code = 0;
    if (read_invoke_result(h, rlen, &r, -3, -3, &code) != 1)
        return code;
    return r.num_failed != 0 ? -4 : 1;
}

int32_t Ncli_gen_stats(uint32_t h, uint32_t grid_id, const char* model) {
    if (h == VESKLIB_NULL_HANDLE || grid_id == 0 || model == nullptr)
        return -1;
    uint32_t app_id = 0;
    if (Vesklib_convert_appname_to_app_id(model, uint32_t(strnlen(model, NCLI_NAME_MAX + 1)), &app_id) != 1)
        return -2;
    VESK_INDEX_HDR q{};
    q.reserved = VESKLIB_INDEX_OP_INVOKE;
    q.app_id = MGTI_APPID_INVOKE_ONCE;
    q.invoke_op = 2;
    q.merge_op = NCLI_PMI1_MERGE;
    q.timeout_s = kInvokeTimeoutS;
    q.event_app_id = MGTI_APPID_INVOKE_ONCE;
    q.immediate_params = VESKLIB_PARAMS_IMMEDIATE;
    q.invgrid_id = grid_id;
    uint32_t rlen = 0;
    int rc = Vesklib_invoke(h, 0, &q, sizeof q, &rlen);
    if (rc != 1)
        return rc;
    VESK_INVOKE_RESULT r;
    int code = 0;
    if (read_invoke_result(h, rlen, &r, -3, -4, &code) != 1)
        return code;
    if (r.num_failed != 0)
        return -5;
    if (r.num_successful == 0)
        return -6;
    uint32_t len = 0;
    if ((rc = Vesklib_read_obj(h, 0, &len, r.results_key)) != 1)
        return rc;
    NCLI_STATS_REC rec;
    if (len != sizeof rec) {
        if (len > 0 && Vesklib_flush_read_data(h) != 1)
            return -7;
        return -8;
    }
    if (Vesklib_get_read_data(h, &rec, sizeof rec) != 1)
        return -8;
    std::string doc;
    if ((rc = Ncli_stats_doc(model, rec, &doc)) != 1)
        return rc;
    std::printf("Stats data: %s\n", doc.c_str());
    rc = Ncli_put_string_keyed(h, kStatsApp, model, doc.data(), uint32_t(doc.size()), nullptr);
    if (rc == VESKLIB_ERR_BAD_KEY)
        return -19;
    if (rc < 0)
        return -20;
    Vesklib_remove_obj(h, 0, r.results_key);
    return 1;
}

int32_t Ncli_start_sys_stats(uint32_t h) {
    if (h == VESKLIB_NULL_HANDLE)
        return -1;
    Json doc{json_object()};
    if (doc.j == nullptr)
        return -1;
    if (json_object_set_new(doc.j, "name", json_string(kSysStatsName)) != 0)
        return -2;
    char* text = json_dumps(doc.j, JSON_COMPACT | JSON_PRESERVE_ORDER);
    if (text == nullptr)
        return -3;
    const std::string spec(text);
    std::free(text);
    std::printf("Sys stats widget spec: %s\n", spec.c_str());
    const int rc =
        Ncli_put_string_keyed(h, kWidgetsApp, kSysStatsName, spec.data(), uint32_t(spec.size()), nullptr);
    if (rc == VESKLIB_ERR_BAD_KEY)
        return -4;
    return rc < 0 ? -5 : 1;
}

// ---- diagnostics ------------------------------------------------------------------------------------------

namespace {

constexpr const char* kQueryApp = "StatusTracker";
constexpr const char* kSvrInvGrid = "__orvellan_svr_inv_IG";
// A widget query over the status trackers' properties, as the web connector sends one: a table of every
// tracker (no "where"), with each member the server invocation grid copies into a query result.
constexpr char kStatusQuery[] =
    R"({"queryName":"StatusTrackerQuery","modelName":"StatusTracker","resultsType":"table",)"
    R"("continuous":false,"iconShape":"triangle","iconColor":"yellow","propertyNames":["Id","status",)"
    R"("lastUpdate","alarmState","location"],"rowLimit":100000,"where":null})";
static_assert(sizeof kStatusQuery - 1 == 247);

constexpr const char* kGateApp = "__orvellan_Webgatekeeper";
constexpr const char* kGateQueue = "msgq_message";
constexpr uint32_t kMsgqWord = 0xA5A60111u;
constexpr uint16_t kMsgqItemCode = 0xA5A5u;
constexpr int kMsgqEmptyChecks = 10;
constexpr int kMsgqBatch = 10;

// A message as the test enqueues it: the word, then two counters.
struct MsgqMsg {
    uint32_t word;
    uint32_t c0, c1;
};
static_assert(sizeof(MsgqMsg) == 12);

// A message as a read of the queue hands it back.
struct MSGQRECVMSG {
    uint16_t lead;   // the message's first two bytes
    uint16_t code;   // 0xA5A5
    uint32_t time;   // seconds since the epoch when it was queued
    uint32_t length; // payload bytes (the message minus its first four)
    uint32_t c0, c1; // the payload: the two counters
};
static_assert(sizeof(MSGQRECVMSG) == 20);
static_assert(offsetof(MSGQRECVMSG, code) == 2 && offsetof(MSGQRECVMSG, length) == 8 &&
              offsetof(MSGQRECVMSG, c0) == 12);

// Reads the whole queue: 1 with the records, -109 for an empty queue, the client's code, or -1 when the
// queue's bytes are not whole records.
int msgq_read(VESKLIB_HANDLE h, const VESK_OBJKEY& key, std::vector<MSGQRECVMSG>* recs) {
    recs->clear();
    uint32_t len = 0;
    int rc = Vesklib_read_obj(h, 0, &len, key);
    if (rc != 1)
        return rc;
    if (len % sizeof(MSGQRECVMSG) != 0) {
        Sys_trace(0, "Ncli_test_msgq: queue of %u bytes is not whole messages\n", len);
        if (len > 0)
            Vesklib_flush_read_data(h);
        return -1;
    }
    recs->resize(len / sizeof(MSGQRECVMSG));
    if (len > 0 && (rc = Vesklib_get_read_data(h, recs->data(), len)) != 1)
        return rc;
    return 1;
}

// Whether the records are exactly the n messages sent, in order: counters (c0, c1), (c0 + 1, c1 + 1), ...
bool msgq_match(const std::vector<MSGQRECVMSG>& recs, size_t n, uint32_t c0, uint32_t c1) {
    if (recs.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        const MSGQRECVMSG& r = recs[i];
        if (r.lead != uint16_t(kMsgqWord & 0xFFFFu) || r.code != kMsgqItemCode || r.length != 8 ||
            r.c0 != c0 + i || r.c1 != c1 + i)
            return false;
    }
    return true;
}

int msgq_put(VESKLIB_HANDLE h, const VESK_OBJKEY& key, uint32_t c0, uint32_t c1) {
    const MsgqMsg m{kMsgqWord, c0, c1};
    return Vesklib_update_obj(h, 0, &m, sizeof m, key);
}

// One read of the queue that must hand back these messages: 1, the client's code, or -1.
int msgq_expect(VESKLIB_HANDLE h, const VESK_OBJKEY& key, size_t n, uint32_t c0, uint32_t c1) {
    std::vector<MSGQRECVMSG> recs;
    const int rc = msgq_read(h, key, &recs);
    if (rc != 1)
        return rc;
    if (!msgq_match(recs, n, c0, c1)) {
        Sys_trace(0, "Ncli_test_msgq: read %zu messages, expected %zu from %u\n", recs.size(), n, c0);
        return -1;
    }
    return 1;
}

int msgq_steps(VESKLIB_HANDLE h, const VESK_OBJKEY& key) {
    Sys_trace(0, "Enqueue first msg...\n");
    const MsgqMsg first{kMsgqWord, 100, 101};
    int rc = Vesklib_store_obj(h, 0, &first, sizeof first, 0, key);
    if (rc == VESKLIB_ERR_OBJ_EXISTS) {
        // A queue left by an earlier run: start from a new one.
        Vesklib_remove_obj(h, 0, key);
        rc = Vesklib_store_obj(h, 0, &first, sizeof first, 0, key);
    }
    if (rc != 1)
        return rc;
    Sys_trace(0, "Read messages...\n");
    for (int i = 0; i < 2; ++i)
        if ((rc = msgq_expect(h, key, 1, 100, 101)) != 1)
            return rc;
    Sys_trace(0, "Purge messages...\n");
    if ((rc = Vesklib_update_obj(h, 0, nullptr, 0, key)) != 1)
        return rc;
    Sys_trace(0, "Check queue is empty...\n");
    for (int i = 0; i < kMsgqEmptyChecks; ++i) {
        std::vector<MSGQRECVMSG> recs;
        rc = msgq_read(h, key, &recs);
        if (rc == 1) {
            Sys_trace(0, "Ncli_test_msgq: %zu messages after the purge\n", recs.size());
            return -1;
        }
        if (rc != VESKLIB_ERR_OBJ_NOT_FOUND)
            return rc;
    }
    Sys_trace(0, "Enqueue %d msgs...\n", kMsgqBatch);
    for (int i = 0; i < kMsgqBatch; ++i)
        if ((rc = msgq_put(h, key, 200 + i, 201 + i)) != 1)
            return rc;
    Sys_trace(0, "Read messages...\n");
    if ((rc = msgq_expect(h, key, kMsgqBatch, 200, 201)) != 1)
        return rc;
    Sys_trace(0, "Enqueue one more msg...\n");
    if ((rc = msgq_put(h, key, 300, 301)) != 1)
        return rc;
    Sys_trace(0, "Purge messages...\n");
    if ((rc = Vesklib_update_obj(h, 0, nullptr, 0, key)) != 1)
        return rc;
    Sys_trace(0, "Read remaining msg...\n");
    return msgq_expect(h, key, 1, 300, 301);
}

} // namespace

int32_t Ncli_test_query(uint32_t h) {
    if (h == VESKLIB_NULL_HANDLE)
        return -1;
    uint32_t app_id = 0;
    if (Vesklib_convert_appname_to_app_id(kQueryApp, uint32_t(std::strlen(kQueryApp)), &app_id) != 1)
        return -2;
    VESK_INDEX_HDR q{};
    q.reserved = VESKLIB_INDEX_OP_INVOKE;
    q.app_id = app_id;
    q.invoke_op = 1;
    q.timeout_s = kInvokeTimeoutS;
    q.immediate_params = VESKLIB_PARAMS_KEY_IS_POINTER;
    const uint32_t plen = uint32_t(sizeof kStatusQuery - 1);
    const char* pdata = kStatusQuery;
    auto* area = reinterpret_cast<uint8_t*>(&q.params_key);
    std::memcpy(area, &plen, sizeof plen);
    std::memcpy(area + 24, &pdata, sizeof pdata);
    q.invgrid_id = Vesklib_get_ig_id(kSvrInvGrid);
    std::printf("Start server pmi for query 4 app_id %d ...\n", int(app_id));
    uint32_t rlen = 0;
    VESK_INVOKE_RESULT r{};
    int rc = Vesklib_invoke(h, 0, &q, sizeof q, &rlen);
    if (rc != 1 || rlen != sizeof r) {
        std::printf("Invoke returns %d objlen %d sizeof(ires) %d\n", rc, int(rlen), int(sizeof r));
        if (rc == 1 && rlen > 0)
            Vesklib_flush_read_data(h);
        return -3;
    }
    if (Vesklib_get_read_data(h, &r, sizeof r) != 1)
        return -3;
    std::printf("Invoke results: %u successful, %u failed\n", unsigned(r.num_successful),
                unsigned(r.num_failed));
    if (r.num_successful == 0) {
        std::printf("no query results\n");
        return -4;
    }
    uint32_t len = 0;
    if ((rc = Vesklib_read_obj(h, 0, &len, r.results_key)) != 1)
        return -6;
    std::string text;
    try {
        text.assign(len, '\0');
    } catch (const std::bad_alloc&) {
        Vesklib_flush_read_data(h);
        return -5;
    }
    if (len > 0 && Vesklib_get_read_data(h, text.data(), len) != 1)
        return -6;
    std::printf("Query results: %s\n", text.c_str());
    Vesklib_remove_obj(h, 0, r.results_key);
    return 1;
}

int32_t Ncli_test_msgq(uint32_t h) {
    if (h == VESKLIB_NULL_HANDLE)
        return -1;
    VESK_OBJKEY key;
    if (Vesklib_make_string_key(kGateApp, kGateQueue, nullptr, &key) != 1)
        return -1;
    // The connector's queue is named by the string's digest alone: the object carries no key string.
    key.flags &= uint8_t(~VESK_OBJKEY_FLAG_STRING);
    const int rc = msgq_steps(h, key);
    Sys_trace(0, "Ncli_test_msgq returns %d\n", rc);
    return rc;
}

} // extern "C"

// vesk_runner_addon: the N-API binding of the Node.js twin runner to libvesk_node_interop. The library calls
// its host callback on its own message threads (one per slot) and needs the answer before it goes on; the
// JavaScript model runs only on Node's main thread. So each callback becomes a call queued to the main thread
// through a thread-safe function, and the library's thread waits for its result. The JavaScript side calls
// the library's exports directly: they only record or queue and never wait for the store.
#include <node_api.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "vesk/nshim.h"

namespace {

// One host callback waiting for the model's answer.
struct Call {
    uint64_t op;
    const char* model;
    const char* instance;
    std::string data;
    bool has_data;
    uint64_t n;
    int32_t result = -1;
    bool done = false;
    std::mutex m;
    std::condition_variable cv;
};

napi_threadsafe_function g_tsfn = nullptr;

void finish(Call* c, int32_t result) {
    std::lock_guard<std::mutex> l(c->m);
    c->result = result;
    c->done = true;
    c->cv.notify_one();
}

// On the main thread: the JavaScript handler (op, model, instance, data or null, n) answers with a number.
// A throw or anything but a number fails the call.
void call_js(napi_env env, napi_value handler, void*, void* data) {
    Call* c = static_cast<Call*>(data);
    if (env == nullptr || handler == nullptr) {
        finish(c, -1);
        return;
    }
    napi_value args[5], undefined, ret;
    napi_get_undefined(env, &undefined);
    napi_create_double(env, double(c->op), &args[0]);
    napi_create_string_utf8(env, c->model, NAPI_AUTO_LENGTH, &args[1]);
    napi_create_string_utf8(env, c->instance, NAPI_AUTO_LENGTH, &args[2]);
    if (c->has_data)
        napi_create_string_utf8(env, c->data.data(), c->data.size(), &args[3]);
    else
        napi_get_null(env, &args[3]);
    napi_create_double(env, double(c->n), &args[4]);
    int32_t result = -1;
    if (napi_call_function(env, undefined, handler, 5, args, &ret) == napi_ok) {
        napi_valuetype t;
        if (napi_typeof(env, ret, &t) == napi_ok && t == napi_number)
            napi_get_value_int32(env, ret, &result);
    } else {
        bool pending = false;
        napi_is_exception_pending(env, &pending);
        if (pending) {
            napi_value e;
            napi_get_and_clear_last_exception(env, &e);
            napi_value s;
            size_t len = 0;
            char text[512] = {};
            if (napi_coerce_to_string(env, e, &s) == napi_ok &&
                napi_get_value_string_utf8(env, s, text, sizeof text, &len) == napi_ok)
                Nshim_trace_msg((std::string("model handler threw: ") + text).c_str());
        }
    }
    finish(c, result);
}

// The library's host callback, on one of its message threads. The text of a state or message ends at its
// first zero byte (the library keeps one after it).
int32_t host_cb(uint64_t op, const char* model, const char* instance, const void* data, uint64_t n) {
    Call c;
    c.op = op;
    c.model = model != nullptr ? model : "";
    c.instance = instance != nullptr ? instance : "";
    c.has_data = data != nullptr;
    c.n = n;
    if (data != nullptr) {
        const char* p = static_cast<const char*>(data);
        c.data.assign(p, op == NSHIM_OP_STATE ? strnlen(p, size_t(n)) : std::strlen(p));
    }
    if (g_tsfn == nullptr || napi_call_threadsafe_function(g_tsfn, &c, napi_tsfn_blocking) != napi_ok)
        return -1;
    std::unique_lock<std::mutex> l(c.m);
    c.cv.wait(l, [&] { return c.done; });
    return c.result;
}

// ---- argument helpers -------------------------------------------------------------------------------------

napi_value throw_type(napi_env env, const char* msg) {
    napi_throw_type_error(env, nullptr, msg);
    return nullptr;
}

bool get_args(napi_env env, napi_callback_info info, size_t want, napi_value* argv) {
    size_t argc = want;
    if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc < want) {
        throw_type(env, "missing arguments");
        return false;
    }
    return true;
}

bool get_string(napi_env env, napi_value v, std::string* out) {
    size_t len = 0;
    if (napi_get_value_string_utf8(env, v, nullptr, 0, &len) != napi_ok) {
        throw_type(env, "a string was expected");
        return false;
    }
    out->assign(len, '\0');
    return napi_get_value_string_utf8(env, v, out->data(), len + 1, &len) == napi_ok;
}

// A string or a Buffer as bytes.
bool get_bytes(napi_env env, napi_value v, std::string* out) {
    bool is_buffer = false;
    if (napi_is_buffer(env, v, &is_buffer) == napi_ok && is_buffer) {
        void* p = nullptr;
        size_t len = 0;
        napi_get_buffer_info(env, v, &p, &len);
        out->assign(static_cast<const char*>(p), len);
        return true;
    }
    return get_string(env, v, out);
}

napi_value number(napi_env env, double d) {
    napi_value v;
    napi_create_double(env, d, &v);
    return v;
}

// ---- exports
// ------------------------------------------------------------------------------------------------

// start(gridId, handler) -> the model name. Starts the library as the grid's worker; the handler answers
// its callbacks from then on.
napi_value start(napi_env env, napi_callback_info info) {
    napi_value argv[2];
    if (!get_args(env, info, 2, argv))
        return nullptr;
    uint32_t grid = 0;
    napi_valuetype t;
    if (napi_get_value_uint32(env, argv[0], &grid) != napi_ok || grid == 0)
        return throw_type(env, "a grid id was expected");
    if (napi_typeof(env, argv[1], &t) != napi_ok || t != napi_function)
        return throw_type(env, "a handler function was expected");
    if (g_tsfn != nullptr) {
        napi_throw_error(env, nullptr, "the twin runner is started already");
        return nullptr;
    }
    napi_value name;
    napi_create_string_utf8(env, "vesk twin host callback", NAPI_AUTO_LENGTH, &name);
    if (napi_create_threadsafe_function(env, argv[1], nullptr, name, 0, 1, nullptr, nullptr, nullptr, call_js,
                                        &g_tsfn) != napi_ok) {
        napi_throw_error(env, nullptr, "cannot queue calls to the main thread");
        return nullptr;
    }
    char model[NSHIM_MODEL_NAME_BUF + 1] = {};
    if (Nshim_init(grid, host_cb, model, NSHIM_MODEL_NAME_BUF) != 1) {
        napi_throw_error(env, nullptr, "the worker shim could not start (see its trace)");
        return nullptr;
    }
    napi_value out;
    napi_create_string_utf8(env, model, NAPI_AUTO_LENGTH, &out);
    return out;
}

// putObject(model, id, stateText) -> the ids of the instances to drop from memory, or null when the state
// was not taken.
napi_value put_object(napi_env env, napi_callback_info info) {
    napi_value argv[3];
    std::string model, id, state;
    if (!get_args(env, info, 3, argv) || !get_string(env, argv[0], &model) ||
        !get_string(env, argv[1], &id) || !get_string(env, argv[2], &state))
        return nullptr;
    state.push_back('\0'); // the stored state ends with its zero byte
    char** drop = nullptr;
    uint32_t ndrop = 0;
    napi_value out;
    if (Nshim_put_object(model.c_str(), id.c_str(), state.data(), uint32_t(state.size()), &drop, &ndrop) !=
        1) {
        napi_get_null(env, &out);
        return out;
    }
    napi_create_array_with_length(env, ndrop, &out);
    for (uint32_t i = 0; i < ndrop; ++i) {
        napi_value s;
        napi_create_string_utf8(env, drop[i], NAPI_AUTO_LENGTH, &s);
        napi_set_element(env, out, i, s);
    }
    if (ndrop != 0)
        Nshim_free_lrulist(drop, ndrop);
    return out;
}

// sendToTwin(model, id, data) and sendToSource(model, id, data) -> 1, or -1 when not queued.
template <int32_t (*F)(const char*, const char*, const void*, uint32_t)>
napi_value send(napi_env env, napi_callback_info info) {
    napi_value argv[3];
    std::string model, id, data;
    if (!get_args(env, info, 3, argv) || !get_string(env, argv[0], &model) ||
        !get_string(env, argv[1], &id) || !get_bytes(env, argv[2], &data))
        return nullptr;
    return number(env, F(model.c_str(), id.c_str(), data.data(), uint32_t(data.size())));
}

// log(model, code0, code1, text)
napi_value log_msg(napi_env env, napi_callback_info info) {
    napi_value argv[4];
    std::string model, text;
    uint32_t c0 = 0, c1 = 0;
    if (!get_args(env, info, 4, argv) || !get_string(env, argv[0], &model) ||
        napi_get_value_uint32(env, argv[1], &c0) != napi_ok ||
        napi_get_value_uint32(env, argv[2], &c1) != napi_ok || !get_string(env, argv[3], &text))
        return nullptr;
    Nshim_log_msg(model.c_str(), nullptr, uint8_t(c0), uint8_t(c1), text.c_str());
    return nullptr;
}

// setSchema(model, schemaText)
napi_value set_schema(napi_env env, napi_callback_info info) {
    napi_value argv[2];
    std::string model, schema;
    if (!get_args(env, info, 2, argv) || !get_string(env, argv[0], &model) ||
        !get_string(env, argv[1], &schema))
        return nullptr;
    Nshim_set_js_schema(model.c_str(), schema.c_str());
    return nullptr;
}

// trace(text)
napi_value trace(napi_env env, napi_callback_info info) {
    napi_value argv[1];
    std::string text;
    if (!get_args(env, info, 1, argv) || !get_string(env, argv[0], &text))
        return nullptr;
    Nshim_trace_msg(text.c_str());
    return nullptr;
}

// setMaxMem(bytes)
napi_value set_max_mem(napi_env env, napi_callback_info info) {
    napi_value argv[1];
    double d = 0;
    if (!get_args(env, info, 1, argv) || napi_get_value_double(env, argv[0], &d) != napi_ok || !(d >= 0))
        return throw_type(env, "a byte count was expected");
    Nshim_set_max_mem(d >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(d));
    return nullptr;
}

// jsPath() -> the directory of the model's files, ending in "/".
napi_value js_path(napi_env env, napi_callback_info) {
    napi_value out;
    napi_create_string_utf8(env, Nshim_get_js_path(), NAPI_AUTO_LENGTH, &out);
    return out;
}

napi_value init(napi_env env, napi_value exports) {
    const napi_property_descriptor props[] = {
        {"start", nullptr, start, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"putObject", nullptr, put_object, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"sendToTwin", nullptr, send<Nshim_send_to_twin>, nullptr, nullptr, nullptr, napi_enumerable,
         nullptr},
        {"sendToSource", nullptr, send<Nshim_send_to_source>, nullptr, nullptr, nullptr, napi_enumerable,
         nullptr},
        {"log", nullptr, log_msg, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"setSchema", nullptr, set_schema, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"trace", nullptr, trace, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"setMaxMem", nullptr, set_max_mem, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
        {"jsPath", nullptr, js_path, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
    };
    napi_define_properties(env, exports, sizeof props / sizeof props[0], props);
    return exports;
}

} // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, init)

// nshim_out: outgoing twin messages, log records and schemas of the Node.js host.
#include "node/nshim_out.h"

#include <jansson.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "common/sys_util.h"
#include "mgtcli/node_client.h"
#include "node/nshim_msg.h"
#include "node/nshim_worker.h"

namespace {

constexpr const char* kLogApp = "__orvellan_logging";
constexpr const char* kWgkApp = "__orvellan_Webgatekeeper";
constexpr const char* kWidgetModelsApp = "__orvellan_widget_models";

std::atomic<bool> log_registered{false};
std::atomic<bool> wgk_registered{false};
std::atomic<bool> warned_log_full{false};
std::atomic<bool> warned_schema_full{false};

void register_app(VESKLIB_HANDLE h, const char* app, std::atomic<bool>* once, const char* site) {
    if (once != nullptr && once->exchange(true))
        return;
    uint32_t id = 0;
    int rc = Vesklib_register_appname_hdl(h, app, uint32_t(std::strlen(app)), &id);
    if (rc < 0)
        Sys_trace(0, site, rc);
}

bool names_ok(const char* model, const char* id) {
    return model != nullptr && id != nullptr && model[0] != '\0' && id[0] != '\0' &&
           strnlen(model, NSHIM_NAME_MAX + 1) <= NSHIM_NAME_MAX &&
           strnlen(id, NSHIM_NAME_MAX + 1) <= NSHIM_NAME_MAX;
}

NSHIM_MSGD item(uint32_t dest, const char* model, const char* id, const void* data, size_t len) {
    NSHIM_MSGD m{dest, model, id != nullptr ? id : "", {}};
    const auto* p = static_cast<const uint8_t*>(data);
    m.data.assign(p, p + len);
    return m;
}

} // namespace

std::vector<uint8_t> Nshim_log_record(uint8_t c0, uint8_t c1, const char* text) {
    const size_t n = strnlen(text, NSHIM_LOG_TEXT_MAX);
    std::vector<uint8_t> r(n + 5, 0);
    r[0] = c0;
    r[1] = c1;
    const uint16_t tag = NSHIM_LOG_TAG;
    std::memcpy(&r[2], &tag, 2);
    std::memcpy(&r[4], text, n);
    return r;
}

bool Nshim_wgk_entry(const char* id, const void* data, uint32_t len, std::vector<uint8_t>* out) {
    json_t* payload = json_loadb(static_cast<const char*>(data), len, JSON_DECODE_ANY, nullptr);
    if (payload == nullptr)
        return false;
    json_t* doc = json_object();
    if (doc == nullptr || json_object_set_new(doc, "instanceId", json_string(id)) != 0 ||
        json_object_set_new(doc, "payload", payload) != 0) {
        json_decref(doc);
        return false;
    }
    char* text = json_dumps(doc, JSON_COMPACT | JSON_PRESERVE_ORDER | JSON_ENCODE_ANY);
    json_decref(doc);
    if (text == nullptr)
        return false;
    const size_t n = std::strlen(text);
    out->assign(4 + n, 0);
    const uint32_t code = NSHIM_WGK_ENTRY_CODE;
    std::memcpy(out->data(), &code, 4);
    std::memcpy(out->data() + 4, text, n);
    std::free(text);
    return true;
}

int Nshim_put_string_keyed(VESKLIB_HANDLE h, const char* app, const char* name, const void* data,
                           uint32_t len, bool queue_params) {
    VESKLIB_OBJ_PARAMS_EXT p{};
    p.allow_repl = 1;
    p.params_ver = 1;
    return Ncli_put_string_keyed(h, app, name, data, len, queue_params ? &p : nullptr);
}

void Nshim_send_item(VESKLIB_HANDLE h, const NSHIM_PROC& proc, const NSHIM_MSGD& m) {
    const uint32_t len = uint32_t(m.data.size());
    int rc;
    if (m.dest != 0 && m.dest == proc.log_ig) {
        register_app(h, kLogApp, &log_registered, "Tr [nsh-ms 0] %d\n");
        if ((rc = Nshim_put_string_keyed(h, kLogApp, m.model.c_str(), m.data.data(), len, true)) < 0)
            Sys_trace(0, "Tr [nsh-lm 1] %d\n", rc);
    } else if (m.dest != 0 && m.dest == proc.wgk_ig) {
        register_app(h, kWgkApp, &wgk_registered, "Tr [nsh-ms 1] %d\n");
        if ((rc = Nshim_put_string_keyed(h, kWgkApp, m.model.c_str(), m.data.data(), len, true)) < 0)
            Sys_trace(0, "Tr [nsh-lm 1] %d\n", rc);
    } else if (m.dest != 0 && m.dest == proc.widget_ig) {
        register_app(h, kWidgetModelsApp, nullptr, "Tr [nsh-ssi 0] %d\n");
        Sys_trace(0, "Output schema to %.119s: %s\n", m.model.c_str(),
                  reinterpret_cast<const char*>(m.data.data()));
        if ((rc = Nshim_put_string_keyed(h, kWidgetModelsApp, m.model.c_str(), m.data.data(), len, true)) < 0)
            Sys_trace(0, "Tr [nsh-ssi 1] %d\n", rc);
    } else {
        const uint32_t dest =
            m.dest != 0 ? m.dest : Vesklib_get_ig_id(Ncli_grid_name(m.model.c_str()).c_str());
        rc = Ncli_post_msg(h, dest, 0, m.model.c_str(), m.id.c_str(), nullptr, m.data.data(), len);
        if (rc != 1)
            Sys_trace(0, "Tr [nsh-nms 0] %d\n", rc);
    }
}

extern "C" {

int32_t Nshim_send_to_twin(const char* model, const char* instance, const void* data, uint32_t len) {
    if (!names_ok(model, instance) || data == nullptr || len > NSHIM_MAX_PAYLOAD)
        return -1;
    return Nshim_queue_out(-1, item(0, model, instance, data, len));
}

int32_t Nshim_send_to_source(const char* model, const char* instance, const void* data, uint32_t len) {
    uint32_t hdtid = 0, src = 0;
    if (!names_ok(model, instance) || data == nullptr || len > NSHIM_MAX_PAYLOAD ||
        Nshim_hdtid(model, instance, &hdtid) != 1 || !Nshim_slot_source(hdtid, instance, &src) || src == 0)
        return -1;
    const int slot = int(hdtid & (NSHIM_NUM_SLOTS - 1));
    const NSHIM_PROC& proc = Nshim_proc();
    if (src != proc.wgk_ig)
        return Nshim_queue_out(slot, item(src, model, instance, data, len));
    std::vector<uint8_t> entry;
    if (!Nshim_wgk_entry(instance, data, len, &entry)) {
        Sys_trace(0, "Invalid Json message\n");
        return -1;
    }
    NSHIM_MSGD m{src, model, instance, std::move(entry)};
    return Nshim_queue_out(slot, std::move(m));
}

void Nshim_log_msg(const char* model, const char* unused, uint8_t code0, uint8_t code1, const char* text) {
    (void)unused;
    if (model == nullptr || text == nullptr || model[0] == '\0' ||
        strnlen(model, NSHIM_NAME_MAX + 1) > NSHIM_NAME_MAX)
        return;
    std::vector<uint8_t> rec = Nshim_log_record(code0, code1, text);
    NSHIM_MSGD m{Nshim_proc().log_ig, model, "", std::move(rec)};
    if (Nshim_queue_out(-1, std::move(m)) != 1 && !warned_log_full.exchange(true))
        Sys_trace(0, "Tr [nsh-nlm 0]\n");
}

void Nshim_set_js_schema(const char* model, const char* schema) {
    if (model == nullptr || schema == nullptr || model[0] == '\0' ||
        strnlen(model, NSHIM_NAME_MAX + 1) > NSHIM_NAME_MAX)
        return;
    const size_t n = strnlen(schema, NSHIM_SCHEMA_MAX);
    std::vector<uint8_t> data(schema, schema + n);
    data.push_back(0);
    NSHIM_MSGD m{Nshim_proc().widget_ig, model, "", std::move(data)};
    if (Nshim_queue_out(-1, std::move(m)) != 1 && !warned_schema_full.exchange(true))
        Sys_trace(0, "Tr [nsh-nss 0]\n");
}

} // extern "C"

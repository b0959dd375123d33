// widget_run: see widget_run.h.
#include "service/widget_run.h"

#include <jansson.h>

#include <algorithm>
#include <cstring>

#include "service/widget.h"

namespace {

std::string cut(json_t* v, size_t max) {
    return std::string(json_string_value(v), std::min(json_string_length(v), max));
}

} // namespace

VESK_OBJKEY Filt_svrpmi_list_key() {
    VESK_OBJKEY k{};
    k.app_id = FILT_SVRPMI_LIST_APP;
    k.obj_id.u32_comp[0] = FILT_SVRPMI_LIST_MARK;
    return k;
}

bool Filt_is_svrpmi_list_key(const VESK_OBJKEY& k) {
    const VESK_OBJKEY l = Filt_svrpmi_list_key();
    return k.app_id == l.app_id && std::memcmp(&k.obj_id, &l.obj_id, sizeof k.obj_id) == 0;
}

bool Filt_svrpmi_key_equal(const VESK_OBJKEY& a, const VESK_OBJKEY& b) {
    return Filt_keylist_key_equal(a, b);
}

Filt_keylist_check Filt_svrpmi_list_parse(const void* data, size_t len, std::vector<VESK_OBJKEY>* keys) {
    return Filt_keylist_parse(data, len, FILT_SVRPMI_LIST_CODE, FILT_WID_MAX_LIST_KEYS, keys);
}

std::vector<uint8_t> Filt_svrpmi_list_build(const std::vector<VESK_OBJKEY>& keys) {
    return Filt_keylist_build(FILT_SVRPMI_LIST_CODE, keys);
}

Filt_wid_run Filt_wid_run_plan(const void* text, size_t len) {
    Filt_wid_run r;
    json_t* spec = text != nullptr ? json_loadb(static_cast<const char*>(text), len, 0, nullptr) : nullptr;
    if (spec == nullptr) {
        r.code = -3;
        return r;
    }
    json_t* name = json_object_get(spec, "name");
    if (name != nullptr) {
        if (!json_is_string(name))
            r.code = -4;
    } else {
        name = json_object_get(spec, "queryName");
        if (!json_is_string(name))
            r.code = -4;
        r.kind = Filt_wid_kind::query;
    }
    if (r.code == 1) {
        r.name = cut(name, WID_TEXT_MAX);
        if (r.kind != Filt_wid_kind::query && r.name == WID_SYS_STATS_NAME) {
            r.kind = Filt_wid_kind::statistics;
            r.model = FILT_WID_APP_TWIN_STATS;
        } else {
            json_t* model = json_object_get(spec, "modelName");
            if (!json_is_string(model) || json_string_length(model) == 0)
                r.code = -5;
            else
                r.model = cut(model, FILT_WID_NAME_MAX);
        }
    }
    json_t* exports = json_object_get(spec, "exportTo");
    if (r.code == 1 && r.kind != Filt_wid_kind::statistics && json_is_array(exports)) {
        for (size_t i = 0; i < json_array_size(exports); ++i) {
            json_t* e = json_array_get(exports, i);
            if (!json_is_string(e) || r.exports.size() >= FILT_WID_MAX_EXPORTS)
                ++r.skipped_exports;
            else
                r.exports.push_back(cut(e, FILT_WID_NAME_MAX));
        }
    }
    json_decref(spec);
    return r;
}

// nshim_msg: checking posted twin messages and laying out stored instance states.
#include "node/nshim_msg.h"

#include <jansson.h>

#include <cstdio>
#include <cstring>

#include "vesk/vesklib.h"

namespace {

struct JsonRef {
    json_t* j;
    ~JsonRef() { json_decref(j); }
};

bool copy_name(json_t* v, char* out) {
    if (!json_is_string(v))
        return false;
    const char* s = json_string_value(v);
    size_t n = json_string_length(v);
    if (n == 0 || n > NSHIM_NAME_MAX || strlen(s) != n)
        return false;
    memcpy(out, s, n + 1);
    return true;
}

} // namespace

int Nshim_parse_dt_msg(const uint8_t* buf, size_t len, const char* expect_model, NSHIM_DT_MSG* out) {
    if (buf == nullptr || out == nullptr || len < 4)
        return -1;
    uint32_t jlen;
    memcpy(&jlen, buf, 4);
    if (uint64_t(jlen) + 4 > len || len - 4 - jlen > NSHIM_MAX_PAYLOAD || jlen == 0)
        return -1;
    JsonRef doc{json_loadb(reinterpret_cast<const char*>(buf + 4), jlen, JSON_REJECT_DUPLICATES, nullptr)};
    if (!json_is_object(doc.j) || json_object_size(doc.j) != 3)
        return -1;
    NSHIM_DT_MSG m{};
    if (!copy_name(json_object_get(doc.j, "Model"), m.model) ||
        !copy_name(json_object_get(doc.j, "Id"), m.id))
        return -1;
    json_t* src = json_object_get(doc.j, "Source");
    if (!json_is_integer(src))
        return -1;
    json_int_t s = json_integer_value(src);
    if (s == 0 || s < -1 || s > json_int_t(0xFFFFFFFFu))
        return -1;
    if (expect_model != nullptr && strcmp(expect_model, m.model) != 0)
        return -1;
    m.src_ig_id = uint32_t(s);
    m.msg_offset = jlen + 4;
    m.payload_len = uint32_t(len - m.msg_offset);
    *out = m;
    return 1;
}

int Nshim_hdtid(const char* model, const char* id, uint32_t* hdtid) {
    char text[2 * NSHIM_NAME_MAX + 2];
    int n = snprintf(text, sizeof text, "%s_%s", model, id);
    if (n <= 0 || size_t(n) >= sizeof text)
        return -1;
    return Vesklib_convert_appname_to_app_id(text, uint32_t(n), hdtid) == VESKLIB_RET_SUCCESS ? 1 : -1;
}

std::vector<uint8_t> Nshim_inst_obj(uint32_t src_ig_id, const void* state, uint32_t len) {
    std::vector<uint8_t> obj(sizeof(NSHIM_INST_HDR) + len);
    NSHIM_INST_HDR h{src_ig_id, len};
    memcpy(obj.data(), &h, sizeof h);
    if (len > 0)
        memcpy(obj.data() + sizeof h, state, len);
    return obj;
}

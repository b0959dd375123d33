// widget_client: a client of widgets over the public interface of the service client library.
//   widget_client load MODEL N K J      stores the model's state objects k = 0..N-1 with k % K == J
//   widget_client put APP NAME FILE     puts FILE's bytes at the string key (APP, NAME)
//   widget_client get APP NAME          prints the object at the string key (APP, NAME); exit 3 when none
//   widget_client remove APP NAME       removes it
//   widget_client invoke MODEL APP NAME one evaluation of the widget specified at (APP, NAME) over the
//   model's
//                                       objects on the server invocation grid: "MS ms SUM s", s the value of
//                                       its first group
//   widget_client invoke-inline MODEL FILE
//                                       one evaluation over the model's objects on the server invocation
//                                       grid with FILE's bytes as the widget specification, sent behind the
//                                       request: "OK a FAIL b SUM s", s the value of the first group
//                                       (printed exactly); "ERR invoke rc" when the invocation fails
//   widget_client putlist              tries to write the daemons' list of deployed widgets: "REFUSED rc"
//   when
//                                       the write is refused, "OK" when it is not
//   widget_client scan MODEL N          reads objects 0..N-1 and prints "MS ms SUM s": the sum of their
//                                       temperatures, as a client computes an aggregation itself
// Each prints "OK" (or the data) on success and "ERR ..." with exit 1 on failure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vesk/vesklib.h"
#include "vesk/veskpmi.h"
#include "widget_model.h"

namespace {

VESK_OBJKEY key_of(uint32_t app, uint32_t i) {
    VESK_OBJKEY k{};
    k.app_id = app;
    k.obj_id.u32_comp[0] = i;
    k.obj_id.u32_comp[1] = 0x71D6;
    return k;
}

uint32_t app_of(const char* name) {
    int rc = Vesklib_register_appname(name, uint32_t(std::strlen(name)));
    if (rc < 0) {
        std::printf("ERR register %d\n", rc);
        std::exit(1);
    }
    return uint32_t(rc);
}

VESKLIB_HANDLE open_handle() {
    VESKLIB_HANDLE h = Vesklib_open();
    if (h == VESKLIB_NULL_HANDLE) {
        std::printf("ERR open\n");
        std::exit(1);
    }
    return h;
}

struct StringKey {
    VESK_OBJKEY key{};
    std::vector<uint8_t> wide;
};

StringKey string_key(const char* app, const char* name) {
    StringKey s;
    s.wide.assign(std::strlen(name) * 2 + 2, 0);
    if (Vesklib_make_string_key(app, name, s.wide.data(), &s.key) != 1) {
        std::printf("ERR key\n");
        std::exit(1);
    }
    s.wide.resize(std::strlen(name) * 2);
    return s;
}

int load(const char* model, int n, int k, int j) {
    const uint32_t app = app_of(model);
    VESKLIB_HANDLE h = open_handle();
    for (int i = 0; i < n; i++) {
        if (i % k != j)
            continue;
        const std::string s = widget_model::state(i);
        int rc = Vesklib_store_obj(h, 0, s.data(), uint32_t(s.size()), 0, key_of(app, uint32_t(i)));
        if (rc != 1 && rc != VESKLIB_ERR_OBJ_EXISTS) {
            std::printf("ERR store %d %d\n", i, rc);
            return 1;
        }
    }
    std::printf("OK %d\n", n);
    return 0;
}

int put(const char* app, const char* name, const char* file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string data = ss.str();
    (void)app_of(app);
    VESKLIB_HANDLE h = open_handle();
    const StringKey k = string_key(app, name);
    VESKLIB_EXTDATA_DESCR d{};
    d.pobj_data = data.data();
    d.obj_data_len = uint32_t(data.size());
    d.num_blocks = 1;
    d.block_list[0].pdata = k.wide.data();
    d.block_list[0].data_len = uint32_t(k.wide.size());
    d.block_list[0].data_type = MGTI_EXTDATA_KEYSTRING;
    uint32_t status = 0, version = 0;
    int rc = Vesklib_put_obj_ext_opt(h, 0, 0, &d, sizeof d, VESKLIB_PUT_EXTDATA, k.key, nullptr, nullptr,
                                     &status, &version);
    if (rc != 1) {
        std::printf("ERR put %d\n", rc);
        return 1;
    }
    std::printf("OK\n");
    return 0;
}

int get(const char* app, const char* name) {
    VESKLIB_HANDLE h = open_handle();
    const StringKey k = string_key(app, name);
    uint32_t len = 0;
    int rc = Vesklib_read_obj(h, 0, &len, k.key);
    if (rc == VESKLIB_ERR_OBJ_NOT_FOUND)
        return 3;
    if (rc != 1) {
        std::printf("ERR read %d\n", rc);
        return 1;
    }
    std::string data(len, '\0');
    if (len > 0 && Vesklib_get_read_data(h, data.data(), len) != 1) {
        std::printf("ERR data\n");
        return 1;
    }
    std::fwrite(data.data(), 1, data.size(), stdout);
    return 0;
}

int remove(const char* app, const char* name) {
    VESKLIB_HANDLE h = open_handle();
    const StringKey k = string_key(app, name);
    int rc = Vesklib_remove_obj(h, 0, k.key);
    if (rc != 1 && rc != VESKLIB_ERR_OBJ_NOT_FOUND) {
        std::printf("ERR remove %d\n", rc);
        return 1;
    }
    std::printf("OK\n");
    return 0;
}

// The client's own aggregation: every object read, its temperature summed.
int scan(const char* model, int n) {
    const uint32_t app = app_of(model);
    VESKLIB_HANDLE h = open_handle();
    const auto t0 = std::chrono::steady_clock::now();
    double sum = 0;
    std::string buf;
    for (int i = 0; i < n; i++) {
        uint32_t len = 0;
        int rc = Vesklib_read_obj(h, 0, &len, key_of(app, uint32_t(i)));
        if (rc != 1) {
            std::printf("ERR read %d %d\n", i, rc);
            return 1;
        }
        buf.assign(len, '\0');
        if (len > 0 && Vesklib_get_read_data(h, buf.data(), len) != 1) {
            std::printf("ERR data %d\n", i);
            return 1;
        }
        const size_t at = buf.find("\"Temperature\":");
        if (at == std::string::npos) {
            std::printf("ERR state %d\n", i);
            return 1;
        }
        sum += std::strtod(buf.c_str() + at + 14, nullptr);
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("MS %lld SUM %.1f\n", (long long)ms, sum);
    return 0;
}

int putlist() {
    VESKLIB_HANDLE h = open_handle();
    VESK_OBJKEY k{};
    k.app_id = 0x30000000u;
    k.obj_id.u32_comp[0] = 0xBDBD2425u;
    uint8_t list[48] = {0x15, 0x07, 0xA5, 0xA5, 1, 0, 0, 0, 1};
    int rc = Vesklib_store_obj(h, 0, list, sizeof list, 0, k);
    if (rc == 1 || rc == VESKLIB_ERR_OBJ_EXISTS)
        rc = Vesklib_update_obj(h, 0, list, sizeof list, k);
    std::printf(rc == 1 ? "OK\n" : "REFUSED %d\n", rc);
    return 0;
}

// One widget evaluation, as the daemons' widget invoker runs it.
int invoke(const char* model, const char* app, const char* name) {
    const uint32_t model_app = app_of(model);
    // Results objects are keyed with extended ids, which the library keeps in keys once the process has used
    // the invoker interface (here a call that is refused for its null handle).
    (void)Veskpmi_invoke_ext(VESKLIB_NULL_HANDLE, nullptr, nullptr);
    VESKLIB_HANDLE h = open_handle();
    const StringKey spec = string_key(app, name);
    VESK_INDEX_HDR q{};
    q.reserved = VESKLIB_INDEX_OP_INVOKE;
    q.app_id = model_app;
    q.invoke_op = 1;
    q.timeout_s = 600;
    // The widget definition's key as stored: this library leaves the extended id out of keys it sends.
    q.params_key = spec.key;
    q.params_key.flags = uint8_t(q.params_key.flags & ~VESK_OBJKEY_FLAG_EXT_ID);
    q.invgrid_id = Vesklib_get_ig_id("__orvellan_svr_inv_IG");
    const auto t0 = std::chrono::steady_clock::now();
    uint32_t rlen = 0;
    int rc = Vesklib_invoke(h, 0, &q, sizeof q, &rlen);
    VESK_INVOKE_RESULT res{};
    if (rc != 1 || rlen != sizeof res || Vesklib_get_read_data(h, &res, sizeof res) != 1) {
        std::printf("ERR invoke %d %u\n", rc, rlen);
        return 1;
    }
    uint32_t len = 0;
    rc = Vesklib_read_obj(h, 0, &len, res.results_key);
    std::string text(len, '\0');
    if (rc != 1 || (len > 0 && Vesklib_get_read_data(h, text.data(), len) != 1)) {
        std::printf("ERR result %d\n", rc);
        return 1;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    (void)Vesklib_remove_obj(h, 0, res.results_key);
    const size_t at = text.find("\"value\":");
    if (at == std::string::npos) {
        std::printf("ERR no value %u %u\n", res.num_successful, res.num_failed);
        return 1;
    }
    std::printf("MS %lld SUM %.1f\n", (long long)ms, std::strtod(text.c_str() + at + 8, nullptr));
    return 0;
}

int invoke_inline(const char* model, const char* file) {
    const uint32_t model_app = app_of(model);
    (void)Veskpmi_invoke_ext(VESKLIB_NULL_HANDLE, nullptr, nullptr);
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string spec = ss.str();
    VESKLIB_HANDLE h = open_handle();
    VESK_INDEX_HDR q{};
    q.reserved = VESKLIB_INDEX_OP_INVOKE;
    q.app_id = model_app;
    q.invoke_op = 1;
    q.timeout_s = 60;
    q.immediate_params = VESKLIB_PARAMS_KEY_IS_POINTER;
    const uint32_t plen = uint32_t(spec.size());
    const char* pdata = spec.data();
    auto* area = reinterpret_cast<uint8_t*>(&q.params_key);
    std::memcpy(area, &plen, sizeof plen);
    std::memcpy(area + 24, &pdata, sizeof pdata);
    q.invgrid_id = Vesklib_get_ig_id("__orvellan_svr_inv_IG");
    uint32_t rlen = 0;
    int rc = Vesklib_invoke(h, 0, &q, sizeof q, &rlen);
    VESK_INVOKE_RESULT res{};
    if (rc != 1 || rlen != sizeof res || Vesklib_get_read_data(h, &res, sizeof res) != 1) {
        std::printf("ERR invoke %d %u\n", rc, rlen);
        return 1;
    }
    std::string text;
    if (!VESK_OBJKEY_IS_NULL(res.results_key)) {
        uint32_t len = 0;
        rc = Vesklib_read_obj(h, 0, &len, res.results_key);
        text.assign(len, '\0');
        if (rc != 1 || (len > 0 && Vesklib_get_read_data(h, text.data(), len) != 1)) {
            std::printf("ERR result %d\n", rc);
            return 1;
        }
        (void)Vesklib_remove_obj(h, 0, res.results_key);
    }
    const size_t at = text.find("\"value\":");
    const double v = at == std::string::npos ? -1.0 : std::strtod(text.c_str() + at + 8, nullptr);
    std::printf("OK %u FAIL %u SUM %.17g\n", res.num_successful, res.num_failed, v);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (Vesklib_init_ext(0) != 1) {
        std::printf("ERR init\n");
        return 1;
    }
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "load" && argc == 6)
        return load(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    if (cmd == "put" && argc == 5)
        return put(argv[2], argv[3], argv[4]);
    if (cmd == "get" && argc == 4)
        return get(argv[2], argv[3]);
    if (cmd == "remove" && argc == 4)
        return remove(argv[2], argv[3]);
    if (cmd == "invoke" && argc == 5)
        return invoke(argv[2], argv[3], argv[4]);
    if (cmd == "invoke-inline" && argc == 4)
        return invoke_inline(argv[2], argv[3]);
    if (cmd == "putlist" && argc == 2)
        return putlist();
    if (cmd == "scan" && argc == 4)
        return scan(argv[2], std::atoi(argv[3]));
    std::printf("ERR usage\n");
    return 2;
}

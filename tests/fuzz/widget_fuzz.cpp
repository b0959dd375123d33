// Widget definitions, stored partial results and stored histories as the daemon takes them from objects
// that clients can write. The input holds up to three parts separated by a 0xFF byte (never part of JSON
// text): a widget definition, an object's data, and a third document. The definition is evaluated on the
// object's data (twice, the second time into the running result), the third document is merged into the
// result as a stored partial result would be, and the first part is taken as a stored history that the
// third document is added to. Every step must end with a code, give every document back to the pool, and
// leave a history it refuses unchanged. The first part is also read as the invoker reads a widget definition,
// and the whole input as a server invocation key list object.
#include "fuzz_util.h"
#include "service/widget.h"
#include "service/widget_run.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> parts(const uint8_t* data, size_t size) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF && out.size() < 3)
            out.emplace_back();
        else
            out.back().push_back(char(data[i]));
    }
    out.resize(3);
    return out;
}

void evaluate(const std::vector<std::string>& p) {
    WID_DESCR* spec = jwid_loadb(p[0].data(), p[0].size(), 0, nullptr);
    if (spec == nullptr)
        return;
    WID_DESCR* res = nullptr;
    ULONG len = 0;
    for (int i = 0; i < 2; ++i)
        Widget_eval(&res, &len, p[1].data(), ULONG(p[1].size()), spec, WID_JSON_TYPE);
    if ((res == nullptr) != (len == 0))
        __builtin_trap();
    WID_DESCR* other = jwid_loadb(p[2].data(), p[2].size(), 0, nullptr);
    if (res != nullptr && other != nullptr)
        Widget_merge(&res, &len, other, WID_JSON_TYPE);
    if (res != nullptr) {
        size_t n = jwid_dumpb(res, nullptr, 0, 0);
        std::string text(n, '\0');
        if (jwid_dumpb(res, text.data(), n, 0) != n)
            __builtin_trap();
        jwid_decref(res);
    }
    if (other != nullptr)
        jwid_decref(other);
    jwid_decref(spec);
}

void add_history(const std::vector<std::string>& p) {
    if (p[0].empty() || p[2].empty())
        return;
    char* block = static_cast<char*>(Sys_malloc(p[0].size(), WID_ORIGIN_HISTORY));
    std::memcpy(block, p[0].data(), p[0].size());
    ULONG len = ULONG(p[0].size());
    int rc = Widget_add_result(&block, &len, p[2].data(), ULONG(p[2].size()));
    if (rc != 1 && (len != p[0].size() || std::memcmp(block, p[0].data(), len) != 0))
        __builtin_trap();
    Sys_free(block);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        vesk_fuzz::start_runtime();
        Widget_init();
        return true;
    }();
    (void)started;
    const ULONG held = Widget_descr_held();
    const std::vector<std::string> p = parts(data, size);
    evaluate(p);
    add_history(p);
    // The first part as a widget definition the invoker runs, the whole input as a key list object.
    const Filt_wid_run run = Filt_wid_run_plan(p[0].data(), p[0].size());
    if (run.code == 1 &&
        (run.name.size() > WID_TEXT_MAX || run.model.empty() || run.exports.size() > FILT_WID_MAX_EXPORTS))
        __builtin_trap();
    std::vector<VESK_OBJKEY> keys;
    if (Filt_svrpmi_list_parse(data, size, &keys) == Filt_keylist_check::ok) {
        const std::vector<uint8_t> again = Filt_svrpmi_list_build(keys);
        if (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0)
            __builtin_trap();
    } else if (!keys.empty()) {
        __builtin_trap();
    }
    if (Widget_descr_held() != held)
        __builtin_trap();
    return 0;
}

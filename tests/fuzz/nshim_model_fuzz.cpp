// Model objects as a Node.js grid worker fetches them (anyone who may start a grid writes them): the
// object is checked and, when accepted, its files are written into a scratch model directory. Whatever the
// object holds, nothing may appear in the installation beside the model directory, nor in the directory
// beside the installation.
#include "fuzz_util.h"
#include "node/nshim_model.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Scratch {
    fs::path top;
    std::string model_dir;
    Scratch() {
        char tmpl[] = "/tmp/nshim_fuzz_XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        top = tmpl;
        fs::create_directories(top / "install");
        fs::create_directories(top / "outside");
        char dir[1024];
        if (Nshim_make_model_dir((top / "install").c_str(), dir, sizeof dir) != 1)
            abort();
        model_dir = dir;
    }
    ~Scratch() { fs::remove_all(top); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    static Scratch s;
    NSHIM_MODEL m;
    if (Nshim_parse_model(data, size, &m) != NSHIM_MODEL_OK)
        return 0;
    if (!Nshim_model_name_ok(m.name) || m.file_len + NSHIM_MODELOBJ_HDR + 1 != size)
        __builtin_trap();
    Nshim_write_model(s.model_dir.c_str(), &m);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(s.top / "install"))
        if (e.path().filename() != NSHIM_MODEL_DIR_NAME)
            __builtin_trap();
    if (!fs::is_empty(s.top / "outside") || fs::exists(s.top / "evil.js", ec))
        __builtin_trap();
    for (const auto& e : fs::directory_iterator(s.model_dir))
        fs::remove_all(e.path(), ec);
    return 0;
}

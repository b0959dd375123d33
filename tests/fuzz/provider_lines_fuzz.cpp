// The output of a store access provider program, line by line as the client library reads it: every line
// is read into its six fields or refused, whatever bytes the program printed.
#include <string_view>

#include "client/storlib_rem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        VESKLIB_PROV_GWY g{};
        if (Vesklib_provider_parse_line(line, &g) == Vesklib_prov_line::kGateway) {
            if (g.secure_mgt_port > 65535 || g.secure_svr_port > 65535 || g.mgt_port > 65535 ||
                g.svr_port > 65535)
                __builtin_trap();
        }
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return 0;
}

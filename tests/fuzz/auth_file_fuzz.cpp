// The text of vesk_auth.txt as the daemon reads it at start-up: every file is read into a list that keeps the
// list's invariants or refused with the line that broke it, and a list that was read writes back to a text
// that reads as the same list.
#include <cstring>
#include <string>
#include <vector>

#include "auth/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<AUTH_LIST_ENTRY> list;
    ULONG version = 0;
    std::string why;
    if (Auth_file_parse(reinterpret_cast<const char*>(data), size, &list, &version, &why) != 1) {
        if (why.empty() || !list.empty())
            __builtin_trap();
        return 0;
    }
    std::vector<AUTH_LIST_ENTRY> again = list;
    if (Auth_list_check(&again, &why) != nullptr)
        __builtin_trap();
    if (version == 0)
        return 0;
    const std::string text = Auth_file_format(list.data(), ULONG(list.size()), version);
    std::vector<AUTH_LIST_ENTRY> back;
    ULONG v2 = 0;
    if (Auth_file_parse(text.data(), text.size(), &back, &v2, &why) != 1 || v2 != version ||
        back.size() != list.size() ||
        (!list.empty() && std::memcmp(back.data(), list.data(), list.size() * sizeof list[0]) != 0))
        __builtin_trap();
    return 0;
}

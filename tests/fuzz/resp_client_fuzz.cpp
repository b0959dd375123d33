// The Redis-protocol engine's client input: bytes as a connection delivers them, parsed and run by the engine
// on a database of its own, cut into reads at points the input itself chooses. The first byte picks the read
// size, so one input covers whole requests, requests split across reads and byte-at-a-time delivery. A
// dictionary of every command name and option word (resp_client.dict) leads the fuzzer to the commands.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "resp_fuzz.h"

// Points libFuzzer at the dictionary beside this file unless the run names one.
static void add_dictionary(int* argc, char*** argv) {
    static std::vector<char*> args;
    static std::string dict = std::string("-dict=") + VESK_FUZZ_DIR + "/resp_client.dict";
    for (int i = 0; i < *argc; i++) {
        if (strncmp((*argv)[i], "-dict=", 6) == 0)
            return;
        args.push_back((*argv)[i]);
    }
    args.push_back(dict.data());
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    add_dictionary(argc, argv);
    // Limits small enough that a few requests cannot exhaust the fuzzer's memory.
    RaLimits l;
    l.max_bulk_len = 1 << 20;
    l.max_request_len = 4 << 20;
    l.max_multibulk_len = 4096;
    RaSetLimits(l);
    resp_fuzz::serve_every_slot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    size_t step = 1 + data[0] % 64 * (data[0] & 0x80 ? 1 : 1024);
    data++;
    size--;
    resp_fuzz::g_db = RaCreateDb();
    resp_fuzz::feed(data, size, step);
    RaFreeDb(resp_fuzz::g_db);
    resp_fuzz::g_db = nullptr;
    return 0;
}

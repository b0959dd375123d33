// The Redis-protocol engine's client input: bytes as a connection delivers them, parsed and run by the engine
// on a database of its own, cut into reads at points the input itself chooses. The first byte picks the read
// size, so one input covers whole requests, requests split across reads and byte-at-a-time delivery. A
// dictionary of every command name and option word (resp_client.dict) leads the fuzzer to the commands.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "resp/ra.h"

namespace {

long discard_writer(RaClient*, const char*, size_t len) {
    return (long)len;
}

RaDb* g_db = nullptr;

// Every slot is served here, on the one database, as the loopback test server does.
int run_here(RaClient* c, int, int, int kind) {
    if (kind == RA_CMD_CHECKLOCAL)
        return 1;
    RaSetClientDb(c, g_db);
    if (kind == RA_CMD_SERVER || kind == RA_CMD_EXEC_DISCARD || kind == RA_CMD_IGNORED_WRITE)
        return 0;
    return RaFinishCommand(c, 1);
}

} // namespace

// Points libFuzzer at the dictionary beside this file unless the run names one.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> args;
    static std::string dict = std::string("-dict=") + VESK_FUZZ_DIR + "/resp_client.dict";
    for (int i = 0; i < *argc; i++) {
        if (strncmp((*argv)[i], "-dict=", 6) == 0)
            return 0;
        args.push_back((*argv)[i]);
    }
    args.push_back(dict.data());
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    // Limits small enough that a few requests cannot exhaust the fuzzer's memory.
    RaLimits l;
    l.max_bulk_len = 1 << 20;
    l.max_request_len = 4 << 20;
    l.max_multibulk_len = 4096;
    RaSetLimits(l);
    RaInit();
    RaNode* me = RaClusterAddNode("127.0.0.1", 6379, 1, 0);
    for (int s = 0; s < RA_CLUSTER_SLOTS; s++)
        RaClusterAddSlot(me, s);
    RaInstallWriterCallback(discard_writer);
    RaInstallCmdHashslotCallback(run_here);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    size_t step = 1 + data[0] % 64 * (data[0] & 0x80 ? 1 : 1024);
    data++;
    size--;
    g_db = RaCreateDb();
    RaClient* c = RaCreateClient();
    size_t off = 0;
    while (off < size) {
        char* buf;
        size_t room;
        void* arg;
        RaPrepareClientRead(c, &buf, &room, &arg);
        size_t n = std::min({room, step, size - off});
        memcpy(buf, data + off, n);
        off += n;
        RaProcessClientRead(c, n, arg);
        if (RaWriteToClient(c) <= 0)
            break;
        // Blocked commands end as their deadline would end them.
        if (RaClientIsBlocked(c) && RaUnblockTimedOutClient(c, 1, 0))
            RaProcessClientRead(c, 0, nullptr);
    }
    RaFreeClient(c);
    RaFreeDb(g_db);
    g_db = nullptr;
    return 0;
}

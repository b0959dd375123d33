// Helpers shared by the Redis-protocol engine's fuzz targets: one node serving every slot on one database
// (as the loopback test server does), replies discarded, and a client fed bytes in reads of a chosen size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "resp/ra.h"

namespace resp_fuzz {

// The database every command runs on; set by the target for each input.
inline RaDb* g_db = nullptr;

inline long discard_writer(RaClient*, const char*, size_t len) {
    return (long)len;
}

inline int run_here(RaClient* c, int, int, int kind) {
    if (kind == RA_CMD_CHECKLOCAL)
        return 1;
    RaSetClientDb(c, g_db);
    if (kind == RA_CMD_SERVER || kind == RA_CMD_EXEC_DISCARD || kind == RA_CMD_IGNORED_WRITE)
        return 0;
    return RaFinishCommand(c, 1);
}

inline void serve_every_slot() {
    RaInit();
    RaNode* me = RaClusterAddNode("127.0.0.1", 6379, 1, 0);
    for (int s = 0; s < RA_CLUSTER_SLOTS; s++)
        RaClusterAddSlot(me, s);
    RaInstallWriterCallback(discard_writer);
    RaInstallCmdHashslotCallback(run_here);
}

// Hands data to a new client in reads of at most step bytes, running what each read completes.
inline void feed(const uint8_t* data, size_t size, size_t step) {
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
}

} // namespace resp_fuzz

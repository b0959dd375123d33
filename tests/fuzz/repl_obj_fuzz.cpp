// The group's replication object as a daemon reads it back from the store: any 30616 bytes another host (or
// anyone who wrote the reserved key) left there. A record is taken only when the check accepts it, and then
// every entry the automatic start and the reconciliation read is a terminated name within the eight
// entries, with a status, access mode and gateway count in range.
#include "fuzz_util.h"
#include "server/mgt_svr.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (vesk_fuzz::start_runtime(), true);
    (void)started;
    if (size < sizeof(MGTI_CLI_INFO))
        return 0;
    MGTI_CLI_INFO rec;
    std::memcpy(&rec, data, sizeof rec);
    if (!Svrmgt_repl_obj_valid(rec))
        return 0;
    for (const MGTI_REM_INFO& e : rec.rem_info) {
        if (strnlen(e.name, sizeof e.name) >= sizeof e.name)
            __builtin_trap();
        if (e.name[0] != '\0' && !e.use_store_access &&
            (e.num_gateways == 0 || e.num_gateways > MGTI_OLD_MAX_REM_GATEWAYS))
            __builtin_trap();
    }
    return 0;
}

// What a management client sends with request 29 (store the client information): the 30616-byte record, then
// a blob header and blob for every store reached through the credential-file provider. The record is checked
// and its blobs read exactly as the management service does; whatever is taken is freed again.
#include "fuzz_util.h"
#include "server/mgt_svr_cliinfo.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (vesk_fuzz::start_runtime(), true);
    (void)started;
    if (size < sizeof(MGTI_CLI_INFO))
        return 0;
    MGTI_CLI_INFO rec;
    std::memcpy(&rec, data, sizeof rec);
    if (Svrmgt_cliset_check(&rec) != nullptr)
        return 0;
    size_t at = sizeof rec;
    const char* why = Svrmgt_read_blobs(&rec, [&](void* buf, ULONG n) {
        if (n > size - at)
            return false;
        std::memcpy(buf, data + at, n);
        at += n;
        return true;
    });
    if (why == nullptr) {
        for (ULONG j : Svrmgt_blob_order(rec))
            if (Params_get_saf_token(&rec.store_acc[j]) == nullptr)
                __builtin_trap(); // every blob the record names was taken
        Svrmgt_free_blobs(&rec);
    }
    return 0;
}

// The client structures the query hash index takes in, as entering and querying read them: the first byte
// chooses an object's index block (0), an object's property spec (1), a query spec with its hash filter
// (2) or a query's index specs (3, the second byte their count); the rest is the structure.
#include "fuzz_util.h"
#include "store/qhash.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    if (size < 1)
        return 0;
    // A copy of the exact length, so that any read past the structure is caught.
    std::vector<uint8_t> body(data + 1, data + size);
    ULONG len = ULONG(body.size());
    QHASH_KEY keys[QHASH_NUM_HKDSC_QUEUES];
    QHASH_QRY_PLAN plan;
    switch (data[0] % 4) {
    case 0:
        if (len >= 8 * sizeof(VESK_INDEX_SPEC))
            Qhash_obj_hash_keys(5, TRUE, body.data(), 0, keys);
        break;
    case 1:
        Qhash_obj_hash_keys(5, FALSE, body.data(), len, keys);
        break;
    case 2:
        if (Query_is_blob_valid(0, body.data(), len) &&
            Qhash_qry_plan(FALSE, body.data(), len, FALSE, &plan) == 1)
            Qhash_qry_plan_free(&plan);
        break;
    default:
        if (len >= 1) {
            ULONG n = body[0];
            std::vector<VESK_INDEX_SPEC> specs((len - 1) / sizeof(VESK_INDEX_SPEC));
            if (!specs.empty())
                memcpy(specs.data(), body.data() + 1, specs.size() * sizeof(VESK_INDEX_SPEC));
            if (n <= specs.size() && Qhash_qry_plan(TRUE, specs.data(), n, TRUE, &plan) == 1)
                Qhash_qry_plan_free(&plan);
        }
    }
    return 0;
}

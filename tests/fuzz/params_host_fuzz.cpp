// The host parameters file as the daemon and every client library read it at start-up.
#include <memory>

#include "common/mgt_params.h"
#include "common/mgt_params_int.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    vesk_fuzz::MemFile f(data, size);
    FILE* pf = f.ok() ? f.stream() : nullptr;
    if (pf == nullptr)
        return 0;
    auto h = std::make_unique<MGTI_HOST_INFO>();
    Params_init(h.get());
    Params_read_stream(pf, h.get());
    fclose(pf);
    return 0;
}

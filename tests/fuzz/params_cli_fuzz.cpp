// The client parameters file as a client library (the client half) and the daemon (the server half)
// read it. The tokens a read attaches are freed after it, so that a token the reader loses shows as a
// leak.
#include <cstring>
#include <memory>

#include "common/mgt_params.h"
#include "common/mgt_params_int.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    vesk_fuzz::MemFile f(data, size);
    if (!f.ok())
        return 0;
    for (int is_client = 0; is_client <= 1; ++is_client) {
        FILE* pf = f.stream();
        if (pf == nullptr)
            return 0;
        auto c = std::make_unique<MGTI_CLI_INFO>();
        std::memset(c.get(), 0, sizeof(MGTI_CLI_INFO));
        MGTI_EXTRA_CLI_INFO x;
        Params_cli_read_stream(pf, c.get(), &x, is_client);
        fclose(pf);
        Params_cli_free_tokens(c.get());
    }
    return 0;
}

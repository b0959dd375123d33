// Parameters of posted twin messages (any writer of a model's application can store them) as a Node.js
// grid worker checks them before a slot thread delivers them: an accepted message must have names that
// fit, a source that is not 0 and a payload that lies inside the buffer.
#include "fuzz_util.h"
#include "node/nshim_msg.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    NSHIM_DT_MSG m;
    for (const char* model : {static_cast<const char*>(nullptr), "pump"}) {
        if (Nshim_parse_dt_msg(data, size, model, &m) != 1)
            continue;
        if (strlen(m.model) == 0 || strlen(m.model) > NSHIM_NAME_MAX || strlen(m.id) == 0 ||
            strlen(m.id) > NSHIM_NAME_MAX || m.src_ig_id == 0 || m.msg_offset < 4 ||
            size_t(m.msg_offset) + m.payload_len != size || m.payload_len > NSHIM_MAX_PAYLOAD)
            __builtin_trap();
        uint32_t hdtid;
        Nshim_hdtid(m.model, m.id, &hdtid);
    }
    return 0;
}

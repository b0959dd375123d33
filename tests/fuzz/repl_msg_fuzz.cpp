// Replication messages as a peer sends them: the receive callback's boundary check, then what the handlers
// compute from an accepted message before they look at any quorum (the slot naming this host, the probe
// exchange's decisions). The message lies in a buffer of exactly its length, so a read past it shows.
#include "fuzz_util.h"
#include "partition/repl_rcv.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    if (size == 0 || size > 1 << 16)
        return 0;
    auto* buf = static_cast<uint8_t*>(malloc(size));
    memcpy(buf, data, size);
    const auto* h = reinterpret_cast<const REPL_OBJ_HDR*>(buf);
    const ULONG len = static_cast<ULONG>(size);
    for (bool conn : {true, false}) {
        const REPL_RCV_ACTION act = Repl_rcv_check(size >= sizeof(PROT_MSGHDR) ? h : nullptr, len, conn);
        if (act == REPL_RCV_DROP || Repl_msg_hdr_len(h->msg_type) != REPL_DATA_LEN)
            continue;
        ULONG slot = 0;
        for (ULONG maxrep = 1; maxrep <= 2; ++maxrep)
            if (Repl_rcv_own_slot(h, 0xC0000201u, maxrep, &slot) && slot >= maxrep)
                abort();
        const REPL_PROBE_ROW row = Repl_probe_answer(3, 10, h->data.epoch, h->data.update_id);
        if (row.valid && row.master_sync > REPL_SYNC_PENDING)
            abort();
        if (Repl_probe_reply_action(3, 10, h->data.epoch, h->data.update_id) > REPL_PRB_SEND)
            abort();
    }
    free(buf);
    return 0;
}

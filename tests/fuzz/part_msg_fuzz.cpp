// Partition messages as a peer sends them: the receive callback's check of a request, reply or signal. The
// message lies in a buffer of exactly its length, so a read past it shows.
#include "fuzz_util.h"
#include "partition/part.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    if (size == 0 || size > 1 << 16)
        return 0;
    auto* buf = static_cast<uint8_t*>(malloc(size));
    memcpy(buf, data, size);
    const auto* h = reinterpret_cast<const PART_USER_HDR*>(buf);
    for (bool conn : {true, false}) {
        const PART_RCV_ACTION act =
            Part_rcv_check(size >= PART_USER_HDR_LEN ? h : nullptr, static_cast<ULONG>(size), conn);
        // A request that goes on is within range; a reply needs the connection it came on.
        if (act == PART_RCV_REQUEST && (h->partno >= PART_DEF_MAXPART || h->msg_len != size))
            abort();
        if (act == PART_RCV_REPLY && !conn)
            abort();
    }
    free(buf);
    return 0;
}

// Chunks of a partition's Redis-protocol keys as other hosts send them in a state transfer and as restores
// read them from files: the bytes go to the store whose partition the chunk's first key names (so that the
// fuzzer reaches the restore of its values, not only the check that keys belong to the partition), then the
// restored keys are serialized back into chunks, which must be well formed and restore again. One store
// manager takes every input in turn; its partitions are flushed between inputs.
#include "fuzz_util.h"
#include "peer/prot_int.h"
#include "resp/ra.h"
#include "store/stor_int.h"

#include <cstring>
#include <vector>

namespace {

int on_event(void*, ULONG, ULONG, STOR_STATE*, ULONG, VESK_OBJKEY, VESK_OBJKEY) {
    return 1;
}

STOR_MGT_STATE* manager() {
    static STOR_MGT_STATE* m = [] {
        vesk_fuzz::start_runtime();
        auto* pprot = new PROT_STATE{};
        pprot->code = PROT_STATE_CODE;
        Prot_init_pools(pprot, 2);
        auto* mg = new STOR_MGT_STATE{};
        Stor_mgt_init(mg, pprot, 0x7F000001, on_event, nullptr, 100, 100, 1, 10, 0, 0, 0);
        Stor_mgt_set_ra_appid(mg, 0xD0000123u);
        return mg;
    }();
    return m;
}

STOR_STATE* store(ULONG partno) {
    STOR_MGT_STATE* m = manager();
    STOR_STATE* ps = &m->store[partno];
    if (!ps->in_use) {
        Stor_alloc_store(m, partno, 0, nullptr);
        Stor_enable_timeouts(ps);
    }
    return ps;
}

// The partition of the chunk's first key, or 0.
ULONG first_partition(const uint8_t* data, size_t size) {
    const size_t at = STOR_HDR_LEN + sizeof(STOR_RA_CHKHDR);
    STOR_RA_OBJHDR oh;
    if (size < at + sizeof oh)
        return 0;
    std::memcpy(&oh, data + at, sizeof oh);
    if (oh.keylen > size - at - sizeof oh)
        return 0;
    return ULONG(RaKeyHashSlot(reinterpret_cast<const char*>(data + at + sizeof oh), oh.keylen)) / 16;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    STOR_STATE* ps = store(first_partition(data, size));
    const UCHAR from_update = size > 0 && (data[size - 1] & 1);
    Stor_RA_receive_chunk(ps, data, ULONG(size), from_update);
    // What the store now holds comes back out in chunks that check and restore as they are.
    ULONGLONG cursor = STOR_RA_NO_CURSOR;
    ULONG seq = STOR_RA_NO_SEQ;
    for (int n = 0; n < 10000; n++) {
        void* chunk = nullptr;
        ULONG len = 0;
        if (Stor_ra_create_chunk(ps, &cursor, &seq, STOR_INITIAL_UID, &chunk, &len) != 1 || chunk == nullptr)
            break;
        if (Stor_ra_check_chunk(chunk, len) != 1 || Stor_RA_receive_chunk(ps, chunk, len, 1) != 1)
            __builtin_trap();
        Sys_free(chunk);
        if (cursor == STOR_RA_NO_CURSOR)
            break;
    }
    Stor_ra_flush_db(ps);
    return 0;
}

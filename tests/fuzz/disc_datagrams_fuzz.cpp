// Discovery datagrams as the receiver thread takes them, with the timer's ticks in between, on a discovery
// state without threads: the input is a list of records {u32 source address, u16 length, length bytes};
// a record of length 0 is a tick of the timer. With bit 0 of the first byte set, every datagram gets the
// group, port, version and store name of this discovery, so that the fuzzer reaches the host table.
#include "fuzz_util.h"
#include "peer/disc_int.h"

#include <cstring>

namespace {

constexpr ULONG kSelf = 0xC0000203;
constexpr ULONG kGroup = 0x7F0000FE; // not a multicast group: nothing this state sends leaves the process
constexpr ULONG kPort = 720;

ULONG get_data(void*, int event, void* buf, ULONG* pcheck) {
    if (event != DISC_GET_DATA_ATTRIBUTES)
        return 0;
    const ULONG attr = 0x1234;
    memcpy(buf, &attr, sizeof attr);
    *pcheck = sizeof attr;
    return sizeof attr;
}

void done(void*, int, DISC_HOST_ENTRY* table, ULONG n) {
    volatile ULONG sink = 0;
    if (table)
        sink = table[0].host_id + n;
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    static COMM_STATE comm;
    static bool comm_ok = (Comm_init(&comm, kSelf), true);
    (void)comm_ok;
    if (size < 1)
        return 0;
    auto* d = new DISC_STATE();
    Disc_init(d, &comm, kSelf, kSelf, 0, kPort, 4, 4, "OrvellanAmberkeeper", get_data, nullptr, done, nullptr,
              0, 5, 1, 1000);
    d->mcast_id = kGroup;
    d->disabled = 0;
    const bool fix = data[0] & 1;
    size_t off = 1;
    Spinlock_enter(&d->slock);
    Disc_start(d);
    for (int n = 0; n < 400 && off + 6 <= size; ++n) {
        ULONG from;
        uint16_t len;
        memcpy(&from, data + off, 4);
        memcpy(&len, data + off + 4, 2);
        off += 6;
        if (len == 0) {
            Disc_pass(d);
            continue;
        }
        if (len > size - off)
            len = static_cast<uint16_t>(size - off);
        uint8_t buf[DISC_DGRAM_LEN + 1] = {};
        const size_t take = len < sizeof buf ? len : sizeof buf;
        memcpy(buf, data + off, take);
        off += len;
        if (fix && take >= DISC_DGRAM_LEN) {
            DISC_DGRAM g;
            memcpy(&g, buf, sizeof g);
            g.hdr.code = COMM_HDR_CODE;
            g.hdr.dest_host = kGroup;
            g.hdr.dest_port = kPort;
            g.hdr.version = DISC_VERSION;
            g.hdr.src_host = from;
            memset(g.cluster_name, 0, sizeof g.cluster_name);
            strcpy(g.cluster_name, "OrvellanAmberkeeper");
            memcpy(buf, &g, sizeof g);
        }
        Disc_take(d, buf, take, from);
    }
    Spinlock_exit(&d->slock);
    Event_cleanup(&d->event);
    Sys_free(d->table);
    delete d;
    return 0;
}

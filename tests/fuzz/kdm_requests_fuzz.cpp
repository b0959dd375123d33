// The data-set buffers under client bytes: the first byte chooses the bucket count; the rest is a sequence
// of requests, each a kind byte, a 16-bit length and that many bytes: a list chunk to set up (0), a put or
// remove request (1, with room for blocks behind it), a key-data request of a list set (2) or a block set
// (3), a one-record read (4) and the key lists (5). Buffers are placed at odd addresses, so that a word read
// by a cast instead of a copy shows as misaligned.
#include "fuzz_util.h"
#include "store/kdm.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Buf {
    std::vector<UCHAR> mem;
    UCHAR* p;
    Buf(const uint8_t* d, size_t n, size_t extra) : mem(n + extra + 1) {
        p = mem.data() + 1;
        std::memcpy(p, d, n);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vesk_fuzz::start_runtime();
    if (size < 1)
        return 0;
    const ULONG nhash = 1 + data[0] % 16;
    std::vector<UCHAR> dsd(KDM_DSD_LEN(nhash) + 1);
    UCHAR* pdsd = dsd.data() + 1;
    Kdm_init_dsd(pdsd, KDM_DSD_LEN(nhash), nhash);
    KDM_CTBL t;
    t.pdsd = pdsd;
    t.dsd_len = KDM_DSD_LEN(nhash);
    t.slots.resize(16);
    std::vector<std::unique_ptr<Buf>> keep;
    size_t off = 1;
    while (off + 3 <= size) {
        const uint8_t kind = data[off] % 6;
        const size_t n = std::min<size_t>(size - off - 3, size_t(data[off + 1]) | size_t(data[off + 2]) << 8);
        const uint8_t* body = data + off + 3;
        off += 3 + n;
        if (kind <= 1) {
            if (t.nentries >= t.slots.size() && Kdm_expand(&t, t.nentries) != 1)
                break;
            const size_t extra = kind == 0 ? (n / 4) * 8 : 2 * 136;
            keep.push_back(std::make_unique<Buf>(body, n, extra));
            KDM_SLOT& s = t.slots[t.nentries];
            s.pbuf = keep.back()->p;
            s.buflen = ULONG(n + extra);
            s.datalen = ULONG(n);
            const ULONG id = t.nentries++;
            if (kind == 0) {
                LONG ins;
                ULONGLONG b;
                Kdm_setup_chunk(&t, id, &ins, &b);
            } else {
                UCHAR kb;
                KDM_PUT_COUNTS c;
                Kdm_put_kvps(&t, id, 132, &kb, &c);
            }
            continue;
        }
        Buf req(body, n, 0);
        std::vector<UCHAR> out(4096 + 1);
        if (kind == 2) {
            Kdm_get_keydata(&t, req.p, ULONG(n), out.data() + 1, 4096);
        } else if (kind == 3) {
            Kdm_get_cm_keydata(&t, req.p, ULONG(n), out.data() + 1, 4096);
        } else if (kind == 4) {
            std::vector<UCHAR> rec;
            ULONG vl;
            Kdm_read_kvp(&t, req.p, ULONG(n), 5, &rec, &vl);
        } else {
            KDM_KVLIST_HDR h{};
            h.flags = n > 0 ? body[0] : 0;
            for (int cm = 0; cm < 2; ++cm) {
                const ULONG len = cm ? Kdm_get_cm_keylist_length(&t, &h) : Kdm_get_keylist_length(&t, &h);
                if (len == 0 || len > (1u << 24))
                    continue;
                std::vector<UCHAR> kl(len + 1);
                if (cm)
                    Kdm_get_cm_keylist(&t, &h, kl.data() + 1, len);
                else
                    Kdm_get_keylist(&t, &h, kl.data() + 1, len);
            }
        }
    }
    return 0;
}

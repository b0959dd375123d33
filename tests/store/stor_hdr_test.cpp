// The store's records as bytes: the stored object header at every named offset, the event ring's head and
// entry, the per-application count record, and the timeout word.
#include "stor_test_util.h"

namespace {

using namespace stor_test;

template <typename T> void put_le(std::vector<UCHAR>& b, size_t off, T v) {
    for (size_t i = 0; i < sizeof(T); ++i)
        b[off + i] = UCHAR(uint64_t(v) >> (8 * i));
}

TEST(StorHdr, ObjectHeaderDecodesHandWrittenBytes) {
    std::vector<UCHAR> b(STOR_HDR_LEN, 0);
    put_le<uint32_t>(b, 240, 1024);       // partition number
    put_le<uint32_t>(b, 268, 0x80123456); // lock ticket
    put_le<uint32_t>(b, 288, 0x00000005); // key: application id
    b[292] = 0x22;                        // key flags
    put_le<uint32_t>(b, 296, 0xE0E1E2E3); // extended id word 0
    put_le<uint32_t>(b, 312, 0x0A0B0C0D); // object id word 0
    put_le<uint32_t>(b, 324, 0x1A1B1C1D); // object id word 3
    put_le<uint32_t>(b, 328, 0x00000007); // first parent: application id
    put_le<uint32_t>(b, 368, 0x00000008); // second parent: application id
    put_le<uint32_t>(b, 408, 0x1000000A); // timeout: 10 seconds
    put_le<uint32_t>(b, 412, 30);         // back-store timeout
    put_le<uint32_t>(b, 416, 31);         // coherency timeout
    put_le<uint32_t>(b, 420, 12);         // inline key string length
    put_le<uint32_t>(b, 424, 33);         // polling value
    put_le<uint32_t>(b, 428, 0x40);       // request parameter word
    put_le<uint32_t>(b, 432, 0x30001);    // object flags
    put_le<uint32_t>(b, 436, 64);         // property length
    const UCHAR bytes[] = {3, 1, 1, 0, 1, 2, 9, 1, 7, 1, 1, 1, 1, 1, 4};
    for (size_t i = 0; i < sizeof bytes; ++i)
        b[440 + i] = bytes[i];        // 440 .. 454
    memcpy(&b[455], "remote-a", 8);   // master store name
    b[535] = 6;                       // master-store index
    put_le<uint32_t>(b, 536, 0xCAFE); // object uid
    put_le<uint32_t>(b, 540, 0xBEEF); // notification value
    put_le<uint64_t>(b, 544, 0x1122334455667788ull);

    STOR_OBJHDR h;
    memcpy(&h, b.data(), sizeof h);
    EXPECT_EQ(h.part_hdr.partno, 1024u);
    EXPECT_EQ(h.part_hdr.lock_tkt.ulong_val, 0x80123456u);
    EXPECT_EQ(h.key.app_id, 5u);
    EXPECT_EQ(h.key.flags, 0x22);
    EXPECT_EQ(h.key.ext_obj_id.u32_comp[0], 0xE0E1E2E3u);
    EXPECT_EQ(h.key.obj_id.u32_comp[0], 0x0A0B0C0Du);
    EXPECT_EQ(h.key.obj_id.u32_comp[3], 0x1A1B1C1Du);
    EXPECT_EQ(h.parent[0].app_id, 7u);
    EXPECT_EQ(h.parent[1].app_id, 8u);
    EXPECT_EQ(h.timeout, 0x1000000Au);
    EXPECT_EQ(STOR_TOUT_PARM_TO_SECS(h.timeout), 10u);
    EXPECT_EQ(h.bs_timeout, 30u);
    EXPECT_EQ(h.coh_timeout, 31u);
    EXPECT_EQ(h.il_kstr_len, 12u);
    EXPECT_EQ(h.poll_value, 33u);
    EXPECT_EQ(h.req_param, 0x40u);
    EXPECT_EQ(h.obj_flags, STOR_OBJFLAGS_PLACEHOLDER | STOR_OBJFLAGS_NO_INDEX | STOR_OBJFLAGS_IL_KSTR);
    EXPECT_EQ(h.prop_len, 64u);
    EXPECT_EQ(h.req_type, 3);
    EXPECT_EQ(h.absolute_tout, 1);
    EXPECT_EQ(h.allow_lru, 1);
    EXPECT_EQ(h.allow_upd, 0);
    EXPECT_EQ(h.allow_repl, 1);
    EXPECT_EQ(h.coh_policy, 2);
    EXPECT_EQ(h.upd_byte, 9);
    EXPECT_EQ(h.is_proxy, 1);
    EXPECT_EQ(h.upd_repl_byte, 7);
    EXPECT_EQ(h.rem_refresh_pend, 1);
    EXPECT_EQ(h.rem_sync_pend, 1);
    EXPECT_EQ(h.mst_ver_valid, 1);
    EXPECT_EQ(h.rem_flag, 1);
    EXPECT_EQ(h.nsb_mark, 1);
    EXPECT_EQ(h.rem_notify_index, 4);
    EXPECT_STREQ(h.mst_name, "remote-a");
    EXPECT_EQ(h.mst_index, 6);
    EXPECT_EQ(h.rem_uid, 0xCAFEu);
    EXPECT_EQ(h.notify_value, 0xBEEFu);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h.pdsc), uintptr_t(0x1122334455667788ull));
    EXPECT_EQ(Stor_hdr_len(&h), STOR_HDR_LEN);
    h.obj_flags = 0;
    EXPECT_EQ(Stor_hdr_len(&h), STOR_OLD_HDR_LEN);
}

TEST(StorHdr, EventRingHeadAndEntryDecodeHandWrittenBytes) {
    std::vector<UCHAR> b(sizeof(STOR_EV_BUF), 0);
    put_le<uint32_t>(b, 0, 0xA5A5080B);
    put_le<uint32_t>(b, 4, 2);
    put_le<uint32_t>(b, 8, 999);
    put_le<uint32_t>(b, 12, 0xFFFFFFF3);
    size_t e1 = 16 + 56; // entry 1
    put_le<uint32_t>(b, e1 + 0, 77);
    b[e1 + 4] = 4;
    put_le<uint32_t>(b, e1 + 8, 0xFFFFFFFA);
    put_le<uint32_t>(b, e1 + 16, 9);      // key application id
    put_le<uint32_t>(b, e1 + 40, 0x1234); // key object id word 0
    auto* ring = reinterpret_cast<const STOR_EV_BUF*>(b.data());
    EXPECT_EQ(ring->code, STOR_EVBUF_CODE);
    EXPECT_EQ(ring->ev_puti, 2u);
    EXPECT_EQ(ring->ev_takei, 999u);
    EXPECT_EQ(ring->ev_id, 0xFFFFFFF3u);
    EXPECT_EQ(ring->entry[1].ev_id, 77u);
    EXPECT_EQ(ring->entry[1].type, 4);
    EXPECT_EQ(ring->entry[1].update_id, 0xFFFFFFFAu);
    EXPECT_EQ(ring->entry[1].key.app_id, 9u);
    EXPECT_EQ(ring->entry[1].key.obj_id.u32_comp[0], 0x1234u);
    EXPECT_EQ(sizeof(STOR_EV_BUF), 56016u);

    VESK_OBJKEY k = Stor_evbuf_key(513);
    EXPECT_EQ(k.app_id, 0x30000007u);
    EXPECT_EQ(k.flags, VESK_OBJKEY_FLAG_PARTNO);
    EXPECT_EQ(k.obj_id.u32_comp[0], 513u);
    EXPECT_EQ(Stor_get_partno(&k), 513u);
}

TEST(StorHdr, AppCountRecordDecodesHandWrittenBytes) {
    std::vector<UCHAR> b(40, 0);
    put_le<uint32_t>(b, 0, 0x55);
    put_le<uint32_t>(b, 4, 3);
    put_le<uint32_t>(b, 8, 10);
    put_le<uint32_t>(b, 12, 900);
    put_le<uint64_t>(b, 24, 5000000000ull);
    STOR_APPCT_DESCR d;
    memcpy(&d, b.data(), sizeof d);
    EXPECT_EQ(sizeof d, 40u);
    EXPECT_EQ(d.app_id, 0x55u);
    EXPECT_EQ(d.count, 3u);
    EXPECT_EQ(d.min_len, 10u);
    EXPECT_EQ(d.max_len, 900u);
    EXPECT_EQ(d.total_len, 5000000000ull);
}

TEST(StorHdr, TimeoutWord) {
    struct Case {
        uint32_t word;
        uint64_t secs;
        bool infinite;
        bool within_max;
    } cases[] = {
        {0x1000000A, 10, false, true},       // seconds
        {0x0000000A, 600, false, true},      // minutes
        {0x10000000, 0, true, true},         // no timeout
        {0x103FFFFF, 0x3FFFFF, false, true}, // the longest
        {0x10400000, 4194304, false, false}, // one second more
        {0x00011112, 4194360, false, false}, // 69,906 minutes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(STOR_TOUT_PARM_TO_SECS(c.word), c.secs);
        EXPECT_EQ(STOR_TOUT_IS_INFINITE(c.word), c.infinite);
        EXPECT_EQ(STOR_TOUT_PARM_TO_SECS(c.word) <= STOR_DEF_MAX_TIMEOUT, c.within_max);
    }
}

TEST(StorHdrDeath, AllocationRefusesATimeoutBeyondTheLongest) {
    VESK_OBJKEY k = pkey(3, 1);
    EXPECT_CONSISTENCY_FAILURE(Stor_alloc_obj(mgr(), 0x00011112, nullptr, 10, 0, 0, &k, 0, 0),
                               "STOR_TOUT_PARM_TO_SECS");
}

} // namespace

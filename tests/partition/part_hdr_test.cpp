// Wire records of the partition and replication layers read from hand-written bytes: the replication header
// in its data, reply, short and diagnostic layouts, the partition request header, the host information
// record, the serial order of update ids across the wrap, and the lock-ticket tests.
#include "partition/part_hdr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Bytes {
    std::vector<uint8_t> b;
    explicit Bytes(size_t n) : b(n, 0) {}
    void u8(size_t off, uint8_t v) { b[off] = v; }
    void u16(size_t off, uint16_t v) {
        b[off] = static_cast<uint8_t>(v);
        b[off + 1] = static_cast<uint8_t>(v >> 8);
    }
    void u32(size_t off, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    void u64(size_t off, uint64_t v) {
        u32(off, static_cast<uint32_t>(v));
        u32(off + 4, static_cast<uint32_t>(v >> 32));
    }
    template <typename T> T as() const {
        T t;
        std::memset(&t, 0, sizeof t);
        std::memcpy(&t, b.data(), std::min(sizeof t, b.size()));
        return t;
    }
};

// The peer header's code, the flag byte and the common replication words.
void common_part(Bytes& m, uint32_t type, uint32_t qid0, uint32_t qid1, uint8_t flags) {
    m.u32(0, 0xA5A50105);
    m.u8(41, flags);
    m.u32(112, type);
    m.u32(116, qid0);
    m.u32(120, qid1);
}

} // namespace

TEST(ReplMsg, DataLayoutFromBytes) {
    // An update request of partition 1023 to two replicas, header only and without reply.
    Bytes m(216);
    common_part(m, 3, 1023, 0x1234, 0x02 | 0x10);
    m.u32(128, 0xFFFFFFFB); // update id -5
    m.u32(132, 7);          // epoch
    m.u8(136, 1);           // master_req
    m.u8(137, 1);           // pending / more
    m.u8(138, 1);           // has_data
    m.u32(140, 2);          // ref_count
    m.u32(144, 1700000001); // mst_rpepoch
    m.u32(148, 41);         // mst_qepoch
    m.u32(152, 216);        // data_len
    m.u32(156, 1);          // slv_index
    m.u32(160, 0x0A000002);
    m.u32(164, 0x0A000003);
    m.u16(168, 722);
    m.u16(170, 723);
    m.u32(172, 1700000002);
    m.u32(176, 1700000003);
    m.u32(180, 51);
    m.u32(184, 52);
    m.u64(192, 0x0000000100000011ull);
    m.u64(200, 0x0000000200000022ull);
    m.u64(208, 0x0000000300000033ull);

    auto h = m.as<REPL_OBJ_HDR>();
    EXPECT_EQ(h.prot_hdr.comm_hdr.code, COMM_HDR_CODE);
    EXPECT_EQ(h.prot_hdr.flags & REPL_NO_REPLY, REPL_NO_REPLY);
    EXPECT_EQ(h.prot_hdr.flags & REPL_HDR_ONLY, REPL_HDR_ONLY);
    EXPECT_EQ(h.msg_type, REPL_QUPDATE_REQ);
    EXPECT_EQ(h.qid0, 1023u);
    EXPECT_EQ(h.qid1, 0x1234u);
    EXPECT_EQ(h.data.update_id, 0xFFFFFFFBu);
    EXPECT_EQ(h.data.epoch, 7u);
    EXPECT_EQ(h.data.master_req, 1);
    EXPECT_EQ(h.data.more, 1);
    EXPECT_EQ(h.data.has_data, 1);
    EXPECT_EQ(h.data.ref_count, 2u);
    EXPECT_EQ(h.data.mst_rpepoch, 1700000001u);
    EXPECT_EQ(h.data.mst_qepoch, 41u);
    EXPECT_EQ(h.data.data_len, 216u);
    EXPECT_EQ(h.data.slv_index, 1u);
    EXPECT_EQ(h.data.slv_host[0], 0x0A000002u);
    EXPECT_EQ(h.data.slv_host[1], 0x0A000003u);
    EXPECT_EQ(h.data.slv_port[0], 722);
    EXPECT_EQ(h.data.slv_port[1], 723);
    EXPECT_EQ(h.data.slv_rpepoch[0], 1700000002u);
    EXPECT_EQ(h.data.slv_rpepoch[1], 1700000003u);
    EXPECT_EQ(h.data.slv_qepoch[0], 51u);
    EXPECT_EQ(h.data.slv_qepoch[1], 52u);
    EXPECT_EQ(h.data.mst_pqdescr, 0x0000000100000011ull);
    EXPECT_EQ(h.data.slv_pqdescr[0], 0x0000000200000022ull);
    EXPECT_EQ(h.data.slv_pqdescr[1], 0x0000000300000033ull);
}

TEST(ReplMsg, ReplyLayoutFromBytes) {
    // An update reply: the update id sits at 132 here, at 128 in the data layout.
    Bytes m(176);
    common_part(m, 4, 17, 99, 0);
    m.u8(128, 0);  // master_req
    m.u8(129, 1);  // accepted
    m.u32(132, 2); // update id
    m.u32(136, 3); // epoch
    m.u32(140, 1); // slv_index
    m.u32(144, 1700000001);
    m.u32(148, 41);
    m.u32(152, 1700000002);
    m.u32(156, 51);
    m.u64(160, 0xAAAA000000000001ull);
    m.u64(168, 0xBBBB000000000002ull);

    auto h = m.as<REPL_OBJ_HDR>();
    EXPECT_EQ(h.msg_type, REPL_QUPDATE_RPY);
    EXPECT_EQ(h.rpy.master_req, 0);
    EXPECT_EQ(h.rpy.accepted, 1);
    EXPECT_EQ(h.rpy.update_id, 2u);
    EXPECT_EQ(h.rpy.epoch, 3u);
    EXPECT_EQ(h.rpy.slv_index, 1u);
    EXPECT_EQ(h.rpy.rem_rpepoch, 1700000001u);
    EXPECT_EQ(h.rpy.rem_qepoch, 41u);
    EXPECT_EQ(h.rpy.src_rpepoch, 1700000002u);
    EXPECT_EQ(h.rpy.src_qepoch, 51u);
    EXPECT_EQ(h.rpy.rem_pqdescr, 0xAAAA000000000001ull);
    EXPECT_EQ(h.rpy.src_pqdescr, 0xBBBB000000000002ull);
}

TEST(ReplMsg, ShortAndDiagnosticLayoutsFromBytes) {
    Bytes m(144);
    common_part(m, 5, 3, 4, 0);
    m.u32(128, 1700000009);
    m.u32(132, 77);
    m.u64(136, 0x0102030405060708ull);
    auto h = m.as<REPL_OBJ_HDR>();
    EXPECT_EQ(h.msg_type, REPL_QREMOVE_REQ);
    EXPECT_EQ(h.shrt.rem_rpepoch, 1700000009u);
    EXPECT_EQ(h.shrt.rem_qepoch, 77u);
    EXPECT_EQ(h.shrt.rem_pqdescr, 0x0102030405060708ull);

    Bytes d(128);
    common_part(d, 19, 3, 0, 0x04);
    auto t = d.as<REPL_OBJ_HDR>();
    EXPECT_EQ(t.msg_type, REPL_PROT_TEST);
    EXPECT_EQ(t.qid0, 3u); // the connection slot
    EXPECT_EQ(t.prot_hdr.flags, PROT_MSG_MULTI_LAST);
}

TEST(ReplMsg, LengthAndModuleOfEveryType) {
    struct Case {
        uint32_t type, len, modno;
    };
    const Case cases[] = {
        {0, 0, 1},    {1, 216, 1},  {2, 176, 1},  {3, 216, 1},  {4, 176, 2},  {5, 144, 1},
        {6, 144, 1},  {7, 176, 1},  {8, 0, 1},    {9, 216, 1},  {10, 216, 1}, {11, 176, 1},
        {12, 176, 1}, {13, 0, 1},   {14, 216, 1}, {15, 176, 1}, {16, 216, 1}, {17, 216, 1},
        {18, 128, 1}, {19, 128, 1}, {20, 128, 1}, {21, 0, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Repl_msg_hdr_len(c.type), c.len) << c.type;
        EXPECT_EQ(Repl_msg_modno(c.type), c.modno) << c.type;
    }
}

TEST(ReplMsg, UpdateIdsOrderAcrossTheWrap) {
    struct Case {
        REPL_UID a, b;
        bool le, lt;
    };
    const Case cases[] = {
        {REPL_NULL_UID, 2, true, true}, // a fresh id is older than 2
        {2, REPL_NULL_UID, false, false},
        {0xFFFFFFFA, 0xFFFFFFFB, true, true},
        {0xFFFFFFFF, 0, true, true},
        {0, 0xFFFFFFFF, false, false},
        {5, 5, true, false},
        {0, 0x7FFFFFFF, true, true},   // the largest forward distance
        {0, 0x80000000, false, false}, // half the circle away counts as behind
        {0x80000000, 0, false, false},
        {0x7FFFFFFF, 0xFFFFFFFE, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(REPL_UID_LE(c.a, c.b), c.le) << std::hex << c.a << " " << c.b;
        EXPECT_EQ(REPL_UID_LT(c.a, c.b), c.lt) << std::hex << c.a << " " << c.b;
    }
    // Walking up from a fresh id: each id is after the one before, through zero.
    REPL_UID u = REPL_NULL_UID;
    for (int i = 0; i < 12; ++i, ++u) {
        EXPECT_TRUE(REPL_UID_LT(u, u + 1)) << std::hex << u;
        EXPECT_TRUE(REPL_UID_LT(REPL_NULL_UID, u + 1)) << std::hex << u;
    }
}

TEST(PartHdr, UserHeaderFromBytes) {
    // A read reply of partition 513 from master 10.0.0.2 to requester 10.0.0.3.
    Bytes m(288);
    common_part(m, 0, 0, 0, 0);
    m.u32(216, 4);
    m.u32(220, 0xDEADBEEF);
    m.u32(224, 0x0A000002);
    m.u32(228, 722);
    m.u32(232, 0x0A000003);
    m.u32(236, 388);
    m.u32(240, 513);
    m.u32(244, 0xFFFFFFFE);
    m.u32(248, 12);
    m.u32(252, 1);
    m.u32(256, static_cast<uint32_t>(-203));
    m.u32(260, 1700000000);
    m.u32(264, 4242);
    m.u32(268, 0x41020007); // owner-checked lock, request id 2, client 7
    m.u64(272, 0x0000000500000009ull);
    m.u64(280, 0xFEEDFACECAFEBEEFull);

    auto h = m.as<PART_USER_HDR>();
    EXPECT_EQ(h.msg_type, PART_MSG_READ_RPY);
    EXPECT_EQ(h.reserved, 0xDEADBEEFu);
    EXPECT_EQ(h.src_host, 0x0A000002u);
    EXPECT_EQ(h.src_port, 722u);
    EXPECT_EQ(h.targ_host, 0x0A000003u);
    EXPECT_EQ(h.msg_len, 388u);
    EXPECT_EQ(h.partno, 513u);
    EXPECT_EQ(h.value, 0xFFFFFFFEu);
    EXPECT_EQ(h.access_id, 12u);
    EXPECT_EQ(h.ref_count, 1);
    EXPECT_EQ(h.result, -203);
    EXPECT_EQ(h.rpepoch, 1700000000u);
    EXPECT_EQ(h.req_id, 4242u);
    EXPECT_EQ(h.lock_tkt.ulong_val, 0x41020007u);
    EXPECT_EQ(h.lock_tkt.comp_val.client_id, 7u);
    EXPECT_EQ(h.lock_tkt.comp_val.req_id, 2u);
    EXPECT_EQ(h.lock_tkt.comp_val.req_type, 1u);
    EXPECT_EQ(h.lock_tkt.comp_val.owner_chk, 1u);
    EXPECT_EQ(h.lock_tkt.comp_val.store_bit, 0u);
    EXPECT_EQ(h.req_ref, 0x0000000500000009ull);
    EXPECT_EQ(h.cookie, 0xFEEDFACECAFEBEEFull);
    EXPECT_EQ(h.repl_hdr.prot_hdr.comm_hdr.code, COMM_HDR_CODE);
}

TEST(PartHdr, HostInfoFromBytes) {
    Bytes m(664);
    m.u32(0, 0xA5A50603);
    m.u32(4, 0x0A000004);
    m.u32(8, 722);
    m.u32(12, 300);
    m.u32(16, 0x00000001);        // holds partition 0
    m.u32(16 + 31 * 4, 1u << 31); // and 1023
    m.u32(144 + 4, 1u << 3);      // masters partition 35
    m.u32(272 + 8, 1u << 0);      // moving 64
    m.u32(400 + 12, 1u << 1);     // target pending 97
    m.u32(528 + 16, 1u << 2);     // target 130
    m.u32(656, 1);
    m.u16(660, 65535);
    auto h = m.as<PART_HINFO>();
    EXPECT_EQ(h.code, PART_HINFO_CODE);
    EXPECT_EQ(h.rem_host, 0x0A000004u);
    EXPECT_EQ(h.port, 722u);
    EXPECT_EQ(h.cur_cap, 300u);
    EXPECT_TRUE(Part_map_test(h.part_map, 0));
    EXPECT_TRUE(Part_map_test(h.part_map, 1023));
    EXPECT_FALSE(Part_map_test(h.part_map, 1));
    EXPECT_TRUE(Part_map_test(h.mast_list, 35));
    EXPECT_TRUE(Part_map_test(h.moving_map, 64));
    EXPECT_TRUE(Part_map_test(h.targ_pending, 97));
    EXPECT_TRUE(Part_map_test(h.targ_map, 130));
    EXPECT_EQ(h.npart, 1u);
    EXPECT_EQ(h.flush_epoch, 65535);

    uint32_t map[PART_DEF_MAPVECSZ] = {};
    Part_map_set(map, 1023);
    EXPECT_EQ(map[31], 0x80000000u);
    Part_map_clear(map, 1023);
    EXPECT_EQ(map[31], 0u);
}

TEST(PartHdr, TicketTests) {
    struct Case {
        uint32_t t;
        bool null, req, lock, unlock, valid, blank;
    };
    const Case cases[] = {
        {0, true, false, false, false, true, false},
        {0x41010005, false, true, true, false, true, false},  // lock, request id 1, bit 30, value 5
        {0x01000000, false, true, true, false, false, true},  // blank lock request
        {0x81000000, false, true, true, false, false, true},  // bit 31 is not looked at
        {0x01000005, false, true, true, false, false, false}, // value 5 without a request id
        {0x02FF0001, false, true, false, true, true, false},  // unlock
        {0x03010001, false, true, false, false, true, false}, // the store's own kind
        {0x04010001, false, false, false, false, false, false},
        {0x3F010001, false, false, false, false, false, false},
        {0x00010001, false, false, false, false, false, false}, // no request type
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.t);
        EXPECT_EQ(PART_TKT_IS_NULL(c.t), c.null);
        EXPECT_EQ(PART_TKT_IS_REQ(c.t), c.req);
        EXPECT_EQ(PART_TKT_IS_LOCK_REQ(c.t), c.lock);
        EXPECT_EQ(PART_TKT_IS_UNLOCK_REQ(c.t), c.unlock);
        EXPECT_EQ(PART_TKT_IS_VALID(c.t), c.valid);
        EXPECT_EQ(PART_TKT_IS_BLANK_LOCK_REQ(c.t), c.blank);
    }
}

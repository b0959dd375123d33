// Peer frame header: layout from hand-written bytes, defaults, serial arithmetic, frame counts and the
// receiver's ordered checks.
#include "peer/prot_hdr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
}
void put64(std::vector<uint8_t>& b, size_t off, uint64_t v) {
    put32(b, off, static_cast<uint32_t>(v));
    put32(b, off + 4, static_cast<uint32_t>(v >> 32));
}

PROT_MSGHDR valid_frame() {
    PROT_MSGHDR h;
    Prot_msghdr_init(&h);
    h.comm_hdr.dest_host = 0xC0000201;
    h.comm_hdr.src_host = 0xC0000202;
    h.comm_hdr.dest_port = 722;
    h.comm_hdr.src_port = 722;
    h.modno = 3;
    h.flags = PROT_MSG_HAS_CSLOT;
    h.reserved0 = 2;
    h.datalen = 100;
    return h;
}

} // namespace

TEST(ProtHdr, DecodesHandWrittenBytes) {
    std::vector<uint8_t> b(112, 0);
    put32(b, 0, 0xA5A50105);
    put32(b, 4, 0xC0000201); // dest 192.0.2.1
    put32(b, 8, 0xC0000202); // src 192.0.2.2
    put16(b, 12, 722);
    put16(b, 14, 723);
    put16(b, 16, 2);
    put16(b, 18, 202);
    b[21] = 3;                // slot
    put16(b, 22, 1336);       // multi_datalen
    put32(b, 24, 7);          // multi_nframes
    put32(b, 28, 0x01020304); // reserved1
    put32(b, 32, 1700000000); // src_epoch
    put32(b, 36, 1690000000); // dest_epoch
    b[40] = 7;
    b[41] = 0x80 | 0x20;
    put16(b, 42, 2888);
    put32(b, 44, 0xFFFFFFF1);
    put32(b, 48, 0xFFFFFFF0);
    put32(b, 52, 4);
    put32(b, 56, 3);
    for (int i = 0; i < 8; ++i)
        put32(b, 60 + 4 * i, 100 + i);
    put64(b, 96, 0x1122334455667788ull);
    put64(b, 104, 0x8877665544332211ull);

    PROT_MSGHDR h;
    std::memcpy(&h, b.data(), sizeof h);
    EXPECT_EQ(h.comm_hdr.code, COMM_HDR_CODE);
    EXPECT_EQ(h.comm_hdr.dest_host, 0xC0000201u);
    EXPECT_EQ(h.comm_hdr.src_host, 0xC0000202u);
    EXPECT_EQ(h.comm_hdr.dest_port, 722);
    EXPECT_EQ(h.comm_hdr.src_port, 723);
    EXPECT_EQ(h.comm_hdr.msg_type, PROT_MSGTYPE);
    EXPECT_EQ(h.comm_hdr.version, 202);
    EXPECT_EQ(h.reserved0, 3);
    EXPECT_EQ(h.multi_datalen, 1336);
    EXPECT_EQ(h.multi_nframes, 7u);
    EXPECT_EQ(h.reserved1, 0x01020304u);
    EXPECT_EQ(h.src_epoch, 1700000000u);
    EXPECT_EQ(h.dest_epoch, 1690000000u);
    EXPECT_EQ(h.modno, 7);
    EXPECT_EQ(h.flags, PROT_MSG_HAS_CSLOT | PROT_MSG_IS_CONTIG);
    EXPECT_EQ(h.datalen, 2888);
    EXPECT_EQ(h.seqno, 0xFFFFFFF1u);
    EXPECT_EQ(h.proxy_seqno, 0xFFFFFFF0u);
    EXPECT_EQ(h.nframes, 4u);
    EXPECT_EQ(h.framei, 3u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(h.acks[i], 100u + i);
    EXPECT_EQ(h.dest_conn, 0x1122334455667788ull);
    EXPECT_EQ(h.src_conn, 0x8877665544332211ull);
    EXPECT_TRUE(PROT_HDR_IN_CONTIG_MSG(&h));
    EXPECT_FALSE(PROT_HDR_IN_RCVD_MSG(&h));
}

TEST(ProtHdr, InitWritesTheDefaults) {
    PROT_MSGHDR h;
    std::memset(&h, 0xEE, sizeof h);
    Prot_msghdr_init(&h);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
    EXPECT_EQ(h.comm_hdr.code, 0xA5A50105u);
    EXPECT_EQ(h.comm_hdr.msg_type, 2);
    EXPECT_EQ(h.comm_hdr.version, 202);
    EXPECT_EQ(h.comm_hdr.dest_host, 0u);
    EXPECT_EQ(h.comm_hdr.src_host, 0u);
    EXPECT_EQ(h.modno, 8);
    EXPECT_EQ(h.seqno, 0xFFFFFFF0u);
    EXPECT_EQ(h.proxy_seqno, 0xFFFFFFF0u);
    for (auto a : h.acks)
        EXPECT_EQ(a, 0xFFFFFFF0u);
    for (int i = 20; i <= 43; ++i) {
        if (i != 40) {
            EXPECT_EQ(p[i], 0) << "byte " << i;
        }
    }
    for (int i = 52; i < 60; ++i)
        EXPECT_EQ(p[i], 0) << "byte " << i;
    for (int i = 92; i < 112; ++i)
        EXPECT_EQ(p[i], 0) << "byte " << i;
}

TEST(ProtHdr, SerialArithmetic) {
    struct Case {
        uint32_t a, b;
        bool le, lt;
    };
    const Case cases[] = {
        {0xFFFFFFFF, 0, true, true},
        {0, 0x7FFFFFFE, true, true},
        {5, 5, true, false},
        {0, 0x7FFFFFFF, false, false},
        {0, 0x80000000, false, false},
        {0xFFFFFFF0, 0xFFFFFFF1, true, true},
        {0xFFFFFFF1, 0xFFFFFFF0, false, false},
        {0xFFFFFFF0, 0x0000000F, true, true}, // wraps through 0 after sixteen numbers
        {0x7FFFFFFF, 0xFFFFFFFD, true, true},
        {0x7FFFFFFF, 0xFFFFFFFE, false, false},
        {10, 9, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SEQNO_LE(c.a, c.b), c.le) << std::hex << c.a << " " << c.b;
        EXPECT_EQ(SEQNO_LT(c.a, c.b), c.lt) << std::hex << c.a << " " << c.b;
    }
    EXPECT_EQ(SEQNO_DIFF(0xFFFFFFF0u, 0xFFFFFFF0u + 16u), 16u);
}

TEST(ProtHdr, FrameCounts) {
    struct Case {
        uint64_t n, frames;
        uint32_t last;
    };
    const Case cases[] = {
        {1, 1, 1},        {2888, 1, 2888}, {2889, 2, 1}, {5776, 2, 2888},
        {10000, 4, 1336}, {5777, 3, 1},    {0, 1, 0},    {PROT_MAX_MSGDATALEN, PROT_MAX_FRAMES, 2888},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Prot_frame_count(c.n), c.frames) << c.n;
        EXPECT_EQ(Prot_frame_residual(c.n), c.last) << c.n;
    }
}

TEST(ProtHdr, ReaderChecksInOrder) {
    const uint32_t me = 0xC0000201, port = 722;
    const uint64_t cap = PROT_MAX_MSGDATALEN;

    PROT_MSGHDR h = valid_frame();
    auto r = Prot_reader_check_hdr(&h, 112, me, port, cap);
    EXPECT_EQ(r.action, PROT_RDR_BODY);
    EXPECT_EQ(r.bodylen, 100u);

    // 1: short read or wrong code
    EXPECT_EQ(Prot_reader_check_hdr(&h, 111, me, port, cap).why, PROT_RDR_SHORT);
    h.comm_hdr.code = 0xA5A50106;
    EXPECT_EQ(Prot_reader_check_hdr(&h, 112, me, port, cap).action, PROT_RDR_CLOSE);

    // 2: ping, whatever else the header says
    h = valid_frame();
    h.comm_hdr.msg_type = PROT_PING_MSGTYPE;
    h.datalen = 60000;
    EXPECT_EQ(Prot_reader_check_hdr(&h, 112, me, port, cap).action, PROT_RDR_PING);

    // 3: state-transfer opening header and its four tests
    h = valid_frame();
    h.comm_hdr.msg_type = PROT_TPORT_MSGTYPE;
    EXPECT_EQ(Prot_reader_check_hdr(&h, 112, me, port, cap).action, PROT_RDR_TPORT);
    h.comm_hdr.version = 201;
    r = Prot_reader_check_hdr(&h, 112, me, port, cap);
    EXPECT_EQ(r.action, PROT_RDR_CLOSE);
    EXPECT_EQ(r.why, PROT_RDR_BAD_TYPE);
    EXPECT_EQ(r.t_is_tport, 1);
    EXPECT_EQ(r.t_version, 0);
    EXPECT_EQ(r.t_host, 1);
    EXPECT_EQ(r.t_port, 1);
    h.comm_hdr.version = 202;
    h.comm_hdr.dest_port = 723;
    EXPECT_EQ(Prot_reader_check_hdr(&h, 112, me, port, cap).action, PROT_RDR_CLOSE);
    // an unknown type closes with four zeros in the trace
    h = valid_frame();
    h.comm_hdr.msg_type = 5;
    h.comm_hdr.version = 0;
    h.comm_hdr.dest_host = 1;
    h.comm_hdr.dest_port = 1;
    r = Prot_reader_check_hdr(&h, 112, me, port, cap);
    EXPECT_EQ(r.why, PROT_RDR_BAD_TYPE);
    EXPECT_EQ(r.t_is_tport + r.t_version + r.t_host + r.t_port, 0);
    // a header-only message has no body
    h = valid_frame();
    h.comm_hdr.msg_type = PROT_HDRONLY_MSGTYPE;
    r = Prot_reader_check_hdr(&h, 112, me, port, cap);
    EXPECT_EQ(r.action, PROT_RDR_BODY);
    EXPECT_EQ(r.bodylen, 0u);

    // 4: lengths
    h = valid_frame();
    h.datalen = 2889;
    EXPECT_EQ(Prot_reader_check_hdr(&h, 112, me, port, cap).why, PROT_RDR_BAD_DATALEN);
    h.datalen = 2888;
    EXPECT_EQ(Prot_reader_check_hdr(&h, 112, me, port, cap).bodylen, 2888u);
    h.flags |= PROT_MSG_IS_CONTIG;
    h.datalen = 60000; // ignored for a contiguous frame
    h.reserved1 = 0;
    r = Prot_reader_check_hdr(&h, 112, me, port, cap);
    EXPECT_EQ(r.action, PROT_RDR_BODY); // header only
    EXPECT_EQ(r.bodylen, 0u);
    h.reserved1 = 5000000;
    r = Prot_reader_check_hdr(&h, 112, me, port, cap);
    EXPECT_EQ(r.action, PROT_RDR_CONTIG);
    EXPECT_EQ(r.bodylen, 5000000u);
    // a declared length above this daemon's limit is refused before anything is allocated
    r = Prot_reader_check_hdr(&h, 112, me, port, 4999999);
    EXPECT_EQ(r.action, PROT_RDR_CLOSE);
    EXPECT_EQ(r.why, PROT_RDR_BAD_CONTIG);
    // a slot beyond the four connection slots
    h = valid_frame();
    h.reserved0 = 4;
    EXPECT_EQ(Prot_reader_check_hdr(&h, 112, me, port, cap).why, PROT_RDR_BAD_SLOT);
    h.flags = 0; // without flag 0x80 the byte is not a slot
    EXPECT_EQ(Prot_reader_check_hdr(&h, 112, me, port, cap).action, PROT_RDR_BODY);
}

TEST(ProtHdr, HandlerChecksInOrder) {
    const uint32_t me = 0xC0000201, port = 722;
    struct Case {
        const char* what;
        void (*spoil)(PROT_MSGHDR&);
        int expect;
    };
    const Case cases[] = {
        {"valid", [](PROT_MSGHDR&) {}, 0},
        {"code",
         [](PROT_MSGHDR& h) {
             h.comm_hdr.code = 0;
             h.comm_hdr.version = 0;
         },
         6},
        {"version 201",
         [](PROT_MSGHDR& h) {
             h.comm_hdr.version = 201;
             h.comm_hdr.dest_host = 9;
         },
         7},
        {"other host",
         [](PROT_MSGHDR& h) {
             h.comm_hdr.dest_host = 0xC0000203;
             h.modno = 12;
         },
         8},
        {"other port", [](PROT_MSGHDR& h) { h.comm_hdr.dest_port = 720; }, 8},
        {"type 9",
         [](PROT_MSGHDR& h) {
             h.comm_hdr.msg_type = 9;
             h.modno = 12;
         },
         9},
        {"module 8",
         [](PROT_MSGHDR& h) {
             h.modno = 8;
             h.comm_hdr.src_host = 0;
         },
         10},
        {"module 10", [](PROT_MSGHDR& h) { h.modno = 10; }, 10},
        {"ack module", [](PROT_MSGHDR& h) { h.modno = 9; }, 0},
        {"no source", [](PROT_MSGHDR& h) { h.comm_hdr.src_host = 0; }, 11},
    };
    for (const auto& c : cases) {
        PROT_MSGHDR h = valid_frame();
        c.spoil(h);
        EXPECT_EQ(Prot_handler_check_hdr(&h, me, port), c.expect) << c.what;
    }
}

// A header is read only from the host it names, when the tree knows that host, and from its interconnect
// port: a member cannot make the reader take frames of invented source ports.
TEST(ProtHdr, SourceAdmission) {
    struct Case {
        const char* what;
        uint32_t tcp_peer, src_host;
        uint16_t src_port;
        bool known;
        uint16_t int_port;
        bool ok;
    } cases[] = {
        {"member from its int_port", 0xC0000202, 0xC0000202, 722, true, 722, true},
        {"member from another source port", 0xC0000202, 0xC0000202, 723, true, 722, false},
        {"member naming another source host", 0xC0000202, 0xC0000203, 722, true, 722, false},
        {"unknown host", 0xC0000209, 0xC0000209, 722, false, 0, false},
        {"source host 0", 0, 0, 722, true, 722, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Prot_source_ok(c.tcp_peer, c.src_host, c.src_port, c.known, c.int_port), c.ok) << c.what;
}

// Frames of a member's run that the agreed list names, or of a later run, are taken; frames of an earlier
// run are not, unless the connection already knows the peer at that epoch or an earlier one.
TEST(ProtHdr, EpochOfTheMembersRun) {
    struct Case {
        const char* what;
        uint16_t epoch16;
        uint32_t src_epoch, known;
        bool ok;
    } cases[] = {
        {"no run named", 0, 0x12345678, 0, true},
        {"the named run", 0x5678, 0x12345678, 0, true},
        {"a later run", 0x5678, 0x12345680, 0, true},
        {"a later run across the 16-bit wrap", 0xFFF0, 0x12350005, 0, true},
        {"an earlier run", 0x5678, 0x12345600, 0, false},
        {"an epoch renewed long after the start, known to the connection", 0x5678, 0x1234D678 + 0x9000,
         0x1234D678 + 0x8000, true},
        {"older than what the connection knows", 0x5678, 0x12345600, 0x12345678, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Prot_epoch_admissible(c.epoch16, c.src_epoch, c.known), c.ok) << c.what;
}

// Data frames against the module's receive position: the next one (or a proxy bridging a cancelled gap) is
// accepted, repeats and frames behind are dropped, and early frames are held only as far ahead as a
// sender's window can reach.
TEST(ProtHdr, DataFrameClassification) {
    const uint32_t R = 0xFFFFFFF5; // wraps through 0 within reach
    struct Case {
        const char* what;
        uint32_t seqno, proxy;
        PROT_RCV_CLASS k;
    } cases[] = {
        {"next", R + 1, R + 1, PROT_RCV_ACCEPT},
        {"proxy bridging a gap", R + 3, R + 1, PROT_RCV_ACCEPT},
        {"repeat of the last", R, R, PROT_RCV_REPEAT},
        {"repeat from long ago", R - 1000, R - 1000, PROT_RCV_REPEAT},
        {"early", R + 2, R + 2, PROT_RCV_EARLY},
        {"early at the reach", R + PROT_MAX_HELD_AHEAD, R + PROT_MAX_HELD_AHEAD, PROT_RCV_EARLY},
        {"beyond the reach", R + PROT_MAX_HELD_AHEAD + 1, R + PROT_MAX_HELD_AHEAD + 1, PROT_RCV_TOO_EARLY},
        {"far ahead with a proxy just ahead", R + 30000, R + 2, PROT_RCV_TOO_EARLY},
        {"proxy behind on a later frame", R + 5, R - 3, PROT_RCV_ACCEPT},
        {"half the number space away", R + 0x80000000u, R + 0x80000000u, PROT_RCV_LOWER},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Prot_classify_frame(R, c.seqno, c.proxy), c.k) << c.what;
}

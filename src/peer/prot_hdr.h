// prot_hdr: the peer protocol's frame header. Every frame a daemon writes on `int_port` begins with the
// 112-byte PROT_MSGHDR, whose first 20 bytes are the common header COMM_HDR. This file owns both layouts, the
// message types, flag bits, module numbers and limits, the wrap-around arithmetic of sequence numbers and the
// checks a receiver applies to a header before the frame reaches its module. It needs nothing of the runtime,
// so the replication, partition and store headers that begin with PROT_MSGHDR can include it freely.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- codes, types, versions -----------------------------------------------------------------------------
#define COMM_HDR_CODE 0xA5A50105u
#define PROT_VERSION 202u            // written on every header
#define PROT_MIN_ACCEPT_VERSION 202u // a receiver ignores 201 and lower

#define PROT_MSGTYPE 2u         // every module message and every acknowledgement
#define PROT_HDRONLY_MSGTYPE 9u // a header without body
#define PROT_PING_MSGTYPE 10u   // written back unchanged by the receiving reader
#define PROT_TPORT_MSGTYPE 99u  // first header on a state-transfer connection

// ---- flags ----------------------------------------------------------------------------------------------
#define PROT_MSG_IN_RCVMSG 0x01u  // header lies inside a received-message frame
#define PROT_MSG_IS_MULTI 0x02u   // frame of a multi-message chain
#define PROT_MSG_MULTI_LAST 0x04u // last frame of a sub-message of a multi-message chain
#define PROT_MSG_TPOOL_FLAG 0x08u // arrived over a state-transfer connection, no connection
#define PROT_MSG_MODULE_BIT 0x10u // carried unchanged for the replication layer
#define PROT_MSG_IS_CONTIG 0x20u  // one frame, body length in reserved1, header and body in one buffer
#define PROT_MSG_IS_FRAMED 0x40u  // delivered as a frame chain by the state-transfer channel
#define PROT_MSG_HAS_CSLOT 0x80u  // reserved0 holds the sending connection slot

// ---- modules and limits ---------------------------------------------------------------------------------
#define PROT_MAX_NMOD 8u         // client modules 0 to 7
#define PROT_NULL_MODNO 8u       // header of no module
#define PROT_ACK_MODNO 9u        // acknowledgement-only header
#define PROT_DEF_NUM_CSLOTS 4u   // connection slots
#define PROT_MAX_FMDATALEN 2888u // data bytes of a frame
#define PROT_FRAME_WIRELEN 3000u // header plus a full frame's data
#define PROT_MAX_FRAMES 1048575u
#define PROT_MAX_MSGDATALEN 3028284600ull // PROT_MAX_FRAMES * PROT_MAX_FMDATALEN
#define PROT_MAX_ENCODED_MSGS 16u
#define PROT_INIT_SEQNO 0xFFFFFFF0u // every per-module counter starts here: nothing sent or received yet
#define PROT_MAX_WINSZ 0x7FFFFFFEu  // largest distance between two comparable sequence numbers
// Early frames are held only this far ahead of the last frame accepted in order: twice the send window of
// 16, since a sender never has more of a module in flight (cancelled frames may push a few further ahead;
// those are dropped and come again by resend, or, once cancelled, the frame that took their gap over is
// written again at the sender's next timer pass).
#define PROT_MAX_HELD_AHEAD 32u

typedef uint8_t PROT_MODNO;

// ---- layouts --------------------------------------------------------------------------------------------
struct COMM_HDR {
    uint32_t code;      // COMM_HDR_CODE
    uint32_t dest_host; // host id of the receiving daemon
    uint32_t src_host;  // host id of the sending daemon
    uint16_t dest_port; // the receiver's int_port
    uint16_t src_port;  // the sender's int_port
    uint16_t msg_type;
    uint16_t version; // PROT_VERSION
};
static_assert(sizeof(COMM_HDR) == 20);
static_assert(offsetof(COMM_HDR, dest_host) == 4 && offsetof(COMM_HDR, src_host) == 8);
static_assert(offsetof(COMM_HDR, dest_port) == 12 && offsetof(COMM_HDR, src_port) == 14);
static_assert(offsetof(COMM_HDR, msg_type) == 16 && offsetof(COMM_HDR, version) == 18);

struct PROT_MSGHDR {
    COMM_HDR comm_hdr;
    uint8_t reserved;       // 0, never read
    uint8_t reserved0;      // connection slot of the sending connection (flag 0x80)
    uint16_t multi_datalen; // multi-message chain: real datalen of a sub-message's last frame
    uint32_t multi_nframes; // multi-message chain: frame count of this frame's sub-message
    uint32_t reserved1;     // body length of a contiguous message (flag 0x20), else 0
    uint32_t src_epoch;     // the sender's epoch
    uint32_t dest_epoch;    // the receiver's epoch as the sender last learned it
    uint8_t modno;
    uint8_t flags;
    uint16_t datalen; // data bytes in this frame, 0 to 2888; 0 in a contiguous message
    uint32_t seqno;
    uint32_t proxy_seqno; // first sequence number this frame stands for
    uint32_t nframes;
    uint32_t framei;
    uint32_t acks[PROT_MAX_NMOD]; // per module: last sequence number accepted in order from the receiver
    uint32_t reserved2;           // 0, never read
    uint64_t dest_conn;           // the receiver's connection id as last learned; 0 until learned
    uint64_t src_conn;            // the sender's connection id (opaque to the receiver)
};
static_assert(sizeof(PROT_MSGHDR) == 112);
static_assert(offsetof(PROT_MSGHDR, reserved0) == 21 && offsetof(PROT_MSGHDR, multi_datalen) == 22);
static_assert(offsetof(PROT_MSGHDR, multi_nframes) == 24 && offsetof(PROT_MSGHDR, reserved1) == 28);
static_assert(offsetof(PROT_MSGHDR, src_epoch) == 32 && offsetof(PROT_MSGHDR, dest_epoch) == 36);
static_assert(offsetof(PROT_MSGHDR, modno) == 40 && offsetof(PROT_MSGHDR, flags) == 41);
static_assert(offsetof(PROT_MSGHDR, datalen) == 42 && offsetof(PROT_MSGHDR, seqno) == 44);
static_assert(offsetof(PROT_MSGHDR, proxy_seqno) == 48 && offsetof(PROT_MSGHDR, nframes) == 52);
static_assert(offsetof(PROT_MSGHDR, framei) == 56 && offsetof(PROT_MSGHDR, acks) == 60);
static_assert(offsetof(PROT_MSGHDR, reserved2) == 92 && offsetof(PROT_MSGHDR, dest_conn) == 96);
static_assert(offsetof(PROT_MSGHDR, src_conn) == 104);

// ---- serial arithmetic ----------------------------------------------------------------------------------
// a at or before b: (b - a) mod 2^32 within 0 ... 0x7FFFFFFE.
inline constexpr bool SEQNO_LE(uint32_t a, uint32_t b) {
    return static_cast<uint32_t>(b - a) <= PROT_MAX_WINSZ;
}
// a strictly before b: (b - a) mod 2^32 within 1 ... 0x7FFFFFFE.
inline constexpr bool SEQNO_LT(uint32_t a, uint32_t b) {
    return static_cast<uint32_t>(b - a) - 1u < PROT_MAX_WINSZ;
}
// Distance from a forward to b.
inline constexpr uint32_t SEQNO_DIFF(uint32_t a, uint32_t b) {
    return static_cast<uint32_t>(b - a);
}

// ---- frames of a message --------------------------------------------------------------------------------
// Frames of a framed message of n data bytes (one for n up to 2888, a full last frame when n is a multiple).
inline constexpr uint64_t Prot_frame_count(uint64_t n) {
    return n <= PROT_MAX_FMDATALEN ? 1 : (n + PROT_MAX_FMDATALEN - 1) / PROT_MAX_FMDATALEN;
}
// Data bytes of the last frame.
inline constexpr uint32_t Prot_frame_residual(uint64_t n) {
    return static_cast<uint32_t>(n - (Prot_frame_count(n) - 1) * PROT_MAX_FMDATALEN);
}

// Header inside a received frame: right code and flag 0x01.
inline bool PROT_HDR_IN_RCVD_MSG(const PROT_MSGHDR* phdr) {
    return phdr->comm_hdr.code == COMM_HDR_CODE && (phdr->flags & PROT_MSG_IN_RCVMSG) != 0;
}
inline bool PROT_HDR_IN_CONTIG_MSG(const PROT_MSGHDR* phdr) {
    return phdr->comm_hdr.code == COMM_HDR_CODE && (phdr->flags & PROT_MSG_IS_CONTIG) != 0;
}

// All 112 bytes 0, then code, type 2, version 202, module 8, sequence numbers and acknowledgements
// 0xFFFFFFF0.
void Prot_msghdr_init(PROT_MSGHDR* pmsghdr);

// ---- receiver checks ------------------------------------------------------------------------------------
// What the connection reader does with a header it has read (checks 1 to 4, in order).
enum PROT_RDR_ACTION {
    PROT_RDR_CLOSE = 0,  // close the connection (see why)
    PROT_RDR_BODY = 1,   // read `bodylen` bytes into the frame (0: no body)
    PROT_RDR_CONTIG = 2, // read `bodylen` bytes into a contiguous buffer
    PROT_RDR_PING = 3,   // write the header back, drop it
    PROT_RDR_TPORT = 4,  // the connection becomes a state-transfer connection
};
// Why a reader closes: the trace tag it writes.
enum PROT_RDR_WHY {
    PROT_RDR_OK = 0,
    PROT_RDR_SHORT = 1,       // fewer than 112 bytes or a wrong code
    PROT_RDR_BAD_TYPE = 2,    // "Tr [pro-rcv 0d]": unknown type or a type 99 that fails its tests
    PROT_RDR_BAD_CONTIG = 3,  // "Tr [pro-rcv 0a]": contiguous length beyond the limit
    PROT_RDR_BAD_DATALEN = 4, // "Tr [pro-rcv 0c]": frame datalen above 2888
    PROT_RDR_BAD_SLOT = 5,    // flag 0x80 with a slot of 4 or more
};
struct PROT_RDR_CHECK {
    PROT_RDR_ACTION action;
    PROT_RDR_WHY why;
    uint64_t bodylen;
    // type 99 tests, in the order the 0d trace prints them
    int t_is_tport, t_version, t_host, t_port;
};
// max_contig: the largest contiguous body this daemon accepts (at most PROT_MAX_MSGDATALEN).
PROT_RDR_CHECK Prot_reader_check_hdr(const PROT_MSGHDR* phdr, size_t nread, uint32_t local_host,
                                     uint32_t local_port, uint64_t max_contig);

// Checks of the connection-slot handler before a frame is looked at further (6 to 11); 0 passes, otherwise
// the number of the failed check: 6 code, 7 version, 8 another host or port, 9 type, 10 module, 11 no source.
int Prot_handler_check_hdr(const PROT_MSGHDR* phdr, uint32_t local_host, uint32_t local_port);

// ---- admission of a peer --------------------------------------------------------------------------------
// A header read on a TCP connection from tcp_peer is taken only when that address is the header's source
// host, the membership tree knows the host (known), and the header comes from the host's interconnect port
// (int_port of its list entry): a daemon sends every frame from its own int_port, so any other source port
// is forged or stray, and taking it would make a connection descriptor per port value.
bool Prot_source_ok(uint32_t tcp_peer, uint32_t src_host, uint16_t src_port, bool known, uint16_t int_port);

// A member's frames come from the run of its daemon that the agreed list names by epoch16 (the low 16 bits
// of that run's start time; 0 names none) or from a later one: the same low bits, later low bits in 16-bit
// serial order, or, when this daemon already knows the peer's epoch from its connection (known_epoch, 0 when
// not), an epoch not below that one (a run whose transport renewed its epoch much later).
bool Prot_epoch_admissible(uint16_t epoch16, uint32_t src_epoch, uint32_t known_epoch);

// What the connection-slot handler does with a data frame (sequence number seqno, proxy proxy) of a module
// whose last frame accepted in order is rem.
enum PROT_RCV_CLASS {
    PROT_RCV_ACCEPT = 0,    // rem + 1, or a proxy that bridges a cancelled gap up to it
    PROT_RCV_REPEAT = 1,    // at or before rem: acknowledged again, dropped
    PROT_RCV_EARLY = 2,     // ahead, within PROT_MAX_HELD_AHEAD: held until its turn
    PROT_RCV_TOO_EARLY = 3, // further ahead than any sender's window reaches: dropped, the sender resends
    PROT_RCV_LOWER = 4,     // neither (a proxy behind rem + 1 on a later frame): dropped
};
PROT_RCV_CLASS Prot_classify_frame(uint32_t rem, uint32_t seqno, uint32_t proxy);

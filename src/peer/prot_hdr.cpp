// prot_hdr: defaults of the peer frame header and the receiver's ordered header checks.
#include "peer/prot_hdr.h"

#include <cstring>

void Prot_msghdr_init(PROT_MSGHDR* pmsghdr) {
    std::memset(pmsghdr, 0, sizeof(*pmsghdr));
    pmsghdr->comm_hdr.code = COMM_HDR_CODE;
    pmsghdr->comm_hdr.msg_type = PROT_MSGTYPE;
    pmsghdr->comm_hdr.version = PROT_VERSION;
    pmsghdr->modno = PROT_NULL_MODNO;
    pmsghdr->seqno = PROT_INIT_SEQNO;
    pmsghdr->proxy_seqno = PROT_INIT_SEQNO;
    for (auto& a : pmsghdr->acks)
        a = PROT_INIT_SEQNO;
}

PROT_RDR_CHECK Prot_reader_check_hdr(const PROT_MSGHDR* phdr, size_t nread, uint32_t local_host,
                                     uint32_t local_port, uint64_t max_contig) {
    PROT_RDR_CHECK r{};
    r.action = PROT_RDR_CLOSE;
    if (nread != sizeof(PROT_MSGHDR) || phdr->comm_hdr.code != COMM_HDR_CODE) {
        r.why = PROT_RDR_SHORT;
        return r;
    }
    const COMM_HDR& ch = phdr->comm_hdr;
    switch (ch.msg_type) {
    case PROT_PING_MSGTYPE:
        r.action = PROT_RDR_PING;
        return r;
    case PROT_HDRONLY_MSGTYPE:
        r.action = PROT_RDR_BODY;
        return r;
    case PROT_MSGTYPE:
        if ((phdr->flags & PROT_MSG_HAS_CSLOT) && phdr->reserved0 >= PROT_DEF_NUM_CSLOTS) {
            r.why = PROT_RDR_BAD_SLOT;
            return r;
        }
        if (phdr->flags & PROT_MSG_IS_CONTIG) {
            uint64_t cap = max_contig < PROT_MAX_MSGDATALEN ? max_contig : PROT_MAX_MSGDATALEN;
            if (phdr->reserved1 > cap) {
                r.why = PROT_RDR_BAD_CONTIG;
                return r;
            }
            r.bodylen = phdr->reserved1;
            r.action = r.bodylen ? PROT_RDR_CONTIG : PROT_RDR_BODY;
            return r;
        }
        if (phdr->datalen > PROT_MAX_FMDATALEN) {
            r.why = PROT_RDR_BAD_DATALEN;
            return r;
        }
        r.bodylen = phdr->datalen;
        r.action = PROT_RDR_BODY;
        return r;
    default:
        break;
    }
    r.t_is_tport = ch.msg_type == PROT_TPORT_MSGTYPE;
    r.t_version = ch.version > 201;
    r.t_host = ch.dest_host == local_host;
    r.t_port = ch.dest_port == local_port;
    if (r.t_is_tport && r.t_version && r.t_host && r.t_port) {
        r.action = PROT_RDR_TPORT;
        return r;
    }
    r.why = PROT_RDR_BAD_TYPE;
    return r;
}

int Prot_handler_check_hdr(const PROT_MSGHDR* phdr, uint32_t local_host, uint32_t local_port) {
    const COMM_HDR& ch = phdr->comm_hdr;
    if (ch.code != COMM_HDR_CODE)
        return 6;
    if (ch.version < PROT_MIN_ACCEPT_VERSION)
        return 7;
    if (ch.dest_host != local_host || ch.dest_port != local_port)
        return 8;
    if (ch.msg_type != PROT_MSGTYPE)
        return 9;
    if (phdr->modno >= PROT_MAX_NMOD && phdr->modno != PROT_ACK_MODNO)
        return 10;
    if (ch.src_host == 0)
        return 11;
    return 0;
}

bool Prot_source_ok(uint32_t tcp_peer, uint32_t src_host, uint16_t src_port, bool known, uint16_t int_port) {
    return src_host != 0 && tcp_peer == src_host && known && src_port == int_port;
}

bool Prot_epoch_admissible(uint16_t epoch16, uint32_t src_epoch, uint32_t known_epoch) {
    if (epoch16 == 0)
        return true;
    const int16_t ahead = static_cast<int16_t>(static_cast<uint16_t>(src_epoch) - epoch16);
    if (ahead >= 0)
        return true;
    return known_epoch != 0 && src_epoch >= known_epoch;
}

PROT_RCV_CLASS Prot_classify_frame(uint32_t rem, uint32_t seqno, uint32_t proxy) {
    const uint32_t next = rem + 1;
    if (seqno == next || (SEQNO_LE(proxy, next) && SEQNO_LT(next, seqno)))
        return PROT_RCV_ACCEPT;
    if (SEQNO_LE(seqno, rem))
        return PROT_RCV_REPEAT;
    if (SEQNO_LT(next, proxy))
        return SEQNO_DIFF(rem, seqno) <= PROT_MAX_HELD_AHEAD ? PROT_RCV_EARLY : PROT_RCV_TOO_EARLY;
    return PROT_RCV_LOWER;
}

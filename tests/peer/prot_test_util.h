// Shared by the peer transport suites: a port free for both TCP and UDP, and a transport on it whose
// membership tree knows this host and one peer, set up before any module registers.
#pragma once

#include "../harness/local_tree.h"
#include "peer/mtree.h"
#include "peer/prot_int.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace prot_test {

constexpr ULONG kSelf = 0x7F000001;
constexpr ULONG kPeer = 0x7F000002;
constexpr USHORT kPeerIntPort = 9; // the member's interconnect port in the agreed list

using vesk_test::free_port;

// A listening TCP socket on addr (host order) and an ephemeral port, written to *pport; -1 on failure.
inline int listen_on(ULONG addr, ULONG* pport, int backlog = 8) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, backlog) != 0) {
        close(lfd);
        return -1;
    }
    socklen_t al = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al);
    *pport = ntohs(a.sin_port);
    return lfd;
}

// Reads n bytes from fd (false when the connection ends or stays silent for timeout_ms).
inline bool read_n(int fd, void* p, size_t n, int timeout_ms = 10000) {
    size_t got = 0;
    while (got < n) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, timeout_ms) <= 0)
            return false;
        ssize_t r = recv(fd, static_cast<char*>(p) + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Communication layer, membership tree (kSelf and kPeer) and transport of this host on a free port; the
// suite registers its modules afterwards.
struct TransportBase {
    COMM_STATE comm{};
    MTREE_STATE tree{};
    PROT_STATE prot{};
    ULONG port = 0;
    TransportBase() {
        Sys_util_init();
        Comm_init(&comm, kSelf);
        port = free_port();
        vesk_test::start_local_tree(&tree, &comm, port, {{kSelf, 0}, {kPeer, kPeerIntPort}});
        EXPECT_EQ(Prot_init(&prot, &comm, kSelf, port, nullptr, nullptr), 1);
        Prot_set_mtree(&prot, &tree);
    }
};

// A frame of module modno from the peer of c on c's slot, its header filled as the peer would send it
// (the caller adds the acknowledgements or the data); null when no frame can be had.
inline PROT_RCVMSG* peer_frame(PROT_STATE* p, PROT_CONN* c, UCHAR modno) {
    PROT_RCVMSG* f = Prot_get_rcvmsg(p);
    if (f == nullptr)
        return nullptr;
    PROT_MSGHDR* h = &f->prot_hdr;
    Prot_msghdr_init(h);
    h->comm_hdr.dest_host = kSelf;
    h->comm_hdr.dest_port = static_cast<USHORT>(p->svr_port);
    h->comm_hdr.src_host = c->rem_host;
    h->comm_hdr.src_port = static_cast<USHORT>(c->rem_svr_port);
    h->modno = modno;
    h->flags = PROT_MSG_HAS_CSLOT;
    h->reserved0 = static_cast<UCHAR>(c->cslot);
    h->src_epoch = 1000;
    h->dest_epoch = p->epoch;
    h->src_conn = 0x4343000000000001ull;
    h->dest_conn = Prot_conn_id(c);
    return f;
}

// A one-frame data message of module mod (16 bytes) from the peer of c, as its reader hands it on.
inline PROT_RCVMSG* data_frame(PROT_STATE* p, PROT_CONN* c, UCHAR mod, ULONG seq) {
    PROT_RCVMSG* f = peer_frame(p, c, mod);
    if (f == nullptr)
        return nullptr;
    PROT_MSGHDR* h = &f->prot_hdr;
    h->seqno = h->proxy_seqno = seq;
    h->nframes = 1;
    h->datalen = 16;
    memset(f->data, 0x33, 16);
    f->count = static_cast<ULONG>(sizeof(PROT_MSGHDR)) + 16;
    Sys_atomic_add_ulonglong(&p->hdlrq_bytes, f->count);
    return f;
}

// Hands a data frame to c's slot as the connection reader would; handled on this thread when the slot is
// idle (run).
inline void inject_data(PROT_STATE* p, PROT_CONN* c, UCHAR mod, ULONG seq, bool run) {
    PROT_RCVMSG* f = data_frame(p, c, mod, seq);
    ASSERT_NE(f, nullptr);
    Prot_slot_deliver(p, c->cslot, &f, 1, run);
}

// The peer's acknowledgement-only header for module mod up to ack, handed to the slot handler as the
// connection reader would (run: handled on this thread when the slot is idle).
inline void inject_ack(PROT_STATE* p, PROT_CONN* c, UCHAR mod, ULONG ack, bool run = false) {
    PROT_RCVMSG* f = peer_frame(p, c, PROT_ACK_MODNO);
    ASSERT_NE(f, nullptr);
    PROT_MSGHDR* h = &f->prot_hdr;
    h->acks[mod] = ack;
    f->count = static_cast<ULONG>(sizeof(PROT_MSGHDR));
    Sys_atomic_add_ulonglong(&p->hdlrq_bytes, f->count);
    Prot_slot_deliver(p, c->cslot, &f, 1, run);
}

} // namespace prot_test

// Shared by the peer transport suites: a port free for both TCP and UDP, and a transport on it whose
// membership tree knows this host and one peer, set up before any module registers.
#pragma once

#include "../harness/local_tree.h"
#include "peer/mtree.h"
#include "peer/prot_int.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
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

} // namespace prot_test

// For the in-process suites of the peer transport and the layers above it: a port free for both TCP and UDP
// (the transport listens on it), and the membership tree of the test host, committed with the hosts the
// suite names before any module registers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <vector>

#include "peer/mtree.h"
#include "test_ports.h"

namespace vesk_test {

// A port free for both TCP and UDP right now.
inline ULONG free_port() { return vesk_test::unbound_port(true); }

inline void ignore_tree_event(void*, int, void*, ULONG, void*, void*) {}

// One host of the agreed list and its interconnect port (0: none named).
struct TreeHost {
    ULONG host;
    USHORT int_port;
};

// The tree of the first host of the list, on port, with the list committed as the first membership.
inline void start_local_tree(MTREE_STATE* tree, COMM_STATE* comm, ULONG port,
                             std::initializer_list<TreeHost> list) {
    Mtree_init(tree, list.begin()->host, 0, port, 721, 720, 724, TRUE, ignore_tree_event, nullptr, 250, 1,
               comm);
    std::vector<MTREE_HOST_ENTRY> l(list.size());
    size_t i = 0;
    for (const TreeHost& h : list) {
        l[i].host_id = h.host;
        l[i].int_port = h.int_port;
        ++i;
    }
    Mtree_commit(tree, 1, l.data(), static_cast<ULONG>(l.size()));
}

} // namespace vesk_test

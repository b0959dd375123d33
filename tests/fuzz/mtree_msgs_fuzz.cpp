// Membership-tree messages as the management listener hands them to Mtree_receive: the input's first byte
// is a control byte, the rest what a member (127.0.0.2) writes on a connection to this host's listener.
// With bit 0 of the control byte set, every header of the stream gets the tree message code, version and
// type and the member as its sender, so that the fuzzer spends its time on subtypes, parameters and bodies.
//
// The tree runs for the whole fuzzing session on loopback: this host (127.0.0.1) is the root of a list of
// three, whose other hosts never answer (the tree's outgoing connections go to a port nobody listens on).
#include "fuzz_util.h"
#include "peer/mtree.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

namespace {

constexpr ULONG kSelf = 0x7F000001;
constexpr ULONG kMember = 0x7F000002;

struct Local {
    ULONG hosts;
};
Local g_local{1};
struct Glob {
    ULONG tree[2];
    ULONG hosts;
};
Glob g_glob{};

void tree_cb(void*, int event, void* data, ULONG len, void* out_ptr, void* out_len) {
    switch (event) {
    case MTREE_CB_REQ_LOCAL_STAT:
        *static_cast<void**>(out_ptr) = &g_local;
        *static_cast<ULONG*>(out_len) = sizeof g_local;
        break;
    case MTREE_CB_REQ_GLOB_STAT:
        *static_cast<void**>(out_ptr) = &g_glob;
        *static_cast<ULONG*>(out_len) = sizeof g_glob;
        break;
    case MTREE_CB_USER_MSG:
        Sys_free(data); // a received block is the callee's
        break;
    default:
        break;
    }
}

struct Tree {
    COMM_STATE comm{};
    MTREE_STATE tree{};
    COMM_HDL listener = 0;
    ULONG port = 0;
};

Tree& tree() {
    static Tree* t = [] {
        vesk_fuzz::start_runtime();
        auto* x = new Tree();
        Comm_init(&x->comm, kSelf);
        const ULONG dead =
            vesk_fuzz::listen_port(); // the tree's mgt_port: its own connections are refused at once
        Mtree_init(&x->tree, kSelf, 0, 722, 721, dead, 724, TRUE, tree_cb, nullptr, 250, 1000, &x->comm);
        MTREE_HOST_ENTRY l[3] = {};
        l[0].host_id = kSelf;
        l[1].host_id = kMember;
        l[2].host_id = 0x7F000003;
        for (auto& e : l)
            e.int_port = 722;
        Mtree_create_new_membership(&x->tree, l, 3);
        {
            Sys_spin_guard g(&x->tree.state_lock);
            x->tree.state = MTREE_CONNECTED;
            Mtree_publish_peers(&x->tree);
        }
        x->port = vesk_fuzz::listen_port(1);
        x->listener = Comm_create_endpoint(&x->comm, TRUE, FALSE, x->port, FALSE);
        if (!x->listener)
            abort();
        return x;
    }();
    return *t;
}

void fix_headers(std::vector<uint8_t>& s) {
    size_t off = 0;
    while (off + sizeof(MTREE_MSGHDR) <= s.size()) {
        MTREE_MSGHDR h;
        memcpy(&h, &s[off], sizeof h);
        h.code = MTREE_MSG_CODE;
        h.version = MTREE_MSG_VERSION;
        h.msg_type = MGTMSG_MTREE_MSG;
        h.src_host = kMember;
        h.len %= 6000; // bodies a reader can see whole in one input
        memcpy(&s[off], &h, sizeof h);
        off += sizeof h + h.len;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Tree& t = tree();
    if (size < 1)
        return 0;
    std::vector<uint8_t> s(data + 1, data + size);
    if (data[0] & 1)
        fix_headers(s);
    int fd = vesk_fuzz::connect_from(kMember, kSelf, t.port);
    if (fd < 0)
        return 0;
    COMM_HOST_ID peer = 0;
    COMM_HDL h = Comm_accept_ext(&t.comm, t.listener, FALSE, &peer);
    // The whole stream is written before it is read (the input is at most 64 KiB); replies go unread.
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    // The listener's loop: a header, then the tree's flow of its subtype, while the connection stays open.
    for (int k = 0; h && k < 16; ++k) {
        MTREE_MSGHDR hdr;
        ULONG got = 0;
        if (Comm_conn_read(&t.comm, h, &hdr, sizeof hdr, sizeof hdr, &got) != 1 || got != sizeof hdr ||
            hdr.msg_type != MGTMSG_MTREE_MSG) {
            Comm_close(&t.comm, h);
            h = 0;
            break;
        }
        if (Mtree_receive(&t.tree, h, &hdr) != 1)
            h = 0; // the tree closed it
    }
    if (h)
        Comm_close(&t.comm, h);
    close(fd);
    return 0;
}

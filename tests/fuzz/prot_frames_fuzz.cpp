// The peer frame reader and the connection-slot handler behind it, fed with what a member writes on its
// TCP connection to int_port: the input's first byte is a control byte, the rest the byte stream. With bit
// 0 of the control byte set, every header found in the stream gets this daemon's addressing and the
// member's (code, hosts, ports, version), so that the fuzzer spends its time on what follows the checks of
// the source: lengths, slots, modules, sequence numbers, frame counts, connection ids and epochs. Bit 1
// keeps the source port as the input has it.
//
// One daemon's transport runs for the whole fuzzing session on loopback, its membership tree listing this
// host and one member at 127.0.0.2. Each input is written on a new connection from the member's address;
// the target then waits until the daemon has closed that connection, every slot handler has handled what
// the reader queued (a marker message from a third host, delivered in order behind everything else of its
// slot), every state-transfer stream's deliverer has let its receive state go and the threads the input
// started have ended.
#include "common/sys_util_memory.h"
#include "fuzz_util.h"
#include "peer/mtree.h"
#include "peer/prot_int.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr ULONG kSelf = 0x7F000001;
constexpr ULONG kMember = 0x7F000002;
constexpr ULONG kMarker = 0x7F000009; // never a member: its frames are put on the slot queues directly
constexpr UCHAR kMarkerMod = 5;
// Small enough that a fuzzed length costs no time, large enough for multi-frame and contiguous messages.
constexpr ULONGLONG kMaxMsg = 1u << 20;

std::atomic<ULONG> g_markers{0};

void tree_cb(void*, int, void*, ULONG, void*, void*) {}

struct Daemon {
    COMM_STATE comm{};
    MTREE_STATE tree{};
    PROT_STATE prot{};
    ULONG port = 0;
    ULONG dead_port =
        0; // nobody listens there: the handler's acknowledgements to the marker host fail at once
    ULONG marker_seq[PROT_DEF_NUM_CSLOTS] = {};
};

void rcv_cb(void* user, PROT_RCVMSG* m) {
    auto* d = static_cast<Daemon*>(user);
    if (m->prot_hdr.comm_hdr.src_host == kMarker && m->modno == kMarkerMod)
        g_markers.fetch_add(1);
    Prot_free_rcvmsg(&d->prot, m, 1);
}

void snd_cb(void* user, PROT_SNDMSG* m) {
    Prot_free_sndmsg(&static_cast<Daemon*>(user)->prot, m);
}

Daemon& daemon() {
    static Daemon* d = [] {
        vesk_fuzz::start_runtime();
        auto* x = new Daemon();
        Comm_init(&x->comm, kSelf);
        x->port = vesk_fuzz::listen_port();
        x->dead_port = vesk_fuzz::listen_port(1);
        Mtree_init(&x->tree, kSelf, 0, x->port, 721, 720, 724, TRUE, tree_cb, nullptr, 250, 1, &x->comm);
        MTREE_HOST_ENTRY l[2] = {};
        l[0].host_id = kSelf;
        l[0].int_port = static_cast<USHORT>(x->port);
        l[1].host_id = kMember;
        l[1].int_port = static_cast<USHORT>(x->port);
        Mtree_commit(&x->tree, 1, l, 2);
        if (Prot_init(&x->prot, &x->comm, kSelf, x->port, nullptr, nullptr) != 1)
            abort();
        Prot_set_mtree(&x->prot, &x->tree);
        Prot_set_max_rcv_msglen(&x->prot, kMaxMsg);
        for (ULONG m = 0; m < PROT_MAX_NMOD; ++m)
            Prot_register_module(&x->prot, m, rcv_cb, snd_cb, x);
        for (auto& s : x->marker_seq)
            s = PROT_INIT_SEQNO;
        while (__atomic_load_n(&x->prot.listen_hdl, __ATOMIC_ACQUIRE) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return x;
    }();
    return *d;
}

// Gives every header of the stream the addressing of a frame from the member to this daemon (up to the
// opening header of a state-transfer stream).
void fix_addressing(std::vector<uint8_t>& s, ULONG port, bool keep_src_port) {
    size_t off = 0;
    while (off + sizeof(PROT_MSGHDR) <= s.size()) {
        PROT_MSGHDR h;
        memcpy(&h, &s[off], sizeof h);
        h.comm_hdr.code = COMM_HDR_CODE;
        h.comm_hdr.dest_host = kSelf;
        h.comm_hdr.src_host = kMember;
        h.comm_hdr.dest_port = static_cast<USHORT>(port);
        if (!keep_src_port)
            h.comm_hdr.src_port = static_cast<USHORT>(port);
        h.comm_hdr.version = PROT_VERSION;
        memcpy(&s[off], &h, sizeof h);
        off += sizeof h;
        if (h.comm_hdr.msg_type == PROT_TPORT_MSGTYPE)
            return; // state-transfer units follow, not frames
        if (h.comm_hdr.msg_type == PROT_MSGTYPE)
            off += (h.flags & PROT_MSG_IS_CONTIG) ? h.reserved1 : h.datalen;
    }
}

// Writes the stream on a new connection from the member's address and reads until the daemon closes it
// (pings come back; anything the reader refuses closes the connection; the end of the stream does too).
void write_as_member(const std::vector<uint8_t>& s, ULONG port) {
    int fd = vesk_fuzz::connect_from(kMember, kSelf, port);
    if (fd < 0)
        return;
    size_t off = 0;
    char buf[4096];
    while (off < s.size()) {
        pollfd p{fd, POLLOUT | POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            break;
        if (p.revents & POLLIN) {
            if (recv(fd, buf, sizeof buf, 0) <= 0)
                break;
        }
        if (p.revents & POLLOUT) {
            ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        if (p.revents & (POLLERR | POLLHUP))
            break;
    }
    shutdown(fd, SHUT_WR);
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
}

// Waits until every slot handler has handled everything queued before this call.
void drain_handlers(Daemon& d) {
    const ULONG want = g_markers.load() + PROT_DEF_NUM_CSLOTS;
    for (ULONG slot = 0; slot < PROT_DEF_NUM_CSLOTS; ++slot) {
        PROT_RCVMSG* f = Prot_get_rcvmsg(&d.prot);
        if (!f)
            abort();
        PROT_MSGHDR* h = &f->prot_hdr;
        Prot_msghdr_init(h);
        h->comm_hdr.dest_host = kSelf;
        h->comm_hdr.dest_port = static_cast<USHORT>(d.port);
        h->comm_hdr.src_host = kMarker;
        h->comm_hdr.src_port = static_cast<USHORT>(d.dead_port);
        h->modno = kMarkerMod;
        h->flags = PROT_MSG_HAS_CSLOT;
        h->reserved0 = static_cast<UCHAR>(slot);
        h->seqno = h->proxy_seqno = ++d.marker_seq[slot];
        h->nframes = 1;
        h->src_epoch = 1;
        h->src_conn = 0x77770000ull + slot + 1;
        f->count = sizeof(PROT_MSGHDR);
        Sys_atomic_add_ulonglong(&d.prot.hdlrq_bytes, f->count);
        Prot_slot_deliver(&d.prot, slot, &f, 1, false);
    }
    while (g_markers.load() < want)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Waits until every state-transfer stream of the input has been let go. A stream's deliverer thread outlives
// the connection and, once the reader has gone, alone holds the stream's receive state; the leak check that
// follows an input can pass over a running thread whose thread id an ended thread of this process had before
// (ids wrap within minutes on a busy host), and then reported that state as leaked. What a stream holds is
// all this daemon counts under its origin (it sends no state), so the count falls to zero once the last
// deliverer is done; a stream that never lets go shows as the input's time-out.
void drain_streams() {
    for (;;) {
        LONGLONG mem = 0, num = 0;
        Sys_mem_origin_totals(PROT_ORIGIN_TPORT, &mem, &num);
        if (num == 0)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Threads of this process now; 0 when that cannot be read.
long thread_count() {
    char buf[1024];
    FILE* f = fopen("/proc/self/stat", "r");
    if (!f)
        return 0;
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    long v = 0;
    // The thread count is the 18th field after the program name.
    for (int field = 0; p && field < 18; ++field) {
        p = strchr(p + 1, ' ');
        if (p && field == 17)
            v = strtol(p + 1, nullptr, 10);
    }
    return v;
}

// Waits (a while at most) until the threads the input started have ended: the reader of its connection
// ends just after it has closed it, and frees its read buffer on the way out. The leak check can pass over
// a running thread (see drain_streams), so what such a thread alone still held was reported as leaked. A
// thread the input leaves running for good only costs the wait once. The wait is bounded by the clock, not by
// a count of sleeps: on a busy host each short sleep lasts many times what it asks, and a count of them
// outlasted the input's time limit.
void drain_threads(long before) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (thread_count() > before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Daemon& d = daemon();
    if (size < 1)
        return 0;
    const long threads_before = thread_count();
    std::vector<uint8_t> s(data + 1, data + size);
    if (data[0] & 1)
        fix_addressing(s, d.port, (data[0] & 2) != 0);
    // Once the daemon has closed the connection, its reader has queued every frame it took.
    write_as_member(s, d.port);
    drain_handlers(d);
    drain_streams();
    drain_threads(threads_before);
    return 0;
}

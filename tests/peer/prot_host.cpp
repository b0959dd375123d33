// A test host of the peer transport: runs inside a test network namespace, starts the transport for its
// address, takes its host list through the membership tree's commit, and executes commands read from
// standard input, one per line, answering on standard output:
//   members H1 H2 ...                 commit the agreed host list (dotted addresses, list order)
//   send DEST MOD COUNT SIZE [SLOT] [contig|framed] [async]
//                                     COUNT messages of SIZE data bytes (SIZE 0: sizes cycle from 1 B to 4
//                                     MiB)
//   tport DEST CHAN COUNT SIZE [flush] COUNT messages over state-transfer channel CHAN
//   cancel DEST MOD K                 cancel the last K messages still in flight to DEST on MOD
//   waitacks N MS                     wait until N sends completed; prints ACKS acked failed cancelled
//   recv SRC MOD N MS                 wait until N messages from SRC on MOD arrived; prints RECV ...
//   bench DEST MOD COUNT SIZE [contig|each]
//                                     send COUNT messages, wait for every acknowledgement; prints BENCH <ns>
//                                     (each: every message waits for the acknowledgement of the one before)
//   rawserve PORT                     plain TCP sink: reads COUNT*SIZE bytes per run, answers one byte
//   rawbench DEST PORT COUNT SIZE     the same transfer over one plain TCP connection; prints BENCH <ns>
//   rawackserve PORT                  plain TCP peer of framed messages: each is a 4-byte length and that
//                                     many bytes, answered with a 4-byte acknowledgement
//   rawackbench DEST PORT COUNT SIZE  COUNT such messages, each acknowledged, as the transport's bench
//                                     does; prints BENCH <ns>
//   ping DEST                         latency probe on DEST's int_port; prints PING <result> hdl <0|1>
//                                     ms <ms>
//   chunking 0|1                      packing of state-transfer channels started from now on
//   verify 0|1                        check received messages (default) or only count them
//   stats | quit
// Every received message is checked: its tag (source, module, index, size) and every data byte; the index
// must follow the previous one from the same source and module (a jump is printed as GAP, a repeat or a step
// back as ERR).
#include "../harness/line_out.h"
#include "peer/mtree.h"
#include "peer/prot_int.h"

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Tag {
    ULONG src, mod, idx, size;
};

PROT_STATE g_prot;
MTREE_STATE g_tree;
COMM_STATE g_comm;
ULONG g_host = 0;
ULONG g_port = 722;
std::mutex g_mu;
std::condition_variable g_cv;
ULONG g_acked = 0, g_failed = 0, g_cancelled = 0;
struct Rx {
    long last = -1;
    ULONG count = 0, gaps = 0, errs = 0, tport = 0;
};
std::map<std::pair<ULONG, ULONG>, Rx> g_rx;
struct Out {
    PROT_SNDMSG* d;
    ULONG dest, mod, idx;
};
std::vector<Out> g_out; // sends not completed yet, in sending order
std::map<std::pair<ULONG, ULONG>, ULONG> g_next_idx;
ULONG g_epoch_counter = 1;
bool g_verify = true; // "verify 0": received messages are only counted (benchmarks)

ULONG parse_ip(const std::string& s) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1)
        return 0;
    return ntohl(a.s_addr);
}

UCHAR pattern(ULONG idx, ULONG i) {
    return static_cast<UCHAR>((idx * 7u + i * 13u + (i >> 11)) & 0xFF);
}

ULONG cycle_size(ULONG idx) {
    static const ULONG sizes[] = {1, 17, 112, 2887, 2888, 2889, 5776, 10000, 65536, 300000, 1048576, 4194304};
    return sizes[idx % (sizeof sizes / sizeof sizes[0])];
}

using vesk_test::put_line;
using vesk_test::say_parts;

void say(const std::string& s) {
    put_line(s);
}

void host_rcv_cb(void* user, PROT_RCVMSG* m) {
    const ULONG mod = static_cast<ULONG>(reinterpret_cast<uintptr_t>(user));
    const bool tport = (m->prot_hdr.flags & PROT_MSG_TPOOL_FLAG) != 0;
    ULONG len = 0;
    std::vector<UCHAR> data;
    if (!g_verify) {
    } else if (m->prot_hdr.flags & PROT_MSG_IS_CONTIG) {
        PROT_MSGHDR* h = PROT_RCVMSG_TO_CONTIG_HDR(m);
        len = h->reserved1;
        auto* p = reinterpret_cast<UCHAR*>(h) + sizeof(PROT_MSGHDR);
        data.assign(p, p + len);
    } else {
        len = m->count - static_cast<ULONG>(sizeof(PROT_MSGHDR));
        data.resize(len);
        if (len)
            Prot_copy_out_msg(m, data.data(), sizeof(PROT_MSGHDR), len);
    }
    const ULONG src = tport ? 0 : m->prot_hdr.comm_hdr.src_host;
    Prot_free_rcvmsg(&g_prot, m, 1);
    if (!g_verify) {
        std::lock_guard<std::mutex> g(g_mu);
        g_rx[{src, mod}].count++;
        return;
    }
    std::lock_guard<std::mutex> g(g_mu);
    Tag t{};
    bool ok = len >= sizeof(Tag);
    if (ok) {
        memcpy(&t, data.data(), sizeof t);
        ok = t.size == len && t.mod == mod && (tport || t.src == src);
        for (ULONG i = sizeof(Tag); ok && i < len; ++i)
            ok = data[i] == pattern(t.idx, i);
    }
    Rx& rx = g_rx[{tport ? t.src : src, mod}];
    if (!ok) {
        rx.errs++;
        say_parts("ERR corrupt from ", src, " mod ", mod, " len ", len);
        g_cv.notify_all();
        return;
    }
    if (tport)
        rx.tport++;
    if (static_cast<long>(t.idx) <= rx.last) {
        rx.errs++;
        say_parts("ERR order mod ", mod, " idx ", t.idx, " after ", rx.last);
    } else if (static_cast<long>(t.idx) != rx.last + 1) {
        rx.gaps++;
        say_parts("GAP mod ", mod, " ", rx.last + 1, " ", t.idx);
    }
    rx.last = t.idx;
    rx.count++;
    g_cv.notify_all();
}

void host_snd_cb(void* user, PROT_SNDMSG* d) {
    ULONG status = d->status;
    void* buf = d->bufp;
    {
        std::lock_guard<std::mutex> g(g_mu);
        for (size_t i = 0; i < g_out.size(); ++i) {
            if (g_out[i].d == d) {
                if (status == PROT_MSG_FAILED)
                    say_parts("FAILED mod ", g_out[i].mod, " idx ", g_out[i].idx);
                g_out.erase(g_out.begin() + static_cast<long>(i));
                break;
            }
        }
        if (status == PROT_MSG_ACKED)
            g_acked++;
        else if (status == PROT_MSG_CANCELLED)
            g_cancelled++;
        else
            g_failed++;
        g_cv.notify_all();
    }
    Prot_free_sndmsg(&g_prot, d);
    Sys_free(buf);
}

// Waits (60 s at most) until the transport's listener accepts connections on the interconnect port.
bool wait_listening() {
    for (int i = 0; i < 60000; ++i) {
        {
            Sys_spin_guard g(&g_prot.accepted_lock);
            if (g_prot.listen_hdl)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void conn_cb(void*, PROT_CONN* c, int event) {
    say("RESET " + std::string(Sys_ipstr(c->rem_host)) + " " + std::to_string(event));
}

void tree_cb(void*, int, void*, ULONG, void*, void*) {}

void* make_msg(ULONG mod, ULONG idx, ULONG size, bool contig) {
    if (size < sizeof(Tag))
        size = sizeof(Tag);
    auto* buf = static_cast<UCHAR*>(Sys_malloc(sizeof(PROT_MSGHDR) + size + sizeof(void*), 200));
    auto* h = reinterpret_cast<PROT_MSGHDR*>(buf);
    Prot_msghdr_init(h);
    if (contig)
        h->flags |= PROT_MSG_IS_CONTIG;
    UCHAR* p = buf + sizeof(PROT_MSGHDR);
    Tag t{g_host, mod, idx, size};
    memcpy(p, &t, sizeof t);
    for (ULONG i = sizeof t; i < size; ++i)
        p[i] = pattern(idx, i);
    return buf;
}

// Frames of a peer's next TCP connection that wait for the end of the one before, over every connection.
ULONG frames_waiting() {
    ULONG n = 0;
    const ULONG k = __atomic_load_n(&g_prot.nconn_tbl, __ATOMIC_ACQUIRE);
    for (ULONG i = 0; i < k; ++i)
        n += __atomic_load_n(&g_prot.conn_tbl[i]->next_n, __ATOMIC_RELAXED);
    return n;
}

std::string cmd_send(std::istringstream& in, bool tport) {
    std::string dest_s, opt;
    ULONG mod = 0, count = 0, size = 0, slot = 0;
    in >> dest_s >> mod >> count >> size;
    bool contig = false, async = false, flush_last = false;
    if (!tport)
        in >> slot;
    while (in >> opt) {
        if (opt == "contig")
            contig = true;
        else if (opt == "async")
            async = true;
        else if (opt == "flush")
            flush_last = true;
    }
    ULONG dest = parse_ip(dest_s);
    ULONG chan = tport ? mod : 0;
    if (tport)
        mod = 2; // state-transfer streams arrive on module 2 in these tests
    PROT_CONN* c = slot ? Prot_setup_cslot_conn(&g_prot, dest, g_port, slot, nullptr)
                        : Prot_setup_conn(&g_prot, dest, g_port, nullptr);
    if (!c)
        return "ERR noconn";
    for (ULONG k = 0; k < count; ++k) {
        ULONG idx;
        {
            std::lock_guard<std::mutex> g(g_mu);
            idx = g_next_idx[{dest, tport ? 100 + mod : mod}]++;
        }
        ULONG sz = size ? size : cycle_size(idx);
        void* buf = make_msg(mod, idx, sz, contig);
        if (tport) {
            // The channel's receiver knows no source: the tag names this host.
        }
        PROT_SNDMSG* d = Prot_get_sndmsg(&g_prot);
        d->pconn = c;
        d->modno = static_cast<UCHAR>(mod);
        d->bufp = buf;
        d->buflen = static_cast<ULONG>(sizeof(PROT_MSGHDR)) + (sz < sizeof(Tag) ? sizeof(Tag) : sz);
        d->req_ack = 1;
        if (tport) {
            d->tport = 1;
            d->status = chan;
            d->flush = flush_last && k + 1 == count;
        }
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_out.push_back({d, dest, mod, idx});
        }
        int r = async ? Prot_send_msg_async(&g_prot, d, 1) : Prot_send_msg(&g_prot, d);
        if (r != 1)
            return "ERR send " + std::to_string(r);
    }
    return "OK";
}

std::string cmd_cancel(std::istringstream& in) {
    std::string dest_s;
    ULONG mod = 0, k = 0;
    in >> dest_s >> mod >> k;
    ULONG dest = parse_ip(dest_s);
    std::vector<Out> pick;
    {
        std::lock_guard<std::mutex> g(g_mu);
        for (auto it = g_out.rbegin(); it != g_out.rend() && pick.size() < k; ++it) {
            if (it->dest == dest && it->mod == mod)
                pick.push_back(*it);
        }
    }
    std::string res = "OK";
    for (auto& o : pick) {
        int r = Prot_cancel_msg(&g_prot, o.d, FALSE);
        say("CANCELLED mod " + std::to_string(o.mod) + " idx " + std::to_string(o.idx) + " rc " +
            std::to_string(r));
    }
    return res;
}

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string cmd_bench(std::istringstream& in) {
    std::string dest_s;
    ULONG mod = 1, count = 0, size = 0;
    std::string opt;
    in >> dest_s >> mod >> count >> size >> opt;
    const bool contig = opt == "contig";
    const bool each = opt == "each";
    PROT_CONN* c = Prot_setup_conn(&g_prot, parse_ip(dest_s), g_port, nullptr);
    if (!c)
        return "ERR noconn";
    ULONG base;
    {
        std::lock_guard<std::mutex> g(g_mu);
        base = g_acked + g_failed + g_cancelled;
    }
    // Buffers are built before the clock starts: the figure is the transport's.
    std::vector<void*> bufs;
    for (ULONG k = 0; k < count; ++k) {
        ULONG idx;
        {
            std::lock_guard<std::mutex> g(g_mu);
            idx = g_next_idx[{c->rem_host, mod}]++;
        }
        bufs.push_back(make_msg(mod, idx, size, contig));
    }
    long long t0 = now_ns();
    for (ULONG k = 0; k < count; ++k) {
        PROT_SNDMSG* d = Prot_get_sndmsg(&g_prot);
        d->pconn = c;
        d->modno = static_cast<UCHAR>(mod);
        d->bufp = bufs[k];
        d->buflen = static_cast<ULONG>(sizeof(PROT_MSGHDR)) + (size < sizeof(Tag) ? sizeof(Tag) : size);
        d->req_ack = 1;
        Prot_send_msg(&g_prot, d);
        if (each) {
            std::unique_lock<std::mutex> g(g_mu);
            g_cv.wait_for(g, std::chrono::seconds(120),
                          [&] { return g_acked + g_failed + g_cancelled >= base + k + 1; });
        }
    }
    std::unique_lock<std::mutex> g(g_mu);
    g_cv.wait_for(g, std::chrono::seconds(120),
                  [&] { return g_acked + g_failed + g_cancelled >= base + count; });
    long long t1 = now_ns();
    say_parts("BENCH ", (t1 - t0));
    return "OK";
}

bool raw_read(int s, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(s, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A plain TCP listener on port whose every connection is served by serve on a thread of its own.
bool raw_listen(int port, void (*serve)(int)) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 4) != 0)
        return false;
    std::thread([ls, serve] {
        for (;;) {
            int s = accept(ls, nullptr, nullptr);
            if (s < 0)
                return;
            int nd = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nd, sizeof nd);
            std::thread(serve, s).detach();
        }
    }).detach();
    return true;
}

// The plain TCP connection to dest_s:port, made on first use and kept for later runs; -1 when it cannot be.
int raw_connection(const std::string& dest_s, int port) {
    static std::map<std::string, int> conns;
    std::string key = dest_s + ":" + std::to_string(port);
    auto it = conns.find(key);
    if (it != conns.end())
        return it->second;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(parse_ip(dest_s));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    conns[key] = s;
    return s;
}

std::string cmd_rawserve(std::istringstream& in) {
    int port = 0;
    in >> port;
    bool ok = raw_listen(port, [](int s) {
        // Each run: 8 bytes of total length, then that many bytes; one byte back at the end.
        std::vector<char> buf(1 << 20);
        for (;;) {
            unsigned long long total = 0;
            if (!raw_read(s, reinterpret_cast<char*>(&total), sizeof total))
                break;
            while (total > 0) {
                size_t k = total < buf.size() ? static_cast<size_t>(total) : buf.size();
                ssize_t r = recv(s, buf.data(), k, 0);
                if (r <= 0) {
                    close(s);
                    return;
                }
                total -= static_cast<unsigned long long>(r);
            }
            char ack = 1;
            if (send(s, &ack, 1, MSG_NOSIGNAL) != 1)
                break;
        }
        close(s);
    });
    return ok ? "OK" : "ERR rawserve";
}

std::string cmd_rawbench(std::istringstream& in) {
    std::string dest_s;
    int port = 0;
    ULONG count = 0, size = 0;
    in >> dest_s >> port >> count >> size;
    int s = raw_connection(dest_s, port);
    if (s < 0)
        return "ERR rawconnect";
    std::vector<char> msgbuf(size, 'x');
    long long t0 = now_ns();
    unsigned long long total = static_cast<unsigned long long>(count) * size;
    if (send(s, &total, sizeof total, MSG_NOSIGNAL) != sizeof total)
        return "ERR rawsend";
    for (ULONG k = 0; k < count; ++k) {
        size_t off = 0;
        while (off < size) {
            ssize_t r = send(s, msgbuf.data() + off, size - off, MSG_NOSIGNAL);
            if (r <= 0)
                return "ERR rawsend";
            off += static_cast<size_t>(r);
        }
    }
    char ack;
    if (!raw_read(s, &ack, 1))
        return "ERR rawack";
    long long t1 = now_ns();
    say("BENCH " + std::to_string(t1 - t0));
    return "OK";
}

std::string cmd_rawackserve(std::istringstream& in) {
    int port = 0;
    in >> port;
    bool ok = raw_listen(port, [](int s) {
        std::vector<char> buf(1 << 20);
        for (uint32_t idx = 0;; ++idx) {
            uint32_t len = 0;
            if (!raw_read(s, reinterpret_cast<char*>(&len), sizeof len))
                break;
            if (buf.size() < len)
                buf.resize(len);
            if (!raw_read(s, buf.data(), len) || send(s, &idx, sizeof idx, MSG_NOSIGNAL) != sizeof idx)
                break;
        }
        close(s);
    });
    return ok ? "OK" : "ERR rawackserve";
}

std::string cmd_rawackbench(std::istringstream& in) {
    std::string dest_s;
    int port = 0;
    ULONG count = 0, size = 0;
    in >> dest_s >> port >> count >> size;
    int s = raw_connection(dest_s, port);
    if (s < 0)
        return "ERR rawconnect";
    std::vector<char> msgbuf(size, 'x');
    uint32_t len = size;
    bool acks_ok = true;
    long long t0 = now_ns();
    // The acknowledgements are read as they come, while the messages go out: one reply per message.
    std::thread reader([&] {
        std::vector<uint32_t> acks(4096);
        ULONG got = 0;
        while (got < count) {
            ULONG want = std::min<ULONG>(count - got, static_cast<ULONG>(acks.size()));
            ssize_t r = recv(s, acks.data(), want * sizeof(uint32_t), MSG_WAITALL);
            if (r <= 0) {
                acks_ok = false;
                return;
            }
            got += static_cast<ULONG>(r) / sizeof(uint32_t);
        }
    });
    bool sent_ok = true;
    for (ULONG k = 0; k < count && sent_ok; ++k) {
        iovec iov[2] = {{&len, sizeof len}, {msgbuf.data(), size}};
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = 2;
        size_t left = sizeof len + size;
        while (left > 0) {
            ssize_t r = sendmsg(s, &mh, MSG_NOSIGNAL);
            if (r <= 0) {
                sent_ok = false;
                break;
            }
            left -= static_cast<size_t>(r);
            size_t done = static_cast<size_t>(r);
            while (mh.msg_iovlen > 0 && done >= mh.msg_iov->iov_len) {
                done -= mh.msg_iov->iov_len;
                mh.msg_iov++;
                mh.msg_iovlen--;
            }
            if (mh.msg_iovlen > 0) {
                mh.msg_iov->iov_base = static_cast<char*>(mh.msg_iov->iov_base) + done;
                mh.msg_iov->iov_len -= done;
            }
        }
    }
    reader.join();
    long long t1 = now_ns();
    if (!sent_ok || !acks_ok)
        return "ERR rawack";
    say("BENCH " + std::to_string(t1 - t0));
    return "OK";
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: prot_host ADDR [PORT] [EPOCH_AFTER]\n";
        return 2;
    }
    g_host = parse_ip(argv[1]);
    if (argc > 2)
        g_port = static_cast<ULONG>(atoi(argv[2]));
    if (argc > 3) {
        // A restarted host must start in a later second than its earlier run: its epoch tells them apart.
        time_t after = static_cast<time_t>(atoll(argv[3]));
        while (time(nullptr) <= after)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Sys_util_init();
    if (const char* dir = getenv("VESK_TRACE_DIR"))
        Sys_trace_init(dir, "vesk_tlog", "vesk_stats_log", 0,
                       atoi(getenv("VESK_TRACE_LEVEL") ? getenv("VESK_TRACE_LEVEL") : "0"));
    Comm_init(&g_comm, g_host);
    ULONG epoch = static_cast<ULONG>(time(nullptr));
    Mtree_init(&g_tree, g_host, 0, g_port, 721, 720, 724, TRUE, tree_cb, nullptr, 250, epoch, &g_comm);
    if (Prot_init(&g_prot, &g_comm, g_host, g_port, conn_cb, nullptr) != 1) {
        say_parts("ERR init");
        return 1;
    }
    Prot_set_mtree(&g_prot, &g_tree);
    for (ULONG m = 0; m < PROT_MAX_NMOD; ++m)
        Prot_register_module(&g_prot, m, host_rcv_cb, host_snd_cb,
                             reinterpret_cast<void*>(static_cast<uintptr_t>(m)));
    // The interconnect port is opened by the transport's listener thread, which may not have run yet on a
    // busy machine: a peer connecting before then is refused. Tests stop a host right after it is ready
    // and count on frames sent to it meanwhile being on a connection, so ready means listening.
    if (!wait_listening()) {
        say_parts("ERR listener");
        return 1;
    }
    say("READY " + std::to_string(g_prot.epoch));
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::string res;
        if (cmd == "members") {
            std::vector<MTREE_HOST_ENTRY> list;
            std::string h;
            while (in >> h) {
                MTREE_HOST_ENTRY e{};
                e.host_id = parse_ip(h);
                e.int_port = static_cast<USHORT>(g_port);
                e.svr_port = 721;
                list.push_back(e);
            }
            int r = Mtree_commit(&g_tree, g_epoch_counter++, list.data(), static_cast<ULONG>(list.size()));
            res = r == 1 ? "OK" : "ERR commit";
        } else if (cmd == "send") {
            res = cmd_send(in, false);
        } else if (cmd == "tport") {
            res = cmd_send(in, true);
        } else if (cmd == "cancel") {
            res = cmd_cancel(in);
        } else if (cmd == "waitacks") {
            ULONG n = 0, ms = 0;
            in >> n >> ms;
            std::unique_lock<std::mutex> g(g_mu);
            g_cv.wait_for(g, std::chrono::milliseconds(ms),
                          [&] { return g_acked + g_failed + g_cancelled >= n; });
            say_parts("ACKS ", g_acked, " ", g_failed, " ", g_cancelled);
            res = "OK";
        } else if (cmd == "recv") {
            std::string src_s;
            ULONG mod = 0, n = 0, ms = 0;
            in >> src_s >> mod >> n >> ms;
            ULONG src = parse_ip(src_s);
            std::unique_lock<std::mutex> g(g_mu);
            g_cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return g_rx[{src, mod}].count >= n; });
            Rx& rx = g_rx[{src, mod}];
            say_parts("RECV ", src_s, " ", mod, " ", rx.count, " last ", rx.last, " gaps ", rx.gaps, " errs ",
                      rx.errs);
            res = "OK";
        } else if (cmd == "ping") {
            std::string dest_s;
            in >> dest_s;
            static COMM_HDL hdl = 0;
            double ms = -1;
            int r = Prot_ping_host(&g_prot, parse_ip(dest_s), g_port, &hdl, &ms);
            say_parts("PING ", r, " hdl ", (hdl ? 1 : 0), " ms ", ms);
            res = "OK";
        } else if (cmd == "chunking") {
            int v = 1;
            in >> v;
            Prot_set_chunking(&g_prot, static_cast<UCHAR>(v));
            res = "OK";
        } else if (cmd == "verify") {
            int v = 1;
            in >> v;
            g_verify = v != 0;
            res = "OK";
        } else if (cmd == "bench") {
            res = cmd_bench(in);
        } else if (cmd == "rawserve") {
            res = cmd_rawserve(in);
        } else if (cmd == "rawbench") {
            res = cmd_rawbench(in);
        } else if (cmd == "rawackserve") {
            res = cmd_rawackserve(in);
        } else if (cmd == "rawackbench") {
            res = cmd_rawackbench(in);
        } else if (cmd == "stats") {
            // The connections being read first: a reader takes its frames after it is counted and gives them
            // back before it is not, so the frames in use read afterwards are never fewer than theirs.
            const ULONG readers = __atomic_load_n(&g_prot.ncdescr, __ATOMIC_ACQUIRE);
            const ULONG rcvinuse = __atomic_load_n(&g_prot.nrcv_inuse, __ATOMIC_ACQUIRE);
            say_parts("STATS refused ", prot_drop_refused, " closedataccept ", prot_drop_accept, " resent ",
                      prot_tresent, " repeated ", prot_nrepeated, " held ", prot_nenqueued, " earlier ",
                      prot_drop_earlier, " inflight ", g_prot.nmsgs_inflight, " sndinuse ", g_prot.nsnd_inuse,
                      " rcvinuse ", rcvinuse, " heldnow ", prot_cur_enqueued, " waiting ", frames_waiting(),
                      " readers ", readers);
            res = "OK";
        } else if (cmd == "quit") {
            say_parts("BYE");
            fflush(stdout);
            _exit(0);
        } else {
            res = "ERR unknown " + cmd;
        }
        say(res + " " + cmd);
    }
    _exit(0);
}

// A test host of the membership: runs inside a test network namespace and stands where a daemon's server
// management will. It starts the peer transport, the membership tree and multicast discovery for its
// address, listens on mgt_port and hands every membership message that arrives there to Mtree_receive (as
// the daemon's management listener will), registers the tree's callback and prints what it delivers, and
// executes commands read from standard input, one per line, each answered by a line ending " :<command>":
//   discover            discover the hosts by multicast, then join them (or create a group when this host
//                       is the lowest); prints CONNECT <result> <error>
//   connect MODE [H..]  Mtree_connect with that mode and bootstrap list; prints CONNECT <result> <error>
//   disconnect          Mtree_disconnect; prints DISCONNECT <result> <error>
//   mcast N             N user messages of this host, numbered on from where the last call ended
//   mcast-leave N       N user messages queued while the tree's senders are held back, then Mtree_disconnect
//                       started at once; the senders go on 300 ms later. Prints DISCONNECT <result> <error>
//   hold-rx             from now on, a user message that a member sends of its own is read only once that
//                       member has left this host's list (at most 20 s): its leave is taken here first
//   hold-create FILE    from now on, when no group was found and this host is about to create one of its
//                       own, it prints HELD and waits until FILE exists (at most 60 s)
//   state               prints STATE <state> <id> <nhosts> <stable> <hosts...>
//   umsgs               prints UMSGS <src> <count> <last> <errors> <distinct> per sender heard
//   quit
// Printed as the callback delivers: AGMT <ms> <id> <n> <hosts...> (event 5, ms on the monotonic clock),
// OTHER <ms> <id> <nhosts> (event 7), NPF <factor> (event 8), UERR ... for a user message out of order or
// twice; DISC <status> <n> for each discovery report.
#include "../harness/line_out.h"
#include "peer/disc.h"
#include "peer/mtree.h"
#include "peer/mtree_int.h"
#include "peer/prot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr ULONG kIntPort = 722, kSvrPort = 721, kMgtPort = 720, kSslPort = 724;
constexpr ULONG kGroup = 0xE0000011; // 224.0.0.17
constexpr const char* kClusterName = "OrvellanAmberkeeper";

COMM_STATE g_comm;
PROT_STATE g_prot;
MTREE_STATE g_tree;
DISC_STATE g_disc;
ULONG g_host = 0;
std::mutex g_mu;
std::condition_variable g_cv;

struct UmsgTag {
    ULONG src, idx;
};
struct Rx {
    long last = -1;
    ULONG count = 0, errs = 0;
    std::set<ULONG> seen; // the distinct indices delivered
};
std::map<ULONG, Rx> g_rx;
ULONG g_next_idx = 0;
std::vector<ULONG> g_disc_peers;
bool g_disc_stable = false;

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ULONG parse_ip(const std::string& s) {
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

using vesk_test::put_line;
using vesk_test::say_parts;

void say(const std::string& s) {
    put_line(s);
}

// ---- the tree's callback, as server management's will be ------------------------------------------------

struct LocalStat {
    ULONG nhosts; // hosts merged into this status
    ULONG host;
};
LocalStat g_local;
// Global status blocks: 8 bytes for the tree, then the hosts the root counted. A ring, so that a block the
// tree still holds is not rewritten at once.
struct GlobStat {
    ULONG tree[2];
    ULONG nhosts;
};
GlobStat g_glob[16];
ULONG g_glob_next = 0;
volatile ULONG g_glob_seen = 0;

void tree_cb(void*, int event, void* data, ULONG len, void* out_ptr, void* out_len) {
    switch (event) {
    case MTREE_CB_REQ_LOCAL_STAT:
        g_local = {1, g_host};
        *static_cast<void**>(out_ptr) = &g_local;
        *static_cast<ULONG*>(out_len) = sizeof g_local;
        break;
    case MTREE_CB_MERGE_STAT: {
        auto* mine = *static_cast<LocalStat**>(out_ptr);
        if (len >= sizeof(LocalStat))
            mine->nhosts += static_cast<LocalStat*>(data)->nhosts;
        break;
    }
    case MTREE_CB_REQ_GLOB_STAT: {
        GlobStat& gs = g_glob[g_glob_next++ % 16];
        gs.nhosts = len >= sizeof(LocalStat) ? static_cast<LocalStat*>(data)->nhosts : 0;
        *static_cast<void**>(out_ptr) = &gs;
        *static_cast<ULONG*>(out_len) = sizeof gs;
        break;
    }
    case MTREE_CB_GLOB_STAT:
        if (len >= sizeof(GlobStat))
            g_glob_seen = static_cast<GlobStat*>(data)->nhosts;
        break;
    case MTREE_CB_AGMT: {
        auto* l = static_cast<MTREE_HOST_ENTRY*>(data);
        const ULONG n = len / sizeof(MTREE_HOST_ENTRY);
        char id[32];
        snprintf(id, sizeof id, "%llx", *static_cast<unsigned long long*>(out_ptr));
        std::string s = "AGMT " + std::to_string(now_ms()) + " " + id + " " + std::to_string(n);
        for (ULONG i = 0; i < n; ++i)
            s += " " + std::string(Sys_ipstr(l[i].host_id));
        say(s);
        break;
    }
    case MTREE_CB_USER_MSG: {
        UmsgTag t{};
        if (len >= sizeof t)
            memcpy(&t, data, sizeof t);
        // A received block is the callee's; a message this host multicasts stays its caller's.
        if (t.src != g_host)
            Sys_free(data);
        std::lock_guard<std::mutex> g(g_mu);
        Rx& rx = g_rx[t.src];
        if (static_cast<long>(t.idx) != rx.last + 1) {
            rx.errs++;
            say_parts("UERR ", Sys_ipstr(t.src), " ", t.idx, " after ", rx.last);
        }
        if (static_cast<long>(t.idx) > rx.last)
            rx.last = t.idx;
        rx.count++;
        rx.seen.insert(t.idx);
        g_cv.notify_all();
        break;
    }
    case MTREE_CB_OTHER_GROUP: {
        auto* gd = static_cast<MTREE_GROUP_DESCR*>(data);
        char id[32];
        snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(gd->id));
        say("OTHER " + std::to_string(now_ms()) + " " + id + " " + std::to_string(gd->nhosts));
        break;
    }
    case MTREE_CB_NPF_ADVICE:
        say("NPF " + std::to_string(len));
        break;
    default:
        break;
    }
}

// ---- discovery's callbacks, as server management's will be ------------------------------------------------

ULONG disc_get_data(void*, int event, void* buf, ULONG* pcheck_len) {
    if (event != DISC_GET_DATA_ATTRIBUTES)
        return 0;
    ULONG low;
    {
        Sys_spin_guard g(&g_tree.state_lock);
        low = static_cast<ULONG>(g_tree.id);
    }
    memcpy(buf, &low, sizeof low);
    *pcheck_len = sizeof low;
    return sizeof low;
}

void disc_done(void*, int status, DISC_HOST_ENTRY* table, ULONG n) {
    std::lock_guard<std::mutex> g(g_mu);
    say_parts("DISC ", status, " ", n);
    if (status != DISC_STABLE || table == nullptr)
        return;
    g_disc_peers.clear();
    for (ULONG i = 0; i < n; ++i)
        if (!table[i].lost)
            g_disc_peers.push_back(table[i].host_id);
    g_disc_stable = true;
    g_cv.notify_all();
}

// ---- the management listener -----------------------------------------------------------------------------

void serve(COMM_HDL h) {
    for (;;) {
        MTREE_MSGHDR hdr;
        ULONG got = 0;
        if (Comm_conn_read(&g_comm, h, &hdr, sizeof hdr, sizeof hdr, &got) != 1 || got != sizeof hdr) {
            Mtree_conn_ended(&g_tree, h);
            Comm_close(&g_comm, h);
            return;
        }
        if (hdr.msg_type != MGTMSG_MTREE_MSG) {
            Comm_close(&g_comm, h);
            return;
        }
        if (Mtree_receive(&g_tree, h, &hdr) != 1) {
            Mtree_conn_ended(&g_tree, h);
            return; // the tree closed the connection
        }
    }
}

void listen_mgt() {
    COMM_HDL lh = Comm_create_endpoint(&g_comm, TRUE, FALSE, kMgtPort, FALSE);
    if (!lh) {
        say("ERR listener");
        return;
    }
    for (;;) {
        COMM_HOST_ID peer = 0;
        COMM_HDL h = Comm_accept_ext(&g_comm, lh, FALSE, &peer);
        if (h)
            std::thread(serve, h).detach();
    }
}

// ---- commands ------------------------------------------------------------------------------------------

std::string connect_result(int r, int err) {
    return "CONNECT " + std::to_string(r) + " " + std::to_string(err);
}

std::string cmd_discover() {
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_disc_stable = false;
    }
    int r = Disc_discover_hosts(&g_disc);
    if (r != 0 && r != -111)
        return "ERR discover " + std::to_string(r);
    std::vector<ULONG> peers;
    {
        std::unique_lock<std::mutex> g(g_mu);
        if (!g_cv.wait_for(g, std::chrono::seconds(30), [] { return g_disc_stable; }))
            return "ERR discovery not stable";
        peers = g_disc_peers;
    }
    bool self = false;
    for (ULONG p : peers)
        self = self || p == g_host;
    int err = 0;
    r = Mtree_connect(&g_tree, peers.data(), static_cast<ULONG>(peers.size()),
                      self ? MTREE_CONNECT_OR_CREATE : MTREE_CONNECT_JOIN, &err);
    return connect_result(r, err);
}

std::string cmd_connect(std::istringstream& in) {
    ULONG mode = 0;
    in >> mode;
    std::vector<ULONG> hosts;
    std::string h;
    while (in >> h)
        hosts.push_back(parse_ip(h));
    int err = 0;
    int r = Mtree_connect(&g_tree, hosts.data(), static_cast<ULONG>(hosts.size()), mode, &err);
    return connect_result(r, err);
}

std::string cmd_mcast(std::istringstream& in) {
    ULONG n = 0;
    in >> n;
    std::vector<UCHAR> buf(200);
    for (ULONG k = 0; k < n; ++k) {
        UmsgTag t{g_host, g_next_idx++};
        memcpy(buf.data(), &t, sizeof t);
        int err = 0;
        if (Mtree_mcast_message(&g_tree, buf.data(), static_cast<ULONG>(buf.size()), &err) != 1)
            return "ERR mcast " + std::to_string(err);
    }
    return "OK";
}

// The user messages are queued while mcast_lock is held, so that leaving has begun before any of them is
// sent: a host must not leave the group with messages of its own still unsent.
std::string cmd_mcast_leave(std::istringstream& in) {
    Lock_enter(&g_tree.mcast_lock, -1);
    std::string queued = cmd_mcast(in);
    int r = 0, err = 0;
    std::thread leaver([&] { r = Mtree_disconnect(&g_tree, &err); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Lock_exit(&g_tree.mcast_lock);
    leaver.join();
    if (queued != "OK")
        return queued;
    return "DISCONNECT " + std::to_string(r) + " " + std::to_string(err);
}

// A leaver's own messages, written before it left, read here only after its leave was taken.
void hold_until_departed(MTREE_STATE* ptree, ULONG peer, const MTREE_MSGHDR* phdr) {
    if (phdr->src_host != peer)
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        bool member = false;
        {
            Sys_spin_guard g(&ptree->state_lock);
            for (ULONG i = 0; i < ptree->nhosts; ++i)
                member = member || ptree->mast_hlist[i].host_id == peer;
        }
        if (!member || std::chrono::steady_clock::now() > deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string g_hold_create_file;

// The moment between finding no group and creating one, held open until the test lets it go.
void hold_before_create(MTREE_STATE*) {
    say("HELD");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (access(g_hold_create_file.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string cmd_state() {
    Sys_spin_guard g(&g_tree.state_lock);
    char id[32];
    snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(g_tree.id));
    std::string s = "STATE " + std::to_string(g_tree.state) + " " + id + " " + std::to_string(g_tree.nhosts) +
                    " " + std::to_string(g_tree.stable);
    for (ULONG i = 0; i < g_tree.nhosts; ++i)
        s += " " + std::string(Sys_ipstr(g_tree.mast_hlist[i].host_id));
    return s;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: mtree_host ADDR [MCAST_COUNT MCAST_DELAY]\n";
        return 2;
    }
    g_host = parse_ip(argv[1]);
    const ULONG mcast_count = argc > 2 ? static_cast<ULONG>(atoi(argv[2])) : MGTI_MIN_MCAST_COUNT;
    const ULONG mcast_delay = argc > 3 ? static_cast<ULONG>(atoi(argv[3])) : MGTI_MIN_MCAST_DELAY;
    Sys_util_init();
    if (const char* dir = getenv("VESK_TRACE_DIR"))
        Sys_trace_init(dir, "vesk_tlog", "vesk_stats_log", 0,
                       atoi(getenv("VESK_TRACE_LEVEL") ? getenv("VESK_TRACE_LEVEL") : "0"));
    Comm_init(&g_comm, g_host);
    const ULONG epoch = static_cast<ULONG>(time(nullptr));
    Mtree_init(&g_tree, g_host, 0, kIntPort, kSvrPort, kMgtPort, kSslPort, TRUE, tree_cb, nullptr, 250, epoch,
               &g_comm);
    if (Prot_init(&g_prot, &g_comm, g_host, kIntPort, nullptr, nullptr) != 1) {
        say_parts("ERR init");
        return 1;
    }
    Prot_set_mtree(&g_prot, &g_tree);
    if (Disc_init(&g_disc, &g_comm, g_host, g_host, kGroup, kMgtPort, 4, 4, kClusterName, disc_get_data,
                  nullptr, disc_done, nullptr, 0, mcast_count, mcast_delay, epoch) != 1) {
        say_parts("ERR discovery");
        return 1;
    }
    std::thread(listen_mgt).detach();
    say("READY " + std::to_string(epoch));
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::string res;
        if (cmd == "discover") {
            res = cmd_discover();
        } else if (cmd == "connect") {
            res = cmd_connect(in);
        } else if (cmd == "disconnect") {
            int err = 0;
            int r = Mtree_disconnect(&g_tree, &err);
            res = "DISCONNECT " + std::to_string(r) + " " + std::to_string(err);
        } else if (cmd == "mcast") {
            res = cmd_mcast(in);
        } else if (cmd == "mcast-leave") {
            res = cmd_mcast_leave(in);
        } else if (cmd == "hold-rx") {
            mtree_rcv_user_hook = hold_until_departed;
            res = "OK";
        } else if (cmd == "hold-create") {
            in >> g_hold_create_file;
            mtree_before_create_hook = hold_before_create;
            res = "OK";
        } else if (cmd == "state") {
            res = cmd_state();
        } else if (cmd == "umsgs") {
            std::lock_guard<std::mutex> g(g_mu);
            for (auto& [src, rx] : g_rx)
                say_parts("UMSGS ", Sys_ipstr(src), " ", rx.count, " ", rx.last, " ", rx.errs, " ",
                          rx.seen.size());
            res = "UMSGS end";
        } else if (cmd == "quit") {
            say_parts("BYE");
            fflush(stdout);
            _exit(0);
        } else {
            res = "ERR unknown " + cmd;
        }
        say(res + " :" + cmd);
    }
    _exit(0);
}

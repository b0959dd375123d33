// A test host of the partition layer: runs inside a test network namespace with the recording stand-in of the
// request service, takes its membership through the tree's commit, and does what server management and
// applications would, one command per line on standard input (every command ends with "OK <command>"):
//   members H1 H2 ...        commit the agreed host list (dotted addresses, list order)
//   join | replicas N | nowait 0|1 | capacity N
//   nbors                    ring neighbours from the member list (successor, predecessor)
//   hinfo                    prints "HINFO <host> <hex of the host information record>"
//   peer HOST HEX            a remote host's record, as server management hands it over
//   place                    (the root) the placement of the records known here; prints "PLACEMENT <hex>"
//   apply HEX                applies a placement with this host's index; prints "PLACED <n>"
//   create P N               creates partitions P .. P+N-1 here
//   fail HOST                the host failed
//   target P HOST            the rebalance pass is to move partition P to HOST
//   idle MS                  waits until the rebalance pass has ended (nothing to move, no move under way);
//                            prints "IDLE <1|0>"
//   holdmove                 the rebalance pass stays in the call that sent a move request until the move's
//                            reply has been handled here (as a timer thread kept off the processor would)
//   delaymove MS             a move request leaves MS milliseconds late (as on a slow link)
//   kept P                   prints "KEPT <n>": requests kept here until this host masters P
//   upd P KEY VALUE          prints "UPD <result> <update id>"
//   upda P KEY VALUE         starts an update; waitall MS prints "WAITALL <1 when all ended>"
//   lock P KEY VALUE TKT     an update carrying the lock-request ticket TKT (hex); prints "LOCK <result>
//   <id>" verdict V                this host, as a master, answers V when it decides a lock request behind P
//   KEY VALUE       the next read of P from another host starts an update (upda) of P while it is
//                            being answered here
//   burst P N                N updates of P started at once, keys b<i>, values <i>; prints "BURST <ok>"
//   read P KEY               prints "READ <result> <value>"
//   master P MS              waits until P is mastered and ready here; prints "MASTER P <1|0>"
//   store P                  prints "STORE P <objects> <update id> <1 when this host masters it>"
//   waitstore P N U MS       waits until P holds N objects at update id U; prints "WAITSTORE <1|0>"
//   log P                    prints "LOG P <update id:value> ..." in the order applied here
//   masters                  prints "MASTERS <partitions mastered here>"
//   events CODE P            prints "EVENTS <count>"
//   sentto P                 prints "SENTTO <host>" for the first waiting request of P (0: none, or no
//   target) bench P N SIZE INFLIGHT  N updates of SIZE bytes over INFLIGHT partitions from P; prints "BENCH
//   <ns>" quit
#include "part_host_util.h"
#include "part_standin.h"
#include "peer/mtree.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace part_test;
using namespace part_host;

namespace {

PART_STATE* g_part;
Standin g_si;
MTREE_STATE g_tree;
COMM_STATE g_comm;
ULONG g_host = 0, g_port = 722;
Membership g_memb;

// The transport of the replication layer after "holdmove": a move request goes out as usual, and the thread
// that sent it waits until this host masters the partition no more (the reply has been handled on a
// connection thread).
int send_holding_moves(PROT_STATE* pprot, PROT_SNDMSG* m, int async, UCHAR force) {
    REPL_OBJ_HDR h{};
    memcpy(&h, m->bufp, std::min<size_t>(m->buflen, sizeof h));
    const int r = async ? Prot_send_msg_async(pprot, m, force) : Prot_send_msg(pprot, m);
    if (h.msg_type != REPL_QMOVE_REQ || r != 1)
        return r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        PART_PDESCR* ppd = Part_pdescr_lookup(g_part, h.qid0);
        if (!ppd)
            break;
        {
            Part_guard d(&ppd->slock);
            if (!ppd->master || ppd->partno != h.qid0)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return r;
}

// The transport after "delaymove": a move request leaves late; everything else at once.
int g_move_delay_ms = 0;
int send_delaying_moves(PROT_STATE* pprot, PROT_SNDMSG* m, int async, UCHAR force) {
    REPL_OBJ_HDR h{};
    memcpy(&h, m->bufp, std::min<size_t>(m->buflen, sizeof h));
    if (h.msg_type == REPL_QMOVE_REQ)
        std::this_thread::sleep_for(std::chrono::milliseconds(g_move_delay_ms));
    return async ? Prot_send_msg_async(pprot, m, force) : Prot_send_msg(pprot, m);
}

std::string cmd_store(std::istringstream& in) {
    ULONG p = 0;
    in >> p;
    Store s = g_si.store(p);
    PART_PDESCR* ppd = Part_mm_local(Part_mm_get(g_part, p));
    say("STORE " + std::to_string(p) + " " + std::to_string(s.objs.size()) + " " +
        std::to_string(static_cast<LONG>(s.update_id)) + " " + (ppd && ppd->master ? "1" : "0"));
    return "OK";
}

std::string cmd_bench(std::istringstream& in) {
    ULONG p0 = 0, n = 0, size = 0, inflight = 1;
    in >> p0 >> n >> size >> inflight;
    const std::string value(size, 'v');
    std::vector<std::thread> ts;
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    for (ULONG k = 0; k < inflight; ++k)
        ts.emplace_back([&, k] {
            for (ULONG i = k; i < n; i += inflight)
                if (g_si.update(p0 + k, "b" + std::to_string(i % 64), value) != 1)
                    ok = false;
        });
    for (auto& t : ts)
        t.join();
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
    if (!ok)
        return "ERR bench";
    say("BENCH " + std::to_string(ns.count()));
    return "OK";
}

std::string run(const std::string& cmd, std::istringstream& in) {
    std::string res;
    if (g_memb.run(g_part, cmd, in, &res))
        return res;
    if (cmd == "nowait") {
        int on = 0;
        in >> on;
        Repl_enable_nowait(&g_part->repl, static_cast<UCHAR>(on));
        return "OK";
    }
    if (cmd == "capacity") {
        ULONG c = 0;
        in >> c;
        Part_set_capacity(g_part, c);
        return "OK";
    }
    if (cmd == "target") {
        ULONG p = 0;
        std::string h;
        in >> p >> h;
        Part_guard g(&g_part->slock);
        g_part->targhost[p] = parse_ip(h);
        g_part->targ_port[p] = static_cast<USHORT>(g_port);
        g_part->nbor_host[p] = 0;
        g_part->rebal_actv = 1;
        return "OK";
    }
    if (cmd == "idle") {
        int ms = 10000;
        in >> ms;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        bool idle = false;
        for (;;) {
            {
                Part_guard g(&g_part->slock);
                idle = !g_part->rebal_actv && g_part->nmoving == 0;
            }
            if (idle || std::chrono::steady_clock::now() >= end)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        say(std::string("IDLE ") + (idle ? "1" : "0"));
        return "OK";
    }
    if (cmd == "holdmove") {
        Repl_set_transport(&g_part->repl, send_holding_moves, nullptr);
        return "OK";
    }
    if (cmd == "delaymove") {
        in >> g_move_delay_ms;
        Repl_set_transport(&g_part->repl, send_delaying_moves, nullptr);
        return "OK";
    }
    if (cmd == "kept") {
        ULONG p = 0, n = 0;
        in >> p;
        if (PART_PDESCR* ppd = Part_pdescr_lookup(g_part, p)) {
            Part_guard d(&ppd->slock);
            n = ppd->nearly;
        }
        say("KEPT " + std::to_string(n));
        return "OK";
    }
    if (cmd == "upd" || cmd == "upda") {
        ULONG p = 0;
        std::string k, v;
        in >> p >> k >> v;
        if (cmd == "upda") {
            g_si.update_async(p, k, v);
            return "OK";
        }
        REPL_UID u = 0;
        const LONG r = g_si.update(p, k, v, 30000, 0, &u);
        say("UPD " + std::to_string(r) + " " + std::to_string(static_cast<LONG>(u)));
        return "OK";
    }
    if (cmd == "lock") {
        ULONG p = 0, t = 0;
        std::string k, v;
        in >> p >> k >> v >> std::hex >> t;
        REPL_UID u = 0;
        const LONG r = g_si.lock(p, k, v, t, 30000, &u);
        say("LOCK " + std::to_string(r) + " " + std::to_string(static_cast<LONG>(u)));
        return "OK";
    }
    if (cmd == "verdict") {
        int v = 1;
        in >> v;
        g_si.set_lock_verdict(v);
        return "OK";
    }
    if (cmd == "behind") {
        ULONG p = 0;
        std::string k, v;
        in >> p >> k >> v;
        g_si.behind_next_remote_read(p, k, v);
        return "OK";
    }
    if (cmd == "waitall") {
        int ms = 20000;
        in >> ms;
        say(std::string("WAITALL ") + (g_si.wait_all(ms) ? "1" : "0"));
        return "OK";
    }
    if (cmd == "burst") {
        ULONG p = 0, n = 0;
        in >> p >> n;
        for (ULONG i = 0; i < n; ++i)
            g_si.update_async(p, "b" + std::to_string(i), std::to_string(i));
        say(std::string("BURST ") + (g_si.wait_all(30000) ? "1" : "0"));
        return "OK";
    }
    if (cmd == "read") {
        ULONG p = 0;
        std::string k, v;
        in >> p >> k;
        const LONG r = g_si.read(p, k, &v);
        say("READ " + std::to_string(r) + " " + (v.empty() ? "-" : v));
        return "OK";
    }
    if (cmd == "master") {
        ULONG p = 0;
        int ms = 10000;
        in >> p >> ms;
        say("MASTER " + std::to_string(p) + " " + (g_si.wait_master_ready(p, ms) ? "1" : "0"));
        return "OK";
    }
    if (cmd == "store")
        return cmd_store(in);
    if (cmd == "waitstore") {
        ULONG p = 0, n = 0;
        LONG u = 0;
        int ms = 10000;
        in >> p >> n >> u >> ms;
        say(std::string("WAITSTORE ") + (g_si.wait_store(p, n, static_cast<REPL_UID>(u), ms) ? "1" : "0"));
        return "OK";
    }
    if (cmd == "log") {
        ULONG p = 0;
        in >> p;
        std::string s = "LOG " + std::to_string(p);
        for (auto& a : g_si.store(p).log)
            s += " " + std::to_string(static_cast<LONG>(a.update_id)) + ":" + a.value;
        say(s);
        return "OK";
    }
    if (cmd == "masters") {
        std::string s = "MASTERS";
        for (ULONG p = 0; p < PART_DEF_MAXPART; ++p)
            if (Part_mm_local(Part_mm_get(g_part, p)))
                s += " " + std::to_string(p);
        say(s);
        return "OK";
    }
    if (cmd == "events") {
        int code = 0;
        ULONG p = PART_DEF_MAXPART;
        in >> code >> p;
        say("EVENTS " + std::to_string(g_si.count(code, p)));
        return "OK";
    }
    if (cmd == "bench")
        return cmd_bench(in);
    if (cmd == "tick") {
        say("TICK " + std::to_string(__atomic_load_n(&g_part->tick, __ATOMIC_RELAXED)));
        return "OK";
    }
    if (cmd == "sentto") {
        ULONG p = 0, host = 0;
        in >> p;
        Part_guard g(&g_part->slock);
        for (LINK* l = Queue_front(&g_part->timerq); l; l = Queue_next(&g_part->timerq, l)) {
            auto* prd = reinterpret_cast<PART_RDESCR*>(l);
            if (prd->preq && prd->preq->partno == p) {
                host = prd->targ_host;
                break;
            }
        }
        say("SENTTO " + (host ? ip(host) : std::string("0")));
        return "OK";
    }
    return "ERR unknown";
}

void tree_cb(void*, int, void*, ULONG, void*, void*) {}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: part_host ADDR [PORT]\n";
        return 2;
    }
    g_host = parse_ip(argv[1]);
    if (argc > 2)
        g_port = static_cast<ULONG>(atoi(argv[2]));
    g_memb.host = g_host;
    g_memb.int_port = g_port;
    g_memb.svr_port = 721;
    g_memb.tree = &g_tree;
    start_runtime();
    Comm_init(&g_comm, g_host);
    Mtree_init(&g_tree, g_host, 0, g_port, 721, 720, 724, TRUE, tree_cb, nullptr, 250, 1, &g_comm);
    g_part = new PART_STATE();
    if (Part_init(g_part, &g_comm, g_host, g_port, &Standin::evt_cb, &g_si, 10) != 1) {
        std::cout << "ERR init" << std::endl;
        return 1;
    }
    g_si.attach(g_part);
    Prot_set_mtree(g_part->pprot, &g_tree);
    g_part->tick_ms = 100;
    say("READY " + std::to_string(g_part->epoch));
    command_loop(run);
}

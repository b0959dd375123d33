// What the test host programs above the partition layer share (part_host, svc_host): the line protocol's
// small helpers, the runtime's start and the command loop, and the membership a host takes as server
// management would hand it over (the committed host list, ring neighbours, remote hosts' records, the
// root's placement). Each host program keeps its own commands and hands the membership ones to
// `Membership::run`.
#pragma once

#include "partition/part_int.h"
#include "peer/mtree.h"
#include "../harness/line_out.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace part_host {

inline ULONG parse_ip(const std::string& s) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1)
        return 0;
    return ntohl(a.s_addr);
}

inline std::string ip(ULONG h) {
    in_addr a{};
    a.s_addr = htonl(h);
    return inet_ntoa(a);
}

// One whole line in a single call (see line_out.h).
inline void say(const std::string& s) { vesk_test::put_line(s); }

inline std::string hex(const void* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const UCHAR b = static_cast<const UCHAR*>(p)[i];
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

inline bool unhex(const std::string& s, void* p, size_t n) {
    if (s.size() != 2 * n)
        return false;
    for (size_t i = 0; i < n; ++i)
        static_cast<UCHAR*>(p)[i] = static_cast<UCHAR>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
    return true;
}

// The runtime as a daemon starts it; traces go to VESK_TRACE_DIR when a test asks for them.
inline void start_runtime() {
    Sys_util_init();
    sys_trace_level = -1;
    if (const char* dir = getenv("VESK_TRACE_DIR"))
        Sys_trace_init(dir, "vesk_tlog", "vesk_stats_log", 0,
                       atoi(getenv("VESK_TRACE_LEVEL") ? getenv("VESK_TRACE_LEVEL") : "0"));
}

// One command per line on standard input until "quit" or its end; a command that returns "OK" is
// acknowledged "OK <command>", any other result is printed as it is. Leaves without running the
// destructors of the host's state (its threads may still be running).
template <class Run> [[noreturn]] void command_loop(Run run) {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "quit")
            break;
        const std::string res = run(cmd, in);
        say(res == "OK" ? "OK " + cmd : res);
    }
    std::fflush(stdout);
    _exit(0);
}

// What the root sends every host after computing the placement.
struct Placement {
    USHORT targ[PART_DEF_MAXPART], prom[PART_DEF_MAXPART], buddy[PART_DEF_MAXPART], nbor[PART_DEF_MAXPART];
    ULONG creat[PART_DEF_MAPVECSZ];
};

// This host's membership as server management would give it. `host`, `int_port`, `svr_port` and `tree` are
// set before the first command.
struct Membership {
    ULONG host = 0;
    ULONG int_port = 722, svr_port = 721;
    MTREE_STATE* tree = nullptr;
    ULONG epoch_counter = 1;
    std::vector<ULONG> members;          // the agreed host list, in list order
    std::map<ULONG, PART_HINFO> records; // remote hosts' records as handed over
    std::map<ULONG, PART_HDESCR*> hdescr;

    // The membership commands (members, join, replicas, nbors, hinfo, peer, place, apply, create, fail) on
    // `part`; false for any other command.
    bool run(PART_STATE* part, const std::string& cmd, std::istringstream& in, std::string* res) {
        if (cmd == "members")
            *res = commit(in);
        else if (cmd == "join")
            *res = Part_join_local(part) == 1 ? "OK" : "ERR join";
        else if (cmd == "replicas") {
            ULONG n = 1;
            in >> n;
            *res = Part_set_max_replicas(part, n) ? "OK" : "ERR replicas";
        } else if (cmd == "nbors")
            *res = nbors(part);
        else if (cmd == "hinfo") {
            PART_HINFO hi{};
            ULONG moves[PART_DEF_MAXPART];
            Part_get_lcl_hinfo(part, &hi, moves);
            say("HINFO " + ip(host) + " " + hex(&hi, sizeof hi));
            *res = "OK";
        } else if (cmd == "peer")
            *res = peer(part, in);
        else if (cmd == "place")
            *res = place(part);
        else if (cmd == "apply")
            *res = apply(part, in);
        else if (cmd == "create") {
            ULONG p = 0, n = 1;
            in >> p >> n;
            Part_create_part(part, p, n);
            *res = "OK";
        } else if (cmd == "fail") {
            std::string h;
            in >> h;
            Part_notify_fail_host(part, parse_ip(h), int_port);
            *res = "OK";
        } else
            return false;
        return true;
    }

    // Commits the host list "H1 H2 ..." (dotted addresses) through the tree.
    std::string commit(std::istringstream& in) {
        std::vector<MTREE_HOST_ENTRY> list;
        members.clear();
        std::string h;
        while (in >> h) {
            MTREE_HOST_ENTRY e{};
            e.host_id = parse_ip(h);
            e.int_port = static_cast<USHORT>(int_port);
            e.svr_port = static_cast<USHORT>(svr_port);
            list.push_back(e);
            members.push_back(e.host_id);
        }
        return Mtree_commit(tree, epoch_counter++, list.data(), static_cast<ULONG>(list.size())) == 1
                   ? "OK"
                   : "ERR commit";
    }

    // Ring neighbours from the member list (successor, predecessor).
    std::string nbors(PART_STATE* part) {
        const size_t n = members.size();
        size_t me = 0;
        while (me < n && members[me] != host)
            ++me;
        if (me == n)
            return "ERR not a member";
        const ULONG s0 = n > 1 ? members[(me + 1) % n] : 0;
        const ULONG p0 = n > 1 ? members[(me + n - 1) % n] : 0;
        Part_set_nbors(part, s0, s0 ? int_port : 0, p0, p0 ? int_port : 0);
        return "OK";
    }

    // "HOST HEX": a remote host's record; the first one (or one for a host the layer has dropped since)
    // makes the host known, later ones update its load data.
    std::string peer(PART_STATE* part, std::istringstream& in) {
        std::string h, x;
        in >> h >> x;
        PART_HINFO hi{};
        if (!unhex(x, &hi, sizeof hi))
            return "ERR record";
        const ULONG rhost = parse_ip(h);
        records[rhost] = hi;
        auto it = hdescr.find(rhost);
        if (it == hdescr.end() || Part_hdescr_lookup(part, rhost) != it->second) {
            PART_HINFO empty{};
            PART_HDESCR* phd = Part_update_host(part, nullptr, rhost, int_port, &empty);
            hdescr[rhost] = phd;
            Part_update_host(part, phd, rhost, int_port, &hi);
        } else {
            Part_update_load_data(part, it->second, rhost, &hi);
        }
        return "OK";
    }

    // The placement of the records known here, as the membership's root computes it once for all hosts;
    // prints "PLACEMENT <hex>".
    std::string place(PART_STATE* part) {
        const ULONG n = static_cast<ULONG>(members.size());
        std::vector<USHORT> idx(n), mast(PART_DEF_MAXPART, MTREE_NULL_HINDEX), r0(mast), r1(mast);
        std::vector<UCHAR> cap(MTREE_MAX_HOSTS, 0);
        ULONG miss[PART_DEF_MAPVECSZ] = {};
        std::vector<PART_HINFO> recs(n);
        for (ULONG i = 0; i < n; ++i) {
            idx[i] = static_cast<USHORT>(i);
            if (members[i] == host) {
                ULONG moves[PART_DEF_MAXPART];
                Part_get_lcl_hinfo(part, &recs[i], moves);
            } else if (records.count(members[i])) {
                recs[i] = records[members[i]];
            }
            cap[i] = static_cast<UCHAR>(recs[i].cur_cap > 255 ? 255 : recs[i].cur_cap);
        }
        for (ULONG p = 0; p < PART_DEF_MAXPART; ++p) {
            for (ULONG i = 0; i < n; ++i) {
                if (Part_map_test(recs[i].mast_list, p) && mast[p] == MTREE_NULL_HINDEX)
                    mast[p] = static_cast<USHORT>(i);
                else if (Part_map_test(recs[i].part_map, p)) {
                    if (r0[p] == MTREE_NULL_HINDEX)
                        r0[p] = static_cast<USHORT>(i);
                    else if (r1[p] == MTREE_NULL_HINDEX)
                        r1[p] = static_cast<USHORT>(i);
                }
            }
            if (mast[p] == MTREE_NULL_HINDEX && r0[p] == MTREE_NULL_HINDEX)
                Part_map_set(miss, p);
        }
        Placement pl;
        Part_get_target_list(part, idx.data(), mast.data(), r0.data(), r1.data(), cap.data(), miss, pl.targ,
                             pl.prom, pl.buddy, pl.nbor, pl.creat, part->nreplicas, n, n);
        say("PLACEMENT " + hex(&pl, sizeof pl));
        return "OK";
    }

    // A placement as the root multicasts it, applied with this host's index in the agreed list; prints
    // "PLACED <n>".
    std::string apply(PART_STATE* part, std::istringstream& in) {
        std::string x;
        in >> x;
        Placement pl;
        if (!unhex(x, &pl, sizeof pl))
            return "ERR placement";
        ULONG lcl = 0;
        while (lcl < members.size() && members[lcl] != host)
            ++lcl;
        const ULONG r = Part_fix_and_rebalance(part, pl.creat, pl.targ, pl.prom, pl.buddy, pl.nbor, lcl);
        say("PLACED " + std::to_string(r));
        return "OK";
    }
};

} // namespace part_host

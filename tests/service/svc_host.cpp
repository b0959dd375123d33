// A test host of the request service: runs inside a test network namespace with the runtime, the transport,
// the partition layer and the store started by Filt_init, takes its membership through the tree's commit,
// serves the client protocol once told to, and runs the real client library against its own service port
// (remote mode, over the host's loopback), one command per line on standard input (every command ends with
// "OK <command>" or a line starting "ERR"):
//   members H1 H2 ...            commit the agreed host list (dotted addresses, list order)
//   replicas N | join | nbors    as server management would
//   hinfo                        prints "HINFO <host> <hex of the host information record>"
//   peer HOST HEX                a remote host's record, as server management hands it over
//   create P N                   creates partitions P .. P+N-1 mastered here
//   master P MS                  waits until P is mastered and ready here; prints "MASTER P <1|0>"
//   serve                        starts serving and the client library; prints "SERVING <port>"
//   partno APP ID                prints "PARTNO <partition of the key>"
//   store APP ID VALUE           Vesklib_store_obj; prints "RC <result>"
//   update APP ID VALUE          Vesklib_update_obj; prints "RC <result>"
//   put FLAGS TKT VER APP ID VALUE [COH]
//                                Vesklib_put_obj_ext_opt with VESKLIB_PUT_ flags, a lock ticket, the version
//                                to check and, with COH, parameters of that coherency policy; prints
//                                "PUT <result> <status> <version>"
//   tput SECS APP ID VALUE [PAPP PID]
//                                Vesklib_put_obj_ext_opt (create or replace) with a sliding timeout of SECS
//                                seconds (0 none) and, with PAPP PID, that parent; prints "RC <result>"
//   read APP ID                  Vesklib_read_obj with its data; prints "READ <result> <value or ->"
//   remove APP ID                Vesklib_remove_obj; prints "RC <result>"
//   peek APP ID                  the object in this host's store of its partition; prints
//                                "PEEK <1 found|0> <value or ->"
//   quit
// A key is (APP, ID): application id APP, first object-id word ID.
#include "service/filt_part.h"
#include "service/filt_serve.h"

#include "partition/part_int.h"
#include "peer/mtree.h"
#include "vesk/vesklib.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

FILT_STATE* g_filt;
MTREE_STATE g_tree;
COMM_STATE g_comm;
ULONG g_host = 0;
const ULONG kIntPort = 722, kSvrPort = 721, kTreePort = 720, kTreeAux = 724;
ULONG g_epoch_counter = 1;
std::vector<ULONG> g_members;
std::map<ULONG, PART_HDESCR*> g_hdescr;
VESKLIB_HANDLE g_hdl = VESKLIB_NULL_HANDLE;

PART_STATE* part() {
    return Filt_part_state(g_filt);
}

ULONG parse_ip(const std::string& s) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1)
        return 0;
    return ntohl(a.s_addr);
}

std::string ip(ULONG h) {
    in_addr a{};
    a.s_addr = htonl(h);
    return inet_ntoa(a);
}

void say(const std::string& s) {
    std::cout << s << std::endl;
}

std::string hex(const void* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const UCHAR b = static_cast<const UCHAR*>(p)[i];
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

bool unhex(const std::string& s, void* p, size_t n) {
    if (s.size() != 2 * n)
        return false;
    for (size_t i = 0; i < n; ++i)
        static_cast<UCHAR*>(p)[i] = static_cast<UCHAR>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
    return true;
}

VESK_OBJKEY key_of(std::istringstream& in) {
    VESK_OBJKEY k{};
    unsigned long app = 0, id = 0;
    in >> app >> id;
    k.app_id = static_cast<uint32_t>(app);
    k.obj_id.u32_comp[0] = static_cast<uint32_t>(id);
    return k;
}

// ---- membership, as server management would give it ------------------------------------------------------

std::string cmd_members(std::istringstream& in) {
    std::vector<MTREE_HOST_ENTRY> list;
    g_members.clear();
    std::string h;
    while (in >> h) {
        MTREE_HOST_ENTRY e{};
        e.host_id = parse_ip(h);
        e.int_port = static_cast<USHORT>(kIntPort);
        e.svr_port = static_cast<USHORT>(kSvrPort);
        list.push_back(e);
        g_members.push_back(e.host_id);
    }
    return Mtree_commit(&g_tree, g_epoch_counter++, list.data(), static_cast<ULONG>(list.size())) == 1
               ? "OK"
               : "ERR commit";
}

std::string cmd_nbors() {
    const size_t n = g_members.size();
    size_t me = 0;
    while (me < n && g_members[me] != g_host)
        ++me;
    if (me == n)
        return "ERR not a member";
    const ULONG s0 = n > 1 ? g_members[(me + 1) % n] : 0;
    const ULONG p0 = n > 1 ? g_members[(me + n - 1) % n] : 0;
    Part_set_nbors(part(), s0, s0 ? kIntPort : 0, p0, p0 ? kIntPort : 0);
    return "OK";
}

std::string cmd_peer(std::istringstream& in) {
    std::string h, x;
    in >> h >> x;
    PART_HINFO hi{};
    if (!unhex(x, &hi, sizeof hi))
        return "ERR record";
    const ULONG host = parse_ip(h);
    auto it = g_hdescr.find(host);
    if (it == g_hdescr.end() || Part_hdescr_lookup(part(), host) != it->second) {
        PART_HINFO empty{};
        PART_HDESCR* phd = Part_update_host(part(), nullptr, host, kIntPort, &empty);
        g_hdescr[host] = phd;
        Part_update_host(part(), phd, host, kIntPort, &hi);
    } else {
        Part_update_load_data(part(), it->second, host, &hi);
    }
    return "OK";
}

std::string cmd_master(std::istringstream& in) {
    ULONG p = 0;
    int ms = 10000;
    in >> p >> ms;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool ok = false;
    for (;;) {
        PART_PDESCR* ppd = Part_mm_local(Part_mm_get(part(), p));
        if (ppd && ppd->master && ppd->ready && g_filt->part_master[p]) {
            ok = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    say("MASTER " + std::to_string(p) + " " + (ok ? "1" : "0"));
    return "OK";
}

// ---- serving and the client library
// -------------------------------------------------------------------------

std::string cmd_serve() {
    Filt_start_server(g_filt);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        {
            Sys_spin_guard g(&g_filt->slock);
            if (g_filt->listen_hdl != NULL_COMM_HDL)
                break;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return "ERR listener";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    char tmpl[] = "/tmp/vesk-svc-host-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return "ERR home";
    const std::string dir = tmpl;
    std::ofstream(dir + "/vesk_params.txt") << "svr_port          " << kSvrPort << "\n";
    std::ofstream(dir + "/vesk_client_params.txt") << "runas_remcli      2\n"
                                                      "max_access_time   20\n"
                                                      "max_lcl_retries   2\n"
                                                      "not_ready_timeout 5\n";
    setenv("VESK_HOME", (dir + "/").c_str(), 1);
    if (Vesklib_init() != 1)
        return "ERR client";
    // The library marks the process as a client, whose failed consistency checks end only their thread;
    // this host is a server: a failed check ends it, so that the test sees it.
    sys_client_started = FALSE;
    g_hdl = Vesklib_open();
    if (g_hdl == VESKLIB_NULL_HANDLE)
        return "ERR open";
    say("SERVING " + std::to_string(kSvrPort));
    return "OK";
}

std::string rest_of(std::istringstream& in) {
    std::string v;
    in >> v;
    return v;
}

std::string cmd_put(std::istringstream& in) {
    unsigned long flags = 0, tkt = 0, ver = 0;
    in >> std::hex >> flags >> std::dec >> tkt >> ver;
    VESK_OBJKEY k = key_of(in);
    const std::string v = rest_of(in);
    int coh = -1;
    in >> coh;
    VESKLIB_OBJ_PARAMS_EXT prm{};
    const void* pprm = nullptr;
    if (coh >= 0) {
        prm.params_ver = 2;
        prm.coherency_policy = static_cast<uint8_t>(coh);
        prm.allow_remote = 1;
        pprm = &prm;
    }
    uint32_t status = 0, version = static_cast<uint32_t>(ver);
    const int rc = Vesklib_put_obj_ext_opt(g_hdl, static_cast<uint32_t>(tkt), 0, v.data(),
                                           static_cast<uint32_t>(v.size()), static_cast<uint32_t>(flags), k,
                                           pprm, nullptr, &status, &version);
    say("PUT " + std::to_string(rc) + " " + std::to_string(status) + " " + std::to_string(version));
    return "OK";
}

std::string cmd_tput(std::istringstream& in) {
    unsigned long secs = 0;
    in >> secs;
    VESK_OBJKEY k = key_of(in);
    const std::string v = rest_of(in);
    VESKLIB_OBJ_PARAMS_EXT prm{};
    prm.timeout = secs != 0 ? VESKLIB_TIMEOUT_SECONDS(secs) : 0;
    prm.allow_repl = 1;
    VESK_OBJKEY parent = key_of(in);
    if (parent.app_id != 0) {
        prm.num_parents = 1;
        prm.parent_list[0] = parent;
    }
    uint32_t status = 0, version = 0;
    const int rc = Vesklib_put_obj_ext_opt(g_hdl, 0, 0, v.data(), static_cast<uint32_t>(v.size()), 0, k, &prm,
                                           nullptr, &status, &version);
    say("RC " + std::to_string(rc));
    return "OK";
}

std::string cmd_read(std::istringstream& in) {
    VESK_OBJKEY k = key_of(in);
    uint32_t len = 0;
    const int rc = Vesklib_read_obj(g_hdl, 0, &len, k);
    std::string v;
    if (rc >= 1 && len > 0) {
        v.resize(len);
        Vesklib_get_read_data(g_hdl, v.data(), len);
    }
    say("READ " + std::to_string(rc) + " " + (v.empty() ? "-" : v));
    return "OK";
}

// The object as this host's store of its partition holds it (test-only look without a reference: the
// caller makes sure nothing changes the object meanwhile).
std::string cmd_peek(std::istringstream& in) {
    VESK_OBJKEY k = key_of(in);
    STOR_STATE* pstor = __atomic_load_n(&g_filt->stor_list[Stor_get_partno(&k)], __ATOMIC_ACQUIRE);
    STOR_OBJDSC* pdsc = nullptr;
    ULONG len = 0;
    if (pstor == nullptr || Stor_lookup_obj(pstor, &pdsc, &len, &k) != 1) {
        say("PEEK 0 -");
        return "OK";
    }
    const STOR_OBJHDR* h = pdsc->phdr;
    const ULONG data = len - Stor_hdr_len(h) - h->prop_len - h->il_kstr_len;
    std::string v(reinterpret_cast<const char*>(h) + Stor_hdr_len(h), data);
    say("PEEK 1 " + (v.empty() ? std::string("-") : v));
    return "OK";
}

std::string run(const std::string& cmd, std::istringstream& in) {
    if (cmd == "members")
        return cmd_members(in);
    if (cmd == "replicas") {
        ULONG n = 1;
        in >> n;
        return Part_set_max_replicas(part(), n) ? "OK" : "ERR replicas";
    }
    if (cmd == "join")
        return Part_join_local(part()) == 1 ? "OK" : "ERR join";
    if (cmd == "nbors")
        return cmd_nbors();
    if (cmd == "hinfo") {
        PART_HINFO hi{};
        ULONG moves[PART_DEF_MAXPART];
        Part_get_lcl_hinfo(part(), &hi, moves);
        say("HINFO " + ip(g_host) + " " + hex(&hi, sizeof hi));
        return "OK";
    }
    if (cmd == "peer")
        return cmd_peer(in);
    if (cmd == "create") {
        ULONG p = 0, n = 1;
        in >> p >> n;
        Part_create_part(part(), p, n);
        return "OK";
    }
    if (cmd == "master")
        return cmd_master(in);
    if (cmd == "serve")
        return cmd_serve();
    if (cmd == "partno") {
        VESK_OBJKEY k = key_of(in);
        say("PARTNO " + std::to_string(Stor_get_partno(&k)));
        return "OK";
    }
    if (cmd == "store" || cmd == "update") {
        VESK_OBJKEY k = key_of(in);
        const std::string v = rest_of(in);
        const auto n = static_cast<uint32_t>(v.size());
        const int rc = cmd == "store" ? Vesklib_store_obj(g_hdl, 0, v.data(), n, 0, k)
                                      : Vesklib_update_obj(g_hdl, 0, v.data(), n, k);
        say("RC " + std::to_string(rc));
        return "OK";
    }
    if (cmd == "put")
        return cmd_put(in);
    if (cmd == "tput")
        return cmd_tput(in);
    if (cmd == "read")
        return cmd_read(in);
    if (cmd == "remove") {
        VESK_OBJKEY k = key_of(in);
        say("RC " + std::to_string(Vesklib_remove_obj(g_hdl, 0, k)));
        return "OK";
    }
    if (cmd == "peek")
        return cmd_peek(in);
    return "ERR unknown";
}

void tree_cb(void*, int, void*, ULONG, void*, void*) {}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: svc_host ADDR\n";
        return 2;
    }
    g_host = parse_ip(argv[1]);
    Sys_util_init();
    sys_trace_level = -1;
    if (const char* dir = getenv("VESK_TRACE_DIR"))
        Sys_trace_init(dir, "vesk_tlog", "vesk_stats_log", 0,
                       atoi(getenv("VESK_TRACE_LEVEL") ? getenv("VESK_TRACE_LEVEL") : "0"));
    Comm_init(&g_comm, g_host);
    Mtree_init(&g_tree, g_host, 0, kIntPort, kSvrPort, kTreePort, kTreeAux, TRUE, tree_cb, nullptr, 250, 1,
               &g_comm);
    g_filt = new FILT_STATE();
    FILT_INIT_ARGS a{};
    a.pcomm = &g_comm;
    a.is_server = 1;
    a.host_id = g_host;
    a.int_port = kIntPort;
    a.svr_port = kSvrPort;
    a.lru_threshold = 90;
    a.repl_threshold = 90;
    a.max_memory = 0;
    a.high_limit = 1ull << 30;
    a.max_cache = 0;
    a.maxevtries = 1;
    a.rebal_factor = 10;
    a.hash_tbl_factor = 1;
    a.lock_timeout = 30;
    a.lowest_ver = 385;
    a.mcast_hdr_sz = 16;
    a.pubsub_room = 64;
    a.install_path = "/tmp";
    if (Filt_init(g_filt, a) != 1) {
        std::cout << "ERR init" << std::endl;
        return 1;
    }
    Prot_set_mtree(part()->pprot, &g_tree);
    part()->tick_ms = 100;
    say("READY " + std::to_string(part()->epoch));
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
    std::cout.flush();
    _exit(0);
}

// A test host of the request service: runs inside a test network namespace with the runtime, the transport,
// the partition layer and the store started by Filt_init, takes its membership through the tree's commit,
// serves the client protocol once told to, and runs the real client library against its own service port
// (a remote client with this host as its gateway), one command per line on standard input (every command
// ends with "OK <command>" or a line starting "ERR"):
//   members H1 H2 ...            commit the agreed host list (dotted addresses, list order)
//   replicas N | join | nbors    as server management would
//   hinfo                        prints "HINFO <host> <hex of the host information record>"
//   peer HOST HEX                a remote host's record, as server management hands it over
//   fail HOST                    a member failed (Part_notify_fail_host)
//   place                        the placement of the records known here, as the membership's root computes
//                                it; prints "PLACEMENT <hex>"
//   apply HEX                    applies a placement with this host's index in the agreed list
//   create P N                   creates partitions P .. P+N-1 mastered here
//   master P MS                  waits until P is mastered and ready here; prints "MASTER P <1|0>"
//   serve                        starts serving (again, after a stop) and, the first time, the client
//                                library; prints "SERVING <port>"
//   stop                         stops serving (Filt_stop_server)
//   conns                        prints "CONNS <open service connections>"
//   partno APP ID                prints "PARTNO <partition of the key>"
//   store APP ID VALUE           Vesklib_store_obj; prints "RC <result>"
//   update APP ID VALUE          Vesklib_update_obj; prints "RC <result>"
//   put FLAGS TKT VER APP ID VALUE [COH [PARENT]]
//                                Vesklib_put_obj_ext_opt with VESKLIB_PUT_ flags, a lock ticket, the version
//                                to check and, with COH (-1: none), parameters of that coherency policy and
//                                with PARENT the key (APP, PARENT) as parent; prints
//                                "PUT <result> <status> <version>"
//   tput SECS APP ID VALUE [PAPP PID]
//                                Vesklib_put_obj_ext_opt (create or replace) with a sliding timeout of SECS
//                                seconds (0 none) and, with PAPP PID, that parent; prints "RC <result>"
//   read APP ID                  Vesklib_read_obj with its data; prints "READ <result> <value or ->"
//   updlk TKT UNLOCK APP ID VALUE
//                                Vesklib_update_locked_obj; prints "RC <result>"
//   remove APP ID                Vesklib_remove_obj; prints "RC <result>"
//   use N                        later client requests run on handle N (opened on first use; handle 0 is the
//                                one serve opens)
//   rdver VER APP ID             Vesklib_read_obj_ext_opt sending the version VER the client holds; prints
//                                "RDVER <result> <length> <version> <status> <value or ->"
//   rdlock TKT APP ID            Vesklib_read_and_lock_obj (TKT 0: the library makes the ticket); prints
//                                "RDLOCK <result> <ticket as unsigned> <value or ->"
//   lock TKT APP ID              Vesklib_lock_obj; prints "LOCK <result> <ticket as unsigned>"
//   unlock TKT APP ID            Vesklib_unlock_obj; prints "RC <result>"
//   rmlocked TKT APP ID          Vesklib_remove_locked_obj; prints "RC <result>"
//   rmext OPTS P2 APP ID         Vesklib_remove_obj_ext with VESKLIB_REMOVE_ options and param2; "RC
//   <result>" clear APP LOCAL              Vesklib_clear_objects_ext; prints "RC <result>" ccache
//   Vesklib_get_max_client_cache_sz; prints "RC <result>" gwys ID ADDR:FIRST:N ...     the gateway list
//   server management would hand the service: each host with
//                                the partitions FIRST .. FIRST+N-1 it masters, list id ID
//   partmap                      Vesklib_get_partmap; prints "PARTMAP <result> <ADDR=partitions> ..."
//   mgtclear APP                 the clear of an application on this host, as server management runs it for
//                                a clear another host's service asked for (Filt_clear)
//   rtapp NAME                   registers application NAME with read-through from its backing store (no
//                                refresh-ahead); prints "APP <application id or result>"
//   peek APP ID                  the object in this host's store of its partition; prints
//                                "PEEK <1 found|0> <value or ->"
//   load P FIRST N SIZE TMO GEN THREADS [NPARTS]
//                                N objects in each of partitions P..P+NPARTS-1 (ids FIRST..FIRST+N-1, SIZE
//                                data bytes made from the id and GEN, timeout TMO seconds, 0 none) put at
//                                their masters through the service's own request path by THREADS threads per
//                                partition; prints "LOAD <failures>"
//   touch P FIRST N              reads objects FIRST+N-1 down to FIRST of P in this host's store (their
//                                LRU places change, their update ids do not)
//   lockobj P ID TKT             locks object ID of partition P with ticket TKT; prints "LOCK <result>"
//   updobj P ID TKT GEN          updates object ID of P (16 bytes) under ticket TKT; prints "UPDOBJ <result>"
//   digest P                     this host's store of P: prints "DIGEST <objects> <update id> <hash of keys,
//                                update ids and data> <hash of the LRU order> <locked objects>"
//   ustat P                      prints "USTAT <objects> <update id>" of this host's store of P (cheap: no
//                                walk over the objects, so it may be asked often while a transfer runs)
//   lru P N                      prints "LRU <ids of the first N objects of P in LRU order>"
//   lockinfo P ID                prints "LOCKINFO <locked> <ticket> <owner>"
//   lapse P ID                   this host's copy of object ID of P lets its lock go, as this host's lock
//                                clock does when the lock's time is up (its ticket stays); prints "LAPSED"
//   tmo P ID                     prints "TMO <ticks until object ID of P runs out, -1 none>"
//   mem                          prints "MEM <store bytes> <resident kB> <peak resident kB>"
//   authuser NAME USER           authorization: NAME under the method default, USER with read-write for an
//                                hour; prints "RC <result>"
//   login NAME USER              Vesklib_login with the user's default credential (the process forgets it
//                                then; the store keeps it); prints "RC <result>"
//   backdate NAME USER SECS      rewrites the login table so that USER's login of NAME ended SECS seconds
//                                ago; prints "RC <result>"
//   authset NAME USER PERMS SECS sets USER's permissions and login timeout under NAME; prints "RC <result>"
//   logout NAME USER TKT         Auth_svc_log_out with the user's default credential and the ticket; prints
//                                "RC <result>"
//   clearlogins                  Auth_svc_clear_logins of every login; prints "RC <result>"
//   lt                           the login table object: prints "LT <result> <version> <logins>
//                                <user/app/ticket/permissions/timeout/seconds left> ..." in table order
//   logins                       prints "LOGINS <result> <user of each login, in listing order>"
//   purge                        Auth_svc_purge_logins_start; prints "RC <result>"
//   purgers                      prints "PURGERS <purge threads running>"
//   holdlt                       a thread takes the login table's write lock and keeps it until the service
//                                is stopped and its store handle closed (a purge started meanwhile waits
//                                inside its work)
//   quit
// The service's requests to server management are printed: "MGTCLEAR <application> <client address>" for a
// client's clear of an application on all hosts, which this host then runs for itself (the test hands it on
// to the other hosts with mgtclear).
// A key is (APP, ID): application id APP, first object-id word ID; objects of partition P (load, digest ...)
// have keys pinned to P: application 5, object-id words P and ID.
#include "service/filt_part.h"
#include "service/filt_serve.h"

#include "auth/auth_int.h"

#include "../partition/part_host_util.h"
#include "partition/part_int.h"
#include "peer/mtree.h"
#include "store/stor_int.h"
#include "vesk/vesklib.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

using namespace part_host;

namespace {

FILT_STATE* g_filt;
MTREE_STATE g_tree;
COMM_STATE g_comm;
ULONG g_host = 0;
const ULONG kIntPort = 722, kSvrPort = 721, kTreePort = 720, kTreeAux = 724;
Membership g_memb;
VESKLIB_HANDLE g_hdl = VESKLIB_NULL_HANDLE;
std::map<int, VESKLIB_HANDLE> g_handles;

PART_STATE* part() {
    return Filt_part_state(g_filt);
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
    // The listener has its endpoint once it accepts (a listener of an earlier serving cleared it on its end).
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
    if (g_hdl != VESKLIB_NULL_HANDLE) {
        say("SERVING " + std::to_string(kSvrPort));
        return "OK";
    }
    // In the test network's directory (TMPDIR), which goes with the network whatever becomes of this process.
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vesk-svc-host-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        return "ERR home";
    const std::string dir = tmpl;
    // No host parameters file: the library is a remote client whose one configured gateway is this host's
    // service port at the host's own address; it follows the gateway list the service hands out.
    std::ofstream(dir + "/vesk_client_params.txt") << "max_access_time   20\n"
                                                      "max_rem_retries   2\n"
                                                      "not_ready_timeout 5\n"
                                                      "rem_gw            __VESK_remote_client_access 720 "
                                                   << ip(g_host) << " " << kSvrPort << "\n";
    setenv("VESK_HOME", (dir + "/").c_str(), 1);
    if (Vesklib_init() != 1)
        return "ERR client";
    // The library marks the process as a client, whose failed consistency checks end only their thread;
    // this host is a server: a failed check ends it, so that the test sees it.
    sys_client_started = FALSE;
    g_hdl = Vesklib_open();
    if (g_hdl == VESKLIB_NULL_HANDLE)
        return "ERR open";
    g_handles[0] = g_hdl;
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
    long parent = -1;
    in >> coh >> parent;
    VESKLIB_OBJ_PARAMS_EXT prm{};
    const void* pprm = nullptr;
    if (coh >= 0) {
        prm.params_ver = 2;
        prm.coherency_policy = static_cast<uint8_t>(coh);
        prm.allow_remote = 1;
        pprm = &prm;
    }
    if (parent >= 0) {
        prm.num_parents = 1;
        prm.parent_list[0].app_id = k.app_id;
        prm.parent_list[0].obj_id.u32_comp[0] = static_cast<uint32_t>(parent);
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

// ---- bulk objects and the state of a partition's store
// -------------------------------------------------------------------------------------------

VESK_OBJKEY part_key(ULONG p, ULONG id) {
    VESK_OBJKEY k{};
    k.app_id = 5;
    k.flags = VESK_OBJKEY_FLAG_PARTNO;
    k.obj_id.u32_comp[0] = p;
    k.obj_id.u32_comp[1] = id;
    return k;
}

// Data of object id, generation gen: SIZE bytes that differ per id and generation.
void fill_data(UCHAR* d, ULONG size, ULONG id, ULONG gen) {
    ULONG x = id * 2654435761u + gen * 40503u + 1;
    for (ULONG i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        d[i] = UCHAR(x >> 16);
    }
}

// One object put at its partition's master (created or replaced) through the service's request path.
int put_obj(FILT_REVENT* w, ULONG p, ULONG id, ULONG size, ULONG tmo, ULONG gen, ULONG tkt) {
    VESK_OBJKEY k = part_key(p, id);
    STOR_OBJDSC* d = Filt_alloc_reqobj(g_filt, size, 0, 0, 0, tmo ? STOR_TOUT_SECS(tmo) : 0, &k, 0);
    if (d == nullptr)
        return STOR_ERR_LOW_MEM;
    Stor_set_obj_params(d, 0, 1, 1, 0, nullptr, nullptr);
    std::vector<UCHAR> data(size);
    fill_data(data.data(), size, id, gen);
    stor_obj_write(d, Stor_hdr_len(d->phdr), data.data(), size);
    ULONG value = 0;
    // The request's reference on the object goes with the request's end, whatever its answer (a refused
    // put's object is released by its done event, which may come after the answer).
    return Filt_access_ext_wait(g_filt, d, 0, tkt, 0, 0, &value, w);
}

std::string cmd_load(std::istringstream& in) {
    ULONG p = 0, first = 0, n = 0, size = 16, tmo = 0, gen = 0, nthreads = 1, nparts = 1;
    in >> p >> first >> n >> size >> tmo >> gen >> nthreads >> nparts;
    nthreads = std::max<ULONG>(1, std::min<ULONG>(nthreads, 16));
    nparts = std::max<ULONG>(1, std::min<ULONG>(nparts, 64));
    // A partition applies its updates one at a time: partitions are loaded side by side.
    std::vector<std::atomic<ULONG>> next(nparts);
    std::atomic<ULONG> failures{0};
    std::vector<std::thread> ts;
    for (ULONG q = 0; q < nparts; ++q)
        for (ULONG t = 0; t < nthreads; ++t)
            ts.emplace_back([&, q] {
                FILT_REVENT w;
                Filt_revent_init(g_filt, &w);
                for (ULONG i = next[q]++; i < n; i = next[q]++)
                    if (put_obj(&w, p + q, first + i, size, tmo, gen, 0) < 1)
                        failures++;
                Filt_revent_release(g_filt, &w);
            });
    for (auto& t : ts)
        t.join();
    say("LOAD " + std::to_string(failures.load()));
    return "OK";
}

// A lock request for an object, through the partition's master.
std::string cmd_lockobj(std::istringstream& in) {
    ULONG p = 0, id = 0, tkt = 0;
    in >> p >> id >> tkt;
    VESK_OBJKEY k = part_key(p, id);
    FILT_REVENT w;
    Filt_revent_init(g_filt, &w);
    FILT_REQ* preq = Filt_alloc_req(g_filt, FILT_LOCK_REQ, &k);
    preq->ref_count = 1;
    PART_USER_HDR* h = &preq->req_hdr.hdr.part_hdr;
    h->lock_tkt.ulong_val = tkt;
    h->req_id = static_cast<uint32_t>(Filt_revent_arm(g_filt, &w));
    int rc = g_filt->access_fn(g_filt->ppart, p, 0, 1, 0, w.cookie, h, FILT_REQ_HDR_LEN);
    if (rc == 1) {
        FILT_REVENT_RESULT r{};
        Filt_revent_wait(g_filt, &w, &r);
        rc = r.ret_code;
    }
    Filt_revent_release(g_filt, &w);
    say("LOCK " + std::to_string(rc));
    return "OK";
}

std::string cmd_updobj(std::istringstream& in) {
    ULONG p = 0, id = 0, tkt = 0, gen = 0;
    in >> p >> id >> tkt >> gen;
    FILT_REVENT w;
    Filt_revent_init(g_filt, &w);
    const int rc = put_obj(&w, p, id, 16, 0, gen, tkt);
    Filt_revent_release(g_filt, &w);
    say("UPDOBJ " + std::to_string(rc));
    return "OK";
}

ULONGLONG mix(ULONGLONG h, ULONGLONG v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h;
}

STOR_STATE* store_of(ULONG p) {
    return p < PART_DEF_MAXPART ? __atomic_load_n(&g_filt->stor_list[p], __ATOMIC_ACQUIRE) : nullptr;
}

// The partition's store in one line: what a replica must share with its master. Objects are hashed in key
// order (their update ids and data with them); the LRU order by the keys' ids.
std::string cmd_digest(std::istringstream& in) {
    ULONG p = 0;
    in >> p;
    STOR_STATE* ps = store_of(p);
    if (ps == nullptr) {
        say("DIGEST 0 0 0 0 0");
        return "OK";
    }
    std::map<ULONG, ULONGLONG> objs;
    ULONGLONG lru = 0;
    ULONG nlocked = 0, n = 0;
    REPL_UID uid;
    {
        Sys_spin_guard g(&ps->st_slock);
        uid = ps->update_id;
        for (LINK* l = Queue_front(&ps->updq); l != nullptr; l = Queue_next(&ps->updq, l)) {
            STOR_OBJDSC* d = STOR_DSC_OF(l, link);
            if (d->phdr->key.app_id != 5)
                continue;
            std::vector<UCHAR> data(d->obj_len - Stor_hdr_len(d->phdr));
            stor_obj_read(d, Stor_hdr_len(d->phdr), data.data(), ULONG(data.size()));
            ULONGLONG h = mix(d->update_id, data.size());
            for (UCHAR b : data)
                h = mix(h, b);
            objs[d->phdr->key.obj_id.u32_comp[1]] = h;
            nlocked += d->xt->is_locked ? 1 : 0;
            n++;
        }
        for (LINK* l = Queue_front(&ps->lruq); l != nullptr; l = Queue_next(&ps->lruq, l)) {
            STOR_OBJDSC* d = STOR_DSC_OF(l, ulink);
            if (d->phdr->key.app_id == 5)
                lru = mix(lru, d->phdr->key.obj_id.u32_comp[1]);
        }
    }
    ULONGLONG all = 0;
    for (auto& [id, h] : objs)
        all = mix(mix(all, id), h);
    say("DIGEST " + std::to_string(n) + " " + std::to_string(uid) + " " + std::to_string(all % 1000000007u) +
        " " + std::to_string(lru % 1000000007u) + " " + std::to_string(nlocked));
    return "OK";
}

STOR_OBJDSC* find_obj(ULONG p, ULONG id) {
    STOR_STATE* ps = store_of(p);
    VESK_OBJKEY k = part_key(p, id);
    return ps != nullptr ? Stor_find_obj(ps, &k) : nullptr;
}

std::string cmd_ustat(std::istringstream& in) {
    ULONG p = 0;
    in >> p;
    STOR_STATE* ps = store_of(p);
    ULONG n = 0;
    REPL_UID uid = 0;
    if (ps != nullptr) {
        Sys_spin_guard g(&ps->st_slock);
        n = ps->nobj;
        uid = ps->update_id;
    }
    say("USTAT " + std::to_string(n) + " " + std::to_string(uid));
    return "OK";
}

std::string cmd_lru(std::istringstream& in) {
    ULONG p = 0, n = 0;
    in >> p >> n;
    STOR_STATE* ps = store_of(p);
    if (ps == nullptr)
        return "ERR no store";
    std::string out = "LRU";
    Sys_spin_guard g(&ps->st_slock);
    for (LINK* l = Queue_front(&ps->lruq); l != nullptr && n > 0; l = Queue_next(&ps->lruq, l)) {
        STOR_OBJDSC* d = STOR_DSC_OF(l, ulink);
        if (d->phdr->key.app_id != 5)
            continue;
        out += " " + std::to_string(d->phdr->key.obj_id.u32_comp[1]);
        n--;
    }
    say(out);
    return "OK";
}

std::string cmd_touch(std::istringstream& in) {
    ULONG p = 0, first = 0, n = 0;
    in >> p >> first >> n;
    STOR_STATE* ps = store_of(p);
    if (ps == nullptr)
        return "ERR no store";
    for (ULONG i = n; i-- > 0;) {
        STOR_OBJDSC* d = nullptr;
        ULONG len = 0;
        UCHAR skip = 0;
        if (Stor_read_obj(ps, 0, 0, 0, 0, 0, part_key(p, first + i), &d, &len, &skip, nullptr) < 1)
            return "ERR read";
        Stor_release_store_obj(ps, d);
    }
    return "OK";
}

// Runs look on the object named by "<partition> <id>" under its store's lock.
template <class Look> std::string with_obj(std::istringstream& in, Look look) {
    ULONG p = 0, id = 0;
    in >> p >> id;
    STOR_STATE* ps = store_of(p);
    if (ps == nullptr)
        return "ERR no store";
    Sys_spin_guard g(&ps->st_slock);
    STOR_OBJDSC* d = find_obj(p, id);
    if (d == nullptr)
        return "ERR no object";
    look(d);
    return "OK";
}
std::string cmd_lockinfo(std::istringstream& in) {
    return with_obj(in, [](STOR_OBJDSC* d) {
        say("LOCKINFO " + std::to_string(int(d->xt->is_locked)) + " " + std::to_string(d->lock_tkt) + " " +
            std::to_string(d->lock_owner));
    });
}

std::string cmd_lapse(std::istringstream& in) {
    return with_obj(in, [](STOR_OBJDSC* d) {
        Stor_disarm_lock_expiry(g_filt->pstormgt, d);
        say("LAPSED");
    });
}

// Ticks until the object runs out: what is left of its place in its queue and the queues still to come.
std::string cmd_tmo(std::istringstream& in) {
    return with_obj(in, [](STOR_OBJDSC* d) {
        STOR_SLRES* s = &g_filt->pstormgt->pslres[d->slri];
        Sys_spin_guard gs(&s->slock);
        LONGLONG left = -1;
        if (d->tqindex < STOR_DEF_NTIMERQ) {
            const ULONG j = d->tqindex;
            left = d->epoch - s->timerq[j].cur_epoch;
            for (ULONG b = j + 1; b < STOR_DEF_NTIMERQ; ++b)
                if (d->timeout & (1u << b))
                    left += s->timerq[b].period + 1;
        }
        say("TMO " + std::to_string(left));
    });
}

std::string cmd_mem() {
    long rss = 0, hwm = 0;
    std::ifstream st("/proc/self/status");
    std::string line;
    while (std::getline(st, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            rss = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0)
            hwm = std::stol(line.substr(6));
    }
    say("MEM " + std::to_string(Sys_atomic_load_ulonglong(&g_filt->pstormgt->cur_mem)) + " " +
        std::to_string(rss) + " " + std::to_string(hwm));
    return "OK";
}

// ---- reads, locks, removes and bookkeeping through the client library -----------------------------------

std::string cmd_use(std::istringstream& in) {
    int n = 0;
    in >> n;
    auto it = g_handles.find(n);
    if (it == g_handles.end()) {
        const VESKLIB_HANDLE h = Vesklib_open();
        if (h == VESKLIB_NULL_HANDLE)
            return "ERR open";
        it = g_handles.emplace(n, h).first;
    }
    g_hdl = it->second;
    return "OK";
}

// The data of a read that returned len bytes, pulled from the handle ("-" for none).
std::string pull(int rc, uint32_t len) {
    std::string v;
    if (rc >= 1 && len > 0) {
        v.resize(len);
        if (Vesklib_get_read_data(g_hdl, v.data(), len) != 1)
            return "?pull";
    }
    return v.empty() ? "-" : v;
}

uint32_t ticket_of(std::istringstream& in) {
    long long t = 0;
    in >> t;
    return static_cast<uint32_t>(t);
}

std::string cmd_rdver(std::istringstream& in) {
    unsigned long ver = 0;
    in >> ver;
    VESK_OBJKEY k = key_of(in);
    uint32_t len = 0, version = static_cast<uint32_t>(ver), status = 0;
    const int rc =
        Vesklib_read_obj_ext_opt(g_hdl, 0, 0, &len, VESKLIB_VERSION_OPT_SEND, &version, k, 0, &status);
    const std::string v = pull(rc, len);
    say("RDVER " + std::to_string(rc) + " " + std::to_string(rc >= 1 ? len : 0) + " " +
        std::to_string(version) + " " + std::to_string(status) + " " + v);
    return "OK";
}

std::string cmd_rdlock(std::istringstream& in) {
    const uint32_t tkt = ticket_of(in);
    VESK_OBJKEY k = key_of(in);
    uint32_t len = 0;
    const int rc = Vesklib_read_and_lock_obj(g_hdl, tkt, 0, &len, k);
    const bool err = rc >= VESKLIB_ERR_REMOTE_READ_FAILED && rc <= VESKLIB_ERR_CANT_INIT;
    const std::string v = err ? "-" : pull(1, len);
    say("RDLOCK " + std::to_string(rc) + " " + std::to_string(static_cast<uint32_t>(rc)) + " " + v);
    return "OK";
}

std::string cmd_lock(std::istringstream& in) {
    const uint32_t tkt = ticket_of(in);
    VESK_OBJKEY k = key_of(in);
    const int rc = Vesklib_lock_obj(g_hdl, tkt, 0, k);
    say("LOCK " + std::to_string(rc) + " " + std::to_string(static_cast<uint32_t>(rc)));
    return "OK";
}

std::string cmd_ticket_req(const std::string& cmd, std::istringstream& in) {
    const uint32_t tkt = ticket_of(in);
    VESK_OBJKEY k = key_of(in);
    const int rc =
        cmd == "unlock" ? Vesklib_unlock_obj(g_hdl, tkt, 0, k) : Vesklib_remove_locked_obj(g_hdl, tkt, 0, k);
    say("RC " + std::to_string(rc));
    return "OK";
}

std::string cmd_rmext(std::istringstream& in) {
    unsigned long opts = 0, p2 = 0;
    in >> std::hex >> opts >> std::dec >> p2;
    VESK_OBJKEY k = key_of(in);
    say("RC " + std::to_string(Vesklib_remove_obj_ext(g_hdl, static_cast<uint32_t>(opts),
                                                      static_cast<uint32_t>(p2), 0, k)));
    return "OK";
}

std::string cmd_clear(std::istringstream& in) {
    unsigned long app = 0;
    int local = 0;
    in >> app >> local;
    say("RC " + std::to_string(Vesklib_clear_objects_ext(g_hdl, static_cast<uint32_t>(app), local)));
    return "OK";
}

// The gateway list as server management builds it from the hosts' placements: one entry per host with the
// bitmap of the partitions it masters, the same address and port public and private.
std::string cmd_gwys(std::istringstream& in) {
    unsigned long id = 0;
    in >> id;
    std::vector<CLMSG_GINFO> list;
    std::string e;
    while (in >> e) {
        const size_t a = e.find(':'), b = e.rfind(':');
        if (a == std::string::npos || a == b)
            return "ERR gateway";
        CLMSG_GINFO g{};
        g.code = CLMSG_GINFO_CODE;
        g.host = parse_ip(e.substr(0, a));
        g.port = kSvrPort;
        const ULONG first = std::stoul(e.substr(a + 1, b - a - 1)), n = std::stoul(e.substr(b + 1));
        for (ULONG p = first; p < first + n && p < PART_DEF_MAXPART; ++p)
            g.part_map[p / 32] |= 1u << (p % 32);
        list.push_back(g);
    }
    Filt_set_gateway_list(g_filt, id, static_cast<ULONG>(list.size()), list.data(), list.data());
    return "OK";
}

std::string cmd_partmap() {
    static uint32_t map[PART_DEF_MAXPART];
    const int rc = Vesklib_get_partmap(map);
    std::map<uint32_t, int> n;
    for (uint32_t a : map)
        n[a]++;
    std::string out = "PARTMAP " + std::to_string(rc);
    for (const auto& [a, c] : n)
        out += " " + (a == 0 ? std::string("none") : ip(a)) + "=" + std::to_string(c);
    say(out);
    return "OK";
}

std::string cmd_rtapp(std::istringstream& in) {
    std::string name;
    in >> name;
    uint32_t id = 0;
    int rc = Vesklib_register_appname_hdl(g_hdl, name.data(), static_cast<uint32_t>(name.size()), &id);
    if (rc == 1)
        rc = Vesklib_set_app_backing_store_mode(id, 1, 0, 1);
    say("APP " + std::to_string(rc == 1 ? long(id) : long(rc)));
    return "OK";
}

// ---- authorization: logins and their purge
// ------------------------------------------------------------------

uint32_t app_of(const std::string& name) {
    uint32_t id = 0;
    Vesklib_register_appname_hdl(g_hdl, name.data(), static_cast<uint32_t>(name.size()), &id);
    return id;
}

VESK_OBJKEY login_table_key() {
    VESK_OBJKEY k{};
    k.app_id = AUTH_LOGIN_APP;
    k.flags = VESK_OBJKEY_FLAG_EXT_ID;
    return k;
}

// The login table as the store holds it (read through this host's own connection, as the daemon reads it).
int read_login_table(std::vector<AUTH_LOGIN_ENTRY>* pt, uint32_t* pver) {
    uint32_t len = 0;
    int rc = Vesklib_read_obj_opt(g_hdl, 0, &len, VESKLIB_VERSION_OPT_NONE, pver, login_table_key());
    if (rc != 1 || len == 0)
        return rc;
    if (len % sizeof(AUTH_LOGIN_ENTRY) != 0) {
        Vesklib_flush_read_data(g_hdl);
        return -1;
    }
    pt->resize(len / sizeof(AUTH_LOGIN_ENTRY));
    return Vesklib_get_read_data(g_hdl, pt->data(), len);
}

std::string cmd_backdate(std::istringstream& in) {
    std::string name, user;
    long secs = 0;
    in >> name >> user >> secs;
    const uint32_t app = app_of(name);
    std::vector<AUTH_LOGIN_ENTRY> t;
    uint32_t ver = 0;
    int rc = read_login_table(&t, &ver);
    bool found = false;
    for (AUTH_LOGIN_ENTRY& e : t)
        if (e.app_id == app && user == std::string(e.user_name, e.user_name_len)) {
            e.expire_time = static_cast<ULONG>(std::time(nullptr) - secs);
            found = true;
        }
    if (rc == 1 && !found)
        rc = -109;
    if (rc == 1) {
        uint32_t status = 0;
        rc = Vesklib_put_obj_ext_opt(g_hdl, 0, 0, t.data(), static_cast<uint32_t>(t.size() * sizeof t[0]),
                                     VESKLIB_PUT_CHECK_VERSION, login_table_key(), nullptr, nullptr, &status,
                                     &ver);
    }
    say("RC " + std::to_string(rc));
    return "OK";
}

std::string run_auth(const std::string& cmd, std::istringstream& in) {
    AUTH_STATE* pauth = &g_filt->auth;
    std::string name, user;
    if (cmd == "authuser") {
        in >> name >> user;
        UCHAR cred[MGTI_DEF_ENC_CRED_LEN];
        Vesklib_get_def_enc_cred(name.data(), uint32_t(name.size()), user.data(), uint32_t(user.size()),
                                 cred);
        int rc = Auth_mgt_set_name(pauth, name.c_str(), MGTI_AUTH_METHOD_DEFAULT, "");
        if (rc == 1)
            rc = Auth_mgt_set_user(pauth, name.c_str(), user.c_str(), cred, VESKAUTH_PERMISSION_MASK_VALID,
                                   3600);
        say("RC " + std::to_string(rc));
    } else if (cmd == "login") {
        in >> name >> user;
        // The process then forgets the login (the store keeps it): a process holds one login per application.
        const uint32_t app = app_of(name);
        const int rc = Vesklib_login(g_hdl, app, user.c_str(), nullptr, 0);
        if (rc == 1)
            Vesklib_logout(g_hdl, app, user.c_str(), nullptr, 0, 0);
        say("RC " + std::to_string(rc));
    } else if (cmd == "backdate") {
        return cmd_backdate(in);
    } else if (cmd == "authset") {
        unsigned perms = 0, timeout = 0;
        in >> name >> user >> perms >> timeout;
        say("RC " +
            std::to_string(Auth_mgt_set_user(pauth, name.c_str(), user.c_str(), nullptr, perms, timeout)));
    } else if (cmd == "logout") {
        unsigned long tkt = 0;
        in >> name >> user >> tkt;
        UCHAR cred[MGTI_DEF_ENC_CRED_LEN];
        Vesklib_get_def_enc_cred(name.data(), uint32_t(name.size()), user.data(), uint32_t(user.size()),
                                 cred);
        say("RC " + std::to_string(Auth_svc_log_out(pauth, app_of(name), cred, sizeof cred, ULONG(tkt))));
    } else if (cmd == "clearlogins") {
        say("RC " + std::to_string(Auth_svc_clear_logins(pauth, AUTH_ALL_APPS, nullptr)));
    } else if (cmd == "lt") {
        std::vector<AUTH_LOGIN_ENTRY> t;
        uint32_t ver = 0;
        const int rc = read_login_table(&t, &ver);
        std::string out =
            "LT " + std::to_string(rc) + " " + std::to_string(ver) + " " + std::to_string(t.size());
        const long now = long(std::time(nullptr));
        for (const AUTH_LOGIN_ENTRY& e : t)
            out += " " + std::string(e.user_name, e.user_name_len) + "/" + std::to_string(e.app_id) + "/" +
                   std::to_string(e.auth_tkt) + "/" + std::to_string(e.permissions) + "/" +
                   std::to_string(e.timeout_s) + "/" + std::to_string(long(e.expire_time) - now);
        say(out);
    } else if (cmd == "logins") {
        std::vector<MGTI_AUTH_LIST> l;
        std::string out = "LOGINS " + std::to_string(Auth_svc_list_logins(pauth, AUTH_ALL_APPS, nullptr, &l));
        for (const MGTI_AUTH_LIST& r : l)
            out += std::string(" ") + r.user_name;
        say(out);
    } else if (cmd == "purge") {
        say("RC " + std::to_string(Auth_svc_purge_logins_start(pauth)));
    } else if (cmd == "purgers") {
        std::lock_guard<std::mutex> g(pauth->pimpl->purge_mx);
        say("PURGERS " + std::to_string(pauth->pimpl->purgers));
    } else if (cmd == "holdlt") {
        std::atomic<bool> held{false};
        std::thread([pi = pauth->pimpl, &held] {
            std::lock_guard<std::mutex> w(pi->lt_write);
            held = true;
            // Released once the stop has closed the service's store handle: whatever waited for the lock
            // then finds the service stopped.
            for (;; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
                if (pi->started.load())
                    continue;
                std::lock_guard<std::mutex> h(pi->hdl_mx);
                if (pi->hdl == VESKLIB_NULL_HANDLE)
                    break;
            }
        }).detach();
        while (!held)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
        return "ERR unknown";
    }
    return "OK";
}

std::string run_client(const std::string& cmd, std::istringstream& in) {
    if (cmd == "mgtclear") {
        unsigned long app = 0;
        in >> app;
        Filt_clear(g_filt, static_cast<ULONG>(app));
        return "OK";
    }
    if (cmd == "rtapp")
        return cmd_rtapp(in);
    if (cmd == "use")
        return cmd_use(in);
    if (cmd == "rdver")
        return cmd_rdver(in);
    if (cmd == "rdlock")
        return cmd_rdlock(in);
    if (cmd == "lock")
        return cmd_lock(in);
    if (cmd == "unlock" || cmd == "rmlocked")
        return cmd_ticket_req(cmd, in);
    if (cmd == "rmext")
        return cmd_rmext(in);
    if (cmd == "clear")
        return cmd_clear(in);
    if (cmd == "ccache") {
        say("RC " + std::to_string(Vesklib_get_max_client_cache_sz(g_hdl)));
        return "OK";
    }
    if (cmd == "gwys")
        return cmd_gwys(in);
    if (cmd == "partmap")
        return cmd_partmap();
    return run_auth(cmd, in);
}

std::string run(const std::string& cmd, std::istringstream& in) {
    std::string res;
    if (g_memb.run(part(), cmd, in, &res))
        return res;
    if (cmd == "load")
        return cmd_load(in);
    if (cmd == "lockobj")
        return cmd_lockobj(in);
    if (cmd == "updobj")
        return cmd_updobj(in);
    if (cmd == "digest")
        return cmd_digest(in);
    if (cmd == "lru")
        return cmd_lru(in);
    if (cmd == "ustat")
        return cmd_ustat(in);
    if (cmd == "touch")
        return cmd_touch(in);
    if (cmd == "lockinfo")
        return cmd_lockinfo(in);
    if (cmd == "lapse")
        return cmd_lapse(in);
    if (cmd == "tmo")
        return cmd_tmo(in);
    if (cmd == "mem")
        return cmd_mem();
    if (cmd == "failalloc") {
        // The next n object allocations of this host's store fail, as they would without memory.
        int n = 0;
        in >> n;
        __atomic_store_n(&stor_fail_allocs, n, __ATOMIC_RELEASE);
        return "OK";
    }
    if (cmd == "failxt") {
        // The n-th extension block this host's store makes from now on (a lock's, an index's) fails.
        int n = 0;
        in >> n;
        __atomic_store_n(&stor_fail_xt_at, n, __ATOMIC_RELEASE);
        return "OK";
    }
    if (cmd == "master")
        return cmd_master(in);
    if (cmd == "serve")
        return cmd_serve();
    if (cmd == "stop") {
        Filt_stop_server(g_filt);
        return "OK";
    }
    if (cmd == "conns") {
        Sys_spin_guard g(&g_filt->slock);
        say("CONNS " + std::to_string(g_filt->ncdescr));
        return "OK";
    }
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
    if (cmd == "updlk") {
        unsigned long tkt = 0;
        int unlock = 0;
        in >> tkt >> unlock;
        VESK_OBJKEY k = key_of(in);
        const std::string v = rest_of(in);
        say("RC " + std::to_string(Vesklib_update_locked_obj(g_hdl, static_cast<uint32_t>(tkt), unlock, 0,
                                                             v.data(), static_cast<uint32_t>(v.size()), k)));
        return "OK";
    }
    return run_client(cmd, in);
}

void tree_cb(void*, int, void*, ULONG, void*, void*) {}

// Server management's callback: a clear is run on this host and announced for the others; other events
// (memory marks, timer delays) need nothing here.
int mgt_cb(void*, void*, int code, ULONG param, void*, ULONG len) {
    if (code == FILT_MGT_EVT_CLEAR) {
        Filt_clear(g_filt, param);
        say("MGTCLEAR " + std::to_string(param) + " " + ip(len));
    }
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: svc_host ADDR\n";
        return 2;
    }
    g_host = parse_ip(argv[1]);
    g_memb.host = g_host;
    g_memb.int_port = kIntPort;
    g_memb.svr_port = kSvrPort;
    g_memb.tree = &g_tree;
    start_runtime();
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
    a.high_limit = 4ull << 30; // room for a partition transfer of a million objects
    a.max_cache = 0;
    a.maxevtries = 1;
    a.rebal_factor = 10;
    a.hash_tbl_factor = 1;
    // Locks lapse after this many seconds (a test of lapsing locks sets the shortest the store takes).
    a.lock_timeout = getenv("VESK_SVC_LOCK_TIMEOUT") ? UCHAR(atoi(getenv("VESK_SVC_LOCK_TIMEOUT"))) : 30;
    a.lowest_ver = 385;
    a.mcast_hdr_sz = 16;
    a.pubsub_room = 64;
    // An installation directory of its own (in the test network's directory, TMPDIR): the authorization
    // file lives there.
    const char* tmp = getenv("TMPDIR");
    std::string inst = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vesk-svc-inst-XXXXXX";
    if (mkdtemp(inst.data()) == nullptr) {
        std::cout << "ERR install" << std::endl;
        return 1;
    }
    a.install_path = inst.c_str();
    a.evt_cb_funcp = mgt_cb;
    if (Filt_init(g_filt, a) != 1) {
        std::cout << "ERR init" << std::endl;
        return 1;
    }
    Prot_set_mtree(part()->pprot, &g_tree);
    part()->tick_ms = 100;
    say("READY " + std::to_string(part()->epoch));
    command_loop(run);
}

// mgt_svr_cmd: host commands (type 11: join, leave, restart, statistics, group connect and create,
// disconnect, key pairs, memory) for the local host, for all hosts as a global operation, or for another
// host; and management commands (type 21: networking on and off, debug prints, the debug break).
#include <cstring>
#include <initializer_list>

#include <vector>

#include "server/mgt_svr_conn.h"
#include "server/mgt_svr_memb.h"
#include "server/mgt_svr_req.h"

// After the request service's headers (see mgt_svr.h).
#include "partition/part.h"
#include "store/stor.h"

namespace {

constexpr ULONG kChkrWaitMs = 60000;
constexpr ULONG kSyncWaitMs = 2000;
constexpr ULONG kSyncWaits = 15;

// Error values of refused host commands.
constexpr ULONG kErrParams = 15, kErrNotInactive = 17, kErrJoining = 18, kErrNotActive = 19, kErrBusy = 20;
constexpr ULONG kErrNoGroup = MTREE_ERR_NOT_CONNECTED;

// Global operations.
constexpr ULONG kGlobJoin = 1, kGlobLeave = 2, kGlobRestart = 3, kGlobLogStats = 4, kGlobFreeMem = 7,
                kGlobKeypair = 8;

struct CmdResult {
    LONG param;
    ULONG param2;
    bool replied = false; // the handler wrote the reply itself
    Mgt_next next = Mgt_next::read_on;
};

CmdResult refused(ULONG err) {
    return {MGTI_HOST_OP_REFUSED, err};
}

// The membership checker's first pass: until it has run, commands other than restarts wait for it.
bool wait_for_checker(SVRMGT_STATE* ps, ULONG cmd) {
    if (cmd == MGTI_CMD_RESTART || cmd == MGTI_CMD_RESTART_NOW)
        return true;
    {
        Sys_spin_guard g(&ps->slock);
        if (ps->chkr_ready)
            return true;
        if (ps->thrd_checker == NULLTHREADID)
            return false;
    }
    int r = Barr_wait(&ps->barr[0], kChkrWaitMs);
    if (r != 1)
        return false;
    Sys_spin_guard g(&ps->slock);
    SYS_ASSERT_TEXT(ps->chkr_ready, "psvrmgt->chkr_ready");
    return true;
}

void wait_for_param_sync(SVRMGT_STATE* ps) {
    for (ULONG i = 0; i < kSyncWaits; i++) {
        {
            Sys_spin_guard g(&ps->slock);
            if (ps->params_synced)
                return;
        }
        Thread_sleep(kSyncWaitMs);
    }
}

} // namespace

int Svrmgt_send_globop(SVRMGT_STATE* ps, ULONG op) {
    SVRMGT_GLOBOPMSG m{};
    {
        Sys_spin_guard g(&ps->slock);
        Svrmgt_init_mcast_hdr(ps, &m.hdr, SVRMGT_MCAST_GLOBOP);
    }
    m.op = op;
    return Svrmgt_mcast(ps, &m, sizeof m, "Tr [mgt-sgo 0] %d\n");
}

namespace {

// ---- the local host --------------------------------------------------------------------------------------

CmdResult local_join(SVRMGT_STATE* ps) {
    Sys_spin_guard g(&ps->slock);
    Sys_trace(0, "Received local join command\n");
    if (ULONG err = Svrmgt_join_refusal(ps))
        return refused(err);
    Svrmgt_start_joiner(ps);
    return {MGTI_HOST_OP_DONE, 0};
}

CmdResult local_leave(SVRMGT_STATE* ps) {
    Sys_spin_guard g(&ps->slock);
    Sys_trace(0, "Received local leave command\n");
    if (ULONG err = Svrmgt_leave_refusal(ps))
        return refused(err);
    Svrmgt_start_leaver(ps);
    return {MGTI_HOST_OP_DONE, 0};
}

// Restarts answer first, then restart; a host with no program to restart refuses before anything stops.
CmdResult local_restart(MGT_CONN& c, ULONG host, bool now) {
    Sys_trace(0, now ? "Received local restart immediate command\n" : "Received local restart command\n");
    char program[PARAMS_MAX_FILE_PATH];
    if (!Svrmgt_restart_program(program, sizeof program)) {
        Sys_trace(0, "Restart refused: no daemon program to restart from.\n");
        return refused(SVRMGT_ERR_CMD_NOT_DONE);
    }
    CmdResult res{MGTI_HOST_OP_DONE, host, true};
    res.next = Mgt_send_hdr(c, MGTMSG_HOST_CMD_RPY_MSG, MGTI_HOST_OP_DONE, host);
    if (now) {
        Sys_trace(0, "User requests immediate service restart.\n");
        Svrmgt_restart(c.ps);
    } else {
        Svrmgt_req_restart(c.ps);
    }
    return res;
}

CmdResult local_group(SVRMGT_STATE* ps, ULONG cmd, ULONG host) {
    static const char* const kReceived[] = {"Received local connect and create command\n",
                                            "Received local group connect command\n",
                                            "Received local group create command\n"};
    static const char* const kFailed[] = {"Local group connect and create completed in error (%d)\n",
                                          "Local group connect completed in error (%d)\n",
                                          "Local group create completed in error (%d)\n"};
    static const char* const kDone[] = {"Local group connect and create completed successfully\n",
                                        "Local group connect completed successfully\n",
                                        "Local group create completed successfully\n"};
    static const ULONG kModes[] = {MTREE_CONNECT_OR_CREATE, MTREE_CONNECT_JOIN, MTREE_CREATE};
    const ULONG i = cmd - MGTI_CMD_GROUP_CONNECT_CREATE;
    (void)host;
    std::vector<ULONG> list;
    {
        Sys_spin_guard g(&ps->slock);
        Sys_trace(0, "%s", kReceived[i]);
        const MGTI_HOST_INFO& h = ps->plocal->hstat.hinfo;
        if (h.use_multicast && h.host_id != SVRMGT_LOOPBACK)
            list.assign(ps->disc_peers, ps->disc_peers + ps->disc_npeers);
        else
            list.assign(h.peers,
                        h.peers + (h.num_peers < MGTI_DEF_MAX_PEERS ? h.num_peers : MGTI_DEF_MAX_PEERS));
        if (h.host_id == SVRMGT_LOOPBACK && list.empty())
            list.push_back(h.host_id);
    }
    int err = 0;
    int r = Mtree_connect(&ps->mtree, list.data(), ULONG(list.size()), kModes[i], &err);
    const bool ok = kModes[i] == MTREE_CONNECT_OR_CREATE ? (r == 1 || r == 2)
                    : kModes[i] == MTREE_CONNECT_JOIN    ? r == 1
                                                         : r == 2;
    if (!ok) {
        if (err == 0)
            err = MGTI_ERR_MTREE_COMM;
        Sys_trace(0, kFailed[i], err);
        return refused(ULONG(err));
    }
    Sys_trace(0, "%s", kDone[i]);
    Sys_spin_guard g(&ps->slock);
    if (r == 2)
        ps->memb_known = 1;
    if (ps->plocal->hstat.hinfo.status == SVRMGT_HOST_STARTING)
        ps->plocal->hstat.hinfo.status = SVRMGT_HOST_INACTIVE;
    return {MGTI_HOST_OP_DONE, 0};
}

CmdResult local_disconnect(SVRMGT_STATE* ps) {
    Sys_trace(0, "Received local group disconnect command\n");
    int err = 0;
    if (Mtree_disconnect(&ps->mtree, &err) != 1) {
        Sys_trace(0, "Local group disconnect completed in error (%d)\n", err);
        return refused(ULONG(err));
    }
    Sys_trace(0, "Local group disconnect completed successfully\n");
    bool member;
    {
        Sys_spin_guard g(&ps->slock);
        ps->global_leave = 1;
        ps->mtree_id = 0;
        member = ps->plocal->hstat.memb_status != SVRMGT_HOST_INACTIVE;
    }
    if (member) {
        Sys_trace(0, "This host disconnected from an active store.\n");
        Svrmgt_leave_now(ps, "(global/disconnect)");
    }
    Svrmgt_group_disconnected(ps);
    // Every peer connection goes; the transport's new epoch tells the partition layer and replication that
    // what came over the old connections is stale.
    if (PROT_STATE* pprot = Svrmgt_prot(ps)) {
        Prot_remove_all_conn(pprot);
        const ULONG epoch = __atomic_load_n(&pprot->epoch, __ATOMIC_ACQUIRE);
        if (PART_STATE* pp = Svrmgt_part(ps)) {
            __atomic_store_n(&pp->epoch, epoch, __ATOMIC_RELEASE);
            __atomic_store_n(&pp->repl.epoch, epoch, __ATOMIC_RELEASE);
        }
        Sys_spin_guard g(&ps->slock);
        ps->prot_epoch = epoch;
    }
    return {MGTI_HOST_OP_DONE, 0};
}

CmdResult local_keypair(SVRMGT_STATE* ps) {
    {
        Sys_spin_guard g(&ps->slock);
        Sys_trace(0, "Received create keypair command; sending to all hosts\n");
        ps->plocal->hstat.glob_op = kGlobKeypair;
    }
    int r = Svrmgt_send_globop(ps, kGlobKeypair);
    if (r == 1)
        return {MGTI_HOST_OP_DONE, 0};
    Sys_trace(0, "Tr [mgt-cr-cmd 4] %d\n", r);
    Sys_spin_guard g(&ps->slock);
    ps->plocal->hstat.glob_op = 0; // the operation will never arrive
    return refused(MGTI_ERR_CANNOT_CREATE_KEYPAIR);
}

CmdResult local_command(MGT_CONN& c, ULONG host, ULONG cmd) {
    SVRMGT_STATE* ps = c.ps;
    CmdResult r;
    switch (cmd) {
    case MGTI_CMD_JOIN:
        r = local_join(ps);
        break;
    case MGTI_CMD_LEAVE:
        r = local_leave(ps);
        break;
    case MGTI_CMD_RESTART:
    case MGTI_CMD_RESTART_NOW:
        return local_restart(c, host, cmd == MGTI_CMD_RESTART_NOW);
    case MGTI_CMD_LOG_STATS:
        Sys_trace(0, "Received local log stats command\n");
        Svrmgt_log_ping_stats(ps, false);
        Svrmgt_log_layer_stats(ps, false);
        Sys_log_stats();
        r = {MGTI_HOST_OP_DONE, 0};
        break;
    case MGTI_CMD_GROUP_CONNECT_CREATE:
    case MGTI_CMD_GROUP_CONNECT:
    case MGTI_CMD_GROUP_CREATE:
        r = local_group(ps, cmd, host);
        break;
    case MGTI_CMD_GROUP_DISCONNECT:
        r = local_disconnect(ps);
        break;
    case MGTI_CMD_NEW_KEYPAIR:
        r = local_keypair(ps);
        break;
    case MGTI_CMD_FREE_MEM: {
        int f = Sys_free_mem();
        Sys_trace(0, "Received local free memory command (%d)\n", f);
        r = f == 1 ? CmdResult{MGTI_HOST_OP_DONE, 0} : refused(SVRMGT_ERR_CMD_NOT_DONE);
        break;
    }
    default:
        r = refused(SVRMGT_ERR_CMD_NOT_DONE);
        break;
    }
    if (r.param == MGTI_HOST_OP_DONE || (r.param == MGTI_HOST_OP_REFUSED && r.param2 == 0))
        r.param2 = host;
    return r;
}

// ---- all hosts -------------------------------------------------------------------------------------------

struct GlobalCmd {
    ULONG cmd;
    ULONG op;
    const char* received;
    const char* failed_trace;
};

const GlobalCmd kGlobalCmds[] = {
    {MGTI_CMD_JOIN, kGlobJoin, "Received global join command\n", "Tr [mgt-cr-cmd 0] %d\n"},
    {MGTI_CMD_LEAVE, kGlobLeave, "Received global leave command\n", "Tr [mgt-cr-cmd 1] %d\n"},
    {MGTI_CMD_RESTART, kGlobRestart, "Received global restart (immediate) command\n",
     "Tr [mgt-cr-cmd 2] %d\n"},
    {MGTI_CMD_RESTART_NOW, kGlobRestart, "Received global restart (immediate) command\n",
     "Tr [mgt-cr-cmd 2] %d\n"},
    {MGTI_CMD_LOG_STATS, kGlobLogStats, "Received global log stats command\n", "Tr [mgt-cr-cmd 3] %d\n"},
    {MGTI_CMD_FREE_MEM, kGlobFreeMem, "Received global free unused memory buffers command\n",
     "Tr [mgt-cr-cmd 4] %d\n"},
};

// The checks of a global join or leave, and the marks a global leave sets; under the lock.
ULONG start_global(SVRMGT_STATE* ps, const GlobalCmd& g) {
    ULONG& glob_op = ps->plocal->hstat.glob_op;
    if (g.op == kGlobJoin) {
        if (!ps->params_ok)
            return kErrParams;
        if (ps->mtree_id == 0)
            return kErrNoGroup;
        if (glob_op != 0)
            return kErrBusy;
    } else if (g.op == kGlobLeave) {
        if (glob_op != 0)
            return kErrBusy;
        if (ps->mtree_id == 0)
            return kErrNoGroup;
        QUEUE* hq = Svrmgt_queue(ps, SVRMGT_Q_HOSTS);
        for (LINK* l = Queue_front(hq); l != nullptr; l = Queue_next(hq, l)) {
            auto* d = reinterpret_cast<SVRMGT_HSDESCR*>(l);
            if (d->hstat.hinfo.status == SVRMGT_HOST_ACTIVE)
                d->pending_cmd = 4;
        }
    }
    glob_op = g.op;
    return 0;
}

CmdResult global_command(SVRMGT_STATE* ps, ULONG cmd) {
    const GlobalCmd* g = nullptr;
    for (const GlobalCmd& gc : kGlobalCmds)
        if (gc.cmd == cmd)
            g = &gc;
    if (g == nullptr) // not a command for all hosts; the refusal names why, as every refusal must
        return refused(SVRMGT_ERR_CMD_NOT_DONE);
    {
        Sys_spin_guard lk(&ps->slock);
        Sys_trace(0, "%s", g->received);
        if (ULONG err = start_global(ps, *g); err != 0)
            return refused(err);
    }
    int r = Svrmgt_send_globop(ps, g->op);
    CmdResult res{MGTI_HOST_OP_DONE, MGTI_ALL_HOSTS};
    if (r != 1) {
        // The operation will never be delivered: it is not left pending, and the requester is told.
        Sys_trace(0, g->failed_trace, r);
        Sys_spin_guard lk(&ps->slock);
        ps->plocal->hstat.glob_op = 0;
        res = {MGTI_HOST_OP_DONE_ERR, ULONG(r)};
    }
    Svrmgt_update_status(ps);
    return res;
}

// ---- management commands
// -----------------------------------------------------------------------------------

// The dumps of the layers below, in the order "everything" prints them.
enum Dump : unsigned {
    kFilt = 1u << 0,
    kStor = 1u << 1,
    kPart1 = 1u << 2, // Part_debug with 1
    kRepl = 1u << 3,
    kProt = 1u << 4,
    kPart0 = 1u << 5, // Part_debug with 0
    kHosts = 1u << 6, // Part_print_hosts
    kFiltInfo = 1u << 7,
    kPartInfo = 1u << 8,
    kNborq = 1u << 9,
    kSvrmgt = 1u << 10,
};

void run_dumps(SVRMGT_STATE* ps, unsigned dumps) {
    FILT_STATE* pf = Svrmgt_filt(ps);
    PART_STATE* pp = Svrmgt_part(ps);
    PROT_STATE* pprot = Svrmgt_prot(ps);
    if ((dumps & kHosts) && pp)
        Part_print_hosts(pp);
    if ((dumps & kFilt) && pf)
        Filt_debug(pf);
    if ((dumps & kStor) && pf && pf->pstormgt)
        Stor_mgt_debug(pf->pstormgt);
    if ((dumps & kPart1) && pp)
        Part_debug(pp, 1);
    if ((dumps & kPart0) && pp)
        Part_debug(pp, 0);
    if ((dumps & kRepl) && pp)
        Repl_debug(&pp->repl);
    if ((dumps & kProt) && pprot)
        Prot_debug(pprot, 1);
    if ((dumps & kFiltInfo) && pf)
        Filt_info(pf);
    if ((dumps & kPartInfo) && pp)
        Part_info(pp);
    if (dumps & kNborq)
        Svrmgt_print_nborq(ps);
    if (dumps & kSvrmgt)
        Svrmgt_debug(ps);
}

void debug_print(SVRMGT_STATE* ps, LONG what) {
    struct Print {
        LONG what;
        unsigned dumps;
    };
    static const Print kPrints[] = {
        {1, kHosts | kNborq}, {3, kProt},   {5, kRepl},   {6, kPart1},  {7, kFilt},
        {8, kStor},           {9, kSvrmgt}, {10, kPart0}, {12, kNborq}, {14, kFiltInfo},
        {15, kPartInfo},      {4, 0},       {11, 0},      {16, 0},
    };
    for (const Print& p : kPrints)
        if (p.what == what) {
            run_dumps(ps, p.dumps);
            return;
        }
    run_dumps(ps, kFilt | kStor | kPart1 | kRepl | kProt);
}

// A command for another host, carried out by that host's Worker.
CmdResult remote_command(MGT_CONN& c, ULONG host, ULONG cmd) {
    std::vector<UCHAR> rpy;
    int a = Mgt_ask_host(c, host, SVRMGT_MSG_CMD, &cmd, sizeof cmd, "Tr [mgt-mcr 3] %s\n", &rpy);
    if (a == MGTI_HOST_OP_NO_CONN)
        return {a, 0};
    if (a != 1)
        return {MGTI_HOST_OP_NO_ANSWER, 0};
    const LONG p = Svrmgt_rpy_param(rpy);
    if (p != MGTI_HOST_OP_DONE && p != MGTI_HOST_OP_DONE_RESTART)
        return {MGTI_HOST_OP_DONE_ERR, Svrmgt_rpy_param2(rpy)};
    Svrmgt_update_status(c.ps);
    if (p == MGTI_HOST_OP_DONE_RESTART) {
        Sys_trace(6, "Conn_rcvr: rem host signalled restarting after cmd.\n");
        Svrmgt_update_status(c.ps);
    }
    return {MGTI_HOST_OP_DONE, 0};
}

} // namespace

ULONG Svrmgt_join_refusal(SVRMGT_STATE* ps) {
    const ULONG s = ps->plocal->hstat.hinfo.status;
    if (!ps->params_ok)
        return kErrParams;
    if (s != SVRMGT_HOST_INACTIVE || ps->global_leave || ps->thrd_leaver != NULLTHREADID)
        return kErrNotInactive;
    if (ps->mtree_id == 0)
        return kErrNoGroup;
    if (ps->thrd_joiner != NULLTHREADID)
        return kErrJoining;
    if (!ps->memb_known || !ps->params_synced)
        return MGTI_ERR_VAL_NOT_READY;
    return 0;
}

// A host is active from the commit that takes it in, while its Joiner still opens it to clients (the
// in-process client's registrations can take seconds while partitions move to it). A leave asked for in that
// time is taken, and the Leaver waits for the Joiner to end: refusing it as "not active" named a host that
// the store lists as active.
ULONG Svrmgt_leave_refusal(SVRMGT_STATE* ps) {
    if (ps->plocal->hstat.hinfo.status != SVRMGT_HOST_ACTIVE)
        return kErrNotActive;
    if (ps->mtree_id == 0)
        return kErrNoGroup;
    if (ps->lcl_leave_state != 0 || ps->thrd_leaver != NULLTHREADID)
        return kErrBusy;
    return 0;
}

Mgt_next Mgt_host_cmd(MGT_CONN& c, const MGTMSG_HDR& req) {
    SVRMGT_STATE* ps = c.ps;
    const ULONG host = ULONG(req.param);
    const ULONG cmd = req.param2;
    if (host == MGTI_NULL_HOSTID)
        return Mgt_send_hdr(c, MGTMSG_HOST_CMD_RPY_MSG, MGTI_HOST_OP_REFUSED, 0);
    bool ready = wait_for_checker(ps, cmd);
    if (ready && cmd == MGTI_CMD_JOIN)
        wait_for_param_sync(ps);
    if (!ready)
        return Mgt_send_hdr(c, MGTMSG_HOST_CMD_RPY_MSG, MGTI_HOST_OP_REFUSED, MGTI_ERR_VAL_NOT_READY);
    CmdResult r;
    if (host == SVRMGT_LOOPBACK || host == ps->plocal->hstat.hinfo.host_id) {
        r = local_command(c, host, cmd);
        if (r.replied)
            return r.next;
    } else if (host == MGTI_ALL_HOSTS) {
        r = global_command(ps, cmd);
    } else {
        r = remote_command(c, host, cmd);
    }
    return Mgt_send_hdr(c, MGTMSG_HOST_CMD_RPY_MSG, r.param, r.param2);
}

Mgt_next Mgt_mgt_cmd(MGT_CONN& c, const MGTMSG_HDR& req) {
    SVRMGT_STATE* ps = c.ps;
    LONG result = MGTI_HOST_OP_DONE;
    switch (req.param) {
    case MGTI_MGT_CMD_NONE:
        break;
    case MGTI_MGT_CMD_NET_ON:
        if (PROT_STATE* pprot = Svrmgt_prot(ps))
            Prot_enable(pprot);
        if (ps->disc_ok)
            Disc_enable(&ps->disc);
        Comm_enable(&ps->comm);
        break;
    case MGTI_MGT_CMD_NET_OFF:
        if (PROT_STATE* pprot = Svrmgt_prot(ps))
            Prot_disable(pprot);
        if (ps->disc_ok)
            Disc_disable(&ps->disc);
        Comm_disable(&ps->comm);
        break;
    case MGTI_MGT_CMD_DEBUG:
        debug_print(ps, LONG(req.param2));
        break;
    case MGTI_MGT_CMD_BREAK:
        Sys_set_break_enabled(req.param2 == 0 ? 0 : 1);
        break;
    default:
        result = MGTI_HOST_OP_REFUSED;
        break;
    }
    Sys_trace(6, "Mgtconn_receiver: mgt cmd completed. Signalling client.\n");
    PROT_STATE* pprot = Svrmgt_prot(ps);
    const ULONG epoch = pprot != nullptr ? __atomic_load_n(&pprot->epoch, __ATOMIC_ACQUIRE) : ps->prot_epoch;
    return Mgt_send_hdr(c, MGTMSG_MGT_CMD_RPY_MSG, result, epoch);
}

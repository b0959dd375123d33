// mtree_join: joining and leaving the host group. A joining host asks every host of its bootstrap list who
// the root of its group is; a host already in a group names its root, which the joiner asks to add it (the
// agreement that reaches it down the tree admits it); when nobody is in a group, the connecting host with the
// lowest id creates a group of one and the others join it. Every change of the list is decided by the root.
// A leaving member asks the root to remove it; a leaving root hands the group to the host at index 1.
#include "peer/mtree_int.h"

#include <cstring>
#include <vector>

namespace {

// ---- joining ---------------------------------------------------------------------------------------------

enum class Probe { NONE, FOUND, OWN_ROOT };

bool in_bootstrap(const MTREE_STATE* ptree, ULONG host) {
    for (ULONG i = 0; i < ptree->nbootstrap; ++i)
        if (ptree->pbootstrap_hlist[i] == host)
            return true;
    return false;
}

void set_state(MTREE_STATE* ptree, ULONG state) {
    Sys_spin_guard g(&ptree->state_lock);
    ptree->state = state;
    Mtree_publish_peers(ptree); // the bootstrap hosts may talk to this host only while it connects
}

// Step 4: asks every other host of the list for its root. A reply naming a root this host did not find
// itself (outside its bootstrap list) is not followed.
Probe probe_hosts(MTREE_STATE* ptree, const std::vector<ULONG>& hosts, ULONG* proot, ULONG* pnhosts) {
    for (ULONG host : hosts) {
        if (host == ptree->host_id)
            continue;
        MTREE_MSGHDR req, rpy;
        {
            Sys_spin_guard g(&ptree->state_lock);
            Mtree_init_hdr(ptree, &req, MTREE_MSG_ROOT_REQ, 0);
        }
        COMM_HDL h = 0;
        int r = Mtree_ask(ptree, host, &req, MTREE_MSG_ROOT_RPY, &rpy, &h);
        if (r == -2) {
            MTREE_TRACE(5, "Mtree_connect: close hdl %d\n", static_cast<int>(h));
        }
        Mtree_close(ptree, h);
        if (r == 0 || r == -2) {
            // A lower host that took the connection but did not answer in time (a loaded host) may be
            // connecting too: ask it again before creating a group of this host alone.
            Sys_spin_guard g(&ptree->state_lock);
            if (host < ptree->lowest_connector) {
                ptree->lowest_connector = host;
                MTREE_TRACE(0, "Tr [mtr-con 3] %s %d\n", Mtree_ip(host).s, r);
            }
        }
        if (r != 1)
            continue;
        if (rpy.param == 0) {
            Sys_spin_guard g(&ptree->state_lock);
            if (rpy.param2 != 0 && rpy.param2 < ptree->lowest_connector) {
                ptree->lowest_connector = rpy.param2;
                MTREE_TRACE(5, "New lowest connector = %s\n", Sys_ipstr(rpy.param2));
            }
            continue;
        }
        if (rpy.param2 == ptree->host_id) {
            MTREE_TRACE(0, "Tr [mtr-con 1] %d %d\n", static_cast<int>(ptree->local_entry.epoch16),
                        static_cast<int>(rpy.word16));
            return Probe::OWN_ROOT;
        }
        bool known;
        {
            Sys_spin_guard g(&ptree->state_lock);
            known = in_bootstrap(ptree, rpy.param2);
        }
        if (!known) {
            MTREE_TRACE(0, "Tr [mtr-con 2] %s %s\n", Mtree_ip(host).s, Mtree_ip(rpy.param2).s);
            continue;
        }
        *proot = rpy.param2;
        *pnhosts = static_cast<ULONG>(rpy.param);
        return Probe::FOUND;
    }
    return Probe::NONE;
}

enum class Lowest { NONE, FOUND, FAILED };

// Step 5: nobody is in a group and a lower host is connecting too: give it time to create one, then ask it.
Lowest ask_lowest(MTREE_STATE* ptree, ULONG* proot, ULONG* pnhosts) {
    ULONG lowest;
    {
        Sys_spin_guard g(&ptree->state_lock);
        lowest = ptree->lowest_connector;
    }
    if (lowest >= ptree->host_id)
        return Lowest::NONE;
    Thread_sleep(MTREE_LOWEST_WAIT_MS);
    MTREE_TRACE(5, "Now re-request lowest connector = %s\n", Sys_ipstr(lowest));
    MTREE_MSGHDR req, rpy;
    {
        Sys_spin_guard g(&ptree->state_lock);
        Mtree_init_hdr(ptree, &req, MTREE_MSG_ROOT_REQ, 0);
    }
    COMM_HDL h = 0;
    int r = Mtree_ask(ptree, lowest, &req, MTREE_MSG_ROOT_RPY, &rpy, &h);
    Mtree_close(ptree, h);
    if (r == -1) {
        MTREE_TRACE(5, "Cannot connect to host %s (not reachable); aborting\n", Sys_ipstr(lowest));
        return Lowest::FAILED;
    }
    if (r != 1)
        return Lowest::NONE;
    if (rpy.param == 0) {
        MTREE_TRACE(5, "Cannot connect to host %s (stuck connecting); aborting\n", Sys_ipstr(lowest));
        return Lowest::FAILED;
    }
    bool known;
    {
        Sys_spin_guard g(&ptree->state_lock);
        known = in_bootstrap(ptree, rpy.param2);
    }
    if (!known) {
        MTREE_TRACE(0, "Tr [mtr-con 2] %s %s\n", Mtree_ip(lowest).s, Mtree_ip(rpy.param2).s);
        return Lowest::FAILED;
    }
    *proot = rpy.param2;
    *pnhosts = static_cast<ULONG>(rpy.param);
    return Lowest::FOUND;
}

// Step 6: asks root R to add this host and waits for the agreement that does.
bool join_group(MTREE_STATE* ptree, ULONG root, ULONG nhosts) {
    if (root == ptree->host_id)
        return false;
    MTREE_TRACE(0, "Group found; connecting to new group (gl %s) with  nhosts %d\n", Sys_ipstr(root),
                static_cast<int>(nhosts));
    MTREE_MSGHDR req;
    {
        Sys_spin_guard g(&ptree->state_lock);
        Mtree_init_hdr(ptree, &req, MTREE_MSG_CONN_REQ, 0);
        const MTREE_HOST_ENTRY& me = ptree->local_entry;
        req.word16 = ptree->prot_epoch;
        req.param = 0;
        req.param2 = static_cast<ULONG>(me.int_port) | (static_cast<ULONG>(me.svr_port) << 16);
        req.word36 = me.gateway_ip;
        req.word40 = me.secure_svr_port;
    }
    COMM_HDL h = 0;
    if (Mtree_send_request(ptree, &req, nullptr, &h, root) != 1) {
        MTREE_TRACE(0, "Cannot connect to new group (group not responding)\n");
        return false;
    }
    Event_wait(&ptree->connect_event, MTREE_AGMT_WAIT_MS);
    Mtree_close(ptree, h);
    Sys_spin_guard g(&ptree->state_lock);
    if (ptree->state == MTREE_CONNECTED) {
        MTREE_TRACE(0, "Successfully connected to new group (gl %s)\n",
                    Sys_ipstr(ptree->mast_hlist[0].host_id));
        return true;
    }
    MTREE_TRACE(0, "Cannot connect to new group (timed out)\n");
    return false;
}

// Step 10: a group of this host alone. only_if_lowest: the group is created only if no lower host asked this
// one for its root since the attempt began (checked under the lock its answers are given under), and no
// agreement has taken it in; false when not created. A lower host that asked saw this host connecting and
// creates the group itself: creating one here too would split the hosts into two groups, and later two
// stores.
bool create_singleton(MTREE_STATE* ptree, bool announce_epoch, bool only_if_lowest = false) {
    Lock_enter(&ptree->cb_lock, -1);
    {
        Sys_spin_guard g(&ptree->state_lock);
        if (only_if_lowest && (ptree->lowest_connector < ptree->host_id || ptree->state == MTREE_CONNECTED)) {
            MTREE_TRACE(0, "Tr [mtr-con 4] %s %d\n", Mtree_ip(ptree->lowest_connector).s,
                        static_cast<int>(ptree->state));
            Lock_exit(&ptree->cb_lock);
            return false;
        }
        const ULONG epoch = Mtree_next_epoch(ptree);
        SYS_ASSERT(Mtree_commit(ptree, epoch, &ptree->local_entry, 1) == 1);
        ptree->state = MTREE_CONNECTED;
        ptree->prev_id = 0;
        ptree->id = (static_cast<ULONGLONG>(epoch) << 32) | ptree->host_id;
        ptree->last_agmt_id = ptree->id;
        Mtree_publish_peers(ptree);
        if (announce_epoch)
            MTREE_TRACE(0, "Creating singleton group e %x h %s (id = %llx)\n", epoch,
                        Sys_ipstr(ptree->host_id), static_cast<unsigned long long>(ptree->id));
        else
            MTREE_TRACE(0, "Creating singleton group (%d %s)\n", static_cast<int>(epoch),
                        Sys_ipstr(ptree->host_id));
    }
    Mtree_deliver_agreement(ptree);
    Lock_exit(&ptree->cb_lock);
    return true;
}

// One connect attempt (steps 3 to 8): 1 joined, 2 no group found, 0 failed (error in *perr).
int attempt(MTREE_STATE* ptree, const std::vector<ULONG>& hosts, ULONG n, int* perr) {
    {
        Sys_spin_guard g(&ptree->state_lock);
        ptree->lowest_connector = ptree->host_id;
        if (ptree->state == MTREE_CONNECTED)
            return 1; // an agreement arrived meanwhile
    }
    set_state(ptree, MTREE_CONNECTING);
    if (n > 0)
        Thread_sleep(MTREE_JOIN_RETRY_MS);
    ULONG root = 0, nh = 0;
    switch (probe_hosts(ptree, hosts, &root, &nh)) {
    case Probe::OWN_ROOT:
        Thread_sleep(MTREE_OWN_ROOT_WAIT_MS);
        set_state(ptree, MTREE_IDLE);
        *perr = MGTI_ERR_MTREE_COMM;
        return 0;
    case Probe::FOUND:
        break;
    case Probe::NONE:
        switch (ask_lowest(ptree, &root, &nh)) {
        case Lowest::FOUND:
            break;
        case Lowest::FAILED:
            set_state(ptree, MTREE_IDLE);
            *perr = MGTI_ERR_MTREE_COMM;
            return 0;
        case Lowest::NONE:
            return 2;
        }
        break;
    }
    if (join_group(ptree, root, nh))
        return 1;
    set_state(ptree, MTREE_IDLE);
    *perr = MGTI_ERR_MTREE_COMM;
    return 0;
}

} // namespace

void (*mtree_before_create_hook)(MTREE_STATE* ptree) = nullptr;

int Mtree_connect(MTREE_STATE* ptree, const ULONG* hlist, ULONG count, ULONG mode, int* perr) {
    MTREE_CHECK(ptree);
    SYS_ASSERT(perr != NULL && (hlist != NULL || count == 0) && count < MTREE_MAX_HOSTS);
    SYS_ASSERT(mode >= MTREE_CONNECT_JOIN && mode <= MTREE_CREATE);
    std::vector<ULONG> hosts;
    {
        Sys_spin_guard g(&ptree->state_lock);
        if (!ptree->enabled) {
            *perr = MTREE_ERR_DISABLED;
            return -1;
        }
        if (ptree->state != MTREE_IDLE) {
            *perr = MTREE_ERR_NOT_IDLE;
            return -1;
        }
        SYS_ASSERT(ptree->nhosts == 0);
        if (count > 0) {
            auto* copy = static_cast<ULONG*>(Sys_malloc(sizeof(ULONG) * count, MTREE_ORIGIN_BOOTSTRAP2));
            if (copy == nullptr) {
                MTREE_TRACE(0, "Tr [mtr-con 0]\n");
            } else {
                for (ULONG i = 0; i < count; ++i) {
                    SYS_ASSERT(hlist[i] != 0);
                    copy[i] = hlist[i];
                }
                if (ptree->pbootstrap_hlist)
                    Sys_free(ptree->pbootstrap_hlist);
                ptree->pbootstrap_hlist = copy;
                ptree->nbootstrap = count;
            }
        }
        hosts.assign(hlist, hlist + count);
    }
    if (mode == MTREE_CREATE || (mode == MTREE_CONNECT_OR_CREATE && count == 0)) {
        create_singleton(ptree, true);
        return 2;
    }
    *perr = MGTI_ERR_MTREE_COMM;
    for (ULONG n = 0; n < MTREE_DEF_CONN_RETRIES; ++n) {
        int r = attempt(ptree, hosts, n, perr);
        if (r == 1)
            return 1;
        if (r == 2 && mode == MTREE_CONNECT_OR_CREATE) {
            if (mtree_before_create_hook)
                mtree_before_create_hook(ptree);
            if (create_singleton(ptree, false, true))
                return 2;
        }
    }
    if (mode == MTREE_CONNECT_OR_CREATE) {
        create_singleton(ptree, false);
        return 2;
    }
    set_state(ptree, MTREE_IDLE);
    *perr = MTREE_ERR_RETRIES;
    return -1;
}

// ---- requests a root or a member answers
// -------------------------------------------------------------------

int Mtree_rcv_root_req(MTREE_STATE* ptree, COMM_HDL hdl, const MTREE_MSGHDR* phdr) {
    MTREE_TRACE(6, "Mtree_receive: root req rcvd from %s\n", Sys_ipstr(phdr->src_host));
    MTREE_MSGHDR rpy;
    {
        Sys_spin_guard g(&ptree->state_lock);
        MTREE_TRACE(5, "Mtree_receive: status = %d\n", static_cast<int>(ptree->state));
        Mtree_init_hdr(ptree, &rpy, MTREE_MSG_ROOT_RPY, 0);
        if (ptree->state == MTREE_CONNECTED) {
            rpy.param = static_cast<LONG>(ptree->nhosts);
            rpy.param2 = ptree->mast_hlist[0].host_id;
            rpy.word16 = ptree->mast_hlist[0].epoch16;
            MTREE_TRACE(6, "Connected; send root reply to h %s on skt %d\n", Sys_ipstr(phdr->src_host),
                        static_cast<int>(hdl));
        } else {
            rpy.param2 = ptree->host_id;
            if (ptree->state == MTREE_CONNECTING) {
                if (phdr->src_host < ptree->lowest_connector) {
                    ptree->lowest_connector = phdr->src_host;
                    MTREE_TRACE(5, "Mtree_receive root req: new lowest conn is %s\n",
                                Sys_ipstr(phdr->src_host));
                }
                MTREE_TRACE(6, "Connecting; send root reply to h %s\n", Sys_ipstr(phdr->src_host));
            } else {
                MTREE_TRACE(6, "Not connecting; send root reply to h %s\n", Sys_ipstr(phdr->src_host));
            }
        }
        MTREE_TRACE(5, "Mtree_receive: 2nd status = %d\n", static_cast<int>(ptree->state));
    }
    return Mtree_write_reply(ptree, hdl, &rpy);
}

namespace {

// The current list without the entry at index k (order kept).
std::vector<MTREE_HOST_ENTRY> list_without(const MTREE_STATE* ptree, ULONG k) {
    std::vector<MTREE_HOST_ENTRY> l;
    for (ULONG i = 0; i < ptree->nhosts; ++i)
        if (i != k)
            l.push_back(ptree->mast_hlist[i]);
    return l;
}

ULONG index_of(const MTREE_STATE* ptree, ULONG host) {
    for (ULONG i = 0; i < ptree->nhosts; ++i)
        if (ptree->mast_hlist[i].host_id == host)
            return i;
    return MTREE_NULL_HINDEX;
}

bool root_may_add(const MTREE_STATE* ptree, const MTREE_MSGHDR* phdr) {
    return phdr->param2 != 0 && ptree->state == MTREE_CONNECTED && ptree->is_root &&
           ptree->nhosts < MTREE_MAX_HOSTS;
}

// A new run of a listed host asks to join: it is first removed (interim membership), and after a pause the
// request is looked at again. False when the request is to be refused. cb_lock held on entry and exit.
bool remove_earlier_run(MTREE_STATE* ptree, const MTREE_MSGHDR* phdr) {
    {
        Sys_spin_guard g(&ptree->state_lock);
        const ULONG k = index_of(ptree, phdr->src_host);
        if (k == MTREE_NULL_HINDEX)
            return true;
        MTREE_TRACE(0, "Tr [mtr-rcv 3a] %s %d %d %d %d - %d %d\n", Sys_ipstr(phdr->src_host),
                    static_cast<int>(k), static_cast<int>(ptree->nhosts),
                    static_cast<int>(ptree->mast_hlist[k].epoch16), static_cast<int>(phdr->word16 & 0xFFFF),
                    static_cast<int>(ptree->state), static_cast<int>(ptree->is_root));
        if (ptree->mast_hlist[k].epoch16 == (phdr->word16 & 0xFFFF) || k == 0) {
            MTREE_TRACE(0, "Tr [mtr-rcv 3b]\n");
            return false; // the same run asks twice
        }
        auto l = list_without(ptree, k);
        Mtree_create_new_membership(ptree, l.data(), static_cast<ULONG>(l.size()));
    }
    Mtree_announce(ptree, "Mtree_receive: error sending multicasting interim membership (%d)\n");
    Lock_exit(&ptree->cb_lock);
    Thread_sleep(MTREE_INTERIM_WAIT_MS);
    Lock_enter(&ptree->cb_lock, -1);
    Sys_spin_guard g(&ptree->state_lock);
    if (index_of(ptree, phdr->src_host) != MTREE_NULL_HINDEX || !root_may_add(ptree, phdr)) {
        MTREE_TRACE(0, "Tr [mtr-rcv 3c]\n");
        return false;
    }
    return true;
}

} // namespace

int Mtree_rcv_conn_req(MTREE_STATE* ptree, COMM_HDL hdl, const MTREE_MSGHDR* phdr) {
    MTREE_TRACE(6, "Mtree_receive: conn req rcvd from %s\n", Sys_ipstr(phdr->src_host));
    Lock_enter(&ptree->cb_lock, -1);
    bool ok;
    {
        Sys_spin_guard g(&ptree->state_lock);
        ok = root_may_add(ptree, phdr);
        if (!ok)
            MTREE_TRACE(6, "Mtree_receive: invalid conn req %d %d %d %d\n", static_cast<int>(phdr->param2),
                        static_cast<int>(ptree->state), static_cast<int>(ptree->is_root),
                        static_cast<int>(ptree->nhosts));
    }
    if (ok)
        ok = remove_earlier_run(ptree, phdr);
    if (ok) {
        Sys_spin_guard g(&ptree->state_lock);
        std::vector<MTREE_HOST_ENTRY> l(ptree->mast_hlist, ptree->mast_hlist + ptree->nhosts);
        MTREE_HOST_ENTRY e{};
        e.host_id = phdr->src_host;
        e.gateway_ip = phdr->word36;
        e.int_port = static_cast<USHORT>(phdr->param2 & 0xFFFF);
        e.svr_port = static_cast<USHORT>(phdr->param2 >> 16);
        e.secure_svr_port = static_cast<USHORT>(phdr->word40 & 0xFFFF);
        e.epoch16 = static_cast<USHORT>(phdr->word16 & 0xFFFF);
        l.push_back(e);
        Mtree_create_new_membership(ptree, l.data(), static_cast<ULONG>(l.size()));
    }
    if (!ok) {
        Lock_exit(&ptree->cb_lock);
        Mtree_close(ptree, hdl);
        MTREE_TRACE(0, "Tr [mtr-rcv 3]\n");
        return -1;
    }
    Mtree_announce(ptree, "Mtree_receive: error sending connection reply (%d)\n");
    Lock_exit(&ptree->cb_lock);
    return 1;
}

namespace {

// The end of a request that removes a host (a leave, a promotion), cb_lock held on entry: a refused one ends
// its connection; a granted one announces the new membership and answers on the asking connection.
int finish_removal(MTREE_STATE* ptree, COMM_HDL hdl, const char* refused, const char* announce_fail,
                   ULONG rpy_subtype, const char* reply_fail) {
    if (refused) {
        Lock_exit(&ptree->cb_lock);
        Mtree_close(ptree, hdl);
        MTREE_TRACE(0, "%s", refused);
        return -1;
    }
    Mtree_announce(ptree, announce_fail);
    Lock_exit(&ptree->cb_lock);
    MTREE_MSGHDR rpy;
    {
        Sys_spin_guard g(&ptree->state_lock);
        Mtree_init_hdr(ptree, &rpy, rpy_subtype, 0);
    }
    if (Mtree_write_reply(ptree, hdl, &rpy) != 1) {
        MTREE_TRACE(0, "%s", reply_fail);
        return -1;
    }
    return 1;
}

} // namespace

int Mtree_rcv_disconn_req(MTREE_STATE* ptree, COMM_HDL hdl, const MTREE_MSGHDR* phdr) {
    MTREE_TRACE(5, "Mtree_receive: disconn req rcvd from %s\n", Sys_ipstr(phdr->src_host));
    const ULONG k = static_cast<ULONG>(phdr->param);
    Lock_enter(&ptree->cb_lock, -1);
    const char* refused = nullptr;
    {
        Sys_spin_guard g(&ptree->state_lock);
        if (k == 0 || k >= ptree->nhosts || ptree->state != MTREE_CONNECTED || !ptree->is_root ||
            ptree->nhosts == 1) {
            MTREE_TRACE(5, "Mtree_receive: invalid disconn req %d %d %d %d\n", static_cast<int>(k),
                        static_cast<int>(ptree->state), static_cast<int>(ptree->is_root),
                        static_cast<int>(ptree->nhosts));
            refused = "Tr [mtr-rcv 4]\n";
        } else if (ptree->mast_hlist[k].host_id != phdr->src_host) {
            MTREE_TRACE(5, "Disconn req from wrong host hindex %d %s\n", static_cast<int>(k),
                        Sys_ipstr(phdr->src_host));
            refused = "Tr [mtr-rcv 5]\n";
        } else {
            auto l = list_without(ptree, k);
            Mtree_create_new_membership(ptree, l.data(), static_cast<ULONG>(l.size()));
        }
    }
    return finish_removal(ptree, hdl, refused,
                          "Mtree_receive: error sending agreement on removing host (%d)\n",
                          MTREE_MSG_DISCONN_RPY, "Tr [mtr-rcv 6]\n");
}

int Mtree_rcv_promote_req(MTREE_STATE* ptree, COMM_HDL hdl, const MTREE_MSGHDR* phdr) {
    MTREE_TRACE(5, "Mtree_receive: promote req rcvd from %s\n", Sys_ipstr(phdr->src_host));
    Lock_enter(&ptree->cb_lock, -1);
    const char* refused = nullptr;
    {
        Sys_spin_guard g(&ptree->state_lock);
        if (ptree->state != MTREE_CONNECTED) {
            MTREE_TRACE(5, "Mtree_receive: not connected; ignore promote request from host %s\n",
                        Sys_ipstr(phdr->src_host));
            refused = "";
        } else if (phdr->param != 0 || ptree->is_root || ptree->nhosts == 1 || ptree->local_hindex != 1) {
            MTREE_TRACE(0, "Mtree_receive: invalid promote req %d %d %d %d\n", 2,
                        static_cast<int>(ptree->is_root), static_cast<int>(ptree->nhosts),
                        static_cast<int>(ptree->local_hindex));
            refused = "Tr [mtr-rcv 7]\n";
        } else if (ptree->mast_hlist[0].host_id != phdr->src_host) {
            MTREE_TRACE(0, "Mtree_receive: promote not from root host %s (from %x)\n",
                        Sys_ipstr(ptree->mast_hlist[0].host_id), phdr->src_host);
            refused = "Tr [mtr-rcv 8]\n";
        } else {
            auto l = list_without(ptree, 0);
            Mtree_create_new_membership(ptree, l.data(), static_cast<ULONG>(l.size()));
        }
    }
    return finish_removal(
        ptree, hdl, refused, "Mtree_receive: error mcasting new agreement for disconnect req (%d)\n",
        MTREE_MSG_PROMOTE_RPY, "Mtree_receive: error sending disconnect reply\nTr [mtr-rcv 9]\n");
}

// ---- leaving
// -------------------------------------------------------------------------------------------------

namespace {

// A member asks the root to remove it.
int leave_as_member(MTREE_STATE* ptree, COMM_HDL h, ULONG root, ULONG index, int* perr) {
    MTREE_MSGHDR req, rpy;
    {
        Sys_spin_guard g(&ptree->state_lock);
        Mtree_init_hdr(ptree, &req, MTREE_MSG_DISCONN_REQ, 0);
        req.param = static_cast<LONG>(index);
    }
    if (Mtree_send_request(ptree, &req, nullptr, &h, root) != 1) {
        *perr = MGTI_ERR_MTREE_COMM;
        MTREE_TRACE(0, "Error disconnecting from group (cannot reach group); aborting\n");
        return -1;
    }
    ULONG got = 0;
    int r = Comm_timed_conn_read(ptree->pcomm, h, &rpy, sizeof rpy, sizeof rpy, &got);
    if (r == 1 && Mtree_reply_ok(&rpy, got, MTREE_MSG_DISCONN_RPY)) {
        MTREE_TRACE(5, "Mtree_discconnect: close root hdl (1) %d\n", static_cast<int>(h));
        Mtree_close(ptree, h);
        MTREE_TRACE(0, "Successfully disconnected from group\n");
        Cleanup_hlist(ptree);
        return 1;
    }
    MTREE_TRACE(5, "Mtree_discconnect: close root hdl %d\n", static_cast<int>(h));
    Mtree_close(ptree, h);
    *perr = MGTI_ERR_MTREE_COMM;
    MTREE_TRACE(0, "Error disconnecting from group (no/invalid reply from group); aborting\n");
    return -1;
}

// A message this host queued just before leaving (a stop notification) would otherwise be dropped by the
// sender once the host is no member any more: the others would never hear it. Waits, bounded, for the
// sender to have sent or given up every one of them.
void send_own_messages_first(MTREE_STATE* ptree) {
    constexpr ULONG kStepMs = 10;
    for (ULONG waited = 0; Sys_atomic_load_ulong(&ptree->umcast_own_pending) != 0; waited += kStepMs) {
        if (waited >= MTREE_LEAVE_FLUSH_MS) {
            MTREE_TRACE(0, "Tr [mtr-dis 0] %u\n", Sys_atomic_load_ulong(&ptree->umcast_own_pending));
            return;
        }
        Thread_sleep(kStepMs);
    }
}

// A root with members hands the group to the host at index 1.
int leave_as_root(MTREE_STATE* ptree, int* perr) {
    COMM_HDL h;
    ULONG host;
    MTREE_MSGHDR req, rpy;
    {
        Sys_spin_guard g(&ptree->state_lock);
        MTREE_SUCC& s = ptree->succ[0];
        h = s.succ_hdl; // the connection is this host's to read the reply on; it is closed afterwards
        s.succ_hdl = 0;
        host = ptree->mast_hlist[s.succ_hindex].host_id;
        Mtree_init_hdr(ptree, &req, MTREE_MSG_PROMOTE_REQ, 0);
    }
    if (Mtree_send_request(ptree, &req, nullptr, &h, host) != 1) {
        *perr = MGTI_ERR_MTREE_COMM;
        MTREE_TRACE(0, "Error disconnecting from group (no reply from new group); aborting (%d)\n", -1);
        return -1;
    }
    ULONG got = 0;
    int r = Comm_timed_conn_read(ptree->pcomm, h, &rpy, sizeof rpy, sizeof rpy, &got);
    if (r == 1 && Mtree_reply_ok(&rpy, got, MTREE_MSG_PROMOTE_RPY)) {
        Mtree_close(ptree, h);
        MTREE_TRACE(0, "Successfully disconnected from group (2)\n");
        Cleanup_hlist(ptree);
        return 1;
    }
    MTREE_TRACE(5, "Mtree_discconnect 2: close succ hdl %d\n", static_cast<int>(h));
    Mtree_close(ptree, h);
    *perr = MGTI_ERR_MTREE_COMM;
    MTREE_TRACE(0, "Error disconnecting from group (cannot reach new group); aborting\n");
    return -1;
}

} // namespace

int Mtree_disconnect(MTREE_STATE* ptree, int* perr) {
    MTREE_CHECK(ptree);
    SYS_ASSERT(perr != NULL);
    send_own_messages_first(ptree);
    COMM_HDL h;
    ULONG root, index, nhosts, nsucc;
    {
        Sys_spin_guard g(&ptree->state_lock);
        if (!ptree->enabled) {
            *perr = MTREE_ERR_DISABLED;
            return -1;
        }
        if (ptree->state != MTREE_CONNECTED) {
            *perr = MTREE_ERR_NOT_CONNECTED;
            return -1;
        }
        SYS_ASSERT(ptree->local_hindex < ptree->nhosts);
        h = ptree->root_hdl;
        ptree->root_hdl = 0;
        root = ptree->mast_hlist[0].host_id;
        index = ptree->local_hindex;
        nhosts = ptree->nhosts;
        nsucc = ptree->nsucc;
    }
    if (index != 0)
        return leave_as_member(ptree, h, root, index, perr);
    Mtree_close(ptree, h);
    if (nhosts == 1 || nsucc == 0) {
        Cleanup_hlist(ptree);
        return 1;
    }
    return leave_as_root(ptree, perr);
}

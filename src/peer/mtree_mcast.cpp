// mtree_mcast: tree multicast. Agreements (which the root creates and every member forwards) and user
// messages (which any member originates) are copied into descriptors and queued; two sender threads send
// them down the tree over one kept connection per successor (`succ_mhdl`), a user message of a member first
// to the root, which spreads it over the whole tree. User messages carry a per-sender sequence number with
// which every member drops duplicates; agreements go out only while they belong to the current membership.
#include "peer/mtree_int.h"

#include <cstring>
#include <deque>

// The user messages the user-message sender wrote lately, in the order written, all of one membership. A
// write that times out resets its connection, and with it the bytes the socket still held: messages whose
// writes had succeeded are lost with them. So a connection made anew to a host first carries again the kept
// messages that went to that host, and the host drops what it already had by sequence number (in order: a
// copy it holds is older than the first one it lacks). The window spans as many bytes as a TCP socket here
// may hold unacknowledged (the kernel's largest send buffer, 4 MiB by default), and always the latest
// message. Owned by the sender thread.
class Mtree_resend {
public:
    static constexpr size_t kWindowBytes = 4u << 20;
    ~Mtree_resend() { clear(); }
    // Keeps d (taken over) after a send that reached every destination.
    void keep(MTREE_MCAST_DESCR* d) {
        if (!q_.empty() && q_.back()->id != d->id)
            clear(); // a new membership: its successors and root start from what they are sent now
        q_.push_back(d);
        bytes_ += d->hdr.len + sizeof(MTREE_MSGHDR);
        while (q_.size() > 1 && bytes_ > kWindowBytes) {
            bytes_ -= q_.front()->hdr.len + sizeof(MTREE_MSGHDR);
            Sys_free(q_.front());
            q_.pop_front();
        }
    }
    // Writes the kept messages of membership id to host on *phdl (a new connection when 0): those that
    // originated here when host is the root, else all. 1, or -1 with *phdl 0.
    int replay(MTREE_STATE* ptree, COMM_HDL* phdl, ULONG host, bool to_root, ULONGLONG id) {
        for (MTREE_MCAST_DESCR* k : q_) {
            if (k->id != id || (to_root && k->from_tree))
                continue;
            if (Mtree_send_request(ptree, &k->hdr, Mtree_mcast_body(k), phdl, host) != 1)
                return -1;
        }
        return 1;
    }

private:
    void clear() {
        for (MTREE_MCAST_DESCR* k : q_)
            Sys_free(k);
        q_.clear();
        bytes_ = 0;
    }
    std::deque<MTREE_MCAST_DESCR*> q_;
    size_t bytes_ = 0;
};

namespace {

bool valid_mcast_hdr(const MTREE_MSGHDR* phdr, const void* body) {
    return phdr->msg_type == MGTMSG_MTREE_MSG && phdr->msg_subtype >= 1 &&
           phdr->msg_subtype <= MTREE_MSG_MCAST_MAX && phdr->len <= MTREE_MAX_MSGLEN &&
           (phdr->len == 0 || body != nullptr);
}

// Where send_twice writes: a host, whether it is the root of this host's sends, and the user messages to
// write again on a new connection (none for agreements).
struct Dest {
    ULONG host;
    bool to_root;
    Mtree_resend* resend;
};

// Writes d on *phdl; a new connection (made here when *phdl is 0) first carries the kept messages again.
int send_once(MTREE_STATE* ptree, MTREE_MCAST_DESCR* d, COMM_HDL* phdl, const Dest& to) {
    if (*phdl == 0 && to.resend != nullptr && to.resend->replay(ptree, phdl, to.host, to.to_root, d->id) != 1)
        return -1;
    return Mtree_send_request(ptree, &d->hdr, Mtree_mcast_body(d), phdl, to.host);
}

// Sends d on the connection in *phdl (a new one to the host when 0), once again over a new connection when
// that fails; the traces name the step. Returns 1 or -1; *phdl holds the connection that worked, else 0.
int send_twice(MTREE_STATE* ptree, MTREE_MCAST_DESCR* d, COMM_HDL* phdl, const Dest& to, const char* t1,
               const char* t2, int tag) {
    if (send_once(ptree, d, phdl, to) == 1)
        return 1;
    MTREE_TRACE(0, t1, Sys_ipstr(to.host), tag);
    *phdl = 0;
    if (send_once(ptree, d, phdl, to) == 1)
        return 1;
    MTREE_TRACE(0, t2, Sys_ipstr(to.host), tag);
    return -1;
}

struct Taken {
    ULONG slot, host;
    COMM_HDL hdl;
};

// Puts a successor's multicast connection back (state_lock held): into its slot while the membership or
// the slot's host is unchanged (a slot refilled meanwhile keeps its own), else into another slot of that
// host that has none, else it is closed.
void put_back_succ(MTREE_STATE* ptree, const Taken& t, ULONGLONG id) {
    if (!t.hdl)
        return;
    auto slot_host = [&](ULONG i) {
        const ULONG hi = ptree->succ[i].succ_hindex;
        return hi < ptree->nhosts ? ptree->mast_hlist[hi].host_id : 0u;
    };
    if (t.slot < ptree->nsucc && (ptree->id == id || slot_host(t.slot) == t.host)) {
        if (ptree->succ[t.slot].succ_mhdl == 0) {
            ptree->succ[t.slot].succ_mhdl = t.hdl;
        } else {
            MTREE_TRACE(5, "Mtree_mcast_send_all: close EXTRA succ handle %d (%d)\n", static_cast<int>(t.hdl),
                        static_cast<int>(t.slot));
            Comm_close(ptree->pcomm, t.hdl);
        }
        return;
    }
    for (ULONG i = 0; i < ptree->nsucc; ++i) {
        if (slot_host(i) == t.host && ptree->succ[i].succ_mhdl == 0) {
            MTREE_TRACE(5, "Mtree_mcast_send_all: save succ handle %d at new slot (%d)\n",
                        static_cast<int>(t.hdl), static_cast<int>(i));
            ptree->succ[i].succ_mhdl = t.hdl;
            return;
        }
    }
    MTREE_TRACE(5, "Mtree_mcast_send_all: close STALE succ handle %d (%d)\n", static_cast<int>(t.hdl),
                static_cast<int>(t.slot));
    Comm_close(ptree->pcomm, t.hdl);
}

// Step 2 for a user message that originates at a member: to the root first. Returns 1 or -1.
int send_to_root(MTREE_STATE* ptree, MTREE_MCAST_DESCR* d, ULONG root, ULONGLONG id, Mtree_resend* resend) {
    COMM_HDL h;
    {
        Sys_spin_guard g(&ptree->state_lock);
        h = ptree->root_hdl;
        ptree->root_hdl = 0;
    }
    int r = send_twice(ptree, d, &h, {root, true, resend}, "Tr [mtr-mcs 0] %s %d\n",
                       "Tr [mtr-mcs 0a] %s %d\n", 0);
    Sys_spin_guard g(&ptree->state_lock);
    if (h) {
        if (ptree->id == id || (ptree->nhosts && ptree->mast_hlist[0].host_id == root)) {
            if (ptree->root_hdl == 0) {
                ptree->root_hdl = h;
            } else {
                MTREE_TRACE(4, "Mtree_mcast_send_all: close EXTRA root handle %d\n", static_cast<int>(h));
                Comm_close(ptree->pcomm, h);
            }
        } else {
            MTREE_TRACE(5, "Mtree_mcast_send_all: close STALE root handle %d\n", static_cast<int>(h));
            Comm_close(ptree->pcomm, h);
        }
    }
    if (r != 1 || (d->hdr.msg_subtype == MTREE_MSG_USER && ptree->id != d->id)) {
        MTREE_TRACE(0, "Tr [mtr-mcs 1] %d %s %d\n", r, Sys_ipstr(d->hdr.src_host),
                    static_cast<int>(d->hdr.word16));
        return -1;
    }
    return 1;
}

} // namespace

int Mtree_queue_mcast(MTREE_STATE* ptree, ULONGLONG id, const MTREE_MSGHDR* phdr, const void* body,
                      UCHAR from_tree, int* perr) {
    MTREE_CHECK(ptree);
    SYS_ASSERT(phdr != NULL && perr != NULL);
    SYS_ASSERT(valid_mcast_hdr(phdr, body));
    auto* d = static_cast<MTREE_MCAST_DESCR*>(
        Sys_malloc(sizeof(MTREE_MCAST_DESCR) + phdr->len, MTREE_ORIGIN_MCAST));
    if (d == nullptr) {
        MTREE_TRACE(0, "Tr [mtr-mmi 0]\n");
        *perr = MTREE_ERR_NOMEM;
        return -1;
    }
    Link_init(&d->link);
    d->from_tree = from_tree;
    d->id = id;
    d->hdr = *phdr;
    if (phdr->len)
        memcpy(Mtree_mcast_body(d), body, phdr->len);
    Blockq_enq(phdr->msg_subtype == MTREE_MSG_USER ? &ptree->userq : &ptree->treeq, &d->link);
    return 1;
}

int Mtree_mcast_message(MTREE_STATE* ptree, const void* msg, ULONG len, int* perr) {
    MTREE_CHECK(ptree);
    SYS_ASSERT(msg != NULL && perr != NULL);
    SYS_ASSERT(len >= 1 && len <= MTREE_MAX_MSGLEN);
    if (!ptree->enabled) {
        *perr = MTREE_ERR_DISABLED;
        return -1;
    }
    MTREE_MSGHDR h;
    {
        Sys_spin_guard g(&ptree->state_lock);
        Mtree_init_hdr(ptree, &h, MTREE_MSG_USER, len);
    }
    // Counted before it is queued, so that a host leaving the group right after this call waits for it.
    Sys_atomic_increment_ulong(&ptree->umcast_own_pending);
    int r = Mtree_queue_mcast(ptree, 0, &h, msg, 0, perr);
    if (r != 1)
        Sys_atomic_decrement_ulong(&ptree->umcast_own_pending);
    ptree->user_cb_funcp(ptree->user_data, MTREE_CB_USER_MSG, const_cast<void*>(msg), len, nullptr, nullptr);
    return r;
}

namespace {

int send_all(MTREE_STATE* ptree, MTREE_MCAST_DESCR* d, Mtree_resend* resend) {
    bool is_root;
    ULONG root;
    ULONGLONG id;
    Taken taken[MTREE_MAX_SUCC];
    ULONG n = 0;
    {
        Sys_spin_guard g(&ptree->state_lock);
        is_root = ptree->is_root != 0;
        root = ptree->nhosts ? ptree->mast_hlist[0].host_id : 0;
        id = ptree->id;
        SYS_ASSERT(ptree->nsucc <= MTREE_MAX_SUCC);
        for (ULONG i = 0; i < ptree->nsucc; ++i) {
            MTREE_SUCC& s = ptree->succ[i];
            const ULONG hi = s.succ_hindex;
            taken[n++] = {i, hi < ptree->nhosts ? ptree->mast_hlist[hi].host_id : 0u, s.succ_mhdl};
            s.succ_mhdl = 0;
        }
    }
    int r = 1;
    if (root == 0)
        r = -1;
    else if (!d->from_tree && !is_root)
        r = send_to_root(ptree, d, root, id, resend);
    ULONG i = 0;
    for (; r == 1 && i < n; ++i) {
        Taken& t = taken[i];
        if (t.host == 0)
            continue;
        int s = send_twice(ptree, d, &t.hdl, {t.host, false, resend}, "Tr [mtr-mcs 2] %s %d\n",
                           "Tr [mtr-mcs 2a] %s %d\n", static_cast<int>(t.slot));
        Sys_spin_guard g(&ptree->state_lock);
        if (s != 1 || (d->hdr.msg_subtype == MTREE_MSG_USER && ptree->id != d->id)) {
            MTREE_TRACE(0, "Tr [mtr-mcs 3] %d %s %d\n", static_cast<int>(t.slot), Sys_ipstr(t.host),
                        static_cast<int>(t.hdl));
            r = -1;
        }
    }
    // Every connection taken out goes back, those of successors not sent to included.
    Sys_spin_guard g(&ptree->state_lock);
    for (ULONG k = 0; k < n; ++k)
        put_back_succ(ptree, taken[k], id);
    return r;
}

} // namespace

int Mtree_mcast_send_all(MTREE_STATE* ptree, MTREE_MCAST_DESCR* d) {
    return send_all(ptree, d, nullptr);
}

// ---- the two senders --------------------------------------------------------------------------------------

void* Mtree_mcast_sndr(void* arg) {
    auto* ptree = static_cast<MTREE_STATE*>(arg);
    for (;;) {
        LINK* l = Blockq_deq(&ptree->treeq, SYS_WAIT_FOREVER);
        SYS_ASSERT(l != NULL);
        auto* d = reinterpret_cast<MTREE_MCAST_DESCR*>(l);
        SYS_ASSERT(d->hdr.msg_subtype != MTREE_MSG_USER);
        bool send;
        {
            Sys_spin_guard g(&ptree->state_lock);
            send = ptree->state == MTREE_CONNECTED && d->id != 0 && d->id == ptree->id;
        }
        if (send) {
            Lock_enter(&ptree->mcast_lock, -1);
            int r = Mtree_mcast_send_all(ptree, d);
            Lock_exit(&ptree->mcast_lock);
            if (r != 1)
                MTREE_TRACE(0, "Tr [mtr-mc] %d\n", r);
            Sys_spin_guard g(&ptree->state_lock);
            if (d->hdr.msg_subtype == MTREE_MSG_AGMT && d->id > ptree->last_agmt_id)
                ptree->last_agmt_id = d->id;
        }
        Sys_free(d);
    }
    return nullptr;
}

namespace {

// At the root, a user message waits (a little) until the current agreement has gone down the tree, so that
// no member gets a message stamped with a membership it does not know yet.
void wait_for_agreement(MTREE_STATE* ptree) {
    for (ULONG k = 0;; ++k) {
        {
            Sys_spin_guard g(&ptree->state_lock);
            if (!ptree->is_root || ptree->last_agmt_id >= ptree->id)
                return;
        }
        if (k == MTREE_AGMT_LAG_TRIES) {
            MTREE_TRACE(0, "Tr [mtr-umc 0]\n");
            return;
        }
        Thread_sleep(MTREE_AGMT_LAG_MS);
    }
}

// Stamps d for sending (state_lock held): the current membership, and, for a message that originates here,
// its sequence number and that membership in the header. False when this host is not a member any more.
bool stamp(MTREE_STATE* ptree, MTREE_MCAST_DESCR* d, bool first) {
    if (ptree->state != MTREE_CONNECTED)
        return false;
    d->id = ptree->id;
    if (first && !d->from_tree && d->hdr.src_host == ptree->host_id) {
        d->hdr.word16 = ptree->next_seqno;
        ptree->next_seqno = Mtree_next_seqno(ptree->next_seqno);
        d->hdr.param = static_cast<LONG>(ptree->id >> 32);
        d->hdr.param2 = static_cast<ULONG>(ptree->id);
        d->hdr.reserved0 = ptree->local_hindex;
    }
    return true;
}

} // namespace

void* Mtree_umcast_sndr(void* arg) {
    auto* ptree = static_cast<MTREE_STATE*>(arg);
    Mtree_resend resend;
    for (;;) {
        LINK* l = Blockq_deq(&ptree->userq, SYS_WAIT_FOREVER);
        SYS_ASSERT(l != NULL);
        auto* d = reinterpret_cast<MTREE_MCAST_DESCR*>(l);
        SYS_ASSERT(d->hdr.msg_subtype == MTREE_MSG_USER && d->id == 0);
        wait_for_agreement(ptree);
        bool member;
        {
            Sys_spin_guard g(&ptree->state_lock);
            member = stamp(ptree, d, true);
        }
        // Sent until one pass reaches every destination; a resend may deliver it twice to some hosts, which
        // drop the copy by its sequence number. A host that is no member any more gives the message up.
        while (member) {
            Lock_enter(&ptree->mcast_lock, -1);
            int r = send_all(ptree, d, &resend);
            Lock_exit(&ptree->mcast_lock);
            if (r == 1)
                break;
            MTREE_TRACE(0, "Tr [mtr-umc 1] %d\n", r);
            Thread_sleep(MTREE_UMCAST_RETRY_MS);
            Sys_spin_guard g(&ptree->state_lock);
            member = stamp(ptree, d, false);
        }
        const bool own = d->from_tree == 0;
        if (!member) {
            MTREE_TRACE(0, "Tr [mtr-umc 2] %s %u\n", Sys_ipstr(d->hdr.src_host), d->hdr.word16);
            Sys_atomic_increment_ulong(&ptree->umcast_given_up);
            Sys_free(d);
        } else {
            resend.keep(d);
        }
        if (own)
            Sys_atomic_decrement_ulong(&ptree->umcast_own_pending);
    }
    return nullptr;
}

// ---- a user message received ------------------------------------------------------------------------------

namespace {

// Whether s from src_host is a duplicate; records it as the sender's last otherwise (state_lock held).
bool filter_duplicate(MTREE_STATE* ptree, const MTREE_MSGHDR* phdr) {
    const ULONGLONG msg_id = (static_cast<ULONGLONG>(static_cast<ULONG>(phdr->param)) << 32) | phdr->param2;
    MTREE_HOST_ENTRY* e = nullptr;
    if (msg_id == ptree->id && phdr->reserved0 < ptree->nhosts &&
        ptree->mast_hlist[phdr->reserved0].host_id == phdr->src_host) {
        e = &ptree->mast_hlist[phdr->reserved0];
    } else {
        for (ULONG i = 0; i < ptree->nhosts; ++i)
            if (ptree->mast_hlist[i].host_id == phdr->src_host)
                e = &ptree->mast_hlist[i];
    }
    if (e == nullptr)
        return false; // a sender not in the list is not filtered
    const ULONG s = phdr->word16;
    if (Mtree_umsg_is_dup(e->last_seqno, s, e->epoch16 != 0 ? TRUE : FALSE)) {
        MTREE_TRACE(6, "id %d FIRST %d last %d lt %d\n", static_cast<int>(s), s == 0xFFFFFFF1u,
                    static_cast<int>(e->last_seqno), static_cast<LONG>(e->last_seqno - s) > 0);
        MTREE_TRACE(0, "Tr [mtr-rcv 14a] %d\n", static_cast<int>(s));
        return true;
    }
    e->last_seqno = s;
    return false;
}

bool is_member(MTREE_STATE* ptree, ULONG host) {
    for (ULONG i = 0; i < ptree->nhosts; ++i)
        if (ptree->mast_hlist[i].host_id == host)
            return true;
    return false;
}

} // namespace

void (*mtree_rcv_user_hook)(MTREE_STATE* ptree, ULONG peer, const MTREE_MSGHDR* phdr) = nullptr;

int Mtree_rcv_user(MTREE_STATE* ptree, COMM_HDL hdl, const MTREE_MSGHDR* phdr) {
    const ULONG peer = Mtree_hdl_peer(ptree, hdl);
    if (mtree_rcv_user_hook)
        mtree_rcv_user_hook(ptree, peer, phdr);
    bool connected, member;
    {
        Sys_spin_guard g(&ptree->state_lock);
        connected = ptree->state == MTREE_CONNECTED;
        // A host that has just left may still be heard with its own messages: it wrote them before it
        // left (a stop notification, say), but its leave can be taken here before they are read, as the
        // two travel on different connections.
        member = is_member(ptree, peer) || (phdr->src_host == peer && Mtree_departed_lately(ptree, peer));
    }
    if (!connected) {
        MTREE_TRACE(5, "Mtree_receive: not connected; ignore user status from host %s\n",
                    Sys_ipstr(phdr->src_host));
        Mtree_close(ptree, hdl);
        return -1;
    }
    if (phdr->len < 1 || phdr->len > MTREE_MAX_MSGLEN) {
        MTREE_TRACE(5, "Mtree_receive: invalid user msg from host %s\n", Sys_ipstr(phdr->src_host));
        MTREE_TRACE(0, "Tr [mtr-rcv 11]\n");
        Mtree_close(ptree, hdl);
        return -1;
    }
    // User messages are forwarded by members only.
    if (!member) {
        MTREE_TRACE(0, "Tr [mtr-rcv 11a] %s %s\n", Mtree_ip(peer).s, Mtree_ip(phdr->src_host).s);
        Mtree_close(ptree, hdl);
        return -1;
    }
    void* block = Sys_malloc(phdr->len, MTREE_ORIGIN_USERMSG);
    if (block == nullptr) {
        MTREE_TRACE(5, "Mtree_receive: cannot allocate user msg from host %s\n", Sys_ipstr(phdr->src_host));
        MTREE_TRACE(0, "Tr [mtr-rcv 12]\n");
        Mtree_close(ptree, hdl);
        return -1;
    }
    if (Mtree_read_body(ptree, hdl, block, phdr->len) != 1) {
        MTREE_TRACE(5, "Mtree_receive: error reading user msg from host %s\n", Sys_ipstr(phdr->src_host));
        MTREE_TRACE(0, "Tr [mtr-rcv 14]\n");
        Sys_free(block);
        return -1;
    }
    if (phdr->src_host == ptree->host_id) {
        Sys_free(block); // its own message back from the root: its subtree has it already
        return 1;
    }
    bool dup;
    {
        Sys_spin_guard g(&ptree->state_lock);
        dup = filter_duplicate(ptree, phdr);
    }
    if (dup) {
        Sys_free(block);
        return 1;
    }
    int err = 0;
    if (Mtree_queue_mcast(ptree, 0, phdr, block, 1, &err) != 1)
        MTREE_TRACE(5, "Mtree_receive: error forwarding user msg from host %s (%d)\n",
                    Sys_ipstr(phdr->src_host), err);
    Lock_enter(&ptree->cb_lock, -1);
    ptree->user_cb_funcp(ptree->user_data, MTREE_CB_USER_MSG, block, phdr->len, nullptr, nullptr);
    Lock_exit(&ptree->cb_lock);
    return 1;
}

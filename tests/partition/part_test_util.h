// Shared by the partition and replication suites: a free port, a membership tree that knows this host and
// two peers, a replication layer on a scripted transport (every message it sends is recorded and completed
// when the test says so; messages from peers are handed to its receive callback as if they came over a
// connection), and a partition layer of one host with the recording stand-in of the request service.
#pragma once

#include "../harness/local_tree.h"
#include "part_standin.h"
#include "partition/repl_int.h"
#include "peer/mtree.h"
#include "peer/prot_int.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace part_test {

constexpr ULONG kSelf = 0x7F000001;
constexpr ULONG kPeerA = 0x7F000002;
constexpr ULONG kPeerB = 0x7F000003;
constexpr USHORT kPeerPort = 7722;

using vesk_test::free_port;

// Traces stay off unless PART_TEST_TRACE names a level (for looking into a failing script).
inline void quiet_traces() {
    const char* t = getenv("PART_TEST_TRACE");
    sys_trace_level = t ? atoi(t) : -1;
}

// The tree of this host and the two peers (list order: self, A, B), every one on its own interconnect port.
inline void make_tree(MTREE_STATE* tree, COMM_STATE* comm, ULONG port) {
    vesk_test::start_local_tree(
        tree, comm, port, {{kSelf, static_cast<USHORT>(port)}, {kPeerA, kPeerPort}, {kPeerB, kPeerPort}});
}

inline bool eventually(const std::function<bool()>& cond, int ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// ---- replication layer on a scripted transport --------------------------------------------------------

struct Sent {
    PROT_SNDMSG* m;
    ULONG dest;
    ULONG type;
    ULONG len;
    UCHAR modno;
    UCHAR req_ack;
    REPL_OBJ_HDR hdr; // a copy of what was sent (up to 216 bytes)
};

struct Cb {
    int kind;
    ULONG qid0;
    REPL_UID value;
    ULONG len;
};

class ReplRig {
public:
    ReplRig(ULONG max_replicas = 2) {
        Sys_util_init();
        quiet_traces();
        Comm_init(&comm, kSelf);
        port = free_port();
        make_tree(&tree, &comm, port);
        self() = this;
        {
            std::lock_guard<std::mutex> g(live_mu());
            live().push_back(this);
        }
        r = new REPL_STATE();
        r->send_fn = &ReplRig::send;
        r->cancel_fn = &ReplRig::cancel;
        EXPECT_EQ(Repl_init(r, &comm, kSelf, static_cast<USHORT>(port), &ReplRig::evt, &ReplRig::upd, this),
                  1);
        Prot_set_mtree(r->pprot, &tree);
        EXPECT_EQ(Repl_set_max_replicas(r, max_replicas), 1);
        Repl_join_local(r);
        conn_a = Prot_setup_conn(r->pprot, kPeerA, kPeerPort, nullptr);
        conn_b = Prot_setup_conn(r->pprot, kPeerB, kPeerPort, nullptr);
    }

    // ---- the scripted transport ----
    static ReplRig*& self() {
        static ReplRig* s = nullptr;
        return s;
    }
    static int send(PROT_STATE* pprot, PROT_SNDMSG* m, int, UCHAR) {
        ReplRig* rig = self();
        if (!rig || rig->r->pprot != pprot) {
            // A message of a rig whose test has ended: dropped as the transport of a gone peer would.
            if (!m->req_ack)
                Prot_free_sndmsg(pprot, m);
            return 1;
        }
        Sent s{};
        s.m = m;
        s.dest = m->pconn ? m->pconn->rem_host : 0;
        s.len = m->buflen;
        s.modno = m->modno;
        s.req_ack = m->req_ack;
        memcpy(&s.hdr, m->bufp, std::min<size_t>(m->buflen, sizeof s.hdr));
        s.type = s.hdr.msg_type;
        std::lock_guard<std::mutex> g(rig->mu);
        rig->sent.push_back(s);
        if (m->req_ack)
            rig->outstanding.push_back(m);
        else
            Prot_free_sndmsg(rig->r->pprot, m);
        rig->cv.notify_all();
        return 1;
    }
    static int cancel(PROT_STATE*, PROT_SNDMSG* m) {
        ReplRig* rig = self();
        if (!rig)
            return 0;
        {
            std::lock_guard<std::mutex> g(rig->mu);
            auto it = std::find(rig->outstanding.begin(), rig->outstanding.end(), m);
            if (it == rig->outstanding.end())
                return 0;
            rig->outstanding.erase(it);
        }
        m->status = PROT_MSG_CANCELLED;
        Repl_hdl_snd_cb(rig->r, m);
        return 1;
    }
    // Completes every outstanding send (acknowledged unless told otherwise), as the transport's threads
    // would.
    void complete_all(ULONG status = PROT_MSG_ACKED) {
        std::deque<PROT_SNDMSG*> q;
        {
            std::lock_guard<std::mutex> g(mu);
            q.swap(outstanding);
        }
        for (PROT_SNDMSG* m : q) {
            m->status = status;
            Repl_hdl_snd_cb(r, m);
        }
    }
    // The sent messages of a type (to a host), waiting for n of them.
    std::vector<Sent> sent_of(ULONG type, ULONG dest = 0, size_t n = 0, int ms = 5000) {
        std::vector<Sent> out;
        std::unique_lock<std::mutex> lk(mu);
        cv.wait_for(lk, std::chrono::milliseconds(n ? ms : 0), [&] {
            out.clear();
            for (auto& s : sent)
                if (s.type == type && (dest == 0 || s.dest == dest))
                    out.push_back(s);
            return out.size() >= n;
        });
        return out;
    }
    void clear_sent() {
        std::lock_guard<std::mutex> g(mu);
        sent.clear();
    }

    // ---- the layer's callbacks ----
    // The rigs of tests still running: the layer's threads go on after a test ended and its rig is gone,
    // and their callbacks then find nothing to record.
    static std::mutex& live_mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<ReplRig*>& live() {
        static std::vector<ReplRig*> v;
        return v;
    }
    ~ReplRig() {
        std::lock_guard<std::mutex> g(live_mu());
        live().erase(std::remove(live().begin(), live().end(), this), live().end());
        if (self() == this)
            self() = nullptr;
    }
    static bool is_live(void* user) {
        std::lock_guard<std::mutex> g(live_mu());
        return std::find(live().begin(), live().end(), static_cast<ReplRig*>(user)) != live().end();
    }
    static void evt(void* user, void*, int kind) {
        if (is_live(user))
            static_cast<ReplRig*>(user)->leave_done++;
    }
    static int upd(void* user, REPL_QDESCR* pqd, int kind, REPL_UID value, void* phdr, ULONG len,
                   void* pout) {
        if (!is_live(user))
            return 1;
        auto* rig = static_cast<ReplRig*>(user);
        if (kind == REPL_CB_STATE_OBJ || kind == REPL_CB_APPLY_REPLICA) {
            auto* h = static_cast<REPL_OBJ_HDR*>(phdr);
            PROT_MSGHDR* ph = &h->prot_hdr;
            PROT_RCVMSG* m =
                (ph->flags & PROT_MSG_IS_CONTIG) ? PROT_CONTIG_HDR_TO_RCVMSG(ph) : PROT_HDR_TO_RCVMSG(ph);
            Prot_free_rcvmsg(rig->r->pprot, m, 1);
        }
        if (kind == REPL_CB_APPLY_MASTER && pout)
            *static_cast<void**>(pout) = reinterpret_cast<void*>(0x77);
        std::lock_guard<std::mutex> g(rig->mu);
        rig->cbs.push_back({kind, pqd ? pqd->qid0 : REPL_NQSLOTS, value, len});
        rig->cv.notify_all();
        if (kind == REPL_CB_APPLY_REPLICA && rig->not_held > 0) {
            rig->not_held--;
            return REPL_APPLY_NOT_HELD;
        }
        return 1;
    }
    // The next this many replicated updates find this host's store without room (kind 10 answers so).
    int not_held = 0;
    std::vector<int> kinds(ULONG qid0) {
        std::lock_guard<std::mutex> g(mu);
        std::vector<int> k;
        for (auto& c : cbs)
            if (c.qid0 == qid0)
                k.push_back(c.kind);
        return k;
    }
    bool wait_kind(ULONG qid0, int kind, size_t n = 1, int ms = 5000) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
            return static_cast<size_t>(std::count_if(cbs.begin(), cbs.end(), [&](const Cb& c) {
                       return c.qid0 == qid0 && c.kind == kind;
                   })) >= n;
        });
    }
    Cb last_of(ULONG qid0, int kind) {
        std::lock_guard<std::mutex> g(mu);
        for (auto it = cbs.rbegin(); it != cbs.rend(); ++it)
            if (it->qid0 == qid0 && it->kind == kind)
                return *it;
        return Cb{0, 0, 0, 0};
    }

    // ---- messages from peers ----
    // Hands a message (header first, len bytes) to the receive callback as if it came from host over conn.
    void inject(const void* buf, ULONG len, ULONG src, PROT_CONN* conn) {
        PROT_RCVMSG* m = Prot_copy_in_msg(r->pprot, static_cast<const UCHAR*>(buf) + sizeof(PROT_MSGHDR),
                                          len - static_cast<ULONG>(sizeof(PROT_MSGHDR)));
        ASSERT_NE(m, nullptr);
        const auto* h = static_cast<const PROT_MSGHDR*>(buf);
        m->prot_hdr.comm_hdr.src_host = src;
        m->prot_hdr.flags |= h->flags & (REPL_NO_REPLY | REPL_HDR_ONLY | PROT_MSG_TPOOL_FLAG);
        m->pconn = conn;
        m->modno = static_cast<UCHAR>(Repl_msg_modno(static_cast<const REPL_OBJ_HDR*>(buf)->msg_type));
        Repl_hdl_rcv_cb(r, m);
    }
    void inject(const REPL_OBJ_HDR& h, ULONG len, ULONG src) {
        inject(&h, len, src, src == kPeerA ? conn_a : (src == kPeerB ? conn_b : nullptr));
    }

    // A create request from a peer master for partition q: this host in slot `slot`, update id u, epoch e.
    REPL_OBJ_HDR create_req(ULONG q, ULONG slot, REPL_UID u, REPL_UID e,
                            ULONGLONG mst_ref = 0x0000000900000001ull) {
        REPL_OBJ_HDR h{};
        Prot_msghdr_init(&h.prot_hdr);
        h.msg_type = REPL_QCREATE_REQ;
        h.qid0 = q;
        h.data.update_id = u;
        h.data.epoch = e;
        h.data.master_req = 1;
        h.data.has_data = 1;
        h.data.mst_rpepoch = kPeerEpoch;
        h.data.mst_qepoch = 41;
        h.data.mst_pqdescr = mst_ref;
        h.data.data_len = REPL_DATA_LEN;
        h.data.slv_host[slot] = kSelf;
        h.data.slv_port[slot] = static_cast<USHORT>(port);
        return h;
    }
    // A state object of partition q for this host's quorum, update id u (last when !more).
    void state_obj(ULONG q, REPL_UID u, bool more, ULONG src = kPeerA) {
        std::vector<UCHAR> b(REPL_DATA_LEN + 16, 0);
        auto* h = reinterpret_cast<REPL_OBJ_HDR*>(b.data());
        Prot_msghdr_init(&h->prot_hdr);
        h->msg_type = REPL_QSTATE_OBJ;
        h->qid0 = q;
        h->data.update_id = u;
        h->data.master_req = 1;
        h->data.more = more ? 1 : 0;
        h->data.has_data = 1;
        h->data.data_len = static_cast<ULONG>(b.size());
        h->data.slv_index = 0;
        inject(b.data(), static_cast<ULONG>(b.size()), src, src == kPeerA ? conn_a : conn_b);
    }
    // A replica quorum of partition q whose first transfer ended at update id u, epoch e: its master is A.
    REPL_QDESCR* replica(ULONG q, REPL_UID u, REPL_UID e) {
        inject(create_req(q, 0, REPL_NULL_UID, e), REPL_DATA_LEN, kPeerA);
        REPL_QDESCR* pqd = Repl_qdescr_lookup(r, q);
        if (!pqd)
            return nullptr;
        state_obj(q, u, false);
        Repl_quorum_notify_obj_received(r, pqd, u);
        return pqd;
    }

    // B's peer epoch and quorum descriptor reference as its probes name them.
    static constexpr ULONG kProbeEpochB = 1610000000;
    static constexpr ULONGLONG kProbeRefB = 0x0000000500000007ull;
    // A probe from B (a new master that knows nothing of this host yet: zero echoes).
    static REPL_OBJ_HDR probe_b(ULONG q, REPL_UID u, REPL_UID e) {
        REPL_OBJ_HDR h{};
        Prot_msghdr_init(&h.prot_hdr);
        h.msg_type = REPL_QPROBE;
        h.qid0 = q;
        h.rpy.master_req = 1;
        h.rpy.accepted = 5;
        h.rpy.update_id = u;
        h.rpy.epoch = e;
        h.rpy.src_rpepoch = kProbeEpochB;
        h.rpy.src_qepoch = 55;
        h.rpy.src_pqdescr = kProbeRefB;
        return h;
    }
    size_t count_sent(ULONG type, ULONG qid0) {
        std::lock_guard<std::mutex> g(mu);
        return static_cast<size_t>(std::count_if(
            sent.begin(), sent.end(), [&](const Sent& s) { return s.type == type && s.hdr.qid0 == qid0; }));
    }
    // Waits until the receiver thread has handled everything queued so far: a probe of a marker replica goes
    // through the same queue, and its answer comes after all that was queued before it.
    void drain() {
        const ULONG q = 1000;
        if (!Repl_qdescr_lookup(r, q))
            replica(q, 10, 3);
        const size_t n = count_sent(REPL_QPROBE_RPY, q);
        inject(probe_b(q, 10, 3), REPL_RPY_LEN, kPeerB);
        std::unique_lock<std::mutex> lk(mu);
        cv.wait_for(lk, std::chrono::seconds(10), [&] {
            return static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [&](const Sent& s) {
                       return s.type == REPL_QPROBE_RPY && s.hdr.qid0 == q;
                   })) > n;
        });
    }

    static constexpr ULONG kPeerEpoch = 1600000000;
    // The layer's threads (and the tree's heartbeat) outlive a test: what they use lives on the heap and is
    // never freed, as the layer's own state is.
    COMM_STATE& comm = *new COMM_STATE();
    MTREE_STATE& tree = *new MTREE_STATE();
    ULONG port = 0;
    REPL_STATE* r = nullptr;
    PROT_CONN* conn_a = nullptr;
    PROT_CONN* conn_b = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Sent> sent;
    std::deque<PROT_SNDMSG*> outstanding;
    std::vector<Cb> cbs;
    int leave_done = 0;
};

// ---- a partition layer of one host --------------------------------------------------------------------

// The layer has no way to stop its threads (worker, timer, transport), and they go on calling the stand-in
// and using the communication state and the tree after a test has ended: all of it lives on the heap and is
// never freed, as the layer's own state is, so that a late event finds it intact until the process ends.
struct PartHost {
    struct Parts {
        COMM_STATE comm{};
        MTREE_STATE tree{};
        Standin si;
    };
    Parts& parts = *new Parts();
    COMM_STATE& comm = parts.comm;
    MTREE_STATE& tree = parts.tree;
    ULONG port = 0;
    PART_STATE* ppart = nullptr;
    Standin& si = parts.si;
    PartHost() {
        Sys_util_init();
        quiet_traces();
        Comm_init(&comm, kSelf);
        port = free_port();
        make_tree(&tree, &comm, port);
        ppart = new PART_STATE();
        EXPECT_EQ(Part_init(ppart, &comm, kSelf, port, &Standin::evt_cb, &si, 10), 1);
        si.attach(ppart);
        Prot_set_mtree(ppart->pprot, &tree);
        ppart->tick_ms = 50;
        Part_join_local(ppart);
    }
};

} // namespace part_test

// The replication receiver: the boundary check of received messages, the probe and probe-reply decision
// tables (as tables, and replayed as message scripts on a scripted transport, one script per row), the sync
// exchange in both directions, and the messages of peers that no exchange of ours produces.
#include "part_test_util.h"
#include "partition/repl_rcv.h"
#include "../harness/thread_state.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace part_test;

namespace {

constexpr REPL_UID U = 10;                       // the replica's update id in the scripts
constexpr REPL_UID E = 3;                        // its epoch
constexpr ULONG kEpochB = ReplRig::kProbeEpochB; // B as its probes name it
constexpr ULONGLONG kRefB = ReplRig::kProbeRefB;

// A probe reply from B to this (promoted) master's probe.
REPL_OBJ_HDR probe_reply_from_b(ReplRig& rig, REPL_QDESCR* pqd, REPL_UID r, REPL_UID e, UCHAR has_data,
                                UCHAR master = 0) {
    REPL_OBJ_HDR h{};
    Prot_msghdr_init(&h.prot_hdr);
    h.msg_type = REPL_QPROBE_RPY;
    h.qid0 = pqd->qid0;
    h.qid1 = pqd->qid1;
    h.data.update_id = r;
    h.data.epoch = e;
    h.data.master_req = master;
    h.data.has_data = has_data;
    h.data.mst_rpepoch = kEpochB;
    h.data.mst_qepoch = 66;
    h.data.mst_pqdescr = kRefB;
    h.data.data_len = REPL_DATA_LEN;
    h.data.slv_index = 0;
    h.data.slv_host[0] = kSelf;
    h.data.slv_rpepoch[0] = rig.r->epoch;
    h.data.slv_qepoch[0] = pqd->qepoch;
    h.data.slv_pqdescr[0] = Repl_qdescr_ref(pqd);
    return h;
}

// Reply layout from B echoing this host's quorum (sync ready, sync reply).
REPL_OBJ_HDR rpy_from_b(ReplRig& rig, REPL_QDESCR* pqd, ULONG type, REPL_UID u) {
    REPL_OBJ_HDR h{};
    Prot_msghdr_init(&h.prot_hdr);
    h.msg_type = type;
    h.qid0 = pqd->qid0;
    h.qid1 = pqd->qid1;
    h.rpy.update_id = u;
    h.rpy.epoch = pqd->epoch;
    h.rpy.slv_index = 0;
    h.rpy.rem_rpepoch = rig.r->epoch;
    h.rpy.rem_qepoch = pqd->qepoch;
    h.rpy.rem_pqdescr = Repl_qdescr_ref(pqd);
    h.rpy.src_rpepoch = kEpochB;
    h.rpy.src_qepoch = 66;
    h.rpy.src_pqdescr = kRefB;
    return h;
}

// A state object from B naming this host's descriptor (a resynchronisation's objects do).
void named_state_obj(ReplRig& rig, REPL_QDESCR* pqd, REPL_UID u, bool more, ULONG src) {
    std::vector<UCHAR> b(REPL_DATA_LEN + 8, 0);
    auto* h = reinterpret_cast<REPL_OBJ_HDR*>(b.data());
    Prot_msghdr_init(&h->prot_hdr);
    h->msg_type = REPL_QSTATE_OBJ;
    h->qid0 = pqd->qid0;
    h->data.update_id = u;
    h->data.master_req = 1;
    h->data.more = more ? 1 : 0;
    h->data.has_data = 1;
    h->data.data_len = static_cast<ULONG>(b.size());
    h->data.slv_index = 0;
    h->data.slv_host[0] = kSelf;
    h->data.slv_rpepoch[0] = rig.r->epoch;
    h->data.slv_qepoch[0] = pqd->qepoch;
    h->data.slv_pqdescr[0] = Repl_qdescr_ref(pqd);
    rig.inject(b.data(), static_cast<ULONG>(b.size()), src, src == kPeerA ? rig.conn_a : rig.conn_b);
}

} // namespace

TEST(ReplRcv, BoundaryCheckOfReceivedMessages) {
    struct Case {
        ULONG type, len, qid0;
        bool conn;
        REPL_RCV_ACTION want;
    };
    const Case cases[] = {
        {REPL_QUPDATE_REQ, 216, 5, true, REPL_RCV_HERE},
        {REPL_QUPDATE_REQ, 215, 5, true, REPL_RCV_DROP},
        {REPL_QUPDATE_REQ, 216, 1024, true, REPL_RCV_DROP},
        {REPL_QUPDATE_RPY, 176, 5, true, REPL_RCV_HERE},
        {REPL_QUPDATE_RPY, 175, 5, true, REPL_RCV_DROP},
        {REPL_QREMOVE_REQ, 144, 5, true, REPL_RCV_HERE},
        {REPL_QCREATE_RPY, 176, 5, true, REPL_RCV_RCVR},
        {REPL_QPROBE, 176, 1023, true, REPL_RCV_RCVR},
        {REPL_QPROBE_RPY, 216, 5, true, REPL_RCV_RCVR},
        {REPL_QSYNC_REQ, 200, 5, true, REPL_RCV_DROP},
        {REPL_QMOVE_REQ, 216, 5, true, REPL_RCV_RCVR},
        {REPL_QSTATE_OBJ, 300, 5, false, REPL_RCV_HERE},  // over a state-transfer channel
        {REPL_QUPDATE_REQ, 300, 5, false, REPL_RCV_DROP}, // anything else needs a connection
        {REPL_PROT_TEST, 128, 3, true, REPL_RCV_HERE},
        {REPL_PROT_TEST, 128, 4, true, REPL_RCV_DROP},
        {0, 216, 5, true, REPL_RCV_DROP},
        {8, 216, 5, true, REPL_RCV_DROP},
        {13, 216, 5, true, REPL_RCV_DROP},
        {21, 216, 5, true, REPL_RCV_DROP},
        {REPL_QPING, 127, 5, true, REPL_RCV_DROP},
    };
    for (const auto& c : cases) {
        REPL_OBJ_HDR h{};
        h.msg_type = c.type;
        h.qid0 = c.qid0;
        EXPECT_EQ(Repl_rcv_check(&h, c.len, c.conn), c.want) << "type " << c.type << " len " << c.len;
    }
    EXPECT_EQ(Repl_rcv_check(nullptr, 216, true), REPL_RCV_DROP);
}

TEST(ReplRcv, DecisionTablesAcrossTheWrap) {
    // The replica answering a probe: (E, U) its own, (e, u) the prober's.
    struct PCase {
        REPL_UID E, U, e, u;
        ULONG sync;
        UCHAR has_data, valid;
    };
    const REPL_UID W = 0xFFFFFFFE; // two before the wrap
    const PCase p[] = {
        {E, U, E + 1, U, REPL_SYNC_PENDING, 0, 1},     // the prober's epoch is newer
        {E, U, E + 1, U + 5, REPL_SYNC_PENDING, 0, 1}, //   whatever the ids
        {E, U, E, U, REPL_SYNC_NORMAL, 0, 1},
        {E, U, E, U - 1, REPL_SYNC_SYNC, 1, 1},    // this replica holds more
        {E, U, E, U + 1, REPL_SYNC_PENDING, 0, 1}, // the prober holds more
        {E + 1, U, E, U, REPL_SYNC_SYNC, 1, 1},    // this replica's epoch is newer
        {E + 1, U, E, U - 3, REPL_SYNC_SYNC, 1, 1},
        {E + 1, U, E, U + 1, REPL_SYNC_NULL, 0, 0}, // no exchange produces this: dropped
        {E, W + 3, E, W, REPL_SYNC_SYNC, 1, 1},     // ids across the wrap
        {E, W, E, W + 3, REPL_SYNC_PENDING, 0, 1},
    };
    for (const auto& c : p) {
        REPL_PROBE_ROW r = Repl_probe_answer(c.E, c.U, c.e, c.u);
        EXPECT_EQ(r.valid, c.valid) << c.E << " " << c.U << " " << c.e << " " << c.u;
        if (c.valid) {
            EXPECT_EQ(r.master_sync, c.sync) << c.E << " " << c.U << " " << c.e << " " << c.u;
            EXPECT_EQ(r.has_data, c.has_data);
        }
    }
    // The master reading the reply: (E, C) its own, (e, r) the reply's.
    struct RCase {
        REPL_UID E, C, e, r;
        REPL_PRBRPY_ACTION act;
    };
    const RCase q[] = {
        {E, U, E, U + 2, REPL_PRB_RECEIVE},     {E, U, E + 1, U, REPL_PRB_RECEIVE},
        {E, U, E + 1, U - 2, REPL_PRB_RECEIVE}, {E, U, E, U, REPL_PRB_IN_STEP},
        {E, U, E, U - 2, REPL_PRB_SEND},        {E, U, E - 1, U, REPL_PRB_SEND},
        {E, U, E - 1, U + 2, REPL_PRB_SEND}, // a replica of an older epoch waits for the master's state
        {E, W, E, W + 4, REPL_PRB_RECEIVE},     {E, W + 4, E, W, REPL_PRB_SEND},
    };
    for (const auto& c : q)
        EXPECT_EQ(Repl_probe_reply_action(c.E, c.C, c.e, c.r), c.act)
            << c.E << " " << c.C << " " << c.e << " " << c.r;
}

TEST(ReplRcv, CreateRequestAndFirstTransferMakeAReadyReplica) {
    ReplRig rig;
    REPL_QDESCR* pqd = rig.replica(100, U, E);
    ASSERT_NE(pqd, nullptr);
    EXPECT_EQ(rig.kinds(100), (std::vector<int>{REPL_CB_CREATED, REPL_CB_STATE_OBJ}));
    EXPECT_EQ(pqd->status, REPL_SLAVE_READY);
    EXPECT_EQ(pqd->update_id, U);
    EXPECT_EQ(pqd->epoch, E);
    auto rpy = rig.sent_of(REPL_QCREATE_RPY, kPeerA, 1);
    ASSERT_EQ(rpy.size(), 1u);
    EXPECT_EQ(rpy[0].len, REPL_RPY_LEN);
    EXPECT_EQ(rpy[0].hdr.rpy.update_id, U);
    EXPECT_EQ(rpy[0].hdr.rpy.rem_rpepoch, ReplRig::kPeerEpoch);
    EXPECT_EQ(rpy[0].hdr.rpy.rem_pqdescr, 0x0000000900000001ull);
    EXPECT_EQ(rpy[0].hdr.rpy.src_rpepoch, rig.r->epoch);
    EXPECT_EQ(rpy[0].hdr.rpy.src_pqdescr, Repl_qdescr_ref(pqd));
    EXPECT_NE(rpy[0].hdr.rpy.src_qepoch, 0u);

    // A create request naming this host twice, or not at all, is a peer's mistake: dropped.
    REPL_OBJ_HDR twice = rig.create_req(101, 0, REPL_NULL_UID, E);
    twice.data.slv_host[1] = kSelf;
    rig.inject(twice, REPL_DATA_LEN, kPeerA);
    REPL_OBJ_HDR none = rig.create_req(102, 0, REPL_NULL_UID, E);
    none.data.slv_host[0] = kPeerB;
    rig.inject(none, REPL_DATA_LEN, kPeerA);
    EXPECT_EQ(Repl_qdescr_lookup(rig.r, 101), nullptr);
    EXPECT_EQ(Repl_qdescr_lookup(rig.r, 102), nullptr);

    // A second create request for the partition replaces the quorum: removed first, a new epoch after.
    const ULONG old_qe = pqd->qepoch;
    rig.inject(rig.create_req(100, 0, REPL_NULL_UID, E), REPL_DATA_LEN, kPeerA);
    REPL_QDESCR* again = Repl_qdescr_lookup(rig.r, 100);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again->qepoch, old_qe);
    EXPECT_EQ(rig.kinds(100),
              (std::vector<int>{REPL_CB_CREATED, REPL_CB_STATE_OBJ, REPL_CB_REMOVED, REPL_CB_CREATED}));
}

// A create request finds the partition's replica quorum and waits for its lock while another thread (here
// the test) releases that quorum: the request creates the partition's new quorum, and does not take the
// released descriptor off a queue it is no longer on.
TEST(ReplRcv, ACreateRequestWhoseOldQuorumIsReleasedMeanwhileCreatesTheNewOne) {
    ReplRig rig;
    REPL_QDESCR* pqd = rig.replica(100, U, E);
    ASSERT_NE(pqd, nullptr);
    Repl_lock(&pqd->slock);
    std::atomic<pid_t> tid{0};
    std::thread req([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        rig.inject(rig.create_req(100, 0, REPL_NULL_UID, E), REPL_DATA_LEN, kPeerA);
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((tid == 0 || !vesk_test::thread_sleeps(tid)) && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    const bool waits = tid != 0 && vesk_test::thread_sleeps(tid);
    Repl_qdescr_free(rig.r, pqd);
    Repl_unlock(&pqd->slock);
    req.join();
    ASSERT_TRUE(waits) << "the request never waited for the quorum's lock";
    REPL_QDESCR* now = Repl_qdescr_lookup(rig.r, 100);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->status, REPL_SLAVE_RECEIVE);
    EXPECT_EQ(rig.kinds(100), (std::vector<int>{REPL_CB_CREATED, REPL_CB_STATE_OBJ, REPL_CB_CREATED}));
}

// The membership thread has handled every request queued so far: a failed host's request (B holds nothing
// here) is handled after them, and it ends with the heal no longer pending.
static void membership_drained(ReplRig& rig) {
    Repl_fail_host(rig.r, kPeerB, kPeerPort);
    ASSERT_TRUE(eventually([&] { return !Repl_heal_pending(rig.r); }));
}

// A create reply is the only word a master waits for (its new replica is not ready without it). One the
// transport fails, because the master reset its connection while both hosts stay members, is sent again at
// the timer's next check with the transfer's outcome, ended or failed here, for as long as the record names
// that master; one delivered, or one whose master failed since, is not repeated.
TEST(ReplRcv, ACreateReplyTheTransportFailsIsSentAgainWhileItsMasterStays) {
    ReplRig rig;
    REPL_QDESCR* ended = rig.replica(100, U, E);
    ASSERT_NE(ended, nullptr);
    rig.inject(rig.create_req(101, 0, REPL_NULL_UID, E), REPL_DATA_LEN, kPeerA);
    REPL_QDESCR* failed = Repl_qdescr_lookup(rig.r, 101);
    ASSERT_NE(failed, nullptr);
    rig.state_obj(101, U - 1, true);
    Repl_quorum_notify_obj_failed(rig.r, failed);
    auto first = rig.sent_of(REPL_QCREATE_RPY, kPeerA, 2);
    ASSERT_EQ(first.size(), 2u);
    rig.complete_all(PROT_MSG_FAILED);

    Repl_resend_failed(rig.r);
    auto all = rig.sent_of(REPL_QCREATE_RPY, kPeerA, 4);
    ASSERT_EQ(all.size(), 4u) << "a lost create reply was not sent again";
    for (ULONG q : {100u, 101u}) {
        std::vector<REPL_OBJ_HDR> h;
        for (const Sent& s : all)
            if (s.hdr.qid0 == q)
                h.push_back(s.hdr);
        ASSERT_EQ(h.size(), 2u) << q;
        EXPECT_EQ(h[1].rpy.accepted, q == 101 ? REPL_XFER_FAILED : 0) << q;
        EXPECT_EQ(h[1].rpy.accepted, h[0].rpy.accepted) << q;
        EXPECT_EQ(h[1].rpy.update_id, h[0].rpy.update_id) << q;
        EXPECT_EQ(h[1].rpy.slv_index, h[0].rpy.slv_index) << q;
        EXPECT_EQ(h[1].rpy.rem_rpepoch, h[0].rpy.rem_rpepoch) << q;
        EXPECT_EQ(h[1].rpy.rem_qepoch, h[0].rpy.rem_qepoch) << q;
        EXPECT_EQ(h[1].rpy.rem_pqdescr, h[0].rpy.rem_pqdescr) << q;
        EXPECT_EQ(h[1].rpy.src_qepoch, h[0].rpy.src_qepoch) << q;
        EXPECT_EQ(h[1].rpy.src_pqdescr, h[0].rpy.src_pqdescr) << q;
    }

    // Delivered now: nothing is sent again.
    rig.complete_all();
    Repl_resend_failed(rig.r);
    ASSERT_NO_FATAL_FAILURE(membership_drained(rig));
    EXPECT_EQ(rig.sent_of(REPL_QCREATE_RPY, kPeerA).size(), 4u);

    // Lost again, and the master fails before the next check: its record is gone, and so is the resend.
    ASSERT_NE(rig.replica(102, U, E), nullptr);
    ASSERT_EQ(rig.sent_of(REPL_QCREATE_RPY, kPeerA, 5).size(), 5u);
    rig.complete_all(PROT_MSG_FAILED);
    Repl_fail_host(rig.r, kPeerA, kPeerPort);
    Repl_resend_failed(rig.r);
    ASSERT_NO_FATAL_FAILURE(membership_drained(rig));
    EXPECT_EQ(rig.sent_of(REPL_QCREATE_RPY, kPeerA).size(), 5u) << "a reply went to a failed master";
}

TEST(ReplRcv, ProbeRowsAtAReplica) {
    ReplRig rig;
    struct Row {
        REPL_UID u, e;
        bool answered;
        UCHAR has_data;
        ULONG master_sync;
    };
    const Row rows[] = {
        {U, E, true, 0, REPL_SYNC_NORMAL},       {U - 2, E, true, 1, REPL_SYNC_SYNC},
        {U + 2, E, true, 0, REPL_SYNC_PENDING},  {U, E + 1, true, 0, REPL_SYNC_PENDING},
        {U - 2, E - 1, true, 1, REPL_SYNC_SYNC}, {U + 2, E - 1, false, 0, 0},
    };
    ULONG q = 200;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "u " << row.u << " e " << row.e);
        REPL_QDESCR* pqd = rig.replica(q, U, E);
        ASSERT_NE(pqd, nullptr);
        rig.inject(ReplRig::probe_b(q, row.u, row.e), REPL_RPY_LEN, kPeerB);
        if (!row.answered) {
            // Nothing comes back, and the replica keeps the master it had.
            rig.drain();
            EXPECT_EQ(rig.count_sent(REPL_QPROBE_RPY, q), 0u);
            EXPECT_EQ(Repl_conn_host(pqd->rem_state[pqd->mst_index].pconn), kPeerA);
            ++q;
            continue;
        }
        auto rpy = rig.sent_of(REPL_QPROBE_RPY, kPeerB, 1);
        ASSERT_EQ(rpy.size(), 1u);
        const REPL_OBJ_HDR& h = rpy.back().hdr;
        EXPECT_EQ(h.qid0, q);
        EXPECT_EQ(h.data.has_data, row.has_data);
        EXPECT_EQ(h.data.master_req, 0);
        EXPECT_EQ(h.data.update_id, U);
        EXPECT_EQ(h.data.slv_index, 0u);
        EXPECT_EQ(h.data.slv_rpepoch[0], kEpochB);
        EXPECT_EQ(h.data.slv_qepoch[0], 55u);
        EXPECT_EQ(h.data.slv_pqdescr[0], kRefB);
        EXPECT_EQ(h.data.mst_pqdescr, Repl_qdescr_ref(pqd));
        // The prober is this replica's master now.
        const REPL_RSTATE& m = pqd->rem_state[pqd->mst_index];
        EXPECT_EQ(Repl_conn_host(m.pconn), kPeerB);
        EXPECT_EQ(m.rem_pqdescr, kRefB);
        EXPECT_EQ(m.sync_status, row.master_sync);
        EXPECT_EQ(pqd->status, REPL_SLAVE_READY);
        rig.clear_sent();
        ++q;
    }
}

TEST(ReplRcv, ProbeReplyRowsAtAPromotedMaster) {
    ReplRig rig;
    struct Row {
        REPL_UID r, e;
        UCHAR has_data;
        ULONG answer; // the message this master sends B next (0: none)
        bool ready;   // the quorum is ready afterwards
    };
    const Row rows[] = {
        {U + 2, E, 1, REPL_QSYNC_READY, false},     {U, E + 1, 1, REPL_QSYNC_READY, false},
        {U - 2, E + 1, 1, REPL_QSYNC_READY, false}, {U, E, 0, 0, true},
        {U - 2, E, 0, REPL_QSYNC_REQ, false},       {U, E - 1, 0, REPL_QSYNC_REQ, false},
        {U + 2, E - 1, 0, REPL_QSYNC_REQ, false},
    };
    ULONG q = 300;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "r " << row.r << " e " << row.e);
        REPL_QDESCR* pqd = rig.replica(q, U, E);
        ASSERT_NE(pqd, nullptr);
        ASSERT_EQ(Repl_quorum_promote_replica(rig.r, pqd, kPeerB, kPeerPort), 1);
        EXPECT_TRUE(pqd->master);
        auto probe = rig.sent_of(REPL_QPROBE, kPeerB, 1);
        ASSERT_EQ(probe.size(), 1u);
        EXPECT_EQ(probe[0].hdr.rpy.accepted, 5);
        EXPECT_EQ(probe[0].hdr.rpy.update_id, U);
        rig.inject(probe_reply_from_b(rig, pqd, row.r, row.e, row.has_data), REPL_DATA_LEN, kPeerB);
        if (row.answer) {
            auto out = rig.sent_of(row.answer, kPeerB, 1);
            ASSERT_EQ(out.size(), 1u);
            if (row.answer == REPL_QSYNC_READY) {
                EXPECT_EQ(pqd->epoch, row.e) << "the master takes the replica's epoch";
                EXPECT_EQ(pqd->rem_state[0].sync_status, REPL_SYNC_RECEIVE);
                EXPECT_TRUE(pqd->receiving_state);
                EXPECT_EQ(out[0].hdr.rpy.rem_pqdescr, kRefB);
            } else {
                EXPECT_EQ(pqd->rem_state[0].sync_status, REPL_SYNC_SYNC);
                EXPECT_EQ(out[0].hdr.data.slv_pqdescr[0], kRefB);
                EXPECT_EQ(out[0].hdr.data.slv_rpepoch[0], kEpochB);
                EXPECT_EQ(out[0].hdr.data.slv_host[0], kPeerB);
                EXPECT_EQ(out[0].hdr.data.update_id, U);
            }
        } else {
            EXPECT_TRUE(rig.wait_kind(q, REPL_CB_READY));
        }
        EXPECT_EQ(pqd->status == REPL_QUORUM_READY, row.ready);
        rig.clear_sent();
        ++q;
    }
}

TEST(ReplRcv, AProbeReplyFromAnotherMasterMakesThisMasterStepDown) {
    ReplRig rig;
    REPL_QDESCR* pqd = rig.replica(400, U, E);
    ASSERT_EQ(Repl_quorum_promote_replica(rig.r, pqd, kPeerB, kPeerPort), 1);
    rig.inject(probe_reply_from_b(rig, pqd, U, E, 0, 1), REPL_DATA_LEN, kPeerB);
    EXPECT_TRUE(eventually([&] { return pqd->status == REPL_SLAVE_READY; }));
    EXPECT_FALSE(pqd->master);
    EXPECT_EQ(pqd->mst_index, 0u);
    EXPECT_TRUE(Queue_in_q(&rig.r->qdescr_slaveq, &pqd->link));
    EXPECT_TRUE(pqd->rem_state[0].master);
}

TEST(ReplRcv, AMasterAnswersAProbeOnlyFromOneOfItsReplicas) {
    ReplRig rig;
    REPL_QDESCR* pqd = rig.replica(410, U, E);
    ASSERT_EQ(Repl_quorum_promote_replica(rig.r, pqd, kPeerB, kPeerPort), 1);
    rig.drain();
    rig.clear_sent();
    // Host A (the former master, none of this master's replicas now) probes: dropped, nothing answered, and
    // this host stays master.
    REPL_OBJ_HDR from_a = ReplRig::probe_b(410, U, E);
    rig.inject(from_a, REPL_RPY_LEN, kPeerA);
    rig.drain();
    EXPECT_EQ(rig.count_sent(REPL_QPROBE_RPY, 410), 0u);
    EXPECT_TRUE(pqd->master);
    // Its replica B probes: B gets an answer that names this master.
    rig.inject(ReplRig::probe_b(410, U, E), REPL_RPY_LEN, kPeerB);
    ASSERT_TRUE(eventually([&] { return rig.count_sent(REPL_QPROBE_RPY, 410) == 1; }));
    auto rpy = rig.sent_of(REPL_QPROBE_RPY, kPeerB, 1);
    auto it = std::find_if(rpy.begin(), rpy.end(), [](const Sent& x) { return x.hdr.qid0 == 410; });
    ASSERT_NE(it, rpy.end()) << "the answer went to B, not A";
    EXPECT_EQ(it->hdr.data.mst_pqdescr, Repl_qdescr_ref(pqd));
    EXPECT_TRUE(pqd->master);
}

TEST(ReplRcv, MasterStreamsToAReplicaBehindThroughTheSyncExchange) {
    ReplRig rig;
    REPL_QDESCR* pqd = rig.replica(500, U, E);
    ASSERT_EQ(Repl_quorum_promote_replica(rig.r, pqd, kPeerB, kPeerPort), 1);
    rig.inject(probe_reply_from_b(rig, pqd, U - 2, E, 0), REPL_DATA_LEN, kPeerB);
    ASSERT_EQ(rig.sent_of(REPL_QSYNC_REQ, kPeerB, 1).size(), 1u);
    // Sync ready from the replica starts the stream from its next update id.
    rig.inject(rpy_from_b(rig, pqd, REPL_QSYNC_READY, U - 2), REPL_RPY_LEN, kPeerB);
    ASSERT_TRUE(rig.wait_kind(500, REPL_CB_SUPPLY_STATE));
    EXPECT_EQ(rig.last_of(500, REPL_CB_SUPPLY_STATE).value, U - 1);
    EXPECT_EQ(rig.last_of(500, REPL_CB_SUPPLY_STATE).len, 0u);
    EXPECT_FALSE(pqd->status == REPL_QUORUM_READY);
    // The sync reply ends it: the replica is ready, and with it the quorum.
    rig.inject(rpy_from_b(rig, pqd, REPL_QSYNC_RPY, U), REPL_RPY_LEN, kPeerB);
    ASSERT_TRUE(rig.wait_kind(500, REPL_CB_READY));
    EXPECT_EQ(pqd->status, REPL_QUORUM_READY);
    EXPECT_EQ(pqd->rem_state[0].status, REPL_REPLICA_READY);
    EXPECT_EQ(pqd->rem_state[0].sync_status, REPL_SYNC_NORMAL);
    // A second sync reply finds nothing being sent and changes nothing.
    rig.inject(rpy_from_b(rig, pqd, REPL_QSYNC_RPY, U), REPL_RPY_LEN, kPeerB);
    rig.drain();
    EXPECT_EQ(pqd->nready, 1u);
}

TEST(ReplRcv, MasterReceivesFromAReplicaAhead) {
    ReplRig rig;
    REPL_QDESCR* pqd = rig.replica(510, U, E);
    ASSERT_EQ(Repl_quorum_promote_replica(rig.r, pqd, kPeerB, kPeerPort), 1);
    rig.inject(probe_reply_from_b(rig, pqd, U + 2, E, 1), REPL_DATA_LEN, kPeerB);
    ASSERT_EQ(rig.sent_of(REPL_QSYNC_READY, kPeerB, 1).size(), 1u);
    named_state_obj(rig, pqd, U + 1, true, kPeerB);
    named_state_obj(rig, pqd, U + 2, false, kPeerB);
    EXPECT_EQ(pqd->update_id, U + 2);
    Repl_quorum_notify_obj_received(rig.r, pqd, U + 2);
    auto rpy = rig.sent_of(REPL_QSYNC_RPY, kPeerB, 1);
    ASSERT_EQ(rpy.size(), 1u);
    EXPECT_EQ(rpy[0].hdr.rpy.update_id, U + 2);
    EXPECT_EQ(pqd->status, REPL_QUORUM_READY);
    EXPECT_TRUE(rig.wait_kind(510, REPL_CB_READY));
    // State from a host this quorum does not receive from is refused.
    const REPL_UID before = pqd->update_id;
    pqd->receiving_state = 1;
    named_state_obj(rig, pqd, U + 5, true, kPeerA);
    EXPECT_EQ(pqd->update_id, before);
    pqd->receiving_state = 0;
}

// A promoted master whose transfer from a replica ahead of it failed. It kept all the replica sent but holds
// objects the replica does not: the replica hears that the transfer failed, and the master drops it, to make
// it anew from its own store, instead of keeping a record that receives for good and the partition not ready
// until its host restarts (without neighbours here the quorum is ready at once with no replica). It could not
// keep an object: the replica, which alone holds it, stays.
TEST(ReplRcv, AMasterThatCannotTakeAReplicasStateDropsThatReplicaOnlyWhenItKeptAll) {
    for (const bool kept_all : {true, false}) {
        ReplRig rig;
        const ULONG q = kept_all ? 520 : 521;
        REPL_QDESCR* pqd = rig.replica(q, U, E);
        ASSERT_EQ(Repl_quorum_promote_replica(rig.r, pqd, kPeerB, kPeerPort), 1);
        rig.inject(probe_reply_from_b(rig, pqd, U, E + 1, 1), REPL_DATA_LEN, kPeerB);
        ASSERT_EQ(rig.sent_of(REPL_QSYNC_READY, kPeerB, 1).size(), 1u);
        ASSERT_TRUE(pqd->receiving_state);
        named_state_obj(rig, pqd, U, false, kPeerB);
        Repl_quorum_notify_obj_failed(rig.r, pqd, kept_all);
        auto rpy = rig.sent_of(REPL_QSYNC_RPY, kPeerB, 1);
        ASSERT_EQ(rpy.size(), 1u) << kept_all;
        EXPECT_EQ(rpy[0].hdr.rpy.accepted, REPL_XFER_FAILED);
        EXPECT_FALSE(pqd->receiving_state);
        EXPECT_TRUE(pqd->master);
        if (kept_all) {
            EXPECT_EQ(pqd->rem_state[0].status, REPL_REPLICA_NULL) << "the replica not taken from stays";
            EXPECT_EQ(pqd->nactive, 0u);
            EXPECT_TRUE(rig.wait_kind(q, REPL_CB_READY));
            EXPECT_EQ(pqd->status, REPL_QUORUM_READY);
        } else {
            EXPECT_NE(pqd->rem_state[0].status, REPL_REPLICA_NULL) << "the only holder of an object dropped";
            EXPECT_EQ(pqd->nactive, 1u);
            EXPECT_NE(pqd->status, REPL_QUORUM_READY);
        }
    }
}

// A promoted master receiving from its replica ahead: the probe reply (r, e) with data, the sync ready it
// brings, and the replica's objects up to r, of which the last one ends the stream.
static void receive_from_b(ReplRig& rig, REPL_QDESCR* pqd, REPL_UID r, REPL_UID e) {
    const size_t before = rig.sent_of(REPL_QSYNC_READY, kPeerB).size();
    rig.inject(probe_reply_from_b(rig, pqd, r, e, 1), REPL_DATA_LEN, kPeerB);
    ASSERT_EQ(rig.sent_of(REPL_QSYNC_READY, kPeerB, before + 1).size(), before + 1);
    ASSERT_TRUE(pqd->receiving_state);
    if (r != U)
        named_state_obj(rig, pqd, r - 1, true, kPeerB);
    named_state_obj(rig, pqd, r, false, kPeerB);
}

// The partition timer's checks until the master's pause after a failed receive is over: probes to B then.
static size_t probes_after_pause(ReplRig& rig, REPL_QDESCR* pqd) {
    for (ULONG k = 0; k < REPL_RCV_RETRY_CHECKS; ++k)
        Repl_quorum_retry_receive(rig.r, pqd);
    return rig.sent_of(REPL_QPROBE, kPeerB).size();
}

// A promoted master that could not keep an object of its replica's state (no room): the replica alone holds
// it, so the master neither drops the replica nor counts it ready. It takes back its own epoch and update id,
// so that the replica still looks ahead and nothing it sends again is a repeat, and after a pause probes it
// again; the receive is repeated and, once it succeeds, the partition is ready with the object. Formerly
// the replica's record stayed receiving, the quorum pending, and the partition not ready until its host
// restarted.
TEST(ReplRcv, AMasterThatCouldNotKeepAReplicasStateAsksItAgainAfterAPause) {
    struct Case {
        const char* what;
        ULONG q;
        REPL_UID r, e; // what the replica holds
    };
    const Case cases[] = {
        {"later updates", 530, U + 2, E},
        {"a later epoch", 531, U, E + 1},
    };
    for (const auto& c : cases) {
        ReplRig rig;
        REPL_QDESCR* pqd = rig.replica(c.q, U, E);
        ASSERT_EQ(Repl_quorum_promote_replica(rig.r, pqd, kPeerB, kPeerPort), 1);
        ASSERT_EQ(rig.sent_of(REPL_QPROBE, kPeerB).size(), 1u);
        receive_from_b(rig, pqd, c.r, c.e);
        Repl_quorum_notify_obj_failed(rig.r, pqd, false);
        auto rpy = rig.sent_of(REPL_QSYNC_RPY, kPeerB, 1);
        ASSERT_EQ(rpy.size(), 1u) << c.what;
        EXPECT_EQ(rpy[0].hdr.rpy.accepted, REPL_XFER_FAILED);
        EXPECT_EQ(pqd->epoch, E) << c.what;
        EXPECT_EQ(pqd->update_id, U) << c.what;
        EXPECT_EQ(pqd->cur_upd_id, U) << c.what;
        EXPECT_EQ(pqd->rem_state[0].status, REPL_REPLICA_PAUSED) << c.what;
        // Not before the pause is over.
        for (ULONG k = 0; k + 1 < REPL_RCV_RETRY_CHECKS; ++k)
            Repl_quorum_retry_receive(rig.r, pqd);
        EXPECT_EQ(rig.sent_of(REPL_QPROBE, kPeerB).size(), 1u) << c.what;
        Repl_quorum_retry_receive(rig.r, pqd);
        auto probes = rig.sent_of(REPL_QPROBE, kPeerB, 2);
        ASSERT_EQ(probes.size(), 2u) << c.what << ": the replica is not asked again";
        EXPECT_EQ(probes[1].hdr.rpy.update_id, U);
        EXPECT_EQ(probes[1].hdr.rpy.epoch, E);
        EXPECT_EQ(probes[1].hdr.rpy.rem_pqdescr, kRefB) << "the replica's quorum named";
        EXPECT_EQ(probes[1].hdr.rpy.rem_qepoch, 66u);
        EXPECT_EQ(pqd->rem_state[0].sync_status, REPL_SYNC_PROBE);
        // The replica answers as before and sends again; every object is taken, none is a repeat.
        receive_from_b(rig, pqd, c.r, c.e);
        EXPECT_EQ(pqd->update_id, c.r) << c.what;
        Repl_quorum_notify_obj_received(rig.r, pqd, c.r);
        rpy = rig.sent_of(REPL_QSYNC_RPY, kPeerB, 2);
        ASSERT_EQ(rpy.size(), 2u) << c.what;
        EXPECT_NE(rpy[1].hdr.rpy.accepted, REPL_XFER_FAILED);
        EXPECT_TRUE(rig.wait_kind(c.q, REPL_CB_READY)) << c.what;
        EXPECT_EQ(pqd->status, REPL_QUORUM_READY);
        EXPECT_EQ(pqd->rem_state[0].status, REPL_REPLICA_READY);
        EXPECT_EQ(pqd->epoch, c.e);
        // Nothing is pending any more: later checks probe no one.
        EXPECT_EQ(probes_after_pause(rig, pqd), 2u) << c.what;
    }
}

// The retries of a master that cannot keep its replica's state end: after the last one it waits with the
// replica, the only holder of the objects, as before. A replica whose host failed during the pause is not
// probed.
TEST(ReplRcv, AMastersRetriesOfAFailedReceiveAreBoundedAndEndWithItsReplica) {
    {
        ReplRig rig;
        REPL_QDESCR* pqd = rig.replica(540, U, E);
        ASSERT_EQ(Repl_quorum_promote_replica(rig.r, pqd, kPeerB, kPeerPort), 1);
        receive_from_b(rig, pqd, U + 2, E);
        for (ULONG k = 1; k <= REPL_RCV_MAX_RETRIES; ++k) {
            Repl_quorum_notify_obj_failed(rig.r, pqd, false);
            ASSERT_EQ(probes_after_pause(rig, pqd), 1u + k) << "retry " << k;
            receive_from_b(rig, pqd, U + 2, E);
        }
        Repl_quorum_notify_obj_failed(rig.r, pqd, false);
        EXPECT_EQ(probes_after_pause(rig, pqd), 1u + REPL_RCV_MAX_RETRIES);
        EXPECT_EQ(probes_after_pause(rig, pqd), 1u + REPL_RCV_MAX_RETRIES);
        EXPECT_EQ(pqd->rem_state[0].status, REPL_REPLICA_PAUSED) << "the only holder of an object dropped";
        EXPECT_NE(pqd->status, REPL_QUORUM_READY);
    }
    {
        ReplRig rig;
        REPL_QDESCR* pqd = rig.replica(541, U, E);
        ASSERT_EQ(Repl_quorum_promote_replica(rig.r, pqd, kPeerB, kPeerPort), 1);
        receive_from_b(rig, pqd, U + 2, E);
        Repl_quorum_notify_obj_failed(rig.r, pqd, false);
        Repl_fail_host(rig.r, kPeerB, kPeerPort);
        ASSERT_TRUE(eventually([&] { return pqd->rem_state[0].status == REPL_REPLICA_NULL; }));
        EXPECT_EQ(probes_after_pause(rig, pqd), 1u);
    }
}

TEST(ReplRcv, ReplicaBehindReceivesAfterASyncRequest) {
    ReplRig rig;
    REPL_QDESCR* pqd = rig.replica(600, U, E);
    auto sync_req = [&](ULONG q, REPL_UID u, REPL_UID e) {
        REPL_OBJ_HDR h{};
        Prot_msghdr_init(&h.prot_hdr);
        h.msg_type = REPL_QSYNC_REQ;
        h.qid0 = q;
        h.data.update_id = u;
        h.data.epoch = e;
        h.data.master_req = 1;
        h.data.has_data = 1;
        h.data.mst_rpepoch = ReplRig::kPeerEpoch;
        h.data.mst_qepoch = 41;
        h.data.mst_pqdescr = 0x0000000900000001ull;
        h.data.data_len = REPL_DATA_LEN;
        h.data.slv_index = 0;
        h.data.slv_host[0] = kSelf;
        h.data.slv_rpepoch[0] = rig.r->epoch;
        REPL_QDESCR* d = Repl_qdescr_lookup(rig.r, q);
        h.data.slv_qepoch[0] = d ? d->qepoch : 0;
        h.data.slv_pqdescr[0] = d ? Repl_qdescr_ref(d) : 0x0000000100000001ull;
        return h;
    };
    // A sync request for a partition this host does not hold, and one that is not newer: dropped.
    rig.inject(sync_req(601, U + 2, E), REPL_DATA_LEN, kPeerA);
    rig.inject(sync_req(600, U, E), REPL_DATA_LEN, kPeerA);
    rig.drain();
    EXPECT_TRUE(rig.sent_of(REPL_QSYNC_READY).empty());
    EXPECT_EQ(pqd->status, REPL_SLAVE_READY);

    rig.inject(sync_req(600, U + 2, E), REPL_DATA_LEN, kPeerA);
    ASSERT_EQ(rig.sent_of(REPL_QSYNC_READY, kPeerA, 1).size(), 1u);
    EXPECT_EQ(pqd->status, REPL_SLAVE_PENDING);
    EXPECT_TRUE(pqd->receiving_state);
    named_state_obj(rig, pqd, U + 1, true, kPeerA);
    named_state_obj(rig, pqd, U + 2, false, kPeerA);
    Repl_quorum_notify_obj_received(rig.r, pqd, U + 2);
    auto rpy = rig.sent_of(REPL_QSYNC_RPY, kPeerA, 1);
    ASSERT_EQ(rpy.size(), 1u);
    EXPECT_EQ(rpy[0].hdr.rpy.update_id, U + 2);
    EXPECT_EQ(pqd->status, REPL_SLAVE_READY);
    EXPECT_EQ(pqd->update_id, U + 2);
}

TEST(ReplRcv, StaleEchoesAreDroppedWithoutAnswer) {
    ReplRig rig;
    REPL_QDESCR* pqd = rig.replica(700, U, E);
    ASSERT_EQ(Repl_quorum_promote_replica(rig.r, pqd, kPeerB, kPeerPort), 1);
    struct Case {
        const char* what;
        std::function<void(REPL_OBJ_HDR&)> spoil;
    };
    const Case cases[] = {
        {"replication epoch of an earlier run", [](REPL_OBJ_HDR& h) { h.data.slv_rpepoch[0]--; }},
        {"quorum epoch of a former descriptor", [](REPL_OBJ_HDR& h) { h.data.slv_qepoch[0]++; }},
        {"reference of another descriptor", [](REPL_OBJ_HDR& h) { h.data.slv_pqdescr[0] += 1ull << 32; }},
        {"second quorum id", [](REPL_OBJ_HDR& h) { h.qid1 = 99; }},
        {"slot out of range", [](REPL_OBJ_HDR& h) { h.data.slv_index = 2; }},
    };
    for (const auto& c : cases) {
        REPL_OBJ_HDR h = probe_reply_from_b(rig, pqd, U + 2, E, 1);
        c.spoil(h);
        rig.inject(h, REPL_DATA_LEN, kPeerB);
        rig.drain();
        EXPECT_TRUE(rig.sent_of(REPL_QSYNC_READY).empty()) << c.what;
        EXPECT_EQ(pqd->rem_state[0].sync_status, REPL_SYNC_PROBE) << c.what;
    }
}

// A move request from A, this replica's master, handing the partition to this host (its slot in the request
// is the master's record's index, as the master's own slot numbering goes).
static REPL_OBJ_HDR move_req_from_a(ReplRig& rig, REPL_QDESCR* pqd, REPL_UID u) {
    REPL_OBJ_HDR h{};
    Prot_msghdr_init(&h.prot_hdr);
    h.msg_type = REPL_QMOVE_REQ;
    h.qid0 = pqd->qid0;
    h.qid1 = pqd->qid1;
    h.data.update_id = u;
    h.data.epoch = pqd->epoch;
    h.data.master_req = 1;
    h.data.mst_rpepoch = ReplRig::kPeerEpoch;
    h.data.mst_qepoch = 41;
    h.data.mst_pqdescr = 0x0000000900000001ull;
    h.data.data_len = REPL_DATA_LEN;
    const ULONG i = pqd->mst_index;
    h.data.slv_index = i;
    h.data.slv_host[i] = kSelf;
    h.data.slv_port[i] = static_cast<USHORT>(rig.port);
    h.data.slv_rpepoch[i] = rig.r->epoch;
    h.data.slv_qepoch[i] = pqd->qepoch;
    h.data.slv_pqdescr[i] = Repl_qdescr_ref(pqd);
    return h;
}

// A move request this replica does not take is answered as refused, addressed to the master's own record of
// this replica (its coordinates in the request), so that the master ends the move and takes updates again;
// one it takes makes it the master and is answered as accepted.
TEST(ReplRcv, AMoveRequestIsAnsweredWhetherTakenOrRefused) {
    ReplRig rig;
    struct Case {
        const char* what;
        std::function<void(REPL_OBJ_HDR&)> spoil;
        UCHAR accepted;
    };
    const Case cases[] = {
        {"a clean replica", [](REPL_OBJ_HDR&) {}, 1},
        {"an update id this replica does not hold", [](REPL_OBJ_HDR& h) { h.data.update_id++; }, 0},
        {"a former descriptor of this replica",
         [](REPL_OBJ_HDR& h) { h.data.slv_qepoch[h.data.slv_index]++; }, 0},
        {"a replica this host no longer holds",
         [](REPL_OBJ_HDR& h) { h.data.slv_pqdescr[h.data.slv_index] += 1ull << 32; }, 0},
    };
    ULONG q = 800;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        REPL_QDESCR* pqd = rig.replica(q, U, E);
        ASSERT_NE(pqd, nullptr);
        ASSERT_NE(pqd->mst_index, NULL_REPL_INDEX);
        REPL_OBJ_HDR h = move_req_from_a(rig, pqd, U);
        c.spoil(h);
        rig.inject(h, REPL_DATA_LEN, kPeerA);
        auto rpy = rig.sent_of(REPL_QMOVE_RPY, kPeerA, 1);
        ASSERT_EQ(rpy.size(), 1u) << "the move request was not answered";
        const REPL_OBJ_HDR& r = rpy[0].hdr;
        EXPECT_EQ(rpy[0].len, REPL_RPY_LEN);
        EXPECT_EQ(r.qid0, q);
        EXPECT_EQ(r.rpy.accepted, c.accepted);
        EXPECT_EQ(r.rpy.master_req, 0);
        EXPECT_EQ(r.rpy.slv_index, h.data.slv_index);
        EXPECT_EQ(r.rpy.rem_rpepoch, ReplRig::kPeerEpoch);
        EXPECT_EQ(r.rpy.rem_qepoch, 41u);
        EXPECT_EQ(r.rpy.rem_pqdescr, 0x0000000900000001ull);
        EXPECT_EQ(r.rpy.src_rpepoch, rig.r->epoch);
        if (c.accepted) {
            EXPECT_TRUE(pqd->master);
        } else {
            EXPECT_FALSE(pqd->master) << "a refused move leaves this host a replica";
            EXPECT_EQ(Repl_conn_host(pqd->rem_state[pqd->mst_index].pconn), kPeerA);
        }
        rig.clear_sent();
        ++q;
    }
}

// A neighbour fails (the neighbours are invalid until the next links come), and meanwhile a promoted master
// makes the host that held the other copy its replica. The links handed over next are those the failure left
// (none: the host that is left is alone but for a leaver): the quorum is checked all the same, and the
// replica on the host that is no neighbour is removed.
TEST(ReplMemb, NeighboursValidAgainAfterAFailureCheckEveryQuorumEvenWhenUnchanged) {
    ReplRig rig(1);
    const ULONG q = 600;
    Repl_set_nbors(rig.r, kPeerA, kPeerPort, 0, 0);
    REPL_QDESCR* pqd = rig.replica(q, U, E);
    ASSERT_NE(pqd, nullptr);
    Repl_fail_host(rig.r, kPeerA, kPeerPort);
    ASSERT_TRUE(eventually([&] { return !Repl_heal_pending(rig.r); }));
    ASSERT_EQ(rig.r->nbors_valid, 0);
    ASSERT_EQ(Repl_quorum_promote_replica(rig.r, pqd, kPeerB, kPeerPort), 1);
    ASSERT_EQ(rig.sent_of(REPL_QPROBE, kPeerB, 1).size(), 1u);
    rig.inject(probe_reply_from_b(rig, pqd, U, E, 0), REPL_DATA_LEN, kPeerB);
    ASSERT_TRUE(rig.wait_kind(q, REPL_CB_READY));
    ASSERT_EQ(Repl_conn_host(pqd->rem_state[0].pconn), kPeerB);
    rig.drain();
    EXPECT_EQ(rig.count_sent(REPL_QREMOVE_REQ, q), 0u) << "the neighbours are invalid: nothing moves";

    Repl_set_nbors(rig.r, 0, 0, 0, 0);
    EXPECT_EQ(rig.sent_of(REPL_QREMOVE_REQ, kPeerB, 1).size(), 1u) << "the replica on B stays";
    EXPECT_TRUE(eventually([&] { return pqd->rem_state[0].status == REPL_REPLICA_NULL; }));
    EXPECT_EQ(pqd->nslaves, 0u);
    rig.complete_all();
}
